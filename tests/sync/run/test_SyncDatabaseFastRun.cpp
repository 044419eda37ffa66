// The database of file states under whole two-way runs: the end-of-pass
// records of rows without an action.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "../SyncRunDatabaseTestSupport.h"
#include "TestLabels.h"

namespace {

// Two-way runs with the database over one temp pair of folders.
struct TTwoWayDB : TRunsWithDatabase {
  TTwoWayDB() : TRunsWithDatabase("FastRun") {}
  std::unique_ptr<TDBRunProfile> Make() const {
    auto P = MakeProfile();
    P->LeftToRight = P->RightToLeft = true;
    P->UseReferenceList = true;
    return P;
  }
};

// A run that finds every record current counts no database failure and so
// leaves the database trusted for the next run; the run after a change
// still records it.
QV_DATABASE_SUITE(SyncDatabaseFast);

TEST(SyncDatabaseFast, UnchangedRowsOfATwoWayRunAreNoDatabaseFailures) {
  TTwoWayDB D;
  for (int d = 0; d < 3; ++d)
    for (int f = 0; f < 5; ++f) {
      const std::string Rel = "/dir " + std::to_string(d) + "/f" + std::to_string(f) + ".txt";
      std::filesystem::create_directories(D.F.Left + "/dir " + std::to_string(d));
      ASSERT_TRUE(WriteFileText(D.F.Left + Rel, "x" + std::to_string(f)));
    }
  {
    auto P = D.Make();
    ASSERT_TRUE(P->Run(itNormal, true, false, false, false, 1)) << UTF8Encode(P->LastRunReport);
    EXPECT_EQ(P->DatabaseUpdatesFailed.load(), 0);
  }
  for (int Round = 0; Round < 2; ++Round) {
    auto P = D.Make();
    ASSERT_TRUE(P->Run(itNormal, true, false, false, false, 1)) << UTF8Encode(P->LastRunReport);
    EXPECT_EQ(P->LastRunReport, u"Es gab nichts zu tun.");
    EXPECT_EQ(P->DatabaseUpdatesFailed.load(), 0) << "round " << Round;
  }
  // A change on the right after runs with nothing to do goes left: the
  // database still knows the old state.
  ASSERT_TRUE(WriteFileText(D.F.Right + "/dir 1/f2.txt", "changed on the right"));
  const timespec T[2] = {{time(nullptr) + 120, 0}, {time(nullptr) + 120, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (D.F.Right + "/dir 1/f2.txt").c_str(), T, 0), 0);
  {
    auto P = D.Make();
    ASSERT_TRUE(P->Run(itNormal, true, false, false, false, 1)) << UTF8Encode(P->LastRunReport);
    EXPECT_EQ(P->DatabaseUpdatesFailed.load(), 0);
  }
  EXPECT_EQ(ReadFileText(D.F.Left + "/dir 1/f2.txt"), "changed on the right");
}

} // namespace
