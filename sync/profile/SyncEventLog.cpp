/*
 * Turns an event into a journal entry with fields of its own plus a one-line syslog form and hands
 * both to WriteSystemLog. The four kind-specific methods reject a negative number and meet in
 * LogMessage, which asks the throttle before it builds anything. The list of remembered events is
 * shared between threads under FLock, which is released before the write. The registry methods
 * stand apart and use no logger state.
 */
#include "SyncEventLog.h"

#include <cmath>

#include "DateUtils.h"
#include "Registry.h"

namespace {

const char* TypeWord(uint32_t EventType) {
  switch (EventType) {
  case TEventLogger::TypeError:
    return "Error";
  case TEventLogger::TypeWarning:
    return "Warning";
  case TEventLogger::TypeInfo:
    return "Info";
  default:
    return "Success";
  }
}

// The journal's levels; it has no success level: notice is the nearest.
int PriorityOf(uint32_t EventType) {
  switch (EventType) {
  case TEventLogger::TypeError:
    return 3;
  case TEventLogger::TypeWarning:
    return 4;
  case TEventLogger::TypeInfo:
    return 6;
  default:
    return 5;
  }
}

const char16_t* const kEventLogKey =
    u"\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";

} // namespace

TEventLogger::TEventLogger(const AnsiString& SourceName, int32_t ThrottleMinutes_)
    : fSourceName(SourceName), ThrottleMinutes(ThrottleMinutes_) {}

AnsiString TEventLogger::FormatLine(const AnsiString& Source, const char* TypeWord,
                                    const UnicodeString& Text, int32_t Category, int32_t EventID) {
  return Source + ": [" + TypeWord + "] category=" + std::to_string(Category) +
         " event=" + std::to_string(EventID) + " " + UTF8Encode(Text);
}

uint32_t TEventLogger::EventIdentifier(uint32_t Severity, int32_t EventID) {
  // The parts are added, not masked: severity 3 and event 5 give 0xC0000000 + 0x20000000 + 5 =
  // 0xE0000005. An event number must stay below 0x20000000, or it carries into the severity bits.
  return (Severity << 30) + 0x20000000u + static_cast<uint32_t>(EventID);
}

TDateTime TEventLogger::NowTime() const {
  return Clock ? Clock() : Now();
}

void TEventLogger::LogError(const UnicodeString& Text, uint16_t, int32_t EventID) {
  if (EventID < 0) throw ERangeError(u"Range check error");
  LogMessage(Text, TypeError, 0, EventID, 3);
}
void TEventLogger::LogWarning(const UnicodeString& Text, uint16_t, int32_t EventID) {
  if (EventID < 0) throw ERangeError(u"Range check error");
  LogMessage(Text, TypeWarning, 0, EventID, 2);
}
void TEventLogger::LogInfo(const UnicodeString& Text, uint16_t, int32_t EventID) {
  if (EventID < 0) throw ERangeError(u"Range check error");
  LogMessage(Text, TypeInfo, 0, EventID, 1);
}
void TEventLogger::LogSuccess(const UnicodeString& Text, uint16_t, int32_t EventID) {
  if (EventID < 0) throw ERangeError(u"Range check error");
  LogMessage(Text, TypeSuccess, 0, EventID, 0);
}

bool TEventLogger::IsThrottled(const UnicodeString& Text, uint32_t EventType, int32_t Category,
                               int32_t EventID, TDateTime Now) {
  // One pass drops aged entries and looks for a match. With ThrottleMinutes at 0 or less each
  // entry it meets has aged, so nothing matches.
  for (auto It = fThrottledEvents.begin(); It != fThrottledEvents.end();) {
    // Times are in days, hence the factor. Whole minutes count: with a throttle of 5, 299999 ms
    // give 4 and still suppress, 300000 ms give 5 and expire. The absolute value lets entries
    // expire after the clock was set back, too.
    const int64_t Ms = static_cast<int64_t>(std::llround(std::fabs(Now - It->Time) * 86400000.0));
    if (Ms / 60000 >= ThrottleMinutes) {
      It = fThrottledEvents.erase(It);
      continue;
    }
    if (It->Matches(Text, EventType, Category, EventID)) return true;
    ++It;
  }
  return false;
}

TSystemLogSink TEventLogger::LogMessage(const UnicodeString& Text, uint32_t EventType,
                                        int32_t Category, int32_t EventID, uint32_t Severity) {
  const TDateTime At = NowTime();
  {
    std::lock_guard<std::mutex> G(FLock);
    // Test and insertion share one lock, so two threads with the same event cannot both pass. A
    // suppressed repeat is not remembered, so the interval runs from the last entry let through.
    if (IsThrottled(Text, EventType, Category, EventID, At)) return TSystemLogSink::None;
    if (ThrottleMinutes > 0) fThrottledEvents.push_front({At, Text, EventType, Category, EventID});
  }
  TSystemLogEntry E;
  E.Priority = PriorityOf(EventType);
  E.Identifier = fSourceName;
  E.Message = UTF8Encode(Text);
  E.SyslogMessage = FormatLine(fSourceName, TypeWord(EventType), Text, Category, EventID);
  E.Fields = {{"QUORVANTA_EVENT", std::to_string(EventID)},
              {"QUORVANTA_EVENT_ID", std::to_string(EventIdentifier(Severity, EventID))},
              {"QUORVANTA_EVENT_TYPE", std::to_string(EventType)},
              {"QUORVANTA_CATEGORY", std::to_string(Category)}};
  return WriteSystemLog(Sockets, E);
}

size_t TEventLogger::RememberedEntries() {
  std::lock_guard<std::mutex> G(FLock);
  return fThrottledEvents.size();
}

void TEventLogger::AddRegistryEntries(const UnicodeString& SourceName,
                                      const UnicodeString& MessageFile) {
  TRegistry R(KEY_READ | KEY_WRITE);
  R.SetRootKey(HKEY_LOCAL_MACHINE);
  try {
    if (!R.OpenKey(UnicodeString(kEventLogKey) + u"\\" + SourceName, true)) return;
    R.WriteString(u"EventMessageFile", MessageFile.empty() ? ParamStr(0) : MessageFile);
    // 7 is the sum of TypeError, TypeWarning and TypeInfo.
    R.WriteInteger(u"TypesSupported", 7);
  } catch (const ERegistryException&) {
  }
}

void TEventLogger::RemoveRegistryEntries(const UnicodeString& SourceName) {
  TRegistry R(KEY_READ | KEY_WRITE);
  R.SetRootKey(HKEY_LOCAL_MACHINE);
  try {
    // The parent key is opened without creating it: where it is missing there is nothing to
    // remove.
    if (R.OpenKey(kEventLogKey, false)) R.DeleteKey(SourceName);
  } catch (const ERegistryException&) {
  }
}
