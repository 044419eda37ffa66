// The rsync sides under the contract every side keeps: 14 to a module of an
// rsync daemon of the test's own, and 13 over SSH to the tests' sshd, each
// listed through the program's own rsync hook. The side only lists: what
// it refuses by design is named below with its reason.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "DozeRARTraverser.h"
#include "ProgramSides.h"
#include "SyncExternalTool.h"
#include "peers/RsyncServers.h"
#include "peers/SshServers.h"
#include "protocols/TraverserContract.h"

namespace {

std::string FreshName() {
  static std::atomic<int> Count{0};
  return "case" + std::to_string(++Count);
}

// One daemon for the program, serving as nobody when the tests run as root
// (root would be refused no folder).
struct TDaemon {
  TempDir Dir{"qvrsyncside"};
  peers::TRsyncDaemon Daemon{Dir.path() + "/daemon"};
  std::string Error;
  bool Up = false;
  TDaemon() {
    ::chmod(Dir.path().c_str(), 0755);
    std::filesystem::create_directories(Dir.path() + "/daemon");
    ::chmod((Dir.path() + "/daemon").c_str(), 0755);
    if (::geteuid() == 0) Daemon.ServeAs(65534, 65534);
    Up = Daemon.Start(Error);
  }
  ~TDaemon() { Daemon.Stop(); }
};

struct TSsh {
  TempDir Dir{"qvrsyncssh"};
  peers::TSshServer Server{Dir.path() + "/sshd"};
  std::string Error;
  bool Up = false;
  TSsh() {
    ::chmod(Dir.path().c_str(), 0755);
    Up = Server.Start(Error);
    // The user's known hosts, in a home of the tests' own.
    std::filesystem::create_directories(Home() + "/.ssh");
    if (Up)
      WriteFileText(Home() + "/.ssh/known_hosts", "[127.0.0.1]:" + std::to_string(Server.Port()) +
                                                      " " +
                                                      ReadFileText(Server.HostKeyPub("ed25519")));
  }
  ~TSsh() { Server.Stop(); }
  std::string Home() const { return Dir.path() + "/home"; }
};

// The rsync side's traverser, as the program makes it from its registry.
struct TRsyncContractSide : TContractSide {
  std::optional<std::string> OldHome;
  bool SetHome = false;

  explicit TRsyncContractSide(bool Ssh) {
    RegisterProgramSides();
    Local = false;
    TFTPSettings S;
    S.FTPFlags = 1;
    std::string User, Password, Where;
    if (Ssh) {
      static TSsh Server;
      if (!Server.Up) throw std::runtime_error("sshd: " + Server.Error);
      Disk = Server.Server.Data() + "/" + FreshName();
      std::filesystem::create_directories(Disk);
      S.FTPMethod = 13;
      S.sCertificateName = "rsyncside";
      const UnicodeString Key = FromNative(Server.Server.ClientKey());
      UseRsyncKeyLookup([Key](const UnicodeString& Name) {
        return Name == u"rsyncside" ? Key : UnicodeString();
      });
      if (const char* H = getenv("HOME")) OldHome = H;
      setenv("HOME", Server.Home().c_str(), 1);
      SetHome = true;
      User = Server.Server.KeyUser();
      Where = "127.0.0.1:" + std::to_string(Server.Server.Port()) + Disk;
    } else {
      static TDaemon D;
      if (!D.Up) throw std::runtime_error("rsync daemon: " + D.Error);
      const std::string Name = FreshName();
      Disk = D.Daemon.Data() + "/" + Name;
      std::filesystem::create_directories(Disk);
      S.FTPMethod = 14;
      User = peers::TRsyncDaemon::User();
      Password = peers::TRsyncDaemon::Password();
      Where = "127.0.0.1:" + std::to_string(D.Daemon.Port()) + "/" + peers::TRsyncDaemon::Module() +
              "/" + Name;
    }
    Base = FromNative("rsync://" + Where);
    Settings = S;
    const TSideRegistration* Reg = FindSide(SideKindOf(Base, S));
    if (!Reg) throw std::runtime_error("the rsync side is not registered");
    Trav.reset(Reg->Make(S, TRemoteRunHooks{}, true));
    Trav->BasePath = Base;
    auto* F = dynamic_cast<tQVFTPFolderTraverse*>(Trav.get());
    if (!F) throw std::runtime_error("the rsync side made no remote traverser");
    F->SetLogin(User, Password);
  }
  ~TRsyncContractSide() override {
    Trav.reset();
    if (!SetHome) return;
    if (OldHome)
      setenv("HOME", OldHome->c_str(), 1);
    else
      unsetenv("HOME");
  }
  // The daemon reads as nobody: what the back door makes is readable.
  std::string WithRefused(const std::string& Rel,
                          const std::function<std::string()>& Body) override {
    const std::string P = OnDisk(Rel);
    if (::chmod(P.c_str(), 0) != 0) return "chmod failed";
    std::string R = Body();
    if (::chmod(P.c_str(), 0755) != 0) R += "chmod back failed";
    return R;
  }
};

std::unique_ptr<TContractSide> MakeDaemonSide() {
  return std::make_unique<TRsyncContractSide>(false);
}
std::unique_ptr<TContractSide> MakeSshSide() {
  return std::make_unique<TRsyncContractSide>(true);
}

// What the side refuses by design: contents move only through the
// copier's rsync tool, which makes a file's folders and sets its time as it
// copies it; nothing is deleted, renamed or made alone.
std::map<std::string, std::string> RsyncCannot(bool Ssh) {
  const std::string Copier = "contents move only through the copier's rsync tool, never the side";
  std::map<std::string, std::string> M = {
      {"Delete", "the rsync side deletes nothing"},
      {"MakeAndRemoveFolders", "folders are made only by the files rsync copies into them"},
      {"TimeStamps", "a time is set only by rsync as it copies the file"},
      {"NamesAreBytes", "its last part deletes (RsyncSideNames checks the rest)"},
      {"Read", Copier},
      {"WriteCommits", Copier},
      {"AbortedWriteKeepsOldContent", Copier},
      {"EmptyFile", Copier},
      {"RefusedTransfer", Copier},
      {"TransfersKeepNameBytes", Copier},
      {"FullSide", Copier},
  };
  if (Ssh && ::geteuid() == 0)
    M["RefusedListing"] = "the SSH server's key user is root here, whom no folder refuses";
  return M;
}

using RsyncSideContract = TraverserContract;
QV_TRAVERSER_CONTRACT(RsyncSideContract)
// Over SSH each listing is a log-in of its own: those cases run with the
// slow ones.
INSTANTIATE_TEST_SUITE_P(
    Rsync, RsyncSideContract,
    ::testing::Values(TContractParam{"Daemon", MakeDaemonSide, RsyncCannot(false)},
                      TContractParam{"Ssh_Slow", MakeSshSide, RsyncCannot(true)}),
    ContractParamName);

// Each awkward name lists once with its size and its bytes, and is found
// and sized alone and by a mask of itself.
void NamesListedAsTheirBytes(TContractSide& S) {
  using namespace TraverserContractCases;
  const auto& Names = AwkwardNameList();
  for (size_t I = 0; I < Names.size(); ++I)
    S.File(Names[I], std::string(I + 1, 'x'));
  auto M = ListOK(S, "");
  EXPECT_EQ(M.size(), Names.size());
  for (size_t I = 0; I < Names.size(); ++I) {
    const std::string& N = Names[I];
    ASSERT_EQ(M.count(N), 1u) << N;
    EXPECT_EQ(M[N].Count, 1) << N;
    EXPECT_EQ(M[N].Size, int64_t(I + 1)) << N;
    if (!M[N].Utf8.empty()) {
      EXPECT_EQ(M[N].Utf8, N);
    }
    EXPECT_TRUE(S.Trav->FileExists(PathOf(S, N), false, 1)) << N;
    EXPECT_EQ(S.Trav->FileSize(PathOf(S, N), true, 1), int64_t(I + 1)) << N;
    int64_t End = -1;
    EXPECT_EQ(List(S, "", End, N).size(), 1u) << N;
    EXPECT_EQ(End, 18) << N;
  }
  bool Existed = false;
  EXPECT_FALSE(S.Trav->DeleteFile(PathOf(S, "CASE.TXT"), Existed));
  EXPECT_EQ(S.Read("CASE.TXT").value_or("-"), std::string(14, 'x'));
}

TEST(RsyncSideNames, DaemonListsEveryNameAsItsBytes_Slow) {
  auto S = MakeDaemonSide();
  NamesListedAsTheirBytes(*S);
}

TEST(RsyncSideNames, SshListsEveryNameAsItsBytes_Slow) {
  auto S = MakeSshSide();
  NamesListedAsTheirBytes(*S);
}

} // namespace
