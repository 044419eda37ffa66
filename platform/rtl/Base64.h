// Base64 of the standard alphabet with its padding (RFC 4648), in one line,
// for any size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

std::string Base64Encode(const void* Data, size_t Size);
inline std::string Base64Encode(const std::string& Data) {
  return Base64Encode(Data.data(), Data.size());
}

// Writes the base64 of Size bytes at Out, which has room for
// Base64Length(Size) characters; returns the end.
char* Base64EncodeInto(const uint8_t* Data, size_t Size, char* Out);
inline size_t Base64Length(size_t Size) {
  return (Size + 2) / 3 * 4;
}
