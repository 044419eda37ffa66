#include "QVWideStrings.h"

#include <gtest/gtest.h>

#include <thread>

#include "UnitsTestSupport.h"

namespace {

TEST(UpperCaseW, SingleCharactersAndTexts) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"a", "A"},
      {"Z", "Z"},
      {"_", "_"},
      {"ä", "Ä"},
      {"ß", "ß"}, // one character stays one character
      {"straße", "STRAßE"},
      {"file.txt", "FILE.TXT"},
      {"éàç1", "ÉÀÇ1"},
      {"\xF0\x90\x90\xA8x", "\xF0\x90\x90\x80X"}, // Deseret small to capital
  };
  for (const auto& c : cases)
    EXPECT_EQ(UpperCaseW(U(c.in)), U(c.out)) << c.in;
}

TEST(UpperCaseW, KeepsLengthAndLoneSurrogates) {
  const UnicodeString lone = {u'a', char16_t(0xD800), u'b'};
  const UnicodeString up = UpperCaseW(lone);
  ASSERT_EQ(up.size(), 3u);
  EXPECT_EQ(up[1], char16_t(0xD800));
  EXPECT_EQ(up[2], u'B');
}

TEST(UTF8ToWide, DecodesAndReplacesInvalidBytes) {
  EXPECT_EQ(UTF8ToWide(""), u"");
  EXPECT_EQ(UTF8ToWide("K\xC3\xA4se"), u"Käse");
  const UnicodeString bad = UTF8ToWide("a\xFF"
                                       "b");
  EXPECT_EQ(bad, UnicodeString(u"a\uFFFDb"));
}

TEST(NormalizeUnicodeNFC, Forms) {
  const UnicodeString composed = u"Caf\u00E9";
  const UnicodeString decomposed = u"Cafe\u0301";
  EXPECT_EQ(NormalizeUnicodeNFC(u""), u"");
  EXPECT_EQ(NormalizeUnicodeNFC(composed), composed);
  EXPECT_EQ(NormalizeUnicodeNFC(decomposed), composed);
  EXPECT_EQ(NormalizeUnicodeNFC(u"plain ascii"), u"plain ascii");
  // Angstrom sign is canonically the letter A with ring.
  EXPECT_EQ(NormalizeUnicodeNFC(u"\u212B"), u"\u00C5");
}

TEST(NormalizeUnicodeNFC, LongerFormLeavesTextUnchanged) {
  // U+0958 is excluded from composition: its form C has two units.
  const UnicodeString s = u"\u0958";
  EXPECT_EQ(NormalizeUnicodeNFC(s), s);
}

TEST(NormalizeUnicodeNFC, SwitchedOffProgramWide) {
  NormalizationOff off;
  const UnicodeString decomposed = u"Cafe\u0301";
  EXPECT_EQ(NormalizeUnicodeNFC(decomposed), decomposed);
}

TEST(StrLenW, CountsToNul) {
  EXPECT_EQ(StrLenW(nullptr), 0u);
  EXPECT_EQ(StrLenW(u""), 0u);
  EXPECT_EQ(StrLenW(u"abc"), 3u);
  const char16_t withNul[] = {u'a', 0, u'b', 0};
  EXPECT_EQ(StrLenW(withNul), 1u);
}

TEST(CompareLocale, IgnoringCaseAndWithCase) {
  struct Case {
    const char* a;
    const char* b;
    int text; // CompareTextLocale
    int str;  // CompareStrLocale
  } cases[] = {
      {"a", "A", 0, -1}, // lower case first when case counts
      {"a", "b", -1, -1}, {"B", "a", 1, 1},       {"é", "É", 0, -1},       {"e", "é", -1, -1},
      {"é", "f", -1, -1}, {"File", "file", 0, 1}, {"abc", "abcd", -1, -1}, {"", "", 0, 0},
      {"_", "a", -1, -1}, {"9", "a", -1, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareTextLocale(U(c.a), U(c.b)), c.text) << c.a << " / " << c.b;
    EXPECT_EQ(CompareTextLocale(U(c.b), U(c.a)), -c.text) << c.b << " / " << c.a;
    EXPECT_EQ(CompareStrLocale(U(c.a), U(c.b)), c.str) << c.a << " / " << c.b;
    EXPECT_EQ(CompareStrLocale(U(c.b), U(c.a)), -c.str) << c.b << " / " << c.a;
    EXPECT_EQ(CompareTextLocale(U(c.a).c_str(), U(c.b).c_str()), c.text);
    EXPECT_EQ(CompareStrLocale(U(c.a).c_str(), U(c.b).c_str()), c.str);
  }
}

TEST(CompareStrLocaleAnsi, BytesDecideLocaleTies) {
  EXPECT_EQ(CompareStrLocaleAnsi("abc", "abc"), 0);
  EXPECT_LT(CompareStrLocaleAnsi("abc", "abd"), 0);
  EXPECT_LT(CompareStrLocaleAnsi("a", "A"), 0);
  // Composed and decomposed e-acute collate equal; the bytes still differ.
  const AnsiString composed = "caf\xC3\xA9";
  const AnsiString decomposed = "cafe\xCC\x81";
  const int r = CompareStrLocaleAnsi(composed, decomposed);
  EXPECT_NE(r, 0);
  EXPECT_EQ(CompareStrLocaleAnsi(decomposed, composed), -r);
}

TEST(CaseSensitiveMode, PerThreadAndOffInNewThreads) {
  EXPECT_FALSE(GetCaseSensitiveMode());
  SetCaseSensitiveMode(true);
  bool inOther = true;
  std::thread t([&] { inOther = GetCaseSensitiveMode(); });
  t.join();
  EXPECT_FALSE(inOther);
  EXPECT_TRUE(GetCaseSensitiveMode());
  SetCaseSensitiveMode(false);
  EXPECT_FALSE(GetCaseSensitiveMode());
}

} // namespace
