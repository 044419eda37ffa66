// Whole runs of profiles whose side is an Azure container on azurite, made
// with ADD and run with "/RUN=" as a user would: every blob is compared by
// its name's bytes, size, content and the time it carries.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "FtpRunSupport.h"
#include "DateUtils.h"
#include "HttpEngine.h"
#include "SBWinAzureDataStorage.h"
#include "SyncFileStuffUrls.h"
#include "peers/AzureServers.h"
#include "peers/HttpRelay.h"
#include "TestLabels.h"

namespace {

using namespace ftp_runs;

// "%2B" and the like as the bytes they stand for.
std::string AzurePercentDecodeForTest(const std::string& S) {
  std::string R;
  for (size_t I = 0; I < S.size(); ++I) {
    if (S[I] == '%' && I + 2 < S.size()) {
      R += char(std::stoi(S.substr(I + 1, 2), nullptr, 16));
      I += 2;
    } else {
      R += S[I];
    }
  }
  return R;
}

// Names users have, the ones a blob's URL must carry encoded among them.
const char* const AzureNames[] = {"plain.txt", "two words.txt",  "a+b",   "100%.txt",   "#hash",
                                  "a&b",       "Grüße 日本.txt", " lead", "semi;colon", "a=b",
                                  "k=v&x=y"};

// One emulator for the test process: its start took more processor time
// than most of these tests. Each test has a container of its own, removed
// at its end, and counts only the requests logged since it began.
struct TProcessAzurite {
  TempDir Dir{"qvazruns"};
  peers::TAzuriteServer Server;
  std::string Error;
  bool Up = false;
  TProcessAzurite() { Up = Server.Start(Dir.path(), Error); }
};

TProcessAzurite& ProcessAzurite() {
  static TProcessAzurite A;
  return A;
}

class AzureRuns : public RemoteRunTest {
protected:
  void SetUp() override {
    RemoteRunTest::SetUp();
    for (const char* D : {"local", "logs", "db"})
      std::filesystem::create_directories(Dir + "/" + D);
    ASSERT_EQ(chmod(Ini.c_str(), 0600), 0);
    TProcessAzurite& A = ProcessAzurite();
    ASSERT_TRUE(A.Up) << A.Error;
    ServerDir = A.Dir.path();
    std::error_code Ec;
    const auto Logged = std::filesystem::file_size(ServerDir + "/azurite-debug.log", Ec);
    LogStart = Ec ? 0 : std::streamoff(Logged);
    Client.HTTPClient = &Engine;
    Client.AccountName = peers::kAzuriteAccount;
    Client.AccountKey = peers::kAzuriteKey;
    Client.DevMode = true;
    Client.UseSSL = false;
    Client.Endpoint = Server.Endpoint();
    Client.UseURLEncoding = true;
    Client.UsePadding = false;
    static int Count = 0;
    Container = "runs" + std::to_string(getpid()) + "x" + std::to_string(++Count);
    Client.CreateContainer(Container);
    Made = true;
  }
  void TearDown() override {
    if (!Made) return;
    try {
      Client.DeleteContainer(Container);
    } catch (const std::exception& E) {
      ADD_FAILURE() << "the container " << Container << " stays: " << E.what();
    }
  }
  // The container's folder "data", the account's key (or another
  // password) as a user gives it.
  std::string Url(const std::string& Password = peers::kAzuriteKey) const {
    return "az://" + peers::kAzuriteAccount + ".127.0.0.1" + Native(UserPasswordSeparator) +
           Password + Native(LoginMarker) + Container + "/data/";
  }
  // A shared access signature for the container with these rights, valid
  // for ExpiresInHours, made with the account's key.
  std::string Signature(const std::string& Rights, double ExpiresInHours = 1) {
    TElWinAzureSingleAccessPolicy P;
    P.Permissions = Rights;
    P.ExpiryTime = NowUniversal() + ExpiresInHours / 24.0;
    return Client.CreateSharedAccessSignature(Container, std::string(), P);
  }
  // The secret part of a signature.
  static std::string SigOf(const std::string& Sas) {
    const size_t At = Sas.find("sig=");
    return At == std::string::npos ? std::string() : Sas.substr(At + 4, Sas.find('&', At) - At - 4);
  }
  std::string Settings(const char* Side) const {
    return std::string("/") + Side + "FTPSettings=Azure:Port=" + std::to_string(Server.Port()) +
           ",Flags=PlainHttp";
  }
  // Size, whole seconds of the time it carries and content of every blob
  // below "data/", each folder of the names as "dir": the form FilesBelow
  // gives a local tree.
  std::map<std::string, std::string> Blobs() {
    std::map<std::string, std::string> M;
    TElDataStorageObjectList L;
    Client.List(Container, std::string(), L, "data/", std::string(), 0, nullptr, false, true,
                false);
    for (const auto& O : L) {
      const std::string Rel = O->Name.substr(5);
      for (size_t P = Rel.find('/'); P != std::string::npos; P = Rel.find('/', P + 1))
        M[Rel.substr(0, P)] = "dir";
      TStringStream S;
      Client.ReadObject(Container, O->Name, &S);
      const TElWinAzureObjectInfo I = Client.GetObjectInfo(Container, O->Name);
      const int64_t Unix = std::llround((I.LastModified - 25569.0) * 86400.0);
      M[Rel] = std::to_string(I.Size) + " " + std::to_string(Unix) + " " + S.DataString();
    }
    return M;
  }
  void PutBlob(const std::string& Rel, const std::string& Content, time_t T) {
    TStringStream S(Content);
    Client.WriteObject(Container, "data/" + Rel, &S, 25569.0 + double(T) / 86400.0,
                       "binary/octet-stream");
  }
  void MakeTree(const std::string& At, time_t T) {
    int N = 0;
    for (const char* Name : AzureNames) {
      ++N;
      Put(At + "/" + Name, std::string(Name) + " " + std::to_string(N), T - 60 * N);
      Put(At + "/sub dir/" + Name, "in sub " + std::string(Name), T - 7 * N);
    }
    Put(At + "/empty", "", T - 3600);
    Put(At + "/sub dir/deeper/big.bin", RandomBytes(700000, 5), T - 86400 * 3);
  }
  TAppRun RunProfile(const std::string& Name) { return Run({"/INI=" + Ini, "/RUN=" + Name}); }
  // An exact mirror from the container into the empty folder "back": every
  // blob arrives with its time, the container stays as it was, and the next
  // run has nothing to do and deletes nothing.
  TAppRun MirrorDown(const std::string& Name, const std::string& SideUrl = std::string()) {
    std::filesystem::create_directories(Dir + "/back");
    EXPECT_EQ(Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + Side(SideUrl.empty() ? Url() : SideUrl),
                         Settings("Left"), "/RIGHT=" + Dir + "/back/"})
                  .Exit,
              ecSuccess);
    const auto Held = Blobs();
    const TAppRun Back = RunProfile(Name);
    EXPECT_EQ(Back.Exit, ecSuccess) << Back.Output << LogsText();
    EXPECT_EQ(Differences(Held, FilesBelow(Dir + "/back")), "") << Back.Output << LogsText();
    EXPECT_EQ(Differences(Held, Blobs()), "") << "the source changed";
    EXPECT_NOTHING_TO_DO(RunProfile(Name));
    EXPECT_EQ(Differences(Held, FilesBelow(Dir + "/back")), "") << LogsText();
    return Back;
  }
  void ExpectNoKey(const std::string& Output) {
    EXPECT_EQ(Output.find(peers::kAzuriteKey), std::string::npos) << Output;
    EXPECT_EQ(LogsText().find(peers::kAzuriteKey), std::string::npos);
  }
  // The block writes azurite received: Put Block and Put Block List.
  std::pair<int, int> BlockRequests() {
    std::ifstream F(ServerDir + "/azurite-debug.log");
    F.seekg(LogStart);
    std::string Line;
    int Blocks = 0, Lists = 0;
    while (std::getline(F, Line)) {
      if (Line.find("Operation=BlockBlob_StageBlock") != std::string::npos) ++Blocks;
      if (Line.find("Operation=BlockBlob_CommitBlockList") != std::string::npos) ++Lists;
    }
    return {Blocks, Lists};
  }
  peers::TAzuriteServer& Server = ProcessAzurite().Server;
  std::string ServerDir;
  std::streamoff LogStart = 0;
  bool Made = false;
  THttpEngine Engine;
  TElWinAzureDataStorage Client;
  std::string Container;
};

QV_DATABASE_SUITE(AzureRuns);

TEST_F(AzureRuns, ExactMirrorToTheContainerAndBack) {
  const time_t T = time(nullptr) - 86400;
  MakeTree(Dir + "/local", T);
  PutBlob("stray/old.txt", "stray", T);
  const std::string Up = Unique("azure up");
  const TAppRun Made = Add(Up, {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local/",
                                "/RIGHT=" + Side(Url()), Settings("Right")});
  ASSERT_EQ(Made.Exit, ecSuccess) << Made.Output;
  const TAppRun First = RunProfile(Up);
  EXPECT_EQ(First.Exit, ecSuccess) << First.Output << LogsText();
  // Folders not yet there are the routine case of a first run: no console
  // line.
  EXPECT_EQ(First.Output.find("not found"), std::string::npos) << First.Output;
  EXPECT_EQ(Differences(FilesBelow(Dir + "/local"), Blobs()), "") << First.Output << LogsText();
  EXPECT_NOTHING_TO_DO(RunProfile(Up));

  // From the container into an empty folder: the blobs' times come along.
  const std::string Down = Unique("azure down");
  const TAppRun Back = MirrorDown(Down);

  // A blob changed in the container reaches the local copy.
  PutBlob("sub dir/#hash", "changed, and longer", T + 7200);
  const TAppRun Changes = RunProfile(Down);
  EXPECT_EQ(Changes.Exit, ecSuccess) << Changes.Output << LogsText();
  EXPECT_EQ(Differences(Blobs(), FilesBelow(Dir + "/back")), "") << Changes.Output << LogsText();
  ExpectNoKey(Made.Output + First.Output + Back.Output + Changes.Output);
  EXPECT_EQ(ReadFileText(Ini).find(peers::kAzuriteKey), std::string::npos);
}

// A user who holds only a shared access signature for the container (no
// key) mirrors a tree up and back down through it; the signature never
// shows in the console, the logs or the configuration.
TEST_F(AzureRuns, OnlyASignatureMirrorsUpAndDown) {
  const time_t T = time(nullptr) - 86400;
  MakeTree(Dir + "/local", T);
  PutBlob("stray/old.txt", "stray", T);
  const std::string Sas = Signature("racwdl");
  const std::string Sig = SigOf(Sas);
  ASSERT_GT(Sig.size(), 20u) << Sas;
  const std::string Up = Unique("azure sas up");
  // As the service hands it out: with its "?".
  const TAppRun Made = Add(Up, {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local/",
                                "/RIGHT=" + Side(Url("?" + Sas)), Settings("Right")});
  ASSERT_EQ(Made.Exit, ecSuccess) << Made.Output;
  const TAppRun First = RunProfile(Up);
  EXPECT_EQ(First.Exit, ecSuccess) << First.Output << LogsText();
  EXPECT_EQ(Differences(FilesBelow(Dir + "/local"), Blobs()), "") << First.Output << LogsText();
  EXPECT_NOTHING_TO_DO(RunProfile(Up));
  // The token alone comes down the same way.
  const TAppRun Back = MirrorDown(Unique("azure sas down"), Url(Sas));
  std::string Seen = Made.Output + First.Output + Back.Output + LogsText() + ReadFileText(Ini);
  for (const auto& E : std::filesystem::recursive_directory_iterator(Dir + "/logs"))
    if (E.is_regular_file()) Seen += ReadFileText(E.path().string());
  EXPECT_EQ(Seen.find(Sig), std::string::npos) << "the signature in the clear";
  EXPECT_EQ(Seen.find(AzurePercentDecodeForTest(Sig)), std::string::npos);
}

// A signature that lacks a right the run needs fails the run with a text
// naming the right, and the container stays as it was.
TEST_F(AzureRuns, ASignatureWithoutTheNeededRightIsRefusedByName) {
  const time_t T = time(nullptr) - 86400;
  Put(Dir + "/local/new.txt", "new", T);
  PutBlob("old.txt", "old", T);
  struct Case {
    const char* Rights;
    double Hours;
    const char* Says;
  } const Cases[] = {
      {"rl", 1,
       "the shared access signature does not allow writing (it lacks the permission "
       "\"w\" or \"c\"; it grants \"rl\")"},
      {"rw", 1, "does not allow listing the container"},
      {"racwdl", -1, "The shared access signature expired at"},
      // Last: the new file goes up, only the deletion is refused.
      {"rcwl", 1, "does not allow deleting (it lacks the permission \"d\""},
  };
  const auto Held = Blobs();
  for (const Case& C : Cases) {
    SCOPED_TRACE(std::string(C.Rights) + " " + std::to_string(C.Hours));
    const std::string Name = Unique(std::string("azure sas ") + C.Rights);
    ASSERT_EQ(Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local/",
                         "/RIGHT=" + Side(Url(Signature(C.Rights, C.Hours))), Settings("Right")})
                  .Exit,
              ecSuccess);
    const TAppRun R = RunProfile(Name);
    EXPECT_NE(R.Exit, ecSuccess) << R.Output;
    // A refusal that no wait mends is not waited for.
    EXPECT_EQ(R.Output.find("warte auf Neuversuch"), std::string::npos) << R.Output;
    EXPECT_NE((R.Output + LogsText()).find(C.Says), std::string::npos) << R.Output << LogsText();
    if (std::string(C.Rights) != "rcwl") {
      EXPECT_EQ(Differences(Held, Blobs()), "");
    }
  }
}

// A service that answers every listing with a server error: the run gives
// up within the wait and retries its profile sets ("RetryAfterSeconds",
// "MaximumReruns"), fails as a side that cannot be read does, and deletes
// nothing.
// Folders the run makes hold only what the run puts there: each new file
// goes up with one request and is not asked about first.
TEST_F(AzureRuns, NewFilesInFoldersTheRunMakesGoUpWithOneRequestEach) {
  const time_t T = time(nullptr) - 3600;
  for (int I = 0; I < 9; ++I)
    Put(Dir + "/local/new" + (I % 3 ? "/deeper" + std::to_string(I % 3) : std::string()) + "/f" +
            std::to_string(I) + ".txt",
        "file " + std::to_string(I), T);
  PutBlob("kept.txt", "kept", T);
  Put(Dir + "/local/kept.txt", "kept", T);
  peers::THttpRelay Relay(Server.Port());
  const std::string Up = Unique("azure new folders");
  ASSERT_EQ(
      Add(Up, {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local/", "/RIGHT=" + Side(Url()),
               "/RightFTPSettings=Azure:Port=" + std::to_string(Relay.Port()) + ",Flags=PlainHttp"})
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
  EXPECT_EQ(Relay.Count("PUT"), 9) << Seen;
  int Files = 0;
  for (const auto& [Name, What] : Blobs())
    Files += What == "dir" ? 0 : 1;
  EXPECT_EQ(Files, 10) << Seen;
}

TEST_F(AzureRuns, ListingsThatFailWithAServerErrorEndTheRunWithinItsRetries_Slow) {
  const time_t T = time(nullptr) - 3600;
  Put(Dir + "/local/a.txt", "a", T);
  PutBlob("old.txt", "kept", T);
  peers::THttpRelay Relay(Server.Port(), [](const std::string& Method, const std::string& Target) {
    return Method == "GET" && Target.find("comp=list") != std::string::npos ? 500 : 0;
  });
  const std::string Up = Unique("az listing 500");
  ASSERT_EQ(
      Add(Up, {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local/", "/RIGHT=" + Side(Url()),
               "/RightFTPSettings=Azure:Port=" + std::to_string(Relay.Port()) + ",Flags=PlainHttp",
               "RetryFileList=Yes", "MaximumReruns=1", "RetryAfterSeconds=1"})
          .Exit,
      ecSuccess);
  ExpectListingFaultsEndTheRun(Up, Relay);
  EXPECT_EQ(Blobs().count("old.txt"), 1u);
}

// As an unprivileged user (uid 65534) a tree goes up to the container and
// comes down into a folder of that user, whose files are then that user's.
TEST_F(AzureRuns, AsAnUnprivilegedUserMirrorsArriveBothWays) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  const time_t T = time(nullptr) - 86400;
  MakeTree(Dir + "/local", T);
  std::filesystem::create_directories(Dir + "/back");
  const std::string Up = Unique("azure nobody up"), Down = Unique("azure nobody down");
  ASSERT_EQ(Add(Up, {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local/", "/RIGHT=" + Side(Url()),
                     Settings("Right")})
                .Exit,
            ecSuccess);
  ASSERT_EQ(Add(Down, {"/MODE=EXACTMIRROR", "/LEFT=" + Side(Url()), Settings("Left"),
                       "/RIGHT=" + Dir + "/back/"})
                .Exit,
            ecSuccess);
  GiveToNobody({Dir + "/local", Dir + "/back"});
  const TAppRun First = RunAsNobody(Up);
  EXPECT_EQ(First.Exit, ecSuccess) << First.Output << LogsText();
  EXPECT_EQ(Differences(FilesBelow(Dir + "/local"), Blobs()), "") << First.Output << LogsText();
  const TAppRun Again = RunAsNobody(Up);
  EXPECT_NE(Again.Output.find("Summary: 0 files copied, 0 deleted"), std::string::npos)
      << Again.Output;
  const TAppRun Back = RunAsNobody(Down);
  EXPECT_EQ(Back.Exit, ecSuccess) << Back.Output << LogsText();
  EXPECT_EQ(Differences(Blobs(), FilesBelow(Dir + "/back")), "") << Back.Output << LogsText();
  struct stat St {};
  ASSERT_EQ(stat((Dir + "/back/sub dir/deeper/big.bin").c_str(), &St), 0);
  EXPECT_EQ(St.st_uid, 65534u);
  ExpectNoKey(First.Output + Again.Output + Back.Output);
}

TEST_F(AzureRuns, TwoWayCarriesChangesOfBothSides) {
  const time_t T = time(nullptr) - 86400;
  MakeTree(Dir + "/local", T);
  const std::string Name = Unique("azure two-way");
  ASSERT_EQ(Add(Name, {"/MODE=RAVELMARK", "/LEFT=" + Dir + "/local/", "/RIGHT=" + Side(Url()),
                       Settings("Right"), "L2R", "R2L", "UAReplNwr"})
                .Exit,
            ecSuccess);
  const TAppRun First = RunProfile(Name);
  EXPECT_EQ(First.Exit, ecSuccess) << First.Output << LogsText();
  EXPECT_EQ(Differences(FilesBelow(Dir + "/local"), Blobs()), "") << First.Output;
  // New on each side, changed on each side, deleted on the left.
  Put(Dir + "/local/new here.txt", "left new", T + 100);
  Put(Dir + "/local/a+b", "left changed", T + 200);
  PutBlob("from azure/x y.txt", "right new", T + 300);
  PutBlob("100%.txt", "right changed", T + 400);
  std::filesystem::remove(Dir + "/local/semi;colon");
  const TAppRun Second = RunProfile(Name);
  EXPECT_EQ(Second.Exit, ecSuccess) << Second.Output << LogsText();
  const auto Local = FilesBelow(Dir + "/local");
  EXPECT_EQ(Differences(Local, Blobs()), "") << Second.Output << LogsText();
  EXPECT_EQ(Local.count("semi;colon"), 0u);
  EXPECT_EQ(ReadFileText(Dir + "/local/from azure/x y.txt"), "right new");
  EXPECT_EQ(ReadFileText(Dir + "/local/100%.txt"), "right changed");
  EXPECT_NOTHING_TO_DO(RunProfile(Name));
}

// Folders whose names hold "?" and "*" are listed as themselves, not cut
// at the mask character: down from the container every blob arrives, and
// the next run deletes none of them.
TEST_F(AzureRuns, FoldersWithMaskCharactersArriveAndStay) {
  const time_t T = time(nullptr) - 3600;
  for (const char* Name : {"q?x/in.txt", "sub dir %#?&+/f.txt", "st*r/deep?er/g.txt",
                           "only folders/deeper/x.txt", "key=value/a=b/f.txt", "top.txt"})
    PutBlob(Name, Name, T);
  MirrorDown(Unique("azure masks down"));
}

// Files whose times lie past the middle of their second: the blob keeps the
// second the time lies in, so the next runs find nothing to do and a file
// deleted locally is deleted in the container, not brought back.
TEST_F(AzureRuns, TimesPastHalfASecondStayInTheirSecond) {
  const time_t T = time(nullptr) - 86400;
  const std::map<std::string, long> Fractions{
      {"early.txt", 250000000}, {"late.txt", 750000000}, {"last.txt", 999600000}};
  for (const auto& [Name, Ns] : Fractions)
    Put(Dir + "/local/" + Name, Name, T, Ns);
  const std::string Up = Unique("azure fractions up");
  ASSERT_EQ(Add(Up, {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local/", "/RIGHT=" + Side(Url()),
                     Settings("Right")})
                .Exit,
            ecSuccess);
  const TAppRun First = RunProfile(Up);
  EXPECT_EQ(First.Exit, ecSuccess) << First.Output << LogsText();
  for (const auto& [Name, What] : Blobs())
    EXPECT_EQ(What, std::to_string(Name.size()) + " " + std::to_string(T) + " " + Name);
  EXPECT_NOTHING_TO_DO(RunProfile(Up));

  const std::string Both = Unique("azure fractions both");
  ASSERT_EQ(Add(Both, {"/MODE=RAVELMARK", "/LEFT=" + Dir + "/local/", "/RIGHT=" + Side(Url()),
                       Settings("Right"), "L2R", "R2L", "UAReplNwr"})
                .Exit,
            ecSuccess);
  const TAppRun Joined = RunProfile(Both);
  EXPECT_EQ(Joined.Exit, ecSuccess) << Joined.Output << LogsText();
  EXPECT_NOTHING_TO_DO(RunProfile(Both));
  std::filesystem::remove(Dir + "/local/late.txt");
  const TAppRun Deleted = RunProfile(Both);
  EXPECT_EQ(Deleted.Exit, ecSuccess) << Deleted.Output << LogsText();
  EXPECT_FALSE(std::filesystem::exists(Dir + "/local/late.txt")) << Deleted.Output << LogsText();
  EXPECT_EQ(Blobs().count("late.txt"), 0u) << Deleted.Output << LogsText();
}

// 40 MiB go up as blocks by three threads and one block list; a run killed
// while they go leaves no blob under the file's name, and the next run
// puts it there whole.
TEST_F(AzureRuns, LargeFileAsBlocksSurvivesAKill_Slow) {
  const time_t T = time(nullptr) - 86400;
  PutLarge(Dir + "/local/big file.bin", 40 * MiB, 77, T);
  const std::string Name = Unique("azure big");
  ASSERT_EQ(Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local/", "/RIGHT=" + Side(Url()),
                       Settings("Right")})
                .Exit,
            ecSuccess);
  // Killed once the blocks are on their way.
  KilledWhen(
      Name, [&](pid_t) { return BlockRequests().first >= 1; }, ServerDir);
  EXPECT_EQ(Blobs().count("big file.bin"), 0u) << "a part of the file under its name";
  const auto Before = BlockRequests();
  const TAppRun Again = RunProfile(Name);
  EXPECT_EQ(Again.Exit, ecSuccess) << Again.Output << LogsText();
  const auto After = BlockRequests();
  EXPECT_EQ(After.first - Before.first, 3) << "blocks of 16 MiB";
  EXPECT_EQ(After.second - Before.second, 1) << "one block list";
  // Read back byte for byte.
  {
    std::ofstream Out(Dir + "/read back.bin", std::ios::binary);
    TStringStream S;
    Client.ReadObject(Container, "data/big file.bin", &S);
    Out << S.DataString();
  }
  EXPECT_TRUE(SameBytes(Dir + "/local/big file.bin", {Dir + "/read back.bin"}));
  std::map<std::string, std::string> Names;
  for (const auto& [N, V] : Blobs())
    Names[N] = V.substr(0, V.find(' ', V.find(' ') + 1));
  EXPECT_EQ(Names, (std::map<std::string, std::string>{
                       {"big file.bin", std::to_string(40 * MiB) + " " + std::to_string(T)}}));
  EXPECT_NOTHING_TO_DO(RunProfile(Name));
  // And down again through the program.
  std::filesystem::create_directories(Dir + "/back");
  const std::string Down = Unique("azure big down");
  ASSERT_EQ(Add(Down, {"/MODE=EXACTMIRROR", "/LEFT=" + Side(Url()), Settings("Left"),
                       "/RIGHT=" + Dir + "/back/"})
                .Exit,
            ecSuccess);
  const TAppRun Back = RunProfile(Down);
  EXPECT_EQ(Back.Exit, ecSuccess) << Back.Output << LogsText();
  EXPECT_TRUE(SameBytes(Dir + "/local/big file.bin", {Dir + "/back/big file.bin"}));
}

// Blobs another tool put under names that no folder here can hold (a step
// "..", "." or an empty one, data under a name that ends in "/"): a mirror
// from the container names each one it passes over, on the console and in
// the log, counts it as a file not copied, and fails as a run with failed
// files does; every other blob arrives, the folders of the names as well.
TEST_F(AzureRuns, BlobsNoFolderCanHoldAreNamedAndCounted) {
  const std::vector<TOddName> Odd = {
      {"x/../escape.txt", "a step \"..\""},
      {"./dot.txt", "a step \".\""},
      {"a//double.txt", "an empty step, \"//\""},
      {"trailing/", "data under a name that ends in \"/\""},
  };
  const time_t T = time(nullptr) - 3600;
  PutBlob("ok.txt", "ok", T);
  PutBlob("sub/fine.txt", "fine", T);
  for (const auto& O : Odd)
    PutBlob(O.Name, std::string("odd ") + O.Name, T);
  {
    // Each is in the container by its very name.
    TElDataStorageObjectList L;
    Client.List(Container, std::string(), L, "data/", std::string(), 0, nullptr, false, true,
                false);
    std::set<std::string> Names;
    for (const auto& O : L)
      Names.insert(O->Name);
    for (const auto& O : Odd)
      ASSERT_EQ(Names.count("data/" + std::string(O.Name)), 1u) << O.Name;
  }
  const std::string Name = Unique("azure odd names");
  std::filesystem::create_directories(Dir + "/back");
  ASSERT_EQ(Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + Side(Url()), Settings("Left"),
                       "/RIGHT=" + Dir + "/back/"})
                .Exit,
            ecSuccess);
  ExpectOddNamesPassedOver(Name, Odd, "a\nok.txt\nsub\nsub/fine.txt\ntrailing\nx\n");
  // Every run names them again.
  const TAppRun Again = RunProfile(Name);
  EXPECT_EQ(Again.Exit, ecRunFailed) << Again.Output;
  EXPECT_NE(Again.Output.find("0 files copied, 0 deleted, 0.0 kB copied, 4 errors"),
            std::string::npos)
      << Again.Output;
}

} // namespace
