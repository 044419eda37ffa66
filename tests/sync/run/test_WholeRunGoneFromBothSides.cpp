// Two-way runs with the database of file states over items deleted on both
// sides and later restored on one: the run that saw them gone must have
// dropped their records, in the base folder, in a folder whose other files
// the pass updates, in a folder left empty, below a folder gone as a whole,
// and of two names that differ only in case; a record it updates in the
// same pass must be current for the next run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "../SyncProfileRunTestSupport.h"
#include "SyncProfileSettingsDefaults.h"
#include "TestLabels.h"

namespace {

namespace fs = std::filesystem;

std::map<std::string, std::string> Files(const std::string& Root) {
  std::map<std::string, std::string> M;
  for (const auto& E : fs::recursive_directory_iterator(Root))
    if (E.is_regular_file()) M[fs::relative(E.path(), Root).string()] = ReadFileText(E.path());
  return M;
}

class WholeRunGoneFromBothSides : public TWholeRunDatabaseTest {
protected:
  std::unique_ptr<TWholeRun> MakeTwoWay(bool CaseSensitive) {
    auto P = MakeRun("WholeRunGone ", "two-way");
    AllowUnattendedChanges(*P);
    P->LeftToRight = P->RightToLeft = true;
    P->UseReferenceList = true;
    P->DetectDateConflicts = true;
    P->SCAction = scaDeletePermanently;
    P->CaseSensitiveMode = CaseSensitive;
    return P;
  }
  UnicodeString RunIt(bool CaseSensitive) {
    auto P = MakeTwoWay(CaseSensitive);
    EXPECT_TRUE(P->Run(itNormal, true, false, false, false, 1)) << UTF8Encode(P->LastRunReport);
    return P->LastRunReport;
  }
  void Put(char Side, const std::string& Name, const std::string& Bytes, time_t Sec) {
    WriteFileAt((Side == 'L' ? F.Left : F.Right) + "/" + Name, Bytes, Sec);
  }

  const time_t T0 = time(nullptr) - 30 * 86400;
};

QV_DATABASE_SUITE(WholeRunGoneFromBothSides);

TEST_F(WholeRunGoneFromBothSides, RestoredItemsAreCopiedAndUpdatedRecordsStayCurrent) {
  for (bool CaseSensitive : {true, false}) {
    SCOPED_TRACE(CaseSensitive);
    fs::remove_all(F.Left);
    fs::remove_all(F.Right);
    fs::remove_all(F.Tmp.File("db"));
    std::vector<std::string> Kept = {"keep.txt", "full/f1.txt", "full/f2.txt", "emptied/.keep"};
    std::vector<std::string> Gone = {"gone.txt", "full/gone.txt", "emptied/only.txt",
                                     "gonefolder/sub/x.txt", "gonefolder/y.txt"};
    if (CaseSensitive) {
      Kept.push_back("docs/report.txt");
      Gone.push_back("docs/Report.txt");
    }
    for (const auto& Side : {'L', 'R'})
      for (const auto& List : {Kept, Gone})
        for (const std::string& N : List)
          Put(Side, N, "content of " + N, T0);
    EXPECT_EQ(RunIt(CaseSensitive), u"Es gab nichts zu tun.");

    // Gone from both sides, and one kept file rewritten alike on both: a
    // pass with nothing to copy forgets the gone records and updates that
    // file's record.
    for (const std::string& Root : {F.Left, F.Right}) {
      for (const std::string& N : Gone)
        fs::remove(Root + "/" + N);
      fs::remove_all(Root + "/gonefolder");
      fs::remove(Root + "/emptied/.keep");
    }
    Put('L', "full/f2.txt", "alike", T0 + 600);
    Put('R', "full/f2.txt", "alike", T0 + 600);
    RunIt(CaseSensitive);
    EXPECT_EQ(Files(F.Left), Files(F.Right));

    // Restored on the left as they were: copied, not deleted as if the
    // right side had deleted them since the last run. The rewritten file,
    // now deleted on the right, is unchanged on the left against its
    // updated record: its deletion is passed on.
    for (const std::string& N : Gone)
      Put('L', N, "content of " + N, T0);
    fs::remove(F.Right + "/full/f2.txt");
    Put('L', "full/f1.txt", "changed on the left", T0 + 900);
    RunIt(CaseSensitive);
    const auto Left = Files(F.Left);
    for (const std::string& N : Gone)
      EXPECT_EQ(Left.count(N), 1u) << N;
    EXPECT_EQ(Left.count("full/f2.txt"), 0u);
    EXPECT_EQ(Left.at("full/f1.txt"), "changed on the left");
    EXPECT_EQ(Files(F.Right), Left);
    EXPECT_EQ(RunIt(CaseSensitive), u"Es gab nichts zu tun.");
  }
}

// A run with nothing to do keeps no entry of a file it found current in a
// folder without gone records; the folder still holds that file. A file
// deleted on one side is deleted on the other, and its folder, holding
// such files only, is not taken for emptied.
TEST_F(WholeRunGoneFromBothSides, AFolderOfFilesWithoutEntriesIsNotTakenForEmpty) {
  const std::vector<std::string> Kept = {"dir/b.txt", "dir/sub/c.txt", "top.txt"};
  for (const auto& Side : {'L', 'R'}) {
    for (const std::string& N : Kept)
      Put(Side, N, "content of " + N, T0);
    Put(Side, "dir/a.txt", "content of a", T0);
  }
  RunIt(false);
  EXPECT_EQ(RunIt(false), u"Es gab nichts zu tun.");
  fs::remove(F.Left + "/dir/a.txt");
  auto P = MakeTwoWay(false);
  P->RemoveEmptyFolders = true;
  EXPECT_TRUE(P->Run(itNormal, true, false, false, false, 1)) << UTF8Encode(P->LastRunReport);
  EXPECT_FALSE(P->ErrorHasOccurred()) << UTF8Encode(P->LastRunReport);
  // No removal is even tried: a side whose folder removal takes the
  // contents along would lose them.
  EXPECT_EQ(P->TotalRemCounter, 0);
  EXPECT_EQ(P->SR->FoldersRemovedR + P->SR->FoldersRemovedL, 0);
  P.reset();
  const auto Left = Files(F.Left);
  EXPECT_EQ(Files(F.Right), Left);
  for (const std::string& N : Kept)
    EXPECT_EQ(Left.count(N), 1u) << N;
  EXPECT_EQ(Left.count("dir/a.txt"), 0u);
  EXPECT_EQ(RunIt(false), u"Es gab nichts zu tun.");
}

} // namespace
