// Sides of protocol 16 over the tests' own plug-in "LocalDir", which
// keeps the side's files in a folder of this computer: the side's base
// path names that folder, and the back door works on it.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

#include "DozeRARTraverser.h"
#include "DozeRAR_External.h"
#include "InternetSide.h"
#include "protocols/TraverserContract.h"

namespace ext_side {

inline TFTPSettings PluginSettings(const char* Protocol = "LocalDir") {
  TFTPSettings S;
  S.FTPMethod = 16;
  S.FTPFlags = 1;
  S.sExternalProtocolName = Protocol;
  return S;
}

inline TdmExternal& ExtAdapterOf(tQVFolderTraverse& T) {
  return dynamic_cast<TdmExternal&>(*dynamic_cast<tQVFTPFolderTraverse&>(T).dmDozeRAR);
}

struct TExtContractSide : TContractSide {
  TempDir Dir{"qvextside"};
  explicit TExtContractSide(const std::string& User = "tester",
                            const std::string& Password = "pw-7 secret") {
    RegisterExternalSide();
    // The unprivileged cases reach the store through this folder.
    chmod(Dir.path().c_str(), 0755);
    Disk = Dir.path() + "/store";
    std::filesystem::create_directories(Disk);
    Base = FromNative("ext://LocalDir" + Disk);
    Local = false;
    TFTPSettings S = PluginSettings();
    Settings = S;
    const TSideRegistration* Reg = FindSide(SideKindOf(Base, S));
    if (!Reg) throw std::runtime_error("the external side is not registered");
    Trav.reset(Reg->Make(S, TRemoteRunHooks{}, true));
    Trav->BasePath = Base;
    auto* F = dynamic_cast<tQVFTPFolderTraverse*>(Trav.get());
    if (!F) throw std::runtime_error("the external side made no remote traverser");
    F->SetLogin(User, Password);
  }
};

inline std::unique_ptr<TContractSide> MakePluginSide() {
  return std::make_unique<TExtContractSide>();
}

} // namespace ext_side
