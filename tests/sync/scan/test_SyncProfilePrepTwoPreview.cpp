// The preview rows and statistics on real temp folders: each scenario is
// built by BuildFileList, run through the passes in the run engine's order,
// then previewed; the counts and byte sums must equal what it changes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "QVIniFiles.h"
#include "QVUtilsSettings.h"
#include "SyncProfilePrepTwo.h"
#include "../SyncProfilePrepTestSupport.h"
#include "../SyncProfileTestSupport.h"
#include "TestWords.h"

namespace {

namespace fs = std::filesystem;

class TPreviewProfile : public TQuietRunLayer<tSyncProfilePrepTwo> {
public:
  using TQuietRunLayer<tSyncProfilePrepTwo>::TQuietRunLayer;
  bool EnquireShowAllHierarchyItems() override { return false; }
  void NotifyAddShownFile(int32_t gRow, TFileListEntry* Entry, bool, bool) override {
    HostRows += std::to_string(gRow) + ":" + std::string(Entry->Name()) + " ";
  }
  std::string HostRows;
};

// Every path below Root with its kind, size and modification time.
std::map<std::string, std::string> Snapshot(const std::string& Root) {
  std::map<std::string, std::string> M;
  for (const auto& D : fs::recursive_directory_iterator(Root)) {
    struct stat St {};
    if (lstat(D.path().c_str(), &St) != 0) continue;
    M[D.path().string()] = std::to_string(St.st_mode) + "/" + std::to_string(St.st_size) + "/" +
                           std::to_string(St.st_mtim.tv_sec) + "." +
                           std::to_string(St.st_mtim.tv_nsec);
  }
  return M;
}

class PrepPreview : public ::testing::Test {
protected:
  void SetUp() override {
    QVUseIniWrite = new TQVMemIniFile(UTF8Decode(Tmp.File("cfg.ini")), true, false);
    QVUseIniRead = nullptr;
    ASSERT_EQ(mkdir(Left.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(Right.c_str(), 0755), 0);
    PrepareOneWayProfile(P, Left, Right);
    P.ScanningThreads = 1;
  }
  void TearDown() override {
    SetCaseSensitiveMode(false);
    DoneQVUtilsSettings();
  }
  void File(const std::string& Base, const std::string& Rel, const std::string& Bytes,
            time_t T = T0) {
    ASSERT_TRUE(WriteFileWithTime(Base + "/" + Rel, Bytes, T)) << Rel;
  }
  void Folder(const std::string& Base, const std::string& Rel) {
    ASSERT_EQ(mkdir((Base + "/" + Rel).c_str(), 0755), 0) << Rel;
  }
  // The passes in the run engine's order, each under its own switch.
  void BuildAndPass() {
    ASSERT_TRUE(P.BuildFileList(true, true, 0, true, true)) << UTF8Encode(P.LastRunReport);
    if (P.ExactMirrorDeletes && !P.UsingRealTimeIndividualEvents) P.SetExactMirrorDeletions();
    if (P.DontAddFiles) P.PreventAddingAnyFiles();
    if (P.DontDeleteFiles) P.PreventDeletingAnyFiles();
    if (P.DontReplaceFiles) P.PreventReplacingFiles();
    if (P.FlatRightSide) P.ProcessFlatRightSide();
    if (!P.ExactMirrorOverwritesNewerFiles) P.RemoveDeselectedCopyingDirections();
    P.ProcessDontCopyFlags();
  }
  // The list as text with "#row" after the entries that got a row.
  std::string Rows() {
    std::string s;
    for (const TFileListEntry* E : *P.FileList) {
      TFileListEntryList One{const_cast<TFileListEntry*>(E)};
      std::string Line = RenderFileList(&One, false);
      Line.pop_back();
      if (E->ActionFlags & afShownInPreview) Line += " #";
      s += Line + "\n";
    }
    return s;
  }
  TFileListEntry* Find(const std::string& Name) {
    for (TFileListEntry* E : *P.FileList)
      if (std::string(E->Name()) == Name) return E;
    ADD_FAILURE() << Name;
    return nullptr;
  }
  // No entry of a one-way profile copies against its direction.
  void ExpectOnlyTheProfilesDirection() {
    for (const TFileListEntry* E : *P.FileList) {
      const TCopyMode M = E->CopyMode;
      if (P.LeftToRight && !P.RightToLeft) {
        EXPECT_TRUE(M != cmRightToLeft && M != cmRightToLeftAfterRename &&
                    M != cmRenameLeftCopyBoth && M != cmRenameRightCopyBoth)
            << E->Name() << " " << int(M);
      }
    }
  }
  // New, changed, equal and newer-destination files, and a destination-only
  // file and folder (sizes: 3, 6 over 3, 1, 6 over 3, 4, 5).
  void Scenario() {
    File(Left, "new.txt", "abc");
    File(Left, "changed.txt", "longer", T0 + 100);
    File(Right, "changed.txt", "old");
    File(Left, "same.txt", "x");
    File(Right, "same.txt", "x");
    File(Left, "newer.txt", "old");
    File(Right, "newer.txt", "edited", T0 + 100);
    File(Right, "gone.txt", "gone");
    Folder(Right, "olddir");
    File(Right, "olddir/inner.txt", "inner");
  }

  const TempDir Tmp{"qvpreview"};
  const std::string Left = Tmp.File("left");
  const std::string Right = Tmp.File("right");
  TPreviewProfile P{u"Job"};
};

TEST_F(PrepPreview, EmptyListLeavesEveryCounterAtZero) {
  BuildAndPass();
  P.TotalBytes = 5;
  P.PrepareSyncPreview(true, false);
  EXPECT_EQ(P.ShownEntryCount, 0);
  EXPECT_EQ(P.FileCount, 0);
  EXPECT_EQ(P.TotalBytes, 0);
  EXPECT_TRUE(P.RowIdx.empty());
}

// One-way without exact mirror: copies only; the destination's own files
// and its newer copy are left alone and get no row.
TEST_F(PrepPreview, OneWayCountsNewAndChangedFiles) {
  Scenario();
  BuildAndPass();
  const auto Before = Snapshot(Tmp.File(""));
  P.PrepareSyncPreview(true, false);
  EXPECT_EQ(Snapshot(Tmp.File("")), Before);
  EXPECT_EQ(Rows(), "changed.txt ff cmLeftToRight #\n"
                    "gone.txt -f cmUndetermined\n"
                    "new.txt f- cmLeftToRight #\n"
                    "newer.txt ff cmNot\n");
  EXPECT_EQ(P.ShownEntryCount, 2);
  EXPECT_EQ(P.FileCount, 2);
  EXPECT_EQ(P.FileCountSelected, 2);
  EXPECT_EQ(P.LeftFileCountToCopy, 2);
  EXPECT_EQ(P.RightFileCountToCopy, 0);
  EXPECT_EQ(P.FileCountToReplaceOnRight, 1);
  EXPECT_EQ(P.LeftFileBytes, 9);
  EXPECT_EQ(P.LeftAddBytes, 3 + 3);
  EXPECT_EQ(P.MaxFileSizeToCopy, 6);
  EXPECT_EQ(P.TotalBytes, 3 + (6 + 3) / 2);
  EXPECT_EQ(P.LeftShownFileCount, 2);
  EXPECT_EQ(P.RightShownFileCount, 1);
  EXPECT_EQ(P.RightFileCountToDelete, 0);
  EXPECT_EQ(P.DeleteFileBytes, 0);
  EXPECT_EQ(Find("new.txt")->EntryNumber, 2u);
  ExpectOnlyTheProfilesDirection();
}

// Exact mirror: the destination-only file and folder are deleted and
// counted with their bytes; a folder row counts as a folder.
TEST_F(PrepPreview, ExactMirrorCountsDeletionsAndBytes) {
  Scenario();
  P.ExactMirrorDeletes = true;
  BuildAndPass();
  const auto Before = Snapshot(Tmp.File(""));
  P.PrepareSyncPreview(true, false);
  EXPECT_EQ(Snapshot(Tmp.File("")), Before);
  EXPECT_EQ(Rows(), "changed.txt ff cmLeftToRight #\n"
                    "gone.txt -f cmDelete #\n"
                    "new.txt f- cmLeftToRight #\n"
                    "newer.txt ff cmNot\n"
                    "olddir -d cmDelete #\n"
                    "olddir/inner.txt -f cmDelete #\n");
  EXPECT_EQ(P.FolderCount, 1);
  EXPECT_EQ(P.FolderCountToCopy, 1);
  EXPECT_EQ(P.FileCount, 4);
  EXPECT_EQ(P.ShownEntryCount, 5);
  EXPECT_EQ(P.RightFileCountToDelete, 2);
  EXPECT_EQ(P.LeftFileCountToDelete, 0);
  EXPECT_EQ(P.RightDeleteBytes, 4 + 5);
  EXPECT_EQ(P.DeleteFileBytes, 4 + 5);
  EXPECT_EQ(P.LeftFileCountToCopy, 2);
  EXPECT_EQ(P.LeftFileBytes, 9);
  P.RecountFilesToDelete();
  EXPECT_EQ(P.RightFileCountToDelete, 2);
  ExpectOnlyTheProfilesDirection();
}

// Overwrite-newer: the newer destination copy leaves the mirror passes as
// a copy back; the preview turns it the profile's way, except that an
// empty source never replaces a non-empty file under the zero-byte rule.
TEST_F(PrepPreview, OverwriteNewerCopiesTheProfilesWayOnly) {
  Scenario();
  File(Left, "empty.txt", "");
  File(Right, "empty.txt", "full", T0 + 100);
  P.ExactMirrorDeletes = P.ExactMirrorOverwritesNewerFiles = true;
  P.PreventZeroByteReplacements = true;
  BuildAndPass();
  ASSERT_EQ(Find("newer.txt")->CopyMode, cmRightToLeft);
  ASSERT_EQ(Find("empty.txt")->CopyMode, cmRightToLeft);
  P.PrepareSyncPreview(true, false);
  EXPECT_EQ(Rows(), "changed.txt ff cmLeftToRight #\n"
                    "empty.txt ff cmNot\n"
                    "gone.txt -f cmDelete #\n"
                    "new.txt f- cmLeftToRight #\n"
                    "newer.txt ff cmLeftToRight #\n"
                    "olddir -d cmDelete #\n"
                    "olddir/inner.txt -f cmDelete #\n");
  EXPECT_EQ(Find("newer.txt")->PlannedCopyMode, cmLeftToRight);
  EXPECT_EQ(P.LeftFileCountToCopy, 3);
  EXPECT_EQ(P.RightFileCountToCopy, 0);
  EXPECT_EQ(P.FileCountToReplaceOnRight, 2);
  EXPECT_EQ(P.LeftFileBytes, 6 + 3 + 3);
  EXPECT_EQ(P.LeftAddBytes, 3 + 3);
  ExpectOnlyTheProfilesDirection();
}

// Right to left without overwrite-newer: a copy to the destination's
// opposite side that is not the profile's direction becomes nothing.
TEST_F(PrepPreview, RightToLeftMirrorDropsCopiesToTheRight) {
  File(Left, "a.txt", "newer", T0 + 100);
  File(Right, "a.txt", "old");
  File(Right, "b.txt", "bee");
  P.LeftToRight = false;
  P.RightToLeft = true;
  P.ExactMirrorDeletes = true;
  BuildAndPass();
  Find("a.txt")->CopyMode = cmLeftToRight;
  P.PrepareSyncPreview(true, false);
  EXPECT_EQ(Rows(), "a.txt ff cmNot\n"
                    "b.txt -f cmRightToLeft #\n");
  EXPECT_EQ(P.RightFileCountToCopy, 1);
  EXPECT_EQ(P.RightFileBytes, 3);
  EXPECT_EQ(P.RightAddBytes, 3);
  EXPECT_EQ(P.LeftFileCountToCopy, 0);
}

TEST_F(PrepPreview, TwoWayCountsBothDirections) {
  File(Left, "l.txt", "left");
  File(Right, "r.txt", "right!");
  File(Left, "c.txt", "changed", T0 + 100);
  File(Right, "c.txt", "old");
  File(Left, "d.txt", "d");
  File(Right, "d.txt", "newer", T0 + 100);
  P.RightToLeft = true;
  BuildAndPass();
  P.PrepareSyncPreview(true, false);
  EXPECT_EQ(Rows(), "c.txt ff cmLeftToRight #\n"
                    "d.txt ff cmRightToLeft #\n"
                    "l.txt f- cmLeftToRight #\n"
                    "r.txt -f cmRightToLeft #\n");
  EXPECT_EQ(P.LeftFileCountToCopy, 2);
  EXPECT_EQ(P.RightFileCountToCopy, 2);
  EXPECT_EQ(P.FileCountToReplaceOnRight, 1);
  EXPECT_EQ(P.FileCountToReplaceOnLeft, 1);
  EXPECT_EQ(P.LeftFileBytes, 7 + 4);
  EXPECT_EQ(P.RightFileBytes, 5 + 6);
  EXPECT_EQ(P.LeftAddBytes, 4 + 4);
  EXPECT_EQ(P.RightAddBytes, 4 + 6);
  EXPECT_EQ(P.MaxFileSizeToCopy, 7);
  EXPECT_EQ(P.FileCount, 4);
}

// A moved file: only the entry that carries the move gets a row, and it is
// counted on its side with its bytes.
TEST_F(PrepPreview, MoveIsCountedOnceOnTheCarryingSide) {
  Folder(Left, "to");
  Folder(Right, "to");
  Folder(Right, "from");
  File(Left, "to/m.txt", "moved");
  File(Right, "from/m.txt", "moved");
  P.RightToLeft = true;
  BuildAndPass();
  TFileListEntry* Src = nullptr;
  TFileListEntry* Dst = nullptr;
  for (TFileListEntry* E : *P.FileList) {
    if (std::string(E->Name()) != "m.txt") continue;
    (E->GetExistsLeft() ? Src : Dst) = E;
  }
  ASSERT_TRUE(Src && Dst);
  Src->CopyMode = Dst->CopyMode = cmMove;
  Src->SetLinkedEntry(Dst);
  Dst->SetLinkedEntry(Src);
  P.PrepareSyncPreview(true, false);
  // Without adjusting on the left the right entry carries the move.
  EXPECT_TRUE(Dst->GetHasMovePartner());
  EXPECT_FALSE(Src->GetHasMovePartner());
  EXPECT_TRUE(Dst->ActionFlags & afShownInPreview);
  EXPECT_FALSE(Src->ActionFlags & afShownInPreview);
  EXPECT_EQ(P.RightFileCountToMove, 1);
  EXPECT_EQ(P.RightMoveFileBytes, 5);
  EXPECT_EQ(P.LeftFileCountToMove, 0);
  EXPECT_EQ(P.LeftFileCountToCopy + P.RightFileCountToCopy, 0);
  EXPECT_EQ(P.RightFileCountToDelete, 0);
}

TEST_F(PrepPreview, FolderMarkedForDeletionKeepsAFileToBeCopied) {
  Folder(Left, "dir");
  Folder(Right, "dir");
  File(Left, "dir/keep.txt", "keep");
  BuildAndPass();
  TFileListEntry* D = Find("dir");
  D->CopyMode = cmDelete;
  P.PrepareSyncPreview(true, false);
  EXPECT_NE(D->CopyMode, cmDelete);
  EXPECT_EQ(Find("keep.txt")->CopyMode, cmLeftToRight);
  EXPECT_EQ(P.FolderCountToCopy, 0);
  EXPECT_EQ(P.LeftFileCountToCopy, 1);
}

// A file to delete on both sides of a two-way profile counts on each side.
TEST_F(PrepPreview, RecountCountsAFileOnBothSidesOnEachSide) {
  File(Left, "a.txt", "aa");
  File(Right, "a.txt", "aaaa");
  File(Right, "b.txt", "b");
  P.RightToLeft = true;
  BuildAndPass();
  Find("a.txt")->CopyMode = cmDelete;
  Find("b.txt")->CopyMode = cmDelete;
  P.PrepareSyncPreview(true, false);
  EXPECT_EQ(P.LeftFileCountToDelete, 1);
  EXPECT_EQ(P.RightFileCountToDelete, 2);
  EXPECT_EQ(P.LeftDeleteBytes, 2);
  EXPECT_EQ(P.RightDeleteBytes, 4 + 1);
  EXPECT_EQ(P.DeleteFileBytes, 3 + 1);
  P.LeftFileCountToDelete = P.RightFileCountToDelete = 0;
  P.RecountFilesToDelete();
  EXPECT_EQ(P.LeftFileCountToDelete, 1);
  EXPECT_EQ(P.RightFileCountToDelete, 2);
}

TEST_F(PrepPreview, UnknownSizeMakesByteSumsUnknownForGood) {
  File(Left, "a.txt", "aaa");
  File(Left, "b.txt", "bb");
  BuildAndPass();
  Find("a.txt")->LeftSize = -1;
  P.PrepareSyncPreview(true, false);
  EXPECT_EQ(P.LeftFileCountToCopy, 2);
  EXPECT_EQ(P.LeftFileBytes, -1);
  EXPECT_EQ(P.TotalBytes, -1);
  EXPECT_EQ(P.LeftAddBytes, 2);
  EXPECT_EQ(P.MaxFileSizeToCopy, 2);
}

// Attended: a folder that shows nothing of its own and holds no row is
// folded away; a folder above a copied file keeps its row; the host gets
// every row once.
TEST_F(PrepPreview, AttendedPreviewFoldsEmptyFolderRows) {
  Folder(Left, "quiet");
  Folder(Right, "quiet");
  File(Left, "quiet/q.txt", "q");
  File(Right, "quiet/q.txt", "q");
  Folder(Left, "busy");
  File(Left, "busy/b.txt", "b");
  BuildAndPass();
  P.RunningUnattended = false;
  P.PrepareSyncPreview(false, false);
  EXPECT_EQ(Rows(), "busy d- cmLeftToRight #\n"
                    "busy/b.txt f- cmLeftToRight #\n"
                    "quiet dd cmUndetermined\n");
  EXPECT_EQ(P.ShownEntryCount, 2);
  EXPECT_EQ(P.FolderCount, 1);
  EXPECT_EQ(P.HostRows, "1:busy 2:b.txt ");
}

// With KeepCopyModes no action changes.
TEST_F(PrepPreview, KeepCopyModesChangesNoAction) {
  Scenario();
  P.ExactMirrorDeletes = P.ExactMirrorOverwritesNewerFiles = true;
  BuildAndPass();
  const std::string Before = RenderFileList(P.FileList, true);
  P.PrepareSyncPreview(true, true);
  EXPECT_EQ(RenderFileList(P.FileList, true), Before);
}

// The preview's own exact-mirror deletion re-checks the source: a
// destination-only file that turned up on the source meanwhile stays; one
// still missing is deleted. Withdrawn deletions and conflicts stay as the
// passes left them.
TEST_F(PrepPreview, PreviewDeletionIsDoubleCheckedAndRespectsTheRules) {
  File(Right, "zlate.txt", "late");
  File(Right, "missing.txt", "miss");
  File(Right, "conflict.txt", "conf");
  P.ExactMirrorDeletes = true;
  BuildAndPass();
  for (const char* N : {"zlate.txt", "missing.txt", "conflict.txt"})
    Find(N)->CopyMode = Find(N)->PlannedCopyMode = cmRightToLeft;
  Find("conflict.txt")->CopyMode = cmConflict;
  File(Left, "zlate.txt", "late");
  P.PrepareSyncPreview(true, false);
  EXPECT_NE(Find("zlate.txt")->CopyMode, cmDelete);
  EXPECT_EQ(Find("missing.txt")->CopyMode, cmDelete);
  EXPECT_EQ(Find("conflict.txt")->CopyMode, cmConflict);
  EXPECT_EQ(P.RightFileCountToDelete, 1);
  EXPECT_EQ(P.RightConflictingFileCount, 1);
  EXPECT_TRUE(P.GotReliabilityError);
  ExpectOnlyTheProfilesDirection();
}

TEST_F(PrepPreview, DontDeleteFilesKeepsThePreviewFromDeleting) {
  Scenario();
  P.ExactMirrorDeletes = P.DontDeleteFiles = true;
  BuildAndPass();
  Find("gone.txt")->CopyMode = cmRightToLeft;
  P.PrepareSyncPreview(true, false);
  for (const TFileListEntry* E : *P.FileList)
    EXPECT_NE(E->CopyMode, cmDelete) << E->Name();
  EXPECT_EQ(P.RightFileCountToDelete, 0);
  EXPECT_EQ(P.DeleteFileBytes, 0);
  ExpectOnlyTheProfilesDirection();
}

// A copy against a one-way profile's direction never leaves the preview,
// also when a reliability error has switched the exact mirror off.
TEST_F(PrepPreview, OneWayNeverCopiesBackOverTheSource) {
  File(Left, "a.txt", "old");
  File(Right, "a.txt", "newer", T0 + 100);
  File(Right, "b.txt", "bee");
  BuildAndPass();
  for (const char* N : {"a.txt", "b.txt"})
    Find(N)->CopyMode = Find(N)->PlannedCopyMode = cmRightToLeft;
  P.PrepareSyncPreview(true, false);
  ExpectOnlyTheProfilesDirection();
  EXPECT_EQ(P.RightFileCountToCopy, 0);
  EXPECT_EQ(P.FileCountToReplaceOnLeft, 0);
}

// Deletions from the source are shown and counted with the deletions, so
// the safety checks see them.
TEST_F(PrepPreview, DeletionFromSourceIsCounted) {
  File(Right, "src.txt", "source");
  P.LeftToRight = false;
  P.RightToLeft = true;
  BuildAndPass();
  Find("src.txt")->CopyMode = cmDeleteFromSource;
  P.PrepareSyncPreview(true, false);
  EXPECT_TRUE(Find("src.txt")->ActionFlags & afShownInPreview);
  EXPECT_EQ(P.RightFileCountToDelete + P.LeftFileCountToDelete, 0);
  EXPECT_EQ(P.FileCountSelected, 1);
}

} // namespace
