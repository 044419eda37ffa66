/*
 * Exercises console output, the self-checking critical section, the containers built on it, and a
 * few size and min/max helpers. Console tests redirect output to a file with ConsoleCapture and
 * count lines there; output from other threads goes through a process-wide queue that the main
 * thread drains. The repeat filter, the queue and the ConsoleOff switch outlive a single test, so
 * texts are made fresh by counters and the switch is set back. Lock tests let worker threads
 * record what they saw and mostly check it after joining them.
 */
#include "Basics.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "QVCheckpoints.h"
#include "QVGlobal.h"
#include "UnitsTestSupport.h"

namespace {

std::string Msg(const std::exception& E) {
  return E.what();
}

// Turns the outcome of Fn into one string, so a single comparison checks class and text together:
// a different exception class is marked by a prefix, and a call that raises nothing gives "nothing
// raised". ESeriousError has to be caught first, since the handler for std::exception would take
// it as well.
template <class F> std::string RaisedMessage(F&& Fn) {
  try {
    Fn();
  } catch (const ESeriousError& E) {
    return Msg(E);
  } catch (const std::exception& E) {
    return "wrong class: " + Msg(E);
  }
  return "nothing raised";
}

} // namespace

// ---------------------------------------------------------------------------
// Console

TEST(Console, RepeatsWithinAnHourAreDroppedPerThread) {
  ConsoleCapture C;
  // Lines of other threads are queued instead of written, so the counts below hold on the main
  // thread only.
  ASSERT_TRUE(IsMainThread);
  ConsoleMessage(u"dup-A");
  ConsoleMessage(u"dup-A");
  ConsoleMessage(u"dup-B");
  ConsoleMessage(u"dup-A");
  ConsoleMessage(u"");
  ConsoleMessage(u"");
  ConsoleMessage(u"raw-line", true);
  ConsoleMessage(u"raw-line", false); // Raw takes no part in the comparison
  const std::string T = C.Text();
  // Of three, the second is dropped as a repeat of the line just before it; the third follows
  // dup-B and is printed again.
  EXPECT_EQ(C.Count("dup-A\n"), 2) << T;
  EXPECT_EQ(C.Count("dup-B\n"), 1) << T;
  // The two line ends stand side by side, so an empty message is written without a time in front.
  EXPECT_EQ(C.Count("\n\n"), 1) << T; // one empty line
  EXPECT_EQ(C.Count("raw-line\n"), 1) << T;
  EXPECT_TRUE(RegexSearch(T, "(^|\n)[0-9]{2}:[0-9]{2}:[0-9]{2} dup-B\n")) << T;
  // The raw line was the one printed, as it has no time before it; the timed one after it counted
  // as its repeat.
  EXPECT_TRUE(RegexSearch(T, "(^|\n)raw-line\n")) << T;
}

TEST(Console, WorkerLinesWaitForTheMainThread) {
  CreateConsoleQueue();
  DrainConsoleQueue(); // lines other tests' threads left behind
  ConsoleCapture C;
  // Fresh texts on every run of the test (repeats within an hour are dropped).
  static int Run = 0;
  const std::string Tag = std::to_string(++Run);
  const UnicodeString Shared = u"shared-text-" + UTF8Decode(Tag);
  // Printed at once, as this is the main thread; the four workers' copies only join the queue.
  ConsoleMessage(Shared);
  RunThreads(4, [&](int i) {
    EXPECT_FALSE(IsMainThread);
    ConsoleMessage(Shared); // another thread's repeat is printed
    ConsoleMessage(u"worker-" + IntToStr(i) + u"-" + UTF8Decode(Tag));
    ConsoleMessage(u"worker-" + IntToStr(i) + u"-" + UTF8Decode(Tag));
    DrainConsoleQueue(); // not the main thread: writes nothing
  });
  EXPECT_EQ(C.Count("shared-text-" + Tag + "\n"), 1);
  EXPECT_EQ(C.Count("worker-"), 0) << "printed before the main thread drained the queue";
  // Each of the 4 workers leaves two lines, the shared one and one of its own, its second copy
  // being dropped: 4 * 2 = 8.
  EXPECT_EQ(ConsoleQueue.load()->Count(), 8);
  DrainConsoleQueue();
  EXPECT_EQ(ConsoleQueue.load()->Count(), 0);
  // One line from the main thread and one from each of the 4 workers.
  EXPECT_EQ(C.Count("shared-text-" + Tag + "\n"), 5);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(C.Count("worker-" + std::to_string(i) + "-" + Tag + "\n"), 1);
  EXPECT_TRUE(RegexSearch(C.Text(), "\n[0-9]{2}:[0-9]{2}:[0-9]{2} worker-0-" + Tag + "\n"));
}

TEST(Console, AfterAnOutputErrorNothingIsPrinted) {
  // The failing write reports EPIPE only while SIGPIPE is ignored; by default that signal ends the
  // process.
  int Pipe[2];
  ASSERT_EQ(pipe(Pipe), 0);
  ::close(Pipe[0]); // nobody reads: the next write fails with EPIPE
  const int Old = SetConsoleOutputHandle(Pipe[1]);
  // A repeated text would be dropped before any write, and no error would arise when the test runs
  // again in the same process.
  static int Run = 0;
  ConsoleMessage(u"into the broken pipe " + IntToStr(++Run));
  // The old handle goes back before the pipe is closed, so the console never points at a closed
  // descriptor.
  SetConsoleOutputHandle(Old);
  ::close(Pipe[1]);
  EXPECT_TRUE(ConsoleOff.load());
  {
    ConsoleCapture C;
    ConsoleMessage(u"after the error");
    CreateConsoleQueue();
    // The queued path must stay silent as well, not only direct writes from the main thread.
    std::thread([] { ConsoleMessage(u"queued after the error"); }).join();
    DrainConsoleQueue();
    EXPECT_EQ(C.Text(), "");
  }
  ConsoleOff.store(false); // for the other tests of this program
}

// ---------------------------------------------------------------------------
// Self-checking critical sections

TEST(QVCriticalSection, RecursionAndOverRelease) {
  ConsoleCapture C;
  // A fresh name on every run: the echo of a repeated text is dropped.
  static int Run = 0;
  const std::string Name = "L1-" + std::to_string(++Run);
  TQVCriticalSection CS(Name);
  for (int i = 0; i < 3; ++i)
    CS.Acquire();
  // The lock is recursive: three calls of Acquire by one thread need three of Release before the
  // owner returns to 0.
  EXPECT_EQ(CS.RecursionCount(), 3);
  EXPECT_EQ(CS.OwnedByThreadId(), GetCurrentThreadId());
  for (int i = 0; i < 3; ++i)
    CS.Release();
  EXPECT_EQ(CS.OwnedByThreadId(), 0u);
  EXPECT_EQ(RaisedMessage([&] { CS.Release(); }),
            "Critical Section Recursion Count=0 in Release (" + Name + ")");
  // The failure is a program fault and echoed like every program exception,
  // without the name of its class.
  EXPECT_NE(C.Text().find("Critical Section Recursion Count=0 in Release (" + Name + ")"),
            std::string::npos);
  EXPECT_EQ(C.Text().find("ESeriousError"), std::string::npos) << C.Text();
  // The lock still works.
  CS.Acquire();
  CS.Release();
}

TEST(QVCriticalSection, ReleaseByNonOwnerRaisesAndLeavesLockHeld) {
  ConsoleCapture C;
  TQVCriticalSection CS("L2");
  CS.Acquire();
  std::string Raised;
  bool TriedWhileHeld = true;
  // The worker only records its results; the checks follow after join, when the main thread can
  // read them without a race.
  std::thread([&] {
    Raised = RaisedMessage([&] { CS.Release(); });
    TriedWhileHeld = CS.TryEnter();
  }).join();
  // The id in the message is that of the holder, here the main thread, not that of the caller that
  // was refused.
  EXPECT_EQ(Raised, "Critical Section Owned by " + std::to_string(GetCurrentThreadId()) +
                        " in Release (L2)");
  EXPECT_FALSE(TriedWhileHeld);
  // The refused Release has left the count as it was.
  EXPECT_EQ(CS.RecursionCount(), 1);
  EXPECT_TRUE(CS.TryEnter()); // the owner may enter again
  CS.Release();
  // Two releases, one for Acquire and one for the TryEnter that the owner was granted.
  CS.Release();
  bool TriedWhenFree = false;
  std::thread([&] {
    TriedWhenFree = CS.TryEnter();
    if (TriedWhenFree) CS.Release();
  }).join();
  EXPECT_TRUE(TriedWhenFree);
}

TEST(QVCriticalSection, TryEnterWithTimeOut) {
  TQVCriticalSection CS("L3");
  std::atomic<bool> Held{false}, Done{false};
  std::thread Holder([&] {
    CS.Acquire();
    Held = true;
    while (!Done)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    CS.Release();
  });
  // Without this wait TryEnter could run before Holder has the lock and succeed.
  ASSERT_TRUE(WaitUntil([&] { return Held.load(); }));
  const auto T0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(CS.TryEnter(2));
  const auto Ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - T0)
          .count();
  // The time-out is in seconds: 2 means about 2000 ms, with 100 ms allowed for clock differences.
  // The upper limit is wide so that a busy machine does not fail the test.
  EXPECT_GE(Ms, 1900);
  EXPECT_LT(Ms, 60000);
  // TimeOut 0 still retries once after 10 ms.
  EXPECT_FALSE(CS.TryEnter(0));
  // Must come before join, as Holder keeps looping until it sees the flag.
  Done = true;
  Holder.join();
  EXPECT_TRUE(CS.TryEnter(2));
  CS.Release();
}

TEST(QVCriticalSection, SharedByEightThreads) {
  TQVCriticalSection CS("Counter");
  // A plain integer on purpose: only the lock protects it, and increments lost between threads
  // would leave it below 160000. The doubled Acquire tests the recursion count under contention.
  int64_t Counter = 0;
  RunThreads(8, [&] {
    for (int i = 0; i < 20000; ++i) {
      CS.Acquire();
      CS.Acquire();
      ++Counter;
      CS.Release();
      CS.Release();
    }
  });
  EXPECT_EQ(Counter, 8 * 20000);
  EXPECT_EQ(CS.RecursionCount(), 0);
  EXPECT_EQ(CS.OwnedByThreadId(), 0u);
  EXPECT_EQ(CS.InternalErrorCount(), 0);
}

TEST(QVCriticalSection, ThreadReportNamesTheLockWaitedFor) {
  TQVCriticalSection CS("WaitLock");
  CS.Acquire();
  TThreadID WorkerId = 0;
  std::atomic<bool> Got{false};
  std::thread Worker([&] {
    WorkerId = GetCurrentThreadId();
    Checkpoint("before-wait");
    CS.Acquire();
    Got = true;
    CS.Release();
    // Takes the thread's entry out of the checkpoint list before the thread ends.
    RemoveThreadFromCPList(false);
  });
  const std::string Expected =
      "Waiting for CS WaitLock owned by thread #" + std::to_string(GetCurrentThreadId());
  std::string Report;
  // When the worker reaches its wait is not known, so the report is built again until the line
  // appears.
  EXPECT_TRUE(WaitUntil([&] {
    Report = UTF8Encode(ThreadReportText(true));
    return Report.find(Expected) != std::string::npos;
  })) << Report;
  // The last checkpoint stands directly above the wait line, which ties both to the same thread.
  EXPECT_NE(Report.find("CP: before-wait\n" + Expected), std::string::npos) << Report;
  EXPECT_FALSE(Got.load());
  CS.Release();
  Worker.join();
  EXPECT_TRUE(Got.load());
}

TEST(QVCriticalSection, LiveCountAndSafeFree) {
  const int32_t Before = LiveQVCriticalSectionCount();
  auto* CS = new TQVCriticalSection("tmp");
  EXPECT_EQ(LiveQVCriticalSectionCount(), Before + 1);
  EXPECT_GT(CS->MemoryUsed(), static_cast<int64_t>(sizeof(TQVCriticalSectionSmall)));
  // Takes the variable itself, frees the lock and sets the variable to null, which makes a second
  // call harmless.
  FreeCriticalSectionSafely(CS);
  EXPECT_EQ(CS, nullptr);
  EXPECT_EQ(LiveQVCriticalSectionCount(), Before);
  FreeCriticalSectionSafely(CS); // nothing for an empty variable
}

// ---------------------------------------------------------------------------
// Containers

TEST(ThreadsafeStringList, EightThreadsAddAndRead) {
  TThreadsafeStringList L(u"shared");
  EXPECT_EQ(L.CS()->Name(), "TsfStrLst:shared");
  // Sorting comes first, since duplicates are recognised only in a sorted list.
  L.SetSorted(true);
  L.SetDuplicates(dupIgnore);
  std::atomic<int> BadBrackets{0};
  RunThreads(8, [&](int t) {
    for (int i = 0; i < 500; ++i) {
      L.Add(u"item-" + IntToStr(t) + u"-" + IntToStr(i));
      L.Add(u"common-" + IntToStr(i)); // added by every thread, kept once
      if (i % 50 == 0) {
        // Holding the lock across Count and all Get calls gives one steady view; otherwise
        // insertions by other threads could shift the entries during the loop.
        L.EnterCriticalSection();
        const int N = L.Count();
        for (int k = 0; k < N; ++k)
          if (L.Get(k).empty()) ++BadBrackets;
        L.LeaveCriticalSection();
      }
    }
  });
  // 4000 texts of the threads' own and 500 common ones, each kept once, make 4500.
  EXPECT_EQ(L.Count(), 8 * 500 + 500);
  EXPECT_EQ(BadBrackets.load(), 0);
  int Index = -1;
  EXPECT_TRUE(L.Find(u"ITEM-3-7", Index)); // case-insensitive name order
  EXPECT_EQ(L.Get(Index), u"item-3-7");
  // Strictly ascending neighbours prove both the order and the absence of duplicates.
  for (int k = 1; k < L.Count(); ++k)
    ASSERT_LT(L.CompareStrings(L.Get(k - 1), L.Get(k)), 0);
  L.DeleteString(u"not there");
  EXPECT_EQ(L.Count(), 4500);
  L.DeleteString(u"common-1");
  EXPECT_EQ(L.Count(), 4499);
  EXPECT_EQ(L.CS()->RecursionCount(), 0);
}

TEST(ThreadsafeStringList, OwnsObjectsAndCounts) {
  const int32_t Before = LiveThreadsafeStringListCount();
  {
    TThreadsafeStringList L(true);
    EXPECT_EQ(L.CS()->Name(), "TsfStrLst:na");
    EXPECT_EQ(LiveThreadsafeStringListCount(), Before + 1);
    L.AddObject(u"a", new TUnicodeStringObject(u"payload"));
    EXPECT_EQ(static_cast<TUnicodeStringObject*>(L.GetObject(0))->Data, u"payload");
    L.Insert(0, u"b");
    // Insert gave b, a and this turns it into a, b; Put then makes it a, c. The object has to move
    // along with its text, as Delete(0) is to free it.
    L.Exchange(0, 1);
    EXPECT_EQ(L.Get(0), u"a");
    L.Put(1, u"c");
    EXPECT_EQ(L.IndexOf(u"C"), 1);
    L.Delete(0); // frees the object
    EXPECT_EQ(L.Count(), 1);
  }
  EXPECT_EQ(LiveThreadsafeStringListCount(), Before);
}

TEST(ThreadSafeAnsiString, LockCreatedOnFirstUseByManyThreads) {
  // Static storage is zeroed before use, which is the state in which the lock does not exist yet
  // and eight threads may try to create it at once.
  static TThreadSafeAnsiString V; // zero state: no Init
  RunThreads(8, [](int t) {
    for (int i = 0; i < 200; ++i) {
      V.SetValue("value-" + std::to_string(t));
      const AnsiString Got = V.GetValue();
      // Any thread's value may come back, but it must be a whole one.
      ASSERT_EQ(Got.rfind("value-", 0), 0u) << Got;
    }
  });
  EXPECT_NE(V.FCS, nullptr);
  // Done releases the lock and the text; after Init the same variable can be used again.
  V.Done();
  EXPECT_EQ(V.FCS, nullptr);
  EXPECT_EQ(V.FData, "");
  V.Init();
  V.SetValue("x");
  EXPECT_EQ(V.GetValue(), "x");
  V.Done();
}

TEST(Values, MinMaxAndMemorySizes) {
  EXPECT_EQ(MaxInt2(3, -4), 3);
  EXPECT_EQ(MinInt(3, -4), -4);
  EXPECT_EQ(MaxInt64(int64_t(1) << 40, 2), int64_t(1) << 40);
  EXPECT_EQ(MinInt64(-5, 2), -5);
  EXPECT_EQ(MaxDouble(1.5, 2.5), 2.5);
  // Ten characters take 10 * 1 + 13 = 23 bytes here and 10 * 2 + 14 = 34 as 16-bit text. Empty
  // strings count as 0, without the fixed part.
  EXPECT_EQ(AnsiStringMemSize(std::string(10, 'a')), 23);
  EXPECT_EQ(UnicodeStringMemSize(UnicodeString(10, u'a')), 34);
  EXPECT_EQ(AnsiStringMemSize(""), 0);
  EXPECT_EQ(UnicodeStringMemSize(u""), 0);
}
