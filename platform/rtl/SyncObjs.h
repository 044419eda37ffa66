// Synchronisation objects of the run-time library: a recursive critical
// section and waitable events (manual or auto reset).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "ScopeGuard.h"
#include "SysUtils.h"

// "Wait without limit" for every timeout given in milliseconds.
constexpr uint32_t INFINITE = 0xFFFFFFFFu;

enum TWaitResult { wrSignaled, wrTimeout, wrAbandoned, wrError };

// A lock that its owner may enter again; every Enter needs its Leave.
// Acquire and Release are the overridable pair (in that slot order);
// Enter/Leave and TryEnter go through the virtual operations so that a
// checking descendant sees every use.
class TCriticalSection : public TObject {
public:
  TCriticalSection() = default;
  ~TCriticalSection() override = default;
  TCriticalSection(const TCriticalSection&) = delete;
  TCriticalSection& operator=(const TCriticalSection&) = delete;

  virtual void Acquire();
  virtual void Release();
  // Enter without waiting; true when entered (also when already owned).
  virtual bool TryEnter();

  void Enter() { Acquire(); }
  void Leave() { Release(); }

protected:
  // The underlying lock without any bookkeeping, for descendants that check
  // ownership themselves and must undo an enter without their own checks.
  void RawEnter() { FLock.lock(); }
  void RawLeave() { FLock.unlock(); }
  bool RawTryEnter() { return FLock.try_lock(); }

private:
  std::recursive_mutex FLock;
};

// The one scope guard for every critical section (also the descendants):
// released when the scope ends, also when it ends by an exception.
class TCriticalSectionLock {
public:
  explicit TCriticalSectionLock(TCriticalSection& CS) : FCS(&CS) { FCS->Acquire(); }
  // A lock that may be gone (an owner's lock during its destruction):
  // nullptr takes nothing, as the owners' own Enter/Leave pairs do.
  explicit TCriticalSectionLock(TCriticalSection* CS) : FCS(CS) {
    if (FCS) FCS->Acquire();
  }
  // Takes over a lock the caller has already entered.
  TCriticalSectionLock(TCriticalSection& CS, std::adopt_lock_t) : FCS(&CS) {}
  ~TCriticalSectionLock() noexcept(false) {
    if (!FCS) return;
    auto Release = [this] { FCS->Release(); };
    RunScopeExit(FUncaught, Release);
  }
  TCriticalSectionLock(const TCriticalSectionLock&) = delete;
  TCriticalSectionLock& operator=(const TCriticalSectionLock&) = delete;

private:
  TCriticalSection* FCS;
  int FUncaught = std::uncaught_exceptions();
};

struct TEventMultiWaiter;

// A waitable event. Manual reset: stays signalled until ResetEvent and
// releases every waiter. Auto reset: a successful wait takes the signal, so
// each SetEvent releases one waiter.
class TEvent : public TObject {
public:
  explicit TEvent(bool ManualReset = true, bool InitialState = false);
  ~TEvent() override;
  TEvent(const TEvent&) = delete;
  TEvent& operator=(const TEvent&) = delete;

  void SetEvent();
  void ResetEvent();
  // Timeout in milliseconds; INFINITE waits without limit.
  TWaitResult WaitFor(uint32_t Timeout = INFINITE);
  // Current state without waiting and without taking an auto-reset signal.
  bool IsSignaled();
  bool ManualReset() const { return FManualReset; }

private:
  friend TWaitResult WaitForAnyEvent(const std::vector<TEvent*>&, uint32_t, int*);
  // Caller holds FMutex: takes the signal when set (auto reset clears it).
  bool TakeSignalLocked();

  std::mutex FMutex;
  std::condition_variable FCond;
  bool FState;
  const bool FManualReset;
  std::vector<TEventMultiWaiter*> FWaiters;
};

// An event of one word for the hand-overs of threads that pass work to each
// other row by row: a set or a wait costs no system call unless a thread
// really sleeps, and then one to sleep and one to wake it (a condition
// variable's wait adds a third for its lock). Not for WaitForAnyEvent. Its
// owner frees it only once no other thread can still set it.
class TWakeEvent {
public:
  explicit TWakeEvent(bool ManualReset = true, bool InitialState = false)
      : FState(InitialState ? 1 : 0), FManualReset(ManualReset) {}
  TWakeEvent(const TWakeEvent&) = delete;
  TWakeEvent& operator=(const TWakeEvent&) = delete;

  void SetEvent();
  void ResetEvent() { FState.store(0); }
  // Timeout in milliseconds; INFINITE waits without limit.
  TWaitResult WaitFor(uint32_t Timeout = INFINITE);
  bool IsSignaled() const { return FState.load() != 0; }

private:
  bool TakeSignal();

  std::atomic<uint32_t> FState;
  std::atomic<uint32_t> FSleepers{0};
  const bool FManualReset;
};

// Manual-reset event, initially not signalled.
class TSimpleEvent : public TEvent {
public:
  TSimpleEvent() : TEvent(true, false) {}
};

// Waits until any of Events is signalled or Timeout (ms, INFINITE allowed)
// has passed. On wrSignaled, *SignaledIndex (when given) is the 0-based index
// of the event that ended the wait (the lowest index when several are set);
// an auto-reset event that ends the wait has its signal taken. An empty list
// or a null entry gives wrError.
TWaitResult WaitForAnyEvent(const std::vector<TEvent*>& Events, uint32_t Timeout,
                            int* SignaledIndex = nullptr);
