// Owners and permissions of the destination are rewritten only for a
// profile that asks for it, never by default.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "../SyncProfileRunTestSupport.h"

namespace {

struct stat StatOf(const std::string& Path) {
  struct stat St {};
  EXPECT_EQ(lstat(Path.c_str(), &St), 0) << Path;
  return St;
}

class WholeRunOwnership : public TWholeRunTest {
protected:
  // right/sub (0555) holds old.txt (0444), both belonging to uid 65534.
  void MakeForeignDestination() {
    Sub = F.Right + "/sub";
    Old = Sub + "/old.txt";
    WriteFileAt(Old, "old", time(nullptr) - 7200);
    ASSERT_EQ(chmod(Old.c_str(), 0444), 0);
    ASSERT_EQ(chown(Old.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown(Sub.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(Sub.c_str(), 0555), 0);
  }
  void TearDown() override {
    if (!Sub.empty()) chmod(Sub.c_str(), 0755);
    TWholeRunTest::TearDown();
  }
  std::string Sub, Old;
};

TEST_F(WholeRunOwnership, TakingOwnershipNeedsTheProfilesConsent) {
  auto P = MakeRun("Owner ", "consent");
  EXPECT_FALSE(P->TakeOwnershipAllowed);
  if (geteuid() != 0) {
    // Nobody but an administrator may; the profile's consent changes nothing.
    P->TakeOwnershipAllowed = true;
    WriteFileAt(F.Right + "/mine.txt", "x", time(nullptr));
    EXPECT_FALSE(P->PerformTakeOwnership(UTF8Decode(F.Right + "/mine.txt"), true));
    GTEST_SKIP() << "the rewrites themselves need root";
  }
  MakeForeignDestination();
  const UnicodeString OldPath = UTF8Decode(Old), NewPath = UTF8Decode(Sub + "/new.txt");
  EXPECT_FALSE(P->PerformTakeOwnership(OldPath, true));
  EXPECT_FALSE(P->PerformTakeOwnership(NewPath, false));
  EXPECT_EQ(StatOf(Old).st_uid, 65534u);
  EXPECT_EQ(StatOf(Sub).st_mode & 07777, 0555u);

  P->TakeOwnershipAllowed = true;
  EXPECT_TRUE(P->PerformTakeOwnership(OldPath, true));
  EXPECT_EQ(StatOf(Old).st_uid, 0u);
  // A file still to be made: its folder becomes writable for the run and
  // gets its mode back at the end.
  EXPECT_TRUE(P->PerformTakeOwnership(NewPath, false));
  EXPECT_EQ(StatOf(Sub).st_mode & 07777, 0755u);
  P->UndoFolderChMods();
  EXPECT_EQ(StatOf(Sub).st_mode & 07777, 0555u);
  EXPECT_EQ(StatOf(Sub).st_uid, 65534u);
  // A path that failed once is not tried again.
  const UnicodeString Missing = UTF8Decode(F.Tmp.File("gone/x.txt"));
  EXPECT_FALSE(P->PerformTakeOwnership(Missing, true));
  EXPECT_GE(P->FolderChModBlackList->IndexOf(Missing), 0);
  EXPECT_FALSE(P->PerformTakeOwnership(Missing, true));
}

// A whole run of a default profile replaces a file in another user's
// read-only folder and leaves the folder's owner and mode as they were.
TEST_F(WholeRunOwnership, ADefaultRunRewritesNoOwnerOrMode) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the folder to another user";
  MakeForeignDestination();
  WriteFileAt(F.Left + "/sub/old.txt", "new", time(nullptr) - 60);
  auto P = MakeRun("Owner ", "default");
  AllowUnattendedChanges(*P);
  ASSERT_TRUE(P->Run(itNormal, true, false, false, false, 1));
  EXPECT_EQ(ReadFileText(Old), "new");
  const struct stat S = StatOf(Sub);
  EXPECT_EQ(S.st_uid, 65534u);
  EXPECT_EQ(S.st_mode & 07777, 0555u);
  EXPECT_EQ(F.AllLogs().find("Permissions adjusted"), std::string::npos);
}

} // namespace
