// The Box driver's texts, pinned with values worked out by hand: the
// service's times with their offsets, the times it is sent, the names it
// is never given, and the part digests of upload sessions.
#include <gtest/gtest.h>

#include "BoxText.h"

namespace {

std::string Iso(TDateTime T) {
  return BoxIsoOfFileTime(BoxFileTimeOfDate(T));
}

TEST(BoxText, ServiceTimesTurnIntoUTC) {
  EXPECT_EQ(Iso(BoxDateToUTC(u"2012-12-12T10:53:43-08:00")), "2012-12-12T18:53:43Z");
  EXPECT_EQ(Iso(BoxDateToUTC(u"2012-12-12T10:53:43+01:00")), "2012-12-12T09:53:43Z");
  EXPECT_EQ(Iso(BoxDateToUTC(u"2018-03-03T21:06:07Z")), "2018-03-03T21:06:07Z");
  EXPECT_EQ(BoxDateToUTC(u"2012-12-12 10:53:43"), 0.0);
  EXPECT_EQ(BoxDateToUTC(u""), 0.0);
}

TEST(BoxText, FileTimesAreSentToTheSecondFrom1970On) {
  // 2018-03-04T05:06:07Z is 1520139967 s after 1970; a FILETIME counts
  // 100 ns from 1601 (11644473600 s before 1970).
  const int64_t Ft = (1520139967LL + 11644473600LL) * 10000000LL + 9999999;
  EXPECT_EQ(BoxIsoOfFileTime(Ft), "2018-03-04T05:06:07Z");
  EXPECT_EQ(BoxIsoOfFileTime(116444736000000000LL), "1970-01-01T00:00:00Z");
  EXPECT_EQ(BoxIsoOfFileTime(116444736000000000LL - 1), "");
  EXPECT_EQ(BoxIsoOfFileTime(0), "");
}

TEST(BoxText, RefusedNames) {
  for (const char16_t* N : {u"desktop.ini", u"DESKTOP.INI", u"Thumbs.db", u".DS_Store",
                            u"~$doc.docx", u".~lock.x#", u"~work.tmp", u"short.lnk"})
    EXPECT_TRUE(BoxNameRefused(N)) << UTF8Encode(N);
  for (const char16_t* N : {u"~notes.txt", u"a.tmp", u"desktop.ini.txt", u"x$~", u"plain"})
    EXPECT_FALSE(BoxNameRefused(N)) << UTF8Encode(N);
}

TEST(BoxText, DigestIsBase64OfTheSha1Bytes) {
  // SHA-1 of "abc" (FIPS 180) and its Base64 worked out independently.
  EXPECT_EQ(BoxDigestOfSha1Hex("A9993E364706816ABA3E25717850C26C9CD0D89D"),
            "sha=qZk+NkcGgWq6PiVxeFDCbJzQ2J0=");
  EXPECT_EQ(BoxDigestOfSha1Hex("a9993e364706816aba3e25717850c26c9cd0d89d"),
            "sha=qZk+NkcGgWq6PiVxeFDCbJzQ2J0=");
  EXPECT_EQ(BoxDigestOfSha1Hex("A9993E"), "");
  EXPECT_EQ(BoxDigestOfSha1Hex("Z9993E364706816ABA3E25717850C26C9CD0D89D"), "");
}

TEST(BoxText, DigitsAfterAKey) {
  EXPECT_EQ(BoxDigitsAfter("{\"chunk_size\":3,\"next_stream_position\":1234}",
                           "\"next_stream_position\":"),
            "1234");
  EXPECT_EQ(BoxDigitsAfter("{\"next_stream_position\": 77,", "\"next_stream_position\":"), "77");
  EXPECT_EQ(BoxDigitsAfter("{\"next_stream_position\":\"x\"}", "\"next_stream_position\":"), "");
  EXPECT_EQ(BoxDigitsAfter("{}", "\"next_stream_position\":"), "");
}

} // namespace
