// Small files up one SFTP connection to the tests' sshd (tests/peers), as
// the SFTP side sends each file (a work name, the bytes, the time, the size
// asked of the open file, the rename into place) and through an upload
// window that has several files in flight at once:
//   BM_OneAtATime  2,000 files of 4 KiB (200 with QV_BENCH_SMALL): open,
//                  then writes, time, stat and close answered together,
//                  then the rename, each waited for before the next file;
//   BM_Window/W    the same files through TSftpClient::UploadWindow with
//                  W files in flight.
// Each at zlib level 9 (a new profile's SSH compression) and without
// (Arg 0); the files go into an emptied folder, every one is checked after
// each round. QV_BENCH_SFTP_FILES sets the count. The counter "files/s" is
// per round; the rounds alternate between the cases as Google Benchmark
// runs them, so compare runs of one invocation.
#include <sys/stat.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../tests/TestSupport.h"
#include "../tests/peers/SshServers.h"
#include "SftpClient.h"
#include "SshSession.h"

namespace {

namespace fs = std::filesystem;

size_t FileCount() {
  if (const char* N = std::getenv("QV_BENCH_SFTP_FILES"); N && std::atoi(N) > 0)
    return size_t(std::atoi(N));
  return std::getenv("QV_BENCH_SMALL") ? 200 : 2000;
}

// One sshd for the whole program, and the files' bytes.
struct TServed {
  TempDir Dir{"qvbenchsftp"};
  std::unique_ptr<peers::TSshServer> Server;
  std::string Error;
  std::vector<std::string> Bytes;
  TServed() {
    Server = std::make_unique<peers::TSshServer>(Dir.path());
    if (!Server->Start(Error)) return;
    for (size_t I = 0; I < FileCount(); ++I)
      Bytes.push_back(RandomBytes(4096, I + 1));
  }
  std::string Folder() const { return Server->Data() + "/up"; }
};

TServed& Served() {
  static TServed S;
  return S;
}

std::unique_ptr<TSshSession> LogIn(int Level) {
  auto S = std::make_unique<TSshSession>();
  TSshOptions O;
  O.Host = "127.0.0.1";
  O.Port = Served().Server->Port();
  O.User = Served().Server->KeyUser();
  O.TimeoutMs = 30000;
  O.CompressionLevel = Level;
  S->Connect(O, [](const TSshHostKey&) { return true; });
  TSshCredentials C;
  C.KeyFile = Served().Server->ClientKey();
  S->Authenticate(C);
  return S;
}

std::string NameOf(size_t I) {
  return Served().Folder() + "/f" + std::to_string(I) + ".dat";
}

// Every file holds its bytes; the folder emptied for the next round.
bool CheckedAndEmptied(benchmark::State& State) {
  const TServed& S = Served();
  for (size_t I = 0; I < S.Bytes.size(); ++I)
    if (ReadFileText(NameOf(I)) != S.Bytes[I]) {
      State.SkipWithError(("wrong or missing " + NameOf(I)).c_str());
      return false;
    }
  fs::remove_all(S.Folder());
  fs::create_directories(S.Folder());
  return true;
}

TSftpAttributes TimeOf(size_t I) {
  TSftpAttributes A;
  A.HasTimes = true;
  A.ATime = A.MTime = 1'600'000'000 + uint32_t(I);
  return A;
}

void BM_OneAtATime(benchmark::State& State) {
  TServed& S = Served();
  if (!S.Error.empty()) return State.SkipWithError(S.Error.c_str());
  const auto Session = LogIn(int(State.range(0)));
  TSftpClient C(*Session);
  fs::create_directories(S.Folder());
  for (auto _ : State) {
    for (size_t I = 0; I < S.Bytes.size(); ++I) {
      const std::string Work = S.Folder() + "/.w" + std::to_string(I);
      TSftpHandle H = C.Open(Work, SftpWrite | SftpCreate | SftpTruncate, 0600);
      C.WriteAt(H, 0, S.Bytes[I].data(), S.Bytes[I].size());
      const TSftpAttributes Time = TimeOf(I);
      bool Set = false;
      (void)C.CloseWithStat(H, &Time, Set);
      C.Rename(Work, NameOf(I), true);
    }
    State.PauseTiming();
    const bool Ok = CheckedAndEmptied(State);
    State.ResumeTiming();
    if (!Ok) return;
  }
  State.counters["files/s"] = benchmark::Counter(
      double(S.Bytes.size()) * double(State.iterations()), benchmark::Counter::kIsRate);
}

void BM_Window(benchmark::State& State) {
  TServed& S = Served();
  if (!S.Error.empty()) return State.SkipWithError(S.Error.c_str());
  const auto Session = LogIn(int(State.range(1)));
  TSftpClient C(*Session);
  fs::create_directories(S.Folder());
  for (auto _ : State) {
    std::vector<TSftpWindowFile> Files(S.Bytes.size());
    for (size_t I = 0; I < Files.size(); ++I) {
      Files[I].Work = S.Folder() + "/.w" + std::to_string(I);
      Files[I].Final = NameOf(I);
      Files[I].Data = S.Bytes[I].data();
      Files[I].Size = S.Bytes[I].size();
      Files[I].HasSet = true;
      Files[I].Set = TimeOf(I);
    }
    C.UploadWindow(Files, size_t(State.range(0)));
    State.PauseTiming();
    for (const TSftpWindowFile& F : Files)
      if (F.State != TSftpWindowFile::Done) {
        State.SkipWithError(F.Error.c_str());
        return;
      }
    const bool Ok = CheckedAndEmptied(State);
    State.ResumeTiming();
    if (!Ok) return;
  }
  State.counters["files/s"] = benchmark::Counter(
      double(S.Bytes.size()) * double(State.iterations()), benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK(BM_OneAtATime)
    ->Arg(9)
    ->Arg(0)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Window)
    ->ArgsProduct({{1, 4, 16, 64}, {9, 0}})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_MAIN();
