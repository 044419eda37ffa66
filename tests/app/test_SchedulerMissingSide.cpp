// A watched side removed while the scheduler monitors it, through the whole
// program: the side is made again only where a run of the profile may make
// it, and the complete run that follows copies back; where it may not, the
// monitor waits for the side and no run empties the other one.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "StartedApp.h"
#include "SyncProfileBaseClass.h"

namespace {

namespace fs = std::filesystem;

class SchedulerMissingSide : public ProgramOnFoldersTest {};

TEST_F(SchedulerMissingSide, ARemovedSideIsMadeAgainOnlyWhereARunMayMakeIt_Slow) {
  for (const char* D : {"left1", "right1", "left2", "right2", "logs", "db"})
    mkdir((Dir + "/" + D).c_str(), 0755);
  for (const char* S : {"left1", "right1", "left2", "right2"})
    ASSERT_TRUE(WriteFileText(Dir + "/" + S + "/a.txt", "alpha"));
  const std::string Made = Unique("Made again"), Waits = Unique("Waits");
  const auto TwoWay = [](bool NeitherEmpty) {
    return [NeitherEmpty](tSyncProfileBase& P) {
      P.RightToLeft = true;
      P.MonitorChanges = true;
      P.Subfolders = true;
      P.RealtimeDelaySeconds = 1;
      P.RunOnlyIfNeitherSideEmpty = NeitherEmpty;
    };
  };
  StoreProfile(Made, "left1", "right1", TwoWay(false));
  StoreProfile(Waits, "left2", "right2", TwoWay(true));
  TStartedApp App({"/INI=" + Ini}, Home, Dir);
  ASSERT_TRUE(App.ReadUntilText("Scheduler started", std::chrono::seconds(30))) << App.Output;
  // The monitors watch once the scheduler met the profiles in a tick.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  fs::remove_all(Dir + "/right1");
  fs::remove_all(Dir + "/right2");

  // Made again, and filled by the complete run that follows.
  EXPECT_TRUE(
      App.ReadUntil([&] { return fs::exists(Dir + "/right1/a.txt"); }, std::chrono::seconds(60)))
      << App.Output;
  EXPECT_EQ(ReadFileText(Dir + "/left1/a.txt"), "alpha");
  // Not made where the profile runs only when neither side is empty.
  EXPECT_FALSE(fs::exists(Dir + "/right2"));
  EXPECT_EQ(ReadFileText(Dir + "/left2/a.txt"), "alpha");

  // The side comes back: the monitor watches it again and the complete run
  // brings both sides together.
  fs::create_directories(Dir + "/right2.new");
  ASSERT_TRUE(WriteFileText(Dir + "/right2.new/b.txt", "beta"));
  fs::rename(Dir + "/right2.new", Dir + "/right2");
  EXPECT_TRUE(App.ReadUntil(
      [&] { return fs::exists(Dir + "/right2/a.txt") && fs::exists(Dir + "/left2/b.txt"); },
      std::chrono::seconds(60)))
      << App.Output;
  EXPECT_EQ(ReadFileText(Dir + "/left2/a.txt"), "alpha");
  kill(App.Pid, SIGTERM);
  EXPECT_EQ(App.Wait(std::chrono::seconds(60)), 0) << App.Output;
}

} // namespace
