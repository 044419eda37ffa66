// The checks against large replacements and deletions before the copying
// pass: whole runs over real folders where a source lost most of its files
// or most files would be replaced, unattended and attended, and the limits
// on counts far beyond what a test tree can hold.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../SyncProfileRunTestSupport.h"
#include "UserIO.h"

namespace {

namespace fs = std::filesystem;

std::string FileName(int i) {
  return "d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".txt";
}

// Files 0 .. Count-1 on Side, four folders, each file's text its number.
bool MakeFiles(const std::string& Side, int Count, const std::string& Prefix = "") {
  for (int i = 0; i < Count; ++i) {
    std::error_code Ec;
    fs::create_directories(Side + "/d" + std::to_string(i % 4), Ec);
    if (!WriteFileText(Side + "/" + FileName(i), Prefix + std::to_string(i))) return false;
  }
  return true;
}

// An attended run also asks the host how to show the preview.
class TAttendedRun : public TWholeRun {
public:
  using TWholeRun::TWholeRun;
  bool EnquireShowAllHierarchyItems() override { return false; }
};

class SafetyChecks : public TWholeRunTest {
protected:
  void TearDown() override {
    SetDecisionHook(nullptr, nullptr);
    TWholeRunTest::TearDown();
  }
  // An exact mirror with the default limits: unattended deletions allowed
  // up to 90 per cent, replacements up to 100.
  std::unique_ptr<TWholeRun> Mirror(const char* What) {
    auto P = MakeRun("Safety ", What);
    P->ExactMirrorDeletes = true;
    P->UA_DeleteFiles = P->UA_OverwriteNewer = P->UA_OverwriteLarger = true;
    return P;
  }
  static bool Unattended(TWholeRun& P) { return P.Run(itNormal, true, false, false, false, 1); }
  static bool Attended(TWholeRun& P) { return P.Run(itNormal, false, false, false, false, 1); }
  std::string LogText() const {
    std::string T;
    for (const auto& N : F.LogNames())
      T += ReadFileText(F.Logs + "/" + N);
    return T;
  }
};

// A source that lost most of its files: an unattended mirror deletes
// nothing; below the limit it deletes what the source lost. The run as the
// unprivileged user, as a scheduled mirror runs.
TEST_F(SafetyChecks, UnattendedMirrorKeepsTheFilesOfASourceThatLostMost) {
  struct TCase {
    const char* What;
    int Lost;  // of 200 files on the left
    int Right; // files on the right after the second run
    bool Withheld;
  };
  const TCase Cases[] = {
      {"lost 95 per cent", 190, 200, true},
      {"lost everything", 200, 200, true},
      {"lost 5 per cent", 10, 190, false},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    std::error_code Ec;
    for (const std::string& D : {F.Left, F.Right, F.Logs}) {
      fs::remove_all(D, Ec);
      ASSERT_EQ(mkdir(D.c_str(), 0755), 0);
    }
    for (const std::string& D : {F.Left, F.Right, F.Logs, F.Tmp.File("")}) {
      if (geteuid() == 0) {
        ASSERT_EQ(chown(D.c_str(), 65534, 65534), 0) << D;
      }
    }
    const std::string Failure = RunAsNobody([&]() -> std::string {
      if (!MakeFiles(F.Left, 200)) return "cannot set up the files";
      if (!Unattended(*Mirror("first"))) return "first run failed";
      if (CountFilesBelow(F.Right) != 200) return "first run did not copy";
      for (int i = 0; i < C.Lost; ++i)
        fs::remove(F.Left + "/" + FileName(i));
      auto P = Mirror("second");
      const bool Result = Unattended(*P);
      std::string Msg;
      // Withheld deletions leave the sides apart: no success.
      if (Result == C.Withheld) Msg += "result " + std::to_string(Result) + "; ";
      if (CountFilesBelow(F.Right) != C.Right)
        Msg += "right holds " + std::to_string(CountFilesBelow(F.Right)) + " files; ";
      if (P->RunningWithoutDeletions != C.Withheld) Msg += "deletions withheld differs; ";
      const bool Told =
          P->LastRunReport.find(u"Löschen deaktiviert") != UnicodeString::npos &&
          LogText().find("Das Profil wird ohne Dateilöschungen ausgeführt") != std::string::npos;
      if (Told != C.Withheld) Msg += "report: " + UTF8Encode(P->LastRunReport) + "; ";
      return Msg;
    });
    EXPECT_EQ(Failure, "");
  }
}

// More replacements than the limit allows stop an unattended run before it
// changes anything, with the count, the share and the side.
TEST_F(SafetyChecks, TooManyReplacementsStopTheRun) {
  ASSERT_TRUE(MakeFiles(F.Left, 40));
  ASSERT_TRUE(Unattended(*Mirror("first")));
  const time_t Later = time(nullptr) + 3600;
  for (int i = 0; i < 30; ++i) {
    const std::string P = F.Left + "/" + FileName(i);
    ASSERT_TRUE(WriteFileText(P, "new " + std::to_string(i)));
    const timespec T[2] = {{Later, 0}, {Later, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, P.c_str(), T, 0), 0);
  }
  fs::remove(F.Left + "/" + FileName(39));
  auto P = Mirror("replace");
  P->UnattendedReplaceMaxPercent = 50;
  EXPECT_FALSE(Unattended(*P));
  EXPECT_TRUE(P->TooManyReplacements);
  EXPECT_NE(P->LastRunReport.find(u"Abbruch aufgrund zu vieler Datei-Ersetzungen: 30 Datei(en) "
                                  u"(75.00%) auf der rechten Seite. Siehe "
                                  u"Sicherheit->Unbeaufsichtigt im Profil."),
            UnicodeString::npos)
      << UTF8Encode(P->LastRunReport);
  EXPECT_TRUE(ResultTextMeansFailure(P->LastRunReport));
  // Nothing was replaced and nothing deleted.
  EXPECT_EQ(ReadFileText(F.Right + "/" + FileName(0)), "0");
  EXPECT_TRUE(fs::exists(F.Right + "/" + FileName(39)));
  // With the limit at 75 the share is not above it: the run goes on.
  auto Q = Mirror("replace at the limit");
  Q->UnattendedReplaceMaxPercent = 75;
  EXPECT_TRUE(Unattended(*Q)) << UTF8Encode(Q->LastRunReport);
  EXPECT_EQ(ReadFileText(F.Right + "/" + FileName(0)), "new 0");
  EXPECT_FALSE(fs::exists(F.Right + "/" + FileName(39)));
}

// Attended runs ask; this program has no one to type "JA", so a run that
// would delete every file of a side reaches the question whether to go on
// without the deletions. No stops the run, yes runs it without them.
TEST_F(SafetyChecks, AttendedRunAsksBeforeDeletingEveryFileOfASide) {
  struct TCase {
    const char* What;
    bool Answer;
    bool Result;
  };
  for (const TCase& C : {TCase{"answer no", false, false}, TCase{"answer yes", true, false}}) {
    SCOPED_TRACE(C.What);
    std::error_code Ec;
    fs::remove_all(F.Right, Ec);
    fs::remove_all(F.Left, Ec);
    ASSERT_EQ(mkdir(F.Left.c_str(), 0755), 0);
    ASSERT_TRUE(MakeFiles(F.Left, 20));
    ASSERT_TRUE(Unattended(*Mirror("first")));
    for (int i = 0; i < 20; ++i)
      fs::remove(F.Left + "/" + FileName(i));
    static std::vector<std::string> Asked;
    static bool Answer;
    Asked.clear();
    Answer = C.Answer;
    SetDecisionHook(nullptr, [](void*, const UnicodeString& Text, const UnicodeString&,
                                bool Default, bool, int32_t, bool& Result, TAbortFlagRef) {
      Asked.push_back(UTF8Encode(Text));
      Result = Text == u"Möchten Sie ohne die Löschungen fortfahren?" ? Answer : Default;
      return true;
    });
    auto P = tSyncProfilePrep::Create<TAttendedRun>();
    P->Name = UTF8Decode("Safety attended " + std::to_string(getpid()));
    F.Setup(*P);
    P->Formula = 2;
    P->MaximumReruns = 0;
    P->ExactMirrorDeletes = true;
    EXPECT_EQ(Attended(*P), C.Result) << UTF8Encode(P->LastRunReport);
    EXPECT_NE(std::find(Asked.begin(), Asked.end(),
                        std::string("Möchten Sie ohne die Löschungen fortfahren?")),
              Asked.end());
    EXPECT_EQ(CountFilesBelow(F.Right), 20);
    if (C.Answer) {
      EXPECT_TRUE(P->RunningWithoutDeletions);
    } else {
      EXPECT_NE(P->LastRunReport.find(
                    u"ABBRUCH: dieses Programm löscht niemals alle Dateien auf einer Seite."),
                UnicodeString::npos)
          << UTF8Encode(P->LastRunReport);
      EXPECT_TRUE(P->Failed);
    }
    SetDecisionHook(nullptr, nullptr);
  }
}

// The limits on counts a test tree cannot hold: the shares are computed
// without overflow, a share equal to a limit passes, and the stored limit
// is normalised only for the check.
TEST_F(SafetyChecks, LimitsOnLargeCounts) {
  struct TCase {
    const char* What;
    int32_t Total, Delete, Limit;
    bool UADelete, Versions, Warnings;
    int32_t WarnDeleting;
    bool Withheld;
  };
  const TCase Cases[] = {
      {"1.5 per cent of two thousand million", 2000000000, 30000000, 90, true, false, false, 10,
       false},
      {"95 per cent of two thousand million", 2000000000, 1900000000, 90, true, false, false, 10,
       true},
      {"exactly at the limit", 1000, 900, 90, true, false, false, 10, false},
      {"one above the limit", 1000, 901, 90, true, false, false, 10, true},
      {"150 becomes 90", 1000, 901, 150, true, false, false, 10, true},
      {"110 stays", 1000, 999, 110, true, false, false, 10, false},
      {"no unattended deletions: nothing to test", 1000, 999, 90, false, false, false, 10, false},
      {"no unattended deletions, versions kept: limit 10", 1000, 101, 90, false, true, false, 10,
       true},
      {"no unattended deletions, versions kept: at 10", 1000, 100, 90, false, true, false, 10,
       false},
      {"warnings apply: above the warning share", 1000, 101, 90, true, false, true, 10, true},
      {"warning share 0: any deletion", 1000, 1, 90, true, false, true, 0, true},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    auto P = Mirror("limits");
    P->RunningUnattended = true;
    P->UA_DeleteFiles = C.UADelete;
    P->MultipleVersions = C.Versions;
    P->UnattendedDeleteMaxPercent = C.Limit;
    P->UnattendedSpecialWarnings = C.Warnings;
    P->WarnDeleting = C.WarnDeleting;
    P->LeftTotalFileCount = C.Total;
    P->RightTotalFileCount = C.Total;
    P->RightFileCountToDelete = C.Delete;
    P->LeftFileCountToCopy = 1;
    bool Again = false;
    EXPECT_NO_THROW(P->SpecialSafetyChecks(false, Again));
    EXPECT_EQ(P->RunningWithoutDeletions, C.Withheld);
    EXPECT_EQ(P->RightFileCountToDelete, C.Withheld ? 0 : C.Delete);
    EXPECT_EQ(P->UnattendedDeleteMaxPercent, C.Limit);
  }
}

} // namespace
