// Problem decisions: whether a read-only, larger or newer destination may be
// replaced and whether files may be deleted, fixed once per action phase and
// answered to every caller, copier threads included.
#include "BasicsPaths.h"
#include "QVUtils.h"
#include "QVCheckpoints.h"
#include "SyncFileCopy.h"
#include "SyncProfileRunClass.h"
#include "SyncResults.h"

void tSyncProfileRun::InitProblemHandling() {
  if (RunningUnattended) {
    for (auto& A : ProblemAsked)
      A = true;
    ProblemDecision[pkReadOnly] = UA_OverwriteReadOnly;
    ProblemDecision[pkLarger] = UA_OverwriteLarger;
    ProblemDecision[pkNewer] = UA_OverwriteNewer;
    ProblemDecision[pkDeletion] =
        UA_DeleteFiles || DoMoveDeletedFilesIntoFolder || UsingRealTimeIndividualEvents;
    return;
  }
  for (int K = 0; K < ProblemKindCount; ++K) {
    ProblemAsked[K] = false;
    ProblemDecision[K] = true;
  }
  ProblemAsked[pkReadOnly] = !WarnReadOnly;
  ProblemAsked[pkLarger] = !WarnLarger;
  ProblemAsked[pkNewer] = !WarnNewer;
  ProblemAsked[pkDeletion] = !WarnDeletions;
}

int32_t tSyncProfileRun::HowToHandleProblem(TProblemKinds Kind, const UnicodeString& Source,
                                            const UnicodeString& Dest, bool Flag, int64_t SrcSize,
                                            int64_t DstSize, TFileTime SrcDate,
                                            TFileTime DestDate) {
  // Only the kind decides; the rest would describe the files to a user, and
  // a background run asks nobody.
  (void)Source, (void)Dest, (void)Flag, (void)SrcSize, (void)DstSize, (void)SrcDate, (void)DestDate;
  if (unsigned(Kind) >= unsigned(ProblemKindCount)) return 218;
  LastProblemKind = Kind;
  Checkpoint(ShortString(AnsiString("HTHP") + char('A' + int(Kind))));
  int32_t R = 218;
  const bool Decided = ProblemAsked[Kind];
  if (Decided) R = ProblemDecision[Kind] ? 0 : 218;
  if (Decided || IsMainThread) Checkpoint(ShortString(AnsiString("HTHPR:") + std::to_string(R)));
  return R;
}

void tSyncProfileRun::HandleCopierProblem(TFileCopyClass* TheFileCopier) {
  TFileCopyClass& C = *TheFileCopier;
  int32_t Code = 218;
  try {
    Code = HowToHandleProblem(C.CurrentProblemKind, C.Source, C.Dest, true, C.SrcSize, C.DstSize,
                              C.SrcDate, C.DestDate);
  } catch (...) {
    C.CurrentProblemHandlingCode = 218;
    C.CopierState = csBusy;
    if (C.ContinueEvent) C.ContinueEvent->SetEvent();
    throw;
  }
  C.CurrentProblemHandlingCode = Code;
  C.CopierState = csBusy;
  if (C.ContinueEvent) C.ContinueEvent->SetEvent();
}

TdmZIPPackages* tSyncProfileRun::GlobalZIPPackages() {
  return GlobalFileCopier ? GlobalFileCopier->dmZIPPackages : nullptr;
}

void tSyncProfileRun::InitProgressForFile(bool ShowProgressByFileBytes, int64_t ATotal,
                                          int64_t AResumedAt, bool CanProcessMessages) {
  if (IsMainThread && !(GlobalFileCopier && GlobalFileCopier->OnlyStraightCopying))
    NotifyInitProgressForFile(ShowProgressByFileBytes, ATotal, AResumedAt, CanProcessMessages);
  if (SR) SR->TotalSkippedViaResume += AResumedAt;
}

namespace {

UnicodeString WithLeadingDelim(UnicodeString S) {
  if (S.empty() || S[0] != u'\\') S.insert(S.begin(), u'\\');
  return S;
}

UnicodeString ExistingSubPath(const TFileListEntry& E) {
  return E.GetExistsLeft() ? E.GetLeftSubPath() : E.GetRightSubPath();
}

} // namespace

void tSyncProfileRun::AdjustChildrenAfterRenamedParent(int32_t ParentNum) {
  if (!FileList || ParentNum < 0 || size_t(ParentNum) >= FileList->size()) return;
  TFileListEntry* P = (*FileList)[size_t(ParentNum)];
  const UnicodeString Partner = GetEntryExtraText(P);
  const UnicodeString Old =
      WithLeadingDelim(CleanPathDelims(ExistingSubPath(*P) + u"\\" + P->GetName(false)));
  const UnicodeString New =
      P->CopyMode == cmRename && Partner.find(u'\\') == UnicodeString::npos
          ? WithLeadingDelim(CleanPathDelims(ExistingSubPath(*P) + u"\\" + Partner))
          : WithLeadingDelim(Partner);
  // Only the leading old path, ending at a level, is replaced: byte for
  // byte in the case-sensitive mode, else without regard to case (a search
  // anywhere could match another level of the same name).
  auto LeadingOld = [&](const UnicodeString& S) {
    if (S.size() < Old.size() || (S.size() > Old.size() && S[Old.size()] != u'\\')) return false;
    const UnicodeString Head = S.substr(0, Old.size());
    return CaseSensitiveMode ? Head == Old : UpperCase(Head) == UpperCase(Old);
  };
  for (size_t I = size_t(ParentNum) + 1; I < FileList->size(); ++I) {
    TFileListEntry* E = (*FileList)[I];
    if (!ChainContains(E, P)) break;
    // With a database the folder's row already has its data on both sides;
    // the rows that moved with it exist on the one side it was moved on.
    const bool OnMovedSide = E->GetExistsLeft() != E->GetExistsRight() &&
                             (E->GetExistsLeft() ? P->GetExistsLeft() : P->GetExistsRight());
    if (E->CopyMode == cmMove && E->GetStateBit2() && OnMovedSide) {
      const UnicodeString Own = GetEntryExtraText(E);
      E->SetSubpath(Own, Own);
      E->LastAction = cmMove;
      E->CopyMode = cmNot;
      continue;
    }
    UnicodeString Sub = WithLeadingDelim(ExistingSubPath(*E));
    if (!LeadingOld(Sub)) continue;
    Sub = New + Sub.substr(Old.size());
    E->SetSubpath(Sub, Sub);
    if (Database) UpdateTheDatabaseForThisItem(E, int32_t(I));
  }
}
