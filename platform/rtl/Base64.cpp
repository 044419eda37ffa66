#include "Base64.h"

namespace {

const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

} // namespace

char* Base64EncodeInto(const uint8_t* P, size_t N, char* O) {
  size_t i = 0;
  for (; i + 2 < N; i += 3) {
    const uint32_t V = uint32_t(P[i]) << 16 | uint32_t(P[i + 1]) << 8 | P[i + 2];
    *O++ = kBase64Alphabet[V >> 18 & 63];
    *O++ = kBase64Alphabet[V >> 12 & 63];
    *O++ = kBase64Alphabet[V >> 6 & 63];
    *O++ = kBase64Alphabet[V & 63];
  }
  if (i < N) {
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
