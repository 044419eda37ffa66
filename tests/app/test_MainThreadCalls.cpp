// The main-thread call queue: calls registered by runs, made by the timer's
// tick in the main thread; a run that ends drops its own calls only.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "QuorvantaAppUnit.h"

namespace {

TEST(MainThreadCalls, OneEntryPerRunEveryTickAndAnEndDropsOnlyItsOwn) {
  TQuorvantaApp App(std::vector<UnicodeString>{});
  // Dropping before anything was registered does nothing.
  App.ClearUpdateTimerCallList(nullptr);
  std::string Calls;
  int RunA = 0, RunB = 0, RunC = 0;
  App.CallViaUpdateTimer([&] { Calls += "a"; }, &RunA);
  // A second registration of the same run keeps the first call.
  App.CallViaUpdateTimer([&] { Calls += "x"; }, &RunA);
  App.CallViaUpdateTimer([&] { throw std::runtime_error("broken"); }, &RunB);
  App.CallViaUpdateTimer([&] { Calls += "c"; }, &RunC);
  App.ProgressUpdateTimerEvent();
  // The call that raised does not stop the one after it.
  EXPECT_EQ(Calls, "ac");
  // Entries stay: the next tick calls them again.
  App.ProgressUpdateTimerEvent();
  EXPECT_EQ(Calls, "acac");
  // Run B ends: the calls of A and C remain.
  App.ClearUpdateTimerCallList(&RunB);
  EXPECT_EQ(App.ProgressFunctionsQueued(), 2u);
  App.ProgressUpdateTimerEvent();
  EXPECT_EQ(Calls, "acacac");
  App.ClearUpdateTimerCallList(&RunA);
  App.ClearUpdateTimerCallList(&RunC);
  EXPECT_EQ(App.ProgressFunctionsQueued(), 0u);
  App.StopAndFreeProgressUpdateTimer();
}

} // namespace
