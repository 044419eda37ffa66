// Scanning threads over real temp folders: the main scanning thread with
// extra threads gives the same flat list as one thread, errors of extra
// threads are recorded, aborts end bounded with every thread joined, unrun
// jobs are taken over with live traversers, log lines reach the attending
// thread's log, and the thread counts per kind of side.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>

#include "QVFolderTraverse.h"
#include "QVGlobal.h"
#include "QVThreads.h"
#include "QVUtilsFiles.h"
#include "SyncProfilePrepClass.h"
#include "SyncShellHooks.h"
#include "SyncTraverseThread.h"
#include "TestSupport.h"
#include "TextFiles.h"
#include "../SyncTraverseThreadTestSupport.h"
#include "protocols/TraverserContract.h"

namespace {

// A preparation object that records which kind of scanning thread compared
// each entry, and can abort after a number of comparisons.
class TThreadedPrep : public tSyncProfilePrep {
public:
  using tSyncProfilePrep::tSyncProfilePrep;
  std::mutex Lock;
  std::map<std::string, int32_t> KindOf; // "sub/path/name" -> scan thread kind
  std::set<TThreadID> Threads;
  std::atomic<int32_t> Tagged{0};
  int32_t AbortAfter = -1;

  void TagFile(TFileListEntry* Entry, bool AllowDeleteFromSource) override {
    tSyncProfilePrep::TagFile(Entry, AllowDeleteFromSource);
    ++Tagged;
    std::lock_guard<std::mutex> G(Lock);
    std::string Key = Native(Entry->GetLeftSubPath() + u"/" + Entry->GetName(false));
    std::replace(Key.begin(), Key.end(), '\\', '/');
    KindOf[Key] = threadvarScanThreadKind;
    Threads.insert(GetCurrentThreadId());
  }
  bool EnquireAborting() override { return AbortAfter >= 0 && Tagged >= AbortAfter; }
};

// Both sides under one folder, so that a test can give both away.
struct TTrees {
  TempDir Base{"qvthr"};
  struct TSide {
    std::string P;
    const std::string& path() const { return P; }
  } Left{Base.File("L")}, Right{Base.File("R")};
  TTrees() {
    mkdir(Left.P.c_str(), 0755);
    mkdir(Right.P.c_str(), 0755);
  }
};

void MakeDir(const std::string& P) {
  ASSERT_EQ(mkdir(P.c_str(), 0755), 0) << P;
}

// Folders d0..d{Top-1}, each with Sub subfolders of Files files; the right
// side holds every third file (every ninth with another size) and a folder
// of its own.
void BuildTrees(TTrees& T, int Top, int Sub, int Files) {
  for (int a = 0; a < Top; ++a) {
    const std::string A = "/d" + std::to_string(a);
    MakeDir(T.Left.path() + A);
    MakeDir(T.Right.path() + A);
    for (int b = 0; b < Sub; ++b) {
      const std::string B = A + "/s" + std::to_string(b);
      MakeDir(T.Left.path() + B);
      if (b % 2 == 0) MakeDir(T.Right.path() + B);
      for (int c = 0; c < Files; ++c) {
        const std::string F = B + "/f" + std::to_string(c) + ".txt";
        ASSERT_TRUE(WriteFileText(T.Left.path() + F, "left"));
        if (b % 2 == 0 && c % 3 == 0) {
          ASSERT_TRUE(WriteFileText(T.Right.path() + F, c % 9 == 0 ? "other size" : "left"));
        }
      }
    }
    ASSERT_TRUE(WriteFileText(T.Left.path() + A + "/top.txt", "t"));
  }
  MakeDir(T.Right.path() + "/right-only");
  ASSERT_TRUE(WriteFileText(T.Right.path() + "/right-only/r.txt", "r"));
}

void SetUpProfile(tSyncProfilePrep& P, const TTrees& T, int32_t ScanningThreads) {
  P.RealLeftPath = P.ThisLeftPath = FromNative(T.Left.path());
  P.RealRightPath = P.ThisRightPath = FromNative(T.Right.path());
  P.LeftToRight = true;
  P.RightToLeft = false;
  P.Subfolders = true;
  P.ScanningThreads = ScanningThreads;
  P.LeftAW = T.Left.path();
  P.RightAW = T.Right.path();
  ASSERT_TRUE(P.MakeTraversers(false, false, false, false, false, true, true));
}

std::string RenderFlatList(tSyncProfilePrep& P) {
  std::ostringstream S;
  for (TFileListEntry* E : *P.FileList)
    S << Native(E->GetLeftSubPath()) << "|" << Native(E->GetName(false)) << "|"
      << E->GetExistsLeft() << E->GetExistsRight() << E->GetIsFolderLeft() << E->GetIsFolderRight()
      << "|" << int(E->CopyMode) << "|" << E->LeftSize << "/" << E->RightSize << "|" << std::hex
      << E->Flags << "/" << E->ItemFlags << "/" << (E->State & stScanAborted) << std::dec << "\n";
  return S.str();
}

std::string ScanToText(const TTrees& T, int32_t Threads, size_t* ThreadsSeen = nullptr) {
  TThreadedPrep P(u"ThreadJob");
  SetUpProfile(P, T, Threads);
  StartAndAttend(P);
  P.CopyFileTreeToFlatList(P.FileTree, true, true);
  EXPECT_TRUE(P.ExtraThreads.empty());
  EXPECT_EQ(P.AliveExtraThreadCount, 0);
  EXPECT_EQ(P.FailedPaths->Count(), 0);
  if (ThreadsSeen) *ThreadsSeen = P.Threads.size();
  return RenderFlatList(P);
}

} // namespace

TEST(SyncProfilePrepThreads, EightThreadsGiveTheSameFlatListAsOne) {
  TTrees T;
  BuildTrees(T, 24, 8, 16); // 3072 files in 216 folders
  size_t One = 0, Eight = 0;
  const std::string A = ScanToText(T, 1, &One);
  const std::string B = ScanToText(T, 8, &Eight);
  EXPECT_EQ(One, 1u);
  EXPECT_GT(Eight, 1u) << "no extra thread took part";
  EXPECT_GT(A.size(), 3000u * 20);
  EXPECT_EQ(A, B);
}

TEST(SyncProfilePrepThreads, ThreadCountsPerSideAndRun) {
  TTrees T;
  TThreadedPrep P(u"Counts");
  SetUpProfile(P, T, 1);
  struct TCase {
    int32_t ScanningThreads, LocalSetting;
    bool Verifying, ByteCompare;
    uint32_t RightDriveType;
    int32_t Expected;
  };
  const TCase Cases[] = {
      {1, 5, false, false, 0, 0},   {8, 5, false, false, 0, 7},      {0, 5, false, false, 0, 4},
      {501, 5, false, false, 0, 4}, {0, 1000, false, false, 0, 499}, {0, 5, false, false, 4, 2},
      {8, 5, true, false, 0, 0},    {8, 5, false, true, 0, 0},
  };
  for (const TCase& C : Cases) {
    P.ScanningThreads = C.ScanningThreads;
    P.iLocalScanningThreads = C.LocalSetting;
    P.Verifying = C.Verifying;
    P.BinaryCompMode = C.ByteCompare ? bcmStandard : bcmNone;
    P.RightDriveType = C.RightDriveType;
    P.DetermineExtraThreadUsage(false);
    EXPECT_EQ(P.ExtraThreadCount, C.Expected)
        << C.ScanningThreads << " " << C.LocalSetting << " " << C.Verifying << " " << C.ByteCompare
        << " " << C.RightDriveType;
  }
  P.Verifying = false;
  P.BinaryCompMode = bcmNone;
}

TEST(SyncProfilePrepThreads, UnreadableFolderFoundByExtraThreadIsRecorded) {
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "the unprivileged scan runs in a forked child, which cannot start threads "
                  "under ThreadSanitizer";
#endif
  TTrees T;
  BuildTrees(T, 6, 3, 4);
  MakeDir(T.Left.path() + "/d0/s0/locked");
  ASSERT_TRUE(WriteFileText(T.Left.path() + "/d0/s0/locked/secret", "s"));
  ASSERT_EQ(chmod((T.Left.path() + "/d0/s0/locked").c_str(), 0), 0);
  TContractSide Side;
  Side.Disk = T.Base.path();
  const std::string Msg = TraverserContractCases::RunUnprivileged(Side, [&]() -> std::string {
    TThreadedPrep P(u"Unreadable");
    SetUpProfile(P, T, 8);
    StartAndAttend(P);
    P.CopyFileTreeToFlatList(P.FileTree, true, true);
    std::string R;
    if (P.KindOf["/d0/s0/f0.txt"] != 3) R += "d0 was not walked by an extra thread; ";
    if (P.FailedPaths->Count() != 1 || P.FailedWheres->Count() != 1)
      R += "failed paths: " + std::to_string(P.FailedPaths->Count()) + "; ";
    else if (Native(P.FailedWheres->Strings(0)).find("locked") == std::string::npos)
      R += "failed where: " + Native(P.FailedWheres->Strings(0)) + "; ";
    if (P.Failed) R += "the run failed as a whole; ";
    // The rest of the tree is complete.
    if (P.KindOf.count("/d5/s2/f3.txt") != 1) R += "tree incomplete; ";
    return R;
  });
  chmod((T.Left.path() + "/d0/s0/locked").c_str(), 0700);
  EXPECT_EQ(Msg, "");
}

TEST(SyncProfilePrepThreads, AbortDuringThreadedScanEndsBoundedWithThreadsJoined) {
  TTrees T;
  BuildTrees(T, 24, 8, 16);
  const int32_t Before = OwnThreadCount;
  TThreadedPrep P(u"Abort");
  SetUpProfile(P, T, 8);
  P.AbortAfter = 400;
  const auto Start = std::chrono::steady_clock::now();
  StartAndAttend(P);
  P.CopyFileTreeToFlatList(P.FileTree, true, true);
  const auto Took = std::chrono::steady_clock::now() - Start;
  EXPECT_LT(Took, std::chrono::seconds(20));
  EXPECT_TRUE(P.Aborted);
  EXPECT_TRUE(P.ExtraThreads.empty());
  EXPECT_EQ(P.AliveExtraThreadCount, 0);
  EXPECT_EQ(P.ActiveExtraThreadCount, 0);
  EXPECT_EQ(P.GetMainListingTraverseThread(), nullptr);
  EXPECT_EQ(OwnThreadCount, Before);
  EXPECT_LT(P.Tagged, 3000);
}

TEST(SyncProfilePrepThreads, NoThreadOutlivesThePreparationObject) {
  TTrees T;
  BuildTrees(T, 12, 4, 8);
  const int32_t Before = OwnThreadCount;
  {
    TThreadedPrep P(u"Outlive");
    SetUpProfile(P, T, 8);
    StartAndAttend(P);
    // Idle extra threads are still there: the object goes without the flat
    // list that would free them.
    EXPECT_GT(OwnThreadCount, Before);
  }
  EXPECT_EQ(OwnThreadCount, Before);
}

TEST(SyncProfilePrepThreads, UnrunJobIsTakenOverWithLiveTraversers) {
  TTrees T;
  BuildTrees(T, 3, 2, 3);
  TThreadedPrep P(u"TakeOver");
  SetUpProfile(P, T, 3);
  threadvarScanThreadKind = 1;
  P.DetermineExtraThreadUsage(false);
  ASSERT_EQ(P.ExtraThreadCount, 2);
  P.MainScanningThreadDone = true; // no main scanning thread: the caller helps
  TTraverseThread* X = nullptr;
  {
    TCriticalSectionLock G(*P.TravThreadingCritSec);
    X = P.GetExtraThread();
  }
  ASSERT_NE(X, nullptr);
  ASSERT_TRUE(X->LeftTravOurs) << "a local extra thread walks with traversers of its own";
  // Ended with the job handed but not run: its own traversers are freed.
  X->Terminate();
  TTraverseJob J;
  J.ThreadThisLeftPath = P.ThisLeftPath;
  J.ThreadThisRightPath = P.ThisRightPath;
  J.Recursive = true;
  J.TheFileTree = &P.FileTree;
  J.ThisScanLeft = J.ThisScanRight = true;
  J.FLeftParentExists = J.FRightParentExists = true;
  X->StartTraversing(J);
  for (int i = 0; i < 500 && X->Status() != tsFailedNeedHelpFromOtherThread; ++i)
    Sleep(10);
  ASSERT_EQ(X->Status(), tsFailedNeedHelpFromOtherThread);
  EXPECT_EQ(X->FLeftTrav, nullptr);
  {
    // A thread past its end is never handed another sub-tree.
    TCriticalSectionLock G(*P.TravThreadingCritSec);
    TTraverseThread* Y = P.GetExtraThread();
    EXPECT_NE(Y, X);
    if (Y) Y->ThreadStatus = tsReady;
  }
  EXPECT_TRUE(P.WaitForExtraThreads(u"Test"));
  EXPECT_EQ(X->Status(), tsFailed);
  EXPECT_FALSE(X->FGotJob);
  // Only paired files reach the comparison.
  EXPECT_EQ(P.KindOf.count("/d2/s0/f0.txt"), 1u) << "the job did not run";
  P.FreeExtraThreads(false);
}

TEST(SyncProfilePrepThreads, LogLinesOfEveryThreadReachTheAttendingLog) {
  TTrees T;
  BuildTrees(T, 16, 6, 2);
  TempDir LogDir{"qvthrlog"};
  const std::string LogName = LogDir.File("run.log");
  ThreadRunLog().AssignFile(FromNative(LogName));
  ASSERT_TRUE(ThreadRunLog().Rewrite());
  ThreadRunLogOpen() = true;
  const bool WasList = ShellParameters().LogList;
  ShellParameters().LogList = true;
  {
    TThreadedPrep P(u"Logs");
    SetUpProfile(P, T, 8);
    StartAndAttend(P);
    P.CopyFileTreeToFlatList(P.FileTree, true, true);
  }
  ShellParameters().LogList = WasList;
  ThreadRunLog().CloseFile();
  ThreadRunLogOpen() = false;
  std::ifstream In(LogName);
  std::string Line;
  std::set<std::string> Ends;
  int Levels = 0;
  while (std::getline(In, Line)) {
    if (Line.rfind("end of Traverse(", 0) == 0) Ends.insert(Line);
    if (Line.find("Now in \"Traverse\" level") != std::string::npos) ++Levels;
  }
  // Every folder level once: the base, 16 folders and 96 subfolders.
  EXPECT_EQ(Levels, 1 + 16 + 96);
  EXPECT_EQ(Ends.size(), size_t(1 + 16 + 96));
}
