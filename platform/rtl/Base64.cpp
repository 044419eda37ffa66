/*
 * Converts bytes to padded base64 and back. The encoder takes three bytes at a time and treats the
 * rest apart; the decoder collects six bits per digit and gives out a byte once eight are there.
 */
#include "Base64.h"

#include <cstring>

namespace {

const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

} // namespace

char* Base64EncodeInto(const uint8_t* P, size_t N, char* O) {
  size_t i = 0;
  // Written as i + 2 < N because N - 2 would wrap around for sizes 0 and 1.
  for (; i + 2 < N; i += 3) {
    const uint32_t V = uint32_t(P[i]) << 16 | uint32_t(P[i + 1]) << 8 | P[i + 2];
    *O++ = kBase64Alphabet[V >> 18 & 63];
    *O++ = kBase64Alphabet[V >> 12 & 63];
    *O++ = kBase64Alphabet[V >> 6 & 63];
    *O++ = kBase64Alphabet[V & 63];
  }
  if (i < N) {
    // One byte left, "M" (0x4D): V is 0x4D0000, its top digits are 19 and 16, and the output is
    // "TQ==".
    uint32_t V = uint32_t(P[i]) << 16;
    if (i + 1 < N) V |= uint32_t(P[i + 1]) << 8;
    *O++ = kBase64Alphabet[V >> 18 & 63];
    *O++ = kBase64Alphabet[V >> 12 & 63];
    *O++ = i + 1 < N ? kBase64Alphabet[V >> 6 & 63] : '=';
    *O++ = '=';
  }
  return O;
}

std::string Base64Encode(const void* Data, size_t Size) {
  std::string Out(Base64Length(Size), '\0');
  if (Size > 0) Base64EncodeInto(static_cast<const uint8_t*>(Data), Size, Out.data());
  return Out;
}

bool Base64Decode(std::string_view Text, std::string& Bytes, std::string_view Skipped) {
  // On false, Bytes may hold what was decoded up to the fault.
  Bytes.clear();
  uint32_t Acc = 0;
  int Bits = 0, Pad = 0;
  size_t Digits = 0;
  for (const char C : Text) {
    if (Skipped.find(C) != std::string_view::npos) continue;
    ++Digits;
    if (C == '=') {
      if (++Pad > 2) return false;
      continue;
    }
    // strchr would find the alphabet's closing NUL for a zero byte and yield digit 64, hence the
    // test of C.
    const char* At = C ? std::strchr(kBase64Alphabet, C) : nullptr;
    if (!At || Pad) return false;
    Acc = (Acc << 6) | static_cast<uint32_t>(At - kBase64Alphabet);
    Bits += 6;
    // For "TQ==" Acc is 19 * 64 + 16 = 1232 with 12 bits; 1232 >> 4 is 77, "M", and the 4 bits
    // left over are dropped.
    if (Bits >= 8) {
      Bits -= 8;
      Bytes += static_cast<char>((Acc >> Bits) & 0xFF);
    }
  }
  return Digits % 4 == 0;
}
