// Folder tree statistics of the previewed list, the folder deletion
// percentages that the run's safety checks read, and the listing of folders
// a partial scan left out.
#include <climits>

#include <cstring>

#include "BasicsPaths.h"
#include "QVFolderTraverse.h"
#include "QVUtils.h"
#include "SyncProfilePrepTwo.h"
#include "SyncProfileSharedClass.h"

namespace {

// The statistics record is packed: its fields are read and written through
// memcpy, never bound to references (misaligned).
template <class T> T LoadField(const void* P) {
  // Copying bytes works at any address, whereas reading a misaligned T directly is undefined
  // behaviour.
  T V;
  std::memcpy(&V, P, sizeof V);
  return V;
}
template <class T> void StoreField(void* P, T V) {
  std::memcpy(P, &V, sizeof V);
}

// Counts saturate instead of wrapping: a wrapped count would read as small.
void AddCount(int32_t* To, int64_t By) {
  // The sum is formed in 64 bits, so it cannot wrap before it is clamped: INT32_MAX plus 1 stays
  // INT32_MAX. By may be negative, which AdjustParentStatistics uses to subtract.
  const int64_t V = int64_t(LoadField<int32_t>(To)) + By;
  StoreField(To, int32_t(V > INT32_MAX ? INT32_MAX : V < INT32_MIN ? INT32_MIN : V));
}

// A byte sum is -1 once one contributing size is unknown, and stays so.
void AddBytes(int64_t* ToP, int64_t Size) {
  int64_t To = LoadField<int64_t>(ToP);
  if (To < 0) return;
  if (Size < 0) {
    StoreField<int64_t>(ToP, -1);
    return;
  }
  if (__builtin_add_overflow(To, Size, &To)) To = INT64_MAX;
  StoreField(ToP, To);
}

// An unknown total stays unknown, and an unknown size changes nothing. The result stops at 0, so
// taking 150 from 100 gives 0 and not a negative value that would read as "unknown".
void SubBytes(int64_t* ToP, int64_t Size) {
  const int64_t To = LoadField<int64_t>(ToP);
  if (To < 0 || Size < 0) return;
  StoreField<int64_t>(ToP, To >= Size ? To - Size : 0);
}

// Adds a finished subfolder summary to its parent's. A field added to EntryTreeData must be added
// here too, or it would stay at the level where it was counted.
void MergeTreeData(EntryTreeData& To, const EntryTreeData& F) {
  AddCount(&(To.ShownItemActions), F.ShownItemActions);
  AddCount(&(To.ShownFolderActions), F.ShownFolderActions);
  AddCount(&(To.CopiesLeftToRight), F.CopiesLeftToRight);
  AddCount(&(To.CopiesRightToLeft), F.CopiesRightToLeft);
  AddCount(&(To.Deletions), F.Deletions);
  AddCount(&(To.Moves), F.Moves);
  AddCount(&(To.OtherActions), F.OtherActions);
  AddBytes(&(To.ShownLeftBytes), F.ShownLeftBytes);
  AddBytes(&(To.ShownRightBytes), F.ShownRightBytes);
  AddBytes(&(To.MeanBytes), F.MeanBytes);
  AddBytes(&(To.BytesLeftToRight), F.BytesLeftToRight);
  AddBytes(&(To.BytesRightToLeft), F.BytesRightToLeft);
}

bool IsAdjustment(TCopyMode M) {
  return M == cmAdjustCase || M == cmAdjustFolderTime || (M >= cmOwner && M <= cmAttributes);
}

bool IsRenameCopy(TCopyMode M) {
  return M == cmLeftToRightAfterRename || M == cmRightToLeftAfterRename ||
         M == cmRenameLeftCopyBoth || M == cmRenameRightCopyBoth;
}

// The flag is set by PrepareSyncPreview, so the statistics in this file describe the shown list
// only when that has run before them.
bool HasRow(const TFileListEntry* E) {
  return (E->ActionFlags & afShownInPreview) != 0;
}

// A folded folder row still counts when something inside it has a row.
bool AnyContainedRow(const TFileListEntry* E, int32_t Depth = 0) {
  const TFileListEntryList* C = E->GetContainedFiles();
  if (!C || Depth > 4096) return false;
  for (const TFileListEntry* F : *C) {
    if (!F) continue;
    if (HasRow(F)) return true;
    if (IsFolderEitherSide(F) && AnyContainedRow(F, Depth + 1)) return true;
  }
  return false;
}

// BuildTreeLevel ORs these bits straight into the entry's Flags, so they must have the same values
// as efChangesLeft and efChangesRight.
constexpr uint32_t SideLeft = 1, SideRight = 2;

} // namespace

// Walks the flat list recursively: a folder is followed by its contents, and Pos is shared by all
// levels, so each call continues where the inner one stopped. For A, A\x, B the call for A
// consumes x, stops at B, and the outer level takes B.
uint32_t tSyncProfilePrepTwo::BuildTreeLevel(TFileListEntry* Parent, int32_t Level, size_t& Pos,
                                             EntryTreeData& D, bool& ChangesDirectly) {
  TFileListEntryList& L = *FileList;
  uint32_t Sides = 0;
  int32_t ChangedSubfolders = 0;
  while (Pos < L.size()) {
    TFileListEntry* E = L[Pos];
    if (!E) {
      ++Pos;
      continue;
    }
    // A smaller depth or another parent ends this folder, and Pos stays on that entry for the
    // caller. At the base Parent is nullptr, so only the depth counts there.
    if (E->Depth < Level || (Parent && E->Parent != Parent)) break;
    ++Pos;
    const bool ExL = E->GetExistsLeft(), ExR = E->GetExistsRight();
    const bool FileL = !E->GetIsFolderLeft(), FileR = !E->GetIsFolderRight();
    const uint32_t Existing = (ExL ? SideLeft : 0) | (ExR ? SideRight : 0);
    uint32_t Own = 0;
    if (HasRow(E)) {
      const TCopyMode M = E->CopyMode;
      // In any mode but plain copying the source side is treated as changing too, so one copy
      // marks both sides.
      const bool Moving = MoveFilesMode != mmCopy;
      if (M == cmLeftToRight) {
        if (EnquireShowingLeftToRightFiles()) {
          Own = Moving ? (SideLeft | SideRight) : SideRight;
          if (FileL) {
            AddCount(&(D.CopiesLeftToRight), 1);
            AddBytes(&(D.BytesLeftToRight), E->LeftSize);
          }
        }
      } else if (M == cmRightToLeft) {
        if (EnquireShowingRightToLeftFiles()) {
          Own = Moving ? (SideLeft | SideRight) : SideLeft;
          if (FileR) {
            AddCount(&(D.CopiesRightToLeft), 1);
            AddBytes(&(D.BytesRightToLeft), E->RightSize);
          }
        }
      } else if (M == cmConflict || M == cmMove || M == cmRename) {
        if (!EnquireShowingOnlyFilesToDelete()) {
          Own = Existing;
          // Folders mark their sides as changed but are left out of the file counts. Conflicts and
          // renames share OtherActions, and AdjustParentStatistics must sort them the same way.
          if (!IsFolderExistingSide(E)) AddCount(&(M == cmMove ? D.Moves : D.OtherActions), 1);
        }
      } else if (M == cmDelete || M == cmDeleteFromSource) {
        if (EnquireShowingFilesToDelete()) {
          Own = Existing;
          if (!IsFolderExistingSide(E)) AddCount(&(D.Deletions), 1);
        }
      } else if (IsRenameCopy(M)) {
        // These modes change both sides. The two that copy both ways pass both tests below and
        // count in each direction; cmLeftToRightAfterRename counts only as a copy to the right.
        if (!EnquireShowingOnlyFilesToDelete()) {
          Own = SideLeft | SideRight;
          if (M != cmRightToLeftAfterRename && FileL) {
            AddCount(&(D.CopiesLeftToRight), 1);
            AddBytes(&(D.BytesLeftToRight), E->LeftSize);
          }
          if (M != cmLeftToRightAfterRename && FileR) {
            AddCount(&(D.CopiesRightToLeft), 1);
            AddBytes(&(D.BytesRightToLeft), E->RightSize);
          }
        }
      } else if (IsAdjustment(M)) {
        if (LeftToRight ? EnquireShowingLeftToRightFiles() : EnquireShowingRightToLeftFiles()) {
          Own = LeftToRight ? SideRight : SideLeft;
          if (!IsFolderEitherSide(E)) AddCount(&(D.OtherActions), 1);
        }
      }
      // Own is still 0 when the entry has no action or a filter hides that action, so such an
      // entry does not count as a change of its folder.
      if (Own) {
        ChangesDirectly = true;
        AddCount(&(E->IsFolderBothSides() ? D.ShownFolderActions : D.ShownItemActions), 1);
      }
    }
    uint32_t EntrySides = Own;
    if (IsFolderEitherSide(E)) {
      E->ItemFlags &= ~ifChildActionShown;
      E->EnsureTreeData();
      EntryTreeData& Mine = *E->GetTreeData();
      // Starts from an empty record, so building the tree again does not add to the old figures.
      Mine = EntryTreeData();
      bool Direct = false;
      const uint32_t Inside = BuildTreeLevel(E, Level + 1, Pos, Mine, Direct);
      MergeTreeData(D, Mine);
      if (Inside) {
        ++ChangedSubfolders;
        // With two changed subfolders this folder is where the branches meet, so it counts as
        // changed directly. With just one, its row may still be folded away, since
        // FoldFinishedFolderRows stops at the flag set from Direct.
        if (ChangedSubfolders > 1) ChangesDirectly = true;
      }
      EntrySides = Own | Inside;
      E->Flags = (E->Flags & ~(efChangesLeft | efChangesRight)) | EntrySides;
      const TCopyMode Old = E->CopyMode;
      // A left-only folder marked cmNot that contains a file to be copied right becomes
      // cmLeftToRight, because the file needs its folder there. A planned deletion gives way for
      // the same reason. This does not apply when the right side is flat.
      if (!FlatRightSide && (Old == cmNot || Old == cmUndetermined || Old == cmDelete)) {
        TCopyMode New = Old;
        if (E->GetIsFolderLeft() && (Inside & SideRight) && !E->GetHasRightData())
          New = cmLeftToRight;
        else if (E->GetIsFolderRight() && (Inside & SideLeft) && !E->GetHasLeftData())
          New = cmRightToLeft;
        if (New != Old) {
          E->CopyMode = New;
          E->PlannedCopyMode = New;
          if (LogFileListSwitch)
            LogLine(u"Changed CopyMode from " + UnicodeString(CopyModeNames[Old]) + u" to " +
                    CopyModeNames[New] + u" for: " + E->GetRelativeNameForSide(!ExL, false) +
                    (New == cmLeftToRight ? u" at A" : u" at B"));
        }
      }
      if (Direct) E->ItemFlags |= ifChildActionShown;
    }
    Sides |= EntrySides;
    // MeanBytes covers entries without a row as well, while the two Shown sums need a row. Known
    // sizes of 7 and 9 add 8. If not both are known, the left size is used when the left item
    // exists, and a negative one makes the sum -1.
    if (!E->IsFolderBothSides()) {
      const bool SL = ExL && E->LeftSize >= 0, SR = ExR && E->RightSize >= 0;
      if (SL && SR)
        AddBytes(&(D.MeanBytes),
                 E->LeftSize / 2 + E->RightSize / 2 + (E->LeftSize % 2 + E->RightSize % 2) / 2);
      else if (ExL)
        AddBytes(&(D.MeanBytes), E->LeftSize);
      else if (ExR)
        AddBytes(&(D.MeanBytes), E->RightSize);
      if (HasRow(E) || ((E->ActionFlags & afFoldedIntoFolder) && AnyContainedRow(E))) {
        if (SL) AddBytes(&(D.ShownLeftBytes), E->LeftSize);
        if (SR) AddBytes(&(D.ShownRightBytes), E->RightSize);
      }
    }
  }
  return Sides;
}

void tSyncProfilePrepTwo::BuildTreeData() {
  if (!FileList) return;
  // The totals of the base folder are discarded; the lasting result is what BuildTreeLevel writes
  // into the folder entries.
  EntryTreeData Base;
  size_t Pos = 0;
  bool Direct = false;
  // Entries of a level left over (a parent link the walk did not expect)
  // start a level of their own, so that the walk always ends.
  while (Pos < FileList->size()) {
    const size_t Before = Pos;
    BuildTreeLevel(nullptr, 0, Pos, Base, Direct);
    if (Pos == Before) ++Pos;
  }
}

// Reads the entry's current CopyMode, so call it with -1 before changing the mode and with +1
// afterwards. For a 500-byte file going from cmLeftToRight to cmNot, the first call takes one copy
// and 500 bytes from every folder above, and the second adds nothing.
void tSyncProfilePrepTwo::AdjustParentStatistics(TFileListEntry* E, int32_t Factor) {
  if (!E || IsFolderEitherSide(E)) return;
  const TCopyMode M = E->CopyMode;
  int32_t Depth = 0;
  for (TFileListEntry* P = E->Parent; P && Depth < 65536; P = P->Parent, ++Depth) {
    P->EnsureTreeData();
    EntryTreeData& D = *P->GetTreeData();
    auto Bytes = [Factor](int64_t* To, int64_t Size) {
      // An unknown or zero size leaves the byte sum as it is, so it does not turn the sum into -1
      // here.
      if (Size < 1) return;
      if (Factor > 0)
        AddBytes(To, Size);
      else
        SubBytes(To, Size);
    };
    if (M == cmLeftToRight) {
      AddCount(&(D.CopiesLeftToRight), Factor);
      Bytes(&(D.BytesLeftToRight), E->LeftSize);
    } else if (M == cmRightToLeft) {
      AddCount(&(D.CopiesRightToLeft), Factor);
      Bytes(&(D.BytesRightToLeft), E->RightSize);
    } else if (M == cmDelete || M == cmDeleteFromSource) {
      AddCount(&(D.Deletions), Factor);
    } else if (M == cmMove) {
      AddCount(&(D.Moves), Factor);
    } else if (M == cmConflict || M == cmRename || IsAdjustment(M)) {
      AddCount(&(D.OtherActions), Factor);
    } else if (IsRenameCopy(M)) {
      if (M != cmRightToLeftAfterRename) {
        AddCount(&(D.CopiesLeftToRight), Factor);
        Bytes(&(D.BytesLeftToRight), E->LeftSize);
      }
      if (M != cmLeftToRightAfterRename) {
        AddCount(&(D.CopiesRightToLeft), Factor);
        Bytes(&(D.BytesRightToLeft), E->RightSize);
      }
    }
  }
}

// A folder here is a run of neighbouring entries with equal LeftSubPath. Only files directly in it
// count, not those of its subfolders.
void tSyncProfilePrepTwo::CalcFolderDeletionPercentages() {
  LeftFolderCountDelAllFiles = RightFolderCountDelAllFiles = 0;
  LeftFolderCountPercDel = RightFolderCountPercDel = 0;
  MaxDeleteFolderPercentL = MaxDeleteFolderPercentR = 0;
  if (!FileList) return;
  int64_t FilesL = 0, FilesR = 0, DelL = 0, DelR = 0;
  // With 9 of 10 files deleted P is 90, which counts as a warning if the limit is below that. A
  // folder that loses all its files raises only All and leaves Max untouched, so Max stays below
  // 100. The division rounds down: 2 of 3 gives 66.
  auto Evaluate = [this](int64_t Files, int64_t Del, int32_t& All, int32_t& Perc, int32_t& Max) {
    if (Files <= 0 || Del <= 0) return;
    if (Del >= Files) {
      ++All;
      return;
    }
    const int32_t P = int32_t(Del * 100 / Files);
    if (P > WarnDeletingFolderPerc) {
      ++Perc;
      if (P > Max) Max = P;
    }
  };
  auto EndGroup = [&]() {
    Evaluate(FilesL, DelL, LeftFolderCountDelAllFiles, LeftFolderCountPercDel,
             MaxDeleteFolderPercentL);
    Evaluate(FilesR, DelR, RightFolderCountDelAllFiles, RightFolderCountPercDel,
             MaxDeleteFolderPercentR);
    FilesL = FilesR = DelL = DelR = 0;
  };
  std::string_view Group;
  bool First = true;
  for (const TFileListEntry* E : *FileList) {
    if (!E) continue;
    if (First || E->LeftSubPath() != Group) {
      if (!First) EndGroup();
      First = false;
      Group = E->LeftSubPath();
    }
    if (!HasRow(E)) continue;
    // Cleaning older versions leaves the file in place for this purpose: it counts among the files
    // but not among the deletions.
    const bool Del = E->CopyMode == cmDelete && !(E->ActionFlags & afDeleteOlderVersionsOnly);
    if (E->GetExistsRight() && !E->GetIsFolderRight() && LeftToRight) {
      ++FilesR;
      if (Del) ++DelR;
    }
    if (E->GetExistsLeft() && !E->GetIsFolderLeft() && RightToLeft) {
      ++FilesL;
      if (Del) ++DelL;
    }
  }
  // No later entry closes the last group, so without this call its folder would be left out.
  if (!First) EndGroup();
}

// Returns true once the listing has run, whether or not NeedTotal was reached, and false when the
// folder record or the traverser is missing. The caller has to look at the total itself.
bool tSyncProfilePrep::FindMoreFiles(int32_t NeedTotal, bool RightSide,
                                     const UnicodeString& Where) {
  if (!ProcessedFolders) return false;
  tQVFolderTraverse* Trav = RightSide ? RightTraverser : LeftTraverser;
  if (!Trav) return false;
  // Each side is listed below its own base path.
  const UnicodeString Base = RightSide ? RealRightPath : RealLeftPath;
  // Only the path used on the right side is encrypted. Where stays plain because it is the key in
  // ProcessedFolders.
  UnicodeString W =
      RightSide && FilenameEncryption && FoldernameEncryption
          ? PossiblyEncryptPath(UnicodeString(), Where, true, true, u"\\", nullptr, false)
          : Where;
  const UnicodeString Delim(1, Trav->GetDelim());
  if (Delim != u"\\")
    for (char16_t& c : W)
      if (c == u'\\') c = Delim[0];
  return FindMoreFilesIn(NeedTotal, RightSide, Where, JoinPathParts(Base, W, Delim), 0);
}

bool tSyncProfilePrep::FindMoreFilesIn(int32_t NeedTotal, bool RightSide,
                                       const UnicodeString& Where, const UnicodeString& Path,
                                       int32_t Depth) {
  tQVFolderTraverse* Trav = RightSide ? RightTraverser : LeftTraverser;
  const UnicodeString Delim(1, Trav->GetDelim());
  // Must be looked up before the folder is added below. A folder listed earlier is not counted
  // again, but its subfolders are still visited, as some of them may be new.
  const bool ListedBefore = ProcessedFolders->IndexOf(Where) >= 0;
  std::atomic<int32_t>& Total = RightSide ? RightTotalFileCount : LeftTotalFileCount;
  std::atomic<int32_t>& Folders = RightSide ? RightFolderCount : LeftFolderCount;
  const bool AllowCache = CacheDestination && (RightSide ? (!RightToLeft && LeftToRight)
                                                         : (!LeftToRight && RightToLeft));
  // FindThemFiles receives Total by reference, so the old value is put back after the call, also
  // on an exception. The loop below then adds only files that pass the filters.
  const int32_t TotalBefore = Total;
  TList* Files = nullptr;
  bool Skipped = false, SkipLevel = false, Versions = false, Dots = false;
  try {
    FindThemFiles(Files, Path, RightSide, Where, Where, false, Skipped, Trav, AllowCache, false,
                  Total, Folders, RightSide ? RightIsFTP : LeftisFTP, SkipLevel, false, false, 1,
                  false, Versions, Dots, u"*", false, false);
  } catch (...) {
    CleanFiles(Files);
    Total = TotalBefore;
    throw;
  }
  Total = TotalBefore;
  const int32_t n = Files ? Files->Count() : 0;
  if (!ListedBefore) {
    ProcessedFolders->Add(Where);
    for (int32_t i = 0; i < n; ++i) {
      const DirType* D = static_cast<const DirType*>(Files->Items(i));
      if (D && !(D->Attr & faDirectoryBit) && ItemPassesSizeAndDateFilters(*D) &&
          ItemPassesAttributeFilter(*D))
        ++Total;
    }
  }
  // Folder trees are far shallower; the bound only guards the recursion.
  for (int32_t i = 0; i < n && Total < NeedTotal && Depth < 4096; ++i) {
    const DirType* D = static_cast<const DirType*>(Files->Items(i));
    if (D && (D->Attr & faDirectoryBit) && !D->IsSymLink)
      FindMoreFilesIn(NeedTotal, RightSide, Where + u"\\" + D->Name,
                      JoinPathParts(Path, D->Name, Delim), Depth + 1);
  }
  // The list is released only after the loop, because D points to its items during the recursion.
  CleanFiles(Files);
  return true;
}
