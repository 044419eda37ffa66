// The real-time monitor's watches: a tree of 100,000 folders (2,000 when
// QV_BENCH_SMALL is set) watched as a whole, or refused with a message that
// names the number of watches needed when the system's limit
// (fs.inotify.max_user_watches) is lower; and the CPU the monitor thread
// uses while nothing changes (it must stay below 1 % of one core).
// Counters: folders, watches, the limit, seconds to set the watches up,
// and the idle CPU in percent.
#include <sys/resource.h>
#include <sys/stat.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "DirectoryWatch.h"
#include "SyncCheckNetworkThread.h"

namespace {

int FolderCount() {
  return std::getenv("QV_BENCH_SMALL") ? 2000 : 100000;
}

// 100 top folders, the rest spread below them one level deeper.
struct TFolderTree {
  std::string Root;
  explicit TFolderTree(int N) {
    char T[] = "/tmp/qvbench-watch-XXXXXX";
    Root = mkdtemp(T);
    const int Top = 100;
    for (int t = 0; t < Top; ++t)
      mkdir((Root + "/t" + std::to_string(t)).c_str(), 0755);
    for (int i = 0; i < N - Top - 1; ++i)
      mkdir((Root + "/t" + std::to_string(i % Top) + "/f" + std::to_string(i)).c_str(), 0755);
  }
  ~TFolderTree() {
    std::error_code Ec;
    std::filesystem::remove_all(Root, Ec);
  }
};

// Arg: the folders of the tree (the small size for the tests).
void BM_WatchWholeTree(benchmark::State& State) {
  const int N = std::getenv("QV_BENCH_SMALL") ? FolderCount() : int(State.range(0));
  TFolderTree Tree(N);
  const long Limit = TDirectoryWatch::MaxUserWatches();
  size_t Watches = 0;
  double Secs = 0;
  for (auto _ : State) {
    const auto T0 = std::chrono::steady_clock::now();
    TDirectoryWatch W(Tree.Root, true);
    const bool Ok = W.Start();
    Secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - T0).count();
    Watches = W.WatchCount();
    if (!Ok) {
      // Refused: that is right only for a tree above the limit, and the
      // message must name what is needed.
      const bool Clear =
          Limit > 0 && N > Limit && W.Reason().find(std::to_string(N)) != std::string::npos;
      State.SetLabel(W.Reason());
      if (!Clear) State.SkipWithError(("watch failed: " + W.Reason()).c_str());
      break;
    }
    if (Watches != size_t(N)) State.SkipWithError("not every folder is watched");
  }
  State.counters["folders"] = N;
  State.counters["watches"] = double(Watches);
  State.counters["max_user_watches"] = double(Limit);
  State.counters["setup_s"] = Secs;
  // 10,000 folders are watched within a second.
  if (!std::getenv("QV_BENCH_SMALL") && N <= 10000 && Secs > 1.0)
    State.SkipWithError("setting up the watches took more than 1 s");
}
BENCHMARK(BM_WatchWholeTree)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

double ProcessCpuSeconds() {
  rusage U{};
  getrusage(RUSAGE_SELF, &U);
  return double(U.ru_utime.tv_sec + U.ru_stime.tv_sec) +
         double(U.ru_utime.tv_usec + U.ru_stime.tv_usec) / 1e6;
}

void BM_MonitorIdleCpu(benchmark::State& State) {
  const int N = std::min(FolderCount(), 20000);
  TFolderTree Tree(N);
  double Percent = 0;
  for (auto _ : State) {
    TCheckNetworkThread M;
    TCheckNetworkThread::TParameters P;
    P.ProfileName = UTF8Decode("bench");
    P.Path1 = FromNative(Tree.Root);
    if (!M.Start(P)) {
      State.SkipWithError("the monitor could not watch the tree");
      break;
    }
    const double C0 = ProcessCpuSeconds();
    const auto T0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(std::getenv("QV_BENCH_SMALL") ? 2 : 10));
    const double Wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - T0).count();
    Percent = 100.0 * (ProcessCpuSeconds() - C0) / Wall;
    M.Terminate();
  }
  State.counters["folders"] = N;
  State.counters["idle_cpu_percent"] = Percent;
  // The goal holds at the full size; the small size of the test runs (also
  // under the sanitizers' own threads) only reports the figure.
  if (!std::getenv("QV_BENCH_SMALL") && Percent >= 1.0)
    State.SkipWithError("the idle monitor uses 1 % of a core or more");
}
BENCHMARK(BM_MonitorIdleCpu)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
