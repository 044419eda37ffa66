// The whole preparation (BuildFileList) of two trees of 100,000 files in
// 5,000 folders, 1% of the files changed on the left (about 2,000 files with
// QV_BENCH_SMALL; QV_BENCH_SCAN_FILES by hand), next to the scan of the same
// trees alone (walk and flat list on the calling thread).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "QVFolderTraverse.h"
#include "SyncProfilePrepClass.h"

namespace {

struct Trees {
  std::string Root, Left, Right;
  int Files = 0, Folders = 0;

  void Make(const std::string& Side, bool Changed) {
    mkdir(Side.c_str(), 0755);
    const timespec t[2] = {{1700000000, 0}, {1700000000, 0}};
    const timespec later[2] = {{1700000100, 0}, {1700000100, 0}};
    int n = 0;
    for (int d = 0; d < Folders; ++d) {
      const std::string dir = Side + "/Projekt " + std::to_string(d / 100) +
                              (d % 100 ? "/Ordner_" + std::to_string(d % 100) : "");
      mkdir(dir.c_str(), 0755);
      for (int f = 0; f < 20; ++f, ++n) {
        const std::string file = dir + "/Datei " + std::to_string(f) + ".txt";
        const int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        if (fd < 0) std::abort();
        const bool Differs = Changed && n % 100 == 0; // 1% of the files
        if (write(fd, "0123456789", size_t(f % 10 + (Differs ? 1 : 0))) < 0) std::abort();
        futimens(fd, Differs ? later : t);
        close(fd);
      }
    }
  }

  Trees() {
    const char* n = std::getenv("QV_BENCH_SCAN_FILES");
    Files = n ? std::max(20, std::atoi(n)) : std::getenv("QV_BENCH_SMALL") ? 2000 : 100000;
    Folders = std::max(1, Files / 20);
    const char* base = std::getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/qvbenchprepXXXXXX";
    if (!mkdtemp(t.data())) std::abort();
    Root = t;
    Left = Root + "/left";
    Right = Root + "/right";
    Make(Left, true);
    Make(Right, false);
  }
  ~Trees() {
    std::error_code ec;
    std::filesystem::remove_all(Root, ec);
  }
};

Trees& TheTrees() {
  static Trees t;
  return t;
}

std::unique_ptr<tSyncProfilePrep> Profile(const Trees& t) {
  auto P = std::make_unique<tSyncProfilePrep>(u"BenchPrepare");
  P->LeftToRight = true;
  P->Subfolders = true;
  P->CaseSensitiveMode = true;
  P->HiddenFiles = P->HiddenFolders = true;
  P->NoReporting = true;
  P->RunningUnattended = true;
  P->ScanningThreads = 1;
  P->StoredLeftPath = P->RealLeftPath = FromNative(t.Left);
  P->StoredRightPath = P->RealRightPath = FromNative(t.Right);
  return P;
}

// The walk and the flat list alone.
void BM_ScanAlone(benchmark::State& State) {
  Trees& t = TheTrees();
  size_t entries = 0;
  for (auto _ : State) {
    auto P = Profile(t);
    P->LeftTraverser = new tQVWindowsFolderTraverse();
    P->RightTraverser = new tQVWindowsFolderTraverse();
    P->ThisLeftPath = P->RealLeftPath;
    P->ThisRightPath = P->RealRightPath;
    P->TraverseTree(P->ThisLeftPath, P->ThisRightPath, P->FileTree, nullptr, P->LeftTraverser,
                    P->RightTraverser, t.Left, t.Right, true, true, true, true, u"", u"", u"", 0,
                    true, false, false, false, nullptr, false, true, false, true);
    P->CopyFileTreeToFlatList(P->FileTree, true, true);
    entries = P->FileList->size();
    State.PauseTiming();
    P.reset();
    State.ResumeTiming();
  }
  State.counters["entries"] = double(entries);
}

// BuildFileList as the run engine calls it: set-up, checks, scan with every
// decision, clean-up.
void BM_BuildFileList(benchmark::State& State) {
  Trees& t = TheTrees();
  size_t entries = 0;
  for (auto _ : State) {
    auto P = Profile(t);
    if (!P->BuildFileList(true, true, 0, true, true)) {
      State.SkipWithError("BuildFileList failed");
      break;
    }
    entries = P->FileList->size();
    State.PauseTiming();
    P.reset();
    State.ResumeTiming();
  }
  State.counters["entries"] = double(entries);
}

} // namespace

BENCHMARK(BM_ScanAlone)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_BuildFileList)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

BENCHMARK_MAIN();
