// The process's event-log writer. Entries go to the system journal with the
// event number, the composed event identifier, the event type and the
// category as fields of their own and the program as the identifier; where
// no journal runs, to syslog as one line that carries them. A repeat of an
// entry written within ThrottleMinutes is left out.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include "SystemLog.h"
#include "SysUtils.h"

class TEventLogger {
public:
  explicit TEventLogger(const AnsiString& SourceName = AnsiString(), int32_t ThrottleMinutes = 0);

  // The program's event source name: the journal's identifier.
  AnsiString fSourceName;
  // Repeat suppression in minutes; 0 or less writes every entry.
  int32_t ThrottleMinutes;
  // Where entries go (the environment's choice by default).
  TSystemLogSockets Sockets = TSystemLogSockets::FromEnvironment();
  // The time the throttle measures by; the clock when empty.
  std::function<TDateTime()> Clock;

  // Event types and severity codes of the four kinds.
  static constexpr uint32_t TypeSuccess = 0, TypeError = 1, TypeWarning = 2, TypeInfo = 4;

  // The category is not passed on: every entry carries category 0. A
  // negative event number raises ERangeError before anything is written.
  void LogError(const UnicodeString& Text, uint16_t Category, int32_t EventID);
  void LogWarning(const UnicodeString& Text, uint16_t Category, int32_t EventID);
  void LogInfo(const UnicodeString& Text, uint16_t Category, int32_t EventID);
  void LogSuccess(const UnicodeString& Text, uint16_t Category, int32_t EventID);
  // Writes one entry unless a recent one matches it; where it went.
  TSystemLogSink LogMessage(const UnicodeString& Text, uint32_t EventType, int32_t Category,
                            int32_t EventID, uint32_t Severity);

  // The severity in the top two bits, the customer bit and the number.
  static uint32_t EventIdentifier(uint32_t Severity, int32_t EventID);
  // The syslog line: "<source>: [<type>] category=<c> event=<id> <text>".
  static AnsiString FormatLine(const AnsiString& Source, const char* TypeWord,
                               const UnicodeString& Text, int32_t Category, int32_t EventID);

  // The event source's registration in the machine's registry store: the
  // message file (the program itself when empty) and the types supported.
  // Both return quietly when the key cannot be opened.
  static void AddRegistryEntries(const UnicodeString& SourceName, const UnicodeString& MessageFile);
  static void RemoveRegistryEntries(const UnicodeString& SourceName);

  // Entries remembered for the throttle.
  size_t RememberedEntries();

private:
  struct TThrottledEvent {
    TDateTime Time;
    UnicodeString Message;
    uint32_t EventType;
    int32_t Category, ID;
    bool Matches(const UnicodeString& M, uint32_t T, int32_t C, int32_t I) const {
      return Message == M && EventType == T && Category == C && ID == I;
    }
  };
  bool IsThrottled(const UnicodeString& Text, uint32_t EventType, int32_t Category, int32_t EventID,
                   TDateTime Now);
  TDateTime NowTime() const;

  std::mutex FLock;
  std::deque<TThrottledEvent> fThrottledEvents; // newest first
};
