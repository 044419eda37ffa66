// Whole scenarios of the preparation on real folders and a real database of
// file states: trees built from a small table, a first run through the
// preparation driver, the state its actions would leave (files copied or
// deleted as decided, the entries stored through the database's own
// record maintenance), changes, and a second run whose decisions are read.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>

#include "DateUtils.h"
#include "NewDatabaseCopy.h"
#include "QVIniFiles.h"
#include "QVUtilsSettings.h"
#include "QVWideStrings.h"
#include "SyncDatabase.h"
#include "SyncDatabaseFast.h"
#include "SyncProfilePrepTestSupport.h"
#include "SyncProfilePrepTwo.h"
#include "SyncProfileSettingsDefaults.h"
#include "SyncProfileTestSupport.h"

class TScenarioProfile : public TQuietRunLayer<tSyncProfilePrepTwo> {
public:
  using TQuietRunLayer<tSyncProfilePrepTwo>::TQuietRunLayer;
  UnicodeString LogFolder;
  bool EnquireLogging() override { return true; }
  UnicodeString EnquireLogPath() override { return LogFolder; }
  int32_t EnquireLogPathNameFormula() override { return 2; }
  bool EnquireShowAllHierarchyItems() override { return false; }
  void NotifyPreparatoryStep(int32_t, int32_t, int64_t, const UnicodeString&, bool, bool,
                             bool) override {}
  void NotifyAddShownFile(int32_t, TFileListEntry*, bool, bool) override {}
};

// One item of a tree table. Side: 'L', 'R' or 'B' (both); a path ending in
// "/" is a folder; T is the modification time (0: the fixture's base time).
struct TTreeItem {
  char Side;
  std::string Path;
  std::string Bytes = "base";
  time_t T = 0;
};

class PrepDatabaseScenario : public ::testing::Test {
protected:
  // Files of the tables are older than the last run; changes are newer.
  const time_t T0 = time(nullptr) - 10 * 86400;

  void SetUp() override {
    QVUseIniWrite = new TQVMemIniFile(UTF8Decode(Tmp.File("cfg.ini")), true, false);
    QVUseIniRead = nullptr;
    SavedDatabasePath = ProgramSettings.DatabasePath.str();
    SavedMachineFolder = tSyncProfilePrep::MachineDatabaseFolder;
    ProgramSettings.DatabasePath = UTF8Decode(Tmp.File("db"));
    tSyncProfilePrep::MachineDatabaseFolder = UTF8Decode(Tmp.File("default"));
    Reset();
  }
  void TearDown() override {
    Finish();
    ProgramSettings.DatabasePath = SavedDatabasePath;
    tSyncProfilePrep::MachineDatabaseFolder = SavedMachineFolder;
    SetCaseSensitiveMode(false);
    DoneQVUtilsSettings();
  }
  // Empty sides, no database, no settings: a scenario of its own.
  void Reset() {
    Finish();
    for (const std::string& D : {Left, Right, Tmp.File("db"), Logs})
      std::filesystem::remove_all(D);
    for (const std::string& D : {Left, Right, Logs})
      ASSERT_EQ(mkdir(D.c_str(), 0755), 0) << D;
    Settings = nullptr;
    LastRunMark = 0;
    ExpectBuilt = true;
  }

  std::string SidePath(char Side, const std::string& Rel) const {
    return (Side == 'R' ? Right : Left) + "/" + Rel;
  }
  void Put(char Side, const std::string& Rel, const std::string& Bytes = "base", time_t T = 0) {
    if (Side == 'B') {
      Put('L', Rel, Bytes, T);
      Put('R', Rel, Bytes, T);
      return;
    }
    const std::string P = SidePath(Side, Rel);
    std::filesystem::create_directories(std::filesystem::path(P).parent_path());
    if (!Rel.empty() && Rel.back() == '/') {
      std::filesystem::create_directories(P);
      return;
    }
    ASSERT_TRUE(WriteFileWithTime(P, Bytes, T ? T : T0)) << P;
  }
  void Tree(std::initializer_list<TTreeItem> Items) {
    for (const TTreeItem& I : Items)
      Put(I.Side, I.Path, I.Bytes, I.T);
  }
  void Remove(char Side, const std::string& Rel) {
    if (Side == 'B') {
      Remove('L', Rel);
      Remove('R', Rel);
      return;
    }
    ASSERT_GT(std::filesystem::remove_all(SidePath(Side, Rel)), 0u) << Side << Rel;
  }
  void Rename(char Side, const std::string& From, const std::string& To) {
    std::filesystem::create_directories(std::filesystem::path(SidePath(Side, To)).parent_path());
    std::filesystem::rename(SidePath(Side, From), SidePath(Side, To));
  }

  // A new profile object with the scenario's settings, built through the
  // preparation driver and the passes in the run engine's order.
  TScenarioProfile& Run(bool FullOp = true) {
    Finish();
    for (const auto& E : std::filesystem::directory_iterator(Logs))
      std::filesystem::remove(E.path());
    P = std::make_unique<TScenarioProfile>(u"Job");
    TScenarioProfile& Q = *P;
    Q.LogFolder = UTF8Decode(Logs);
    Q.StoredLeftPath = Q.RealLeftPath = UTF8Decode(Left);
    Q.StoredRightPath = Q.RealRightPath = UTF8Decode(Right);
    Q.LeftToRight = Q.RightToLeft = true;
    Q.UseReferenceList = true;
    Q.DetectDateConflicts = true;
    Q.SCAction = scaDelete;
    Q.Subfolders = Q.HiddenFiles = Q.HiddenFolders = true;
    Q.CaseSensitiveMode = true;
    Q.NoReporting = Q.RunningUnattended = true;
    Q.RetryWaitStepMs = 1;
    Q.ScanningThreads = 1;
    Q.LastRun = Q.OriginalLastRun = LastRunMark;
    Q.StartedAt = Now();
    if (Settings) Settings(Q);
    SetCaseSensitiveMode(Q.CaseSensitiveMode);
    // The first run finds an empty database where it would make one; none
    // of these scenarios checks the making.
    if (Q.NameForDatabase.empty() && !Q.SplitJobWithFolderMask &&
        !ProgramSettings.SyncNeverShareDatabase && Q.RealLeftPath == Q.StoredLeftPath &&
        Q.RealRightPath == Q.StoredRightPath)
      PlaceNewDatabase(Tmp.File("db") + "/Job" + (Q.CaseSensitiveMode ? ".syncfdbcs" : ".syncfdb"),
                       Q.CaseSensitiveMode);
    Q.Database = std::make_unique<tFastSyncDatabase>(&Q);
    Q.StartLogging();
    Built = Q.BuildFileList(true, true, 0, true, FullOp);
    if (ExpectBuilt) {
      EXPECT_TRUE(Built) << UTF8Encode(Q.LastRunReport);
    }
    if (!Q.FileList) Q.FileList = new TFileListEntryList();
    if (FullOp && Built) Passes(Q);
    return Q;
  }
  void Passes(TScenarioProfile& Q) {
    if (Q.DetectMovedFiles) {
      Q.FindMovedFiles();
      Q.FindMovedFolders();
    }
    if (Q.ExactMirrorDeletes) Q.SetExactMirrorDeletions();
    if (Q.DetectRenamedFiles) Q.FindRenamedFiles();
    if (Q.DontAddFiles) Q.PreventAddingAnyFiles();
    if (Q.DontDeleteFiles) Q.PreventDeletingAnyFiles();
    if (Q.DontReplaceFiles) Q.PreventReplacingFiles();
    if ((Q.RestrictLeftToRight || Q.RestrictRightToLeft) && !Q.Restrictions.empty())
      Q.HandleRestrictions();
    if (!Q.ExactMirrorOverwritesNewerFiles) Q.RemoveDeselectedCopyingDirections();
    Q.ProcessDontCopyFlags();
    Q.PrepareSyncPreview(true, false);
    Q.BuildTreeData();
  }
  // Closes the run's log and database as the run engine does at its end.
  void Finish() {
    if (P && P->Database && P->Database->Open) P->Database->CloseDatabase(false, false, Now());
    if (ThreadRunLogOpen()) {
      ThreadRunLog().CloseFile();
      ThreadRunLogOpen() = false;
    }
  }
  // Everything the run's logs hold so far.
  std::string LogText() {
    if (ThreadRunLogOpen()) FlushThreadLog();
    std::string S;
    for (const auto& E : std::filesystem::directory_iterator(Logs))
      S += ReadFileText(E.path().string());
    return S;
  }

  static std::string Rel(const TFileListEntry* E) {
    std::string Sub(E->LeftSubPath());
    if (Sub.empty()) Sub = std::string(E->RightSubPath());
    for (char& c : Sub)
      if (c == '\\') c = '/';
    if (!Sub.empty() && Sub[0] == '/') Sub = Sub.substr(1);
    return (Sub.empty() ? "" : Sub + "/") + std::string(E->Name());
  }
  // The decided action of every entry by relative path; an entry left
  // undecided (cmUndetermined: the run does nothing with it) shows as cmNot.
  std::map<std::string, std::string> Actions() const {
    std::map<std::string, std::string> M;
    for (const TFileListEntry* E : *P->FileList)
      M[Rel(E)] = UTF8Encode(CopyModeNames[E->CopyMode == cmUndetermined ? cmNot : E->CopyMode]);
    return M;
  }
  std::string Action(const std::string& RelPath) const {
    const auto M = Actions();
    const auto It = M.find(RelPath);
    return It == M.end() ? "(no entry)" : It->second;
  }
  TFileListEntry* Entry(const std::string& RelPath) const {
    for (TFileListEntry* E : *P->FileList)
      if (Rel(E) == RelPath) return E;
    return nullptr;
  }

  // Carries out the decided copies and deletions on the folders and stores
  // the state they leave in the database, as the run does after its
  // actions; then closes the run. Other actions must not occur here.
  void Settle() {
    ASSERT_TRUE(P && P->Database && P->Database->Open);
    TScenarioProfile& Q = *P;
    Q.WriteDeletionMarks();
    namespace fs = std::filesystem;
    for (TFileListEntry* E : *Q.FileList) {
      const std::string R = Rel(E);
      const TCopyMode M = E->CopyMode;
      if (M == cmLeftToRight || M == cmRightToLeft) {
        const bool ToRight = M == cmLeftToRight;
        const std::string From = SidePath(ToRight ? 'L' : 'R', R);
        const std::string To = SidePath(ToRight ? 'R' : 'L', R);
        const bool Folder = ToRight ? E->GetIsFolderLeft() : E->GetIsFolderRight();
        if (Folder) {
          fs::create_directories(To);
        } else {
          fs::create_directories(fs::path(To).parent_path());
          fs::copy_file(From, To, fs::copy_options::overwrite_existing);
          struct stat St {};
          ASSERT_EQ(stat(From.c_str(), &St), 0) << From;
          const timespec ts[2] = {St.st_mtim, St.st_mtim};
          ASSERT_EQ(utimensat(AT_FDCWD, To.c_str(), ts, 0), 0) << To;
        }
        if (ToRight) {
          E->SetExistsRight(true);
          E->SetIsFolderRight(Folder);
          E->RightSize = E->LeftSize;
          E->RightTime = E->LeftTime;
        } else {
          E->SetExistsLeft(true);
          E->SetIsFolderLeft(Folder);
          E->LeftSize = E->RightSize;
          E->LeftTime = E->RightTime;
        }
      } else if (M == cmDelete) {
        const char Side = E->GetExistsRight() ? 'R' : 'L';
        fs::remove_all(SidePath(Side, R));
        (Side == 'R') ? E->SetExistsRight(false) : E->SetExistsLeft(false);
      } else {
        ASSERT_TRUE(M == cmNot || M == cmUndetermined || M == cmAdjustFolderTime)
            << R << " " << UTF8Encode(CopyModeNames[M]);
      }
      E->LastAction = M;
      if (E->GetExistsLeft() || E->GetExistsRight()) {
        // An item already recorded is brought in line, one first seen added.
        tDatabaseRec Old;
        const int64_t Num =
            Q.Database->ReadRecord(tSyncDatabase::EntryDBPath(*E), Old, false, false);
        if (Num > 0) {
          Q.Database->UpdateRecordAsNeeded(*E, Num, false, false, false, false);
          Q.Database->UnlockListUsage(Num, u"Settle");
        } else {
          Q.Database->AddRecord(*E, false, false, rtAny, false, true);
        }
      } else
        Q.Database->DeleteRecord(tSyncDatabase::EntryDBPath(*E));
    }
    Finish();
    // Folders keep the time of the last run; what changes them later is
    // newer than the run.
    for (const std::string& Base : {Left, Right})
      for (const auto& D : fs::recursive_directory_iterator(Base))
        if (D.is_directory() && !D.is_symlink()) {
          const timespec ts[2] = {{T0, 0}, {T0, 0}};
          utimensat(AT_FDCWD, D.path().c_str(), ts, 0);
        }
    LastRunMark = Now() - 2.0 / 86400;
  }
  // The first run over the trees, settled.
  void FirstRun() {
    Run();
    Settle();
  }

  const TempDir Tmp{"qvscenario"};
  const std::string Left = Tmp.File("left");
  const std::string Right = Tmp.File("right");
  const std::string Logs = Tmp.File("logs");
  // Applied to every run's profile after the defaults.
  std::function<void(TScenarioProfile&)> Settings;
  TDateTime LastRunMark = 0;
  // Whether the last Run built its list, and whether it had to.
  bool Built = false, ExpectBuilt = true;
  std::unique_ptr<TScenarioProfile> P;
  UnicodeString SavedDatabasePath, SavedMachineFolder;
};
