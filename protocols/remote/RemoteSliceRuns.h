// How the adapters walk a block-level update (TQVSliceUpdate): changed
// slices side by side go as one write, a kept slice is stepped over.
#pragma once

#include <algorithm>
#include <cstdint>

// The end of the stretch of slices (S bytes each) to write that starts at
// At of a Total-byte source: before the first slice Due(slice) does not
// want, at Total, or once Limit bytes are reached. At itself where the
// slice at At is kept.
template <class TDue>
int64_t DueSlicesEnd(int64_t At, int64_t Total, int64_t S, int64_t Limit, const TDue& Due) {
  int64_t End = At;
  while (End < Total && End - At < Limit && Due(End / S))
    End = std::min(Total, End + S);
  return End;
}

// Steps over the kept slice at At: counted in Skipped, its bytes in Kept.
inline void SkipKeptSlice(int64_t& At, int64_t& Kept, int64_t& Skipped, int64_t Total, int64_t S) {
  const int64_t N = std::min(S, Total - At);
  ++Skipped;
  At += N;
  Kept += N;
}
