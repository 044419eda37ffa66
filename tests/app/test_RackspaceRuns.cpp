// Whole runs of profiles whose side is a Rackspace Cloud Files container,
// made with ADD and run with "/RUN=" by the program as users run it,
// against a real OpenStack object store (the Debian packages) behind the
// project's own identity service. Every object below the base is compared
// with the local files by key, bytes, size, MD5 (the store's ETag) and
// the time the store keeps; folders are key prefixes; a large object goes
// up whole; a failed listing deletes nothing; a token the store refuses is
// renewed once, never in a loop; a killed upload leaves no object that is
// not whole.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "CloudRunSupport.h"
#include "FtpRunSupport.h"
#include "QVIniFiles.h"
#include "QVJSON.h"
#include "QVUtilsSettings.h"
#include "TestLabels.h"
#include "peers/SwiftServers.h"

namespace rackspace_runs {

using namespace ftp_runs;
using namespace cloud_runs;
using peers::TSwiftServer;

constexpr const char* kContainer = "qv files";

using TRackspacePeers = peers::TSwiftPeers<peers::TFakeRackspaceIdentity>;

struct TObject {
  std::string Hash, ContentType, LastModified;
  int64_t Bytes = 0;
  bool Folder = false;
};

// Milliseconds since 1970 of the store's "2026-12-30T17:26:37.889000".
int64_t MsOfListing(const std::string& T) {
  tm Tm{};
  int Us = 0;
  if (std::sscanf(T.c_str(), "%d-%d-%dT%d:%d:%d.%d", &Tm.tm_year, &Tm.tm_mon, &Tm.tm_mday,
                  &Tm.tm_hour, &Tm.tm_min, &Tm.tm_sec, &Us) < 6)
    return -1;
  Tm.tm_year -= 1900;
  Tm.tm_mon -= 1;
  return int64_t(timegm(&Tm)) * 1000 + Us / 1000;
}

class RackspaceRuns : public CloudRunTest<TRackspacePeers> {
protected:
  void SetUp() override {
    RemoteRunTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(StartService());
    QVUseIniWrite = new TQVIniFile(UTF8Decode(Ini));
    QVUseIniRead = nullptr;
    WriteSettingAnsi("RackspaceAuthURL", Server.Service.Origin(), u"Main");
    DoneQVUtilsSettings();
  }
  // The side as a user writes it: the account's user and API key, the
  // container as server, the base folder as path.
  std::string Url() const override {
    return "ext://" + Server.Store.User + ":" + Server.Store.Key + "@" + kContainer + "/Base/";
  }
  std::string Settings(const char* Side) const override {
    return std::string("/") + Side + "FTPSettings=Ext:\"ExtProt=Rackspace\"";
  }
  // The container's objects, by key.
  std::map<std::string, TObject> Objects(const std::string& Prefix = "") {
    std::map<std::string, TObject> Out;
    std::string Marker;
    for (;;) {
      const auto R = Server.Store.Storage(
          "GET", "/" + TSwiftServer::Encoded(kContainer) + "?format=json&limit=1000&prefix=" +
                     TSwiftServer::Encoded(Prefix) + "&marker=" + TSwiftServer::Encoded(Marker));
      if (R.Status == 404) return Out;
      EXPECT_EQ(R.Status, 200) << R.Body;
      const TBytes B(R.Body.begin(), R.Body.end());
      std::unique_ptr<TJSONValue> V(TJSONObject::ParseJSONValue(B, 0, int32_t(B.size()), true));
      auto* A = dynamic_cast<TJSONArray*>(V.get());
      if (!A || A->Count() == 0) return Out;
      for (int32_t I = 0; I < A->Count(); ++I) {
        auto* E = dynamic_cast<TJSONObject*>(A->Get(I));
        TObject O;
        O.Hash = JsonStr(E, u"hash");
        O.Bytes = JsonInt(E, u"bytes");
        O.ContentType = JsonStr(E, u"content_type");
        O.LastModified = JsonStr(E, u"last_modified");
        Marker = JsonStr(E, u"name");
        Out[Marker] = O;
      }
    }
  }
  // The objects below Base/ by key below it, with their folders (the key
  // prefixes) as folder entries.
  std::map<std::string, TObject> Items() {
    std::map<std::string, TObject> Out;
    for (const auto& [K, O] : Objects("Base/")) {
      const std::string Rel = K.substr(5);
      Out[Rel] = O;
      for (size_t P = Rel.find('/'); P != std::string::npos; P = Rel.find('/', P + 1))
        Out[Rel.substr(0, P)].Folder = true;
    }
    return Out;
  }
  // What differs between the folder At and the objects below Base/.
  // WithTimes: a file's time is the one the store keeps (down runs).
  std::string Differences(const std::string& At, bool WithTimes) {
    return SideDifferences(
        At, Items(), [](const TObject& X) { return X.Folder; },
        [WithTimes](const std::string& Rel, const TObject& X, const std::string& Bytes,
                    const struct stat& St) {
          std::string D;
          if (X.Bytes != int64_t(Bytes.size())) D += "size differs: " + Rel + "\n";
          if (X.Hash != Md5Hex(Bytes)) D += "bytes differ: " + Rel + "\n";
          const int64_t Ms = int64_t(St.st_mtim.tv_sec) * 1000 + St.st_mtim.tv_nsec / 1000000;
          if (WithTimes && MsOfListing(X.LastModified) / 1000 != Ms / 1000)
            D += TimeDiffers(Rel, MsOfListing(X.LastModified), Ms);
          return D;
        });
  }
  void MakeTree(const std::string& At, time_t T) {
    Put(At + "/a.txt", "alpha", T - 60, 250000000);
    Put(At + "/empty", "", T - 120);
    Put(At + "/sub dir/#hash?&=+", "odd characters in a key", T - 180);
    Put(At + "/sub dir/deeper/big.bin", RandomBytes(300000, 5), T - 86400);
    Put(At + "/sub dir/deeper/Grüße 日本.txt", "utf-8", T - 240);
    Put(At + "/Case.txt", "upper", T - 300);
    Put(At + "/case.txt", "lower", T - 360);
  }
  std::string ObjectPath(const std::string& Rel) const {
    return "/" + TSwiftServer::Encoded(kContainer) + "/" + TSwiftServer::Encoded("Base/" + Rel);
  }
  void ReplaceThere(const std::string& Rel, const std::string& Bytes) override {
    EXPECT_EQ(Server.Store.Storage("PUT", ObjectPath(Rel), Bytes).Status, 201) << Rel;
  }
  std::string HeldThere(const std::string& Rel) override {
    return Server.Store.Storage("GET", ObjectPath(Rel)).Body;
  }
  std::string StoreObject(const std::string& Key, const std::string& Bytes) {
    const int Made = Server.Store.Storage("PUT", "/" + TSwiftServer::Encoded(kContainer)).Status;
    EXPECT_TRUE(Made == 201 || Made == 202) << Made;
    const auto R = Server.Store.Storage(
        "PUT", "/" + TSwiftServer::Encoded(kContainer) + "/" + TSwiftServer::Encoded(Key), Bytes);
    EXPECT_EQ(R.Status, 201) << R.Body;
    return R.Body;
  }
};

QV_DATABASE_SUITE(RackspaceRuns);

TEST_F(RackspaceRuns, MirrorUpAndDownKeepEveryObject_Slow) {
  const time_t T = time(nullptr) - 86400;
  MakeTree(Dir + "/local", T);
  // An object beside the base folder whose name begins like it.
  StoreObject("Base2/elsewhere.txt", "not below the base");
  const std::string Up = Unique("rackspace up");
  AddUp(Up);
  const TAppRun First = RunProfile(Up);
  ASSERT_EQ(First.Exit, ecSuccess) << First.Output << LogsText() << Requests();
  EXPECT_EQ(Differences(Dir + "/local", false), "") << First.Output << LogsText();
  // Two names that differ in case only are two objects.
  EXPECT_EQ(Items().count("Case.txt") + Items().count("case.txt"), 2u);
  EXPECT_EQ(Objects().count("Base2/elsewhere.txt"), 1u);
  // Neither the API key nor a token on the console or in a log.
  const std::string Token = Server.Store.Token();
  for (const std::string& Secret : {Server.Store.Key, Token}) {
    EXPECT_EQ(First.Output.find(Secret), std::string::npos);
    EXPECT_EQ(LogsText().find(Secret), std::string::npos);
  }
  EXPECT_NOTHING_TO_DO(RunProfile(Up));

  // A changed file goes up again, a removed one goes from the store. The
  // store keeps the time of the upload, which the change comes after.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  Put(Dir + "/local/a.txt", "alpha, changed and longer", time(nullptr));
  std::filesystem::remove(Dir + "/local/sub dir/#hash?&=+");
  const TAppRun Again = RunProfile(Up);
  EXPECT_EQ(Again.Exit, ecSuccess) << Again.Output << LogsText();
  EXPECT_EQ(Differences(Dir + "/local", false), "") << Again.Output << LogsText();
  EXPECT_EQ(Objects().count("Base2/elsewhere.txt"), 1u);

  // Down into an empty folder: the same objects, bytes and the times the
  // store keeps.
  const std::string Down = Unique("rackspace down");
  AddDown(Down);
  const TAppRun Back = RunProfile(Down);
  EXPECT_EQ(Back.Exit, ecSuccess) << Back.Output << LogsText();
  EXPECT_EQ(Differences(Dir + "/back", true), "") << Back.Output << LogsText();
  EXPECT_FALSE(std::filesystem::exists(Dir + "/back/elsewhere.txt"));
  EXPECT_NOTHING_TO_DO(RunProfile(Down));
  EXPECT_NOTHING_TO_DO(RunProfile(Up));
}

TEST_F(RackspaceRuns, TwoWayBringsEachSidesNewObjectToTheOther_Slow) {
  const time_t T = time(nullptr) - 86400;
  MakeTree(Dir + "/local", T);
  const std::string Both = Unique("rackspace both");
  const TAppRun M = Add(Both, {"/MODE=RAVELMARK", "/LEFT=" + Dir + "/local/",
                               "/RIGHT=" + Side(Url()), Settings("Right"), "L2R", "R2L"});
  ASSERT_EQ(M.Exit, ecSuccess) << M.Output;
  const TAppRun One = RunProfile(Both);
  ASSERT_EQ(One.Exit, ecSuccess) << One.Output << LogsText();
  EXPECT_EQ(Differences(Dir + "/local", false), "") << One.Output << LogsText();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  Put(Dir + "/local/new left.txt", "from the left", time(nullptr));
  StoreObject("Base/from the store/object.txt", "from the store");
  const TAppRun Two = RunProfile(Both);
  EXPECT_EQ(Two.Exit, ecSuccess) << Two.Output << LogsText();
  // The two new files alone: what the first run uploaded is known with the
  // store's own time, so nothing comes back down.
  EXPECT_NE(Two.Output.find("Summary: 2 files copied, 0 deleted"), std::string::npos)
      << Two.Output << LogsText();
  EXPECT_EQ(ReadFileText(Dir + "/local/from the store/object.txt"), "from the store") << Two.Output;
  EXPECT_EQ(Items().count("new left.txt"), 1u) << Two.Output;
  EXPECT_EQ(Differences(Dir + "/local", false), "") << Two.Output << LogsText();
  EXPECT_NOTHING_TO_DO(RunProfile(Both));
}

// The store keeps the time of each upload, not the file's: what a run
// uploaded is known by its digest, so an edit here goes up alone, while
// an object another client stored since still comes down, or is a
// conflict beside an edit here.
TEST_F(RackspaceRuns, ChangesAfterAnUploadSettleInTwoWayRuns_Slow) {
  ExpectChangesAfterAnUploadSettle();
}

TEST_F(RackspaceRuns, ChangesOnBothSidesAfterAnUploadConflict_Slow) {
  ExpectChangesOnBothSidesAfterAnUploadConflict();
}

// The Parts of the store's interface the driver speaks know one request
// per object: a large file goes up whole in one, checked by its MD5, and
// comes down whole.
TEST_F(RackspaceRuns, ALargeFileGoesUpAndComesDownWhole_Slow) {
  const std::string Big = RandomBytes(48 * 1048576, 17);
  Put(Dir + "/local/large.bin", Big, time(nullptr) - 3600);
  const std::string Up = Unique("rackspace large");
  AddUp(Up);
  const TAppRun R = RunProfile(Up);
  ASSERT_EQ(R.Exit, ecSuccess) << R.Output << LogsText();
  EXPECT_EQ(Differences(Dir + "/local", false), "") << R.Output;
  EXPECT_EQ(Objects("Base/").at("Base/large.bin").Hash, Md5Hex(Big));
  const std::string Down = Unique("rackspace large down");
  AddDown(Down);
  const TAppRun B = RunProfile(Down);
  ASSERT_EQ(B.Exit, ecSuccess) << B.Output << LogsText();
  EXPECT_EQ(ReadFileText(Dir + "/back/large.bin") == Big, true);
}

// The store cannot list the container (its container server is down): the
// run fails and deletes nothing; with the store whole again the next run
// does what was asked.
TEST_F(RackspaceRuns, AFailedListingFailsTheRunAndDeletesNothing_Slow) {
  const time_t T = time(nullptr) - 86400;
  MakeTree(Dir + "/local", T);
  const std::string Up = Unique("rackspace fails");
  AddUp(Up, {"RetryFileList=No"});
  const TAppRun First = RunProfile(Up);
  ASSERT_EQ(First.Exit, ecSuccess) << First.Output << LogsText();
  const auto Before = Objects();
  std::filesystem::remove(Dir + "/local/a.txt");
  Server.Store.StopServer("container");
  const TAppRun R = RunProfile(Up);
  EXPECT_NE(R.Exit, ecSuccess) << R.Output;
  std::string Error;
  ASSERT_TRUE(Server.Store.RestartServer("container", Error)) << Error;
  const auto After = Objects();
  EXPECT_EQ(After.size(), Before.size());
  EXPECT_EQ(After.count("Base/a.txt"), 1u);
  const TAppRun Again = RunProfile(Up);
  EXPECT_EQ(Again.Exit, ecSuccess) << Again.Output << LogsText();
  EXPECT_EQ(Differences(Dir + "/local", false), "") << Again.Output << LogsText();
}

// The identity service hands out a token the store refuses: the first
// refusal renews the token once and the request goes again; a token that
// is refused every time fails the run after a bounded number of tries and
// deletes nothing.
TEST_F(RackspaceRuns, ARefusedTokenIsRenewedOnceNeverInALoop_Slow) {
  Put(Dir + "/local/one.txt", "one", time(nullptr) - 600);
  const std::string Up = Unique("rackspace token");
  // The refused run runs again, after the shortest pause a profile may set.
  AddUp(Up, {"RetryAfterSeconds=10"});
  ASSERT_TRUE(Server.Service.HandOutRefusedTokens(1));
  const TAppRun R = RunProfile(Up);
  ASSERT_EQ(R.Exit, ecSuccess) << R.Output << LogsText() << Requests();
  EXPECT_EQ(Server.Service.CountRequests("POST", "/v1.1/auth"), 2) << Requests();
  EXPECT_EQ(Differences(Dir + "/local", false), "") << R.Output;

  Server.Service.ClearRequestLog();
  ASSERT_TRUE(Server.Service.HandOutRefusedTokens(-1));
  // The stored token is refused too, as an expired one is.
  {
    QVUseIniWrite = new TQVIniFile(UTF8Decode(Ini));
    QVUseIniRead = nullptr;
    const UnicodeString Id =
        UTF8Decode(VaultID("rackspace_" + Server.Store.User, Server.Service.Origin()));
    CloudTokenVault()->SetTokens_Access_Auth(Id, u"AUTH_tkexpired0000",
                                             UTF8Decode(Server.Store.StorageUrl()));
    CloudTokenVault()->GetCloudTokens(Id)->SaveTokens(true, true, false, false, false, false);
    DoneQVUtilsSettings();
  }
  std::filesystem::remove(Dir + "/local/one.txt");
  const auto Start = std::chrono::steady_clock::now();
  const TAppRun Refused = RunProfile(Up);
  EXPECT_NE(Refused.Exit, ecSuccess) << Refused.Output;
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(120));
  const int Auths = Server.Service.CountRequests("POST", "/v1.1/auth");
  EXPECT_GE(Auths, 1) << Requests();
  EXPECT_LE(Auths, 25) << Requests();
  EXPECT_EQ(Objects().count("Base/one.txt"), 1u);
  EXPECT_EQ(Refused.Output.find("AUTH_tk"), std::string::npos) << Refused.Output;
  EXPECT_EQ(LogsText().find("AUTH_tk"), std::string::npos);
}

// Killed with SIGKILL in the middle of an upload: the store keeps an
// object only when every byte came and its MD5 fits, so the key is not
// there, or it is whole.
TEST_F(RackspaceRuns, AKilledUploadLeavesNoObjectThatIsNotWhole_Slow) {
  const std::string Big = RandomBytes(160 * 1048576, 23);
  Put(Dir + "/local/killed.bin", Big, time(nullptr) - 3600);
  const std::string Up = Unique("rackspace killed");
  AddUp(Up);
  KilledWhen(
      Up,
      [&](pid_t) {
        std::error_code Ec;
        for (const auto& E :
             std::filesystem::recursive_directory_iterator(Server.Store.StorageFolder(), Ec))
          if (E.is_regular_file(Ec) && E.path().string().find("/tmp/") != std::string::npos &&
              E.file_size(Ec) >= 4 * 1048576 && E.file_size(Ec) != uintmax_t(-1))
            return true;
        return false;
      },
      Dir + "/local");
  const auto Left = Objects();
  const auto It = Left.find("Base/killed.bin");
  if (It != Left.end()) {
    EXPECT_EQ(It->second.Bytes, int64_t(Big.size()));
    EXPECT_EQ(It->second.Hash, Md5Hex(Big));
  }
  // The next run puts it there whole.
  const TAppRun Again = RunProfile(Up);
  EXPECT_EQ(Again.Exit, ecSuccess) << Again.Output << LogsText();
  EXPECT_EQ(Differences(Dir + "/local", false), "") << Again.Output;
}

// The identity service's token with a line break in it (an XML character
// reference) is never sent: no header can be added to a request to the
// store, and the run fails at once, saying why.
TEST_F(RackspaceRuns, ATokenWithALineBreakIsNeverSent_Slow) {
  Put(Dir + "/local/one.txt", "one", time(nullptr) - 600);
  const std::string Up = Unique("rackspace crlf token");
  AddUp(Up, {"RetryFileList=No"});
  const std::string Reply = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<auth "
                            "xmlns=\"http://docs.rackspacecloud.com/auth/api/v1.1\"><token "
                            "id=\"AUTH_tk1&#13;&#10;X-Injected: yes\" "
                            "expires=\"2099-01-01T00:00:00Z\"/><serviceCatalog><service "
                            "name=\"cloudFiles\"><endpoint region=\"DFW\" v1Default=\"true\" "
                            "publicURL=\"" +
                            Server.Store.StorageUrl() + "\" internalURL=\"" +
                            Server.Store.StorageUrl() + "\"/></service></serviceCatalog></auth>";
  ASSERT_TRUE(Server.Service.AddFaults(
      R"([{"method":"POST","path":"/v1.1/auth","count":-1,"fault":"reply","body":)" +
      JsonQuoted(Reply) + "}]"));
  ExpectRefusedForALineBreak(RunProfile(Up), LogsText());
  EXPECT_EQ(Objects().count("Base/one.txt"), 0u);
  EXPECT_LE(Server.Service.CountRequests("POST", "/v1.1/auth"), 3) << Requests();
  ASSERT_TRUE(Server.Service.ClearFaults());
}

} // namespace rackspace_runs
