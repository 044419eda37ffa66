// The pairing of one folder level: the two sides' sorted item lists merged
// into entries of the level's list, each compared as it is made.
#include <algorithm>

#include "LogWords.h"
#include "SyncProfilePrepClass.h"
#include "SyncProfilePrepDecisionSink.h"

#include "BasicsPaths.h"
#include "QVAnsiStringUtils.h"
#include "QVCheckpoints.h"
#include "QVGlobal.h"
#include "Hex.h"
#include "QVUtils.h"
#include "QVUtilsFiles.h"
#include "SyncFileStuffCompare.h"
#include "SyncFileStuffUrls.h"
#include "SyncWorkFileNames.h"
#include "QVWideStrings.h"
#include "SyncFileStuffUrls.h"

namespace {

// Name-encoding bits: the lister decoded the name from an encoded or
// mangled form.
constexpr uint32_t LeftEncodingBits = 0x1000060;
constexpr uint32_t RightEncodingBits = 0x20798;
constexpr uint32_t AllEncodingBitsCleared = 0xfefdf807;
// The left item's flags an entry takes over; a listing that gave the day
// only tells so from either side, or a midnight time of the left side would
// be a whole day's to the comparisons and no time at all to others.
constexpr uint32_t LeftFlagsTaken = 0x30e5a000 | efNoTimeOfDay;
constexpr uint32_t ListingFlagAttr = 0x100000;

// A listed time to the second: neither a listing in minutes or days nor
// one of an item without a time.
bool ListedTimeExact(const DirType& D) {
  return !(D.Flags & (efNoSeconds | efNoTimeOfDay)) && !(D.ItemFlags & ifTimeFromOther) &&
         D.Time != 0;
}

int NameOrder(const UnicodeString& A, const UnicodeString& B, bool* NormOnly) {
  if (NormOnly) *NormOnly = false;
  if (GetCaseSensitiveMode()) return CompareNamesSortOrderSimple(A, B);
  return CompareNamesSortOrder(A, B, false, NormOnly);
}

// The name as it stands on the side, when the lister decoded it into
// another one; empty otherwise.
const UnicodeString& OriginalOf(const DirType* D) {
  static const UnicodeString none;
  return D->ListedName != D->Name ? D->ListedName : none;
}

UnicodeString RawName(const DirType* D) {
  return D->ListedName.empty() ? D->Name : D->ListedName;
}

// The entry's name from an item; the sides' original names are set apart.
void SetEntryName(TFileListEntry* E, const DirType* D) {
  // Most names are short ASCII: narrowed on the stack, without the UTF-8
  // encoder and its heap copy.
  const UnicodeString& n = D->Name;
  char buf[256];
  if (n.size() <= sizeof buf) {
    size_t i = 0;
    for (; i < n.size() && n[i] < 0x80; ++i)
      buf[i] = char(n[i]);
    if (i == n.size()) {
      E->SetText(etName, std::string_view(buf, i));
      return;
    }
  }
  E->SetText(etName, Native(n));
}

UnicodeString TextBeforeFirstDotOf(const UnicodeString& S) {
  const size_t dot = S.find(u'.');
  return dot == UnicodeString::npos ? S : S.substr(0, dot);
}

bool IsFolderItem(const DirType* D) {
  return (D->Attr & faDirectoryBit) != 0;
}

// Undoes the lister's decoding of one item: the name as it stands on disk.
void UndoDecoding(DirType* D) {
  if (OriginalOf(D).empty()) return;
  D->Name = D->ListedName;
  if (D->ListedTime() != 0) D->Time = D->ListedTime();
  D->ListedName.clear();
  if (D->ListedSize() >= 0) D->Size = D->ListedSize();
  D->Flags &= AllEncodingBitsCleared;
}

} // namespace

// The merge state of one level.
struct tSyncProfilePrep::TPairing {
  int32_t LeftIdx = 0, RightIdx = 0;
  DirType* Left = nullptr;
  DirType* Right = nullptr;
  int Comp = 0;
  bool NormOnly = false;
  bool AdvanceLeftFlag = true, AdvanceRightFlag = true;
  PFileListEntry Entry = nullptr;
  bool Skip = false;
  UnicodeString FilteredName;
  bool MultiLink = false;
  bool DeleteMark = false;
  bool FiltersOK = true;
  bool MaskOK = true;
  int RawComp = 0;
};

tSyncProfilePrep::TScanLevel::~TScanLevel() {
  CleanFiles(LeftFiles);
  CleanFiles(RightFiles);
}

int tSyncProfilePrep::CompareRawNames(const DirType* Left, const DirType* Right) {
  return NameOrder(RawName(Left), RawName(Right), nullptr);
}

void tSyncProfilePrep::FindRawNamePartner(TScanLevel& L, TPairing& P) {
  const UnicodeString stem = TextBeforeFirstDotOf(P.Left->Name);
  // An item already paired out of order is never paired again.
  for (int32_t i = P.LeftIdx + 1; i < L.LeftCount; ++i) {
    if (L.LeftSkip[size_t(i)]) continue;
    auto* c = L.LeftPacked.Item(i);
    if (TextBeforeFirstDotOf(c->Name) != stem) break;
    if (CompareRawNames(c, P.Right) == 0) {
      P.Left = c;
      P.AdvanceLeftFlag = false;
      L.LeftSkip[size_t(i)] = true;
      P.RawComp = 0;
      return;
    }
  }
  for (int32_t j = P.RightIdx + 1; j < L.RightCount; ++j) {
    if (L.RightSkip[size_t(j)]) continue;
    auto* c = L.RightPacked.Item(j);
    if (TextBeforeFirstDotOf(c->Name) != stem) return;
    if (CompareRawNames(P.Left, c) == 0) {
      P.Right = c;
      P.AdvanceRightFlag = false;
      L.RightSkip[size_t(j)] = true;
      P.RawComp = 0;
      return;
    }
  }
}

namespace {

// True when a neighbour of item Idx in the sorted list has a name that
// differs from its own only in case or normal form.
bool HasNameTwin(TPackedDirList& Files, int32_t Count, int32_t Idx) {
  const auto* d = Files.Item(Idx);
  for (int32_t j : {Idx - 1, Idx + 1}) {
    if (j < 0 || j >= Count) continue;
    const auto* n = Files.Item(j);
    if (n->Name != d->Name && NameOrder(n->Name, d->Name, nullptr) == 0) return true;
  }
  return false;
}

void Advance(int32_t& Idx, const std::vector<bool>& Skip) {
  ++Idx;
  while (size_t(Idx) < Skip.size() && Skip[size_t(Idx)])
    ++Idx;
}

// Frees the listed items the pairing has passed: every item below Idx - 1
// (the one before the current item is read for its name twin). In a folder
// of many entries the rows made so far reuse that memory instead of adding
// to both sides' whole listings.
void ReleasePassedItems(TPackedDirList& Files, int32_t Idx) {
  Files.ReleaseBelow(Idx - 1);
}

} // namespace

bool tSyncProfilePrep::IsInternalFileName(const UnicodeString& Name, bool Marked) const {
  if (CopyBackupFiles || Verifying) return false;
  // A work file's name is the program's only with its mark: a user's
  // "a.$zirbpartial$" or "f.12.$$$" is a file like any other.
  if (IsWorkFileName(Name)) return Marked;
  if ((LeftIsHTTP || RightIsHTTP) && Name == u"$index.html") return true;
  // Numbered copies: "Name.KOPIE $2$.ext", "Name.$17$".
  const TDollarMarker M = FindDollarMarker(Name);
  if (!M.Opened) return false;
  const UnicodeString& t = M.Before;
  if (t.empty()) return false;
  if (t.size() > 7 && UpperCase(t.substr(t.size() - 7)) == u".KOPIE ") return true;
  return t.back() == u'.';
}

void tSyncProfilePrep::MarkInternalFile(TFileListEntry* E, const UnicodeString& Name, bool Marked) {
  const bool Internal = IsInternalFileName(Name, Marked);
  E->SetStateBit(stIsInternalFile, Internal);
  if (Internal) NoteWorkFilePassedOver(E, Name);
}

namespace {
// A tree full of work files names this many and counts the rest.
constexpr int32_t WorkFilesNamedAtMost = 200;
} // namespace

void tSyncProfilePrep::NoteWorkFilePassedOver(const TFileListEntry* E, const UnicodeString& Name) {
  if (WorkFilesPassedOver.fetch_add(1) >= WorkFilesNamedAtMost) return;
  UnicodeString Sub = E->GetLeftSubPath();
  if (Sub.empty()) Sub = E->GetRightSubPath();
  // Below the side's base, as a user writes it.
  UnicodeString Path = CleanPathDelims(Sub + u"\\" + Name);
  std::replace(Path.begin(), Path.end(), u'\\', u'/');
  if (!Path.empty() && Path.front() == u'/') Path.erase(0, 1);
  std::lock_guard<std::mutex> G(WorkFilesNamedLock);
  WorkFilesNamed.push_back(Path);
}

void tSyncProfilePrep::NoteNamesPassedOver(tQVFolderTraverse* Trav, bool Right) {
  if (!Trav) return;
  auto Names = Trav->TakeNamesPassedOver();
  if (Names.empty()) return;
  // A folder whose listing held a name left out is not known whole: what
  // its copy on the other side holds beyond it must not read as deleted.
  if (Right ? RightToLeft : LeftToRight) GotReliabilityError = true;
  const std::lock_guard<std::mutex> Lock(UncomparedMutex);
  for (auto& N : Names)
    NamesPassedOver.push_back(std::move(N));
}

void tSyncProfilePrep::LogWorkFilesPassedOver() {
  std::vector<UnicodeString> Named;
  {
    std::lock_guard<std::mutex> G(WorkFilesNamedLock);
    Named.swap(WorkFilesNamed);
  }
  const int32_t N = WorkFilesPassedOver.exchange(0);
  // A user's file that looks like one is never passed over unseen.
  for (const UnicodeString& Path : Named)
    LogLine(u"Work file of the program passed over: " + Path);
  if (N > 0) LogLine(u"Work files of the program passed over: " + IntToStr(N));
}

void tSyncProfilePrep::PairLevelItems(TScanLevel& L) {
  Checkpoint("PairLevel");
  const TPairingSides Sides(L.LeftTraverser ? *L.LeftTraverser : nullptr,
                            L.RightTraverser ? *L.RightTraverser : nullptr);
  SetCaseSensitiveMode(CaseSensitiveMode);
  TFileListEntryList*& list = *L.LevelFileList;
  if (!list) list = new TFileListEntryList();
  const int32_t most = std::max(L.LeftCount, L.RightCount);
  // The union of both sides holds at least the larger side's names.
  if (most > 0) list->reserve(list->size() + size_t(most));
  L.LeftSkip.assign(size_t(L.LeftCount), false);
  L.RightSkip.assign(size_t(L.RightCount), false);
  // A side not packed yet (a share copy's top level) is packed here.
  if (L.LeftFiles) PackLevelSide(L, false);
  if (L.RightFiles) PackLevelSide(L, true);
  TPairing P;
  try {
    while (P.LeftIdx < L.LeftCount || P.RightIdx < L.RightCount) {
      if (P.Entry) throw EPrepException(u"Internal Error #3454");
      P.Comp = 0;
      P.FilteredName.clear();
      P.MultiLink = false;
      P.Skip = false;
      P.Left = P.Right = nullptr;
      P.DeleteMark = false;
      P.FiltersOK = P.MaskOK = true;
      PFileListEntry e = P.Entry = NewFileListEntry();
      e->SetText(etLeftBasePath, L.LeftPathAW);
      e->SetText(etRightBasePath, L.RightPathAW);
      e->SetText(etLeftSubPath, L.LeftWhereUTF8);
      // An empty right sub-path reads as the left one.
      if (L.RightWhereUTF8 != L.LeftWhereUTF8) e->SetText(etRightSubPath, L.RightWhereUTF8);
      e->Depth = L.ThisDepth;
      e->CopyMode = cmUndetermined;
      if (P.LeftIdx < L.LeftCount && P.RightIdx < L.RightCount) {
        P.Left = L.LeftPacked.Item(P.LeftIdx);
        P.Right = L.RightPacked.Item(P.RightIdx);
        P.Comp = NameOrder(P.Left->Name, P.Right->Name, &P.NormOnly);
        if (ScanDetailLog())
          ThreadLogLine(ScanLogTime() + u" LN:\"" + P.Left->Name + u"\", RN:\"" + P.Right->Name +
                        u"\", RON:\"" + OriginalOf(P.Right) + u"\", Comp=" + IntToStr(P.Comp));
        P.AdvanceLeftFlag = P.AdvanceRightFlag = true;
        const bool leftEncoded = (P.Left->Flags & LeftEncodingBits) != 0;
        const bool rightEncoded = (P.Right->Flags & RightEncodingBits) != 0;
        if (P.Comp != 0 && leftEncoded != rightEncoded) {
          P.RawComp = CompareRawNames(P.Left, P.Right);
          if (P.RawComp != 0 &&
              TextBeforeFirstDotOf(P.Left->Name) == TextBeforeFirstDotOf(P.Right->Name))
            FindRawNamePartner(L, P);
          if (P.RawComp == 0) {
            P.Comp = 0;
            // The pair goes on under the names as they stand on disk.
            UndoDecoding(P.Right);
            UndoDecoding(P.Left);
          }
        }
        // Where a side holds two names that differ only in case or normal
        // form, each pairs with its own spelling on the other side.
        if (P.Comp == 0 && P.Left->Name != P.Right->Name &&
            (HasNameTwin(L.LeftPacked, L.LeftCount, P.LeftIdx) ||
             HasNameTwin(L.RightPacked, L.RightCount, P.RightIdx)))
          P.Comp = CompareTwinNames(P.Left->Name, P.Right->Name, GetCaseSensitiveMode());
        if (P.Comp == 0) {
          ComparePairedItems(L, P);
          const bool advL = P.AdvanceLeftFlag || !P.AdvanceRightFlag;
          const bool advR = P.AdvanceRightFlag || !P.AdvanceLeftFlag;
          if (advL) Advance(P.LeftIdx, L.LeftSkip);
          if (advR) Advance(P.RightIdx, L.RightSkip);
        } else if (P.Comp < 0) {
          P.Right = nullptr;
          AddOneSidedItem(L, P, false);
          Advance(P.LeftIdx, L.LeftSkip);
        } else {
          P.Left = nullptr;
          AddOneSidedItem(L, P, true);
          Advance(P.RightIdx, L.RightSkip);
        }
      } else if (P.LeftIdx < L.LeftCount) {
        P.Left = L.LeftPacked.Item(P.LeftIdx);
        AddOneSidedItem(L, P, false);
        Advance(P.LeftIdx, L.LeftSkip);
      } else {
        P.Right = L.RightPacked.Item(P.RightIdx);
        AddOneSidedItem(L, P, true);
        Advance(P.RightIdx, L.RightSkip);
      }
      FinishPairedEntry(L, P);
      ReleasePassedItems(L.LeftPacked, P.LeftIdx);
      ReleasePassedItems(L.RightPacked, P.RightIdx);
    }
  } catch (...) {
    if (P.Entry) delete DisposeFileListEntry(P.Entry);
    P.Entry = nullptr;
    throw;
  }
  // The folder's list lives as long as the run: no room beyond its rows.
  if (list->capacity() - list->size() > list->size() / 8) list->shrink_to_fit();
}

void tSyncProfilePrep::ComparePairedItems(TScanLevel& L, TPairing& P) {
  DirType* Li = P.Left;
  DirType* Ri = P.Right;
  PFileListEntry e = P.Entry;
  // Named by the listing: neither side's files of the name are touched.
  if ((Li->ItemFlags | Ri->ItemFlags) & (ifNameHeldTwice | ifNameUnvouched)) {
    P.Skip = true;
    return;
  }
  const bool oneWay = LeftToRight != RightToLeft;
  const bool attrL = ItemPassesAttributeFilter(*Li), attrR = ItemPassesAttributeFilter(*Ri);
  const bool sdL = ItemPassesSizeAndDateFilters(*Li), sdR = ItemPassesSizeAndDateFilters(*Ri);
  P.FiltersOK = (attrL || attrR) && (sdL || sdR);
  const bool leftFolder = IsFolderItem(Li), rightFolder = IsFolderItem(Ri);
  P.MaskOK =
      (!(Li->Flags & efDoNotCopy) && !(Ri->Flags & efDoNotCopy)) || leftFolder || rightFolder;
  if (LeftToRight && !RightToLeft)
    P.DeleteMark = (Ri->ItemFlags & ifDeleteFiltered) != 0;
  else if (!LeftToRight)
    P.DeleteMark = (Li->ItemFlags & ifDeleteFiltered) != 0;
  if (!(((P.FiltersOK || DeleteNonMatchingFilters) && (P.MaskOK || DeleteNonMatchingMasks)) ||
        P.DeleteMark)) {
    P.Skip = true;
    P.FilteredName = Li->Name;
    if (ScanDetailLog())
      ThreadLogLine(ScanLogTime() + u" Skipping " + PathForDisplay(Li->Name) + u", HiddenOK(L)=" +
                    TF(attrL) + u", HiddenOK(R)=" + TF(attrR) + u", FiltersOK(L)=" + TF(sdL) +
                    u", FiltersOK(R)=" + TF(sdR));
    return;
  }
  e->SetExistsLeft((P.FiltersOK && P.MaskOK) || RightToLeft);
  e->SetExistsRight((P.FiltersOK && P.MaskOK) || LeftToRight);
  if (!(Ri->Flags & DirItemShareFlag) && Ri->Alternates) {
    TAlternateFileNames* a = Ri->Alternates.get();
    if (!(a->Count() == 1 && a->GetNameByIndex(0).empty()))
      e->SetAlternateFileNames(Ri->Alternates.release());
  }
  e->LeftTime = Li->Time;
  e->RightTime = Ri->Time;
  e->SetStateBit(stExactTimeLeft, ListedTimeExact(*Li));
  e->SetStateBit(stExactTimeRight, ListedTimeExact(*Ri));
  SetEntryName(e, LeftToRight ? Li : Ri);
  if (!OriginalOf(Li).empty()) e->SetText(etLeftOriginalName, Native(Li->ListedName));
  if (!OriginalOf(Ri).empty()) e->SetRightOriginalName(Ri->ListedName, nullptr, true);
  // The destination keeps its own spelling.
  if (P.NormOnly || Li->Name != Ri->Name) {
    if (LeftToRight) {
      if (OriginalOf(Ri).empty()) e->SetRightOriginalName(Ri->Name, nullptr, true);
    } else if (OriginalOf(Li).empty()) {
      e->SetText(etLeftOriginalName, Native(Li->Name));
    }
  }
  MarkInternalFile(e, Li->Name, ((Li->ItemFlags | Ri->ItemFlags) & ifOwnWorkFile) != 0);
  e->CopyMode = (L.OnlyForMoving || e->GetIsInternalFile()) ? cmNot : cmUndetermined;
  e->SetIsFolderLeft(leftFolder);
  e->SetIsFolderRight(rightFolder);
  e->SetStateBit(stIsSymLinkLeft, ItemKeptAsLink(*Li));
  e->SetStateBit(stIsSymLinkRight, ItemKeptAsLink(*Ri));
  e->SetListingFlagLeft((Li->Attr & ListingFlagAttr) != 0);
  e->SetListingFlagRight((Ri->Attr & ListingFlagAttr) != 0);
  e->SetIsSpecialLeft(ItemCopiesOtherReparsePoint(*Li));
  e->SetIsSpecialRight(ItemCopiesOtherReparsePoint(*Ri));
  e->Flags |= Ri->Flags | (Li->Flags & LeftFlagsTaken);
  if (e->Flags & efAskConflict) e->CopyMode = cmConflict;
  e->ItemFlags = Li->ItemFlags | Ri->ItemFlags;
  e->LeftAttributes = Li->Attr;
  e->RightAttributes = Ri->Attr;
  e->SplitCount = Ri->PartNumber;
  if (Ri->SeqID) e->SetNameTagI(Ri->SeqID);
  if (Ri->SeqNum) e->SetNameTagN(Ri->SeqNum);
  if (Ri->DependsOn) e->SetNameTagO(Ri->DependsOn);
  if (Ri->CPKind) e->SetNameTagK(Ri->CPKind);
  e->SetLeftMD5s(Li->MD5);
  e->SetRightMD5s(Ri->MD5);
  if (Li->LinkCount > 1) {
    e->Flags |= efHardLinkLeft;
    P.MultiLink = true;
  }
  if (Ri->LinkCount > 1) {
    e->Flags |= efHardLinkRight;
    P.MultiLink = true;
  }
  if (oneWay && EnforceHardLinks && !leftFolder && !rightFolder && Li->LinkCount > 0 &&
      Ri->LinkCount > 0 && Li->LinkCount != Ri->LinkCount) {
    e->CopyMode = LeftToRight ? cmLeftToRight : cmRightToLeft;
    ThreadLogLine(u"Inode count different (" + IntToStr(int64_t(Li->LinkCount)) + u"/" +
                  IntToStr(int64_t(Ri->LinkCount)) + u"): " + e->GetName(false));
  }
  if (!leftFolder) e->LeftSize = Li->Size;
  if (!rightFolder) {
    e->RightSize = Ri->Size;
    e->SetRightListedSize(Ri->ListedSize());
  }
  if (!leftFolder && !rightFolder) {
    if (e->LeftSize == e->RightSize) {
      if (Li->ItemFlags & ifTimeFromOther) {
        if (e->LeftTime > e->RightTime) {
          e->LeftTime = e->RightTime;
          e->SetStateBit(stExactTimeLeft, e->StateBit(stExactTimeRight));
        }
      } else if (Ri->ItemFlags & ifTimeFromOther) {
        if (e->RightTime > e->LeftTime) {
          e->RightTime = e->LeftTime;
          e->SetStateBit(stExactTimeRight, e->StateBit(stExactTimeLeft));
        }
      }
    } else if (CanHaveApproximateSizes && CompareFileTimes(e->LeftTime, e->RightTime, true) == 0) {
      if (Ri->ItemFlags & ifSizeApproximate)
        e->RightSize = e->LeftSize;
      else if (Li->ItemFlags & ifSizeApproximate)
        e->LeftSize = e->RightSize;
    }
  }
  if (ScanDetailLog())
    ThreadLogLine(u"LAttr: " + IntToStr(int64_t(e->LeftAttributes)) + u", RAttr: " +
                  IntToStr(int64_t(e->RightAttributes)) + u", Sizes: " + IntToStr(e->LeftSize) +
                  u" / " + IntToStr(e->RightSize) + u", Dates: " +
                  FormatDateTimeText(e->LeftTime, true, false) + u" / " +
                  FormatDateTimeText(e->RightTime, true, false));
  if (HTMLPreferLocalCopy) {
    if (LeftIsHTTP && e->LeftSize < 0) e->LeftSize = e->RightSize;
    if (RightIsHTTP && e->RightSize < 0) e->RightSize = e->LeftSize;
  }
  if (e->GetIsFolderLeft() != e->GetIsFolderRight()) {
    const bool folderWins =
        (LeftToRight && e->GetIsFolderLeft()) || (RightToLeft && e->GetIsFolderRight());
    const UnicodeString name = e->GetName(false);
    const bool conflict =
        !oneWay || !(folderWins ? ReplaceFileWithFolderOK(name) : ReplaceFolderWithFileOK(name));
    if (conflict) {
      e->CopyMode = cmConflict;
      UnicodeString t = e->GetIsFolderLeft()    ? u"Left side is a folder, "
                        : e->GetIsSymLinkLeft() ? u"Left side is a symlink, "
                                                : u"Left side is a file, ";
      t += e->GetIsFolderRight()    ? u"right side is a folder."
           : e->GetIsSymLinkRight() ? u"right side is a symlink."
                                    : u"right side is a file.";
      e->SetExtraTextW(t);
      ++LeftConflictingFileCount;
      ++RightConflictingFileCount;
      ThreadLogLine(u"KONFLIKT: " + e->GetLeftRelativeName(true) + u"\n   (" + t + u")");
    } else if (!folderWins) {
      NeedToDeleteBeforeCopying = true;
    }
  }
  e->SyncDataFlags();
  // The comparison decides only what is still open: a conflict found here
  // stays one.
  if (e->CopyMode == cmUndetermined) TagFile(e, false);
  if (AdjustCase && oneWay && (e->CopyMode == cmNot || e->CopyMode == cmUndetermined) &&
      Li->Name != Ri->Name) {
    e->CopyMode = cmAdjustCase;
    SetEntryName(e, LeftToRight ? Li : Ri);
  }
  if (oneWay && (e->CopyMode == cmNot || e->CopyMode == cmUndetermined) &&
      CompareSecurity(false, leftFolder && rightFolder) && LeftHasSecurity && RightHasSecurity &&
      !e->GetIsShareItem()) {
    // No shadow copies here: the level folders are read as they are.
    const bool strip = StripUnknownSIDs();
    const uint32_t dacl = (strip && LeftToRight ? dcoStripUnknownLeft : 0) |
                          (strip && RightToLeft ? dcoStripUnknownRight : 0);
    CompareOwnerGroupPermissions(L.ThisLeftCompleteSubpath, L.ThisRightCompleteSubpath, e,
                                 CompareOwner(false), CompareGroup(false),
                                 ComparePermissions(false), false, LeftToRight, nullptr,
                                 TranslateSIDs(), AssumeUnreadableSecurityDifferent(), dacl,
                                 Li->SecurityData ? Li : nullptr, Ri->SecurityData ? Ri : nullptr);
  }
  if (e->CopyMode != cmNot && (P.DeleteMark || (DeleteNonMatchingFilters && !P.FiltersOK) ||
                               (DeleteNonMatchingMasks && !P.MaskOK))) {
    e->CopyMode = cmDelete;
    e->ItemFlags |= ifDeleteFiltered;
  }
  // Unchanged files need no row in unattended runs; a conflict keeps its
  // row, or it would vanish from the list and the report. With a target
  // date the versions folder's scan may still make a version the file.
  if ((e->CopyMode == cmNot || e->CopyMode == cmUndetermined) &&
      (RunningUnattended || MoveFilesMode == mmMoveNormal) && !FilenameEncryption &&
      !IsFolderEitherSide(e) && !Database && !Verifying &&
      !(UseTargetDate && MultipleVersions && UseVersionsFolder) &&
      !(CleanUpVersions && LeftToRight && e->GetAlternateFileNames()) && !P.MultiLink) {
    P.Skip = true;
    // Its folder still holds it on both sides: without the count the folder
    // would look empty to the removal of emptied folders.
    if (L.ParentFileRec) L.ParentFileRec->AddFilesWithoutEntry(1);
  }
}

void tSyncProfilePrep::AddOneSidedItem(TScanLevel& L, TPairing& P, bool Right) {
  DirType* D = Right ? P.Right : P.Left;
  PFileListEntry e = P.Entry;
  if (D->ItemFlags & (ifNameHeldTwice | ifNameUnvouched)) {
    P.Skip = true;
    return;
  }
  const bool attr = ItemPassesAttributeFilter(*D), sd = ItemPassesSizeAndDateFilters(*D);
  P.FiltersOK = attr && sd;
  P.DeleteMark = (D->ItemFlags & ifDeleteFiltered) != 0;
  const bool towardsMe = Right ? LeftToRight : RightToLeft;
  if (!(P.FiltersOK || ((DeleteNonMatchingFilters || P.DeleteMark) && towardsMe))) {
    P.Skip = true;
    P.FilteredName = D->Name;
    if (ScanDetailLog())
      ThreadLogLine(ScanLogTime() + u" Skipping " + PathForDisplay(D->Name) +
                    (Right ? u", HiddenOK(R)=" : u", HiddenOK(L)=") + TF(attr) +
                    (Right ? u", FiltersOK(R)=" : u", FiltersOK(L)=") + TF(sd));
    return;
  }
  e->SetExistsLeft(!Right);
  e->SetExistsRight(Right);
  if (Right) {
    if (!(D->Flags & DirItemShareFlag) && D->Alternates) {
      TAlternateFileNames* a = D->Alternates.get();
      if (!(a->Count() == 1 && a->GetNameByIndex(0).empty()))
        e->SetAlternateFileNames(D->Alternates.release());
    }
    e->RightTime = D->Time;
  } else {
    e->LeftTime = D->Time;
  }
  e->SetStateBit(Right ? stExactTimeRight : stExactTimeLeft, ListedTimeExact(*D));
  MarkInternalFile(e, D->Name, (D->ItemFlags & ifOwnWorkFile) != 0);
  SetEntryName(e, D);
  if (!OriginalOf(D).empty()) {
    if (Right)
      e->SetRightOriginalName(D->ListedName, nullptr, true);
    else
      e->SetText(etLeftOriginalName, Native(D->ListedName));
  }
  // One item: both sides' kind flags from it.
  const bool folder = IsFolderItem(D), link = ItemKeptAsLink(*D),
             special = ItemCopiesOtherReparsePoint(*D);
  const bool listing = (D->Attr & ListingFlagAttr) != 0;
  e->SetIsFolderLeft(folder);
  e->SetIsFolderRight(folder);
  e->SetStateBit(stIsSymLinkLeft, link);
  e->SetStateBit(stIsSymLinkRight, link);
  e->SetListingFlagLeft(listing);
  e->SetListingFlagRight(listing);
  e->SetIsSpecialLeft(special);
  e->SetIsSpecialRight(special);
  if (!Right && ScanDetailLog())
    ThreadLogLine(u"Item " + e->GetName(false) + u", dwAttr: " + IntToHexText(int64_t(D->Attr)));
  // The other side cannot hold a link when it is not a folder of this computer.
  if (link && (Right ? LeftisFTP : RightIsFTP)) e->CopyMode = cmNot;
  e->ItemFlags = D->ItemFlags;
  e->Flags |= D->Flags;
  if (Right) {
    e->RightAttributes = D->Attr;
    e->SetRightMD5s(D->MD5);
    e->SplitCount = D->PartNumber;
    if (D->SeqID) e->SetNameTagI(D->SeqID);
    if (D->SeqNum) e->SetNameTagN(D->SeqNum);
    if (D->DependsOn) e->SetNameTagO(D->DependsOn);
    if (D->CPKind) e->SetNameTagK(D->CPKind);
  } else {
    e->LeftAttributes = D->Attr;
    e->SetLeftMD5s(D->MD5);
  }
  if (D->LinkCount > 1) {
    e->Flags |= Right ? efHardLinkRight : efHardLinkLeft;
    P.MultiLink = true;
  }
  if (!folder) {
    if (Right) {
      e->RightSize = D->Size;
      e->SetRightListedSize(D->ListedSize());
    } else {
      e->LeftSize = D->Size;
    }
  }
  if (Right ? (e->ItemFlags & ifIncompleteRight) : (e->ItemFlags & ifSizeFromLeftEncoded)) {
    if (Right)
      e->LeftSize = D->EncodedSize();
    else
      e->RightSize = D->EncodedSize();
  }
  // The pages of a web side need not show every file it holds.
  if (Right && LeftIsHTTP)
    CheckHTTPLeftFileExistence(e, *L.LeftTraverser, L.ThisLeftCompleteSubpath);
  else if (!Right && RightIsHTTP)
    CheckHTTPRightFileExistence(e, *L.RightTraverser, L.ThisRightCompleteSubpath);
  if (!SharesOK && e->GetIsShareItem()) e->CopyMode = cmNot;
  if (e->CopyMode != cmNot) {
    if (L.OnlyForMoving || e->GetIsInternalFile())
      e->CopyMode = cmNot;
    else if ((folder && FlatRightSide) || (Right ? IsMangledRightName(e) : GetItemFlagBit8(e))) {
      e->CopyMode = cmNot;
      // A partly transferred file is a work file of the program too.
      if (e->ItemFlags & (ifIncompleteLeft | ifIncompleteRight)) NoteWorkFilePassedOver(e, D->Name);
    } else if (Right ? RightToLeft : LeftToRight) {
      e->CopyMode = Right ? cmRightToLeft : cmLeftToRight;
      RefuseTwinTheDestinationCannotHold(L, P, Right);
    }
  }
  if (e->CopyMode != cmNot && (P.DeleteMark || (DeleteNonMatchingFilters && !P.FiltersOK))) {
    e->CopyMode = cmDelete;
    e->ItemFlags |= ifDeleteFiltered;
  }
  if (e->Flags & efAskConflict) e->CopyMode = cmConflict;
}

void tSyncProfilePrep::RefuseTwinTheDestinationCannotHold(TScanLevel& L, TPairing& P, bool Right) {
  tQVFolderTraverse** DestSide = Right ? L.LeftTraverser : L.RightTraverser;
  tQVFolderTraverse* Dest = DestSide ? *DestSide : nullptr;
  if (!Dest || !Dest->IncompatibleWithCaseSensitivityMode(Right ? RealLeftPath : RealRightPath))
    return;
  if (!HasNameTwin(Right ? L.RightPacked : L.LeftPacked, Right ? L.RightCount : L.LeftCount,
                   Right ? P.RightIdx : P.LeftIdx))
    return;
  PFileListEntry e = P.Entry;
  e->CopyMode = cmNot;
  const UnicodeString Where = e->GetRelativeNameForSide(Right, true);
  if (FailedPaths)
    FailedPaths->Add(Where + u": another name here differs only in case or normal form, and the "
                             u"destination cannot hold both");
  if (FailedWheres) FailedWheres->Add(Where);
  ThreadLogLine(u"Not copied, the destination cannot hold both names: " + Where);
}

void tSyncProfilePrep::FinishPairedEntry(TScanLevel& L, TPairing& P) {
  PFileListEntry e = P.Entry;
  const bool folderEither = IsFolderEitherSide(e);
  if (!P.Skip && folderEither) {
    if (LeftisFTP && !e->GetExistsLeft() &&
        (*L.LeftTraverser)->ShouldAssumeAllFoldersExistWhileScanning()) {
      e->SetExistsLeft(true);
      e->SetStateBit(stAssumedExistsLeft, true);
    }
    if (RightIsFTP && !e->GetExistsRight() &&
        (*L.RightTraverser)->ShouldAssumeAllFoldersExistWhileScanning()) {
      e->SetExistsRight(true);
      e->SetStateBit(stAssumedExistsRight, true);
    }
  }
  if (!P.Skip && folderEither &&
      !(GenericExactMirror() || Database || DetectMovedFiles ||
        (!RunningUnattended && MoveFilesMode == mmCopy) || (e->GetExistsLeft() && LeftToRight) ||
        (e->GetExistsRight() && RightToLeft) || P.MultiLink))
    P.Skip = true;
  if (!P.Skip && MoveFilesMode != mmCopy && !folderEither &&
      ((LeftToRight && e->CopyMode != cmLeftToRight) ||
       (RightToLeft && e->CopyMode != cmRightToLeft))) {
    const bool onSource = LeftToRight ? e->GetExistsLeft() : e->GetExistsRight();
    if ((IgnoreTimestamp || AlwaysCopy) && onSource)
      e->CopyMode = LeftToRight ? cmLeftToRight : cmRightToLeft;
    else
      P.Skip = true;
  }
  if (Verifying) {
    if (P.Skip || L.SkipCompletely) {
      if (e->ItemFlags == 0) e->ItemFlags = ifSkippedOther;
    } else if (e->ItemFlags >= ifSkipped) {
      P.Skip = true;
    }
  }
  if (P.Skip || L.SkipCompletely) {
    if (!P.FilteredName.empty() && FilteredItems) {
      const int32_t n = FilteredItems->Count();
      if (n < 100)
        FilteredItems->Add(L.LeftWhere + u"\\" + P.FilteredName);
      else if (n == 100)
        FilteredItems->Add(u"etc.");
    }
    if (ScanDetailLog())
      ThreadLogLine(ScanLogTime() + u" Skipping " + PathForDisplay(e->GetName(false)) +
                    u" Lexists:" + (e->GetExistsLeft() ? u"Y" : u"N") + u" Rexists:" +
                    (e->GetExistsRight() ? u"Y" : u"N") + u" SkipCompletely=" +
                    (L.SkipCompletely ? u"Y" : u"N"));
    if (P.Left) ++(IsFolderItem(P.Left) ? LeftFilteredFolderCount : LeftFilteredFileCount);
    if (P.Right) ++(IsFolderItem(P.Right) ? RightFilteredFolderCount : RightFilteredFileCount);
    if (L.ParentFileRec) L.ParentFileRec->SetStateBit(stScanAborted, true);
  }
  if (!P.Skip) {
    if (folderEither) {
      ++L.KeptFolderCount;
      L.LastKeptFolder = e;
    }
    if (!e->IsFolderBothSides() && L.ParentFileRec) L.ParentFileRec->SetHasNonFolderChild(true);
  }
  const bool oneSide = e->GetExistsLeft() != e->GetExistsRight();
  if (Verifying && oneSide) {
    if (e->GetExistsLeft())
      ++(e->GetIsFolderLeft() ? LeftFolderCountToCopy : LeftFileCountToCopy);
    else
      ++(e->GetIsFolderRight() ? RightFolderCountToCopy : RightFileCountToCopy);
    P.Skip = false;
  }
  if (!P.Skip && e->IsFolderBothSides() && !UseReferenceList && !ExactMirrorDeletes &&
      !(e->GetExistsLeft() && LeftToRight) && !(e->GetExistsRight() && RightToLeft))
    P.Skip = true;
  if (!P.Skip && L.OnlyMatchingFolders && ProcessFoundFoldersOnlyIfExistOnBothSides && oneSide &&
      !(e->Flags & efDoNotCopy))
    P.Skip = true;
  bool added = false;
  if (!P.Skip && (!Verifying || IsFolderEitherSide(e) || oneSide)) {
    e->PlannedCopyMode = e->CopyMode; // SavedCopyMode
    if (e->GetIsSymLinkLeft()) e->SetIsFolderLeft(false);
    if (e->GetIsSymLinkRight()) e->SetIsFolderRight(false);
    e->SyncDataFlags();
    if (Database && UseReferenceList && L.CanUseRavelmark && !GenericExactMirror())
      ProcessDatabaseConflicts(e, true);
    if (e->GetExistsLeft() && !e->GetExistsRight() && !e->GetIsFolderLeft() && !e->GetIsShareItem())
      ++RightOrphans;
    if (e->GetExistsRight() && !e->GetExistsLeft() && !e->GetIsFolderRight() &&
        !e->GetIsShareItem())
      ++LeftOrphans;
    e->SetStateBit(stScanAborted, false);
    if (e->CopyMode == cmUndetermined) TagFile(e, false);
    if ((e->Flags & efHardLinkLeft) && P.Left && LeftInodes)
      LeftInodes->Add(P.Left->FileDevice(), P.Left->FileIndex(), e);
    if ((e->Flags & efHardLinkRight) && P.Right && RightInodes)
      RightInodes->Add(P.Right->FileDevice(), P.Right->FileIndex(), e);
    e->Parent = L.ParentFileRec;
    if (L.ParentFileRec && (L.ParentFileRec->ItemFlags & ifDeleteFiltered))
      e->ItemFlags |= ifDeleteFiltered;
    TFileListEntryList& list = **L.LevelFileList;
    // Grows by half (the level's end gives back what is left over): the
    // union of two large sides past the larger one is not copied again
    // every thousand rows.
    if (list.size() == list.capacity())
      list.reserve(list.capacity() + std::max<size_t>(1000, list.capacity() / 2));
    list.push_back(e);
    P.Entry = nullptr;
    added = true;
    ++EntryCount;
  }
  if (!added && Verifying && e->CopyMode != cmUndetermined && e->CopyMode != cmNot &&
      !(e->Flags & efDoNotCopy) && !(e->ItemFlags & ifDeleteFiltered)) {
    if (++DifferingFileCountForStatisticsMode <= 100) AddInvalidFile(e->GetLeftRelativeName(false));
  }
  ++TotalEntriesSeen;
  if (!added) {
    delete DisposeFileListEntry(e);
    P.Entry = nullptr;
  }
}
