#include "ScheduleTable.h"

#include <algorithm>
#include <iterator>

template <size_t Cap> void TShortUTF8<Cap>::Set(const std::string& S) {
  size_t N = std::min(S.size(), Cap);
  // Never end inside a UTF-8 sequence.
  if (N < S.size())
    while (N > 0 && (uint8_t(S[N]) & 0xC0) == 0x80)
      --N;
  std::fill(std::begin(Text), std::end(Text), '\0');
  std::copy(S.begin(), S.begin() + ptrdiff_t(N), Text);
  Len = uint8_t(N);
}
template struct TShortUTF8<255>;
template struct TShortUTF8<251>;
