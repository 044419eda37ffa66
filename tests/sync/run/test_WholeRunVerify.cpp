// Whole runs of profiles that verify their result: the sides scanned again
// after the run, the report in the log, and a run whose sides are found
// apart (a file changed, one left on one side, a folder that cannot be read)
// reported with an error.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "../SyncProfileRunTestSupport.h"

namespace {

namespace fs = std::filesystem;

class WholeRunVerify : public TWholeRunTest {
protected:
  void SetUp() override {
    TWholeRunTest::SetUp();
    F.WriteTwoSources();
  }
  std::unique_ptr<TWholeRun> Make(const char* What, const std::string& After = std::string()) {
    auto P = MakeRun("Verify ", What);
    P->VerifyResults = true;
    P->ExecuteAfter = UTF8Decode(After);
    return P;
  }
  std::string LogText() const { return F.AllLogs(); }
  static bool Has(const std::string& Text, const std::string& Part) {
    return Text.find(Part) != std::string::npos;
  }
  bool RunIt(TWholeRun& P) { return P.Run(itNormal, true, false, false, false, 1); }
};

// Sides in sync: the "=" lines are the totals, nothing exists on one side
// only, no lists, and the run keeps its result.
TEST_F(WholeRunVerify, SidesInSyncGiveTheTotalsAndNoLists) {
  auto P = Make("in sync");
  EXPECT_TRUE(RunIt(*P)) << UTF8Encode(P->LastRunReport);
  EXPECT_TRUE(P->ResultsVerified);
  EXPECT_EQ(P->VerificationDifferences, 0);
  EXPECT_FALSE(ResultTextMeansFailure(P->LastRunReport)) << UTF8Encode(P->LastRunReport);
  const std::string L = LogText();
  EXPECT_TRUE(Has(L, "Verifikations-Ergebnisse für Profil " + UTF8Encode(P->Name))) << L;
  EXPECT_TRUE(Has(L, "        2 Dateien  |          2 Dateien")) << L;
  EXPECT_TRUE(Has(L, "=       2 gesynced |  =       2 gesynced")) << L;
  for (const char* Label :
       {"Ordner, die nur links existieren:", "Dateien, die nur links existieren:",
        "Dateien, die nur rechts existieren:", "Unterschiedliche Dateien:"})
    EXPECT_TRUE(Has(L, std::string(Label) + std::string(45 - strlen(Label), ' ') + "0\n"))
        << Label << "\n"
        << L;
  EXPECT_FALSE(Has(L, "existieren (")) << L;
  EXPECT_FALSE(Has(L, "Fehlgeschlagener Binärvergleich:")) << L;
}

// What a run-after command changes once the copies are made is found: a
// replaced file differs, a new source file waits on one side, a file only
// on the destination that the profile leaves alone is listed but no error.
TEST_F(WholeRunVerify, ChangesAfterTheCopiesAreFound) {
  const std::string Script = F.Tmp.File("change.sh");
  ASSERT_TRUE(WriteFileText(Script, "#!/bin/sh\nprintf changed > '" + F.Right +
                                        "/a.txt'\ntouch -t 200001010000 '" + F.Right +
                                        "/a.txt'\nprintf new > '" + F.Left + "/late.txt'\n"));
  ASSERT_EQ(chmod(Script.c_str(), 0755), 0);
  WriteFileAt(F.Right + "/own.txt", "right only", time(nullptr) - 7200);
  auto P = Make("changed", Script);
  EXPECT_FALSE(RunIt(*P));
  EXPECT_TRUE(P->WellBeforeVerification);
  EXPECT_EQ(P->VerificationDifferences, 2);
  EXPECT_EQ(UTF8Encode(P->LastRunReport), "FEHLER Unterschiedliche Dateien: 1 Nicht synchron: 1");
  const std::string L = LogText();
  EXPECT_TRUE(Has(L, "DIFFERING FILES")) << L;
  EXPECT_TRUE(Has(L, "Dateien, die nur links existieren (1)\n\\late.txt \n")) << L;
  EXPECT_TRUE(Has(L, "Dateien, die nur rechts existieren (1)\n\\own.txt")) << L;
}

// A run that failed on its own keeps its report; the verification that
// could not compare the sides adds its own failure, never a success.
TEST_F(WholeRunVerify, AFailedRunKeepsItsReport) {
  struct {
    const char* What;
    bool MissingLeft;
    const char* Before;
    const char* Report;
  } const Cases[] = {
      {"missing left", true, "", "kann nicht auf linken Dateipfad zugreifen"},
      {"before fails", false, "/bin/false", "Error running \"before\" script"},
  };
  for (const auto& C : Cases) {
    auto P = Make(C.What);
    if (C.MissingLeft) P->StoredLeftPath = UTF8Decode(F.Tmp.File("missing"));
    P->ExecuteBefore = UTF8Decode(C.Before);
    EXPECT_FALSE(RunIt(*P)) << C.What;
    EXPECT_FALSE(P->WellBeforeVerification) << C.What;
    EXPECT_GE(P->VerificationDifferences, 1) << C.What;
    EXPECT_EQ(UTF8Encode(P->LastRunReport), C.Report) << C.What;
  }
}

// A file the file masks do not take is listed with its reason and is no
// error.
TEST_F(WholeRunVerify, AFilteredFileIsListedWithItsReason) {
  WriteFileAt(F.Left + "/skip.tmp", "left out", time(nullptr) - 7200);
  auto P = Make("filtered");
  P->StoredFileMasks = u"*.txt";
  EXPECT_TRUE(RunIt(*P)) << UTF8Encode(P->LastRunReport);
  EXPECT_EQ(P->VerificationDifferences, 0);
  EXPECT_TRUE(Has(LogText(), "\\skip.tmp (filtered by mask)")) << LogText();
}

// More than 1001 items on one side: 1001 are listed, then the cut line.
TEST_F(WholeRunVerify, LongListsAreCut) {
  for (int i = 0; i < 1005; ++i)
    WriteFileAt(F.Right + "/r" + std::to_string(10000 + i), "", time(nullptr) - 7200);
  auto P = Make("long");
  EXPECT_TRUE(RunIt(*P)) << UTF8Encode(P->LastRunReport);
  const std::string L = LogText();
  const size_t From = L.find("Dateien, die nur rechts existieren (1005)");
  ASSERT_NE(From, std::string::npos) << L;
  const size_t Cut = L.find("** zu viele Dateien, der Rest wird übersprungen **", From);
  ASSERT_NE(Cut, std::string::npos);
  int Lines = 0;
  for (size_t At = L.find("\\r1", From); At != std::string::npos && At < Cut;
       At = L.find("\\r1", At + 1))
    ++Lines;
  EXPECT_EQ(Lines, 1001);
}

// The summary alone goes to the mail body, also without a log; the binary
// comparison line only when the profile compares contents.
TEST_F(WholeRunVerify, TheMailBodyGetsTheSummaryOnly) {
  WriteFileAt(F.Right + "/own.txt", "right only", time(nullptr) - 7200);
  for (const bool Binary : {false, true}) {
    auto P = Make("mail");
    P->LogFolder.clear();
    P->BinaryCompMode = Binary ? bcmStandard : bcmNone;
    TStringList Body;
    P->VerifySync(true, false, &Body);
    ASSERT_GE(Body.Count(), 3);
    EXPECT_EQ(Body.Strings(0), u"");
    EXPECT_EQ(UTF8Encode(Body.Strings(1)),
              "Verifikations-Ergebnisse für Profil " + UTF8Encode(P->Name));
    EXPECT_EQ(Body.Strings(Body.Count() - 1), u"");
    std::string All;
    for (int32_t i = 0; i < Body.Count(); ++i)
      All += UTF8Encode(Body.Strings(i)) + "\n";
    EXPECT_TRUE(Has(All, "Dateien, die nur rechts existieren:")) << All;
    EXPECT_FALSE(Has(All, "existieren (")) << All;
    EXPECT_EQ(Has(All, "Fehlgeschlagener Binärvergleich:"), Binary) << All;
    EXPECT_TRUE(F.LogNames().empty());
  }
}

// A destination folder the verification cannot read (as uid 65534, who
// took its rights away after the copy) is named and fails the
// verification: its files never read as in sync.
TEST_F(WholeRunVerify, AFolderThatCannotBeReadIsNoFolderInSync) {
  F.GiveToNobody();
  const std::string Script = F.Tmp.File("lock.sh");
  ASSERT_TRUE(WriteFileText(Script, "#!/bin/sh\nchmod 0 '" + F.Right + "/sub'\n"));
  ASSERT_EQ(chmod(Script.c_str(), 0755), 0);
  const std::string Failure = RunAsNobody([&]() -> std::string {
    auto P = Make("unreadable", Script);
    const bool Ok = RunIt(*P);
    chmod((F.Right + "/sub").c_str(), 0755);
    if (Ok) return "the run reported success: " + UTF8Encode(P->LastRunReport);
    if (P->VerificationDifferences < 1) return "no difference counted";
    if (!P->WellBeforeVerification) return "the run itself failed: " + UTF8Encode(P->LastRunReport);
    if (!ResultTextMeansFailure(P->LastRunReport))
      return "the report tells no failure: " + UTF8Encode(P->LastRunReport);
    const std::string L = LogText();
    const size_t At = L.find("Zugriff auf diese Pfade war nicht möglich:");
    if (At == std::string::npos || L.find(F.Right + "/sub", At) == std::string::npos)
      return "the folder is not named in the report:\n" + L;
    return std::string();
  });
  EXPECT_EQ(Failure, "");
}

} // namespace
