/*
 * Checks the calculation of a profile's next start with fixed clocks, time zones and random
 * numbers. A test fills TScheduleSettings, passes "now" in a TScheduleContext and calls
 * FindNextProfileTime, mostly through the helper Next; the time goes in as the last planned run
 * and comes out as the next one. Results are often fed back as the following input, because many
 * rules only show over several runs. The first group runs in UTC, where no clock change
 * interferes, and the later ones in zones whose clocks jump forward or back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "DateUtils.h"
#include "SyncProfileSchedule.h"
#include "SyncProfileSettingsDefaults.h"
#include "TestSupport.h"
#include "TestWords.h"
#include "TestLabels.h"

namespace {

TScheduleContext Ctx(TDateTime Now) {
  TScheduleContext C;
  C.Now = Now;
  // A random number of 0 means no delay, so the expected times are exact; tests of the delay put
  // in their own function.
  C.Random = [](int) { return 0; };
  return C;
}

TScheduleSettings Daily(int H, int N) {
  TScheduleSettings S;
  S.Name = u"p";
  S.ScheduledNormally = true;
  S.Days = 1;
  // OrigTimeOfDay keeps the wanted time of day apart from the planned run, so a run that was moved
  // does not change the schedule.
  S.OrigTimeOfDay = At(2026, 1, 1, H, N);
  return S;
}

struct RunArgs {
  TDateTime NextRunAt = 0;
  bool StrictInterval = false;
  bool AllowRightNow = true;
  bool AllowNowPlusIdleInterval = false;
  TDateTime mintime = 0;
};

TDateTime Next(TScheduleSettings& S, TDateTime Now, RunArgs A, bool* Missed = nullptr) {
  // FindNextProfileTime changes its arguments: T is the last planned time on entry and the new one
  // on return, and S takes the result in NextDateTime.
  bool M = false;
  TDateTime T = A.NextRunAt;
  FindNextProfileTime(S, Ctx(Now), T, A.StrictInterval, M, A.AllowRightNow,
                      A.AllowNowPlusIdleInterval, A.mintime);
  // Equal times read alike: the text only where they differ.
  if (T != S.NextDateTime) {
    EXPECT_EQ(Txt(T), Txt(S.NextDateTime));
  }
  if (Missed) *Missed = M;
  return T;
}

class ScheduleTest : public ::testing::Test {
protected:
  // The zone is held by a member, so it is in force from the construction of each test object
  // until its destruction.
  TimeZoneScope Zone{"UTC"};
};

QV_DATE_SUITE(ScheduleTest);

TEST_F(ScheduleTest, DailyAtEight) {
  struct Case {
    TDateTime Now, LastRun;
    bool AllowRightNow;
    TDateTime Want;
  } Cases[] = {
      {At(2026, 6, 10, 7, 0), At(2026, 6, 9, 8, 0), true, At(2026, 6, 10, 8, 0)},
      {At(2026, 6, 10, 7, 55), At(2026, 6, 9, 8, 0), false, At(2026, 6, 11, 8, 0)},
      {At(2026, 6, 10, 7, 55), At(2026, 6, 9, 8, 0), true, At(2026, 6, 10, 8, 0)},
      {At(2026, 6, 10, 9, 0), At(2026, 6, 10, 8, 0), false, At(2026, 6, 11, 8, 0)},
  };
  for (const Case& C : Cases) {
    TScheduleSettings S = Daily(8, 0);
    S.LastRun = C.LastRun;
    RunArgs A;
    A.NextRunAt = C.LastRun;
    A.AllowRightNow = C.AllowRightNow;
    EXPECT_EQ(Txt(Next(S, C.Now, A)), Txt(C.Want)) << "now " << Txt(C.Now);
  }
}

TEST_F(ScheduleTest, WeeklyOnWeekdaysAndEverySevenDays) {
  // Daily at 08:00 on Monday and Friday only; asked on Tuesday 2026-06-09.
  TScheduleSettings S = Daily(8, 0);
  // Bit 0 is Monday and bit 4 is Friday. The 9th at 08:00 has passed, and the daily steps to
  // Wednesday and Thursday are not allowed, which leaves Friday the 12th.
  S.TimeWindow.Weekdays = 0x01 | 0x10;
  S.LastRun = At(2026, 6, 8, 8, 0);
  RunArgs A;
  A.NextRunAt = S.LastRun;
  EXPECT_EQ(Txt(Next(S, At(2026, 6, 9, 9, 0), A)), Txt(At(2026, 6, 12, 8, 0)));

  TScheduleSettings W = Daily(8, 0);
  W.Days = 7;
  W.OrigTimeOfDay = At(2026, 6, 8, 8, 0);
  A.NextRunAt = At(2026, 6, 8, 8, 0);
  // Seven days are counted from the planned time, not from now: the 8th plus 7 is the 15th.
  EXPECT_EQ(Txt(Next(W, At(2026, 6, 9, 10, 0), A)), Txt(At(2026, 6, 15, 8, 0)));
}

TEST_F(ScheduleTest, MonthlyDay31) {
  TScheduleSettings S;
  S.Name = u"m";
  S.ScheduledNormally = true;
  S.Monthly = true;
  // The mark says that the planned time was found to be too far ahead. The day is then looked for
  // in the current month: asked on June 5 for day 31, the answer is June 30.
  S.TooFarInTheFuture = true;
  RunArgs A;
  A.NextRunAt = At(2026, 5, 31, 10, 0);
  EXPECT_EQ(Txt(Next(S, At(2026, 6, 5, 9, 0), A)), Txt(At(2026, 6, 30, 10, 0)));
  A.NextRunAt = At(2026, 1, 31, 10, 0);
  EXPECT_EQ(Txt(Next(S, At(2026, 2, 10, 9, 0), A)), Txt(At(2026, 2, 28, 10, 0)));

  // Without the mark it steps to the same day of the next month, or that
  // month's last day.
  S.TooFarInTheFuture = false;
  A.NextRunAt = At(2026, 1, 31, 10, 0);
  EXPECT_EQ(Txt(Next(S, At(2026, 2, 1, 12, 0), A)), Txt(At(2026, 2, 28, 10, 0)));
}

TEST_F(ScheduleTest, MonthlyRunOnLateDayKeepsItsDay) {
  // Month lengths of 2026-02 .. 2027-02 and of 2028-02 .. 2028-04.
  struct Year {
    int Y, FirstMonth;
    std::vector<int> Lengths;
  } Years[] = {{2026, 1, {28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31, 31, 28}},
               {2028, 1, {29, 31, 30}}};
  for (const Year& Yr : Years)
    for (int Day : {29, 30, 31}) {
      TScheduleSettings S;
      S.Name = u"m";
      S.ScheduledNormally = true;
      S.Monthly = true;
      // The day of the month comes from here and not from the previous run. Otherwise January 31
      // would lead to February 28 and then stay on the 28th instead of going to March 31.
      S.OrigTimeOfDay = At(Yr.Y, Yr.FirstMonth, Day, 10, 0);
      TDateTime T = S.OrigTimeOfDay;
      int Y = Yr.Y, M = Yr.FirstMonth;
      // The first length belongs to the month after FirstMonth, hence the month is advanced before
      // use. The 13 lengths for 2026 cross the turn of the year.
      for (int Len : Yr.Lengths) {
        if (++M > 12) {
          M = 1;
          ++Y;
        }
        RunArgs A;
        A.NextRunAt = T;
        A.StrictInterval = true;
        A.AllowRightNow = false;
        A.AllowNowPlusIdleInterval = true;
        T = Next(S, T + 1.0 / 1440, A); // asked just after the run
        // In a shorter month the run falls on its last day: day 31 gives 28, 31, 30 and so on,
        // while day 29 is cut in the February of 2026 but not in that of 2028.
        ASSERT_EQ(Txt(T), Txt(At(Y, M, std::min(Day, Len), 10, 0))) << "day " << Day;
      }
    }
}

TEST_F(ScheduleTest, IntervalGridSecondsAndIdle) {
  TScheduleSettings S;
  S.Name = u"i";
  S.ScheduledNormally = true;
  S.Hours = 2;
  RunArgs A;
  A.NextRunAt = At(2026, 6, 10, 0, 0); // 3.5 periods behind mintime
  // The grid starts at the planned time: 00:00 plus 3 periods is 06:00 and already past, so the
  // fourth, 08:00, is next.
  EXPECT_EQ(Txt(Next(S, At(2026, 6, 10, 7, 0), A)), Txt(At(2026, 6, 10, 8, 0)));
  A.NextRunAt = At(2026, 6, 10, 20, 0); // far ahead: pulled back onto the grid
  EXPECT_EQ(Txt(Next(S, At(2026, 6, 10, 7, 0), A)), Txt(At(2026, 6, 10, 8, 0)));

  TScheduleSettings Sec;
  Sec.Name = u"s";
  Sec.Secs = 30;
  A.NextRunAt = At(2026, 6, 10, 6, 50);
  // An overdue schedule in seconds gets a start two seconds from now; the twenty periods missed
  // since 06:50 are not made up.
  EXPECT_EQ(Txt(Next(Sec, At(2026, 6, 10, 7, 0), A)), Txt(At(2026, 6, 10, 7, 0, 2)));
  // Held back until midnight, it runs then, not 30 seconds on per call.
  RunArgs Held = A;
  Held.mintime = At(2026, 6, 11, 0, 0);
  EXPECT_EQ(Txt(Next(Sec, At(2026, 6, 10, 7, 0), Held)), Txt(At(2026, 6, 11, 0, 0)));

  TScheduleSettings Idle;
  Idle.Name = u"d";
  Idle.Hours = 1;
  Idle.IntervalIsIdleTimeBetweenRuns = true;
  A.NextRunAt = At(2026, 6, 10, 5, 0);
  A.AllowNowPlusIdleInterval = true;
  A.StrictInterval = true;
  EXPECT_EQ(Txt(Next(Idle, At(2026, 6, 10, 7, 0), A)), Txt(At(2026, 6, 10, 8, 0)));
}

// The detailed lines of the timer log come at level 5 with the times they
// name, and none below it.
TEST_F(ScheduleTest, DetailedTimerLogLinesOnlyFromLevelFive) {
  for (const int Level : {4, 5}) {
    TScheduleSettings S = Daily(8, 0);
    S.LastRun = At(2026, 6, 9, 8, 0);
    // The context is built here instead of through Next, which makes its own and would have no log
    // function or level.
    TScheduleContext C = Ctx(At(2026, 6, 10, 7, 0));
    C.TimerLogLevel = Level;
    std::string Logged;
    C.Log = [&](int, const UnicodeString& Text) { Logged += UTF8Encode(Text) + "\n"; };
    TDateTime T = S.LastRun;
    bool Missed = false;
    FindNextProfileTime(S, C, T, false, Missed, true, false, 0);
    // The time is the same at both levels: logging must not influence the calculation.
    EXPECT_EQ(Txt(T), Txt(At(2026, 6, 10, 8, 0)));
    if (Level < 5) {
      EXPECT_EQ(Logged, "");
      continue;
    }
    EXPECT_NE(Logged.find(" FindNextProfileTime for p, currently: "), std::string::npos) << Logged;
    EXPECT_NE(Logged.find("FoundNextProfileTime C for p: "), std::string::npos) << Logged;
  }
}

TEST_F(ScheduleTest, AdditionalTimes) {
  TScheduleSettings S = Daily(8, 0);
  S.LastRun = At(2026, 6, 9, 8, 0);
  S.UseAdditionalTimes[2] = true;
  // December 30, 1899 is day zero of TDateTime, so this value is a pure time of day, 6.5 / 24.
  S.AdditionalTimes[2] = At(1899, 12, 30, 6, 30);
  EXPECT_TRUE(AdditionalTimesUsed(S));
  RunArgs A;
  A.NextRunAt = S.LastRun;
  // The extra 06:30 comes before the regular 08:00, and the earlier one wins.
  EXPECT_EQ(Txt(Next(S, At(2026, 6, 10, 5, 0), A)), Txt(At(2026, 6, 10, 6, 30)));

  // Before mintime today: taken for tomorrow.
  TDateTime T = At(2026, 6, 13, 8, 0);
  S.AdditionalTimes[2] = At(1899, 12, 30, 4, 0);
  ProcessAdditionalTimes(S, Ctx(At(2026, 6, 10, 5, 0)), T, At(2026, 6, 10, 5, 0));
  // 04:00 today is before 05:00, so it is taken for the 11th, which is still earlier than the
  // planned 13th and replaces it.
  EXPECT_EQ(Txt(T), Txt(At(2026, 6, 11, 4, 0)));
  // A "no run" is never replaced.
  T = 0;
  ProcessAdditionalTimes(S, Ctx(At(2026, 6, 10, 5, 0)), T, 0);
  EXPECT_EQ(T, 0);
}

TEST_F(ScheduleTest, WindowAcrossMidnight) {
  TTimeWindow W;
  W.UseTimeWindow = true;
  // MinTime later than MaxTime means that the window runs over midnight: from 22:00 to 06:00 of
  // the next day.
  W.MinTime = 22.0 / 24;
  W.MaxTime = 6.0 / 24;
  TDateTime N = 0;
  EXPECT_TRUE(TimeWindowAllows(W, At(2026, 6, 10, 23, 0), N));
  EXPECT_TRUE(TimeWindowAllows(W, At(2026, 6, 10, 5, 0), N));
  // Twenty seconds before the opening still counts as inside, a full minute does not. A timer that
  // fires slightly early is thus not turned away.
  EXPECT_TRUE(TimeWindowAllows(W, At(2026, 6, 10, 21, 59, 40), N));
  EXPECT_FALSE(TimeWindowAllows(W, At(2026, 6, 10, 21, 59, 0), N));
  EXPECT_FALSE(TimeWindowAllows(W, At(2026, 6, 10, 12, 0), N));
  // On a refusal N receives the time when the window opens next.
  EXPECT_EQ(Txt(N), Txt(At(2026, 6, 10, 22, 0)));

  TScheduleSettings S;
  S.Name = u"w";
  S.Hours = 1;
  S.TimeWindow = W;
  // The hourly run asked for at noon is moved to the opening of the window.
  EXPECT_EQ(Txt(Next(S, At(2026, 6, 10, 12, 0), RunArgs())), Txt(At(2026, 6, 10, 22, 0)));
}

TEST_F(ScheduleTest, RandomDelayStaysInBounds) {
  TScheduleSettings S = Daily(8, 0);
  S.RandomDelay = 30;
  S.LastRun = At(2026, 6, 9, 8, 0);
  bool M = false;
  TDateTime T = S.LastRun;
  TScheduleContext C = Ctx(At(2026, 6, 10, 7, 0));
  // Returns the largest number allowed. With RandomDelay 30 that is 29, so the latest start is
  // 08:29 and 30 itself is not reached.
  C.Random = [](int Bound) { return Bound - 1; };
  FindNextProfileTime(S, C, T, false, M, true, false, 0);
  EXPECT_EQ(Txt(T), Txt(At(2026, 6, 10, 8, 29)));

  C.Random = nullptr; // the process generator
  for (int i = 0; i < 200; ++i) {
    // T has to be reset each time, since the call overwrote it with its result.
    T = S.LastRun;
    FindNextProfileTime(S, C, T, false, M, true, false, 0);
    // The small margin absorbs the rounding of times kept as fractions of a day.
    ASSERT_GE(T, At(2026, 6, 10, 8, 0) - 1e-9);
    ASSERT_LE(T, At(2026, 6, 10, 8, 29) + 1e-9);
  }

  // HandleRandomDelay only applies while no delay is in.
  S.NextDateTime = At(2026, 6, 10, 8, 0);
  C.Random = [](int) { return 7; };
  HandleRandomDelay(S, C);
  EXPECT_EQ(Txt(S.NextDateTime), Txt(At(2026, 6, 10, 8, 7)));
  // The second call must not add another 7 minutes, or the start would drift away with each call.
  HandleRandomDelay(S, C);
  EXPECT_EQ(Txt(S.NextDateTime), Txt(At(2026, 6, 10, 8, 7)));
}

TEST_F(ScheduleTest, MissedRuns) {
  TScheduleSettings S = Daily(8, 0);
  S.HandleMissedJobs = true;
  S.LastModified = At(2026, 5, 31, 12, 0);
  // The runs of the 8th and 9th did not take place, so the run counts as missed. The next time is
  // still the regular 08:00; missing a run is reported separately.
  S.LastRun = At(2026, 6, 7, 8, 0);
  RunArgs A;
  A.NextRunAt = S.LastRun;
  bool Missed = false;
  EXPECT_EQ(Txt(Next(S, At(2026, 6, 10, 7, 0), A, &Missed)), Txt(At(2026, 6, 10, 8, 0)));
  EXPECT_TRUE(Missed);
  S.LastRun = At(2026, 6, 9, 8, 0);
  Next(S, At(2026, 6, 10, 7, 0), A, &Missed);
  EXPECT_FALSE(Missed);

  const TScheduleContext C = Ctx(At(2026, 6, 10, 7, 0));
  EXPECT_TRUE(HandleMissedJobsApplies(S, C));
  S.LastRun = At(2026, 6, 7, 8, 0);
  EXPECT_TRUE(CalcLaunchMissed(S, C, At(2026, 6, 10, 8, 0)));
  // From the 7th to the 8th is one normal period, so nothing lies between the last run and this
  // one.
  EXPECT_FALSE(CalcLaunchMissed(S, C, At(2026, 6, 8, 8, 0)));
  S.LastModified = 0;
  // Without a date of the last change no missed run is reported.
  EXPECT_FALSE(CalcLaunchMissed(S, C, At(2026, 6, 10, 8, 0)));
  S.Hours = 1; // not day-based
  EXPECT_FALSE(HandleMissedJobsApplies(S, C));
}

TEST_F(ScheduleTest, TimeNeedsUpdatingRules) {
  TScheduleSettings S = Daily(8, 0);
  const TScheduleContext C = Ctx(At(2026, 6, 10, 7, 0));
  const TDateTime Ref = At(2026, 6, 10, 7, 0);
  EXPECT_TRUE(TimeNeedsUpdating(S, C, 0, Ref, false));
  // Takes the planned time as third argument and the reference time as fourth; 0, no time planned,
  // needs updating in any case.
  EXPECT_TRUE(TimeNeedsUpdating(S, C, At(2026, 6, 10, 6, 0), Ref, false)); // due
  EXPECT_FALSE(TimeNeedsUpdating(S, C, At(2026, 6, 10, 8, 0), Ref, false));
  EXPECT_FALSE(S.TooFarInTheFuture);
  EXPECT_TRUE(TimeNeedsUpdating(S, C, At(2026, 6, 12, 8, 0), Ref, false));
  // The question has a side effect: a daily run planned two days ahead is marked in the settings.
  // The mark stays set, which is why the test clears it before going on.
  EXPECT_TRUE(S.TooFarInTheFuture);
  S.TooFarInTheFuture = false;
  S.LastRun = At(2026, 6, 10, 6, 30); // ran after the planned time
  EXPECT_TRUE(TimeNeedsUpdating(S, C, At(2026, 6, 10, 6, 20), Ref, false));
  S.MonitorChanges = true;
  // With MonitorChanges on, a time one minute ahead is replaced, but one four seconds ahead is
  // left to come due.
  EXPECT_TRUE(TimeNeedsUpdating(S, C, At(2026, 6, 10, 7, 1), Ref, false));
  EXPECT_FALSE(TimeNeedsUpdating(S, C, At(2026, 6, 10, 7, 0, 4), Ref, false));
}

TEST_F(ScheduleTest, AbortDueToTimeWindow) {
  TScheduleSettings S = Daily(8, 0);
  S.ReallyRunningScheduled = true;
  S.TimeWindow.UseTimeWindow = true;
  S.TimeWindow.MinTime = 8.0 / 24;
  S.TimeWindow.MaxTime = 18.0 / 24;
  EXPECT_FALSE(AbortDueToTimeWindow(S, Ctx(At(2026, 6, 10, 12, 0)), false));
  EXPECT_TRUE(AbortDueToTimeWindow(S, Ctx(At(2026, 6, 10, 19, 0)), false));
  // With the last argument true, being outside the window is not enough: StopRunningProfiles must
  // be set as well, as the next check shows.
  EXPECT_FALSE(AbortDueToTimeWindow(S, Ctx(At(2026, 6, 10, 19, 0)), true));
  S.TimeWindow.StopRunningProfiles = true;
  EXPECT_TRUE(AbortDueToTimeWindow(S, Ctx(At(2026, 6, 10, 19, 0)), true));
  S.ProfileManualStart = true;
  // A profile started by hand is not aborted by its window, even at 19:00 with StopRunningProfiles
  // set.
  EXPECT_FALSE(AbortDueToTimeWindow(S, Ctx(At(2026, 6, 10, 19, 0)), false));
}

TEST_F(ScheduleTest, StoredForms) {
  // Seven letters from Monday to Sunday, a capital for each day in the set; the position tells the
  // two Ts and two Ss apart.
  EXPECT_EQ(UTF8Encode(WeekdaySetToText(0x40)), "mtwtfsS");
  EXPECT_EQ(UTF8Encode(WeekdaySetToText(0x01)), "Mtwtfss");
  EXPECT_EQ(TextToWeekdaySet(u"MtWtfsS"), 0x01 | 0x04 | 0x40);
  // A text that does not have all seven letters gives the empty set rather than the days it names.
  EXPECT_EQ(TextToWeekdaySet(u"Mtw"), 0);
  // 0 and values above 127 stand for all seven flags; 5 is taken as it is.
  EXPECT_EQ(CellToSSHOptionFlags(0), 127);
  EXPECT_EQ(CellToSSHOptionFlags(5), 5);
  EXPECT_EQ(CellToSSHOptionFlags(200), 127);
  // Takes hours and returns seconds: 1.5 * 3600 = 5400. Half a second below zero becomes -1, so a
  // negative age does not turn into 0.
  EXPECT_EQ(GetMinutesOld(1.5), 5400);
  EXPECT_EQ(GetMinutesOld(-0.5 / 3600), -1);
}

TEST_F(ScheduleTest, ProgramSwitchAllowsEveryDay) {
  TTimeWindow W;
  W.Weekdays = 0x01; // Monday only
  const TDateTime Wednesday = At(2026, 6, 10, 12, 0);
  TDateTime N = 0;
  EXPECT_FALSE(TimeWindowDayAllowed(W, Wednesday, N));
  // The next allowed day is given at midnight: Monday, June 15.
  EXPECT_EQ(Txt(N), Txt(At(2026, 6, 15)));
  // The switch is global and would affect later tests, so its value is kept and put back. The
  // checks in between are EXPECTs, because a failing ASSERT would leave the function before that.
  const bool Saved = ProgramSettings.SyncIgnoreWeekdays;
  ProgramSettings.SyncIgnoreWeekdays = true;
  N = 0;
  EXPECT_TRUE(TimeWindowDayAllowed(W, Wednesday, N));
  EXPECT_TRUE(TimeWindowAllows(W, Wednesday, N));
  // N is written on a refusal; for an allowed day it keeps its value.
  EXPECT_EQ(N, 0);
  // A daily schedule on Mondays only then runs on the next day already.
  TScheduleSettings S = Daily(8, 0);
  S.TimeWindow.Weekdays = 0x01;
  S.LastRun = At(2026, 6, 9, 8, 0);
  RunArgs A;
  A.NextRunAt = S.LastRun;
  const TDateTime T = Next(S, At(2026, 6, 10, 9, 0), A);
  ProgramSettings.SyncIgnoreWeekdays = Saved;
  EXPECT_EQ(Txt(T), Txt(At(2026, 6, 11, 8, 0)));
}

// ---- daylight-saving changes in Central Europe ----

class BerlinTest : public ::testing::Test {
protected:
  TimeZoneScope Zone{"Europe/Berlin"};
};

TEST_F(BerlinTest, SkippedHourMovesToFirstValidMinute) {
  // On this night the clocks go from 02:00 to 03:00, so 02:30 does not exist. It becomes 03:00,
  // the first valid minute, and not 03:30.
  EXPECT_EQ(Txt(ValidLocalTime(At(2026, 3, 29, 2, 30))), Txt(At(2026, 3, 29, 3, 0)));
  EXPECT_EQ(Txt(ValidLocalTime(At(2026, 3, 29, 1, 30))), Txt(At(2026, 3, 29, 1, 30)));
  EXPECT_EQ(Txt(LocalAddDays(At(2026, 3, 28, 2, 30), 1)), Txt(At(2026, 3, 29, 3, 0)));
}

TEST_F(BerlinTest, DailyRunOnSpringForwardNightComesOnce) {
  TScheduleSettings S = Daily(2, 30);
  S.LastRun = At(2026, 3, 28, 2, 30);
  RunArgs A;
  A.NextRunAt = S.LastRun;
  A.AllowRightNow = false;
  const TDateTime First = Next(S, At(2026, 3, 28, 23, 0), A);
  EXPECT_EQ(Txt(First), Txt(At(2026, 3, 29, 3, 0)));
  // It ran at 03:00: next is the following night at 02:30 again.
  S.LastRun = First;
  A.NextRunAt = First;
  // The time of day comes from OrigTimeOfDay. Taking it from the last run would leave the schedule
  // at 03:00 for good.
  EXPECT_EQ(Txt(Next(S, At(2026, 3, 29, 3, 5), A)), Txt(At(2026, 3, 30, 2, 30)));
  // Every-other-day schedule stepping over the night keeps 02:30 afterwards.
  TScheduleSettings T2 = Daily(2, 30);
  T2.Days = 2;
  A.NextRunAt = At(2026, 3, 27, 2, 30);
  EXPECT_EQ(Txt(Next(T2, At(2026, 3, 27, 10, 0), A)), Txt(At(2026, 3, 29, 3, 0)));
  A.NextRunAt = At(2026, 3, 29, 3, 0);
  EXPECT_EQ(Txt(Next(T2, At(2026, 3, 29, 3, 5), A)), Txt(At(2026, 3, 31, 2, 30)));
}

TEST_F(BerlinTest, DailyRunOnFallBackNightComesOnce) {
  TScheduleSettings S = Daily(2, 30);
  S.LastRun = At(2026, 10, 24, 2, 30);
  RunArgs A;
  A.NextRunAt = S.LastRun;
  A.AllowRightNow = false;
  EXPECT_EQ(Txt(Next(S, At(2026, 10, 25, 1, 0), A)), Txt(At(2026, 10, 25, 2, 30)));
  // It ran at the first 02:30; asked again during the first and the repeated hour.
  S.LastRun = At(2026, 10, 25, 2, 30);
  A.NextRunAt = S.LastRun;
  // The clocks go back from 03:00 to 02:00, so 02:30 comes twice. After the first one the next run
  // is on the 26th, not an hour later.
  EXPECT_EQ(Txt(Next(S, At(2026, 10, 25, 2, 31), A)), Txt(At(2026, 10, 26, 2, 30)));
  A.NextRunAt = At(2026, 10, 26, 2, 30);
  A.AllowRightNow = true;
  A.mintime = At(2026, 10, 25, 2, 10); // second 02:10 on the wall clock
  // On the second 02:10 the wall clock again shows a time before 02:30. The run already made that
  // day must keep it from being planned once more.
  EXPECT_EQ(Txt(Next(S, At(2026, 10, 25, 2, 10), A)), Txt(At(2026, 10, 26, 2, 30)));
}

TEST_F(BerlinTest, IntervalGridCountsRealHours) {
  // 00:00 CET plus 4 real hours is 05:00 CEST on the spring-forward day.
  TScheduleSettings S;
  S.Name = u"g";
  S.Hours = 2;
  RunArgs A;
  A.NextRunAt = At(2026, 3, 29, 0, 0);
  // The grid is 00:00, 03:00 and 05:00 on the clock, two real hours apart. Counted by the clock
  // alone it would be 04:00 and then 06:00.
  EXPECT_EQ(Txt(Next(S, At(2026, 3, 29, 4, 10), A)), Txt(At(2026, 3, 29, 5, 0)));
}

QV_DATE_SUITE(ScheduleFallBackTest);

// Sub-day intervals asked at every 5 minutes of a night whose clocks go back:
// the answer comes, lies after now and the next one after it.
TEST(ScheduleFallBackTest, SubDayIntervalsReturnAfterNow) {
  struct Night {
    const char* Zone;
    int Y, M, D;
  } Nights[] = {{"Europe/Berlin", 2026, 10, 25}, {"America/New_York", 2026, 11, 1}};
  for (const Night& N : Nights) {
    TimeZoneScope Zone(N.Zone);
    // 22:00 of the evening before is no ambiguous reading.
    const TDateTime FromUtc = LocalToUniversal(At(N.Y, N.M, N.D) - 2.0 / 24);
    // 96 steps of 5 minutes are 8 real hours, which end at 05:00 local time because one hour comes
    // twice.
    for (int k = 0; k <= 8 * 12; ++k) {
      const TDateTime Now = UniversalToLocal(FromUtc + k * 5.0 / 1440);
      for (int Minutes = 1; Minutes <= 120; ++Minutes)
        for (bool Strict : {false, true}) {
          TScheduleSettings S;
          S.Name = u"n";
          S.ScheduledNormally = true;
          S.Hours = Minutes / 60;
          S.Mins = Minutes % 60;
          RunArgs A;
          A.StrictInterval = Strict;
          A.AllowRightNow = !Strict;
          A.AllowNowPlusIdleInterval = Strict;
          // Three hours back puts the grid's start before the clock change for part of the night,
          // so the periods are counted across it.
          A.NextRunAt = Now - 3.0 / 24;
          const TDateTime T = Next(S, Now, A);
          // Made for a failure's message only: the loop runs 46,000 times.
          const auto Where = [&] {
            return std::string(N.Zone) + " now " + Txt(Now) + " every " + std::to_string(Minutes) +
                   (Strict ? " strict" : "");
          };
          // With the strict interval the answer must lie after now; with AllowRightNow it may also
          // be now itself.
          if (Strict)
            ASSERT_GT(T, Now) << Where();
          else
            ASSERT_GE(T, Now) << Where();
          A.NextRunAt = T;
          // Asked again at the time just found, the answer must move on. Were it the same time
          // again, a profile would be started over and over at one moment.
          ASSERT_GT(Next(S, T, A), T) << Where();
        }
    }
  }
}

} // namespace
