// The object store's texts as the drivers read and write them: the XML of
// listings and of the identity service (a document read only in part is an
// error, never a short listing), listing times, and the percent-encoding
// of keys (names are bytes). Expected values are written out by hand.
#include <gtest/gtest.h>

#include <string>

#include "DateUtils.h"
#include "SwiftDrive.h"
#include "SwiftStore.h"
#include "SwiftXml.h"

namespace {

TEST(SwiftXml, ReadsAListingWithReferencesAndAttributes) {
  const std::string Doc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<container name=\"c &amp; d\">"
      "<object><name>a/b &lt;1&gt; &#233;&#x65E5;</name><hash>d41d8cd98f00b204e9800998ecf8427e"
      "</hash><bytes>0</bytes><content_type>text/plain</content_type>"
      "<last_modified>2026-12-30T17:26:37.889000</last_modified></object>"
      "<subdir name=\"x/\"><name>x/</name></subdir></container>";
  const auto Root = swiftxml::Parse(Doc);
  ASSERT_EQ(Root->Name, "container");
  ASSERT_NE(Root->Attribute("name"), nullptr);
  EXPECT_EQ(*Root->Attribute("name"), "c & d");
  ASSERT_EQ(Root->Children.size(), 2u);
  EXPECT_EQ(Root->Children[0]->Child("name")->Text, "a/b <1> \xC3\xA9\xE6\x97\xA5");
  EXPECT_EQ(Root->Children[0]->Child("bytes")->Text, "0");
  EXPECT_EQ(Root->Find("subdir")->Child("name")->Text, "x/");
  EXPECT_EQ(Root->Find("nothing"), nullptr);
}

TEST(SwiftXml, RefusesEveryDocumentReadOnlyInPart) {
  for (const char* Bad : {
           "",
           "<container><object><name>a</name></object>",             // cut off
           "<container><object><name>a</nome></object></container>", // wrong close
           "<container><object><name>a &unknown; b</name></object></container>",
           "<container><object><name>a &amp b</name></object></container>",
           "<container a=\"1></container>",
           "<container></container><second/>",
           "text before <container/>",
       })
    EXPECT_THROW(swiftxml::Parse(Bad), swiftxml::EXmlError) << Bad;
}

TEST(SwiftXml, EscapesWhatWouldChangeADocument) {
  EXPECT_EQ(swiftxml::Escape("a\"b' <c> & d"), "a&quot;b&apos; &lt;c&gt; &amp; d");
  // A user name with a quote stays one attribute value.
  const std::string Doc = "<credentials username=\"" + swiftxml::Escape("x\" key=\"y") + "\"/>";
  const auto Root = swiftxml::Parse(Doc);
  EXPECT_EQ(*Root->Attribute("username"), "x\" key=\"y");
  EXPECT_EQ(Root->Attribute("key"), nullptr);
}

TEST(SwiftTexts, ListingTimesAreReadToTheMillisecond) {
  struct {
    const char* Text;
    int Y, Mo, D, H, Mi, S, Ms;
  } Cases[] = {
      {"2026-12-30T17:26:37.889000", 2026, 12, 30, 17, 26, 37, 889},
      {"2026-12-30T17:26:37.1", 2026, 12, 30, 17, 26, 37, 100},
      {"2026-12-30T17:26:37", 2026, 12, 30, 17, 26, 37, 0},
      {"2000-02-29T00:00:00.000999", 2000, 2, 29, 0, 0, 0, 0},
  };
  for (const auto& C : Cases) {
    const TDateTime T = SwiftListingTime(C.Text);
    EXPECT_DOUBLE_EQ(T, EncodeDateTime(C.Y, C.Mo, C.D, C.H, C.Mi, C.S, C.Ms)) << C.Text;
  }
  for (const char* Bad : {"", "yesterday", "2026-13-01T00:00:00", "2026-02-30T00:00:00"})
    EXPECT_EQ(SwiftListingTime(Bad), 0.0) << Bad;
}

// The store answered this pair for one object: X-Timestamp 1798651842.13384
// to a HEAD, last_modified 2026-12-30T17:30:42.133840 in its listing.
TEST(SwiftTexts, TheStoredTimestampIsTheListingsTime) {
  EXPECT_NEAR(SwiftTimestampTime("1798651842.13384"), EncodeDateTime(2026, 12, 30, 17, 30, 42, 133),
              1e-9);
  EXPECT_NEAR(SwiftTimestampTime("1798651842.13384"),
              SwiftListingTime("2026-12-30T17:30:42.133840"), 1e-9);
  EXPECT_NEAR(SwiftTimestampTime("0.5"), EncodeDateTime(1970, 1, 1, 0, 0, 0, 500), 1e-9);
  EXPECT_NEAR(SwiftTimestampTime("86400"), EncodeDateTime(1970, 1, 2, 0, 0, 0, 0), 1e-9);
  for (const char* Bad : {"", "x", "12.3e4", "-5.0", ".5"})
    EXPECT_EQ(SwiftTimestampTime(Bad), 0.0) << Bad;
}

TEST(SwiftTexts, KeysArePercentEncodedByteForByte) {
  EXPECT_EQ(swift::EncodePath("Base/sub dir/#hash?&=+"), "Base/sub%20dir/%23hash%3F%26%3D%2B");
  EXPECT_EQ(swift::EncodePath("Gr\xC3\xBC\xC3\x9F"
                              "e"),
            "Gr%C3%BC%C3%9Fe");
  // Not UTF-8: the byte itself, no replacement.
  EXPECT_EQ(swift::EncodePath("a\xFF/b"), "a%FF/b");
  EXPECT_EQ(swift::EncodeQuery("a/b c"), "a%2Fb%20c");
  EXPECT_EQ(swift::EncodePath("-_.~"), "-_.~");
}

TEST(SwiftTexts, Md5AndMasking) {
  EXPECT_EQ(swift::Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(swift::Md5Hex("hi\n"), "764efa883dda1e11db47671c4a3bbd9e");
  EXPECT_EQ(swift::MaskSecret("token AUTH_tk123 and AUTH_tk123", "AUTH_tk123"),
            "token *** and ***");
  EXPECT_EQ(swift::MaskSecret("short ab", "ab"), "short ab");
}

} // namespace
