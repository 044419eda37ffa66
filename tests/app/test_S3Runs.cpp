// Whole runs of profiles whose right side is a bucket on s3rver, made with
// ADD and run with "/RUN=" as a user would: every object is compared with
// its file by key, bytes and size, and the times the listing gives are the
// server's own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "FtpRunSupport.h"
#include "IEDIXML.h"
#include "US3Signing.h"
#include "US3Storage.h"
#include "peers/HttpRelay.h"
#include "peers/S3Servers.h"
#include "TestLabels.h"

namespace {

using namespace ftp_runs;

// Sends Request to 127.0.0.1:Port as it stands and returns the reply, read
// until the server closes (at most ten seconds).
std::string RawHttpExchange(uint16_t Port, const std::string& Request) {
  const int S = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (S < 0) return "socket: " + std::string(std::strerror(errno));
  timeval T{10, 0};
  ::setsockopt(S, SOL_SOCKET, SO_RCVTIMEO, &T, sizeof T);
  ::setsockopt(S, SOL_SOCKET, SO_SNDTIMEO, &T, sizeof T);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_port = htons(Port);
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string Reply;
  if (::connect(S, reinterpret_cast<sockaddr*>(&A), sizeof A) == 0 &&
      ::send(S, Request.data(), Request.size(), MSG_NOSIGNAL) == ssize_t(Request.size())) {
    char Buf[4096];
    for (ssize_t N; (N = ::recv(S, Buf, sizeof Buf, 0)) > 0;)
      Reply.append(Buf, size_t(N));
  } else {
    Reply = "connect or send: " + std::string(std::strerror(errno));
  }
  ::close(S);
  return Reply;
}

// One s3rver for the test process: its start cost more processor time than
// some of these tests. Each test has buckets of its own, and reads only
// what the server logged since it began.
struct TProcessS3rver {
  TempDir Dir{"qvs3runs"};
  peers::TS3rver Server;
  std::string Error;
  bool Up = false;
  TProcessS3rver() { Up = Server.Start(Dir.path(), Error); }
};

TProcessS3rver& ProcessS3rver() {
  static TProcessS3rver S;
  return S;
}

class S3Runs : public RemoteRunTest {
protected:
  void SetUp() override {
    RemoteRunTest::SetUp();
    for (const char* D : {"local", "logs", "db"})
      std::filesystem::create_directories(Dir + "/" + D);
    // Multipart uploads above 5 MiB, as a user sets it.
    WriteFileText(Ini, ReadFileText(Ini) + "S3PartSize=5242880\r\n");
    ASSERT_EQ(chmod(Ini.c_str(), 0600), 0);
    TProcessS3rver& S = ProcessS3rver();
    ASSERT_TRUE(S.Up) << S.Error;
    ASSERT_TRUE(Server.Running()) << "the process's s3rver ended: " << Server.Output();
    OutputStart = Server.Output().size();
    static int Count = 0;
    Bucket = "runs" + std::to_string(getpid()) + "x" + std::to_string(++Count);
    Door = peers::BackDoorClient(Server);
  }

  std::string Url(const std::string& B) const { return UrlAt(Server.Host(), B); }
  std::string Url() const { return Url(Bucket); }
  static std::string UrlAt(const std::string& Host, const std::string& B) {
    return peers::S3rverUrl(Host, B);
  }
  std::string UrlAt(const std::string& Host) const { return UrlAt(Host, Bucket); }
  static std::string Settings() { return "S3:Flags=AmazonCompatible+PlainHttp"; }
  // What the server logged since the test began.
  std::string ServerOutput() const { return Server.Output().substr(OutputStart); }

  // Every object below "data/" by key: its size and content.
  std::map<std::string, std::string> Objects(const std::string& B) {
    std::map<std::string, std::string> M;
    for (const auto& [Key, Data] : peers::ObjectsBelow(*Door, B, "data/"))
      M[Key] = std::to_string(Data.size()) + " " + Data;
    return M;
  }
  std::map<std::string, std::string> Objects() { return Objects(Bucket); }
  // The files below Root as Objects shows them: folders are no objects.
  static std::map<std::string, std::string> FilesAsObjects(const std::string& Root) {
    std::map<std::string, std::string> M;
    for (const auto& [Name, What] : FilesBelow(Root)) {
      if (What == "dir") continue;
      const size_t A = What.find(' '), B = What.find(' ', A + 1);
      M[Name] = What.substr(0, A) + What.substr(B);
    }
    return M;
  }
  void MakeTree(const std::string& At, time_t T) {
    int N = 0;
    for (const char* Name : OddNames) {
      ++N;
      Put(At + "/" + Name, std::string(Name) + " " + std::to_string(N), T - 60 * N);
      Put(At + "/sub dir/" + Name, "in sub " + std::string(Name), T - 7 * N);
    }
    for (const char* Name : {"a&b+c", "question?", "plus+and space", "it's \"quoted\"",
                             "\xc3\xa4\xc3\xb6\xc3\xbc \xe2\x82\xac"})
      Put(At + "/" + Name, Name, T - 11);
    Put(At + "/empty", "", T - 3600);
    Put(At + "/sub dir/deeper/big.bin", RandomBytes(700000, 5), T - 86400 * 3);
  }
  TAppRun RunProfile(const std::string& Name) { return Run({"/INI=" + Ini, "/RUN=" + Name}); }
  // An exact mirror of the folder "local" into the bucket.
  void AddUp(const std::string& Name) {
    ASSERT_EQ(
        Add(Name, {"/MODE=EXACTMIRROR", "DontMirrorTimestamps=Yes", "/LEFT=" + Dir + "/local/",
                   "/RIGHT=" + Side(Url()), "/RightFTPSettings=" + Settings()})
            .Exit,
        ecSuccess);
  }
  // An exact mirror from the bucket into the empty folder "back": every
  // object arrives, and the next run has nothing to do and deletes nothing.
  TAppRun MirrorDown(const std::string& Name) {
    std::filesystem::create_directories(Dir + "/back");
    EXPECT_EQ(Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + Side(Url()),
                         "/LeftFTPSettings=" + Settings(), "/RIGHT=" + Dir + "/back/"})
                  .Exit,
              ecSuccess);
    const TAppRun Back = RunProfile(Name);
    EXPECT_EQ(Back.Exit, ecSuccess) << Back.Output << LogsText();
    EXPECT_EQ(Differences(Objects(), FilesAsObjects(Dir + "/back")), "")
        << Back.Output << LogsText();
    EXPECT_NOTHING_TO_DO(RunProfile(Name));
    EXPECT_EQ(Differences(Objects(), FilesAsObjects(Dir + "/back")), "") << LogsText();
    return Back;
  }
  void ExpectNoSecret(const std::string& Output) {
    // The secret of s3rver is its key id too: look for the log-in as given.
    const std::string Login = std::string(peers::kS3rverKey) + "+.}#:${-" + peers::kS3rverSecret;
    EXPECT_EQ(Output.find(Login), std::string::npos) << Output;
    EXPECT_EQ(LogsText().find(Login), std::string::npos);
    EXPECT_EQ(ReadFileText(Ini).find(Login), std::string::npos);
  }

  peers::TS3rver& Server = ProcessS3rver().Server;
  size_t OutputStart = 0;
  std::string Bucket;
  std::unique_ptr<TS3Storage> Door;
};

// The README's first S3 backup as a user runs it, its side file pointing at
// a bucket of the test's own server.
QV_DATABASE_SUITE(S3Runs);

TEST_F(S3Runs, TheReadmeExampleBacksUpIntoTheBucket) {
  const std::string Name = Unique("Cloud");
  TAppRun Made, Up;
  ASSERT_NO_FATAL_FAILURE(
      RunReadmeExample("Cloud", Name, ".qv-s3-side", Url(Bucket + "r"), Made, Up));
  EXPECT_EQ(Objects(Bucket + "r"), FilesAsObjects(Home + "/Documents")) << Up.Output;
  EXPECT_EQ((Made.Output + Up.Output).find(peers::kS3rverSecret), std::string::npos);
}

TEST_F(S3Runs, ExactMirrorToABucketAndBack) {
  const time_t T = time(nullptr) - 86400;
  MakeTree(Dir + "/local", T);
  const std::string Up = Unique("s3 up");
  // The bucket is missing: the run makes it.
  const TAppRun Made =
      Add(Up, {"/MODE=EXACTMIRROR", "DontMirrorTimestamps=Yes", "/LEFT=" + Dir + "/local/",
               "/RIGHT=" + Side(Url()), "/RightFTPSettings=" + Settings()});
  ASSERT_EQ(Made.Exit, ecSuccess) << Made.Output;
  const TAppRun First = RunProfile(Up);
  EXPECT_EQ(First.Exit, ecSuccess) << First.Output << LogsText();
  // Folders not yet there are the routine case of a first run: no console
  // line.
  EXPECT_EQ(First.Output.find("not found"), std::string::npos) << First.Output;
  // Nor are keys not there yet.
  EXPECT_EQ(First.Output.find("Not Found"), std::string::npos) << First.Output;
  EXPECT_EQ(First.Output.find("Not found"), std::string::npos) << First.Output;
  EXPECT_EQ(Differences(FilesAsObjects(Dir + "/local"), Objects()), "")
      << First.Output << LogsText();
  EXPECT_NOTHING_TO_DO(RunProfile(Up));

  // A stray object goes, a changed file is sent again.
  TStringStream Stray(std::string("stray"));
  Door->PutS3Object(Bucket, "data/stray/old.txt", &Stray, true, false, false, 0, false, 0);
  // Changed after its upload (the bucket keeps the upload's time).
  Put(Dir + "/local/sub dir/#hash", "changed, and longer", time(nullptr) + 120);
  const TAppRun Again = RunProfile(Up);
  EXPECT_EQ(Again.Exit, ecSuccess) << Again.Output << LogsText();
  EXPECT_EQ(Differences(FilesAsObjects(Dir + "/local"), Objects()), "")
      << Again.Output << LogsText();

  // From the bucket into an empty folder, and nothing to do afterwards.
  const TAppRun Back = MirrorDown(Unique("s3 down"));
  ExpectNoSecret(Made.Output + First.Output + Again.Output + Back.Output);
}

// As an unprivileged user (uid 65534) a tree goes up to the bucket and
// comes down into a folder of that user, whose files are then that user's.
// A secret the service refuses fails the run at once and says so, without
// a wait for a retry that would be refused alike; the profile keeps its
// default retry settings.
TEST_F(S3Runs, ARefusedSecretFailsAtOnceAndSaysSo) {
  Put(Dir + "/local/a.txt", "a", time(nullptr) - 600);
  const std::string Name = Unique("s3 wrong secret");
  const std::string Wrong = std::string("S3://") + peers::kS3rverKey + "+.}#:${-" +
                            "Wrong-Secret-5d2c" + "{.:CRED:.}" + Bucket + "@" + Server.Host() +
                            "/data/";
  ASSERT_EQ(Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local/", "/RIGHT=" + Side(Wrong),
                       "/RightFTPSettings=" + Settings()})
                .Exit,
            ecSuccess);
  const auto Start = std::chrono::steady_clock::now();
  const TAppRun R = RunProfile(Name);
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(20)) << R.Output;
  EXPECT_EQ(R.Exit, ecSideUnavailable) << R.Output << LogsText();
  EXPECT_NE(R.Output.find("S3 refused the access key or its secret"), std::string::npos)
      << R.Output;
  EXPECT_EQ(R.Output.find("S3 Connect Successful"), std::string::npos) << R.Output;
  EXPECT_EQ(R.Output.find("warte auf Neuversuch"), std::string::npos) << R.Output;
  EXPECT_EQ(R.Output.find("Wrong-Secret-5d2c"), std::string::npos) << R.Output;
}

TEST_F(S3Runs, AsAnUnprivilegedUserMirrorsArriveBothWays) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  const time_t T = time(nullptr) - 86400;
  MakeTree(Dir + "/local", T);
  std::filesystem::create_directories(Dir + "/back");
  const std::string Up = Unique("s3 nobody up"), Down = Unique("s3 nobody down");
  ASSERT_NO_FATAL_FAILURE(AddUp(Up));
  ASSERT_EQ(Add(Down, {"/MODE=EXACTMIRROR", "/LEFT=" + Side(Url()),
                       "/LeftFTPSettings=" + Settings(), "/RIGHT=" + Dir + "/back/"})
                .Exit,
            ecSuccess);
  GiveToNobody({Dir + "/local", Dir + "/back"});
  const TAppRun First = RunAsNobody(Up);
  EXPECT_EQ(First.Exit, ecSuccess) << First.Output << LogsText();
  EXPECT_EQ(Differences(FilesAsObjects(Dir + "/local"), Objects()), "")
      << First.Output << LogsText();
  const TAppRun Again = RunAsNobody(Up);
  EXPECT_NE(Again.Output.find("Summary: 0 files copied, 0 deleted"), std::string::npos)
      << Again.Output;
  const TAppRun Back = RunAsNobody(Down);
  EXPECT_EQ(Back.Exit, ecSuccess) << Back.Output << LogsText();
  EXPECT_EQ(Differences(Objects(), FilesAsObjects(Dir + "/back")), "") << Back.Output << LogsText();
  struct stat St {};
  ASSERT_EQ(stat((Dir + "/back/sub dir/deeper/big.bin").c_str(), &St), 0);
  EXPECT_EQ(St.st_uid, 65534u);
  ExpectNoSecret(First.Output + Again.Output + Back.Output);
}

// The bucket's times are its uploads': a file replaced by an older version
// of the same size (restored with its time, as "cp -p" does) is told apart
// by its contents, which the listing's ETag names, and goes up again; a
// file whose time alone went back is left alone.
TEST_F(S3Runs, ARestoredOlderVersionOfTheSameSizeGoesUp) {
  const time_t T = time(nullptr) - 86400;
  Put(Dir + "/local/a.txt", "version 2", T);
  Put(Dir + "/local/sub/b.txt", "unchanged", T);
  const std::string Up = Unique("s3 restored");
  ASSERT_NO_FATAL_FAILURE(AddUp(Up));
  const TAppRun First = RunProfile(Up);
  ASSERT_EQ(First.Exit, ecSuccess) << First.Output << LogsText();
  EXPECT_NOTHING_TO_DO(RunProfile(Up));
  Put(Dir + "/local/a.txt", "version 1", T - 3600);
  Put(Dir + "/local/sub/b.txt", "unchanged", T - 7200);
  const TAppRun Restored = RunProfile(Up);
  EXPECT_EQ(Restored.Exit, ecSuccess) << Restored.Output << LogsText();
  EXPECT_NE(Restored.Output.find("Summary: 1 files copied, 0 deleted"), std::string::npos)
      << Restored.Output << LogsText();
  // Read back by GET.
  EXPECT_EQ(Differences(FilesAsObjects(Dir + "/local"), Objects()), "")
      << Restored.Output << LogsText();
  EXPECT_NOTHING_TO_DO(RunProfile(Up));
}

// New files go up with one request each: the scan's listing of their
// folders, read moments ago, already said that no object has their names,
// so neither a HEAD nor a listing per file asks again.
TEST_F(S3Runs, NewFilesGoUpWithOnePutEachAndNoQuestionPerFile) {
  const time_t T = time(nullptr) - 3600;
  for (int I = 0; I < 20; ++I)
    Put(Dir + "/local/" + (I % 2 ? "sub/" : "") + "f" + std::to_string(I) + ".txt",
        "file " + std::to_string(I), T);
  ASSERT_TRUE(Door->CreateBucket(Bucket, blStandard));
  TStringStream Old(std::string("kept"));
  ASSERT_TRUE(
      Door->PutS3Object(Bucket, "data/sub/kept.txt", &Old, true, false, false, 0, false, 0));
  Put(Dir + "/local/sub/kept.txt", "kept", T);
  peers::THttpRelay Relay(Server.Port());
  const std::string Up = Unique("s3 requests");
  ASSERT_EQ(Add(Up, {"/MODE=EXACTMIRROR", "DontMirrorTimestamps=Yes", "/LEFT=" + Dir + "/local/",
                     "/RIGHT=" + Side(UrlAt(Relay.Host())), "/RightFTPSettings=" + Settings()})
                .Exit,
            ecSuccess);
  const TAppRun First = RunProfile(Up);
  EXPECT_EQ(First.Exit, ecSuccess) << First.Output << LogsText();
  std::string Seen;
  for (const std::string& R : Relay.Requests())
    Seen += R + "\n";
  EXPECT_EQ(Relay.Count("PUT"), 20) << Seen;
  // Nothing else names a file; the folders' listings and checks remain.
  int PerFile = 0;
  for (const std::string& R : Relay.Requests())
    if (R.rfind("PUT ", 0) != 0 && R.find(".txt") != std::string::npos) ++PerFile;
  EXPECT_EQ(PerFile, 0) << Seen;
  EXPECT_LE(Relay.Count("HEAD") + Relay.Count("GET"), 12) << Seen;
  EXPECT_EQ(Differences(FilesAsObjects(Dir + "/local"), Objects()), "") << First.Output;
}

// Folders the run makes hold only what the run puts there: their files go
// up with one PUT each too, at every depth below the listed base.
TEST_F(S3Runs, NewFilesInFoldersTheRunMakesGoUpWithOnePutEach) {
  const time_t T = time(nullptr) - 3600;
  for (int I = 0; I < 12; ++I)
    Put(Dir + "/local/new" + (I % 3 ? "/deeper" + std::to_string(I % 3) : std::string()) + "/f" +
            std::to_string(I) + ".txt",
        "file " + std::to_string(I), T);
  ASSERT_TRUE(Door->CreateBucket(Bucket, blStandard));
  TStringStream Old(std::string("kept"));
  ASSERT_TRUE(Door->PutS3Object(Bucket, "data/kept.txt", &Old, true, false, false, 0, false, 0));
  Put(Dir + "/local/kept.txt", "kept", T);
  peers::THttpRelay Relay(Server.Port());
  const std::string Up = Unique("s3 new folders");
  ASSERT_EQ(Add(Up, {"/MODE=EXACTMIRROR", "DontMirrorTimestamps=Yes", "/LEFT=" + Dir + "/local/",
                     "/RIGHT=" + Side(UrlAt(Relay.Host())), "/RightFTPSettings=" + Settings()})
                .Exit,
            ecSuccess);
  const TAppRun First = RunProfile(Up);
  EXPECT_EQ(First.Exit, ecSuccess) << First.Output << LogsText();
  std::string Seen;
  int PerFile = 0;
  for (const std::string& R : Relay.Requests()) {
    Seen += R + "\n";
    if (R.rfind("PUT ", 0) != 0 && R.find(".txt") != std::string::npos) ++PerFile;
  }
  EXPECT_EQ(PerFile, 0) << Seen;
  EXPECT_EQ(Relay.Count("PUT"), 12) << Seen;
  EXPECT_EQ(Differences(FilesAsObjects(Dir + "/local"), Objects()), "") << First.Output;
}

// A folder another client filled after the scan, before the run made it,
// is no new folder: its files are still asked about one by one. One copier:
// a second copier whose check the other client's object came after would
// rightly take the folder as its own.
TEST_F(S3Runs, AFolderFilledBeforeTheRunMakesItKeepsTheQuestionPerFile) {
  const time_t T = time(nullptr) - 3600;
  for (int I = 0; I < 3; ++I)
    Put(Dir + "/local/new/f" + std::to_string(I) + ".txt", "file " + std::to_string(I), T);
  ASSERT_TRUE(Door->CreateBucket(Bucket, blStandard));
  TStringStream Old(std::string("kept"));
  ASSERT_TRUE(Door->PutS3Object(Bucket, "data/kept.txt", &Old, true, false, false, 0, false, 0));
  Put(Dir + "/local/kept.txt", "kept", T);
  std::atomic<bool> Filled{false};
  std::atomic<int> Asked{0};
  peers::THttpRelay Relay(Server.Port(), [&](const std::string& Method, const std::string& Target) {
    // The scan asks for the folder once; then a copier asks to make it, and
    // another client got there first.
    if (Method == "GET" && Target == "/" + Bucket + "?max-keys=2&prefix=data%2Fnew%2F" &&
        ++Asked == 2) {
      Filled = true;
      TStringStream Theirs(std::string("theirs"));
      Door->PutS3Object(Bucket, "data/new/other.txt", &Theirs, true, false, false, 0, false, 0);
    }
    return 0;
  });
  const std::string Up = Unique("s3 filled folder");
  ASSERT_EQ(Add(Up, {"/MODE=EXACTMIRROR", "DontMirrorTimestamps=Yes", "/LEFT=" + Dir + "/local/",
                     "/RIGHT=" + Side(UrlAt(Relay.Host())), "/RightFTPSettings=" + Settings(),
                     "MaxParallelCopiers=1"})
                .Exit,
            ecSuccess);
  const TAppRun First = RunProfile(Up);
  EXPECT_EQ(First.Exit, ecSuccess) << First.Output << LogsText();
  ASSERT_TRUE(Filled.load());
  std::string Seen;
  for (const std::string& R : Relay.Requests())
    Seen += R + "\n";
  for (int I = 0; I < 3; ++I)
    EXPECT_NE(Seen.find("HEAD /" + Bucket + "/data/new/f" + std::to_string(I) + ".txt\n"),
              std::string::npos)
        << Seen;
  EXPECT_EQ(Objects().count("new/other.txt"), 1u);
}

// A server that answers every listing with a server error: the run gives
// up within the wait and retries its profile sets ("RetryAfterSeconds",
// "MaximumReruns"), fails as a side that cannot be read does, and deletes
// nothing.
TEST_F(S3Runs, ListingsThatFailWithAServerErrorEndTheRunWithinItsRetries_Slow) {
  const time_t T = time(nullptr) - 3600;
  Put(Dir + "/local/a.txt", "a", T);
  ASSERT_TRUE(Door->CreateBucket(Bucket, blStandard));
  TStringStream Old(std::string("kept"));
  ASSERT_TRUE(Door->PutS3Object(Bucket, "data/old.txt", &Old, true, false, false, 0, false, 0));
  peers::THttpRelay Relay(Server.Port(), [&](const std::string& Method, const std::string& Target) {
    return Method == "GET" && Target.rfind("/" + Bucket + "?", 0) == 0 ? 500 : 0;
  });
  const std::string Up = Unique("s3 listing 500");
  ASSERT_EQ(Add(Up, {"/MODE=EXACTMIRROR", "DontMirrorTimestamps=Yes", "/LEFT=" + Dir + "/local/",
                     "/RIGHT=" + Side(UrlAt(Relay.Host())), "/RightFTPSettings=" + Settings(),
                     "RetryFileList=Yes", "MaximumReruns=1", "RetryAfterSeconds=1"})
                .Exit,
            ecSuccess);
  ExpectListingFaultsEndTheRun(Up, Relay);
  EXPECT_EQ(Objects().count("old.txt"), 1u);
}

// Both ways at once: what is new on either side reaches the other, a
// change in the bucket comes down, and then nothing is left to do.
// s3rver answers an upload once the body has passed to its file, not once
// the file is written: the time read back at once can be a second before
// the one later listings give, so the profile ignores small time
// differences, as a user of such a server would (without it, a busy
// machine often fetched the first run's uploads back).
TEST_F(S3Runs, TwoWayBetweenAFolderAndABucket) {
  const time_t T = time(nullptr) - 7200;
  Put(Dir + "/local/from local.txt", "local", T);
  Put(Dir + "/local/sub/deeper #1.txt", "deeper", T);
  const std::string Name = Unique("s3 two way");
  ASSERT_EQ(Add(Name, {"/LEFT=" + Dir + "/local/", "/RIGHT=" + Side(Url()),
                       "/RightFTPSettings=" + Settings(), "L2R", "R2L",
                       "/DateConflictAction=dcaTakeNewest", "DontMirrorTimestamps=Yes",
                       "IgnoreSmallTimeDifferences=Yes"})
                .Exit,
            ecSuccess);
  const TAppRun First = RunProfile(Name);
  EXPECT_EQ(First.Exit, ecSuccess) << First.Output << LogsText();
  TStringStream Body(std::string("from the bucket"));
  Door->PutS3Object(Bucket, "data/in%20bucket/new%2B.txt", &Body, true, false, false, 0, false, 0);
  const TAppRun Second = RunProfile(Name);
  EXPECT_EQ(Second.Exit, ecSuccess) << Second.Output << LogsText();
  EXPECT_EQ(ReadFileText(Dir + "/local/in bucket/new+.txt"), "from the bucket") << Second.Output;
  EXPECT_EQ(Differences(FilesAsObjects(Dir + "/local"), Objects()), "") << LogsText();
  EXPECT_NOTHING_TO_DO(RunProfile(Name));
}

// Folders whose names hold "?" and "*" are listed as themselves, not cut
// at the mask character: up and down, every file arrives and no second run
// finds work. (A folder holding only folders is left out: s3rver lists no
// common prefix for it.)
TEST_F(S3Runs, FoldersWithMaskCharactersArrive) {
  const time_t T = time(nullptr) - 3600;
  for (const char* Name :
       {"q?x/in.txt", "sub dir %#?&+/f.txt", "st*r/g.txt", "st*r/deep?er/h.txt", "top.txt"})
    Put(Dir + "/local/" + Name, Name, T);
  const std::string Up = Unique("s3 masks up");
  ASSERT_NO_FATAL_FAILURE(AddUp(Up));
  const TAppRun First = RunProfile(Up);
  EXPECT_EQ(First.Exit, ecSuccess) << First.Output << LogsText();
  EXPECT_EQ(Differences(FilesAsObjects(Dir + "/local"), Objects()), "") << First.Output;
  EXPECT_NOTHING_TO_DO(RunProfile(Up));
  MirrorDown(Unique("s3 masks down"));
  EXPECT_EQ(Differences(FilesAsObjects(Dir + "/local"), FilesAsObjects(Dir + "/back")), "");
}

// A file above the part size goes as a multipart upload whose parts the
// part threads send; its ETag is then no MD5, and a second run still has
// nothing to do.
TEST_F(S3Runs, LargeFileGoesInPartsSentByPartThreads) {
  const time_t T = time(nullptr) - 3600;
  PutLarge(Dir + "/local/big.bin", 20 * MiB, 11, T);
  Put(Dir + "/local/small.txt", "small", T);
  const std::string Up = Unique("s3 parts");
  ASSERT_NO_FATAL_FAILURE(AddUp(Up));
  const TAppRun First = RunProfile(Up);
  EXPECT_EQ(First.Exit, ecSuccess) << First.Output << LogsText();
  EXPECT_EQ(Differences(FilesAsObjects(Dir + "/local"), Objects()), "");
  EXPECT_NE(LogsText().find("Uploading to big.bin with chunk size of 5242880 Bytes and 3 Threads"),
            std::string::npos)
      << LogsText();
  // The server's log names each part request.
  const std::string ServerLog = ServerOutput();
  for (int Part = 1; Part <= 4; ++Part)
    EXPECT_NE(ServerLog.find("partNumber=" + std::to_string(Part) + "&uploadId="),
              std::string::npos)
        << ServerLog.substr(0, 3000);
  EXPECT_EQ(Server.PendingUploads(Bucket), 0);
  EXPECT_NOTHING_TO_DO(RunProfile(Up));
}

// A run stopped during a multipart upload aborts it on the server: no part
// stays pending and nothing is under the file's key. Killed without a
// chance to abort, it still leaves nothing under the key, and the next run
// sends the file whole.
TEST_F(S3Runs, InterruptedMultipartUploadLeavesNoObject) {
  const time_t T = time(nullptr) - 3600;
  Put(Dir + "/local/first.txt", "makes the bucket", T);
  const std::string Up = Unique("s3 stop");
  ASSERT_NO_FATAL_FAILURE(AddUp(Up));
  ASSERT_EQ(RunProfile(Up).Exit, ecSuccess) << LogsText();
  PutLarge(Dir + "/local/huge.bin", 100 * MiB, 12, T);
  const auto Uploading = [&] { return Server.PendingUploads(Bucket) > 0; };
  {
    TStartedApp App({"/INI=" + Ini, "/RUN=" + Up}, Home, Dir);
    EXPECT_TRUE(App.ReadUntil(Uploading, std::chrono::seconds(60))) << App.Output << LogsText();
    kill(App.Pid, SIGTERM);
    EXPECT_EQ(App.Wait(std::chrono::seconds(60)), ecRunCancelled) << App.Output;
  }
  // The upload is aborted on the server. s3rver 3.7.1 answers the abort
  // with "Method Not Allowed" (it keeps the parts): the request itself is
  // what can be seen here.
  EXPECT_NE(LogsText().find("Now deleting the incomplete upload: data/huge.bin?uploadId="),
            std::string::npos)
      << LogsText();
  // s3rver's log shows the path and the answer, not the method: 405 is
  // its answer to the abort.
  const std::string ServerLog = ServerOutput();
  const size_t Abort = ServerLog.find("/data/huge.bin?uploadId=");
  ASSERT_NE(Abort, std::string::npos) << ServerLog.substr(0, 3000);
  EXPECT_NE(ServerLog.find(" 405 ", Abort), std::string::npos);
  EXPECT_EQ(Objects().count("huge.bin"), 0u);

  KilledWhen(
      Up, [&](pid_t) { return Uploading(); }, Dir + "/local");
  EXPECT_EQ(Objects().count("huge.bin"), 0u);
  const TAppRun Next = RunProfile(Up);
  EXPECT_EQ(Next.Exit, ecSuccess) << Next.Output << LogsText();
  EXPECT_EQ(Differences(FilesAsObjects(Dir + "/local"), Objects()), "");
}

// The uploads pending in the bucket, by id.
std::set<std::string> PendingIds(const peers::TS3rver& Server, const std::string& Bucket) {
  std::set<std::string> Ids;
  std::error_code Ec;
  for (const auto& U : std::filesystem::directory_iterator(
           Server.DataDir() + "/" + Bucket + "/._S3rver_uploads", Ec))
    if (U.is_directory()) Ids.insert(U.path().filename().string());
  return Ids;
}

// A killed run cannot abort its multipart upload, and s3rver lists no
// pending uploads: the next run aborts the one the killed run noted, and
// never another tool's pending upload of the same bucket.
TEST_F(S3Runs, TheNextRunAbortsTheUploadAKilledRunLeftAndNoOther) {
  const time_t T = time(nullptr) - 3600;
  Put(Dir + "/local/first.txt", "makes the bucket", T);
  const std::string Up = Unique("s3 killed parts");
  ASSERT_NO_FATAL_FAILURE(AddUp(Up));
  ASSERT_EQ(RunProfile(Up).Exit, ecSuccess) << LogsText();
  // Another tool's upload, begun and left open.
  ASSERT_TRUE(
      Door->PutS3Object(Bucket, "data/other.bin", nullptr, true, false, false, 0, false, 0));
  const std::string Other = Door->UploadID();
  ASSERT_EQ(PendingIds(Server, Bucket), std::set<std::string>{Other});
  PutLarge(Dir + "/local/huge.bin", 40 * MiB, 13, T);
  // Killed once a part arrived: the upload's id had reached the program
  // (an upload whose answer never came cannot be known to it).
  const auto PartArrived = [&](pid_t) {
    std::error_code Ec;
    for (const std::string& Id : PendingIds(Server, Bucket))
      for (const auto& E : std::filesystem::directory_iterator(
               Server.DataDir() + "/" + Bucket + "/._S3rver_uploads/" + Id, Ec))
        if (Id != Other && E.path().filename() != "key" && E.path().filename() != "metadata")
          return true;
    return false;
  };
  KilledWhen(Up, PartArrived, Dir + "/local");
  std::set<std::string> Killed = PendingIds(Server, Bucket);
  Killed.erase(Other);
  ASSERT_EQ(Killed.size(), 1u);
  const std::string Id = *Killed.begin();
  const size_t Before = Server.Output().size();
  const TAppRun Next = RunProfile(Up);
  EXPECT_EQ(Next.Exit, ecSuccess) << Next.Output << LogsText();
  EXPECT_EQ(Differences(FilesAsObjects(Dir + "/local"), Objects()), "");
  // s3rver answers an abort with "Method Not Allowed" and keeps the parts:
  // the request is what shows, and the log says the upload stays noted.
  const std::string ServerLog = Server.Output().substr(Before);
  EXPECT_NE(ServerLog.find("/data/huge.bin?uploadId=" + Id), std::string::npos)
      << ServerLog.substr(0, 3000);
  EXPECT_EQ(ServerLog.find(Other), std::string::npos) << ServerLog.substr(0, 3000);
  EXPECT_NE(LogsText().find("The multipart upload of /data/huge.bin that a run left unfinished "
                            "could not be aborted on the server (upload " +
                            Id + ", HTTP 405)"),
            std::string::npos)
      << LogsText();
}

// A name that is no UTF-8 never reaches the server (it would read it as
// another): refused by name before any request, in words of its own, and
// the run fails; every other file arrives.
TEST_F(S3Runs, ANameThatIsNoUtf8IsRefusedByName) {
  const time_t T = time(nullptr) - 3600;
  Put(Dir + "/local/fine.txt", "fine", T);
  Put(Dir + "/local/sub/bad\xff\xfe.txt", "not utf-8", T);
  const std::string Up = Unique("s3 names");
  ASSERT_NO_FATAL_FAILURE(AddUp(Up));
  const TAppRun R = RunProfile(Up);
  EXPECT_NE(R.Exit, ecSuccess) << R.Output;
  EXPECT_NE(R.Output.find("S3 keys are UTF-8; this name is not: /data/sub/bad"), std::string::npos)
      << R.Output;
  for (const char* Wrong : {"Forbidden", "Access denied", "EACCES"})
    EXPECT_EQ(R.Output.find(Wrong), std::string::npos) << Wrong << "\n" << R.Output;
  EXPECT_EQ(Objects(), (std::map<std::string, std::string>{{"fine.txt", "4 fine"}}))
      << R.Output << LogsText();
}

// An object another tool put with data under a name that ends in "/" (no
// folder here can hold it beside the folder of that name): a mirror from
// the bucket names it on the console and in the log, counts it as a file
// not copied; every other object arrives. (s3rver resolves ".", ".." and
// "//" in the paths it is sent: those keys cannot be put there.)
TEST_F(S3Runs, AnObjectNoFolderCanHoldIsNamedAndCounted) {
  // Put as another tool would, in a request of its own.
  auto PutObject = [&](const std::string& Key, const std::string& Data) {
    const std::string Reply =
        RawHttpExchange(Server.Port(), "PUT /" + Bucket + "/" + S3UriEncode("data/" + Key, false) +
                                           " HTTP/1.1\r\nHost: " + Server.Host() +
                                           "\r\nContent-Length: " + std::to_string(Data.size()) +
                                           "\r\nConnection: close\r\n\r\n" + Data);
    ASSERT_EQ(Reply.rfind("HTTP/1.1 200", 0), 0u) << Key << "\n" << Reply;
  };
  ASSERT_TRUE(Door->CreateBucket(Bucket, blStandard));
  PutObject("ok.txt", "ok");
  PutObject("sub/fine.txt", "fine");
  PutObject("trailing/", "odd trailing");
  {
    TStringStream List;
    Door->ListBucketItems(Bucket, &List, "", "data%2F", 0, true, true);
    ASSERT_NE(List.DataString().find("<Key>data/trailing/</Key>"), std::string::npos)
        << List.DataString();
  }
  const std::string Name = Unique("s3 odd key");
  std::filesystem::create_directories(Dir + "/back");
  ASSERT_EQ(Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + Side(Url()),
                       "/LeftFTPSettings=" + Settings(), "/RIGHT=" + Dir + "/back/"})
                .Exit,
            ecSuccess);
  ExpectOddNamesPassedOver(Name, {{"trailing/", "data under a name that ends in \"/\""}},
                           "ok.txt\nsub\nsub/fine.txt\ntrailing\n");
}

} // namespace
