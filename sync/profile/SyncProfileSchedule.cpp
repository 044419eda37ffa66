#include "SyncProfileSchedule.h"

#include <climits>
#include <cmath>
#include <mutex>
#include <random>

#include "DateUtils.h"
#include "QVAnsiStringUtils.h"
#include "QVUtilsDates.h"
#include "SyncFileStuffTexts.h"
#include "SyncProfileEvents.h"
#include "SyncProfileSettingsDefaults.h"
#include "SyncShellHooks.h"

namespace {

constexpr double OneSecond = 1.0 / 86400;
constexpr double OneMinute = 1.0 / 1440;
const UnicodeString Indent(20, u' ');
// Upper bound of every stepping loop (a schedule that needs more gives no run).
constexpr int MaxSteps = 1000000;

int64_t ToMs(TDateTime T) {
  return std::llround(T * double(MSecsPerDay));
}
TDateTime FromMs(int64_t Ms) {
  return double(Ms) / double(MSecsPerDay);
}
double WholeDay(TDateTime T) {
  return std::floor(T);
}

bool SameInstant(TDateTime A, TDateTime B) {
  return ToMs(A) == ToMs(B);
}

constexpr int64_t UnixDeltaMs = int64_t(25569) * MSecsPerDay;

// The UTC instants (ms on the date-time scale) that a local reading names:
// none in a skipped hour, two in a repeated one.
int LocalCandidates(TDateTime L, int64_t Out[2]) {
  const int N = LocalReadingInstants(L, Out);
  for (int I = 0; I < N; ++I)
    Out[I] += UnixDeltaMs;
  return N;
}

// A reading in the repeated hour means its earlier instant.
bool LocalToUtcMs(TDateTime L, int64_t& U) {
  int64_t C[2];
  if (LocalCandidates(L, C) == 0) return false;
  U = C[0];
  return true;
}

TDateTime UtcMsToLocal(int64_t U) {
  return UniversalToLocal(FromMs(U));
}

bool LocalExists(TDateTime L) {
  int64_t C[2];
  return LocalCandidates(L, C) > 0;
}

// The instant of L; one in a skipped hour counts as the end of the gap.
int64_t InstantOf(TDateTime L) {
  int64_t U;
  if (LocalToUtcMs(L, U) || LocalToUtcMs(ValidLocalTime(L), U)) return U;
  return ToMs(L); // no zone rules for it: take it as UTC
}

UnicodeString DT(TDateTime T) {
  return FormatDateTime(FormatSettings.ShortDateFormat + u" " + FormatSettings.LongTimeFormat, T);
}

void Log(const TScheduleContext& C, int Level, const UnicodeString& Text) {
  if (C.Log && C.TimerLogLevel >= Level) C.Log(Level, Text);
}
// The most detailed lines are many per tick: made only when logged.
template <class F> void Log5(const TScheduleContext& C, F&& Text) {
  if (C.Log && C.TimerLogLevel >= 5) C.Log(5, Text());
}

int DrawRandom(const TScheduleContext& C, int Bound) {
  if (Bound <= 1) return 0;
  int R;
  if (C.Random) {
    R = C.Random(Bound);
  } else {
    static std::mutex Lock;
    static std::mt19937 Gen{std::random_device{}()};
    std::lock_guard<std::mutex> G(Lock);
    R = std::uniform_int_distribution<int>(0, Bound - 1)(Gen);
  }
  if (R < 0) R = 0;
  if (R >= Bound) R = Bound - 1;
  return R;
}

bool WindowAllows(const TScheduleSettings& S, TDateTime& T) {
  TDateTime Next = T;
  if (TimeWindowAllows(S.TimeWindow, T, Next)) return true;
  T = Next;
  return false;
}
bool WindowAllowsNoMove(const TScheduleSettings& S, TDateTime T) {
  TDateTime Next;
  return TimeWindowAllows(S.TimeWindow, T, Next);
}

// The interval in days as the scheduler counts it.
double IntervalDays(const TScheduleSettings& S) {
  return S.Days + (S.Secs / 3600.0 + S.Mins / 60.0 + S.Hours) / 24.0;
}

void AddRandomDelay(const TScheduleSettings& S, const TScheduleContext& C, TDateTime& T) {
  Log5(C, [&] { return Indent + U("Adding Random Delay, time changed from ") + DT(T); });
  T = LocalAddSpan(T, DrawRandom(C, S.RandomDelay) * OneMinute);
  Log5(C, [&] { return UnicodeString(24, u' ') + U("to ") + DT(T) + U("."); });
}

UnicodeString Found(const char* Tag, const TScheduleSettings& S, TDateTime T, bool Missed,
                    bool Blank) {
  return Indent + U("FoundNextProfileTime ") + UTF8Decode(Tag) + U(" for ") + S.Name + U(": ") +
         DT(T) + (Blank ? U(" LaunchMissed: ") : U(" LaunchMissed:")) + BoolToJaNein(Missed);
}

UnicodeString StepLine(const TScheduleSettings& S, TDateTime T, double P, TDateTime mintime,
                       const char* Word) {
  char Buf[64];
  snprintf(Buf, sizeof Buf, "%.5f", P * 86400.0);
  return Indent + U("FindNextProfileTime for ") + S.Name + U(": TheNextTime is now ") + DT(T) +
         UTF8Decode(Word) + DurationText(P) + U(" (") + UTF8Decode(Buf) + U("s) , mintime is:") +
         DT(mintime);
}

// The day of the month a monthly schedule runs on: a run that a short month
// moved to its last day goes back to the chosen day in the months after.
int MonthlyDay(const TScheduleSettings& S, TDateTime T) {
  int Y, M, D;
  DecodeDate(T, Y, M, D);
  if (S.OrigTimeOfDay >= 1 && D == DaysInAMonth(Y, M)) {
    int Yo, Mo, Do;
    DecodeDate(S.OrigTimeOfDay, Yo, Mo, Do);
    if (Do > D) return Do;
  }
  return D;
}

// Day Day (or the month's last day) of the month after T's, at T's time of day.
TDateTime NextMonthDay(TDateTime T, int Day) {
  int Y, M, D;
  DecodeDate(T, Y, M, D);
  if (++M > 12) {
    M = 1;
    ++Y;
  }
  return LocalDatePlusTime(EncodeDate(Y, M, std::min(Day, DaysInAMonth(Y, M))), T - WholeDay(T));
}

// One schedule step on T (NextRunAt or NextFullRun).
void ScheduleStep(TScheduleSettings& S, const TScheduleContext& C, TDateTime& T, bool ForFullRun,
                  TDateTime& mintime, bool StrictInterval, bool& Missed, bool AllowRightNow,
                  bool AllowNowPlusIdleInterval) {
  const TDateTime Now = C.Now;
  const TDateTime Asked = mintime;
  if (mintime == 0) mintime = LocalAddSpan(Now, 15 * OneSecond);
  if (T == 0) T = mintime;
  double P;
  if (S.Monthly) {
    if (S.TooFarInTheFuture) {
      int Y, M, D;
      DecodeDate(Now, Y, M, D);
      TDateTime Tod = T - WholeDay(T);
      int Day = MonthlyDay(S, T);
      for (int Try = 0; Try < 4; ++Try) {
        TDateTime NewDate;
        if (TryEncodeDate(Y, M, Day, NewDate)) {
          T = LocalDatePlusTime(NewDate, Tod);
          break;
        }
        if (Day <= 28) break;
        --Day;
      }
      if (T > Now - 5 * OneMinute) {
        Log5(C,
             [&] { return Indent + U("FoundNextProfileTime M for ") + S.Name + U(": ") + DT(T); });
        return;
      }
    }
    int Yt, Mt, Dt;
    DecodeDate(T, Yt, Mt, Dt);
    P = DaysInAMonth(Yt, Mt);
  } else {
    if (S.TooFarInTheFuture) {
      T = mintime;
      Log5(C, [&] { return Indent + U("too far in the future, changing it to: ") + DT(T); });
    }
    P = IntervalDays(S);
  }
  const bool SubDay = S.Hours > 0 || S.Mins > 0 || S.Secs > 0;
  // S4: idle time between runs.
  if (S.IntervalIsIdleTimeBetweenRuns && !S.Monthly && AllowNowPlusIdleInterval && S.Days == 0 &&
      SubDay) {
    T = LocalAddSpan(Now, P);
    if (T < mintime) T = mintime;
    WindowAllows(S, T);
    Log5(C, [&] { return Found("0", S, T, Missed, false); });
    return;
  }
  // S5: a seconds-only interval that has fallen behind.
  if (!S.Monthly && S.Days == 0 && S.Hours == 0 && S.Mins == 0 && S.Secs > 0 &&
      LocalAddSpan(T, S.Secs * OneSecond) < mintime) {
    // Never before a mintime the caller gave: a start held back until
    // midnight would otherwise creep there three seconds per call.
    mintime = std::max(Asked, LocalAddSpan(Now, 2 * OneSecond));
    T = LocalAddSpan(T, S.Secs * OneSecond);
    if (T < mintime) T = mintime;
    WindowAllows(S, T);
    Log5(C, [&] { return Found("A", S, T, Missed, false); });
    return;
  }
  // S6: the interval grid, counted in real time.
  if (!StrictInterval && !S.SpecifyNextRun && S.Days == 0 && P > 0 && SubDay) {
    const int64_t Pm = std::max<int64_t>(1, ToMs(P));
    int64_t Tu = InstantOf(T), Mu = InstantOf(mintime);
    if (Mu > Tu)
      Tu += ((Mu - Tu + Pm - 1) / Pm) * Pm;
    else if (Tu > Mu)
      Tu -= ((Tu - Mu) / Pm) * Pm;
    // Within a repeated hour a later instant may still read before mintime.
    for (int k = 0; k < MaxSteps && UtcMsToLocal(Tu) < mintime; ++k)
      Tu += Pm;
    T = UtcMsToLocal(Tu);
    if (WindowAllowsNoMove(S, T)) {
      Log5(C, [&] { return Found("B", S, T, Missed, true); });
      return;
    }
  }
  // S7
  RestoreOrigTimeOfDayIfDaily(S, T, 0, false);
  // S8: daily.
  if (!S.SpecifyNextRun && !S.Monthly && S.Days == 1 && S.Hours == 0 && S.Mins == 0) {
    TDateTime D = LocalDatePlusTime(WholeDay(Now), S.OrigTimeOfDay);
    if (S.LastRun >= D - OneMinute && Now > S.OrigTimeOfDay)
      T = LocalDatePlusTime(WholeDay(D) + 1, S.OrigTimeOfDay);
    else
      T = D;
    if (!AllowRightNow && !S.UsingRealTimeData && !ForFullRun && T - Now < 10 * OneMinute)
      T = LocalDatePlusTime(WholeDay(T) + 1, S.OrigTimeOfDay);
    if (S.RandomDelay > 0) AddRandomDelay(S, C, T);
    Missed = S.HandleMissedJobs && WholeDay(T) - WholeDay(S.LastRun) >= 2 &&
             WholeDay(T) - WholeDay(S.LastModified) >= 1 && T - S.LastModified > 1 &&
             S.LastModified != 0;
    if (Missed) Log(C, 1, U("ScheduledLaunchMissed: ") + S.Name);
    if (WindowAllowsNoMove(S, T)) {
      if (T >= mintime) {
        Log5(C, [&] { return Found("C", S, T, Missed, true); });
        return;
      }
      if (!ForFullRun && T + OneMinute >= mintime) {
        T = mintime;
        Log5(C, [&] { return Found("D", S, T, Missed, true); });
        return;
      }
    }
  }
  // E1: widen a tiny step.
  const double x = (mintime - T) / 100000.0;
  if (x > P) P = x > 1 ? P + std::floor(x) : x;
  Log5(C, [&] { return StepLine(S, T, P, mintime, ", add is:"); });
  if (P > 0) {
    if (P < OneSecond) P = OneSecond;
    RestoreOrigTimeOfDayIfDaily(S, T, 0, false);
    Log5(C, [&] { return StepLine(S, T, P, mintime, ", adding:"); });
    // Calendar steps keep the time of day (also after a skipped hour) and a
    // monthly day; shorter steps count real time, from one UTC instant to the
    // next, so that a repeated hour cannot turn them round.
    const bool DayBased = ScheduleIsDayBased(S) && P == std::floor(P);
    const int Day = S.Monthly ? MonthlyDay(S, T) : 0;
    const int64_t Pms = std::max<int64_t>(1000, ToMs(P));
    int64_t Inst = InstantOf(T);
    for (int i = 0;;) {
      if (S.Monthly)
        T = NextMonthDay(T, Day);
      else if (DayBased)
        T = LocalDatePlusTime(WholeDay(T) + P, S.OrigTimeOfDay);
      else
        T = UtcMsToLocal(Inst += Pms);
      ++i;
      if ((i > 1000 && T > mintime + 8) || i > MaxSteps) {
        T = 0;
        S.ScheduledNormally = false;
        Log5(C, [&] { return Indent + U("FindNextProfileTime failed for ") + S.Name + U("."); });
        return;
      }
      if (!WindowAllows(S, T)) {
        RestoreOrigTimeOfDayIfDaily(S, T, mintime, true);
        Log5(C, [&] {
          return Indent + U("FindNextProfileTime, time window skipped for ") + S.Name + U(".");
        });
        // A window start that is still before mintime is no run time: go on
        // stepping from there.
        if (T >= mintime) break;
        Inst = InstantOf(T);
        continue;
      }
      if (T >= mintime) break;
    }
    if (S.RandomDelay > 0) AddRandomDelay(S, C, T);
  }
  Log5(C, [&] {
    return Indent + U("FindNextProfileTime for ") + S.Name + U(": TheNextTime is now ") + DT(T);
  });
  Missed = S.HandleMissedJobs && CalcLaunchMissed(S, C, T);
  if (Missed) Log(C, 1, U("ScheduledLaunchMissed: ") + S.Name);
  Log5(C, [&] { return Found("E", S, T, Missed, true); });
}

} // namespace

// ---- time window ----

bool TimeWindowDayAllowed(const TTimeWindow& W, TDateTime Day, TDateTime& NextAllowed) {
  const uint8_t Set = W.Weekdays & 0x7F;
  if (Set == 0 || ProgramSettings.SyncIgnoreWeekdays) return true;
  const int64_t D = static_cast<int64_t>(std::floor(Day));
  auto Wd = [](int64_t X) { return static_cast<int>(((X + 5) % 7 + 7) % 7); }; // 0 = Monday
  if (Set & (1u << Wd(D))) return true;
  for (int64_t i = 1; i <= 7; ++i)
    if (Set & (1u << Wd(D + i))) {
      NextAllowed = double(D + i);
      break;
    }
  return false;
}

bool TimeWindowAllows(const TTimeWindow& W, TDateTime T, TDateTime& NextAllowed, bool SkipDayCheck,
                      bool Follow) {
  if (!SkipDayCheck && !TimeWindowDayAllowed(W, T, NextAllowed)) {
    if (Follow) {
      TDateTime Again = NextAllowed;
      if (!TimeWindowAllows(W, NextAllowed, Again, false, false)) NextAllowed = Again;
    }
    return false;
  }
  if (!W.UseTimeWindow) return true;
  const double Day = std::floor(T);
  const int Wd = static_cast<int>(((static_cast<int64_t>(Day) + 5) % 7 + 7) % 7);
  if (W.IgnoreTimeWindowOnWeekends && Wd >= 5) return true;
  const double Tol = 30 * OneSecond;
  const double Tod = T - Day;
  const double Lo = W.MinTime - std::floor(W.MinTime), Hi = W.MaxTime - std::floor(W.MaxTime);
  if (Hi > Lo) {
    if (Tod >= Lo - Tol && Tod <= Hi) return true;
    if (Tod < Lo - Tol) {
      NextAllowed = LocalDatePlusTime(Day, Lo);
    } else {
      NextAllowed = LocalDatePlusTime(Day + 1, Lo);
      // The next day may be outside the weekday set.
      TDateTime Again = NextAllowed;
      if (Follow && !SkipDayCheck && !TimeWindowAllows(W, NextAllowed, Again, false, true))
        NextAllowed = Again;
    }
    return false;
  }
  if (Tod >= Lo - Tol || Tod <= Hi) return true;
  NextAllowed = LocalDatePlusTime(Day, Lo);
  return false;
}

// ---- local-time arithmetic ----

TDateTime ValidLocalTime(TDateTime T) {
  if (LocalExists(T)) return T;
  // Inside a skipped hour: the first minute after it that exists.
  int64_t Ms = ToMs(T);
  const int64_t MinMs = 60 * 1000;
  Ms = (Ms / MinMs + 1) * MinMs;
  for (int i = 0; i < 2 * MinsPerDay; ++i, Ms += MinMs) {
    const TDateTime Cand = FromMs(Ms);
    if (LocalExists(Cand)) return Cand;
  }
  return T;
}

TDateTime LocalDatePlusTime(TDateTime Day, TDateTime TimeOfDay) {
  const double Frac = TimeOfDay - std::floor(TimeOfDay);
  return ValidLocalTime(std::floor(Day) + Frac);
}

TDateTime LocalAddDays(TDateTime T, int64_t N) {
  return LocalDatePlusTime(std::floor(T) + double(N), T - std::floor(T));
}

TDateTime LocalAddSpan(TDateTime T, double Span) {
  if (Span == std::floor(Span) && std::fabs(Span) < 1e7) return LocalAddDays(T, int64_t(Span));
  const TDateTime R = UtcMsToLocal(InstantOf(T) + ToMs(Span));
  // Times are compared as wall-clock readings: a later time must not read
  // earlier because the clocks went back in between.
  if (Span > 0) return std::max(R, ValidLocalTime(T + Span));
  return R;
}

// ---- the schedule ----

TScheduleContext LiveScheduleContext() {
  TScheduleContext C;
  C.Now = Now();
  C.Log = [](int, const UnicodeString& Text) { TimerLogLine(Text); };
  C.RunnerProcess = ShellParameters().RunnerProcess;
  C.ScheduledRunnerProcess = ShellParameters().ScheduledRunnerProcess;
  C.TimerLogLevel = TimerLogLevel.load();
  return C;
}

bool ScheduleIsDayBased(const TScheduleSettings& S) {
  return S.Days >= 1 && S.Hours == 0 && S.Mins == 0 && S.Secs == 0;
}

bool AdditionalTimesUsed(const TScheduleSettings& S) {
  for (int k = 1; k <= 4; ++k)
    if (S.UseAdditionalTimes[k]) return true;
  return false;
}

bool HandleMissedJobsApplies(const TScheduleSettings& S, const TScheduleContext& C) {
  return S.HandleMissedJobs && !S.Monthly && ScheduleIsDayBased(S) &&
         (!S.SpecifyNextRun || C.Now > S.NextDateTime);
}

bool CalcLaunchMissed(const TScheduleSettings& S, const TScheduleContext& C, TDateTime NextRunAt) {
  if (!HandleMissedJobsApplies(S, C) || S.LastModified == 0) return false;
  double P = S.Days + S.RandomDelay / 1440.0;
  int32_t d = static_cast<int32_t>(WholeDay(S.LastRun) + P);
  TDateTime Dummy;
  for (int i = 0; i < 7 && NextRunAt > d && !TimeWindowDayAllowed(S.TimeWindow, d, Dummy); ++i) {
    ++d;
    P += 1;
  }
  const bool R = WholeDay(NextRunAt) - WholeDay(S.LastRun) > P &&
                 WholeDay(NextRunAt) - WholeDay(S.LastModified) >= P &&
                 NextRunAt - S.LastModified > P;
  if (R) Log(C, 1, U("ScheduledLaunchMissed: ") + S.Name);
  return R;
}

void RestoreOrigTimeOfDayIfDaily(const TScheduleSettings& S, TDateTime& tm, TDateTime MinTime,
                                 bool CanIncreaseDay) {
  if (!ScheduleIsDayBased(S)) return;
  tm = LocalDatePlusTime(tm, S.OrigTimeOfDay);
  if (!CanIncreaseDay) return;
  for (int i = 0; (tm < MinTime || !WindowAllowsNoMove(S, tm)) && ++i <= 360;)
    tm = LocalDatePlusTime(WholeDay(tm) + S.Days, S.OrigTimeOfDay);
}

void ProcessAdditionalTimes(const TScheduleSettings& S, const TScheduleContext& C,
                            TDateTime& NextRunAt, TDateTime mintime) {
  if (NextRunAt == 0) return;
  if (mintime == 0) mintime = LocalAddSpan(C.Now, 15 * OneSecond);
  for (int k = 1; k <= 4; ++k) {
    if (!S.UseAdditionalTimes[k]) continue;
    TDateTime t = LocalDatePlusTime(mintime, S.AdditionalTimes[k]);
    if (mintime > t) t = LocalDatePlusTime(WholeDay(t) + 1, S.AdditionalTimes[k]);
    bool Allowed;
    for (;;) {
      Allowed = WindowAllowsNoMove(S, t);
      if (!Allowed) t = LocalDatePlusTime(WholeDay(t) + 1, S.AdditionalTimes[k]);
      if (Allowed || t >= NextRunAt) break;
    }
    if (Allowed && t < NextRunAt) {
      NextRunAt = t;
      Log5(C, [&] {
        return Indent + U("Using Additional Time instead for ") + S.Name + U(": ") + DT(t);
      });
    }
  }
}

void HandleRandomDelay(TScheduleSettings& S, const TScheduleContext& C) {
  if (S.RandomDelay <= 0 || S.Hours != 0 || S.Mins != 0 || S.Secs != 0) return;
  const TDateTime A = S.NextDateTime - WholeDay(S.NextDateTime);
  const TDateTime B = S.OrigTimeOfDay - WholeDay(S.OrigTimeOfDay);
  if (!SameInstant(A, B)) return;
  S.NextDateTime = LocalAddSpan(S.NextDateTime, DrawRandom(C, S.RandomDelay) * OneMinute);
}

bool AbortDueToTimeWindow(const TScheduleSettings& S, const TScheduleContext& C,
                          bool IntheMiddleoftheMiddle) {
  if (!(S.ReallyRunningScheduled || C.ScheduledRunnerProcess) || S.ProfileManualStart ||
      !S.TimeWindow.UseTimeWindow || !S.ScheduledNormally ||
      !(S.TimeWindow.StopRunningProfiles || !IntheMiddleoftheMiddle))
    return false;
  TDateTime Next;
  if (TimeWindowAllows(S.TimeWindow, C.Now, Next, true, false)) return false;
  Log5(C, [&] {
    return FormatDateTime(FormatSettings.LongTimeFormat, C.Now) + U(" out of time window: ") +
           S.Name;
  });
  return true;
}

bool TimeNeedsUpdating(TScheduleSettings& S, const TScheduleContext& C, TDateTime TheTime,
                       TDateTime RefTime, bool IsFullRunTime) {
  if ((S.CheckNetwork || S.MonitorChanges || S.ContinuousSync) && !IsFullRunTime)
    return TheTime > RefTime + 5 * OneSecond;
  if (TheTime < 30000) return true;
  if (TheTime <= RefTime + 10 * OneSecond)
    return !WindowAllowsNoMove(S, RefTime) || !HandleMissedJobsApplies(S, C);
  if (CalcLaunchMissed(S, C, TheTime) && TheTime > RefTime + 10 * OneSecond) return true;
  if (S.LastRun > TheTime && RefTime > S.LastRun) return true;
  if (!WindowAllowsNoMove(S, TheTime)) return true;
  if (!S.SpecifyNextRun &&
      TheTime > RefTime + 10 * OneSecond +
                    (S.Days + (S.Hours + (S.Mins + S.Secs / 60.0) / 60.0) / 24.0)) {
    S.TooFarInTheFuture = true;
    return true;
  }
  return false;
}

void FindNextProfileTime(TScheduleSettings& S, const TScheduleContext& C, TDateTime& NextRunAt,
                         bool StrictInterval, bool& ScheduledLaunchMissed, bool AllowRightNow,
                         bool AllowNowPlusIdleInterval, TDateTime mintime) {
  if (C.RunnerProcess) return;
  Log5(C, [&] {
    return U("\n") + DT(C.Now) + U(" FindNextProfileTime for ") + S.Name + U(", currently: ") +
           DT(NextRunAt) + U(", NextFull: ") + DT(S.NextFullRun);
  });
  if (S.CheckNetwork || S.MonitorChanges || S.ContinuousSync) {
    const TDateTime Soon = LocalAddSpan(C.Now, 2 * OneSecond);
    if (mintime == 0 || mintime > Soon) mintime = Soon;
    NextRunAt = mintime;
    if (!(S.MonitorChanges && S.RealtimeFolderMode && !S.RunCompletelyOnce))
      WindowAllows(S, NextRunAt);
    Log5(C, [&] {
      return Indent + U("Monitoring to be started for ") + S.Name + U(": ") + DT(NextRunAt);
    });
    if (S.ScheduledNormally) {
      if (S.NextFullRun == 0) {
        S.NextFullRun = NextRunAt;
        RestoreOrigTimeOfDayIfDaily(S, S.NextFullRun, 0, false);
      }
      if (mintime > S.NextFullRun) {
        TDateTime Full = S.NextFullRun;
        ScheduleStep(S, C, Full, true, mintime, StrictInterval, ScheduledLaunchMissed,
                     AllowRightNow, AllowNowPlusIdleInterval);
        S.NextFullRun = Full;
      }
    } else {
      S.NextFullRun = 0;
    }
    Log5(C, [&] { return Indent + U("Next Full Run: ") + DT(S.NextFullRun); });
  } else {
    ScheduleStep(S, C, NextRunAt, false, mintime, StrictInterval, ScheduledLaunchMissed,
                 AllowRightNow, AllowNowPlusIdleInterval);
  }
  ProcessAdditionalTimes(S, C, NextRunAt, mintime);
  if (NextRunAt != 0 && SnapTimeToFullMinute(NextRunAt))
    Log5(C, [&] { return U("\n") + DT(C.Now) + U(" Rounded to: ") + DT(NextRunAt); });
  S.NextDateTime = NextRunAt;
}

int32_t GetMinutesOld(double HoursOld) {
  const double V = std::round(HoursOld * 3600.0); // half away from zero
  if (!(V > double(INT32_MIN))) return INT32_MIN;
  if (!(V < double(INT32_MAX))) return INT32_MAX;
  return static_cast<int32_t>(V);
}

UnicodeString WeekdaySetToText(uint8_t Set) {
  UnicodeString R = u"mtwtfss";
  for (int i = 0; i < 7; ++i)
    if (Set & (1u << i)) R[i] = char16_t(R[i] - u'a' + u'A');
  return R;
}

uint8_t TextToWeekdaySet(const UnicodeString& Text) {
  if (Text.size() != 7) return 0;
  uint8_t R = 0;
  for (int i = 0; i < 7; ++i)
    if (Text[i] <= u'Z') R |= uint8_t(1u << i);
  return R;
}

// Monday to Friday in bits 0 to 4, bit 5 always set so the cell is never a
// control character, Saturday and Sunday in bits 6 and 7: the inverse of
// CellToTimeWindowDays for every day set.
char TimeWindowDaysToCell(const TTimeWindow& W) {
  const uint8_t D = W.Weekdays;
  return static_cast<char>((D & 0x1F) | 0x20 | (((D >> 5) & 0x03) << 6));
}

void CellToTimeWindowDays(char Cell, TTimeWindow& W) {
  const uint8_t C = static_cast<uint8_t>(Cell);
  W.Weekdays = uint8_t((C & 0x1F) | (((C >> 6) & 0x03) << 5));
}

uint8_t SSHOptionFlagsToCell(uint8_t Flags) {
  return Flags;
}

uint8_t CellToSSHOptionFlags(int32_t Value) {
  return (Value >= 1 && Value <= 127) ? uint8_t(Value) : uint8_t(127);
}

// ---- the profile object's methods ----

namespace {

TScheduleSettings ScheduleOf(const tSyncProfileBase& P) {
  TScheduleSettings S;
  S.Name = P.Name;
  S.ScheduledNormally = P.ScheduledNormally;
  S.Days = P.Days;
  S.Hours = P.Hours;
  S.Mins = P.Mins;
  S.Secs = P.Secs;
  S.Monthly = P.Monthly;
  S.SpecifyNextRun = P.SpecifyNextRun;
  S.IntervalIsIdleTimeBetweenRuns = P.IntervalIsIdleTimeBetweenRuns;
  S.NextDateTime = P.NextDateTime;
  S.OrigTimeOfDay = P.OrigTimeOfDay;
  S.NextFullRun = P.NextFullRun;
  for (int k = 0; k < 5; ++k) {
    S.AdditionalTimes[k] = P.AdditionalTimes[k];
    S.UseAdditionalTimes[k] = P.UseAdditionalTimes[k];
  }
  S.RandomDelay = P.RandomDelay;
  S.HandleMissedJobs = P.HandleMissedJobs;
  S.TimeWindow = P.TimeWindow;
  S.MonitorChanges = P.MonitorChanges;
  S.CheckNetwork = P.CheckNetwork;
  S.ContinuousSync = P.ContinuousSync;
  S.RealtimeFolderMode = P.RealtimeFolderMode;
  S.RunCompletelyOnce = P.RunCompletelyOnce;
  S.LastRun = P.LastRun;
  S.LastModified = P.LastModified;
  S.HoursOld = P.HoursOld;
  S.TooFarInTheFuture = P.TooFarInTheFuture;
  S.UsingRealTimeData = P.UsingRealTimeData;
  S.ReallyRunningScheduled = P.ReallyRunningScheduled;
  S.ProfileManualStart = P.ProfileManualStart;
  return S;
}

// Writes back what the computation may change.
void StoreSchedule(tSyncProfileBase& P, const TScheduleSettings& S) {
  P.ScheduledNormally = S.ScheduledNormally;
  P.NextDateTime = S.NextDateTime;
  P.NextFullRun = S.NextFullRun;
  P.TooFarInTheFuture = S.TooFarInTheFuture;
}

} // namespace

void FindNextProfileTimeAt(tSyncProfileBase& P, const TScheduleContext& C, TDateTime& NextRunAt,
                           bool StrictInterval, bool& ScheduledLaunchMissed, bool AllowRightNow,
                           bool AllowNowPlusIdleInterval, TDateTime mintime) {
  TScheduleSettings S = ScheduleOf(P);
  ::FindNextProfileTime(S, C, NextRunAt, StrictInterval, ScheduledLaunchMissed, AllowRightNow,
                        AllowNowPlusIdleInterval, mintime);
  StoreSchedule(P, S);
}

void tSyncProfileBase::FindNextProfileTime(TDateTime& NextRunAt, bool StrictInterval,
                                           bool& ScheduledLaunchMissed, bool AllowRightNow,
                                           bool AllowNowPlusIdleInterval, TDateTime mintime) {
  FindNextProfileTimeAt(*this, LiveScheduleContext(), NextRunAt, StrictInterval,
                        ScheduledLaunchMissed, AllowRightNow, AllowNowPlusIdleInterval, mintime);
}

bool tSyncProfileBase::TimeNeedsUpdating(TDateTime TheTime, TDateTime RefTime, bool IsFullRunTime) {
  TScheduleSettings S = ScheduleOf(*this);
  const bool R = ::TimeNeedsUpdating(S, LiveScheduleContext(), TheTime, RefTime, IsFullRunTime);
  StoreSchedule(*this, S);
  return R;
}

void tSyncProfileBase::RestoreOrigTimeOfDayIfDaily(TDateTime& tm, TDateTime MinTime,
                                                   bool CanIncreaseDay) {
  ::RestoreOrigTimeOfDayIfDaily(ScheduleOf(*this), tm, MinTime, CanIncreaseDay);
}

bool tSyncProfileBase::HandleMissedJobsApplies() {
  return ::HandleMissedJobsApplies(ScheduleOf(*this), LiveScheduleContext());
}

bool tSyncProfileBase::CalcLaunchMissed(TDateTime NextRunAt) {
  return ::CalcLaunchMissed(ScheduleOf(*this), LiveScheduleContext(), NextRunAt);
}

void tSyncProfileBase::HandleRandomDelay() {
  TScheduleSettings S = ScheduleOf(*this);
  ::HandleRandomDelay(S, LiveScheduleContext());
  StoreSchedule(*this, S);
}

void tSyncProfileBase::ProcessAdditionalTimes(TDateTime& NextRunAt, TDateTime mintime) {
  ::ProcessAdditionalTimes(ScheduleOf(*this), LiveScheduleContext(), NextRunAt, mintime);
}

bool tSyncProfileBase::AdditionalTimesUsed() const {
  return ::AdditionalTimesUsed(ScheduleOf(*this));
}

bool tSyncProfileBase::AbortDueToTimeWindow(bool IntheMiddleoftheMiddle) {
  // Asked for every file: a run without a time window makes no copy of its
  // schedule for it.
  if (!TimeWindow.UseTimeWindow || ProfileManualStart || !ScheduledNormally) return false;
  return ::AbortDueToTimeWindow(ScheduleOf(*this), LiveScheduleContext(), IntheMiddleoftheMiddle);
}

int32_t tSyncProfileBase::GetMinutesOld() const {
  return ::GetMinutesOld(HoursOld);
}
