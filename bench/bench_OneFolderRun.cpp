// The program's resident peak over one folder of 100,000 files (2,000 with
// QV_BENCH_SMALL; QV_BENCH_ONEFOLDER_FILES by hand), next to rsync on the
// same tree in the same run: the program (build/QuorvantaCL, or $QVCL) runs
// a stored exact-mirror profile with "/RUN=", first into an empty folder
// (the first copy) and then again (nothing to do), and `rsync -a --delete`
// does the same into a folder of its own. The tools take turns in each of
// QV_BENCH_ONEFOLDER_ROUNDS rounds (3, 1 with QV_BENCH_SMALL), the first
// tool swapping every round. Each figure is a process's own peak resident
// size (wait4; for rsync the largest of its processes) and wall time, with
// medians over the rounds and the range of the program's peak; the
// program's bytes per entry are its peak over that of the same run over a
// folder of one file, per file.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "QVIniFiles.h"
#include "QVUtilsSettings.h"
#include "SyncProfileBaseClass.h"
#include "SysUtils.h"

extern char** environ;

namespace {

struct TProcess {
  bool Ok = false;
  double WallS = 0, CpuS = 0, PeakMB = 0;
};

// Runs Argv with HOME = Home, output into Log; its own rusage from wait4.
TProcess RunTimed(std::vector<std::string> Argv, const std::string& Home, const std::string& Log) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, Log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<std::string> env{"HOME=" + Home};
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("HOME=", 0) != 0) env.emplace_back(*e);
  std::vector<char*> argv, envp;
  for (std::string& a : Argv)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  TProcess R;
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const bool started = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) == 0;
  posix_spawn_file_actions_destroy(&fa);
  if (!started) return R;
  int status = 0;
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) != pid) return R;
  R.WallS = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  R.CpuS = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  R.PeakMB = double(ru.ru_maxrss) / 1024.0;
  R.Ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return R;
}

int CountNames(const std::string& Dir) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(Dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return ec ? -1 : n;
}

double Median(std::vector<double> V) {
  if (V.empty()) return 0;
  std::sort(V.begin(), V.end());
  const size_t N = V.size();
  return N % 2 ? V[N / 2] : (V[N / 2 - 1] + V[N / 2]) / 2;
}

struct TSetup {
  std::string Root, Src, One, Ini, Home, Log, Program;
  int Files = 0;
  std::string Mirror, MirrorOne;

  static std::string ProgramPath() {
    if (const char* p = std::getenv("QVCL")) return p;
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    std::string self(buf, size_t(n));
    return self.substr(0, self.rfind('/')) + "/QuorvantaCL";
  }

  void StoreProfile(const std::string& Name, const std::string& Left, const std::string& Right) {
    QVUseIniWrite = new TQVIniFile(UTF8Decode(Ini));
    QVUseIniRead = nullptr;
    tSyncProfileBase P(UTF8Decode(Name));
    P.StoredLeftPath = P.LeftPath = UTF8Decode(Left + "/");
    P.StoredRightPath = P.RightPath = UTF8Decode(Right + "/");
    P.LeftToRight = true;
    P.RightToLeft = false;
    P.Subfolders = true;
    P.ExactMirrorDeletes = true;
    P.UA_DeleteFiles = P.UA_OverwriteNewer = P.UA_OverwriteReadOnly = P.UA_OverwriteLarger = true;
    P.CaseSensitiveMode = true;
    P.HiddenFiles = P.HiddenFolders = true;
    P.SaveToRegistry(true);
    DoneQVUtilsSettings();
  }

  TSetup() {
    const char* n = std::getenv("QV_BENCH_ONEFOLDER_FILES");
    Files = n ? std::max(10, std::atoi(n)) : std::getenv("QV_BENCH_SMALL") ? 2000 : 100000;
    const char* base = std::getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/qvbenchonefolderXXXXXX";
    if (!mkdtemp(t.data())) std::abort();
    Root = t;
    Src = Root + "/src";
    One = Root + "/one";
    Ini = Root + "/q.ini";
    Home = Root + "/home";
    Log = Root + "/out.log";
    Program = ProgramPath();
    for (const std::string& d : {Src, One, Home, Root + "/logs", Root + "/db"})
      mkdir(d.c_str(), 0700);
    const timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
    for (int f = 0; f < Files; ++f) {
      const std::string file = Src + "/Datei " + std::to_string(f) + ".txt";
      const int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
      if (fd < 0 || write(fd, "0123456789", size_t(f % 10)) < 0) std::abort();
      futimens(fd, times);
      close(fd);
      if (f == 0) std::filesystem::copy_file(file, One + "/Datei 0.txt");
    }
    FILE* ini = std::fopen(Ini.c_str(), "wb");
    if (!ini) std::abort();
    std::fprintf(ini, "[Main]\r\nLogFolder=%s/logs\r\nDatabasePath=%s/db\r\n", Root.c_str(),
                 Root.c_str());
    std::fclose(ini);
    // Names of this process alone: a profile of the same name running
    // elsewhere would make the run skip.
    Mirror = "BenchOneFolder " + std::to_string(getpid());
    MirrorOne = "BenchOneFolderOne " + std::to_string(getpid());
    StoreProfile(Mirror, Src, Root + "/qv");
    StoreProfile(MirrorOne, One, Root + "/qvone");
  }
  ~TSetup() {
    std::error_code ec;
    std::filesystem::remove_all(Root, ec);
  }

  TProcess RunProgram(const std::string& Profile) {
    return RunTimed({this->Program, "/INI=" + Ini, "/RUN=" + Profile}, Home, Log);
  }
  TProcess Rsync() {
    return RunTimed({"rsync", "-a", "--delete", Src + "/", Root + "/rs/"}, Home, Log);
  }
};

TSetup& TheSetup() {
  static TSetup s;
  return s;
}

void BM_OneFolderRun(benchmark::State& State) {
  TSetup& s = TheSetup();
  if (access(s.Program.c_str(), X_OK) != 0) {
    State.SkipWithError("program not found (build QuorvantaCL, or set QVCL)");
    return;
  }
  const char* r = std::getenv("QV_BENCH_ONEFOLDER_ROUNDS");
  const int Rounds = r ? std::max(1, std::atoi(r)) : std::getenv("QV_BENCH_SMALL") ? 1 : 3;
  // The same run over one file: what the program takes without the folder.
  TProcess base = s.RunProgram(s.MirrorOne);
  base = s.RunProgram(s.MirrorOne);
  if (!base.Ok) {
    State.SkipWithError(("the run over one file failed; see " + s.Log).c_str());
    return;
  }
  std::vector<double> qvFirst, qvNothing, rsFirst, rsNothing, wallFirst, wallNothing;
  for (auto _ : State) {
    for (int round = 0; round < Rounds; ++round) {
      std::error_code ec;
      std::filesystem::remove_all(s.Root + "/qv", ec);
      std::filesystem::remove_all(s.Root + "/rs", ec);
      TProcess q1, r1, q2, r2;
      // A, B in odd rounds; B, A in even ones.
      for (int turn = 0; turn < 2; ++turn) {
        if ((turn == 0) == (round % 2 == 0))
          q1 = s.RunProgram(s.Mirror);
        else
          r1 = s.Rsync();
      }
      for (int turn = 0; turn < 2; ++turn) {
        if ((turn == 0) == (round % 2 == 0))
          q2 = s.RunProgram(s.Mirror);
        else
          r2 = s.Rsync();
      }
      if (!q1.Ok || !q2.Ok || CountNames(s.Root + "/qv") != s.Files) {
        State.SkipWithError(
            ("the program's run failed or copied too little; see " + s.Log).c_str());
        return;
      }
      if (!r1.Ok || !r2.Ok || CountNames(s.Root + "/rs") != s.Files) {
        State.SkipWithError("rsync failed");
        return;
      }
      std::printf("round %d, %d files in one folder: first copy %.1f MB (%.2f s) against rsync "
                  "%.1f MB (%.2f s); nothing to do %.1f MB (%.2f s) against %.1f MB (%.2f s)\n",
                  round + 1, s.Files, q1.PeakMB, q1.WallS, r1.PeakMB, r1.WallS, q2.PeakMB, q2.WallS,
                  r2.PeakMB, r2.WallS);
      std::fflush(stdout);
      qvFirst.push_back(q1.PeakMB);
      qvNothing.push_back(q2.PeakMB);
      rsFirst.push_back(r1.PeakMB);
      rsNothing.push_back(r2.PeakMB);
      wallFirst.push_back(q1.WallS / r1.WallS);
      wallNothing.push_back(q2.WallS / r2.WallS);
    }
  }
  const auto [lo, hi] = std::minmax_element(qvFirst.begin(), qvFirst.end());
  const double perEntry =
      (std::max(Median(qvFirst), Median(qvNothing)) - base.PeakMB) * 1048576.0 / s.Files;
  std::printf("%d files, %zu rounds (medians): first copy %.1f MB (%.1f-%.1f) against rsync's "
              "%.1f MB (%.2fx); nothing to do %.1f MB against %.1f MB (%.2fx); one file %.1f MB; "
              "%.0f bytes per entry\n",
              s.Files, qvFirst.size(), Median(qvFirst), *lo, *hi, Median(rsFirst),
              Median(qvFirst) / Median(rsFirst), Median(qvNothing), Median(rsNothing),
              Median(qvNothing) / Median(rsNothing), base.PeakMB, perEntry);
  State.counters["first_copy_MB"] = Median(qvFirst);
  State.counters["nothing_MB"] = Median(qvNothing);
  State.counters["rsync_first_MB"] = Median(rsFirst);
  State.counters["rsync_nothing_MB"] = Median(rsNothing);
  State.counters["one_file_MB"] = base.PeakMB;
  State.counters["bytes_per_entry"] = perEntry;
  State.counters["first_wall_vs_rsync"] = Median(wallFirst);
  State.counters["nothing_wall_vs_rsync"] = Median(wallNothing);
}
BENCHMARK(BM_OneFolderRun)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
