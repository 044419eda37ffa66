// Scrambler: stored values unscrambled, and any value scrambled must
// unscramble to itself.
#include "FuzzCommon.h"
#include "QVScrambler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  fuzz::TInput In(Data, Size);
  const uint8_t Mode = In.Byte();
  const std::string Bytes = In.Rest();
  // The input need not be a scrambled value, so the results of these three calls are dropped; an
  // exception from one skips the checks below and still ends the run normally.
  try {
    (void)UnscrambleSettingValue(Bytes);
    (void)UnscrambleSettingValueW(fuzz::Utf16(Bytes));
    (void)UnscrambleSquare(Bytes, Mode);
    if (Bytes.size() <= static_cast<size_t>(ScrambleMaxValueLength)) {
      fuzz::Check(UnscrambleSettingValue(ScrambleSettingValue(Bytes, Mode & 1)) == Bytes,
                  "a scrambled value unscrambles otherwise");
      const UnicodeString W = UTF8DecodeLenient(Bytes);
      // Lenient decoding may change the byte count, so the limit is tested again on W's own UTF-8
      // length.
      if (UTF8Encode(W).size() <= static_cast<size_t>(ScrambleMaxValueLength))
        fuzz::Check(UnscrambleSettingValueW(ScrambleSettingValueW(W, Mode & 1)) == W,
                    "a scrambled wide value unscrambles otherwise");
    }
  } catch (const Exception&) {
  }
  return 0;
}
