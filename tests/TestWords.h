// Small helpers that tests of several folders share.
#pragma once

#include <ctime>
#include <filesystem>
#include <cstdint>
#include <string>
#include <vector>

#include "DateUtils.h"
#include "SysUtils.h"

inline std::string S(const UnicodeString& X) {
  return UTF8Encode(X);
}

inline UnicodeString Name(const std::filesystem::path& p) {
  return UTF8Decode(p.string());
}

inline TDateTime At(int Y, int M, int D, int H = 0, int N = 0, int S = 0) {
  return EncodeDateTime(Y, M, D, H, N, S, 0);
}

inline std::string Txt(TDateTime T) {
  return T == 0 ? std::string("0") : UTF8Encode(FormatDateTime(u"yyyy-mm-dd hh:nn:ss", T));
}

inline bool Has(const std::string& Text, const std::string& Part) {
  return Text.find(Part) != std::string::npos;
}

// The bytes a text of hexadecimal pairs spells.
inline std::vector<uint8_t> FromHex(const std::string& H) {
  std::vector<uint8_t> B;
  for (size_t i = 0; i + 1 < H.size(); i += 2)
    B.push_back(uint8_t(std::stoi(H.substr(i, 2), nullptr, 16)));
  return B;
}

// The time of the files of the scan and decision tests.
namespace scan_test {
inline constexpr time_t T0 = 1700000000;
}
using scan_test::T0;
