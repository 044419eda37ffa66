// Deleting whole trees through the run's file actions: N files in folders of
// 1,000, each deleted by its entry's action (with the check whether its
// folder holds any file left), then the emptied folders removed; and `rm -r`
// of the same tree for comparison, in the same run. The folder check alone
// is measured over one folder of N files, where a walk of the folder for
// every deleted file would cost N^2: 10 times the files should cost about
// 10 times the time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "SyncProfileRunClass.h"
#include "SyncResults.h"

extern char** environ;

namespace {

bool Small() {
  return std::getenv("QV_BENCH_SMALL") != nullptr;
}

// A run that is driven by hand: the constructor sets the state that the deletion steps use, and
// the empty overrides keep log headers, traverser aborts and notifications out of the measurement.
class TBenchRun : public tSyncProfileRun {
public:
  TBenchRun() : tSyncProfileRun(UnicodeString(u"Bench")) {
    if (!SR) SR = std::make_unique<tSyncResults>(IgnoreDeletionErrors);
    RemoveFoldersListR->SetSorted(true);
    LeftToRight = true;
    RemoveEmptyFolders = true;
    // Marks the deletion question as already asked and answered with yes, so that the decision is
    // in place before the first file.
    ProblemAsked[pkDeletion] = true;
    ProblemDecision[pkDeletion] = true;
  }
  void NotifyLogHeader() override {}
  void NotifyTraversersAborting() override {}
  void StoreThisRunsNotificationInfo(bool) override {}
  void CheckIfNotificationsNeedToBeSent(bool, bool) override {}
  // Makes an entry that exists on the right only. Files are marked for deletion, folders are not,
  // as those go later through the list of folders to remove. Parent must be added before its
  // children, since the link is made in both directions here.
  TFileListEntry* Add(TFileListEntry* Parent, const std::string& Base, const std::string& Sub,
                      const std::string& Name, bool Folder) {
    TFileListEntry* E = NewFileListEntry();
    E->SetNameW(FromNative(Name));
    E->SetLeftBasePathW(FromNative(Base));
    E->SetRightBasePathW(FromNative(Base));
    E->SetSubpath(FromNative(Sub), FromNative(Sub));
    E->SetExistsRight(true);
    E->SetIsFolderRight(Folder);
    E->CopyMode = Folder ? cmNot : cmDelete;
    E->Parent = Parent;
    if (Parent) {
      // The list of children is created with the first child, so a folder without any has none.
      if (!Parent->GetContainedFiles()) Parent->SetContainedFiles(new TFileListEntryList());
      Parent->GetContainedFiles()->push_back(E);
    }
    FileList->push_back(E);
    return E;
  }
};

std::string MakeTree(const std::string& Root, int32_t N) {
  mkdir(Root.c_str(), 0755);
  for (int32_t i = 0; i < N; ++i) {
    const std::string Folder = Root + "/d" + std::to_string(i / 1000);
    // The folder is made just before its first file: i = 2000 creates d2, then "file 2000.dat" in
    // it. If that fails, the open below fails too and ends the program.
    if (i % 1000 == 0) mkdir(Folder.c_str(), 0755);
    const std::string F = Folder + "/file " + std::to_string(i) + ".dat";
    int Fd = open(F.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (Fd < 0) std::abort();
    close(Fd);
  }
  return Root;
}

// The arguments are held in strings because posix_spawn takes pointers to writable characters.
// True means that rm ended normally with code 0; the wait makes the caller's timing cover the
// whole deletion.
bool RunRmR(const std::string& Path) {
  std::string a0 = "rm", a1 = "-r", a2 = Path;
  char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, "/bin/rm", nullptr, nullptr, argv, environ) != 0) return false;
  int st = 0;
  return waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

std::string TempRoot() {
  std::string D = "/tmp/qvbenchdelXXXXXX";
  // mkdtemp replaces the X characters in place, so D holds the real folder name afterwards.
  if (!mkdtemp(D.data())) std::abort();
  return D;
}

void BM_DeleteTreeByActions(benchmark::State& state) {
  const int32_t N = Small() ? 2000 : int32_t(state.range(0));
  const std::string Tmp = TempRoot();
  for (auto _ : state) {
    // Creating the files and the entries is kept out of the time.
    state.PauseTiming();
    const std::string Base = MakeTree(Tmp + "/base", N);
    auto R = std::make_unique<TBenchRun>();
    std::vector<TFileListEntry*> Files;
    TFileListEntry* Folder = nullptr;
    for (int32_t i = 0; i < N; ++i) {
      const std::string Sub = "\\d" + std::to_string(i / 1000);
      // Folder stays the parent of the next 1,000 files, until i reaches the next multiple.
      if (i % 1000 == 0) Folder = R->Add(nullptr, Base, "", "d" + std::to_string(i / 1000), true);
      Files.push_back(R->Add(Folder, Base, Sub, "file " + std::to_string(i) + ".dat", false));
    }
    state.ResumeTiming();
    for (TFileListEntry* E : Files) {
      int64_t Code = 0;
      // The subpath begins with a separator, which substr(1) drops because the slash is already
      // added: "\d3" becomes d3 below Base.
      const UnicodeString RightFolder = FromNative(Base) + u"/" + E->GetRightSubPath().substr(1);
      R->PerformVariousFileActions(E, cmDelete, UnicodeString(), UnicodeString(), RightFolder,
                                   &Code, 0, 0, 0, 0, tCopyAll, false, nullptr, nullptr, nullptr);
      if (Code != 0) state.SkipWithError("deletion failed");
    }
    // Runs after the last file is deleted, as only then are all the folders empty. It belongs to
    // the measured time, since rm -r removes the folders as well.
    R->RemoveEmptyFoldersOneSide(R->RemoveFoldersListR, nullptr, R->SR->FoldersRemovedR,
                                 FromNative(Base), false, true);
    state.PauseTiming();
    // Rounds up to whole folders: 2,000 files give 2, and 2,001 would give 3.
    if (R->SR->FoldersRemovedR != (N + 999) / 1000) state.SkipWithError("folders left");
    // The run is destroyed while the clock is stopped, so freeing its entries does not count as
    // deletion.
    R.reset();
    rmdir(Base.c_str());
    state.ResumeTiming();
  }
  rmdir(Tmp.c_str());
  state.SetItemsProcessed(state.iterations() * N);
}
BENCHMARK(BM_DeleteTreeByActions)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_DeleteTreeByRmR(benchmark::State& state) {
  const int32_t N = Small() ? 2000 : int32_t(state.range(0));
  const std::string Tmp = TempRoot();
  for (auto _ : state) {
    state.PauseTiming();
    // The same tree as in the other benchmark, built anew for each iteration because rm takes Base
    // away with it.
    const std::string Base = MakeTree(Tmp + "/base", N);
    state.ResumeTiming();
    if (!RunRmR(Base)) state.SkipWithError("rm -r failed");
  }
  rmdir(Tmp.c_str());
  state.SetItemsProcessed(state.iterations() * N);
}
BENCHMARK(BM_DeleteTreeByRmR)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);

// The folder check after each deletion in one folder of N files.
void BM_HasNoFileChildOneFolder(benchmark::State& state) {
  const int32_t N = Small() ? 2000 : int32_t(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto R = std::make_unique<TBenchRun>();
    // The entries exist in memory only; this benchmark creates no folder /b.
    TFileListEntry* Folder = R->Add(nullptr, "/b", "", "d", true);
    std::vector<TFileListEntry*> Files;
    for (int32_t i = 0; i < N; ++i)
      Files.push_back(R->Add(Folder, "/b", "\\d", "f" + std::to_string(i), false));
    state.ResumeTiming();
    int32_t Empty = 0;
    for (TFileListEntry* E : Files) {
      // The file has to be noted as gone before the question is asked, otherwise the last file
      // would still count as a child.
      R->NoteFileEntryGone(E, true);
      Empty += R->HasNoFileChild(Folder, true);
    }
    state.PauseTiming();
    // Only the check after the last file may say yes. A yes one file too early would make the sum
    // 2, and no yes at all would leave it 0.
    if (Empty != 1) state.SkipWithError("wrong answers");
    R.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * N);
}
// Two sizes a factor of 10 apart show how the cost grows; in the small setting both run with 2,000
// files.
BENCHMARK(BM_HasNoFileChildOneFolder)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
