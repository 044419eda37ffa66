// Work asked of a run by other threads: done by the run's own thread at its
// abort poll and nowhere else, answered "ended" once the run is over (also
// for an asker still waiting), bounded for an asker the run never serves.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "SyncProfilePrepClass.h"
#include "SyncRunRequests.h"

namespace {

using namespace std::chrono_literals;

// A run thread that polls its abort flag until told to stop.
struct TPollingRun {
  tSyncProfilePrep P{u"Job"};
  std::atomic<bool> Stop{false}, Opened{false};
  std::thread::id Id;
  std::thread T;
  void Start(bool Open = true) {
    T = std::thread([this, Open] {
      Id = std::this_thread::get_id();
      if (Open) P.RunRequests.Open();
      Opened = true;
      while (!Stop) {
        P.DoEnquireAborting(false, false);
        std::this_thread::sleep_for(5ms);
      }
      P.RunRequests.Close();
    });
    while (!Opened)
      std::this_thread::sleep_for(1ms);
  }
  ~TPollingRun() {
    Stop = true;
    if (T.joinable()) T.join();
  }
};

TEST(RunRequests, TheRunsOwnThreadDoesTheWorkAtItsAbortPoll) {
  TPollingRun R;
  R.Start();
  std::thread::id DoneBy;
  UnicodeString Text;
  const auto Ticket = R.P.RunRequests.Post([&] {
    DoneBy = std::this_thread::get_id();
    return UnicodeString(u"report of ") + R.P.Name;
  });
  ASSERT_EQ(TRunRequests::Await(Ticket, 10000, nullptr, Text), TRunRequests::raDone);
  EXPECT_EQ(Text, u"report of Job");
  EXPECT_EQ(DoneBy, R.Id);
  EXPECT_NE(DoneBy, std::this_thread::get_id());

  // A failing report is an answer of its own, with the reason.
  const auto Bad = R.P.RunRequests.Post([]() -> UnicodeString { throw Exception(u"disk full"); });
  EXPECT_EQ(TRunRequests::Await(Bad, 10000, nullptr, Text), TRunRequests::raFailed);
  EXPECT_EQ(Text, u"disk full");
}

TEST(RunRequests, AnEndedRunAnswersEndedAlsoToAWaitingAsker) {
  TPollingRun R;
  // Never opened: nothing serves, so the asker waits until the run ends.
  R.Start(false);
  bool Done = false;
  const auto Ticket = R.P.RunRequests.Post([&] {
    Done = true;
    return UnicodeString();
  });
  std::thread Ender([&] {
    std::this_thread::sleep_for(100ms);
    R.Stop = true;
  });
  UnicodeString Text;
  const auto T0 = std::chrono::steady_clock::now();
  EXPECT_EQ(TRunRequests::Await(Ticket, 30000, nullptr, Text), TRunRequests::raEnded);
  EXPECT_LT(std::chrono::steady_clock::now() - T0, 20s);
  Ender.join();
  R.T.join();
  EXPECT_FALSE(Done);
  // Asked after the end: answered at once.
  const auto Late = R.P.RunRequests.Post([&] {
    Done = true;
    return UnicodeString();
  });
  EXPECT_EQ(TRunRequests::Await(Late, 0, nullptr, Text), TRunRequests::raEnded);
  EXPECT_FALSE(Done);
}

TEST(RunRequests, AnUnservedAskEndsAfterItsWaitAndIsNotDoneLater) {
  TPollingRun R;
  R.Start(false);
  std::atomic<bool> Done{false};
  int Idle = 0;
  const auto Ticket = R.P.RunRequests.Post([&] {
    Done = true;
    return UnicodeString();
  });
  UnicodeString Text;
  const auto T0 = std::chrono::steady_clock::now();
  EXPECT_EQ(TRunRequests::Await(
                Ticket, 200, [&] { ++Idle; }, Text),
            TRunRequests::raNoAnswer);
  const auto Waited = std::chrono::steady_clock::now() - T0;
  EXPECT_GE(Waited, 200ms);
  EXPECT_LT(Waited, 10s);
  // The asker's thread kept doing its own work while it waited.
  EXPECT_GT(Idle, 0);
  // Served later: an asker that gave up is skipped.
  R.P.RunRequests.Open();
  R.P.RunRequests.Serve();
  EXPECT_FALSE(Done);
}

TEST(RunRequests, TheRunAskingItselfIsAnsweredAtOnce) {
  tSyncProfilePrep P(u"Self");
  P.RunRequests.Open();
  UnicodeString Text;
  const auto Ticket = P.RunRequests.Post([] { return UnicodeString(u"mine"); });
  EXPECT_EQ(TRunRequests::Await(Ticket, 0, nullptr, Text), TRunRequests::raDone);
  EXPECT_EQ(Text, u"mine");
  // Another thread's poll never serves the run's requests.
  std::atomic<bool> Done{false};
  std::thread Other([&] {
    const auto T = P.RunRequests.Post([&] {
      Done = true;
      return UnicodeString();
    });
    P.DoEnquireAborting(false, false);
    UnicodeString X;
    EXPECT_EQ(TRunRequests::Await(T, 50, nullptr, X), TRunRequests::raNoAnswer);
  });
  Other.join();
  EXPECT_FALSE(Done);
}

} // namespace
