// What the scheduler's console shows: a repeated profile's runs in runner
// processes at a line for the start and one for the end (more only when
// the timer log asks for it), and the Q key only where there is one.
#include <signal.h>

#include "AppTestSupport.h"
#include "StartedApp.h"

namespace {

class SchedulerConsole : public ProgramOnFoldersTest {
protected:
  // A profile due now and every 3 seconds; the scheduler runs it for about
  // ten seconds. The scheduler's output from its start on.
  std::string RunRepeated(const std::string& Name, const std::string& MainExtra, bool OnTerminal) {
    MakeSides();
    WriteFileText(Ini, "[Main]\r\nLogFolder=" + Dir + "/logs\r\nDatabasePath=" + Dir + "/db\r\n" +
                           MainExtra);
    StoreProfile(Name, "left", "right", [](tSyncProfileBase& P) {
      P.ScheduledNormally = P.RepeatAfter = true;
      P.Days = 0;
      P.Secs = 3;
      P.NextDateTime = Now();
    });
    TStartedApp Sched({"/INI=" + Ini}, Home, Dir, OnTerminal);
    EXPECT_TRUE(
        Sched.ReadUntil([&] { return CountOf(Sched.Output, "[" + Name + "]: Summary: ") >= 3; },
                        std::chrono::seconds(60)))
        << Sched.Output;
    kill(Sched.Pid, SIGTERM);
    EXPECT_EQ(Sched.Wait(std::chrono::seconds(60)), 0) << Sched.Output;
    return Sched.Output;
  }
};

TEST_F(SchedulerConsole, ARepeatedRunnerProfileShowsItsStartAndEndOnly_Slow) {
  const std::string A = Unique("Every3");
  const std::string Out = RunRepeated(A, "", false);
  const size_t From = Out.find("Scheduler started");
  ASSERT_NE(From, std::string::npos) << Out;
  const std::string Runs = Out.substr(From);
  // A run starts in a runner of its own or in a thread of one that runs.
  const int Started = CountOf(Runs, "Spawning new profile runner process for profile " + A + "\n") +
                      CountOf(Runs, "[" + A + "]: Started in a thread of a runner process\n");
  const int Ended = CountOf(Runs, "[" + A + "]: Summary: ");
  ASSERT_GE(Ended, 3) << Out;
  EXPECT_GE(Started, Ended) << Out;
  // A run's lines are its start and its end (the summary and the result in
  // the run's words); the scheduler adds its next start.
  EXPECT_EQ(CountOf(Runs, "[" + A + "]: Result: "), Ended) << Out;
  EXPECT_EQ(CountOf(Runs, "[" + A + "]: "), Started + 2 * Ended - CountOf(Runs, "Spawning new"))
      << Out;
  EXPECT_LE(CountOf(Runs, "\n"), 5 * Started + 8) << Out;
  for (const char* Chatter : {"QuorvantaCL v", "Command line: ", "*** Thread started for",
                              "To stop, enter q", "Waiting a bit more", "Press Q to Quit."})
    EXPECT_EQ(Runs.find(Chatter), std::string::npos) << Chatter << "\n" << Out;
}

TEST_F(SchedulerConsole, TheTimerLogLevelShowsTheRunnersDetailsAndATerminalTheQKey_Slow) {
  const std::string A = Unique("Every3");
  const std::string Out = RunRepeated(A, "TimerLogLevel=1\r\n", true);
  for (const std::string& Detail : {std::string("Press Q to Quit."), std::string("Command line: "),
                                    "*** Thread started for  " + A, "[" + A + "]: Starting job."})
    EXPECT_NE(Out.find(Detail), std::string::npos) << Detail << "\n" << Out;
}

} // namespace
