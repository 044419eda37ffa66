#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "SyncFileStuffTexts.h"
#include "SyncResults.h"

namespace {

bool NoIgnore = false;
bool Ignore = true;

std::string Utf8(const UnicodeString& S) {
  return UTF8Encode(S);
}

struct TReportCase {
  const char* What;
  void (*Set)(tSyncResults&);
  bool Integrity;
  const char* Expected;
};

TEST(SyncResults, ResultLineTable) {
  const TReportCase Cases[] = {
      {"fresh", [](tSyncResults&) {}, false, "Es gab nichts zu tun."},
      {"3 of 5, no limit",
       [](tSyncResults& R) {
         R.Clear(5, 0, 0, 0, 0);
         R.FilesCopiedL2R = 3;
       },
       false, "UNVOLLSTÄNDIG: 3 kopiert von 5"},
      {"3 of 5, time window",
       [](tSyncResults& R) {
         R.Clear(5, 0, 0, 0, 0);
         R.FilesCopiedL2R = 3;
         R.AbortedDueToTimeWindow = true;
       },
       false, "Ende des Zeitfensters: 3 kopiert von 5"},
      {"3 of 5, CopyOnly 3",
       [](tSyncResults& R) {
         R.Clear(2, 3, 3, 0, 0);
         R.FilesCopiedR2L = 3;
       },
       false, "Nur 3 kopiert von 5"},
      {"integrity test",
       [](tSyncResults& R) {
         R.Clear(9, 0, 0, 0, 0);
         R.FilesCopiedL2R = 7;
         R.BytesCopiedL2R = 5000;
       },
       true, "7 überprüft"},
      {"folders created then removed: the last wins",
       [](tSyncResults& R) {
         R.FoldersCreatedR = 2;
         R.FoldersRemovedL = 1;
       },
       false, "1 Ordner entf."},
      {"1 of 4 deletions",
       [](tSyncResults& R) {
         R.Clear(0, 0, 0, 1, 3);
         R.FilesDeletedL = 1;
       },
       false, "UNVOLLSTÄNDIG: 0 kopiert, 1 gelöscht von 4"},
      {"package error replaces, later parts appended",
       [](tSyncResults& R) {
         R.FilesCopiedL2R = 4;
         R.ErrorsCopyingPackage = true;
         R.Conflicts = 2;
         R.FilesMovedR = 1;
         R.FilesWithErrors = 3;
       },
       false,
       "Fehler beim Kopieren der ZIP-Archive zum Zielrechner. Vorgang unvollständig!, 2 "
       "Konflikte, 1 verschoben, Fehler bei 3 Dateien"},
      {"one conflict",
       [](tSyncResults& R) {
         R.FilesCopiedL2R = 1;
         R.Conflicts = 1;
       },
       false, "1 kopiert, 1 Konflikt"},
      {"failed paths", [](tSyncResults& R) { R.FailedPaths = true; }, false,
       "PFADE NICHT VERFÜGBAR, 0 kopiert"},
      {"renames, permission missing",
       [](tSyncResults& R) {
         R.FilesRenamedL = 2;
         R.FoldersRenamedR = 1;
         R.SecurityCopied = 4;
         R.ConfirmationsMissing = 1;
       },
       false,
       "0 kopiert, 2 umbenannt, 1 Ordner umbenannt, 4 Berechtigungen kopiert, Erlaubnis fehlt im "
       "Profil"},
  };
  for (const auto& C : Cases) {
    tSyncResults R(NoIgnore);
    C.Set(R);
    EXPECT_EQ(Utf8(R.GetResultReportString(C.Integrity)), C.Expected) << C.What;
  }
}

TEST(SyncResults, IgnoredDeletionErrorsKeepTheLineComplete) {
  tSyncResults R(Ignore);
  R.Clear(0, 0, 0, 1, 3);
  R.FilesDeletedL = 1;
  EXPECT_EQ(Utf8(R.GetResultReportString(false)), "0 kopiert, 1 gelöscht");
}

TEST(SyncResults, AbsentObjectAndFreshText) {
  EXPECT_EQ(Utf8(ResultReportString(nullptr, false)), "Profilausführung abgeschlossen.");
  EXPECT_EQ(Utf8(ResultsAsText(nullptr)), "");
  tSyncResults R(NoIgnore);
  EXPECT_EQ(Utf8(R.AsText()), "Es gab nichts zu tun.");
}

TEST(SyncResults, AsTextRowsInOrder) {
  tSyncResults R(NoIgnore);
  R.FilesCopiedL2R = 2;
  R.FilesDeletedR = 1;
  R.FilesReplacedL = 5;
  R.Conflicts = 3;
  R.SecsFastestFile = 0.4;
  R.SecsSlowestFile = 1.5;
  R.TotalSecsUsed = 2;
  R.TotalFilesCounted = 4;
  const std::string T = Utf8(R.AsText());
  const std::string Expected = "Rechts hinzugefügt: 2 (" + Utf8(FormatByteSize(0, u"")) + ")\n" +
                               "Rechts gelöscht: 1 (" + Utf8(FormatByteSize(0, u"")) + ")\n" +
                               "Links ersetzte Dateien:  5\n"
                               "Konflikte bei Dateien:   3\n"
                               "\n"
                               "Durchschnittszeit pro Datei    : 0.5 s\n"
                               "Kürzeste Kopierzeit einer Datei: 0.4 s\n"
                               "Längste Kopierzeit einer Datei : 1.5 s\n";
  // The decimal separator follows the locale's; compare with '.' in both.
  std::string Got = T;
  for (char& c : Got)
    if (c == ',') c = '.';
  EXPECT_EQ(Got, Expected);
}

TEST(SyncResults, AddMergesRetriesAndSumsOtherwise) {
  tSyncResults A(NoIgnore), O(NoIgnore);
  A.Clear(10, 0, 0, 0, 0);
  A.FilesCopiedL2R = 8;
  O.Clear(2, 0, 0, 0, 0);
  O.FilesCopiedL2R = 2;
  A.Add(O, true, true);
  EXPECT_EQ(A.LeftFileCountToCopy, 10);
  EXPECT_EQ(A.FilesCopiedL2R, 10);
  EXPECT_EQ(Utf8(A.GetResultReportString(false)), "10 kopiert");

  tSyncResults B(NoIgnore);
  B.Clear(10, 0, 0, 0, 0);
  B.FilesCopiedL2R = 8;
  B.Conflicts = 4;
  O.Conflicts = 2;
  B.Add(O, false, false);
  EXPECT_EQ(B.LeftFileCountToCopy, 12);
  EXPECT_EQ(B.Conflicts, 4);

  // A retry that left deletions undone keeps the larger plan.
  tSyncResults C(NoIgnore), D(NoIgnore);
  C.Clear(0, 0, 0, 5, 0);
  C.FilesDeletedL = 1;
  D.Clear(0, 0, 0, 4, 0);
  D.FilesDeletedL = 2;
  C.Add(D, true, true);
  EXPECT_EQ(C.LeftFileCountToDelete, 5);
  EXPECT_EQ(C.FilesDeletedL, 3);
}

TEST(SyncResults, ThirtyTwoBitSumsRaiseInsteadOfWrapping) {
  tSyncResults A(NoIgnore), O(NoIgnore);
  A.FilesCopiedL2R = 2147483000;
  O.FilesCopiedL2R = 1000;
  EXPECT_THROW(A.Add(O, false, true), EIntOverflow);
}

TEST(SyncResults, CountersChangedUnderTheLockAddUp) {
  tSyncResults R(NoIgnore);
  std::vector<std::thread> Threads;
  for (int t = 0; t < 4; ++t)
    Threads.emplace_back([&R] {
      for (int i = 0; i < 10000; ++i) {
        TResultsChanging Hold(&R);
        ++R.FilesCopiedL2R;
        R.BytesCopiedL2R += 3;
      }
    });
  for (auto& T : Threads)
    T.join();
  EXPECT_EQ(R.FilesCopiedL2R, 40000);
  EXPECT_EQ(R.BytesCopiedL2R, 120000);
  TResultsChanging NoObject(nullptr);
}

} // namespace
