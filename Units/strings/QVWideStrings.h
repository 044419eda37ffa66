// UTF-16 helpers on which file-name handling rests: upper-casing, UTF-8
// decoding, normalisation to form C and the locale comparisons, plus the
// calling thread's case-sensitivity mode. The name order built on them lives
// in QVAnsiStringUtils.
#pragma once

#include "SysUtils.h"

#include <atomic>
#include <vector>

using TUnicodeStringArray = std::vector<UnicodeString>;
using PUnicodeStringArray = TUnicodeStringArray*;

// Program setting "AvoidUnicodeNormalization" (section Main): when set,
// NormalizeUnicodeNFC hands every text back unchanged. Written by the program
// settings, read from any thread.
extern std::atomic<bool> AvoidUnicodeNormalization;

// The calling thread's case-sensitivity mode: off in every new thread; the
// threads working on a profile set it from the profile's CaseSensitiveMode.
// CompareNames, the masks and UpperCaseUnlessCaseSensitive read it.
bool GetCaseSensitiveMode();
void SetCaseSensitiveMode(bool Value);

// One character: below 128 only "a".."z" change, from 128 on the simple
// Unicode upper-case mapping of that one character. Longer texts: simple
// upper-case mapping of every code point (the length never changes).
UnicodeString UpperCaseW(const UnicodeString& S);

// UTF-8 bytes to UTF-16; invalid sequences become U+FFFD (the platform
// decoder's way); an empty input gives an empty text.
UnicodeString UTF8ToWide(const AnsiString& S);

// The text in Unicode normalisation form C; unchanged when
// AvoidUnicodeNormalization is set, when it is empty, when it already is in
// form C, or when form C would be longer than the text.
UnicodeString NormalizeUnicodeNFC(const UnicodeString& S);

// Number of characters before the terminating NUL (0 for nullptr).
size_t StrLenW(const char16_t* P);

// Locale comparisons (-1, 0 or 1). The order is the root collation of the
// Unicode collation algorithm rather than the user's locale, so that the
// service and a console session with another LANG sort names alike.
// CompareTextLocale ignores letter case (only case), CompareStrLocale does not.
// A failure of the collation library raises EOSError.
int CompareTextLocale(const UnicodeString& A, const UnicodeString& B);
int CompareStrLocale(const UnicodeString& A, const UnicodeString& B);
int CompareTextLocale(const char16_t* A, const char16_t* B);
int CompareStrLocale(const char16_t* A, const char16_t* B);

// Two 8-bit texts (UTF-8, the system code page here) by the locale,
// case-sensitive; when the locale calls them equal the byte-wise order
// decides (negative, 0 or positive).
int CompareStrLocaleAnsi(const AnsiString& A, const AnsiString& B);
