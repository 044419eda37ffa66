// The preview of the decided list: the rows a preview shows, and the counts
// and byte sums that the run's summary, its safety checks and the copy loop
// read. The walk also settles the last actions (held-back items, exact
// mirror, folders that keep their contents, the carrier of a move).
#include <algorithm>
#include <climits>

#include "QVFolderTraverse.h"
#include "SyncProfilePrepTwo.h"

namespace {

// The range test takes in whatever lies between cmOwner and cmAttributes, so a mode added between
// those two enumerators becomes an attribute action here as well.
bool IsAttributeAction(TCopyMode M) {
  return M == cmAdjustCase || M == cmAdjustFolderTime || (M >= cmOwner && M <= cmAttributes);
}

bool IsMoveAction(TCopyMode M) {
  return M == cmMove || M == cmRename;
}

bool IsDeletion(TCopyMode M) {
  return M == cmDelete || M == cmDeleteFromSource;
}

// Only the two idle modes count as no action. A conflict therefore counts as one and raises
// FileCountSelected and FolderCountToCopy like a copy does.
bool ShowsAnAction(TCopyMode M) {
  return M != cmNot && M != cmUndetermined;
}

// Keeps the planned mode in step with the current one. Places in the walk that assign CopyMode
// alone leave the planned mode as it was.
void SetBothModes(TFileListEntry* E, TCopyMode M) {
  E->CopyMode = M;
  E->PlannedCopyMode = M;
}

// Byte sums: -1 once one contributing size is unknown, and stay so.
template <class T> void AddSize(T& To, int64_t Size) {
  int64_t V = To;
  if (V < 0) return;
  if (Size < 0)
    V = -1;
  else if (__builtin_add_overflow(V, Size, &V))
    V = INT64_MAX;
  To = V;
}

// A template because FileCount, which is read through load(), passes through here as well as the
// plain int32_t counters. Counting stops at INT32_MAX.
template <class T> void AddOne(T& To) {
  if (To < INT32_MAX) ++To;
}

// An absent side counts as 0 bytes, whereas a negative size of an existing side is passed on and
// marks the size as unknown.
int64_t LeftSizeOf(const TFileListEntry* E) {
  return E->GetExistsLeft() ? E->LeftSize : 0;
}
int64_t RightSizeOf(const TFileListEntry* E) {
  return E->GetExistsRight() ? E->RightSize : 0;
}

// The mean of both sizes when both are non-zero, else the non-zero one.
int64_t MeanSize(const TFileListEntry* E) {
  // Halving before adding keeps two huge sizes from overflowing, and the last term restores what
  // both halvings dropped: 7 and 9 give 3 + 4 + (1 + 1) / 2 = 8, while 5 and 8 give 2 + 4 + 0 = 6.
  const int64_t L = LeftSizeOf(E), R = RightSizeOf(E);
  if (L < 0 || R < 0) return -1;
  if (L != 0 && R != 0) return L / 2 + R / 2 + (L % 2 + R % 2) / 2;
  return L != 0 ? L : R;
}

bool PreviewOneSideOnly(const TFileListEntry* E) {
  return E->GetExistsLeft() != E->GetExistsRight();
}

} // namespace

// State of one PrepareSyncPreview walk. Row is the number of the last row given out; since it is
// raised before use, the first row is 1 and slot 0 of RowIdx stays free.
struct tSyncProfilePrepTwo::TPreviewWalk {
  int32_t Row = 0;
  // Per depth the row of the last folder row there (-1 none).
  std::vector<int32_t> FolderRowAt;
  // Depth of the folder row where folding starts looking, or -1 when no folder row is left to
  // fold.
  int32_t LastFolderLevel = -1;
  bool MayDeleteEmptyLeft = false, MayDeleteEmptyRight = false;

  // Grows the table on demand and treats a negative depth as 0. A later call with a greater depth
  // may move the table, so the returned reference must be used at once.
  int32_t& FolderRow(int32_t Depth) {
    if (Depth < 0) Depth = 0;
    if (size_t(Depth) >= FolderRowAt.size()) FolderRowAt.resize(size_t(Depth) + 1, -1);
    return FolderRowAt[size_t(Depth)];
  }
};

// Tells whether the host's filters let a mode have a row. Deletions pass here because the file
// branch of the walk has already applied the deletion filters; attribute actions pass too, and
// idle modes need the filter for unaffected files.
bool tSyncProfilePrepTwo::PreviewShowsAction(TCopyMode M) {
  switch (M) {
  case cmLeftToRight:
  case cmLeftToRightAfterRename:
    return EnquireShowingLeftToRightFiles();
  case cmRightToLeft:
  case cmRightToLeftAfterRename:
    return EnquireShowingRightToLeftFiles();
  case cmMove:
  case cmRename:
    return EnquireShowingMovedFiles();
  case cmRenameLeftCopyBoth:
  case cmRenameRightCopyBoth:
    return EnquireShowingLeftToRightFiles() || EnquireShowingRightToLeftFiles();
  case cmConflict:
  case cmDelete:
  case cmDeleteFromSource:
    return true;
  default:
    return IsAttributeAction(M) || EnquireShowingUnaffectedFiles();
  }
}

// The result means "candidate", not "deleted": an entry whose absence from the source was not
// confirmed also returns true, but keeps its mode. The walk then skips PreviewExactMirrorCopy for
// it and lets it past the action filters.
bool tSyncProfilePrepTwo::PreviewExactMirrorDeletion(TFileListEntry* E) {
  if (!ExactMirrorDeletes || LeftToRight == RightToLeft || GotReliabilityError) return false;
  if (!ShowsAnAction(E->CopyMode) || !PreviewOneSideOnly(E) || E->GetIsInternalFile()) return false;
  // A move belongs to its pair; a conflict waits for the rule the profile
  // names; a withdrawn deletion stays withdrawn.
  const TCopyMode M = E->CopyMode;
  if (IsMoveAction(M) || M == cmConflict || (E->ItemFlags & ifActionWithdrawn)) return false;
  if (DontDeleteFiles) return false;
  // The entry exists on exactly one side at this point, so this flag names its side. The next test
  // demands that this side is the destination: with LeftToRight, only an item found solely on the
  // right goes on.
  const bool OnRight = E->GetExistsRight();
  if (!(OnRight ? LeftToRight : RightToLeft)) return false;
  if (E->GetIsShareItem() && !SharesOK) return false;
  const bool Folder = OnRight ? E->GetIsFolderRight() : E->GetIsFolderLeft();
  if (Folder) {
    tQVFolderTraverse* T = OnRight ? RightTraverser : LeftTraverser;
    if (!T || !T->CanDeleteFolders()) return false;
  }
  if (M == cmDelete) return true;
  // The conditions run from cheap to costly: the double check is made only when the flag and
  // DontDoubleCheckNow have not settled the matter. A folder cannot use the DontDoubleCheckNow
  // shortcut.
  const bool Confirmed = (E->ItemFlags & ifDeleteFiltered) || (!Folder && DontDoubleCheckNow(E)) ||
                         DoubleCheckThatFileDoesNotExist(E);
  if (Confirmed) {
    SetBothModes(E, cmDelete);
    if (!DeletionsLogFileName.empty()) LogDeletion(u"PrepSyncPreview", E);
  }
  return true;
}

// Turns an existing copy action into the one the mirror wants: a copy from source to destination,
// or cmNot. Entries without a copy action are left alone, so this never starts a copy for an idle
// entry.
void tSyncProfilePrepTwo::PreviewExactMirrorCopy(TFileListEntry* E) {
  const TCopyMode M = E->CopyMode;
  if (!CopiesToRight(M) && !CopiesToLeft(M)) return;
  const bool ExL = E->GetExistsLeft(), ExR = E->GetExistsRight();
  if (SizeIdentical(E->LeftSize, E->RightSize)) {
    const bool KeepsTimes =
        LeftToRight ? (!RightIsFTP || StoreTimestampInFileNameR ||
                       (RightTraverser && RightTraverser->CanSetTimeStampForFiles(
                                              (E->ActionFlags & afTimestampOnly) != 0, false)))
                    : (!LeftisFTP ||
                       (LeftTraverser && LeftTraverser->CanSetTimeStampForFiles(
                                             (E->ActionFlags & afTimestampOnly) != 0, false)));
    if (!KeepsTimes) {
      // Only the time differs and the destination cannot take it: copying
      // back would overwrite the source with the same bytes.
      if (LeftToRight ? CopiesToLeft(M) : CopiesToRight(M)) SetBothModes(E, cmNot);
      return;
    }
  }
  // Never replace a non-empty destination file by an empty source file
  // unless the profile allows it.
  auto ZeroByteRuleAllows = [&](bool SourceLeft) {
    // With the prevention switched on, a source file of 0 bytes facing an existing destination of
    // 500 bytes is refused, and the entry ends as cmNot. An absent or empty destination, or a
    // source that is a symbolic link, lets it through.
    const int64_t Src = SourceLeft ? E->LeftSize : E->RightSize;
    const int64_t Dst = SourceLeft ? E->RightSize : E->LeftSize;
    const bool SrcFolder = SourceLeft ? E->GetIsFolderLeft() : E->GetIsFolderRight();
    const bool DstHolds = SourceLeft ? ExR : ExL;
    const bool SrcLink = SourceLeft ? E->GetIsSymLinkLeft() : E->GetIsSymLinkRight();
    return Src != 0 || (SrcFolder && ReplaceFileWithFolderOK(E->GetName(false))) || !DstHolds ||
           Dst == 0 || !PreventZeroByteReplacements || SrcLink;
  };
  TCopyMode New = cmNot;
  if (LeftToRight) {
    // A plain left-to-right copy passes directly. Another copy mode, for example cmRightToLeft
    // because the right file won, is turned round only if FindIdenticalAlternate finds nothing.
    if (ExL && (M == cmLeftToRight || !FindIdenticalAlternate(E)) && ZeroByteRuleAllows(true))
      New = cmLeftToRight;
  } else {
    // In this direction a mode other than cmRightToLeft is turned round only when the right item
    // exists and ExactMirrorOverwritesNewerFiles is set; otherwise the entry becomes cmNot.
    const bool First = M != cmRightToLeft && (!ExR || !ExactMirrorOverwritesNewerFiles);
    if (!First && ExR && ZeroByteRuleAllows(false)) New = cmRightToLeft;
  }
  SetBothModes(E, New);
}

// Must run before the next folder gets its row, because a folder row can go only while it is still
// the last row. If rows 5 and 6 are a folder and its subfolder with nothing shown after them, row
// 6 goes first, then row 5 has become the last one and is examined in turn.
void tSyncProfilePrepTwo::FoldFinishedFolderRows(TPreviewWalk& W, TFileListEntry* E) {
  const int32_t d = E ? E->Depth : 0;
  const bool ShowAll = EnquireShowAllHierarchyItems();
  // Each round removes one row or stops: bounded by the folder levels.
  for (size_t Guard = 0; Guard <= W.FolderRowAt.size(); ++Guard) {
    if (W.LastFolderLevel < 0) return;
    const int32_t FRow = W.FolderRow(W.LastFolderLevel);
    // A row number below W.Row means something was shown after the folder, so it stays. When the
    // whole hierarchy is to be shown, folders above the depth of E stay too; at the end d is 0 and
    // no level is protected this way.
    if (FRow < 0 || FRow != W.Row || (ShowAll && W.LastFolderLevel < d)) return;
    if (FRow >= int32_t(RowIdx.size())) return;
    const int32_t Idx = RowIdx[size_t(FRow)];
    if (Idx < 0 || size_t(Idx) >= FileList->size()) return;
    TFileListEntry* F = (*FileList)[size_t(Idx)];
    if (!F || (F->ItemFlags & ifChildActionShown)) return;
    const TCopyMode M = F->CopyMode;
    bool Fold = (EnquireOnlyAdjustingMovedFiles() && !IsMoveAction(M)) ||
                (IsMoveAction(M) && (F->GetStateBit2() || !F->GetHasMovePartner())) ||
                !PreviewShowsAction(M);
    // A folder directly followed by a subfolder with the same action needs no row of its own. The
    // flag lets BuildTreeLevel still count its bytes if something inside has a row.
    if (!Fold && E && E->IsFolderBothSides() && E->CopyMode == M && ChainContains(E, F)) {
      Fold = true;
      F->AddActionFlags(afFoldedIntoFolder);
    }
    if (!Fold)
      Fold = PreviewOneSideOnly(F) ? EnquireShowingOnlyMatchingFilenames()
                                   : EnquireShowingOnlyOrphans();
    if (!Fold) return;
    // Takes back what the walk added for this row. The RowIdx slot is not cleared: the next row
    // overwrites it, and ShownEntryCount bounds the valid slots.
    F->RemoveActionFlags(afShownInPreview);
    --W.Row;
    W.FolderRow(W.LastFolderLevel) = -1;
    --W.LastFolderLevel;
    if (FolderCount > 0) --FolderCount;
    if (FolderCountToCopy > 0 && ShowsAnAction(M)) --FolderCountToCopy;
  }
}

// Called only for entries that received a row, so all these sums describe the shown list. The
// blocks are independent: a mode that copies both ways is counted in each direction.
void tSyncProfilePrepTwo::AddPreviewStatistics(TFileListEntry* E) {
  const TCopyMode M = E->CopyMode;
  const bool ExL = E->GetExistsLeft(), ExR = E->GetExistsRight();
  const bool FolderL = E->GetIsFolderLeft(), FolderR = E->GetIsFolderRight();
  const bool Folder = FolderL || FolderR;
  if (ExL && !FolderL && !E->GetIsShareItem()) AddOne(LeftShownFileCount);
  if (ExR && !FolderR && !E->GetIsShareItem()) AddOne(RightShownFileCount);
  if (CopiesToRight(M) && !Folder) {
    AddOne(LeftFileCountToCopy);
    if (ExR) AddOne(FileCountToReplaceOnRight);
    AddSize(LeftFileBytes, E->LeftSize);
    // Only growth needs extra space: 300 bytes replacing 100 add 300 to LeftFileBytes but 200 to
    // LeftAddBytes, and a smaller replacement adds nothing there.
    const int64_t R = RightSizeOf(E);
    if (R >= 0 && R < E->LeftSize) AddSize(LeftAddBytes, E->LeftSize - R);
    if (M != cmLeftToRight) AddOne(LeftConflictingFileCountToCopy);
  }
  if (CopiesToLeft(M) && !Folder) {
    AddOne(RightFileCountToCopy);
    if (ExL) AddOne(FileCountToReplaceOnLeft);
    AddSize(RightFileBytes, E->RightSize);
    const int64_t L = LeftSizeOf(E);
    if (L >= 0 && L < E->RightSize) AddSize(RightAddBytes, E->RightSize - L);
    if (M != cmRightToLeft) AddOne(RightConflictingFileCountToCopy);
  }
  if (M == cmConflict) {
    if (ExL) AddOne(LeftConflictingFileCount);
    if (ExR) AddOne(RightConflictingFileCount);
  }
  // The partner flag is set on the entry that carries the move, so the other half of the pair adds
  // nothing. A cmRename is not counted here.
  if (M == cmMove && E->GetHasMovePartner() && !Folder) {
    if (ExL) {
      AddSize(LeftMoveFileBytes, E->LeftSize);
      AddOne(LeftFileCountToMove);
    } else {
      AddSize(RightMoveFileBytes, E->RightSize);
      AddOne(RightFileCountToMove);
    }
  }
  // The order of the branches matters: a clean-up of older versions is caught before the ordinary
  // right-side deletion and adds to its own counter without bytes. Sides the profile does not
  // write to are not counted.
  if (IsDeletion(M)) {
    if (ExL && !ExR && !FolderL && RightToLeft) {
      AddOne(LeftFileCountToDelete);
      AddSize(DeleteFileBytes, E->LeftSize);
      AddSize(LeftDeleteBytes, E->LeftSize);
    } else if ((E->ActionFlags & afDeleteOlderVersionsOnly) && ExR && !FolderR) {
      AddOne(RightFileCountToCleanOV);
    } else if (ExR && !ExL && !FolderR && LeftToRight) {
      AddOne(RightFileCountToDelete);
      AddSize(DeleteFileBytes, E->RightSize);
      AddSize(RightDeleteBytes, E->RightSize);
    } else if (ExL && ExR) {
      const bool OnLeft = RightToLeft && !FolderL, OnRight = LeftToRight && !FolderR;
      if (OnLeft) {
        AddOne(LeftFileCountToDelete);
        AddSize(LeftDeleteBytes, E->LeftSize);
      }
      if (OnRight) {
        AddOne(RightFileCountToDelete);
        AddSize(RightDeleteBytes, E->RightSize);
      }
      // One deletion on both sides enters the common sum once, with the mean: 100 bytes left and
      // 300 right add 100 and 300 to the side sums and 200 here.
      if (OnLeft || OnRight) AddSize(DeleteFileBytes, MeanSize(E));
    }
  }
}

// For each entry the walk first settles the action, then the carrier of a move, then applies the
// filters, and only then assigns the row and adds the statistics. Each step reads what the
// previous one wrote, so the order must be kept. An empty list returns with all counts at zero.
void tSyncProfilePrepTwo::PrepareSyncPreview(bool FirstPass, bool KeepCopyModes) {
  FileCountToReplaceOnRight = FileCountToReplaceOnLeft = 0;
  LeftShownFileCount = RightShownFileCount = 0;
  LeftFileCountToMove = RightFileCountToMove = RightFileCountToCleanOV = 0;
  LeftFileCountToDelete = RightFileCountToDelete = 0;
  LeftAddBytes = RightAddBytes = LeftMoveFileBytes = RightMoveFileBytes = 0;
  DeleteFileBytes = LeftDeleteBytes = RightDeleteBytes = MaxFileSizeToCopy = 0;
  ShownEntryCount = 0;
  FileCount = 0;
  FileCountSelected = 0;
  FolderCount = FolderCountToCopy = 0;
  LeftFileCountToCopy = RightFileCountToCopy = 0;
  LeftConflictingFileCountToCopy = RightConflictingFileCountToCopy = 0;
  LeftConflictingFileCount = RightConflictingFileCount = 0;
  LeftFileBytes = RightFileBytes = 0;
  TotalBytes = 0;
  MaxLevelAboveTop = 0;
  RowIdx.clear();
  PrevGRow = -1;
  PrevEntry = nullptr;
  if (EntryCount == 0 || !FileList) return;

  TPreviewWalk W;
  RowIdx.assign(size_t(std::max<int64_t>(EntryCount, int64_t(FileList->size()))) + 1, 0);
  W.FolderRowAt.assign(size_t(std::max(MaxDepth, 0)) + 1, -1);
  W.MayDeleteEmptyLeft = CreateEmptyFolders && LeftTraverser && LeftTraverser->CanDeleteFolders();
  W.MayDeleteEmptyRight =
      CreateEmptyFolders && RightTraverser && RightTraverser->CanDeleteFolders();
  const bool Folding = !RunningUnattended && !UsingRealTimeIndividualEvents;
  const bool HandToHost = !FirstPass && !RunningUnattended;

  auto AddRow = [&](size_t Idx) {
    ++W.Row;
    if (size_t(W.Row) >= RowIdx.size()) RowIdx.resize(size_t(W.Row) + 1000, 0);
    RowIdx[size_t(W.Row)] = int32_t(Idx);
  };

  TFileListEntryList& L = *FileList;
  for (size_t Idx = 0; Idx < L.size(); ++Idx) {
    TFileListEntry* E = L[Idx];
    if (!E) continue;
    // Clears the marks of an earlier preview, so the function can be run again on the same list.
    // EntryNumber 0 means the entry has no file row.
    E->RemoveActionFlags(afShownInPreview | afHasPreviewAction);
    E->EntryNumber = 0;
    bool Candidate = false;
    if (!EnquirePreviewOK()) break;

    if (!KeepCopyModes) {
      // Items held back on one side, when the user overrides that side;
      // never against a direction the profile does not copy.
      if (E->CopyMode == cmNot && (E->Flags & efSCACounted)) {
        // Clearing efSCACounted together with the decrement makes each held-back item leave the
        // counter only once, even if the preview is built again.
        if (E->GetExistsLeft() && OverrideRightSCANothing && LeftToRight) {
          E->CopyMode = cmLeftToRight;
          --RightSCANothingFiles;
          E->Flags &= ~efSCACounted;
        } else if (E->GetExistsRight() && OverrideLeftSCANothing && RightToLeft) {
          E->CopyMode = cmRightToLeft;
          --LeftSCANothingFiles;
          E->Flags &= ~efSCACounted;
        }
      }
      Candidate = PreviewExactMirrorDeletion(E);
      if (GenericExactMirror() && !Candidate) PreviewExactMirrorCopy(E);
      // A one-way profile never copies back over its source, whichever
      // pass left such an action.
      if (LeftToRight != RightToLeft &&
          (LeftToRight ? CopiesToLeft(E->CopyMode) : CopiesToRight(E->CopyMode)))
        SetBothModes(E, cmNot);

      // A folder keeps its deletion only while nothing inside it stays.
      const TCopyMode M = E->CopyMode;
      // An entry that is neither deleted nor moved stays where it is, so the folders above it
      // cannot be deleted. Parents already visited may have been counted as having an action,
      // which is taken back here.
      if (M != cmDelete && !UsingRealTimeIndividualEvents && !IsMoveAction(M) &&
          !(E->Flags & efDoNotCopy)) {
        int32_t Guard = 0;
        for (TFileListEntry* P = E->Parent; P && Guard < 100000; P = P->Parent, ++Guard) {
          if (P->CopyMode != cmDelete) continue;
          const bool ActiveSide =
              (P->GetIsFolderLeft() && RightToLeft) || (P->GetIsFolderRight() && LeftToRight);
          const bool DestOnly = LeftToRight ? (P->GetExistsRight() && !P->GetExistsLeft())
                                            : (P->GetExistsLeft() && !P->GetExistsRight());
          // In an exact mirror, a folder that exists only on the destination keeps its deletion
          // whatever its contents say.
          if (!ActiveSide || (GenericExactMirror() && DestOnly)) continue;
          P->CopyMode = cmNot;
          if (P->ActionFlags & afHasPreviewAction) {
            P->RemoveActionFlags(afHasPreviewAction);
            if (FolderCountToCopy > 0) --FolderCountToCopy;
          }
        }
      }
    }

    // Only one half of a moved pair may carry the move, or it would be shown and counted twice.
    // This also runs with KeepCopyModes because it changes a state bit and no action.
    if (IsMoveAction(E->CopyMode)) {
      const uint8_t Role = E->GetMoveRole();
      // A one-way run moves on its destination alone: the rename on the
      // source is what it carries over, never what it undoes.
      const bool Carries =
          LeftToRight != RightToLeft
              ? (LeftToRight ? E->GetExistsRight() : E->GetExistsLeft())
              : Role == 1 || UsingRealTimeIndividualEvents ||
                    (Role == 0 && E->GetExistsRight() != EnquireAdjustingMovedFilesOnLeftSide());
      E->SetStateBit(stHasMovePartner, Carries);
    }

    const TCopyMode M0 = E->CopyMode;
    if (IsFolderEitherSide(E)) {
      if (Folding) FoldFinishedFolderRows(W, E);
      if (Candidate && E->GetScanAborted()) Candidate = false;
      // A folder's own action is dropped here unless it is a kept kind or the profile handles
      // empty folders on that side. BuildTreeLevel can later turn cmUndetermined back into a copy
      // when the contents of a one-sided folder need it.
      if (!KeepCopyModes && !Candidate) {
        const bool ToRight = M0 == cmLeftToRight;
        const bool MayDelete = ToRight ? W.MayDeleteEmptyRight : W.MayDeleteEmptyLeft;
        const TFileListEntryList* C = E->GetContainedFiles();
        const bool KeepAction =
            M0 == cmMove || M0 == cmDelete || M0 == cmRename || IsAttributeAction(M0);
        if (!MayDelete &&
            (!CacheDestination || (LeftToRight && RightToLeft) ||
             (!CreateEmptyFolders && (!C || C->empty()))) &&
            !KeepAction)
          SetBothModes(E, cmUndetermined);
      }
      const TCopyMode M = E->CopyMode;
      if ((Candidate || M == cmDelete) && !EnquireShowingFilesToDelete() &&
          !UsingRealTimeIndividualEvents)
        continue;
      E->AddActionFlags(afShownInPreview);
      AddRow(Idx);
      ++FolderCount;
      if (ShowsAnAction(M)) {
        ++FolderCountToCopy;
        E->AddActionFlags(afHasPreviewAction);
      }
      if (!UsingRealTimeIndividualEvents) {
        W.FolderRow(E->Depth) = W.Row;
        W.LastFolderLevel = std::max(E->Depth, 0);
      }
    } else {
      const TCopyMode M = M0;
      if (PreviewOneSideOnly(E) ? EnquireShowingOnlyMatchingFilenames()
                                : EnquireShowingOnlyOrphans())
        continue;
      if (IsDeletion(M)) {
        if (!EnquireShowingFilesToDelete() || EnquireShowingOnlyUnaffectedFiles() ||
            EnquireShowingOnlyMovedFiles())
          continue;
      } else if (EnquireShowingOnlyFilesToDelete()) {
        continue;
      }
      // A deletion candidate skips these filters, so it gets a row even if its deletion was not
      // confirmed.
      if (!Candidate) {
        if (EnquireShowingOnlyMovedFiles() && !IsMoveAction(M)) continue;
        // The half that does not carry the move gets no row, which leaves one row per pair.
        if (IsMoveAction(M) && !E->GetHasMovePartner()) continue;
        if (!PreviewShowsAction(M)) continue;
        if (IsMoveAction(M) && E->GetStateBit2() && !EnquireShowingUnaffectedFiles()) continue;
      }
      E->AddActionFlags(afShownInPreview);
      if (ShowsAnAction(M)) E->AddActionFlags(afHasPreviewAction);
      AddRow(Idx);
      AddOne(FileCount);
      // Numbers files only, starting at 1, so it differs from the row number as soon as a folder
      // row precedes the file.
      E->EntryNumber = uint32_t(FileCount.load());
      if (ShowsAnAction(M)) AddOne(FileCountSelected);
      AddSize(TotalBytes, MeanSize(E));
      if (CopiesToRight(M) && E->LeftSize > MaxFileSizeToCopy) MaxFileSizeToCopy = E->LeftSize;
      if (CopiesToLeft(M) && E->RightSize > MaxFileSizeToCopy) MaxFileSizeToCopy = E->RightSize;
    }
    AddPreviewStatistics(E);
    if (HandToHost) ShowFile(W.Row, E);
  }
  // Trailing folders have no following folder to trigger their folding. This must precede
  // ShowLastFile, which relies on the shown flag that folding removes.
  if (Folding) FoldFinishedFolderRows(W, nullptr);
  if (HandToHost) ShowLastFile();
  ShownEntryCount = W.Row;
}

// Handing over one row late gives folding time to act: if the pending folder row 7 was folded, the
// next entry is also row 7, the test PrevGRow < gRow fails, and the folder is replaced without
// reaching the host.
void tSyncProfilePrepTwo::ShowFile(int32_t gRow, TFileListEntry* Entry) {
  if (PrevGRow >= 0 && PrevGRow < gRow && PrevEntry)
    NotifyAddShownFile(PrevGRow, PrevEntry, true, true);
  PrevGRow = gRow;
  PrevEntry = Entry;
}

void tSyncProfilePrepTwo::ShowLastFile() {
  if (PrevGRow >= 0 && PrevEntry && (PrevEntry->ActionFlags & afShownInPreview))
    NotifyAddShownFile(PrevGRow, PrevEntry, true, true);
}

// Unlike AddPreviewStatistics, this ignores rows and filters and looks only at cmDelete. A file
// present on both sides of a two-way profile counts once on each side.
void tSyncProfilePrepTwo::RecountFilesToDelete() {
  LeftFileCountToDelete = RightFileCountToDelete = 0;
  if (!FileList) return;
  for (const TFileListEntry* E : *FileList) {
    if (!E || IsFolderEitherSide(E) || E->CopyMode != cmDelete) continue;
    if (E->GetExistsRight() && LeftToRight) AddOne(RightFileCountToDelete);
    if (E->GetExistsLeft() && RightToLeft) AddOne(LeftFileCountToDelete);
  }
}

void tSyncProfilePrepTwo::ResetVariables() {
  tSyncProfilePrep::ResetVariables();
  LeftShownFileCount = RightShownFileCount = 0;
}
