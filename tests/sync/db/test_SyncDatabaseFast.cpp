/*
 * Exercises tFastSyncDatabase, which keeps folders in an array of cache slots above the stored
 * rows, with real database files in temporary folders. A successful look-up gives a handle that
 * holds its folder's slot until UnlockListUsage releases it, and HeldSlots checks that nothing
 * stays held after balanced calls. What reached the file is shown by closing or destroying one
 * object and reading through a second one opened on the same path. The later cases cover traversal
 * by handle, a close whose writes fail, and the folder and entry counts after changes.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>

#include "DateUtils.h"
#include "SyncDatabaseFast.h"
#include "TestSupport.h"

namespace {

// Fills volume slot 1 alone. The file time is derived from the size, so records of different sizes
// differ in their times too: size 307 gives 133000000000000307.
tDatabaseRec RecOfSize(int64_t Size) {
  tDatabaseRec R;
  R.VolData[1].FileSize = Size;
  R.VolData[1].Flags = dbfExists | dbfHasData;
  R.VolData[1].FileTime = 133000000000000000LL + Size;
  return R;
}

UnicodeString FilePath(int D, int F) {
  return u"\\d" + IntToStr(D) + u"\\file" + IntToStr(F) + u".txt";
}

// Returns -1 where no record is found and -2 where a handle was given but its record could not be
// read, so a failing comparison tells the two apart. The handle is released after the read and
// before the return; otherwise the folder's slot would stay held and HeldSlots would count it.
int64_t SizeOf(tFastSyncDatabase& Db, UnicodeString Path) {
  int64_t H = Db.FindRecord(Path, true, false, true, false);
  if (H <= 0) return -1;
  tDatabaseRec R;
  bool Ok = Db.ReadRecord(H, R);
  Db.UnlockListUsage(H, u"test");
  return Ok ? R.VolData[1].FileSize : -2;
}

// A slot may be a null pointer, and a used one counts as held if either its usage count or its
// list lock is above zero.
int HeldSlots(tFastSyncDatabase& Db) {
  int N = 0;
  for (auto& F : Db.FFolders)
    N += F && (F->UsageCount > 0 || F->LockListCount > 0);
  return N;
}

} // namespace

TEST(SyncDatabaseFast, RecordsThroughTheCacheSurviveCloseAndReopen) {
  TempDir D;
  UnicodeString File = FromNative(D.File("fast.syncfdb"));
  {
    tFastSyncDatabase Db;
    ASSERT_TRUE(Db.OpenDatabase(File, false, true, true, false));
    // More folders than slots: evicted folders are written on the way out.
    for (int Dir = 0; Dir < 14; ++Dir)
      for (int F = 0; F < 20; ++F) {
        // The size encodes the place: with 20 files per folder, Dir * 100 + F is unique, and 307
        // can belong to file 7 of folder 3 alone.
        tDatabaseRec R = RecOfSize(Dir * 100 + F);
        ASSERT_GT(Db.AddRecord(FilePath(Dir, F), R, true, false, true), 0);
      }
    EXPECT_EQ(HeldSlots(Db), 0);
    // Fourteen folders went through ten slots. As nothing was held, folders were replaced and the
    // array did not grow.
    EXPECT_EQ(Db.FFolders.size(), 10u);
    EXPECT_GT(Db.GetFolderID(u"\\d0"), 0) << "evicted and written";
    EXPECT_EQ(SizeOf(Db, FilePath(3, 7)), 307);
    tDatabaseRec R = RecOfSize(1);
    // The dereferenced unique_ptr gives an lvalue, which a plain temporary string would not be.
    // The string lives until the end of the statement.
    int64_t H =
        Db.FindRecord(*std::make_unique<UnicodeString>(FilePath(5, 5)), true, false, true, false);
    ASSERT_GT(H, 0);
    ASSERT_TRUE(Db.ReadRecord(H, R));
    R.VolData[1].FileSize = 99999;
    EXPECT_EQ(Db.UpdateRecord(FilePath(5, 5), H, R, true, true), H);
    // Handle 0 adds the record.
    tDatabaseRec New = RecOfSize(4242);
    EXPECT_GT(Db.UpdateRecord(u"\\d5\\new.txt", 0, New, true, true), 0);
    ASSERT_TRUE(Db.CloseDatabase(false, false, Now()));
  }
  tFastSyncDatabase Db;
  ASSERT_TRUE(Db.OpenDatabase(File, false, true, true, false));
  for (int Dir : {0, 6, 13})
    for (int F : {0, 19})
      EXPECT_EQ(SizeOf(Db, FilePath(Dir, F)), Dir * 100 + F);
  EXPECT_EQ(SizeOf(Db, FilePath(5, 5)), 99999);
  EXPECT_EQ(SizeOf(Db, u"\\d5\\new.txt"), 4242);
  EXPECT_EQ(SizeOf(Db, u"\\d5\\missing.txt"), -1);
  UnicodeString Empty;
  EXPECT_EQ(Db.FindRecord(Empty, true, false, true, true), -1);
  EXPECT_EQ(HeldSlots(Db), 0);
}

TEST(SyncDatabaseFast, FreeingWithoutClosingKeepsTheCachedChanges) {
  TempDir D;
  UnicodeString File = FromNative(D.File("free.syncfdb"));
  {
    auto Db = std::make_unique<tFastSyncDatabase>();
    ASSERT_TRUE(Db->OpenDatabase(File, false, true, true, false));
    tDatabaseRec R = RecOfSize(77);
    ASSERT_GT(Db->AddRecord(u"\\x\\kept.txt", R, true, false, true), 0);
    // Freed while open: the changes still reach the file.
  }
  tFastSyncDatabase Db;
  ASSERT_TRUE(Db.OpenDatabase(File, false, true, true, false));
  EXPECT_EQ(SizeOf(Db, u"\\x\\kept.txt"), 77);
}

TEST(SyncDatabaseFast, FolderSlotsFollowTheCaseRuleAndGrowWhenAllAreHeld) {
  for (bool Cs : {false, true}) {
    SCOPED_TRACE(Cs);
    TempDir D;
    tFastSyncDatabase Db;
    ASSERT_TRUE(Db.OpenDatabase(FromNative(D.File(Cs ? "c.syncfdbcs" : "c.syncfdb")), false, true,
                                true, Cs));
    // Differs from B in case and in the trailing delimiter, so one pair of calls tests both rules.
    // GetCacheIdxForFolder writes the shortened path back into its argument.
    UnicodeString A = u"\\Folder\\", B = u"\\folder";
    int32_t SA = Db.GetCacheIdxForFolder(A), SB = Db.GetCacheIdxForFolder(B);
    EXPECT_EQ(A, u"\\Folder") << "one trailing delimiter goes";
    EXPECT_EQ(SA == SB, !Cs);
    UnicodeString Root1, Root2 = u"\\";
    EXPECT_EQ(Db.GetCacheIdxForFolder(Root1), Db.GetCacheIdxForFolder(Root2));
    // Each GetCacheIdxForFolder call leaves a use on its slot. The inner loop runs to zero because
    // one slot can have been taken several times: the root twice here, and the shared folder twice
    // in the case-insensitive round.
    for (auto& F : Db.FFolders)
      while (F && F->UsageCount > 0)
        F->LeaveUsage(u"test");
  }
  TempDir D;
  tFastSyncDatabase Db;
  ASSERT_TRUE(Db.OpenDatabase(FromNative(D.File("g.syncfdb")), false, true, true, false));
  for (int I = 0; I < 10; ++I) {
    UnicodeString P = u"\\held" + IntToStr(I);
    Db.GetCacheIdxForFolder(P);
  }
  UnicodeString More = u"\\one-more";
  // Indices 0 to 9 are held by the loop above and may not be evicted, so the call pauses, counted
  // by FastFolderSleeps, and then appends slot 10.
  int32_t S = Db.GetCacheIdxForFolder(More);
  EXPECT_EQ(S, 10);
  EXPECT_EQ(Db.FFolders.size(), 11u);
  EXPECT_EQ(Db.FastFolderSleeps, 6);
  for (auto& F : Db.FFolders)
    while (F && F->UsageCount > 0)
      F->LeaveUsage(u"test");
}

TEST(SyncDatabaseFast, IterationOverOneFolderAndOverAll) {
  TempDir D;
  tFastSyncDatabase Db;
  ASSERT_TRUE(Db.OpenDatabase(FromNative(D.File("it.syncfdb")), false, true, true, false));
  for (int Dir = 0; Dir < 3; ++Dir)
    for (int F = 0; F < 4; ++F) {
      tDatabaseRec R = RecOfSize(F);
      Db.AddRecord(FilePath(Dir, F), R, true, false, true);
    }
  UnicodeString EmptyFolder = u"\\empty";
  // A handle carries the slot index in its upper 32 bits and the record number in the lower ones:
  // slot 3, record 1 is 12884901889. The cast comes before the shift because an int32_t cannot be
  // shifted by 32. This releases the use that GetCacheIdxForFolder took.
  Db.UnlockListUsage(int64_t(Db.GetCacheIdxForFolder(EmptyFolder)) << 32 | 1, u"test");
  Db.Commit();
  // Starts as true so that the check after the call proves GotoFolder cleared it.
  bool Marked = true;
  EXPECT_EQ(Db.GotoFolder(u"\\nowhere", true, 0, 1, Marked), -1) << "no row";
  EXPECT_FALSE(Marked);
  int64_t H = Db.GotoFolder(u"\\d1", true, 0, 1, Marked);
  ASSERT_GT(H, 0);
  // Starts at 1 because GotoFolder already stands on the first entry. AdvanceToNextFile sets the
  // handle to 0 at the end, which also gives up the slot.
  int N = 1;
  while (Db.AdvanceToNextFile(H, nullptr))
    ++N;
  EXPECT_EQ(N, 4);
  EXPECT_EQ(H, 0);
  H = Db.GotoFolder(u"*", true, 0, 1, Marked);
  ASSERT_GT(H, 0);
  N = 1;
  while (Db.AdvanceToNextFile(H, nullptr))
    ++N;
  EXPECT_EQ(N, 12) << "every entry of every folder";
  EXPECT_EQ(H, 0);
  EXPECT_EQ(HeldSlots(Db), 0);
  EXPECT_TRUE(Db.CommitAllowed) << "the traversal ended";
  EXPECT_EQ(Db.StatisticsString(), u"3 Ordner, 12 Einträge")
      << "an unchanged empty folder is not written";
}

// A disk that takes no more writes at the close (past the header page, as
// RLIMIT_FSIZE makes it):
// the close says the changes were not stored, and the file is dated back so
// that the next run takes it for outdated, not for this session's state.
TEST(SyncDatabaseFast, ACloseThatCannotStoreTheChangesRaisesAndMarksTheFileOutdated) {
  TempDir D;
  const std::string Native = D.File("full.syncfdb");
  const UnicodeString File = FromNative(Native);
  tFastSyncDatabase Db;
  ASSERT_TRUE(Db.OpenDatabase(File, false, true, true, false));
  // Five folders stay in the cache until the close.
  for (int Dir = 0; Dir < 5; ++Dir)
    for (int F = 0; F < 2000; ++F) {
      tDatabaseRec R = RecOfSize(Dir * 10000 + F);
      ASSERT_GT(Db.AddRecord(FilePath(Dir, F), R, true, false, true), 0);
    }
  struct stat St;
  rlimit Was{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &Was), 0);
  // Going over the file size limit raises SIGXFSZ, which by default ends the process. Ignored, it
  // lets the write fail with an error that the database can report.
  const auto OldHandler = signal(SIGXFSZ, SIG_IGN);
  rlimit Full = Was;
  // Lowers the soft limit alone; the hard limit stays, so the old value can be set again
  // afterwards.
  Full.rlim_cur = 16384;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &Full), 0);
  UnicodeString Why;
  try {
    Db.CloseDatabase(false, false, Now());
  } catch (const ESyncDatabaseNotStoredException& E) {
    Why = E.Message();
  }
  // Limit and handler are restored before the checks, so that nothing after this point runs under
  // the small limit.
  setrlimit(RLIMIT_FSIZE, &Was);
  signal(SIGXFSZ, OldHandler);
  EXPECT_FALSE(Why.empty()) << "the close reported no failure";
  EXPECT_FALSE(Db.Open);
  ASSERT_EQ(stat(Native.c_str(), &St), 0);
  EXPECT_GT(double(time(nullptr) - St.st_mtime) / 86400, 31);
}

// The counts the log lines give follow every change of the folder rows,
// also when nothing else was asked of the database in between.
TEST(SyncDatabaseFast, TheStatisticsFollowEveryChangeOfTheFolderRows) {
  TempDir D;
  tFastSyncDatabase Db;
  ASSERT_TRUE(Db.OpenDatabase(FromNative(D.File("s.syncfdb")), false, true, true, false));
  // "N Ordner, M Einträge" as two numbers.
  auto Counts = [&] {
    // The pattern stops after the second number, so the umlaut in the text plays no part. The two
    // -1 values remain if the text does not match.
    const std::string T = UTF8Encode(Db.StatisticsString());
    int Folders = -1, Entries = -1;
    EXPECT_EQ(2, std::sscanf(T.c_str(), "%d Ordner, %d", &Folders, &Entries)) << T;
    return std::make_pair(Folders, Entries);
  };
  for (int F = 0; F < 3; ++F) {
    tDatabaseRec R = RecOfSize(F);
    ASSERT_GT(Db.AddRecord(FilePath(1, F), R, true, false, true), 0);
  }
  const auto First = Counts();
  EXPECT_EQ(First, Counts()) << "asked again with nothing changed";
  tDatabaseRec R = RecOfSize(7);
  ASSERT_GT(Db.AddRecord(FilePath(2, 0), R, true, false, true), 0);
  const auto Second = Counts();
  EXPECT_EQ(Second.first, First.first + 1) << "a new folder";
  EXPECT_EQ(Second.second, First.second + 1);
  ASSERT_TRUE(Db.DeleteRecord(FilePath(1, 0)));
  const auto Third = Counts();
  EXPECT_EQ(Third.second, Second.second - 1) << "a record removed";
  Db.DeleteAllEntries();
  EXPECT_EQ(Counts(), std::make_pair(0, 0));
  ASSERT_TRUE(Db.CloseDatabase(false, false, Now()));
}
