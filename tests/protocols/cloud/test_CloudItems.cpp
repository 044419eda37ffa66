// The cloud item tree: name and ID indexes, lookup by ID, paths of items,
// names as bytes, removal bookkeeping.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CloudItemsTestDrive.h"
#include "QVWideStrings.h"

using cloud_tree_test::TTreeDrive;

namespace {

struct CaseModeGuard {
  bool Was = GetCaseSensitiveMode();
  explicit CaseModeGuard(bool On) { SetCaseSensitiveMode(On); }
  ~CaseModeGuard() { SetCaseSensitiveMode(Was); }
};

// A file two folders below the base folder: /base/a/b/f.txt.
struct TChain {
  TTreeDrive d;
  TCustomCloudItem* base;
  TCustomCloudItem* a;
  TCustomCloudItem* b;
  TCustomCloudItem* f;
  TChain() {
    d.Session.BaseFolder = u"base";
    base = d.AddFolder(d.Root(), "base", "B");
    a = d.AddFolder(base->Folder(), "a", "A");
    b = d.AddFolder(a->Folder(), "b", "Bb");
    f = d.AddFile(b->Folder(), "f.txt", "F");
  }
};

} // namespace

TEST(CloudItems, PathsFromTheRootTheBaseFolderAndAnAncestor) {
  TTreeDrive d;
  d.Session.BaseFolder = u"base";
  TCustomCloudItem* base = d.AddFolder(d.Root(), "base", "B");
  TCustomCloudItem* sub = d.AddFolder(base->Folder(), "sub", "S");
  TCustomCloudItem* file = d.AddFile(sub->Folder(), "file.txt", "F");
  TCustomCloudItem* other = d.AddFile(d.Root(), "other.txt", "O");

  bool rel = true;
  EXPECT_EQ(u"/", d.GetRootItem()->PathWithinTree(nullptr, rel));
  EXPECT_FALSE(rel);
  EXPECT_EQ(u"/base/sub/file.txt", file->FullPathWithBaseFolder());
  EXPECT_EQ(u"base/sub/file.txt", file->FullPathWithBaseFolderNoSlash());
  EXPECT_EQ(u"sub/file.txt", file->PathWithinTree(base, rel));
  EXPECT_TRUE(rel);
  EXPECT_EQ(u"", base->PathWithinTree(base, rel));
  EXPECT_TRUE(rel);
  EXPECT_EQ(u"/other.txt", other->PathWithinTree(base, rel));
  EXPECT_FALSE(rel);
  EXPECT_EQ(u"sub/file.txt", file->FullPathRelativeToBaseFolderNoSlash());
  // Outside the base folder: the absolute path made relative to it.
  EXPECT_EQ(u"../other.txt", other->FullPathRelativeToBaseFolder());
}

// A folder keeps its path for its items' paths: every change above an item
// (a rename, a move of an item or of a child collection, a replaced item, a
// name set as a packed block) shows in the next answer, from the root and
// relative to the base folder alike.
TEST(CloudItems, AnItemsPathFollowsEveryChangeAboveIt) {
  TChain t;
  TTreeDrive& d = t.d;
  TCustomCloudItem *base = t.base, *a = t.a, *b = t.b, *f = t.f;
  TCustomCloudItem* other = d.AddFolder(base->Folder(), "other", "O");
  auto paths = [&] {
    bool rel = false;
    const UnicodeString relative = f->PathWithinTree(base, rel);
    UnicodeString byID;
    EXPECT_EQ(f, d.Root()->FindItemByID("F", byID, true));
    EXPECT_EQ(relative, byID);
    return UTF8Encode(f->FullPathWithBaseFolder()) + " | " + UTF8Encode(relative) +
           (rel ? "" : " (not below the base)");
  };
  EXPECT_EQ("/base/a/b/f.txt | a/b/f.txt", paths());

  a->SetFileNameUTF8("a2");
  EXPECT_EQ("/base/a2/b/f.txt | a2/b/f.txt", paths());
  b->SetFileName(u"b\u00E9");
  EXPECT_EQ("/base/a2/b\xC3\xA9/f.txt | a2/b\xC3\xA9/f.txt", paths());
  // A name that is not UTF-8 is still the folder's bytes.
  b->SetFileNameUTF8("b\xFF");
  EXPECT_EQ("b\xFF", UTF8String(f->Collection()->CloudFolder()->NameView()));
  EXPECT_EQ(FromNative("/base/a2/b\xFF/f.txt", 17), f->FullPathWithBaseFolder());
  b->SetFileNameUTF8("b");
  EXPECT_EQ("/base/a2/b/f.txt | a2/b/f.txt", paths());

  // The item b moves to another folder with its subtree (no removal
  // bookkeeping, as a move does it).
  a->Folder()->IgnoreNotifications = true;
  a->Folder()->Extract(b);
  a->Folder()->IgnoreNotifications = false;
  other->Folder()->AdoptItem(b);
  EXPECT_EQ("/base/other/b/f.txt | other/b/f.txt", paths());

  // b's child collection moves to a new folder item at the top.
  TCustomCloudItem* top = d.AddFolder(d.Root(), "top", "T");
  top->SetFolder(b->ExtractFolder());
  EXPECT_EQ("/top/f.txt | /top/f.txt (not below the base)", paths());

  // The name set as a packed block, as offline records bring it back.
  TCustomCloudItem named(nullptr);
  named.SetFileNameUTF8("tmp");
  named.SetFileIDUTF8("T");
  ASSERT_TRUE(top->SetPackedText(named.PackedText()));
  EXPECT_EQ("/tmp/f.txt | /tmp/f.txt (not below the base)", paths());

  // The top folder is replaced by a new item that takes over its children.
  auto* replacement = d.Root()->GetItemClass();
  replacement->SetFileNameUTF8("new");
  replacement->SetItemType(ciFolder);
  replacement->SetFolder(top->ExtractFolder());
  d.Root()->SetItems(d.Root()->IndexOfItem(top), replacement);
  EXPECT_EQ("/new/f.txt | /new/f.txt (not below the base)", paths());

  // A collection given a new folder item directly.
  TCustomCloudItems* c = f->Collection();
  TCustomCloudItem* holder = d.AddFolder(base->Folder(), "holder", "H");
  replacement->ExtractFolder();
  holder->SetFolder(nullptr);
  c->SetCloudFolder(holder);
  EXPECT_EQ("/base/holder/f.txt | holder/f.txt", paths());
  // Renamed to a name that would leave the side: no cached path stands in.
  holder->SetFileNameUTF8("..");
  EXPECT_THROW(f->FullPathWithBaseFolder(), EQVFTPError);
  holder->SetFolder(c);
}

// A folder's collection keeps room for its path as it was when the folder
// was made: the path from the root and the one relative to the base folder
// share it, and a path that outgrows it (a long rename above) or that the
// other form holds goes to a block of its own, each still read back whole.
TEST(CloudItems, AFoldersKeptPathsStayTrueWhenTheyOutgrowTheRoomKeptForThem) {
  TChain t;
  TTreeDrive& d = t.d;
  TCustomCloudItem *a = t.a, *f = t.f;
  auto both = [&] {
    UnicodeString byID;
    EXPECT_EQ(f, d.Root()->FindItemByID("F", byID, true));
    return UTF8Encode(byID) + " | " + UTF8Encode(f->FullPathWithBaseFolder());
  };
  EXPECT_EQ("a/b/f.txt | /base/a/b/f.txt", both());
  EXPECT_EQ("a/b/f.txt | /base/a/b/f.txt", both());
  for (const size_t n : {size_t(20), size_t(100), size_t(600), size_t(2), size_t(300)}) {
    const std::string longName(n, 'x');
    a->SetFileNameUTF8(longName);
    // Asked in both orders, so each form meets the room taken and free.
    EXPECT_EQ("/base/" + longName + "/b/f.txt", UTF8Encode(f->FullPathWithBaseFolder()));
    EXPECT_EQ(longName + "/b/f.txt | /base/" + longName + "/b/f.txt", both()) << n;
    EXPECT_GT(d.Root()->CalcMemUsed(false), 0);
  }
  a->SetFileNameUTF8("a");
  EXPECT_EQ("a/b/f.txt | /base/a/b/f.txt", both());
}

// Lookups from several threads fill and read the folders' kept paths at
// once (from the root and relative to the base folder) and all get the
// right answers.
TEST(CloudItems, ConcurrentLookupsShareTheFoldersKeptPaths) {
  TTreeDrive d;
  d.Session.BaseFolder = u"base";
  TCustomCloudItem* base = d.AddFolder(d.Root(), "base", "B");
  std::vector<std::pair<std::string, std::string>> files; // ID, path below the base
  for (int i = 0; i < 3; ++i) {
    TCustomCloudItem* f =
        d.AddFolder(base->Folder(), "d" + std::to_string(i), "D" + std::to_string(i));
    for (int j = 0; j < 40; ++j) {
      const std::string id = "F" + std::to_string(i) + "-" + std::to_string(j);
      d.AddFile(f->Folder(), "n" + std::to_string(j), id);
      files.emplace_back(id, "d" + std::to_string(i) + "/n" + std::to_string(j));
    }
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < 600; ++k) {
        const auto& [id, rel] = files[size_t(k * 7 + t * 13) % files.size()];
        UnicodeString path;
        TCustomCloudItem* it = d.Root()->FindItemByID(id, path, true);
        if (!it || UTF8Encode(path) != rel) ++wrong;
        if (it && UTF8Encode(it->FullPathWithBaseFolder()) != "/base/" + rel) ++wrong;
      }
    });
  for (std::thread& th : threads)
    th.join();
  EXPECT_EQ(0, wrong.load());
}

TEST(CloudItems, NamesThatWouldLeaveTheSideAreNeverHandedBackAsPaths) {
  TTreeDrive d;
  TCustomCloudItem* f = d.AddFolder(d.Root(), "f", "1");
  for (const std::string& bad : std::vector<std::string>{"..", ".", "a/b", "../etc", "/etc/passwd",
                                                         std::string("x\0y", 3)}) {
    SCOPED_TRACE(bad);
    TCustomCloudItem* it = d.AddFile(f->Folder(), bad, std::string("id-") + bad);
    EXPECT_THROW(it->FullPathWithBaseFolder(), EQVFTPError);
    // Also as a folder on the way to another item.
    it->SetItemType(ciFolder);
    it->AllocateFolder(&d);
    TCustomCloudItem* below = d.AddFile(it->Folder(), "ok.txt", std::string("below-") + bad);
    EXPECT_THROW(below->FullPathWithBaseFolder(), EQVFTPError);
  }
  // Dots inside a name are ordinary characters, and so is a backslash: it
  // separates nothing here.
  EXPECT_EQ(u"/f/..x", d.AddFile(f->Folder(), "..x", "dots")->FullPathWithBaseFolder());
  EXPECT_EQ(u"/f/..\\..\\etc",
            d.AddFile(f->Folder(), "..\\..\\etc", "back")->FullPathWithBaseFolder());
}

TEST(CloudItems, IDLookupsGoThroughTheDriveIndexAndFollowRenamesOfIDs) {
  TTreeDrive d;
  TCustomCloudItem* a = d.AddFolder(d.Root(), "a", "id-a");
  TCustomCloudItem* b = d.AddFolder(a->Folder(), "b", "id-b");
  TCustomCloudItem* f = d.AddFile(b->Folder(), "f", "id-f");
  UnicodeString path;
  int32_t index = -1;
  EXPECT_EQ(f, d.Root()->FindItemByID("id-f", path, true, &index));
  EXPECT_EQ(u"a/b/f", path);
  EXPECT_EQ(0, index);
  EXPECT_EQ(nullptr, d.ByID("id-x"));

  // A new ID: the old one no longer leads to the item, the new one does once
  // entered.
  f->SetFileIDUTF8("id-f2");
  EXPECT_EQ(nullptr, d.ByID("id-f"));
  AddToIndex(&d, f);
  EXPECT_EQ(f, d.ByID("id-f2"));

  // Another item entered under a taken ID replaces the first.
  TCustomCloudItem* g = d.AddFile(a->Folder(), "g", "id-f2");
  EXPECT_EQ(g, d.ByID("id-f2"));

  // Without the drive index the tree is searched (and the hit cached).
  d.Root()->Clear();
  EXPECT_EQ(nullptr, CloudIDIndex(&d));
  d.UseIDIndexing = false;
  TCustomCloudItem* x = d.AddFolder(d.Root(), "x", "id-x");
  TCustomCloudItem* y = d.AddFile(x->Folder(), "y", "id-y");
  EXPECT_EQ(y, d.Root()->FindItemByID("id-y", path, true));
  EXPECT_EQ(u"x/y", path);
  EXPECT_EQ(y, d.Root()->FindItemByID("id-y", path, true));

  // The base folder's ID answers only when the caller accepts it.
  d.Session.FBaseFolderId = "id-x";
  EXPECT_EQ(nullptr, d.Root()->FindItemByID("id-x", path, false));
  d.UseFileIDs = false;
  EXPECT_THROW(d.Root()->FindItemByID("id-y", path, true), EQVFTPError);
}

TEST(CloudItems, DeletingAFolderTakesItsWholeSubtreeOutOfTheIndexAndTheCount) {
  TTreeDrive d;
  const int32_t before = d.FTotalItemCountWithinBaseFolder;
  TCustomCloudItem* a = d.AddFolder(d.Root(), "a", "a");
  TCustomCloudItem* keep = d.AddFile(d.Root(), "keep", "keep");
  for (int i = 0; i < 3; ++i) {
    TCustomCloudItem* s =
        d.AddFolder(a->Folder(), "s" + std::to_string(i), "s" + std::to_string(i));
    for (int j = 0; j < 4; ++j)
      d.AddFile(s->Folder(), "f" + std::to_string(j), "f" + std::to_string(i) + std::to_string(j));
  }
  EXPECT_EQ(before + 2 + 3 + 12, d.FTotalItemCountWithinBaseFolder);
  d.FLastChDirOrMkDirFolderItem = a->Folder()->Items(1);
  d.Root()->Delete(d.Root()->IndexOf(u"a"));
  EXPECT_EQ(before + 1, d.FTotalItemCountWithinBaseFolder);
  EXPECT_EQ(nullptr, d.FLastChDirOrMkDirFolderItem);
  for (const char* id : {"a", "s0", "s2", "f00", "f23"})
    EXPECT_EQ(nullptr, d.ByID(id)) << id;
  EXPECT_EQ(keep, d.ByID("keep"));
  // An item freed directly leaves its collection with the same bookkeeping.
  TCustomCloudItem* k = keep;
  FreeCloudItemLocked(k);
  EXPECT_EQ(nullptr, k);
  EXPECT_EQ(0, d.Root()->Count());
  EXPECT_EQ(nullptr, d.ByID("keep"));
  EXPECT_EQ(before, d.FTotalItemCountWithinBaseFolder);
}

TEST(CloudItems, NamesAreBytesCaseAndFormVariantsStayTwoItems) {
  const std::string nfc = "Caf\xC3\xA9.txt", nfd = "Cafe\xCC\x81.txt";
  const std::string bad1 = "x\xFF", bad2 = "x\xFE";
  for (bool caseSensitive : {false, true}) {
    SCOPED_TRACE(caseSensitive);
    CaseModeGuard g(caseSensitive);
    TTreeDrive d;
    TCustomCloudItems* c = d.Root();
    TCustomCloudItem* upper = d.AddFile(c, "Report.TXT", "1");
    TCustomCloudItem* lower = d.AddFile(c, "report.txt", "2");
    TCustomCloudItem* composed = d.AddFile(c, nfc, "3");
    TCustomCloudItem* decomposed = d.AddFile(c, nfd, "4");
    TCustomCloudItem* b1 = d.AddFile(c, bad1, "5");
    TCustomCloudItem* b2 = d.AddFile(c, bad2, "6");
    ASSERT_EQ(6, c->Count());
    // Every name is kept byte for byte and every item by its own ID.
    EXPECT_EQ(nfd, decomposed->FileNameUTF8());
    EXPECT_EQ(bad2, b2->FileNameUTF8());
    EXPECT_EQ(b1, d.ByID("5"));
    EXPECT_EQ(decomposed, d.ByID("4"));
    // A name that is not UTF-8 survives the round trip through UTF-16.
    TCustomCloudItem* again = d.AddFile(c, "tmp", "7");
    again->SetFileName(b1->GetFileName());
    EXPECT_EQ(bad1, again->FileNameUTF8());
    c->Delete(c->IndexOfItem(again));

    // The name index finds each exact spelling, and the storage's rule says
    // which variants match: in the case-sensitive mode each case has its
    // own item.
    EXPECT_EQ(caseSensitive ? upper : c->FindNameViaIndex(u"Report.TXT", true),
              c->FindNameViaIndex(u"Report.TXT", true));
    if (caseSensitive) {
      EXPECT_EQ(lower, c->FindNameViaIndex(u"report.txt", true));
      EXPECT_EQ(nullptr, c->FindNameViaIndex(u"REPORT.txt", true));
    } else {
      TCustomCloudItem* hit = c->FindNameViaIndex(u"REPORT.txt", true);
      EXPECT_TRUE(hit == upper || hit == lower);
    }
    // Each spelling finds its own item, in both modes: a lookup never
    // takes one variant for the other.
    EXPECT_EQ(decomposed, c->FindNameViaIndex(UTF8Decode(nfd), true));
    EXPECT_EQ(composed, c->FindNameViaIndex(UTF8Decode(nfc), true));
    EXPECT_EQ(upper, c->FindNameViaIndex(u"Report.TXT", true));
    EXPECT_EQ(lower, c->FindNameViaIndex(u"report.txt", true));
    // Names that are not UTF-8 equal only themselves.
    EXPECT_EQ(b2, c->FindNameViaIndex(b2->GetFileName(), true));
    EXPECT_EQ(b1, c->FindNameViaIndex(b1->GetFileName(), true));
    EXPECT_FALSE(CloudNamesEqual(&d, bad1, bad2));
  }
}

TEST(CloudItems, RenamesKeepTheNameIndexTrue) {
  TTreeDrive d;
  TCustomCloudItems* c = d.Root();
  for (int i = 0; i < 60; ++i)
    d.AddFile(c, "n" + std::to_string(i), "i" + std::to_string(i));
  TCustomCloudItem* n7 = c->FindNameViaIndex(u"n7", true);
  ASSERT_NE(nullptr, n7);
  // A case change is a rename.
  CaseModeGuard g(true);
  c->CreateNameIndex();
  n7->SetFileName(u"N7");
  EXPECT_EQ(n7, c->FindNameViaIndex(u"N7", true));
  EXPECT_EQ(nullptr, c->FindNameViaIndex(u"n7", true));
  // New items and removals are seen by the next lookup.
  TCustomCloudItem* late = d.AddFile(c, "late", "late");
  EXPECT_EQ(late, c->FindNameViaIndex(u"late", true));
  c->Delete(c->IndexOfItem(late));
  EXPECT_EQ(nullptr, c->FindNameViaIndex(u"late", true));
  // The ID index likewise.
  TCustomCloudItem* i5 = c->FindIDViaIndex("i5", true);
  ASSERT_NE(nullptr, i5);
  i5->SetFileIDUTF8("j5");
  EXPECT_EQ(nullptr, c->FindIDViaIndex("i5", true));
  EXPECT_EQ(i5, c->FindIDViaIndex("j5", true));
  EXPECT_EQ(2, d.FLocalNameIndexCount + d.FLocalIDIndexCount);
  c->FreeLocalIndicesOlderThan(TickCount64Offset() + 1);
  EXPECT_EQ(0, d.FLocalNameIndexCount + d.FLocalIDIndexCount);
}

TEST(CloudItems, FieldsFlagsAndAssign) {
  TTreeDrive d;
  TCustomCloudItem* a = d.AddFolder(d.Root(), "a", "ida");
  d.AddFile(a->Folder(), "inner", "idi");
  a->Setmd5Checksum("0123456789abcdef0123456789ABCDEF"); // mixed case kept as it is
  EXPECT_EQ("0123456789abcdef0123456789ABCDEF", a->md5Checksum());
  a->Setmd5Checksum("d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", a->md5Checksum());
  a->Setmd5Checksum("D41D8CD98F00B204E9800998ECF8427E");
  EXPECT_EQ("D41D8CD98F00B204E9800998ECF8427E", a->md5Checksum());
  a->SetFlags(cifSizeApproximate);
  a->SetItemType(ciFile);
  EXPECT_EQ(ciFile, a->ItemType());
  EXPECT_EQ(cifSizeApproximate | cifTypeFile, a->Flags());
  a->SetItemType(ciUnknown);
  EXPECT_EQ(cifSizeApproximate, a->Flags());
  a->SetItemType(ciFolder);
  a->SetIsNativeDocument(true);
  a->MakeAdditionalIDs();
  a->AdditionalIDs()->Add(u"alt 1");

  TCustomCloudItem copy(nullptr);
  copy.Assign(*a);
  EXPECT_EQ("a", copy.FileNameUTF8());
  EXPECT_EQ("ida", copy.FileIDUTF8());
  EXPECT_TRUE(copy.GetIsNativeDocument());
  EXPECT_EQ(u"alt 1", copy.AdditionalIDs()->Get(0));
  // The child collection moved: it is owned (and freed) once.
  EXPECT_EQ(nullptr, a->Folder());
  ASSERT_NE(nullptr, copy.Folder());
  EXPECT_EQ(&copy, copy.Folder()->CloudFolder());
  EXPECT_EQ(1, copy.Folder()->Count());
}

namespace {

// A driver's item with fields of its own after the base class: the text
// kept in the item's allocation must never overwrite them.
class TItemWithFields : public TCustomCloudItem {
public:
  TItemWithFields() : TCustomCloudItem(nullptr) { std::memset(Own, 0x5A, sizeof Own); }
  bool OwnIntact() const {
    for (unsigned char c : Own)
      if (c != 0x5A) return false;
    return true;
  }
  unsigned char Own[40];
};

} // namespace

// The packed text lives behind the item in its allocation when it fits and
// in a block of its own when not; every size, growing and shrinking, reads
// back as it was set, also for items on the stack and for a driver's item
// with fields of its own, and a block set from the item's own text.
TEST(CloudItems, ItemTextsOfEverySizeReadBackAndLeaveTheItemsFieldsAlone) {
  TTreeDrive d;
  std::vector<size_t> sizes;
  for (size_t n = 0; n <= 300; n += 7)
    sizes.push_back(n);
  for (size_t n = 300; n-- > 0;)
    if (n % 11 == 0) sizes.push_back(n);
  const std::string md5 = "d41d8cd98f00b204e9800998ecf8427e";
  for (size_t hint : {size_t(1), size_t(70), size_t(200)}) {
    // The next item's room follows the size of the text stored last.
    TCustomCloudItem warm(nullptr);
    warm.SetFileNameUTF8(std::string(hint, 'w'));
    std::unique_ptr<TItemWithFields> own(new TItemWithFields());
    TCustomCloudItem* added = d.Root()->Add();
    TCustomCloudItem onStack(nullptr);
    for (TCustomCloudItem* it : {static_cast<TCustomCloudItem*>(own.get()), added, &onStack}) {
      for (size_t n : sizes) {
        const std::string name = std::string(n, 'n') + std::to_string(n);
        const std::string id = std::string(n / 2, 'i');
        it->SetFileNameUTF8(name);
        it->SetFileIDUTF8(id);
        it->Setmd5Checksum(n % 2 ? md5 : std::string());
        ASSERT_EQ(name, it->FileNameUTF8()) << n;
        ASSERT_EQ(id, it->FileIDUTF8()) << n;
        ASSERT_EQ(n % 2 ? md5 : std::string(), it->md5Checksum()) << n;
        // Its own block set again (the source lies in the text replaced).
        ASSERT_TRUE(it->SetPackedText(it->PackedText()));
        ASSERT_EQ(name, it->FileNameUTF8()) << n;
        ASSERT_EQ(id, it->FileIDUTF8()) << n;
        ASSERT_TRUE(own->OwnIntact()) << n;
      }
      it->SetFileNameUTF8("");
      it->SetFileIDUTF8("");
      it->Setmd5Checksum("");
      EXPECT_TRUE(it->PackedText().empty());
    }
    // The name index still finds the item added to the drive.
    const std::string found = "found " + std::to_string(hint);
    added->SetFileNameUTF8(found);
    EXPECT_EQ(added, d.Root()->FindNameViaIndex(UTF8Decode(found), true));
  }
}

// A drive index of more than 2 MiB of slots lies in whole huge pages mapped
// beside the heap: every entry, of items and of offline IDs, survives each
// growth into a larger mapping, and the mappings go with the index.
TEST(CloudItems, ALargeDriveIndexIsMappedInWholeHugePagesAndKeepsEveryEntry) {
  const int64_t before = CloudTableMappedBytes();
  {
    TCustomCloudItem a(nullptr), b(nullptr);
    a.SetFileIDUTF8("item-a");
    b.SetFileIDUTF8("item-b");
    TCloudIDIndex g;
    g.PutItem("item-a", &a);
    const int n = 300000;
    for (int i = 0; i < n; ++i)
      g.PutOffline("offline-" + std::to_string(i), uint32_t(1 + i % 7));
    g.PutItem("item-b", &b);
    const int64_t mapped = CloudTableMappedBytes() - before;
    EXPECT_GT(mapped, 0);
    EXPECT_EQ(0, mapped % (int64_t(2) << 20));
    EXPECT_LE(mapped, g.MemSize());
    uint32_t cand = 0;
    EXPECT_EQ(&a, g.Find("item-a", cand));
    EXPECT_EQ(&b, g.Find("item-b", cand));
    for (int i = 0; i < n; i += 997) {
      EXPECT_EQ(nullptr, g.Find("offline-" + std::to_string(i), cand));
      EXPECT_EQ(uint32_t(1 + i % 7), cand) << i;
    }
    EXPECT_TRUE(g.RemoveItemKey("item-a"));
    EXPECT_EQ(nullptr, g.Find("item-a", cand));
    EXPECT_EQ(&b, g.Find("item-b", cand));
  }
  EXPECT_EQ(before, CloudTableMappedBytes());
}
