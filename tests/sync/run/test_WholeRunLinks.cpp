// Whole runs that copy symbolic links as links: a replaced file is kept as
// its older version first, and a source that stopped being a link or went
// away since the scan is not copied.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "../SyncProfileRunTestSupport.h"

namespace {

namespace fs = std::filesystem;

std::string LinkText(const std::string& Path) {
  std::error_code Ec;
  const fs::path T = fs::read_symlink(Path, Ec);
  return Ec ? std::string() : T.string();
}

class WholeRunLinks : public TWholeRunTest {
protected:
  std::unique_ptr<TAfterScanRun> Make(const char* What) {
    auto P = tSyncProfilePrep::Create<TAfterScanRun>();
    P->Name = UTF8Decode(std::string("Links ") + What + " " + std::to_string(getpid()));
    F.Setup(*P);
    P->Formula = 2;
    P->MaximumReruns = 0;
    P->ProcessReparsePoints = true;
    P->FollowFileJunctionPoints = P->FollowDirectoryJunctionPoints = false;
    AllowUnattendedChanges(*P);
    return P;
  }
  static bool RunIt(TWholeRun& P) { return P.Run(itNormal, true, false, false, false, 1); }
};

// The file a link replaces is kept as its version, as a replaced file is.
TEST_F(WholeRunLinks, ALinkReplacingAFileKeepsTheFilesVersion) {
  WriteFileAt(F.Right + "/a.txt", "the old file", time(nullptr) - 7200);
  WriteFileAt(F.Left + "/target.txt", "target", time(nullptr) - 7200);
  ASSERT_EQ(symlink("target.txt", (F.Left + "/a.txt").c_str()), 0);
  auto P = Make("version");
  P->MultipleVersions = true;
  P->MaxVersions = 3;
  EXPECT_TRUE(RunIt(*P)) << UTF8Encode(P->LastRunReport);
  EXPECT_EQ(LinkText(F.Right + "/a.txt"), "target.txt");
  EXPECT_EQ(ReadFileText(F.Right + "/a.$1$.txt"), "the old file");
}

// A source that is no link any more, or is gone, since the scan: nothing is
// copied and what stands at the destination stays.
TEST_F(WholeRunLinks, ASourceChangedSinceTheScanIsNotCopied) {
  const std::string Plain = F.Left + "/plain", Gone = F.Left + "/gone";
  WriteFileAt(F.Left + "/x", "x", time(nullptr) - 7200);
  ASSERT_EQ(symlink("x", Plain.c_str()), 0);
  ASSERT_EQ(symlink("x", Gone.c_str()), 0);
  auto P = Make("changed");
  P->AfterScan = [&] {
    fs::remove(Plain);
    fs::remove(Gone);
    ASSERT_TRUE(WriteFileText(Plain, "now a file"));
  };
  RunIt(*P);
  EXPECT_FALSE(fs::exists(fs::symlink_status(F.Right + "/plain")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(F.Right + "/gone")));
  const std::string Log = F.AllLogs();
  EXPECT_NE(Log.find("No longer a reparse point: "), std::string::npos) << Log;
  EXPECT_EQ(ReadFileText(F.Right + "/x"), "x");
}

// A link that cannot be made (a folder took its place after the scan) is
// named with its target, the folder stays and the run reports the error.
TEST_F(WholeRunLinks, ALinkThatCannotBeMadeIsNamedWithItsTarget) {
  WriteFileAt(F.Left + "/x", "x", time(nullptr) - 7200);
  ASSERT_EQ(symlink("x", (F.Left + "/ln").c_str()), 0);
  auto P = Make("blocked");
  P->AfterScan = [&] { fs::create_directories(F.Right + "/ln/inside"); };
  EXPECT_FALSE(RunIt(*P)) << UTF8Encode(P->LastRunReport);
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(F.Right + "/ln/inside")));
  const std::string Log = F.AllLogs();
  EXPECT_NE(Log.find("Error creating symbolic link from "), std::string::npos) << Log;
  EXPECT_NE(Log.find(" to x: "), std::string::npos) << Log;
}

} // namespace
