/*
 * Checks the names that carry a file's facts as suffixes, such as time stamp, size, sequence tags,
 * crypt method or version, in both directions. Mangle wraps the writer and DecodeRight the decoder
 * with fixed defaults, so a table row states little more than what it varies, and the round-trip
 * tests feed the output of one into the other. The incomplete extension, the custom tag and the
 * UTC switch are settings that outlive a test, so whatever changes them has to put them back
 * before the next test runs.
 */
#include "SyncMangling.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "DateUtils.h"
#include "QVUtilsFiles.h"
#include "SyncFileStuff.h"
#include "UnitsTestSupport.h"

namespace {

// Works from the calendar date alone, so the result does not depend on the machine's time zone.
// EncodeDate gives a floating-point day number, which is rounded and shifted to the file time's
// starting day. The time of day follows in units of 100 ns: 01:02:03 is 3723 seconds, or
// 37230000000 units.
TFileTime UtcFileTime(int Y, int M, int D, int H, int Mi, int S) {
  const int64_t days = std::llround(EncodeDate(Y, M, D)) + FileTimeDaysTo1899;
  return days * FileTimeUnitsPerDay + int64_t(H * 3600 + Mi * 60 + S) * 10000000LL;
}

// The UTC file time of a local wall-clock time, as the name code converts.
TFileTime LocalFileTime(int Y, int M, int D, int H, int Mi, int S) {
  // The result follows the time zone of the machine, so expected values for local stamps must come
  // from here and not from a constant.
  return DateTimeToFileTimeUTC(EncodeDateTime(Y, M, D, H, Mi, S, 0));
}

// Sets the incomplete extension for one scope. Old is filled before the setter runs. The
// destructor assigns the variable directly, because SetIncompleteExt replaces an empty value with
// the default and so might not restore exactly what was there.
struct ExtScope {
  explicit ExtScope(const UnicodeString& Ext) : Old(IncompleteExt) { SetIncompleteExt(Ext); }
  ~ExtScope() { IncompleteExt = Old; }
  UnicodeString Old;
};

// Sets the custom tag for one scope and leaves no tag behind, rather than the previous one. Scopes
// of this kind therefore must not be nested.
struct TagScope {
  TagScope(const UnicodeString& Tag, bool AfterExt) {
    CustomManglingTag = Tag;
    CustomManglingTagAfterExt = AfterExt;
  }
  ~TagScope() {
    CustomManglingTag.clear();
    CustomManglingTagAfterExt = false;
  }
};

// Writes a name with defaults that add no sequence tags, since SeqID is 0. The fixed 100 is the
// size that goes into the names of incomplete files, which is why those read .s100. whatever Size
// says.
UnicodeString Mangle(const UnicodeString& Name, uint32_t Flags, uint64_t ItemFlags,
                     int64_t Size = 1234, TFileTime Time = 0, uint32_t SeqID = 0,
                     uint32_t SeqNum = 0, int32_t DependsOn = -1, int8_t CPKind = 0,
                     uint16_t Volume = 0) {
  // The writer takes SeqNum before SeqID, the reverse of this helper's own parameters. Both are
  // uint32_t, so a swap would compile without complaint.
  return MakeMangledRightFileName(Name, Flags, ItemFlags, Size, Time, u'/', 100, CPKind, SeqNum,
                                  SeqID, DependsOn, Volume, false);
}

// Result of one decoding: the item as the decoder left it, its final name for easy comparison, and
// the two answers of the call.
struct Decoded {
  UnicodeString Name;
  DirType Item;
  bool Accepted = false;
  bool EmptyZip = false;
};

std::unique_ptr<Decoded> DecodeRight(const UnicodeString& Name, int64_t ListedSize = 5000,
                                     bool Vms = false, bool Paren = false,
                                     bool DetectEmptyZip = false) {
  auto d = std::make_unique<Decoded>();
  d->Item.Name = Name;
  // This is the size as listed. When a zip name carries its own size, the decoder puts that into
  // Size and moves this one to ListedSize.
  d->Item.Size = ListedSize;
  d->Accepted = DirTypeDecodeName(d->Item, d->EmptyZip, Vms, true, Paren, DetectEmptyZip);
  d->Name = d->Item.Name;
  return d;
}

} // namespace

// ---- Writer: every segment kind ----

TEST(SyncMangling, WriterSegments) {
  const TFileTime local = LocalFileTime(2020, 1, 31, 23, 59, 58);
  const TFileTime utc = UtcFileTime(2020, 1, 31, 23, 59, 58);
  // The i, n and k tags appear once SeqID is set. The o tag is left out when SeqNum is 0 and
  // DependsOn is -1, and written as o-1 when SeqNum is 2. A version number sits in ItemFlags from
  // bit 16 up, so 3 << 16 gives (3) or ;3. The incomplete name has a u stamp although the flags
  // are 0x8 alone, and its suffixes follow the whole name, extension included.
  struct Case {
    const char* What;
    UnicodeString Got, Want;
  } cases[] = {
      {"local stamp", Mangle(u"report.txt", 0x8, 0, 1234, local), u"report.d20200131-t235958.txt"},
      {"utc stamp", Mangle(u"report.txt", 0x20008, 0, 1234, utc), u"report.d20200131-u235958.txt"},
      {"stamp in last path part", Mangle(u"a.b/report.txt", 0x20008, 0, 1234, utc),
       u"a.b/report.d20200131-u235958.txt"},
      {"zip", Mangle(u"name", 0x10, 0), u"name.s1234.zip"},
      {"zip tags", Mangle(u"name", 0x10, 0, 1234, 0, 5, 0, -1, 0), u"name.i5.n0.k0.s1234.zip"},
      {"zip tags with o", Mangle(u"name", 0x10, 0, 1234, 0, 5, 2, -1, 0),
       u"name.i5.n2.o-1.k0.s1234.zip"},
      {"zip volume", Mangle(u"name", 0x10, 0, 1234, 0, 0, 0, -1, 0, 3), u"name.s1234.z03"},
      {"crypt", Mangle(u"name.txt", 0x300, 0), u"name.txt.3crypt"},
      {"crypt with size", Mangle(u"name.txt", 0x380, 0), u"name.txt.s1234.3crypt"},
      {"stamp before crypt", Mangle(u"name.txt", 0x388, 0x8000, 1234, local),
       u"name.txt.s1234.d20200131-t235958.3crypt"},
      {"paren version", Mangle(u"a.txt", 0, 0x40000000 | (3 << 16)), u"a(3).txt"},
      {"paren version blank", Mangle(u"a.txt", 0, 0x48000000 | (3 << 16)), u"a (3).txt"},
      {"paren version no dot", Mangle(u"README", 0, 0x40000000 | (3 << 16)), u"(3)README"},
      {"vms version", Mangle(u"a.txt", 0, 3 << 16), u"a.txt;3"},
      {"incomplete", Mangle(u"report.txt", 0x8, 0x200, 1234, utc),
       u"report.txt.d20200131-u235958.s100.$quorvanta"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(U8(c.Got), U8(c.Want)) << c.What;
}

TEST(SyncMangling, CustomTagReplacesStamp) {
  const TFileTime utc = UtcFileTime(2020, 1, 31, 1, 2, 3);
  {
    TagScope tag(u"old", false);
    EXPECT_EQ(U8(Mangle(u"a.txt", 0x8, 0, 1, utc)), "a.old.txt");
    auto d = DecodeRight(u"a.old.txt");
    EXPECT_TRUE(d->Accepted);
    EXPECT_EQ(U8(d->Name), "a.txt");
    EXPECT_EQ(d->Item.Flags & 0x8, 0x8u);
    // A tag marks the item like a stamp does, with flag 0x8, but carries no time. The time given
    // to the writer is lost.
    EXPECT_FALSE(FileTimeHasTime(d->Item.Time));
  }
  {
    TagScope tag(u"old", true);
    // With the second argument true the tag follows the whole name instead of standing before the
    // extension.
    EXPECT_EQ(U8(Mangle(u"a.txt", 0x8, 0, 1, utc)), "a.txt.old");
    EXPECT_EQ(U8(DecodeRight(u"a.txt.old")->Name), "a.txt");
  }
}

TEST(SyncMangling, InvalidTimeLeavesNameOutsideDebugger) {
  UnicodeString n = u"x.txt";
  // The call edits the name in place. 0x12345678 units of 100 ns is about 30 seconds after the
  // start of 1601, which is not accepted as a time, so no stamp is written.
  EncodeTimestampIntoName(n, 0x12345678, u'/', true); // upper half 0
  EXPECT_EQ(U8(n), "x.txt");
}

// ---- Decoder: every suffix kind ----

TEST(SyncMangling, DecodesStamps) {
  auto d = DecodeRight(u"report.d20200131-t235958.txt");
  EXPECT_TRUE(d->Accepted);
  EXPECT_EQ(U8(d->Name), "report.txt");
  EXPECT_EQ(d->Item.Flags, 0x8u);
  EXPECT_EQ(d->Item.Time, LocalFileTime(2020, 1, 31, 23, 59, 58));
  EXPECT_EQ(d->Item.ItemFlags & 0x8000, 0x8000u); // found before any zip part

  d = DecodeRight(u"report.d20200131-u235958.txt");
  // The letter u sets 0x20000 on top of 0x8, so writing the name again yields the same letter.
  EXPECT_EQ(d->Item.Flags, 0x20008u);
  EXPECT_EQ(d->Item.Time, UtcFileTime(2020, 1, 31, 23, 59, 58));

  d = DecodeRight(u"report.txt.d20200131-u235958"); // stamp after the last dot
  EXPECT_EQ(U8(d->Name), "report.txt");
  EXPECT_EQ(d->Item.Time, UtcFileTime(2020, 1, 31, 23, 59, 58));

  // While this is on, a t stamp is read as UTC as well. It is switched off right after the call,
  // because it would change the result of later tests.
  ManglingUsesUTC = true;
  d = DecodeRight(u"report.d20200131-t235958.txt");
  ManglingUsesUTC = false;
  EXPECT_EQ(d->Item.Time, UtcFileTime(2020, 1, 31, 23, 59, 58));
}

TEST(SyncMangling, DecodesZipCryptPartsAndVersions) {
  auto d = DecodeRight(u"name.i5.n2.o-1.k0.s1234.zip");
  EXPECT_EQ(U8(d->Name), "name");
  EXPECT_EQ(d->Item.Flags & 0x10, 0x10u);
  // Size comes from the name, while the 5000 passed in survives as the listed size.
  EXPECT_EQ(d->Item.Size, 1234);
  EXPECT_EQ(d->Item.ListedSize(), 5000);
  EXPECT_EQ(d->Item.SeqID, 5u);
  EXPECT_EQ(d->Item.SeqNum, 2u);
  EXPECT_EQ(d->Item.DependsOn, -1);
  EXPECT_EQ(d->Item.CPKind, 0);

  d = DecodeRight(u"name.s10.k-3.i7.n1.o4.zip"); // the older tag order, after the size
  EXPECT_EQ(U8(d->Name), "name");
  EXPECT_EQ(d->Item.SeqID, 7u);
  EXPECT_EQ(d->Item.SeqNum, 1u);
  EXPECT_EQ(d->Item.DependsOn, 4);
  EXPECT_EQ(d->Item.CPKind, -3);

  // Only .s1234.zip is taken off. One bad tag spoils the whole run of tags, so i5 and n0 stay in
  // the name too and SeqID is not set.
  d = DecodeRight(u"name.i5.n0.k10.s1234.zip"); // k out of range: tail unread
  EXPECT_EQ(U8(d->Name), "name.i5.n0.k10");
  EXPECT_EQ(d->Item.SeqID, 0u);

  d = DecodeRight(u"name.s1234.z03");
  EXPECT_EQ(U8(d->Name), "name");
  EXPECT_EQ(d->Item.ZipVolume, 3);

  // A zip archive without entries consists of its 22-byte end record alone. With detection on,
  // that size is reported through EmptyZip and the name is left as listed.
  d = DecodeRight(u"name.s1234.zip", 22, false, false, true); // empty archive
  EXPECT_TRUE(d->EmptyZip);
  EXPECT_EQ(U8(d->Name), "name.s1234.zip");

  d = DecodeRight(u"name.txt.s1234.3crypt");
  EXPECT_EQ(U8(d->Name), "name.txt");
  // 0x300 stands for the 3 in 3crypt, and 0x80 is added because the name also carries a size.
  EXPECT_EQ(d->Item.Flags, 0x380u);
  EXPECT_EQ(d->Item.EncodedSize(), 1234);

  d = DecodeRight(u"movie.mkv.s3000000000.part0002");
  EXPECT_EQ(U8(d->Name), "movie.mkv");
  EXPECT_EQ(d->Item.PartNumber, 2);
  // The total needs more than 31 bits, so it must not pass through an int on the way.
  EXPECT_EQ(d->Item.SplitTotalSize(), 3000000000LL);
  EXPECT_EQ(U8(d->Item.SplitBaseName), "movie.mkv");
  EXPECT_EQ(d->Item.Flags & 0x8000080, 0x8000080u);

  d = DecodeRight(u"a (3).txt", 5000, false, true);
  EXPECT_EQ(U8(d->Name), "a.txt");
  // The blank before the bracket is recorded as 0x08000000 next to 0x40000000, so the name can be
  // written back with its blank.
  EXPECT_EQ(d->Item.ItemFlags, 0x48000000u | (3u << 16));
  // Both version styles are enabled here. The semicolon form leaves just the number, without the
  // bracket flags.
  d = DecodeRight(u"a.txt;3", 5000, true, true);
  EXPECT_EQ(U8(d->Name), "a.txt");
  EXPECT_EQ(d->Item.ItemFlags, 3u << 16);
}

TEST(SyncMangling, IncompleteFile) {
  auto d = DecodeRight(u"report.txt.d20200131-u235958.s100.$quorvanta", 40);
  EXPECT_EQ(U8(d->Name), "report.txt");
  EXPECT_EQ(d->Item.ItemFlags & 0x200, 0x200u);
  EXPECT_EQ(d->Item.EncodedSize(), 100);
  // An incomplete file keeps its listed 40 as Size, and the 100 from the name goes to EncodedSize.
  // This differs from zip names, where the size in the name becomes Size.
  EXPECT_EQ(d->Item.Size, 40);
  EXPECT_EQ(d->Item.Time, UtcFileTime(2020, 1, 31, 23, 59, 58));
  EXPECT_TRUE(HasMangledMarker(u"report.txt.d20200131-u235958.s100.$quorvanta"));
}

TEST(SyncMangling, LookAlikesStayAsListed) {
  // Each name comes close to a valid suffix and has to come back unchanged. A decoder that
  // accepted one would show the file under a wrong name.
  const char16_t* names[] = {
      u"report.d20210231-t120000.txt", // 31 February
      u"report.d20200131-t246000.txt", // hour 24
      u"report.d2020013-t2359581.txt", // wrong shape
      u"report.d17991231-t120000.txt", // date too small
      u"name.S1234.PART0001",          // ".part" must be lower case
      u"name.s1234.part0000",          // part 0
      u"notes.sx.zip",                 // size not a number
      u"a.zip",                        // base too short
      u"name.s1234.z1",                // one volume digit
      u"x.9crypt",                     // no such method
      u"(3)README",                    // version without dot is not read back
      u"plain.txt",
  };
  for (const char16_t* n : names) {
    // Bracket versions are switched on, otherwise (3)README would pass without being examined.
    auto d = DecodeRight(n, 5000, false, true);
    EXPECT_EQ(U8(d->Name), U8(n)) << U8(n);
    // Flag 0x80 is masked out, so a row may leave it set; any other flag counts as a false match.
    EXPECT_EQ(d->Item.Flags & ~0x80u, 0u) << U8(n);
  }
}

// The listed name is what the pairing and the alternates file an item
// under: a decoded name keeps it, a name that decodes to itself holds no
// second copy and still reads as listed, and one set before stays.
TEST(SyncMangling, ListedNameKeptOnlyWhenDecodingChangedTheName) {
  // Held says whether the item stores a listed name of its own. GetListedName has to return the
  // listed text in both cases, from ListedName if it is set and from Name if not.
  struct Case {
    const char16_t* Listed;
    const char16_t* Name;
    bool Held;
  } cases[] = {
      {u"report.d20200131-t235958.txt", u"report.txt", true},
      {u"name.i5.n2.o-1.k0.s1234.zip", u"name", true},
      {u"plain.txt", u"plain.txt", false},
      {u"report.d20210231-t120000.txt", u"report.d20210231-t120000.txt", false},
  };
  for (const Case& c : cases) {
    auto d = DecodeRight(c.Listed);
    EXPECT_EQ(U8(d->Name), U8(c.Name)) << U8(c.Listed);
    EXPECT_EQ(U8(d->Item.GetListedName()), U8(c.Listed)) << U8(c.Listed);
    EXPECT_EQ(!d->Item.ListedName.empty(), c.Held) << U8(c.Listed);
  }
  // Here the listed name is set beforehand and equals the name. Decoding changes nothing and must
  // not empty it to save the copy.
  DirType item;
  item.Name = u"plain.txt";
  item.ListedName = u"plain.txt";
  bool emptyZip = false;
  DirTypeDecodeName(item, emptyZip, false, true, false, false);
  EXPECT_EQ(U8(item.ListedName.str()), "plain.txt");
}

// ---- Round trips ----

TEST(SyncMangling, EncodeDecodeRoundTrip) {
  // One time is in July and one in December, so a zone with daylight saving is exercised on both
  // sides of the change.
  const TFileTime utc = UtcFileTime(2023, 7, 4, 5, 6, 7);
  const TFileTime local = LocalFileTime(2023, 12, 24, 18, 0, 1);
  // Each row is written, decoded and written again. The rows cover both stamp kinds, sequence tags
  // with negative and positive CPKind, a volume, crypt with and without a stamp, and both version
  // styles. 2047 is the largest version the mask 0x7FF0000 can hold.
  struct Case {
    const char16_t* Name;
    uint32_t Flags;
    uint64_t ItemFlags;
    TFileTime Time;
    uint32_t SeqID, SeqNum;
    int32_t DependsOn;
    int8_t CPKind;
    uint16_t Volume;
  } cases[] = {
      {u"report.txt", 0x8, 0, local, 0, 0, -1, 0, 0},
      {u"report.txt", 0x20008, 0, utc, 0, 0, -1, 0, 0},
      {u"archive.doc", 0x10, 0, 0, 0, 0, -1, 0, 0},
      {u"archive.doc", 0x10, 0, 0, 9, 3, 2, -5, 0},
      {u"archive.doc", 0x10, 0, 0, 9, 0, -1, 1, 0},
      {u"archive.doc", 0x10, 0, 0, 0, 0, -1, 0, 12},
      {u"archive.doc", 0x20018, 0, utc, 0, 0, -1, 0, 0},
      {u"secret.pdf", 0x780, 0, 0, 0, 0, -1, 0, 0},
      {u"secret.pdf", 0x20388, 0x8000, utc, 0, 0, -1, 0, 0},
      {u"old.txt", 0x8, 0x40000000 | (17 << 16), local, 0, 0, -1, 0, 0},
      {u"old.txt", 0, 2047 << 16, 0, 0, 0, -1, 0, 0},
  };
  for (const auto& c : cases) {
    const UnicodeString m = Mangle(c.Name, c.Flags, c.ItemFlags, 777, c.Time, c.SeqID, c.SeqNum,
                                   c.DependsOn, c.CPKind, c.Volume);
    // A version number without the bracket flag was written with a semicolon. Decoding then turns
    // on that style alone, and rows without a version use the bracket style.
    const bool vms = (c.ItemFlags & 0x7FF0000) && !(c.ItemFlags & 0x40000000);
    auto d = DecodeRight(m, 5000, vms, !vms);
    SCOPED_TRACE(U8(m));
    EXPECT_TRUE(d->Accepted);
    EXPECT_EQ(U8(d->Name), U8(c.Name));
    EXPECT_EQ(d->Item.Flags, c.Flags);
    // A stamp found first is marked as standing last; for such names both
    // places give the same text (checked by writing the name again below).
    EXPECT_EQ(d->Item.ItemFlags & ~0x8000ull, c.ItemFlags & ~0x8000ull);
    if (c.Time) {
      EXPECT_EQ(d->Item.Time, c.Time);
    }
    // 0x90 joins 0x10, the zip flag, and 0x80, a size in the name. Other names carry no size, so
    // there is nothing to compare.
    if (c.Flags & 0x90) {
      EXPECT_EQ(d->Item.EncodedSize(), 777);
    }
    EXPECT_EQ(d->Item.SeqID, c.SeqID);
    // With SeqID 0 no tags are written, so the other values of the row never reach the name.
    if (c.SeqID) {
      EXPECT_EQ(d->Item.SeqNum, c.SeqNum);
      // The o tag is written when DependsOn is 0 or more or SeqNum is not 0. Without it the
      // decoder has to report -1, as for the row with 9, 0, -1.
      EXPECT_EQ(d->Item.DependsOn, (c.DependsOn >= 0 || c.SeqNum) ? c.DependsOn : -1);
      EXPECT_EQ(d->Item.CPKind, c.CPKind);
    }
    EXPECT_EQ(d->Item.ZipVolume, c.Volume);
    // ...and the decoded item writes the same name again.
    EXPECT_EQ(
        U8(MakeMangledRightFileName(d->Item.Name, d->Item.Flags, d->Item.ItemFlags, 777,
                                    d->Item.Time, u'/', 100, d->Item.CPKind, d->Item.SeqNum,
                                    d->Item.SeqID, d->Item.DependsOn, d->Item.ZipVolume, false)),
        U8(m));
  }
}

// ---- Incomplete-file marker: any extension length ----

TEST(SyncMangling, MarkerForAnyExtensionLength) {
  // The mark must stand at the end of the name and have something before it. The default mark is
  // recognised even while another extension is set.
  struct Case {
    const char16_t* Ext;
    const char16_t* Name;
    bool Marked;
  } cases[] = {
      {u".$quorvanta", u"a.txt.d20200131-u235958.s1.$quorvanta", true},
      {u".$quorvanta", u"a.txt", false},
      {u".$quorvanta", u".$quorvanta", false}, // nothing before the mark
      {u".part", u"a.txt.d20200131-u235958.s1.part", true},
      {u".p", u"a.txt.s1.p", true},
      {u".incomplete-download", u"a.txt.s1.incomplete-download", true},
      {u".incomplete-download", u"a.txt.s1.incomplete-downloadX", false},
      {u".part", u"a.txt.s1.$quorvanta", true}, // the default mark always counts
      {u"~tmp", u"a.txt~tmp", false},           // extensions begin with a dot
  };
  for (const auto& c : cases) {
    // Created anew for each row, so the old extension is back before the next row sets its own.
    ExtScope ext(c.Ext);
    EXPECT_EQ(HasMangledMarker(c.Name), c.Marked) << U8(c.Ext) << " " << U8(c.Name);
  }
}

TEST(SyncMangling, IncompleteNamesWithCustomExtensionsRoundTrip) {
  const TFileTime utc = UtcFileTime(2022, 2, 2, 2, 2, 2);
  // Extensions in upper case decode as they are written, too.
  for (const char16_t* e : {u".p", u".partial", u".incomplete-download", u".part.tmp", u".PART",
                            u".$QV", u".Partial", u".INCOMPLETE-DOWNLOAD"}) {
    ExtScope ext(e);
    // Incomplete names get a u stamp even with flags 0x8, so the time compared below does not
    // depend on the machine's zone. The size 1 is not what lands in the name; the fixed 100 is.
    const UnicodeString m = Mangle(u"video.mp4", 0x8, 0x200, 1, utc);
    SCOPED_TRACE(U8(m));
    EXPECT_TRUE(HasMangledMarker(m));
    auto d = DecodeRight(m, 40);
    EXPECT_EQ(U8(d->Name), "video.mp4");
    EXPECT_EQ(d->Item.ItemFlags & 0x200, 0x200u);
    EXPECT_EQ(d->Item.EncodedSize(), 100);
    EXPECT_EQ(d->Item.Time, utc);
  }
}

// A backslash in a Linux name is a character: nothing splits, cleans or
// collapses at it.
TEST(SyncMangling, BackslashesStayInNames) {
  const TFileTime utc = UtcFileTime(2020, 1, 31, 23, 59, 58);
  // Only the slash separates path parts. In the last row the final part is v1.0\notes, its last
  // dot stands before the 0, and so the stamp goes in there, in front of .0\notes.
  struct Case {
    UnicodeString Name, Mangled;
  } cases[] = {
      {u"a\\b.txt", u"a\\b.d20200131-u235958.txt"},
      {u"a\\\\b.txt", u"a\\\\b.d20200131-u235958.txt"},
      {u"dir/a\\\\b.txt", u"dir/a\\\\b.d20200131-u235958.txt"},
      {u"d\\x/v1.0\\notes", u"d\\x/v1.d20200131-u235958.0\\notes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(U8(c.Name));
    const UnicodeString m = Mangle(c.Name, 0x20008, 0, 1234, utc);
    EXPECT_EQ(U8(m), U8(c.Mangled));
    auto d = DecodeRight(m);
    EXPECT_EQ(U8(d->Name), U8(c.Name));
    EXPECT_EQ(d->Item.Time, utc);
  }
  // The item's own writer and a row's right-side name take the name whole.
  DirType item;
  // The literal holds two backslashes in a row, and both have to survive.
  item.Name = u"x\\\\y.txt";
  item.Flags = 0x20008;
  item.Time = utc;
  EXPECT_EQ(U8(item.MakeMangledNameFromFlags(false)), U8(u"x\\\\y.d20200131-u235958.txt"));
  TFileListEntry e;
  e.SetNameW(u"x\\\\y.txt");
  e.Flags = 0x20008;
  e.RightTime = utc;
  EXPECT_EQ(U8(e.GetRightOriginalName(true)), U8(u"x\\\\y.d20200131-u235958.txt"));
  // A rule for names that begin with a dot does not see one after a backslash.
  UnicodeString p = u"/d/x\\.cfg";
  // The last part is x\.cfg, which begins with x, so the rule does not apply. In the next path the
  // part begins with .cfg and the text after it is kept.
  EXPECT_FALSE(ApplyNameSubstitution(p, u".cfg=.ini", false));
  p = u"/d/.cfg\\x";
  EXPECT_TRUE(ApplyNameSubstitution(p, u".cfg=.ini", false));
  EXPECT_EQ(U8(p), U8(u"/d/.ini\\x"));
}

TEST(SyncMangling, EmptyExtensionFallsBackToDefault) {
  ExtScope ext(u"");
  EXPECT_EQ(U8(IncompleteExt), ".$quorvanta");
  // Assigned directly, since the setter would put the default in. With an empty extension the
  // decoder throws rather than treating every name as incomplete. ExtScope restores the old value
  // at the end.
  IncompleteExt.clear();
  DirType d;
  d.Name = u"x.s1.zip";
  bool ez = false;
  EXPECT_THROW(DirTypeDecodeZipSuffix(d, true, false, ez), Exception);
}

// ---- Name helpers ----

TEST(SyncMangling, NameHelpers) {
  // Two layers come off in one call: first .s5.zip, then the stamp in front of .txt.
  EXPECT_EQ(U8(DecodeMangledNameEx(u"a.d20200131-u235958.txt.s5.zip", false, true, false)),
            "a.txt");
  // Starts at 1, so the 0 below shows that the call resets the time when the name has no stamp.
  TFileTime t = 1;
  EXPECT_EQ(U8(DecodeMangledNameAndTime(u"a.txt", t, false, true, false)), "a.txt");
  EXPECT_EQ(t, 0);
  EXPECT_TRUE(NameHasEncodedTimestamp(u"a.d20200131-u235958.txt"));
  // The shape alone is not enough: 31 February is no date, so this does not count as a stamp.
  EXPECT_FALSE(NameHasEncodedTimestamp(u"a.d20200231-u235958.txt"));
  // The bases a and b differ and the names still match. The stamp has to agree to the second, so
  // 235959 against 235958 fails.
  EXPECT_TRUE(MangledNamesMatch(u"a.d20200131-u235958.txt.s5.zip", u"b.d20200131-u235958.txt", 5));
  EXPECT_FALSE(MangledNamesMatch(u"a.d20200131-u235958.txt.s5.zip", u"b.d20200131-u235959.txt", 5));

  EXPECT_EQ(U8(RemovePartSuffix(u"f.bin.s99.part0003")), "f.bin");
  // Upper case is left alone here, although StripPartSuffix accepts it.
  EXPECT_EQ(U8(RemovePartSuffix(u"f.bin.s99.PART0003")), "f.bin.s99.PART0003");
  EXPECT_TRUE(IsVmsVersionedName(u"a.txt;12"));
  // The digits after the semicolon are limited: two pass, six do not.
  EXPECT_FALSE(IsVmsVersionedName(u"a.txt;123456"));
  EXPECT_FALSE(IsVmsVersionedName(u"a;b"));
  EXPECT_EQ(U8(StripVmsVersion(u"a.txt;12")), "a.txt");
  EXPECT_EQ(U8(StripVmsVersion(u"a;b")), "a;b");
  EXPECT_EQ(ExtractDollarNumber(u"x.$3$"), 3);
  // The number is found at the end of the name or in front of an extension. 0 means there is none,
  // also for text between the dollar signs.
  EXPECT_EQ(ExtractDollarNumber(u"x.$3$.zip"), 3);
  EXPECT_EQ(ExtractDollarNumber(u"x.$y$.zip"), 0);
  EXPECT_EQ(ExtractDollarNumber(u"x.zip"), 0);

  UnicodeString p = u"dir/.htaccess";
  EXPECT_TRUE(ApplyNameSubstitution(p, u".htaccess=_htaccess", false));
  EXPECT_EQ(U8(p), "dir/_htaccess");
  // The last argument reverses the rule, so the same text turns _htaccess back into .htaccess.
  EXPECT_TRUE(ApplyNameSubstitution(p, u".htaccess=_htaccess", true));
  EXPECT_EQ(U8(p), "dir/.htaccess");
  p = u"ftp://h/d/My File.TXT?x=1";
  EXPECT_TRUE(ApplyNameSubstitution(p, u"file=doc", false));
  // The match ignores case and covers just the last part of the address. The query after the
  // question mark is dropped.
  EXPECT_EQ(U8(p), "ftp://h/d/My doc.TXT");
  p = u"a.x.htaccess";
  EXPECT_FALSE(ApplyNameSubstitution(p, u".htaccess=_h", false)); // not at the start
  // A rule with nothing before the equals sign is refused, since it would have no text to look
  // for.
  EXPECT_FALSE(ApplyNameSubstitution(p, u"=x", false));

  DirType folder;
  folder.Name = u"file";
  // 0x10 is the directory attribute on Windows. The same name and rule are refused for a folder
  // and applied to a file below.
  folder.Attr = 0x10;
  EXPECT_FALSE(DirTypeApplyNameSubstitution(folder, u"file=doc", true));
  DirType f;
  f.Name = u"file";
  EXPECT_TRUE(DirTypeApplyNameSubstitution(f, u"file=doc", true));
  // The item records that its name was substituted.
  EXPECT_EQ(f.ItemFlags, 0x2000u);
}

TEST(SyncMangling, ThreadSettingsArePerThread) {
  // The tag is set by this thread alone. The worker starts without one and returns the name
  // unchanged, so code that moves decoding to another thread has to set the tag there too.
  TagScope tag(u"mine", false);
  UnicodeString other;
  std::thread t([&] { other = DecodeMangledNameEx(u"a.mine.txt", false, true, false); });
  t.join();
  EXPECT_EQ(U8(other), "a.mine.txt"); // that thread has no tag
  EXPECT_EQ(U8(DecodeMangledNameEx(u"a.mine.txt", false, true, false)), "a.txt");
}

// Names at the edge of the quick rejection of plain names: suffixes in upper
// case, a stamp as the whole extension, folders with dots, near misses.
TEST(SyncMangling, PlainNamesAndNearMissesAtTheQuickCheck) {
  // Suffix letters may be in upper case, and the result is the same as for lower case. Suffixes on
  // a folder, as in d.zip/plain, do not count, because only the part after the last slash is
  // examined. A bare .zip or $quorvanta has no base name in front and stays as it is.
  struct Case {
    const char16_t* Name;
    bool Accepted;
    const char* Want;
    uint32_t Flags;
  } cases[] = {
      {u"Datei 3.txt", false, "Datei 3.txt", 0},
      {u"report.D20200131-T235958", true, "report", 0x8},
      {u"a.s12.ZIP", true, "a", 0x10},
      {u"a.s12.Z03", true, "a", 0x10},
      {u"a.txt.5CRYPT", true, "a.txt", 0x500},
      {u"a.s7.$QUORVANTA", true, "a", 0},
      {u"d.zip/plain", false, "d.zip/plain", 0},
      {u"d.d20200131-t235958/x", false, "d.d20200131-t235958/x", 0},
      {u"a.zz", false, "a.zz", 0},
      {u"a.z", false, "a.z", 0},
      {u"a.zipper", false, "a.zipper", 0},
      {u"a.x20200131-t235958", false, "a.x20200131-t235958", 0},
      {u"a.1crypto", false, "a.1crypto", 0},
      {u"a.xcrypt", false, "a.xcrypt", 0},
      {u"$quorvanta", false, "$quorvanta", 0},
      {u".zip", false, ".zip", 0},
  };
  for (const auto& c : cases) {
    auto d = DecodeRight(c.Name, 9);
    EXPECT_EQ(d->Accepted, c.Accepted) << U8(c.Name);
    EXPECT_EQ(U8(d->Name), c.Want) << U8(c.Name);
    // Flags are compared exactly here, so a rejected name must leave none behind.
    EXPECT_EQ(d->Item.Flags, c.Flags) << U8(c.Name);
  }
}
