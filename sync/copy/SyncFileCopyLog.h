// The log lines the copier writes: to the log of the thread that runs it.
#pragma once

#include "BasicsPaths.h"
#include "DateUtils.h"
#include "QVAnsiStringUtils.h"
#include "QVGlobal.h"

inline void Log(const UnicodeString& Line) {
  ThreadLogLine(Line);
}

// Why a safe update on this computer writes the whole file.
inline constexpr const char16_t* NoCloneReason =
    u"(no clone of the old file on this file system: a whole copy is cheaper)";

inline UnicodeString ErrText(int64_t Code) {
  return ErrorMessageText(uint64_t(Code));
}

inline UnicodeString TimeText() {
  return FormatDateTime(u"hh:nn:ss", Now());
}

// The time of day with milliseconds, in front of the zip steps' lines.
inline UnicodeString Stamp() {
  return UTF8Decode(TimeWithMsText());
}
