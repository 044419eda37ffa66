// The built-in rsync definitions: their command lines, what they refuse,
// and batches copied for real by rsync, over SSH to the test's own sshd
// (key log-in, the server's key from known_hosts only) and to an rsync
// daemon of the test's own (its password answered at its prompt).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "SshShare.h"
#include "SyncExternalTool.h"
#include "TestSupport.h"
#include "peers/RsyncServers.h"
#include "peers/ServerFixture.h"
#include "peers/SshServers.h"

namespace {

namespace fs = std::filesystem;

// Names a shell, a remote shell or rsync's patterns would read as more.
const char* const OddNames[] = {"plain.txt",       "two words.txt", "-leading-dash", "quo\"te'd",
                                "$HOME and $(id)", "star*?[x]",     "semi;colon",    "back`id`tick",
                                "new\nline",       "Grüße 日本.txt"};

// The calls of rsync a manager's log names.
size_t CallsIn(const std::string& Logged) {
  size_t N = 0;
  for (size_t At = 0; (At = Logged.find("Ausgeführt /usr/bin/rsync", At)) != std::string::npos;
       ++At)
    ++N;
  return N;
}

TRsyncParameters Ssh() {
  TRsyncParameters P;
  P.UseSSH = true;
  P.RsyncPath = u"/usr/bin/rsync";
  P.Port = u"2222";
  P.User = u"me";
  P.Host = u"example.org";
  P.KnownHostsFile = u"/home/me/.ssh/known_hosts";
  P.PrivateKeyFile = u"/keys/it's mine";
  P.Password = u"never on a line";
  return P;
}

TEST(RsyncDefinition, TheCommandLinesPassNamesInAListAndPathsProtected) {
  TExternalToolFiles F;
  F.From = {u"/src/dir/a b", u"/src/dir/-c"};
  F.To = {u"sftp://me@example.org:2222/dst/sub dir/a b",
          u"sftp://me@example.org:2222/dst/sub dir/-c"};
  F.Vars[0] = u"me";
  F.Vars[1] = u"example.org";
  F.FromBase = u"/src/";
  F.ToBase = u"sftp://me@example.org:2222/dst/";
  F.ListFile = u"/tmp/list";
  const TExternalToolDefinition D = RsyncDefinition(Ssh());
  EXPECT_EQ(D.FilesPerInvoke, 100);
  EXPECT_EQ(D.Attempts, 2);
  EXPECT_FALSE(D.FallBack);
  EXPECT_EQ(D.MaxFailures, INT32_MAX);
  EXPECT_EQ(D.SecondsPerFile, 30);
  EXPECT_EQ(D.SecondsPer100MB, 10000);
  ASSERT_EQ(D.Prompts.size(), 1u);
  EXPECT_EQ(D.Prompts[0], u"Password:");
  const std::vector<std::string> Up = ExternalToolArguments(D.WordsL2R, F);
  const std::vector<std::string> Want{
      "/usr/bin/rsync",
      "-t",
      "--no-perms",
      "--no-owner",
      "--no-group",
      "-H",
      "--chmod=u+w",
      "-v",
      "-v",
      "--stats",
      "--progress",
      "--rsh=ssh -o PasswordAuthentication=no -o KbdInteractiveAuthentication=no -o BatchMode=yes "
      "-o StrictHostKeyChecking=yes -o UserKnownHostsFile='/home/me/.ssh/known_hosts' -o "
      "IdentitiesOnly=yes -i '/keys/it''s mine' -p 2222",
      "-s",
      "-I",
      "--from0",
      "--no-implied-dirs",
      "--files-from=/tmp/list",
      "--",
      "/src/",
      "me@example.org:/dst/"};
  EXPECT_EQ(Up, Want);
  for (const std::string& A : Up)
    EXPECT_EQ(A.find("never on a line"), std::string::npos) << A;
  // The daemon: "::", the module path without its leading "/", the port
  // given; a download names each file by its path below the base marked
  // by "/./", its pattern characters escaped (the daemon sends nothing of
  // a list), and writes into the local base folder.
  TRsyncParameters P = Ssh();
  P.UseSSH = false;
  P.Port = u"8873";
  const TExternalToolDefinition Dm = RsyncDefinition(P);
  TExternalToolFiles G;
  G.From = {u"rsync://me@example.org/mod/./dir/x", u"rsync://me@example.org/mod/./dir/st*r\\b"};
  G.To = {u"/local/dir/x", u"/local/dir/st*r\\b"};
  G.FromBase = u"rsync://me@example.org/mod/";
  G.ToBase = u"/local/";
  G.Vars[0] = u"me";
  G.Vars[1] = u"example.org";
  G.ListFile = u"/tmp/list";
  G.POSIXFoldersWithoutLeadingSlash = Dm.POSIXFoldersWithoutLeadingSlash;
  const std::vector<std::string> Down = ExternalToolArguments(Dm.WordsR2L, G);
  ASSERT_GE(Down.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(Down.end() - 5, Down.end()),
            (std::vector<std::string>{"-R", "--", "me@example.org::mod/./dir/x",
                                      "me@example.org::mod/./dir/st\\*r\\\\b", "/local/"}));
  EXPECT_EQ(std::find_if(Down.begin(), Down.end(),
                         [](const std::string& A) { return A.rfind("--files-from", 0) == 0; }),
            Down.end());
  EXPECT_NE(std::find(Down.begin(), Down.end(), "--port=8873"), Down.end());
  EXPECT_EQ(std::find_if(Down.begin(), Down.end(),
                         [](const std::string& A) { return A.rfind("--rsh", 0) == 0; }),
            Down.end());
  // The left side remote: uploads go right to left.
  P.LeftIsRemote = true;
  P.RightIsRemote = false;
  const TExternalToolDefinition Left = RsyncDefinition(P);
  F.POSIXFoldersWithoutLeadingSlash = true;
  EXPECT_EQ(ExternalToolArguments(Left.WordsR2L, F).back(), "me@example.org::dst/");
}

// With the run's share the calls name its socket, which lives in a folder
// of the share's own (the user's alone) below the runtime folder, after
// every option of an unshared call; the same server's calls share one
// socket, another server gets its own, and the folder goes with the share.
TEST(RsyncDefinition, SharedCallsNameTheRunsOwnSocketAfterEveryCheck) {
  const std::string Unshared = [] {
    for (const std::string& A :
         ExternalToolArguments(RsyncDefinition(Ssh()).WordsL2R, TExternalToolFiles()))
      if (A.rfind("--rsh=", 0) == 0) return A;
    return std::string();
  }();
  auto Share = std::make_shared<TSshShare>();
  TRsyncParameters P = Ssh();
  P.Share = Share;
  const TExternalToolDefinition D = RsyncDefinition(P);
  EXPECT_TRUE(D.BeforeCall);
  const std::string Folder = Share->Folder();
  ASSERT_FALSE(Folder.empty());
  EXPECT_EQ(fs::path(Folder).parent_path(), fs::path(std::getenv("XDG_RUNTIME_DIR")));
  struct stat St {};
  ASSERT_EQ(lstat(Folder.c_str(), &St), 0);
  EXPECT_TRUE(S_ISDIR(St.st_mode));
  EXPECT_EQ(St.st_mode & 0777, 0700u);
  EXPECT_EQ(St.st_uid, geteuid());
  const std::string Socket = Folder + "/m0";
  const std::vector<std::string> Up = ExternalToolArguments(D.WordsL2R, TExternalToolFiles());
  EXPECT_NE(std::find(Up.begin(), Up.end(),
                      Unshared + " -o ControlMaster=no -o ControlPath='" + Socket + "'"),
            Up.end());
  EXPECT_EQ(Share->SocketFor({"-p", "2222"}, "me@example.org"), Folder + "/m1");
  TExternalToolFiles Listed;
  Listed.From = {u"sftp://me@example.org:2222/dst/"};
  EXPECT_EQ(ExternalToolArguments(RsyncDefinition(P).WordsList, Listed),
            ExternalToolArguments(D.WordsList, Listed));
  // A second run's share is a folder of its own.
  TSshShare Other;
  EXPECT_NE(Other.SocketFor({"-p", "2222"}, "me@example.org").rfind(Folder, 0), 0u);
  Share->Close();
  EXPECT_FALSE(fs::exists(Folder));
  EXPECT_EQ(Share->SocketFor({"-p", "2222"}, "me@example.org"), "");
  const std::vector<std::string> After =
      ExternalToolArguments(RsyncDefinition(P).WordsL2R, TExternalToolFiles());
  EXPECT_NE(std::find(After.begin(), After.end(), Unshared), After.end());
}

TEST(RsyncDefinition, WhatCannotBeOneNameOrOneSideIsRefused) {
  struct TCase {
    const char* What;
    void (*Change)(TRsyncParameters&);
    const char16_t* Message;
  };
  const TCase Cases[] = {
      {"both sides remote", [](TRsyncParameters& P) { P.LeftIsRemote = P.RightIsRemote = true; },
       u"When using RSync, only one side can be RSync"},
      {"no port over SSH", [](TRsyncParameters& P) { P.Port.clear(); },
       u"Rsync: no port given for the SSH connection"},
      {"port no number", [](TRsyncParameters& P) { P.Port = u"22 -oX"; }, u"Rsync: the port"},
      {"host an option", [](TRsyncParameters& P) { P.Host = u"-oProxyCommand=id"; },
       u"Rsync: the user or host"},
      {"host with a blank", [](TRsyncParameters& P) { P.Host = u"a b"; },
       u"Rsync: the user or host"},
      {"user with a host", [](TRsyncParameters& P) { P.User = u"me@other"; },
       u"Rsync: the user or host"},
      {"no host", [](TRsyncParameters& P) { P.Host.clear(); }, u"Rsync: the user or host"},
  };
  for (const TCase& C : Cases) {
    TRsyncParameters P = Ssh();
    C.Change(P);
    try {
      (void)RsyncDefinition(P);
      ADD_FAILURE() << C.What;
    } catch (const Exception& E) {
      EXPECT_EQ(E.Message().find(C.Message), 0u) << C.What << ": " << UTF8Encode(E.Message());
    }
  }
}

// The queued files of a test, copied by the manager of a definition.
class RsyncBatches : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(::access("/usr/bin/rsync", X_OK), 0) << "rsync is needed";
    fs::create_directories(T.File("local"));
  }
  TExternalToolManager::TCopy Copy(const std::string& From, const std::string& To, bool L2R,
                                   const std::string& DestFolder, const std::string& User) {
    TExternalToolManager::TCopy C;
    C.From = FromNative(From);
    C.To = FromNative(To);
    C.L2R = L2R;
    C.Size = int64_t(fs::file_size(L2R ? From : SourceOnServer(From)));
    C.Vars[0] = FromNative(User);
    C.Vars[1] = u"127.0.0.1";
    // The server's files are this machine's: sizes are read there.
    C.DestSize = [DestFolder](const UnicodeString& P) -> int64_t {
      const std::string N = Native(P);
      std::error_code Ec;
      const auto S = fs::file_size(DestFolder + N.substr(N.rfind('/')), Ec);
      return Ec ? -1 : int64_t(S);
    };
    C.Log = [this](const UnicodeString& L) { Logged += UTF8Encode(L) + "\n"; };
    return C;
  }
  std::string SourceOnServer(const std::string& Url) const {
    return ServerFolder + Url.substr(Url.rfind('/'));
  }
  size_t Calls() const { return CallsIn(Logged); }
  // Up: the local files to ServerFolder/up; down: ServerFolder/down's to
  // the local folder "down". One batch each, at the flush.
  void UpAndDown(TExternalToolManager& M, const std::string& Url, const std::string& User) {
    const std::string Up = ServerFolder + "/up", Down = ServerFolder + "/down";
    fs::create_directories(Up);
    fs::create_directories(Down);
    fs::create_directories(T.File("down"));
    // A name the patterns of "star*?[x]" would match: not queued, not sent.
    WriteFileText(T.File("local/starabx"), "not queued");
    WriteFileText(Down + "/starabx", "not queued");
    bool Others = false;
    int N = 0;
    for (const char* Name : OddNames) {
      ++N;
      WriteFileText(T.File(std::string("local/") + Name), std::string(Name) + std::to_string(N));
      WriteFileText(Down + "/" + Name, std::string(N * 1000, 'd'));
      EXPECT_EQ(M.CopyFile(
                    Copy(T.File(std::string("local/") + Name), Url + "/up/" + Name, true, Up, User),
                    Others),
                0)
          << Name;
    }
    ServerFolder = Down;
    for (const char* Name : OddNames)
      EXPECT_EQ(M.CopyFile(Copy(Url + "/down/" + Name, T.File(std::string("down/") + Name), false,
                                T.File("down"), User),
                           Others),
                0)
          << Name;
    ServerFolder = fs::path(Down).parent_path().string();
    EXPECT_EQ(Calls(), 0u) << Logged;
    EXPECT_EQ(M.CopyRemainingFiles(nullptr, nullptr), 0) << Logged;
    EXPECT_FALSE(Others);
    EXPECT_EQ(Calls(), 2u) << Logged;
    N = 0;
    for (const char* Name : OddNames) {
      ++N;
      EXPECT_EQ(ReadFileText(Up + "/" + Name), std::string(Name) + std::to_string(N)) << Name;
      EXPECT_EQ(ReadFileText(T.File(std::string("down/") + Name)), std::string(N * 1000, 'd'))
          << Name;
    }
    EXPECT_FALSE(fs::exists(Up + "/starabx")) << Logged;
    EXPECT_FALSE(fs::exists(T.File("down/starabx"))) << Logged;
  }

  TempDir T{"qvrsync"};
  std::string ServerFolder;
  std::string Logged;
};

TEST_F(RsyncBatches, OverSshWithTheKeyAndAKnownServerEveryNameArrivesUnchanged) {
  ASSERT_EQ(chmod(T.path().c_str(), 0755), 0);
  peers::TSshServer Server(T.File("server"));
  std::string Error;
  ASSERT_TRUE(Server.Start(Error)) << Error;
  ServerFolder = Server.Data();
  WriteFileText(T.File("known_hosts"), "[127.0.0.1]:" + std::to_string(Server.Port()) + " " +
                                           ReadFileText(Server.HostKeyPub("ed25519")));
  TRsyncParameters P;
  P.RsyncPath = u"/usr/bin/rsync";
  P.Port = IntToStr(int64_t(Server.Port()));
  P.User = FromNative(Server.KeyUser());
  P.Host = u"127.0.0.1";
  P.KnownHostsFile = FromNative(T.File("known_hosts"));
  P.PrivateKeyFile = FromNative(Server.ClientKey());
  const std::string Url =
      "sftp://" + Server.KeyUser() + "@127.0.0.1:" + std::to_string(Server.Port()) + Server.Data();
  {
    TExternalToolManager M("rsync_ssh_internal", RsyncDefinition(P));
    UpAndDown(M, Url, Server.KeyUser());
  }
  // A server whose key the known hosts lack gets nothing.
  WriteFileText(T.File("known_hosts"), "");
  Logged.clear();
  TExternalToolManager M("rsync_ssh_internal", RsyncDefinition(P));
  WriteFileText(T.File("local/unknown.txt"), "for nobody");
  bool Others = false;
  const int64_t R = M.CopyFile(Copy(T.File("local/unknown.txt"), Url + "/up/unknown.txt", true,
                                    Server.Data() + "/up", Server.KeyUser()),
                               Others);
  EXPECT_EQ(R, 0) << "only queued";
  EXPECT_NE(M.CopyRemainingFiles(nullptr, nullptr), 0);
  EXPECT_FALSE(fs::exists(Server.Data() + "/up/unknown.txt"));
  EXPECT_NE(Logged.find("Host key verification failed"), std::string::npos) << Logged;
}

TEST_F(RsyncBatches, ToADaemonThePasswordIsAnsweredAtItsPromptAndNeverShown) {
  ServerFolder = T.File("module");
  fs::create_directories(ServerFolder);
  const std::string Password = "it's $ecret";
  WriteFileText(T.File("secrets"), "tester:" + Password + "\n");
  ASSERT_EQ(chmod(T.File("secrets").c_str(), 0600), 0);
  const uint16_t Port = peers::FreeLocalPort();
  WriteFileText(T.File("rsyncd.conf"),
                "pid file = " + T.File("rsyncd.pid") +
                    "\nuse chroot = no\nuid = " + std::to_string(getuid()) +
                    "\ngid = " + std::to_string(getgid()) + "\n[mod]\npath = " + ServerFolder +
                    "\nread only = no\nauth users = tester\nsecrets file = " + T.File("secrets") +
                    "\n");
  peers::TServerProcess Daemon;
  std::string Error;
  ASSERT_TRUE(Daemon.Start({"/usr/bin/rsync", "--daemon", "--no-detach", "--address=127.0.0.1",
                            "--port=" + std::to_string(Port), "--config=" + T.File("rsyncd.conf")},
                           {}, T.File("rsyncd.log"), Port, Error))
      << Error;
  TRsyncParameters P;
  P.UseSSH = false;
  P.RsyncPath = u"/usr/bin/rsync";
  P.Port = IntToStr(int64_t(Port));
  P.User = u"tester";
  P.Host = u"127.0.0.1";
  P.Password = FromNative(Password);
  TExternalToolManager M("rsync_direct_internal", RsyncDefinition(P));
  UpAndDown(M, "rsync://tester@127.0.0.1/mod", "tester");
  EXPECT_NE(Logged.find("Reply to \"Password:\" sent."), std::string::npos) << Logged;
  EXPECT_EQ(Logged.find("ecret"), std::string::npos) << Logged;
}

// Files of one base in many folders to a daemon: what each call copied is
// checked by a listing of its folders, one for the calls of up to a
// thousand files (each listing is a connection and log-in); a file that
// does not verify is called again and then taken back by name, every other
// file is confirmed, the one that ran a call as well. A call that fails
// fails its files at once.
class RsyncChecks : public ::testing::Test {
protected:
  void SetUp() override {
    for (const char* D : {"d0", "d1", "d2", "d3", "d4"})
      fs::create_directories(T.File(std::string("local/") + D));
    fs::create_directories(T.File("daemon"));
    std::string Error;
    ASSERT_TRUE(Daemon.Start(Error)) << Error;
    fs::create_directories(Daemon.Data() + "/base");
    // The start's look at the port is a connection the daemon logs late.
    for (int I = 0; I < 100 && Daemon.Connections() < 1; ++I)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  TRsyncParameters Parameters(const std::string& Password) const {
    TRsyncParameters P;
    P.UseSSH = false;
    P.RsyncPath = u"/usr/bin/rsync";
    P.Port = IntToStr(int64_t(Daemon.Port()));
    P.User = FromNative(peers::TRsyncDaemon::User());
    P.Host = u"127.0.0.1";
    P.Password = FromNative(Password);
    return P;
  }
  // The file Rel below the local base, queued for the module's "base";
  // Size is what the run says it holds.
  TExternalToolManager::TCopy Copy(const std::string& Rel, int64_t Size) {
    TExternalToolManager::TCopy C;
    C.FromBase = FromNative(T.File("local") + "/");
    C.ToBase = FromNative(Url + "/");
    C.From = C.FromBase + FromNative(Rel);
    C.To = C.ToBase + FromNative(Rel);
    C.Size = Size;
    C.Vars[0] = FromNative(peers::TRsyncDaemon::User());
    C.Vars[1] = u"127.0.0.1";
    const std::string Served = Daemon.Data() + "/base/";
    C.DestSize = [Served, Rel](const UnicodeString&) -> int64_t {
      std::error_code Ec;
      const auto S = fs::file_size(Served + Rel, Ec);
      return Ec ? -1 : int64_t(S);
    };
    // No folder listing of the side's own: the tool's listing checks.
    C.DestFolderSizes = [](const UnicodeString&, std::map<UnicodeString, int64_t>&) {
      return false;
    };
    C.Log = [this](const UnicodeString& L) { Logged += UTF8Encode(L) + "\n"; };
    C.Confirmed = [this, Rel] { Confirmed.push_back(Rel); };
    C.TakenBack = [this, Rel](int64_t Code) { TakenBack[Rel] = Code; };
    C.Failed = [this] { ++Failed; };
    return C;
  }
  size_t Calls() const { return CallsIn(Logged); }
  static std::string Name(int N) {
    return "d" + std::to_string(N % 5) + "/f" + std::to_string(N / 5) + ".dat";
  }
  static std::string Text(int N) { return std::string(size_t(20 + N % 13), 'c'); }

  TempDir T{"qvrsyncchecks"};
  peers::TRsyncDaemon Daemon{T.File("daemon")};
  const std::string Url = "rsync://" + peers::TRsyncDaemon::User() + "@127.0.0.1/mod/base";
  std::string Logged;
  std::vector<std::string> Confirmed;
  std::map<std::string, int64_t> TakenBack;
  int Failed = 0;
};

TEST_F(RsyncChecks, TheCallsOfManyFilesAreCheckedByOneListing) {
  TExternalToolManager M("rsync_direct_internal",
                         RsyncDefinition(Parameters(peers::TRsyncDaemon::Password())));
  const int Files = 250;
  const int Before = Daemon.Connections();
  bool Others = false;
  for (int N = 0; N < Files; ++N) {
    const std::string Rel = Name(N);
    WriteFileText(T.File("local/" + Rel), Text(N));
    EXPECT_EQ(M.CopyFile(Copy(Rel, int64_t(Text(N).size())), Others), 0) << Rel;
    // The file that ran a call waits for its check with the others.
    EXPECT_TRUE(M.LastWasQueued()) << Rel;
  }
  EXPECT_EQ(Calls(), 2u) << Logged;
  EXPECT_EQ(Daemon.Connections() - Before, 2) << Logged;
  EXPECT_EQ(M.Queued(true), size_t(Files));
  EXPECT_TRUE(Confirmed.empty());
  EXPECT_EQ(M.CopyRemainingFiles(nullptr, nullptr), 0) << Logged;
  EXPECT_FALSE(Others);
  EXPECT_EQ(M.Queued(true), 0u);
  // The last call and one listing for the three.
  EXPECT_EQ(Calls(), 3u) << Logged;
  EXPECT_EQ(Daemon.Connections() - Before, 4) << Logged;
  EXPECT_TRUE(TakenBack.empty()) << Logged;
  EXPECT_EQ(Failed, 0);
  EXPECT_EQ(Confirmed.size(), size_t(Files));
  for (int N = 0; N < Files; ++N)
    EXPECT_EQ(ReadFileText(Daemon.Data() + "/base/" + Name(N)), Text(N)) << Name(N);
}

TEST_F(RsyncChecks, AFileThatDoesNotVerifyIsCalledAgainAndTakenBack_Slow) {
  TExternalToolManager M("rsync_direct_internal",
                         RsyncDefinition(Parameters(peers::TRsyncDaemon::Password())));
  const int Files = 150;
  const std::string Wrong = Name(7);
  bool Others = false;
  for (int N = 0; N < Files; ++N) {
    WriteFileText(T.File("local/" + Name(N)), Text(N));
    // The run took it for a file of another size: it never verifies.
    const int64_t Size = int64_t(Text(N).size()) + (Name(N) == Wrong ? 1 : 0);
    EXPECT_EQ(M.CopyFile(Copy(Name(N), Size), Others), 0) << Name(N);
  }
  EXPECT_EQ(M.CopyRemainingFiles(nullptr, nullptr), 13) << Logged;
  EXPECT_FALSE(Others);
  // Two calls and the wrong file's second one.
  EXPECT_EQ(Calls(), 3u) << Logged;
  EXPECT_EQ(TakenBack, (std::map<std::string, int64_t>{{Wrong, 13}})) << Logged;
  EXPECT_EQ(Failed, 1);
  EXPECT_EQ(Confirmed.size(), size_t(Files - 1));
  EXPECT_EQ(std::count(Confirmed.begin(), Confirmed.end(), Wrong), 0);
  EXPECT_NE(Logged.find("Destination file verification failed for"), std::string::npos) << Logged;
  for (int N = 0; N < Files; ++N)
    EXPECT_EQ(ReadFileText(Daemon.Data() + "/base/" + Name(N)), Text(N)) << Name(N);
}

TEST_F(RsyncChecks, ACallThatFailsFailsItsFilesAtOnce) {
  TExternalToolManager M("rsync_direct_internal", RsyncDefinition(Parameters("not the password")));
  bool Others = false;
  int64_t Last = 0;
  for (int N = 0; N < 100; ++N) {
    const std::string Rel = "d" + std::to_string(N % 5) + "/g" + std::to_string(N) + ".dat";
    WriteFileText(T.File("local/" + Rel), "never sent");
    Last = M.CopyFile(Copy(Rel, 10), Others);
  }
  EXPECT_NE(Last, 0) << Logged;
  EXPECT_FALSE(M.LastWasQueued());
  EXPECT_EQ(M.Queued(true), 0u);
  EXPECT_EQ(TakenBack.size(), 99u) << Logged;
  EXPECT_EQ(Failed, 100);
  EXPECT_TRUE(Confirmed.empty());
  EXPECT_EQ(M.CopyRemainingFiles(nullptr, nullptr), 0);
  EXPECT_FALSE(fs::exists(Daemon.Data() + "/base/d0"));
}

} // namespace
