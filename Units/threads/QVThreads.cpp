#include "QVThreads.h"

#include <sys/resource.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "Basics.h"
#include "QVCheckpoints.h"
#include "QVExceptionReport.h"
#include "QVGlobal.h"
#include "QVNiftyClasses.h"
#include "UserIO.h"

thread_local TQVThread* CurrentThreadObject = nullptr;
thread_local UnicodeString CurrentThreadName;
std::atomic<int32_t> OwnThreadCount{0};
std::atomic<int32_t> SyncableThreadCounter{1};

namespace {

// One request in the pending-call list.
struct TPendingEntry {
  TSynchronizeRecord* Record = nullptr;
  bool Queued = false;
  TSimpleEvent* Signal = nullptr; // waited calls only
};

// The synchronisation lock guards only the pending-call list; calls always
// run outside it.
std::mutex& SyncLock() {
  static auto* M = new std::mutex;
  return *M;
}
std::vector<TPendingEntry*>& Pending() {
  static auto* V = new std::vector<TPendingEntry*>;
  return *V;
}

constexpr int NiceOfPriority[] = {19, 10, 5, 0, -5, -10, -20};

UnicodeString ThreadErrorText(int ErrorCode) {
  return u"Thread Error: " + SysErrorMessage(ErrorCode) + u" (" + IntToStr(ErrorCode) + u")";
}

// Context logging of the thread unit: the entry goes to the exceptions log;
// in the main thread the exception is also reported (HandleException writes
// a fault's entry itself, so it is logged once).
void LogAndReport(std::exception_ptr E, const UnicodeString& Where) {
  if (!E) return;
  if (!IsMainThread) {
    WriteExceptionLogEntry(E, Where, nullptr);
    return;
  }
  bool Ordinary = true;
  try {
    std::rethrow_exception(E);
  } catch (const std::exception& X) {
    Ordinary = IsOrdinaryException(X);
  } catch (...) {
    Ordinary = false;
  }
  if (Ordinary || HandlingException.load()) WriteExceptionLogEntry(E, Where, nullptr);
  HandleException(E, false, Where);
}

// Fills UserIO's hand-over of decisions asked in one of our own threads.
bool RunInMainThreadImpl(const std::function<void()>& Proc) {
  TQVThread* T = CurrentThreadObject;
  if (!T) return false;
  T->Synchronize(TQVThreadMethod(Proc));
  return true;
}

const bool HookRegistered = [] {
  RunInMainThread = &RunInMainThreadImpl;
  return true;
}();

} // namespace

// Shared by the object and its thread, so a detached thread never needs the
// object to signal its end.
struct TQVThread::TControl {
  std::mutex M;
  std::condition_variable Cv;
  int SuspendCount = 1; // the start gate opens at 0
  bool PassedGate = false;
  bool TidKnown = false;
  TThreadID Tid = 0;
  bool InExecute = false;
  bool Abandoned = false; // given up by WaitFor: the object is not touched
  TSimpleEvent Ended;     // the thread function has returned
  std::atomic<uint32_t> ExitCode{0};
  std::thread Thread;
};

TQVThread::TQVThread(bool CreateSuspended, const UnicodeString& AName)
    : FName(AName), FCreateSuspended(CreateSuspended), FSuspended(CreateSuspended),
      FControl(std::make_shared<TControl>()) {
  ++OwnThreadCount;
  try {
    FControl->Thread = std::thread(&TQVThread::ThreadProc, this, FControl);
  } catch (const std::system_error& E) {
    --OwnThreadCount;
    throw EThread(u"Thread creation error: " + SysErrorMessage(E.code().value()));
  }
  FHandle = static_cast<uint64_t>(FControl->Thread.native_handle());
  std::unique_lock<std::mutex> L(FControl->M);
  FControl->Cv.wait(L, [this] { return FControl->TidKnown; });
  FThreadID = FControl->Tid;
}

TQVThread::~TQVThread() {
  const auto Ctl = FControl;
  const bool OwnThread = GetCurrentThreadId() == FThreadID;
  TerminateAndWaitFor();
  RemoveQueuedEvents(this, nullptr);
  // Another thread's worker has ended by now, also one WaitFor gave up on.
  if (Ctl->Thread.joinable()) {
    if (OwnThread)
      Ctl->Thread.detach();
    else
      Ctl->Thread.join();
  }
  FFatalException = nullptr;
  --OwnThreadCount;
}

void TQVThread::AfterConstruction() {
  if (!FCreateSuspended) Resume();
}

void TQVThread::ThreadProc(TQVThread* Self, std::shared_ptr<TControl> Ctl) {
  {
    std::unique_lock<std::mutex> L(Ctl->M);
    Ctl->Tid = GetCurrentThreadId();
    Ctl->TidKnown = true;
    Ctl->Cv.notify_all();
    Ctl->Cv.wait(L, [&] { return Ctl->SuspendCount <= 0; });
    Ctl->PassedGate = true;
    if (!Ctl->Abandoned) Ctl->InExecute = true;
  }
  const TThreadID Tid = Ctl->Tid;
  bool Abandoned = false;
  {
    std::lock_guard<std::mutex> L(Ctl->M);
    Abandoned = Ctl->Abandoned;
  }
  if (!Abandoned) {
    CurrentThreadName = Self->FName;
    if (!Self->FTerminated) {
      CurrentThreadObject = Self;
      try {
        Self->Execute();
      } catch (...) {
        std::exception_ptr E = std::current_exception();
        {
          std::lock_guard<std::mutex> L(Ctl->M);
          if (!Ctl->Abandoned) Self->FFatalException = E;
        }
        WriteExceptionLogEntry(
            E, u"QVThreads.ThreadProc(#" + IntToStr(Tid) + u"/" + CurrentThreadName + u")",
            nullptr);
      }
    }
    std::lock_guard<std::mutex> L(Ctl->M);
    Ctl->InExecute = false;
    Abandoned = Ctl->Abandoned;
  }
  bool Deleted = false;
  try {
    if (ClassThreadVars) TClassThreadVars::CleanUpThisThread();
    RemoveThreadFromCPList(false);
    if (!Abandoned) {
      const bool FreeIt = Self->FFreeOnTerminate;
      Ctl->ExitCode = static_cast<uint32_t>(Self->FReturnValue.load());
      Self->DoTerminate();
      Self->FFinished = true;
      SyncEvent().SetEvent();
      if (FreeIt) {
        Deleted = true;
        delete Self;
        RemoveThreadFromCPList(false);
      }
    }
  } catch (...) {
    std::exception_ptr E = std::current_exception();
    if (!Deleted && !Abandoned) Self->FFatalException = E;
    WriteExceptionLogEntry(
        E, u"QVThreads.ThreadProc2(#" + IntToStr(Tid) + u"/" + CurrentThreadName + u")", nullptr);
  }
  CurrentThreadName.clear();
  CurrentThreadObject = nullptr;
  Ctl->Ended.SetEvent();
}

void TQVThread::CheckThreadError(bool Success, int ErrorCode) const {
  if (!Success) throw EThread(ThreadErrorText(ErrorCode));
}

void TQVThread::Resume() {
  const auto& Ctl = FControl;
  std::lock_guard<std::mutex> L(Ctl->M);
  if (Ctl->PassedGate || Ctl->SuspendCount <= 0) return; // running: nothing to resume
  const int Previous = Ctl->SuspendCount--;
  if (Ctl->SuspendCount == 0) Ctl->Cv.notify_all();
  if (Previous == 1) FSuspended = false;
}

void TQVThread::Suspend() {
  const auto& Ctl = FControl;
  {
    std::lock_guard<std::mutex> L(Ctl->M);
    if (!Ctl->PassedGate) {
      ++Ctl->SuspendCount;
      FSuspended = true;
      return;
    }
  }
  // A running thread cannot be suspended on Linux.
  CheckThreadError(false, ENOTSUP);
}

void TQVThread::SetSuspended(bool Value) {
  if (Value == FSuspended) return;
  if (Value)
    Suspend();
  else
    Resume();
}

void TQVThread::Terminate() {
  FTerminated = true;
}

void TQVThread::TerminateAndWaitFor() {
  if (FThreadID == 0 || GetCurrentThreadId() == FThreadID) return;
  if (FFinished) {
    // WaitFor may have given up on a thread still in Execute, which uses
    // this object: end it and wait for it before the object goes.
    bool Abandoned;
    {
      std::lock_guard<std::mutex> L(FControl->M);
      Abandoned = FControl->Abandoned;
    }
    if (Abandoned) {
      Terminate();
      try {
        WaitUntilEnded(0);
      } catch (...) {
      }
    }
    return;
  }
  Terminate();
  {
    // However often it was suspended: let it run to its end.
    std::lock_guard<std::mutex> L(FControl->M);
    FControl->SuspendCount = 0;
    FControl->Cv.notify_all();
  }
  try {
    WaitFor();
  } catch (...) {
  }
}

uint32_t TQVThread::WaitFor() {
  if (GetCurrentThreadId() == FThreadID) CheckThreadError(false, EDEADLK);
  return WaitUntilEnded(FStopTimeout);
}

uint32_t TQVThread::WaitUntilEnded(int32_t Limit) {
  const auto Ctl = FControl;
  if (!IsCurrentThreadMain()) {
    Ctl->Ended.WaitFor(INFINITE);
    return Ctl->ExitCode;
  }
  const int64_t Start = TickCount64Offset();
  for (;;) {
    int Index = -1;
    TWaitResult R = WaitForAnyEvent({&Ctl->Ended, &SyncEvent()}, 100, &Index);
    if (R == wrError || R == wrAbandoned) CheckThreadError(false, EINVAL);
    if (R == wrSignaled && Index == 0) break;
    if (R == wrSignaled) {
      // Both main-thread queues: a thread we wait for may wait on either.
      try {
        ::CheckSynchronize(0);
      } catch (...) {
        LogAndReport(std::current_exception(), u"QVThreads.WaitFor");
      }
      QVCheckSynchronize(0);
    }
    if (Limit > 0 && TickCount64Offset() - Start >= Limit) {
      std::lock_guard<std::mutex> L(Ctl->M);
      if (!Ctl->PassedGate || Ctl->InExecute) {
        // No thread can be killed safely here: give it up instead. A thread
        // still at its gate leaves without running anything.
        Ctl->Abandoned = true;
        Ctl->SuspendCount = 0;
        Ctl->Cv.notify_all();
        Ctl->ExitCode = 0;
        FFinished = true;
        break;
      }
      // Already past Execute: its end follows shortly.
    }
  }
  return Ctl->ExitCode;
}

void TQVThread::RunRecord(TSynchronizeRecord& Rec, bool QueuedCall) {
  if (IsCurrentThreadMain()) {
    Rec.FMethod();
    return;
  }
  TSimpleEvent Signal;
  TPendingEntry StackEntry;
  TPendingEntry* Entry = QueuedCall ? new TPendingEntry : &StackEntry;
  Entry->Record = &Rec;
  Entry->Queued = QueuedCall;
  Entry->Signal = QueuedCall ? nullptr : &Signal;
  {
    std::lock_guard<std::mutex> L(SyncLock());
    Pending().push_back(Entry);
    SyncEvent().SetEvent();
    if (WakeMainThread) WakeMainThread(Rec.FThread);
  }
  if (QueuedCall) return;
  Signal.WaitFor(INFINITE);
  if (Rec.FSynchronizeException) std::rethrow_exception(Rec.FSynchronizeException);
}

void TQVThread::Synchronize(TQVThreadMethod AMethod) {
  // A record of the call's own, so calls from several threads never share.
  TSynchronizeRecord Rec;
  Rec.FThread = this;
  Rec.FMethod = std::move(AMethod);
  RunRecord(Rec, false);
}

void TQVThread::Synchronize(TQVThread* AThread, TQVThreadMethod AMethod) {
  if (AThread) {
    AThread->Synchronize(std::move(AMethod));
    return;
  }
  TSynchronizeRecord Rec;
  Rec.FMethod = std::move(AMethod);
  RunRecord(Rec, false);
}

void TQVThread::StaticSynchronize(TQVThread* AThread, TQVThreadMethod AMethod) {
  Synchronize(AThread, std::move(AMethod));
}

void TQVThread::Queue(TQVThread* AThread, TQVThreadMethod AMethod) {
  try {
    auto Rec = std::make_unique<TSynchronizeRecord>();
    Rec->FThread = AThread;
    Rec->FMethod = std::move(AMethod);
    if (IsCurrentThreadMain()) {
      Rec->FMethod(); // runs at once; the record goes with it
      return;
    }
    RunRecord(*Rec, true);
    Rec.release(); // QVCheckSynchronize frees it
  } catch (...) {
    LogAndReport(std::current_exception(), u"QVThreads.Queue");
  }
}

void TQVThread::StaticQueue(TQVThread* AThread, TQVThreadMethod AMethod) {
  Queue(AThread, std::move(AMethod));
}

void TQVThread::RemoveQueuedEvents(TQVThread* AThread, const TQVThreadMethod* AMethod) {
  std::lock_guard<std::mutex> L(SyncLock());
  auto& List = Pending();
  for (size_t i = List.size(); i-- > 0;) {
    TPendingEntry* E = List[i];
    if (!E->Queued) continue;
    const bool Match = (AThread && E->Record->FThread == AThread) ||
                       (AMethod && E->Record->FMethod.SameMethod(*AMethod));
    if (!Match) continue;
    delete E->Record;
    delete E;
    List.erase(List.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

TThreadPriority TQVThread::GetPriority() const {
  errno = 0;
  const int Nice = getpriority(PRIO_PROCESS, static_cast<id_t>(FThreadID));
  if (Nice == -1 && errno != 0) CheckThreadError(false, errno);
  for (int i = tpIdle; i <= tpTimeCritical; ++i)
    if (NiceOfPriority[i] == Nice) return static_cast<TThreadPriority>(i);
  return tpNormal;
}

void TQVThread::SetPriority(TThreadPriority Value) {
  if (Value < tpIdle || Value > tpTimeCritical) Value = tpNormal;
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(FThreadID), NiceOfPriority[Value]) == 0) return;
  // Raising the priority needs a privilege we usually lack: left undone.
  if (errno == EACCES || errno == EPERM) return;
  CheckThreadError(false, errno);
}

void TQVThread::DoTerminate() {
  if (!FOnTerminate) return;
  try {
    Synchronize(MakeMethod(this, &TQVThread::CallOnTerminate));
  } catch (...) {
    WriteExceptionLogEntry(std::current_exception(),
                           u"QVThreads.CallOnTerminate(#" + IntToStr(GetCurrentThreadId()) + u"/" +
                               FName + u")",
                           nullptr);
  }
}

void TQVThread::CallOnTerminate() {
  try {
    if (FOnTerminate) FOnTerminate(this);
  } catch (...) {
    LogAndReport(std::current_exception(), u"QVThreads.CallOnTerminate(#" +
                                               IntToStr(GetCurrentThreadId()) + u"/" + FName +
                                               u")");
  }
}

// ---------------------------------------------------------------------------

bool QVCheckSynchronize(int32_t Timeout) {
  if (!IsMainThread) {
    if (IsDebuggerPresent())
      throw EThread(u"CheckSynchronize called from thread $" + UTF8Decode([] {
                      char B[32];
                      std::snprintf(B, sizeof B, "%x", static_cast<unsigned>(GetCurrentThreadId()));
                      return std::string(B);
                    }()) +
                    u", which is NOT the main thread");
    return false;
  }
  bool Result = false;
  try {
    if (Timeout < 1) {
      SyncEvent().ResetEvent();
    } else if (SyncEvent().WaitFor(100) == wrSignaled) {
      SyncEvent().ResetEvent();
    }
    std::vector<TPendingEntry*> List;
    {
      std::lock_guard<std::mutex> L(SyncLock());
      List.swap(Pending());
    }
    Result = !List.empty();
    for (size_t i = 0; i < List.size(); ++i) {
      TPendingEntry* E = List[i];
      try {
        E->Record->FMethod();
      } catch (...) {
        if (E->Queued) {
          // The run ends here; the calls behind stay pending for the next
          // run, so no waiting thread is left behind.
          {
            std::lock_guard<std::mutex> L(SyncLock());
            auto& P = Pending();
            P.insert(P.begin(), List.begin() + static_cast<std::ptrdiff_t>(i) + 1, List.end());
            if (!P.empty()) SyncEvent().SetEvent();
          }
          List.clear();
          std::exception_ptr X = std::current_exception();
          delete E->Record;
          delete E;
          std::rethrow_exception(X);
        }
        E->Record->FSynchronizeException = std::current_exception();
        LogAndReport(E->Record->FSynchronizeException,
                     u"QVThreads.CheckSynchronize1(#" + IntToStr(GetCurrentThreadId()) + u")");
      }
      if (E->Queued) {
        delete E->Record;
        delete E;
      } else {
        E->Signal->SetEvent();
      }
    }
  } catch (...) {
    LogAndReport(std::current_exception(), u"QVThreads.CheckSynchronize (2)");
  }
  return Result;
}

int32_t QVPendingSyncCount() {
  std::lock_guard<std::mutex> L(SyncLock());
  return static_cast<int32_t>(Pending().size());
}

// ---------------------------------------------------------------------------

TSyncableThread::TSyncableThread(bool CreateSuspended) : TThread(CreateSuspended) {
  ++SyncableThreadCounter;
}

TSyncableThread::~TSyncableThread() {
  if (FCounted.exchange(false)) --SyncableThreadCounter;
}

void TSyncableThread::Synchronize(TThreadMethod AMethod) {
  if (IsMainThread) {
    AMethod();
    return;
  }
  TThread::Synchronize(std::move(AMethod));
}

void TSyncableThread::DoTerminate() {
  if (FCounted.exchange(false)) --SyncableThreadCounter;
  TThread::DoTerminate();
}

// ---------------------------------------------------------------------------

void InitQVThreads() {
  Checkpoint("QVThreads ini");
  (void)HookRegistered;
  RunInMainThread = &RunInMainThreadImpl;
  Checkpoint("QVThreads ini done");
}

void FinalizeQVThreads() {
  if (RunInMainThread.load() == &RunInMainThreadImpl) RunInMainThread = nullptr;
}
