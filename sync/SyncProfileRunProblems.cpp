// Problem decisions: whether a read-only, larger or newer destination may be
// replaced and whether files may be deleted, fixed once per action phase and
// answered to every caller, copier threads included.
#include "BasicsPaths.h"
#include "QVCheckpoints.h"
#include "SyncFileCopy.h"
#include "SyncProfileRunClass.h"
#include "SyncResults.h"

// ProblemAsked says that a kind is settled, ProblemDecision how. Unattended runs settle every kind
// and take the answers from the UA_ options.
void tSyncProfileRun::InitProblemHandling() {
  if (RunningUnattended) {
    for (auto& A : ProblemAsked)
      A = true;
    ProblemDecision[pkReadOnly] = UA_OverwriteReadOnly;
    ProblemDecision[pkLarger] = UA_OverwriteLarger;
    ProblemDecision[pkNewer] = UA_OverwriteNewer;
    // Any one of the three is enough to let deletions through.
    ProblemDecision[pkDeletion] =
        UA_DeleteFiles || DoMoveDeletedFilesIntoFolder || UsingRealTimeIndividualEvents;
    return;
  }
  for (int K = 0; K < ProblemKindCount; ++K) {
    ProblemAsked[K] = false;
    ProblemDecision[K] = true;
  }
  // A warning switched off counts as already answered, with the true set above. One left on stays
  // unsettled, so HowToHandleProblem returns 218 for it.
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
  // Kind indexes two arrays of ProblemKindCount entries, so a value of 6 or more must not get past
  // here.
  if (unsigned(Kind) >= unsigned(ProblemKindCount)) return 218;
  LastProblemKind = Kind;
  // The letter follows the enum order: pkReadOnly gives HTHPA, pkDeletion HTHPD.
  Checkpoint(ShortString(AnsiString("HTHP") + char('A' + int(Kind))));
  int32_t R = 218;
  const bool Decided = ProblemAsked[Kind];
  if (Decided) R = ProblemDecision[Kind] ? 0 : 218;
  if (Decided || IsMainThread) Checkpoint(ShortString(AnsiString("HTHPR:") + std::to_string(R)));
  return R;
}

// Code and state are stored before ContinueEvent is set, because a thread woken by it may read
// them at once.
void tSyncProfileRun::HandleCopierProblem(TFileCopyClass* TheFileCopier) {
  TFileCopyClass& C = *TheFileCopier;
  int32_t Code = 218;
  try {
    Code = HowToHandleProblem(C.CurrentProblemKind, C.Source, C.Dest, true, C.SrcSize, C.DstSize,
                              C.SrcDate, C.DestDate);
  } catch (...) {
    // On an exception the copier gets 218 and its event too; otherwise a thread waiting on
    // ContinueEvent would stay blocked.
    C.CurrentProblemHandlingCode = 218;
    C.CopierState = csBusy;
    if (C.ContinueEvent) C.ContinueEvent->SetEvent();
    throw;
  }
  C.CurrentProblemHandlingCode = Code;
  C.CopierState = csBusy;
  if (C.ContinueEvent) C.ContinueEvent->SetEvent();
}

// Null while there is no global copier, so callers have to test the result.
TdmZIPPackages* tSyncProfileRun::GlobalZIPPackages() {
  return GlobalFileCopier ? GlobalFileCopier->dmZIPPackages : nullptr;
}

void tSyncProfileRun::InitProgressForFile(bool ShowProgressByFileBytes, int64_t ATotal,
                                          int64_t AResumedAt, bool CanProcessMessages) {
  if (IsMainThread && !(GlobalFileCopier && GlobalFileCopier->OnlyStraightCopying))
    NotifyInitProgressForFile(ShowProgressByFileBytes, ATotal, AResumedAt, CanProcessMessages);
  // Counted on any thread, unlike the notification above; the counter is atomic.
  if (SR) SR->TotalSkippedViaResume += AResumedAt;
}
