// Whole runs of profiles whose side is a Box folder on the Box test
// server, made with ADD and run with "/RUN=" by the program as users run
// it: every file is compared with the server's by path, bytes, size, SHA-1
// and time (to the second, as Box keeps them); a 40 MiB file goes up
// through an upload session, also when a part breaks half way; a run with
// nothing changed reads only the event stream; a failed listing deletes
// nothing; two local names Box cannot tell apart are never merged.
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "CloudRunSupport.h"
#include "CloudTokens.h"
#include "FtpRunSupport.h"
#include "QVIniFiles.h"
#include "QVJSON.h"
#include "QVUtilsSettings.h"
#include "RunCommand.h"
#include "StartedApp.h"
#include "TestLabels.h"
#include "peers/FakeCloudServers.h"
#include "peers/OriginRecorder.h"

namespace box_runs {

using namespace ftp_runs;
using namespace cloud_runs;

constexpr const char* kClient = "qv-box";
constexpr const char* kSecret = "qv-box-secret";

struct TServed {
  std::string Type, Sha1;
  int64_t Size = 0;
  int64_t ModifiedS = 0;
};

std::string Sha1Hex(const std::string& Bytes) {
  return DigestHex(Bytes, EVP_sha1());
}

// Seconds since 1970 of a Box time ("2018-03-03T21:06:07-08:00" or with
// "Z"); -1 when it is not one.
int64_t SecondsOfBoxTime(const std::string& T) {
  tm Tm{};
  char Sign = 'Z';
  int Oh = 0, Om = 0;
  const int N = std::sscanf(T.c_str(), "%d-%d-%dT%d:%d:%d%c%d:%d", &Tm.tm_year, &Tm.tm_mon,
                            &Tm.tm_mday, &Tm.tm_hour, &Tm.tm_min, &Tm.tm_sec, &Sign, &Oh, &Om);
  if (N < 6) return -1;
  Tm.tm_year -= 1900;
  Tm.tm_mon -= 1;
  int64_t S = int64_t(timegm(&Tm));
  if (N >= 9 && Sign == '-') S += Oh * 3600 + Om * 60;
  if (N >= 9 && Sign == '+') S -= Oh * 3600 + Om * 60;
  return S;
}

class BoxRuns : public CloudRunTest<peers::TFakeBoxServer> {
protected:
  void SetUp() override {
    RemoteRunTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(StartService());
    const std::string Tok = Server.IssueTokens();
    Access = peers::FakeJsonString(Tok, "access_token");
    Bearer = "Authorization: Bearer " + Access + "\r\n";
    Refresh = peers::FakeJsonString(Tok, "refresh_token");
    Configure(Access, Refresh);
    BaseId = FolderOnServer("0", "Base");
  }
  // The program's settings: the server as the service's endpoints, the
  // account's tokens as an earlier authorisation left them.
  void Configure(const std::string& AccessToken, const std::string& RefreshToken,
                 const std::string& SessionThreshold = "") {
    QVUseIniWrite = new TQVIniFile(UTF8Decode(Ini));
    QVUseIniRead = nullptr;
    WriteSettingAnsi("BoxAPIURL", Server.Origin(), u"Main");
    WriteSettingAnsi("BoxUploadURL", Server.Origin(), u"Main");
    WriteSettingAnsi("BoxWebURL", Server.Origin(), u"Main");
    if (!SessionThreshold.empty())
      WriteSettingAnsi("BoxSessionUploadThreshold", SessionThreshold, u"Main");
    if (!AccessToken.empty())
      KeepTokens(VaultID(std::string("box_") + kClient, Server.Origin()), AccessToken,
                 RefreshToken);
    DoneQVUtilsSettings();
  }
  // The side as a user writes it: the OAuth client as user and password,
  // the service as server, the base folder as path.
  std::string Url() const override {
    return std::string("ext://") + kClient + ":" + kSecret + "@Box/Base/";
  }
  std::string Settings(const char* Side) const override {
    return std::string("/") + Side + "FTPSettings=Ext:\"ExtProt=Box\"";
  }
  // The server's items below /Base, by path below it.
  std::map<std::string, TServed> Items() {
    std::map<std::string, TServed> Out;
    ForEachServed(u"path", [&](TJSONObject* E, const std::string& Rel) {
      TServed X;
      X.Type = JsonStr(E, u"type");
      X.Sha1 = JsonStr(E, u"sha1");
      X.Size = JsonInt(E, u"size");
      X.ModifiedS = SecondsOfBoxTime(JsonStr(E, u"content_modified_at"));
      Out[Rel] = X;
    });
    return Out;
  }
  // What differs between the folder At and the server's items, one line
  // each; empty when every file is there with its bytes, size, SHA-1 and
  // time (to the second).
  std::string Differences(const std::string& At) {
    return SideDifferences(
        At, Items(), [](const TServed& X) { return X.Type == "folder"; },
        [](const std::string& Rel, const TServed& X, const std::string& Bytes,
           const struct stat& St) {
          std::string D;
          if (X.Size != int64_t(Bytes.size())) D += "size differs: " + Rel + "\n";
          if (X.Sha1 != Sha1Hex(Bytes)) D += "bytes differ: " + Rel + "\n";
          if (X.ModifiedS != int64_t(St.st_mtim.tv_sec))
            D += TimeDiffers(Rel, X.ModifiedS, St.st_mtim.tv_sec);
          return D;
        });
  }
  std::string FolderOnServer(const std::string& Parent, const std::string& Name) {
    const auto R = Server.Request(
        "POST", "/2.0/folders",
        "{\"name\":\"" + Name + "\",\"parent\":{\"id\":\"" + Parent + "\"}}", Bearer);
    EXPECT_EQ(R.Status, 201) << R.Body;
    return peers::FakeJsonString(R.Body, "id");
  }
  std::string PutOnServer(const std::string& Parent, const std::string& Name,
                          const std::string& Text) {
    const auto R = Server.Control("POST", "put",
                                  "{\"parentId\":\"" + Parent + "\",\"name\":\"" + Name +
                                      "\",\"text\":\"" + Text + "\"}");
    EXPECT_EQ(R.Status, 200) << R.Body;
    return peers::FakeJsonString(R.Body, "id");
  }
  std::string Access, Refresh, Bearer, BaseId;
};

QV_DATABASE_SUITE(BoxRuns);

TEST_F(BoxRuns, ItemsNamedEmptyDotOrDotDotFailByNameAndDeleteNothing_Slow) {
  ExpectUnusableNamesFailByName();
}

// The service sends downloads on to a content host of another origin.
using BoxRedirectedRuns = cloud_runs::WithDownloadRedirect<BoxRuns>;

QV_DATABASE_SUITE(BoxRedirectedRuns);

TEST_F(BoxRedirectedRuns, DownloadsFollowTheRedirectAndKeepTheTokenAtHome_Slow) {
  ExpectDownloadsFollowRedirects("box", [&](const std::string& At) { return Differences(At); });
}

// The service's change feed names items more than once and out of order.
using BoxDisorderedFeedRuns = cloud_runs::WithFeedDisorder<BoxRuns>;

QV_DATABASE_SUITE(BoxDisorderedFeedRuns);

TEST_F(BoxDisorderedFeedRuns, RepeatedAndReorderedChangesLeaveTheRightTree_Slow) {
  ExpectDisorderedFeedApplied("box", [&](const std::string& At) { return Differences(At); });
}

TEST_F(BoxRuns, NamesThatAreNoUtf8FailByNameAndAreNeverMerged_Slow) {
  ExpectNamesNotUtf8FailByName([&](const std::string& At) { return Differences(At); });
}

TEST_F(BoxRuns, MarksInNamesGoUpAndComeDownAsTheyAre_Slow) {
  ExpectMarksInNamesStayAsTheyAre([&](const std::string& At) { return Differences(At); },
                                  {"trail "});
}

TEST_F(BoxRuns, MirrorUpAndDownKeepEveryFile_Slow) {
  const time_t T = time(nullptr) - 86400;
  MakeBasicTree(Dir + "/local", T);
  const std::string Up = Unique("box up");
  AddUp(Up);
  const TAppRun First = RunProfile(Up);
  ASSERT_EQ(First.Exit, ecSuccess) << First.Output << LogsText() << Requests();
  EXPECT_EQ(Differences(Dir + "/local"), "") << First.Output << LogsText();
  EXPECT_EQ(Items().size(), 7u) << Requests();
  // No token or secret on the console or in a log.
  for (const std::string& Secret : {Access, Refresh, std::string(kSecret)}) {
    EXPECT_EQ(First.Output.find(Secret), std::string::npos);
    EXPECT_EQ(LogsText().find(Secret), std::string::npos);
  }
  // Nothing changed: nothing to do, and only the event stream is read.
  // The first run's own uploads come back as events: one page of them and
  // the empty page that says there are no more; then the empty page alone.
  for (int Events : {2, 1}) {
    Server.ClearRequestLog();
    EXPECT_NOTHING_TO_DO(RunProfile(Up));
    EXPECT_EQ(Server.CountRequests("GET", "/2.0/events"), Events) << Requests();
    EXPECT_EQ(Server.CountRequests("GET", "/2.0/folders/" + BaseId + "/items"), 0) << Requests();
    EXPECT_LE(int(Server.RequestLines().size()), 5) << Requests();
  }

  // A changed file goes up again, a removed one goes from the service.
  Put(Dir + "/local/a.txt", "alpha, changed and longer", time(nullptr) - 30);
  std::filesystem::remove(Dir + "/local/sub dir/#hash");
  ExpectRunMatches(Up, Dir + "/local", [&](const std::string& At) { return Differences(At); });

  // Down into an empty folder: the same files, bytes and times.
  ExpectMirrorDownMatches(Unique("box down"),
                          [&](const std::string& At) { return Differences(At); });
}

// A time the service refuses fails the file, and the run's log names the
// file and the service's answer; the stored time stays as it was.
TEST_F(BoxRuns, ARefusedTimeChangeNamesTheFileAndTheServicesAnswer_Slow) {
  const time_t T = time(nullptr) - 86400;
  Put(Dir + "/local/a.txt", "alpha", T);
  const std::string Up = Unique("box time only");
  AddUp(Up, {"AdjustTimestampOnly=Yes", "RetryFileList=No"});
  const TAppRun First = RunProfile(Up);
  ASSERT_EQ(First.Exit, ecSuccess) << First.Output << LogsText();
  // The same bytes at another time: only the time goes to the service.
  Put(Dir + "/local/a.txt", "alpha", T + 3600);
  ASSERT_TRUE(Server.AddFaults(R"([{"method":"PUT","path":"/2.0/files/","count":-1,)"
                               R"("fault":"400","message":"this time is not taken here"}])"));
  const TAppRun R = RunProfile(Up);
  EXPECT_NE(R.Exit, ecSuccess) << R.Output;
  EXPECT_GE(Server.CountRequests("PUT", "/2.0/files/", "400"), 1) << Requests();
  // One line names both.
  const std::string All = R.Output + "\n" + LogsText();
  bool Named = false;
  std::istringstream Lines(All);
  for (std::string L; std::getline(Lines, L);)
    Named = Named || (L.find("a.txt") != std::string::npos &&
                      L.find("this time is not taken here") != std::string::npos);
  EXPECT_TRUE(Named) << All;
  EXPECT_EQ(Items()["a.txt"].ModifiedS, int64_t(T)) << Requests();
}

TEST_F(BoxRuns, TwoWayBringsEachSidesNewFileToTheOther_Slow) {
  const time_t T = time(nullptr) - 86400;
  MakeBasicTree(Dir + "/local", T);
  const std::string Both = Unique("box both");
  ASSERT_NO_FATAL_FAILURE(AddBoth(Both));
  const TAppRun One = RunProfile(Both);
  ASSERT_EQ(One.Exit, ecSuccess) << One.Output << LogsText();
  Put(Dir + "/local/new left.txt", "from the left", time(nullptr) - 20);
  PutOnServer(BaseId, "from cloud.txt", "from the service");
  const TAppRun Two = RunProfile(Both);
  EXPECT_EQ(Two.Exit, ecSuccess) << Two.Output << LogsText();
  EXPECT_EQ(ReadFileText(Dir + "/local/from cloud.txt"), "from the service") << Two.Output;
  EXPECT_EQ(Items().count("new left.txt"), 1u) << Two.Output;
  EXPECT_EQ(Differences(Dir + "/local"), "") << Two.Output << LogsText();
}

// 40 MiB through a session of 8 MiB parts, the third part's connection
// dropped half way: the part is sent again and the file is whole. The
// first commit is answered 202, as the service does while it puts the
// parts together: the commit is asked again.
TEST_F(BoxRuns, ALargeFileGoesUpThroughASessionAlsoWhenAPartBreaks_Slow) {
  Configure("", "", "20000000");
  const std::string Big = RandomBytes(40 * 1048576, 11);
  Put(Dir + "/local/large.bin", Big, time(nullptr) - 3600);
  ASSERT_TRUE(Server.AddFaults(
      R"([{"method":"PUT","path":"/api/2.0/files/upload_sessions/","skip":2,"count":1,"fault":"drop"},)"
      R"({"method":"POST","path":"/api/2.0/files/upload_sessions/","count":1,"fault":"reply","status":202}])"));
  const std::string Up = Unique("box large");
  AddUp(Up);
  const TAppRun R = RunProfile(Up);
  ASSERT_EQ(R.Exit, ecSuccess) << R.Output << LogsText() << Requests();
  EXPECT_EQ(Differences(Dir + "/local"), "") << R.Output;
  EXPECT_EQ(Server.CountRequests("POST", "/api/2.0/files/upload_sessions"), 3) << Requests();
  EXPECT_EQ(Server.CountRequests("POST", "/api/2.0/files/upload_sessions/", "202"), 1);
  EXPECT_EQ(Server.CountRequests("PUT", "/api/2.0/files/upload_sessions/", "200"), 5);
  EXPECT_EQ(Server.CountRequests("POST", "/api/2.0/files/content"), 0);
}

TEST_F(BoxRuns, AListingThatFailsHalfWayFailsTheRunAndDeletesNothing_Slow) {
  const time_t T = time(nullptr) - 86400;
  MakeBasicTree(Dir + "/local", T);
  const std::string Up = Unique("box fails");
  AddUp(Up, {"RetryFileList=No"});
  const TAppRun First = RunProfile(Up);
  ASSERT_EQ(First.Exit, ecSuccess) << First.Output << LogsText();
  const std::map<std::string, TServed> Before = Items();
  std::filesystem::remove(Dir + "/local/a.txt");
  ASSERT_TRUE(Server.AddFaults(
      "[{\"method\":\"GET\",\"path\":\"/2.0/events\",\"query\":\"stream_position=\","
      "\"count\":-1,\"fault\":\"400\"},"
      "{\"method\":\"GET\",\"path\":\"/2.0/folders/\",\"query\":\"usemarker\","
      "\"count\":-1,\"fault\":\"400\"}]"));
  const TAppRun R = RunProfile(Up);
  EXPECT_NE(R.Exit, ecSuccess) << R.Output;
  EXPECT_EQ(Server.CountRequests("DELETE", ""), 0) << Requests();
  EXPECT_EQ(Server.CountRequests("PUT", ""), 0) << Requests();
  EXPECT_EQ(Items().size(), Before.size());
  ASSERT_TRUE(Server.ClearFaults());
  ExpectRunMatches(Up, Dir + "/local", [&](const std::string& At) { return Differences(At); });
}

// A second server of the service, with the same client and a base folder
// of the same name and ID: its run lists that server, never the first
// one's cache and change cursor, so the file the first server holds goes up
// to the second too; each server has a cache database of its own, closed to
// others.
TEST_F(BoxRuns, ASecondServerGetsItsOwnCacheAndCursor_Slow) {
  Put(Dir + "/local/a.txt", "alpha", time(nullptr) - 600);
  const std::string Up = Unique("box servers");
  AddUp(Up);
  TAppRun R = RunProfile(Up);
  ASSERT_EQ(R.Exit, ecSuccess) << R.Output << LogsText();
  ASSERT_EQ(Items().count("a.txt"), 1u) << Requests();

  peers::TFakeBoxServer Second;
  struct TStop {
    peers::TFakeBoxServer& S;
    ~TStop() { S.Stop(); }
  } Stop{Second};
  std::string Error;
  std::filesystem::create_directories(Dir + "/second");
  // The second server mints the IDs the first did, so that the base folder
  // has one ID on both.
  ASSERT_TRUE(Second.Start(Dir + "/second", Error, {"--id-seed", BaseId})) << Error;
  const std::string Tok = Second.IssueTokens();
  const std::string Access2 = peers::FakeJsonString(Tok, "access_token");
  const auto Made =
      Second.Request("POST", "/2.0/folders", "{\"name\":\"Base\",\"parent\":{\"id\":\"0\"}}",
                     "Authorization: Bearer " + Access2 + "\r\n");
  ASSERT_EQ(Made.Status, 201) << Made.Body;
  ASSERT_EQ(peers::FakeJsonString(Made.Body, "id"), BaseId);
  QVUseIniWrite = new TQVIniFile(UTF8Decode(Ini));
  QVUseIniRead = nullptr;
  for (const char* Key : {"BoxAPIURL", "BoxUploadURL", "BoxWebURL"})
    WriteSettingAnsi(Key, Second.Origin(), u"Main");
  KeepTokens(VaultID(std::string("box_") + kClient, Second.Origin()), Access2,
             peers::FakeJsonString(Tok, "refresh_token"));
  DoneQVUtilsSettings();

  R = RunProfile(Up);
  EXPECT_EQ(R.Exit, ecSuccess) << R.Output << LogsText();
  int OnSecond = 0;
  ForEachBelowBase(Second.Control("GET", "dump").Body, u"path",
                   [&](TJSONObject*, const std::string& Rel) { OnSecond += Rel == "a.txt"; });
  EXPECT_EQ(OnSecond, 1) << R.Output << LogsText();
  int Caches = 0;
  for (const auto& E : std::filesystem::directory_iterator(Dir + "/db"))
    if (E.path().filename().string().rfind("Box_Cache_", 0) == 0 &&
        E.path().extension().string().rfind(".syncfdb", 0) == 0) {
      ++Caches;
      EXPECT_EQ(E.status().permissions() & std::filesystem::perms::all,
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
          << E.path();
    }
  EXPECT_EQ(Caches, 2);
}

// The endpoints now name another server of this computer: the account's
// tokens were issued by the first one and never go to the second, whose
// run asks for a sign-in there (or fails) instead.
TEST_F(BoxRuns, AnotherServerNeverGetsTheFirstOnesTokens_Slow) {
  Put(Dir + "/local/a.txt", "alpha", time(nullptr) - 600);
  const std::string Up = Unique("box other server");
  AddUp(Up);
  const TAppRun First = RunProfile(Up);
  ASSERT_EQ(First.Exit, ecSuccess) << First.Output << LogsText();

  peers::TOriginRecorder Other("127.0.0.1", 401);
  ASSERT_TRUE(Other.Bound());
  QVUseIniWrite = new TQVIniFile(UTF8Decode(Ini));
  QVUseIniRead = nullptr;
  for (const char* Key : {"BoxAPIURL", "BoxUploadURL", "BoxWebURL"})
    WriteSettingAnsi(Key, Other.Origin(), u"Main");
  DoneQVUtilsSettings();
  Put(Dir + "/local/b.txt", "beta", time(nullptr) - 500);
  EnvVarScope NoDisplay("DISPLAY", nullptr);
  EnvVarScope NoWayland("WAYLAND_DISPLAY", nullptr);
  TStartedApp App({"/INI=" + Ini, "/RUN=" + Up}, Home, Dir, true);
  const std::string SignIn = Other.Origin() + "/oauth2/authorize?";
  App.ReadUntil([&] { return App.Output.find(SignIn) != std::string::npos; },
                std::chrono::seconds(60));
  const bool AskedToSignIn = App.Output.find(SignIn) != std::string::npos;
  if (AskedToSignIn) kill(App.Pid, SIGTERM);
  const int Exit = App.Wait(std::chrono::seconds(60));
  EXPECT_TRUE(AskedToSignIn || (Exit != ecSuccess && Exit >= 0)) << App.Output;
  for (const std::string& H : Other.Heads()) {
    EXPECT_EQ(H.find(Access), std::string::npos) << H;
    EXPECT_EQ(H.find(Refresh), std::string::npos) << H;
  }
}

// A renewed token holding a line break is refused by name: no request
// goes out with it, split into two header lines or not.
TEST_F(BoxRuns, ATokenWithALineBreakIsRefusedAndNeverSent_Slow) {
  PutOnServer(BaseId, "a.txt", "alpha");
  const std::string Down = Unique("box crlf token");
  AddDown(Down, {"RetryFileList=No"});
  ExpectALineBreakTokenRefused(Down, "/api/oauth2/token", "/2.0/");
}

// A listing whose next marker leads back fails at once by name, and
// nothing is deleted.
TEST_F(BoxRuns, AListingWhoseNextPageLeadsBackFailsAtOnce_Slow) {
  PutOnServer(BaseId, "only there.txt", "kept");
  Put(Dir + "/local/a.txt", "alpha", time(nullptr) - 60);
  const std::string Up = Unique("box leading back");
  AddUp(Up, {"RetryFileList=No"});
  ExpectAListingLeadingBackFails(
      Up, "/2.0/folders/" + BaseId + "/items", "fields=name,parent", [&](const std::string& Next) {
        return "{\"total_count\":2,\"entries\":[{\"type\":\"file\",\"id\":\"9001\",\"etag\":\"0\","
               "\"name\":\"loop.txt\",\"parent\":{\"type\":\"folder\",\"id\":\"" +
               BaseId + "\"},\"size\":4,\"sha1\":\"" + Sha1Hex("loop") +
               "\",\"modified_at\":\"2026-01-02T03:04:05Z\",\"content_modified_at\":\"2026-01-"
               "02T03:04:05Z\",\"created_at\":\"2026-01-02T03:04:05Z\"}],\"limit\":1000,"
               "\"next_marker\":\"" +
               Next + "\"}";
      });
}

// Box does not tell "Case.txt" from "case.txt": neither goes up, both are
// named as errors of the run, and neither local file changes; none is
// merged into the other at the service.
TEST_F(BoxRuns, TwoLocalNamesBoxCannotTellApartAreNeverMerged_Slow) {
  const time_t T = time(nullptr) - 3600;
  Put(Dir + "/local/Case.txt", "upper", T - 60);
  Put(Dir + "/local/case.txt", "lower", T - 120);
  Put(Dir + "/local/other.txt", "other", T - 180);
  const std::string Up = Unique("box case");
  AddUp(Up);
  const TAppRun R = RunProfile(Up);
  EXPECT_NE(R.Exit, ecSuccess) << R.Output << LogsText();
  for (const char* N : {"\\Case.txt: another name here differs only in case",
                        "\\case.txt: another name here differs only in case"})
    EXPECT_NE(R.Output.find(N), std::string::npos) << N << R.Output;
  EXPECT_EQ(ReadFileText(Dir + "/local/Case.txt"), "upper");
  EXPECT_EQ(ReadFileText(Dir + "/local/case.txt"), "lower");
  const auto Got = Items();
  EXPECT_EQ(Got.count("Case.txt") + Got.count("case.txt"), 0u) << Requests();
  EXPECT_EQ(Server.CountRequests("DELETE", ""), 0) << Requests();
}

TEST_F(BoxRuns, TheFirstRunAuthorisesInTheBrowserAsAUserDoes_Slow) {
  // No tokens yet: the run in the foreground prints the sign-in URL (no
  // display here), the user opens it (curl is the browser), and the run
  // goes on with the tokens.
  Configure("", "");
  CloudTokenVault()->SetTokens_Access_Refresh(
      UTF8Decode(VaultID(std::string("box_") + kClient, Server.Origin())), u"", u"");
  {
    QVUseIniWrite = new TQVIniFile(UTF8Decode(Ini));
    QVUseIniRead = nullptr;
    CloudTokenVault()
        ->GetCloudTokens(UTF8Decode(VaultID(std::string("box_") + kClient, Server.Origin())))
        ->SaveTokens(true, false, false, false, true, true);
    DoneQVUtilsSettings();
  }
  Put(Dir + "/local/signed.txt", "after the sign-in", time(nullptr) - 100);
  const std::string Up = Unique("box sign-in");
  AddUp(Up);
  EnvVarScope NoDisplay("DISPLAY", nullptr);
  EnvVarScope NoWayland("WAYLAND_DISPLAY", nullptr);
  TStartedApp App({"/INI=" + Ini, "/RUN=" + Up}, Home, Dir, true);
  const std::string URL = PrintedSignInURL(App, Server.Origin() + "/oauth2/authorize?",
                                           std::string("client_id=") + kClient);
  ASSERT_FALSE(URL.empty()) << App.Output;
  EXPECT_EQ(URL.find("state=profile"), std::string::npos) << URL;
  const std::string Page = BrowseTo(URL, Dir + "/page.html");
  EXPECT_NE(Page.find("Authorisation complete"), std::string::npos) << Page << App.Output;
  EXPECT_EQ(App.Wait(std::chrono::seconds(90)), ecSuccess) << App.Output << LogsText();
  EXPECT_EQ(Differences(Dir + "/local"), "") << App.Output;
  EXPECT_EQ(Server.CountRequests("POST", "/oauth2/token", "200"), 1) << Requests();
  const std::string Settings = ReadFileText(Ini);
  EXPECT_EQ(Settings.find(kSecret), std::string::npos);
  EXPECT_EQ(App.Output.find(kSecret), std::string::npos);
  EXPECT_EQ(LogsText().find(kSecret), std::string::npos);
  // A second run needs no sign-in.
  Put(Dir + "/local/later.txt", "later", time(nullptr) - 50);
  const TAppRun Again = RunProfile(Up);
  EXPECT_EQ(Again.Exit, ecSuccess) << Again.Output;
  EXPECT_EQ(Again.Output.find("/oauth2/authorize?"), std::string::npos);
  EXPECT_EQ(Differences(Dir + "/local"), "") << Again.Output;
}

// The bytes that come down do not match Box's SHA-1: the file fails the
// run and the local copy stays as it was; the next run brings it whole.
TEST_F(BoxRuns, ADownloadThatDoesNotMatchItsSha1KeepsTheOldCopy_Slow) {
  const std::string Id = PutOnServer(BaseId, "doc.txt", "first version");
  const std::string Down = Unique("box sha1");
  AddDown(Down);
  ASSERT_EQ(RunProfile(Down).Exit, ecSuccess) << LogsText();
  ASSERT_EQ(ReadFileText(Dir + "/back/doc.txt"), "first version");
  const auto V =
      Server.Control("POST", "put", "{\"id\":\"" + Id + "\",\"text\":\"second version\"}");
  ASSERT_EQ(V.Status, 200) << V.Body;
  ASSERT_EQ(
      Server.Control("POST", "corrupt-download", "{\"id\":\"" + Id + "\",\"count\":100}").Status,
      200);
  const TAppRun R = RunProfile(Down);
  EXPECT_NE(R.Exit, ecSuccess) << R.Output;
  EXPECT_NE(R.Output.find("does not match the SHA-1"), std::string::npos) << R.Output << LogsText();
  EXPECT_EQ(ReadFileText(Dir + "/back/doc.txt"), "first version");
  ASSERT_EQ(
      Server.Control("POST", "corrupt-download", "{\"id\":\"" + Id + "\",\"count\":0}").Status,
      200);
  const TAppRun Again = RunProfile(Down);
  EXPECT_EQ(Again.Exit, ecSuccess) << Again.Output << LogsText();
  EXPECT_EQ(ReadFileText(Dir + "/back/doc.txt"), "second version");
}

// A name the service keeps refusing ends the file after one more try,
// within seconds, naming the service's answer.
TEST_F(BoxRuns, ANameTheServiceKeepsRefusingEndsTheFileSoon_Slow) {
  ExpectAKeptRefusalEndsTheFileSoon("POST", "/api/2.0/files/content", "409", "item_name_in_use",
                                    "Item with the same name already exists",
                                    "Item with the same name already exists");
}

// A folder over a file another client stored during the run ends soon,
// naming the folder; the other's file stays.
TEST_F(BoxRuns, AFolderOverAFileAnotherClientStoredEndsSoon_Slow) {
  ExpectAFolderOverAnotherClientsFileEndsSoon(
      "POST", "/2.0/folders",
      [&](const std::string& Bytes) { PutOnServer(BaseId, "plain", Bytes); },
      [&] {
        std::string Got;
        ForEachServed(u"path", [&](TJSONObject* E, const std::string& Rel) {
          if (Rel == "plain") Got = JsonStr(E, u"type") == "file" ? "theirs" : "other";
        });
        return Got;
      },
      "Cannot create the folder plain: Box holds a file of that name there");
}

// A listed file another client replaces during the run is not replaced
// in turn: the run's copy goes only over the version it listed.
TEST_F(BoxRuns, AListedFileAnotherClientReplacesDuringTheRunIsNotReplaced_Slow) {
  ExpectAnotherClientsNewFileIsNotReplaced(
      "POST", "/api/2.0/files/",
      [&](const std::string& Bytes) {
        std::string Id;
        ForEachServed(u"path", [&](TJSONObject* E, const std::string& Rel) {
          if (Rel == "x.txt") Id = JsonStr(E, u"id");
        });
        ASSERT_FALSE(Id.empty());
        ASSERT_EQ(
            Server.Control("POST", "put", "{\"id\":\"" + Id + "\",\"text\":\"" + Bytes + "\"}")
                .Status,
            200);
      },
      [&] { return std::string(Items()["x.txt"].Sha1 == Sha1Hex("theirs") ? "theirs" : "other"); },
      "Box holds another version of x.txt than the one this run listed", true);
}

} // namespace box_runs
