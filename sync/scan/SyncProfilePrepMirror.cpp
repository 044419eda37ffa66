// The passes over the finished file list that apply the profile's rules:
// exact-mirror deletions (with their delays), the options that forbid adding,
// deleting and replacing, the restriction masks, "R_" lock files, the flat
// right side, the deselected direction and the do-not-copy flags; and two
// small services of the pairing and the shares comparison.
#include <climits>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "DateUtils.h"
#include "QVFileShares.h"
#include "QVUtils.h"
#include "QVUtilsFiles.h"
#include "SyncDatabase.h"
#include "SyncFileStuffCompare.h"
#include "SyncFileStuffUrls.h"
#include "SyncProfileEvents.h"
#include "SyncDecideMirror.h"
#include "SyncProfilePrepClass.h"
#include "SyncProfilePrepDecisionSink.h"
#include "SysUtilsW.h"

namespace {

bool OneSideOnly(const TFileListEntry* E) {
  return E->GetExistsLeft() != E->GetExistsRight();
}

void SetBoth(TFileListEntry* E, TCopyMode M) {
  E->CopyMode = M;
  E->PlannedCopyMode = M;
}

UnicodeString EntryDisplayPath(const TFileListEntry* E) {
  return StripLoginFromPath(E->GetLeftRelativeName(true), true);
}

} // namespace

void tSyncProfilePrep::PassLine(const UnicodeString& Line) {
  LogLine(Line);
}

bool tSyncProfilePrep::ExactMirrorSourceMissing() {
  const bool SourceRight = RightToLeft;
  const UnicodeString Base = SourceRight ? RealRightPath : RealLeftPath;
  tQVFolderTraverse* T = SourceRight ? RightTraverser : LeftTraverser;
  if (T && !Base.empty() && !T->DirectoryExists(Base, true)) return true;
  // Unattended runs keep no rows for unchanged files: what the scan listed
  // tells whether the source holds anything.
  if ((SourceRight ? RightTotalFileCount + RightFolderCount
                   : LeftTotalFileCount + LeftFolderCount) > 0)
    return false;
  for (const TFileListEntry* E : *FileList)
    if (E && (SourceRight ? E->GetExistsRight() : E->GetExistsLeft())) return false;
  return true;
}

void tSyncProfilePrep::SetExactMirrorDeletions() {
  FolderCountToDelete = 0;
  if (!FileList || !ExactMirrorDeletes || LeftToRight == RightToLeft) return;
  // An empty or vanished source says nothing about what the destination
  // should lose: deleting from it would empty the mirror.
  if (ExactMirrorSourceMissing()) {
    bool AnyDest = false;
    for (const TFileListEntry* E : *FileList)
      if (E && OneSideOnly(E)) AnyDest = true;
    if (AnyDest)
      PassLine(u"Exact mirror: the source side " +
               StripLoginFromPath(RightToLeft ? RealRightPath : RealLeftPath, true) +
               u" is empty or missing; no deletions decided.");
    return;
  }
  for (TFileListEntry* E : *FileList) {
    if (GotReliabilityError) break;
    if (E) ProcessExactMirrorDeletion(E);
  }
  if (FolderCountToDelete > 0) PassLine(u"");
}

bool tSyncProfilePrep::DeletionDelayAllowsNow(TFileListEntry* E, TDateTime& DelayStart) {
  const TDateTime TNow = Now();
  DelayStart = TNow;
  const bool MissingLeft = !E->GetExistsLeft();
  auto OlderVersionsRule = [&]() {
    const TAlternateFileNames* A = E->GetAlternateFileNames();
    if (E->GetExistsRight() && !E->GetExistsLeft() && OVDeletionDelay == 0 &&
        !E->GetIsFolderRight() && A && A->Count() > 0) {
      E->AddActionFlags(afDeleteOlderVersionsOnly);
      return true;
    }
    return false;
  };
  tSyncDatabase& DB = *Database;
  tDatabaseRec Rec;
  const int64_t Num = DB.ReadRecord(tSyncDatabase::EntryDBPath(*E), Rec, false, false);
  if (Num <= 0) {
    DB.AddRecord(*E, false, false, rtAny, true, true);
    return OlderVersionsRule();
  }
  bool Now_ = false;
  try {
    const tDBFileRec& M = Rec.VolData[MissingLeft ? DB.LeftVolIdx : DB.RightVolIdx];
    const tDBFileRec& X = Rec.VolData[MissingLeft ? DB.RightVolIdx : DB.LeftVolIdx];
    const bool Known = (M.Flags & dbfHasData) && !(M.Flags & dbfExists) && (X.Flags & dbfExists);
    if (Known) DelayStart = M.LastActionTime;
    const double Elapsed = TNow - M.LastActionTime;
    if ((Known || OVDeletionDelay == 0) && Elapsed >= OVDeletionDelay) {
      if (!Known) DB.UpdateRecordAsNeeded(*E, Num, false, false, false, false);
      Now_ = (Known && Elapsed >= DeletionDelay) || OlderVersionsRule();
    } else if (Known) {
      DB.UpdateRecordAsNeeded(*E, Num, true, false, false, false);
    } else {
      DB.UpdateRecordAsNeeded(*E, Num, false, MissingLeft, !MissingLeft, false);
    }
  } catch (...) {
    DB.UnlockListUsage(Num, u"DelayedDel");
    throw;
  }
  DB.UnlockListUsage(Num, u"DelayedDel");
  return Now_;
}

void tSyncProfilePrep::ProcessExactMirrorDeletion(TFileListEntry* E) {
  if (!E || GotReliabilityError) return;
  TPrepDecisionSink Sink(*this);
  if (!ExactMirrorMayDelete(E, DecisionSettings(), Sink)) return;
  const bool OnRight = E->GetExistsRight();
  // The filter and deselection rules waive the double check only for what
  // they themselves marked; every other deletion is still verified.
  const bool Confirmed =
      (DontDoubleCheckNow(E) && !IsFolderEitherSide(E)) ||
      ((E->ItemFlags & ifDeleteFiltered) &&
       (DeleteNonMatchingFilters || DeleteNonMatchingMasks || DeleteDeselected)) ||
      DoubleCheckThatFileDoesNotExist(E);
  if (!Confirmed) return;

  TDateTime DelayStart = Now();
  bool DeleteNow = true;
  if (DelayDeletions && Database && !(E->ItemFlags & ifDeleteFiltered) &&
      Database->LeftVolIdx > 0 && Database->RightVolIdx > 0)
    DeleteNow = DeletionDelayAllowsNow(E, DelayStart);
  const UnicodeString Until = DateTimeToStr(DelayStart + DeletionDelay);
  if (!DeleteNow) {
    SetBoth(E, cmNot);
    PassLine(u"Delaying deletion until " + Until + u": " + EntryDisplayPath(E));
    return;
  }
  SetBoth(E, cmDelete);
  if (E->ActionFlags & afDeleteOlderVersionsOnly)
    PassLine(u"Deleting only older versions now - delaying deletion until " + Until + u": " +
             EntryDisplayPath(E));
  if (!DeletionsLogFileName.empty()) LogDeletion(u"SetExactMirrorDeletions", E);
  if (OnRight ? E->GetIsFolderRight() : E->GetIsFolderLeft()) {
    ++FolderCountToDelete;
    if (!IgnoreDeletingFolderErrors)
      PassLine(u"Folder marked for deletion: " + EntryDisplayPath(E));
  }
}

void tSyncProfilePrep::PreventAddingAnyFiles() {
  if (!FileList) return;
  for (TFileListEntry* E : *FileList)
    if (E) PreventAddingFile(E);
}

void tSyncProfilePrep::PreventDeletingAnyFiles() {
  if (!FileList) return;
  for (TFileListEntry* E : *FileList)
    if (E) PreventDeletingEntry(E);
  FolderCountToDelete = 0;
}

void tSyncProfilePrep::PreventReplacingFiles() {
  if (!FileList) return;
  for (TFileListEntry* E : *FileList)
    if (E) PreventReplacingFile(E);
}

void tSyncProfilePrep::HandleRestrictions() {
  if (!FileList) return;
  for (TFileListEntry* E : *FileList)
    if (E) ApplyRestriction(E, Restrictions, RestrictLeftToRight, RestrictRightToLeft);
}

void tSyncProfilePrep::HandleR_LockingFiles() {
  if (!FileList || EntryCount == 0) return;
  for (TFileListEntry* E : *FileList) {
    if (!E || (E->CopyMode != cmLeftToRight && E->CopyMode != cmRightToLeft)) continue;
    const UnicodeString Sub = E->GetLeftSubPath(), Name = E->GetName(false);
    int32_t i = FindAFileIdx(Sub, u"R_" + Name, false, false);
    if (i < 0) i = FindAFileIdx(Sub, u"r_" + Name, false, false);
    if (i < 0) continue;
    const TFileListEntry* Lock = (*FileList)[i];
    if ((Lock->GetExistsRight() && LeftToRight) || (Lock->GetExistsLeft() && RightToLeft))
      E->CopyMode = cmNot;
  }
}

void tSyncProfilePrep::ProcessFlatRightSide() {
  if (!FileList) return;
  TFileListEntryList& L = *FileList;
  // Only entries of one name meet: every entry gets the number of its name,
  // and the members of each name are kept together in list order.
  std::vector<uint32_t> Group(L.size(), UINT32_MAX);
  std::vector<uint32_t> Start;
  {
    std::unordered_map<std::string_view, uint32_t> Ids;
    Ids.reserve(L.size());
    for (size_t i = 0; i < L.size(); ++i) {
      if (!L[i]) continue;
      const auto [It, New] = Ids.try_emplace(L[i]->Name(), uint32_t(Start.size()));
      if (New) Start.push_back(0);
      Group[i] = It->second;
      ++Start[It->second];
    }
  }
  std::vector<uint32_t> Members(L.size());
  {
    uint32_t Sum = 0;
    for (uint32_t& S : Start) {
      const uint32_t n = S;
      S = Sum;
      Sum += n;
    }
    Start.push_back(Sum);
    std::vector<uint32_t> Fill(Start.begin(), Start.end() - 1);
    for (size_t i = 0; i < L.size(); ++i)
      if (Group[i] != UINT32_MAX) Members[Fill[Group[i]]++] = uint32_t(i);
  }
  const bool WithSecondsBase = !IgnoreSeconds;
  auto Conflict = [](TFileListEntry* E, const UnicodeString& Text) {
    SetBoth(E, cmConflict);
    E->SetExtraTextW(Text);
    PassLine(u"KONFLIKT: " + E->GetName(false) + u"\n   (" + Text + u")");
  };
  auto HasAction = [](const TFileListEntry* E) {
    return E->CopyMode != cmNot && E->CopyMode != cmUndetermined;
  };
  for (size_t xi = 0; xi < L.size(); ++xi) {
    TFileListEntry* X = L[xi];
    if (!X || Start[Group[xi] + 1] - Start[Group[xi]] < 2) continue;
    if (!X->GetHasLeftData() || X->GetHasRightData() || X->GetIsFolderLeft() ||
        X->GetIsSymLinkLeft() || !HasAction(X))
      continue;
    if (DoEnquireAborting(false, true)) return;
    for (uint32_t m = Start[Group[xi]]; m < Start[Group[xi] + 1]; ++m) {
      TFileListEntry* Y = L[Members[m]];
      if (Y == X || Y->GetIsFolderRight()) continue;
      bool Identical = false;
      if (Y->GetExistsRight() && SizeIdentical(Y->RightSize, X->LeftSize)) {
        if (IgnoreTimestamp)
          Identical = true;
        else {
          const bool WithSeconds = WithSecondsBase && !(Y->Flags & efNoSeconds);
          Identical = CompareFileTimes(Y->RightTime, X->LeftTime, WithSeconds,
                                       (X->Flags | Y->Flags) & efNoTimeOfDay) == 0 ||
                      TimestampsMatch(Y->RightTime, X->LeftTime, IgnoreSmallTimeDifferences,
                                      IgnoreExactHourDifferences, X->Flags, MaxExactHourDiff,
                                      MaxSecondsDiff);
          if (!Identical && CompareFileTimes(Y->RightTime, X->LeftTime, true) > 0)
            Identical = !(ExactMirrorOverwritesNewerFiles && RightTraverser &&
                          RightTraverser->CanSetTimeStampForFiles(true, true));
        }
      }
      auto Compete = [&]() {
        if (Identical || !Y->GetExistsLeft() || !HasAction(X) || !HasAction(Y)) return;
        if (FlatRightCopyLatest) {
          TFileListEntry* Older = CompareFileTimes(X->LeftTime, Y->LeftTime, true) < 0 ? X : Y;
          SetBoth(Older, cmNot);
        } else {
          Conflict(X, u"File exists in several folders on the left, but the right side is flat.");
        }
      };
      if (!Y->LeftSubPath().empty()) {
        Compete();
      } else if (Y->GetExistsRight()) {
        if (Identical) {
          SetBoth(X, cmNot);
          UnCountSCAFlag(X);
          UnCountSCAFlag(Y);
          if (Y->CopyMode == cmLeftToRight)
            Conflict(Y, u"Conflict detected processing \"flat right side\" option.");
          else
            SetBoth(Y, cmNot);
        } else {
          Compete();
        }
        X->SetExistsRight(true);
        X->SetHasRightData(true);
        X->RightTime = Y->RightTime;
        X->RightSize = Y->RightSize;
      }
    }
  }
}

void tSyncProfilePrep::RemoveDeselectedCopyingDirections() {
  if (!FileList || LeftToRight == RightToLeft) return;
  const TDecisionSettings S = DecisionSettings();
  for (TFileListEntry* E : *FileList)
    if (E) RemoveDeselectedDirection(E, S);
}

void tSyncProfilePrep::ProcessDontCopyFlags() {
  if (!FileList) return;
  for (TFileListEntry* E : *FileList)
    if (E) DropDoNotCopy(E);
}

int32_t tSyncProfilePrep::HandleTolerateOldV751CharConversion(
    PDirType& LeftItem, PDirType& RightItem, TList* LeftList, TList* RightList, int32_t LeftPos,
    int32_t RightPos, const UnicodeString& LeftName, const UnicodeString& RightName,
    int32_t Result) {
  auto Swapped = [](UnicodeString N) {
    bool Changed = false;
    if (!N.empty() && N.front() == u' ') N.front() = u'\u00A0', Changed = true;
    if (!N.empty() && N.back() == u' ') N.back() = u'\u00A0', Changed = true;
    return std::make_pair(Changed, N);
  };
  auto Try = [&](const UnicodeString& Mine, const UnicodeString& Theirs, TList* List, int32_t Pos,
                 PDirType& Current) {
    const auto [Changed, N] = Swapped(Mine);
    if (!Changed) return false;
    if (N == Theirs) return true;
    if (!List) return false;
    for (int32_t i = Pos + 1; i < List->Count(); ++i) {
      PDirType D = static_cast<PDirType>(List->Items(i));
      if (D && D->Name == N) {
        Current = D;
        List->Move(i, Pos);
        return true;
      }
    }
    return false;
  };
  if (Try(LeftName, RightName, RightList, RightPos, RightItem)) return 0;
  if (Try(RightName, LeftName, LeftList, LeftPos, LeftItem)) return 0;
  return Result;
}

UnicodeString tSyncProfilePrep::GetLeftFileSharePath(int64_t ShareIndex) {
  const SHARE_INFO_502 S = GetShareInfo502(LeftShareInfos, ShareIndex);
  if (LeftSharesUseRightPath) return ThisRightPath + u"\\" + S.shi502_netname;
  return S.shi502_path;
}

UnicodeString tSyncProfilePrep::GetRightFileSharePath(int64_t ShareIndex) {
  const SHARE_INFO_502 S = GetShareInfo502(RightShareInfos, ShareIndex);
  if (RightSharesUseLeftPath) return ThisLeftPath + u"\\" + S.shi502_netname;
  return S.shi502_path;
}
