// The folder list, the rescan queue, the repair of a cache-database path
// that another ID holds (two items of one name are never merged), items
// moved to a changed parent, folder times and the name and path helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "CloudFolderList.h"
#include "CloudItemsTestDrive.h"
#include "QVNiftyClasses.h"
#include "SyncProtocolSharedTypes.h"

using cloud_tree_test::TStoreDrive;
using cloud_tree_test::TTreeDrive;

namespace folderlist_test {

// The cache database's records as the path repair sees them, by path in
// the database's form ("\"-delimited), with the calls made on them.
struct TRecords {
  // The stored ID is what decides whether an item may use the path: the record is either the
  // item's own or belongs to another holder.
  struct TRec {
    std::string ID;
    bool Folder;
  };
  std::map<std::string, TRec> ByPath;
  // Maps each record number handed out by a lookup to its path. Numbers start at 1 because 0 means
  // that nothing was found.
  std::map<int64_t, std::string> Nums;
  // Lookups not yet released. A test expects 0 here once the tested call has freed what it looked
  // up itself, and 1 when the lookup was the test's own.
  int Locked = 0;
  std::vector<std::string> Calls;

  // The hooks below are lambdas without captures, so they reach the records through this pointer.
  // Two live instances would share it, and the end of either would leave the other's hooks with a
  // null pointer, so a test keeps one at a time.
  static TRecords*& Current() {
    static TRecords* R = nullptr;
    return R;
  }
  // The drive's own database hooks, back when the test ends.
  decltype(TCloudFolderListDB::FindRecord) OldFind = TCloudFolderListDB::FindRecord;
  // Saved by the member initializers, which run before the constructor body replaces the hooks.
  decltype(TCloudFolderListDB::ReadRecord) OldRead = TCloudFolderListDB::ReadRecord;
  decltype(TCloudFolderListDB::UnlockListUsage) OldUnlock = TCloudFolderListDB::UnlockListUsage;
  decltype(TCloudFolderListDB::RenameEntryInDB) OldRename = TCloudFolderListDB::RenameEntryInDB;
  decltype(TCloudFolderListDB::DeleteItemFromDB) OldDelete = TCloudFolderListDB::DeleteItemFromDB;
  decltype(TCloudFolderListDB::AddFolderToDB) OldAdd = TCloudFolderListDB::AddFolderToDB;
  TRecords() {
    Current() = this;
    // Each successful lookup takes a new number, even for a path found before, and counts as one
    // lock. Nothing is erased from Nums, so its size plus one is a free number. A missing path
    // returns 0 and locks nothing, so there is nothing to release.
    TCloudFolderListDB::FindRecord = [](TCustomCloudStorage*, const UnicodeString& P) -> int64_t {
      TRecords* r = Current();
      const auto it = r->ByPath.find(UTF8Encode(P));
      if (it == r->ByPath.end()) return 0;
      const int64_t n = int64_t(r->Nums.size()) + 1;
      r->Nums[n] = it->first;
      ++r->Locked;
      return n;
    };
    // Fails for a number never handed out and for a path whose record has been taken out since the
    // lookup. The name it reports is the whole database path, not just its last part.
    TCloudFolderListDB::ReadRecord = [](TCustomCloudStorage*, int64_t N, TCloudDBRecordFacts& F) {
      TRecords* r = Current();
      if (!r->Nums.count(N) || !r->ByPath.count(r->Nums[N])) return false;
      const TRec& x = r->ByPath[r->Nums[N]];
      F.StoredID = x.ID;
      F.IsFolder = x.Folder;
      F.Name = UTF8Decode(r->Nums[N]);
      return true;
    };
    // Lowers the count whatever the number is, so a double release shows up as a negative count.
    // The tag goes into the log and tells which caller let go.
    TCloudFolderListDB::UnlockListUsage = [](TCustomCloudStorage*, int64_t, const char* Tag) {
      --Current()->Locked;
      Current()->Calls.push_back(std::string("unlock ") + Tag);
    };
    // Only logs the call and reports success. ByPath keeps the old entry, so a later lookup of the
    // same path still finds the old holder; the tests rely on the log, not on changed records.
    TCloudFolderListDB::RenameEntryInDB = [](TCustomCloudStorage*, TCustomCloudItem*,
                                             const UnicodeString& From, const UnicodeString& To,
                                             bool, TStringList*) {
      Current()->Calls.push_back("rename " + UTF8Encode(From) + " -> " + UTF8Encode(To));
      return true;
    };
    // Logged like the rename, with the record left in place. The path arrives with "/" delimiters,
    // unlike the keys of ByPath, so the expected text is "delete /Dup".
    TCloudFolderListDB::DeleteItemFromDB = [](TCustomCloudStorage*, const UnicodeString& P, bool) {
      Current()->Calls.push_back("delete " + UTF8Encode(P));
    };
    TCloudFolderListDB::AddFolderToDB = [](TCustomCloudStorage*, TCustomCloudItems*,
                                           const UnicodeString& P, bool, bool, bool) {
      Current()->Calls.push_back("write " + UTF8Encode(P));
    };
  }
  // The saved hooks go back before the pointer is cleared, so no hook of this object can run with
  // a null instance. In the tests the drive is declared first and so is destroyed after this, with
  // its usual hooks in place.
  ~TRecords() {
    TCloudFolderListDB::FindRecord = OldFind;
    TCloudFolderListDB::ReadRecord = OldRead;
    TCloudFolderListDB::UnlockListUsage = OldUnlock;
    TCloudFolderListDB::RenameEntryInDB = OldRename;
    TCloudFolderListDB::DeleteItemFromDB = OldDelete;
    TCloudFolderListDB::AddFolderToDB = OldAdd;
    Current() = nullptr;
  }
  // Compares the whole logged text, so the delimiters and the spacing of the entry must match
  // exactly.
  bool Has(const std::string& Call) const {
    for (const std::string& c : Calls)
      if (c == Call) return true;
    return false;
  }
};

// A drive whose service knows items by ID (name, parent, type) and renames
// them when asked.
class TServiceDrive : public TStoreDrive {
public:
  // What the service answers for one ID. Exists = false makes it report the item as gone, which is
  // different from an ID that has no facts at all.
  struct TFacts {
    std::string Name, Parent;
    bool Folder = true;
    bool Exists = true;
  };
  std::map<std::string, TFacts> Facts;
  // One entry for each attempt, as "ID new-name path", refused ones included.
  std::vector<std::string> Renames;
  bool RenameFails = false;
  int InfoCalls = 0;
  // IDs whose listing fails with EFolderDoesNotExist, whatever the store holds for them.
  std::set<std::string> GoneIDs;

  // The root needs the ID that the facts and the store use for the top level. Otherwise a
  // top-level item whose parent is given as "root" would look as if it had moved.
  TServiceDrive() {
    GetRootItem()->SetFileIDUTF8("root");
    Session.FBaseFolderId = "root";
  }
  // The result is false only for an item whose facts say it is gone. An ID without facts returns
  // true with no change, so a test has to describe only the items it wants to differ from the
  // tree.
  bool UpdateFileInfo(TCustomCloudItem* ci, bool& Multi, bool* PChanged,
                      UTF8String* PNewParent) override {
    ++InfoCalls;
    Multi = false;
    if (PChanged) *PChanged = false;
    const auto it = Facts.find(ci->FileIDUTF8());
    if (it == Facts.end()) return true;
    if (!it->second.Exists) return false;
    // Name and type are filled in only for an item that has no name yet, such as one made from a
    // bare ID. An item that is already named keeps its name even when the facts differ.
    if (ci->NameView().empty()) {
      ci->SetFileNameUTF8(it->second.Name);
      ci->SetItemType(it->second.Folder ? ciFolder : ciFile);
    }
    TCustomCloudItem* p = ci->ParentFolder();
    // An item without a parent folder counts as changed too. The new parent is handed over here
    // only if it differs from the one in the tree.
    if (PChanged && (!p || p->FileIDUTF8() != it->second.Parent)) {
      *PChanged = true;
      if (PNewParent) *PNewParent = it->second.Parent;
    }
    // A caller that does not ask whether the parent changed gets the service's parent in every
    // case.
    if (!PChanged && PNewParent) *PNewParent = it->second.Parent;
    return true;
  }
  // The attempt is logged before the result is decided, so refusals can be counted. The item
  // itself is not renamed here; a new name seen on it afterwards was set by the code under test.
  bool FTPRename(TCustomCloudItem* From, const UnicodeString& To, TCustomCloudItem*,
                 const UnicodeString& Path, PFileTime, PFileTime, TCustomCloudStorage*,
                 bool) override {
    Renames.push_back(From->FileIDUTF8() + " " + UTF8Encode(To) + " " + UTF8Encode(Path));
    return !RenameFails;
  }
  void GetFolderInfo(TCustomCloudItems* FolderItems, const UTF8String& FolderId,
                     const UnicodeString& CompletePath, bool Recursive, bool RaiseOnException,
                     bool Wait) override {
    // The error is recorded on the folder in both cases and thrown only if the caller wants
    // exceptions. Without the record, a caller that passes false could not tell a missing folder
    // from an empty one.
    if (GoneIDs.count(FolderId)) {
      EFolderDoesNotExist e(U("Folder does not exist: ") + CompletePath);
      SetFolderListingError(FolderItems, CompletePath, e);
      if (RaiseOnException) throw e;
      return;
    }
    TStoreDrive::GetFolderInfo(FolderItems, FolderId, CompletePath, Recursive, RaiseOnException,
                               Wait);
  }
};

// Gives the children in tree order as "name=ID" joined by commas, and an empty string for a folder
// without children. C must not be null.
std::string Names(TCustomCloudItems* C) {
  std::string s;
  for (int32_t i = 0; i < C->Count(); ++i)
    s += (s.empty() ? "" : ",") + C->Items(i)->FileNameUTF8() + "=" + C->Items(i)->FileIDUTF8();
  return s;
}

} // namespace folderlist_test

using namespace folderlist_test;

TEST(CloudFolderList, RealDuplicatesAreRenamedNeverMerged) {
  // Photos (p1) holds the record; a second Photos (p2) is written. The one
  // written gets a free name; both keep their IDs.
  struct TCase {
    std::vector<std::string> Present; // further names in the folder
    std::string Name, Expect;
  };
  // The number is added to the whole name, never counted up inside it: "Photos-9" becomes
  // "Photos-9-2", not "Photos-10". A name already taken is passed over, so with "Photos-2" present
  // "Photos" becomes "Photos-3". "Photos-2" beside "Photos-3" is expected to become "Photos-2-3".
  const std::vector<TCase> cases = {
      {{}, "Photos", "Photos-2"},
      {{"Photos-2"}, "Photos", "Photos-3"},
      {{"Photos-3"}, "Photos-2", "Photos-2-3"},
      {{}, "Photos-9", "Photos-9-2"},
  };
  for (const TCase& c : cases) {
    TServiceDrive d;
    TRecords db;
    d.RenameDuplicateFolders = true;
    TCustomCloudItem* parent = d.AddFolder(d.Root(), "Album", "a");
    TCustomCloudItem* holder = d.AddFolder(parent->Folder(), c.Name, "p1");
    for (const std::string& n : c.Present)
      d.AddFolder(parent->Folder(), n, "x" + n);
    TCustomCloudItem* item = d.AddFolder(parent->Folder(), c.Name, "p2");
    // The record names p1, so p2 finds its path held by another ID that is still in the tree under
    // the same name.
    db.ByPath["\\Album\\" + c.Name] = {"p1", true};
    UnicodeString path = UTF8Decode("/Album/" + c.Name), dbPath = UTF8Decode("\\Album\\" + c.Name);
    // Zero tells the call that no lookup has been made yet. It then makes its own and has to
    // release it as well.
    int64_t rec = 0;
    bool recheck = false, gone = false, moved = false;
    EXPECT_TRUE(d.MakeSurePathCanBeUsedForID(path, dbPath, item, rec, recheck, &gone, &moved, true,
                                             nullptr));
    // The path has changed, so whatever the caller knew about the old path's record no longer
    // holds and the lookup must be repeated.
    EXPECT_TRUE(recheck) << c.Name;
    EXPECT_FALSE(gone);
    EXPECT_EQ(c.Expect, item->FileNameUTF8());
    EXPECT_EQ("p2", item->FileIDUTF8());
    EXPECT_EQ(c.Name, holder->FileNameUTF8());
    EXPECT_EQ("p1", holder->FileIDUTF8());
    // Both forms of the path must follow the new name. If only one did, the record would be
    // written under a name the tree does not have.
    EXPECT_EQ(UTF8Decode("/Album/" + c.Expect), path);
    EXPECT_EQ(UTF8Decode("\\Album\\" + c.Expect), dbPath);
    ASSERT_EQ(1u, d.Renames.size());
    // The service gets the path without a leading slash, here "p2 Photos-2 Album/Photos-2" in the
    // first case. A single entry shows that names known to be taken are skipped in the tree and
    // not tried at the service.
    EXPECT_EQ("p2 " + c.Expect + " Album/" + c.Expect, d.Renames[0]);
    EXPECT_EQ(0, db.Locked) << "the lookup it made is released";
  }
}

// Runs four combinations. With raise the call must throw; without it the call returns and asks for
// a new database instead. In both, the two items stay apart under their own IDs.
TEST(CloudFolderList, UnresolvedDuplicatesFailOrRebuildTheDatabase) {
  for (bool raise : {true, false}) {
    for (bool renameFails : {false, true}) {
      TServiceDrive d;
      TRecords db;
      d.RenameDuplicateFolders = renameFails; // off, or on with a service refusing it
      d.RenameFails = renameFails;
      TCustomCloudItem* a = d.AddFolder(d.Root(), "Photos", "p1");
      TCustomCloudItem* b = d.AddFolder(d.Root(), "Photos", "p2");
      db.ByPath["\\Photos"] = {"p1", true};
      UnicodeString path = U("/Photos"), dbPath = U("\\Photos");
      int64_t rec = 0;
      bool recheck = false;
      if (raise) {
        EXPECT_THROW(d.MakeSurePathCanBeUsedForID(path, dbPath, b, rec, recheck, nullptr, nullptr,
                                                  true, nullptr),
                     Exception);
        // The exception already reports the conflict, so a rebuild is not requested on top of it.
        EXPECT_FALSE(d.CreateNewDatabaseAfterProcessing);
      } else {
        d.MakeSurePathCanBeUsedForID(path, dbPath, b, rec, recheck, nullptr, nullptr, false,
                                     nullptr);
        EXPECT_FALSE(recheck);
        EXPECT_TRUE(d.CreateNewDatabaseAfterProcessing);
      }
      // With the option off no rename is tried. With a service that refuses each one, the search
      // for a free name ends after 99 attempts instead of running on forever.
      EXPECT_EQ(renameFails ? 99u : 0u, d.Renames.size());
      // A failed rename must leave the name in the tree unchanged, since the service still has the
      // old one.
      EXPECT_EQ("Photos=p1,Photos=p2", Names(d.Root()));
      EXPECT_EQ(a, d.ByID("p1"));
      EXPECT_EQ(b, d.ByID("p2"));
      EXPECT_EQ(0, db.Locked);
    }
  }
}

TEST(CloudFolderList, PathsThatNeedNoRepair) {
  TServiceDrive d;
  TRecords db;
  d.RenameDuplicateFolders = true;
  TCustomCloudItem* f1 = d.AddFile(d.Root(), "a.txt", "f1");
  TCustomCloudItem* f2 = d.AddFile(d.Root(), "a.txt", "f2");
  TCustomCloudItem* same = d.AddFolder(d.Root(), "S", "s1");
  TCustomCloudItem* orphanRec = d.AddFolder(d.Root(), "O", "o2");
  db.ByPath["\\a.txt"] = {"f1", false};
  db.ByPath["\\S"] = {"s1", true};
  db.ByPath["\\O"] = {"gone-id", true};
  db.ByPath["\\Free"] = {"nobody", true};
  struct TCase {
    TCustomCloudItem* Item;
    std::string Path;
  };
  // Two files of one name: the caller overwrites the record. The record of
  // the item itself. A record whose holder the tree no longer knows.
  for (const TCase& c : std::vector<TCase>{{f2, "/a.txt"}, {same, "/S"}, {orphanRec, "/O"}}) {
    // The database form is the same path with each "/" turned into "\".
    UnicodeString path = UTF8Decode(c.Path), dbPath = path;
    for (char16_t& ch : dbPath)
      if (ch == u'/') ch = u'\\';
    int64_t rec = 0;
    // Starts as true, so the check below proves that the call clears it and does not merely leave
    // it alone.
    bool recheck = true;
    EXPECT_TRUE(d.MakeSurePathCanBeUsedForID(path, dbPath, c.Item, rec, recheck, nullptr, nullptr,
                                             true, nullptr));
    EXPECT_FALSE(recheck) << c.Path;
    EXPECT_EQ(UTF8Decode(c.Path), path);
  }
  EXPECT_TRUE(d.Renames.empty());
  EXPECT_FALSE(d.CreateNewDatabaseAfterProcessing);
  EXPECT_EQ("a.txt", f1->FileNameUTF8());
  EXPECT_EQ(0, db.Locked);
  // A lookup the caller made stays the caller's.
  UnicodeString path = U("/S"), dbPath = U("\\S");
  // Here rec is not zero on entry, so the call must use this lookup without releasing it. The one
  // lock left at the end is the test's own.
  int64_t rec = TCloudFolderListDB::FindRecord(&d, dbPath);
  bool recheck = false;
  d.MakeSurePathCanBeUsedForID(path, dbPath, same, rec, recheck, nullptr, nullptr, true, nullptr);
  EXPECT_EQ(1, db.Locked);
}

TEST(CloudFolderList, AHolderRenamedOrGoneFreesThePath) {
  TServiceDrive d;
  TRecords db;
  TCustomCloudItem* renamed = d.AddFolder(d.Root(), "New", "h1");
  TCustomCloudItem* item = d.AddFolder(d.Root(), "Old", "i1");
  // The record says h1 is at \Old, while the tree has h1 under the name New. The record is merely
  // out of date, so it is moved to /New and i1 may take /Old without any rename at the service.
  db.ByPath["\\Old"] = {"h1", true};
  UnicodeString path = U("/Old"), dbPath = U("\\Old");
  int64_t rec = 0;
  bool recheck = false;
  d.MakeSurePathCanBeUsedForID(path, dbPath, item, rec, recheck, nullptr, nullptr, true, nullptr);
  EXPECT_TRUE(recheck);
  // The old record number is dropped along with its lock. A caller that kept it would go on
  // working with the record of another item.
  EXPECT_EQ(0, rec);
  EXPECT_TRUE(db.Has("rename /Old -> /New"));
  EXPECT_TRUE(db.Has("unlock Cloud.AddItemToDB2"));
  EXPECT_EQ(0, db.Locked);
  EXPECT_EQ("New", renamed->FileNameUTF8());

  // The service says the holder is gone: its record goes, the item stays.
  TCustomCloudItem* other = d.AddFolder(d.Root(), "Dup", "h2");
  TCustomCloudItem* mine = d.AddFolder(d.Root(), "Dup", "i2");
  // h2 still has its name in the tree, so only the question to the service shows that it is gone.
  d.Facts["h2"] = {"Dup", "root", true, false};
  db.ByPath["\\Dup"] = {"h2", true};
  path = U("/Dup");
  dbPath = U("\\Dup");
  rec = 0;
  d.MakeSurePathCanBeUsedForID(path, dbPath, mine, rec, recheck, nullptr, nullptr, true, nullptr);
  EXPECT_TRUE(recheck);
  EXPECT_TRUE(db.Has("delete /Dup"));
  EXPECT_EQ(mine, d.ByID("i2"));
  // Only the database record is removed. The tree still holds h2, and deleting it is not part of
  // this call.
  EXPECT_EQ(other, d.ByID("h2"));

  // The item itself is gone at the service: reported, nothing renamed; it
  // is asked about once in its life.
  TCustomCloudItem* lost = d.AddFolder(d.Root(), "Old", "i3");
  d.Facts["i3"] = {"Old", "root", true, false};
  path = U("/Old");
  dbPath = U("\\Old");
  rec = 0;
  bool noLonger = false;
  const int before = d.InfoCalls;
  d.MakeSurePathCanBeUsedForID(path, dbPath, lost, rec, recheck, &noLonger, nullptr, true, nullptr);
  // Reported through the flag and not by an exception, although raising is on. The recheck flag,
  // still true from the call before, must be cleared as well.
  EXPECT_TRUE(noLonger);
  EXPECT_FALSE(recheck);
  EXPECT_EQ(before + 1, d.InfoCalls);
  // The flag is set even though the answer was that the item is gone. It is what keeps the item
  // from being asked about again.
  EXPECT_TRUE(lost->Flags() & cifFileInfoRefreshed);
}

// The tree is corrected from the service's view of the parent. The item object itself is moved, so
// pointers to it, its ID and its children stay valid.
TEST(CloudFolderList, AnItemWhoseParentChangedMovesWithItsSubtree) {
  TServiceDrive d;
  TRecords db;
  TCustomCloudItem* a = d.AddFolder(d.Root(), "A", "a");
  TCustomCloudItem* b = d.AddFolder(d.Root(), "B", "b");
  TCustomCloudItem* x = d.AddFolder(a->Folder(), "X", "x");
  d.AddFile(x->Folder(), "inside", "x1");
  // B already has a child named X, so the moved item ends up beside a namesake. Both must survive,
  // and the record at \B\X belongs to the other one.
  d.AddFolder(b->Folder(), "X", "other");
  db.ByPath["\\B\\X"] = {"other", true};
  // The service now has X below B: the record's path is X's new place.
  d.Facts["x"] = {"X", "b", true, true};
  UnicodeString path = U("/A/X"), dbPath = U("\\A\\X");
  int64_t rec = 0;
  bool recheck = false, moved = false;
  path = U("/B/X");
  dbPath = U("\\B\\X");
  d.MakeSurePathCanBeUsedForID(path, dbPath, x, rec, recheck, nullptr, &moved, true, nullptr);
  // After the move the path has to be looked up again, although its text is the same as before the
  // call.
  EXPECT_TRUE(recheck);
  EXPECT_TRUE(moved);
  EXPECT_EQ(b, x->ParentFolder());
  EXPECT_EQ(u"/B/X", path);
  EXPECT_EQ(u"\\B\\X", dbPath);
  EXPECT_EQ("", Names(a->Folder()));
  EXPECT_EQ("inside=x1", Names(x->Folder()));
  EXPECT_EQ(x, d.ByID("x"));
  UnicodeString rel;
  // The lambda turns a failed search into the text "missing", so a failure shows a readable value.
  // The path found is relative to the root, without a leading slash.
  EXPECT_EQ(u"B/X/inside", [&] {
    TCustomCloudItem* f = d.Root()->FindItemByID("x1", rel, true);
    return f ? rel : UnicodeString(u"missing");
  }());

  // A parent the tree does not know is made from the service's facts, up
  // to a known ancestor.
  d.Facts["q"] = {"Q", "r", true, true};
  d.Facts["r"] = {"R", "root", true, true};
  EXPECT_TRUE(d.HandleParentChanged(x, "q"));
  EXPECT_EQ(u"/R/Q/X", x->FullPathWithBaseFolder());
  EXPECT_EQ(d.ByID("q"), x->ParentFolder());
  // No place at the service: nothing moves.
  EXPECT_FALSE(d.HandleParentChanged(x, "unknown"));
  EXPECT_EQ(u"/R/Q/X", x->FullPathWithBaseFolder());
  // A folder never goes below itself.
  EXPECT_FALSE(d.HandleParentChanged(d.ByID("r"), "q"));
  UnicodeString made;
  EXPECT_EQ(nullptr, d.CreateItemForID(u"nothing-known", made));
}

TEST(CloudFolderList, RescansAreQueuedOnceAndRun) {
  TServiceDrive d;
  TRecords db;
  d.cStorageIsCaseSensitive = true;
  const std::string A = d.Put("root", "A", true), B = d.Put("root", "B", true);
  const std::string a2 = d.Put("root", "D", true);
  d.Put(A, "f0", false);
  const std::string C = d.Put(B, "C", true);
  d.Put(C, "deep", false);
  // This first recursive listing builds the tree from the store. It also marks the folders as read
  // directly, which is why the flag is cleared by hand below.
  d.GetFolderInfo(d.Root(), "root", u"", true, true, true);
  // Loaded from the cache database: not read directly.
  auto loaded = [&](const std::string& ID) { d.ByID(ID)->Folder()->SetFolderReadDirectly(false); };
  loaded(A);
  loaded(a2);
  loaded(B);
  d.Put(A, "new", false);
  d.Put(a2, "n2", false);
  // "A" and "/A" name the same folder and give one entry. With D, B/X and Nope/deeper that makes
  // the four counted below.
  d.AddFolderToRescan(u"A");
  d.AddFolderToRescan(u"/A");
  d.AddFolderToRescan(u"D");
  d.AddFolderToRescan(u"B/X"); // missing, its parent B exists
  // Neither this folder nor its parent exists. The entry must be passed over without an error, as
  // an exception would fail the test.
  d.AddFolderToRescan(u"Nope/deeper");
  ASSERT_NE(nullptr, d.FFoldersToRescan);
  EXPECT_EQ(4, d.FFoldersToRescan->Count());
  // Counted before the run because the first listing has already read these folders once.
  const int listedA = d.Listings(A), listedB = d.Listings(B), listedC = d.Listings(C);
  d.RescanSomeFolders();
  EXPECT_EQ(nullptr, d.FFoldersToRescan);
  EXPECT_EQ(listedA + 1, d.Listings(A));
  EXPECT_EQ(listedB + 1, d.Listings(B));
  // C was not queued. It is listed again because the rescan that takes the place of B/X starts at
  // B and goes down into its subfolders.
  EXPECT_EQ(listedC + 1, d.Listings(C));
  EXPECT_EQ("f0=" + d.Store[A][0].ID + ",new=" + d.Store[A][1].ID, Names(d.ByID(A)->Folder()));
  EXPECT_EQ("n2=" + d.Store[a2][0].ID, Names(d.ByID(a2)->Folder()));
  EXPECT_EQ("deep=" + d.Store[C][0].ID, Names(d.ByID(C)->Folder()));
  // The folders found by their own entry are written to the database; the
  // parent listed in a missing folder's place is not.
  EXPECT_TRUE(db.Has("write /A"));
  EXPECT_TRUE(db.Has("write /D"));
  EXPECT_FALSE(db.Has("write /B"));

  // Names are bytes: case variants are two folders where the service tells
  // them apart, one where it does not.
  for (bool sensitive : {true, false}) {
    TServiceDrive e;
    e.cStorageIsCaseSensitive = sensitive;
    e.AddFolderToRescan(u"Photos");
    e.AddFolderToRescan(u"photos");
    // Two entries that differ only in case are kept apart or joined by the same rule the service
    // uses for its names.
    EXPECT_EQ(sensitive ? 2 : 1, e.FFoldersToRescan->Count());
  }
}

TEST(CloudFolderList, ARescanThatFailsFailsNeverReadsAsEmpty) {
  // A fails to list either by its own entry or as the parent listed in place of the missing
  // A/missing. Both ways must end in the exception.
  for (bool viaParent : {false, true}) {
    TServiceDrive d;
    TRecords db;
    const std::string A = d.Put("root", "A", true);
    d.Put(A, "keep", false);
    d.GetFolderInfo(d.Root(), "root", u"", true, true, true);
    d.ByID(A)->Folder()->SetFolderReadDirectly(false);
    d.Failing.insert(A);
    d.AddFolderToRescan(viaParent ? u"A/missing" : u"A");
    // A second entry shows that the whole queue is dropped after a failure, not just the entry
    // that failed.
    d.AddFolderToRescan(u"Z-later");
    EXPECT_THROW(d.RescanSomeFolders(), Exception) << viaParent;
    EXPECT_EQ(nullptr, d.FFoldersToRescan);
    // Writing A after a failed listing would store it without its file "keep", as if the file had
    // been deleted.
    EXPECT_FALSE(db.Has("write /A"));
  }
  // A folder gone at the service: its record and item go, the rest stays.
  TServiceDrive d;
  TRecords db;
  const std::string A = d.Put("root", "A", true), B = d.Put("root", "B", true);
  d.GetFolderInfo(d.Root(), "root", u"", true, true, true);
  // The folder must count as not read directly, as if loaded from the database, so that the rescan
  // really asks the service.
  d.ByID(A)->Folder()->SetFolderReadDirectly(false);
  d.GoneIDs.insert(A);
  d.AddFolderToRescan(u"A");
  d.RescanSomeFolders();
  EXPECT_TRUE(db.Has("delete /A"));
  EXPECT_EQ(nullptr, d.ByID(A));
  EXPECT_NE(nullptr, d.ByID(B));
  // The base folder gone is an error, not an empty side.
  d.Root()->SetFolderReadDirectly(false);
  d.GoneIDs.insert("root");
  // The empty path stands for the base folder itself.
  d.AddFolderToRescan(u"");
  // Unlike A above, the base folder is not quietly removed: that would make everything below it
  // look deleted. The queue is released here too.
  EXPECT_THROW(d.RescanSomeFolders(), EFolderDoesNotExist);
  EXPECT_EQ(nullptr, d.FFoldersToRescan);
}

TEST(CloudFolderList, EmptyUnreadSubfoldersAreListed) {
  TServiceDrive d;
  TCustomCloudItem* top = d.AddFolder(d.Root(), "top", "t");
  TCustomCloudItem* e1 = d.AddFolder(top->Folder(), "e1", "e1");
  TCustomCloudItem* e2 = d.AddItem(top->Folder(), "e2", "e2", ciFolder);
  // ExtractFolder hands the folder object to the caller, who must delete it. e2 is then a folder
  // item with no folder object, while e1 has an empty one.
  delete e2->ExtractFolder();
  TCustomCloudItem* read = d.AddFolder(top->Folder(), "read", "rd");
  read->Folder()->SetFolderReadDirectly(true);
  d.Put("e1", "x", false);
  d.Put("e2", "y", false);
  d.Put("rd", "z", false);
  d.RescanAnyEmptySubfoldersOf(top, "t", u"/top");
  EXPECT_EQ(1, d.Listings("e1"));
  EXPECT_EQ(1, d.Listings("e2"));
  // This folder is empty in the tree as well, but it was read directly, so its emptiness is taken
  // as a fact and it is not listed again.
  EXPECT_EQ(0, d.Listings("rd"));
  EXPECT_EQ(1, e1->Folder()->Count());
  // The rescan has to create the missing folder object before it can list into it.
  ASSERT_NE(nullptr, e2->Folder());
  EXPECT_EQ(1, e2->Folder()->Count());
}

TEST(CloudFolderList, FolderTimesAreTheLatestOfTheirChildren) {
  TTreeDrive d;
  TCustomCloudItem* a = d.AddFolder(d.Root(), "a", "a");
  TCustomCloudItem* b = d.AddFolder(a->Folder(), "b", "b");
  TCustomCloudItem* f1 = d.AddFile(a->Folder(), "f1", "f1");
  TCustomCloudItem* f2 = d.AddFile(b->Folder(), "f2", "f2");
  TCustomCloudItem* empty = d.AddFolder(a->Folder(), "empty", "e");
  TCustomCloudItem* old = d.AddFolder(d.Root(), "old", "o");
  TCustomCloudItem* f3 = d.AddFile(old->Folder(), "f3", "f3");
  f1->SetModifiedDate(45000.0);
  f2->SetModifiedDate(45100.5);
  f3->SetModifiedDate(20000.0); // 1954
  a->SetModifiedDate(99999.0);  // valid or not, folder times are recomputed
  empty->SetModifiedDate(45000.0);
  d.RepairFolderTimes(d.GetRootItem());
  EXPECT_DOUBLE_EQ(45100.5, b->ModifiedDate());
  // The children give 45000.0 from f1 and 45100.5 from b, which took it from f2, so subfolders
  // must be finished before their parent. The old 99999.0 is ignored, although it is later.
  EXPECT_DOUBLE_EQ(45100.5, a->ModifiedDate());
  EXPECT_DOUBLE_EQ(45100.5, a->CreationDate());
  // A folder with nothing to take a time from gets 25569.0, and the same value is the lower limit:
  // "old" has only a child at 20000.0 and is raised to it. Files keep their times, even below that
  // limit.
  EXPECT_DOUBLE_EQ(25569.0, empty->ModifiedDate());
  EXPECT_DOUBLE_EQ(25569.0, old->ModifiedDate());
  EXPECT_DOUBLE_EQ(45000.0, f1->ModifiedDate());
  EXPECT_DOUBLE_EQ(20000.0, f3->ModifiedDate());
}

TEST(CloudFolderList, NamesAndBaseFolderPrefix) {
  TTreeDrive d;
  // Only "/", which a local name cannot hold, is shown as another character.
  EXPECT_EQ(u"a\u2215b:c", d.ReplaceCharsFromCloudToLocal(u"a/b:c"));
  EXPECT_EQ(u"a:b", d.ReplaceCharsFromCloudToLocal(u"a:b"));
  d.AutoReplaceCharacters = true;
  // Turning the option on makes no difference to the other special characters; "/" is still the
  // only one replaced.
  EXPECT_EQ(u"\"*\u2215:<>?\\|x", d.ReplaceCharsFromCloudToLocal(u"\"*/:<>?\\|x"));
  EXPECT_EQ(u"", d.ReplaceCharsFromCloudToLocal(u""));

  d.Session.BaseFolder = u"Backup";
  // The base folder is removed only as a whole path component, so /BackupX/a stays as it is. A
  // leading slash is kept if there was one: "/Backup" gives "/", and "Backup" gives an empty path.
  const std::vector<std::pair<std::u16string, std::u16string>> cases = {
      {u"/Backup/a", u"/a"},
      {u"Backup/a", u"a"},
      {u"/Backup", u"/"},
      {u"Backup", u""},
      {u"/Other/a", u"/Other/a"},
      {u"/BackupX/a", u"/BackupX/a"},
      {u"", u""}};
  for (const auto& c : cases)
    EXPECT_EQ(c.second, d.StripBaseFolder(c.first)) << UTF8Encode(c.first);
}

TEST(CloudFolderList, ScanningStatusIsSpacedAndCountsThreads) {
  TTreeDrive d;
  cloud_test::TRecordingLink link;
  d.FOrbProtocol = &link;
  d.MaxActiveScanningWorkers = 8;
  d.ReportFolderScanningStatus(u"Test", u"/a", 0);
  // Comes too soon after the first report and is dropped, so four calls give three lines.
  d.ReportFolderScanningStatus(u"Test", u"/b", 3);
  // Moves the last report 500 ticks into the past, so the test need not wait for the interval to
  // pass.
  d.FLastStatusReportTick -= 500;
  d.ReportFolderScanningStatus(u"Test", u"/b", 3);
  d.FLastStatusReportTick -= 500;
  // One worker and the outer listing thread together make the "2 of 8 Threads". Once more than one
  // is at work, the folder count replaces the path.
  d.ActiveWorkers = 1;
  d.OuterListingThreadActive = true;
  d.ListedFolderCount = 12;
  d.ReportFolderScanningStatus(u"Test", u"/c", 3);
  d.ActiveWorkers = 0;
  d.OuterListingThreadActive = false;
  const std::vector<std::string> expect = {
      "Listing Test Folder /a", "Listing Test Folder /b (3 Items)",
      "Listing Test Folders With 2 of 8 Threads. Folder Count: 12"};
  EXPECT_EQ(expect, link.StatusLines());
  // The link is declared after the drive and so is destroyed first. Clearing the pointer keeps the
  // drive's destructor from reaching a dead object.
  d.FOrbProtocol = nullptr;
}

TEST(CloudFolderList, EntriesFollowTheTreeAndRenamesReachEveryPathBelow) {
  TServiceDrive d;
  // The ID holds a character outside ASCII. The list keys it as UTF-8, while the rename below
  // passes it as UTF-16, so the lookup works only if it is converted correctly.
  TCustomCloudItem* a = d.AddFolder(d.Root(), "A", "\xC3\xA9-a");
  TCustomCloudItem* b = d.AddFolder(a->Folder(), "B", "b");
  d.AddFolder(b->Folder(), "C", "c");
  d.AddFile(b->Folder(), "file", "f");
  d.FolderList = new TQVThreadSafeBTreeAnsiStringList();
  // The list frees its entries, so an entry pointer such as eb must not be used after its entry is
  // removed or the list is freed.
  d.FolderList->SetOwnsObjects(true);
  d.FolderList->SetCaseSensitive(true);
  d.AddFoldersFromTreeToFolderList(d.Root(), "root");
  // A, B and C. The file and the root itself get no entry.
  EXPECT_EQ(3, d.FolderList->Count());
  TFolderListInfo* eb = FindInFolderList(&d, "b");
  ASSERT_NE(nullptr, eb);
  EXPECT_EQ("\xC3\xA9-a", eb->ParentID);
  EXPECT_EQ(b, eb->GetTreeItem());

  d.RenameInFolderList(u"\u00e9-a", u"A2", u"/A2");
  EXPECT_EQ(u"A2", FindInFolderList(&d, "\xC3\xA9-a")->Name);
  // eb was fetched before the rename and shows the new path, so entries are changed in place. Each
  // path below A has its front part replaced: /A/B/C becomes /A2/B/C.
  EXPECT_EQ(u"/A2/B", eb->PathAndName);
  EXPECT_EQ(u"/A2/B/C", FindInFolderList(&d, "c")->PathAndName);

  // A folder freed leaves the list; its entry never points at freed memory.
  TCustomCloudItem* c = d.ByID("c");
  FreeCloudItemLocked(c);
  EXPECT_EQ(nullptr, FindInFolderList(&d, "c"));
  EXPECT_EQ(2, d.FolderList->Count());
  d.FreeFolderList();
  EXPECT_EQ(nullptr, d.FolderList);
  EXPECT_EQ(nullptr, d.ParentIDList);
  // Without a folder list these do nothing.
  d.RenameInFolderList(u"b", u"x", u"/x");
  d.RemoveFromFolderList(u"b");
  EXPECT_EQ("B", b->FileNameUTF8());
}

TEST(CloudFolderList, AListingFailureMarksTheFolderUnreadAndUnreadable) {
  TTreeDrive d;
  TCustomCloudItem* f = d.AddFolder(d.Root(), "f", "f");
  f->Folder()->SetFolderRead(true);
  // Static so that the lambda can use it without a capture. It outlives the test, hence the clear
  // before use.
  static std::vector<std::string> marks;
  marks.clear();
  const auto OldMark = TCloudFolderListDB::MarkFolderReadabilityInDB;
  TCloudFolderListDB::MarkFolderReadabilityInDB = [](TCustomCloudStorage*, const UnicodeString& P,
                                                     const UnicodeString& R, bool Readable) {
    marks.push_back(UTF8Encode(P) + "|" + UTF8Encode(R) + "|" + (Readable ? "1" : "0"));
  };
  SetFolderListingError(f->Folder(), u"/f", EQVFTPError(U("Error 503")));
  // Restored before the checks, so a failing one cannot leave the hook behind for later tests.
  TCloudFolderListDB::MarkFolderReadabilityInDB = OldMark;
  EXPECT_FALSE(f->Folder()->FolderRead());
  EXPECT_EQ(u"Error 503", f->Folder()->FolderListingErrorMsg());
  // The database text has the exception's class name added in brackets, while the folder itself
  // keeps the plain message.
  EXPECT_EQ(std::vector<std::string>{"/f|Error 503 (EQVFTPError)|0"}, marks);
}

namespace folderlist_test {

// Lines of the thread log while a test runs.
struct TLogCapture {
  // Shared by all captures and emptied by each new one, so two live at once would mix their lines.
  static std::vector<std::string>& Lines() {
    static std::vector<std::string> L;
    return L;
  }
  TLogCapture() {
    Lines().clear();
    CloudTreeThreadLog = [](const UnicodeString& S) { Lines().push_back(UTF8Encode(S)); };
  }
  // Sets no log at all and does not bring back one that was there before.
  ~TLogCapture() { CloudTreeThreadLog = nullptr; }
  int Count(const std::string& Prefix) const {
    int n = 0;
    for (const std::string& l : Lines())
      n += l.rfind(Prefix, 0) == 0 ? 1 : 0;
    return n;
  }
};

// Markers of a driver whose change objects carry their members at the top.
void TopLevelMarkers(TCustomCloudStorage& D) {
  D.GetChangesNeedsFolderList = true;
  D.KindFolderJSON = "\"kind\":\"FOLDER\"";
  // Zero means the folder marker stands directly in the change object; 1 is used further down for
  // one nested object in between.
  D.KindFolderLevelWithinJSON = 0;
  D.StatusJSON = "\"status\":\"";
  D.StatusJSONDelim = '"';
  D.StatusJSONShouldBe = "AVAILABLE";
  D.FileIDJSON = "\"id\":\"";
  D.ParentsJSON = "\"parents\":[";
  D.ParentsJSONClosingDelim = ']';
  D.NameJSON = "\"name\":\"";
}

// Gives "-" for an ID without an entry, otherwise "name<parent>", with "|tree" added if the entry
// is tied to a tree item.
std::string Entry(TCustomCloudStorage& D, const std::string& ID) {
  TFolderListInfo* e = FindInFolderList(&D, ID);
  if (!e) return "-";
  return UTF8Encode(e->Name) + "<" + e->ParentID + (e->FTreeItem ? "|tree" : "") + ">";
}

// One object for each rule: a folder with two parents, a file, a trashed folder, one without a
// parent, the base folder, one already known from the tree, and two whose names hold escaped
// quotes and braces. The last also has its name before its ID. Braces inside a string must not
// count as object limits.
const char* kChanges =
    "{\"id\":\"f1\",\"kind\":\"FOLDER\",\"status\":\"AVAILABLE\",\"parents\":[\"P1\",\"P2\"],"
    "\"name\":\"Photos \\u00e9\"}\n"
    "{\"id\":\"f2\",\"kind\":\"FILE\",\"status\":\"AVAILABLE\",\"parents\":[\"f1\"],"
    "\"name\":\"x.jpg\"}\n"
    "{\"id\":\"f3\",\"kind\":\"FOLDER\",\"status\":\"TRASH\",\"parents\":[\"f1\"],"
    "\"name\":\"Trashed\"}\n"
    "{\"id\":\"f4\",\"kind\":\"FOLDER\",\"status\":\"AVAILABLE\",\"parents\":[],"
    "\"name\":\"Orphan\"}\n"
    "{\"id\":\"root\",\"kind\":\"FOLDER\",\"status\":\"AVAILABLE\",\"parents\":[]}\n"
    "{\"id\":\"t1\",\"kind\":\"FOLDER\",\"status\":\"AVAILABLE\",\"parents\":[\"zz\"],"
    "\"name\":\"FromChanges\"}\n"
    "{\"id\":\"f5\",\"kind\":\"FOLDER\",\"status\":\"AVAILABLE\",\"parents\":[\"f1\"],"
    "\"name\":\"a\\\"b{c}\\\\\"}\n"
    "{\"name\":\"q\\\"{\",\"id\":\"f6\",\"kind\":\"FOLDER\",\"status\":\"AVAILABLE\","
    "\"parents\":[\"f1\"]}\n";

void ExpectTopLevelResult(TServiceDrive& d) {
  // Leaves f1, f4, f5, f6 and t1. Of several parents the first is taken, so f1 has P1.
  EXPECT_EQ(5, d.FolderList->Count());
  EXPECT_EQ("q\"{<f1>", Entry(d, "f6"));
  EXPECT_EQ("Photos \xC3\xA9<P1>", Entry(d, "f1"));
  EXPECT_EQ("-", Entry(d, "f2"));
  EXPECT_EQ("-", Entry(d, "f3"));
  EXPECT_EQ("Orphan<>", Entry(d, "f4"));
  EXPECT_EQ("-", Entry(d, "root"));
  // The entry made from the tree wins: the name "FromChanges" and the parent "zz" from the text
  // are not taken over.
  EXPECT_EQ("Tree<root|tree>", Entry(d, "t1"));
  EXPECT_EQ("a\"b{c}\\<f1>", Entry(d, "f5"));
}

} // namespace folderlist_test

TEST(CloudFolderList, FoldersOfTheChangeTextAreListedByTheirMarkers) {
  TServiceDrive d;
  TLogCapture log;
  cloud_test::TRecordingLink link;
  d.FOrbProtocol = &link;
  TopLevelMarkers(d);
  d.AddFolder(d.Root(), "Tree", "t1");
  d.MakeFolderList(kChanges, nullptr);
  ExpectTopLevelResult(d);
  EXPECT_EQ(1, log.Count("no parent: Orphan"));
  EXPECT_EQ(1, log.Count("Already existed."));
  EXPECT_EQ("Folder Structure Complete", link.StatusLines().back());

  // The same text split between the string and a file, and from a file
  // alone, gives the same list.
  for (size_t cut : {size_t(0), size_t(30), std::strlen(kChanges) / 2}) {
    TServiceDrive e;
    TopLevelMarkers(e);
    e.AddFolder(e.Root(), "Tree", "t1");
    const std::string all = kChanges;
    TMemoryStream f;
    f.Write(all.data() + cut, int32_t(all.size() - cut));
    e.MakeFolderList(all.substr(0, cut), &f);
    ExpectTopLevelResult(e);
  }

  // Later parts add to the list while it is kept.
  d.FUsingExistingFolderList = true;
  d.MakeFolderList("{\"id\":\"f9\",\"kind\":\"FOLDER\",\"status\":\"AVAILABLE\",\"parents\":"
                   "[\"f1\"],\"name\":\"Later\"}",
                   nullptr);
  EXPECT_EQ(6, d.FolderList->Count());
  EXPECT_EQ("Photos \xC3\xA9<P1>", Entry(d, "f1"));
  d.FUsingExistingFolderList = false;
  d.MakeFolderList("{\"id\":\"f9\",\"kind\":\"FOLDER\",\"status\":\"AVAILABLE\",\"parents\":"
                   "[\"f1\"],\"name\":\"Later\"}",
                   nullptr);
  EXPECT_EQ(2, d.FolderList->Count());
  d.FreeFolderList();
  d.FOrbProtocol = nullptr;
}

TEST(CloudFolderList, NestedFolderMarkersAndASecondStatus) {
  TServiceDrive d;
  TopLevelMarkers(d);
  d.KindFolderJSON = "\"mimeType\":\"application/vnd.folder\"";
  // The folder marker now sits inside "file", one level below the change object, while "removed"
  // stays at the outer level. Both must be matched to the same change.
  d.KindFolderLevelWithinJSON = 1;
  d.StatusJSON = "\"removed\":\"";
  d.StatusJSONShouldBe = "no";
  d.StatusJSON2 = "\"trashed\":\"";
  d.StatusJSON2ShouldBe = "false";
  d.ParentsJSON = "\"parents\":";
  d.ParentsJSON2 = "\"";
  auto obj = [](const std::string& ID, const std::string& Trashed) {
    return "{\"removed\":\"no\",\"file\":{\"id\":\"" + ID +
           "\",\"mimeType\":\"application/vnd.folder\"," +
           (Trashed.empty() ? "" : "\"trashed\":\"" + Trashed + "\",") +
           "\"parents\":[\"r\"],\"name\":\"N" + ID + "\"}}\n";
  };
  // A second status only in a later object skips the object before it.
  d.MakeFolderList(obj("g1", "") + obj("g2", "false") + obj("g3", "true"), nullptr);
  EXPECT_EQ("-", Entry(d, "g1"));
  EXPECT_EQ("Ng2<r>", Entry(d, "g2"));
  EXPECT_EQ("-", Entry(d, "g3"));
  // One that occurs nowhere leaves the object in.
  d.MakeFolderList(obj("g4", ""), nullptr);
  EXPECT_EQ("Ng4<r>", Entry(d, "g4"));
  d.FreeFolderList();
}

TEST(CloudFolderList, ChangeTextWithoutFoldersOrWithoutAnything) {
  TServiceDrive d;
  TLogCapture log;
  cloud_test::TRecordingLink link;
  d.FOrbProtocol = &link;
  TopLevelMarkers(d);
  d.AddFolder(d.Root(), "Tree", "t1");
  d.MakeFolderList("{\"id\":\"x\",\"kind\":\"FILE\"}", nullptr);
  EXPECT_EQ(1, log.Count("Stopping because "));
  // Stopping early still leaves a usable list, with the entry for the folder taken from the tree.
  EXPECT_EQ(1, d.FolderList->Count());
  EXPECT_EQ("Folder Structure Complete", link.StatusLines().back());
  TMemoryStream empty;
  // No text at all is an error, unlike text without folders: an empty answer does not show that
  // there are no folders.
  EXPECT_THROW(d.MakeFolderList("", &empty), EQVFTPError);
  // A driver that needs the list but names no folder marker is refused.
  d.KindFolderJSON.clear();
  EXPECT_THROW(d.MakeFolderList(kChanges, nullptr), ECloudException);
  // A driver without a folder list in its change data: nothing happens.
  d.GetChangesNeedsFolderList = false;
  // Freed first, so that the null pointer checked below also shows that no new list was made.
  d.FreeFolderList();
  d.MakeFolderList(kChanges, nullptr);
  EXPECT_EQ(nullptr, d.FolderList);
  d.FOrbProtocol = nullptr;
}

TEST(CloudFolderList, AFolderBeyondTheFirstChunkOfALargeFileIsFound) {
  TServiceDrive d;
  TopLevelMarkers(d);
  const std::string file = "{\"id\":\"n\",\"kind\":\"FILE\",\"status\":\"AVAILABLE\"}\n";
  std::string text;
  text.reserve(21 << 20);
  // The filler is 46 bytes long and repeats 455902 times, up to 20971492 bytes. The folder's
  // object therefore starts 28 bytes before the 20 MiB mark, which falls right after its kind
  // marker, with status, parents and name beyond it.
  while (text.size() + file.size() < (20u << 20) - 20)
    text += file;
  text += "{\"id\":\"big\",\"kind\":\"FOLDER\",\"status\":\"AVAILABLE\",\"parents\":[\"p\"],"
          "\"name\":\"Far\"}\n";
  // More text after the folder, so it is not the last object of the file.
  for (int i = 0; i < 1000; ++i)
    text += file;
  TMemoryStream f;
  f.Write(text.data(), int32_t(text.size()));
  d.MakeFolderList("", &f);
  EXPECT_EQ("Far<p>", Entry(d, "big"));
  d.FreeFolderList();
}

TEST(CloudFolderList, ResettingCountersKeepsTheLastUsageFigures) {
  TTreeDrive d;
  d.FTotalItemCountWithinBaseFolder = 7;
  d.FTotalOfflineCount = 3;
  d.FTakeOfflineInvocations = d.FPutOnlineInvocations = d.FSaveMemInvocations = 2;
  d.FCompressionTimeUsed = d.FPutOnlineTimeUsed = 1.5;
  d.FUpdateLastUsageTicksUsed = 2.5;
  d.FUpdateLastUsageTicksUsedInvocations = 4;
  d.ResetCountersAndStatistics();
  EXPECT_EQ(0, d.FTotalItemCountWithinBaseFolder);
  EXPECT_EQ(0, d.FTotalOfflineCount);
  EXPECT_EQ(0, d.FTakeOfflineInvocations + d.FPutOnlineInvocations + d.FSaveMemInvocations);
  EXPECT_EQ(0.0, d.FCompressionTimeUsed + d.FPutOnlineTimeUsed);
  // The two figures on updating the last usage are meant to outlive a reset; all the others set
  // above return to zero.
  EXPECT_EQ(2.5, d.FUpdateLastUsageTicksUsed);
  EXPECT_EQ(4, d.FUpdateLastUsageTicksUsedInvocations);
}

TEST(CloudFolderList, AStopEndsRescansAndTheFolderScan) {
  // The hook is set only while this object lives, so the rest of the test and later tests run
  // without a stop request.
  struct TAbort {
    TAbort() {
      TCloudHost::AbortRequested = [] { return true; };
    }
    ~TAbort() { TCloudHost::AbortRequested = nullptr; }
  };
  TServiceDrive d;
  const std::string A = d.Put("root", "A", true);
  d.GetFolderInfo(d.Root(), "root", u"", true, true, true);
  d.ByID(A)->Folder()->SetFolderReadDirectly(false);
  d.AddFolderToRescan(u"A");
  TopLevelMarkers(d);
  std::string text;
  // A thousand folder objects give the scan a long run of work in which to notice the stop
  // request.
  for (int i = 0; i < 1000; ++i)
    text += "{\"id\":\"s" + std::to_string(i) +
            "\",\"kind\":\"FOLDER\",\"status\":\"AVAILABLE\",\"parents\":[\"p\"],\"name\":\"n\"}";
  {
    TAbort stop;
    EXPECT_THROW(d.RescanSomeFolders(), EQVFTPCanceled);
    EXPECT_THROW(d.MakeFolderList(text, nullptr), EQVFTPCanceled);
  }
  // A stop frees the queue just as a failure does, so no old entries wait for the next run.
  EXPECT_EQ(nullptr, d.FFoldersToRescan);
  EXPECT_EQ(1, d.Listings(A)) << "listed by the first listing only";
}
