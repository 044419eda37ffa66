#include "JvThreadTimer.h"

#include <chrono>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "QVApplication.h"
#include "TestSupport.h"
#include "Threads.h"

namespace {

using Clock = std::chrono::steady_clock;

const TThreadID MainTid = GetCurrentThreadId();

// The test's main thread plays the console loop: it serves the platform
// queue, through which the ticks arrive.
template <class F> bool ServeUntil(F Done, int TimeoutMs = 20000) {
  return PollUntil(
      Done, [] { ::CheckSynchronize(10); }, std::chrono::milliseconds(TimeoutMs));
}

void ServeFor(int Ms) {
  const auto End = Clock::now() + std::chrono::milliseconds(Ms);
  while (Clock::now() < End)
    ::CheckSynchronize(10);
}

TEST(JvThreadTimer, TicksArriveInTheMainThread) {
  TJvThreadTimer Timer;
  EXPECT_EQ(Timer.Interval(), 1000u);
  EXPECT_TRUE(Timer.KeepAlive());
  EXPECT_FALSE(Timer.Enabled());
  int Ticks = 0, WrongThread = 0;
  TObject* SenderSeen = nullptr;
  Timer.SetInterval(30);
  Timer.SetOnTimer([&](TObject* Sender) {
    ++Ticks;
    SenderSeen = Sender;
    if (GetCurrentThreadId() != MainTid) ++WrongThread;
  });
  EXPECT_EQ(Timer.Thread(), nullptr); // not enabled yet
  Timer.SetEnabled(true);
  ASSERT_NE(Timer.Thread(), nullptr);
  EXPECT_TRUE(ServeUntil([&] { return Ticks >= 3; }));
  EXPECT_EQ(WrongThread, 0);
  EXPECT_EQ(SenderSeen, &Timer);
}

TEST(JvThreadTimer, NoThreadWithoutIntervalOrHandler) {
  TJvThreadTimer NoHandler;
  NoHandler.SetInterval(20);
  NoHandler.SetEnabled(true);
  EXPECT_EQ(NoHandler.Thread(), nullptr);

  TJvThreadTimer ZeroInterval;
  ZeroInterval.SetOnTimer([](TObject*) {});
  ZeroInterval.SetInterval(0);
  ZeroInterval.SetEnabled(true);
  EXPECT_EQ(ZeroInterval.Thread(), nullptr);
  ZeroInterval.SetInterval(20);
  EXPECT_NE(ZeroInterval.Thread(), nullptr);
}

TEST(JvThreadTimer, KeepAliveDisableAndEnable) {
  TJvThreadTimer Timer;
  int Ticks = 0;
  Timer.SetInterval(20);
  Timer.SetOnTimer([&](TObject*) { ++Ticks; });
  Timer.SetEnabled(true);
  TJvTimerThread* Thread = Timer.Thread();
  ASSERT_NE(Thread, nullptr);
  EXPECT_TRUE(ServeUntil([&] { return Ticks >= 2; }));

  Timer.SetEnabled(false);
  EXPECT_EQ(Timer.Thread(), Thread); // kept, waiting
  ServeFor(150);                     // a tick already on its way may land
  const int Frozen = Ticks;
  ServeFor(300);
  EXPECT_EQ(Ticks, Frozen);

  Timer.SetEnabled(true);
  EXPECT_EQ(Timer.Thread(), Thread); // the same thread ticks again
  EXPECT_TRUE(ServeUntil([&] { return Ticks >= Frozen + 2; }));

  // A changed interval reaches the running thread.
  Timer.SetInterval(40);
  EXPECT_EQ(Thread->Interval(), 40u);

  Timer.SetKeepAlive(false);
  EXPECT_NE(Timer.Thread(), nullptr); // enabled: a fresh thread
  Timer.SetEnabled(false);
  EXPECT_EQ(Timer.Thread(), nullptr); // released at once
}

TEST(JvThreadTimer, ReleaseFromInsideOnTimer) {
  const int32_t ThreadsBefore = SyncableThreadCounter;
  auto* Timer = new TJvThreadTimer;
  Timer->SetKeepAlive(false);
  Timer->SetInterval(20);
  int Ticks = 0;
  bool ThreadGoneInHandler = false;
  Timer->SetOnTimer([&](TObject* Sender) {
    ++Ticks;
    auto* T = static_cast<TJvThreadTimer*>(Sender);
    // Disabling releases the thread whose tick is running right now: no wait.
    T->SetEnabled(false);
    ThreadGoneInHandler = T->Thread() == nullptr;
  });
  Timer->SetEnabled(true);
  EXPECT_TRUE(ServeUntil([&] { return Ticks >= 1; }));
  EXPECT_TRUE(ThreadGoneInHandler);
  // The released thread ends and frees itself.
  EXPECT_TRUE(ServeUntil([&] { return SyncableThreadCounter == ThreadsBefore; }));
  ServeFor(100);
  EXPECT_EQ(Ticks, 1);
  delete Timer;
}

TEST(JvThreadTimer, DestroyingTheTimerFromItsTickDoesNotBlock) {
  const int32_t ThreadsBefore = SyncableThreadCounter;
  auto* Timer = new TJvThreadTimer;
  Timer->SetInterval(20);
  bool Deleted = false;
  // The handler only sets a flag; the timer goes right after the tick, from
  // a call queued by the tick itself (still while the thread is waited on).
  Timer->SetOnTimer([&](TObject* Sender) {
    if (Deleted) return;
    Deleted = true;
    TThread::Queue(nullptr, [Sender] { delete static_cast<TJvThreadTimer*>(Sender); });
  });
  Timer->SetEnabled(true);
  EXPECT_TRUE(ServeUntil([&] { return Deleted && SyncableThreadCounter == ThreadsBefore; }));
}

// A tick waiting in the main thread's queue when the timer goes: the thread
// still ends with the timer, not whenever the queue is served next.
TEST(JvThreadTimer, ATimerGoneWithATickOnItsWayLeavesNoThreadBehind) {
  const int32_t ThreadsBefore = SyncableThreadCounter;
  int Ticks = 0;
  {
    TJvThreadTimer Timer;
    Timer.SetInterval(10);
    Timer.SetOnTimer([&](TObject*) { ++Ticks; });
    Timer.SetEnabled(true);
    ASSERT_NE(Timer.Thread(), nullptr);
    // Nothing serves the queue: the first tick waits there.
    ASSERT_TRUE(WaitUntil([&] { return Timer.Thread()->Synchronizing(); }));
  }
  EXPECT_EQ(SyncableThreadCounter, ThreadsBefore);
  EXPECT_EQ(Ticks, 0);
}

TEST(JvThreadTimer, HandlerExceptionGoesToTheApplicationHook) {
  TApplication* App = Application();
  std::string Seen;
  App->OnException = [&](TObject*, const std::exception& E) { Seen = E.what(); };
  {
    TJvThreadTimer Timer;
    Timer.SetInterval(20);
    Timer.SetOnTimer([](TObject*) { throw std::runtime_error("tick failed"); });
    Timer.SetEnabled(true);
    EXPECT_TRUE(ServeUntil([&] { return !Seen.empty(); }));
  }
  App->OnException = nullptr;
  EXPECT_EQ(Seen, "tick failed");
  // Without a hook the exception is dropped.
  TJvThreadTimer Quiet;
  int Ticks = 0;
  Quiet.SetInterval(20);
  Quiet.SetOnTimer([&](TObject*) {
    ++Ticks;
    throw std::runtime_error("dropped");
  });
  Quiet.SetEnabled(true);
  EXPECT_TRUE(ServeUntil([&] { return Ticks >= 2; }));
}

} // namespace
