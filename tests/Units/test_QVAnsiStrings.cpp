/*
 * Exercises helpers for byte strings: number parsing and formatting, searching, trimming, quoting
 * and locale comparison, mostly through tables of input and expected output. Search results are
 * positions counted from 1, with 0 for no match, except for the functions that return pointers.
 * Several cases use UTF-8 or invalid bytes to show which helpers look at characters and which
 * leave bytes alone. The last test covers the redirection hooks and the 64-bit system check.
 */
#include "QV64BitUtils.h"
#include "QVAnsiStrings.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

// ---------------------------------------------------------------------------
// Numbers

struct IntCase {
  const char* Text;
  bool Valid;
  // Read only when Valid is true; the 0 in the other rows is a filler.
  int32_t Value;
};

// Leading blanks are skipped, but a trailing blank or a leading tab makes the text invalid.
// Hexadecimal input may fill all 32 bits, so "$FFFFFFFF" wraps to -1, while a decimal number must
// fit the signed range: 2147483648 is refused.
TEST(AnsiNumbers, ParsingFollowsThePlatformSyntax) {
  const IntCase Cases[] = {
      {"42", true, 42},
      {" 42", true, 42},
      {"   -7", true, -7},
      {"+5", true, 5},
      {"$1F", true, 31},
      {"0x1f", true, 31},
      {"0X10", true, 16},
      {"-$10", true, -16},
      {"$FFFFFFFF", true, -1},
      {"2147483647", true, INT32_MAX},
      {"-2147483648", true, INT32_MIN},
      {"2147483648", false, 0},
      {"42 ", false, 0},
      {"", false, 0},
      {" ", false, 0},
      {"-", false, 0},
      {"$", false, 0},
      {"12a", false, 0},
      {"1 2", false, 0},
      {"\t3", false, 0},
      {"$1FFFFFFFF", false, 0},
  };
  for (const auto& C : Cases) {
    int32_t V = 0;
    EXPECT_EQ(TryAnsiStrToInt(C.Text, V), C.Valid) << "'" << C.Text << "'";
    if (C.Valid) {
      EXPECT_EQ(V, C.Value) << C.Text;
      // Called for valid rows only, since this variant raises on bad text.
      EXPECT_EQ(AnsiStrToIntChecked(C.Text), C.Value) << C.Text;
    }
    // -99 is not a value in the table, so it can only come from the default.
    EXPECT_EQ(AnsiStrToIntDef(C.Text, -99), C.Valid ? C.Value : -99) << C.Text;
  }
}

TEST(AnsiNumbers, SixtyFourBitRangeAndPartialValue) {
  EXPECT_EQ(AnsiStrToInt64("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(AnsiStrToInt64("-9223372036854775808"), INT64_MIN);
  // Forty one-bits fit into 64, so this stays positive, unlike eight F digits in the 32-bit
  // parser.
  EXPECT_EQ(AnsiStrToInt64("$FFFFFFFFFF"), 0xFFFFFFFFFFLL);
  EXPECT_EQ(AnsiStrToInt64Def("9223372036854775808", 5), 5);
  EXPECT_EQ(AnsiStrToInt64Def("3000000000", 0), 3000000000LL);
  // The value read before the bad byte stays in Value.
  int64_t V = 0;
  EXPECT_FALSE(TryAnsiStrToInt64("12x", V));
  EXPECT_EQ(V, 12);
}

TEST(AnsiNumbers, InvalidTextRaisesConvertErrorNamingIt) {
  try {
    AnsiStrToIntChecked("4x2");
    FAIL() << "no exception";
  } catch (const EConvertError& E) {
    EXPECT_EQ(E.Message(), u"'4x2' is not a valid integer value");
  }
  EXPECT_THROW(AnsiStrToInt64(""), EConvertError);
}

TEST(AnsiNumbers, Formatting) {
  EXPECT_EQ(IntToAnsiStr(-12), "-12");
  EXPECT_EQ(IntToAnsiStr(INT32_MIN), "-2147483648");
  EXPECT_EQ(IntToAnsiStr64(INT64_MAX), "9223372036854775807");
  // The second argument is a minimum width: 255 is padded to four digits, while 0xABCDE keeps all
  // five although two were asked for. Zero still gives one digit, and -1 shows its 32-bit pattern.
  EXPECT_EQ(IntToHexAnsi(255, 4), "00FF");
  EXPECT_EQ(IntToHexAnsi(0xABCDE, 2), "ABCDE");
  EXPECT_EQ(IntToHexAnsi(0, 0), "0");
  EXPECT_EQ(IntToHexAnsi(-1, 1), "FFFFFFFF");
}

// ---------------------------------------------------------------------------
// Searching

TEST(AnsiSearch, Positions) {
  struct {
    const char* Pattern;
    const char* Text;
    int Start;
    int Expected;
  } const From[] = {
      {"ab", "abcab", 1, 1}, {"ab", "abcab", 2, 4}, {"ab", "abcab", 5, 0}, {"ab", "abcab", 0, 1},
      {"x", "abc", 1, 0},    {"", "abc", 1, 0},     {"c", "abc", 3, 3},    {"c", "abc", 4, 0},
  };
  // Start counts from 1, and 0 acts like 1. Searching "ab" in "abcab" from 2 passes over the match
  // at 1 and finds the one at 4. An empty pattern is never found.
  for (const auto& C : From) {
    EXPECT_EQ(StrPosFromAnsi(C.Pattern, C.Text, C.Start), C.Expected)
        << C.Pattern << " in " << C.Text << " from " << C.Start;
    EXPECT_EQ(PosFromAnsi(UTF8Decode(C.Pattern), UTF8Decode(C.Text), C.Start), C.Expected);
  }
  EXPECT_EQ(LastPosAnsi("ab", "abcab"), 4);
  EXPECT_EQ(LastPosAnsi("abc", "ab"), 0);
  EXPECT_EQ(LastPosAnsi("zz", "abcab"), 0);
  EXPECT_EQ(LastPosAnsi("a", "a"), 1);
  EXPECT_EQ(PosCharZAnsi('b', "abc"), 2);
  // The terminating zero can be searched for too and lies one past the last character.
  EXPECT_EQ(PosCharZAnsi('\0', "abc"), 4);
  EXPECT_EQ(PosCharZAnsi('\0', ""), 1);
  EXPECT_EQ(PosCharZAnsi('z', "abc"), 0);
}

TEST(AnsiSearch, ZeroTerminatedPointers) {
  const char* S = "hello world";
  EXPECT_EQ(StrPosAnsi(S, "wor"), S + 6);
  // No match gives a pointer to the terminator, not null, so callers must test the character
  // there. StrScanAnsi below returns null instead.
  EXPECT_EQ(StrPosAnsi(S, "xyz"), S + 11);
  EXPECT_EQ(*StrPosAnsi(S, "xyz"), '\0');
  const char16_t* W = u"hello world";
  EXPECT_EQ(StrPosW(W, u"o w"), W + 4);
  EXPECT_EQ(StrPosW(W, u"q"), W + 11);
  EXPECT_EQ(StrScanAnsi(S, 'o'), S + 4);
  EXPECT_EQ(StrScanAnsi(S, 'q'), nullptr);
  EXPECT_EQ(StrScanAnsi(S, '\0'), S + 11);
}

// An empty Start means the beginning of the text and an empty End means its end, but a marker that
// is given and not found yields an empty result. End is looked for only behind Start, so the first
// "]" in "]a[b]" is ignored.
TEST(AnsiSearch, TextBetween) {
  struct {
    const char16_t* Text;
    const char16_t* Start;
    const char16_t* End;
    const char16_t* Expected;
  } const Cases[] = {
      {u"a[b]c", u"[", u"]", u"b"}, {u"a[b]c", u"[", u"", u"b]c"},
      {u"a[b]c", u"(", u")", u""},  {u"a[b]c", u"", u"]", u"a[b"},
      {u"a[b]c", u"[", u")", u""},  {u"x=1;y=2;", u"y=", u";", u"2"},
      {u"]a[b]", u"[", u"]", u"b"}, {u"", u"", u"", u""},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(TextBetween(C.Text, C.Start, C.End), C.Expected);
  EXPECT_EQ(TextBetweenUTF8("{\"n\":\"\xC3\xA4\"}", u"\"n\":\"", u"\""), u"\u00e4");
}

TEST(AnsiSearch, LastDelimiterSkipsBytesInsideMultiByteCharacters) {
  EXPECT_EQ(LastDelimiterAnsi("/\\", "a/b\\c"), 4);
  EXPECT_EQ(LastDelimiterAnsi(".", "abc"), 0);
  // The first argument is a set: the last occurrence of any of its characters counts, here the "."
  // at 6.
  EXPECT_EQ(LastDelimiterAnsi(".:", "a.b:c.d"), 6);
  // U+00A9 is C2 A9 in UTF-8: the A9 byte is a trail byte, not a delimiter.
  EXPECT_EQ(LastDelimiterAnsi("\xA9", "x\xA9y\xC2\xA9z"), 2);
}

// ---------------------------------------------------------------------------
// Case, trimming, quoting, comparison

TEST(AnsiText, CaseAndTrim) {
  // Only ASCII letters change. The two bytes of the umlaut pass through, although the character
  // has an upper-case form.
  EXPECT_EQ(AnsiUpperCaseASCII("abc \xC3\xA4 xyz"), "ABC \xC3\xA4 XYZ");
  EXPECT_EQ(AnsiLowerCaseASCII("ABC \xC3\x84 XYZ"), "abc \xC3\x84 xyz");
  // Bytes that are not valid UTF-8 survive.
  EXPECT_EQ(AnsiUpperCaseASCII("a\xFF"), "A\xFF");
  struct {
    const char* Text;
    const char* Trimmed;
    const char* Left;
  } const Cases[] = {
      {"  a b  ", "a b", "a b  "}, {" \t \t", "", ""}, {"", "", ""},
      {"\x01x\x1F", "x", "x\x1F"}, {"x", "x", "x"},
  };
  for (const auto& C : Cases) {
    EXPECT_EQ(TrimAnsi(C.Text), C.Trimmed);
    EXPECT_EQ(TrimLeftAnsi(C.Text), C.Left);
  }
}

TEST(AnsiText, Quoting) {
  struct {
    const char* Text;
    char Quote;
    const char* Expected;
  } const Cases[] = {
      {"\"a\"\"b\"", '"', "a\"b"},
      {"abc", '"', "abc"},
      {"\"\"", '"', ""},
      {"'x'", '\'', "x"},
      {"\"abc", '"', "\"abc"},
      {"abc\"", '"', "abc\""},
      {"", '"', ""},
      {"'it''s'", '\'', "it's"},
  };
  // Quotes are removed only when the text has them at both ends, and a doubled quote inside
  // becomes one. Text with a single outer quote comes back unchanged.
  for (const auto& C : Cases)
    EXPECT_EQ(DequotedStrAnsi(C.Text, C.Quote), C.Expected) << C.Text;

  const char* S = "\"a\"\"b\",rest";
  const char* P = S;
  // P is passed by reference and moves behind the closing quote, so the caller can go on parsing
  // at ",rest".
  EXPECT_EQ(ExtractQuotedStrAnsi(P, '"'), "a\"b");
  EXPECT_STREQ(P, ",rest");
  const char* NotQuoted = "abc";
  P = NotQuoted;
  EXPECT_EQ(ExtractQuotedStrAnsi(P, '"'), "");
  // The empty result alone could also mean an empty quoted string; the unmoved pointer shows that
  // there was no quote.
  EXPECT_EQ(P, NotQuoted);
}

TEST(AnsiText, LocaleComparisonIgnoresCase) {
  EXPECT_EQ(AnsiCompareTextA("abc", "ABC"), 0);
  EXPECT_EQ(AnsiCompareTextA("abc", "abd"), -1);
  EXPECT_EQ(AnsiCompareTextA("b", "A"), 1);
  EXPECT_EQ(AnsiCompareTextA("", ""), 0);
  EXPECT_EQ(AnsiCompareTextA("", "a"), -1);
  // Case is ignored beyond ASCII too (a-umlaut against A-umlaut).
  EXPECT_EQ(AnsiCompareTextA("\xC3\xA4pfel", "\xC3\x84PFEL"), 0);
  // Locale order, not byte order: "_" sorts before letters.
  EXPECT_EQ(AnsiCompareTextA("_a", "B"), -1);
  EXPECT_EQ(AnsiCompareTextA("b", "_a"), 1);
  EXPECT_NE(AnsiCompareStrA("abc", "ABC"), 0);
}

TEST(SixtyFourBit, RedirectionHooksAndSystemTest) {
  void* Old = reinterpret_cast<void*>(1);
  EXPECT_TRUE(DisableWowRedirection(Old));
  EXPECT_TRUE(RevertWowRedirection(Old));
  EXPECT_EQ(IsWindows64, IsWindows64Check());
  // A 64-bit process needs a 64-bit system. In a 32-bit build either answer is possible, so
  // nothing is asserted there.
  if (sizeof(void*) == 8) {
    EXPECT_TRUE(IsWindows64);
  }
}

} // namespace
