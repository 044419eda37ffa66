// The scheduler's pipes belong to its user and its configuration: another
// user cannot take them, two users' schedulers and two configurations'
// schedulers run side by side, and each client reaches the scheduler of its
// own user and of the configuration it names. These runs use the program's
// own pipe folders (root's /run/quorvanta, a user's runtime folder), as a
// user meets them; the configuration's tag keeps the names of this test
// apart from any other.
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "DateUtils.h"
#include "PipeTestSupport.h"
#include "Pipes.h"
#include "ServiceQueries.h"
#include "StartedApp.h"
#include "SyncCommTypes.h"
#include "SyncMultiCom.h"
#include "TestSupport.h"
#include "ServiceInstall.h"
#include "ZIRBServiceUnit.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto npos = std::string::npos;

// A process of uid 65534 that holds every name it can make for the
// scheduler's pipes: the fixed names and those of a configuration, in the
// abstract namespace and in root's pipe folder. It holds them until the
// object goes.
class TSquatter {
public:
  explicit TSquatter(const std::string& Ini) {
    int Ready[2], Hold[2];
    if (pipe(Ready) != 0 || pipe(Hold) != 0) return;
    FPid = fork();
    if (FPid == 0) {
      close(Ready[0]);
      close(Hold[1]);
      if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
      int Held = 0;
      for (const char* Base : {MainSchedulerPipeName, SecondarySchedulerPipeName, MultiComPipeName})
        for (const std::string& Name :
             {std::string(Base), ConfigurationPipeName(Base, UTF8Decode(Ini))})
          for (const bool Abstract : {true, false}) {
            sockaddr_un A{};
            A.sun_family = AF_UNIX;
            const std::string Path = "/run/quorvanta/" + Name;
            socklen_t Len;
            if (Abstract) {
              std::memcpy(A.sun_path + 1, Name.data(), Name.size());
              Len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + Name.size());
            } else {
              std::memcpy(A.sun_path, Path.c_str(), Path.size() + 1);
              Len = socklen_t(offsetof(sockaddr_un, sun_path) + Path.size() + 1);
            }
            const int Fd = socket(AF_UNIX, SOCK_STREAM, 0);
            if (bind(Fd, reinterpret_cast<sockaddr*>(&A), Len) == 0 && listen(Fd, 8) == 0) ++Held;
          }
      const char Count = char(Held);
      (void)!write(Ready[1], &Count, 1);
      char C;
      (void)!read(Hold[0], &C, 1);
      _exit(0);
    }
    close(Ready[1]);
    close(Hold[0]);
    FHold = Hold[1];
    char Count = 0;
    if (read(Ready[0], &Count, 1) == 1) Held = Count;
    close(Ready[0]);
  }
  ~TSquatter() {
    if (FHold >= 0) close(FHold);
    if (FPid > 0) {
      int St;
      for (int i = 0; i < 500 && waitpid(FPid, &St, WNOHANG) == 0; ++i)
        usleep(10000);
      kill(FPid, SIGKILL);
      waitpid(FPid, &St, 0);
    }
  }
  TSquatter(const TSquatter&) = delete;
  TSquatter& operator=(const TSquatter&) = delete;
  int Held = -1;

private:
  pid_t FPid = -1;
  int FHold = -1;
};

class SchedulerPipeOwners : public ProgramOnFoldersTest {
protected:
  void SetUp() override {
    ProgramOnFoldersTest::SetUp();
    MakeSides();
  }
  // A scheduled profile of the configuration (Config, else the test's),
  // not due for an hour.
  void StoreScheduled(const std::string& Name, const std::string& Config = std::string()) {
    StoreProfileIn(Config.empty() ? Ini : Config, Name, "left", "right", [](tSyncProfileBase& P) {
      P.ScheduledNormally = true;
      P.RepeatAfter = true;
      P.Hours = 1;
      // Half an hour on: stored seconds end at 59, and a next run beyond
      // one interval reads as too far ahead and starts at once; its runner
      // would outlive the scheduler by half a minute.
      P.NextDateTime = Now() + 0.5 / 24;
    });
  }
  static void ExpectServing(TStartedApp& App) {
    ASSERT_TRUE(App.ReadUntilText("Scheduler started", 30s)) << App.Output;
    EXPECT_EQ(App.Output.find("Could not create pipe as server"), npos) << App.Output;
  }
  void StopAndWait(TStartedApp& App, const std::string& Config) {
    const TAppRun Stop = Run({"/STOP", "/INI=" + Config});
    EXPECT_EQ(Stop.Exit, 0) << Stop.Output;
    EXPECT_EQ(App.Wait(60s), 0) << App.Output << Stop.Output;
  }
  // A second configuration beside the test's, with a database folder of
  // its own.
  std::string SecondConfiguration() {
    const std::string IniB = Dir + "/b.ini";
    EXPECT_TRUE(WriteFileText(IniB, "[Main]\r\nLogFolder=" + Dir + "/logs\r\nDatabasePath=" + Dir +
                                        "/db-b\r\n"));
    mkdir((Dir + "/db-b").c_str(), 0755);
    return IniB;
  }
  // The scheduler of Config (showing Profile) is still there after a stop
  // meant for another one.
  void ExpectStillServing(TStartedApp& App, const std::string& Config, const std::string& Profile) {
    EXPECT_FALSE(App.ReadUntilText("Scheduler Stopped", 2s)) << App.Output;
    EXPECT_EQ(kill(App.Pid, 0), 0) << "another configuration's stop ended this scheduler";
    const TAppRun Status = Run({"/STATUS", "/INI=" + Config});
    EXPECT_EQ(Status.Exit, 0) << Status.Output;
    EXPECT_NE(Status.Output.find(Profile), npos) << Status.Output;
  }
  // The pipe folders of the program itself, not the test's.
  EnvVarScope OwnPipeFolders{PipeFolderVariable, nullptr};
};

// Another user who binds every name it can before root's scheduler starts
// takes nothing from it: the scheduler serves its pipes, root's "/STATUS"
// reaches it, and its socket is root's alone.
TEST_F(SchedulerPipeOwners, AnotherUserTakesNoNameOfRootsScheduler) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a process of uid 65534";
  const std::string P = Unique("RootOnly");
  StoreScheduled(P);
  TSquatter Squatter(Ini);
  ASSERT_GE(Squatter.Held, 0);
  TStartedApp App({"/INI=" + Ini}, Home, Dir);
  ExpectServing(App);
  const TAppRun Status = Run({"/STATUS", "/INI=" + Ini});
  EXPECT_EQ(Status.Exit, 0) << Status.Output;
  EXPECT_NE(Status.Output.find(P), npos) << Status.Output;
  struct stat St;
  const std::string Socket =
      PipeFolder() + "/" + ConfigurationPipeName(MainSchedulerPipeName, UTF8Decode(Ini));
  ASSERT_EQ(lstat(Socket.c_str(), &St), 0) << Socket;
  EXPECT_TRUE(S_ISSOCK(St.st_mode));
  EXPECT_EQ(St.st_uid, 0u);
  EXPECT_EQ(St.st_mode & 0777, 0600u);
  StopAndWait(App, Ini);
}

// Root's scheduler and one of uid 65534 run at once; each user's "/STATUS"
// shows the grid of that user's own scheduler.
TEST_F(SchedulerPipeOwners, TwoUsersSchedulersRunSideBySide) {
  const std::string Nobody = NobodyFolder();
  if (Nobody.empty()) GTEST_SKIP() << "needs root to start a process of uid 65534";
  const std::string RootP = Unique("RootSide");
  StoreScheduled(RootP);
  TStartedApp Root({"/INI=" + Ini}, Home, Dir);
  ExpectServing(Root);

  const std::string Base = Nobody + "/owners";
  fs::remove_all(Base);
  for (const char* D :
       {"", "/home", "/run", "/cache", "/config", "/data", "/locks", "/logs", "/db"})
    fs::create_directories(Base + D);
  const std::string TheirIni = Base + "/q.ini";
  ASSERT_TRUE(WriteFileText(TheirIni, "[Main]\r\nLogFolder=" + Base +
                                          "/logs\r\nDatabasePath=" + Base + "/db\r\n"));
  for (const auto& E : fs::recursive_directory_iterator(Base))
    ASSERT_EQ(lchown(E.path().c_str(), 65534, 65534), 0) << E.path();
  ASSERT_EQ(lchown(Base.c_str(), 65534, 65534), 0);
  chmod((Base + "/run").c_str(), 0700);
  std::vector<std::string> As = AsNobody;
  As.insert(As.end(),
            {"env", "-u", PipeFolderVariable, "XDG_RUNTIME_DIR=" + Base + "/run",
             "XDG_CACHE_HOME=" + Base + "/cache", "XDG_CONFIG_HOME=" + Base + "/config",
             "XDG_DATA_HOME=" + Base + "/data", "QUORVANTA_LOCK_FOLDER=" + Base + "/locks"});
  TStartedApp Theirs({"/INI=" + TheirIni}, Base + "/home", Base, false, As);
  ExpectServing(Theirs);
  auto RunAsThem = [&](const std::vector<std::string>& Args) {
    std::vector<std::string> A(As.begin() + 1, As.end());
    A.push_back(ProgramUnderTestPath());
    A.insert(A.end(), Args.begin(), Args.end());
    return RunProgram("/usr/bin/setpriv", A, Base + "/home", Base);
  };

  const TAppRun Mine = Run({"/STATUS", "/INI=" + Ini});
  EXPECT_EQ(Mine.Exit, 0) << Mine.Output;
  EXPECT_NE(Mine.Output.find(RootP), npos) << Mine.Output;
  const TAppRun Their = RunAsThem({"/STATUS", "/INI=" + TheirIni});
  EXPECT_EQ(Their.Exit, 0) << Their.Output;
  // The scheduler says which configuration it runs.
  EXPECT_NE(Their.Output.find("Verwendete INI-Datei: " + TheirIni), npos) << Their.Output;
  EXPECT_EQ(Their.Output.find(RootP), npos) << Their.Output;

  const TAppRun TheirStop = RunAsThem({"/STOP", "/INI=" + TheirIni});
  EXPECT_EQ(TheirStop.Exit, 0) << TheirStop.Output;
  EXPECT_EQ(Theirs.Wait(60s), 0) << Theirs.Output;
  EXPECT_EQ(kill(Root.Pid, 0), 0) << "their stop ended root's scheduler";
  StopAndWait(Root, Ini);
  fs::remove_all(Base);
}

// A client names the configuration whose scheduler it means: "/STOP" and
// "/STATUS" with another configuration than the running scheduler's do not
// reach that scheduler.
TEST_F(SchedulerPipeOwners, AClientReachesOnlyTheSchedulerOfItsConfiguration) {
  const std::string IniB = SecondConfiguration();
  const std::string PA = Unique("CfgA");
  StoreScheduled(PA);
  TStartedApp A({"/INI=" + Ini}, Home, Dir);
  ExpectServing(A);
  const TAppRun StatusB = Run({"/STATUS", "/INI=" + IniB});
  EXPECT_EQ(StatusB.Exit, 6) << StatusB.Output;
  EXPECT_EQ(StatusB.Output.find(PA), npos) << StatusB.Output;
  const TAppRun StopB = Run({"/STOP", "/INI=" + IniB});
  EXPECT_NE(StopB.Exit, 0) << StopB.Output;
  EXPECT_NE(StopB.Output.find("Could Not Contact Scheduler"), npos) << StopB.Output;
  ExpectStillServing(A, Ini, PA);
  StopAndWait(A, Ini);
}

// One user's schedulers of two configurations run side by side, each with
// its own grid; "/STOP" reaches only the one of the configuration it names,
// and a second scheduler of a configuration that has one is refused.
TEST_F(SchedulerPipeOwners, TwoConfigurationsOfOneUserHaveASchedulerEach) {
  const std::string IniB = SecondConfiguration();
  const std::string PA = Unique("OwnA"), PB = Unique("OwnB");
  StoreScheduled(PA);
  StoreScheduled(PB, IniB);
  TStartedApp A({"/INI=" + Ini}, Home, Dir);
  ExpectServing(A);
  TStartedApp B({"/INI=" + IniB}, Home, Dir);
  ExpectServing(B);
  // Both statuses at once: each waits seconds for the scheduler's state.
  TAppRun StatusB;
  std::thread AskB([&] { StatusB = Run({"/STATUS", "/INI=" + IniB}); });
  TAppRun StatusA = Run({"/STATUS", "/INI=" + Ini});
  AskB.join();
  for (const auto& [Status, Own, Other] : {std::tie(StatusA, PA, PB), std::tie(StatusB, PB, PA)}) {
    EXPECT_EQ(Status.Exit, 0) << Status.Output;
    EXPECT_NE(Status.Output.find(Own), npos) << Status.Output;
    EXPECT_EQ(Status.Output.find(Other), npos) << Status.Output;
  }
  const TAppRun Second = Run({"/INI=" + Ini});
  EXPECT_EQ(Second.Exit, 6) << Second.Output;
  EXPECT_NE(Second.Output.find("Not starting the scheduler: another scheduler runs the "
                               "configuration " +
                               Ini),
            npos)
      << Second.Output;
  StopAndWait(B, IniB);
  ExpectStillServing(A, Ini, PA);
  StopAndWait(A, Ini);
}

// A console scheduler gives way only to its own user's service: root's
// system unit is no service of uid 65534, whose own unit is.
TEST(ServiceOfTheSameUser, OnlyTheUsersOwnUnitCounts) {
  const std::string Nobody = NobodyFolder();
  if (Nobody.empty()) GTEST_SKIP() << "needs root to drop to uid 65534";
  int Report[2];
  ASSERT_EQ(pipe(Report), 0);
  const pid_t Pid = fork();
  if (Pid == 0) {
    close(Report[0]);
    auto Say = [&](const std::string& S) {
      (void)!write(Report[1], S.data(), S.size());
      _exit(0);
    };
    // Root's unit folder of this child alone.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      Say("skip: no mount namespace");
    fs::create_directories("/etc/systemd/system");
    if (mount("tmpfs", "/etc/systemd/system", "tmpfs", 0, "mode=0755") != 0) Say("skip: no tmpfs");
    std::string Text, Error;
    TServiceUnit U;
    U.Program = "/usr/bin/QuorvantaCL";
    if (!ServiceUnitText(U, Text, Error) ||
        !WriteServiceUnitFile("/etc/systemd/system", Text, Error))
      Say("root's unit: " + Error);
    if (!ServiceIsInstalled()) Say("root does not see its own unit");
    const std::string Dir = Nobody + "/svc-owner";
    fs::remove_all(Dir);
    fs::create_directories(Dir);
    if (chown(Dir.c_str(), 65534, 65534) != 0) Say("chown");
    const std::string Fail = BecomeNobody(Dir);
    if (!Fail.empty()) Say(Fail);
    if (ServiceIsInstalled()) Say("root's system unit counts for uid 65534");
    if (!WriteServiceUnitFile(ServiceUnitFolder(false), Text, Error) &&
        (fs::create_directories(ServiceUnitFolder(false)),
         !WriteServiceUnitFile(ServiceUnitFolder(false), Text, Error)))
      Say("their unit: " + Error);
    if (!ServiceIsInstalled()) Say("the user's own unit does not count");
    Say("");
  }
  close(Report[1]);
  std::string Got;
  char Buf[256];
  for (ssize_t N; (N = read(Report[0], Buf, sizeof Buf)) > 0;)
    Got.append(Buf, size_t(N));
  close(Report[0]);
  int St;
  waitpid(Pid, &St, 0);
  if (Got.rfind("skip:", 0) == 0) GTEST_SKIP() << Got;
  EXPECT_EQ(Got, "");
}

} // namespace
