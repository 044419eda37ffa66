// The SSH sides over OpenSSH's sshd for tests: 3 (SFTP), 11 (SCP through
// the shell) and 12 (base64 through the shell). One server per kind for the
// program, a fresh folder of its data folder for every side. The shell
// sides' server offers no SFTP (they must not need it) and runs in a zone
// other than UTC (times must land and list exactly all the same); they log
// in with the password of the account the fixture makes (a login shell of
// /bin/bash). SFTP logs in with that password as root (so the server's rights
// bind it), otherwise with the client key as the user that runs the tests.
// Host keys are accepted as "/ACCEPTSERVER" would, into a settings file of
// the program's own.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "DozeRARTraverser.h"
#include "DozeRAR_CIS.h"
#include "DozeRAR_SSHDM.h"
#include "SshShellTransfer.h"
#include "DozeRAR_SecureBlackBox.h"
#include "QVIniFiles.h"
#include "QVUtilsSettings.h"
#include "SSLServerTrust.h"
#include "peers/SshServers.h"
#include "protocols/ServedContractSide.h"
#include "protocols/TraverserContract.h"

namespace ssh_side {

using peers::TSshServer;

inline std::atomic<bool> AcceptKeys{true};

// What UseTrust sets is the process's: at the end of the test that set it
// the accept flag and the settings go back, so that a later test of the
// program (an https side that must refuse an unknown certificate) starts
// without them.
class TSshTrustReset : public testing::EmptyTestEventListener {
public:
  static void Arm() {
    static TSshTrustReset* const Listener = [] {
      auto* L = new TSshTrustReset;
      testing::UnitTest::GetInstance()->listeners().Append(L);
      return L;
    }();
    Listener->FArmed = true;
  }

private:
  void OnTestEnd(const testing::TestInfo&) override {
    if (!FArmed) return;
    FArmed = false;
    UseAcceptNewServersFlag(nullptr);
    DoneQVUtilsSettings();
  }
  bool FArmed = false;
};

enum class TSshServerKind { Sftp, Shell };

struct TSshTestServer {
  TempDir Dir{"qvsshside"};
  TSshServer Server{Dir.path() + "/sshd"};
  std::string Error;
  bool Up = false;
  // Shell: the login shell of the shell sides' account.
  explicit TSshTestServer(TSshServerKind Kind, const std::string& Shell = "/bin/bash") {
    // The account reaches its folders through these.
    ::chmod(Dir.path().c_str(), 0755);
    std::filesystem::create_directories(Dir.path() + "/sshd");
    ::chmod((Dir.path() + "/sshd").c_str(), 0755);
    if (Kind == TSshServerKind::Shell) {
      Server.AddConfig("SetEnv TZ=EST5EDT");
      Server.DisableSftp();
      // The login shell most accounts have, whose line editor reads the
      // terminal in a mode of its own.
      Server.AccountShell(Shell);
    }
    if (Kind == TSshServerKind::Shell || ::geteuid() == 0) Server.WantPasswordAccount();
    Up = Server.Start(Error);
    if (Up) {
      ::chmod(Server.Data().c_str(), 0755);
      Server.Own(Server.Data());
    }
  }
  // For the test under way only (see TSshTrustReset).
  void UseTrust() {
    DoneQVUtilsSettings();
    QVUseIniWrite = new TQVIniFile(FromNative(Dir.path() + "/settings.ini"));
    QVUseIniRead = nullptr;
    UseAcceptNewServersFlag(&AcceptKeys);
    TSshTrustReset::Arm();
  }
};

// Started at the first use; Up and Error say how that went.
inline TSshTestServer& SshServer(TSshServerKind Kind = TSshServerKind::Sftp) {
  if (Kind == TSshServerKind::Shell) {
    static TSshTestServer Shell(TSshServerKind::Shell);
    Shell.UseTrust();
    return Shell;
  }
  static TSshTestServer Sftp(TSshServerKind::Sftp);
  Sftp.UseTrust();
  return Sftp;
}

inline TSshTestServer& ShellServer() {
  TSshTestServer& S = SshServer(TSshServerKind::Shell);
  if (!S.Up) throw std::runtime_error("sshd: " + S.Error);
  return S;
}

// A fresh folder of the server's, owned by the account.
inline std::string FreshFolder(TSshTestServer& S) {
  static std::atomic<int> Count{0};
  const std::string P = S.Server.Data() + "/case" + std::to_string(++Count);
  std::filesystem::create_directories(P);
  S.Server.Own(P);
  return P;
}

// The client key as the certificate list names it.
inline void UseClientKey(const std::string& Name, const std::string& File) {
  UseSshCertificateLookup(
      [Name, File](const UnicodeString& N, UnicodeString& Cert, UnicodeString& Key) {
        if (N != FromNative(Name)) return false;
        Cert = FromNative(File);
        Key.clear();
        return true;
      });
}

struct TSshContractSide : TServedContractSide<TSshServer> {
  bool AsAccount = false;
  // Method: the side's protocol number (3 SFTP; 11 SCP and 12 base64
  // through the shell).
  explicit TSshContractSide(int32_t Method = 3) {
    const bool Sftp = Method == 3;
    TSshTestServer& R = SshServer(Sftp ? TSshServerKind::Sftp : TSshServerKind::Shell);
    if (!R.Up) throw std::runtime_error("sshd: " + R.Error);
    Server = &R.Server;
    AsAccount = !Sftp || ::geteuid() == 0;
    Disk = FreshFolder(R);
    Base = FromNative(std::string(Sftp ? "sftp" : "ftp") +
                      "://127.0.0.1:" + std::to_string(Server->Port()) + Disk);
    Local = false;
    TFTPSettings S;
    S.FTPCanRenameFolders = true;
    S.FTPMethod = Method;
    if (Sftp) {
      S.FTPFlags = 1;
      if (!AsAccount) {
        UseClientKey("sshside", Server->ClientKey());
        S.sCertificateName = "sshside";
        S.SSHAuth = SshAuthPublicKey;
      }
    } else {
      S.FTPPort = Server->Port();
      S.SSHAuth = SshAuthKeyboard;
      // Base64 goes a chunk a command: 96 steps show what 3,072 did.
      if (Method == 12) BigSize = 96 * ShellBase64ChunkSize;
    }
    Settings = S;
    RegisterSftpSide();
    RegisterFtpSide();
    RegisterSshShellSides();
    const TSideRegistration* Reg = FindSide(SideKindOf(Base, S));
    if (!Reg) throw std::runtime_error("the SSH side is not registered");
    Trav.reset(Reg->Make(S, TRemoteRunHooks{}, true));
    Trav->BasePath = Base;
    auto* F = dynamic_cast<tQVFTPFolderTraverse*>(Trav.get());
    if (!F) throw std::runtime_error("the SSH side made no remote traverser");
    F->SetLogin(AsAccount ? Server->PasswordUser() : Server->KeyUser(),
                AsAccount ? Server->Password() : std::string());
  }
};

inline std::unique_ptr<TContractSide> MakeSftpSide() {
  return std::make_unique<TSshContractSide>(3);
}
inline std::unique_ptr<TContractSide> MakeScpSide() {
  return std::make_unique<TSshContractSide>(11);
}
inline std::unique_ptr<TContractSide> MakeBase64Side() {
  return std::make_unique<TSshContractSide>(12);
}

} // namespace ssh_side
