// A profile that runs when its folders change, through the whole program:
// the scheduler started on a configuration of the test's own, a file
// written on the left, its copy on the right within the profile's delay, one
// run for it, and SIGTERM ending the program well. A profile that asks to
// run entirely once first copies what was there before the scheduler
// started, and misses no change made meanwhile.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "DateUtils.h"
#include "StartedApp.h"
#include "SyncProfileBaseClass.h"

namespace {

namespace fs = std::filesystem;

class SchedulerRealTime : public ProgramOnFoldersTest {
protected:
  // A profile run on the changes of its left side, asking for a complete
  // run first or not; More changes it further.
  template <class F = void (*)(tSyncProfileBase&)>
  void StoreRealTime(
      const std::string& Name, const std::string& Left, const std::string& Right,
      bool CompletelyOnce, F More = [](tSyncProfileBase&) {}) {
    StoreProfile(Name, Left, Right, [&](tSyncProfileBase& P) {
      P.MonitorChanges = true;
      P.Subfolders = true;
      P.RealtimeDelaySeconds = 1;
      P.RunCompletelyOnce = CompletelyOnce;
      More(P);
    });
  }
  // Whether the files below Dir are all there within a minute.
  bool Arrive(TStartedApp& App, const std::vector<std::string>& Files) {
    return App.ReadUntil(
        [&] {
          for (const std::string& F : Files)
            if (!fs::exists(Dir + "/" + F)) return false;
          return true;
        },
        std::chrono::seconds(60));
  }
  // A program setting in the configuration's [Main].
  void SetMain(const std::string& Line) {
    std::string T = ReadFileText(Ini);
    T.insert(T.find("[Main]\r\n") + 8, Line + "\r\n");
    WriteFileText(Ini, T);
  }
  // SIGTERM ends the scheduler well.
  static void End(TStartedApp& App) {
    kill(App.Pid, SIGTERM);
    EXPECT_EQ(App.Wait(std::chrono::seconds(60)), 0) << App.Output;
  }
};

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

// The files of a real-time profile's left side before the scheduler starts:
// copied by a complete run first when the profile asks for one (as a profile
// added with the defaults does; also in folder mode, whose runs with a longer
// delay go to a runner process), never when it does not; a change after the
// start arrives through the monitor either way.
TEST_F(SchedulerRealTime, FilesThereBeforeTheStartAreCopiedOnlyByACompleteRun_Slow) {
  const struct {
    const char* Name;
    bool CompletelyOnce, FolderMode;
    int32_t Delay;
  } Cases[] = {{"Entirely once", true, false, 1},
               {"Folders in a runner", true, true, 3},
               {"Changes only", false, false, 1}};
  for (int i = 0; i < 3; ++i) {
    const std::string L = "left" + std::to_string(i), R = "right" + std::to_string(i);
    fs::create_directories(Dir + "/" + L + "/sub");
    fs::create_directories(Dir + "/" + R);
    ASSERT_TRUE(WriteFileText(Dir + "/" + L + "/a.txt", "alpha"));
    ASSERT_TRUE(WriteFileText(Dir + "/" + L + "/sub/b.txt", "beta"));
    const auto& C = Cases[i];
    StoreRealTime(Unique(C.Name), L, R, C.CompletelyOnce, [&](tSyncProfileBase& P) {
      P.RealtimeFolderMode = C.FolderMode;
      P.RealtimeDelaySeconds = C.Delay;
    });
  }
  // As a user adds it: the complete run first is the default.
  fs::create_directories(Dir + "/right3");
  const TAppRun Added = Run({"ADD", "/NEWNAME=" + Unique("Added"), "/LEFT=" + Dir + "/left0/",
                             "/RIGHT=" + Dir + "/right3/", "L2R", "Realtime",
                             "RealtimeDelaySeconds=1", "/INI=" + Ini});
  ASSERT_EQ(Added.Exit, 0) << Added.Output;
  for (const char* D : {"logs", "db"})
    fs::create_directories(Dir + "/" + D);
  TStartedApp App({"/INI=" + Ini}, Home, Dir);
  ASSERT_TRUE(App.ReadUntilText("Scheduler started", std::chrono::seconds(30))) << App.Output;
  EXPECT_TRUE(Arrive(App, {"right0/a.txt", "right0/sub/b.txt", "right1/a.txt", "right1/sub/b.txt",
                           "right3/a.txt", "right3/sub/b.txt"}))
      << App.Output;
  EXPECT_EQ(ReadFileText(Dir + "/right0/sub/b.txt"), "beta");
  EXPECT_EQ(ReadFileText(Dir + "/right1/sub/b.txt"), "beta");
  EXPECT_NE(App.Output.find("runner process for profile " + Unique(Cases[1].Name)),
            std::string::npos)
      << App.Output;

  // Watched by now: a later change arrives on each.
  App.ReadUntil([] { return false; }, std::chrono::seconds(3));
  for (const char* S : {"left0", "left1", "left2"})
    ASSERT_TRUE(WriteFileText(Dir + "/" + S + "/sub/later.txt", "later"));
  EXPECT_TRUE(Arrive(App, {"right0/sub/later.txt", "right1/sub/later.txt", "right2/sub/later.txt"}))
      << App.Output;
  EXPECT_EQ(ReadFileText(Dir + "/right2/sub/later.txt"), "later");
  // Without the complete run only the change is copied.
  EXPECT_FALSE(fs::exists(Dir + "/right2/a.txt"));
  EXPECT_FALSE(fs::exists(Dir + "/right2/sub/b.txt"));
  End(App);
}

// The monitor watches before the complete run scans: a file written while
// that run still runs (its run-after command waits) arrives by the run
// after it.
TEST_F(SchedulerRealTime, AChangeWhileTheCompleteRunRunsArrivesAfterIt_Slow) {
  MakeSides();
  const std::string Name = Unique("During");
  StoreRealTime(Name, "left", "right", true,
                [&](tSyncProfileBase& P) { P.ExecuteAfter = WaitForFileCommand("go"); });
  TStartedApp App({"/INI=" + Ini}, Home, Dir);
  ASSERT_TRUE(App.ReadUntilText("Scheduler started", std::chrono::seconds(30))) << App.Output;
  ASSERT_TRUE(Arrive(App, {"right/a.txt"})) << App.Output;
  ASSERT_TRUE(WriteFileText(Dir + "/left/during.txt", "during"));
  // The complete run has not ended: its run-after command waits.
  App.ReadUntil([] { return false; }, std::chrono::seconds(3));
  EXPECT_EQ(CountOf(App.Output, "[" + Name + "]: Summary: "), 0) << App.Output;
  EXPECT_FALSE(fs::exists(Dir + "/right/during.txt"));
  ASSERT_TRUE(WriteFileText(Dir + "/go", ""));
  EXPECT_TRUE(Arrive(App, {"right/during.txt"})) << App.Output;
  EXPECT_EQ(ReadFileText(Dir + "/right/during.txt"), "during");
  End(App);
}

// A complete run that fails is reported and asked for again after the
// profile's retry time, until one ends well.
TEST_F(SchedulerRealTime, AFailedCompleteRunIsTriedAgain_Slow) {
  MakeSides();
  const std::string Name = Unique("Fails first");
  StoreRealTime(Name, "left", "right", true, [&](tSyncProfileBase& P) {
    P.RetryAfterSeconds = 10;
    // Fails until the file "go" exists.
    P.ExecuteBefore = UTF8Decode("sh -c \"test -e " + Dir + "/go\"");
  });
  TStartedApp App({"/INI=" + Ini}, Home, Dir);
  ASSERT_TRUE(App.ReadUntilText("Scheduler started", std::chrono::seconds(30))) << App.Output;
  const std::string Result = "[" + Name + "]: Result: ";
  ASSERT_TRUE(
      App.ReadUntilText(Result + "Error running \"before\" script", std::chrono::seconds(60)))
      << App.Output;
  EXPECT_FALSE(fs::exists(Dir + "/right/a.txt"));
  ASSERT_TRUE(WriteFileText(Dir + "/go", ""));
  EXPECT_TRUE(Arrive(App, {"right/a.txt"})) << App.Output;
  EXPECT_EQ(ReadFileText(Dir + "/right/a.txt"), "alpha");
  EXPECT_TRUE(
      App.ReadUntil([&] { return CountOf(App.Output, Result) >= 2; }, std::chrono::seconds(30)))
      << App.Output;
  // Once one ended well, nothing asks again.
  App.ReadUntil([] { return false; }, std::chrono::seconds(15));
  EXPECT_EQ(CountOf(App.Output, Result), 2) << App.Output;
  End(App);
}

// SIGTERM while a real-time run waits out the profile's delay: the run ends
// by the stop, before its monitor goes, and reads no monitor that is gone.
// The delay is made longer once the monitor watches (a user's change the
// running scheduler has not read again), so the run that the monitor's
// notice starts after one second waits for about ten.
TEST_F(SchedulerRealTime, SIGTERMWhileARunWaitsOutTheDelayEndsTheRunBeforeItsMonitor_Slow) {
  MakeSides();
  const std::string Name = Unique("Waits");
  StoreRealTime(Name, "left", "right", false);
  TStartedApp App({"/INI=" + Ini}, Home, Dir);
  ASSERT_TRUE(App.ReadUntilText("Scheduler started", std::chrono::seconds(30))) << App.Output;
  App.ReadUntil([] { return false; }, std::chrono::seconds(4));
  StoreRealTime(Name, "left", "right", false,
                [](tSyncProfileBase& P) { P.RealtimeDelaySeconds = 12; });
  ASSERT_TRUE(WriteFileText(Dir + "/left/new.txt", "new"));
  const size_t Before = App.Output.size();
  ASSERT_TRUE(App.ReadUntil(
      [&] { return App.Output.find("[" + Name + "]: Starting job.", Before) != std::string::npos; },
      std::chrono::seconds(30)))
      << App.Output;
  App.ReadUntil([] { return false; }, std::chrono::seconds(2));
  ASSERT_FALSE(fs::exists(Dir + "/right/new.txt")) << App.Output;
  kill(App.Pid, SIGTERM);
  EXPECT_EQ(App.Wait(std::chrono::seconds(60)), 0) << App.Output;
  const std::string After = App.Output.substr(Before);
  EXPECT_EQ(After.find("real-time data gone"), std::string::npos) << After;
  EXPECT_NE(After.find("Scheduler Stopped."), std::string::npos) << After;
  EXPECT_NE(After.find("[" + Name + "]: Result: "), std::string::npos) << After;
}

// More folders below a side than the user's limit of watches allows: the
// log names the limit and the number needed, and the profile, which asks
// for no complete run of its own, is compared completely at its interval
// instead, so a later change still arrives. The limit is that of a user
// namespace of the program's own.
TEST_F(SchedulerRealTime, ASideBeyondTheWatchLimitIsComparedCompletelyAtItsInterval_Slow) {
  if (system("unshare --user --map-root-user true 2>/dev/null") != 0)
    GTEST_SKIP() << "no user namespaces here (unshare --user)";
  MakeSides();
  for (const char* D : {"a", "a/b", "c", "c/d", "e"})
    fs::create_directories(Dir + "/left/" + D);
  const std::string Name = Unique("Too many folders");
  StoreRealTime(Name, "left", "right", false, [](tSyncProfileBase& P) {
    P.CheckNetwork = true;
    P.MonitoringIntervalSeconds = 5;
  });
  TStartedApp App({"/INI=" + Ini}, Home, Dir, false,
                  {"unshare", "--user", "--map-root-user", "sh", "-c",
                   "echo 3 > /proc/sys/user/max_inotify_watches && exec \"$0\" \"$@\""});
  ASSERT_TRUE(App.ReadUntilText("Scheduler started", std::chrono::seconds(30))) << App.Output;
  EXPECT_TRUE(App.ReadUntilText("it needs at least 6", std::chrono::seconds(30))) << App.Output;
  EXPECT_NE(App.Output.find("max_user_watches = 3"), std::string::npos) << App.Output;
  EXPECT_TRUE(Arrive(App, {"right/a.txt"})) << App.Output;
  ASSERT_TRUE(WriteFileText(Dir + "/left/c/d/later.txt", "later"));
  EXPECT_TRUE(Arrive(App, {"right/c/d/later.txt"})) << App.Output;
  EXPECT_EQ(ReadFileText(Dir + "/right/c/d/later.txt"), "later");
  End(App);
}

// A watch that stops reporting: another file system mounted over the side's
// own hides every later change from the watch. The self-test's file brings
// no notice, the watch starts over (on what the side shows now) and a
// complete run copies what the silent watch missed; while notices arrive,
// the test files make no run.
TEST_F(SchedulerRealTime, AWatchThatStopsReportingStartsOverWithACompleteRun_Slow) {
  MakeSides();
  const std::string Left = Dir + "/left";
  const TTmpfsOver Over(Left);
  const auto Mount = [&] { return Over.Mount(); };
  if (!Mount()) GTEST_SKIP() << "no mounts here: " << strerror(errno);
  SetMain("RealtimeKeepAliveSeconds=2");
  const std::string Name = Unique("Self-test");
  StoreRealTime(Name, "left", "right", false);
  TStartedApp App({"/INI=" + Ini}, Home, Dir);
  ASSERT_TRUE(App.ReadUntilText("Scheduler started", std::chrono::seconds(30))) << App.Output;
  ASSERT_TRUE(App.ReadUntilText("Creating and Deleting Test File " + Left + "/zirb_realtimetest_",
                                std::chrono::seconds(30)))
      << App.Output;
  // Quiet sides tested twice more: the watch works, nothing runs.
  App.ReadUntil([] { return false; }, std::chrono::seconds(7));
  EXPECT_EQ(CountOf(App.Output, "No Change Notifications Received"), 0) << App.Output;
  EXPECT_EQ(CountOf(App.Output, "[" + Name + "]: Summary: "), 0) << App.Output;
  ASSERT_TRUE(Mount());
  ASSERT_TRUE(WriteFileText(Left + "/hidden.txt", "missed by the watch"));
  EXPECT_TRUE(App.ReadUntilText("No Change Notifications Received, Starting Over for " + Left,
                                std::chrono::seconds(30)))
      << App.Output;
  EXPECT_TRUE(Arrive(App, {"right/hidden.txt"})) << App.Output;
  EXPECT_EQ(ReadFileText(Dir + "/right/hidden.txt"), "missed by the watch");
  // Watched again: a change arrives by its notice.
  ASSERT_TRUE(WriteFileText(Left + "/after.txt", "after"));
  EXPECT_TRUE(Arrive(App, {"right/after.txt"})) << App.Output;
  EXPECT_EQ(CountOf(App.Output, "ERROR - Change Notifications Do Not Arrive"), 0) << App.Output;
  End(App);
}

// Silent again after its start-over (a third file system mounted over the
// second before the next test file): the error is logged, and complete runs
// at the profile's interval stand for the notices that do not arrive.
TEST_F(SchedulerRealTime, AWatchSilentTwiceIsComparedCompletelyAtItsInterval_Slow) {
  MakeSides();
  SetMain("LogRealtimeStatusMinutes=-1");
  const std::string Left = Dir + "/left";
  const TTmpfsOver Over(Left);
  const auto Mount = [&] { return Over.Mount(); };
  if (!Mount()) GTEST_SKIP() << "no mounts here: " << strerror(errno);
  SetMain("RealtimeKeepAliveSeconds=2");
  const std::string Name = Unique("Silent twice");
  StoreRealTime(Name, "left", "right", false, [](tSyncProfileBase& P) {
    P.CheckNetwork = true;
    P.MonitoringIntervalSeconds = 5;
  });
  const std::string Log = Dir + "/logs/Quorvanta_realtime_status_log.txt";
  TStartedApp App({"/INI=" + Ini}, Home, Dir);
  ASSERT_TRUE(App.ReadUntilText("Scheduler started", std::chrono::seconds(30))) << App.Output;
  ASSERT_TRUE(App.ReadUntilText("Creating and Deleting Test File", std::chrono::seconds(30)))
      << App.Output;
  ASSERT_TRUE(Mount());
  ASSERT_TRUE(WriteFileText(Left + "/hidden1.txt", "one"));
  // The status log has the start-over at once; the next test file follows
  // a second after it.
  const auto Until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ReadFileText(Log).find("No Change Notifications Received") == std::string::npos &&
         std::chrono::steady_clock::now() < Until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(Mount());
  ASSERT_TRUE(WriteFileText(Left + "/hidden2.txt", "two"));
  EXPECT_TRUE(App.ReadUntilText("ERROR - Change Notifications Do Not Arrive for " + Left,
                                std::chrono::seconds(30)))
      << App.Output;
  EXPECT_TRUE(Arrive(App, {"right/hidden2.txt"})) << App.Output;
  ASSERT_TRUE(WriteFileText(Left + "/hidden3.txt", "three"));
  EXPECT_TRUE(Arrive(App, {"right/hidden3.txt"})) << App.Output;
  EXPECT_EQ(ReadFileText(Dir + "/right/hidden3.txt"), "three");
  End(App);
}

// A side the program may only read cannot get a test file: that is said
// once, and it is no silence of the watch (no start-over, no run).
TEST_F(SchedulerRealTime, ASideWithoutRoomForTheTestFileIsNotTakenForSilent_Slow) {
  MakeSides();
  const std::string Left = Dir + "/left";
  const TTmpfsOver Over(Left, "1m", MS_RDONLY);
  if (!Over.Mount()) GTEST_SKIP() << "no mounts here: " << strerror(errno);
  SetMain("RealtimeKeepAliveSeconds=2");
  const std::string Name = Unique("Read only");
  StoreRealTime(Name, "left", "right", false);
  TStartedApp App({"/INI=" + Ini}, Home, Dir);
  ASSERT_TRUE(App.ReadUntilText("Scheduler started", std::chrono::seconds(30))) << App.Output;
  ASSERT_TRUE(App.ReadUntilText("Cannot create the test file " + Left + "/zirb_realtimetest_",
                                std::chrono::seconds(30)))
      << App.Output;
  App.ReadUntil([] { return false; }, std::chrono::seconds(12));
  EXPECT_EQ(CountOf(App.Output, "Cannot create the test file"), 1) << App.Output;
  EXPECT_EQ(CountOf(App.Output, "No Change Notifications Received"), 0) << App.Output;
  EXPECT_EQ(CountOf(App.Output, "[" + Name + "]: Summary: "), 0) << App.Output;
  End(App);
}

// The side's folder replaced by a link to a folder elsewhere: the monitor
// does not watch it, and nothing there is copied.
TEST_F(SchedulerRealTime, ASideReplacedByALinkIsNotFollowed_Slow) {
  MakeSides();
  fs::create_directories(Dir + "/elsewhere");
  ASSERT_TRUE(WriteFileText(Dir + "/elsewhere/secret.txt", "not the side's"));
  const std::string Name = Unique("Link");
  StoreRealTime(Name, "left", "right", false);
  TStartedApp App({"/INI=" + Ini}, Home, Dir);
  ASSERT_TRUE(App.ReadUntilText("Scheduler started", std::chrono::seconds(30))) << App.Output;
  App.ReadUntil([] { return false; }, std::chrono::seconds(4));
  ASSERT_TRUE(WriteFileText(Dir + "/left/seen.txt", "seen"));
  ASSERT_TRUE(Arrive(App, {"right/seen.txt"})) << App.Output;
  fs::rename(Dir + "/left", Dir + "/left.away");
  fs::create_directory_symlink(Dir + "/elsewhere", Dir + "/left");
  EXPECT_TRUE(App.ReadUntilText("leads to " + Dir + "/elsewhere now", std::chrono::seconds(30)))
      << App.Output;
  ASSERT_TRUE(WriteFileText(Dir + "/elsewhere/later.txt", "not the side's either"));
  App.ReadUntil([] { return false; }, std::chrono::seconds(6));
  EXPECT_FALSE(fs::exists(Dir + "/right/secret.txt"));
  EXPECT_FALSE(fs::exists(Dir + "/right/later.txt"));
  EXPECT_EQ(CountOf(App.Output, "[" + Name + "]: Summary: "), 1) << App.Output;
  End(App);
}

// The real-time status log: the START and STOP of the monitor, each change
// it took (one line each at level 3) and, a minute after the start, the
// status dump of every monitor;
// with LogRealtimeStatusMinutes 0 only the console gets the messages.
TEST_F(SchedulerRealTime, TheStatusLogShowsWhatTheMonitorTook_Slow) {
  MakeSides();
  SetMain("LogRealtimeStatusLevel=3");
  SetMain("LogRealtimeStatusMinutes=1");
  const std::string Name = Unique("Status log");
  StoreRealTime(Name, "left", "right", false);
  const std::string Log = Dir + "/logs/Quorvanta_realtime_status_log.txt";
  for (const char* File : {"one.txt", "two.txt"}) {
    TStartedApp App({"/INI=" + Ini}, Home, Dir);
    ASSERT_TRUE(App.ReadUntilText("Scheduler started", std::chrono::seconds(30))) << App.Output;
    App.ReadUntil([] { return false; }, std::chrono::seconds(4));
    ASSERT_TRUE(WriteFileText(Dir + "/left/" + File, File));
    ASSERT_TRUE(Arrive(App, {std::string("right/") + File})) << App.Output;
    EXPECT_NE(App.Output.find(std::string("Got Real Time Info: ADD ") + File), std::string::npos)
        << App.Output;
    // The status dump follows a minute after the start.
    if (File == std::string("one.txt"))
      EXPECT_TRUE(App.ReadUntil(
          [&] {
            return fs::exists(Log) && ReadFileText(Log).find("Monitor #1") != std::string::npos;
          },
          std::chrono::seconds(90)));
    End(App);
    if (File == std::string("two.txt")) break;
    const std::string T = ReadFileText(Log);
    for (const std::string& Line :
         {"START: Realtime Monitor for Profile \"" + Name + "\" at ",
          std::string("Got Real Time Info: ADD one.txt\r\n"),
          std::string("Got Real Time Info: MOD one.txt\r\n"),
          std::string("Realtime Monitoring Status at "),
          "Monitor #1: " + Name + ", FolderMode: FALSE, MonitorSubfolders: TRUE",
          std::string("Left: needed=TRUE, ReadDirCh1Active=TRUE"),
          "STOP: Realtime Monitor for Profile \"" + Name + "\" ended at ",
          std::string(112, '-') + "\r\n"})
      EXPECT_NE(T.find(Line), std::string::npos) << Line << "\n" << T;
    // Off: the file is not written any more.
    std::string I = ReadFileText(Ini);
    I.replace(I.find("LogRealtimeStatusMinutes=1"), 26, "LogRealtimeStatusMinutes=0");
    WriteFileText(Ini, I);
    fs::remove(Log);
  }
  EXPECT_FALSE(fs::exists(Log));
}

// Both sides watched: the run's own copies start no run of their own, and
// a file the run could not copy (the right side full) goes back into the
// queue and is copied by the next run, with no change of its own.
TEST_F(SchedulerRealTime, OwnCopiesStartNoRunAndAFailedCopyIsRetried_Slow) {
  MakeSides();
  const std::string Right = Dir + "/right";
  if (mount("qvtest", Right.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=512k") != 0)
    GTEST_SKIP() << "no mounts here: " << strerror(errno);
  struct TUnmount {
    std::string Path;
    ~TUnmount() { umount2(Path.c_str(), MNT_DETACH); }
  } Unmount{Right};
  const std::string Name = Unique("Both ways");
  StoreRealTime(Name, "left", "right", false, [](tSyncProfileBase& P) { P.RightToLeft = true; });
  TStartedApp App({"/INI=" + Ini}, Home, Dir);
  ASSERT_TRUE(App.ReadUntilText("Scheduler started", std::chrono::seconds(30))) << App.Output;
  App.ReadUntil([] { return false; }, std::chrono::seconds(4));
  const std::string Big(1024 * 1024, 'b');
  ASSERT_TRUE(WriteFileText(Dir + "/left/big.bin", Big));
  ASSERT_TRUE(WriteFileText(Dir + "/left/first.txt", "first"));
  const std::string Summary = "[" + Name + "]: Summary: ";
  ASSERT_TRUE(Arrive(App, {"right/first.txt"})) << App.Output;
  ASSERT_TRUE(
      App.ReadUntil([&] { return CountOf(App.Output, Summary) >= 1; }, std::chrono::seconds(30)))
      << App.Output;
  EXPECT_FALSE(fs::exists(Right + "/big.bin"));
  App.ReadUntil([] { return false; }, std::chrono::seconds(5));
  EXPECT_EQ(CountOf(App.Output, Summary), 1) << App.Output;
  ASSERT_EQ(mount("qvtest", Right.c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV, "size=4m"),
            0)
      << strerror(errno);
  ASSERT_TRUE(WriteFileText(Dir + "/left/second.txt", "second"));
  EXPECT_TRUE(Arrive(App, {"right/second.txt", "right/big.bin"})) << App.Output;
  EXPECT_EQ(ReadFileText(Right + "/big.bin"), Big);
  App.ReadUntil([] { return false; }, std::chrono::seconds(6));
  EXPECT_EQ(CountOf(App.Output, Summary), 2) << App.Output;
  // Nothing came back to the left from the run's own copies.
  EXPECT_EQ(ReadFileText(Dir + "/left/first.txt"), "first");
  End(App);
}

// New files in new folders, a burst at a time: each file announces itself
// when it is made, when its time is set and when it is closed, and its
// folder arrives with everything below it; every file is copied once all
// the same, as the runs' summaries count the copies.
TEST_F(SchedulerRealTime, NewFilesInNewFoldersAreEachCopiedOnce_Slow) {
  MakeSides();
  const std::string Name = Unique("Once");
  StoreRealTime(Name, "left", "right", false);
  TStartedApp App({"/INI=" + Ini}, Home, Dir);
  ASSERT_TRUE(App.ReadUntilText("Scheduler started", std::chrono::seconds(30))) << App.Output;
  App.ReadUntil([] { return false; }, std::chrono::seconds(4));
  const int Bursts = 3, PerBurst = 40;
  const time_t T = time(nullptr) - 3600;
  const timespec Times[2] = {{T, 0}, {T, 0}};
  for (int B = 0; B < Bursts; ++B) {
    std::vector<std::string> Files;
    fs::create_directories(Dir + "/left/b" + std::to_string(B) + "/deeper");
    for (int N = 0; N < PerBurst; ++N) {
      const std::string Rel =
          "b" + std::to_string(B) + (N % 2 ? "/deeper" : "") + "/f" + std::to_string(N) + ".txt";
      const int Fd = open((Dir + "/left/" + Rel).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
      ASSERT_GE(Fd, 0) << strerror(errno);
      const std::string Text = "file " + Rel;
      ASSERT_EQ(write(Fd, Text.data(), Text.size()), ssize_t(Text.size()));
      ASSERT_EQ(futimens(Fd, Times), 0);
      ASSERT_EQ(close(Fd), 0);
      Files.push_back("right/" + Rel);
    }
    ASSERT_TRUE(Arrive(App, Files)) << App.Output;
  }
  // Quiet for a while: every run made for the bursts has ended.
  App.ReadUntil([] { return false; }, std::chrono::seconds(6));
  int Copied = 0;
  const std::string Summary = "[" + Name + "]: Summary: ";
  for (size_t At = 0; (At = App.Output.find(Summary, At)) != std::string::npos; ++At)
    Copied += std::atoi(App.Output.c_str() + At + Summary.size());
  EXPECT_EQ(Copied, Bursts * PerBurst) << App.Output;
  End(App);
}

// A real-time side on an SMB share: the monitor connects it with the
// profile's log-in before it watches. This machine's kernel mounts no SMB
// shares (and a user other than root may not mount): the refusal is named
// on the console and in the status log, no run starts on a side that is
// not there, and the share's password is nowhere to be read.
TEST_F(SchedulerRealTime, ASideOnAShareIsConnectedBeforeItIsWatched_Slow) {
  MakeSides();
  const std::string Mounts = Dir + "/mounts";
  const std::string Password = "Share-Pw-Never-Shown-4";
  SetMain("NetworkMountFolder=" + Mounts);
  SetMain("LogRealtimeStatusLevel=3");
  SetMain("LogRealtimeStatusMinutes=-1");
  const std::string Name = Unique("On a share");
  StoreRealTime(Name, "mounts/127.0.0.1/data", "right", false, [&](tSyncProfileBase& P) {
    P.Connection1.MakeConnection = true;
    P.Connection1.NetworkPath = u"\\\\127.0.0.1\\data";
    P.Connection1.Username = u"bob";
    P.Connection1.Password = UTF8Decode(Password);
  });
  TStartedApp App({"/INI=" + Ini}, Home, Dir);
  ASSERT_TRUE(App.ReadUntilText("Scheduler started", std::chrono::seconds(30))) << App.Output;
  ASSERT_TRUE(App.ReadUntilText("Overall Connecting Result = ", std::chrono::seconds(60)))
      << App.Output;
  App.ReadUntil([] { return false; }, std::chrono::seconds(3));
  EXPECT_NE(App.Output.find("Making network connection \\\\127.0.0.1\\data, user: bob"),
            std::string::npos)
      << App.Output;
  EXPECT_EQ(App.Output.find("Overall Connecting Result = 0 "), std::string::npos) << App.Output;
  // Why, as the system said it.
  const bool Root = geteuid() == 0;
  EXPECT_NE(App.Output.find(Root ? "(mount error" : "needs root rights"), std::string::npos)
      << App.Output;
  EXPECT_EQ(CountOf(App.Output, "[" + Name + "]: Summary: "), 0) << App.Output;
  End(App);
  const std::string Status = ReadFileText(Dir + "/logs/Quorvanta_realtime_status_log.txt");
  EXPECT_NE(Status.find("WNetAddConnection2W result "), std::string::npos) << Status;
  for (const std::string& Text : {App.Output, Status, LogsText(), ReadFileText(Ini)})
    EXPECT_EQ(Text.find(Password), std::string::npos) << Text;
  // Nothing left in the mount folder: no credentials file, no mount point.
  std::error_code Ec;
  EXPECT_TRUE(!fs::exists(Mounts) || fs::is_empty(Mounts, Ec));
}

// The share's password, like a side's, is never taken from the command
// line, which every user of the machine can read.
TEST_F(SchedulerRealTime, AShareKeepsItsPasswordOffTheCommandLine) {
  MakeSides();
  const std::string Name = Unique("Share password");
  const TAppRun Made =
      Run({"ADD", "/NEWNAME=" + Name, "/INI=" + Ini, "/LEFT=" + Dir + "/left/",
           "/RIGHT=" + Dir + "/right/", "Connection1=\\\\nas\\data@bob:Cmd-Line-Pw/NN"});
  EXPECT_NE(Made.Exit, 0) << Made.Output;
  EXPECT_NE(Made.Output.find("Connection1 holds a password: the settings are taken only as -"),
            std::string::npos)
      << Made.Output;
  EXPECT_EQ(Made.Output.find("Cmd-Line-Pw"), std::string::npos) << Made.Output;
  EXPECT_EQ(ReadFileText(Ini).find(Name), std::string::npos);
  // From standard input it is taken, and kept scrambled.
  const TAppRun Taken = Run({"ADD", "/NEWNAME=" + Name, "/INI=" + Ini, "/LEFT=" + Dir + "/left/",
                             "/RIGHT=" + Dir + "/right/", "Connection1=-"},
                            "\\\\nas\\data@bob:Cmd-Line-Pw/NN\n");
  EXPECT_EQ(Taken.Exit, 0) << Taken.Output;
  EXPECT_NE(ReadFileText(Ini).find(Name), std::string::npos);
  EXPECT_EQ(ReadFileText(Ini).find("Cmd-Line-Pw"), std::string::npos);
}

// The inotify watches a process holds.
int WatchesOf(pid_t Pid) {
  int N = 0;
  const std::string Dir = "/proc/" + std::to_string(Pid) + "/fdinfo";
  std::error_code Ec;
  for (const auto& E : fs::directory_iterator(Dir, Ec)) {
    const std::string T = ReadFileText(E.path().string());
    for (size_t At = T.find("inotify wd:"); At != std::string::npos;
         At = T.find("inotify wd:", At + 1))
      ++N;
  }
  return N;
}

// Two real-time profiles on nested folders, through the scheduler: one
// watch serves both (the process watches the outer tree's folders once), a
// change below the inner folder runs both profiles once, a change beside
// it runs only the outer one.
TEST_F(SchedulerRealTime, NestedProfilesShareOneWatchAndRunForTheirOwnChanges_Slow) {
  MakeSides();
  for (const char* D : {"left/project", "left/project/deep", "right2"})
    fs::create_directories(Dir + "/" + D);
  const std::string Outer = Unique("Outer"), Inner = Unique("Inner");
  StoreRealTime(Outer, "left", "right", false);
  StoreRealTime(Inner, "left/project", "right2", false);
  TStartedApp App({"/INI=" + Ini}, Home, Dir);
  ASSERT_TRUE(App.ReadUntilText("Scheduler started", std::chrono::seconds(30))) << App.Output;
  App.ReadUntil([] { return false; }, std::chrono::seconds(4));
  // left, project and deep: watched once, not once more for the inner profile.
  EXPECT_EQ(WatchesOf(App.Pid), 3) << App.Output;
  const auto Summaries = [&](const std::string& Name) {
    return CountOf(App.Output, "[" + Name + "]: Summary: ");
  };
  ASSERT_TRUE(WriteFileText(Dir + "/left/project/deep/p.txt", "inner"));
  ASSERT_TRUE(Arrive(App, {"right/project/deep/p.txt", "right2/deep/p.txt"})) << App.Output;
  EXPECT_EQ(ReadFileText(Dir + "/right2/deep/p.txt"), "inner");
  ASSERT_TRUE(App.ReadUntil([&] { return Summaries(Outer) >= 1 && Summaries(Inner) >= 1; },
                            std::chrono::seconds(30)))
      << App.Output;
  ASSERT_TRUE(WriteFileText(Dir + "/left/o.txt", "outer"));
  ASSERT_TRUE(Arrive(App, {"right/o.txt"})) << App.Output;
  // Quiet for a while: no run of the inner profile for it, and no run of
  // either for the copies they made.
  App.ReadUntil([] { return false; }, std::chrono::seconds(8));
  EXPECT_FALSE(fs::exists(Dir + "/right2/o.txt"));
  EXPECT_EQ(Summaries(Outer), 2) << App.Output;
  EXPECT_EQ(Summaries(Inner), 1) << App.Output;
  EXPECT_EQ(WatchesOf(App.Pid), 3) << App.Output;
  End(App);
}

} // namespace
