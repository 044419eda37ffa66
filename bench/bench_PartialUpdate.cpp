// A large file changed in 1% of its slices: a whole copy over the old
// destination, the copier's slice-by-slice update against the digests stored
// by the copy before, and rsync --no-whole-file --inplace on the same change,
// in one run. 1 GiB (64 MiB with QV_BENCH_SMALL); the file lies in TMPDIR.
// Reported: the three times, partial_vs_whole (goal at most 0.25),
// partial_vs_rsync (goal at most 1) and written_fraction (goal at most 0.03).
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "QVMD5Utils.h"
#include "SyncDatabaseFast.h"
#include "SyncFileCopy.h"
#include "SysUtilsW.h"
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
  const std::string S = T.L + "/big.bin", D = T.R + "/big.bin";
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
  for (auto _ : State) {
    // The first copy stores the digests; the second, whole one is timed.
    Settings.PartialFileUpdating = true;
    TFileCopyClass First(Settings, &Sink);
    if (Copy(First) != 0) return State.SkipWithError("first copy failed");
    Record();
    if (!First.StoreSliceDigests(Db, u"\\big.bin", &Row))
      return State.SkipWithError("digests not stored");
    fs::copy_file(D, T.Other + "/big.bin");
    Settings.PartialFileUpdating = false;
    TFileCopyClass Whole(Settings, &Sink);
    // The change: one slice in a hundred, spread over the file.
    {
      std::fstream F(S, std::ios::in | std::ios::out | std::ios::binary);
      for (int64_t At = 0; At < FileBytes(); At += 100 * 2048) {
        F.seekp(At + 17);
        F.put(char(At >> 11));
      }
    }
    auto A = std::chrono::steady_clock::now();
    if (Copy(Whole) != 0) return State.SkipWithError("whole copy failed");
    const double WholeS = Seconds(A);
    // Back to the old destination the digests describe.
    fs::copy_file(T.Other + "/big.bin", D, fs::copy_options::overwrite_existing);
    fs::last_write_time(D, fs::last_write_time(T.Other + "/big.bin"));
    Record();
    Settings.PartialFileUpdating = true;
    TFileCopyClass Partial(Settings, &Sink);
    Sink.BytesWritten = Sink.BytesSkipped = 0;
    ::sync();
    A = std::chrono::steady_clock::now();
    if (Copy(Partial) != 0) return State.SkipWithError("partial copy failed");
    const double PartialS = Seconds(A);
    if (FileMd5(D) != FileMd5(S)) return State.SkipWithError("partial update not identical");
    if (Sink.BytesSkipped.load() == 0) return State.SkipWithError("nothing was skipped");
    const std::string Cmd =
        "rsync --no-whole-file --inplace '" + S + "' '" + T.Other + "/big.bin' >/dev/null 2>&1";
    ::sync();
    A = std::chrono::steady_clock::now();
    if (std::system(Cmd.c_str()) != 0) return State.SkipWithError("rsync failed");
    const double RsyncS = Seconds(A);
    State.SetIterationTime(PartialS);
    State.counters["whole_s"] = WholeS;
    State.counters["partial_s"] = PartialS;
    State.counters["rsync_s"] = RsyncS;
    State.counters["partial_vs_whole"] = PartialS / WholeS;
    State.counters["partial_vs_rsync"] = PartialS / RsyncS;
    State.counters["written_fraction"] = double(Sink.BytesWritten.load()) / double(FileBytes());
  }
  State.SetBytesProcessed(FileBytes());
}
BENCHMARK(BM_PartialUpdateOfOnePercent)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
