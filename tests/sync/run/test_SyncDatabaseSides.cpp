// Whole two-way runs whose database of file states was made for other
// folders: shared by two configurations without their own database folder,
// or copied over from another profile. Its records are no history of this
// profile's sides, so the run deletes nothing because of them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "QVIniFiles.h"
#include "QVUtilsSettings.h"
#include "../SyncProfileRunTestSupport.h"
#include "TestLabels.h"

namespace {

namespace fs = std::filesystem;

void WriteAt(const std::string& Path, const std::string& Bytes, time_t Sec) {
  WriteFileAt(Path, Bytes, Sec);
}

int CountFiles(const std::string& Dir) {
  int N = 0;
  for (const auto& E : fs::directory_iterator(Dir))
    N += E.is_regular_file();
  return N;
}

// A folder of the test on another volume than the temp folder (memory file
// system), removed with the test: a profile's sides on two volumes.
struct TOtherVolumeDir {
  TOtherVolumeDir() {
    char T[] = "/dev/shm/qvsides-XXXXXX";
    struct stat A {
    }, B{};
    if (mkdtemp(T) && stat(T, &A) == 0 && stat(TempDir("qvdev").path().c_str(), &B) == 0 &&
        A.st_dev != B.st_dev)
      Path = T;
    else if (T[0])
      rmdir(T);
  }
  ~TOtherVolumeDir() {
    std::error_code Ec;
    if (!Path.empty()) fs::remove_all(Path, Ec);
  }
  TOtherVolumeDir(const TOtherVolumeDir&) = delete;
  TOtherVolumeDir& operator=(const TOtherVolumeDir&) = delete;
  std::string Path;
};

class SyncDatabaseSides : public TWholeRunTest {
protected:
  void SetUp() override {
    if (Other.Path.empty()) GTEST_SKIP() << "no second volume for the test";
    TWholeRunTest::SetUp();
    SavedDatabasePath = ProgramSettings.DatabasePath.str();
    SavedMachineFolder = tSyncProfilePrep::MachineDatabaseFolder;
    ProgramSettings.DatabasePath = u"";
    tSyncProfilePrep::MachineDatabaseFolder = UTF8Decode(Shared);
  }
  void TearDown() override {
    if (Other.Path.empty()) return;
    ProgramSettings.DatabasePath = SavedDatabasePath;
    tSyncProfilePrep::MachineDatabaseFolder = SavedMachineFolder;
    TWholeRunTest::TearDown();
  }
  // A two-way profile with deletions over its own two folders.
  std::unique_ptr<TWholeRun> TwoWay(const std::string& Name, const std::string& L,
                                    const std::string& R) {
    auto P = MakeRun("", Name.c_str());
    P->StoredLeftPath = P->RealLeftPath = UTF8Decode(L);
    P->StoredRightPath = P->RealRightPath = UTF8Decode(R);
    P->LeftToRight = P->RightToLeft = true;
    P->UseReferenceList = true;
    P->DetectDateConflicts = true;
    P->SCAction = scaDeletePermanently;
    P->UA_DeleteFiles = true;
    return P;
  }
  // Six files on both sides of the first profile, joined by one run.
  void RunFirstProfile(const std::string& Name) {
    for (int i = 0; i < 6; ++i) {
      WriteAt(F.Tmp.File("a-left/f" + std::to_string(i) + ".txt"), "a", T0);
      WriteAt(Side("a-right/f" + std::to_string(i) + ".txt"), "a", T0);
    }
    auto P = TwoWay(Name, F.Tmp.File("a-left"), Side("a-right"));
    ASSERT_TRUE(P->Run(itNormal, true, false, false, false, 1)) << UTF8Encode(P->LastRunReport);
  }
  // The second profile, its sides on the same two volumes: the same six
  // files on the left, a new right folder with one file of its own. With
  // the first profile's records the six look deleted on the right.
  void ExpectSecondProfileDeletesNothing(const std::string& Name) {
    WriteAt(Side("b-right/own.txt"), "own", T0);
    for (int i = 0; i < 6; ++i)
      WriteAt(F.Tmp.File("b-left/f" + std::to_string(i) + ".txt"), "a", T0);
    auto P = TwoWay(Name, F.Tmp.File("b-left"), Side("b-right"));
    EXPECT_TRUE(P->Run(itNormal, true, false, false, false, 1)) << UTF8Encode(P->LastRunReport);
    EXPECT_EQ(CountFiles(F.Tmp.File("b-left")), 7) << UTF8Encode(P->LastRunReport);
    EXPECT_EQ(CountFiles(Side("b-right")), 7) << UTF8Encode(P->LastRunReport);
    // The first profile's folders are untouched.
    EXPECT_EQ(CountFiles(F.Tmp.File("a-left")), 6);
    EXPECT_EQ(CountFiles(Side("a-right")), 6);
    // From now on the database is the history of these sides: a file
    // deleted on the left goes on the right too.
    fs::remove(F.Tmp.File("b-left/f0.txt"));
    auto Next = TwoWay(Name, F.Tmp.File("b-left"), Side("b-right"));
    EXPECT_TRUE(Next->Run(itNormal, true, false, false, false, 1))
        << UTF8Encode(Next->LastRunReport);
    EXPECT_FALSE(fs::exists(Side("b-right/f0.txt")));
    EXPECT_EQ(CountFiles(Side("b-right")), 6);
  }
  // The right sides lie on the other volume.
  std::string Side(const std::string& Rel) const { return Other.Path + "/" + Rel; }
  // The database file of the profile named Name by TwoWay.
  std::string DatabaseFileOf(const std::string& Name) const {
    for (const auto& E : fs::directory_iterator(Shared))
      if (E.path().filename().string().rfind(Name + " ", 0) == 0 &&
          E.path().extension().string().rfind(".syncfdb", 0) == 0)
        return E.path().string();
    return std::string();
  }

  TOtherVolumeDir Other;
  const std::string Shared = F.Tmp.File("shared-db");
  const time_t T0 = time(nullptr) - 30 * 86400;
  UnicodeString SavedDatabasePath, SavedMachineFolder;
};

// Two configurations, a profile of the same name in each, neither with a
// database folder of its own: both use one database file.
QV_DATABASE_SUITE(SyncDatabaseSides);

TEST_F(SyncDatabaseSides, ASameNamedProfileOfAnotherConfigurationDeletesNothing) {
  const std::string Name = "Shared job " + std::to_string(getpid());
  RunFirstProfile(Name);
  ExpectSecondProfileDeletesNothing(Name);
}

// A profile that has run before gets another profile's database copied
// over its own.
TEST_F(SyncDatabaseSides, ADatabaseCopiedFromAnotherProfileDeletesNothing) {
  const std::string First = "Original " + std::to_string(getpid());
  const std::string Second = "Copy " + std::to_string(getpid());
  RunFirstProfile(First);
  fs::create_directories(F.Tmp.File("b-left"));
  WriteAt(Side("b-right/own.txt"), "own", T0);
  {
    auto P = TwoWay(Second, F.Tmp.File("b-left"), Side("b-right"));
    ASSERT_TRUE(P->Run(itNormal, true, false, false, false, 1)) << UTF8Encode(P->LastRunReport);
  }
  const std::string From = DatabaseFileOf(First), To = DatabaseFileOf(Second);
  ASSERT_FALSE(From.empty());
  ASSERT_FALSE(To.empty());
  fs::copy_file(From, To, fs::copy_options::overwrite_existing);
  ExpectSecondProfileDeletesNothing(Second);
}

// Root looks for a newer database of the profile in the machine's folder
// only where nobody else can change it: one placed there by another user
// would decide what root's run deletes. With the folder another user's,
// the run goes by its own (new) database and deletes nothing.
TEST_F(SyncDatabaseSides, RootTakesNoDatabaseFromAMachineFolderOthersCanChange) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string Name = "Machine folder " + std::to_string(getpid());
  RunFirstProfile(Name);
  ASSERT_FALSE(DatabaseFileOf(Name).empty());
  for (const auto& E : fs::recursive_directory_iterator(Shared))
    ASSERT_EQ(lchown(E.path().c_str(), 65534, 65534), 0);
  ASSERT_EQ(chown(Shared.c_str(), 65534, 65534), 0);
  ProgramSettings.DatabasePath = UTF8Decode(F.Tmp.File("root-db"));
  fs::remove(F.Tmp.File("a-left/f0.txt"));
  auto P = TwoWay(Name, F.Tmp.File("a-left"), Side("a-right"));
  EXPECT_TRUE(P->Run(itNormal, true, false, false, false, 1)) << UTF8Encode(P->LastRunReport);
  EXPECT_TRUE(fs::exists(Side("a-right/f0.txt")));
  EXPECT_TRUE(fs::exists(F.Tmp.File("a-left/f0.txt")));
  EXPECT_NE(F.AllLogs().find(Shared + ": the database folder is not root's or others may change "
                                      "it"),
            std::string::npos)
      << F.AllLogs();
}

} // namespace

namespace {

// Runs P with XDG_DATA_HOME (where the user's own database folder lies) set
// to Folder, the variable as it was afterwards.
bool RunWithDataHome(TWholeRun& P, const std::string& Folder) {
  const char* Was = getenv("XDG_DATA_HOME");
  const std::string Saved = Was ? Was : "";
  setenv("XDG_DATA_HOME", Folder.c_str(), 1);
  const bool Ran = P.Run(itNormal, true, false, false, false, 1);
  if (Was)
    setenv("XDG_DATA_HOME", Saved.c_str(), 1);
  else
    unsetenv("XDG_DATA_HOME");
  return Ran;
}

// A mirror whose destination's listing is kept in a database, where the
// database folder cannot hold a database: the database goes to the user's
// own folder for this run. A two-way run, whose database of file states the
// next run would not find there, fails before it copies instead, naming the
// folder. The configured folder, which every profile of the configuration
// shares, is not rewritten.
std::unique_ptr<TWholeRun> CachedMirror(std::unique_ptr<TWholeRun> P) {
  P->RightToLeft = P->UseReferenceList = false;
  P->CacheDestination = true;
  return P;
}

TEST_F(SyncDatabaseSides, AFolderThatCannotHoldTheDatabaseIsNotRewrittenInTheSettings) {
  ASSERT_TRUE(WriteFileText(F.Tmp.File("not a folder"), "x"));
  const UnicodeString Configured = UTF8Decode(F.Tmp.File("not a folder/db"));
  ProgramSettings.DatabasePath = Configured;
  WriteAt(F.Tmp.File("a-left/a.txt"), "a", T0);
  auto Two = TwoWay("Unwritable folder two-way " + std::to_string(getpid()), F.Tmp.File("a-left"),
                    Side("a-right"));
  EXPECT_FALSE(RunWithDataHome(*Two, F.Tmp.File("xdg")));
  EXPECT_FALSE(fs::exists(Side("a-right/a.txt")));
  EXPECT_NE(F.AllLogs().find("The database of file states cannot be made in " +
                             F.Tmp.File("not a folder/db") + ": "),
            std::string::npos)
      << F.AllLogs();
  EXPECT_FALSE(fs::exists(F.Tmp.File("xdg")) && !fs::is_empty(F.Tmp.File("xdg")));

  auto P = CachedMirror(TwoWay("Unwritable folder " + std::to_string(getpid()),
                               F.Tmp.File("a-left"), Side("a-right")));
  const bool Ran = RunWithDataHome(*P, F.Tmp.File("xdg"));
  EXPECT_TRUE(Ran) << UTF8Encode(P->LastRunReport);
  EXPECT_EQ(ReadFileText(Side("a-right/a.txt")), "a");
  EXPECT_EQ(UTF8Encode(ProgramSettings.DatabasePath.str()), UTF8Encode(Configured));
  EXPECT_EQ(UTF8Encode(ReadSettingString(u"DatabasePath", u"Main")), "");
  bool Made = false;
  for (const auto& E : fs::recursive_directory_iterator(F.Tmp.File("xdg")))
    Made = Made || E.path().extension().string().rfind(".syncfdb", 0) == 0;
  EXPECT_TRUE(Made);
}

// Nor does root take the user's own folder in that case where another
// user could change it (a home named by a caller that kept its own): the
// run fails naming the folder, and no database is made there.
TEST_F(SyncDatabaseSides, RootTakesNoOwnFolderForTheDatabaseThatOthersCanChange) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ASSERT_TRUE(WriteFileText(F.Tmp.File("not a folder"), "x"));
  ProgramSettings.DatabasePath = UTF8Decode(F.Tmp.File("not a folder/db"));
  const std::string Xdg = F.Tmp.File("xdg");
  ASSERT_TRUE(fs::create_directories(Xdg));
  ASSERT_EQ(chown(Xdg.c_str(), 65534, 65534), 0);
  WriteAt(F.Tmp.File("a-left/a.txt"), "a", T0);
  auto P = CachedMirror(TwoWay("Foreign own folder " + std::to_string(getpid()),
                               F.Tmp.File("a-left"), Side("a-right")));
  const bool Ran = RunWithDataHome(*P, Xdg);
  EXPECT_FALSE(Ran);
  EXPECT_TRUE(fs::is_empty(Xdg));
  EXPECT_NE(F.AllLogs().find(Xdg + ": a folder above the database folder is not root's or "
                                   "others may change it"),
            std::string::npos)
      << F.AllLogs();
}

} // namespace
