// Reading big JSON texts of change feeds and caches piece by piece: the
// buffer that is refilled from a file as the reader moves on, the copy of a
// value up to its unescaped delimiter, and the decoding of a JSON string.
#pragma once

#include <cstdint>

#include "SysUtils.h"

class TStream;

// When fewer than 10 MiB of Text remain after the 1-based position
// Processed (or when Force), appends the rest of Stream, at most 20 MiB of
// it; with DropProcessed the processed part is cut off first (Processed
// becomes 1). End is set once the stream has nothing more (or there is no
// stream). Pointer, when given, points at the character at Processed
// afterwards. A short read raises EQVFTPError "Error reading from JSON temp
// or cache file".
void FillJSONBuffer(AnsiString& Text, int64_t& Processed, TStream* Stream, const char** Pointer,
                    bool& End, bool Force, bool DropProcessed);

// The text from P up to the first Delimiter that no backslash escapes (a
// backslash and the character after it are copied as they are); EndPos is
// that delimiter or the terminating zero.
AnsiString CopyUntilDelimiter(const char* P, char Delimiter, const char*& EndPos);

// A JSON string's content (UTF-8 bytes, without its quotes) as text: the
// escapes \b, \f, \n, \r, \t and \uXXXX (surrogate pairs joined) resolved, a
// backslash before any other character giving that character.
UnicodeString DecodeJSONStringUTF8(const AnsiString& Text);
