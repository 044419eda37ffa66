/*
 * Checks the rules that run on an entry after its copy mode is set: those that withdraw or narrow
 * an action, and ExactMirrorMayDelete, which tells whether an entry may be deleted from the
 * destination. The first test wraps the rules as functions of one entry, so a single table can set
 * a mode, apply a rule and compare the mode left over. The second asks about entries on one side,
 * with the direction, the sink's ability to delete folders and the shares setting varied.
 */
#include <gtest/gtest.h>

#include <functional>

#include "SyncDecideMirror.h"
#include "sync/decide/DecideTestSupport.h"

using namespace decidetest;

namespace {

// Right names the side that exists; the other is marked as missing and without data. Times, sizes
// and the copy mode are not touched, so the callers set the mode themselves.
void OneSided(TFileListEntry* E, bool Right, bool Folder) {
  E->SetExistsLeft(!Right);
  E->SetExistsRight(Right);
  E->SetHasLeftData(!Right);
  E->SetHasRightData(Right);
  if (Folder) Right ? E->SetIsFolderRight(true) : E->SetIsFolderLeft(true);
}

} // namespace

// Rows mostly come in pairs, one where the rule takes the action away and one where it must leave
// it alone, so a rule that withdraws too much fails as well.
TEST(DecideMirror, OneWayRulesTable) {
  using TRule = std::function<void(TFileListEntry*)>;
  const TRule Adding = PreventAddingFile;
  const TRule Deleting = [](TFileListEntry* E) { PreventDeletingEntry(E); };
  const TRule Replacing = PreventReplacingFile;
  // Sets the flag first and then applies the rule. The "unflagged" row passes DropDoNotCopy
  // directly and expects the copy to survive.
  const TRule Flagged = [](TFileListEntry* E) {
    E->Flags |= efDoNotCopy;
    DropDoNotCopy(E);
  };
  // Returns a rule that holds its own copy of D, since it is called long after Deselected has
  // returned.
  const auto Deselected = [](TDir D) {
    return [D](TFileListEntry* E) {
      TDecisionSettings S;
      SetDir(S, D);
      RemoveDeselectedDirection(E, S);
    };
  };
  // True restricts that direction to names matching *.txt. For a.doc with right to left
  // restricted, cmRenameLeftCopyBoth loses that half and becomes cmLeftToRightAfterRename; a.txt
  // passes unchanged.
  const auto Restricted = [](bool L2R, bool R2L) {
    return [L2R, R2L](TFileListEntry* E) { ApplyRestriction(E, u"*.txt", L2R, R2L); };
  };
  struct Case {
    const char* What;
    // Right comes before Left in the rows, so "false, true" is an entry on the left only. Folder
    // has no effect when both sides exist.
    bool Right, Left, Folder;
    const char16_t* Name;
    TCopyMode Before;
    TRule Rule;
    TCopyMode After;
  } Cases[] = {
      {"new file not added", false, true, false, u"a", cmLeftToRight, Adding, cmNot},
      {"deletion kept when adding is off", true, false, false, u"a", cmDelete, Adding, cmDelete},
      {"move kept when adding is off", false, true, false, u"a", cmMove, Adding, cmMove},
      {"new folder still added", false, true, true, u"d", cmLeftToRight, Adding, cmLeftToRight},
      {"deletion withdrawn", true, false, false, u"a", cmDelete, Deleting, cmNot},
      {"copy unaffected by no deletions", false, true, false, u"a", cmLeftToRight, Deleting,
       cmLeftToRight},
      {"paired file not replaced", true, true, false, u"a", cmLeftToRight, Replacing, cmNot},
      {"one-sided file still copied", false, true, false, u"a", cmLeftToRight, Replacing,
       cmLeftToRight},
      {"flagged entry not copied", true, true, false, u"a", cmRightToLeft, Flagged, cmNot},
      {"flagged entry still deleted", true, false, false, u"a", cmDelete, Flagged, cmDelete},
      {"unflagged entry copied", true, true, false, u"a", cmRightToLeft, DropDoNotCopy,
       cmRightToLeft},
      {"copy against a one-way profile dropped", true, true, false, u"a", cmRightToLeft,
       Deselected(L2R), cmNot},
      {"copy with a one-way profile kept", true, true, false, u"a", cmLeftToRight, Deselected(L2R),
       cmLeftToRight},
      {"outside the masks, restricted direction", true, true, false, u"a.doc", cmLeftToRight,
       Restricted(true, false), cmNot},
      {"outside the masks, free direction", true, true, false, u"a.doc", cmRightToLeft,
       Restricted(true, false), cmRightToLeft},
      {"inside the masks", true, true, false, u"a.txt", cmLeftToRight, Restricted(true, false),
       cmLeftToRight},
      {"rename and copy both, right to left restricted", true, true, false, u"a.doc",
       cmRenameLeftCopyBoth, Restricted(false, true), cmLeftToRightAfterRename},
      {"rename and copy both, left to right restricted", true, true, false, u"a.doc",
       cmRenameLeftCopyBoth, Restricted(true, false), cmRightToLeftAfterRename},
  };
  for (const Case& C : Cases) {
    TEntryHolder H;
    H.E->SetNameW(C.Name);
    if (C.Left && C.Right)
      BothFiles(H.E, T0, T0, 5, 5);
    else
      OneSided(H.E, C.Right, C.Folder);
    // Has to follow BothFiles, which resets the mode to cmUndetermined.
    H.E->CopyMode = C.Before;
    C.Rule(H.E);
    EXPECT_EQ(int(H.E->CopyMode), int(C.After)) << C.What;
  }
  TEntryHolder H;
  OneSided(H.E, true, false);
  H.E->CopyMode = cmDelete;
  // True reports that a deletion was withdrawn. The mode is then no longer cmDelete, so the same
  // call further down finds nothing to withdraw and returns false.
  EXPECT_TRUE(PreventDeletingEntry(H.E));
  EXPECT_TRUE(H.E->ItemFlags & ifActionWithdrawn);
  EXPECT_EQ(int(H.E->PlannedCopyMode), int(cmNot));
  EXPECT_FALSE(PreventDeletingEntry(H.E));
}

// The destination is the right side for L2R and the left side for R2L. An entry found there alone
// may go, provided its mode is still undetermined.
TEST(DecideMirror, ExactMirrorDeletesOnlyFromTheDestination) {
  struct Case {
    const char* What;
    TDir Dir;
    // CanDeleteFolders is the sink's answer and matters for folders only; the file rows that may
    // be deleted have it false.
    bool Right, Folder, CanDeleteFolders;
    TCopyMode Mode;
    bool May;
  } Cases[] = {
      {"file on the destination only", L2R, true, false, false, cmUndetermined, true},
      {"file on the source only", L2R, false, false, false, cmLeftToRight, false},
      {"right to left: file on the left only", R2L, false, false, false, cmUndetermined, true},
      {"folder where folders can be deleted", L2R, true, true, true, cmUndetermined, true},
      {"folder where they cannot", L2R, true, true, false, cmUndetermined, false},
      {"a move stays a move", L2R, true, false, false, cmMove, false},
      {"a conflict waits for its rule", L2R, true, false, false, cmConflict, false},
  };
  for (const Case& C : Cases) {
    TDecisionSettings S;
    SetDir(S, C.Dir);
    TRecordingSink K;
    K.CanDeleteFolders = C.CanDeleteFolders;
    TEntryHolder H;
    OneSided(H.E, C.Right, C.Folder);
    // OneSided sets no mode, and the mode decides here: a move or a conflict on the destination is
    // not turned into a deletion.
    H.E->CopyMode = C.Mode;
    EXPECT_EQ(ExactMirrorMayDelete(H.E, S, K), C.May) << C.What;
  }
  // Share items only once the shares comparison has read both sides.
  TDecisionSettings S;
  SetDir(S, L2R);
  TRecordingSink K;
  TEntryHolder H;
  OneSided(H.E, true, false);
  H.E->Flags |= efShareItem;
  H.E->CopyMode = cmUndetermined;
  EXPECT_FALSE(ExactMirrorMayDelete(H.E, S, K));
  // Nothing else changes between the two calls, so this setting alone makes the share item
  // deletable.
  S.SharesOK = true;
  EXPECT_TRUE(ExactMirrorMayDelete(H.E, S, K));
  // An entry already decided as cmNot is kept, even with the shares read.
  H.E->CopyMode = cmNot;
  EXPECT_FALSE(ExactMirrorMayDelete(H.E, S, K));
}
