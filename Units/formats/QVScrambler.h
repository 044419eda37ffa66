// The scrambler for passwords and account data in the configuration.
//
// This is a keyless, reversible scrambler, NOT encryption: it only keeps a
// casual look at an INI file from showing the value. Anyone with this code
// can undo it. It is a stored format: every byte of it must stay as it is,
// or existing configuration files no longer read back.
//
// A setting value gets its length as four decimal digits appended, then the
// square step: lower-case filler letters in front up to the next larger
// square length s*s, the s x s grid transposed, and every byte passed
// through ScrambleSubstituteByte.
#pragma once

#include <cstdint>

#include "SysUtils.h"

// Longest plain value the four-digit length suffix can describe.
constexpr int32_t ScrambleMaxValueLength = 9999;

// The fixed byte substitution: its own inverse; upper-case letters map to
// upper-case letters, lower-case to lower-case, blank.."@" among themselves,
// every other byte to itself.
uint8_t ScrambleSubstituteByte(uint8_t B);
// The deterministic filler letter for a text of the given current length.
char ScrambleComputedFiller(int32_t CurrentLength);

// Empty stays empty; else the length suffix and ScrambleSquare. Values longer
// than ScrambleMaxValueLength raise ERangeError (the suffix cannot hold them).
AnsiString ScrambleSettingValue(const AnsiString& S, bool RandomFiller);
// Empty stays empty; else UnscrambleSquare, then filler and suffix dropped.
// A text that was never scrambled comes back unsquared but otherwise whole.
AnsiString UnscrambleSettingValue(const AnsiString& S);
// Through the system code page (UTF-8 here); the scrambled bytes widened one
// by one (byte b -> character b).
UnicodeString ScrambleSettingValueW(const UnicodeString& S, bool RandomFiller);
// Characters above 255 become "?" before unscrambling.
UnicodeString UnscrambleSettingValueW(const UnicodeString& S);

// True when Raw is a value the scrambler wrote: a square of bytes whose
// unscrambled form ends in a fitting four-digit length.
bool IsScrambledSettingValue(const AnsiString& Raw);

// The square step alone: a text of n bytes becomes (isqrt(n) + 1)^2 bytes.
AnsiString ScrambleSquare(const AnsiString& S, bool RandomFiller);
// Undoes ScrambleSquare; 0 < KeepCount < length keeps only the last KeepCount
// bytes. A text whose length is not a square comes back unchanged.
AnsiString UnscrambleSquare(const AnsiString& S, int32_t KeepCount = 0);
