// Fixed-width upper-case hexadecimal texts, fast unchecked hex and octal
// readers, and one-line hex dumps into text files.
#pragma once

#include <cstdint>

#include "SysUtils.h"

class TTextFile;

// Digits "0123456789ABCDEF", leading zeros always written.
UnicodeString ByteToHexText(uint8_t Value);
// The low 16 bits, 4 digits.
UnicodeString WordToHexText(uint32_t Value);
UnicodeString LongToHexText(uint32_t Value);
UnicodeString LongToHexText2(uint32_t Value);
UnicodeString LongToHexText3(uint32_t Value);
// 16 digits of the two's-complement form: the form of handles, identifiers
// and addresses in log lines.
UnicodeString Int64ToHexText(int64_t Value);
UnicodeString Int64ToHexText2(int64_t Value);
UnicodeString IntToHexText(int64_t Value);

// The value of one hexadecimal digit: "0"-"9", "a"-"f" and "A"-"F" count
// 0-15, every other character -1.
constexpr int HexDigitValue(char32_t C) {
  if (C >= U'0' && C <= U'9') return static_cast<int>(C - U'0');
  if (C >= U'a' && C <= U'f') return static_cast<int>(C - U'a') + 10;
  if (C >= U'A' && C <= U'F') return static_cast<int>(C - U'A') + 10;
  return -1;
}

// Read exactly 8, 16 or 4 bytes, most significant digit first. "0"-"9",
// "A"-"F" and "a"-"f" count 0-15, every other byte 0; nothing is checked.
uint32_t HexToLongFast(const void* P);
int64_t HexToInt64Fast(const void* P);
uint16_t HexToWordFast(const void* P);
// Blanks removed, padded with "0" on the left to two characters, the first
// two read as hexadecimal digits (either case). Other characters give no
// defined value.
int HexTextToByte(const AnsiString& S);
// Octal digits, unchecked (character code - 48 per digit).
uint32_t OctToInt(const UnicodeString& S);
// 1-based position of the byte in S, 0 when absent.
int PosAnsiChar(char C, const AnsiString& S);

// One line: Label, then (for the strings) a blank, the text in double quotes
// and a blank, then each code unit as 4 digits or each byte as 2 digits, each
// followed by a blank. Every piece is flushed to the file at once.
void HexDumpWideString(TTextFile& F, const UnicodeString& Label, const UnicodeString& S);
void HexDumpAnsiString(TTextFile& F, const UnicodeString& Label, const AnsiString& S);
void HexDumpBytes(TTextFile& F, const UnicodeString& Label, const TBytes& Bytes);
