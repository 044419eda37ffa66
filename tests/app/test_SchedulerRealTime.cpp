// A profile that runs when its folders change, through the whole program:
// the scheduler started on a configuration of the test's own, a file
// written on the left, its copy on the right within the profile's delay, one
// run for it, and SIGTERM ending the program well.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "DateUtils.h"
#include "StartedApp.h"
#include "SyncProfileBaseClass.h"

namespace {

namespace fs = std::filesystem;

class SchedulerRealTime : public ProgramOnFoldersTest {};

TEST_F(SchedulerRealTime, AFileWrittenOnTheLeftIsCopiedByOneRun_Slow) {
  MakeSides();
  const std::string Name = Unique("RealTime");
  StoreProfile(Name, "left", "right", [](tSyncProfileBase& P) {
    P.MonitorChanges = true;
    P.Subfolders = true;
    P.RealtimeDelaySeconds = 1;
  });
  TStartedApp App({"/INI=" + Ini}, Home, Dir);
  ASSERT_TRUE(App.ReadUntilText("Scheduler started", std::chrono::seconds(30))) << App.Output;
  // The monitor watches once the scheduler met the profile in a tick.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  fs::create_directories(Dir + "/left/sub");
  ASSERT_TRUE(WriteFileText(Dir + "/left/sub/new.txt", "written while watched"));
  const auto Written = std::chrono::steady_clock::now();
  const std::string Copy = Dir + "/right/sub/new.txt";
  while (!fs::exists(Copy) && std::chrono::steady_clock::now() - Written < std::chrono::seconds(30))
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::exists(Copy)) << App.Output;
  EXPECT_EQ(ReadFileText(Copy), "written while watched");
  // Quiet for a while: the run's own copy starts no second run.
  App.ReadUntil([] { return false; }, std::chrono::seconds(6));
  EXPECT_EQ(CountOf(App.Output, "[" + Name + "]: Summary: "), 1) << App.Output;
  kill(App.Pid, SIGTERM);
  EXPECT_EQ(App.Wait(std::chrono::seconds(60)), 0) << App.Output;
  EXPECT_NE(App.Output.find("Scheduler Stopped."), std::string::npos) << App.Output;
  // The run worked from the monitor's changes, not from a scan of both sides.
  std::string Logs;
  for (const auto& E : fs::directory_iterator(Dir + "/logs"))
    if (E.path().extension() == ".log") Logs += ReadFileText(E.path());
  EXPECT_NE(Logs.find("Successfully processed real-time data."), std::string::npos) << Logs;
}

} // namespace
