// Folder-contents streams of the database of file states: 100 folders of
// 100 records each written (built, compressed twice) and read back
// (decompressed, parsed, counted), and every record looked up once.
// Phases: BM_FolderStreamWrite, BM_FolderStreamRead, BM_FolderFindRecord;
// the counter "stored_bytes" is the total stream size of all folders.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "../tests/sync/SyncDatabaseTestSupport.h"
#include "Classes.h"

namespace {

int32_t FolderCount() {
  // The variable is looked up on every call, so the loops and the item counts agree as long as the
  // environment stays unchanged during the run.
  return std::getenv("QV_BENCH_SMALL") ? 10 : 100;
}
constexpr int32_t RecordsPerFolder = 100;

// The contents depend on F alone, so the write, read and lookup phases all work on equal folders.
std::unique_ptr<TFolderContents> MakeFolder(tSyncDatabase& DB, int32_t F) {
  auto FC = std::make_unique<TFolderContents>(&DB);
  FC->FolderPathW = u"\\folder" + IntToStr(F);
  FC->FolderPathUTF8 = UTF8Encode(FC->FolderPathW);
  FC->FolderID = F + 2;
  for (int32_t i = 0; i < RecordsPerFolder; ++i) {
    tDatabaseRec Rec;
    // Ids run on across folders without overlap: folder 3, record 5 gets 3 * 100 + 5 + 1 = 306.
    Rec.FileID = int64_t(F) * RecordsPerFolder + i + 1;
    for (int32_t s = 1; s <= 2; ++s) {
      tDBFileRec& V = Rec.VolData[s];
      V.Flags = dbfHasData | dbfExists;
      // The side number s makes the two sides differ: record 10 has 1371 bytes on side 1 and 1372
      // on side 2.
      V.FileSize = 1000 + i * 37 + s;
      V.FileTime = 0x01D9000000000000ll + int64_t(i) * 10000000 + s;
      V.LastActionTime = 46000.25 + i;
    }
    FC->AddRecord(u"file_" + IntToStr(i) + u".dat", Rec, true, false);
  }
  return FC;
}

std::vector<std::unique_ptr<TMemoryStream>> WriteAll(tSyncDatabase& DB) {
  std::vector<std::unique_ptr<TMemoryStream>> Streams;
  for (int32_t F = 0; F < FolderCount(); ++F) {
    auto FC = MakeFolder(DB, F);
    auto S = std::make_unique<TMemoryStream>();
    FC->WriteToStream(S.get());
    Streams.push_back(std::move(S));
  }
  return Streams;
}

void BM_FolderStreamWrite(benchmark::State& State) {
  TStubSyncDatabase DB;
  // Built ahead of the timing loop, so that only WriteToStream and the stream's own life are
  // measured.
  std::vector<std::unique_ptr<TFolderContents>> Folders;
  for (int32_t F = 0; F < FolderCount(); ++F)
    Folders.push_back(MakeFolder(DB, F));
  int64_t Bytes = 0;
  for (auto _ : State) {
    // Starts again in each iteration, so the counter shows the size of one pass however often the
    // loop runs.
    Bytes = 0;
    for (auto& FC : Folders) {
      TMemoryStream S;
      FC->WriteToStream(&S);
      Bytes += S.Size();
    }
  }
  State.counters["stored_bytes"] = double(Bytes);
  State.SetItemsProcessed(State.iterations() * FolderCount() * RecordsPerFolder);
}

void BM_FolderStreamRead(benchmark::State& State) {
  TStubSyncDatabase DB;
  auto Streams = WriteAll(DB);
  for (auto _ : State) {
    for (auto& S : Streams) {
      // A new object for each stream keeps records of an earlier read out of the parse; its
      // construction and destruction are part of the time.
      TFolderContents FC(&DB);
      // Streams are reused by every iteration, and both writing and reading move the position, so
      // each read has to rewind first.
      S->SetPosition(0);
      FC.ReadFromStream(S.get());
      benchmark::DoNotOptimize(FC.FileCount);
    }
  }
  State.SetItemsProcessed(State.iterations() * FolderCount() * RecordsPerFolder);
}

void BM_FolderFindRecord(benchmark::State& State) {
  TStubSyncDatabase DB;
  std::vector<std::unique_ptr<TFolderContents>> Folders;
  for (int32_t F = 0; F < FolderCount(); ++F)
    Folders.push_back(MakeFolder(DB, F));
  std::vector<UnicodeString> Names;
  // MakeFolder stored these names in lower case, so the lookup is given a spelling that differs
  // from the stored one. One list serves all folders, as their file names are the same.
  for (int32_t i = 0; i < RecordsPerFolder; ++i)
    Names.push_back(u"FILE_" + IntToStr(i) + u".DAT");
  for (auto _ : State)
    for (auto& FC : Folders)
      for (const auto& N : Names)
        benchmark::DoNotOptimize(FC->FindRecord(N));
  State.SetItemsProcessed(State.iterations() * FolderCount() * RecordsPerFolder);
}

BENCHMARK(BM_FolderStreamWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FolderStreamRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FolderFindRecord)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
