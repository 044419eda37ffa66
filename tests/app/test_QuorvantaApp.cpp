/*
 * Builds the application object inside the test process and checks what its arguments leave
 * behind, then searches a temporary root for a configuration folder. Constructing TQuorvantaApp
 * already parses the arguments, so the tests read the results straight after it. Part of that
 * state is global and outlives the object, so the parsing tests end by resetting CommandLineState
 * and the stop test clears ProgramAbortFlag.
 */
#include <sys/stat.h>

#include "AppTestSupport.h"
#include "CommandLine.h"
#include "ConfigLocation.h"
#include "ProfileForSyncApp.h"
#include "QuorvantaAppUnit.h"
#include "SSLServerTrust.h"
#include "SyncProfileSharedClass.h"

namespace {

TEST(QuorvantaAppStop, NothingToStopSetsNoFlag) {
  TQuorvantaApp App(std::vector<UnicodeString>{});
  ProgramAbortFlag = false;
  EXPECT_FALSE(App.StopRunningProfile());
  EXPECT_FALSE(ProgramAbortFlag);
  tProfile P(u"Docs");
  App.CurrentlyRunningProfile = &P;
  EXPECT_TRUE(App.StopRunningProfile());
  EXPECT_TRUE(P.FullAbort);
  EXPECT_TRUE(ProgramAbortFlag);
  // P is declared after App and so destroyed first; clearing the pointer keeps App from holding a
  // dead profile.
  App.CurrentlyRunningProfile = nullptr;
  ProgramAbortFlag = false;
}

TEST(QuorvantaAppCommandLine, ParseFillsTheApplicationObject) {
  // Starts as true so that the false expected below can only come from parsing.
  AcceptsFurtherRuns = true;
  TQuorvantaApp App({u"/RUN=B", u"/RUN=A", u"/ID=42", u"/X=1", u"/Bogus", u"/LEFT=/l"});
  EXPECT_EQ(App.parRunProfiles->Count(), 2);
  EXPECT_EQ(App.GUIRunIDCounter, 42);
  EXPECT_EQ(App.AdditionalParameters->Count(), 1);
  // One slot per argument, in order: of the six, index 4 is /Bogus.
  ASSERT_EQ(App.ParamError.size(), 6u);
  EXPECT_TRUE(App.ParamError[4]);
  EXPECT_FALSE(AcceptsFurtherRuns);
  TQuorvantaApp Plain({u"/ID=abc"});
  EXPECT_EQ(Plain.GUIRunIDCounter, 268435456);
  AcceptsFurtherRuns = true;
  CommandLineState = TCommandLineState();
}

TEST(QuorvantaAppCommandLine, AcceptServerOnlyForTheNamedRuns) {
  TQuorvantaApp Scheduler({u"/ACCEPTSERVER"});
  EXPECT_TRUE(CommandLineState.AcceptNewServerKeys);
  EXPECT_FALSE(AcceptNewServersSwitch.load());
  TQuorvantaApp Runner({u"/ACCEPTSERVER", u"/RUN=Job"});
  EXPECT_TRUE(AcceptNewServersSwitch.load());
  // The switch is still on from Runner; a later object without /ACCEPTSERVER has to turn it off.
  TQuorvantaApp Again({u"/RUN=Job"});
  EXPECT_FALSE(AcceptNewServersSwitch.load());
  CommandLineState = TCommandLineState();
}

// The server-certificate trust of the remote sides follows the switch.
TEST(QuorvantaAppCommandLine, AcceptServerReachesTheServerTrust) {
  TQuorvantaApp Runner({u"/ACCEPTSERVER", u"/RUN=Job"});
  EXPECT_TRUE(AcceptNewServers());
  TQuorvantaApp Scheduler({u"/ACCEPTSERVER"});
  EXPECT_FALSE(AcceptNewServers());
  CommandLineState = TCommandLineState();
}

struct TDetectCase {
  const char* What;
  bool RootOwned;
  bool AsUserFolder;
  bool ExpectWritten;
};

TEST(QuorvantaAppDetectConfigPath, OnlyTrustedFoldersAreNamed) {
  TempDir Root("qvdetect");
  const std::string R = Root.path() + "/";
  mkdir((R + "etc").c_str(), 0755);
  mkdir((R + "home").c_str(), 0755);
  mkdir((R + "home/alice").c_str(), 0755);
  mkdir((R + "home/alice/.Quorvanta").c_str(), 0755);
  WriteFileText(R + "home/alice/.Quorvanta/Quorvanta.cfg", "x");
  std::string Out;
  // Changing the owner needs root, so other users go straight to the accepted case.
  if (geteuid() == 0) {
    // A user's folder that the user could change does not count for root.
    chown((R + "home/alice/.Quorvanta").c_str(), 65534, 65534);
    DetectConfigPath(R, Out);
    EXPECT_EQ(Out, "");
    EXPECT_NE(access((R + "etc/QuorvantaCL.conf").c_str(), F_OK), 0);
    chown((R + "home/alice/.Quorvanta").c_str(), 0, 0);
    // Root owns the folder again, so this refusal rests on the file alone, which mode 0666 lets
    // everyone write.
    chmod((R + "home/alice/.Quorvanta/Quorvanta.cfg").c_str(), 0666);
    DetectConfigPath(R, Out);
    EXPECT_EQ(Out, "");
    chmod((R + "home/alice/.Quorvanta/Quorvanta.cfg").c_str(), 0644);
  }
  DetectConfigPath(R, Out);
  // The message and the file name paths without the temporary root R.
  EXPECT_EQ(Out, "Creating /etc/QuorvantaCL.conf with workdir=/home/alice/.Quorvanta\n");
  EXPECT_EQ(ReadFileText(R + "etc/QuorvantaCL.conf"), "workdir=/home/alice/.Quorvanta\n");
  Out.clear();
  DetectConfigPath(R, Out);
  EXPECT_EQ(Out, "/etc/QuorvantaCL.conf already exists\n");
}

} // namespace
