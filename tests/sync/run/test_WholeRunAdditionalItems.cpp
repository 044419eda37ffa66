// Items that the profile's masks name one by one, where the walk never goes
// (a profile without subfolders): a listed file is copied with the folders
// above it, and nothing else of the folders the walk left out.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "../SyncProfileRunTestSupport.h"

namespace {

namespace fs = std::filesystem;

std::string ItemsTree(const std::string& Root) {
  std::vector<std::string> L;
  for (auto It = fs::recursive_directory_iterator(Root); It != fs::recursive_directory_iterator();
       ++It)
    L.push_back(fs::relative(It->path(), Root).string() + (It->is_directory() ? "/" : ""));
  std::sort(L.begin(), L.end());
  std::string S;
  for (const std::string& X : L)
    S += X + "\n";
  return S;
}

class WholeRunAdditionalItems : public TWholeRunTest {};

TEST_F(WholeRunAdditionalItems, ListedItemsAreCopiedWhereTheWalkDoesNotGo) {
  struct TCase {
    const char* Masks;
    const char* Expected;
  };
  const TCase Cases[] = {
      {"*;deep\\sub\\c.txt", "deep/\ndeep/sub/\ndeep/sub/c.txt\ntop.txt\n"},
      // Without subfolders a listed folder is made, and nothing below it.
      {"*;deep/sub", "deep/\ndeep/sub/\ntop.txt\n"},
      {"*", "top.txt\n"},
  };
  const time_t T0 = time(nullptr) - 3600;
  for (const char* F : {"top.txt", "deep/sub/c.txt", "deep/sub/d.txt", "deep/other.txt"})
    WriteFileAt(this->F.Left + "/" + F, F, T0);
  for (const TCase& C : Cases) {
    fs::remove_all(F.Right);
    fs::create_directories(F.Right);
    auto P = MakeRun("Listed items ", C.Masks);
    P->Subfolders = false;
    P->StoredFileMasks = UTF8Decode(C.Masks);
    EXPECT_TRUE(P->Run(itNormal, true, false, false, false, 1))
        << C.Masks << ": " << UTF8Encode(P->LastRunReport);
    EXPECT_EQ(ItemsTree(F.Right), C.Expected) << C.Masks << "\n" << F.AllLogs();
  }
}

} // namespace
