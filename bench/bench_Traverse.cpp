// Listing a local tree through the local traverser into comparison rows:
// 100,000 files in 5,000 folders (2,000 in 100 when QV_BENCH_SMALL is set),
// from one thread and from four (one traverser each over disjoint folders),
// next to `find -printf '%s %T@ %p\n'` over the same tree in the same run.
// Counters: entries per second, heap bytes per row (sizeof + HeapBytes) and
// the growth of the peak resident size per row during the first listing.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "QVFolderTraverse.h"

namespace {

struct Tree {
  std::string Root;
  int Folders = 0;
  int FilesPerFolder = 0;
  Tree() {
    const bool small = std::getenv("QV_BENCH_SMALL") != nullptr;
    Folders = small ? 100 : 5000;
    FilesPerFolder = 20;
    const char* base = std::getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/qvbenchtravXXXXXX";
    if (!mkdtemp(t.data())) std::abort();
    Root = t;
    for (int d = 0; d < Folders; ++d) {
      std::string dir = Root + "/folder " + std::to_string(d);
      mkdir(dir.c_str(), 0755);
      for (int f = 0; f < FilesPerFolder; ++f) {
        std::string file = dir + "/file_" + std::to_string(f) + ".dat";
        int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        if (fd >= 0) {
          if (write(fd, "data", static_cast<size_t>(f % 5)) < 0) std::abort();
          close(fd);
        }
      }
    }
  }
  ~Tree() {
    std::error_code ec;
    std::filesystem::remove_all(Root, ec);
  }
};

Tree& TheTree() {
  static Tree t;
  return t;
}

// Lists the folders Root/"folder <i>" for i = First, First + Step, ... and the
// root itself when First is 0, into rows.
void ListInto(const std::string& Root, int Folders, int First, int Step,
              std::vector<PFileListEntry>& Rows) {
  tQVWindowsFolderTraverse T;
  std::vector<UnicodeString> todo;
  for (int d = First; d < Folders; d += Step)
    todo.push_back(UTF8Decode(Root + "/folder " + std::to_string(d)));
  while (!todo.empty()) {
    UnicodeString dir = std::move(todo.back());
    todo.pop_back();
    PDirType F = nullptr;
    int64_t r = T.FindFirst(dir + u"/*", faAnyFile, F, {});
    if (r != 0) continue;
    for (; r == 0; r = T.FindNext(F)) {
      if (F->Name == u"." || F->Name == u"..") continue;
      if (F->Attr & FILE_ATTRIBUTE_DIRECTORY) {
        todo.push_back(dir + u"/" + F->Name);
        continue;
      }
      PFileListEntry e = NewFileListEntry();
      e->SetNameW(F->Name);
      e->LeftSize = F->Size;
      e->LeftTime = F->Time;
      e->LeftAttributes = F->Attr;
      Rows.push_back(e);
    }
    T.FindClose(F);
  }
}

void FreeRows(std::vector<PFileListEntry>& Rows) {
  for (PFileListEntry e : Rows)
    delete DisposeFileListEntry(e);
  Rows.clear();
}

double BytesPerRow(const std::vector<PFileListEntry>& Rows) {
  size_t total = 0;
  for (PFileListEntry e : Rows)
    total += sizeof(TFileListEntry) + e->HeapBytes();
  return Rows.empty() ? 0 : static_cast<double>(total) / static_cast<double>(Rows.size());
}

void BM_TraverseSingle(benchmark::State& State) {
  Tree& t = TheTree();
  std::vector<PFileListEntry> rows;
  rows.reserve(static_cast<size_t>(t.Folders * t.FilesPerFolder));
  double rssPerRow = -1, bytesPerRow = 0;
  size_t total = 0;
  for (auto _ : State) {
    long before = PeakRSSKB();
    ListInto(t.Root, t.Folders, 0, 1, rows);
    if (rssPerRow < 0)
      rssPerRow =
          static_cast<double>(PeakRSSKB() - before) * 1024.0 / static_cast<double>(rows.size());
    total += rows.size();
    State.PauseTiming();
    bytesPerRow = BytesPerRow(rows);
    FreeRows(rows);
    State.ResumeTiming();
  }
  State.SetItemsProcessed(static_cast<int64_t>(total));
  State.counters["heap_bytes_per_entry"] = bytesPerRow;
  State.counters["peak_rss_bytes_per_entry"] = rssPerRow;
}
BENCHMARK(BM_TraverseSingle)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_TraverseFourThreads(benchmark::State& State) {
  Tree& t = TheTree();
  size_t total = 0;
  for (auto _ : State) {
    std::vector<std::vector<PFileListEntry>> rows(4);
    std::vector<std::thread> th;
    for (int i = 0; i < 4; ++i)
      th.emplace_back([&, i] { ListInto(t.Root, t.Folders, i, 4, rows[static_cast<size_t>(i)]); });
    for (auto& x : th)
      x.join();
    State.PauseTiming();
    for (auto& r : rows) {
      total += r.size();
      FreeRows(r);
    }
    State.ResumeTiming();
  }
  State.SetItemsProcessed(static_cast<int64_t>(total));
}
BENCHMARK(BM_TraverseFourThreads)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The same tree through find(1), started without a shell, output to /dev/null.
void BM_FindPrintf(benchmark::State& State) {
  Tree& t = TheTree();
  for (auto _ : State) {
    if (!RunFindPrintf({t.Root})) {
      State.SkipWithError("find could not be started");
      break;
    }
  }
  State.SetItemsProcessed(static_cast<int64_t>(State.iterations()) * t.Folders *
                          (t.FilesPerFolder + 1));
}
BENCHMARK(BM_FindPrintf)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
