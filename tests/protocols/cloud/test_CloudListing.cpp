// Folder listing on worker threads: listings in parallel within the limit,
// the limit following rate limits, a stop honoured, worker errors raised in
// the caller, a folder listed again keeping its loaded subfolders.
#include <gtest/gtest.h>

#include <thread>

#include "CloudItemsTestDrive.h"
#include "CloudWorkers.h"
#include "QVGlobal.h"

using cloud_tree_test::TStoreDrive;

namespace {

int64_t CountItems(TCustomCloudItems* C) {
  int64_t n = C->Count();
  for (TCustomCloudItem* it : C->List())
    if (it->Folder()) n += CountItems(it->Folder());
  return n;
}

std::atomic<bool> gAbort{false};

struct AbortHook {
  AbortHook() {
    gAbort = false;
    TCloudHost::AbortRequested = [] { return gAbort.load(); };
  }
  ~AbortHook() { TCloudHost::AbortRequested = nullptr; }
};

} // namespace

TEST(CloudListing, RecursiveListingRunsInParallelWithinTheLimit) {
  TStoreDrive d;
  d.GetRootItem()->SetFileIDUTF8("root");
  d.PutTree("root", 2, 6, 3); // 6 + 36 folders, 3 files in each and in the root
  // Long enough listings that a busy machine's scheduling delays stay
  // small beside them.
  d.ListDelayMs = 50;
  d.cDefaultMaxActiveScanningWorkers = 4;
  d.cAbsMaxActiveScanningWorkers = 4;
  const auto t0 = std::chrono::steady_clock::now();
  d.GetFolderInfo(d.Root(), "root", u"", true, true, true);
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(3 + 6 * 4 + 36 * 4, CountItems(d.Root()));
  EXPECT_GT(d.MaxRunning.load(), 1);
  EXPECT_LE(d.MaxRunning.load(), 4 + 1);
  // 43 listings of 50 ms one after the other would take 2,150 ms; four at
  // a time about 550 ms.
  EXPECT_LT(ms, 1600);
  EXPECT_TRUE(d.WorkerThreads.empty());
  EXPECT_EQ(0, d.ActiveWorkers.load());
  EXPECT_FALSE(d.OuterListingThreadActive.load());
}

TEST(CloudListing, ListingsWithoutAPoolOrNotRecursiveRunInTheCallingThread) {
  TStoreDrive d;
  d.GetRootItem()->SetFileIDUTF8("root");
  d.PutTree("root", 1, 3, 2);
  CallGetFolderInfo(&d, d.Root(), "root", u"", false, false, true);
  EXPECT_EQ(0, d.WorkerThreadCount);
  d.Root()->Clear();
  CallGetFolderInfo(&d, d.Root(), "root", u"", true, false, false);
  EXPECT_EQ(0, d.WorkerThreadCount);
  EXPECT_EQ(2 + 3 * 3, CountItems(d.Root()));
  // A failing listing is recorded on its folder, not raised.
  d.Root()->Clear();
  d.Failing.insert("root");
  CallGetFolderInfo(&d, d.Root(), "root", u"/x", false, false, false);
  EXPECT_EQ(u"Error 500 listing /x", d.Root()->FolderListingErrorMsg());
}

TEST(CloudListing, TheScanningLimitGrowsOnlyAfterQuietPeriods) {
  TStoreDrive d;
  d.GetRootItem()->SetFileIDUTF8("root");
  d.cDefaultMaxActiveScanningWorkers = 0; // the defaults: 10, at most 20
  d.cAbsMaxActiveScanningWorkers = 0;
  InitWorkerThreads(&d, 50);
  EXPECT_EQ(10, d.MaxActiveScanningWorkers.load());
  const TDateTime now = NowUTC(), sec = 1.0 / 86400.0;
  struct Case {
    double RateLimitAgo, IncreasedAgo;
    int32_t Start, Expect;
  } cases[] = {{60, 31, 10, 10}, {121, 31, 10, 11}, {121, 20, 10, 10}, {121, 31, 20, 20}};
  for (const Case& c : cases) {
    d.MaxActiveScanningWorkers = c.Start;
    d.LastRateLimitTimeUTC = now - c.RateLimitAgo * sec;
    d.LastMaxActiveScanningWorkersIncreasedTimeUTC = now - c.IncreasedAgo * sec;
    CallGetFolderInfo(&d, d.Root(), "root", u"", true, false, false);
    EXPECT_EQ(c.Expect, d.MaxActiveScanningWorkers.load()) << c.RateLimitAgo << " " << c.Start;
  }
  FreeWorkerThreads(&d);
  EXPECT_TRUE(d.WorkerThreads.empty());
}

TEST(CloudListing, AParkedCallerEndsOnAStopAndTheDispatchRaisesIt) {
  AbortHook hook;
  TStoreDrive d;
  d.GetRootItem()->SetFileIDUTF8("root");
  InitWorkerThreads(&d, 50);
  // The limit fell below the active workers: the caller parks until the
  // stop, counted out of the active workers while it sleeps.
  d.MaxActiveScanningWorkers = 2;
  d.ActiveWorkers = 4;
  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    gAbort = true;
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_THROW(CallGetFolderInfo(&d, d.Root(), "root", u"", true, false, false), EQVFTPCanceled);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_EQ(4, d.ActiveWorkers.load());
  EXPECT_EQ(0, d.SleepingWorkers.load());
  d.ActiveWorkers = 0;
  FreeWorkerThreads(&d);
}

TEST(CloudListing, AWorkerErrorIsRaisedInTheCaller) {
  TStoreDrive d;
  d.WorkerThreadCount = 3;
  d.WorkerThreadsUsedForUploading = true;
  d.WorkerCritSect = new TCriticalSection();
  EXPECT_THROW(InitWorkerThreads(&d, 50), Exception);
  d.FailingPart = 2;
  // The failed part's error comes back to the caller: when it asks for the
  // next worker if the part has failed by then (a busy machine), else when
  // the workers are freed.
  int Started = 0;
  bool Raised = false;
  try {
    for (int part = 1; part <= 3; ++part, ++Started)
      EXPECT_TRUE(StartChunkUploadInWorker(&d, part));
    FreeWorkerThreads(&d);
  } catch (EQVFTPError& e) {
    Raised = true;
    EXPECT_EQ(0u, UTF8Encode(e.Message()).rfind("Part failed @", 0)) << UTF8Encode(e.Message());
  }
  EXPECT_TRUE(Raised) << "no error raised";
  if (!d.WorkerThreads.empty()) {
    try {
      FreeWorkerThreads(&d);
    } catch (EQVFTPError&) {
      // Raised once already.
    }
  }
  // Every part started but the failed one is done.
  EXPECT_EQ(Started - 1, d.ChunksDone.load());
  EXPECT_TRUE(d.WorkerThreads.empty());
}

TEST(CloudListing, ListingAgainKeepsLoadedSubfoldersAndTheBaseFolderIsListedOnce) {
  TStoreDrive d;
  d.GetRootItem()->SetFileIDUTF8("root");
  const std::string a = d.Put("root", "a", true);
  d.Put(a, "deep.txt", false);
  d.Put("root", "top.txt", false);
  d.GetFolderInfo(d.Root(), "root", u"", true, true, false);
  TCustomCloudItem* deep = d.ByID("id2");
  ASSERT_NE(nullptr, deep);
  const int32_t count = d.FTotalItemCountWithinBaseFolder;
  d.Put("root", "new.txt", false);
  d.Root()->SetFolderReadDirectly(false);
  GetFolderInfoPreservingSubtree(&d, d.GetRootItem(), "root", u"", true, false);
  EXPECT_EQ(3, d.Root()->Count());
  EXPECT_EQ(count + 1, d.FTotalItemCountWithinBaseFolder);
  TCustomCloudItem* na = d.Root()->Items(d.Root()->IndexOf(u"a"));
  ASSERT_NE(nullptr, na->Folder());
  EXPECT_EQ(1, na->Folder()->Count());
  EXPECT_EQ(na, d.ByID(a));
  TCustomCloudItem* deep2 = d.ByID("id2");
  ASSERT_NE(nullptr, deep2);
  EXPECT_EQ("deep.txt", deep2->FileNameUTF8());
  EXPECT_EQ(u"/a/deep.txt", deep2->FullPathWithBaseFolder());

  // Two threads listing the base folder again: one lists, the other waits.
  d.Root()->SetFolderReadDirectly(false);
  // The second comes while the first one's listing runs, also on a busy machine.
  d.ListDelayMs = 500;
  const int before = d.Listings("root");
  std::thread t1(
      [&] { GetFolderInfoPreservingSubtree(&d, d.GetRootItem(), "root", u"", true, false); });
  for (int i = 0; i < 1000 && d.Listings("root") == before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  GetFolderInfoPreservingSubtree(&d, d.GetRootItem(), "root", u"", true, false);
  t1.join();
  EXPECT_EQ(before + 1, d.Listings("root"));
  EXPECT_EQ(3, d.Root()->Count());
}

TEST(CloudListing, AnUploadWaitingForAFreeWorkerEndsOnAStop) {
  AbortHook hook;
  TStoreDrive d;
  d.WorkerThreadCount = 1;
  d.WorkerThreadsUsedForUploading = true;
  d.WorkerCritSect = new TCriticalSection();
  // The one worker is reserved (as by another dispatcher): a listing gets
  // none at once, an upload waits until the stop.
  TCloudWorkerThread* w = GetNextUploadThread(&d, true);
  ASSERT_NE(nullptr, w);
  EXPECT_EQ(nullptr, GetNextUploadThread(&d, false));
  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    gAbort = true;
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(nullptr, GetNextUploadThread(&d, true));
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  w->FReserved = false;
  FreeWorkerThreads(&d);
  EXPECT_TRUE(d.WorkerThreads.empty());
}
