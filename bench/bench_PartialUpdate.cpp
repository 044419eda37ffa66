// QV_DATABASE_BENCH: it starts the database engine.
// A large file changed in 1% of its slices: a whole copy over the old
// destination, the copier's slice-by-slice update against the digests stored
// by the copy before (into a clone of the old file; a whole copy where the
// file system makes no clones), the same update in place (the fast mode), and
// rsync --ignore-times --no-whole-file --inplace on
// the same change (without --ignore-times its quick check may skip a file of
// the same size and second), taking turns in one run, three rounds (one with
// QV_BENCH_SMALL, QV_BENCH_ROUNDS otherwise). Each step starts from the old
// version with its files in the page cache and ends with its result flushed.
// 1 GiB (64 MiB with QV_BENCH_SMALL); the files lie in TMPDIR. Reported: the
// median times, partial_vs_whole (goal at most 0.25 with clones, at most 1
// without), partial_vs_rsync (goal at most 1.2 with clones), in_place_vs_rsync,
// written_fraction (of the slice update; goal at most 0.03) and what rsync
// sent.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "QVMD5Utils.h"
#include "SyncDatabaseFast.h"
#include "SyncFileCopy.h"
#include "SysUtilsW.h"
#include "../tests/TestSupport.h"
#include "../tests/sync/copy/CopierTestSink.h"

namespace {

namespace fs = std::filesystem;

int64_t FileBytes() {
  return std::getenv("QV_BENCH_SMALL") ? (64LL << 20) : (1LL << 30);
}

double Seconds(const std::chrono::steady_clock::time_point& From) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - From).count();
}

std::string FileMd5(const std::string& Path) {
  std::ifstream F(Path, std::ios::binary);
  TMD5Context C;
  MD5Init(C);
  std::string Buf(1 << 20, '\0');
  while (F.read(Buf.data(), std::streamsize(Buf.size())) || F.gcount() > 0)
    MD5Update(C, Buf.data(), uint32_t(F.gcount()));
  TMD5Digest D;
  MD5Final(D, C);
  return std::string(reinterpret_cast<const char*>(D.data()), D.size());
}

struct TSetUp {
  std::string Root, L, R, Other;
  TSetUp() {
    const char* Base = std::getenv("TMPDIR");
    std::string T = std::string(Base && *Base ? Base : "/tmp") + "/qvbenchpartialXXXXXX";
    if (!mkdtemp(T.data())) std::abort();
    Root = T;
    L = Root + "/left";
    R = Root + "/right";
    Other = Root + "/rsync";
    fs::create_directory(L);
    fs::create_directory(R);
    fs::create_directory(Other);
    std::ofstream F(L + "/big.bin", std::ios::binary);
    std::mt19937_64 Rng(9);
    std::string Buf(1 << 20, '\0');
    for (int64_t Done = 0; Done < FileBytes(); Done += int64_t(Buf.size())) {
      for (size_t i = 0; i < Buf.size(); i += 8) {
        const uint64_t V = Rng();
        std::memcpy(&Buf[i], &V, 8);
      }
      F.write(Buf.data(), std::streamsize(Buf.size()));
    }
  }
  ~TSetUp() {
    std::error_code Ec;
    fs::remove_all(Root, Ec);
  }
};

// Reads the whole file, so that every timed step starts with its files in
// the page cache.
void Warm(const std::string& Path) {
  const int Fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (Fd < 0) return;
  std::vector<char> Buf(8 << 20);
  while (::read(Fd, Buf.data(), Buf.size()) > 0) {
  }
  ::close(Fd);
}

// The file's data on disk, as each timed step ends: the copier flushes a
// file it replaces, rsync does not, so every step pays its own flush here.
bool Flush(const std::string& Path) {
  const int Fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (Fd < 0) return false;
  const bool Ok = ::fsync(Fd) == 0;
  ::close(Fd);
  return Ok;
}

// rsync with its statistics, without a shell; the output, or empty when it
// did not end with 0.
std::string RunRsync(const std::string& From, const std::string& To) {
  int P[2];
  if (::pipe(P) != 0) return {};
  std::vector<std::string> Args{
      "rsync", "--stats", "--ignore-times", "--no-whole-file", "--inplace", From, To};
  std::vector<char*> Argv;
  for (std::string& A : Args)
    Argv.push_back(A.data());
  Argv.push_back(nullptr);
  posix_spawn_file_actions_t Fa;
  posix_spawn_file_actions_init(&Fa);
  posix_spawn_file_actions_adddup2(&Fa, P[1], 1);
  posix_spawn_file_actions_addclose(&Fa, P[0]);
  pid_t Pid = 0;
  const bool Started = posix_spawnp(&Pid, "rsync", &Fa, nullptr, Argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&Fa);
  ::close(P[1]);
  std::string Out;
  char Buf[4096];
  for (ssize_t N; Started && (N = ::read(P[0], Buf, sizeof Buf)) != 0;)
    if (N > 0)
      Out.append(Buf, size_t(N));
    else if (errno != EINTR)
      break;
  ::close(P[0]);
  int Status = 0;
  if (!Started || ::waitpid(Pid, &Status, 0) != Pid || !WIFEXITED(Status) ||
      WEXITSTATUS(Status) != 0)
    return {};
  return Out;
}

// A figure of rsync's statistics ("Matched data: 1,234 bytes"); -1 when absent.
int64_t StatsFigure(const std::string& Out, const std::string& Key) {
  const size_t At = Out.find(Key + ": ");
  if (At == std::string::npos) return -1;
  int64_t V = 0;
  bool Any = false;
  for (size_t i = At + Key.size() + 2; i < Out.size() && Out[i] != '\n'; ++i)
    if (Out[i] >= '0' && Out[i] <= '9')
      V = V * 10 + (Out[i] - '0'), Any = true;
    else if (Out[i] != ',')
      break;
  return Any ? V : -1;
}

double Median(std::vector<double> V) {
  std::sort(V.begin(), V.end());
  const size_t N = V.size();
  return N == 0 ? 0 : N % 2 ? V[N / 2] : (V[N / 2 - 1] + V[N / 2]) / 2;
}

int Rounds() {
  const char* R = std::getenv("QV_BENCH_ROUNDS");
  if (R && std::atoi(R) > 0) return std::atoi(R);
  return std::getenv("QV_BENCH_SMALL") ? 1 : 3;
}

void BM_PartialUpdateOfOnePercent(benchmark::State& State) {
  TSetUp T;
  tFastSyncDatabase Db;
  if (!Db.OpenDatabase(FromNative(T.Root + "/state.syncfdb"), false, true, true, false)) {
    State.SkipWithError("no database");
    return;
  }
  Db.LeftVolIdx = 1;
  Db.RightVolIdx = 2;
  TRecordingSink Sink;
  Sink.Db = &Db;
  TCopySettings Settings;
  Settings.RunningUnattended = Settings.TotallySilent = true;
  Settings.LeftToRight = Settings.RightToLeft = true;
  TFileListEntry Row;
  Row.SetNameW(u"big.bin");
  int32_t N = 0;
  const std::string S = T.L + "/big.bin", D = T.R + "/big.bin", Other = T.Other + "/big.bin",
                    Base = T.Root + "/base.bin";
  auto Copy = [&](TFileCopyClass& C) {
    const bool Exists = SizeOf(D) >= 0;
    return C.FileCopy(u"L->R", u"->", true, u"big.bin", u"", u"", FromNative(S), FromNative(D),
                      FromNative(T.R), FromNative(T.L), FromNative(T.R), false, &N, &N, &N,
                      SizeOf(S), Exists ? SizeOf(D) : -1, -1, MtimeOf(S), Exists ? MtimeOf(D) : 0,
                      0, 0, false, &Row, nullptr, nullptr, Exists, false, false, cmLeftToRight,
                      true);
  };
  auto Record = [&] {
    tDatabaseRec Rec;
    UnicodeString P = u"\\big.bin";
    const int64_t Old = Db.ReadRecord(P, Rec, true, false);
    if (Old <= 0) NewDatabaseRec(Rec);
    Rec.SetName(P);
    Rec.VolData[1].FileSize = SizeOf(S);
    Rec.VolData[1].FileTime = MtimeOf(S);
    Rec.VolData[2].FileSize = SizeOf(D);
    Rec.VolData[2].FileTime = MtimeOf(D);
    if (Old > 0)
      Db.UpdateRecord(P, Old, Rec, true, true);
    else
      Db.AddRecord(P, Rec, true, false, true);
  };
  // Without clones the safe update is a whole copy; the fast mode's update
  // in place writes the slices on any file system.
  const bool Clones = FilesCloneIn(T.R);
  // The old version: copied with digests, which the database keeps.
  // (Made in fast mode: the safe mode keeps none where no clones are made.)
  Settings.PartialFileUpdating = Settings.PartialFastMode = true;
  TFileCopyClass First(Settings, &Sink);
  if (Copy(First) != 0) return State.SkipWithError("first copy failed");
  Settings.PartialFastMode = false;
  Record();
  if (!First.StoreSliceDigests(Db, u"\\big.bin", &Row))
    return State.SkipWithError("digests not stored");
  fs::copy_file(D, Base);
  // The change: one slice in a hundred, spread over the file.
  {
    std::fstream F(S, std::ios::in | std::ios::out | std::ios::binary);
    for (int64_t At = 0; At < FileBytes(); At += 100 * 2048) {
      F.seekp(At + 17);
      F.put(char(At >> 11));
    }
  }
  const std::string Want = FileMd5(S);
  // Each step starts from the old version, its files in the page cache and
  // nothing unwritten, and ends with its result on disk.
  auto Restore = [&](const std::string& To) {
    fs::copy_file(Base, To, fs::copy_options::overwrite_existing);
    fs::last_write_time(To, fs::last_write_time(Base));
  };
  auto Ready = [&](const std::string& To) {
    ::sync();
    Warm(S);
    Warm(To);
  };
  std::vector<double> WholeS, PartialS, RsyncS, PartialNoFlushS, FastS;
  double Written = 0, Literal = 0, Matched = 0;
  for (auto _ : State) {
    for (int Round = 0; Round < Rounds(); ++Round) {
      // The four take turns in a different order each round.
      for (int Step = 0; Step < 4; ++Step) {
        const int Which = (Step + Round) % 4;
        if (Which == 0) {
          Restore(D);
          Settings.PartialFileUpdating = false;
          TFileCopyClass Whole(Settings, &Sink);
          Ready(D);
          const auto A = std::chrono::steady_clock::now();
          if (Copy(Whole) != 0 || !Flush(D)) return State.SkipWithError("whole copy failed");
          WholeS.push_back(Seconds(A));
          if (FileMd5(D) != Want) return State.SkipWithError("whole copy not identical");
        } else if (Which == 1) {
          Restore(D);
          Record();
          Settings.PartialFileUpdating = true;
          TFileCopyClass Partial(Settings, &Sink);
          Sink.BytesWritten = Sink.BytesSkipped = 0;
          Ready(D);
          const auto A = std::chrono::steady_clock::now();
          if (Copy(Partial) != 0) return State.SkipWithError("partial copy failed");
          PartialNoFlushS.push_back(Seconds(A));
          if (!Flush(D)) return State.SkipWithError("partial copy failed");
          PartialS.push_back(Seconds(A));
          if (FileMd5(D) != Want) return State.SkipWithError("partial update not identical");
          if (Clones && Sink.BytesSkipped.load() == 0)
            return State.SkipWithError("nothing was skipped");
          if (Clones) Written = double(Sink.BytesWritten.load()) / double(FileBytes());
        } else if (Which == 3) {
          Restore(D);
          Record();
          Settings.PartialFileUpdating = Settings.PartialFastMode = true;
          TFileCopyClass Fast(Settings, &Sink);
          Sink.BytesWritten = Sink.BytesSkipped = 0;
          Ready(D);
          const auto A = std::chrono::steady_clock::now();
          const bool Done = Copy(Fast) == 0 && Flush(D);
          FastS.push_back(Seconds(A));
          Settings.PartialFastMode = false;
          if (!Done) return State.SkipWithError("update in place failed");
          if (FileMd5(D) != Want) return State.SkipWithError("update in place not identical");
          if (Sink.BytesSkipped.load() == 0)
            return State.SkipWithError("nothing was skipped in place");
          if (!Clones) Written = double(Sink.BytesWritten.load()) / double(FileBytes());
        } else {
          Restore(Other);
          Ready(Other);
          const auto A = std::chrono::steady_clock::now();
          const std::string Out = RunRsync(S, Other);
          if (Out.empty() || !Flush(Other)) return State.SkipWithError("rsync failed");
          RsyncS.push_back(Seconds(A));
          // rsync must have done the work: the file sent as a delta, not
          // skipped by its quick check.
          if (StatsFigure(Out, "Number of regular files transferred") != 1 ||
              StatsFigure(Out, "Matched data") <= 0)
            return State.SkipWithError("rsync did not transfer the change");
          if (FileMd5(Other) != Want) return State.SkipWithError("rsync result not identical");
          Literal = double(StatsFigure(Out, "Literal data")) / double(FileBytes());
          Matched = double(StatsFigure(Out, "Matched data")) / double(FileBytes());
        }
      }
    }
    const double W = Median(WholeS), P = Median(PartialS), R = Median(RsyncS), F = Median(FastS);
    State.SetIterationTime(P);
    State.counters["whole_s"] = W;
    State.counters["partial_s"] = P;
    State.counters["rsync_s"] = R;
    State.counters["partial_min_s"] = *std::min_element(PartialS.begin(), PartialS.end());
    State.counters["partial_max_s"] = *std::max_element(PartialS.begin(), PartialS.end());
    State.counters["partial_noflush_s"] = Median(PartialNoFlushS);
    State.counters["partial_vs_whole"] = P / W;
    State.counters["partial_vs_rsync"] = P / R;
    State.counters["clones"] = Clones ? 1 : 0;
    State.counters["in_place_s"] = F;
    State.counters["in_place_vs_rsync"] = F / R;
    State.counters["written_fraction"] = Written;
    State.counters["rsync_literal_fraction"] = Literal;
    State.counters["rsync_matched_fraction"] = Matched;
    for (size_t i = 0; i < PartialS.size(); ++i)
      std::fprintf(stderr,
                   "round %zu: whole %.3f s, partial %.3f s (%.3f s before its flush), in "
                   "place %.3f s, rsync %.3f s\n",
                   i, WholeS[i], PartialS[i], PartialNoFlushS[i], FastS[i], RsyncS[i]);
  }
  State.SetBytesProcessed(FileBytes());
}
BENCHMARK(BM_PartialUpdateOfOnePercent)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
