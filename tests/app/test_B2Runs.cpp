// Whole runs of profiles whose side is a folder in a bucket of the B2 test
// server, made with ADD and run with "/RUN=" by the program as users run
// it: every file is compared with the newest version the server holds by
// name, size, SHA-1 (of the whole file, or of each part of a large file)
// and stored time (to the millisecond); folders are the names' prefixes; a
// large file goes up in parallel parts; a stop during a large file cancels
// it; a failed listing deletes nothing; the account key shows nowhere.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "CloudRunSupport.h"
#include "FtpRunSupport.h"
#include "QVIniFiles.h"
#include "QVJSON.h"
#include "QVUtilsSettings.h"
#include "StartedApp.h"
#include "TestLabels.h"
#include "peers/FakeCloudServers.h"

namespace b2_runs {

using namespace ftp_runs;
using namespace cloud_runs;

constexpr const char* kAccount = "qv-b2-account";
constexpr const char* kKey = "qv-b2-run-key-secret";
constexpr const char* kBucket = "qv-run-bucket";
constexpr int64_t kPart = 5242880;

struct TServed {
  bool Folder = false;
  std::string Sha1;
  std::vector<std::string> Parts;
  int64_t Size = 0;
  int64_t Millis = -1;
};

std::string Sha1Hex(const std::string& Bytes) {
  unsigned char D[EVP_MAX_MD_SIZE];
  unsigned int N = 0;
  EVP_Digest(Bytes.data(), Bytes.size(), D, &N, EVP_sha1(), nullptr);
  static const char* const Hex = "0123456789abcdef";
  std::string H;
  for (unsigned int I = 0; I < N; ++I) {
    H += Hex[D[I] >> 4];
    H += Hex[D[I] & 15];
  }
  return H;
}

std::unique_ptr<TJSONObject> ParseObject(const std::string& Text) {
  const TBytes B(Text.begin(), Text.end());
  return std::unique_ptr<TJSONObject>(dynamic_cast<TJSONObject*>(
      TJSONObject::ParseJSONValueOrRaise(B, 0, int32_t(B.size()), true)));
}

class B2Runs : public CloudRunTest<peers::TFakeB2Server> {
protected:
  void SetUp() override {
    RemoteRunTest::SetUp();
    for (const char* D : {"local", "logs", "db", "back", "locks"})
      std::filesystem::create_directories(Dir + "/" + D);
    ASSERT_EQ(chmod((Dir + "/locks").c_str(), 0700), 0);
    Locks = std::make_unique<EnvVarScope>("QUORVANTA_LOCK_FOLDER", (Dir + "/locks").c_str());
    ASSERT_EQ(chmod(Ini.c_str(), 0600), 0);
    std::string Error;
    ASSERT_TRUE(Server.Start(Dir, Error, {"--app-key", kKey, "--min-part-size", "5000000"}))
        << Error;
    Configure();
  }
  // The program's settings: the server as the authorisation host, parts
  // of 5 MiB, so that a small file is a large file in 3 parts.
  void Configure() {
    QVUseIniWrite = new TQVIniFile(UTF8Decode(Ini));
    QVUseIniRead = nullptr;
    WriteSettingAnsi("B2AuthURL", Server.Origin(), u"Main");
    WriteSettingAnsi("S3PartSize", std::to_string(kPart), u"Main");
    WriteSettingAnsi("S3MaxUploadThreads", "3", u"Main");
    DoneQVUtilsSettings();
  }
  std::string Url() const override {
    return std::string("ext://") + kAccount + ":" + kKey + "@" + kBucket + "/Base/";
  }
  std::string Settings(const char* Side) const override {
    return std::string("/") + Side + "FTPSettings=Ext:\"ExtProt=B2\"";
  }
  std::unique_ptr<TJSONObject> State() { return ParseObject(Server.State()); }
  TJSONObject* TheBucket(TJSONObject* S) {
    auto* A = dynamic_cast<TJSONArray*>(S->GetValue(u"buckets"));
    for (int32_t I = 0; A && I < A->Count(); ++I) {
      auto* B = dynamic_cast<TJSONObject*>(A->Get(I));
      if (JsonStr(B, u"bucketName") == kBucket) return B;
    }
    return nullptr;
  }
  // The newest stored version of every name below "Base/", by path below
  // it, with the folders the names make.
  std::map<std::string, TServed> Items() {
    std::map<std::string, TServed> Out;
    auto S = State();
    TJSONObject* B = TheBucket(S.get());
    auto* V = B ? dynamic_cast<TJSONArray*>(B->GetValue(u"versions")) : nullptr;
    std::string Last;
    for (int32_t I = 0; V && I < V->Count(); ++I) {
      auto* F = dynamic_cast<TJSONObject*>(V->Get(I));
      const std::string Name = JsonStr(F, u"fileName");
      if (Name == Last) continue;
      const std::string Action = JsonStr(F, u"action");
      if (Action == "start") continue;
      Last = Name;
      if (Action != "upload" || Name.rfind("Base/", 0) != 0) continue;
      const std::string Rel = Name.substr(5);
      TServed X;
      X.Sha1 = JsonStr(F, u"contentSha1");
      X.Size = JsonInt(F, u"contentLength");
      auto* Info = dynamic_cast<TJSONObject*>(F->GetValue(u"fileInfo"));
      const std::string M = JsonStr(Info, u"src_last_modified_millis");
      X.Millis = M.empty() ? -1 : std::stoll(M);
      if (auto* P = dynamic_cast<TJSONArray*>(F->GetValue(u"partSha1Array")))
        for (int32_t K = 0; K < P->Count(); ++K)
          X.Parts.push_back(UTF8Encode(P->Get(K)->Value()));
      Out[Rel] = X;
      for (size_t Cut = Rel.find('/'); Cut != std::string::npos; Cut = Rel.find('/', Cut + 1))
        Out[Rel.substr(0, Cut)].Folder = true;
    }
    return Out;
  }
  // The requests whose path begins with Prefix: when each came and was
  // answered (ms) and its status, in the order they came.
  struct TTimed {
    int64_t At = 0, Done = 0;
    std::string Status;
  };
  std::vector<TTimed> Timed(const std::string& Prefix) {
    std::vector<TTimed> Out;
    const std::unique_ptr<TJSONObject> O = ParseObject(Server.Control("GET", "requests").Body);
    auto* A = O ? dynamic_cast<TJSONArray*>(O->GetValue(u"entries")) : nullptr;
    for (int32_t I = 0; A && I < A->Count(); ++I) {
      auto* E = dynamic_cast<TJSONObject*>(A->Get(I));
      if (JsonStr(E, u"path").rfind(Prefix, 0) == 0)
        Out.push_back({JsonInt(E, u"at"), JsonInt(E, u"done"), JsonStr(E, u"status")});
    }
    std::sort(Out.begin(), Out.end(), [](const TTimed& X, const TTimed& Y) { return X.At < Y.At; });
    return Out;
  }
  // An upload run of the folder "local" whose first request of Method to
  // Path is answered Status with a Retry-After of 3 s: it ends well, the
  // bucket holding what the folder holds.
  void ExpectRunPastOneWait(const std::string& Up, const std::string& Path, const char* Status,
                            const char* Method = "POST") {
    AddUp(Up, {"RetryFileList=No"});
    ASSERT_TRUE(Server.AddFaults(R"([{"method":")" + std::string(Method) + R"(","path":)" +
                                 JsonQuoted(Path) + R"(,"count":1,"fault":")" + Status +
                                 R"(","retryAfter":3}])"));
    Server.ClearRequestLog();
    const TAppRun R = RunProfile(Up);
    EXPECT_EQ(R.Exit, ecSuccess) << R.Output << LogsText();
    EXPECT_EQ(Differences(Dir + "/local"), "") << R.Output << LogsText();
  }
  // The requests whose path begins with Prefix: one was answered Status,
  // none went while the service asked to wait 3 s (but those already on
  // their way as the answer came), and one went after.
  void ExpectNoneSentDuringTheWait(const std::string& Prefix, const char* Status) {
    const std::vector<TTimed> Sent = Timed(Prefix);
    const auto Busy =
        std::find_if(Sent.begin(), Sent.end(), [&](const TTimed& P) { return P.Status == Status; });
    ASSERT_NE(Busy, Sent.end()) << Requests();
    for (const TTimed& P : Sent)
      if (P.At > Busy->Done + 100) {
        EXPECT_GE(P.At - Busy->Done, 2900) << Requests();
      }
    EXPECT_GT(Sent.back().At, Busy->Done + 100) << Requests();
  }
  size_t Unfinished() {
    auto S = State();
    TJSONObject* B = TheBucket(S.get());
    auto* U = B ? dynamic_cast<TJSONArray*>(B->GetValue(u"unfinished")) : nullptr;
    return U ? size_t(U->Count()) : 0;
  }
  // What differs between the folder At and the bucket, one line each.
  std::string Differences(const std::string& At) {
    return SideDifferences(
        At, Items(), [](const TServed& X) { return X.Folder; },
        [](const std::string& Rel, const TServed& X, const std::string& Bytes,
           const struct stat& St) {
          std::string D;
          if (X.Size != int64_t(Bytes.size())) D += "size differs: " + Rel + "\n";
          if (X.Parts.empty()) {
            if (X.Sha1 != Sha1Hex(Bytes)) D += "bytes differ: " + Rel + "\n";
          } else {
            for (size_t K = 0; K < X.Parts.size(); ++K)
              if (X.Parts[K] != Sha1Hex(Bytes.substr(K * size_t(kPart), size_t(kPart))))
                D += "part " + std::to_string(K + 1) + " differs: " + Rel + "\n";
            if (int64_t(X.Parts.size()) != (int64_t(Bytes.size()) + kPart - 1) / kPart)
              D += "parts missing: " + Rel + "\n";
          }
          const int64_t Local = int64_t(St.st_mtim.tv_sec) * 1000 + St.st_mtim.tv_nsec / 1000000;
          if (X.Millis != Local) D += TimeDiffers(Rel, X.Millis, Local);
          return D;
        });
  }
  void MakeTree(const std::string& At, time_t T) {
    Put(At + "/a.txt", "alpha", T - 60, 250000000);
    Put(At + "/empty.txt", "", T - 120);
    Put(At + "/sub dir/#hash", "hash in a sub folder", T - 180, 7000000);
    Put(At + "/sub dir/deeper/big.bin", RandomBytes(300000, 5), T - 86400);
    Put(At + "/sub dir/deeper/Gr\u00fc\u00dfe \u65e5\u672c.txt", "utf-8", T - 240);
    Put(At + "/Case.txt", "upper", T - 300);
    Put(At + "/case.txt", "lower", T - 360);
  }
  void NoSecretIn(const std::string& Output) {
    EXPECT_EQ(Output.find(kKey), std::string::npos) << "the key on the console";
    EXPECT_EQ(LogsText().find(kKey), std::string::npos) << "the key in a log";
    EXPECT_EQ(LogsText().find("acct-"), std::string::npos) << "an account token in a log";
    EXPECT_EQ(ReadFileText(Ini).find(kKey), std::string::npos) << "the key in the settings";
  }
};

QV_DATABASE_SUITE(B2Runs);

// Two copiers put files into the same new folders: each folder is made
// once, with one line in the log, and every file arrives.
TEST_F(B2Runs, ANewFolderTwoCopiersFillIsMadeOnce_Slow) {
  const time_t T = time(nullptr) - 3600;
  const char* const Folders[] = {"one", "two", "three", "four"};
  for (const char* D : Folders)
    for (const char* F : {"a.txt", "b.txt", "c.txt", "d.txt"})
      Put(Dir + "/local/" + D + "/" + F, std::string(D) + F, T);
  const std::string Up = Unique("b2 shared new folder");
  AddUp(Up, {"MaxParallelCopiers=2"});
  const TAppRun R = RunProfile(Up);
  EXPECT_EQ(R.Exit, ecSuccess) << R.Output << LogsText();
  EXPECT_EQ(Differences(Dir + "/local"), "") << R.Output << LogsText();
  const std::string Logs = LogsText();
  for (const char* D : Folders)
    EXPECT_EQ(CountOf(Logs, std::string("Creating folder /Base/") + D + "\n"), 1) << D << "\n"
                                                                                  << Logs;
  EXPECT_NE(Logs.find("Rechts erstellte Ordner: 4\n"), std::string::npos) << Logs;
}

TEST_F(B2Runs, MirrorUpAndDownKeepEveryFileByNameBytesAndTime_Slow) {
  const time_t T = time(nullptr) - 86400;
  MakeTree(Dir + "/local", T);
  const std::string Up = Unique("b2 up");
  AddUp(Up);
  const TAppRun First = RunProfile(Up);
  ASSERT_EQ(First.Exit, ecSuccess) << First.Output << LogsText() << Requests();
  EXPECT_EQ(Differences(Dir + "/local"), "") << First.Output << LogsText();
  // Names that differ only in case are two files.
  EXPECT_EQ(Items().size(), 9u) << Requests();
  NoSecretIn(First.Output);
  EXPECT_NOTHING_TO_DO(RunProfile(Up));

  // A changed file goes up again, a removed one goes from the bucket, and
  // so does every name below a removed folder.
  Put(Dir + "/local/a.txt", "alpha, changed and longer", time(nullptr) - 30);
  std::filesystem::remove(Dir + "/local/Case.txt");
  std::filesystem::remove_all(Dir + "/local/sub dir/deeper");
  ExpectRunMatches(Up, Dir + "/local", [&](const std::string& At) { return Differences(At); });

  // Down into an empty folder: the same files, bytes and times.
  ExpectMirrorDownMatches(Unique("b2 down"),
                          [&](const std::string& At) { return Differences(At); });
}

TEST_F(B2Runs, TwoWayBringsEachSidesNewFileToTheOther_Slow) {
  const time_t T = time(nullptr) - 86400;
  MakeTree(Dir + "/local", T);
  const std::string Both = Unique("b2 both");
  ASSERT_NO_FATAL_FAILURE(AddBoth(Both));
  const TAppRun One = RunProfile(Both);
  ASSERT_EQ(One.Exit, ecSuccess) << One.Output << LogsText();
  Put(Dir + "/local/new left.txt", "from the left", time(nullptr) - 20);
  const auto Seeded =
      Server.Control("POST", "b2/seed",
                     std::string("{\"bucketName\":\"") + kBucket +
                         "\",\"fileName\":\"Base/folder from b2/from "
                         "cloud.txt\",\"data\":\"ZnJvbSB0aGUgc2VydmljZQ==\","
                         "\"fileInfo\":{\"src_last_modified_millis\":\"1767323045678\"}}");
  ASSERT_EQ(Seeded.Status, 200) << Seeded.Body;
  const TAppRun Two = RunProfile(Both);
  EXPECT_EQ(Two.Exit, ecSuccess) << Two.Output << LogsText();
  EXPECT_EQ(ReadFileText(Dir + "/local/folder from b2/from cloud.txt"), "from the service")
      << Two.Output;
  EXPECT_EQ(Items().count("new left.txt"), 1u) << Two.Output;
  EXPECT_EQ(Differences(Dir + "/local"), "") << Two.Output << LogsText();
}

// 12 MiB with parts of 5 MiB: a large file of 3 parts sent at once, each
// with its SHA-1; read back whole.
TEST_F(B2Runs, ALargeFileGoesUpInParallelPartsAndComesBackWhole_Slow) {
  const std::string Big = RandomBytes(12 * 1048576, 11);
  Put(Dir + "/local/large.bin", Big, time(nullptr) - 3600, 123000000);
  Put(Dir + "/local/small.txt", "small", time(nullptr) - 3600);
  const std::string Up = Unique("b2 large");
  AddUp(Up);
  const TAppRun R = RunProfile(Up);
  ASSERT_EQ(R.Exit, ecSuccess) << R.Output << LogsText() << Requests();
  EXPECT_EQ(Differences(Dir + "/local"), "") << R.Output;
  EXPECT_EQ(Server.CountRequests("POST", "/b2api/v1/b2_start_large_file", "200"), 1) << Requests();
  EXPECT_EQ(Server.CountRequests("POST", "/b2api/v1/b2_upload_part/", "200"), 3) << Requests();
  EXPECT_EQ(Server.CountRequests("POST", "/b2api/v1/b2_finish_large_file", "200"), 1);
  EXPECT_EQ(Items()["large.bin"].Parts.size(), 3u);
  EXPECT_EQ(Unfinished(), 0u);
  const std::string Down = Unique("b2 large down");
  AddDown(Down);
  const TAppRun Back = RunProfile(Down);
  ASSERT_EQ(Back.Exit, ecSuccess) << Back.Output << LogsText();
  EXPECT_TRUE(ReadFileText(Dir + "/back/large.bin") == Big);
  EXPECT_EQ(Differences(Dir + "/back"), "") << Back.Output;
}

// A stop while a part is on its way: the run ends, not as a success, and
// the large file it started is cancelled, so nothing is left pending and
// no file of that name is stored.
TEST_F(B2Runs, AStopDuringALargeFileCancelsIt_Slow) {
  Put(Dir + "/local/large.bin", RandomBytes(11 * 1048576, 12), time(nullptr) - 3600);
  ASSERT_TRUE(Server.AddFaults(
      R"([{"method":"POST","path":"/b2api/v1/b2_upload_part/","count":-1,"fault":"hang"}])"));
  const std::string Up = Unique("b2 stop");
  AddUp(Up);
  TStartedApp App({"/INI=" + Ini, "/RUN=" + Up}, Home, Dir);
  bool Sending = false;
  for (int I = 0; I < 600 && !Sending; ++I) {
    Sending = Server.CountRequests("POST", "/b2api/v1/b2_upload_part/", "hang") >= 1;
    if (!Sending) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(Sending) << Requests();
  kill(App.Pid, SIGTERM);
  EXPECT_NE(App.Wait(std::chrono::seconds(120)), ecSuccess) << App.Output;
  EXPECT_EQ(Server.CountRequests("POST", "/b2api/v1/b2_cancel_large_file", "200"), 1)
      << Requests() << App.Output << LogsText();
  EXPECT_EQ(Unfinished(), 0u) << Requests();
  EXPECT_EQ(Items().count("large.bin"), 0u);
}

// A stop while a request waits out a long Retry-After ends the run within
// seconds, not as a success, and the next run does the work: the listing,
// a small upload, its URL, a large file's part (whose cancel goes at once,
// not after the pause) and the download.
TEST_F(B2Runs, AStopDuringARetryAfterWaitEndsTheRunAtOnce_Slow) {
  struct TRow {
    const char* Method;
    const char* Path;
    const char* File;
    int32_t Size;
    bool Down;
  };
  const TRow Rows[] = {{"POST", "/b2api/v1/b2_list_file_names", "listed.txt", 6, false},
                       {"POST", "/b2api/v1/b2_upload_file/", "small.txt", 5, false},
                       {"POST", "/b2api/v1/b2_get_upload_url", "url.txt", 5, false},
                       {"POST", "/b2api/v1/b2_upload_part/", "large.bin", 12 * 1048576, false},
                       {"GET", "/b2api/v1/b2_download_file_by_id", "down.txt", 7, true}};
  int32_t N = 0;
  for (const TRow& Row : Rows) {
    SCOPED_TRACE(Row.Path);
    ++N;
    const std::string Leaf = std::string(Row.File);
    Put(Dir + "/local/" + Leaf, RandomBytes(size_t(Row.Size), 40 + N), time(nullptr) - 3600);
    std::string Name = Unique("b2 stopped wait " + std::to_string(N));
    AddUp(Name);
    if (Row.Down) {
      const TAppRun Up = RunProfile(Name);
      ASSERT_EQ(Up.Exit, ecSuccess) << Up.Output << LogsText();
      std::filesystem::remove(Dir + "/local/" + Leaf);
      Name = Unique("b2 stopped wait down");
      AddDown(Name);
    }
    // The next run does the work and leaves no large file pending.
    const TAppRun Again = StopDuringALongRetryAfter(Name, Row.Method, Row.Path);
    EXPECT_EQ(Again.Exit, ecSuccess) << Again.Output << LogsText();
    EXPECT_EQ(Unfinished(), 0u) << Requests();
    if (Row.Down) EXPECT_EQ(ReadFileText(Dir + "/back/" + Leaf).size(), size_t(Row.Size));
  }
}

TEST_F(B2Runs, AListingThatFailsFailsTheRunAndDeletesNothing_Slow) {
  const time_t T = time(nullptr) - 86400;
  MakeTree(Dir + "/local", T);
  const std::string Up = Unique("b2 fails");
  AddUp(Up, {"RetryFileList=No"});
  const TAppRun First = RunProfile(Up);
  ASSERT_EQ(First.Exit, ecSuccess) << First.Output << LogsText();
  const std::map<std::string, TServed> Before = Items();
  std::filesystem::remove(Dir + "/local/a.txt");
  Server.ClearRequestLog();
  // Every listing of names fails.
  ASSERT_TRUE(Server.AddFaults(
      R"([{"method":"POST","path":"/b2api/v1/b2_list_file_names","count":-1,"fault":"500"}])"));
  const TAppRun R = RunProfile(Up);
  EXPECT_NE(R.Exit, ecSuccess) << R.Output;
  EXPECT_EQ(Server.CountRequests("POST", "/b2api/v1/b2_delete_file_version"), 0) << Requests();
  EXPECT_EQ(Server.CountRequests("POST", "/b2api/v1/b2_hide_file"), 0) << Requests();
  EXPECT_EQ(Items().size(), Before.size());
  ASSERT_TRUE(Server.ClearFaults());
  ExpectRunMatches(Up, Dir + "/local", [&](const std::string& At) { return Differences(At); });
}

// An empty page of names that names a next one says more is coming: the
// listing goes on there, and no local copy goes.
TEST_F(B2Runs, AnEmptyPageThatNamesTheNextIsFollowedAndNothingIsDeleted_Slow) {
  const time_t T = time(nullptr) - 86400;
  MakeTree(Dir + "/local", T);
  const std::string Up = Unique("b2 empty page up"), Down = Unique("b2 empty page down");
  AddUp(Up);
  ASSERT_EQ(RunProfile(Up).Exit, ecSuccess) << LogsText();
  MakeTree(Dir + "/back", T);
  AddDown(Down, {"RetryFileList=No"});
  ASSERT_TRUE(Server.AddFaults(
      R"([{"method":"POST","path":"/b2api/v1/b2_list_file_names","count":1,"fault":"reply",)"
      R"("body":"{\"files\":[],\"nextFileName\":\"Base/\"}"}])"));
  const TAppRun R = RunProfile(Down);
  EXPECT_EQ(R.Exit, ecSuccess) << R.Output << LogsText();
  EXPECT_EQ(Differences(Dir + "/back"), "") << R.Output << LogsText();
}

// A service that answers every request 503 with a Retry-After ends the
// run once its retries have waited what the setting allows.
TEST_F(B2Runs, AServiceThatIsAlwaysBusyEndsTheRunOnceTheRetriesWaitedTheirBound_Slow) {
  Put(Dir + "/local/a.txt", "alpha", time(nullptr) - 60);
  const std::string Up = Unique("b2 busy");
  AddUp(Up, {"RetryFileList=No"});
  ExpectEndlessBusyAnswersEndTheRun(Up, "/b2api/v1/b2_list", "503");
}

// A small upload answered 429 with a Retry-After waits that long and is
// sent again: the file goes up in the same run.
TEST_F(B2Runs, ASmallUploadWaitsTheRetryAfterItIsGiven_Slow) {
  Put(Dir + "/local/a.txt", "alpha", time(nullptr) - 60);
  ASSERT_NO_FATAL_FAILURE(
      ExpectRunPastOneWait(Unique("b2 small retry after"), "/b2api/v1/b2_upload_file/", "429"));
  const std::vector<TTimed> Uploads = Timed("/b2api/v1/b2_upload_file/");
  ASSERT_EQ(Uploads.size(), 2u) << Requests();
  EXPECT_GE(Uploads[1].At - Uploads[0].Done, 2900) << Requests();
}

// A part of a large file answered 503 with a Retry-After waits that long
// (as every request of the run does) and is sent again: the file is whole
// in the same run.
TEST_F(B2Runs, ALargeFilesPartWaitsTheRetryAfterItIsGiven_Slow) {
  const std::string Big = RandomBytes(12 * 1048576, 14);
  Put(Dir + "/local/large.bin", Big, time(nullptr) - 3600);
  ASSERT_NO_FATAL_FAILURE(
      ExpectRunPastOneWait(Unique("b2 part retry after"), "/b2api/v1/b2_upload_part/", "503"));
  EXPECT_EQ(Server.CountRequests("POST", "/b2api/v1/b2_start_large_file", "200"), 1) << Requests();
  EXPECT_EQ(Server.CountRequests("POST", "/b2api/v1/b2_finish_large_file", "200"), 1);
  EXPECT_EQ(Unfinished(), 0u);
  EXPECT_EQ(Timed("/b2api/v1/b2_upload_part/").size(), 4u) << Requests();
  ExpectNoneSentDuringTheWait("/b2api/v1/b2_upload_part/", "503");
}

// A request of the API answered 503 or 429 with a Retry-After waits that
// long (as every request of the run does) and is sent again: the run ends
// well. A run each: the authorisation, a listing, the small upload's URL, a
// large file's part URL.
TEST_F(B2Runs, AnApiRequestWaitsTheRetryAfterItIsGiven_Slow) {
  struct TRow {
    const char* Method;
    const char* Path;
    const char* Status;
    const char* File;
    int32_t Size;
  };
  const TRow Rows[] = {
      {"GET", "/b2api/v1/b2_authorize_account", "503", "authorised.txt", 4},
      {"POST", "/b2api/v1/b2_list_file_names", "503", "listed.txt", 6},
      {"POST", "/b2api/v1/b2_get_upload_url", "429", "small.txt", 5},
      {"POST", "/b2api/v1/b2_get_upload_part_url", "503", "large.bin", 12 * 1048576}};
  int32_t N = 0;
  for (const TRow& Row : Rows) {
    SCOPED_TRACE(Row.Path);
    ++N;
    Put(Dir + "/local/" + Row.File, RandomBytes(size_t(Row.Size), 20 + N), time(nullptr) - 3600);
    ASSERT_NO_FATAL_FAILURE(ExpectRunPastOneWait(Unique("b2 api retry after " + std::to_string(N)),
                                                 Row.Path, Row.Status, Row.Method));
    ExpectNoneSentDuringTheWait(Row.Path, Row.Status);
    ASSERT_TRUE(Server.ClearFaults());
  }
}

// A download answered 503 every time ends once the retries of the run
// have waited what the setting allows, not after minutes of repeats; the
// run fails, naming the file.
TEST_F(B2Runs, ADownloadThatIsAlwaysBusyEndsAtTheRetryBound_Slow) {
  Put(Dir + "/local/busy download.txt", "alpha", time(nullptr) - 60);
  const std::string Up = Unique("b2 busy download up"), Down = Unique("b2 busy download");
  AddUp(Up);
  const TAppRun First = RunProfile(Up);
  ASSERT_EQ(First.Exit, ecSuccess) << First.Output << LogsText();
  AddDown(Down, {"RetryFileList=No"});
  std::string All;
  ExpectEndlessBusyAnswersEndTheRun(Down, "/b2api/v1/b2_download_file_by_id", "503", &All);
  EXPECT_NE(All.find("busy download.txt"), std::string::npos) << All;
  EXPECT_FALSE(std::filesystem::exists(Dir + "/back/busy download.txt"));
}

// A small upload's reply that never ends fails the run by name at the
// reply cap, read no further.
TEST_F(B2Runs, ASmallUploadsReplyPastTheCapFailsTheRun_Slow) {
  Put(Dir + "/local/a.txt", "alpha", time(nullptr) - 60);
  const std::string Up = Unique("b2 small huge reply");
  AddUp(Up, {"RetryFileList=No"});
  ASSERT_TRUE(Server.AddFaults(
      R"([{"method":"POST","path":"/b2api/v1/b2_upload_file/","count":-1,"fault":"reply",)"
      R"("size":)" +
      std::to_string(int64_t(256) << 20) + R"(,"body":"{\"fileId\":\"x"}])"));
  const TAppRun R = RunProfile(Up);
  EXPECT_NE(R.Exit, ecSuccess) << R.Output;
  EXPECT_NE((R.Output + LogsText()).find("is longer than 67108864 bytes"), std::string::npos)
      << R.Output << LogsText();
}

// A small upload answered 503 with a Retry-After every time ends the run
// once its retries have waited what the setting allows.
TEST_F(B2Runs, ASmallUploadThatIsAlwaysBusyEndsTheRunAtTheRetryBound_Slow) {
  Put(Dir + "/local/a.txt", "alpha", time(nullptr) - 60);
  const std::string Up = Unique("b2 small busy");
  AddUp(Up, {"RetryFileList=No"});
  ExpectEndlessBusyAnswersEndTheRun(Up, "/b2api/v1/b2_upload_file/", "503");
}

// A run killed outright during a large file cannot cancel it: the parts
// stay pending at the service, but no file of that name is stored; the
// next run cancels the one left behind and stores the file whole.
TEST_F(B2Runs, AKilledRunLeavesNoPartFileUnderItsName_Slow) {
  const std::string Big = RandomBytes(11 * 1048576, 13);
  Put(Dir + "/local/large.bin", Big, time(nullptr) - 3600);
  ASSERT_TRUE(Server.AddFaults(
      R"([{"method":"POST","path":"/b2api/v1/b2_upload_part/","skip":1,"count":-1,"fault":"hang"}])"));
  const std::string Up = Unique("b2 kill");
  AddUp(Up);
  {
    TStartedApp App({"/INI=" + Ini, "/RUN=" + Up}, Home, Dir);
    bool Sending = false;
    for (int I = 0; I < 600 && !Sending; ++I) {
      Sending = Server.CountRequests("POST", "/b2api/v1/b2_upload_part/", "hang") >= 1;
      if (!Sending) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(Sending) << Requests();
    kill(App.Pid, SIGKILL);
    App.Wait(std::chrono::seconds(60));
  }
  EXPECT_EQ(Items().count("large.bin"), 0u) << Requests();
  EXPECT_EQ(Unfinished(), 1u);
  ASSERT_TRUE(Server.ClearFaults());
  const TAppRun R = RunProfile(Up);
  EXPECT_EQ(R.Exit, ecSuccess) << R.Output << LogsText();
  EXPECT_EQ(Differences(Dir + "/local"), "") << R.Output;
  EXPECT_EQ(Server.CountRequests("POST", "/b2api/v1/b2_cancel_large_file", "200"), 1) << Requests();
  EXPECT_EQ(Unfinished(), 0u) << Requests();
  EXPECT_NE(LogsText().find("large.bin that a run left unfinished is cancelled at the service"),
            std::string::npos)
      << LogsText();
  // Settled: the run after asks nothing of it again.
  Server.ClearRequestLog();
  EXPECT_NOTHING_TO_DO(RunProfile(Up));
  EXPECT_EQ(Server.CountRequests("POST", "/b2api/v1/b2_cancel_large_file"), 0) << Requests();
}

// An account token with a line break is never sent: no header can be
// added to a request, and the run fails at once, saying why.
TEST_F(B2Runs, AnAccountTokenWithALineBreakIsNeverSent_Slow) {
  Put(Dir + "/local/a.txt", "alpha", time(nullptr) - 60);
  const std::string Up = Unique("b2 crlf token");
  AddUp(Up, {"RetryFileList=No"});
  const std::string Reply = std::string("{\"accountId\":\"") + kAccount +
                            "\",\"authorizationToken\":\"acct-1\\r\\nX-Injected: yes\","
                            "\"apiUrl\":\"" +
                            Server.Origin() + "\",\"downloadUrl\":\"" + Server.Origin() +
                            "\",\"recommendedPartSize\":100000000,\"absoluteMinimumPartSize\":"
                            "5000000,\"minimumPartSize\":100000000}";
  ASSERT_TRUE(Server.AddFaults(R"([{"path":"/b2api/v1/b2_authorize_account","count":-1,)"
                               R"("fault":"reply","body":)" +
                               JsonQuoted(Reply) + "}]"));
  Server.ClearRequestLog();
  const TAppRun R = RunProfile(Up);
  EXPECT_NE(R.Exit, ecSuccess) << R.Output;
  EXPECT_NE((R.Output + LogsText()).find("Refusing to send a header line holding a line break"),
            std::string::npos)
      << R.Output << LogsText();
  // Once: a refusal that every try meets again is not retried.
  EXPECT_LE(Server.CountRequests("", "/b2api/v1/b2_list"), 0) << Requests();
  EXPECT_LE(Server.CountRequests("GET", "/b2api/v1/b2_authorize_account"), 2) << Requests();
  ASSERT_TRUE(Server.ClearFaults());
}

} // namespace b2_runs
