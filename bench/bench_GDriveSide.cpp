// A Google Drive side through the cloud protocol object against the Google
// Drive test server (tests/fakes/services/gdrive.js, Node.js on 127.0.0.1),
// as the engine uses it: connections of one job sharing one drive.
//   BM_GDriveListing  a listing of 10,000 files in 100 folders (200 in 10
//                     with QV_BENCH_SMALL) as the engine walks the side;
//                     requests per folder listed, from the server's log.
//   BM_GDriveUploads  2,000 files of 4 KiB (40 with QV_BENCH_SMALL) over as
//                     many connections as the drive's parallel uploads,
//                     next to the official Node client (@googleapis/drive
//                     from build/npm, bench/gdrive_uploads.js) uploading
//                     the same files with that parallelism, taking turns;
//                     requests per file uploaded; the server's tree checked
//                     after each.
//   BM_GDriveNothingChanged  a drive of 50,000 files in 500 folders (200
//                     in 10 with QV_BENCH_SMALL): a first job fills the
//                     cache database, a second with nothing changed reads
//                     the change feed; its requests and time.
//   BM_GDriveBigFolder  one folder of 50,000 files (2,000 with
//                     QV_BENCH_SMALL) in pages of 1,000: the heap's peak
//                     during its listing and what the listing left.
// QV_BENCH_CLOUD_ROUNDS (3; 1 with QV_BENCH_SMALL) sets the rounds; the
// counters are medians. QV_BENCH_GDRIVE_DISTANCE_MS sets the drives' least
// distance between two requests of the account (the driver's own unless
// set).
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
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../tests/TestPaths.h"
#include "../tests/peers/FakeCloudServers.h"
#include "CloudCacheStore.h"
#include "CloudItems.h"
#include "BenchCloudBigFolder.h"
#include "ExternalProtocolBase.h"
#include "OrbGoogleGlue.h"
#include "OrbProtocol.h"
#include "QVExceptionReport.h"
#include "QVIniFiles.h"
#include "QVJSON.h"
#include "QVMD5Utils.h"
#include "QVUtilsSettings.h"
#include "QVWideStrings.h"
#include "SyncProfileSettingsDefaults.h"

namespace {

using namespace bench_cloud;

const char* const kToken = "benchtoken";

// The server, the program's folders and the drive class, once a process.
struct TEnv {
  std::string Root, DbDir;
  peers::TFakeGDriveServer Server;
  std::string Error, RootId;
  const TOrbDriveClass* DriveClass = nullptr;
  TFTPSettings Settings;

  TEnv() {
    Root = SetUpProgram("qvgdrivesideXXXXXX", true);
    DbDir = Root + "/db";
    if (!Server.Start(Root, Error, {"--token", kToken})) return;
    // The endpoints are the program's settings.
    WriteSettingValue(u"GoogleDriveAPIURL", UTF8Decode(Server.Origin()), u"Main");
    WriteSettingValue(u"GoogleDriveAccountsURL", UTF8Decode(Server.Origin()), u"Main");
    RootId = Server.RootId();
    DriveClass = &RegisterGoogleDriveClass();
  }
  ~TEnv() {
    Server.Stop();
    RemoveProgramFolder(Root);
  }
  bool Ok() const { return DriveClass != nullptr && !RootId.empty(); }

  std::string Bearer() const { return std::string("Authorization: Bearer ") + kToken + "\r\n"; }
  std::string Folder(const std::string& Parent, const std::string& Name) const {
    const auto R = Server.Request("POST", "/drive/v3/files",
                                  "{\"name\":\"" + Name +
                                      "\",\"mimeType\":\"application/vnd.google-apps.folder\","
                                      "\"parents\":[\"" +
                                      Parent + "\"]}",
                                  Bearer());
    return R.Status == 200 ? JStr(Parse(R.Body).get(), u"id") : std::string();
  }

  // One connection of a job, set up as the engine does it.
  std::unique_ptr<TOrbProtocol> Connect(TJobSlot& Slot, const std::string& BaseFolder, bool First) {
    return ConnectAsEngine(Slot, *DriveClass, "server", "qv-test.apps.googleusercontent.com",
                           "qv-test-secret", BaseFolder, &Settings, kToken, First,
                           [](TOrbProtocol& P) {
                             // The least distance between two requests of the account; the
                             // driver's own unless set.
                             if (const char* Ms = std::getenv("QV_BENCH_GDRIVE_DISTANCE_MS"))
                               P.FDrive->cMinimumRequestDistanceTicks = std::max(1, std::atoi(Ms));
                           });
  }
};

TEnv& Env() {
  static TEnv E;
  return E;
}

// Requests of the log, by "METHOD path-kind STATUS" (IDs cut off).
std::map<std::string, int> RequestKinds() {
  std::map<std::string, int> K;
  for (const std::string& L : Env().Server.RequestLines()) {
    const size_t Sp = L.find(' ');
    std::string Path = L.substr(Sp + 1, L.rfind(' ') - Sp - 1);
    for (const char* Pre : {"/drive/v3/files/", "/upload/drive/v3/files/"}) {
      const std::string P = Pre;
      if (Path.rfind(P, 0) == 0) {
        const size_t End = Path.find('/', P.size());
        Path = P + "{id}" + (End == std::string::npos ? std::string() : Path.substr(End));
      }
    }
    ++K[L.substr(0, Sp) + " " + Path + " " + L.substr(L.rfind(' ') + 1)];
  }
  return K;
}

// ---- Listing ----

// One job walking Base: its time; the tree it saw.
double ListOnce(const std::string& Base, TTreeSize& Size) {
  TJobSlot Slot;
  const auto T0 = std::chrono::steady_clock::now();
  {
    std::unique_ptr<TOrbProtocol> P = Env().Connect(Slot, Base, true);
    Walk(P.get(), Base, true, Size);
    P->FTPDisconnect();
  }
  return SecondsSince(T0);
}

void BM_GDriveListing(benchmark::State& State) {
  TEnv& E = Env();
  if (!E.Ok()) return State.SkipWithError(E.Error.c_str());
  static std::string Listed;
  if (Listed.empty()) {
    Listed = "List";
    const std::string Id = E.Folder(E.RootId, Listed);
    const auto R = E.Server.Control(
        "POST", "seed",
        "{\"parentId\":\"" + Id + "\",\"folders\":" + std::to_string(ListFolders()) +
            ",\"filesPerFolder\":" + std::to_string(ListFilesPerFolder()) + ",\"size\":100}");
    if (Id.empty() || R.Status != 200)
      return State.SkipWithError(("cannot seed the server: " + R.Body).c_str());
  }
  RunWalkRounds(
      State, E, "/" + Listed, RequestKinds,
      [](const std::string& What) { return What.rfind("GET /drive/v3/files ", 0) == 0; },
      [] { ForgetEarlierJobs(Env().DbDir); });
}
BENCHMARK(BM_GDriveListing)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- One big folder ----

void BM_GDriveBigFolder(benchmark::State& State) {
  TEnv& E = Env();
  if (!E.Ok()) return State.SkipWithError(E.Error.c_str());
  static bool Seeded = false;
  if (!Seeded) {
    const std::string Id = E.Folder(E.RootId, "Big");
    const auto R = E.Server.Control("POST", "seed",
                                    "{\"parentId\":\"" + Id + "\",\"filesPerFolder\":" +
                                        std::to_string(BigFolderFiles()) + ",\"size\":16}");
    if (Id.empty() || R.Status != 200)
      return State.SkipWithError(("cannot seed the server: " + R.Body).c_str());
    Seeded = true;
  }
  RunBigFolderRounds(State, E, "/Big", [] { ForgetEarlierJobs(Env().DbDir); });
}
BENCHMARK(BM_GDriveBigFolder)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Nothing changed ----

int QuietFolders() {
  return Small() ? 10 : 500;
}
int QuietFilesPerFolder() {
  return Small() ? 20 : 100;
}

void BM_GDriveNothingChanged(benchmark::State& State) {
  TEnv& E = Env();
  if (!E.Ok()) return State.SkipWithError(E.Error.c_str());
  static bool Seeded = false;
  if (!Seeded) {
    const std::string Id = E.Folder(E.RootId, "Quiet");
    const auto R = E.Server.Control(
        "POST", "seed",
        "{\"parentId\":\"" + Id + "\",\"folders\":" + std::to_string(QuietFolders()) +
            ",\"filesPerFolder\":" + std::to_string(QuietFilesPerFolder()) + ",\"size\":16}");
    if (Id.empty() || R.Status != 200)
      return State.SkipWithError(("cannot seed the server: " + R.Body).c_str());
    Seeded = true;
  }
  const int64_t Files = int64_t(QuietFolders()) * QuietFilesPerFolder();
  std::vector<double> Fill, Again, FillReq, AgainReq;
  std::string Kinds;
  for (auto _ : State) {
    for (int R = 0; R < Rounds(); ++R) {
      ForgetEarlierJobs(Env().DbDir);
      E.Server.ClearRequestLog();
      TTreeSize S1, S2;
      try {
        Fill.push_back(ListOnce("/Quiet", S1));
        FillReq.push_back(double(E.Server.RequestLines().size()));
        E.Server.ClearRequestLog();
        Again.push_back(ListOnce("/Quiet", S2));
      } catch (const std::exception& X) {
        return State.SkipWithError(("a job failed: " + UTF8Encode(ExceptionMessage(X))).c_str());
      }
      AgainReq.push_back(double(E.Server.RequestLines().size()));
      Kinds = KindsText(RequestKinds());
      for (const TTreeSize* S : {&S1, &S2})
        if (S->Folders != QuietFolders() || S->Files != Files)
          return State.SkipWithError(("a job saw " + std::to_string(S->Folders) + " folders, " +
                                      std::to_string(S->Files) + " files")
                                         .c_str());
    }
  }
  State.counters["files"] = double(Files);
  State.counters["fill_s"] = Median(Fill);
  State.counters["fill_requests"] = Median(FillReq);
  State.counters["again_s"] = Median(Again);
  State.counters["again_requests"] = Median(AgainReq);
  std::printf("%lld files: first job %.0f requests in %.3f s; nothing changed %.0f requests in "
              "%.3f s (%s)\n",
              static_cast<long long>(Files), Median(FillReq), Median(Fill), Median(AgainReq),
              Median(Again), Kinds.c_str());
}
BENCHMARK(BM_GDriveNothingChanged)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Uploads ----

int UploadFiles() {
  return Small() ? 40 : 2000;
}
const int kUploadSize = 4096;

using bench_uploads::TUploadSet;

const TUploadSet& Uploads() {
  static const TUploadSet U = bench_uploads::MakeSet(Env().Root, UploadFiles(), kUploadSize);
  return U;
}

// The server's folder /Folder holds exactly the upload set.
std::string CheckUploaded(const std::string& Folder) {
  return bench_uploads::CheckDump(Env().Server.Control("GET", "dump").Body, Folder, Uploads());
}

void BM_GDriveUploads(benchmark::State& State) {
  TEnv& E = Env();
  if (!E.Ok()) return State.SkipWithError(E.Error.c_str());
  if (peers::FindNode().empty()) return State.SkipWithError("node is not installed");
  TUploadRounds U = UploadRoundsOf(E, Uploads());
  U.MakeFolder = [&](const std::string& Name, std::string& Id) {
    Id = E.Folder(E.RootId, Name);
    return !Id.empty();
  };
  U.OtherClient = [&](const std::string&, const std::string& Id) {
    return NodeClientUpload("gdrive_uploads.js", E.Server.Origin(), kToken, Id, Uploads().List,
                            U.Parallel);
  };
  U.Check = CheckUploaded;
  U.RequestsPerFile = [] {
    int Uploading = 0;
    for (const auto& [What, N] : RequestKinds())
      if (What.find("/upload/") != std::string::npos || What.rfind("PATCH", 0) == 0) Uploading += N;
    return double(Uploading) / UploadFiles();
  };
  U.RequestsText = [] { return KindsText(RequestKinds()); };
  RunUploadRounds(State, U);
}
BENCHMARK(BM_GDriveUploads)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
