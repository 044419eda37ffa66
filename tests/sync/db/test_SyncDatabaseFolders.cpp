// Whole folders in the database of file states: deleting a folder entry with
// everything below it, renaming a folder tree, clearing one volume slot.
#include <gtest/gtest.h>

#include "DateUtils.h"
#include "FbClient.h"
#include "SyncDatabaseFast.h"
#include "TestSupport.h"

namespace {

struct TTree {
  TempDir D;
  tFastSyncDatabase Db;
  int64_t NextID = 100;
  TTree() {
    EXPECT_TRUE(Db.OpenDatabase(FromNative(D.File("f.syncfdb")), false, false, true, false));
  }
  ~TTree() { Db.CloseDatabase(false, false, Now()); }

  // A file (with a file ID and a checksum row in slot 1 and 2) or a folder.
  int64_t Add(const UnicodeString& Path, bool Folder) {
    tDatabaseRec R;
    for (int V : {1, 2}) {
      R.VolData[V].Flags = dbfExists | (Folder ? dbfFolder : dbfHasData);
      R.VolData[V].FileSize = Folder ? 0 : 10 * V;
    }
    R.FileID = Folder ? 0 : NextID++;
    Db.AddRecord(Path, R, true, true, true);
    if (Folder) return 0;
    Db.FlushFolderCaches(); // checksum rows name a stored folder row
    for (int V : {1, 2})
      EXPECT_TRUE(Db.AddBinaryBytes(R.FileID, R.ParentID, V, 1, 0, 0, 0, 512, Path,
                                    "sums" + std::to_string(V)));
    return R.FileID;
  }

  bool Has(const UnicodeString& Path, tDatabaseRec* Out = nullptr) {
    UnicodeString P = Path;
    int64_t H = Db.FindRecord(P, true, false, true, false);
    tDatabaseRec R;
    bool Found = H > 0 && Db.ReadRecord(H, R);
    Db.UnlockListUsage(H, u"test");
    if (Out) *Out = R;
    return Found;
  }

  int64_t Count(const std::string& Sql) {
    fbdb::TFbStatement S(*Db.dmSQLDatabase->IB_Connection, Sql);
    S.Open();
    EXPECT_TRUE(S.Fetch());
    return S.AsInt("V");
  }

  int HeldSlots() {
    int N = 0;
    for (auto& F : Db.FFolders)
      N += F && (F->UsageCount > 0 || F->LockListCount > 0);
    return N;
  }
};

} // namespace

TEST(SyncDatabaseFast, DeletingAFolderEntryDeletesEverythingBelowIt) {
  TTree T;
  T.Add(u"\\a", true);
  int64_t F1 = T.Add(u"\\a\\f1", false);
  T.Add(u"\\a\\b", true);
  int64_t F2 = T.Add(u"\\a\\b\\f2", false);
  int64_t X = T.Add(u"\\x.txt", false);
  T.Db.Commit();
  ASSERT_GT(T.Db.GetFolderID(u"\\a\\b"), 0);

  UnicodeString File = u"\\x.txt";
  EXPECT_TRUE(T.Db.DeleteRecord(File, true));
  EXPECT_FALSE(T.Has(u"\\x.txt"));
  EXPECT_EQ(T.Count("SELECT COUNT(*) AS V FROM MDFIVES WHERE ID=" + std::to_string(X)), 2)
      << "a file's own deletion keeps its checksum rows";

  UnicodeString Folder = u"\\a";
  EXPECT_TRUE(T.Db.DeleteRecord(Folder, true));
  EXPECT_EQ(T.HeldSlots(), 0);
  T.Db.Commit();
  for (const char16_t* P : {u"\\a", u"\\a\\f1", u"\\a\\b", u"\\a\\b\\f2"})
    EXPECT_FALSE(T.Has(P)) << UTF8Encode(P);
  EXPECT_EQ(T.Count("SELECT COUNT(*) AS V FROM MDFIVES WHERE ID IN (" + std::to_string(F1) + "," +
                    std::to_string(F2) + ")"),
            0);
  EXPECT_EQ(T.Count("SELECT COUNT(*) AS V FROM FASTFOLDERS WHERE PATHNAME STARTING WITH '\\a'"), 0);
  // Still so after a close and reopen.
  T.Db.CloseDatabase(false, false, Now());
  ASSERT_TRUE(T.Db.OpenDatabase(FromNative(T.D.File("f.syncfdb")), false, false, true, false));
  EXPECT_FALSE(T.Has(u"\\a\\b\\f2"));
  EXPECT_FALSE(T.Has(u"\\a"));
}

TEST(SyncDatabaseFast, RenamingAFolderRenamesItsTreeAndRows) {
  TTree T;
  std::vector<UnicodeString> Status;
  T.Db.OnStatusText = [&](const UnicodeString& S) { Status.push_back(S); };
  T.Add(u"\\a", true);
  T.Add(u"\\a\\s", true);
  T.Add(u"\\a\\s\\deep", true);
  T.Add(u"\\a\\s\\deep\\f.txt", false);
  for (int I = 0; I < 250; ++I)
    T.Add(u"\\a\\n" + IntToStr(I), true);
  T.Add(u"\\a\\n7\\g.txt", false);
  T.Db.Commit();

  EXPECT_TRUE(T.Db.RenameEntryInDatabase(u"\\a", u"\\z", true));
  EXPECT_EQ(T.HeldSlots(), 0);
  EXPECT_EQ(Status, (std::vector<UnicodeString>{u"Renaming folders in DB (100 of 251)",
                                                u"Renaming folders in DB (200 of 251)"}));
  tDatabaseRec R;
  EXPECT_TRUE(T.Has(u"\\z", &R));
  EXPECT_TRUE(R.VolData[1].Flags & dbfFolder);
  EXPECT_FALSE(T.Has(u"\\a"));
  EXPECT_TRUE(T.Has(u"\\z\\s\\deep\\f.txt", &R));
  EXPECT_EQ(+R.VolData[2].FileSize, 20);
  EXPECT_TRUE(T.Has(u"\\z\\n7\\g.txt"));
  EXPECT_EQ(T.Db.GetFolderID(u"\\a"), 0);
  EXPECT_EQ(T.Db.GetFolderID(u"\\a\\s\\deep"), 0);
  EXPECT_GT(T.Db.GetFolderID(u"\\z\\s\\deep"), 0);
  // Only folders with contents have rows: \z, \z\s, \z\s\deep, \z\n7.
  EXPECT_EQ(T.Count("SELECT COUNT(*) AS V FROM FASTFOLDERS WHERE PATHNAME STARTING WITH '\\z'"), 4);
  EXPECT_EQ(T.Count("SELECT COUNT(*) AS V FROM FASTFOLDERS WHERE PATHNAME STARTING WITH '\\a'"), 0);

  // An entry that is not there: false, and nothing else changes.
  EXPECT_FALSE(T.Db.RenameEntryInDatabase(u"\\missing.txt", u"\\other.txt", false));
  EXPECT_TRUE(T.Has(u"\\z"));
}

TEST(SyncDatabaseFast, ClearingAVolumeSlotRewritesEveryFolderAndItsChecksums) {
  TTree T;
  T.Add(u"\\a", true);
  T.Add(u"\\a\\f1", false);
  T.Add(u"\\b.txt", false);
  for (int I = 0; I < 15; ++I)
    T.Add(u"\\d" + IntToStr(I) + u"\\f", false); // more folders than cache slots
  T.Db.Commit();
  T.Db.ClearVolInAllRecords(2);
  EXPECT_EQ(T.Count("SELECT COUNT(*) AS V FROM MDFIVES WHERE VOLIDX=2"), 0);
  EXPECT_EQ(T.Count("SELECT COUNT(*) AS V FROM MDFIVES WHERE VOLIDX=1"), 17);
  auto Check = [&](const char* When) {
    SCOPED_TRACE(When);
    tDatabaseRec R;
    for (const UnicodeString& P : {UnicodeString(u"\\a\\f1"), UnicodeString(u"\\b.txt"),
                                   UnicodeString(u"\\d0\\f"), UnicodeString(u"\\d14\\f")}) {
      ASSERT_TRUE(T.Has(P, &R)) << UTF8Encode(P);
      EXPECT_EQ(+R.VolData[2].Flags, 0u) << UTF8Encode(P);
      EXPECT_EQ(+R.VolData[2].FileSize, 0) << UTF8Encode(P);
      EXPECT_EQ(+R.VolData[1].FileSize, 10) << UTF8Encode(P);
    }
  };
  Check("cached");
  // A cached folder that changes later must not bring the slot back.
  T.Add(u"\\b2.txt", false);
  T.Db.CloseDatabase(false, false, Now());
  ASSERT_TRUE(T.Db.OpenDatabase(FromNative(T.D.File("f.syncfdb")), false, false, true, false));
  Check("reopened");
}

TEST(SyncDatabaseFast, TheLeastRecentlyUsedFolderLeavesTheCache) {
  TTree T;
  const int Slots = int(T.Db.FFolders.size());
  // Each folder is used by adding to it, d0 first.
  for (int I = 0; I < Slots; ++I)
    T.Add(u"\\d" + IntToStr(I) + u"\\f", true);
  // d0 is used again, through the cache alone, after all the others.
  UnicodeString D0 = u"\\d0";
  int32_t S = T.Db.GetCacheIdxForFolder(D0);
  T.Db.UnlockListUsage(tFastSyncDatabase::HandleOf(S, 1), u"test");
  // A new folder takes the place of d1, the one used longest ago.
  T.Add(u"\\new\\f", true);
  auto Cached = [&](const UnicodeString& P) {
    for (auto& F : T.Db.FFolders)
      if (F && F->FolderPathW == P) return true;
    return false;
  };
  EXPECT_TRUE(Cached(u"\\d0"));
  EXPECT_FALSE(Cached(u"\\d1"));
  EXPECT_TRUE(Cached(u"\\new"));
}
