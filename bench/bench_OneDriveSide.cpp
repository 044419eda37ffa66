// A OneDrive side against the OneDrive test server
// (tests/fakes/services/onedrive.js, Node.js on 127.0.0.1), through the
// driver as the engine calls it.
//   BM_OneDriveListing  20,000 files in 20 folders (200 in 2 with
//                       QV_BENCH_SMALL) listed twice, the second time with
//                       nothing changed: requests per folder and per run,
//                       from the server's log.
//   BM_OneDriveUploads  2,000 files of 4 KiB (40 with QV_BENCH_SMALL) over
//                       as many connections as the driver's parallel
//                       uploads, next to the official Graph client
//                       (@microsoft/microsoft-graph-client from build/npm,
//                       bench/onedrive_uploads.js) uploading the same
//                       files with that parallelism; requests per file; the
//                       server's hashes checked after each.
//   BM_OneDriveLiveListing, BM_OneDriveLiveUploads: the same tree and 500
//                       files (40) through the Live API v5 driver; requests
//                       per folder and per file.
//   BM_OneDriveBigFolder one folder of 50,000 files (2,000 with
//                       QV_BENCH_SMALL) in pages of 1,000, listed by a job of
//                       its own through the engine's protocol: the heap's
//                       peak during the listing and what it left
//                       (BenchCloudBigFolder.h).
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../tests/TestPaths.h"
#include "../tests/peers/FakeCloudServers.h"
#include "BenchCloudSide.h"
#include "CloudCacheStore.h"
#include "CloudItems.h"
#include "CloudSession.h"
#include "OneDriveText.h"
#include "OrbOneDriveGlue.h"
#include "OrbOneDriveLive.h"
#include "OrbProtocol.h"
#include "QVIniFiles.h"
#include "QVJSON.h"
#include "QVNiftyClasses.h"
#include "QVUtilsSettings.h"
#include "BenchCloudBigFolder.h"

// QV_DATABASE_BENCH

namespace {

using namespace bench_cloud;

struct TBench : TBenchSession {
  std::string Dir;
  peers::TFakeOneDriveServer Server;
  std::unique_ptr<TOrbOneDriveNewGlueClass> Main;
  std::string Access;

  bool Start(benchmark::State& State, const std::vector<std::string>& Switches) {
    Dir = SetUpScratch("qvbench-onedrive-XXXXXX");
    std::string Error;
    if (!Server.Start(Dir, Error, Switches)) {
      State.SkipWithError(Error.c_str());
      return false;
    }
    Session.Username = u"bench";
    Main = Make(nullptr);
    Session.GDrive = Main.get();
    Access = peers::FakeJsonString(Server.IssueTokens(), "access_token");
    Main->SetTokens_Access_Refresh(UTF8Decode(Access), UTF8Decode(peers::FakeJsonString(
                                                           Server.IssueTokens(), "refresh_token")));
    return true;
  }
  std::unique_ptr<TOrbOneDriveNewGlueClass> Make(TCustomCloudStorage* M) {
    auto D = std::make_unique<TOrbOneDriveNewGlueClass>(nullptr, M);
    D->SetSessionData(&Session);
    D->PersonalAPIBase = UTF8Decode(Server.GraphBase());
    D->LiveLoginOrigin = UTF8Decode(Server.Origin());
    return D;
  }
  ~TBench() {
    Main.reset();
    Server.Stop();
    RemoveScratch(Dir);
  }
};

void BM_OneDriveListing(benchmark::State& State) {
  const int Folders = Small() ? 2 : 20, PerFolder = Small() ? 100 : 1000;
  for (auto _ : State) {
    TBench B;
    if (!B.Start(State, {})) return;
    SeedTree(B.Server, "/Base", Folders, PerFolder, 10);
    B.Session.BaseFolder = u"Base";
    bool Rec = true;
    B.Server.ClearRequestLog();
    const auto T0 = std::chrono::steady_clock::now();
    B.Main->GetDriveInfo(Rec);
    const double First = SecondsSince(T0);
    const int FirstRequests = int(B.Server.RequestLines().size());
    B.Server.ClearRequestLog();
    const auto T1 = std::chrono::steady_clock::now();
    B.Main->GetDriveInfo(Rec);
    const double Second = SecondsSince(T1);
    const int SecondRequests = int(B.Server.RequestLines().size());
    State.counters["files"] = Folders * PerFolder;
    State.counters["first_s"] = First;
    State.counters["unchanged_s"] = Second;
    State.counters["requests_first"] = FirstRequests;
    State.counters["requests_unchanged"] = SecondRequests;
    State.counters["requests_per_folder"] = double(SecondRequests) / (Folders + 1);
  }
}

double GraphClientUploads(TBench& B, const std::string& FolderId, const std::string& List,
                          int Parallel) {
  const std::string Modules = std::string(TestSourceDir()) + "/build/npm/node_modules";
  const std::string Cmd = peers::FindNode() + " " + std::string(TestSourceDir()) +
                          "/bench/onedrive_uploads.js " + B.Server.Origin() + " " + B.Access +
                          " '" + FolderId + "' " + List + " " + std::to_string(Parallel) + " " +
                          Modules + " 2>&1";
  return bench_uploads::OfficialClientSeconds(Cmd, false);
}

void BM_OneDriveUploads(benchmark::State& State) {
  if (peers::FindNode().empty()) return State.SkipWithError("node is not installed");
  const int Files = Small() ? 40 : 2000;
  for (auto _ : State) {
    TBench B;
    if (!B.Start(State, {})) return;
    bool Rec = true;
    B.Main->GetDriveInfo(Rec);
    const int Parallel = std::max(1, B.Main->GetMaxParallelUploads());
    const std::string Data(4096, 'q');
    const int64_t Ft = (1704067200LL + 11644473600LL) * 10000000LL;
    // The driver: each connection its own drive, as the copier threads.
    B.Server.ClearRequestLog();
    const auto T0 = std::chrono::steady_clock::now();
    std::vector<std::thread> Threads;
    std::atomic<int> Next{0}, Failed{0};
    for (int C = 0; C < Parallel; ++C)
      Threads.emplace_back([&] {
        auto D = B.Make(B.Main.get());
        for (int K = Next++; K < Files; K = Next++) {
          try {
            UploadToBase(B.Main.get(), D.get(), u"d" + IntToStr(K) + u".bin", Data, &Ft, false);
          } catch (const std::exception&) {
            ++Failed;
          }
        }
      });
    for (auto& T : Threads)
      T.join();
    const double Ours = SecondsSince(T0);
    const int Requests = int(B.Server.RequestLines().size());
    // The Graph client: the same files into a folder of their own.
    const std::string Local = B.Dir + "/files";
    std::filesystem::create_directories(Local);
    std::ofstream List(B.Dir + "/list.txt");
    for (int K = 0; K < Files; ++K) {
      const std::string F = Local + "/g" + std::to_string(K) + ".bin";
      std::ofstream(F) << Data;
      List << F << "\n";
    }
    List.close();
    const auto R = B.Server.Control("PUT", "file?path=/graph/.keep", "");
    const std::string Root = peers::FakeJsonString(B.Server.Control("GET", "root").Body, "id");
    (void)R;
    std::string FolderId;
    {
      // The folder's ID from the dump.
      const std::string Dump = B.Server.Control("GET", "dump").Body;
      const size_t P = Dump.find("\"path\":\"/graph\"");
      FolderId = peers::FakeJsonString(Dump.substr(P), "id");
    }
    (void)Root;
    const double Theirs = GraphClientUploads(B, FolderId, B.Dir + "/list.txt", Parallel);
    if (Failed > 0) return State.SkipWithError("uploads failed");
    if (Theirs <= 0) return State.SkipWithError("the Graph client's uploads failed");
    State.counters["files"] = Files;
    State.counters["parallel"] = Parallel;
    State.counters["ours_s"] = Ours;
    State.counters["graph_client_s"] = Theirs;
    State.counters["ratio"] = Ours / Theirs;
    State.counters["requests_per_file"] = double(Requests) / Files;
  }
}

// The "OneDrive" protocol (Live API v5) on the same server: the listing
// of the tree above (pages of 1000 by offset) and uploads of small files
// on one connection, each followed by its property update as the engine
// sends it; requests per folder and per file.
struct TLiveBench : TBenchSession {
  std::string Dir;
  peers::TFakeOneDriveServer Server;
  std::unique_ptr<TOrbOneDriveGlueClass> Main;

  bool Start(benchmark::State& State) {
    Dir = SetUpScratch("qvbench-onedrive-live-XXXXXX");
    std::string Error;
    if (!Server.Start(Dir, Error)) {
      State.SkipWithError(Error.c_str());
      return false;
    }
    Session.Username = u"bench";
    Main = std::make_unique<TOrbOneDriveGlueClass>(nullptr, nullptr);
    Main->SetSessionData(&Session);
    Main->FAPIBase = UTF8Decode(Server.LiveBase());
    Main->BitsOrigin = UTF8Decode(Server.Origin());
    Main->LiveLoginOrigin = UTF8Decode(Server.Origin());
    Session.GDrive = Main.get();
    const std::string Tok = Server.IssueTokens();
    Main->SetTokens_Access_Refresh(UTF8Decode(peers::FakeJsonString(Tok, "access_token")),
                                   UTF8Decode(peers::FakeJsonString(Tok, "refresh_token")));
    return true;
  }
  ~TLiveBench() {
    Main.reset();
    Server.Stop();
    RemoveScratch(Dir);
  }
};

void BM_OneDriveLiveListing(benchmark::State& State) {
  const int Folders = Small() ? 2 : 20, PerFolder = Small() ? 100 : 1000;
  for (auto _ : State) {
    TLiveBench B;
    if (!B.Start(State)) return;
    SeedTree(B.Server, "/Base", Folders, PerFolder, 10);
    B.Session.BaseFolder = u"Base";
    bool Rec = true;
    B.Server.ClearRequestLog();
    const auto T0 = std::chrono::steady_clock::now();
    B.Main->GetDriveInfo(Rec);
    const double First = SecondsSince(T0);
    const int Requests = int(B.Server.RequestLines().size());
    State.counters["files"] = Folders * PerFolder;
    State.counters["listing_s"] = First;
    State.counters["requests"] = Requests;
    State.counters["requests_per_folder"] = double(Requests) / (Folders + 1);
  }
}

void BM_OneDriveLiveUploads(benchmark::State& State) {
  const int Files = Small() ? 40 : 500;
  for (auto _ : State) {
    TLiveBench B;
    if (!B.Start(State)) return;
    bool Rec = true;
    B.Main->GetDriveInfo(Rec);
    const std::string Data(4096, 'q');
    const int64_t Ft = (1704067200LL + 11644473600LL) * 10000000LL;
    B.Server.ClearRequestLog();
    int Failed = 0;
    const auto T0 = std::chrono::steady_clock::now();
    for (int K = 0; K < Files; ++K) {
      try {
        const UnicodeString N = u"d" + IntToStr(K) + u".bin";
        TCustomCloudItem* It = UploadToBase(B.Main.get(), B.Main.get(), N, Data, &Ft, true);
        B.Main->UpdateProperties(It, B.Session.FBaseFolderId, N, 0, &Ft, nullptr, nullptr);
      } catch (const std::exception&) {
        ++Failed;
      }
    }
    const double Ours = SecondsSince(T0);
    if (Failed > 0) return State.SkipWithError("uploads failed");
    const int Requests = int(B.Server.RequestLines().size());
    State.counters["files"] = Files;
    State.counters["upload_s"] = Ours;
    State.counters["requests_per_file"] = double(Requests) / Files;
  }
}

// The server and the program's folders for jobs through the engine's
// protocol, once a process.
struct TEngineEnv {
  std::string Root;
  peers::TFakeOneDriveServer Server;
  std::string Error, Token;
  const TOrbDriveClass* DriveClass = nullptr;
  TFTPSettings Settings;

  TEngineEnv() {
    Root = SetUpProgram("qvonedrivesideXXXXXX", true);
    if (!Server.Start(Root, Error)) return;
    WriteSettingValue(u"OneDriveAPIURL", UTF8Decode(Server.Origin() + "/v1.0"), u"Main");
    for (const char16_t* K : {u"OneDriveLiveLoginURL", u"OneDriveLoginURL", u"OneDriveGraphURL"})
      WriteSettingValue(K, UTF8Decode(Server.Origin()), u"Main");
    // A day's token: the rounds never renew it.
    Token = peers::FakeJsonString(Server.IssueTokens(86400), "access_token");
    RegisterOneDriveClasses();
    DriveClass = FindCloudDriveClass("OneDrvNew");
    if (!DriveClass) Error = "the OneDrive drive class is not registered";
  }
  ~TEngineEnv() {
    Server.Stop();
    RemoveProgramFolder(Root);
  }
  bool Ok() const { return DriveClass != nullptr && !Token.empty(); }

  std::unique_ptr<TOrbProtocol> Connect(TJobSlot& Slot, const std::string& BaseFolder, bool First) {
    return ConnectAsEngine(Slot, *DriveClass, "OneDrvNew", "qv-onedrive", "qv-onedrive-secret",
                           BaseFolder, &Settings, Token, First);
  }
};

TEngineEnv& EngineEnv() {
  static TEngineEnv E;
  return E;
}

void BM_OneDriveBigFolder(benchmark::State& State) {
  TEngineEnv& E = EngineEnv();
  if (!E.Ok()) return State.SkipWithError(("cannot start: " + E.Error).c_str());
  std::string Error;
  if (!SeedBigFolderOnce(E.Server, "\"path\":\"/Big\"", Error))
    return State.SkipWithError(Error.c_str());
  RunBigFolderRounds(State, E, "/Big", [] { ForgetEarlierJobs(EngineEnv().Root + "/db"); });
}

} // namespace

BENCHMARK(BM_OneDriveListing)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OneDriveUploads)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OneDriveLiveListing)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OneDriveLiveUploads)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OneDriveBigFolder)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
