// The cloud drive's item tree: what 1,000,000 files in 10,000 folders cost
// to hold with the name and ID indexes (heap bytes per item, goal at most
// 200), lookups of 8-component paths and of IDs from 10,000 to 1,000,000
// items (time per lookup, goal flat within 2x), and offline subtrees: the
// share of the idle half's memory freed by taking it offline (goal at least
// 70%) and the cost of bringing one subtree back against listing it from
// the tree before (goal at most 2x). QV_BENCH_SMALL: 10,000 items only.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../tests/protocols/cloud/CloudNullDrive.h"
#include "BenchHeapCount.h"
#include "CloudItemStream.h"
#include "CloudItemsIndex.h"
#include "CloudItems.h"
#include "CloudSession.h"
#include "CloudStorage.h"

namespace {

// A drive without a service: only the tree is used.
class TBenchDrive : public TNullCloudDrive {
public:
  TBenchDrive() : TNullCloudDrive(nullptr, nullptr) {
    Session.GDrive = this;
    SetSessionData(&Session);
  }
  AnsiString txtProtocolName() const override { return "BenchCloud"; }
  int32_t RC_SETTINGS_GUI() const override { return 0; }
  void InitSynapse(THttpEngine*, const void*, void*) override {}
  void CountHTTPRequest() override {}
  void LogHTTPStatistics() override {}
  THttpEngine* EnterFHTTPUse(bool) override { return nullptr; }
  void UpdateAuthenticationBeforeRetry(UnicodeString&, TCoreCloudHeaders&) override {}
  void ProcessCloudDelays() override {}
  void ProcessRateLimitMessage(const AnsiString&, int32_t) override {}
  int32_t HttpsGet(const UnicodeString&, TStream*, int64_t, bool, bool, const TCoreCloudHeaders&,
                   bool, int32_t, bool) override {
    return 0;
  }
  bool TestTokens() override { return true; }
  bool RefreshAccess(bool, bool& NeedToReauthenticate) override {
    NeedToReauthenticate = false;
    return true;
  }
  void DoAuth(bool) override {}

  TSessionData Session;
};

// The heap plus the slot tables mapped beside it (large ID indexes).
int64_t HeldNow() {
  return QVHeapCount::Live.load() + CloudTableMappedBytes();
}

bool Small() {
  return std::getenv("QV_BENCH_SMALL") != nullptr;
}

// The shape of a tree: 7 levels of folders whose last level holds the files
// (PerFolder per folder), so that a file's path has 8 components.
std::vector<int> Branching(int Files, int PerFolder) {
  int leaves = Files / PerFolder;
  std::vector<int> b;
  for (int f : {5, 4, 5, 2, 2, 5, 5}) {
    const int take = leaves % f == 0 ? f : 1;
    b.push_back(take);
    leaves /= take;
  }
  b.back() *= leaves; // what did not divide goes to the last level
  return b;
}

std::string RandomText(std::mt19937_64& R, const char* Alphabet, size_t AlphabetSize, size_t N) {
  std::string s(N, ' ');
  for (char& c : s)
    c = Alphabet[R() % AlphabetSize];
  return s;
}

struct TTree {
  std::unique_ptr<TBenchDrive> Drive;
  std::vector<std::string> FilePaths; // "/"-separated, 8 components
  std::vector<std::string> FileIDs;
  std::vector<TCustomCloudItems*> TopLevel, SecondLevel;
  int64_t Items = 0;
};

// A service's listing as drivers enter it: names, sizes, times and, with
// Random, 28-character random IDs and an MD5 checksum per file (as the
// services that hash their files give them); without, numeric IDs handed
// out in order and no checksum (as others do).
void Build(TTree& T, int Files, bool KeepPaths, bool Random = true, int PerFolder = 100) {
  static const char kB62[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  static const char kHex[] = "0123456789abcdef";
  std::mt19937_64 r(42);
  T.Drive = std::make_unique<TBenchDrive>();
  TBenchDrive* d = T.Drive.get();
  const std::vector<int> b = Branching(Files, PerFolder);
  int64_t fileNo = 0;
  std::function<void(TCustomCloudItems*, size_t, const std::string&)> level =
      [&](TCustomCloudItems* c, size_t depth, const std::string& path) {
        if (depth == b.size()) {
          for (int i = 0; i < PerFolder; ++i, ++fileNo) {
            TCustomCloudItem* it = c->Add();
            char name[40];
            std::snprintf(name, sizeof name, "IMG_20230101_%06lld.jpg", (long long)fileNo);
            it->SetFileNameUTF8(name);
            it->SetItemType(ciFile);
            const std::string id =
                Random ? RandomText(r, kB62, 62, 28) : std::to_string(400000000000LL + fileNo * 7);
            it->SetFileIDUTF8(id);
            AddToIndex(d, it);
            it->SetSize(int64_t(r() % 5000000));
            it->SetModifiedDate(44927.0 + double(r() % 100000) / 1000.0);
            it->SetCreationDate(44927.0);
            if (Random) it->Setmd5Checksum(RandomText(r, kHex, 16, 32));
            ++T.Items;
            if (KeepPaths) {
              T.FilePaths.push_back(path + "/" + name);
              T.FileIDs.push_back(id);
            }
          }
          return;
        }
        for (int i = 0; i < b[depth]; ++i) {
          TCustomCloudItem* f = c->Add();
          const std::string name = "Folder " + std::to_string(depth) + "-" + std::to_string(i);
          f->SetFileNameUTF8(name);
          f->SetItemType(ciFolder);
          f->SetFileIDUTF8(Random ? RandomText(r, kB62, 62, 28)
                                  : std::to_string(300000000000LL + T.Items));
          AddToIndex(d, f);
          f->AllocateFolder(d);
          ++T.Items;
          if (depth == 0) T.TopLevel.push_back(f->Folder());
          if (depth == 1) T.SecondLevel.push_back(f->Folder());
          level(f->Folder(), depth + 1, path.empty() ? name : path + "/" + name);
        }
      };
  level(d->GetRootItems(), 0, "");
}

// Builds every folder's name index, as lookups by name do.
void IndexNames(TCustomCloudItems* C) {
  C->CreateNameIndex();
  for (TCustomCloudItem* it : C->List())
    if (it->Folder()) IndexNames(it->Folder());
}

// Asks every folder's path once, as lookups by ID keep it (one file of each
// folder looked up).
void KeepFolderPaths(TCustomCloudItems* C) {
  bool fileDone = false;
  for (TCustomCloudItem* it : C->List()) {
    if (it->Folder()) {
      KeepFolderPaths(it->Folder());
    } else if (!fileDone) {
      UnicodeString path;
      C->FindItemByID(it->GetFileIDUTF8(), path, true);
      fileDone = true;
    }
  }
}

void BM_TreeMemory(benchmark::State& State) {
  const int files = Small() ? 10'000 : 1'000'000;
  const bool random = State.range(0) != 0;
  const int perFolder = int(State.range(1));
  const bool pathsKept = State.range(2) != 0;
  double perItem = 0;
  int64_t items = 0;
  for (auto _ : State) {
    malloc_trim(0);
    const int64_t before = HeldNow();
    TTree t;
    Build(t, files, false, random, perFolder);
    IndexNames(t.Drive->GetRootItems());
    if (pathsKept) KeepFolderPaths(t.Drive->GetRootItems());
    items = t.Items;
    perItem = double(HeldNow() - before) / double(items);
    State.PauseTiming();
    t.Drive.reset();
    State.ResumeTiming();
  }
  State.counters["items"] = double(items);
  State.counters["bytes_per_item"] = QVHeapCount::Counting ? perItem : -1;
}
BENCHMARK(BM_TreeMemory)
    ->ArgsProduct({{1, 0}, {100, 10}, {0, 1}})
    ->ArgNames({"random_ids_md5", "per_folder", "paths_kept"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(Small() ? 1 : 3);

// Lookups of random files: by path (one name-index lookup per component)
// and by ID through the drive's index.
void BM_Lookup(benchmark::State& State) {
  const int files = int(State.range(0));
  const bool byID = State.range(1) != 0;
  // 0: random files of the whole tree (memory latency grows with the tree);
  // else that many distinct files again and again (the lookup's own work).
  const size_t hot = size_t(State.range(2));
  if (Small() && files > 10'000) {
    for (auto _ : State) {
    }
    return;
  }
  static TTree t;
  static int built = 0;
  if (built != files) {
    t = TTree();
    Build(t, files, true);
    IndexNames(t.Drive->GetRootItems());
    built = files;
  }
  std::mt19937_64 r(7);
  std::vector<size_t> order(100000);
  for (size_t& o : order)
    o = size_t(r() % t.FilePaths.size());
  if (hot)
    for (size_t i = hot; i < order.size(); ++i)
      order[i] = order[i % hot];
  // The paths and IDs as the engine hands them over (a reply just read),
  // prepared in lookup order outside the timing: reading a key from the
  // list of all keys would add a miss of its own that grows with the tree.
  std::vector<std::vector<UnicodeString>> parts(order.size());
  std::vector<UTF8String> ids(byID ? order.size() : 0);
  for (size_t i = 0; i < ids.size(); ++i)
    ids[i] = t.FileIDs[order[i]];
  for (size_t i = 0; i < order.size(); ++i) {
    const std::string& p = t.FilePaths[order[i]];
    size_t s = 0;
    for (;;) {
      const size_t e = p.find('/', s);
      parts[i].push_back(UTF8Decode(p.substr(s, e - s)));
      if (e == std::string::npos) break;
      s = e + 1;
    }
  }
  size_t k = 0;
  int64_t misses = 0;
  for (auto _ : State) {
    const size_t i = k++ % order.size();
    TCustomCloudItem* it = nullptr;
    if (byID) {
      UnicodeString path;
      it = t.Drive->GetRootItems()->FindItemByID(ids[i], path, true);
    } else {
      TCustomCloudItems* c = t.Drive->GetRootItems();
      for (const UnicodeString& seg : parts[i]) {
        it = c ? c->FindNameViaIndex(seg, true) : nullptr;
        c = it ? it->Folder() : nullptr;
      }
    }
    if (!it) ++misses;
    benchmark::DoNotOptimize(it);
  }
  if (misses) State.SkipWithError("a lookup missed");
  State.counters["components"] = byID ? 1 : double(parts[0].size());
}
benchmark::internal::Benchmark* const kLookup = [] {
  auto* b = benchmark::RegisterBenchmark("BM_Lookup", BM_Lookup)
                ->ArgsProduct({{10'000, 100'000, 1'000'000}, {0, 1}, {0, 1000}})
                ->ArgNames({"files", "by_id", "hot_set"})
                ->Repetitions(Small() ? 1 : 3)
                ->ReportAggregatesOnly(true);
  // The small size is a quick check (also under the sanitizers).
  if (Small()) b->Iterations(2000);
  return b;
}();

// Age every collection of a subtree.
void Age(TCustomCloudItems* C, int64_t Tick) {
  C->SetLastUsageTick(Tick);
  for (TCustomCloudItem* it : C->List())
    if (it->Folder()) Age(it->Folder(), Tick);
}

// The listing of a subtree from the tree, as the cloud adapter lists: an
// entry with the name, size, time and kind of every item.
struct TListEntry {
  UnicodeString Name;
  int64_t Size;
  double Time;
  bool Folder;
};
int64_t ListSubtree(TCustomCloudItems* C, std::vector<TListEntry>& Out) {
  int64_t n = 0;
  const int32_t count = C->Count();
  for (int32_t i = 0; i < count; ++i) {
    TCustomCloudItem* it = C->Items(i);
    Out.push_back(
        TListEntry{it->GetFileName(), it->Size(), it->ModifiedDate(), it->ItemType() == ciFolder});
    ++n;
    if (it->Folder()) n += ListSubtree(it->Folder(), Out);
  }
  return n;
}
int64_t ListSubtree(TCustomCloudItems* C) {
  std::vector<TListEntry> out;
  return ListSubtree(C, out);
}

void BM_Offline(benchmark::State& State) {
  // The policy acts from 50,000 items on and takes subtrees of 5,000 or more:
  // 100,000 files give 20 such subtrees.
  const int files = Small() ? 100'000 : 1'000'000;
  const bool random = State.range(0) != 0;
  double freedShare = 0, offlineBytes = 0, restoreVsList = 0, restoreMs = 0, listMs = 0;
  int64_t taken = 0;
  for (auto _ : State) {
    State.PauseTiming();
    malloc_trim(0);
    const int64_t start = HeldNow();
    TTree t;
    Build(t, files, false, random);
    IndexNames(t.Drive->GetRootItems());
    TBenchDrive* d = t.Drive.get();
    const int64_t held = HeldNow() - start;
    // The idle half: the first half of the second-level folders.
    const int64_t now = TickCount64Offset();
    Age(d->GetRootItems(), now);
    const size_t half = t.SecondLevel.size() / 2;
    int64_t halfItems = 0;
    for (size_t i = 0; i < half; ++i) {
      Age(t.SecondLevel[i], now - 60'000 - int64_t(i) * 1000);
      bool inUse = false;
      t.SecondLevel[i]->UpdateCountsAndLastUsageTicksRecursively(inUse);
      halfItems += t.SecondLevel[i]->RecursiveItemCount() + 1;
    }
    // The list time of one subtree before it goes.
    TCustomCloudItems* probe = t.SecondLevel[0];
    const auto l0 = std::chrono::steady_clock::now();
    const int64_t listed = ListSubtree(probe);
    listMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - l0).count();
    Age(probe, now - 60'000);
    const int64_t before = HeldNow();
    State.ResumeTiming();
    SaveMemory(d, false);
    State.PauseTiming();
    taken = d->FTotalOfflineCount;
    const int64_t after = HeldNow();
    const double halfHeld = double(held) * double(halfItems) / double(t.Items);
    freedShare = double(before - after) / halfHeld;
    offlineBytes = (double(after - start) - (double(held) - halfHeld)) / double(halfItems);
    // Bring one subtree back by an access, then list it as before.
    const auto r0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(probe->Count());
    restoreMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - r0).count();
    if (ListSubtree(probe) != listed) State.SkipWithError("the subtree came back changed");
    restoreVsList = restoreMs / listMs;
    t.Drive.reset();
    State.ResumeTiming();
  }
  State.counters["items_offline"] = double(taken);
  State.counters["freed_share"] = QVHeapCount::Counting ? freedShare : -1;
  State.counters["offline_bytes_per_item"] = QVHeapCount::Counting ? offlineBytes : -1;
  State.counters["restore_ms"] = restoreMs;
  State.counters["list_ms"] = listMs;
  State.counters["restore_vs_list"] = restoreVsList;
}
benchmark::internal::Benchmark* const kOffline = [] {
  auto* b = benchmark::RegisterBenchmark("BM_Offline", BM_Offline)
                ->ArgName("random_ids_md5")
                ->Unit(benchmark::kMillisecond)
                ->Iterations(1)
                ->Repetitions(Small() ? 1 : 3);
  // The small check takes one shape.
  b->Arg(1);
  if (!Small()) b->Arg(0);
  return b;
}();

} // namespace

BENCHMARK_MAIN();
