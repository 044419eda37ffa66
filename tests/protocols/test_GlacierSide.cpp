// The vault side under the contract every side keeps, where a vault has the
// contract's operations, against the test vault server.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "DateUtils.h"
#include "DozeRARTraverser.h"
#include "DozeRAR_AmazonGlacier.h"
#include "SyncDatabaseFast.h"
#include "peers/GlacierServer.h"
#include "protocols/GlacierTestWiring.h"
#include "protocols/TraverserContract.h"

namespace {

inline TDMGlacier& GlacierAdapterOf(tQVFolderTraverse& T) {
  return dynamic_cast<TDMGlacier&>(*dynamic_cast<tQVFTPFolderTraverse&>(T).dmDozeRAR);
}

// A vault of its own on a server of its own; the archive cache is a real
// database of file states. The back door is a second adapter on the same
// vault and cache: a vault is only listed from its cache.
struct TGlacierContractSide : TContractSide {
  TempDir T{"qvglacierside"};
  peers::TGlacierServer Server{T.path() + "/server"};
  std::unique_ptr<tFastSyncDatabase> Db;
  TDMGlacier Door;
  TFTPSettings DoorSettings{};

  void Wire(TDMGlacier& A) { WireGlacierAdapter(A, Server, Db, T.path()); }

  TGlacierContractSide() {
    std::filesystem::create_directories(T.path() + "/server");
    Server.SetRegion("eu-west-2");
    std::string Error;
    if (!Server.Start(Error)) throw std::runtime_error(Error);
    Base = u"GL://backup";
    Local = false;
    TFTPSettings S{};
    S.FTPMethod = 15;
    // The region's number in the region index: eu-west-2.
    S.SSHAuth = 11;
    Settings = S;
    RegisterGlacierSide();
    const TSideRegistration* Reg = FindSide(SideKindOf(Base, S));
    if (!Reg) throw std::runtime_error("the vault side is not registered");
    Trav.reset(Reg->Make(S, nullptr, true));
    Trav->BasePath = Base;
    auto* F = dynamic_cast<tQVFTPFolderTraverse*>(Trav.get());
    if (!F) throw std::runtime_error("the vault side made no remote traverser");
    Wire(GlacierAdapterOf(*F));
    F->SetLogin(Server.AccessKey(), Server.Secret());
    Wire(Door);
    DoorSettings.SSHAuth = 11;
    bool Utc = false;
    Door.FTPSetParameters({.Server = "backup",
                           .User = Server.AccessKey(),
                           .Password = Server.Secret(),
                           .TimeoutMs = 30},
                          DoorSettings, Utc);
  }
  ~TGlacierContractSide() override {
    Trav.reset();
    if (Db && Db->Open) Db->CloseDatabase(false, false, Now());
  }
  void File(const std::string& Rel, const std::string& Content) override {
    if (!Door.FTPConnected()) {
      Door.FTPConnect(30, true, true);
      Door.FTPChangeDir("/");
    }
    static const TFileTime When = TraverserContractCases::Stamp;
    TStringStream Body(Content);
    Door.FTPPut(&Body, &When, nullptr, Rel, Rel, static_cast<int64_t>(Content.size()), 0, nullptr);
  }
  // An archive's time is its cache record's.
  void Time(const std::string& Rel, TFileTime When) override {
    if (!Door.FTPSetTimestamp(Rel, When, 0)) ADD_FAILURE() << "no record of " << Rel;
  }
  std::optional<std::string> Read(const std::string& Rel) override {
    if (!Door.FTPConnected()) {
      Door.FTPConnect(30, true, true);
      Door.FTPChangeDir("/");
    }
    TStringStream Body;
    try {
      Door.FTPGet(Rel, &Body, false);
    } catch (const std::exception&) {
      return {};
    }
    return Body.DataString();
  }
};

std::unique_ptr<TContractSide> MakeGlacierSide() {
  return std::make_unique<TGlacierContractSide>();
}

// The cases a vault has. Left out: a vault has no folders of its own, no
// renaming and no hashes the side reads (an archive is written once, its
// record in the cache is all that lists it).
using GlacierSideContract = TraverserContract;
QV_TRAVERSER_CONTRACT_CASE(GlacierSideContract, Capabilities)
QV_TRAVERSER_CONTRACT_CASE(GlacierSideContract, MissingPathIsNotFound)
QV_TRAVERSER_CONTRACT_CASE(GlacierSideContract, Read)
INSTANTIATE_TEST_SUITE_P(Glacier, GlacierSideContract,
                         ::testing::Values(TContractParam{"GlacierServer", MakeGlacierSide}),
                         ContractParamName);

// A name the vault holds no archive of is "not found" when it is read,
// never another failure a run would take for a passing one.
TEST(GlacierSide, ReadingAMissingArchiveIsNotFound) {
  TGlacierContractSide S;
  S.File("there", "1");
  for (const char* Rel : {"nope", "nofolder/nope"})
    EXPECT_EQ(TraverserContractCases::KindOfFailure([&] { TraverserContractCases::Get(S, Rel); }),
              "not found")
        << Rel;
  EXPECT_EQ(TraverserContractCases::Get(S, "there"), "1");
}

} // namespace
