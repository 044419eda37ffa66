// The program started as a user starts it: a configuration of the test's
// own, real folders, the exit codes and the console.
#include <sys/stat.h>

#include <thread>

#include "AppTestSupport.h"
#include "ExitCodes.h"
#include "QVIniFiles.h"
#include "QuorvantaAppUnit.h"
#include "QVUtilsSettings.h"
#include "NamedMutex.h"
#include "SyncProfileBaseClass.h"
#include "SyncProfileRunClass.h"

namespace {

// Whether another process, with the configuration Config open (none when
// empty), could take the profile-runner mutex now.
bool OtherProcessCanReserveRunnerMutex(const std::string& Config = std::string()) {
  fflush(nullptr);
  const pid_t kid = fork();
  if (kid == 0) {
    if (!Config.empty()) QVUseIniWrite = new TQVIniFile(UTF8Decode(Config));
    TQuorvantaApp Other(std::vector<UnicodeString>{});
    _exit(Other.ProfileRunnerMutexCanBeReserved() ? 0 : 1);
  }
  int status = 0;
  waitpid(kid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class QuorvantaCLProgram : public ::testing::Test {
protected:
  void SetUp() override {
    mkdir(Home.c_str(), 0700);
    mkdir((Dir + "/left").c_str(), 0700);
    mkdir((Dir + "/right").c_str(), 0700);
    WriteFileText(Dir + "/left/a.txt", "alpha");
    // Logs and databases stay in the test's folder.
    WriteFileText(Ini, "[Main]\r\nLogFolder=" + Dir + "/logs\r\nDatabasePath=" + Dir + "/db\r\n");
  }
  // Stores a profile from Left to Right (folders of the test) in the
  // test's configuration.
  // Config: another configuration file; Before: a command run before.
  void StoreProfile(const char16_t* Name, bool Disabled = false, const std::string& Left = "left",
                    const std::string& Right = "right", const std::string& Config = std::string(),
                    const UnicodeString& Before = UnicodeString()) {
    QVUseIniWrite = new TQVIniFile(UTF8Decode(Config.empty() ? Ini : Config));
    QVUseIniRead = nullptr;
    tSyncProfileBase P(Name);
    P.StoredLeftPath = P.LeftPath = UTF8Decode(Dir + "/" + Left + "/");
    P.StoredRightPath = P.RightPath = UTF8Decode(Dir + "/" + Right + "/");
    P.LeftToRight = true;
    P.Disabled = Disabled;
    P.ExecuteBefore = Before;
    P.SaveToRegistry(true);
    DoneQVUtilsSettings();
  }
  TAppRun Run(std::vector<std::string> Args, const std::string& Input = std::string()) {
    return RunApp(Args, Home, Dir, Input);
  }
  TempDir Tmp{"qvcl"};
  const std::string Dir = Tmp.path();
  const std::string Home = Dir + "/home";
  const std::string Ini = Dir + "/q.ini";
};

TEST_F(QuorvantaCLProgram, VersionQueryPrintsOneLine) {
  const TAppRun R = Run({"-v"});
  EXPECT_EQ(R.Exit, 0);
  EXPECT_TRUE(RegexSearch(R.Output, "^v[0-9.]+ \\(64 Bit\\)\n$")) << R.Output;
}

// With several runs the worse code is kept: conflicts left matter more
// than success, any failure more than conflicts.
TEST(ExitCodeRanking, TheWorseCodeOfTwoIsKept) {
  const struct {
    int A, B, Worse;
  } Cases[] = {
      {ecSuccess, ecConflictsLeft, ecConflictsLeft},
      {ecConflictsLeft, ecSuccess, ecConflictsLeft},
      {ecConflictsLeft, ecRunHadErrors, ecRunHadErrors},
      {ecRunHadErrors, ecConflictsLeft, ecRunHadErrors},
      {ecConflictsLeft, ecRunFailed, ecRunFailed},
      {ecProfileNotFound, ecConflictsLeft, ecProfileNotFound},
      {ecConflictsLeft, ecProgramFailed, ecProgramFailed},
      {ecConflictsLeft, ecConflictsLeft, ecConflictsLeft},
      {ecRunHadErrors, ecRunFailed, ecRunFailed},
      {ecBadSwitch, ecConfigurationUnreadable, ecConfigurationUnreadable},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(WorseExitCode(C.A, C.B), C.Worse) << C.A << " and " << C.B;
}

struct TExitCase {
  const char* What;
  std::vector<std::string> Args;
  int Exit;
  std::vector<std::string> Lines;
  std::string Input = std::string();
};

TEST_F(QuorvantaCLProgram, ExitCodesTellWhatHappened) {
  StoreProfile(u"Docs");
  StoreProfile(u"DailyA");
  StoreProfile(u"DailyOff", true);
  StoreProfile(u"Missing", false, "missing", "right");
  mkdir((Dir + "/empty1").c_str(), 0700);
  mkdir((Dir + "/empty2").c_str(), 0700);
  StoreProfile(u"Agree", false, "empty1", "empty2");
  mkdir((Dir + "/afolder.ini").c_str(), 0700);
  const std::string I = "/INI=" + Ini;
  const TExitCase cases[] = {
      {"no profile named: the scheduler runs until q + Enter",
       {I},
       ecSuccess,
       {"Configuration File: " + Ini + "\n", "Scheduler Stopped.\n"},
       "q\n"},
      {"a bad switch",
       {I, "/Bogus"},
       ecBadSwitch,
       {"Parameter not recognized: /Bogus\n", " \"QuorvantaCL --help\" lists the parameters.\n"}},
      {"a mistyped switch: the nearest one",
       {I, "/RUNN=Docs", "/LSIT"},
       ecBadSwitch,
       {"Parameter not recognized: /RUNN=Docs\n",
        "Did you mean /RUN=? \"QuorvantaCL --help\" lists the parameters.\n",
        "Parameter not recognized: /LSIT\n", "Did you mean /LIST? "}},
      {"a bad switch runs nothing", {I, "/Bogus", "/RUN=Docs"}, ecBadSwitch, {}},
      {"-v with another parameter", {I, "-v"}, ecBadSwitch, {"Parameter not recognized: -v\n"}},
      {"/DETECTCONFIGPATH with another parameter",
       {I, "/DETECTCONFIGPATH"},
       ecBadSwitch,
       {"Parameter not recognized: /DETECTCONFIGPATH\n"}},
      {"a password of a bad switch is masked",
       {I, "/PASS=hunter2"},
       ecBadSwitch,
       {"Parameter not recognized: /PASS=*****\n"}},
      {"a profile that does not exist",
       {I, "/RUN=Nope"},
       ecProfileNotFound,
       {"No profile named Nope in configuration file " + Ini + "\n", "*** Finished: Nope\n"}},
      {"a pattern that matches no enabled profile",
       {I, "/RUN=DailyOff*"},
       ecProfileNotFound,
       {"No enabled profile matches DailyOff*\n"}},
      {"a run with nothing to do",
       {I, "/RUN=Agree"},
       ecSuccess,
       {"*** Running Agree\n", "[Agree]: Summary: 0 files copied, 0 deleted"}},
      {"a run whose left side is missing",
       {I, "/RUN=Missing"},
       ecSideUnavailable,
       {"[Missing]: The left side ", " is missing.\n",
        "[Missing]: Summary: ", "[Missing]: Result: kann nicht auf linken Dateipfad zugreifen\n"}},
      {"the worst outcome wins",
       {I, "/RUN=Agree", "/RUN=Missing", "/RUN=Nope"},
       ecProfileNotFound,
       {"*** Running Agree\n", "*** Running Missing\n", "*** Running Nope\n"}},
      {"a configuration that is a folder",
       {"/INI=" + Dir + "/afolder.ini", "/RUN=Docs"},
       ecConfigurationUnreadable,
       {"Cannot open configuration file: " + Dir + "/afolder.ini"}},
      {"a configuration in a missing folder",
       {"/INI=" + Dir + "/none/q.ini"},
       ecConfigurationUnreadable,
       {"Cannot open configuration file: " + Dir + "/none/q.ini"}},
  };
  for (const auto& c : cases) {
    const TAppRun R = Run(c.Args, c.Input);
    EXPECT_EQ(R.Exit, c.Exit) << c.What << "\n" << R.Output;
    for (const auto& L : c.Lines)
      EXPECT_NE(R.Output.find(L), std::string::npos) << c.What << ": " << L << "\n" << R.Output;
  }
  // Nothing ran for the bad switch: no run line at all.
  EXPECT_EQ(Run({I, "/Bogus", "/RUN=Docs"}).Output.find("*** Running"), std::string::npos);
}

TEST_F(QuorvantaCLProgram, ASecondProcessDoesNotRunARunningProfile) {
  StoreProfile(u"Docs");
  int64_t Handle = 0;
  std::unique_ptr<TNamedMutex> Held;
  // The lock of this configuration's profile.
  QVUseIniWrite = new TQVIniFile(UTF8Decode(Ini));
  ASSERT_TRUE(tSyncProfileRun::CreateJobMutex(u"Docs", Handle, nullptr, &Held));
  DoneQVUtilsSettings();
  const TAppRun R = Run({"/INI=" + Ini, "/RUN=Docs"});
  EXPECT_EQ(R.Exit, ecRunFailed) << R.Output;
  EXPECT_NE(R.Output.find("Not running Docs because it is still running in another process."),
            std::string::npos)
      << R.Output;
  // The refusal alone: no line about the lock it found held.
  EXPECT_EQ(R.Output.find("Failed to create mutex"), std::string::npos) << R.Output;
  Held.reset();
  const TAppRun Again = Run({"/INI=" + Ini, "/RUN=Docs"});
  EXPECT_EQ(Again.Output.find("still running in another process"), std::string::npos)
      << Again.Output;
  EXPECT_NE(Again.Output.find("[Docs]: Summary: "), std::string::npos) << Again.Output;
  // The run's log, with the host's header.
  std::string Log;
  for (const auto& E : std::filesystem::directory_iterator(Dir + "/logs"))
    Log += ReadFileText(E.path());
  EXPECT_NE(Log.find("Logbuch f\xc3\xbcr Profil Docs"), std::string::npos) << Log;
  EXPECT_TRUE(RegexSearch(Log, "Quorvanta v[0-9.]+, build [0-9]+ \\(64-bit\\) CL")) << Log;
}

TEST_F(QuorvantaCLProgram, ANamedRunEndsItsLogWithTheSummary) {
  // Names of their own: the profile mutex is machine-wide.
  StoreProfile(u"LogEnd");
  StoreProfile(u"LogEndFails", false, "missing", "right");
  struct TCase {
    std::string Profile;
    int Exit;
    std::string Summary, Report;
  };
  const TCase cases[] = {
      {"LogEnd", ecSuccess, "1 files copied, 0 deleted", "1 kopiert \\(0\\.0kB\\)"},
      {"LogEndFails", ecSideUnavailable, "0 files copied",
       "kann nicht auf linken Dateipfad zugreifen"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(Dir + "/logs");
    const TAppRun R = Run({"/INI=" + Ini, "/RUN=" + c.Profile});
    EXPECT_EQ(R.Exit, c.Exit) << R.Output;
    EXPECT_NE(R.Output.find("[" + c.Profile + "]: Summary: " + c.Summary), std::string::npos)
        << R.Output;
    std::vector<std::string> Names;
    std::string Log;
    for (const auto& E : std::filesystem::directory_iterator(Dir + "/logs")) {
      Names.push_back(E.path().filename().string());
      Log = ReadFileText(E.path());
    }
    ASSERT_EQ(Names.size(), 1u) << c.Profile;
    // The name tells the outcome; the text ends with the summary and the settings.
    EXPECT_TRUE(
        RegexSearch(Names[0], "^" + c.Profile + " - [0-9-]+ [0-9.]+ - " + c.Report + "\\.log$"))
        << Names[0];
    const size_t Sum = Log.find("ZUSAMMENFASSUNG\n");
    ASSERT_NE(Sum, std::string::npos) << Log;
    EXPECT_TRUE(RegexSearch(Log.substr(Sum), "Zusammenfassung: " + c.Report)) << Log;
    EXPECT_NE(Log.find("Profileinstellungen aus der Datei " + Ini, Sum), std::string::npos) << Log;
    EXPECT_EQ(Log.find("ZUSAMMENFASSUNG", Sum + 1), std::string::npos) << "summary twice\n" << Log;
  }
}

// The profile-runner mutex of a configuration, as another process names it.
UnicodeString RunnerMutexNameOf(const std::string& Config) {
  return u"Global\\quorvanta$zirb$profilerunnermutex$cfg" + ConfigurationTag(UTF8Decode(Config));
}

bool RunnerMutexHeld(const std::string& Config) {
  int32_t Error = 0;
  return !TNamedMutex::TryCreate(RunnerMutexNameOf(Config), Error);
}

// One test for everything that takes the runner mutexes, so that no two of
// them run at once. The mutex is one per configuration: a thread runner
// holds its configuration's until it is idle, no other process of that
// configuration can take it meanwhile, and a runner of another
// configuration holds its own beside it.
TEST_F(QuorvantaCLProgram, AThreadRunnerHoldsItsMutexUntilItIsIdle_Slow) {
  {
    TQuorvantaApp App(std::vector<UnicodeString>{});
    ASSERT_TRUE(App.ReserveProfileRunnerMutex());
    EXPECT_FALSE(App.ReserveProfileRunnerMutex());
    EXPECT_TRUE(App.ProfileRunnerMutexCanBeReserved()); // this process holds it
    EXPECT_FALSE(OtherProcessCanReserveRunnerMutex());
    App.FreeProfileRunnerMutex();
    EXPECT_TRUE(OtherProcessCanReserveRunnerMutex());
    // The probe leaves the mutex free.
    EXPECT_TRUE(App.ReserveProfileRunnerMutex());
    // Without a configuration the names are the plain ones.
    EXPECT_EQ(App.MakeProfileRunnerMutexName(), u"Global\\quorvanta$zirb$profilerunnermutex");
    EXPECT_EQ(App.MakeTrayIconMutexName(), u"Global\\quorvanta$zirb$trayiconmutex");
    QVUseIniWrite = new TQVIniFile(UTF8Decode(Ini));
    EXPECT_EQ(App.MakeProfileRunnerMutexName(), RunnerMutexNameOf(Ini));
    DoneQVUtilsSettings();
  }
  const std::string IniB = Dir + "/b.ini";
  WriteFileText(IniB, ReadFileText(Ini));
  mkdir((Dir + "/right-b").c_str(), 0700);
  // Both runs wait for the file "go", so both runners are busy at once.
  const UnicodeString Wait = UTF8Decode("sh -c \"while [ ! -e " + Dir + "/go ] && [ -d " + Dir +
                                        " ]; do sleep 0.05; done\"");
  StoreProfile(u"Docs", false, "left", "right", std::string(), Wait);
  StoreProfile(u"Docs", false, "left", "right-b", IniB, Wait);
  TAppRun RunA, RunB;
  std::thread RunnerA([&] { RunA = Run({"/INI=" + Ini, "/RUN=Docs", "/T"}); });
  // Bounded generously: a busy machine starts a runner slowly.
  auto SeenWithin = [](auto Held) {
    for (int i = 0; i < 600; ++i) {
      if (Held()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  const bool SeenA = SeenWithin([&] { return RunnerMutexHeld(Ini); });
  EXPECT_TRUE(SeenA);
  EXPECT_FALSE(OtherProcessCanReserveRunnerMutex(Ini));
  EXPECT_TRUE(OtherProcessCanReserveRunnerMutex(IniB));
  std::thread RunnerB([&] { RunB = Run({"/INI=" + IniB, "/RUN=Docs", "/T"}); });
  EXPECT_TRUE(SeenWithin([&] { return RunnerMutexHeld(Ini) && RunnerMutexHeld(IniB); }));
  WriteFileText(Dir + "/go", "");
  const auto Start = std::chrono::steady_clock::now();
  RunnerA.join();
  RunnerB.join();
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(40));
  // The run goes to a run thread of the runner, which waits for it.
  for (const TAppRun* R : {&RunA, &RunB}) {
    EXPECT_EQ(R->Exit, ecSuccess) << R->Output;
    EXPECT_NE(R->Output.find("[Docs]: Summary: 1 files copied"), std::string::npos) << R->Output;
    EXPECT_NE(R->Output.find("*** Running in thread"), std::string::npos) << R->Output;
    EXPECT_NE(R->Output.find("Waiting a bit more"), std::string::npos) << R->Output;
  }
  EXPECT_EQ(ReadFileText(Dir + "/right-b/a.txt"), "alpha");
  EXPECT_FALSE(RunnerMutexHeld(Ini));
  EXPECT_FALSE(RunnerMutexHeld(IniB));
}

TEST_F(QuorvantaCLProgram, PatternRunsEveryEnabledProfileInOrder) {
  StoreProfile(u"DailyB");
  StoreProfile(u"DailyA");
  StoreProfile(u"DailyOff", true);
  StoreProfile(u"dailyLower");
  const TAppRun R = Run({"/INI=" + Ini, "/RUN=Daily*"});
  const size_t A = R.Output.find("*** Running DailyA\n");
  const size_t B = R.Output.find("*** Running DailyB\n");
  EXPECT_NE(A, std::string::npos) << R.Output;
  EXPECT_NE(B, std::string::npos) << R.Output;
  EXPECT_LT(A, B);
  EXPECT_EQ(R.Output.find("DailyOff"), std::string::npos) << R.Output;
  EXPECT_EQ(R.Output.find("dailyLower"), std::string::npos) << R.Output;
  // A "*" inside a name is the name itself.
  const TAppRun Literal = Run({"/INI=" + Ini, "/RUN=Da*ly"});
  EXPECT_NE(Literal.Output.find("No profile named Da*ly in configuration file"), std::string::npos);
}

TEST_F(QuorvantaCLProgram, PasswordsComeFromStandardInputOrAPrivateFile) {
  // No connection of this program uses the password yet: the switch is
  // refused, after the password was read and without showing it.
  const std::string I = "/INI=" + Ini;
  const std::string Refused = "Parameter not available in this program yet: /SETFTPPASS=*****\n";
  const TAppRun Stdin = Run({I, "/SETFTPPASS=-"}, "secret\n");
  EXPECT_EQ(Stdin.Exit, ecBadSwitch) << Stdin.Output;
  EXPECT_NE(Stdin.Output.find(Refused), std::string::npos) << Stdin.Output;
  EXPECT_EQ(Stdin.Output.find("secret"), std::string::npos) << Stdin.Output;
  WriteFileText(Dir + "/pw", "secret\n");
  chmod((Dir + "/pw").c_str(), 0644);
  const TAppRun Open = Run({I, "/SETFTPPASS=@" + Dir + "/pw"});
  EXPECT_EQ(Open.Exit, ecBadSwitch) << Open.Output;
  EXPECT_NE(Open.Output.find("mode 0600"), std::string::npos) << Open.Output;
  EXPECT_EQ(Open.Output.find("secret"), std::string::npos) << Open.Output;
  chmod((Dir + "/pw").c_str(), 0600);
  const TAppRun Private = Run({I, "/SETFTPPASS=@" + Dir + "/pw"});
  EXPECT_EQ(Private.Exit, ecBadSwitch) << Private.Output;
  EXPECT_EQ(Private.Output.find("mode 0600"), std::string::npos) << Private.Output;
  EXPECT_NE(Private.Output.find(Refused), std::string::npos) << Private.Output;
}

TEST_F(QuorvantaCLProgram, ConfigurationWithoutReadRightAsksForSudoWithMaskedPasswords) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  WriteFileText(Ini, "[Main]\r\n");
  chmod(Ini.c_str(), 0600);
  chmod(Dir.c_str(), 0755);
  chmod(Home.c_str(), 0777);
  const std::string Fail = RunAsNobody([&]() -> std::string {
    const TAppRun R = Run({"/INI=" + Ini, "/SETFTPPASS=hunter2", "/RUN=Docs"});
    std::string Msg;
    if (R.Exit != ecConfigurationUnreadable) Msg += "exit " + std::to_string(R.Exit) + "; ";
    if (R.Output.find("Please enter: sudo ") == std::string::npos) Msg += "no sudo line; ";
    if (R.Output.find("/SETFTPPASS=***** /RUN=Docs") == std::string::npos)
      Msg += "command line not shown masked; ";
    if (R.Output.find("hunter2") != std::string::npos) Msg += "password shown; ";
    return Msg.empty() ? Msg : Msg + "\n" + R.Output;
  });
  EXPECT_EQ(Fail, "");
}

} // namespace
