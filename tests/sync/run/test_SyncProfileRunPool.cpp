#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>

#include "../SyncProfileRunPoolTestSupport.h"
#include "Beneath.h"

namespace {

// How many of the file's pages are in the page cache (-1: cannot tell).
long ResidentPages(const std::string& Path) {
  const int Fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (Fd < 0) return -1;
  struct stat St {};
  long N = -1;
  if (fstat(Fd, &St) == 0 && St.st_size > 0) {
    void* M = mmap(nullptr, size_t(St.st_size), PROT_READ, MAP_SHARED, Fd, 0);
    if (M != MAP_FAILED) {
      const long Page = sysconf(_SC_PAGESIZE);
      std::vector<unsigned char> V(size_t((St.st_size + Page - 1) / Page));
      if (mincore(M, size_t(St.st_size), V.data()) == 0) {
        N = 0;
        for (unsigned char B : V)
          N += B & 1;
      }
      munmap(M, size_t(St.st_size));
    }
  }
  close(Fd);
  return N;
}

// Puts the file on disk and out of the page cache; false where the cache
// cannot be emptied (a file system in memory).
bool DropPages(const std::string& Path) {
  const int Fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (Fd < 0) return false;
  fsync(Fd);
  posix_fadvise(Fd, 0, 0, POSIX_FADV_DONTNEED);
  close(Fd);
  return ResidentPages(Path) == 0;
}

// Waits up to Ms for Done.
template <class F> bool Within(int Ms, F Done) {
  const auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms);
  while (!Done()) {
    if (std::chrono::steady_clock::now() > End) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::string Content(int I) {
  return "row " + std::to_string(I) + std::string(size_t(I % 97), 'x');
}

class SyncProfileRunPool : public ::testing::Test {
protected:
  TPoolTestRun P;
  TPoolFolders F;
  ThreadLogCapture Log{F.Tmp.File("run.log")};
};

// 4 copiers, 500 rows: real small copies, one row whose action asks the
// run's thread for a confirmation and one whose action asks for a problem
// decision. Every result is handled once and the counters add up.
TEST_F(SyncProfileRunPool, FiveHundredRowsWithAQuestionAndAProblemAreEachHandledOnce) {
  P.RunningUnattended = false; // the deletion problem is then asked, not pre-decided
  P.WarnDeletions = true;
  P.UsingThreads = true;
  P.MaxParallelCopiers = 4;
  std::atomic<int> Decisions{0};
  std::atomic<int> Problems{0};
  P.Action = [&](TFileListEntry* E, TCopyMode, TFileCopyClass* C) -> int64_t {
    if (E->GetName(false) == u"ask.txt") {
      ++Decisions;
      return C->GetDecision(u"Weiter?", true, false, 0) ? 0 : 218;
    }
    ++Problems;
    return C->DoHowToHandleProblem(pkDeletion, u"l", u"r", true, 1, 1, 0, 0);
  };
  int64_t Bytes = 0;
  for (int I = 0; I < 500; ++I) {
    if (I == 100) {
      F.AddRow("ask.txt", cmDelete, "d");
      continue;
    }
    if (I == 300) {
      F.AddRow("problem.txt", cmDelete, "p");
      continue;
    }
    const std::string C = Content(I);
    Bytes += int64_t(C.size());
    F.AddRow("f" + std::to_string(I) + ".txt", cmLeftToRight, C.c_str());
  }
  RunPoolPass(P, F.Rows, F.R);

  EXPECT_EQ(Decisions.load(), 1);
  EXPECT_EQ(Problems.load(), 1);
  EXPECT_EQ(P.ActionsRun.load(), 2);
  EXPECT_EQ(P.SR->FilesCopiedL2R.load(), 498) << Log.Text();
  EXPECT_EQ(P.SR->BytesCopiedL2R.load(), Bytes);
  EXPECT_EQ(P.SR->ConfirmationsMissing.load(), 1);
  EXPECT_EQ(P.SR->FilesReplacedR.load(), 0);
  EXPECT_DOUBLE_EQ(P.FileNumCompleted, 499.0);
  int Done = 0, Failed = 0;
  for (TFileListEntry* E : F.Rows) {
    EXPECT_FALSE(E->GetCopyInProgress());
    if (E->CopyMode == cmUndetermined) ++Done;
    if (E->CopyMode == cmUnsuccessful) {
      ++Failed;
      EXPECT_EQ(E->GetName(false), u"problem.txt");
      EXPECT_EQ(E->ItemFlags & 0xFF, 218u);
    }
    if (E->LastAction == cmLeftToRight) {
      const std::string N = Native(E->GetName(false));
      EXPECT_EQ(ReadFileText(F.R + "/" + N), ReadFileText(F.L + "/" + N));
      EXPECT_TRUE(E->ActionFlags & afCreatedDestination);
    }
  }
  EXPECT_EQ(Done, 499);
  EXPECT_EQ(Failed, 1);
  for (auto& C : P.Copiers)
    EXPECT_EQ(C->CopierState.load(), csStopped);
}

// One copier: further copier objects take the next rows while the run's
// thread handles the previous one's result, but never two rows at once;
// the results (and the copiers' log lines) come in the order of the rows,
// and a row that fails is still reported as failed.
TEST_F(SyncProfileRunPool, OneCopierOverlapsTheRunsThreadButCopiesOneRowAtATime) {
  P.UsingThreads = true;
  P.MaxParallelCopiers = 1;
  std::atomic<int> Active{0}, MostActive{0};
  P.Action = [&](TFileListEntry* E, TCopyMode, TFileCopyClass*) -> int64_t {
    const int Now = ++Active;
    for (int M = MostActive.load(); Now > M && !MostActive.compare_exchange_weak(M, Now);) {
    }
    ThreadLogLine(u"action " + E->GetName(false));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    --Active;
    return 0;
  };
  std::vector<std::string> Expected;
  for (int I = 0; I < 120; ++I) {
    const std::string N = "f" + std::to_string(1000 + I) + ".txt";
    if (I % 3 == 0) {
      F.AddRow(N, cmDelete, "d");
      Expected.push_back("action " + N);
    } else if (I == 61) {
      F.AddRow(N, cmLeftToRight, nullptr); // no source: the copy fails
    } else {
      F.AddRow(N, cmLeftToRight, Content(I).c_str());
    }
  }
  RunPoolPass(P, F.Rows, F.R);

  EXPECT_EQ(MostActive.load(), 1);
  ASSERT_EQ(P.Copiers.size(), size_t(P.ObjectsOfOneCopier));
  for (auto& C : P.Copiers) {
    EXPECT_GT(C->PoolTurn, 0u); // both took rows
    EXPECT_EQ(C->CopierState.load(), csStopped);
  }
  int Failed = 0;
  for (TFileListEntry* E : F.Rows) {
    EXPECT_FALSE(E->GetCopyInProgress());
    const std::string N = Native(E->GetName(false));
    if (E->CopyMode == cmUnsuccessful) {
      ++Failed;
      EXPECT_EQ(N, "f1061.txt");
      struct stat St {};
      EXPECT_NE(lstat((F.R + "/" + N).c_str(), &St), 0);
    } else if (E->LastAction == cmLeftToRight) {
      EXPECT_EQ(ReadFileText(F.R + "/" + N), ReadFileText(F.L + "/" + N));
    }
  }
  EXPECT_EQ(Failed, 1);
  EXPECT_EQ(P.SR->FilesCopiedL2R.load(), 79);
  const std::string Text = Log.Text();
  size_t At = 0;
  for (const std::string& Line : Expected) {
    const size_t Found = Text.find(Line, At);
    ASSERT_NE(Found, std::string::npos) << Line << " not in order in:\n" << Text;
    At = Found + Line.size();
  }
}

// The times the calling thread went to sleep (voluntary context switches).
long SleepsOfThisThread() {
  struct rusage U {};
  return getrusage(RUSAGE_THREAD, &U) == 0 ? U.ru_nvcsw : -1;
}

// One copier whose rows take longer than the run's thread needs to hand
// them out: the run's thread is woken for the next rows once per few rows,
// not after every row, and every row is still done in order.
TEST_F(SyncProfileRunPool, OneCopierWakesTheRunsThreadOncePerFewRows) {
  P.UsingThreads = true;
  P.MaxParallelCopiers = 1;
  P.Action = [&](TFileListEntry* E, TCopyMode, TFileCopyClass*) -> int64_t {
    ThreadLogLine(u"action " + E->GetName(false));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return 0;
  };
  constexpr int Rows = 150;
  for (int I = 0; I < Rows; ++I)
    F.AddRow("w" + std::to_string(1000 + I) + ".txt", cmDelete, "d");
  const long Before = SleepsOfThisThread();
  RunPoolPass(P, F.Rows, F.R);
  const long Sleeps = SleepsOfThisThread() - Before;

  EXPECT_EQ(P.ActionsRun.load(), Rows);
  ASSERT_GE(Before, 0);
  EXPECT_LT(Sleeps, Rows * 7 / 10)
      << Sleeps << " sleeps of the run's thread for " << Rows << " rows";
  const std::string Text = Log.Text();
  size_t At = 0;
  for (int I = 0; I < Rows; ++I) {
    const std::string Line = "action w" + std::to_string(1000 + I) + ".txt";
    const size_t Found = Text.find(Line, At);
    ASSERT_NE(Found, std::string::npos) << Line << " not in order";
    At = Found + Line.size();
  }
}

// A run whose copier thread, once a row's action asked for it, is held up
// after ending that row's turn and before reporting the row done, as a
// thread put off by a busy machine is.
class TLateReportRun : public TPoolTestRun {
public:
  inline static thread_local bool ReportLate = false;
  void EndCopyTurn(uint64_t Turn) override {
    tSyncProfileRun::EndCopyTurn(Turn);
    if (std::exchange(ReportLate, false))
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
};

// One copier: the rows after one that is reported late run meanwhile, but
// their results and log lines wait for it, also at the end of the pass.
TEST(SyncProfileRunPoolTurns, ARowReportedLateKeepsItsPlaceInTheLog) {
  for (const int Late : {1, 9}) {
    SCOPED_TRACE("late row " + std::to_string(Late));
    TLateReportRun P;
    TPoolFolders F;
    ThreadLogCapture Log{F.Tmp.File("run.log")};
    P.UsingThreads = true;
    P.MaxParallelCopiers = 1;
    const UnicodeString LateName = W("d" + std::to_string(10 + Late) + ".txt");
    P.Action = [&](TFileListEntry* E, TCopyMode, TFileCopyClass*) -> int64_t {
      ThreadLogLine(u"action " + E->GetName(false));
      if (E->GetName(false) == LateName) TLateReportRun::ReportLate = true;
      return 0;
    };
    for (int I = 0; I < 12; ++I)
      F.AddRow("d" + std::to_string(10 + I) + ".txt", cmDelete, "d");
    RunPoolPass(P, F.Rows, F.R);

    EXPECT_EQ(P.ActionsRun.load(), 12);
    const std::string Text = Log.Text();
    size_t At = 0;
    for (int I = 0; I < 12; ++I) {
      const std::string Line = "action d" + std::to_string(10 + I) + ".txt";
      const size_t Found = Text.find(Line, At);
      ASSERT_NE(Found, std::string::npos) << Line << " not in order in:\n" << Text;
      At = Found + Line.size();
    }
  }
}

// One copier: while a row is being copied, the next row's source (below the
// left base, its pages dropped) is already being read; a link below the base
// is not followed to read what it points to. Both cold files are copied
// intact, one row at a time.
TEST_F(SyncProfileRunPool, OneCopierReadsTheNextSourceAheadButNoLink) {
  P.UsingThreads = true;
  P.MaxParallelCopiers = 1;
  const TBeneathBase LeftBase(F.L); // as the run registers its sides
  const std::string Data(256 * 1024, 'c');
  const std::string Cold = F.L + "/cold.bin", Outside = F.Tmp.File("outside.bin");
  WriteFileText(Outside, Data);
  F.AddRow("wait-for-cold", cmAttributes, "a");
  F.AddRow("cold.bin", cmLeftToRight, Data.c_str());
  F.AddRow("watch-outside", cmAttributes, "a");
  TFileListEntry* Link = F.AddRow("link.bin", cmLeftToRight, nullptr);
  ASSERT_EQ(symlink(Outside.c_str(), (F.L + "/link.bin").c_str()), 0);
  Link->LeftSize = int64_t(Data.size());
  if (!DropPages(Cold) || !DropPages(Outside))
    GTEST_SKIP() << "the page cache of " << F.L << " cannot be emptied";
  std::atomic<int> Active{0}, MostActive{0};
  bool ColdReadAhead = false, OutsideRead = false;
  P.Action = [&](TFileListEntry* E, TCopyMode, TFileCopyClass*) -> int64_t {
    MostActive = std::max(MostActive.load(), ++Active);
    if (E->GetName(false) == u"wait-for-cold")
      ColdReadAhead = Within(5000, [&] { return ResidentPages(Cold) == long(Data.size() / 4096); });
    else
      OutsideRead = Within(300, [&] { return ResidentPages(Outside) > 0; });
    --Active;
    return 0;
  };
  RunPoolPass(P, F.Rows, F.R);

  EXPECT_TRUE(ColdReadAhead);
  EXPECT_FALSE(OutsideRead);
  EXPECT_EQ(MostActive.load(), 1);
  EXPECT_EQ(ReadFileText(F.R + "/cold.bin"), Data);
  EXPECT_EQ(P.ActionsRun.load(), 2);
}

int OpenDescriptors() {
  int N = 0;
  for (const auto& E : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)E;
    ++N;
  }
  return N;
}

// Rows of files in subfolders of both sides, copied left to right as a
// pass does, each row into its own folder on the right.
class TFolderRows {
public:
  explicit TFolderRows(TPoolFolders& AF) : F(AF) {}
  TFileListEntry* Add(const std::string& Folder, const std::string& Name, const std::string& Data) {
    mkdir((F.L + "/" + Folder).c_str(), 0755);
    mkdir((F.R + "/" + Folder).c_str(), 0755);
    WriteFileText(F.L + "/" + Folder + "/" + Name, Data);
    TFileListEntry* E = F.AddRow(Name, cmLeftToRight, nullptr);
    E->SetSubpath(W(Folder), W(Folder));
    E->LeftSize = int64_t(Data.size());
    E->LeftTime = MtimeOf(F.L + "/" + Folder + "/" + Name);
    RightOf[E] = F.R + "/" + Folder;
    return E;
  }
  // A row of an action of its own, between the copies.
  void AddAction(const std::string& Name) { F.AddRow(Name, cmAttributes, "a"); }
  void Run(tSyncProfileRun& P) {
    P.InitProblemHandling();
    for (TFileListEntry* E : F.Rows) {
      if (P.Failed) break;
      const auto It = RightOf.find(E);
      P.ThisRightPathAndSubPath = W(It == RightOf.end() ? F.R : It->second);
      P.CentralProcessing(E);
      if (P.TheResultCode == ResultStillRunning) continue;
      TFileCopyClass* C = P.TheL2RCopier ? P.TheL2RCopier : P.TheR2LCopier;
      P.PerformStuffAfterCopying(C, false, E, P.TheResultCode);
    }
    P.AttendAllCopiersDone(true, u"");
  }

private:
  TPoolFolders& F;
  std::map<TFileListEntry*, std::string> RightOf;
};

// One copier over 200 files in 40 folders: every copy intact, and once the
// copiers are gone no descriptor of a folder or a source read ahead is left
// open.
TEST_F(SyncProfileRunPool, OneCopierOverManyFoldersLeavesNoDescriptorOpen) {
  P.UsingThreads = true;
  P.MaxParallelCopiers = 1;
  const TBeneathBase LeftBase(F.L), RightBase(F.R);
  const int Before = OpenDescriptors();
  TFolderRows Rows(F);
  for (int I = 0; I < 200; ++I)
    Rows.Add("d" + std::to_string(I / 5), "f" + std::to_string(I), Content(I));
  Rows.Run(P);
  P.FreeCopiers();
  EXPECT_EQ(P.SR->FilesCopiedL2R.load(), 200);
  for (int I = 0; I < 200; ++I)
    EXPECT_EQ(ReadFileText(F.R + "/d" + std::to_string(I / 5) + "/f" + std::to_string(I)),
              Content(I));
  // The pass ends with the flush of the file system it wrote to.
  EXPECT_TRUE(P.DurabilityBarrier.Flush());
  EXPECT_EQ(OpenDescriptors(), Before);
}

// Between two files of the same folder another program moves the right
// side's folder out of the base and puts a link to elsewhere in its place:
// the copiers kept that folder open for the files before, yet none of the
// files after lands in the moved folder or where the link leads.
TEST_F(SyncProfileRunPool, ADestinationFolderSwappedForALinkBetweenTwoFilesTakesNoCopy) {
  P.UsingThreads = true;
  P.MaxParallelCopiers = 1;
  const TBeneathBase LeftBase(F.L), RightBase(F.R);
  const std::string Moved = F.Tmp.File("moved"), Elsewhere = F.Tmp.File("elsewhere");
  mkdir(Elsewhere.c_str(), 0755);
  TFolderRows Rows(F);
  // Each object of the one copier copies into the folder before the swap.
  for (int I = 0; I < 6; ++I)
    Rows.Add("d", "before" + std::to_string(I), Content(I));
  Rows.AddAction("swap");
  for (int I = 0; I < 6; ++I)
    Rows.Add("d", "after" + std::to_string(I), Content(I));
  P.Action = [&](TFileListEntry*, TCopyMode, TFileCopyClass*) -> int64_t {
    std::filesystem::rename(F.R + "/d", Moved);
    std::filesystem::create_directory_symlink(Elsewhere, F.R + "/d");
    return 0;
  };
  Rows.Run(P);
  ASSERT_EQ(P.ActionsRun.load(), 1);
  EXPECT_EQ(P.SR->FilesCopiedL2R.load(), 6);
  std::set<std::string> InMoved;
  for (const auto& E : std::filesystem::directory_iterator(Moved))
    InMoved.insert(E.path().filename());
  EXPECT_EQ(InMoved, (std::set<std::string>{"before0", "before1", "before2", "before3", "before4",
                                            "before5"}));
  EXPECT_TRUE(std::filesystem::is_empty(Elsewhere));
  for (TFileListEntry* E : F.Rows) {
    if (Native(E->GetName(false)).rfind("after", 0) == 0) {
      EXPECT_EQ(E->CopyMode, cmUnsuccessful);
    }
  }
}

// Slot 0 serves only the external tool: while slot 1 is busy an internal
// row is postponed, and the pass repeats until every row is done.
TEST_F(SyncProfileRunPool, AReservedSlotPostponesRowsAndThePassRepeats) {
  P.UsingThreads = true;
  P.MaxParallelCopiers = 2;
  P.ThreadsReservedForExternalTool = 1;
  P.Action = [](TFileListEntry*, TCopyMode, TFileCopyClass*) -> int64_t {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return 0;
  };
  for (int I = 0; I < 20; ++I)
    F.AddRow("a" + std::to_string(I), cmAttributes, "a");
  const int Passes = RunPoolPass(P, F.Rows, F.R);
  EXPECT_GT(Passes, 1);
  EXPECT_EQ(P.ActionsRun.load(), 20);
  for (TFileListEntry* E : F.Rows)
    EXPECT_EQ(E->CopyMode, cmUndetermined);
  EXPECT_DOUBLE_EQ(P.FileNumCompleted, 20.0);
}

TEST_F(SyncProfileRunPool, ChoiceOfCopierRespectsReservedSlotsAndPostponesOnlyWhenAllowed) {
  P.UsingThreads = true;
  P.MaxParallelCopiers = 3;
  P.ThreadsReservedForExternalTool = 1;
  tQVFolderTraverse* L = nullptr;
  tQVFolderTraverse* R = nullptr;
  // All free: slot 0 is passed over for an internal item.
  TFileCopyClass* C = P.GetFileCopier(L, R, true, false, 10);
  ASSERT_EQ(P.Copiers.size(), 3u);
  EXPECT_EQ(C, P.Copiers[1].get());
  // Only slot 0 free and postponing allowed: nil at once.
  P.Copiers[1]->CopierState = csBusy;
  P.Copiers[2]->CopierState = csBusy;
  P.MayNeedToSkipAny = true;
  EXPECT_EQ(P.GetFileCopier(L, R, true, false, 10), nullptr);
  EXPECT_TRUE(P.SkippedAnyDirect);
  EXPECT_TRUE(P.MustRepeatDueToSkippedFiles);
  // Without postponing the call waits until slot 2 is free.
  P.MayNeedToSkipAny = false;
  std::thread Freer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    P.Copiers[2]->CopierState = csReady;
  });
  EXPECT_EQ(P.GetFileCopier(L, R, true, false, 10), P.Copiers[2].get());
  Freer.join();
  P.Copiers[1]->CopierState = csNotStarted;
}

TEST_F(SyncProfileRunPool, WithoutThreadsTheRunsOwnCopierServesEveryItem) {
  tQVFolderTraverse* L = nullptr;
  tQVFolderTraverse* R = nullptr;
  EXPECT_EQ(P.GetFileCopier(L, R, true, false, 0), P.GlobalFileCopier.get());
  EXPECT_TRUE(P.Copiers.empty());
  P.AttendAllCopiersDone(true, u"");
  P.FreeCopiers();
  EXPECT_TRUE(P.Copiers.empty());
}

TEST_F(SyncProfileRunPool, AnEmptiedPoolStopsTheCopying) {
  P.UsingThreads = true;
  P.MaxParallelCopiers = 2;
  P.AllocateCopiers();
  for (auto& C : P.Copiers)
    C.reset();
  tQVFolderTraverse* L = nullptr;
  tQVFolderTraverse* R = nullptr;
  try {
    P.GetFileCopier(L, R, true, false, 0);
    FAIL() << "no exception";
  } catch (const ERunException& E) {
    EXPECT_EQ(E.Message(), u"Copying has stopped - no more file copiers available");
  }
  EXPECT_TRUE(P.Failed);
}

// A copier whose thread ended in the middle of an item cannot report it:
// the wait for all copiers closes the item as failed and returns.
TEST_F(SyncProfileRunPool, TheWaitForAllCopiersSurvivesACopierThatDied) {
  P.UsingThreads = true;
  P.MaxParallelCopiers = 2;
  F.AddRow("a.txt", cmLeftToRight, "abc");
  F.AddRow("b.txt", cmLeftToRight, "def");
  RunPoolPass(P, F.Rows, F.R);
  ASSERT_EQ(P.SR->FilesCopiedL2R.load(), 2);
  // Copier 0 now looks as if its thread had died while copying row b.
  TFileCopyClass* C = P.Copiers[0].get();
  ASSERT_EQ(C->CopierState.load(), csStopped);
  ASSERT_TRUE(C->TheThread.load());
  // The thread reports csStopped just before it ends.
  for (int I = 0; I < 500 && !C->TheThread.load()->Finished(); ++I)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(C->TheThread.load()->Finished());
  TFileListEntry* Row = F.AddRow("c.txt", cmLeftToRight, "ghi");
  C->PFileRec = Row;
  Row->SetCopyInProgress(true);
  C->CopierState = csBusy;
  const auto Start = std::chrono::steady_clock::now();
  P.AttendAllCopiersDone(false, u"");
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(5));
  EXPECT_EQ(Row->CopyMode, cmLeftToRight); // an access-like failure: a later pass may retry
  EXPECT_FALSE(Row->GetCopyInProgress());
  EXPECT_EQ(P.SR->FilesWithAccessProblems.load(), 1);
  EXPECT_EQ(C->CopierState.load(), csStopped);
}

// Once the run aborts, a copier that never finishes is given up after the
// grace time instead of being waited for without end.
TEST_F(SyncProfileRunPool, AnAbortBoundsTheWaitForABusyCopier) {
  P.UsingThreads = true;
  P.MaxParallelCopiers = 1;
  std::atomic<bool> Release{false};
  P.Action = [&](TFileListEntry*, TCopyMode, TFileCopyClass*) -> int64_t {
    while (!Release.load())
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return 0;
  };
  TFileListEntry* Row = F.AddRow("slow", cmAttributes, "s");
  P.ThisRightPathAndSubPath = W(F.R);
  P.CentralProcessing(Row);
  ASSERT_EQ(P.TheResultCode, ResultStillRunning);
  P.CopierAbortGraceMs = 300;
  P.FullAbort = true;
  const auto Start = std::chrono::steady_clock::now();
  P.AttendAllCopiersDone(false, u"");
  const auto Took = std::chrono::steady_clock::now() - Start;
  EXPECT_LT(Took, std::chrono::seconds(5));
  // Aborted: counted nowhere, the slot leaves the pool, the row is free.
  EXPECT_FALSE(Row->GetCopyInProgress());
  EXPECT_EQ(P.Copiers[0], nullptr);
  EXPECT_DOUBLE_EQ(P.FileNumCompleted, 0.0);
  Release = true;
  P.FreeCopiers();
}

TEST(SyncProfileRunPoolServices, ExclusiveAccessFileTypes) {
  TPoolTestRun P;
  for (auto [Path, Want] : {std::pair{u"/x/Outlook.pst", true},
                            {u"X.PsT", true},
                            {u"a.pst.bak", false},
                            {u"plain", false}}) {
    EXPECT_EQ(P.FileTypeNeedsExclusiveAccess(Path), Want) << Native(Path);
  }
}

} // namespace
