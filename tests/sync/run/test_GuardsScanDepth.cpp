// The walk of a side's tree ends at a fixed depth whatever the tree holds:
// a tree just within it is mirrored whole, one below it ends the run as a
// failure with nothing deleted, and neither runs out of stack.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "../SyncProfileRunTestSupport.h"

namespace {

namespace fs = std::filesystem;

class GuardsScanDepth : public TWholeRunTest {};

// Levels folders "a" one inside the other below Root, a file in the last.
std::string MakeDeepTree(const std::string& Root, int Levels) {
  std::string P = Root;
  for (int i = 0; i < Levels; ++i) {
    P += "/a";
    if (mkdir(P.c_str(), 0755) != 0 && errno != EEXIST) return std::string();
  }
  return WriteFileText(P + "/deep.txt", "deep") ? P.substr(Root.size()) : std::string();
}

TEST_F(GuardsScanDepth, AWalkDeeperThanTheBoundFailsWithoutDeleting) {
  const std::string Within = MakeDeepTree(F.Left, 250);
  ASSERT_FALSE(Within.empty());
  // Files on both sides, so that one more on the right is a small deletion.
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(WriteFileText(F.Left + "/f" + std::to_string(i), "f"));
    ASSERT_TRUE(WriteFileText(F.Right + "/f" + std::to_string(i), "f"));
  }
  ASSERT_TRUE(WriteFileText(F.Right + "/old.txt", "old"));
  {
    auto P = MakeRun("Depth ", "within");
    P->ExactMirrorDeletes = true;
    P->UA_DeleteFiles = true;
    EXPECT_TRUE(P->Run(itNormal, true, false, false, false, 1)) << UTF8Encode(P->LastRunReport);
    EXPECT_EQ(ReadFileText(F.Right + Within + "/deep.txt"), "deep");
    EXPECT_FALSE(fs::exists(F.Right + "/old.txt"));
  }
  ASSERT_FALSE(MakeDeepTree(F.Left + Within, 20).empty());
  ASSERT_TRUE(WriteFileText(F.Right + "/old.txt", "old"));
  auto P = MakeRun("Depth ", "beyond");
  P->ExactMirrorDeletes = true;
  P->UA_DeleteFiles = true;
  EXPECT_FALSE(P->Run(itNormal, true, false, false, false, 1));
  EXPECT_TRUE(P->ErrorHasOccurred());
  EXPECT_EQ(ReadFileText(F.Right + "/old.txt"), "old");
}

} // namespace
