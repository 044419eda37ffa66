// Scanning threads: set-up, job loop, log hand-over and clean-up.
#include "SyncTraverseThread.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <utility>

#include "BasicsPaths.h"
#include "DateUtils.h"
#include "QVCheckpoints.h"
#include "QVExceptionReport.h"
#include "QVFileSecurity.h"
#include "QVGlobal.h"
#include "QVWideStrings.h"
#include "SyncCacheTraverser.h"
#include "SyncMangling.h"
#include "SyncProfilePrepClass.h"
#include "SyncTravLogBuffer.h"
#include "TextFiles.h"
#include "UserIO.h"

// 2 in the main scanning thread, 3 in an extra one and 0 elsewhere; Execute sets it and CleanUp
// puts it back.
thread_local int32_t threadvarScanThreadKind = 0;
thread_local bool threadvarIsExtraThread = false;

// ---------------------------------------------------------------------------
// TTraverseThread

namespace {

// An HTTP folder side is walked by the attending thread itself. Set once,
// never rewritten while other threads read it.
bool AvoidSeparateThreadFor(tSyncProfilePrep& P) {
  if (!P.AvoidSeparateTraverseThread && (P.LeftIsHTTP || P.RightIsHTTP))
    P.AvoidSeparateTraverseThread = true;
  return P.AvoidSeparateTraverseThread;
}

} // namespace

// Runs in the creating thread. The traversers passed in are lent and may be null, in which case
// SetUpTraversers makes the thread's own later. The main scanning thread also registers itself
// with the profile here, before its body runs.
TTraverseThread::TTraverseThread(tSyncProfilePrep* _theProfile, tQVFolderTraverse* ALeftTrav,
                                 tQVFolderTraverse* ARightTrav, bool _isExtraThread)
    : TQVThread(AvoidSeparateThreadFor(*_theProfile), u"TraverseThread"),
      IsExtraThread(_isExtraThread), theProfile(_theProfile) {
  _Logging = ThreadRunLogOpen();
  FLeftTrav = ALeftTrav;
  FRightTrav = ARightTrav;
  if (_Logging) TravLogBuffer = std::make_unique<TTravLogBuffer>();
  if (!IsExtraThread) {
    theProfile->MainScanningThreadDone = false;
    theProfile->SetMainListingTraverseThread(this);
  }
  const int32_t Pri = theProfile->ThreadPriority;
  // A priority outside the range of TThreadPriority falls back to normal.
  SetPriority(Pri >= tpIdle && Pri <= tpTimeCritical ? TThreadPriority(Pri) : tpNormal);
}

// The body must have ended before anything is freed, hence terminate, wake and wait in this order.
// CleanUp has normally freed the traversers by then, and the cleared flags make the second call do
// nothing. The profile's pointer is reset only while it still names this thread.
TTraverseThread::~TTraverseThread() {
  ThreadStatus = tsBusy;
  TerminateAndWake();
  TerminateAndWaitFor();
  // A thread that never ran still owns nothing: its traversers are lent.
  FreeOwnTraversers();
  if (!IsExtraThread && theProfile->GetMainListingTraverseThread() == this)
    theProfile->SetMainListingTraverseThread(nullptr);
}

// The flag is set before the event: a thread woken first could find itself not terminated and go
// back to waiting.
void TTraverseThread::TerminateAndWake() {
  Terminate();
  StartEvent.SetEvent();
}

// Hands a job to the thread. RunJobLoop reads Job and the mangling settings once it sees FGotJob,
// so everything else must be in place before that flag, and the event comes last.
void TTraverseThread::StartTraversing(const TTraverseJob& AJob) {
  ThreadStatus = tsBusy;
  Job = AJob;
  {
    std::lock_guard<std::mutex> L(FReportLock);
    FJobOrigin = AJob.FLeftWhere;
    FCurrentThreadFolder = AJob.FLeftWhere;
  }
  // The caller's mangling settings travel with the job; RunJobLoop applies them in the scanning
  // thread before the walk.
  _ManglingUsesUTC = ManglingUsesUTC;
  _CustomManglingTag = CustomManglingTag;
  _CustomManglingTagAfterExt = CustomManglingTagAfterExt;
  Done = false;
  FGotJob = true;
  StartEvent.SetEvent();
}

// FReportLock guards this text and FJobOrigin, which other threads may ask for while the scan
// changes folders.
void TTraverseThread::SetCurrentThreadFolder(const UnicodeString& Folder) {
  std::lock_guard<std::mutex> L(FReportLock);
  FCurrentThreadFolder = Folder;
}

UnicodeString TTraverseThread::CurrentThreadFolder() const {
  std::lock_guard<std::mutex> L(FReportLock);
  return FCurrentThreadFolder;
}

UnicodeString TTraverseThread::JobOrigin() const {
  std::lock_guard<std::mutex> L(FReportLock);
  return FJobOrigin;
}

// Returns once the thread is ready for a job and throws EPrepException when it never will be. A
// suspended thread returns at once, as waiting for a body that does not run would be in vain.
void TTraverseThread::WaitUntilReady() {
  if (Suspended()) return;
  // Connections can take long; the wait still ends with the thread, on an
  // abort, or after ten minutes.
  const int64_t Start = TickCount64Offset();
  for (int Round = 0;; ++Round) {
    const TravThreadStatus S = ThreadStatus.load();
    if (ThreadFailed || S == tsFailed || S == tsFailedNeedHelpFromOtherThread)
      throw EPrepException(u"Thread failed");
    if (S == tsReady) return;
    if (BodyEnded || InternalFinished() || theProfile->FullAbort ||
        TickCount64Offset() - Start > 600000)
      throw EPrepException(u"Thread failed");
    // A new thread is ready within a millisecond or so; the scan that
    // asked for it waits meanwhile, under the hand-out lock.
    Sleep(Round < 200 ? 1 : 25);
  }
}

tQVFolderTraverse* TTraverseThread::CreateLeftTraverser() {
  return theProfile->CreateSideTraverser(false);
}

tQVFolderTraverse* TTraverseThread::CreateRightTraverser() {
  return theProfile->CreateSideTraverser(true);
}

// Decides for each side whether the thread uses the lent traverser or one of its own. The main
// scanning thread takes what it was given. An extra thread shares a lent traverser in
// multi-threaded mode, unless that kind needs one for each thread. Each "ours" flag is set only
// after the creation succeeded, so FreeOwnTraversers never frees a lent one.
bool TTraverseThread::SetUpTraversers() {
  try {
    if (!FLeftTrav || (IsExtraThread && FLeftTrav->NeedSeparateTraversersForEachThread())) {
      FLeftTrav = CreateLeftTraverser();
      LeftTravOurs = true;
    } else if (IsExtraThread) {
      FLeftTrav->SetMultiThreadedMode(true);
    }
    if (!FRightTrav || (IsExtraThread && FRightTrav->NeedSeparateTraversersForEachThread())) {
      FRightTrav = CreateRightTraverser();
      RightTravOurs = true;
    } else if (IsExtraThread) {
      FRightTrav->SetMultiThreadedMode(true);
    }
    // A cache traverser serves one thread: an extra thread reads the
    // database through one of its own, over its own side's traverser.
    tSyncProfilePrep& P = *theProfile;
    // The profile's traverser, not the thread's, tells whether this side reads from the cache,
    // since FLeftTrav may just have been replaced by an uncached one.
    if (IsExtraThread && dynamic_cast<tQVCacheFolderTraverse*>(P.LeftTraverser.get())) {
      FLeftTrav = P.NewCacheTraverser(UncachedTraverserOf(FLeftTrav), true);
      FLeftTrav->BasePath = P.ThisLeftPath;
      LeftCacheTravOurs = true;
    }
    if (IsExtraThread && dynamic_cast<tQVCacheFolderTraverse*>(P.RightTraverser.get())) {
      FRightTrav = P.NewCacheTraverser(UncachedTraverserOf(FRightTrav), false);
      FRightTrav->BasePath = P.ThisRightPath;
      RightCacheTravOurs = true;
    }
    return true;
  } catch (const std::exception& E) {
    ThreadFailed = true;
    ThreadStatus = tsFailed;
    // Extra threads still waiting for the connection lock see this in Execute and give up without
    // trying. If the left side was connected before the right one failed, its flag is set and
    // CleanUp frees it.
    theProfile->NoMoreExtraThreads = true;
    ThreadLogLine(u"Error making additional connection (possibly too many threads)");
    ThreadLogLine(UTF8Decode(E.what()));
    return false;
  }
}

void TTraverseThread::FreeOwnTraversers() {
  // The walk may have reverted the thread's cache traverser already.
  for (auto [Trav, Ours] :
       {std::pair{&FLeftTrav, &LeftCacheTravOurs}, std::pair{&FRightTrav, &RightCacheTravOurs}}) {
    // The cache layer comes off first, because reverting gives back the traverser below it, and
    // that is the one deleted further down if it is the thread's own.
    if (!*Ours) continue;
    *Ours = false;
    try {
      if (dynamic_cast<tQVCacheFolderTraverse*>(*Trav)) *Trav = RevertToUncachedTraverser(*Trav);
    } catch (const std::exception& E) {
      ThreadLogLine(u"Exception reverting the thread's cache traverser: " + UTF8Decode(E.what()));
    }
  }
  if (LeftTravOurs) {
    // Flag and pointer are cleared before the delete, so neither an exception nor the destructor's
    // second call can free it twice.
    LeftTravOurs = false;
    tQVFolderTraverse* T = FLeftTrav;
    FLeftTrav = nullptr;
    try {
      delete T;
    } catch (const std::exception& E) {
      ThreadLogLine(u"Exception freeing left trav: " + UTF8Decode(E.what()));
    }
  }
  if (RightTravOurs) {
    RightTravOurs = false;
    tQVFolderTraverse* T = FRightTrav;
    FRightTrav = nullptr;
    try {
      delete T;
    } catch (const std::exception& E) {
      ThreadLogLine(u"Exception freeing right trav: " + UTF8Decode(E.what()));
    }
  }
}

// The thread's body: sets up the state that belongs to this thread, connects the traversers,
// serves jobs and cleans up. CleanUp runs after a failed set-up too, because whoever waits for the
// thread relies on the final state it sets.
void TTraverseThread::Execute() {
  QVThreadID = GetCurrentThreadId();
  ThreadStarted = true;
  CurrentThreadObject = this;
  tSyncProfilePrep& P = *theProfile;
  Checkpoint("TravThread");
  if (!IsExtraThread) P.MainListingThreadId = QVThreadID.load();
  threadvarScanThreadKind = IsExtraThread ? 3 : 2;
  threadvarIsExtraThread = IsExtraThread;
  SetCaseSensitiveMode(P.CaseSensitiveMode);
  CurrentThreadAbortFlag = P.GetAbortFlagPointer();
  ThreadProtocolLogName() = u"-LISTING-" + MakeValidFileName(P.Name) + u" (started " +
                            MakeValidFileName(FormatDateTime(u"yyyy-mm-dd hh:nn:ss", P.StartedAt)) +
                            u")";
  ThreadSIDMappingList = P.FSIDMappingList.get();
  if (_Logging && TravLogBuffer) ThreadRunLogOpen() = TravLogBuffer->Attach(ThreadRunLog());
  Done = false;
  bool Ok;
  {
    // Threads connect one after the other. NoMoreExtraThreads is read inside the lock, since the
    // thread that held it before may have just failed.
    TCriticalSectionLock G(*P.TravConnectCritSec);
    if (IsExtraThread && P.NoMoreExtraThreads) {
      ThreadFailed = true;
      ThreadStatus = tsFailed;
      Ok = false;
    } else {
      Ok = SetUpTraversers();
    }
  }
  if (Ok) {
    // A job may have arrived during the set-up. StartTraversing has then set tsBusy, and tsReady
    // would offer the thread for a second job.
    if (!FGotJob) ThreadStatus = tsReady;
    if (IsExtraThread) ++P.AliveExtraThreadCount;
    RunJobLoop();
    if (IsExtraThread) --P.AliveExtraThreadCount;
  }
  CleanUp();
}

// Serves one job per round until terminated. An extra thread sleeps until it has a job; the main
// scanning thread waits at most half a second and then uses the idle round to take over jobs of
// failed threads.
void TTraverseThread::RunJobLoop() {
  tSyncProfilePrep& P = *theProfile;
  while (!Terminated()) {
    TravThreadStatus Was = tsDone;
    // Ready again after a job: the attending thread, which looks for the end
    // of the scan when woken, would otherwise notice it only at its next
    // wait step (a quarter of a second).
    if (ThreadStatus.compare_exchange_strong(Was, tsReady) && P.WakeupEvent)
      P.WakeupEvent->SetEvent();
    Checkpoint("TravWait");
    if (IsExtraThread) {
      // Idle: woken by a job, a copied log or the end; polls the end.
      while (!FGotJob && !Terminated()) {
        // The event is also set for a copied log and for the end, so waking alone proves nothing
        // and the loop tests its conditions again.
        StartEvent.WaitFor(500);
        StartEvent.ResetEvent();
      }
      if (P.PauseExtraThreads && !Terminated()) CheckIfNeedToPause();
    } else {
      // The idle main scanning thread looks for jobs to take over.
      if (!FGotJob) StartEvent.WaitFor(500);
      StartEvent.ResetEvent();
    }
    if (Terminated()) break;
    if (FGotJob) {
      ThreadStatus = tsBusy;
      Done = false;
      if (IsExtraThread) ++P.ActiveExtraThreadCount;
      ManglingUsesUTC = _ManglingUsesUTC;
      CustomManglingTag = _CustomManglingTag;
      CustomManglingTagAfterExt = _CustomManglingTagAfterExt;
      MainTraverseAction();
      if (IsExtraThread) --P.ActiveExtraThreadCount;
      if (ThreadProtocolLogOpen()) {
        ThreadProtocolLog().CloseFile();
        ThreadProtocolLogOpen() = ThreadProtocolLog().Append();
      }
      // Cleared before tsDone is published: whoever sees the thread as done may hand it the next
      // job, and clearing the flag afterwards would lose that job.
      FGotJob = false;
      Done = true;
      ThreadStatus = tsDone;
    } else if (!IsExtraThread) {
      P.TakeOverFailedJobs(FLeftTrav, FRightTrav, this);
      Done = true;
    }
  }
}

// Ends the thread's part in the scan. The traversers are freed before the lock is taken and the
// final status set, and the main thread's done flag comes last, so whoever sees it finds
// everything else settled.
void TTraverseThread::CleanUp() {
  tSyncProfilePrep& P = *theProfile;
  Checkpoint("TravCleanUp");
  FreeOwnTraversers();
  EndRunThreadLogs(_Logging);
  threadvarScanThreadKind = 0;
  threadvarIsExtraThread = false;
  CurrentThreadObject = nullptr;
  {
    // Under the hand-out lock: a job is never handed to a thread past this
    // point, and a helper sees the final state with the traversers gone.
    TCriticalSectionLock G(P.TravThreadingCritSec.get());
    BodyEnded = true;
    // A job that was handed over but never finished is marked for another thread to take over.
    // Otherwise only ready, done or busy turn into tsTerminated, so tsFailed from the set-up stays
    // visible.
    if (FGotJob) {
      ThreadStatus = tsFailedNeedHelpFromOtherThread;
    } else {
      const TravThreadStatus S = ThreadStatus.load();
      if (S == tsReady || S == tsDone || S == tsBusy) ThreadStatus = tsTerminated;
    }
  }
  Done = true;
  if (!IsExtraThread) P.MainScanningThreadDone = true;
}

void TTraverseThread::MainTraverseAction() {
  MainTraverseActionWith(FLeftTrav, FRightTrav);
}

// Walks this object's Job with the traversers given, which need not be its own: a thread that
// helps out can pass the ones it holds. Failures are recorded in the profile and, outside the main
// thread, kept in this object instead of leaving the call.
void TTraverseThread::MainTraverseActionWith(tQVFolderTraverse* ALeftTrav,
                                             tQVFolderTraverse* ARightTrav) {
  tSyncProfilePrep& P = *theProfile;
  Checkpoint("MainTravAction");
  // The base folders' message belongs to the main scan.
  if (!IsExtraThread) P.TraverserErrorMsg.clear();
  // TraverseTree can replace the traversers it gets, so it works on these copies while the
  // arguments keep the old pointers for the comparison after the walk.
  tQVFolderTraverse* L = ALeftTrav;
  tQVFolderTraverse* R = ARightTrav;
  try {
    if (!L || !R) throw EPrepException(u"No traverser for the scan of " + Job.FNormalWhere);
    P.TraverseTree(Job.ThreadThisLeftPath, Job.ThreadThisRightPath, *Job.TheFileTree, this, L, R,
                   P.LeftAW, P.RightAW, Job.ThisScanLeft, Job.ThisScanRight, Job.FLeftParentExists,
                   Job.FRightParentExists, Job.FLeftWhere, Job.FRightWhere, Job.FNormalWhere,
                   Job.BaseDepth, Job.Recursive, P.OnlySelected, Job.FOnlyMatchingFolders,
                   Job.FOnlyForMoving, Job.ParentFileRec, Job.CanRetry, Job.FullOp,
                   Job.FSkipCompletely, Job.CanUseRavelmark);
    // A traverser the walk replaced is the one to go on with.
    if (ALeftTrav == FLeftTrav) FLeftTrav = L;
    if (ARightTrav == FRightTrav) FRightTrav = R;
    // Only in the object's own thread; when another thread walks this job, it does not start a
    // further round of taking over from here.
    if (!IsExtraThread && CurrentThreadObject == this) P.TakeOverFailedJobs(L, R, this);
  } catch (Exception& E) {
    const UnicodeString CP = CurrentCheckpointText();
    ThreadLogLine(u"Traverse Exception " + ExceptionClassName(E) + u": " + E.Message() +
                  u", Checkpoints: " + CP);
    if (ThreadRunLogOpen()) WriteExceptionLogEntry(E, u"Trav", &ThreadRunLog());
    // Marks the scan as incomplete for the rest of the run and lists the folder that failed, with
    // the message in one list and the bare path in the other.
    P.GotReliabilityError = true;
    if (P.FailedPaths) P.FailedPaths->Add(Job.FNormalWhere + u": " + E.Message());
    if (P.FailedWheres) P.FailedWheres->Add(Job.FNormalWhere);
    // In the main thread the caller gets the exception directly. Elsewhere it would end the
    // program if it left the thread's body, so it is stored for another thread to find.
    if (IsMainThread) throw;
    ThreadExceptionClassName = ExceptionClassName(E);
    ThreadExceptionMessage = E.Message() + u", Checkpoints: " + CP;
    E.SetMessage(ThreadExceptionMessage);
    ThreadException = std::current_exception();
    // Set last, so that whoever sees it finds the class name, message and exception filled in.
    ExceptionTriggered = true;
  } catch (const std::exception& E) {
    const UnicodeString Msg = UTF8Decode(E.what());
    ThreadLogLine(u"Traverse Exception " + ExceptionClassName(E) + u": " + Msg +
                  u", Checkpoints: " + CurrentCheckpointText());
    P.GotReliabilityError = true;
    if (P.FailedPaths) P.FailedPaths->Add(Job.FNormalWhere + u": " + Msg);
    if (P.FailedWheres) P.FailedWheres->Add(Job.FNormalWhere);
    if (IsMainThread) throw;
    ThreadExceptionClassName = ExceptionClassName(E);
    ThreadExceptionMessage = Msg;
    ThreadException = std::current_exception();
    ExceptionTriggered = true;
  }
}

void TTraverseThread::HelpOtherThreads() {
  theProfile->TakeOverFailedJobs(FLeftTrav, FRightTrav, this);
}

// Holds an extra thread between jobs while the profile asks for a pause. PausedExtraThreadCount
// tells how many stand still. Termination and a full abort end the wait too, so a pause never
// delays the end of the run.
void TTraverseThread::CheckIfNeedToPause() {
  tSyncProfilePrep& P = *theProfile;
  if (!IsExtraThread || !P.PauseExtraThreads) return;
  ++P.PausedExtraThreadCount;
  while (P.PauseExtraThreads && !Terminated() && !P.FullAbort)
    Sleep(5);
  --P.PausedExtraThreadCount;
}

// Asks the attending thread to copy the buffered lines once there are more than 100 of them. The
// status tsNeedLogFlush is the offer, and whoever changes it first decides: FlushNowIfYouWant
// takes the buffer, or this thread withdraws the offer below.
void TTraverseThread::FlushTraverserLogIfNeeded() {
  if (!_Logging || !TravLogBuffer || CurrentThreadObject != this) return;
  ThreadRunLog().Flush();
  if (TravLogBuffer->LineCount() <= 100) return;
  const TravThreadStatus Was = ThreadStatus.load();
  // Set before the status: a copy finished in between would clear the flag first, and this line
  // would then set it again for a copy that is already over.
  FLogCopyPending = true;
  ThreadStatus = tsNeedLogFlush;
  if (theProfile->WakeupEvent) theProfile->WakeupEvent->SetEvent();
  // Bounded: without an attending thread the lines stay buffered.
  for (int i = 0; i < 20 && FLogCopyPending && !Terminated(); ++i)
    StartEvent.WaitFor(100);
  TravThreadStatus Expected = tsNeedLogFlush;
  // The wait above lasts at most 20 times 100 ms, about two seconds. If the status is still the
  // offer, nobody took it and the exchange restores the old status. Otherwise a copy is under way
  // and has to be waited out, as adding lines meanwhile would change the buffer under the reader.
  if (!ThreadStatus.compare_exchange_strong(Expected, Was)) {
    // The attending thread is copying: the buffer is its until it is done.
    while (FLogCopyPending)
      Sleep(1);
    ThreadStatus = Was;
  }
  FLogCopyPending = false;
  StartEvent.ResetEvent();
  // A job handed meanwhile keeps its wake-up.
  if (FGotJob && Was != tsBusy) StartEvent.SetEvent();
}

// Called by the attending thread. The exchange lets just one caller win and proves that the
// scanning thread is waiting, so its buffer can be read. The lines go to the calling thread's run
// log, and the flag is cleared only after the copy, since that releases the buffer.
void TTraverseThread::FlushNowIfYouWant() {
  TravThreadStatus Expected = tsNeedLogFlush;
  if (!ThreadStatus.compare_exchange_strong(Expected, tsBusy)) return;
  if (TravLogBuffer) TravLogBuffer->FlushTo(ThreadRunLogOpen() ? &ThreadRunLog() : nullptr);
  FLogCopyPending = false;
  StartEvent.SetEvent();
}
