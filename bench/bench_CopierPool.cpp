// The copier pool keeping its copiers busy: 20,000 files of 4 KiB (500 with
// QV_BENCH_SMALL) copied left to right once through one inline copier and
// once through a pool of 4 copier threads, by the per-item steps, the
// after-copy steps and the wait for all copiers, as the action pass drives
// them. Each is run once; the report shows both times and their ratio
// (pool_vs_one, the goal is at most 0.4). Items per second are files copied.
#include <sys/stat.h>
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
#include "SyncResults.h"
#include "SysUtilsW.h"

namespace {

namespace fs = std::filesystem;

int FileCount() {
  return std::getenv("QV_BENCH_SMALL") ? 500 : 20000;
}

struct TTree {
  std::string Root, Left;
  std::vector<std::string> Names;
  TTree() {
    const char* Base = std::getenv("TMPDIR");
    std::string T = std::string(Base && *Base ? Base : "/tmp") + "/qvbenchpoolXXXXXX";
    if (!mkdtemp(T.data())) std::abort();
    Root = T;
    Left = Root + "/left";
    fs::create_directory(Left);
    std::mt19937_64 Rng(3);
    std::string Data(4096, '\0');
    for (int I = 0; I < FileCount(); ++I) {
      for (char& C : Data)
        C = char(Rng());
      Names.push_back("f" + std::to_string(I) + ".bin");
      FILE* F = std::fopen((Left + "/" + Names.back()).c_str(), "wb");
      if (!F || std::fwrite(Data.data(), 1, Data.size(), F) != Data.size()) std::abort();
      std::fclose(F);
    }
  }
  ~TTree() {
    std::error_code E;
    fs::remove_all(Root, E);
  }
};

TTree& Tree() {
  static TTree T;
  return T;
}

// Copies every file into a fresh right folder; the seconds it took.
double CopyAll(int Copiers, const std::string& Right) {
  TTree& T = Tree();
  fs::remove_all(Right);
  fs::create_directory(Right);
  tSyncProfileRun P(u"BenchPool");
  P.RunningUnattended = true;
  P.SR = std::make_unique<tSyncResults>(P.IgnoreDeletionErrors);
  P.errorlist = std::make_unique<TThreadsafeStringList>();
  P.permerrorlist = std::make_unique<TThreadsafeStringList>();
  P.MemoLines = std::make_unique<TStringList>();
  P.UsingThreads = Copiers > 1;
  P.MaxParallelCopiers = Copiers;
  P.InitProblemHandling();
  std::vector<TFileListEntry*> Rows;
  for (const std::string& N : T.Names) {
    TFileListEntry* E = NewFileListEntry();
    E->SetNameW(UTF8Decode(N));
    E->SetLeftBasePathW(UTF8Decode(T.Left));
    E->SetRightBasePathW(UTF8Decode(Right));
    E->CopyMode = E->PlannedCopyMode = cmLeftToRight;
    E->LeftSize = 4096;
    E->LeftTime = 130000000000000000LL;
    E->SetExistsLeft(true);
    E->SetHasLeftData(true);
    Rows.push_back(E);
  }
  const auto Start = std::chrono::steady_clock::now();
  P.ThisRightPathAndSubPath = UTF8Decode(Right);
  for (TFileListEntry* E : Rows) {
    P.CentralProcessing(E);
    if (P.TheResultCode != ResultStillRunning)
      P.PerformStuffAfterCopying(P.TheL2RCopier, false, E, P.TheResultCode);
  }
  P.AttendAllCopiersDone(true, u"");
  const double Seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
  const int32_t Copied = P.SR->FilesCopiedL2R.load();
  P.FreeCopiers();
  for (TFileListEntry* E : Rows)
    delete E;
  if (Copied != int32_t(T.Names.size())) return -1;
  return Seconds;
}

void BM_PoolAgainstOneCopier(benchmark::State& State) {
  TTree& T = Tree();
  const std::string Right = T.Root + "/right";
  double One = 0, Pool = 0;
  for (auto _ : State) {
    One = CopyAll(1, Right);
    Pool = CopyAll(4, Right);
    State.SetIterationTime(One + Pool);
  }
  if (One <= 0 || Pool <= 0) {
    State.SkipWithError("not every file was copied");
    return;
  }
  State.counters["one_copier_s"] = One;
  State.counters["four_copiers_s"] = Pool;
  State.counters["pool_vs_one"] = Pool / One;
  State.SetItemsProcessed(int64_t(T.Names.size()) * 2);
}
BENCHMARK(BM_PoolAgainstOneCopier)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
