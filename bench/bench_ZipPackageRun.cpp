// Whole runs of a profile that collects its files into zip packages, next to
// Info-ZIP's `zip -r` of the same tree in the same process, the two taking
// turns: 10,000 small text files in 100 folders (500 with QV_BENCH_SMALL).
// Each round zips the tree with zip, then runs the profile into an empty
// destination; the best round of each counts. x_zip is the run's time over
// zip's; the full size fails above 1.2.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "BenchRunSupport.h"
#include "BenchSupport.h"
#include "DateUtils.h"

namespace {

namespace fs = std::filesystem;

bool PackageBenchSmall() {
  return std::getenv("QV_BENCH_SMALL") != nullptr;
}

void WritePackageBenchFile(const std::string& P, const std::string& Data) {
  const int Fd = ::open(P.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (Fd < 0 || ::write(Fd, Data.data(), Data.size()) != ssize_t(Data.size())) std::abort();
  ::close(Fd);
}

struct PackageTrees : TBenchRunFolder {
  std::string Left, Right, Peer;
  int Files = 0;
  PackageTrees() : TBenchRunFolder("qvbenchzippkg") {
    Left = Root + "/left";
    Right = Root + "/right";
    Peer = Root + "/peer.zip";
    Files = PackageBenchSmall() ? 500 : 10000;
    fs::create_directories(Left);
    std::mt19937_64 Rng(11);
    const char* Words[] = {"alpha ",  "beta ", "gamma ",      "delta ", "Datei ",
                           "Ordner ", "42 ",   "2026-12-17 ", "\n"};
    for (int I = 0; I < Files; ++I) {
      std::string Data;
      const size_t Size = 1000 + Rng() % 3000;
      while (Data.size() < Size)
        Data += Words[Rng() % 9];
      const std::string Dir = Left + "/d" + std::to_string(I / 100);
      if (I % 100 == 0) fs::create_directories(Dir);
      WritePackageBenchFile(Dir + "/f" + std::to_string(I) + ".txt", Data);
    }
  }
};

PackageTrees& ThePackageTrees() {
  static PackageTrees T;
  return T;
}

double Seconds(std::chrono::steady_clock::time_point From) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - From).count();
}

// One run of the package profile into an empty destination; the number of
// packages it left there, -1 when it failed.
int RunPackageProfile(const PackageTrees& T, int Round) {
  std::error_code Ec;
  fs::remove_all(T.Right, Ec);
  fs::create_directories(T.Right);
  auto P = NewQuietBenchRun();
  P->Name =
      FromNative("BenchZipPackages " + std::to_string(getpid()) + " " + std::to_string(Round));
  P->StoredLeftPath = P->RealLeftPath = FromNative(T.Left);
  P->StoredRightPath = P->RealRightPath = FromNative(T.Right);
  P->LeftToRight = true;
  P->Subfolders = true;
  P->UseZIPPackages = true;
  P->ScanningThreads = 1;
  P->StartedAt = Now();
  if (!P->Run(itNormal, true, false, false, false, 1)) return -1;
  P.reset();
  int Packages = 0;
  for (const auto& E : fs::directory_iterator(T.Right, Ec))
    if (E.path().extension() == ".zip") ++Packages;
  return Packages;
}

void BM_PackageRunVersusZip(benchmark::State& State) {
  PackageTrees& T = ThePackageTrees();
  const int Rounds = PackageBenchSmall() ? 1 : 3;
  double Zip = 0, Run = 0;
  int64_t PeerBytes = 0, PackageBytes = 0;
  for (auto _ : State) {
    for (int R = 0; R < Rounds; ++R) {
      std::error_code Ec;
      fs::remove(T.Peer, Ec);
      auto A = std::chrono::steady_clock::now();
      if (!RunInfoZipIn(T.Left, T.Peer, false)) {
        State.SkipWithError("zip failed");
        return;
      }
      const double Z = Seconds(A);
      PeerBytes = int64_t(fs::file_size(T.Peer));
      A = std::chrono::steady_clock::now();
      const int Packages = RunPackageProfile(T, R);
      const double S = Seconds(A);
      if (Packages < 1) {
        State.SkipWithError("the package run failed or left no package");
        return;
      }
      PackageBytes = 0;
      for (const auto& E : fs::directory_iterator(T.Right, Ec))
        PackageBytes += int64_t(E.file_size(Ec));
      if (Zip == 0 || Z < Zip) Zip = Z;
      if (Run == 0 || S < Run) Run = S;
    }
  }
  State.counters["zip_s"] = Zip;
  State.counters["run_s"] = Run;
  State.counters["x_zip"] = Zip > 0 ? Run / Zip : 0;
  State.counters["zip_bytes"] = double(PeerBytes);
  State.counters["package_bytes"] = double(PackageBytes);
  // Also on stderr: a failed benchmark reports no counters.
  std::fprintf(stderr, "zip %.3f s, package run %.3f s, x_zip %.2f\n", Zip, Run,
               Zip > 0 ? Run / Zip : 0.0);
  if (!PackageBenchSmall() && Zip > 0 && Run / Zip > 1.2)
    State.SkipWithError("more than 1.2 times zip");
}

BENCHMARK(BM_PackageRunVersusZip)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
