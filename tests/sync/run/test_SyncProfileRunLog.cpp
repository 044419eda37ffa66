// The run log: the result words that end action lines, the error lines for
// the host, the summary section at the end, renaming by the result and the
// pruning of old logs, on real log files in a temp folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "SyncProfileEvents.h"
#include "../SyncProfileRunTestSupport.h"
#include "SyncResults.h"
#include "SyncProfileSettingsDefaults.h"

namespace {

// Each test works on a profile with a fixed start time, which makes the log names predictable. The
// program settings and the switch for names without spaces are global, so TearDown puts them back;
// otherwise one test's values would leak into the next.
class SyncProfileRunLog : public ::testing::Test {
protected:
  void SetUp() override {
    Saved = ProgramSettings;
    F.Setup(P);
    P.StartedAt = EncodeDateTime(2026, 12, 17, 7, 8, 9, 0);
  }
  void TearDown() override {
    ProgramSettings = Saved;
    NoSpacesInLogFilenames = false;
  }
  // The bytes of the only log file in the folder.
  std::string OnlyLog() {
    // The count is checked with EXPECT because ASSERT can't be used in a function that returns a
    // value. With no log at all the result is an empty string, so N[0] is never read out of range.
    const std::vector<std::string> N = F.LogNames();
    EXPECT_EQ(N.size(), 1u);
    return N.empty() ? std::string() : ReadFileText(F.Logs + "/" + N[0]);
  }
  static size_t Count(const std::string& S, const std::string& Sub) {
    size_t n = 0;
    for (size_t p = S.find(Sub); p != std::string::npos; p = S.find(Sub, p + 1))
      ++n;
    return n;
  }

  tProgramSettings Saved;
  TRunTestFolders F;
  TRunTestProfile P{u"Job"};
};

// A code of 0 just ends the line. Any other puts its text on a new line, indented by 20 blanks.
// Codes 98 and 99 take their words from LastErrorMsg with the line breaks removed and nothing put
// in their place, so "zip\r\nbroken" becomes "zipbroken".
TEST_F(SyncProfileRunLog, ResultCodesEndTheActionLine) {
  const std::string Indent = "\n" + std::string(20, ' ');
  struct Row {
    int64_t Code;
    const char* ErrorMsg;
    std::string Expected;
  } Rows[] = {
      {0, "", "\n"},
      {98, "zip\r\nbroken", Indent + "** ZIP FEHLER: zipbroken **\n"},
      {99, "no\r\nlogin", Indent + "** FTP FEHLER: nologin **\n"},
      {100, "", Indent + "** FEHLER: Lesefehler **\n"},
      {101, "", Indent + "** FEHLER: Ziel voll, geschützt, oder Zieldatei ist geöffnet **\n"},
      {217, "", Indent + "* FEHLER 217 *\n"},
  };
  // Formula 2 names the log after the profile alone, so it can be read as Job.log without knowing
  // the start time.
  P.Formula = 2;
  P.StartLogging();
  ASSERT_TRUE(ThreadRunLogOpen());
  std::string Expected;
  for (const Row& R : Rows) {
    P.LastErrorMsg = UTF8Decode(R.ErrorMsg);
    // Write leaves the line open; the call after it has to finish the line, with or without an
    // error text.
    ThreadRunLog().Write(u"LÖSCHEN a");
    P.LogWriteLnOrErrorCode(R.Code);
    // The rows are joined into one text and searched for as a whole, so a stray line or blank
    // between two of them fails the test.
    Expected += "LÖSCHEN a" + R.Expected;
    if (R.Code == 98 || R.Code == 99) {
      EXPECT_EQ(P.LastErrorMsg.find(u"\n"), UnicodeString::npos) << R.Code;
    }
  }
  // The log is closed before it is read, so that no text is still waiting in a buffer.
  ThreadRunLog().CloseFile();
  const std::string Log = ReadFileText(F.Logs + "/Job.log");
  EXPECT_NE(Log.find(Expected), std::string::npos) << Log;

  // Every other code shows its number with the system text; a negative one
  // counts as 32767.
  EXPECT_EQ(P.ResultCodeLogText(2).rfind(u"* FEHLER 2, ", 0), 0u);
  // With position 0, rfind can match only at the very start. The rest of the text comes from the
  // system and is left unchecked.
  EXPECT_EQ(P.ResultCodeLogText(-5).rfind(u"* FEHLER 32767", 0), 0u);
  // An abort outranks the code: 217 gave its number above and now gives the abort text.
  P.FullAbort = true;
  EXPECT_EQ(P.ResultCodeLogText(217), u"* Operation abgebrochen *");
}

TEST_F(SyncProfileRunLog, ErrorLinesForTheHostStopAtTwoHundred) {
  P.MemoLinesAdd(u"");
  P.MemoLinesAdd(u"first");
  ASSERT_EQ(P.MemoLines->Count(), 1);
  EXPECT_EQ(P.MemoLines->Get(0), u"first");
  for (int i = 2; i <= 1000; ++i)
    P.MemoLinesAdd(u"line " + IntToStr(i));
  ASSERT_EQ(P.MemoLines->Count(), 201);
  EXPECT_EQ(P.MemoLines->Get(199), u"line 200");
  EXPECT_EQ(P.MemoLines->Get(200), u"... und weitere Fehler ...");
}

TEST_F(SyncProfileRunLog, FatalErrorGoesToThePermanentList) {
  // No StartLogging comes before, so a fatal error must reach the permanent list even when the
  // test has opened no log.
  P.DoLogFatalError(u"disk gone", true, 5, true);
  P.DoLogFatalError(u"only shown", false, 0, false);
  ASSERT_TRUE(P.permerrorlist);
  ASSERT_EQ(P.permerrorlist->Count(), 1);
  EXPECT_EQ(P.permerrorlist->Get(0), u"disk gone");
}

// A finished run: the summary section ends the log, and the per-run log is
// renamed with the report in front of ".log".
TEST_F(SyncProfileRunLog, EndsWithTheSummaryAndIsRenamedByTheReport) {
  P.StartLogging();
  ASSERT_TRUE(ThreadRunLogOpen());
  ASSERT_EQ(F.LogNames(), std::vector<std::string>{"Job - 2026-12-17 07.08.09.log"});
  P.LastRunReport = u"Kopiert: 3 Dateien";
  // This flag tells EndLogging that the report is final. Without it, as in the next test,
  // EndLogging writes a report of its own.
  P.LastRunReportSet = true;
  P.EndLogging(true, false);
  EXPECT_FALSE(ThreadRunLog().IsOpen());
  // The colon of the report becomes a dot in the file name, while the report itself and the
  // summary in the log keep it.
  ASSERT_EQ(F.LogNames(),
            std::vector<std::string>{"Job - 2026-12-17 07.08.09 - Kopiert. 3 Dateien.log"});
  // The profile's own path has to follow the renaming, or later users of LogFileName would look
  // for a file that is gone.
  EXPECT_EQ(UTF8Encode(P.LogFileName),
            F.Logs + "/Job - 2026-12-17 07.08.09 - Kopiert. 3 Dateien.log");
  const std::string Log = OnlyLog();
  const size_t Sum = Log.find("ZUSAMMENFASSUNG\n" + std::string(66, '-') + "\n");
  ASSERT_NE(Sum, std::string::npos) << Log;
  // Only the part from the summary heading on is examined, so equal words earlier in the log can't
  // satisfy the checks.
  const std::string Tail = Log.substr(Sum);
  EXPECT_NE(Tail.find("\nZusammenfassung: Kopiert: 3 Dateien\nVorgang abgeschlossen um "),
            std::string::npos);
  EXPECT_EQ(Count(Tail, "Gesamtdauer: "), 1u);
  EXPECT_NE(Tail.find("Local time zone offset: "), std::string::npos);
  EXPECT_EQ(Tail.find("Die Vorschau wurde erstellt"), std::string::npos);
  EXPECT_NE(Tail.find("Profileinstellungen aus der Datei "), std::string::npos);
  // The epilogue's dashes end the file.
  const std::string End = "\n" + std::string(66, '-') + "\n\n\n";
  // This guards the subtraction below: the sizes are unsigned, so a log shorter than the ending
  // would give a huge start position.
  ASSERT_GE(Log.size(), End.size());
  EXPECT_EQ(Log.substr(Log.size() - End.size()), End);
}

// A report longer than 64 characters gives only its first 64 to the name;
// a run that never started says so and reports it.
TEST_F(SyncProfileRunLog, NotStartedRunAndLongReport) {
  P.StartLogging();
  // The first argument tells whether the run was started. With false and no report set, the log
  // explains that only the preview was made, and the report gets the prefix "Nicht gestartet: ".
  P.EndLogging(false, false);
  EXPECT_EQ(P.LastRunReport, u"Nicht gestartet: No further information is available");
  const std::string Log = OnlyLog();
  EXPECT_NE(Log.find("Die Vorschau wurde erstellt, aber die Synchronisation wurde nicht "
                     "gestartet.\nNo further information is available.\n\n\n"),
            std::string::npos);
  // The report has 52 characters, below the limit of 64, so it appears in the name uncut.
  EXPECT_EQ(F.LogNames()[0],
            "Job - 2026-12-17 07.08.09 - Nicht gestartet. No further information is available.log");

  TRunTestProfile Q{u"Long"};
  F.Setup(Q);
  Q.StartedAt = P.StartedAt;
  Q.StartLogging();
  // Seventy equal letters offer no gap between words to cut at, so the name takes exactly the
  // first 64.
  Q.LastRunReport = UnicodeString(70, u'x');
  Q.LastRunReportSet = true;
  Q.EndLogging(true, false);
  EXPECT_TRUE(std::filesystem::exists(F.Logs + "/Long - 2026-12-17 07.08.09 - " +
                                      std::string(64, 'x') + ".log"));
}

TEST_F(SyncProfileRunLog, PackageErrorsAndCountsInTheSummary) {
  struct Row {
    bool Creating, Copying;
    int32_t Packages;
    int64_t Bytes;
    const char* Expected;
  } Rows[] = {
      {true, true, 0, 0,
       "Fehler beim Erstellen der ZIP-Archive im Ordner TEMP und beim Kopieren zum Zielrechner. "
       "Vorgang vermutlich unvollständig!\n\n"},
      {false, true, 0, 0,
       "Fehler beim Kopieren der ZIP-Archive zum Zielrechner. Vorgang unvollständig!\n\n"},
      {true, false, 0, 0,
       "Fehler beim Erstellen der ZIP-Archive im Ordner TEMP. Vorgang vermutlich "
       "unvollständig!\n\n"},
      {false, false, 3, 4096,
       "Number of ZIP packages copied to destination: 3 (4096 Bytes)\nZusammenfassung: "},
      {false, false, 2, 0, "Number of ZIP packages copied to destination: 2\nZusammenfassung: "},
  };
  ProgramSettings.Logging = 3 | 32;
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.Expected);
    TRunTestProfile A{u"Zip"};
    F.Setup(A);
    A.Formula = 2;
    A.UseZIPPackages = true;
    // No run takes place that would create the results, so they are made by hand before the two
    // error flags are set on them.
    A.SR = std::make_unique<tSyncResults>(A.IgnoreDeletionErrors);
    A.SR->ErrorsCreatingPackage = R.Creating;
    A.SR->ErrorsCopyingPackage = R.Copying;
    A.PackagesCopied = R.Packages;
    A.PackageBytesCopied = R.Bytes;
    // The ticks are milliseconds: 1300 of them appear in the log as 1.3s.
    A.DBUpdateTicks = 1300;
    A.StartLogging();
    A.LastRunReportSet = true;
    A.EndLogging(true, false);
    const std::string Log = ReadFileText(F.Logs + "/Zip.log");
    // The expected text must follow the dashes directly. The error texts end with a blank line,
    // whereas the package count is followed at once by the summary line. A byte count of 0 drops
    // the parentheses.
    EXPECT_NE(Log.find(std::string("ZUSAMMENFASSUNG\n") + std::string(66, '-') + "\n" + R.Expected),
              std::string::npos)
        << Log;
    EXPECT_NE(Log.find("\nUpdateDatabase=1.3s\n\n"), std::string::npos);
    // Every row uses the same file name, so the log is deleted to keep one row's text from
    // satisfying the next row's checks.
    std::filesystem::remove(F.Logs + "/Zip.log");
  }
}

TEST_F(SyncProfileRunLog, SecondRunLogsBothDurations) {
  // From the second pass on the log has two durations, one for this pass and one for all passes. A
  // single pass has just one, as the summary test above checks.
  P.ProfileRetryCounter = 2;
  P.ThisRunStartedAt = P.StartedAt;
  P.StartLogging();
  P.LastRunReportSet = true;
  P.LastRunReport = u"ok";
  P.EndLogging(true, false);
  const std::string Log = OnlyLog();
  EXPECT_EQ(Count(Log, "Gesamtdauer: "), 2u);
  EXPECT_NE(Log.find(" (Durchlauf Nr. 2)\n"), std::string::npos);
  EXPECT_NE(Log.find(" (Alle Durchläufe)\n"), std::string::npos);
}

// With bit 16384 a per-run log of a run with nothing to do is deleted; a
// per-day log stays.
TEST_F(SyncProfileRunLog, NothingToDoLogDeletedOnlyPerRun) {
  ProgramSettings.Logging = 3 | 16384;
  // Formula 3 stands for a log per run and 4 for one per day. Per run comes first and leaves the
  // folder empty, so the one file counted afterwards can only be the daily log.
  for (int32_t Formula : {3, 4}) {
    SCOPED_TRACE(Formula);
    P.Formula = Formula;
    P.StartLogging();
    ASSERT_TRUE(ThreadRunLogOpen());
    P.LastRunReport = u"Es gab nichts zu tun.";
    P.LastRunReportSet = true;
    P.EndLogging(true, false);
    EXPECT_EQ(F.LogNames().size(), Formula == 3 ? 0u : 1u);
  }
}

// Runs of one profile in one second that end alike: each log keeps its
// result, the later ones with " (2)", " (3)"; none is renamed over another,
// and none stays under its bare start time.
TEST_F(SyncProfileRunLog, RunsInOneSecondThatEndAlikeKeepTheirResultAndANumber) {
  for (const bool NoSpaces : {false, true}) {
    SCOPED_TRACE(NoSpaces);
    NoSpacesInLogFilenames = NoSpaces;
    // Both rounds share one folder. Different profile names keep their logs apart when the names
    // are collected below.
    const UnicodeString Name = NoSpaces ? u"Nsp" : u"Job";
    for (int Run = 1; Run <= 3; ++Run) {
      TRunTestProfile R{Name};
      F.Setup(R);
      R.StartedAt = P.StartedAt;
      // Each run starts under the bare start time, which is free again because the run before was
      // renamed. The clash arises only at the end, when the name with the result is already taken.
      R.StartLogging();
      R.LastRunReport = u"gut gelaufen";
      R.LastRunReportSet = true;
      R.EndLogging(true, false);
    }
    const std::string Stem = NoSpaces ? "Nsp_-_2026-12-17_07.08.09_-_gut_gelaufen"
                                      : "Job - 2026-12-17 07.08.09 - gut gelaufen";
    const std::string Mark = NoSpaces ? "_(" : " (";
    std::vector<std::string> Names;
    for (const std::string& N : F.LogNames())
      if (N.compare(0, 3, UTF8Encode(Name)) == 0) Names.push_back(N);
    std::vector<std::string> Want{Stem + ".log", Stem + Mark + "2).log", Stem + Mark + "3).log"};
    // The order depends on the round: a blank sorts before the dot, so " (2).log" comes before
    // ".log", but an underscore sorts after it. Sorting spares the test two fixed orders.
    std::sort(Want.begin(), Want.end());
    EXPECT_EQ(Names, Want);
    // Exactly one heading per file shows that no run wrote into the log of another.
    for (const std::string& N : Names)
      EXPECT_EQ(Count(ReadFileText(F.Logs + "/" + N), "Logbuch für Profil " + UTF8Encode(Name)), 1u)
          << N;
  }
}

// The result in a log's name is cut between words, never within one.
TEST(LogNameResult, IsCutBetweenWords) {
  // In the second case "gelöscht: 5" ends at character 59 and the next word would reach 67, so the
  // cut falls before it. In the third the number would reach 66, so the text goes back to
  // "gelöscht:" and loses the colon too. A colon inside the text stays; it is replaced only when
  // the file name is built.
  const struct {
    std::u16string Report, Name;
  } Cases[] = {
      {u"Kopiert: 3 Dateien", u"Kopiert: 3 Dateien"},
      {u"Fehler bei 3 Dateien, nicht kopiert: 2 Dateien, gelöscht: 5 Dateien (12 KB)",
       u"Fehler bei 3 Dateien, nicht kopiert: 2 Dateien, gelöscht: 5"},
      {u"Fehler bei 3 Dateien, nicht kopiert: 2 Dateien, gelöscht: 12345678 Dateien",
       u"Fehler bei 3 Dateien, nicht kopiert: 2 Dateien, gelöscht"},
      {std::u16string(70, u'x'), std::u16string(64, u'x')},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(UTF8Encode(C.Report));
    EXPECT_EQ(UTF8Encode(ResultForLogName(C.Report, 64)), UTF8Encode(C.Name));
    // The limit counts UTF-16 units, in which an umlaut is one; in UTF-8 the same text may be
    // longer.
    EXPECT_LE(ResultForLogName(C.Report, 64).size(), 64u);
  }
}

TEST_F(SyncProfileRunLog, NoSpacesInTheRenamedName) {
  // The switch is set before StartLogging so that the first name already has underscores. The
  // renaming then treats the blanks in the report the same way.
  NoSpacesInLogFilenames = true;
  P.StartLogging();
  P.LastRunReport = u"gut gelaufen";
  P.LastRunReportSet = true;
  P.EndLogging(true, false);
  EXPECT_EQ(F.LogNames(), std::vector<std::string>{"Job_-_2026-12-17_07.08.09_-_gut_gelaufen.log"});
}

// Pruning keeps the newest KeepMaxLogs logs of the profile; the logs of
// another profile whose name begins the same way and files of other names
// stay.
TEST_F(SyncProfileRunLog, OldLogsPrunedToKeepMaxLogs) {
  const std::vector<std::string> Old = {
      "Job - 2026-12-10 01.00.00 - ok.log",
      "Job - 2026-12-11 01.00.00 - ok.log",
      "Job - 2026-12-12.log",
      "Job - 2026-12-13 01.00.00 - Fehler.log",
  };
  const std::vector<std::string> Others = {"Job - Backup - 2020-01-01 01.00.00 - ok.log", "Job.log",
                                           "Job - notes.txt", "Jobs - 2020-01-01.log"};
  // The log just finished counts towards the limit: with 3 it stays beside the two newest old
  // ones, with 1 it stays alone, and with 0 it goes as well. A limit of -1 prunes nothing, like
  // one that is higher than the number of logs.
  struct Row {
    int32_t Keep;
    size_t OldKept; // the newest this many of Old stay
    bool NewKept;
  } Rows[] = {{-1, 4, true}, {50, 4, true}, {3, 2, true}, {1, 0, true}, {0, 0, false}};
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.Keep);
    std::filesystem::remove_all(F.Logs);
    std::filesystem::create_directory(F.Logs);
    // The file times rise by a day from one old log to the next, in the same order as the dates in
    // the names, so both ways of telling the age agree.
    time_t T = 1700000000;
    for (const std::string& N : Old) {
      ASSERT_TRUE(WriteFileText(F.Logs + "/" + N, "x"));
      const timespec ts[2] = {{T, 0}, {T, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, (F.Logs + "/" + N).c_str(), ts, 0), 0);
      T += 86400;
    }
    // These files get the current time and are newer than the old logs. If pruning counted them,
    // they would take places from the profile's own logs.
    for (const std::string& N : Others)
      ASSERT_TRUE(WriteFileText(F.Logs + "/" + N, "x"));
    ProgramSettings.KeepMaxLogs = R.Keep;
    TRunTestProfile A{u"Job"};
    F.Setup(A);
    A.StartedAt = P.StartedAt;
    A.StartLogging();
    A.LastRunReport = u"neu";
    A.LastRunReportSet = true;
    A.EndLogging(true, false);
    std::vector<std::string> Expected = Others;
    // With 2 of 4 kept the loop starts at index 2; with 0 it starts at 4 and adds nothing.
    for (size_t i = Old.size() - R.OldKept; i < Old.size(); ++i)
      Expected.push_back(Old[i]);
    if (R.NewKept) Expected.push_back("Job - 2026-12-17 07.08.09 - neu.log");
    std::sort(Expected.begin(), Expected.end());
    EXPECT_EQ(F.LogNames(), Expected);
  }
}

TEST_F(SyncProfileRunLog, ReopenAndCloseTheLog) {
  // The value starts as true, so finding false further down proves that ReopenLog set it for a log
  // that was already open.
  bool WasClosed = true;
  EXPECT_FALSE(P.ReopenLog(WasClosed));
  P.Formula = 2;
  P.StartLogging();
  EXPECT_TRUE(P.ReopenLog(WasClosed));
  EXPECT_FALSE(WasClosed);
  // After this close, ReopenLog must open the same file again and report that it had been closed,
  // so that a caller can restore the former state.
  P.CloseLogFile();
  EXPECT_TRUE(P.ReopenLog(WasClosed));
  EXPECT_TRUE(WasClosed);
  ThreadRunLog().Writeln(u"after reopening");
  P.CheckLogFileClosed();
  EXPECT_FALSE(ThreadRunLog().IsOpen());
  EXPECT_NE(ReadFileText(F.Logs + "/Job.log").find("after reopening\n"), std::string::npos);
}

} // namespace
