/*
 * Checks, on real files in a temporary folder, how a copy prepares the place it writes to.
 * OpenInterimDest opens a file beside the destination, the caller writes and closes it, and a
 * rename puts it in place, so the destination keeps its old bytes until then. SetAsideInTheWay
 * moves a blocking folder to another name, and FinishSetAside takes that name back to restore the
 * folder or remove it. Refusals are provoked inside RunAsNobody, whose returned text is empty when
 * all went as expected.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "QVFileCopy.h"
#include "SyncFileCopyProps.h"
#include "SysUtilsW.h"
#include "TestSupport.h"
#include "WinErrors.h"

namespace {

namespace fs = std::filesystem;

std::string NameOf(const UnicodeString& Path) {
  return fs::path(UTF8Encode(Path)).filename().string();
}

class CopyDest : public ::testing::Test {
protected:
  TempDir Tmp{"qvcopydest"};
};

TEST_F(CopyDest, TheInterimFileStandsNextToTheDestinationAndLeavesItWhole) {
  const std::string D = Tmp.File("report.txt");
  ASSERT_TRUE(WriteFileText(D, "old content"));
  tWinFile64 F;
  // Starts at a value that is not success, so the check for 0 shows that the call sets the code on
  // success too.
  int64_t Code = -1;
  ASSERT_TRUE(OpenInterimDest(F, U(D.c_str()), Code));
  EXPECT_EQ(Code, 0);
  EXPECT_TRUE(F.isOpen());
  const std::string Name = NameOf(F.Name);
  EXPECT_EQ(Name, ".report.txt.qvcopy");
  EXPECT_TRUE(IsInterimCopyName(Name.data(), Name.size()));
  EXPECT_EQ(F.Write("new", 3), 3);
  F.Close();
  EXPECT_EQ(ReadFileText(D), "old content");
  // The interim file replaces the destination by rename.
  ASSERT_EQ(rename(UTF8Encode(F.Name).c_str(), D.c_str()), 0);
  EXPECT_EQ(ReadFileText(D), "new");
}

TEST_F(CopyDest, AKilledCopysLeftoverIsRemovedAndARunningCopysIsNot) {
  const std::string D = Tmp.File("a.bin");
  const std::string Plain = Tmp.File(".a.bin.qvcopy");
  // Seven bytes under the very name a first copy takes, so the size of 0 below cannot come from a
  // file that was empty before.
  ASSERT_TRUE(WriteFileText(Plain, "partial"));
  tWinFile64 F;
  int64_t Code = -1;
  ASSERT_TRUE(OpenInterimDest(F, U(D.c_str()), Code));
  EXPECT_EQ(NameOf(F.Name), ".a.bin.qvcopy");
  EXPECT_EQ(F.GetSize(), 0) << "the leftover's bytes are gone";
  // A second copy of the same destination while the first runs: its own
  // name, the first one's file untouched.
  tWinFile64 G;
  // F must still be open here: that is what tells a running copy from a leftover.
  ASSERT_TRUE(OpenInterimDest(G, U(D.c_str()), Code));
  const std::string Second = NameOf(G.Name);
  EXPECT_NE(Second, ".a.bin.qvcopy");
  EXPECT_TRUE(IsInterimCopyName(Second.data(), Second.size())) << Second;
  EXPECT_TRUE(fs::exists(Plain));
}

TEST_F(CopyDest, NoInterimFileInAMissingFolder) {
  tWinFile64 F;
  int64_t Code = 0;
  EXPECT_FALSE(OpenInterimDest(F, U(Tmp.File("nofolder/x").c_str()), Code));
  EXPECT_EQ(Code, ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(F.isOpen());
}

TEST_F(CopyDest, NoInterimFileInAFolderThisUserCannotWrite) {
  // The other user must be able to pass through the temporary folder, or access would be denied
  // there and not at the locked folder.
  ASSERT_EQ(chmod(Tmp.path().c_str(), 0755), 0);
  const std::string Dir = Tmp.File("locked");
  ASSERT_EQ(mkdir(Dir.c_str(), 0755), 0);
  const std::string Msg = RunAsNobody([&]() -> std::string {
    tWinFile64 F;
    int64_t Code = 0;
    if (OpenInterimDest(F, U((Dir + "/x").c_str()), Code)) return "made a file in a locked folder";
    if (Code != ERROR_ACCESS_DENIED) return "error " + std::to_string(Code);
    return "";
  });
  EXPECT_EQ(Msg, "");
}

// A folder in the way is moved aside, not removed: a failed copy gets it
// back whole, a good one removes it.
TEST_F(CopyDest, AFolderInTheWaySurvivesAFailedCopyAndGoesAfterAGoodOne) {
  // Both rounds share one temporary folder, so the count at the end of the second also finds
  // anything the first left behind.
  for (bool Succeeded : {false, true}) {
    SCOPED_TRACE(Succeeded ? "copy succeeded" : "copy failed");
    const std::string D = Tmp.File(Succeeded ? "good" : "bad");
    ASSERT_EQ(mkdir(D.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((D + "/sub").c_str(), 0755), 0);
    ASSERT_TRUE(WriteFileText(D + "/sub/keep.txt", "precious"));
    UnicodeString Aside;
    int64_t Code = -1;
    ASSERT_TRUE(SetAsideInTheWay(U(D.c_str()), Aside, Code));
    EXPECT_EQ(Code, 0);
    EXPECT_FALSE(fs::exists(D));
    const std::string AsideName = NameOf(Aside);
    EXPECT_TRUE(IsInterimCopyName(AsideName.data(), AsideName.size())) << AsideName;
    EXPECT_EQ(ReadFileText(UTF8Encode(Aside) + "/sub/keep.txt"), "precious");
    // Only a good copy puts a file at D. After a failed one the name stays free for the folder to
    // return to.
    if (Succeeded) {
      ASSERT_TRUE(WriteFileText(D, "the new file"));
    }
    EXPECT_TRUE(FinishSetAside(Aside, U(D.c_str()), Succeeded));
    EXPECT_TRUE(Aside.empty());
    if (Succeeded) {
      EXPECT_EQ(ReadFileText(D), "the new file");
    } else {
      EXPECT_EQ(ReadFileText(D + "/sub/keep.txt"), "precious");
    }
    size_t Left = 0;
    for (const auto& E : fs::directory_iterator(Tmp.path()))
      if (E.path().filename().string().find(".qvcopy") != std::string::npos) ++Left;
    EXPECT_EQ(Left, 0u);
  }
}

TEST_F(CopyDest, AFolderThatCannotBePutBackStaysAside) {
  const std::string D = Tmp.File("dir");
  ASSERT_EQ(mkdir(D.c_str(), 0755), 0);
  UnicodeString Aside;
  int64_t Code = 0;
  ASSERT_TRUE(SetAsideInTheWay(U(D.c_str()), Aside, Code));
  // The name is taken again before the folder can return. A rename cannot put a folder over a
  // file, so Aside has to keep the name under which the folder can still be found.
  ASSERT_TRUE(WriteFileText(D, "someone else's file"));
  EXPECT_FALSE(FinishSetAside(Aside, U(D.c_str()), false));
  EXPECT_FALSE(Aside.empty());
  EXPECT_TRUE(fs::is_directory(UTF8Encode(Aside)));
  EXPECT_EQ(ReadFileText(D), "someone else's file");
}

TEST_F(CopyDest, AFolderInALockedFolderCannotBeSetAside) {
  ASSERT_EQ(chmod(Tmp.path().c_str(), 0755), 0);
  const std::string Parent = Tmp.File("p");
  ASSERT_EQ(mkdir(Parent.c_str(), 0755), 0);
  // The folder's own open mode does not help: renaming it changes an entry of its parent, which
  // only the parent's owner may write.
  ASSERT_EQ(mkdir((Parent + "/d").c_str(), 0777), 0);
  const std::string Msg = RunAsNobody([&]() -> std::string {
    UnicodeString Aside;
    int64_t Code = 0;
    if (SetAsideInTheWay(U((Parent + "/d").c_str()), Aside, Code)) return "moved it";
    if (Code != ERROR_ACCESS_DENIED) return "error " + std::to_string(Code);
    return "";
  });
  EXPECT_EQ(Msg, "");
  EXPECT_TRUE(fs::is_directory(Parent + "/d"));
}

} // namespace
