// Whole runs of profiles whose side is a hubiC folder, made with ADD and
// run with "/RUN=" as users run them, against a real OpenStack object store
// (the Debian packages) behind the project's own hubiC account service:
// the OAuth tokens of an earlier authorisation buy the storage
// credentials; every object below the base is compared with the local
// files by key, bytes, size and MD5; folders are objects of the type
// "application/directory"; a storage token the store refuses is renewed
// once.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "CloudRunSupport.h"
#include "FtpRunSupport.h"
#include "QVIniFiles.h"
#include "QVJSON.h"
#include "QVUtilsSettings.h"
#include "RunCommand.h"
#include "StartedApp.h"
#include "TestLabels.h"
#include "peers/SwiftServers.h"

namespace hubic_runs {

using namespace ftp_runs;
using namespace cloud_runs;

using THubicPeers = peers::TSwiftPeers<peers::TFakeHubicService>;

struct TObject {
  std::string Hash, ContentType;
  int64_t Bytes = 0;
};

class HubicRuns : public CloudRunTest<THubicPeers> {
protected:
  void SetUp() override {
    RemoteRunTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(StartService());
    const std::string Tok = Server.Service.IssueTokens();
    Access = peers::FakeJsonString(Tok, "access_token");
    Refresh = peers::FakeJsonString(Tok, "refresh_token");
    QVUseIniWrite = new TQVIniFile(UTF8Decode(Ini));
    QVUseIniRead = nullptr;
    WriteSettingAnsi("HubicAPIURL", Server.Service.Origin(), u"Main");
    KeepTokens(VaultID("hubic_" + Server.Service.ClientId, Server.Service.Origin()), Access,
               Refresh);
    DoneQVUtilsSettings();
  }
  std::string Url() const override {
    return "ext://" + Server.Service.ClientId + ":" + Server.Service.ClientSecret +
           "@default/Base/";
  }
  std::string Settings(const char* Side) const override {
    return std::string("/") + Side + "FTPSettings=Ext:\"ExtProt=Hubic\"";
  }
  // The objects of the container "default" below Base/, by key below it.
  std::map<std::string, TObject> Objects() {
    std::map<std::string, TObject> Out;
    const auto R = Server.Store.Storage("GET", "/default?format=json&prefix=Base/");
    if (R.Status == 404) return Out;
    EXPECT_EQ(R.Status, 200) << R.Body;
    const TBytes B(R.Body.begin(), R.Body.end());
    std::unique_ptr<TJSONValue> V(TJSONObject::ParseJSONValue(B, 0, int32_t(B.size()), true));
    auto* A = dynamic_cast<TJSONArray*>(V.get());
    for (int32_t I = 0; A && I < A->Count(); ++I) {
      auto* E = dynamic_cast<TJSONObject*>(A->Get(I));
      TObject O;
      O.Hash = JsonStr(E, u"hash");
      O.Bytes = JsonInt(E, u"bytes");
      O.ContentType = JsonStr(E, u"content_type");
      Out[JsonStr(E, u"name").substr(5)] = O;
    }
    return Out;
  }
  // Folders are their marker objects here: every local folder has one.
  std::string Differences(const std::string& At) {
    return SideDifferences(
        At, Objects(), [](const TObject& X) { return X.ContentType == "application/directory"; },
        [](const std::string& Rel, const TObject& X, const std::string& Bytes, const struct stat&) {
          std::string D;
          if (X.Bytes != int64_t(Bytes.size())) D += "size differs: " + Rel + "\n";
          if (X.Hash != Md5Hex(Bytes)) D += "bytes differ: " + Rel + "\n";
          return D;
        });
  }
  void MakeTree(const std::string& At, time_t T) {
    Put(At + "/a.txt", "alpha", T - 60);
    Put(At + "/empty", "", T - 120);
    Put(At + "/sub dir/#hash?&=+", "odd characters in a key", T - 180);
    Put(At + "/sub dir/deeper/big.bin", RandomBytes(300000, 5), T - 86400);
    Put(At + "/sub dir/deeper/Grüße 日本.txt", "utf-8", T - 240);
    // A file whose bytes are the store's "Not Found" page is a file.
    Put(At + "/not found.html",
        "<html><h1>Not Found</h1><p>The resource could not be found.</p></html>", T - 300);
  }
  static std::string ObjectPath(const std::string& Rel) {
    return "/default/" + peers::TSwiftServer::Encoded("Base/" + Rel);
  }
  void ReplaceThere(const std::string& Rel, const std::string& Bytes) override {
    EXPECT_EQ(Server.Store.Storage("PUT", ObjectPath(Rel), Bytes).Status, 201) << Rel;
  }
  std::string HeldThere(const std::string& Rel) override {
    return Server.Store.Storage("GET", ObjectPath(Rel)).Body;
  }
  std::string Access, Refresh;
};

QV_DATABASE_SUITE(HubicRuns);

TEST_F(HubicRuns, MirrorUpAndDownKeepEveryObject_Slow) {
  const time_t T = time(nullptr) - 86400;
  MakeTree(Dir + "/local", T);
  // Beside the base, with a name that begins like it: never the base's.
  ASSERT_EQ(Server.Store.Storage("PUT", "/default").Status / 100, 2);
  ASSERT_EQ(Server.Store.Storage("PUT", "/default/Base2/elsewhere.txt", "beside").Status, 201);
  const std::string Up = Unique("hubic up");
  AddUp(Up);
  const TAppRun First = RunProfile(Up);
  ASSERT_EQ(First.Exit, ecSuccess) << First.Output << LogsText() << Requests();
  EXPECT_EQ(Differences(Dir + "/local"), "") << First.Output << LogsText();
  EXPECT_EQ(Objects().at("sub dir").ContentType, "application/directory");
  for (const std::string& Secret :
       {Access, Refresh, Server.Service.ClientSecret, Server.Store.Token()}) {
    EXPECT_EQ(First.Output.find(Secret), std::string::npos) << Secret;
    EXPECT_EQ(LogsText().find(Secret), std::string::npos) << Secret;
  }
  EXPECT_NOTHING_TO_DO(RunProfile(Up));

  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  Put(Dir + "/local/a.txt", "alpha, changed and longer", time(nullptr));
  std::filesystem::remove(Dir + "/local/sub dir/#hash?&=+");
  const TAppRun Again = RunProfile(Up);
  EXPECT_EQ(Again.Exit, ecSuccess) << Again.Output << LogsText();
  EXPECT_EQ(Differences(Dir + "/local"), "") << Again.Output << LogsText();

  const std::string Down = Unique("hubic down");
  AddDown(Down);
  const TAppRun Back = RunProfile(Down);
  EXPECT_EQ(Back.Exit, ecSuccess) << Back.Output << LogsText();
  EXPECT_EQ(Differences(Dir + "/back"), "") << Back.Output << LogsText();
  EXPECT_FALSE(std::filesystem::exists(Dir + "/back/elsewhere.txt"));
  EXPECT_NOTHING_TO_DO(RunProfile(Down));
  EXPECT_EQ(Server.Store.Storage("GET", "/default/Base2/elsewhere.txt").Body, "beside");
}

// The store keeps the time of each upload, not the file's: an edit here
// after an upload goes up alone, an object another client stored since
// comes down, or is a conflict beside an edit here.
TEST_F(HubicRuns, ChangesAfterAnUploadSettleInTwoWayRuns_Slow) {
  ExpectChangesAfterAnUploadSettle();
}

TEST_F(HubicRuns, ChangesOnBothSidesAfterAnUploadConflict_Slow) {
  ExpectChangesOnBothSidesAfterAnUploadConflict();
}

TEST_F(HubicRuns, RefusedStorageCredentialsAreRenewedOnce_Slow) {
  Put(Dir + "/local/one.txt", "one", time(nullptr) - 600);
  const std::string Up = Unique("hubic token");
  // The refused run runs again, after the shortest pause a profile may set.
  AddUp(Up, {"RetryAfterSeconds=10"});
  ASSERT_TRUE(Server.Service.HandOutRefusedTokens(1));
  const TAppRun R = RunProfile(Up);
  ASSERT_EQ(R.Exit, ecSuccess) << R.Output << LogsText() << Requests();
  EXPECT_EQ(Server.Service.CountRequests("GET", "/1.0/account/credentials"), 2) << Requests();
  EXPECT_EQ(Differences(Dir + "/local"), "") << R.Output;

  Server.Service.ClearRequestLog();
  ASSERT_TRUE(Server.Service.HandOutRefusedTokens(-1));
  {
    // The stored storage token has run out.
    QVUseIniWrite = new TQVIniFile(UTF8Decode(Ini));
    QVUseIniRead = nullptr;
    const UnicodeString Id =
        UTF8Decode(VaultID("hubic_" + Server.Service.ClientId, Server.Service.Origin()));
    CloudTokenVault()->GetCloudTokens(Id)->LoadTokens();
    CloudTokenVault()->SetToken_Access_Secret(Id, u"AUTH_tkexpired0000");
    CloudTokenVault()->GetCloudTokens(Id)->SaveTokens(false, false, true, false, false, false);
    DoneQVUtilsSettings();
  }
  std::filesystem::remove(Dir + "/local/one.txt");
  const TAppRun Refused = RunProfile(Up);
  EXPECT_NE(Refused.Exit, ecSuccess) << Refused.Output;
  const int Creds = Server.Service.CountRequests("GET", "/1.0/account/credentials");
  EXPECT_GE(Creds, 1) << Requests();
  EXPECT_LE(Creds, 25) << Requests();
  EXPECT_EQ(Objects().count("one.txt"), 1u);
  EXPECT_EQ(Refused.Output.find("AUTH_tk"), std::string::npos) << Refused.Output;
}

TEST_F(HubicRuns, TheFirstRunAuthorisesInTheBrowserAsAUserDoes_Slow) {
  // No tokens yet: the run in the foreground prints the sign-in URL (no
  // display here), the user opens it (curl is the browser), and the run
  // fetches the storage credentials with the tokens and goes on.
  {
    QVUseIniWrite = new TQVIniFile(UTF8Decode(Ini));
    QVUseIniRead = nullptr;
    const UnicodeString Id =
        UTF8Decode(VaultID("hubic_" + Server.Service.ClientId, Server.Service.Origin()));
    CloudTokenVault()->SetTokens(Id, u"", u"", u"", u"", u"");
    CloudTokenVault()->GetCloudTokens(Id)->SaveTokens(true, true, true, true, true, true);
    DoneQVUtilsSettings();
  }
  Put(Dir + "/local/signed.txt", "after the sign-in", time(nullptr) - 100);
  const std::string Up = Unique("hubic sign-in");
  AddUp(Up);
  EnvVarScope NoDisplay("DISPLAY", nullptr);
  EnvVarScope NoWayland("WAYLAND_DISPLAY", nullptr);
  TStartedApp App({"/INI=" + Ini, "/RUN=" + Up}, Home, Dir, true);
  const std::string End = "response_type=code";
  ASSERT_TRUE(App.ReadUntil(
      [&] {
        const size_t P = App.Output.find(End);
        return P != std::string::npos && App.Output.find('\n', P) != std::string::npos;
      },
      std::chrono::seconds(60)))
      << App.Output;
  std::string URL;
  {
    const size_t From = App.Output.find(Server.Service.Origin() + "/oauth/auth/?");
    ASSERT_NE(From, std::string::npos) << App.Output;
    std::istringstream Lines(App.Output.substr(From));
    for (std::string L; std::getline(Lines, L);) {
      while (!L.empty() && (L.back() == '\r' || L.back() == ' '))
        L.pop_back();
      URL += L;
      if (URL.find(End) != std::string::npos) break;
    }
  }
  TPreparedCommand C;
  C.Argv = {"curl", "-s", "-L", "--max-time", "20", "-o", Dir + "/page.html", URL};
  const TCommandResult B = RunCommandAndWait(C, nullptr, nullptr);
  ASSERT_TRUE(B.Started && B.Finished);
  EXPECT_NE(ReadFileText(Dir + "/page.html").find("Authorisation complete"), std::string::npos)
      << ReadFileText(Dir + "/page.html") << App.Output;
  EXPECT_EQ(App.Wait(std::chrono::seconds(90)), ecSuccess) << App.Output << LogsText();
  EXPECT_EQ(Differences(Dir + "/local"), "") << App.Output;
  EXPECT_EQ(Server.Service.CountRequests("POST", "/oauth/token", "200"), 1) << Requests();
  EXPECT_EQ(ReadFileText(Ini).find(Server.Service.ClientSecret), std::string::npos);
  EXPECT_EQ(App.Output.find(Server.Service.ClientSecret), std::string::npos);
  // A second run needs no sign-in.
  Put(Dir + "/local/later.txt", "later", time(nullptr) - 50);
  const TAppRun Again = RunProfile(Up);
  EXPECT_EQ(Again.Exit, ecSuccess) << Again.Output;
  EXPECT_EQ(Again.Output.find("/oauth/auth/?"), std::string::npos);
  EXPECT_EQ(Differences(Dir + "/local"), "") << Again.Output;
}

// Storage credentials whose token holds a line break are never used: no
// header can be added to a request to the store, and the run fails at
// once, saying why.
TEST_F(HubicRuns, AStorageTokenWithALineBreakIsNeverSent_Slow) {
  Put(Dir + "/local/one.txt", "one", time(nullptr) - 600);
  const std::string Up = Unique("hubic crlf token");
  AddUp(Up, {"RetryFileList=No"});
  const std::string Reply = "{\"token\":\"AUTH_tk1\\r\\nX-Injected: yes\",\"endpoint\":\"" +
                            Server.Store.StorageUrl() + "\",\"expires\":\"2099-01-01T00:00:00Z\"}";
  ASSERT_TRUE(Server.Service.AddFaults(
      R"([{"method":"GET","path":"/1.0/account/credentials","count":-1,"fault":"reply","body":)" +
      JsonQuoted(Reply) + "}]"));
  ExpectRefusedForALineBreak(RunProfile(Up), LogsText());
  EXPECT_EQ(Objects().count("one.txt"), 0u);
  EXPECT_LE(Server.Service.CountRequests("GET", "/1.0/account/credentials"), 3) << Requests();
  ASSERT_TRUE(Server.Service.ClearFaults());
}

} // namespace hubic_runs
