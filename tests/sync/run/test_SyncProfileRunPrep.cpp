// The preparation step of a run over real temp folders: refused settings,
// silent corrections, the expected volume label, a whole preparation into
// the decided list, and a failure inside that must reach the run's result.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "QVWideStrings.h"
#include "TestWords.h"
#include "UserIO.h"
#include "../SyncProfileRunTestSupport.h"

namespace {

class TPrepProfile : public TRunTestProfile {
public:
  using TRunTestProfile::TRunTestProfile;
  int32_t BusyCalls = 0;
  bool LastBusy = false;
  UnicodeString LastStepMsg;
  std::function<void(const UnicodeString&)> OnDump;
  void NotifyBusy(bool Busy) override {
    ++BusyCalls;
    LastBusy = Busy;
  }
  void NotifyPreparatoryStep(int32_t, int32_t, int64_t, const UnicodeString& Msg, bool, bool,
                             bool) override {
    LastStepMsg = Msg;
  }
  void DumpFileList(const UnicodeString& Msg, bool) override {
    if (OnDump) OnDump(Msg);
  }
};

class SyncProfileRunPrep : public ::testing::Test {
protected:
  void SetUp() override {
    F.Setup(P);
    ASSERT_TRUE(WriteFileText(F.Left + "/a.txt", "abc"));
  }
  TRunTestFolders F;
  TPrepProfile P{u"Job"};
};

TEST_F(SyncProfileRunPrep, RefusedSettingsDoNotStartTheRun) {
  struct Row {
    const char* Name;
    std::function<void(TPrepProfile&)> Set;
    UnicodeString Message;
  } Rows[] = {
      {"intermediate folder both ways",
       [](TPrepProfile& A) {
         A.IntermediateRightPath = u"/tmp/x";
         A.RightToLeft = true;
       },
       u"Wenn Sie unter \"Weitere Pfade\" einen Zwischenordner angeben, muss die Kopierrichtung "
       u"links nach rechts sein."},
      {"same paths", [](TPrepProfile& A) { A.RealRightPath = A.RealLeftPath; },
       u"Die Pfadangaben für die linke und die rechte Seite müssen unterschiedlich sein!"},
      {"target date outside the date filter",
       [](TPrepProfile& A) {
         A.UseTargetDate = A.FilterTimestamps = true;
         A.MinDate = 45000;
         A.MaxDate = 45010;
         A.TargetDate = 45020;
       },
       u"Fehler: die Filter bzgl. des Änderungsdatums und das Zieldatum für die Wiederherstellung "
       u"widersprechen sich."},
      {"Ravelmark deletions without a deletions folder",
       [](TPrepProfile& A) {
         A.UseReferenceList = true;
         A.SCAction = scaDelete;
         A.DoMoveDeletedFilesIntoFolder = false;
       },
       u"Die Ravelmark-Einstellung zum Löschen von Dateien erfordert, dass Sie einen Ordner "
       u"angeben, \nin den die zu löschenden Dateien verschoben werden."},
      {"flat right side copied to the left",
       [](TPrepProfile& A) {
         A.FlatRightSide = true;
         A.RightToLeft = true;
       },
       u"Die Einstellung \"Rechts keine Ordner verwenden\" kann nicht mit der Richtung \"Rechts "
       u"nach Links\" kombiniert werden."},
      {"slice-wise zip backups with a size limit for the archives",
       [](TPrepProfile& A) {
         A.CompressIndividuallyR = A.PartialFileUpdating = true;
         A.MaxPackageSize = 1 << 20;
       },
       u"Profil \"Job\": Die blockweise Aktualisierung in ZIP-Dateien kann nicht mit einer "
       u"Größenbegrenzung der ZIP-Dateien (1048576 Bytes) verwendet werden. Bitte entfernen Sie "
       u"die Größenbegrenzung oder die blockweise Aktualisierung."},
      {"share copying with a URL side",
       [](TPrepProfile& A) {
         A.SharesFlag = 2;
         A.RealRightPath = u"ftp://host/dir";
         A.SetSideCapabilities(true, CapabilitiesOfSide(A.RealRightPath, A.RightFTPSettings));
       },
       u"Netzwerkfreigaben können nicht verarbeitet werden, wenn Sie zugewiesene\n"
       u"Laufwerksbuchstaben angeben. Bitte verwenden Sie stattdessen einen UNC-\n"
       u"Pfad wie z. B. \\\\backupserver\\c\\ordner!"},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.Name);
    TPrepProfile A{u"Job"};
    F.Setup(A);
    A.ProgressPrefix = u"[1] ";
    R.Set(A);
    EXPECT_FALSE(A.PrepareSyncAndFileLists(true));
    EXPECT_EQ(A.NotStartedMsg, R.Message);
    EXPECT_EQ(A.LastRunReport, u"[1] " + R.Message);
    EXPECT_TRUE(A.LastRunReportSet);
    EXPECT_EQ(A.WellRun, wrNo);
    EXPECT_TRUE(A.Failed);
    EXPECT_TRUE(!A.FileList || A.FileList->empty()) << "the list was built";
    EXPECT_FALSE(A.LastBusy);
    // The step notice carries the last run's time, code 1 and the report.
    EXPECT_NE(A.LastStepMsg.find(u"\x01[1] " + R.Message), UnicodeString::npos);
  }
}

// The user's answers to the questions and warnings of the settings checks.
struct TAnswers {
  int Answer = 0; // 1 yes, 0 no, -1 cancel
  std::vector<UnicodeString> Questions, Warnings;
  TAnswers() {
    SetDecisionHook(this, [](void* D, const UnicodeString& Text, const UnicodeString&, bool, bool,
                             int32_t, bool& Result, TAbortFlagRef) {
      auto* A = static_cast<TAnswers*>(D);
      A->Questions.push_back(Text);
      Result = A->Answer == 1;
      UserCancelled = A->Answer < 0;
      return true;
    });
    SetWarningHook(this, [](void* D, const UnicodeString& W, TAbortFlagRef) {
      static_cast<TAnswers*>(D)->Warnings.push_back(W);
    });
  }
  ~TAnswers() {
    UnregisterUserIOHooks(this);
    UserCancelled = false;
  }
};

// Daily folders want one direction only: the attended user is asked.
TEST_F(SyncProfileRunPrep, DirectionQuestionOfDailyFolders) {
  struct Row {
    int Answer;
    bool Started, LeftToRight, RightToLeft;
  } Rows[] = {{1, true, true, false}, {0, true, true, true}, {-1, false, true, true}};
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.Answer);
    TAnswers Answers;
    Answers.Answer = R.Answer;
    TPrepProfile A{u"Daily"};
    F.Setup(A);
    A.RunningUnattended = false;
    A.CreateNewFolderEachDay = true;
    A.RightToLeft = true;
    EXPECT_EQ(A.CheckSettingsBeforePreparation(), R.Started);
    ASSERT_EQ(Answers.Questions.size(), 1u);
    EXPECT_EQ(Answers.Questions[0].rfind(u"Die Option \"Rechts pro Lauf neuen Ordner erstellen\" "
                                         u"sollte nur mit der \nKopierrichtung links nach rechts",
                                         0),
              0u);
    EXPECT_EQ(A.LeftToRight, R.LeftToRight);
    EXPECT_EQ(A.RightToLeft, R.RightToLeft);
    if (!R.Started) {
      EXPECT_EQ(A.NotStartedMsg, u"Conflicting Settings / Copying Direction");
    }
    EXPECT_TRUE(Answers.Warnings.empty());
  }
  // Unattended nobody is asked.
  TAnswers Answers;
  TPrepProfile U{u"Daily"};
  F.Setup(U);
  U.CreateNewFolderEachDay = true;
  U.RightToLeft = true;
  EXPECT_TRUE(U.CheckSettingsBeforePreparation());
  EXPECT_TRUE(Answers.Questions.empty());
}

// Refusals and corrections warn only an attended user; daily folders with
// packages unzipped remotely warn in any case.
TEST_F(SyncProfileRunPrep, WarningsOnlyWhenAttended) {
  for (bool Unattended : {true, false}) {
    SCOPED_TRACE(Unattended);
    TAnswers Answers;
    TPrepProfile A{u"Warn"};
    F.Setup(A);
    A.RunningUnattended = Unattended;
    A.CreateNewFolderEachDay = A.UseZIPPackages = A.UseRemoteUnzipService = true;
    A.MultipleVersions = true;
    EXPECT_TRUE(A.CheckSettingsBeforePreparation());
    EXPECT_FALSE(A.CreateNewFolderEachDay);
    EXPECT_FALSE(A.MultipleVersions);
    ASSERT_EQ(Answers.Warnings.size(), Unattended ? 1u : 2u);
    EXPECT_EQ(Answers.Warnings.back().rfind(u"Die Optionen \"Rechts pro Lauf neuen Ordner", 0), 0u);
  }
}

// Only a limit that would split the archives refuses slice-wise zip
// backups; without slice-wise backups a limit splits the archives as asked.
TEST_F(SyncProfileRunPrep, ArchiveSizeLimitsThatSliceWiseZipBackupsKeep) {
  struct Row {
    const char* Name;
    int64_t Limit;
    bool Partial;
    bool Zip;
    bool RightToLeftOnly;
  } Rows[] = {
      {"no limit", 0, true, true, false},
      {"1024 bytes gives no volumes", 1024, true, true, false},
      {"1 TiB and more is no limit", int64_t(1) << 40, true, true, false},
      {"a limit without block-level updating", 1 << 20, false, true, false},
      {"a limit without own archives", 1 << 20, true, false, false},
      {"a limit for copies to the left only", 1 << 20, true, true, true},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.Name);
    TPrepProfile A{u"Job"};
    F.Setup(A);
    A.MaxPackageSize = R.Limit;
    A.PartialFileUpdating = R.Partial;
    A.CompressIndividuallyR = R.Zip;
    if (R.RightToLeftOnly) {
      A.LeftToRight = false;
      A.RightToLeft = true;
    }
    EXPECT_TRUE(A.CheckSettingsBeforePreparation()) << S(A.NotStartedMsg);
  }
}

TEST_F(SyncProfileRunPrep, ContradictionsAreCorrectedSilently) {
  P.StoredVersionsFolder = P.RealRightPath;
  P.MonitorChanges = P.ScheduledNormally = true;
  P.Mins = 3;
  P.Secs = 20;
  P.MaxParallelCopiers = 150;
  P.EncryptionLevel = 5;
  P.CacheSource = true; // with one direction only and no destination cache it stays
  ASSERT_TRUE(P.CheckSettingsBeforePreparation());
  EXPECT_EQ(P.StoredVersionsFolder, u"Older");
  EXPECT_EQ(P.Mins, 5);
  EXPECT_EQ(P.Secs, 0);
  EXPECT_EQ(P.MaxParallelCopiers, 100);
  EXPECT_TRUE(P.CompressIndividuallyR);
  EXPECT_TRUE(P.CacheSource);

  TPrepProfile Z{u"Zip"};
  F.Setup(Z);
  Z.UseZIPPackages = true;
  Z.MaxParallelCopiers = 8;
  Z.MultipleVersions = true;
  Z.PartialFileUpdating = true;
  ASSERT_TRUE(Z.CheckSettingsBeforePreparation());
  EXPECT_EQ(Z.MaxParallelCopiers, 1);
  EXPECT_FALSE(Z.MultipleVersions);
  EXPECT_FALSE(Z.PartialFileUpdating);
}

// Case-different paths are one path unless the thread compares case.
TEST_F(SyncProfileRunPrep, PathsDifferingOnlyInCase) {
  P.RealRightPath = UTF8Decode(F.Tmp.File("LEFT"));
  P.RealLeftPath = UTF8Decode(F.Tmp.File("left"));
  SetCaseSensitiveMode(true);
  EXPECT_TRUE(P.CheckSettingsBeforePreparation());
  SetCaseSensitiveMode(false);
  EXPECT_FALSE(P.CheckSettingsBeforePreparation());
  SetCaseSensitiveMode(false);
}

TEST_F(SyncProfileRunPrep, WrongRightVolumeLabelRefuses) {
  P.MustBeVol = u"BACKUP-DISK-7";
  EXPECT_FALSE(P.PrepareSyncAndFileLists(true));
  EXPECT_EQ(P.LastRunReport, u"Falsche Volumenbezeichnung rechts");
  EXPECT_EQ(P.WellRun, wrNo);
  EXPECT_TRUE(P.Failed);
  EXPECT_TRUE(!P.FileList || P.FileList->empty());
}

TEST_F(SyncProfileRunPrep, WholePreparationIntoTheDecidedList) {
  ASSERT_TRUE(P.PrepareSyncAndFileLists(true)) << UTF8Encode(P.LastRunReport);
  ASSERT_NE(P.FileList, nullptr);
  ASSERT_EQ(P.FileList->size(), 1u);
  EXPECT_EQ((*P.FileList)[0]->CopyMode, cmLeftToRight);
  EXPECT_EQ(P.NotStartedMsg, u"Preview Prepared");
  EXPECT_EQ(P.RunPhase, rpPreparingSyncPreview);
  EXPECT_EQ(P.WellRun, wrUnknown);
  EXPECT_EQ(P.LeftFileCountToCopy, 1);
  EXPECT_NE(P.Selection, nullptr);
  EXPECT_EQ(P.LastStepMsg, u"Vorbereitungen abgeschlossen");
  EXPECT_FALSE(P.LastBusy);
}

// A failure inside the preparation ends as a failed run with a report,
// never as a run that may go on.
TEST_F(SyncProfileRunPrep, FailureInsideReachesTheResult) {
  P.OnDump = [](const UnicodeString& Msg) {
    if (Msg == u"After BuildFileList") throw Exception(u"listing broke");
  };
  EXPECT_FALSE(P.PrepareSyncAndFileLists(true));
  EXPECT_EQ(P.WellRun, wrNo);
  EXPECT_TRUE(P.Failed);
  EXPECT_NE(P.NotStartedMsg.find(u"Error listing broke"), UnicodeString::npos);
  EXPECT_NE(P.LastRunReport.find(u"listing broke"), UnicodeString::npos);
  EXPECT_FALSE(P.ExceptionReport.empty());
  EXPECT_EQ(P.LastStepMsg, u"Vorbereitungen abgeschlossen");
}

// A missing base folder fails the build: the failure report, not success.
TEST_F(SyncProfileRunPrep, MissingBaseFolderFails) {
  P.RealLeftPath = P.StoredLeftPath = UTF8Decode(F.Tmp.File("gone"));
  EXPECT_FALSE(P.PrepareSyncAndFileLists(true));
  EXPECT_EQ(P.WellRun, wrNo);
  EXPECT_TRUE(P.Failed);
  EXPECT_TRUE(P.LastRunReportSet);
  EXPECT_FALSE(P.LastRunReport.empty());
}

} // namespace
