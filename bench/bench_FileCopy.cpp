// Copying through the copier (one inline copier, the run's default 1 MiB
// buffer): one file of 1 GiB and 10,000 files of 4 KiB (16 MiB and 200 files
// when QV_BENCH_SMALL is set), next to `cp` and `cp -a` over the same files
// in the same run. Bytes per second are file bytes copied. Every copy goes
// to a destination that does not exist yet (removed between iterations).
// BM_VerifyCost puts a plain copy of the large file, one read of that copy
// and a verified copy side by side in each round and reports verified /
// (copy + read) as "ratio".
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "SyncFileCopy.h"
#include "SyncProfileRunClass.h"
#include "SysUtilsW.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

bool Small() {
  return std::getenv("QV_BENCH_SMALL") != nullptr;
}

struct Files {
  std::string Root, Big, SmallDir;
  int64_t BigSize = 0;
  int SmallCount = 0;
  static constexpr int SmallSize = 4096;
  Files() {
    const char* Base = std::getenv("TMPDIR");
    std::string T = std::string(Base && *Base ? Base : "/tmp") + "/qvbenchcopyXXXXXX";
    if (!mkdtemp(T.data())) std::abort();
    Root = T;
    BigSize = Small() ? (16LL << 20) : (1LL << 30);
    SmallCount = Small() ? 200 : 10000;
    Big = Root + "/big.bin";
    SmallDir = Root + "/small";
    fs::create_directory(SmallDir);
    std::mt19937_64 Rng(1);
    std::vector<uint64_t> Block(1 << 17);
    const int Fd = ::open(Big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (int64_t Done = 0; Done < BigSize;) {
      for (uint64_t& V : Block)
        V = Rng();
      const int64_t N = std::min<int64_t>(int64_t(Block.size() * 8), BigSize - Done);
      if (::write(Fd, Block.data(), size_t(N)) != N) std::abort();
      Done += N;
    }
    ::close(Fd);
    for (int i = 0; i < SmallCount; ++i) {
      for (size_t k = 0; k < SmallSize / 8; ++k)
        Block[k] = Rng();
      const std::string P = SmallDir + "/f" + std::to_string(i) + ".dat";
      const int F = ::open(P.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (::write(F, Block.data(), SmallSize) != SmallSize) std::abort();
      ::close(F);
    }
  }
  ~Files() {
    std::error_code Ec;
    fs::remove_all(Root, Ec);
  }
};

Files& TheFiles() {
  static Files F;
  return F;
}

void Spawn(std::vector<std::string> Args, benchmark::State& State) {
  std::vector<char*> Argv;
  for (std::string& A : Args)
    Argv.push_back(A.data());
  Argv.push_back(nullptr);
  pid_t Pid = 0;
  if (posix_spawnp(&Pid, Argv[0], nullptr, nullptr, Argv.data(), environ) != 0) {
    State.SkipWithError("cp could not be started");
    return;
  }
  int Status = 0;
  waitpid(Pid, &Status, 0);
  if (!WIFEXITED(Status) || WEXITSTATUS(Status) != 0) State.SkipWithError("cp failed");
}

void DropTree(const std::string& P) {
  std::error_code Ec;
  fs::remove_all(P, Ec);
}

UnicodeString W(const std::string& S) {
  return FromNative(S);
}

int64_t CopyOne(TFileCopyClass& C, const std::string& S, const std::string& D,
                const std::string& DFolder, int64_t Size) {
  int32_t A = 0, B = 0, E = 0;
  return C.FileCopy(u"L->R", u"->", true, u"f", u"", u"", W(S), W(D), W(DFolder), u"", W(DFolder),
                    false, &A, &B, &E, Size, -1, -1, 0, 0, 0, 0, false, nullptr, nullptr, nullptr,
                    false, false, false, cmLeftToRight, true);
}

// Args: unbuffered, verified.
void BM_CopierLargeFile(benchmark::State& State) {
  Files& F = TheFiles();
  tSyncProfileRun P(u"Bench");
  P.RunningUnattended = true;
  P.BypassOSFileBuffering = State.range(0) != 0;
  P.VerifyAfterCopy = State.range(1) != 0;
  TFileCopyClass C(P.BuildCopySettings(), &P);
  const std::string D = F.Root + "/big.copy";
  for (auto _ : State) {
    State.PauseTiming();
    ::unlink(D.c_str());
    State.ResumeTiming();
    if (CopyOne(C, F.Big, D, F.Root, F.BigSize) != 0) State.SkipWithError("copy failed");
  }
  ::unlink(D.c_str());
  State.SetBytesProcessed(State.iterations() * F.BigSize);
}

bool ReadWhole(const std::string& Path) {
  const int Fd = ::open(Path.c_str(), O_RDONLY);
  if (Fd < 0) return false;
  std::vector<char> Buf(1 << 20);
  ssize_t N;
  while ((N = ::read(Fd, Buf.data(), Buf.size())) > 0)
    benchmark::DoNotOptimize(Buf.data());
  ::close(Fd);
  return N == 0;
}

// Side by side in each round, so that a busy machine slows all three alike.
void BM_VerifyCost(benchmark::State& State) {
  Files& F = TheFiles();
  tSyncProfileRun Plain(u"Bench"), Verified(u"Bench");
  Plain.RunningUnattended = Verified.RunningUnattended = true;
  Verified.VerifyAfterCopy = true;
  TFileCopyClass CP(Plain.BuildCopySettings(), &Plain);
  TFileCopyClass CV(Verified.BuildCopySettings(), &Verified);
  const std::string D = F.Root + "/big.cost";
  using Clock = std::chrono::steady_clock;
  double CopyS = 0, ReadS = 0, VerifiedS = 0;
  for (auto _ : State) {
    ::unlink(D.c_str());
    const auto T0 = Clock::now();
    if (CopyOne(CP, F.Big, D, F.Root, F.BigSize) != 0) State.SkipWithError("copy failed");
    const auto T1 = Clock::now();
    if (!ReadWhole(D)) State.SkipWithError("read failed");
    const auto T2 = Clock::now();
    ::unlink(D.c_str());
    const auto T3 = Clock::now();
    if (CopyOne(CV, F.Big, D, F.Root, F.BigSize) != 0) State.SkipWithError("verified copy failed");
    const auto T4 = Clock::now();
    CopyS += std::chrono::duration<double>(T1 - T0).count();
    ReadS += std::chrono::duration<double>(T2 - T1).count();
    VerifiedS += std::chrono::duration<double>(T4 - T3).count();
  }
  ::unlink(D.c_str());
  const double N = double(State.iterations());
  State.counters["copy_ms"] = CopyS / N * 1000;
  State.counters["read_ms"] = ReadS / N * 1000;
  State.counters["verified_ms"] = VerifiedS / N * 1000;
  State.counters["ratio"] = CopyS + ReadS > 0 ? VerifiedS / (CopyS + ReadS) : 0;
}

// With Arg 1 the copy is then fsync'ed (coreutils `sync FILE`): the
// durability the copier gives each file before it takes its name.
void BM_CpLargeFile(benchmark::State& State) {
  Files& F = TheFiles();
  const std::string D = F.Root + "/big.cp";
  for (auto _ : State) {
    State.PauseTiming();
    ::unlink(D.c_str());
    State.ResumeTiming();
    Spawn({"cp", F.Big, D}, State);
    if (State.range(0)) Spawn({"sync", D}, State);
  }
  ::unlink(D.c_str());
  State.SetBytesProcessed(State.iterations() * F.BigSize);
}

// With Arg 1 the run's one flush per file system follows (what the end of a
// pass does before it records the copies), next to `cp -a` + `sync`.
void BM_CopierSmallFiles(benchmark::State& State) {
  Files& F = TheFiles();
  tSyncProfileRun P(u"Bench");
  P.RunningUnattended = true;
  TFileCopyClass C(P.BuildCopySettings(), &P);
  const std::string D = F.Root + "/small.copy";
  for (auto _ : State) {
    State.PauseTiming();
    DropTree(D);
    fs::create_directory(D);
    State.ResumeTiming();
    for (int i = 0; i < F.SmallCount; ++i) {
      const std::string N = "/f" + std::to_string(i) + ".dat";
      if (CopyOne(C, F.SmallDir + N, D + N, D, F.SmallSize) != 0) {
        State.SkipWithError("copy failed");
        break;
      }
    }
    if (State.range(0) && !P.DurabilityBarrier.Flush()) State.SkipWithError("flush failed");
  }
  DropTree(D);
  State.SetBytesProcessed(State.iterations() * F.SmallCount * int64_t(F.SmallSize));
  State.SetItemsProcessed(State.iterations() * F.SmallCount);
}

// With Arg 1 every copied file is then fsync'ed (`sync` over the files).
void BM_CpASmallFiles(benchmark::State& State) {
  Files& F = TheFiles();
  const std::string D = F.Root + "/small.cp";
  std::vector<std::string> SyncArgs{"sync"};
  for (int i = 0; i < F.SmallCount; ++i)
    SyncArgs.push_back(D + "/f" + std::to_string(i) + ".dat");
  for (auto _ : State) {
    State.PauseTiming();
    DropTree(D);
    State.ResumeTiming();
    Spawn({"cp", "-a", F.SmallDir, D}, State);
    if (State.range(0)) Spawn(SyncArgs, State);
  }
  DropTree(D);
  State.SetBytesProcessed(State.iterations() * F.SmallCount * int64_t(F.SmallSize));
  State.SetItemsProcessed(State.iterations() * F.SmallCount);
}

BENCHMARK(BM_CpLargeFile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CopierLargeFile)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_VerifyCost)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CpASmallFiles)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CopierSmallFiles)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
