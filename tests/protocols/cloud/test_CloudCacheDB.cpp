// The cloud cache database over the real database engine: a tree written
// and loaded back item for item, the stored form of a record and of the
// folder-ID record, the checkpoint, renames and deletes, the file's name and
// its older versions, and files that must not be trusted (another account,
// damaged, a writer killed half way).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <functional>
#include <thread>

#include "CloudCacheStore.h"
#include "CloudCacheTestSupport.h"
#include "QVWideStrings.h"
#include "SyncDatabaseFast.h"
#include "SyncProfileSettingsDefaults.h"
#include "TestLabels.h"
#include "TestSupport.h"

QV_DATABASE_SUITE(CloudCacheDB);

namespace {

using namespace cloud_cache_test;

struct TItemFacts {
  std::string Path, ID, Md5;
  bool Folder;
  int64_t Size;
  int64_t Modified; // in ms: a date-time near now holds about 1 us
  uint32_t Flags;
  std::string AdditionalIDs;
  bool operator==(const TItemFacts&) const = default;
};
void PrintTo(const TItemFacts& F, std::ostream* os) {
  *os << F.Path << " id=" << F.ID << " md5=" << F.Md5 << " folder=" << F.Folder
      << " size=" << F.Size << " mod=" << F.Modified << " flags=" << F.Flags
      << " add=" << F.AdditionalIDs;
}

void Collect(TCustomCloudItems* C, const std::string& Prefix, std::vector<TItemFacts>& Out) {
  for (int32_t i = 0; i < C->Count(); ++i) {
    TCustomCloudItem* it = C->Items(i);
    const std::string P = Prefix + "/" + it->FileNameUTF8();
    Out.push_back({P, it->FileIDUTF8(), it->md5Checksum(), it->ItemType() == ciFolder, it->Size(),
                   std::llround(it->ModifiedDate() * 86400000.0), it->Flags() & ~cifWrittenToDB,
                   it->AdditionalIDs() ? UTF8Encode(it->AdditionalIDs()->CommaText()) : ""});
    if (it->Folder()) Collect(it->Folder(), P, Out);
  }
  std::sort(Out.begin(), Out.end(),
            [](const TItemFacts& a, const TItemFacts& b) { return a.Path < b.Path; });
}
std::vector<TItemFacts> Facts(TCacheDrive& D) {
  std::vector<TItemFacts> R;
  Collect(D.Base(), "", R);
  return R;
}

// A tree with names that differ only in case or normal form, odd bytes,
// times, sizes, checksums, flags and additional IDs.
void FillTree(TCacheDrive& D) {
  TCustomCloudItems* B = D.Base();
  TCustomCloudItem* sub = D.AddFolder(B, "sub", "F1");
  sub->SetModifiedDate(43832.5);
  D.AddFile(B, "Photo.jpg", "I1", 100)->Setmd5Checksum("0123456789abcdef0123456789abcdef");
  D.AddFile(B, "photo.jpg", "I2", 200);
  D.AddFile(B, "caf\xc3\xa9", "I3", 3);  // NFC
  D.AddFile(B, "cafe\xcc\x81", "I4", 4); // NFD
  D.AddFile(B, "a b,\"c\"", "I5", 5);
  TCustomCloudItem* t = D.AddFile(sub->Folder(), "t\x01.txt", "I6", 1LL << 40);
  t->SetModifiedDate(43832.12783564815);
  t->SetFlags(t->Flags() | cifTimeNotTrustworthy | cifNativeDocument);
  t->MakeAdditionalIDs();
  t->AdditionalIDs()->Add(u"X1");
  t->AdditionalIDs()->Add(u"X 2");
  TCustomCloudItem* deep = D.AddFolder(sub->Folder(), "deep", "F2");
  // Valid folder times: a load that meets an invalid one gives every folder
  // the latest time of its children (tested with the folder list).
  deep->SetModifiedDate(43830.25);
  D.AddFile(deep->Folder(), "leaf", "I7", 7);
  D.AddFolder(B, "empty", "F3")->SetModifiedDate(43829.75);
}

} // namespace

TEST(CloudCacheDB, ATreeIsWrittenAndLoadedBackItemForItemWithItsCheckpoint) {
  TDBFolder F;
  std::vector<TItemFacts> Written;
  {
    TCacheDrive D;
    D.Open();
    EXPECT_TRUE(D.FCurrentCheckpoint.empty()) << "a new file has no checkpoint";
    FillTree(D);
    Written = Facts(D);
    D.SaveEntireTreeToDB();
    D.CommitStorageDB();
    D.DBConfigRec.CloudCheckpoint = "cursor=42";
    D.SaveDBConfigRec();
    D.CloseStorageDB();
    EXPECT_EQ(D.StorageDB, nullptr);
  }
  ASSERT_TRUE(std::filesystem::exists(CacheFile(F)));
  ASSERT_EQ(Written.size(), 10u);
  TCacheDrive Again;
  Again.Open();
  EXPECT_EQ(Again.FCurrentCheckpoint, "cursor=42");
  EXPECT_EQ(Facts(Again), Written) << "IDs, names as bytes, sizes, times, checksums, flags";
  TCustomCloudItem* leaf = Again.ByID("I7");
  ASSERT_NE(leaf, nullptr) << "loaded items are in the ID index";
  EXPECT_EQ(leaf->FullPathWithBaseFolder(), u"/Backup/Photos/sub/deep/leaf");
  EXPECT_NE(leaf->Flags() & cifWrittenToDB, 0u);
}

TEST(CloudCacheDB, TheStoredFormOfRecordsAndOfTheFolderIDListIsPinned) {
  TDBFolder F;
  {
    TCacheDrive D;
    D.Open();
    TCustomCloudItem* f = D.AddFile(D.Base(), "a.jpg", "ID-a", 12345);
    f->SetModifiedDate(43832.125); // 2020-01-02 03:00:00
    f->Setmd5Checksum("d41d8cd98f00b204e9800998ecf8427e");
    f->SetFlags(cifTimeNotTrustworthy);
    TCustomCloudItem* d = D.AddFolder(D.Base(), "Sub", "ID-d");
    UnicodeString P = u"Backup/Photos/a.jpg";
    D.AddItemToDB(f, P, true, false);
    P = u"/Backup/Photos/Sub";
    D.AddItemToDB(d, P, true, false);
    D.FolderIDsSeenInJSON->Add(u"f-2");
    D.FolderIDsSeenInJSON->Add(u"f 3");
    D.FolderIDsSeenInJSON->Add(u"f-1");
    D.FolderIDsSeenInJSON->Add(u"f-1");
    D.SaveFolderIDsSeenInJSONToDB();
    D.CommitStorageDB();
    D.CloseStorageDB();
  }
  tFastSyncDatabase Db;
  ASSERT_TRUE(Db.OpenDatabase(UTF8Decode(CacheFile(F)), true, true, false, true));
  UnicodeString P = u"\\Backup\\Photos\\a.jpg";
  int64_t N = Db.FindRecord(P, true, false, false, false);
  ASSERT_GT(N, 0);
  tDatabaseRec R;
  ASSERT_TRUE(Db.ReadRecord(N, R));
  Db.UnlockListUsage(N, u"test");
  EXPECT_EQ(R.NameUTF8, "\\Backup\\Photos\\a.jpg");
  EXPECT_EQ(+R.VolData[1].FileSize, 12345);
  // (1577934000 s since 1970 + 11644473600) * 10^7
  EXPECT_EQ(+R.VolData[1].FileTime, 132224076000000000LL);
  EXPECT_EQ(+R.VolData[1].Flags, 0x4003u);
  EXPECT_EQ(R.OrigNamesUTF8[1], "ID-a");
  EXPECT_EQ(R.OrigNamesUTF8[2], "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(R.OrigNamesUTF8[3], "1") << "the item's flags as they were written";
  EXPECT_EQ(R.OrigNamesUTF8[4], "");
  for (int v = 2; v <= 5; ++v)
    EXPECT_EQ(+R.VolData[v].FileSize, 0);
  P = u"\\Backup\\Photos\\Sub";
  N = Db.FindRecord(P, true, false, false, false);
  ASSERT_GT(N, 0);
  ASSERT_TRUE(Db.ReadRecord(N, R));
  Db.UnlockListUsage(N, u"test");
  EXPECT_EQ(+R.VolData[1].Flags, 0x4007u);
  EXPECT_EQ(R.OrigNamesUTF8[3], "64") << "the folder's type bit";
  // The list's comma text "\"f 3\",f-1,f-2" as raw DEFLATE (level 9,
  // memory level 9), computed apart.
  int32_t Slice = 0, SeqID = 0, SeqNum = 0, Flags = 0, Kind = 0;
  AnsiString Raw;
  UnicodeString Name;
  Db.GetBinaryData(2147483647, rtMD5, Slice, SeqID, SeqNum, 1, 0, 0, Flags, Kind, &Name, &Raw);
  std::string Hex;
  for (unsigned char C : Raw) {
    char B[3];
    snprintf(B, sizeof(B), "%02x", C);
    Hex += B;
  }
  EXPECT_EQ(Hex, "534a533056d249d33504622300");
  EXPECT_EQ(Name, u".FolderIDsSeenInJSONToDB") << "as the engine keeps the name";
  Db.CloseDatabase(false, false, 0);

  TCacheDrive Back;
  Back.Open();
  ASSERT_NE(Back.FolderIDsSeenInJSON, nullptr);
  EXPECT_EQ(Back.FolderIDsSeenInJSON->CommaText(), u"\"f 3\",f-1,f-2");
}

TEST(CloudCacheDB, RenamesAndDeletesReachTheDatabase) {
  TDBFolder F;
  TCacheDrive D;
  D.Open();
  FillTree(D);
  D.SaveEntireTreeToDB();
  // A folder renamed takes its subtree along.
  TCustomCloudItem* sub = D.ByID("F1");
  EXPECT_TRUE(D.RenameEntryInDB(sub, u"/Backup/Photos/sub", u"Backup/Photos/moved", true));
  // Old path outside the base folder: nothing happens.
  EXPECT_FALSE(D.RenameEntryInDB(sub, u"/Other/x", u"/Backup/Photos/x", false));
  // New path outside it: the old record goes.
  EXPECT_FALSE(D.RenameEntryInDB(sub, u"/Backup/Photos/empty", u"/Elsewhere/empty", true));
  EXPECT_THROW(D.RenameEntryInDB(sub, u"", u"/Backup/Photos/y", false), EQVFTPError);
  D.DeleteItemFromDB(u"Backup/Photos/Photo.jpg", false);
  // The record goes even when the tree does not know the item.
  UnicodeString P = u"/Backup/Photos/ghost";
  TCustomCloudItem* ghost = D.AddFile(D.Base(), "ghost", "G", 1);
  D.AddItemToDB(ghost, P, true, false);
  D.Base()->Delete(D.Base()->IndexOfItem(ghost));
  D.RemovePathNameFromTreeAndDB(u"ghost");
  D.RemovePathNameFromTreeAndDB(u"photo.jpg");
  EXPECT_EQ(D.ByID("I2"), nullptr) << "removed from the tree too";
  D.RemoveIdFromTreeAndDB(u"I3");
  EXPECT_EQ(D.ByID("I3"), nullptr);
  D.CommitStorageDB();
  D.CloseStorageDB();
  EXPECT_EQ(RecordNames(CacheFile(F)),
            (std::vector<std::string>{
                "\\Backup\\Photos\\a b,\"c\"", "\\Backup\\Photos\\cafe\xcc\x81",
                "\\Backup\\Photos\\moved", "\\Backup\\Photos\\moved\\deep",
                "\\Backup\\Photos\\moved\\deep\\leaf", "\\Backup\\Photos\\moved\\t\x01.txt"}));
}

// The records' paths put "\\" between names, and a name's own "\\" and "%"
// are escaped: the file "a\\b" beside the file b in the folder a, and names
// an escape could be taken for, are each stored as themselves and load back
// as themselves, none merged with another.
TEST(CloudCacheDB, NamesWithABackslashOrPercentAreHeldAsThemselves) {
  TDBFolder F;
  {
    TCacheDrive D;
    D.Open();
    TCustomCloudItem* a = D.AddFolder(D.Base(), "a", "A");
    D.AddFile(a->Folder(), "b", "B", 1);
    D.AddFile(D.Base(), "a\\b", "AB", 2);
    D.AddFile(D.Base(), "a%5Cb", "AP", 3);
    D.AddFile(D.Base(), "%", "P", 4);
    TCustomCloudItem* c = D.AddFolder(D.Base(), "c\\", "C");
    D.AddFile(c->Folder(), "\\d%25", "D", 5);
    D.SaveEntireTreeToDB();
    D.CommitStorageDB();
    D.DBConfigRec.CloudCheckpoint = "cursor";
    D.SaveDBConfigRec();
    D.CloseStorageDB();
  }
  // Worked out by hand: "%" is "%25", "\\" is "%5C".
  EXPECT_EQ(RecordNames(CacheFile(F)),
            (std::vector<std::string>{"\\Backup\\Photos\\%25", "\\Backup\\Photos\\a",
                                      "\\Backup\\Photos\\a%255Cb", "\\Backup\\Photos\\a%5Cb",
                                      "\\Backup\\Photos\\a\\b", "\\Backup\\Photos\\c%5C",
                                      "\\Backup\\Photos\\c%5C\\%5Cd%2525"}));
  TCacheDrive Back;
  Back.Open();
  std::vector<std::string> Got;
  for (const TItemFacts& It : Facts(Back))
    Got.push_back(It.Path + "#" + It.ID);
  EXPECT_EQ(Got, (std::vector<std::string>{"/%#P", "/a#A", "/a%5Cb#AP", "/a/b#B", "/a\\b#AB",
                                           "/c\\#C", "/c\\/\\d%25#D"}));
}

// The paths' stored form, pinned by known answers worked out by hand, and
// read back as they were.
TEST(CloudCacheDB, ThePathFormIsPinned) {
  const std::vector<std::pair<std::u16string, std::u16string>> Table{
      {u"/Backup/a.jpg", u"\\Backup\\a.jpg"},
      {u"/a\\b", u"\\a%5Cb"},
      {u"/100%/x", u"\\100%25\\x"},
      {u"/%5C", u"\\%255C"},
      {u"/%25", u"\\%2525"},
      {u"a\\\\b/", u"a%5C%5Cb\\"},
      {u"", u""},
      {u"/", u"\\"},
      {u"/caf\u00e9 \u2215/t", u"\\caf\u00e9 \u2215\\t"},
  };
  for (const auto& [Cloud, DB] : Table) {
    EXPECT_EQ(CloudPathToCacheDB(UnicodeString(Cloud)), UnicodeString(DB)) << UTF8Encode(Cloud);
    EXPECT_EQ(CacheDBPathToCloud(UnicodeString(DB)), UnicodeString(Cloud)) << UTF8Encode(DB);
  }
  EXPECT_EQ(CloudCacheDBName(u"a/b\\%"), u"a/b%5C%25") << "one name: a slash is not a delimiter";
}

// A file of the former form (names not escaped, identity "v1") is never
// read with the new form: it is rebuilt, its checkpoint dropped.
TEST(CloudCacheDB, AFileOfTheFormerPathFormIsRebuilt) {
  TDBFolder F;
  {
    TCacheDrive D;
    D.Open();
    FillTree(D);
    D.SaveEntireTreeToDB();
    D.DBConfigRec.CloudCheckpoint = "cursor";
    D.SaveDBConfigRec();
    D.CommitStorageDB();
    D.CloseStorageDB();
  }
  {
    auto Db = std::make_unique<tFastSyncDatabase>();
    ASSERT_TRUE(Db->OpenDatabase(UTF8Decode(CacheFile(F)), false, true, true, true));
    auto C = MakeCloudCacheDB(std::move(Db));
    AnsiString Identity;
    ASSERT_TRUE(C->GetBinary(cIdentityRecordID, Identity));
    ASSERT_EQ(Identity.substr(0, 3), "v2\n") << Identity;
    C->PutBinary(cIdentityRecordID, u"\\.CloudCacheIdentity", "v1\n" + Identity.substr(3));
    C->CommitNow();
    C->Close();
  }
  TCacheDrive D;
  D.Open();
  EXPECT_TRUE(D.FCurrentCheckpoint.empty());
  EXPECT_EQ(D.Base()->Count(), 0) << "nothing of the former form is loaded";
  D.CloseStorageDB();
  EXPECT_TRUE(RecordNames(CacheFile(F)).empty());
}

TEST(CloudCacheDB, TheFileIsNamedAfterAccountAndBaseFolderAndOlderVersionsGo) {
  TDBFolder F;
  const std::string Key = "TestCloud_Cache_base-id[TestCloud_alice]";
  for (const char* V : {"", "v2", "v4", "v10"}) {
    std::ofstream(F.File(Key + V + ".syncfdbcs")) << "old";
    struct utimbuf T {
      1000000000, 1000000000
    };
    utime(F.File(Key + V + ".syncfdbcs").c_str(), &T);
  }
  TCacheDrive D;
  D.Open(u"v3");
  EXPECT_EQ(D.StorageDBFilename, UTF8Decode(CacheFile(F)));
  EXPECT_FALSE(std::filesystem::exists(F.File(Key + ".syncfdbcs")));
  EXPECT_FALSE(std::filesystem::exists(F.File(Key + "v2.syncfdbcs")));
  EXPECT_TRUE(std::filesystem::exists(F.File(Key + "v4.syncfdbcs"))) << "a newer version stays";
  EXPECT_TRUE(std::filesystem::exists(F.File(Key + "v10.syncfdbcs")))
      << "compared as text, v10 is below v2";
  D.DeleteStorageDB();
  EXPECT_FALSE(std::filesystem::exists(CacheFile(F)));
  EXPECT_TRUE(D.StorageDBDeleted);
  D.DeleteStorageDB(); // once only
  // Another base folder of the account has a file of its own.
  TCacheDrive Other(u"alice", "other-base", u"Other");
  Other.Open(u"v3");
  EXPECT_NE(Other.StorageDBFilename, UTF8Decode(CacheFile(F)));
}

// A file that was written for another account or base folder, or that is
// damaged, is rebuilt from the service, never loaded.
TEST(CloudCacheDB, AFileOfAnotherAccountOrADamagedFileIsNeverTrusted) {
  TDBFolder F;
  {
    TCacheDrive Bob(u"bob");
    Bob.Open();
    FillTree(Bob);
    Bob.SaveEntireTreeToDB();
    Bob.DBConfigRec.CloudCheckpoint = "bob-cursor";
    Bob.SaveDBConfigRec();
    Bob.CloseStorageDB();
  }
  const std::string BobFile = F.File("TestCloud_Cache_base-id[TestCloud_bob]v3.syncfdbcs");
  ASSERT_TRUE(std::filesystem::exists(BobFile));
  std::filesystem::copy_file(BobFile, CacheFile(F));
  {
    TCacheDrive Alice;
    Alice.Open();
    EXPECT_TRUE(Alice.FCurrentCheckpoint.empty()) << "bob's checkpoint is not alice's";
    EXPECT_EQ(Alice.Base()->Count(), 0) << "bob's tree is not loaded";
    Alice.CloseStorageDB();
  }
  EXPECT_TRUE(RecordNames(CacheFile(F)).empty()) << "and the file was emptied";
  // The same with another base folder ID under the same name.
  std::filesystem::remove(CacheFile(F));
  {
    TCacheDrive Alice(u"alice", "base-id", u"Backup/Other");
    Alice.Open();
    FillTree(Alice);
    Alice.SaveEntireTreeToDB();
    Alice.DBConfigRec.CloudCheckpoint = "other-folder";
    Alice.SaveDBConfigRec();
    Alice.CloseStorageDB();
  }
  {
    TCacheDrive Alice;
    Alice.Open();
    EXPECT_TRUE(Alice.FCurrentCheckpoint.empty());
    EXPECT_EQ(Alice.Base()->Count(), 0);
    Alice.CloseStorageDB();
  }
  // Damaged: the file opens as a new, empty database.
  std::filesystem::remove(CacheFile(F));
  std::ofstream(CacheFile(F)) << std::string(70000, 'x');
  TCacheDrive Alice;
  Alice.Open();
  EXPECT_TRUE(Alice.FCurrentCheckpoint.empty());
  EXPECT_EQ(Alice.Base()->Count(), 0);
}

// The child half of the kill test: writes tree A with its checkpoint, then
// rewrites the whole tree as B and stops for good half way, after the
// database has committed part of it.
TEST(CloudCacheDB, KilledWriterChild) {
  const char* Dir = getenv("QV_CLOUDCACHE_KILL_DIR");
  if (!Dir) GTEST_SKIP() << "runs only as the child of AWriterKilledHalfWayLeavesNoTrustedMix";
  ProgramSettings.DatabasePath = UTF8Decode(Dir);
  RegisterCloudCacheDatabase();
  static TCacheDrive* D = new TCacheDrive();
  D->Open();
  for (int i = 0; i < 10; ++i)
    D->AddFile(D->Base(), "a" + std::to_string(i), "A" + std::to_string(i), i);
  D->SaveEntireTreeToDB();
  D->CommitStorageDB();
  D->DBConfigRec.CloudCheckpoint = "A";
  D->SaveDBConfigRec();
  D->ClearDrive(true);
  for (int f = 0; f < 30; ++f) {
    TCustomCloudItem* sub =
        D->AddFolder(D->Base(), "b" + std::to_string(f), "F" + std::to_string(f));
    for (int i = 0; i < 100; ++i)
      D->AddFile(sub->Folder(), "x" + std::to_string(i), "B" + std::to_string(f * 100 + i), i);
  }
  static int Checks = 0;
  TCloudHost::AbortRequested = [] {
    if (++Checks == 1) {
      D->CommitStorageDB();
      return false;
    }
    const std::string Marker = std::string(getenv("QV_CLOUDCACHE_KILL_DIR")) + "/stopped";
    std::ofstream(Marker) << "x";
    pause();
    return false;
  };
  D->SaveEntireTreeToDB();
  ADD_FAILURE() << "not stopped";
}

TEST(CloudCacheDB, AWriterKilledHalfWayLeavesNoTrustedMix) {
  TDBFolder F;
  const std::string Self = std::filesystem::read_symlink("/proc/self/exe");
  pid_t Child = fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    setenv("QV_CLOUDCACHE_KILL_DIR", F.Dir.path().c_str(), 1);
    execl(Self.c_str(), Self.c_str(), "--gtest_filter=CloudCacheDB.KilledWriterChild",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  const bool Stopped = WaitUntil([&] { return std::filesystem::exists(F.File("stopped")); },
                                 std::chrono::seconds(60));
  kill(Child, SIGKILL);
  int Status = 0;
  waitpid(Child, &Status, 0);
  ASSERT_TRUE(Stopped) << "the child did not reach the middle of its write";
  TCacheDrive D;
  D.Open();
  const std::vector<TItemFacts> Got = Facts(D);
  if (!D.FCurrentCheckpoint.empty()) {
    // Trusted: then it must be tree A exactly.
    EXPECT_EQ(D.FCurrentCheckpoint, "A");
    ASSERT_EQ(Got.size(), 10u) << "a mix of the old checkpoint and a half-written tree";
    for (const TItemFacts& I : Got)
      EXPECT_EQ(I.Path[1], 'a');
  } else {
    EXPECT_TRUE(Got.empty()) << "nothing loaded without a checkpoint";
  }
}

namespace {

// A drive whose base folder the service lists from Listing, with the
// rescans it queues.
struct TListingDrive : TCacheDrive {
  std::vector<std::pair<std::string, bool>> Listing; // name, folder
  int Listings = 0;
  void GetFolderInfo(TCustomCloudItems* FolderItems, const UTF8String&, const UnicodeString&, bool,
                     bool, bool) override {
    ++Listings;
    int n = 0;
    for (auto& [Name, Folder] : Listing)
      AddItem(FolderItems, Name, "L" + std::to_string(++n), Folder ? ciFolder : ciFile);
    FolderItems->SetFolderRead(true);
  }
  void AddFolderToRescan(const UnicodeString& P) override {
    if (!FFoldersToRescan) FFoldersToRescan = new TStringList();
    FFoldersToRescan->Add(P);
  }
};

void StoreCheckpointOnly(const AnsiString& Checkpoint) {
  TCacheDrive D;
  D.Open();
  D.DBConfigRec.CloudCheckpoint = Checkpoint;
  D.SaveDBConfigRec();
  D.CloseStorageDB();
}

} // namespace

// A checkpoint without records cannot rebuild the tree: the base folder is
// listed; the checkpoint stays only when the base folder is empty.
TEST(CloudCacheDB, ACheckpointWithoutRecordsKeepsOnlyForAnEmptyBaseFolder) {
  struct TCase {
    std::vector<std::pair<std::string, bool>> Listing;
    bool KeepsCheckpoint;
  };
  for (const TCase& C : {TCase{{}, true}, TCase{{{"f", false}}, false}}) {
    TDBFolder F;
    StoreCheckpointOnly("cp-1");
    TListingDrive D;
    D.Listing = C.Listing;
    D.Open();
    EXPECT_EQ(D.Listings, 1);
    EXPECT_EQ(D.FCurrentCheckpoint == "cp-1", C.KeepsCheckpoint) << C.Listing.size();
    EXPECT_EQ(D.Base()->Count(), 0) << "the tree starts over";
  }
}

// Without a checkpoint a driver that may skip old changes does so only when
// the base folder holds no subfolders.
TEST(CloudCacheDB, OldChangesAreSkippedOnlyForABaseFolderWithoutSubfolders) {
  for (bool WithFolder : {false, true}) {
    TDBFolder F;
    TListingDrive D;
    D.Listing = {{"a", false}};
    if (WithFolder) D.Listing.push_back({"sub", true});
    D.EnsureStorageDBAndLoadItems(u"TestCloud", u"v3", true, u"", u"");
    EXPECT_EQ(D.SkipPreviousChanges, !WithFolder);
    EXPECT_EQ(D.CreateNewDatabaseAfterProcessing, !WithFolder);
    EXPECT_EQ(D.Base()->Count(), WithFolder ? 0 : 1);
  }
}

// A record whose folder has no record of its own gets the folder made on
// the way; an item without ID is dropped at the load and its folder is
// listed again.
TEST(CloudCacheDB, TheLoadMakesMissingFoldersAndDropsItemsWithoutID) {
  TDBFolder F;
  {
    TCacheDrive D;
    D.Open();
    TCustomCloudItem* sub = D.AddFolder(D.Base(), "sub", "S");
    TCustomCloudItem* x = D.AddFile(sub->Folder(), "x", "X", 1);
    TCustomCloudItem* noid = D.AddFile(sub->Folder(), "noid", "", 2);
    UnicodeString P = u"/Backup/Photos/sub/x";
    D.AddItemToDB(x, P, true, false);
    P = u"/Backup/Photos/sub/noid";
    D.AddItemToDB(noid, P, true, false);
    D.DBConfigRec.CloudCheckpoint = "cp";
    D.SaveDBConfigRec();
    D.CloseStorageDB();
  }
  TListingDrive D;
  D.Open();
  EXPECT_EQ(D.FCurrentCheckpoint, "cp");
  EXPECT_EQ(D.Listings, 0) << "loaded from the file";
  TCustomCloudItem* x = D.ByID("X");
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->FullPathWithBaseFolder(), u"/Backup/Photos/sub/x");
  ASSERT_NE(x->ParentFolder(), nullptr);
  EXPECT_EQ(x->ParentFolder()->ItemType(), ciFolder);
  EXPECT_EQ(x->ParentFolder()->Folder()->Count(), 1) << "the item without ID is dropped";
  ASSERT_NE(D.FFoldersToRescan, nullptr);
  EXPECT_GE(D.FFoldersToRescan->IndexOf(u"/sub"), 0) << UTF8Encode(D.FFoldersToRescan->CommaText());
}

// Emptying the file (a reset of the change feed) keeps it this account's:
// the checkpoint stored after it is trusted at the next opening.
TEST(CloudCacheDB, AnEmptiedFileStaysTrusted) {
  TDBFolder F;
  {
    TCacheDrive D;
    D.Open();
    FillTree(D);
    D.SaveEntireTreeToDB();
    D.ClearStorageDB();
    D.DBConfigRec.CloudCheckpoint = "after-reset";
    D.SaveDBConfigRec();
    D.CloseStorageDB();
  }
  EXPECT_TRUE(RecordNames(CacheFile(F)).empty());
  TCacheDrive D;
  D.Open();
  EXPECT_EQ(D.FCurrentCheckpoint, "after-reset");
}

// Listing workers write items of several folders at once.
TEST(CloudCacheDB, ItemsWrittenFromSeveralThreadsAllArrive) {
  TDBFolder F;
  TCacheDrive D;
  D.Open();
  constexpr int Threads = 4, PerThread = 60;
  std::vector<TCustomCloudItem*> Items[Threads];
  for (int t = 0; t < Threads; ++t) {
    TCustomCloudItem* dir = D.AddFolder(D.Base(), "t" + std::to_string(t), "T" + std::to_string(t));
    for (int i = 0; i < PerThread; ++i)
      Items[t].push_back(D.AddFile(i % 2 ? dir->Folder() : D.Base(),
                                   "f" + std::to_string(t) + "_" + std::to_string(i),
                                   "I" + std::to_string(t * 1000 + i), i));
  }
  std::vector<std::thread> Workers;
  std::atomic<int> Errors{0};
  for (int t = 0; t < Threads; ++t)
    Workers.emplace_back([&, t] {
      try {
        for (TCustomCloudItem* it : Items[t]) {
          UnicodeString P = it->FullPathWithBaseFolder();
          D.AddItemToDB(it, P, true, false);
        }
      } catch (...) {
        ++Errors;
      }
    });
  for (std::thread& W : Workers)
    W.join();
  EXPECT_EQ(Errors, 0);
  D.CommitStorageDB();
  D.CloseStorageDB();
  EXPECT_EQ(RecordNames(CacheFile(F)).size(), size_t(Threads * PerThread));
}

// A rename that comes back to a path being renamed moves to a free name
// with a number appended.
TEST(CloudCacheDB, ARenameChainThatComesBackGetsAFreeName) {
  TDBFolder F;
  TCacheDrive D;
  D.Open();
  TCustomCloudItem* a = D.AddFile(D.Base(), "a", "A");
  TCustomCloudItem* b = D.AddFile(D.Base(), "b", "B");
  UnicodeString P = u"/Backup/Photos/a";
  D.AddItemToDB(a, P, true, false);
  P = u"/Backup/Photos/b";
  D.AddItemToDB(b, P, true, false);
  TStringList Chain;
  Chain.Add(u"/Backup/Photos/a");
  EXPECT_TRUE(D.RenameEntryInDB(a, u"/Backup/Photos/a", u"/Backup/Photos/b", false, &Chain));
  ASSERT_EQ(Chain.Count(), 1);
  const UnicodeString To = Chain.Strings(0);
  ASSERT_EQ(To.rfind(u"/Backup/Photos/b", 0), 0u) << UTF8Encode(To);
  EXPECT_GT(To.size(), std::u16string(u"/Backup/Photos/b").size());
  D.CommitStorageDB();
  D.CloseStorageDB();
  const std::vector<std::string> Names = RecordNames(CacheFile(F));
  ASSERT_EQ(Names.size(), 2u);
  EXPECT_EQ(Names[0], "\\Backup\\Photos\\b") << "the record at the target is left alone";
  EXPECT_EQ(Names[1], "\\Backup\\Photos\\b" + UTF8Encode(To.substr(16)));
}

// A file whose contents cannot be read (here its folder-ID record) is
// emptied and the tree listed anew: never a run that fails for good, never
// a half-read cache.
TEST(CloudCacheDB, AFileWithUnreadableContentsIsRebuilt) {
  TDBFolder F;
  {
    TCacheDrive D;
    D.Open();
    FillTree(D);
    D.SaveEntireTreeToDB();
    D.DBConfigRec.CloudCheckpoint = "cp";
    D.SaveDBConfigRec();
    D.CloseStorageDB();
  }
  {
    tFastSyncDatabase Db;
    ASSERT_TRUE(Db.OpenDatabase(UTF8Decode(CacheFile(F)), false, true, true, true));
    tDatabaseRec R;
    NewDatabaseRec(R);
    R.FileID = 2147483647;
    TDBByteArray None;
    ASSERT_TRUE(Db.AddBinaryData(R, rtMD5, None, 0, 0, 0, 1, u"\\.FolderIDsSeenInJSONToDB", 0, 0,
                                 UnicodeString(), "not a deflate stream \xff\xfe"));
    Db.CommitNow();
    Db.CloseDatabase(false, false, 0);
  }
  {
    TCacheDrive D;
    EXPECT_NO_THROW(D.Open());
    EXPECT_TRUE(D.FCurrentCheckpoint.empty());
    EXPECT_EQ(D.Base()->Count(), 0);
    ASSERT_NE(D.FolderIDsSeenInJSON, nullptr);
    EXPECT_EQ(D.FolderIDsSeenInJSON->Count(), 0);
    D.CloseStorageDB();
  }
  EXPECT_TRUE(RecordNames(CacheFile(F)).empty());
}

// A tree large enough for subtrees to go offline while it is written and
// read back loses nothing.
TEST(CloudCacheDB, ALargeTreeSurvivesSubtreesGoingOffline_Slow) {
  TDBFolder F;
  constexpr int Folders = 22, PerFolder = 5000;
  {
    TCacheDrive D;
    D.Open();
    for (int f = 0; f < Folders; ++f) {
      TCustomCloudItem* d = D.AddFolder(D.Base(), "d" + std::to_string(f), "F" + std::to_string(f));
      // A valid folder time: one that is not makes the load repair every
      // folder's time, which brings the subtrees back.
      d->SetModifiedDate(43830.5);
      for (int i = 0; i < PerFolder; ++i)
        D.AddFile(d->Folder(), "f" + std::to_string(i), std::to_string(f) + "-" + std::to_string(i),
                  i);
    }
    D.SaveEntireTreeToDB();
    D.DBConfigRec.CloudCheckpoint = "cp";
    D.SaveDBConfigRec();
    D.CloseStorageDB();
  }
  // Half way through the load the folders read so far lie idle for a while
  // (subtrees in use stay in memory).
  static int Checks = 0;
  Checks = 0;
  TCloudHost::AbortRequested = [] {
    if (++Checks == 50) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return false;
  };
  TCacheDrive D;
  D.Open();
  TCloudHost::AbortRequested = nullptr;
  ASSERT_EQ(D.FCurrentCheckpoint, "cp");
  EXPECT_GT(D.FTotalOfflineCount, 0) << "nothing went offline: the test shows nothing";
  int64_t Files = 0;
  for (int f = 0; f < Folders; ++f) {
    TCustomCloudItem* d = D.ByID("F" + std::to_string(f));
    ASSERT_NE(d, nullptr) << f;
    ASSERT_NE(d->Folder(), nullptr);
    Files += d->Folder()->Count();
    TCustomCloudItem* last = D.ByID(std::to_string(f) + "-" + std::to_string(PerFolder - 1));
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->Size(), PerFolder - 1);
  }
  EXPECT_EQ(Files, int64_t(Folders) * PerFolder);
}
