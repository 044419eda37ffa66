// The compact listing between the listing and the pairing: every item comes
// back with the same fields and the same name, in the same order, and the
// blocks the pairing has passed are freed.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Classes.h"
#include "SyncFileStuff.h"
#include "SyncPackedDirList.h"
#include "SysUtils.h"

namespace {

PDirType PlainItem(const UnicodeString& Name, int64_t Size) {
  PDirType d = NewDirItem();
  d->Name = Name;
  d->Size = Size;
  d->Time = 132223104000000000 + Size;
  d->CreationTime = 132223104000000000 - Size;
  d->LastAccessTime = 132223104000000007;
  d->Attr = 0x20 | uint32_t(Size & 1);
  d->Flags = 0x8000;
  d->ItemFlags = 0x400000000ULL | uint64_t(Size);
  d->ReparseTag = uint32_t(Size * 3);
  d->LinkCount = 1;
  return d;
}

// Every field a reader can see.
std::string Fields(const DirType& D) {
  std::string s = Native(D.Name) + "|" + D.NameUTF8.str() + "|" + Native(D.ListedName.str()) + "|" +
                  Native(D.SplitBaseName.str()) + "|";
  for (int64_t v : {int64_t(D.Time),
                    int64_t(D.CreationTime),
                    int64_t(D.LastAccessTime),
                    D.Size,
                    int64_t(D.ItemFlags),
                    int64_t(D.Attr),
                    int64_t(D.Flags),
                    int64_t(D.SeqNum),
                    int64_t(D.SeqID),
                    int64_t(D.DependsOn),
                    int64_t(D.ReparseTag),
                    int64_t(D.LinkCount),
                    int64_t(D.ZipVolume),
                    int64_t(D.LastZipVolume),
                    int64_t(D.PartNumber),
                    int64_t(D.CPKind),
                    int64_t(D.IsSymLink),
                    int64_t(D.ListedTime()),
                    D.ListedSize(),
                    D.SplitTotalSize(),
                    D.EncodedSize(),
                    int64_t(D.FileIndex()),
                    int64_t(D.FileDevice())})
    s += std::to_string(v) + ",";
  s += D.Alternates ? "alt," : "-,";
  s += D.SecurityData ? "sec," : "-,";
  s += std::to_string(D.MD5.size());
  // The name's code units, so that a changed surrogate or form shows.
  for (char16_t c : D.Name)
    s += "." + std::to_string(int(c));
  return s;
}

} // namespace

TEST(PackedDirList, EveryItemComesBackWithItsFieldsAndExactName) {
  std::vector<std::function<void(DirType&)>> rare = {
      [](DirType& D) { D.NameUTF8 = AnsiString("raw\xff"); },
      [](DirType& D) { D.ListedName = u"listed.txt"; },
      [](DirType& D) { D.SplitBaseName = u"base"; },
      [](DirType& D) { D.Alternates = std::make_unique<TAlternateFileNames>(); },
      [](DirType& D) { D.MD5 = TMD5(16, '\x01'); },
      [](DirType& D) { D.SeqNum = 2; },
      [](DirType& D) { D.SeqID = 3; },
      [](DirType& D) { D.DependsOn = -1; },
      [](DirType& D) { D.ZipVolume = 1; },
      [](DirType& D) { D.LastZipVolume = 4; },
      [](DirType& D) { D.PartNumber = 5; },
      [](DirType& D) { D.CPKind = -2; },
      [](DirType& D) { D.IsSymLink = 1; },
      [](DirType& D) { D.SetListedTime(99); },
      [](DirType& D) { D.SetListedSize(7); },
      [](DirType& D) { D.SetSplitTotalSize(8); },
      [](DirType& D) { D.SetEncodedSize(9); },
      [](DirType& D) { D.SetFileIdentity(12345, 66); },
      [](DirType& D) { D.Name = UnicodeString(1025, u'x'); },
  };
  // Names that differ only in case or normal form, names not UTF-8 (lone
  // surrogates for their bytes), wide and empty names.
  const std::vector<UnicodeString> names = {u"Datei 1.txt",
                                            u"datei 1.txt",
                                            u"caf\u00e9",
                                            u"cafe\u0301",
                                            UnicodeString(u"bad") + char16_t(0xDC80 + 0xFF),
                                            u"\U0001F600 smile",
                                            u"",
                                            UnicodeString(1024, u'y'),
                                            u"\x01marked~1.txt",
                                            u"\x7f last ASCII",
                                            u"\x80 first beyond"};
  TList* files = new TList();
  std::vector<std::string> want;
  std::vector<const DirType*> keptAsIs;
  for (size_t i = 0; i < names.size(); ++i) {
    PDirType d = PlainItem(names[i], int64_t(i) * 1000003);
    files->Add(d);
    want.push_back(Fields(*d));
    keptAsIs.push_back(nullptr);
  }
  for (size_t i = 0; i < rare.size(); ++i) {
    PDirType d = PlainItem(u"rare " + IntToStr(int32_t(i)), int64_t(i));
    rare[i](*d);
    ASSERT_FALSE(PackedItems::Packable(*d)) << "rare field " << i;
    files->Add(d);
    want.push_back(Fields(*d));
    keptAsIs.push_back(d);
  }
  // Fields at the ends of their ranges, 0 and times far from each other
  // either way: a record keeps each exactly.
  const int64_t Lo = INT64_MIN, Hi = INT64_MAX;
  const std::vector<std::vector<int64_t>> extremes = {
      // write, creation, access, size
      {0, 0, 0, 0},
      {Hi, Lo, Hi, Hi},
      {Lo, Hi, 0, Lo},
      {-1, 1, -1, -1},
      {132223104000000000, 0, 133223104000000000, 1},
      {132223104000000000, 132223104000000001, 132223104000000000 - 1, 1LL << 40},
  };
  for (size_t i = 0; i < extremes.size(); ++i) {
    PDirType d =
        PlainItem(i % 2 ? u"wide \u00e9 " + IntToStr(int32_t(i)) : u"x" + IntToStr(int32_t(i)), 0);
    d->Time = extremes[i][0];
    d->CreationTime = extremes[i][1];
    d->LastAccessTime = extremes[i][2];
    d->Size = extremes[i][3];
    d->ItemFlags = i == 1 ? ~0ULL : i == 2 ? 0 : 1ULL << 63;
    d->Attr = i == 1 ? ~0U : i == 2 ? 0 : 0x10;
    d->Flags = i == 1 ? ~0U : 0;
    d->ReparseTag = i == 1 ? ~0U : i == 3 ? 0xA000000C : 0;
    d->LinkCount = i == 1 ? 0xFFFF : i == 2 ? 0 : 2;
    ASSERT_TRUE(PackedItems::Packable(*d)) << "extreme " << i;
    files->Add(d);
    want.push_back(Fields(*d));
    keptAsIs.push_back(nullptr);
  }
  files->Add(nullptr);
  TPackedDirList list;
  list.TakeFrom(files);
  EXPECT_EQ(files, nullptr);
  ASSERT_EQ(list.Count(), int32_t(want.size()) + 1);
  EXPECT_EQ(list.PackedCount(), int32_t(names.size() + extremes.size()));
  for (int32_t i = 0; i < int32_t(want.size()); ++i) {
    const DirType* d = list.Item(i);
    ASSERT_NE(d, nullptr) << i;
    EXPECT_EQ(Fields(*d), want[size_t(i)]) << i;
    if (keptAsIs[size_t(i)]) {
      EXPECT_EQ(d, keptAsIs[size_t(i)]) << "an item not packed stays itself";
    }
    // Asked again, the same item.
    EXPECT_EQ(list.Item(i), d);
  }
  EXPECT_EQ(list.Item(int32_t(want.size())), nullptr);
  EXPECT_EQ(list.PackedCount(), 0);
}

// A folder of many entries: a plain item costs less than a third of its
// DirType with its name (176 + 48 bytes on the heap and a slot), the records
// go as the pairing passes them, and items made again from released ones
// carry nothing of them.
TEST(PackedDirList, AFolderOfManyItemsIsHeldCompactlyAndFreedAsPassed) {
  constexpr int32_t N = 20000;
  TList* files = new TList();
  for (int32_t i = 0; i < N; ++i)
    files->Add(PlainItem(u"Datei " + IntToStr(i) + u".txt", i));
  TPackedDirList list;
  list.TakeFrom(files);
  ASSERT_EQ(list.PackedCount(), N);
  const double perItem = double(list.HeldBytes()) / N;
  // 72 bytes as allocated (its record of 33 bytes and a name of 15 in a
  // block of 64, and a slot), more where the allocator hands out a larger
  // free block whole.
  EXPECT_LT(perItem, 80.0) << perItem;
  size_t half = 0;
  for (int32_t i = 0; i < N; ++i) {
    DirType* d = list.Item(i);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->Name, u"Datei " + IntToStr(i) + u".txt");
    ASSERT_EQ(d->Size, i);
    ASSERT_EQ(d->ListedName.str(), u"");
    // What a reader may change on an item is gone from the next one made
    // from its memory.
    d->ListedName = u"changed";
    d->SetListedSize(5);
    d->Alternates = std::make_unique<TAlternateFileNames>();
    list.ReleaseBelow(i - 1);
    if (i == N / 2) half = list.HeldBytes();
  }
  EXPECT_LT(half, size_t(perItem * N * 0.6));
  EXPECT_EQ(list.Item(0), nullptr) << "released";
  list.ReleaseBelow(N);
  EXPECT_LT(list.HeldBytes(), size_t(N) * sizeof(void*) + 1);
}

// The records of a listing lie packed in blocks, not in an allocation each:
// a plain item costs its record (48 bytes here) and no allocator's block of
// 64. A block goes back to the system with its last record, also when the
// listing's thread that filled it has ended and another frees the records.
TEST(PackedDirList, RecordsLiePackedAndTheirBlocksGoWithTheLastRecord) {
  constexpr int32_t N = 20000;
  const size_t before = PackedItems::MappedBytes();
  TPackedDirList list;
  std::thread([&] {
    TList* files = new TList();
    for (int32_t i = 0; i < N; ++i)
      files->Add(PlainItem(u"Datei " + IntToStr(i) + u".txt", i));
    list.TakeFrom(files);
  }).join();
  ASSERT_EQ(list.PackedCount(), N);
  const double perRecord = double(PackedItems::MappedBytes() - before) / N;
  EXPECT_LT(perRecord, 50.0) << perRecord;
  EXPECT_GT(perRecord, 40.0) << perRecord;
  for (int32_t i = 0; i < N; i += 997) {
    const DirType* d = list.Item(i);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->Name, u"Datei " + IntToStr(i) + u".txt");
    EXPECT_EQ(d->Size, i);
  }
  // The records of the higher numbers are longer: half of them fill less
  // than half of the blocks.
  list.ReleaseBelow(N / 2);
  EXPECT_LT(PackedItems::MappedBytes() - before, size_t(perRecord * N * 0.65));
  list.ReleaseBelow(N);
  EXPECT_EQ(PackedItems::MappedBytes(), before);
}
