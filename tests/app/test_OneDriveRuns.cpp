// Whole runs of profiles whose side is a OneDrive folder on the OneDrive
// test server, made with ADD and run with "/RUN=" by the program as users
// run it: every file is compared with the server's by path, size, the
// service's content hash and time (to the second, as OneDrive keeps
// them); a large file goes up through an upload session whose connection
// breaks half way; a name OneDrive refuses is named and the run fails; a
// failed listing deletes nothing.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "CloudRunSupport.h"
#include "CloudTokens.h"
#include "FtpRunSupport.h"
#include "OneDriveText.h"
#include "QVIniFiles.h"
#include "QVJSON.h"
#include "QVUtilsSettings.h"
#include "RunCommand.h"
#include "StartedApp.h"
#include "TestLabels.h"
#include "peers/FakeCloudServers.h"

namespace onedrive_runs {

using namespace ftp_runs;
using namespace cloud_runs;

constexpr const char* kClient = "qv-onedrive";
constexpr const char* kSecret = "qv-onedrive-secret";

struct TServed {
  bool Folder = false;
  std::string QuickXor;
  int64_t Size = 0;
  int64_t ModifiedS = 0;
};

std::string QX(const std::string& Data) {
  TQuickXorHash H;
  H.Update(Data.data(), Data.size());
  return H.FinalBase64();
}

// Seconds since 1970 of "2020-01-02T03:04:05Z"; -1 when it is not one.
int64_t SecondsOfIso(const std::string& T) {
  tm Tm{};
  if (std::sscanf(T.c_str(), "%d-%d-%dT%d:%d:%d", &Tm.tm_year, &Tm.tm_mon, &Tm.tm_mday, &Tm.tm_hour,
                  &Tm.tm_min, &Tm.tm_sec) < 6)
    return -1;
  Tm.tm_year -= 1900;
  Tm.tm_mon -= 1;
  return int64_t(timegm(&Tm));
}

class OneDriveRuns : public CloudRunTest<peers::TFakeOneDriveServer> {
protected:
  void SetUp() override {
    RemoteRunTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(StartService());
    const std::string Tok = Server.IssueTokens();
    Access = peers::FakeJsonString(Tok, "access_token");
    Refresh = peers::FakeJsonString(Tok, "refresh_token");
    Configure();
    const auto R = Server.Control("PUT", "file?path=/Base/.keep", "");
    ASSERT_LT(R.Status, 300) << R.Body;
    Server.Request("DELETE", "/v1.0/drive/root:/Base/.keep", "",
                   "Authorization: Bearer " + Access + "\r\n");
  }
  // The program's settings: the server as the service's endpoints, the
  // account's tokens as an earlier authorisation left them.
  void Configure(const std::string& Threshold = "", const std::string& Fragment = "",
                 const std::string& Section = "onedrivenew", const std::string& SiteAddress = "") {
    QVUseIniWrite = new TQVIniFile(UTF8Decode(Ini));
    QVUseIniRead = nullptr;
    WriteSettingAnsi("OneDriveAPIURL", Server.GraphBase(), u"Main");
    WriteSettingAnsi("OneDriveLiveLoginURL", Server.Origin(), u"Main");
    WriteSettingAnsi("OneDriveLoginURL", Server.Origin(), u"Main");
    WriteSettingAnsi("OneDriveGraphURL", Server.Origin(), u"Main");
    if (!Threshold.empty()) WriteSettingAnsi("OneDriveSessionThreshold", Threshold, u"Main");
    if (!Fragment.empty()) WriteSettingAnsi("OneDriveFragmentSize", Fragment, u"Main");
    const UnicodeString ID = UTF8Decode(VaultID(Section + "_" + kClient, Server.Origin()));
    // A business sign-in leaves the discovered API base and resource.
    // A SharePoint sign-in leaves the site's address and API base.
    const bool Business = Section == "onedrivebus";
    const std::string ApiBase = Business              ? Server.SiteApiBase()
                                : SiteAddress.empty() ? std::string()
                                                      : SiteAddress + "_api/v2.0";
    const std::string Resource = Business ? Server.Origin() + "/" : SiteAddress;
    CloudTokenVault()->SetTokens(ID, UTF8Decode(Access), u"", UTF8Decode(ApiBase),
                                 UTF8Decode(Resource), UTF8Decode(Refresh));
    CloudTokenVault()->GetCloudTokens(ID)->SaveTokens(true, false, false, false, true, true);
    DoneQVUtilsSettings();
  }
  std::string Protocol = "OneDrvNew";
  // The side's server part: the protocol's name, or a SharePoint site.
  std::string Host;
  std::string Url() const override {
    return std::string("ext://") + kClient + ":" + kSecret + "@" +
           (Host.empty() ? Protocol : Host) + "/Base/";
  }
  std::string Settings(const char* Side) const override {
    return std::string("/") + Side + "FTPSettings=Ext:\"ExtProt=" + Protocol + "\"";
  }
  // Bytes stored at Path as another client stores them.
  void StoreAs(const std::string& Path, const std::string& Bytes) {
    ASSERT_LT(Server.Control("PUT", "file?path=" + Path, Bytes).Status, 300);
  }
  std::map<std::string, TServed> Items() {
    std::map<std::string, TServed> Out;
    ForEachServed(u"path", [&](TJSONObject* E, const std::string& Rel) {
      TServed X;
      X.Folder = JsonStr(E, u"folder") == "true";
      X.QuickXor = JsonStr(E, u"quickXorHash");
      X.Size = JsonInt(E, u"size");
      X.ModifiedS = SecondsOfIso(JsonStr(E, u"lastModifiedDateTime"));
      Out[Rel] = X;
    });
    return Out;
  }
  // What differs between the folder At and the server's items, one line
  // each; empty when every file is there with its size, hash and time.
  std::string Differences(const std::string& At, const std::string& Skip = "") {
    return SideDifferences(
        At, Items(), [](const TServed& X) { return X.Folder; },
        [](const std::string& Rel, const TServed& X, const std::string& Bytes,
           const struct stat& St) {
          std::string D;
          if (X.Size != int64_t(Bytes.size())) D += "size differs: " + Rel + "\n";
          if (X.QuickXor != QX(Bytes)) D += "bytes differ: " + Rel + "\n";
          if (X.ModifiedS != int64_t(St.st_mtim.tv_sec))
            D += TimeDiffers(Rel, X.ModifiedS, St.st_mtim.tv_sec);
          return D;
        },
        Skip);
  }
  std::string Access, Refresh;
};

QV_DATABASE_SUITE(OneDriveRuns);

TEST_F(OneDriveRuns, ItemsNamedEmptyDotOrDotDotFailByNameAndDeleteNothing_Slow) {
  ExpectUnusableNamesFailByName();
}

// The service sends downloads on to a content host of another origin.
using OneDriveRedirectedRuns = cloud_runs::WithDownloadRedirect<OneDriveRuns>;

QV_DATABASE_SUITE(OneDriveRedirectedRuns);

TEST_F(OneDriveRedirectedRuns, DownloadsFollowTheRedirectAndKeepTheTokenAtHome_Slow) {
  ExpectDownloadsFollowRedirects("onedrive",
                                 [&](const std::string& At) { return Differences(At); });
}

TEST_F(OneDriveRuns, NamesThatAreNoUtf8FailByNameAndAreNeverMerged_Slow) {
  ExpectNamesNotUtf8FailByName([&](const std::string& At) { return Differences(At); });
}

TEST_F(OneDriveRuns, MirrorUpAndDownKeepEveryFile_Slow) {
  const time_t T = time(nullptr) - 86400;
  MakeBasicTree(Dir + "/local", T);
  const std::string Up = Unique("onedrive up");
  AddUp(Up);
  const TAppRun First = RunProfile(Up);
  ASSERT_EQ(First.Exit, ecSuccess) << First.Output << LogsText() << Requests();
  EXPECT_EQ(Differences(Dir + "/local"), "") << First.Output << LogsText();
  EXPECT_EQ(Items().size(), 7u) << Requests();
  for (const std::string& Secret : {Access, Refresh, std::string(kSecret)}) {
    EXPECT_EQ(First.Output.find(Secret), std::string::npos);
    EXPECT_EQ(LogsText().find(Secret), std::string::npos);
  }
  EXPECT_NOTHING_TO_DO(RunProfile(Up));

  Put(Dir + "/local/a.txt", "alpha, changed and longer", time(nullptr) - 30);
  std::filesystem::remove(Dir + "/local/sub dir/#hash");
  ExpectRunMatches(Up, Dir + "/local", [&](const std::string& At) { return Differences(At); });

  ExpectMirrorDownMatches(Unique("onedrive down"),
                          [&](const std::string& At) { return Differences(At); });
}

// The Graph variant: files go up without their times and get them by a
// property update, larger ones through a session at once.
TEST_F(OneDriveRuns, AGraphSideMirrorsUpAndDownWithTheTimes_Slow) {
  Protocol = "Graph";
  Configure("", "", "graph");
  const time_t T = time(nullptr) - 86400;
  MakeBasicTree(Dir + "/local", T);
  Put(Dir + "/local/five.bin", RandomBytes(5 * 1048576, 3), T - 300);
  const std::string Up = Unique("graph up");
  AddUp(Up);
  const TAppRun First = RunProfile(Up);
  ASSERT_EQ(First.Exit, ecSuccess) << First.Output << LogsText() << Requests();
  EXPECT_EQ(Differences(Dir + "/local"), "") << First.Output << LogsText();
  EXPECT_EQ(Server.CountRequests("POST", "/v1.0/drive/items/", "200"), 1) << Requests();
  EXPECT_NOTHING_TO_DO(RunProfile(Up));
  const std::string Down = Unique("graph down");
  AddDown(Down);
  const TAppRun Back = RunProfile(Down);
  EXPECT_EQ(Back.Exit, ecSuccess) << Back.Output << LogsText();
  EXPECT_EQ(Differences(Dir + "/back"), "") << Back.Output << LogsText();
}

// A business account: the API base its sign-in discovered, uploads
// without times and a property update after each.
TEST_F(OneDriveRuns, ABusinessSideMirrorsUpAndDownWithTheTimes_Slow) {
  Protocol = "OneDrive for Business";
  Configure("", "", "onedrivebus");
  const time_t T = time(nullptr) - 86400;
  MakeBasicTree(Dir + "/local", T);
  const std::string Up = Unique("business up");
  AddUp(Up);
  const TAppRun First = RunProfile(Up);
  ASSERT_EQ(First.Exit, ecSuccess) << First.Output << LogsText() << Requests();
  EXPECT_EQ(Differences(Dir + "/local"), "") << First.Output << LogsText();
  EXPECT_GE(Server.CountRequests("PATCH", "/personal/test_example_com/_api/v2.0/drive/items/"), 4)
      << Requests();
  EXPECT_NOTHING_TO_DO(RunProfile(Up));
  const std::string Down = Unique("business down");
  AddDown(Down);
  const TAppRun Back = RunProfile(Down);
  EXPECT_EQ(Back.Exit, ecSuccess) << Back.Output << LogsText();
  EXPECT_EQ(Differences(Dir + "/back"), "") << Back.Output << LogsText();
}

// A SharePoint site named by its host and site ("host[site]"), reached by
// https with the certificate checked, as the service is: mirrored up and
// down through the site's own API base.
TEST_F(OneDriveRuns, ASharepointSiteReachedByHttpsMirrorsUpAndDown_Slow) {
  Server.Stop();
  std::string Error;
  ASSERT_TRUE(Server.StartWithTls(Dir, Error)) << Error;
  const std::string Tok = Server.IssueTokens();
  Access = peers::FakeJsonString(Tok, "access_token");
  Refresh = peers::FakeJsonString(Tok, "refresh_token");
  EnvVarScope Trust{"SSL_CERT_FILE"};
  setenv("SSL_CERT_FILE", Server.CertFile().c_str(), 1);
  Protocol = "Sharepoint";
  Host = Server.TlsHost() + "[sites/team]";
  Configure("", "", "sharepoint", "https://" + Server.TlsHost() + "/sites/team/");
  const time_t T = time(nullptr) - 86400;
  MakeBasicTree(Dir + "/local", T);
  const std::string Up = Unique("sharepoint up");
  AddUp(Up);
  const TAppRun First = RunProfile(Up);
  ASSERT_EQ(First.Exit, ecSuccess) << First.Output << LogsText() << Requests();
  EXPECT_EQ(Differences(Dir + "/local"), "") << First.Output << LogsText();
  // Every item request went to the site's API base.
  EXPECT_GE(Server.CountRequests("PATCH", "/sites/team/_api/v2.0/drive/items/"), 4) << Requests();
  EXPECT_EQ(Server.CountRequests("", "/v1.0/drive"), 0) << Requests();
  EXPECT_EQ(Server.CountRequests("", "/personal/"), 0) << Requests();
  EXPECT_NOTHING_TO_DO(RunProfile(Up));
  Put(Dir + "/local/a.txt", "alpha, changed", time(nullptr) - 30);
  ExpectRunMatches(Up, Dir + "/local", [&](const std::string& At) { return Differences(At); });
  const std::string Down = Unique("sharepoint down");
  AddDown(Down, {"RetryFileList=No"});
  const TAppRun Back = RunProfile(Down);
  EXPECT_EQ(Back.Exit, ecSuccess) << Back.Output << LogsText();
  EXPECT_EQ(Differences(Dir + "/back"), "") << Back.Output << LogsText();
  EXPECT_NOTHING_TO_DO(RunProfile(Down));
  // Without the certificate's trust the site is not reached, and the run
  // says so.
  unsetenv("SSL_CERT_FILE");
  const TAppRun Untrusted = RunProfile(Down);
  EXPECT_NE(Untrusted.Exit, ecSuccess) << Untrusted.Output;
  EXPECT_NE(LowerCase(UTF8Decode(Untrusted.Output)).find(u"certificate"), UnicodeString::npos)
      << Untrusted.Output;
}

// A local file rewritten with another size but its old time: the size
// alone tells it changed, and it goes up.
TEST_F(OneDriveRuns, AFileWhoseSizeChangedButNotItsTimeGoesUp_Slow) {
  const time_t T = time(nullptr) - 3600;
  Put(Dir + "/local/kept time.txt", "short", T);
  const std::string Up = Unique("onedrive size");
  AddUp(Up);
  ASSERT_EQ(RunProfile(Up).Exit, ecSuccess) << LogsText();
  Put(Dir + "/local/kept time.txt", "longer than before", T);
  const TAppRun R = RunProfile(Up);
  EXPECT_EQ(R.Exit, ecSuccess) << R.Output << LogsText();
  EXPECT_EQ(Differences(Dir + "/local"), "") << R.Output << LogsText();
}

// A business account the service serves only through Graph: the first
// run in the foreground moves it to Graph, has the user sign in there in
// the browser (curl), and mirrors; the next run needs no sign-in.
TEST_F(OneDriveRuns, ABusinessAccountOnlyGraphServesSignsInThereAndMirrors_Slow) {
  Protocol = "OneDrive for Business";
  Configure("", "", "onedrivebus");
  ASSERT_EQ(Server.Control("POST", "refuse", R"({"api":"odb","status":403})").Status, 204);
  Put(Dir + "/local/on graph.txt", "through Graph", time(nullptr) - 100);
  const std::string Up = Unique("business to graph");
  AddUp(Up);
  EnvVarScope NoDisplay("DISPLAY", nullptr);
  EnvVarScope NoWayland("WAYLAND_DISPLAY", nullptr);
  TStartedApp App({"/INI=" + Ini, "/RUN=" + Up}, Home, Dir, true);
  const std::string URL = PrintedSignInURL(App, Server.Origin() + "/common/oauth2/v2.0/authorize?");
  ASSERT_FALSE(URL.empty()) << App.Output << LogsText();
  BrowseTo(URL, Dir + "/page.html");
  EXPECT_EQ(App.Wait(std::chrono::seconds(90)), ecSuccess) << App.Output << LogsText();
  EXPECT_EQ(Differences(Dir + "/local"), "") << App.Output;
  EXPECT_EQ(Server.CountRequests("POST", "/common/oauth2/v2.0/token", "200"), 1) << Requests();
  EXPECT_GE(Server.CountRequests("PUT", "/v1.0/drive/items/"), 1) << Requests();
  EXPECT_EQ(Server.CountRequests("PUT", "/personal/"), 0) << Requests();
  for (const std::string& Secret : {Access, Refresh, std::string(kSecret)})
    EXPECT_EQ(LogsText().find(Secret), std::string::npos);
  Put(Dir + "/local/later.txt", "later", time(nullptr) - 50);
  const TAppRun Again = RunProfile(Up);
  EXPECT_EQ(Again.Exit, ecSuccess) << Again.Output << LogsText();
  EXPECT_EQ(Again.Output.find("/authorize?"), std::string::npos) << Again.Output;
  EXPECT_EQ(Differences(Dir + "/local"), "") << Again.Output;
}

TEST_F(OneDriveRuns, TwoWayBringsEachSidesNewFileToTheOther_Slow) {
  const time_t T = time(nullptr) - 86400;
  MakeBasicTree(Dir + "/local", T);
  const std::string Both = Unique("onedrive both");
  ASSERT_NO_FATAL_FAILURE(AddBoth(Both));
  ASSERT_EQ(RunProfile(Both).Exit, ecSuccess) << LogsText();
  Put(Dir + "/local/new left.txt", "from the left", time(nullptr) - 20);
  ASSERT_LT(Server
                .Control("PUT", "file?path=/Base/from%20cloud.txt&modified=2024-05-06T07:08:09Z",
                         "from the service")
                .Status,
            300);
  const TAppRun Two = RunProfile(Both);
  EXPECT_EQ(Two.Exit, ecSuccess) << Two.Output << LogsText();
  EXPECT_EQ(ReadFileText(Dir + "/local/from cloud.txt"), "from the service") << Two.Output;
  EXPECT_EQ(Items().count("new left.txt"), 1u) << Two.Output;
  EXPECT_EQ(Differences(Dir + "/local"), "") << Two.Output << LogsText();
}

// 3 MiB through a session of 640 KiB fragments, a fragment's connection
// broken half way: the file is whole, in one session.
TEST_F(OneDriveRuns, ALargeFileGoesUpThroughASessionAlsoWhenAFragmentBreaks_Slow) {
  Configure("1000000", "655360");
  const std::string Big = RandomBytes(3 * 1048576 + 77, 11);
  Put(Dir + "/local/large.bin", Big, time(nullptr) - 3600);
  ASSERT_EQ(Server.Control("POST", "cut-upload", R"({"bytes":400000})").Status, 204);
  const std::string Up = Unique("onedrive large");
  AddUp(Up);
  const TAppRun R = RunProfile(Up);
  ASSERT_EQ(R.Exit, ecSuccess) << R.Output << LogsText() << Requests();
  EXPECT_EQ(Differences(Dir + "/local"), "") << R.Output;
  EXPECT_EQ(Server.CountRequests("POST", "/v1.0/drive/items/", "200"), 1) << Requests();
  EXPECT_GE(Server.CountRequests("PUT", "/_up/", "202"), 4) << Requests();
}

TEST_F(OneDriveRuns, ANameOneDriveRefusesIsNamedAndTheRunFailsWithTheRestDone_Slow) {
  const time_t T = time(nullptr) - 86400;
  Put(Dir + "/local/fine.txt", "fine", T);
  Put(Dir + "/local/what?.txt", "refused", T);
  const std::string Up = Unique("onedrive names");
  AddUp(Up);
  const TAppRun R = RunProfile(Up);
  EXPECT_NE(R.Exit, ecSuccess) << R.Output;
  EXPECT_NE((R.Output + LogsText()).find("what?.txt"), std::string::npos) << R.Output;
  EXPECT_EQ(Differences(Dir + "/local", "what?.txt"), "") << R.Output << LogsText();
}

TEST_F(OneDriveRuns, AListingThatFailsHalfWayFailsTheRunAndDeletesNothing_Slow) {
  const time_t T = time(nullptr) - 86400;
  MakeBasicTree(Dir + "/local", T);
  const std::string Up = Unique("onedrive failing");
  AddUp(Up, {"RetryFileList=No"});
  ASSERT_EQ(RunProfile(Up).Exit, ecSuccess) << LogsText();
  // The local side loses everything; the service's listing of a sub
  // folder fails: the run fails, nothing on the service is deleted.
  std::filesystem::remove_all(Dir + "/local/sub dir");
  const size_t Before = Items().size();
  ASSERT_TRUE(Server.AddFaults(
      R"([{"method":"GET","path":"/v1.0/drive/items/","skip":1,"fault":"400","count":-1}])"));
  const TAppRun R = RunProfile(Up);
  EXPECT_NE(R.Exit, ecSuccess) << R.Output;
  EXPECT_EQ(Items().size(), Before) << R.Output << Requests();
  EXPECT_EQ(Server.CountRequests("DELETE", "/v1.0/drive/items/"), 0) << Requests();
  ASSERT_TRUE(Server.ClearFaults());
  ExpectRunMatches(Up, Dir + "/local", [&](const std::string& At) { return Differences(At); });
}

// A new file meets another client's of its name stored during the run:
// it is never put over the other's, and the file fails by name.
TEST_F(OneDriveRuns, AnotherClientsFileStoredDuringTheRunIsNotReplaced_Slow) {
  ExpectAnotherClientsNewFileIsNotReplaced(
      "POST", "/v1.0/drive/items/",
      [&](const std::string& Bytes) { StoreAs("/Base/x.txt", Bytes); },
      [&] { return Items()["x.txt"].Size == 6 ? std::string("theirs") : std::string("other"); },
      "OneDrive holds another file named x.txt there than the one sent");
}

// A listed file another client replaces during the run is not replaced
// in turn: the run's copy takes the place only of the version it listed.
TEST_F(OneDriveRuns, AListedFileAnotherClientReplacesDuringTheRunIsNotReplaced_Slow) {
  ExpectAnotherClientsNewFileIsNotReplaced(
      "POST", "/v1.0/drive/items/",
      [&](const std::string& Bytes) { StoreAs("/Base/x.txt", Bytes); },
      [&] {
        return Items()["x.txt"].QuickXor == QX("theirs") ? std::string("theirs")
                                                         : std::string("other");
      },
      "OneDrive holds another version of x.txt than the one this run listed", true);
  EXPECT_EQ(Items().size(), 1u) << Requests();
}

TEST_F(OneDriveRuns, ALostUploadReplyIsNoConflict_Slow) {
  ExpectALostUploadReplyIsNoConflict("POST", "/v1.0/drive/items/", [&] {
    return Items()["x.txt"].Size == 4 ? std::string("ours") : std::string("other");
  });
  EXPECT_EQ(Items().size(), 1u);
}

// A listing whose next link leads back fails at once by name, and
// nothing is deleted.
TEST_F(OneDriveRuns, AListingWhoseNextPageLeadsBackFailsAtOnce_Slow) {
  ASSERT_LT(Server.Control("PUT", "file?path=/Base/only%20there.txt", "kept").Status, 300);
  const std::string BaseId = peers::FakeJsonString(
      Server
          .Request("GET", "/v1.0/drive/root:/Base", "", "Authorization: Bearer " + Access + "\r\n")
          .Body,
      "id");
  ASSERT_FALSE(BaseId.empty());
  Put(Dir + "/local/a.txt", "alpha", time(nullptr) - 60);
  const std::string Up = Unique("onedrive leading back");
  AddUp(Up, {"RetryFileList=No"});
  const std::string Children = "/v1.0/drive/items/" + BaseId + "/children";
  ExpectAListingLeadingBackFails(Up, Children, "", [&](const std::string& Next) {
    return "{\"value\":[{\"id\":\"LOOPED1\",\"name\":\"loop.txt\",\"size\":4,\"file\":{},"
           "\"lastModifiedDateTime\":\"2026-01-02T03:04:05Z\",\"createdDateTime\":\"2026-01-"
           "02T03:04:05Z\",\"parentReference\":{\"id\":\"" +
           BaseId + "\"}}],\"@odata.nextLink\":\"" + Server.Origin() + Children +
           "?$skiptoken=" + Next + "\"}";
  });
}

// OneDrive does not tell "Case.txt" from "case.txt": neither is merged
// into the other at the service, and the run names the clash.
TEST_F(OneDriveRuns, TwoLocalNamesOneDriveCannotTellApartAreNeverMerged_Slow) {
  const time_t T = time(nullptr) - 3600;
  Put(Dir + "/local/Case.txt", "upper", T - 60);
  Put(Dir + "/local/case.txt", "lower", T - 120);
  Put(Dir + "/local/other.txt", "other", T - 180);
  const std::string Up = Unique("onedrive case");
  AddUp(Up);
  const TAppRun R = RunProfile(Up);
  EXPECT_NE(R.Exit, ecSuccess) << R.Output << LogsText();
  EXPECT_NE(R.Output.find("differs only in case"), std::string::npos) << R.Output;
  EXPECT_EQ(ReadFileText(Dir + "/local/Case.txt"), "upper");
  EXPECT_EQ(ReadFileText(Dir + "/local/case.txt"), "lower");
  auto S = Items();
  EXPECT_EQ(S.count("other.txt"), 1u);
  // At most one of the two is at the service, with its own bytes.
  EXPECT_LE(S.count("Case.txt") + S.count("case.txt"), 1u);
  for (const auto& [P, X] : S)
    if (P == "Case.txt")
      EXPECT_EQ(X.QuickXor, QX("upper"));
    else if (P == "case.txt")
      EXPECT_EQ(X.QuickXor, QX("lower"));
}

// A name the service keeps refusing ends the file after one more try,
// within seconds, naming the service's answer.
TEST_F(OneDriveRuns, ANameTheServiceKeepsRefusingEndsTheFileSoon_Slow) {
  ExpectAKeptRefusalEndsTheFileSoon("POST", "/v1.0/drive/items/", "409", "nameAlreadyExists",
                                    "The specified item name already exists. Name: x.txt",
                                    "OneDrive refuses the name x.txt");
}

// A folder over a file another client stored during the run ends soon,
// naming the folder; the other's file stays.
TEST_F(OneDriveRuns, AFolderOverAFileAnotherClientStoredEndsSoon_Slow) {
  ExpectAFolderOverAnotherClientsFileEndsSoon(
      "POST", "/v1.0/drive/items/",
      [&](const std::string& Bytes) { StoreAs("/Base/plain", Bytes); },
      [&] { return Server.Control("GET", "content?path=/Base/plain").Body; },
      "OneDrive refuses the folder plain");
}

// A token reply whose access token holds a line break is refused: the
// token is never sent, so no header can be added to a request.
TEST_F(OneDriveRuns, ATokenWithALineBreakIsRefusedAndNeverSent_Slow) {
  Put(Dir + "/local/a.txt", "alpha", time(nullptr) - 60);
  const std::string Up = Unique("onedrive crlf up"), Down = Unique("onedrive crlf token");
  AddUp(Up);
  ASSERT_EQ(RunProfile(Up).Exit, ecSuccess) << LogsText();
  AddDown(Down, {"RetryFileList=No"});
  ExpectALineBreakTokenRefused(Down, "/oauth20_token.srf", "/v1.0/");
}

} // namespace onedrive_runs
