// Real-time runs over real folders: a monitor thread watches the sides, the
// changes made to them are queued, and a run started with that monitor
// copies only what changed: renames and chained renames as renames, a save
// through a temporary name as one change, a deleted folder as the deletion
// of its contents where the other side is unchanged; a monitor that lost
// notices makes the run a full one.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "SyncCheckNetworkThread.h"
#include "../SyncProfileRunTestSupport.h"
#include "QVUtilsSettings.h"
#include "SyncProfileSettingsDefaults.h"
#include "TestLabels.h"

namespace {

namespace fs = std::filesystem;

std::string Tree(const std::string& Root) {
  std::string S;
  std::vector<std::string> L;
  for (auto It = fs::recursive_directory_iterator(Root); It != fs::recursive_directory_iterator();
       ++It) {
    std::string Rel = fs::relative(It->path(), Root).string();
    if (It->is_directory())
      Rel += "/";
    else
      Rel += "=" + ReadFileText(It->path());
    L.push_back(Rel);
  }
  std::sort(L.begin(), L.end());
  for (const std::string& X : L)
    S += X + "\n";
  return S;
}

class WholeRunRealTime : public TWholeRunTest {
protected:
  const time_t T0 = time(nullptr) - 86400;
  TCheckNetworkThread Monitor;

  bool TwoWay = false;
  std::unique_ptr<TWholeRun> Make(const char* What) {
    auto P = MakeRun("RealTime ", What);
    AllowUnattendedChanges(*P);
    P->MonitorChanges = true;
    P->RealTimeRenames = true;
    P->RealTimeDeletions = true;
    if (TwoWay) {
      P->RightToLeft = true;
      P->UseReferenceList = true;
    }
    return P;
  }
  // A run from the scheduler with the monitor's queue.
  bool RunWithMonitor(TWholeRun& P) {
    P.RealTimeFile.clear();
    tSyncProfileRun::MonitorThreadForHook = [](const UnicodeString&) { return Current; };
    Current = &Monitor;
    const bool R = P.Run(itNormal, true, true, false, false, 1);
    tSyncProfileRun::MonitorThreadForHook = nullptr;
    Current = nullptr;
    return R;
  }
  static TCheckNetworkThread* Current;
  // What a monitor of both sides watches: the left, and the right on request.
  TCheckNetworkThread::TParameters Watching(bool Right = false, bool MayMakeRight = false,
                                            bool FolderMode = false) const {
    TCheckNetworkThread::TParameters M;
    M.ProfileName = u"rt";
    M.Path1 = UTF8Decode(F.Left);
    M.Path2 = UTF8Decode(F.Right);
    M.MonitorChangesRight = Right;
    M.MayMakeRightBase = MayMakeRight;
    M.FolderMode = FolderMode;
    return M;
  }
  void StartMonitor(bool Right = false, bool MayMakeRight = false, bool FolderMode = false) {
    const TCheckNetworkThread::TParameters M = Watching(Right, MayMakeRight, FolderMode);
    ASSERT_TRUE(Monitor.Start(M)) << UTF8Encode(Monitor.FailureText());
  }
  // Waits (at most 5 s) until the monitor has queued N changes and then
  // for a quiet time, so that nothing of them is still on its way.
  void WaitForChanges(int32_t N) {
    const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (Monitor.GetNumberOfChanges() < N && std::chrono::steady_clock::now() < End)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * TCheckNetworkThread::PollMs));
    ASSERT_GE(Monitor.GetNumberOfChanges(), N);
  }
  // Both sides hold the same files from a first, full run.
  void Mirror(std::initializer_list<std::pair<const char*, const char*>> Files) {
    for (auto& [Rel, Text] : Files)
      WriteFileAt(F.Left + "/" + Rel, Text, T0);
    auto P = Make("mirror");
    ASSERT_TRUE(P->Run(itNormal, true, false, false, false, 1)) << UTF8Encode(P->LastRunReport);
    ASSERT_EQ(Tree(F.Left), Tree(F.Right));
  }
  std::string Log() const { return F.AllLogs(); }
};
TCheckNetworkThread* WholeRunRealTime::Current = nullptr;

TEST_F(WholeRunRealTime, ChangedFilesAreCopiedAndRenamesArriveAsRenames) {
  Mirror({{"a.txt", "A"}, {"sub/b.txt", "B"}, {"c.txt", "C"}, {"untouched.txt", "U"}});
  StartMonitor();
  WriteFileAt(F.Left + "/sub/new.txt", "N", T0 + 10);
  fs::rename(F.Left + "/a.txt", F.Left + "/a2.txt");
  // A chain: c -> c2 -> sub/c3.
  fs::rename(F.Left + "/c.txt", F.Left + "/c2.txt");
  fs::rename(F.Left + "/c2.txt", F.Left + "/c3.txt");
  WaitForChanges(7);
  // A file the right side holds but the left never told of stays.
  WriteFileText(F.Right + "/right-only.txt", "R");
  auto P = Make("run");
  EXPECT_TRUE(RunWithMonitor(*P)) << UTF8Encode(P->LastRunReport);
  const std::string L = Log();
  EXPECT_NE(L.find("Successfully processed real-time data."), std::string::npos) << L;
  EXPECT_NE(L.find("To perform: cmRename a.txt"), std::string::npos) << L;
  EXPECT_NE(L.find("To perform: cmRename c.txt"), std::string::npos) << L;
  EXPECT_EQ(L.find("cmDelete"), std::string::npos) << L;
  EXPECT_EQ(Tree(F.Right), "a2.txt=A\nc3.txt=C\nright-only.txt=R\nsub/\nsub/b.txt=B\n"
                           "sub/new.txt=N\nuntouched.txt=U\n");
  EXPECT_EQ(Monitor.GetNumberOfChanges(), 0);
}

// An editor saves by writing a temporary file and renaming it over the
// original (and may keep the old one under a backup name first).
TEST_F(WholeRunRealTime, EditorStyleSavesArriveAsOneChange) {
  Mirror({{"doc.txt", "old"}, {"report.odt", "v1"}});
  StartMonitor();
  WriteFileAt(F.Left + "/.doc.txt.swp", "new", T0 + 20);
  fs::rename(F.Left + "/.doc.txt.swp", F.Left + "/doc.txt");
  fs::rename(F.Left + "/report.odt", F.Left + "/report.odt~");
  WriteFileAt(F.Left + "/report.odt", "v2", T0 + 30);
  fs::remove(F.Left + "/report.odt~");
  WaitForChanges(6);
  auto P = Make("editor");
  EXPECT_TRUE(RunWithMonitor(*P)) << UTF8Encode(P->LastRunReport);
  const std::string L = Log();
  EXPECT_EQ(L.find("cmRename"), std::string::npos) << L;
  EXPECT_EQ(L.find("To perform: cmDelete"), std::string::npos) << L;
  EXPECT_EQ(Tree(F.Right), "doc.txt=new\nreport.odt=v2\n");
}

// A folder deleted on the left: its files go on the right where the right
// copy is the one the left had; a file changed on the right since stays.
TEST_F(WholeRunRealTime, ADeletedFolderDeletesOnlyWhatTheOtherSideDidNotChange) {
  Mirror({{"dir/one.txt", "1"}, {"dir/two.txt", "2"}, {"keep.txt", "K"}});
  WriteFileAt(F.Right + "/dir/two.txt", "changed on the right", time(nullptr) + 3600);
  StartMonitor();
  fs::remove_all(F.Left + "/dir");
  WaitForChanges(3);
  auto P = Make("folder");
  EXPECT_TRUE(RunWithMonitor(*P)) << UTF8Encode(P->LastRunReport);
  EXPECT_EQ(Tree(F.Right), "dir/\ndir/two.txt=changed on the right\nkeep.txt=K\n") << Log();
}

// A deletion seen on the left goes to the right only where the right was
// looked at and holds the item: one the right never had is no deletion.
TEST_F(WholeRunRealTime, ADeletionIsPassedOnOnlyWhereTheOtherSideHoldsTheItem) {
  Mirror({{"both.txt", "B"}});
  WriteFileAt(F.Left + "/left-only.txt", "L", T0);
  StartMonitor();
  fs::remove(F.Left + "/left-only.txt");
  fs::remove(F.Left + "/both.txt");
  WaitForChanges(2);
  auto P = Make("deletions");
  EXPECT_TRUE(RunWithMonitor(*P)) << UTF8Encode(P->LastRunReport);
  const std::string L = Log();
  EXPECT_NE(L.find("Neither source nor destination file seems to exist:"), std::string::npos) << L;
  EXPECT_NE(L.find("To perform: cmNot left-only.txt"), std::string::npos) << L;
  EXPECT_NE(L.find("To perform: cmDelete both.txt"), std::string::npos) << L;
  EXPECT_EQ(Tree(F.Right), "");
}

// In folder mode a rename seen on the left is repeated on the right as an
// action of the run: nothing on the right changes before the run's checks.
TEST_F(WholeRunRealTime, FolderModeRenamesWaitForTheRunsDecisions) {
  Mirror({{"sub/a.txt", "A"}, {"other.txt", "O"}});
  StartMonitor();
  fs::rename(F.Left + "/sub/a.txt", F.Left + "/sub/b.txt");
  WaitForChanges(2);
  class TCheckedRun : public TWholeRun {
  public:
    using TWholeRun::TWholeRun;
    std::string Right;
    bool RightUntouched = false;
    void SpecialSafetyChecks(bool, bool&) override {
      RightUntouched = fs::exists(Right + "/sub/a.txt") && !fs::exists(Right + "/sub/b.txt");
    }
  };
  auto P = tSyncProfilePrep::Create<TCheckedRun>();
  P->Name = UTF8Decode("RealTime folder mode " + std::to_string(getpid()));
  F.Setup(*P);
  AllowUnattendedChanges(*P);
  P->MaximumReruns = 0;
  P->MonitorChanges = P->RealtimeFolderMode = true;
  P->Right = F.Right;
  EXPECT_TRUE(RunWithMonitor(*P)) << UTF8Encode(P->LastRunReport);
  EXPECT_TRUE(P->RightUntouched);
  const std::string L = Log();
  EXPECT_NE(L.find("Processing Rename from \"sub\\a.txt\" to \"sub\\b.txt\""), std::string::npos)
      << L;
  EXPECT_NE(L.find("Can Process=TRUE"), std::string::npos) << L;
  EXPECT_EQ(Tree(F.Right), "other.txt=O\nsub/\nsub/b.txt=A\n");
}

// In folder mode the queue holds each changed folder once, however many
// of its items changed; a folder that changes again after a run took it up
// is marked to be compared once more. The run compares those folders.
TEST_F(WholeRunRealTime, FolderModeQueuesEachChangedFolderOnce) {
  Mirror({{"sub/a.txt", "A"}, {"other/x.txt", "X"}, {"still/s.txt", "S"}});
  StartMonitor(false, false, true);
  for (int i = 0; i < 20; ++i)
    WriteFileAt(F.Left + "/sub/f" + std::to_string(i) + ".txt", "F", T0 + 40);
  WriteFileAt(F.Left + "/other/x.txt", "X2", T0 + 50);
  fs::create_directories(F.Left + "/other/new/deep");
  WriteFileAt(F.Left + "/other/new/deep/n.txt", "N", T0 + 60);
  WaitForChanges(3);
  auto Queued = [&] {
    std::string Q;
    Monitor.EnterCrit();
    for (int32_t i = 0; i < Monitor.GetNumberOfChanges(); ++i) {
      const TNotifyRec* C = Monitor.GetChangedItem(i);
      Q += UTF8Encode(C->FileName) + (C->needRecursive ? " (with subfolders)" : "") +
           (C->CanBeDeleted ? " (handled)" : "") + "\n";
    }
    Monitor.LeaveCrit();
    return Q;
  };
  const std::string Before = Queued();
  EXPECT_NE(Before.find("sub\n"), std::string::npos) << Before;
  EXPECT_NE(Before.find("other\n"), std::string::npos) << Before;
  EXPECT_NE(Before.find("other\\new (with subfolders)\n"), std::string::npos) << Before;
  EXPECT_EQ(Before.find("f1"), std::string::npos) << Before;
  EXPECT_EQ(Before.find("still"), std::string::npos) << Before;
  const int32_t Count = Monitor.GetNumberOfChanges();
  EXPECT_LE(Count, 5) << Before;
  // Taken up by a run, then changed again: the entry is to be compared again.
  Monitor.EnterCrit();
  Monitor.GetChangedItem(0)->CanBeDeleted = true;
  const std::string First = UTF8Encode(Monitor.GetChangedItem(0)->FileName);
  Monitor.LeaveCrit();
  WriteFileAt(F.Left + "/" + (First.empty() ? std::string() : First + "/") + "again.txt", "G",
              T0 + 70);
  const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (Queued().find(" (handled)") != std::string::npos && std::chrono::steady_clock::now() < End)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The write's later events (its close, its time) may still be on their way.
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * TCheckNetworkThread::PollMs));
  EXPECT_EQ(Queued().find(" (handled)"), std::string::npos) << Queued();
  EXPECT_EQ(Monitor.GetNumberOfChanges(), Count) << Queued();

  auto P = Make("folders");
  P->RealtimeFolderMode = true;
  EXPECT_TRUE(RunWithMonitor(*P)) << UTF8Encode(P->LastRunReport);
  EXPECT_NE(Log().find("Processing real-time data (folder-based)"), std::string::npos) << Log();
  EXPECT_EQ(Tree(F.Right), Tree(F.Left)) << Log();
  EXPECT_EQ(Monitor.GetNumberOfChanges(), 0) << Queued();
}

// A two-way run writes its copies on a watched side. The monitor knows
// them, and the interim files they are written through, as the run's own:
// one changed file makes one run, which leaves nothing queued for another.
class WholeRunRealTimeTwoWay : public WholeRunRealTime {
protected:
  void SetUp() override {
    WholeRunRealTime::SetUp();
    SavedDatabasePath = ProgramSettings.DatabasePath.str();
    ProgramSettings.DatabasePath = UTF8Decode(F.Tmp.File("db"));
    TwoWay = true;
  }
  void TearDown() override {
    ProgramSettings.DatabasePath = SavedDatabasePath;
    TCheckNetworkThread::NotifyNetworkAvailabilityHook = nullptr;
    WholeRunRealTime::TearDown();
  }
  UnicodeString SavedDatabasePath;
  static std::atomic<int> Notices;
};
std::atomic<int> WholeRunRealTimeTwoWay::Notices{0};

QV_DATABASE_SUITE(WholeRunRealTimeTwoWay);

TEST_F(WholeRunRealTimeTwoWay, OneChangedFileMakesOneRun) {
  Mirror({{"doc.txt", "v1"}, {"sub/other.txt", "O"}});
  StartMonitor(true);
  TCheckNetworkThread::NotifyNetworkAvailabilityHook = [](TCheckNetworkThread*, int32_t State) {
    if (State == 3) ++Notices;
  };
  WriteFileAt(F.Left + "/sub/doc.txt", "v2", T0 + 60);
  WaitForChanges(1);
  Notices = 0;
  auto P = Make("once");
  EXPECT_TRUE(RunWithMonitor(*P)) << UTF8Encode(P->LastRunReport);
  EXPECT_EQ(ReadFileText(F.Right + "/sub/doc.txt"), "v2") << Log();
  // Whatever the copy caused has reached the monitor by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(5 * TCheckNetworkThread::PollMs));
  std::string Queued;
  Monitor.EnterCrit();
  for (int32_t i = 0; i < Monitor.GetNumberOfChanges(); ++i)
    Queued += UTF8Encode(Monitor.GetChangedItem(i)->FileName) + "\n";
  Monitor.LeaveCrit();
  EXPECT_EQ(Queued, "");
  EXPECT_EQ(Notices.load(), 0);
}

// The system's copy function writes a verified copy through a working name
// beside the file: that name is the run's own change too.
TEST_F(WholeRunRealTimeTwoWay, ASystemCopyThroughAWorkingNameMakesNoChange) {
  Mirror({{"doc.txt", "v1"}, {"sub/other.txt", "O"}});
  StartMonitor(true);
  WriteFileAt(F.Left + "/sub/doc.txt", "v2", T0 + 60);
  WaitForChanges(1);
  auto P = Make("system");
  P->StoredUseWindowsAPIForProfile = P->CopyADS = true;
  P->VerifyAfterCopy = true;
  EXPECT_TRUE(RunWithMonitor(*P)) << UTF8Encode(P->LastRunReport);
  EXPECT_EQ(ReadFileText(F.Right + "/sub/doc.txt"), "v2") << Log();
  EXPECT_FALSE(fs::exists(F.Right + "/sub/doc.tx$"));
  std::this_thread::sleep_for(std::chrono::milliseconds(5 * TCheckNetworkThread::PollMs));
  std::string Queued;
  Monitor.EnterCrit();
  for (int32_t i = 0; i < Monitor.GetNumberOfChanges(); ++i)
    Queued += UTF8Encode(Monitor.GetChangedItem(i)->FileName) + "\n";
  Monitor.LeaveCrit();
  EXPECT_EQ(Queued, "");
}

// A watched side removed while the monitor runs is made again only where a
// run may make it; the complete run that follows compares that side as new:
// what the database knew there and is gone now is no deletion, every file
// of the other side comes back.
TEST_F(WholeRunRealTimeTwoWay, ASideRemovedWhileWatchedIsMadeAgainAndNothingIsDeleted_Slow) {
  Mirror({{"a.txt", "A"}, {"sub/b.txt", "B"}});
  StartMonitor(true, true);
  fs::remove_all(F.Right);
  const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!Monitor.RightBaseMadeAnew && std::chrono::steady_clock::now() < End)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(Monitor.RightBaseMadeAnew) << UTF8Encode(Monitor.FailureText());
  ASSERT_TRUE(fs::is_directory(F.Right));
  EXPECT_TRUE(Monitor.NeedCompleteRunFlagForProfile);
  // Something written there meanwhile: the side is not empty.
  WriteFileAt(F.Right + "/new.txt", "N", T0 + 30);
  // The profile of the first run, with its database.
  auto P = Make("mirror");
  EXPECT_TRUE(RunWithMonitor(*P)) << UTF8Encode(P->LastRunReport) << Log();
  EXPECT_FALSE(P->UsingRealTimeData);
  EXPECT_NE(Log().find("base folder was missing and has been made again"), std::string::npos);
  EXPECT_EQ(Tree(F.Left), "a.txt=A\nnew.txt=N\nsub/\nsub/b.txt=B\n") << Log();
  EXPECT_EQ(Tree(F.Right), Tree(F.Left));
  // The side is whole again: later runs pass its deletions on.
  EXPECT_FALSE(Monitor.RightBaseMadeAnew);
}

// Not made again where no run may make it: the monitor waits for the side.
TEST_F(WholeRunRealTime, ARemovedSideIsNotMadeWhereNoRunMayMakeIt) {
  struct TCase {
    const char* What;
    bool MayMake;
    const char* NeverCreate;
  };
  const TCase Cases[] = {{"a side the profile does not copy to", false, ""},
                         {"NeverCreateBaseFoldersUnattended", true, "Y"}};
  for (const TCase& C : Cases) {
    fs::create_directories(F.Right);
    WriteSettingValue(u"NeverCreateBaseFoldersUnattended", UTF8Decode(C.NeverCreate), u"Main");
    TCheckNetworkThread M;
    ASSERT_TRUE(M.Start(Watching(true, C.MayMake))) << C.What;
    fs::remove_all(F.Right);
    const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!M.NeedCompleteRunFlagForProfile && std::chrono::steady_clock::now() < End)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Two tries to start the watch over.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * TCheckNetworkThread::RestartMs));
    EXPECT_TRUE(M.NeedCompleteRunFlagForProfile) << C.What;
    EXPECT_FALSE(fs::exists(F.Right)) << C.What;
    EXPECT_FALSE(M.RightBaseMadeAnew) << C.What;
    EXPECT_NE(UTF8Encode(M.FailureText()).find(F.Right), std::string::npos)
        << C.What << ": " << UTF8Encode(M.FailureText());
    M.Terminate();
  }
  WriteSettingValue(u"NeverCreateBaseFoldersUnattended", u"", u"Main");
}

// A side that is a mount: unmounted, its empty mount point is not the side.
// The monitor neither watches nor fills it until the file system is back.
TEST_F(WholeRunRealTime, ASideWhoseMountIsGoneIsMissing) {
  fs::create_directories(F.Right);
  const auto Mount = [&] {
    return mount("qvtest", F.Right.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m") == 0;
  };
  if (!Mount()) GTEST_SKIP() << "no mounts here: " << strerror(errno);
  struct TUnmount {
    std::string Path;
    ~TUnmount() { umount2(Path.c_str(), MNT_DETACH); }
  } Unmount{F.Right};
  WriteFileAt(F.Right + "/a.txt", "A", T0);
  TCheckNetworkThread M;
  ASSERT_TRUE(M.Start(Watching(true, true)));
  ASSERT_EQ(umount2(F.Right.c_str(), MNT_DETACH), 0);
  auto WaitUntil = [](auto Done) {
    const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!Done() && std::chrono::steady_clock::now() < End)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return Done();
  };
  EXPECT_TRUE(WaitUntil([&] {
    return UTF8Encode(M.FailureText()).find("is not there") != std::string::npos;
  })) << UTF8Encode(M.FailureText());
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * TCheckNetworkThread::RestartMs));
  EXPECT_NE(UTF8Encode(M.FailureText()).find("is not there"), std::string::npos);
  EXPECT_FALSE(M.RightBaseMadeAnew);
  EXPECT_TRUE(fs::is_empty(F.Right));
  // Mounted again: watched again, its changes queued.
  M.NeedCompleteRunFlagForProfile = false;
  ASSERT_TRUE(Mount());
  EXPECT_TRUE(WaitUntil([&] { return M.NeedCompleteRunFlagForProfile.load(); }));
  // A retry that still found the mount gone also asks for a complete run, so
  // the watch may start a moment later: write until a change is queued.
  int N = 0;
  EXPECT_TRUE(WaitUntil([&] {
    if (M.GetNumberOfChanges() > 0) return true;
    WriteFileAt(F.Right + "/b" + std::to_string(N++) + ".txt", "B", T0);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    return M.GetNumberOfChanges() > 0;
  }));
  M.Terminate();
}

// A complete run the monitor asked for (it may have missed changes) that
// does not end well leaves the request standing: the next run compares
// everything, and finds what no notice told of.
TEST_F(WholeRunRealTime, ACompleteRunThatFailsIsAskedForAgain) {
  Mirror({{"a.txt", "A"}});
  Monitor.NeedCompleteRunFlagForProfile = true;
  fs::rename(F.Left, F.Left + ".away");
  auto P = Make("failing");
  RunWithMonitor(*P);
  EXPECT_TRUE(P->Failed) << Log();
  EXPECT_TRUE(Monitor.NeedCompleteRunFlagForProfile);
  fs::rename(F.Left + ".away", F.Left);
  WriteFileAt(F.Left + "/b.txt", "B", T0);
  auto Q = Make("again");
  EXPECT_TRUE(RunWithMonitor(*Q)) << UTF8Encode(Q->LastRunReport);
  EXPECT_FALSE(Q->UsingRealTimeData);
  EXPECT_FALSE(Monitor.NeedCompleteRunFlagForProfile);
  EXPECT_EQ(Tree(F.Right), "a.txt=A\nb.txt=B\n") << Log();
}

// Deletions queued from a side whose base folder is gone when the run
// starts (the run makes the side again, empty) are no deletions: the other
// side keeps its files.
TEST_F(WholeRunRealTime, DeletionsSeenOnASideThatIsGoneAreNotPassedOn) {
  Mirror({{"a.txt", "A"}, {"b.txt", "B"}});
  Monitor.AddToQueue(u"a.txt", 2, true, Now() - 1.0 / 24, Now());
  fs::remove_all(F.Right);
  auto P = Make("gone");
  P->RightToLeft = true;
  EXPECT_TRUE(RunWithMonitor(*P)) << UTF8Encode(P->LastRunReport);
  const std::string L = Log();
  EXPECT_NE(L.find("the deletion is not passed on"), std::string::npos) << L;
  EXPECT_EQ(L.find("To perform: cmDelete"), std::string::npos) << L;
  EXPECT_EQ(Tree(F.Left), "a.txt=A\nb.txt=B\n");
}

// The queue keeps what a run did not handle, in order.
TEST(RealTimeQueue, DeletionKeepsUnhandledItemsAndTriggersOnlyEarlier) {
  TCheckNetworkThread Q;
  for (const char16_t* N : {u"A", u"B", u"C", u"D"})
    Q.AddToQueue(N, 3, false, 46000, 46001);
  Q.GetChangedItem(0)->CanBeDeleted = Q.GetChangedItem(2)->CanBeDeleted = true;
  Q.DeleteChangesUpTo(3, true);
  ASSERT_EQ(Q.GetNumberOfChanges(), 2);
  EXPECT_EQ(UTF8Encode(Q.GetChangedItem(0)->FileName), "B");
  EXPECT_EQ(UTF8Encode(Q.GetChangedItem(1)->FileName), "D");
  EXPECT_THROW(Q.GetChangedItem(2), Exception);
  EXPECT_EQ(Q.TriggerWhen.load(), 46001);
  Q.AddToQueue(u"E", 3, false, 46000, TCheckNetworkThread::NoTrigger);
  EXPECT_EQ(Q.TriggerWhen.load(), 46001);
  Q.AddToQueue(u"F", 3, false, 46000, 46000.5);
  EXPECT_EQ(Q.TriggerWhen.load(), 46000.5);
  Q.DeleteChangesUpTo(10, false);
  EXPECT_EQ(Q.GetNumberOfChanges(), 0);
  EXPECT_TRUE(Q.DetailedChangesAvailable());
}

// Notices the kernel could not keep: the queue cannot be trusted, the run
// compares everything (and finds what the lost notices were about).
TEST_F(WholeRunRealTime, AnOverflowMakesTheRunAFullOne_Slow) {
  Mirror({{"a.txt", "A"}});
  StartMonitor();
  long Queue = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> Queue;
  fs::create_directories(F.Left + "/many");
  WaitForChanges(1);
  // While the queue's lock is held the monitor reads nothing: the kernel's
  // queue fills up.
  Monitor.EnterCrit();
  for (long i = 0; i < Queue / 2 + 64; ++i) {
    const int Fd = open((F.Left + "/many/f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(Fd, 0);
    close(Fd);
  }
  Monitor.LeaveCrit();
  const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!Monitor.NeedCompleteRunFlagForProfile && std::chrono::steady_clock::now() < End)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(Monitor.NeedCompleteRunFlagForProfile);
  EXPECT_NE(UTF8Encode(Monitor.FailureText()).find("overflowed"), std::string::npos);
  auto P = Make("overflow");
  EXPECT_TRUE(RunWithMonitor(*P)) << UTF8Encode(P->LastRunReport);
  EXPECT_FALSE(P->UsingRealTimeData);
  EXPECT_FALSE(Monitor.NeedCompleteRunFlagForProfile);
  EXPECT_EQ(std::distance(fs::directory_iterator(F.Right + "/many"), fs::directory_iterator()),
            Queue / 2 + 64);
}

// The changes handed to a runner process in a file: any byte of a name
// survives, CR and LF included.
TEST_F(WholeRunRealTime, AChangeListFileCarriesNamesWithLineBreaks) {
  const std::string Odd = "line\r\nbreak\nname.txt";
  Mirror({{"plain.txt", "P"}});
  WriteFileAt(F.Left + "/" + Odd, "odd", T0 + 5);
  WriteFileAt(F.Left + "/plain.txt", "P2", T0 + 6);
  TCheckNetworkThread Scheduler;
  Scheduler.AddToQueue(FromNative(Odd), 1, false, Now() - 1.0 / 24, Now());
  Scheduler.AddToQueue(u"plain.txt", 3, false, Now() - 1.0 / 24, Now());
  Scheduler.AddToQueue(u"pending-old-name.txt", 4, false, Now(), Now());
  const UnicodeString File = UTF8Decode(F.Tmp.File("changes.$$$"));
  bool NothingToDo = true, NeedFullRun = true;
  ASSERT_TRUE(Scheduler.WriteRealTimeFile(File, NothingToDo, NeedFullRun));
  EXPECT_FALSE(NothingToDo);
  EXPECT_FALSE(NeedFullRun);
  // The old name whose new name has not arrived stays for the next run.
  ASSERT_EQ(Scheduler.GetNumberOfChanges(), 1);
  EXPECT_EQ(UTF8Encode(Scheduler.GetChangedItem(0)->FileName), "pending-old-name.txt");

  auto P = Make("runner");
  P->RealTimeFile = File;
  EXPECT_TRUE(P->Run(itNormal, true, true, false, false, 1)) << UTF8Encode(P->LastRunReport);
  EXPECT_NE(Log().find("Successfully processed real-time data."), std::string::npos) << Log();
  EXPECT_EQ(ReadFileText(F.Right + "/" + Odd), "odd");
  EXPECT_EQ(ReadFileText(F.Right + "/plain.txt"), "P2");

  // A broken file is refused whole.
  WriteFileText(F.Tmp.File("broken.$$$"), "A:1\r\nB:40:short\r\n");
  TCheckNetworkThread Runner;
  EXPECT_FALSE(Runner.CreateDataFromRealTimeFile(UTF8Decode(F.Tmp.File("broken.$$$"))));
  EXPECT_EQ(Runner.GetNumberOfChanges(), 0);

  // Lines ended by LF alone are read as well; a name keeps its CR.
  WriteFileText(F.Tmp.File("lf.$$$"), "A:1\nB:6:x.txt\r\nC:46000.00000\nD:NNNNN\n");
  TCheckNetworkThread LfRunner;
  ASSERT_TRUE(LfRunner.CreateDataFromRealTimeFile(UTF8Decode(F.Tmp.File("lf.$$$"))));
  ASSERT_EQ(LfRunner.GetNumberOfChanges(), 1);
  EXPECT_EQ(UTF8Encode(LfRunner.GetChangedItem(0)->FileName), "x.txt\r");

  // The runner takes renames and retries first, as they came, then the
  // other changes by name (those of one name as they came).
  WriteFileText(F.Tmp.File("order.$$$"), "A:3\r\nB:5:b.txt\r\nC:46000.00001\r\nD:NNNNN\r\n"
                                         "A:4\r\nB:5:z.txt\r\nC:46000.00002\r\nD:NNNNN\r\n"
                                         "A:5\r\nB:5:c.txt\r\nC:46000.00002\r\nD:NNNNN\r\n"
                                         "A:2\r\nB:5:a.txt\r\nC:46000.00003\r\nD:NNNNN\r\n"
                                         "A:99\r\nB:5:y.txt\r\nC:46000.00004\r\nD:NNNNN\r\n"
                                         "A:2\r\nB:5:b.txt\r\nC:46000.00005\r\nD:NNNNN\r\n"
                                         "A:1\r\nB:5:b.txt\r\nC:46000.00006\r\nD:NNNNN\r\n");
  TCheckNetworkThread Ordered;
  ASSERT_TRUE(Ordered.CreateDataFromRealTimeFile(UTF8Decode(F.Tmp.File("order.$$$"))));
  std::string Order;
  for (int32_t i = 0; i < Ordered.GetNumberOfChanges(); ++i)
    Order += std::to_string(Ordered.GetChangedItem(i)->Action) + ":" +
             UTF8Encode(Ordered.GetChangedItem(i)->FileName) + " ";
  EXPECT_EQ(Order, "4:z.txt 5:c.txt 99:y.txt 2:a.txt 3:b.txt 2:b.txt 1:b.txt ");
}

} // namespace
