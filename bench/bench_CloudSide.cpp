// A cloud side through the cloud protocol object against the project's own
// test cloud service (tests/fakes, Node.js on 127.0.0.1), as the engine uses
// it: connections of one job sharing one drive, paths below a base folder.
//   BM_FirstListing   a recursive first listing of 100,000 files in 1,000
//                     folders (200 in 10 with QV_BENCH_SMALL), each folder
//                     then listed as the engine walks the side; the
//                     requests come from the service's requests.log.
//   BM_CachedListing  the same with the cache database and the change feed:
//                     a first listing that fills the cache, then a second
//                     job with nothing changed, taking turns each round.
//   BM_Uploads        2,000 files of 4 KiB (40 with QV_BENCH_SMALL) over
//                     as many connections as the drive's parallel uploads,
//                     next to curl doing the same requests through
//                     `xargs -P` with that parallelism, taking turns; the
//                     service's tree is checked after each.
//   BM_RateLimitPause one 429 with Retry-After in the middle of the uploads
//                     and of a listing: the requests sent during the pause.
// QV_BENCH_CLOUD_ROUNDS (3; 1 with QV_BENCH_SMALL) sets the rounds; the
// counters are medians.
// QV_BENCH_CLOUD_DISTANCE_MS sets the drive's least distance between two
// requests of the account (the core's 50 ms unless set).
// QV_DATABASE_BENCH: the cache database runs on the database engine.
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../tests/peers/FakeCloudServers.h"
#include "BenchCloudSide.h"
#include "CloudCacheStore.h"
#include "CloudItems.h"
#include "ExternalProtocolBase.h"
#include "OrbProtocol.h"
#include "QVExceptionReport.h"
#include "QVIniFiles.h"
#include "QVMD5Utils.h"
#include "QVJSON.h"
#include "QVUtilsSettings.h"
#include "QVWideStrings.h"
#include "SyncProfileSettingsDefaults.h"
#include "TestCloudDrive.h"

namespace {

using namespace bench_cloud;

const char* const kToken = "benchtoken";

// The service, the program's folders and the drive class, once per process.
struct TEnv {
  std::string Root, DbDir;
  peers::TFakeCloudServer Server;
  std::string Error;
  std::atomic<bool> UseChangeFeed{false};
  const TOrbDriveClass* DriveClass = nullptr;
  TFTPSettings Settings;

  TEnv() {
    Root = SetUpProgram("qvcloudsideXXXXXX", true);
    DbDir = Root + "/db";
    if (!Server.Start(Root, Error, "testcloud", {"--token", kToken})) return;
    DriveClass = &RegisterCloudDriveClass(std::make_unique<TOrbDriveClass>(
        "TestCloud", 0, false, [this](TCloudProtocolLink* Owner, TCustomCloudStorage* Main) {
          auto* D = new TTestCloudDrive(Owner, Main);
          D->SetAPIBase(UTF8Decode(Server.Origin()));
          D->UseChangeFeed = UseChangeFeed.load();
          // The least distance between two requests of the account; the
          // test driver's own (1 ms) unless set.
          if (const char* Ms = std::getenv("QV_BENCH_CLOUD_DISTANCE_MS"))
            D->cMinimumRequestDistanceTicks = std::max(1, std::atoi(Ms));
          D->ChangeCacheFolder = UTF8Decode(DbDir);
          return static_cast<TCustomCloudStorage*>(D);
        }));
  }
  ~TEnv() {
    Server.Stop();
    RemoveProgramFolder(Root);
  }
  bool Ok() const { return DriveClass != nullptr; }

  std::string Bearer() const { return std::string("Authorization: Bearer ") + kToken + "\r\n"; }
  // A folder made by the fixture's own client; its ID.
  std::string Folder(const std::string& ParentId, const std::string& Name) const {
    const auto R = Server.Request("POST", "/v1/items/" + ParentId + "/children",
                                  "{\"name\":\"" + Name + "\",\"kind\":\"folder\"}", Bearer());
    return R.Status == 201 ? peers::FakeJsonString(R.Body, "id") : std::string();
  }

  // One connection of a job, set up as the engine does it.
  std::unique_ptr<TOrbProtocol> Connect(TJobSlot& Slot, const std::string& BaseFolder, bool First) {
    return ConnectAsEngine(Slot, *DriveClass, "server", "bench", "", BaseFolder, &Settings, kToken,
                           First);
  }
};

TEnv& Env() {
  static TEnv E;
  return E;
}

// ---- The service's own records ----

int64_t JInt(TJSONObject* O, const char16_t* N) {
  const std::string S = JStr(O, N);
  return S.empty() ? -1 : std::stoll(S);
}

// The requests of the log by "METHOD /first/segments" (ids cut off).
std::map<std::string, int> RequestKinds() {
  std::map<std::string, int> K;
  for (const std::string& L : Env().Server.RequestLines()) {
    const size_t Sp = L.find(' ');
    std::string Path = L.substr(Sp + 1, L.rfind(' ') - Sp - 1);
    if (Path.rfind("/v1/items/", 0) == 0) {
      const size_t End = Path.find('/', 10);
      Path = "/v1/items/{id}" + (End == std::string::npos ? std::string() : Path.substr(End));
    }
    ++K[L.substr(0, Sp) + " " + Path + " " + L.substr(L.rfind(' ') + 1)];
  }
  return K;
}

// Entries of the request log with when they came and were answered (ms).
struct TLogged {
  std::string Method, Path, Status;
  double At = 0, Done = 0;
};

std::vector<TLogged> LoggedRequests() {
  std::vector<TLogged> R;
  auto O = Parse(Env().Server.Control("GET", "requests").Body);
  auto* A = O ? dynamic_cast<TJSONArray*>(O->GetValue(u"entries")) : nullptr;
  for (int32_t I = 0; A && I < A->Count(); ++I) {
    auto* E = dynamic_cast<TJSONObject*>(A->Get(I));
    TLogged L;
    L.Method = JStr(E, u"method");
    L.Path = JStr(E, u"path");
    L.Status = JStr(E, u"status");
    L.At = double(JInt(E, u"at"));
    L.Done = double(JInt(E, u"done"));
    R.push_back(L);
  }
  return R;
}

// The requests that came while a 429 with RetryAfterS was in force (from
// its answer to the end of its pause), and how many 429s there were.
// Those that came within InFlightMs of the answer were on their way before
// the client could have read it; they are counted apart in InFlight.
const double kInFlightMs = 10;
int RequestsDuringPause(double RetryAfterS, int& Pauses, int& InFlight) {
  const std::vector<TLogged> L = LoggedRequests();
  Pauses = InFlight = 0;
  int During = 0;
  for (const TLogged& P : L) {
    if (P.Status != "429") continue;
    ++Pauses;
    for (const TLogged& Q : L)
      if (Q.At > P.Done && Q.At < P.Done + RetryAfterS * 1000 - 50) {
        (Q.At - P.Done <= kInFlightMs ? InFlight : During)++;
        std::printf("  after the 429: %s %s %s, %.0f ms after it was answered\n", Q.Method.c_str(),
                    Q.Path.c_str(), Q.Status.c_str(), Q.At - P.Done);
      }
  }
  return During;
}

// ---- Listing ----

int ListFolders() {
  return Small() ? 10 : 1000;
}
int ListFilesPerFolder() {
  return Small() ? 20 : 100;
}

// The listed tree of /List, seeded once.
bool SeedListing(benchmark::State& State) {
  static int Seeded = -1;
  TEnv& E = Env();
  if (Seeded >= 0) return Seeded == 1;
  Seeded = 0;
  const std::string Id = E.Folder("root", "List");
  const auto R = E.Server.Control(
      "POST", "seed",
      "{\"parentId\":\"" + Id + "\",\"folders\":" + std::to_string(ListFolders()) +
          ",\"filesPerFolder\":" + std::to_string(ListFilesPerFolder()) + ",\"size\":100}");
  if (Id.empty() || R.Status != 200) {
    State.SkipWithError(("cannot seed the service: " + R.Body).c_str());
    return false;
  }
  Seeded = 1;
  return true;
}

// One job listing /List: its time; the tree it saw.
double ListOnce(TTreeSize& Size) {
  TJobSlot Slot;
  const auto T0 = std::chrono::steady_clock::now();
  {
    std::unique_ptr<TOrbProtocol> P = Env().Connect(Slot, "/List", true);
    Walk(P.get(), "/List", true, Size);
    P->FTPDisconnect();
  }
  return SecondsSince(T0);
}

// Where a job's time goes: the connection, the base folder's first listing
// (with the cache database: opening and loading it, and the change feed),
// the walk through the other folders, and the end of the job.
struct TJobPhases {
  double Connect = 0, First = 0, Walk = 0, End = 0;
};

double ListOncePhased(TTreeSize& Size, TJobPhases& Ph) {
  TJobSlot Slot;
  const auto T0 = std::chrono::steady_clock::now();
  {
    std::unique_ptr<TOrbProtocol> P = Env().Connect(Slot, "/List", true);
    Ph.Connect = SecondsSince(T0);
    auto T = std::chrono::steady_clock::now();
    Walk(P.get(), "/List", true, Size, [&] {
      Ph.First = SecondsSince(T);
      T = std::chrono::steady_clock::now();
    });
    Ph.Walk = SecondsSince(T);
    T = std::chrono::steady_clock::now();
    P->FTPDisconnect();
    P.reset();
    Ph.End = SecondsSince(T);
  }
  return SecondsSince(T0);
}

bool ExpectTree(benchmark::State& State, const TTreeSize& S) {
  const int64_t F = ListFolders(), K = int64_t(ListFolders()) * ListFilesPerFolder();
  if (S.Folders == F && S.Files == K) return true;
  State.SkipWithError(("the listing saw " + std::to_string(S.Folders) + " folders and " +
                       std::to_string(S.Files) + " files, not " + std::to_string(F) + " and " +
                       std::to_string(K))
                          .c_str());
  return false;
}

void BM_FirstListing(benchmark::State& State) {
  TEnv& E = Env();
  if (!E.Ok()) return State.SkipWithError(E.Error.c_str());
  if (!SeedListing(State)) return;
  E.UseChangeFeed = false;
  std::vector<double> Times, Requests;
  std::string Kinds;
  for (auto _ : State) {
    for (int R = 0; R < Rounds(); ++R) {
      E.Server.ClearRequestLog();
      TTreeSize S;
      Times.push_back(ListOnce(S));
      if (!ExpectTree(State, S)) return;
      Requests.push_back(double(E.Server.RequestLines().size()));
      Kinds = KindsText(RequestKinds());
    }
  }
  const double Pages = 1 + ListFolders(); // the base folder and each folder, one page each
  State.counters["list_s"] = Median(Times);
  State.counters["requests"] = Median(Requests);
  State.counters["pages_needed"] = Pages;
  State.counters["items"] = double(ListFolders()) * (ListFilesPerFolder() + 1);
  std::printf("first listing: %.3f s (median of %d), %.0f requests (%s)\n", Median(Times), Rounds(),
              Median(Requests), Kinds.c_str());
}
BENCHMARK(BM_FirstListing)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void RemoveCacheFiles() {
  std::error_code Ec;
  for (const auto& F : std::filesystem::directory_iterator(Env().DbDir, Ec)) {
    const std::string N = F.path().filename().string();
    if (N.rfind("TestCloud_Cache_", 0) == 0) std::filesystem::remove_all(F.path(), Ec);
  }
}

void BM_CachedListing(benchmark::State& State) {
  TEnv& E = Env();
  if (!E.Ok()) return State.SkipWithError(E.Error.c_str());
  if (!SeedListing(State)) return;
  E.UseChangeFeed = true;
  std::vector<double> First, Second, FirstReq, SecondReq;
  std::vector<double> Connect, Load, WalkRest, End;
  std::string Kinds;
  for (auto _ : State) {
    for (int R = 0; R < Rounds(); ++R) {
      RemoveCacheFiles();
      E.Server.ClearRequestLog();
      TTreeSize S1;
      First.push_back(ListOnce(S1));
      if (!ExpectTree(State, S1)) return;
      FirstReq.push_back(double(E.Server.RequestLines().size()));
      E.Server.ClearRequestLog();
      TTreeSize S2;
      TJobPhases Ph;
      Second.push_back(ListOncePhased(S2, Ph));
      if (!ExpectTree(State, S2)) return;
      Connect.push_back(Ph.Connect);
      Load.push_back(Ph.First);
      WalkRest.push_back(Ph.Walk);
      End.push_back(Ph.End);
      SecondReq.push_back(double(E.Server.RequestLines().size()));
      Kinds = KindsText(RequestKinds());
    }
  }
  E.UseChangeFeed = false;
  State.counters["fill_s"] = Median(First);
  State.counters["again_s"] = Median(Second);
  State.counters["again_vs_fill"] = Median(Second) / std::max(Median(First), 1e-9);
  State.counters["fill_requests"] = Median(FirstReq);
  State.counters["again_requests"] = Median(SecondReq);
  State.counters["again_connect_s"] = Median(Connect);
  State.counters["again_first_list_s"] = Median(Load);
  State.counters["again_walk_s"] = Median(WalkRest);
  State.counters["again_end_s"] = Median(End);
  std::printf("cache: first %.3f s, %.0f requests; again %.3f s, %.0f requests (%s)\n",
              Median(First), Median(FirstReq), Median(Second), Median(SecondReq), Kinds.c_str());
  std::printf("again: connect %.3f s, base folder's listing (cache and feed) %.3f s, the other "
              "folders %.3f s, end %.3f s\n",
              Median(Connect), Median(Load), Median(WalkRest), Median(End));
}
BENCHMARK(BM_CachedListing)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Uploads ----

int UploadFiles() {
  return Small() ? 40 : 2000;
}
const int kUploadSize = 4096;

using bench_uploads::FileName;
using bench_uploads::TUploadSet;

const TUploadSet& Uploads() {
  static const TUploadSet U = bench_uploads::MakeSet(Env().Root, UploadFiles(), kUploadSize);
  return U;
}

// The service's tree below /Folder holds exactly the upload set.
std::string CheckUploaded(const std::string& Folder) {
  return bench_uploads::CheckDump(Env().Server.Control("GET", "dump").Body, Folder, Uploads());
}

// curl: one process a request, Parallel at once through xargs -P; the time,
// -1 when a request failed.
double CurlUpload(const std::string& FolderId, int Parallel) {
  TEnv& E = Env();
  const TUploadSet& U = Uploads();
  const std::string Cfg = E.Root + "/curl-" + FolderId;
  ::mkdir(Cfg.c_str(), 0700);
  std::string List;
  for (int K = 0; K < UploadFiles(); ++K) {
    const std::string F = Cfg + "/" + FileName(K) + ".cfg";
    std::ofstream(F) << "url = \"" << E.Server.Origin() << "/v1/upload?parentId=" << FolderId
                     << "&name=" << FileName(K) << "&overwrite=true&modified=2024-01-01T00:00:0"
                     << (K % 10) << ".000Z\"\n"
                     << "header = \"Authorization: Bearer " << kToken << "\"\n"
                     << "header = \"Content-Type: application/octet-stream\"\n"
                     << "header = \"Content-MD5: " << U.Md5[size_t(K)] << "\"\n"
                     << "data-binary = \"@" << U.Dir << "/" << FileName(K) << "\"\n"
                     << "fail\nsilent\nshow-error\noutput = \"/dev/null\"\n";
    List += F + "\n";
  }
  std::ofstream(Cfg + "/list") << List;
  const std::string Cmd = "xargs -P " + std::to_string(Parallel) + " -n 1 curl -K <" + Cfg +
                          "/list >" + Cfg + ".log 2>&1";
  const auto T0 = std::chrono::steady_clock::now();
  const int Rc = std::system(Cmd.c_str());
  const double S = SecondsSince(T0);
  return Rc == 0 ? S : -1;
}

void BM_Uploads(benchmark::State& State) {
  TEnv& E = Env();
  if (!E.Ok()) return State.SkipWithError(E.Error.c_str());
  if (std::system("curl --version >/dev/null 2>&1") != 0)
    return State.SkipWithError("curl is not installed");
  TUploadRounds U = UploadRoundsOf(E, Uploads());
  U.Other = "curl";
  U.MakeFolder = [&](const std::string& Name, std::string& Id) {
    Id = E.Folder("root", Name);
    return !Id.empty();
  };
  U.OtherClient = [&](const std::string&, const std::string& Id) {
    return CurlUpload(Id, U.Parallel);
  };
  U.Check = CheckUploaded;
  U.RequestsPerFile = [] {
    int Uploading = 0;
    for (const auto& [What, N] : RequestKinds())
      if (What.find(" /v1/upload") != std::string::npos || What.find("PATCH") == 0 ||
          What.find("/v1/uploads") != std::string::npos)
        Uploading += N;
    return double(Uploading) / UploadFiles();
  };
  U.RequestsText = [] { return KindsText(RequestKinds()); };
  RunUploadRounds(State, U);
}
BENCHMARK(BM_Uploads)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- A rate limit ----

void BM_RateLimitPause(benchmark::State& State) {
  TEnv& E = Env();
  if (!E.Ok()) return State.SkipWithError(E.Error.c_str());
  if (!SeedListing(State)) return;
  const TUploadRounds Up = UploadRoundsOf(E, Uploads());
  const int RetryAfter = 2;
  static int Round = 0;
  for (auto _ : State) {
    // Uploads: the 429 comes a quarter of the way in.
    const std::string PF = "up-429-" + std::to_string(Round++);
    if (E.Folder("root", PF).empty()) return State.SkipWithError("cannot make the folder");
    E.Server.ClearRequestLog();
    E.Server.AddFaults(
        "[{\"method\":\"POST\",\"path\":\"/v1/upload\",\"skip\":" +
        std::to_string(UploadFiles() / 4) +
        ",\"count\":1,\"fault\":\"429\",\"retryAfter\":" + std::to_string(RetryAfter) + "}]");
    std::string Error;
    const double UpS = Up.Program(PF, Error);
    E.Server.ClearFaults();
    if (!Error.empty()) return State.SkipWithError(("upload failed: " + Error).c_str());
    const std::string Bad = CheckUploaded(PF);
    if (!Bad.empty()) return State.SkipWithError(Bad.c_str());
    int UpPauses = 0, UpInFlight = 0;
    const int UpDuring = RequestsDuringPause(RetryAfter, UpPauses, UpInFlight);
    // A listing: the 429 on a folder's page a quarter of the way in.
    E.UseChangeFeed = false;
    E.Server.ClearRequestLog();
    E.Server.AddFaults(
        "[{\"method\":\"GET\",\"path\":\"/v1/items/\",\"skip\":" +
        std::to_string(ListFolders() / 4) +
        ",\"count\":1,\"fault\":\"429\",\"retryAfter\":" + std::to_string(RetryAfter) + "}]");
    TTreeSize S;
    const double ListS = ListOnce(S);
    E.Server.ClearFaults();
    if (!ExpectTree(State, S)) return;
    int ListPauses = 0, ListInFlight = 0;
    const int ListDuring = RequestsDuringPause(RetryAfter, ListPauses, ListInFlight);
    State.counters["upload_pauses"] = UpPauses;
    State.counters["upload_requests_in_pause"] = UpDuring;
    State.counters["upload_in_flight"] = UpInFlight;
    State.counters["upload_s"] = UpS;
    State.counters["list_pauses"] = ListPauses;
    State.counters["list_requests_in_pause"] = ListDuring;
    State.counters["list_in_flight"] = ListInFlight;
    State.counters["list_s"] = ListS;
    std::printf("429 with Retry-After %d s: uploads %d requests in the pause, %d in flight "
                "(%.3f s); listing %d requests in the pause, %d in flight (%.3f s)\n",
                RetryAfter, UpDuring, UpInFlight, UpS, ListDuring, ListInFlight, ListS);
  }
}
BENCHMARK(BM_RateLimitPause)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
