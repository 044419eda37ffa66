// The move passes (moved files, moved folders, renamed files) over a decided
// list of N entries in folders of 100, 1% of the files moved to another
// folder on the left and as many renamed on the right. 10 times the entries
// should cost at most 12 times the time.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "SyncProfilePrepClass.h"

namespace {

class TBenchProfile : public tSyncProfilePrep {
public:
  using tSyncProfilePrep::tSyncProfilePrep;
};

TFileListEntry* Add(tSyncProfilePrep& P, TFileListEntry* Parent, const std::string& Sub,
                    const std::string& Name, bool L, bool R, bool Folder, int64_t Size,
                    TCopyMode cm) {
  TFileListEntry* E = NewFileListEntry();
  E->SetNameW(FromNative(Name));
  E->SetSubpath(FromNative(Sub), FromNative(Sub));
  E->Parent = Parent;
  E->Depth = Parent ? Parent->Depth + 1 : 0;
  E->SetExistsLeft(L);
  E->SetExistsRight(R);
  E->SetIsFolderLeft(Folder && L);
  E->SetIsFolderRight(Folder && R);
  E->LeftSize = L ? Size : 0;
  E->RightSize = R ? Size : 0;
  E->LeftTime = L ? 133000000000000000 + Size * 10000000 : 0;
  E->RightTime = R ? 133000000000000000 + Size * 10000000 : 0;
  E->CopyMode = E->PlannedCopyMode = cm;
  P.FileList->push_back(E);
  return E;
}

// Folders of 100 files; every 100th file moved from folder k to folder k+1
// on the left, every 100th (offset 50) renamed on the right.
void MakeList(tSyncProfilePrep& P, int32_t N) {
  // The list the object made for itself.
  P.FileList->clear();
  P.FileList->reserve(size_t(N) * 11 / 10);
  const int32_t Folders = std::max(2, N / 100);
  for (int32_t d = 0; d < Folders; ++d) {
    const std::string Sub = "\\d" + std::to_string(d);
    TFileListEntry* F = Add(P, nullptr, "", "d" + std::to_string(d), true, true, true, 0, cmNot);
    for (int32_t f = 0; f < 100; ++f) {
      const int64_t Size = int64_t(d) * 100 + f + 1; // unique per file
      const std::string Name = "file " + std::to_string(f) + ".dat";
      if (f == 0 && d + 1 < Folders) {
        Add(P, F, Sub, Name, false, true, false, Size, cmRightToLeft); // left moved it away
      } else if (f == 1 && d > 0) {
        const int64_t From = int64_t(d - 1) * 100 + 1;
        Add(P, F, Sub, "file 0.dat", true, false, false, From, cmLeftToRight); // arrived
        Add(P, F, Sub, Name, true, true, false, Size, cmNot);
      } else if (f == 50) {
        Add(P, F, Sub, Name, true, false, false, Size, cmDelete);               // old name
        Add(P, F, Sub, "renamed.dat", false, true, false, Size, cmRightToLeft); // new name
      } else
        Add(P, F, Sub, Name, true, true, false, Size, cmNot);
    }
  }
  P.EntryCount = int32_t(P.FileList->size());
  P.LeftEntryCount = P.EntryCount.load();
  P.RightEntryCount = P.EntryCount.load();
  P.LeftOrphans = Folders * 2;
  P.RightOrphans = Folders * 2;
  P.FlatListCreated = true;
}

void BM_MovePasses(benchmark::State& state) {
  const std::string Dir = "/tmp/qvbenchmovesXXXXXX";
  std::string D = Dir;
  if (!mkdtemp(D.data())) std::abort();
  int64_t Moves = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto P = std::make_unique<TBenchProfile>(u"Bench");
    P->RealLeftPath = P->RealRightPath = FromNative(D);
    P->LeftToRight = P->RightToLeft = true;
    P->Subfolders = P->DetectRenamedFiles = true;
    P->CaseSensitiveMode = true;
    MakeList(*P, int32_t(state.range(0)));
    state.ResumeTiming();
    P->FindMovedFiles();
    P->FindMovedFolders();
    P->FindRenamedFiles();
    state.PauseTiming();
    Moves = 0;
    for (TFileListEntry* E : *P->FileList)
      Moves += E->CopyMode == cmMove || E->CopyMode == cmRename;
    P.reset();
    state.ResumeTiming();
  }
  rmdir(D.c_str());
  state.counters["entries"] = double(state.range(0));
  state.counters["moves"] = double(Moves);
}
BENCHMARK(BM_MovePasses)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
