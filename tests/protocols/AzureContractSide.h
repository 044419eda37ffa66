// Azure sides for tests: one azurite for the program, a fresh container per
// side, the side's traverser made by the registry as a profile's run makes
// it. The back door is a blob client of its own that names blobs by their
// bytes (it percent-encodes them itself), never the adapter under test.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "DozeRARTraverser.h"
#include "DozeRAR_AzureDM.h"
#include "HttpEngine.h"
#include "QVUtilsFiles.h"
#include "SBWinAzureDataStorage.h"
#include "peers/AzureBackDoor.h"
#include "peers/AzureServers.h"
#include "protocols/AzuriteStart.h"
#include "protocols/TraverserContract.h"

namespace azure_side {

struct TRunningAzurite {
  TempDir Dir{"qvazside"};
  peers::TAzuriteServer Server;
  std::string Error;
  bool Up = false;
  explicit TRunningAzurite(bool Https) {
    Up = azure_start::StartOwnAzurite(Server, Dir.path(), Error, Https);
  }
};

// One emulator for the program over http, one over https (a certificate
// for localhost by a CA of the run).
inline TRunningAzurite& Azurite(bool Https = false) {
  static TRunningAzurite Plain(false);
  if (!Https) return Plain;
  static TRunningAzurite Tls(true);
  return Tls;
}

// The adapter of an Azure side's traverser.
inline TdmAzure& AzureAdapterOf(tQVFolderTraverse& T) {
  return dynamic_cast<TdmAzure&>(*dynamic_cast<tQVFTPFolderTraverse&>(T).dmDozeRAR);
}

// A blob client of the emulator's account at Port.
using TBackDoor = peers::TAzureBackDoor;

struct TAzureContractSide : TContractSide {
  std::string Container;
  std::unique_ptr<TBackDoor> Door;

  // Container: a name of the test's own, or a fresh one; Made: whether the
  // back door makes it first; Https: on the emulator that serves TLS (the
  // side then trusts the run's CA only when told).
  explicit TAzureContractSide(std::string AContainer = std::string(), bool Made = true,
                              bool Https = false) {
    TRunningAzurite& A = Azurite(Https);
    if (!A.Up) throw std::runtime_error(A.Error);
    static std::atomic<int> Count{0};
    Container = AContainer.empty()
                    ? "case" + std::to_string(getpid()) + "x" + std::to_string(++Count)
                    : AContainer;
    Door = std::make_unique<TBackDoor>(A.Server);
    if (Made) Door->Client.CreateContainer(Container);
    Base = FromNative("az://" + Container);
    Local = false;
    TFTPSettings S;
    S.FTPMethod = 9;
    S.FTPPort = A.Server.Port();
    S.FTPFlags = Https ? 0 : azfPlainHttp;
    Settings = S;
    RegisterAzureSide();
    const TSideRegistration* Reg = FindSide(SideKindOf(Base, S));
    if (!Reg) throw std::runtime_error("the Azure side is not registered");
    Trav.reset(Reg->Make(S, TRemoteRunHooks{}, true));
    Trav->BasePath = Base;
    auto* F = dynamic_cast<tQVFTPFolderTraverse*>(Trav.get());
    if (!F) throw std::runtime_error("the Azure side made no remote traverser");
    AzureAdapterOf(*F).RetryWaitUnitMs = 10;
    // The certificate names localhost.
    F->SetLogin(peers::kAzuriteAccount + (Https ? ".localhost" : ".127.0.0.1"), peers::kAzuriteKey);
  }
  TElWinAzureDataStorage& Client() { return Door->Client; }
  // Folders are name prefixes: there is nothing to make.
  void Folder(const std::string&) override {}
  void File(const std::string& Rel, const std::string& Content) override {
    TStringStream S(Content);
    Client().WriteObject(Container, Rel, &S);
  }
  std::optional<std::string> Read(const std::string& Rel) override {
    TStringStream S;
    try {
      Client().ReadObject(Container, Rel, &S);
    } catch (const EElWinAzureDataStorageError& E) {
      if (E.SupplErrorCode == 404) return {};
      throw;
    }
    return TraverserContractCases::BytesOf(S);
  }
  // The blob's metadata as the back door reads it.
  TAzureLines Metadata(const std::string& Rel) {
    return Client().GetObjectInfo(Container, Rel).Metadata;
  }
  bool IsFolder(const std::string& Rel) override {
    TElDataStorageObjectList L;
    Client().List(Container, std::string(), L, Rel + "/", "/", 1, nullptr, false, false, false);
    return !L.empty();
  }
  bool Exists(const std::string& Rel) override {
    return Client().ObjectExists(Container, Rel) || IsFolder(Rel);
  }
  // The file's content written again with the time in its metadata.
  void Time(const std::string& Rel, TFileTime T) override {
    const std::optional<std::string> C = Read(Rel);
    if (!C) return;
    TStringStream S(*C);
    Client().WriteObject(Container, Rel, &S, FileTimeToDateTimeUTC(T), "binary/octet-stream");
  }
  std::set<std::string> Names(const std::string& Rel) override {
    std::set<std::string> R;
    const std::string Prefix = Rel.empty() ? std::string() : Rel + "/";
    TElDataStorageObjectList L;
    Client().List(Container, std::string(), L, Prefix, "/", 0, nullptr, false, false, false);
    for (const auto& O : L) {
      std::string N = O->Name.substr(Prefix.size());
      if (!N.empty() && N.back() == '/') N.pop_back();
      R.insert(N);
    }
    return R;
  }
  // Every blob of the container, by name.
  std::set<std::string> AllBlobs() {
    std::set<std::string> R;
    TElDataStorageObjectList L;
    Client().List(Container, std::string(), L, std::string(), std::string(), 0, nullptr, false,
                  false, false);
    for (const auto& O : L)
      R.insert(O->Name);
    return R;
  }
};

inline std::unique_ptr<TContractSide> MakeAzuriteSide() {
  return std::make_unique<TAzureContractSide>();
}

} // namespace azure_side
