// Exact mirror, one-way rules and restrictions, moved files and folders, and
// the preview's counts and byte sums, each as a whole scenario.
#include "../PrepScenarioTestSupport.h"
#include "TestLabels.h"

namespace {

void MirrorSettings(TScenarioProfile& Q) {
  Q.LeftToRight = true;
  Q.RightToLeft = false;
  Q.UseReferenceList = false;
  Q.ExactMirrorDeletes = true;
}

QV_DATABASE_SUITE(PrepDatabaseScenario);

TEST_F(PrepDatabaseScenario, ExactMirrorDeletesExactlyWhatTheSourceLacks) {
  Settings = MirrorSettings;
  Tree({{'B', "same.txt"},
        {'B', "dir/"},
        {'B', "dir/kept.txt"},
        {'R', "extra.txt"},
        {'R', "dir/extra.txt"},
        {'R', "olddir/"},
        {'R', "olddir/x.txt"},
        {'L', "new.txt"}});
  Run();
  const std::map<std::string, std::string> Expected = {
      {"same.txt", "cmNot"},         {"dir", "cmNot"},
      {"dir/kept.txt", "cmNot"},     {"extra.txt", "cmDelete"},
      {"dir/extra.txt", "cmDelete"}, {"olddir", "cmDelete"},
      {"olddir/x.txt", "cmDelete"},  {"new.txt", "cmLeftToRight"},
  };
  // Entries without an action may be left out of the list.
  for (const auto& [Path, Mode] : Expected)
    if (Mode != "cmNot" || Action(Path) != "(no entry)") {
      EXPECT_EQ(Action(Path), Mode) << Path;
    }
  for (const auto& [Path, Mode] : Actions())
    EXPECT_TRUE(Expected.count(Path)) << Path << " " << Mode;
}

TEST_F(PrepDatabaseScenario, ExactMirrorDeletesNothingWhenTheSourceIsEmptyOrGone) {
  for (const bool Gone : {false, true}) {
    SCOPED_TRACE(Gone ? "source gone" : "source empty");
    Reset();
    Settings = MirrorSettings;
    Tree({{'R', "a.txt"}, {'R', "dir/"}, {'R', "dir/b.txt"}});
    if (Gone) {
      std::filesystem::remove_all(Left);
      ExpectBuilt = false;
    }
    Run();
    if (Gone) {
      EXPECT_FALSE(Built) << "a vanished source is never an empty one";
    }
    for (const auto& [Path, Mode] : Actions())
      EXPECT_NE(Mode, "cmDelete") << Path;
    EXPECT_TRUE(std::filesystem::exists(Right + "/dir/b.txt"));
  }
}

TEST_F(PrepDatabaseScenario, OneWayRulesAndRestrictions) {
  struct Case {
    const char* What;
    std::function<void(TScenarioProfile&)> Set;
    std::map<std::string, std::string> Expected;
  } Cases[] = {
      {"left to right only",
       [](TScenarioProfile& Q) { Q.RightToLeft = false; },
       {{"new.txt", "cmLeftToRight"},
        {"changed.txt", "cmLeftToRight"},
        {"newer-right.txt", "cmNot"},
        {"right-only.txt", "cmNot"}}},
      {"no files added",
       [](TScenarioProfile& Q) {
         Q.RightToLeft = false;
         Q.DontAddFiles = true;
       },
       {{"new.txt", "cmNot"},
        {"changed.txt", "cmLeftToRight"},
        {"newer-right.txt", "cmNot"},
        {"right-only.txt", "cmNot"}}},
      {"no files replaced",
       [](TScenarioProfile& Q) {
         Q.RightToLeft = false;
         Q.DontReplaceFiles = true;
       },
       {{"new.txt", "cmLeftToRight"},
        {"changed.txt", "cmNot"},
        {"newer-right.txt", "cmNot"},
        {"right-only.txt", "cmNot"}}},
      {"mirror without deletions",
       [](TScenarioProfile& Q) {
         MirrorSettings(Q);
         Q.DontDeleteFiles = true;
       },
       {{"new.txt", "cmLeftToRight"},
        {"changed.txt", "cmLeftToRight"},
        {"newer-right.txt", "cmNot"},
        {"right-only.txt", "cmNot"},
        {"right-dir", "cmNot"},
        {"right-dir/x.txt", "cmNot"}}},
      {"only text files go right to left",
       [](TScenarioProfile& Q) {
         Q.UseReferenceList = false;
         Q.RestrictRightToLeft = true;
         Q.Restrictions = u"*.txt";
       },
       {{"new.txt", "cmLeftToRight"},
        {"changed.txt", "cmLeftToRight"},
        {"newer-right.txt", "cmRightToLeft"},
        {"right-only.txt", "cmRightToLeft"},
        {"right-only.bin", "cmNot"}}},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    Reset();
    Settings = [&](TScenarioProfile& Q) {
      Q.UseReferenceList = false;
      C.Set(Q);
    };
    Tree({{'L', "new.txt", "new"},
          {'L', "changed.txt", "changed", T0 + 3600},
          {'R', "changed.txt"},
          {'L', "newer-right.txt"},
          {'R', "newer-right.txt", "newer", T0 + 3600},
          {'R', "right-only.txt"},
          {'R', "right-only.bin"},
          {'R', "right-dir/"},
          {'R', "right-dir/x.txt"}});
    Run();
    for (const auto& [Path, Mode] : C.Expected) {
      const std::string A = Action(Path);
      if (Mode == "cmNot" && A == "(no entry)") continue;
      EXPECT_EQ(A, Mode) << Path;
    }
  }
}

TEST_F(PrepDatabaseScenario, MovedFilesAndFoldersBecomeMoves) {
  Settings = [](TScenarioProfile& Q) {
    Q.DetectMovedFiles = true;
    Q.MVAction = mvaAdjustOnRight;
  };
  Tree({{'B', "a/"},
        {'B', "a/file.bin", "moved file contents"},
        {'B', "b/"},
        {'B', "tree/"},
        {'B', "tree/x.txt", "x contents"},
        {'B', "tree/sub/"},
        {'B', "tree/sub/y.txt", "y contents"}});
  FirstRun();
  Rename('L', "a/file.bin", "b/file.bin");
  Rename('L', "tree", "moved/tree");
  Run();
  SCOPED_TRACE(::testing::PrintToString(Actions()));
  // Only the new parent folder is created; nothing is copied or deleted.
  for (const auto& [Path, Mode] : Actions()) {
    EXPECT_NE(Mode, "cmDelete") << Path;
    if (Path != "moved") {
      EXPECT_NE(Mode, "cmLeftToRight") << Path;
    }
  }
  EXPECT_EQ(Action("a/file.bin"), "cmMove");
  EXPECT_EQ(Action("b/file.bin"), "cmMove");
  for (const char* Moved : {"tree", "moved/tree", "moved/tree/x.txt", "moved/tree/sub/y.txt"})
    EXPECT_EQ(Action(Moved), "cmMove") << Moved;
  // The files inside move with their folder, not one by one.
  EXPECT_TRUE(Entry("moved/tree/x.txt")->GetStateBit2());
  EXPECT_FALSE(Entry("b/file.bin")->GetStateBit2());
}

TEST_F(PrepDatabaseScenario, PreviewCountsAndBytesEqualWhatTheScenarioChanges) {
  Tree({{'B', "keep.txt"},
        {'B', "edit-left.txt"},
        {'B', "edit-right.txt"},
        {'B', "gone-left.txt", "four"},
        {'B', "dir/"},
        {'B', "dir/gone-right.txt", "seven!!"}});
  FirstRun();
  Put('L', "new-left.txt", "abc", T0 + 60);           // 3 bytes to the right
  Put('L', "edit-left.txt", "edited12", T0 + 60);     // 8 bytes over 4
  Put('R', "edit-right.txt", "edited on R", T0 + 60); // 11 bytes over 4
  Put('R', "dir/new-right.txt", "12345", T0 + 60);    // 5 bytes to the left
  Remove('L', "gone-left.txt");                       // 4 bytes deleted on the right
  Remove('R', "dir/gone-right.txt");                  // 7 bytes deleted on the left
  Run();
  EXPECT_EQ(Action("keep.txt"), "cmNot");
  EXPECT_EQ(P->LeftFileCountToCopy, 2);
  EXPECT_EQ(P->LeftFileBytes, 3 + 8);
  EXPECT_EQ(P->FileCountToReplaceOnRight, 1);
  EXPECT_EQ(P->RightFileCountToCopy, 2);
  EXPECT_EQ(P->RightFileBytes, 11 + 5);
  EXPECT_EQ(P->FileCountToReplaceOnLeft, 1);
  EXPECT_EQ(P->RightFileCountToDelete, 1);
  EXPECT_EQ(P->RightDeleteBytes, 4);
  EXPECT_EQ(P->LeftFileCountToDelete, 1);
  EXPECT_EQ(P->LeftDeleteBytes, 7);
  EXPECT_EQ(P->DeleteFileBytes, 4 + 7);
  EXPECT_EQ(P->LeftConflictingFileCount, 0);
}

} // namespace
