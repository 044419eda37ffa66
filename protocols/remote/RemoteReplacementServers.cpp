#include "RemoteReplacementServers.h"

#include <algorithm>
#include <memory>

#include "BasicsPaths.h"
#include "QVAnsiStringUtils.h"
#include "QVIniFiles.h"
#include "QVUtilsConfig.h"
#include "QVUtilsSettings.h"
#include "QVWideStrings.h"
#include "SysUtilsW.h"

namespace {

int32_t SettingNumber(const UnicodeString& Key, int32_t Default) {
  return AnsiStrToIntDef(WideToUTF8(Trim(ReadSettingString(Key, u"Main"))), Default);
}

} // namespace

TRemoteConnectionSettings ReadRemoteConnectionSettings() {
  // Asked for several times a file a copier sends: read again only where
  // the settings may have changed since.
  thread_local TSettingsStamp Seen;
  thread_local TRemoteConnectionSettings Known;
  thread_local bool Have = false;
  TSettingsStamp Now;
  const bool Stamped = ReadSettingsStamp(Now);
  if (Stamped && Have && Now == Seen) return Known;
  Have = false;
  TRemoteConnectionSettings S;
  S.TimeoutSeconds = std::clamp(SettingNumber(u"FTPTimeout", 60), 5, 6000);
  S.Retries = std::max(SettingNumber(u"FTPRetries", 2), 2);
  S.RotateInParallel = Trim(ReadSettingString(u"RotateInParallel", u"ExtraServers")) == u"1";
  if (Stamped) {
    Seen = Now;
    Known = S;
    Have = true;
  }
  return S;
}

bool FindReplacementServer(const UnicodeString& MainServer, int32_t Number,
                           TReplacementServer& Into) {
  const UnicodeString Key = u"replace_" + MainServer + u"-" + IntToStr(int64_t(Number));
  const UnicodeString Presets = ProgramFolder() + u"presets.ini";
  UnicodeString Value;
  if (FileExistsLong(Presets)) {
    std::unique_ptr<TQVIniFile> Ini = std::make_unique<TQVIniFile>(Presets);
    Value = UTF8ToWide(Ini->ReadString("ExtraServers", WideToUTF8(Key), AnsiString()));
  } else {
    Value = ReadSettingString(Key, u"ExtraServers");
  }
  Value = Trim(Value);
  if (Value.empty()) return false;
  Into = TReplacementServer();
  const size_t Comma = Value.find(u',');
  Into.Host = Trim(Value.substr(0, Comma));
  if (Comma != UnicodeString::npos) {
    const UnicodeString Rest = UpperCase(Value.substr(Comma + 1));
    const size_t Second = Rest.find(u',');
    Into.Protocol = Trim(Rest.substr(0, Second));
    if (Second != UnicodeString::npos) Into.Port = Trim(Rest.substr(Second + 1));
  }
  return true;
}
