#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "../PointDecimals.h"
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

// The texts with the point as decimal separator, whatever the machine's.
class SyncResultsTexts : public ::testing::Test {
protected:
  const TPointDecimals Point;
  // Label padded with blanks to Width characters (counted as characters,
  // not bytes), as the report's columns are.
  static std::string Pad(const std::u16string& Label, size_t Width) {
    std::u16string L = Label;
    L.resize(std::max(Width, L.size()), u' ');
    return UTF8Encode(UnicodeString(L));
  }
};

TEST_F(SyncResultsTexts, ResultLinesWithTheirSizes) {
  const TReportCase Cases[] = {
      {"12 copied, 3.4 MB",
       [](tSyncResults& R) {
         R.Clear(12, 0, 0, 0, 0);
         R.FilesCopiedL2R = 12;
         R.BytesCopiedL2R = 3565158; // 3.39999 MB
       },
       false, "12 kopiert (3.4MB)"},
      {"both ways add up",
       [](tSyncResults& R) {
         R.Clear(1, 1, 0, 0, 0);
         R.FilesCopiedL2R = 1;
         R.FilesCopiedR2L = 1;
         R.BytesCopiedL2R = 2048;
         R.BytesCopiedR2L = 1024;
       },
       false, "2 kopiert (3.0kB)"},
      {"3 of 5 in the time window",
       [](tSyncResults& R) {
         R.Clear(5, 0, 0, 0, 0);
         R.FilesCopiedL2R = 3;
         R.BytesCopiedL2R = 1572864;
         R.AbortedDueToTimeWindow = true;
       },
       false, "Ende des Zeitfensters: 3 kopiert (1.5MB) von 5"},
      {"unavailable paths and incomplete: both prefixes, the incomplete one first",
       [](tSyncResults& R) {
         R.Clear(5, 0, 0, 0, 0);
         R.FilesCopiedL2R = 2;
         R.FailedPaths = true;
       },
       false, "UNVOLLSTÄNDIG: PFADE NICHT VERFÜGBAR, 2 kopiert von 5"},
      {"an error of two planned",
       [](tSyncResults& R) {
         R.Clear(2, 0, 0, 0, 0);
         R.FilesCopiedL2R = 1;
         R.BytesCopiedL2R = 5;
         R.FilesWithErrors = 1;
       },
       false, "UNVOLLSTÄNDIG: 1 kopiert (0.0kB) von 2, Fehler bei 1 Dateien"},
      {"deletions done",
       [](tSyncResults& R) {
         R.Clear(0, 0, 0, 0, 2);
         R.FilesDeletedR = 2;
       },
       false, "0 kopiert, 2 gelöscht"},
      {"only older versions removed",
       [](tSyncResults& R) {
         R.FoldersCreatedL = 1;
         R.OlderVersionsDeletedR = 3;
       },
       false, "3 ältere Versionen entfernt"},
      {"both package errors",
       [](tSyncResults& R) {
         R.ErrorsCreatingPackage = true;
         R.ErrorsCopyingPackage = true;
       },
       false,
       "Fehler beim Erstellen der ZIP-Archive im Ordner TEMP und beim Kopieren zum Zielrechner. "
       "Vorgang vermutlich unvollständig!"},
      {"creating a package failed", [](tSyncResults& R) { R.ErrorsCreatingPackage = true; }, false,
       "Fehler beim Erstellen der ZIP-Archive im Ordner TEMP. Vorgang vermutlich unvollständig!"},
  };
  for (const auto& C : Cases) {
    tSyncResults R(NoIgnore);
    C.Set(R);
    EXPECT_EQ(Utf8(R.GetResultReportString(C.Integrity)), C.Expected) << C.What;
  }
}

TEST_F(SyncResultsTexts, EveryRowOfTheTableInItsPlace) {
  tSyncResults R(NoIgnore);
  R.FilesCopiedR2L = 1;
  R.BytesCopiedR2L = 1536;
  R.CompressedBytesCopiedR2L = 512;
  R.FilesCopiedL2R = 2;
  R.BytesCopiedL2R = 3145728;
  R.FilesMovedL = 1;
  R.BytesMovedL = 2048;
  R.FoldersRenamedR = 2;
  R.FilesDeletedL = 3;
  R.BytesDeletedL = 10240;
  R.FilesRenamedR = 1;
  R.FoldersCreatedL = 4;
  R.FoldersRemovedR = 5;
  R.FilesWithErrors = 6;
  R.FilesReplacedR = 7;
  R.OlderVersionsDeletedR = 8;
  R.Conflicts = 9;
  R.TotalBytesSkippedInPartialUpdating = 1048576;
  R.TotalBytesCopiedInPartialUpdating = 4096;
  R.TotalSecsUsed = 3.0;
  R.TotalFilesCounted = 5;
  R.SecsFastestFile = 0.2;
  R.SecsSlowestFile = 1.5;
  R.TotalBytesActuallyCopied = 3072000;
  R.BytesPSSlowestFile = 51200;
  R.BytesPSFastestFile = 2097152;
  FTPRestartAttempts = 2;
  const std::string Expected =
      "Links hinzugefügt: 1 (1.5kB / 0.5kB)\n"
      "Rechts hinzugefügt: 2 (3.0MB)\n"
      "Links verschoben: 1 (2.0kB)\n"
      "Rechts umbenannte oder verschobene Ordner: 2\n"
      "Links gelöscht: 3 (10.0kB)\n"
      "Rechts umbenannt: 1\n"
      "Links erstellte Ordner: 4\n"
      "Rechts entfernte Ordner: 5\n"
      "Fehler bei 6 Dateien.\n"
      "Rechts ersetzte Dateien: 7\n" +
      Pad(u"Ältere Versionen entfernt", 31) + ": 8\n" + Pad(u"Konflikte bei Dateien:", 25) +
      "9\n"
      "\n" +
      Pad(u"Durch partielles Kopieren gesparter Transferumfang", 50) + ": 1.0MB\n" +
      Pad(u"Verbleibender tatsächlicher Transfer", 50) +
      ": 4.0kB\n"
      "\n" +
      Pad(u"Durchschnittszeit pro Datei", 31) + ": 0.6 s\n" +
      "Kürzeste Kopierzeit einer Datei: 0.2 s\n"
      "Längste Kopierzeit einer Datei : 1.5 s\n"
      "\n"
      "Durchschnittliche Transferrate pro Datei : 1000.0 kB/sec\n" +
      Pad(u"Langsamste Transferrate", 41) + ": 50.0 kB/sec\n" +
      Pad(u"Schnellste Transferrate", 41) + ": 2048.0 kB/sec\n" +
      "Für die schnellste/langsamste Transferrate wurden nur Dateien ab 1kb berücksichtigt.\n"
      "\n" +
      Pad(u"FTP-Neustartversuche", 41) + ": 2";
  EXPECT_EQ(Utf8(R.AsText()), Expected);
  // Clear starts the thread's count anew.
  R.Clear(0, 0, 0, 0, 0);
  EXPECT_EQ(FTPRestartAttempts, 0);
  EXPECT_EQ(Utf8(R.AsText()), "Es gab nichts zu tun.");
}

TEST_F(SyncResultsTexts, ReplacedFilesOnTheLeftAndOneRate) {
  tSyncResults R(NoIgnore);
  R.FilesReplacedL = 2;
  R.BytesPSFastestFile = 10240;
  const std::string Expected = "Links ersetzte Dateien:  2\n"
                               "\n" +
                               Pad(u"Schnellste Transferrate", 41) +
                               ": 10.0 kB/sec\n"
                               "Für die schnellste/langsamste Transferrate wurden nur Dateien "
                               "ab 1kb berücksichtigt.\n";
  EXPECT_EQ(Utf8(R.AsText()), Expected);
}

TEST(SyncResults, AssignCopiesEverything) {
  tSyncResults A(NoIgnore), B(Ignore);
  A.Clear(4, 3, 2, 1, 5);
  A.FilesCopiedL2R = 3;
  A.BytesCopiedR2L = 77;
  A.Conflicts = 2;
  A.SecsFastestFile = 0.5;
  A.BytesPSSlowestFile = 900;
  A.FailedPaths = true;
  A.ErrorsCopyingPackage = true;
  B.FilesWithErrors = 9;
  B.AbortedDueToTimeWindow = true;
  FTPRestartAttempts = 3;
  B.Assign(A);
  EXPECT_EQ(FTPRestartAttempts, 3);
  EXPECT_EQ(B.LeftFileCountToCopy, 4);
  EXPECT_EQ(B.RightFileCountToCopy, 3);
  EXPECT_EQ(B.CopyOnly, 2);
  EXPECT_EQ(B.LeftFileCountToDelete, 1);
  EXPECT_EQ(B.RightFileCountToDelete, 5);
  EXPECT_EQ(B.FilesCopiedL2R, 3);
  EXPECT_EQ(B.BytesCopiedR2L, 77);
  EXPECT_EQ(B.Conflicts, 2);
  EXPECT_EQ(B.FilesWithErrors, 0);
  EXPECT_EQ(B.SecsFastestFile, 0.5);
  EXPECT_EQ(B.BytesPSSlowestFile, 900);
  EXPECT_TRUE(B.FailedPaths);
  EXPECT_TRUE(B.ErrorsCopyingPackage);
  EXPECT_FALSE(B.AbortedDueToTimeWindow);
  FTPRestartAttempts = 0;
}

TEST(SyncResults, SideLetters) {
  EXPECT_EQ(SideLetter(0), "L");
  EXPECT_EQ(SideLetter(1), "R");
  EXPECT_THROW(SideLetter(2), Exception);
  EXPECT_THROW(SideLetter(-1), Exception);
}

} // namespace
