// Whole mirror runs over sources with hard links: the members of a group
// are hard links of each other on the destination too, with one copier and
// with four; a member that cannot be replaced leaves the next member to be
// copied whole; a destination that is already there stays until its link
// is in place.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "../SyncProfileRunTestSupport.h"

namespace {

namespace fs = std::filesystem;

ino_t HardLinkInodeOf(const std::string& Path) {
  struct stat St {};
  return lstat(Path.c_str(), &St) == 0 ? St.st_ino : 0;
}

class WholeRunHardLinks : public TWholeRunTest {
protected:
  std::unique_ptr<TWholeRun> Make(const char* What, int Copiers) {
    auto P = MakeRun("HardLinks ", What);
    AllowUnattendedChanges(*P);
    P->DetectHardLinks = true;
    P->MaxParallelCopiers = Copiers;
    return P;
  }
  static bool RunIt(TWholeRun& P) { return P.Run(itNormal, true, false, false, false, 1); }

  // left/a, left/b, left/sub/c: one file; left/d on its own.
  void WriteGroup(const std::string& Bytes) {
    WriteFileAt(F.Left + "/a", Bytes, T0);
    fs::create_directories(F.Left + "/sub");
    ASSERT_EQ(link((F.Left + "/a").c_str(), (F.Left + "/b").c_str()), 0);
    ASSERT_EQ(link((F.Left + "/a").c_str(), (F.Left + "/sub/c").c_str()), 0);
    WriteFileAt(F.Left + "/d", "alone", T0);
  }
  const time_t T0 = time(nullptr) - 86400;
};

TEST_F(WholeRunHardLinks, MembersOfAGroupAreLinkedOnTheDestination) {
  const std::string Bytes(300000, 'h');
  WriteGroup(Bytes);
  for (int Copiers : {1, 4}) {
    SCOPED_TRACE(Copiers);
    fs::remove_all(F.Right);
    fs::create_directories(F.Right);
    auto P = Make(Copiers == 1 ? "one" : "four", Copiers);
    ASSERT_TRUE(RunIt(*P)) << F.AllLogs();
    const ino_t A = HardLinkInodeOf(F.Right + "/a");
    ASSERT_NE(A, 0u);
    EXPECT_EQ(HardLinkInodeOf(F.Right + "/b"), A);
    EXPECT_EQ(HardLinkInodeOf(F.Right + "/sub/c"), A);
    EXPECT_NE(HardLinkInodeOf(F.Right + "/d"), A);
    EXPECT_EQ(ReadFileText(F.Right + "/sub/c"), Bytes);
    struct stat St {};
    ASSERT_EQ(stat((F.Right + "/a").c_str(), &St), 0);
    EXPECT_EQ(St.st_nlink, 3u);
    EXPECT_NE(F.AllLogs().find("Hard linked "), std::string::npos);
    // Nothing is left over from linking.
    for (const auto& E : fs::recursive_directory_iterator(F.Right))
      EXPECT_EQ(E.path().filename().string().find(".qvlink-"), std::string::npos) << E.path();
  }
}

// The first member's destination is read-only and not replaced: the second
// member is copied whole and the third links to it.
TEST_F(WholeRunHardLinks, AFailedFirstMemberLeavesTheNextToBeCopiedWhole) {
  WriteGroup("new content");
  WriteFileAt(F.Right + "/a", "old", T0 - 86400);
  ASSERT_EQ(chmod((F.Right + "/a").c_str(), 0444), 0);
  auto P = Make("first fails", 1);
  P->UA_OverwriteReadOnly = false;
  RunIt(*P);
  EXPECT_EQ(ReadFileText(F.Right + "/a"), "old");
  EXPECT_EQ(ReadFileText(F.Right + "/b"), "new content");
  EXPECT_EQ(ReadFileText(F.Right + "/sub/c"), "new content");
  EXPECT_EQ(HardLinkInodeOf(F.Right + "/b"), HardLinkInodeOf(F.Right + "/sub/c"));
  EXPECT_NE(HardLinkInodeOf(F.Right + "/a"), HardLinkInodeOf(F.Right + "/b"));
}

// A destination member that already exists is replaced by the link in one
// step: it is there, old or new, at every moment, and afterwards it is the
// link.
TEST_F(WholeRunHardLinks, AnExistingDestinationIsReplacedByItsLink) {
  WriteGroup("shared bytes");
  WriteFileAt(F.Right + "/b", "older b", T0 - 86400);
  WriteFileAt(F.Right + "/sub/c", "older c", T0 - 86400);
  auto P = Make("replace", 1);
  ASSERT_TRUE(RunIt(*P)) << F.AllLogs();
  EXPECT_EQ(HardLinkInodeOf(F.Right + "/b"), HardLinkInodeOf(F.Right + "/a"));
  EXPECT_EQ(HardLinkInodeOf(F.Right + "/sub/c"), HardLinkInodeOf(F.Right + "/a"));
  EXPECT_EQ(ReadFileText(F.Right + "/b"), "shared bytes");
}

// Sets or clears the immutable flag; false where the file system or the
// user cannot.
bool SetImmutable(const std::string& Path, bool On) {
  const int Fd = open(Path.c_str(), O_RDONLY | O_NOFOLLOW);
  if (Fd < 0) return false;
  int Flags = 0;
  bool Ok = ioctl(Fd, FS_IOC_GETFLAGS, &Flags) == 0;
  Flags = On ? (Flags | FS_IMMUTABLE_FL) : (Flags & ~FS_IMMUTABLE_FL);
  Ok = Ok && ioctl(Fd, FS_IOC_SETFLAGS, &Flags) == 0;
  close(Fd);
  return Ok;
}

// The link cannot be made (the member it would link to is immutable) and
// the destination is read-only, which this run does not replace: the
// destination stays as it was, never deleted for the link.
TEST_F(WholeRunHardLinks, AFailedLinkLeavesTheDestinationAsItWas) {
  WriteGroup("shared bytes");
  WriteFileAt(F.Right + "/a", "shared bytes", T0);
  WriteFileAt(F.Right + "/b", "older b", T0 - 86400);
  ASSERT_EQ(chmod((F.Right + "/b").c_str(), 0444), 0);
  if (!SetImmutable(F.Right + "/a", true)) GTEST_SKIP() << "no immutable files here";
  struct Clear {
    std::string Path;
    ~Clear() { SetImmutable(Path, false); }
  } C{F.Right + "/a"};
  auto P = Make("link fails", 1);
  P->UA_OverwriteReadOnly = false;
  RunIt(*P);
  EXPECT_EQ(ReadFileText(F.Right + "/b"), "older b") << F.AllLogs();
  EXPECT_EQ(F.AllLogs().find("Hard linked " + F.Right + "/b"), std::string::npos);
}

} // namespace
