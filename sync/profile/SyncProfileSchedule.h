// Next-run computation of scheduled profiles as free functions over a small
// settings record and an explicit clock, so that the profile object and the
// tests share one implementation.
//
// All date-times are local wall-clock day fractions. Calendar steps (whole
// days, months) keep the time of day; sub-day intervals and random delays are
// real elapsed time (added in UTC). A local time that does not exist (the
// hour skipped when the clocks go forward) is moved to the first valid minute
// after the gap (02:30 -> 03:00 in Central Europe).
#pragma once

#include <cstdint>
#include <functional>

#include "SyncProfileBaseClass.h" // TTimeWindow
#include "SysUtils.h"

// Whether day Day (whole day number counts) passes the weekday set; when
// not, NextAllowed is midnight of the next day in the set.
bool TimeWindowDayAllowed(const TTimeWindow& W, TDateTime Day, TDateTime& NextAllowed);
// Whether the profile may run at T; when not, NextAllowed is the next time
// it may (with Follow, a next allowed day is moved to the window's start).
bool TimeWindowAllows(const TTimeWindow& W, TDateTime T, TDateTime& NextAllowed,
                      bool SkipDayCheck = false, bool Follow = true);

// ---- Local-time arithmetic (through the platform's zone rules) ----

// T itself when it exists as a local time, else the first valid minute after.
TDateTime ValidLocalTime(TDateTime T);
// Same time of day N calendar days later (made valid).
TDateTime LocalAddDays(TDateTime T, int64_t N);
// Whole calendar days when Span is a whole number, else real elapsed time.
TDateTime LocalAddSpan(TDateTime T, double Span);
// Whole date of T plus TimeOfDay (its fraction), made valid.
TDateTime LocalDatePlusTime(TDateTime Day, TDateTime TimeOfDay);

// The schedule settings and run-time facts the computation reads and writes.
struct TScheduleSettings {
  UnicodeString Name;
  bool ScheduledNormally = false;
  int32_t Days = 0, Hours = 0, Mins = 0, Secs = 0;
  bool Monthly = false;
  bool SpecifyNextRun = false;
  bool IntervalIsIdleTimeBetweenRuns = false;
  TDateTime NextDateTime = 0;
  TDateTime OrigTimeOfDay = 0;
  TDateTime NextFullRun = 0;
  TDateTime AdditionalTimes[5] = {0, 0, 0, 0, 0}; // index 1..4
  bool UseAdditionalTimes[5] = {false, false, false, false, false};
  int32_t RandomDelay = 0; // minutes
  bool HandleMissedJobs = false;
  TTimeWindow TimeWindow;
  bool MonitorChanges = false, CheckNetwork = false, ContinuousSync = false;
  bool RealtimeFolderMode = false, RunCompletelyOnce = false;
  TDateTime LastRun = 0, LastModified = 0;
  double HoursOld = 0;
  // Run-time facts of the profile object.
  bool TooFarInTheFuture = false;
  bool UsingRealTimeData = false;
  bool ReallyRunningScheduled = false;
  bool ProfileManualStart = false;
};

// The clock, the random source and the trace sink of one computation.
struct TScheduleContext {
  TDateTime Now = 0; // local
  // A whole number from 0 to Bound - 1 (Bound >= 1); empty = process generator.
  std::function<int(int Bound)> Random;
  // Timer-log line at a level; empty = TimerLogLine of the timer log.
  std::function<void(int Level, const UnicodeString& Text)> Log;
  bool RunnerProcess = false;          // "/RUNX="
  bool ScheduledRunnerProcess = false; // "/P" or "/T"
  int TimerLogLevel = 0;
};

// The context of the live process: Now(), the process generator, the timer log.
TScheduleContext LiveScheduleContext();

bool ScheduleIsDayBased(const TScheduleSettings& S);
bool AdditionalTimesUsed(const TScheduleSettings& S);
bool HandleMissedJobsApplies(const TScheduleSettings& S, const TScheduleContext& C);
bool CalcLaunchMissed(const TScheduleSettings& S, const TScheduleContext& C, TDateTime NextRunAt);
void RestoreOrigTimeOfDayIfDaily(const TScheduleSettings& S, TDateTime& tm, TDateTime MinTime,
                                 bool CanIncreaseDay);
void ProcessAdditionalTimes(const TScheduleSettings& S, const TScheduleContext& C,
                            TDateTime& NextRunAt, TDateTime mintime);
void HandleRandomDelay(TScheduleSettings& S, const TScheduleContext& C);
bool AbortDueToTimeWindow(const TScheduleSettings& S, const TScheduleContext& C,
                          bool IntheMiddleoftheMiddle);
bool TimeNeedsUpdating(TScheduleSettings& S, const TScheduleContext& C, TDateTime TheTime,
                       TDateTime RefTime, bool IsFullRunTime);
// NextRunAt in and out (0 = none); also stored in S.NextDateTime.
void FindNextProfileTime(TScheduleSettings& S, const TScheduleContext& C, TDateTime& NextRunAt,
                         bool StrictInterval, bool& ScheduledLaunchMissed, bool AllowRightNow,
                         bool AllowNowPlusIdleInterval, TDateTime mintime);
int32_t GetMinutesOld(double HoursOld);

// Stored forms of weekday sets.
UnicodeString WeekdaySetToText(uint8_t Set);
uint8_t TextToWeekdaySet(const UnicodeString& Text);
char TimeWindowDaysToCell(const TTimeWindow& W);
void CellToTimeWindowDays(char Cell, TTimeWindow& W);
uint8_t SSHOptionFlagsToCell(uint8_t Flags);
uint8_t CellToSSHOptionFlags(int32_t Value);

// The profile's own FindNextProfileTime on the clock of C (the scheduler's,
// which tests replace).
void FindNextProfileTimeAt(tSyncProfileBase& P, const TScheduleContext& C, TDateTime& NextRunAt,
                           bool StrictInterval, bool& ScheduledLaunchMissed, bool AllowRightNow,
                           bool AllowNowPlusIdleInterval, TDateTime mintime);
