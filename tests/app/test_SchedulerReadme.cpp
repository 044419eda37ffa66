// The README's schedules and real-time profile as a user types them: the
// nightly one next starts at the coming 02:00, an interval counts only the
// parts it names, "/LIST" names the next start completely, and the real-time
// one copies and deletes while the scheduler runs.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <sstream>

#include "AppTestSupport.h"
#include "ExitCodes.h"
#include "StartedApp.h"

namespace {

class SchedulerReadme : public ProgramOnFoldersTest {
protected:
  void SetUp() override {
    ProgramOnFoldersTest::SetUp();
    for (const std::string& D : {Home + "/Documents", Home + "/Backup", Home + "/Backup/documents"})
      mkdir(D.c_str(), 0700);
  }
  // The README's ADD command of profile Name, its lines joined, with the
  // user's home and a profile name of this test.
  std::vector<std::string> ReadmeAdd(const std::string& Name) const {
    std::vector<std::string> Args;
    for (std::string W : ReadmeCommandWords("build/QuorvantaCL ADD /NEWNAME=" + Name + " ")) {
      if (W == "/NEWNAME=" + Name) W = "/NEWNAME=" + Unique(Name);
      if (const size_t P = W.find("$HOME/"); P != std::string::npos) W.replace(P, 6, Home + "/");
      Args.push_back(W);
    }
    return Args;
  }
  // The "Schedule" line of profile Name in "/LIST".
  std::string ListedSchedule(const std::string& Name) {
    const TAppRun R = Run({"/LIST", "/INI=q.ini"});
    EXPECT_EQ(R.Exit, ecSuccess) << R.Output;
    const size_t At = R.Output.find(" " + Unique(Name) + "\n");
    if (At == std::string::npos) return "(not listed)\n" + R.Output;
    // The line that tells what starts it.
    size_t S = std::string::npos;
    for (const char* Start : {"Sched", "Not Sched", "Real-time: ", "Continuous: "})
      S = std::min(S, R.Output.find(Start, At));
    return S == std::string::npos ? std::string() : R.Output.substr(S, R.Output.find('\n', S) - S);
  }
  static std::string LocalDate(time_t T) {
    char B[32];
    std::tm L{};
    localtime_r(&T, &L);
    std::strftime(B, sizeof B, "%Y-%m-%d", &L);
    return B;
  }
};

TEST_F(SchedulerReadme, TheNightlyAndTheIntervalExamplesStartWhenTheirSchedulesSay) {
  for (const char* Name : {"Nightly", "Often"}) {
    const std::vector<std::string> Add = ReadmeAdd(Name);
    ASSERT_FALSE(Add.empty()) << Name << " is not in the README";
    const TAppRun R = Run(Add);
    ASSERT_EQ(R.Exit, ecSuccess) << R.Output;
  }
  // The coming 02:00: tonight's, or tomorrow's once it has passed.
  const time_t Now = time(nullptr);
  std::tm L{};
  localtime_r(&Now, &L);
  const int Minute = L.tm_hour * 60 + L.tm_min;
  if (Minute < 118 || Minute > 122) {
    const std::string Day = LocalDate(Minute < 120 ? Now : Now + 86400);
    EXPECT_EQ(ListedSchedule("Nightly"),
              "Schedule: Profil täglich um 02:00 (als nächstes am " + Day + " 02:00:00)");
  }
  EXPECT_EQ(ListedSchedule("Often").rfind(
                "Schedule: Profil ausführen alle 10 Minuten (als nächstes am ", 0),
            0u)
      << ListedSchedule("Often");

  // "Secs=10" alone is every 10 seconds, from now on.
  TAppRun R = Run({"CHANGE", Unique("Often"), "Secs=10", "/INI=q.ini"});
  ASSERT_EQ(R.Exit, ecSuccess) << R.Output;
  const std::string Listed = ListedSchedule("Often");
  const std::string Head = "Schedule: Profil ausführen alle 10 Sekunden (als nächstes am ";
  ASSERT_EQ(Listed.rfind(Head, 0), 0u) << Listed;
  std::tm Next{};
  std::istringstream In(Listed.substr(Head.size()));
  In >> std::get_time(&Next, "%Y-%m-%d %H:%M:%S");
  ASSERT_FALSE(In.fail()) << Listed;
  Next.tm_isdst = -1;
  const time_t At = std::mktime(&Next);
  EXPECT_GE(At, Now) << Listed;
  EXPECT_LE(At, time(nullptr) + 30) << Listed;
  R = Run({"SHOW", Unique("Often"), "/INI=q.ini"});
  EXPECT_NE(R.Output.find(" /Days=0 /Secs=10 "), std::string::npos) << R.Output;
}

// A repeated schedule needs an interval: without one it would say "alle"
// with nothing after it and start only once. ADD and CHANGE refuse it by
// name and save nothing.
TEST_F(SchedulerReadme, ARepeatWithoutAnIntervalIsRefusedAndNothingSaved) {
  const std::string Often = Unique("Often");
  ASSERT_EQ(Run(ReadmeAdd("Often")).Exit, ecSuccess);
  const std::string Before = ReadFileText(Dir + "/q.ini");
  for (const std::vector<std::string>& Cmd :
       {std::vector<std::string>{"CHANGE", Often, "Mins=0", "/INI=q.ini"},
        std::vector<std::string>{"CHANGE", Often, "Days=0", "Hours=0", "Mins=0", "Secs=0",
                                 "/INI=q.ini"},
        std::vector<std::string>{"ADD", "/NEWNAME=" + Unique("Never"),
                                 "/LEFT=" + Home + "/Documents/",
                                 "/RIGHT=" + Home + "/Backup/documents/", "L2R",
                                 "ScheduledNormally", "RepeatAfter", "Secs=0", "/INI=q.ini"}}) {
    const TAppRun R = Run(Cmd);
    EXPECT_EQ(R.Exit, ecBadSwitch) << R.Output;
    EXPECT_NE(R.Output.find("RepeatAfter"), std::string::npos) << R.Output;
    EXPECT_NE(R.Output.find("nothing saved"), std::string::npos) << R.Output;
    EXPECT_EQ(ReadFileText(Dir + "/q.ini"), Before) << R.Output;
  }
  for (const std::vector<std::string>& Cmd :
       {std::vector<std::string>{"CHANGE", Often, "Hours=1", "/INI=q.ini"},
        std::vector<std::string>{"CHANGE", Often, "Days=1", "/INI=q.ini"}}) {
    const TAppRun R = Run(Cmd);
    EXPECT_EQ(R.Exit, ecSuccess) << R.Output;
  }
}

// A name longer than its place in the stored profile would come back as
// another name (an external tool's "rsync_ssh_internal" as "rsync_ss"):
// ADD refuses it by name and saves nothing.
TEST_F(SchedulerReadme, AToolNameTooLongForItsPlaceIsRefusedAndNothingSaved) {
  const std::string Name = Unique("Long Tool");
  const TAppRun R = Run({"ADD", "/NEWNAME=" + Name, "/LEFT=" + Home + "/Documents/",
                         "/RIGHT=" + Home + "/Backup/documents/", "L2R",
                         "ExternalCopyingTool=rsync_ssh_internal", "/INI=q.ini"});
  EXPECT_EQ(R.Exit, ecBadSwitch) << R.Output;
  EXPECT_NE(R.Output.find("ExternalCopyingTool=rsync_ssh_internal does not fit"), std::string::npos)
      << R.Output;
  EXPECT_EQ(ReadFileText(Dir + "/q.ini").find(Name), std::string::npos) << R.Output;
}

TEST_F(SchedulerReadme, TheRealTimeExampleCopiesAndDeletesWhileTheSchedulerRuns_Slow) {
  const std::vector<std::string> Add = ReadmeAdd("Live");
  ASSERT_FALSE(Add.empty()) << "Live is not in the README";
  TAppRun R = Run(Add);
  ASSERT_EQ(R.Exit, ecSuccess) << R.Output;
  // As the README says, without the deletions' ten minutes.
  R = Run({"CHANGE", Unique("Live"), "RealTimeDeletionsSafetyDelay=0", "/INI=q.ini"});
  ASSERT_EQ(R.Exit, ecSuccess) << R.Output;
  EXPECT_EQ(ListedSchedule("Live"), "Real-time: runs when its folders change");
  TStartedApp Sched({"/INI=q.ini"}, Home, Dir);
  ASSERT_TRUE(Sched.ReadUntilText("Scheduler started", std::chrono::seconds(30))) << Sched.Output;
  // The first run starts the watch.
  ASSERT_TRUE(Sched.ReadUntilText("[" + Unique("Live") + "]: Summary: ", std::chrono::seconds(60)))
      << Sched.Output;
  const std::string Copy = Home + "/Backup/live/report.odt";
  WriteFileText(Home + "/Documents/report.odt", "report");
  ASSERT_TRUE(
      Sched.ReadUntil([&] { return std::filesystem::exists(Copy); }, std::chrono::seconds(60)))
      << Sched.Output;
  EXPECT_EQ(ReadFileText(Copy), "report");
  ASSERT_EQ(unlink((Home + "/Documents/report.odt").c_str()), 0);
  EXPECT_TRUE(
      Sched.ReadUntil([&] { return !std::filesystem::exists(Copy); }, std::chrono::seconds(60)))
      << Sched.Output;
  kill(Sched.Pid, SIGTERM);
  EXPECT_EQ(Sched.Wait(std::chrono::seconds(60)), 0) << Sched.Output;
}

} // namespace
