// Path cleaning, ".." resolution, relative paths and environment forms.
#pragma once

#include "SysUtils.h"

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
