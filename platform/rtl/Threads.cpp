#include "Threads.h"

#include <sys/resource.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <system_error>

// Set while the program loads, in the thread that loads it; before the
// ordinary static objects so their start-up code sees it.
std::atomic<TThreadID> MainThreadID __attribute__((init_priority(101))){GetCurrentThreadId()};
TNotifyEvent WakeMainThread __attribute__((init_priority(101)));

void SetMainThreadId(TThreadID Id) {
  MainThreadID = Id;
}

bool IsCurrentThreadMain() {
  return GetCurrentThreadId() == MainThreadID.load();
}

namespace {

// A waiting Synchronize caller's side of its entry.
struct TSyncWait {
  std::mutex Mutex;
  std::condition_variable Cond;
  bool Done = false;
  std::exception_ptr Error;
};

struct TSyncEntry {
  TThread* Thread;
  TThreadMethod Method;
  std::shared_ptr<TSyncWait> Wait; // null for queued calls
};

// Items: calls not yet taken by a CheckSynchronize run. Running: the batch a
// run has taken and not yet executed; kept here (not on the run's stack) so
// RemoveQueuedEvents can still drop queued calls of a thread freed meanwhile.
struct TSyncQueue {
  std::mutex Mutex;
  std::deque<TSyncEntry> Items;
  std::deque<TSyncEntry> Running;
};

// Never destroyed: worker threads may still queue while the program exits.
TSyncQueue& SyncQueue() {
  static TSyncQueue* Q = new TSyncQueue;
  return *Q;
}

thread_local TThread* CurrentThreadObj = nullptr;

constexpr int kNiceOf[] = {19, 10, 5, 0, -5, -10, -20};

void Enqueue(TThread* AThread, TThreadMethod Method, bool Wait) {
  std::shared_ptr<TSyncWait> W;
  if (Wait) W = std::make_shared<TSyncWait>();
  {
    TSyncQueue& Q = SyncQueue();
    std::lock_guard<std::mutex> Guard(Q.Mutex);
    Q.Items.push_back(TSyncEntry{AThread, std::move(Method), W});
    SyncEvent().SetEvent();
    if (WakeMainThread) WakeMainThread(AThread);
  }
  if (W) {
    std::exception_ptr Error;
    {
      std::unique_lock<std::mutex> Lock(W->Mutex);
      W->Cond.wait(Lock, [&] { return W->Done; });
      // Taken out so that the exception object lives and dies in this thread.
      Error = std::move(W->Error);
    }
    if (Error) std::rethrow_exception(Error);
  }
}

void RaiseThreadError(int Err) {
  throw EThread(U("Thread Error: ") + SysErrorMessage(Err) + u" (" + IntToStr(Err) + u")");
}

} // namespace

TEvent& SyncEvent() {
  static TEvent* E = new TEvent(true, false);
  return *E;
}

bool CheckSynchronize(int TimeoutMs) {
  if (!IsCurrentThreadMain()) return false;
  TEvent& Ev = SyncEvent();
  if (TimeoutMs > 0) {
    if (Ev.WaitFor(static_cast<uint32_t>(TimeoutMs)) == wrSignaled) Ev.ResetEvent();
  } else {
    Ev.ResetEvent();
  }
  TSyncQueue& Q = SyncQueue();
  bool Found = false;
  {
    std::lock_guard<std::mutex> Guard(Q.Mutex);
    Found = !Q.Items.empty() || !Q.Running.empty();
    for (auto& E : Q.Items)
      Q.Running.push_back(std::move(E));
    Q.Items.clear();
  }
  for (;;) {
    TSyncEntry Entry;
    {
      std::lock_guard<std::mutex> Guard(Q.Mutex);
      if (Q.Running.empty()) break;
      Entry = std::move(Q.Running.front());
      Q.Running.pop_front();
    }
    if (Entry.Wait) {
      std::exception_ptr Error;
      try {
        Entry.Method();
      } catch (...) {
        Error = std::current_exception();
      }
      std::lock_guard<std::mutex> WG(Entry.Wait->Mutex);
      Entry.Wait->Error = std::move(Error);
      Entry.Wait->Done = true;
      Entry.Wait->Cond.notify_all();
    } else {
      try {
        Entry.Method();
      } catch (...) {
        // The rest of the batch stays pending for the next run.
        Ev.SetEvent();
        throw;
      }
    }
  }
  return Found;
}

struct TThread::TStartHandshake {
  std::mutex Mutex;
  std::condition_variable Cond;
  bool Go = false;
  bool Running = false;
};

TThread::TThread(bool CreateSuspended) : FCreateSuspended(CreateSuspended) {}

TThread::~TThread() {
  if (FStarted.load()) {
    if (FThread.joinable() && FThread.get_id() == std::this_thread::get_id()) {
      FThread.detach(); // freeing itself at its end
    } else {
      Terminate();
      WaitForEnd(true);
    }
  }
  RemoveQueuedEvents(this);
}

void TThread::AfterConstruction() {
  if (!FCreateSuspended.load() && !FStarted.load()) StartThread();
}

void TThread::Start() {
  if (FStarted.load()) throw EThread(U("Cannot call Start on a running or finished thread"));
  StartThread();
}

void TThread::Resume() {
  if (!FStarted.load()) StartThread();
}

void TThread::SetSuspended(bool Value) {
  if (Value == Suspended()) return;
  if (!Value)
    Resume();
  else
    throw EThread(U("A running thread cannot be suspended"));
}

void TThread::StartThread() {
  bool Expected = false;
  if (!FStarted.compare_exchange_strong(Expected, true)) return;
  TStartHandshake HS;
  std::unique_lock<std::mutex> Lock(HS.Mutex);
  try {
    FThread = std::thread(&TThread::ThreadProc, this, &HS);
  } catch (const std::system_error& E) {
    FStarted = false;
    throw EThread(U("Thread creation error: ") + U(E.what()));
  }
  FHandle = static_cast<uint64_t>(FThread.native_handle());
  // The new thread waits for Go, so it cannot end (and free itself) before
  // FThread and FHandle are stored; we wait until its id is known.
  HS.Go = true;
  HS.Cond.notify_all();
  HS.Cond.wait(Lock, [&] { return HS.Running; });
}

void TThread::ThreadProc(TThread* Self, TStartHandshake* HS) {
  {
    std::unique_lock<std::mutex> Lock(HS->Mutex);
    HS->Cond.wait(Lock, [&] { return HS->Go; });
    Self->FThreadID = GetCurrentThreadId();
    // A priority chosen before the start is in force once Start returns.
    const int Prio = Self->FPriority.load();
    if (Prio != tpNormal) setpriority(PRIO_PROCESS, Self->FThreadID.load(), kNiceOf[Prio]);
    HS->Running = true;
    HS->Cond.notify_all();
  }
  // HS belongs to the starter and is gone from here on.
  CurrentThreadObj = Self;
  if (!Self->Terminated()) {
    try {
      Self->Execute();
    } catch (...) {
      Self->FFatalException = std::current_exception();
    }
  }
  const bool FreeIt = Self->FFreeOnTerminate.load();
  try {
    Self->DoTerminate();
  } catch (...) {
    if (!Self->FFatalException) Self->FFatalException = std::current_exception();
  }
  Self->FFinished = true;
  CurrentThreadObj = nullptr;
  if (FreeIt) {
    delete Self;
  } else {
    // From here the owner may free the object (its destructor joins us).
    Self->FFinishedEvent.SetEvent();
  }
  SyncEvent().SetEvent();
}

void TThread::Terminate() {
  FTerminated = true;
}

void TThread::WaitForEnd(bool InDestructor) {
  if (IsCurrentThreadMain()) {
    TEvent& Sync = SyncEvent();
    for (;;) {
      int Index = -1;
      const TWaitResult R = WaitForAnyEvent({&FFinishedEvent, &Sync}, 100, &Index);
      if (R == wrSignaled && Index == 0) break;
      if (InDestructor) {
        try {
          CheckSynchronize(0);
        } catch (...) {
          // A destructor cannot pass it on; the queued call is dropped.
        }
      } else {
        CheckSynchronize(0);
      }
    }
  } else {
    FFinishedEvent.WaitFor(INFINITE);
  }
  std::lock_guard<std::mutex> Guard(FJoinLock);
  if (FThread.joinable()) FThread.join();
}

uint32_t TThread::WaitFor() {
  if (FFreeOnTerminate.load()) throw EThread(U("Cannot call WaitFor on a FreeOnTerminate thread"));
  if (!FStarted.load()) throw EThread(U("Cannot wait for a thread that was never started"));
  if (FThreadID.load() == GetCurrentThreadId()) throw EThread(U("A thread cannot wait for itself"));
  WaitForEnd(false);
  return static_cast<uint32_t>(FReturnValue.load());
}

TThreadPriority TThread::Priority() const {
  if (FStarted.load() && !FFinished.load()) {
    errno = 0;
    const int Nice = getpriority(PRIO_PROCESS, FThreadID.load());
    if (errno == 0) {
      for (int P = tpIdle; P <= tpTimeCritical; ++P)
        if (kNiceOf[P] == Nice) return static_cast<TThreadPriority>(P);
      return tpNormal;
    }
  }
  return static_cast<TThreadPriority>(FPriority.load());
}

bool SetCallingThreadPriority(TThreadPriority Value) {
  if (Value < tpIdle || Value > tpTimeCritical) Value = tpNormal;
  return setpriority(PRIO_PROCESS, GetCurrentThreadId(), kNiceOf[Value]) == 0;
}

void TThread::SetPriority(TThreadPriority Value) {
  if (Value < tpIdle || Value > tpTimeCritical)
    throw EThread(U("Invalid thread priority ") + IntToStr(int(Value)));
  FPriority = Value;
  if (!FStarted.load() || FFinished.load()) return;
  if (setpriority(PRIO_PROCESS, FThreadID.load(), kNiceOf[Value]) != 0) {
    const int Err = errno;
    // Raising the priority needs a privilege; a thread that has just ended is
    // gone from the kernel's view. Neither is a fault of the caller.
    if (Err != EPERM && Err != EACCES && Err != ESRCH) RaiseThreadError(Err);
  }
}

void TThread::DoTerminate() {
  if (FOnTerminate) Synchronize([this] { FOnTerminate(this); });
}

void TThread::Synchronize(TThreadMethod Method) {
  Synchronize(this, std::move(Method));
}

void TThread::Synchronize(TThread* AThread, TThreadMethod Method) {
  if (IsCurrentThreadMain()) {
    Method();
    return;
  }
  Enqueue(AThread, std::move(Method), true);
}

void TThread::Queue(TThreadMethod Method) {
  Queue(this, std::move(Method));
}

void TThread::Queue(TThread* AThread, TThreadMethod Method) {
  if (IsCurrentThreadMain()) {
    Method();
    return;
  }
  Enqueue(AThread, std::move(Method), false);
}

void TThread::RemoveQueuedEvents(TThread* AThread) {
  TSyncQueue& Q = SyncQueue();
  std::lock_guard<std::mutex> Guard(Q.Mutex);
  auto Drop = [AThread](std::deque<TSyncEntry>& D) {
    for (auto It = D.begin(); It != D.end();) {
      if (!It->Wait && It->Thread == AThread)
        It = D.erase(It);
      else
        ++It;
    }
  };
  Drop(Q.Items);
  Drop(Q.Running);
}

TThread* TThread::CurrentThread() {
  return CurrentThreadObj;
}
