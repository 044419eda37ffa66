// The zip wrapper next to Info-ZIP's zip in the same run: 1 GiB of mixed
// files (random data, text, runs of zeros; 32 MiB with QV_BENCH_SMALL)
// compressed at the normal level against `zip -6 -r`, and 10,000 small files
// (500) queued into one package and written at its end against `zip -r`.
// x_zip is the wrapper's time over zip's; the full sizes fail above 1.2.
// The short package case keeps the best of three tries of each, so that
// one slow moment of a busy machine does not decide the ratio.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "SyncZIPPackages.h"
#include "SysUtilsW.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

bool Small() {
  return std::getenv("QV_BENCH_SMALL") != nullptr;
}

void WriteFile(const std::string& P, const std::string& Data) {
  const int Fd = ::open(P.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (Fd < 0 || ::write(Fd, Data.data(), Data.size()) != ssize_t(Data.size())) std::abort();
  ::close(Fd);
}

struct Trees {
  std::string Root, Mixed, SmallDir;
  std::vector<std::string> MixedFiles, SmallFiles;
  Trees() {
    const char* Base = std::getenv("TMPDIR");
    std::string T = std::string(Base && *Base ? Base : "/tmp") + "/qvbenchzipXXXXXX";
    if (!mkdtemp(T.data())) std::abort();
    Root = T;
    Mixed = Root + "/mixed";
    SmallDir = Root + "/small";
    fs::create_directories(Mixed);
    fs::create_directories(SmallDir);
    std::mt19937_64 Rng(7);
    const int64_t Total = Small() ? (32LL << 20) : (1LL << 30);
    const char* Words[] = {"alpha ",  "beta ", "gamma ",      "delta ", "Datei ",
                           "Ordner ", "42 ",   "2026-12-17 ", "\n"};
    int N = 0;
    for (int64_t Done = 0; Done < Total; ++N) {
      const int Kind = N % 3;
      const size_t Size =
          size_t(std::min<int64_t>(Kind == 0 ? (8 << 20) : (1 << 20), Total - Done));
      std::string Data(Size, '\0');
      if (Kind == 0) {
        for (size_t I = 0; I + 8 <= Size; I += 8) {
          const uint64_t V = Rng();
          memcpy(&Data[I], &V, 8);
        }
      } else if (Kind == 1) {
        Data.clear();
        while (Data.size() < Size)
          Data += Words[Rng() % 9];
        Data.resize(Size);
      } else {
        for (size_t I = 0; I < Size; I += 4096)
          Data[I] = char(Rng());
      }
      const std::string P = Mixed + "/m" + std::to_string(N) + ".dat";
      WriteFile(P, Data);
      MixedFiles.push_back(P);
      Done += int64_t(Size);
    }
    const int Count = Small() ? 500 : 10000;
    for (int I = 0; I < Count; ++I) {
      std::string Data;
      const size_t Size = 1000 + Rng() % 3000;
      while (Data.size() < Size)
        Data += Words[Rng() % 9];
      const std::string Dir = SmallDir + "/d" + std::to_string(I / 100);
      if (I % 100 == 0) fs::create_directories(Dir);
      const std::string P = Dir + "/f" + std::to_string(I) + ".txt";
      WriteFile(P, Data);
      SmallFiles.push_back(P);
    }
  }
  ~Trees() {
    std::error_code Ec;
    fs::remove_all(Root, Ec);
  }
};

Trees& TheTrees() {
  static Trees T;
  return T;
}

// zip's best time of each set-up.
double ZipSeconds[2] = {0, 0};

int Tries(bool Mixed) {
  return Mixed || Small() ? 1 : 3;
}

double Best(double Sofar, std::chrono::steady_clock::duration D) {
  const double S = std::chrono::duration<double>(D).count();
  return Sofar == 0 || S < Sofar ? S : Sofar;
}

void BM_InfoZip(benchmark::State& State) {
  Trees& T = TheTrees();
  const bool Mixed = State.range(0) == 0;
  const std::string Out = T.Root + "/infozip.zip";
  double Secs = 0;
  for (auto _ : State) {
    for (int Try = 0; Try < Tries(Mixed); ++Try) {
      fs::remove(Out);
      const auto A = std::chrono::steady_clock::now();
      if (!RunInfoZipIn(Mixed ? T.Mixed : T.SmallDir, Out, Mixed))
        State.SkipWithError("zip failed");
      Secs = Best(Secs, std::chrono::steady_clock::now() - A);
    }
  }
  ZipSeconds[State.range(0)] = Secs;
  State.counters["archive_bytes"] = double(fs::file_size(Out));
  fs::remove(Out);
}

void BM_Wrapper(benchmark::State& State) {
  Trees& T = TheTrees();
  const bool Mixed = State.range(0) == 0;
  const std::string Out = T.Root + "/wrapper.zip";
  const std::vector<std::string>& Files = Mixed ? T.MixedFiles : T.SmallFiles;
  const std::string& Base = Mixed ? T.Mixed : T.SmallDir;
  double Secs = 0;
  for (auto _ : State) {
    for (int Try = 0; Try < Tries(Mixed); ++Try) {
      fs::remove(Out);
      const auto A = std::chrono::steady_clock::now();
      TdmZIPPackages Z;
      if (!Z.OpenArchive(FromNative(Out), u"", caPkzipClassic)) State.SkipWithError("open failed");
      Z.BeginUpdate();
      for (const std::string& F : Files)
        if (!Z.AddFile(FromNative(F), FromNative(F.substr(Base.size() + 1)), false, false, true,
                       nullptr, 0, -1, 0, 0, nullptr, true, false, 0))
          State.SkipWithError("add failed");
      Z.EndUpdate();
      Z.CloseArchive(true, true);
      Secs = Best(Secs, std::chrono::steady_clock::now() - A);
    }
  }
  const double Ratio = ZipSeconds[State.range(0)] > 0 ? Secs / ZipSeconds[State.range(0)] : 0;
  State.counters["x_zip"] = Ratio;
  State.counters["archive_bytes"] = double(fs::file_size(Out));
  fs::remove(Out);
  if (!Small() && Ratio > 1.2) State.SkipWithError("more than 1.2 times zip");
}

// zip first, so that the wrapper's run can state its ratio.
BENCHMARK(BM_InfoZip)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Wrapper)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
