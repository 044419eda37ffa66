// The scheduler: the program started without a profile runs the scheduled
// profiles until it is stopped; in-process, a fake clock drives the tick
// over whole days, across the nights the clocks change.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <cmath>
#include <filesystem>
#include <mutex>
#include <regex>

#include "AppTestSupport.h"
#include "CommandLine.h"
#include "DateUtils.h"
#include "ProfileForSyncApp.h"
#include "ProfileListUpdate.h"
#include "SchedulerMonitors.h"
#include "QVApplication.h"
#include "QVGlobal.h"
#include "QVIniFiles.h"
#include "QVUtilsSettings.h"
#include "QuorvantaAppUnit.h"
#include "RunnerProcesses.h"
#include "StartedApp.h"
#include "SyncProfileBaseClass.h"
#include "SyncProfileSettingsDefaults.h"
#include "SyncProfileSharedClass.h"
#include "SyncScheduler.h"
#include "SyncSpeedLimiter.h"
#include "SyncThread.h"
#include "TinyHTTPServer.h"

namespace {

namespace fs = std::filesystem;

// ---- the program in scheduler mode ----

class SchedulerProgram : public ProgramOnFoldersTest {};

TEST_F(SchedulerProgram, TwoDueProfilesRunTwiceEachAndSIGTERMEndsInOrder_Slow) {
  MakeSides();
  const std::string A = Unique("SchedA"), B = Unique("SchedB");
  for (const std::string& N : {A, B})
    StoreProfile(N, "left", "right-" + N.substr(0, 6), [](tSyncProfileBase& P) {
      P.ScheduledNormally = true;
      P.RepeatAfter = true;
      P.Secs = 3;
      P.NextDateTime = Now();
    });
  // The scheduler mutex lives in the test process's own lock folder.
  TStartedApp App({"/INI=" + Ini}, Home, Dir);
  const bool Twice = App.ReadUntil(
      [&] {
        return CountOf(App.Output, "[" + A + "]: Summary: ") >= 2 &&
               CountOf(App.Output, "[" + B + "]: Summary: ") >= 2;
      },
      std::chrono::seconds(90));
  ASSERT_TRUE(Twice) << App.Output;
  kill(App.Pid, SIGTERM);
  EXPECT_EQ(App.Wait(std::chrono::seconds(60)), 0) << App.Output;
  EXPECT_NE(App.Output.find("Scheduler Stopped."), std::string::npos) << App.Output;
  // Every log of every run ends with its summary.
  int Logs = 0;
  for (const auto& E : fs::directory_iterator(Dir + "/logs")) {
    if (E.path().extension() != ".log") continue;
    ++Logs;
    const std::string Log = ReadFileText(E.path());
    EXPECT_NE(Log.find("ZUSAMMENFASSUNG\n"), std::string::npos) << E.path() << "\n" << Log;
  }
  EXPECT_GE(Logs, 4);
  EXPECT_EQ(ReadFileText(Dir + "/right-" + A.substr(0, 6) + "/a.txt"), "alpha");
  // Nothing half-written stays behind: the copies are the only files.
  for (const std::string& N : {A, B})
    for (const auto& E : fs::directory_iterator(Dir + "/right-" + N.substr(0, 6)))
      EXPECT_EQ(E.path().filename(), "a.txt");
}

TEST_F(SchedulerProgram, TPlusEnterStartsNoMoreRunsTodayAndRunningOnesEnd_Slow) {
  MakeSides();
  const std::string A = Unique("Today");
  StoreProfile(A, "left", "right", [](tSyncProfileBase& P) {
    P.ScheduledNormally = true;
    P.RepeatAfter = true;
    P.Secs = 3;
    P.NextDateTime = Now();
  });
  TStartedApp App({"/INI=" + Ini}, Home, Dir);
  ASSERT_TRUE(App.ReadUntil([&] { return CountOf(App.Output, "[" + A + "]: Summary: ") >= 1; },
                            std::chrono::seconds(60)))
      << App.Output;
  App.Type("t\n");
  const std::string Said = "No more scheduled runs today: the scheduler starts none before ";
  ASSERT_TRUE(App.ReadUntilText(Said, std::chrono::seconds(30))) << App.Output;
  // Every 3 seconds it would start four times more meanwhile; a start the
  // same tick made may be printed after the notice.
  App.ReadUntil([] { return false; }, std::chrono::seconds(12));
  const std::string After = App.Output.substr(App.Output.find(Said));
  // A start in a run thread, a runner of its own or a thread of a runner.
  EXPECT_LE(CountOf(After, "Thread started for  " + A) +
                CountOf(After, "Spawning new profile runner process for profile " + A + "\n") +
                CountOf(After, "[" + A + "]: Started in a thread of a runner process"),
            1)
      << App.Output;
  kill(App.Pid, SIGTERM);
  EXPECT_EQ(App.Wait(std::chrono::seconds(60)), 0) << App.Output;
  EXPECT_NE(App.Output.find("Scheduler Stopped."), std::string::npos) << App.Output;
}

TEST_F(SchedulerProgram, ASecondSchedulerOfTheConfigurationDoesNotStart) {
  TStartedApp First({"/INI=" + Ini}, Home, Dir);
  ASSERT_TRUE(First.ReadUntilText("Scheduler started", std::chrono::seconds(30))) << First.Output;
  const TAppRun Second = Run({"/INI=" + Ini});
  EXPECT_NE(Second.Exit, 0) << Second.Output;
  EXPECT_NE(Second.Output.find("another scheduler runs the configuration " + Ini),
            std::string::npos)
      << Second.Output;
  kill(First.Pid, SIGTERM);
  EXPECT_EQ(First.Wait(std::chrono::seconds(30)), 0) << First.Output;
}

// ---- the tick on a fake clock ----

// A scheduler whose runs only record when they happened.
class TFakeRunScheduler : public TdmScheduler {
public:
  using TdmScheduler::TdmScheduler;
  bool RunProfileObject(tProfile& P, int32_t) override {
    Runs[UTF8Encode(P.Name)].push_back(NowUTCs());
    P.LastRun = UniversalToLocal(NowUTCs());
    P.LastRunReport = u"ok";
    return true;
  }
  std::map<std::string, std::vector<TDateTime>> Runs;
};

class SchedulerTick : public AppIniTest {
protected:
  void SetUp() override {
    AppIniTest::SetUp();
    OldTZ = getenv("TZ") ? getenv("TZ") : "";
    Sep = ProgramSettings.SeparateProcesses;
    ProgramSettings.SeparateProcesses = 0; // every run inside the tick
  }
  void TearDown() override {
    ProgramSettings.SeparateProcesses = Sep;
    SetZone(OldTZ);
    AppIniTest::TearDown();
  }
  static void SetZone(const std::string& Z) {
    if (Z.empty())
      unsetenv("TZ");
    else
      setenv("TZ", Z.c_str(), 1);
    tzset();
  }
  template <class F> void Store(const std::string& Name, F Set) {
    tSyncProfileBase P(UTF8Decode(Name));
    P.StoredLeftPath = P.LeftPath = UTF8Decode(Tmp.path() + "/l/");
    P.StoredRightPath = P.RightPath = UTF8Decode(Tmp.path() + "/r/");
    P.LeftToRight = true;
    Set(P);
    P.SaveToRegistry(true);
  }
  // Drives the scheduler from From for Hours, a tick every 20 s.
  void Drive(TFakeRunScheduler& S, TDateTime& Clock, double Hours) {
    const TDateTime End = Clock + Hours / 24;
    for (; Clock < End; Clock += 20.0 / 86400) {
      // Several passes per tick as the timer's 100 ms follow-ups would.
      for (int i = 0; i < 2; ++i)
        S.Timer1Timer();
    }
  }
  std::string OldTZ;
  int32_t Sep = 0;
};

// Fake days lie far ahead of the real clock, which the rebuild's own
// refresh of stored next runs reads: it leaves next runs in the future alone.
struct TZoneNight {
  const char* Zone;
  int Y, M, D; // the UTC day on which the clocks change
};

TEST_F(SchedulerTick, EveryFiveMinutesAcrossTheNightsTheClocksChange_Slow) {
  const TZoneNight Nights[] = {
      {"Europe/Berlin", 2035, 3, 25},
      {"Europe/Berlin", 2035, 10, 28},
      {"America/New_York", 2035, 3, 11},
      {"America/New_York", 2035, 11, 4},
  };
  for (const TZoneNight& N : Nights) {
    SCOPED_TRACE(std::string(N.Zone) + " " + std::to_string(N.M));
    SetZone(N.Zone);
    const std::string Name = "Every5 " + std::to_string(N.M) + N.Zone;
    const std::string Daily = "Daily0230 " + std::to_string(N.M) + N.Zone;
    // The local day of the change has 23 or 25 real hours; the scheduler is
    // driven through its night, from midnight to 06:00, 5 or 7 real hours
    // (the clocks change at 02:00 or 03:00).
    const TDateTime Day = EncodeDate(uint16_t(N.Y), uint16_t(N.M), uint16_t(N.D));
    ASSERT_NEAR(std::fabs((LocalToUniversal(Day + 1) - LocalToUniversal(Day)) * 24 - 24), 1, 1e-6);
    const TDateTime Start = LocalToUniversal(Day), End = LocalToUniversal(Day + 6.0 / 24);
    const double Hours = (End - Start) * 24;
    ASSERT_NEAR(std::fabs(Hours - 6), 1, 1e-6);
    TDateTime Clock = Start;
    Store(Name, [&](tSyncProfileBase& P) {
      P.ScheduledNormally = true;
      P.RepeatAfter = true;
      P.Mins = 5;
      P.NextDateTime = Day + 1.0 / 1440;
    });
    // 02:30 is skipped in spring and comes twice in autumn: one run a day.
    Store(Daily, [&](tSyncProfileBase& P) {
      P.ScheduledNormally = true;
      P.RepeatAfter = true;
      P.Days = 1;
      P.NextDateTime = Day + 2.5 / 24;
      P.OrigTimeOfDay = 2.5 / 24;
      P.HandleMissedJobs = false; // the fake day lies years after the last change
    });
    TFakeRunScheduler S(nullptr);
    S.ClockUTC = [&] { return Clock; };
    S.UpdateProfileList(Clock);
    const int32_t Row = S.FindSchedProfileW(UTF8Decode(Name));
    ASSERT_GE(Row, 0);
    ASSERT_TRUE(S.ReserveSchedulerMutex());
    S.FThisSchedulerRunning = true;
    Drive(S, Clock, Hours);
    const std::vector<TDateTime>& R = S.Runs[Name];
    // Runs 5 real minutes apart through the night: none skipped, none twice.
    const size_t Expected = size_t(std::lround(Hours * 12));
    ASSERT_GE(R.size(), Expected - 1);
    EXPECT_LE(R.size(), Expected + 1);
    EXPECT_LT((R.front() - Start) * 1440, 2);
    EXPECT_LT((End - R.back()) * 1440, 6);
    for (size_t i = 1; i < R.size(); ++i) {
      const double Gap = (R[i] - R[i - 1]) * 86400;
      EXPECT_NEAR(Gap, 300, 20.5) << "run " << i << " at " << UTF8Encode(DateTimeToStr(R[i]));
    }
    ASSERT_EQ(S.Runs[Daily].size(), 1u);
    const TDateTime DailyAt = UniversalToLocal(S.Runs[Daily][0]);
    EXPECT_GE(DailyAt, Day + 2.5 / 24) << UTF8Encode(DateTimeToStr(DailyAt));
    // In spring 02:30 reads as the hour after it.
    EXPECT_LE(DailyAt, Day + 3.5 / 24 + 0.5 / 1440) << UTF8Encode(DateTimeToStr(DailyAt));
    // Still scheduled at the end.
    // A copy: the packed row's fields may not be bound by reference.
    EXPECT_GT(TDateTime(S.SchedProfiles[size_t(Row)].schNextRun), Clock - 1.0 / 1440);
    S.FreeSchedulerMutex();
  }
}

TEST_F(SchedulerTick, RunOnceIsSavedUnscheduledAndDisabledNeverRuns) {
  SetZone("Europe/Berlin");
  TDateTime Clock = EncodeDate(2035, 6, 1) + 10.0 / 24;
  const TDateTime Start = Clock;
  Store("Once", [&](tSyncProfileBase& P) {
    P.ScheduledNormally = true;
    P.NextDateTime = UniversalToLocal(Start + 60.0 / 86400);
  });
  Store("Off", [&](tSyncProfileBase& P) {
    P.ScheduledNormally = true;
    P.RepeatAfter = true;
    P.Mins = 1;
    P.Disabled = true;
    P.NextDateTime = UniversalToLocal(Start + 60.0 / 86400);
  });
  TFakeRunScheduler S(nullptr);
  S.ClockUTC = [&] { return Clock; };
  S.UpdateProfileList(Clock);
  ASSERT_TRUE(S.ReserveSchedulerMutex());
  S.FThisSchedulerRunning = true;
  Drive(S, Clock, 1);
  EXPECT_EQ(S.Runs["Once"].size(), 1u);
  EXPECT_EQ(S.Runs.count("Off"), 0u);
  tSyncProfileBase Saved(u"Once");
  ASSERT_TRUE(Saved.ReadFromRegistry(false, false));
  EXPECT_FALSE(Saved.ScheduledNormally);
  // With nothing left to run the tick reads the list again, which leaves
  // both out.
  EXPECT_LT(S.FindSchedProfileW(u"Once"), 0);
  EXPECT_LT(S.FindSchedProfileW(u"Off"), 0);
}

// A run asked for on behalf of a user: that run, at the time asked, has
// the user's folder in its path; the profile's later runs have not.
class TUserRunRecordingScheduler : public TFakeRunScheduler {
public:
  using TFakeRunScheduler::TFakeRunScheduler;
  bool RunProfileObject(tProfile& P, int32_t RunID) override {
    Seen.push_back({NowUTCs(), P.UserEnvVars, UTF8Encode(P.RealRightPath)});
    return TFakeRunScheduler::RunProfileObject(P, RunID);
  }
  struct TSeenRun {
    TDateTime At;
    bool UserEnv;
    std::string Right;
  };
  std::vector<TSeenRun> Seen;
};

TEST_F(SchedulerTick, ARunForAUserHasTheUsersFoldersAndOnlyThatRun) {
  TDateTime Clock = EncodeDate(2035, 6, 1) + 10.0 / 24;
  const TDateTime Start = Clock;
  Store("ForUser", [&](tSyncProfileBase& P) {
    P.ScheduledNormally = true;
    P.RepeatAfter = true;
    P.Hours = 1;
    P.NextDateTime = UniversalToLocal(Start + 2.0 / 24);
    P.StoredRightPath = P.RightPath = u"$USERPROFILE/r/";
  });
  TUserRunRecordingScheduler S(nullptr);
  S.ClockUTC = [&] { return Clock; };
  S.UpdateProfileList(Clock);
  ASSERT_TRUE(S.ReserveSchedulerMutex());
  S.FThisSchedulerRunning = true;
  S.RunUserProfile(Start + 60.0 / 86400, u"ForUser", {u"someone", u"/home/someone", u"", u""});
  // A request for a name without a row runs nothing and leaves the folders
  // asked for the first alone.
  S.RunUserProfile(Start, u"NoSuchProfile", {u"x", u"/x", u"", u""});
  Drive(S, Clock, 2.5);
  ASSERT_GE(S.Seen.size(), 2u);
  EXPECT_LT(S.Seen[0].At, Start + 90.0 / 86400);
  EXPECT_TRUE(S.Seen[0].UserEnv);
  EXPECT_EQ(S.Seen[0].Right.rfind("/home/someone/r", 0), 0u) << S.Seen[0].Right;
  for (size_t i = 1; i < S.Seen.size(); ++i) {
    EXPECT_FALSE(S.Seen[i].UserEnv) << i;
    EXPECT_EQ(S.Seen[i].Right.find("/home/someone"), std::string::npos) << S.Seen[i].Right;
  }
  EXPECT_EQ(S.Runs.count("NoSuchProfile"), 0u);
}

TEST_F(SchedulerTick, ANextRunThatReadsEarlierLocallyNeverUnschedules) {
  // Berlin, 2:55 summer time on the night the clocks go back: five real
  // minutes on the local clock shows 2:00. The run stays scheduled, after
  // the one just due.
  SetZone("Europe/Berlin");
  TDateTime Clock = EncodeDate(2035, 10, 28) + 55.0 / 1440; // 00:55 UTC = 02:55 CEST
  const TDateTime Due = Clock;
  Store("Back", [&](tSyncProfileBase& P) {
    P.ScheduledNormally = true;
    P.RepeatAfter = true;
    P.Mins = 5;
    P.NextDateTime = UniversalToLocal(Due);
  });
  TFakeRunScheduler S(nullptr);
  S.ClockUTC = [&] { return Clock; };
  S.UpdateProfileList(Clock);
  ASSERT_EQ(S.SchedProfiles.size(), 1u);
  tSyncProfileBase P(u"Back");
  ASSERT_TRUE(P.ReadFromRegistry(false, false));
  S.CalculateTheNextTimeAndSaveProfile(P, 0, false, Due);
  EXPECT_NEAR((S.SchedProfiles[0].schNextRun - Due) * 86400, 300, 1);
  EXPECT_TRUE(P.ScheduledNormally);
}

TEST_F(SchedulerTick, WithoutTheRequiredConnectionADueRunWaitsForTheNextCheck) {
  // The identity page says "home-line"; the settings ask for "office".
  TinyHTTPServer Page(200, true, "home-line");
  WriteSettingValue(u"DetectInternetURL", UTF8Decode(Page.URL()), u"Main");
  const tProgramSettings Saved = ProgramSettings;
  ProgramSettings.DetectInternet = true;
  ProgramSettings.DetectInternetPositive = u"office";
  ProgramSettings.DetectInternetInterval = 10;
  // The check keeps real time: the scheduler's clock is real time too.
  TDateTime Clock = NowUTC();
  for (const char* N : {"Net", "NetFree"})
    Store(N, [&](tSyncProfileBase& P) {
      P.ScheduledNormally = true;
      P.RepeatAfter = true;
      P.Mins = 5;
      P.NextDateTime = UniversalToLocal(Clock + 2.0 / 86400);
      P.IgnoreInternetConnectivityCheck = std::string(N) == "NetFree";
    });
  TQuorvantaApp App(std::vector<UnicodeString>{});
  {
    TFakeRunScheduler S(&App);
    S.ClockUTC = [&] { return Clock; };
    S.UpdateProfileList(Clock);
    ASSERT_TRUE(S.ReserveSchedulerMutex());
    S.FThisSchedulerRunning = true;
    Clock += 3.0 / 86400;
    S.Timer1Timer();
    S.Timer1Timer();
    EXPECT_EQ(S.Runs.count("Net"), 0u);
    EXPECT_EQ(S.Runs["NetFree"].size(), 1u);
    // Checked once; the answer holds until the next check is due, and so
    // does the run.
    EXPECT_EQ(Page.Requests().size(), 1u);
    const int32_t Row = S.FindSchedProfileW(u"Net");
    ASSERT_GE(Row, 0);
    const TDateTime Next = S.SchedProfiles[size_t(Row)].schNextRun;
    EXPECT_NEAR((Next - App.LastInternetCheckUTC()) * 1440, 10, 2.0 / 60);
    tSyncProfileBase P(u"Net");
    ASSERT_TRUE(P.ReadFromRegistry(false, false));
    EXPECT_TRUE(P.ScheduledNormally);
    S.FreeSchedulerMutex();
  }
  ProgramSettings = Saved;
}

TEST_F(SchedulerTick, StopForTodayMovesEveryScheduledRowPastMidnight) {
  SetZone("Europe/Berlin");
  const TDateTime Day = EncodeDate(2035, 6, 6); // local
  TDateTime Clock = LocalToUniversal(Day + 15.0 / 24);
  auto Daily = [&](const char* Name, TDateTime LocalNext, int Days, int Hours) {
    Store(Name, [&](tSyncProfileBase& P) {
      P.ScheduledNormally = true;
      P.RepeatAfter = true;
      P.Days = Days;
      P.Hours = Hours;
      P.NextDateTime = LocalNext;
      P.OrigTimeOfDay = LocalNext - std::floor(LocalNext);
      // The fake days lie years after the profile's last change: not missed.
      P.HandleMissedJobs = false;
    });
  };
  Daily("Daily", Day + 18.0 / 24, 1, 0);
  Daily("Hourly", Day + 15.5 / 24, 0, 1);
  Daily("Old", Day + 9.0 / 24 + 1, 1, 0); // set three days back below
  Store("Manual", [](tSyncProfileBase&) {});
  TFakeRunScheduler S(nullptr);
  S.ClockUTC = [&] { return Clock; };
  S.UpdateProfileList(Clock);
  auto Row = [&](const char16_t* Name) -> TScheduledProfile& {
    const int32_t i = S.FindSchedProfileW(Name);
    EXPECT_GE(i, 0) << UTF8Encode(UnicodeString(Name));
    return S.SchedProfiles[size_t(std::max(i, 0))];
  };
  Row(u"Old").schNextRun = LocalToUniversal(Day - 3 + 9.0 / 24);
  // A profile that runs without a schedule has a row without a next run.
  TScheduledProfile M;
  M.schProfileNameUTF8.Set("Manual");
  S.SchedProfiles.push_back(M);
  ASSERT_TRUE(S.ReserveSchedulerMutex());
  S.FThisSchedulerRunning = true;
  S.DoStopForToday(Clock);
  EXPECT_NEAR((S.InactiveUntil - LocalToUniversal(Day + 1)) * 86400, 0, 0.5);
  auto LocalOf = [&](const char16_t* Name) { return UniversalToLocal(Row(Name).schNextRun); };
  EXPECT_NEAR((LocalOf(u"Daily") - (Day + 1 + 18.0 / 24)) * 1440, 0, 0.1);
  EXPECT_NEAR((LocalOf(u"Old") - (Day + 1 + 9.0 / 24)) * 1440, 0, 0.1);
  EXPECT_GE(LocalOf(u"Hourly"), Day + 1);
  EXPECT_LT(LocalOf(u"Hourly"), Day + 1 + 1.0 / 24 + 1.0 / 1440);
  EXPECT_EQ(double(Row(u"Manual").schNextRun), 0) << "an unscheduled row got a run";
  // Nothing starts before midnight; the hourly profile right after it.
  Drive(S, Clock, 8.9);
  for (const auto& [Name, At] : S.Runs)
    ADD_FAILURE() << Name << " ran at " << UTF8Encode(DateTimeToStr(UniversalToLocal(At[0])));
  Drive(S, Clock, 1.2);
  ASSERT_EQ(S.Runs["Hourly"].size(), 1u);
  EXPECT_GE(S.Runs["Hourly"][0], LocalToUniversal(Day + 1));
  EXPECT_EQ(S.Runs.count("Manual"), 0u);
  // Asked of the tick: the next tick stops the rest of that day.
  S.StopForToday = Clock;
  S.Timer1Timer();
  EXPECT_EQ(S.StopForToday, 0);
  EXPECT_NEAR((S.InactiveUntil - LocalToUniversal(Day + 2)) * 86400, 0, 0.5);
  EXPECT_GE(TDateTime(Row(u"Hourly").schNextRun), S.InactiveUntil);
  S.FreeSchedulerMutex();
}

// A monitor's notices reach the row queued for the tick while the scheduler
// receives them, and at once when it does not; either way on the
// scheduler's clock (UTC), not the monitor's local one.
TEST_F(SchedulerTick, MonitorNoticesMoveTheRowOnTheSchedulersClock) {
  SetZone("Europe/Berlin");
  fs::create_directories(Tmp.path() + "/l");
  fs::create_directories(Tmp.path() + "/r");
  Store("Watched", [](tSyncProfileBase& P) {
    P.MonitorChanges = true;
    P.RealtimeDelaySeconds = 10;
  });
  // Far from the real clock: a local time taken for UTC would show.
  TDateTime Clock = EncodeDate(2035, 6, 6) + 12.0 / 24;
  TFakeRunScheduler S(nullptr);
  S.ClockUTC = [&] { return Clock; };
  S.UpdateProfileList(Clock);
  const int32_t i = S.FindSchedProfileW(u"Watched");
  ASSERT_GE(i, 0);
  S.StartMonitors();
  std::unique_ptr<tProfile> P = S.CreateOneProfileW(u"Watched");
  ASSERT_TRUE(P);
  TdmCheckNetwork* M = S.Monitors().FindOrCreateNetworkMonitor(u"Watched", P.get());
  ASSERT_NE(M, nullptr);
  TCheckNetworkThread* T = M->Thread.get();
  // The monitor says it watches; nothing else comes from it meanwhile.
  bool Watching = false;
  for (int n = 0; n < 250 && !Watching; ++n) {
    for (const auto& [Th, State] : S.Monitors().TakeNotices())
      Watching = Watching || (Th == T && State == 2);
    if (!Watching) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(Watching);
  auto Next = [&] { return TDateTime(S.SchedProfiles[size_t(i)].schNextRun); };
  S.SchedProfiles[size_t(i)].schNextRun = WaitingForChanges;
  S.NotifyNetworkAvailability(T, 3);
  EXPECT_EQ(Next(), WaitingForChanges) << "applied before the tick";
  S.ProcessMonitorNotices();
  EXPECT_NEAR((Next() - Clock) * 86400, 10, 0.5);
  // Without the queue the notice is applied in the caller's thread.
  S.Monitors().StopReceivingNotices();
  const TDateTime Opens = UniversalToLocal(Clock) + 1.0 / 24; // local
  T->nextgoodtime = Opens;
  S.NotifyNetworkAvailability(T, 4);
  EXPECT_NEAR((Next() - LocalToUniversal(Opens)) * 86400, 0, 0.5);
  EXPECT_NEAR((Next() - Clock) * 1440, 60, 0.1);
  S.StopMonitors();
}

TEST_F(SchedulerTick, AStartWithAnInactivePeriodPlansAfterIt) {
  SetZone("Europe/Berlin");
  const TDateTime Day = EncodeDate(2035, 6, 6);
  TDateTime Clock = LocalToUniversal(Day + 10.0 / 24);
  Store("Quarter", [&](tSyncProfileBase& P) {
    P.ScheduledNormally = true;
    P.RepeatAfter = true;
    P.Mins = 15;
    P.NextDateTime = Day + 10.25 / 24;
  });
  TFakeRunScheduler S(nullptr);
  S.ClockUTC = [&] { return Clock; };
  S.UpdateProfileList(Clock);
  TScheduledProfile W;
  W.schProfileNameUTF8.Set("Waiting");
  W.schNextRun = MarkerWaitingForResource;
  S.SchedProfiles.push_back(W);
  const TDateTime Until = LocalToUniversal(Day + 12.1 / 24);
  S.StartScheduler(u"test", Until);
  ASSERT_TRUE(S.Running());
  const TDateTime Q = S.SchedProfiles[size_t(S.FindSchedProfileW(u"Quarter"))].schNextRun;
  EXPECT_GE(Q, Until);
  EXPECT_LE((Q - Until) * 1440, 15.01);
  EXPECT_EQ(TDateTime(S.SchedProfiles[size_t(S.FindSchedProfileW(u"Waiting"))].schNextRun), Until);
  S.StopScheduler(u"test", true);
}

TEST_F(SchedulerTick, TheRebuildFindsTheProfilesNotRunForTooLong) {
  const TDateTime Ref = EncodeDate(2035, 6, 6) + 12.0 / 24; // local
  auto Warned = [&](const char* Name, int Days, double DaysAgo) {
    Store(Name, [&](tSyncProfileBase& P) {
      P.WarnIfNotRunForDays = Days;
      P.LastRun = Ref - DaysAgo;
    });
  };
  Warned("Late", 3, 5);
  Warned("Recent", 3, 1);
  Warned("Never warned", 0, 30);
  Warned("Reported", 3, 5); // its row knows a run an hour ago
  TQuorvantaApp App(std::vector<UnicodeString>{});
  TdmScheduler S(&App);
  TScheduledProfile R;
  R.schProfileNameUTF8.Set("Reported");
  R.schLastRun = LocalToUniversal(Ref - 1.0 / 24);
  R.schLastStatusReceived = R.schLastRun;
  R.schLastRunResultUTF8.Set("ok");
  R.schFlags = schRunning; // kept in the table while running
  S.SchedProfiles.push_back(R);
  UpdateProfileListCore(&App, Ref, &S);
  ASSERT_TRUE(App.WarnJobsNotRun);
  EXPECT_EQ(App.WarnJobsNotRun->Text(), u"Late\r\n");
  EXPECT_NEAR(App.warnOldestLastRun, Ref - 5, 1e-6);
  EXPECT_NEAR(App.warnNewestLastRun, Ref - 5, 1e-6);
  // Every profile with a warning, overdue or not; each once.
  App.IncludeAllWarnableJobs = true;
  UpdateProfileListCore(&App, Ref, &S);
  ASSERT_TRUE(App.WarnJobsNotRun);
  EXPECT_EQ(App.WarnJobsNotRun->Count(), 3);
  EXPECT_EQ(App.WarnJobsNotRun->IndexOf(u"Never warned"), -1);
  EXPECT_NEAR(App.warnOldestLastRun, Ref - 5, 1e-6);
  EXPECT_NEAR(App.warnNewestLastRun, Ref - 1, 1e-6);
}

TEST_F(SchedulerTick, AShutdownAfterARunIsTheServicesAndNeverStopsTheTick) {
  SetZone("Europe/Berlin");
  // A "shutdown" of the test's own first in the path records its arguments.
  const std::string Bin = Tmp.path() + "/bin";
  fs::create_directories(Bin);
  // The arguments appear whole: the test reads them as soon as the file is there.
  WriteFileText(Bin + "/shutdown", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + Bin +
                                       "/args.tmp\" && mv \"" + Bin + "/args.tmp\" \"" + Bin +
                                       "/args\"\n");
  chmod((Bin + "/shutdown").c_str(), 0700);
  const std::string OldPath = getenv("PATH");
  setenv("PATH", (Bin + ":" + OldPath).c_str(), 1);
  TDateTime Clock = EncodeDate(2035, 6, 6) + 10.0 / 24;
  Store("Off after", [&](tSyncProfileBase& P) {
    P.ScheduledNormally = true;
    P.RepeatAfter = true;
    P.Mins = 1;
    P.ShutDownWhenRunViaScheduler = true;
    P.NextDateTime = UniversalToLocal(Clock + 30.0 / 86400);
  });
  TQuorvantaApp App(std::vector<UnicodeString>{});
  ProgramSettings.SeparateProcesses = 2;
  {
    // The console scheduler: the request is dropped, the runs go on; the
    // profile that asks for a shutdown runs in the tick even with runner
    // processes configured.
    TFakeRunScheduler S(&App);
    S.ClockUTC = [&] { return Clock; };
    S.UpdateProfileList(Clock);
    ASSERT_TRUE(S.UseSeparateProcess);
    ASSERT_TRUE(S.ReserveSchedulerMutex());
    S.FThisSchedulerRunning = true;
    // As a run that ended in a run thread asks.
    ASSERT_TRUE(tSyncProfileRun::ShutdownRequestHook);
    tSyncProfileRun::ShutdownRequestHook(u"Off after");
    EXPECT_EQ(App.NeedToShutdownNow.load(), 1);
    Drive(S, Clock, 0.05);
    EXPECT_EQ(App.NeedToShutdownNow.load(), 0);
    EXPECT_GE(S.Runs["Off after"].size(), 2u);
    EXPECT_FALSE(fs::exists(Bin + "/args"));
    EXPECT_FALSE(InShutDown);
    S.FreeSchedulerMutex();
  }
  {
    // The service shuts the computer down in five minutes and ends.
    CommandLineState.RunningAsService = true;
    TFakeRunScheduler S(&App);
    S.ClockUTC = [&] { return Clock; };
    S.UpdateProfileList(Clock);
    ASSERT_TRUE(S.ReserveSchedulerMutex());
    S.FThisSchedulerRunning = true;
    App.RequestShutdownAfter(u"Off \"after\"; rm -rf /");
    S.Timer1Timer();
    CommandLineState.RunningAsService = false;
    EXPECT_TRUE(InShutDown);
    InShutDown = false;
    for (int i = 0; i < 100 && !fs::exists(Bin + "/args"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(ReadFileText(Bin + "/args"),
              "-P\n+5\nQuorvanta shutdown configured after profile Off \"after\"; rm -rf /. The "
              "shutdown can be canceled by typing shutdown -c in a command prompt.\n");
    S.FreeSchedulerMutex();
  }
  setenv("PATH", OldPath.c_str(), 1);
}

TEST_F(SchedulerTick, TheSpeedLimiterLivesAsLongAsTheScheduler) {
  WriteSettingValue(u"UseGlobalSpeedLimiter", u"Y", u"Main");
  WriteSettingValue(u"Backup", u"4", u"GroupSpeedLimits");
  const tProgramSettings Saved = ProgramSettings;
  TQuorvantaApp App(std::vector<UnicodeString>{});
  // The program settings bring the group limits along.
  LoadProgramSettings(ProgramSettings);
  ASSERT_TRUE(ProgramSettings.UseGlobalSpeedLimiter);
  TSpeedLimitJob Job;
  {
    TdmScheduler S(&App);
    EXPECT_FALSE(SpeedLimiter().Finalized());
    Job.SpeedLimiterGroupID = SpeedLimiter().GetGroupID(u"Backup nightly");
    EXPECT_EQ(Job.SpeedLimiterGroupID, 0);
    EXPECT_NEAR(SpeedLimiter().GetMySpeedLimit(Job, false), 4, 1e-9);
  }
  // After the scheduler only the profile's own limit applies.
  EXPECT_TRUE(SpeedLimiter().Finalized());
  EXPECT_EQ(SpeedLimiter().GetMySpeedLimit(Job, false), NoSpeedLimit);
  EXPECT_EQ(SpeedLimiter().GetGroupID(u"Backup nightly"), -1);
  {
    // A scheduler started again has its limiter back, groups and all.
    TdmScheduler S(&App);
    EXPECT_EQ(SpeedLimiter().GetGroupID(u"Backup nightly"), 0);
    EXPECT_NEAR(SpeedLimiter().GetMySpeedLimit(Job, false), 4, 1e-9);
  }
  ProgramSettings = Saved;
  SpeedLimiter().Reset();
}

// ---- the tables ----

TEST(ScheduledProfileRow, LayoutAndNamesAreByteExact) {
  const struct {
    size_t Offset, Expected;
  } Fields[] = {
      {offsetof(TScheduledProfile, schOrigNextRun), 8},
      {offsetof(TScheduledProfile, schProfileNameUTF8), 16},
      {offsetof(TScheduledProfile, schLeftPathUTF8), 272},
      {offsetof(TScheduledProfile, schRightPathUTF8), 528},
      {offsetof(TScheduledProfile, schLastRun), 784},
      {offsetof(TScheduledProfile, schMinimumNextRun), 792},
      {offsetof(TScheduledProfile, schMinimumInterval), 800},
      {offsetof(TScheduledProfile, schLastImportantProgressReceived), 808},
      {offsetof(TScheduledProfile, schLastStatusReceived), 816},
      {offsetof(TScheduledProfile, schLastRunResultUTF8), 824},
      {offsetof(TScheduledProfile, schLastRunID), 1076},
      {offsetof(TScheduledProfile, schUserEnvVars), 1080},
      {offsetof(TScheduledProfile, schFlags), 1081},
      {offsetof(TScheduledProfile, schHasBeenNotifiedOfChanges), 1082},
      {offsetof(TScheduledProfile, schPipeNum), 1083},
  };
  for (const auto& F : Fields)
    EXPECT_EQ(F.Offset, F.Expected);
  TScheduledProfile R;
  // Cut at 251 bytes, never inside a character.
  R.schLastRunResultUTF8.Set(std::string(250, 'x') + "\xC3\xA4" + "yy");
  EXPECT_EQ(int(R.schLastRunResultUTF8.Len), 250);
  TdmScheduler S(nullptr);
  R.schProfileNameUTF8.Set("Docs");
  S.SchedProfiles.push_back(R);
  EXPECT_EQ(S.FindSchedProfileW(u"Docs"), 0);
  EXPECT_EQ(S.FindSchedProfileW(u"docs"), -1); // names are bytes
}

TEST(RunningProfiles, RegisterRemoveAndTheBlockAfterAnEnd) {
  TdmScheduler S(nullptr);
  TDateTime Clock = EncodeDate(2026, 6, 1) + 10.0 / 24;
  S.ClockUTC = [&] { return Clock; };
  TScheduledProfile R;
  R.schProfileNameUTF8.Set("A");
  R.schNextRun = Clock + 15.0 / 1440;
  R.schMinimumInterval = 1.0 / 24;
  S.SchedProfiles.push_back(R);
  S.AddRunningProfileW(u"A", Clock, Clock, 0, 5, false);
  S.AddRunningProfileW(u"A", Clock, Clock, 0, 7, false);
  ASSERT_EQ(S.RunningProcesses.size(), 1u);
  EXPECT_EQ(S.RunningProcesses[0].RunID, 7);
  EXPECT_EQ(S.LastRemovedList[u"A"].RemovedRunID, 5);
  EXPECT_TRUE(S.SchedProfiles[0].schFlags & schRunning);
  // A removal for another run of the profile removes nothing.
  S.RemoveRunningProcessW(u"A", 9, false);
  EXPECT_EQ(S.RunningProcesses.size(), 1u);
  // The end of run 7 with the minimum interval: the next run moves on.
  S.RemoveRunningProfile(0, 0, true, false, 7);
  EXPECT_TRUE(S.RunningProcesses.empty());
  EXPECT_FALSE(S.SchedProfiles[0].schFlags & schRunning);
  EXPECT_NEAR((S.SchedProfiles[0].schNextRun - Clock) * 24, 1, 1e-6);
  // A late report of run 7 is refused; run 8 registers.
  S.AddRunningProfileW(u"A", Clock, Clock, 0, 7, true);
  EXPECT_TRUE(S.RunningProcesses.empty());
  S.AddRunningProfileW(u"A", Clock, Clock, 0, 8, true);
  EXPECT_EQ(S.RunningProcesses.size(), 1u);
  // Known as running only in its first second, without a thread or lock.
  EXPECT_TRUE(S.CheckIfRunning(u"A"));
  Clock += 2.0 / 86400;
  EXPECT_FALSE(S.CheckIfRunning(u"A"));
  // A runner still starting keeps the profile running until it ends.
  const TProcessHandle Runner = StartRunnerProcess(u"/bin/sleep", {u"0.5"});
  ASSERT_NE(Runner, 0);
  S.RunningProcesses[0].Process = int64_t(Runner);
  EXPECT_TRUE(S.CheckIfRunning(u"A"));
  uint32_t Code = 1;
  ASSERT_TRUE(WaitForProcessExit(Runner, 10000, Code));
  EXPECT_FALSE(S.CheckIfRunning(u"A"));
  S.RunningProcesses[0].Process = 0;
  CloseProcessHandle(Runner);
  EXPECT_EQ(S.GetLastStatusTime(u"nobody"), 0);
}

TEST(RunningProfiles, TheLastStatusTimeIsReadWhileTheTableIsSwapped) {
  // A monitor thread asks while the main thread replaces the table, as a
  // rebuild does; the reader never sees a table half swapped.
  TdmScheduler S(nullptr);
  std::atomic<bool> Stop{false};
  std::atomic<int64_t> Seen{0};
  std::thread Reader([&] {
    while (!Stop)
      if (S.GetLastStatusTime(u"P7") == 7) ++Seen;
  });
  for (int Round = 0; Round < 2000; ++Round) {
    std::vector<TScheduledProfile> New(size_t(8 + Round % 8));
    for (size_t i = 0; i < New.size(); ++i) {
      New[i].schProfileNameUTF8.Set("P" + std::to_string(i));
      New[i].schLastStatusReceived = double(i);
    }
    S.SchedLocker.EnterArrayStable();
    S.SchedProfiles.swap(New);
    S.SchedLocker.SetElementCount(S.SchedProfiles.size());
  }
  Stop = true;
  Reader.join();
  EXPECT_GT(Seen.load(), 0);
}

TEST(SchedulerMutex, HeldOnceAndFreedByStop) {
  {
    TdmScheduler A(nullptr), B(nullptr);
    A.StartScheduler(u"test", 0);
    EXPECT_TRUE(A.Running());
    EXPECT_FALSE(A.ReserveSchedulerMutex()); // already ours
    EXPECT_TRUE(A.MutexCanBeReserved());
    B.StartScheduler(u"test", 0);
    EXPECT_FALSE(B.Running());
    EXPECT_FALSE(B.HoldsSchedulerMutex());
    A.StopScheduler(u"test", true);
    EXPECT_FALSE(A.HoldsSchedulerMutex());
    B.StartScheduler(u"test", 0);
    EXPECT_TRUE(B.Running());
    B.StopScheduler(u"test", true);
  }
}

} // namespace

namespace {

// ---- run threads ----

class RunThreadsTest : public ProgramOnFoldersTest {};

TEST_F(RunThreadsTest, AbortingOneRunLeavesTheOtherRunning_Slow) {
  MakeSides();
  // Each run waits in its run-before command until told to stop.
  const std::string A = Unique("ThrA"), B = Unique("ThrB");
  for (const std::string& N : {A, B})
    StoreProfile(N, "left", "right-" + N.substr(0, 4),
                 [&](tSyncProfileBase& P) { P.ExecuteBefore = WaitForFileCommand("go"); });
  QVUseIniWrite = new TQVIniFile(UTF8Decode(Ini));
  QVUseIniRead = nullptr;
  std::vector<std::string> Ended;
  std::mutex M;
  auto OnEnd = [&](const UnicodeString& N, int32_t, TDateTime, const UnicodeString& R) {
    std::lock_guard<std::mutex> L(M);
    Ended.push_back(UTF8Encode(N) + ": " + UTF8Encode(R));
  };
  ASSERT_TRUE(RunProfileInThread(UTF8Decode(A), false, 1, OnEnd));
  ASSERT_TRUE(RunProfileInThread(UTF8Decode(B), false, 2, OnEnd));
  // A second start of a running profile starts nothing.
  EXPECT_FALSE(RunProfileInThread(UTF8Decode(A), false, 3, OnEnd));
  EXPECT_TRUE(FindRunThreadByName(UTF8Decode(A)));
  EXPECT_FALSE(FindRunThreadByName(UTF8Decode(Unique("thra")))); // the whole name, case counts
  // The runs report to the main thread: it serves them while the test waits.
  auto WaitFor = [](const std::function<bool()>& Done) {
    for (int i = 0; i < 600 && !Done(); ++i) {
      Application()->ProcessMessages();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return Done();
  };
  // Once both hold their profile, abort A alone.
  EXPECT_TRUE(WaitFor([&] { return AbortRunThreadByName(UTF8Decode(A)); }));
  EXPECT_TRUE(WaitFor([&] { return !FindRunThreadByName(UTF8Decode(A)); }));
  EXPECT_TRUE(FindRunThreadByName(UTF8Decode(B))) << "B was stopped with A";
  EXPECT_FALSE(ProgramAbortFlag);
  WriteFileText(Dir + "/go", "");
  EXPECT_TRUE(WaitFor([&] { return !AnyProfileRunningInThreads(); }));
  EXPECT_TRUE(AbortRunThreadsAndWait(10000));
  std::lock_guard<std::mutex> L(M);
  ASSERT_EQ(Ended.size(), 2u);
  EXPECT_EQ(GetRunThreadStatusText(UTF8Decode(A)), u"Profile not running");
  DoneQVUtilsSettings();
}

TEST_F(RunThreadsTest, ARunTakesTheSettingsPriorityAndReportsItselfByName_Slow) {
  MakeSides();
  // A name that is markup and a query string at once.
  const std::string A = Unique("Thr <b>?&x=1");
  StoreProfile(A, "left", "right", [&](tSyncProfileBase& P) {
    // The run-before command runs in the run thread and inherits its nice
    // value.
    P.ExecuteBefore = UTF8Decode("sh -c \"nice > " + Dir + "/nice.txt; while [ ! -e " + Dir +
                                 "/go ] && [ -d " + Dir + " ]; do sleep 0.05; done\"");
  });
  QVUseIniWrite = new TQVIniFile(UTF8Decode(Ini));
  QVUseIniRead = nullptr;
  const uint8_t OldPriority = ProgramSettings.ThreadPriority;
  ProgramSettings.ThreadPriority = 1; // lowest: nice 10
  // Set before the run starts: its thread reads the folder of the logs.
  const UnicodeString OldLogs = ProgramSettings.LogFolder;
  ProgramSettings.LogFolder = UTF8Decode(Dir + "/logs");
  const UnicodeString Name = UTF8Decode(A);
  ASSERT_TRUE(RunProfileInThread(Name, false, 5));
  auto WaitFor = [](const std::function<bool()>& Done) {
    for (int i = 0; i < 600 && !Done(); ++i) {
      Application()->ProcessMessages();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return Done();
  };
  ASSERT_TRUE(WaitFor([&] { return fs::exists(Dir + "/nice.txt"); }));
  EXPECT_TRUE(WaitFor([&] { return ReadFileText(Dir + "/nice.txt") == "10\n"; }))
      << ReadFileText(Dir + "/nice.txt");
  AnsiString Tag;
  EXPECT_TRUE(FindRunThreadByName(Name, &Tag));
  EXPECT_FALSE(Tag.empty());
  const std::string Html = UTF8Encode(RunThreadsStatusHtml());
  const std::string Shown = "Thr &lt;b&gt;?&amp;x=1 " + std::to_string(getpid());
  EXPECT_NE(Html.find("<b>Run ID#5: " + Shown + "</b><br>"), std::string::npos) << Html;
  const std::string Link = "Thr%20%3Cb%3E%3F%26x=1%20" + std::to_string(getpid());
  EXPECT_NE(Html.find("<a HREF=\"report_" + Link +
                      "\">Diagnose Activity</a>  or  <a HREF=\"cancel_" + Link +
                      "\">Cancel Job</a><br><br>"),
            std::string::npos)
      << Html;
  EXPECT_EQ(Html.find("<b>?"), std::string::npos) << "the name became markup";
  // The report is written from what the run published while it waits for
  // its command.
  UnicodeString Why;
  EXPECT_TRUE(RunThreadReportByName(Name, u"T1", &Why)) << UTF8Encode(Why);
  int Reports = 0;
  for (const auto& E : fs::directory_iterator(Dir + "/logs"))
    if (E.path().filename().string().ends_with(".activityreport-T1.txt")) ++Reports;
  EXPECT_EQ(Reports, 1);
  const std::string Status = UTF8Encode(GetRunThreadStatusText(Name));
  EXPECT_NE(Status.find("Activity Report for Profile \"" + A + "\""), std::string::npos) << Status;
  WriteFileText(Dir + "/go", "");
  EXPECT_TRUE(WaitFor([&] { return !AnyProfileRunningInThreads(); }));
  // Asked once the run is over: a clear answer at once, no report.
  EXPECT_FALSE(RunThreadReportByName(Name, u"T2", &Why));
  EXPECT_EQ(Why, u"Profile not running: " + Name);
  for (const auto& E : fs::directory_iterator(Dir + "/logs"))
    EXPECT_FALSE(E.path().filename().string().ends_with(".activityreport-T2.txt"));
  EXPECT_EQ(GetRunThreadStatusText(Name), u"Profile not running");
  EXPECT_TRUE(AbortRunThreadsAndWait(10000));
  EXPECT_EQ(RunThreadsStatusHtml(), u"No more running profiles in this process.");
  // The run thread reads the settings: they change back only once it ended.
  ProgramSettings.ThreadPriority = OldPriority;
  ProgramSettings.LogFolder = OldLogs;
  DoneQVUtilsSettings();
}

} // namespace
