// A Box side against the Box test server (tests/fakes/services/box.js,
// Node.js on 127.0.0.1), as the engine uses it.
//   BM_BoxListing        10,000 files in 100 folders (200 in 10 with
//                        QV_BENCH_SMALL) walked through the cloud protocol
//                        object as the engine walks the side; requests per
//                        folder listed, from the server's log (the
//                        side's change feed off).
//   BM_BoxNothingChanged a job over 20,000 files in 200 folders (200 in 20
//                        with QV_BENCH_SMALL) with the program's cache
//                        database: the first job lists, the next one with
//                        nothing changed reads the event stream; the
//                        requests of each.
//   BM_BoxUploads        2,000 files of 4 KiB (40 with QV_BENCH_SMALL) over
//                        as many connections as the drive's parallel
//                        uploads, next to the official Node client
//                        (box-node-sdk from build/npm, bench/box_uploads.js)
//                        uploading the same files with that parallelism,
//                        taking turns; requests per file; the server's tree
//                        checked (sizes and SHA-1) after each.
//   BM_BoxBigFolder      one folder of 50,000 files (2,000 with
//                        QV_BENCH_SMALL) in pages of 1,000: the heap's peak
//                        during its listing and what the listing left.
// QV_BENCH_CLOUD_ROUNDS (3; 1 with QV_BENCH_SMALL) sets the rounds; the
// counters are medians.
// QV_DATABASE_BENCH: the cache database runs on the database engine.
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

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
#include "CloudSession.h"
#include "ExternalProtocolBase.h"
#include "OrbBoxGlue.h"
#include "OrbProtocol.h"
#include "QVExceptionReport.h"
#include "QVIniFiles.h"
#include "QVJSON.h"
#include "QVNiftyClasses.h"
#include "QVUtilsSettings.h"
#include "QVWideStrings.h"
#include "SyncProfileSettingsDefaults.h"
#include "BenchCloudBigFolder.h"

namespace {

using namespace bench_cloud;

const char* const kToken = "benchtoken";
const char* const kClient = "qv-box";
const char* const kSecret = "qv-box-secret";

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

// The server, the program's folders and the drive class, once a process.
struct TEnv {
  std::string Root;
  peers::TFakeBoxServer Server;
  std::string Error;
  const TOrbDriveClass* DriveClass = nullptr;
  TFTPSettings Settings;

  TEnv() {
    Root = SetUpProgram("qvboxsideXXXXXX", false);
    if (!Server.Start(Root, Error, {"--token", kToken})) return;
    // The endpoints are the program's settings.
    for (const char16_t* K : {u"BoxAPIURL", u"BoxUploadURL", u"BoxWebURL"})
      WriteSettingValue(K, UTF8Decode(Server.Origin()), u"Main");
    DriveClass = &RegisterBoxClass();
  }
  ~TEnv() {
    Server.Stop();
    RemoveProgramFolder(Root);
  }
  bool Ok() const { return DriveClass != nullptr; }

  std::string Bearer() const { return std::string("Authorization: Bearer ") + kToken + "\r\n"; }
  std::string Folder(const std::string& Parent, const std::string& Name) const {
    const auto R = Server.Request(
        "POST", "/2.0/folders",
        "{\"name\":\"" + Name + "\",\"parent\":{\"id\":\"" + Parent + "\"}}", Bearer());
    return R.Status == 201 ? JStr(Parse(R.Body).get(), u"id") : std::string();
  }
  bool Seed(const std::string& Parent, int Folders, int Files) const {
    return Server
               .Control("POST", "seed",
                        "{\"parentId\":\"" + Parent + "\",\"folders\":" + std::to_string(Folders) +
                            ",\"filesPerFolder\":" + std::to_string(Files) + ",\"size\":100}")
               .Status == 200;
  }

  // One connection of a job, set up as the engine does it.
  std::unique_ptr<TOrbProtocol> Connect(TJobSlot& Slot, const std::string& BaseFolder, bool First) {
    return ConnectAsEngine(Slot, *DriveClass, "Box", kClient, kSecret, BaseFolder, &Settings,
                           kToken, First);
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
    // Segments of digits only are IDs.
    std::string Kind;
    size_t From = 0;
    while (From <= Path.size()) {
      size_t End = Path.find('/', From);
      if (End == std::string::npos) End = Path.size();
      const std::string Seg = Path.substr(From, End - From);
      const bool Id = !Seg.empty() && Seg.find_first_not_of("0123456789") == std::string::npos;
      Kind += (From ? "/" : "") + (Id ? std::string("{id}") : Seg);
      From = End + 1;
    }
    ++K[L.substr(0, Sp) + " " + Kind + " " + L.substr(L.rfind(' ') + 1)];
  }
  return K;
}

// ---- Listing ----

void BM_BoxBigFolder(benchmark::State& State) {
  TEnv& E = Env();
  if (!E.Ok()) return State.SkipWithError(E.Error.c_str());
  static bool Seeded = false;
  if (!Seeded) {
    const std::string Id = E.Folder("0", "Big");
    if (Id.empty() || !E.Seed(Id, 0, BigFolderFiles()))
      return State.SkipWithError("cannot seed the server");
    Seeded = true;
  }
  TFeedOff FeedOff(E.Settings);
  RunBigFolderRounds(State, E, "/Big");
}
BENCHMARK(BM_BoxBigFolder)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BoxListing(benchmark::State& State) {
  TEnv& E = Env();
  if (!E.Ok()) return State.SkipWithError(E.Error.c_str());
  static bool Seeded = false;
  if (!Seeded) {
    const std::string Id = E.Folder("0", "List");
    if (Id.empty() || !E.Seed(Id, ListFolders(), ListFilesPerFolder()))
      return State.SkipWithError("cannot seed the server");
    Seeded = true;
  }
  // Full listings each round: the side's change feed is off, so no round
  // reads the tree from the cache database.
  TFeedOff FeedOff(E.Settings);
  RunWalkRounds(State, E, "/List", RequestKinds,
                [](const std::string& What) { return What.find("/items ") != std::string::npos; });
}
BENCHMARK(BM_BoxListing)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- A job with nothing changed ----

int FeedFolders() {
  return Small() ? 20 : 200;
}
const int kFeedFilesPerFolder = 100;

// One job of the account over /Feed: a session and drive of its own, the
// tree read as GetDriveInfo reads it for a run; its item count.
int64_t RunJob(TResourceProtector& Protector, bool& UsedFeed) {
  TEnv& E = Env();
  TQuietLink Link;
  TSessionData Session;
  Session.TokenProtector = &Protector;
  Session.Username = UTF8Decode(kClient);
  Session.BaseFolder = u"Feed";
  auto D = std::make_unique<TOrbBoxDriveGlueClass>(&Link, nullptr);
  D->SetSessionData(&Session);
  Session.GDrive = D.get();
  const UnicodeString O = UTF8Decode(E.Server.Origin());
  D->SetEndpoints(O, O, O);
  D->SetTokens_Access_Refresh(UTF8Decode(kToken), UTF8Decode(std::string("refresh-") + kToken));
  D->SetAppKey(UTF8Decode(kClient));
  D->SetAppSecret(UTF8Decode(kSecret));
  D->ChangeCacheFolder = UTF8Decode(E.Root + "/db");
  bool Recursive = true;
  D->GetDriveInfo(Recursive);
  UsedFeed = D->GetChangesUsed;
  int64_t N = 0;
  std::vector<TCustomCloudItems*> Todo{GetBaseFolderItems(D.get())};
  while (!Todo.empty()) {
    TCustomCloudItems* C = Todo.back();
    Todo.pop_back();
    if (!C) continue;
    for (TCustomCloudItem* It : C->List()) {
      ++N;
      if (It->ItemType() == ciFolder) Todo.push_back(It->Folder());
    }
  }
  D->CloseStorageDB();
  return N;
}

void BM_BoxNothingChanged(benchmark::State& State) {
  TEnv& E = Env();
  if (!E.Ok()) return State.SkipWithError(E.Error.c_str());
  const std::string Id = E.Folder("0", "Feed");
  if (Id.empty() || !E.Seed(Id, FeedFolders(), kFeedFilesPerFolder))
    return State.SkipWithError("cannot seed the server");
  const int64_t Want = int64_t(FeedFolders()) * (kFeedFilesPerFolder + 1);
  TResourceProtector Protector(u"Cloud Token of the benchmark");
  std::vector<double> FeedSecs, FeedRequests;
  double ListSecs = 0, ListRequests = 0;
  for (auto _ : State) {
    try {
      E.Server.ClearRequestLog();
      bool Feed = false;
      auto T0 = std::chrono::steady_clock::now();
      int64_t Got = RunJob(Protector, Feed);
      ListSecs = SecondsSince(T0);
      ListRequests = double(E.Server.RequestLines().size());
      if (Got != Want)
        return State.SkipWithError(
            ("the first job listed " + std::to_string(Got) + " items, not " + std::to_string(Want))
                .c_str());
      std::printf("first job: %s\n", KindsText(RequestKinds()).c_str());
      for (int R = 0; R < Rounds(); ++R) {
        E.Server.ClearRequestLog();
        T0 = std::chrono::steady_clock::now();
        Got = RunJob(Protector, Feed);
        FeedSecs.push_back(SecondsSince(T0));
        FeedRequests.push_back(double(E.Server.RequestLines().size()));
        std::printf("nothing changed, round %d: %s\n", R, KindsText(RequestKinds()).c_str());
        if (Got != Want || !Feed)
          return State.SkipWithError("a job with nothing changed did not read the same tree "
                                     "from the event stream");
      }
    } catch (const std::exception& X) {
      return State.SkipWithError(("job failed: " + UTF8Encode(ExceptionMessage(X))).c_str());
    }
  }
  State.counters["items"] = double(Want);
  State.counters["first_job_s"] = ListSecs;
  State.counters["first_job_requests"] = ListRequests;
  State.counters["unchanged_job_s"] = Median(FeedSecs);
  State.counters["unchanged_job_requests"] = Median(FeedRequests);
  if (Median(FeedRequests) > 5)
    State.SkipWithError("a job with nothing changed made more than 5 requests");
}
BENCHMARK(BM_BoxNothingChanged)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Uploads ----

int UploadFiles() {
  return Small() ? 40 : 2000;
}
const int kUploadSize = 4096;

using bench_uploads::FileName;
using bench_uploads::TUploadSet;

const TUploadSet& Uploads() {
  static const TUploadSet U =
      bench_uploads::MakeSet(Env().Root, UploadFiles(), kUploadSize, Sha1Hex);
  return U;
}

// The server's folder /Folder holds exactly the upload set.
std::string CheckUploaded(const std::string& Folder) {
  return bench_uploads::CheckDump(Env().Server.Control("GET", "dump").Body, Folder, Uploads(),
                                  u"path", u"sha1");
}

void BM_BoxUploads(benchmark::State& State) {
  TEnv& E = Env();
  if (!E.Ok()) return State.SkipWithError(E.Error.c_str());
  if (peers::FindNode().empty()) return State.SkipWithError("node is not installed");
  TUploadRounds U = UploadRoundsOf(E, Uploads());
  U.MakeFolder = [&](const std::string& Name, std::string& Id) {
    Id = E.Folder("0", Name);
    return !Id.empty();
  };
  U.OtherClient = [&](const std::string&, const std::string& Id) {
    return NodeClientUpload("box_uploads.js", E.Server.Origin(), kToken, Id, Uploads().List,
                            U.Parallel);
  };
  U.Check = CheckUploaded;
  U.RequestsPerFile = [] {
    int Uploading = 0;
    for (const auto& [What, N] : RequestKinds())
      if (What.find("/api/2.0/") != std::string::npos || What.rfind("PUT", 0) == 0) Uploading += N;
    return double(Uploading) / UploadFiles();
  };
  U.RequestsText = [] { return KindsText(RequestKinds()); };
  RunUploadRounds(State, U);
}
BENCHMARK(BM_BoxUploads)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
