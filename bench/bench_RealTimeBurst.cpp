// A burst of changes on a watched side: 10,000 files in 100 folders (500
// with QV_BENCH_SMALL) rewritten at once on the left. The monitor queues the
// burst and one run, made from the queue, copies every file; it is timed
// against a full run (scan of both sides) that copies the same files over
// their older copies on the right. The
// real-time run may take at most 1.5 times as long, and it leaves nothing
// queued for a second run. Arg 0 queues every file, Arg 1 (folder mode) each
// changed folder once. Counters: files, events queued, both times in ms and
// their ratio.
//
// BM_LargeBurst: 100,000 new files in 1,000 folders (1,000 in 50 with
// QV_BENCH_SMALL) written at once while the monitor watches; the run made
// from its queue copies them, and every file is checked on the right. The
// monitor's heap may grow by at most 64 MiB, and no change may be lost (a
// queue that overflowed makes the run complete). Counters: files, events
// queued, whether the kernel's queue overflowed, the heap's growth in MiB,
// seconds to queue the burst and seconds of the run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "BenchHeapCount.h"
#include "BenchRunSupport.h"
#include "DateUtils.h"
#include "SyncCheckNetworkThread.h"

namespace {

TCheckNetworkThread* TheMonitor = nullptr;

struct TBurstTrees : TBenchRunFolder {
  std::string Left, Right;
  int Files = std::getenv("QV_BENCH_SMALL") ? 500 : 10000;

  TBurstTrees() : TBenchRunFolder("qvbenchburst") {
    Left = Root + "/left";
    Right = Root + "/right";
    mkdir(Left.c_str(), 0755);
    mkdir(Right.c_str(), 0755);
    for (int d = 0; d < 100; ++d)
      mkdir((Left + "/Ordner " + std::to_string(d)).c_str(), 0755);
  }
  // Every file of the left side written anew with Text and the time Sec.
  void WriteAll(const char* Text, time_t Sec) const {
    const size_t Len = std::strlen(Text);
    const timespec T[2] = {{Sec, 0}, {Sec, 0}};
    for (int f = 0; f < Files; ++f) {
      const std::string P =
          Left + "/Ordner " + std::to_string(f % 100) + "/Datei " + std::to_string(f) + ".txt";
      const int Fd = open(P.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
      if (Fd < 0 || write(Fd, Text, Len) != ssize_t(Len)) std::abort();
      futimens(Fd, T);
      close(Fd);
    }
  }
  bool RightHolds(const std::string& Text) const {
    for (int f = 0; f < Files; f += Files / 10) {
      std::FILE* F = std::fopen(
          (Right + "/Ordner " + std::to_string(f % 100) + "/Datei " + std::to_string(f) + ".txt")
              .c_str(),
          "rb");
      if (!F) return false;
      char Buf[64] = {};
      const size_t N = std::fread(Buf, 1, sizeof Buf, F);
      std::fclose(F);
      if (std::string(Buf, N) != Text) return false;
    }
    return true;
  }
};

std::unique_ptr<TBenchRun> Profile(const std::string& Left, const std::string& Right,
                                   bool FolderMode = false) {
  auto P = NewQuietBenchRun();
  P->Name = FromNative("BenchRealTimeBurst " + std::to_string(getpid()));
  P->StoredLeftPath = P->RealLeftPath = FromNative(Left);
  P->StoredRightPath = P->RealRightPath = FromNative(Right);
  P->LeftToRight = true;
  P->Subfolders = true;
  P->CaseSensitiveMode = true;
  P->HiddenFiles = P->HiddenFolders = true;
  P->MonitorChanges = true;
  P->RealtimeDelaySeconds = 0;
  P->RealtimeFolderMode = FolderMode;
  P->StartedAt = Now();
  return P;
}

double Ms(std::chrono::steady_clock::time_point From) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - From).count();
}

// The profile's run made from the monitor's queue, timed (TookMs).
bool RunFromQueue(TCheckNetworkThread& M, const std::string& Left, const std::string& Right,
                  bool FolderMode, double& TookMs) {
  TheMonitor = &M;
  tSyncProfileRun::MonitorThreadForHook = [](const UnicodeString&) { return TheMonitor; };
  const auto Start = std::chrono::steady_clock::now();
  bool Ok = false;
  {
    auto P = Profile(Left, Right, FolderMode);
    Ok = P->Run(itNormal, true, true, false, false, 1);
  }
  TookMs = Ms(Start);
  tSyncProfileRun::MonitorThreadForHook = nullptr;
  TheMonitor = nullptr;
  return Ok;
}

void BM_BurstOfChanges(benchmark::State& State) {
  const bool FolderMode = State.range(0) == 1;
  TBurstTrees T;
  // What the monitor queues for the burst: every file, or every folder.
  const int32_t Expected = FolderMode ? 100 : T.Files;
  const time_t T0 = time(nullptr) - 86400;
  T.WriteAll("first", T0);
  {
    // The right side holds every file: both timed runs replace them.
    auto P = Profile(T.Left, T.Right);
    if (!P->Run(itNormal, true, false, false, false, 1) || !T.RightHolds("first")) {
      State.SkipWithError("the first run failed");
      return;
    }
  }
  double Full = 0, RealTime = 0;
  int32_t Queued = 0;
  for (auto _ : State) {
    // The full run: both sides scanned, every file copied over its old copy.
    T.WriteAll("second", T0 + 60);
    auto Start = std::chrono::steady_clock::now();
    {
      auto P = Profile(T.Left, T.Right);
      if (!P->Run(itNormal, true, false, false, false, 1) || !T.RightHolds("second")) {
        State.SkipWithError("the full run failed");
        break;
      }
    }
    Full = Ms(Start);
    TCheckNetworkThread M;
    TCheckNetworkThread::TParameters Par;
    Par.ProfileName = FromNative("BenchRealTimeBurst");
    Par.Path1 = FromNative(T.Left);
    Par.Path2 = FromNative(T.Right);
    Par.FolderMode = FolderMode;
    if (!M.Start(Par)) {
      State.SkipWithError("the left side cannot be watched");
      break;
    }
    T.WriteAll("third!", T0 + 120);
    // The burst is queued (bounded), and then a quiet time.
    const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (M.GetNumberOfChanges() < Expected && std::chrono::steady_clock::now() < End)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * TCheckNetworkThread::PollMs));
    Queued = M.GetNumberOfChanges();
    if (FolderMode ? Queued != Expected : Queued < Expected) {
      State.SkipWithError("the monitor did not queue the burst");
      break;
    }
    const bool Ok = RunFromQueue(M, T.Left, T.Right, FolderMode, RealTime);
    if (!Ok || !T.RightHolds("third!")) {
      State.SkipWithError("the real-time run failed");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * TCheckNetworkThread::PollMs));
    if (M.GetNumberOfChanges() != 0) {
      State.SkipWithError("changes are left for a second run");
      break;
    }
  }
  if (State.error_occurred()) return;
  const double Ratio = RealTime / Full;
  std::printf("%s: files %d, events %d: full run %.0f ms, real-time run %.0f ms (%.2fx)\n",
              FolderMode ? "folder mode" : "single changes", T.Files, Queued, Full, RealTime,
              Ratio);
  State.counters["files"] = T.Files;
  State.counters["events"] = Queued;
  State.counters["full_ms"] = Full;
  State.counters["realtime_ms"] = RealTime;
  State.counters["ratio"] = Ratio;
  // The goal holds at the full size; the small one only shows the way.
  if (Ratio > 1.5 && !std::getenv("QV_BENCH_SMALL"))
    State.SkipWithError("the real-time run took more than 1.5 times the full run");
}

void BM_LargeBurst(benchmark::State& State) {
  const bool Small = std::getenv("QV_BENCH_SMALL") != nullptr;
  const int Folders = Small ? 50 : 1000, Files = Small ? 1000 : 100000;
  TBenchRunFolder Tree("qvbenchlargeburst");
  const std::string Left = Tree.Root + "/left", Right = Tree.Root + "/right";
  mkdir(Left.c_str(), 0755);
  mkdir(Right.c_str(), 0755);
  for (int d = 0; d < Folders; ++d)
    mkdir((Left + "/Ordner " + std::to_string(d)).c_str(), 0755);
  const auto FileName = [&](int f) {
    return "/Ordner " + std::to_string(f % Folders) + "/Datei " + std::to_string(f) + ".txt";
  };
  double QueueSecs = 0, RunSecs = 0, HeapMiB = 0;
  int32_t Queued = 0;
  bool Overflowed = false;
  for (auto _ : State) {
    TCheckNetworkThread M;
    TCheckNetworkThread::TParameters Par;
    Par.ProfileName = FromNative("BenchLargeBurst");
    Par.Path1 = FromNative(Left);
    Par.Path2 = FromNative(Right);
    const QVHeapCount::TSpan Span;
    if (!M.Start(Par)) {
      State.SkipWithError("the left side cannot be watched");
      break;
    }
    auto Start = std::chrono::steady_clock::now();
    for (int f = 0; f < Files; ++f) {
      const std::string Text = std::to_string(f);
      const int Fd = open((Left + FileName(f)).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
      if (Fd < 0 || write(Fd, Text.data(), Text.size()) != ssize_t(Text.size())) std::abort();
      close(Fd);
    }
    // Every file queued, or the kernel's queue overflowed (bounded); then
    // a quiet time.
    const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    while (M.GetNumberOfChanges() < Files && !M.NeedCompleteRunFlagForProfile &&
           std::chrono::steady_clock::now() < End)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    QueueSecs = Ms(Start) / 1000;
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * TCheckNetworkThread::PollMs));
    Queued = M.GetNumberOfChanges();
    Overflowed = M.NeedCompleteRunFlagForProfile;
    HeapMiB = double(Span.PeakGrowth()) / (1024.0 * 1024.0);
    if (Queued < Files && !Overflowed) {
      State.SkipWithError("the monitor lost changes of the burst");
      break;
    }
    double RunMs = 0;
    const bool Ok = RunFromQueue(M, Left, Right, false, RunMs);
    RunSecs = RunMs / 1000;
    if (!Ok) {
      State.SkipWithError("the real-time run failed");
      break;
    }
    int Missing = 0;
    for (int f = 0; f < Files; ++f) {
      char Buf[32] = {};
      const int Fd = open((Right + FileName(f)).c_str(), O_RDONLY);
      const ssize_t N = Fd < 0 ? -1 : read(Fd, Buf, sizeof Buf);
      if (Fd >= 0) close(Fd);
      if (N < 0 || std::string(Buf, size_t(N)) != std::to_string(f)) ++Missing;
    }
    if (Missing > 0) {
      State.SkipWithError((std::to_string(Missing) + " files were not synchronised").c_str());
      break;
    }
  }
  if (State.error_occurred()) return;
  std::printf("large burst: files %d in %d folders, events %d%s, monitor heap %.1f MiB, "
              "queued in %.1f s, run %.1f s\n",
              Files, Folders, Queued, Overflowed ? " (overflowed: complete run)" : "", HeapMiB,
              QueueSecs, RunSecs);
  State.counters["files"] = Files;
  State.counters["events"] = Queued;
  State.counters["overflowed"] = Overflowed ? 1 : 0;
  State.counters["monitor_heap_mib"] = HeapMiB;
  State.counters["queue_s"] = QueueSecs;
  State.counters["run_s"] = RunSecs;
  if (!Small && QVHeapCount::Counting && HeapMiB > 64)
    State.SkipWithError("the monitor's heap grew by more than 64 MiB");
}

} // namespace

BENCHMARK(BM_LargeBurst)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_BurstOfChanges)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

BENCHMARK_MAIN();
