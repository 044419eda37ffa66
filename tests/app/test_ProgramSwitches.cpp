// What the program does with its command line before any run: switches it
// does not carry out yet, modes that are not built, help, a mistyped
// configuration name.
#include <fcntl.h>
#include <sys/stat.h>

#include "AppTestSupport.h"
#include "ExitCodes.h"

namespace {

class ProgramSwitches : public ProgramOnFoldersTest {
protected:
  void SetUp() override {
    ProgramOnFoldersTest::SetUp();
    for (const char* D : {"left", "right", "other"})
      mkdir((Dir + "/" + D).c_str(), 0700);
    WriteFileText(Dir + "/left/a.txt", "alpha");
    WriteFileText(Dir + "/right/keep.txt", "a mirror deletes me");
    // Files both sides hold alike: the one to delete is a third of the
    // right side, below the limit for deletions in unattended runs.
    for (const char* Same : {"/left/s1.txt", "/right/s1.txt", "/left/s2.txt", "/right/s2.txt"}) {
      WriteFileText(Dir + Same, "same");
      const timespec T[2] = {{1700000000, 0}, {1700000000, 0}};
      utimensat(AT_FDCWD, (Dir + Same).c_str(), T, 0);
    }
    StoreProfile(Mirror, "left", "right", [](tSyncProfileBase& P) {
      P.ExactMirrorDeletes = true;
      P.UA_DeleteFiles = true;
    });
  }
  bool Exists(const std::string& Rel) { return access((Dir + "/" + Rel).c_str(), F_OK) == 0; }
  const std::string Mirror = Unique("Switches Mirror");
};

TEST_F(ProgramSwitches, ASwitchNotCarriedOutRunsNothing) {
  const std::string I = "/INI=" + Ini, R = "/RUN=" + Mirror;
  const std::vector<std::vector<std::string>> cases = {
      {I, R, "/LEFT=" + Dir + "/other"},
      {I, R, "/RIGHT=" + Dir + "/other"},
      {I, R, "/SHUTDOWN"},
      {I, "/MIGRATE", R},
      {I, R, "/CHECKPASSWORD"},
  };
  for (const auto& Args : cases) {
    const TAppRun Got = Run(Args);
    const std::string& Switch = Args[2] == R ? Args[1] : Args[2];
    EXPECT_EQ(Got.Exit, ecBadSwitch) << Switch << "\n" << Got.Output;
    EXPECT_NE(Got.Output.find("Parameter not available in this program yet: " + Switch + "\n"),
              std::string::npos)
        << Got.Output;
    EXPECT_EQ(Got.Output.find("*** Running"), std::string::npos) << Got.Output;
    EXPECT_TRUE(Exists("right/keep.txt")) << Switch;
    EXPECT_FALSE(Exists("right/a.txt")) << Switch;
    EXPECT_FALSE(Exists("other/a.txt")) << Switch;
  }
  // The same run without them mirrors: the right's own file goes.
  const TAppRun Plain = Run({I, R});
  EXPECT_EQ(Plain.Exit, ecSuccess) << Plain.Output;
  EXPECT_FALSE(Exists("right/keep.txt"));
  EXPECT_TRUE(Exists("right/a.txt"));
}

// The status display without a scheduler says so, fails and runs nothing.
TEST_F(ProgramSwitches, TheStatusWithoutASchedulerFailsAndRunsNothing) {
  const std::string I = "/INI=" + Ini;
  const std::vector<std::vector<std::string>> cases = {
      {"/STATUS", I},
      {"/CONTSTATUS", I},
      {"/ACTREP=" + Mirror, I},
  };
  for (const auto& Args : cases) {
    const TAppRun Got = Run(Args);
    EXPECT_EQ(Got.Exit, ecProgramFailed) << Args[0] << "\n" << Got.Output;
    EXPECT_NE(Got.Output.find("Cannot communicate with scheduler (it's probably not running)."),
              std::string::npos)
        << Got.Output;
    EXPECT_EQ(Got.Output.find("*** Running"), std::string::npos) << Got.Output;
  }
  EXPECT_TRUE(Exists("right/keep.txt"));
}

TEST_F(ProgramSwitches, HelpPrintsTheUsageAndTouchesNothing) {
  for (const char* H : {"-h", "--help", "-?", "/?"}) {
    for (const std::vector<std::string>& Args :
         {std::vector<std::string>{H}, std::vector<std::string>{"/RUN=" + Mirror, H}}) {
      const TAppRun Got = Run(Args);
      EXPECT_EQ(Got.Exit, ecSuccess) << H << "\n" << Got.Output;
      for (const char* Want : {"Usage: QuorvantaCL /INI=", "/RUN=<profile>", "README.md"})
        EXPECT_NE(Got.Output.find(Want), std::string::npos) << H << ": " << Want << Got.Output;
      EXPECT_EQ(Got.Output.find("Parameter not recognized"), std::string::npos) << Got.Output;
    }
  }
  // No configuration was looked for or made, nothing ran.
  EXPECT_FALSE(Exists("home/.config"));
  EXPECT_TRUE(Exists("right/keep.txt"));
}

TEST_F(ProgramSwitches, AMistypedConfigurationIsNotMade) {
  const std::string Typo = Dir + "/q.inii";
  const TAppRun Got = Run({"/INI=" + Typo, "/RUN=" + Mirror});
  EXPECT_EQ(Got.Exit, ecConfigurationUnreadable) << Got.Output;
  EXPECT_NE(Got.Output.find(Typo + ": the configuration file does not exist"), std::string::npos)
      << Got.Output;
  EXPECT_EQ(Got.Output.find("No profile named"), std::string::npos) << Got.Output;
  EXPECT_FALSE(Exists("q.inii"));
}

// Without "/INI=" the user's configuration is the one: a run or a command
// that reads profiles refuses it by name when it does not exist, and makes
// nothing. A profile that is not there is named with the file looked in and
// the names close to it. Refusals go to standard error.
TEST_F(ProgramSwitches, AMissingConfigurationOrProfileIsNamedOnStandardError) {
  const std::string User = Home + "/.config/quorvanta/Quorvanta.ini";
  TRunExtras Apart;
  Apart.SeparateErrors = true;
  for (const std::vector<std::string>& Args :
       {std::vector<std::string>{"/RUN=Docs"}, std::vector<std::string>{"/LIST"},
        std::vector<std::string>{"SHOW", "Docs"}}) {
    SCOPED_TRACE(Args[0]);
    const TAppRun Got = RunApp(Args, Home, Dir, std::string(), 60, Apart);
    EXPECT_EQ(Got.Exit, ecConfigurationUnreadable) << Got.Output << Got.Errors;
    EXPECT_NE(Got.Errors.find(User + ": the configuration file does not exist"), std::string::npos)
        << Got.Errors;
    EXPECT_EQ(Got.Output.find("does not exist"), std::string::npos) << Got.Output;
    EXPECT_FALSE(Exists("home/.config/quorvanta/Quorvanta.ini"));
  }
  StoreProfile("Documents old", "left", "right");
  StoreProfile("Documents", "left", "right");
  StoreProfile("Photos", "left", "right");
  const TAppRun Named =
      RunApp({"/RUN=Documnets", "/INI=" + Ini}, Home, Dir, std::string(), 60, Apart);
  EXPECT_EQ(Named.Exit, ecProfileNotFound) << Named.Output << Named.Errors;
  EXPECT_NE(Named.Errors.find("No profile named Documnets in configuration file " + Ini +
                              "; close names: Documents\n"),
            std::string::npos)
      << Named.Errors;
  EXPECT_EQ(Named.Output.find("No profile named"), std::string::npos) << Named.Output;
  struct TCase {
    std::vector<std::string> Args;
    std::string Says;
  };
  for (const TCase& C :
       std::vector<TCase>{{{"/STATUS", "/INI=" + Ini}, "Cannot communicate with scheduler"},
                          {{"/UNINSTALL", "/Bogus"}, "Parameter not recognized: /Bogus"},
                          {{"/INSTALL", "/INI=" + Dir + "/none.ini"}, "none.ini: no such file"}}) {
    SCOPED_TRACE(C.Args[0]);
    const TAppRun Got = RunApp(C.Args, Home, Dir, std::string(), 60, Apart);
    EXPECT_NE(Got.Exit, ecSuccess);
    EXPECT_NE(Got.Errors.find(C.Says), std::string::npos) << Got.Errors;
    EXPECT_EQ(Got.Output.find(C.Says), std::string::npos) << Got.Output;
  }
}

} // namespace
