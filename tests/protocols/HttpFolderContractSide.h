// Web-folder sides for tests: a folder of lighttpd's or apache2's directory
// index, read through the program's side of protocol 7. The server is the
// WebDAV sides' (started once for the program); every side gets a fresh
// folder of its data folder, which the suite fills through the disk (the
// side itself is read from only).
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "DozeRARTraverser.h"
#include "DozeRAR_CIShttp.h"
#include "peers/WebServers.h"
#include "protocols/WebDavContractSide.h"

namespace httpfolder_side {

using peers::TWebServer;
using peers::TWebServerKind;

inline TdmCIShttp& HttpAdapterOf(tQVFolderTraverse& T) {
  return dynamic_cast<TdmCIShttp&>(*dynamic_cast<tQVFTPFolderTraverse&>(T).dmDozeRAR);
}

struct THttpFolderContractSide : TServedContractSide<TWebServer> {
  explicit THttpFolderContractSide(TWebServerKind Kind) {
    // The WebDAV sides' server of the kind: its folders have their index
    // pages too.
    webdav_side::TRunningWebServer& R = webdav_side::WebServerOf({Kind});
    if (!R.Up) throw std::runtime_error(R.Error);
    Server = &R.Server;
    static std::atomic<int> Count{0};
    const std::string Case = "index" + std::to_string(++Count);
    Disk = Server->LocalData() + "/" + Case;
    std::filesystem::create_directories(Disk);
    Server->Own(Disk);
    Base = FromNative(Server->BaseUrl() + "/" + Case);
    Local = false;
    TFTPSettings S;
    S.FTPMethod = 7;
    S.FTPFlags = 1;
    Settings = S;
    RegisterHttpFolderSide();
    const TSideRegistration* Reg = FindSide(SideKindOf(Base, S));
    if (!Reg) throw std::runtime_error("the web-folder side is not registered");
    Trav.reset(Reg->Make(S, TRemoteRunHooks{}, true));
    Trav->BasePath = Base;
    if (!dynamic_cast<tQVFTPFolderTraverse*>(Trav.get()))
      throw std::runtime_error("the web-folder side made no remote traverser");
    HttpAdapterOf(*Trav).RetryWaitMs = 10;
  }
};

inline std::unique_ptr<TContractSide> MakeLighttpdIndexSide() {
  return std::make_unique<THttpFolderContractSide>(TWebServerKind::Lighttpd);
}
inline std::unique_ptr<TContractSide> MakeApacheIndexSide() {
  return std::make_unique<THttpFolderContractSide>(TWebServerKind::Apache);
}

} // namespace httpfolder_side
