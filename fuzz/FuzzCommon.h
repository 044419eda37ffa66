// Helpers the fuzz harnesses share: taking the fuzzer's bytes apart into
// switches and texts, and reporting a broken invariant as a finding.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "SysUtils.h"

namespace fuzz {

// Reads the input front to back; past the end every read gives zeros or "".
class TInput {
public:
  TInput(const uint8_t* Data, size_t Size) : FP(Data), FEnd(Data + Size) {}
  uint8_t Byte() { return FP < FEnd ? *FP++ : 0; }
  // The bytes up to the next NUL (consumed, not returned), or all the rest.
  std::string Part() {
    const uint8_t* Start = FP;
    while (FP < FEnd && *FP != 0)
      ++FP;
    std::string R(reinterpret_cast<const char*>(Start), static_cast<size_t>(FP - Start));
    if (FP < FEnd) ++FP;
    return R;
  }
  std::string Rest() {
    std::string R(reinterpret_cast<const char*>(FP), static_cast<size_t>(FEnd - FP));
    FP = FEnd;
    return R;
  }

private:
  const uint8_t* FP;
  const uint8_t* FEnd;
};

// Wide reads: little-endian pairs reach every code unit, lone surrogates
// included; the UTF-8 reading gives the texts files and peers really hold.
inline UnicodeString Utf16(const std::string& B) {
  UnicodeString R;
  for (size_t i = 0; i + 1 < B.size(); i += 2)
    R.push_back(
        static_cast<char16_t>(static_cast<uint8_t>(B[i]) | (static_cast<uint8_t>(B[i + 1]) << 8)));
  return R;
}
inline UnicodeString Wide(const std::string& B, bool AsUtf16) {
  return AsUtf16 ? Utf16(B) : UTF8DecodeLenient(B);
}

// A broken invariant counts as a crash.
[[noreturn]] inline void Fail(const char* What) {
  std::fprintf(stderr, "fuzz invariant broken: %s\n", What);
  std::abort();
}
inline void Check(bool Ok, const char* What) {
  if (!Ok) Fail(What);
}

} // namespace fuzz
