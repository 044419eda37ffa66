// The service under systemd: the unit "/INSTALL" writes (checked by
// systemd-analyze where it is installed), how it is written and removed, the
// account and password switches, the bounded stop, and the program as the
// service with a notify socket of the test's own.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <chrono>
#include <thread>
#include <filesystem>

#include "AppTestSupport.h"
#include "CommandLine.h"
#include "IEDproc.h"
#include "PipeTestSupport.h"
#include "ServiceQueries.h"
#include "QVUtilsSystem.h"
#include "StartedApp.h"
#include "SyncScheduler.h"
#include "ServiceInstall.h"
#include "ZIRBServiceUnit.h"

namespace {

namespace fs = std::filesystem;

std::string Base64Of(const std::string& S) {
  return Base64EncodeAnsi(S);
}

// A datagram socket in the test's folder that NOTIFY_SOCKET names while the
// object lives: what the service manager would receive.
class TNotifySocket {
public:
  explicit TNotifySocket(const std::string& Path) : FEnv("NOTIFY_SOCKET", Path.c_str()) {
    Fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un A{};
    A.sun_family = AF_UNIX;
    Path.copy(A.sun_path, sizeof A.sun_path - 1);
    Bound = Fd >= 0 && bind(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A) == 0;
  }
  ~TNotifySocket() {
    if (Fd >= 0) close(Fd);
  }
  // Collects messages until one holds Text; false when Timeout passed.
  bool WaitFor(const std::string& Text, std::chrono::milliseconds Timeout) {
    const auto End = std::chrono::steady_clock::now() + Timeout;
    for (;;) {
      if (Received.find(Text) != std::string::npos) return true;
      const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(
          End - std::chrono::steady_clock::now());
      if (Left.count() <= 0) return false;
      pollfd P{Fd, POLLIN, 0};
      if (poll(&P, 1, int(std::min<int64_t>(Left.count(), 200))) <= 0) continue;
      char Buf[4096];
      const ssize_t N = recv(Fd, Buf, sizeof Buf, 0);
      if (N > 0) Received.append(Buf, size_t(N)).append("\n|\n");
    }
  }
  int Fd = -1;
  bool Bound = false;
  std::string Received;

private:
  EnvVarScope FEnv;
};

// ---- the unit file ----

TEST(ServiceUnitFile, TheUnitStartsTheProgramAsANotifyServiceAndPassesVerify) {
  TempDir T("qvunit");
  TServiceUnit U;
  U.Program = ProgramUnderTestPath();
  // Blanks, quotes, backslashes and the signs of specifiers and variables
  // reach the program as they are.
  U.IniPath = T.path() + "/my \"conf\" 100%$HOME\\x.ini";
  U.Account = "daemon";
  U.MountPaths = {T.path() + "/backup disk 100%$HOME"};
  std::string Text, Error;
  ASSERT_TRUE(ServiceUnitText(U, Text, Error)) << Error;
  EXPECT_NE(Text.find("\nType=notify\n"), std::string::npos) << Text;
  EXPECT_NE(Text.find("\nExecStart=\"" + U.Program + "\" \"/ASSERVICE\" \"/INI=" + T.path() +
                      "/my \\\"conf\\\" 100%%$$HOME\\\\x.ini\"\n"),
            std::string::npos)
      << Text;
  EXPECT_NE(Text.find("\nUser=daemon\n"), std::string::npos) << Text;
  EXPECT_NE(Text.find("\nWantedBy=multi-user.target\n"), std::string::npos) << Text;
  EXPECT_NE(Text.find("\nDescription=Quorvanta Service\n"), std::string::npos) << Text;

  // A user's own unit has no account and waits for the user's session.
  TServiceUnit Own = U;
  Own.SystemUnit = false;
  Own.Account.clear();
  std::string OwnText;
  ASSERT_TRUE(ServiceUnitText(Own, OwnText, Error)) << Error;
  EXPECT_EQ(OwnText.find("User="), std::string::npos) << OwnText;
  EXPECT_NE(OwnText.find("\nWantedBy=default.target\n"), std::string::npos) << OwnText;

  // What cannot stand in a unit is refused, never written half.
  for (const char* Bad : {"/a\nExecStartPre=/bin/rm", "/a\tb"}) {
    TServiceUnit B = U;
    B.IniPath = Bad;
    EXPECT_FALSE(ServiceUnitText(B, Text, Error)) << Bad;
  }
  TServiceUnit B = U;
  B.Account = "root\nExecStartPre=/bin/true";
  EXPECT_FALSE(ServiceUnitText(B, Text, Error));

  if (system("command -v systemd-analyze >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "systemd-analyze is not installed here: the unit is not verified";
  const std::pair<const TServiceUnit*, const char*> Kinds[] = {{&U, "/system"}, {&Own, "/user"}};
  for (const auto& [Kind, Leaf] : Kinds) {
    ASSERT_TRUE(ServiceUnitText(*Kind, Text, Error)) << Error;
    const std::string Folder = T.path() + Leaf;
    ASSERT_TRUE(WriteServiceUnitFile(Folder, Text, Error)) << Error;
    const std::string Out = T.path() + "/verify.txt";
    const std::string Cmd = "systemd-analyze verify '" + Folder + "/" + ServiceUnitFileName() +
                            "' > '" + Out + "' 2>&1";
    EXPECT_EQ(system(Cmd.c_str()), 0) << Text << ReadFileText(Out);
    // Nothing said about the unit: no unknown key, no bad value.
    EXPECT_EQ(ReadFileText(Out).find(ServiceUnitFileName()), std::string::npos)
        << Text << ReadFileText(Out);
  }
}

// The system unit restarts a failed scheduler and waits for the disks of
// the sides that run by themselves (a backup disk mounted elsewhere, say);
// the sides of profiles that only run by hand are not waited for.
class ServiceUnitMounts : public ProgramOnFoldersTest {};

TEST_F(ServiceUnitMounts, TheUnitRestartsOnFailureAndRequiresTheMountsOfScheduledSides) {
  const std::string Disk = Dir + "/mnt/backup 100%";
  ASSERT_EQ(
      Run({"ADD", "/NEWNAME=" + Unique("Nightly"), "/LEFT=" + Home + "/Docs/",
           "/RIGHT=" + Disk + "/docs/", "L2R", "ScheduledNormally", "RepeatAfter", "/INI=q.ini"})
          .Exit,
      0);
  ASSERT_EQ(Run({"ADD", "/NEWNAME=" + Unique("ByHand"), "/LEFT=" + Dir + "/hand/",
                 "/RIGHT=" + Dir + "/other/", "L2R", "/INI=q.ini"})
                .Exit,
            0);
  const std::vector<std::string> Sides = ScheduledLocalSides(Ini);
  EXPECT_EQ(Sides, (std::vector<std::string>{Home + "/Docs", Disk + "/docs"}));
  EXPECT_TRUE(ScheduledLocalSides(Dir + "/missing.ini").empty());

  TServiceUnit U;
  U.Program = ProgramUnderTestPath();
  U.IniPath = Ini;
  U.MountPaths = Sides;
  std::string Text, Error;
  ASSERT_TRUE(ServiceUnitText(U, Text, Error)) << Error;
  EXPECT_NE(Text.find("\nRestart=on-failure\nRestartSec=30\n"), std::string::npos) << Text;
  EXPECT_NE(Text.find("\nRequiresMountsFor=\"" + Home + "/Docs\" \"" + Dir +
                      "/mnt/backup 100%%/docs\"\n"),
            std::string::npos)
      << Text;
  // A user's manager cannot wait for the system's mounts.
  U.SystemUnit = false;
  ASSERT_TRUE(ServiceUnitText(U, Text, Error)) << Error;
  EXPECT_EQ(Text.find("RequiresMountsFor="), std::string::npos) << Text;
  EXPECT_NE(Text.find("\nRestart=on-failure\n"), std::string::npos) << Text;
  U.MountPaths = {Dir + "/a\nExecStartPre=/bin/rm"};
  U.SystemUnit = true;
  EXPECT_FALSE(ServiceUnitText(U, Text, Error));
}

TEST(ServiceUnitFile, WrittenThroughARenameNeverOverALinkAndRemovedOnlyWhenThere) {
  TempDir T("qvunitw");
  const std::string Folder = T.path() + "/a/b/systemd/user";
  const std::string Path = Folder + "/" + ServiceUnitFileName();
  std::string Error;
  ASSERT_TRUE(WriteServiceUnitFile(Folder, "one\n", Error)) << Error;
  ASSERT_TRUE(WriteServiceUnitFile(Folder, "two\n", Error)) << Error;
  EXPECT_EQ(ReadFileText(Path), "two\n");
  struct stat St {};
  ASSERT_EQ(stat(Path.c_str(), &St), 0);
  EXPECT_EQ(St.st_mode & 07777, 0644u);
  // Nothing but the unit stays in the folder.
  int Entries = 0;
  for (const auto& E : fs::directory_iterator(Folder)) {
    ++Entries;
    EXPECT_EQ(E.path().filename().string(), ServiceUnitFileName());
  }
  EXPECT_EQ(Entries, 1);

  // A link in the unit's place is neither replaced nor followed.
  const std::string Victim = T.path() + "/victim";
  WriteFileText(Victim, "keep");
  ASSERT_EQ(unlink(Path.c_str()), 0);
  ASSERT_EQ(symlink(Victim.c_str(), Path.c_str()), 0);
  EXPECT_FALSE(WriteServiceUnitFile(Folder, "evil\n", Error));
  EXPECT_NE(Error.find(Path), std::string::npos) << Error;
  EXPECT_FALSE(RemoveServiceUnitFile(Folder, Error));
  EXPECT_EQ(ReadFileText(Victim), "keep");
  ASSERT_EQ(lstat(Path.c_str(), &St), 0);
  EXPECT_TRUE(S_ISLNK(St.st_mode));

  ASSERT_EQ(unlink(Path.c_str()), 0);
  ASSERT_TRUE(WriteServiceUnitFile(Folder, "three\n", Error)) << Error;
  EXPECT_TRUE(RemoveServiceUnitFile(Folder, Error)) << Error;
  EXPECT_NE(lstat(Path.c_str(), &St), 0);
  // Removing what is not there is a failure that says so.
  EXPECT_FALSE(RemoveServiceUnitFile(Folder, Error));
  EXPECT_NE(Error.find("not installed"), std::string::npos) << Error;
}

// ---- "/USER=" and "/PASS=" ----

TEST(ServiceAccount, TheAccountIsBase64OfThisComputersUserAndThePasswordNeverComesFromArgv) {
  TempDir T("qvacct");
  const std::string Secret = "Sup3rS3cret";
  const std::string Open = T.path() + "/open.txt", Private = T.path() + "/private.txt",
                    NotB64 = T.path() + "/notb64.txt";
  for (const std::string* F : {&Open, &Private, &NotB64})
    WriteFileText(*F, F == &NotB64 ? "%%%\n" : Base64Of(Secret) + "\n");
  chmod(Open.c_str(), 0644);
  chmod(Private.c_str(), 0600);
  chmod(NotB64.c_str(), 0600);
  const std::string Computer = UTF8Encode(GetComputerNameText());
  struct TCase {
    std::vector<std::string> Params;
    bool Ok;
    std::string Account, ErrorPart;
    bool Password = false;
  };
  const std::vector<TCase> Cases = {
      {{"/USER=" + Base64Of("root")}, true, "root", ""},
      {{"/USER=" + Base64Of(".\\daemon")}, true, "daemon", ""},
      {{"/USER=" + Base64Of(Computer + "\\daemon")}, true, "daemon", ""},
      {{"/USER=" + Base64Of("Elsewhere\\root")}, false, "", "domain"},
      {{"/USER=" + Base64Of("no_such_qv_user")}, false, "", "no such account"},
      {{"/USER=r@@t"}, false, "", "not Base64"},
      {{"/USER=" + Base64Of("nobody"), "/USER=" + Base64Of("daemon")}, true, "daemon", ""},
      // Lower case is not the switch: nothing is taken from it.
      {{"/user=" + Base64Of("daemon")}, true, "", ""},
      {{"/PASS=" + Base64Of(Secret)}, false, "", "refused"},
      {{"/PASS=" + Secret}, false, "", "refused"},
      {{"/PASS=@" + Open}, false, "", "0600"},
      {{"/PASS=@" + T.path() + "/missing"}, false, "", "missing"},
      {{"/PASS=@" + NotB64}, false, "", "not Base64"},
      {{"/USER=" + Base64Of("daemon"), "/PASS=@" + Private}, true, "daemon", "", true},
  };
  for (const TCase& C : Cases) {
    std::vector<UnicodeString> P;
    for (const auto& S : C.Params)
      P.push_back(UTF8Decode(S));
    TQuorvanta_Service Service;
    UnicodeString Err;
    const bool Ok = Service.HandleUserAccountForServiceRegistration(P, Err);
    const std::string E = UTF8Encode(Err);
    EXPECT_EQ(Ok, C.Ok) << C.Params[0] << ": " << E;
    EXPECT_EQ(Service.ServiceStartName, Ok ? C.Account : Service.ServiceStartName) << C.Params[0];
    EXPECT_EQ(Service.PasswordGiven, C.Password) << C.Params[0];
    if (!C.Ok) {
      EXPECT_NE(E.find(C.ErrorPart), std::string::npos) << C.Params[0] << ": " << E;
    }
    // The password shows in no message, in neither form.
    EXPECT_EQ(E.find(Secret), std::string::npos) << E;
    EXPECT_EQ(E.find(Base64Of(Secret)), std::string::npos) << E;
  }
}

// The program's "/INSTALL" and "/UNINSTALL" as a user (uid 65534 when the
// test runs as root, so that no system unit is written): the password from
// standard input, never in the unit or the output.
TEST(ServiceProgram, InstallAsAUserTakesThePasswordFromStandardInputAndUninstallRemovesTheUnit) {
  TempDir T("qvinst");
  const std::string Prog = ProgramUnderTestPath();
  const bool Root = geteuid() == 0;
  std::string Home = Root ? NobodyFolder() : T.path();
  ASSERT_FALSE(Home.empty());
  Home += "/home-install";
  mkdir(Home.c_str(), 0700);
  if (Root) {
    ASSERT_EQ(chown(Home.c_str(), 65534, 65534), 0);
  }
  auto Start = [&](const std::vector<std::string>& Args, const std::string& Input) {
    std::vector<std::string> A = Root ? AsNobody : std::vector<std::string>{};
    A.push_back(Prog);
    A.insert(A.end(), Args.begin(), Args.end());
    const std::string First = A.front() == "setpriv" ? "/usr/bin/setpriv" : A.front();
    A.erase(A.begin());
    return RunProgram(First, A, Home, Home, Input);
  };
  const std::string Secret = "Pa55w0rdQV";
  const std::string Unit = Home + "/.config/systemd/user/" + ServiceUnitFileName();

  // On the command line the password is refused and nothing is written.
  TAppRun R = Start({"/INSTALL", "/PASS=" + Base64Of(Secret)}, "");
  EXPECT_EQ(R.Exit, 2) << R.Output;
  EXPECT_EQ(R.Output.find(Base64Of(Secret)), std::string::npos) << R.Output;
  EXPECT_FALSE(fs::exists(Unit));

  R = Start({"/INSTALL", "/PASS=-", "/INI=" + Home + "/none.ini"}, Base64Of(Secret) + "\n");
  EXPECT_NE(R.Exit, 0) << R.Output;
  EXPECT_FALSE(fs::exists(Unit));

  WriteFileText(Home + "/q.ini", "[Main]\n");
  R = Start({"/INSTALL", "/PASS=-", "/INI=q.ini"}, Base64Of(Secret) + "\n");
  ASSERT_EQ(R.Exit, 0) << R.Output;
  EXPECT_NE(R.Output.find("not stored"), std::string::npos) << R.Output;
  const std::string Text = ReadFileText(Unit);
  EXPECT_NE(Text.find("\"/ASSERVICE\" \"/INI=" + Home + "/q.ini\""), std::string::npos) << Text;
  for (const std::string& Shown : {R.Output, Text}) {
    EXPECT_EQ(Shown.find(Secret), std::string::npos) << Shown;
    EXPECT_EQ(Shown.find(Base64Of(Secret)), std::string::npos) << Shown;
  }

  // Uninstalled with the command line it was installed with.
  R = Start({"/UNINSTALL", "/INI=q.ini"}, "");
  EXPECT_EQ(R.Exit, 0) << R.Output;
  EXPECT_FALSE(fs::exists(Unit));
  R = Start({"/UNINSTALL"}, "");
  EXPECT_NE(R.Exit, 0) << R.Output;
  EXPECT_NE(R.Output.find("not installed"), std::string::npos) << R.Output;
}

// ---- the stop ----

TEST(ServiceStop, TheWaitForRunsIsBoundedAndTheManagerHearsOfTheStop) {
  TempDir T("qvstop");
  TNotifySocket N(T.path() + "/notify");
  ASSERT_TRUE(N.Bound);
  TQuorvanta_Service Service;
  // Runs that never end: the wait gives up after its passes.
  const auto Begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(Service.ServiceStop(
      nullptr, [] { return true; }, 5));
  EXPECT_EQ(Service.StopPasses, 5);
  EXPECT_LT(std::chrono::steady_clock::now() - Begin, std::chrono::seconds(30));
  EXPECT_TRUE(InShutDown);
  EXPECT_TRUE(N.WaitFor("STOPPING=1", std::chrono::seconds(10))) << N.Received;
  // Runs that end: the wait ends with them.
  int Calls = 0;
  EXPECT_TRUE(Service.ServiceStop(
      nullptr, [&] { return ++Calls < 3; }, 600));
  EXPECT_EQ(Service.StopPasses, 2);
  InShutDown = false;
  ProgramAbortFlag = false;
}

// ---- the program as the service ----

class ServiceRun : public ProgramOnFoldersTest {};

TEST_F(ServiceRun, ReadyAsSoonAsTheSchedulerRunsPausesContinuesAndSIGTERMStopsItInOrder) {
  MakeSides();
  // The runners' handles, to end them after the test.
  ShowRunnerLines();
  const std::string A = Unique("SvcA");
  StoreProfile(A, "left", "right", [](tSyncProfileBase& P) {
    P.ScheduledNormally = true;
    P.RepeatAfter = true;
    P.Secs = 3;
    P.NextDateTime = Now();
  });
  TNotifySocket N(Dir + "/notify");
  ASSERT_TRUE(N.Bound);
  const auto Begin = std::chrono::steady_clock::now();
  TStartedApp App({"/ASSERVICE", "/INI=" + Ini}, Home, Dir);
  ASSERT_TRUE(N.WaitFor("READY=1", std::chrono::seconds(40))) << N.Received << App.Output;
  // Far from the minute the start once waited for the service manager.
  EXPECT_LT(std::chrono::steady_clock::now() - Begin, std::chrono::seconds(40));
  EXPECT_NE(N.Received.find("STATUS=Scheduler started with 1 profile(s)"), std::string::npos)
      << N.Received;
  EXPECT_EQ(N.Received.find("STOPPING=1"), std::string::npos) << N.Received;
  // Paused, the scheduler stops and the process stays; continued, it runs
  // the due profile.
  kill(App.Pid, SIGUSR1);
  ASSERT_TRUE(N.WaitFor("STATUS=Paused", std::chrono::seconds(30))) << N.Received << App.Output;
  EXPECT_TRUE(App.ReadUntilText("Scheduler Stopped: ServicePause", std::chrono::seconds(10)))
      << App.Output;
  kill(App.Pid, SIGUSR2);
  ASSERT_TRUE(N.WaitFor("STATUS=Continued", std::chrono::seconds(30))) << N.Received << App.Output;
  // The service runs the scheduled profile (in a runner process of its own).
  ASSERT_TRUE(App.ReadUntil([&] { return ReadFileText(Dir + "/right/a.txt") == "alpha"; },
                            std::chrono::seconds(60)))
      << App.Output;
  kill(App.Pid, SIGTERM);
  EXPECT_TRUE(N.WaitFor("STOPPING=1", std::chrono::seconds(30))) << N.Received;
  // The service's own end; its runner processes may hold the output open.
  const auto StopAt = std::chrono::steady_clock::now();
  App.ReadUntil(
      [&] {
        int Status = 0;
        if (App.Exit < 0 && waitpid(App.Pid, &Status, WNOHANG) == App.Pid)
          App.Exit = WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
        return App.Exit >= 0;
      },
      std::chrono::seconds(90));
  App.ReadWhatIsThere();
  EXPECT_EQ(App.Exit, 0) << App.Output;
  EXPECT_LT(std::chrono::steady_clock::now() - StopAt, std::chrono::seconds(60));
  // The runners it started end too (under systemd the stop reaches them).
  for (size_t P = App.Output.find("Handle: "); P != std::string::npos;
       P = App.Output.find("Handle: ", P + 1))
    if (const int Runner = std::atoi(App.Output.c_str() + P + 8); Runner > 1) kill(Runner, SIGTERM);
  EXPECT_NE(App.Output.find("Scheduler Stopped."), std::string::npos) << App.Output;
  EXPECT_EQ(ReadFileText(Dir + "/right/a.txt"), "alpha");
  // A stopped runner writes its summary on its way out.
  auto LogWithoutSummary = [&] {
    for (const auto& E : fs::directory_iterator(Dir + "/logs"))
      if (E.path().extension() == ".log" && !IsTimerLog(E.path().filename().string()) &&
          ReadFileText(E.path()).find("ZUSAMMENFASSUNG\n") == std::string::npos)
        return E.path().string();
    return std::string();
  };
  const auto Until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!LogWithoutSummary().empty() && std::chrono::steady_clock::now() < Until)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(LogWithoutSummary(), "");
  // The stop came after the readiness.
  EXPECT_LT(N.Received.find("READY=1"), N.Received.find("STOPPING=1")) << N.Received;
}

// ---- the console's questions about the service ----

TEST(ServiceQueries, TheStartWaitEndsOnTheStatesAndIsBounded) {
  using S = TServiceState;
  struct {
    const char* What;
    bool Own;
    std::vector<S> States; // the answers in turn; the last one repeats
    int Sleeps;            // of 500 ms
    bool Settle;           // the 2 s after a start seen
  } cases[] = {
      {"the manager cannot be asked", false, {S::ssUnknown}, 0, false},
      {"running already", false, {S::ssRunning}, 0, false},
      {"starts after three polls",
       false,
       {S::ssStartPending, S::ssStartPending, S::ssRunning},
       2,
       true},
      {"stays stopped: about 2.5 s", false, {S::ssStopped}, 5, false},
      {"stopped, then starting, then running",
       false,
       {S::ssStopped, S::ssStartPending, S::ssRunning},
       2,
       true},
      {"never leaves start pending: at most 121 sleeps", false, {S::ssStartPending}, 121, false},
      // The service waits for nobody: it is itself start pending until ready.
      {"the service itself", true, {S::ssStartPending}, 0, false},
  };
  for (const auto& c : cases) {
    size_t Polls = 0;
    std::vector<int32_t> Slept;
    const int Sleeps = WaitWhileServiceStarting(
        c.Own, [&] { return c.States[std::min(Polls++, c.States.size() - 1)]; },
        [&](int32_t Ms) { Slept.push_back(Ms); });
    EXPECT_EQ(Sleeps, c.Sleeps) << c.What;
    EXPECT_EQ(Slept.size(), size_t(c.Sleeps + (c.Settle ? 1 : 0))) << c.What;
    EXPECT_EQ(std::count(Slept.begin(), Slept.end(), 500), c.Sleeps) << c.What;
    EXPECT_EQ(!Slept.empty() && Slept.back() == 2000, c.Settle) << c.What;
    if (c.Own) {
      EXPECT_EQ(Polls, 0u) << c.What;
    }
  }
}

TEST(ServiceQueries, AUnitIsInstalledWhenItsFileIsThere) {
  TempDir T("qvunits");
  const std::string D = T.path();
  EXPECT_FALSE(ServiceUnitIsIn(D));
  EXPECT_FALSE(ServiceUnitIsIn(""));
  mkdir((D + "/" + ServiceUnitFileName()).c_str(), 0700);
  EXPECT_FALSE(ServiceUnitIsIn(D)) << "a folder of that name";
  rmdir((D + "/" + ServiceUnitFileName()).c_str());
  std::string Text, Error;
  TServiceUnit U;
  U.Program = "/usr/bin/QuorvantaCL";
  ASSERT_TRUE(ServiceUnitText(U, Text, Error)) << Error;
  ASSERT_TRUE(WriteServiceUnitFile(D + "/pkg", Text, Error)) << Error;
  ASSERT_EQ(symlink((D + "/pkg/" + ServiceUnitFileName()).c_str(),
                    (D + "/" + ServiceUnitFileName()).c_str()),
            0);
  EXPECT_TRUE(ServiceUnitIsIn(D)) << "a link to a unit file";
  EXPECT_TRUE(ServiceUnitIsIn(D + "/pkg"));
  // Without an installed service there is nothing to wait for, and the
  // manager knows no state of it.
  if (!ServiceIsInstalled()) {
    EXPECT_EQ(QueryServiceState(), TServiceState::ssUnknown);
    const auto Begin = std::chrono::steady_clock::now();
    WaitWhileServiceStarting();
    EXPECT_LT(std::chrono::steady_clock::now() - Begin, std::chrono::seconds(2));
  }
}

// A user whose own service of a configuration is installed gets no second
// scheduler of that configuration in a console: it says why and fails. A
// unit that names no configuration counts for every one; a scheduler of
// another configuration starts beside the service (uid 65534 when the test
// runs as root, so that the user's unit folder counts and no system unit
// is needed).
TEST(ServiceProgram, AConsoleLeavesTheSchedulingOfItsConfigurationToTheInstalledService) {
  TempDir T("qvsvcq");
  const bool Root = geteuid() == 0;
  std::string Home = Root ? NobodyFolder() : T.path();
  ASSERT_FALSE(Home.empty());
  Home += "/home-svcq";
  const std::string Units = Home + "/.config/systemd/user";
  for (const std::string& D : {Home, Home + "/.config", Home + "/.config/systemd", Units,
                               Home + "/logs", Home + "/db", Home + "/db-b"}) {
    mkdir(D.c_str(), 0700);
    if (Root) {
      ASSERT_EQ(chown(D.c_str(), 65534, 65534), 0) << D;
    }
  }
  // Odd: a name the unit quotes and escapes.
  const std::string Ini = Home + "/q.ini", IniB = Home + "/b.ini", Link = Home + "/link.ini",
                    Odd = Home + "/my \"conf\" 100%$HOME\\.ini";
  WriteFileText(Ini, "[Main]\r\nLogFolder=" + Home + "/logs\r\nDatabasePath=" + Home + "/db\r\n");
  WriteFileText(IniB,
                "[Main]\r\nLogFolder=" + Home + "/logs\r\nDatabasePath=" + Home + "/db-b\r\n");
  ASSERT_EQ(symlink(Ini.c_str(), Link.c_str()), 0);
  WriteFileText(Odd, ReadFileText(IniB));
  if (Root) {
    for (const std::string& F : {Ini, IniB, Link, Odd})
      ASSERT_EQ(lchown(F.c_str(), 65534, 65534), 0) << F;
  }
  // The console scheduler of Config, ended at once by "q".
  auto Start = [&](const std::string& Config) {
    std::vector<std::string> A = Root ? AsNobody : std::vector<std::string>{};
    A.push_back(ProgramUnderTestPath());
    A.push_back("/INI=" + Config);
    const std::string First = A.front() == "setpriv" ? "/usr/bin/setpriv" : A.front();
    A.erase(A.begin());
    return RunProgram(First, A, Home, Home, "q\n");
  };
  const struct {
    const char* What;
    std::string UnitIni, ConsoleIni;
    bool Refused;
  } Cases[] = {
      {"a unit without a configuration", "", Ini, true},
      {"a unit of this configuration", Ini, Ini, true},
      {"a unit of this configuration through a link", Link, Ini, true},
      {"a unit of another configuration", IniB, Ini, false},
      {"a unit of this configuration with an odd name", Odd, Odd, true},
      {"a unit of a configuration with an odd name", Odd, IniB, false},
  };
  for (const auto& C : Cases) {
    std::string Text, Error;
    TServiceUnit U;
    U.Program = ProgramUnderTestPath();
    U.SystemUnit = false;
    U.IniPath = C.UnitIni;
    ASSERT_TRUE(ServiceUnitText(U, Text, Error)) << Error;
    WriteFileText(Units + "/" + ServiceUnitFileName(), Text);
    if (Root) {
      ASSERT_EQ(chown((Units + "/" + ServiceUnitFileName()).c_str(), 65534, 65534), 0);
    }
    const TAppRun R = Start(C.ConsoleIni);
    const bool Told = R.Output.find("The service Quorvanta_Service is installed: it is the "
                                    "scheduler of this configuration") != std::string::npos;
    EXPECT_EQ(Told, C.Refused) << C.What << "\n" << R.Output;
    EXPECT_EQ(R.Exit, C.Refused ? 6 : 0) << C.What << "\n" << R.Output;
    EXPECT_EQ(R.Output.find("Scheduler started") == std::string::npos, C.Refused) << C.What << "\n"
                                                                                  << R.Output;
  }
}

} // namespace
