// The memory-saving trigger, the offline form of a subtree, and idle
// subtrees taken offline coming back unchanged on a path lookup or through
// the folder list.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "CloudFolderList.h"
#include "CloudItemsTestDrive.h"
#include "QVFileCopy.h"
#include "QVGlobal.h"
#include "QVNiftyClasses.h"

using cloud_tree_test::TTreeDrive;

namespace offline_test {

std::string DumpTree(TCustomCloudItems* C) {
  std::ostringstream o;
  o << "[" << int(C->RawFlags());
  const int32_t n = C->Count();
  for (int32_t i = 0; i < n; ++i) {
    TCustomCloudItem* it = C->Items(i);
    o << "{" << it->FileNameUTF8() << "|" << it->FileIDUTF8() << "|" << it->Size() << "|"
      << it->ModifiedDate() << "|" << it->Flags() << "|" << it->md5Checksum();
    if (it->Folder()) o << DumpTree(it->Folder());
    o << "}";
  }
  o << "]";
  return o.str();
}

TCustomCloudItem* FillFolder(TTreeDrive& D, TCustomCloudItems* Parent, const std::string& Name,
                             int Files) {
  TCustomCloudItem* f = D.AddFolder(Parent, Name, Name);
  for (int i = 0; i < Files; ++i) {
    TCustomCloudItem* it =
        D.AddFile(f->Folder(), "f" + std::to_string(i), Name + "/" + std::to_string(i), i);
    it->SetModifiedDate(45000.25 + i);
    if (i % 7 == 0) it->Setmd5Checksum("0123456789abcdef0123456789abcdef");
  }
  return f;
}

void Age(TCustomCloudItems* C, int64_t Tick) {
  C->SetLastUsageTick(Tick);
  for (TCustomCloudItem* it : C->List())
    if (it->Folder()) Age(it->Folder(), Tick);
}

} // namespace offline_test

using namespace offline_test;

TEST(CloudOffline, TheTriggerCountsOnlineAndOfflineItems) {
  struct TCase {
    int32_t Online, Offline, Workers;
    bool Want;
  };
  const std::vector<TCase> cases = {
      {49999, 0, 0, false},     {50000, 0, 0, true}, // goal 40,000
      {15000, 45000, 0, false},                      // goal 3,000
      {45000, 10000, 0, true},                       // goal 34,000: offline items count
      {10000, 30000, 0, false},                      // 40,000 in all
      {15000, 35000, 0, true},                       // goal exactly 5,000
      {14999, 35001, 0, false},                      // goal 4,999
      {500000, 0, 1, false},                         // a worker at work
  };
  for (const TCase& c : cases) {
    TTreeDrive d;
    d.FTotalItemCountWithinBaseFolder = c.Online;
    d.FTotalOfflineCount = c.Offline;
    d.ActiveWorkers = c.Workers;
    EXPECT_EQ(c.Want, WantToSaveMemory(&d)) << c.Online << "+" << c.Offline;
    d.ActiveWorkers = 0;
    d.FTotalItemCountWithinBaseFolder = 0;
    d.FTotalOfflineCount = 0;
  }
}

TEST(CloudOffline, ASubtreeIsHeldCompressedTwice) {
  TTreeDrive d;
  TCustomCloudItem* f = FillFolder(d, d.Root(), "sub", 300);
  ASSERT_TRUE(f->Folder()->TakeSubtreeOffline());
  TOfflineDescriptor* desc = f->Folder()->OfflineDescriptor();
  ASSERT_NE(nullptr, desc);
  EXPECT_EQ(nullptr, desc->FStream.get());
  ASSERT_NE(nullptr, desc->FCompressedMemory);
  // Undoing two rounds gives the item stream of the collection; one round
  // does not.
  std::string plain(desc->FUncompressedSize, '\0');
  SnappyDecompress(desc->FCompressedMemory, desc->FCompressedSize, plain.data(),
                   uint32_t(plain.size()), true, false);
  // (The column form of the collection record.)
  EXPECT_EQ(std::string("\x05\x03\x02\x01", 4), plain.substr(0, 4));
  std::string once(desc->FUncompressedSize, '\0');
  bool onceGivesTheStream = false;
  try {
    SnappyDecompress(desc->FCompressedMemory, desc->FCompressedSize, once.data(),
                     uint32_t(once.size()), true, true);
    onceGivesTheStream = once == plain;
  } catch (Exception&) {
  }
  EXPECT_FALSE(onceGivesTheStream);
  EXPECT_EQ(300, f->Folder()->Count());
  EXPECT_EQ("f299", f->Folder()->Items(299)->FileNameUTF8());
}

TEST(CloudOffline, IdleSubtreesGoOfflineAndComeBackUnchangedOnLookup) {
  TTreeDrive d;
  d.Session.FBaseFolderId = "";
  d.UseFileIDs = true;
  std::vector<TCustomCloudItem*> folders;
  for (int i = 0; i < 6; ++i)
    folders.push_back(FillFolder(d, d.Root(), "d" + std::to_string(i), 10000));
  TCustomCloudItem* nested = FillFolder(d, folders[1]->Folder(), "inner", 3);
  const std::string before = DumpTree(d.Root());
  d.FolderList = new TQVThreadSafeBTreeAnsiStringList();
  d.FolderList->SetOwnsObjects(true);
  d.AddFoldersFromTreeToFolderList(d.Root(), "");
  ASSERT_EQ(nested, FindInFolderList(&d, "inner")->GetTreeItem());

  const int64_t now = TickCount64Offset();
  for (int i = 0; i < 5; ++i)
    Age(folders[size_t(i)]->Folder(), now - 60000);
  ASSERT_TRUE(WantToSaveMemory(&d));
  SaveMemory(&d, false);
  int offline = 0;
  for (TCustomCloudItem* f : folders)
    offline += f->Folder()->isOffline() ? 1 : 0;
  EXPECT_EQ(5, offline);
  EXPECT_FALSE(folders[5]->Folder()->isOffline());
  EXPECT_FALSE(WantToSaveMemory(&d));

  // A path into an offline subtree finds the item; the subtree is back.
  TCustomCloudItems* c = d.Root();
  TCustomCloudItem* hit = FindItemInCollection(&d, c, "", u"d3/f9999", u"", ciFile, true, false,
                                               false, "", true, false);
  ASSERT_NE(nullptr, hit);
  EXPECT_EQ("d3/9999", hit->FileIDUTF8());
  EXPECT_FALSE(folders[3]->Folder()->isOffline());
  // The folder list's entry of a folder inside an offline subtree brings
  // it back and names the new item object.
  TCustomCloudItem* back = FindInFolderList(&d, "inner")->GetTreeItem();
  ASSERT_NE(nullptr, back);
  EXPECT_EQ(u"/d1/inner", back->FullPathWithBaseFolder());
  EXPECT_FALSE(folders[1]->Folder()->isOffline());
  EXPECT_EQ(before, DumpTree(d.Root()));
  EXPECT_EQ(0, d.FTotalOfflineCount);
  d.FreeFolderList();
}

TEST(CloudOffline, AnInnerSubtreeOutlivesTheOuterOneComingBack) {
  TTreeDrive d;
  TCustomCloudItem* outer = FillFolder(d, d.Root(), "outer", 4);
  TCustomCloudItem* inner = FillFolder(d, outer->Folder(), "inner", 5);
  const std::string before = DumpTree(d.Root());
  ASSERT_TRUE(inner->Folder()->TakeSubtreeOffline());
  TOfflineDescriptor* innerDesc = inner->Folder()->OfflineDescriptor();
  ASSERT_TRUE(outer->Folder()->TakeSubtreeOffline());
  EXPECT_EQ(outer->Folder()->OfflineDescriptor(), innerDesc->FParentOfflineDescriptor);
  // The outer one comes back alone (its descriptor goes); the inner one
  // stays offline, no longer linked to a freed parent.
  EXPECT_EQ(5, outer->Folder()->Count());
  EXPECT_EQ(1, d.FOfflineDescriptors->Count());
  TCustomCloudItem* innerAgain = d.ByID("inner");
  ASSERT_NE(nullptr, innerAgain);
  ASSERT_TRUE(innerAgain->Folder()->isOffline());
  EXPECT_EQ(nullptr, innerAgain->Folder()->OfflineDescriptor()->FParentOfflineDescriptor);
  TCustomCloudItem* deep = d.ByID("inner/4");
  ASSERT_NE(nullptr, deep);
  EXPECT_EQ(u"/outer/inner/f4", deep->FullPathWithBaseFolder());
  EXPECT_EQ(before, DumpTree(d.Root()));
  EXPECT_EQ(0, d.FOfflineDescriptors->Count());
}
