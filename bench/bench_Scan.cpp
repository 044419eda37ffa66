// The scan of two identical trees into the paired flat list, single-threaded:
// 100,000 files in 5,000 folders per side (about 2,000 files with
// QV_BENCH_SMALL; QV_BENCH_SCAN_FILES=10000, 100000 or 1000000 by hand;
// QV_BENCH_SCAN_ONE_FOLDER=1 puts them all into the base folder), next to
// find(1) over both trees in the same run. Counters: paired entries
// per second and the growth of the peak resident size per paired entry
// (entries, names and the tree and list that hold them), and from the
// counted heap: the growth of its peak per paired entry and the allocations
// per entry of the scan and flattening.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <filesystem>
#include <string>

#include "BenchHeapCount.h"
#include "BenchSupport.h"
#include "QVFolderTraverse.h"
#include "SyncProfilePrepClass.h"
#include "SyncTraverseThread.h"

namespace {

struct Trees {
  std::string Root, Left, Right;
  int Files = 0, Folders = 0;

  static int WantedFiles() {
    if (const char* n = std::getenv("QV_BENCH_SCAN_FILES")) return std::max(20, std::atoi(n));
    return std::getenv("QV_BENCH_SMALL") ? 2000 : 100000;
  }

  static bool OneFolder() {
    const char* v = std::getenv("QV_BENCH_SCAN_ONE_FOLDER");
    return v && std::string(v) == "1";
  }

  static void MakeFile(const std::string& File, int Size) {
    const timespec t[2] = {{1700000000, 0}, {1700000000, 0}};
    int fd = open(File.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0) std::abort();
    if (write(fd, "0123456789", size_t(Size)) < 0) std::abort();
    futimens(fd, t);
    close(fd);
  }

  // Top folders of 100 subfolders each, 20 files in every folder (or every
  // file in the base folder); the two sides get the same names, sizes and
  // times.
  void Make(const std::string& Side) {
    mkdir(Side.c_str(), 0755);
    if (Folders == 0) {
      for (int f = 0; f < Files; ++f)
        MakeFile(Side + "/Datei " + std::to_string(f) + ".txt", f % 10);
      return;
    }
    const int top = std::max(1, Folders / 100);
    int made = 0;
    for (int a = 0; a < top; ++a) {
      const std::string ta = Side + "/Projekt " + std::to_string(a);
      const int subs = a == top - 1 ? Folders - made - 1 : Folders / top - 1;
      std::vector<std::string> dirs{ta};
      for (int b = 0; b < subs; ++b)
        dirs.push_back(ta + "/Ordner_" + std::to_string(b));
      for (const std::string& d : dirs) {
        mkdir(d.c_str(), 0755);
        ++made;
        for (int f = 0; f < 20; ++f)
          MakeFile(d + "/Datei " + std::to_string(f) + ".txt", f % 10);
      }
    }
  }

  Trees() {
    Files = WantedFiles();
    Folders = OneFolder() ? 0 : std::max(1, Files / 20);
    const char* base = std::getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/qvbenchscanXXXXXX";
    if (!mkdtemp(t.data())) std::abort();
    Root = t;
    Left = Root + "/left";
    Right = Root + "/right";
    Make(Left);
    Make(Right);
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

// find(1) over both trees, started without a shell, output to /dev/null.
void BM_FindBothTrees(benchmark::State& State) {
  Trees& t = TheTrees();
  for (auto _ : State) {
    if (!RunFindPrintf({t.Left, t.Right})) {
      State.SkipWithError("find could not be started");
      break;
    }
  }
  State.SetItemsProcessed(int64_t(State.iterations()) * (t.Files + t.Folders));
}

} // namespace

namespace {

double CpuSeconds(const timeval& T) {
  return double(T.tv_sec) + double(T.tv_usec) / 1e6;
}

double Seconds(std::chrono::steady_clock::duration D) {
  return std::chrono::duration<double>(D).count();
}

// One scan of both trees into the flat list, as a run makes it. The run's
// objects are released outside the timing: that is the end of a run, not
// its scan.
void BM_ScanBothTrees(benchmark::State& State) {
  const bool Threaded = State.range(0) != 0;
  Trees& t = TheTrees();
  double bytesPerEntry = -1, heapPerEntry = -1, allocsPerEntry = -1, walk = 0, flatten = 0,
         release = 0;
  size_t paired = 0, entries = 0;
  rusage r0{}, r1{};
  getrusage(RUSAGE_SELF, &r0);
  for (auto _ : State) {
    const long before = PeakRSSKB();
    const QVHeapCount::TSpan Heap;
    auto P = std::make_unique<tSyncProfilePrep>(u"BenchScan");
    P->LeftToRight = true;
    P->Subfolders = true;
    P->CaseSensitiveMode = true;
    P->HiddenFiles = P->HiddenFolders = true;
    P->LeftTraverser = new tQVWindowsFolderTraverse();
    P->RightTraverser = new tQVWindowsFolderTraverse();
    P->ThisLeftPath = FromNative(t.Left);
    P->ThisRightPath = FromNative(t.Right);
    const auto t0 = std::chrono::steady_clock::now();
    if (Threaded) {
      // The main scanning thread with the default extra threads of local
      // sides, attended by this thread, as a run does it.
      P->RealLeftPath = P->ThisLeftPath;
      P->RealRightPath = P->ThisRightPath;
      P->LeftAW = t.Left;
      P->RightAW = t.Right;
      P->ScanningThreads = 0;
      threadvarScanThreadKind = 1;
      auto* T =
          TQVThread::Create<TTraverseThread>(P.get(), P->LeftTraverser, P->RightTraverser, false);
      TTraverseJob J;
      J.ThreadThisLeftPath = P->ThisLeftPath;
      J.ThreadThisRightPath = P->ThisRightPath;
      J.Recursive = true;
      J.TheFileTree = &P->FileTree;
      J.ThisScanLeft = J.ThisScanRight = J.FLeftParentExists = J.FRightParentExists = true;
      T->StartTraversing(J);
      P->AttendThread(T, 250);
    } else {
      // One scanning thread: no sub-tree is handed to extra threads.
      P->ScanningThreads = 1;
      P->TraverseTree(P->ThisLeftPath, P->ThisRightPath, P->FileTree, nullptr, P->LeftTraverser,
                      P->RightTraverser, t.Left, t.Right, true, true, true, true, u"", u"", u"", 0,
                      true, false, false, false, nullptr, false, false, false, false);
    }
    const auto t1 = std::chrono::steady_clock::now();
    P->CopyFileTreeToFlatList(P->FileTree, true, true);
    const auto t2 = std::chrono::steady_clock::now();
    const int64_t heapGrowth = Heap.PeakGrowth(), allocations = Heap.Allocations();
    walk += Seconds(t1 - t0);
    flatten += Seconds(t2 - t1);
    State.PauseTiming();
    size_t n = 0, listHash = 0;
    std::hash<std::string> h;
    for (const TFileListEntry* e : *P->FileList) {
      if (e->GetExistsLeft() && e->GetExistsRight()) ++n;
      // The paired list in order, with its actions.
      listHash = listHash * 1000003u ^
                 h(Native(e->GetLeftSubPath() + u"/" + e->GetName(false)) + char(e->CopyMode) +
                   char('0' + e->GetExistsLeft() + 2 * e->GetExistsRight()));
    }
    static size_t SingleHash = 0;
    if (!Threaded) SingleHash = listHash;
    const bool differs = Threaded && SingleHash && listHash != SingleHash;
    if (bytesPerEntry < 0 && n) bytesPerEntry = double(PeakRSSKB() - before) * 1024.0 / double(n);
    if (n) {
      heapPerEntry = double(heapGrowth) / double(n);
      allocsPerEntry = double(allocations) / double(n);
    }
    paired += n;
    entries = P->FileList->size();
    const auto t3 = std::chrono::steady_clock::now();
    P.reset();
    release += Seconds(std::chrono::steady_clock::now() - t3);
    State.ResumeTiming();
    if (differs) {
      State.SkipWithError("the threaded scan's list differs from the single-threaded one");
      break;
    }
  }
  getrusage(RUSAGE_SELF, &r1);
  if (entries != size_t(t.Files + t.Folders))
    State.SkipWithError("the flat list does not hold every file and folder");
  const double n = double(State.iterations());
  State.SetItemsProcessed(int64_t(paired));
  State.counters["paired_entries"] = double(entries);
  State.counters["walk_ms"] = walk * 1000 / n;
  State.counters["flatten_ms"] = flatten * 1000 / n;
  State.counters["release_ms"] = release * 1000 / n;
  // CPU time of scan and release together.
  State.counters["user_ms"] = (CpuSeconds(r1.ru_utime) - CpuSeconds(r0.ru_utime)) * 1000 / n;
  State.counters["sys_ms"] = (CpuSeconds(r1.ru_stime) - CpuSeconds(r0.ru_stime)) * 1000 / n;
  State.counters["peak_rss_bytes_per_entry"] = bytesPerEntry;
  State.counters["heap_peak_bytes_per_entry"] = heapPerEntry;
  State.counters["allocs_per_entry"] = allocsPerEntry;
}

} // namespace

// The scan first: its peak-memory figure is taken before find's runs.
// Arg 0: one scanning thread; 1: the default threads of local sides.
BENCHMARK(BM_ScanBothTrees)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK(BM_FindBothTrees)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

BENCHMARK_MAIN();
