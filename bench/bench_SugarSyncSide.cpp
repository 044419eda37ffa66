// A SugarSync side against the SugarSync test server
// (tests/fakes/services/sugarsync.js, Node.js on 127.0.0.1), through the
// driver as the bridge uses it.
//   BM_SugarSyncListing  5,000 files in 50 folders (100 in 5 with
//                        QV_BENCH_SMALL) listed from the base in pages of
//                        500 entries; requests per folder and per file,
//                        from the server's log.
//   BM_SugarSyncUploads  500 files of 4 KiB (20 with QV_BENCH_SMALL) sent
//                        one after another; requests per file (entry, data,
//                        information) and files per second.
// QV_BENCH_CLOUD_ROUNDS (3; 1 with QV_BENCH_SMALL) sets the rounds; the
// counters are medians.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../tests/TestPaths.h"
#include "../tests/peers/FakeCloudServers.h"
#include "BenchCloudSide.h"
#include "Classes.h"
#include "CloudItems.h"
#include "CloudSession.h"
#include "OrbSugarSyncGlue.h"
#include "QVIniFiles.h"
#include "QVNiftyClasses.h"
#include "QVUtilsSettings.h"

namespace {

using namespace bench_cloud;

// One signed-in session with a server and scratch folder of its own. Each round builds a new one,
// so files and logged requests of one round cannot reach the next.
struct TBench : TBenchSession {
  std::string Dir;
  peers::TFakeSugarSyncServer Server;
  std::unique_ptr<TOrbSugarSyncDriveGlueClass> D;

  // On false, State already carries the skip message and D is still null, so the caller has to
  // return without touching the driver.
  bool Start(benchmark::State& State) {
    Dir = SetUpScratch("qvbench-sugarsync-XXXXXX");
    std::string Error;
    if (!Server.Start(Dir, Error)) {
      State.SkipWithError(Error.c_str());
      return false;
    }
    Session.Username = UTF8Decode(Server.User);
    Session.Password = UTF8Decode(Server.Password);
    Session.BaseFolder = u"Base";
    D = std::make_unique<TOrbSugarSyncDriveGlueClass>(nullptr, nullptr);
    D->SetSessionData(&Session);
    // The links run both ways as raw pointers: the driver was given the address of Session, and
    // Session points back at the driver, which D alone owns.
    Session.GDrive = D.get();
    // The origin and keys are set before DoAuth, so that the login already goes to the local
    // server.
    D->APIOrigin = UTF8Decode(Server.Origin());
    D->ApplicationId = UTF8Decode(Server.Application);
    D->SetAppKey(UTF8Decode(Server.AccessKey));
    D->SetAppSecret(UTF8Decode(Server.PrivateKey));
    D->SetTokens(u"", u"", u"", u"", u"");
    D->DoAuth(false);
    return true;
  }
  // Also runs after a failed Start, when D is null. D is reset by hand because members are
  // destroyed only after this body, which would leave the driver alive past its server and folder.
  ~TBench() {
    D.reset();
    Server.Stop();
    RemoveScratch(Dir);
  }
};

void BM_SugarSyncListing(benchmark::State& State) {
  const int Folders = Small() ? 5 : 50, PerFolder = Small() ? 20 : 100;
  for (auto _ : State) {
    std::vector<double> Seconds, PerFolderReq, PerFileReq;
    for (int R = 0; R < Rounds(); ++R) {
      TBench B;
      if (!B.Start(State)) return;
      SeedTree(B.Server, "/Base", Folders, PerFolder, 10);
      bool Rec = true;
      // Drops what the login and seeding logged, so that only the listing's requests are counted.
      B.Server.ClearRequestLog();
      const auto T0 = std::chrono::steady_clock::now();
      B.D->GetDriveInfo(Rec);
      Seconds.push_back(SecondsSince(T0));
      const double Req = double(B.Server.RequestLines().size());
      // The base folder counts as one more: with 50 folders, 102 requests give 102 / 51 = 2 per
      // folder.
      PerFolderReq.push_back(Req / (Folders + 1));
      PerFileReq.push_back(Req / (Folders * PerFolder));
    }
    State.counters["files"] = Folders * PerFolder;
    State.counters["list_s"] = Median(Seconds);
    State.counters["requests_per_folder"] = Median(PerFolderReq);
    State.counters["requests_per_file"] = Median(PerFileReq);
  }
}

void BM_SugarSyncUploads(benchmark::State& State) {
  const int Files = Small() ? 20 : 500;
  const std::string Data(4096, 'u');
  for (auto _ : State) {
    std::vector<double> Rate, PerFile;
    for (int R = 0; R < Rounds(); ++R) {
      TBench B;
      if (!B.Start(State)) return;
      bool Rec = true;
      // Done before the log is cleared and the clock starts, so the listing is in neither figure.
      B.D->GetDriveInfo(Rec);
      B.Server.ClearRequestLog();
      const auto T0 = std::chrono::steady_clock::now();
      for (int I = 0; I < Files; ++I)
        UploadToBase(B.D.get(), B.D.get(), u"u" + IntToStr(I) + u".bin", Data, nullptr, false);
      const double S = SecondsSince(T0);
      Rate.push_back(Files / S);
      // With 500 files, 1,500 logged requests give 3 per file.
      PerFile.push_back(double(B.Server.RequestLines().size()) / Files);
    }
    State.counters["files"] = Files;
    State.counters["files_per_s"] = Median(Rate);
    State.counters["requests_per_file"] = Median(PerFile);
  }
}

} // namespace

// One iteration, since the rounds loop inside it. The time shown by the benchmark therefore
// includes server starts and seeding; the counters hold the measured spans.
BENCHMARK(BM_SugarSyncListing)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SugarSyncUploads)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
