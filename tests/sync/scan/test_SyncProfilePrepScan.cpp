// The walk of both sides into the paired flat list, over real temp folders
// read through the local traverser: a table of fixture trees, each checked
// as the flat list's whole text (order, pairing, kinds, actions).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "../SyncScanTestSupport.h"
#include "QVFolderTraverse.h"
#include "QVUtilsFiles.h"
#include "SyncFileStuffCompare.h"
#include "QVWideStrings.h"
#include "SyncProfilePrepClass.h"
#include "TestSupport.h"
#include "protocols/TraverserContract.h"

using namespace scan_test;

namespace {

struct TFixtureCase {
  const char* Name;
  std::function<void(TScanTrees&)> Make;
  const char* Expected;
};

// Items on the destination side only stay undetermined here in a one-way
// run: the passes after the scan decide them.
// clang-format off
const TFixtureCase FixtureCases[] = {
  {"LeftOnly", [](TScanTrees& T) { T.File('L', "a.txt"); },
   "a.txt f- cmLeftToRight\n"},
  {"RightOnlyOneWay", [](TScanTrees& T) { T.File('R', "b.txt"); },
   "b.txt -f cmUndetermined\n"},
  {"RightOnlyTwoWay", [](TScanTrees& T) { T.P.RightToLeft = true; T.File('R', "b.txt"); },
   "b.txt -f cmRightToLeft\n"},
  {"BothEqual", [](TScanTrees& T) { T.Both("same.txt"); },
   "same.txt ff cmNot\n"},
  {"SizesDiffer", [](TScanTrees& T) { T.File('L', "s.txt", "abc"); T.File('R', "s.txt", "ab"); },
   "s.txt ff cmLeftToRight\n"},
  {"LeftNewer", [](TScanTrees& T) { T.File('L', "t.txt", "x", T0 + 100); T.File('R', "t.txt"); },
   "t.txt ff cmLeftToRight\n"},
  // The scan decides by times whatever the direction; the one-way passes
  // after it deal with a newer destination.
  {"RightNewerOneWay", [](TScanTrees& T) { T.File('L', "t.txt"); T.File('R', "t.txt", "x", T0 + 100); },
   "t.txt ff cmRightToLeft\n"},
  {"RightNewerTwoWay", [](TScanTrees& T) {
     T.P.RightToLeft = true; T.File('L', "t.txt"); T.File('R', "t.txt", "x", T0 + 100); },
   "t.txt ff cmRightToLeft\n"},
  // Case-sensitive (the Linux default): two files.
  {"CaseOnlyCaseSensitive", [](TScanTrees& T) { T.File('L', "Readme.txt"); T.File('R', "README.TXT"); },
   "Readme.txt f- cmLeftToRight\n"
   "README.TXT -f cmUndetermined\n"},
  // Case-insensitive: one pair; the destination keeps its spelling.
  {"CaseOnlyCaseInsensitive", [](TScanTrees& T) {
     T.P.CaseSensitiveMode = false; T.File('L', "Readme.txt"); T.File('R', "README.TXT"); },
   "Readme.txt ff cmNot R=README.TXT\n"},
  {"CaseOnlyAdjustCase", [](TScanTrees& T) {
     T.P.CaseSensitiveMode = false; T.P.AdjustCase = true;
     T.File('L', "Readme.txt"); T.File('R', "README.TXT"); },
   "Readme.txt ff cmAdjustCase R=README.TXT\n"},
  // NFC left, NFD right: two names case-sensitively, one pair otherwise.
  {"NfcNfdCaseSensitive", [](TScanTrees& T) {
     T.File('L', "caf\xc3\xa9.txt"); T.File('R', "cafe\xcc\x81.txt"); },
   "cafe\xcc\x81.txt -f cmUndetermined\n"
   "caf\xc3\xa9.txt f- cmLeftToRight\n"},
  {"NfcNfdCaseInsensitive", [](TScanTrees& T) {
     T.P.CaseSensitiveMode = false; T.File('L', "caf\xc3\xa9.txt"); T.File('R', "cafe\xcc\x81.txt"); },
   "caf\xc3\xa9.txt ff cmNot R=cafe\xcc\x81.txt\n"},
  {"NfcNfdTwoWayCaseInsensitive", [](TScanTrees& T) {
     T.P.CaseSensitiveMode = false; T.P.RightToLeft = true;
     T.File('L', "caf\xc3\xa9.txt", "new", T0 + 100); T.File('R', "cafe\xcc\x81.txt"); },
   "caf\xc3\xa9.txt ff cmLeftToRight R=cafe\xcc\x81.txt\n"},
  // A file against a folder of the same name: a conflict among the files,
  // never entered.
  {"FileAgainstFolderTwoWay", [](TScanTrees& T) {
     T.P.RightToLeft = true; T.File('L', "x"); T.Folder('R', "x"); T.File('R', "x/inner"); },
   "x fd cmConflict\n"},
  {"FolderAgainstFileTwoWay", [](TScanTrees& T) {
     T.P.RightToLeft = true; T.Folder('L', "x"); T.File('L', "x/inner"); T.File('R', "x"); T.Both("z"); },
   "x df cmConflict\n"
   "z ff cmNot\n"},
  // Masks: excluded totally, or kept as do-not-copy.
  {"ExcludedByMaskTotally", [](TScanTrees& T) {
     T.P.StoredExcludeFileMasks = u"*.tmp"; T.P.ExcludeMasksIgnoreTotally = true; T.P.PrepareFileMasks(false);
     T.File('L', "a.tmp"); T.Both("b.tmp"); T.File('L', "c.txt"); },
   "c.txt f- cmLeftToRight\n"},
  {"IncludedByMask", [](TScanTrees& T) {
     T.P.StoredFileMasks = u"*.txt"; T.P.PrepareFileMasks(false);
     T.File('L', "a.dat"); T.File('L', "c.txt"); T.Folder('L', "sub"); T.File('L', "sub/d.txt"); T.File('L', "sub/e.dat"); },
   "c.txt f- cmLeftToRight\n"
   "sub d- cmLeftToRight aborted\n" // an item of it was filtered out
   "sub/d.txt f- cmLeftToRight\n"},
  // Attributes: a hidden (dot) file is left out unless hidden files are wanted.
  {"HiddenFilesWanted", [](TScanTrees& T) { T.File('L', ".hidden"); T.File('L', "shown"); },
   ".hidden f- cmLeftToRight\n"
   "shown f- cmLeftToRight\n"},
  {"HiddenFilesExcluded", [](TScanTrees& T) {
     T.P.HiddenFiles = false; T.File('L', ".hidden"); T.Both(".both"); T.File('L', "shown"); },
   "shown f- cmLeftToRight\n"},
  {"ExcludedBySize", [](TScanTrees& T) {
     T.P.FilterSizes = true; T.P.MinSize = 2; T.P.MaxSize = 4;
     T.File('L', "small", "1"); T.File('L', "fits", "123"); T.File('L', "large", "12345"); },
   "fits f- cmLeftToRight\n"},
  {"ExcludedByDate", [](TScanTrees& T) {
     T.P.FilterTimestamps = true; T.P.TimeFilterFiles = true;
     T.P.MinDate = LocalTimeOfUnix(T0 - 10);
     T.P.MaxDate = LocalTimeOfUnix(T0 + 10);
     T.File('L', "old", "x", T0 - 1000); T.File('L', "inside"); T.File('L', "new", "x", T0 + 1000); },
   "inside f- cmLeftToRight\n"},
    // Permissions compared in a one-way run: a difference is an action.
    {"PermissionsDiffer",
     [](TScanTrees& T) {
       T.P.SecurityFlag = 0x3F;
       T.SecurityOn();
       T.P.LeftHasSecurity = T.P.RightHasSecurity = true;
       T.Both("p.txt");
       T.Both("q.txt");
       chmod(T.Path('R', "p.txt").c_str(), 0600);
       chmod(T.Path('L', "p.txt").c_str(), 0644);
       chmod(T.Path('L', "q.txt").c_str(), 0644);
       chmod(T.Path('R', "q.txt").c_str(), 0644);
     },
     "p.txt ff cmPermissions\n"
     "q.txt ff cmNot\n"},
  // Levels: files first, then each folder followed by its subtree.
  {"Tree", [](TScanTrees& T) {
     T.Folder('L', "b"); T.Folder('R', "b"); T.Both("b/x"); T.File('L', "b/y");
     T.Folder('L', "a"); T.File('L', "a/z"); T.Both("m"); T.File('R', "n"); },
   "m ff cmNot\n"
   "n -f cmUndetermined\n"
   "a d- cmLeftToRight\n"
   "a/z f- cmLeftToRight\n"
   "b dd cmUndetermined\n"
   "b/x ff cmNot\n"
   "b/y f- cmLeftToRight\n"},
};
// clang-format on

class ScanFixture : public ::testing::TestWithParam<TFixtureCase> {};

TEST_P(ScanFixture, FlatListOrderPairingAndActions) {
  TScanTrees T;
  GetParam().Make(T);
  T.Scan();
  EXPECT_EQ(T.Listed(), GetParam().Expected);
  EXPECT_FALSE(T.P.Failed);
}

INSTANTIATE_TEST_SUITE_P(Trees, ScanFixture, ::testing::ValuesIn(FixtureCases),
                         [](const ::testing::TestParamInfo<TFixtureCase>& I) {
                           return std::string(I.param.Name);
                         });

// A conflict found while pairing stays in the list (and so in the preview
// and the report) in an unattended run, where unchanged files are dropped.
TEST(SyncProfilePrepScan, ConflictStaysInUnattendedRun) {
  TScanTrees T;
  T.P.RightToLeft = true;
  T.P.RunningUnattended = true;
  T.Both("both.txt");
  T.Both("same.txt");
  T.OnTag = [](TScanProfile&, TFileListEntry* E) {
    if (E->Name() == "both.txt") E->CopyMode = cmConflict;
  };
  T.Scan();
  EXPECT_EQ(T.Listed(), "both.txt ff cmConflict\n");
}

// A stop that another thread recorded (the end of the time window) is not
// cleared when a level starts: a sub-tree handed out afterwards lists
// nothing into the tree and its folder entry is marked incomplete.
TEST(SyncProfilePrepScan, StopRecordedElsewhereIsNotClearedByALevel) {
  TScanTrees T;
  T.Folder('L', "a");
  T.File('L', "a/f");
  T.Folder('L', "a/sub");
  PFileListEntry A = NewFileListEntry();
  A->SetNameW(u"a");
  A->SetExistsLeft(true);
  A->SetIsFolderLeft(true);
  A->SetIsFolderRight(true);
  T.P.FileTree->push_back(A);
  T.P.LeftTraverser = new tQVWindowsFolderTraverse();
  T.P.RightTraverser = new tQVWindowsFolderTraverse();
  T.P.Failed = true;
  T.P.TraverseTree(FromNative(T.Left), FromNative(T.Right), A->ContainedFilesRef(), nullptr,
                   T.P.LeftTraverser, T.P.RightTraverser, T.Left, T.Right, true, false, true, true,
                   u"\\a", u"\\a", u"\\a", 1, true, false, false, false, A, false, false, false,
                   false);
  EXPECT_TRUE(T.P.Failed);
  EXPECT_TRUE(A->GetScanAborted());
  EXPECT_TRUE(!A->GetContainedFiles() || A->GetContainedFiles()->empty());
}

// Links: kept as links when reparse points are processed and not followed
// (never entered); followed links list as their targets, and one to its own
// parent is listed but not entered.
TEST(SyncProfilePrepScan, SymbolicLinks) {
  const struct {
    bool Process;
    const char* DirLink;
    const char* DirLinkTarget;
    const char* Expected;
  } Cases[] = {
      {true, "dlink", "dir",
       "dlink l- cmLeftToRight\n"
       "flink l- cmLeftToRight\n"
       "target f- cmLeftToRight\n"
       "dir d- cmLeftToRight\n"
       "dir/in f- cmLeftToRight\n"},
      {false, "dir/up", "..",
       "flink f- cmLeftToRight\n"
       "target f- cmLeftToRight\n"
       "dir d- cmLeftToRight\n"
       "dir/in f- cmLeftToRight\n"
       "dir/up d- cmLeftToRight\n"},
  };
  for (const auto& C : Cases) {
    TScanTrees T;
    T.P.ProcessReparsePoints = C.Process;
    T.P.FollowFileJunctionPoints = T.P.FollowDirectoryJunctionPoints = !C.Process;
    T.File('L', "target");
    T.Folder('L', "dir");
    T.File('L', "dir/in");
    ASSERT_EQ(symlink("target", T.Path('L', "flink").c_str()), 0);
    ASSERT_EQ(symlink(C.DirLinkTarget, T.Path('L', C.DirLink).c_str()), 0);
    T.Scan();
    EXPECT_EQ(T.Listed(), C.Expected) << C.Process;
  }
}

// A real-time pass lists each folder once: a folder reached again in the
// same pass is not listed again, even when it changed meanwhile.
TEST(SyncProfilePrepScan, RealTimePassListsEachFolderOnce) {
  TScanTrees T;
  T.P.UsingRealTimeData = T.P.UsingRealTimeFolderList = true;
  T.Folder('L', "e");
  T.File('L', "top");
  T.Scan();
  const std::string once = T.Listed();
  EXPECT_EQ(once, "top f- cmLeftToRight\n"
                  "e d- cmLeftToRight\n");
  T.File('L', "e/new");
  PFileListEntry E = T.P.FileTree->back();
  T.P.TraverseTree(FromNative(T.Left), FromNative(T.Right), E->ContainedFilesRef(), nullptr,
                   T.P.LeftTraverser, T.P.RightTraverser, T.Left, T.Right, true, false, true, true,
                   u"\\e", u"\\e", u"\\e", 1, true, false, false, false, E, false, false, false,
                   false);
  T.P.CopyFileTreeToFlatList(T.P.FileTree, true, true);
  EXPECT_EQ(T.Listed(), once);
  // Without the real-time pass the folder is read again.
  T.P.UsingRealTimeData = false;
  T.P.TraverseTree(FromNative(T.Left), FromNative(T.Right), E->ContainedFilesRef(), nullptr,
                   T.P.LeftTraverser, T.P.RightTraverser, T.Left, T.Right, true, false, true, true,
                   u"\\e", u"\\e", u"\\e", 1, true, false, false, false, E, false, false, false,
                   false);
  T.P.CopyFileTreeToFlatList(T.P.FileTree, true, true);
  EXPECT_EQ(T.Listed(), once + "e/new f- cmLeftToRight\n");
}

// An unreadable folder below the top is dropped (its entry marked, its
// path reported) and the walk goes on; an unreadable top fails the run
// without entries.
TEST(SyncProfilePrepScan, UnreadableFolder) {
  TScanTrees T;
  T.Folder('L', "locked");
  T.File('L', "locked/secret");
  T.Folder('L', "open");
  T.File('L', "open/f");
  ASSERT_EQ(chmod(T.Path('L', "locked").c_str(), 0), 0);
  TContractSide Side;
  Side.Disk = T.Dir.path();
  const std::string Msg = TraverserContractCases::RunUnprivileged(Side, [&]() -> std::string {
    T.Scan();
    const std::string want = "locked d- cmLeftToRight aborted\n"
                             "open d- cmLeftToRight\n"
                             "open/f f- cmLeftToRight\n";
    if (T.Listed() != want) return "below the top: " + T.Listed();
    if (T.P.FailedPaths->Count() != 1 || T.P.Failed) return "below the top: not reported";
    TScanTrees Top;
    Top.File('L', "x");
    if (chmod(Top.Left.c_str(), 0) != 0) return "cannot lock the top folder";
    Top.Scan();
    chmod(Top.Left.c_str(), 0755);
    if (!Top.Listed().empty() || !Top.P.Failed) return "top level: not failed: " + Top.Listed();
    return "";
  });
  chmod(T.Path('L', "locked").c_str(), 0755);
  EXPECT_EQ(Msg, "");
}

// A job part that ends stops the walk before the next folders of every
// level; they keep their stop marks and survive the pruning for the next
// part.
TEST(SyncProfilePrepScan, JobPartEndStopsBeforeLaterFolders) {
  TScanTrees T;
  for (const char* D : {"a", "b", "c"}) {
    T.Folder('L', D);
    T.File('L', std::string(D) + "/f");
  }
  T.P.EndThisPartCode = 2;
  T.Scan();
  EXPECT_FALSE(T.P.ThisPartIsComplete);
  EXPECT_EQ(T.Listed(), "a d- cmLeftToRight\n"
                        "a/f f- cmLeftToRight\n"
                        "b d- cmLeftToRight nocopy\n"
                        "c d- cmLeftToRight nocopy\n");
  T.P.FileList->clear();
  T.P.FlatListCreated = false;
  T.P.PrepareTreeForNextPart(T.P.FileTree);
  std::string kept;
  for (const TFileListEntry* E : *T.P.FileTree)
    kept += std::string(E->Name()) + (E->GetRecursionStopped() ? "!" : "") + " ";
  EXPECT_EQ(kept, "b c ");
}

TEST(SyncProfilePrepScan, JobPartEndsByEntryCount) {
  const struct {
    int32_t Entries;
    int32_t Limit;
    bool Never;
    int32_t Code;
  } Cases[] = {{9000, 10000, false, 0},
               {9001, 10000, false, 1},
               {10001, 10000, false, 2},
               {10001, 10000, true, 0},
               {10001, 500, false, 2}};
  for (const auto& C : Cases) {
    TScanTrees T;
    T.Both("one");
    T.P.SplitAfterEntries = C.Limit;
    T.P.NeverSplitJobs = C.Never;
    T.OnTag = [&C](TScanProfile& P, TFileListEntry*) { P.EntryCount = C.Entries - 1; };
    T.Scan();
    EXPECT_EQ(T.P.EndThisPartCode, C.Code) << C.Entries << " " << C.Limit;
  }
}

// A merge the scan asks for changes nothing while the run only previews;
// a real run merges once the listing is complete, and logs it.
TEST(SyncProfilePrepScan, MergeTreesOnlyAfterTheListingOfARealRun) {
  for (const bool FullOp : {false, true}) {
    TScanTrees T;
    T.Folder('L', "Dup");
    T.File('L', "Dup/a");
    T.Folder('L', "Dup/sub");
    T.File('L', "Dup/sub/b");
    T.Folder('L', "Twin");
    tQVWindowsFolderTraverse Trav;
    const UnicodeString From = FromNative(T.Path('L', "Dup")), To = FromNative(T.Path('L', "Twin"));
    // Queued as the listing queues it.
    T.P.AddDeferredStorageChange(u"Merge", [&] { return T.P.MergeTrees(From, To, &Trav); });
    EXPECT_TRUE(std::filesystem::exists(T.Path('L', "Dup/a")));
    EXPECT_EQ(T.P.CarryOutDeferredStorageChanges(FullOp), FullOp ? 1 : 0);
    EXPECT_EQ(std::filesystem::exists(T.Path('L', "Dup")), !FullOp);
    EXPECT_EQ(std::filesystem::exists(T.Path('L', "Twin/a")), FullOp);
    EXPECT_EQ(std::filesystem::exists(T.Path('L', "Twin/sub/b")), FullOp);
  }
}

TEST(SyncProfilePrepScan, MergeTreesRefusesAndStops) {
  TScanTrees T;
  tQVWindowsFolderTraverse Trav;
  // Names that differ in case only are not merged.
  T.Folder('L', "Data");
  T.File('L', "Data/x");
  T.Folder('L', "data");
  EXPECT_FALSE(
      T.P.MergeTrees(FromNative(T.Path('L', "Data")), FromNative(T.Path('L', "data")), &Trav));
  EXPECT_TRUE(std::filesystem::exists(T.Path('L', "Data/x")));
  // A file that cannot be moved ends the merge: what moved stays moved, the
  // source folder stays.
  T.Folder('L', "From");
  T.Folder('L', "To");
  T.File('L', "From/a", "new");
  T.File('L', "From/b", "new");
  T.File('L', "To/b", "old");
  EXPECT_FALSE(
      T.P.MergeTrees(FromNative(T.Path('L', "From")), FromNative(T.Path('L', "To")), &Trav));
  EXPECT_EQ(ReadFileText(T.Path('L', "To/b")), "old");
  EXPECT_TRUE(std::filesystem::exists(T.Path('L', "From/b")));
  EXPECT_TRUE(std::filesystem::exists(T.Path('L', "From")));
}

} // namespace
