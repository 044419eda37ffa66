// Whole runs that test access before copying: a source that cannot be read
// or a destination that cannot be written stops the run before any copy
// (as uid 65534, whom the modes bind), a locked ".pst" file counts as
// unreadable, a destination file that cannot be written is left as it was,
// and copies whose destination already holds the file are withdrawn.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../SyncProfileRunTestSupport.h"

namespace {

namespace fs = std::filesystem;

class WholeRunAccessTests : public TWholeRunTest {
protected:
  void SetUp() override {
    TWholeRunTest::SetUp();
    F.WriteTwoSources();
  }
  bool RunIt(TWholeRun& P) { return P.Run(itNormal, true, false, false, false, 1); }
};

// Each case takes something away before the run; the run must stop with
// the text, copy nothing, and leave what was on the right as it was.
TEST_F(WholeRunAccessTests, TheFirstFailedTestStopsTheRunBeforeAnyCopy) {
  struct {
    const char* What;
    std::function<bool(const TRunTestFolders&)> Prepare;
    const char* Text;
    // The profile may not make a read-only file writable; the file stays.
    bool KeepsRightFile;
  } const Cases[] = {
      {"unreadable source",
       [](const TRunTestFolders& T) { return chmod((T.Left + "/sub/b.txt").c_str(), 0) == 0; },
       "kann nicht von Datei lesen - Abbruch wegen der Option \"Zugriff vor Ausführung testen\"",
       false},
      {"folder that takes no files",
       [](const TRunTestFolders& T) {
         return mkdir((T.Right + "/sub").c_str(), 0555) == 0 ||
                chmod((T.Right + "/sub").c_str(), 0555) == 0;
       },
       "kann nicht auf Datei schreiben - Abbruch wegen der Option \"Zugriff vor Ausführung "
       "testen\"",
       false},
      {"file that may not be written",
       [](const TRunTestFolders& T) {
         WriteFileAt(T.Right + "/a.txt", "old right", time(nullptr) - 99999);
         return chmod((T.Right + "/a.txt").c_str(), 0444) == 0;
       },
       "kann nicht auf Datei schreiben - Abbruch wegen der Option \"Zugriff vor Ausführung "
       "testen\"",
       true},
  };
  for (const auto& C : Cases) {
    fs::remove_all(F.Right);
    fs::create_directories(F.Right);
    chmod((F.Left + "/sub/b.txt").c_str(), 0644);
    F.GiveToNobody();
    const std::string Failure = RunAsNobody([&]() -> std::string {
      if (!C.Prepare(F)) return "cannot prepare";
      auto P = MakeRun("Access ", C.What);
      P->CheckDestWriteable = true;
      P->UA_OverwriteReadOnly = !C.KeepsRightFile;
      const bool Ok = RunIt(*P);
      const std::string Report = UTF8Encode(P->LastRunReport);
      chmod((F.Right + "/sub").c_str(), 0755);
      if (Ok) return "the run reported success: " + Report;
      if (Report.find(C.Text) == std::string::npos) return "report: " + Report;
      if (fs::exists(F.Right + "/sub/b.txt")) return "b.txt was copied";
      if (C.KeepsRightFile) {
        if (ReadFileText(F.Right + "/a.txt") != "old right") return "a.txt was changed";
      } else if (fs::exists(F.Right + "/a.txt")) {
        return "a.txt was copied";
      }
      return std::string();
    });
    EXPECT_EQ(Failure, "") << C.What;
  }
}

// A test file is made only where none was: after a run that passed its
// tests the right side holds the copies and nothing else.
TEST_F(WholeRunAccessTests, APassedTestLeavesOnlyTheCopies) {
  auto P = MakeRun("Access ", "passed");
  P->CheckDestWriteable = true;
  EXPECT_TRUE(RunIt(*P)) << UTF8Encode(P->LastRunReport);
  std::vector<std::string> Names;
  for (const auto& E : fs::recursive_directory_iterator(F.Right))
    Names.push_back(fs::relative(E.path(), F.Right).string());
  std::sort(Names.begin(), Names.end());
  EXPECT_EQ(Names, (std::vector<std::string>{"a.txt", "sub", "sub/b.txt"}));
  EXPECT_EQ(ReadFileText(F.Right + "/sub/b.txt"), "beta");
}

// A ".pst" file that another open holds locked fails the source test even
// though the profile does not ask for safe database copying.
TEST_F(WholeRunAccessTests, ALockedMailFileCannotBeRead) {
  WriteFileAt(F.Left + "/mail.PST", "mail", time(nullptr) - 7200);
  const int Fd = open((F.Left + "/mail.PST").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(Fd, 0);
  ASSERT_EQ(flock(Fd, LOCK_EX | LOCK_NB), 0);
  auto P = MakeRun("Access ", "pst");
  P->CheckDestWriteable = true;
  EXPECT_FALSE(RunIt(*P));
  EXPECT_NE(UTF8Encode(P->LastRunReport).find("kann nicht von Datei lesen"), std::string::npos)
      << UTF8Encode(P->LastRunReport);
  EXPECT_NE(UTF8Encode(P->LastRunReport).find("mail.PST"), std::string::npos);
  close(Fd);
  EXPECT_FALSE(fs::exists(F.Right + "/mail.PST"));
}

// A run whose access tests a test watches: Before and After run around them.
class TWatchedAccessRun : public TWholeRun {
public:
  using TWholeRun::TWholeRun;
  std::function<void(TWatchedAccessRun&)> Before, After;
  void CheckDestinationFiles() override {
    if (Before) Before(*this);
    TWholeRun::CheckDestinationFiles();
    if (After) After(*this);
  }
};

class WholeRunAccessWatched : public WholeRunAccessTests {
protected:
  std::unique_ptr<TWatchedAccessRun> MakeWatched(const char* What) {
    auto P = tSyncProfilePrep::Create<TWatchedAccessRun>();
    P->Name = UTF8Decode(std::string("Access ") + What + " " + std::to_string(getpid()));
    F.Setup(*P);
    P->Formula = 2;
    P->MaximumReruns = 0;
    P->CheckDestWriteable = true;
    return P;
  }
};

// The destination got the file meanwhile (an hour apart, which the profile
// accepts): the copy is withdrawn and the counters drop.
TEST_F(WholeRunAccessWatched, ACopyWhoseDestinationHoldsTheFileIsWithdrawn) {
  auto P = MakeWatched("arrives");
  P->IgnoreExactHourDifferences = true;
  P->MaxExactHourDiff = 1;
  time_t Placed = 0;
  int32_t Before = -1, After = -1;
  P->Before = [&](TWatchedAccessRun& R) {
    Placed = time(nullptr) - 3600;
    WriteFileAt(F.Right + "/a.txt", "alpha", Placed);
    R.CheckExistingFilesRight = true;
    Before = R.LeftFileCountToCopy;
  };
  P->After = [&](TWatchedAccessRun& R) { After = R.LeftFileCountToCopy; };
  EXPECT_TRUE(P->Run(itNormal, true, false, false, false, 1)) << UTF8Encode(P->LastRunReport);
  EXPECT_EQ(Before, 2);
  EXPECT_EQ(After, 1);
  struct stat St {};
  ASSERT_EQ(stat((F.Right + "/a.txt").c_str(), &St), 0);
  // Not copied: the time is still the one placed, not the source's.
  EXPECT_EQ(St.st_mtime, Placed);
  EXPECT_EQ(ReadFileText(F.Right + "/sub/b.txt"), "beta");
}

// Right after the tests, before any copy: the destination folder is made
// and counted, and no test file is left in it.
TEST_F(WholeRunAccessWatched, TheTestsLeaveTheFolderAndNoTestFile) {
  auto P = MakeWatched("folder");
  std::vector<std::string> Seen;
  int32_t Created = -1;
  P->After = [&](TWatchedAccessRun& R) {
    for (const auto& E : fs::recursive_directory_iterator(F.Right))
      Seen.push_back(fs::relative(E.path(), F.Right).string());
    Created = R.SR ? R.SR->FoldersCreatedR : -1;
  };
  EXPECT_TRUE(P->Run(itNormal, true, false, false, false, 1)) << UTF8Encode(P->LastRunReport);
  EXPECT_EQ(Seen, std::vector<std::string>{"sub"});
  EXPECT_GE(Created, 1);
}

} // namespace
