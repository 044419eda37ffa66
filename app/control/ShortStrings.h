// Helpers on short strings: 8-bit texts of at most 255 characters, the form
// some settings are read in.
#pragma once

#include <cstdint>

#include "SysUtils.h"

constexpr size_t ShortStrCapacity = 255;

// The position found by the calling thread's last ShortStrPos.
extern thread_local uint8_t LastShortStrPos;

AnsiString ShortStrUpperCase(const AnsiString& S);
// 1-based position of Sub in S, 0 when absent, 1 for an empty Sub.
uint8_t ShortStrPos(const AnsiString& Sub, const AnsiString& S);
// The first character, a blank for an empty text.
char ShortStrFirstChar(const AnsiString& S);
// True when the first character, upper-cased, is "1", "J" or "Y".
bool ShortStrToBool(const AnsiString& S);
// Replaces Find in S without regard to case; the inserted text's first
// letter follows the case of the match's first letter. When the replacement
// itself holds Find, one replacement is made at most, so the loop ends.
// Results are cut at Capacity. True when anything was replaced.
bool ShortStrReplace(AnsiString& S, const AnsiString& Find, const AnsiString& Replacement,
                     bool FirstOnly, size_t Capacity = ShortStrCapacity);
AnsiString ShortStrReplaced(const AnsiString& S, const AnsiString& Find,
                            const AnsiString& Replacement);
