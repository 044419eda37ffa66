#include "SysUtils.h"

#include <gtest/gtest.h>

namespace {
class EMyProblem : public Exception {
public:
  using Exception::Exception;
};
} // namespace

TEST(SysUtils, Utf8RoundTripAndInvalidInput) {
  const UnicodeString samples[] = {u"", u"abc", u"\u00e4\u00f6\u00fc\u00df", u"\u20ac",
                                   u"\U0001F600 x", u"a\0b"};
  for (const auto& s : samples) EXPECT_EQ(UTF8Decode(UTF8Encode(s)), s);
  EXPECT_EQ(UTF8Decode("\xC3\xA4"), u"\u00e4");
  // Invalid UTF-8 decodes to an empty text strictly and to U+FFFD leniently.
  for (const char* bad : {"\xC3", "\xFF", "a\xC0\x80", "\xED\xA0\x80"}) {
    EXPECT_EQ(UTF8Decode(bad), u"") << bad;
    EXPECT_NE(UTF8DecodeLenient(bad).find(u'\xFFFD'), UnicodeString::npos) << bad;
  }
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
