// Request statistics of a cloud account: the ring of recent request times,
// the minimum distance and the per-period limit (across threads), the rate
// lines of the run log, and the drive's counting through them.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "TextFiles.h"
#include "CloudItemsTestDrive.h"
#include "CloudRequestStats.h"
#include "QVGlobal.h"
#include "TestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point T) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - T).count();
}

std::string ReadAll(const std::string& Path) {
  std::ifstream F(Path, std::ios::binary);
  std::stringstream S;
  S << F.rdbuf();
  return S.str();
}

} // namespace

TEST(CloudRequestStats, TheRingCountsAtMostItsSizeLessOne) {
  THTTPRequestStatistics S;
  EXPECT_EQ(S.CalcRequestCountDuringLastSeconds(60, 0), 0);
  for (int i = 0; i < 1001; ++i)
    S.CountHTTPRequest();
  EXPECT_EQ(S.TotalRequests(), 1001);
  EXPECT_EQ(S.CalcRequestCountDuringLastSeconds(60, 0), 1000);
  // Wrapping on: the window is still full, never more.
  for (int i = 0; i < 5; ++i)
    S.CountHTTPRequest();
  EXPECT_EQ(S.CalcRequestCountDuringLastSeconds(60, 0), 1000);
  // Relative to a reference an hour ahead, none lies in the last minute.
  EXPECT_EQ(S.CalcRequestCountDuringLastSeconds(60, NowUTC() + 1.0 / 24), 0);
  EXPECT_EQ(S.TotalSleepMS(), 0);
}

TEST(CloudRequestStats, TheMinimumDistanceSleepsOnlyTheRemainder) {
  THTTPRequestStatistics S;
  S.SetRateLimits(250, 0, 0);
  // Taken before the request is counted: the distance runs from the time
  // the count recorded, which cannot lie before this one.
  const Clock::time_point First = Clock::now();
  S.CountHTTPRequest();
  EXPECT_EQ(S.TotalSleepMS(), 0) << "the first request never waits";
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const int64_t Waited = MsSince(First);
  S.CountHTTPRequest();
  EXPECT_GE(MsSince(First), 249);
  // About 150 ms: the time already passed is not slept again (a busy
  // machine may have slept past the distance already).
  if (Waited < 240) {
    EXPECT_GT(S.TotalSleepMS(), 0);
  }
  EXPECT_LE(S.TotalSleepMS(), 250 - std::min<int64_t>(Waited, 250) + 1);
  // A request long after the last one does not wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(260));
  const int64_t Before = S.TotalSleepMS();
  S.CountHTTPRequest();
  EXPECT_EQ(S.TotalSleepMS(), Before);
}

TEST(CloudRequestStats, ThePeriodLimitHoldsTheNextRequestUntilTheOldestLeaves) {
  THTTPRequestStatistics S;
  S.SetRateLimits(0, 1, 10);
  const Clock::time_point First = Clock::now();
  for (int i = 0; i < 10; ++i)
    S.CountHTTPRequest();
  EXPECT_EQ(S.TotalSleepMS(), 0);
  S.CountHTTPRequest();
  EXPECT_GE(MsSince(First), 990);
  EXPECT_GT(S.TotalSleepMS(), 0);
  EXPECT_EQ(S.TotalSleepMS() % 50, 0) << "the limit waits in 50 ms steps";
  EXPECT_LE(S.CalcRequestCountDuringLastSeconds(1, 0), 10);
}

TEST(CloudRequestStats, ThreadsOfOneAccountKeepTheDistanceTogether) {
  THTTPRequestStatistics S;
  S.SetRateLimits(20, 0, 0);
  const Clock::time_point Start = Clock::now();
  RunThreads(4, [&] {
    for (int i = 0; i < 5; ++i)
      S.CountHTTPRequest();
  });
  // 20 requests, 19 gaps of at least 20 ms each, whichever thread sent them.
  EXPECT_GE(MsSince(Start), 19 * 20 - 1);
  EXPECT_EQ(S.TotalRequests(), 20);
}

TEST(CloudRequestStats, TheRunLogGetsTheRatesAtMostEveryTwoSeconds) {
  TempDir Dir("qvreqstat");
  const std::string Log = Dir.File("run.log");
  ThreadRunLog().AssignFile(UTF8Decode(Log));
  ThreadRunLogOpen() = ThreadRunLog().Rewrite();
  ASSERT_TRUE(ThreadRunLogOpen());
  THTTPRequestStatistics S;
  for (int i = 0; i < 3; ++i)
    S.CountHTTPRequest();
  S.LogStatistics(true); // nothing slept: not significant
  S.LogStatistics(false);
  S.LogStatistics(false); // within two seconds of the last
  ThreadRunLog().CloseFile();
  ThreadRunLogOpen() = false;
  const std::string Text = ReadAll(Log);
  const auto Count = [&](const std::string& Needle) {
    size_t N = 0;
    for (size_t P = Text.find(Needle); P != std::string::npos; P = Text.find(Needle, P + 1))
      ++N;
    return N;
  };
  EXPECT_EQ(Count("Total microdelays to avoid HTTP request flooding: 0 milliseconds"), 1u) << Text;
  EXPECT_EQ(Count("Number of HTTP Requests during last second:     3"), 1u) << Text;
  EXPECT_EQ(Count("Number of HTTP Requests during last  5 minutes: 3"), 1u) << Text;
  EXPECT_EQ(Count("Total Number of HTTP Requests:3"), 1u) << Text;
}

TEST(CloudRequestStats, EveryDriveOfAJobCountsThroughTheMainDrivesObject) {
  cloud_tree_test::TTreeDrive Main;
  // Without a statistics object requests are counted, never throttled.
  Main.TCustomCloudStorage::CountHTTPRequest();
  EXPECT_EQ(Main.FHTTPRequestCount.load(), 1);
  EXPECT_EQ(Main.FReqStat, nullptr);

  Main.AttachRequestStatistics(100, 0, 0);
  ASSERT_NE(Main.FReqStat, nullptr);
  cloud_test::TTestDrive Second(nullptr, &Main);
  Second.SetSessionData(&Main.Session);
  EXPECT_EQ(Second.FReqStat, Main.FReqStat);
  const Clock::time_point Start = Clock::now();
  Main.TCustomCloudStorage::CountHTTPRequest();
  Second.TCustomCloudStorage::CountHTTPRequest();
  EXPECT_GE(MsSince(Start), 99);
  EXPECT_EQ(Main.FReqStat->TotalRequests(), 2);
  EXPECT_EQ(Main.FHTTPRequestCount.load(), 3);
}
