// Content comparison (the entry decision's byte-by-byte comparison through
// DoBinaryFileCompare) of two identical files of 1 GiB (16 MiB when
// QV_BENCH_SMALL is set), next to `cmp` over the same files in the same run.
// Bytes per second are bytes of one file compared; the files are read from
// the page cache after the first round of either.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "SyncProfilePrepClass.h"

extern char** environ;

namespace {

struct TwoFiles {
  std::string Root, A, B;
  int64_t Size = 0;
  TwoFiles() {
    const char* Base = std::getenv("TMPDIR");
    std::string T = std::string(Base && *Base ? Base : "/tmp") + "/qvbenchcmpXXXXXX";
    if (!mkdtemp(T.data())) std::abort();
    Root = T;
    Size = std::getenv("QV_BENCH_SMALL") ? (16LL << 20) : (1LL << 30);
    A = Root + "/a.bin";
    B = Root + "/b.bin";
    std::mt19937_64 Rng(7);
    std::vector<uint64_t> Block(1 << 17);
    const int Fa = ::open(A.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int Fb = ::open(B.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (int64_t Done = 0; Done < Size;) {
      for (uint64_t& V : Block)
        V = Rng();
      const int64_t N = std::min<int64_t>(int64_t(Block.size() * 8), Size - Done);
      if (::write(Fa, Block.data(), size_t(N)) != N || ::write(Fb, Block.data(), size_t(N)) != N)
        std::abort();
      Done += N;
    }
    ::close(Fa);
    ::close(Fb);
  }
  ~TwoFiles() {
    std::error_code Ec;
    std::filesystem::remove_all(Root, Ec);
  }
};

TwoFiles& Files() {
  static TwoFiles F;
  return F;
}

void BM_DoBinaryFileCompare(benchmark::State& State) {
  TwoFiles& F = Files();
  tSyncProfilePrep P;
  P.LeftToRight = true;
  for (auto _ : State) {
    const int64_t R =
        P.DoBinaryFileCompare(FromNative(F.A), FromNative(F.B), true, false, nullptr,
                              &tSyncProfilePrep::BinaryCompareProgress, &P, nullptr, nullptr,
                              nullptr, TMD5(), TMD5(), F.Size, F.Size, false, false);
    if (R != 0) State.SkipWithError("the files did not compare identical");
  }
  State.SetBytesProcessed(State.iterations() * F.Size);
}

void BM_Cmp(benchmark::State& State) {
  TwoFiles& F = Files();
  for (auto _ : State) {
    std::vector<std::string> Args{"cmp", F.A, F.B};
    std::vector<char*> Argv;
    for (std::string& A : Args)
      Argv.push_back(A.data());
    Argv.push_back(nullptr);
    pid_t Pid = 0;
    if (posix_spawnp(&Pid, "cmp", nullptr, nullptr, Argv.data(), environ) != 0) {
      State.SkipWithError("cmp could not be started");
      break;
    }
    int Status = 0;
    waitpid(Pid, &Status, 0);
    if (!WIFEXITED(Status) || WEXITSTATUS(Status) != 0) State.SkipWithError("cmp failed");
  }
  State.SetBytesProcessed(State.iterations() * F.Size);
}

} // namespace

// Taking turns, so that a drift of the machine's speed falls on both.
BENCHMARK(BM_Cmp)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DoBinaryFileCompare)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Cmp)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DoBinaryFileCompare)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
