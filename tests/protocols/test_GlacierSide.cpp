// The vault side under the contract every side keeps, where a vault has the
// contract's operations, against the test vault server.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>

#include "DateUtils.h"
#include "DozeRARTraverser.h"
#include "DozeRAR_AmazonGlacier.h"
#include "SyncDatabaseFast.h"
#include "peers/GlacierServer.h"
#include "protocols/GlacierTestWiring.h"
#include "protocols/TraverserContract.h"
#include "TestLabels.h"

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
    // The archive cache comes through the hooks, as in a run.
    TRemoteRunHooks Hooks;
    Hooks.OpenStorageDB = GlacierTestStorage(Db, T.path());
    Trav.reset(Reg->Make(S, Hooks, true));
    Trav->BasePath = Base;
    auto* F = dynamic_cast<tQVFTPFolderTraverse*>(Trav.get());
    if (!F) throw std::runtime_error("the vault side made no remote traverser");
    WireGlacierEndpoint(GlacierAdapterOf(*F), Server);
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
  // A vault has no folders: the cache keeps them.
  void Connected() {
    if (!Door.FTPConnected()) {
      Door.FTPConnect(30, true, true);
      Door.FTPChangeDir("/");
    }
  }
  void Folder(const std::string& Rel) override {
    Connected();
    Door.FTPMakeDir("/" + Rel);
  }
  bool IsFolder(const std::string& Rel) override {
    Connected();
    TDateTime When = 0;
    bool Dir = false;
    return Door.FTPGetSizeAndTimestampAndDirAttr("/" + Rel, When, Dir) >= 0 && Dir;
  }
  bool Exists(const std::string& Rel) override { return IsFolder(Rel) || Read(Rel).has_value(); }
  std::set<std::string> Names(const std::string& Rel) override {
    Connected();
    std::set<std::string> R;
    Door.FTPChangeDir("/" + Rel);
    Door.FTPListDirectory("", 0, true, false, false, false);
    for (int32_t I = 0; I < Door.FTPDirectoryListing()->Count(); ++I)
      R.insert(Door.FTPDirectoryListing()->GetItems(I)->UTF8FileName());
    Door.FTPChangeDir("/");
    return R;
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

// Every case, but what a vault or its test server cannot do.
using GlacierSideContract = TraverserContract;
QV_DATABASE_SUITE(GlacierSideContract);

QV_TRAVERSER_CONTRACT(GlacierSideContract)
const std::string NoEmptyArchive = "a vault holds no empty archive, and the case makes one";
const std::string NoFolders = "a vault has no folders of its own, and the case needs an "
                              "empty one or a folder's time";
const std::map<std::string, std::string> VaultCannot = {
    {"Listing", NoEmptyArchive},
    {"Hashes", NoEmptyArchive},
    {"EmptyFile", NoEmptyArchive},
    {"AbortedWriteKeepsOldContent", "the back door cannot list the names of a vault folder"},
    {"RefusedListing", "the test vault server knows no access rules"},
    {"RefusedTransfer", "the test vault server knows no access rules"},
    {"FullSide", "the test vault server's space cannot be limited"},
    // Both pass, but every read waits for a retrieval job (a second at
    // least): 12 s and 38 s here, too long for each run of the suite.
    {"WriteCommits", "each read waits for a retrieval job: the case takes 12 s"},
    {"TransfersKeepNameBytes", "each read waits for a retrieval job: the case takes 38 s"},
};
INSTANTIATE_TEST_SUITE_P(Glacier, GlacierSideContract,
                         ::testing::Values(TContractParam{"GlacierServer", MakeGlacierSide,
                                                          VaultCannot}),
                         ContractParamName);

// A name the vault holds no archive of is "not found" when it is read,
// never another failure a run would take for a passing one.
QV_DATABASE_SUITE(GlacierSide);

TEST(GlacierSide, ReadingAMissingArchiveIsNotFound) {
  TGlacierContractSide S;
  S.File("there", "1");
  for (const char* Rel : {"nope", "nofolder/nope"})
    EXPECT_EQ(TraverserContractCases::KindOfFailure([&] { TraverserContractCases::Get(S, Rel); }),
              "not found")
        << Rel;
  EXPECT_EQ(TraverserContractCases::Get(S, "there"), "1");
}

// A cache made by an earlier version, whose names compare without case,
// is read as it was made; no case twin of a name it holds (nor of a folder
// above one) is stored into it, where it would take the twin's record and
// its archive would go.
TEST(GlacierSide, ACacheThatFoldsCaseTakesNoTwinOfItsNames) {
  TGlacierContractSide S;
  std::unique_ptr<tFastSyncDatabase> Db;
  TDMGlacier A;
  WireGlacierAdapter(A, S.Server, Db, S.T.path());
  A.OpenStorageDB = [&Db, &S](const UnicodeString&) -> tSyncDatabase* {
    Db = std::make_unique<tFastSyncDatabase>();
    return Db->OpenDatabase(UTF8Decode(S.T.path()) + u"/folded.syncfdb", false, true, true, false)
               ? Db.get()
               : nullptr;
  };
  TFTPSettings Settings{};
  Settings.SSHAuth = 11;
  bool Utc = false;
  A.FTPSetParameters({.Server = "backup",
                      .User = S.Server.AccessKey(),
                      .Password = S.Server.Secret(),
                      .TimeoutMs = 30},
                     Settings, Utc);
  A.FTPConnect(30, true, true);
  A.FTPChangeDir("/");
  const TFileTime When = TraverserContractCases::Stamp;
  auto Put = [&](const std::string& Rel, const std::string& Content) {
    TStringStream Body(Content);
    A.FTPPut(&Body, &When, nullptr, Rel, Rel, static_cast<int64_t>(Content.size()), 0, nullptr);
  };
  auto Get = [&](const std::string& Rel) {
    TStringStream Body;
    A.FTPGet(Rel, &Body, false);
    return Body.DataString();
  };
  Put("Case.txt", "1");
  Put("Dir/in", "2");
  using TraverserContractCases::KindOfFailure;
  for (const char* Twin : {"case.txt", "CASE.TXT", "dir/other", "DIR/in"})
    EXPECT_EQ(KindOfFailure([&] { Put(Twin, "twin"); }), "refused") << Twin;
  for (const char* Twin : {"case.txt", "dir/in"}) {
    EXPECT_EQ(KindOfFailure([&] { Get(Twin); }), "not found") << Twin;
    EXPECT_EQ(KindOfFailure([&] { A.FTPDelete(Twin); }), "not found") << Twin;
  }
  EXPECT_EQ(Get("Case.txt"), "1");
  EXPECT_EQ(Get("Dir/in"), "2");
  // Its own names are written as before.
  Put("Case.txt", "3");
  EXPECT_EQ(Get("Case.txt"), "3");
  EXPECT_NO_THROW(A.FTPDelete("Case.txt"));
  A.FTPDisconnect();
  if (Db && Db->Open) Db->CloseDatabase(false, false, Now());
}

} // namespace
