// Compact number fields (base 224), number and size texts, small text
// routines.
#pragma once

#include <cstdint>

#include "SysUtils.h"

// ---- Base-224 fields: digit d is the character 32 + d, least significant first ----
AnsiString IntToBase224Chars(int32_t Value);
int32_t Base224CharsToInt(const AnsiString& S);
AnsiString IntToBase224CharsN(int64_t Value, int Width);
// Min < Max bounds the value; Max <= Min leaves it unbounded above.
int64_t Base224CharsToIntN(const AnsiString& S, int Width, int64_t Min, int64_t Max,
                           int64_t Default);
// Time of day in 1/112 s; three blanks = no time, midnight is written as a full day.
AnsiString TimeOfDayToBase224Chars(TDateTime D, bool HasTime);
TDateTime Base224CharsToTimeOfDay(const AnsiString& S, bool& HasTime);
// Five digits of tenths of seconds since 1899-12-30.
AnsiString DateTimeToBase224Chars(TDateTime D);
TDateTime Base224CharsToDateTime(const AnsiString& S, bool Tenths);
// The float's 32-bit pattern; ERangeError when the decoded value is not a 32-bit pattern.
AnsiString SingleToBase224Chars(float Value);
float Base224CharsToSingle(const AnsiString& S);

// ---- Number texts with "." or "," as decimal separator, and size texts ----

double StrToFloatAnySep(const UnicodeString& S);
double StrToFloatAnySepDef(const UnicodeString& S, double Default);
double StrToFloatAnySepAnsi(const AnsiString& S);
double StrToFloatAnySepAnsiDef(const AnsiString& S, double Default);

// Program-wide default of the size unit (setting "FileSizeUnit" of section
// Main): 0 automatic, 1 bytes, 2 kB, 3 MB, 4 GB. Set by the shell at start.
extern uint8_t FileSizeUnit;
// Mode 0 = FileSizeUnit, 5 = automatic whatever the setting says.
UnicodeString SizeText(int64_t Size, bool ShowBytes, uint8_t Mode = 0);

// ---- Small text routines ----

// Also kept as the calling thread's last found position (LastRememberedPos).
int32_t PosRemembered(const UnicodeString& Sub, const UnicodeString& S);
int32_t PosRememberedAnsi(const AnsiString& Sub, const AnsiString& S);
int32_t LastRememberedPos();
UnicodeString TextBeforeFirstDot(const UnicodeString& S);
UnicodeString FirstPathSegment(const UnicodeString& RelPath, const UnicodeString& Default);
AnsiString StripURLPortAnsi(const AnsiString& URL);
AnsiString HttpsToHttpAnsi(const AnsiString& URL);
UnicodeString PercentEscapeQuotes(const UnicodeString& S);
UnicodeString PercentDecodeChars(const UnicodeString& S);
