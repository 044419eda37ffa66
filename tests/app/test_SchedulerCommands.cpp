// Commands on runs and on the scheduler, activity reports and the status
// page's lists of what runs.
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <iostream>

#include "AppTestSupport.h"
#include "BasicsPaths.h"
#include "JvThreadTimer.h"
#include "QVApplication.h"
#include "QVIniFiles.h"
#include "QVUtilsSettings.h"
#include "QuorvantaAppUnit.h"
#include "SyncCommTypes.h"
#include "StartedApp.h"
#include "SyncProfileBaseClass.h"
#include "SyncProfileSettingsDefaults.h"
#include "SyncScheduler.h"
#include "SyncThread.h"

namespace {

struct TCommandCase {
  uint8_t Msg;
  const char16_t* Answer; // nullptr: the caller's text stays
  int32_t QueueBit;       // 0: nothing queued
};

TEST(SchedulerCommandMessages, EachMessageIsQueuedAnsweredOrLeftAlone) {
  const TCommandCase Cases[] = {
      {msgUpdateProfileListAndStartTimer, u"Command accepted", cqUpdateProfileListAndStartTimer},
      {msgStopTimer, u"Command accepted", cqStopTimer},
      {msgEndTimerProcess, u"Command accepted", cqEndTimerProcess},
      {msgStopAll, u"Command accepted", cqStopAll},
      {msgUpdateProfileListWithINI, u"Command accepted", cqUpdateProfileListWithINI},
      {msgStopTimerAndClosePipe, u"Command accepted", cqStopTimerAndClosePipe},
      {msgUpdateProfileDetails, nullptr, 0},
      // Without an application that is ready nothing is started or read.
      {msgStartTimer, nullptr, 0},
      {msgUpdateProgramSettings, nullptr, 0},
      {msgUpdateSoftware, u"Update software feature not implemented", 0},
      {msgReinstallSoftware, u"Update software feature not implemented", 0},
      {msgUpgradeSoftware, u"Update software feature not implemented", 0},
      {msgNone, u"Unrecognized command", 0},
      {msgEnquireGrid, u"Unrecognized command", 0},
      {msgCancelProfile, u"Unrecognized command", 0},
      {msgGetProfileINI, u"Unrecognized command", 0},
      {msgPauseProfile, u"Unrecognized command", 0},
      {msgResumeProfile, u"Unrecognized command", 0},
  };
  for (const TCommandCase& C : Cases) {
    TdmScheduler S(nullptr);
    UnicodeString Answer = u"as given";
    S.ProcessSyncCommand(C.Msg, u"P", Answer);
    EXPECT_EQ(Answer, C.Answer ? UnicodeString(C.Answer) : UnicodeString(u"as given"))
        << int(C.Msg);
    EXPECT_EQ(S.CommandQueue.load(), C.QueueBit) << int(C.Msg);
    EXPECT_FALSE(S.Timer1->Enabled()) << int(C.Msg);
  }
}

TEST(SchedulerCommandMessages, StartTimerWhileTheTimerRunsRestartsNothing) {
  TQuorvantaApp App(std::vector<UnicodeString>{});
  TdmScheduler S(&App);
  App.AppIsReady = true;
  S.Timer1->SetEnabled(true);
  const TDateTime Since = S.TimerRunningSince;
  UnicodeString Answer;
  S.ProcessSyncCommand(msgStartTimer, UnicodeString(), Answer);
  EXPECT_EQ(Answer, u"Scheduler Already Running");
  EXPECT_TRUE(S.Timer1->Enabled());
  EXPECT_EQ(S.TimerRunningSince, Since);
  EXPECT_FALSE(S.Running());
  S.Timer1->SetEnabled(false);
  App.AppIsReady = false;
}

// A run that holds no running mutex runs nowhere: its entry goes, still
// marked as running in the table or not, and nothing is sent.
TEST(SchedulerRunControl, ARunThatRunsNowhereOnlyLosesItsStaleEntry) {
  for (int Kind = 0; Kind < 3; ++Kind) {
    TdmScheduler S(nullptr);
    TScheduledProfile R;
    R.schProfileNameUTF8.Set("Stale");
    S.SchedProfiles.push_back(R);
    S.AddRunningProfileW(u"Stale", S.NowUTCs(), S.NowUTCs(), 0, 4, false);
    ASSERT_EQ(S.RunningProcesses.size(), 1u);
    ASSERT_TRUE(S.SchedProfiles[0].schFlags & schRunning);
    if (Kind == 0)
      S.CancelParallelProfileW(u"Stale");
    else
      EXPECT_FALSE(S.PauseResumeProfile(u"Stale", Kind == 2)) << Kind;
    EXPECT_TRUE(S.RunningProcesses.empty()) << Kind;
    EXPECT_FALSE(S.SchedProfiles[0].schFlags & schRunning) << Kind;
  }
}

// ---- activity reports ----

class ActivityReportsTest : public ::testing::Test {
protected:
  void SetUp() override {
    S.ActivityReportFolder = [this] { return UTF8Decode(Logs); };
    S.ActivityReportWaitStepMs = 1;
    std::filesystem::create_directories(Logs);
  }
  // A report file with Text, modified Age seconds ago.
  void Report(const std::string& Name, const std::string& Text, int Age) {
    WriteFileText(Logs + "/" + Name, Text);
    const time_t T = time(nullptr) - Age;
    utimbuf B{T, T};
    utime((Logs + "/" + Name).c_str(), &B);
  }
  TempDir Tmp{"qvactrep"};
  const std::string Logs = Tmp.path() + "/logs";
  TdmScheduler S{nullptr};
};

TEST_F(ActivityReportsTest, WithoutAnAnswerTheNewestEarlierReportOfThatProfileIsTaken) {
  Report("Docs.activityreport-first.txt", "old report\r\n", 300);
  Report("Docs.activityreport-second.txt", "new report \xc3\xa4\r\n", 60);
  // Another profile whose name begins with this one, and a newer file.
  Report("Docs2.activityreport-third.txt", "not this profile", 1);
  Report("Docs.activityreport-x.log", "not a report", 1);
  EXPECT_EQ(S.GetActivityReport(u"Docs", true), u"Docs.activityreport-second.txt");
  EXPECT_EQ(S.GetActivityReport(u"Docs", false), u"new report \u00e4\r\n");
  EXPECT_EQ(S.GetActivityReport(u"Docs2", true), u"Docs2.activityreport-third.txt");
}

TEST_F(ActivityReportsTest, AProfileWithoutReportsGetsTheNotAvailableText) {
  Report("Other.activityreport-1.txt", "x", 1);
  EXPECT_EQ(S.GetActivityReport(u"Docs", false), u"No activity report is available for Docs");
  EXPECT_EQ(S.GetActivityReport(u"Docs", true), u"No activity report is available for Docs");
  // A name that is no valid file name is looked for in its safe form.
  Report("a-b.activityreport-1.txt", "safe", 1);
  EXPECT_EQ(S.GetActivityReport(u"a/b", false), u"safe");
}

// ---- the status page's lists ----

TEST(SchedulerStatusLists, EmptyTablesGiveTheHeadingsAlone) {
  TdmScheduler S(nullptr);
  EXPECT_EQ(S.ListScheduledProfiles(), u"<b>Scheduled Profiles: 0</b><br>");
  EXPECT_EQ(S.ListRunningProfiles(), u"<b>Profiles Running Externally: 0</b><br>");
}

TEST(SchedulerStatusLists, EveryNameAndTextIsEscaped) {
  TdmScheduler S(nullptr);
  const std::string Hostile = "<script>&\"'";
  TScheduledProfile R;
  R.schProfileNameUTF8.Set(Hostile);
  R.schLeftPathUTF8.Set("/l/<img src=x>");
  R.schRightPathUTF8.Set("/r/&amp;");
  R.schLastRunResultUTF8.Set("</b>done");
  R.schNextRun = MarkerMonitoring;
  S.SchedProfiles.push_back(R);
  S.AddRunningProfileW(UTF8Decode(Hostile), S.NowUTCs(), S.NowUTCs(), 0, 9, false);
  const std::string Sched = UTF8Encode(S.ListScheduledProfiles());
  const std::string Running = UTF8Encode(S.ListRunningProfiles());
  const std::string Escaped = "&lt;script&gt;&amp;&quot;&apos;";
  EXPECT_EQ(Sched.rfind("<b>Scheduled Profiles: 1</b><br>" + Escaped + "<br>Next Run: ", 0), 0u)
      << Sched;
  EXPECT_NE(Sched.find("Left: /l/&lt;img src=x&gt;, Right: /r/&amp;amp;<br>"), std::string::npos)
      << Sched;
  EXPECT_NE(Sched.find("Last Result: &lt;/b&gt;done, Running: Y<br><br>"), std::string::npos)
      << Sched;
  EXPECT_EQ(Running.rfind("<b>Profiles Running Externally: 1</b><br>" + Escaped +
                              ", RunID: 9, "
                              "StartedAt: ",
                          0),
            0u)
      << Running;
  for (const std::string& L : {Sched, Running}) {
    EXPECT_EQ(L.find("<script"), std::string::npos) << L;
    EXPECT_EQ(L.find("<img"), std::string::npos) << L;
    EXPECT_EQ(L.find('\''), std::string::npos) << L;
  }
}

} // namespace

namespace {

// ---- from another console ----

class RunControlProgram : public ProgramOnFoldersTest {
protected:
  // A scheduled profile whose run waits in its run-before command until
  // the file Go exists.
  void StoreWaiting(const std::string& Name, const std::string& Right, const std::string& Go) {
    StoreProfile(Name, "left", Right, [&](tSyncProfileBase& P) {
      P.ScheduledNormally = true;
      P.RepeatAfter = true;
      P.Secs = 3600;
      P.NextDateTime = Now();
      P.ExecuteBefore = WaitForFileCommand(Go);
    });
  }
  TAppRun Control(const std::string& Switch, const std::string& Name) {
    return Run({Switch + Name, "/INI=" + Ini});
  }
};

TEST_F(RunControlProgram, AnotherConsoleSeesTheRunsAndPausesResumesAndCancelsThem_Slow) {
  MakeSides();
  ShowRunnerLines();
  const std::string A = Unique("CtlA"), B = Unique("CtlB");
  StoreWaiting(A, "right-a", "go-a");
  StoreWaiting(B, "right-b", "go-b");
  TStartedApp App({"/INI=" + Ini}, Home, Dir);
  ASSERT_TRUE(App.ReadUntil(
      [&] {
        return App.Output.find("[" + A + "]: Vorbereitung") != std::string::npos &&
               App.Output.find("[" + B + "]: Vorbereitung") != std::string::npos;
      },
      std::chrono::seconds(60)))
      << App.Output;
  const TAppRun Status = Run({"/STATUS", "/INI=" + Ini});
  EXPECT_EQ(Status.Exit, 0) << Status.Output;
  // Both rows show that they run.
  const size_t Grid = Status.Output.find("SCHEDULED PROFILES");
  ASSERT_NE(Grid, std::string::npos) << Status.Output;
  EXPECT_EQ(CountOf(Status.Output.substr(Grid), "\nRunning: "), 2) << Status.Output;
  // Paused, the run stops before its first file and stays there.
  const TAppRun Pause = Control("/PAUSE=", A);
  EXPECT_EQ(Pause.Exit, 0) << Pause.Output;
  EXPECT_NE(Pause.Output.find("Pause command sent for " + A), std::string::npos) << Pause.Output;
  WriteFileText(Dir + "/go-a", "");
  EXPECT_TRUE(App.ReadUntilText("[" + A + "]: Paused since ", std::chrono::seconds(30)))
      << App.Output;
  EXPECT_FALSE(App.ReadUntilText("[" + A + "]: Summary: ", std::chrono::seconds(2))) << App.Output;
  EXPECT_FALSE(std::filesystem::exists(Dir + "/right-a/a.txt"));
  const TAppRun Resume = Control("/RESUME=", A);
  EXPECT_EQ(Resume.Exit, 0) << Resume.Output;
  EXPECT_TRUE(App.ReadUntilText("[" + A + "]: Summary: 1 files copied", std::chrono::seconds(30)))
      << App.Output;
  EXPECT_EQ(ReadFileText(Dir + "/right-a/a.txt"), "alpha");
  // Cancelled, the other run copies nothing.
  const TAppRun Cancel = Control("/CANCEL=", B);
  EXPECT_EQ(Cancel.Exit, 0) << Cancel.Output;
  EXPECT_NE(Cancel.Output.find("Cancel command sent for " + B), std::string::npos) << Cancel.Output;
  // The cancel ends the run-before command; the run ends without copying.
  EXPECT_TRUE(App.ReadUntilText("[" + B + "]: Summary: ", std::chrono::seconds(30))) << App.Output;
  // A cancel is no error of the run's.
  const std::string Cancelled = "\\[" + B + "\\]: Result: [^\n]*abgebrochen";
  EXPECT_TRUE(
      App.ReadUntil([&] { return RegexSearch(App.Output, Cancelled); }, std::chrono::seconds(10)))
      << App.Output;
  EXPECT_TRUE(RegexSearch(App.Output, "\\[" + B + "\\]: Summary: 0 files copied, [^\n]*, 0 errors"))
      << App.Output;
  WriteFileText(Dir + "/go-b", "");
  EXPECT_FALSE(std::filesystem::exists(Dir + "/right-b/a.txt"));
  // A profile that runs nowhere is named in the refusal.
  const TAppRun Idle = Control("/PAUSE=", B);
  EXPECT_EQ(Idle.Exit, 3) << Idle.Output;
  EXPECT_NE(Idle.Output.find("Profile not running: " + B), std::string::npos) << Idle.Output;
  if (HasFailure()) std::cerr << "The scheduler wrote:\n" << App.Output << "\n";
  const TAppRun Stop = Run({"/STOP", "/INI=" + Ini});
  EXPECT_EQ(Stop.Exit, 0) << Stop.Output;
  EXPECT_EQ(App.Wait(std::chrono::seconds(60)), 0) << App.Output;
  // Without a scheduler nothing answers.
  const TAppRun Alone = Control("/CANCEL=", A);
  EXPECT_EQ(Alone.Exit, 6) << Alone.Output;
  EXPECT_NE(Alone.Output.find("Cannot communicate with scheduler"), std::string::npos)
      << Alone.Output;
}

// The runner process checks every ten seconds or so whether its runs have
// ended; a run that waits longer than that goes on to its end.
TEST_F(RunControlProgram, AThreadRunnerKeepsARunPastItsIdleCheck_Slow) {
  MakeSides();
  ShowRunnerLines();
  const std::string A = Unique("LongA");
  StoreWaiting(A, "right-a", "go-a");
  TStartedApp App({"/INI=" + Ini}, Home, Dir);
  ASSERT_TRUE(App.ReadUntilText("[" + A + "]: Vorbereitung", std::chrono::seconds(60)))
      << App.Output;
  EXPECT_FALSE(App.ReadUntilText("[" + A + "]: Summary: ", std::chrono::seconds(16))) << App.Output;
  WriteFileText(Dir + "/go-a", "");
  EXPECT_TRUE(App.ReadUntilText("[" + A + "]: Summary: 1 files copied", std::chrono::seconds(30)))
      << App.Output;
  EXPECT_EQ(ReadFileText(Dir + "/right-a/a.txt"), "alpha");
  const TAppRun Stop = Run({"/STOP", "/INI=" + Ini});
  EXPECT_EQ(Stop.Exit, 0) << Stop.Output;
  EXPECT_EQ(App.Wait(std::chrono::seconds(60)), 0) << App.Output;
}

TEST_F(RunControlProgram, AnotherConsoleGetsTheActivityReportOfARunWhereverItRuns_Slow) {
  MakeSides();
  ShowRunnerLines();
  const std::string A = Unique("RepA"), Idle = Unique("RepIdle");
  StoreWaiting(A, "right-a", "go-a");
  StoreProfile(Idle, "left", "right-idle");
  TStartedApp App({"/INI=" + Ini}, Home, Dir);
  ASSERT_TRUE(App.ReadUntilText("[" + A + "]: Vorbereitung", std::chrono::seconds(60)))
      << App.Output;
  const TAppRun Report = Control("/ACTREP=", A);
  EXPECT_EQ(Report.Exit, 0) << Report.Output;
  for (const std::string& Want :
       {std::string("Communication established"), std::string("Started MultiCom Communication"),
        "Requesting Activity Report for " + A, "Activity Report for " + A + ":",
        std::string("Profile Settings")})
    EXPECT_NE(Report.Output.find(Want), std::string::npos) << Want << "\n" << Report.Output;
  // The run wrote it where the log folder is.
  std::vector<std::string> Files;
  for (const auto& E : std::filesystem::directory_iterator(Dir + "/logs"))
    if (const std::string N = E.path().filename().string();
        N.rfind(A + ".activityreport-", 0) == 0 && N.size() > 4 && N.substr(N.size() - 4) == ".txt")
      Files.push_back(E.path().filename().string());
  EXPECT_EQ(Files.size(), 1u) << ::testing::PrintToString(Files) << Report.Output;
  // A profile that has never run and never reported has nothing to show.
  const TAppRun None = Control("/ACTREP=", Idle);
  EXPECT_EQ(None.Exit, 3) << None.Output;
  EXPECT_NE(None.Output.find("No activity report is available for " + Idle), std::string::npos)
      << None.Output;
  WriteFileText(Dir + "/go-a", "");
  EXPECT_TRUE(App.ReadUntilText("[" + A + "]: Summary: 1 files copied", std::chrono::seconds(30)))
      << App.Output;
  const TAppRun Stop = Run({"/STOP", "/INI=" + Ini});
  EXPECT_EQ(Stop.Exit, 0) << Stop.Output;
  EXPECT_EQ(App.Wait(std::chrono::seconds(60)), 0) << App.Output;
}

} // namespace

namespace {

// ---- runs in run threads of this process ----

class SchedulerRunThreadControl : public ProgramOnFoldersTest {
protected:
  static bool WaitForRunThreads(const std::function<bool()>& Done) {
    for (int i = 0; i < 600 && !Done(); ++i) {
      Application()->ProcessMessages();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return Done();
  }
};

TEST_F(SchedulerRunThreadControl, RunsInThisProcessArePausedResumedCancelledAndReport_Slow) {
  MakeSides();
  const std::string A = Unique("RtcA"), B = Unique("RtcB");
  for (const std::string& N : {A, B}) {
    StoreProfile(N, "left", "right-" + N.substr(3, 1), [&](tSyncProfileBase& P) {
      P.ExecuteBefore = WaitForFileCommand("go-" + N.substr(3, 1));
    });
  }
  QVUseIniWrite = new TQVIniFile(UTF8Decode(Ini));
  QVUseIniRead = nullptr;
  const UnicodeString OldLogs = ProgramSettings.LogFolder;
  ProgramSettings.LogFolder = UTF8Decode(Dir + "/logs");
  const UnicodeString NA = UTF8Decode(A), NB = UTF8Decode(B);
  // The program's object, made before its runs as in the program: it waits
  // for these runs before it ends, and a runner process takes them for
  // runs it still has.
  TQuorvantaApp App(std::vector<UnicodeString>{});
  ASSERT_TRUE(RunProfileInThread(NA, false, 1));
  ASSERT_TRUE(RunProfileInThread(NB, false, 2));
  EXPECT_TRUE(App.AnyProfileRunningInThreads());
  {
    TdmScheduler S(nullptr);
    S.ActivityReportFolder = [&] { return UTF8Decode(Dir + "/logs"); };
    // Reached once the run holds its profile.
    ASSERT_TRUE(WaitForRunThreads([&] { return S.PauseResumeProfile(NA, false); }));
    // The run's own report, by its bare file name and by its text.
    const std::string File = UTF8Encode(S.GetActivityReport(NA, true));
    EXPECT_EQ(File.rfind(UTF8Encode(MakeValidFileName(NA)) + ".activityreport-", 0), 0u) << File;
    EXPECT_EQ(File.find('/'), std::string::npos) << File;
    EXPECT_TRUE(File.ends_with(".txt")) << File;
    const std::string Text = UTF8Encode(S.GetActivityReport(NA, false));
    EXPECT_NE(Text.find("Activity Report for Profile \"" + A + "\""), std::string::npos) << Text;
    // Paused, the run goes no further than its first file.
    WriteFileText(Dir + "/go-A", "");
    for (int i = 0; i < 40; ++i) {
      Application()->ProcessMessages();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(FindRunThreadByName(NA));
    EXPECT_FALSE(std::filesystem::exists(Dir + "/right-A/a.txt"));
    EXPECT_TRUE(S.PauseResumeProfile(NA, true));
    EXPECT_TRUE(WaitForRunThreads([&] { return !FindRunThreadByName(NA); }));
    EXPECT_EQ(ReadFileText(Dir + "/right-A/a.txt"), "alpha");
    // Cancelled, the other run ends in its command and copies nothing.
    S.CancelParallelProfileW(NB);
    EXPECT_TRUE(WaitForRunThreads([&] { return !FindRunThreadByName(NB); }));
    WriteFileText(Dir + "/go-B", "");
    EXPECT_FALSE(std::filesystem::exists(Dir + "/right-B/a.txt"));
    // Ended, it runs nowhere: nothing is reached. The run's lock goes a
    // moment after its thread left the list of run threads.
    EXPECT_TRUE(WaitForRunThreads([&] { return !S.PauseResumeProfile(NB, true); }));
  }
  EXPECT_TRUE(WaitForRunThreads([&] { return !App.AnyProfileRunningInThreads(); }));
  EXPECT_TRUE(AbortRunThreadsAndWait(10000));
  ProgramSettings.LogFolder = OldLogs;
  DoneQVUtilsSettings();
}

} // namespace
