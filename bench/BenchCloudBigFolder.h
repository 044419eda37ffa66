// One folder of many pages listed by a job of its own, with the heap it
// takes: its peak during the listing over the heap before, and what the
// listing left (the folder's items and the listing handed to the engine).
// The gap between the two is what the listing held only while it ran: the
// pages a listing keeps until its end show there. Included by one file of a
// benchmark program only (it counts the heap: BenchHeapCount.h).
#pragma once

#include "BenchCloudSide.h"
#include "BenchHeapCount.h"

namespace bench_cloud {

// QV_BENCH_BIG_FOLDER_FILES (50,000; 2,000 with QV_BENCH_SMALL).
inline int BigFolderFiles() {
  const char* N = std::getenv("QV_BENCH_BIG_FOLDER_FILES");
  return N && std::atoi(N) > 0 ? std::atoi(N) : Small() ? 2000 : 50000;
}

// The big folder seeded once a process by the server's control request
// "seed" (Folder: the request's members naming the folder, such as
// "\"path\":\"/Big\""): BigFolderFiles() files of 16 bytes. False, with
// Error, when the server refused.
template <class TServer>
bool SeedBigFolderOnce(const TServer& Server, const std::string& Folder, std::string& Error) {
  static bool Seeded = false;
  if (Seeded) return true;
  const auto R = Server.Control(
      "POST", "seed",
      "{" + Folder + ",\"filesPerFolder\":" + std::to_string(BigFolderFiles()) + ",\"size\":16}");
  if (R.Status != 200) {
    Error = "cannot seed the server: " + R.Body;
    return false;
  }
  return Seeded = true;
}

// Rounds of a listing of Base (E.Connect(Slot, Base, First)), which must
// hold BigFolderFiles() files.
template <class TEnv>
void RunBigFolderRounds(benchmark::State& State, TEnv& E, const std::string& Base,
                        const std::function<void()>& BeforeRound = nullptr) {
  if (!QVHeapCount::Counting) return State.SkipWithError("the heap is not counted in this build");
  std::vector<double> Secs, Peak, Kept;
  for (auto _ : State) {
    for (int R = 0; R < Rounds(); ++R) {
      if (BeforeRound) BeforeRound();
      TJobSlot Slot;
      int64_t Files = 0;
      try {
        std::unique_ptr<TOrbProtocol> P = E.Connect(Slot, Base, true);
        P->FTPChangeDir(Base);
        const QVHeapCount::TSpan Span;
        const auto T0 = std::chrono::steady_clock::now();
        P->FTPListDirectory("", 0, true, false, false);
        Secs.push_back(SecondsSince(T0));
        Peak.push_back(double(Span.PeakGrowth()));
        Kept.push_back(double(QVHeapCount::Live.load() - Span.StartLive));
        TQVFTPListItems* L = P->FTPDirectoryListing();
        for (int32_t I = 0; L && I < L->Count(); ++I)
          if (L->GetItems(I)->ItemType() != ditDirectory) ++Files;
        P->FTPDisconnect();
      } catch (const std::exception& X) {
        return State.SkipWithError(("listing failed: " + UTF8Encode(ExceptionMessage(X))).c_str());
      }
      if (Files != BigFolderFiles())
        return State.SkipWithError(("listed " + std::to_string(Files) + " files").c_str());
      std::printf("big folder round %d: %.3f s, peak %.1f MiB, left %.1f MiB\n", R, Secs.back(),
                  Peak.back() / 1048576.0, Kept.back() / 1048576.0);
    }
  }
  const double MiB = 1048576.0, Items = BigFolderFiles();
  State.counters["files"] = Items;
  State.counters["listing_s"] = Median(Secs);
  State.counters["peak_MiB"] = Median(Peak) / MiB;
  State.counters["left_MiB"] = Median(Kept) / MiB;
  State.counters["held_bytes_per_item"] = (Median(Peak) - Median(Kept)) / Items;
}

} // namespace bench_cloud
