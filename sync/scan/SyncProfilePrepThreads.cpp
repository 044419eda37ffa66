// Extra scanning threads of the preparation object: how many, hand-out of
// sub-trees, waiting for them, take-over of unrun jobs, freeing, pausing,
// and the attending thread that stays with a scan until it is done.
#include <algorithm>

#include "DateUtils.h"
#include "LogWords.h"
#include "QVCheckpoints.h"
#include "QVGlobal.h"
#include "QVUtilsDates.h"
#include "ScopeGuard.h"
#include "SyncObjs.h"
#include "SyncProfilePrepClass.h"
#include "SyncShellHooks.h"
#include "SyncTraverseThread.h"
#include "TextFiles.h"
#include "Threads.h"
#include "UserIO.h"

namespace {

// A thread that holds no job and cannot get one from itself.
bool ThreadFinished(const TTraverseThread* T, bool CallerIsExtra) {
  if (!T->ThreadStarted && !T->BodyEnded) return false;
  const TravThreadStatus S = T->Status();
  const bool idle =
      S == tsReady || S == tsFailed || S == tsFailedNeedHelpFromOtherThread || S == tsTerminated;
  if (idle && !T->FGotJob) return true;
  return CallerIsExtra && T->ThreadIsWaitingForOtherExtraThreadsToFinish;
}

TTextFile* CallerLog() {
  return ThreadRunLogOpen() ? &ThreadRunLog() : nullptr;
}

} // namespace

TTraverseThread* tSyncProfilePrep::GetMainListingTraverseThread() {
  TCriticalSectionLock G(TravThreadingCritSec.get());
  return MainListingTraverseThread;
}

void tSyncProfilePrep::SetMainListingTraverseThread(TTraverseThread* T) {
  TCriticalSectionLock G(TravThreadingCritSec.get());
  MainListingTraverseThread = T;
}

int32_t tSyncProfilePrep::DefaultExtraThreadCount(tQVFolderTraverse* Traverser, bool SideIsFTP,
                                                  uint32_t DriveType) const {
  int32_t N;
  if (dynamic_cast<TTraverserWrapper*>(Traverser))
    N = iRemoteAndCacheScanningThreads; // cache or remote listing
  else if (SideIsFTP)
    N = Traverser && Traverser->CanDoMultiThreadedFolderScanning() ? iInternetScanningThreads : 1;
  else if (DriveType == 4)
    N = iNetworkScanningThreads;
  else
    N = iLocalScanningThreads;
  return std::clamp(N - 1, 0, 499);
}

void tSyncProfilePrep::DetermineExtraThreadUsage(bool Preliminary) {
  CanUseExtraThreads =
      LeftTraverser && RightTraverser && LeftTraverser->CanDoMultiThreadedFolderScanning() &&
      RightTraverser->CanDoMultiThreadedFolderScanning() && BinaryCompMode == bcmNone &&
      !Verifying && !(ShellParameters().Demangle && (LeftisFTP || RightIsFTP));
  if (!CanUseExtraThreads)
    ExtraThreadCount = 0;
  else if (ScanningThreads >= 1 && ScanningThreads <= 500)
    ExtraThreadCount = ScanningThreads - 1;
  else
    ExtraThreadCount =
        std::min(DefaultExtraThreadCount(LeftTraverser, LeftisFTP, LeftDriveType),
                 DefaultExtraThreadCount(RightTraverser, RightIsFTP, RightDriveType));
  if (!Preliminary) ExtraThreadCountDetermined = true;
}

TTraverseThread* tSyncProfilePrep::GetExtraThread() {
  if (ExtraThreadCount <= 0) return nullptr;
  TCriticalSectionLock G(*TravThreadingCritSec);
  if (ExtraThreads.empty()) {
    // Freed threads are not replaced: the slots stay empty after freeing.
    if (NoMoreExtraThreads) return nullptr;
    ExtraThreads.assign(size_t(ExtraThreadCount), nullptr);
    // Each new thread connects while the scan that asked for it waits:
    // their log-ins go on beside each other instead, opened by the side's
    // connection (its thread is the one scanning now), for each thread's
    // connect to take. Opened so, a thread's connection goes back beside
    // the side's when the scan ends, for a copier to take.
    if (ExtraThreadCount > 0)
      for (tQVFolderTraverse* Main : {LeftTraverser.get(), RightTraverser.get()})
        if (Main && Main->NeedSeparateTraversersForEachThread())
          if (tQVFolderTraverse* U = GetUnderlyingInternetTraverser(Main))
            U->OpenSpareConnections(ExtraThreadCount);
  }
  for (TTraverseThread*& Slot : ExtraThreads) {
    if (!Slot) {
      if (NoMoreExtraThreads) continue;
      try {
        Slot = TQVThread::Create<TTraverseThread>(this, LeftTraverser, RightTraverser, true);
        Slot->WaitUntilReady();
        Slot->ThreadStatus = tsBusy;
        return Slot;
      } catch (const std::exception& E) {
        NoMoreExtraThreads = true;
        ThreadLogLine(u"Unable to create additional traversing thread: " + UTF8Decode(E.what()));
        return nullptr;
      }
    }
    // Only a live thread that is waiting for a job: never one whose body
    // has ended and whose traversers are gone.
    TravThreadStatus Ready = tsReady;
    if (!Slot->BodyEnded && !Slot->Terminated() && !Slot->FGotJob &&
        Slot->ThreadStatus.compare_exchange_strong(Ready, tsBusy))
      return Slot;
  }
  return nullptr;
}

bool tSyncProfilePrep::HandSubtreeToExtraThread(const TScanLevel& L, const TScanLevel& C,
                                                TFileListEntry* Entry) {
  if (Paused) HandlePaused(false);
  if (!ExtraThreadCountDetermined) DetermineExtraThreadUsage(false);
  if (CanUseExtraThreads && L.KeptFolderCount >= 2 && Entry != L.LastKeptFolder) {
    // Reservation and job in one step: freeing cannot come in between.
    TCriticalSectionLock G(*TravThreadingCritSec);
    if (TTraverseThread* T = GetExtraThread()) {
      TTraverseJob J;
      J.ThreadThisLeftPath = L.LeftPath;
      J.ThreadThisRightPath = L.RightPath;
      J.ThreadLeftAW = L.LeftPathAW;
      J.ThreadRightAW = L.RightPathAW;
      J.OnlySelected = L.OnlySelected;
      J.CanRetry = L.CanRetry;
      J.FullOp = L.FullOp;
      J.Recursive = C.Recursive;
      J.TheFileTree = C.LevelFileList;
      J.FOnlyMatchingFolders = C.OnlyMatchingFolders;
      J.FOnlyForMoving = C.OnlyForMoving;
      J.FSkipCompletely = C.SkipCompletely;
      J.FLeftWhere = C.LeftWhere;
      J.FRightWhere = C.RightWhere;
      J.FNormalWhere = C.NormalWhere;
      J.BaseDepth = C.ThisDepth;
      J.ThisScanLeft = C.LeftPathExists;
      J.ThisScanRight = C.RightPathExists;
      J.FLeftParentExists = C.LeftParentExists;
      J.FRightParentExists = C.RightParentExists;
      J.CanUseRavelmark = C.CanUseRavelmark;
      J.ParentFileRec = Entry;
      T->StartTraversing(J);
      return true;
    }
  }
  if (L.ATravThread && L.ATravThread->IsExtraThread) L.ATravThread->CheckIfNeedToPause();
  return false;
}

void tSyncProfilePrep::TakeOverFailedJobs(tQVFolderTraverse* ALeftTrav,
                                          tQVFolderTraverse* ARightTrav, TTraverseThread* Helper) {
  {
    TCriticalSectionLock G(*TravThreadingCritSec);
    if (InHelpOtherThreads) return;
    InHelpOtherThreads = true;
  }
  auto Clear = [this] {
    TCriticalSectionLock G(*TravThreadingCritSec);
    InHelpOtherThreads = false;
  };
  TScopeGuard Guard(Clear);
  // Bounded: each round claims one job for good.
  for (size_t Round = 0; Round <= size_t(ExtraThreadCount); ++Round) {
    TTraverseThread* T = nullptr;
    {
      TCriticalSectionLock G(*TravThreadingCritSec);
      for (TTraverseThread* S : ExtraThreads) {
        TravThreadStatus Need = tsFailedNeedHelpFromOtherThread;
        if (S && S != Helper && S->FGotJob &&
            S->ThreadStatus.compare_exchange_strong(Need, tsBusy)) {
          T = S;
          break;
        }
      }
    }
    if (!T) return;
    // The job runs with the helper's traversers: the ended thread freed its
    // own.
    auto Finish = [T] {
      T->FGotJob = false;
      T->ThreadStatus = tsFailed;
    };
    TScopeGuard FinishGuard(Finish);
    Checkpoint("HelpOther");
    T->MainTraverseActionWith(ALeftTrav, ARightTrav);
  }
}

bool tSyncProfilePrep::ExtraThreadsDone() {
  const bool CallerIsExtra = threadvarIsExtraThread;
  const int32_t Kind = threadvarScanThreadKind;
  if (CallerIsExtra) {
    if (ActiveExtraThreadCount > ExtraThreadsWaitingForExtraThreadsCounter) return false;
  } else if (ActiveExtraThreadCount != 0) {
    return false;
  }
  bool Result = true, TakeOver = false, WakeMain = false;
  {
    // Under the hand-out lock: no sub-tree changes hands while the threads
    // are looked at.
    TCriticalSectionLock G(*TravThreadingCritSec);
    for (TTraverseThread* T : ExtraThreads) {
      if (!T || T == CurrentThreadObject) continue;
      const TravThreadStatus S = T->Status();
      if (Kind == 1 && S == tsNeedLogFlush) T->FlushNowIfYouWant();
      if (S == tsFailedNeedHelpFromOtherThread && T->FGotJob) {
        if (Kind == 2 || (Kind == 1 && MainScanningThreadDone))
          TakeOver = true;
        else if (Kind == 1)
          WakeMain = true;
      }
      if (!ThreadFinished(T, CallerIsExtra)) {
        Result = false;
        break;
      }
    }
    if (WakeMain && MainListingTraverseThread) MainListingTraverseThread->StartEvent.SetEvent();
  }
  if (TakeOver) {
    if (Kind == 2 && CurrentThreadObject) {
      if (auto* Self = dynamic_cast<TTraverseThread*>(CurrentThreadObject))
        Self->HelpOtherThreads();
    } else {
      // The main scanning thread has ended: the preparation object's own
      // traversers are free.
      TakeOverFailedJobs(LeftTraverser, RightTraverser, nullptr);
    }
    Result = false;
  }
  return Result;
}

bool tSyncProfilePrep::WaitForExtraThreads(const UnicodeString& ACP) {
  Checkpoint("WaitExtra");
  auto* Self =
      threadvarIsExtraThread ? dynamic_cast<TTraverseThread*>(CurrentThreadObject) : nullptr;
  if (Self) {
    ++ExtraThreadsWaitingForExtraThreadsCounter;
    Self->ThreadIsWaitingForOtherExtraThreadsToFinish = true;
  }
  auto Undo = [this, Self] {
    if (!Self) return;
    --ExtraThreadsWaitingForExtraThreadsCounter;
    Self->ThreadIsWaitingForOtherExtraThreadsToFinish = false;
  };
  TScopeGuard Guard(Undo);
  for (int32_t Round = 0;; ++Round) {
    if (ExtraThreadsDone()) return true;
    if (IsMainThread) ProcessMessagesKeepLastError();
    if (Round % 20 == 0 && ThreadRunLogOpen() && (ProgramLogging & 32))
      ThreadLogLine(FormatDateTime(u"yyyy-mm-dd hh:nn:ss", Now()) +
                    u" Waiting for extra threads to complete (" + ACP +
                    u"), ActiveExtraThreadCount:" + IntToStr(int32_t(ActiveExtraThreadCount)) +
                    u", threadvarIsExtraThread: " + TF(threadvarIsExtraThread) +
                    u", ExtraThreadsWaitingForExtraThreadsCounter: " +
                    IntToStr(int32_t(ExtraThreadsWaitingForExtraThreadsCounter)));
    if (DoEnquireAborting(true, true)) {
      ThreadLogLine(u"Aborting while waiting for extra scanning threads to complete (" + ACP +
                    u"). isMainThread: " + TF(IsMainThread) + u", isExtraThread: " +
                    TF(threadvarIsExtraThread) + u", ActiveExtraThreadCount: " +
                    IntToStr(int32_t(ActiveExtraThreadCount)) +
                    u", ExtraThreadsWaitingForExtraThreadsCounter: " +
                    IntToStr(int32_t(ExtraThreadsWaitingForExtraThreadsCounter)));
      FlushThreadLog();
      return false;
    }
    // Woken early by a thread that needs its log copied or has ended its
    // job; a caller that is no scanning thread waits the same way.
    if (threadvarScanThreadKind <= 1 && WakeupEvent) {
      WakeupEvent->WaitFor(100);
      WakeupEvent->ResetEvent();
    } else {
      Sleep(100);
    }
  }
}

void tSyncProfilePrep::FreeExtraThreads(bool LogStillRunning) {
  NoMoreExtraThreads = true;
  if (!TravThreadingCritSec) return;
  Checkpoint("FreeExtra");
  std::vector<TTraverseThread*> Threads;
  {
    // Out of the slots first: no hand-out reaches them from here on, and no
    // thread waits for this lock while it is joined.
    TCriticalSectionLock G(*TravThreadingCritSec);
    Threads.swap(ExtraThreads);
  }
  const bool Attending = threadvarScanThreadKind == 1;
  for (size_t i = 0; i < Threads.size(); ++i) {
    TTraverseThread* T = Threads[i];
    if (!T) continue;
    if (!ThreadFinished(T, false) && LogStillRunning && ThreadRunLogOpen()) {
      ThreadLogLine(u"Extra scanning thread #" + IntToStr(int32_t(i)) +
                    u" still running, terminating it now.");
      FlushThreadLog();
    }
    T->TerminateAndWake();
  }
  for (size_t i = 0; i < Threads.size(); ++i) {
    TTraverseThread* T = Threads[i];
    if (!T) continue;
    const bool WasRunning = !ThreadFinished(T, false);
    while (!T->BodyEnded && !T->InternalFinished() && !T->Suspended()) {
      if (T->Status() == tsNeedLogFlush) {
        if (Attending)
          T->FlushNowIfYouWant();
        else {
          TravThreadStatus Need = tsNeedLogFlush;
          if (T->ThreadStatus.compare_exchange_strong(Need, tsBusy)) {
            if (T->TravLogBuffer) T->TravLogBuffer->Clear();
            T->FLogCopyPending = false;
            T->StartEvent.SetEvent();
          }
        }
      }
      if (IsMainThread) ProcessMessagesKeepLastError();
      Sleep(1);
    }
    // Joined before anything the scan uses is freed.
    T->TerminateAndWaitFor();
    if (T->TravLogBuffer) T->TravLogBuffer->FlushTo(Attending ? CallerLog() : nullptr);
    if (WasRunning && LogStillRunning && ThreadRunLogOpen()) {
      ThreadLogLine(u"Extra scanning thread #" + IntToStr(int32_t(i)) + u" now stopped and freed.");
      FlushThreadLog();
    }
    delete T;
  }
}

void tSyncProfilePrep::HandlePaused(bool WithReporting) {
  for (int32_t Round = 0; Paused; ++Round) {
    if (IsMainThread) ProcessMessagesKeepLastError();
    Sleep(100);
    if (DoEnquireAborting(true, true)) {
      Paused = false;
      break;
    }
    if (WithReporting && Round % 10 == 0)
      NotifyPreparatoryStep(-2, TotalSteps, 0,
                            u"Paused since " +
                                FormatDateTime(u"hh:nn:ss", UniversalToLocal(PausedSinceUTC)) +
                                u" (" + DurationText(NowUTC() - PausedSinceUTC) + u")",
                            false, false, false);
  }
}

void tSyncProfilePrep::AttendThread(TTraverseThread*& TraverseThread, int32_t waitms) {
  Checkpoint("Attend");
  // The thread that attends a scan is the attending thread from here on.
  if (threadvarScanThreadKind == 0) threadvarScanThreadKind = 1;
  TTraverseThread* T = TraverseThread;
  auto Free = [&TraverseThread] {
    TTraverseThread* F = TraverseThread;
    TraverseThread = nullptr;
    delete F;
  };
  TScopeGuard FreeGuard(Free);
  if (!T) return;
  if (T->Suspended()) {
    T->MainTraverseAction();
    // A failure of the walk is never taken for a finished scan.
    if (T->ExceptionTriggered && T->ThreadException) std::rethrow_exception(T->ThreadException);
    return;
  }
  if (LastAttendThreadProgressTickCount == 0)
    LastAttendThreadProgressTickCount = TickCount64Offset();
  // UsedFTPStatus is reset by the top level's listing, already running.
  int32_t LastSeen = -1;
  TDateTime LastNotice = NowUTC();
  const uint32_t Wait = uint32_t(IsMainThread ? std::max(waitms, 20) - 10 : std::max(waitms, 1));
  for (;;) {
    Checkpoint("AttendRound");
    if (IsMainThread) ProcessMessagesKeepLastError();
    if (Paused) HandlePaused(true);
    if (IsMainThread) {
      // Calls queued by other threads and the scan's wake-ups are waited
      // for at once: the end of the scan is seen as it comes, not after a
      // wait for queued calls.
      WaitForAnyEvent({WakeupEvent.get(), &SyncEvent()}, Wait, nullptr);
      CheckSynchronize(0);
    } else {
      WakeupEvent->WaitFor(Wait);
    }
    WakeupEvent->ResetEvent();
    T->FlushNowIfYouWant();
    {
      TCriticalSectionLock G(*TravThreadingCritSec);
      for (TTraverseThread* X : ExtraThreads)
        if (X) X->FlushNowIfYouWant();
    }
    const int64_t Tick = TickCount64Offset();
    if (Tick - LastAttendThreadProgressTickCount > 1000 ||
        Tick < LastAttendThreadProgressTickCount) {
      const UnicodeString Sync = GetSyncStatus();
      const int32_t Seen = TotalEntriesSeen;
      if (!Sync.empty()) {
        NotifyPreparatoryStep(1, TotalSteps, Seen, Sync, Seen > 0, false, true);
      } else if (Seen != LastSeen || (NowUTC() - LastNotice) * 86400.0 >= 10) {
        NotifyPreparatoryStep(1, TotalSteps, Seen,
                              Verifying ? u"Erstellen der Statistik" : u"Erstellen der Dateiliste",
                              Seen > 0, false, true);
        LastSeen = Seen;
        LastNotice = NowUTC();
      }
      NeedTraverseProgressUpdate = false;
      LastAttendThreadProgressTickCount = Tick;
    }
    if (T->Done && ExtraThreadsDone()) break;
  }
  // Ended and joined first: its buffer is then no longer written.
  T->TerminateAndWake();
  T->TerminateAndWaitFor();
  if (T->TravLogBuffer) T->TravLogBuffer->FlushTo(CallerLog());
  if (IsMainThread && !RunningUnattended && !TraverserErrorMsg.empty())
    GlobalWarningNoLog(TraverserErrorMsg);
  if (T->ExceptionTriggered && T->ThreadException) std::rethrow_exception(T->ThreadException);
}
