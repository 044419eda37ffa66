// The action phase over real temp folders and the real preparation: the
// job mutex, a run with nothing to do, too little free space, a failure of
// the copying pass, the scheduled passes and the copier set-up.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "QVUtilsSystem.h"
#include "SyncFileStuffTexts.h"
#include "../SyncProfileRunTestSupport.h"

namespace {

class TActionProfile : public TRunTestProfile {
public:
  using TRunTestProfile::TRunTestProfile;
  int32_t Finished = 0;
  void DoSomeFinishingThings(bool) override { ++Finished; }
};

// A profile name no other test process uses: the job mutex is machine-wide.
UnicodeString UniqueName(const char* Base) {
  return UTF8Decode(std::string(Base) + "-" + std::to_string(getpid()));
}

class SyncProfileRunAction : public ::testing::Test {
protected:
  void SetUp() override {
    F.Setup(P);
    P.Formula = 2;
  }
  // Prepared with the real preparation, the log open.
  void Prepare(TActionProfile& A) {
    A.StartLogging();
    ASSERT_TRUE(A.PrepareSyncAndFileLists(true)) << UTF8Encode(A.LastRunReport);
  }
  std::string Log(const TActionProfile& A) {
    ThreadRunLog().CloseFile();
    return ReadFileText(UTF8Encode(A.LogFileName));
  }

  TRunTestFolders F;
  TActionProfile P{UniqueName("RunAction")};
};

TEST_F(SyncProfileRunAction, NothingToDoEndsWell) {
  ASSERT_TRUE(WriteFileText(F.Left + "/same.txt", "abc"));
  ASSERT_TRUE(WriteFileText(F.Right + "/same.txt", "abc"));
  Prepare(P);
  bool Again = true;
  EXPECT_TRUE(P.Action(false, Again));
  EXPECT_FALSE(Again);
  EXPECT_EQ(P.WellRun, wrYes);
  EXPECT_TRUE(P.ActionWasInvoked);
  EXPECT_EQ(P.RunPhase, rpCleaningUp);
  EXPECT_EQ(P.Finished, 1);
  EXPECT_TRUE(P.NotStartedMsg.empty());
  EXPECT_NE(Log(P).find("Freier Platz auf der rechten Seite: "), std::string::npos);
}

// Declining the free-space question ends the run as one with nothing to
// do, before anything is copied.
TEST_F(SyncProfileRunAction, TooLittleFreeSpaceDeclined) {
  ASSERT_TRUE(WriteFileText(F.Left + "/new.txt", "abc"));
  Prepare(P);
  P.RunningUnattended = false; // asked: the answer here is the default, No
  P.CheckFreeSpace = true;
  P.LeaveSpaceOnRight = int64_t(1) << 60;
  bool Again = true;
  EXPECT_TRUE(P.Action(false, Again));
  EXPECT_TRUE(P.InsufficientFreeSpaceRight);
  EXPECT_FALSE(P.InsufficientFreeSpaceLeft);
  EXPECT_EQ(P.WellRun, wrYes);
  EXPECT_EQ(P.LastRunReport, u"Es gab nichts zu tun.");
  EXPECT_EQ(P.NotStartedMsg, u"Es gab nichts zu tun.");
  EXPECT_EQ(P.LeaveSpaceOnRight, 0);
  EXPECT_EQ(P.Finished, 1);
  EXPECT_FALSE(std::filesystem::exists(F.Right + "/new.txt"));
  const std::string L = Log(P);
  EXPECT_NE(L.find("Benutzerabbruch wegen unzureichenden Speicherplatzes"), std::string::npos);
  EXPECT_EQ(L.find("Freier Platz scheint UNZUREICHEND"), std::string::npos);
}

// Unattended, too little space is logged and the run goes on into the
// copying pass, which copies the file.
TEST_F(SyncProfileRunAction, TooLittleFreeSpaceUnattendedGoesOn) {
  ASSERT_TRUE(WriteFileText(F.Left + "/new.txt", "abc"));
  Prepare(P);
  P.CheckFreeSpace = true;
  P.LeaveSpaceOnRight = int64_t(1) << 60;
  P.ProgressPrefix = u"[2] ";
  bool Again = false;
  EXPECT_TRUE(P.Action(false, Again));
  EXPECT_EQ(P.WellRun, wrYes);
  EXPECT_TRUE(P.LastRunReportSet);
  EXPECT_EQ(P.LastRunReport.rfind(u"[2] 1 kopiert", 0), 0u) << UTF8Encode(P.LastRunReport);
  EXPECT_EQ(ReadFileText(F.Right + "/new.txt"), "abc");
  EXPECT_EQ(P.Finished, 1);
  EXPECT_NE(Log(P).find("Freier Platz scheint UNZUREICHEND zu sein - es wird aufgrund des "
                        "unbeaufsichtigten Modus fortgefahren!"),
            std::string::npos);
}

TEST_F(SyncProfileRunAction, RefusedWhileAnotherHoldsTheJobMutex) {
  TActionProfile Holder{P.Name};
  ASSERT_TRUE(Holder.CheckIfMutexOK());
  Prepare(P);
  P.WellRun = wrUnknown;
  bool Again = false;
  EXPECT_FALSE(P.Action(false, Again));
  EXPECT_TRUE(Again);
  EXPECT_EQ(P.WellRun, wrUnknown);
  EXPECT_FALSE(P.ActionWasInvoked);
  Holder.FreeMutex();
  EXPECT_TRUE(P.Action(false, Again));
  EXPECT_EQ(P.WellRun, wrYes);
}

// With several versions kept and versioning on both sides, the left needs
// only what is copied to it: no deletions, no reserve.
TEST_F(SyncProfileRunAction, FreeSpaceNeeded) {
  struct Row {
    bool MultipleVersions, VersioningOnlyRight;
    int64_t ExpectLeft;
  } Rows[] = {{false, false, 5700}, {true, false, 1000}, {true, true, 5700}};
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.ExpectLeft);
    TActionProfile A{UniqueName("RunActionNeed")};
    F.Setup(A);
    A.Formula = 2;
    A.RightAddBytes = 1000;
    A.LeftDeleteBytes = 300;
    A.LeaveSpaceOnLeft = 5000;
    A.MultipleVersions = R.MultipleVersions;
    A.VersioningOnlyRight = R.VersioningOnlyRight;
    A.StartLogging();
    ASSERT_TRUE(A.CheckFreeSpaceBeforeCopying());
    UnicodeString Need = FormatByteSizeWithBytes(R.ExpectLeft);
    if (Need.size() < 10) Need.insert(0, 10 - Need.size(), u' ');
    const std::string L = Log(A);
    const size_t At = L.find("Freier Platz auf der linken Seite : ");
    ASSERT_NE(At, std::string::npos);
    EXPECT_EQ(L.substr(At, L.find("\n", At) - At).rfind(", benötigt: " + UTF8Encode(Need)),
              L.substr(At, L.find("\n", At) - At).size() - (12 + UTF8Encode(Need).size() + 1));
    std::filesystem::remove(UTF8Encode(A.LogFileName));
  }
  // The sums are checked: an overflow fails the check instead of wrapping.
  TActionProfile V{UniqueName("RunActionV")};
  V.RightAddBytes = INT64_MAX;
  V.LeaveSpaceOnLeft = 1;
  EXPECT_THROW(V.CheckFreeSpaceBeforeCopying(), ERunException);
  V.MultipleVersions = true;
  EXPECT_NO_THROW(V.CheckFreeSpaceBeforeCopying());
}

TEST_F(SyncProfileRunAction, ScheduledPasses) {
  auto Bit = [](TPassKinds K) { return uint16_t(1u << K); };
  struct Row {
    const char* Name;
    std::function<void(TActionProfile&)> Set;
    uint16_t Expected;
  } Rows[] = {
      {"plain", [](TActionProfile&) {},
       uint16_t(Bit(tCopyAll) | Bit(tDeleteFilesLast) | Bit(tDone))},
      {"deletions first", [](TActionProfile& A) { A.DeleteBeforeCopying = true; },
       uint16_t(Bit(tDeleteFilesFirst) | Bit(tCopyAll) | Bit(tDone))},
      {"real-time events without deletions",
       [](TActionProfile& A) { A.UsingRealTimeIndividualEvents = true; },
       uint16_t(Bit(tCopyAll) | Bit(tDone))},
      {"real-time events with deletions",
       [](TActionProfile& A) {
         A.UsingRealTimeIndividualEvents = true;
         A.LeftFileCountToDelete = 1;
       },
       uint16_t(Bit(tCopyAll) | Bit(tDeleteFilesLast) | Bit(tDone))},
      {"folder renames", [](TActionProfile& A) { A.RenameFoldersR = 2; },
       uint16_t(Bit(tRenameFolders) | Bit(tCopyAll) | Bit(tDeleteFilesLast) | Bit(tDone))},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.Name);
    TActionProfile A{u"Passes"};
    A.DeleteBeforeCopying = false;
    R.Set(A);
    EXPECT_EQ(A.ScheduledPasses(), R.Expected);
  }
}

TEST_F(SyncProfileRunAction, CopierSetUp) {
  struct Row {
    const char* Name;
    const char* Protocol; // of a remote right side; empty: local
    int32_t Copiers;
    bool MainThread;
    int32_t ExpectCopiers;
    bool ExpectThreads;
  } Rows[] = {
      {"four local copiers", "", 4, true, 4, true},
      {"one copier in the main thread", "", 1, true, 1, true},
      {"one copier in a run thread", "", 1, false, 1, false},
      {"mail side", "Email", 4, true, 1, false},
      {"device side, main thread", "MTP", 4, true, 1, true},
      {"device side, run thread", "MTP", 4, false, 1, false},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.Name);
    TActionProfile A{u"Copiers"};
    A.MaxParallelCopiers = R.Copiers;
    if (*R.Protocol) {
      A.RightIsFTP = true;
      A.RightFTPSettings.sExternalProtocolName = R.Protocol;
    }
    if (R.MainThread)
      A.SetUpCopiers();
    else
      std::thread([&A] { A.SetUpCopiers(); }).join();
    EXPECT_EQ(A.MaxParallelCopiers, R.ExpectCopiers);
    EXPECT_EQ(A.UsingThreads, R.ExpectThreads);
  }
  TActionProfile Zip{u"Zip"};
  Zip.UseZIPPackages = true;
  Zip.MaxParallelCopiers = 1;
  Zip.SetUpCopiers();
  EXPECT_FALSE(Zip.UsingThreads);
}

// A move keeps its right base path when an interim folder stands in for
// the right side; every other entry is copied to the interim folder.
TEST_F(SyncProfileRunAction, InterimFolderForCopiesOnly) {
  ASSERT_TRUE(WriteFileText(F.Left + "/same.txt", "abc"));
  ASSERT_TRUE(WriteFileText(F.Right + "/same.txt", "abc"));
  Prepare(P);
  ASSERT_NE(P.FileList, nullptr);
  auto* Moved = new TFileListEntry();
  Moved->SetRightBasePathW(P.RealRightPath);
  Moved->CopyMode = cmMove;
  auto* Kept = new TFileListEntry();
  Kept->SetRightBasePathW(P.RealRightPath);
  Kept->CopyMode = cmNot;
  P.FileList->push_back(Moved);
  P.FileList->push_back(Kept);
  P.CopyToRightPath = UTF8Decode(F.Tmp.File("interim"));
  P.CopyToRightPathAW = UTF8Encode(P.CopyToRightPath);
  // The move of a row without names fails; the paths are set first.
  try {
    P.RunCopyingPass();
  } catch (const std::exception&) {
  }
  EXPECT_EQ(P.ThisRightPath, P.CopyToRightPath);
  EXPECT_EQ(Moved->GetRightBasePath(), P.RealRightPath);
  EXPECT_EQ(Kept->GetRightBasePath(), P.CopyToRightPath);
}

} // namespace

namespace {

std::atomic<int32_t> MemoryReads{0};
tSyncProfilePrep::TMemoryFigures OverTheLimit() {
  ++MemoryReads;
  return {AbsMaxMemory + 1, 0};
}

} // namespace

// The copying pass reads the allocator's figures only now and then; a pass
// over the limit still stops before its rows are done.
TEST_F(SyncProfileRunAction, MemoryLimitStopsTheCopyingPass) {
  ASSERT_TRUE(WriteFileText(F.Left + "/same.txt", "abc"));
  ASSERT_TRUE(WriteFileText(F.Right + "/same.txt", "abc"));
  Prepare(P);
  ASSERT_NE(P.FileList, nullptr);
  for (int i = 0; i < 1000; ++i) {
    auto* Row = new TFileListEntry();
    Row->CopyMode = cmNot;
    P.FileList->push_back(Row);
  }
  const auto SavedReader = tSyncProfilePrep::ReadMemoryFigures.load();
  const int64_t SavedLimit = AbsMaxMemory;
  AbsMaxMemory = int64_t(1) << 30;
  MemoryReads = 0;
  tSyncProfilePrep::ReadMemoryFigures = &OverTheLimit;
  try {
    P.RunCopyingPass();
  } catch (const std::exception&) {
  }
  tSyncProfilePrep::ReadMemoryFigures = SavedReader;
  AbsMaxMemory = SavedLimit;
  MemoryUsageCounter = 0;
  EXPECT_GE(MemoryReads.load(), 1);
  EXPECT_TRUE(P.FullAbort);
  EXPECT_TRUE(P.Aborted);
  EXPECT_NE(Log(P).find("canceling copying loop (A)"), std::string::npos);
}
