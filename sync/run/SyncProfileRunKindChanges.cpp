// Two-way entries whose kind changed on one side only (a file became a
// folder or a folder a file): the changed side replaces the other. A folder
// that is replaced goes with its contents, each as a deletion the profile's
// deletion settings carry out before the copy; a change in it since the
// last run keeps the entry a conflict.
#include <algorithm>

#include "BasicsPaths.h"
#include "SyncFileStuffUrls.h"
#include "SyncProfileRunClass.h"
#include "SyncResults.h"

namespace {

bool MayGoWithItsFolder(const TFileListEntry* C, bool Right) {
  const bool Here = Right ? C->GetExistsRight() : C->GetExistsLeft();
  const bool There = Right ? C->GetExistsLeft() : C->GetExistsRight();
  if (!Here || There) return false;
  // In sync at the last run (the record has it on the other side) and not
  // changed on this side since.
  if (!(Right ? C->GetExistenceChangedLeft() : C->GetExistenceChangedRight())) return false;
  if (Right ? C->GetExistenceChangedRight() || C->GetFolderModifiedRight()
            : C->GetExistenceChangedLeft() || C->GetFolderModifiedLeft())
    return false;
  return C->CopyMode == cmNot || C->CopyMode == cmUndetermined || C->CopyMode == cmDelete;
}

// Every entry below Folder on the side Right, into Out; false when one of
// them is not known to be as it was at the last run, or a folder's listing
// is not complete.
bool ContentsMayGo(const TFileListEntry* Folder, bool Right, std::vector<TFileListEntry*>& Out,
                   int Depth) {
  if (!(Folder->ItemFlags & ifListedBothSides) || Depth > 4096) return false;
  const TFileListEntryList* L = Folder->GetContainedFiles();
  if (!L) return true;
  for (TFileListEntry* C : *L) {
    if (!C) continue;
    if (!MayGoWithItsFolder(C, Right)) return false;
    Out.push_back(C);
    if ((Right ? C->GetIsFolderRight() : C->GetIsFolderLeft()) &&
        !ContentsMayGo(C, Right, Out, Depth + 1))
      return false;
  }
  return true;
}

// Every entry below Folder, into Out.
void AllBelow(const TFileListEntry* Folder, std::vector<TFileListEntry*>& Out, int Depth) {
  const TFileListEntryList* L = Folder->GetContainedFiles();
  if (!L || Depth > 4096) return;
  for (TFileListEntry* C : *L)
    if (C) {
      Out.push_back(C);
      AllBelow(C, Out, Depth + 1);
    }
}

bool KindDiffers(const TFileListEntry* E) {
  return E->GetExistsLeft() && E->GetExistsRight() && E->GetIsFolderLeft() != E->GetIsFolderRight();
}

} // namespace

void tSyncProfileRun::SettleTwoWayKindChanges() {
  if (!FileList || !UseReferenceList) return;
  std::vector<TFileListEntry*> Conflicts;
  for (TFileListEntry* E : *FileList) {
    if (!E || !KindDiffers(E)) continue;
    if (E->CopyMode == cmConflict) Conflicts.push_back(E);
    const bool ToRight = E->CopyMode == cmLeftToRight;
    if (!ToRight && E->CopyMode != cmRightToLeft) continue;
    // A file replaced by a folder goes when the folder is made.
    if (!(ToRight ? E->GetIsFolderRight() : E->GetIsFolderLeft())) continue;
    std::vector<TFileListEntry*> Contents;
    const UnicodeString Shown = StripLoginFromPath(E->GetLeftRelativeName(true), true);
    if (!ContentsMayGo(E, ToRight, Contents, 0)) {
      const UnicodeString Text =
          ToRight ? u"Left side is a file, right side is a folder changed since the last run."
                  : u"Left side is a folder changed since the last run, right side is a file.";
      E->CopyMode = E->PlannedCopyMode = cmConflict;
      E->SetExtraTextW(Text);
      ++LeftConflictingFileCount;
      ++RightConflictingFileCount;
      LogLine(u"KONFLIKT: " + Shown + u"\n   (" + Text + u")");
      Conflicts.push_back(E);
      continue;
    }
    for (TFileListEntry* C : Contents) {
      C->CopyMode = C->PlannedCopyMode = cmDelete;
      C->ItemFlags &= ~ifActionWithdrawn;
      if (!DeletionsLogFileName.empty()) LogDeletion(u"Ravelmark", C);
    }
    if (!Contents.empty()) NeedToDeleteBeforeCopying = true;
  }
  // Below an entry that stays a conflict nothing is copied into the other
  // side's file or deleted, and the records stay as they were.
  for (const TFileListEntry* E : Conflicts) {
    std::vector<TFileListEntry*> Below;
    AllBelow(E, Below, 0);
    for (TFileListEntry* C : Below) {
      if (C->CopyMode == cmNot) continue;
      C->CopyMode = C->PlannedCopyMode = cmNot;
      C->ItemFlags |= ifActionWithdrawn;
    }
  }
}

bool tSyncProfileRun::FolderInTheWayStillHolds(TFileListEntry* Row) {
  if (!UseReferenceList || !KindDiffers(Row)) return false;
  const bool ToRight = CopiesToRight(Row->CopyMode);
  if (!(ToRight ? Row->GetIsFolderRight() : Row->GetIsFolderLeft())) return false;
  std::vector<TFileListEntry*> Below;
  AllBelow(Row, Below, 0);
  // Folders below go after the copies; only their files must be gone.
  const bool Holds = std::any_of(Below.begin(), Below.end(), [ToRight](const TFileListEntry* C) {
    return ToRight ? C->GetExistsRight() && !C->GetIsFolderRight()
                   : C->GetExistsLeft() && !C->GetIsFolderLeft();
  });
  if (!Holds) return false;
  // Its contents were not all deleted (a safety limit or a failure): the
  // copy would take them with the folder.
  LogLine(u"KONFLIKT: " + StripLoginFromPath(Row->GetLeftRelativeName(true), true) +
          u"\n   (The folder to be replaced by a file still holds items.)");
  Row->CopyMode = Row->PlannedCopyMode = cmConflict;
  if (tSyncResults* R = SR.get()) {
    TResultsChanging Hold(R);
    ++R->Conflicts;
  }
  return true;
}
