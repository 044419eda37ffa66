// Whole runs of profiles whose side is a cloud drive on the test cloud
// service (tests/fakes), made with ADD and run with "/RUN=" by the test
// build of the program, which knows the test cloud driver: every file is
// compared with the service's item by path, bytes, size and time; faults
// a retry mends let the run succeed, a listing that fails half way fails
// it and deletes nothing.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>

#include "CloudTokens.h"
#include "CloudRunSupport.h"
#include "FtpRunSupport.h"
#include "QVIniFiles.h"
#include "QVJSON.h"
#include "QVMD5Utils.h"
#include "QVUtilsSettings.h"
#include "StartedApp.h"
#include "SyncSQLDatabase.h"
#include "TestLabels.h"
#include "peers/FakeCloudServers.h"

namespace {

using namespace ftp_runs;
using namespace cloud_runs;

struct TCloudItem {
  std::string Kind, Md5;
  int64_t Size = 0;
  int64_t ModifiedMs = 0;
};

class CloudRuns : public RemoteRunTest {
protected:
  void SetUp() override {
    RemoteRunTest::SetUp();
    for (const char* D : {"local", "logs", "db", "back", "locks"})
      std::filesystem::create_directories(Dir + "/" + D);
    ASSERT_EQ(chmod((Dir + "/locks").c_str(), 0700), 0);
    Locks = std::make_unique<EnvVarScope>("QUORVANTA_LOCK_FOLDER", (Dir + "/locks").c_str());
    // The test build of the program, which knows the test cloud driver.
    Program = std::make_unique<EnvVarScope>("QV_PROGRAM", QV_TESTCLOUD_PROGRAM);
    ASSERT_EQ(chmod(Ini.c_str(), 0600), 0);
    std::string Error;
    ASSERT_TRUE(Server.Start(Dir, Error, "testcloud", {"--max-page-size", "3"})) << Error;
    const std::string Tok = Server.IssueTokens();
    Bearer = "Authorization: Bearer " + peers::FakeJsonString(Tok, "access_token") + "\r\n";
    StoreTokens(peers::FakeJsonString(Tok, "access_token"),
                peers::FakeJsonString(Tok, "refresh_token"));
    const auto R = Server.Request("POST", "/v1/items/root/children",
                                  "{\"name\":\"Base\",\"kind\":\"folder\"}", Bearer);
    ASSERT_EQ(R.Status, 201) << R.Body;
  }
  void TearDown() override { Server.Stop(); }

  // The account's tokens in the program's configuration, as an earlier
  // authorisation left them there.
  void StoreTokens(const std::string& Access, const std::string& Refresh) {
    QVUseIniWrite = new TQVIniFile(UTF8Decode(Ini));
    QVUseIniRead = nullptr;
    const UnicodeString ID = u"TestCloud_" + UTF8Decode(Account);
    CloudTokenVault()->SetTokens_Access_Refresh(ID, UTF8Decode(Access), UTF8Decode(Refresh));
    CloudTokenVault()->GetCloudTokens(ID)->SaveTokens(true, false, false, false, true, true);
    DoneQVUtilsSettings();
  }
  std::string Url() const {
    return "ext://" + Account + "@127.0.0.1:" + std::to_string(Server.Port()) + "/Base/";
  }
  static std::string Settings(const char* Side) {
    return std::string("/") + Side + "FTPSettings=Ext:ExtProt=TestCloud";
  }
  TAppRun RunProfile(const std::string& Name) { return Run({"/INI=" + Ini, "/RUN=" + Name}); }
  // The service's requests, for a failure's message.
  std::string Requests() const {
    std::string T;
    for (const std::string& L : Server.RequestLines())
      T += L + "\n";
    return T;
  }

  // The service's items below /Base, by path below it.
  std::map<std::string, TCloudItem> Items() {
    std::map<std::string, TCloudItem> Out;
    const auto R = Server.Control("GET", "dump");
    const TBytes B(R.Body.begin(), R.Body.end());
    std::unique_ptr<TJSONObject> O(dynamic_cast<TJSONObject*>(
        TJSONObject::ParseJSONValueOrRaise(B, 0, int32_t(B.size()), true)));
    auto* A = O ? dynamic_cast<TJSONArray*>(O->GetValue(u"items")) : nullptr;
    for (int32_t I = 0; A && I < A->Count(); ++I) {
      auto* E = dynamic_cast<TJSONObject*>(A->Get(I));
      auto S = [&](const char16_t* N) {
        TJSONValue* V = E->GetValue(N);
        return V && !V->Null() ? UTF8Encode(V->Value()) : std::string();
      };
      const std::string P = S(u"path");
      if (P.rfind("/Base/", 0) != 0) continue;
      TCloudItem X;
      X.Kind = S(u"kind");
      X.Md5 = S(u"md5");
      for (char& C : X.Md5)
        C = char(tolower(static_cast<unsigned char>(C)));
      X.Size = std::stoll(S(u"size").empty() ? "0" : S(u"size"));
      X.ModifiedMs = MsOfRfc3339(S(u"modified"));
      Out[P.substr(6)] = X;
    }
    return Out;
  }
  // What differs between the folder At and the service's items, one line
  // each; empty when every file is there with its bytes, size and time.
  std::string Differences(const std::string& At) {
    std::string D;
    std::map<std::string, TCloudItem> Cloud = Items();
    std::error_code Ec;
    for (const auto& E : std::filesystem::recursive_directory_iterator(At, Ec)) {
      const std::string Rel = std::filesystem::relative(E.path(), At).string();
      auto It = Cloud.find(Rel);
      if (It == Cloud.end()) {
        D += "missing on the service: " + Rel + "\n";
        continue;
      }
      if (E.is_directory()) {
        if (It->second.Kind != "folder") D += "no folder on the service: " + Rel + "\n";
      } else {
        const std::string Bytes = ReadFileText(E.path());
        struct stat St {};
        stat(E.path().c_str(), &St);
        const int64_t Ms = int64_t(St.st_mtim.tv_sec) * 1000 + St.st_mtim.tv_nsec / 1000000;
        if (It->second.Kind != "file") D += "no file on the service: " + Rel + "\n";
        if (It->second.Size != int64_t(Bytes.size())) D += "size differs: " + Rel + "\n";
        if (It->second.Md5 != Md5Hex(Bytes)) D += "bytes differ: " + Rel + "\n";
        // The service keeps milliseconds; the engine's precision is a second.
        if (std::llabs(It->second.ModifiedMs - Ms) >= 1000)
          D += "time differs: " + Rel + " " + std::to_string(It->second.ModifiedMs) + " " +
               std::to_string(Ms) + "\n";
      }
      Cloud.erase(It);
    }
    for (const auto& [Rel, X] : Cloud)
      D += "only on the service: " + Rel + "\n";
    return D;
  }
  void MakeTree(const std::string& At, time_t T) {
    Put(At + "/a.txt", "alpha", T - 60);
    Put(At + "/empty", "", T - 120);
    Put(At + "/sub dir/#hash", "hash in a sub folder", T - 180);
    Put(At + "/sub dir/deeper/big.bin", RandomBytes(300000, 5), T - 86400);
    Put(At + "/sub dir/deeper/Case.txt", "upper", T - 240);
    Put(At + "/sub dir/deeper/case.txt", "lower", T - 300);
    // More than a page of the service's listing (3 items here).
    for (int I = 1; I <= 5; ++I)
      Put(At + "/many/f" + std::to_string(I), "many " + std::to_string(I), T - 400 - I);
  }
  void AddUp(const std::string& Name, std::vector<std::string> More = {}) {
    std::vector<std::string> S{"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local/",
                               "/RIGHT=" + Side(Url()), Settings("Right")};
    S.insert(S.end(), More.begin(), More.end());
    const TAppRun M = Add(Name, S);
    ASSERT_EQ(M.Exit, ecSuccess) << M.Output;
  }
  void AddDown(const std::string& Name, std::vector<std::string> More = {}) {
    std::vector<std::string> S{"/MODE=EXACTMIRROR", "/LEFT=" + Side(Url()), Settings("Left"),
                               "/RIGHT=" + Dir + "/back/"};
    S.insert(S.end(), More.begin(), More.end());
    const TAppRun M = Add(Name, S);
    ASSERT_EQ(M.Exit, ecSuccess) << M.Output;
  }

  peers::TFakeCloudServer Server;
  std::string Bearer;
  const std::string Account = "runner" + std::to_string(getpid());
  std::unique_ptr<EnvVarScope> Locks, Program;
};

QV_DATABASE_SUITE(CloudRuns);

TEST_F(CloudRuns, MirrorUpDownAndTwoWayKeepEveryFile_Slow) {
  const time_t T = time(nullptr) - 86400;
  MakeTree(Dir + "/local", T);
  const std::string Up = Unique("cloud up");
  AddUp(Up);
  const TAppRun First = RunProfile(Up);
  ASSERT_EQ(First.Exit, ecSuccess) << First.Output << LogsText() << Requests();
  EXPECT_EQ(Differences(Dir + "/local"), "") << First.Output << LogsText();
  EXPECT_NOTHING_TO_DO(RunProfile(Up));

  // A changed file goes up again, a removed one goes from the service.
  Put(Dir + "/local/a.txt", "alpha, changed and longer", time(nullptr) - 30);
  std::filesystem::remove(Dir + "/local/sub dir/#hash");
  const TAppRun Again = RunProfile(Up);
  EXPECT_EQ(Again.Exit, ecSuccess) << Again.Output << LogsText();
  EXPECT_EQ(Differences(Dir + "/local"), "") << Again.Output << LogsText();

  // Down into an empty folder: the same files, bytes and times.
  const std::string Down = Unique("cloud down");
  AddDown(Down);
  const TAppRun Back = RunProfile(Down);
  EXPECT_EQ(Back.Exit, ecSuccess) << Back.Output << LogsText();
  EXPECT_EQ(Differences(Dir + "/back"), "") << Back.Output << LogsText();
  EXPECT_NOTHING_TO_DO(RunProfile(Down));

  // Both ways: a file new on each side reaches the other.
  const std::string Both = Unique("cloud both");
  const TAppRun M = Add(Both, {"/MODE=RAVELMARK", "/LEFT=" + Dir + "/local/",
                               "/RIGHT=" + Side(Url()), Settings("Right"), "L2R", "R2L"});
  ASSERT_EQ(M.Exit, ecSuccess) << M.Output;
  ASSERT_EQ(RunProfile(Both).Exit, ecSuccess) << LogsText();
  Put(Dir + "/local/new left.txt", "from the left", time(nullptr) - 20);
  const auto R = Server.Request("POST", "/v1/lookup?path=/Base", "", Bearer);
  const std::string BaseID =
      peers::FakeJsonString(Server.Request("GET", "/v1/lookup?path=/Base", "", Bearer).Body, "id");
  (void)R;
  ASSERT_EQ(Server
                .Request("POST", "/v1/upload?parentId=" + BaseID + "&name=from%20cloud.txt",
                         "from the service", Bearer)
                .Status,
            201);
  const TAppRun Two = RunProfile(Both);
  EXPECT_EQ(Two.Exit, ecSuccess) << Two.Output << LogsText();
  EXPECT_EQ(ReadFileText(Dir + "/local/from cloud.txt"), "from the service") << Two.Output;
  EXPECT_EQ(Items().count("new left.txt"), 1u) << Two.Output;
  EXPECT_EQ(Differences(Dir + "/local"), "") << Two.Output << LogsText();
}

// Names are bytes through a whole run: two normal forms of one name and
// two cases arrive as they are, each its own file, and come back down the
// same. A name the service cannot hold (not UTF-8) fails the run, named, as
// a name with a backslash does (the engine carries none), and no other
// file is changed for them.
TEST_F(CloudRuns, NamesKeepTheirBytesAndOneTheServiceCannotHoldFailsTheRun_Slow) {
  const time_t T = time(nullptr) - 86400;
  const std::vector<std::string> Kept = {"\xc3\xa9t\xc3\xa9", "e\xcc\x81te\xcc\x81", "sub/Name",
                                         "sub/name", "sub/a b"};
  for (size_t I = 0; I < Kept.size(); ++I)
    Put(Dir + "/local/" + Kept[I], "bytes of " + Kept[I], T - 60 * int(I + 1));
  Put(Dir + "/local/bad\x80.txt", "not UTF-8", T);
  Put(Dir + "/local/sub/a\\b", "a backslash", T);
  const std::string Up = Unique("cloud names");
  AddUp(Up);
  const TAppRun First = RunProfile(Up);
  EXPECT_NE(First.Exit, ecSuccess) << First.Output;
  EXPECT_NE(First.Output.find("bad\xef\xbf\xbd.txt: TestCloud: the service holds only UTF-8 names"),
            std::string::npos)
      << First.Output;
  EXPECT_NE(First.Output.find("a\\b: a name with a backslash cannot be synchronised"),
            std::string::npos)
      << First.Output;
  EXPECT_EQ(Differences(Dir + "/local"),
            "missing on the service: bad\x80.txt\nmissing on the service: sub/a\\b\n")
      << First.Output << LogsText();
  std::filesystem::remove(Dir + "/local/bad\x80.txt");
  std::filesystem::remove(Dir + "/local/sub/a\\b");
  const std::string Down = Unique("cloud names down");
  AddDown(Down);
  const TAppRun Back = RunProfile(Down);
  EXPECT_EQ(Back.Exit, ecSuccess) << Back.Output << LogsText();
  EXPECT_EQ(Differences(Dir + "/back"), "") << Back.Output << LogsText();
  for (const std::string& N : Kept)
    EXPECT_EQ(ReadFileText(Dir + "/back/" + N), "bytes of " + N) << N;
}

TEST_F(CloudRuns, FaultsARetryMendsLetTheRunSucceed_Slow) {
  const time_t T = time(nullptr) - 86400;
  MakeTree(Dir + "/local", T);
  const std::string Up = Unique("cloud faults");
  AddUp(Up);
  ASSERT_TRUE(
      Server.AddFaults("[{\"path\":\"/v1/items/\",\"count\":1,\"fault\":\"429\",\"retryAfter\":1},"
                       "{\"path\":\"/v1/upload\",\"count\":1,\"fault\":\"503\",\"retryAfter\":1},"
                       "{\"path\":\"/v1/items/\",\"skip\":2,\"count\":1,\"fault\":\"500\"},"
                       "{\"path\":\"/v1/upload\",\"skip\":2,\"count\":1,\"fault\":\"drop\"},"
                       "{\"path\":\"/v1/items/\",\"skip\":4,\"count\":1,\"fault\":\"expire\"}]"));
  const TAppRun First = RunProfile(Up);
  EXPECT_EQ(First.Exit, ecSuccess) << First.Output << LogsText();
  EXPECT_EQ(Differences(Dir + "/local"), "") << First.Output << LogsText();
  EXPECT_GT(Server.CountRequests("", "/v1/", "429"), 0);
  EXPECT_GT(Server.CountRequests("", "/v1/", "401"), 0);
}

TEST_F(CloudRuns, AListingThatFailsHalfWayFailsTheRunAndDeletesNothing_Slow) {
  const time_t T = time(nullptr) - 86400;
  MakeTree(Dir + "/local", T);
  // Without a second pass over the file list: the run ends with the fault.
  const std::string Up = Unique("cloud up");
  AddUp(Up, {"RetryFileList=No"});
  ASSERT_EQ(RunProfile(Up).Exit, ecSuccess) << LogsText();
  MakeTree(Dir + "/back", T);
  const std::string Down = Unique("cloud down");
  AddDown(Down, {"RetryFileList=No"});
  // Every second page of a listing fails: a listing never completes.
  ASSERT_TRUE(Server.AddFaults(
      "[{\"path\":\"/v1/items/\",\"query\":\"pageToken=\",\"count\":-1,\"fault\":\"500\"}]"));
  Server.ClearRequestLog();
  const TAppRun Failed = RunProfile(Down);
  EXPECT_NE(Failed.Exit, ecSuccess) << Failed.Output;
  EXPECT_EQ(Differences(Dir + "/back"), "") << "the other side lost files";
  // Up, with a file gone here: the service keeps every item, that file's
  // too, as the listing that would show it never completed.
  std::set<std::string> Before;
  for (const auto& [Path, Item] : Items())
    Before.insert(Path);
  std::filesystem::remove(Dir + "/local/many/f5");
  const TAppRun UpFailed = RunProfile(Up);
  EXPECT_NE(UpFailed.Exit, ecSuccess) << UpFailed.Output;
  std::set<std::string> After;
  for (const auto& [Path, Item] : Items())
    After.insert(Path);
  EXPECT_EQ(After, Before) << UpFailed.Output;
}

// A second run after changes on the service takes them from its change
// feed: no folder is listed again, and the side is right item by item.
TEST_F(CloudRuns, ChangesBetweenRunsComeFromTheFeedWithoutListing_Slow) {
  const time_t T = time(nullptr) - 86400;
  MakeTree(Dir + "/local", T);
  Put(Dir + "/local/old dir/inner.txt", "inner", T - 500);
  Put(Dir + "/local/goes/away.txt", "away", T - 510);
  Put(Dir + "/local/target/keep.txt", "keep", T - 520);
  const std::string Up = Unique("cloud up");
  AddUp(Up);
  ASSERT_EQ(RunProfile(Up).Exit, ecSuccess) << LogsText() << Requests();
  const std::string Down = Unique("cloud down");
  AddDown(Down);
  const TAppRun First = RunProfile(Down);
  ASSERT_EQ(First.Exit, ecSuccess) << First.Output << LogsText();
  ASSERT_EQ(Differences(Dir + "/back"), "") << First.Output;

  // Nothing changed: the drive and one feed call, no listing.
  Server.ClearRequestLog();
  EXPECT_NOTHING_TO_DO(RunProfile(Down));
  EXPECT_LE(Server.RequestLines().size(), 5u) << Requests();
  EXPECT_EQ(Server.CountRequests("GET", "/v1/changes"), 1) << Requests();

  auto Id = [&](const std::string& Path) {
    std::string Q = "/Base" + (Path.empty() ? "" : "/" + Path);
    for (size_t At; (At = Q.find(' ')) != std::string::npos;)
      Q.replace(At, 1, "%20");
    const auto R = Server.Request("GET", "/v1/lookup?path=" + Q, "", Bearer);
    EXPECT_EQ(R.Status, 200) << Path << " " << R.Body;
    return peers::FakeJsonString(R.Body, "id");
  };
  auto Expect = [&](const std::string& Method, const std::string& Path, const std::string& Body,
                    int Status) {
    const auto R = Server.Request(Method, Path, Body, Bearer);
    EXPECT_EQ(R.Status, Status) << Method << " " << Path << " " << R.Body;
  };
  const std::string Base = Id(""), OldParent = Id("sub dir");
  // A folder with contents made outside the base folder before the first
  // run's checkpoint, moved in below: its contents are in no change.
  const auto Outside = Server.Request("POST", "/v1/items/root/children",
                                      R"({"name":"Outside","kind":"folder"})", Bearer);
  ASSERT_EQ(Outside.Status, 201) << Outside.Body;
  const std::string OutsideID = peers::FakeJsonString(Outside.Body, "id");
  Expect("POST", "/v1/upload?parentId=" + OutsideID + "&name=x.txt", "from outside", 201);
  Server.ClearRequestLog();
  EXPECT_NOTHING_TO_DO(RunProfile(Down));
  EXPECT_LE(Server.RequestLines().size(), 5u) << Requests();
  // A file changed, one added in a new folder, one deleted for good, one
  // trashed, one renamed, one moved; a folder renamed, one moved, one trashed.
  Expect("POST", "/v1/upload?overwrite=true&parentId=" + Base + "&name=a.txt", "alpha, again", 200);
  Expect("POST", "/v1/items/" + Base + "/children", R"({"name":"fresh","kind":"folder"})", 201);
  Expect("POST", "/v1/upload?parentId=" + Id("fresh") + "&name=new.txt", "new in fresh", 201);
  Expect("DELETE", "/v1/items/" + Id("many/f1") + "?permanent=true", "", 204);
  Expect("DELETE", "/v1/items/" + Id("many/f2"), "", 204);
  Expect("PATCH", "/v1/items/" + Id("many/f3"), R"({"name":"f3 renamed"})", 200);
  Expect("PATCH", "/v1/items/" + Id("many/f4"), "{\"parentId\":\"" + Id("target") + "\"}", 200);
  Expect("PATCH", "/v1/items/" + Id("old dir"), R"({"name":"new dir"})", 200);
  Expect("PATCH", "/v1/items/" + Id("sub dir/deeper"),
         "{\"parentId\":\"" + Id("target") + "\",\"name\":\"deeper moved\"}", 200);
  Expect("DELETE", "/v1/items/" + Id("goes"), "", 204);
  Expect("PATCH", "/v1/items/" + OutsideID, "{\"parentId\":\"" + Base + "\"}", 200);

  Server.ClearRequestLog();
  const TAppRun Second = RunProfile(Down);
  EXPECT_EQ(Second.Exit, ecSuccess) << Second.Output << LogsText();
  EXPECT_EQ(Differences(Dir + "/back"), "") << Second.Output << LogsText() << Requests();
  EXPECT_EQ(ReadFileText(Dir + "/back/a.txt"), "alpha, again");
  EXPECT_EQ(ReadFileText(Dir + "/back/target/deeper moved/big.bin").size(), 300000u);
  EXPECT_FALSE(std::filesystem::exists(Dir + "/back/goes"));
  EXPECT_EQ(ReadFileText(Dir + "/back/Outside/x.txt"), "from outside");
  // Only the drive, the feed and the bytes of the new and changed files;
  // the folders read are the one moved in from outside (its contents are
  // in no change) and the moved folder's old parent, which the engine
  // reads afresh to see the folder gone before it moves it here.
  std::string Other;
  for (const std::string& L : Server.RequestLines()) {
    const bool Content =
        L.rfind("GET /v1/items/", 0) == 0 && L.find("/content ") != std::string::npos;
    // The base folder's lookup is part of the drive's information.
    if (L.rfind("GET /v1/drive ", 0) != 0 && L.rfind("GET /v1/lookup ", 0) != 0 &&
        L.rfind("GET /v1/changes", 0) != 0 && !Content &&
        L.rfind("GET /v1/items/" + OldParent + "/children ", 0) != 0 &&
        L.rfind("GET /v1/items/" + OutsideID + "/children ", 0) != 0)
      Other += L + "\n";
  }
  EXPECT_EQ(Other, "") << Requests();

  // And the run after that is quiet again.
  Server.ClearRequestLog();
  EXPECT_NOTHING_TO_DO(RunProfile(Down));
  EXPECT_LE(Server.RequestLines().size(), 5u) << Requests();
}

// The cache database is opened as the profile opens its databases: while
// another job holds it the run waits, and then takes the feed from where
// the file stands; a held file never reads as empty.
TEST_F(CloudRuns, ACacheDatabaseHeldByAnotherJobIsWaitedFor_Slow) {
  const time_t T = time(nullptr) - 86400;
  MakeTree(Dir + "/local", T);
  const std::string Up = Unique("cloud up");
  AddUp(Up);
  ASSERT_EQ(RunProfile(Up).Exit, ecSuccess) << LogsText();
  const std::string Down = Unique("cloud down");
  AddDown(Down);
  ASSERT_EQ(RunProfile(Down).Exit, ecSuccess) << LogsText();
  std::string File;
  for (const auto& E : std::filesystem::directory_iterator(Dir + "/db"))
    if (E.path().filename().string().rfind("TestCloud_Cache_", 0) == 0) File = E.path().string();
  ASSERT_NE(File, "");

  // Another job holds the file for a few seconds, as its exclusive open
  // holds it: by the lock of the database's mutex file.
  const std::string Lock =
      tSQLSyncDatabase::MutexLockFile(tSQLSyncDatabase::NormalisedDatabasePath(UTF8Decode(File)));
  const int Fd = open(Lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(Fd, 0) << Lock;
  ASSERT_EQ(flock(Fd, LOCK_EX | LOCK_NB), 0) << Lock;
  std::thread Release([Fd] {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    close(Fd);
  });
  Server.ClearRequestLog();
  const TAppRun Waited = RunProfile(Down);
  Release.join();
  EXPECT_EQ(Waited.Exit, ecSuccess) << Waited.Output << LogsText();
  EXPECT_NE(Waited.Output.find("Summary: 0 files copied, 0 deleted"), std::string::npos)
      << Waited.Output;
  // The tree came from the file and the feed, not from a new listing.
  EXPECT_LE(Server.RequestLines().size(), 5u) << Requests();
  EXPECT_EQ(Differences(Dir + "/back"), "");

  // A stop ends the wait: the run ends at once and not as a success.
  const int Again = open(Lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(Again, 0) << Lock;
  ASSERT_EQ(flock(Again, LOCK_EX | LOCK_NB), 0) << Lock;
  TStartedApp App({"/INI=" + Ini, "/RUN=" + Down}, Home, Dir);
  const bool Waiting = App.ReadUntil(
      [&] { return App.Output.find("Waiting for Shared Cloud DB") != std::string::npos; },
      std::chrono::seconds(60));
  EXPECT_TRUE(Waiting) << App.Output;
  const auto Stopped = std::chrono::steady_clock::now();
  kill(App.Pid, SIGTERM);
  const int Exit = App.Wait(std::chrono::seconds(30));
  close(Again);
  ASSERT_NE(Exit, -1) << "the run did not end: " << App.Output;
  EXPECT_NE(Exit, ecSuccess) << App.Output;
  EXPECT_LT(std::chrono::steady_clock::now() - Stopped, std::chrono::seconds(5)) << App.Output;
}

// Protocol logging as a user switches it on ("/LOGFTP", or bit 6 of the
// program setting "Logging"): the connections' requests go to the worker
// threads' protocol logs in the program's temporary folder ("FTPLOG-"
// with the thread's name, or "IPLOG-" for a connection on a thread without
// one), owner-only, with no token in them, also across a refresh; switched
// off, no protocol log is made.
TEST_F(CloudRuns, ProtocolLogsOnlyWhenSwitchedOnOwnerOnlyAndWithoutSecrets_Slow) {
  const std::string Temp = Dir + "/tmp";
  TProgramTempFolder TempScope(Temp);
  const time_t T = time(nullptr) - 86400;
  Put(Dir + "/local/a.txt", "alpha", T);
  Put(Dir + "/local/sub/b.txt", "beta", T - 60);
  const std::string Up = Unique("cloud logs");
  AddUp(Up);
  // Every file the program left in its temporary folder, by name.
  auto TempFiles = [&] {
    std::map<std::string, std::string> M;
    std::error_code Ec;
    for (const auto& E : std::filesystem::directory_iterator(Temp, Ec))
      if (E.is_regular_file()) M[E.path().filename().string()] = E.path().string();
    return M;
  };
  auto ProtocolLogs = [&] {
    std::map<std::string, std::string> M;
    for (const auto& [Name, Path] : TempFiles())
      if (Name.rfind("IPLOG-", 0) == 0 || Name.rfind("FTPLOG-", 0) == 0) M[Name] = Path;
    return M;
  };
  const TAppRun Off = RunProfile(Up);
  ASSERT_EQ(Off.Exit, ecSuccess) << Off.Output << LogsText();
  EXPECT_EQ(Off.Output.find("Loading tokens"), std::string::npos) << Off.Output;
  EXPECT_EQ(Off.Output.find("EDBException"), std::string::npos) << Off.Output;
  {
    const std::string L = LogsText();
    size_t N = 0;
    for (size_t At = 0; (At = L.find("Loading tokens for cloud ID", At)) != std::string::npos; ++At)
      ++N;
    EXPECT_LE(N, 1u) << L;
  }
  EXPECT_TRUE(ProtocolLogs().empty()) << Off.Output;
  Put(Dir + "/local/c.txt", "gamma", T - 120);

  const std::string Tok = Server.IssueTokens();
  const std::string Access = peers::FakeJsonString(Tok, "access_token"),
                    Refresh = peers::FakeJsonString(Tok, "refresh_token");
  StoreTokens(Access, Refresh);
  // The first request meets an expired token: the run refreshes it.
  ASSERT_TRUE(Server.AddFaults("[{\"path\":\"/v1/\",\"count\":1,\"fault\":\"expire\"}]"));
  auto Check = [&](const TAppRun& R, const char* How) {
    ASSERT_EQ(R.Exit, ecSuccess) << How << R.Output << LogsText();
    std::string Names;
    for (const auto& [Name, Path] : TempFiles())
      Names += Name + "\n";
    ASSERT_FALSE(ProtocolLogs().empty()) << How << "in the temporary folder:\n"
                                         << Names << R.Output;
    std::string All;
    for (const auto& [Name, Path] : TempFiles()) {
      struct stat St {};
      ASSERT_EQ(lstat(Path.c_str(), &St), 0) << Path;
      EXPECT_EQ(St.st_mode & 07777, 0600u) << How << Name;
      All += ReadFileText(Path);
    }
    for (const char* Request : {"HTTPS GET: http://127.0.0.1:", "/v1/drive", "/v1/upload?"})
      EXPECT_NE(All.find(Request), std::string::npos) << How << Request << "\n" << All;
    EXPECT_EQ(All.find(Access), std::string::npos) << How << "the access token is in the log";
    EXPECT_EQ(All.find(Refresh), std::string::npos) << How << "the refresh token is in the log";
    EXPECT_EQ(All.find("Bearer "), std::string::npos) << How << All;
  };
  Check(Run({"/INI=" + Ini, "/RUN=" + Up, "/LOGFTP"}), "/LOGFTP: ");
  EXPECT_GT(Server.CountRequests("", "/v1/", "401"), 0) << Requests();
  EXPECT_EQ(Differences(Dir + "/local"), "");
  for (const auto& [Name, Path] : TempFiles())
    std::filesystem::remove(Path);

  // The program setting: the logging code with bit 6 (3 + 64).
  std::string Text = ReadFileText(Ini);
  Text.insert(Text.find("[Main]\r\n") + 8, "Logging=67\r\n");
  WriteFileText(Ini, Text);
  Put(Dir + "/local/d.txt", "delta", T - 180);
  Check(RunProfile(Up), "Logging=67: ");
  EXPECT_EQ(Differences(Dir + "/local"), "");
}

// Names with a backslash on the service, held by the cache database as
// themselves: the engine names each as one it cannot carry, in the first
// run from the listing and in the next from the cache and the feed (never
// a silent success), and every other file arrives, "%" in a name too; the
// cache is used, not rebuilt, for them.
TEST_F(CloudRuns, BackslashNamesAreHeldByTheCacheDatabaseAndNamedEveryRun_Slow) {
  const time_t T = time(nullptr) - 86400;
  Put(Dir + "/local/a.txt", "alpha", T);
  Put(Dir + "/local/sub/b.txt", "beta", T - 60);
  const std::string Up = Unique("cloud bs up");
  AddUp(Up);
  ASSERT_EQ(RunProfile(Up).Exit, ecSuccess) << LogsText() << Requests();
  auto Upload = [&](const std::string& Parent, const std::string& EncodedName,
                    const std::string& Bytes) {
    const std::string ID = peers::FakeJsonString(
        Server.Request("GET", "/v1/lookup?path=" + Parent, "", Bearer).Body, "id");
    const auto R =
        Server.Request("POST", "/v1/upload?parentId=" + ID + "&name=" + EncodedName, Bytes, Bearer);
    ASSERT_EQ(R.Status, 201) << R.Body;
  };
  Upload("/Base", "a%5Cb", "a backslash");
  Upload("/Base/sub", "x%5Cy.txt", "deeper");
  // Names that an escape of the backslash could be taken for.
  Upload("/Base", "a%255Cb", "a percent sign");
  Upload("/Base", "c%25", "a percent at the end");
  const std::string Down = Unique("cloud bs down");
  AddDown(Down);
  const std::string Unsynced = "only on the service: a\\b\nonly on the service: sub/x\\y.txt\n";
  for (int Run = 1; Run <= 2; ++Run) {
    Server.ClearRequestLog();
    const TAppRun R = RunProfile(Down);
    EXPECT_NE(R.Exit, ecSuccess) << "run " << Run << R.Output;
    for (const char* Named : {"a\\b: a name with a backslash cannot be synchronised",
                              "x\\y.txt: a name with a backslash cannot be synchronised"})
      EXPECT_NE(R.Output.find(Named), std::string::npos) << "run " << Run << R.Output;
    EXPECT_EQ(R.Output.find("cache database cannot hold"), std::string::npos) << R.Output;
    EXPECT_EQ(R.Output.find("EDBException"), std::string::npos) << R.Output;
    // Each name the run could not carry is an error of its own.
    EXPECT_NE(R.Output.find(" 0 deleted, "), std::string::npos) << R.Output;
    EXPECT_NE(R.Output.find(", 2 errors, "), std::string::npos) << R.Output;
    EXPECT_EQ(Differences(Dir + "/back"), Unsynced) << "run " << Run << R.Output << LogsText();
    EXPECT_EQ(ReadFileText(Dir + "/back/a%5Cb"), "a percent sign");
    EXPECT_EQ(ReadFileText(Dir + "/back/c%"), "a percent at the end");
    if (Run == 2) {
      // From the cache and one feed call: no folder listed again.
      EXPECT_EQ(Server.CountRequests("GET", "/v1/changes"), 1) << Requests();
      EXPECT_EQ(Server.CountRequests("GET", "/v1/items/"), 0) << Requests();
      EXPECT_LE(Server.RequestLines().size(), 5u) << Requests();
    }
  }
  // One that comes from the feed is named too, never passed over.
  Upload("/Base/sub", "new%5Cone", "from the feed");
  const TAppRun Third = RunProfile(Down);
  EXPECT_NE(Third.Exit, ecSuccess) << Third.Output;
  EXPECT_NE(Third.Output.find("new\\one: a name with a backslash cannot be synchronised"),
            std::string::npos)
      << Third.Output << LogsText();
}

// A "/" in a cloud name shows locally as "\u2215": beside an item really named
// so, the two would be one local name. The listing names both and fails,
// so that the run is not a success and neither is lost, merged or taken
// for the other, and nothing is deleted; with the real one gone, the other
// arrives under the look-alike name.
TEST_F(CloudRuns, TwoCloudNamesThatShowAsOneLocalNameFailTheRunByName_Slow) {
  ASSERT_EQ(Server.Control("POST", "names", "{\"slash\":true}").Status, 200);
  const std::string Slash = "a\xe2\x88\x95"
                            "b"; // a, U+2215, b
  auto Id = [&](const std::string& Path) {
    return peers::FakeJsonString(Server.Request("GET", "/v1/lookup?path=" + Path, "", Bearer).Body,
                                 "id");
  };
  const auto Sub = Server.Request("POST", "/v1/items/" + Id("/Base") + "/children",
                                  R"({"name":"sub","kind":"folder"})", Bearer);
  ASSERT_EQ(Sub.Status, 201) << Sub.Body;
  const std::string SubID = peers::FakeJsonString(Sub.Body, "id");
  auto Upload = [&](const std::string& Parent, const std::string& Encoded, const std::string& B) {
    const auto R =
        Server.Request("POST", "/v1/upload?parentId=" + Parent + "&name=" + Encoded, B, Bearer);
    EXPECT_EQ(R.Status, 201) << R.Body;
    return peers::FakeJsonString(R.Body, "id");
  };
  Upload(SubID, "a%2Fb", "a slash in the name");
  const std::string RealID = Upload(SubID, "a%E2%88%95b", "a division slash");
  Upload(SubID, "keep.txt", "kept");
  Upload(Id("/Base"), "top.txt", "top");
  const time_t T = time(nullptr) - 86400;
  Put(Dir + "/back/sub/only here.txt", "only on this side", T);
  const std::string Down = Unique("cloud slash down");
  // Without a second pass over the file list: the run ends with the fault.
  AddDown(Down, {"RetryFileList=No"});
  const TAppRun Failed = RunProfile(Down);
  EXPECT_NE(Failed.Exit, ecSuccess) << Failed.Output;
  const std::string Said =
      "\"a/b\" and \"" + Slash + "\" would both show here as \"" + Slash + "\"";
  const std::string SaidOther =
      "\"" + Slash + "\" and \"a/b\" would both show here as \"" + Slash + "\"";
  EXPECT_TRUE(Failed.Output.find(Said) != std::string::npos ||
              Failed.Output.find(SaidOther) != std::string::npos)
      << Failed.Output << LogsText();
  EXPECT_EQ(ReadFileText(Dir + "/back/sub/only here.txt"), "only on this side")
      << "the run deleted a file";
  EXPECT_FALSE(std::filesystem::exists(Dir + "/back/sub/" + Slash)) << "one was taken for both";

  // The real one gone: the other arrives under the look-alike name.
  ASSERT_EQ(Server.Request("DELETE", "/v1/items/" + RealID + "?permanent=true", "", Bearer).Status,
            204);
  const TAppRun Again = RunProfile(Down);
  EXPECT_EQ(Again.Exit, ecSuccess) << Again.Output << LogsText();
  EXPECT_EQ(ReadFileText(Dir + "/back/sub/" + Slash), "a slash in the name") << Again.Output;
  EXPECT_EQ(ReadFileText(Dir + "/back/sub/keep.txt"), "kept");
  EXPECT_EQ(ReadFileText(Dir + "/back/top.txt"), "top");
}

} // namespace
