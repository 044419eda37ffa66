// The run-time library's thread class and the platform queue that carries
// calls from worker threads into the main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

#include "SyncObjs.h"
#include "SysUtils.h"

using TThreadMethod = std::function<void()>;
using TNotifyEvent = std::function<void(TObject*)>;

enum TThreadPriority { tpIdle, tpLowest, tpLower, tpNormal, tpHigher, tpHighest, tpTimeCritical };

// The id of the thread that loaded the program (set during static
// initialisation); the main thread runs the platform queue.
extern std::atomic<TThreadID> MainThreadID;
// Makes the calling thread (or Id) the main thread; for tests and hosts that
// run their loop elsewhere.
void SetMainThreadId(TThreadID Id = GetCurrentThreadId());
bool IsCurrentThreadMain();
// The calling thread's nice value for Value (as TThread's priority);
// raising it without the privilege is left undone. False when it was not
// set.
bool SetCallingThreadPriority(TThreadPriority Value);

// Manual-reset event signalled whenever a call is queued for the main thread
// (and when a TThread ends); CheckSynchronize resets it.
TEvent& SyncEvent();
// Called (with the thread that queued, or nullptr) whenever a call is queued
// for the main thread, so a host loop can wake up. Set it before worker
// threads start; it runs under the queue's lock and must not queue calls.
extern TNotifyEvent WakeMainThread;

// Runs the calls queued for the main thread, in order. Only in the main
// thread; elsewhere returns false at once. With TimeoutMs > 0 it first waits
// up to that long for SyncEvent. True when at least one call was run.
// A waited call's exception goes back to its waiting thread; a queued call's
// exception leaves CheckSynchronize, with the calls behind it kept pending.
bool CheckSynchronize(int TimeoutMs = 0);

// A thread with a virtual Execute. Because the thread must not run before the
// most derived constructor has finished, a thread created not suspended is
// started by AfterConstruction(): create it with TThread::Create<T>(args...)
// or call AfterConstruction()/Start() once the object is fully built.
class TThread : public TObject {
public:
  explicit TThread(bool CreateSuspended = false);
  // A running thread is terminated and waited for (RemoveQueuedEvents too);
  // a descendant whose Execute uses its own members should Terminate and
  // WaitFor in its own destructor.
  ~TThread() override;
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  // new T(args...) followed by AfterConstruction().
  template <class T, class... Args> static T* Create(Args&&... args) {
    T* Thread = new T(std::forward<Args>(args)...);
    Thread->AfterConstruction();
    return Thread;
  }
  // Starts the thread unless it was created suspended or has been started.
  virtual void AfterConstruction();

  // Starts a thread that was created suspended; EThread when it has already
  // been started.
  void Start();
  // Starts the thread when it has not run yet; nothing otherwise.
  void Resume();
  // True until the thread has been started.
  bool Suspended() const { return !FStarted.load(); }
  // false = Resume; true on a running thread raises EThread (threads cannot
  // be suspended from outside here).
  void SetSuspended(bool Value);

  // Asks Execute to return; Execute polls Terminated().
  virtual void Terminate();
  bool Terminated() const { return FTerminated.load(); }
  // True once the thread function has ended (after DoTerminate).
  bool Finished() const { return FFinished.load(); }

  // Waits until the thread has ended and returns ReturnValue. In the main
  // thread it keeps running the platform queue while it waits. EThread for a
  // FreeOnTerminate thread, a thread never started, or a call from the thread
  // itself.
  uint32_t WaitFor();

  bool FreeOnTerminate() const { return FFreeOnTerminate.load(); }
  void SetFreeOnTerminate(bool Value) { FFreeOnTerminate = Value; }
  // Called with the thread as sender in the main thread when it ends.
  const TNotifyEvent& OnTerminate() const { return FOnTerminate; }
  void SetOnTerminate(TNotifyEvent Value) { FOnTerminate = std::move(Value); }
  int32_t ReturnValue() const { return FReturnValue.load(); }
  // The exception that left Execute (or DoTerminate), or null.
  std::exception_ptr FatalException() const { return FFatalException; }
  // Kernel thread id; 0 before the thread has started.
  TThreadID ThreadID() const { return FThreadID.load(); }
  // Native thread handle (pthread_t) as a number; 0 before the start.
  uint64_t Handle() const { return FHandle.load(); }

  // Nice value of the thread: tpIdle 19, tpLowest 10, tpLower 5, tpNormal 0,
  // tpHigher -5, tpHighest -10, tpTimeCritical -20. Raising the priority
  // without the privilege is silently left undone. A nice value outside the
  // table reads as tpNormal. Before the start the value is kept and applied
  // when the thread starts.
  TThreadPriority Priority() const;
  void SetPriority(TThreadPriority Value);

  // Runs Method in the main thread and waits for it; in the main thread it
  // runs at once. An exception of Method is raised again here.
  void Synchronize(TThreadMethod Method);
  static void Synchronize(TThread* AThread, TThreadMethod Method);
  // Hands Method to the main thread without waiting; in the main thread it
  // runs at once.
  void Queue(TThreadMethod Method);
  static void Queue(TThread* AThread, TThreadMethod Method);
  // Drops the queued (not waited) calls that AThread queued; nullptr drops
  // those queued without a thread.
  static void RemoveQueuedEvents(TThread* AThread);

  // The TThread whose Execute runs in the calling thread, or nullptr.
  static TThread* CurrentThread();

protected:
  virtual void Execute() = 0;
  // Runs OnTerminate (when set) in the main thread through Synchronize.
  virtual void DoTerminate();
  void SetReturnValue(int32_t Value) { FReturnValue = Value; }

private:
  struct TStartHandshake;
  static void ThreadProc(TThread* Self, TStartHandshake* Handshake);
  void StartThread();
  // Waits for the end (serving the platform queue in the main thread) and
  // joins; InDestructor swallows exceptions of queued calls run meanwhile.
  void WaitForEnd(bool InDestructor);

  std::thread FThread;
  std::atomic<bool> FStarted{false};
  std::atomic<bool> FCreateSuspended;
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFinished{false};
  std::atomic<bool> FFreeOnTerminate{false};
  std::atomic<int32_t> FReturnValue{0};
  std::atomic<TThreadID> FThreadID{0};
  std::atomic<uint64_t> FHandle{0};
  std::atomic<int> FPriority{tpNormal};
  TNotifyEvent FOnTerminate;
  std::exception_ptr FFatalException;
  TSimpleEvent FFinishedEvent;
  std::mutex FJoinLock;
};
