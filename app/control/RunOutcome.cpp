#include "RunOutcome.h"

#include <atomic>

#include "ExitCodes.h"
#include "ProfileForSyncApp.h"

namespace {

std::atomic<int> WorstRunThreadCode{ecSuccess};

} // namespace

int RunOutcomeExitCode(tProfile& P, bool Result) {
  // A run that went well and whose verification then found the sides apart
  // ended with errors; it did not fail.
  const bool OnlyTheVerificationFound =
      P.ResultsVerified && P.VerificationDifferences > 0 && P.WellBeforeVerification;
  const bool Failed = (!Result || P.WellRun == wrNo) && !OnlyTheVerificationFound;
  // The causes an unattended caller must tell apart from a plain failure.
  if (Failed && P.EmptySourceRefused) return ecSourceEmpty;
  if (Failed && P.SideUnavailable) return ecSideUnavailable;
  if (RunWasCancelled(P)) return ecRunCancelled;
  if (Failed) return ecRunFailed;
  // The sides were changed and the history of the change is lost.
  if (P.DatabaseNotStored) return ecRunFailed;
  if (P.ErrorCount() > 0 || P.ErrorHasOccurred() || (P.SR && P.SR->DatabaseRebuilt) ||
      P.RunParametersRefused > 0 || P.RunAfterCommandsFailed > 0)
    return ecRunHadErrors;
  // Neither copy of a conflict replaced the other: the run is not done
  // until the user decides.
  if (P.SR && P.SR->Conflicts > 0) return ecConflictsLeft;
  return ecSuccess;
}

bool RunWasCancelled(tProfile& P) {
  return P.StopWasAsked && (P.WellRun != wrYes || P.ErrorHasOccurred());
}

int32_t SummaryErrorCount(tProfile& P) {
  return RunWasCancelled(P) ? P.FailedFileCount() : P.ErrorCount();
}

void NoteRunThreadOutcome(int Code) {
  int Old = WorstRunThreadCode.load();
  while (WorseExitCode(Old, Code) != Old &&
         !WorstRunThreadCode.compare_exchange_weak(Old, WorseExitCode(Old, Code))) {
  }
}

int WorstRunThreadOutcome() {
  return WorstRunThreadCode.load();
}
