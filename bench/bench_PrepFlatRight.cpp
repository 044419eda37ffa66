// The flat-right-side pass over a decided list of N left files in N/20
// folders meeting N/2 right files of the flat base folder (N = 10,000 and
// 100,000; 1,000 and 10,000 with QV_BENCH_SMALL): the pass meets every left
// file only with the entries of its name, so ten times the entries cost
// about ten times the time.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "SyncProfilePrepClass.h"

namespace {

void FillList(tSyncProfilePrep& P, int N) {
  // The list the object made for itself.
  P.FileList->clear();
  P.FlatListCreated = true;
  const TFileTime T = 0x01D9000000000000LL;
  for (int i = 0; i < N / 2; ++i) {
    PFileListEntry E = NewFileListEntry();
    E->SetNameW(u"Datei " + IntToStr(int64_t(i)) + u".txt");
    E->SetExistsRight(true);
    E->SetHasRightData(true);
    E->RightSize = i % 100;
    E->RightTime = T;
    E->CopyMode = cmUndetermined;
    P.FileList->push_back(E);
  }
  for (int i = 0; i < N; ++i) {
    PFileListEntry E = NewFileListEntry();
    E->SetNameW(u"Datei " + IntToStr(int64_t(i)) + u".txt");
    E->SetText(etLeftSubPath, "\\Ordner " + std::to_string(i / 20));
    E->SetExistsLeft(true);
    E->SetHasLeftData(true);
    E->LeftSize = i % 100;
    E->LeftTime = T + (i % 3);
    E->CopyMode = cmLeftToRight;
    P.FileList->push_back(E);
  }
}

void BM_ProcessFlatRightSide(benchmark::State& state) {
  const int N = int(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto P = std::make_unique<tSyncProfilePrep>(u"Bench");
    P->LeftToRight = true;
    P->FlatRightSide = true;
    FillList(*P, N);
    state.ResumeTiming();
    P->ProcessFlatRightSide();
    state.PauseTiming();
    // A const input: the in-out form of DoNotOptimize is miscompiled by g++
    // with AddressSanitizer.
    const int LastMode = int(P->FileList->back()->CopyMode);
    benchmark::DoNotOptimize(LastMode);
    P.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * N);
}

const bool Small = std::getenv("QV_BENCH_SMALL") != nullptr;
BENCHMARK(BM_ProcessFlatRightSide)
    ->Arg(Small ? 1000 : 10000)
    ->Arg(Small ? 10000 : 100000)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
