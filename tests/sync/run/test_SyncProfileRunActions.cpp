// The non-copy actions of an entry on real folders: a move or rename done
// on one side is carried out on the other as a rename (never copy and
// delete), a case-only rename, deletions that queue emptied folders, the
// stored failure, and move targets that would leave the base folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "../SyncProfileRunFileActionsTestSupport.h"
#include "WinErrors.h"

namespace {
namespace fs = std::filesystem;

// One action case: a run, a log capture and a temp folder with a left and a right base folder. T
// has to stay declared before L and R, because members are initialised in declaration order and
// the constructor derives both paths from T.
struct TActionCase {
  TFileActionsRun Run;
  TRunLogCapture Log;
  TempDir T{"facts"};
  std::string L, R;
  TActionCase() : L(T.File("left")), R(T.File("right")) {
    fs::create_directories(L);
    fs::create_directories(R);
  }
  int64_t Act(TFileListEntry* E, TCopyMode Mode) {
    // Starts at -1 so that a call which never writes its code cannot pass for the success value 0.
    int64_t Code = -1;
    const std::string Sub = Native(E->GetRightSubPath());
    // The right folder follows the entry's sub path. Its first character is taken to be the
    // separator and replaced by "/", so "\a" ends up as R + "/a", while an empty sub path gives R
    // itself.
    std::string RightFolder = R + (Sub.empty() ? "" : "/" + Sub.substr(1));
    Run.PerformVariousFileActions(
        E, Mode, UnicodeString(), UnicodeString(), FromNative(RightFolder), &Code, E->LeftSize,
        E->RightSize, E->LeftTime, E->RightTime, tCopyAll, false, nullptr, nullptr, nullptr);
    return Code;
  }
};

// Builds an entry that is present on the right only and whose partner on the left has already
// moved. MovedTo is a folder such as "\b" for cmMove, but a new name such as "new.txt" for
// cmRename. Act does not read CopyMode from the entry, so callers pass the same mode to both.
TFileListEntry* MoveEntry(TActionCase& C, const std::string& Name, const std::string& Sub,
                          TCopyMode Mode, const std::string& MovedTo) {
  TFileListEntry* E = C.Run.AddEntry(Name, C.L, C.R, Sub, false, true);
  E->CopyMode = Mode;
  E->SetStateBit(stHasMovePartner, true);
  E->SetExtraTextW(FromNative(MovedTo));
  return E;
}

} // namespace

TEST(SyncProfileRunActions, MoveOnOneSideIsARenameOnTheOther) {
  TActionCase C;
  // The left file moved from \a to \b; the right one is still in \a.
  fs::create_directories(C.R + "/a");
  // Only the left side gets a folder b. The right one is missing, so the move has to create it
  // before the file can arrive there.
  fs::create_directories(C.L + "/b");
  ASSERT_TRUE(WriteFileText(C.L + "/b/f.txt", "data"));
  ASSERT_TRUE(WriteFileText(C.R + "/a/f.txt", "data"));
  // Taken before the action as proof of a rename: the inode survives a rename, whereas a copy made
  // while the original still exists must have a different one.
  const ino_t Ino = InodeOf(C.R + "/a/f.txt");
  TFileListEntry* E = MoveEntry(C, "f.txt", "\\a", cmMove, "\\b");
  EXPECT_EQ(C.Act(E, cmMove), 0) << C.Log.Text();
  EXPECT_FALSE(fs::exists(C.R + "/a/f.txt"));
  EXPECT_EQ(InodeOf(C.R + "/b/f.txt"), Ino);
  EXPECT_EQ(ReadFileText(C.L + "/b/f.txt"), "data");
  EXPECT_TRUE(C.Run.RenamedAnyWithSuccessThisPass);
}

// A file whose folder's move already took it to its target is done, with
// no move onto itself; a target that holds another file is still an error
// and touches neither file.
TEST(SyncProfileRunActions, MoveAlreadyDoneAndMoveOntoAnotherFile) {
  {
    // The entry already sits in \b and its target is \b as well, so source and target are the same
    // path. The unchanged inode, the missing log line and the unset flag for another pass together
    // show that nothing was attempted.
    TActionCase C;
    fs::create_directories(C.R + "/b");
    ASSERT_TRUE(WriteFileText(C.R + "/b/f.txt", "data"));
    const ino_t Ino = InodeOf(C.R + "/b/f.txt");
    TFileListEntry* E = MoveEntry(C, "f.txt", "\\b", cmMove, "\\b");
    EXPECT_EQ(C.Act(E, cmMove), 0) << C.Log.Text();
    EXPECT_EQ(InodeOf(C.R + "/b/f.txt"), Ino);
    EXPECT_FALSE(C.Log.Has("VERSCHIEBE")) << C.Log.Text();
    EXPECT_FALSE(C.Run.NeedAnotherPassForRenames);
  }
  {
    TActionCase C;
    fs::create_directories(C.R + "/a");
    fs::create_directories(C.R + "/b");
    ASSERT_TRUE(WriteFileText(C.R + "/a/f.txt", "moved"));
    // The two files differ in content, so an overwrite in either direction would show up in the
    // reads below.
    ASSERT_TRUE(WriteFileText(C.R + "/b/f.txt", "another"));
    TFileListEntry* E = MoveEntry(C, "f.txt", "\\a", cmMove, "\\b");
    EXPECT_EQ(C.Act(E, cmMove), int64_t(ERROR_ALREADY_EXISTS)) << C.Log.Text();
    EXPECT_EQ(ReadFileText(C.R + "/a/f.txt"), "moved");
    EXPECT_EQ(ReadFileText(C.R + "/b/f.txt"), "another");
    EXPECT_TRUE(C.Log.Has("Fehler 183")) << C.Log.Text();
  }
}

TEST(SyncProfileRunActions, RenameInFolderAndIntoSubfolder) {
  // The target name is relative to the folder the entry is in. In the second case it contains a
  // folder that does not exist yet, and the backslash turns into a folder level on disk:
  // "sub\new.txt" becomes sub/new.txt.
  struct {
    const char* MovedTo;
    const char* Result;
  } Cases[] = {{"new.txt", "new.txt"}, {"sub\\new.txt", "sub/new.txt"}};
  for (const auto& K : Cases) {
    TActionCase C;
    ASSERT_TRUE(WriteFileText(C.R + "/old.txt", "data"));
    const ino_t Ino = InodeOf(C.R + "/old.txt");
    TFileListEntry* E = MoveEntry(C, "old.txt", "", cmRename, K.MovedTo);
    EXPECT_EQ(C.Act(E, cmRename), 0) << K.MovedTo << C.Log.Text();
    EXPECT_FALSE(fs::exists(C.R + "/old.txt"));
    EXPECT_EQ(InodeOf(C.R + "/" + K.Result), Ino) << K.MovedTo;
    EXPECT_TRUE(C.Log.Has("UMBENENNUNG")) << C.Log.Text();
  }
}

TEST(SyncProfileRunActions, MoveTargetsOutsideTheBaseAreRefused) {
  // Different ways out of the base: climbing with "..", climbing after a leading separator, an
  // absolute path, a drive path, and "sub\..\..\x", which goes down one level and up two and so
  // ends one level above the base.
  const char* Targets[] = {"..\\..\\outside", "\\..\\outside", "/etc", "sub\\..\\..\\x",
                           "C:\\temp"};
  for (const char* To : Targets) {
    TActionCase C;
    ASSERT_TRUE(WriteFileText(C.R + "/f.txt", "data"));
    TFileListEntry* E = MoveEntry(C, "f.txt", "", cmMove, To);
    EXPECT_NE(C.Act(E, cmMove), 0) << To;
    EXPECT_EQ(ReadFileText(C.R + "/f.txt"), "data") << To;
    // This is where "\..\outside" would land, right beside the right base folder.
    EXPECT_FALSE(fs::exists(C.T.File("outside"))) << To;
    EXPECT_TRUE(C.Log.Has("Move target refused")) << To << C.Log.Text();
    // The same target is tried again as a rename. The entry can be reused because the refused move
    // left the file in place.
    E->CopyMode = cmRename;
    EXPECT_NE(C.Act(E, cmRename), 0) << To;
    EXPECT_EQ(ReadFileText(C.R + "/f.txt"), "data") << To;
  }
}

TEST(SyncProfileRunActions, CaseOnlyRenameTakesTheSourceSpelling) {
  TActionCase C;
  ASSERT_TRUE(WriteFileText(C.R + "/readme.TXT", "data"));
  const ino_t Ino = InodeOf(C.R + "/readme.TXT");
  TFileListEntry* E = C.Run.AddEntry("README.txt", C.L, C.R, "", true, true);
  // The entry's name carries the left spelling, README.txt, while the spelling found on the
  // right's disk is stored separately. The action needs both: the stored one to find the file, the
  // entry's name as the result.
  E->SetRightOriginalName(u"readme.TXT");
  EXPECT_EQ(C.Act(E, cmAdjustCase), 0) << C.Log.Text();
  EXPECT_FALSE(fs::exists(C.R + "/readme.TXT"));
  EXPECT_EQ(InodeOf(C.R + "/README.txt"), Ino);
  size_t Files = 0;
  for (auto& X : fs::directory_iterator(C.R))
    Files += X.is_regular_file();
  EXPECT_EQ(Files, 1u); // no temporary name left
  EXPECT_TRUE(C.Log.Has("UMBENENNUNG " + C.R + "/readme.TXT\n       nach README.txt"))
      << C.Log.Text();
}

TEST(SyncProfileRunActions, DeleteQueuesTheEmptiedFolder) {
  TActionCase C;
  C.Run.RemoveEmptyFolders = true;
  // Marks the deletion question as already asked and answered with yes. Without these two lines
  // the deletions would be refused with 218, as in RefusedDeletionAndStoredFailure.
  C.Run.ProblemAsked[pkDeletion] = true;
  C.Run.ProblemDecision[pkDeletion] = true;
  fs::create_directories(C.R + "/d");
  ASSERT_TRUE(WriteFileText(C.R + "/d/x", "1"));
  ASSERT_TRUE(WriteFileText(C.R + "/d/y", "2"));
  // The folder entry is handed to x and y as their parent, which links the two deletions to the
  // folder they empty.
  TFileListEntry* D = C.Run.AddEntry("d", C.L, C.R, "", false, true);
  D->SetIsFolderRight(true);
  TFileListEntry* X = C.Run.AddEntry("x", C.L, C.R, "\\d", false, true, D);
  TFileListEntry* Y = C.Run.AddEntry("y", C.L, C.R, "\\d", false, true, D);
  X->CopyMode = Y->CopyMode = cmDelete;
  EXPECT_EQ(C.Act(X, cmDelete), 0);
  EXPECT_EQ(C.Run.RemoveFoldersListR->Count(), 0); // y is still there
  EXPECT_EQ(C.Act(Y, cmDelete), 0);
  EXPECT_FALSE(fs::exists(C.R + "/d/x"));
  EXPECT_FALSE(fs::exists(C.R + "/d/y"));
  EXPECT_FALSE(Y->GetExistsRight());
  // The folder is queued once, with its full path, and only after its last file is gone.
  ASSERT_EQ(C.Run.RemoveFoldersListR->Count(), 1);
  EXPECT_EQ(Native(C.Run.RemoveFoldersListR->Strings(0)), C.R + "/d");
  // Counts the two files; the queued folder does not add to it.
  EXPECT_EQ(C.Run.SR->FilesDeletedR, 2);
}

TEST(SyncProfileRunActions, RefusedDeletionAndStoredFailure) {
  TActionCase C;
  ASSERT_TRUE(WriteFileText(C.R + "/keep", "k"));
  TFileListEntry* E = C.Run.AddEntry("keep", C.L, C.R, "", false, true);
  // No answer to the deletion question was preset, so the file stays, the log names it and the
  // code is 218.
  EXPECT_EQ(C.Act(E, cmDelete), 218);
  EXPECT_EQ(ReadFileText(C.R + "/keep"), "k");
  EXPECT_TRUE(C.Log.Has("Datei nicht gelöscht: R " + C.R + "/keep")) << C.Log.Text();
  // The failure code is stored in the lower part of ItemFlags. The combined value is
  // 0x1234510000020, and cmUnsuccessful returns 0x10000020: the bits above the low 32, here
  // 0x12345, must not leak into the result.
  E->ItemFlags = 0x1234500000020ULL | 0x10000000ULL;
  EXPECT_EQ(C.Act(E, cmUnsuccessful), 0x10000020);
}

TEST(SyncProfileRunActions, ListedNamesThatLeaveTheirFolderAreRefused) {
  for (const char* Bad : {"../outside", "..", "a/b", "a\\b", "/abs"}) {
    TActionCase C;
    // Deletion is allowed in advance, so a refusal can only come from the name and not from a
    // missing confirmation.
    C.Run.ProblemAsked[pkDeletion] = true;
    C.Run.ProblemDecision[pkDeletion] = true;
    ASSERT_TRUE(WriteFileText(C.T.File("outside"), "keep"));
    fs::create_directories(C.R + "/a");
    // Makes "a/b" point to a real file. A check that merely looked for the file would find it and
    // delete it.
    ASSERT_TRUE(WriteFileText(C.R + "/a/b", "keep"));
    TFileListEntry* E = C.Run.AddEntry("ok", C.L, C.R, "", false, true);
    // Overwrites only the stored right name; the entry itself keeps the harmless name "ok". The
    // deletion must therefore check the name it is about to use on disk.
    E->SetText(etRightOriginalName, Bad);
    EXPECT_EQ(C.Act(E, cmDelete), int64_t(ERROR_INVALID_NAME)) << Bad;
    EXPECT_EQ(ReadFileText(C.T.File("outside")), "keep") << Bad;
    EXPECT_EQ(ReadFileText(C.R + "/a/b"), "keep") << Bad;
    EXPECT_TRUE(C.Log.Has("Name refused")) << Bad << C.Log.Text();
  }
}

TEST(SyncProfileRunActions, OlderVersionsFollowARenameAndAMove) {
  {
    TActionCase C;
    ASSERT_TRUE(WriteFileText(C.R + "/report.txt", "now"));
    ASSERT_TRUE(WriteFileText(C.R + "/report.d20240101-t120000.txt", "older"));
    TFileListEntry* E = MoveEntry(C, "report.txt", "", cmRename, "summary.txt");
    // The list of alternate names tells the action which older versions belong to the file. Here
    // it also contains the current name, which must not disturb the rename.
    E->EnsureAlternateFileNames();
    E->GetAlternateFileNames()->AddWithEmptyDirItem(u"report.txt", false);
    E->GetAlternateFileNames()->AddWithEmptyDirItem(u"report.d20240101-t120000.txt", false);
    EXPECT_EQ(C.Act(E, cmRename), 0) << C.Log.Text();
    EXPECT_EQ(ReadFileText(C.R + "/summary.txt"), "now");
    // Only the stem changes, from report to summary; the version part and the extension are kept.
    EXPECT_EQ(ReadFileText(C.R + "/summary.d20240101-t120000.txt"), "older") << C.Log.Text();
    // The entry's list has to follow the disk, or later steps would look for the version under its
    // old name.
    EXPECT_GE(E->GetAlternateFileNames()->IndexOf(u"summary.d20240101-t120000.txt"), 0);
  }
  {
    TActionCase C;
    fs::create_directories(C.R + "/a");
    fs::create_directories(C.L + "/b");
    ASSERT_TRUE(WriteFileText(C.L + "/b/f.txt", "now"));
    ASSERT_TRUE(WriteFileText(C.R + "/a/f.txt", "now"));
    ASSERT_TRUE(WriteFileText(C.R + "/a/f.d20240101-t120000.txt", "older"));
    TFileListEntry* E = MoveEntry(C, "f.txt", "\\a", cmMove, "\\b");
    E->EnsureAlternateFileNames();
    // In a move the version keeps its name and just changes folder, from a to b.
    E->GetAlternateFileNames()->AddWithEmptyDirItem(u"f.d20240101-t120000.txt", false);
    EXPECT_EQ(C.Act(E, cmMove), 0) << C.Log.Text();
    EXPECT_EQ(ReadFileText(C.R + "/b/f.d20240101-t120000.txt"), "older") << C.Log.Text();
    EXPECT_FALSE(fs::exists(C.R + "/a/f.d20240101-t120000.txt"));
  }
}

TEST(SyncProfileRunActions, DeleteOnBothSidesAndWithVersionsKept) {
  {
    // Two-way: both files go, each confirmed.
    TActionCase C;
    // Lets the deletion act on the left side too. The one preset answer covers both sides, and the
    // counters below are kept per side.
    C.Run.RightToLeft = true;
    C.Run.ProblemAsked[pkDeletion] = true;
    C.Run.ProblemDecision[pkDeletion] = true;
    ASSERT_TRUE(WriteFileText(C.L + "/both", "l"));
    ASSERT_TRUE(WriteFileText(C.R + "/both", "r"));
    TFileListEntry* E = C.Run.AddEntry("both", C.L, C.R, "", true, true);
    EXPECT_EQ(C.Act(E, cmDelete), 0) << C.Log.Text();
    EXPECT_FALSE(fs::exists(C.L + "/both"));
    EXPECT_FALSE(fs::exists(C.R + "/both"));
    EXPECT_EQ(C.Run.SR->FilesDeletedL, 1);
    EXPECT_EQ(C.Run.SR->FilesDeletedR, 1);
  }
  {
    // Versions kept: no confirmation is asked (none was given here).
    TActionCase C;
    // With this set, the deletion goes through and returns 0, although the same call without a
    // preset answer otherwise ends with 218.
    C.Run.MultipleVersions = true;
    ASSERT_TRUE(WriteFileText(C.R + "/v", "r"));
    TFileListEntry* E = C.Run.AddEntry("v", C.L, C.R, "", false, true);
    EXPECT_EQ(C.Act(E, cmDelete), 0) << C.Log.Text();
    EXPECT_FALSE(fs::exists(C.R + "/v"));
  }
  {
    // Only older versions: the file itself stays.
    TActionCase C;
    ASSERT_TRUE(WriteFileText(C.R + "/o", "r"));
    TFileListEntry* E = C.Run.AddEntry("o", C.L, C.R, "", false, true);
    E->ActionFlags |= afDeleteOlderVersionsOnly;
    EXPECT_EQ(C.Act(E, cmDelete), 0);
    EXPECT_TRUE(fs::exists(C.R + "/o"));
  }
}

// An item's action that fails with a message naming a file called as the
// stop is reported as a failure; a side's cancel is a stop, not reported.
TEST(SyncProfileRunActions, AFailureIsNoStopWhateverItsWords) {
  // Both messages contain the words "Operation abgebrochen", so the text cannot tell a stop from a
  // failure; only the exception's type can.
  const struct {
    const char* What;
    std::function<void()> Raise;
    bool Stop;
  } Cases[] = {
      {"named file", [] { throw Exception(u"Cannot read \"/a/Operation abgebrochen.txt\""); },
       false},
      {"cancel", [] { throw EQVFTPCanceled(u"Operation abgebrochen"); }, true},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    TActionCase A;
    TFileListEntry* E = A.Run.AddEntry("Operation abgebrochen.txt", A.L, A.R, "", false, true);
    E->CopyMode = cmLeftToRight;
    try {
      // The exception is really thrown and caught by reference, so its own type is still there
      // when it is reported. A copy into the base class would lose it.
      C.Raise();
    } catch (const std::exception& X) {
      A.Run.ReportFileActionException(X, E, u"test");
    }
    // Each comparison must agree with Stop. A cancel gives 217 and no failure line; the named file
    // gives another code and a logged failure.
    EXPECT_EQ(A.Run.TheResultCode == 217, C.Stop) << A.Run.TheResultCode;
    EXPECT_EQ(A.Log.Text().find("Konnte nicht verarbeiten") == std::string::npos, C.Stop)
        << A.Log.Text();
  }
}
