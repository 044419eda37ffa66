// A run with nothing to do next to the scan it starts with: two equal trees
// of 100,000 files in folders of 100 (2,000 with QV_BENCH_SMALL;
// QV_BENCH_WHOLERUN_FILES by hand). Measured in one run: the preparation
// alone (BuildFileList), a whole one-way run and a whole two-way run with
// the database of file states (after an untimed first run that filled it),
// in rounds that take turns (QV_BENCH_WHOLERUN_ROUNDS), with the two-way
// run's time over the one-way run's. BM_FirstCopy compares the two copying
// a side into an empty folder, with the growth of the resident peak each
// run brings per file.
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "BenchRunSupport.h"
#include "DateUtils.h"

namespace {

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

// One whole run that must find nothing to do; its time in Took.
bool RunNothingToDo(const Trees& t, bool TwoWay, double& Took, benchmark::State& State) {
  // The time spent on database records in the pass, in ms.
  int64_t DBTicks = 0;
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
  if (TwoWay) State.counters["db_update_ms"] = double(DBTicks);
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
  std::vector<double> Scan, OneWay, TwoWay, OneRatio, TwoRatio, TwoVsOne;
  for (auto _ : State) {
    for (int Round = 0; Round < Rounds; ++Round) {
      double S = 1, O = 1, W = 1;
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
        if (!RunNothingToDo(t, false, O, State)) break;
      }
      if (!OneWayOnly && !RunNothingToDo(t, true, W, State)) break;
      std::printf("round %d, files %d: scan %.0f ms, one-way run %.0f ms (%.2fx), two-way run "
                  "with the database %.0f ms (%.2fx; %.2fx the one-way run)\n",
                  Round + 1, t.Files, S, O, O / S, W, W / S, W / O);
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
}

// The first copy into an empty right side: one-way, then two-way with a new
// database, taking turns for QV_BENCH_WHOLERUN_ROUNDS rounds, over 10,000
// files (500 with QV_BENCH_SMALL; QV_BENCH_FIRSTCOPY_FILES by hand); the
// figure is the two-way copy's time over the one-way copy's.
// QV_BENCH_WHOLERUN_ONLY as above.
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
  auto CopyOnce = [&](bool Two, double& Took) {
    const std::string Tag = "first " + std::to_string(++Copy) + " ";
    const std::string Right = t.Root + "/copy" + std::to_string(Copy);
    mkdir(Right.c_str(), 0755);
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
    (Two ? TwoWayPeak : OneWayPeak).push_back(Peak.GrowthMB());
    std::error_code ec;
    std::filesystem::remove_all(Right, ec);
    return true;
  };
  for (auto _ : State) {
    for (int Round = 0; Round < Rounds; ++Round) {
      double O = 1, W = 1;
      if ((!TwoWayOnly && !CopyOnce(false, O)) || (!OneWayOnly && !CopyOnce(true, W))) break;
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
