// General utilities: compact number fields, number and size texts, path
// cleaning and relative paths.
#pragma once

#include <cstdint>

#include "SysUtils.h"

// The rest of the unit, one header per group so the groups can grow apart.
#include "QVUtilsFiles.h"
#include "QVUtilsSettings.h"
#include "QVUtilsConfig.h"
#include "QVUtilsDates.h"
#include "QVUtilsMask.h"
#include "QVUtilsSystem.h"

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

// ---- Path cleaning, ".." resolution and relative paths ----

// Delimiter u' ' (or ' ') = choose: "\" for Windows forms (drive, UNC, "\"
// first), "/" for URLs and POSIX paths. ".." never climbs above a root.
UnicodeString CleanPathDelims(const UnicodeString& Path);
UnicodeString CleanPathDelimsEx(const UnicodeString& Path, char16_t Delim);
AnsiString CleanPathDelimsAnsi(const AnsiString& Path, char Delim);
// AllowAboveHost lets ".." remove a URL's host segment (callers that resolve
// links relative to a page ask for it).
UnicodeString ResolveDotDotSegments(const UnicodeString& Path, char16_t Delim, bool AllowAboveHost);
AnsiString ResolveDotDotSegmentsAnsi(const AnsiString& Path, char Delim, bool AllowAboveHost);
// Raises Exception "MakeRelativePath error, a=b=" + path when both are equal.
UnicodeString MakeRelativePath(const UnicodeString& Path, const UnicodeString& Base,
                               char16_t Delim);
UnicodeString StripPathRoot(const UnicodeString& Path);
bool SameFirstFolderLevel(const UnicodeString& Base, const UnicodeString& Path);
void StripCommonTrailingPathParts(UnicodeString& Path1, UnicodeString& Path2);
bool IsAbsolutePath(const UnicodeString& Path);
bool IsPathDelimiter(char16_t C);
int32_t CountPathDelimiters(const UnicodeString& Path);
UnicodeString ToCygwinPath(const UnicodeString& Path);
bool IsScriptUrl(const UnicodeString& URL);
bool IsHtmlOrScriptUrl(const UnicodeString& URL);
bool IsScriptUrlAnsi(const AnsiString& URL);
bool IsHtmlOrScriptUrlAnsi(const AnsiString& URL);
bool UrlIsBelowBase(const AnsiString& Base, const AnsiString& URL);
// %NAME% forms from the environment; a %APPDATA% left over becomes the
// user's configuration folder.
bool ExpandEnvVarsInPlace(UnicodeString& Path);
UnicodeString ExpandAppDataVars(const UnicodeString& Path);
