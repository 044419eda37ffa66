// The Rackspace and hubiC drivers under the contract every side keeps,
// through protocol 16 over a real object store (the Debian packages,
// tests/peers/SwiftServers.h) behind the project's own identity services
// (tests/fakes/services/rackspace.js and hubic.js). The process starts the
// store and each service once; every case has a base folder of its own.
// The back door is a client of the store with a tempauth token.
#include <gtest/gtest.h>

#include "../cloud/DriverTestSupport.h"
#include "CloudDriverContractSide.h"
#include "SwiftRegistration.h"
#include "peers/SwiftServers.h"

namespace {

using namespace cloud_contract;
using peers::TSwiftServer;

// The store of the process, emptied once when it starts.
TSwiftServer& Store() {
  static TSwiftServer& S = peers::SharedSwiftServer();
  static const std::string Error = [] {
    std::string E;
    return S.StartEmpty(E) ? std::string() : E;
  }();
  if (!Error.empty()) throw std::runtime_error(Error);
  return S;
}

struct TSwiftFront {
  std::string ExtProt, Container;
  // Whether a folder is an object of its own (a marker), not a prefix.
  bool Markers = false;
  std::function<void()> Register;
  // Starts the service in front of the store and writes its settings.
  std::function<bool(const std::string& Dir, std::string& User, std::string& Password,
                     std::string& Error)>
      Start;
};

struct TRunningFront {
  TempDir Dir{"qvswiftside"};
  std::unique_ptr<TQVIniFile> Ini;
  std::unique_ptr<EnvVarScope> Locks;
  std::string User, Password;
  int Bases = 0;
};

TRunningFront& RunningFront(const TSwiftFront& F) {
  static std::map<std::string, std::unique_ptr<TRunningFront>> All;
  auto& P = All[F.ExtProt];
  if (P) return *P;
  auto R = std::make_unique<TRunningFront>();
  std::filesystem::create_directories(R->Dir.path() + "/locks");
  chmod((R->Dir.path() + "/locks").c_str(), 0700);
  R->Locks =
      std::make_unique<EnvVarScope>("QUORVANTA_LOCK_FOLDER", (R->Dir.path() + "/locks").c_str());
  R->Ini = std::make_unique<TQVIniFile>(UTF8Decode(R->Dir.path() + "/config.ini"));
  QVUseIniWrite = R->Ini.get();
  QVUseIniRead = nullptr;
  std::string Error;
  if (!F.Start(R->Dir.path(), R->User, R->Password, Error)) throw std::runtime_error(Error);
  P = std::move(R);
  return *P;
}

const TSwiftFront& Rackspace() {
  static peers::TFakeRackspaceIdentity Identity;
  static const TSwiftFront F{
      .ExtProt = "Rackspace",
      .Container = "qv contract",
      .Register = RegisterRackspaceDriver,
      .Start =
          [](const std::string& Dir, std::string& User, std::string& Password, std::string& Error) {
            if (!Identity.Start(Dir, Store(), Error)) return false;
            WriteSettingAnsi("RackspaceAuthURL", Identity.Origin(), u"Main");
            User = Store().User;
            Password = Store().Key;
            return true;
          },
  };
  return F;
}

const TSwiftFront& Hubic() {
  static peers::TFakeHubicService Service;
  static const TSwiftFront F{
      .ExtProt = "Hubic",
      .Container = "default",
      .Markers = true,
      .Register = RegisterHubicDriver,
      .Start =
          [](const std::string& Dir, std::string& User, std::string& Password, std::string& Error) {
            if (!Service.Start(Dir, Store(), Error)) return false;
            WriteSettingAnsi("HubicAPIURL", Service.Origin(), u"Main");
            KeepIssuedTokens(Service, "hubic_" + Service.ClientId);
            User = Service.ClientId;
            Password = Service.ClientSecret;
            return true;
          },
  };
  return F;
}

struct TSwiftContractSide : TContractSide {
  const TSwiftFront& Front;
  TRunningFront& Running;
  TCaseSensitiveNames CaseSensitive;
  // The keys of the case's objects begin so: "Base<N>/".
  std::string Root;

  explicit TSwiftContractSide(const TSwiftFront& F) : Front(F), Running(RunningFront(F)) {
    RegisterExternalSide();
    InstallOrbProtocolMaker();
    CloudItemTreeLinked();
    F.Register();
    QVUseIniWrite = Running.Ini.get();
    QVUseIniRead = nullptr;
    const std::string Dir = "Base" + std::to_string(++Running.Bases);
    Root = Dir + "/";
    const int Made = Store().Storage("PUT", "/" + TSwiftServer::Encoded(F.Container)).Status;
    if (Made / 100 != 2) throw std::runtime_error("no container in the store");
    // hubiC's base folder is a marker object as its own clients make it.
    if (F.Markers) Folder("");
    Base = UTF8Decode("ext://" + F.Container + "/" + Dir);
    Local = false;
    BigSize = 1 << 20;
    Settings = ExtSettings(F.ExtProt);
    Trav = ExtTraverser(Base, *Settings, Running.User, Running.Password);
  }

  std::string ObjectPath(const std::string& Key) const {
    return "/" + TSwiftServer::Encoded(Front.Container) + "/" + TSwiftServer::Encoded(Key);
  }
  std::string Key(const std::string& Rel) const {
    return Rel.empty() ? Root.substr(0, Root.size() - 1) : Root + Rel;
  }
  // The object's content type, or empty when there is none.
  std::string TypeOf(const std::string& Rel) {
    const auto R = Store().Storage("HEAD", ObjectPath(Key(Rel)));
    return R.Status / 100 == 2 ? TSwiftServer::HeaderOf(R.Head, "Content-Type") : std::string();
  }
  // The keys below Prefix, with a delimiter the names of one level.
  std::vector<std::string> Keys(const std::string& Prefix, bool OneLevel, int Limit = 10000) {
    std::string Q = "/" + TSwiftServer::Encoded(Front.Container) +
                    "?format=json&limit=" + std::to_string(Limit) +
                    "&prefix=" + cloud_driver_test::PercentEncode(Prefix);
    if (OneLevel) Q += "&delimiter=/";
    const auto R = Store().Storage("GET", Q);
    std::vector<std::string> Out;
    if (R.Status == 204 || R.Status == 404) return Out;
    EXPECT_EQ(R.Status, 200) << R.Body;
    const TBytes B(R.Body.begin(), R.Body.end());
    std::unique_ptr<TJSONValue> V(TJSONObject::ParseJSONValue(B, 0, int32_t(B.size()), true));
    auto* A = dynamic_cast<TJSONArray*>(V.get());
    for (int32_t I = 0; A && I < A->Count(); ++I) {
      auto* E = dynamic_cast<TJSONObject*>(A->Get(I));
      std::string N = JStr(E, u"name");
      if (N.empty()) N = JStr(E, u"subdir");
      Out.push_back(N);
    }
    return Out;
  }

  // A folder of prefixes has nothing to make; a marker is an empty object.
  void Folder(const std::string& Rel) override {
    if (!Front.Markers) return;
    const auto R =
        Store().Storage("PUT", ObjectPath(Key(Rel)), "", "Content-Type: application/directory\r\n");
    EXPECT_EQ(R.Status, 201) << Rel << ": " << R.Body;
  }
  void File(const std::string& Rel, const std::string& Content) override {
    // Another client makes the markers of a file's folders as hubiC's do.
    if (Front.Markers)
      for (size_t P = Rel.find('/'); P != std::string::npos; P = Rel.find('/', P + 1))
        if (TypeOf(Rel.substr(0, P)).empty()) Folder(Rel.substr(0, P));
    const auto R = Store().Storage("PUT", ObjectPath(Key(Rel)), Content,
                                   "Content-Type: application/octet-stream\r\n");
    EXPECT_EQ(R.Status, 201) << Rel << ": " << R.Body;
  }
  std::optional<std::string> Read(const std::string& Rel) override {
    const auto R = Store().Storage("GET", ObjectPath(Key(Rel)));
    if (R.Status != 200 ||
        TSwiftServer::HeaderOf(R.Head, "Content-Type") == "application/directory")
      return {};
    return R.Body;
  }
  bool IsFolder(const std::string& Rel) override {
    if (Front.Markers && TypeOf(Rel) == "application/directory") return true;
    return !Keys(Key(Rel) + "/", false, 1).empty();
  }
  bool Exists(const std::string& Rel) override { return !TypeOf(Rel).empty() || IsFolder(Rel); }
  // The store keeps the time of an object's upload; no client sets it.
  void Time(const std::string&, TFileTime) override {}
  std::set<std::string> Names(const std::string& Rel) override {
    std::set<std::string> Out;
    const std::string Prefix = Rel.empty() ? Root : Key(Rel) + "/";
    for (std::string K : Keys(Prefix, true)) {
      K.erase(0, Prefix.size());
      if (!K.empty() && K.back() == '/') K.pop_back();
      if (!K.empty()) Out.insert(K);
    }
    return Out;
  }
};

std::unique_ptr<TContractSide> MakeRackspaceSide() {
  return std::make_unique<TSwiftContractSide>(Rackspace());
}
std::unique_ptr<TContractSide> MakeHubicSide() {
  return std::make_unique<TSwiftContractSide>(Hubic());
}

// The store keeps the time of an object's upload: no client sets it.
constexpr const char* kUploadTimes =
    "the store keeps the time of an object's upload, which no client sets";

// Names are keys: a file and the keys below a folder of its name stand
// side by side.
constexpr const char* kBeside =
    "the store holds a file and the names below a folder of that name side by side: a folder "
    "another client made after the listing is seen only at the next listing";

// What the store of the tests cannot do, and More.
std::map<std::string, std::string> StoreWith(std::map<std::string, std::string> More) {
  More.insert({{"TimeStamps", kUploadTimes},
               {"FullSide", "the test store has no quota of an account"},
               {"RefusedListing", "the store's rights are a container's: none refuses one folder"},
               {"RefusedTransfer", "the store's rights are a container's: none refuses one "
                                   "folder"}});
  return More;
}

using SwiftDriverContract = TraverserContract;
QV_TRAVERSER_CONTRACT(SwiftDriverContract)
INSTANTIATE_TEST_SUITE_P(
    Swift, SwiftDriverContract,
    ::testing::Values(
        TContractParam{
            "Rackspace", MakeRackspaceSide,
            StoreWith({
                {"Listing", kUploadTimes},
                {"AbortedWriteKeepsOldContent", kBeside},
                {"TransfersKeepNameBytes", "the case writes into a folder it made empty, and a "
                                           "folder of prefixes is not there without a file "
                                           "below it"},
                {"ExistenceAndSizes", kUploadTimes},
                {"Read", "the container is read whole, never a folder alone: an object another "
                         "client stored after the listing is seen at the next listing (and the "
                         "store keeps the time of an object's upload, which no client sets)"},
            })},
        TContractParam{
            "Hubic", MakeHubicSide,
            StoreWith({
                {"Listing", kUploadTimes},
                {"ExistenceAndSizes", kUploadTimes},
                {"Read", kUploadTimes},
                {"AbortedWriteKeepsOldContent",
                 "a folder is an object of its own key: one another client made after the "
                 "listing is seen only at the next listing, and a file written to its name "
                 "takes the key"},
            })}),
    ContractParamName);

// A new file meets an object of its name another client stored after the
// listing: the write fails, and the other client's bytes stay.
TEST(SwiftSides, ANewFileAnotherClientStoredAfterTheListingIsNotReplaced) {
  using namespace TraverserContractCases;
  for (auto Make : {MakeRackspaceSide, MakeHubicSide}) {
    const std::unique_ptr<TContractSide> S = Make();
    SCOPED_TRACE(S->Trav ? "side" : "no side");
    ASSERT_EQ(ListOK(*S, "").count("x.txt"), 0u);
    S->File("x.txt", "theirs");
    EXPECT_NE(KindOfFailure([&] { Put(*S, "x.txt", "ours"); }), "no failure");
    EXPECT_EQ(S->Read("x.txt"), std::optional<std::string>("theirs"));
  }
}

} // namespace
