// The records notifications keep of the runs of a profile start: the sums
// over parts and tries, and the result text each run reports.
#include <gtest/gtest.h>

#include "../PointDecimals.h"
#include "SyncNotificationRecords.h"

namespace {

bool NoIgnore = false;

std::string Utf8(const UnicodeString& S) {
  return UTF8Encode(S);
}

// One run record: its try, what it planned and did.
struct TRun {
  int32_t Try;
  int32_t Planned, Copied, Errors;
  int64_t Bytes;
  int32_t Conflicts = 0;
};

class NotificationRecords : public ::testing::Test {
protected:
  const TPointDecimals Point;

  static tProfileRunInfo* Add(tProfileSummaryInfo& S, const TRun& R) {
    tProfileRunInfo* I = S.AddRunInfo();
    I->RunNumber = R.Try;
    I->SR->Clear(R.Planned, 0, 0, 0, 0);
    I->SR->FilesCopiedL2R = R.Copied;
    I->SR->BytesCopiedL2R = R.Bytes;
    I->SR->FilesWithErrors = R.Errors;
    I->SR->Conflicts = R.Conflicts;
    return I;
  }
};

TEST_F(NotificationRecords, TheRunsOfAStartAddUp) {
  const struct {
    const char* What;
    std::vector<TRun> Runs;
    const char* Line;
  } Cases[] = {
      {"no runs", {}, "Es gab nichts zu tun."},
      // 8 of 10, then the retry copies the 2 left: 10 of 10.
      {"a retry finishes the job",
       {{1, 10, 8, 2, 8192}, {2, 2, 2, 0, 2048}},
       "10 kopiert (10.0kB)"},
      // The retry fails on the same file: it is one file with an error.
      {"a retry fails again",
       {{1, 3, 2, 1, 1024}, {2, 1, 0, 1, 0}},
       "UNVOLLSTÄNDIG: 2 kopiert (1.0kB) von 3, Fehler bei 1 Dateien"},
      // Two parts of one try are two halves of one job.
      {"parts of one try are summed",
       {{1, 4, 4, 0, 1024}, {1, 6, 5, 1, 1024}},
       "UNVOLLSTÄNDIG: 9 kopiert (2.0kB) von 10, Fehler bei 1 Dateien"},
      // A conflict found again by the retry is one conflict.
      {"conflicts are not counted twice",
       {{1, 1, 1, 0, 0, 1}, {2, 0, 0, 0, 0, 1}},
       "1 kopiert, 1 Konflikt"},
  };
  for (const auto& C : Cases) {
    tProfileSummaryInfo S(NoIgnore);
    for (const TRun& R : C.Runs)
      Add(S, R);
    S.CompileInformation();
    EXPECT_EQ(Utf8(S.SR->GetResultReportString(false)), C.Line) << C.What;
    // Compiling again gives the same sums.
    S.CompileInformation();
    EXPECT_EQ(Utf8(S.SR->GetResultReportString(false)), C.Line) << C.What << " (again)";
  }
}

TEST_F(NotificationRecords, TheSummaryFlagsAndCounts) {
  tProfileSummaryInfo S(NoIgnore);
  EXPECT_EQ(S.Runs.size(), 0u);
  tProfileRunInfo* A = Add(S, {1, 1, 0, 1, 0});
  EXPECT_EQ(A->SummaryInfo, &S);
  A->ErrorHasOccurred = A->WillBeReRun = true;
  A->PackagesCopied = 2;
  A->PackageBytesCopied = 300;
  A->SR->ErrorsCopyingPackage = true;
  A->FailedPaths = std::make_unique<TThreadsafeStringList>(u"FailedPaths");
  A->FailedPaths->Add(u"/gone");
  S.CompileInformation();
  EXPECT_TRUE(S.SR->ErrorsCopyingPackage);
  EXPECT_TRUE(S.GotFailedPaths);
  // The failed run is run again: no failure of the whole yet.
  EXPECT_FALSE(S.ErrorHasOccurred);

  tProfileRunInfo* B = Add(S, {2, 1, 1, 0, 10});
  B->CompletedPreviousPackageTransfer = true;
  B->PackagesCopied = 1;
  B->IncompleteDiskFull = B->RunningWithoutDeletions = true;
  S.CompileInformation();
  EXPECT_EQ(S.PackagesCopied, 3);
  EXPECT_EQ(S.PackageBytesCopied, 300);
  EXPECT_TRUE(S.IncompleteDiskFull);
  EXPECT_TRUE(S.RunningWithoutDeletions);
  // The second run carried the packages the first could not.
  EXPECT_FALSE(S.SR->ErrorsCopyingPackage);
  EXPECT_FALSE(S.ErrorHasOccurred);

  // Unless the second run has its own package error.
  B->SR->ErrorsCopyingPackage = true;
  B->ErrorHasOccurred = true;
  S.CompileInformation();
  EXPECT_TRUE(S.SR->ErrorsCopyingPackage);
  EXPECT_TRUE(S.ErrorHasOccurred);
}

TEST_F(NotificationRecords, AddingFromARecordOn) {
  tProfileSummaryInfo S(NoIgnore);
  Add(S, {1, 5, 5, 0, 5120});
  Add(S, {1, 2, 1, 1, 1024});
  Add(S, {2, 1, 1, 0, 1024});
  tSyncResults Since(NoIgnore);
  S.AddRunResults(Since, 1);
  EXPECT_EQ(Utf8(Since.GetResultReportString(false)), "2 kopiert (2.0kB)");
}

TEST_F(NotificationRecords, TheResultTextOfARun) {
  const struct {
    const char* What;
    void (*Set)(tProfileSummaryInfo&, tProfileRunInfo&);
    const char* Text;
  } Cases[] = {
      {"counters",
       [](tProfileSummaryInfo&, tProfileRunInfo& R) {
         R.SR->FilesCopiedL2R = 1;
         R.SR->BytesCopiedL2R = 2048;
         R.LastRunReport = u"1 kopiert (2.0kB)";
       },
       "Rechts hinzugefügt: 1 (2.0kB)\n\n"},
      {"nothing counted: the result line",
       [](tProfileSummaryInfo&, tProfileRunInfo& R) {
         R.LastRunReport = u"Nicht gestartet: Ende des Zeitfensters";
       },
       "Nicht gestartet: Ende des Zeitfensters"},
      {"no results: the result line",
       [](tProfileSummaryInfo&, tProfileRunInfo& R) {
         R.SR.reset();
         R.LastRunReport = u"FEHLER (Run): x";
       },
       "FEHLER (Run): x"},
      {"packages without their setting say nothing of them",
       [](tProfileSummaryInfo&, tProfileRunInfo& R) {
         R.PackagesCopied = 2;
         R.LastRunReport = u"Es gab nichts zu tun.";
       },
       "Es gab nichts zu tun."},
      {"packages copied",
       [](tProfileSummaryInfo& S, tProfileRunInfo& R) {
         S.UseZIPPackages = true;
         R.PackagesCopied = 2;
         R.PackageBytesCopied = 4096;
         R.LastRunReport = u"Es gab nichts zu tun.";
       },
       "Es gab nichts zu tun.\nNumber of ZIP packages copied to destination: 2 (4096 Bytes)\n"},
      {"package errors",
       [](tProfileSummaryInfo& S, tProfileRunInfo& R) {
         S.UseZIPPackages = true;
         R.SR->ErrorsCopyingPackage = true;
         R.LastRunReport = u"x";
         R.PackagesCopied = 1;
       },
       "Fehler beim Kopieren der ZIP-Archive zum Zielrechner. Vorgang unvollständig!\n"
       "Fehler beim Kopieren der ZIP-Archive zum Zielrechner. Vorgang unvollständig!\n"
       "Number of ZIP packages copied to destination: 1\n"},
  };
  for (const auto& C : Cases) {
    tProfileSummaryInfo S(NoIgnore);
    tProfileRunInfo* R = S.AddRunInfo();
    C.Set(S, *R);
    // Without a profile no unzip service is asked.
    EXPECT_EQ(Utf8(R->GetResults(nullptr)), C.Text) << C.What;
  }
}

} // namespace
