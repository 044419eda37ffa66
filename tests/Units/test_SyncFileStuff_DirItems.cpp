// Directory items, split-part names and chains, and alternate names.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "Basics.h"
#include "QVGlobal.h"
#include "QVNiftyClasses.h"
#include "SyncFileStuff.h"
#include "SyncProfileSettingsDefaults.h"
#include "TestSupport.h"
#include "TextFiles.h"
#include "UnitsTestSupport.h"

namespace {

constexpr TFileTime T2020 = 132223104000000000; // 2020-01-01 00:00 UTC

// Returns a fresh item that carries just a time, a zip volume and a part number, the values the
// list and chain tests vary. Everything else keeps its NewDirItem default, for example the size of
// 1000 and the listed size of -1. A Time of 0 makes an item without a time.
PDirType Item(TFileTime Time, uint16_t ZipVolume = 0, uint16_t Part = 0) {
  PDirType d = NewDirItem();
  d->Time = Time;
  d->ZipVolume = ZipVolume;
  d->PartNumber = Part;
  return d;
}

// Builds one part of the chain named Chain. ListedSize is what the chain resolver adds up, and
// Number is what it checks for gaps. No expected total is set here, so a part that has to stand
// for a whole chain needs SetSplitTotalSize afterwards.
PDirType Part(const char16_t* Chain, uint16_t Number, int64_t ListedSize) {
  PDirType d = Item(T2020, 0, Number);
  d->SplitBaseName = Chain;
  d->SetListedSize(ListedSize);
  d->Flags = dfSplitPart;
  return d;
}

} // namespace

// ---------------------------------------------------------------------------
// Directory item

TEST(DirItem, NewClearCopy) {
  // The defaults are 1000 and -1 rather than 0, so a later check for 0 proves that a value was
  // written and not just left alone.
  DirType d;
  EXPECT_EQ(d.Size, 1000);
  EXPECT_EQ(d.ListedSize(), -1);
  EXPECT_EQ(d.DependsOn, 0);
  EXPECT_FALSE(FileTimeHasTime(d.Time));

  d.Name = u"n";
  d.MD5 = TMD5(16, 1);
  d.Time = d.CreationTime = d.LastAccessTime = T2020;
  d.SetListedTime(T2020);
  d.Size = 5;
  d.SetListedSize(6);
  d.Flags = 0x8;
  d.ItemFlags = 0x200;
  d.DependsOn = -1;
  d.LinkCount = 2;
  d.Alternates = std::make_unique<TAlternateFileNames>();
  d.SecurityData = std::make_unique<TTransportableSecurityRecWithData>();
  // Clearing prepares an item for reuse. Name, MD5, the times and the link count survive, while
  // sizes, listed time, flags, dependency, alternates and security data go back to their defaults.
  ClearDirItem(d);
  EXPECT_EQ(d.Size, 1000);
  EXPECT_EQ(d.ListedSize(), -1);
  EXPECT_EQ(d.Name, u"n");
  EXPECT_EQ(d.MD5.size(), 16u);
  EXPECT_EQ(d.Time, T2020);
  EXPECT_EQ(d.CreationTime, T2020);
  EXPECT_EQ(d.ListedTime(), 0);
  EXPECT_EQ(d.LinkCount, 2u);
  // The OR is 0 only if all three fields are 0. DependsOn goes through uint32_t first, so a
  // leftover -1 would show up as 0xFFFFFFFF.
  EXPECT_EQ(d.Flags | d.ItemFlags | uint64_t(uint32_t(d.DependsOn)), 0u);
  EXPECT_FALSE(d.Alternates || d.SecurityData);

  DirType src, dst;
  src.Name = u"s";
  src.Size = 42;
  src.LastAccessTime = 1;
  src.LinkCount = 3;
  src.SetFileIdentity(4, 5);
  src.SecurityData = std::make_unique<TTransportableSecurityRecWithData>();
  src.SecurityData->Data = {1, 2, 3};
  src.Alternates = std::make_unique<TAlternateFileNames>();
  // The destination gets values that differ from the source, which shows that last access time,
  // link count and file identity are not overwritten by the copy.
  dst.LastAccessTime = 10;
  dst.LinkCount = 30;
  dst.SetFileIdentity(40, 50);
  // The copy changes its source: security data is moved out, so a second copy from src would
  // deliver none. Alternates are not carried over.
  CopyDirItem(dst, src);
  EXPECT_EQ(dst.Name, u"s");
  EXPECT_EQ(dst.Size, 42);
  EXPECT_EQ(dst.LastAccessTime, 10);
  EXPECT_EQ(dst.LinkCount, 30u);
  EXPECT_EQ(dst.FileIndex(), 40u);
  EXPECT_EQ(dst.FileDevice(), 50u);
  EXPECT_FALSE(dst.Alternates);
  // Must be an ASSERT, because the next check dereferences the pointer.
  ASSERT_TRUE(dst.SecurityData);
  EXPECT_EQ(dst.SecurityData->Data.size(), 3u);
  EXPECT_FALSE(src.SecurityData); // moved

  // A source without security leaves the destination without.
  DirType empty;
  CopyDirItem(dst, empty);
  EXPECT_FALSE(dst.SecurityData);
}

// The decoded sizes and time and the file identity live outside the item
// until one is set: every way in and out must read as the plain fields did.
TEST(DirItem, DecodedFactsAndFileIdentity) {
  struct Facts {
    TFileTime ListedTime;
    int64_t ListedSize, SplitTotal, Encoded;
  };
  // Reads all four facts through the getters, so one Expect call shows a value that was lost or
  // mixed up with its neighbour.
  const auto Of = [](const DirType& D) {
    return Facts{D.ListedTime(), D.ListedSize(), D.SplitTotalSize(), D.EncodedSize()};
  };
  const auto Expect = [](const Facts& F, TFileTime T, int64_t L, int64_t S, int64_t E) {
    EXPECT_EQ(F.ListedTime, T);
    EXPECT_EQ(F.ListedSize, L);
    EXPECT_EQ(F.SplitTotal, S);
    EXPECT_EQ(F.Encoded, E);
  };
  const auto Set = [](DirType& D) {
    D.SetListedTime(T2020);
    D.SetListedSize(7);
    // 3000000000 does not fit a signed 32-bit integer (at most 2147483647), so a narrowed field
    // would fail the comparison.
    D.SetSplitTotalSize(3000000000LL);
    D.SetEncodedSize(9);
  };

  DirType d;
  // The listed size is the one fact whose unset value is -1; the other three read 0.
  Expect(Of(d), 0, -1, 0, 0);
  EXPECT_EQ(d.FileIndex(), 0u);
  EXPECT_EQ(d.FileDevice(), 0u);
  Set(d);
  d.SetFileIdentity(11, 12);
  Expect(Of(d), T2020, 7, 3000000000LL, 9);
  // Back to a default value reads as the default.
  d.SetListedSize(-1);
  EXPECT_EQ(d.ListedSize(), -1);
  // Sets the size again, so that the clearing below has all four facts to drop.
  d.SetListedSize(7);

  // Clearing for reuse drops the decoded facts, keeps the identity.
  ClearDirItem(d);
  Expect(Of(d), 0, -1, 0, 0);
  EXPECT_EQ(d.FileIndex(), 11u);
  EXPECT_EQ(d.FileDevice(), 12u);

  // A copy takes the source's facts, also when the source has none, and
  // leaves the destination's identity.
  DirType withFacts, plain;
  Set(withFacts);
  withFacts.SetFileIdentity(21, 22);
  CopyDirItem(d, withFacts);
  Expect(Of(d), T2020, 7, 3000000000LL, 9);
  EXPECT_EQ(d.FileIndex(), 11u);
  CopyDirItem(d, plain);
  Expect(Of(d), 0, -1, 0, 0);
  EXPECT_EQ(d.FileDevice(), 12u);
  CopyDirItem(plain, withFacts);
  Expect(Of(plain), T2020, 7, 3000000000LL, 9);
  // The target never had an identity, so a 0 here shows that the source's 21 did not come along.
  EXPECT_EQ(plain.FileIndex(), 0u);

  // A renewed item is a fresh one.
  NewDirItem(withFacts);
  Expect(Of(withFacts), 0, -1, 0, 0);
  // Unlike ClearDirItem, renewing an item also drops its file identity, here 21 and 22.
  EXPECT_EQ(withFacts.FileIndex(), 0u);
  EXPECT_EQ(withFacts.FileDevice(), 0u);
}

// GetListedName falls back to Name while ListedName is empty. Split parts refuse to build a
// mangled name from their flags and throw instead.
TEST(DirItem, ListedNameAndSplitGuard) {
  DirType d;
  d.Name = u"plain";
  EXPECT_EQ(d.GetListedName(), u"plain");
  d.ListedName = u"plain.zip";
  EXPECT_EQ(d.GetListedName(), u"plain.zip");
  d.Flags = dfSplitPart;
  try {
    d.MakeMangledNameFromFlags(false);
    // Reached only if nothing was thrown. FAIL leaves the test at once, so the checks below do not
    // run in that case.
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"File is a split part, cannot MakeMangledNameFromFlags");
  }
  d.Flags = 0;
  // With no flags the writer adds nothing, and it starts from Name, not from the listed plain.zip.
  EXPECT_EQ(d.MakeMangledNameFromFlags(false), u"plain");
}

// Volumes must run from 1 without a gap for the size to stay at 500. With 1, 2, 4 volume 3 is
// absent and the size becomes 0, and 2, 3 fails because volume 1 is absent. LastZipVolume is the
// highest number found even then, and with no volumes at all the size is left alone.
TEST(DirItem, MergeNumberedAlternates) {
  struct Row {
    std::vector<uint16_t> Volumes;
    int64_t Size;
    uint16_t Last;
  };
  const Row rows[] = {{{1, 2, 4}, 0, 4}, {{1, 2, 3}, 500, 3}, {{2, 3}, 0, 3}, {{}, 500, 0}};
  for (const Row& r : rows) {
    DirType d;
    d.Size = 500;
    d.Alternates = std::make_unique<TAlternateFileNames>();
    int n = 0;
    for (uint16_t v : r.Volumes) {
      PDirType a = Item(T2020, v);
      // The number in the name just counts up from 0 and does not follow the volume: in the first
      // row x.z02 holds volume 4. The merge therefore has to go by ZipVolume.
      d.Alternates->AddOrUpdate(u"x.z0" + IntToStr(n++), a);
    }
    PDirType other = Item(T2020, 0);
    d.Alternates->AddOrUpdate(u"x.$1$.zip", other);
    d.MergeNumberedAlternates();
    EXPECT_EQ(d.Size, r.Size);
    EXPECT_EQ(d.LastZipVolume, r.Last);
    EXPECT_EQ(d.Alternates->Count(), 1); // only the volume-0 alternate stays
  }
}

// ---------------------------------------------------------------------------
// Split-part names

TEST(SplitPartNames, Recognition) {
  // Total is what the output variable holds after the call, also when the call returns false. A
  // size of 0 is written but refused, .sab. writes -1, and .q5. leaves the variable as it was. A
  // name without a usable size suffix comes back whole from both StripPartSuffix and
  // GetPartSuffix.
  struct Row {
    const char16_t* Name;
    bool IsPart, IsFirst;
    bool HasTotal;
    int64_t Total;
    const char16_t* Stripped;
    const char16_t* Suffix;
  };
  const Row rows[] = {
      {u"x.s10.PARTabcd", true, false, true, 10, u"x", u".s10.PARTabcd"},
      {u"file.txt.s12345.part0001", true, true, true, 12345, u"file.txt", u".s12345.part0001"},
      {u"file.txt.S7.Part0001", true, true, true, 7, u"file.txt", u".S7.Part0001"},
      {u"x.s0.part0001", true, true, false, 0, u"x", u".s0.part0001"},
      {u"x.q5.part0002", true, false, false, -99, u"x.q5.part0002", u"x.q5.part0002"},
      {u"x.sab.part0002", true, false, false, -1, u"x", u".sab.part0002"},
      {u"plain.txt", false, false, false, -99, u"plain.txt", u"plain.txt"},
      {u".part0001", true, true, false, -99, u".part0001", u".part0001"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(UTF8Encode(r.Name));
    EXPECT_EQ(IsSplitPartName(r.Name), r.IsPart);
    EXPECT_EQ(IsFirstSplitPart(r.Name), r.IsFirst);
    // A start value that no row can produce by parsing, so -99 afterwards means the function did
    // not write to it.
    int64_t total = -99;
    EXPECT_EQ(GetSplitPartTotalSize(r.Name, total), r.HasTotal);
    EXPECT_EQ(total, r.Total);
    EXPECT_EQ(StripPartSuffix(r.Name), r.Stripped);
    EXPECT_EQ(GetPartSuffix(r.Name), r.Suffix);
  }
}

// ---------------------------------------------------------------------------
// Split-part chains

namespace {

// Holds the item under test, part Number of big.bin with its own listed size and the total the
// chain should reach. Self is a part of the chain but is not in its own alternates list; Add
// supplies the others.
struct ChainCase {
  DirType Self;
  ChainCase(uint16_t Number, int64_t Listed, int64_t Expected) {
    Self.Flags = dfSplitPart;
    Self.PartNumber = Number;
    Self.SplitBaseName = u"big.bin";
    Self.Name = u"big.bin";
    Self.SetListedSize(Listed);
    Self.SetSplitTotalSize(Expected);
    Self.Alternates = std::make_unique<TAlternateFileNames>();
  }
  // P is a copy of the caller's pointer, so the caller's variable is not reset when the list takes
  // the item. Set everything on the item before adding it and leave it to the list from then on.
  void Add(const char16_t* Name, PDirType P) { Self.Alternates->AddOrUpdate(Name, P); }
};

// Runs Body in a worker thread with its own protocol log and returns the log.
template <class F> std::string WithThreadLog(const TempDir& Dir, F Body) {
  // Both settings are saved here, changed before the thread starts and put back after the join, so
  // the worker sees them throughout. Body must not throw, since an exception that leaves a
  // std::thread ends the program.
  bool oldOn = ProtocolLoggingOn;
  UnicodeString oldBase = ProtocolLogBase();
  ProtocolLoggingOn = true;
  SetProtocolLogBase(UTF8Decode(Dir.File("p")));
  std::thread t([&] {
    Body();
    // The log belongs to the thread that writes it, so the worker has to close it itself, before
    // the files are read below.
    if (ThreadProtocolLogOpen()) ThreadProtocolLog().CloseFile();
  });
  t.join();
  ProtocolLoggingOn = oldOn;
  SetProtocolLogBase(oldBase);
  std::string all;
  // Joins every file in the directory in no fixed order. Pass an empty directory of its own, and
  // search the result for single texts rather than for a sequence.
  for (const auto& f : std::filesystem::directory_iterator(Dir.path()))
    all += ReadFileText(f.path());
  return all;
}

} // namespace

TEST(SplitPartChain, CompleteChain) {
  // The item's own 100 plus 100 and 50 from the list gives the expected 250.
  ChainCase c(1, 100, 250);
  c.Add(u"big.bin.s250.part0002", Part(u"big.bin", 2, 100));
  c.Add(u"big.bin.s250.part0003", Part(u"big.bin", 3, 50));
  c.Self.ResolveSplitPartChain();
  EXPECT_EQ(c.Self.Size, 250);

  ChainCase z(1, 100, 250); // zipped parts take the encoded size
  // 100 + 150 makes this chain complete as well, but with dfZipRight the result is the encoded
  // size 999 and not the sum.
  z.Self.Flags |= dfZipRight;
  z.Self.SetEncodedSize(999);
  z.Add(u"b2", Part(u"big.bin", 2, 150));
  z.Self.ResolveSplitPartChain();
  EXPECT_EQ(z.Self.Size, 999);
}

TEST(SplitPartChain, GapFailsEvenWhenTotalMatches) {
  TempDir dir;
  ChainCase c(1, 100, 250);
  // Parts 1 and 3 add up to 100 + 150 = 250, exactly the expected total. The absent part 2 still
  // makes the chain an error, and the size becomes 0.
  c.Add(u"big.bin.s250.part0003", Part(u"big.bin", 3, 150));
  c.Add(u"big.bin.z01", Item(T2020, 1)); // a zip volume: neither a part nor another chain
  std::string log = WithThreadLog(dir, [&] { c.Self.ResolveSplitPartChain(); });
  EXPECT_EQ(c.Self.Size, 0);
  EXPECT_NE(log.find("Error in part chain found, total size=250, should be 250"), std::string::npos)
      << log;
  // The two parts are the item itself and part 3; the zip volume is not counted.
  EXPECT_NE(log.find("Filename: big.bin (big.bin), Parts found: 2"), std::string::npos) << log;
}

TEST(SplitPartChain, IncompleteChainKeepsPartialTotal) {
  TempDir dir;
  ChainCase c(1, 100, 400);
  c.Add(u"big.bin.s400.part0002", Part(u"big.bin", 2, 100));
  std::string log = WithThreadLog(dir, [&] { c.Self.ResolveSplitPartChain(); });
  // 100 + 100 = 200 of 400. Without a gap in the numbers the sum so far is kept, unlike the 0 for
  // a gap.
  EXPECT_EQ(c.Self.Size, 200);
  EXPECT_NE(log.find("Incomplete part chain found, total size=200, should be 400"),
            std::string::npos)
      << log;
  // The log numbers the alternates from 0, so entry 0 is part 2; part 1 is the item itself.
  EXPECT_NE(log.find(" 0: part 2, siz: 100, name: "), std::string::npos) << log;

  ChainCase z(1, 100, 400);
  z.Self.Flags |= dfZipRight;
  z.Add(u"b2", Part(u"big.bin", 2, 100));
  z.Self.ResolveSplitPartChain();
  // For a zipped item an incomplete chain gives 0, not a partial sum.
  EXPECT_EQ(z.Self.Size, 0);
}

TEST(SplitPartChain, OtherCompleteChainIsTakenOver) {
  ChainCase c(1, 100, 400); // own chain incomplete
  PDirType o1 = Part(u"other.bin", 1, 70);
  // Part sets no total, and without one the other chain could not be compared with its sum of 70 +
  // 30 = 100.
  o1->SetSplitTotalSize(100);
  o1->Name = u"other.bin";
  o1->ListedName = u"other.bin.s100.part0001";
  c.Add(u"other.bin.s100.part0001", o1);
  PDirType o2 = Part(u"other.bin", 2, 30);
  o2->SetSplitTotalSize(100);
  c.Add(u"other.bin.s100.part0002", o2);
  c.Self.ResolveSplitPartChain();
  // The item takes size, name and base name from the other chain, whose parts are all there, in
  // place of its own 100 of 400.
  EXPECT_EQ(c.Self.Size, 100);
  EXPECT_EQ(c.Self.Name, u"other.bin");
  EXPECT_EQ(c.Self.SplitBaseName, u"other.bin");
  EXPECT_EQ(c.Self.Alternates->Count(), 2); // its own list stays
}

TEST(SplitPartChain, WithoutAlternatesOrNumber) {
  DirType d;
  d.Flags = dfSplitPart;
  d.SetListedSize(77);
  d.ResolveSplitPartChain();
  // Without an alternates list the part's own listed size counts as the result.
  EXPECT_EQ(d.Size, 77);
  d.Flags |= dfZipRight;
  d.ResolveSplitPartChain();
  EXPECT_EQ(d.Size, 0);
  DirType n;
  n.Flags = dfSplitPart;
  n.Alternates = std::make_unique<TAlternateFileNames>();
  n.ResolveSplitPartChain();
  // A part with number 0 and an empty list ends at 0, which differs from the default of 1000 and
  // so was really written.
  EXPECT_EQ(n.Size, 0);
  DirType notPart;
  notPart.ResolveSplitPartChain();
  // Without dfSplitPart the call leaves the item alone.
  EXPECT_EQ(notPart.Size, 1000);
}

// ---------------------------------------------------------------------------
// Alternate names

TEST(AlternateNames, LookupIsExactAfterSlashes) {
  TAlternateFileNames l;
  PDirType a = Item(T2020);
  EXPECT_EQ(l.Add(u"a/b.txt", a, false), 0);
  EXPECT_EQ(a, nullptr); // the list took it
  // Names are stored with backslashes, and a slash is turned into one on the way in. Upper and
  // lower case stay distinct, so A\b.txt becomes a second entry.
  EXPECT_EQ(l.IndexOf(u"a\\b.txt"), 0);
  EXPECT_EQ(l.GetNameByIndex(0), u"a\\b.txt");
  EXPECT_EQ(l.IndexOf(u"A\\b.txt"), -1);
  PDirType b = Item(T2020);
  EXPECT_EQ(l.Add(u"A\\b.txt", b, false), 1);
  EXPECT_EQ(l.Count(), 2);
  EXPECT_EQ(l.DetailObjects(1), l.GetDirRecByIndex(1));
}

TEST(AlternateNames, AddOrUpdateKeepsTimedItem) {
  TAlternateFileNames l;
  PDirType first = Item(T2020);
  first->Size = 1;
  l.AddOrUpdate(u"n", first);
  PDirType noTime = Item(0);
  noTime->Size = 2;
  // The item without a time is taken from the caller but does not replace the stored one: size
  // stays 1.
  EXPECT_EQ(l.AddOrUpdate(u"n", noTime), 0);
  EXPECT_EQ(noTime, nullptr);
  EXPECT_EQ(l.GetDirRecByIndex(0)->Size, 1);
  PDirType timed = Item(T2020 + 1);
  timed->Size = 3;
  l.AddOrUpdate(u"n", timed);
  // An item that has a time does replace the stored one, under the same entry.
  EXPECT_EQ(l.GetDirRecByIndex(0)->Size, 3);
  EXPECT_EQ(l.Count(), 1);
}

TEST(AlternateNames, ErrorsAndTexts) {
  TAlternateFileNames l;
  DirType d;
  try {
    // An empty name throws before anything is added, so the count below stays 0.
    l.AddWithCopyOfDirItem(u"", d);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Trying to add empty string as alternate name in AddWithCopyOfDirItem");
  }
  EXPECT_EQ(l.Count(), 0);

  PDirType noTime = Item(0);
  l.AddOrUpdate(u"b", noTime);
  // An entry may have a name and no item. Text marks it, and code that reads an entry's item has
  // to expect null.
  PDirType none = nullptr;
  l.AddOrUpdate(u"a,c", none);
  EXPECT_EQ(l.Text(), u"b\na,c (no details rec)\n");
  // A name that contains a comma is quoted, so it does not read as two names.
  EXPECT_EQ(l.CommaText(), u"b,\"a,c\"");
  EXPECT_TRUE(l.DeleteByName(u"b", u"", u"\\"));
  EXPECT_FALSE(l.DeleteByName(u"b", u"", u"\\"));
  EXPECT_EQ(l.Count(), 1);
}

// Entries go in out of order. After sorting, the one without an item comes first, then the three
// of equal time as dir\early, early, early.part1, and late last, because 20000000 units of 100 ns
// put it two seconds behind.
TEST(AlternateNames, SortOrder) {
  CaseSensitiveScope cs(true);
  TAlternateFileNames l;
  PDirType p;
  p = Item(T2020 + 20000000);
  l.AddOrUpdate(u"late", p);
  p = Item(T2020);
  l.AddOrUpdate(u"early", p);
  p = nullptr;
  l.AddOrUpdate(u"nothing", p);
  p = Item(T2020);
  p->PartNumber = 1;
  l.AddOrUpdate(u"early.part1", p);
  p = Item(T2020);
  l.AddOrUpdate(u"dir\\early", p);
  l.Sort();
  std::vector<UnicodeString> order;
  for (int i = 0; i < l.Count(); ++i)
    order.push_back(l.GetNameByIndex(i));
  const std::vector<UnicodeString> expected = {u"nothing", u"dir\\early", u"early", u"early.part1",
                                               u"late"};
  EXPECT_EQ(order, expected);
}

TEST(AlternateNames, AddAlternatesListMovesOrCopies) {
  // Allocated with new because the moving call at the end takes over the list and sets the pointer
  // to null.
  auto* src = new TAlternateFileNames();
  PDirType p = Item(T2020);
  p->SecurityData = std::make_unique<TTransportableSecurityRecWithData>();
  src->AddOrUpdate(u"x.txt", p);
  TAlternateFileNames copy;
  copy.AddAlternatesList(src, u"\\sub\\", false);
  ASSERT_NE(src, nullptr);
  EXPECT_EQ(copy.IndexOf(u"\\sub\\x.txt"), 0);
  // With false the items are duplicated, so the two lists share none and src stays usable.
  EXPECT_NE(copy.GetDirRecByIndex(0), src->GetDirRecByIndex(0));

  TAlternateFileNames moved;
  // The address has to be read before the move, since src is null afterwards.
  DirType* original = src->GetDirRecByIndex(0);
  moved.AddAlternatesList(src, u"", true);
  EXPECT_EQ(src, nullptr);
  EXPECT_EQ(moved.GetDirRecByIndex(0), original);
}

TEST(AlternateNames, AdjustAfterRename) {
  TAlternateFileNames l;
  PDirType p = Item(T2020);
  l.AddOrUpdate(u"old.txt", p);
  l.AdjustAfterRename(u"/base/old.txt", u"/base/new.txt", u"/base/", u"/", false);
  // The base path is cut from both names, so /base/old.txt finds the entry old.txt and renames it
  // in place.
  EXPECT_EQ(l.IndexOf(u"new.txt"), 0);
  EXPECT_EQ(l.GetDirRecByIndex(0)->Time, T2020); // the item stays
  l.AdjustAfterRename(u"gone.txt", u"sub/added.txt", u"", u"\\", false);
  // The old name is not in the list, so the new one is appended, with its slash stored as a
  // backslash.
  EXPECT_EQ(l.IndexOf(u"sub\\added.txt"), 1);
  // With the flag an entry that already has the new name goes first.
  l.AdjustAfterRename(u"new.txt", u"sub\\added.txt", u"", u"\\", true);
  // Two entries become one: the existing sub\added.txt is removed, then new.txt takes that name.
  EXPECT_EQ(l.Count(), 1);
  EXPECT_EQ(l.GetNameByIndex(0), u"sub\\added.txt");
  l.AdjustAfterRename(u"x", u"", u"", u"\\", false); // no new name: nothing
  EXPECT_EQ(l.Count(), 1);
}

TEST(ProgramSettingsDefaults, StartValues) {
  tProgramSettings s;
  EXPECT_FALSE(s.SyncNeverShareDatabase);
  EXPECT_FALSE(s.UserSpecificMutexes);
  // The set has 256 bits and starts with none of them on.
  EXPECT_TRUE(s.EventLogTypes.none());
  EXPECT_EQ(s.EventLogTypes.size(), 256u);
  EXPECT_TRUE(s.GlobalExcludeMasks.empty());
  EXPECT_FALSE(s.FLogSyntheticDetails);
}
