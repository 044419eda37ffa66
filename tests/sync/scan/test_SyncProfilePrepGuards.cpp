// The checks of the base folders and the run-time guards of the preparation
// object, over real folders in a temp folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "QVIniFiles.h"
#include "QVUtilsSettings.h"
#include "QVUtilsSystem.h"
#include "SyncMangling.h"
#include "SyncProfileEvents.h"
#include "SyncProfilePrepClass.h"
#include "../SyncProfileTestSupport.h"
#include "protocols/TraverserContract.h"

namespace {

namespace fs = std::filesystem;

// A profile object with local traversers on both sides, a run log and a
// settings store of its own.
class PrepGuards : public ::testing::Test {
protected:
  // P is a fixture member, so it is already constructed when this body runs, and only calls made
  // from here on can see the store set up here. The left base folder is made for real, which lets
  // the tests vary the right one. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    QVUseIniWrite = new TQVMemIniFile(UTF8Decode(Tmp.File("cfg.ini")), true, false);
    QVUseIniRead = nullptr;
    P.LeftTraverser = new tQVWindowsFolderTraverse();
    P.RightTraverser = new tQVWindowsFolderTraverse();
    P.NoReporting = true;
    ASSERT_EQ(mkdir(Left.c_str(), 0755), 0);
  }
  // Runs before the fixture's members are destroyed, so the log is closed while its folder still
  // exists.
  void TearDown() override {
    Log.Close();
    DoneQVUtilsSettings();
  }
  std::string LogText() { return Log.Text(); }

  // Tmp has to stay the first member: Left and Log are initialised from it, and because members
  // are destroyed in reverse order the folder outlives the log and the profile object.
  const TempDir Tmp{"qvguards"};
  const std::string Left = Tmp.File("left");
  tSyncProfilePrep P{u"Job"};
  ThreadLogCapture Log{Tmp.File("run.log")};
};

// ---------------------------------------------------------------------------
// Base folders

struct BaseCase {
  const char* What;
  // "dir": a folder; "missing"; "file": a file; "underfile": below a file;
  // "driveroot": the drive root "C:\" (missing here).
  const char* Kind;
  bool LeftToRight, RightToLeft, Unattended;
  // Written to the settings as text before each check. An empty value and "N" differ in the table:
  // with the other inputs equal, the first lets a missing folder be made and the second does not.
  const char* NeverCreate; // "NeverCreateBaseFoldersUnattended"
  bool RunOnlyIfNeitherSideEmpty, CreateNewFolderEachDay;
  // Result is the return value of the check. Created tells whether a folder stands there
  // afterwards that the test did not make itself.
  bool Result, Created;
};

// One profile object goes through the whole table, so each row sets its inputs anew. The first row
// has the folder in place, three kinds of rows let it be made, and the others must fail without
// making or changing anything.
TEST_F(PrepGuards, RightBaseFolderTable) {
  const BaseCase Cases[] = {
      {"existing folder", "dir", true, false, true, "", false, false, true, false},
      {"missing, unattended, may create", "missing", true, false, true, "", false, false, true,
       true},
      {"missing, attended, answer Yes", "missing", true, false, false, "", false, false, true,
       true},
      {"missing, NeverCreateBaseFoldersUnattended", "missing", true, false, true, "N", false, false,
       false, false},
      {"missing, RunOnlyIfNeitherSideEmpty", "missing", true, false, true, "", true, false, false,
       false},
      {"missing, new folder each day wins", "missing", true, false, true, "1", false, true, true,
       true},
      {"missing, copies only towards the left", "missing", false, true, true, "", false, false,
       false, false},
      {"a file in place of the folder", "file", true, false, true, "", false, false, false, false},
      {"below a file", "underfile", true, false, true, "", false, false, false, false},
      {"a drive root", "driveroot", true, false, true, "", false, false, false, false},
  };
  for (const BaseCase& c : Cases) {
    SCOPED_TRACE(c.What);
    // A folder of its own for each row, so that a "right" made by one row is not found as existing
    // by the next.
    const TempDir Case{"qvbase"};
    std::string Right = Case.File("right");
    const std::string FileBytes = "keep me";
    const std::string Kind = c.Kind;
    if (Kind == "dir") {
      ASSERT_EQ(mkdir(Right.c_str(), 0755), 0);
    }
    if (Kind == "file") {
      ASSERT_TRUE(WriteFileText(Right, FileBytes));
    }
    if (Kind == "underfile") {
      ASSERT_TRUE(WriteFileText(Case.File("f"), FileBytes));
      // The parent of this path is a regular file, so the folder can neither exist nor be created.
      Right = Case.File("f/sub");
    }
    // On a POSIX file system this is an ordinary relative name, not a root. A wrong creation would
    // therefore land in the working directory, which is why both spellings are looked up there
    // further down.
    if (Kind == "driveroot") Right = "C:\\";
    // Also written when the row's value is empty, or the "N" of one row would still hold for the
    // rows after it.
    WriteSettingValue(u"NeverCreateBaseFoldersUnattended", UTF8Decode(c.NeverCreate), u"Main");
    P.LeftToRight = c.LeftToRight;
    P.RightToLeft = c.RightToLeft;
    P.RunningUnattended = c.Unattended;
    P.RunOnlyIfNeitherSideEmpty = c.RunOnlyIfNeitherSideEmpty;
    P.CreateNewFolderEachDay = c.CreateNewFolderEachDay;
    // These four are results of the check. They are cleared because a success in a later row is
    // not assumed to reset what an earlier failure left behind.
    P.RightIsTotallyNew = false;
    P.Failed = false;
    P.LastRunReport.clear();
    P.NotStartedMsg.clear();
    UnicodeString L = UTF8Decode(Left), R = UTF8Decode(Right);
    EXPECT_EQ(P.CheckRightFolderExistence(L, R, false), c.Result);
    const bool IsDir = fs::is_directory(Right);
    // For "dir" the test made the folder itself, so its presence does not count as created. For
    // "missing" the folder can only come from the check.
    EXPECT_EQ(IsDir && Kind != "dir", c.Created);
    if (c.Result) {
      // The new-folder mark is compared only after a success: true for a folder just made, false
      // for the one that was there.
      EXPECT_EQ(P.RightIsTotallyNew, c.Created);
    }
    if (Kind == "file") {
      // The file in the way must keep its bytes; it may not be replaced by a folder.
      EXPECT_EQ(ReadFileText(Right), FileBytes);
    }
    if (Kind == "underfile") {
      EXPECT_EQ(ReadFileText(Case.File("f")), FileBytes);
    }
    if (Kind == "driveroot") {
      EXPECT_FALSE(fs::exists("C:\\") || fs::exists("C:"));
    }
    if (!c.Result) {
      // Reported as a failure, never as an empty side.
      EXPECT_TRUE(P.Failed);
      EXPECT_TRUE(P.HadAccessProblems);
      EXPECT_EQ(U8(P.LastRunReport), "kann nicht auf rechten Dateipfad zugreifen");
    }
  }
  // The log collects the lines of the whole table, so these two searches show that at least one
  // row tried to create a folder and at least one reported a failure.
  const std::string Text = LogText();
  EXPECT_NE(Text.find("Trying to create "), std::string::npos);
  EXPECT_NE(Text.find("Kann nicht auf rechten Dateipfad zugreifen: "), std::string::npos);
}

TEST_F(PrepGuards, MissingLeftBaseEndsBeforeTheRightOne) {
  P.LeftToRight = true;
  P.RunningUnattended = true;
  const std::string Right = Tmp.File("right");
  // Neither folder exists. The right one could be made under these settings, as the table above
  // shows, so its absence afterwards proves that the check ended at the left side.
  UnicodeString L = UTF8Decode(Tmp.File("gone")), R = UTF8Decode(Right);
  EXPECT_FALSE(P.CheckFolderExistences(L, R, false));
  EXPECT_EQ(U8(P.NotStartedMsg), "Folders do not exist");
  // The right side was not looked at, so nothing was made there.
  EXPECT_FALSE(fs::exists(Right));
  EXPECT_FALSE(fs::exists(Tmp.File("gone")));
  EXPECT_EQ(U8(P.LastRunReport), "kann nicht auf linken Dateipfad zugreifen");
  const std::string Text = LogText();
  EXPECT_NE(Text.find("Kann nicht auf linken Dateipfad zugreifen: " + Tmp.File("gone")),
            std::string::npos);
  EXPECT_NE(Text.find(Tmp.File("gone") + " exists: FALSE"), std::string::npos);

  // Now both sides exist. P still carries the failure of the first call, and the second call must
  // judge by the folders it is given and replace NotStartedMsg.
  ASSERT_EQ(mkdir(Right.c_str(), 0755), 0);
  L = UTF8Decode(Left);
  EXPECT_TRUE(P.CheckFolderExistences(L, R, false));
  EXPECT_EQ(U8(P.NotStartedMsg), "Folders exist");
}

// A base folder that is there but cannot be listed would scan as an empty
// side (and a mirror would then delete the other side): it fails the check.
TEST_F(PrepGuards, UnreadableBaseFolderFailsTheCheck) {
  const std::string Right = Tmp.File("right");
  ASSERT_EQ(mkdir(Right.c_str(), 0755), 0);
  // A file inside makes the difference visible: a scan that took the folder for empty would be
  // wrong about real content. It has to be written before the mode is taken away.
  ASSERT_TRUE(WriteFileText(Right + "/a.txt", "1"));
  ASSERT_EQ(chmod(Right.c_str(), 0), 0);
  P.LeftToRight = true;
  P.RunningUnattended = true;
  // As root the tree goes to uid 65534 and the check runs as that user:
  // mode 0 keeps even the owner out.
  TContractSide Side;
  Side.Disk = Tmp.path();
  // The body returns the first condition that does not hold as text, or an empty string when all
  // hold, so the comparison after it names what went wrong.
  const std::string Failure = TraverserContractCases::RunUnprivileged(Side, [&]() -> std::string {
    UnicodeString L = UTF8Decode(Left), R = UTF8Decode(Right);
    if (P.CheckRightFolderExistence(L, R, false)) return "an unreadable base passed";
    if (!P.Failed || !P.HadAccessProblems) return "no failure recorded";
    // The folder existed before the call, so a failed listing must not turn into the mark of a
    // freshly made folder.
    if (P.RightIsTotallyNew) return "taken for a new folder";
    if (P.RightTraverser->InOutRes() != 5)
      return "code " + std::to_string(P.RightTraverser->InOutRes());
    // The folder is there; it is its listing that fails.
    ThreadRunLog().Flush();
    // The log is read back from its file, hence the flush just before; without it the line could
    // still sit in a buffer.
    if (ReadFileText(Tmp.File("run.log")).find("Right base folder cannot be read: " + Right) ==
        std::string::npos)
      return "no log line of the unreadable folder";
    return std::string();
  });
  EXPECT_EQ(Failure, "");
  // Access comes back before the file is read, since a user other than root could neither open it
  // nor clear the temp folder with mode 0 in place.
  chmod(Right.c_str(), 0755);
  EXPECT_EQ(ReadFileText(Right + "/a.txt"), "1");
}

// ---------------------------------------------------------------------------
// Paths above a base

TEST_F(PrepGuards, CheckIfTooFarUpTable) {
  const std::string Base = Tmp.File("base");
  fs::create_directories(Base + "/sub/deeper");
  fs::create_directories(Tmp.File("outside"));
  // "base2" begins with the same letters as "base", so a comparison by bare text prefix would
  // wrongly count it as inside.
  fs::create_directories(Tmp.File("base2"));
  fs::create_directory_symlink(Tmp.File("outside"), Base + "/link_out");
  fs::create_directory_symlink(Base + "/sub", Base + "/link_in");
  // Relative to Base/sub, where the link stands, "../.." is the parent of Base. The path "sub/up2"
  // has no ".." in it and still ends above the base, so only following the link reveals it.
  fs::create_directory_symlink("../..", Base + "/sub/up2");
  P.RealLeftPath = UTF8Decode(Base); // the right side's paths are checked against the left base
  P.RealRightPath = u"ftp://host/dir";
  // SubPath is taken relative to the base. For "sub/../sub" the depth goes 1, 0, 1 and stays
  // inside; for "sub/../.." it goes 1, 0, -1 and is refused. Backslashes separate folders as
  // slashes do, and a ".." in the file name counts too. Parts that do not exist yet are no reason
  // to refuse.
  struct Case {
    const char *FileName, *SubPath;
    bool TooFarUp;
  } Cases[] = {
      {"f.txt", "", false},
      {"f.txt", "sub", false},
      {"f.txt", "/sub/deeper", false},
      {"f.txt", "./sub/./deeper", false},
      {"f.txt", "sub/../sub", false},
      {"f.txt", "..", true},
      {"..", "", true},
      {"f.txt", "sub/../..", true},
      {"f.txt", "sub\\..\\..", true},
      {"passwd", "sub/../../../../etc", true},
      // Out and back in still climbed out on the way.
      {"f.txt", "../base/sub", true},
      // Below the first folder level, above the base: refused too.
      {"f.txt", "../base2", true},
      {"f.txt", "link_out", true},
      {"f.txt", "link_out/..", true},
      {"f.txt", "sub/up2", true},
      {"f.txt", "link_in", false},
      {"f.txt", "link_in/deeper", false},
      {"new.txt", "notyet/alsonew", false},
  };
  for (const Case& c : Cases)
    EXPECT_EQ(P.CheckIfTooFarUp(true, UTF8Decode(c.FileName), UTF8Decode(c.SubPath)), c.TooFarUp)
        << c.SubPath << " | " << c.FileName;

  // Here the first argument after the side is a whole path and there is no sub-path. The base
  // itself is still allowed, while Base + "2/x" lies in the neighbour folder "base2".
  struct Complete {
    std::string Path;
    bool TooFarUp;
  } Completes[] = {
      {Base + "/sub/f", false},      {Base, false},
      {Base + "/../outside", true},  {Base + "2/x", true},
      {"/etc/passwd", true},         {Base + "/link_out/f", true},
      {Base + "/sub/../../x", true}, {Base + "/./sub/f", false},
  };
  for (const Complete& c : Completes)
    EXPECT_EQ(P.CheckIfTooFarUp(true, UTF8Decode(c.Path)), c.TooFarUp) << c.Path;

  // A remote base: by text.
  EXPECT_FALSE(P.CheckIfTooFarUp(false, u"f", u"a/b"));
  // The depth goes 1, 0, -1, the same rule as on disk but worked out from the text, as there are
  // no local links to follow.
  EXPECT_TRUE(P.CheckIfTooFarUp(false, u"f", u"a/../.."));
  // A complete remote path must lie below the remote base: "/other/f" is beside "/dir", "/dir/a/f"
  // is under it.
  EXPECT_TRUE(P.CheckIfTooFarUp(false, u"ftp://host/other/f"));
  EXPECT_FALSE(P.CheckIfTooFarUp(false, u"ftp://host/dir/a/f"));
}

// ---------------------------------------------------------------------------
// Memory limit

tSyncProfilePrep::TMemoryFigures GivenFigures;
// Takes the place of the real memory reader. It captures nothing and gets its figures from
// GivenFigures, which a test sets before it calls CheckMemoryUsage.
tSyncProfilePrep::TMemoryFigures ReadGivenFigures() {
  return GivenFigures;
}

// The limit, the interval, the reader and the abort flag outlive a single test, so they are put
// back when the scope ends, also when an ASSERT leaves the test early.
struct MemoryScope {
  int64_t SavedLimit = AbsMaxMemory;
  int32_t SavedEvery = LogMemoryEveryMs;
  // All member initialisers, also that of SavedReader further down, run before this body. The
  // saved reader is therefore the previous one and not the replacement.
  MemoryScope() { tSyncProfilePrep::ReadMemoryFigures = &ReadGivenFigures; }
  ~MemoryScope() {
    AbsMaxMemory = SavedLimit;
    LogMemoryEveryMs = SavedEvery;
    // These two are set to their idle values rather than to saved ones.
    ProgramAbortFlag = false;
    MemoryUsageCounter = 0;
    tSyncProfilePrep::ReadMemoryFigures = SavedReader;
  }
  decltype(tSyncProfilePrep::ReadMemoryFigures.load()) SavedReader =
      tSyncProfilePrep::ReadMemoryFigures.load();
};

TEST_F(PrepGuards, MemoryLimitTable) {
  const MemoryScope Scope;
  // 8192 MiB, which is 8589934592 bytes. The cast comes first so that the product is computed in
  // 64 bits.
  const int64_t Limit = int64_t(8192) * 1024 * 1024;
  // The limit itself is still allowed; one byte more stops the run.
  struct Case {
    int64_t Allocated, Overhead;
    bool Aborts;
  } Cases[] = {
      {Limit, 0, false},
      {Limit, 5000, false}, // the overhead is only added once above the limit
      {Limit + 1, 0, true},
      {Limit - 1, 0, false},
  };
  for (const Case& c : Cases) {
    SCOPED_TRACE(c.Allocated);
    // A fresh object for each row, because the abort marks of one row would otherwise still stand
    // in the next.
    tSyncProfilePrep Q(u"Mem");
    Q.LogFileName = UTF8Decode(Tmp.File("Mem.log"));
    AbsMaxMemory = Limit;
    // With 0 the regular memory lines are off, which the search for "Allocated Memory Now" after
    // the loop relies on.
    LogMemoryEveryMs = 0;
    GivenFigures = {c.Allocated, c.Overhead};
    ProgramAbortFlag = false;
    Q.CheckMemoryUsage();
    EXPECT_EQ(bool(Q.FullAbort), c.Aborts);
    EXPECT_EQ(bool(Q.Aborted), c.Aborts);
    EXPECT_EQ(bool(Q.RunStopFlag), c.Aborts);
    EXPECT_FALSE(ProgramAbortFlag); // other runs are not stopped
  }
  const std::string Text = LogText();
  EXPECT_NE(Text.find("Stopping because memory usage is over "), std::string::npos);
  EXPECT_NE(Text.find("Usage now: " + std::to_string(Limit + 1)), std::string::npos);
  // The report's name is the log file's name with "mem.txt" added, so "Mem.log" gives
  // "Mem.logmem.txt".
  EXPECT_NE(Text.find("See memory report in " + Tmp.File("Mem.logmem.txt")), std::string::npos);
  EXPECT_EQ(Text.find("Allocated Memory Now"), std::string::npos);
  const std::string Report = ReadFileText(Tmp.File("Mem.logmem.txt"));
  // The report holds the allocator's own XML dump as well as the process figures.
  EXPECT_NE(Report.find("<malloc"), std::string::npos);
  EXPECT_NE(Report.find("VmRSS"), std::string::npos);
  // No temporary neighbour of the report may remain once it is finished.
  EXPECT_FALSE(fs::exists(Tmp.File("Mem.logmem.txt.tmp")));
}

// The real allocator's figure against a small limit stops the run.
TEST_F(PrepGuards, SmallMemoryLimitAbortsTheRun) {
  // Without a usable allocator figure the limit would not be exceeded and the expectations below
  // could not hold.
  if (kSanitizerAllocator) GTEST_SKIP() << "mallinfo2 counts nothing under a sanitizer";
  const MemoryScope Scope;
  // The scope has just installed the given figures; this brings the real reader back for this test
  // alone.
  tSyncProfilePrep::ReadMemoryFigures = Scope.SavedReader;
  // Far less than a running test program has allocated, so the outcome does not depend on the
  // exact figure.
  AbsMaxMemory = 4096;
  P.LogFileName = UTF8Decode(Tmp.File("Job.log"));
  P.CheckMemoryUsage();
  EXPECT_TRUE(P.FullAbort);
  // The abort has to reach the query that the running work uses, not just the flag.
  EXPECT_TRUE(P.DoEnquireAborting(true, true));
  EXPECT_TRUE(fs::exists(Tmp.File("Job.logmem.txt")));
}

TEST_F(PrepGuards, AllocatedMemoryLinesFollowTheInterval) {
  const MemoryScope Scope;
  AbsMaxMemory = int64_t(8192) * 1024 * 1024;
  LogMemoryEveryMs = 0;
  GivenFigures = {10 * 1024 * 1024, 0};
  P.CheckMemoryUsage();
  // An interval of 0 writes no line, although a figure is there.
  EXPECT_EQ(LogText().find("Allocated Memory Now"), std::string::npos);
  // With an interval: a line, then none for an unchanged figure. The last
  // line's figure is program-wide, so each round brings a new one.
  static int64_t Round = 0;
  LogMemoryEveryMs = 1;
  // In the first round this is 11534336 + 4096 = 11538432 bytes. When the test is repeated in the
  // same process the sum differs again, so a line is due every time.
  GivenFigures = {11 * 1024 * 1024 + 4096 * ++Round, 0};
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  P.CheckMemoryUsage();
  const std::string First = LogText();
  EXPECT_NE(First.find("Allocated Memory Now: "), std::string::npos);
  // The interval of 1 ms has passed again, so only the unchanged figure can be the reason that no
  // second line appears.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  P.CheckMemoryUsage();
  EXPECT_EQ(LogText(), First);
  EXPECT_FALSE(P.FullAbort);
}

// ---------------------------------------------------------------------------
// Real-time monitor

UnicodeString MonitorWhere;
bool MonitorAnswer = false;
// Stands in for the monitor query: it keeps the place it was asked about and gives the answer the
// test has chosen.
bool AnswerMonitor(TCheckNetworkThread*, const UnicodeString& Where) {
  MonitorWhere = Where;
  return MonitorAnswer;
}

TEST_F(PrepGuards, MonitorGoneEndsThePreparation) {
  // Without a hook nobody can vouch for the monitor, so the check counts it as gone.
  EXPECT_THROW(P.CheckMonitorValid(), EPrepException);
  EXPECT_TRUE(P.UnrecoverableError);
  tSyncProfilePrep::MonitorValidHook = &AnswerMonitor;
  // Cleared by hand, so that the expectation after the successful call shows that this call did
  // not set it.
  P.UnrecoverableError = false;
  MonitorAnswer = true;
  EXPECT_NO_THROW(P.CheckMonitorValid());
  // The place asked about is "C:" followed by the profile's name, here "Job".
  EXPECT_EQ(MonitorWhere, u"C:Job");
  EXPECT_FALSE(P.UnrecoverableError);
  MonitorAnswer = false;
  // Caught by hand instead of with EXPECT_THROW, because the message is compared as well.
  try {
    P.CheckMonitorValid();
    ADD_FAILURE() << "no exception";
  } catch (const EPrepException& E) {
    EXPECT_EQ(U8(E.Message()), "real-time data gone");
  }
  // The hook is shared by all profile objects and would otherwise stay in force for later tests.
  tSyncProfilePrep::MonitorValidHook = nullptr;
}

// ---------------------------------------------------------------------------
// Unreliable lists

TEST_F(PrepGuards, ReliabilityErrorTable) {
  // Deletions are switched off when two things meet: the profile could delete, as a mirror or
  // through its reference list, and the scan had an error, either the general mark or a failed
  // path. The last row has both errors but deletes nothing, so it stays as it is.
  struct Case {
    const char* What;
    bool ExactMirror, Reference, GotError;
    const char* FailedPath;
    bool DeletionsOff;
  } Cases[] = {
      {"mirror, clean scan", true, false, false, "", false},
      {"mirror, device error", true, false, true, "", true},
      {"mirror, unreadable folder", true, false, false, "/l/sub: Zugriff verweigert", true},
      {"reference list that deletes, unreadable folder", false, true, false, "/l/x: error", true},
      {"no deletions anyway", false, false, true, "/l/x: error", false},
  };
  for (const Case& c : Cases) {
    SCOPED_TRACE(c.What);
    // The log grows over the rows; the text from this position on belongs to the current row.
    const size_t Before = LogText().size();
    tSyncProfilePrep Q(u"Rel");
    Q.NoReporting = true;
    Q.ExactMirrorDeletes = c.ExactMirror;
    Q.UseReferenceList = c.Reference;
    // A reference list deletes only together with scaDelete, so this field is set along with it.
    Q.SCAction = c.Reference ? scaDelete : scaNothing;
    Q.GotReliabilityError = c.GotError;
    // Looks at the first character, so an empty text adds no entry.
    if (*c.FailedPath) Q.FailedPaths->Add(UTF8Decode(c.FailedPath));
    Q.CheckReliabilityError();
    EXPECT_EQ(Q.DontDeleteFiles, c.DeletionsOff);
    EXPECT_EQ(Q.RunningWithoutDeletions, c.DeletionsOff);
    if (c.DeletionsOff) {
      // Both ways to delete have to be closed: the profile reports that it cannot delete, and the
      // reference list action is back at scaNothing.
      EXPECT_FALSE(Q.ProfileMightDeleteOnDestination());
      EXPECT_EQ(Q.SCAction, scaNothing);
    }
    const std::string Text = LogText().substr(Before);
    // The text is compared in UTF-8 with its line break, and the result must match in both
    // directions: present when deletions are switched off, absent otherwise.
    EXPECT_EQ(Text.find("Das Profil wird ohne L\xC3\xB6schungen von Dateien und Ordnern "
                        "ausgef\xC3\xBChrt, da es beim \nEinlesen der Ordner Fehlermeldungen "
                        "gab.") != std::string::npos,
              c.DeletionsOff);
    // A second call (the double check of deletions) says it only once.
    Q.CheckReliabilityError();
    EXPECT_EQ(LogText().substr(Before), Text);
    EXPECT_EQ(Q.DontDeleteFiles, c.DeletionsOff);
  }
}

// ---------------------------------------------------------------------------
// Redundant zip-volume markers

UnicodeString AskedText;
int AskedCount = 0;
// Counts the questions and answers each with Yes through Result, so that a test can tell a rename
// that was asked for from one done silently.
bool AnswerYes(void*, const UnicodeString& Text, const UnicodeString&, bool, bool, int32_t,
               bool& Result, TAbortFlagRef) {
  AskedText = Text;
  ++AskedCount;
  Result = true;
  return true;
}

TEST_F(PrepGuards, RedundantEncodingTable) {
  SetIncompleteExt(u"");
  // A name is redundant when the same z marker stands before the s marker and again right before
  // ".zip"; the second one is dropped. In the first row ".z01.s1234.z01.zip" becomes
  // ".z01.s1234.zip". An impossible date or time, or another marker in between, leaves the name
  // alone.
  struct Case {
    const char* Name;
    const char* Proposed; // "" = nothing proposed
  } Cases[] = {
      {"a.txt.d20180102-u030405.z01.s1234.z01.zip", "a.txt.d20180102-u030405.z01.s1234.zip"},
      {"a.txt.d20180102-t030405.z02.s99.z02.zip.5crypt",
       "a.txt.d20180102-t030405.z02.s99.zip.5crypt"},
      {"a.txt.d20181302-u030405.z01.s1234.z01.zip", ""}, // month 13
      {"a.txt.d20180102-u240405.z01.s1234.z01.zip", ""}, // hour 24
      {"a.txt.d20180102-u030405.z01.s1234.n5.z01.zip", ""},
      {"a.txt.d20180102-u030405.z01.s1234.i7.z01.zip", ""},
      {"a.txt.d20180102-u030405.s1234.zip", ""}, // nothing redundant
      {"a.txt.d20180102-u030405.z01.s1234.$quorvanta", ""},
      {"short.txt", ""},
  };
  SetDecisionHook(nullptr, &AnswerYes);
  for (const Case& c : Cases) {
    SCOPED_TRACE(c.Name);
    const TempDir Dir{"qvenc"};
    ASSERT_TRUE(WriteFileText(Dir.File(c.Name), "z"));
    tSyncProfilePrep Q(u"Enc");
    Q.RightTraverser = new tQVWindowsFolderTraverse();
    // The record stands for an entry of the scanned folder. Its name and the file on disk have to
    // change together, or the later work would look for a file that is gone.
    DirType Rec;
    Rec.Name = UTF8Decode(c.Name);
    AskedCount = 0;
    Q.CheckRedundantEncoding(UTF8Decode(Dir.path()), &Rec);
    const std::string Proposed = c.Proposed;
    // A question is asked exactly when there is something to propose.
    EXPECT_EQ(AskedCount, Proposed.empty() ? 0 : 1);
    if (Proposed.empty()) {
      // Nothing proposed means nothing touched, neither the record nor the file.
      EXPECT_EQ(U8(Rec.Name), c.Name);
      EXPECT_TRUE(fs::exists(Dir.File(c.Name)));
      continue;
    }
    EXPECT_NE(U8(AskedText).find(std::string("\n\nto\n\n") + c.Proposed + " ?"), std::string::npos);
    EXPECT_EQ(U8(Rec.Name), Proposed);
    EXPECT_TRUE(fs::exists(Dir.File(Proposed)));
    EXPECT_FALSE(fs::exists(Dir.File(c.Name)));
    // Asked once per run: the next name is renamed without a question.
    const std::string Second = "b.txt.d20190102-u030405.z03.s1.z03.zip";
    ASSERT_TRUE(WriteFileText(Dir.File(Second), "z"));
    DirType Rec2;
    Rec2.Name = UTF8Decode(Second);
    // The same object Q is used again, since the answer is remembered there; a new object would
    // ask once more.
    Q.CheckRedundantEncoding(UTF8Decode(Dir.path()), &Rec2);
    EXPECT_EQ(AskedCount, 1);
    EXPECT_EQ(U8(Rec2.Name), "b.txt.d20190102-u030405.z03.s1.zip");
  }
  // The decision hook is not tied to this fixture and is taken out again, so that later tests do
  // not get an automatic Yes.
  SetDecisionHook(nullptr, nullptr);
}

} // namespace
