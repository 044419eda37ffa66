// One listing or change item applied to the item tree and the cache
// database: new, updated, renamed, moved with its subtree, type changed,
// removed, names refused, the duplicate-name retry, the release of one of
// several IDs and an item built from its ID alone.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>

#include "CloudCacheTestSupport.h"
#include "QVJSON.h"
#include "TestLabels.h"

QV_DATABASE_SUITE(CloudApplyItem);

namespace {

using namespace cloud_cache_test;

UnicodeString Str(TJSONObject* jo, const char16_t* Name) {
  TJSONValue* v = jo->GetValue(Name);
  return v ? v->Value() : UnicodeString();
}

// A driver whose JSON items are {"name", "id", "folder", "size",
// "children"}; it records what the core asks of it.
struct TApplyDrive : TCacheDrive {
  std::set<std::string> DuplicateNames; // refused until a unique name is asked for
  bool ThrowOther = false;
  std::map<std::string, int> Listed;
  std::vector<UnicodeString> Rescans;
  // UpdateFileInfo's answers: ID -> {name, parent ID, folder}.
  struct TFacts {
    std::string Name, Parent;
    bool Folder;
  };
  std::map<std::string, TFacts> Service;

  TCustomCloudItem* CreateItemForJSON(TCustomCloudItems* FolderItems, TJSONObject* jo,
                                      TCustomCloudItem* gotitem, UnicodeString*,
                                      bool NeedToFindUniqueName) override {
    std::string Name = UTF8Encode(Str(jo, u"name"));
    if (ThrowOther) throw EQVFTPError(u"Error 500 from the service");
    if (DuplicateNames.count(Name) && !NeedToFindUniqueName)
      throw EQVFTPError(u"Duplicate name in folder");
    if (NeedToFindUniqueName) Name += " (1)";
    const bool Folder = Str(jo, u"folder") == u"1";
    TCustomCloudItem* it = gotitem ? gotitem
                                   : AddItem(FolderItems, Name, UTF8Encode(Str(jo, u"id")),
                                             Folder ? ciFolder : ciFile);
    it->SetFileNameUTF8(Name);
    it->SetSize(StrToInt64Def(Str(jo, u"size"), 0));
    const UnicodeString Kids = Str(jo, u"children");
    if (!Kids.empty()) {
      if (!it->Folder()) it->AllocateFolder(this);
      TStringList L;
      L.SetCommaText(Kids);
      for (int32_t i = 0; i < L.Count(); ++i)
        AddFile(it->Folder(), UTF8Encode(L.Strings(i)), "new-" + UTF8Encode(L.Strings(i)));
      it->Folder()->SetFolderRead(true);
    }
    return it;
  }
  TCustomCloudItem* CreateItemFromJSONWithDBHandlingCustom(const UnicodeString& CompletePath,
                                                           TCustomCloudItems* FolderItems,
                                                           TJSONObject* jo,
                                                           UnicodeString& AnItemCompletePath,
                                                           const AnsiString& status) override {
    return CreateItemFromJSONWithDBHandling(
        CompletePath, FolderItems, jo, AnItemCompletePath, Str(jo, u"name"), Str(jo, u"id"),
        Str(jo, u"folder") == u"1", status == "deleted", IsAvailableStatus(status), false);
  }
  bool IsAvailableStatus(const AnsiString& status) override { return status == "available"; }
  void GetFolderInfo(TCustomCloudItems* FolderItems, const UTF8String& FolderId,
                     const UnicodeString&, bool, bool, bool) override {
    ++Listed[FolderId];
    FolderItems->SetFolderRead(true);
  }
  void AddFolderToRescan(const UnicodeString& P) override { Rescans.push_back(P); }
  bool UpdateFileInfo(TCustomCloudItem* ci, bool& MultiParent, bool* PParentChanged,
                      UTF8String* PNewParentID) override {
    MultiParent = false;
    auto f = Service.find(ci->FileIDUTF8());
    if (f == Service.end()) return false;
    ci->SetFileNameUTF8(f->second.Name);
    ci->SetItemType(f->second.Folder ? ciFolder : ciFile);
    if (PParentChanged) *PParentChanged = false;
    if (PNewParentID) *PNewParentID = f->second.Parent;
    return true;
  }

  // Applies one item below the folder at Path (relative to the base
  // folder, "" for the base folder itself).
  TCustomCloudItem* Apply(const std::string& Path, const std::string& Json,
                          const AnsiString& Status = "available") {
    std::unique_ptr<TJSONValue> v(TJSONObject::ParseJSONValue(AnsiString(Json)));
    auto* jo = dynamic_cast<TJSONObject*>(v.get());
    EXPECT_NE(jo, nullptr) << Json;
    TCustomCloudItems* coll = Base();
    if (!Path.empty()) {
      TCustomCloudItems* c = Base();
      TCustomCloudItem* f =
          FindItemInCollection(this, c, UTF8String(), UTF8Decode(Path), u"", ciFolder, true, false,
                               false, UTF8String(), true, false);
      coll = f ? f->Folder() : nullptr;
    }
    UnicodeString ItemPath;
    return CreateItemFromJSONWithDBHandlingCustom(
        u"/Backup/Photos" + (Path.empty() ? UnicodeString() : u"/" + UTF8Decode(Path)), coll, jo,
        ItemPath, Status);
  }
  bool HasRecord(const std::string& RelPath) {
    UnicodeString P = u"\\Backup\\Photos" + CloudPathToCacheDB(UTF8Decode(RelPath));
    const int64_t N = StorageDB->FindRecord(P);
    if (N > 0) StorageDB->UnlockListUsage(N, u"test");
    return N > 0;
  }
  TCustomCloudItem* At(const std::string& RelPath) {
    TCustomCloudItems* c = Base();
    return FindItemInCollection(this, c, UTF8String(), UTF8Decode(RelPath), u"", ciUnknown, true,
                                false, false, UTF8String(), true, false);
  }
};

std::string Item(const std::string& Name, const std::string& ID, bool Folder = false,
                 const std::string& Extra = "") {
  return "{\"name\":\"" + Name + "\",\"id\":\"" + ID + "\",\"folder\":\"" + (Folder ? "1" : "0") +
         "\"" + Extra + "}";
}

} // namespace

TEST(CloudApplyItem, NewAndUpdatedItemsReachTreeAndDatabase) {
  TDBFolder F;
  TApplyDrive D;
  D.Open();
  TCustomCloudItem* a = D.Apply("", Item("a.txt", "A", false, ",\"size\":\"5\""));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(D.At("a.txt"), a);
  EXPECT_TRUE(D.HasRecord("/a.txt"));
  EXPECT_EQ(D.FItemsAdded, 1);
  // The same ID again: the same object, updated in place.
  EXPECT_EQ(D.Apply("", Item("a.txt", "A", false, ",\"size\":\"9\"")), a);
  EXPECT_EQ(a->Size(), 9);
  EXPECT_EQ(D.Base()->Count(), 1);
  // A new folder whose contents are unknown is listed at once.
  TCustomCloudItem* f = D.Apply("", Item("f", "F", true));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(D.Listed["F"], 1);
  EXPECT_TRUE(D.HasRecord("/f"));
  // Names with a slash, nameless items and items that are neither
  // available nor deleted are never added.
  for (const std::string& Bad : {Item("x/y", "S1"), Item("", "S3")})
    EXPECT_EQ(D.Apply("", Bad), nullptr) << Bad;
  EXPECT_EQ(D.Apply("", Item("z", "Z"), "unknown"), nullptr);
  EXPECT_EQ(D.Base()->Count(), 2);
  // A backslash is a name's own: the item is held as it is named, so that
  // the run sees it (and names it where a side cannot carry it).
  TCustomCloudItem* bs = D.Apply("", Item("x\\\\y", "S2"));
  ASSERT_NE(bs, nullptr);
  EXPECT_EQ(bs->FileNameUTF8(), "x\\y");
  EXPECT_TRUE(D.HasRecord("/x\\y"));
  EXPECT_EQ(D.Base()->Count(), 3);
  // An available item without a known parent is ignored.
  UnicodeString P;
  std::unique_ptr<TJSONValue> v(TJSONObject::ParseJSONValue(AnsiString(Item("o", "O"))));
  EXPECT_EQ(D.CreateItemFromJSONWithDBHandlingCustom(
                u"/nowhere", nullptr, dynamic_cast<TJSONObject*>(v.get()), P, "available"),
            nullptr);
}

TEST(CloudApplyItem, RenamesInPlaceMoveRecordsUnlessTheOldNameIsStillThere) {
  TDBFolder F;
  TApplyDrive D;
  D.Open();
  D.Apply("", Item("old.txt", "A"));
  TCustomCloudItem* dir = D.Apply("", Item("dir", "F", true, ",\"children\":\"k1,k2\""));
  ASSERT_NE(dir, nullptr);
  D.AddFolderToDB(dir->Folder(), u"/Backup/Photos/dir", true, true, false);
  ASSERT_TRUE(D.HasRecord("/dir/k1"));
  // A file renamed: its old record goes, the new one is written.
  EXPECT_NE(D.Apply("", Item("new.txt", "A")), nullptr);
  EXPECT_FALSE(D.HasRecord("/old.txt"));
  EXPECT_TRUE(D.HasRecord("/new.txt"));
  EXPECT_EQ(D.At("old.txt"), nullptr);
  // A folder renamed takes its records below along, and the folder list.
  EXPECT_EQ(D.Apply("", Item("dir2", "F", true)), dir);
  EXPECT_FALSE(D.HasRecord("/dir/k1"));
  EXPECT_TRUE(D.HasRecord("/dir2/k1"));
  EXPECT_TRUE(D.HasRecord("/dir2/k2"));
  EXPECT_FALSE(D.CreateNewDatabaseAfterProcessing);
  // Renamed while another item still has the old name: the old record stays.
  D.Apply("", Item("keep.txt", "K1"));
  D.Apply("", Item("keep2.txt", "K2"));
  D.AddFile(D.Base(), "keep.txt", "K3"); // a second item of that name
  EXPECT_NE(D.Apply("", Item("renamed.txt", "K1")), nullptr);
  EXPECT_TRUE(D.HasRecord("/keep.txt"));
  EXPECT_TRUE(D.HasRecord("/renamed.txt"));
}

TEST(CloudApplyItem, AMovedFolderKeepsItsLoadedContentsUnderItsNewPath) {
  TDBFolder F;
  TApplyDrive D;
  D.Open();
  D.Apply("", Item("A", "FA", true));
  D.Apply("", Item("B", "FB", true));
  TCustomCloudItem* sub = D.Apply("A", Item("sub", "FS", true, ",\"children\":\"one,two\""));
  ASSERT_NE(sub, nullptr);
  D.AddFolderToDB(sub->Folder(), u"/Backup/Photos/A/sub", true, true, false);
  ASSERT_TRUE(D.HasRecord("/A/sub/one"));
  const int ListedBefore = D.Listed["FS"];
  TCustomCloudItem* moved = D.Apply("B", Item("sub", "FS", true));
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(D.At("A/sub"), nullptr);
  ASSERT_NE(D.At("B/sub/one"), nullptr) << "the loaded contents came along";
  EXPECT_NE(D.At("B/sub/two"), nullptr);
  EXPECT_EQ(D.Listed["FS"], ListedBefore) << "a read folder is not listed again";
  EXPECT_EQ(D.ByID("new-one"), D.At("B/sub/one")) << "the IDs still lead to the items";
  for (const char* P : {"/B/sub", "/B/sub/one", "/B/sub/two"})
    EXPECT_TRUE(D.HasRecord(P)) << P;
  for (const char* P : {"/A/sub", "/A/sub/one", "/A/sub/two"})
    EXPECT_FALSE(D.HasRecord(P)) << P;
  // Moved again, now bringing children of its own: the old subtree goes.
  TCustomCloudItem* again = D.Apply("A", Item("sub", "FS", true, ",\"children\":\"three\""));
  ASSERT_NE(again, nullptr);
  ASSERT_NE(again->Folder(), nullptr);
  EXPECT_EQ(again->Folder()->Count(), 1);
  EXPECT_NE(D.At("A/sub/three"), nullptr);
  EXPECT_EQ(D.At("A/sub/one"), nullptr);
  EXPECT_EQ(D.At("B/sub"), nullptr);
  EXPECT_EQ(D.ByID("new-one"), nullptr) << "the discarded subtree left the ID index";
  EXPECT_NE(D.ByID("new-three"), nullptr);
}

TEST(CloudApplyItem, TypeChangesAndRemovals) {
  TDBFolder F;
  TApplyDrive D;
  D.Open();
  TCustomCloudItem* f = D.Apply("", Item("x", "X", true, ",\"children\":\"c\""));
  ASSERT_NE(f, nullptr);
  D.AddFolderToDB(f->Folder(), u"/Backup/Photos/x", true, true, false);
  // A folder reported as a file: released, a new file item in its place.
  TCustomCloudItem* file = D.Apply("", Item("x", "X", false));
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->ItemType(), ciFile);
  EXPECT_EQ(D.Base()->Count(), 1);
  EXPECT_EQ(D.ByID("new-c"), nullptr);
  EXPECT_TRUE(D.HasRecord("/x"));
  EXPECT_FALSE(D.HasRecord("/x/c")) << "no records below a file";
  // Removed: gone from tree and database, counted.
  D.Apply("", Item("y", "Y"));
  EXPECT_EQ(D.Apply("", Item("y", "Y"), "deleted"), nullptr);
  EXPECT_EQ(D.At("y"), nullptr);
  EXPECT_FALSE(D.HasRecord("/y"));
  EXPECT_EQ(D.FItemsInTrash, 1);
  // Removed from another folder than the one reported.
  D.Apply("", Item("d", "FD", true));
  D.Apply("d", Item("z", "Z"));
  EXPECT_EQ(D.Apply("", Item("z", "Z"), "deleted"), nullptr);
  EXPECT_EQ(D.At("d/z"), nullptr);
  EXPECT_FALSE(D.HasRecord("/d/z"));
  // Not in the tree: only counted.
  EXPECT_EQ(D.Apply("", Item("ghost", "G"), "deleted"), nullptr);
  EXPECT_EQ(D.FItemsInTrash, 3);
  EXPECT_EQ(D.Base()->Count(), 2);
}

TEST(CloudApplyItem, ADuplicateNameIsRetriedUnderAUniqueNameAndOtherErrorsSkipTheItem) {
  TDBFolder F;
  TApplyDrive D;
  D.Open();
  D.DuplicateNames = {"dup", "dupdir"};
  TCustomCloudItem* it = D.Apply("", Item("dup", "D1"));
  ASSERT_NE(it, nullptr);
  EXPECT_EQ(it->FileNameUTF8(), "dup (1)");
  EXPECT_NE(it->Flags() & cifTempNameAfterConflict, 0u);
  EXPECT_TRUE(D.CreateNewDatabaseAfterProcessing);
  EXPECT_EQ(D.Rescans, std::vector<UnicodeString>{u"/"});
  TCustomCloudItem* dir = D.Apply("", Item("dupdir", "D2", true));
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(D.Rescans, (std::vector<UnicodeString>{u"/", u"/", u"/dupdir (1)"}));
  // A normal call clears the mark.
  D.DuplicateNames.clear();
  EXPECT_EQ(D.Apply("", Item("dup (1)", "D1")), it);
  EXPECT_EQ(it->Flags() & cifTempNameAfterConflict, 0u);
  D.ThrowOther = true;
  EXPECT_EQ(D.Apply("", Item("other", "O")), nullptr);
  EXPECT_EQ(D.ByID("O"), nullptr);
}

TEST(CloudApplyItem, ReleasingOneOfSeveralIDsAndBuildingAnItemFromItsID) {
  TDBFolder F;
  TApplyDrive D;
  TCustomCloudItem* it = D.AddFile(D.Base(), "multi", "P");
  it->MakeAdditionalIDs();
  it->AdditionalIDs()->Add(u"Q");
  it->AdditionalIDs()->Add(u"R");
  D.Service["R"] = {"multi", "base-id", false};
  // An unknown ID changes nothing.
  TCustomCloudItem* h = it;
  D.FreeItemOrAtLeastRemoveIDFromIt(h, u"nope");
  EXPECT_EQ(h, it);
  EXPECT_EQ(it->AdditionalIDs()->Count(), 2);
  // An additional ID goes from the list.
  D.FreeItemOrAtLeastRemoveIDFromIt(h, u"Q");
  EXPECT_EQ(h, it);
  EXPECT_EQ(it->AdditionalIDs()->CommaText(), u"R");
  // The primary ID: the item goes on under its last additional ID.
  D.FreeItemOrAtLeastRemoveIDFromIt(h, u"P");
  ASSERT_EQ(h, it);
  EXPECT_EQ(it->FileIDUTF8(), "R");
  EXPECT_EQ(D.ByID("R"), it);
  // The last ID: freed.
  D.FreeItemOrAtLeastRemoveIDFromIt(h, u"R");
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(D.Base()->Count(), 0);

  // An item known only by ID, its parents created up to a known ancestor.
  D.Service["leaf"] = {"leaf.txt", "mid", false};
  D.Service["mid"] = {"mid", "base-id", true};
  UnicodeString Path;
  TCustomCloudItem* leaf = D.CreateItemForID(u"leaf", Path);
  ASSERT_NE(leaf, nullptr);
  EXPECT_EQ(Path, u"/Backup/Photos/mid/leaf.txt");
  EXPECT_EQ(D.At("mid/leaf.txt"), leaf);
  // Without a parent the service knows: nothing.
  D.Service["orphan"] = {"o.txt", "unknown-parent", false};
  EXPECT_EQ(D.CreateItemForID(u"orphan", Path), nullptr);
  EXPECT_EQ(D.CreateItemForID(u"not-there", Path), nullptr);
}

TEST(CloudApplyItem, AChangeObjectFindsItsParentOrIsDropped) {
  TDBFolder F;
  TApplyDrive D;
  D.Open();
  D.Apply("", Item("p", "FP", true));
  // Parents by path.
  D.GetChangesParentsAreIDs = false;
  std::unique_ptr<TJSONValue> a(TJSONObject::ParseJSONValue(AnsiString(Item("in-base", "I1"))));
  EXPECT_TRUE(D.AddItemFromChanges(a.get(), "available", u"Backup/Photos"));
  EXPECT_NE(D.At("in-base"), nullptr);
  std::unique_ptr<TJSONValue> b(TJSONObject::ParseJSONValue(AnsiString(Item("in-p", "I2"))));
  EXPECT_TRUE(D.AddItemFromChanges(b.get(), "available", u"/Backup/Photos/p"));
  EXPECT_NE(D.At("p/in-p"), nullptr);
  EXPECT_TRUE(D.HasRecord("/p/in-p"));
  // Outside the base folder, or without a parent: dropped.
  std::unique_ptr<TJSONValue> c(TJSONObject::ParseJSONValue(AnsiString(Item("out", "I3"))));
  EXPECT_FALSE(D.AddItemFromChanges(c.get(), "available", u"/Elsewhere"));
  EXPECT_FALSE(D.AddItemFromChanges(c.get(), "available", u""));
  EXPECT_EQ(D.ByID("I3"), nullptr);
  // With parents by ID.
  D.GetChangesParentsAreIDs = true;
  std::unique_ptr<TJSONValue> d(TJSONObject::ParseJSONValue(AnsiString(Item("by-id", "I4"))));
  EXPECT_TRUE(D.AddItemFromChanges(d.get(), "available", u"FP"));
  EXPECT_NE(D.At("p/by-id"), nullptr);
  EXPECT_TRUE(D.AddItemFromChanges(d.get(), "available", u"base-id"));
  EXPECT_NE(D.At("by-id"), nullptr) << "moved to the base folder";
  EXPECT_EQ(D.At("p/by-id"), nullptr);
}
