#include "SyncEventLog.h"

#include <syslog.h>

AnsiString TEventLogger::FormatLine(const AnsiString& Source, const char* TypeWord,
                                    const UnicodeString& Text, int32_t Category, int32_t EventID) {
  return Source + ": [" + TypeWord + "] category=" + std::to_string(Category) +
         " event=" + std::to_string(EventID) + " " + UTF8Encode(Text);
}

void TEventLogger::Write(int Priority, const char* TypeWord, const UnicodeString& Text,
                         int32_t Category, int32_t EventID) {
  const AnsiString Line = FormatLine(fSourceName, TypeWord, Text, Category, EventID);
  // "%s": the text is data, never a format.
  syslog(LOG_USER | Priority, "%s", Line.c_str());
}

void TEventLogger::LogError(const UnicodeString& Text, int32_t Category, int32_t EventID) {
  Write(LOG_ERR, "Error", Text, Category, EventID);
}
void TEventLogger::LogWarning(const UnicodeString& Text, int32_t Category, int32_t EventID) {
  Write(LOG_WARNING, "Warning", Text, Category, EventID);
}
void TEventLogger::LogInfo(const UnicodeString& Text, int32_t Category, int32_t EventID) {
  Write(LOG_INFO, "Info", Text, Category, EventID);
}
// syslog has no success level: notice is the nearest.
void TEventLogger::LogSuccess(const UnicodeString& Text, int32_t Category, int32_t EventID) {
  Write(LOG_NOTICE, "Success", Text, Category, EventID);
}
