// The item stream and offline subtrees: the record format, subtrees taken
// offline and back with identical content, nested offline subtrees, the
// memory-saving policy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <sstream>

#include "CloudItemsTestDrive.h"
#include "QVNiftyClasses.h"

using cloud_tree_test::TTreeDrive;

namespace {

// Everything the item stream keeps of a subtree, as one text.
std::string Dump(TCustomCloudItems* C) {
  std::ostringstream o;
  o << "[" << int(C->RawFlags()) << "|" << UTF8Encode(C->FolderListingErrorMsg());
  const int32_t n = C->Count();
  for (int32_t i = 0; i < n; ++i) {
    TCustomCloudItem* it = C->Items(i);
    o << "{" << it->FileNameUTF8() << "|" << it->FileIDUTF8() << "|" << it->Size() << "|"
      << it->ModifiedDate() << "|" << it->CreationDate() << "|" << it->Flags() << "|"
      << it->md5Checksum() << "|"
      << (it->AdditionalIDs() ? UTF8Encode(it->AdditionalIDs()->CommaText()) : "-");
    if (it->Folder()) o << Dump(it->Folder());
    o << "}";
  }
  o << "]";
  return o.str();
}

// A folder "name" with Files files (IDs name/0 ...) and, when given, a
// subfolder with SubFiles files.
TCustomCloudItem* Fill(TTreeDrive& D, TCustomCloudItems* Parent, const std::string& Name, int Files,
                       int SubFiles = 0) {
  TCustomCloudItem* f = D.AddFolder(Parent, Name, Name);
  for (int i = 0; i < Files; ++i) {
    TCustomCloudItem* it = D.AddFile(f->Folder(), Name + "-file" + std::to_string(i),
                                     Name + "/" + std::to_string(i), 1000 + i);
    it->SetModifiedDate(45000.5 + i);
    it->SetCreationDate(44000.25);
    if (i % 3 == 0) it->Setmd5Checksum("d41d8cd98f00b204e9800998ecf8427e");
  }
  if (SubFiles) Fill(D, f->Folder(), Name + "-sub", SubFiles);
  return f;
}

void AgeSubtree(TCustomCloudItems* C, int64_t Tick) {
  C->SetLastUsageTick(Tick);
  for (TCustomCloudItem* it : C->List())
    if (it->Folder()) AgeSubtree(it->Folder(), Tick);
}

} // namespace

// The first item record layout: still read, never written any more.
const std::string kOldLayout =
    std::string("\x04\x03\x02\x01", 4) + std::string("\x01\0\0\0", 4) + std::string(4, '\0') +
    std::string(1, '\0') + std::string(8, '\0') + std::string(4, '\0') + "TC2!" +
    std::string(4, '\0') + std::string("\x01\0\0\0", 4) + "a" + std::string("\x01\0\0\0", 4) + "1" +
    std::string("\x05\0\0\0\0\0\0\0", 8) + std::string("\0\0\0\0\0\0\xF8\x3F", 8) +
    std::string(8, '\0') + std::string(4, '\0') + std::string("\x20\0\0\0", 4) +
    std::string("\x01\x02\x03\x04", 4);

// A stream that is not a memory stream: the record-by-record reader.
class TPlainStream : public TStream {
public:
  explicit TPlainStream(std::string B) : FB(std::move(B)) {}
  int32_t Read(void* Buffer, int32_t Count) override {
    const int32_t n = std::min<int32_t>(Count, int32_t(FB.size() - FPos));
    std::memcpy(Buffer, FB.data() + FPos, size_t(n));
    FPos += size_t(n);
    return n;
  }
  int32_t Write(const void*, int32_t) override { return 0; }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
    const int64_t base = Origin == soBeginning ? 0
                         : Origin == soCurrent ? int64_t(FPos)
                                               : int64_t(FB.size());
    FPos = size_t(std::clamp<int64_t>(base + Offset, 0, int64_t(FB.size())));
    return int64_t(FPos);
  }

private:
  std::string FB;
  size_t FPos = 0;
};

// Reads Bytes into a fresh tree, through a memory stream (the one-pass
// reader) or through a plain stream.
std::string ReadBack(const std::string& Bytes, bool Memory) {
  TTreeDrive f;
  if (Memory) {
    TMemoryStream b;
    b.Write(Bytes.data(), int32_t(Bytes.size()));
    b.Seek(0, soBeginning);
    f.Root()->ReadFromStream(&b);
  } else {
    TPlainStream b(Bytes);
    f.Root()->ReadFromStream(&b);
  }
  return Dump(f.Root());
}

TEST(CloudItemStream, RecordLayoutIsPinned) {
  TTreeDrive d;
  TCustomCloudItem* it = d.AddFile(d.Root(), "a", "1", 5);
  it->SetModifiedDate(1.5);
  TMemoryStream s;
  d.Root()->WriteToStream(&s, true);
  // The compact record: tag "TC3!", a form byte (here: both times in whole
  // milliseconds), the packed text block (checksum kind, LEB128 lengths of
  // name and ID, the bytes), LEB128 zig-zag size, modified time less the
  // creation time, creation time, additional IDs and flags.
  const std::string expect = std::string("\x04\x03\x02\x01", 4) + std::string("\x01\0\0\0", 4) +
                             std::string(4, '\0') + std::string(1, '\0') + std::string(8, '\0') +
                             std::string(4, '\0') + "TC3!" + std::string("\x06", 1) +
                             std::string("\x05\x00\x01\x01", 4) + "a1" + std::string("\x0A", 1) +
                             std::string("\x80\xA8\xCC\x7B", 4) + std::string("\x00", 1) +
                             std::string("\x00\x20", 2) + std::string("\x01\x02\x03\x04", 4);
  EXPECT_EQ(expect, std::string(static_cast<const char*>(s.Memory()), size_t(s.GetSize())));

  // A checksum of 32 hex digits is kept in 16 bytes after its kind.
  TTreeDrive m;
  m.AddFile(m.Root(), "b", "2", 1)->Setmd5Checksum("d41d8cd98f00b204e9800998ecf8427e");
  TMemoryStream ms;
  m.Root()->WriteToStream(&ms, true);
  EXPECT_EQ(std::string("\x15\x01\x01\x01", 4) + "b2" +
                std::string("\xd4\x1d\x8c\xd9\x8f\x00\xb2\x04\xe9\x80\x09\x98\xec\xf8\x42\x7e", 16),
            std::string(static_cast<const char*>(ms.Memory()) + 30, 22));

  // An ID of the 64 usual characters is kept in 6 bits a character; a time
  // that is no whole number of milliseconds stays a double.
  TTreeDrive p;
  TCustomCloudItem* q = p.AddFile(p.Root(), "c", "AbC-_9xyZ", 7);
  q->SetModifiedDate(1.0 / 7.0);
  q->SetCreationDate(45000.25);
  TMemoryStream ps;
  p.Root()->WriteToStream(&ps, true);
  const std::string packed =
      std::string(static_cast<const char*>(ps.Memory()), size_t(ps.GetSize()));
  EXPECT_EQ(std::string("TC3!\x05\x0B\x00\x01\x09"
                        "c\x2a\x53\x3e\xfc\x9e\xfc\x8c\x0E\x92\x24\x49\x92\x24\x49\xc2\x3f"
                        "\x80\xdc\xab\x82\xa8\xe2\x01\x00\x20"
                        "\x01\x02\x03\x04",
                        39),
            packed.substr(25));
  for (bool memory : {true, false})
    EXPECT_EQ(Dump(p.Root()), ReadBack(packed, memory)) << memory;

  // A folder with a collection is tagged so, and its collection follows.
  TTreeDrive e;
  e.AddFolder(e.Root(), "f", "2");
  TMemoryStream t;
  e.Root()->WriteToStream(&t, true);
  EXPECT_EQ(std::string("\x45\x33\x22\x11", 4),
            std::string(static_cast<const char*>(t.Memory()) + 25, 4));

  // Both layouts read back to the same item, through either reader.
  const std::string want = Dump(d.Root());
  for (bool memory : {true, false}) {
    EXPECT_EQ(want, ReadBack(kOldLayout, memory)) << memory;
    EXPECT_EQ(want, ReadBack(expect, memory)) << memory;
  }

  // Damaged records of either layout are refused with the record's own
  // message.
  for (const std::string* layout : {&kOldLayout, &expect})
    for (size_t at : {size_t(0), size_t(25), layout->size() - 1}) {
      std::string bad = *layout;
      bad[at] ^= 0x5A;
      TMemoryStream b;
      b.Write(bad.data(), int32_t(bad.size()));
      b.Seek(0, soBeginning);
      TTreeDrive f;
      EXPECT_THROW(f.Root()->ReadFromStream(&b), Exception) << at;
    }
  // A text block whose lengths do not add up is refused.
  std::string bad = expect;
  bad[31] = '\x02'; // the name's length, the block's size unchanged
  EXPECT_THROW(ReadBack(bad, true), Exception);
  EXPECT_THROW(ReadBack(bad, false), Exception);
}

std::string FromHex(const std::string& Hex) {
  std::string r;
  for (size_t i = 0; i + 1 < Hex.size(); i += 2)
    r.push_back(char(std::stoi(Hex.substr(i, 2), nullptr, 16)));
  return r;
}

// The column form of a collection (offline subtrees): the header of the
// collection record under its own tag, then twelve columns, each a LEB128
// length and its bytes: the form bytes (folder 1, ID in 6 bits 2, modified
// and created in milliseconds 4 and 8, other IDs 64, the checksum's kind in
// bits 4-5); names and IDs as the change from the item before (LEB128
// lengths of the shared start, the shared end and the new bytes, then the
// new bytes); the checksums; sizes, creation times (the change from the
// item before) and modified times (less the creation time) as numbers: the
// common divisor, 0 for LEB128 zig-zag values or 1 + the width of fixed
// ones, the quotients; times that are no whole milliseconds as doubles;
// the other IDs; the flags as numbers. The child collections follow in
// their folders' order, then the trailer.
TEST(CloudItemStream, ColumnLayoutIsPinned) {
  TTreeDrive d;
  TCustomCloudItem* a = d.AddFile(d.Root(), "IMG_001.jpg", "AbC-_9", 5);
  a->SetModifiedDate(1.5);
  a->Setmd5Checksum("d41d8cd98f00b204e9800998ecf8427e");
  TCustomCloudItem* b = d.AddFile(d.Root(), "IMG_002.jpg", "AbC-_8", 300);
  b->SetModifiedDate(1.0 / 7.0);
  b->SetCreationDate(45000.25);
  b->Setmd5Checksum("xyz");
  b->MakeAdditionalIDs();
  b->AdditionalIDs()->Add(u"m2");
  TCustomCloudItem* sub = d.AddFolder(d.Root(), "sub", "12.34");
  d.AddFile(sub->Folder(), "a", "1");
  TMemoryStream s;
  d.Root()->WriteColumnsToStream(&s, true);
  const std::string expect =
      FromHex("05030201030000000000000000000000000000000000000000031e7a0d090000"
              "0b0604010000030f494d475f3030312e6a706732737562090000060500010000"
              "050b2a533efc902031322e333414d41d8cd98f00b204e9800998ecf8427e0378"
              "797a0505000278000a80ee9581947100000201078094e63d0002000892244992"
              "2449c23f03026d32052000020204050302010100000000000000000000000000"
              "00000000000000010e0300000101610300000101040002010102010102010100"
              "00032000020102030401020304");
  const std::string written(static_cast<const char*>(s.Memory()), size_t(s.GetSize()));
  EXPECT_EQ(expect, written);

  // It reads back to the same tree through either reader.
  const std::string want = Dump(d.Root());
  for (bool memory : {true, false})
    EXPECT_EQ(want, ReadBack(expect, memory)) << memory;

  // Cut short anywhere, it is refused (every read is bounded).
  for (size_t cut = 0; cut < expect.size(); ++cut)
    EXPECT_THROW(ReadBack(expect.substr(0, cut), true), Exception) << cut;
  // A column with a byte left over, another tag, a damaged trailer, a form
  // byte of no known bits: refused.
  std::string extra = expect;
  extra[25] = '\x04';
  extra.insert(29, 1, '\0');
  std::string tag = expect, trailer = expect, form = expect;
  tag[0] = '\x06';
  trailer.back() ^= 0x5A;
  form[27] = char(0x80 | 0x0D);
  for (const auto& [what, bad] : {std::pair<const char*, const std::string*>{"extra", &extra},
                                  {"tag", &tag},
                                  {"trailer", &trailer},
                                  {"form", &form}})
    for (bool memory : {true, false})
      EXPECT_THROW(ReadBack(*bad, memory), Exception) << what << memory;
}

TEST(CloudItemStream, SubtreeTakenOfflineComesBackIdentical) {
  TTreeDrive d;
  TCustomCloudItem* top = Fill(d, d.Root(), "top", 20, 7);
  TCustomCloudItems* c = top->Folder();
  // A folder whose collection is empty, one without a collection, other IDs,
  // a listing error, names that are not UTF-8.
  d.AddFolder(c, "empty", "empty");
  TCustomCloudItem* bare = d.AddItem(c, "bare", "bare", ciFolder);
  delete bare->ExtractFolder();
  TCustomCloudItem* multi = d.AddFile(c, "multi\xFF", "m1");
  multi->MakeAdditionalIDs();
  multi->AdditionalIDs()->Add(u"m2");
  multi->AdditionalIDs()->Add(u"m 3");
  AddToIndex(&d, multi);
  ChangeObjectInIndex(&d, "m2", multi, false);
  c->SetFolderRead(true);
  c->SetFolderListingErrorMsg(u"Error 500");
  const std::string before = Dump(c);
  const int32_t inMemory = d.FTotalItemCountWithinBaseFolder;
  const int32_t held = 20 + 1 + 7 + 3;

  ASSERT_TRUE(c->TakeSubtreeOffline());
  EXPECT_FALSE(c->TakeSubtreeOffline());
  EXPECT_TRUE(c->isOffline());
  EXPECT_EQ(inMemory - held, d.FTotalItemCountWithinBaseFolder);
  EXPECT_EQ(held, d.FTotalOfflineCount);
  EXPECT_EQ(1, d.FOfflineDescriptors->Count());

  // An ID lookup brings the subtree back and finds the new item objects.
  TCustomCloudItem* found = d.ByID("top-sub/3");
  ASSERT_NE(nullptr, found);
  EXPECT_EQ("top-sub-file3", found->FileNameUTF8());
  EXPECT_FALSE(c->isOffline());
  EXPECT_EQ(before, Dump(c));
  EXPECT_EQ(inMemory, d.FTotalItemCountWithinBaseFolder);
  EXPECT_EQ(0, d.FTotalOfflineCount);
  EXPECT_EQ(0, d.FOfflineDescriptors->Count());
  EXPECT_EQ(c->Items(c->IndexOf(u"top-file4")), d.ByID("top/4"));
  // Every ID of an item comes back, its other IDs too.
  TCustomCloudItem* m = d.ByID("m1");
  ASSERT_NE(nullptr, m);
  EXPECT_EQ(m, d.ByID("m2"));

  // An access to the collection itself brings it back as well.
  ASSERT_TRUE(c->TakeSubtreeOffline());
  EXPECT_EQ(int32_t(20 + 1 + 3), c->Count());
  EXPECT_EQ(before, Dump(c));
  EXPECT_EQ(2, d.FPutOnlineInvocations);
}

TEST(CloudItemStream, NestedOfflineSubtreesComeBackInTwoSteps) {
  TTreeDrive d;
  TCustomCloudItem* outer = Fill(d, d.Root(), "outer", 5);
  TCustomCloudItem* inner = Fill(d, outer->Folder(), "inner", 6, 2);
  Fill(d, d.Root(), "beside", 3);
  const std::string whole = Dump(d.Root());
  const int32_t inMemory = d.FTotalItemCountWithinBaseFolder;

  ASSERT_TRUE(inner->Folder()->TakeSubtreeOffline());
  ASSERT_TRUE(outer->Folder()->TakeSubtreeOffline());
  EXPECT_EQ(2, d.FOfflineDescriptors->Count());
  EXPECT_EQ(5 + 1 + 6 + 1 + 2, d.FTotalOfflineCount);

  // The inner item: the outer subtree first, then the inner one.
  TCustomCloudItem* deep = d.ByID("inner-sub/1");
  ASSERT_NE(nullptr, deep);
  EXPECT_EQ(u"/outer/inner/inner-sub/inner-sub-file1", deep->FullPathWithBaseFolder());
  EXPECT_EQ(whole, Dump(d.Root()));
  EXPECT_EQ(0, d.FTotalOfflineCount);
  EXPECT_EQ(inMemory, d.FTotalItemCountWithinBaseFolder);
  EXPECT_EQ(0, d.FOfflineDescriptors->Count());

  // The items are new objects; clearing a drive with offline subtrees
  // leaves nothing behind.
  inner = d.ByID("inner");
  ASSERT_NE(nullptr, inner);
  ASSERT_TRUE(inner->Folder()->TakeSubtreeOffline());
  d.ClearDrive(false);
  EXPECT_EQ(0, d.FOfflineDescriptors->Count());
  EXPECT_EQ(nullptr, d.ByID("inner/1"));
}

TEST(CloudItemStream, MemorySavingTakesTheIdleLargeSubtreesUpToTheGoal) {
  TTreeDrive d;
  std::vector<TCustomCloudItem*> folders;
  for (int i = 0; i < 6; ++i)
    folders.push_back(Fill(d, d.Root(), "d" + std::to_string(i), 10000));
  const int32_t total = d.FTotalItemCountWithinBaseFolder;
  ASSERT_EQ(60006, total);
  // Nothing is idle yet: nothing goes. Filling takes seconds on a busy
  // machine under a sanitizer, so the subtrees are marked used now.
  const int64_t filled = TickCount64Offset();
  for (TCustomCloudItem* f : folders)
    AgeSubtree(f->Folder(), filled);
  EXPECT_TRUE(WantToSaveMemory(&d));
  SaveMemory(&d, false);
  EXPECT_EQ(0, d.FTotalOfflineCount);

  // d0..d4 idle for 10 to 50 seconds, d5 in use. A worker at work stops it.
  const int64_t now = TickCount64Offset();
  for (int i = 0; i < 5; ++i)
    AgeSubtree(folders[size_t(i)]->Folder(), now - 10000 * (i + 1));
  d.ActiveWorkers = 1;
  SaveMemory(&d, false);
  EXPECT_EQ(0, d.FTotalOfflineCount);
  d.ActiveWorkers = 0;
  SaveMemory(&d, false);
  // The goal is 4/5 of all items: 48,004; five subtrees of 10,001 meet it.
  for (int i = 0; i < 5; ++i)
    EXPECT_TRUE(folders[size_t(i)]->Folder()->isOffline()) << i;
  EXPECT_FALSE(folders[5]->Folder()->isOffline());
  EXPECT_EQ(50000, d.FTotalOfflineCount);
  EXPECT_EQ(total - 50000, d.FTotalItemCountWithinBaseFolder);
  EXPECT_FALSE(WantToSaveMemory(&d));

  // One subtree comes back on access; the rest stays offline.
  EXPECT_EQ(10000, folders[2]->Folder()->Count());
  EXPECT_EQ("d2-file9999", folders[2]->Folder()->Items(9999)->FileNameUTF8());
  EXPECT_EQ(40000, d.FTotalOfflineCount);
  EXPECT_TRUE(folders[3]->Folder()->isOffline());
}
