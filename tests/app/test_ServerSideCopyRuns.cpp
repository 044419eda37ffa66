// Whole runs of profiles whose two sides are on one server (one S3 server,
// one Azure account, one WebDAV server), made with ADD and run with "/RUN="
// as a user would: the server copies the files itself. The program reaches
// the server only through a relay of the test's own that counts the bytes
// passing, so files of 1 MiB arrive without their bytes passing through.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>

#include "FtpRunSupport.h"
#include "DateUtils.h"
#include "HttpEngine.h"
#include "IEDIXML.h"
#include "SBWinAzureDataStorage.h"
#include "SyncFileStuffUrls.h"
#include "US3Signing.h"
#include "US3Storage.h"
#include "peers/AzureServers.h"
#include "peers/S3Servers.h"
#include "peers/TestProxy.h"
#include "peers/WebServers.h"
#include "TestLabels.h"

namespace remote_to_remote_one_server {

using namespace ftp_runs;
namespace fs = std::filesystem;

// One server, its two places (folders, buckets or containers) "one" and
// "two", reached by the program at Port (the relay's).
class TOneServer {
public:
  virtual ~TOneServer() = default;
  virtual bool Start(const std::string& Dir, std::string& Error) = 0;
  virtual void Stop() = 0;
  virtual uint16_t ServerPort() const = 0;
  virtual std::string Url(const std::string& Place, uint16_t Port) const = 0;
  virtual std::string Settings(uint16_t Port) const = 0;
  virtual void Put(const std::string& Place, const std::string& Rel, const std::string& Bytes) = 0;
  // The server itself reads a copy's source through its URL (the relay's
  // port): only what the program sends up tells then.
  virtual bool ServerReadsThroughTheRelay() const { return false; }
  // Every file of Place by name, with its content.
  virtual std::map<std::string, std::string> Files(const std::string& Place) = 0;
};

class TS3Server : public TOneServer {
public:
  bool Start(const std::string& Dir, std::string& Error) override {
    if (!Server.Start(Dir, Error)) return false;
    Door = peers::BackDoorClient(Server);
    for (const char* B : {"one", "two"})
      if (!Door->CreateBucket(B, blStandard)) Error = std::string("no bucket ") + B;
    return Error.empty();
  }
  void Stop() override { Server.Stop(); }
  uint16_t ServerPort() const override { return Server.Port(); }
  std::string Url(const std::string& Place, uint16_t Port) const override {
    return peers::S3rverUrl("127.0.0.1:" + std::to_string(Port), Place);
  }
  std::string Settings(uint16_t) const override { return "S3:Flags=AmazonCompatible+PlainHttp"; }
  void Put(const std::string& Place, const std::string& Rel, const std::string& Bytes) override {
    TStringStream Body{Bytes};
    ASSERT_TRUE(Door->PutS3Object(Place, S3UriEncode("data/" + Rel, false), &Body, true, false,
                                  false, 0, false, 0))
        << Rel;
  }
  std::map<std::string, std::string> Files(const std::string& Place) override {
    return peers::ObjectsBelow(*Door, Place, "data/");
  }
  peers::TS3rver Server;
  std::unique_ptr<TS3Storage> Door;
};

class TAzureServer : public TOneServer {
public:
  // Signed: each side holds a signature for its container, no key.
  explicit TAzureServer(bool ASigned = false) : Signed(ASigned) {}
  bool Start(const std::string& Dir, std::string& Error) override {
    fs::create_directories(Dir + "/az");
    if (!Server.Start(Dir + "/az", Error)) return false;
    Door.HTTPClient = &Engine;
    Door.AccountName = peers::kAzuriteAccount;
    Door.AccountKey = peers::kAzuriteKey;
    Door.DevMode = true;
    Door.UseSSL = false;
    Door.Endpoint = Server.Endpoint();
    Door.UseURLEncoding = true;
    Door.UsePadding = false;
    Prefix = "c" + std::to_string(getpid());
    for (const char* C : {"one", "two"}) {
      Door.CreateContainer(Prefix + C);
      TElWinAzureSingleAccessPolicy P;
      P.Permissions = "racwdl";
      P.ExpiryTime = NowUniversal() + 1.0 / 24;
      Password[C] = Signed ? "?" + Door.CreateSharedAccessSignature(Prefix + C, std::string(), P)
                           : peers::kAzuriteKey;
    }
    return true;
  }
  void Stop() override { Server.Stop(); }
  uint16_t ServerPort() const override { return Server.Port(); }
  std::string Url(const std::string& Place, uint16_t) const override {
    return "az://" + peers::kAzuriteAccount + ".127.0.0.1" + Native(UserPasswordSeparator) +
           Password.at(Place) + Native(LoginMarker) + Prefix + Place + "/data/";
  }
  // The emulator fetches a source it is given with a signature by its URL.
  bool ServerReadsThroughTheRelay() const override { return Signed; }
  std::string Settings(uint16_t Port) const override {
    return "Azure:Port=" + std::to_string(Port) + ",Flags=PlainHttp";
  }
  void Put(const std::string& Place, const std::string& Rel, const std::string& Bytes) override {
    TStringStream S(Bytes);
    Door.WriteObject(Prefix + Place, "data/" + Rel, &S, NowUniversal() - 1, "binary/octet-stream");
  }
  std::map<std::string, std::string> Files(const std::string& Place) override {
    std::map<std::string, std::string> M;
    TElDataStorageObjectList L;
    Door.List(Prefix + Place, std::string(), L, "data/", std::string(), 0, nullptr, false, true,
              false);
    for (const auto& O : L) {
      TStringStream S;
      Door.ReadObject(Prefix + Place, O->Name, &S);
      M[O->Name.substr(5)] = S.DataString();
    }
    return M;
  }
  peers::TAzuriteServer Server;
  THttpEngine Engine;
  TElWinAzureDataStorage Door;
  std::string Prefix;
  const bool Signed;
  std::map<std::string, std::string> Password;
};

class TWebDavServer : public TOneServer {
public:
  explicit TWebDavServer(peers::TWebServerKind K) : Kind(K) {}
  bool Start(const std::string& Dir, std::string& Error) override {
    S = std::make_unique<peers::TWebServer>(Kind, Dir);
    S->RequireAuth(peers::TWebAuth::None);
    S->SetPassword("copyPw93x");
    S->ServeAsNobody();
    if (!S->Start(Error)) return false;
    for (const char* P : {"one", "two"}) {
      fs::create_directories(S->LocalData() + "/" + P + "/data");
      S->Own(S->LocalData() + "/" + P);
      S->Own(S->LocalData() + "/" + P + "/data");
    }
    return true;
  }
  void Stop() override {
    if (S) S->Stop();
  }
  uint16_t ServerPort() const override { return S->Port(); }
  std::string Url(const std::string& Place, uint16_t Port) const override {
    return "http://" + S->User() + ":copyPw93x@127.0.0.1:" + std::to_string(Port) + "/" + Place +
           "/data/";
  }
  std::string Settings(uint16_t) const override { return "WebDAV1:Flags=UTF8,Auth=Auto"; }
  void Put(const std::string& Place, const std::string& Rel, const std::string& Bytes) override {
    const fs::path P = fs::path(S->LocalData()) / Place / "data" / Rel;
    fs::create_directories(P.parent_path());
    ASSERT_TRUE(WriteFileText(P, Bytes)) << P;
    for (fs::path At = P; At != fs::path(S->LocalData()) / Place; At = At.parent_path())
      S->Own(At.string());
  }
  std::map<std::string, std::string> Files(const std::string& Place) override {
    std::map<std::string, std::string> M;
    for (const auto& [Name, What] : FilesBelow(S->LocalData() + "/" + Place + "/data"))
      if (What != "dir") M[Name] = ReadFileText(S->LocalData() + "/" + Place + "/data/" + Name);
    return M;
  }
  const peers::TWebServerKind Kind;
  std::unique_ptr<peers::TWebServer> S;
};

struct TServerCase {
  const char* Name;
  std::function<std::unique_ptr<TOneServer>()> Make;
};
void PrintTo(const TServerCase& C, std::ostream* O) {
  *O << C.Name;
}

class RemoteToRemoteOnOneServer : public RemoteRunTest,
                                  public testing::WithParamInterface<TServerCase> {
protected:
  void SetUp() override {
    RemoteRunTest::SetUp();
    for (const char* D : {"logs", "db", "server"})
      fs::create_directories(Dir + "/" + D);
    ASSERT_EQ(chmod(Ini.c_str(), 0600), 0);
    ASSERT_EQ(chmod(Dir.c_str(), 0755), 0);
    Server = GetParam().Make();
    std::string Error;
    ASSERT_TRUE(Server->Start(Dir + "/server", Error)) << Error;
    Relay = std::make_unique<peers::TCountingRelay>(Server->ServerPort());
  }
  void TearDown() override {
    Relay.reset();
    if (Server) Server->Stop();
  }
  TAppRun RunProfile(const std::string& Name) { return Run({"/INI=" + Ini, "/RUN=" + Name}); }
  std::unique_ptr<TOneServer> Server;
  std::unique_ptr<peers::TCountingRelay> Relay;
};

// An exact mirror from one place of the server to the other: every file
// arrives byte for byte, a stray one goes, and of the 2 MiB and more the
// copies hold hardly a byte passed the relay; the next run has nothing to do.
QV_DATABASE_SUITE(RemoteToRemoteOnOneServer);

TEST_P(RemoteToRemoteOnOneServer, TheServerCopiesAndNoFilePassesThrough) {
  const std::string A = RandomBytes(size_t(MiB), 31), B = RandomBytes(size_t(MiB) + 17, 32);
  Server->Put("one", "first.bin", A);
  Server->Put("one", "sub dir/second 2.bin", B);
  Server->Put("one", "small.txt", "small");
  Server->Put("two", "stray.txt", "stray");
  const uint16_t Port = Relay->Port();
  const std::string Name = Unique("one server");
  const TAppRun Made = Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + Side(Server->Url("one", Port)),
                                  "/LeftFTPSettings=" + Server->Settings(Port),
                                  "/RIGHT=" + Side(Server->Url("two", Port)),
                                  "/RightFTPSettings=" + Server->Settings(Port)});
  ASSERT_EQ(Made.Exit, ecSuccess) << Made.Output;
  const bool UpOnly = Server->ServerReadsThroughTheRelay();
  const auto Count = [&] { return UpOnly ? Relay->RelayedUp() : Relay->Relayed(); };
  const int64_t Before = Count();
  const TAppRun First = RunProfile(Name);
  const int64_t Passed = Count() - Before;
  EXPECT_EQ(First.Exit, ecSuccess) << First.Output << LogsText();
  const auto Left = Server->Files("one");
  EXPECT_EQ(Left.size(), 3u);
  EXPECT_TRUE(Server->Files("two") == Left) << First.Output << LogsText();
  EXPECT_NE(First.Output.find("Summary: 3 files copied, 1 deleted"), std::string::npos)
      << First.Output;
  // Listings, requests and answers only.
  EXPECT_LT(Passed, 200 * 1024) << "bytes through the program: " << Passed << LogsText();
  std::cout << "bytes through the relay for 2 MiB copied: " << Passed << "\n";
  EXPECT_NOTHING_TO_DO(RunProfile(Name));
}

// A file the server will not copy passes through the program and arrives
// all the same: the pinned s3rver looks for a copy's source under its name
// with "%23" left undecoded, so a name with "#" is not found there.
class RemoteToRemoteOnOneServerRefused : public RemoteRunTest {};

QV_DATABASE_SUITE(RemoteToRemoteOnOneServerRefused);

TEST_F(RemoteToRemoteOnOneServerRefused, AFileTheServerDoesNotCopyPassesThrough) {
  for (const char* D : {"logs", "db", "server"})
    fs::create_directories(Dir + "/" + D);
  ASSERT_EQ(chmod(Ini.c_str(), 0600), 0);
  TS3Server Server;
  std::string Error;
  ASSERT_TRUE(Server.Start(Dir + "/server", Error)) << Error;
  peers::TCountingRelay Relay(Server.ServerPort());
  const std::string Bytes = RandomBytes(300000, 33);
  Server.Put("one", "hash #1.bin", Bytes);
  Server.Put("one", "plain.bin", Bytes);
  const std::string Name = Unique("one server refused");
  ASSERT_EQ(Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + Side(Server.Url("one", Relay.Port())),
                       "/LeftFTPSettings=" + Server.Settings(0),
                       "/RIGHT=" + Side(Server.Url("two", Relay.Port())),
                       "/RightFTPSettings=" + Server.Settings(0)})
                .Exit,
            ecSuccess);
  const TAppRun First = Run({"/INI=" + Ini, "/RUN=" + Name});
  EXPECT_EQ(First.Exit, ecSuccess) << First.Output << LogsText();
  EXPECT_TRUE(Server.Files("two") == Server.Files("one")) << First.Output << LogsText();
  EXPECT_EQ(Server.Files("two").size(), 2u);
  EXPECT_NE(LogsText().find("Not copied on the server"), std::string::npos) << LogsText();
  // The one file down and up again, the other not at all.
  EXPECT_GT(Relay.Relayed(), 600000);
  EXPECT_LT(Relay.Relayed(), 800000);
  Server.Stop();
}

const TServerCase Servers[] = {
    {"S3", [] { return std::make_unique<TS3Server>(); }},
    {"Azure", [] { return std::make_unique<TAzureServer>(); }},
    {"AzureSignatures", [] { return std::make_unique<TAzureServer>(true); }},
    {"WebDavLighttpd",
     [] { return std::make_unique<TWebDavServer>(peers::TWebServerKind::Lighttpd); }},
    {"WebDavApache", [] { return std::make_unique<TWebDavServer>(peers::TWebServerKind::Apache); }},
};
INSTANTIATE_TEST_SUITE_P(Servers, RemoteToRemoteOnOneServer, testing::ValuesIn(Servers),
                         [](const testing::TestParamInfo<TServerCase>& I) { return I.param.Name; });

} // namespace remote_to_remote_one_server
