// QV_DATABASE_BENCH: it starts the database engine.
// The database of file states on Firebird: 100,000 records in 1,000 folders
// written and committed, the database closed and reopened, every record
// looked up, 1% updated and committed; each phase's time and the file's size
// are printed next to the scan of a 100,000-file tree.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "DateUtils.h"
#include "QVFolderTraverse.h"
#include "SyncDatabase.h"
#include "SyncDatabaseFast.h"

namespace {

// Builds a tree of empty files on disk, then runs the phases in a fixed order against one database
// object, since each needs what the one before left behind. Secs gives the wall time of a phase
// from a start point taken just before it. For the write, look-up and update phases a
// TPhaseCounters snapshot is taken as well, and Breakdown turns it into that phase's share of the
// database's running totals. The tree feeds only the scan; the records are made up in memory under
// matching names.
double Secs(std::chrono::steady_clock::time_point Since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - Since).count();
}

std::string TempFolder() {
  const char* Base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the six X characters in place, so it needs
  // the string's own writable buffer.
  std::string T = std::string(Base && *Base ? Base : "/tmp") + "/qvbenchdbXXXXXX";
  if (!mkdtemp(T.data())) std::abort();
  return T;
}

// With FileName this gives keys such as "\folder 2\file_7.dat": a leading backslash and no root,
// unlike the disk paths that Scan uses.
UnicodeString FolderName(int D) {
  return u"\\folder " + IntToStr(D);
}
UnicodeString FileName(int F) {
  return u"file_" + IntToStr(F) + u".dat";
}

// Lists every file of the tree (one level of folders below the root).
size_t Scan(const std::string& Root, int Folders) {
  tQVWindowsFolderTraverse T;
  size_t N = 0;
  for (int D = 0; D < Folders; ++D) {
    PDirType F = nullptr;
    UnicodeString Dir = UTF8Decode(Root + "/folder " + std::to_string(D));
    // A result of 0 means an entry was delivered; anything else ends the folder. Directory entries
    // add 0 to the count.
    for (int64_t R = T.FindFirst(Dir + u"/*", faAnyFile, F, {}); R == 0; R = T.FindNext(F))
      N += !(F->Attr & FILE_ATTRIBUTE_DIRECTORY);
    T.FindClose(F);
  }
  return N;
}

// Where a phase's time went: commits, folder row writes and reads (each
// with its stream work), as the database counts them.
struct TPhaseCounters {
  double Commit = 0, Write = 0, Read = 0, Compress = 0, Decompress = 0, Stream = 0, Parse = 0;
  int64_t Writes = 0, Reads = 0;
  static TPhaseCounters Of(const tSyncDatabase& Db) {
    // The values are matched to the fields by position: seven times, then two counts. Two times
    // swapped here would still compile and be printed under the wrong label.
    return {Db.CommitSeconds,      Db.WriteFastFolderSeconds, Db.ReadFastFolderSeconds,
            Db.CompressionSeconds, Db.DecompressionSeconds,   Db.WriteFFFieldSeconds,
            Db.FCLoadRecSeconds,   Db.WriteFastFolderCount,   Db.ReadFastFolderCount};
  }
};

// The database's counters run on from phase to phase, so only the difference from Before belongs
// to the phase just ended.
std::string Breakdown(const tSyncDatabase& Db, const TPhaseCounters& Before) {
  TPhaseCounters A = TPhaseCounters::Of(Db);
  char Buf[200];
  std::snprintf(Buf, sizeof Buf,
                "[commit %.3f, %lld folder writes %.3f + streams %.3f, %lld folder reads %.3f + "
                "parsing %.3f, of which compress %.3f, decompress %.3f]",
                A.Commit - Before.Commit, static_cast<long long>(A.Writes - Before.Writes),
                A.Write - Before.Write, A.Stream - Before.Stream,
                static_cast<long long>(A.Reads - Before.Reads), A.Read - Before.Read,
                A.Parse - Before.Parse, A.Compress - Before.Compress,
                A.Decompress - Before.Decompress);
  return Buf;
}

void BM_DatabaseOfFileStates(benchmark::State& State) {
  const bool Small = std::getenv("QV_BENCH_SMALL") != nullptr;
  const int Folders = Small ? 20 : 1000, Files = 100;
  std::string Dir = TempFolder();
  for (int D = 0; D < Folders; ++D) {
    std::string Sub = Dir + "/tree/folder " + std::to_string(D);
    std::filesystem::create_directories(Sub);
    for (int F = 0; F < Files; ++F) {
      int Fd =
          open((Sub + "/file_" + std::to_string(F) + ".dat").c_str(), O_CREAT | O_WRONLY, 0644);
      if (Fd >= 0) close(Fd);
    }
  }
  // The database lies beside "tree", not in it, so the scan never counts it.
  UnicodeString DbPath = UTF8Decode(Dir + "/bench.syncfdb");
  for (auto _ : State) {
    auto T0 = std::chrono::steady_clock::now();
    size_t Scanned = Scan(Dir + "/tree", Folders);
    double ScanS = Secs(T0);

    tFastSyncDatabase Db;
    T0 = std::chrono::steady_clock::now();
    Db.OpenDatabase(DbPath, false, true, true, false);
    double CreateS = Secs(T0);
    // The names exist before the phases start: only the database is timed.
    std::vector<UnicodeString> Names;
    Names.reserve(size_t(Folders) * Files);
    for (int D = 0; D < Folders; ++D)
      for (int F = 0; F < Files; ++F)
        Names.push_back(FolderName(D) + u"\\" + FileName(F));
    // The index follows the order in which Names was filled: folder 2, file 7 is entry 207. The
    // written return type keeps it a reference; without it the lambda would return a copy of each
    // name.
    auto Path = [&](int D, int F) -> const UnicodeString& { return Names[size_t(D * Files + F)]; };
    T0 = std::chrono::steady_clock::now();
    // Taken after the database was created, so that the cost of creating it stays out of the write
    // breakdown.
    TPhaseCounters C0 = TPhaseCounters::Of(Db);
    for (int D = 0; D < Folders; ++D)
      for (int F = 0; F < Files; ++F) {
        tDatabaseRec Rec;
        // Sizes and times differ within a folder: file 7 gets 7000 bytes. They are not those of
        // the empty files on disk.
        Rec.VolData[1].FileSize = F * 1000;
        Rec.VolData[1].FileTime = 133000000000000000LL + F;
        Rec.VolData[1].Flags = dbfExists | dbfHasData;
        Rec.VolData[2] = Rec.VolData[1];
        Db.AddRecord(Path(D, F), Rec, true, true, true);
      }
    // The commit belongs to the timed phase, so WriteS covers saving as a whole.
    Db.Commit();
    double WriteS = Secs(T0);
    std::string WriteParts = Breakdown(Db, C0);
    T0 = std::chrono::steady_clock::now();
    Db.CloseDatabase(false, false, Now());
    Db.OpenDatabase(DbPath, false, true, true, false);
    double ReopenS = Secs(T0);

    T0 = std::chrono::steady_clock::now();
    // Taken anew after the reopen, so that nothing the reopen added to the counters is charged to
    // the look-ups.
    C0 = TPhaseCounters::Of(Db);
    size_t Found = 0;
    for (int D = 0; D < Folders; ++D)
      for (int F = 0; F < Files; ++F) {
        UnicodeString P = Path(D, F);
        int64_t H = Db.FindRecord(P, true, false, true, false);
        tDatabaseRec Rec;
        // The record is read only for a handle above 0, and each success adds 1, so a full run
        // finds Folders * Files records.
        Found += H > 0 && Db.ReadRecord(H, Rec);
        Db.UnlockListUsage(H, u"bench");
      }
    double LookupS = Secs(T0);
    std::string LookupParts = Breakdown(Db, C0);

    T0 = std::chrono::steady_clock::now();
    C0 = TPhaseCounters::Of(Db);
    for (int D = 0; D < Folders; ++D) {
      // One file of the 100 in each folder is the 1%, and it spreads the updates over every
      // folder.
      UnicodeString P = Path(D, 7);
      int64_t H = Db.FindRecord(P, true, false, true, false);
      tDatabaseRec Rec;
      Db.ReadRecord(H, Rec);
      // The size really changes, from 7000 to 7001, so the record written back differs from the
      // stored one.
      Rec.VolData[1].FileSize += 1;
      Db.UpdateRecord(P, H, Rec, true, true);
    }
    Db.Commit();
    double UpdateS = Secs(T0);
    std::string UpdateParts = Breakdown(Db, C0);
    int64_t Size = Db.DatabaseBinarySize();
    Db.CloseDatabase(false, false, Now());
    std::filesystem::remove(Native(DbPath));
    std::printf(
        "records %d in %d folders: scan %.3f s (%zu files), create %.3f s, write+commit %.3f s, "
        "close+reopen %.3f s, look up all %.3f s (%zu found), update 1%% + commit %.3f s, "
        "file %lld bytes\n",
        Folders * Files, Folders, ScanS, Scanned, CreateS, WriteS, ReopenS, LookupS, Found, UpdateS,
        static_cast<long long>(Size));
    std::printf("  write %s\n  look up %s\n  update %s\n", WriteParts.c_str(), LookupParts.c_str(),
                UpdateParts.c_str());
    // The goal: loading (open and look up every record) and saving (write
    // every record and commit) cost at most half the scan of the tree.
    const double LoadSave = ReopenS + LookupS + WriteS;
    std::printf("  load+save %.3f s against half the scan %.3f s: goal %s\n", LoadSave, ScanS / 2,
                LoadSave <= ScanS / 2 ? "met" : "not met");
    State.counters["scan_s"] = ScanS;
    State.counters["write_s"] = WriteS;
    State.counters["reopen_s"] = ReopenS;
    State.counters["lookup_s"] = LookupS;
    State.counters["update_s"] = UpdateS;
    State.counters["file_bytes"] = static_cast<double>(Size);
  }
  std::error_code Ec;
  // With an error code passed in, a failed removal is ignored instead of throwing.
  std::filesystem::remove_all(Dir, Ec);
}

// One iteration runs all phases once. The time the library reports also covers building the names
// and printing, so the counters are the figures to compare.
BENCHMARK(BM_DatabaseOfFileStates)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
