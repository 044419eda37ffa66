// The program's cloud drivers under the contract every side keeps: each
// reached as users reach it, through protocol 16 ("ext://") with its
// class's name, over its test server of tests/fakes. A process starts one
// server per service and gives each case a base folder of its own, so the
// cases of a suite that share a process share the server. The back door
// works on the server's control routes by path (folder, file, content,
// touch, dump), never through the driver.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "../../peers/FakeCloudServers.h"
#include "CloudItems.h"
#include "CloudTokens.h"
#include "DozeRARTraverser.h"
#include "DozeRAR_External.h"
#include "InternetSide.h"
#include "OrbProtocol.h"
#include "QVIniFiles.h"
#include "QVJSON.h"
#include "QVUtilsSettings.h"
#include "QVWideStrings.h"
#include "protocols/TraverserContract.h"

namespace cloud_contract {

// What tells one driver's side from another's.
struct TDriverKind {
  // The test server's service (tests/fakes/services/<Service>.js) and its
  // start switches.
  std::string Service;
  std::vector<std::string> Switches;
  // The driver class ("ExtProt=") and the server part of the side's URL.
  std::string ExtProt, Host;
  // The side's user and password (an OAuth client, or the account).
  std::string User, Password;
  // Registers the driver class.
  std::function<void()> Register;
  // Writes the program's settings (the server as the service's endpoints)
  // and the tokens an earlier authorisation left.
  std::function<void(peers::TFakeCloudServer&)> Configure;
  // The dump's array of items, and whether one of them is a folder.
  const char16_t* DumpItems = u"items";
  // The member of an item's path in the dump.
  const char16_t* DumpPath = u"path";
  std::function<bool(TJSONObject*)> IsFolder;
  // Whether an item of the dump is in the trash, not in its folder.
  std::function<bool(TJSONObject*)> Trashed = [](TJSONObject*) { return false; };
  // Whether the service keeps a time of a folder at all.
  bool FolderTimes = true;
  // The size of a content that takes many steps.
  size_t BigSize = 1 << 20;
};

inline std::string Enc(const std::string& S) {
  return PathQueryEncoded(S);
}

inline std::string JStr(TJSONObject* O, const char16_t* N) {
  TJSONValue* V = O ? O->GetValue(N) : nullptr;
  return V && !V->Null() ? UTF8Encode(V->Value()) : std::string();
}

// The process's server of one service, its folder and settings store.
struct TSharedService {
  TempDir Dir{"qvclouddrv"};
  peers::TFakeCloudServer Server;
  std::unique_ptr<TQVIniFile> Ini;
  std::unique_ptr<EnvVarScope> Locks;
  int Bases = 0;
};

inline TSharedService& SharedService(const TDriverKind& K) {
  static std::map<std::string, std::unique_ptr<TSharedService>> All;
  auto& P = All[K.Service + "/" + K.ExtProt];
  if (P && P->Server.Running()) return *P;
  P = std::make_unique<TSharedService>();
  std::filesystem::create_directories(P->Dir.path() + "/locks");
  chmod((P->Dir.path() + "/locks").c_str(), 0700);
  P->Locks =
      std::make_unique<EnvVarScope>("QUORVANTA_LOCK_FOLDER", (P->Dir.path() + "/locks").c_str());
  std::string Error;
  if (!P->Server.Start(P->Dir.path(), Error, K.Service, K.Switches))
    throw std::runtime_error(Error);
  return *P;
}

// A traverser of the external side Base that S names, logged in as User.
inline std::unique_ptr<tQVFolderTraverse> ExtTraverser(const UnicodeString& Base,
                                                       const TFTPSettings& S,
                                                       const std::string& User,
                                                       const std::string& Password) {
  const TSideRegistration* Reg = FindSide(SideKindOf(Base, S));
  if (!Reg) throw std::runtime_error("the external side is not registered");
  TFTPSettings Copy = S;
  std::unique_ptr<tQVFolderTraverse> T(Reg->Make(Copy, TRemoteRunHooks{}, true));
  T->BasePath = Base;
  auto* F = dynamic_cast<tQVFTPFolderTraverse*>(T.get());
  if (!F) throw std::runtime_error("the external side made no remote traverser");
  F->SetLogin(User, Password);
  return T;
}

// The settings of a side of protocol 16 through the driver class ExtProt.
inline TFTPSettings ExtSettings(const std::string& ExtProt) {
  TFTPSettings S;
  S.FTPMethod = 16;
  S.FTPFlags = 1;
  S.sExternalProtocolName = ExtProt;
  return S;
}

// As the program runs: names that differ in case are two names.
struct TCaseSensitiveNames {
  bool Prev = GetCaseSensitiveMode();
  TCaseSensitiveNames() { SetCaseSensitiveMode(true); }
  ~TCaseSensitiveNames() { SetCaseSensitiveMode(Prev); }
};

struct TCloudDriverSide : TContractSide {
  const TDriverKind& Kind;
  TSharedService& Shared;
  peers::TFakeCloudServer& Server;
  // The case's base folder on the service: "/Base<N>".
  std::string Root;

  explicit TCloudDriverSide(const TDriverKind& K)
      : Kind(K), Shared(SharedService(K)), Server(Shared.Server) {
    RegisterExternalSide();
    InstallOrbProtocolMaker();
    CloudItemTreeLinked();
    K.Register();
    // As the program runs: names that differ in case are two names.
    PrevCaseMode = GetCaseSensitiveMode();
    SetCaseSensitiveMode(true);
    // The settings store of the process's service: the vault keeps the
    // tokens there.
    if (!Shared.Ini) {
      Shared.Ini = std::make_unique<TQVIniFile>(UTF8Decode(Shared.Dir.path() + "/config.ini"));
      QVUseIniWrite = Shared.Ini.get();
      QVUseIniRead = nullptr;
      K.Configure(Server);
    }
    QVUseIniWrite = Shared.Ini.get();
    QVUseIniRead = nullptr;
    Root = "/Base" + std::to_string(++Shared.Bases);
    const auto R = Server.Control("PUT", "folder?path=" + Enc(Root));
    if (R.Status != 200) throw std::runtime_error("no base folder on the server: " + R.Body);
    Base = UTF8Decode("ext://" + K.Host + Root);
    Local = false;
    BigSize = K.BigSize;
    Settings = ExtSettings(K.ExtProt);
    Trav = MakeTraverser();
  }
  std::unique_ptr<tQVFolderTraverse> MakeTraverser() {
    return ExtTraverser(Base, *Settings, Kind.User, Kind.Password);
  }
  ~TCloudDriverSide() override {
    Trav.reset();
    SetCaseSensitiveMode(PrevCaseMode);
  }
  bool PrevCaseMode = false;

  std::string PathOf(const std::string& Rel) const { return Root + "/" + Rel; }
  // The server's items below the base, by path below it.
  std::map<std::string, bool> Items() {
    std::map<std::string, bool> Out;
    const std::string Dump = Server.Control("GET", "dump").Body;
    const TBytes B(Dump.begin(), Dump.end());
    std::unique_ptr<TJSONObject> O(dynamic_cast<TJSONObject*>(
        TJSONObject::ParseJSONValueOrRaise(B, 0, int32_t(B.size()), true)));
    auto* A = O ? dynamic_cast<TJSONArray*>(O->GetValue(Kind.DumpItems)) : nullptr;
    const std::string Prefix = Root + "/";
    for (int32_t I = 0; A && I < A->Count(); ++I) {
      auto* E = dynamic_cast<TJSONObject*>(A->Get(I));
      const std::string P = JStr(E, Kind.DumpPath);
      if (P.rfind(Prefix, 0) == 0 && !Kind.Trashed(E))
        Out[P.substr(Prefix.size())] = Kind.IsFolder(E);
    }
    return Out;
  }

  void Folder(const std::string& Rel) override {
    const auto R = Server.Control("PUT", "folder?path=" + Enc(PathOf(Rel)));
    EXPECT_EQ(R.Status, 200) << Rel << ": " << R.Body;
  }
  void File(const std::string& Rel, const std::string& Content) override {
    const auto R =
        Server.Request("PUT", "/_control/file?path=" + Enc(PathOf(Rel)), Content, "", 30000);
    EXPECT_EQ(R.Status, 200) << Rel << ": " << R.Body;
  }
  std::optional<std::string> Read(const std::string& Rel) override {
    const auto R =
        Server.Request("GET", "/_control/content?path=" + Enc(PathOf(Rel)), "", "", 30000);
    if (R.Status != 200) return {};
    return R.Body;
  }
  bool IsFolder(const std::string& Rel) override {
    const auto M = Items();
    const auto It = M.find(Rel);
    return It != M.end() && It->second;
  }
  bool Exists(const std::string& Rel) override { return Items().count(Rel) > 0; }
  void Time(const std::string& Rel, TFileTime T) override {
    if (!Kind.FolderTimes && IsFolder(Rel)) return;
    const auto R =
        Server.Control("POST", "touch?path=" + Enc(PathOf(Rel)) + "&modified=" + Enc(IsoOf(T)));
    EXPECT_EQ(R.Status, 200) << Rel << ": " << R.Body;
  }
  std::set<std::string> Names(const std::string& Rel) override {
    std::set<std::string> Out;
    const std::string Prefix = Rel.empty() ? std::string() : Rel + "/";
    for (const auto& [P, F] : Items())
      if (P.rfind(Prefix, 0) == 0 && P.find('/', Prefix.size()) == std::string::npos)
        Out.insert(P.substr(Prefix.size()));
    return Out;
  }
};

// A contract parameter's maker for the driver K.
inline std::function<std::unique_ptr<TContractSide>()> MakerOf(const TDriverKind& K) {
  return [&K] { return std::make_unique<TCloudDriverSide>(K); };
}

// The account ID's tokens as an earlier authorisation on S left them, under
// the key the program gives an account of the server the endpoint settings
// name.
inline void KeepIssuedTokens(peers::TFakeCloudServer& S, const std::string& ID) {
  const std::string Tok = S.IssueTokens();
  const UnicodeString Id =
      CloudServerKey(UTF8Decode(ID), CloudServerOrigin(UTF8Decode(S.Origin())));
  CloudTokenVault()->SetTokens_Access_Refresh(
      Id, UTF8Decode(peers::FakeJsonString(Tok, "access_token")),
      UTF8Decode(peers::FakeJsonString(Tok, "refresh_token")));
}

} // namespace cloud_contract
