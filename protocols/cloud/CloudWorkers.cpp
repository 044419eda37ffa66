/*
 * Runs one upload part or one folder listing at a time on a pool thread of a drive. A job is
 * handed over through the job fields, FGotJob and StartEvent; RunJobs wakes, counts itself in the
 * drive's ActiveWorkers, calls the drive and clears the job again. Bytes sent flow from the HTTP
 * engine's progress callback into ThreadUploadedBytes, and the same path raises a cancel when the
 * host asks for an abort. A failed listing is stored with its folder, while a failed upload ends
 * the thread with its error in the ThreadException fields.
 */
#include "CloudWorkers.h"

#include <chrono>
#include <thread>

#include "CloudItems.h"
#include "CloudListing.h"
#include "CloudStorage.h"
#include "DateUtils.h"
#include "HttpEngine.h"
#include "QVGlobal.h"
#include "SyncProtocolSharedTypes.h"
#include "TextFiles.h"

// Adapter and log name are read here, on the creating thread, because Execute runs on the new one
// and has to install them there.
TCloudWorkerThread::TCloudWorkerThread(TCustomCloudStorage* ADrive, bool ALogging)
    : TQVThread(false, U("CloudWorker")), ThreadLogging(ALogging), FDrive(ADrive),
      FAdapter(TCloudHost::ThreadAdapter ? TCloudHost::ThreadAdapter() : nullptr),
      FIndyLoggingNameBase(ThreadProtocolLogName()) {}

// Setting the event cuts short the wait in RunJobs; FGotJob tells this wake-up from a real job.
TCloudWorkerThread::~TCloudWorkerThread() {
  ThreadStatus = tsBusy;
  Terminate();
  StartEvent.SetEvent();
  TerminateAndWaitFor();
}

// Created on first use and kept for the worker's later jobs.
THttpEngine* TCloudWorkerThread::GetHTTPObject() {
  if (!FHTTP) {
    FHTTP = std::make_unique<THttpEngine>();
    TCloudProtocolLink* P = FDrive->OrbProtocol();
    FDrive->InitSynapse(FHTTP.get(), P ? P->ProtocolFTPSettings() : nullptr, nullptr);
    FHTTP->SetProgress([this](int64_t UpNow, int64_t, int64_t, int64_t) { CountUploaded(UpNow); });
  }
  return FHTTP.get();
}

void TCloudWorkerThread::CountUploaded(int64_t UpNow) {
  // The engine reports totals per request; the count takes what is new.
  if (UpNow < FLastUpNow) FLastUpNow = 0;
  const int64_t Delta = UpNow - FLastUpNow;
  // Totals of 100, 250 and then 40 from a new request count as 100, 150 and 40.
  FLastUpNow = UpNow;
  ThreadStatusUpdate(this, HR_WriteCount, IntToStr(Delta));
}

// Bytes are added before the abort check, so a cancelled transfer still counts them. Close and
// error events never raise, which lets a connection finish closing during an abort.
void TCloudWorkerThread::ThreadStatusUpdate(void* Sender, THookSocketReason Reason,
                                            const UnicodeString& Value) {
  if (!Sender) return;
  if (Reason == HR_WriteCount) ThreadUploadedBytes.fetch_add(StrToInt64Def(Value, 0));
  if (Reason != HR_SocketClose && Reason != HR_Error && TCloudHost::HostAbortRequested())
    throw EQVFTPCanceled(u"Aborting");
}

void TCloudWorkerThread::Execute() {
  if (TCloudHost::SetThreadAdapter) TCloudHost::SetThreadAdapter(FAdapter);
  ThreadStarted = true;
  ThreadProtocolLogName() = FIndyLoggingNameBase + u".CloudWorker";
  if (EnsureThreadProtocolLog())
    ThreadProtocolLog().Writeln(DateTimeToStr(Now()) + u" New Cloud Worker Thread Started");
  RunJobs();
  const UnicodeString ID = IntToStr(int64_t(GetCurrentThreadId()));
  CloseThreadProtocolLog(u"\n--------- REMOVING CLOUD UPLOAD THREAD #" + ID +
                         u"\n\n\n--------- END OF REPORT FOR REMOVED THREAD #" + ID + u"\n");
}

void TCloudWorkerThread::RunJobs() {
  TCustomCloudStorage* d = FDrive;
  while (!Terminated()) {
    ThreadStatus = tsReady;
    // Bounded: a terminated worker ends within the step.
    if (StartEvent.WaitFor(100) != wrSignaled) continue;
    ThreadStatus = tsBusy;
    StartEvent.ResetEvent();
    if (!FGotJob || Terminated()) continue;
    // This worker isn't in ActiveWorkers yet. With a maximum of 4, three active workers and the
    // outer listing thread (3 + 1) make it wait; once one ends, 2 + 1 lets it go on.
    if (!FJobIsUpload)
      while (!Terminated() &&
             d->ActiveWorkers.load() + (d->OuterListingThreadActive.load() ? 1 : 0) >=
                 d->MaxActiveScanningWorkers.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (Terminated()) continue;
    d->ActiveWorkers.fetch_add(1);
    ThreadUploadedBytes = 0;
    FLastUpNow = 0;
    try {
      if (FJobIsUpload) {
        d->UploadChunk(JobPartNumber, this);
      } else {
        // A listing failure, a stop included, belongs to the folder; the
        // worker takes the next job.
        try {
          d->GetFolderInfo(FScanFolderItems, FScanFolderId, FScanCompletePath, FScanRecursive,
                           false, false);
        } catch (Exception& e) {
          SetFolderListingError(FScanFolderItems, FScanCompletePath, e);
        } catch (std::exception& e) {
          SetFolderListingError(FScanFolderItems, FScanCompletePath, Exception(e.what()));
        }
      }
    } catch (Exception& e) {
      ThreadErrorAddr = reinterpret_cast<uintptr_t>(&e);
      ThreadExceptionMessage = e.Message();
      ThreadExceptionClassName = e.ClassName();
      // Cancel is tested first: 2 for a cancel, 1 for another EQVFTPError, 0 for the rest.
      ThreadExceptionClassType = dynamic_cast<EQVFTPCanceled*>(&e) ? 2
                                 : dynamic_cast<EQVFTPError*>(&e)  ? 1
                                                                   : 0;
      // Set after the error fields, so that they are filled in by the time the status shows the
      // failure.
      ThreadStatus = tsException;
      FReserved = false;
      FGotJob = false;
      d->ActiveWorkers.fetch_sub(1);
      return;
    } catch (std::exception& e) {
      ThreadErrorAddr = reinterpret_cast<uintptr_t>(&e);
      ThreadExceptionMessage = UTF8DecodeLenient(e.what());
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
