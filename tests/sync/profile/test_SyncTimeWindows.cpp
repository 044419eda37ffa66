// Weekday and time windows of profiles and the weekly speed-limit table,
// asked at instants of a fake clock in the zones of the examples, across
// the nights the clocks change.
#include <gtest/gtest.h>

#include <string>

#include "DateUtils.h"
#include "SyncProfileSettingsDefaults.h"
#include "SyncTimeWindows.h"
#include "TestSupport.h"
#include "TestWords.h"

namespace {

TDateTime Tod(int H, int N = 0, int S = 0) {
  return EncodeTime(H, N, S, 0);
}
TTimeWindow Window(TDateTime From, TDateTime To, uint8_t Days = 0) {
  TTimeWindow W;
  W.UseTimeWindow = true;
  W.MinTime = From;
  W.MaxTime = To;
  W.Weekdays = Days;
  return W;
}

// 2026-06-13 is a Saturday, 2026-06-15 a Monday.
TEST(TimeWindows, DaysAndRanges) {
  TimeZoneScope Zone("UTC");
  const TTimeWindow Day = Window(Tod(8), Tod(18));
  const TTimeWindow Night = Window(Tod(22), Tod(6));
  const TTimeWindow Whole = Window(Tod(9), Tod(9));
  TTimeWindow Weekdays = Window(Tod(8), Tod(18), 0x1F);
  TTimeWindow WeekdaysAnyTime = Weekdays;
  WeekdaysAnyTime.UseTimeWindow = false;
  TTimeWindow FreeWeekends = Window(Tod(8), Tod(18));
  FreeWeekends.IgnoreTimeWindowOnWeekends = true;
  struct TCase {
    const char* What;
    const TTimeWindow& W;
    TDateTime At;
    bool Allowed;
    TDateTime Next; // when not allowed
  } Cases[] = {
      {"30 s early", Day, At(2026, 6, 10, 7, 59, 30), true, 0},
      {"31 s early", Day, At(2026, 6, 10, 7, 59, 29), false, At(2026, 6, 10, 8)},
      {"end exactly", Day, At(2026, 6, 10, 18), true, 0},
      {"one second after", Day, At(2026, 6, 10, 18, 0, 1), false, At(2026, 6, 11, 8)},
      {"over midnight, late", Night, At(2026, 6, 10, 23), true, 0},
      {"over midnight, early", Night, At(2026, 6, 10, 5), true, 0},
      {"over midnight, noon", Night, At(2026, 6, 10, 12), false, At(2026, 6, 10, 22)},
      {"equal ends", Whole, At(2026, 6, 10, 3), true, 0},
      {"Saturday", Weekdays, At(2026, 6, 13, 10), false, At(2026, 6, 15, 8)},
      {"Saturday, no range", WeekdaysAnyTime, At(2026, 6, 13, 10), false, At(2026, 6, 15)},
      {"weekend free", FreeWeekends, At(2026, 6, 13, 3), true, 0},
      {"weekday not free", FreeWeekends, At(2026, 6, 12, 3), false, At(2026, 6, 12, 8)},
  };
  for (const TCase& C : Cases) {
    TDateTime Next = 0;
    EXPECT_EQ(TimeWindowAllows(C.W, C.At, Next, false, true), C.Allowed) << C.What;
    if (!C.Allowed) {
      EXPECT_EQ(Txt(Next), Txt(C.Next)) << C.What;
    }
  }
  // The program switch turns the weekday test off; the range still applies.
  const bool Saved = ProgramSettings.SyncIgnoreWeekdays;
  ProgramSettings.SyncIgnoreWeekdays = true;
  TDateTime Next = 0;
  EXPECT_TRUE(TimeWindowAllows(Weekdays, At(2026, 6, 13, 10), Next, false, true));
  EXPECT_FALSE(TimeWindowAllows(Weekdays, At(2026, 6, 13, 20), Next, false, true));
  ProgramSettings.SyncIgnoreWeekdays = Saved;
  // The mid-run check tests the range only.
  EXPECT_TRUE(TimeWindowAllows(Weekdays, At(2026, 6, 13, 10), Next, true, true));
  EXPECT_EQ(WeekdayIndex(At(2026, 6, 15, 23, 59)), 0);
  EXPECT_EQ(WeekdayIndex(At(2026, 6, 14)), 6);
  EXPECT_FALSE(DayAllowed(Weekdays, At(2026, 6, 14, 12), Next));
  EXPECT_EQ(Txt(Next), Txt(At(2026, 6, 15)));
}

// The windows follow the wall clock: the same instant of the fake clock is
// inside or outside depending on the zone's offset that day, and the next
// allowed time on a night without 02:30 is the first minute that exists.
TEST(TimeWindows, FollowTheWallClockAcrossTheClockChange) {
  struct TZone {
    const char* Name;
    int SpringMonth, SpringDay, FallMonth, FallDay;
    double WinterOffsetHours;
    int RepeatedHour; // of the autumn night
  } Zones[] = {{"Europe/Berlin", 3, 29, 10, 25, 1, 2}, {"America/New_York", 3, 8, 11, 1, -5, 1}};
  for (const TZone& Z : Zones) {
    SCOPED_TRACE(Z.Name);
    TimeZoneScope Zone(Z.Name);
    const TTimeWindow Day = Window(Tod(8), Tod(18));
    // 07:30 winter time in UTC: before the range in winter, inside it (08:30)
    // once the clocks have gone forward.
    const TDateTime Utc0730 = Tod(7, 30) - Z.WinterOffsetHours / 24;
    TDateTime Next = 0;
    const TDateTime WinterDay = At(2026, Z.SpringMonth, Z.SpringDay) - 2;
    const TDateTime SummerDay = At(2026, Z.SpringMonth, Z.SpringDay) + 1;
    const TDateTime LocalWinter = UniversalToLocal(WinterDay + Utc0730);
    const TDateTime LocalSummer = UniversalToLocal(SummerDay + Utc0730);
    EXPECT_EQ(Txt(LocalWinter), Txt(WinterDay + Tod(7, 30)));
    EXPECT_FALSE(TimeWindowAllows(Day, LocalWinter, Next, false, true));
    EXPECT_EQ(Txt(Next), Txt(WinterDay + Tod(8)));
    EXPECT_TRUE(TimeWindowAllows(Day, LocalSummer, Next, false, true));
    // And back in autumn.
    const TDateTime AutumnDay = At(2026, Z.FallMonth, Z.FallDay) + 1;
    EXPECT_FALSE(TimeWindowAllows(Day, UniversalToLocal(AutumnDay + Utc0730), Next, false, true));
    // A range that starts inside the skipped hour starts when it is over.
    const TTimeWindow Early = Window(Tod(2, 30), Tod(5));
    const TDateTime Spring = At(2026, Z.SpringMonth, Z.SpringDay);
    EXPECT_FALSE(TimeWindowAllows(Early, Spring + Tod(1), Next, false, true));
    EXPECT_EQ(Txt(Next), Txt(Spring + Tod(3)));
    // In the repeated hour of the autumn night both readings are inside.
    const int R = Z.RepeatedHour;
    const TTimeWindow Repeated = Window(Tod(R), Tod(R, 59));
    const TDateTime Fall = At(2026, Z.FallMonth, Z.FallDay);
    const TDateTime FirstUtc = LocalToUniversal(Fall + Tod(R - 1, 59));
    for (int Minutes : {31, 91}) { // the first and the second R:30
      const TDateTime L = UniversalToLocal(FirstUtc + Minutes / 1440.0);
      EXPECT_EQ(Txt(L), Txt(Fall + Tod(R, 30))) << Minutes;
      EXPECT_TRUE(TimeWindowAllows(Repeated, L, Next, false, true)) << Minutes;
    }
  }
}

TEST(WeeklySpeedLimit, FollowsTheWeekdayAndTheWallClock) {
  TAdvancedSpeedLimit A;
  A.Active = true;
  DefaultAdvancedSpeedLimit(A);
  EXPECT_TRUE(A.Active) << "the defaults keep the flag";
  A.MBPerSec[0] = 0; // Monday: no limit inside the range
  A.FromTimes[2] = float(Tod(22));
  A.ToTimes[2] = float(Tod(6)); // Wednesday over midnight
  A.MBPerSec[2] = 3;
  struct TCase {
    const char* What;
    TDateTime At;
    float Profile, Expected;
  } Cases[] = {
      {"Monday inside, limit 0", At(2026, 6, 15, 12), 5, 1e8f},
      {"Monday outside", At(2026, 6, 15, 20), 5, 5},
      {"outside, profile 0", At(2026, 6, 15, 20), 0, 1e8f},
      {"Tuesday inside", At(2026, 6, 16, 9), 5, 10},
      {"Tuesday before", At(2026, 6, 16, 7, 59), 5, 5},
      {"Wednesday late", At(2026, 6, 17, 23), 5, 3},
      {"Wednesday early", At(2026, 6, 17, 5), 5, 3},
      {"Wednesday noon", At(2026, 6, 17, 12), 5, 5},
      {"Sunday any time", At(2026, 6, 21, 3), 5, 10},
  };
  for (const TCase& C : Cases)
    EXPECT_FLOAT_EQ(EffectiveSpeedLimit(A, C.Profile, C.At), C.Expected) << C.What;
  TAdvancedSpeedLimit Off = A;
  Off.Active = false;
  EXPECT_FLOAT_EQ(EffectiveSpeedLimit(Off, 0, At(2026, 6, 16, 9)), 0) << "inactive: unchanged";

  // Tuesday 08:30 on the wall clock is 07:30 or 06:30 UTC depending on the
  // season: the limit follows the local reading.
  for (const char* Z : {"Europe/Berlin", "America/New_York"}) {
    TimeZoneScope Zone(Z);
    for (TDateTime Tuesday : {At(2026, 3, 24), At(2026, 3, 31), At(2026, 11, 3)}) {
      const TDateTime Utc = LocalToUniversal(Tuesday + Tod(8, 30));
      const TDateTime Local = UniversalToLocal(Utc);
      EXPECT_FLOAT_EQ(EffectiveSpeedLimit(A, 5, Local), 10) << Z << " " << Txt(Tuesday);
      EXPECT_FLOAT_EQ(EffectiveSpeedLimit(A, 5, UniversalToLocal(Utc - 1.0 / 24)), 5)
          << Z << " " << Txt(Tuesday);
    }
  }
}

TEST(WeeklySpeedLimit, StoredTextRoundTripsAndAWrongLengthGivesTheDefaults) {
  TAdvancedSpeedLimit A;
  DefaultAdvancedSpeedLimit(A);
  A.Active = true;
  A.FromTimes[4] = 0.125f;
  A.ToTimes[6] = 0.5f;
  A.MBPerSec[3] = 2.5f;
  const AnsiString Text = AdvancedSpeedLimitText(A);
  ASSERT_EQ(Text.size(), 106u);
  EXPECT_EQ(Text.back(), 'Y');
  for (char C : Text)
    EXPECT_GE(static_cast<unsigned char>(C), 32u);
  TAdvancedSpeedLimit B;
  ParseAdvancedSpeedLimit(B, Text);
  EXPECT_EQ(AdvancedSpeedLimitText(B), Text);
  EXPECT_TRUE(B.Active);
  EXPECT_FLOAT_EQ(B.FromTimes[4], 0.125f);
  EXPECT_FLOAT_EQ(B.ToTimes[6], 0.5f);
  EXPECT_FLOAT_EQ(B.MBPerSec[3], 2.5f);
  for (const char* Yes : {"1", "J", "j", "y"}) {
    AnsiString T = Text;
    T.back() = Yes[0];
    TAdvancedSpeedLimit C;
    ParseAdvancedSpeedLimit(C, T);
    EXPECT_TRUE(C.Active) << Yes;
  }
  TAdvancedSpeedLimit Short;
  ParseAdvancedSpeedLimit(Short, Text);
  ParseAdvancedSpeedLimit(Short, Text.substr(0, 105));
  TAdvancedSpeedLimit Defaults;
  DefaultAdvancedSpeedLimit(Defaults);
  Defaults.Active = true; // unchanged by the short text
  EXPECT_EQ(AdvancedSpeedLimitText(Short), AdvancedSpeedLimitText(Defaults));
  EXPECT_FLOAT_EQ(Defaults.FromTimes[0], 0.33333334f);
  EXPECT_FLOAT_EQ(Defaults.ToTimes[6], 0.99998844f);
}

} // namespace
