/*
 * Checks that scope guards and lock holders do their release work on each way out of a block, in
 * reverse order of construction. A traced lock appends its tag to a shared string as it is
 * released, which makes the order visible, and a helper thread tests whether a lock is really
 * free. The tests also cover releases that throw, locks taken over from the caller and a null
 * lock.
 */
#include "ScopeGuard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "SyncObjs.h"

namespace {

// A critical section that writes each release into a trace and can be told
// to fail its release.
class TTracedSection : public TCriticalSection {
public:
  // Borrowed, not owned: the string must outlive the section's last release. Null turns tracing
  // off.
  std::string* Trace = nullptr;
  char Tag = '?';
  bool FailRelease = false;
  void Release() override {
    // The real release comes first, so the lock is already free when the failure is thrown.
    TCriticalSection::Release();
    if (Trace) *Trace += Tag;
    if (FailRelease) throw std::runtime_error("release failed");
  }
};

// True when another thread can take CS within a second (the lock is free).
bool FreeForOtherThread(TCriticalSection& CS) {
  auto Taken = std::async(std::launch::async, [&] {
    const bool Got = CS.TryEnter();
    if (Got) CS.TCriticalSection::Release(); // past any tracing or failing override
    return Got;
  });
  // get() is reached only once the result is ready. The future from std::async still waits for its
  // thread when destroyed, so CS is not used after the return.
  return Taken.wait_for(std::chrono::seconds(1)) == std::future_status::ready && Taken.get();
}

} // namespace

TEST(TScopeGuard, RunsOnEveryExitInReverseOrderUnlessDismissed) {
  std::string Trace;
  {
    TScopeGuard A([&] { Trace += 'a'; });
    TScopeGuard B([&] { Trace += 'b'; });
    TScopeGuard C([&] { Trace += 'c'; });
    // A dismissed guard stays silent, so the trace is "ba" and not "cba".
    C.Dismiss();
  }
  EXPECT_EQ(Trace, "ba");
  Trace.clear();
  EXPECT_THROW(
      {
        TScopeGuard A([&] { Trace += 'a'; });
        TScopeGuard B([&] { Trace += 'b'; });
        throw std::runtime_error("body");
      },
      std::runtime_error);
  EXPECT_EQ(Trace, "ba");
}

TEST(TScopeGuard, ReleaseErrorRaisesOnNormalExitAndYieldsToAnUnwindingOne) {
  EXPECT_THROW({ TScopeGuard G([] { throw std::logic_error("release"); }); }, std::logic_error);
  // During unwinding a second exception leaving a destructor would end the program, so the guard
  // has to swallow its own and let "body" through.
  try {
    TScopeGuard G([] { throw std::logic_error("release"); });
    throw std::runtime_error("body");
  } catch (const std::runtime_error& E) {
    EXPECT_STREQ(E.what(), "body");
  }
}

TEST(TCriticalSectionLock, ReleasedWhenTheBodyRaises) {
  std::string Trace;
  TTracedSection Outer, Inner;
  Outer.Trace = Inner.Trace = &Trace;
  Outer.Tag = 'o';
  Inner.Tag = 'i';
  EXPECT_THROW(
      {
        TCriticalSectionLock LO(Outer);
        TCriticalSectionLock LI(Inner);
        EXPECT_FALSE(FreeForOtherThread(Outer));
        throw std::runtime_error("body");
      },
      std::runtime_error);
  EXPECT_EQ(Trace, "io");
  EXPECT_TRUE(FreeForOtherThread(Outer));
  EXPECT_TRUE(FreeForOtherThread(Inner));
}

TEST(TCriticalSectionLock, AdoptsAnEnteredLockAndSkipsAMissingOne) {
  TTracedSection CS;
  std::string Trace;
  CS.Trace = &Trace;
  // The lock is entered by hand, and the adopting holder must release it without entering again.
  // The single "?" is the default Tag, written by exactly one release.
  CS.Enter();
  { TCriticalSectionLock L(CS, std::adopt_lock); }
  EXPECT_EQ(Trace, "?");
  EXPECT_TRUE(FreeForOtherThread(CS));
  { TCriticalSectionLock L(static_cast<TCriticalSection*>(nullptr)); }
  CS.FailRelease = true;
  EXPECT_THROW({ TCriticalSectionLock L(CS); }, std::runtime_error);
  EXPECT_TRUE(FreeForOtherThread(CS));
}
