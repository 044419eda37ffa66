// QV_DATABASE_BENCH: it starts the database engine.
// One side listed folder by folder: through the local traverser (a real
// scan) and through the cache traverser from the database of file states
// that a run over the same tree left behind, 100,000 files in 5,000 folders
// (2,000 in 100 when QV_BENCH_SMALL is set). Both phases walk the same
// folders in the same order and count the same items.
// Phases: BM_RealScan, BM_CacheScan; items per second are items listed;
// BM_CacheListing is the cached listing alone, for profiles.
// BM_CacheVsReal takes both in turns; BM_StoreRowCost is the engine's own
// part per folder row.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Basics.h"
#include "FbClient.h"
#include "DateUtils.h"
#include "QVFolderTraverse.h"
#include "SyncCacheTraverser.h"
#include "SyncDatabaseFast.h"

namespace {

struct TTree {
  std::string Root;
  UnicodeString Base, DBFile;
  int Folders = 0, FilesPerFolder = 20;
  TTree() {
    Folders = std::getenv("QV_BENCH_SMALL") ? 100 : 5000;
    const char* T = std::getenv("TMPDIR");
    std::string Tmp = std::string(T && *T ? T : "/tmp") + "/qvbenchcacheXXXXXX";
    if (!mkdtemp(Tmp.data())) std::abort();
    Root = Tmp + "/side";
    mkdir(Root.c_str(), 0755);
    Base = UTF8Decode(Root) + u"/";
    DBFile = UTF8Decode(Tmp) + u"/state.syncfdb";
    tFastSyncDatabase Db;
    if (!Db.OpenDatabase(DBFile, false, true, true, true)) std::abort();
    for (int d = 0; d < Folders; ++d) {
      const std::string Dir = "folder " + std::to_string(d);
      mkdir((Root + "/" + Dir).c_str(), 0755);
      for (int f = 0; f < FilesPerFolder; ++f) {
        const std::string File = Dir + "/file_" + std::to_string(f) + ".dat";
        const int Fd = open((Root + "/" + File).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        if (Fd < 0 || write(Fd, "data", size_t(f % 5)) < 0) std::abort();
        close(Fd);
      }
    }
    // The database as a run leaves it: the records of what the side lists.
    tQVWindowsFolderTraverse L;
    Walk(L, [&](const UnicodeString& Rel, const DirType& F) {
      tDatabaseRec Rec;
      Rec.VolData[1].FileSize = F.Size;
      Rec.VolData[1].FileTime = F.Time;
      Rec.VolData[1].Flags = dbfHasData | dbfExists | ((F.Attr & 0x10) ? dbfFolder : 0);
      UnicodeString Path = u"\\" + Rel + F.Name;
      for (char16_t& C : Path)
        if (C == u'/') C = u'\\';
      if (Db.AddRecord(Path, Rec, true, false, true) <= 0) std::abort();
    });
    if (!Db.CloseDatabase(false, false, Now())) std::abort();
  }
  ~TTree() {
    std::error_code Ec;
    std::filesystem::remove_all(std::filesystem::path(Root).parent_path(), Ec);
  }

  // Lists the base and every folder below it, depth first; Visit gets each item.
  template <class TVisit> int64_t Walk(tQVFolderTraverse& T, TVisit&& Visit) {
    int64_t Items = 0;
    std::vector<UnicodeString> Todo{u""};
    while (!Todo.empty()) {
      const UnicodeString Rel = std::move(Todo.back());
      Todo.pop_back();
      PDirType F = nullptr;
      for (int64_t R = T.FindFirst(Base + Rel + u"*", 0xFFFFFFFF, F, {}); R == 0;
           R = T.FindNext(F)) {
        if (F->Name == u"." || F->Name == u"..") continue;
        ++Items;
        Visit(Rel, *F);
        if (F->Attr & 0x10) Todo.push_back(Rel + F->Name + u"/");
      }
      if (F) T.FindClose(F);
    }
    return Items;
  }
};

TTree& Tree() {
  static TTree T;
  return T;
}

void BM_RealScan(benchmark::State& State) {
  TTree& T = Tree();
  int64_t Items = 0;
  for (auto _ : State) {
    tQVWindowsFolderTraverse L;
    Items = T.Walk(L, [](const UnicodeString&, const DirType&) {});
  }
  State.SetItemsProcessed(State.iterations() * Items);
  State.counters["items"] = double(Items);
}

// The run has its database open anyway: opening and closing it is not
// part of the listing.
void BM_CacheScan(benchmark::State& State) {
  TTree& T = Tree();
  int64_t Items = 0;
  for (auto _ : State) {
    State.PauseTiming();
    tQVWindowsFolderTraverse L;
    L.BasePath = T.Base;
    auto Db = std::make_unique<tFastSyncDatabase>();
    if (!Db->OpenDatabase(T.DBFile, false, true, true, true)) {
      State.SkipWithError("database not opened");
      return;
    }
    Db->LeftVolIdx = 1;
    TThreadsafeStringList Direct(u"FoldersReadDirectlyList");
    State.ResumeTiming();
    {
      tQVCacheFolderTraverse C(&L, Db.get(), true, false, &Direct, nullptr);
      Items = T.Walk(C, [](const UnicodeString&, const DirType&) {});
    }
    State.PauseTiming();
    if (Direct.Count() != 0) {
      State.SkipWithError(
          ("folders were read from the side: " + UTF8Encode(Direct.Strings(0))).c_str());
      return;
    }
    Db->CloseDatabase(false, false, Now());
    Db.reset();
    State.ResumeTiming();
  }
  State.SetItemsProcessed(State.iterations() * Items);
  State.counters["items"] = double(Items);
}

// Only the cached listing, over one connection opened before the first
// round, so that a profile of many rounds sees little but the listing. Each
// round takes a traverser of its own, as each run does, and with it a read
// ahead of its own: the database's folder cache holds a few folders only.
void BM_CacheListing(benchmark::State& State) {
  TTree& T = Tree();
  auto Db = std::make_unique<tFastSyncDatabase>();
  if (!Db->OpenDatabase(T.DBFile, false, true, true, true)) {
    State.SkipWithError("database not opened");
    return;
  }
  Db->LeftVolIdx = 1;
  tQVWindowsFolderTraverse L;
  L.BasePath = T.Base;
  TThreadsafeStringList Direct(u"FoldersReadDirectlyList");
  int64_t Items = 0;
  for (auto _ : State) {
    {
      tQVCacheFolderTraverse C(&L, Db.get(), true, false, &Direct, nullptr);
      Items = T.Walk(C, [](const UnicodeString&, const DirType&) {});
    }
    // A look-up without a hold lets the next round read ahead again.
    State.PauseTiming();
    UnicodeString Top = u"\\";
    int64_t Id = 0;
    Db->ReadFolderStream(Top, nullptr, Id);
    State.ResumeTiming();
  }
  if (Db->ReadAheadPasses != int64_t(State.iterations()))
    State.SkipWithError("a round listed without reading the folder rows ahead");
  else if (Direct.Count() != 0)
    State.SkipWithError(
        ("folders were read from the side: " + UTF8Encode(Direct.Strings(0))).c_str());
  Db->CloseDatabase(false, false, Now());
  State.SetItemsProcessed(State.iterations() * Items);
  State.counters["items"] = double(Items);
}

// Both listings in the same round, taking turns, so that the ratio is not
// skewed by the machine's load changing between two benchmarks; reports
// each one's time, their ratio (goal: at most 0.5) and where the cached
// listing spends its time.
void BM_CacheVsReal(benchmark::State& State) {
  TTree& T = Tree();
  double RealS = 0, CacheS = 0, SqlS = 0, DecompressS = 0, LoadS = 0;
  int64_t Goto = 0, Read = 0, Next = 0, RealItems = 0, CacheItems = 0, Passes = 0;
  double RealCpuS = 0, CacheCpuS = 0;
  using Clock = std::chrono::steady_clock;
  auto ThreadCpu = [] {
    timespec Ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &Ts);
    return double(Ts.tv_sec) + double(Ts.tv_nsec) / 1e9;
  };
  for (auto _ : State) {
    const double C0 = ThreadCpu();
    const auto T0 = Clock::now();
    {
      tQVWindowsFolderTraverse L;
      RealItems = T.Walk(L, [](const UnicodeString&, const DirType&) {});
    }
    const auto T1 = Clock::now();
    RealCpuS += ThreadCpu() - C0;
    // Opened as the run has it open before it lists: what the listing
    // reads of it counts, from a fresh connection as in a run.
    State.PauseTiming();
    auto Db = std::make_unique<tFastSyncDatabase>();
    if (!Db->OpenDatabase(T.DBFile, false, true, true, true)) {
      State.SkipWithError("database not opened");
      return;
    }
    Db->LeftVolIdx = 1;
    State.ResumeTiming();
    const auto T2 = Clock::now();
    const double C2 = ThreadCpu();
    tQVWindowsFolderTraverse L;
    L.BasePath = T.Base;
    TThreadsafeStringList Direct(u"FoldersReadDirectlyList");
    {
      auto* C = new tQVCacheFolderTraverse(&L, Db.get(), true, false, &Direct, nullptr);
      CacheItems = T.Walk(*C, [](const UnicodeString&, const DirType&) {});
      Goto += C->GotoFolderTicks;
      Read += C->ReadRecordTicks;
      Next += C->NextFileTicks;
      RevertToUncachedTraverser(C);
    }
    const auto T3 = Clock::now();
    CacheCpuS += ThreadCpu() - C2;
    RealS += std::chrono::duration<double>(T1 - T0).count();
    CacheS += std::chrono::duration<double>(T3 - T2).count();
    SqlS += Db->ReadFastFolderSeconds;
    Passes += Db->ReadAheadPasses;
    DecompressS += Db->DecompressionSeconds;
    LoadS += Db->FCLoadRecSeconds;
    State.PauseTiming();
    Db->CloseDatabase(false, false, Now());
    State.ResumeTiming();
    if (Direct.Count() != 0 || CacheItems != RealItems) {
      State.SkipWithError("the cached listing is not the side's");
      return;
    }
  }
  const double N = double(State.iterations());
  State.counters["real_ms"] = RealS * 1000 / N;
  State.counters["cache_ms"] = CacheS * 1000 / N;
  State.counters["cache_vs_real"] = RealS > 0 ? CacheS / RealS : 0;
  State.counters["real_cpu_ms"] = RealCpuS * 1000 / N;
  State.counters["cache_cpu_ms"] = CacheCpuS * 1000 / N;
  State.counters["goto_folder_ms"] = double(Goto) / N;
  State.counters["read_record_ms"] = double(Read) / N;
  State.counters["next_file_ms"] = double(Next) / N;
  State.counters["sql_read_ms"] = SqlS * 1000 / N;
  State.counters["read_ahead_passes"] = double(Passes) / N;
  State.counters["decompress_ms"] = DecompressS * 1000 / N;
  State.counters["load_records_ms"] = LoadS * 1000 / N;
  State.SetItemsProcessed(State.iterations() * (RealItems + CacheItems));
}

// What the engine itself costs per folder row, on its own connection to the
// same file: a row looked up by its path, every row in one ordered pass,
// every row in the table's order (the cached listing's read ahead), and a
// statement that reads no table; in microseconds per row or statement.
void BM_StoreRowCost(benchmark::State& State) {
  TTree& T = Tree();
  using Clock = std::chrono::steady_clock;
  auto Us = [](Clock::time_point From) {
    return std::chrono::duration<double, std::micro>(Clock::now() - From).count();
  };
  double ByPath = 0, Ordered = 0, NaturalUs = 0, NarrowUs = 0, WideUs = 0, NoTable = 0;
  double StreamBytes = 0, NarrowRows = 0;
  int64_t Rows = 0;
  int Iteration = 0;
  // A copy of the file: the narrower table stays out of the runs' database.
  const std::string Copy = UTF8Encode(T.DBFile) + ".rowcost";
  std::filesystem::copy_file(UTF8Encode(T.DBFile), Copy,
                             std::filesystem::copy_options::overwrite_existing);
  for (auto _ : State) {
    auto A = fbdb::TFbAttachment::Attach(Copy, fbdb::TFbConnectParams{});
    std::vector<std::string> Paths;
    {
      fbdb::TFbStatement S(*A, "SELECT PATHNAME FROM FASTFOLDERS");
      S.Open();
      while (S.Fetch())
        Paths.push_back(S.AsText("PATHNAME"));
    }
    Rows = int64_t(Paths.size());
    fbdb::TFbStatement One(*A, "SELECT * FROM FASTFOLDERS WHERE PATHNAME=:PATHNAME");
    auto T0 = Clock::now();
    for (const std::string& P : Paths) {
      One.Set("PATHNAME", fbdb::TFbValue::Text(P));
      One.Open();
      if (!One.Fetch() || One.AsText("DATASTRING").size() + One.AsText("DATA").size() == 0)
        State.SkipWithError("a folder row without its contents");
      One.Close();
    }
    ByPath += Us(T0) / double(Rows);
    fbdb::TFbStatement All(*A, "SELECT * FROM FASTFOLDERS ORDER BY PATHNAME");
    T0 = Clock::now();
    All.Open();
    while (All.Fetch())
      benchmark::DoNotOptimize(All.AsText("DATASTRING").size() + All.AsText("DATA").size());
    Ordered += Us(T0) / double(Rows);
    fbdb::TFbStatement Natural(*A, "SELECT ID,PATHNAME,VOL1COUNT,VOL2COUNT,VOL3COUNT,VOL4COUNT,"
                                   "VOL5COUNT,DATASTRING,DATA FROM FASTFOLDERS");
    T0 = Clock::now();
    Natural.Open();
    while (Natural.Fetch())
      benchmark::DoNotOptimize(Natural.AsText("DATASTRING").size() + Natural.AsText("DATA").size() +
                               Natural.AsText("PATHNAME").size());
    NaturalUs += Us(T0) / double(Rows);
    // The same rows copied into two new tables, one with the stream column
    // as wide as the store's and one 4,000 bytes wide: the width alone.
    if (Iteration++ == 0) {
      for (const char* Table : {"NARROWROWS", "WIDEROWS"}) {
        const std::string Name = Table;
        A->ExecuteImmediate("CREATE TABLE " + Name +
                            " (ID INTEGER NOT NULL, PATHNAME VARCHAR(680) CHARACTER SET UTF8, "
                            "VOL1COUNT BIGINT, VOL2COUNT BIGINT, VOL3COUNT BIGINT, VOL4COUNT "
                            "BIGINT, VOL5COUNT BIGINT, DATASTRING VARCHAR(" +
                            (Name == "WIDEROWS" ? "32000" : "4000") +
                            ") CHARACTER SET NONE, DATA BLOB SUB_TYPE 0)");
        A->Commit();
        fbdb::TFbStatement Fill(*A, "INSERT INTO " + Name +
                                        " SELECT ID,PATHNAME,VOL1COUNT,VOL2COUNT,VOL3COUNT,"
                                        "VOL4COUNT,VOL5COUNT,DATASTRING,DATA FROM FASTFOLDERS "
                                        "WHERE CHAR_LENGTH(DATASTRING) <= 4000");
        Fill.Execute();
        A->Commit();
      }
      fbdb::TFbStatement Len(*A, "SELECT AVG(CHAR_LENGTH(DATASTRING)) AS L, COUNT(*) AS N FROM "
                                 "NARROWROWS");
      Len.Open();
      if (Len.Fetch()) {
        StreamBytes = double(Len.AsInt("L"));
        NarrowRows = double(Len.AsInt("N"));
      }
      Len.Close();
    }
    for (const char* Table : {"NARROWROWS", "WIDEROWS"}) {
      fbdb::TFbStatement Copy(*A, std::string("SELECT ID,PATHNAME,VOL1COUNT,VOL2COUNT,VOL3COUNT,"
                                              "VOL4COUNT,VOL5COUNT,DATASTRING,DATA FROM ") +
                                      Table);
      T0 = Clock::now();
      Copy.Open();
      while (Copy.Fetch())
        benchmark::DoNotOptimize(Copy.AsText("DATASTRING").size() + Copy.AsText("DATA").size() +
                                 Copy.AsText("PATHNAME").size());
      (Table[0] == 'N' ? NarrowUs : WideUs) += Us(T0) / double(Rows);
    }
    fbdb::TFbStatement None(*A, "SELECT 1 AS X FROM RDB$DATABASE");
    T0 = Clock::now();
    for (int i = 0; i < 1000; ++i) {
      None.Open();
      None.Fetch();
      None.Close();
    }
    NoTable += Us(T0) / 1000;
  }
  const double N = double(State.iterations());
  State.counters["rows"] = double(Rows);
  State.counters["by_path_us"] = ByPath / N;
  State.counters["ordered_us"] = Ordered / N;
  State.counters["natural_us"] = NaturalUs / N;
  State.counters["no_table_us"] = NoTable / N;
  State.counters["narrow_us"] = NarrowUs / N;
  State.counters["wide_us"] = WideUs / N;
  State.counters["narrow_rows"] = NarrowRows;
  State.counters["stream_bytes"] = StreamBytes;
  std::filesystem::remove(Copy);
}

BENCHMARK(BM_RealScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CacheScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CacheListing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CacheVsReal)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_StoreRowCost)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
