// The program's own thread class TQVThread with its queue of calls into the
// main thread (drained by QVCheckSynchronize), and TSyncableThread, the
// platform thread whose Synchronize also works in the console process.
//
// Linux facts:
// - A running thread cannot be suspended or resumed from outside. A TQVThread
//   always starts behind a start gate; "suspended" means it has not passed the
//   gate yet. Resume opens the gate; Suspend before the gate counts like a
//   second suspend; Suspend of a running thread raises EThread
//   "Thread Error: Operation not supported (95)".
// - A thread cannot be killed safely. When WaitFor in the main thread gives up
//   after StopTimeout, the thread is marked finished and detached: it goes on
//   until Execute returns and then leaves the object untouched. Its Execute
//   must not outlive the objects it uses.
// - Priorities are nice values of the thread (setpriority on its id):
//   tpIdle 19, tpLowest 10, tpLower 5, tpNormal 0, tpHigher -5, tpHighest -10,
//   tpTimeCritical -20. Raising the priority without the privilege is left
//   undone silently.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <type_traits>

#include "SysUtils.h"
#include "Threads.h"

class TQVThread;

// ---------------------------------------------------------------------------
// Method pointers

// A call to be run in the main thread. Built from an object and one of its
// methods it keeps both (so RemoveQueuedEvents can match code and object);
// built from any other callable it has no identity and matches nothing.
class TQVThreadMethod {
public:
  TQVThreadMethod() = default;
  template <class F, class = std::enable_if_t<std::is_invocable_r_v<void, F&> &&
                                              !std::is_same_v<std::decay_t<F>, TQVThreadMethod>>>
  TQVThreadMethod(F Fn) : FCall(std::move(Fn)) {}
  template <class T> TQVThreadMethod(T* Object, void (T::*Method)()) {
    static_assert(sizeof(Method) <= sizeof(FCode), "method pointer too large");
    FCall = [Object, Method] { (Object->*Method)(); };
    FObject = Object;
    std::memcpy(FCode.data(), &Method, sizeof(Method));
    FHasIdentity = true;
  }

  void operator()() const { FCall(); }
  explicit operator bool() const { return static_cast<bool>(FCall); }
  // Same object and same method (both built from an object and a method).
  bool SameMethod(const TQVThreadMethod& Other) const {
    return FHasIdentity && Other.FHasIdentity && FObject == Other.FObject && FCode == Other.FCode;
  }
  const void* Object() const { return FObject; }

private:
  std::function<void()> FCall;
  const void* FObject = nullptr;
  std::array<unsigned char, 2 * sizeof(void*)> FCode{};
  bool FHasIdentity = false;
};

// MakeMethod(this, &TMyThread::UpdateDisplay)
template <class T> TQVThreadMethod MakeMethod(T* Object, void (T::*Method)()) {
  return TQVThreadMethod(Object, Method);
}

// One call to be run in the main thread.
struct TSynchronizeRecord {
  TQVThread* FThread = nullptr; // the thread that asked, or nullptr
  TQVThreadMethod FMethod;
  // The exception the call raised in the main thread, for a waiting caller.
  std::exception_ptr FSynchronizeException;
};

// ---------------------------------------------------------------------------
// Thread variables and counters

// The running TQVThread (nullptr in other threads; some Execute bodies set it
// themselves).
extern thread_local TQVThread* CurrentThreadObject;
// Name of the running TQVThread, used in exception-log context texts.
extern thread_local UnicodeString CurrentThreadName;
// Number of live TQVThread objects.
extern std::atomic<int32_t> OwnThreadCount;
// 1 (the main thread) plus the TSyncableThreads started and not yet ended.
extern std::atomic<int32_t> SyncableThreadCounter;

// ---------------------------------------------------------------------------
// TQVThread

class TQVThread : public TObject {
public:
  // The thread is created behind its start gate. Create it with
  // TQVThread::Create<T>(args...) (or call AfterConstruction() once the
  // object is complete): that opens the gate unless CreateSuspended.
  // Raises EThread "Thread creation error: %s" when no thread can be made.
  TQVThread(bool CreateSuspended, const UnicodeString& AName);
  // A thread still running is terminated (resumed when still suspended) and
  // waited for, also one that WaitFor gave up on. A descendant whose Execute uses its own members
  // must call TerminateAndWaitFor in its own destructor, before they go.
  ~TQVThread() override;
  TQVThread(const TQVThread&) = delete;
  TQVThread& operator=(const TQVThread&) = delete;

  template <class T, class... Args> static T* Create(Args&&... args) {
    T* Thread = new T(std::forward<Args>(args)...);
    Thread->AfterConstruction();
    return Thread;
  }
  // Resume unless created suspended.
  virtual void AfterConstruction();

  void Resume();
  void Suspend();
  void SetSuspended(bool Value);
  // Sets the flag Execute polls; nothing else.
  void Terminate();
  // What destruction does first: unless finished, Terminate, let a suspended
  // thread run (Execute is skipped then) and WaitFor; after WaitFor gave up,
  // Terminate and wait without limit for the thread's end. Errors are
  // swallowed.
  void TerminateAndWaitFor();
  // Exit code. Another thread waits without limit. The main thread waits in
  // steps of 100 ms, running both main-thread queues meanwhile, and gives up
  // after StopTimeout ms when that is above 0 (exit code 0, see above).
  // EThread when called from the thread itself.
  uint32_t WaitFor();

  // Runs AMethod in the main thread and waits; at once in the main thread.
  // An exception of AMethod is raised again here (the same object).
  void Synchronize(TQVThreadMethod AMethod);
  static void Synchronize(TQVThread* AThread, TQVThreadMethod AMethod);
  static void StaticSynchronize(TQVThread* AThread, TQVThreadMethod AMethod);
  // Hands AMethod to the main thread without waiting; at once in the main
  // thread. Exceptions are logged ("QVThreads.Queue"), never raised.
  static void Queue(TQVThread* AThread, TQVThreadMethod AMethod);
  static void StaticQueue(TQVThread* AThread, TQVThreadMethod AMethod);
  // Drops queued (not waited) calls of AThread (when given) or of the method
  // AMethod (same object and method, when given).
  static void RemoveQueuedEvents(TQVThread* AThread, const TQVThreadMethod* AMethod = nullptr);

  TThreadPriority GetPriority() const;
  void SetPriority(TThreadPriority Value);
  TThreadPriority Priority() const { return GetPriority(); }

  // The exception that ended Execute (or the termination), or null.
  std::exception_ptr FatalException() const { return FFatalException; }
  bool FreeOnTerminate() const { return FFreeOnTerminate.load(); }
  void SetFreeOnTerminate(bool Value) { FFreeOnTerminate = Value; }
  // pthread_t of the thread as a number.
  uint64_t Handle() const { return FHandle; }
  int32_t StopTimeout() const { return FStopTimeout.load(); }
  void SetStopTimeout(int32_t Value) { FStopTimeout = Value; }
  bool Suspended() const { return FSuspended.load(); }
  bool InternalFinished() const { return FFinished.load(); }
  TThreadID ThreadID() const { return FThreadID; }
  const TNotifyEvent& OnTerminate() const { return FOnTerminate; }
  void SetOnTerminate(TNotifyEvent Value) { FOnTerminate = std::move(Value); }
  const UnicodeString& Name() const { return FName; }
  bool Terminated() const { return FTerminated.load(); }
  int32_t ReturnValue() const { return FReturnValue.load(); }

protected:
  // Synchronises CallOnTerminate when OnTerminate is set.
  virtual void DoTerminate();
  virtual void Execute() = 0;
  void CallOnTerminate();
  void SetReturnValue(int32_t Value) { FReturnValue = Value; }

private:
  struct TControl;
  static void ThreadProc(TQVThread* Self, std::shared_ptr<TControl> Control);
  static void RunRecord(TSynchronizeRecord& Rec, bool QueuedCall);
  void CheckThreadError(bool Success, int ErrorCode) const;
  // WaitFor's wait; Limit ms in the main thread when above 0.
  uint32_t WaitUntilEnded(int32_t Limit);

  UnicodeString FName;
  uint64_t FHandle = 0;
  TThreadID FThreadID = 0;
  bool FCreateSuspended;
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FSuspended;
  std::atomic<bool> FFreeOnTerminate{false};
  std::atomic<bool> FFinished{false};
  std::atomic<int32_t> FReturnValue{0};
  TNotifyEvent FOnTerminate;
  std::exception_ptr FFatalException;
  std::atomic<int32_t> FStopTimeout{0};
  std::shared_ptr<TControl> FControl;
};

// Runs the pending TQVThread calls; only in the main thread (IsMainThread),
// elsewhere false (EThread under a debugger). Timeout < 1: no wait; above 0:
// waits up to 100 ms for the platform's synchronisation event first. True
// when at least one call was pending. Exceptions are logged and reported,
// never raised; calls behind a failing queued call stay pending.
// (The platform's own queue is ::CheckSynchronize of Threads.h.)
bool QVCheckSynchronize(int32_t Timeout = 0);
// Number of calls waiting for the main thread.
int32_t QVPendingSyncCount();

// ---------------------------------------------------------------------------
// TSyncableThread

// A platform thread whose Synchronize runs the call at once in the main
// thread (IsMainThread) and otherwise through the platform's queue, which the
// console idle step drains. One form serves both the method and the
// procedure-reference use.
class TSyncableThread : public TThread {
public:
  explicit TSyncableThread(bool CreateSuspended = false);
  ~TSyncableThread() override;
  using TThread::Synchronize;
  void Synchronize(TThreadMethod AMethod);

protected:
  // Lowers SyncableThreadCounter, then the platform's DoTerminate.
  void DoTerminate() override;

private:
  std::atomic<bool> FCounted{true};
};

// Unit start ("QVThreads ini"/"QVThreads ini done"; fills UserIO's
// RunInMainThread hook) and end (idempotent).
void InitQVThreads();
void FinalizeQVThreads();
