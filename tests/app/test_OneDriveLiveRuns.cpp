// Whole runs of profiles whose side is a folder of the "OneDrive"
// protocol (the Live API v5) on the OneDrive test server, made with ADD and
// run with "/RUN=" as users run them: every file is compared with the
// server's by path, size, bytes and the time kept in its description; a
// large file goes up through a BITS session whose connections break; a
// throttling reply pauses the job; a refused name is named; a failed
// listing deletes nothing; an upload the service holds with another size
// fails and keeps the old copy.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "CloudRunSupport.h"
#include "CloudTokens.h"
#include "FtpRunSupport.h"
#include "OneDriveText.h"
#include "QVIniFiles.h"
#include "QVJSON.h"
#include "QVUtilsSettings.h"
#include "StartedApp.h"
#include "TestLabels.h"
#include "peers/FakeCloudServers.h"

namespace onedrive_live_runs {

using namespace ftp_runs;
using namespace cloud_runs;

constexpr const char* kClient = "qv-onedrive";
constexpr const char* kSecret = "qv-onedrive-secret";

struct TServed {
  bool Folder = false;
  std::string QuickXor;
  int64_t Size = 0;
  // Seconds since 1970 of the time the service keeps.
  int64_t ModifiedS = -1;
  std::string LiveId;
};

std::string QX(const std::string& Data) {
  TQuickXorHash H;
  H.Update(Data.data(), Data.size());
  return H.FinalBase64();
}

// Seconds since 1970 of "2020-01-02T03:04:05"; -1 when it is not one.
int64_t SecondsOfIso(const char* T) {
  tm Tm{};
  if (std::sscanf(T, "%d-%d-%dT%d:%d:%d", &Tm.tm_year, &Tm.tm_mon, &Tm.tm_mday, &Tm.tm_hour,
                  &Tm.tm_min, &Tm.tm_sec) < 6)
    return -1;
  Tm.tm_year -= 1900;
  Tm.tm_mon -= 1;
  return int64_t(timegm(&Tm));
}

// The time the service keeps for a file: the "modified=" of the
// description the program wrote, else its own time of the upload.
int64_t ServedModified(const std::string& Description, const std::string& Uploaded) {
  const size_t P = Description.find("modified=");
  return P == std::string::npos ? SecondsOfIso(Uploaded.c_str())
                                : SecondsOfIso(Description.c_str() + P + 9);
}

class OneDriveLiveRuns : public CloudRunTest<peers::TFakeOneDriveServer> {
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
  void Configure(const std::string& Threshold = "", const std::string& Fragment = "") {
    QVUseIniWrite = new TQVIniFile(UTF8Decode(Ini));
    QVUseIniRead = nullptr;
    WriteSettingAnsi("OneDriveLiveAPIURL", Server.LiveBase(), u"Main");
    WriteSettingAnsi("OneDriveBITSURL", Server.Origin(), u"Main");
    WriteSettingAnsi("OneDriveLiveLoginURL", Server.Origin(), u"Main");
    if (!Threshold.empty()) WriteSettingAnsi("OneDriveSessionThreshold", Threshold, u"Main");
    if (!Fragment.empty()) WriteSettingAnsi("OneDriveFragmentSize", Fragment, u"Main");
    KeepTokens(VaultID(std::string("skydrive_") + kClient, Server.Origin()), Access, Refresh);
    DoneQVUtilsSettings();
  }
  std::string Url() const override {
    return std::string("ext://") + kClient + ":" + kSecret + "@OneDrive/Base/";
  }
  std::string Settings(const char* Side) const override {
    return std::string("/") + Side + "FTPSettings=Ext:\"ExtProt=OneDrive\"";
  }
  std::map<std::string, TServed> Items() {
    std::map<std::string, TServed> Out;
    ForEachServed(u"path", [&](TJSONObject* E, const std::string& Rel) {
      TServed X;
      X.Folder = JsonStr(E, u"folder") == "true";
      X.QuickXor = JsonStr(E, u"quickXorHash");
      X.Size = JsonInt(E, u"size");
      X.ModifiedS = ServedModified(JsonStr(E, u"description"), JsonStr(E, u"lastModifiedDateTime"));
      X.LiveId = JsonStr(E, u"liveId");
      Out[Rel] = X;
    });
    return Out;
  }
  // What differs between the folder At and the server's items, one line
  // each; empty when every file is there with its size, bytes and time.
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
  void MakeTree(const std::string& At, time_t T) {
    Put(At + "/a.txt", "alpha", T - 60, 250000000);
    Put(At + "/empty", "", T - 120);
    Put(At + "/sub dir/#hash & 100%", "odd characters in a sub folder", T - 180);
    Put(At + "/sub dir/deeper/big.bin", RandomBytes(300000, 5), T - 86400);
    Put(At + "/sub dir/deeper/Grüße 日本.txt", "utf-8", T - 240);
  }
  void ExpectNoSecretIn(const std::string& Text) {
    for (const std::string& Secret : {Access, Refresh, std::string(kSecret)})
      EXPECT_EQ(Text.find(Secret), std::string::npos) << "a secret is in the text";
  }
  std::string Access, Refresh;
};

QV_DATABASE_SUITE(OneDriveLiveRuns);

TEST_F(OneDriveLiveRuns, MirrorUpAndDownKeepEveryFileWithItsTime_Slow) {
  const time_t T = time(nullptr) - 86400;
  MakeTree(Dir + "/local", T);
  const std::string Up = Unique("live up");
  AddUp(Up);
  const TAppRun First = RunProfile(Up);
  ASSERT_EQ(First.Exit, ecSuccess) << First.Output << LogsText() << Requests();
  EXPECT_EQ(Differences(Dir + "/local"), "") << First.Output << LogsText();
  EXPECT_EQ(Items().size(), 7u) << Requests();
  ExpectNoSecretIn(First.Output);
  ExpectNoSecretIn(LogsText());
  // Every request of the API went to the Live base; none to the v1.0 one.
  EXPECT_EQ(Server.CountRequests("GET", "/v1.0/"), 0) << Requests();
  EXPECT_NOTHING_TO_DO(RunProfile(Up));

  Put(Dir + "/local/a.txt", "alpha, changed and longer", time(nullptr) - 30);
  std::filesystem::remove(Dir + "/local/sub dir/#hash & 100%");
  // Only the time of this one changes.
  const timespec Times[2] = {{time(nullptr) - 90, 0}, {time(nullptr) - 90, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (Dir + "/local/sub dir/deeper/big.bin").c_str(), Times, 0), 0);
  ExpectRunMatches(Up, Dir + "/local", [&](const std::string& At) { return Differences(At); });

  const TAppRun Back = ExpectMirrorDownMatches(
      Unique("live down"), [&](const std::string& At) { return Differences(At); });
  ExpectNoSecretIn(LogsText());
  // The download locations carry their own authority: none is logged.
  EXPECT_EQ((Back.Output + LogsText()).find("/_dl/"), std::string::npos) << LogsText();
}

// Two-way, with the access token expiring half way: the run refreshes it
// and goes on.
TEST_F(OneDriveLiveRuns, TwoWayBringsEachSidesNewFileToTheOther_Slow) {
  const time_t T = time(nullptr) - 86400;
  MakeTree(Dir + "/local", T);
  const std::string Both = Unique("live both");
  ASSERT_NO_FATAL_FAILURE(AddBoth(Both));
  ASSERT_EQ(RunProfile(Both).Exit, ecSuccess) << LogsText();
  Put(Dir + "/local/new left.txt", "from the left", time(nullptr) - 20);
  ASSERT_LT(Server.Control("PUT", "file?path=/Base/sub%20dir/from%20cloud.txt", "from the service")
                .Status,
            300);
  ASSERT_TRUE(Server.AddFaults(R"([{"path":"/v5.0/","skip":2,"fault":"expire"}])"));
  const TAppRun Two = RunProfile(Both);
  EXPECT_EQ(Two.Exit, ecSuccess) << Two.Output << LogsText() << Requests();
  EXPECT_EQ(ReadFileText(Dir + "/local/sub dir/from cloud.txt"), "from the service") << Two.Output;
  EXPECT_EQ(Items().count("new left.txt"), 1u) << Two.Output;
  EXPECT_GE(Server.CountRequests("POST", "/oauth20_token.srf", "200"), 1) << Requests();
  EXPECT_EQ(Differences(Dir + "/local"), "") << Two.Output << LogsText();
  ExpectNoSecretIn(LogsText());
}

// 1 MiB through a BITS session of 256 KiB chunks: one chunk's connection
// is dropped before the service took it, another's answer is lost after
// it took it. The file is whole; replacing it later goes the same way.
TEST_F(OneDriveLiveRuns, ALargeFileGoesUpThroughBitsAlsoWhenConnectionsBreak_Slow) {
  Configure("100000", "262144");
  const std::string Big = RandomBytes(1048576 + 77, 11);
  Put(Dir + "/local/large.bin", Big, time(nullptr) - 3600);
  const std::string Chunks = "/users/0x" + Server.Cid() + "/LiveFolders/Base%2F";
  ASSERT_TRUE(Server.AddFaults(R"([{"method":"POST","path":")" + Chunks +
                               R"(","skip":1,"fault":"drop"},{"method":"POST","path":")" + Chunks +
                               R"(","skip":3,"fault":"lost"}])"));
  const std::string Up = Unique("live large");
  AddUp(Up);
  const TAppRun R = RunProfile(Up);
  ASSERT_EQ(R.Exit, ecSuccess) << R.Output << LogsText() << Requests();
  EXPECT_EQ(Differences(Dir + "/local"), "") << R.Output << Requests();
  EXPECT_EQ(Server.CountRequests("POST", Chunks, "drop"), 1) << Requests();
  EXPECT_EQ(Server.CountRequests("POST", Chunks, "lost"), 1) << Requests();
  // The chunk whose answer was lost is answered 416 when sent again.
  EXPECT_EQ(Server.CountRequests("POST", Chunks, "416"), 1) << Requests();
  EXPECT_EQ(Server.CountRequests("POST", "/users/0x" + Server.Cid() + "/LiveFolders/Base/", "201"),
            1)
      << Requests();
  EXPECT_EQ(Server.CountRequests("PUT", "/v5.0/folder."), 0) << Requests();
  ExpectNoSecretIn(LogsText());

  ASSERT_TRUE(Server.ClearFaults());
  Put(Dir + "/local/large.bin", RandomBytes(700000, 12), time(nullptr) - 60);
  const TAppRun Again = RunProfile(Up);
  EXPECT_EQ(Again.Exit, ecSuccess) << Again.Output << LogsText();
  EXPECT_EQ(Differences(Dir + "/local"), "") << Again.Output << Requests();
}

// The service throttles the first upload: every connection of the job
// waits the time the reply names, and the file goes up.
TEST_F(OneDriveLiveRuns, AThrottlingReplyPausesTheJobAndTheFilesGoUp_Slow) {
  const time_t T = time(nullptr) - 3600;
  for (int I = 0; I < 4; ++I)
    Put(Dir + "/local/f" + std::to_string(I) + ".txt", "file " + std::to_string(I), T - I);
  ASSERT_TRUE(Server.AddFaults(
      R"([{"method":"PUT","path":"/v5.0/folder.","fault":"420","reason":"request_throttled","message":"Request was throttled. Wait 3 seconds."}])"));
  const std::string Up = Unique("live throttled");
  AddUp(Up);
  const auto Start = std::chrono::steady_clock::now();
  const TAppRun R = RunProfile(Up);
  const auto Took = std::chrono::steady_clock::now() - Start;
  ASSERT_EQ(R.Exit, ecSuccess) << R.Output << LogsText() << Requests();
  EXPECT_EQ(Differences(Dir + "/local"), "") << R.Output << Requests();
  EXPECT_EQ(Server.CountRequests("PUT", "/v5.0/folder.", "420"), 1) << Requests();
  EXPECT_GE(Took, std::chrono::seconds(3)) << Requests();
  EXPECT_NE((R.Output + LogsText()).find("request_throttled"), std::string::npos) << LogsText();
}

// The service gives pages of 10: the base folder is found on the root's
// second page and a folder of 25 files is read in overlapping pages, each
// file once; a mirror down then brings every file and deletes none.
TEST_F(OneDriveLiveRuns, FoldersReadInSmallPagesAreListedWholeOnce_Slow) {
  Server.Stop();
  std::string Error;
  ASSERT_TRUE(Server.Start(Dir, Error, {"--live-max-page", "10"})) << Error;
  const std::string Tok = Server.IssueTokens();
  Access = peers::FakeJsonString(Tok, "access_token");
  Refresh = peers::FakeJsonString(Tok, "refresh_token");
  Configure();
  for (int I = 0; I < 15; ++I)
    ASSERT_LT(
        Server.Control("PUT", "file?path=/a" + std::to_string(100 + I) + ".txt", "root").Status,
        300);
  const time_t T = time(nullptr) - 7200;
  for (int I = 0; I < 25; ++I)
    Put(Dir + "/local/many/f" + std::to_string(100 + I) + ".txt", "file " + std::to_string(I),
        T - I);
  const std::string Up = Unique("live pages");
  AddUp(Up);
  const TAppRun R = RunProfile(Up);
  ASSERT_EQ(R.Exit, ecSuccess) << R.Output << LogsText() << Requests();
  EXPECT_EQ(Differences(Dir + "/local"), "") << R.Output << Requests();
  EXPECT_NOTHING_TO_DO(RunProfile(Up));
  const std::string Down = Unique("live pages down");
  AddDown(Down);
  const TAppRun Back = RunProfile(Down);
  EXPECT_EQ(Back.Exit, ecSuccess) << Back.Output << LogsText() << Requests();
  EXPECT_EQ(Differences(Dir + "/back"), "") << Back.Output << Requests();
  EXPECT_EQ(Server.CountRequests("DELETE", "/v5.0/"), 0) << Requests();
}

// A file moved to another folder on the left is moved at the service, not
// sent again; a renamed one ends up under its new name.
TEST_F(OneDriveLiveRuns, AFileMovedOrRenamedLocallyIsMovedAtTheService_Slow) {
  const time_t T = time(nullptr) - 86400;
  MakeTree(Dir + "/local", T);
  const std::string Up = Unique("live moves");
  AddUp(Up, {"/MovedFileAction=mvaSmartAdjust"});
  ASSERT_EQ(RunProfile(Up).Exit, ecSuccess) << LogsText();
  std::filesystem::rename(Dir + "/local/sub dir/deeper/big.bin", Dir + "/local/sub dir/big.bin");
  std::filesystem::rename(Dir + "/local/a.txt", Dir + "/local/renamed a.txt");
  Server.ClearRequestLog();
  const TAppRun R = RunProfile(Up);
  EXPECT_EQ(R.Exit, ecSuccess) << R.Output << LogsText();
  EXPECT_EQ(Differences(Dir + "/local"), "") << R.Output << Requests();
  // The moved file goes by MOVE (the engine may send a renamed small one
  // again instead).
  EXPECT_EQ(Server.CountRequests("MOVE", "/v5.0/file."), 1) << Requests();
  EXPECT_EQ(Server.CountRequests("PUT", "/v5.0/folder.", "201"), 1) << Requests();
  EXPECT_NOTHING_TO_DO(RunProfile(Up));
}

TEST_F(OneDriveLiveRuns, NamesTheServiceRefusesAreNamedAndTheRunFailsWithTheRestDone_Slow) {
  const time_t T = time(nullptr) - 86400;
  Put(Dir + "/local/fine.txt", "fine", T);
  Put(Dir + "/local/what?.txt", "refused", T);
  Put(Dir + "/local/trailing.", "refused too", T);
  const std::string Up = Unique("live names");
  AddUp(Up);
  const TAppRun R = RunProfile(Up);
  EXPECT_NE(R.Exit, ecSuccess) << R.Output;
  const std::string All = R.Output + LogsText();
  EXPECT_NE(All.find("what?.txt"), std::string::npos) << R.Output;
  EXPECT_NE(All.find("trailing."), std::string::npos) << R.Output;
  auto S = Items();
  EXPECT_EQ(S.size(), 1u) << Requests();
  EXPECT_EQ(S.count("fine.txt"), 1u) << Requests();
}

TEST_F(OneDriveLiveRuns, AListingThatFailsHalfWayFailsTheRunAndDeletesNothing_Slow) {
  const time_t T = time(nullptr) - 86400;
  MakeTree(Dir + "/local", T);
  const std::string Up = Unique("live failing");
  AddUp(Up, {"RetryFileList=No"});
  ASSERT_EQ(RunProfile(Up).Exit, ecSuccess) << LogsText();
  std::filesystem::remove_all(Dir + "/local/sub dir");
  const size_t Before = Items().size();
  // The base folder is found and read; every sub folder's listing fails.
  ASSERT_TRUE(Server.AddFaults(
      R"([{"method":"GET","path":"/v5.0/folder.","query":"limit=","skip":2,"fault":"400","count":-1}])"));
  const TAppRun R = RunProfile(Up);
  EXPECT_NE(R.Exit, ecSuccess) << R.Output;
  EXPECT_EQ(Items().size(), Before) << R.Output << Requests();
  EXPECT_EQ(Server.CountRequests("DELETE", "/v5.0/"), 0) << Requests();
  ASSERT_TRUE(Server.ClearFaults());
  ExpectRunMatches(Up, Dir + "/local", [&](const std::string& At) { return Differences(At); });
}

// The service answers every simple upload of the changed file with a size
// it does not hold, and refuses the BITS sessions the driver falls back
// to: the file fails, the old copy stays at the service, and nothing the
// failed uploads left is kept.
TEST_F(OneDriveLiveRuns, AnUploadTheServiceHoldsWithAnotherSizeFailsAndKeepsTheOldCopy_Slow) {
  Put(Dir + "/local/kept.txt", "the first content", time(nullptr) - 3600);
  const std::string Up = Unique("live lie");
  AddUp(Up);
  LimitRetryWaits("3");
  ASSERT_EQ(RunProfile(Up).Exit, ecSuccess) << LogsText();
  const std::string OldId = Items()["kept.txt"].LiveId;
  Put(Dir + "/local/kept.txt", "the second, longer content", time(nullptr) - 60);
  ASSERT_EQ(Server.Control("POST", "lie", R"({"what":"size","count":50})").Status, 204);
  ASSERT_TRUE(Server.AddFaults(R"([{"method":"POST","path":"/users/","fault":"500","count":-1}])"));
  const TAppRun R = RunProfile(Up);
  ExpectFailedByItself(R, LogsText());
  auto S = Items();
  EXPECT_EQ(S.size(), 1u) << Requests();
  EXPECT_EQ(S["kept.txt"].QuickXor, QX("the first content"));
  EXPECT_EQ(S["kept.txt"].LiveId, OldId);
  EXPECT_NE((R.Output + LogsText()).find("does not match"), std::string::npos) << R.Output;
}

// A folder over a file another client stored during the run ends soon,
// naming the folder; the other's file stays.
TEST_F(OneDriveLiveRuns, AFolderOverAFileAnotherClientStoredEndsSoon_Slow) {
  ExpectAFolderOverAnotherClientsFileEndsSoon(
      "POST", "/v5.0/folder.",
      [&](const std::string& Bytes) {
        ASSERT_LT(Server.Control("PUT", "file?path=/Base/plain", Bytes).Status, 300);
      },
      [&] { return Server.Control("GET", "content?path=/Base/plain").Body; },
      "OneDrive holds a file named plain there");
}

// A listed file another client replaces during the run with as many bytes
// is not replaced in turn: the run's copy takes the place only of the
// version it listed, which the service's own change time tells (whole
// seconds: theirs comes a second after the listing).
TEST_F(OneDriveLiveRuns, AListedFileAnotherClientReplacesDuringTheRunIsNotReplaced_Slow) {
  ExpectAnotherClientsNewFileIsNotReplaced(
      "PUT", "/v5.0/folder.",
      [&](const std::string& Bytes) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        ASSERT_LT(Server.Control("PUT", "file?path=/Base/x.txt", Bytes).Status, 300);
      },
      [&] {
        return Items()["x.txt"].QuickXor == QX("theirs") ? std::string("theirs")
                                                         : std::string("other");
      },
      "OneDrive holds another version of x.txt than the one this run listed", true);
  EXPECT_EQ(Items().size(), 1u) << Requests();
}

// A changed file goes up beside the old one; the service then refuses to
// give the new upload the file's name, once also after the answer to
// moving the old one aside was lost and the next try was refused: the old
// copy is back under its name with its bytes, nothing of the failed upload
// is left, the run fails naming the file, and the next run without the
// fault replaces it.
// A new file meets another client's of its name stored during the run:
// the upload's own name is never put over the other's, and the file fails
// by name.
TEST_F(OneDriveLiveRuns, AnotherClientsFileStoredDuringTheRunIsNotReplaced_Slow) {
  ExpectAnotherClientsNewFileIsNotReplaced(
      "PUT", "/v5.0/folder.",
      [&](const std::string& Bytes) {
        ASSERT_LT(Server.Control("PUT", "file?path=/Base/x.txt", Bytes).Status, 300);
      },
      [&] {
        return Items()["x.txt"].QuickXor == QX("theirs") ? std::string("theirs")
                                                         : std::string("other");
      },
      "OneDrive holds another file named x.txt there than the one sent");
}

TEST_F(OneDriveLiveRuns, ARenameTheServiceRefusesKeepsTheOldFileUnderItsName_Slow) {
  Put(Dir + "/local/kept.txt", "the first content", time(nullptr) - 3600);
  const std::string Up = Unique("live keep old");
  AddUp(Up);
  ASSERT_EQ(RunProfile(Up).Exit, ecSuccess) << LogsText();
  const std::string Refused =
      R"("fault":"400","reason":"request_invalid","message":"An item with this name already exists.")";
  // Each case's faults, in turn, for the old file's own updates.
  const struct {
    const char* Case;
    std::vector<std::string> OldFaults;
    int OldRenamesAnswered;
  } Cases[] = {{"the new name is refused", {}, 2},
               {"the move aside is lost, then refused", {R"("fault":"lost")", Refused}, 1}};
  int Pass = 0;
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Case);
    ++Pass;
    const std::string Old = ReadFileText(Dir + "/local/kept.txt");
    const std::string OldId = Items()["kept.txt"].LiveId;
    ASSERT_FALSE(OldId.empty()) << Requests();
    Put(Dir + "/local/kept.txt", "the content of pass " + std::to_string(Pass),
        time(nullptr) - 60 + Pass);
    // Every property update of another item than the old file is refused;
    // the old file's own go by its faults, then through.
    const std::string OldPath = R"({"method":"PUT","path":"/v5.0/)" + OldId + R"(",)";
    std::string Rules = "[";
    for (const std::string& F : C.OldFaults)
      Rules += OldPath + F + R"(,"count":1},)";
    Rules += OldPath + R"("fault":"slow","rate":100000000,"count":-1},)" +
             R"({"method":"PUT","path":"/v5.0/file.",)" + Refused + R"(,"count":-1}])";
    ASSERT_TRUE(Server.AddFaults(Rules)) << Rules;
    Server.ClearRequestLog();
    const TAppRun R = RunProfile(Up);
    EXPECT_NE(R.Exit, ecSuccess) << R.Output << LogsText();
    EXPECT_NE(R.Output.find("kept.txt"), std::string::npos) << R.Output;
    auto S = Items();
    EXPECT_EQ(S.size(), 1u) << Requests();
    EXPECT_EQ(S["kept.txt"].QuickXor, QX(Old)) << Requests();
    EXPECT_EQ(S["kept.txt"].LiveId, OldId);
    EXPECT_GT(Server.CountRequests("PUT", "/v5.0/file.", "400"), 0) << Requests();
    // The old file moved aside and back.
    EXPECT_GE(Server.CountRequests("PUT", "/v5.0/" + OldId, "200"), C.OldRenamesAnswered)
        << Requests();

    ASSERT_TRUE(Server.ClearFaults());
    ExpectRunMatches(Up, Dir + "/local", [&](const std::string& At) { return Differences(At); });
    EXPECT_EQ(Items().size(), 1u) << Requests();
  }
}

// The program killed while the new content of a changed file waits to
// take its name (the old file moved aside, the request naming the new one
// held, never answered): the next run ends with the newer bytes under the
// name on both sides, the one after it has nothing to do.
TEST_F(OneDriveLiveRuns, AKillBetweenMovingTheOldFileAsideAndNamingTheNewOneLosesNothing_Slow) {
  Put(Dir + "/local/kept.txt", "the old content", time(nullptr) - 3600);
  const std::string Both = Unique("live killed replace");
  ASSERT_NO_FATAL_FAILURE(AddBoth(Both));
  ASSERT_EQ(RunProfile(Both).Exit, ecSuccess) << LogsText();
  const std::string OldId = Items()["kept.txt"].LiveId;
  ASSERT_FALSE(OldId.empty()) << Requests();
  Put(Dir + "/local/kept.txt", "the new content", time(nullptr) - 60);
  // The old file's own updates go through; the first of another item is
  // held.
  ASSERT_TRUE(
      Server.AddFaults(R"([{"method":"PUT","path":"/v5.0/)" + OldId +
                       R"(","fault":"slow","rate":100000000,"count":-1},)" +
                       R"({"method":"PUT","path":"/v5.0/file.","fault":"hold","count":1}])"));
  Server.ClearRequestLog();
  TStartedApp App({"/INI=" + Ini, "/RUN=" + Both}, Home, Dir);
  bool Held = false;
  for (int I = 0; I < 600 && !Held; ++I) {
    Held = Server.Held() == 1;
    if (!Held) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(Held) << Requests() << App.Output;
  ASSERT_EQ(kill(App.Pid, SIGKILL), 0);
  App.Wait(std::chrono::seconds(30));
  // The old file went aside before the new one was to take its name.
  ASSERT_GE(Server.CountRequests("PUT", "/v5.0/" + OldId, "200"), 1) << Requests();
  std::string Left;
  for (const auto& [Rel, X] : Items())
    Left += Rel + (X.QuickXor == QX("the old content") ? " (old)" : "") + "\n";
  ASSERT_TRUE(Server.ClearFaults());

  const TAppRun Next = RunProfile(Both);
  EXPECT_EQ(Next.Exit, ecSuccess) << "left by the kill:\n" << Left << Next.Output << LogsText();
  EXPECT_NE(LogsText().find("moved aside by a run that did not end, is back as kept.txt"),
            std::string::npos)
      << LogsText();
  EXPECT_EQ(ReadFileText(Dir + "/local/kept.txt"), "the new content") << Next.Output;
  auto S = Items();
  EXPECT_EQ(S["kept.txt"].QuickXor, QX("the new content"))
      << "left by the kill:\n"
      << Left << Requests() << Next.Output << LogsText();
  EXPECT_EQ(Files("local"), std::vector<std::string>{"kept.txt"}) << Next.Output;
  EXPECT_NOTHING_TO_DO(RunProfile(Both));
}

// A token reply whose access token holds a line break is refused: the
// token is never sent, so no header can be added to a request.
TEST_F(OneDriveLiveRuns, ATokenWithALineBreakIsRefusedAndNeverSent_Slow) {
  Put(Dir + "/local/a.txt", "alpha", time(nullptr) - 60);
  const std::string Up = Unique("live crlf up"), Down = Unique("live crlf token");
  AddUp(Up);
  ASSERT_EQ(RunProfile(Up).Exit, ecSuccess) << LogsText();
  AddDown(Down, {"RetryFileList=No"});
  ExpectALineBreakTokenRefused(Down, "/oauth20_token.srf", "/v5.0/");
}

} // namespace onedrive_live_runs
