// Folder tree statistics, folder deletion percentages and the listing of
// left-out folders, on lists built by BuildFileList from real temp folders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "QVIniFiles.h"
#include "QVUtilsSettings.h"
#include "SyncProfilePrepTwo.h"
#include "../SyncProfilePrepTestSupport.h"
#include "../SyncProfileTestSupport.h"
#include "TestWords.h"

namespace {

// Packed record fields are copied out: gtest binds its arguments to references.
template <class T> T Val(T V) {
  return V;
}

using TStatsProfile = TQuietRunLayer<tSyncProfilePrepTwo>;

class PrepTwoStats : public ::testing::Test {
protected:
  void SetUp() override {
    QVUseIniWrite = new TQVMemIniFile(UTF8Decode(Tmp.File("cfg.ini")), true, false);
    QVUseIniRead = nullptr;
    ASSERT_EQ(mkdir(Left.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(Right.c_str(), 0755), 0);
    P.StoredLeftPath = P.RealLeftPath = UTF8Decode(Left);
    P.StoredRightPath = P.RealRightPath = UTF8Decode(Right);
    P.LeftToRight = true;
    P.Subfolders = P.CaseSensitiveMode = P.HiddenFiles = P.HiddenFolders = true;
    P.NoReporting = P.RunningUnattended = true;
    P.ScanningThreads = 1;
    P.StartedAt = Now();
  }
  void TearDown() override {
    SetCaseSensitiveMode(false);
    DoneQVUtilsSettings();
  }
  void File(const std::string& Base, const std::string& Rel, const std::string& Bytes = "x",
            time_t T = T0) {
    ASSERT_TRUE(WriteFileWithTime(Base + "/" + Rel, Bytes, T)) << Rel;
  }
  void Folder(const std::string& Base, const std::string& Rel) {
    ASSERT_EQ(mkdir((Base + "/" + Rel).c_str(), 0755), 0) << Rel;
  }
  // In folder Name: Copied files newer on the left, Deleted files only on
  // the right.
  void FolderOf(const std::string& Name, int Copied, int Deleted) {
    Folder(Left, Name);
    Folder(Right, Name);
    for (int i = 0; i < Copied; ++i) {
      File(Left, Name + "/c" + std::to_string(i), "new!", T0 + 100);
      File(Right, Name + "/c" + std::to_string(i), "old");
    }
    for (int i = 0; i < Deleted; ++i)
      File(Right, Name + "/d" + std::to_string(i), "gone!");
  }
  // The list as the preview leaves it: exact-mirror deletions decided and
  // a row for every entry with an action.
  void BuildWithRows() {
    ASSERT_TRUE(P.BuildFileList(true, true, 0, true, true)) << UTF8Encode(P.LastRunReport);
    P.SetExactMirrorDeletions();
    P.RemoveDeselectedCopyingDirections();
    for (TFileListEntry* E : *P.FileList)
      if (E->CopyMode != cmNot && E->CopyMode != cmUndetermined)
        E->AddActionFlags(afShownInPreview);
  }
  TFileListEntry* Entry(const std::string& SubPath, const std::string& Name) {
    for (TFileListEntry* E : *P.FileList)
      if (E->LeftSubPath() == SubPath && E->Name() == Name) return E;
    ADD_FAILURE() << SubPath << " " << Name;
    return nullptr;
  }

  const TempDir Tmp{"qvtwostats"};
  const std::string Left = Tmp.File("left");
  const std::string Right = Tmp.File("right");
  TStatsProfile P{u"Job"};
};

// Per side: folders losing all their files, folders over the warning share
// (a share equal to it does not count), and the largest share.
TEST_F(PrepTwoStats, FolderDeletionPercentages) {
  FolderOf("all", 0, 10);
  FolderOf("most", 4, 6);
  FolderOf("half", 5, 5);
  FolderOf("few", 8, 2);
  P.ExactMirrorDeletes = true;
  P.WarnDeletingFolderPerc = 50;
  BuildWithRows();
  P.CalcFolderDeletionPercentages();
  EXPECT_EQ(P.RightFolderCountDelAllFiles, 1);
  EXPECT_EQ(P.RightFolderCountPercDel, 1);
  EXPECT_EQ(P.MaxDeleteFolderPercentR, 60);
  EXPECT_EQ(P.LeftFolderCountDelAllFiles + P.LeftFolderCountPercDel + P.MaxDeleteFolderPercentL, 0);

  // Deletions of older versions only are no deletions of files.
  for (TFileListEntry* E : *P.FileList)
    if (E->LeftSubPath() == "\\most" && E->CopyMode == cmDelete)
      E->AddActionFlags(afDeleteOlderVersionsOnly);
  P.CalcFolderDeletionPercentages();
  EXPECT_EQ(P.RightFolderCountPercDel, 0);
  EXPECT_EQ(P.MaxDeleteFolderPercentR, 0);
}

// A new left folder gets its copy action and the mark of changes on the
// right; folder summaries count the changes and bytes below them; bit 29
// marks a folder with a direct change or changes in several subfolders.
TEST_F(PrepTwoStats, TreeDataOfFolders) {
  Folder(Left, "nd");
  File(Left, "nd/a", "12345");
  File(Left, "nd/b", "123");
  FolderOf("one", 0, 0);
  FolderOf("one/x", 1, 0);
  FolderOf("one/y", 0, 0);
  FolderOf("two", 0, 0);
  FolderOf("two/x", 1, 0);
  FolderOf("two/y", 0, 1);
  P.ExactMirrorDeletes = true;
  BuildWithRows();
  P.BuildTreeData();
  TFileListEntry* nd = Entry("", "nd");
  ASSERT_TRUE(nd);
  EXPECT_EQ(nd->CopyMode, cmLeftToRight);
  EXPECT_EQ(nd->Flags & (efChangesLeft | efChangesRight), efChangesRight);
  EXPECT_TRUE(nd->ItemFlags & ifChildActionShown);
  // A copy: the record is packed, and gtest binds its arguments to references.
  const EntryTreeData D = *nd->GetTreeData();
  const int32_t Copies = D.CopiesLeftToRight, Shown = D.ShownItemActions;
  const int64_t Bytes = D.BytesLeftToRight, ShownBytes = D.ShownLeftBytes;
  EXPECT_EQ(Copies, 2);
  EXPECT_EQ(Bytes, 8);
  EXPECT_EQ(ShownBytes, 8);
  EXPECT_EQ(Shown, 2);

  TFileListEntry* one = Entry("", "one");
  TFileListEntry* two = Entry("", "two");
  ASSERT_TRUE(one && two);
  EXPECT_FALSE(one->ItemFlags & ifChildActionShown);
  EXPECT_TRUE(two->ItemFlags & ifChildActionShown);
  EXPECT_EQ(Val(one->GetTreeData()->CopiesLeftToRight), 1);
  EXPECT_EQ(Val(two->GetTreeData()->CopiesLeftToRight), 1);
  EXPECT_EQ(Val(two->GetTreeData()->Deletions), 1);
  EXPECT_EQ(Val(two->GetTreeData()->BytesLeftToRight), 4);

  // Taking an action back and putting it in again keeps the summaries.
  TFileListEntry* c = Entry("\\two\\x", "c0");
  ASSERT_TRUE(c);
  P.AdjustParentStatistics(c, -1);
  EXPECT_EQ(Val(two->GetTreeData()->CopiesLeftToRight), 0);
  EXPECT_EQ(Val(two->GetTreeData()->BytesLeftToRight), 0);
  P.AdjustParentStatistics(c, +1);
  EXPECT_EQ(Val(two->GetTreeData()->CopiesLeftToRight), 1);
  EXPECT_EQ(Val(two->GetTreeData()->BytesLeftToRight), 4);
}

// The right side's left-out folders are listed below the right base and
// count the right side's files; the left side's below the left base.
TEST_F(PrepTwoStats, FindMoreFilesListsEachSideBelowItsOwnBase) {
  Folder(Left, "s");
  File(Left, "s/l1");
  Folder(Right, "s");
  Folder(Right, "s/t");
  for (int i = 0; i < 3; ++i)
    File(Right, "s/r" + std::to_string(i));
  File(Right, "s/t/deep");
  ASSERT_TRUE(P.BuildFileList(true, true, 0, true, true));
  // Without a partial scan there is nothing to add to.
  P.ProcessedFolders.reset();
  EXPECT_FALSE(P.FindMoreFiles(100, true, u"\\s"));
  P.ProcessedFolders.reset(new TThreadsafeStringList());
  P.RightTotalFileCount = 0;
  P.LeftTotalFileCount = 0;
  ASSERT_TRUE(P.FindMoreFiles(100, true, u"\\s"));
  EXPECT_EQ(P.RightTotalFileCount, 4);
  EXPECT_EQ(P.LeftTotalFileCount, 0);
  // Listed before: its files are not counted again.
  ASSERT_TRUE(P.FindMoreFiles(100, true, u"\\s"));
  EXPECT_EQ(P.RightTotalFileCount, 4);

  P.ProcessedFolders.reset(new TThreadsafeStringList());
  ASSERT_TRUE(P.FindMoreFiles(100, false, u"\\s"));
  EXPECT_EQ(P.LeftTotalFileCount, 1);
  EXPECT_EQ(P.RightTotalFileCount, 4);
}

// With a flat right side no folder is made there: a new left folder keeps
// its action while its files are copied.
TEST_F(PrepTwoStats, FlatRightSideKeepsFolderActions) {
  Folder(Left, "nd");
  File(Left, "nd/a", "12345");
  P.FlatRightSide = true;
  BuildWithRows();
  TFileListEntry* nd = Entry("", "nd");
  ASSERT_TRUE(nd);
  const TCopyMode Before = nd->CopyMode;
  P.BuildTreeData();
  EXPECT_EQ(nd->CopyMode, Before);
  EXPECT_EQ(nd->Flags & efChangesRight, efChangesRight);
  EXPECT_EQ(Val(nd->GetTreeData()->CopiesLeftToRight), 1);
}

} // namespace
