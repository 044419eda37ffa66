// Whole runs whose two base folders are one folder, or one inside the
// other, however the paths spell it: refused before anything is copied,
// unless the outer side's exclusion masks keep the scan out of the inner.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "../SyncProfileRunTestSupport.h"

namespace {

namespace fs = std::filesystem;

class GuardsOverlappingSides : public TWholeRunTest {
protected:
  std::unique_ptr<TWholeRun> Mirror(const std::string& L, const std::string& R) {
    auto P = MakeRun("Overlap ", "mirror");
    P->ExactMirrorDeletes = true;
    P->UA_DeleteFiles = P->UA_OverwriteNewer = P->UA_OverwriteLarger = true;
    P->StoredLeftPath = P->RealLeftPath = UTF8Decode(L);
    P->StoredRightPath = P->RealRightPath = UTF8Decode(R);
    return P;
  }
  static bool RunIt(TWholeRun& P) { return P.Run(itNormal, true, false, false, false, 1); }
};

TEST_F(GuardsOverlappingSides, SidesThatAreOneFolderOrNestedAreRefused) {
  const std::string L = F.Left;
  ASSERT_TRUE(WriteFileText(L + "/a.txt", "a"));
  ASSERT_TRUE(WriteFileText(L + "/b.txt", "b"));
  ASSERT_EQ(mkdir((L + "/inner").c_str(), 0755), 0);
  fs::create_directory_symlink(L, F.Tmp.File("link to left"));
  ASSERT_EQ(mkdir(F.Tmp.File("outer").c_str(), 0755), 0);
  struct TCase {
    const char* What;
    std::string Left, Right, Text;
  };
  const TCase Cases[] = {
      {"right inside left", L, L + "/inner",
       "Der rechte Basisordner " + L + "/inner liegt im linken Basisordner " + L},
      {"right deeper inside left, not there yet", L, L + "/inner/new",
       "Der rechte Basisordner " + L + "/inner/new liegt im linken Basisordner " + L},
      {"left inside right", L + "/inner", L,
       "Der linke Basisordner " + L + "/inner liegt im rechten Basisordner " + L},
      {"the same folder spelt with a dot", L, L + "/./",
       "Linker und rechter Basisordner sind derselbe Ordner: " + L + " und " + L + "/."},
      {"the same folder through a link", F.Tmp.File("link to left"), L,
       "Linker und rechter Basisordner sind derselbe Ordner: " + F.Tmp.File("link to left") +
           " und " + L},
      {"right inside left through a link", F.Tmp.File("link to left"), L + "/inner",
       "Der rechte Basisordner " + L + "/inner liegt im linken Basisordner " +
           F.Tmp.File("link to left")},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    auto P = Mirror(C.Left, C.Right);
    EXPECT_FALSE(RunIt(*P));
    EXPECT_NE(P->LastRunReport.find(UTF8Decode(C.Text)), UnicodeString::npos)
        << UTF8Encode(P->LastRunReport);
    EXPECT_TRUE(P->ErrorHasOccurred());
    EXPECT_EQ(CountFilesBelow(L), 2);
  }
  // Sides apart, one beside the other in the same parent: the run works.
  auto P = Mirror(L, F.Tmp.File("outer"));
  EXPECT_TRUE(RunIt(*P)) << UTF8Encode(P->LastRunReport);
  EXPECT_EQ(CountFilesBelow(F.Tmp.File("outer")), 2);
}

// An inner folder that the outer side's exclusion masks leave out is not
// scanned: the mirror runs, and runs again without growing.
TEST_F(GuardsOverlappingSides, AnExcludedInnerFolderMayBeTheOtherSide) {
  const std::string L = F.Left;
  ASSERT_TRUE(WriteFileText(L + "/a.txt", "a"));
  ASSERT_TRUE(WriteFileText(L + "/sub/b.txt", "b") ||
              (fs::create_directories(L + "/sub") && WriteFileText(L + "/sub/b.txt", "b")));
  for (int Run = 1; Run <= 2; ++Run) {
    SCOPED_TRACE(Run);
    auto P = Mirror(L, L + "/backup");
    P->StoredExcludeFileMasks = u"backup";
    EXPECT_TRUE(RunIt(*P)) << UTF8Encode(P->LastRunReport);
    EXPECT_EQ(CountFilesBelow(L + "/backup"), 2);
    EXPECT_EQ(ReadFileText(L + "/backup/sub/b.txt"), "b");
  }
}

} // namespace
