/*
 * Checks that a certificate list survives the trip through numbered settings keys, usually by
 * changing one object and loading a second from the same settings. Arrays count from 0, while key
 * numbers, Delete and IndexOfName count from 1.
 */
#include "AppTestSupport.h"
#include "Certificates.h"

namespace {

class AppCertificates : public AppIniTest {};

TEST_F(AppCertificates, LoadStopsAtTheFirstGap) {
  for (int i : {1, 2, 4}) {
    WriteSettingValue(u"name" + IntToStr(i), u"N" + IntToStr(i), u"Certificates");
    WriteSettingValue(u"cert" + IntToStr(i), u"/c" + IntToStr(i), u"Certificates");
    WriteSettingValue(u"key" + IntToStr(i), u"/k" + IntToStr(i), u"Certificates");
  }
  // A cert without its name3 does not fill the gap, so loading still ends after entry 2.
  WriteSettingValue(u"cert3", u"/stale", u"Certificates");
  TCertificates C;
  C.LoadFromSettings();
  ASSERT_EQ(C.Count, 2);
  EXPECT_EQ(C.Certs[1], u"/c2");
  C.SaveToSettings();
  EXPECT_TRUE(ReadSettingString(u"cert3", u"Certificates").empty());
  // Saving two entries empties slot 3 but leaves slot 4, which stays unreachable behind the gap.
  EXPECT_EQ(ReadSettingString(u"name4", u"Certificates"), u"N4");
  C.LoadFromSettings();
  EXPECT_EQ(C.Count, 2);
}

TEST_F(AppCertificates, LongNamesAreFoundWhole) {
  const UnicodeString Long = u"A-certificate-name-longer-than-twenty";
  TCertificates C;
  C.Add(Long, u"/c", u"/k");
  TCertificates D;
  D.LoadFromSettings();
  ASSERT_EQ(D.Count, 1);
  EXPECT_EQ(D.Names[0], Long);
  EXPECT_EQ(D.IndexOfName(u"a-CERTIFICATE-name-longer-than-twenty"), 1);
  // The first 20 characters alone are no match, and 0 means not found.
  EXPECT_EQ(D.IndexOfName(u"A-certificate-name-l"), 0);
}

TEST_F(AppCertificates, DeleteMovesLaterEntriesDown) {
  TCertificates C;
  C.Add(u"ONE", u"/c1", u"/k1");
  C.Add(u"TWO", u"/c2", u"/k2");
  C.Add(u"THREE", u"/c3", u"/k3");
  C.Delete(2);
  // 0 and 9 lie outside the entries 1 to 2 that remain, so both calls change nothing.
  C.Delete(0);
  C.Delete(9);
  TCertificates D;
  D.LoadFromSettings();
  ASSERT_EQ(D.Count, 2);
  EXPECT_EQ(D.Names[1], u"THREE");
  EXPECT_EQ(D.Keys[1], u"/k3");
  // THREE moved from slot 3 to slot 2; leftover keys would load it twice.
  for (const char16_t* k : {u"name3", u"cert3", u"key3"})
    EXPECT_TRUE(ReadSettingString(k, u"Certificates").empty()) << UTF8Encode(k);
  EXPECT_EQ(D.IndexOfName(u"one"), 1);
}

} // namespace
