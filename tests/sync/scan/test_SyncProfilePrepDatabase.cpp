// Finding and opening a profile's database of file states on real embedded
// databases in temp folders: creation and reopening, the derived names, the
// outdated verdict, a damaged file, the copy from the default folder and a
// database another process holds; then the set-up before the scan.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "DateUtils.h"
#include "QVFolderTraverse.h"
#include "QVIniFiles.h"
#include "QVUtilsFiles.h"
#include "QVUtilsSettings.h"
#include "SyncDatabaseFast.h"
#include "SyncProfilePrepClass.h"
#include "SyncProfileSettingsDefaults.h"
#include "../SyncProfilePrepTestSupport.h"
#include "../SyncProfileTestSupport.h"
#include "TestLabels.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;

using TDbProfile = TQuietRunLayer<tSyncProfilePrep>;

// Sets access and modification time alike to a moment Days before now, in whole seconds. Days may
// be fractional: 1.5 gives 129600 seconds. A failed ASSERT leaves this helper but not the calling
// test.
void SetFileAge(const std::string& Path, double Days) {
  const time_t T = time(nullptr) - static_cast<time_t>(Days * 86400);
  const timespec ts[2] = {{T, 0}, {T, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, Path.c_str(), ts, 0), 0) << Path;
}

// Gives each test a settings file, a configured database folder, a default folder and two sides of
// its own below one temp folder. The database paths the code under test reads are process-wide, so
// SetUp saves them and TearDown puts them back.
class PrepDatabase : public ::testing::Test {
protected:
  void SetUp() override {
    // Installed before the tag is asked for, because Job is built from the tag of the open
    // configuration and must match the name the profile derives for itself.
    QVUseIniWrite = new TQVMemIniFile(UTF8Decode(Tmp.File("cfg.ini")), true, false);
    QVUseIniRead = nullptr;
    // The profile's database is the configuration's own.
    Job = "Job$cfg" + UTF8Encode(OpenConfigurationTag()) + ".syncfdb";
    MainFile = DBDir + "/" + Job;
    SavedDatabasePath = ProgramSettings.DatabasePath.str();
    SavedMachineFolder = tSyncProfilePrep::MachineDatabaseFolder;
    ProgramSettings.DatabasePath = UTF8Decode(DBDir);
    tSyncProfilePrep::MachineDatabaseFolder = UTF8Decode(DefaultDir);
    // The two sides are created here, but DBDir and DefaultDir are not: opening with creation or
    // MakeDatabase has to make them. A test can therefore also see that nothing was created.
    ASSERT_EQ(mkdir(Left.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(Right.c_str(), 0755), 0);
  }
  void TearDown() override {
    ProgramSettings.DatabasePath = SavedDatabasePath;
    tSyncProfilePrep::MachineDatabaseFolder = SavedMachineFolder;
    DoneQVUtilsSettings();
  }
  // Builds a profile ready for Find. Stored and real paths are equal, so no part for moved paths
  // enters the database name. The database object is handed over closed; it takes a successful
  // Find to open it.
  std::unique_ptr<TDbProfile> Profile(const char16_t* Name = u"Job") {
    auto P = std::make_unique<TDbProfile>(Name);
    P->StoredLeftPath = P->RealLeftPath = UTF8Decode(Left);
    P->StoredRightPath = P->RealRightPath = UTF8Decode(Right);
    P->UseReferenceList = true;
    P->RunningUnattended = true;
    P->NoReporting = true;
    P->LeftTraverser = new tQVWindowsFolderTraverse();
    P->RightTraverser = new tQVWindowsFolderTraverse();
    P->Database = std::make_unique<tFastSyncDatabase>(P.get());
    return P;
  }
  // Runs the search with creation and copying from the default folder allowed unless the test says
  // otherwise. The other four flags are fixed; a test that needs them different calls
  // FindLatestDatabase itself.
  static bool Find(TDbProfile& P, bool CanCreate = true, bool CanCopy = true) {
    return P.FindLatestDatabase(CanCreate, true, true, CanCopy, true, false);
  }
  // A database at Path holding one record.
  static void MakeDatabase(const std::string& Path, int64_t Size = 7) {
    // The folder may not exist yet, as SetUp leaves both database folders uncreated.
    fs::create_directories(fs::path(Path).parent_path());
    tFastSyncDatabase Db;
    ASSERT_TRUE(Db.OpenDatabase(UTF8Decode(Path), false, true, true, false));
    tDatabaseRec R;
    // Slot 1 is also the one SizeOfKept reads, so the size given here identifies which database a
    // test ended up with.
    R.VolData[1].FileSize = Size;
    R.VolData[1].Flags = dbfExists | dbfHasData;
    ASSERT_GT(Db.AddRecord(u"\\kept.txt", R, true, false, true), 0);
    // Closed before returning, so that callers can set the file's age, overwrite its bytes or copy
    // it without a later write from this object changing it again.
    ASSERT_TRUE(Db.CloseDatabase(false, false, Now()));
  }
  // Returns the size stored for the record MakeDatabase writes, or -1 if the record is not found
  // or cannot be read. The tests store positive sizes, so -1 clearly means a database without that
  // record.
  static int64_t SizeOfKept(tSyncDatabase& Db) {
    tDatabaseRec R;
    UnicodeString Path = u"\\kept.txt";
    const int64_t Idx = Db.FindRecord(Path, true, false, true, true);
    if (Idx <= 0 || !Db.ReadRecord(Idx, R)) return -1;
    return R.VolData[1].FileSize;
  }

  // Has to stay the first member: the paths below are initialised from Tmp, and members are
  // initialised in the order of their declaration.
  const TempDir Tmp{"qvdbopen"};
  const std::string DBDir = Tmp.File("db");
  const std::string DefaultDir = Tmp.File("default");
  const std::string Left = Tmp.File("left");
  const std::string Right = Tmp.File("right");
  // Job is the bare file name including its extension, MainFile its full path in the configured
  // folder. Both are filled in SetUp, since the tag is not known earlier.
  std::string Job, MainFile;
  UnicodeString SavedDatabasePath, SavedMachineFolder;
};

QV_DATABASE_SUITE(PrepDatabase);

TEST_F(PrepDatabase, FirstRunCreatesTheDatabaseAndTheSecondOpensIt) {
  {
    // The first profile lives in a block of its own, so it is closed and destroyed before the
    // second one opens the same file.
    auto P = Profile();
    ASSERT_TRUE(Find(*P));
    ASSERT_TRUE(P->Database && P->Database->Open);
    EXPECT_TRUE(fs::exists(MainFile));
    // The timestamp describes the file found before opening. It stays 0 when the file is created
    // by this very call, and the second run below sees a positive value.
    EXPECT_EQ(P->DatabaseTimestamp, 0) << "no file was there before";
    EXPECT_FALSE(P->DatabaseProbablyOutdated);
    EXPECT_EQ(P->Database->TakeFromPath, P->RealLeftPath);
    tDatabaseRec R;
    R.VolData[1].FileSize = 42;
    R.VolData[1].Flags = dbfExists | dbfHasData;
    ASSERT_GT(P->Database->AddRecord(u"\\kept.txt", R, true, false, true), 0);
    ASSERT_TRUE(P->Database->CloseDatabase(false, false, Now()));
  }
  auto P = Profile();
  ASSERT_TRUE(Find(*P));
  EXPECT_GT(P->DatabaseTimestamp, 0);
  EXPECT_FALSE(P->DatabaseProbablyOutdated);
  EXPECT_EQ(SizeOfKept(*P->Database), 42);
}

// Profile names that fill a file name: each still gets a database of its
// own whose name, and the names made from it (a copy, one kept aside),
// fit the file system; names differing only at the end stay apart.
TEST_F(PrepDatabase, LongProfileNamesGetDatabasesOfTheirOwn) {
  // With its last digit such a name has 241 characters. Adding ".syncfdb" (8) and the ending of a
  // file kept aside (24) would give 273, above the limit of 255 for one file name, so the name has
  // to be shortened.
  const UnicodeString Long(240, u'j');
  std::set<std::string> Files;
  // The first two names differ in their last character alone. Plain cutting would map both to one
  // file, and the set would then hold two names instead of three.
  for (const UnicodeString& Name : {Long + u"1", Long + u"2", UnicodeString(190, u'x')}) {
    auto P = Profile(Name.c_str());
    ASSERT_TRUE(Find(*P)) << UTF8Encode(P->NotStartedMsg);
    ASSERT_TRUE(P->Database && P->Database->Open);
    const std::string F = fs::path(UTF8Encode(P->Database->dbfilename)).filename().string();
    // The date in the sample ending is arbitrary; its length is what counts. It leaves at most 231
    // characters for the database file name itself.
    EXPECT_LE(F.size() + std::string(".damaged-20261231-235959").size(), 255u) << F;
    Files.insert(F);
    ASSERT_TRUE(P->Database->CloseDatabase(false, false, Now()));
  }
  EXPECT_EQ(Files.size(), 3u);
}

// A search that finds nothing reports false in both calls, but they differ in what becomes of the
// closed object: with the flags of Find it is released and the pointer is null, with the flags
// given to Q it stays in place, still closed.
TEST_F(PrepDatabase, WithoutCreationNoFileGivesFalseAndFreesTheObject) {
  auto P = Profile();
  EXPECT_FALSE(Find(*P, false));
  EXPECT_EQ(P->Database, nullptr);
  EXPECT_FALSE(fs::exists(MainFile));
  auto Q = Profile();
  EXPECT_FALSE(Q->FindLatestDatabase(false, false, false, false, false, true));
  ASSERT_NE(Q->Database, nullptr) << "kept without CanDisposeOfDatabase";
  EXPECT_FALSE(Q->Database->Open);
}

TEST_F(PrepDatabase, MovedPathsAndSplitJobsGetTheirOwnNames) {
  // In the first case $YEAR was resolved to 2024 on the left, which appears before the dash; the
  // right paths are equal, so nothing follows it. A split job carries its folder mask in brackets.
  // The last case has neither and keeps the plain profile name.
  struct Case {
    const char* StoredLeft;
    const char* RealLeft;
    bool Split;
    const char16_t* Expected;
  } Cases[] = {
      {"/d/Data/$YEAR", "/d/Data/2024", false, u"P(2024-)"},
      {nullptr, nullptr, true, u"P[Docs*]"},
      {nullptr, nullptr, false, u"P"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(UTF8Encode(C.Expected));
    auto P = Profile(u"P");
    if (C.StoredLeft) {
      P->StoredLeftPath = UTF8Decode(C.StoredLeft);
      P->RealLeftPath = UTF8Decode(C.RealLeft);
    }
    P->SplitJobWithFolderMask = C.Split;
    P->FolderMasks = C.Split ? u"Docs*" : u"";
    // Set to some value so that the checks can tell cleared from kept: a derived name must drop
    // the stored base path, the plain name must leave it alone.
    P->DBLeftBasePath = u"/kept";
    ASSERT_TRUE(Find(*P));
    EXPECT_EQ(P->NameForDatabase, C.Expected);
    const bool Derived = C.StoredLeft || C.Split;
    EXPECT_EQ(P->AvoidSavingSeparateNameForDatabase, Derived);
    EXPECT_EQ(P->AvoidDBPathLeft, Derived);
    EXPECT_EQ(P->DBLeftBasePath.empty(), Derived);
    // Asks the database for its file name instead of building it from NameForDatabase, as the name
    // on disk need not be spelled the same.
    EXPECT_TRUE(fs::exists(fs::path(Native(P->Database->dbfilename))));
  }
  EXPECT_EQ(tSyncProfilePrep::PathDifference(u"abc", u"abc"), u"");
  // The common start "/x/" and the common end "/y" are removed, and what remains of the second
  // path is returned. Equal paths leave nothing.
  EXPECT_EQ(tSyncProfilePrep::PathDifference(u"/x/$A/y", u"/x/B1/y"), u"B1");
}

TEST_F(PrepDatabase, OutdatedVerdict) {
  // Each row isolates one reason. Age counts against 31 days, or 7 when changes are monitored, so
  // 10 days falls on either side. An empty database is not outdated by age even at 40 days, while
  // the forced flag wins over emptiness.
  struct Case {
    const char* What;
    double AgeDays;
    bool Empty, Monitor, MustBeOutdated, LastRunAfterFile, Outdated;
  } Cases[] = {
      {"fresh", 0, false, false, false, false, false},
      {"older than 31 days", 40, false, false, false, false, true},
      {"10 days, monthly limit", 10, false, false, false, false, false},
      {"10 days, monitored: 7-day limit", 10, false, true, false, false, true},
      {"older than the previous run start", 0, false, false, false, true, true},
      {"empty and old", 40, true, false, false, false, false},
      {"forced", 0, true, false, true, false, true},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    fs::remove_all(DBDir);
    if (C.Empty) {
      fs::create_directories(DBDir);
      tFastSyncDatabase Db;
      ASSERT_TRUE(Db.OpenDatabase(UTF8Decode(MainFile), false, true, true, false));
      ASSERT_TRUE(Db.CloseDatabase(false, false, Now()));
    } else {
      MakeDatabase(MainFile);
    }
    // The extra 0.01 day is 864 seconds. It puts even the fresh file clearly before Now(), so the
    // row whose last run started after the file was written does not depend on both falling into
    // the same second.
    SetFileAge(MainFile, C.AgeDays + 0.01);
    auto P = Profile();
    P->MonitorChanges = C.Monitor;
    P->DatabaseMustBeOutdated = C.MustBeOutdated;
    // 100 days back is earlier than the oldest file here, so in the other rows the last run cannot
    // be the reason for the verdict.
    P->OriginalLastRun = C.LastRunAfterFile ? Now() : Now() - 100;
    ASSERT_TRUE(Find(*P));
    EXPECT_EQ(P->DatabaseProbablyOutdated, C.Outdated);
    EXPECT_EQ(P->DatabaseOriginallyThoughtToBeOutdated, C.Outdated);
  }
}

TEST_F(PrepDatabase, DamagedFileIsKeptAsideAndTheRunHasNoEarlierState) {
  MakeDatabase(MainFile);
  // Overwritten bytes across the header page.
  std::string Bytes = ReadFileText(MainFile);
  ASSERT_GT(Bytes.size(), 4096u);
  // Replaces the first 4096 bytes by a pattern and leaves the length and the later pages alone.
  // The size check above makes sure that there are later pages.
  for (size_t I = 0; I < 4096; ++I)
    Bytes[I] = static_cast<char>(0x5A ^ I);
  ASSERT_TRUE(WriteFileText(MainFile, Bytes));
  // Lists the files whose name goes on after Job with another dot. The database file itself is
  // named exactly Job and is therefore not counted.
  auto Kept = [&] {
    std::vector<std::string> Found;
    for (const auto& E : fs::directory_iterator(DBDir))
      if (E.path().filename().string().rfind(Job + ".", 0) == 0) Found.push_back(E.path().string());
    return Found;
  };

  // Without creation: a clear error that names the file; the file is kept.
  {
    auto P = Profile();
    try {
      Find(*P, false);
      ADD_FAILURE() << "a damaged database opened";
    } catch (const EPrepException& E) {
      EXPECT_NE(UTF8Encode(E.Message()).find(MainFile), std::string::npos) << E.what();
    }
  }
  auto K = Kept();
  ASSERT_EQ(K.size(), 1u);
  EXPECT_EQ(ReadFileText(K[0]), Bytes) << "the damaged file is kept as it was";
  // Puts the damaged file back and removes the copy kept aside, so the second half starts from the
  // same state and again has to find exactly one kept file.
  ASSERT_TRUE(WriteFileText(MainFile, Bytes));
  fs::remove(K[0]);

  // With creation: a new, empty database, and no deletions decided from it.
  auto P = Profile();
  // The same damage with creation allowed must not raise. The profile goes on with an empty
  // database, marked both as damaged and as outdated.
  ASSERT_TRUE(Find(*P));
  EXPECT_TRUE(P->DatabaseWasDamaged);
  EXPECT_TRUE(P->DatabaseProbablyOutdated);
  EXPECT_TRUE(P->Database->IsEmpty());
  K = Kept();
  ASSERT_EQ(K.size(), 1u);
  EXPECT_EQ(ReadFileText(K[0]), Bytes);
}

TEST_F(PrepDatabase, NewerDatabaseInTheDefaultFolderIsCopiedOver) {
  MakeDatabase(MainFile, 1);
  SetFileAge(MainFile, 2);
  const std::string Newer = DefaultDir + "/" + Job;
  MakeDatabase(Newer, 2);
  SetFileAge(Newer, 2);
  struct stat St;
  // Two calls of SetFileAge may fall into different seconds. Copying the time stamp from one file
  // to the other makes them truly equal, so the tie is what gets tested.
  ASSERT_EQ(stat(MainFile.c_str(), &St), 0);
  const timespec Same[2] = {St.st_mtim, St.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, Newer.c_str(), Same, 0), 0);
  {
    auto P = Profile();
    ASSERT_TRUE(Find(*P));
    EXPECT_EQ(SizeOfKept(*P->Database), 1) << "equal times: the configured folder's one";
  }
  // The run above had the configured file open and may have changed its time, so both ages are set
  // again. The default folder's file is now newer by half a day.
  SetFileAge(MainFile, 2);
  SetFileAge(Newer, 1.5);
  {
    auto P = Profile();
    ASSERT_TRUE(P->FindLatestDatabase(true, true, true, false, true, false));
    EXPECT_EQ(UTF8Encode(P->Database->dbfilename), Newer) << "without CanCopy: used where it is";
    EXPECT_EQ(SizeOfKept(*P->Database), 2);
  }
  // Once more newer than the configured file, which the previous block left untouched. With
  // copying allowed the content must arrive under MainFile, and no temporary ".copying" file may
  // remain.
  SetFileAge(Newer, 1);
  auto P = Profile();
  ASSERT_TRUE(Find(*P));
  EXPECT_EQ(UTF8Encode(P->Database->dbfilename), MainFile);
  EXPECT_EQ(SizeOfKept(*P->Database), 2);
  for (const auto& E : fs::directory_iterator(DBDir))
    EXPECT_EQ(E.path().string().find(".copying"), std::string::npos) << E.path();
}

TEST_F(PrepDatabase, DefaultFolderNamedTwiceIsNoCopyOntoItself) {
  // The configured folder is the default one under another spelling.
  ProgramSettings.DatabasePath = UTF8Decode(DefaultDir + "/./");
  MakeDatabase(DefaultDir + "/" + Job, 5);
  auto P = Profile();
  ASSERT_TRUE(Find(*P));
  EXPECT_EQ(SizeOfKept(*P->Database), 5);
}

// The child of the next test: holds the database open until killed.
// This program again as a child that holds File open (the test below);
// it writes File + ".ready" once it does.
pid_t StartHolder(const std::string& File) {
  // Read in the parent, before the fork: the link leads to this test program, which the child then
  // starts afresh with a filter for the single holding test.
  const std::string Self = fs::read_symlink("/proc/self/exe");
  const pid_t Child = fork();
  if (Child == 0) {
    setenv("QV_DBOPEN_HOLD", File.c_str(), 1);
    execl(Self.c_str(), Self.c_str(), "--gtest_filter=PrepDatabaseChild.HoldsTheDatabaseOpen",
          static_cast<char*>(nullptr));
    // Reached when execl fails. _exit skips the exit handlers and output buffers inherited from
    // the parent, which would otherwise run or be written twice.
    _exit(127);
  }
  return Child;
}

QV_DATABASE_SUITE(PrepDatabaseChild);

TEST(PrepDatabaseChild, HoldsTheDatabaseOpen) {
  // In an ordinary run of the whole suite the variable is not set and the test is skipped.
  const char* File = getenv("QV_DBOPEN_HOLD");
  if (!File) GTEST_SKIP() << "runs only as the child of StartHolder";
  tFastSyncDatabase Db;
  ASSERT_TRUE(Db.OpenDatabase(UTF8Decode(File), false, true, true, false));
  // Written after the open has succeeded, so whoever sees this file knows that the database is
  // held.
  WriteFileText(std::string(File) + ".ready", "1");
  // Longer than the 60 seconds the parent waits for the ready file, yet limited, so the child ends
  // by itself if the parent dies without killing it.
  std::this_thread::sleep_for(std::chrono::seconds(120));
}

TEST_F(PrepDatabase, DatabaseHeldByAnotherProcessIsNotCopied) {
  MakeDatabase(MainFile, 1);
  // The configured file is made two days old and the other one is new, so the search would want to
  // copy. That the child holds the newer file is what must prevent it.
  SetFileAge(MainFile, 2);
  const std::string Newer = DefaultDir + "/" + Job;
  MakeDatabase(Newer, 2);
  const std::string Before = ReadFileText(MainFile);
  const pid_t Child = StartHolder(Newer);
  ASSERT_GE(Child, 0);
  const bool Ready =
      WaitUntil([&] { return fs::exists(Newer + ".ready"); }, std::chrono::seconds(60));
  // The outcome is collected in flags, and the fatal checks come after the child is gone. An
  // ASSERT in between would leave the test with the child still running.
  bool Raised = false;
  if (Ready) {
    auto P = Profile();
    try {
      Find(*P);
    } catch (const EPrepException& E) {
      Raised = true;
      EXPECT_NE(E.Message().find(u"Datenbank wird vermutlich durch ein anderes Profil verwendet"),
                UnicodeString::npos)
          << E.what();
    }
  }
  kill(Child, SIGKILL);
  // Collects the ended child, so that it is gone for certain, along with its hold on the database,
  // before the checks and the removal of the temp folder.
  waitpid(Child, nullptr, 0);
  ASSERT_TRUE(Ready) << "the child did not open the database";
  EXPECT_TRUE(Raised) << "a database another process holds was opened";
  EXPECT_EQ(ReadFileText(MainFile), Before) << "nothing was copied over the configured file";
  for (const auto& E : fs::directory_iterator(DBDir))
    EXPECT_EQ(E.path().string().find(".copying"), std::string::npos) << E.path();
}

// ---- through the preparation driver ----

class TDriverDbProfile : public TDbProfile {
public:
  using TDbProfile::TDbProfile;
  // Has to be set before StartLogging, which asks for the log path. The overrides answer the
  // logging questions without any settings and ignore the progress steps.
  UnicodeString LogFolder;
  bool EnquireLogging() override { return true; }
  UnicodeString EnquireLogPath() override { return LogFolder; }
  int32_t EnquireLogPathNameFormula() override { return 2; }
  void NotifyPreparatoryStep(int32_t, int32_t, int64_t, const UnicodeString&, bool, bool,
                             bool) override {}
};

TEST_F(PrepDatabase, DriverOpensTheDatabaseAndCarriesOnPastADamagedOne) {
  ASSERT_TRUE(WriteFileText(Left + "/a.txt", "a"));
  const std::string Logs = Tmp.File("logs");
  fs::create_directories(Logs);
  // Performs one complete run with a new profile, so that anything known from an earlier run can
  // come from the database file alone. It returns whether the list was built and hands out the two
  // verdicts.
  auto Run = [&](bool& Outdated, bool& Damaged) {
    TDriverDbProfile P(u"Job");
    P.LogFolder = UTF8Decode(Logs);
    P.StoredLeftPath = P.RealLeftPath = UTF8Decode(Left);
    P.StoredRightPath = P.RealRightPath = UTF8Decode(Right);
    P.LeftToRight = P.RightToLeft = true;
    P.UseReferenceList = true;
    P.Subfolders = true;
    P.NoReporting = true;
    P.RunningUnattended = true;
    P.StartedAt = Now();
    P.Database = std::make_unique<tFastSyncDatabase>(&P);
    // Started before the list is built, because the messages about the database that the test
    // looks for are logged during that step.
    P.StartLogging();
    EXPECT_TRUE(P.LoggingStarted);
    const bool Built = P.BuildFileList(true, true, 0, true, true);
    Outdated = P.DatabaseProbablyOutdated;
    Damaged = P.DatabaseWasDamaged;
    bool Deletes = false;
    // A missing list is treated as an empty one. The file a.txt exists on the left side alone, and
    // without earlier state that must not be read as a deletion on the right.
    for (const TFileListEntry* E : P.FileList ? *P.FileList : TFileListEntryList())
      Deletes = Deletes || E->CopyMode == cmDelete;
    EXPECT_FALSE(Deletes);
    // The pointer can be null here, as the set-up drops a database that is not open.
    if (P.Database) P.Database->CloseDatabase(false, false, Now());
    // Ends this thread's log and resets its open flag, so the file can be read in full below and
    // the next run starts a log of its own.
    ThreadRunLog().CloseFile();
    ThreadRunLogOpen() = false;
    return Built;
  };
  // Both start with the opposite of what the first run should report, so a value that was not set
  // would be noticed.
  bool Outdated = true, Damaged = true;
  ASSERT_TRUE(Run(Outdated, Damaged));
  EXPECT_FALSE(Outdated);
  EXPECT_FALSE(Damaged);
  ASSERT_TRUE(fs::exists(MainFile)) << "the first run creates the database";
  std::string AllLogs;
  for (const auto& E : fs::directory_iterator(Logs))
    AllLogs += ReadFileText(E.path().string());
  EXPECT_NE(AllLogs.find("Verwendung der Referenzdatenbank " + MainFile), std::string::npos)
      << AllLogs;

  std::string Bytes = ReadFileText(MainFile);
  for (size_t I = 0; I < 4096 && I < Bytes.size(); ++I)
    Bytes[I] = static_cast<char>(0xA5 ^ I);
  ASSERT_TRUE(WriteFileText(MainFile, Bytes));
  ASSERT_TRUE(Run(Outdated, Damaged)) << "a damaged database does not stop the run";
  EXPECT_TRUE(Damaged);
  EXPECT_TRUE(Outdated) << "no deletions are decided from a side without earlier state";
  AllLogs.clear();
  for (const auto& E : fs::directory_iterator(Logs))
    AllLogs += ReadFileText(E.path().string());
  EXPECT_NE(AllLogs.find("The database file " + MainFile + " is damaged"), std::string::npos)
      << AllLogs;
}

// ---- adapters' cache databases ----

// A name another profile's database moved away from is remembered per
// profile; only the first level of that record is followed.
TEST_F(PrepDatabase, CacheDatabaseFollowsTheRememberedAlternateOfItsProfile) {
  // An equals sign would end the key in an ini file, so the profile name is escaped before it
  // becomes part of the key.
  const AnsiString Key = EscapeIniValue(u"Job=1") + "_AlternateFor" + "Cache_v2";
  // The literal is split on purpose: a hex escape takes in all hex digits that follow, so "\xFE1"
  // would be read as one character.
  ASSERT_EQ(Key, "Job\xFF\xFE"
                 "1_AlternateForCache_v2");
  WriteSettingAnsi(Key, "Cache_v2Q", u"AlternateDBs");
  // A second link, from Cache_v2Q on to Cache_v2QR. Following it would create the file whose
  // absence is checked at the end.
  WriteSettingAnsi(EscapeIniValue(u"Job=1") + "_AlternateForCache_v2Q", "Cache_v2QR",
                   u"AlternateDBs");
  const struct {
    const char16_t* Profile;
    const char16_t* Opened;
  } Cases[] = {{u"Job=1", u"Cache_v2Q"}, {u"Job", u"Cache_v2"}};
  for (const auto& C : Cases) {
    auto P = Profile(C.Profile);
    // OpenStorageDB changes Name to the one actually opened. That is why the second call starts
    // again from the original name and must arrive at the same object without using the second
    // slot.
    UnicodeString Name = u"Cache_v2";
    tSyncDatabase* Db = P->OpenStorageDB(Name, UnicodeString(), false);
    ASSERT_TRUE(Db && Db->Open);
    EXPECT_EQ(Name, C.Opened);
    EXPECT_EQ(Db->dbfilename, UTF8Decode(DBDir) + u"/" + C.Opened + u".syncfdb");
    UnicodeString Again = u"Cache_v2";
    EXPECT_EQ(P->OpenStorageDB(Again, UnicodeString(), false), Db) << "the same slot";
    EXPECT_EQ(Again, C.Opened);
    EXPECT_EQ(P->StorageDB2, nullptr);
  }
  EXPECT_FALSE(fs::exists(DBDir + "/Cache_v2QR.syncfdb"));
}

// A new cache database starts as a copy of the older one named; an existing
// one is kept, and a copy that fails leaves only the empty new database.
TEST_F(PrepDatabase, NewCacheDatabaseIsSeededFromTheOlderOne) {
  MakeDatabase(DBDir + "/Old.syncfdb", 9);
  // A folder under the name of a database file makes copying it fail whatever rights the user has.
  ASSERT_TRUE(fs::create_directories(DBDir + "/Broken.syncfdb"));
  // The order of the rows matters: the second finds the New that the first one created. In
  // case-sensitive mode the target is Old.syncfdbcs, so Old.syncfdb can be its seed although both
  // have the same base name.
  const struct {
    const char* What;
    const char16_t* Name;
    const char16_t* From;
    bool CaseSensitive;
    int64_t Kept;
  } Cases[] = {
      {"seeded", u"New", u"Old", false, 9},
      {"existing file kept", u"New", u"Broken", false, 9},
      {"failed copy", u"Other", u"Broken", false, -1},
      {"seed without \"cs\"", u"Old", u"Old", true, 9},
      {"seed is the target", u"Same", u"Same", false, -1},
  };
  for (const auto& C : Cases) {
    auto P = Profile();
    P->CaseSensitiveMode = C.CaseSensitive;
    UnicodeString Name = C.Name;
    tSyncDatabase* Db = P->OpenStorageDB(Name, C.From, false);
    ASSERT_TRUE(Db && Db->Open) << C.What;
    EXPECT_EQ(SizeOfKept(*Db), C.Kept) << C.What;
    ASSERT_TRUE(Db->CloseDatabase(false, false, Now()));
  }
  EXPECT_EQ(SizeOfKept(*[&] {
              auto Db = std::make_unique<tFastSyncDatabase>();
              EXPECT_TRUE(
                  Db->OpenDatabase(UTF8Decode(DBDir + "/Old.syncfdb"), true, true, true, false));
              return Db;
            }()),
            9)
      << "the seed stays as it was";
  std::set<std::string> Files;
  for (const auto& E : fs::directory_iterator(DBDir))
    Files.insert(E.path().filename().string());
  // The exact list also shows that neither the failed copy nor the seeding left temporary files
  // behind.
  EXPECT_EQ(Files, (std::set<std::string>{"Broken.syncfdb", "New.syncfdb", "Old.syncfdb",
                                          "Old.syncfdbcs", "Other.syncfdb", "Same.syncfdb"}));
}

// A seed that a database object has open (another profile's run may be
// writing it) is not copied: a copy of an open file can be torn. The new
// database starts empty then; a seed that is closed is copied whole.
TEST_F(PrepDatabase, ASeedThatIsOpenIsNotCopied) {
  MakeDatabase(DBDir + "/Old.syncfdb", 9);
  {
    tFastSyncDatabase Holder;
    ASSERT_TRUE(Holder.OpenDatabase(UTF8Decode(DBDir + "/Old.syncfdb"), false, true, true, false));
    tDatabaseRec R;
    R.VolData[1].FileSize = 11;
    R.VolData[1].Flags = dbfExists | dbfHasData;
    // Written while the holder stays open, so the file is in the middle of being used when the
    // copy is requested.
    ASSERT_GT(Holder.AddRecord(u"\\written.txt", R, true, false, true), 0);
    auto P = Profile();
    UnicodeString Name = u"WhileOpen";
    tSyncDatabase* Db = P->OpenStorageDB(Name, u"Old", false);
    ASSERT_TRUE(Db && Db->Open);
    EXPECT_EQ(SizeOfKept(*Db), -1) << "copied while open";
    ASSERT_TRUE(Db->CloseDatabase(false, false, Now()));
    ASSERT_TRUE(Holder.CloseDatabase(false, false, Now()));
  }
  {
    // Held by another process.
    const std::string Seed = DBDir + "/Old.syncfdb";
    const pid_t Child = StartHolder(Seed);
    ASSERT_GE(Child, 0);
    const bool Ready =
        WaitUntil([&] { return fs::exists(Seed + ".ready"); }, std::chrono::seconds(60));
    // Neither -1 nor 9: if the new database does not open at all, the check for an empty one fails
    // as well.
    int64_t Kept = 0;
    if (Ready) {
      auto P = Profile();
      UnicodeString Name = u"WhileOpenElsewhere";
      tSyncDatabase* Db = P->OpenStorageDB(Name, u"Old", false);
      Kept = Db && Db->Open ? SizeOfKept(*Db) : 0;
      if (Db) Db->CloseDatabase(false, false, Now());
    }
    kill(Child, SIGKILL);
    waitpid(Child, nullptr, 0);
    ASSERT_TRUE(Ready) << "the child did not open the database";
    EXPECT_EQ(Kept, -1) << "copied while another process has it open";
  }
  auto P = Profile();
  // Each step uses a new target name, since an existing cache database is kept as it is and would
  // not be seeded again.
  UnicodeString Name = u"Closed";
  tSyncDatabase* Db = P->OpenStorageDB(Name, u"Old", false);
  ASSERT_TRUE(Db && Db->Open);
  EXPECT_EQ(SizeOfKept(*Db), 9);
  ASSERT_TRUE(Db->CloseDatabase(false, false, Now()));
}

// After a lasting collision the database moves to its name with one capital
// letter appended; the profile's later opens go there directly.
TEST_F(PrepDatabase, CacheDatabaseMovedToAnAlternateIsOpenedThereLater) {
  std::set<char16_t> Letters;
  UnicodeString Name;
  // If the 26 letters are equally likely, 40 draws that all agree are practically impossible, so
  // more than one letter must turn up. Each round also replaces the profile's record with its
  // newest choice.
  for (int i = 0; i < 40; ++i) {
    auto P = Profile();
    Name = u"Shared";
    P->TakeAlternateStorageDBName(Name);
    ASSERT_EQ(Name.size(), 7u);
    EXPECT_EQ(Name.substr(0, 6), u"Shared");
    ASSERT_TRUE(Name[6] >= u'A' && Name[6] <= u'Z') << UTF8Encode(Name);
    Letters.insert(Name[6]);
    EXPECT_EQ(ReadSettingAnsi2("Job_AlternateForShared", u"AlternateDBs"), UTF8Encode(Name));
  }
  EXPECT_GT(Letters.size(), 1u) << "a random letter";
  auto P = Profile();
  UnicodeString Opened = u"Shared";
  tSyncDatabase* Db = P->OpenStorageDB(Opened, UnicodeString(), false);
  ASSERT_TRUE(Db && Db->Open);
  // Name still holds the choice of the last round, and it is this one that the later open has to
  // follow.
  EXPECT_EQ(Opened, Name);
  EXPECT_EQ(Db->dbfilename, UTF8Decode(DBDir) + u"/" + Name + u".syncfdb");
  EXPECT_FALSE(fs::exists(DBDir + "/Shared.syncfdb"));
}

// ---- the set-up before the scan ----

TEST_F(PrepDatabase, SetUpBindsTheVolumeSlotsOfAnOpenDatabase) {
  auto P = Profile();
  ASSERT_TRUE(Find(*P));
  UnicodeString L = P->RealLeftPath, R = P->RealRightPath;
  ASSERT_TRUE(P->AdditionalPreparationsBeforeBuildingTheFileList(true, L, R, false));
  ASSERT_NE(P->Database, nullptr);
  // 0 means a slot that is not bound. Left and right get one each; the third stays 0, as this
  // profile has two sides.
  EXPECT_NE(P->Database->LeftVolIdx, 0);
  EXPECT_NE(P->Database->RightVolIdx, 0);
  EXPECT_EQ(P->Database->ThirdVolIdx, 0);
  EXPECT_FALSE(P->UnrecoverableError);
}

TEST_F(PrepDatabase, SetUpDropsADatabaseThatIsNotOpen) {
  // Find is left out, so the database object is still closed. The set-up then succeeds without it
  // instead of stopping the run.
  auto P = Profile();
  UnicodeString L = P->RealLeftPath, R = P->RealRightPath;
  ASSERT_TRUE(P->AdditionalPreparationsBeforeBuildingTheFileList(true, L, R, false));
  EXPECT_EQ(P->Database, nullptr);
}

TEST_F(PrepDatabase, SetUpStopsOnDatabasePathsThatDoNotFit) {
  struct Case {
    const char* What;
    bool Encrypt;
    const char16_t* Expected;
  } Cases[] = {
      {"encrypting with a right offset", true,
       u"Die Datenbankpfade passen nicht zueinander. Bitte überprüfen Sie die Angaben im Profil "
       u"unter Spezial->Datenbank., RightPathOffset="},
      {"inconsistent offsets", false,
       u"Die Datenbankpfade passen nicht zueinander. Bitte überprüfen Sie die Angaben im Profil "
       u"unter Spezial->Datenbank."},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    fs::remove_all(DBDir);
    MakeDatabase(MainFile);
    auto P = Profile();
    ASSERT_TRUE(Find(*P));
    P->FilenameEncryption = P->FoldernameEncryption = C.Encrypt;
    P->DBLeftBasePath = UTF8Decode(Left);
    // This run's right base folder lies one level below the stored one.
    fs::create_directories(Right + "/sub");
    // The stored right base is the folder above this run's, while the left base is unchanged, so
    // there is an offset on one side alone. The paths are the same in both cases; encryption
    // decides which message is raised.
    P->DBRightBasePath = UTF8Decode(Right);
    UnicodeString L = P->RealLeftPath, R = UTF8Decode(Right + "/sub");
    try {
      P->AdditionalPreparationsBeforeBuildingTheFileList(true, L, R, false);
      ADD_FAILURE() << "no stop; offsets " << UTF8Encode(P->Database->LeftPathOffset) << " / "
                    << UTF8Encode(P->Database->RightPathOffset);
    } catch (const EPrepException& E) {
      const UnicodeString Expected = C.Expected;
      if (C.Encrypt) {
        // With encryption just the beginning is compared, because the offset itself is appended to
        // the message.
        EXPECT_EQ(E.Message().substr(0, Expected.size()), Expected) << E.what();
        EXPECT_GT(E.Message().size(), Expected.size()) << "the offset follows";
      } else {
        EXPECT_EQ(E.Message(), Expected) << E.what();
      }
    }
    EXPECT_TRUE(P->UnrecoverableError);
  }
}

} // namespace

// Whether a time of both sides reached the last run's reading is asked of
// nearly every file, and answered without the local time where no offset
// from UTC could make it reach: the answer is the rule's own in any zone,
// right at the last run, an offset away from it and at the ends of the
// range of times.
TEST_F(PrepDatabase, ATimeReachesTheLastRunAsTheLocalTimeSaysInEveryZone) {
  // File times count in steps of 100 nanoseconds, so a second is 10000000 of them. Reach is the
  // tolerance of three seconds that the rule adds to a file's time.
  constexpr TFileTime Second = 10000000, Hour = 3600 * Second, Reach = 3 * Second;
  // 0.05 day is 01:12 UTC, twelve minutes after Berlin changes to summer time on that date. The
  // time one hour earlier therefore has a different offset from UTC.
  const TFileTime Base = DateTimeToFileTimeUTC(EncodeDate(2026, 3, 29) + 0.05);
  // Offsets of +14 and -11 hours stand for the far ends of the range, next to UTC itself and a
  // zone that changes its clock.
  for (const char* Zone : {"UTC", "Pacific/Kiritimati", "Pacific/Pago_Pago", "Europe/Berlin"}) {
    SCOPED_TRACE(Zone);
    const TimeZoneScope Tz(Zone);
    auto P = Profile();
    P->OriginalLastRun = FileTimeToLocalDateTime(Base);
    // The largest value stays below the maximum by more than Reach, so adding Reach in the check
    // does not overflow.
    std::vector<TFileTime> Times = {0, -5, std::numeric_limits<TFileTime>::max() - Reach - 1};
    // The steps lie around the two points where the answer can turn: the last run less the
    // tolerance, to a single tick, and distances near the largest offsets from UTC.
    for (const TFileTime D : {-27 * Hour, -26 * Hour, -14 * Hour - Second, -Hour, -Reach - 1,
                              -Reach, -Reach + 1, TFileTime(0), Hour, 27 * Hour})
      Times.push_back(Base + D);
    for (const TFileTime T : Times) {
      TFileListEntry E;
      E.LeftTime = T;
      EXPECT_EQ(P->SameTimeReachedLastRun(E),
                FileTimeToLocalDateTime(T + Reach) > P->OriginalLastRun)
          << T - Base;
    }
    // Without a last run the answer is no. The plain comparison would say yes here, since any
    // present-day time is greater than 0.
    P->OriginalLastRun = 0;
    TFileListEntry E;
    E.LeftTime = Base;
    EXPECT_FALSE(P->SameTimeReachedLastRun(E)) << "no last run";
  }
}
