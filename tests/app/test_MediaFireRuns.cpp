// Whole runs of profiles whose side is a MediaFire folder on the MediaFire
// test server, made with ADD and run with "/RUN=" as users run them: every
// file is compared with the server's by path, bytes, size, SHA-256 and the
// time the service keeps (when the file reached it, and kept when another
// client replaces the bytes: two-way runs tell such a replacement by its
// hash); a 20 MiB file, names with blanks and letters beyond ASCII; a name the service refuses
// fails the run by name and stays here; a failed listing deletes nothing; a download whose bytes do
// not match keeps the old copy; a session the service forgets mid-run is opened anew once; a stop
// or a service that never finishes an upload leaves the name as it was, and a file and a folder
// never come to stand under one name.
#include <signal.h>
#include <sys/stat.h>

#include <openssl/evp.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "Base64.h"
#include "CloudRunSupport.h"
#include "FtpRunSupport.h"
#include "QVIniFiles.h"
#include "QVJSON.h"
#include "QVUtilsSettings.h"
#include "TestLabels.h"
#include "peers/FakeCloudServers.h"

namespace mediafire_runs {

using namespace ftp_runs;
using namespace cloud_runs;

constexpr const char* kPassword = "run pass-1";
constexpr const char* kAPIKey = "run-api-key-7";

struct TServed {
  std::string Type, Sha256;
  int64_t Size = 0;
  int64_t CreatedS = 0;
};

std::string Sha256Hex(const std::string& Bytes) {
  return DigestHex(Bytes, EVP_sha256());
}

int64_t SecondsOfUTC(const std::string& T) {
  tm Tm{};
  if (std::sscanf(T.c_str(), "%d-%d-%dT%d:%d:%dZ", &Tm.tm_year, &Tm.tm_mon, &Tm.tm_mday,
                  &Tm.tm_hour, &Tm.tm_min, &Tm.tm_sec) < 6)
    return -1;
  Tm.tm_year -= 1900;
  Tm.tm_mon -= 1;
  return int64_t(timegm(&Tm));
}

// A poll's answer while the service still works on an upload.
const std::string kPollPending =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><response><action>upload/poll_upload</action>"
    "<doupload><result>0</result><status>5</status><description>Transfer in progress"
    "</description><fileerror></fileerror></doupload><result>Success</result>"
    "<current_api_version>1.4</current_api_version></response>";

// The fault rule of Count polls (-1: all) answered "in progress".
std::string PendingPolls(int Count) {
  return "{\"method\":\"GET\",\"path\":\"/api/1.4/upload/poll_upload.php\",\"count\":" +
         std::to_string(Count) + ",\"fault\":\"reply\",\"body\":" + JsonQuoted(kPollPending) + "}";
}

class MediaFireRuns : public CloudRunTest<peers::TFakeMediaFireServer> {
protected:
  void SetUp() override {
    RemoteRunTest::SetUp();
    Server.Password = kPassword;
    Server.APIKey = kAPIKey;
    ASSERT_NO_FATAL_FAILURE(StartService());
    QVUseIniWrite = new TQVIniFile(UTF8Decode(Ini));
    QVUseIniRead = nullptr;
    WriteSettingAnsi("MediaFireAPIURL", Server.Origin(), u"Main");
    WriteSettingAnsi("MediaFireAppID", Server.AppID, u"Main");
    WriteSettingAnsi("MediaFireAPIKey", kAPIKey, u"Main");
    DoneQVUtilsSettings();
    ASSERT_EQ(Server.Seed("Base", "", true), 200);
  }
  // The account as user and password, the service as
  // server, the base folder as path.
  std::string Url() const override {
    return std::string("ext://tester@example.com:") + kPassword + "@MediaFire/Base/";
  }
  std::string Settings(const char* Side) const override {
    return std::string("/") + Side + "FTPSettings=Ext:\"ExtProt=MediaFire\"";
  }
  std::map<std::string, TServed> Items() {
    std::map<std::string, TServed> Out;
    ForEachServed(u"path", [&](TJSONObject* E, const std::string& Rel) {
      TServed X;
      X.Type = JsonStr(E, u"type");
      X.Sha256 = JsonStr(E, u"sha256");
      X.Size = JsonInt(E, u"size");
      X.CreatedS = SecondsOfUTC(JsonStr(E, u"created_utc"));
      Out[Rel] = X;
    });
    return Out;
  }
  // What differs between the folder At and the server's files: bytes,
  // size, SHA-256; with From/To, the service's time of each file lies in
  // that span (a file it received in a run); otherwise the local time is
  // the service's.
  std::string Differences(const std::string& At, int64_t From = 0, int64_t To = 0) {
    return SideDifferences(
        At, Items(), [](const TServed& X) { return X.Type == "folder"; },
        [&](const std::string& Rel, const TServed& X, const std::string& Bytes,
            const struct stat& St) {
          std::string D;
          if (X.Size != int64_t(Bytes.size())) D += "size differs: " + Rel + "\n";
          if (X.Sha256 != Sha256Hex(Bytes)) D += "bytes differ: " + Rel + "\n";
          if (From != 0 && (X.CreatedS < From || X.CreatedS > To))
            D += "service time out of the run: " + Rel + "\n";
          if (From == 0 && X.CreatedS != int64_t(St.st_mtim.tv_sec))
            D += TimeDiffers(Rel, X.CreatedS, St.st_mtim.tv_sec);
          return D;
        });
  }
  void MakeTree(const std::string& At, time_t T) {
    Put(At + "/a.txt", "alpha", T - 60, 250000000);
    Put(At + "/empty", "", T - 120);
    Put(At + "/sub dir/#hash", "hash in a sub folder", T - 180);
    Put(At + "/sub dir/deeper/big.bin", RandomBytes(300000, 5), T - 86400);
    Put(At + "/sub dir/deeper/Grüße 日本.txt", "utf-8", T - 240);
    Put(At + "/ leading and trailing blank .txt", "blanks", T - 300);
  }
  // Runs the profile Up until the service, its polls answering "in
  // progress", has had two of them, then stops it; the service is done as
  // the stop comes. The run ends within seconds, not as a success.
  void StopWhileTheServiceFinishes(const std::string& Up) {
    ASSERT_TRUE(Server.AddFaults("[" + PendingPolls(-1) + "]"));
    Server.ClearRequestLog();
    TStartedApp App({"/INI=" + Ini, "/RUN=" + Up}, Home, Dir);
    bool Polling = false;
    for (int I = 0; I < 600 && !Polling; ++I) {
      Polling = Server.CountRequests("GET", "/api/1.4/upload/poll_upload.php") >= 2;
      if (!Polling) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(Polling) << Requests() << App.Output;
    const auto Stopped = std::chrono::steady_clock::now();
    kill(App.Pid, SIGTERM);
    ASSERT_TRUE(Server.ClearFaults());
    const int Exit = App.Wait(std::chrono::seconds(120));
    const auto Took = std::chrono::steady_clock::now() - Stopped;
    EXPECT_NE(Exit, ecSuccess) << App.Output;
    EXPECT_LT(Took, std::chrono::seconds(10)) << App.Output << LogsText();
  }
  // After an upload and an edit here that went up by the hash kept, the
  // kept hashes are removed (Damaged: overwritten with other bytes); then
  // an edit here and another client's bytes of its size there: a conflict,
  // each side keeps its own.
  void ExpectKeptHashesLostDecideAsWithout(bool Damaged) {
    const std::string Both = UploadThenChange({{"x.txt", "original", "edited", nullptr}});
    const TAppRun Up = RunProfile(Both);
    ASSERT_EQ(Up.Exit, ecSuccess) << Up.Output << LogsText();
    ASSERT_EQ(HeldThere("x.txt"), "edited");
    std::set<std::filesystem::path> Kept;
    for (const std::string& Under : {Dir, Home})
      for (const auto& F : std::filesystem::recursive_directory_iterator(Under))
        if (F.path().filename().string().rfind("KeptHashes_Cache_", 0) == 0) Kept.insert(F.path());
    ASSERT_FALSE(Kept.empty()) << LogsText();
    for (const auto& F : Kept) {
      if (Damaged)
        Put(F.string(), RandomBytes(std::filesystem::file_size(F), 3), time(nullptr));
      else
        std::filesystem::remove(F);
    }
    sleep(1);
    Put(Dir + "/local/x.txt", "EDITED", time(nullptr));
    ReplaceThere("x.txt", "THEIRS");
    ExpectAConflictInEveryRun(Both, "x.txt", "EDITED", "THEIRS");
  }
  void ReplaceThere(const std::string& Rel, const std::string& Bytes) override {
    ASSERT_EQ(Server.Control("PUT", "file?path=/Base/" + BlanksEscaped(Rel), Bytes).Status, 200)
        << Rel;
  }
  std::string HeldThere(const std::string& Rel) override {
    return Server.Control("GET", "content?path=/Base/" + BlanksEscaped(Rel)).Body;
  }
  // The password, the API key or a session token the run wrote on the
  // console or into a log.
  std::string Secrets(const std::string& Output) {
    std::vector<std::string> All = Server.SessionTokens();
    EXPECT_FALSE(All.empty());
    All.push_back(kPassword);
    All.push_back(kAPIKey);
    const std::string Logs = LogsText();
    std::string Found;
    for (const std::string& S : All)
      if (Output.find(S) != std::string::npos || Logs.find(S) != std::string::npos)
        Found += S + " ";
    return Found;
  }
};

QV_DATABASE_SUITE(MediaFireRuns);

// An upload stored whose reply was lost: the retry meets the file the
// first attempt stored, takes it, and leaves no second copy.
TEST_F(MediaFireRuns, ALostUploadReplyIsNoConflict_Slow) {
  ExpectALostUploadReplyIsNoConflict("POST", "/api/1.4/upload/simple.php", [&] {
    return Server.Control("GET", "content?path=/Base/x.txt").Body;
  });
  const int64_t Now = time(nullptr);
  EXPECT_EQ(Differences(Dir + "/local", Now - 600, Now + 600), "") << Requests();
}

// Another client's file stored under the name while the upload waited is
// not taken for this upload's, nor called a name in other letter case.
TEST_F(MediaFireRuns, AnotherClientsFileStoredDuringTheRunIsNotReplaced_Slow) {
  ExpectAnotherClientsNewFileIsNotReplaced(
      "POST", "/api/1.4/upload/simple.php",
      [&](const std::string& Bytes) {
        ASSERT_EQ(Server.Control("PUT", "file?path=/Base/x.txt", Bytes).Status, 200);
      },
      [&] { return Server.Control("GET", "content?path=/Base/x.txt").Body; },
      "another file of that name (other bytes) is there");
}

// A file the mirror replaces that another client replaced after the
// listing keeps the other's content: the run's upload takes the listed
// version's place only while the service still holds that version, and
// the file fails by name.
TEST_F(MediaFireRuns, AListedFileAnotherClientReplacesDuringTheRunIsNotReplaced_Slow) {
  const std::string Up = Unique("their replacement");
  AddUp(Up);
  Put(Dir + "/local/x.txt", "listed", time(nullptr) - 120);
  const TAppRun First = RunProfile(Up);
  ASSERT_EQ(First.Exit, ecSuccess) << First.Output << LogsText();
  // Newer than the service's time of the listed copy.
  Put(Dir + "/local/x.txt", "ours", time(nullptr) + 3600);
  std::unique_ptr<TStartedApp> App;
  ASSERT_NO_FATAL_FAILURE(StartPastA429(App, Up, "POST", "/api/1.4/upload/simple.php", 3));
  ASSERT_EQ(Server.Control("PUT", "file?path=/Base/x.txt", "theirs").Status, 200);
  const int Exit = App->Wait(std::chrono::seconds(120));
  EXPECT_NE(Exit, ecSuccess) << App->Output << LogsText();
  EXPECT_NE((App->Output + LogsText())
                .find("MediaFire holds another version of x.txt than the one this run listed"),
            std::string::npos)
      << App->Output << LogsText();
  EXPECT_EQ(Server.Control("GET", "content?path=/Base/x.txt").Body, "theirs") << Requests();
  EXPECT_EQ(ReadFileText(Dir + "/local/x.txt"), "ours");
  // Nothing of the upload stays beside it.
  int Files = 0;
  for (const auto& [Rel, X] : Items())
    if (X.Type != "folder") ++Files;
  EXPECT_EQ(Files, 1) << Requests();
}

TEST_F(MediaFireRuns, MirrorUpAndDownKeepEveryFile_Slow) {
  const time_t T = time(nullptr) - 86400;
  MakeTree(Dir + "/local", T);
  Put(Dir + "/local/large.bin", RandomBytes(20 * 1048576, 9), T - 400);
  const std::string Up = Unique("mediafire up");
  AddUp(Up);
  const int64_t From = time(nullptr);
  const TAppRun First = RunProfile(Up);
  const int64_t To = time(nullptr);
  ASSERT_EQ(First.Exit, ecSuccess) << First.Output << LogsText() << Requests();
  EXPECT_EQ(Differences(Dir + "/local", From, To), "") << First.Output << LogsText();
  EXPECT_EQ(Items().size(), 9u) << Requests();
  EXPECT_EQ(Secrets(First.Output), "");
  // A session that has just answered is not tested again before each step.
  EXPECT_LE(Server.CountRequests("GET", "/api/1.4/user/get_info.php"), 2) << Requests();
  // Nothing changed: nothing to do, and nothing is sent.
  Server.ClearRequestLog();
  EXPECT_NOTHING_TO_DO(RunProfile(Up));
  EXPECT_EQ(Server.CountRequests("POST", ""), 0) << Requests();
  EXPECT_EQ(Server.CountRequests("GET", "/api/1.4/file/delete.php"), 0) << Requests();

  // A file changed after it went up goes up again in place, a removed one
  // goes. (The service's time of a file is when it got there.)
  sleep(2);
  Put(Dir + "/local/a.txt", "alpha, changed and longer", time(nullptr));
  std::filesystem::remove(Dir + "/local/sub dir/#hash");
  const TAppRun Again = RunProfile(Up);
  EXPECT_EQ(Again.Exit, ecSuccess) << Again.Output << LogsText();
  EXPECT_EQ(Differences(Dir + "/local", From, time(nullptr)), "") << Again.Output << LogsText();

  // Down into an empty folder: the same files and bytes, with the times the
  // service keeps.
  const std::string Down = Unique("mediafire down");
  AddDown(Down);
  const TAppRun Back = RunProfile(Down);
  EXPECT_EQ(Back.Exit, ecSuccess) << Back.Output << LogsText();
  EXPECT_EQ(Differences(Dir + "/back"), "") << Back.Output << LogsText();
  EXPECT_NOTHING_TO_DO(RunProfile(Down));
}

TEST_F(MediaFireRuns, TwoWayBringsEachSidesNewFileToTheOther_Slow) {
  const time_t T = time(nullptr) - 86400;
  MakeTree(Dir + "/local", T);
  const std::string Both = Unique("mediafire both");
  const TAppRun M = Add(Both, {"/MODE=RAVELMARK", "/LEFT=" + Dir + "/local/",
                               "/RIGHT=" + Side(Url()), Settings("Right"), "L2R", "R2L"});
  ASSERT_EQ(M.Exit, ecSuccess) << M.Output;
  const TAppRun One = RunProfile(Both);
  ASSERT_EQ(One.Exit, ecSuccess) << One.Output << LogsText();
  Put(Dir + "/local/new left.txt", "from the left", time(nullptr) - 20);
  ASSERT_EQ(Server.Seed("Base/from cloud ü.txt", Base64Encode(std::string("from the service"))),
            200);
  const TAppRun Two = RunProfile(Both);
  EXPECT_EQ(Two.Exit, ecSuccess) << Two.Output << LogsText();
  EXPECT_EQ(ReadFileText(Dir + "/local/from cloud ü.txt"), "from the service") << Two.Output;
  EXPECT_EQ(Items().count("new left.txt"), 1u) << Two.Output;
  const auto Got = Items();
  EXPECT_EQ(Got.at("new left.txt").Sha256, Sha256Hex("from the left"));
  EXPECT_EQ(Got.at("a.txt").Sha256, Sha256Hex("alpha"));
  EXPECT_NOTHING_TO_DO(RunProfile(Both));
}

// The service keeps a file's time when another client replaces its bytes,
// so a replacement of the same size shows in its hash alone: a two-way run
// brings it down, whether the file came down or went up before, while an
// edit here still goes up alone and an unchanged file stays.
TEST_F(MediaFireRuns, ASameSizeReplacementThereComesDownInTwoWayRuns_Slow) {
  const time_t T = time(nullptr) - 5000;
  ASSERT_EQ(Server.Seed("Base/came-down.txt", Base64Encode(std::string("original"))), 200);
  ASSERT_EQ(Server.Seed("Base/edited-here.txt", Base64Encode(std::string("first"))), 200);
  char Iso[32];
  const time_t Old = T - 600;
  tm Utc{};
  std::strftime(Iso, sizeof Iso, "%Y-%m-%dT%H:%M:%SZ", gmtime_r(&Old, &Utc));
  for (const char* Rel : {"came-down.txt", "edited-here.txt"})
    ASSERT_EQ(
        Server.Control("POST", std::string("touch?path=/Base/") + Rel + "&modified=" + Iso).Status,
        200);
  Put(Dir + "/local/went-up.txt", "original", T);
  Put(Dir + "/local/kept.txt", "as it was", T);
  const std::string Both = Unique("mediafire replaced");
  ASSERT_NO_FATAL_FAILURE(AddBoth(Both));
  const TAppRun First = RunProfile(Both);
  ASSERT_EQ(First.Exit, ecSuccess) << First.Output << LogsText();
  EXPECT_NOTHING_TO_DO(RunProfile(Both));

  const struct {
    const char* Rel;
    const char* Now;
  } Rows[] = {{"came-down.txt", "REPLACED"},
              {"went-up.txt", "REPLACED"},
              {"edited-here.txt", "edited and longer"},
              {"kept.txt", "as it was"}};
  sleep(1);
  ReplaceThere("came-down.txt", "REPLACED");
  ReplaceThere("went-up.txt", "REPLACED");
  Put(Dir + "/local/edited-here.txt", "edited and longer", time(nullptr));
  // The replacements kept the service's times and sizes.
  const auto Got = Items();
  EXPECT_EQ(Got.at("came-down.txt").CreatedS, int64_t(Old));
  EXPECT_EQ(Got.at("came-down.txt").Size, 8);
  const TAppRun Second = RunProfile(Both);
  EXPECT_EQ(Second.Exit, ecSuccess) << Second.Output << LogsText();
  for (const auto& Row : Rows) {
    SCOPED_TRACE(Row.Rel);
    EXPECT_EQ(ReadFileText(Dir + "/local/" + Row.Rel), Row.Now) << Second.Output << LogsText();
    EXPECT_EQ(HeldThere(Row.Rel), Row.Now) << Second.Output << LogsText();
  }
  EXPECT_NOTHING_TO_DO(RunProfile(Both));
}

// After an upload, an edit here and another client's bytes there of the
// upload's size (the service's time stays the upload's): a conflict in
// every run, and each side keeps its own bytes.
TEST_F(MediaFireRuns, ChangesOnBothSidesAfterAnUploadConflict_Slow) {
  ExpectChangesOnBothSidesAfterAnUploadConflict();
}

// The same, both of one size: the first conflict compares the copies, so
// the bytes there come down for the comparison alone; the next run still
// holds the conflict, never the edit over the other's bytes.
TEST_F(MediaFireRuns, SameSizeChangesOnBothSidesAfterAnUploadConflictInEveryRun_Slow) {
  const std::string Both = UploadThenChange({{"both.txt", "original", "edited", nullptr}});
  // The service keeps the first upload's time: well before the next run
  // reads it, so that time proves the record.
  sleep(3);
  const TAppRun Up = RunProfile(Both);
  ASSERT_EQ(Up.Exit, ecSuccess) << Up.Output << LogsText();
  ASSERT_EQ(HeldThere("both.txt"), "edited");
  sleep(1);
  Put(Dir + "/local/both.txt", "EDITED", time(nullptr));
  ReplaceThere("both.txt", "THEIRS");
  ExpectAConflictInEveryRun(Both, "both.txt", "EDITED", "THEIRS");
}

// The hash of an upload the service confirmed is kept: an edit here after
// it goes up, no conflict, and another client's bytes of its size there
// come down.
TEST_F(MediaFireRuns, ChangesAfterAnUploadSettle_Slow) {
  ExpectChangesAfterAnUploadSettle();
}

// A file that came down, then replaced there by another client (the same
// size, the service's time kept) and edited here: a conflict in every run,
// never the edit over the other's bytes.
TEST_F(MediaFireRuns, AReplacementThereAndAnEditHereAfterADownloadConflict_Slow) {
  ASSERT_EQ(Server.Seed("Base/doc.txt", Base64Encode(std::string("original"))), 200);
  // Stored there well before the runs: its time proves the copy.
  char Iso[32];
  const time_t Old = time(nullptr) - 5600;
  tm Utc{};
  std::strftime(Iso, sizeof Iso, "%Y-%m-%dT%H:%M:%SZ", gmtime_r(&Old, &Utc));
  ASSERT_EQ(Server.Control("POST", std::string("touch?path=/Base/doc.txt&modified=") + Iso).Status,
            200);
  const std::string Both = Unique("mediafire came down");
  ASSERT_NO_FATAL_FAILURE(AddBoth(Both));
  const TAppRun First = RunProfile(Both);
  ASSERT_EQ(First.Exit, ecSuccess) << First.Output << LogsText();
  ASSERT_EQ(ReadFileText(Dir + "/local/doc.txt"), "original");
  sleep(1);
  ReplaceThere("doc.txt", "REPLACED");
  Put(Dir + "/local/doc.txt", "edited here", time(nullptr));
  ExpectAConflictInEveryRun(Both, "doc.txt", "edited here", "REPLACED");
}

// The kept hashes gone or damaged: the runs decide as without them, an
// edit here beside another client's bytes there is a conflict, never a
// copy over them.
TEST_F(MediaFireRuns, KeptHashesGoneDecideAsWithout_Slow) {
  ExpectKeptHashesLostDecideAsWithout(false);
}

TEST_F(MediaFireRuns, KeptHashesDamagedDecideAsWithout_Slow) {
  ExpectKeptHashesLostDecideAsWithout(true);
}

TEST_F(MediaFireRuns, ANameTheServiceRefusesFailsTheRunByNameAndStays_Slow) {
  const time_t T = time(nullptr) - 3600;
  Put(Dir + "/local/what?.txt", "question", T - 60);
  Put(Dir + "/local/fine.txt", "fine", T - 120);
  const std::string Up = Unique("mediafire refused");
  AddUp(Up);
  const TAppRun R = RunProfile(Up);
  EXPECT_NE(R.Exit, ecSuccess) << R.Output << LogsText();
  EXPECT_NE((R.Output + LogsText()).find("what?.txt"), std::string::npos) << R.Output;
  EXPECT_EQ(ReadFileText(Dir + "/local/what?.txt"), "question");
  const auto Got = Items();
  EXPECT_EQ(Got.count("fine.txt"), 1u) << Requests();
  EXPECT_EQ(Got.size(), 1u) << Requests();
}

TEST_F(MediaFireRuns, AListingThatFailsHalfWayFailsTheRunAndDeletesNothing_Slow) {
  const time_t T = time(nullptr) - 86400;
  MakeTree(Dir + "/local", T);
  const std::string Up = Unique("mediafire fails");
  AddUp(Up, {"RetryFileList=No"});
  const TAppRun First = RunProfile(Up);
  ASSERT_EQ(First.Exit, ecSuccess) << First.Output << LogsText();
  const auto Before = Items();
  std::filesystem::remove(Dir + "/local/a.txt");
  ASSERT_TRUE(
      Server.AddFaults("[{\"path\":\"/api/1.4/folder/get_content.php\",\"query\":"
                       "\"content_type=files\",\"skip\":1,\"count\":-1,\"fault\":\"500\"}]"));
  const TAppRun R = RunProfile(Up);
  EXPECT_NE(R.Exit, ecSuccess) << R.Output;
  EXPECT_EQ(Server.CountRequests("GET", "/api/1.4/file/delete.php"), 0) << Requests();
  EXPECT_EQ(Server.CountRequests("GET", "/api/1.4/folder/delete.php"), 0) << Requests();
  EXPECT_EQ(Items().size(), Before.size());
  ASSERT_TRUE(Server.ClearFaults());
  const TAppRun Again = RunProfile(Up);
  EXPECT_EQ(Again.Exit, ecSuccess) << Again.Output << LogsText();
  EXPECT_EQ(Items().count("a.txt"), 0u);
}

TEST_F(MediaFireRuns, ADownloadThatDoesNotMatchKeepsTheOldCopy_Slow) {
  ASSERT_EQ(Server.Seed("Base/doc.txt", Base64Encode(std::string("first version"))), 200);
  const std::string Down = Unique("mediafire hash");
  AddDown(Down);
  ASSERT_EQ(RunProfile(Down).Exit, ecSuccess) << LogsText();
  ASSERT_EQ(ReadFileText(Dir + "/back/doc.txt"), "first version");
  sleep(1);
  ASSERT_EQ(Server.Seed("Base/doc.txt", Base64Encode(std::string("second version"))), 200);
  for (const char* Mode : {"flip", "short"}) {
    ASSERT_EQ(Server
                  .Control("POST", "damage-download",
                           std::string("{\"path\":\"Base/doc.txt\",\"mode\":\"") + Mode + "\"}")
                  .Status,
              204);
    const TAppRun R = RunProfile(Down);
    EXPECT_NE(R.Exit, ecSuccess) << R.Output;
    EXPECT_NE((R.Output + LogsText()).find("doc.txt"), std::string::npos) << R.Output;
    EXPECT_EQ(ReadFileText(Dir + "/back/doc.txt"), "first version") << Mode;
  }
  ASSERT_EQ(
      Server.Control("POST", "damage-download", "{\"path\":\"Base/doc.txt\",\"mode\":\"none\"}")
          .Status,
      204);
  const TAppRun Again = RunProfile(Down);
  EXPECT_EQ(Again.Exit, ecSuccess) << Again.Output << LogsText();
  EXPECT_EQ(ReadFileText(Dir + "/back/doc.txt"), "second version");
}

TEST_F(MediaFireRuns, ASessionTheServiceForgetsMidRunIsOpenedAnewOnce_Slow) {
  const time_t T = time(nullptr) - 3600;
  const std::string Up = Unique("mediafire session");
  AddUp(Up);
  auto Files = [&](const std::string& Prefix) {
    for (int I = 0; I < 6; ++I)
      Put(Dir + "/local/" + Prefix + std::to_string(I) + ".txt", Prefix + std::to_string(I), T - I);
  };
  // The log-ins of a run of six uploads as it goes without a fault.
  Files("f");
  ASSERT_EQ(RunProfile(Up).Exit, ecSuccess) << LogsText();
  const int Plain = Server.Logins();
  // The session goes after the first upload of the next run: the service
  // answers 105; one new log-in, and the run goes on.
  Files("g");
  ASSERT_TRUE(Server.AddFaults("[{\"path\":\"/api/1.4/upload/simple.php\",\"skip\":1,"
                               "\"fault\":\"403\",\"reason\":\"105\",\"count\":1}]"));
  const TAppRun R = RunProfile(Up);
  EXPECT_EQ(R.Exit, ecSuccess) << R.Output << LogsText() << Requests();
  EXPECT_EQ(Items().size(), 12u) << Requests();
  EXPECT_LE(Server.Logins() - Plain, Plain + 1) << Requests();
  EXPECT_EQ(Server.CountRequests("POST", "/api/1.4/upload/simple.php", "403"), 1) << Requests();
  EXPECT_EQ(Secrets(R.Output), "");
}

// A stop while the service finishes an upload it has whole (its polls
// answer "in progress"; the last progress is reported) ends the run within
// seconds, not as a success, and the new file does not stay under its name.
TEST_F(MediaFireRuns, AStopWhileTheServiceFinishesAnUploadLeavesNoNewFile_Slow) {
  Put(Dir + "/local/big.bin", RandomBytes(3 * 1048576, 21), time(nullptr) - 3600);
  const std::string Up = Unique("mediafire stop");
  AddUp(Up);
  ASSERT_NO_FATAL_FAILURE(StopWhileTheServiceFinishes(Up));
  EXPECT_EQ(Items().count("big.bin"), 0u) << Requests() << LogsText();
  EXPECT_EQ(ReadFileText(Dir + "/local/big.bin").size(), 3u * 1048576);
}

// The same stop while a file replaces one: the old content stays under the
// name, with nothing beside it, and the next run brings the new one.
TEST_F(MediaFireRuns, AStopWhileTheServiceFinishesAReplacementKeepsTheOldFile_Slow) {
  const std::string Old = RandomBytes(3 * 1048576, 20), New = RandomBytes(3 * 1048576 + 1, 21);
  Put(Dir + "/local/big.bin", Old, time(nullptr) - 7200);
  const std::string Up = Unique("mediafire stopped replacement");
  AddUp(Up);
  ASSERT_EQ(RunProfile(Up).Exit, ecSuccess) << LogsText();
  // Changed after the service got it (its time of the file).
  sleep(2);
  Put(Dir + "/local/big.bin", New, time(nullptr));
  ASSERT_NO_FATAL_FAILURE(StopWhileTheServiceFinishes(Up));
  auto Got = Items();
  ASSERT_EQ(Got.count("big.bin"), 1u) << Requests() << LogsText();
  EXPECT_EQ(Got.at("big.bin").Sha256, Sha256Hex(Old)) << Requests() << LogsText();
  EXPECT_EQ(Got.size(), 1u) << Requests() << LogsText();
  const TAppRun Again = RunProfile(Up);
  EXPECT_EQ(Again.Exit, ecSuccess) << Again.Output << LogsText();
  Got = Items();
  EXPECT_EQ(Got.at("big.bin").Sha256, Sha256Hex(New)) << Requests();
  EXPECT_EQ(Got.size(), 1u) << Requests();
}

// An upload whose polls answer "in progress" and then not at all: the wait
// for the service ends within its bound, the file fails by name, and
// nothing of it stays at the service, under its name or another.
TEST_F(MediaFireRuns, AnUploadTheServiceNeverFinishesFailsByNameAndLeavesNothing_Slow) {
  Put(Dir + "/local/x.txt", "ours", time(nullptr) - 3600);
  const std::string Up = Unique("mediafire unfinished");
  AddUp(Up);
  ASSERT_TRUE(Server.AddFaults(
      "[" + PendingPolls(3) +
      ",{\"method\":\"GET\",\"path\":\"/api/1.4/upload/poll_upload.php\",\"count\":-1,"
      "\"fault\":\"hang\"}]"));
  // The bound is longer than a plain run is given here.
  const auto Start = std::chrono::steady_clock::now();
  TStartedApp App({"/INI=" + Ini, "/RUN=" + Up}, Home, Dir);
  const int Exit = App.Wait(std::chrono::seconds(150));
  const auto Took = std::chrono::steady_clock::now() - Start;
  const std::string All = App.Output + LogsText();
  EXPECT_NE(Exit, ecSuccess) << All;
  EXPECT_NE(All.find("did not finish the upload of x.txt"), std::string::npos) << All;
  EXPECT_LT(Took, std::chrono::seconds(110)) << All;
  EXPECT_EQ(Items().size(), 0u) << Requests() << All;
  ASSERT_TRUE(Server.ClearFaults());
  const TAppRun Again = RunProfile(Up);
  EXPECT_EQ(Again.Exit, ecSuccess) << Again.Output << LogsText();
  EXPECT_EQ(Differences(Dir + "/local", time(nullptr) - 600, time(nullptr) + 600), "")
      << Requests();
}

// A folder over a file another client stored during the run ends soon,
// naming the folder; the other's file stays, and no folder stands beside it.
TEST_F(MediaFireRuns, AFolderOverAFileAnotherClientStoredEndsSoon_Slow) {
  ExpectAFolderOverAnotherClientsFileEndsSoon(
      "GET", "/api/1.4/folder/create.php",
      [&](const std::string& Bytes) {
        ASSERT_EQ(Server.Control("PUT", "file?path=/Base/plain", Bytes).Status, 200);
      },
      [&] { return Server.Control("GET", "content?path=/Base/plain").Body; },
      "a file named \"plain\" is in the way");
  EXPECT_EQ(Items().size(), 1u) << Requests();
}

// A file over a folder another client made during the run ends soon,
// naming the file; the folder stays, and no file stands beside it.
TEST_F(MediaFireRuns, AFileOverAFolderAnotherClientMadeEndsSoon_Slow) {
  Put(Dir + "/local/x.txt", "ours", time(nullptr) - 60);
  const std::string Up = Unique("file over a folder");
  AddUp(Up);
  const auto Start = std::chrono::steady_clock::now();
  std::unique_ptr<TStartedApp> App;
  ASSERT_NO_FATAL_FAILURE(StartPastA429(App, Up, "POST", "/api/1.4/upload/simple.php", 2));
  ASSERT_EQ(Server.Control("PUT", "folder?path=/Base/x.txt").Status, 200);
  const int Exit = App->Wait(std::chrono::seconds(300));
  const auto Took = std::chrono::steady_clock::now() - Start;
  const std::string All = App->Output + LogsText();
  EXPECT_NE(Exit, ecSuccess) << All;
  EXPECT_NE(All.find("a folder named \"x.txt\" is in the way"), std::string::npos) << All;
  EXPECT_LT(Took, std::chrono::seconds(30)) << Requests() << All;
  const auto Got = Items();
  ASSERT_EQ(Got.count("x.txt"), 1u) << Requests();
  EXPECT_EQ(Got.at("x.txt").Type, "folder");
  EXPECT_EQ(Got.size(), 1u) << Requests();
  ASSERT_TRUE(Server.ClearFaults());
}

// A stop while the run waits out a long Retry-After of an upload's poll
// ends the run within seconds, not as a success: the requests that clear
// the unfinished upload away do not wait the pause out. The next run
// stores the file.
TEST_F(MediaFireRuns, AStopDuringAPollsRetryAfterEndsTheRunAtOnce_Slow) {
  Put(Dir + "/local/x.txt", "ours", time(nullptr) - 60);
  const std::string Up = Unique("stopped poll wait");
  AddUp(Up);
  const TAppRun Again = StopDuringALongRetryAfter(Up, "GET", "/api/1.4/upload/poll_upload.php");
  EXPECT_EQ(Again.Exit, ecSuccess) << Again.Output << LogsText();
  const auto Got = Items();
  ASSERT_EQ(Got.count("x.txt"), 1u) << Requests();
  EXPECT_EQ(Got.at("x.txt").Sha256, Sha256Hex("ours"));
  // Besides it at most the stopped upload's work name, which listings pass
  // over and remove once it is old.
  for (const auto& [Rel, X] : Got)
    EXPECT_TRUE(Rel == "x.txt" || (Rel[0] == '_' && Rel.find("_quorvanta") != std::string::npos))
        << Rel;
}

} // namespace mediafire_runs
