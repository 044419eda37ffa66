// Keeping older versions. (1) A one-way run over 20,000 files in folders of
// 100 that replaces every file, with versioning on (each replaced file kept
// as "name.$1$.ext" beside it) and off, run interleaved A, B, A, B in one
// process; the ratio of the two is the figure. (2) The clean-up of versions
// beyond the kept number: the same kind of run where every file already has
// three older versions and one is kept, at 10,000 and 100,000 versions in
// 1,000 folders; the time per version removed should not grow with the size.
// QV_BENCH_SMALL: 300 files and 300 / 3,000 versions in 30 folders.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "BenchRunSupport.h"
#include "DateUtils.h"

namespace {

const bool Small = std::getenv("QV_BENCH_SMALL") != nullptr;

void WriteAt(const std::string& Path, const char* Text, time_t T) {
  const int fd = open(Path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  if (fd < 0) std::abort();
  if (write(fd, Text, std::char_traits<char>::length(Text)) < 0) std::abort();
  const timespec t[2] = {{T, 0}, {T, 0}};
  futimens(fd, t);
  close(fd);
}

struct TBenchRoot : TBenchRunFolder {
  TBenchRoot() : TBenchRunFolder("qvbenchvers") {}
};

TBenchRoot& Root() {
  static TBenchRoot r;
  return r;
}

constexpr time_t OldTime = 1700000000, NewTime = 1700100000;

// Left: Files files in Folders folders, newer than the right's copies;
// right: the same names, older, each with Versions older versions beside it.
void MakePair(const std::string& Left, const std::string& Right, int Folders, int Files,
              int Versions) {
  std::error_code ec;
  std::filesystem::remove_all(Left, ec);
  std::filesystem::remove_all(Right, ec);
  mkdir(Left.c_str(), 0755);
  mkdir(Right.c_str(), 0755);
  for (int d = 0; d < Folders; ++d) {
    const std::string Sub = "/Ordner " + std::to_string(d);
    mkdir((Left + Sub).c_str(), 0755);
    mkdir((Right + Sub).c_str(), 0755);
    for (int f = d; f < Files; f += Folders) {
      const std::string Base = Sub + "/Datei " + std::to_string(f);
      WriteAt(Left + Base + ".txt", "new contents", NewTime);
      WriteAt(Right + Base + ".txt", "old", OldTime);
      for (int v = 1; v <= Versions; ++v)
        WriteAt(Right + Base + ".$" + std::to_string(v) + "$.txt", "older", OldTime - v * 1000);
    }
  }
}

std::unique_ptr<TBenchRun> Profile(const std::string& Left, const std::string& Right,
                                   bool Versioning, int Keep) {
  auto P = NewQuietBenchRun();
  P->Name = FromNative("BenchVersions " + std::to_string(getpid()));
  P->StoredLeftPath = P->RealLeftPath = FromNative(Left);
  P->StoredRightPath = P->RealRightPath = FromNative(Right);
  P->LeftToRight = true;
  P->RightToLeft = false;
  P->Subfolders = true;
  P->CaseSensitiveMode = true;
  P->HiddenFiles = P->HiddenFolders = true;
  P->UA_OverwriteNewer = P->UA_OverwriteLarger = true;
  P->ScanningThreads = 1;
  P->MultipleVersions = Versioning;
  P->MaxVersions = Keep;
  P->StartedAt = Now();
  return P;
}

double Ms(std::chrono::steady_clock::time_point From) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - From).count();
}

// One timed run that must replace every file; false (with the error set)
// when it did not.
bool TimedRun(const std::string& Left, const std::string& Right, bool Versioning, int Keep,
              int Files, double& Took, benchmark::State& State) {
  auto P = Profile(Left, Right, Versioning, Keep);
  const auto T = std::chrono::steady_clock::now();
  const bool Ok = P->Run(itNormal, true, false, false, false, 1);
  Took = Ms(T);
  if (!Ok || !P->SR || P->SR->FilesCopiedL2R != Files) {
    State.SkipWithError("the run did not replace every file");
    return false;
  }
  return true;
}

void BM_VersioningOverhead(benchmark::State& State) {
  const int Files = Small ? 300 : 20000, Folders = Files / 100;
  const std::string Left = Root().Root + "/left", Right = Root().Root + "/right";
  double With = 0, Without = 0;
  for (auto _ : State) {
    for (int Round = 0; Round < 4; ++Round) {
      const bool Versioning = Round % 2 == 0;
      State.PauseTiming();
      MakePair(Left, Right, Folders, Files, 0);
      sync();
      State.ResumeTiming();
      double Took = 0;
      if (!TimedRun(Left, Right, Versioning, 2, Files, Took, State)) return;
      if (Versioning) {
        if (!std::filesystem::exists(Right + "/Ordner 0/Datei 0.$1$.txt")) {
          State.SkipWithError("no version was kept");
          return;
        }
        With += Took;
      } else {
        Without += Took;
      }
    }
  }
  std::printf("files %d replaced: with versioning %.0f ms, without %.0f ms (A,B,A,B summed): "
              "ratio %.2f\n",
              Files, With, Without, With / Without);
  State.counters["with_ms"] = With / 2;
  State.counters["without_ms"] = Without / 2;
  State.counters["ratio"] = With / Without;
}

void BM_VersionCleanup(benchmark::State& State) {
  const int Folders = Small ? 30 : 1000;
  const int Sizes[2] = {Small ? 300 : 10000, Small ? 3000 : 100000};
  const std::string Left = Root().Root + "/cleanleft", Right = Root().Root + "/cleanright";
  double PerVersion[2] = {0, 0};
  for (auto _ : State) {
    for (int k = 0; k < 2; ++k) {
      // Three versions per file; the run keeps one, so each replacement
      // (which makes one more) removes three.
      const int Files = Sizes[k] / 3;
      State.PauseTiming();
      MakePair(Left, Right, Folders, Files, 3);
      sync();
      State.ResumeTiming();
      double Took = 0;
      if (!TimedRun(Left, Right, true, 1, Files, Took, State)) return;
      if (std::filesystem::exists(Right + "/Ordner 0/Datei 0.$2$.txt")) {
        State.SkipWithError("older versions were not removed");
        return;
      }
      PerVersion[k] = Took * 1000.0 / (3.0 * Files);
      std::printf("%d versions in %d folders: run %.0f ms, %.1f us per version removed\n",
                  3 * Files, Folders, Took, PerVersion[k]);
    }
  }
  std::printf("time per version at the larger size / at the smaller: %.2f\n",
              PerVersion[1] / PerVersion[0]);
  State.counters["us_per_version_small"] = PerVersion[0];
  State.counters["us_per_version_large"] = PerVersion[1];
  State.counters["growth"] = PerVersion[1] / PerVersion[0];
}

} // namespace

BENCHMARK(BM_VersioningOverhead)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_VersionCleanup)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

BENCHMARK_MAIN();
