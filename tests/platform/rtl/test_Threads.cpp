/*
 * Exercises TThread and the queue that carries calls from workers to the main thread. Synchronize
 * blocks the worker until the main thread has run its call, while Queue returns at once;
 * CheckSynchronize, or WaitFor called in the main thread, runs what is waiting. The fixture
 * therefore declares the running thread as the main one and empties the queue before each test.
 * Whether a test waits with WaitFor or by polling Finished matters, because only the first serves
 * the queue.
 */
#include "Threads.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A thread whose Execute is a function, for the tests.
class TFuncThread : public TThread {
public:
  // FBody is set after the base constructor has returned, so Execute must not start from within
  // that constructor. The tests build these objects through TThread::Create.
  explicit TFuncThread(std::function<void(TFuncThread&)> Body, bool CreateSuspended = false)
      : TThread(CreateSuspended), FBody(std::move(Body)) {}
  ~TFuncThread() override {
    // Execute uses FBody: end the thread before the member goes.
    if (!Suspended() && !FreeOnTerminate()) {
      // Terminate only asks the body to stop; WaitFor makes sure that it has left. The condition
      // leaves out suspended and self-freeing threads, for which WaitFor throws EThread.
      Terminate();
      WaitFor();
    }
  }
  using TThread::SetReturnValue;

protected:
  void Execute() override { FBody(*this); }

private:
  std::function<void(TFuncThread&)> FBody;
};

class Threads : public ::testing::Test {
protected:
  void SetUp() override {
    // Has to come first, because CheckSynchronize runs calls only in the main thread. It returns
    // true while it found something to run, so the loop ends with an empty queue.
    SetMainThreadId();
    // Leftovers of an earlier test must not leak into this one.
    while (CheckSynchronize(0)) {
    }
  }
  // The hook is global and may refer to locals of the test that has just ended.
  void TearDown() override { WakeMainThread = nullptr; }

  // Drains the platform queue until Done() or 20 s.
  template <class F> bool DrainUntil(F Done) {
    const auto T0 = Clock::now();
    while (!Done()) {
      // Waits up to 10 ms for a call, which keeps the loop from spinning. Done is looked at first,
      // so calls may still be queued when this returns true.
      CheckSynchronize(10);
      if (Clock::now() - T0 > std::chrono::seconds(20)) return false;
    }
    return true;
  }
};

} // namespace

TEST_F(Threads, SynchronizeAndQueueFromEightWorkers) {
  const TThreadID Main = GetCurrentThreadId();
  int SyncCount = 0, QueueCount = 0; // touched only in the main thread
  std::atomic<int> WrongThread{0};
  std::vector<std::unique_ptr<TFuncThread>> Workers;
  for (int t = 0; t < 8; ++t) {
    Workers.emplace_back(TThread::Create<TFuncThread>([&](TFuncThread& Self) {
      for (int i = 0; i < 50; ++i) {
        Self.Synchronize([&] {
          if (GetCurrentThreadId() != Main) ++WrongThread;
          ++SyncCount;
        });
        TThread::Queue(&Self, [&] {
          if (GetCurrentThreadId() != Main) ++WrongThread;
          ++QueueCount;
        });
      }
    }));
  }
  ASSERT_TRUE(DrainUntil([&] {
    for (auto& W : Workers)
      if (!W->Finished()) return false;
    return true;
  }));
  // A worker can finish with queued calls still waiting, as Queue does not block. They are run
  // here, before the counts are compared and the captured locals go.
  while (CheckSynchronize(0)) {
  }
  for (auto& W : Workers)
    EXPECT_EQ(W->WaitFor(), 0u);
  EXPECT_EQ(SyncCount, 8 * 50);
  EXPECT_EQ(QueueCount, 8 * 50);
  EXPECT_EQ(WrongThread.load(), 0);
}

TEST_F(Threads, InTheMainThreadCallsRunAtOnce) {
  int Ran = 0;
  TThread::Synchronize(nullptr, [&] { ++Ran; });
  EXPECT_EQ(Ran, 1);
  TThread::Queue(nullptr, [&] { ++Ran; });
  EXPECT_EQ(Ran, 2);
  // The calls ran directly and did not pass through the queue, so nothing was announced.
  EXPECT_FALSE(SyncEvent().IsSignaled());
  EXPECT_THROW(TThread::Synchronize(nullptr, [] { throw EConvertError("x"); }), EConvertError);
}

TEST_F(Threads, SynchronizeRaisesTheSameExceptionInTheWorker) {
  // Type and message come back to the worker.
  std::string Message;
  std::unique_ptr<TFuncThread> W(TThread::Create<TFuncThread>([&](TFuncThread& Self) {
    try {
      Self.Synchronize([] { throw EConvertError("boom in main"); });
    } catch (const EConvertError& E) {
      Message = E.what();
    }
  }));
  // Serves the queue, without which the worker would stay blocked in Synchronize, and returns
  // after the worker has written Message.
  W->WaitFor();
  EXPECT_EQ(Message, "boom in main");
  // And it is the very object raised in the main thread, not a copy.
  const void* Thrown = nullptr;
  const void* Caught = nullptr;
  std::unique_ptr<TFuncThread> W2(TThread::Create<TFuncThread>([&](TFuncThread& Self) {
    try {
      Self.Synchronize([&] {
        try {
          throw EConvertError("second");
        } catch (const EConvertError& E) {
          // The handler catches by reference and rethrows with a bare throw, so the address is
          // that of the exception object itself. Both pointers are only compared later, never
          // followed, since the object may be gone by then.
          Thrown = &E;
          throw;
        }
      });
    } catch (const EConvertError& E) {
      Caught = &E;
    }
  }));
  W2->WaitFor();
  ASSERT_NE(Thrown, nullptr);
  EXPECT_EQ(Caught, Thrown);
}

TEST_F(Threads, ExceptionLeavingExecuteIsKeptAsFatalException) {
  std::unique_ptr<TFuncThread> W(TThread::Create<TFuncThread>([](TFuncThread& Self) {
    Self.SetReturnValue(7);
    throw EConvertError("bad value");
  }));
  // The value set before the throw survives it.
  EXPECT_EQ(W->WaitFor(), 7u);
  ASSERT_TRUE(W->FatalException());
  try {
    std::rethrow_exception(W->FatalException());
  } catch (const EConvertError& E) {
    EXPECT_STREQ(E.what(), "bad value");
  }
}

TEST_F(Threads, WaitForInTheMainThreadServesTheQueue) {
  int Served = 0;
  std::unique_ptr<TFuncThread> W(TThread::Create<TFuncThread>([&](TFuncThread& Self) {
    for (int i = 0; i < 3; ++i)
      Self.Synchronize([&] { ++Served; });
    Self.SetReturnValue(42);
  }));
  EXPECT_EQ(W->WaitFor(), 42u); // would hang if the queue were not served
  EXPECT_EQ(Served, 3);
  EXPECT_EQ(W->WaitFor(), 42u); // again: already ended
}

TEST_F(Threads, WaitForInAnotherThreadAndOnTerminateInMain) {
  std::atomic<bool> Go{false};
  std::unique_ptr<TFuncThread> Inner(TThread::Create<TFuncThread>([&](TFuncThread& Self) {
    // Holds Inner back until its OnTerminate handler is in place and Outer has been created.
    while (!Go.load() && !Self.Terminated())
      Sleep(1);
    Self.SetReturnValue(5);
  }));
  TThreadID TerminateIn = 0;
  TObject* Sender = nullptr;
  Inner->SetOnTerminate([&](TObject* S) {
    TerminateIn = GetCurrentThreadId();
    Sender = S;
  });
  uint32_t Seen = 0;
  // Declared after Inner and so destroyed before it, as its body uses Inner. A wait in a worker
  // cannot serve the queue, so OnTerminate depends on the main thread's wait for Outer.
  std::unique_ptr<TFuncThread> Outer(
      TThread::Create<TFuncThread>([&](TFuncThread&) { Seen = Inner->WaitFor(); }));
  Go = true;
  EXPECT_EQ(Outer->WaitFor(), 0u); // serves Inner's OnTerminate meanwhile
  EXPECT_EQ(Seen, 5u);
  EXPECT_EQ(TerminateIn, GetCurrentThreadId());
  EXPECT_EQ(Sender, Inner.get());
}

TEST_F(Threads, FreeOnTerminateFreesItselfAfterOnTerminate) {
  // Static because a local class cannot use automatic variables of the enclosing function. It is
  // set to 0 separately so that a repeated run starts afresh.
  static std::atomic<int> Destroyed;
  Destroyed = 0;
  struct TSelfFreeing : TThread {
    std::atomic<bool>* Ran;
    // Created suspended, so the flag and the handler are set before the thread can run.
    explicit TSelfFreeing(std::atomic<bool>* R) : TThread(true), Ran(R) {}
    ~TSelfFreeing() override { ++Destroyed; }
    void Execute() override { *Ran = true; }
  };
  std::atomic<bool> Ran{false};
  bool Terminated = false;
  auto* T = new TSelfFreeing(&Ran);
  T->SetFreeOnTerminate(true);
  T->SetOnTerminate([&](TObject*) { Terminated = true; });
  EXPECT_TRUE(T->Suspended());
  EXPECT_THROW(T->WaitFor(), EThread); // it will free itself: no waiting on it
  T->Start();
  // After Start the object may vanish at any moment, so the test watches the counter and no longer
  // touches T. Draining also lets OnTerminate run in the main thread.
  ASSERT_TRUE(DrainUntil([&] { return Destroyed.load() == 1; }));
  EXPECT_TRUE(Ran.load());
  EXPECT_TRUE(Terminated);
}

TEST_F(Threads, CreatedSuspendedStartsOnlyOnStart) {
  std::atomic<int> Runs{0};
  auto* W = TThread::Create<TFuncThread>([&](TFuncThread&) { ++Runs; }, true);
  EXPECT_TRUE(W->Suspended());
  EXPECT_EQ(W->ThreadID(), 0u);
  EXPECT_THROW(W->WaitFor(), EThread);
  // Leaves time for a thread that started by mistake to show up in Runs.
  Sleep(20);
  EXPECT_EQ(Runs.load(), 0);
  W->Start();
  EXPECT_FALSE(W->Suspended());
  EXPECT_NE(W->ThreadID(), 0u);
  EXPECT_NE(W->ThreadID(), GetCurrentThreadId());
  EXPECT_NE(W->Handle(), 0u);
  // A second Start is an error, whereas Resume on a running thread is ignored.
  EXPECT_THROW(W->Start(), EThread);
  W->Resume(); // nothing once running
  W->WaitFor();
  EXPECT_EQ(Runs.load(), 1);
  delete W;
  // Freed without ever running: Execute is never called.
  delete TThread::Create<TFuncThread>([&](TFuncThread&) { ++Runs; }, true);
  EXPECT_EQ(Runs.load(), 1);
}

TEST_F(Threads, DestroyTerminatesAndWaits) {
  std::atomic<bool> Left{false};
  std::atomic<TThread*> Seen{nullptr};
  auto* W = TThread::Create<TFuncThread>([&](TFuncThread& Self) {
    Seen = TThread::CurrentThread();
    while (!Self.Terminated())
      Sleep(1);
    Left = true;
  });
  // Makes sure that Execute is running before the delete, so the destructor really has a loop to
  // end.
  while (!Seen.load())
    Sleep(1);
  EXPECT_EQ(Seen.load(), W);
  EXPECT_EQ(TThread::CurrentThread(), nullptr);
  delete W;
  // Left is set after the loop, so it would still be false had the destructor not waited.
  EXPECT_TRUE(Left.load());
}

TEST_F(Threads, RemoveQueuedEventsDropsOnlyThatThreadsCalls) {
  int FromW = 0, FromNobody = 0;
  std::unique_ptr<TFuncThread> W(TThread::Create<TFuncThread>([&](TFuncThread& Self) {
    for (int i = 0; i < 5; ++i)
      TThread::Queue(&Self, [&] { ++FromW; });
    TThread::Queue(nullptr, [&] { ++FromNobody; });
  }));
  // Polls Finished because WaitFor in the main thread would run the queued calls before they can
  // be removed.
  while (!W->Finished())
    Sleep(1);
  // Drops the five calls queued under W. The one queued under nullptr has no owner and stays.
  TThread::RemoveQueuedEvents(W.get());
  EXPECT_TRUE(CheckSynchronize(0));
  EXPECT_EQ(FromW, 0);
  EXPECT_EQ(FromNobody, 1);
}

TEST_F(Threads, QueuedExceptionLeavesCheckSynchronizeAndKeepsTheRest) {
  std::vector<int> Order;
  std::unique_ptr<TFuncThread> W(TThread::Create<TFuncThread>([&](TFuncThread& Self) {
    Self.Queue([&] { Order.push_back(1); });
    Self.Queue([&] {
      Order.push_back(2);
      throw EConvertError("queued failure");
    });
    Self.Queue([&] { Order.push_back(3); });
  }));
  while (!W->Finished())
    Sleep(1);
  // Calls 1 and 2 run, then the exception leaves. The failed call is already off the queue, so the
  // next round goes on with 3 and does not repeat 2.
  EXPECT_THROW(CheckSynchronize(0), EConvertError);
  EXPECT_EQ(Order, (std::vector<int>{1, 2}));
  EXPECT_TRUE(SyncEvent().IsSignaled()); // the rest is still announced
  EXPECT_TRUE(CheckSynchronize(0));
  EXPECT_EQ(Order, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(CheckSynchronize(0));
}

TEST_F(Threads, CheckSynchronizeOnlyInTheMainThread) {
  int Ran = 0;
  bool Result = true;
  std::unique_ptr<TFuncThread> W(TThread::Create<TFuncThread>([&](TFuncThread& Self) {
    Self.Queue([&] { ++Ran; });
    // Returns false in a worker even though a call is waiting, and leaves that call for the main
    // thread.
    Result = CheckSynchronize(0);
  }));
  while (!W->Finished())
    Sleep(1);
  EXPECT_FALSE(Result);
  EXPECT_EQ(Ran, 0);
  EXPECT_TRUE(CheckSynchronize(0));
  EXPECT_EQ(Ran, 1);
}

TEST_F(Threads, QueueingSignalsSyncEventAndWakesTheMainThread) {
  std::atomic<int> Wakes{0};
  std::atomic<TObject*> WakeSender{nullptr};
  WakeMainThread = [&](TObject* S) {
    ++Wakes;
    WakeSender = S;
  };
  // Clears an older signal, so the one awaited below comes from this test's Queue.
  SyncEvent().ResetEvent();
  std::atomic<bool> Queued{false};
  std::unique_ptr<TFuncThread> W(TThread::Create<TFuncThread>([&](TFuncThread& Self) {
    Self.Queue([] {});
    Queued = true;
    // Keeps the worker alive during the checks; the destructor ends it through Terminate.
    while (!Self.Terminated())
      Sleep(1);
  }));
  while (!Queued.load())
    Sleep(1);
  EXPECT_EQ(SyncEvent().WaitFor(10000), wrSignaled);
  EXPECT_EQ(Wakes.load(), 1);
  EXPECT_EQ(WakeSender.load(), W.get());
  EXPECT_TRUE(CheckSynchronize(0));
  EXPECT_FALSE(SyncEvent().IsSignaled());
  // CheckSynchronize with a timeout waits for the next call.
  std::unique_ptr<TFuncThread> Late(TThread::Create<TFuncThread>([](TFuncThread& Self) {
    Sleep(50);
    Self.Queue([] {});
  }));
  EXPECT_TRUE(DrainUntil([&] { return Late->Finished(); }));
}

TEST_F(Threads, PriorityMapsToNiceValues) {
  std::atomic<bool> Stop{false};
  auto* W = TThread::Create<TFuncThread>(
      [&](TFuncThread&) {
        while (!Stop.load())
          Sleep(1);
      },
      true);
  W->SetPriority(tpLower); // kept until the start
  EXPECT_EQ(W->Priority(), tpLower);
  W->Start();
  EXPECT_EQ(W->Priority(), tpLower);
  // On Linux nice values belong to single threads, so getpriority is given the thread's own id.
  EXPECT_EQ(getpriority(PRIO_PROCESS, W->ThreadID()), 5);
  W->SetPriority(tpIdle);
  EXPECT_EQ(W->Priority(), tpIdle);
  EXPECT_EQ(getpriority(PRIO_PROCESS, W->ThreadID()), 19);
  // Raising may need a privilege; without it the call is not an error.
  EXPECT_NO_THROW(W->SetPriority(tpHighest));
  const TThreadPriority P = W->Priority();
  // With the privilege the priority is raised; without it the thread stays at tpIdle.
  EXPECT_TRUE(P == tpHighest || P == tpIdle) << P;
  // Must come before WaitFor, since the body looks only at Stop and not at Terminated.
  Stop = true;
  W->WaitFor();
  delete W;
}
