// The decision of every entry of a flat list (1% changed) and a lookup by
// path per entry, at N and 10 N entries: both must grow linearly.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "SyncProfilePrepClass.h"

namespace {

constexpr TFileTime T0 = 132000000000000000LL;

int64_t FullSize() {
  return std::getenv("QV_BENCH_SMALL") ? 10000 : 100000;
}

// Entries are made directly in memory, with no files on disk behind them; the object must be new,
// as Fill appends to its list.
void Fill(tSyncProfilePrep& P, int64_t N) {
  P.FileList->reserve(size_t(N));
  for (int64_t i = 0; i < N; ++i) {
    TFileListEntry* E = NewFileListEntry();
    E->SetNameW(u"file" + IntToStr(i) + u".dat");
    // A hundred entries share a subpath: entry 250 lies in \d2.
    E->SetSubpath(u"\\d" + IntToStr(i / 100), u"\\d" + IntToStr(i / 100));
    E->SetExistsLeft(true);
    E->SetExistsRight(true);
    E->SetHasLeftData(true);
    E->SetHasRightData(true);
    // Entries 0, 100, 200 and so on get a later left time. Sizes are equal throughout, so the time
    // alone marks the changed 1%.
    E->LeftTime = T0 + (i % 100 == 0 ? 600000000 : 0);
    E->RightTime = T0;
    E->LeftSize = E->RightSize = 1000;
    P.FileList->push_back(E);
  }
  P.FlatListCreated = true;
}

void BM_TagFileAll(benchmark::State& State) {
  const int64_t N = FullSize() * State.range(0);
  tSyncProfilePrep P;
  P.LeftToRight = true;
  Fill(P, N);
  for (auto _ : State) {
    for (TFileListEntry* E : *P.FileList) {
      // TagFile leaves its decision in the entry; the reset gives each iteration the same
      // undecided starting point.
      E->CopyMode = cmUndetermined;
      P.TagFile(E, false);
    }
  }
  State.SetItemsProcessed(State.iterations() * N);
}

void BM_FindAFileIdxPerEntry(benchmark::State& State) {
  const int64_t N = FullSize() * State.range(0);
  tSyncProfilePrep P;
  Fill(P, N);
  // Counts the hits, one for each index of 0 or more, which also keeps the lookups' results in
  // use.
  int64_t Found = 0;
  for (auto _ : State) {
    P.InvalidateFileListIndex(); // the index is built inside the timing
    for (int64_t i = 0; i < N; i += 1)
      Found += P.FindAFileIdx(u"\\d" + IntToStr(i / 100), u"file" + IntToStr(i) + u".dat", false,
                              false) >= 0;
  }
  benchmark::DoNotOptimize(Found);
  State.SetItemsProcessed(State.iterations() * N);
}

} // namespace

// The argument multiplies FullSize: 100,000 and 1,000,000 entries, or 10,000 and 100,000 in the
// small setting.
BENCHMARK(BM_TagFileAll)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindAFileIdxPerEntry)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
