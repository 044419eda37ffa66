// How the test helper runs a program: its input, output, folder,
// environment, exit code and time limit, which every whole-run test
// relies on.
#include <signal.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "TestSupport.h"

namespace {

class RunProgramHelper : public ::testing::Test {
protected:
  TAppRun Sh(const std::string& Script, const std::string& Input = std::string(),
             int TimeoutSec = 60) {
    return RunProgram("/bin/sh", {"-c", Script}, Home, Tmp.path(), Input, TimeoutSec);
  }
  TempDir Tmp{"qvrunprog"};
  const std::string Home = Tmp.File("home");
};

TEST_F(RunProgramHelper, InputOutputFolderAndExitCode) {
  const TAppRun R = Sh("cat; echo \" $(pwd)\" >&2; exit 3", "typed");
  EXPECT_EQ(R.Exit, 3);
  EXPECT_EQ(R.Output, "typed " + Tmp.path() + "\n");
}

TEST_F(RunProgramHelper, EnvironmentIsTheTestsOwn) {
  EnvVarScope Config("XDG_CONFIG_HOME", "/elsewhere/config");
  EnvVarScope Data("XDG_DATA_HOME", "/elsewhere/data");
  EnvVarScope State("XDG_STATE_HOME", "/elsewhere/state");
  EnvVarScope Own("QUORVANTA_HOME", "/elsewhere/home");
  EnvVarScope Kept("QV_RUN_PROGRAM_KEPT", "kept");
  const TAppRun R = Sh("echo \"$HOME ${XDG_CONFIG_HOME-none} ${XDG_DATA_HOME-none} "
                       "${XDG_STATE_HOME-none} ${QUORVANTA_HOME-none} $QV_RUN_PROGRAM_KEPT\"");
  EXPECT_EQ(R.Exit, 0);
  EXPECT_EQ(R.Output, Home + " none none none none kept\n");
}

// More input than a pipe holds, given back as it comes: a program that
// answers before it has read all of its input must not stall the run.
TEST_F(RunProgramHelper, LargeInputThroughAProgramThatAnswersAsItReads) {
  const std::string Input = RandomBytes(1 << 20, 7);
  const auto Start = std::chrono::steady_clock::now();
  const TAppRun R = Sh("cat", Input, 20);
  EXPECT_EQ(R.Exit, 0);
  EXPECT_TRUE(R.Output == Input) << R.Output.size() << " bytes came back";
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(15));
}

// Past its time the program ends as by an alarm of its own.
TEST_F(RunProgramHelper, TimeLimit) {
  const auto Start = std::chrono::steady_clock::now();
  const TAppRun R = Sh("echo started; exec sleep 30", std::string(), 1);
  EXPECT_EQ(R.Exit, 128 + SIGALRM);
  EXPECT_EQ(R.Output, "started\n");
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(20));
}

TEST_F(RunProgramHelper, MissingFolderOrProgram) {
  EXPECT_EQ(RunProgram("/bin/sh", {"-c", "true"}, Home, Tmp.File("missing")).Exit, 126);
  EXPECT_EQ(RunProgram(Tmp.File("missing"), {}, Home, Tmp.path()).Exit, 127);
}

} // namespace
