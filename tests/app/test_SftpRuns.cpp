// Whole runs of profiles with an SFTP side, made with ADD and run with
// "/RUN=" as a user would, against sshd: every entry of the destination is
// compared with its source by name bytes, size, content and time.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>
#include <sstream>
#include <set>
#include <vector>

#include "FaultInjection.h"
#include "FtpRunSupport.h"
#include "SyncDatabaseFast.h"
#include "SyncFileStuffTexts.h"
#include "StartedApp.h"
#include "peers/SshServers.h"
#include "peers/TestProxy.h"
#include "TestLabels.h"

namespace {

using namespace ftp_runs;
using peers::TSshServer;

class SftpRuns : public RemoteRunTest {
protected:
  void SetUp() override {
    RemoteRunTest::SetUp();
    for (const char* D : {"local", "logs", "db", "server"})
      std::filesystem::create_directories(Dir + "/" + D);
    ASSERT_EQ(chmod(Ini.c_str(), 0600), 0);
    // The server's account reaches its data folder through the test's.
    ASSERT_EQ(chmod(Dir.c_str(), 0755), 0);
    Server = std::make_unique<TSshServer>(Dir + "/server");
    Server->WantPasswordAccount();
    // The shell sides type their commands into the account's login shell.
    Server->AccountShell("/bin/bash");
    std::string Error;
    ASSERT_TRUE(Server->Start(Error)) << Error;
    Remote = Server->Data() + "/data";
    std::filesystem::create_directories(Remote);
    OwnAll(Remote);
  }
  void TearDown() override {
    if (Server) Server->Stop();
    Server.reset();
  }
  std::string Url() const {
    return "sftp://" + Server->PasswordUser() + ":" + Server->Password() +
           "@127.0.0.1:" + std::to_string(Server->Port()) + Remote + "/";
  }
  void MakeTree(const std::string& At, time_t T) {
    int N = 0;
    for (const char* Name : OddNames) {
      ++N;
      Put(At + "/" + Name, std::string(Name) + " " + std::to_string(N), T - 60 * N);
      Put(At + "/sub dir/" + Name, "in sub " + std::string(Name), T - 7 * N);
    }
    for (const char* Name : {"[bracket", "~tilde", "question?"})
      Put(At + "/" + Name, Name, T - 11);
    Put(At + "/empty", "", T - 3600);
    Put(At + "/sub dir/deeper/big.bin", RandomBytes(700000, 5), T - 86400 * 3);
  }
  void OwnAll(const std::string& At) {
    Server->Own(At);
    std::error_code Ec;
    for (const auto& E : std::filesystem::recursive_directory_iterator(At, Ec))
      Server->Own(E.path().string());
  }
  // The first run accepts the server's key as the user chose to; later ones
  // find it stored.
  TAppRun RunProfile(const std::string& Name, bool Accept = false) {
    std::vector<std::string> Args{"/INI=" + Ini, "/RUN=" + Name};
    if (Accept) Args.push_back("/ACCEPTSERVER");
    return Run(Args);
  }
  void ExpectNoPassword(const std::string& Output) {
    const std::string Pw = Server->Password();
    EXPECT_EQ(Output.find(Pw), std::string::npos) << Output;
    EXPECT_EQ(LogsText().find(Pw), std::string::npos) << LogsText();
    EXPECT_EQ(ReadFileText(Ini).find(Pw), std::string::npos);
  }

  // Replaces the server by one in the test's folder Folder (no blanks),
  // set up by Before.
  void StartOtherServer(const std::string& Folder, const std::function<void(TSshServer&)>& Before) {
    Server->Stop();
    Server = std::make_unique<TSshServer>(Dir + "/" + Folder);
    Server->WantPasswordAccount();
    Before(*Server);
    std::string Error;
    ASSERT_TRUE(Server->Start(Error)) << Error;
    Remote = Server->Data() + "/data";
    std::filesystem::create_directories(Remote);
    OwnAll(Remote);
  }

  // The time-out of every remote side, in the program's settings.
  void SetTimeout(int Seconds) {
    std::string T = ReadFileText(Ini);
    const size_t At = T.find("FTPTimeout=");
    if (At != std::string::npos) T.erase(At, T.find("\r\n", At) + 2 - At);
    T.insert(T.find("[Main]\r\n") + 8, "FTPTimeout=" + std::to_string(Seconds) + "\r\n");
    WriteFileText(Ini, T);
  }

  void ExpectFilesLeftByAShellTimeOutCounted(const char* Protocol);

  // A server in the test's folder Folder whose SFTP process has the fault
  // library preloaded with the settings Faults gives for its folder "in"
  // (the server's path), 40 new small files in local/Folder (of Base bytes
  // and Step more each) and a one-copier mirror Name of them onto "in";
  // the files by name.
  std::map<std::string, std::string>
  FaultyMirror(const std::string& Folder, const std::string& Name,
               const std::function<std::string(const std::string&)>& Faults, size_t Base,
               size_t Step) {
    std::map<std::string, std::string> Mine;
    StartOtherServer(Folder, [&](TSshServer& S) {
      S.SftpEnvironment("LD_PRELOAD='" + FaultLibrary() + "' " +
                        Faults(Dir + "/" + Folder + "/data/data/in"));
    });
    if (HasFatalFailure()) return Mine;
    std::filesystem::create_directories(Remote + "/in");
    OwnAll(Remote);
    const time_t T = time(nullptr) - 86400;
    for (int N = 0; N < 40; ++N) {
      char Leaf[16];
      snprintf(Leaf, sizeof Leaf, "f%02d.txt", N);
      Mine[Leaf] = RandomBytes(Base + Step * size_t(N), uint64_t(N + Base));
      Put(Dir + "/local/" + Folder + "/" + Leaf, Mine[Leaf], T - N);
    }
    EXPECT_EQ(Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local/" + Folder + "/",
                         "/RIGHT=" + Side(Url() + "in/"), "/RightFTPSettings=SFTP:Flags=UTF8",
                         "RetryFileList=No", "MaxParallelCopiers=1"})
                  .Exit,
              ecSuccess);
    return Mine;
  }

  // An exact mirror of the folder local/From onto the server, made as Name
  // and run once (the host key accepted).
  TAppRun MirrorUp(const std::string& Name, const std::string& From) {
    const TAppRun Made = Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local/" + From + "/",
                                    "/RIGHT=" + Side(Url()), "/RightFTPSettings=SFTP:Flags=UTF8",
                                    "RetryFileList=No"});
    EXPECT_EQ(Made.Exit, ecSuccess) << Made.Output;
    return RunProfile(Name, true);
  }

  std::unique_ptr<TSshServer> Server;
  std::string Remote;
};

// The README's first SFTP backup as a user runs it, its side file pointing
// at a server of the test's own: the first run stores the host key.
QV_DATABASE_SUITE(SftpRuns);

TEST_F(SftpRuns, TheReadmeExampleBacksUpOntoTheServer) {
  const std::string Name = Unique("Server");
  TAppRun Made, Up;
  ASSERT_NO_FATAL_FAILURE(RunReadmeExample("Server", Name, ".qv-sftp-side", Url(), Made, Up));
  EXPECT_EQ(Differences(FilesBelow(Home + "/Documents"), FilesBelow(Remote)), "") << Up.Output;
  // Later runs find the key stored.
  EXPECT_NOTHING_TO_DO(RunProfile(Name));
  ExpectNoPassword(Made.Output + Up.Output);
}

TEST_F(SftpRuns, ExactMirrorFromLocalToTheServer) {
  const time_t T = time(nullptr) - 86400;
  MakeTree(Dir + "/local", T);
  Put(Remote + "/stray/old.txt", "stray", T);
  OwnAll(Remote);
  const std::string Name = Unique("sftp up");
  const TAppRun Made = Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local/",
                                  "/RIGHT=" + Side(Url()), "/RightFTPSettings=SFTP:Flags=UTF8"});
  ASSERT_EQ(Made.Exit, ecSuccess) << Made.Output;
  // Unattended, a server never seen is refused until the user accepts it.
  const TAppRun Refused = RunProfile(Name);
  EXPECT_NE(Refused.Exit, ecSuccess) << Refused.Output;
  EXPECT_FALSE(std::filesystem::exists(Remote + "/plain.txt"));
  EXPECT_TRUE(std::filesystem::exists(Remote + "/stray/old.txt"));
  const TAppRun Up = RunProfile(Name, true);
  EXPECT_EQ(Up.Exit, ecSuccess) << Up.Output << LogsText();
  // A destination file not there yet is the normal case of an upload.
  EXPECT_EQ(Up.Output.find("Not found"), std::string::npos) << Up.Output;
  EXPECT_EQ(Differences(FilesBelow(Dir + "/local"), FilesBelow(Remote)), "")
      << Up.Output << LogsText();
  EXPECT_NOTHING_TO_DO(RunProfile(Name));

  Put(Dir + "/local/sub dir/#hash", "changed, and longer", T + 3600);
  Put(Dir + "/local/sub dir/new file", "new", T + 60);
  std::filesystem::remove(Dir + "/local/two words.txt");
  const TAppRun Changes = RunProfile(Name);
  EXPECT_EQ(Changes.Exit, ecSuccess) << Changes.Output << LogsText();
  EXPECT_EQ(Differences(FilesBelow(Dir + "/local"), FilesBelow(Remote)), "")
      << Changes.Output << LogsText();
  ExpectNoPassword(Made.Output + Up.Output + Changes.Output);
}

// A log-in the server refuses and a host that does not resolve fail at
// once, without the wait for a retry that cannot heal them; the profile
// keeps its default retry settings.
TEST_F(SftpRuns, ARefusedLogInOrAnUnknownHostFailsWithoutWaiting) {
  Put(Dir + "/local/a.txt", "a", time(nullptr) - 600);
  std::string Wrong = Url();
  Wrong.replace(Wrong.find(Server->Password()), Server->Password().size(), "Wrong-Pw-7e1a");
  const struct {
    const char* What;
    std::string Url;
    bool HostHint; // the user is told to give the address instead
  } Cases[] = {
      {"wrong password", Wrong, false},
      {"unknown host",
       "sftp://" + Server->PasswordUser() + ":" + Server->Password() +
           "@no-such-host.invalid:" + std::to_string(Server->Port()) + "/data/",
       true},
  };
  // The server's key is stored first, as a user's first run does.
  const std::string Good = Unique("sftp good");
  ASSERT_EQ(
      Add(Good, {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local/", "/RIGHT=" + Side(Url())}).Exit,
      ecSuccess);
  ASSERT_EQ(RunProfile(Good, true).Exit, ecSuccess) << LogsText();
  std::filesystem::remove_all(Remote + "/a.txt");
  for (const auto& C : Cases) {
    const std::string Name = Unique(std::string("sftp ") + C.What);
    ASSERT_EQ(
        Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local/", "/RIGHT=" + Side(C.Url)}).Exit,
        ecSuccess);
    const auto Start = std::chrono::steady_clock::now();
    const TAppRun R = RunProfile(Name);
    const auto Took = std::chrono::steady_clock::now() - Start;
    EXPECT_EQ(R.Exit, ecSideUnavailable) << C.What << "\n" << R.Output;
    EXPECT_LT(Took, std::chrono::seconds(20)) << C.What << "\n" << R.Output << LogsText();
    EXPECT_EQ(R.Output.find("warte auf Neuversuch"), std::string::npos) << C.What << "\n"
                                                                        << R.Output;
    EXPECT_FALSE(std::filesystem::exists(Remote + "/a.txt")) << C.What;
    const std::string Told = R.Output + LogsText();
    EXPECT_EQ(Told.find("Domainname konnte nicht aufgelöst werden") != std::string::npos,
              C.HostHint)
        << C.What << "\n"
        << Told;
  }
}

TEST_F(SftpRuns, ExactMirrorFromTheServerToLocal) {
  const time_t T = time(nullptr) - 86400;
  MakeTree(Remote, T);
  OwnAll(Remote);
  Put(Dir + "/local/stray.txt", "not on the server", T);
  const std::string Name = Unique("sftp down");
  const TAppRun Made = Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + Side(Url()),
                                  "/LeftFTPSettings=SFTP:Flags=UTF8", "/RIGHT=" + Dir + "/local/"});
  ASSERT_EQ(Made.Exit, ecSuccess) << Made.Output;
  const auto Served = FilesBelow(Remote);
  const TAppRun Down = RunProfile(Name, true);
  EXPECT_EQ(Down.Exit, ecSuccess) << Down.Output << LogsText();
  EXPECT_EQ(Differences(Served, FilesBelow(Dir + "/local")), "") << Down.Output << LogsText();
  EXPECT_EQ(Differences(Served, FilesBelow(Remote)), "") << "the source changed";
  EXPECT_NOTHING_TO_DO(RunProfile(Name));
  ExpectNoPassword(Made.Output + Down.Output);
}

// A folder of the server the account may not enter is no missing folder:
// the mirror from the server deletes nothing of its local counterpart.
TEST_F(SftpRuns, RefusedServerFolderDeletesNothingLocally) {
  const time_t T = time(nullptr) - 86400;
  Put(Remote + "/open/a.txt", "a", T);
  Put(Remote + "/locked/b.txt", "b", T);
  OwnAll(Remote);
  Put(Dir + "/local/open/a.txt", "a", T);
  Put(Dir + "/local/locked/b.txt", "b", T);
  Put(Dir + "/local/locked/only here.txt", "mine", T);
  const std::string Name = Unique("sftp refused");
  ASSERT_EQ(Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + Side(Url()),
                       "/LeftFTPSettings=SFTP:Flags=UTF8", "/RIGHT=" + Dir + "/local/"})
                .Exit,
            ecSuccess);
  ASSERT_EQ(chmod((Remote + "/locked").c_str(), 0), 0);
  const TAppRun R = RunProfile(Name, true);
  ASSERT_EQ(chmod((Remote + "/locked").c_str(), 0755), 0);
  EXPECT_NE(R.Exit, ecSuccess) << R.Output << LogsText();
  EXPECT_EQ(ReadFileText(Dir + "/local/locked/only here.txt"), "mine") << R.Output << LogsText();
  EXPECT_EQ(ReadFileText(Dir + "/local/locked/b.txt"), "b");
}

TEST_F(SftpRuns, TwoWayAcrossTheServer) {
  const time_t T = time(nullptr) - 86400;
  MakeTree(Dir + "/local", T);
  Put(Remote + "/from server/only here.txt", "server's", T - 120);
  Put(Remote + "/server file", "server's too", T - 240);
  OwnAll(Remote);
  const std::string Name = Unique("sftp both");
  const TAppRun Made =
      Add(Name, {"/MODE=RAVELMARK", "/LEFT=" + Dir + "/local/", "/RIGHT=" + Side(Url()),
                 "/RightFTPSettings=SFTP:Flags=UTF8", "L2R", "R2L", "UAReplNwr"});
  ASSERT_EQ(Made.Exit, ecSuccess) << Made.Output;
  const TAppRun First = RunProfile(Name, true);
  EXPECT_EQ(First.Exit, ecSuccess) << First.Output << LogsText();
  EXPECT_EQ(Differences(FilesBelow(Dir + "/local"), FilesBelow(Remote)), "")
      << First.Output << LogsText();

  Put(Dir + "/local/plain.txt", "edited here", T + 3600);
  Put(Remote + "/sub dir/star*name", "edited there, longer", T + 7200);
  Put(Remote + "/from server/another", "new there", T + 60);
  OwnAll(Remote);
  std::filesystem::remove(Remote + "/server file");
  std::filesystem::remove(Dir + "/local/-leading-dash");
  const TAppRun Second = RunProfile(Name);
  EXPECT_EQ(Second.Exit, ecSuccess) << Second.Output << LogsText();
  EXPECT_EQ(Differences(FilesBelow(Dir + "/local"), FilesBelow(Remote)), "")
      << Second.Output << LogsText();
  EXPECT_EQ(ReadFileText(Remote + "/plain.txt"), "edited here");
  EXPECT_EQ(ReadFileText(Dir + "/local/sub dir/star*name"), "edited there, longer");
  EXPECT_FALSE(std::filesystem::exists(Dir + "/local/server file"));
  EXPECT_FALSE(std::filesystem::exists(Remote + "/-leading-dash"));
  EXPECT_NOTHING_TO_DO(RunProfile(Name));
  ExpectNoPassword(Made.Output + First.Output + Second.Output);
}

// The program run as an unprivileged user (uid 65534), its configuration,
// folders, logs and the files that hold the side's password that user's: a
// mirror onto the server and one back from it arrive as they do for root,
// changes and deletions too, and what the runs make locally is that user's,
// with the rights its owner needs to replace it.
TEST_F(SftpRuns, AsAnUnprivilegedUserMirrorsReachTheServerAndComeBack) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  const time_t T = time(nullptr) - 86400;
  MakeTree(Dir + "/local", T);
  Put(Dir + "/local/private.txt", "only its owner reads this", T - 5);
  ASSERT_EQ(chmod((Dir + "/local/private.txt").c_str(), 0600), 0);
  const std::string Up = Unique("sftp up as nobody");
  const std::string Down = Unique("sftp down as nobody");
  ASSERT_EQ(Add(Up, {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local/", "/RIGHT=" + Side(Url()),
                     "/RightFTPSettings=SFTP:Flags=UTF8"})
                .Exit,
            ecSuccess);
  ASSERT_EQ(Add(Down, {"/MODE=EXACTMIRROR", "/LEFT=" + Side(Url()),
                       "/LeftFTPSettings=SFTP:Flags=UTF8", "/RIGHT=" + Dir + "/back/"})
                .Exit,
            ecSuccess);
  // Everything of the program's is the user's (the configuration's lock
  // file too, which ADD made); the server's own folder stays as it is.
  GiveToNobodyAllBut({"server"});
  const auto AsNobody = [&](const std::string& Name, bool Accept) {
    std::vector<std::string> A{"--reuid=65534",        "--regid=65534", "--clear-groups",
                               ProgramUnderTestPath(), "/INI=" + Ini,   "/RUN=" + Name};
    if (Accept) A.push_back("/ACCEPTSERVER");
    return RunProgram("/usr/bin/setpriv", A, Home, Dir);
  };
  const TAppRun Sent = AsNobody(Up, true);
  EXPECT_EQ(Sent.Exit, ecSuccess) << Sent.Output << LogsText();
  EXPECT_EQ(Differences(FilesBelow(Dir + "/local"), FilesBelow(Remote)), "")
      << Sent.Output << LogsText();
  EXPECT_NOTHING_TO_DO(AsNobody(Up, false));

  const TAppRun Got = AsNobody(Down, false);
  EXPECT_EQ(Got.Exit, ecSuccess) << Got.Output << LogsText();
  EXPECT_EQ(Differences(FilesBelow(Remote), FilesBelow(Dir + "/back")), "")
      << Got.Output << LogsText();
  // Changes and a deletion on the server replace and remove the user's own
  // copies.
  Put(Remote + "/sub dir/plain.txt", "changed on the server, longer", T + 3600);
  OwnAll(Remote);
  std::filesystem::remove(Remote + "/private.txt");
  const TAppRun Again = AsNobody(Down, false);
  EXPECT_EQ(Again.Exit, ecSuccess) << Again.Output << LogsText();
  EXPECT_EQ(Differences(FilesBelow(Remote), FilesBelow(Dir + "/back")), "")
      << Again.Output << LogsText();
  EXPECT_NOTHING_TO_DO(AsNobody(Down, false));

  std::vector<std::string> Made{Dir + "/back"};
  std::error_code Ec;
  for (const char* D : {"/back", "/logs", "/db"})
    for (const auto& E : std::filesystem::recursive_directory_iterator(Dir + D, Ec))
      Made.push_back(E.path().string());
  for (const std::string& P : Made) {
    SCOPED_TRACE(P);
    struct stat St {};
    ASSERT_EQ(lstat(P.c_str(), &St), 0);
    EXPECT_EQ(St.st_uid, 65534u);
    EXPECT_EQ(St.st_mode & (S_ISDIR(St.st_mode) ? 0700 : 0600), S_ISDIR(St.st_mode) ? 0700 : 0600);
  }
  // The configuration that holds the server's key stays its owner's alone.
  struct stat St {};
  ASSERT_EQ(stat(Ini.c_str(), &St), 0);
  EXPECT_EQ(St.st_uid, 65534u);
  EXPECT_EQ(St.st_mode & 077, 0u);
  ExpectNoPassword(Sent.Output + Got.Output + Again.Output);
}

// The SSH shell sides, file contents by SCP and through the shell as
// base64: a mirror onto the server and one back from it, entry by entry.
TEST_F(SftpRuns, ShellSidesMirrorOntoTheServerAndBack) {
  const time_t T = time(nullptr) - 86400;
  for (const char* Protocol : {"SCP", "PureSSH"}) {
    SCOPED_TRACE(Protocol);
    const std::string Sub = std::string("/") + Protocol;
    MakeTree(Dir + "/local" + Sub, T);
    std::filesystem::create_directories(Remote + Sub);
    OwnAll(Remote);
    const std::string Side = Url() + Protocol + "/";
    const std::string Up = Unique(std::string("shell up ") + Protocol);
    ASSERT_EQ(Add(Up, {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local" + Sub + "/",
                       "/RIGHT=" + this->Side(Side),
                       std::string("/RightFTPSettings=") + Protocol + ":Flags=UTF8"})
                  .Exit,
              ecSuccess);
    const TAppRun Sent = RunProfile(Up, true);
    EXPECT_EQ(Sent.Exit, ecSuccess) << Sent.Output << LogsText();
    EXPECT_EQ(Differences(FilesBelow(Dir + "/local" + Sub), FilesBelow(Remote + Sub)), "")
        << Sent.Output << LogsText();
    EXPECT_NOTHING_TO_DO(RunProfile(Up));
    const std::string Down = Unique(std::string("shell down ") + Protocol);
    ASSERT_EQ(Add(Down, {"/MODE=EXACTMIRROR", "/LEFT=" + this->Side(Side),
                         std::string("/LeftFTPSettings=") + Protocol + ":Flags=UTF8",
                         "/RIGHT=" + Dir + "/back" + Sub + "/"})
                  .Exit,
              ecSuccess);
    const TAppRun Got = RunProfile(Down);
    EXPECT_EQ(Got.Exit, ecSuccess) << Got.Output << LogsText();
    EXPECT_EQ(Differences(FilesBelow(Remote + Sub), FilesBelow(Dir + "/back" + Sub)), "")
        << Got.Output << LogsText();
    ExpectNoPassword(Sent.Output + Got.Output);
  }
}

// A login shell that prints forever (a start-up file that never ends) and
// never answers: the shell side gives up after the time-out with a message
// that says why and the run fails; with a long time-out a SIGTERM ends the
// run at once, as a cancelled one.
TEST_F(SftpRuns, AShellThatNeverStopsPrintingFailsTheConnectOrIsStopped) {
  const std::string Started = Server->Home() + "/shell started";
  WriteFileText(Server->Home() + "/.bash_profile",
                "touch '" + Started + "'\nwhile :; do echo banner; sleep 0.05; done\n");
  Server->Own(Server->Home() + "/.bash_profile");
  Put(Dir + "/local/keep.txt", "kept", time(nullptr) - 86400);
  const std::string Name = Unique("shell banner");
  ASSERT_EQ(Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + Side(Url()), "/LeftFTPSettings=PureSSH:",
                       "/RIGHT=" + Dir + "/local/", "RetryFileList=No"})
                .Exit,
            ecSuccess);
  using Clock = std::chrono::steady_clock;
  SetTimeout(5);
  const auto From = Clock::now();
  const TAppRun R = RunProfile(Name, true);
  const auto Took = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - From).count();
  EXPECT_EQ(R.Exit, ecSideUnavailable) << R.Output << LogsText();
  EXPECT_NE((R.Output + LogsText()).find("the shell kept printing"), std::string::npos)
      << R.Output << LogsText();
  EXPECT_LT(Took, 40) << R.Output;
  EXPECT_TRUE(std::filesystem::exists(Dir + "/local/keep.txt"));

  SetTimeout(600);
  std::filesystem::remove(Started);
  TStartedApp App({"/INI=" + Ini, "/RUN=" + Name}, Home, Dir);
  for (int I = 0; I < 300 && !std::filesystem::exists(Started); ++I)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(std::filesystem::exists(Started)) << App.Output;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto Stopped = Clock::now();
  kill(App.Pid, SIGTERM);
  const int Exit = App.Wait(std::chrono::seconds(30));
  EXPECT_EQ(Exit, ecRunCancelled) << App.Output;
  EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - Stopped).count(), 10)
      << App.Output;
  EXPECT_TRUE(std::filesystem::exists(Dir + "/local/keep.txt"));
}

// The server stops answering in the middle of an upload through the shell
// in mode Protocol (its shell hangs before the command after the third file
// arrived, and so does every shell after it): every file the run was asked
// to copy ends as copied or as an error named in the log, the summary
// counts them all, the run does not end as a success, and it ends within a
// few time-outs, not one round of reconnections per file and copier.
void SftpRuns::ExpectFilesLeftByAShellTimeOutCounted(const char* Protocol) {
  const time_t T = time(nullptr) - 86400;
  const std::string Stalled = Server->Home() + "/stalled";
  SetTimeout(5);
  const std::string Sub = std::string("/") + Protocol;
  std::vector<std::string> Names;
  for (int I = 1; I <= 8; ++I) {
    Names.push_back("f0" + std::to_string(I) + ".txt");
    Put(Dir + "/local" + Sub + "/" + Names.back(), "file " + std::to_string(I), T - I);
  }
  std::filesystem::create_directories(Remote + Sub);
  OwnAll(Remote);
  // The shell swallows what it is sent until the connection closes.
  WriteFileText(Server->Home() + "/.bash_profile", "trap '[ -e \"" + Stalled + "\" ] || [ -e \"" +
                                                       Remote + Sub + "/f03.txt\" ] && { touch \"" +
                                                       Stalled +
                                                       "\"; cat >/dev/null; exit 1; }' DEBUG\n");
  Server->Own(Server->Home() + "/.bash_profile");
  const std::string Up = Unique(std::string("shell time-out ") + Protocol);
  ASSERT_EQ(Add(Up, {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local" + Sub + "/",
                     "/RIGHT=" + Side(Url() + Protocol + "/"),
                     std::string("/RightFTPSettings=") + Protocol + ":Flags=UTF8"})
                .Exit,
            ecSuccess);
  const auto From = std::chrono::steady_clock::now();
  const TAppRun R = RunProfile(Up, true);
  const auto Took = std::chrono::steady_clock::now() - From;
  const std::string Log = LogsText();
  ASSERT_TRUE(std::filesystem::exists(Stalled)) << R.Output << Log;
  EXPECT_LT(Took, std::chrono::seconds(40)) << R.Output << Log;
  EXPECT_NE(R.Exit, ecSuccess) << R.Output << Log;
  std::vector<std::string> M;
  ASSERT_TRUE(RegexSearch(R.Output, "([0-9]+) files copied, [^\n]* ([0-9]+) errors", &M))
      << R.Exit << "\n"
      << R.Output << Log;
  const int Copied = std::stoi(M[1]), Errors = std::stoi(M[2]);
  int Arrived = 0;
  for (const std::string& Name : Names) {
    if (ReadFileText(Remote + Sub + "/" + Name) == "file " + Name.substr(2, 1)) {
      ++Arrived;
      continue;
    }
    EXPECT_NE(Log.find("\\" + Name + " ("), std::string::npos) << Name << "\n" << Log;
  }
  // Copiers work side by side: the file that made the shell hang arrived,
  // those beside it may not have.
  EXPECT_GE(Arrived, 1) << R.Output << Log;
  EXPECT_EQ(Copied, Arrived) << R.Output << Log;
  EXPECT_EQ(Copied + Errors, int(Names.size())) << R.Output << Log;
}

TEST_F(SftpRuns, FilesLeftByAShellTimeOutAreCountedAsErrorsScp) {
  ExpectFilesLeftByAShellTimeOutCounted("SCP");
}

TEST_F(SftpRuns, FilesLeftByAShellTimeOutAreCountedAsErrorsBase64) {
  ExpectFilesLeftByAShellTimeOutCounted("PureSSH");
}

// A stop while the run waits on a shell that stopped answering ends the run
// within a few seconds, as cancelled, and the files that arrived stay.
TEST_F(SftpRuns, AStopWhileAShellHangsEndsTheRunPromptly) {
  const time_t T = time(nullptr) - 86400;
  const std::string Stalled = Server->Home() + "/stalled";
  SetTimeout(60);
  for (int I = 1; I <= 6; ++I)
    Put(Dir + "/local/up/f0" + std::to_string(I) + ".txt", "file " + std::to_string(I), T - I);
  std::filesystem::create_directories(Remote + "/up");
  OwnAll(Remote);
  WriteFileText(Server->Home() + "/.bash_profile", "trap '[ -e \"" + Stalled + "\" ] || [ -e \"" +
                                                       Remote + "/up/f02.txt\" ] && { touch \"" +
                                                       Stalled +
                                                       "\"; cat >/dev/null; exit 1; }' DEBUG\n");
  Server->Own(Server->Home() + "/.bash_profile");
  const std::string Up = Unique("shell hang stopped");
  ASSERT_EQ(Add(Up, {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local/up/",
                     "/RIGHT=" + Side(Url() + "up/"), "/RightFTPSettings=SCP:Flags=UTF8"})
                .Exit,
            ecSuccess);
  TStartedApp App({"/INI=" + Ini, "/RUN=" + Up, "/ACCEPTSERVER"}, Home, Dir);
  for (int I = 0; I < 300 && !std::filesystem::exists(Stalled); ++I)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(std::filesystem::exists(Stalled)) << App.Output;
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const auto Stopped = std::chrono::steady_clock::now();
  kill(App.Pid, SIGTERM);
  const int Exit = App.Wait(std::chrono::seconds(30));
  EXPECT_EQ(Exit, ecRunCancelled) << App.Output;
  EXPECT_LT(std::chrono::steady_clock::now() - Stopped, std::chrono::seconds(8)) << App.Output;
  EXPECT_EQ(ReadFileText(Remote + "/up/f01.txt"), "file 1");
}

// The source's permission bits arrive over SFTP both ways: a private file stays
// private, a script stays runnable; while it is written the file is its
// owner's alone.
TEST_F(SftpRuns, PermissionBitsArriveAsTheSourceHasThem) {
  ASSERT_NO_FATAL_FAILURE(StartOtherServer("modeserver", [](TSshServer& S) { S.LogSftp(); }));
  const time_t T = time(nullptr) - 86400;
  const std::map<std::string, mode_t> Modes = {
      {"private", 0600}, {"group", 0640}, {"script", 0755}, {"sub/plain", 0644}, {"sub/odd", 0701}};
  for (const auto& [Name, Mode] : Modes) {
    Put(Dir + "/local/modes/" + Name, "bytes of " + Name, T);
    ASSERT_EQ(chmod((Dir + "/local/modes/" + Name).c_str(), Mode), 0);
  }
  const std::string Up = Unique("sftp modes up");
  ASSERT_EQ(Add(Up, {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local/modes/", "/RIGHT=" + Side(Url()),
                     "/RightFTPSettings=SFTP:Flags=UTF8"})
                .Exit,
            ecSuccess);
  const TAppRun R = RunProfile(Up, true);
  ASSERT_EQ(R.Exit, ecSuccess) << R.Output << LogsText();
  for (const auto& [Name, Mode] : Modes) {
    struct stat St {};
    ASSERT_EQ(stat((Remote + "/" + Name).c_str(), &St), 0) << Name;
    EXPECT_EQ(St.st_mode & 07777, Mode) << Name;
  }
  // Every file the upload made was opened for its owner alone.
  const std::string Log = Server->SftpLog();
  size_t Opened = 0;
  for (size_t At = Log.find("flags WRITE"); At != std::string::npos;
       At = Log.find("flags WRITE", At + 1)) {
    ++Opened;
    const std::string Line = Log.substr(At, Log.find('\n', At) - At);
    EXPECT_NE(Line.find("mode 0600"), std::string::npos) << Line;
  }
  EXPECT_EQ(Opened, Modes.size()) << Log;
  // And back: the server's bits arrive here, whatever the program's umask.
  const std::string Down = Unique("sftp modes down");
  ASSERT_EQ(Add(Down, {"/MODE=EXACTMIRROR", "/LEFT=" + Side(Url()),
                       "/LeftFTPSettings=SFTP:Flags=UTF8", "/RIGHT=" + Dir + "/back/"})
                .Exit,
            ecSuccess);
  const TAppRun Back = RunProfile(Down);
  ASSERT_EQ(Back.Exit, ecSuccess) << Back.Output << LogsText();
  for (const auto& [Name, Mode] : Modes) {
    struct stat St {};
    ASSERT_EQ(stat((Dir + "/back/" + Name).c_str(), &St), 0) << Name;
    EXPECT_EQ(St.st_mode & 07777, Mode) << Name;
  }
}

// A server whose disk is full (its SFTP server's writes there fail as a
// full disk's do, and it reports no room): the run fails naming the full
// disk for each file, not a bare "failure", counts each, and leaves no
// file half there.
TEST_F(SftpRuns, AFullServerDiskIsNamed) {
  // Built with the sanitizer, the library needs its run-time, which the
  // SFTP server lacks.
  if (Sanitized) GTEST_SKIP() << "the fault library is not preloaded beside a sanitizer";
  ASSERT_NO_FATAL_FAILURE(StartOtherServer("fullserver", [this](TSshServer& S) {
    S.SftpEnvironment("LD_PRELOAD='" + FaultLibrary() + "' QV_FAULT_FULL_DIR='" + Dir +
                      "/fullserver/data/data'");
  }));
  const time_t T = time(nullptr) - 86400;
  for (const char* Name : {"a.txt", "b.txt", "sub/c.txt"})
    Put(Dir + "/local/full/" + Name, std::string(3000, 'x') + Name, T);
  const TAppRun R = MirrorUp(Unique("sftp full disk"), "full");
  const std::string Shown = R.Output + LogsText();
  EXPECT_NE(R.Exit, ecSuccess) << Shown;
  EXPECT_NE(Shown.find("The server's disk is full: " + Remote + "/"), std::string::npos) << Shown;
  for (const char* Name : {"a.txt", "b.txt", "sub/c.txt"})
    EXPECT_FALSE(std::filesystem::exists(Remote + "/" + Name)) << Name;
  const std::string Left = Differences(FilesBelow(Dir + "/local/full"), FilesBelow(Remote));
  EXPECT_EQ(FilesBelow(Remote).size(), 1u) << Left; // the folder sub alone
  // Every file counts as a failure of the full disk.
  EXPECT_NE(Shown.find("Fehler bei 3 Dateien"), std::string::npos) << Shown;
  for (const char* Row :
       {"\\a.txt (Fehler 112:", "\\b.txt (Fehler 112:", "\\sub\\c.txt (Fehler 112:"})
    EXPECT_NE(Shown.find(Row), std::string::npos) << Row << "\n" << Shown;
}

// A server set up to refuse every change of a file's attributes (its SFTP
// server denies setstat and fsetstat): the side sets times, so a copy whose
// time the server refuses fails, and says what the server answered.
TEST_F(SftpRuns, ARefusedTimeChangeFailsWithTheServersAnswer) {
  ASSERT_NO_FATAL_FAILURE(
      StartOtherServer("notimes", [](TSshServer& S) { S.DenySftpRequests("setstat,fsetstat"); }));
  Put(Dir + "/local/notimes/a.txt", "alpha", time(nullptr) - 86400);
  const TAppRun R = MirrorUp(Unique("sftp refused time"), "notimes");
  const std::string Shown = R.Output + LogsText();
  EXPECT_NE(R.Exit, ecSuccess) << Shown;
  const size_t Line = Shown.find("a.txt could not be set: ");
  ASSERT_NE(Line, std::string::npos) << Shown;
  const std::string Said = Shown.substr(Line, Shown.find('\n', Line) - Line);
  EXPECT_NE(Said.find("setstat"), std::string::npos) << Said;
  EXPECT_NE(Said.find("ermission denied"), std::string::npos) << Said;
  EXPECT_FALSE(std::filesystem::exists(Remote + "/a.txt")) << Shown;
}

// A file name of 255 bytes, valid here, that the server's file system will
// not take (it holds names of 143 bytes at most, as eCryptfs does): that
// file alone fails, named with the reason, and counted; the files beside it
// arrive and the run ends with errors, not broken off as one that lost its
// server. No bare error number stands on the console or in the log.
TEST_F(SftpRuns, ANameTheServerWillNotTakeFailsThatFileAlone) {
  if (Sanitized) GTEST_SKIP() << "the fault library is not preloaded beside a sanitizer";
  ASSERT_NO_FATAL_FAILURE(StartOtherServer("shortnames", [](TSshServer& S) {
    S.SftpEnvironment("LD_PRELOAD='" + FaultLibrary() + "' QV_FAULT_NAME_MAX=143");
  }));
  const time_t T = time(nullptr) - 86400;
  const std::string Long = std::string(251, 'n') + ".txt";
  for (const char* Name : {"a.txt", "b.txt", "z.txt"})
    Put(Dir + "/local/long/" + Name, Name, T);
  Put(Dir + "/local/long/" + Long, "long", T);
  const TAppRun R = MirrorUp(Unique("sftp long name"), "long");
  const std::string Shown = R.Output + LogsText();
  EXPECT_EQ(R.Exit, ecRunFailed) << Shown;
  for (const char* Name : {"a.txt", "b.txt", "z.txt"})
    EXPECT_EQ(ReadFileText(Remote + "/" + Name), Name) << Shown;
  EXPECT_NE(R.Output.find(Long), std::string::npos) << R.Output;
  EXPECT_NE(R.Output.find("Name too long for the server (255 bytes, it holds at most 143): " +
                          Remote + "/" + Long),
            std::string::npos)
      << R.Output;
  EXPECT_EQ(Shown.find("zu viele Fehler"), std::string::npos) << Shown;
  EXPECT_EQ(Shown.find("Error 55"), std::string::npos) << Shown;
  EXPECT_NE(R.Output.find("3 files copied, 0 deleted, 0.0 kB copied, 1 errors"), std::string::npos)
      << R.Output;
  // No work file is left beside the others.
  EXPECT_EQ(FilesBelow(Remote).size(), 3u) << Listed(SizesIn(Remote));
}

// A mirror of many small files onto the server, new ones and replaced
// ones, where the server refuses a few: a name that is a folder holding a
// file there, and a folder the account may not write. Exactly those fail,
// each named, the run ends with errors, and the next run copies only them
// again; once the server takes them, nothing is left to do.
TEST_F(SftpRuns, ManySmallFilesWithAFewRefusedFailThoseAloneByName) {
  const time_t T = time(nullptr) - 86400;
  for (int N = 0; N < 150; ++N) {
    char Name[32];
    snprintf(Name, sizeof Name, "many/f%03d.txt", N);
    const std::string Bytes = RandomBytes(size_t(100 + 37 * N), uint64_t(N + 1));
    Put(Dir + "/local/" + Name, Bytes, T - N);
    // Every fifth one is there already, older and shorter: it is replaced.
    if (N % 5 == 0) Put(Remote + "/" + Name, "old", T - 86400);
  }
  Put(Dir + "/local/taken.txt", "a file here", T);
  Put(Remote + "/taken.txt/inside.txt", "a folder there", T);
  for (const char* Name : {"locked/a.txt", "locked/b.txt"})
    Put(Dir + "/local/" + Name, Name, T);
  Put(Remote + "/locked/old.txt", "old", T);
  OwnAll(Remote);
  ASSERT_EQ(chmod((Remote + "/locked").c_str(), 0555), 0);
  const std::string Name = Unique("sftp many small");
  ASSERT_EQ(Add(Name, {"/MODE=STANDARD", "L2R", "/LEFT=" + Dir + "/local/", "/RIGHT=" + Side(Url()),
                       "/RightFTPSettings=SFTP:Flags=UTF8", "RetryFileList=No"})
                .Exit,
            ecSuccess);
  const TAppRun First = RunProfile(Name, true);
  const std::string Shown = First.Output + LogsText();
  EXPECT_EQ(First.Exit, ecRunFailed) << Shown;
  EXPECT_EQ(Differences(FilesBelow(Dir + "/local/many"), FilesBelow(Remote + "/many")), "")
      << Shown;
  // Each refused file is named with its reason; the name that is a folder
  // there is a conflict, left alone.
  const std::string At = "sftp://127.0.0.1:" + std::to_string(Server->Port()) + Remote;
  for (const char* Refused : {"/locked/a.txt", "/locked/b.txt"})
    EXPECT_NE(First.Output.find("Error: " + At + Refused + ": Fehler 5:Permission denied (EACCES)"),
              std::string::npos)
        << Refused << "\n"
        << First.Output;
  EXPECT_NE(First.Output.find("Conflict: taken.txt: Left side is a file, right side is a folder."),
            std::string::npos)
      << First.Output;
  EXPECT_NE(First.Output.find("Summary: 150 files copied, 0 deleted, 418.4 kB copied, 2 errors, 1 "
                              "conflict left to resolve"),
            std::string::npos)
      << First.Output;
  EXPECT_EQ(ReadFileText(Remote + "/taken.txt/inside.txt"), "a folder there");
  EXPECT_EQ(Listed(SizesIn(Remote + "/locked")), "old.txt 3\n");
  // No work file is left anywhere.
  for (const auto& [File, What] : FilesBelow(Remote))
    EXPECT_EQ(File.find(".~qv"), std::string::npos) << File;

  // Nothing of the files that arrived goes again.
  const TAppRun Second = RunProfile(Name);
  EXPECT_EQ(Second.Exit, ecRunFailed) << Second.Output << LogsText();
  EXPECT_NE(Second.Output.find("Summary: 0 files copied, 0 deleted, 0.0 kB copied, 2 errors, 1 "
                               "conflict left to resolve"),
            std::string::npos)
      << Second.Output;

  ASSERT_EQ(chmod((Remote + "/locked").c_str(), 0755), 0);
  std::filesystem::remove_all(Remote + "/taken.txt");
  const TAppRun Third = RunProfile(Name);
  EXPECT_EQ(Third.Exit, ecSuccess) << Third.Output << LogsText();
  EXPECT_NE(Third.Output.find("Summary: 3 files copied, 0 deleted"), std::string::npos)
      << Third.Output;
  EXPECT_EQ(ReadFileText(Remote + "/taken.txt"), "a file here");
  EXPECT_EQ(ReadFileText(Remote + "/locked/b.txt"), "locked/b.txt");
  EXPECT_NOTHING_TO_DO(RunProfile(Name));
}

// Many small files, each replacing an older one on the server, in a mirror
// and in a two-way run, stopped (SIGTERM) or killed (SIGKILL) once part of
// them arrived: every final name holds the old file or the whole new one,
// and the next run copies what is left, removes what the first left
// behind, and has nothing to do after it. A file recorded as copied that
// did not arrive would come back over the newer one in the two-way run.
// New files, which go several at once, are either not there or whole; one
// recorded as copied that did not arrive would be deleted here by the
// two-way run.
TEST_F(SftpRuns, ManySmallFilesStoppedOrKilledLeaveEachNameOldOrNew_Slow) {
  const time_t T = time(nullptr) - 86400;
  constexpr int Files = 400;
  struct TCase {
    const char* Sub;
    int Signal;
    std::vector<std::string> Mode;
    bool New = false;
  };
  const TCase Cases[] = {
      {"stopped", SIGTERM, {"/MODE=EXACTMIRROR"}},
      {"killed", SIGKILL, {"/MODE=EXACTMIRROR"}},
      {"stopped-two-way", SIGTERM, {"/MODE=RAVELMARK", "L2R", "R2L"}},
      {"killed-two-way", SIGKILL, {"/MODE=RAVELMARK", "L2R", "R2L"}},
      {"stopped-new", SIGTERM, {"/MODE=EXACTMIRROR"}, true},
      {"killed-new-two-way", SIGKILL, {"/MODE=RAVELMARK", "L2R", "R2L"}, true},
      {"stopped-new-two-way", SIGTERM, {"/MODE=RAVELMARK", "L2R", "R2L"}, true},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Sub);
    const std::string Sub = C.Sub;
    const int Signal = C.Signal;
    const bool TwoWay = C.Mode.size() > 1;
    std::map<std::string, std::string> Old, New;
    for (int N = 0; N < Files; ++N) {
      char Leaf[32];
      snprintf(Leaf, sizeof Leaf, "/f%03d.txt", N);
      New[Leaf] = RandomBytes(size_t(200 + 29 * N), uint64_t(N + 7));
      if (C.New) continue;
      Old[Leaf] = "old " + std::to_string(N);
      Put(Remote + "/" + Sub + Leaf, Old[Leaf], T - 86400);
      // The two-way run knows the old files as both sides' first.
      if (TwoWay) Put(Dir + "/local/" + Sub + Leaf, Old[Leaf], T - 86400);
    }
    std::filesystem::create_directories(Remote + "/" + Sub);
    OwnAll(Remote);
    const std::string Name = Unique("sftp many " + Sub);
    std::vector<std::string> Settings = C.Mode;
    for (const std::string& S :
         {"/LEFT=" + Dir + "/local/" + Sub + "/", "/RIGHT=" + Side(Url() + Sub + "/"),
          std::string("/RightFTPSettings=SFTP:Flags=UTF8")})
      Settings.push_back(S);
    ASSERT_EQ(Add(Name, Settings).Exit, ecSuccess);
    if (TwoWay && !C.New) EXPECT_NOTHING_TO_DO(RunProfile(Name, true));
    int Age = 0;
    for (const auto& [Leaf, Bytes] : New)
      Put(Dir + "/local/" + Sub + Leaf, Bytes, T - Age++);
    const auto Local = FilesBelow(Dir + "/local/" + Sub);
    const auto Arrived = [&] {
      int Count = 0;
      for (const auto& [Leaf, Bytes] : New)
        Count += ReadFileText(Remote + "/" + Sub + Leaf) == Bytes;
      return Count;
    };
    int Exit = -1;
    std::string Output;
    {
      TStartedApp App({"/INI=" + Ini, "/RUN=" + Name, "/ACCEPTSERVER"}, Home, Dir);
      const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (std::chrono::steady_clock::now() < End && Arrived() < Files / 8)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ASSERT_EQ(kill(App.Pid, Signal), 0);
      Exit = App.Wait(std::chrono::seconds(60));
      Output = App.Output;
    }
    // A stop ends the run, and not as one that did everything.
    EXPECT_NE(Exit, -1) << Output << LogsText();
    EXPECT_NE(Exit, ecSuccess) << Output << LogsText();
    // The server's session may still finish what reached it.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int StillOld = 0;
    for (const auto& [Leaf, Bytes] : New) {
      const std::string Held = ReadFileText(Remote + "/" + Sub + Leaf);
      const bool There = std::filesystem::exists(Remote + "/" + Sub + Leaf);
      EXPECT_TRUE(Held == Bytes || (C.New ? !There : Held == Old[Leaf]))
          << Leaf << " holds " << Held.size() << " bytes\n"
          << Output;
      StillOld += C.New ? !There : Held == Old[Leaf];
    }
    EXPECT_GT(StillOld, 0) << "the run ended before it was stopped\n" << Output;
    // A stopped run counts no new file as copied that did not arrive (one
    // whose rename was under way when the stop broke the connection off may
    // have arrived uncounted: at most a window of 16 on each of the three
    // copiers' connections).
    if (C.New && Signal == SIGTERM) {
      const size_t At = Output.find("Summary: ");
      ASSERT_NE(At, std::string::npos) << Output;
      const int Counted = std::atoi(Output.c_str() + At + 9);
      EXPECT_LE(Counted, Arrived()) << Output;
      EXPECT_GE(Counted, Arrived() - 3 * 16) << Output;
    }

    const TAppRun Again = RunProfile(Name);
    EXPECT_EQ(Again.Exit, ecSuccess) << Again.Output << LogsText();
    EXPECT_EQ(Differences(Local, FilesBelow(Dir + "/local/" + Sub)), "") << Again.Output;
    EXPECT_EQ(Differences(Local, FilesBelow(Remote + "/" + Sub)), "") << Again.Output << LogsText();
    EXPECT_NOTHING_TO_DO(RunProfile(Name));
  }
}

// The most files the SFTP server's log shows open for writing at once
// (from each open to its close).
size_t MostFilesOpenAtOnce(const std::string& Log) {
  std::set<std::string> Open;
  size_t Most = 0;
  std::istringstream In(Log);
  for (std::string Line; std::getline(In, Line);) {
    const size_t Quote = Line.find('"');
    if (Quote == std::string::npos) continue;
    const std::string File = Line.substr(Quote, Line.find('"', Quote + 1) - Quote);
    if (Line.rfind("open \"", 0) == 0 && Line.find("WRITE") != std::string::npos) {
      Open.insert(File);
      Most = std::max(Most, Open.size());
    } else if (Line.rfind("close \"", 0) == 0) {
      Open.erase(File);
    }
  }
  return Most;
}

// A run's log lines as they concern the files: the times of day, the
// profile's name, the folder on the server and figures of speed and
// duration left out.
std::vector<std::string> FileLogLines(const std::string& Log, const std::string& Profile,
                                      const std::string& Folder) {
  std::vector<std::string> Lines;
  std::istringstream In(Log);
  for (std::string Line; std::getline(In, Line);) {
    for (const std::string& Cut : {Profile, Folder})
      for (size_t At; (At = Line.find(Cut)) != std::string::npos;)
        Line.replace(At, Cut.size(), "*");
    if (Line.size() > 9 && Line[2] == ':' && Line[5] == ':') Line.erase(0, 9);
    // Progress lines come as the run's pace gives them.
    if (Line.rfind("Kopiert ", 0) == 0) Line.clear();
    for (const char* Varies :
         {" s", "/s", " um ", "Zeit", "Dauer", "dauer", "Freier Platz", "Datei /", "Database"})
      if (Line.find(Varies) != std::string::npos) Line.clear();
    if (!Line.empty()) Lines.push_back(Line);
  }
  return Lines;
}

// Many small files onto the server by one copier, new ones and then each
// replacing the one there: several of them are in flight at once on its
// connection (the server's log shows them open together), and each run
// ends as the same files copied one at a time do (by a profile whose
// transfers can be continued, which sends each alone): the same summary,
// the same lines about the files, the same records, the same files and
// times on the server; the next run has nothing to do.
TEST_F(SftpRuns, ManySmallFilesGoSeveralAtOnceAndEndAsOneAtATime) {
  ASSERT_NO_FATAL_FAILURE(StartOtherServer("window", [](TSshServer& S) { S.LogSftp(); }));
  const time_t T = time(nullptr) - 86400;
  const auto Leaf = [](int N) {
    char Name[32];
    snprintf(Name, sizeof Name, "%s/f%03d.txt", N % 2 ? "odd" : "even", N);
    return std::string(Name);
  };
  struct TProfile {
    const char* Folder;
    std::vector<std::string> Extra;
    std::string Name, Database;
  };
  TProfile Profiles[] = {{"together", {}, {}, {}}, {"alone", {"AutoResume=Yes"}, {}, {}}};
  for (TProfile& P : Profiles) {
    std::filesystem::create_directories(Remote + "/" + P.Folder);
    OwnAll(Remote);
    std::vector<std::string> Settings{"/MODE=RAVELMARK",
                                      "L2R",
                                      "R2L",
                                      "/LEFT=" + Dir + "/local/small/",
                                      "/RIGHT=" + Side(Url() + P.Folder + "/"),
                                      "/RightFTPSettings=SFTP:Flags=UTF8",
                                      "RetryFileList=No",
                                      "MaxParallelCopiers=1"};
    for (const std::string& E : P.Extra)
      Settings.push_back(E);
    P.Name = std::string("sftp window ") + P.Folder;
    ASSERT_EQ(Add(P.Name, Settings).Exit, ecSuccess);
  }
  for (const char* Round : {"new", "replacing"}) {
    SCOPED_TRACE(Round);
    const bool Replacing = Round[0] == 'r';
    for (int N = 0; N < 200; ++N)
      Put(Dir + "/local/small/" + Leaf(N),
          RandomBytes(size_t(40 + 19 * N + (Replacing ? N % 3 : 0)), uint64_t(N + 3 + Replacing)),
          T - 7 * N + (Replacing ? 3600 : 0));
    std::string Summaries[2];
    std::vector<std::string> Lines[2], Records[2];
    for (int K = 0; K < 2; ++K) {
      TProfile& P = Profiles[K];
      const size_t Before = Server->SftpLog().size();
      std::set<std::string> Databases, Logs;
      for (const auto& E : std::filesystem::directory_iterator(Dir + "/db"))
        Databases.insert(E.path().string());
      for (const auto& E : std::filesystem::directory_iterator(Dir + "/logs"))
        Logs.insert(E.path().string());
      const TAppRun R = RunProfile(P.Name, true);
      for (const auto& E : std::filesystem::directory_iterator(Dir + "/db"))
        if (E.path().extension().string().rfind(".syncfdb", 0) == 0 &&
            !Databases.count(E.path().string()))
          P.Database = E.path().string();
      const std::string Shown = R.Output + LogsText();
      EXPECT_EQ(R.Exit, ecSuccess) << Shown;
      EXPECT_NE(R.Output.find("Summary: 200 files copied, 0 deleted"), std::string::npos)
          << R.Output;
      EXPECT_EQ(Differences(FilesBelow(Dir + "/local/small"), FilesBelow(Remote + "/" + P.Folder)),
                "")
          << Shown;
      const size_t Most = MostFilesOpenAtOnce(Server->SftpLog().substr(Before));
      if (P.Extra.empty())
        EXPECT_GT(Most, 1u) << Server->SftpLog().substr(Before, 4000);
      else
        EXPECT_EQ(Most, 1u);
      const size_t At = R.Output.find("Summary: ");
      if (At != std::string::npos)
        Summaries[K] = R.Output.substr(At, R.Output.find(" copied, 0 deleted", At) - At);
      for (const auto& E : std::filesystem::directory_iterator(Dir + "/logs"))
        if (!Logs.count(E.path().string()))
          Lines[K] = FileLogLines(ReadFileText(E.path().string()), P.Name, P.Folder);
      EXPECT_NOTHING_TO_DO(RunProfile(P.Name));
      // The records of the profile's database, file by file.
      ASSERT_NE(P.Database, "") << P.Folder;
      tFastSyncDatabase Db;
      ASSERT_TRUE(Db.OpenDatabase(FromNative(P.Database), false, true, true, false));
      for (int N = 0; N < 200; ++N) {
        std::string Name = "\\" + Leaf(N);
        std::replace(Name.begin(), Name.end(), '/', '\\');
        UnicodeString Key = UTF8Decode(Name);
        const int64_t H = Db.FindRecord(Key, true, false, true, false);
        std::string Row = Name + ":";
        tDatabaseRec Rec;
        if (H > 0 && Db.ReadRecord(H, Rec))
          for (int V = 1; V <= DBVolSlots; ++V)
            Row += " " + std::to_string(Rec.VolData[V].FileSize) + "/" +
                   std::to_string(int64_t(Rec.VolData[V].FileTime)) + "/" +
                   std::to_string(Rec.VolData[V].Flags) + "/" +
                   std::to_string(int(Rec.VolData[V].LastAction));
        Records[K].push_back(Row);
      }
      ASSERT_TRUE(Db.CloseDatabase(false, false, Now()));
    }
    EXPECT_EQ(Summaries[0], Summaries[1]);
    EXPECT_FALSE(Lines[0].empty());
    EXPECT_EQ(Lines[0], Lines[1]);
    EXPECT_EQ(Records[0], Records[1]);
    EXPECT_EQ(Differences(FilesBelow(Remote + "/together"), FilesBelow(Remote + "/alone")), "");
  }
}

// A few thousand small files, with some larger ones between them, onto the
// server by every copier of a new profile and into a local folder: each
// file arrives whole, is counted once and recorded, and the next run has
// nothing to do; two-way, a file changed on each side then goes once the
// right way.
TEST_F(SftpRuns, ThousandsOfSmallFilesByEveryCopierAreEachCountedOnce_Slow) {
  const time_t T = time(nullptr) - 86400;
  constexpr int Files = 2000;
  int64_t Bytes = 0;
  for (int N = 0; N < Files; ++N) {
    char Name[40];
    snprintf(Name, sizeof Name, "d%d/f%04d.txt", N % 7, N);
    // Every 97th one is too large to go beside others.
    const size_t Size = N % 97 == 5 ? size_t(300000 + N) : size_t(1 + (N * 53) % 6000);
    Put(Dir + "/local/many/" + Name, RandomBytes(Size, uint64_t(N + 11)), T - N);
    Bytes += int64_t(Size);
  }
  std::filesystem::create_directories(Dir + "/copy");
  const std::string Name = Unique("sftp thousands");
  const std::string LocalName = Unique("local thousands");
  ASSERT_EQ(
      Add(Name, {"/MODE=RAVELMARK", "L2R", "R2L", "/LEFT=" + Dir + "/local/many/",
                 "/RIGHT=" + Side(Url()), "/RightFTPSettings=SFTP:Flags=UTF8", "RetryFileList=No"})
          .Exit,
      ecSuccess);
  ASSERT_EQ(Add(LocalName, {"/MODE=STANDARD", "L2R", "/LEFT=" + Dir + "/local/many/",
                            "/RIGHT=" + Dir + "/copy/", "RetryFileList=No"})
                .Exit,
            ecSuccess);
  const std::string Copied = UTF8Encode(FormatByteSize(Bytes)) + " copied";
  for (const std::string& P : {Name, LocalName}) {
    SCOPED_TRACE(P);
    const TAppRun R = RunProfile(P, true);
    const std::string Shown = R.Output + LogsText();
    EXPECT_EQ(R.Exit, ecSuccess) << Shown;
    EXPECT_NE(R.Output.find("Summary: " + std::to_string(Files) + " files copied, 0 deleted, " +
                            Copied + ", 0 errors"),
              std::string::npos)
        << R.Output;
    EXPECT_EQ(Differences(FilesBelow(Dir + "/local/many"),
                          FilesBelow(P == Name ? Remote : Dir + "/copy")),
              "")
        << Shown;
    EXPECT_NOTHING_TO_DO(RunProfile(P));
  }
  for (const auto& [File, What] : FilesBelow(Remote))
    EXPECT_EQ(File.find(".~qv"), std::string::npos) << File;
  // Changed on each side: each goes once, toward the other.
  Put(Dir + "/local/many/d1/f0001.txt", "newer here", T + 100);
  Put(Remote + "/d2/f0002.txt", "newer there", T + 100);
  OwnAll(Remote);
  const TAppRun Two = RunProfile(Name);
  EXPECT_EQ(Two.Exit, ecSuccess) << Two.Output << LogsText();
  EXPECT_NE(Two.Output.find("Summary: 2 files copied, 0 deleted"), std::string::npos) << Two.Output;
  EXPECT_EQ(ReadFileText(Remote + "/d1/f0001.txt"), "newer here");
  EXPECT_EQ(ReadFileText(Dir + "/local/many/d2/f0002.txt"), "newer there");
  EXPECT_NOTHING_TO_DO(RunProfile(Name));
}

// Small new files in flight together whose names the server's user takes
// while they are written (the server holds every rename after the first
// file's until the user has stored files under the free names left): each
// such file of the user's stays as it is, the run's copies under those
// names fail by name with the reason and leave no work file, and the files
// whose names stayed free arrive.
TEST_F(SftpRuns, NamesTakenWhileSeveralNewFilesAreInFlightKeepTheOtherFiles) {
  if (Sanitized) GTEST_SKIP() << "the fault library is not preloaded beside a sanitizer";
  const std::string Go = Dir + "/go";
  const std::string Name = Unique("sftp taken names");
  const auto Mine = FaultyMirror(
      "taken", Name,
      [&](const std::string& In) {
        return "QV_FAULT_HOLD_DIR=" + In + " QV_FAULT_HOLD_UNTIL=" + Go;
      },
      300, 11);
  ASSERT_FALSE(HasFatalFailure());
  const time_t T = time(nullptr) - 86400;
  std::set<std::string> Theirs;
  int Exit = -1;
  std::string Output;
  {
    TStartedApp App({"/INI=" + Ini, "/RUN=" + Name, "/ACCEPTSERVER"}, Home, Dir);
    const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const auto Arrived = [&] {
      for (const auto& [Leaf, Bytes] : Mine)
        if (std::filesystem::exists(Remote + "/in/" + Leaf)) return true;
      return false;
    };
    while (std::chrono::steady_clock::now() < End && !Arrived())
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    for (const auto& [Leaf, Bytes] : Mine)
      if (!std::filesystem::exists(Remote + "/in/" + Leaf)) {
        Put(Remote + "/in/" + Leaf, "the user's own " + Leaf, T + 60);
        Server->Own(Remote + "/in/" + Leaf);
        Theirs.insert(Leaf);
      }
    Put(Go, "", T);
    Exit = App.Wait(std::chrono::seconds(60));
    Output = App.Output;
  }
  const std::string Shown = Output + LogsText();
  EXPECT_EQ(Exit, ecRunFailed) << Shown;
  ASSERT_FALSE(Theirs.empty()) << Shown;
  ASSERT_LT(Theirs.size(), Mine.size()) << Shown;
  for (const auto& [Leaf, Bytes] : Mine) {
    const std::string Held = ReadFileText(Remote + "/in/" + Leaf);
    if (Theirs.count(Leaf)) {
      EXPECT_EQ(Held, "the user's own " + Leaf) << Shown;
      EXPECT_NE(Shown.find(Leaf + " (another file stands under the name"), std::string::npos)
          << Leaf << "\n"
          << Shown;
    } else {
      EXPECT_EQ(Held, Bytes) << Leaf << "\n" << Shown;
    }
  }
  EXPECT_NE(Output.find(", " + std::to_string(Theirs.size()) + " errors"), std::string::npos)
      << Output;
  for (const auto& [File, What] : FilesBelow(Remote))
    EXPECT_EQ(File.find(".~qv"), std::string::npos) << File;
}

// The server's SFTP process dies while several new files are in flight
// (it is killed once some KiB went into the folder, on every connection;
// the write that reaches that mark it answers as a short write, refused):
// the files the window did not place go one at a time on a new
// connection, as a single upload's retry does. Each file arrives, or fails
// by its name with the server's refusal of its write; the next run sends
// those and leaves nothing of the lost connections behind.
TEST_F(SftpRuns, AConnectionLostUnderSeveralNewFilesSendsThemAgainOnANewOne) {
  if (Sanitized) GTEST_SKIP() << "the fault library is not preloaded beside a sanitizer";
  const std::string Name = Unique("sftp lost window");
  const auto Mine = FaultyMirror(
      "lost", Name,
      [](const std::string& In) {
        return "QV_FAULT_KILL_DIR=" + In + " QV_FAULT_KILL_AFTER=12000";
      },
      900, 7);
  ASSERT_FALSE(HasFatalFailure());
  const TAppRun R = RunProfile(Name, true);
  const std::string Shown = R.Output + LogsText();
  int Failed = 0;
  for (const auto& [Leaf, Bytes] : Mine) {
    if (ReadFileText(Remote + "/in/" + Leaf) == Bytes) continue;
    ++Failed;
    const size_t At = Shown.find("\\" + Leaf + " (");
    ASSERT_NE(At, std::string::npos) << Leaf << "\n" << Shown;
    const std::string Why = Shown.substr(At, Shown.find('\n', At) - At);
    EXPECT_NE(Why.find(": SFTP write "), std::string::npos) << Why;
  }
  EXPECT_EQ(R.Exit, Failed ? ecRunFailed : ecSuccess) << Shown;
  EXPECT_NE(R.Output.find("Summary: " + std::to_string(40 - Failed) + " files copied, 0 deleted"),
            std::string::npos)
      << Shown;
  EXPECT_NE(R.Output.find(", " + std::to_string(Failed) + " errors"), std::string::npos) << Shown;
  // One refused write for each connection that died (about 40 KiB went,
  // 12,000 bytes a connection): not every file of a window that broke.
  EXPECT_LE(Failed, 4) << Shown;

  const TAppRun Again = RunProfile(Name);
  EXPECT_NE(Again.Exit, -1) << Again.Output;
  auto There = FilesBelow(Remote + "/in");
  for (int Round = 0; Round < 3 && Differences(FilesBelow(Dir + "/local/lost"), There) != "";
       ++Round) {
    // Each connection of a later run dies at the same mark.
    (void)RunProfile(Name);
    There = FilesBelow(Remote + "/in");
  }
  EXPECT_EQ(Differences(FilesBelow(Dir + "/local/lost"), There), "") << LogsText();
}

// The most log-ins of the server's log under way at once: from a
// connection's start to its accepted password (connections never logged in,
// such as a look at the host key, left out).
size_t MostLogInsAtOnce(const std::string& Log) {
  const std::string From = "Connection from 127.0.0.1 port ", Accepted = "Accepted password for ";
  const auto PortAfter = [](const std::string& Line, const std::string& After) {
    const size_t At = Line.find(After);
    return At == std::string::npos ? std::string() : Line.substr(At + After.size(), 6);
  };
  std::vector<std::string> Lines;
  std::set<std::string> LoggedIn;
  std::istringstream In(Log);
  for (std::string Line; std::getline(In, Line);) {
    if (Line.find(Accepted) != std::string::npos)
      LoggedIn.insert(PortAfter(Line, " from 127.0.0.1 port "));
    Lines.push_back(Line);
  }
  std::set<std::string> Open;
  size_t Most = 0;
  for (const std::string& Line : Lines) {
    if (Line.find(From) != std::string::npos && LoggedIn.count(PortAfter(Line, From))) {
      Open.insert(PortAfter(Line, From));
      Most = std::max(Most, Open.size());
    } else if (Line.find(Accepted) != std::string::npos) {
      Open.erase(PortAfter(Line, " from 127.0.0.1 port "));
    }
  }
  return Most;
}

// The connections of the scan's further threads and of the copiers:
// opened one after another, each log-in would hold the scan or every
// copier up, so they log in beside each other; those none took are closed
// with the run. Where the server drops all but one log-in at a time, each
// connects on its own as before.
TEST_F(SftpRuns, FurtherConnectionsLogInBesideEachOther) {
  const time_t T = time(nullptr) - 86400;
  struct TCase {
    const char* Sub;
    bool OneAtATime;
    // The copiers (empty: a new profile's); the tree's folders.
    const char* Copiers;
    int Folders;
  };
  const TCase Cases[] = {
      {"copiers", false, "", 1},
      {"scan", false, "/MaxParallelCopiers=1", 6},
      {"one-at-a-time", true, "", 6},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Sub);
    const std::string Sub = C.Sub;
    if (C.OneAtATime)
      ASSERT_NO_FATAL_FAILURE(StartOtherServer(
          "one-at-a-time", [](TSshServer& S) { S.AddConfig("PerSourceMaxStartups 1"); }));
    for (int N = 0; N < 42; ++N)
      Put(Dir + "/local/" + Sub + "/d" + std::to_string(N % C.Folders) + "/f" + std::to_string(N) +
              ".txt",
          RandomBytes(size_t(300 + N), uint64_t(N + 3)), T - N);
    const std::string Name = Unique("sftp further " + Sub);
    std::vector<std::string> Settings{"/MODE=STANDARD", "L2R",
                                      "/LEFT=" + Dir + "/local/" + Sub + "/",
                                      "/RIGHT=" + Side(Url()), "/RightFTPSettings=SFTP:Flags=UTF8"};
    if (*C.Copiers) Settings.push_back(C.Copiers);
    ASSERT_EQ(Add(Name, Settings).Exit, ecSuccess);
    const size_t Before = Server->Log().size();
    const TAppRun Up = RunProfile(Name, true);
    const std::string Log = Server->Log().substr(Before);
    EXPECT_EQ(Up.Exit, ecSuccess) << Up.Output << LogsText() << Log;
    EXPECT_EQ(Differences(FilesBelow(Dir + "/local/" + Sub), FilesBelow(Remote)), "")
        << Up.Output << LogsText();
    EXPECT_NE(Up.Output.find("Summary: 42 files copied, 0 deleted"), std::string::npos)
        << Up.Output;
    if (C.OneAtATime)
      EXPECT_NE(Log.find("past MaxStartups"), std::string::npos) << Log;
    else
      EXPECT_GE(MostLogInsAtOnce(Log), 2u) << Log;
    // No connection outlives the run.
    const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Server->SessionProcesses() > 0 && std::chrono::steady_clock::now() < End)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(Server->SessionProcesses(), 0u) << Log;
    std::filesystem::remove_all(Remote);
    std::filesystem::create_directories(Remote);
    OwnAll(Remote);
  }
}

// A way to sshd that lets one connection at a time through (or Through of
// them, as many as LetThrough says once it is called); the others hear the server's greeting and
// then nothing, as from a server that takes its first log-in and stalls the rest, or reach the
// server Others (another machine answering under the address).
class TOneAtATimeRelay {
public:
  explicit TOneAtATimeRelay(uint16_t Target, uint16_t Others = 0, int Through = 1)
      : FTarget(Target), FOthers(Others), FThrough(Through) {
    FAccept = std::thread([this] {
      for (;;) {
        const int C = ::accept4(FListen.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (C < 0 || FStop) {
          if (C >= 0) ::close(C);
          return;
        }
        std::lock_guard<std::mutex> L(FLock);
        FServed.emplace_back([this, C] { Serve(C); });
      }
    });
  }
  ~TOneAtATimeRelay() {
    FStop = true;
    ::shutdown(FListen.Fd(), SHUT_RDWR);
    FAccept.join();
    for (std::thread& T : FServed)
      T.join();
  }
  uint16_t Port() const { return FListen.Port(); }
  int Stalled() const { return FStalled.load(); }
  void LetThrough(int Through) { FThrough = Through; }

private:
  void Serve(int C) {
    bool Pass = false;
    {
      std::lock_guard<std::mutex> L(FLock);
      Pass = FPassing < FThrough.load();
      if (Pass) ++FPassing;
    }
    const int T = ConnectTo(Pass || !FOthers ? FTarget : FOthers);
    const bool Relay = Pass || (FOthers && T >= 0);
    std::vector<char> Buf(65536);
    pollfd P[2] = {{C, POLLIN, 0}, {T, POLLIN, 0}};
    if (!Relay && T >= 0) {
      ++FStalled;
      // The greeting alone, then silence until the client gives up.
      std::string Greeting;
      char Ch = 0;
      while (Greeting.size() < 255 && ::recv(T, &Ch, 1, 0) == 1 && (Greeting += Ch, Ch != '\n')) {
      }
      ::send(C, Greeting.data(), Greeting.size(), MSG_NOSIGNAL);
      while (!FStop && ::poll(P, 1, 100) >= 0)
        if ((P[0].revents & (POLLIN | POLLHUP | POLLERR)) &&
            ::recv(C, Buf.data(), Buf.size(), 0) <= 0)
          break;
    }
    for (bool Open = Relay && T >= 0; Open && !FStop;) {
      const int R = ::poll(P, 2, 100);
      if (R < 0) break;
      for (int I = 0; I < 2 && Open && R > 0; ++I)
        if (P[I].revents) {
          const ssize_t N = ::recv(P[I].fd, Buf.data(), Buf.size(), 0);
          Open = N > 0 && ::send(P[1 - I].fd, Buf.data(), size_t(N), MSG_NOSIGNAL) == N;
        }
    }
    if (Pass) {
      std::lock_guard<std::mutex> L(FLock);
      --FPassing;
    }
    if (T >= 0) ::close(T);
    ::close(C);
  }
  static int ConnectTo(uint16_t Port) {
    const int T = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    A.sin_port = htons(Port);
    if (::connect(T, reinterpret_cast<sockaddr*>(&A), sizeof A) == 0) return T;
    ::close(T);
    return -1;
  }

  const uint16_t FTarget, FOthers;
  std::atomic<int> FThrough;
  peers::TLoopbackListener FListen;
  std::atomic<bool> FStop{false};
  std::atomic<int> FStalled{0};
  std::mutex FLock;
  int FPassing = 0;
  std::thread FAccept;
  std::vector<std::thread> FServed;
};

// Further connections to a server that stalls all but one after its
// greeting: the run copies everything over the one it has, within its
// time-outs, and a stop while they stall ends it within seconds.
TEST_F(SftpRuns, FurtherConnectionsThatStallNeitherHangNorFailTheRun) {
  const time_t T = time(nullptr) - 86400;
  SetTimeout(4);
  TOneAtATimeRelay Relay(Server->Port());
  const std::string Via = "sftp://" + Server->PasswordUser() + ":" + Server->Password() +
                          "@127.0.0.1:" + std::to_string(Relay.Port()) + Remote + "/";
  for (const bool Stop : {false, true}) {
    SCOPED_TRACE(Stop ? "stopped" : "whole run");
    const std::string Sub = Stop ? "stopped" : "whole";
    for (int N = 0; N < 30; ++N)
      Put(Dir + "/local/" + Sub + "/d" + std::to_string(N % 3) + "/f" + std::to_string(N) + ".txt",
          RandomBytes(size_t(300 + N), uint64_t(N + 3)), T - N);
    const std::string Name = Unique("sftp stalled " + Sub);
    ASSERT_EQ(Add(Name, {"/MODE=STANDARD", "L2R", "/LEFT=" + Dir + "/local/" + Sub + "/",
                         "/RIGHT=" + Side(Via + Sub + "/"), "/RightFTPSettings=SFTP:Flags=UTF8"})
                  .Exit,
              ecSuccess);
    const int StalledBefore = Relay.Stalled();
    TStartedApp App({"/INI=" + Ini, "/RUN=" + Name, "/ACCEPTSERVER"}, Home, Dir);
    const auto Start = std::chrono::steady_clock::now();
    if (Stop) {
      const auto Until = Start + std::chrono::seconds(30);
      while (Relay.Stalled() == StalledBefore && std::chrono::steady_clock::now() < Until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ASSERT_GT(Relay.Stalled(), StalledBefore);
      ASSERT_EQ(kill(App.Pid, SIGTERM), 0);
    }
    const int Exit = App.Wait(std::chrono::seconds(120));
    const auto Took = std::chrono::steady_clock::now() - Start;
    EXPECT_NE(Exit, -1) << App.Output << LogsText();
    if (Stop) {
      EXPECT_NE(Exit, ecSuccess) << App.Output << LogsText();
      EXPECT_LT(Took, std::chrono::seconds(10)) << App.Output << LogsText();
    } else {
      EXPECT_EQ(Exit, ecSuccess) << App.Output << LogsText();
      EXPECT_EQ(Differences(FilesBelow(Dir + "/local/" + Sub), FilesBelow(Remote + "/" + Sub)), "")
          << App.Output << LogsText();
      EXPECT_LT(Took, std::chrono::seconds(60)) << App.Output << LogsText();
    }
  }
}

// Further connections that reach another machine under the server's
// address: its key is not the one accepted, so none logs in there, and
// the run copies everything over the connection it has.
TEST_F(SftpRuns, FurtherConnectionsToAnotherKeyLogInNowhere) {
  const time_t T = time(nullptr) - 86400;
  SetTimeout(4);
  TSshServer Other(Dir + "/other");
  Other.WantPasswordAccount();
  std::string Error;
  ASSERT_TRUE(Other.Start(Error)) << Error;
  TOneAtATimeRelay Relay(Server->Port(), Other.Port());
  const std::string Via = "sftp://" + Server->PasswordUser() + ":" + Server->Password() +
                          "@127.0.0.1:" + std::to_string(Relay.Port()) + Remote + "/";
  for (int N = 0; N < 30; ++N)
    Put(Dir + "/local/d" + std::to_string(N % 3) + "/f" + std::to_string(N) + ".txt",
        RandomBytes(size_t(300 + N), uint64_t(N + 3)), T - N);
  const std::string Name = Unique("sftp other key");
  ASSERT_EQ(Add(Name, {"/MODE=STANDARD", "L2R", "/LEFT=" + Dir + "/local/", "/RIGHT=" + Side(Via),
                       "/RightFTPSettings=SFTP:Flags=UTF8"})
                .Exit,
            ecSuccess);
  const TAppRun Up = RunProfile(Name, true);
  const std::string Log = Other.Log();
  Other.Stop();
  EXPECT_EQ(Up.Exit, ecSuccess) << Up.Output << LogsText();
  EXPECT_EQ(Differences(FilesBelow(Dir + "/local"), FilesBelow(Remote)), "") << Up.Output;
  EXPECT_NE(Log.find("Connection from 127.0.0.1"), std::string::npos) << Log;
  EXPECT_EQ(Log.find("password for"), std::string::npos) << Log;
  EXPECT_EQ(Log.find("Postponed"), std::string::npos) << Log;
}

// The log-ins the server's log shows accepted.
size_t LogInsIn(const std::string& Log) {
  size_t N = 0;
  for (size_t At = 0; (At = Log.find("Accepted password for ", At)) != std::string::npos; ++At)
    ++N;
  return N;
}

// The scan's further threads log in beside the side's connection; once the
// scan ends their connections go on to the copiers instead of being
// closed: a new profile's run (two further scanning threads, three
// copiers) logs in for the side, for each scanning thread and at most once
// more for its third copier, where the copiers logging in themselves made
// six. No connection outlives the run.
TEST_F(SftpRuns, TheScansConnectionsGoOnToTheCopiers) {
  const time_t T = time(nullptr) - 86400;
  for (int N = 0; N < 120; ++N)
    Put(Dir + "/local/d" + std::to_string(N % 6) + "/f" + std::to_string(N) + ".txt",
        RandomBytes(size_t(300 + 7 * N), uint64_t(N + 5)), T - N);
  const std::string Name = Unique("sftp handed over");
  ASSERT_EQ(Add(Name, {"/MODE=STANDARD", "L2R", "/LEFT=" + Dir + "/local/", "/RIGHT=" + Side(Url()),
                       "/RightFTPSettings=SFTP:Flags=UTF8"})
                .Exit,
            ecSuccess);
  const size_t Before = Server->Log().size();
  const TAppRun Up = RunProfile(Name, true);
  const std::string Log = Server->Log().substr(Before);
  EXPECT_EQ(Up.Exit, ecSuccess) << Up.Output << LogsText() << Log;
  EXPECT_EQ(Differences(FilesBelow(Dir + "/local"), FilesBelow(Remote)), "")
      << Up.Output << LogsText();
  EXPECT_NE(Up.Output.find("Summary: 120 files copied, 0 deleted"), std::string::npos) << Up.Output;
  EXPECT_GE(LogInsIn(Log), 3u) << Log;
  EXPECT_LE(LogInsIn(Log), 4u) << Log;
  const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (Server->SessionProcesses() > 0 && std::chrono::steady_clock::now() < End)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(Server->SessionProcesses(), 0u) << Log;
}

// A stop while further connections log in (the server stalls them after
// its greeting): during the scan, whose further threads' connections are
// to go on to the copiers, and during the copying, while the one more the
// copiers need logs in. The run ends within seconds, not as one that did
// everything; each new file on the server is whole or not there, no work
// file is left by the stop during the scan, and no connection outlives the
// run. The next run, with the server taking every connection, leaves the
// files there as here and no work file.
TEST_F(SftpRuns, AStopWhileFurtherConnectionsLogInLeavesEachFileWholeOrAbsent) {
  const time_t T = time(nullptr) - 86400;
  SetTimeout(4);
  struct TCase {
    const char* Sub;
    // The connections the server takes at a time: the side's alone, or it
    // and the two of the scan's further threads.
    int Through;
  };
  for (const TCase C : {TCase{"scan", 1}, TCase{"copying", 3}}) {
    SCOPED_TRACE(C.Sub);
    const std::string Sub = C.Sub;
    TOneAtATimeRelay Relay(Server->Port(), 0, C.Through);
    const std::string Via = "sftp://" + Server->PasswordUser() + ":" + Server->Password() +
                            "@127.0.0.1:" + std::to_string(Relay.Port()) + Remote + "/";
    for (int N = 0; N < 1200; ++N)
      Put(Dir + "/local/" + Sub + "/d" + std::to_string(N % 12) + "/f" + std::to_string(N) + ".txt",
          RandomBytes(size_t(500 + N), uint64_t(N + 11)), T - N);
    std::filesystem::create_directories(Remote + "/" + Sub);
    OwnAll(Remote);
    const std::string Name = Unique("sftp stop connecting " + Sub);
    ASSERT_EQ(Add(Name, {"/MODE=STANDARD", "L2R", "/LEFT=" + Dir + "/local/" + Sub + "/",
                         "/RIGHT=" + Side(Via + Sub + "/"), "/RightFTPSettings=SFTP:Flags=UTF8"})
                  .Exit,
              ecSuccess);
    TStartedApp App({"/INI=" + Ini, "/RUN=" + Name, "/ACCEPTSERVER"}, Home, Dir);
    const auto Until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Relay.Stalled() == 0 && std::chrono::steady_clock::now() < Until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GT(Relay.Stalled(), 0);
    ASSERT_EQ(kill(App.Pid, SIGTERM), 0);
    const auto Stopped = std::chrono::steady_clock::now();
    const int Exit = App.Wait(std::chrono::seconds(60));
    EXPECT_LT(std::chrono::steady_clock::now() - Stopped, std::chrono::seconds(10))
        << App.Output << LogsText();
    EXPECT_NE(Exit, -1) << App.Output << LogsText();
    EXPECT_NE(Exit, ecSuccess) << App.Output << LogsText();
    // The server's sessions may still finish what reached them.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto Local = FilesBelow(Dir + "/local/" + Sub);
    size_t Missing = 0;
    for (const auto& [File, What] : Local)
      Missing += What != "dir" && !std::filesystem::exists(Remote + "/" + Sub + "/" + File);
    EXPECT_GT(Missing, 0u) << "the run ended before it was stopped\n" << App.Output;
    for (const auto& [File, What] : FilesBelow(Remote + "/" + Sub)) {
      // A window broken off in flight leaves its work files to the next run.
      if (File.find(".~qv") != std::string::npos && C.Through > 1) continue;
      const auto It = Local.find(File);
      EXPECT_TRUE(It != Local.end() && It->second == What) << File << "\n" << App.Output;
    }
    const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Server->SessionProcesses() > 0 && std::chrono::steady_clock::now() < End)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(Server->SessionProcesses(), 0u);
    Relay.LetThrough(100);
    const TAppRun Again = RunProfile(Name);
    EXPECT_EQ(Again.Exit, ecSuccess) << Again.Output << LogsText();
    EXPECT_EQ(Differences(Local, FilesBelow(Remote + "/" + Sub)), "") << Again.Output;
  }
}

// Both copies edited to the same size, both within one second after the
// record: the listing cannot tell them apart, their bytes do, and neither
// edit is lost in this run or the next.
TEST_F(SftpRuns, TwoEditsOfOneSizeWithinOneSecondAreNoSync) {
  const time_t T = time(nullptr) - 86400;
  Put(Dir + "/local/a.txt", "recorded", T);
  const std::string Name = Unique("sftp same second");
  ASSERT_EQ(Add(Name, {"/MODE=RAVELMARK", "/LEFT=" + Dir + "/local/", "/RIGHT=" + Side(Url()),
                       "/RightFTPSettings=SFTP:Flags=UTF8", "L2R", "R2L",
                       "/DateConflictAction=dcaNothing"})
                .Exit,
            ecSuccess);
  const TAppRun First = RunProfile(Name, true);
  ASSERT_EQ(ReadFileText(Remote + "/a.txt"), "recorded") << First.Output << LogsText();
  Put(Remote + "/a.txt", "SERVER's", T + 100);
  OwnAll(Remote);
  // Local: the same second as the server's copy, a fraction later.
  ASSERT_TRUE(WriteFileText(Dir + "/local/a.txt", "edited.."));
  const timespec Times[2] = {{T + 100, 600000000}, {T + 100, 600000000}};
  ASSERT_EQ(utimensat(AT_FDCWD, (Dir + "/local/a.txt").c_str(), Times, 0), 0);
  const TAppRun Second = RunProfile(Name);
  EXPECT_EQ(ReadFileText(Remote + "/a.txt"), "SERVER's") << Second.Output << LogsText();
  EXPECT_EQ(ReadFileText(Dir + "/local/a.txt"), "edited..") << Second.Output << LogsText();
  // The next edit on one side replaces nothing of the other's.
  Put(Dir + "/local/a.txt", "edited again, longer", T + 200);
  const TAppRun Third = RunProfile(Name);
  EXPECT_EQ(ReadFileText(Remote + "/a.txt"), "SERVER's") << Third.Output << LogsText();
}

} // namespace
