#include "CloudWorkers.h"

#include <chrono>
#include <thread>

#include "CloudItems.h"
#include "CloudStorage.h"
#include "SyncProtocolSharedTypes.h"

TCloudWorkerThread::TCloudWorkerThread(TCustomCloudStorage* ADrive, bool ALogging)
    : TQVThread(false, U("CloudWorker")), ThreadLogging(ALogging), FDrive(ADrive) {}

TCloudWorkerThread::~TCloudWorkerThread() {
  Terminate();
  StartEvent.SetEvent();
  TerminateAndWaitFor();
}

void TCloudWorkerThread::Execute() {
  TCustomCloudStorage* d = FDrive;
  while (!Terminated()) {
    ThreadStatus = tsReady;
    // Bounded: a terminated worker ends within the step.
    if (StartEvent.WaitFor(100) != wrSignaled) continue;
    ThreadStatus = tsBusy;
    StartEvent.ResetEvent();
    if (!FGotJob || Terminated()) continue;
    if (!FJobIsUpload)
      while (!Terminated() &&
             d->ActiveWorkers.load() + (d->OuterListingThreadActive.load() ? 1 : 0) >=
                 d->MaxActiveScanningWorkers.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    d->ActiveWorkers.fetch_add(1);
    ThreadUploadedBytes = 0;
    try {
      if (FJobIsUpload)
        d->UploadChunk(JobPartNumber, this);
      else
        d->GetFolderInfo(FScanFolderItems, FScanFolderId, FScanCompletePath, FScanRecursive, false,
                         false);
    } catch (Exception& e) {
      ThreadExceptionMessage = e.Message();
      ThreadExceptionClassName = e.ClassName();
      ThreadExceptionClassType = dynamic_cast<EQVFTPCanceled*>(&e) ? 2
                                 : dynamic_cast<EQVFTPError*>(&e)  ? 1
                                                                   : 0;
      ThreadStatus = tsException;
      FReserved = false;
      FGotJob = false;
      d->ActiveWorkers.fetch_sub(1);
      return;
    } catch (std::exception& e) {
      ThreadExceptionMessage = UTF8Decode(e.what());
      ThreadExceptionClassName = U("Exception");
      ThreadExceptionClassType = 0;
      ThreadStatus = tsException;
      FReserved = false;
      FGotJob = false;
      d->ActiveWorkers.fetch_sub(1);
      return;
    }
    FReserved = false;
    FGotJob = false;
    d->ActiveWorkers.fetch_sub(1);
  }
}
