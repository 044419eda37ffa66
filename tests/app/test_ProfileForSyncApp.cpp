#include "AppTestSupport.h"
#include "CommandLine.h"
#include "ProfileForSyncApp.h"
#include "QuorvantaAppUnit.h"
#include "SyncProfileSettingsDefaults.h"
#include "SyncResults.h"
#include "../Units/UnitsTestSupport.h"

namespace {

class AppHostLayer : public AppIniTest {
protected:
  void SetUp() override {
    AppIniTest::SetUp();
    CommandLineState = TCommandLineState();
    App = std::make_unique<TQuorvantaApp>(std::vector<UnicodeString>{});
    QuorvantaApp = App.get();
    ProgramSettings = tProgramSettings();
  }
  void TearDown() override {
    App.reset();
    CommandLineState = TCommandLineState();
    ProgramSettings = tProgramSettings();
    AppIniTest::TearDown();
  }
  std::unique_ptr<TQuorvantaApp> App;
  ConsoleCapture Console;
};

TEST_F(AppHostLayer, WriteLnPrintsATextOnceUntilAnotherComes) {
  tProfile P(u"Docs");
  P.NotifyWriteLn(u"one");
  P.NotifyWriteLn(u"one");
  P.NotifyWriteLn(u"two");
  P.NotifyWriteLn(u"one");
  EXPECT_EQ(Console.Count("[Docs]: one\n"), 2) << Console.Text();
  EXPECT_EQ(Console.Count("[Docs]: two\n"), 1);
}

TEST_F(AppHostLayer, PreparatoryStepsInThisProcess) {
  tProfile P(u"Docs");
  P.NotifyPreparatoryStep(3, 7, 0, u"", false, false, true);
  P.NotifyPreparatoryStep(0, 0, 1200, u"Erstellen der Dateiliste", false, false, true);
  P.NotifyPreparatoryStep(0, 0, 0, u"Vergleiche", false, false, true);
  const std::string T = Console.Text();
  EXPECT_NE(T.find("[Docs]: Vorbereitung, Schritt 3 von 7\n"), std::string::npos) << T;
  EXPECT_NE(T.find("[Docs]: Einlesen ... 1200 Eintr\xc3\xa4ge\n"), std::string::npos) << T;
  EXPECT_NE(T.find("[Docs]: Vergleiche\n"), std::string::npos) << T;
}

TEST_F(AppHostLayer, PreparatoryStepsOfARunner) {
  CommandLineState.ReportProgressToScheduler = true;
  tProfile P(u"Docs");
  P.NotifyPreparatoryStep(3, 7, 0, u"", false, false, true);
  P.NotifyPreparatoryStep(3, 7, 0, u"", false, false, true); // skipped: same, within 10 s
  EXPECT_EQ(Console.Count("Vorbereitung, Schritt 3 von 7\n"), 1);
  P.NotifyPreparatoryStep(3, 7, 0, u"", false, false, false); // CanSkip off: printed again
  P.NotifyPreparatoryStep(0, 0, 0, u"Links\x01Rechts", false, false, false);
  P.NotifyPreparatoryStep(0, 0, 0, u"Oben\r\nUnten", false, false, false);
  const std::string T = Console.Text();
  for (const char* L : {"[Docs]: Links\n", "[Docs]: Rechts\n", "[Docs]: Oben\n", "[Docs]: Unten\n"})
    EXPECT_NE(T.find(L), std::string::npos) << L << T;
  P.NotifyPreparatoryStep(0, 0, 0, u"Ende", false, true, false);
  EXPECT_TRUE(P.ProfileCompletedMsgSent);
}

TEST_F(AppHostLayer, PerFileLinesAreThrottled) {
  tProfile P(u"Big");
  P.FileLineIntervalSec = 3600;
  for (int i = 0; i < 100000; ++i)
    P.NotifyCopyingFile(u"f", u"/src/f" + IntToStr(i));
  EXPECT_EQ(Console.Count("[Big]: "), 1) << Console.Text().substr(0, 500);
  EXPECT_EQ(P.FilesCopiedCount, 100000);
  // Entry counts while a tree is read, the same way.
  for (int i = 1; i <= 100000; ++i)
    P.NotifyPreparatoryStep(0, 0, i, u"", false, false, true);
  EXPECT_EQ(Console.Count("Einlesen"), 1);
}

TEST_F(AppHostLayer, NothingIsPrintedWithoutReporting) {
  tProfile P(u"Quiet");
  P.NoReporting = true;
  P.NotifyVariousStatus(u"status", true);
  P.NotifyPreparatoryStep(1, 2, 0, u"", false, false, false);
  P.NotifyCopyingFile(u"f", u"/f");
  P.NotifyWriteLn(u"direct");
  EXPECT_EQ(Console.Count("[Quiet]"), 1); // only NotifyWriteLn prints regardless
}

TEST_F(AppHostLayer, CopyingProgressIsCappedAndNeverGoesBack) {
  tProfile P(u"Docs");
  P.CopyingIntervalSec = 0;
  P.TotalBytesToCopy = 1000;
  P.NotifyUpdateTotalCopyingProgress(nullptr, 500);
  P.NotifyUpdateTotalCopyingProgress(nullptr, 5000);
  EXPECT_EQ(P.LastTotalProgress, 1000);
  const int Lines = Console.Count("[Docs]: Kopiert ");
  EXPECT_EQ(Lines, 2) << Console.Text();
  P.NotifyUpdateTotalCopyingProgress(nullptr, 400); // stored, nothing printed
  EXPECT_EQ(P.LastTotalProgress, 400);
  EXPECT_EQ(Console.Count("[Docs]: Kopiert "), Lines);
  EXPECT_NE(Console.Text().find("(100.00%)"), std::string::npos) << Console.Text();
}

TEST_F(AppHostLayer, BufferSizeBeyond32Bits) {
  tProfile P(u"Docs");
  ProgramSettings.BufSize = 10240;
  EXPECT_EQ(P.EnquireBufSize(), 10485760);
  ProgramSettings.BufSize = 4194304; // 4 GiB in KiB: the product needs 64 bits
  EXPECT_EQ(P.EnquireBufSize(), int64_t(4294967296));
}

TEST_F(AppHostLayer, LogFileSwitchDecidesLogPathAndFormula) {
  tProfile P(u"Docs");
  ProgramSettings.LogFolder = u"/var/log/q";
  ProgramSettings.Logging = 19;
  EXPECT_EQ(P.EnquireLogPath(), u"/var/log/q");
  EXPECT_EQ(P.EnquireLogPathNameFormula(), 19);
  EXPECT_TRUE(P.EnquireLogging());
  CommandLineState.LogFile = u"/tmp/x/run.log";
  EXPECT_EQ(P.EnquireLogPath(), u"/tmp/x/run.log");
  EXPECT_EQ(P.EnquireLogPathNameFormula(), 0);
  EXPECT_FALSE(P.NotifyFindWriteableLogFolder());
  ProgramSettings.Logging = 16;
  EXPECT_FALSE(P.EnquireLogging());
}

TEST_F(AppHostLayer, LogHeaderAndEpilog) {
  ThreadLogCapture Log(Tmp.File("run.log"));
  tProfile P(u"Docs");
  P.NotifyLogHeader();
  P.NotifyLogFileAboutToClose(false);
  const std::string Head = Log.Text();
  EXPECT_TRUE(RegexSearch(Head, "Quorvanta v[0-9.]+, build [0-9]+ \\(64-bit\\) CL\r?\n")) << Head;
  EXPECT_NE(Head.find("Benutzername: "), std::string::npos);
  EXPECT_EQ(Head.find("E-Mail"), std::string::npos);
  P.NotifyLogFileAboutToClose(true);
  const std::string All = Log.Text();
  EXPECT_NE(All.find("E-Mail-Benachrichtigungseinstellungen:"), std::string::npos) << All;
  EXPECT_NE(All.find(std::string(66, '-')), std::string::npos);
}

TEST_F(AppHostLayer, ANewProfileIsOfTheProgramsClass) {
  const auto P = tSyncProfilePrep::Create<tProfile>(u"Docs");
  const auto Second = P->CreateNewProfile();
  EXPECT_NE(dynamic_cast<tProfile*>(Second.get()), nullptr);
  EXPECT_EQ(App->NewProfile(u"X")->Name, u"X");
}

// The host hears of every copy and deletion tried; one that failed is not
// counted as done.
TEST_F(AppHostLayer, SummaryLineCountsNothingThatWasOnlyTried) {
  tProfile P(u"Docs");
  P.NotifyCopyingFile(u"a", u"/a");
  P.NotifyCopyingFile(u"b", u"/b");
  P.NotifyDeletingFile(false, u"/x", u"c");
  P.LastTotalProgress = 2048;
  P.SR->FilesCopiedL2R = 1;
  P.SR->BytesCopiedL2R = 1024;
  EXPECT_EQ(UTF8Encode(P.SummaryText(1500, 2)),
            "Summary: 1 files copied, 0 deleted, 1.0 kB copied, 2 errors, 1.5 s");
}

// The copier counts into the run's results without telling the host.
TEST_F(AppHostLayer, SummaryLineCountsTheRunsResults) {
  tProfile P(u"Docs");
  ASSERT_NE(P.SR, nullptr);
  P.SR->FilesCopiedL2R = 3;
  P.SR->FilesCopiedR2L = 2;
  P.SR->FilesDeletedL = 1;
  P.SR->FilesDeletedR = 1;
  P.SR->BytesCopiedL2R = 4096;
  P.SR->BytesCopiedR2L = 1024;
  EXPECT_EQ(UTF8Encode(P.SummaryText(2500, 0)),
            "Summary: 5 files copied, 2 deleted, 5.0 kB copied, 0 errors, 2.5 s");
}

// Conflicts no rule decided are named: the run is not done until the user
// resolves them.
TEST_F(AppHostLayer, SummaryLineNamesTheConflictsLeft) {
  tProfile P(u"Docs");
  ASSERT_NE(P.SR, nullptr);
  P.SR->Conflicts = 1;
  EXPECT_EQ(UTF8Encode(P.SummaryText(500, 0)),
            "Summary: 0 files copied, 0 deleted, 0.0 kB copied, 0 errors, 1 conflict left to "
            "resolve, 0.5 s");
  P.SR->Conflicts = 3;
  EXPECT_NE(UTF8Encode(P.SummaryText(500, 0)).find(", 3 conflicts left to resolve, "),
            std::string::npos);
}

} // namespace
