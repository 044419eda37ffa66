// The SSH shell sides for tests: one sshd for the program with a password
// account (a login shell of /bin/sh), each case in a fresh folder of the
// server's owned by that account. Host keys are taken as "/ACCEPTSERVER"
// would, into a settings file of the program's run.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "DozeRARTraverser.h"
#include "DozeRAR_CIS.h"
#include "DozeRAR_SSHDM.h"
#include "QVIniFiles.h"
#include "QVUtilsSettings.h"
#include "SSLServerTrust.h"
#include "peers/SshServers.h"
#include "protocols/TraverserContract.h"

namespace ssh_shell_side {

using peers::TSshServer;

struct TShellServer {
  TempDir Dir{"qvsshshell"};
  TSshServer Server{Dir.path() + "/sshd"};
  std::string Error;
  bool Up = false;
  std::atomic<bool> Accept{true};
  TShellServer() {
    // The account reaches its folders through this one.
    ::chmod(Dir.path().c_str(), 0755);
    std::filesystem::create_directories(Dir.path() + "/sshd");
    ::chmod((Dir.path() + "/sshd").c_str(), 0755);
    // A server whose zone is not UTC: times must land and list exactly all the same.
    Server.AddConfig("SetEnv TZ=EST5EDT");
    Server.DisableSftp();
    Server.WantPasswordAccount();
    Up = Server.Start(Error);
    if (Up) {
      ::chmod(Server.Data().c_str(), 0755);
      Server.Own(Server.Data());
    }
  }
  // Host keys are accepted and stored as with "/ACCEPTSERVER".
  void UseTrust() {
    DoneQVUtilsSettings();
    QVUseIniWrite = new TQVIniFile(UTF8Decode(Dir.path() + "/settings.ini"));
    QVUseIniRead = nullptr;
    UseAcceptNewServersFlag(&Accept);
  }
};

inline TShellServer& ShellServer() {
  static TShellServer S;
  if (!S.Up) throw std::runtime_error("sshd: " + S.Error);
  S.UseTrust();
  return S;
}

// A fresh folder of the server's, owned by the account.
inline std::string FreshFolder(TShellServer& S) {
  static std::atomic<int> Count{0};
  const std::string P = S.Server.Data() + "/case" + std::to_string(++Count);
  std::filesystem::create_directories(P);
  S.Server.Own(P);
  return P;
}

struct TSshShellContractSide : TContractSide {
  TSshServer* Server = nullptr;
  // Method: 11 (SCP) or 12 (base64).
  explicit TSshShellContractSide(int32_t Method) {
    TShellServer& R = ShellServer();
    Server = &R.Server;
    Disk = FreshFolder(R);
    Base = FromNative("ftp://127.0.0.1:" + std::to_string(Server->Port()) + Disk);
    Local = false;
    TFTPSettings S;
    S.FTPCanRenameFolders = true;
    S.FTPMethod = Method;
    S.FTPPort = Server->Port();
    S.SSHAuth = 16;
    RegisterFtpSide();
    RegisterSshShellSides();
    const TSideRegistration* Reg = FindSide(SideKindOf(Base, S));
    if (!Reg) throw std::runtime_error("the FTP side is not registered");
    Trav.reset(Reg->Make(S, nullptr, true));
    Trav->BasePath = Base;
    auto* F = dynamic_cast<tQVFTPFolderTraverse*>(Trav.get());
    if (!F) throw std::runtime_error("the side made no remote traverser");
    F->SetLogin(Server->PasswordUser(), Server->Password());
  }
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
  // The account reads as itself: mode 0 keeps it out.
  std::string WithRefused(const std::string& Rel,
                          const std::function<std::string()>& Body) override {
    const std::string P = Disk + "/" + Rel;
    if (::chmod(P.c_str(), 0) != 0) return "chmod failed";
    std::string R = Body();
    if (::chmod(P.c_str(), 0755) != 0) R += "chmod back failed";
    return R;
  }
};

inline std::unique_ptr<TContractSide> MakeScpSide() {
  return std::make_unique<TSshShellContractSide>(11);
}
inline std::unique_ptr<TContractSide> MakeBase64Side() {
  return std::make_unique<TSshShellContractSide>(12);
}

} // namespace ssh_shell_side
