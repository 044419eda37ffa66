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
#include "Classes.h"
#include "CloudItems.h"
#include "CloudSession.h"
#include "OrbSugarSyncGlue.h"
#include "QVIniFiles.h"
#include "QVNiftyClasses.h"
#include "QVUtilsSettings.h"

namespace {

bool Small() {
  return std::getenv("QV_BENCH_SMALL") != nullptr;
}

int Rounds() {
  const char* R = std::getenv("QV_BENCH_CLOUD_ROUNDS");
  return R ? std::max(1, std::atoi(R)) : (Small() ? 1 : 3);
}

double Median(std::vector<double> V) {
  std::sort(V.begin(), V.end());
  return V.empty() ? 0 : V[V.size() / 2];
}

struct TBench {
  std::string Dir;
  peers::TFakeSugarSyncServer Server;
  TSessionData Session;
  std::unique_ptr<TResourceProtector> Protector;
  std::unique_ptr<TOrbSugarSyncDriveGlueClass> D;

  bool Start(benchmark::State& State) {
    char Tmpl[] = "/tmp/qvbench-sugarsync-XXXXXX";
    if (!::mkdtemp(Tmpl)) return false;
    Dir = Tmpl;
    QVUseIniWrite = new TQVIniFile(UTF8Decode(Dir + "/config.ini"));
    QVUseIniRead = nullptr;
    CloudItemTreeLinked();
    std::string Error;
    if (!Server.Start(Dir, Error)) {
      State.SkipWithError(Error.c_str());
      return false;
    }
    Protector = std::make_unique<TResourceProtector>(u"Cloud Token for the bench");
    Session.TokenProtector = Protector.get();
    Session.Username = UTF8Decode(Server.User);
    Session.Password = UTF8Decode(Server.Password);
    Session.BaseFolder = u"Base";
    D = std::make_unique<TOrbSugarSyncDriveGlueClass>(nullptr, nullptr);
    D->SetSessionData(&Session);
    Session.GDrive = D.get();
    D->APIOrigin = UTF8Decode(Server.Origin());
    D->ApplicationId = UTF8Decode(Server.Application);
    D->SetAppKey(UTF8Decode(Server.AccessKey));
    D->SetAppSecret(UTF8Decode(Server.PrivateKey));
    D->SetTokens(u"", u"", u"", u"", u"");
    D->DoAuth(false);
    return true;
  }
  ~TBench() {
    D.reset();
    Server.Stop();
    std::error_code Ec;
    std::filesystem::remove_all(Dir, Ec);
    delete QVUseIniWrite;
    QVUseIniWrite = nullptr;
  }
};

void BM_SugarSyncListing(benchmark::State& State) {
  const int Folders = Small() ? 5 : 50, PerFolder = Small() ? 20 : 100;
  for (auto _ : State) {
    std::vector<double> Seconds, PerFolderReq, PerFileReq;
    for (int R = 0; R < Rounds(); ++R) {
      TBench B;
      if (!B.Start(State)) return;
      B.Server.Control("POST", "seed",
                       "{\"path\":\"/Base\",\"folders\":" + std::to_string(Folders) +
                           ",\"filesPerFolder\":" + std::to_string(PerFolder) + ",\"size\":10}");
      bool Rec = true;
      B.Server.ClearRequestLog();
      const auto T0 = std::chrono::steady_clock::now();
      B.D->GetDriveInfo(Rec);
      Seconds.push_back(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - T0).count());
      const double Req = double(B.Server.RequestLines().size());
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
      B.D->GetDriveInfo(Rec);
      B.Server.ClearRequestLog();
      const auto T0 = std::chrono::steady_clock::now();
      for (int I = 0; I < Files; ++I) {
        TCustomCloudItem* It = GetBaseFolderItems(B.D.get())->Add();
        const UnicodeString Name = u"u" + IntToStr(I) + u".bin";
        It->SetFileName(Name);
        TStringStream Src(Data);
        TDateTime Serv = 0, Up = 0;
        bool Need = false;
        B.D->UploadFromStream(nullptr, It, Name, Name, &Src, Serv, u"", nullptr, nullptr, &Up,
                              Need);
      }
      const double S = std::chrono::duration<double>(std::chrono::steady_clock::now() - T0).count();
      Rate.push_back(Files / S);
      PerFile.push_back(double(B.Server.RequestLines().size()) / Files);
    }
    State.counters["files"] = Files;
    State.counters["files_per_s"] = Median(Rate);
    State.counters["requests_per_file"] = Median(PerFile);
  }
}

} // namespace

BENCHMARK(BM_SugarSyncListing)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SugarSyncUploads)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
