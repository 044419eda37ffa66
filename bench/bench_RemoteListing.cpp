// What a recursive remote listing costs to hold: the listing of 1,000,000
// entries (10,000 when QV_BENCH_SMALL is set) in 1,000 folders as an MLSD
// reply, parsed by the FTP engine and held as the adapter holds it (one
// TQVFTPListItems with the folder in each name). Counters: heap bytes held
// per entry (the goal is at most 200) and entries parsed per second.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "BenchHeapCount.h"
#include "FtpListing.h"
#include "SyncProtocolSharedTypes.h"

namespace {

int Entries() {
  return std::getenv("QV_BENCH_SMALL") ? 10'000 : 1'000'000;
}

// The folders' blocks of a recursive listing, one MLSD line per entry.
const std::string& Reply() {
  static const std::string R = [] {
    std::string S;
    const int N = Entries(), PerFolder = N / 1000;
    for (int I = 0; I < N; ++I)
      S += "type=file;size=" + std::to_string(4096 + I % 977) +
           ";modify=20261219120000.123;UNIX.mode=0644; project " + std::to_string(I / PerFolder) +
           "/report_" + std::to_string(I) + ".pdf\r\n";
    return S;
  }();
  return R;
}

void BM_HeldRecursiveListing(benchmark::State& State) {
  const std::string& Text = Reply();
  double PerEntry = 0;
  int64_t Count = 0;
  for (auto _ : State) {
    const int64_t Before = QVHeapCount::Live.load();
    TQVFTPListItems Held;
    {
      const TFtpListing L = ParseFtpListing(Text, true, 0);
      for (const TFtpListEntry& E : L.Entries) {
        TQVFTPListItem* I = Held.Add();
        I->SetUTF8FileName(E.Name);
        I->SetSize(int64_t(E.Size));
        I->SetModifiedDate(double(E.Time) / 86400.0 + 25569.0);
      }
    }
    Count = Held.Count();
    PerEntry = double(QVHeapCount::Live.load() - Before) / double(Count ? Count : 1);
    benchmark::DoNotOptimize(Held);
  }
  if (Count != Entries()) State.SkipWithError("the listing lost entries");
  State.counters["bytes_per_entry"] = QVHeapCount::Counting ? PerEntry : -1;
  State.counters["entries_per_s"] =
      benchmark::Counter(double(Count) * double(State.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HeldRecursiveListing)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
