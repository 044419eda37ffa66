// Path resolution in the item tree: climbing, missing folders read from the
// service or created, IDs that must match, folder chains found or created.
#include <gtest/gtest.h>

#include "CloudItemsTestDrive.h"
#include "QVWideStrings.h"

using cloud_tree_test::TStoreDrive;

namespace {

TCustomCloudItem* Find(TStoreDrive& D, TCustomCloudItems* C, const UnicodeString& Path,
                       bool Create = false, bool Read = true, const UTF8String& MustBeID = "",
                       TCloudItemType Type = ciUnknown, UnicodeString* Failed = nullptr) {
  TCustomCloudItem* f = C->CloudFolder();
  return FindItemInCollection(&D, C, f ? f->FileIDUTF8() : UTF8String(), Path,
                              f && f->ParentFolder() ? f->FullPathWithBaseFolder()
                                                     : UnicodeString(),
                              Type, true, Create, Read, MustBeID, false, false, Failed);
}

} // namespace

TEST(CloudPaths, ClimbingStopsAtTheRootAndDotSegmentsElsewhereAreRefused) {
  TStoreDrive d;
  TCustomCloudItem* x = d.AddFile(d.Root(), "x", "x");
  TCustomCloudItem* a = d.AddFolder(d.Root(), "a", "a");
  TCustomCloudItem* b = d.AddFolder(a->Folder(), "b", "b");
  d.Root()->SetFolderRead(true);
  a->Folder()->SetFolderRead(true);
  b->Folder()->SetFolderRead(true);
  EXPECT_EQ(x, Find(d, b->Folder(), u"../../x", false, false));
  EXPECT_EQ(a, Find(d, b->Folder(), u"..", false, false));
  EXPECT_THROW(Find(d, b->Folder(), u"../../../x", false, false), Exception);
  // Climbing after a descent stays in the tree as well.
  EXPECT_EQ(x, Find(d, d.Root(), u"a/b/../../x", false, false));
  EXPECT_THROW(Find(d, d.Root(), u"a/../../x", false, false), Exception);
  // A dot segment never names an item, nor is one created under such a name.
  for (const char16_t* bad : {u"./x", u"a/./b", u"a/b/.", u"a/..x/../."}) {
    SCOPED_TRACE(UTF8Encode(bad));
    EXPECT_THROW(Find(d, d.Root(), bad, true, false), EQVFTPError);
  }
  EXPECT_EQ(2, d.Root()->Count());
  // One leading and one trailing "/" are trimmed.
  EXPECT_EQ(b, Find(d, d.Root(), u"/a/b/", false, false));
}

TEST(CloudPaths, MissingFoldersAreReadFromTheServiceOnce) {
  TStoreDrive d;
  d.GetRootItem()->SetFileIDUTF8("root");
  const std::string docs = d.Put("root", "docs", true);
  const std::string sub = d.Put(docs, "sub", true);
  d.Put(sub, "file.txt", false);
  d.Put(sub, "File.TXT", false);

  UnicodeString failed;
  TCustomCloudItem* f = Find(d, d.Root(), u"docs/sub/file.txt", false, true, "", ciFile, &failed);
  ASSERT_NE(nullptr, f);
  EXPECT_EQ(u"/docs/sub/file.txt", f->FullPathWithBaseFolder());
  EXPECT_EQ(1, d.Listings("root"));
  EXPECT_EQ(1, d.Listings(docs));
  EXPECT_EQ(1, d.Listings(sub));
  // Known now: no further reads; a case variant is its own item in the
  // case-sensitive mode.
  SetCaseSensitiveMode(true);
  TCustomCloudItem* g = Find(d, d.Root(), u"docs/sub/File.TXT", false, true);
  SetCaseSensitiveMode(false);
  ASSERT_NE(nullptr, g);
  EXPECT_NE(f, g);
  EXPECT_EQ(1, d.Listings(sub));
  // A name the service does not have: none, and which segment failed.
  EXPECT_EQ(nullptr, Find(d, d.Root(), u"docs/none/x", false, true, "", ciUnknown, &failed));
  EXPECT_EQ(u"none in /docs", failed);
  // The wrong type is no match.
  EXPECT_EQ(nullptr, Find(d, d.Root(), u"docs/sub", false, true, "", ciFile));
}

TEST(CloudPaths, CreatedItemsHaveNoIDAndMustBeIDPicksAmongDuplicates) {
  TStoreDrive d;
  TCustomCloudItem* base = d.AddFolder(d.Root(), "base", "base");
  base->Folder()->SetFolderRead(true);
  TCustomCloudItem* file = Find(d, base->Folder(), u"new1/new2/file.txt", true, false, "", ciFile);
  ASSERT_NE(nullptr, file);
  EXPECT_EQ(u"/base/new1/new2/file.txt", file->FullPathWithBaseFolder());
  EXPECT_EQ("", file->FileIDUTF8());
  EXPECT_EQ(ciFolder, file->ParentFolder()->ItemType());
  EXPECT_EQ(2, base->Folder()->Items(0)->Folder()->Count() + 1);

  TCustomCloudItems* c = d.AddFolder(d.Root(), "dups", "dups")->Folder();
  c->SetFolderRead(true);
  d.AddFile(c, "same", "one");
  TCustomCloudItem* two = d.AddFile(c, "same", "two");
  EXPECT_EQ(two, Find(d, c, u"same", false, false, "two"));
  d.AddFile(c, "same", "");
  EXPECT_THROW(Find(d, c, u"same", false, false, "three"), EQVFTPError);
}

TEST(CloudPaths, FolderChainsAreFoundOrCreatedAtTheService) {
  TStoreDrive d;
  d.GetRootItem()->SetFileIDUTF8("root");
  d.Session.FBaseFolderId = "root";
  const std::string a = d.Put("root", "a", true);
  d.Put("root", "a", true); // a second folder of the same name
  TCustomCloudItem* ab = FindCreateDir2(&d, nullptr, u"a/b/c");
  ASSERT_NE(nullptr, ab);
  EXPECT_EQ(u"/a/b/c", ab->FullPathWithBaseFolder());
  EXPECT_EQ(2, d.FoldersCreated.load());
  // The first of the duplicates is taken, every time, and nothing more made.
  EXPECT_EQ(a, ab->ParentFolder()->ParentFolder()->FileIDUTF8());
  EXPECT_EQ(ab, FindCreateDir2(&d, nullptr, u"/a/b/c/"));
  EXPECT_EQ(2, d.FoldersCreated.load());
  EXPECT_THROW(FindCreateDir2(&d, nullptr, u"a/../../x"), Exception);
  EXPECT_THROW(FindCreateDir2(&d, nullptr, u"a/./x"), EQVFTPError);
}

TEST(CloudPaths, OfTwoFoldersOfOneNameTheFullerStaysAndAnEmptyOneGoes) {
  struct Case {
    int First, Second;
    bool KeepSecond;
    const char* Deleted;
  } cases[] = {{0, 0, true, "first"}, {3, 3, true, ""}, {2, 0, false, "second"}, {1, 4, true, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.First) + "/" + std::to_string(c.Second));
    TStoreDrive d;
    const std::string one = d.Put("root", "dup", true), two = d.Put("root", "dup", true);
    for (int i = 0; i < c.First; ++i)
      d.Put(one, "f" + std::to_string(i), false);
    for (int i = 0; i < c.Second; ++i)
      d.Put(two, "f" + std::to_string(i), false);
    EXPECT_EQ(c.KeepSecond ? two : one,
              d.PickBetterFolderFromTwoDuplicates(u"/dup", one, two, "root", nullptr));
    const std::string expect = std::string(c.Deleted) == "first"    ? one
                               : std::string(c.Deleted) == "second" ? two
                                                                    : "";
    EXPECT_EQ(expect.empty() ? 0u : 1u, d.Deleted.size());
    if (!expect.empty() && !d.Deleted.empty()) {
      EXPECT_EQ(expect, d.Deleted[0]);
    }
  }
}

TEST(CloudPaths, TheBaseFolderPathIsBuiltBelowTheRoot) {
  TStoreDrive d;
  d.Session.BaseFolder = u"/a/b/";
  d.Session.FBaseFolderId = "B";
  d.CreateBaseFolderPathInRootItems();
  TCustomCloudItem* b = d.FBaseFolderItem;
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(u"/a/b", b->FullPathWithBaseFolder());
  EXPECT_EQ("B", b->FileIDUTF8());
  ASSERT_NE(nullptr, b->Folder());
  EXPECT_EQ(b, GetBaseFolderItem(&d));
  // A base folder that would climb is refused; none at all is the root.
  TStoreDrive e;
  e.Session.BaseFolder = u"a/../../x";
  EXPECT_THROW(CreateBaseFolderPathInRootItemsOf(&e), EQVFTPError);
  TStoreDrive f;
  CreateBaseFolderPathInRootItemsOf(&f);
  EXPECT_EQ(f.GetRootItem(), f.FBaseFolderItem);
}

TEST(CloudPaths, FolderIDsOfImpliedFoldersAreSettledFromTheTopDown) {
  TStoreDrive d;
  d.Session.FBaseFolderId = "root";
  const std::string a = d.Put("root", "a", true);
  const std::string b = d.Put(a, "b", true);
  // Folders the tree made up without the service, and so without IDs.
  TCustomCloudItem* made = Find(d, d.Root(), u"a/b", true, false, "", ciFolder);
  ASSERT_NE(nullptr, made);
  EXPECT_EQ("", made->FileIDUTF8());
  TCustomCloudItem* item = made;
  EXPECT_EQ(b, FindFolderIDForAbsolutePath(&d, u"/a/b/", item));
  EXPECT_EQ(b, item->FileIDUTF8());
  EXPECT_EQ(a, item->ParentFolder()->FileIDUTF8());
  EXPECT_EQ(u"/a/b", item->FullPathWithBaseFolder());
  TCustomCloudItem* root = d.GetRootItem();
  EXPECT_EQ("root", FindFolderIDForAbsolutePath(&d, u"/", root));
  TCustomCloudItem* ghost = d.AddFolder(item->Folder(), "ghost", "");
  EXPECT_THROW(FindFolderIDForAbsolutePath(&d, u"/a/b/ghost", ghost), Exception);
}
