/*
 * Pins down the number and text codings: base-224 fields for integers, times and floats, number
 * parsing with either separator, size texts, percent coding and small URL and path texts. Many
 * cases run a value through the encoder and back, and some also fix the exact bytes, because a
 * round trip alone would not notice a change of format. The fixture sets the separators and the
 * size unit before each test, as the parsing and size functions depend on these globals.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "DateUtils.h"
#include "QVUtils.h"
#include "UnitsTestSupport.h"

namespace {

// The cast lets codes above 127 into a char, which may be signed.
AnsiString Bytes(std::initializer_list<int> Codes) {
  AnsiString R;
  for (int c : Codes)
    R.push_back(static_cast<char>(c));
  return R;
}

const TDateTime Jan2020 = 43831.0; // 2020-01-01 00:00:00

// KeepSettings is constructed before SetUp changes the separators and destroyed after TearDown.
// The size unit is saved and put back by hand.
class QVUtilsNumbers : public ::testing::Test {
protected:
  void SetUp() override {
    FormatSettings.DecimalSeparator = u'.';
    FormatSettings.ThousandSeparator = u',';
    SavedUnit = FileSizeUnit;
    FileSizeUnit = 0;
  }
  void TearDown() override { FileSizeUnit = SavedUnit; }
  const FormatSettingsScope KeepSettings{};
  uint8_t SavedUnit = 0;
};

TEST_F(QVUtilsNumbers, ThreeDigitFieldsEncodeExactly) {
  // Digits stand lowest first, each raised by 32 to stay clear of control characters: 224 has the
  // digits 0, 1, 0 and becomes 32, 33, 32. Three digits end at 224^3 - 1 = 11239423.
  struct Case {
    int32_t Value;
    AnsiString Chars;
  } cases[] = {
      {0, Bytes({32, 32, 32})},
      {224, Bytes({32, 33, 32})},
      {11239423, Bytes({255, 255, 255})},
      {1, Bytes({33, 32, 32})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IntToBase224Chars(c.Value), c.Chars) << c.Value;
    EXPECT_EQ(Base224CharsToInt(c.Chars), c.Value) << c.Value;
  }
  EXPECT_EQ(Base224CharsToInt(Bytes({33, 33})), 0) << "two characters";
  EXPECT_EQ(Base224CharsToInt(""), 0);
}

TEST_F(QVUtilsNumbers, WideFieldsRoundTripAndDropHighDigits) {
  for (int64_t v : {int64_t(0), int64_t(223), int64_t(50000), int64_t(5000000000LL),
                    int64_t(224LL * 224 * 224 * 224 * 224 - 1)}) {
    AnsiString s = IntToBase224CharsN(v, 5);
    ASSERT_EQ(s.size(), 5u);
    // The arguments after the width are Min, Max and Default. -7 is not among the values tried, so
    // a rejected field cannot pass for a decoded one.
    EXPECT_EQ(Base224CharsToIntN(s, 5, 0, -1, -7), v) << v;
  }
  // Higher digits are dropped.
  EXPECT_EQ(IntToBase224CharsN(224 * 224 + 5, 2), Bytes({37, 32}));
}

TEST_F(QVUtilsNumbers, WideFieldDecodingRules) {
  AnsiString eleven = IntToBase224CharsN(11, 3);
  EXPECT_EQ(Base224CharsToIntN(eleven, 3, 1, 10, 99), 99) << "above Max";
  EXPECT_EQ(Base224CharsToIntN(eleven, 3, 0, -1, 99), 11) << "Max below Min: no upper bound";
  EXPECT_EQ(Base224CharsToIntN(IntToBase224CharsN(3, 3), 3, 5, 10, 99), 99) << "below Min";
  EXPECT_EQ(Base224CharsToIntN(eleven, 4, 0, -1, 99), 99) << "wrong width";
  EXPECT_EQ(Base224CharsToIntN("    ", 4, 0, -1, 99), 0) << "blank field";
  // Control characters are skipped.
  EXPECT_EQ(Base224CharsToIntN(Bytes({33, 1, 34}), 3, 0, -1, 99), 2 * 224 + 1);
  // Overflow of 64 bits gives Default.
  EXPECT_EQ(Base224CharsToIntN(AnsiString(12, static_cast<char>(255)), 12, 0, -1, 42), 42);
}

TEST_F(QVUtilsNumbers, TimeOfDayFields) {
  bool has = false;
  AnsiString midnight = TimeOfDayToBase224Chars(Jan2020, true);
  // Time is counted in 1/112 s. Midnight is stored as a full day, 86400 * 112 = 9676800 with the
  // digits 0, 192, 192, since a count of 0 would be three blanks, which mean that there is no
  // time.
  EXPECT_EQ(midnight, Bytes({32, 224, 224}));
  EXPECT_EQ(Base224CharsToTimeOfDay(midnight, has), 0.0);
  EXPECT_TRUE(has);
  EXPECT_EQ(TimeOfDayToBase224Chars(Jan2020 + 0.5, false), "   ");
  has = true;
  EXPECT_EQ(Base224CharsToTimeOfDay("   ", has), 0.0);
  EXPECT_FALSE(has);
  // 12:34:56 survives within one unit (1/112 s).
  double t = (12 * 3600 + 34 * 60 + 56) / 86400.0;
  double back = Base224CharsToTimeOfDay(TimeOfDayToBase224Chars(Jan2020 + t, true), has);
  EXPECT_TRUE(has);
  // 45296 s are 5073152 units; the tolerance is one unit as a fraction of a day.
  EXPECT_NEAR(back, t, 1.0 / 9676800.0);
}

TEST_F(QVUtilsNumbers, DateTimeFields) {
  // 43831 days make 37,869,984,000 tenths of a second or 3,786,998,400 seconds. The reader tells
  // the two scales apart by itself, as both fields are read with the same flag below.
  AnsiString tenths = Bytes({160, 252, 118, 41, 47});  // 37,869,984,000
  AnsiString seconds = Bytes({224, 98, 242, 144, 33}); // 3,786,998,400
  EXPECT_EQ(DateTimeToBase224Chars(Jan2020), tenths);
  EXPECT_DOUBLE_EQ(Base224CharsToDateTime(tenths, false), Jan2020);
  EXPECT_DOUBLE_EQ(Base224CharsToDateTime(tenths, true), Jan2020);
  // A field in whole seconds is read as the middle of its second, hence the extra half second.
  EXPECT_DOUBLE_EQ(Base224CharsToDateTime(seconds, false), Jan2020 + 0.5 / 86400);
  // Four characters are not a valid field and count as 0, but the half second is still added.
  EXPECT_DOUBLE_EQ(Base224CharsToDateTime(Bytes({40, 40, 40, 40}), false), 0.5 / 86400);
  EXPECT_EQ(Base224CharsToDateTime("     ", false), 0.0);
  // Whole seconds survive writing and reading.
  TDateTime d = Jan2020 + (3600 * 7 + 61) / 86400.0;
  EXPECT_NEAR(Base224CharsToDateTime(DateTimeToBase224Chars(d), true), d, 1e-9);
}

TEST_F(QVUtilsNumbers, SingleFields) {
  AnsiString s = SingleToBase224Chars(1.5f);
  // The bit pattern of the float is coded as an integer: 1.5f is 0x3FC00000 = 1069547520, with the
  // digits 160, 205, 35, 95, 0.
  EXPECT_EQ(s, Bytes({192, 237, 67, 127, 32}));
  EXPECT_EQ(Base224CharsToSingle(s), 1.5f);
  EXPECT_EQ(Base224CharsToSingle(SingleToBase224Chars(3.25e7f)), 3.25e7f);
  // Beyond the 32-bit pattern range.
  EXPECT_THROW(Base224CharsToSingle(IntToBase224CharsN(int64_t(1) << 33, 5)), ERangeError);
}

TEST_F(QVUtilsNumbers, NumbersWithEitherSeparator) {
  // Where both signs occur, the later one is the decimal separator. A single sign is taken as
  // decimal, and a repeated comma without a dot does not parse.
  struct Case {
    const char* Text;
    double Value;
  } cases[] = {
      {"1.234,5", 1234.5},
      {"1,234.5", 1234.5},
      {"12,5", 12.5},
      {"12.5", 12.5},
      {"1.234.567,89", 1234567.89},
      {" -3,25 ", -3.25},
      {"7", 7.0},
      {"abc", 0.0},
      {"", 0.0},
      {"1,2,3", 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(StrToFloatAnySep(U(c.Text)), c.Value) << c.Text;
    EXPECT_DOUBLE_EQ(StrToFloatAnySepAnsi(c.Text), c.Value) << c.Text;
  }
  EXPECT_EQ(StrToFloatAnySepDef(u"abc", 7), 7);
  EXPECT_EQ(StrToFloatAnySepAnsiDef("x1", 7), 7);
  // A locale with "," as decimal separator reads the same texts alike.
  FormatSettings.DecimalSeparator = u',';
  EXPECT_DOUBLE_EQ(StrToFloatAnySep(u"1.234,5"), 1234.5);
  EXPECT_DOUBLE_EQ(StrToFloatAnySep(u"12.5"), 12.5);
}

TEST_F(QVUtilsNumbers, SizeTexts) {
  EXPECT_EQ(SizeText(-1, true, 0), u" unbekannt ");
  EXPECT_EQ(Trim(SizeText(2147483648LL, false, 5)), u"2 GB");
  // 2684354560 bytes are 2.5 GB. A fraction is not shown, so the text falls back to the next
  // smaller unit, 2560 MB.
  EXPECT_EQ(Trim(SizeText(2684354560LL, false, 5)), u"2,560 MB");
  EXPECT_EQ(Trim(SizeText(999999, true, 0)), u"999,999 Bytes");
  // Without the word Bytes the text ends in three blanks, as wide as " kB".
  EXPECT_EQ(TrimLeft(SizeText(999999, false, 0)), u"999,999   ");
  EXPECT_EQ(Trim(SizeText(1024000, false, 0)), u"1,000 kB");
  EXPECT_EQ(Trim(SizeText(2048, false, 2)), u"2 kB");
  EXPECT_EQ(Trim(SizeText(3LL << 30, false, 3)), u"3,072 MB");
  EXPECT_EQ(Trim(SizeText(3LL << 30, false, 4)), u"3 GB");
  // Mode 0 follows the program-wide unit; 5 ignores it.
  FileSizeUnit = 2;
  EXPECT_EQ(Trim(SizeText(2048, false, 0)), u"2 kB");
  EXPECT_EQ(Trim(SizeText(2048, true, 5)), u"2,048 Bytes");
}

// A broken escape turns into one blank together with up to two characters after it, while %00
// stays as text. Decoding runs once: %2541 gives %41 and not A.
TEST_F(QVUtilsNumbers, PercentCoding) {
  struct Case {
    const char16_t* In;
    const char16_t* Out;
  } decode[] = {
      {u"a%41b", u"aAb"}, {u"50%", u"50 "},   {u"%zz1", u" 1"}, {u"%00", u"%00"},
      {u"%4", u" "},      {u"%2541", u"%41"}, {u"", u""},
  };
  for (const auto& c : decode)
    EXPECT_EQ(PercentDecodeChars(c.In), c.Out) << U8(c.In);
  // The percent sign has to be escaped along with the quotes, or the decoder would take "%c" in
  // the next line for a broken escape.
  EXPECT_EQ(PercentEscapeQuotes(u"\"100%\""), u"%22100%25%22");
  EXPECT_EQ(PercentDecodeChars(PercentEscapeQuotes(u"a\"b%c")), u"a\"b%c");
}

TEST_F(QVUtilsNumbers, UrlTexts) {
  EXPECT_EQ(HttpsToHttpAnsi("HTTPS://Host/x"), "http://Host/x");
  EXPECT_EQ(HttpsToHttpAnsi("https://h/"), "http://h/");
  EXPECT_EQ(HttpsToHttpAnsi("http://h/"), "http://h/");
  // A port is removed when it directly follows the host. Port 0, six digits, a colon in the path
  // and text that is no URL are left as they are.
  struct Case {
    const char* In;
    const char* Out;
  } ports[] = {
      {"http://host:8080/dir/x", "http://host/dir/x"},
      {"http://host:8080", "http://host"},
      {"http://host/dir:1/x", "http://host/dir:1/x"},
      {"http://host:0/x", "http://host:0/x"},
      {"http://host:123456/x", "http://host:123456/x"},
      {"http://host/x", "http://host/x"},
      {"no url:80", "no url:80"},
  };
  for (const auto& c : ports)
    EXPECT_EQ(StripURLPortAnsi(c.In), c.Out) << c.In;
}

TEST_F(QVUtilsNumbers, SmallTexts) {
  EXPECT_EQ(TextBeforeFirstDot(u"a.b.c"), u"a");
  EXPECT_EQ(TextBeforeFirstDot(u"abc"), u"abc");
  EXPECT_EQ(FirstPathSegment(u"\\a\\b", u"d"), u"a");
  EXPECT_EQ(FirstPathSegment(u"", u"d"), u"d");
  EXPECT_EQ(FirstPathSegment(u"\\", u"d"), u"d");
  EXPECT_EQ(FirstPathSegment(u"abc", u"d"), u"abc");
  EXPECT_EQ(FirstPathSegment(u"/a/b", u"d"), u"a");
}

TEST_F(QVUtilsNumbers, RememberedPositionBelongsToThread) {
  EXPECT_EQ(PosRemembered(u"c", u"abc"), 3);
  EXPECT_EQ(LastRememberedPos(), 3);
  EXPECT_EQ(PosRememberedAnsi("", "abc"), 1);
  // Starts at -1 so that the 0 expected below must come from the thread's own failed search.
  int32_t other = -1;
  std::thread t([&] {
    PosRemembered(u"z", u"abc");
    other = LastRememberedPos();
  });
  t.join();
  EXPECT_EQ(other, 0);
  // The search in the other thread has not touched the 1 remembered by this one.
  EXPECT_EQ(LastRememberedPos(), 1);
}

} // namespace
