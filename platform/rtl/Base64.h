// Base64 of the standard alphabet with its padding (RFC 4648), in one line,
// for any size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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

// Reads base64 of the standard alphabet. Characters of Skipped are passed
// over first; any other character outside the alphabet, a digit after the
// padding or a length that is not a multiple of four gives false.
bool Base64Decode(std::string_view Text, std::string& Bytes, std::string_view Skipped = "\r\n");
