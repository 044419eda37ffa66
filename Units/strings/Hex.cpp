/*
 * Writes integers as fixed-width upper-case hexadecimal, reads such digits back without checks,
 * and dumps texts or bytes as one line of a text file. The writers share one digit loop and differ
 * in width and in how the argument is converted. The fast readers share a loop over a table built
 * at compile time. The dumps write a line in small pieces, flush after each one and close it
 * through a common line end.
 */
#include "Hex.h"

#include <algorithm>
#include <array>

#include "TextFiles.h"

namespace {

constexpr char16_t HexDigits[] = u"0123456789ABCDEF";

// Fills the digits from the right, four bits at a time. Higher bits that find no place are
// dropped: 0x1A3 in 2 digits gives "A3".
UnicodeString HexText(uint64_t Value, int Digits) {
  UnicodeString r(static_cast<size_t>(Digits), u'0');
  for (int i = Digits - 1; i >= 0; --i, Value >>= 4)
    r[static_cast<size_t>(i)] = HexDigits[Value & 15];
  return r;
}

// HexDigitValue answers -1 for a byte that is no digit; raising it to 0 lets the table hold
// unsigned bytes and the reading loop run without a test.
constexpr std::array<uint8_t, 256> MakeHexTable() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[c] = static_cast<uint8_t>(std::max(0, HexDigitValue(static_cast<char32_t>(c))));
  return t;
}
constexpr std::array<uint8_t, 256> HexValue = MakeHexTable();

// Reads exactly Digits bytes and looks for no terminator, so the caller must supply that many.
// "1A" gives 1, then 1 * 16 + 10 = 26.
uint64_t HexFast(const void* P, int Digits) {
  const auto* b = static_cast<const uint8_t*>(P);
  uint64_t v = 0;
  for (int i = 0; i < Digits; ++i)
    v = (v << 4) | HexValue[b[i]];
  return v;
}

void WriteFlushed(TTextFile& F, const AnsiString& S) {
  F.Write(S);
  F.Flush();
}

// The text is one longer than Digits, and the loop leaves that last blank as separator: 10 in 2
// digits gives "0A" and a blank.
AnsiString HexBytesAnsi(uint64_t Value, int Digits) {
  AnsiString r(static_cast<size_t>(Digits) + 1, ' ');
  for (int i = Digits - 1; i >= 0; --i, Value >>= 4)
    r[static_cast<size_t>(i)] = static_cast<char>(HexDigits[Value & 15]);
  return r;
}

void EndLine(TTextFile& F) {
  F.Writeln(AnsiString());
  F.Flush();
}

} // namespace

UnicodeString ByteToHexText(uint8_t Value) {
  return HexText(Value, 2);
}
UnicodeString WordToHexText(uint32_t Value) {
  return HexText(Value & 0xFFFFu, 4);
}
UnicodeString LongToHexText(uint32_t Value) {
  return HexText(Value, 8);
}
UnicodeString LongToHexText2(uint32_t Value) {
  return HexText(Value, 8);
}
UnicodeString LongToHexText3(uint32_t Value) {
  return HexText(Value, 8);
}
UnicodeString Int64ToHexText(int64_t Value) {
  return HexText(static_cast<uint64_t>(Value), 16);
}
UnicodeString Int64ToHexText2(int64_t Value) {
  return HexText(static_cast<uint64_t>(Value), 16);
}
UnicodeString IntToHexText(int64_t Value) {
  return HexText(static_cast<uint64_t>(Value), 16);
}

uint32_t HexToLongFast(const void* P) {
  return static_cast<uint32_t>(HexFast(P, 8));
}
int64_t HexToInt64Fast(const void* P) {
  return static_cast<int64_t>(HexFast(P, 16));
}
uint16_t HexToWordFast(const void* P) {
  return static_cast<uint16_t>(HexFast(P, 4));
}

int HexTextToByte(const AnsiString& S) {
  char d[2] = {'0', '0'};
  // Blanks removed, padded on the left to two characters, the first two used.
  size_t n = 0;
  // Counting first tells whether padding is needed: "7" fills just d[1] and gives 7, while "1 F"
  // fills both and gives 31.
  for (char c : S)
    if (c != ' ') ++n;
  if (n <= 1) {
    for (char c : S)
      if (c != ' ') d[1] = c;
  } else {
    size_t k = 0;
    for (char c : S) {
      if (c == ' ') continue;
      d[k++] = c;
      if (k == 2) break;
    }
  }
  auto digit = [](char c) -> int {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return c >= 'A' ? c - 'A' + 10 : c - '0';
  };
  return 16 * digit(d[0]) + digit(d[1]);
}

// Overflow wraps modulo 2^32. "17" gives 1 * 8 + 7 = 15, and an empty text 0.
uint32_t OctToInt(const UnicodeString& S) {
  uint32_t v = 0;
  for (char16_t c : S)
    v = v * 8 + static_cast<uint32_t>(static_cast<int32_t>(c) - 48);
  return v;
}

int PosAnsiChar(char C, const AnsiString& S) {
  size_t i = S.find(C);
  return i == AnsiString::npos ? 0 : static_cast<int>(i + 1);
}

void HexDumpWideString(TTextFile& F, const UnicodeString& Label, const UnicodeString& S) {
  F.Write(Label);
  F.Flush();
  F.Write(u" \"" + S + u"\" ");
  F.Flush();
  for (char16_t c : S)
    WriteFlushed(F, HexBytesAnsi(c, 4));
  EndLine(F);
}

void HexDumpAnsiString(TTextFile& F, const UnicodeString& Label, const AnsiString& S) {
  F.Write(Label);
  F.Flush();
  WriteFlushed(F, " \"" + S + "\" ");
  for (char c : S)
    WriteFlushed(F, HexBytesAnsi(static_cast<uint8_t>(c), 2));
  EndLine(F);
}

void HexDumpBytes(TTextFile& F, const UnicodeString& Label, const TBytes& Bytes) {
  F.Write(Label);
  F.Flush();
  for (uint8_t b : Bytes)
    WriteFlushed(F, HexBytesAnsi(b, 2));
  EndLine(F);
}
