// The pool of parallel copiers: creating and freeing it, waiting for every
// copier at the end of a pass, answering copier threads, and the choice of
// the copier for one item.
//
// Every wait here is bounded: each round waits at most 25 ms, a copier whose
// thread ended without reporting its item counts as finished (the item fails
// with ResultCopierDied), and once the run aborts a copier that does not
// finish within CopierAbortGraceMs is given up.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "BasicsPaths.h"
#include "DateUtils.h"
#include "QVAnsiStringUtils.h"
#include "WinErrors.h"
#include "DateUtils.h"
#include "QVApplication.h"
#include "QVCheckpoints.h"
#include "QVGlobal.h"
#include "SyncExternalTool.h"
#include "SyncFileCopy.h"
#include "SyncProfileRunClass.h"
#include "SyncResults.h"
#include "SyncTravLogBuffer.h"
#include "TextFiles.h"
#include "UserIO.h"

namespace {

constexpr uint32_t CopierWaitMs = 25;

// The turns of the pools' rows, in the order they were handed out.
std::atomic<uint64_t> PoolTurns{0};

bool IsBusy(tCopierStates S) {
  return S != csNotStarted && S != csReady && S != csDone && S != csStopped;
}

bool IsFree(const TFileCopyClass& C) {
  const tCopierStates S = C.CopierState.load();
  if (S == csNotStarted || S == csReady) return true;
  // A stopped copier is reused only once its thread has ended.
  TCopyThread* T = C.TheThread.load();
  return S == csStopped && (!T || T->Finished());
}

bool CopierDebugLogging(const tSyncProfileRun& P) {
  return ThreadRunLogOpen() && (P.ProgramLogging & 32) && (P.ProgramLogging & 8192);
}

void DebugLine(const tSyncProfileRun& P, const char16_t* Text) {
  if (CopierDebugLogging(P)) ThreadLogLine(UTF8Decode(TimeWithMsText()) + Text);
}

// Whether a row handed out before C's is not handled yet. Copying one row
// at a time, a copier ends its row's turn before it reports the row done,
// so the next row may be done first: its result (and its log lines) waits.
bool EarlierRowOut(const std::vector<std::unique_ptr<TFileCopyClass>>& Copiers,
                   const TFileCopyClass& C) {
  for (const auto& P : Copiers) {
    if (!P || P.get() == &C || P->PoolTurn >= C.PoolTurn) continue;
    const tCopierStates S = P->CopierState.load();
    // A copier told to stop holds no row.
    if (S == csDone || (IsBusy(S) && S != csDoStop)) return true;
  }
  return false;
}

} // namespace

void tSyncProfileRun::ShowStatusWhileWaiting(uint64_t& LastTick) {
  // The host's timer shows it in the main thread, about once a second; a
  // run without a host shows it here every half second.
  const uint64_t Tick = GetTickCount64();
  if (Tick - LastTick < 501 && Tick >= LastTick) return;
  LastTick = Tick;
  NotifyFunctionToBeCalledByProgressTimer([this] { ShowParallelCopierStatus(); });
}

TFileCopyClass* tSyncProfileRun::NewPoolCopier() {
  return new TFileCopyClass(CopySettings, this);
}

bool tSyncProfileRun::CopiesOneAtATime() const {
  return Copiers.size() > size_t(std::max<int32_t>(MaxParallelCopiers, 1));
}

void tSyncProfileRun::HandleDoneCopiersInTurn(bool KeepNewestForOverlap) {
  // Each round handles the oldest finished row; the newest one waits while
  // another copier is free for the next row, so that its result is handled
  // while that copy runs.
  for (size_t Round = 0; Round <= Copiers.size(); ++Round) {
    TFileCopyClass* Oldest = nullptr;
    size_t Done = 0;
    bool Free = false, Busy = false;
    for (const auto& P : Copiers) {
      TFileCopyClass* C = P.get();
      if (!C) continue;
      const tCopierStates S = C->CopierState.load();
      if (S == csDone) {
        ++Done;
        if (!Oldest || C->PoolTurn < Oldest->PoolTurn) Oldest = C;
      } else if (IsFree(*C)) {
        Free = true;
      } else if (IsBusy(S)) {
        Busy = true;
      }
    }
    if (!Oldest || (KeepNewestForOverlap && Done == 1 && Free && !Busy)) return;
    // Seen done only after the scan passed it, an earlier row is found by
    // the next round.
    if (CopiesOneAtATime() && EarlierRowOut(Copiers, *Oldest)) continue;
    PerformStuffAfterCopying(Oldest, true, Oldest->PFileRec, Oldest->ResultCode.load());
    if (Oldest->CopierState.load() == csDone) return; // left to the caller's loop
  }
}

uint64_t tSyncProfileRun::TakeCopyTurn() {
  if (!CopiesOneAtATime()) return 0;
  const std::lock_guard<std::mutex> Lock(CopyTurnMutex);
  return ++CopyTurnsGiven;
}

bool tSyncProfileRun::CopyTurnReached(uint64_t Turn, uint32_t Ms) {
  static_assert(size_t(ObjectsOfOneCopier) < CopyTurnSlots);
  const auto Reached = [&] {
    const std::lock_guard<std::mutex> Lock(CopyTurnMutex);
    return CopyTurnsEnded + 1 >= Turn;
  };
  if (Reached()) return true;
  // A wake left in the slot by an earlier turn only makes it look again.
  const auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms);
  for (auto Now = std::chrono::steady_clock::now(); Now < End;
       Now = std::chrono::steady_clock::now()) {
    const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(End - Now).count();
    (void)CopyTurnWakes[Turn % CopyTurnSlots].WaitFor(uint32_t(std::max<int64_t>(Left, 1)));
    if (Reached()) return true;
  }
  return false;
}

void tSyncProfileRun::EndCopyTurn(uint64_t Turn) {
  {
    const std::lock_guard<std::mutex> Lock(CopyTurnMutex);
    // A turn that started after an abort may end before the one ahead of it.
    CopyTurnsEnded = std::max(CopyTurnsEnded, Turn);
  }
  // After an abort a turn may end out of order; a thread whose wake is
  // missed so sees its turn within its next round.
  CopyTurnWakes[(Turn + 1) % CopyTurnSlots].SetEvent();
}

void tSyncProfileRun::AllocateCopiers() {
  {
    // The copiers of an earlier pool have ended: none of their turns is
    // waited for.
    const std::lock_guard<std::mutex> TurnLock(CopyTurnMutex);
    CopyTurnsEnded = CopyTurnsGiven;
  }
  {
    TCriticalSectionLock Lock(CopiersCritSect.get());
    int32_t N = std::max<int32_t>(MaxParallelCopiers, 1);
    // One copier copies one row at a time; further objects take the next
    // rows while the first copies (reading their sources ahead) and start
    // them in turn, while the run's thread handles the previous row's
    // result: the copying never waits for the run's thread. Only where
    // nothing else ties a copier to a connection or a tool of its own.
    if (N == 1 && !LeftisFTP && !RightIsFTP && !GlobalTM && ExternalCopyingTool.empty())
      N = ObjectsOfOneCopier;
    Copiers.clear();
    for (int32_t I = 0; I < N; ++I) {
      std::unique_ptr<TFileCopyClass> C(NewPoolCopier());
      C->RunSeparateThread = true;
      C->BufSize = GlobalFileCopier ? GlobalFileCopier->BufSize : 0;
      Copiers.push_back(std::move(C));
    }
  }
  ThreadAvailableEvent.ResetEvent();
}

void tSyncProfileRun::FreeCopiers() {
  Checkpoint("FreeCop 1");
  std::vector<std::unique_ptr<TFileCopyClass>> Old;
  {
    // Also from the destructor, after a failed construction: no lock then.
    TCriticalSectionLock Lock(CopiersCritSect.get());
    Checkpoint("FreeCop 2");
    Old.swap(Copiers);
    for (auto& C : AbandonedCopiers)
      Old.push_back(std::move(C));
    AbandonedCopiers.clear();
  }
  Checkpoint("FreeCop 3");
  // Each thread is ended and seen to end before its copier is freed, so
  // that nothing of the copier is freed under a running thread.
  for (auto& C : Old)
    if (C) (void)C->StopThread(CopierAbortGraceMs);
  Checkpoint("FreeCop 4");
  for (auto& C : Old)
    C.reset();
  Checkpoint("FreeCop X");
}

bool tSyncProfileRun::CopierThreadDied(TFileCopyClass* C) const {
  TCopyThread* T = C->TheThread.load();
  if (!T || !T->Finished()) return false;
  // The thread sets csDone or csStopped before it ends; any other state
  // seen after its end was left by a thread that died.
  const tCopierStates S = C->CopierState.load();
  return S != csDone && S != csStopped && S != csReady && S != csNotStarted;
}

void tSyncProfileRun::CopyRemainingFilesOfTool(TFileCopyClass* C, int Which) {
  if (C && (!C->UploadWindowRows.empty() || !C->UploadWindowRan.empty())) C->FlushUploadWindow();
  if (!C || !C->ExternalToolManager) return;
  TExternalToolManager& M = *C->ExternalToolManager;
  if (M.Queued(true) == 0 && M.Queued(false) == 0) return;
  if (NoMoreExternalCopying) {
    // A tool switched off is not run again for what it still holds.
    bool OtherFilesFailed = false;
    M.TakeBackQueued(OtherFilesFailed);
    if (OtherFilesFailed) RepeatPassForExternalTool(M.MaxFailures() < INT32_MAX);
    return;
  }
  ToolFlushed(M,
              M.CopyRemainingFiles([this] { return DoEnquireAborting(false, false); },
                                   [](const UnicodeString& L) {
                                     if (ThreadRunLogOpen()) ThreadLogLine(L);
                                   }),
              Which);
}

void tSyncProfileRun::ToolFlushed(TExternalToolManager& M, int64_t Result, int Which) {
  if (Result == 0 || !M.FallBack()) return;
  // The files that failed were taken back: the pass is done again, by the
  // copiers themselves.
  NeedToRepeatThisPass = true;
  NoMoreExternalCopying = true;
  if (ThreadRunLogOpen())
    ThreadLogLine(u"Disabling the external copying tool due to errors copying the remaining "
                  u"files (" +
                  IntToStr(int64_t(Which)) + u").");
}

void tSyncProfileRun::FlushIdleCopiersTools() {
  if (NoMoreExternalCopying) return;
  std::vector<TFileCopyClass*> Idle;
  for (const std::unique_ptr<TFileCopyClass>& C : Copiers) {
    if (!C) continue;
    // A busy copier's tool is its own: looked at only once it is idle.
    const tCopierStates S = C->CopierState.load();
    if (!(S == csReady || S == csStopped || S == csNotStarted) || !C->ExternalToolManager) continue;
    const TExternalToolManager& M = *C->ExternalToolManager;
    if (M.Queued(true) + M.Queued(false) > 0) Idle.push_back(C.get());
  }
  // One alone is flushed as it is served.
  if (Idle.size() < 2) return;
  Checkpoint("FlushTools");
  std::vector<int64_t> Results(Idle.size(), 0);
  // Each thread's log lines, written to the run's log in the copiers'
  // order once all are done.
  std::vector<std::unique_ptr<TTravLogBuffer>> Lines;
  std::vector<std::thread> Threads;
  const bool Logging = ThreadRunLogOpen();
  for (size_t K = 0; K < Idle.size(); ++K) {
    Lines.push_back(std::make_unique<TTravLogBuffer>());
    TTravLogBuffer* Buffer = Lines.back().get();
    TExternalToolManager* M = Idle[K]->ExternalToolManager.get();
    int64_t* Result = &Results[K];
    Threads.emplace_back([this, Buffer, M, Result, Logging] {
      EnterCopyThread();
      if (Logging) ThreadRunLogOpen() = Buffer->Attach(ThreadRunLog());
      try {
        *Result = M->CopyRemainingFiles([this] { return DoEnquireAborting(false, false); },
                                        [](const UnicodeString& L) { ThreadLogLine(L); });
      } catch (const std::exception& E) {
        ThreadLogLine(u"The external copying tool's last files failed: " +
                      UTF8DecodeLenient(E.what()));
        *Result = 1;
      } catch (...) {
        *Result = 1;
      }
      EndRunThreadLogs(true);
    });
  }
  for (std::thread& T : Threads)
    T.join();
  for (size_t K = 0; K < Idle.size(); ++K) {
    Lines[K]->FlushTo(ThreadRunLogOpen() ? &ThreadRunLog() : nullptr);
    ToolFlushed(*Idle[K]->ExternalToolManager, Results[K], 1);
  }
}

bool tSyncProfileRun::ServeCopier(size_t Slot, bool FreeThreads, bool AfterAbort) {
  TFileCopyClass* C = Copiers[Slot].get();
  if (!C) return true;
  for (int Round = 0; Round < 4; ++Round) {
    const tCopierStates S = C->CopierState.load();
    switch (S) {
    case csNotStarted:
    case csStopped:
      CopyRemainingFilesOfTool(C, 1);
      return true;
    case csReady:
      if (FreeThreads && C->TheThread.load()) {
        C->CopierState = csDoStop;
        if (C->ContinueEvent) C->ContinueEvent->SetEvent();
        return false;
      }
      CopyRemainingFilesOfTool(C, 1);
      return true;
    case csDone:
      if (CopiesOneAtATime() && EarlierRowOut(Copiers, *C)) return false;
      PerformStuffAfterCopying(C, true, C->PFileRec, C->ResultCode.load());
      continue; // looked at again: now normally csReady
    case csProblem:
      HandleCopierProblem(C);
      return false;
    case csWarning:
      ShowCopierWarning(C);
      return false;
    case csDecision:
      GetCopierDecision(C);
      return false;
    case csChoice:
      GetCopierChoice(C);
      return false;
    case csBusy:
    case csDoStop:
      if (CopierThreadDied(C) || AfterAbort) {
        // The item is closed here, once: a dead thread cannot report it,
        // and after the grace time of an abort it is not waited for.
        TFileListEntry* Rec = C->PFileRec;
        const int64_t Code = CopierThreadDied(C) ? ResultCopierDied : 217;
        if (ThreadRunLogOpen())
          ThreadLogLine(u"Copier " + IntToStr(int64_t(Slot)) +
                        (Code == 217 ? u" did not finish after the abort"
                                     : u" ended without reporting its item"));
        const bool Died = CopierThreadDied(C);
        // Nothing waits for the turn of a row that is closed here.
        if (C->CopyTurn) EndCopyTurn(C->CopyTurn);
        if (S == csBusy && Rec) {
          if (Died) {
            C->ResultCode = Code;
            C->CopierState = csDone;
            PerformStuffAfterCopying(C, false, Rec, Code);
          } else {
            // The thread still owns the copier's fields.
            PerformStuffAfterCopying(nullptr, false, Rec, Code);
          }
        }
        // A copier given up on while its thread still runs leaves the pool:
        // what it reports later is not collected a second time.
        if (!Died && C->TheThread.load()) {
          // The status display reads the pool under the same lock.
          TCriticalSectionLock Lock(CopiersCritSect.get());
          AbandonedCopiers.push_back(std::move(Copiers[Slot]));
          return true;
        }
        C->CopierState = csStopped;
        return true;
      }
      return false;
    }
  }
  return false;
}

void tSyncProfileRun::ShowCopierWarning(TFileCopyClass* TheFileCopier) {
  TFileCopyClass& C = *TheFileCopier;
  try {
    if (IsMainThread && !C.CurrentWarning.empty()) WarnUser(C.CurrentWarning);
  } catch (...) {
    // The copier goes on whatever became of the message.
  }
  C.CopierState = csBusy;
  if (C.ContinueEvent) C.ContinueEvent->SetEvent();
}

void tSyncProfileRun::AttendAllCopiersDone(bool FreeThreads, const UnicodeString& AMsg) {
  Checkpoint("AACD");
  DebugLine(*this, u" AttendAllCopiersDone");
  if (GlobalFileCopier) {
    for (int I = 0; I < 1000 && GlobalFileCopier->CopierState.load() == csDone; ++I)
      PerformStuffAfterCopying(GlobalFileCopier.get(), false, GlobalFileCopier->PFileRec,
                               GlobalFileCopier->ResultCode.load());
  }
  if (!Copiers.empty() && int32_t(Copiers.size()) >= std::max<int32_t>(MaxParallelCopiers, 1)) {
    DebugLine(*this, u" Length(Copiers)=MaxParallelCopiers");
    uint64_t AbortSeenAt = 0, LastStatusTick = 0;
    for (;;) {
      const bool Aborting = DoEnquireAborting(false, false);
      if (Aborting && AbortSeenAt == 0) AbortSeenAt = GetTickCount64();
      const bool GiveUp = Aborting && GetTickCount64() - AbortSeenAt >= CopierAbortGraceMs;
      size_t Finished = 0;
      HandleDoneCopiersInTurn(false);
      if (!Aborting) FlushIdleCopiersTools();
      for (size_t K = 0; K < Copiers.size(); ++K)
        if (ServeCopier(K, FreeThreads, GiveUp)) ++Finished;
      if (Finished == Copiers.size()) break;
      ShowStatusWhileWaiting(LastStatusTick);
      if (Copiers.size() > 1 && !AMsg.empty()) NotifyProcessingFile(AMsg, nullptr);
      if (IsMainThread) MightProcessMessages();
      Checkpoint("Still Copying");
      ThreadAvailableEvent.WaitFor(CopierWaitMs);
      if (IsMainThread) MightProcessMessages();
    }
  }
  if (GlobalFileCopier) CopyRemainingFilesOfTool(GlobalFileCopier.get(), 2);
  Checkpoint("AACDX");
}

void tSyncProfileRun::GetCopierChoice(TFileCopyClass* TheFileCopier) {
  TFileCopyClass& C = *TheFileCopier;
  C.CurrentProblemHandlingCode = C.CurrentDefaultChoice;
  C.CopierState = csBusy;
  if (C.ContinueEvent) C.ContinueEvent->SetEvent();
}

void tSyncProfileRun::GetCopierDecision(TFileCopyClass* TheFileCopier) {
  TFileCopyClass& C = *TheFileCopier;
  bool Answer = C.CurrentDefault;
  try {
    if (IsMainThread)
      Answer = GlobalGetDecision(C.CurrentWarning, u"Bitte bestätigen", C.CurrentDefault,
                                 C.CurrentCanCancel, C.CurrentTimeout, true);
  } catch (...) {
    C.CurrentDecision = C.CurrentDefault;
    C.CopierState = csBusy;
    if (C.ContinueEvent) C.ContinueEvent->SetEvent();
    throw;
  }
  C.CurrentDecision = Answer;
  C.CopierState = csBusy;
  if (C.ContinueEvent) C.ContinueEvent->SetEvent();
}

void tSyncProfileRun::MightProcessMessages() {
  const int64_t Tick = int64_t(GetTickCount64());
  if (IsMainThread && Tick - LastProcessMsgTick > 50) {
    LastProcessMsgTick = Tick;
    const uint32_t Err = GetLastError();
    Application()->ProcessMessages();
    SetLastError(Err);
  }
  if (ThreadRunLogOpen()) {
    // The log keeps its own flush time; flushing more often costs little.
    static thread_local int64_t LastFlush = 0;
    if (Tick - LastFlush > 30000) {
      LastFlush = Tick;
      ThreadRunLog().Flush();
    }
  }
}

void tSyncProfileRun::MakeSureFTPConnectionIsAvailableToThisThread() {
  if (!UsingThreads || CopiersNeedSeparateFTPTravs) return;
  DebugLine(*this, u": Ensuring Availability");
  tQVFolderTraverse* L = nullptr;
  tQVFolderTraverse* R = nullptr;
  (void)GetFileCopier(L, R, true, true, 0);
}

bool tSyncProfileRun::AskForEncryptionPassword() {
  const UnicodeString S =
      GlobalGetInputText(u"Bitte geben Sie das Passwort für die Entschlüsselung an", 64, true);
  EncryptionPassword = S;
  return !S.empty();
}

TFileCopyClass* tSyncProfileRun::GetFileCopier(tQVFolderTraverse*& TheLeftTrav,
                                               tQVFolderTraverse*& TheRightTrav, bool forL2R,
                                               bool forVariousActions, int64_t ASrcSiz) {
  (void)forL2R, (void)ASrcSiz;
  Checkpoint("GFC1");
  const int64_t Start = QueryPerformanceCounter();
  if (LastGotCopierPF >= 1) BetweenGetCopierPF += Start - LastGotCopierPF;
  DebugLine(*this, u": Get File Copier");
  TheLeftTrav = LeftTraverser;
  TheRightTrav = RightTraverser;
  uint64_t LastStatusTick = 0;
  TFileCopyClass* Result = nullptr;
  if (!UsingThreads) {
    Result = GlobalFileCopier.get();
    if (Result && !Result->UploadWindowRan.empty()) Result->FinishUploadWindow();
  } else {
    {
      TCriticalSectionLock Lock(CopiersCritSect.get());
      if (Copiers.empty()) AllocateCopiers();
    }
    const bool External = (!forVariousActions && GlobalTM) ||
                          ExternalCopyingTool == "rsync_ssh_internal" ||
                          ExternalCopyingTool == "rsync_direct_internal";
    const size_t Reserved = size_t(std::max<int32_t>(ThreadsReservedForExternalTool, 0));
    // A copier without a connection of its own yet, while the connection
    // opened for it still logs in, is passed over as long as another copier
    // has one: its connect would hold the rows back from every copier.
    const auto WaitsForItsConnection = [&](const TFileCopyClass& C) {
      if (!CopiersNeedSeparateFTPTravs) return false;
      const auto Opening = [&](bool Left) {
        if (!(Left ? LeftisFTP : RightIsFTP)) return false;
        if (Left ? C.PrivateLeftTraverser.get() : C.PrivateRightTraverser.get()) return false;
        bool Other = false;
        for (const auto& P : Copiers)
          Other =
              Other || (P && P.get() != &C &&
                        (Left ? P->PrivateLeftTraverser.get() : P->PrivateRightTraverser.get()));
        tQVFolderTraverse* U =
            GetUnderlyingInternetTraverser(Left ? LeftTraverser : RightTraverser);
        return Other && U && U->SpareConnectionOpening();
      };
      return Opening(true) || Opening(false);
    };
    while (!Result && !DoEnquireAborting(true, true)) {
      Checkpoint("GFC2");
      const bool OneAtATime = CopiesOneAtATime();
      bool AnyBusy = false, AnyFree = false;
      if (OneAtATime) {
        HandleDoneCopiersInTurn(true);
        for (const auto& P : Copiers) {
          if (!P) continue;
          AnyBusy = AnyBusy || IsBusy(P->CopierState.load());
          AnyFree = AnyFree || IsFree(*P);
        }
      }
      size_t Count = 0;
      bool PassedOver = false;
      size_t Slot = 0;
      for (size_t K = 0; K < Copiers.size() && !Result; ++K) {
        TFileCopyClass* C = Copiers[K].get();
        if (!C) continue;
        ++Count;
        const bool Fits = Reserved == 0 || (K < Reserved) == External;
        tCopierStates S = C->CopierState.load();
        // Kept for the overlap (above): handled once the next row is out;
        // or handled after an earlier row.
        if (S == csDone && OneAtATime && ((AnyFree && !AnyBusy) || EarlierRowOut(Copiers, *C)))
          continue;
        if (S == csDone) {
          PerformStuffAfterCopying(C, true, C->PFileRec, C->ResultCode.load());
          if (!Copiers[K])
            throw Exception(u"not Assigned(Copiers[" + IntToStr(int64_t(K)) +
                            u"]) in GetFileCopier @ GFC3m.");
          S = C->CopierState.load();
          if (S == csReady) C->ResetProgressData();
        }
        switch (S) {
        case csNotStarted:
        case csReady:
        case csStopped: {
          // A stopped copier is reused only once its thread has ended. One
          // copying at a time: the copy threads take turns.
          if (!IsFree(*C) || WaitsForItsConnection(*C)) break;
          if (Fits) {
            C->ShouldUseExternalCopyingTool = External;
            Result = C;
            Slot = K;
          } else {
            PassedOver = true;
          }
          break;
        }
        case csProblem:
          HandleCopierProblem(C);
          break;
        case csWarning:
        case csDecision:
        case csChoice:
        case csBusy:
        case csDoStop:
          (void)ServeCopier(K, false, false);
          break;
        case csDone:
          break;
        }
      }
      if (!Result && MayNeedToSkipAny && PassedOver) {
        MustRepeatDueToSkippedFiles = true;
        (External ? SkippedAnyExternal : SkippedAnyDirect) = true;
        DebugLine(*this, u": Skipping a file to be copied later");
        LastGotCopierPF = QueryPerformanceCounter();
        return nullptr;
      }
      if (Count == 0) {
        Failed = true;
        throw ERunException(u"Copying has stopped - no more file copiers available");
      }
      if (!Result) {
        Checkpoint("Busy Copying");
        DebugLine(*this, u": Waiting for thread available event");
        ThreadAvailableEvent.WaitFor(CopierWaitMs);
        DebugLine(*this, u": Event triggered or 250ms timeout");
        MightProcessMessages();
        ShowStatusWhileWaiting(LastStatusTick);
        continue;
      }
      WaitPFForCopier += QueryPerformanceCounter() - Start;
      DebugLine(*this, u": File Copier OK");
      // The copier is idle: the rows of its last upload window are finished
      // before its next row.
      if (!Result->UploadWindowRan.empty()) Result->FinishUploadWindow();
      bool ConnOK = true;
      // The copiers' connections, one after another on this thread, would
      // each hold every copier up: where enough files wait for them all,
      // they are opened beside each other, by the side's connection of the
      // scan (or else the first copier's), for each copier's connect to
      // take.
      const int64_t Planned = int64_t(LeftFileCountToCopy.load()) + RightFileCountToCopy.load();
      const int32_t Wanted = int32_t(std::min<int64_t>(int64_t(Copiers.size()), Planned));
      const auto OwnConnection = [&](TSideTraverser& Own, tQVFolderTraverse*& Trav,
                                     TSideTraverser& Main, bool Left) {
        const bool First = Slot == 0 && !Own && Wanted > 1;
        bool Opened = false;
        if (First)
          if (tQVFolderTraverse* U = GetUnderlyingInternetTraverser(Main))
            Opened = U->OpenSpareConnections(Wanted);
        Trav = Left ? Result->GetPrivateLeftTraverser(int32_t(Slot))
                    : Result->GetPrivateRightTraverser(int32_t(Slot));
        if (Trav && First && !Opened)
          if (tQVFolderTraverse* U = GetUnderlyingInternetTraverser(Trav))
            U->OpenSpareConnections(Wanted - 1);
        return Trav != nullptr;
      };
      if (LeftisFTP && CopiersNeedSeparateFTPTravs)
        ConnOK = OwnConnection(Result->PrivateLeftTraverser, TheLeftTrav, LeftTraverser, true);
      if (ConnOK && RightIsFTP && CopiersNeedSeparateFTPTravs)
        ConnOK = OwnConnection(Result->PrivateRightTraverser, TheRightTrav, RightTraverser, false);
      if (!ConnOK) {
        if (Slot > 0) {
          {
            TCriticalSectionLock Lock(CopiersCritSect.get());
            Copiers[Slot].reset();
          }
          for (int32_t Col = 0; Col <= 3; ++Col)
            NotifyParallelCopyingStatus(int32_t(Slot), Col, UnicodeString());
          Result = nullptr;
          TheLeftTrav = LeftTraverser;
          TheRightTrav = RightTraverser;
          continue;
        }
        {
          TCriticalSectionLock Lock(CopiersCritSect.get());
          Copiers.resize(1);
          MaxParallelCopiers = 1;
        }
        CopiersNeedSeparateFTPTravs = false;
        Result->FreePrivateTraversers();
        TheLeftTrav = LeftTraverser;
        TheRightTrav = RightTraverser;
      }
    }
  }
  if (Result) {
    Result->ResetProgressData();
    Result->PoolTurn = ++PoolTurns;
  }
  DebugLine(*this, u": Get File Copier Done");
  LastGotCopierPF = QueryPerformanceCounter();
  Checkpoint("GFCX");
  return Result;
}
