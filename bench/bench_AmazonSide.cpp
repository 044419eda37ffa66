// An Amazon Cloud Drive side against its test server
// (tests/fakes/services/amazondrive.js, Node.js on 127.0.0.1), as the
// engine uses it. The service has no official client left to run beside
// it: the rounds print the program's requests by kind.
//   BM_AcdListing  10,000 files in 100 folders (200 in 10 with
//                  QV_BENCH_SMALL) walked through the cloud protocol
//                  object as the engine walks the side (change feed off);
//                  requests per folder listed.
//   BM_AcdUploads  1,000 files of 4 KiB (40 with QV_BENCH_SMALL) over as
//                  many connections as the drive's parallel uploads;
//                  requests per file; the server's tree checked (sizes and
//                  MD5) after each round.
// QV_BENCH_CLOUD_ROUNDS (3; 1 with QV_BENCH_SMALL) sets the rounds; the
// counters are medians.
// QV_DATABASE_BENCH: the cache database runs on the database engine.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../tests/peers/FakeCloudServers.h"
#include "BenchCloudSide.h"
#include "BenchCloudUploads.h"
#include "OrbACDGlue.h"
#include "OrbProtocol.h"
#include "QVUtilsSettings.h"

namespace {

using namespace bench_cloud;

const char* const kToken = "benchtoken";
const char* const kClient = "qv-amazon";
const char* const kSecret = "qv-amazon-secret";

// The server, the program's folders and the drive class, once a process.
struct TEnv {
  std::string Root;
  peers::TFakeAmazonDriveServer Server;
  std::string Error;
  const TOrbDriveClass* DriveClass = nullptr;
  TFTPSettings Settings;

  TEnv() {
    Root = SetUpProgram("qvacdsideXXXXXX", false);
    if (!Server.Start(Root, Error, {"--token", kToken})) return;
    for (const char16_t* K : {u"AmazonDriveAPIURL", u"AmazonDriveAuthURL", u"AmazonDriveTokenURL"})
      WriteSettingValue(K, UTF8Decode(Server.Origin()), u"Main");
    DriveClass = &RegisterAcdClass();
  }
  ~TEnv() {
    Server.Stop();
    RemoveProgramFolder(Root);
  }
  bool Ok() const { return DriveClass != nullptr; }

  bool Seed(const std::string& Path, int Folders, int Files) const {
    return SeedTree(Server, Path, Folders, Files, 100);
  }

  // One connection of a job, set up as the engine does it.
  std::unique_ptr<TOrbProtocol> Connect(TJobSlot& Slot, const std::string& BaseFolder, bool First) {
    return ConnectAsEngine(Slot, *DriveClass, "Amazon Cloud Drive", kClient, kSecret, BaseFolder,
                           &Settings, kToken, First);
  }
};

TEnv& Env() {
  static TEnv E;
  return E;
}

// Requests of the log by "METHOD path-kind STATUS": the segment after
// "nodes" or "trash" is a node ID.
std::map<std::string, int> RequestKinds() {
  std::map<std::string, int> K;
  for (const std::string& L : Env().Server.RequestLines()) {
    const size_t Sp = L.find(' ');
    const std::string Path = L.substr(Sp + 1, L.rfind(' ') - Sp - 1);
    std::string Kind, Prev;
    size_t From = 1;
    while (From <= Path.size()) {
      size_t End = Path.find('/', From);
      if (End == std::string::npos) End = Path.size();
      const std::string Seg = Path.substr(From, End - From);
      Kind += "/" + ((Prev == "nodes" || Prev == "trash" || Prev == "children") ? "{id}" : Seg);
      Prev = Seg;
      From = End + 1;
    }
    ++K[L.substr(0, Sp) + " " + Kind + " " + L.substr(L.rfind(' ') + 1)];
  }
  return K;
}

void BM_AcdListing(benchmark::State& State) {
  TEnv& E = Env();
  if (!E.Ok()) return State.SkipWithError(E.Error.c_str());
  static bool Seeded = false;
  if (!Seeded) {
    if (!E.Seed("/List", ListFolders(), ListFilesPerFolder()))
      return State.SkipWithError("cannot seed the server");
    Seeded = true;
  }
  // Full listings each round: the side's change feed is off.
  TFeedOff FeedOff(E.Settings);
  RunWalkRounds(State, E, "/List", RequestKinds, [](const std::string& What) {
    return What.find("/children ") != std::string::npos;
  });
}
BENCHMARK(BM_AcdListing)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

int UploadFiles() {
  return Small() ? 40 : 1000;
}
const int kUploadSize = 4096;

const bench_uploads::TUploadSet& Uploads() {
  static const bench_uploads::TUploadSet U =
      bench_uploads::MakeSet(Env().Root, UploadFiles(), kUploadSize);
  return U;
}

// The server's folder /Folder holds exactly the upload set.
std::string CheckUploaded(const std::string& Folder) {
  std::string Dump = Env().Server.Control("GET", "dump").Body;
  const size_t P = Dump.find("\"nodes\":");
  if (P != std::string::npos) Dump.replace(P, 8, "\"items\":");
  return bench_uploads::CheckDump(Dump, Folder, Uploads(), u"path", u"md5");
}

void BM_AcdUploads(benchmark::State& State) {
  TEnv& E = Env();
  if (!E.Ok()) return State.SkipWithError(E.Error.c_str());
  Uploads();
  const int Parallel = DefaultParallelUploads(E);
  std::vector<double> Prog, PerFile;
  static int Round = 0;
  for (auto _ : State) {
    for (int R = 0; R < Rounds(); ++R, ++Round) {
      const std::string PF = "up-prog-" + std::to_string(Round);
      if (!E.Seed("/" + PF, 1, 0)) return State.SkipWithError("cannot make the folder");
      E.Server.ClearRequestLog();
      std::string Error;
      Prog.push_back(bench_uploads::ProgramUpload<TJobSlot>(
          [&E](TJobSlot& Slot, const std::string& Base, bool First) {
            return E.Connect(Slot, Base, First);
          },
          PF, Parallel, Uploads(), Error));
      if (!Error.empty()) return State.SkipWithError(("upload failed: " + Error).c_str());
      int Uploading = 0;
      for (const auto& [What, N] : RequestKinds())
        if (What.find("/cdproxy/") != std::string::npos || What.rfind("PATCH", 0) == 0 ||
            What.rfind("PUT", 0) == 0)
          Uploading += N;
      PerFile.push_back(double(Uploading) / UploadFiles());
      std::printf("upload round %d: %s\n", R, KindsText(RequestKinds()).c_str());
      const std::string Bad = CheckUploaded(PF);
      if (!Bad.empty()) return State.SkipWithError(Bad.c_str());
    }
  }
  State.counters["parallel"] = Parallel;
  State.counters["files"] = UploadFiles();
  State.counters["program_s"] = Median(Prog);
  State.counters["requests_per_file"] = Median(PerFile);
}
BENCHMARK(BM_AcdUploads)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
