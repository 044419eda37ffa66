// The B2 driver under the contract every side keeps, through protocol 16
// over the B2 test server (tests/fakes/services/b2.js): one bucket of the
// process's server, a base folder of its own for every case. The back
// door stores and reads versions through the server's control routes;
// folders are name prefixes there, so there is nothing to make for one,
// and a file's time is the one the service keeps in its file info.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "../cloud/DriverTestSupport.h"
#include "B2Registration.h"
#include "CloudDriverContractSide.h"

namespace {

using namespace cloud_contract;

constexpr const char* kAccount = "qv-b2-contract";
constexpr const char* kKey = "qv-b2-contract-key";
constexpr const char* kBucket = "qv-contract";

const TDriverKind& B2() {
  static const TDriverKind K{
      .Service = "b2",
      .Switches = {"--account-id", kAccount, "--app-key", kKey},
      .ExtProt = "B2",
      .Host = kBucket,
      .User = kAccount,
      .Password = kKey,
      .Register = RegisterB2Driver,
      .Configure =
          [](peers::TFakeCloudServer& S) { WriteSettingAnsi("B2AuthURL", S.Origin(), u"Main"); },
  };
  return K;
}

std::string Base64Of(const std::string& S) {
  std::string Out((S.size() + 2) / 3 * 4 + 1, '\0');
  const int N = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(Out.data()),
                                reinterpret_cast<const unsigned char*>(S.data()), int(S.size()));
  Out.resize(size_t(N));
  return Out;
}

struct TB2ContractSide : TContractSide {
  TSharedService& Shared;
  peers::TFakeCloudServer& Server;
  TCaseSensitiveNames CaseSensitive;
  // The names of the case's files begin so: "Base<N>/".
  std::string Root;

  TB2ContractSide() : Shared(SharedService(B2())), Server(Shared.Server) {
    RegisterExternalSide();
    InstallOrbProtocolMaker();
    CloudItemTreeLinked();
    RegisterB2Driver();
    if (!Shared.Ini) {
      Shared.Ini = std::make_unique<TQVIniFile>(UTF8Decode(Shared.Dir.path() + "/config.ini"));
      QVUseIniWrite = Shared.Ini.get();
      QVUseIniRead = nullptr;
      B2().Configure(Server);
    }
    QVUseIniWrite = Shared.Ini.get();
    QVUseIniRead = nullptr;
    const std::string Dir = "Base" + std::to_string(++Shared.Bases);
    Root = Dir + "/";
    // The bucket is there before the side connects.
    Seed("unrelated/" + Dir, "", 0);
    Base = UTF8Decode(std::string("ext://") + kBucket + "/" + Dir);
    Local = false;
    BigSize = 1 << 20;
    Settings = ExtSettings("B2");
    Trav = ExtTraverser(Base, *Settings, kAccount, kKey);
  }

  // A new version of Name as an upload of another client leaves it, with
  // the time Millis in its file info (none when 0).
  void Seed(const std::string& Name, const std::string& Content, int64_t Millis) {
    std::string Info = "{}";
    if (Millis) Info = "{\"src_last_modified_millis\":\"" + std::to_string(Millis) + "\"}";
    const auto R = Server.Request("POST", "/_control/b2/seed",
                                  "{\"bucketName\":\"" + std::string(kBucket) + "\",\"fileName\":" +
                                      cloud_driver_test::Q(Name) + ",\"data\":\"" +
                                      Base64Of(Content) + "\",\"fileInfo\":" + Info + "}",
                                  "", 30000);
    EXPECT_EQ(R.Status, 200) << Name << ": " << R.Body;
  }
  // The names below the base whose newest version is an upload.
  std::set<std::string> Files() {
    std::set<std::string> Out;
    auto S = cloud_driver_test::ParseReply(Server.Control("GET", "b2/state").Body);
    auto* A = S ? dynamic_cast<TJSONArray*>(S->GetValue(u"buckets")) : nullptr;
    for (int32_t I = 0; A && I < A->Count(); ++I) {
      auto* B = dynamic_cast<TJSONObject*>(A->Get(I));
      if (JStr(B, u"bucketName") != kBucket) continue;
      auto* V = dynamic_cast<TJSONArray*>(B->GetValue(u"versions"));
      std::string Last;
      for (int32_t J = 0; V && J < V->Count(); ++J) {
        auto* F = dynamic_cast<TJSONObject*>(V->Get(J));
        const std::string Name = JStr(F, u"fileName"), Action = JStr(F, u"action");
        // The newest version of a name comes first.
        if (Action == "start" || Name == Last) continue;
        Last = Name;
        if (Action == "upload" && Name.rfind(Root, 0) == 0) Out.insert(Name.substr(Root.size()));
      }
    }
    return Out;
  }

  void Folder(const std::string&) override {}
  void File(const std::string& Rel, const std::string& Content) override {
    Seed(Root + Rel, Content, 0);
  }
  std::optional<std::string> Read(const std::string& Rel) override {
    const auto R = Server.Request("GET",
                                  "/_control/b2/content?bucketName=" + std::string(kBucket) +
                                      "&fileName=" + cloud_driver_test::PercentEncode(Root + Rel),
                                  "", "", 30000);
    if (R.Status != 200) return {};
    return R.Body;
  }
  bool IsFolder(const std::string& Rel) override {
    for (const std::string& F : Files())
      if (F.rfind(Rel + "/", 0) == 0) return true;
    return false;
  }
  bool Exists(const std::string& Rel) override { return Files().count(Rel) || IsFolder(Rel); }
  // The content stored again with the time in its file info.
  void Time(const std::string& Rel, TFileTime T) override {
    const std::optional<std::string> C = Read(Rel);
    if (!C) return;
    Seed(Root + Rel, *C, (int64_t(T) - 116444736000000000LL) / 10000);
  }
  std::set<std::string> Names(const std::string& Rel) override {
    std::set<std::string> Out;
    const std::string Prefix = Rel.empty() ? std::string() : Rel + "/";
    for (const std::string& F : Files())
      if (F.rfind(Prefix, 0) == 0) {
        const std::string Rest = F.substr(Prefix.size());
        Out.insert(Rest.substr(0, Rest.find('/')));
      }
    return Out;
  }
};

std::unique_ptr<TContractSide> MakeB2Side() {
  return std::make_unique<TB2ContractSide>();
}

const std::map<std::string, std::string> B2Cannot = {
    {"TimeStamps", "the service takes a file's time only with its content: the file info of "
                   "a stored file does not change"},
    {"NamesAreBytes", "the service refuses names with a backslash, so the back door cannot make "
                      "every name of the list"},
    {"TransfersKeepNameBytes", "the case writes into a folder it made empty, and a folder of "
                               "prefixes is not there without a file below it"},
    {"AbortedWriteKeepsOldContent",
     "the service holds a file and the names below a folder of that name side by side: a folder "
     "another client made after the listing is seen only at the next listing"},
    {"FullSide", "the test server's space cannot be limited"},
    {"RefusedListing", "the test server's keys open the whole bucket: none refuses one folder"},
    {"RefusedTransfer", "the test server's keys open the whole bucket: none refuses one folder"},
};

using B2DriverContract = TraverserContract;
QV_TRAVERSER_CONTRACT(B2DriverContract)
INSTANTIATE_TEST_SUITE_P(B2, B2DriverContract,
                         ::testing::Values(TContractParam{"B2", MakeB2Side, B2Cannot}),
                         ContractParamName);

} // namespace
