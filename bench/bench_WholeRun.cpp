// A run with nothing to do next to the scan it starts with: two equal trees
// of 100,000 files in folders of 100 (2,000 with QV_BENCH_SMALL;
// QV_BENCH_WHOLERUN_FILES by hand). Measured in one run: the preparation
// alone (BuildFileList), a whole one-way run and a whole two-way run with
// the database of file states (after an untimed first run that filled it).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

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
};

Trees& TheTrees() {
  static Trees t;
  return t;
}

std::unique_ptr<TBenchRun> Profile(const Trees& t, bool TwoWay) {
  auto P = NewQuietBenchRun();
  P->Name = FromNative("BenchWholeRun " + std::string(TwoWay ? "two-way " : "one-way ") +
                       std::to_string(getpid()));
  P->StoredLeftPath = P->RealLeftPath = FromNative(t.Left);
  P->StoredRightPath = P->RealRightPath = FromNative(t.Right);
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

// One pass of each: scan, one-way run, two-way run; the ratios to the scan
// are the figures that matter.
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
  double Scan = 0, OneWay = 0, TwoWay = 0;
  for (auto _ : State) {
    auto T = std::chrono::steady_clock::now();
    {
      auto P = Profile(t, false);
      if (!P->BuildFileList(true, true, 0, true, true)) {
        State.SkipWithError("BuildFileList failed");
        break;
      }
    }
    Scan = Ms(T);
    if (!RunNothingToDo(t, false, OneWay, State) || !RunNothingToDo(t, true, TwoWay, State)) break;
  }
  if (State.error_occurred()) return;
  std::printf("files %d: scan %.0f ms, one-way run %.0f ms (%.2fx), two-way run with the "
              "database %.0f ms (%.2fx)\n",
              t.Files, Scan, OneWay, OneWay / Scan, TwoWay, TwoWay / Scan);
  State.counters["scan_ms"] = Scan;
  State.counters["oneway_ms"] = OneWay;
  State.counters["twoway_ms"] = TwoWay;
  State.counters["oneway_ratio"] = OneWay / Scan;
  State.counters["twoway_ratio"] = TwoWay / Scan;
}

} // namespace

BENCHMARK(BM_NothingToDo)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

BENCHMARK_MAIN();
