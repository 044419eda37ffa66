// What the run shows of its copiers while it waits for them: the number of
// the file in hand, the copiers' status and the overall progress.
#include "QVCheckpoints.h"
#include "SyncFileCopyStatus.h"
#include "SyncProfileRunClass.h"

void tSyncProfileRun::ShowFileNum(int32_t Offset, bool Force) {
  // Copier threads finish files out of order: their numbers would jump.
  if (UsingThreads && !Force) return;
  const int32_t N = FileNumSelected.load() + Offset;
  if (N - 1 >= 0) NotifyProgressBarFileNumber(N - 1);
  NotifyProgressTextFileNumber(N);
}

void tSyncProfileRun::ShowCopierActivity(const UnicodeString& Text, const UnicodeString& Percentage,
                                         bool HideFileProgress) {
  NotifyProcessingFile(Percentage.empty() ? Text : Text + u" (" + Percentage + u")", nullptr, false,
                       HideFileProgress, true, true, false);
}

void tSyncProfileRun::ShowParallelCopierStatus() {
  Checkpoint("SPCS");
  ShowFileNum(0, true);
  TCopierStatusOptions O;
  O.SpeedLimitActive = EnquireSpeedLimitActive();
  O.RemoteSide = LeftisFTP || RightIsFTP;
  O.VerifyAfterCopy = VerifyAfterCopy;
  O.TestIntegrityMode = TestIntegrityMode;
  O.LogBytesInProgress = (ProgramLogging & 32) && (ProgramLogging & 8192);
  int64_t InProgress = 0;
  {
    TCriticalSectionLock Lock(CopiersCritSect.get());
    // One copier at a time, also where a second one takes turns with it.
    O.SingleCopier = MaxParallelCopiers == 1 && Copiers.size() <= size_t(ObjectsOfOneCopier);
    std::vector<const TFileCopyClass*> Pool;
    Pool.reserve(Copiers.size());
    for (const auto& C : Copiers)
      Pool.push_back(C.get());
    InProgress = ShowCopiersStatus(Pool, O, *this);
  }
  Checkpoint("SPCS2");
  if (!SR) return;
  const int64_t Overall = SR->BytesCopiedL2R.load() + SR->BytesCopiedR2L.load() + InProgress;
  NotifyUpdateTotalCopyingProgress(SR.get(), Overall);
  UpdateETA(Overall);
}
