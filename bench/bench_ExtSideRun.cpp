// A run with nothing to do over a side of protocol 16 (the tests' plug-in
// "LocalDir", which keeps its files in a folder of this computer) next to
// the same profile over a local folder: 100,000 files in folders of 100
// (2,000 with QV_BENCH_SMALL; QV_BENCH_EXTSIDE_FILES by hand). The program
// (build/QuorvantaCL, or $QVCL) makes both profiles with ADD, copies once
// untimed, then runs each QV_BENCH_EXTSIDE_ROUNDS times (3), taking turns.
// Counters: the medians local_s and ext_s and their ratio ext_vs_local,
// meant to be at most 1.5 (an error above it at full size).
#include <fcntl.h>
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
#include <string>
#include <vector>

// Times a program that is started as a child process, comparing two profiles over one generated
// source tree. The setup object builds a temporary folder holding the tree, an INI file and a log,
// then has the program itself add both profiles; its destructor removes the folder. The benchmark
// function runs each profile once to fill its destination, then times further runs in alternating
// order and compares the medians. Each start of the program goes through one helper, whose
// negative result means failure and ends the benchmark with an error.
extern char** environ;

namespace {

// Runs Argv with HOME = Home, output appended to Log: the wall time, or -1
// when the program failed.
double RunTimed(std::vector<std::string> Argv, const std::string& Home, const std::string& Log) {
  // The order counts: descriptor 1 is opened on the log first and then duplicated to 2, so errors
  // land in the log as well.
  posix_spawn_file_actions_t Fa;
  posix_spawn_file_actions_init(&Fa);
  posix_spawn_file_actions_addopen(&Fa, 1, Log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&Fa, 1, 2);
  posix_spawn_file_actions_addopen(&Fa, 0, "/dev/null", O_RDONLY, 0);
  // The inherited HOME is left out below, so the child finds just this one.
  std::vector<std::string> Env{"HOME=" + Home};
  for (char** E = environ; *E; ++E)
    if (std::string(*E).rfind("HOME=", 0) != 0) Env.emplace_back(*E);
  // These arrays point into the strings of Argv and Env, so neither vector may change until the
  // child has been started.
  std::vector<char*> A, E;
  for (std::string& S : Argv)
    A.push_back(S.data());
  A.push_back(nullptr);
  for (std::string& S : Env)
    E.push_back(S.data());
  E.push_back(nullptr);
  const auto T0 = std::chrono::steady_clock::now();
  pid_t Pid = 0;
  const bool Started = posix_spawnp(&Pid, A[0], &Fa, nullptr, A.data(), E.data()) == 0;
  posix_spawn_file_actions_destroy(&Fa);
  if (!Started) return -1;
  int Status = 0;
  if (waitpid(Pid, &Status, 0) != Pid) return -1;
  const double S = std::chrono::duration<double>(std::chrono::steady_clock::now() - T0).count();
  // A child ended by a signal counts as failed, just like a nonzero exit code.
  return WIFEXITED(Status) && WEXITSTATUS(Status) == 0 ? S : -1;
}

// Sorts its own copy. An even count averages the middle two: 4, 1, 3, 2 gives 2.5; an empty list
// gives 0.
double Median(std::vector<double> V) {
  std::sort(V.begin(), V.end());
  const size_t N = V.size();
  return N == 0 ? 0 : N % 2 ? V[N / 2] : (V[N / 2 - 1] + V[N / 2]) / 2;
}

struct TSetup {
  std::string Root, Src, Ini, Home, Log, Program, Local, Ext;
  int Files = 0;
  bool Made = false;

  static std::string ProgramPath() {
    if (const char* P = std::getenv("QVCL")) return P;
    char Buf[4096];
    // readlink writes no terminating zero, so the string is built from the returned length.
    const ssize_t N = readlink("/proc/self/exe", Buf, sizeof Buf - 1);
    if (N <= 0) return {};
    const std::string Self(Buf, size_t(N));
    return Self.substr(0, Self.rfind('/')) + "/QuorvantaCL";
  }
  bool Add(const std::string& Name, const std::string& Right, const std::string& Settings) {
    std::vector<std::string> A{Program,
                               "ADD",
                               "/NEWNAME=" + Name,
                               "/INI=" + Ini,
                               "UADel",
                               "/UADelPerc=100",
                               "RecycleDel=No",
                               "/DeletedFileAction=scaDeletePermanently",
                               "/MODE=EXACTMIRROR",
                               "/LEFT=" + Src + "/",
                               "/RIGHT=" + Right};
    if (!Settings.empty()) A.push_back(Settings);
    return RunTimed(A, Home, Log) >= 0;
  }
  TSetup() {
    const char* N = std::getenv("QV_BENCH_EXTSIDE_FILES");
    // A count set by hand wins over QV_BENCH_SMALL and is raised to at least 100, which also
    // covers text that atoi reads as 0.
    Files = N ? std::max(100, std::atoi(N)) : std::getenv("QV_BENCH_SMALL") ? 2000 : 100000;
    const char* Base = std::getenv("TMPDIR");
    std::string T = std::string(Base && *Base ? Base : "/tmp") + "/qvbenchextXXXXXX";
    if (!mkdtemp(T.data())) std::abort();
    Root = T;
    Src = Root + "/src";
    Ini = Root + "/q.ini";
    Home = Root + "/home";
    Log = Root + "/out.log";
    Program = ProgramPath();
    for (const std::string& D :
         {Src, Home, Root + "/logs", Root + "/db", Root + "/local", Root + "/store"})
      mkdir(D.c_str(), 0700);
    const timespec Times[2] = {{1700000000, 0}, {1700000000, 0}};
    for (int F = 0; F < Files; ++F) {
      const std::string Folder = Src + "/folder " + std::to_string(F / 100);
      // The folder is made at its first file: file 200 creates "folder 2", and files 201 to 299
      // reuse it.
      if (F % 100 == 0) mkdir(Folder.c_str(), 0700);
      const std::string File = Folder + "/Datei " + std::to_string(F) + ".txt";
      const int Fd = open(File.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
      // Sizes cycle from 0 to 9 bytes: file 257 holds "0123456", file 250 is empty.
      if (Fd < 0 || write(Fd, "0123456789", size_t(F % 10)) < 0) std::abort();
      // Set after the write, which would otherwise move the modification time on again.
      futimens(Fd, Times);
      close(Fd);
    }
    FILE* I = std::fopen(Ini.c_str(), "wb");
    if (!I) std::abort();
    std::fprintf(I, "[Main]\r\nLogFolder=%s/logs\r\nDatabasePath=%s/db\r\n", Root.c_str(),
                 Root.c_str());
    std::fclose(I);
    chmod(Ini.c_str(), 0600);
    Local = "BenchExtLocal " + std::to_string(getpid());
    Ext = "BenchExtPlugin " + std::to_string(getpid());
    // A log-in is taken from a file only its owner reads.
    const std::string SideFile = Root + "/side";
    FILE* F = std::fopen(SideFile.c_str(), "wb");
    if (!F) std::abort();
    std::fprintf(F, "ext://bench:pw@LocalDir%s/store/\n", Root.c_str());
    std::fclose(F);
    chmod(SideFile.c_str(), 0600);
    // The second profile is tried only if the first was added; Made needs both.
    Made = Add(Local, Root + "/local/", "") &&
           Add(Ext, "@" + SideFile, "/RightFTPSettings=Ext:ExtProt=LocalDir");
  }
  ~TSetup() {
    std::error_code Ec;
    std::filesystem::remove_all(Root, Ec);
  }
  double Run(const std::string& Profile) {
    return RunTimed({Program, "/INI=" + Ini, "/RUN=" + Profile}, Home, Log);
  }
};

void BM_NothingToDoExtVsLocal(benchmark::State& State) {
  // Built at the first call and kept until the process exits, so the tree and profiles are made
  // once.
  static TSetup S;
  if (access(S.Program.c_str(), X_OK) != 0 || !S.Made) {
    State.SkipWithError(("program not found or profiles not made; see " + S.Log).c_str());
    return;
  }
  const char* R = std::getenv("QV_BENCH_EXTSIDE_ROUNDS");
  const int Rounds = R ? std::max(1, std::atoi(R)) : 3;
  // The copies: untimed.
  if (S.Run(S.Local) < 0 || S.Run(S.Ext) < 0) {
    State.SkipWithError(("the first runs failed; see " + S.Log).c_str());
    return;
  }
  std::vector<double> L, E;
  for (auto _ : State) {
    for (int Round = 0; Round < Rounds; ++Round) {
      double A = 0, B = 0;
      // Even rounds start with the local profile, odd ones with the other, so neither always gains
      // from running second. A stays the local time in both branches.
      if (Round % 2 == 0) {
        A = S.Run(S.Local);
        B = S.Run(S.Ext);
      } else {
        B = S.Run(S.Ext);
        A = S.Run(S.Local);
      }
      if (A < 0 || B < 0) {
        State.SkipWithError(("a run failed; see " + S.Log).c_str());
        return;
      }
      L.push_back(A);
      E.push_back(B);
    }
  }
  const double ML = Median(L), ME = Median(E);
  State.counters["files"] = S.Files;
  State.counters["local_s"] = ML;
  State.counters["ext_s"] = ME;
  State.counters["ext_vs_local"] = ML > 0 ? ME / ML : 0;
  std::fprintf(stderr, "files=%d local_s=%.3f ext_s=%.3f ext_vs_local=%.2f\n", S.Files, ML, ME,
               ML > 0 ? ME / ML : 0);
  // Checked after the counters and the printed line, so the figures still appear. With local 2.0
  // s, 3.0 s passes and 3.1 s (1.55) is an error.
  if (!std::getenv("QV_BENCH_SMALL") && ML > 0 && ME / ML > 1.5)
    State.SkipWithError("the plug-in side took more than 1.5 times the local side");
}
// One iteration is enough because the rounds are repeated inside it.
BENCHMARK(BM_NothingToDoExtVsLocal)->Unit(benchmark::kSecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
