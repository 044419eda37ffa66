#include "SyncRealTimeStatus.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "Basics.h"
#include "DateUtils.h"
#include "QVAnsiStrings.h"
#include "QVUtilsSettings.h"
#include "QVWideStrings.h"
#include "SyncProfileSharedClass.h"

namespace {

std::atomic<bool> GActive{false};
std::atomic<int32_t> GMinutes{-1}, GLevel{0};
std::mutex GLogLock, GConfigLock;
UnicodeString GLogFolder;

int32_t MainInt(const char16_t* Key, int32_t Default) {
  const UnicodeString S = ReadSettingString(Key, u"Main");
  return S.empty() ? Default : AnsiStrToIntDef(UTF8Encode(S), Default);
}

bool WriteLocked(const std::vector<UnicodeString>& Lines) {
  const UnicodeString Name = RealTime::StatusLogName();
  if (Name.empty()) return false;
  std::string Bytes;
  for (const UnicodeString& L : Lines)
    Bytes += UTF8Encode(L) + "\r\n";
  const int Fd =
      open(Native(Name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (Fd < 0) return false;
  bool Ok = write(Fd, Bytes.data(), Bytes.size()) == ssize_t(Bytes.size());
  Ok = close(Fd) == 0 && Ok;
  return Ok;
}

} // namespace

namespace RealTime {

void Configure(bool Active) {
  {
    std::lock_guard<std::mutex> G(GConfigLock);
    GLogFolder = ReadSettingString(u"LogFolder", u"Main");
  }
  GMinutes = MainInt(u"LogRealtimeStatusMinutes", -1);
  GLevel = MainInt(u"LogRealtimeStatusLevel", 0);
  GActive = Active;
}

bool Active() {
  return GActive;
}

bool AtLevel(int32_t Level) {
  return GLevel.load() >= Level;
}

int32_t DumpMinutes() {
  return GMinutes;
}

UnicodeString StatusLogName() {
  std::lock_guard<std::mutex> G(GConfigLock);
  if (GLogFolder.empty()) return UnicodeString();
  UnicodeString F = GLogFolder;
  while (F.size() > 1 && F.back() == u'/')
    F.pop_back();
  return F + u"/" + ProgramProductName + u"_realtime_status_log.txt";
}

bool WriteLines(const std::vector<UnicodeString>& Lines, bool Try) {
  if (GMinutes.load() == 0) return false;
  std::unique_lock<std::mutex> G(GLogLock, std::defer_lock);
  if (Try ? !G.try_lock() : (G.lock(), false)) return false;
  return WriteLocked(Lines);
}

UnicodeString Separator() {
  return UnicodeString(112, u'-');
}

UnicodeString BoolText(bool B) {
  return B ? u"TRUE" : u"FALSE";
}

} // namespace RealTime

void LogRealTimeStatus(const UnicodeString& Text, bool Block) {
  if (!RealTime::Active()) return;
  ConsoleMessage(Text);
  const UnicodeString When = DateTimeToStr(Now());
  if (Block && !RealTime::AtLevel(3))
    RealTime::WriteLines({u"", RealTime::Separator(), When, Text, RealTime::Separator(), u""});
  else
    RealTime::WriteLines({When + u" " + Text});
}
