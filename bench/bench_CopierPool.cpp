// The copier pool keeping its copiers busy: 20,000 files of 4 KiB in
// folders of 20 (500 files with QV_BENCH_SMALL) copied left to right once
// through one inline copier and once through a pool of 4 copier threads, by
// the per-item steps, the after-copy steps, the wait for all copiers and the
// flush that ends the pass, as the action pass drives them. Each is run once
// into a folder that never held files; the report shows both times, their
// ratio (pool_vs_one, the goal is at most 0.4) and the run thread's own CPU
// time in the pool run. Items per second are files copied.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "QVUtils.h"
#include "SyncFileCopy.h"
#include "SyncProfileRunClass.h"
#include "SyncResults.h"
#include "SysUtilsW.h"

namespace {

namespace fs = std::filesystem;

int FileCount() {
  return std::getenv("QV_BENCH_SMALL") ? 500 : 20000;
}

// Files per folder, as in a typical tree; the rows come folder by folder.
constexpr int FilesPerFolder = 20;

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
      const std::string Folder = "d" + std::to_string(I / FilesPerFolder);
      if (I % FilesPerFolder == 0) fs::create_directory(Left + "/" + Folder);
      Names.push_back(Folder + "/f" + std::to_string(I) + ".bin");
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

double RunThreadCPU = 0;

// Copies every file into a fresh right folder; the seconds it took.
double CopyAll(int Copiers, const std::string& Right) {
  TTree& T = Tree();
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
    const size_t Slash = N.find('/');
    E->SetNameW(UTF8Decode(N.substr(Slash + 1)));
    E->SetSubpath(u"\\" + UTF8Decode(N.substr(0, Slash)), u"\\" + UTF8Decode(N.substr(0, Slash)));
    E->SetLeftBasePathW(UTF8Decode(T.Left));
    E->SetRightBasePathW(UTF8Decode(Right));
    E->CopyMode = E->PlannedCopyMode = cmLeftToRight;
    E->LeftSize = 4096;
    E->LeftTime = 130000000000000000LL;
    E->SetExistsLeft(true);
    E->SetHasLeftData(true);
    Rows.push_back(E);
  }
  timespec C0{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &C0);
  const auto Start = std::chrono::steady_clock::now();
  for (TFileListEntry* E : Rows) {
    P.ThisRightPathAndSubPath = CleanPathDelims(UTF8Decode(Right) + E->GetRightSubPath());
    P.CentralProcessing(E);
    if (P.TheResultCode != ResultStillRunning)
      P.PerformStuffAfterCopying(P.TheL2RCopier, false, E, P.TheResultCode);
  }
  P.AttendAllCopiersDone(true, u"");
  // The end of the pass puts the new copies on disk, as a run does.
  if (!P.DurabilityBarrier.Flush()) return -1;
  const double Seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
  timespec C1{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &C1);
  RunThreadCPU = double(C1.tv_sec - C0.tv_sec) + double(C1.tv_nsec - C0.tv_nsec) * 1e-9;
  const int32_t Copied = P.SR->FilesCopiedL2R.load();
  P.FreeCopiers();
  for (TFileListEntry* E : Rows)
    delete E;
  if (Copied != int32_t(T.Names.size())) return -1;
  return Seconds;
}

void BM_PoolAgainstOneCopier(benchmark::State& State) {
  TTree& T = Tree();
  double One = 0, Pool = 0;
  for (auto _ : State) {
    // Each into a folder of its own that never held files: the file system
    // then allocates alike for both.
    One = CopyAll(1, T.Root + "/right1");
    Pool = CopyAll(4, T.Root + "/right4");
    State.counters["run_thread_cpu_s"] = RunThreadCPU;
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
