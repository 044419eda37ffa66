// Whole runs whose FTP side is listed by the remote service: the program
// started as the service ("/REMOTESERVICE") beside the server's folder, a
// profile made with ADD that asks it for the listing, and the run's result
// the one of a run that lists the server itself. An answer the run cannot
// trust (forged, replayed, cut, without its authentication) or a service
// that failed makes the run list the side itself, and its log says why.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "FtpRunSupport.h"
#include "QVFolderTraverse.h"
#include "SyncRemoteService.h"
#include "TestLabels.h"

namespace {

using namespace ftp_runs;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string RlrSecret = "secret of the served folder, 5d21c0";

class RemoteListingRuns : public ServedSideRunTest {
protected:
  void SetUp() override {
    ServedSideRunTest::SetUp();
    SecretFile = Dir + "/secret";
    ASSERT_TRUE(WriteFileText(SecretFile, RlrSecret + "\n"));
    ASSERT_EQ(chmod(SecretFile.c_str(), 0600), 0);
  }
  // An odd tree on the server: blanks, quotes, "%", "$", non-ASCII, deep
  // levels and empty folders, on whole minutes (as every FTP listing
  // gives them).
  void MakeServedTree() {
    const time_t T = (time(nullptr) - 86400 * 3) / 60 * 60;
    int N = 0;
    for (const char* Name : OddNames) {
      ++N;
      Put(Remote + "/" + Name, std::string(Name) + " " + std::to_string(N), T - 60 * N);
      Put(Remote + "/sub dir/" + Name, "in sub " + std::string(Name), T - 120 * N);
    }
    std::string Deep = Remote;
    for (int L = 0; L < 8; ++L) {
      Deep += "/level " + std::to_string(L) + " 100%";
      Put(Deep + "/at " + std::to_string(L), std::to_string(L), T - 600 * L);
    }
    fs::create_directories(Remote + "/empty");
    fs::create_directories(Remote + "/sub dir/empty \"too\"");
    Put(Remote + "/sub dir/deeper/big.bin", RandomBytes(300000, 5), T - 86400);
    OwnTree(Remote);
  }
  // The program as the remote service of the server's folder, with its
  // settings in a file of its own.
  void StartService() {
    Cfg = Dir + "/service.ini";
    ASSERT_TRUE(WriteFileText(Cfg, "[Main]\r\nLogFolder=" + Dir + "/service-logs\r\nDatabasePath=" +
                                       Dir + "/db\r\nRemoteServiceFolder1=" + Remote + "\r\n"));
    ASSERT_EQ(chmod(Cfg.c_str(), 0600), 0);
    const TAppRun Set = Run({"SET", "/RemoteServiceSecret1=-", "/INI=" + Cfg}, RlrSecret + "\n");
    ASSERT_EQ(Set.Exit, ecSuccess) << Set.Output;
    Service = std::make_unique<TStartedApp>(
        std::vector<std::string>{"/REMOTESERVICE", "/INI=" + Cfg}, Home, Dir);
    ASSERT_TRUE(Service->ReadUntilText("Remote service started for 1 folder(s)", 60s))
        << Service->Output;
  }
  void StopService() {
    if (!Service) return;
    kill(Service->Pid, SIGTERM);
    EXPECT_EQ(Service->Wait(30s), ecSuccess) << Service->Output;
    Service.reset();
  }
  void TearDown() override {
    StopService();
    ServedSideRunTest::TearDown();
  }
  // A mirror of the server into Dir/<Local>, listed by the service when
  // ByService.
  std::string MakeProfile(const std::string& Local, bool ByService,
                          const std::vector<std::string>& More = {}) {
    const std::string Name = Unique("rlisting " + Local);
    std::vector<std::string> S{"/MODE=EXACTMIRROR", "/LEFT=" + Side(SideUrl()),
                               "/RIGHT=" + Dir + "/" + Local + "/"};
    if (!SideSettings("Left").empty()) S.push_back(SideSettings("Left"));
    if (ByService) {
      S.push_back("/LeftRemoteListing=Yes");
      S.push_back("/RemoteServiceSecret=@" + SecretFile);
    }
    S.insert(S.end(), More.begin(), More.end());
    fs::create_directories(Dir + "/" + Local);
    const TAppRun Made = Add(Name, S);
    EXPECT_EQ(Made.Exit, ecSuccess) << Made.Output;
    return Name;
  }
  // What a run did, without how long it took.
  static std::string Summary(const std::string& Output) {
    std::smatch M;
    return std::regex_search(Output, M, std::regex("Summary: ([^\n]*), [0-9.]+ s")) ? M[1].str()
                                                                                    : std::string();
  }
  // Items the run says it took from the service's answer; -1 when none.
  static int64_t ListedByService(const std::string& Log) {
    std::smatch M;
    if (!std::regex_search(Log, M, std::regex("Items listed via remote service: (\\d+)")))
      return -1;
    return std::stoll(M[1].str());
  }
  // The exchange left nothing in the served folder.
  void ExpectNoExchangeFiles() {
    for (const auto& E : fs::directory_iterator(Remote))
      EXPECT_EQ(E.path().filename().string().find("Quorvanta."), std::string::npos) << E.path();
  }

  // Waits for the run's request in the served folder, takes it away and
  // has the built service answer it in a folder of its own, with Secret
  // and for the request AnswerId (the run's own when null). The answer's
  // stem there (without ".v2"); To: its stem where the run looks. Empty
  // when no request came.
  std::string AnswerInStaging(TStartedApp& Run, const std::string& Secret, const char* AnswerId,
                              std::string& To) {
    std::string Request, Id;
    const auto Until = std::chrono::steady_clock::now() + 60s;
    const std::regex Name(R"(Quorvanta\.listingrequest\.\$\$\$\.(\d+)\.\$\$\$)");
    while (Id.empty() && std::chrono::steady_clock::now() < Until) {
      for (const auto& E : fs::directory_iterator(Remote)) {
        std::smatch M;
        const std::string N = E.path().filename().string();
        if (std::regex_match(N, M, Name)) {
          Request = E.path().string();
          Id = M[1].str();
        }
      }
      if (Id.empty()) std::this_thread::sleep_for(50ms);
    }
    EXPECT_FALSE(Id.empty()) << Run.Output;
    if (Id.empty()) return {};
    std::string Text = ReadFileText(Request);
    EXPECT_EQ(unlink(Request.c_str()), 0);
    const std::string Staging = Dir + "/staging";
    fs::create_directories(Staging);
    const std::string Answered = AnswerId ? AnswerId : Id;
    const std::string End = "Quorvanta.listingrequest.$$$.end";
    Text.insert(Text.find(End), "BASEPATH:" + Remote + "\r\n");
    const std::string Staged =
        Staging + "/" + UTF8Encode(RemoteListingRequestName(UTF8Decode(Answered)));
    EXPECT_TRUE(WriteFileText(Staged, Text));
    tQVWindowsFolderTraverse Lister;
    TQVRemoteService S({UTF8Decode(Staging), {UTF8Decode(Remote)}, Secret.c_str()}, Lister);
    S.ProcessListingRequest(UTF8Decode(Staged));
    To = Remote + "/" + UTF8Encode(RemoteListingAnswerName(UTF8Decode(Id)));
    return Staging + "/" + UTF8Encode(RemoteListingAnswerName(UTF8Decode(Answered)));
  }
  // The answer and its authentication from the staging folder to the
  // served one.
  void MoveAnswer(const std::string& From, const std::string& To) {
    for (const char* Tail : {".v2", ".v2.qvauth"})
      if (fs::exists(From + Tail)) {
        fs::rename(From + Tail, To + Tail);
        OwnPath(To + Tail);
      }
  }

  std::string SecretFile, Cfg;
  std::unique_ptr<TStartedApp> Service;
};

class RemoteListingEquals : public RemoteListingRuns,
                            public ::testing::WithParamInterface<std::string> {
protected:
  void SetUp() override {
    Kind = GetParam();
    RemoteListingRuns::SetUp();
  }
};

// The same tree, and the same two sides, listed once by the service and
// once by the run itself: the runs decide the same and leave the same.
QV_DATABASE_SUITE(RemoteListingEquals);

TEST_P(RemoteListingEquals, ListingByTheServiceEqualsTheSidesOwnScan) {
  MakeServedTree();
  // Both local sides start alike, and differ from the server.
  for (const char* Local : {"by service", "by itself"}) {
    Put(Dir + "/" + Local + "/only here.txt", "stale", time(nullptr) - 7200);
    Put(Dir + "/" + Local + "/sub dir/plain.txt", "changed", time(nullptr) - 86400 * 30);
  }
  StartService();
  const std::string ByService = MakeProfile("by service", true);
  const std::string ByItself = MakeProfile("by itself", false);
  const auto Served = FilesBelow(Remote);

  const TAppRun A = RunSide(ByService);
  ASSERT_EQ(A.Exit, ecSuccess) << A.Output << LogsText();
  const std::string LogA = LogsText();
  const TAppRun B = RunSide(ByItself);
  ASSERT_EQ(B.Exit, ecSuccess) << B.Output << LogsText();

  EXPECT_EQ(Differences(Served, FilesBelow(Dir + "/by service")), "") << A.Output << LogA;
  EXPECT_EQ(Differences(FilesBelow(Dir + "/by itself"), FilesBelow(Dir + "/by service")), "");
  EXPECT_FALSE(Summary(A.Output).empty()) << A.Output;
  EXPECT_EQ(Summary(A.Output), Summary(B.Output));
  // Every item of the server came from the answer, no folder from a
  // listing of the server.
  EXPECT_EQ(ListedByService(LogA), int64_t(Served.size())) << LogA;
  EXPECT_EQ(LogA.find("folders listed directly"), std::string::npos) << LogA;
  EXPECT_EQ(LogA.find("Remote listing not received"), std::string::npos) << LogA;
  ExpectNoExchangeFiles();
  // The next run through the service has nothing to do.
  EXPECT_NOTHING_TO_DO(RunSide(ByService));
  ExpectNoExchangeFiles();
  EXPECT_EQ(Differences(Served, FilesBelow(Remote)), "") << "the source changed";
  // The secret is in no log, console line or file others can read.
  for (const std::string& Text : {LogsText(), A.Output, ReadFileText(Ini), Service->Output})
    EXPECT_EQ(Text.find(RlrSecret), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Sides, RemoteListingEquals, ::testing::Values("FTP", "SFTP", "local"),
                         [](const auto& I) { return I.param; });

// The run as an unprivileged user (uid 65534), its configuration, folders
// and logs that user's: the answer is taken and unpacked in a folder of its
// temporary folder that nobody else may enter, and nothing of it stays.
QV_DATABASE_SUITE(RemoteListingRuns);

TEST_F(RemoteListingRuns, AsAnUnprivilegedUserTheServiceListsTheSide) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  MakeServedTree();
  StartService();
  const std::string Name = MakeProfile("local", true);
  const std::string Temp = Dir + "/tmp";
  fs::create_directories(Temp);
  ASSERT_EQ(chmod(Temp.c_str(), 0700), 0);
  for (const std::string& P :
       {Dir, Home, Dir + "/local", Dir + "/logs", Dir + "/db", Ini, SecretFile, Temp})
    ASSERT_EQ(chown(P.c_str(), 65534, 65534), 0) << P;
  struct TTempEnv {
    explicit TTempEnv(const std::string& T) {
      setenv("TEMP", T.c_str(), 1);
      setenv("TMPDIR", T.c_str(), 1);
    }
    ~TTempEnv() {
      unsetenv("TEMP");
      unsetenv("TMPDIR");
    }
  } Env(Temp);
  std::vector<std::string> A{"--reuid=65534", "--regid=65534", "--clear-groups",
                             ProgramUnderTestPath()};
  for (const std::string& W : RunArgs(Name))
    A.push_back(W);
  const auto Served = FilesBelow(Remote);
  const TAppRun Down = RunProgram("/usr/bin/setpriv", A, Home, Dir);
  EXPECT_EQ(Down.Exit, ecSuccess) << Down.Output << LogsText();
  EXPECT_EQ(Differences(Served, FilesBelow(Dir + "/local")), "") << Down.Output << LogsText();
  EXPECT_EQ(ListedByService(LogsText()), int64_t(Served.size())) << LogsText();
  for (const auto& E : fs::directory_iterator(Temp))
    EXPECT_EQ(E.path().filename().string().find("QVRemoteListing"), std::string::npos) << E.path();
  ExpectNoExchangeFiles();
}

// A service that writes a log is done when its log says so: an answer
// already beside a log that is still growing is not taken (it may still be
// written), and is taken soon once the log ends "LOGEND.".
TEST_F(RemoteListingRuns, AnAnswerIsTakenOnlyWhenTheServiceLogSaysItIsDone) {
  MakeServedTree();
  const std::string Name = MakeProfile("local", true, {"/RetryFileList=No"});
  const auto Served = FilesBelow(Remote);
  TStartedApp Run({"/INI=" + Ini, "/RUN=" + Name}, Home, Dir);
  std::string To;
  const std::string From = AnswerInStaging(Run, RlrSecret, nullptr, To);
  ASSERT_FALSE(From.empty());
  const std::string Log = ReadFileText(From + ".log");
  const size_t Done = Log.find("LOGEND.");
  ASSERT_NE(Done, std::string::npos) << Log;
  // The log first: an answer with no log beside it is one of a service
  // that writes none, and is taken at once.
  ASSERT_TRUE(WriteFileText(To + ".log", "Listing request taken\r\n"));
  OwnPath(To + ".log");
  MoveAnswer(From, To);
  // The run looks several times meanwhile, and takes nothing.
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(fs::exists(To + ".v2")) << Run.Output << LogsText();
  EXPECT_TRUE(fs::exists(To + ".v2.qvauth"));
  ASSERT_TRUE(WriteFileText(To + ".log", Log));
  OwnPath(To + ".log");
  EXPECT_EQ(Run.Wait(90s), ecSuccess) << Run.Output << LogsText();
  EXPECT_EQ(Differences(Served, FilesBelow(Dir + "/local")), "") << Run.Output << LogsText();
  EXPECT_EQ(ListedByService(LogsText()), int64_t(Served.size())) << LogsText();
  ExpectNoExchangeFiles();
}

// What a service (or someone who can write the served folder) leaves as
// the answer, and what the run says of it. The run scans the side itself
// and the mirror is still exact.
struct TBadAnswer {
  const char* Name;
  const char* Says;
  // Changes the answer files (Stem without ".v2") the service made in
  // Staging before they are put where the run looks.
  std::function<void(const std::string& Stem)> Spoil;
  const char* Secret = nullptr;   // the service's own, when another
  const char* AnswerId = nullptr; // the request answered, when another
  bool Fails = false;             // the service's log ends "FAILED."
  // The program is set to fail the run when a listing cannot be had.
  bool FailTheRun = false;
};

void PrintTo(const TBadAnswer& C, std::ostream* O) {
  *O << C.Name;
}

class RemoteListingFallback : public RemoteListingRuns,
                              public ::testing::WithParamInterface<TBadAnswer> {
protected:
  // Waits for the run's request in the served folder and answers it as C
  // says: the answer made in a folder of its own by the built service, then
  // moved beside the request, its log last.
  void AnswerBadly(const TBadAnswer& C, TStartedApp& Run) {
    std::string To;
    const std::string From =
        AnswerInStaging(Run, C.Secret ? C.Secret : RlrSecret.c_str(), C.AnswerId, To);
    ASSERT_FALSE(From.empty());
    std::string Log = ReadFileText(From + ".log");
    if (C.Fails) {
      Log = "Listing request taken\r\nError: disk gone\r\nFAILED.\r\n";
    } else {
      ASSERT_NE(Log.find("LOGEND."), std::string::npos) << Log;
      if (C.Spoil) C.Spoil(From);
      MoveAnswer(From, To);
    }
    ASSERT_TRUE(WriteFileText(To + ".log", Log));
    OwnPath(To + ".log");
  }
};

QV_DATABASE_SUITE(RemoteListingFallback);

TEST_P(RemoteListingFallback, UntrustedAnswerMakesTheRunScanTheSideItself) {
  const TBadAnswer& C = GetParam();
  MakeServedTree();
  // A run that fails is not tried again here: no service would answer.
  const std::string Name = MakeProfile("local", true, {"/RetryFileList=No"});
  if (C.FailTheRun) {
    std::string T = ReadFileText(Ini);
    T.insert(T.find("[Main]\r\n") + 8, "GlobalSettings=64\r\n");
    ASSERT_TRUE(WriteFileText(Ini, T));
  }
  const auto Served = FilesBelow(Remote);
  const auto Start = std::chrono::steady_clock::now();
  TStartedApp Run({"/INI=" + Ini, "/RUN=" + Name}, Home, Dir);
  AnswerBadly(C, Run);
  const int Exit = Run.Wait(90s);
  // The service's failure ends the wait at once, not after the stall limit.
  EXPECT_LT(std::chrono::steady_clock::now() - Start, 60s);
  const std::string Log = LogsText();
  if (C.FailTheRun) {
    // Nothing done, and said so.
    EXPECT_NE(Exit, ecSuccess) << Run.Output;
    EXPECT_NE(Exit, -1) << Run.Output;
    EXPECT_TRUE(fs::is_empty(Dir + "/local")) << Run.Output << Log;
  } else {
    EXPECT_EQ(Exit, ecSuccess) << Run.Output << Log;
    EXPECT_EQ(Differences(Served, FilesBelow(Dir + "/local")), "") << Run.Output << Log;
  }
  EXPECT_NE(Log.find("Remote listing not received"), std::string::npos) << Log;
  EXPECT_NE(Log.find(C.Says), std::string::npos) << Log;
  EXPECT_EQ(ListedByService(Log), -1) << Log;
  ExpectNoExchangeFiles();
}

INSTANTIATE_TEST_SUITE_P(
    Answers, RemoteListingFallback,
    ::testing::Values(
        TBadAnswer{"forged", "failed its authentication", nullptr, "another secret of 24 chars"},
        TBadAnswer{"replayed", "failed its authentication", nullptr, nullptr, "1234"},
        TBadAnswer{"truncated", "failed its authentication",
                   [](const std::string& Stem) {
                     fs::resize_file(Stem + ".v2", fs::file_size(Stem + ".v2") - 40);
                   }},
        TBadAnswer{"without authentication", "without its authentication file",
                   [](const std::string& Stem) { fs::remove(Stem + ".v2.qvauth"); }},
        TBadAnswer{"service failed", "Remote Service Failure", nullptr, nullptr, nullptr, true},
        TBadAnswer{"forged, the program set to fail the run", "failed its authentication", nullptr,
                   "another secret of 24 chars", nullptr, false, true}),
    [](const auto& I) {
      std::string N = I.param.Name;
      for (char& Ch : N)
        if (!isalnum(static_cast<unsigned char>(Ch))) Ch = '_';
      return N;
    });

} // namespace
