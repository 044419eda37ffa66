// Whole one-way runs that scan the destination from the database of file
// states: the listing really comes from the database, the actions reach
// the real side, and a run without the cache sees the side as it is.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "SyncCacheTraverser.h"
#include "SyncDatabase.h"
#include "../SyncRunDatabaseTestSupport.h"
#include "TestLabels.h"

namespace {

struct TCachedDestination : TRunsWithDatabase {
  TCachedDestination() : TRunsWithDatabase("CacheScan") {}
  std::unique_ptr<TDBRunProfile> Make(bool Cache) const {
    auto P = MakeProfile();
    P->CacheDestination = Cache;
    return P;
  }
};

QV_DATABASE_SUITE(WholeRunCacheScan);

TEST(WholeRunCacheScan, TheDestinationIsListedFromTheDatabaseAndActionsReachTheSide) {
  TCachedDestination D;
  for (int d = 0; d < 3; ++d) {
    std::filesystem::create_directories(D.F.Left + "/dir " + std::to_string(d));
    for (int f = 0; f < 4; ++f)
      ASSERT_TRUE(WriteFileText(D.F.Left + "/dir " + std::to_string(d) + "/f" + std::to_string(f),
                                "x" + std::to_string(d * 10 + f)));
  }
  {
    auto P = D.Make(true);
    ASSERT_TRUE(P->Run(itNormal, true, false, false, false, 1)) << UTF8Encode(P->LastRunReport);
    EXPECT_TRUE(P->UsingCacheTraverser);
  }
  ASSERT_EQ(ReadFileText(D.F.Right + "/dir 2/f3"), "x23");
  {
    auto P = D.Make(true);
    ASSERT_TRUE(P->Run(itNormal, true, false, false, false, 1)) << UTF8Encode(P->LastRunReport);
    EXPECT_EQ(P->LastRunReport, u"Es gab nichts zu tun.");
    EXPECT_TRUE(P->UsingCacheTraverser);
    EXPECT_FALSE(dynamic_cast<tQVCacheFolderTraverse*>(P->RightTraverser.get()))
        << "the side's own traverser is back after the scan";
  }
  EXPECT_NE(D.F.AllLogs().find("Using cache for scanning the right-hand side."), std::string::npos);
  // Removed behind the database's back: the cached listing still holds it.
  std::filesystem::remove(D.F.Right + "/dir 1/f2");
  {
    auto P = D.Make(true);
    ASSERT_TRUE(P->Run(itNormal, true, false, false, false, 1)) << UTF8Encode(P->LastRunReport);
    EXPECT_EQ(P->LastRunReport, u"Es gab nichts zu tun.");
  }
  EXPECT_FALSE(std::filesystem::exists(D.F.Right + "/dir 1/f2"));
  // A new source file is copied to the real side, and a run that reads the
  // side itself restores the removed one.
  ASSERT_TRUE(WriteFileText(D.F.Left + "/dir 0/new", "new"));
  {
    auto P = D.Make(true);
    ASSERT_TRUE(P->Run(itNormal, true, false, false, false, 1)) << UTF8Encode(P->LastRunReport);
  }
  EXPECT_EQ(ReadFileText(D.F.Right + "/dir 0/new"), "new");
  {
    auto P = D.Make(false);
    ASSERT_TRUE(P->Run(itNormal, true, false, false, false, 1)) << UTF8Encode(P->LastRunReport);
    EXPECT_FALSE(P->UsingCacheTraverser);
  }
  EXPECT_EQ(ReadFileText(D.F.Right + "/dir 1/f2"), "x12");
}

// With several scanning threads every folder still comes from the database:
// files removed behind its back in every folder are not copied again.
TEST(WholeRunCacheScan, SeveralScanningThreadsListTheDestinationFromTheDatabase) {
  TCachedDestination D;
  const auto Dir = [](int d) {
    return "/dir " + std::to_string(d / 4) + "/sub " + std::to_string(d);
  };
  for (int d = 0; d < 24; ++d) {
    std::filesystem::create_directories(D.F.Left + Dir(d));
    for (int f = 0; f < 3; ++f)
      ASSERT_TRUE(WriteFileText(D.F.Left + Dir(d) + "/f" + std::to_string(f), "x"));
  }
  for (bool First : {true, false}) {
    auto P = D.Make(true);
    P->ScanningThreads = 6;
    ASSERT_TRUE(P->Run(itNormal, true, false, false, false, 1)) << UTF8Encode(P->LastRunReport);
    if (!First) {
      EXPECT_EQ(P->LastRunReport, u"Es gab nichts zu tun.");
    }
    for (int d = 0; First && d < 24; ++d)
      ASSERT_TRUE(std::filesystem::remove(D.F.Right + Dir(d) + "/f1"));
  }
  for (int d = 0; d < 24; ++d)
    EXPECT_FALSE(std::filesystem::exists(D.F.Right + Dir(d) + "/f1")) << Dir(d);
}

} // namespace
