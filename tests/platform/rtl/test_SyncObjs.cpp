/*
 * Checks the event, wake event, wait-for-any and critical section primitives, first on one thread
 * with polls and then with threads that race. A wait of 0 is a poll, and on an auto-reset event it
 * also takes the signal, so the order of the checks matters. Threaded tests count successful waits
 * in atomics and compare the totals with the number of waiters or rounds. Where a wait has a
 * limit, a lost wake-up shows as a failed check; an INFINITE wait would hang instead.
 */
#include "SyncObjs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "TestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock keeps wall-clock changes out of the measurement. The cast cuts fractions off,
// so 199.9 ms reads as 199.
int64_t MsSince(Clock::time_point T0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - T0).count();
}

} // namespace

using namespace std::chrono_literals;

TEST(TEvent, ManualResetStaysSignalledUntilReset) {
  // The first argument selects manual reset, the second the starting state.
  TEvent E(true, false);
  EXPECT_EQ(E.WaitFor(0), wrTimeout);
  E.SetEvent();
  EXPECT_EQ(E.WaitFor(0), wrSignaled);
  EXPECT_EQ(E.WaitFor(INFINITE), wrSignaled);
  EXPECT_TRUE(E.IsSignaled());
  E.ResetEvent();
  EXPECT_EQ(E.WaitFor(10), wrTimeout);
  TEvent Initially(true, true);
  EXPECT_EQ(Initially.WaitFor(0), wrSignaled);
  TSimpleEvent S;
  EXPECT_TRUE(S.ManualReset());
  EXPECT_FALSE(S.IsSignaled());
}

TEST(TEvent, AutoResetWaitTakesTheSignal) {
  TEvent E(false, true);
  // The wait itself resets the event, which is why the next poll times out. A signal is a state
  // and not a count, so two sets give one successful wait.
  EXPECT_EQ(E.WaitFor(0), wrSignaled);
  EXPECT_EQ(E.WaitFor(0), wrTimeout);
  E.SetEvent();
  E.SetEvent(); // does not count twice
  EXPECT_EQ(E.WaitFor(0), wrSignaled);
  EXPECT_EQ(E.WaitFor(0), wrTimeout);
}

TEST(TEvent, TimeoutWaitsAtLeastTheTime) {
  TEvent E(true, false);
  const auto T0 = Clock::now();
  EXPECT_EQ(E.WaitFor(200), wrTimeout);
  const int64_t Ms = MsSince(T0);
  // The lower limit leaves 10 ms of slack for rounding. The upper one is wide for loaded machines
  // and only catches gross errors, such as 200 taken as seconds.
  EXPECT_GE(Ms, 190);
  EXPECT_LT(Ms, 10000);
}

TEST(TEvent, ManualResetReleasesAllWaiters) {
  TEvent E(true, false);
  std::atomic<int> Released{0};
  ThreadGroup Waiters;
  Waiters.Start(4, [&] {
    if (E.WaitFor(INFINITE) == wrSignaled) ++Released;
  });
  // Some waiters may not have reached WaitFor yet. A manual-reset event stays set, so late ones
  // pass as well and the count still ends at 4.
  E.SetEvent();
  Waiters.JoinAll();
  EXPECT_EQ(Released.load(), 4);
}

TEST(TEvent, AutoResetReleasesOneWaiterPerSignal) {
  TEvent E(false, false);
  std::atomic<int> Released{0};
  std::vector<std::thread> Ts;
  for (int i = 0; i < 4; ++i)
    Ts.emplace_back([&] {
      if (E.WaitFor(INFINITE) == wrSignaled) ++Released;
    });
  for (int k = 1; k <= 4; ++k) {
    // Set again only after the previous signal was taken, so none coalesce.
    // The generous limit keeps loaded machines green.
    ASSERT_TRUE(WaitUntil([&] { return !E.IsSignaled(); }, 10s, 1ms));
    E.SetEvent();
    ASSERT_TRUE(WaitUntil([&] { return Released.load() >= k; }, 10s, 1ms));
    // Gives a second waiter that was wrongly released time to count itself. Without the pause the
    // check for exactly k could pass before the surplus one shows.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(Released.load(), k);
  }
  for (auto& T : Ts)
    T.join();
}

TEST(TWakeEvent, KeepsTheSignalAsTheEventDoes) {
  TWakeEvent M(true, false);
  EXPECT_EQ(M.WaitFor(0), wrTimeout);
  M.SetEvent();
  EXPECT_EQ(M.WaitFor(0), wrSignaled);
  EXPECT_EQ(M.WaitFor(INFINITE), wrSignaled);
  M.ResetEvent();
  EXPECT_FALSE(M.IsSignaled());
  EXPECT_EQ(M.WaitFor(10), wrTimeout);
  TWakeEvent A(false, true);
  EXPECT_EQ(A.WaitFor(0), wrSignaled);
  EXPECT_EQ(A.WaitFor(0), wrTimeout);
  A.SetEvent();
  A.SetEvent(); // does not count twice
  EXPECT_EQ(A.WaitFor(0), wrSignaled);
  EXPECT_EQ(A.WaitFor(0), wrTimeout);
  // The poll before took the signal, so this wait has to run its full time.
  const auto T0 = Clock::now();
  EXPECT_EQ(A.WaitFor(200), wrTimeout);
  EXPECT_GE(MsSince(T0), 190);
}

TEST(TWakeEvent, ManualResetReleasesAllWaiters) {
  TWakeEvent E(true, false);
  std::atomic<int> Released{0};
  ThreadGroup Waiters;
  Waiters.Start(4, [&] {
    // The 10 s limit turns a waiter that is never woken into a count below 4 instead of a hang.
    if (E.WaitFor(10000) == wrSignaled) ++Released;
  });
  std::this_thread::sleep_for(20ms); // most of them asleep
  E.SetEvent();
  Waiters.JoinAll();
  EXPECT_EQ(Released.load(), 4);
}

// Two threads hand a turn to each other through two auto-reset events, as
// a run and its copier do: a wake lost between a look at the state and the
// sleep would show as a wait that runs out.
TEST(TWakeEvent, NoWakeIsLostInManyHandOvers) {
  TWakeEvent Ping(false, false), Pong(false, false);
  constexpr int Rounds = 20000;
  std::atomic<int> Missed{0};
  std::thread Other([&] {
    for (int I = 0; I < Rounds; ++I) {
      // A timeout is counted and the loop goes on, so both sides finish their 20000 rounds and the
      // join returns even after a miss. Each side sets its event only after its own wait, so in a
      // run without misses no two signals merge.
      if (Ping.WaitFor(5000) != wrSignaled) ++Missed;
      Pong.SetEvent();
    }
  });
  for (int I = 0; I < Rounds; ++I) {
    Ping.SetEvent();
    if (Pong.WaitFor(5000) != wrSignaled) ++Missed;
  }
  Other.join();
  EXPECT_EQ(Missed.load(), 0);
}

TEST(WaitForAnyEvent, ReportsTheSignalledEventAndTimesOut) {
  TEvent A(true, false), B(false, false), C(true, false);
  int Index = -1;
  EXPECT_EQ(WaitForAnyEvent({&A, &B, &C}, 30, &Index), wrTimeout);
  C.SetEvent();
  EXPECT_EQ(WaitForAnyEvent({&A, &B, &C}, 0, &Index), wrSignaled);
  EXPECT_EQ(Index, 2);
  B.SetEvent();
  EXPECT_EQ(WaitForAnyEvent({&A, &B, &C}, 0, &Index), wrSignaled);
  EXPECT_EQ(Index, 1); // lowest index first; B is auto reset and now taken
  EXPECT_FALSE(B.IsSignaled());
  EXPECT_TRUE(C.IsSignaled()); // manual reset stays
  // An empty list and a null entry are errors, not timeouts, even with a zero limit.
  EXPECT_EQ(WaitForAnyEvent({}, 0), wrError);
  EXPECT_EQ(WaitForAnyEvent({&A, nullptr}, 0), wrError);
}

TEST(WaitForAnyEvent, WakesWhenAnotherThreadSignals) {
  TEvent A(true, false), B(false, false);
  int Index = -1;
  std::thread T([&] {
    // The delay makes it likely that the main thread is already blocked in the wait, so the
    // wake-up path is tested and not just the first look.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    B.SetEvent();
  });
  EXPECT_EQ(WaitForAnyEvent({&A, &B}, INFINITE, &Index), wrSignaled);
  EXPECT_EQ(Index, 1);
  T.join();
  // Many rounds between a waiter and a signaller: no lost wake-up.
  TEvent Ping(false, false), Pong(false, false), Never(true, false);
  std::thread P([&] {
    for (int i = 0; i < 2000; ++i) {
      int Ix = -1;
      // The event at index 0 is never set, so each round has to be woken through the second entry
      // of the list.
      ASSERT_EQ(WaitForAnyEvent({&Never, &Ping}, INFINITE, &Ix), wrSignaled);
      Pong.SetEvent();
    }
  });
  for (int i = 0; i < 2000; ++i) {
    Ping.SetEvent();
    ASSERT_EQ(Pong.WaitFor(10000), wrSignaled) << i;
  }
  P.join();
}

TEST(TCriticalSection, GuardsACounterAndIsRecursive) {
  TCriticalSection CS;
  int64_t Counter = 0;
  RunThreads(8, [&] {
    for (int i = 0; i < 20000; ++i) {
      // Both name pairs work on the same lock. Release takes the depth from 2 to 1, so the counter
      // stays protected until Leave. Counter is a plain integer on purpose: without exclusion,
      // increments could get lost and the total miss 160000.
      CS.Enter();
      CS.Acquire(); // the owner may enter again
      ++Counter;
      CS.Release();
      CS.Leave();
    }
  });
  EXPECT_EQ(Counter, 8 * 20000);
}

TEST(TCriticalSection, TryEnterFailsOnlyWhileAnotherThreadHoldsIt) {
  TCriticalSection CS;
  CS.Enter();
  EXPECT_TRUE(CS.TryEnter()); // owner: recursive
  // Undoes only the TryEnter. The first Enter still holds the lock, so the other thread must fail.
  CS.Leave();
  bool Other = true;
  // The try needs a thread of its own, since the owner would succeed recursively. The join makes
  // the plain bool readable afterwards.
  std::thread([&] { Other = CS.TryEnter(); }).join();
  EXPECT_FALSE(Other);
  CS.Leave();
  std::thread([&] {
    Other = CS.TryEnter();
    // The thread that got the lock has to leave it before it ends.
    if (Other) CS.Leave();
  }).join();
  EXPECT_TRUE(Other);
}

namespace {
// A descendant that counts through the virtual pair and reaches the raw lock.
class TCountingSection : public TCriticalSection {
public:
  int Acquires = 0, Releases = 0, Tries = 0;
  void Acquire() override {
    // Must be the raw call: Enter dispatches to Acquire, so using it here would recurse without
    // end. The count is changed while the lock is held, here after entering and in Release before
    // leaving.
    RawEnter();
    ++Acquires;
  }
  void Release() override {
    ++Releases;
    RawLeave();
  }
  bool TryEnter() override {
    // Counts attempts, including those that fail.
    ++Tries;
    return RawTryEnter();
  }
};
} // namespace

TEST(TCriticalSection, EnterLeaveAndGuardUseTheOverrides) {
  TCountingSection CS;
  TCriticalSection& Base = CS;
  Base.Enter();
  Base.Leave();
  { TCriticalSectionLock Guard(Base); }
  ASSERT_TRUE(Base.TryEnter());
  Base.Leave();
  // Enter and the guard make 2 acquires. Leave, the guard's end and the Leave after TryEnter make
  // 3 releases. TryEnter goes straight to the raw lock and so adds no acquire.
  EXPECT_EQ(CS.Acquires, 2);
  EXPECT_EQ(CS.Releases, 3);
  EXPECT_EQ(CS.Tries, 1);
}
