// WebDAV sides for tests: lighttpd (mod_webdav) and apache2 (mod_dav), each
// started once for the program, one per way of reaching it (library,
// authentication, http or https); every side gets a fresh folder of the
// server's data folder.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>

#include "DozeRARTraverser.h"
#include "DozeRAR_CISWebDAV.h"
#include "peers/WebServers.h"
#include "protocols/ServedContractSide.h"
#include "protocols/TraverserContract.h"

namespace webdav_side {

using peers::TWebAuth;
using peers::TWebServer;
using peers::TWebServerKind;

struct TWebDavServerWay {
  TWebServerKind Kind = TWebServerKind::Lighttpd;
  TWebAuth Auth = TWebAuth::None;
  bool Tls = false;
  auto Key() const { return std::make_tuple(int(Kind), int(Auth), Tls); }
};

// One server of a way for the whole program, in a folder of its own.
struct TRunningWebServer {
  TempDir Dir{"qvdavside"};
  TWebServer Server;
  std::string Error;
  bool Up = false;
  explicit TRunningWebServer(const TWebDavServerWay& W) : Server(W.Kind, Dir.path() + "/web") {
    std::filesystem::create_directories(Dir.path() + "/web");
    if (W.Tls) {
      Server.UseTls();
      Server.SignWithTestCa();
    }
    Server.RequireAuth(W.Auth);
    Server.ServeAsNobody();
    Server.SetPassword("dav-Pw 7&x");
    Up = Server.Start(Error);
  }
};

inline TRunningWebServer& WebServerOf(const TWebDavServerWay& W) {
  static std::map<std::tuple<int, int, bool>, std::unique_ptr<TRunningWebServer>> All;
  auto& S = All[W.Key()];
  if (!S) S = std::make_unique<TRunningWebServer>(W);
  return *S;
}

// The adapter of a WebDAV side's traverser.
inline TdmCISWebDAV& DavAdapterOf(tQVFolderTraverse& T) {
  return dynamic_cast<TdmCISWebDAV&>(*dynamic_cast<tQVFTPFolderTraverse&>(T).dmDozeRAR);
}

struct TWebDavContractSide : TServedContractSide<TWebServer> {
  // Method: the side's protocol number (4, 5 or 10), which picks the HTTP
  // library.
  TWebDavContractSide(const TWebDavServerWay& W, int32_t Method) {
    TRunningWebServer& R = WebServerOf(W);
    if (!R.Up) throw std::runtime_error(R.Error);
    Server = &R.Server;
    static std::atomic<int> Count{0};
    const std::string Case = "case" + std::to_string(++Count);
    Disk = Server->LocalData() + "/" + Case;
    std::filesystem::create_directories(Disk);
    Server->Own(Disk);
    // The certificate names localhost.
    Base = FromNative((W.Tls ? Server->BaseUrlByName() : Server->BaseUrl()) + "/" + Case);
    Local = false;
    TFTPSettings S;
    S.FTPCanRenameFolders = true;
    S.FTPMethod = Method;
    // Digest as the server asks for it: library 1 finds it by itself
    // (automatic), the others are told.
    S.SSHAuth = W.Auth == TWebAuth::Digest && Method != 4 ? 3 : 0;
    Settings = S;
    RegisterWebDavSide();
    const TSideRegistration* Reg = FindSide(SideKindOf(Base, S));
    if (!Reg) throw std::runtime_error("the WebDAV side is not registered");
    Trav.reset(Reg->Make(S, TRemoteRunHooks{}, true));
    Trav->BasePath = Base;
    auto* F = dynamic_cast<tQVFTPFolderTraverse*>(Trav.get());
    if (!F) throw std::runtime_error("the WebDAV side made no remote traverser");
    TdmCISWebDAV& A = DavAdapterOf(*F);
    if (W.Tls) A.CaFile = Server->CaFile();
    A.RetryWaitUnitMs = 100;
    F->SetLogin(Server->User(), Server->Password());
  }
};

inline std::unique_ptr<TContractSide> MakeLighttpdSide() {
  return std::make_unique<TWebDavContractSide>(TWebDavServerWay{}, 4);
}
inline std::unique_ptr<TContractSide> MakeApacheDigestSide() {
  return std::make_unique<TWebDavContractSide>(
      TWebDavServerWay{TWebServerKind::Apache, TWebAuth::Digest, false}, 5);
}
inline std::unique_ptr<TContractSide> MakeLighttpdBasicHttpsSide() {
  return std::make_unique<TWebDavContractSide>(
      TWebDavServerWay{TWebServerKind::Lighttpd, TWebAuth::Basic, true}, 10);
}

} // namespace webdav_side
