// The preparation driver over real temp folders: a whole build of two trees
// into the decided list, the profile log, the retry of failed listings, a
// vanished base, the memory limit and a preview that changes nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "QVFolderTraverse.h"
#include "QVIniFiles.h"
#include "QVUtilsSettings.h"
#include "SyncFileStuffCompare.h"
#include "SyncProfileEvents.h"
#include "SyncProfilePrepClass.h"
#include "../SyncProfilePrepTestSupport.h"
#include "../SyncProfileTestSupport.h"
#include "TestWords.h"

namespace {

namespace fs = std::filesystem;

// A local traverser whose listings fail while Fail answers true.
class TFailingTraverser : public tQVWindowsFolderTraverse {
public:
  std::function<bool()> Fail;
  // Raised by each listing when set.
  UnicodeString Throw;
  int64_t FindFirst(const UnicodeString& Path, uint32_t Attr, PDirType& F,
                    const TFindOptions& Options) override {
    if (!Throw.empty()) throw Exception(Throw);
    if (Fail && Fail()) {
      SetInOutRes(5);
      return 5;
    }
    return tQVWindowsFolderTraverse::FindFirst(Path, Attr, F, Options);
  }
  bool DirectoryExists(const UnicodeString& Path, bool NoCache) override {
    if (Fail && Fail()) return false;
    return tQVWindowsFolderTraverse::DirectoryExists(Path, NoCache);
  }
};

// The run layer's hooks as no-ops; the log goes to Folder under Formula.
class TDriverProfile : public TQuietRunLayer<tSyncProfilePrep> {
public:
  using TQuietRunLayer<tSyncProfilePrep>::TQuietRunLayer;
  UnicodeString Folder;
  int32_t Formula = 2;
  int32_t WaitNotices = 0;
  bool EnquireLogging() override { return !Folder.empty(); }
  UnicodeString EnquireLogPath() override { return Folder; }
  int32_t EnquireLogPathNameFormula() override { return Formula; }
  void NotifyPreparatoryStep(int32_t NumStep, int32_t, int64_t, const UnicodeString&, bool, bool,
                             bool) override {
    if (NumStep == -2) ++WaitNotices;
  }
};

class PrepDriver : public ::testing::Test {
protected:
  void SetUp() override {
    QVUseIniWrite = new TQVMemIniFile(UTF8Decode(Tmp.File("cfg.ini")), true, false);
    QVUseIniRead = nullptr;
    ASSERT_EQ(mkdir(Left.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(Right.c_str(), 0755), 0);
    PrepareDriverProfile(P);
  }
  void TearDown() override {
    ThreadRunLog().CloseFile();
    ThreadRunLogOpen() = false;
    SetCaseSensitiveMode(false);
    DoneQVUtilsSettings();
  }
  void PrepareDriverProfile(TDriverProfile& A) { PrepareOneWayProfile(A, Left, Right); }
  void File(const std::string& Base, const std::string& Rel, const std::string& Bytes = "x",
            time_t T = T0) {
    ASSERT_TRUE(WriteFileText(Base + "/" + Rel, Bytes)) << Rel;
    const timespec ts[2] = {{T, 0}, {T, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (Base + "/" + Rel).c_str(), ts, 0), 0);
  }
  void Folder(const std::string& Base, const std::string& Rel) {
    ASSERT_EQ(mkdir((Base + "/" + Rel).c_str(), 0755), 0) << Rel;
  }
  bool Build(TDriverProfile& A, bool FullOp = true) {
    return A.BuildFileList(true, true, 0, true, FullOp);
  }
  // One line per entry: relative name, kinds on both sides, action.
  static std::string Render(const TFileListEntryList* List) { return RenderFileList(List, false); }
  // Every path below Root with its kind, size, time and bytes.
  static std::string Snapshot(const std::string& Root) {
    std::string s;
    std::vector<std::string> Lines;
    for (const auto& e : fs::recursive_directory_iterator(Root)) {
      struct stat st {};
      lstat(e.path().c_str(), &st);
      std::string l = e.path().string() + " " + std::to_string(st.st_mode) + " " +
                      std::to_string(st.st_size) + " " + std::to_string(st.st_mtime);
      if (S_ISREG(st.st_mode)) l += " " + ReadFileText(e.path().string());
      Lines.push_back(l);
    }
    std::sort(Lines.begin(), Lines.end());
    for (const auto& l : Lines)
      s += l + "\n";
    return s;
  }
  static bool HasDeletion(const TFileListEntryList* List) {
    for (const TFileListEntry* E : List ? *List : TFileListEntryList())
      if (E->CopyMode == cmDelete) return true;
    return false;
  }

  const TempDir Tmp{"qvdriver"};
  const std::string Left = Tmp.File("left");
  const std::string Right = Tmp.File("right");
  TDriverProfile P{u"Job"};
};

// Both trees into the decided list, on the calling thread and with the
// scanning threads: the same list either way.
TEST_F(PrepDriver, WholeBuildOfTwoTreesIntoTheDecidedList) {
  Folder(Left, "a");
  File(Left, "a/new.txt");
  Folder(Left, "b");
  Folder(Right, "b");
  File(Left, "b/same.txt");
  File(Right, "b/same.txt");
  File(Left, "b/changed.txt", "longer", T0 + 100);
  File(Right, "b/changed.txt", "old");
  File(Left, "top.txt");
  File(Right, "top.txt");
  File(Right, "extra.txt");
  // A real run keeps no entry for files equal on both sides.
  const std::string Expected = "extra.txt -f cmUndetermined\n"
                               "a d- cmLeftToRight\n"
                               "a/new.txt f- cmLeftToRight\n"
                               "b dd cmUndetermined\n"
                               "b/changed.txt ff cmLeftToRight\n";
  for (int32_t Threads : {1, 0, 4}) {
    SCOPED_TRACE(Threads);
    TDriverProfile A{u"Job"};
    PrepareDriverProfile(A);
    A.ScanningThreads = Threads;
    ASSERT_TRUE(Build(A)) << UTF8Encode(A.LastRunReport);
    EXPECT_EQ(Render(A.FileList), Expected);
    EXPECT_FALSE(A.Failed);
    EXPECT_EQ(A.RunPhase, rpBuildingFileList);
    EXPECT_TRUE(A.ScanLeft && A.ScanRight);
    for (tQVFolderTraverse* T : {A.LeftTraverser.get(), A.RightTraverser.get()}) {
      ASSERT_NE(T, nullptr);
      EXPECT_FALSE(T->MultiThreadedMode());
    }
  }
}

// The log under its name formula, with its header and the driver's lines.
TEST_F(PrepDriver, ProfileLogNamedByTheFormula) {
  P.Folder = UTF8Decode(Tmp.File("logs"));
  P.Formula = 4;
  P.StartedAt = 43102 + 11045.0 / 86400; // 2018-01-02 03:04:05
  File(Left, "a.txt");
  P.StartLogging();
  ASSERT_TRUE(P.LoggingStarted);
  ASSERT_TRUE(Build(P));
  ThreadRunLog().CloseFile();
  ThreadRunLogOpen() = false;
  const std::string Name = Tmp.File("logs") + "/Job - 2018-01-02.log";
  EXPECT_EQ(UTF8Encode(P.LogFileName), Name);
  const std::string T = ReadFileText(Name);
  EXPECT_NE(T.find("Logbuch für Profil Job, gestartet um 03:04:05 am 2018-01-02"),
            std::string::npos)
      << T;
  EXPECT_NE(T.find("LINKS : " + Left), std::string::npos) << T;
  EXPECT_NE(T.find("Case Sensitive Mode is ON."), std::string::npos) << T;
}

// Listings that fail twice: two waits, two retries, then the list.
TEST_F(PrepDriver, FailedListingsAreRetried) {
  File(Left, "a.txt");
  auto* LT = new TFailingTraverser();
  LT->Fail = [this] { return P.ListingRetryCounter < 2; };
  P.LeftTraverser = LT;
  P.RightTraverser = new tQVWindowsFolderTraverse();
  P.ContinuousSync = true; // the traversers stay for the retries
  P.RetryFileList = true;
  P.MaximumReruns = 5;
  P.RetryAfterSeconds = 3;
  ASSERT_TRUE(Build(P)) << UTF8Encode(P.LastRunReport);
  EXPECT_EQ(P.ListingRetryCounter, 2);
  EXPECT_EQ(P.PartCounter, 2);
  EXPECT_TRUE(P.ThisPartIsAnAttempt);
  EXPECT_EQ(P.RetryAfterSeconds, 10);
  EXPECT_GE(P.WaitNotices, 2);
  EXPECT_FALSE(P.DoRerunDueToListingProblem);
  EXPECT_EQ(Render(P.FileList), "a.txt f- cmLeftToRight\n");
}

// An exact mirror whose left base has gone, in a scheduled run: retried
// three times, then a re-run is asked for; nothing is read as deleted and
// the right side keeps its files.
TEST_F(PrepDriver, RemovedLeftBaseOfAnExactMirrorStopsWithoutDeletions) {
  P.ExactMirrorDeletes = true;
  P.RetryFileList = true;
  P.ReallyRunningScheduled = true;
  P.MaximumReruns = 10;
  File(Right, "keep.txt", "data");
  Folder(Right, "sub");
  File(Right, "sub/also.txt", "more");
  fs::remove_all(Left);
  const std::string Before = Snapshot(Right);
  EXPECT_FALSE(Build(P));
  EXPECT_TRUE(P.DoRerunDueToListingProblem);
  EXPECT_EQ(P.ListingRetryCounter, 3);
  EXPECT_NE(UTF8Encode(P.LastRunReport).find("kann nicht auf linken Dateipfad zugreifen"),
            std::string::npos)
      << UTF8Encode(P.LastRunReport);
  EXPECT_TRUE(P.HadAccessProblems);
  EXPECT_FALSE(HasDeletion(P.FileList));
  EXPECT_TRUE(!P.FileList || P.FileList->empty()) << Render(P.FileList);
  EXPECT_EQ(Snapshot(Right), Before);
}

// The same run started by hand: its user is there to mend the missing
// folder, so it is said at once, without waiting to look again.
TEST_F(PrepDriver, RemovedLeftBaseInARunStartedByHandIsNotRetried) {
  P.ExactMirrorDeletes = true;
  P.RetryFileList = true;
  P.MaximumReruns = 10;
  File(Right, "keep.txt", "data");
  fs::remove_all(Left);
  const std::string Before = Snapshot(Right);
  EXPECT_FALSE(Build(P));
  EXPECT_EQ(P.ListingRetryCounter, 0);
  EXPECT_EQ(P.WaitNotices, 0);
  EXPECT_TRUE(P.HadAccessProblems);
  EXPECT_FALSE(HasDeletion(P.FileList));
  EXPECT_EQ(Snapshot(Right), Before);
}

// Without retries the first failure ends the build at once.
TEST_F(PrepDriver, NoRetryWithoutTheSetting) {
  fs::remove_all(Left);
  P.RetryFileList = false;
  EXPECT_FALSE(Build(P));
  EXPECT_EQ(P.ListingRetryCounter, 0);
  EXPECT_FALSE(P.DoRerunDueToListingProblem);
  EXPECT_EQ(P.WaitNotices, 0);
}

// The abort poll ends the wait before a retry well before its 10 seconds.
TEST_F(PrepDriver, AbortEndsTheRetryWait) {
  fs::remove_all(Left);
  P.RetryFileList = true;
  P.MaximumReruns = 10;
  P.RetryWaitStepMs = 100;
  std::atomic<int64_t> AbortedAtNs{0};
  std::thread Stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    AbortedAtNs = std::chrono::steady_clock::now().time_since_epoch().count();
    P.FullAbort = true;
  });
  EXPECT_FALSE(Build(P));
  const int64_t EndedAtNs = std::chrono::steady_clock::now().time_since_epoch().count();
  Stopper.join();
  // The preparation stops within a second of the abort.
  EXPECT_LT(double(EndedAtNs - AbortedAtNs.load()) / 1e9, 1.0);
  EXPECT_EQ(P.ListingRetryCounter, 0);
  EXPECT_FALSE(P.DoRerunDueToListingProblem);
  EXPECT_FALSE(ProgramAbortFlag); // this run's abort only
}

// Over the memory limit: this run fails with the message and holds no
// list; the process goes on and another profile builds its list.
TEST_F(PrepDriver, MemoryLimitEndsThisRunOnly) {
  if (kSanitizerAllocator) GTEST_SKIP() << "mallinfo2 counts nothing under a sanitizer";
  File(Left, "a.txt");
  const int64_t Limit = AbsMaxMemory;
  AbsMaxMemory = 1;
  P.RetryFileList = true;
  EXPECT_FALSE(Build(P));
  AbsMaxMemory = Limit;
  EXPECT_FALSE(ProgramAbortFlag); // the other runs go on
  EXPECT_EQ(P.LastRunReport, UnicodeString(tSyncProfilePrep::OutOfMemoryText));
  EXPECT_TRUE(P.Failed);
  EXPECT_TRUE(!P.FileList || P.FileList->empty());
  EXPECT_EQ(P.ListingRetryCounter, 0);

  TDriverProfile B{u"Other"};
  PrepareDriverProfile(B);
  ASSERT_TRUE(Build(B)) << UTF8Encode(B.LastRunReport);
  EXPECT_EQ(Render(B.FileList), "a.txt f- cmLeftToRight\n");
}

// A side's failure in the words of a lack of memory is a failure of that
// side, which a retry may mend, not this process out of memory.
TEST_F(PrepDriver, ASidesOutOfMemoryWordsAreNoLackOfMemory) {
  File(Left, "a.txt");
  auto* LT = new TFailingTraverser();
  LT->Throw = u"Out of memory";
  P.LeftTraverser = LT;
  P.RightTraverser = new tQVWindowsFolderTraverse();
  P.RetryFileList = false;
  EXPECT_FALSE(Build(P));
  EXPECT_NE(P.LastRunReport, UnicodeString(tSyncProfilePrep::OutOfMemoryText));
  EXPECT_FALSE(P.UnrecoverableError);
  EXPECT_TRUE(P.Failed);
}

// A preview lists only: both trees are byte for byte what they were.
TEST_F(PrepDriver, PreviewChangesNothingOnTheStorage) {
  P.ExactMirrorDeletes = true;
  P.CaseSensitiveMode = false;
  Folder(Left, "d");
  File(Left, "d/x.txt", "1");
  File(Right, "caf\xc3\xa9.txt", "same");
  File(Right, "cafe\xcc\x81.txt", "same");
  File(Right, "only-right.txt");
  Folder(Right, "gone");
  File(Right, "gone/y.txt");
  const std::string L0 = Snapshot(Left), R0 = Snapshot(Right);
  ASSERT_TRUE(Build(P, false)) << UTF8Encode(P.LastRunReport);
  EXPECT_EQ(Snapshot(Left), L0);
  EXPECT_EQ(Snapshot(Right), R0);
  EXPECT_EQ(P.DeferredStorageChangeCount(), 0);
}

} // namespace
