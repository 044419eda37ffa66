#include "SysUtils.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {
class EMyProblem : public Exception {
public:
  using Exception::Exception;
};
} // namespace

TEST(SysUtils, Utf8RoundTripAndInvalidInput) {
  const UnicodeString samples[] = {u"",       u"abc",          u"\u00e4\u00f6\u00fc\u00df",
                                   u"\u20ac", u"\U0001F600 x", u"a\0b"};
  for (const auto& s : samples)
    EXPECT_EQ(UTF8Decode(UTF8Encode(s)), s);
  EXPECT_EQ(UTF8Decode("\xC3\xA4"), u"\u00e4");
  // Invalid UTF-8 decodes to an empty text strictly and to U+FFFD leniently.
  for (const char* bad : {"\xC3", "\xFF", "a\xC0\x80", "\xED\xA0\x80"}) {
    EXPECT_EQ(UTF8Decode(bad), u"") << bad;
    EXPECT_NE(UTF8DecodeLenient(bad).find(u'\xFFFD'), UnicodeString::npos) << bad;
  }
}

// Names are bytes: whatever a listing gives must come back byte for byte,
// and two different byte strings must never meet in one text.
TEST(NativeNames, AwkwardNamesRoundTripAndStayApart) {
  struct Case {
    std::string Bytes;
    UnicodeString Text;
  } cases[] = {
      {"plain", u"plain"},
      {"caf\xC3\xA9", u"caf\u00e9"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      {"x\x80", u"x\xDC80"},
      {"x\xFF", u"x\xDCFF"},
      {"a\xC3", u"a\xDCC3"},                             // lone lead byte
      {"\xC3(", u"\xDCC3("},                             // lead byte before ASCII
      {"\xC0\xAF", u"\xDCC0\xDCAF"},                     // overlong "/"
      {"\xED\xA0\x80", u"\xDCED\xDCA0\xDC80"},           // an encoded surrogate
      {"\xED\xB2\x80", u"\xDCED\xDCB2\xDC80"},           // the encoded form of an escape
      {"\xF4\x90\x80\x80", u"\xDCF4\xDC90\xDC80\xDC80"}, // above U+10FFFF
      {"a\\b", u"a\\b"},
      {"a\\\\b", u"a\\\\b"},
      {"Photo [2019].jpg", u"Photo [2019].jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Bytes);
    EXPECT_EQ(FromNative(c.Bytes), c.Text);
    EXPECT_EQ(FromNative(c.Bytes.data(), c.Bytes.size()), c.Text);
    EXPECT_EQ(Native(c.Text), c.Bytes);
  }
  // Display and data texts still show the replacement character.
  EXPECT_EQ(UTF8Encode(FromNative(std::string("x\xFF"))), "x\xEF\xBF\xBD");
  // Valid UTF-8 reads as the strict decoder reads it.
  EXPECT_EQ(FromNative(std::string("\xC3\xA4")), UTF8Decode("\xC3\xA4"));
  // A lone surrogate that is no escape has no bytes of its own.
  EXPECT_EQ(Native(u"\xD800"), "\xEF\xBF\xBD");
}

TEST(NativeNames, EveryShortByteStringRoundTrips) {
  // All strings of one and two bytes, and every byte after a 3-byte lead.
  std::string s;
  for (int a = 1; a < 256; ++a) {
    s.assign(1, char(a));
    ASSERT_EQ(Native(FromNative(s)), s) << a;
    for (int b = 1; b < 256; ++b) {
      s.assign({char(a), char(b)});
      ASSERT_EQ(Native(FromNative(s)), s) << a << " " << b;
      s.assign({char(0xE2), char(a), char(b)});
      ASSERT_EQ(Native(FromNative(s)), s) << "E2 " << a << " " << b;
    }
  }
  // Decoding is one to one: no two of the two-byte strings share a text.
  std::set<UnicodeString> texts;
  for (int a = 1; a < 256; ++a)
    for (int b = 1; b < 256; ++b)
      texts.insert(FromNative(std::string{char(a), char(b)}));
  EXPECT_EQ(texts.size(), 255u * 255u);
}

TEST(SysUtils, ClassNameIsTheMostDerivedOwnName) {
  EMyProblem e(u"x");
  const Exception& base = e;
  EXPECT_EQ(base.ClassName(), u"EMyProblem");
  ERangeError r("y");
  EXPECT_EQ(r.ClassName(), u"ERangeError");
  EXPECT_STREQ(r.what(), "y");
}

TEST(SysUtils, PositionsAreOneBased) {
  EXPECT_EQ(Pos(UnicodeString(u"b"), UnicodeString(u"abcb")), 2);
  EXPECT_EQ(Pos(UnicodeString(u"b"), UnicodeString(u"abcb"), 3), 4);
  EXPECT_EQ(Pos(UnicodeString(u"z"), UnicodeString(u"abc")), 0);
  EXPECT_EQ(Copy(UnicodeString(u"abcdef"), 2, 3), u"bcd");
  EXPECT_EQ(Copy(UnicodeString(u"abc"), 0, 2), u"a");
  EXPECT_EQ(Copy(UnicodeString(u"abc"), 5, 2), u"");
}

TEST(SysUtils, IntegerTexts) {
  EXPECT_EQ(IntToStr(-42), u"-42");
  EXPECT_EQ(StrToInt64(u" 9223372036854775807 "), INT64_MAX);
  EXPECT_EQ(StrToInt64(u"-9223372036854775808"), INT64_MIN);
  EXPECT_THROW(StrToInt64(u"9223372036854775808"), EConvertError);
  EXPECT_THROW(StrToInt64(u"12a"), EConvertError);
  EXPECT_EQ(StrToInt64Def(u"", 7), 7);
}

TEST(SysUtils, CommandLine) {
  EXPECT_GE(ParamCount(), 0);
  EXPECT_EQ(ParamStr(0).substr(0, 1), u"/");
  EXPECT_EQ(ParamStr(ParamCount() + 1), u"");
}
