// A Dropbox side against the Dropbox test server (tests/fakes/services/
// dropbox.js, Node.js on 127.0.0.1), with the program's cache database
// (QV_DATABASE_BENCH: the real database engine).
//   BM_DropboxListing  20,000 files in 100 folders (400 in 10 with
//                      QV_BENCH_SMALL): the side listed folder by folder
//                      (requests per folder), the first job's change feed
//                      (requests per 1,000 files), and a job with nothing
//                      changed (requests in all: at most 5).
//   BM_DropboxUploads  2,000 files of 4 KiB (40 with QV_BENCH_SMALL) over
//                      as many connections as the drive's parallel
//                      uploads, as the engine uploads them, next to the
//                      official Node client (dropbox from build/npm,
//                      bench/dropbox_uploads.js) with that parallelism,
//                      taking turns; requests per file; the server's
//                      files checked by their content hash after each.
//   BM_DropboxBigFolder one folder of 50,000 files (2,000 with
//                      QV_BENCH_SMALL) in the service's pages: the heap's
//                      peak during its listing and what the listing left.
// QV_BENCH_CLOUD_ROUNDS (3; 1 with QV_BENCH_SMALL) sets the rounds; the
// counters are medians.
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
#include "CloudSession.h"
#include "DropboxContentHash.h"
#include "ExternalProtocolBase.h"
#include "OrbDropboxGlue.h"
#include "OrbProtocol.h"
#include "QVExceptionReport.h"
#include "QVIniFiles.h"
#include "QVJSON.h"
#include "QVNiftyClasses.h"
#include "QVUtilsSettings.h"
#include "QVWideStrings.h"
#include "SyncProfileSettingsDefaults.h"
#include "BenchCloudBigFolder.h"

// QV_DATABASE_BENCH

namespace {

using namespace bench_cloud;

const char* const kToken = "benchtoken";
const char* const kKey = "qv-dropbox";
const char* const kSecret = "qv-dropbox-secret";

// The server, the program's folders and the drive class, once a process.
struct TEnv {
  std::string Root;
  peers::TFakeDropboxServer Server;
  std::string Error;
  const TOrbDriveClass* DriveClass = nullptr;
  TFTPSettings Settings;

  TEnv() {
    Root = SetUpProgram("qvdropboxsideXXXXXX", true);
    if (!Server.Start(Root, Error, {"--token", kToken})) return;
    for (const char16_t* K : {u"DropboxAPIURL", u"DropboxContentURL", u"DropboxAuthURL"})
      WriteSettingValue(K, UTF8Decode(Server.Origin()), u"Main");
    DriveClass = &RegisterDropboxClass();
  }
  ~TEnv() {
    Server.Stop();
    RemoveProgramFolder(Root);
  }
  bool Ok() const { return DriveClass != nullptr; }
  std::string Bearer() const { return std::string("Authorization: Bearer ") + kToken + "\r\n"; }

  // One connection of a job, set up as the engine does it.
  std::unique_ptr<TOrbProtocol> Connect(TJobSlot& Slot, const std::string& BaseFolder, bool First) {
    return ConnectAsEngine(Slot, *DriveClass, "Dropbox", kKey, kSecret, BaseFolder, &Settings,
                           kToken, First);
  }
};

TEnv& Env() {
  static TEnv E;
  return E;
}

std::map<std::string, int> RequestKinds() {
  std::map<std::string, int> K;
  for (const std::string& L : Env().Server.RequestLines())
    ++K[L];
  return K;
}

int RequestCount() {
  return int(Env().Server.RequestLines().size());
}

// ---- Listing and the change feed ----

int ListFolders() {
  return Small() ? 10 : 100;
}
int ListFilesPerFolder() {
  return Small() ? 40 : 200;
}

int64_t CountItems(TCustomCloudItems* Items) {
  int64_t N = 0;
  if (!Items) return 0;
  for (TCustomCloudItem* It : Items->List()) {
    ++N;
    if (It->ItemType() == ciFolder) N += CountItems(It->Folder());
  }
  return N;
}

// One job's drive on /List: listed folder by folder, or through the feed.
int64_t ListJob(bool Feed, const std::string& User, std::string& Error) {
  TEnv& E = Env();
  TResourceProtector Protector(u"Cloud Token for the bench");
  TSessionData Session;
  Session.TokenProtector = &Protector;
  Session.Username = UTF8Decode(User);
  Session.BaseFolder = u"List";
  TCloudProtocolLink* NoLink = nullptr;
  auto D = std::make_unique<TOrbDropBoxDriveGlueClass>(NoLink, nullptr);
  D->SetSessionData(&Session);
  Session.GDrive = D.get();
  D->SetTokens_Access_Refresh(UTF8Decode(kToken), UTF8Decode(std::string("refresh-") + kToken));
  D->SetAppKey(UTF8Decode(kKey));
  D->SetAppSecret(UTF8Decode(kSecret));
  D->NoChangeFeed = !Feed;
  D->ChangeCacheFolder = UTF8Decode(E.Root + "/db");
  int64_t N = 0;
  try {
    bool Recursive = true;
    D->GetDriveInfo(Recursive);
    N = CountItems(GetBaseFolderItems(D.get()));
    if (Feed && !D->GetChangesUsed) Error = "the change feed was not used";
  } catch (const std::exception& X) {
    Error = UTF8Encode(ExceptionMessage(X));
  }
  return N;
}

void BM_DropboxBigFolder(benchmark::State& State) {
  TEnv& E = Env();
  if (!E.Ok()) return State.SkipWithError(E.Error.c_str());
  std::string Error;
  if (!SeedBigFolderOnce(E.Server, "\"path\":\"/Big\"", Error))
    return State.SkipWithError(Error.c_str());
  RunBigFolderRounds(State, E, "/Big");
}
BENCHMARK(BM_DropboxBigFolder)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DropboxListing(benchmark::State& State) {
  TEnv& E = Env();
  if (!E.Ok()) return State.SkipWithError(E.Error.c_str());
  static bool Seeded = false;
  if (!Seeded) {
    const auto R = E.Server.Control(
        "POST", "seed",
        "{\"path\":\"/List\",\"folders\":" + std::to_string(ListFolders()) +
            ",\"filesPerFolder\":" + std::to_string(ListFilesPerFolder()) + ",\"size\":100}");
    if (R.Status != 200) return State.SkipWithError(("cannot seed the server: " + R.Body).c_str());
    Seeded = true;
  }
  const int64_t Want = int64_t(ListFolders()) * (ListFilesPerFolder() + 1);
  std::vector<double> ListS, PerFolder, FeedS, PerThousand, SameS, SameReq;
  static int Round = 0;
  for (auto _ : State) {
    for (int R = 0; R < Rounds(); ++R, ++Round) {
      std::string Error;
      E.Server.ClearRequestLog();
      auto T0 = std::chrono::steady_clock::now();
      int64_t N = ListJob(false, "list" + std::to_string(Round), Error);
      ListS.push_back(SecondsSince(T0));
      if (!Error.empty() || N != Want)
        return State.SkipWithError(("listing: " + Error + " " + std::to_string(N)).c_str());
      PerFolder.push_back(double(RequestCount()) / double(ListFolders() + 1));
      std::printf("listing round %d: %s\n", R, KindsText(RequestKinds()).c_str());
      // The first job of an account through the feed, then one with
      // nothing changed.
      const std::string User = "feed" + std::to_string(Round);
      E.Server.ClearRequestLog();
      T0 = std::chrono::steady_clock::now();
      N = ListJob(true, User, Error);
      FeedS.push_back(SecondsSince(T0));
      if (!Error.empty() || N != Want)
        return State.SkipWithError(("first feed: " + Error + " " + std::to_string(N)).c_str());
      PerThousand.push_back(double(RequestCount()) * 1000.0 / double(Want));
      std::printf("first feed round %d: %s\n", R, KindsText(RequestKinds()).c_str());
      E.Server.ClearRequestLog();
      T0 = std::chrono::steady_clock::now();
      N = ListJob(true, User, Error);
      SameS.push_back(SecondsSince(T0));
      if (!Error.empty() || N != Want)
        return State.SkipWithError(("unchanged feed: " + Error + " " + std::to_string(N)).c_str());
      SameReq.push_back(RequestCount());
      std::printf("nothing changed round %d: %s\n", R, KindsText(RequestKinds()).c_str());
    }
  }
  State.counters["items"] = double(Want);
  State.counters["listing_s"] = Median(ListS);
  State.counters["requests_per_folder"] = Median(PerFolder);
  State.counters["first_feed_s"] = Median(FeedS);
  State.counters["feed_requests_per_1000_items"] = Median(PerThousand);
  State.counters["unchanged_s"] = Median(SameS);
  State.counters["unchanged_requests"] = Median(SameReq);
}
BENCHMARK(BM_DropboxListing)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Uploads ----

int UploadFiles() {
  return Small() ? 40 : 2000;
}
const int kUploadSize = 4096;

using bench_uploads::FileName;
using bench_uploads::TUploadSet;

const TUploadSet& Uploads() {
  static const TUploadSet U =
      bench_uploads::MakeSet(Env().Root, UploadFiles(), kUploadSize, [](const std::string& C) {
        return std::string(DropboxContentHashOfText(C));
      });
  return U;
}

// The server's folder /Folder holds exactly the upload set.
std::string CheckUploaded(const std::string& Folder) {
  return bench_uploads::CheckDump(Env().Server.Control("GET", "dump").Body, Folder, Uploads(),
                                  u"path_display", u"content_hash");
}

void BM_DropboxUploads(benchmark::State& State) {
  TEnv& E = Env();
  if (!E.Ok()) return State.SkipWithError(E.Error.c_str());
  if (peers::FindNode().empty()) return State.SkipWithError("node is not installed");
  TUploadRounds U = UploadRoundsOf(E, Uploads());
  U.MakeFolder = [&](const std::string& Name, std::string&) {
    return E.Server
               .Request("POST", "/2/files/create_folder_v2", "{\"path\": \"/" + Name + "\"}",
                        E.Bearer())
               .Status == 200;
  };
  U.OtherClient = [&](const std::string& F, const std::string&) {
    return NodeClientUpload("dropbox_uploads.js", E.Server.Origin(), kToken, "/" + F,
                            Uploads().List, U.Parallel);
  };
  U.Check = CheckUploaded;
  U.RequestsPerFile = [] { return double(RequestCount()) / UploadFiles(); };
  U.RequestsText = [] {
    int Uploading = 0;
    for (const auto& [What, N] : RequestKinds())
      if (What.find("/2/files/upload") != std::string::npos) Uploading += N;
    return KindsText(RequestKinds()) + " (uploads " + std::to_string(Uploading) + ")";
  };
  RunUploadRounds(State, U);
}
BENCHMARK(BM_DropboxUploads)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
