// QV_DATABASE_BENCH: it starts the database engine.
// A run with nothing to do next to the scan it starts with: two equal trees
// of 100,000 files in folders of 100 (2,000 with QV_BENCH_SMALL;
// QV_BENCH_WHOLERUN_FILES by hand). Measured in one run: the preparation
// alone (BuildFileList), a whole one-way run and a whole two-way run with
// the database of file states (after an untimed first run that filled it),
// in rounds that take turns (QV_BENCH_WHOLERUN_ROUNDS), with the two-way
// run's time over the one-way run's, and the pages of its database file the
// two-way run changed (db_pages_changed). BM_FirstCopy compares the two
// copying a side into an empty folder, with the growth of the resident peak
// each run brings per file.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchHeapCount.h"
#include "BenchRunSupport.h"
#include "DateUtils.h"

extern char** environ;

namespace {

// strace counting this process's system calls (all threads, and those it
// starts) until Stop; Calls() is -1 where strace is missing or cannot attach.
class TSyscallCount {
public:
  explicit TSyscallCount(const std::string& Out) : FOut(Out) {
    std::string Self = std::to_string(getpid());
    char Strace[] = "strace", F[] = "-f", C[] = "-c", Q[] = "-q", O[] = "-o", P[] = "-p";
    char* Argv[] = {Strace, F, C, Q, O, FOut.data(), P, Self.data(), nullptr};
    posix_spawn_file_actions_t Fa;
    posix_spawn_file_actions_init(&Fa);
    posix_spawn_file_actions_addopen(&Fa, 2, "/dev/null", O_WRONLY, 0);
    const bool Spawned = posix_spawnp(&FPid, "strace", &Fa, nullptr, Argv, environ) == 0;
    posix_spawn_file_actions_destroy(&Fa);
    if (!Spawned) FPid = -1;
    // Counting starts once this process has its tracer (at most 5 s).
    for (int i = 0; FPid > 0 && i < 500 && !Traced(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (FPid > 0 && !Traced()) Stop();
  }
  ~TSyscallCount() { Stop(); }
  int64_t Stop() {
    if (FPid > 0) {
      kill(FPid, SIGINT);
      int Status = 0;
      waitpid(FPid, &Status, 0);
      FPid = -1;
      std::ifstream In(FOut);
      for (std::string Line; std::getline(In, Line);) {
        std::istringstream W(Line);
        std::vector<std::string> F;
        for (std::string X; W >> X;)
          F.push_back(X);
        // "100.00 seconds usecs/call calls [errors] total"
        if (F.size() >= 5 && F.back() == "total") FCalls = std::atoll(F[3].c_str());
      }
      std::remove(FOut.c_str());
    }
    return FCalls;
  }
  static bool Traced() {
    std::ifstream S("/proc/self/status");
    for (std::string Line; std::getline(S, Line);)
      if (Line.rfind("TracerPid:", 0) == 0) return std::atoi(Line.c_str() + 10) != 0;
    return false;
  }

private:
  std::string FOut;
  pid_t FPid = -1;
  int64_t FCalls = -1;
};

struct Trees : TBenchRunFolder {
  std::string Left, Right;
  int Files = 0;

  void Make(const std::string& Side) const {
    mkdir(Side.c_str(), 0755);
    const timespec t[2] = {{1700000000, 0}, {1700000000, 0}};
    for (int n = 0; n < Files; n += 100) {
      // Top folders of 100 folders of 100 files.
      const std::string top = Side + "/Projekt " + std::to_string(n / 10000);
      mkdir(top.c_str(), 0755);
      const std::string dir = top + "/Ordner " + std::to_string(n / 100 % 100);
      mkdir(dir.c_str(), 0755);
      for (int f = 0; f < 100 && n + f < Files; ++f) {
        const std::string file = dir + "/Datei " + std::to_string(f) + ".txt";
        const int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        if (fd < 0) std::abort();
        if (write(fd, "0123456789", size_t(f % 10 + 1)) < 0) std::abort();
        futimens(fd, t);
        close(fd);
      }
    }
  }

  Trees() : TBenchRunFolder("qvbenchwhole") {
    const char* n = std::getenv("QV_BENCH_WHOLERUN_FILES");
    Files = n ? std::max(100, std::atoi(n)) : std::getenv("QV_BENCH_SMALL") ? 2000 : 100000;
    Left = Root + "/left";
    Right = Root + "/right";
    Make(Left);
    Make(Right);
  }
  // A left side alone, for first copies into new right sides.
  explicit Trees(int AFiles) : TBenchRunFolder("qvbenchfirst") {
    Files = AFiles;
    Left = Root + "/left";
    Make(Left);
  }
};

Trees& TheTrees() {
  static Trees t;
  return t;
}

std::unique_ptr<TBenchRun> Profile(const Trees& t, bool TwoWay, const std::string& Right = "",
                                   const std::string& Tag = "") {
  auto P = NewQuietBenchRun();
  P->Name = FromNative("BenchWholeRun " + std::string(TwoWay ? "two-way " : "one-way ") + Tag +
                       std::to_string(getpid()));
  P->StoredLeftPath = P->RealLeftPath = FromNative(t.Left);
  P->StoredRightPath = P->RealRightPath = FromNative(Right.empty() ? t.Right : Right);
  P->LeftToRight = true;
  P->RightToLeft = TwoWay;
  P->UseReferenceList = TwoWay;
  P->Subfolders = true;
  P->CaseSensitiveMode = true;
  P->HiddenFiles = P->HiddenFolders = true;
  P->ScanningThreads = 1;
  P->StartedAt = Now();
  return P;
}

// The database files below Root/db, with their bytes.
std::vector<std::string> DatabaseFiles(const std::string& Root) {
  std::vector<std::string> Files;
  std::error_code Ec;
  for (const auto& E : std::filesystem::directory_iterator(Root + "/db", Ec))
    if (E.path().extension().string().rfind(".syncfdb", 0) == 0) Files.push_back(E.path());
  std::sort(Files.begin(), Files.end());
  return Files;
}

std::string Bytes(const std::string& File) {
  std::string B;
  if (FILE* F = std::fopen(File.c_str(), "rb")) {
    char Buf[65536];
    for (size_t N; (N = std::fread(Buf, 1, sizeof Buf, F)) > 0;)
      B.append(Buf, N);
    std::fclose(F);
  }
  return B;
}

// Pages of 16 KiB that differ between two states of a database file (a
// page only one of them has counts too).
int ChangedPages(const std::string& A, const std::string& B) {
  constexpr size_t Page = 16384;
  int N = 0;
  for (size_t At = 0; At < std::max(A.size(), B.size()); At += Page)
    N += At >= A.size() || At >= B.size() || A.compare(At, Page, B, At, Page) != 0;
  return N;
}

// A line of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 when missing.
int64_t StatusKiB(const std::string& Key) {
  std::ifstream In("/proc/self/status");
  for (std::string Line; std::getline(In, Line);)
    if (Line.rfind(Key + ":", 0) == 0) return std::atoll(Line.c_str() + Key.size() + 1);
  return -1;
}

// The resident size's peak from here on over the size here: the allocator
// first gives back what it keeps free from earlier runs, then the kernel's
// high-water mark is set back to the current size.
struct TResidentPeak {
  int64_t StartKiB = 0;
  TResidentPeak() {
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    StartKiB = StatusKiB("VmRSS");
  }
  double GrowthMB() const { return double(StatusKiB("VmHWM") - StartKiB) / 1024.0; }
};

double Ms(std::chrono::steady_clock::time_point From) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - From).count();
}

// What one run took beyond the process before it: the growth of the live
// heap's peak in MiB and the allocations per file.
struct THeapOfRun {
  double PeakMB = -1, AllocsPerFile = -1;
};

// One whole run that must find nothing to do; its time in Took.
bool RunNothingToDo(const Trees& t, bool TwoWay, double& Took, benchmark::State& State,
                    THeapOfRun* Heap = nullptr) {
  // The time spent on database records in the pass, in ms.
  int64_t DBTicks = 0;
  const std::vector<std::string> Files =
      TwoWay ? DatabaseFiles(t.Root) : std::vector<std::string>();
  std::vector<std::string> Before;
  for (const std::string& F : Files)
    Before.push_back(Bytes(F));
  const QVHeapCount::TSpan Span;
  const auto T = std::chrono::steady_clock::now();
  auto P = Profile(t, TwoWay);
  if (!P->Run(itNormal, true, false, false, false, 1) ||
      P->LastRunReport != u"Es gab nichts zu tun.") {
    State.SkipWithError(TwoWay ? "two-way run did something or failed"
                               : "one-way run did something or failed");
    return false;
  }
  DBTicks = P->DBUpdateTicks;
  P.reset();
  Took = Ms(T);
  if (Heap != nullptr && QVHeapCount::Counting) {
    Heap->PeakMB = double(Span.PeakGrowth()) / 1048576.0;
    Heap->AllocsPerFile = double(Span.Allocations()) / t.Files;
  }
  if (TwoWay) {
    State.counters["db_update_ms"] = double(DBTicks);
    // What the run wrote into its database: the engine's header and
    // transaction pages at the least.
    int Pages = 0;
    for (size_t I = 0; I < Files.size(); ++I)
      Pages += ChangedPages(Before[I], Bytes(Files[I]));
    State.counters["db_pages_changed"] = Pages;
  }
  return true;
}

double Median(std::vector<double> V) {
  std::sort(V.begin(), V.end());
  const size_t N = V.size();
  return N % 2 ? V[N / 2] : (V[N / 2 - 1] + V[N / 2]) / 2;
}

// Rounds (QV_BENCH_WHOLERUN_ROUNDS, default 1) of scan, one-way run and
// two-way run taking turns, so that the machine's drift falls on all three;
// the medians of each round's ratios are the figures that matter.
// QV_BENCH_WHOLERUN_ONLY=twoway or oneway times that run alone (for a
// profiler).
void BM_NothingToDo(benchmark::State& State) {
  Trees& t = TheTrees();
  {
    // Fills the database; not timed.
    auto P = Profile(t, true);
    if (!P->Run(itNormal, true, false, false, false, 1)) {
      State.SkipWithError("first two-way run failed");
      return;
    }
  }
  const char* R = std::getenv("QV_BENCH_WHOLERUN_ROUNDS");
  const int Rounds = R ? std::max(1, std::atoi(R)) : 1;
  const char* Only = std::getenv("QV_BENCH_WHOLERUN_ONLY");
  const bool TwoWayOnly = Only && std::string(Only) == "twoway";
  const bool OneWayOnly = Only && std::string(Only) == "oneway";
  std::vector<double> Scan, OneWay, TwoWay, OneRatio, TwoRatio, TwoVsOne, OneHeap, TwoHeap,
      OneAllocs, TwoAllocs;
  for (auto _ : State) {
    for (int Round = 0; Round < Rounds; ++Round) {
      double S = 1, O = 1, W = 1;
      THeapOfRun OH, WH;
      if (!TwoWayOnly) {
        const auto T = std::chrono::steady_clock::now();
        {
          auto P = Profile(t, false);
          if (!P->BuildFileList(true, true, 0, true, true)) {
            State.SkipWithError("BuildFileList failed");
            break;
          }
        }
        S = Ms(T);
        if (!RunNothingToDo(t, false, O, State, &OH)) break;
      }
      if (!OneWayOnly && !RunNothingToDo(t, true, W, State, &WH)) break;
      std::printf("round %d, files %d: scan %.0f ms, one-way run %.0f ms (%.2fx), two-way run "
                  "with the database %.0f ms (%.2fx; %.2fx the one-way run); heap peak %.1f / "
                  "%.1f MiB, %.1f / %.1f allocations per file\n",
                  Round + 1, t.Files, S, O, O / S, W, W / S, W / O, OH.PeakMB, WH.PeakMB,
                  OH.AllocsPerFile, WH.AllocsPerFile);
      OneHeap.push_back(OH.PeakMB);
      TwoHeap.push_back(WH.PeakMB);
      OneAllocs.push_back(OH.AllocsPerFile);
      TwoAllocs.push_back(WH.AllocsPerFile);
      std::fflush(stdout);
      Scan.push_back(S);
      OneWay.push_back(O);
      TwoWay.push_back(W);
      OneRatio.push_back(O / S);
      TwoRatio.push_back(W / S);
      TwoVsOne.push_back(W / O);
    }
  }
  if (State.error_occurred() || TwoWay.empty()) return;
  const auto [Lo, Hi] = std::minmax_element(TwoVsOne.begin(), TwoVsOne.end());
  std::printf("files %d, %zu rounds (medians): scan %.0f ms, one-way run %.0f ms (%.2fx), two-way "
              "run with the database %.0f ms (%.2fx); two-way / one-way %.2f (%.2f-%.2f)\n",
              t.Files, TwoWay.size(), Median(Scan), Median(OneWay), Median(OneRatio),
              Median(TwoWay), Median(TwoRatio), Median(TwoVsOne), *Lo, *Hi);
  State.counters["scan_ms"] = Median(Scan);
  State.counters["oneway_ms"] = Median(OneWay);
  State.counters["twoway_ms"] = Median(TwoWay);
  State.counters["oneway_ratio"] = Median(OneRatio);
  State.counters["twoway_ratio"] = Median(TwoRatio);
  State.counters["twoway_vs_oneway"] = Median(TwoVsOne);
  // The live heap's peak growth of each run (MiB; -1 where not counted).
  State.counters["oneway_heap_MB"] = Median(OneHeap);
  State.counters["twoway_heap_MB"] = Median(TwoHeap);
  State.counters["oneway_allocs_per_file"] = Median(OneAllocs);
  State.counters["twoway_allocs_per_file"] = Median(TwoAllocs);
}

// The first copy into an empty right side: one-way, then two-way with a new
// database, taking turns for QV_BENCH_WHOLERUN_ROUNDS rounds, over 10,000
// files (500 with QV_BENCH_SMALL; QV_BENCH_FIRSTCOPY_FILES by hand); the
// figure is the two-way copy's time over the one-way copy's.
// QV_BENCH_WHOLERUN_ONLY as above. An untimed one-way copy before the
// rounds counts the process's allocations and, where strace can attach, its
// system calls, each per copied file (allocs_per_file, syscalls_per_file; -1
// where not counted).
void BM_FirstCopy(benchmark::State& State) {
  const char* n = std::getenv("QV_BENCH_FIRSTCOPY_FILES");
  static Trees t(n ? std::max(100, std::atoi(n)) : std::getenv("QV_BENCH_SMALL") ? 500 : 10000);
  const char* R = std::getenv("QV_BENCH_WHOLERUN_ROUNDS");
  const int Rounds = R ? std::max(1, std::atoi(R)) : 1;
  const char* Only = std::getenv("QV_BENCH_WHOLERUN_ONLY");
  const bool TwoWayOnly = Only && std::string(Only) == "twoway";
  const bool OneWayOnly = Only && std::string(Only) == "oneway";
  std::vector<double> OneWay, TwoWay, Ratio, OneWayPeak, TwoWayPeak;
  int Copy = 0;
  // A run into a new folder under a new name, so with a new database too.
  double AllocsPerFile = -1, SyscallsPerFile = -1;
  // Counted: the copy that counts allocations and system calls (under
  // strace), never timed.
  auto CopyOnce = [&](bool Two, double& Took, bool Counted) {
    const std::string Tag = "first " + std::to_string(++Copy) + " ";
    const std::string Right = t.Root + "/copy" + std::to_string(Copy);
    mkdir(Right.c_str(), 0755);
    const bool Count = Counted;
    std::unique_ptr<TSyscallCount> Calls;
    if (Count) Calls = std::make_unique<TSyscallCount>(t.Root + "/strace.txt");
    const QVHeapCount::TSpan Heap;
    const TResidentPeak Peak;
    const auto T = std::chrono::steady_clock::now();
    {
      auto P = Profile(t, Two, Right, Tag);
      if (!P->Run(itNormal, true, false, false, false, 1) || P->DatabaseUpdatesFailed > 0) {
        State.SkipWithError(Two ? "two-way first copy failed" : "one-way first copy failed");
        return false;
      }
    }
    Took = Ms(T);
    if (Count) {
      const int64_t N = Calls->Stop();
      AllocsPerFile = QVHeapCount::Counting ? double(Heap.Allocations()) / t.Files : -1;
      SyscallsPerFile = N >= 0 ? double(N) / t.Files : -1;
      std::printf("first one-way copy of %d files: %.1f allocations, %.1f system calls per file\n",
                  t.Files, AllocsPerFile, SyscallsPerFile);
    }
    if (!Counted) (Two ? TwoWayPeak : OneWayPeak).push_back(Peak.GrowthMB());
    std::error_code ec;
    std::filesystem::remove_all(Right, ec);
    return true;
  };
  for (auto _ : State) {
    double Untimed = 0;
    if (!TwoWayOnly && !CopyOnce(false, Untimed, true)) break;
    for (int Round = 0; Round < Rounds; ++Round) {
      double O = 1, W = 1;
      if ((!TwoWayOnly && !CopyOnce(false, O, false)) || (!OneWayOnly && !CopyOnce(true, W, false)))
        break;
      std::printf("round %d, files %d: first copy one-way %.0f ms, two-way %.0f ms (%.2fx); "
                  "resident peak grew %.1f / %.1f MB\n",
                  Round + 1, t.Files, O, W, W / O, OneWayPeak.empty() ? 0.0 : OneWayPeak.back(),
                  TwoWayPeak.empty() ? 0.0 : TwoWayPeak.back());
      std::fflush(stdout);
      OneWay.push_back(O);
      TwoWay.push_back(W);
      Ratio.push_back(W / O);
    }
  }
  if (State.error_occurred() || Ratio.empty()) return;
  const auto [Lo, Hi] = std::minmax_element(Ratio.begin(), Ratio.end());
  std::printf("files %d, %zu rounds (medians): first copy one-way %.0f ms, two-way %.0f ms; "
              "two-way / one-way %.2f (%.2f-%.2f)\n",
              t.Files, Ratio.size(), Median(OneWay), Median(TwoWay), Median(Ratio), *Lo, *Hi);
  State.counters["oneway_ms"] = Median(OneWay);
  State.counters["twoway_ms"] = Median(TwoWay);
  State.counters["twoway_vs_oneway"] = Median(Ratio);
  State.counters["allocs_per_file"] = AllocsPerFile;
  State.counters["syscalls_per_file"] = SyscallsPerFile;
  // What a run holds per file at its peak, beyond what the process held.
  const double PerFile = 1048576.0 / t.Files;
  if (!OneWayPeak.empty()) {
    State.counters["oneway_peak_growth_MB"] = Median(OneWayPeak);
    State.counters["oneway_peak_bytes_per_file"] = Median(OneWayPeak) * PerFile;
  }
  if (!TwoWayPeak.empty()) {
    State.counters["twoway_peak_growth_MB"] = Median(TwoWayPeak);
    State.counters["twoway_peak_bytes_per_file"] = Median(TwoWayPeak) * PerFile;
  }
}

} // namespace

BENCHMARK(BM_FirstCopy)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_NothingToDo)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

BENCHMARK_MAIN();
