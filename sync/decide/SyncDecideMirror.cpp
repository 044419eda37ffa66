/*
 * Adjusts the action of one file list entry at a time to what the profile allows, and tells
 * whether an exact mirror may delete the entry. The rules read the CopyMode an earlier decision
 * left and mostly turn it into cmNot, so they have an effect only once that decision is made. The
 * mirror check changes nothing and returns its answer to the caller.
 */
#include "SyncDecideMirror.h"

#include "QVUtils.h"
#include "SyncFileStuffCompare.h"

namespace {

bool OneSideOnly(const TFileListEntry* E) {
  return E->GetExistsLeft() != E->GetExistsRight();
}

bool IsCopyMode(TCopyMode M) {
  return M == cmLeftToRight || M == cmRightToLeft || M == cmLeftToRightAfterRename ||
         M == cmRightToLeftAfterRename || M == cmRenameLeftCopyBoth || M == cmRenameRightCopyBoth;
}

void SetBoth(TFileListEntry* E, TCopyMode M) {
  E->CopyMode = M;
  E->PlannedCopyMode = M;
}

} // namespace

void PreventAddingFile(TFileListEntry* E) {
  // Folders leave here untouched, so a folder on one side keeps its copy even when its files lose
  // theirs.
  if (IsFolderEitherSide(E) || !OneSideOnly(E)) return;
  const TCopyMode M = E->CopyMode;
  if (M != cmDelete && M != cmConflict && M != cmRename && M != cmMove) SetBoth(E, cmNot);
}

bool PreventDeletingEntry(TFileListEntry* E) {
  if (E->CopyMode != cmDelete) return false;
  SetBoth(E, cmNot);
  // The flag tells this cmNot apart from one that never was a deletion.
  E->ItemFlags |= ifActionWithdrawn;
  return true;
}

void PreventReplacingFile(TFileListEntry* E) {
  if (E->GetExistsLeft() != E->GetExistsRight()) return;
  if (GetItemFlagBit8(E) || IsMangledRightName(E)) return;
  SetBoth(E, cmNot);
}

void ApplyRestriction(TFileListEntry* E, const UnicodeString& Restrictions,
                      bool RestrictLeftToRight, bool RestrictRightToLeft) {
  if (IsFolderEitherSide(E)) return;
  const UnicodeString Name = E->GetName(false);
  const UnicodeString Rel = CleanPathDelims(u"\\" + E->GetLeftSubPath() + u"\\" + Name);
  if (MatchesMaskText(Name, Rel, Restrictions, u"*")) return;
  switch (E->CopyMode) {
  case cmLeftToRight:
  case cmLeftToRightAfterRename:
    // Only CopyMode changes here, so PlannedCopyMode still holds the action from before the
    // restriction.
    if (RestrictLeftToRight) E->CopyMode = cmNot;
    break;
  case cmRightToLeft:
  case cmRightToLeftAfterRename:
    if (RestrictRightToLeft) E->CopyMode = cmNot;
    break;
  case cmRenameLeftCopyBoth:
  case cmRenameRightCopyBoth:
    E->CopyMode = RestrictRightToLeft ? cmLeftToRightAfterRename : cmRightToLeftAfterRename;
    break;
  default:
    break;
  }
}

void RemoveDeselectedDirection(TFileListEntry* E, const TDecisionSettings& S) {
  if ((E->CopyMode == cmLeftToRight && !S.LeftToRight) ||
      (E->CopyMode == cmRightToLeft && !S.RightToLeft))
    SetBoth(E, cmNot);
}

void DropDoNotCopy(TFileListEntry* E) {
  // Deletions, moves and conflicts are no copy modes and stay, even on a flagged entry.
  if ((E->Flags & efDoNotCopy) && IsCopyMode(E->CopyMode)) SetBoth(E, cmNot);
}

bool ExactMirrorMayDelete(const TFileListEntry* E, const TDecisionSettings& S,
                          TDecisionSink& Sink) {
  // The do-not-copy flag spares nothing here: exclusions that are to keep
  // the mirror's own files ignore them totally, so they are never listed.
  if (!OneSideOnly(E) || E->GetIsInternalFile()) return false;
  if (E->GetIsShareItem() && !S.SharesOK) return false;
  // A move or rename belongs to another pass; a conflict waits for its rule.
  if (E->CopyMode == cmMove || E->CopyMode == cmRename || E->CopyMode == cmConflict) return false;
  // The side holding the entry has to be a destination: one found only on the right needs
  // LeftToRight, one only on the left RightToLeft.
  const bool OnRight = E->GetExistsRight();
  if (!(OnRight ? S.LeftToRight : S.RightToLeft)) return false;
  if ((OnRight ? E->GetIsFolderRight() : E->GetIsFolderLeft()) &&
      !Sink.SideCanDeleteFolders(OnRight))
    return false;
  // TagFile gives one-sided share items cmNot, which protects them here; for files and folders
  // cmNot is no obstacle to deletion.
  return !(E->GetIsShareItem() && E->CopyMode == cmNot);
}
