// URLs with logins, display forms of paths, delimiter helpers, and the path
// variables ("$YEAR", "$MYDOCUMENTS", ...) of profile and program paths.
//
// URL form: scheme "://" [login] host ["/" path], where login is
//   user UserPasswordSeparator password LoginMarker
// or, for schemes other than those whose "@" joins bucket and host (a
// protocol's record, ProtocolRecords.h), the older user ":" password "@".
// Logs and messages show paths only through PathForDisplay, which never
// carries a login or its password.
#pragma once

#include "SysUtils.h"

// Format constants shared by every component that reads or writes URLs.
extern const UnicodeString UserPasswordSeparator; // "+.}#:${-"
extern const UnicodeString LoginMarker;           // "{.:CRED:.}"

// ---- URLs and logins ----

void ParseUrlParts(const UnicodeString& URL, bool AddLeadingSlash, bool ConvertBackslashes,
                   UnicodeString& Scheme, UnicodeString& Host, UnicodeString& Path,
                   UnicodeString& User, UnicodeString& Password);
// The URL without its login; Login gets user, separator and password as
// written (without the marker or "@"). A local path comes back unchanged and
// Login is not touched; a URL without a login gives an empty Login.
UnicodeString SplitLoginFromUrl(const UnicodeString& URL, UnicodeString& Login);
UnicodeString InsertLoginIntoUrl(const UnicodeString& URL, const UnicodeString& Login);
UnicodeString InsertLoginFromOtherPath(const UnicodeString& URL, const UnicodeString& Other);
UnicodeString StripLoginFromPath(const UnicodeString& Path, bool WithDisplaySubstitutions);
// Text with its control characters (C0, DEL, C1) written as \n, \r, \t
// or \xHH: a line break in a name would forge a log line, an escape
// sequence would reach the console. Other characters stay as they are.
UnicodeString ControlsEscaped(const UnicodeString& Text);
// The form of a path for logs, messages and lists: never with a login,
// control characters escaped.
UnicodeString PathForDisplay(const UnicodeString& Path);
UnicodeString PathForDisplay2(const AnsiString& PathUTF8);
// A login text as it may be shown: the user, the password masked ("***").
UnicodeString LoginForDisplay(const UnicodeString& Login);
UnicodeString UrlServerPart(const UnicodeString& URL);
UnicodeString UrlRootWithLogin(const UnicodeString& URL);
UnicodeString UrlUserName(const UnicodeString& URL);
UnicodeString UrlPathPart(const UnicodeString& URL);
void SplitUrlScheme(const UnicodeString& URL, UnicodeString& Scheme, UnicodeString& Rest);

// ---- Delimiters ----

char16_t DelimCharFor(bool IsSlashSide); // "/" or "\"
UnicodeString ExtractFolderForDelim(const UnicodeString& Path, char16_t Delim);
UnicodeString ExtractNameForDelim(const UnicodeString& Path, char16_t Delim);

// ---- Path variables ----

// Read from the environment once at start (USERPROFILE, USERNAME).
extern UnicodeString MainUserProfile;
extern UnicodeString MainUserName;
// The notebook computer of "$MYNOTEBOOKDOCUMENTS" (a program setting).
extern UnicodeString NotebookHostName;

// The clock the variables read for "now" and for "$TIME"; nullptr restores
// the system clock. Tests fix it.
using TPathVariablesClock = TDateTime (*)();
void SetPathVariablesClock(TPathVariablesClock Clock);

// Moment 0 = now (taken once per call). Environment variables in "%" signs
// are expanded after the "$" variables.
void ExpandPathVariables(UnicodeString& Path, TDateTime Moment);
// The same for a path that may be a URL with a login; the login is left as
// it is.
UnicodeString ExpandPathVariablesAt(const UnicodeString& Path, TDateTime Moment);
