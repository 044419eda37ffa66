// A run-layer profile over two real temp folders for the tests of the
// preparation step, the action phase and the run log: the host hooks a test
// does not look at answer nothing, the log goes to LogFolder under Formula.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include <string>
#include <vector>

#include "DateUtils.h"
#include "QVGlobal.h"
#include "QVIniFiles.h"
#include "QVUtilsSettings.h"
#include "Registry.h"
#include "SyncProfilePrepTestSupport.h"
#include "SyncProfileRunClass.h"
#include "TestSupport.h"
#include "TextFiles.h"

class TRunTestProfile : public TQuietRunLayer<tSyncProfileRun> {
public:
  using TQuietRunLayer<tSyncProfileRun>::TQuietRunLayer;
  UnicodeString LogFolder;
  int32_t Formula = 3;
  bool EnquireLogging() override { return !LogFolder.empty(); }
  UnicodeString EnquireLogPath() override { return LogFolder; }
  int32_t EnquireLogPathNameFormula() override { return Formula; }
};

// The temp folders of one test, the configuration in a memory INI file.
struct TRunTestFolders {
  TRunTestFolders() {
    QVUseIniWrite = new TQVMemIniFile(UTF8Decode(Tmp.File("cfg.ini")), true, false);
    QVUseIniRead = nullptr;
    mkdir(Left.c_str(), 0755);
    mkdir(Right.c_str(), 0755);
    mkdir(Logs.c_str(), 0755);
  }
  ~TRunTestFolders() {
    ThreadRunLog().CloseFile();
    ThreadRunLogOpen() = false;
    DoneQVUtilsSettings();
  }
  TRunTestFolders(const TRunTestFolders&) = delete;
  TRunTestFolders& operator=(const TRunTestFolders&) = delete;

  void Setup(TRunTestProfile& P) const {
    PrepareOneWayProfile(P, Left, Right);
    P.LogFolder = UTF8Decode(Logs);
  }
  // The names of the files in the log folder, sorted.
  std::vector<std::string> LogNames() const {
    std::vector<std::string> N;
    for (const auto& e : std::filesystem::directory_iterator(Logs))
      N.push_back(e.path().filename().string());
    std::sort(N.begin(), N.end());
    return N;
  }

  // left/a.txt and left/sub/b.txt, two hours old.
  void WriteTwoSources() const;
  // Every log's text, one after the other in name order.
  std::string AllLogs() const {
    std::string T;
    for (const std::string& N : LogNames())
      T += ReadFileText(Logs + "/" + N);
    return T;
  }
  // As root: the whole temp tree belongs to uid 65534, for RunAsNobody.
  void GiveToNobody() const {
    if (geteuid() != 0) return;
    for (const auto& E : std::filesystem::recursive_directory_iterator(Tmp.path()))
      ASSERT_EQ(lchown(E.path().c_str(), 65534, 65534), 0) << E.path();
    ASSERT_EQ(lchown(Tmp.path().c_str(), 65534, 65534), 0);
  }

  const TempDir Tmp{"qvrun"};
  const std::string Left = Tmp.File("left");
  const std::string Right = Tmp.File("right");
  const std::string Logs = Tmp.File("logs");
};

// A profile for whole runs through Run: no waits, saving allowed.
class TWholeRun : public TRunTestProfile {
public:
  using TRunTestProfile::TRunTestProfile;
  void RunSleep(uint32_t) override {}
  void NotifyVariousStatus(const UnicodeString&, bool) override {}
  bool EnquireCanSaveProfiles() override { return true; }
  // The run's own step after a complete run (its verification).
  void StoreThisRunsNotificationInfo(bool CanInvokeStatisticsVerification) override {
    tSyncProfileRun::StoreThisRunsNotificationInfo(CanInvokeStatisticsVerification);
  }
  // And its notification decisions (NoReporting keeps them quiet).
  void CheckIfNotificationsNeedToBeSent(bool AllRunsDone,
                                        bool CanInvokeStatisticsVerification) override {
    tSyncProfileRun::CheckIfNotificationsNeedToBeSent(AllRunsDone, CanInvokeStatisticsVerification);
  }
};

// A whole run whose hook runs after the scan and before the first action.
class TAfterScanRun : public TWholeRun {
public:
  using TWholeRun::TWholeRun;
  std::function<void()> AfterScan;
  void SpecialSafetyChecks(bool, bool&) override {
    if (AfterScan) AfterScan();
  }
};

// Unattended, the run may delete and replace newer, larger and read-only files.
inline void AllowUnattendedChanges(TRunTestProfile& P) {
  P.UA_DeleteFiles = P.UA_OverwriteNewer = P.UA_OverwriteReadOnly = P.UA_OverwriteLarger = true;
}

// Whole runs over the temp folders, the registry store in the temp folder.
class TWholeRunTest : public ::testing::Test {
protected:
  void SetUp() override {
    RegStoreSetFolders(UTF8Decode(F.Tmp.File("reguser")), UTF8Decode(F.Tmp.File("regmachine")));
    RegStoreDropCache();
    // The machine's database folder is never a test's.
    SavedMachineDatabaseFolder = tSyncProfilePrep::MachineDatabaseFolder;
    tSyncProfilePrep::MachineDatabaseFolder = UTF8Decode(F.Tmp.File("machine-db"));
  }
  void TearDown() override {
    tSyncProfilePrep::MachineDatabaseFolder = SavedMachineDatabaseFolder;
    RegStoreSetFolders(u"", u"");
    RegStoreDropCache();
  }
  UnicodeString SavedMachineDatabaseFolder;
  // A profile named Prefix + What + the process id, from left to right.
  std::unique_ptr<TWholeRun> MakeRun(const std::string& Prefix, const char* What) {
    auto P = tSyncProfilePrep::Create<TWholeRun>();
    P->Name = UTF8Decode(Prefix + What + " " + std::to_string(getpid()));
    F.Setup(*P);
    P->StoredLeftPath = UTF8Decode(F.Left);
    P->StoredRightPath = UTF8Decode(F.Right);
    P->Formula = 2;
    P->MaximumReruns = 0;
    return P;
  }
  TRunTestFolders F;
};

// Writes Bytes to Path (making its folders) with the last-write time Sec.
inline void WriteFileAt(const std::string& Path, const std::string& Bytes, time_t Sec) {
  std::filesystem::create_directories(std::filesystem::path(Path).parent_path());
  ASSERT_TRUE(WriteFileText(Path, Bytes)) << Path;
  const timespec T[2] = {{Sec, 0}, {Sec, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, Path.c_str(), T, 0), 0) << Path;
}

// Whole runs whose databases live in folders of the test's own: the
// configured database folder and the machine's.
class TWholeRunDatabaseTest : public TWholeRunTest {
protected:
  void SetUp() override {
    TWholeRunTest::SetUp();
    SavedDatabasePath = ProgramSettings.DatabasePath.str();
    ProgramSettings.DatabasePath = UTF8Decode(F.Tmp.File("db"));
    tSyncProfilePrep::MachineDatabaseFolder = UTF8Decode(F.Tmp.File("default"));
  }
  void TearDown() override {
    ProgramSettings.DatabasePath = SavedDatabasePath;
    TWholeRunTest::TearDown();
  }
  UnicodeString SavedDatabasePath;
};

inline void TRunTestFolders::WriteTwoSources() const {
  WriteFileAt(Left + "/a.txt", "alpha", time(nullptr) - 7200);
  WriteFileAt(Left + "/sub/b.txt", "beta", time(nullptr) - 7200);
}
