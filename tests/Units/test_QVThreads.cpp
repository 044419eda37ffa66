/*
 * Drives worker threads against the two queues through which they hand calls to the main thread,
 * and checks which thread runs a call, what becomes of exceptions and how threads end. Workers get
 * their Execute from a lambda passed by the test, while the main thread serves the queues with
 * ServeUntil or WaitFor, or leaves them unserved to look at pending requests. A fixture sends the
 * exceptions log and the console output to a temp folder, so that tests can search both. Many
 * lambdas capture test locals by reference, so those workers have to end before the locals go out
 * of scope.
 */
#include "QVThreads.h"

#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Basics.h"
#include "QVApplication.h"
#include "QVExceptionReport.h"
#include "QVGlobal.h"
#include "UnitsTestSupport.h"
#include "UserIO.h"

namespace {

using Clock = std::chrono::steady_clock;

// Set during static initialisation, in the thread that goes on to run the tests, so it serves as
// the main thread's id.
const TThreadID MainTid = GetCurrentThreadId();

// Serves both main-thread queues until Done() or the deadline.
template <class F> bool ServeUntil(F Done, int TimeoutMs = 20000) {
  // A worker blocked in Synchronize goes on only once the main thread has run its call, so the
  // wait itself has to serve the queues. Waiting in a plain loop would hang both.
  return PollUntil(
      Done,
      [] {
        ::CheckSynchronize(0);
        QVCheckSynchronize(10);
      },
      std::chrono::milliseconds(TimeoutMs));
}

// Runs a function object as its Execute.
class TLambdaThread : public TQVThread {
public:
  TLambdaThread(bool Suspended, std::function<void(TLambdaThread*)> Body,
                const UnicodeString& Name = u"LambdaThread")
      : TQVThread(Suspended, Name), FBody(std::move(Body)) {}
  // The wait has to happen here and not in a base destructor: by then FBody and Executed are
  // destroyed, and a running Execute would still use them.
  ~TLambdaThread() override { TerminateAndWaitFor(); }
  std::atomic<bool> Executed{false};
  void SetResult(int32_t V) { SetReturnValue(V); }

protected:
  void Execute() override {
    // Set before the body runs, so a test can tell that Execute was entered even when the body
    // does nothing.
    Executed = true;
    if (FBody) FBody(this);
  }

private:
  std::function<void(TLambdaThread*)> FBody;
};

class TPlainSyncable : public TSyncableThread {
public:
  explicit TPlainSyncable(std::function<void(TPlainSyncable*)> Body)
      : TSyncableThread(true), FBody(std::move(Body)) {}
  ~TPlainSyncable() override {
    Terminate();
    // Ends Execute while FBody still exists. A thread that was never resumed, or has already
    // finished, is not waited for.
    if (!Suspended() && !Finished()) WaitFor();
  }

protected:
  void Execute() override { FBody(this); }

private:
  std::function<void(TPlainSyncable*)> FBody;
};

// A temp folder for the exceptions log of failing calls.
class ThreadsTest : public ::testing::Test {
protected:
  void SetUp() override {
    SetExceptionsLogFolder(UTF8Decode(Dir));
    Capture.emplace(Tmp.File("console.txt"));
    CreateConsoleQueue();
  }
  void TearDown() override {
    // The queue is drained while the capture is still in place, so that late lines land in the
    // captured file.
    DrainConsoleQueue();
    Capture.reset();
  }
  std::string Log() { return ReadFileText(UTF8Encode(ExceptionsLogFileName())); }
  const TempDir Tmp{"qv_threads"};
  // Must stay declared after Tmp: members are initialised in the order of their declaration, and
  // Dir reads Tmp.
  const std::string Dir = Tmp.path();
  std::optional<ConsoleCapture> Capture;
};

TEST_F(ThreadsTest, CallsFromTheMainThreadRunAtOnce) {
  auto* T = TQVThread::Create<TLambdaThread>(true, nullptr);
  int Ran = 0;
  // A call made by the main thread runs before it returns, so a plain int is enough and nothing
  // has to be served. Even the two Queue forms do not wait for a later pass.
  T->Synchronize([&] { ++Ran; });
  EXPECT_EQ(Ran, 1);
  TQVThread::Synchronize(nullptr, [&] { ++Ran; });
  EXPECT_EQ(Ran, 2);
  TQVThread::Queue(T, [&] { ++Ran; });
  EXPECT_EQ(Ran, 3);
  TQVThread::StaticQueue(nullptr, [&] { ++Ran; });
  EXPECT_EQ(Ran, 4);
  TPlainSyncable S([](TPlainSyncable*) {});
  S.Synchronize([&] { ++Ran; });
  EXPECT_EQ(Ran, 5);
  EXPECT_EQ(QVPendingSyncCount(), 0);
  delete T;
}

TEST_F(ThreadsTest, EightWorkersAreServedByTheMainThread) {
  constexpr int Workers = 8, Calls = 25;
  std::atomic<int> Waited{0}, Queued{0}, Platform{0}, WrongThread{0};
  std::vector<TLambdaThread*> Own;
  std::vector<TPlainSyncable*> Syncable;
  for (int i = 0; i < Workers; ++i) {
    Own.push_back(TQVThread::Create<TLambdaThread>(false, [&](TLambdaThread* Self) {
      for (int c = 0; c < Calls; ++c) {
        Self->Synchronize([&] {
          // Wrong threads are only counted inside the call; the test checks the total once, after
          // all calls have run.
          if (GetCurrentThreadId() != MainTid) ++WrongThread;
          ++Waited;
        });
        TQVThread::Queue(Self, [&] {
          if (GetCurrentThreadId() != MainTid) ++WrongThread;
          ++Queued;
        });
        TQVThread::StaticSynchronize(nullptr, [&] { ++Waited; });
      }
    }));
    Syncable.push_back(new TPlainSyncable([&](TPlainSyncable* Self) {
      for (int c = 0; c < Calls; ++c)
        Self->Synchronize([&] {
          if (GetCurrentThreadId() != MainTid) ++WrongThread;
          ++Platform;
        });
    }));
    Syncable.back()->Resume();
  }
  EXPECT_TRUE(ServeUntil([&] {
    // Each TLambdaThread makes two waited calls per round, so Waited ends at 2 * 8 * 25 = 400,
    // while Queued and Platform end at 200 each.
    return Waited == 2 * Workers * Calls && Queued == Workers * Calls &&
           Platform == Workers * Calls;
  }));
  EXPECT_EQ(WrongThread, 0);
  for (auto* T : Own)
    delete T;
  for (auto* S : Syncable)
    delete S;
  EXPECT_EQ(QVPendingSyncCount(), 0);
}

TEST_F(ThreadsTest, ExceptionOfASynchronisedCallReturnsToTheWorker) {
  const void* CaughtInWorker = nullptr;
  std::string ClassInWorker, MessageInWorker;
  auto* T = TQVThread::Create<TLambdaThread>(false, [&](TLambdaThread* Self) {
    try {
      Self->Synchronize([] { throw ESeriousError(u"failed in main"); });
    } catch (const ESeriousError& E) {
      // Only the address is kept, to be compared with nullptr later. Class and message are copied
      // here because the exception object may be gone once the handler is left.
      CaughtInWorker = &E;
      ClassInWorker = UTF8Encode(E.ClassName());
      MessageInWorker = UTF8Encode(E.Message());
    }
  });
  EXPECT_TRUE(ServeUntil([&] { return T->InternalFinished(); }));
  // The two strings are not atomic, so the test reads them only after the thread has been waited
  // for.
  T->WaitFor();
  EXPECT_EQ(ClassInWorker, "ESeriousError");
  EXPECT_EQ(MessageInWorker, "failed in main");
  EXPECT_NE(CaughtInWorker, nullptr);
  delete T;
  // Logged once in the main thread, with the context of the call.
  const std::string L = Log();
  EXPECT_NE(L.find("Exception ESeriousError: failed in main"), std::string::npos) << L;
  EXPECT_NE(L.find("Where: QVThreads.CheckSynchronize1(#" + std::to_string(MainTid) + ")"),
            std::string::npos)
      << L;
  // The second search starts one character after the first match, so finding nothing means the
  // exception was logged just once.
  EXPECT_EQ(L.find("Exception ESeriousError", L.find("Exception ESeriousError") + 1),
            std::string::npos)
      << L;
}

TEST_F(ThreadsTest, SameExceptionObjectReachesTheWaitingWorker) {
  std::exception_ptr InMain;
  std::exception_ptr InWorker;
  auto* T = TQVThread::Create<TLambdaThread>(false, [&](TLambdaThread* Self) {
    try {
      Self->Synchronize([&] {
        try {
          throw EAccessViolation(u"same object");
        } catch (...) {
          // Two exception_ptr values are equal only if they refer to the same exception object, so
          // a copy thrown anew in the worker would fail the test. Holding this pointer also keeps
          // the object alive until the comparison.
          InMain = std::current_exception();
          throw;
        }
      });
    } catch (...) {
      InWorker = std::current_exception();
    }
  });
  EXPECT_TRUE(ServeUntil([&] { return T->InternalFinished(); }));
  delete T;
  ASSERT_TRUE(InMain && InWorker);
  EXPECT_TRUE(InMain == InWorker);
}

TEST_F(ThreadsTest, DestroyOfANeverResumedThreadSkipsExecute) {
  static std::atomic<bool> Ran{false};
  Ran = false;
  std::atomic<bool> Terminated{false};
  auto* T = TQVThread::Create<TLambdaThread>(true, [](TLambdaThread*) { Ran = true; });
  T->SetOnTerminate([&](TObject*) { Terminated = true; });
  EXPECT_TRUE(T->Suspended());
  // Read after Create, so the new thread is already counted and its deletion must lower the number
  // by one.
  const int32_t Before = OwnThreadCount;
  delete T;
  EXPECT_EQ(OwnThreadCount, Before - 1);
  EXPECT_FALSE(Ran);
  // The thread still ended the usual way (its terminate handler ran).
  EXPECT_TRUE(Terminated);
}

TEST_F(ThreadsTest, WaitForInTheMainThreadServesQueuedCalls) {
  std::atomic<int> Served{0};
  auto* T = TQVThread::Create<TLambdaThread>(false, [&](TLambdaThread* Self) {
    // WaitFor has to serve these calls itself: the worker waits in Synchronize while the main
    // thread waits for the worker.
    for (int i = 0; i < 5; ++i)
      Self->Synchronize([&] { ++Served; });
    TQVThread::Queue(Self, [&] { ++Served; });
    Self->SetResult(42);
  });
  EXPECT_EQ(T->WaitFor(), 42u);
  // The queued sixth call does not hold up the worker, so WaitFor may return before it has run.
  // The explicit pass below brings the count to 6 in either case.
  EXPECT_GE(Served, 5);
  QVCheckSynchronize(0);
  EXPECT_EQ(Served, 6);
  EXPECT_TRUE(T->InternalFinished());
  delete T;
}

TEST_F(ThreadsTest, WaitForGivesUpAfterStopTimeout) {
  static std::atomic<bool> Left{false};
  Left = false;
  // Execute goes on using its object after WaitFor gave up on it.
  auto* T = TQVThread::Create<TLambdaThread>(false, [](TLambdaThread* Self) {
    // Nothing in the test asks the thread to terminate before the delete, so Execute is sure to
    // outlast the 300 ms timeout.
    while (!Self->Terminated())
      Sleep(5);
    Left = true;
  });
  T->SetStopTimeout(300);
  const auto Start = Clock::now();
  EXPECT_EQ(T->WaitFor(), 0u);
  const auto Ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - Start).count();
  EXPECT_GE(Ms, 290);
  EXPECT_LT(Ms, 15000);
  // After a timeout InternalFinished does not mean that Execute has returned: it is true here
  // although Left is still false.
  EXPECT_TRUE(T->InternalFinished());
  EXPECT_FALSE(Left);
  delete T; // ends Execute and waits for it: nothing it uses is freed under it
  EXPECT_TRUE(Left);
}

TEST_F(ThreadsTest, StopTimeoutOnASuspendedThreadEndsItWithoutExecute) {
  static std::atomic<bool> Ran{false};
  Ran = false;
  auto* T = TQVThread::Create<TLambdaThread>(true, [](TLambdaThread*) { Ran = true; });
  T->SetStopTimeout(200);
  EXPECT_EQ(T->WaitFor(), 0u);
  EXPECT_TRUE(T->InternalFinished());
  delete T;
  // Leaves time for a thread started by mistake to set Ran before it is checked.
  Sleep(50);
  EXPECT_FALSE(Ran);
}

TEST_F(ThreadsTest, WaitForFromAnotherThreadAndFromItself) {
  auto* T = TQVThread::Create<TLambdaThread>(false, [](TLambdaThread* Self) {
    try {
      Self->WaitFor();
    } catch (const EThread& E) {
      // rfind with position 0 matches only at the start, so this tests for a prefix: 7 stands for
      // the expected message, 1 for another one.
      Self->SetResult(UTF8Encode(E.Message()).rfind("Thread Error: ", 0) == 0 ? 7 : 1);
    }
  });
  uint32_t Code = 0;
  // The wait runs in a second thread, so T's exit code is fetched outside the main thread. The
  // main thread can block in join because the worker makes no synchronised call.
  std::thread Other([&] { Code = T->WaitFor(); });
  Other.join();
  EXPECT_EQ(Code, 7u);
  delete T;
}

TEST_F(ThreadsTest, FreeOnTerminateAndOnTerminateInTheMainThread) {
  std::atomic<bool> Called{false};
  std::atomic<TThreadID> CalledIn{0};
  // Taken before Create, so a return to this number shows that the thread object went away by
  // itself.
  const int32_t Before = OwnThreadCount;
  auto* T = TQVThread::Create<TLambdaThread>(true, [](TLambdaThread*) {});
  // Both settings are made while the thread is suspended. After Resume it may end and free itself
  // at once, so T is not touched again and not deleted.
  T->SetFreeOnTerminate(true);
  T->SetOnTerminate([&](TObject* Sender) {
    CalledIn = GetCurrentThreadId();
    Called = Sender != nullptr;
  });
  T->Resume();
  EXPECT_TRUE(ServeUntil([&] { return Called.load() && OwnThreadCount == Before; }));
  EXPECT_EQ(CalledIn, MainTid);
}

TEST_F(ThreadsTest, FatalExceptionIsKeptAndLogged) {
  auto* T = TQVThread::Create<TLambdaThread>(
      false, [](TLambdaThread*) { throw ESeriousError(u"execute failed"); }, u"Failing");
  T->WaitFor();
  ASSERT_TRUE(T->FatalException() != nullptr);
  // FatalException holds an exception_ptr, so the original type can only be checked by throwing it
  // again.
  EXPECT_THROW(std::rethrow_exception(T->FatalException()), ESeriousError);
  // The id is part of the log line and has to be read before the object is deleted.
  const std::string Id = std::to_string(T->ThreadID());
  delete T;
  const std::string L = Log();
  EXPECT_NE(L.find("Where: QVThreads.ThreadProc(#" + Id + "/Failing)"), std::string::npos) << L;
}

TEST_F(ThreadsTest, OnTerminateExceptionIsLoggedInTheMainThread) {
  auto* T = TQVThread::Create<TLambdaThread>(
      true, [](TLambdaThread*) {}, u"TermFail");
  T->SetOnTerminate([](TObject*) { throw ESeriousError(u"handler failed"); });
  T->Resume();
  // The handler is run by the main thread, so the queues must be served until the thread counts as
  // finished. That is why the log line has the main thread's id with the worker's name.
  EXPECT_TRUE(ServeUntil([&] { return T->InternalFinished(); }));
  delete T;
  const std::string L = Log();
  EXPECT_NE(L.find("Where: QVThreads.CallOnTerminate(#" + std::to_string(MainTid) + "/TermFail)"),
            std::string::npos)
      << L;
}

TEST_F(ThreadsTest, SuspendAndResume) {
  auto* T = TQVThread::Create<TLambdaThread>(true, [](TLambdaThread* Self) {
    while (!Self->Terminated())
      Sleep(2);
  });
  EXPECT_TRUE(T->Suspended());
  T->Suspend(); // counted: needs two resumes
  T->Resume();
  // Created suspended counts as 1, Suspend makes it 2 and one Resume brings it back to 1.
  // SetSuspended(false) then takes it to 0 and Execute starts.
  EXPECT_TRUE(T->Suspended());
  EXPECT_FALSE(T->Executed);
  T->SetSuspended(false);
  EXPECT_FALSE(T->Suspended());
  // Gives the thread about four seconds to enter Execute, since the Suspend below must meet a
  // running thread.
  for (int i = 0; i < 2000 && !T->Executed; ++i)
    Sleep(2);
  EXPECT_TRUE(T->Executed);
  try {
    T->Suspend();
    FAIL() << "a running thread cannot be suspended";
  } catch (const EThread& E) {
    EXPECT_EQ(UTF8Encode(E.Message()).rfind("Thread Error: ", 0), 0u);
    EXPECT_NE(UTF8Encode(E.Message()).find("(95)"), std::string::npos);
  }
  EXPECT_FALSE(T->Suspended());
  T->Resume(); // running: nothing happens
  delete T;
}

TEST_F(ThreadsTest, RemoveQueuedEventsByThreadAndByMethod) {
  struct TTarget {
    int Hits = 0;
    void Hit() { ++Hits; }
  } Target;
  std::atomic<int> Other{0};
  auto* A = TQVThread::Create<TLambdaThread>(false, [&](TLambdaThread* Self) {
    for (int i = 0; i < 3; ++i)
      TQVThread::Queue(Self, MakeMethod(&Target, &TTarget::Hit));
  });
  auto* B = TQVThread::Create<TLambdaThread>(false, [&](TLambdaThread* Self) {
    for (int i = 0; i < 2; ++i)
      TQVThread::Queue(Self, [&] { ++Other; });
  });
  // Waits without serving, so the 3 calls of A and the 2 of B stay in the queue for the count of
  // 5.
  while (!A->InternalFinished() || !B->InternalFinished())
    Sleep(2);
  EXPECT_EQ(QVPendingSyncCount(), 5);
  const TQVThreadMethod M = MakeMethod(&Target, &TTarget::Hit);
  // With no thread given, the method alone decides: the three calls on Target go and the two
  // lambdas of B stay.
  TQVThread::RemoveQueuedEvents(nullptr, &M);
  EXPECT_EQ(QVPendingSyncCount(), 2);
  TQVThread::RemoveQueuedEvents(B);
  EXPECT_EQ(QVPendingSyncCount(), 0);
  EXPECT_FALSE(QVCheckSynchronize(0));
  EXPECT_EQ(Target.Hits, 0);
  EXPECT_EQ(Other, 0);
  delete A;
  delete B;
}

TEST_F(ThreadsTest, FailingQueuedCallLeavesTheRestPending) {
  std::atomic<int> After{0};
  std::atomic<bool> WaitedDone{false};
  auto* T = TQVThread::Create<TLambdaThread>(false, [&](TLambdaThread* Self) {
    TQVThread::Queue(Self, [] { throw ESeriousError(u"queued call failed"); });
    TQVThread::Queue(Self, [&] { ++After; });
    Self->Synchronize([&] { ++After; });
    WaitedDone = true;
  });
  // Wait until all three requests are pending.
  for (int i = 0; i < 5000 && QVPendingSyncCount() < 3; ++i)
    Sleep(1);
  // The third request is the Synchronize that blocks the worker, so the count cannot change until
  // the main thread serves it.
  ASSERT_EQ(QVPendingSyncCount(), 3);
  // The exception of the first call is not passed on to the caller, but it ends this pass: one
  // request is used up and two remain, with After still 0.
  EXPECT_TRUE(QVCheckSynchronize(0));
  EXPECT_EQ(After, 0);
  EXPECT_EQ(QVPendingSyncCount(), 2);
  EXPECT_TRUE(ServeUntil([&] { return WaitedDone.load(); }));
  EXPECT_EQ(After, 2);
  delete T;
  EXPECT_NE(Log().find("Where: QVThreads.CheckSynchronize (2)"), std::string::npos);
}

TEST_F(ThreadsTest, CheckSynchronizeOutsideTheMainThreadDoesNothing) {
  // Starts as true, so that the false checked below must come from the other thread.
  bool Result = true;
  std::thread Other([&] {
    if (!IsDebuggerPresent())
      Result = QVCheckSynchronize(0);
    else
      Result = false;
  });
  Other.join();
  EXPECT_FALSE(Result);
}

TEST_F(ThreadsTest, PriorityIsTheThreadsNiceValue) {
  // Priorities are absolute nice values: a niced test run starts above 0.
  errno = 0;
  // getpriority may return -1 as a real value, so errno is cleared first and tells a failure from
  // a nice value.
  if (getpriority(PRIO_PROCESS, 0) != 0 && errno == 0)
    GTEST_SKIP() << "the tests run with a nice value";
  auto* T = TQVThread::Create<TLambdaThread>(false, [](TLambdaThread* Self) {
    while (!Self->Terminated())
      Sleep(2);
  });
  EXPECT_EQ(T->GetPriority(), tpNormal);
  // The steps go from normal to lower to idle because an unprivileged process may raise its nice
  // value but not always lower it again.
  T->SetPriority(tpLower);
  EXPECT_EQ(T->GetPriority(), tpLower);
  T->SetPriority(tpIdle);
  EXPECT_EQ(T->Priority(), tpIdle);
  // Raising again may lack the privilege: must not raise.
  EXPECT_NO_THROW(T->SetPriority(tpTimeCritical));
  delete T;
}

TEST_F(ThreadsTest, OwnThreadsRunDecisionsInTheMainThread) {
  std::atomic<TThreadID> RanIn{0};
  std::atomic<bool> Answer{false};
  auto* T = TQVThread::Create<TLambdaThread>(false, [&](TLambdaThread* Self) {
    EXPECT_EQ(CurrentThreadObject, Self);
    EXPECT_EQ(CurrentThreadName, u"LambdaThread");
    auto Hook = RunInMainThread.load();
    ASSERT_NE(Hook, nullptr);
    // The hook's result says whether the function was run. The worker depends on the main thread
    // here, which serves it in ServeUntil below.
    Answer = Hook([&] { RanIn = GetCurrentThreadId(); });
  });
  EXPECT_TRUE(ServeUntil([&] { return T->InternalFinished(); }));
  delete T;
  EXPECT_TRUE(Answer);
  EXPECT_EQ(RanIn, MainTid);
  // A thread of another kind is not served.
  bool Plain = true;
  std::thread Other([&] { Plain = RunInMainThread.load()([] {}); });
  Other.join();
  EXPECT_FALSE(Plain);
}

TEST_F(ThreadsTest, ApplicationIdleDrainsBothQueuesAndTheConsole) {
  std::atomic<int> Own{0}, Platform{0};
  auto* T = TQVThread::Create<TLambdaThread>(false, [&](TLambdaThread* Self) {
    TQVThread::Queue(Self, [&] { ++Own; });
    ConsoleMessage(u"line from a worker", true);
  });
  TPlainSyncable S([&](TPlainSyncable*) { TThread::Queue(nullptr, [&] { ++Platform; }); });
  S.Resume();
  // Nothing is served while waiting, so both calls are still pending and the single
  // ProcessMessages has to run them.
  while (!T->InternalFinished() || !S.Finished())
    Sleep(2);
  Application()->ProcessMessages();
  EXPECT_EQ(Own, 1);
  EXPECT_EQ(Platform, 1);
  const std::string C = Capture->Text();
  EXPECT_NE(C.find("line from a worker"), std::string::npos) << C;
  delete T;
}

TEST_F(ThreadsTest, SyncableThreadCounterFollowsTheThreads) {
  const int32_t Before = SyncableThreadCounter;
  auto* S = new TPlainSyncable([](TPlainSyncable*) {});
  EXPECT_EQ(SyncableThreadCounter, Before + 1);
  S->Resume();
  S->WaitFor();
  // The count falls when the thread ends, not when the object is deleted, and the delete must not
  // lower it again. A thread that never ran is taken off by its delete instead.
  EXPECT_EQ(SyncableThreadCounter, Before);
  delete S;
  EXPECT_EQ(SyncableThreadCounter, Before);
  auto* Never = new TPlainSyncable([](TPlainSyncable*) {});
  delete Never;
  EXPECT_EQ(SyncableThreadCounter, Before);
}

} // namespace
