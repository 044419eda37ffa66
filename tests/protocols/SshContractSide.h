// Sides over OpenSSH's sshd for tests: one server for the program, a fresh
// folder of its data folder for every side. As root the side logs in with
// the password of the account the fixture makes (so the server's rights
// bind it), otherwise with the client key as the user that runs the tests.
// Host keys are accepted as "/ACCEPTSERVER" would, into a settings file of
// the program's own.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "DozeRARTraverser.h"
#include "DozeRAR_SecureBlackBox.h"
#include "QVIniFiles.h"
#include "QVUtilsSettings.h"
#include "SSLServerTrust.h"
#include "peers/SshServers.h"
#include "protocols/TraverserContract.h"

namespace ssh_side {

using peers::TSshServer;

inline std::atomic<bool> AcceptKeys{true};

struct TRunningSshServer {
  TempDir Dir{"qvsshside"};
  TSshServer Server{Dir.path()};
  std::string Error;
  bool Up = false;
  TRunningSshServer() {
    if (::geteuid() == 0) Server.WantPasswordAccount();
    Up = Server.Start(Error);
  }
  // Other tests of the program close the settings and reset the flag.
  void Prepare() {
    if (!QVUseIniWrite) {
      QVUseIniWrite = new TQVIniFile(FromNative(Dir.path() + "/settings.ini"));
      QVUseIniRead = nullptr;
    }
    UseAcceptNewServersFlag(&AcceptKeys);
  }
};

inline TRunningSshServer& SshServer() {
  static TRunningSshServer S;
  S.Prepare();
  return S;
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

struct TSshContractSide : TContractSide {
  TSshServer* Server = nullptr;
  bool AsAccount = false;
  // Method: the side's protocol number (3 SFTP; 11 and 12 the shell ways).
  explicit TSshContractSide(int32_t Method = 3) {
    TRunningSshServer& R = SshServer();
    if (!R.Up) throw std::runtime_error(R.Error);
    Server = &R.Server;
    AsAccount = ::geteuid() == 0;
    static std::atomic<int> Count{0};
    Disk = Server->Data() + "/case" + std::to_string(++Count);
    std::filesystem::create_directories(Disk);
    Server->Own(Disk);
    Base = FromNative("sftp://127.0.0.1:" + std::to_string(Server->Port()) + Disk);
    Local = false;
    TFTPSettings S;
    S.FTPCanRenameFolders = true;
    S.FTPMethod = Method;
    S.FTPFlags = 1;
    if (!AsAccount) {
      UseClientKey("sshside", Server->ClientKey());
      S.sCertificateName = "sshside";
      S.SSHAuth = SshAuthPublicKey;
    }
    Settings = S;
    RegisterSftpSide();
    const TSideRegistration* Reg = FindSide(SideKindOf(Base, S));
    if (!Reg) throw std::runtime_error("the SSH side is not registered");
    Trav.reset(Reg->Make(S, nullptr, true));
    Trav->BasePath = Base;
    auto* F = dynamic_cast<tQVFTPFolderTraverse*>(Trav.get());
    if (!F) throw std::runtime_error("the SSH side made no remote traverser");
    F->SetLogin(AsAccount ? Server->PasswordUser() : Server->KeyUser(),
                AsAccount ? Server->Password() : std::string());
  }
  // Every folder on the way and the file belong to the account.
  void OwnPath(const std::string& Rel) {
    for (size_t I = 0; I <= Rel.size(); ++I)
      if (I == Rel.size() || Rel[I] == '/') Server->Own(Disk + "/" + Rel.substr(0, I));
  }
  void Folder(const std::string& Rel) override {
    TContractSide::Folder(Rel);
    OwnPath(Rel);
  }
  void File(const std::string& Rel, const std::string& Content) override {
    TContractSide::File(Rel, Content);
    OwnPath(Rel);
  }
  // The account reads with its own rights: mode 0 keeps it out.
  std::string WithRefused(const std::string& Rel,
                          const std::function<std::string()>& Body) override {
    const std::string P = Disk + "/" + Rel;
    if (chmod(P.c_str(), 0) != 0) return "chmod failed";
    std::string R = Body();
    if (chmod(P.c_str(), 0755) != 0) R += "chmod back failed";
    return R;
  }
};

inline std::unique_ptr<TContractSide> MakeSftpSide() {
  return std::make_unique<TSshContractSide>(3);
}

} // namespace ssh_side
