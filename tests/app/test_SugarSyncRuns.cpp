// Whole runs of profiles whose side is a SugarSync folder on the SugarSync
// test server, made with ADD and run with "/RUN=" by the program as users
// run it: the program signs in with the side's user and password and the
// application's registration of the settings; every file is compared with
// the server's by path, size and MD5 (the server's own, the service keeps
// none), and downloaded copies by the time the service keeps; a listing in
// several pages; a name the service refuses is named and the run fails; a
// failed listing deletes nothing; a reply whose size does not match fails
// the file and keeps the old copy.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "CloudRunSupport.h"
#include "FtpRunSupport.h"
#include "QVIniFiles.h"
#include "QVJSON.h"
#include "QVUtilsSettings.h"
#include "RunCommand.h"
#include "StartedApp.h"
#include "TestLabels.h"
#include "peers/FakeCloudServers.h"

namespace sugarsync_runs {

using namespace ftp_runs;
using namespace cloud_runs;

struct TServed {
  bool Folder = false;
  std::string Md5;
  int64_t Size = 0;
  int64_t ModifiedMs = 0;
};

class SugarSyncRuns : public CloudRunTest<peers::TFakeSugarSyncServer> {
protected:
  void SetUp() override {
    RemoteRunTest::SetUp();
    // Pages of 4 entries: every folder of the trees below takes several.
    Switches = {"--max-page-size", "4"};
    ASSERT_NO_FATAL_FAILURE(StartService());
    Configure();
  }
  // The program's settings: the server as the service, the application's
  // registration the server knows.
  void Configure(const std::string& PageSize = "4") {
    QVUseIniWrite = new TQVIniFile(UTF8Decode(Ini));
    QVUseIniRead = nullptr;
    WriteSettingAnsi("SugarSyncAPIURL", Server.Origin(), u"Main");
    WriteSettingAnsi("SugarSyncApplication", Server.Application, u"Main");
    WriteSettingAnsi("SugarSyncAccessKeyId", Server.AccessKey, u"Main");
    WriteSettingAnsi("SugarSyncPrivateAccessKey", Server.PrivateKey, u"Main");
    WriteSettingAnsi("SugarSyncPageSize", PageSize, u"Main");
    DoneQVUtilsSettings();
  }
  std::string Url() const override {
    return "ext://" + Server.User + ":" + Server.Password + "@SugarSync/Base/";
  }
  std::string Settings(const char* Side) const override {
    return std::string("/") + Side + "FTPSettings=Ext:\"ExtProt=SugarSync\"";
  }
  std::map<std::string, TServed> Items() {
    std::map<std::string, TServed> Out;
    ForEachServed(u"path", [&](TJSONObject* E, const std::string& Rel) {
      TServed X;
      X.Folder = JsonStr(E, u"folder") == "true";
      X.Md5 = JsonStr(E, u"md5");
      X.Size = JsonInt(E, u"size");
      X.ModifiedMs = MsOfRfc3339(JsonStr(E, u"lastModified"));
      Out[Rel] = X;
    });
    return Out;
  }
  // What differs between the folder At and the server's items, one line
  // each; WithTimes: a file's time must be the one the service keeps.
  std::string Differences(const std::string& At, bool WithTimes, const std::string& Skip = "") {
    return SideDifferences(
        At, Items(), [](const TServed& X) { return X.Folder; },
        [&](const std::string& Rel, const TServed& X, const std::string& Bytes,
            const struct stat& St) {
          std::string D;
          if (X.Size != int64_t(Bytes.size())) D += "size differs: " + Rel + "\n";
          if (X.Md5 != Md5Hex(Bytes)) D += "bytes differ: " + Rel + "\n";
          if (WithTimes && X.ModifiedMs / 1000 != int64_t(St.st_mtim.tv_sec))
            D += TimeDiffers(Rel, X.ModifiedMs / 1000, St.st_mtim.tv_sec);
          return D;
        },
        Skip);
  }
  void MakeTree(const std::string& At, time_t T) {
    Put(At + "/a.txt", "alpha", T - 60, 250000000);
    Put(At + "/empty", "", T - 120);
    Put(At + "/with blanks  .txt", "two blanks before the dot", T - 130);
    Put(At + "/sub dir/#hash & it's", "marks XML escapes", T - 180);
    Put(At + "/sub dir/deeper/big.bin", RandomBytes(300000, 5), T - 86400);
    Put(At + "/sub dir/deeper/Grüße 日本.txt", "utf-8", T - 240);
    for (int I = 0; I < 6; ++I)
      Put(At + "/sub dir/many " + std::to_string(I), std::string(size_t(I), 'x'), T - 300 - I);
  }
  // Another client's bytes at Rel below the base.
  void ReplaceThere(const std::string& Rel, const std::string& Bytes) override {
    ASSERT_LT(Server.Control("PUT", "file?path=/Base/" + BlanksEscaped(Rel), Bytes).Status, 300)
        << Rel;
  }
  std::string HeldThere(const std::string& Rel) override {
    return Server.Control("GET", "content?path=/Base/" + BlanksEscaped(Rel)).Body;
  }
  std::vector<std::string> Switches;
  // The fixture's server starts with the switches above.
  void StartService() {
    for (const char* D : {"local", "logs", "db", "back", "locks"})
      std::filesystem::create_directories(Dir + "/" + D);
    ASSERT_EQ(chmod((Dir + "/locks").c_str(), 0700), 0);
    Locks = std::make_unique<EnvVarScope>("QUORVANTA_LOCK_FOLDER", (Dir + "/locks").c_str());
    ASSERT_EQ(chmod(Ini.c_str(), 0600), 0);
    std::string Error;
    ASSERT_TRUE(Server.Start(Dir, Error, Switches)) << Error;
  }
};

QV_DATABASE_SUITE(SugarSyncRuns);

TEST_F(SugarSyncRuns, MirrorUpAndDownKeepEveryFile_Slow) {
  const time_t T = time(nullptr) - 86400;
  MakeTree(Dir + "/local", T);
  const std::string Up = Unique("sugarsync up");
  AddUp(Up);
  const TAppRun First = RunProfile(Up);
  ASSERT_EQ(First.Exit, ecSuccess) << First.Output << LogsText() << Requests();
  EXPECT_EQ(Differences(Dir + "/local", false), "") << First.Output << LogsText();
  EXPECT_EQ(Items().size(), 14u) << Requests();
  // The password as it stands and as the sign-in's XML carries it.
  for (const std::string& Secret :
       {Server.Password, std::string("qv&amp;pass&lt;1&gt;"), Server.PrivateKey}) {
    EXPECT_EQ(First.Output.find(Secret), std::string::npos);
    EXPECT_EQ(LogsText().find(Secret), std::string::npos);
  }
  EXPECT_EQ(First.Output.find("/authorization/"), std::string::npos) << First.Output;
  EXPECT_EQ(LogsText().find("/authorization/"), std::string::npos) << LogsText();
  EXPECT_NOTHING_TO_DO(RunProfile(Up));

  // An edit after the upload: the service's time of its copy is the
  // upload's.
  sleep(2);
  Put(Dir + "/local/a.txt", "alpha, changed and longer", time(nullptr));
  std::filesystem::remove(Dir + "/local/sub dir/#hash & it's");
  const TAppRun Again = RunProfile(Up);
  EXPECT_EQ(Again.Exit, ecSuccess) << Again.Output << LogsText();
  EXPECT_EQ(Differences(Dir + "/local", false), "") << Again.Output << LogsText();

  const std::string Down = Unique("sugarsync down");
  AddDown(Down);
  const TAppRun Back = RunProfile(Down);
  EXPECT_EQ(Back.Exit, ecSuccess) << Back.Output << LogsText();
  EXPECT_EQ(Differences(Dir + "/back", true), "") << Back.Output << LogsText();
  EXPECT_NOTHING_TO_DO(RunProfile(Down));
}

TEST_F(SugarSyncRuns, TwoWayBringsEachSidesNewFileToTheOther_Slow) {
  const time_t T = time(nullptr) - 86400;
  MakeTree(Dir + "/local", T);
  const std::string Both = Unique("sugarsync both");
  ASSERT_NO_FATAL_FAILURE(AddBoth(Both));
  const TAppRun First = RunProfile(Both);
  ASSERT_EQ(First.Exit, ecSuccess) << First.Output << LogsText();
  Put(Dir + "/local/new left.txt", "from the left", time(nullptr) - 20);
  ASSERT_LT(Server.Control("PUT", "file?path=/Base/sub%20dir/from%20cloud.txt", "from the service")
                .Status,
            300);
  const TAppRun Two = RunProfile(Both);
  EXPECT_EQ(Two.Exit, ecSuccess) << Two.Output << LogsText();
  EXPECT_EQ(ReadFileText(Dir + "/local/sub dir/from cloud.txt"), "from the service") << Two.Output;
  EXPECT_EQ(Items().count("new left.txt"), 1u) << Two.Output;
  EXPECT_EQ(Differences(Dir + "/local", false), "") << Two.Output << LogsText();
  EXPECT_NOTHING_TO_DO(RunProfile(Both));
}

// The service's time of a file is its upload's, to the second, and nothing
// it answers binds that time to the bytes sent: beside an edit here, a file
// another client stored since is a conflict in every run, and each side
// keeps its own bytes.
TEST_F(SugarSyncRuns, ChangesOnBothSidesAfterAnUploadConflict_Slow) {
  ExpectChangesOnBothSidesAfterAnUploadConflict();
}

// 20 MiB in one PUT of its data, its access token run out before the run
// down and then in the middle of one.
TEST_F(SugarSyncRuns, ALargeFileGoesUpAndDownWhole_Slow) {
  const std::string Big = RandomBytes(20 * 1048576 + 3, 17);
  Put(Dir + "/local/large.bin", Big, time(nullptr) - 3600);
  const std::string Up = Unique("sugarsync large");
  AddUp(Up);
  ASSERT_EQ(RunProfile(Up).Exit, ecSuccess) << LogsText();
  ASSERT_EQ(Server.Control("POST", "expire-access").Status, 204);
  const std::string Down = Unique("sugarsync large down");
  AddDown(Down);
  const TAppRun R = RunProfile(Down);
  ASSERT_EQ(R.Exit, ecSuccess) << R.Output << LogsText() << Requests();
  EXPECT_EQ(Differences(Dir + "/local", false), "") << R.Output;
  EXPECT_EQ(ReadFileText(Dir + "/back/large.bin"), Big);

  // The access token runs out in the middle of a run: renewed once with
  // the refresh token, the run goes on.
  Put(Dir + "/local/later.txt", "later", time(nullptr) - 60);
  ASSERT_EQ(RunProfile(Up).Exit, ecSuccess) << LogsText();
  Server.ClearRequestLog();
  ASSERT_EQ(Server.Control("POST", "expire-access", R"({"after":3})").Status, 204);
  const TAppRun Mid = RunProfile(Down);
  EXPECT_EQ(Mid.Exit, ecSuccess) << Mid.Output << LogsText() << Requests();
  EXPECT_EQ(ReadFileText(Dir + "/back/later.txt"), "later");
  EXPECT_GE(Server.CountRequests("", "/", "401"), 1) << Requests();
  EXPECT_EQ(Server.CountRequests("POST", "/authorization", "201"), 1) << Requests();
  EXPECT_EQ(Server.CountRequests("POST", "/app-authorization"), 0) << Requests();
}

// A file's data whose PUT breaks off is sent again: dropped twice, the
// third goes and the file is whole; dropped every time, the file fails
// after three tries, named, and the run fails.
TEST_F(SugarSyncRuns, AFileWhoseDataDoesNotArriveIsSentThreeTimesAtMost_Slow) {
  Put(Dir + "/local/again.txt", "sent again", time(nullptr) - 3600);
  const std::string Up = Unique("sugarsync again");
  AddUp(Up, {"RetryFileList=No"});
  ASSERT_TRUE(Server.AddFaults(R"([{"method":"PUT","path":"/file/","fault":"drop","count":2}])"));
  const TAppRun R = RunProfile(Up);
  ASSERT_EQ(R.Exit, ecSuccess) << R.Output << LogsText() << Requests();
  EXPECT_EQ(Differences(Dir + "/local", false), "") << R.Output << Requests();
  EXPECT_EQ(Server.CountRequests("PUT", "/file/", "drop"), 2) << Requests();

  ASSERT_TRUE(Server.ClearFaults());
  Server.ClearRequestLog();
  Put(Dir + "/local/never.txt", "never arrives", time(nullptr) - 60);
  ASSERT_TRUE(Server.AddFaults(R"([{"method":"PUT","path":"/file/","fault":"drop","count":-1}])"));
  const TAppRun Lost = RunProfile(Up);
  EXPECT_NE(Lost.Exit, ecSuccess) << Lost.Output;
  const std::string Said = Lost.Output + LogsText();
  EXPECT_NE(Said.find("Upload Error for"), std::string::npos) << Said;
  EXPECT_NE(Said.find("never.txt"), std::string::npos) << Said;
  const int Drops = Server.CountRequests("PUT", "/file/", "drop");
  EXPECT_TRUE(Drops > 0 && Drops % 3 == 0) << Drops << Requests();
}

TEST_F(SugarSyncRuns, ANameTheServiceRefusesIsNamedAndTheRunFailsWithTheRestDone_Slow) {
  const time_t T = time(nullptr) - 86400;
  Put(Dir + "/local/fine.txt", "fine", T);
  Put(Dir + "/local/what?.txt", "refused", T);
  const std::string Up = Unique("sugarsync names");
  AddUp(Up);
  const TAppRun R = RunProfile(Up);
  EXPECT_NE(R.Exit, ecSuccess) << R.Output;
  EXPECT_NE((R.Output + LogsText()).find("what?.txt"), std::string::npos) << R.Output;
  EXPECT_EQ(Differences(Dir + "/local", false, "what?.txt"), "") << R.Output << LogsText();
  EXPECT_TRUE(std::filesystem::exists(Dir + "/local/what?.txt"));
}

TEST_F(SugarSyncRuns, AListingThatFailsHalfWayFailsTheRunAndDeletesNothing_Slow) {
  const time_t T = time(nullptr) - 86400;
  MakeTree(Dir + "/local", T);
  const std::string Up = Unique("sugarsync failing");
  AddUp(Up, {"RetryFileList=No"});
  ASSERT_EQ(RunProfile(Up).Exit, ecSuccess) << LogsText();
  // The local side loses everything; the second page of a folder's
  // contents fails: the run fails, nothing on the service is deleted.
  std::filesystem::remove_all(Dir + "/local/sub dir");
  const size_t Before = Items().size();
  ASSERT_TRUE(Server.AddFaults(
      R"([{"method":"GET","path":"/folder/","query":"start=4","fault":"500","count":-1}])"));
  const TAppRun R = RunProfile(Up);
  EXPECT_NE(R.Exit, ecSuccess) << R.Output;
  EXPECT_EQ(Items().size(), Before) << R.Output << Requests();
  EXPECT_EQ(Server.CountRequests("DELETE", "/"), 0) << Requests();
  ASSERT_TRUE(Server.ClearFaults());
  const TAppRun Again = RunProfile(Up);
  EXPECT_EQ(Again.Exit, ecSuccess) << Again.Output << LogsText();
  EXPECT_EQ(Differences(Dir + "/local", false), "") << Again.Output << LogsText();
}

// A page of a folder's contents that does not say whether more is coming
// is a part of the folder: the run fails, and no local copy goes.
TEST_F(SugarSyncRuns, AFolderPageWithoutItsHasMoreFailsTheRunAndDeletesNothing_Slow) {
  const std::vector<std::string> Names = {"a.txt", "b.txt", "c.txt"};
  for (const std::string& N : Names) {
    ASSERT_LT(Server.Control("PUT", "file?path=/Base/" + N, "bytes of " + N).Status, 300);
    // Older than the service's copies.
    Put(Dir + "/back/" + N, "bytes of " + N, time(nullptr) - 7 * 86400);
  }
  const std::string Dump = Server.Control("GET", "dump").Body;
  auto RefOf = [&](const std::string& Path) {
    const std::string Key = "\"path\":\"" + Path + "\",\"ref\":\"";
    const size_t At = Dump.find(Key);
    EXPECT_NE(At, std::string::npos) << Path << Dump;
    if (At == std::string::npos) return std::string();
    return Dump.substr(At + Key.size(), Dump.find('"', At + Key.size()) - At - Key.size());
  };
  const std::string Base = RefOf("/Base"), First = RefOf("/Base/a.txt");
  ASSERT_FALSE(Base.empty() || First.empty());
  // The first file alone, the rest of the folder unsaid.
  const std::string Page =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><collectionContents "
      "start=\"0\" end=\"0\"><file><displayName>a.txt</displayName><ref>" +
      First +
      "</ref><size>12</size><lastModified>2026-01-02T03:04:05.000+00:00</lastModified>"
      "<timeCreated>2026-01-02T03:04:05.000+00:00</timeCreated><mediaType>application/"
      "octet-stream</mediaType><presentOnServer>true</presentOnServer><fileData>" +
      First + "/data</fileData></file></collectionContents>";
  const std::string Down = Unique("sugarsync no hasMore");
  AddDown(Down, {"RetryFileList=No"});
  ExpectAPartialListingDeletesNothing(
      Down,
      R"([{"method":"GET","path":")" + Base.substr(Base.find("/folder/")) +
          R"(/contents","count":-1,"fault":"reply","body":)" + JsonQuoted(Page) + "}]",
      Names, "SugarSync says the listing may be incomplete (no hasMore)");
  const TAppRun Again = RunProfile(Down);
  EXPECT_EQ(Again.Exit, ecSuccess) << Again.Output << LogsText();
  EXPECT_EQ(Differences(Dir + "/back", true), "") << Again.Output << LogsText();
}

TEST_F(SugarSyncRuns, AReplyWhoseSizeDoesNotMatchFailsTheFileAndKeepsTheOldCopy_Slow) {
  ASSERT_LT(Server.Control("PUT", "file?path=/Base/doc.txt", "first version").Status, 300);
  const std::string Down = Unique("sugarsync size");
  AddDown(Down);
  LimitRetryWaits("3");
  ASSERT_EQ(RunProfile(Down).Exit, ecSuccess) << LogsText();
  ASSERT_EQ(ReadFileText(Dir + "/back/doc.txt"), "first version");
  ASSERT_LT(Server.Control("PUT", "file?path=/Base/doc.txt", "second version").Status, 300);
  ASSERT_EQ(Server.Control("POST", "lie", R"({"what":"shortData","count":100})").Status, 204);
  const TAppRun R = RunProfile(Down);
  ExpectFailedByItself(R);
  EXPECT_EQ(ReadFileText(Dir + "/back/doc.txt"), "first version") << R.Output;
  ASSERT_EQ(Server.Control("POST", "lie", R"({"what":"shortData","count":-100})").Status, 204);
  const TAppRun Again = RunProfile(Down);
  EXPECT_EQ(Again.Exit, ecSuccess) << Again.Output << LogsText();
  EXPECT_EQ(ReadFileText(Dir + "/back/doc.txt"), "second version");

  // Up: the service reports one byte more than was sent.
  Put(Dir + "/local/up.txt", "uploaded", time(nullptr) - 60);
  const std::string Up = Unique("sugarsync size up");
  AddUp(Up);
  ASSERT_EQ(Server.Control("POST", "lie", R"({"what":"infoSize","count":100})").Status, 204);
  const TAppRun U = RunProfile(Up);
  ExpectFailedByItself(U);
  EXPECT_NE((U.Output + LogsText()).find("up.txt"), std::string::npos) << U.Output;
}

} // namespace sugarsync_runs
