#include "SyncObjs.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>

void TCriticalSection::Acquire() {
  RawEnter();
}

void TCriticalSection::Release() {
  RawLeave();
}

bool TCriticalSection::TryEnter() {
  return RawTryEnter();
}

// One waiter of WaitForAnyEvent, registered with each event it waits on so
// that SetEvent can wake it. Lock order: event mutex, then waiter mutex.
struct TEventMultiWaiter {
  std::mutex Mutex;
  std::condition_variable Cond;
  bool Woken = false;
};

TEvent::TEvent(bool ManualReset, bool InitialState)
    : FState(InitialState), FManualReset(ManualReset) {}

TEvent::~TEvent() = default;

void TEvent::SetEvent() {
  std::lock_guard<std::mutex> Guard(FMutex);
  FState = true;
  if (FManualReset)
    FCond.notify_all();
  else
    FCond.notify_one();
  for (TEventMultiWaiter* W : FWaiters) {
    std::lock_guard<std::mutex> WG(W->Mutex);
    W->Woken = true;
    W->Cond.notify_one();
  }
}

void TEvent::ResetEvent() {
  std::lock_guard<std::mutex> Guard(FMutex);
  FState = false;
}

bool TEvent::IsSignaled() {
  std::lock_guard<std::mutex> Guard(FMutex);
  return FState;
}

bool TEvent::TakeSignalLocked() {
  if (!FState) return false;
  if (!FManualReset) FState = false;
  return true;
}

TWaitResult TEvent::WaitFor(uint32_t Timeout) {
  std::unique_lock<std::mutex> Lock(FMutex);
  if (Timeout == INFINITE) {
    FCond.wait(Lock, [this] { return FState; });
  } else if (!FCond.wait_for(Lock, std::chrono::milliseconds(Timeout), [this] { return FState; })) {
    return wrTimeout;
  }
  TakeSignalLocked();
  return wrSignaled;
}

TWaitResult WaitForAnyEvent(const std::vector<TEvent*>& Events, uint32_t Timeout,
                            int* SignaledIndex) {
  if (Events.empty() || std::find(Events.begin(), Events.end(), nullptr) != Events.end())
    return wrError;
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Timeout);
  TEventMultiWaiter Waiter;
  auto Unregister = [&](size_t Count) {
    for (size_t i = 0; i < Count; ++i) {
      std::lock_guard<std::mutex> G(Events[i]->FMutex);
      auto& Ws = Events[i]->FWaiters;
      Ws.erase(std::remove(Ws.begin(), Ws.end(), &Waiter), Ws.end());
    }
  };
  for (;;) {
    {
      std::lock_guard<std::mutex> WG(Waiter.Mutex);
      Waiter.Woken = false;
    }
    // Check each event and register with it under its own lock, so a
    // SetEvent after the check is sure to wake us.
    for (size_t i = 0; i < Events.size(); ++i) {
      TEvent* E = Events[i];
      std::unique_lock<std::mutex> G(E->FMutex);
      if (E->TakeSignalLocked()) {
        G.unlock();
        Unregister(i);
        if (SignaledIndex) *SignaledIndex = static_cast<int>(i);
        return wrSignaled;
      }
      E->FWaiters.push_back(&Waiter);
    }
    bool TimedOut = false;
    {
      std::unique_lock<std::mutex> WL(Waiter.Mutex);
      if (Timeout == INFINITE)
        Waiter.Cond.wait(WL, [&] { return Waiter.Woken; });
      else
        TimedOut = !Waiter.Cond.wait_until(WL, Deadline, [&] { return Waiter.Woken; });
    }
    Unregister(Events.size());
    if (TimedOut) {
      // A last look: a signal that came with the timeout still counts.
      for (size_t i = 0; i < Events.size(); ++i) {
        std::lock_guard<std::mutex> G(Events[i]->FMutex);
        if (Events[i]->TakeSignalLocked()) {
          if (SignaledIndex) *SignaledIndex = static_cast<int>(i);
          return wrSignaled;
        }
      }
      return wrTimeout;
    }
  }
}

// ---------------------------------------------------------------------------
// TWakeEvent

namespace {

void FutexWake(std::atomic<uint32_t>& Word, int Count) {
  (void)::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&Word), FUTEX_WAKE_PRIVATE, Count, nullptr,
                  nullptr, 0);
}

// Sleeps while Word holds Seen, at most Rest (null: without limit).
void FutexWait(std::atomic<uint32_t>& Word, uint32_t Seen, const timespec* Rest) {
  (void)::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&Word), FUTEX_WAIT_PRIVATE, Seen, Rest,
                  nullptr, 0);
}

} // namespace

bool TWakeEvent::TakeSignal() {
  if (FManualReset) return FState.load() != 0;
  uint32_t One = 1;
  return FState.compare_exchange_strong(One, 0);
}

void TWakeEvent::SetEvent() {
  // Set first, then look for sleepers; a waiter counts itself first, then
  // looks at the state: one of the two sees the other (both in total order).
  if (FState.exchange(1) != 0) return;
  if (FSleepers.load() != 0) FutexWake(FState, FManualReset ? INT_MAX : 1);
}

TWaitResult TWakeEvent::WaitFor(uint32_t Timeout) {
  if (TakeSignal()) return wrSignaled;
  if (Timeout == 0) return wrTimeout;
  using Clock = std::chrono::steady_clock;
  const auto Deadline = Clock::now() + std::chrono::milliseconds(Timeout);
  TWaitResult Result = wrTimeout;
  FSleepers.fetch_add(1);
  for (;;) {
    if (TakeSignal()) {
      Result = wrSignaled;
      break;
    }
    timespec Rest{};
    if (Timeout != INFINITE) {
      const auto Left = Deadline - Clock::now();
      if (Left <= Clock::duration::zero()) break;
      const auto Ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Left).count();
      Rest.tv_sec = time_t(Ns / 1000000000);
      Rest.tv_nsec = long(Ns % 1000000000);
    }
    // Returns at once when the state is no longer 0 (set meanwhile).
    FutexWait(FState, 0, Timeout == INFINITE ? nullptr : &Rest);
  }
  FSleepers.fetch_sub(1);
  return Result;
}
