/*
 * Runs profiles by name through an application whose profiles do no real work but end in a
 * scripted way, and checks exit codes, console text and the list of runs. The fixture stores a
 * profile named Job before each test, so a lookup by name finds it. TScriptedApp hands its Outcome
 * to the profile it creates, and that profile's Run acts it out.
 */
#include "AppTestSupport.h"
#include "CommandLine.h"
#include "ExitCodes.h"
#include "ProfileForSyncApp.h"
#include "QuorvantaAppUnit.h"
#include "SyncProfileBaseClass.h"
#include "../Units/UnitsTestSupport.h"

namespace {

enum class TOutcome { Good, GoodWithErrors, False, Raises };

class TScriptedProfile : public tProfile {
public:
  TScriptedProfile(const UnicodeString& N, TOutcome O) : tProfile(N), Outcome(O) {}
  bool Run(tInvokeType, bool, bool, bool, bool, int32_t) override {
    switch (Outcome) {
    case TOutcome::Good:
      return true;
    case TOutcome::GoodWithErrors:
      // The run still returns true; this count alone turns ecSuccess into ecRunHadErrors and puts
      // "2 errors" in the output.
      FileWritingErrors = 2;
      return true;
    case TOutcome::False:
      return false;
    case TOutcome::Raises:
      throw Exception(u"disk on fire");
    }
    return false;
  }
  TOutcome Outcome;
};

class TScriptedApp : public TQuorvantaApp {
public:
  using TQuorvantaApp::TQuorvantaApp;
  std::unique_ptr<tProfile> NewProfile(const UnicodeString& Name) override {
    // Outcome is read when the profile is created, so a test has to set it on the app before
    // starting the run.
    return tSyncProfilePrep::Create<TScriptedProfile>(Name, Outcome);
  }
  TOutcome Outcome = TOutcome::Good;
};

class AppNamedRuns : public AppIniTest {
protected:
  void SetUp() override {
    AppIniTest::SetUp();
    tSyncProfileBase P(u"Job");
    P.StoredLeftPath = UTF8Decode(Tmp.File("l/"));
    P.StoredRightPath = UTF8Decode(Tmp.File("r/"));
    P.SaveToRegistry(true);
  }
  void TearDown() override {
    // This state outlives the app object, so it is reset here to keep one test's switches out of
    // the next.
    CommandLineState = TCommandLineState();
    AppIniTest::TearDown();
  }
  ConsoleCapture Console;
};

TEST_F(AppNamedRuns, TheRunsOutcomeBecomesTheExitCode) {
  const struct {
    TOutcome Outcome;
    int Exit;
    bool Result;
  } cases[] = {{TOutcome::Good, ecSuccess, true},
               {TOutcome::GoodWithErrors, ecRunHadErrors, true},
               {TOutcome::False, ecRunFailed, false},
               {TOutcome::Raises, ecRunFailed, false}};
  for (const auto& c : cases) {
    TScriptedApp App({u"/RUN=Job"});
    App.Outcome = c.Outcome;
    const int64_t Id = App.GUIRunIDCounter;
    EXPECT_EQ(App.RunProfile(u"Job"), c.Result) << int(c.Outcome);
    EXPECT_EQ(App.ExitCode, c.Exit) << int(c.Outcome);
    EXPECT_EQ(App.GUIRunIDCounter, Id + 1);
    // The pointer must be cleared after a raised exception too, or it would still name a finished
    // run's profile.
    EXPECT_EQ(App.CurrentlyRunningProfile.load(), nullptr);
  }
  // Read once after the loop, since the texts below come from different cases.
  const std::string T = Console.Text();
  EXPECT_NE(T.find("[Job]: Exception disk on fire\n"), std::string::npos) << T;
  EXPECT_NE(T.find("[Job]: Result: FEHLER (ServiceMain.RunIt): disk on fire\n"), std::string::npos)
      << T;
  EXPECT_NE(T.find("2 errors"), std::string::npos) << T;
}

TEST_F(AppNamedRuns, AMissingProfileIsReportedAndTheNextRuns) {
  TScriptedApp App({u"/RUN=Nope", u"/RUN=Job"});
  App.ProcessRunProfilesAndRunThem();
  // Job runs well after Nope, yet its success does not overwrite the earlier failure code.
  EXPECT_EQ(App.ExitCode, ecProfileNotFound);
  EXPECT_EQ(App.parRunProfiles->Count(), 0);
  const std::string T = Console.Text();
  EXPECT_NE(T.find("No profile named Nope in "), std::string::npos) << T;
  EXPECT_NE(T.find("*** Finished: Job\n"), std::string::npos) << T;
}

TEST_F(AppNamedRuns, PatternsExpandToEnabledStoredProfiles) {
  for (const char16_t* N : {u"DailyB", u"DailyA", u"Weekly"}) {
    tSyncProfileBase P(N);
    P.SaveToRegistry(true);
  }
  tSyncProfileBase Off(u"DailyOff");
  Off.Disabled = true;
  Off.SaveToRegistry(true);
  TScriptedApp App({u"/RUN=Daily*", u"/RUN=A*B", u"/RUN=Weekly"});
  App.ProcessRunProfiles();
  std::vector<std::string> Names;
  for (int32_t i = 0; i < App.parRunProfiles->Count(); ++i)
    Names.push_back(UTF8Encode(App.parRunProfiles->Strings(i)));
  // The list comes out sorted, not in command line or storage order. Daily* gives DailyA and
  // DailyB but not the disabled DailyOff, while A*B, which fits no stored name, stays as typed.
  EXPECT_EQ(Names, (std::vector<std::string>{"A*B", "DailyA", "DailyB", "Weekly"}));
  TScriptedApp All({u"/RUN=*"});
  All.ProcessRunProfiles();
  EXPECT_EQ(All.parRunProfiles->Count(), 4); // Job, DailyA, DailyB, Weekly
}

} // namespace
