// Checkpoint's hot path: all switches off and the thread already listed, the
// state of every file operation; then with the history ring on.
#include <benchmark/benchmark.h>

#include "QVCheckpoints.h"

namespace {

const ShortString ShortTag("DCopy01");

void BM_CheckpointShortString(benchmark::State& State) {
  Checkpoint(ShortTag); // registers the thread outside the timing
  for (auto _ : State)
    Checkpoint(ShortTag);
  State.SetItemsProcessed(State.iterations());
}

void BM_CheckpointLiteral(benchmark::State& State) {
  Checkpoint("DCopy02");
  for (auto _ : State)
    Checkpoint("DCopy02");
  State.SetItemsProcessed(State.iterations());
}

void BM_CheckpointWide(benchmark::State& State) {
  const UnicodeString Tag = u"PSAC1.Compare";
  CheckpointW(Tag);
  for (auto _ : State)
    CheckpointW(Tag);
  State.SetItemsProcessed(State.iterations());
}

void BM_CheckpointRing(benchmark::State& State) {
  if (State.thread_index() == 0) CPHistoryRingOn.store(true);
  Checkpoint(ShortTag);
  for (auto _ : State)
    Checkpoint(ShortTag);
  State.SetItemsProcessed(State.iterations());
  if (State.thread_index() == 0) CPHistoryRingOn.store(false);
}

} // namespace

BENCHMARK(BM_CheckpointShortString);
BENCHMARK(BM_CheckpointShortString)->Threads(8);
BENCHMARK(BM_CheckpointLiteral);
BENCHMARK(BM_CheckpointWide);
BENCHMARK(BM_CheckpointWide)->Threads(8);
BENCHMARK(BM_CheckpointRing);
BENCHMARK(BM_CheckpointRing)->Threads(8);

BENCHMARK_MAIN();
