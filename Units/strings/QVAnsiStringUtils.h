// The program's toolbox of small text operations: the name order, escaping,
// case-keeping replacement, padding and number widths, yes/no texts, tokens,
// compact date texts, UTF-8 and marked 8-bit storage forms, and the
// environment, command-line and path-level routines. Routines ending in Ansi
// are the 8-bit twins (one byte per character). Positions are 1-based.
#pragma once

#include <string_view>

#include "QVNameUnits.h"
#include "QVWideStrings.h"
#include "SysUtils.h"

#include <cstdint>
#include <vector>

// ---------------------------------------------------------------------------
// The name order. Every sort, merge, search and comparison of file names uses
// it; two names it calls equal are the same file. Results are -1, 0 or 1.

// Case-insensitive name order. Blanks, digits and ASCII letters compare by
// their upper-cased codes, other characters by the locale ignoring case,
// control characters by code. When names differ at a character above 128 and
// NoRecheck is off, both are compared again in form C; *EqualAfterNormalization
// (when given) tells whether that made them equal.
int CompareNamesSortOrder(const UnicodeString& A, const UnicodeString& B, bool NoRecheck = false,
                          bool* EqualAfterNormalization = nullptr);
// Case-sensitive name order: differing characters by the locale with case;
// no normalisation. Only identical names are equal.
int CompareNamesSortOrderSimple(const UnicodeString& A, const UnicodeString& B);
// The same two orders of names held elsewhere than in a string.
int CompareNameViewsSortOrder(std::u16string_view A, std::u16string_view B, bool NoRecheck = false,
                              bool* EqualAfterNormalization = nullptr);
int CompareNameViewsSortOrderSimple(std::u16string_view A, std::u16string_view B);
// The two orders above (with the second look in form C) and the order of
// the units' codes, over names of either kind: a name gets the same answers
// in both forms, and is never widened for them.
int CompareNameUnitsSortOrder(const TNameUnits& A, const TNameUnits& B);
int CompareNameUnitsSortOrderSimple(const TNameUnits& A, const TNameUnits& B);
int CompareNameUnitsByCode(const TNameUnits& A, const TNameUnits& B);
// CompareNamesSortOrderSimple in case-sensitive mode (GetCaseSensitiveMode),
// else CompareNamesSortOrder.
int CompareNames(const UnicodeString& A, const UnicodeString& B);
// The simpler orders of zero-terminated names: differing characters by the
// locale ignoring case (P) or with case (PCase); a NUL sorts first.
int CompareNamesSortOrderP(const char16_t* A, const char16_t* B);
int CompareNamesSortOrderPCase(const char16_t* A, const char16_t* B);

// ---------------------------------------------------------------------------
// Escaping and quoting.

// With EscapeMarkup: & < > ' and the double quote become entities. Always:
// each line break (CR LF, CR or LF) becomes "&#13;".
UnicodeString XMLEncode(const UnicodeString& S, bool EscapeMarkup);
AnsiString XMLEncodeAnsi(const AnsiString& S);
// & < > ' and the double quote become entities; with CRAsReference each CR
// becomes "&#13;" (an XML reader turns a raw one into a line feed). Every
// other byte, line feeds included, stays as it is.
AnsiString XMLEscapeMarkupAnsi(const AnsiString& S, bool CRAsReference);
// The text as a JSON string in double quotes; BS, TAB, FF and CR are dropped.
UnicodeString JSONQuoteText(const UnicodeString& S);
// <a href="URL">Text</a>, URL defaulting to Text; nothing is escaped (callers
// pass texts they escaped themselves).
UnicodeString HTMLLink(const UnicodeString& Text, const UnicodeString& URL);
// "<br>" in front of every line break.
UnicodeString TextToHTMLBreaks(const UnicodeString& S);
UnicodeString DoubleQuoteChars(const UnicodeString& S);
// A CR in front of every LF (CR LF becomes CR CR LF).
AnsiString LFToCRLFAnsi(const AnsiString& S);
UnicodeString CommaToCRLF(const UnicodeString& S);
AnsiString CommaToCRLFAnsi(const AnsiString& S);

// ---------------------------------------------------------------------------
// Replacement.

// Case-insensitive search; the replacement takes the case of the matched
// first letter. FirstOnly stops after one; NotBeforeLetter skips matches that
// an ASCII letter follows. True when something was replaced.
bool ReplaceTextKeepCase(UnicodeString& S, const UnicodeString& Find, const UnicodeString& Repl,
                         bool FirstOnly, bool NotBeforeLetter);
UnicodeString ReplaceAll(const UnicodeString& S, const UnicodeString& Find,
                         const UnicodeString& Repl);
// Every occurrence of Find, letter case counting, left to right; what a
// replacement brings is not searched again.
UnicodeString ReplaceEvery(const UnicodeString& S, std::u16string_view Find,
                           std::u16string_view Repl);
// 8-bit twin; with WholeWord a match must be followed by a word separator, and
// any other following character ends the operation.
bool ReplaceTextAnsiKeepCase(AnsiString& S, const AnsiString& Find, const AnsiString& Repl,
                             bool FirstOnly, bool WholeWord);
// Case-sensitive, every occurrence once, left to right; an occurrence directly
// followed by one of the non-empty exception texts stays.
bool ReplaceUnlessFollowedBy(UnicodeString& S, const UnicodeString& Find, const UnicodeString& Repl,
                             const UnicodeString& Except1 = {}, const UnicodeString& Except2 = {},
                             const UnicodeString& Except3 = {});
bool ReplaceUnlessFollowedByAnsi(AnsiString& S, const AnsiString& Find, const AnsiString& Repl,
                                 const AnsiString& Except1 = {}, const AnsiString& Except2 = {},
                                 const AnsiString& Except3 = {});
// Case-sensitive; replaces the first occurrence until none is left (once when
// the replacement contains the searched text).
bool ReplaceTextOnce(UnicodeString& S, const UnicodeString& Find, const UnicodeString& Repl);
bool ReplaceTextOnceAnsi(AnsiString& S, const AnsiString& Find, const AnsiString& Repl);

// ---------------------------------------------------------------------------
// Case of single characters and texts.

// Below 128 only the ASCII letters change; from 128 on the simple Unicode
// mapping of the one character.
char16_t UpCaseW(char16_t C);
char16_t LoCaseW(char16_t C);
// "a".."z" upper-cased; bytes with the high bit set read as Latin-1 and mapped
// when their upper case is a Latin-1 character too.
char UpCaseAnsiChar(char C);
AnsiString UpperCaseAnsiASCII(const AnsiString& S);

// ---------------------------------------------------------------------------
// Padding, repetition and widths.

UnicodeString PadOrCutRight(const UnicodeString& S, uint8_t Width);
AnsiString PadOrCutRightAnsi(const AnsiString& S, uint8_t Width);
UnicodeString PadRight(const UnicodeString& S, uint8_t Width);
UnicodeString PadLeft(const UnicodeString& S, uint16_t Width);
AnsiString PadLeftAnsi(const AnsiString& S, uint16_t Width);
UnicodeString StringOfCharW(char16_t C, int Count);
AnsiString StringOfCharAnsi(char C, int Count);
AnsiString BlankStringAnsi(int Count);
UnicodeString BlanksToZeros(const UnicodeString& S);
AnsiString BlanksToZerosAnsi(const AnsiString& S);
UnicodeString RemoveBlanks(const UnicodeString& S);
AnsiString RemoveBlanksAnsi(const AnsiString& S);
// Decimal text right-aligned with blanks in a field of Width; never cut.
UnicodeString IntToStrWidth(int32_t Value, uint16_t Width);
UnicodeString IntToStrWidth2(int32_t Value, uint16_t Width);
AnsiString IntToStrWidthAnsi(int32_t Value, uint16_t Width);
UnicodeString Int64ToStrWidth(int64_t Value, uint16_t Width);
AnsiString Int64ToStrWidthAnsi(int64_t Value, uint16_t Width);
UnicodeString WordToStrWidth(uint16_t Value, uint16_t Width);
UnicodeString WordToStrWidth2(uint16_t Value, uint16_t Width);
int CountQuestionMarks(const UnicodeString& S);
int CountQuestionMarksAnsi(const AnsiString& S);
int32_t ByteSumAnsi(const AnsiString& S);

// ---------------------------------------------------------------------------
// Booleans and yes texts.

// "Nein" for false, "Ja" for true.
extern const UnicodeString JaNeinTexts[2];
UnicodeString BoolToYN(bool Value);
UnicodeString BoolToYN3(bool Value);
AnsiString BoolToYN2(bool Value);
UnicodeString BoolToJaNein(bool Value);
// True when the first character is "1", "J", "Y", "j" or "y".
bool IsYesText(const UnicodeString& S);
bool IsYesTextAnsi(const AnsiString& S);
char16_t FirstCharOrBlank(const UnicodeString& S);
char FirstCharOrBlankAnsi(const AnsiString& S);

// ---------------------------------------------------------------------------
// Numbers with decimals: fixed notation right-aligned in Width (never cut),
// with the locale's decimal separator.

UnicodeString FloatToStrFixed(double X, uint16_t Width, uint16_t Decimals);
UnicodeString FloatToStrFixed2(double X, uint16_t Width, uint16_t Decimals);
UnicodeString FloatToStrFixed3(double X, uint16_t Width, uint16_t Decimals);
UnicodeString FloatToStrFixed4(double X, uint16_t Width, uint16_t Decimals);
AnsiString FloatToStrFixedAnsi(double X, uint16_t Width, uint16_t Decimals);
// A count in thousands (callers pass bytes / 1000, width 5, 3 decimals) shown
// as a whole number with the locale's thousands separator between groups.
UnicodeString FloatToStrGrouped(double X, uint16_t Width, uint16_t Decimals);

// ---------------------------------------------------------------------------
// Tokens: the text loses the token and its separator; the token is returned.

// Up to the first blank; without one the whole text.
UnicodeString FetchWord(UnicodeString& S);
// Up to Separator; with Trim the text is trimmed first and the rest after.
UnicodeString SplitFirstToken(UnicodeString& S, char16_t Separator, bool Trim);
// Up to Separator; leading blanks, NUL, CR, LF and TAB trimmed before and after.
AnsiString FetchTokenAnsi(AnsiString& S, char Separator);
// Up to the earliest of six separators (a NUL separator takes no part, nor one
// found only at position 1); the fourth one stays in front of the rest.
UnicodeString FetchTokenMulti(UnicodeString& S, char16_t C1, char16_t C2, char16_t C3, char16_t C4,
                              char16_t C5, char16_t C6);
AnsiString FetchTokenMultiAnsi(AnsiString& S, char C1, char C2, char C3, char C4, char C5, char C6,
                               bool Trim);
// FetchTokenMulti with blank ; , ( [ {
UnicodeString FetchCodeToken(UnicodeString& S);
AnsiString FetchCodeTokenAnsi(AnsiString& S, bool Trim);
// The first code token of a copy of the text.
AnsiString FirstCodeTokenAnsi(const AnsiString& S);

// ---------------------------------------------------------------------------
// Dates and times (zero-padded).

UnicodeString DateToYMDCompact(TDateTime D); // YYYYMMDD
UnicodeString DateToISOText(TDateTime D);    // YYYY-MM-DD
UnicodeString TimeToHMSCompact(TDateTime D); // HHMMSS
UnicodeString TimeToColonText(TDateTime D);  // HH:MM:SS
// The current local time in the locale's time format, ".", the milliseconds
// without zero padding. The overload formats the given time.
AnsiString TimeWithMsText();
AnsiString TimeWithMsText(TDateTime Time);

// ---------------------------------------------------------------------------
// Conversions between UTF-16 and 8-bit storage.

UnicodeString AssignString2(const UnicodeString& S);
UnicodeString AssignString3(const UnicodeString& S);
AnsiString AssignAnsiString(const AnsiString& S);
AnsiString AssignAnsi(const AnsiString& S);
UTF8String WideToUTF8(const UnicodeString& S);
// One byte per character; characters above U+00FF become "?".
AnsiString WideToLatin1(const UnicodeString& S);
UnicodeString Latin1ToWide(const AnsiString& S);
// The UTF-8 form, shortened by whole characters from the end until it has at
// most MaxBytes bytes (MaxBytes <= 0: no limit).
UTF8String UTF8EncodeLimited(const UnicodeString& S, int MaxBytes);
void UTF8EncodeLimitedVar(const UnicodeString& S, int MaxBytes, UTF8String& Dest);
// Dest := Stored when it is non-empty and decodes to exactly S, else UTF-8 of S.
void UTF8EncodeKeepStored(const UnicodeString& S, const UTF8String& Stored, UTF8String& Dest);
// Marked 8-bit storage form: Mode 2 gives 00 01 + UTF-8; otherwise Latin-1
// bytes when every character fits, else UTF-8, or 00 01 + UTF-8 when Mode > 0
// and the UTF-8 form is longer than Mode bytes.
AnsiString WideToMarkedAnsi(const UnicodeString& S, int Mode);
// Inverse: 00 00 + UTF-16LE, 00 01 + UTF-8, 00 xx whole text UTF-16LE, else
// Latin-1.
UnicodeString DecodeMarkedAnsi(const AnsiString& S);
UnicodeString DecodeUTF8OrAnsi(const AnsiString& S, bool IsUTF8);

// ---------------------------------------------------------------------------
// Tests.

bool StartsWithW(const UnicodeString& S, const UnicodeString& Prefix);
bool StartsWithAnsi(const AnsiString& S, const AnsiString& Prefix);
// The ASCII-upper-cased text contains an ASCII-upper-cased entry of List.
bool ContainsAnyOf(const UnicodeString& S, const std::vector<UnicodeString>& List);
bool ContainsAnyOfAnsi(const AnsiString& S, const std::vector<AnsiString>& List);

// ---------------------------------------------------------------------------
// Environment, command line and path levels.

// The folder for temporary files. Set at start from GetEnvVar("TEMP"); changed
// later by the program settings and the temp-folder fallback. Not locked.
extern UnicodeString ProgramTempFolder;

// "TEMP"/"TMP"/"tmp"/"temp" give ProgramTempFolder when set; else a command-
// line parameter NAME=value (name in any case, value cut to 255 characters);
// for "HOME" then GetEnvVar("QUORVANTA_HOME"); else the process environment.
UnicodeString GetEnvVar(const UnicodeString& Name);
// The same with the given parameters in place of ParamStr(1..ParamCount()).
UnicodeString GetEnvVar(const UnicodeString& Name, const TUnicodeStringArray& Params);
// The process environment only; true when set and not empty. With Expand,
// %NAME% references in the value are replaced by their values (unknown ones
// stay as written).
bool GetEnvVarW(const UnicodeString& Name, UnicodeString& Value, bool Expand);
// A parameter equals Text (case-sensitive) or, with Prefix, begins with it.
bool HasCmdLineParam(const UnicodeString& Text, bool Prefix);
bool HasCmdLineParam(const UnicodeString& Text, bool Prefix, const TUnicodeStringArray& Params);
// Parameters 1..ParamCount() joined with single blanks.
UnicodeString CommandLineText();
UnicodeString CommandLineText(const TUnicodeStringArray& Params);
// Removes the last level of a local path or URL; true while a parent remains.
bool CutLastPathLevel(UnicodeString& Path, const UnicodeString& Delim);
// Folder (with or without its trailing delimiter), name without extension and
// extension of a local path or URL.
void SplitPathAny(const UnicodeString& Path, UnicodeString& Folder, UnicodeString& Name,
                  UnicodeString& Ext, bool WithDelim);
