/*
 * Answers which weekday rules apply at a moment and which speed limit follows from them. The
 * weekly table is read from and written to a fixed-width text, and EffectiveSpeedLimit picks its
 * row through WeekdayIndex.
 */
#include "SyncTimeWindows.h"

#include <cmath>

#include "DateUtils.h"
#include "QVAnsiStringUtils.h"
#include "QVUtils.h"

namespace {
// Seven days of three 5-character numbers plus the Y/N flag: 7 * 15 + 1.
constexpr size_t SpeedLimitTextLength = 106;
constexpr float NoLimit = 100000000.0f;
} // namespace

int32_t WeekdayIndex(TDateTime At) {
  const int64_t Day = static_cast<int64_t>(std::floor(At));
  // Day 0 is Saturday, 30 December 1899, giving 5. The second modulo keeps earlier dates in range:
  // day -6 gives -1, then 6, a Sunday.
  return static_cast<int32_t>(((Day + 5) % 7 + 7) % 7);
}

bool DayAllowed(const TTimeWindow& W, TDateTime At, TDateTime& NextAllowed) {
  return TimeWindowDayAllowed(W, At, NextAllowed);
}

void DefaultAdvancedSpeedLimit(TAdvancedSpeedLimit& A) {
  for (int d = 0; d < 7; ++d) {
    const bool Weekend = d >= 5;
    A.FromTimes[d] = Weekend ? 0.0f : 0.33333334f;
    A.ToTimes[d] = Weekend ? 0.99998844f : 0.75f;
    A.MBPerSec[d] = 10;
  }
}

void ParseAdvancedSpeedLimit(TAdvancedSpeedLimit& A, const AnsiString& Text) {
  if (Text.size() != SpeedLimitTextLength) {
    DefaultAdvancedSpeedLimit(A);
    return;
  }
  for (size_t d = 0; d < 7; ++d) {
    A.FromTimes[d] = Base224CharsToSingle(Text.substr(15 * d, 5));
    A.ToTimes[d] = Base224CharsToSingle(Text.substr(15 * d + 5, 5));
    A.MBPerSec[d] = Base224CharsToSingle(Text.substr(15 * d + 10, 5));
  }
  A.Active = IsYesTextAnsi(Text.substr(105, 1));
}

AnsiString AdvancedSpeedLimitText(const TAdvancedSpeedLimit& A) {
  AnsiString R;
  for (int d = 0; d < 7; ++d)
    R += SingleToBase224Chars(A.FromTimes[d]) + SingleToBase224Chars(A.ToTimes[d]) +
         SingleToBase224Chars(A.MBPerSec[d]);
  return R + (A.Active ? "Y" : "N");
}

float EffectiveSpeedLimit(const TAdvancedSpeedLimit& A, float Limit, TDateTime At) {
  if (!A.Active) return Limit;
  const int d = WeekdayIndex(At);
  const double t = At - std::floor(At);
  const double From = A.FromTimes[d], To = A.ToTimes[d];
  // A range ending before it starts runs over midnight: 22:00 to 06:00 covers 23:00 and 05:00,
  // each judged by its own day's row.
  const bool Applies = To >= From ? (t >= From && t <= To) : (t >= From || t <= To);
  const float V = Applies ? A.MBPerSec[d] : Limit;
  return V == 0 ? NoLimit : V;
}

float EffectiveSpeedLimit(const TAdvancedSpeedLimit& A, float Limit) {
  return EffectiveSpeedLimit(A, Limit, Now());
}
