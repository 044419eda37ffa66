// Whole runs of profiles whose side is a Dropbox folder on the Dropbox test
// server, made with ADD and run with "/RUN=" by the program as users run
// it: every file is compared with the server's by path, bytes, size,
// content hash and time; a run with nothing changed reads only the change
// feed; names that differ only in letter case never lose a file.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "CloudRunSupport.h"
#include "CloudTokens.h"
#include "DropboxContentHash.h"
#include "FtpRunSupport.h"
#include "QVIniFiles.h"
#include "QVJSON.h"
#include "QVUtilsSettings.h"
#include "RunCommand.h"
#include "StartedApp.h"
#include "TestLabels.h"
#include "peers/FakeCloudServers.h"

namespace dropbox_runs {

using namespace ftp_runs;
using namespace cloud_runs;

constexpr const char* kKey = "qv-dropbox";
constexpr const char* kSecret = "qv-dropbox-secret";

struct TServed {
  bool Folder = false;
  std::string Hash;
  int64_t Size = 0;
  int64_t ModifiedMs = 0;
};

std::string PercentEncode(const std::string& S) {
  static const char* const Hex = "0123456789ABCDEF";
  std::string Out;
  for (unsigned char C : S) {
    if (isalnum(C) || C == '-' || C == '_' || C == '.' || C == '~') {
      Out += char(C);
    } else {
      Out += '%';
      Out += Hex[C >> 4];
      Out += Hex[C & 15];
    }
  }
  return Out;
}

class DropboxRuns : public CloudRunTest<peers::TFakeDropboxServer> {
protected:
  void SetUp() override {
    RemoteRunTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(StartService());
    const std::string Tok = Server.IssueTokens();
    Access = peers::FakeJsonString(Tok, "access_token");
    Refresh = peers::FakeJsonString(Tok, "refresh_token");
    Bearer = "Authorization: Bearer " + Access + "\r\n";
    Configure(Access, Refresh);
    const auto R =
        Server.Request("POST", "/2/files/create_folder_v2", "{\"path\": \"/Base\"}", Bearer);
    ASSERT_EQ(R.Status, 200) << R.Body;
  }
  // The program's settings: the server as the service's endpoints, the
  // account's tokens as an earlier authorisation left them, and More.
  void Configure(const std::string& AccessToken, const std::string& RefreshToken,
                 const std::vector<std::pair<const char*, std::string>>& More = {}) {
    QVUseIniWrite = new TQVIniFile(UTF8Decode(Ini));
    QVUseIniRead = nullptr;
    for (const char* K : {"DropboxAPIURL", "DropboxContentURL", "DropboxAuthURL"})
      WriteSettingAnsi(K, Server.Origin(), u"Main");
    for (const auto& [K, V] : More)
      WriteSettingAnsi(K, V, u"Main");
    KeepTokens(VaultID(std::string("dropboxv2_") + kKey, Server.Origin()), AccessToken,
               RefreshToken);
    DoneQVUtilsSettings();
  }
  // The side as a user writes it: the application's key and secret as
  // user and password, the base folder as path.
  std::string Url() const override {
    return std::string("ext://") + kKey + ":" + kSecret + "@Dropbox/Base/";
  }
  std::string Settings(const char* Side) const override {
    return std::string("/") + Side + "FTPSettings=Ext:\"ExtProt=DropBoxV2\"";
  }
  int Count(const std::string& Path, const std::string& Status = "") const {
    return Server.CountRequests("", Path, Status);
  }
  // The server's items below /Base, by path below it (as each was spelled).
  std::map<std::string, TServed> Items() {
    std::map<std::string, TServed> Out;
    ForEachServed(u"path_display", [&](TJSONObject* E, const std::string& Rel) {
      TServed X;
      X.Folder = JsonStr(E, u"tag") == "folder";
      X.Hash = JsonStr(E, u"content_hash");
      X.Size = JsonInt(E, u"size");
      const std::string M = JsonStr(E, u"client_modified");
      // Whole seconds, as the service keeps them.
      X.ModifiedMs = M.empty() ? -1 : MsOfRfc3339(M.substr(0, 19) + ".000Z");
      Out[Rel] = X;
    });
    return Out;
  }
  // What differs between the folder At and the server's items, one line
  // each; empty when every file is there with its bytes, size, hash and
  // time (to the second the service keeps).
  std::string Differences(const std::string& At) {
    return SideDifferences(
        At, Items(), [](const TServed& X) { return X.Folder; },
        [](const std::string& Rel, const TServed& X, const std::string& Bytes,
           const struct stat& St) {
          std::string D;
          const int64_t Ms = int64_t(St.st_mtim.tv_sec) * 1000;
          if (X.Size != int64_t(Bytes.size())) D += "size differs: " + Rel + "\n";
          if (X.Hash != std::string(DropboxContentHashOfText(Bytes)))
            D += "bytes differ: " + Rel + "\n";
          if (X.ModifiedMs != Ms) D += TimeDiffers(Rel, X.ModifiedMs, Ms);
          return D;
        });
  }
  void MakeTree(const std::string& At, time_t T) {
    Put(At + "/a.txt", "alpha", T - 60);
    Put(At + "/empty", "", T - 120);
    Put(At + "/sub dir/#hash", "hash in a sub folder", T - 180);
    Put(At + "/sub dir/deeper/big.bin", RandomBytes(300000, 5), T - 86400);
    Put(At + "/sub dir/deeper/Ünïcode.txt", "names are UTF-8", T - 240);
  }
  // The bytes the service holds at Path.
  std::string Download(const std::string& Path) {
    return Server
        .Request("POST", "/2/files/download", "",
                 Bearer + "Dropbox-API-Arg: {\"path\": \"" + Path + "\"}\r\n")
        .Body;
  }
  void PutOnServer(const std::string& Path, const std::string& Data,
                   const std::string& Modified = "2026-01-02T03:04:05Z") {
    const std::string Arg = "{\"path\": \"" + Path +
                            "\", \"mode\": \"overwrite\", \"client_modified\": \"" + Modified +
                            "\"}";
    const auto R = Server.Request("POST", "/2/files/upload?arg=" + PercentEncode(Arg), Data,
                                  Bearer + "Content-Type: application/octet-stream\r\n");
    EXPECT_EQ(R.Status, 200) << R.Body;
  }
  std::string Access, Refresh, Bearer;
};

QV_DATABASE_SUITE(DropboxRuns);

TEST_F(DropboxRuns, ItemsNamedEmptyDotOrDotDotFailByNameAndDeleteNothing_Slow) {
  ExpectUnusableNamesFailByName();
}

// The service sends downloads on to a content host of another origin.
using DropboxRedirectedRuns = cloud_runs::WithDownloadRedirect<DropboxRuns>;

QV_DATABASE_SUITE(DropboxRedirectedRuns);

TEST_F(DropboxRedirectedRuns, DownloadsFollowTheRedirectAndKeepTheTokenAtHome_Slow) {
  ExpectDownloadsFollowRedirects("dropbox", [&](const std::string& At) { return Differences(At); });
}

// The service's change feed names items more than once and out of order.
using DropboxDisorderedFeedRuns = cloud_runs::WithFeedDisorder<DropboxRuns>;

QV_DATABASE_SUITE(DropboxDisorderedFeedRuns);

TEST_F(DropboxDisorderedFeedRuns, RepeatedAndReorderedChangesLeaveTheRightTree_Slow) {
  ExpectDisorderedFeedApplied("dropbox", [&](const std::string& At) { return Differences(At); });
}

TEST_F(DropboxRuns, NamesThatAreNoUtf8FailByNameAndAreNeverMerged_Slow) {
  ExpectNamesNotUtf8FailByName([&](const std::string& At) { return Differences(At); });
}

TEST_F(DropboxRuns, MirrorUpAndDownKeepEveryFile_Slow) {
  const time_t T = time(nullptr) - 86400;
  MakeTree(Dir + "/local", T);
  const std::string Up = Unique("dropbox up");
  AddUp(Up);
  const TAppRun First = RunProfile(Up);
  ASSERT_EQ(First.Exit, ecSuccess) << First.Output << LogsText() << Requests();
  EXPECT_EQ(Differences(Dir + "/local"), "") << First.Output << LogsText();
  EXPECT_EQ(Items().size(), 7u) << Requests();
  // No token or secret on the console or in a log.
  ASSERT_FALSE(Refresh.empty());
  for (const std::string& Secret : {Access, Refresh, std::string(kSecret)}) {
    EXPECT_EQ(First.Output.find(Secret), std::string::npos);
    EXPECT_EQ(LogsText().find(Secret), std::string::npos);
  }
  // Nothing changed: nothing to do, and only the change feed is read.
  Server.ClearRequestLog();
  EXPECT_NOTHING_TO_DO(RunProfile(Up));
  EXPECT_EQ(Count("/2/files/list_folder/continue"), 1) << Requests();
  EXPECT_LE(int(Server.RequestLines().size()), 5) << Requests();

  // A changed file goes up again, a removed one goes from the service.
  Put(Dir + "/local/a.txt", "alpha, changed and longer", time(nullptr) - 30);
  std::filesystem::remove(Dir + "/local/sub dir/#hash");
  ExpectRunMatches(Up, Dir + "/local", [&](const std::string& At) { return Differences(At); });

  // Down into an empty folder: the same files, bytes and times.
  ExpectMirrorDownMatches(Unique("dropbox down"),
                          [&](const std::string& At) { return Differences(At); });
}

// The service takes a file's time with an upload only, and an upload of
// the bytes it holds writes nothing: two copies alike but for their times
// are in sync, the run sets no time there and fails nothing, and the run
// after has nothing to do.
TEST_F(DropboxRuns, SameBytesWithAnotherTimeAreKeptInSyncWithoutSettingATime_Slow) {
  MakeTree(Dir + "/local", time(nullptr) - 86400);
  const std::string Up = Unique("dropbox times");
  AddUp(Up);
  ExpectRunMatches(Up, Dir + "/local", [&](const std::string& At) { return Differences(At); });
  for (const char* Rel : {"/a.txt", "/sub dir/#hash"}) {
    const std::string P = Dir + "/local" + Rel;
    Put(P, ReadFileText(P), time(nullptr) - 3600);
  }
  const auto Before = Items();
  const std::string Both = Unique("dropbox times both");
  ASSERT_NO_FATAL_FAILURE(AddBoth(Both));
  Server.ClearRequestLog();
  const TAppRun R = RunProfile(Both);
  EXPECT_EQ(R.Exit, ecSuccess) << R.Output << LogsText();
  EXPECT_EQ(Count("/2/files/upload"), 0) << Requests();
  EXPECT_EQ(ReadFileText(Dir + "/local/a.txt"), "alpha");
  const auto After = Items();
  for (const auto& [Rel, X] : Before)
    EXPECT_EQ(After.at(Rel).ModifiedMs, X.ModifiedMs) << Rel;
  EXPECT_NOTHING_TO_DO(RunProfile(Both));
}

// A mirror up, where the service keeps its time for an upload of the
// bytes it holds: a file whose time alone changed (later or earlier) is
// found alike by the service's content hash and the mirror settles; other
// bytes of the same size and time still go up.
TEST_F(DropboxRuns, AMirrorOfFilesWhoseTimeAloneChangedSettles_Slow) {
  // 2026-01-01T00:00:00Z, and the instants the files are given later.
  const time_t T = 1767225600;
  struct TCase {
    const char* Name;
    const char* Before;
    const char* After;
    time_t Touched;
  };
  const TCase Cases[] = {{"later.txt", "same bytes", "same bytes", T + 3600},
                         {"earlier.txt", "same bytes", "same bytes", T - 3600},
                         {"changed.txt", "bytes one", "bytes two", T + 3600}};
  for (const TCase& C : Cases)
    Put(Dir + "/local/" + C.Name, C.Before, T);
  const std::string Up = Unique("dropbox time only");
  AddUp(Up);
  ExpectRunMatches(Up, Dir + "/local", [&](const std::string& At) { return Differences(At); });
  for (const TCase& C : Cases)
    Put(Dir + "/local/" + C.Name, C.After, C.Touched);
  Server.ClearRequestLog();
  const TAppRun R = RunProfile(Up);
  EXPECT_EQ(R.Exit, ecSuccess) << R.Output << LogsText();
  const auto I = Items();
  for (const TCase& C : Cases)
    EXPECT_EQ(I.at(C.Name).Hash, std::string(DropboxContentHashOfText(C.After))) << C.Name;
  EXPECT_EQ(I.at("changed.txt").ModifiedMs, int64_t(T + 3600) * 1000);
  EXPECT_EQ(Count("/2/files/upload", "200"), 1) << "only the changed bytes\n" << Requests();
  EXPECT_NOTHING_TO_DO(RunProfile(Up));
}

// The same two-way, after a run that recorded the file in sync: the run
// after the change of time alone leaves both copies as they are, and the
// one after has nothing to do.
TEST_F(DropboxRuns, TwoWayOfAFileWhoseTimeAloneChangedSettles_Slow) {
  const time_t T = 1767225600;
  Put(Dir + "/local/same.txt", "same bytes", T);
  const std::string Both = Unique("dropbox both time only");
  ASSERT_NO_FATAL_FAILURE(AddBoth(Both));
  ExpectRunMatches(Both, Dir + "/local", [&](const std::string& At) { return Differences(At); });
  Put(Dir + "/local/same.txt", "same bytes", T + 3600);
  const TAppRun R = RunProfile(Both);
  EXPECT_EQ(R.Exit, ecSuccess) << R.Output << LogsText();
  EXPECT_NOTHING_TO_DO(RunProfile(Both));
  struct stat St {};
  ASSERT_EQ(stat((Dir + "/local/same.txt").c_str(), &St), 0);
  EXPECT_EQ(St.st_mtim.tv_sec, T + 3600) << "the local time stays";
  EXPECT_EQ(ReadFileText(Dir + "/local/same.txt"), "same bytes");
}

// An unattended mirror keeps no row for an unchanged file; its folder
// still holds it, and is never asked to go when another file of it goes.
TEST_F(DropboxRuns, AMirrorRemovingEmptyFoldersLeavesFoldersThatHoldFiles_Slow) {
  const time_t T = 1767225600;
  Put(Dir + "/local/dir/kept.txt", "kept", T);
  Put(Dir + "/local/dir/gone.txt", "gone", T);
  Put(Dir + "/local/dir/deeper/kept too.txt", "kept too", T);
  Put(Dir + "/local/dir/deeper/gone too.txt", "gone too", T);
  const std::string Up = Unique("dropbox remove empty");
  AddUp(Up, {"RemoveEmptyFolders=Yes"});
  ExpectRunMatches(Up, Dir + "/local", [&](const std::string& At) { return Differences(At); });
  std::filesystem::remove(Dir + "/local/dir/gone.txt");
  std::filesystem::remove(Dir + "/local/dir/deeper/gone too.txt");
  Server.ClearRequestLog();
  const TAppRun R = RunProfile(Up);
  EXPECT_EQ(R.Exit, ecSuccess) << R.Output << LogsText();
  EXPECT_EQ(Differences(Dir + "/local"), "") << R.Output << LogsText();
  EXPECT_EQ(Count("/2/files/delete"), 2) << Requests();
  EXPECT_EQ((R.Output + LogsText()).find("Folder not empty"), std::string::npos)
      << R.Output << LogsText();
}

// A cursor the service no longer takes (it answers "reset") is replaced by
// the new feed's: the run after it reads the change feed again instead of
// listing the whole side once more, and every run is right.
TEST_F(DropboxRuns, AfterACursorResetTheNextRunGoesOnByTheFeed_Slow) {
  const time_t T = time(nullptr) - 86400;
  MakeTree(Dir + "/local", T);
  const std::string Up = Unique("dropbox reset");
  AddUp(Up);
  ASSERT_EQ(RunProfile(Up).Exit, ecSuccess) << LogsText();
  ASSERT_EQ(Server.Control("POST", "reset-cursors").Status / 100, 2);
  // Requests to exactly the whole listing (not its continuation).
  const auto WholeListings = [&] {
    int N = 0;
    for (const std::string& L : Server.RequestLines())
      N += L.rfind("POST /2/files/list_folder ", 0) == 0;
    return N;
  };
  Put(Dir + "/local/after reset.txt", "new after the reset", time(nullptr) - 30);
  ExpectRunMatches(Up, Dir + "/local", [&](const std::string& At) { return Differences(At); });
  Put(Dir + "/local/later.txt", "later", time(nullptr) - 20);
  Server.ClearRequestLog();
  ExpectRunMatches(Up, Dir + "/local", [&](const std::string& At) { return Differences(At); });
  EXPECT_EQ(WholeListings(), 0) << Requests();
  EXPECT_GE(Count("/2/files/list_folder/continue", "200"), 1) << Requests();
}

TEST_F(DropboxRuns, TwoWayBringsEachSidesNewFileToTheOther_Slow) {
  const time_t T = time(nullptr) - 86400;
  MakeTree(Dir + "/local", T);
  const std::string Both = Unique("dropbox both");
  ASSERT_NO_FATAL_FAILURE(AddBoth(Both));
  ASSERT_EQ(RunProfile(Both).Exit, ecSuccess) << LogsText();
  Put(Dir + "/local/new left.txt", "from the left", time(nullptr) - 20);
  PutOnServer("/Base/from cloud.txt", "from the service");
  const TAppRun Two = RunProfile(Both);
  EXPECT_EQ(Two.Exit, ecSuccess) << Two.Output << LogsText();
  EXPECT_EQ(ReadFileText(Dir + "/local/from cloud.txt"), "from the service") << Two.Output;
  EXPECT_EQ(Items().count("new left.txt"), 1u) << Two.Output;
  EXPECT_EQ(Differences(Dir + "/local"), "") << Two.Output << LogsText();
}

TEST_F(DropboxRuns, TwoNamesThatDifferOnlyInCaseNeverLoseAFile_Slow) {
  const time_t T = time(nullptr) - 86400;
  Put(Dir + "/local/Case.txt", "upper", T - 60);
  Put(Dir + "/local/case.txt", "lower", T - 30);
  Put(Dir + "/local/other.txt", "other", T - 30);
  const std::string Up = Unique("dropbox case");
  AddUp(Up);
  const TAppRun R = RunProfile(Up);
  // The run fails and names the file it could not copy.
  EXPECT_NE(R.Exit, ecSuccess) << R.Output << LogsText();
  EXPECT_NE((R.Output + LogsText()).find("ase.txt: another name here differs only in case"),
            std::string::npos)
      << R.Output << LogsText();
  const auto I = Items();
  EXPECT_EQ(I.count("other.txt"), 1u) << Requests();
  // At most one of the two is on the service, with its own bytes: never
  // one file's bytes under the other's name.
  int Held = 0;
  for (const auto& [Name, X] : I) {
    if (Name == "Case.txt") {
      ++Held;
      EXPECT_EQ(X.Hash, std::string(DropboxContentHashOfText("upper")));
    }
    if (Name == "case.txt") {
      ++Held;
      EXPECT_EQ(X.Hash, std::string(DropboxContentHashOfText("lower")));
    }
  }
  EXPECT_LE(Held, 1) << Requests();
  // Both local files are still there.
  EXPECT_EQ(ReadFileText(Dir + "/local/Case.txt"), "upper");
  EXPECT_EQ(ReadFileText(Dir + "/local/case.txt"), "lower");
}

TEST_F(DropboxRuns, ACaseOnlyRenameGoesUpAsARename_Slow) {
  const time_t T = time(nullptr) - 86400;
  Put(Dir + "/local/Report.txt", "report", T);
  const std::string Up = Unique("dropbox rename");
  // The profile carries a change of letter case over to the other side.
  AddUp(Up, {"AdjustCase=Yes"});
  ASSERT_EQ(RunProfile(Up).Exit, ecSuccess) << LogsText();
  ASSERT_EQ(Items().count("Report.txt"), 1u) << Requests();
  std::filesystem::rename(Dir + "/local/Report.txt", Dir + "/local/report.txt");
  Server.ClearRequestLog();
  const TAppRun R = RunProfile(Up);
  EXPECT_EQ(R.Exit, ecSuccess) << R.Output << LogsText();
  EXPECT_EQ(Differences(Dir + "/local"), "") << R.Output << LogsText() << Requests();
  EXPECT_EQ(Count("/2/files/delete"), 0) << "renamed, never deleted\n" << Requests();
}

TEST_F(DropboxRuns, ALargeFileGoesUpInASessionOfPartsAndComesBackWhole_Slow) {
  // Parts of 8 MiB, so that the 40 MiB file takes five of them.
  Configure(Access, "", {{"DropboxSessionThreshold", "8388608"}, {"DropboxChunkSize", "8388608"}});
  const time_t T = time(nullptr) - 86400;
  Put(Dir + "/local/large.bin", RandomBytes(40 * 1024 * 1024, 9), T);
  const std::string Up = Unique("dropbox large");
  AddUp(Up);
  // The third part is stored but its answer is lost; a later part is cut
  // off: the upload goes on where the service stands and sends the cut
  // part again.
  ASSERT_TRUE(Server.AddFaults(
      "[{\"path\":\"/2/files/upload_session/append_v2\",\"skip\":2,\"count\":1,\"fault\":"
      "\"lost\"},{\"path\":\"/2/files/upload_session/append_v2\",\"skip\":4,\"count\":1,"
      "\"fault\":\"drop\"}]"));
  const TAppRun R = RunProfile(Up);
  ASSERT_EQ(R.Exit, ecSuccess) << R.Output << LogsText() << Requests();
  EXPECT_EQ(Differences(Dir + "/local"), "") << Requests();
  EXPECT_EQ(Count("/2/files/upload_session/finish", "200"), 1) << Requests();
  // Five parts: one kept though its answer was lost, one sent again.
  EXPECT_EQ(Count("/2/files/upload_session/append_v2", "200"), 4) << Requests();
  EXPECT_EQ(Count("/2/files/upload_session/append_v2", "lost"), 1) << Requests();
  EXPECT_EQ(Count("/2/files/upload_session/append_v2", "drop"), 1) << Requests();
  EXPECT_EQ(Count("/2/files/upload", "200"), Count("/2/files/upload_session", "200"))
      << "no upload in one request\n"
      << Requests();
  // Down again, checked by the content hash.
  const std::string Down = Unique("dropbox large down");
  AddDown(Down);
  const TAppRun B = RunProfile(Down);
  EXPECT_EQ(B.Exit, ecSuccess) << B.Output << LogsText();
  EXPECT_EQ(ReadFileText(Dir + "/back/large.bin"), ReadFileText(Dir + "/local/large.bin"));
}

TEST_F(DropboxRuns, AFailedListingDeletesNothingAndABadDownloadKeepsTheOldCopy_Slow) {
  const time_t T = time(nullptr) - 86400;
  MakeTree(Dir + "/local", T);
  const std::string Up = Unique("dropbox fails");
  AddUp(Up, {"RetryFileList=No"});
  ASSERT_EQ(RunProfile(Up).Exit, ecSuccess) << LogsText();
  const auto Before = Items();
  std::filesystem::remove(Dir + "/local/a.txt");
  // Feed and listings keep failing: nothing on the service is taken for
  // gone, and nothing goes.
  ASSERT_TRUE(
      Server.AddFaults("[{\"path\":\"/2/files/list_folder\",\"count\":-1,\"fault\":\"409\"}]"));
  const TAppRun R = RunProfile(Up);
  EXPECT_NE(R.Exit, ecSuccess) << R.Output;
  EXPECT_EQ(Count("/2/files/delete"), 0) << Requests();
  EXPECT_EQ(Items().size(), Before.size());
  ASSERT_TRUE(Server.ClearFaults());
  ExpectRunMatches(Up, Dir + "/local", [&](const std::string& At) { return Differences(At); });

  // Down: a download whose bytes are cut and never come whole fails the
  // file, and the copy that was there stays.
  const std::string Down = Unique("dropbox bad download");
  AddDown(Down);
  ASSERT_EQ(RunProfile(Down).Exit, ecSuccess) << LogsText();
  PutOnServer("/Base/empty", "new content of the once empty file", "2026-03-04T05:06:07Z");
  ASSERT_TRUE(Server.AddFaults(
      "[{\"path\":\"/2/files/download\",\"count\":-1,\"fault\":\"cut\",\"bytes\":5}]"));
  const TAppRun Bad = RunProfile(Down);
  EXPECT_NE(Bad.Exit, ecSuccess) << Bad.Output << LogsText();
  EXPECT_EQ(ReadFileText(Dir + "/back/empty"), "") << "the old copy stays";
  ASSERT_TRUE(Server.ClearFaults());
  const TAppRun Good = RunProfile(Down);
  EXPECT_EQ(Good.Exit, ecSuccess) << Good.Output << LogsText();
  EXPECT_EQ(ReadFileText(Dir + "/back/empty"), "new content of the once empty file");
}

// Every download of one file gives other bytes than its listed size.
TEST_F(DropboxRuns, ADownloadOfAnotherSizeThanListedFailsAfterOneMoreTry_Slow) {
  ExpectADownloadOfAnotherSizeFailsAfterOneMoreTry(
      [](const std::string& Fault) {
        return "[{\"path\":\"/2/files/download\",\"query\":\"bad.bin\",\"count\":-1,"
               "\"fault\":\"" +
               Fault + "\"}]";
      },
      "/2/files/download");
}

// A token reply whose access token holds a line break is refused: the
// token is never sent, so no header can be added to a request.
TEST_F(DropboxRuns, ATokenWithALineBreakIsRefusedAndNeverSent_Slow) {
  PutOnServer("/Base/a.txt", "alpha");
  const std::string Down = Unique("dropbox crlf token");
  AddDown(Down, {"RetryFileList=No"});
  // Every call of the service is a POST.
  ExpectALineBreakTokenRefused(Down, "/1/oauth2/token", "/2/", "POST");
}

// A listing whose cursor leads back fails at once by name, and nothing
// is deleted.
TEST_F(DropboxRuns, AListingWhoseNextPageLeadsBackFailsAtOnce_Slow) {
  PutOnServer("/Base/only there.txt", "kept");
  Put(Dir + "/local/a.txt", "alpha", time(nullptr) - 60);
  const std::string Up = Unique("dropbox leading back");
  AddUp(Up, {"RetryFileList=No"});
  ExpectAListingLeadingBackFails(Up, "/2/files/list_folder", "", [&](const std::string& Next) {
    return "{\"entries\":[{\".tag\":\"file\",\"name\":\"loop.txt\",\"path_lower\":\"/base/"
           "loop.txt\",\"path_display\":\"/Base/loop.txt\",\"id\":\"id:looped\","
           "\"client_modified\":\"2026-01-02T03:04:05Z\",\"server_modified\":\"2026-01-02T03:04:"
           "05Z\",\"rev\":\"015f00000001\",\"size\":4}],\"cursor\":\"" +
           Next + "\",\"has_more\":true}";
  });
}

// A listing page that does not say whether more is coming is a part of
// the listing: the run fails, and no local copy of the rest goes.
TEST_F(DropboxRuns, AListingPageWithoutItsHasMoreFailsTheRunAndDeletesNothing_Slow) {
  const std::vector<std::string> Names = {"a.txt", "b.txt", "c.txt"};
  for (const std::string& N : Names) {
    PutOnServer("/Base/" + N, "bytes of " + N);
    // Older than the service's copies (2026-01-02).
    Put(Dir + "/back/" + N, "bytes of " + N, 1767225600);
  }
  const std::string Down = Unique("dropbox no has_more");
  AddDown(Down, {"RetryFileList=No"});
  const std::string Page =
      R"({"entries":[{".tag":"file","name":"a.txt","path_lower":"/base/a.txt",)"
      R"("path_display":"/Base/a.txt","id":"id:a","client_modified":"2026-01-02T03:04:05Z",)"
      R"("server_modified":"2026-01-02T03:04:05Z","rev":"015f00000001","size":14}],)"
      R"("cursor":"c1"})";
  ExpectAPartialListingDeletesNothing(
      Down,
      R"([{"path":"/2/files/list_folder","count":-1,"fault":"reply","body":)" + JsonQuoted(Page) +
          "}]",
      Names, "Dropbox says the listing may be incomplete (no has_more)");
  ExpectRunMatches(Down, Dir + "/back", [&](const std::string& At) { return Differences(At); });
}

// A new file meets another client's of its name stored during the run:
// it is added, never put over the other's, and the file fails by name.
TEST_F(DropboxRuns, AnotherClientsFileStoredDuringTheRunIsNotReplaced_Slow) {
  ExpectAnotherClientsNewFileIsNotReplaced(
      "POST", "/2/files/upload",
      [&](const std::string& Bytes) { PutOnServer("/Base/x.txt", Bytes); },
      [&] { return Download("/Base/x.txt"); },
      "Dropbox holds another file at /Base/x.txt than the one this run listed");
}

// A listed file another client replaces during the run is not replaced
// in turn: the run's copy goes only over the version it listed.
TEST_F(DropboxRuns, AListedFileAnotherClientReplacesDuringTheRunIsNotReplaced_Slow) {
  ExpectAnotherClientsNewFileIsNotReplaced(
      "POST", "/2/files/upload",
      [&](const std::string& Bytes) { PutOnServer("/Base/x.txt", Bytes); },
      [&] { return Download("/Base/x.txt"); },
      "Dropbox holds another file at /Base/x.txt than the one this run listed", true);
}

TEST_F(DropboxRuns, ALostUploadReplyIsNoConflict_Slow) {
  ExpectALostUploadReplyIsNoConflict("POST", "/2/files/upload", [&] {
    return Server
        .Request("POST", "/2/files/download", "",
                 Bearer + "Dropbox-API-Arg: {\"path\": \"/Base/x.txt\"}\r\n")
        .Body;
  });
  EXPECT_EQ(Items().size(), 1u);
}

TEST_F(DropboxRuns, TheFirstRunAuthorisesInTheBrowserAsAUserDoes_Slow) {
  // No tokens yet: the run in the foreground prints the sign-in URL (no
  // display here), the user opens it (curl is the browser), and the run
  // goes on with the tokens.
  Configure("", "");
  Put(Dir + "/local/signed.txt", "after the sign-in", time(nullptr) - 100);
  const std::string Up = Unique("dropbox sign-in");
  AddUp(Up);
  EnvVarScope NoDisplay("DISPLAY", nullptr);
  EnvVarScope NoWayland("WAYLAND_DISPLAY", nullptr);
  TStartedApp App({"/INI=" + Ini, "/RUN=" + Up}, Home, Dir, true);
  const std::string URL = PrintedSignInURL(App, Server.Origin() + "/1/oauth2/authorize?");
  ASSERT_FALSE(URL.empty()) << App.Output;
  BrowseTo(URL, Dir + "/page.html");
  EXPECT_EQ(App.Wait(std::chrono::seconds(90)), ecSuccess) << App.Output << LogsText();
  EXPECT_EQ(Differences(Dir + "/local"), "") << App.Output;
  EXPECT_EQ(Count("/1/oauth2/token", "200"), 1) << Requests();
  // The secret and the new tokens are in no log, nor on the console.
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

// A name the service keeps refusing ends the file after one more try,
// within seconds, naming the service's answer.
TEST_F(DropboxRuns, ANameTheServiceKeepsRefusingEndsTheFileSoon_Slow) {
  ExpectAKeptRefusalEndsTheFileSoon("POST", "/2/files/upload", "409", "path/disallowed_name", "",
                                    "Dropbox refuses /Base/x.txt");
}

// A folder over a file another client stored during the run ends soon,
// naming the folder; the other's file stays.
TEST_F(DropboxRuns, AFolderOverAFileAnotherClientStoredEndsSoon_Slow) {
  ExpectAFolderOverAnotherClientsFileEndsSoon(
      "POST", "/2/files/create_folder_v2",
      [&](const std::string& Bytes) { PutOnServer("/Base/plain", Bytes); },
      [&] { return Download("/Base/plain"); },
      "Could not create folder /Base/plain: Dropbox holds a file there");
}

// A service that hands out a new refresh token at each refresh refuses
// the old one: the new one is kept for the next run.
TEST_F(DropboxRuns, ARotatedRefreshTokenIsKeptForTheNextRun_Slow) {
  ExpectRotatedRefreshTokensCarryOver("/1/oauth2/token",
                                      [&](const std::string& At) { return Differences(At); });
}

} // namespace dropbox_runs
