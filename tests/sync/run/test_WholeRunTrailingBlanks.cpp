// A two-way run with the database of file states over sibling folders "x"
// and "x " (trailing blank): the database compares paths without trailing
// blanks, so the two folders cannot both have a row. The run must say so
// and never decide one folder's items from the other's records.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "../SyncProfileRunTestSupport.h"
#include "SyncProfileSettingsDefaults.h"
#include "TestLabels.h"

namespace {

namespace fs = std::filesystem;

std::map<std::string, std::string> TreeOf(const std::string& Root) {
  std::map<std::string, std::string> M;
  for (const auto& E : fs::recursive_directory_iterator(Root))
    if (E.is_regular_file()) M[fs::relative(E.path(), Root).string()] = ReadFileText(E.path());
  return M;
}

class WholeRunTrailingBlanks : public TWholeRunDatabaseTest {
protected:
  std::unique_ptr<TWholeRun> MakeTwoWay() {
    auto P = MakeRun("WholeRunBlanks", "two-way");
    AllowUnattendedChanges(*P);
    P->LeftToRight = P->RightToLeft = true;
    P->UseReferenceList = true;
    P->DetectDateConflicts = true;
    P->SCAction = scaDeletePermanently;
    P->CaseSensitiveMode = true;
    return P;
  }
};

QV_DATABASE_SUITE(WholeRunTrailingBlanks);

TEST_F(WholeRunTrailingBlanks, SiblingFoldersDifferingInABlankKeepTheirOwnRecords) {
  const time_t T0 = time(nullptr) - 30 * 86400;
  for (const std::string& Root : {F.Left, F.Right}) {
    WriteFileAt(Root + "/x/a.txt", "a in x", T0);
    WriteFileAt(Root + "/x /b.txt", "b in x blank", T0);
  }
  {
    auto First = MakeTwoWay();
    EXPECT_FALSE(First->Run(itNormal, true, false, false, false, 1))
        << "one of the two folders could not be stored: " << UTF8Encode(First->LastRunReport);
  }

  // New on the right since then, alike to "x /b.txt" in size and time:
  // folder "x" has no record of a b.txt, so it is copied, not taken as
  // deleted on the left.
  WriteFileAt(F.Right + "/x/b.txt", "b in x blank", T0);
  {
    auto Second = MakeTwoWay();
    EXPECT_FALSE(Second->Run(itNormal, true, false, false, false, 1));
  }
  const auto Left = TreeOf(F.Left), Right = TreeOf(F.Right);
  EXPECT_EQ(Right.count("x/b.txt"), 1u) << "a new file was deleted";
  EXPECT_EQ(Left, Right);
  const std::map<std::string, std::string> Expected = {
      {"x/a.txt", "a in x"}, {"x/b.txt", "b in x blank"}, {"x /b.txt", "b in x blank"}};
  EXPECT_EQ(Left, Expected);
}

} // namespace
