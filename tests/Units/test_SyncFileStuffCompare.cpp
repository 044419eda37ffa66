/*
 * Exercises the helpers that decide whether two files, names, paths or timestamps count as the
 * same, using fixed inputs and expected results. Most tests call pure functions on literals. The
 * position and mask-list tests also check results passed back through LastFoundPos and a reference
 * argument, so the order of their calls matters. Case-dependent checks run inside a
 * CaseSensitiveScope, and the attribute test works on real files in a temporary directory.
 */
#include "SyncFileStuffCompare.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sys/stat.h>

#include "Classes.h"
#include "DateUtils.h"
#include "QVUtilsFiles.h"
#include "SyncFileStuff.h"
#include "SysUtilsW.h"
#include "TestSupport.h"
#include "UnitsTestSupport.h"
#include "WideMasks.h"

namespace {

// The day count is rounded to an integer before scaling, so no floating-point error reaches the
// 100 ns units. The time of day is added separately: 10:00:00 is 36000 s, or 360,000,000,000
// units.
TFileTime Ft(int Y, int M, int D, int H, int Mi, int S) {
  const int64_t days = std::llround(EncodeDate(Y, M, D)) + FileTimeDaysTo1899;
  return days * FileTimeUnitsPerDay + int64_t(H * 3600 + Mi * 60 + S) * 10000000LL;
}

} // namespace

TEST(SyncFileStuffCompare, Positions) {
  EXPECT_EQ(PosOrOne(u"", u"abc"), 1);
  EXPECT_EQ(PosOrOne(u"b", u"abcb"), 2);
  // LastFoundPos holds the result of the latest search, so it must be read before the next one
  // overwrites it. A failed search resets it to 0.
  EXPECT_EQ(LastFoundPos, 2);
  EXPECT_EQ(LastPosOrOne(u"b", u"abcb"), 4);
  EXPECT_EQ(LastPosOrOne(u"x", u"abcb"), 0);
  EXPECT_EQ(LastFoundPos, 0);
  EXPECT_EQ(LastPosOrOne(u"", u"abc"), 1);
  EXPECT_EQ(PosOfChar(u'c', u"abc"), 3);
  EXPECT_EQ(PosOfAnsiChar('z', "abc"), 0);
}

TEST(SyncFileStuffCompare, MaskTexts) {
  CaseSensitiveScope insensitive(false);
  // Fallback applies when Masks is empty, as in the first row. Other rows show that a semicolon
  // separates masks with surrounding line breaks and spaces ignored, that slash and backslash are
  // interchangeable, and that a folder mask covers the folder and its contents but not a longer
  // sibling name such as subway.
  struct Case {
    const char16_t *Name, *Path, *Masks, *Fallback;
    bool Want;
  } cases[] = {
      {u"a.txt", u"", u"", u"*.txt", true},
      {u"a.txt", u"", u"  ", u"", false},
      {u"a.TXT", u"", u".txt", u"", true},
      {u"a.txt", u"", u"*.doc;\r\n  *.txt", u"", true},
      {u"a.txt", u"", u"(all)", u"", true},
      {u"a.txt", u"", u"(keine);*.txt", u"", false},
      {u"(ALL)", u"", u"(ALL)", u"", true}, // a name mask, not the all-mask
      {u"a.txt", u"", u"(ALL)", u"", false},
      {u"a.tx", u"", u".t?", u"", false}, // used as written
      {u"a.txt", u"Docs\\sub\\a.txt", u"docs\\*\\a.txt", u"", true},
      {u"a.txt", u"docs/a.txt", u"DOCS\\*.txt", u"", true},
      {u"a.txt", u"docs\\sub\\a.txt", u"docs\\sub", u"", true},
      {u"a.txt", u"docs\\subway\\a.txt", u"docs\\sub", u"", false},
      {u"a.txt", u"", u"docs\\*.txt", u"", false}, // path masks need a path
      {u"a.txt", u"docs\\sub", u"DOCS/Sub", u"", true},
      {u"a.txt", u"docs/sub/a.txt", u"docs\\sub", u"", true},
      {u"a.txt", u"docs\\sub", u"docs\\sub\\a.txt", u"", false}, // mask longer than path
      {u"a.txt", u"docs\\a.txt", u"docs\\", u"", false},
      {u"a.txt", u"docs/x/a.txt", u"docs/?/*.txt", u"", true},
      {u"a.txt", u"docsx\\a.txt", u"docs\\*", u"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MatchesMaskText(c.Name, c.Path, c.Masks, c.Fallback), c.Want)
        << U8(c.Masks) << " / " << U8(c.Path);

  // From here only the letter case differs between the failing and the matching inputs.
  CaseSensitiveScope sensitive(true);
  EXPECT_FALSE(MatchesMaskText(u"a.txt", u"Docs\\a.txt", u"docs\\*.txt", u""));
  EXPECT_TRUE(MatchesMaskText(u"a.txt", u"docs\\a.txt", u"docs\\*.txt", u""));
  EXPECT_FALSE(MatchesMaskText(u"a.TXT", u"", u".txt", u""));
}

TEST(SyncFileStuffCompare, MaskLists) {
  TStringList list(true);
  // Starts as true so that the false seen after the first call proves the function writes it. With
  // a null list the result is true here, while an empty list gives false.
  bool global = true;
  EXPECT_TRUE(MatchesMaskList(u"x", u"", nullptr, true, global));
  EXPECT_FALSE(global);
  EXPECT_FALSE(MatchesMaskList(u"x", u"", &list, false, global));
  auto* a = new TMaskObject(u"*.tmp");
  // The matching mask's UserBool is what comes back in global. The second mask leaves it unset, so
  // a match on that one turns global false again.
  a->UserBool = true;
  list.AddObject(u"*.tmp", a);
  list.AddObject(u"cache\\*", new TMaskObject(u"cache\\*"));
  EXPECT_TRUE(MatchesMaskList(u"x.tmp", u"", &list, false, global));
  EXPECT_TRUE(global);
  EXPECT_TRUE(MatchesMaskList(u"y", u"cache\\y", &list, false, global));
  EXPECT_FALSE(global);
  EXPECT_FALSE(MatchesMaskList(u"y", u"", &list, false, global));
}

TEST(SyncFileStuffCompare, Timestamps) {
  const TFileTime t = Ft(2021, 5, 5, 10, 0, 0);
  const int64_t sec = 10000000;
  // 3601 s is one hour plus 1 s: the whole-hour shift is accepted and the remaining second fits
  // the tolerance of 2. The same pair fails once the third argument is false.
  EXPECT_TRUE(TimestampsMatch(t, t + 3601 * sec, true, true, 0, 1, 2));
  EXPECT_FALSE(TimestampsMatch(t, t + 3601 * sec, false, true, 0, 1, 2));
  // The tolerance is inclusive: 2 s passes and 3 s does not.
  EXPECT_TRUE(TimestampsMatch(t, t + 2 * sec, true, false, 0, 1, 2));
  EXPECT_FALSE(TimestampsMatch(t, t + 3 * sec, true, false, 0, 1, 2));
  EXPECT_FALSE(TimestampsMatch(t, t + 7200 * sec, true, true, 0, 1, 2)); // 2 h > max 1
  // Exactly one hour apart across midnight, so the shift must be recognised even though the
  // calendar dates differ.
  EXPECT_TRUE(
      TimestampsMatch(Ft(2021, 5, 5, 23, 30, 0), Ft(2021, 5, 6, 0, 30, 0), false, true, 0, 1, 0));
  // A 48-hour gap is refused even with a maximum of 48.
  EXPECT_FALSE(TimestampsMatch(t, Ft(2021, 5, 7, 10, 0, 0), true, true, 0, 48, 2));
  // Without seconds: minutes compared.
  EXPECT_FALSE(TimestampsMatch(Ft(2021, 5, 5, 10, 0, 59), t, true, false, 0, 1, 2));
  // With 0x8000 set, 10:00:59 and 10:00:00 both reduce to 10:00 and match; the 59 s gap exceeds
  // the tolerance otherwise.
  EXPECT_TRUE(TimestampsMatch(Ft(2021, 5, 5, 10, 0, 59), t, true, false, 0x8000, 1, 2));
  // t lies on a whole second, so half a second more still falls within the same second.
  EXPECT_TRUE(FileTimesEqual(t, t + sec / 2, true));
  EXPECT_EQ(ChooseByte(true, 1, 2), 1);
  EXPECT_EQ(ChooseByte(false, 1, 2), 2);
}

TEST(SyncFileStuffCompare, VersionNames) {
  EXPECT_EQ(U8(StripVersionTag(u"a.$3$.txt")), "a.txt");
  EXPECT_EQ(U8(StripVersionTag(u"a.$12$")), "a");
  // Only a positive number between the dollar signs counts as a tag here; zero and letters leave
  // the name untouched.
  EXPECT_EQ(U8(StripVersionTag(u"a.$0$.txt")), "a.$0$.txt");
  EXPECT_EQ(U8(StripVersionTag(u"a.$x$.txt")), "a.$x$.txt");
  EXPECT_EQ(U8(StripVersionTag(u"a.txt")), "a.txt");
  EXPECT_TRUE(IsVersionOfName(u"a.$3$.txt", u"a.txt"));
  EXPECT_FALSE(IsVersionOfName(u"a.$3$.txt", u"A.txt"));
  EXPECT_FALSE(IsVersionOfName(u"a.$0$.txt", u"a.txt"));
}

TEST(SyncFileStuffCompare, CommonTail) {
  // Filled beforehand so that the empty check proves both outputs are cleared when identical paths
  // give no result.
  UnicodeString a = u"x", b = u"y";
  EXPECT_FALSE(CommonPathTail(u"p/q", u"p/q", a, b));
  EXPECT_TRUE(a.empty() && b.empty());
  // The shared ending sub/f is cut off, leaving the parts where the paths differ; the common root
  // stays in both.
  EXPECT_TRUE(CommonPathTail(u"root/old/sub/f", u"root/newer/sub/f", a, b));
  EXPECT_EQ(U8(a), "root/old");
  EXPECT_EQ(U8(b), "root/newer");
}

TEST(SyncFileStuffCompare, AddWithEntry) {
  TAlternateFileNames alts;
  PFileListEntry e = NewFileListEntry();
  e->RightTime = Ft(2020, 1, 1, 0, 0, 0);
  e->RightSize = 77;
  e->RightAttributes = 0x20;
  // The rejected call must add nothing, since the count is still 1 after the next one succeeds.
  EXPECT_THROW(AddWithFileListEntry(&alts, u"a.txt", e, false), Exception);
  AddWithFileListEntry(&alts, u"a.txt.s5.zip", e, true);
  ASSERT_EQ(alts.Count(), 1);
  const DirType* d = alts.GetDirRecByIndex(0);
  EXPECT_EQ(d->Time, e->RightTime);
  // The s5 in the name takes precedence over the entry's RightSize of 77.
  EXPECT_EQ(d->Size, 5); // from the name
  EXPECT_EQ(d->Attr, 0x20u);
  // DisposeFileListEntry returns a pointer that the caller still has to delete.
  delete DisposeFileListEntry(e);
}

TEST(SyncFileStuffCompare, TimesAndAttributesCopied) {
  TempDir dir;
  const std::string src = dir.path() + "/src", dst = dir.path() + "/dst";
  ASSERT_TRUE(WriteFileText(src, "a"));
  ASSERT_TRUE(WriteFileText(dst, "b"));
  // An old date on the source keeps the later comparison from passing merely because both files
  // were just written.
  ASSERT_TRUE(SetFileTimesTo(UTF8Decode(src), EncodeDate(2011, 11, 11)));
  EXPECT_TRUE(CopyTimesAndAttributes(UTF8Decode(src), UTF8Decode(dst), false));
  struct stat a {
  }, b{};
  ASSERT_EQ(stat(src.c_str(), &a), 0);
  ASSERT_EQ(stat(dst.c_str(), &b), 0);
  EXPECT_EQ(a.st_mtime, b.st_mtime);
  EXPECT_FALSE(CopyTimesAndAttributes(UTF8Decode(dir.path() + "/missing"), UTF8Decode(dst), true));
  EXPECT_TRUE(FolderExistsLocal(UTF8Decode(dir.path())));
  EXPECT_FALSE(FolderExistsLocal2(UTF8Decode(src)));
  ClearArchiveAttribute(UTF8Decode(src)); // no failure either way
}

TEST(SyncFileStuffCompare, NamesOrderAndErrors) {
  DirType a, b;
  a.Name = u"abc";
  b.Name = u"ABD";
  {
    CaseSensitiveScope s(false);
    // Ignoring case, c sorts before d. A plain code comparison would reverse this, since lowercase
    // a is 97 and uppercase A is 65.
    EXPECT_LT(CompareDirItemNames(a, b), 0);
    b.Name = u"ABC";
    EXPECT_NE(CompareDirItemNames(a, b), 0); // a tie is decided exactly
  }
  b.Name = u"abc";
  EXPECT_EQ(CompareDirItemNames(a, b), 0);
  for (uint32_t c : {13u, 21u, 53u, 64u, 67u, 88u})
    EXPECT_TRUE(IsDeviceOrNetworkErrorCode(c));
  // Success (0) and these other failures must stay outside the group; 87 is rejected although its
  // neighbour 88 is accepted.
  for (uint32_t c : {0u, 2u, 5u, 32u, 87u, 112u})
    EXPECT_FALSE(IsDeviceOrNetworkErrorCode(c));
}
