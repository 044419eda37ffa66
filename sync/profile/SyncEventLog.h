// The process's event-log writer. Linux: entries go to syslog(3); each line
// carries the source name, the category and the event number. Lives in sync/
// until the notification subsystem has its own library.
#pragma once

#include <cstdint>

#include "SysUtils.h"

class TEventLogger {
public:
  TEventLogger() = default;
  explicit TEventLogger(const AnsiString& SourceName) : fSourceName(SourceName) {}

  // The program's event source name; shown at the start of every line.
  AnsiString fSourceName;

  void LogError(const UnicodeString& Text, int32_t Category, int32_t EventID);
  void LogWarning(const UnicodeString& Text, int32_t Category, int32_t EventID);
  void LogInfo(const UnicodeString& Text, int32_t Category, int32_t EventID);
  void LogSuccess(const UnicodeString& Text, int32_t Category, int32_t EventID);

  // The line as written: "<source>: [<type>] category=<c> event=<id> <text>".
  static AnsiString FormatLine(const AnsiString& Source, const char* TypeWord,
                               const UnicodeString& Text, int32_t Category, int32_t EventID);

private:
  void Write(int Priority, const char* TypeWord, const UnicodeString& Text, int32_t Category,
             int32_t EventID);
};
