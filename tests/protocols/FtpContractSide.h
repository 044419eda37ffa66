// FTP sides for tests: vsftpd (which lists with LIST) and pure-ftpd
// (MLSD), plain and with explicit TLS, each server started once for the
// program; every side gets a fresh folder of the server's.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <utility>

#include "DozeRARTraverser.h"
#include "DozeRAR_CIS.h"
#include "peers/FtpServers.h"
#include "protocols/TraverserContract.h"

namespace ftp_side {

using peers::TFtpServer;
using peers::TFtpServerKind;
using peers::TFtpServerTls;

// The FTP engine's settings of a side's adapter (certificate authority,
// time-outs).
inline TFtpSettings& EngineOf(tQVFTPFolderTraverse& T) {
  return dynamic_cast<TdmDozeRAR_CIS&>(*T.dmDozeRAR).EngineSettings();
}

// One server of a kind for the whole program, in a folder of its own. TLS
// servers carry a certificate for "localhost" from a CA of the run.
struct TRunningServer {
  TempDir Dir{"qvftpside"};
  TFtpServer Server;
  std::string Error;
  bool Up = false;
  TRunningServer(TFtpServerKind Kind, TFtpServerTls Tls)
      : Server(Kind, Tls, Dir.path() + "/server") {
    std::filesystem::create_directories(Dir.path() + "/server");
    if (Tls != TFtpServerTls::None) Server.SignWithTestCa();
    Up = Server.Start(Error);
  }
  ~TRunningServer() { Server.Stop(); }
};

inline TRunningServer& ServerOf(TFtpServerKind Kind, TFtpServerTls Tls) {
  static std::map<std::pair<TFtpServerKind, TFtpServerTls>, std::unique_ptr<TRunningServer>> All;
  auto& S = All[{Kind, Tls}];
  if (!S) S = std::make_unique<TRunningServer>(Kind, Tls);
  return *S;
}

// A fresh folder of the server's for each case; the back door works on the
// server's files on disk, owned by the user the server serves them as.
struct TFtpContractSide : TContractSide {
  TFtpServer* Server = nullptr;
  // Method: the side's protocol number, which picks the adapter.
  TFtpContractSide(TFtpServerKind Kind, TFtpServerTls Tls, int32_t Method = 0) {
    TRunningServer& R = ServerOf(Kind, Tls);
    if (!R.Up) throw std::runtime_error(R.Error);
    Server = &R.Server;
    static std::atomic<int> Count{0};
    const std::string Case = "case" + std::to_string(++Count);
    Disk = Server->LocalWork() + "/" + Case;
    std::filesystem::create_directories(Disk);
    Server->Own(Disk);
    const std::string Work = Server->WorkFolder() == "/" ? "" : Server->WorkFolder();
    const bool Secure = Tls != TFtpServerTls::None;
    // The certificate names localhost.
    Base = FromNative("ftp://" + (Secure ? std::string("localhost") : Server->Host()) + ":" +
                      std::to_string(Server->Port()) + Work + "/" + Case);
    Local = false;
    TFTPSettings S;
    S.FTPCanRenameFolders = true;
    S.FTPMethod = Method;
    if (Secure) S.SecurityMode = 2;
    RegisterFtpSide();
    const TSideRegistration* Reg = FindSide(SideKindOf(Base, S));
    if (!Reg) throw std::runtime_error("the FTP side is not registered");
    Trav.reset(Reg->Make(S, TRemoteRunHooks{}, true));
    Trav->BasePath = Base;
    auto* F = dynamic_cast<tQVFTPFolderTraverse*>(Trav.get());
    if (!F) throw std::runtime_error("the FTP side made no FTP traverser");
    EngineOf(*F).TimeoutMs = 20000;
    if (Secure) EngineOf(*F).CaFile = Server->CaFile();
    F->SetLogin(Server->User(), Server->Password());
  }
  // Every folder on the way and the file belong to the server's user.
  void OwnPath(const std::string& Rel) {
    std::string At;
    for (size_t I = 0; I <= Rel.size(); ++I)
      if (I == Rel.size() || Rel[I] == '/') {
        At = Rel.substr(0, I);
        Server->Own(Disk + "/" + At);
      }
  }
  void Folder(const std::string& Rel) override {
    TContractSide::Folder(Rel);
    OwnPath(Rel);
  }
  void File(const std::string& Rel, const std::string& Content) override {
    TContractSide::File(Rel, Content);
    OwnPath(Rel);
  }
  // The server reads as its own user: mode 0 keeps it out.
  std::string WithRefused(const std::string& Rel,
                          const std::function<std::string()>& Body) override {
    const std::string P = Disk + "/" + Rel;
    if (chmod(P.c_str(), 0) != 0) return "chmod failed";
    std::string R = Body();
    if (chmod(P.c_str(), 0755) != 0) R += "chmod back failed";
    return R;
  }
};

inline std::unique_ptr<TContractSide> MakeVsftpdSide() {
  return std::make_unique<TFtpContractSide>(TFtpServerKind::Vsftpd, TFtpServerTls::None);
}
inline std::unique_ptr<TContractSide> MakePureFtpdSide() {
  return std::make_unique<TFtpContractSide>(TFtpServerKind::PureFtpd, TFtpServerTls::None);
}
inline std::unique_ptr<TContractSide> MakeVsftpdTlsSide() {
  return std::make_unique<TFtpContractSide>(TFtpServerKind::Vsftpd, TFtpServerTls::Explicit);
}
inline std::unique_ptr<TContractSide> MakePureFtpdTlsSide() {
  return std::make_unique<TFtpContractSide>(TFtpServerKind::PureFtpd, TFtpServerTls::Explicit);
}

} // namespace ftp_side
