/*
 * Lets a reader walk through a JSON text too big to load at once, and decodes its strings.
 * FillJSONBuffer tops up the text from a stream, CopyUntilDelimiter cuts out a raw value with its
 * escapes untouched, and DecodeJSONStringUTF8 resolves them. Cutting has to come before decoding,
 * since a decoded quote looks like the closing one.
 */
#include "CloudJsonText.h"

#include <algorithm>

#include "Classes.h"
#include "SyncProtocolSharedTypes.h"

namespace {

constexpr int64_t kRefillBelow = 10485760;
constexpr int64_t kMaxChunk = 20971520;

int JsonHexDigit(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

// The four hexadecimal digits at S[I..I+3], or -1.
int32_t Hex4(const AnsiString& S, size_t I) {
  if (I + 4 > S.size()) return -1;
  int32_t V = 0;
  for (size_t K = 0; K < 4; ++K) {
    const int D = JsonHexDigit(S[I + K]);
    if (D < 0) return -1;
    V = V * 16 + D;
  }
  return V;
}

} // namespace

void FillJSONBuffer(AnsiString& Text, int64_t& Processed, TStream* Stream, const char** Pointer,
                    bool& End, bool Force, bool DropProcessed) {
  auto Point = [&] {
    // Erasing and appending can move the text's storage, so the pointer is taken anew; it stops at
    // the terminating zero when Processed lies beyond the text.
    if (Pointer) *Pointer = Text.c_str() + std::min<int64_t>(Processed - 1, Text.size());
  };
  if (End || !Stream) {
    End = true;
    return;
  }
  if (!Force && static_cast<int64_t>(Text.size()) - (Processed - 1) >= kRefillBelow) return;
  const int64_t Left = Stream->Size() - Stream->Position();
  if (Left <= 0) {
    End = true;
    return;
  }
  const int64_t Chunk = std::min(Left, kMaxChunk);
  std::string Piece(static_cast<size_t>(Chunk), '\0');
  if (Stream->Read(Piece.data(), static_cast<int32_t>(Chunk)) != Chunk)
    throw EQVFTPError(u"Error reading from JSON temp or cache file");
  if (DropProcessed && Processed > 1) {
    Text.erase(0, static_cast<size_t>(std::min<int64_t>(Processed - 1, Text.size())));
    Processed = 1;
  }
  Text += Piece;
  Point();
}

AnsiString CopyUntilDelimiter(const char* P, char Delimiter, const char*& EndPos) {
  AnsiString R;
  while (*P && *P != Delimiter) {
    // The pair is copied together so that the quote in \" does not end the value; testing P[1]
    // keeps a lone last backslash from carrying the loop past the terminating zero.
    if (*P == '\\' && P[1]) {
      R += *P++;
    }
    R += *P++;
  }
  EndPos = P;
  return R;
}

UnicodeString DecodeJSONStringUTF8(const AnsiString& Text) {
  UnicodeString R;
  AnsiString Run;
  // Bytes gather in Run so that a multi-byte character is decoded whole.
  auto Flush = [&] {
    if (!Run.empty()) R += UTF8DecodeLenient(Run);
    Run.clear();
  };
  for (size_t I = 0; I < Text.size(); ++I) {
    const char C = Text[I];
    if (C != '\\' || I + 1 >= Text.size()) {
      Run += C;
      continue;
    }
    const char E = Text[++I];
    switch (E) {
    case 'b':
      Run += '\b';
      break;
    case 'f':
      Run += '\f';
      break;
    case 'n':
      Run += '\n';
      break;
    case 'r':
      Run += '\r';
      break;
    case 't':
      Run += '\t';
      break;
    case 'u': {
      const int32_t V = Hex4(Text, I + 1);
      if (V < 0) {
        Run += E;
        break;
      }
      Flush();
      R += static_cast<char16_t>(V);
      I += 4;
      break;
    }
    default:
      Run += E;
    }
  }
  Flush();
  return R;
}
