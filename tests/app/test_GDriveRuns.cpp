// Whole runs of profiles whose side is a Google Drive folder on the Google
// Drive test server, made with ADD and run with "/RUN=" by the program as
// users run it: every file is compared with the server's by path, bytes,
// size, MD5 and time; a run with nothing changed reads only the change
// feed.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <vector>

#include "CloudTokens.h"
#include "CloudRunSupport.h"
#include "FtpRunSupport.h"
#include "QVIniFiles.h"
#include "QVJSON.h"
#include "QVMD5Utils.h"
#include "QVUtilsSettings.h"
#include "RunCommand.h"
#include "StartedApp.h"
#include "TestLabels.h"
#include "peers/FakeCloudServers.h"
#include "peers/OriginRecorder.h"

namespace gdrive_runs {

using namespace ftp_runs;
using namespace cloud_runs;

constexpr const char* kClient = "qv-test.apps.googleusercontent.com";
constexpr const char* kSecret = "qv-test-secret";

struct TServed {
  std::string Mime, Md5;
  int64_t Size = 0;
  int64_t ModifiedMs = 0;
};

// The "id" of a reply of the service (written in its own layout, with
// blanks and line breaks).
std::string IdOf(const std::string& Body) {
  const TBytes B(Body.begin(), Body.end());
  try {
    std::unique_ptr<TJSONObject> O(dynamic_cast<TJSONObject*>(
        TJSONObject::ParseJSONValueOrRaise(B, 0, int32_t(B.size()), true)));
    return JsonStr(O.get(), u"id");
  } catch (const std::exception&) {
    return std::string();
  }
}

class GDriveRuns : public CloudRunTest<peers::TFakeGDriveServer> {
protected:
  void SetUp() override {
    RemoteRunTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(StartService());
    const std::string Tok = Server.IssueTokens();
    Access = peers::FakeJsonString(Tok, "access_token");
    Bearer = "Authorization: Bearer " + Access + "\r\n";
    Configure(Access, peers::FakeJsonString(Tok, "refresh_token"));
    const auto R = Server.Request("POST", "/drive/v3/files",
                                  "{\"name\":\"Base\",\"mimeType\":"
                                  "\"application/vnd.google-apps.folder\",\"parents\":[\"" +
                                      Server.RootId() + "\"]}",
                                  Bearer);
    ASSERT_EQ(R.Status, 200) << R.Body;
    BaseId = IdOf(R.Body);
  }
  // The program's settings: the server as the service's endpoints, and
  // the account's tokens as an earlier authorisation left them.
  void Configure(const std::string& AccessToken, const std::string& RefreshToken) {
    QVUseIniWrite = new TQVIniFile(UTF8Decode(Ini));
    QVUseIniRead = nullptr;
    WriteSettingAnsi("GoogleDriveAPIURL", Server.Origin(), u"Main");
    WriteSettingAnsi("GoogleDriveAccountsURL", Server.Origin(), u"Main");
    KeepTokens(VaultID(std::string("google_") + kClient, Server.Origin()), AccessToken,
               RefreshToken);
    DoneQVUtilsSettings();
  }
  // The side as a user writes it: the OAuth client as user and password,
  // the user's own drive as server, the base folder as path.
  std::string Url() const override {
    return std::string("ext://") + kClient + ":" + kSecret + "@Google Drive/Base/";
  }
  std::string Settings(const char* Side) const override {
    return std::string("/") + Side + "FTPSettings=Ext:\"ExtProt=Google Drive\"";
  }
  // The server's items below /Base, by path below it.
  std::map<std::string, TServed> Items() {
    std::map<std::string, TServed> Out;
    ForEachServed(u"path", [&](TJSONObject* E, const std::string& Rel) {
      if (JsonStr(E, u"trashed") == "true") return;
      TServed X;
      X.Mime = JsonStr(E, u"mimeType");
      X.Md5 = JsonStr(E, u"md5");
      X.Size = JsonInt(E, u"size");
      X.ModifiedMs = MsOfRfc3339(JsonStr(E, u"modifiedTime"));
      Out[Rel] = X;
    });
    return Out;
  }
  // What differs between the folder At and the server's items, one line
  // each; empty when every file is there with its bytes, size, MD5 and time.
  std::string Differences(const std::string& At) {
    return SideDifferences(
        At, Items(),
        [](const TServed& X) { return X.Mime == "application/vnd.google-apps.folder"; },
        [](const std::string& Rel, const TServed& X, const std::string& Bytes,
           const struct stat& St) {
          std::string D;
          const int64_t Ms = int64_t(St.st_mtim.tv_sec) * 1000 + St.st_mtim.tv_nsec / 1000000;
          if (X.Size != int64_t(Bytes.size())) D += "size differs: " + Rel + "\n";
          if (X.Md5 != Md5Hex(Bytes)) D += "bytes differ: " + Rel + "\n";
          if (std::llabs(X.ModifiedMs - Ms) >= 1000) D += TimeDiffers(Rel, X.ModifiedMs, Ms);
          return D;
        });
  }
  void MakeTree(const std::string& At, time_t T) {
    Put(At + "/a.txt", "alpha", T - 60);
    Put(At + "/empty", "", T - 120);
    Put(At + "/sub dir/#hash", "hash in a sub folder", T - 180);
    Put(At + "/sub dir/deeper/big.bin", RandomBytes(300000, 5), T - 86400);
    Put(At + "/sub dir/deeper/Case.txt", "upper", T - 240);
    Put(At + "/sub dir/deeper/case.txt", "lower", T - 300);
  }
  // The fixture's own files and folders on the server.
  std::string FolderOnServer(const std::string& Parent, const std::string& Name) {
    const auto R = Server.Request("POST", "/drive/v3/files?supportsAllDrives=true",
                                  "{\"name\":\"" + Name +
                                      "\",\"mimeType\":\"application/vnd.google-apps.folder\","
                                      "\"parents\":[\"" +
                                      Parent + "\"]}",
                                  Bearer);
    EXPECT_EQ(R.Status, 200) << R.Body;
    return IdOf(R.Body);
  }
  std::string PutOnServer(const std::string& Parent, const std::string& Name,
                          const std::string& Data, const std::string& Modified = "") {
    auto R = Server.Request(
        "POST", "/upload/drive/v3/files?uploadType=media&supportsAllDrives=true", Data, Bearer);
    EXPECT_EQ(R.Status, 200) << R.Body;
    const std::string Id = IdOf(R.Body);
    std::string Meta = "{\"name\":\"" + Name + "\"";
    if (!Modified.empty()) Meta += ",\"modifiedTime\":\"" + Modified + "\"";
    R = Server.Request("PATCH",
                       "/drive/v3/files/" + Id + "?supportsAllDrives=true&addParents=" + Parent +
                           "&removeParents=" + Server.RootId(),
                       Meta + "}", Bearer);
    EXPECT_EQ(R.Status, 200) << R.Body;
    return Id;
  }
  std::string Access, Bearer, BaseId;
};

QV_DATABASE_SUITE(GDriveRuns);

TEST_F(GDriveRuns, ItemsNamedEmptyDotOrDotDotFailByNameAndDeleteNothing_Slow) {
  ExpectUnusableNamesFailByName();
}

// The service sends downloads on to a content host of another origin.
using GDriveRedirectedRuns = cloud_runs::WithDownloadRedirect<GDriveRuns>;

QV_DATABASE_SUITE(GDriveRedirectedRuns);

TEST_F(GDriveRedirectedRuns, DownloadsFollowTheRedirectAndKeepTheTokenAtHome_Slow) {
  ExpectDownloadsFollowRedirects("gdrive", [&](const std::string& At) { return Differences(At); });
}

// The service's change feed names items more than once and out of order.
using GDriveDisorderedFeedRuns = cloud_runs::WithFeedDisorder<GDriveRuns>;

QV_DATABASE_SUITE(GDriveDisorderedFeedRuns);

TEST_F(GDriveDisorderedFeedRuns, RepeatedAndReorderedChangesLeaveTheRightTree_Slow) {
  ExpectDisorderedFeedApplied("gdrive", [&](const std::string& At) { return Differences(At); });
}

TEST_F(GDriveRuns, NamesThatAreNoUtf8FailByNameAndAreNeverMerged_Slow) {
  ExpectNamesNotUtf8FailByName([&](const std::string& At) { return Differences(At); });
}

TEST_F(GDriveRuns, MarksInNamesGoUpAndComeDownAsTheyAre_Slow) {
  ExpectMarksInNamesStayAsTheyAre([&](const std::string& At) { return Differences(At); });
}

TEST_F(GDriveRuns, MirrorUpAndDownKeepEveryFile_Slow) {
  const time_t T = time(nullptr) - 86400;
  MakeTree(Dir + "/local", T);
  const std::string Up = Unique("drive up");
  AddUp(Up);
  const TAppRun First = RunProfile(Up);
  ASSERT_EQ(First.Exit, ecSuccess) << First.Output << LogsText() << Requests();
  EXPECT_EQ(Differences(Dir + "/local"), "") << First.Output << LogsText();
  // Six files in three folders, the two of one name in two cases apart.
  EXPECT_EQ(Items().size(), 8u) << Requests();
  // No token or secret on the console or in a log.
  for (const std::string& Secret : {Access, std::string(kSecret)}) {
    EXPECT_EQ(First.Output.find(Secret), std::string::npos);
    EXPECT_EQ(LogsText().find(Secret), std::string::npos);
  }
  // Nothing changed: nothing to do, and only the change feed is read.
  Server.ClearRequestLog();
  EXPECT_NOTHING_TO_DO(RunProfile(Up));
  EXPECT_EQ(Server.CountRequests("GET", "/drive/v3/changes"), 1) << Requests();
  EXPECT_LE(int(Server.RequestLines().size()), 5) << Requests();

  // A changed file goes up again, a removed one goes from the service.
  Put(Dir + "/local/a.txt", "alpha, changed and longer", time(nullptr) - 30);
  std::filesystem::remove(Dir + "/local/sub dir/#hash");
  ExpectRunMatches(Up, Dir + "/local", [&](const std::string& At) { return Differences(At); });

  // Down into an empty folder: the same files, bytes and times.
  ExpectMirrorDownMatches(Unique("drive down"),
                          [&](const std::string& At) { return Differences(At); });
}

// Every download of one file gives other bytes than its listed size.
TEST_F(GDriveRuns, ADownloadOfAnotherSizeThanListedFailsAfterOneMoreTry_Slow) {
  ExpectADownloadOfAnotherSizeFailsAfterOneMoreTry(
      [&](const std::string& Fault) {
        std::string Id;
        ForEachServed(u"path", [&](TJSONObject* E, const std::string& Rel) {
          if (Rel == "bad.bin") Id = JsonStr(E, u"id");
        });
        EXPECT_NE(Id, "");
        return "[{\"method\":\"GET\",\"path\":\"/drive/v3/files/" + Id +
               "\",\"query\":\"alt=media\",\"count\":-1,\"fault\":\"" + Fault + "\"}]";
      },
      "/drive/v3/files/");
}

TEST_F(GDriveRuns, TwoWayBringsEachSidesNewFileToTheOther_Slow) {
  const time_t T = time(nullptr) - 86400;
  MakeTree(Dir + "/local", T);
  const std::string Both = Unique("drive both");
  ASSERT_NO_FATAL_FAILURE(AddBoth(Both));
  ASSERT_EQ(RunProfile(Both).Exit, ecSuccess) << LogsText();
  Put(Dir + "/local/new left.txt", "from the left", time(nullptr) - 20);
  PutOnServer(BaseId, "from cloud.txt", "from the service");
  const TAppRun Two = RunProfile(Both);
  EXPECT_EQ(Two.Exit, ecSuccess) << Two.Output << LogsText();
  EXPECT_EQ(ReadFileText(Dir + "/local/from cloud.txt"), "from the service") << Two.Output;
  EXPECT_EQ(Items().count("new left.txt"), 1u) << Two.Output;
  EXPECT_EQ(Differences(Dir + "/local"), "") << Two.Output << LogsText();
}

// Two folders of one name that both hold files: neither's files are left
// out in silence; the name fails by itself and nothing of it is deleted.
TEST_F(GDriveRuns, TwoFoldersOfOneNameThatHoldFilesAreNamedNotHalfTaken_Slow) {
  const std::string One = FolderOnServer(BaseId, "twin"), Two = FolderOnServer(BaseId, "twin");
  PutOnServer(One, "first.txt", "in the first");
  PutOnServer(Two, "second.txt", "in the second");
  PutOnServer(BaseId, "plain.txt", "beside them");
  const std::string Down = Unique("drive twins");
  AddDown(Down);
  for (int Round = 0; Round < 2; ++Round) {
    const TAppRun R = RunProfile(Down);
    EXPECT_NE(R.Exit, ecSuccess) << R.Output;
    EXPECT_NE(R.Output.find("twin"), std::string::npos) << R.Output;
    EXPECT_EQ(ReadFileText(Dir + "/back/plain.txt"), "beside them") << R.Output;
    // Not one folder's files taken for the name's whole.
    EXPECT_EQ(std::filesystem::exists(Dir + "/back/twin/first.txt"),
              std::filesystem::exists(Dir + "/back/twin/second.txt"))
        << R.Output;
    EXPECT_EQ(Server.CountRequests("DELETE", ""), 0) << Requests();
  }
}

TEST_F(GDriveRuns, NamesOnlyTheServiceAllowsComeDownAndNoneIsLost_Slow) {
  const std::string Sub = FolderOnServer(BaseId, "sub");
  PutOnServer(BaseId, "a/b.txt", "slash in the name");
  PutOnServer(Sub, "same.txt", "older", "2026-01-01T10:00:00.000Z");
  PutOnServer(Sub, "same.txt", "the newer one", "2026-01-02T10:00:00.000Z");
  PutOnServer(Sub, "Case", "upper");
  PutOnServer(Sub, "case", "lower");
  // The bytes of the service's files named same.txt, in the order listed.
  auto Same = [&] {
    std::vector<std::string> Md5s;
    ForEachServed(u"path", [&](TJSONObject* E, const std::string& Rel) {
      if (Rel == "sub/same.txt") Md5s.push_back(JsonStr(E, u"md5"));
    });
    std::sort(Md5s.begin(), Md5s.end());
    return Md5s;
  };
  std::vector<std::string> Both = {Md5Hex("older"), Md5Hex("the newer one")};
  std::sort(Both.begin(), Both.end());
  ASSERT_EQ(Same(), Both);
  // Two files of one name: neither stands for the name, which fails by its
  // name in every run; the other names come down.
  auto ExpectNamed = [](const TAppRun& R) {
    EXPECT_NE(R.Exit, ecSuccess) << R.Output;
    EXPECT_NE(R.Output.find("sub: same.txt: more than one file of this name"), std::string::npos)
        << R.Output;
  };
  const std::string Down = Unique("drive names");
  AddDown(Down);
  TAppRun R = RunProfile(Down);
  ExpectNamed(R);
  EXPECT_EQ(ReadFileText(Dir + "/back/a\u2215b.txt"), "slash in the name") << R.Output;
  EXPECT_FALSE(std::filesystem::exists(Dir + "/back/sub/same.txt")) << R.Output;
  EXPECT_EQ(ReadFileText(Dir + "/back/sub/Case"), "upper");
  EXPECT_EQ(ReadFileText(Dir + "/back/sub/case"), "lower");
  // A local file of that name is neither deleted nor overwritten.
  Put(Dir + "/back/sub/same.txt", "the local one", time(nullptr) - 7200);
  ExpectNamed(R = RunProfile(Down));
  EXPECT_EQ(ReadFileText(Dir + "/back/sub/same.txt"), "the local one") << R.Output;
  // Nor does it go up over either of the service's.
  std::filesystem::copy(Dir + "/back", Dir + "/local", std::filesystem::copy_options::recursive);
  const std::string Up = Unique("drive names up");
  AddUp(Up);
  ExpectNamed(R = RunProfile(Up));
  EXPECT_EQ(Same(), Both) << R.Output << Requests();
  EXPECT_EQ(Server.CountRequests("DELETE", ""), 0) << Requests();
}

TEST_F(GDriveRuns, NamesThatLeadOutOfTheirFolderFailByName_Slow) {
  PutOnServer(BaseId, ".", "a file named dot");
  FolderOnServer(BaseId, "..");
  PutOnServer(BaseId, "ok.txt", "fine");
  const std::string Down = Unique("drive dots");
  AddDown(Down);
  const TAppRun R = RunProfile(Down);
  EXPECT_NE(R.Exit, ecSuccess) << R.Output;
  int Named = 0;
  std::istringstream Lines(R.Output);
  for (std::string L; std::getline(Lines, L);)
    Named += L.find("the service listed a path that leads out of its folder") != std::string::npos;
  EXPECT_EQ(Named, 2) << R.Output;
  EXPECT_EQ(ReadFileText(Dir + "/back/ok.txt"), "fine") << R.Output;
  EXPECT_EQ(Server.CountRequests("DELETE", ""), 0) << Requests();
}

TEST_F(GDriveRuns, AListingThatFailsHalfWayFailsTheRunAndDeletesNothing_Slow) {
  const time_t T = time(nullptr) - 86400;
  MakeTree(Dir + "/local", T);
  const std::string Up = Unique("drive fails");
  // The run does not wait to list the side again.
  AddUp(Up, {"RetryFileList=No"});
  ASSERT_EQ(RunProfile(Up).Exit, ecSuccess) << LogsText();
  const std::map<std::string, TServed> Before = Items();
  // The next job's feed and listings keep failing: nothing on the service
  // may be taken for gone, and nothing goes.
  std::filesystem::remove(Dir + "/local/a.txt");
  ASSERT_TRUE(Server.AddFaults(
      "[{\"method\":\"GET\",\"path\":\"/drive/v3/changes\",\"query\":\"pageToken=\","
      "\"count\":-1,\"fault\":\"400\"},"
      "{\"method\":\"GET\",\"path\":\"/drive/v3/files\",\"query\":\"pageSize\","
      "\"count\":-1,\"fault\":\"400\"}]"));
  const TAppRun R = RunProfile(Up);
  EXPECT_NE(R.Exit, ecSuccess) << R.Output;
  EXPECT_EQ(Server.CountRequests("DELETE", ""), 0) << Requests();
  EXPECT_EQ(Server.CountRequests("PATCH", ""), 0) << Requests();
  EXPECT_EQ(Items().size(), Before.size());
  // Mended, the run completes the mirror.
  ASSERT_TRUE(Server.ClearFaults());
  ExpectRunMatches(Up, Dir + "/local", [&](const std::string& At) { return Differences(At); });
}

// A base folder the service refuses to list is no empty folder: a two-way
// run fails, says that the listing was refused, and changes nothing.
TEST_F(GDriveRuns, ARefusedListingOfATwoWaySideIsNotCalledEmpty_Slow) {
  const time_t T = time(nullptr) - 86400;
  MakeTree(Dir + "/local", T);
  const std::string Both = Unique("drive refused");
  ASSERT_NO_FATAL_FAILURE(AddBoth(Both, {"RetryFileList=No"}));
  ASSERT_EQ(RunProfile(Both).Exit, ecSuccess) << LogsText();
  const std::map<std::string, TServed> Before = Items();
  ASSERT_TRUE(Server.AddFaults(
      "[{\"method\":\"GET\",\"path\":\"/drive/v3/changes\",\"count\":-1,\"fault\":\"403\"},"
      "{\"method\":\"GET\",\"path\":\"/drive/v3/files\",\"count\":-1,\"fault\":\"403\"}]"));
  const TAppRun R = RunProfile(Both);
  EXPECT_NE(R.Exit, ecSuccess) << R.Output;
  const std::string Said = R.Output + LogsText();
  EXPECT_EQ(Said.find("Basisordner ist leer"), std::string::npos) << Said;
  EXPECT_NE(Said.find("cannot be listed"), std::string::npos) << Said;
  EXPECT_EQ(Server.CountRequests("DELETE", ""), 0) << Requests();
  ASSERT_TRUE(Server.ClearFaults());
  EXPECT_EQ(Items().size(), Before.size());
  EXPECT_EQ(Differences(Dir + "/local"), "") << R.Output;
}

// A full drive answers 403 with its storage reason: the run says the drive
// is full, not that access was denied.
TEST_F(GDriveRuns, AFullDriveIsReportedFullNotDenied_Slow) {
  const time_t T = time(nullptr) - 86400;
  Put(Dir + "/local/a.txt", "alpha", T);
  const std::string Up = Unique("drive full");
  AddUp(Up);
  ASSERT_TRUE(Server.AddFaults(
      "[{\"method\":\"POST\",\"path\":\"/upload/drive/v3/files\",\"count\":-1,\"fault\":\"403\","
      "\"reason\":\"storageQuotaExceeded\","
      "\"message\":\"The user's Drive storage quota has been exceeded.\"}]"));
  const TAppRun R = RunProfile(Up);
  EXPECT_NE(R.Exit, ecSuccess) << R.Output;
  EXPECT_NE(R.Output.find("a.txt: Fehler 112:No space left on device"), std::string::npos)
      << R.Output;
  EXPECT_EQ(R.Output.find("Permission denied"), std::string::npos) << R.Output;
}

// A search the service marks as incomplete (it left files out) fails
// the run, whether it lists a folder or looks up the base folder: no
// local copy goes and no second base folder is made.
TEST_F(GDriveRuns, AListingTheServiceMarksIncompleteFailsTheRunAndDeletesNothing_Slow) {
  const std::vector<std::string> Names = {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"};
  for (const std::string& N : Names) {
    PutOnServer(BaseId, N, "bytes of " + N);
    Put(Dir + "/back/" + N, "bytes of " + N, time(nullptr) - 3600);
  }
  const std::string Down = Unique("drive incomplete");
  AddDown(Down, {"RetryFileList=No"});
  auto BaseFolders = [&] {
    int N = 0;
    const std::string Dump = Server.Control("GET", "dump").Body;
    for (size_t P = 0; (P = Dump.find("\"path\":\"/Base\"", P)) != std::string::npos; ++P)
      ++N;
    return N;
  };
  const struct {
    const char* Case;
    const char* Query;
    int Omit;
  } Cases[] = {{"a folder's listing", "pageSize", 3}, {"the base folder's look-up", "name%3D", 1}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Case);
    ASSERT_EQ(Server
                  .Control("POST", "incomplete-search",
                           std::string("{\"count\":-1,\"omit\":") + std::to_string(C.Omit) +
                               ",\"query\":\"" + C.Query + "\"}")
                  .Status,
              200);
    const TAppRun R = RunProfile(Down);
    EXPECT_NE(R.Exit, ecSuccess) << R.Output;
    EXPECT_NE((R.Output + LogsText()).find("the listing may be incomplete (incompleteSearch)"),
              std::string::npos)
        << R.Output << LogsText();
    for (const std::string& N : Names)
      EXPECT_EQ(ReadFileText(Dir + "/back/" + N), "bytes of " + N) << N << R.Output;
    EXPECT_EQ(BaseFolders(), 1) << Server.Control("GET", "dump").Body;
  }
  // Complete again, the mirror is whole.
  ASSERT_EQ(Server.Control("POST", "incomplete-search", "{\"count\":0}").Status, 200);
  ExpectRunMatches(Down, Dir + "/back", [&](const std::string& At) { return Differences(At); });
}

// A service that answers every request 429 with a Retry-After ends the
// run once its retries have waited what the setting allows.
TEST_F(GDriveRuns, AServiceThatIsAlwaysBusyEndsTheRunOnceTheRetriesWaitedTheirBound_Slow) {
  PutOnServer(BaseId, "a.txt", "alpha");
  const std::string Down = Unique("drive busy");
  AddDown(Down, {"RetryFileList=No"});
  ExpectEndlessBusyAnswersEndTheRun(Down, "/drive/", "429");
}

// A listed file another client replaces during the run is not replaced
// in turn: the run's copy goes only over the version it listed.
TEST_F(GDriveRuns, AListedFileAnotherClientReplacesDuringTheRunIsNotReplaced_Slow) {
  ExpectAnotherClientsNewFileIsNotReplaced(
      "PATCH", "/upload/drive/v3/files/",
      [&](const std::string& Bytes) {
        ASSERT_LT(Server.Control("PUT", "file?path=/Base/x.txt", Bytes).Status, 300);
      },
      [&] { return Server.Control("GET", "content?path=/Base/x.txt").Body; },
      "Google Drive holds another version of x.txt than the one this run listed", true);
  EXPECT_EQ(Items().size(), 1u) << Requests();
}

// A service that hands out a new refresh token at each refresh refuses
// the old one: the new one is kept for the next run.
TEST_F(GDriveRuns, ARotatedRefreshTokenIsKeptForTheNextRun_Slow) {
  ExpectRotatedRefreshTokensCarryOver("/o/oauth2/token",
                                      [&](const std::string& At) { return Differences(At); });
}

// A listed native document another client changes during the run is not
// replaced either: it has no checksum, and its version tells.
TEST_F(GDriveRuns, AListedNativeDocumentAnotherClientChangesDuringTheRunIsNotReplaced_Slow) {
  const auto N =
      Server.Control("POST", "native",
                     "{\"parentId\":\"" + BaseId +
                         "\",\"name\":\"x\",\"mimeType\":"
                         "\"application/vnd.google-apps.document\",\"text\":\"listed\"}");
  ASSERT_EQ(N.Status, 200) << N.Body;
  const std::string DocId = peers::FakeJsonString(N.Body, "id");
  // Older than the runs: the listing's time tells it apart from the record's.
  ASSERT_EQ(Server.Control("POST", "touch?path=/Base/x&modified=2026-01-01T10:00:00.000Z").Status,
            200);
  const std::string Both = Unique("their document");
  ASSERT_NO_FATAL_FAILURE(AddBoth(Both));
  const TAppRun First = RunProfile(Both);
  ASSERT_EQ(First.Exit, ecSuccess) << First.Output << LogsText();
  ASSERT_TRUE(std::filesystem::exists(Dir + "/local/x.docx")) << First.Output;
  Put(Dir + "/local/x.docx", "ours", time(nullptr) - 60);
  std::unique_ptr<TStartedApp> App;
  ASSERT_NO_FATAL_FAILURE(StartPastA429(App, Both, "PATCH", "/upload/drive/v3/files/", 3));
  ASSERT_LT(Server.Control("PUT", "file?path=/Base/x", "theirs").Status, 300);
  const int Exit = App->Wait(std::chrono::seconds(120));
  EXPECT_NE(Exit, ecSuccess) << App->Output << LogsText();
  EXPECT_NE((App->Output + LogsText())
                .find("Google Drive holds another version of x.docx than the one this run listed"),
            std::string::npos)
      << App->Output << LogsText();
  const auto Text = Server.Request(
      "GET", "/drive/v3/files/" + DocId + "/export?mimeType=text%2Fplain", "", Bearer);
  EXPECT_EQ(Text.Status, 200) << Text.Body << Requests();
  EXPECT_EQ(Text.Body, "theirs") << Requests();
  EXPECT_EQ(ReadFileText(Dir + "/local/x.docx"), "ours");
}

// A large file goes over the listed one in a session, whose last part is
// sent only while the listed version is there: another client's change
// during the session stops it before that part, and the session is
// abandoned.
TEST_F(GDriveRuns, AnotherClientsChangeDuringALargeReplacementStopsItsLastPart_Slow) {
  Put(Dir + "/local/big.bin", RandomBytes(6 << 20, 3), time(nullptr) - 120);
  const std::string Both = Unique("their big file");
  ASSERT_NO_FATAL_FAILURE(AddBoth(Both));
  const TAppRun First = RunProfile(Both);
  ASSERT_EQ(First.Exit, ecSuccess) << First.Output << LogsText();
  const std::string Ours = RandomBytes(6 << 20, 4);
  Put(Dir + "/local/big.bin", Ours, time(nullptr) - 60);
  ASSERT_EQ(Server.Control("POST", "store-during-upload?path=/Base/big.bin", "theirs").Status, 200);
  Server.ClearRequestLog();
  const TAppRun R = RunProfile(Both);
  EXPECT_NE(R.Exit, ecSuccess) << R.Output << LogsText();
  EXPECT_NE((R.Output + LogsText())
                .find("Google Drive holds another version of big.bin than the one this run listed"),
            std::string::npos)
      << R.Output << LogsText();
  EXPECT_TRUE(Server.Control("GET", "content?path=/Base/big.bin").Body == "theirs") << Requests();
  EXPECT_EQ(Server.CountRequests("DELETE", "/upload/drive/v3/files"), 1) << Requests();
  EXPECT_TRUE(ReadFileText(Dir + "/local/big.bin") == Ours);
  EXPECT_EQ(Items().size(), 1u) << Requests();
}

// A new file whose upload was stored but whose answer was lost is not
// sent again: the retry takes the stored copy, and no second one is left.
TEST_F(GDriveRuns, AnUploadWhoseAnswerWasLostLeavesNoSecondCopy_Slow) {
  Put(Dir + "/local/a.txt", "alpha", time(nullptr) - 60);
  const std::string Up = Unique("drive lost answer");
  AddUp(Up);
  ASSERT_TRUE(Server.AddFaults(
      R"([{"method":"POST","path":"/upload/drive/v3/files","count":1,"fault":"lost"}])"));
  const TAppRun R = RunProfile(Up);
  EXPECT_EQ(R.Exit, ecSuccess) << R.Output << LogsText();
  EXPECT_GE(Server.CountRequests("POST", "/upload/drive/v3/files", "lost"), 1) << Requests();
  int Copies = 0;
  ForEachServed(u"path", [&](TJSONObject* E, const std::string& Rel) {
    Copies += Rel == "a.txt" && JsonStr(E, u"trashed") != "true";
  });
  EXPECT_EQ(Copies, 1) << Server.Control("GET", "dump").Body << Requests() << LogsText();
  EXPECT_EQ(Differences(Dir + "/local"), "") << R.Output << LogsText();
}

// The service sends a listing and a download on to another host: they
// arrive there without the account's token, and the run fails by name.
TEST_F(GDriveRuns, ARedirectToAnotherHostCarriesNoToken_Slow) {
  peers::TOriginRecorder Elsewhere;
  ASSERT_TRUE(Elsewhere.Bound());
  PutOnServer(BaseId, "a.txt", "alpha");
  const std::string Down = Unique("drive elsewhere");
  AddDown(Down, {"RetryFileList=No"});
  LimitRetryWaits("3");
  // The listing (or the change feed) first, then the download of a run
  // that lists again.
  for (const char* Query : {"pageSize", "alt=media"}) {
    SCOPED_TRACE(Query);
    ASSERT_TRUE(Server.ClearFaults());
    ASSERT_TRUE(Server.AddFaults(
        "[" + peers::RedirectRule("GET", "/drive/v3/", Query, Elsewhere.Origin()) + "]"));
    const size_t Before = Elsewhere.Heads().size();
    const TAppRun R = RunProfile(Down);
    const std::vector<std::string> Heads = Elsewhere.Heads();
    EXPECT_GT(Heads.size(), Before) << R.Output << Requests();
    EXPECT_EQ(peers::HeadsWithCredentials(Heads, Access), std::vector<std::string>());
    ExpectFailedByItself(R);
  }
}

// A renewal's reply that never ends fails the run by name once the token
// reply's cap is reached, and no API request goes out after it.
TEST_F(GDriveRuns, ATokenReplyPastTheCapFailsTheRun_Slow) {
  PutOnServer(BaseId, "a.txt", "alpha");
  const std::string Down = Unique("drive token");
  AddDown(Down, {"RetryFileList=No"});
  ASSERT_EQ(Server.Control("POST", "expire-tokens").Status / 100, 2);
  ASSERT_TRUE(Server.AddFaults("[{\"method\":\"POST\",\"count\":-1,\"fault\":\"reply\",\"size\":" +
                               std::to_string(int64_t(256) << 20) +
                               ",\"body\":\"{\\\"access_token\\\":\\\"x\"}]"));
  Server.ClearRequestLog();
  const TAppRun R = RunProfile(Down);
  EXPECT_NE(R.Exit, ecSuccess) << R.Output;
  EXPECT_NE((R.Output + LogsText()).find("is longer than 65536 bytes"), std::string::npos)
      << R.Output << LogsText();
  EXPECT_EQ(Server.CountRequests("GET", "/drive/v3/files", "200"), 0) << Requests();
}

// A listing page that goes on past any listing's size fails the run by
// name once the cap is reached, read no further, and nothing is deleted.
TEST_F(GDriveRuns, AListingReplyPastTheCapFailsTheRunAndDeletesNothing_Slow) {
  PutOnServer(BaseId, "only there.txt", "kept");
  Put(Dir + "/local/a.txt", "alpha", time(nullptr) - 60);
  const std::string Up = Unique("drive huge page");
  AddUp(Up, {"RetryFileList=No"});
  ASSERT_TRUE(Server.AddFaults("[{\"method\":\"GET\",\"path\":\"/drive/v3/files\",\"query\":"
                               "\"pageSize\",\"count\":-1,\"fault\":\"reply\",\"size\":" +
                               std::to_string(int64_t(256) << 20) +
                               ",\"body\":\"{\\\"files\\\":[\"}]"));
  Server.ClearRequestLog();
  const TAppRun R = RunProfile(Up);
  EXPECT_NE(R.Exit, ecSuccess) << R.Output;
  EXPECT_NE((R.Output + LogsText()).find("is longer than 67108864 bytes"), std::string::npos)
      << R.Output << LogsText();
  EXPECT_EQ(Server.CountRequests("DELETE", ""), 0) << Requests();
  EXPECT_EQ(Server.CountRequests("PATCH", ""), 0) << Requests();
}

// A renewed token holding a line break is refused by name: no request
// goes out with it, split into two header lines or not.
TEST_F(GDriveRuns, ATokenWithALineBreakIsRefusedAndNeverSent_Slow) {
  PutOnServer(BaseId, "a.txt", "alpha");
  const std::string Down = Unique("drive crlf token");
  AddDown(Down, {"RetryFileList=No"});
  ExpectALineBreakTokenRefused(Down, "/o/oauth2/token", "/drive/");
}

// A listing whose next page leads back fails at once by name, and
// nothing is deleted.
TEST_F(GDriveRuns, AListingWhoseNextPageLeadsBackFailsAtOnce_Slow) {
  PutOnServer(BaseId, "only there.txt", "kept");
  Put(Dir + "/local/a.txt", "alpha", time(nullptr) - 60);
  const std::string Up = Unique("drive leading back");
  AddUp(Up, {"RetryFileList=No"});
  ExpectAListingLeadingBackFails(
      Up, "/drive/v3/files", "in+parents+and+trashed", [&](const std::string& Next) {
        return "{\"files\":[{\"id\":\"1looped\",\"name\":\"loop.txt\",\"mimeType\":\"text/"
               "plain\",\"parents\":[\"" +
               BaseId + "\"],\"size\":\"4\",\"md5Checksum\":\"" + Md5Hex("loop") +
               "\",\"modifiedTime\":\"2026-01-02T03:04:05.000Z\",\"createdTime\":\"2026-01-"
               "02T03:04:05.000Z\"}],\"nextPageToken\":\"" +
               Next + "\"}";
      });
}

// A name from the service with a line break and a terminal escape comes
// down, and every line of the output and the logs shows it escaped: no
// line is forged and no escape reaches the console.
TEST_F(GDriveRuns, ControlCharactersOfANameAreEscapedInTheOutputAndLogs_Slow) {
  PutOnServer(BaseId, "evil\\nFORGED LINE\\u001b[31m red \\u00e9.txt", "alpha");
  const std::string Down = Unique("drive control names");
  AddDown(Down);
  const TAppRun R = RunProfile(Down);
  const std::string All = R.Output + LogsText();
  EXPECT_EQ(All.find("\nFORGED LINE"), std::string::npos) << All;
  EXPECT_EQ(All.find('\x1b'), std::string::npos) << All;
  EXPECT_NE(All.find("evil\\nFORGED LINE\\x1b[31m red \xC3\xA9.txt"), std::string::npos) << All;
}

// The tokens of a configuration others may read are never used: the run
// fails at once naming the file and its mode on standard error, and no
// request goes out with them.
TEST_F(GDriveRuns, TheTokensOfAConfigurationOthersMayReadAreNotUsed_Slow) {
  PutOnServer(BaseId, "a.txt", "alpha");
  const std::string Down = Unique("drive open config");
  AddDown(Down, {"RetryFileList=No"});
  ASSERT_EQ(chmod(Ini.c_str(), 0644), 0);
  Server.ClearRequestLog();
  const auto Start = std::chrono::steady_clock::now();
  TRunExtras Apart;
  Apart.SeparateErrors = true;
  const TAppRun R = RunApp({"/INI=" + Ini, "/RUN=" + Down}, Home, Dir, std::string(), 60, Apart);
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(30));
  EXPECT_NE(R.Exit, ecSuccess) << R.Output;
  EXPECT_NE(R.Errors.find("the configuration file " + Ini + " can be read by others (mode 0644)"),
            std::string::npos)
      << R.Output << R.Errors;
  EXPECT_EQ(Server.CountRequests("GET", "/drive/", "200"), 0) << Requests();
  EXPECT_FALSE(std::filesystem::exists(Dir + "/back/a.txt"));
}

TEST_F(GDriveRuns, ASharedDriveIsASideOfItsOwn_Slow) {
  const std::string Team = Server.AddSharedDrive("Team");
  const std::string TeamBase = FolderOnServer(Team, "Base");
  PutOnServer(TeamBase, "team.txt", "in the team");
  const std::string Down = Unique("drive team");
  const TAppRun M = Add(Down, {"/MODE=EXACTMIRROR",
                               "/LEFT=" + Side(std::string("ext://") + kClient + ":" + kSecret +
                                               "@Team (ID:" + Team + ")/Base/"),
                               Settings("Left"), "/RIGHT=" + Dir + "/back/"});
  ASSERT_EQ(M.Exit, ecSuccess) << M.Output;
  const TAppRun R = RunProfile(Down);
  EXPECT_EQ(R.Exit, ecSuccess) << R.Output << LogsText() << Requests();
  EXPECT_EQ(ReadFileText(Dir + "/back/team.txt"), "in the team") << R.Output;
  EXPECT_FALSE(std::filesystem::exists(Dir + "/back/own.txt"));
}

// The section's lines of a settings text, without blank ones.
std::string SettingsSection(const std::string& Text, const std::string& Name) {
  std::string Out;
  bool In = false;
  std::istringstream Lines(Text);
  for (std::string L; std::getline(Lines, L);) {
    while (!L.empty() && (L.back() == '\r' || L.back() == ' '))
      L.pop_back();
    if (!L.empty() && L[0] == '[') In = L == "[" + Name + "]";
    if (In && !L.empty()) Out += L + "\n";
  }
  return Out;
}

TEST_F(GDriveRuns, TheFirstRunAuthorisesInTheBrowserAsAUserDoes_Slow) {
  // No tokens yet: the run in the foreground prints the sign-in URL (no
  // display here), the user opens it (curl is the browser), and the run
  // goes on with the tokens.
  Configure("", "");
  Put(Dir + "/local/signed.txt", "after the sign-in", time(nullptr) - 100);
  const std::string Up = Unique("drive sign-in");
  AddUp(Up);
  EnvVarScope NoDisplay("DISPLAY", nullptr);
  EnvVarScope NoWayland("WAYLAND_DISPLAY", nullptr);
  TStartedApp App({"/INI=" + Ini, "/RUN=" + Up}, Home, Dir, true);
  // The sign-in URL, on the console or on the job's status line.
  const std::string URL = PrintedSignInURL(App, Server.Origin() + "/o/oauth2/auth?");
  ASSERT_EQ(URL.rfind(Server.Origin() + "/o/oauth2/auth?", 0), 0u) << App.Output;
  const std::string Page = BrowseTo(URL, Dir + "/page.html");
  EXPECT_NE(Page.find("succesfully authorized"), std::string::npos) << Page;
  EXPECT_EQ(App.Wait(std::chrono::seconds(90)), ecSuccess) << App.Output << LogsText();
  EXPECT_EQ(Differences(Dir + "/local"), "") << App.Output;
  EXPECT_EQ(Server.CountRequests("POST", "/o/oauth2/token", "200"), 1) << Requests();
  // The tokens are in the owner-only settings, not in the clear, nor in a
  // log or on the console.
  struct stat St {};
  ASSERT_EQ(stat(Ini.c_str(), &St), 0);
  EXPECT_EQ(St.st_mode & 077, 0u);
  const std::string Settings = ReadFileText(Ini);
  EXPECT_EQ(Settings.find(kSecret), std::string::npos);
  EXPECT_EQ(App.Output.find(kSecret), std::string::npos);
  EXPECT_EQ(LogsText().find(kSecret), std::string::npos);
  // A second run needs no sign-in.
  Put(Dir + "/local/later.txt", "later", time(nullptr) - 50);
  const TAppRun Again = RunProfile(Up);
  EXPECT_EQ(Again.Exit, ecSuccess) << Again.Output;
  EXPECT_EQ(Again.Output.find("/o/oauth2/auth?"), std::string::npos);
  EXPECT_EQ(Differences(Dir + "/local"), "") << Again.Output;
}

TEST_F(GDriveRuns, ASideThatNamesItsAccountSignsInForItAndKeepsItsOwnTokens_Slow) {
  // The client's tokens (another account's, stored under the client alone)
  // are there; a side naming its account on the same client must not take
  // them: it asks for its own sign-in, offering its account.
  const std::string Account = "second@example.com";
  const std::string Before = ReadFileText(Ini);
  Put(Dir + "/local/second.txt", "for the second account", time(nullptr) - 100);
  const std::string Up = Unique("drive second account");
  const TAppRun M = Add(Up, {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local/",
                             "/RIGHT=" + Side("ext://" + Account + "|" + kClient + ":" + kSecret +
                                              "@Google Drive/Base/"),
                             Settings("Right")});
  ASSERT_EQ(M.Exit, ecSuccess) << M.Output;
  EnvVarScope NoDisplay("DISPLAY", nullptr);
  EnvVarScope NoWayland("WAYLAND_DISPLAY", nullptr);
  TStartedApp App({"/INI=" + Ini, "/RUN=" + Up}, Home, Dir, true);
  const std::string URL = PrintedSignInURL(App, Server.Origin() + "/o/oauth2/auth?");
  ASSERT_FALSE(URL.empty()) << App.Output << Requests();
  EXPECT_NE(URL.find(std::string("&client_id=") + kClient + "&"), std::string::npos) << URL;
  EXPECT_NE(URL.find("&login_hint=second%40example.com"), std::string::npos) << URL;
  // Nothing of the drive was asked for before the sign-in.
  EXPECT_EQ(Server.CountRequests("GET", "/drive/v3/files"), 0) << Requests();
  const std::string Page = BrowseTo(URL, Dir + "/page.html");
  EXPECT_NE(Page.find("succesfully authorized"), std::string::npos) << Page;
  EXPECT_EQ(App.Wait(std::chrono::seconds(90)), ecSuccess) << App.Output << LogsText();
  EXPECT_EQ(Differences(Dir + "/local"), "") << App.Output;
  // The account's tokens have a section of their own; the client's stay
  // as they were, for the sides that name no account.
  const std::string After = ReadFileText(Ini);
  const std::string Own = VaultID("google_" + Account + "|" + kClient, Server.Origin());
  EXPECT_NE(SettingsSection(After, Own).find("ACCESS_TOKEN="), std::string::npos) << After;
  const std::string Client = VaultID(std::string("google_") + kClient, Server.Origin());
  EXPECT_FALSE(SettingsSection(Before, Client).empty());
  EXPECT_EQ(SettingsSection(After, Client), SettingsSection(Before, Client));
  // The next run of that side needs no sign-in.
  Put(Dir + "/local/later.txt", "later", time(nullptr) - 50);
  const TAppRun Again = RunProfile(Up);
  EXPECT_EQ(Again.Exit, ecSuccess) << Again.Output;
  EXPECT_EQ(Again.Output.find("/o/oauth2/auth?"), std::string::npos);
  EXPECT_EQ(Differences(Dir + "/local"), "") << Again.Output;
}

TEST_F(GDriveRuns, ASignInAsAnotherAccountFailsTheRunAndWritesNothing_Slow) {
  // The user picks another account on the sign-in page than the side
  // names: its tokens would write to that account's drive.
  ASSERT_EQ(Server.Control("POST", "sign-in", "{\"account\":\"tester@example.com\"}").Status, 200);
  Put(Dir + "/local/wrong.txt", "not for that drive", time(nullptr) - 100);
  const std::string Up = Unique("drive wrong account");
  const TAppRun M = Add(Up, {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local/",
                             "/RIGHT=" + Side(std::string("ext://second@example.com|") + kClient +
                                              ":" + kSecret + "@Google Drive/Base/"),
                             Settings("Right")});
  ASSERT_EQ(M.Exit, ecSuccess) << M.Output;
  EnvVarScope NoDisplay("DISPLAY", nullptr);
  EnvVarScope NoWayland("WAYLAND_DISPLAY", nullptr);
  // The run does not retry its listing into another sign-in that would wait
  // for no one.
  TStartedApp App({"/INI=" + Ini, "/RUN=" + Up}, Home, Dir, true);
  const std::string URL = PrintedSignInURL(App, Server.Origin() + "/o/oauth2/auth?");
  ASSERT_FALSE(URL.empty()) << App.Output << Requests();
  const std::string Page = BrowseTo(URL, Dir + "/page.html");
  EXPECT_NE(Page.find("tester@example.com"), std::string::npos) << Page;
  const int Exit = App.Wait(std::chrono::seconds(60));
  EXPECT_NE(Exit, ecSuccess) << App.Output;
  EXPECT_NE(Exit, -1) << "still running\n" << App.Output;
  EXPECT_NE((App.Output + LogsText())
                .find("the browser signed in to Google as \"tester@example.com\", but the side "
                      "names the account \"second@example.com\""),
            std::string::npos)
      << App.Output << LogsText();
  EXPECT_TRUE(Items().empty()) << Requests();
  EXPECT_EQ(Server.CountRequests("POST", "/upload/drive/v3/files"), 0) << Requests();
  EXPECT_EQ(
      SettingsSection(ReadFileText(Ini),
                      VaultID(std::string("google_second@example.com|") + kClient, Server.Origin()))
          .find("ACCESS_TOKEN="),
      std::string::npos);
}

// A port of this computer that nothing listens on just now.
int FreeLoopbackPort() {
  const int S = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t L = sizeof A;
  int Port = 0;
  if (S >= 0 && ::bind(S, reinterpret_cast<sockaddr*>(&A), sizeof A) == 0 &&
      ::getsockname(S, reinterpret_cast<sockaddr*>(&A), &L) == 0)
    Port = ntohs(A.sin_port);
  if (S >= 0) ::close(S);
  return Port;
}

TEST_F(GDriveRuns, TheSignInListensOnThePortTheSettingNames_Slow) {
  Configure("", "");
  const int Port = FreeLoopbackPort();
  ASSERT_GT(Port, 0);
  TAppRun Set = Run({"SET", "/INI=" + Ini, "/GoogleDriveCallbackPort=" + std::to_string(Port)});
  ASSERT_EQ(Set.Exit, ecSuccess) << Set.Output;
  Put(Dir + "/local/port.txt", "signed in on the set port", time(nullptr) - 100);
  const std::string Up = Unique("drive sign-in port");
  AddUp(Up, {"RetryFileList=No"});
  {
    EnvVarScope NoDisplay("DISPLAY", nullptr);
    EnvVarScope NoWayland("WAYLAND_DISPLAY", nullptr);
    TStartedApp App({"/INI=" + Ini, "/RUN=" + Up}, Home, Dir, true);
    const std::string URL = PrintedSignInURL(App, Server.Origin() + "/o/oauth2/auth?");
    ASSERT_FALSE(URL.empty()) << App.Output;
    EXPECT_NE(URL.find("&redirect_uri=http%3A%2F%2Flocalhost%3A" + std::to_string(Port) + "&"),
              std::string::npos)
        << URL;
    const std::string Page = BrowseTo(URL, Dir + "/page.html");
    EXPECT_NE(Page.find("succesfully authorized"), std::string::npos) << Page;
    EXPECT_EQ(App.Wait(std::chrono::seconds(60)), ecSuccess) << App.Output << LogsText();
  }
  EXPECT_EQ(Differences(Dir + "/local"), "");
  // A value that is no port fails the run, naming the setting and value.
  Set = Run({"SET", "/INI=" + Ini, "/GoogleDriveCallbackPort=88x9"});
  ASSERT_EQ(Set.Exit, ecSuccess) << Set.Output;
  Put(Dir + "/local/more.txt", "more", time(nullptr) - 50);
  const TAppRun Bad = RunProfile(Up);
  EXPECT_NE(Bad.Exit, ecSuccess) << Bad.Output;
  EXPECT_NE((Bad.Output + LogsText())
                .find("GoogleDriveCallbackPort (section Main) is not a port "
                      "number from 0 to 65535: 88x9"),
            std::string::npos)
      << Bad.Output << LogsText();
  EXPECT_EQ(Items().count("more.txt"), 0u);
}

} // namespace gdrive_runs
