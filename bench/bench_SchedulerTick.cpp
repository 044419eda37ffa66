// The scheduler's tick over a large table when nothing is due (the earlier
// choice stands, or the choice is made again), and the table's rebuild from
// stored profiles, which reads the configuration once, not per profile.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "DateUtils.h"
#include "QVIniFiles.h"
#include "QVUtilsSettings.h"
#include "SyncProfileBaseClass.h"
#include "SyncScheduler.h"
#include "../tests/TestSupport.h"

namespace {

int64_t Profiles() {
  return std::getenv("QV_BENCH_SMALL") ? 1000 : 10000;
}

// A scheduler whose rows all lie an hour ahead.
struct TQuietTable {
  TQuietTable() : S(nullptr) {
    const TDateTime Now = NowUTC();
    S.ClockUTC = [Now] { return Now; };
    S.FThisSchedulerRunning = true;
    for (int64_t i = 0; i < Profiles(); ++i) {
      TScheduledProfile R;
      R.schProfileNameUTF8.Set("Profile " + std::to_string(i));
      R.schNextRun = R.schOrigNextRun = Now + (60 + double(i % 60)) / 1440;
      S.SchedProfiles.push_back(R);
    }
  }
  TdmScheduler S;
};

void BM_TickNothingDue(benchmark::State& State) {
  TQuietTable T;
  T.S.Timer1Timer();
  for (auto _ : State)
    T.S.Timer1Timer();
  State.counters["profiles"] = double(T.S.SchedProfiles.size());
}

void BM_TickNothingDueChoosingAgain(benchmark::State& State) {
  TQuietTable T;
  for (auto _ : State) {
    T.S.NextRunOK = false;
    T.S.Timer1Timer();
  }
  State.counters["profiles"] = double(T.S.SchedProfiles.size());
}

void BM_RebuildTable(benchmark::State& State) {
  TempDir Tmp("qvbsched");
  const std::string Ini = Tmp.File("q.ini");
  // One stored profile's options, copied under many names in one write.
  QVUseIniWrite = new TQVIniFile(UTF8Decode(Ini));
  tSyncProfileBase P(u"Template");
  P.StoredLeftPath = P.LeftPath = UTF8Decode(Tmp.path() + "/l/");
  P.StoredRightPath = P.RightPath = UTF8Decode(Tmp.path() + "/r/");
  P.LeftToRight = true;
  P.ScheduledNormally = P.RepeatAfter = true;
  P.Mins = 5;
  // Within one interval: nothing needs a new next run.
  P.NextDateTime = Now() + 3.0 / 1440;
  const AnsiString Opt = P.OptionsString(false);
  DoneQVUtilsSettings();
  std::string Text = "[Profiles]\r\n";
  for (int64_t i = 0; i < Profiles(); ++i)
    Text += "opt_Profile " + std::to_string(i) + "=" + Opt + "\r\n";
  WriteFileText(Ini, Text);
  QVUseIniWrite = new TQVIniFile(UTF8Decode(Ini));
  TdmScheduler S(nullptr);
  for (auto _ : State)
    S.UpdateProfileList(NowUTC());
  State.counters["rows"] = double(S.SchedProfiles.size());
  State.SetItemsProcessed(State.iterations() * Profiles());
  DoneQVUtilsSettings();
}

} // namespace

BENCHMARK(BM_TickNothingDue)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TickNothingDueChoosingAgain)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RebuildTable)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
