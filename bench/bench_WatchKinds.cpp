// Whether a watch of the whole file system (fanotify, root only) would serve
// the real-time monitor better than its inotify watch per folder: the same
// tree of 1,000 folders (100 with QV_BENCH_SMALL), the same 100,000 new
// files (1,000), and for each kind the time to set the watch up (for
// fanotify: the mark and the handles of the tree's folders, which its
// events name), the time until every file's arrival has been read, the
// reader's CPU time, and the events of other processes on the same file
// system that a fanotify reader must read and throw away. Without root, or
// where the kernel refuses the mark, the fanotify case says so in its label
// and reports nothing.
#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

#include "DirectoryWatch.h"

namespace {

bool Small() {
  return std::getenv("QV_BENCH_SMALL") != nullptr;
}

struct TTree {
  std::string Root;
  int Folders = Small() ? 100 : 1000, Files = Small() ? 1000 : 100000;
  TTree() {
    const char* Base = std::getenv("TMPDIR");
    std::string T = std::string(Base && *Base ? Base : "/tmp") + "/qvbench-kinds-XXXXXX";
    if (!mkdtemp(T.data())) std::abort();
    Root = T;
    for (int d = 0; d < Folders; ++d)
      mkdir(Folder(d).c_str(), 0755);
  }
  ~TTree() {
    std::error_code Ec;
    std::filesystem::remove_all(Root, Ec);
  }
  std::string Folder(int d) const { return Root + "/d" + std::to_string(d); }
};

double ThreadCpuSeconds() {
  rusage U{};
  getrusage(RUSAGE_THREAD, &U);
  return double(U.ru_utime.tv_sec + U.ru_stime.tv_sec) +
         double(U.ru_utime.tv_usec + U.ru_stime.tv_usec) / 1e6;
}

double Since(std::chrono::steady_clock::time_point T) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - T).count();
}

// The files are written first and read after: both kinds queue in the
// kernel meanwhile (inotify up to max_queued_events, fanotify without limit
// for root), which is the burst the monitor meets.
void BM_Inotify(benchmark::State& State) {
  TTree T;
  double Setup = 0, Read = 0, Cpu = 0;
  size_t Arrived = 0;
  bool Overflowed = false;
  for (auto _ : State) {
    auto Start = std::chrono::steady_clock::now();
    TDirectoryWatch W(T.Root, true);
    if (!W.Start()) {
      State.SkipWithError(W.Reason().c_str());
      break;
    }
    Setup = Since(Start);
    Start = std::chrono::steady_clock::now();
    const double C0 = ThreadCpuSeconds();
    std::vector<TWatchEvent> Events;
    for (int f = 0; f < T.Files; ++f) {
      const int Fd = open((T.Folder(f % T.Folders) + "/f" + std::to_string(f)).c_str(),
                          O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (Fd < 0) std::abort();
      close(Fd);
      // The monitor reads as the burst comes; every 100 files here.
      if (f % 100 == 99 && !W.Read(Events)) break;
    }
    const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (W.Read(Events) && std::chrono::steady_clock::now() < End) {
      Arrived = 0;
      for (const TWatchEvent& E : Events)
        Arrived += E.Action == TWatchEvent::Added ? 1 : 0;
      if (Arrived >= size_t(T.Files)) break;
      pollfd P{W.Fd(), POLLIN, 0};
      poll(&P, 1, 100);
    }
    Overflowed = W.Broken();
    Read = Since(Start);
    Cpu = ThreadCpuSeconds() - C0;
  }
  State.counters["setup_ms"] = Setup * 1000;
  State.counters["write_and_read_s"] = Read;
  State.counters["cpu_s"] = Cpu;
  State.counters["arrived"] = double(Arrived);
  State.counters["overflowed"] = Overflowed ? 1 : 0;
}
BENCHMARK(BM_Inotify)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A file handle as the key of the folder it names.
std::string HandleKey(const file_handle* H) {
  return std::string(reinterpret_cast<const char*>(&H->handle_type), sizeof H->handle_type) +
         std::string(reinterpret_cast<const char*>(H->f_handle), H->handle_bytes);
}

bool FolderHandle(const std::string& Path, std::string& Key) {
  alignas(file_handle) char Buf[sizeof(file_handle) + MAX_HANDLE_SZ];
  auto* H = reinterpret_cast<file_handle*>(Buf);
  H->handle_bytes = MAX_HANDLE_SZ;
  int Mount = 0;
  if (name_to_handle_at(AT_FDCWD, Path.c_str(), H, &Mount, 0) != 0) return false;
  Key = HandleKey(H);
  return true;
}

void BM_FanotifyWholeFileSystem(benchmark::State& State) {
  TTree T;
  double Setup = 0, Read = 0, Cpu = 0;
  size_t Arrived = 0, Foreign = 0;
  bool Overflowed = false;
  for (auto _ : State) {
    auto Start = std::chrono::steady_clock::now();
    const int Fd = fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME | FAN_UNLIMITED_QUEUE |
                                     FAN_CLOEXEC | FAN_NONBLOCK,
                                 O_RDONLY | O_LARGEFILE);
    if (Fd < 0) {
      State.SetLabel(std::string("fanotify not available: ") + strerror(errno));
      return;
    }
    if (fanotify_mark(Fd, FAN_MARK_ADD | FAN_MARK_FILESYSTEM,
                      FAN_CREATE | FAN_DELETE | FAN_MOVED_FROM | FAN_MOVED_TO | FAN_ONDIR, AT_FDCWD,
                      T.Root.c_str()) != 0) {
      State.SetLabel(std::string("no file system mark: ") + strerror(errno));
      close(Fd);
      return;
    }
    // The events name a folder by its handle: the tree's are known first.
    std::unordered_set<std::string> Tree;
    std::string Key;
    if (FolderHandle(T.Root, Key)) Tree.insert(Key);
    for (int d = 0; d < T.Folders; ++d)
      if (FolderHandle(T.Folder(d), Key)) Tree.insert(Key);
    Setup = Since(Start);
    Start = std::chrono::steady_clock::now();
    const double C0 = ThreadCpuSeconds();
    alignas(fanotify_event_metadata) static char Buf[256 * 1024];
    const auto Drain = [&] {
      for (;;) {
        ssize_t N = read(Fd, Buf, sizeof Buf);
        if (N <= 0) return;
        for (auto* M = reinterpret_cast<fanotify_event_metadata*>(Buf); FAN_EVENT_OK(M, N);
             M = FAN_EVENT_NEXT(M, N)) {
          if (M->mask & FAN_Q_OVERFLOW) Overflowed = true;
          const auto* Info = reinterpret_cast<const fanotify_event_info_fid*>(M + 1);
          if (M->event_len <= sizeof *M || Info->hdr.info_type != FAN_EVENT_INFO_TYPE_DFID_NAME) {
            ++Foreign;
            continue;
          }
          const auto* H = reinterpret_cast<const file_handle*>(Info->handle);
          if (Tree.count(HandleKey(H)) && (M->mask & FAN_CREATE))
            ++Arrived;
          else
            ++Foreign;
        }
      }
    };
    for (int f = 0; f < T.Files; ++f) {
      const int F = open((T.Folder(f % T.Folders) + "/f" + std::to_string(f)).c_str(),
                         O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (F < 0) std::abort();
      close(F);
      if (f % 100 == 99) Drain();
    }
    const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Arrived < size_t(T.Files) && std::chrono::steady_clock::now() < End) {
      Drain();
      pollfd P{Fd, POLLIN, 0};
      poll(&P, 1, 100);
    }
    Read = Since(Start);
    Cpu = ThreadCpuSeconds() - C0;
    close(Fd);
  }
  State.counters["setup_ms"] = Setup * 1000;
  State.counters["write_and_read_s"] = Read;
  State.counters["cpu_s"] = Cpu;
  State.counters["arrived"] = double(Arrived);
  State.counters["foreign_events"] = double(Foreign);
  State.counters["overflowed"] = Overflowed ? 1 : 0;
  if (Arrived < size_t(T.Files)) State.SkipWithError("fanotify missed arrivals");
}
BENCHMARK(BM_FanotifyWholeFileSystem)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
