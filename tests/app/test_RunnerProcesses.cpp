// Runs handed to runner processes of the program: the runner's command
// line, the runs started in real runner processes and their results in the
// scheduler's table, a runner killed on the way, and the run threads of the
// scheduler process when no runner can be started.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iomanip>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "AppTestSupport.h"
#include "PipeTestSupport.h"
#include "StartedApp.h"
#include "ChangeLists.h"
#include "CommandLine.h"
#include "ConfigLocation.h"
#include "DateUtils.h"
#include "NamedMutex.h"
#include "ExitCodes.h"
#include "QVApplication.h"
#include "QVGlobal.h"
#include "QVIniFiles.h"
#include "QVUtilsSettings.h"
#include "ProfileForSyncApp.h"
#include "QuorvantaAppUnit.h"
#include "RunnerProcesses.h"
#include "SyncCommTypes.h"
#include "SyncMultiCom.h"
#include "SyncProfileBaseClass.h"
#include "SyncProfileEvents.h"
#include "SyncProfileRunClass.h"
#include "SyncProfileSettingsDefaults.h"
#include "SyncProfileSharedClass.h"
#include "SyncScheduler.h"
#include "SyncThread.h"
#include "UserIO.h"

namespace {

constexpr double OneSec = 1.0 / 86400;

// ---- the command line ----

TEST(RunnerCommandLine, EachPartAsTheRunnerReadsIt) {
  struct TCase {
    TRunnerCommand C;
    std::vector<UnicodeString> Args;
  };
  TRunnerCommand Plain;
  Plain.ProfileName = u"Daily backup";
  Plain.RunID = 12;
  TRunnerCommand Quoted = Plain;
  Quoted.ProfileName = u"say \"hi\" 100%";
  Quoted.ManualStart = true;
  Quoted.AsService = true;
  Quoted.IniPath = u"/etc/q v.ini";
  TRunnerCommand All = Plain;
  All.ChangeFile = u"/tmp/x.$$$";
  All.AcceptNewServerKeys = true;
  All.ThreadRunner = true;
  const TCase Cases[] = {
      {Plain, {u"/RUNX=Daily backup", u"/M", u"/P", u"/ID=12", u"/BYSCHED"}},
      {Quoted,
       {u"/RUNX=say %22hi%22 100%25", u"/M", u"/P", u"/S", u"/ID=12", u"/I", u"/INI=/etc/q v.ini"}},
      {All,
       {u"/RUNX=Daily backup", u"/M", u"/P", u"/ID=12", u"/BYSCHED", u"/RTF=/tmp/x.$$$",
        u"/ACCEPTSERVER", u"/T"}},
  };
  for (const TCase& T : Cases) {
    EXPECT_EQ(RunnerArguments(T.C), T.Args) << UTF8Encode(T.C.ProfileName);
    // What the runner makes of it: the very name, the run and its kind.
    const TParsedCommandLine R = ParseCommandLine(T.Args);
    ASSERT_EQ(R.RunProfiles->Count(), 1);
    EXPECT_EQ(R.RunProfiles->Strings(0), T.C.ProfileName);
    ASSERT_TRUE(R.RunID.has_value());
    EXPECT_EQ(*R.RunID, T.C.RunID);
    EXPECT_EQ(R.State.ManualStartFlag, T.C.ManualStart);
    EXPECT_EQ(R.State.StartedByScheduler, !T.C.ManualStart);
    EXPECT_TRUE(R.State.ReportProgressToScheduler);
    EXPECT_EQ(R.State.ThreadRunnerMode, T.C.ThreadRunner);
    EXPECT_EQ(R.State.SilentMode, T.C.AsService);
  }
  // Names are bytes: nothing else is decoded or dropped.
  EXPECT_EQ(EncodeRunnerName(u"a%41 \"b\" ;$(x)"), u"a%2541 %22b%22 ;$(x)");
}

TEST(RunnerCommandLine, TheRunIDNeverWrapsToAnyRun) {
  TdmScheduler S(nullptr);
  S.RunIDCounter = 2147483646;
  EXPECT_EQ(S.NextRunID(), 2147483647);
  // 2^31 would read as 0, "any run".
  EXPECT_EQ(S.NextRunID(), 1);
  EXPECT_EQ(S.NextRunID(), 2);
  S.RunIDCounter = 0xFFFFFFFF;
  EXPECT_EQ(S.NextRunID(), 1);
}

// ---- real runner processes ----

class RunnerProcesses : public ProgramOnFoldersTest {
protected:
  void SetUp() override {
    ProgramOnFoldersTest::SetUp();
    MakeSides();
    SavedSettings = ProgramSettings;
  }
  void TearDown() override {
    if (Sched) {
      // The runs of this process end before the scheduler goes.
      AbortRunThreadsAndWait(20000);
      Sched.reset();
    }
    FreeMultiCom();
    QuorvantaApp = nullptr;
    App.reset();
    UsingIniFile = false;
    ConfigurationFileName.clear();
    ProgramSettings = SavedSettings;
    DoneQVUtilsSettings();
  }
  // The scheduler of this process, its configuration the INI file of the
  // runners, its clock Clock.
  void MakeScheduler() {
    QVUseIniWrite = new TQVIniFile(UTF8Decode(Ini));
    QVUseIniRead = nullptr;
    UsingIniFile = true;
    ConfigurationFileName = UTF8Decode(Ini);
    LoadProgramSettings(ProgramSettings);
    App = std::make_unique<TQuorvantaApp>(std::vector<UnicodeString>{});
    QuorvantaApp = App.get();
    Sched = std::make_unique<TdmScheduler>(App.get());
    App->Scheduler = Sched.get();
    Sched->RunnerExecutable = UTF8Decode(ProgramUnderTestPath());
    Clock = NowUTC();
    Sched->ClockUTC = [this] { return Clock.load(); };
  }
  int32_t AddRow(const std::string& Name) {
    TScheduledProfile R;
    R.schProfileNameUTF8.Set(Name);
    Sched->SchedProfiles.push_back(R);
    return int32_t(Sched->SchedProfiles.size() - 1);
  }
  const TScheduledProfile& Row(int32_t i) { return Sched->SchedProfiles[size_t(i)]; }
  // Serves the pipes and the ends of runs, as the tick does, until Done.
  template <class F> bool Serve(F Done, int Seconds = 60) {
    const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(Seconds);
    while (!Done() && std::chrono::steady_clock::now() < End) {
      Application()->ProcessMessages();
      Sched->HandleCompletedRuns();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return Done();
  }
  TProcessHandle ProcessOf(const std::string& Name) {
    const int32_t i = Sched->FindRunningProcessW(UTF8Decode(Name));
    return i < 0 ? 0 : Sched->RunningProcesses[size_t(i)].Process;
  }
  // Rows for A, which waits for Dir/go, and B; A handed to a runner
  // process of its own, Before first. A's row and B's, and A's runner.
  struct TWaiting {
    int32_t RA, RB;
    TProcessHandle PA;
  };
  TWaiting HandOnWaiting(
      const std::string& A, const std::string& B, const std::function<void()>& Before = [] {}) {
    StoreProfile(A, "left", "right-a",
                 [&](tSyncProfileBase& P) { P.ExecuteBefore = WaitForFileCommand("go"); });
    StoreProfile(B, "left", "right-b");
    MakeScheduler();
    Before();
    TWaiting W{AddRow(A), AddRow(B), 0};
    EXPECT_TRUE(Sched->AddProcessW(UTF8Decode(A), nullptr, W.RA, false, false, true, false, false,
                                   0, UnicodeString()));
    W.PA = ProcessOf(A);
    return W;
  }
  tProgramSettings SavedSettings;
  std::unique_ptr<TQuorvantaApp> App;
  std::unique_ptr<TdmScheduler> Sched;
  // Read by the run threads the scheduler starts as well.
  std::atomic<TDateTime> Clock{0};
};

// Two profiles handed on by the scheduler run in runner processes of the
// program (the first starts a thread runner, the second goes there or to
// another); both ends reach the table. One name carries quotes, blanks, a
// semicolon and a command substitution: it runs under that very name, and
// nothing else runs.
TEST_F(RunnerProcesses, TwoRunsInRunnersReportTheirEndsToTheTable_Slow) {
  const std::string A = Unique("Runner A"), B = Unique("it's \"B\"; $(touch pwned) 5%");
  StoreProfile(A, "left", "right-a");
  StoreProfile(B, "left", "right-b");
  MakeScheduler();
  const int32_t RA = AddRow(A), RB = AddRow(B);
  ASSERT_TRUE(Sched->AddProcessW(UTF8Decode(A), nullptr, RA, false, false, true, false, false, 0,
                                 UnicodeString()));
  // Before B's hand-off, which hears A's progress (A may end meanwhile).
  EXPECT_TRUE(Row(RA).schFlags & schRunning);
  const TProcessHandle PA = ProcessOf(A);
  EXPECT_NE(PA, 0);
  ASSERT_TRUE(Sched->AddProcessW(UTF8Decode(B), nullptr, RB, false, false, true, false, false, 0,
                                 UnicodeString()));
  // 0 when the thread runner took it as one more thread.
  const TProcessHandle PB = ProcessOf(B);
  // Neither runs in this process.
  EXPECT_FALSE(FindRunThreadByName(UTF8Decode(A)));
  EXPECT_FALSE(FindRunThreadByName(UTF8Decode(B)));
  const bool Ended = Serve([&] { return Sched->RunningProcesses.empty(); }, 90);
  ASSERT_TRUE(Ended) << Sched->RunningProcesses.size();
  for (const int32_t R : {RA, RB}) {
    EXPECT_FALSE(Row(R).schFlags & schRunning);
    EXPECT_FALSE(Row(R).schFlags & schInProcess);
    EXPECT_NE(Row(R).schLastRunResultUTF8.Get(), "") << Row(R).schProfileNameUTF8.Get();
    EXPECT_GT(double(Row(R).schLastRun), 0);
  }
  EXPECT_EQ(ReadFileText(Dir + "/right-a/a.txt"), "alpha");
  EXPECT_EQ(ReadFileText(Dir + "/right-b/a.txt"), "alpha");
  char Cwd[4096] = {};
  ASSERT_NE(getcwd(Cwd, sizeof Cwd), nullptr);
  for (const std::string& D : {std::string(Cwd), Dir, Home})
    EXPECT_NE(access((D + "/pwned").c_str(), F_OK), 0) << D;
  // Thread runners end by themselves once idle.
  EXPECT_TRUE(Serve([&] { return !RunnerProcessRuns(PA) && !RunnerProcessRuns(PB); }, 60));
}

// A thread runner that runs a profile takes a further run as one more
// thread; it answers "runs already" for its own profile, and nothing when
// the asker allows fewer threads than it runs.
TEST_F(RunnerProcesses, AThreadRunnerTakesFurtherRunsAsThreads_Slow) {
  const std::string A = Unique("Waits"), B = Unique("Further");
  // Plain copies: clang 14 lets no lambda capture a structured binding.
  const TWaiting Handed = HandOnWaiting(A, B);
  const int32_t RB = Handed.RB;
  const TProcessHandle PA = Handed.PA;
  ASSERT_GT(PA, 1);
  // The runner holds the runner mutex and is connected once it runs.
  ASSERT_TRUE(Serve([&] {
    return !App->ProfileRunnerMutexCanBeReserved() && dmMultiCom &&
           dmMultiCom->MultiPipeServer->ClientCount() > 0 &&
           tSyncProfileRun::ProfileJobMutexIsHeld(UTF8Decode(A));
  }));
  bool AlreadyRunning = false;
  EXPECT_FALSE(dmMultiCom->StartAdditionalThreadW(UTF8Decode(A), 20, false, AlreadyRunning, 77,
                                                  UnicodeString()));
  EXPECT_TRUE(AlreadyRunning);
  EXPECT_FALSE(dmMultiCom->StartAdditionalThreadW(UTF8Decode(B), 1, false, AlreadyRunning, 78,
                                                  UnicodeString()));
  EXPECT_FALSE(AlreadyRunning);
  // The hand-off of the scheduler asks first and starts no process.
  ASSERT_TRUE(Sched->AddProcessW(UTF8Decode(B), nullptr, RB, false, false, true, false, false, 0,
                                 UnicodeString()));
  EXPECT_EQ(ProcessOf(B), 0);
  EXPECT_FALSE(FindRunThreadByName(UTF8Decode(B)));
  ASSERT_TRUE(Serve([&] { return Sched->FindRunningProcessW(UTF8Decode(B)) < 0; }, 60));
  EXPECT_EQ(ReadFileText(Dir + "/right-b/a.txt"), "alpha");
  EXPECT_NE(Row(RB).schLastRunResultUTF8.Get(), "");
  EXPECT_TRUE(RunnerProcessRuns(PA));
  WriteFileText(Dir + "/go", "");
  ASSERT_TRUE(Serve([&] { return Sched->RunningProcesses.empty(); }, 60));
  EXPECT_EQ(ReadFileText(Dir + "/right-a/a.txt"), "alpha");
  EXPECT_TRUE(Serve([&] { return !RunnerProcessRuns(PA); }, 60));
}

// A thread runner that begins while another process holds the runner mutex
// (a runner that is ending, or a scheduler looking) takes it once it is
// free: the scheduler then asks it and hands it the next run instead of
// starting another runner for every run.
TEST_F(RunnerProcesses, AThreadRunnerTakesTheRunnerMutexOnceItIsFree_Slow) {
  const std::string A = Unique("Holds"), B = Unique("Next");
  // The runner mutex held elsewhere while the runner begins.
  const TWaiting Handed =
      HandOnWaiting(A, B, [&] { ASSERT_TRUE(App->ReserveProfileRunnerMutex()); });
  const int32_t RB = Handed.RB;
  const TProcessHandle PA = Handed.PA;
  ASSERT_GT(PA, 1);
  ASSERT_TRUE(Serve([&] {
    return dmMultiCom && dmMultiCom->MultiPipeServer->ClientCount() > 0 &&
           tSyncProfileRun::ProfileJobMutexIsHeld(UTF8Decode(A));
  }));
  App->FreeProfileRunnerMutex();
  EXPECT_TRUE(Serve([&] { return !App->ProfileRunnerMutexCanBeReserved(); }, 15));
  ASSERT_TRUE(Sched->AddProcessW(UTF8Decode(B), nullptr, RB, false, false, true, false, false, 0,
                                 UnicodeString()));
  EXPECT_EQ(ProcessOf(B), 0);
  ASSERT_TRUE(Serve([&] { return Sched->FindRunningProcessW(UTF8Decode(B)) < 0; }, 60));
  EXPECT_EQ(ReadFileText(Dir + "/right-b/a.txt"), "alpha");
  WriteFileText(Dir + "/go", "");
  ASSERT_TRUE(Serve([&] { return Sched->RunningProcesses.empty(); }, 60));
  EXPECT_TRUE(Serve([&] { return !RunnerProcessRuns(PA); }, 60));
}

// A runner killed with SIGKILL sends no end. A silent runner whose process
// still runs is asked and kept; once its process is gone the next watch
// drops the run and the row says it failed instead of running.
TEST_F(RunnerProcesses, ARunnerKilledIsNoticedAndItsRunReportedFailed) {
  const std::string A = Unique("Killed");
  StoreProfile(A, "left", "right", [&](tSyncProfileBase& P) {
    P.ExecuteBefore = WaitForFileCommand("go");
    // A row of the table, which the watch re-reads after a drop.
    P.ScheduledNormally = true;
    P.NextDateTime = Now() + 1;
  });
  MakeScheduler();
  Sched->UpdateProfileList(Clock);
  const int32_t RA = Sched->FindSchedProfileUTF8(A);
  ASSERT_GE(RA, 0);
  // A plain runner of this one profile.
  ASSERT_TRUE(Sched->AddProcessW(UTF8Decode(A), nullptr, RA, false, false, false, false, false, 0,
                                 UnicodeString()));
  const TProcessHandle Pid = ProcessOf(A);
  ASSERT_GT(Pid, 1);
  // The runner holds the profile's lock once it runs.
  ASSERT_TRUE(Serve([&] { return tSyncProfileRun::ProfileJobMutexIsHeld(UTF8Decode(A)); }));
  Clock += 61 * OneSec;
  Sched->CheckRunningProcesses();
  ASSERT_EQ(Sched->RunningProcesses.size(), 1u);
  EXPECT_TRUE(Row(RA).schFlags & schRunning);
  // It was asked for a sign of life.
  EXPECT_EQ(Sched->RunningProcesses[0].LastEnquiryBroadcast, Clock.load());

  ASSERT_EQ(kill(pid_t(Pid), SIGKILL), 0);
  ASSERT_TRUE(Serve([&] { return !RunnerProcessRuns(Pid); }));
  // Within the watch's interval nothing happens; once the run has been
  // silent for a minute it goes (its answer to the enquiry may have come
  // just before the kill).
  Clock += 5 * OneSec;
  Sched->CheckRunningProcesses();
  EXPECT_EQ(Sched->RunningProcesses.size(), 1u);
  Clock += 61 * OneSec;
  Sched->CheckRunningProcesses();
  EXPECT_TRUE(Sched->RunningProcesses.empty());
  const int32_t After = Sched->FindSchedProfileUTF8(A);
  ASSERT_GE(After, 0);
  EXPECT_FALSE(Row(After).schFlags & schRunning);
  EXPECT_NE(Row(After).schLastRunResultUTF8.Get().find("siehe Logdatei"), std::string::npos)
      << Row(After).schLastRunResultUTF8.Get();
  EXPECT_NE(access((Dir + "/right/a.txt").c_str(), F_OK), 0);
  // The runner's waiting command ends too.
  WriteFileText(Dir + "/go", "");
}

// A scheduler started with /ACCEPTSERVER names no runs of its own: the
// runners it starts do not get the switch, so no run it starts accepts an
// unknown server certificate unasked.
TEST_F(RunnerProcesses, ASchedulerPassesNoAcceptServerToItsRunners) {
  const std::string A = Unique("NoAccept");
  MakeScheduler();
  CommandLineState.AcceptNewServerKeys = true;
  struct TCommandLineBack {
    ~TCommandLineBack() { CommandLineState = TCommandLineState(); }
  } Back;
  // A runner that only writes down what it was given.
  const std::string Runner = Dir + "/runner.sh";
  WriteFileText(Runner, "#!/bin/sh\necho \"$@\" >'" + Dir + "/args.tmp' && mv '" + Dir +
                            "/args.tmp' '" + Dir + "/args'\n");
  chmod(Runner.c_str(), 0755);
  Sched->RunnerExecutable = UTF8Decode(Runner);
  const int32_t RA = AddRow(A);
  ASSERT_TRUE(Sched->AddProcessW(UTF8Decode(A), nullptr, RA, false, false, false, false, false, 0,
                                 UnicodeString()));
  const TProcessHandle Pid = ProcessOf(A);
  ASSERT_GT(Pid, 1);
  ASSERT_TRUE(Serve([&] { return access((Dir + "/args").c_str(), F_OK) == 0; }));
  const std::string Args = ReadFileText(Dir + "/args");
  EXPECT_NE(Args.find("/RUNX="), std::string::npos) << Args;
  EXPECT_EQ(Args.find("/ACCEPTSERVER"), std::string::npos) << Args;
  ASSERT_TRUE(Serve([&] { return !RunnerProcessRuns(Pid); }));
  Clock += 61 * OneSec;
  Sched->CheckRunningProcesses();
  EXPECT_TRUE(Sched->RunningProcesses.empty());
}

// When no runner process can be started (the program is missing, or it
// cannot be run) the run goes to a run thread of the scheduler process.
TEST_F(RunnerProcesses, WithoutARunnerTheRunGoesToARunThread) {
  const std::string A = Unique("Fallback");
  StoreProfile(A, "left", "right");
  MakeScheduler();
  WriteFileText(Dir + "/not-a-program", "just text");
  chmod((Dir + "/not-a-program").c_str(), 0644);
  const int32_t RA = AddRow(A);
  int Runs = 0;
  for (const std::string& Exe : {Dir + "/missing", Dir + "/not-a-program"}) {
    Sched->RunnerExecutable = UTF8Decode(Exe);
    unlink((Dir + "/right/a.txt").c_str());
    ASSERT_TRUE(Sched->AddProcessW(UTF8Decode(A), nullptr, RA, false, false, Runs == 0, false,
                                   false, 0, UnicodeString()))
        << Exe;
    ++Runs;
    EXPECT_EQ(ProcessOf(A), 0) << Exe;
    ASSERT_TRUE(Serve([&] { return Sched->RunningProcesses.empty(); })) << Exe;
    EXPECT_NE(Row(RA).schLastRunResultUTF8.Get(), "") << Exe;
    EXPECT_EQ(ReadFileText(Dir + "/right/a.txt"), "alpha") << Exe;
    AbortRunThreadsAndWait(20000);
  }
}

// A run a user starts in the web GUI's page stays in a run thread of the
// scheduler process, where the page takes its questions, only while someone
// is at a page; the row's later runs are not kept there.
TEST_F(RunnerProcesses, ARunFromTheWebPageStaysInThisProcessOnlyWithSomeoneAtThePage) {
  const std::string A = Unique("FromPage");
  StoreProfile(A, "left", "right");
  MakeScheduler();
  const int32_t RA = AddRow(A);
  static bool Someone = false;
  int Marker = 0;
  SetWebActivityQuery(&Marker, [](void*) { return Someone; });
  for (const bool AtPage : {false, true}) {
    Someone = AtPage;
    unlink((Dir + "/right/a.txt").c_str());
    // A runner of its own, not a thread runner that may be there already.
    ASSERT_TRUE(Sched->AddProcessW(UTF8Decode(A), nullptr, RA, true, false, false, false, false, 0,
                                   UnicodeString(), true));
    EXPECT_EQ(ProcessOf(A) == 0, AtPage) << AtPage;
    ASSERT_TRUE(Serve([&] { return Sched->RunningProcesses.empty(); }, 90)) << AtPage;
    EXPECT_FALSE(Row(RA).schFlags & schInProcess) << AtPage;
    EXPECT_EQ(ReadFileText(Dir + "/right/a.txt"), "alpha") << AtPage;
    AbortRunThreadsAndWait(20000);
  }
  UnregisterUserIOHooks(&Marker);
}

// A run the page asks for while the profile still runs is refused by the
// scheduler; the page, which was answered when the run was queued, hears
// of it as an alert.
TEST_F(RunnerProcesses, ARunThePageAsksForWhileTheProfileRunsIsRefusedWithAnAlert) {
  const std::string A = Unique("PageTwice");
  StoreProfile(A, "left", "right");
  MakeScheduler();
  AddRow(A);
  static std::vector<std::string> Alerts;
  Alerts.clear();
  int Marker = 0;
  RegisterUserIOHooks(&Marker, nullptr, [](void*, const UnicodeString& W, TAbortFlagRef) {
    Alerts.push_back(UTF8Encode(W));
  });
  SetWebActivityQuery(&Marker, [](void*) { return true; });
  Sched->RunJobThreadSafe(UTF8Decode(A), true);
  Sched->RunJobThreadSafe(UTF8Decode(A), true);
  Sched->HandleProfilesToRunOrStop();
  ASSERT_EQ(Alerts.size(), 1u);
  EXPECT_NE(Alerts[0].find("\"" + A + "\" was not started"), std::string::npos) << Alerts[0];
  ASSERT_TRUE(Serve([&] { return ReadFileText(Dir + "/right/a.txt") == "alpha"; }, 90));
  AbortRunThreadsAndWait(20000);
  UnregisterUserIOHooks(&Marker);
}

// A real-time run in folder mode that stays in a run thread of the
// scheduler process shows its row as waiting for folder changes, and the
// table goes out to the pipe clients again.
TEST_F(RunnerProcesses, AFolderModeRunInARunThreadWaitsForFolderChanges) {
  const std::string A = Unique("FolderWatch");
  StoreProfile(A, "left", "right", [](tSyncProfileBase& P) {
    P.MonitorChanges = true;
    P.RealtimeFolderMode = true;
    P.RealtimeDelaySeconds = 1;
  });
  MakeScheduler();
  const int32_t RA = AddRow(A);
  std::unique_ptr<tProfile> P = App->NewProfile(UTF8Decode(A));
  ASSERT_TRUE(P->ReadFromRegistry(true, true));
  Sched->NeedToSendScheduledProfilesViaPipeUTC = 0;
  ASSERT_TRUE(Sched->AddProcessW(UTF8Decode(A), P.get(), RA, false, false, true, false, true, 0,
                                 UnicodeString()));
  EXPECT_TRUE(Row(RA).schFlags & schInProcess);
  TDateTime Next;
  {
    std::lock_guard<std::mutex> L(Sched->RowCS);
    Next = Row(RA).schNextRun;
  }
  EXPECT_EQ(Next, MarkerMonitoring);
  EXPECT_NE(Sched->NeedToSendScheduledProfilesViaPipeUTC, 0);
  ASSERT_TRUE(Serve([&] { return Sched->RunningProcesses.empty(); }));
}

// At timer-log level 5 the table of runs goes to the timer log when a run
// is added and when it ends, with the entries that are left.
TEST_F(RunnerProcesses, TheRunsAreLoggedWhenOneIsAddedAndWhenItEnds) {
  MakeScheduler();
  WriteSettingValue(u"TimerLogFile", UTF8Decode(Dir + "/logs/qv"), u"Main");
  WriteSettingValue(u"TimerLogLevel", u"5", u"Main");
  LoadLoggingSettings();
  struct TTimerLogOff {
    ~TTimerLogOff() {
      CloseTimerLog();
      TimerLogLevel = 0;
    }
  } Off;
  const int32_t RA = AddRow("Logged A"), RB = AddRow("Logged B");
  const TDateTime At = NowUTC();
  Sched->AddRunningProfileW(u"Logged A", At, At, RA, 11, false);
  Sched->AddRunningProfileW(u"Logged B", At, At, RB, 12, false);
  Sched->RemoveRunningProcessW(u"Logged A", 11, true);
  const std::string Log = ReadFileText(UTF8Encode(ThreadTimerLogFileName()));
  const size_t Added = Log.find("AddRunningProfile: Logged B, Last Contact: ");
  ASSERT_NE(Added, std::string::npos) << Log;
  const size_t Two = Log.find(" Running Processes: 2", Added);
  ASSERT_NE(Two, std::string::npos) << Log;
  EXPECT_NE(Log.find("Logged B, RunID: 12", Two), std::string::npos) << Log;
  // The end of A: only B is left.
  const size_t Ended = Log.find("Removing runidx 0 = Logged A", Two);
  ASSERT_NE(Ended, std::string::npos) << Log;
  const size_t One = Log.find(" Running Processes: 1", Ended);
  ASSERT_NE(One, std::string::npos) << Log;
  EXPECT_EQ(Log.find("Logged A, RunID", One), std::string::npos) << Log;
  EXPECT_NE(Log.find("Logged B, RunID: 12", One), std::string::npos) << Log;
  Sched->RemoveRunningProcessW(u"Logged B", 12, true);
}

// A run in a run thread of the scheduler process is never dropped while it
// runs, however long it is silent: each watch refreshes its contact.
TEST_F(RunnerProcesses, ASilentRunThreadOfTheSchedulerIsKept) {
  const std::string A = Unique("Silent");
  StoreProfile(A, "left", "right",
               [&](tSyncProfileBase& P) { P.ExecuteBefore = WaitForFileCommand("go"); });
  MakeScheduler();
  const int32_t RA = AddRow(A);
  // With the user's environment variables a run stays in this process.
  ASSERT_TRUE(Sched->AddProcessW(UTF8Decode(A), nullptr, RA, false, false, true, true, false, 0,
                                 UnicodeString()));
  EXPECT_TRUE(Row(RA).schFlags & schInProcess);
  ASSERT_TRUE(Serve([&] { return tSyncProfileRun::ProfileJobMutexIsHeld(UTF8Decode(A)); }));
  for (int i = 0; i < 3; ++i) {
    Clock += 11 * 60 * OneSec;
    Sched->CheckRunningProcesses();
    ASSERT_EQ(Sched->RunningProcesses.size(), 1u) << i;
    // Read as the scheduler reads it: the run thread writes its progress.
    Sched->RunningLocker.EnterUse();
    TDateTime Contact;
    {
      std::lock_guard<std::mutex> L(Sched->RowCS);
      Contact = Sched->RunningProcesses[0].LastContact;
    }
    Sched->RunningLocker.LeaveUse();
    EXPECT_EQ(Contact, Clock.load()) << i;
  }
  WriteFileText(Dir + "/go", "");
  ASSERT_TRUE(Serve([&] { return Sched->RunningProcesses.empty(); }));
  EXPECT_EQ(ReadFileText(Dir + "/right/a.txt"), "alpha");
}

// The progress of runs outside the tick as the scheduler's table takes it:
// routine lines count as a sign of life but as news only every 10
// seconds, the scheduler's own silence notes change neither result nor
// contact, a run nobody started here is taken up, and an end clears the
// mark, sets the last run to the run's start and drops the entry.
TEST_F(RunnerProcesses, ProgressOfOtherProcessesFollowsIntoTheTables) {
  MakeScheduler();
  const int32_t R = AddRow("Npp");
  auto Rec = [](const std::string& Text, bool Done, TDateTime SinceLocal = 0) {
    TMultiComRecord M;
    M.Command = mcProgress;
    M.SetProfileNameUTF8("Npp");
    M.SetProgressTextUTF8(Text);
    M.ProfileRunID = 77;
    M.ProfileCompleted = Done;
    M.ProfileRunningSince = SinceLocal;
    return M;
  };
  const TDateTime T0 = Clock.load();
  Sched->NotifyParallelProgress(Rec("Vorbereitung, Schritt 1", false), 7);
  {
    const int32_t i = Sched->FindRunningProcessW(u"Npp");
    ASSERT_GE(i, 0);
    EXPECT_EQ(Sched->RunningProcesses[size_t(i)].RunID, 77);
  }
  TScheduledProfile Got = Row(R);
  EXPECT_NE(Got.schFlags & schRunning, 0);
  const uint32_t PipeNum = Got.schPipeNum;
  EXPECT_EQ(PipeNum, 7u);
  EXPECT_EQ(Got.schLastRunResultUTF8.Get(), "Vorbereitung, Schritt 1");
  const struct {
    double AfterSec;
    const char* Text;
    bool News;
  } Lines[] = {{5, "Kopiere a.txt", false}, {12, "Kopiere b.txt", true}, {13, "Einlesen", true}};
  TDateTime LastNews = T0;
  for (const auto& L : Lines) {
    Clock = T0 + L.AfterSec * OneSec;
    Sched->NotifyParallelProgress(Rec(L.Text, false), 7);
    Got = Row(R);
    const TDateTime Status = Got.schLastStatusReceived, News = Got.schLastImportantProgressReceived;
    EXPECT_EQ(Status, Clock.load()) << L.Text;
    if (L.News) LastNews = Clock.load();
    EXPECT_EQ(News, LastNews) << L.Text;
  }
  // The scheduler's note on silence.
  Clock = T0 + 20 * OneSec;
  Sched->NotifyParallelProgress(Rec("Kein Kontakt seit 00:01:12\x01(warte 10 Minuten)", false), 7);
  EXPECT_EQ(Row(R).schLastRunResultUTF8.Get(), "Einlesen");
  EXPECT_NE(Row(R).schFlags & schRunning, 0);
  {
    const int32_t i = Sched->FindRunningProcessW(u"Npp");
    ASSERT_GE(i, 0);
    const TDateTime Contact = Sched->RunningProcesses[size_t(i)].LastContact;
    EXPECT_EQ(Contact, T0 + 13 * OneSec);
  }
  // The end: the last run is the run's start.
  const TDateTime StartLocal = EncodeDate(2030, 3, 4) + 0.5;
  Sched->NotifyParallelProgress(Rec("Fertig", true, StartLocal), 7);
  Sched->HandleCompletedRuns();
  Got = Row(R);
  EXPECT_EQ(Got.schFlags & schRunning, 0);
  const TDateTime LastRun = Got.schLastRun;
  EXPECT_NEAR(LastRun, LocalToUniversal(StartLocal), 1e-6);
  EXPECT_LT(Sched->FindRunningProcessW(u"Npp"), 0);
  // A late line of the run just ended does not bring it back.
  Sched->NotifyParallelProgress(Rec("Kopiere c.txt", false), 7);
  EXPECT_LT(Sched->FindRunningProcessW(u"Npp"), 0);
  EXPECT_EQ(Row(R).schFlags & schRunning, 0);
  // A record without a name changes nothing.
  TMultiComRecord Nameless;
  Nameless.Command = mcProgress;
  Nameless.SetProgressTextUTF8("x");
  Sched->NotifyParallelProgress(Nameless, 7);
  EXPECT_EQ(Sched->RunningProcesses.size(), 0u);
}

// A runner sends the end of a run again until the scheduler confirms it; a
// copy that comes after the next run was handed on belongs to the run
// before. It neither ends the next run in the table nor clears its running
// mark; the next run's own end does.
TEST_F(RunnerProcesses, AnEndSentAgainForTheRunBeforeLeavesTheNextRunRunning) {
  MakeScheduler();
  const int32_t R = AddRow("Npp");
  auto Rec = [](int32_t RunID, bool Done) {
    TMultiComRecord M;
    M.Command = mcProgress;
    M.SetProfileNameUTF8("Npp");
    M.SetProgressTextUTF8(Done ? "Es gab nichts zu tun." : "Vorbereitung, Schritt 1");
    M.ProfileRunID = RunID;
    M.ProfileCompleted = Done;
    return M;
  };
  // Run 7 ends; run 8 is handed on.
  Sched->AddRunningProfileW(u"Npp", Clock, Clock, R, 7, false);
  Sched->NotifyParallelProgress(Rec(7, true), 5);
  Sched->HandleCompletedRuns();
  ASSERT_LT(Sched->FindRunningProcessW(u"Npp"), 0);
  Clock = Clock + 3 * OneSec;
  Sched->AddRunningProfileW(u"Npp", Clock, Clock, R, 8, false);
  for (const bool Done : {false, true}) {
    Sched->NotifyParallelProgress(Rec(7, Done), 5);
    Sched->HandleCompletedRuns();
    const int32_t i = Sched->FindRunningProcessW(u"Npp");
    ASSERT_GE(i, 0) << Done;
    EXPECT_EQ(Sched->RunningProcesses[size_t(i)].RunID, 8) << Done;
    EXPECT_NE(Row(R).schFlags & schRunning, 0) << Done;
  }
  Sched->NotifyParallelProgress(Rec(8, true), 5);
  Sched->HandleCompletedRuns();
  EXPECT_LT(Sched->FindRunningProcessW(u"Npp"), 0);
  EXPECT_EQ(Row(R).schFlags & schRunning, 0);
}

// A runner still starting keeps its run counted as running; once the run
// has reported, its job mutex tells. An end that does not arrive then does
// not hold the next runs back while the runner process lives on.
TEST_F(RunnerProcesses, ARunThatReportedRunsWhileItsLockIsHeldNotWhileItsRunnerLives) {
  MakeScheduler();
  const int32_t R = AddRow("Npp");
  Sched->AddRunningProfileW(u"Npp", Clock, Clock, R, 5, false);
  const TProcessHandle Runner = StartRunnerProcess(u"/bin/sleep", {u"60"});
  ASSERT_GT(Runner, 1);
  Sched->RunningProcesses[0].Process = int64_t(Runner);
  Clock = Clock + 2 * OneSec;
  EXPECT_TRUE(Sched->CheckIfRunning(u"Npp"));
  TMultiComRecord M;
  M.Command = mcProgress;
  M.SetProfileNameUTF8("Npp");
  M.SetProgressTextUTF8("Vorbereitung, Schritt 1");
  M.ProfileRunID = 5;
  Sched->NotifyParallelProgress(M, 7);
  {
    // The run holds its lock while it runs.
    int64_t Handle = 0;
    std::unique_ptr<TNamedMutex> Lock;
    ASSERT_TRUE(tSyncProfileRun::CreateJobMutex(u"Npp", Handle, nullptr, &Lock));
    EXPECT_TRUE(Sched->CheckIfRunning(u"Npp"));
  }
  // Its end went missing; the runner lives on.
  EXPECT_TRUE(RunnerProcessRuns(Runner));
  EXPECT_FALSE(Sched->CheckIfRunning(u"Npp"));
  kill(pid_t(Runner), SIGKILL);
  uint32_t Code = 0;
  EXPECT_TRUE(WaitForProcessExit(Runner, 10000, Code));
  Sched->RunningProcesses[0].Process = 0;
  CloseProcessHandle(Runner);
}

// ---- the program as the scheduler ----

class RunnerProgram : public ProgramOnFoldersTest {
protected:
  // A subscriber of the scheduler's communicator, keeping the records.
  struct TSubscriber {
    TPipeClient Client;
    std::vector<TMultiComRecord> Got;
    explicit TSubscriber(const std::string& Ini) {
      Client.SetPipeName(UTF8Decode(ConfigurationPipeName(MultiComPipeName, UTF8Decode(Ini))));
      Client.OnPipeMessage = [this](TObject*, TPipeHandle, TStream& S) {
        std::vector<uint8_t> B(size_t(S.Size()));
        S.Read(B.data(), int32_t(B.size()));
        for (size_t P = 0; P + sizeof(TMultiComRecord) <= B.size(); P += sizeof(TMultiComRecord)) {
          TMultiComRecord R;
          std::memcpy(static_cast<void*>(&R), B.data() + P, sizeof R);
          Got.push_back(R);
        }
      };
    }
    bool Subscribe() {
      if (!Client.Connect(5000)) return false;
      TMultiComRecord R;
      R.Command = mcSubscribe;
      return Client.Write(&R, int64_t(sizeof R));
    }
    // A command about that profile's run, through the scheduler.
    bool Send(uint8_t Command, const std::string& Name) {
      TMultiComRecord R;
      R.Command = Command;
      R.SetProfileNameUTF8(Name);
      return Client.Write(&R, int64_t(sizeof R));
    }
    bool SawProgress(const std::string& Name, const std::string& Part) const {
      for (const TMultiComRecord& R : Got)
        if (R.Command == mcProgress && R.GetProfileNameUTF8() == Name &&
            R.GetProgressTextUTF8().find(Part) != std::string::npos)
          return true;
      return false;
    }
    // The end of that profile's run, as the scheduler announced it.
    const TMultiComRecord* EndOf(const std::string& Name) const {
      for (const TMultiComRecord& R : Got)
        if (R.Command == mcProgress && R.ProfileCompleted && R.GetProfileNameUTF8() == Name)
          return &R;
      return nullptr;
    }
  };
  template <class F> void StoreDue(const std::string& Name, const std::string& Right, F Set) {
    StoreProfile(Name, "left", Right, [&](tSyncProfileBase& P) {
      P.ScheduledNormally = true;
      P.NextDateTime = Now();
      Set(P);
    });
  }
};

// The program as the scheduler starts two due profiles in runner processes
// of its own; their ends reach it and its subscribers.
TEST_F(RunnerProgram, TwoDueProfilesRunInRunnerProcesses) {
  MakeSides();
  const std::string A = Unique("ProgA"), B = Unique("ProgB");
  StoreDue(A, "right-a", [](tSyncProfileBase&) {});
  StoreDue(B, "right-b", [](tSyncProfileBase&) {});
  TStartedApp Sched({"/INI=" + Ini}, Home, Dir);
  ASSERT_TRUE(Sched.ReadUntilText("Spawning new profile runner process for profile",
                                  std::chrono::seconds(30)))
      << Sched.Output;
  TSubscriber Sub(Ini);
  ASSERT_TRUE(Sub.Subscribe()) << Sched.Output;
  const bool Both = Sched.ReadUntil(
      [&] {
        Application()->ProcessMessages();
        return CountOf(Sched.Output, "[" + A + "]: Summary: ") >= 1 &&
               CountOf(Sched.Output, "[" + B + "]: Summary: ") >= 1;
      },
      std::chrono::seconds(60));
  ASSERT_TRUE(Both) << Sched.Output;
  EXPECT_EQ(ReadFileText(Dir + "/right-a/a.txt"), "alpha");
  EXPECT_EQ(ReadFileText(Dir + "/right-b/a.txt"), "alpha");
  // Neither ran in the scheduler process.
  EXPECT_EQ(Sched.Output.find("Starting profile in separate thread in scheduler process"),
            std::string::npos)
      << Sched.Output;
  kill(Sched.Pid, SIGTERM);
  // Its runners would stay their idle time and hold its output.
  EXPECT_TRUE(EndProcessesOfConfiguration(Ini, Sched.Pid)) << Sched.Output;
  EXPECT_EQ(Sched.Wait(std::chrono::seconds(60)), 0) << Sched.Output;
}

// A runner of the program killed with SIGKILL: the scheduler notices within
// the watch's time (a minute of silence, checked every 10 seconds) and
// announces the run as ended with the failure, not as running.
TEST_F(RunnerProgram, ARunnerKilledIsReportedFailed_Slow) {
  MakeSides();
  ShowRunnerLines();
  const std::string A = Unique("ProgKilled");
  StoreDue(A, "right", [&](tSyncProfileBase& P) { P.ExecuteBefore = WaitForFileCommand("go"); });
  TStartedApp Sched({"/INI=" + Ini}, Home, Dir);
  ASSERT_TRUE(Sched.ReadUntilText("[" + A + "]: Vorbereitung", std::chrono::seconds(30)))
      << Sched.Output;
  std::smatch M;
  ASSERT_TRUE(std::regex_search(Sched.Output, M, std::regex("Handle: ([0-9]+)"))) << Sched.Output;
  const pid_t Runner = pid_t(std::stol(M[1]));
  TSubscriber Sub(Ini);
  ASSERT_TRUE(Sub.Subscribe()) << Sched.Output;
  ASSERT_EQ(kill(Runner, SIGKILL), 0);
  const auto T0 = std::chrono::steady_clock::now();
  const bool Noticed = Sched.ReadUntil(
      [&] {
        Application()->ProcessMessages();
        return Sub.EndOf(A) != nullptr;
      },
      std::chrono::seconds(100));
  const auto Took = std::chrono::steady_clock::now() - T0;
  WriteFileText(Dir + "/go", "");
  ASSERT_TRUE(Noticed) << Sched.Output;
  EXPECT_LT(Took, std::chrono::seconds(85));
  EXPECT_NE(Sub.EndOf(A)->GetProgressTextUTF8().find("siehe Logdatei"), std::string::npos)
      << Sub.EndOf(A)->GetProgressTextUTF8();
  kill(Sched.Pid, SIGTERM);
  EXPECT_EQ(Sched.Wait(std::chrono::seconds(60)), 0) << Sched.Output;
}

// A thread runner's exit code tells how the runs of its run threads went:
// one failed run among good ones fails the runner, and a profile that
// does not exist is reported as such, as a plain run would.
TEST_F(RunnerProgram, AThreadRunnersExitCodeTellsItsRunsFailures_Slow) {
  MakeSides();
  mkdir((Dir + "/right-b").c_str(), 0755);
  const std::string Good = Unique("TrGood"), Bad = Unique("TrBad");
  StoreProfile(Good, "left", "right");
  StoreProfile(Bad, "missing", "right-b");
  // The case without the profile has a configuration of its own.
  const std::string Other = Dir + "/other.ini";
  mkdir((Dir + "/db-other").c_str(), 0755);
  ASSERT_TRUE(WriteFileText(Other, "[Main]\r\nLogFolder=" + Dir + "/logs\r\nDatabasePath=" + Dir +
                                       "/db-other\r\n"));
  const struct {
    std::string Config;
    std::vector<std::string> Runs;
    int Exit;
  } Cases[] = {
      // The failed run's left side is missing.
      {Ini, {"/RUN=" + Good, "/RUN=" + Bad}, ecSideUnavailable},
      {Other, {"/RUN=" + Unique("TrNoSuchProfile")}, ecProfileNotFound},
  };
  // A thread runner stays 10 to 20 idle seconds after its runs: the cases
  // run side by side.
  std::vector<std::unique_ptr<TStartedApp>> Runners;
  for (const auto& C : Cases) {
    std::vector<std::string> Args{"/INI=" + C.Config};
    Args.insert(Args.end(), C.Runs.begin(), C.Runs.end());
    Args.push_back("/T");
    Runners.push_back(std::make_unique<TStartedApp>(Args, Home, Dir));
  }
  for (size_t i = 0; i < Runners.size(); ++i) {
    TStartedApp& R = *Runners[i];
    EXPECT_EQ(R.Wait(std::chrono::seconds(100)), Cases[i].Exit) << R.Output;
    EXPECT_NE(R.Output.find("*** Running in thread"), std::string::npos) << R.Output;
  }
  // The good run beside the failed one went through.
  EXPECT_EQ(ReadFileText(Dir + "/right/a.txt"), "alpha");
}

// Pause, resume and stop reach a run in a runner process through the
// scheduler's communicator: a paused run copies nothing and says so, a
// resumed one finishes, and a paused one that is stopped ends without
// copying.
TEST_F(RunnerProgram, PauseResumeAndStopReachARunnerThroughTheCommunicator) {
  MakeSides();
  ShowRunnerLines();
  const std::string A = Unique("CtlResumed"), B = Unique("CtlStopped");
  StoreDue(A, "right-a",
           [&](tSyncProfileBase& P) { P.ExecuteBefore = WaitForFileCommand("go-a"); });
  StoreDue(B, "right-b",
           [&](tSyncProfileBase& P) { P.ExecuteBefore = WaitForFileCommand("go-b"); });
  TStartedApp Sched({"/INI=" + Ini}, Home, Dir);
  ASSERT_TRUE(Sched.ReadUntil(
      [&] {
        return Sched.Output.find("[" + A + "]: Vorbereitung") != std::string::npos &&
               Sched.Output.find("[" + B + "]: Vorbereitung") != std::string::npos;
      },
      std::chrono::seconds(60)))
      << Sched.Output;
  TSubscriber Sub(Ini);
  ASSERT_TRUE(Sub.Subscribe()) << Sched.Output;
  auto PathThere = [](const std::string& P) {
    struct stat St;
    return stat(P.c_str(), &St) == 0;
  };
  auto Serve = [&](auto Done, int Seconds) {
    return Sched.ReadUntil(
        [&] {
          Application()->ProcessMessages();
          return Done();
        },
        std::chrono::seconds(Seconds));
  };
  ASSERT_TRUE(Sub.Send(mcPauseProfile, A));
  ASSERT_TRUE(Sub.Send(mcPauseProfile, B));
  // The commands reach the runners before their runs go on.
  Serve([] { return false; }, 2);
  WriteFileText(Dir + "/go-a", "");
  WriteFileText(Dir + "/go-b", "");
  ASSERT_TRUE(Serve(
      [&] { return Sub.SawProgress(A, "Paused since") && Sub.SawProgress(B, "Paused since"); }, 60))
      << Sched.Output;
  Serve([] { return false; }, 1);
  EXPECT_FALSE(PathThere(Dir + "/right-a/a.txt"));
  EXPECT_FALSE(PathThere(Dir + "/right-b/a.txt"));
  EXPECT_EQ(Sub.EndOf(A), nullptr);
  ASSERT_TRUE(Sub.Send(mcResumeProfile, A));
  ASSERT_TRUE(Sub.Send(mcStopProfile, B));
  ASSERT_TRUE(Serve([&] { return Sub.EndOf(A) && Sub.EndOf(B); }, 60)) << Sched.Output;
  EXPECT_EQ(ReadFileText(Dir + "/right-a/a.txt"), "alpha");
  EXPECT_FALSE(PathThere(Dir + "/right-b/a.txt"));
  EXPECT_NE(Sub.EndOf(A)->GetProgressTextUTF8(), Sub.EndOf(B)->GetProgressTextUTF8());
  kill(Sched.Pid, SIGTERM);
  // Its runners would stay their idle time and hold its output.
  EXPECT_TRUE(EndProcessesOfConfiguration(Ini, Sched.Pid)) << Sched.Output;
  EXPECT_EQ(Sched.Wait(std::chrono::seconds(60)), 0) << Sched.Output;
}

// A run handed a change list with "/RTF=" does only the changes listed and
// deletes the list afterwards; a list outside this user's own folder is
// neither read nor deleted, and the run is a complete one. The same holds
// for the first run of a thread runner.
TEST_F(RunnerProgram, ARunCarriesOutTheChangeListItIsHanded_Slow) {
  const std::string Own = UTF8Encode(ChangeListFolder());
  ASSERT_FALSE(Own.empty());
  const std::string List = "A:1\r\nB:5:b.txt\r\nC:46000.00000\r\nD:NNNNN\r\n";
  const struct {
    const char* Name;
    bool Trusted, Threads;
  } Cases[] = {{"Listed", true, false}, {"Elsewhere", false, false}, {"ListedT", true, true}};
  for (const auto& C : Cases) {
    const std::string Sub = Dir + "/" + C.Name;
    for (const std::string& D : {Sub, Sub + "/left", Sub + "/right"})
      mkdir(D.c_str(), 0755);
    WriteFileText(Sub + "/left/a.txt", "alpha");
    WriteFileText(Sub + "/left/b.txt", "beta");
    const std::string P = Unique(std::string("Rtf") + C.Name);
    StoreProfile(P, std::string(C.Name) + "/left", std::string(C.Name) + "/right",
                 [](tSyncProfileBase& Pr) { Pr.MonitorChanges = true; });
    const std::string File =
        (C.Trusted ? Own : Sub) + "/QVTEMP" + std::to_string(getpid()) + C.Name + ".$$$";
    WriteFileText(File, List);
    // As the scheduler starts a runner: unattended, a scheduled run.
    std::vector<std::string> Args{"/INI=" + Ini, "/RUN=" + P, "/M", "/BYSCHED", "/RTF=" + File};
    if (C.Threads) Args.push_back("/T");
    const TAppRun R = Run(Args);
    EXPECT_EQ(R.Exit, ecSuccess) << C.Name << R.Output;
    EXPECT_EQ(ReadFileText(Sub + "/right/b.txt"), "beta") << C.Name << R.Output;
    struct stat St;
    const bool AThere = stat((Sub + "/right/a.txt").c_str(), &St) == 0;
    const bool ListThere = stat(File.c_str(), &St) == 0;
    EXPECT_EQ(AThere, !C.Trusted) << C.Name << R.Output;
    EXPECT_EQ(ListThere, !C.Trusted) << C.Name << R.Output;
    const bool Told = R.Output.find("is not in this user's own folder") != std::string::npos;
    EXPECT_EQ(Told, !C.Trusted) << R.Output;
  }
}

// A profile repeated every 3 seconds, handed to runner processes: over
// half a minute it runs about as often as its interval allows, each run
// starts soon after it is due, and no run starts while the one before still
// runs. A runner that is idle or ending must not hold the next runs back.
TEST_F(RunnerProgram, ARepeatedProfileStartsOnTimeInRunnersAndNeverTwiceAtOnce_Slow) {
  MakeSides();
  const std::string A = Unique("Every3");
  constexpr int Interval = 3, Window = 30;
  StoreDue(A, "right", [](tSyncProfileBase& P) {
    P.RepeatAfter = true;
    P.Secs = Interval;
  });
  TStartedApp Sched({"/INI=" + Ini}, Home, Dir);
  ASSERT_TRUE(Sched.ReadUntilText("Spawning new profile runner process for profile " + A,
                                  std::chrono::seconds(60)))
      << Sched.Output;
  Sched.ReadUntil([] { return false; }, std::chrono::seconds(Window + 2));
  kill(Sched.Pid, SIGTERM);
  EXPECT_EQ(Sched.Wait(std::chrono::seconds(60)), 0) << Sched.Output;
  // The runs as their logs tell: start and end, to the second.
  struct TRun {
    time_t Start = 0, End = 0;
  };
  std::vector<TRun> Runs;
  const std::regex Started("gestartet um ([0-9:]+) am ([0-9-]+)"),
      Ended("Vorgang abgeschlossen um ([0-9:]+) am ([0-9-]+)");
  auto TimeOf = [](const std::smatch& M) {
    std::tm T{};
    std::istringstream In(M[2].str() + " " + M[1].str());
    In >> std::get_time(&T, "%Y-%m-%d %H:%M:%S");
    T.tm_isdst = -1;
    return std::mktime(&T);
  };
  for (const auto& E : std::filesystem::directory_iterator(Dir + "/logs")) {
    if (E.path().extension() != ".log" || E.path().filename().string().rfind(A, 0) != 0) continue;
    const std::string Log = ReadFileText(E.path());
    std::smatch S, F;
    ASSERT_TRUE(std::regex_search(Log, S, Started)) << E.path() << "\n" << Log;
    TRun R;
    R.Start = TimeOf(S);
    // A run the stop cut short has no end; it is the last one.
    R.End = std::regex_search(Log, F, Ended) ? TimeOf(F) : R.Start;
    Runs.push_back(R);
  }
  std::sort(Runs.begin(), Runs.end(),
            [](const TRun& X, const TRun& Y) { return X.Start < Y.Start; });
  ASSERT_FALSE(Runs.empty()) << Sched.Output;
  const time_t First = Runs.front().Start;
  std::vector<TRun> InWindow;
  for (const TRun& R : Runs)
    if (R.Start <= First + Window) InWindow.push_back(R);
  // 11 starts are due in the window; a busy machine may miss a few.
  EXPECT_GE(InWindow.size(), size_t(0.7 * (Window / Interval + 1))) << Sched.Output;
  std::string Starts;
  for (const TRun& R : InWindow)
    Starts += " " + std::to_string(R.Start - First) + "-" + std::to_string(R.End - First);
  for (size_t i = 1; i < InWindow.size(); ++i) {
    // The next run is due at most an interval after a start, and starts
    // within two intervals of that.
    EXPECT_LE(InWindow[i].Start - InWindow[i - 1].Start, 3 * Interval + 1) << Starts;
    EXPECT_LE(InWindow[i - 1].End, InWindow[i].Start) << Starts;
  }
}

} // namespace
