// The scheduler's monitors: a notice's effect on a row of the table, the
// lookups by exact profile name, the life of a slot, the validity of a
// monitor, and a real monitor whose notice arrives for a file written into
// the watched folder.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../sync/SyncProfilePrepTestSupport.h"
#include "DateUtils.h"
#include "SchedulerMonitors.h"
#include "SyncProfileSettingsDefaults.h"
#include "SyncProfileRunClass.h"
#include "TestSupport.h"
#include "sync/scan/RecordingShareConnector.h"
#include "TestLabels.h"

namespace {

constexpr double Sec = 1.0 / 86400;

struct TNoticeCase {
  const char* What;
  int32_t State;
  TDateTime NextRun, Minimum; // relative to now, or a marker
  int32_t Delay;
  TDateTime Expected; // relative to now, or a marker
  bool Notified;
};

TEST(SchedulerMonitors, NoticesMoveTheNextRun) {
  const TDateTime N = 46000.5, Good = 46001.25;
  // clang-format off
  const TNoticeCase Cases[] = {
    {"changes while waiting for changes", 3, WaitingForChanges, 0, 10, N + 10 * Sec, true},
    {"changes before the minimum pause", 3, WaitingForChanges, N + 3600 * Sec, 10, N + 3600 * Sec, true},
    {"changes with a run due sooner", 3, N + 2 * Sec, 0, 10, N + 2 * Sec, true},
    {"watching while a run is planned", 2, N + 60 * Sec, 0, 0, N + 60 * Sec, false},
    {"watching while waiting for a resource", 2, WaitingForResource, 0, 0, WaitingForChanges, false},
    {"the time window ended", 4, WaitingForChanges, 0, 0, Good, false},
    {"once per availability", 5, WaitingForChanges, 0, 0, WaitingOnceAvailable, false},
    {"minimum pause", 6, WaitingForResource, 0, 0, WaitingForMinimumPause, false},
    {"an unknown state", 9, WaitingForChanges, 0, 0, WaitingForResource, false},
  };
  // clang-format on
  for (const TNoticeCase& C : Cases) {
    TMonitorRowTimes Row;
    Row.schNextRun = C.NextRun;
    Row.schMinimumNextRun = C.Minimum;
    Row.schOrigNextRun = 45000;
    ApplyMonitorNotice(Row, C.State, N, C.Delay, Good);
    EXPECT_NEAR(Row.schNextRun, C.Expected, 1e-9) << C.What;
    EXPECT_EQ(Row.schHasBeenNotifiedOfChanges, C.Notified) << C.What;
    EXPECT_FALSE(Row.NextRunOK) << C.What;
    if (C.State == 3 || C.State == 4) {
      EXPECT_EQ(Row.schOrigNextRun, 0) << C.What;
    }
  }
}

class SchedulerMonitorsReal : public ::testing::Test {
protected:
  TempDir Tmp{"qvmon"};
  std::string Left = Tmp.File("left"), Right = Tmp.File("right");
  TSchedulerMonitors S;
  std::unique_ptr<TQuietRunLayer<tSyncProfileRun>> Profile(const char* Name) {
    auto P = tSyncProfilePrep::Create<TQuietRunLayer<tSyncProfileRun>>();
    P->Name = UTF8Decode(Name);
    P->StoredLeftPath = UTF8Decode(Left);
    P->StoredRightPath = UTF8Decode(Right);
    P->LeftToRight = true;
    P->Subfolders = true;
    P->MonitorChanges = true;
    return P;
  }
  void SetUp() override {
    mkdir(Left.c_str(), 0755);
    mkdir(Right.c_str(), 0755);
    S.FThisSchedulerRunning = true;
  }
};

std::atomic<int32_t> LastState{0};
std::atomic<TCheckNetworkThread*> LastThread{nullptr};

TEST_F(SchedulerMonitorsReal, MonitorsAreFoundByExactNameAndSlotsAreNotReused) {
  auto A = Profile("Docs");
  auto B = Profile("docs");
  TdmCheckNetwork* MA = S.FindOrCreateNetworkMonitor(u"Docs", A.get());
  TdmCheckNetwork* MB = S.FindOrCreateNetworkMonitor(u"docs", B.get());
  ASSERT_TRUE(MA && MB);
  EXPECT_EQ(S.FindOrCreateNetworkMonitor(u"Docs", nullptr), MA);
  EXPECT_EQ(S.FindOrCreateNetworkMonitor(u"DOCS", nullptr), nullptr);
  EXPECT_EQ(S.GetMonitorThreadFor(u"docs"), MB->Thread.get());
  EXPECT_TRUE(S.MonitorValid(MA->Thread.get(), u"t"));
  // A scheduler that does not run accepts no monitor, unless told to.
  S.FThisSchedulerRunning = false;
  EXPECT_FALSE(S.MonitorValid(MA->Thread.get(), u"t"));
  S.MonitorThreadAlwaysValid = true;
  EXPECT_TRUE(S.MonitorValid(MA->Thread.get(), u"t"));
  S.MonitorThreadAlwaysValid = false;
  S.FThisSchedulerRunning = true;

  TCheckNetworkThread* Gone = MA->Thread.get();
  S.RemoveNetworkMonitor(Gone);
  EXPECT_EQ(S.SlotCount(), 2u);
  EXPECT_EQ(S.GetMonitorThreadFor(u"Docs"), nullptr);
  EXPECT_NE(S.FindOrCreateNetworkMonitor(u"Docs", A.get()), nullptr);
  EXPECT_EQ(S.SlotCount(), 3u);
  S.SendMinimumNextRunToMonitor(u"docs", 46000.0);
  EXPECT_EQ(MB->Thread->MinimumNextRun.load(), 46000.0);
  S.StopAndFreeAllNetworkMonitors();
  EXPECT_EQ(S.SlotCount(), 0u);
}

// A file written on the left reaches the scheduler as state 3, and the
// profile's row becomes due after the profile's delay.
TEST_F(SchedulerMonitorsReal, AWrittenFileMakesTheProfileDue) {
  auto P = Profile("Watched");
  P->RealtimeDelaySeconds = 2;
  TCheckNetworkThread::NotifyNetworkAvailabilityHook = [](TCheckNetworkThread* T, int32_t State) {
    LastThread = T;
    LastState = State;
  };
  S.Install();
  TdmCheckNetwork* M = S.FindOrCreateNetworkMonitor(u"Watched", P.get());
  ASSERT_NE(M, nullptr);
  EXPECT_EQ(tSyncProfileRun::MonitorThreadForHook.load()(u"Watched"), M->Thread.get());
  ASSERT_TRUE(WriteFileText(Left + "/new.txt", "x"));
  const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (LastState != 3 && std::chrono::steady_clock::now() < End)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(LastState.load(), 3);
  ASSERT_EQ(LastThread.load(), M->Thread.get());
  EXPECT_GE(M->Thread->GetNumberOfChanges(), 1);

  TMonitorRowTimes Rows[2];
  Rows[0].schNextRun = Rows[1].schNextRun = WaitingForChanges;
  const UnicodeString Names[2] = {u"Other", u"Watched"};
  const TDateTime Before = Now();
  S.ProcessNetworkAvailability(LastThread, LastState, [&](const TSchedulerMonitors::TRowVisit& V) {
    for (int i = 0; i < 2; ++i)
      if (!V(Names[i], Rows[i])) break;
  });
  EXPECT_EQ(Rows[0].schNextRun, WaitingForChanges);
  EXPECT_NEAR(Rows[1].schNextRun, Before + 2 * Sec, 1 * Sec);
  EXPECT_TRUE(Rows[1].schHasBeenNotifiedOfChanges);
  TCheckNetworkThread::NotifyNetworkAvailabilityHook = nullptr;
  S.StopAndFreeAllNetworkMonitors();
  // A notice of a monitor that ended changes no row.
  Rows[0].schNextRun = WaitingForChanges;
  S.ProcessNetworkAvailability(
      LastThread, 3, [&](const TSchedulerMonitors::TRowVisit& V) { V(Names[1], Rows[0]); });
  EXPECT_EQ(Rows[0].schNextRun, WaitingForChanges);
  TSchedulerMonitors::Uninstall();
}

// Files outside the profile's masks, and temporary files of a profile that
// ignores them, are no changes: they make no run.
TEST_F(SchedulerMonitorsReal, FilesOutsideTheMasksAreNoChanges) {
  auto P = Profile("Masked");
  P->StoredFileMasks = u"*.txt";
  P->StoredExcludeFileMasks = u"skip*";
  P->RealTimeIgnoreTempFiles = true;
  TdmCheckNetwork* M = S.FindOrCreateNetworkMonitor(u"Masked", P.get());
  ASSERT_NE(M, nullptr);
  // The lists are the monitor's now.
  EXPECT_EQ(P->Selection->UseFileMaskList, nullptr);
  ASSERT_EQ(mkdir((Left + "/sub").c_str(), 0755), 0);
  for (const char* F : {"a.log", "skip.txt", "~lock.txt", "sub/b.log", "keep.txt"})
    ASSERT_TRUE(WriteFileText(Left + "/" + F, "x")) << F;
  const auto Queued = [&] {
    std::vector<std::string> Names;
    M->Thread->EnterCrit();
    for (int32_t i = 0; i < M->Thread->GetNumberOfChanges(); ++i)
      Names.push_back(UTF8Encode(M->Thread->GetChangedItem(i)->FileName));
    M->Thread->LeaveCrit();
    return Names;
  };
  const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<std::string> Names;
  while (std::chrono::steady_clock::now() < End) {
    Names = Queued();
    if (std::find(Names.begin(), Names.end(), "keep.txt") != Names.end()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string All;
  for (const auto& N : Names)
    All += N + " ";
  EXPECT_NE(std::find(Names.begin(), Names.end(), "keep.txt"), Names.end()) << All;
  for (const char* Out : {"a.log", "skip.txt", "~lock.txt", "sub\\b.log"})
    EXPECT_EQ(std::find(Names.begin(), Names.end(), Out), Names.end()) << Out << ": " << All;
  // The folder itself is a change: what arrives in it is compared.
  EXPECT_NE(std::find(Names.begin(), Names.end(), "sub"), Names.end()) << All;
  S.StopAndFreeAllNetworkMonitors();
}

// The names a monitor has queued, and a wait until Want is among them.
std::vector<std::string> QueuedNames(TCheckNetworkThread& T) {
  std::vector<std::string> Names;
  T.EnterCrit();
  for (int32_t i = 0; i < T.GetNumberOfChanges(); ++i)
    Names.push_back(std::to_string(T.GetChangedItem(i)->Action) + ":" +
                    UTF8Encode(T.GetChangedItem(i)->FileName));
  T.LeaveCrit();
  std::sort(Names.begin(), Names.end());
  return Names;
}
bool Has(const std::vector<std::string>& Names, const std::string& Want) {
  return std::find(Names.begin(), Names.end(), Want) != Names.end();
}
std::string Joined(const std::vector<std::string>& Names) {
  std::string All;
  for (const auto& N : Names)
    All += N + " ";
  return All;
}
bool WaitQueued(TCheckNetworkThread& T, const std::string& Want) {
  const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!Has(QueuedNames(T), Want) && std::chrono::steady_clock::now() < End)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return Has(QueuedNames(T), Want);
}

// A file written after it arrived, or changed twice, is one entry of the
// queue, also while a run reads the queue; but once the run took the entry
// (it may have acted on it already) the change is queued again.
TEST_F(SchedulerMonitorsReal, AChangeOfTheLastQueuedNameIsQueuedOnce) {
  auto P = Profile("Once");
  TdmCheckNetwork* M = S.FindOrCreateNetworkMonitor(u"Once", P.get());
  ASSERT_NE(M, nullptr);
  TCheckNetworkThread& T = *M->Thread;
  ASSERT_TRUE(WriteFileText(Left + "/f.txt", "one"));
  ASSERT_TRUE(WriteFileText(Left + "/f.txt", "two"));
  ASSERT_TRUE(WriteFileText(Left + "/g.txt", "x"));
  ASSERT_TRUE(WaitQueued(T, "1:g.txt")) << Joined(QueuedNames(T));
  EXPECT_EQ(Joined(QueuedNames(T)), "1:f.txt 1:g.txt ");
  T.EnterUsedBy();
  ASSERT_TRUE(WriteFileText(Left + "/f.txt", "three"));
  ASSERT_TRUE(WriteFileText(Left + "/h.txt", "h"));
  ASSERT_TRUE(WaitQueued(T, "1:h.txt")) << Joined(QueuedNames(T));
  EXPECT_EQ(Joined(QueuedNames(T)), "1:f.txt 1:g.txt 1:h.txt ");
  T.TakeFirst(2);
  ASSERT_TRUE(WriteFileText(Left + "/h.txt", "i"));
  ASSERT_TRUE(WriteFileText(Left + "/g.txt", "y"));
  EXPECT_TRUE(WaitQueued(T, "3:g.txt")) << Joined(QueuedNames(T));
  EXPECT_EQ(Joined(QueuedNames(T)), "1:f.txt 1:g.txt 1:h.txt 3:g.txt ");
  T.LeaveUsedBy();
  // What is made below a folder that arrived is compared with it.
  ASSERT_EQ(mkdir((Left + "/new").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((Left + "/new/sub").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFileText(Left + "/new/a.txt", "a"));
  ASSERT_TRUE(WriteFileText(Left + "/new/sub/b.txt", "b"));
  ASSERT_TRUE(WriteFileText(Left + "/z.txt", "z"));
  EXPECT_TRUE(WaitQueued(T, "1:z.txt")) << Joined(QueuedNames(T));
  EXPECT_EQ(Joined(QueuedNames(T)), "1:f.txt 1:g.txt 1:h.txt 1:new 1:z.txt 3:g.txt ");
  S.StopAndFreeAllNetworkMonitors();
}

// Two real-time profiles on nested folders share one watch, whichever is
// set up first: the one on the inner folder, set up first, watches the
// outer one (the folders real-time profiles watch), and the outer profile
// takes its changes from that watch. Each gets only what lies below its own
// base, relative to it, through its own masks and its own ignore entries.
// When the watch they share ends, the other watches on its own and asks for
// a complete run.
TEST_F(SchedulerMonitorsReal, NestedProfilesShareOneWatch) {
  const std::string Inner = Left + "/project";
  ASSERT_EQ(mkdir(Inner.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((Inner + "/deep").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((Left + "/other").c_str(), 0755), 0);
  for (const bool InnerFirst : {false, true}) {
    SCOPED_TRACE(InnerFirst ? "inner first" : "outer first");
    S.SetRealtimeFolders({UTF8Decode(Inner), UTF8Decode(Left)});
    auto Out = Profile("Outer");
    auto In = Profile("Inner");
    In->StoredLeftPath = UTF8Decode(Inner);
    In->StoredExcludeFileMasks = u"*.log";
    TdmCheckNetwork* First = S.FindOrCreateNetworkMonitor(InnerFirst ? u"Inner" : u"Outer",
                                                          InnerFirst ? In.get() : Out.get());
    TdmCheckNetwork* Second = S.FindOrCreateNetworkMonitor(InnerFirst ? u"Outer" : u"Inner",
                                                           InnerFirst ? Out.get() : In.get());
    ASSERT_TRUE(First && Second);
    TCheckNetworkThread& O = *(InnerFirst ? Second : First)->Thread;
    TCheckNetworkThread& I = *(InnerFirst ? First : Second)->Thread;
    // One watch on the outer folder's tree (left, project, deep, other),
    // held by the monitor set up first.
    EXPECT_EQ(First->Thread->WatchCount(), 4u);
    EXPECT_EQ(Second->Thread->WatchCount(), 0u);
    EXPECT_EQ(Second->Thread->DaughterSides(), 1);
    EXPECT_EQ(First->Thread->DaughterCount(), 1);
    // The status dump names the parent and the part of the path below it.
    std::string Dump;
    for (const UnicodeString& L : Second->Thread->StatusLines(2))
      Dump += UTF8Encode(L) + "\n";
    EXPECT_NE(Dump.find(std::string("Left: is daughter of \"") + (InnerFirst ? "Inner" : "Outer") +
                        "\", ParentRightSide=FALSE, Monitoring1=TRUE, Path="),
              std::string::npos)
        << Dump;
    EXPECT_NE(Dump.find(InnerFirst ? "ParentOffset1:\n" : "ParentOffset1:project\n"),
              std::string::npos)
        << Dump;
    EXPECT_NE(UTF8Encode(First->Thread->StatusLines(1)[0]).find(", Daughters: 1, "),
              std::string::npos);

    const std::string Tag = InnerFirst ? "2" : "1";
    EXPECT_NE(I.AddIgnoreAction(1, UTF8Decode(Inner + "/own" + Tag + ".txt"), false), 0);
    for (const std::string F :
         {"project/a", "project/deep/b", "project/c", "other/d", "e", "project/own"})
      ASSERT_TRUE(WriteFileText(Left + "/" + F + Tag + ".txt", "x")) << F;
    ASSERT_TRUE(WriteFileText(Inner + "/skip" + Tag + ".log", "x"));
    ASSERT_EQ(rename((Left + "/other/d" + Tag + ".txt").c_str(),
                     (Inner + "/moved" + Tag + ".txt").c_str()),
              0);
    ASSERT_TRUE(WriteFileText(Inner + "/last" + Tag + ".txt", "x"));
    ASSERT_TRUE(WaitQueued(I, "1:last" + Tag + ".txt")) << Joined(QueuedNames(I));
    ASSERT_TRUE(WaitQueued(O, "1:project\\last" + Tag + ".txt")) << Joined(QueuedNames(O));
    const auto InNames = QueuedNames(I), OutNames = QueuedNames(O);
    for (const std::string W : {"1:a", "1:deep\\b", "1:c", "1:moved"})
      EXPECT_TRUE(Has(InNames, W + Tag + ".txt")) << W << ": " << Joined(InNames);
    for (const std::string W : {"1:e", "1:other\\d", "1:own", "1:skip", "4:project\\moved",
                                "1:project\\moved", "1:d", "5:moved"})
      EXPECT_FALSE(Has(InNames, W + Tag + (W == "1:skip" ? ".log" : ".txt")))
          << W << ": " << Joined(InNames);
    // The outer profile has everything, its renames whole; the inner
    // profile's ignore entries and masks are not its own.
    for (const std::string W : {"1:project\\a", "1:project\\deep\\b", "1:other\\d", "1:e",
                                "1:project\\own", "4:other\\d", "5:project\\moved"})
      EXPECT_TRUE(Has(OutNames, W + Tag + ".txt")) << W << ": " << Joined(OutNames);
    EXPECT_TRUE(Has(OutNames, "1:project\\skip" + Tag + ".log")) << Joined(OutNames);

    // The monitor that holds the watch ends: the other watches on its own,
    // with a complete run, and misses nothing after that.
    TCheckNetworkThread& Rest = *Second->Thread;
    Rest.NeedCompleteRunFlagForProfile = false;
    First->StopMonitoring();
    const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Rest.WatchCount() == 0 && std::chrono::steady_clock::now() < End)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(Rest.DaughterSides(), 0);
    EXPECT_GE(Rest.WatchCount(), 2u);
    EXPECT_TRUE(Rest.NeedCompleteRunFlagForProfile);
    ASSERT_TRUE(WriteFileText(Inner + "/after" + Tag + ".txt", "x"));
    EXPECT_TRUE(
        WaitQueued(Rest, InnerFirst ? "1:project\\after" + Tag + ".txt" : "1:after" + Tag + ".txt"))
        << Joined(QueuedNames(Rest));
    S.StopAndFreeAllNetworkMonitors();
  }
}

// The watch a daughter shares loses notices (the kernel's queue overflowed
// while its monitor read nothing): the daughter lost them too, and its next
// run is complete as well as the parent's.
TEST_F(SchedulerMonitorsReal, ASharedWatchThatLosesNoticesMakesBothRunCompletely) {
  const std::string Inner = Left + "/project";
  ASSERT_EQ(mkdir(Inner.c_str(), 0755), 0);
  auto Out = Profile("Outer");
  auto In = Profile("Inner");
  In->StoredLeftPath = UTF8Decode(Inner);
  TdmCheckNetwork* MO = S.FindOrCreateNetworkMonitor(u"Outer", Out.get());
  TdmCheckNetwork* MI = S.FindOrCreateNetworkMonitor(u"Inner", In.get());
  ASSERT_TRUE(MO && MI);
  ASSERT_EQ(MI->Thread->DaughterSides(), 1);
  long Queue = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> Queue;
  // While the parent's lock is held its monitor reads nothing.
  MO->Thread->EnterCrit();
  for (long i = 0; i < Queue / 2 + 64; ++i)
    ASSERT_TRUE(WriteFileText(Inner + "/f" + std::to_string(i), "")) << i;
  MO->Thread->LeaveCrit();
  const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (
      !(MO->Thread->NeedCompleteRunFlagForProfile && MI->Thread->NeedCompleteRunFlagForProfile) &&
      std::chrono::steady_clock::now() < End)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(MO->Thread->NeedCompleteRunFlagForProfile);
  EXPECT_TRUE(MI->Thread->NeedCompleteRunFlagForProfile);
  // And it is watched again, on its own or through the new watch.
  ASSERT_TRUE(WriteFileText(Inner + "/after.txt", "x"));
  EXPECT_TRUE(WaitQueued(*MI->Thread, "1:after.txt")) << Joined(QueuedNames(*MI->Thread));
  S.StopAndFreeAllNetworkMonitors();
}

// A profile below a folder that only a profile without subfolders watches
// takes no changes from it (they would miss what happens deeper), and
// monitors in folder mode never share a watch with others.
TEST_F(SchedulerMonitorsReal, AWatchIsSharedOnlyWhereItCoversTheWholeSide) {
  const std::string Inner = Left + "/project";
  ASSERT_EQ(mkdir(Inner.c_str(), 0755), 0);
  const struct {
    const char* What;
    bool OuterSubfolders, InnerSubfolders, InnerOnOuter, InnerFolderMode;
    bool Shared;
  } Cases[] = {
      {"outer without subfolders", false, true, false, false, false},
      {"both without subfolders, the same folder", false, false, true, false, true},
      {"outer with, inner without subfolders", true, false, false, false, true},
      {"folder mode against file mode", true, true, false, true, false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    auto Out = Profile("Outer");
    Out->Subfolders = C.OuterSubfolders;
    auto In = Profile("Inner");
    In->StoredLeftPath = UTF8Decode(C.InnerOnOuter ? Left : Inner);
    In->Subfolders = C.InnerSubfolders;
    In->RealtimeFolderMode = C.InnerFolderMode;
    ASSERT_NE(S.FindOrCreateNetworkMonitor(u"Outer", Out.get()), nullptr);
    TdmCheckNetwork* M = S.FindOrCreateNetworkMonitor(u"Inner", In.get());
    ASSERT_NE(M, nullptr);
    EXPECT_EQ(M->Thread->DaughterSides(), C.Shared ? 1 : 0);
    EXPECT_EQ(M->Thread->WatchCount(), C.Shared ? 0u : 1u);
    S.StopAndFreeAllNetworkMonitors();
  }
}

// A profile that turns shared watches off (SyncForceSeparateMonitors)
// watches its own folder.
TEST_F(SchedulerMonitorsReal, SeparateMonitorsShareNoWatch) {
  const std::string Inner = Left + "/project";
  ASSERT_EQ(mkdir(Inner.c_str(), 0755), 0);
  S.SetRealtimeFolders({UTF8Decode(Left)});
  ProgramSettings.SyncForceSeparateMonitors = true;
  auto Out = Profile("Outer");
  auto In = Profile("Inner");
  In->StoredLeftPath = UTF8Decode(Inner);
  TdmCheckNetwork* MI = S.FindOrCreateNetworkMonitor(u"Inner", In.get());
  TdmCheckNetwork* MO = S.FindOrCreateNetworkMonitor(u"Outer", Out.get());
  ProgramSettings.SyncForceSeparateMonitors = false;
  ASSERT_TRUE(MI && MO);
  EXPECT_EQ(MI->Thread->WatchCount(), 1u);
  EXPECT_EQ(MO->Thread->WatchCount(), 2u);
  EXPECT_EQ(MI->Thread->DaughterSides() + MO->Thread->DaughterSides(), 0);
  S.StopAndFreeAllNetworkMonitors();
}

// A profile that waits only for its sides: a run is due when both can be
// reached, once per period of availability; a side that goes away and
// comes back makes the next period.
TEST_F(SchedulerMonitorsReal, AvailabilityRunsOncePerPeriod_Slow) {
  static std::mutex Lock;
  static std::string States;
  States.clear();
  rmdir(Right.c_str());
  auto P = Profile("Available");
  P->MonitorChanges = false;
  P->CheckNetwork = true;
  P->MonitoringRunOnlyOnce = true;
  P->MonitoringIntervalSeconds = 1;
  TCheckNetworkThread::NotifyNetworkAvailabilityHook = [](TCheckNetworkThread*, int32_t State) {
    std::lock_guard<std::mutex> G(Lock);
    States += std::to_string(State);
  };
  auto Seen = [&] {
    std::lock_guard<std::mutex> G(Lock);
    return States;
  };
  auto WaitFor = [&](const std::string& Want) {
    const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Seen() != Want && std::chrono::steady_clock::now() < End)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return Seen();
  };
  TdmCheckNetwork* M = S.FindOrCreateNetworkMonitor(u"Available", P.get());
  ASSERT_NE(M, nullptr);
  EXPECT_EQ(WaitFor("1"), "1");
  // The missing side is not made by the monitor.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_NE(access(Right.c_str(), F_OK), 0);
  ASSERT_EQ(mkdir(Right.c_str(), 0755), 0);
  EXPECT_EQ(WaitFor("135"), "135");
  EXPECT_TRUE(M->Thread->ResourceIsAvailable);
  // The scheduler took the notice, and the profile's minimum pause runs:
  // no second run while the sides stay.
  S.SendMinimumNextRunToMonitor(u"Available", Now() + 1.5 * Sec);
  M->StartMonitoring();
  EXPECT_EQ(WaitFor("1356"), "1356");
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(Seen(), "1356");
  ASSERT_EQ(rmdir(Right.c_str()), 0);
  EXPECT_EQ(WaitFor("13561"), "13561");
  ASSERT_EQ(mkdir(Right.c_str(), 0755), 0);
  EXPECT_EQ(WaitFor("1356135"), "1356135");
  S.StopAndFreeAllNetworkMonitors();
  TCheckNetworkThread::NotifyNetworkAvailabilityHook = nullptr;
}

// A monitor that may ask for a complete run asks for one as it starts, and
// again after its retry time while the request stays although the scheduler
// took the notice (the run failed); once a run took it, no more.
TEST_F(SchedulerMonitorsReal, ACompleteRunStillWantedIsAskedForAgain_Slow) {
  static std::atomic<int> Asked{0};
  Asked = 0;
  TCheckNetworkThread::NotifyNetworkAvailabilityHook = [](TCheckNetworkThread*, int32_t State) {
    if (State == 3) ++Asked;
  };
  TCheckNetworkThread T;
  TCheckNetworkThread::TParameters P;
  P.ProfileName = u"Retried";
  P.Path1 = UTF8Decode(Left);
  P.Path2 = UTF8Decode(Right);
  P.CanNeedCompleteRun = true;
  P.RetrySeconds = 1;
  ASSERT_TRUE(T.Start(P));
  EXPECT_EQ(Asked.load(), 1);
  EXPECT_TRUE(T.NeedCompleteRunFlagForProfile);
  const auto Taken = std::chrono::steady_clock::now();
  T.SchedulerHasBeenNotified = false;
  while (Asked < 2 && std::chrono::steady_clock::now() - Taken < std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(Asked.load(), 2);
  EXPECT_GE(std::chrono::steady_clock::now() - Taken, std::chrono::milliseconds(900));
  T.NeedCompleteRunFlagForProfile = false;
  T.SchedulerHasBeenNotified = false;
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(Asked.load(), 2);
  T.Terminate();
  TCheckNetworkThread::NotifyNetworkAvailabilityHook = nullptr;
}

// Changes that stay queued once the scheduler took the notice (a run took
// only those before them, or its notice got lost) are told again after the
// retry time, and no more once a run took them.
TEST_F(SchedulerMonitorsReal, ChangesNoRunTookAreToldAgain_Slow) {
  static std::atomic<int> Told{0};
  Told = 0;
  TCheckNetworkThread::NotifyNetworkAvailabilityHook = [](TCheckNetworkThread*, int32_t State) {
    if (State == 3) ++Told;
  };
  TCheckNetworkThread T;
  TCheckNetworkThread::TParameters P;
  P.ProfileName = u"Left over";
  P.Path1 = UTF8Decode(Left);
  P.Path2 = UTF8Decode(Right);
  P.MonitorChanges = true;
  P.MonitorSubfolders = true;
  P.RetrySeconds = 1;
  ASSERT_TRUE(T.Start(P));
  T.StartMonitoring();
  ASSERT_TRUE(WriteFileText(Left + "/late.txt", "x"));
  ASSERT_TRUE(WaitQueued(T, "1:late.txt")) << Joined(QueuedNames(T));
  ASSERT_TRUE(WaitUntil([] { return Told.load() >= 1; }, std::chrono::seconds(5)));
  // The write's last events are told too: the notices settle first.
  for (int Seen = -1; Seen != Told.load();) {
    Seen = Told.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  // The scheduler takes the notice and starts a run that leaves the change.
  const int Before = Told.load();
  T.SchedulerHasBeenNotified = false;
  const auto Taken = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitUntil([&] { return Told.load() > Before; }, std::chrono::seconds(10)));
  EXPECT_GE(std::chrono::steady_clock::now() - Taken, std::chrono::milliseconds(900));
  // A run takes it: nothing more to tell.
  T.EnterUsedBy();
  T.DeleteChangesUpTo(T.GetNumberOfChanges(), false);
  T.LeaveUsedBy();
  const int After = Told.load();
  T.SchedulerHasBeenNotified = false;
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(Told.load(), After);
  T.Terminate();
  TCheckNetworkThread::NotifyNetworkAvailabilityHook = nullptr;
}

// A watched side on a share: the monitor connects it before it watches,
// tries again at the profile's interval while the connection fails, and
// connects anew once the side has gone. The connector stands for the mount
// (this kernel has none): a connection made brings the side's folder.
TEST_F(SchedulerMonitorsReal, ASideOnAShareIsConnectedBeforeItIsWatchedAndAgainOnceItGoes_Slow) {
  struct TMounting : TRecordingShareConnector {
    std::string Side, RightSide;
    std::mutex Lock;
    int32_t Add(const UnicodeString& Remote, const UnicodeString& User,
                const UnicodeString& Password, UnicodeString& Why) override {
      std::lock_guard<std::mutex> G(Lock);
      const int32_t R = TRecordingShareConnector::Add(Remote, User, Password, Why);
      if (R == 0) mkdir((Remote == u"\\\\srv\\data" ? Side : RightSide).c_str(), 0755);
      return R;
    }
    size_t Count() {
      std::lock_guard<std::mutex> G(Lock);
      return Calls.size();
    }
  } Share;
  Share.Side = Tmp.File("share");
  Share.RightSide = Tmp.File("right-share");
  Share.AddResults = {ERROR_LOGON_FAILURE};
  TCheckNetworkThread T;
  TCheckNetworkThread::TParameters P;
  P.ProfileName = u"On a share";
  P.Path1 = UTF8Decode(Share.Side);
  P.Path2 = UTF8Decode(Share.RightSide);
  P.IntervalSeconds = 1;
  P.Connection1.MakeConnection = true;
  P.Connection1.NetworkPath = u"\\\\srv\\data";
  P.Connection1.Username = u"bob";
  P.Connection1.Password = u"pw";
  // The right side is not watched, but the run needs it: connected too.
  P.Connection2 = P.Connection1;
  P.Connection2.NetworkPath = u"\\\\srv\\right";
  // Nothing is watched before the side is connected.
  EXPECT_FALSE(T.Start(P));
  EXPECT_EQ(T.WatchCount(), 0u);
  const auto WaitFor = [&](const std::function<bool()>& Done) {
    const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!Done() && std::chrono::steady_clock::now() < End)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return Done();
  };
  EXPECT_TRUE(WaitFor([&] { return T.WatchCount() > 0 && T.NW2OK; }));
  EXPECT_TRUE(T.NW1OK);
  // The left side's first attempt failed and was made again; the right
  // side's once.
  EXPECT_EQ(Share.Count(), 3u);
  EXPECT_TRUE(T.NeedCompleteRunFlagForProfile);
  // The share goes: the side is connected again, then watched again.
  ASSERT_EQ(rmdir(Share.Side.c_str()), 0);
  EXPECT_TRUE(WaitFor([&] { return Share.Count() == 4; }));
  EXPECT_TRUE(WaitFor([&] { return T.WatchCount() > 0; }));
  T.Terminate();
  EXPECT_EQ(std::count(Share.Calls.begin(), Share.Calls.end(), "add \\\\srv\\data bob pw"), 3);
  EXPECT_EQ(std::count(Share.Calls.begin(), Share.Calls.end(), "add \\\\srv\\right bob pw"), 1);
}

// The profile's time window, as the monitor keeps it: a closed window is
// told once (4) with the time it opens; changes meanwhile are queued and
// announced (3) only once it is open.
class SchedulerMonitorsWindow : public SchedulerMonitorsReal {
protected:
  static std::mutex Lock;
  static std::string States;
  static std::vector<TDateTime> Seen3;
  void SetUp() override {
    SchedulerMonitorsReal::SetUp();
    States.clear();
    Seen3.clear();
    TCheckNetworkThread::NotifyNetworkAvailabilityHook = [](TCheckNetworkThread*, int32_t State) {
      std::lock_guard<std::mutex> G(Lock);
      States += std::to_string(State);
      if (State == 3) Seen3.push_back(Now());
    };
  }
  void TearDown() override {
    S.StopAndFreeAllNetworkMonitors();
    TCheckNetworkThread::NotifyNetworkAvailabilityHook = nullptr;
  }
  std::string Got() {
    std::lock_guard<std::mutex> G(Lock);
    return States;
  }
  bool WaitForState(char State, int Seconds) {
    const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(Seconds);
    while (Got().find(State) == std::string::npos && std::chrono::steady_clock::now() < End)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return Got().find(State) != std::string::npos;
  }
  static double TimeOfDay(TDateTime At) { return At - std::floor(At); }
  // Windows near midnight wrap: such a test is skipped.
  bool NearMidnight() {
    Start = Now();
    Tod = TimeOfDay(Start);
    return Tod < 600 * Sec || Tod > 1 - 600 * Sec;
  }
  // A monitor of a profile whose window lies From to To seconds from now.
  TdmCheckNetwork* Watch(const char* Name, double From, double To,
                         const std::function<void(tSyncProfileRun&)>& Set = nullptr) {
    P = Profile(Name);
    if (Set) Set(*P);
    P->TimeWindow.UseTimeWindow = true;
    P->TimeWindow.MinTime = Tod + From * Sec;
    P->TimeWindow.MaxTime = Tod + To * Sec;
    return S.FindOrCreateNetworkMonitor(P->Name, P.get());
  }
  TDateTime Start = 0;
  double Tod = 0;
  std::unique_ptr<TQuietRunLayer<tSyncProfileRun>> P;
};
std::mutex SchedulerMonitorsWindow::Lock;
std::string SchedulerMonitorsWindow::States;
std::vector<TDateTime> SchedulerMonitorsWindow::Seen3;

QV_DATE_SUITE(SchedulerMonitorsWindow);

TEST_F(SchedulerMonitorsWindow, ChangesOutsideTheWindowWaitUntilItOpens_Slow) {
  if (NearMidnight()) GTEST_SKIP() << "too near midnight";
  // A window lets a run start 30 s before its start: this one opens in 4 s.
  TdmCheckNetwork* M = Watch("Windowed", 34, 300);
  ASSERT_NE(M, nullptr);
  ASSERT_TRUE(WaitForState('4', 3)) << Got();
  EXPECT_NEAR(M->Thread->nextgoodtime.load(), Start + 34 * Sec, 1 * Sec);
  ASSERT_TRUE(WriteFileText(Left + "/early.txt", "x"));
  ASSERT_TRUE(WaitForState('3', 15)) << Got();
  EXPECT_GE(M->Thread->GetNumberOfChanges(), 1);
  S.StopAndFreeAllNetworkMonitors();
  const std::string All = Got();
  std::lock_guard<std::mutex> G(Lock);
  EXPECT_GE(Seen3.front(), Start + 3.5 * Sec) << "announced before the window opened";
  EXPECT_EQ(All.find('3'), All.rfind('3')) << All;
  EXPECT_LT(All.find('4'), All.find('3')) << All;
}

TEST_F(SchedulerMonitorsWindow, AWindowThatClosesIsToldWithItsNextStart_Slow) {
  if (NearMidnight()) GTEST_SKIP() << "too near midnight";
  TdmCheckNetwork* M = Watch("Closing", -120, 2);
  ASSERT_NE(M, nullptr);
  ASSERT_TRUE(WaitForState('4', 10)) << Got();
  EXPECT_GE(Now(), Start + 2 * Sec);
  // Tomorrow at the window's start.
  EXPECT_NEAR(M->Thread->nextgoodtime.load(), Start + 1 - 120 * Sec, 3601 * Sec);
  EXPECT_NEAR(TimeOfDay(M->Thread->nextgoodtime.load()), Tod - 120 * Sec, 1 * Sec);
  ASSERT_TRUE(WriteFileText(Left + "/late.txt", "x"));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(Got().find('3'), std::string::npos) << Got();
  EXPECT_GE(M->Thread->GetNumberOfChanges(), 1);
  S.StopAndFreeAllNetworkMonitors();
  const std::string All = Got();
  EXPECT_EQ(std::count(All.begin(), All.end(), '4'), 1) << All;
}

// In folder mode the changed folders wait for the window to open: no run is
// planned for its start (no 4), unless the monitor may ask for a complete
// run. A change after the window closed makes no run (no 3); the monitor
// that may ask for a complete run asks for its first one at its start.
TEST_F(SchedulerMonitorsWindow, FolderModeTellsAClosedWindowOnlyWhenACompleteRunMayBeDue_Slow) {
  if (NearMidnight()) GTEST_SKIP() << "too near midnight";
  const struct {
    const char* Name;
    bool CompletelyOnce;
    bool Told;
  } Cases[] = {{"Folders", false, false}, {"FoldersComplete", true, true}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    if (NearMidnight()) GTEST_SKIP() << "too near midnight";
    {
      std::lock_guard<std::mutex> G(Lock);
      States.clear();
    }
    TdmCheckNetwork* M = Watch(C.Name, -120, 2, [&](tSyncProfileRun& R) {
      R.RealtimeFolderMode = true;
      R.RunCompletelyOnce = C.CompletelyOnce;
    });
    ASSERT_NE(M, nullptr);
    ASSERT_TRUE(WaitForState('2', 10)) << Got();
    // Past the window's end, with a change made after it.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const size_t AtEnd = Got().size();
    EXPECT_EQ(Got().find('3') < AtEnd, C.CompletelyOnce) << Got();
    ASSERT_TRUE(WriteFileText(Left + "/" + C.Name + ".txt", "x"));
    const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (M->Thread->GetNumberOfChanges() == 0 && std::chrono::steady_clock::now() < End)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(M->Thread->GetNumberOfChanges(), 1) << "a change outside the window was lost";
    EXPECT_EQ(WaitForState('4', 3), C.Told) << Got();
    EXPECT_EQ(Got().find('3', AtEnd), std::string::npos) << Got();
    S.StopAndFreeAllNetworkMonitors();
  }
}

} // namespace
