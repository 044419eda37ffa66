#include "QVAnsiStringUtils.h"

#include "DateUtils.h"
#include "UnitsTestSupport.h"

#include <gtest/gtest.h>
#include "TestLabels.h"

namespace {

// --------------------------------------------------------------------------
// Escaping

TEST(XMLEncode, Table) {
  struct Case {
    const char16_t* in;
    bool markup;
    const char16_t* out;
  } cases[] = {
      {u"a&lt;b", true, u"a&amp;lt;b"}, // an existing entity is escaped again
      {u"x\r\ny\nz", true, u"x&#13;y&#13;z"},
      {u"\r\r\n\n", false, u"&#13;&#13;&#13;"},
      {u"<a href='x'>\"q\"</a>", true, u"&lt;a href=&apos;x&apos;&gt;&quot;q&quot;&lt;/a&gt;"},
      {u"a<b&c\r", false, u"a<b&c&#13;"},
      {u"", true, u""},
      {u"\u00E9t\u00E9", true, u"\u00E9t\u00E9"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(XMLEncode(c.in, c.markup), c.out) << U8(c.in);
  EXPECT_EQ(XMLEncodeAnsi("a<b>&'\"\r\n"), "a&lt;b&gt;&amp;&apos;&quot;&#13;");
}

// The bytes of request bodies: markup always escaped, line breaks kept or
// only CR as a reference, every other byte as it is.
TEST(XMLEscapeMarkupAnsi, Table) {
  struct Case {
    const char* in;
    bool cr;
    const char* out;
  } cases[] = {
      {"a&b<c>d\"e'f", false, "a&amp;b&lt;c&gt;d&quot;e&apos;f"},
      {"a&b<c>d\"e'f", true, "a&amp;b&lt;c&gt;d&quot;e&apos;f"},
      {"x\r\ny\rz\n\t", false, "x\r\ny\rz\n\t"},
      {"x\r\ny\rz\n\t", true, "x&#13;\ny&#13;z\n\t"},
      {"\x01\x7f\xc3\xa9&amp;", false, "\x01\x7f\xc3\xa9&amp;amp;"},
      {"", true, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(XMLEscapeMarkupAnsi(c.in, c.cr), c.out) << c.in << " " << c.cr;
}

TEST(JSONQuoteText, Table) {
  struct Case {
    UnicodeString in;
    UnicodeString out;
  } cases[] = {
      {u"", u"\"\""},
      {u"plain text", u"\"plain text\""},
      {u"a\tb\r\nc", u"\"ab\\nc\""}, // TAB and CR dropped, LF escaped
      {u"/\u00E9", u"\"/\u00E9\""},  // slash and non-ASCII copied
      {u"q\"\\", u"\"q\\\"\\\\\""},
      {UnicodeString(u"\x00\x01\x0B\x1F", 4), u"\"\\u0000\\u0001\\u000B\\u001F\""},
      {u"\b\f", u"\"\""},
      {u"[]{}#~\x7F", u"\"[]{}#~\x7F\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(JSONQuoteText(c.in), c.out) << U8(c.in);
}

TEST(HTMLHelpers, LinksBreaksAndQuotes) {
  EXPECT_EQ(HTMLLink(u"t", u""), u"<a href=\"t\">t</a>");
  EXPECT_EQ(HTMLLink(u"docs", u"http://x/y"), u"<a href=\"http://x/y\">docs</a>");
  EXPECT_EQ(TextToHTMLBreaks(u"a\r\nb\nc\rd"), u"a<br>\r\nb<br>\nc\rd");
  EXPECT_EQ(TextToHTMLBreaks(u"\n"), u"<br>\n");
  EXPECT_EQ(DoubleQuoteChars(u"say \"hi\""), u"say \"\"hi\"\"");
  EXPECT_EQ(LFToCRLFAnsi("a\nb\r\nc"), "a\r\nb\r\r\nc");
  EXPECT_EQ(CommaToCRLF(u"a,b,"), u"a\r\nb\r\n");
  EXPECT_EQ(CommaToCRLFAnsi("x,y"), "x\r\ny");
}

// --------------------------------------------------------------------------
// Replacement

TEST(ReplaceTextKeepCase, Table) {
  struct Case {
    const char16_t* text;
    const char16_t* find;
    const char16_t* repl;
    bool firstOnly, notBeforeLetter;
    const char16_t* out;
    bool result;
  } cases[] = {
      {u"Hello hello HELLO", u"hello", u"bye", false, false, u"Bye bye Bye", true},
      {u"aaa", u"a", u"ab", false, false, u"abaa", true}, // replacement holds the text
      {u"cat cats", u"cat", u"dog", false, true, u"dog cats", true},
      {u"a a a", u"a", u"b", true, false, u"b a a", true},
      {u"abb", u"ab", u"ca", false, false, u"cca", true}, // match across inserted text
      {u"\u00C4rger", u"\u00E4rger", u"zorn", false, false, u"zorn", true}, // non-ASCII first
      {u"1x 1X", u"1x", u"Two", false, false, u"Two Two", true},
      {u"nothing", u"xyz", u"q", false, false, u"nothing", false},
      {u"abc", u"", u"q", false, false, u"abc", false},
      {u"Remove me", u"remove ", u"", false, false, u"me", true},
  };
  for (const auto& c : cases) {
    UnicodeString s = c.text;
    EXPECT_EQ(ReplaceTextKeepCase(s, c.find, c.repl, c.firstOnly, c.notBeforeLetter), c.result)
        << U8(c.text);
    EXPECT_EQ(s, c.out) << U8(c.text);
  }
  EXPECT_EQ(ReplaceAll(u"Hello hello HELLO", u"hello", u"bye"), u"Bye bye Bye");
}

TEST(ReplaceTextAnsiKeepCase, Table) {
  struct Case {
    const char* text;
    const char* find;
    const char* repl;
    bool firstOnly, wholeWord;
    const char* out;
    bool result;
  } cases[] = {
      {"cats cat", "cat", "dog", false, true, "cats cat", false}, // stops at "cats"
      {"cat, Cat", "cat", "dog", false, true, "dog, Dog", true},
      {"cat", "cat", "dog", false, true, "dog", true}, // at the very end
      {"cat dog cats", "cat", "cow", false, true, "cow dog cats", true},
      {"Hello HELLO hello", "hello", "bye", false, false, "Bye Bye bye", true},
      {"aaa", "a", "ab", false, false, "abaa", true},
      {"x x", "x", "y", true, false, "y x", true},
      {"abc", "", "q", false, false, "abc", false},
  };
  for (const auto& c : cases) {
    AnsiString s = c.text;
    EXPECT_EQ(ReplaceTextAnsiKeepCase(s, c.find, c.repl, c.firstOnly, c.wholeWord), c.result)
        << c.text;
    EXPECT_EQ(s, c.out) << c.text;
  }
}

TEST(ReplaceUnlessFollowedBy, EachOccurrenceOnce) {
  UnicodeString s = u"&&";
  EXPECT_TRUE(ReplaceUnlessFollowedBy(s, u"&", u"&amp;"));
  EXPECT_EQ(s, u"&amp;&amp;");
  s = u"a&amp;b&c";
  EXPECT_TRUE(ReplaceUnlessFollowedBy(s, u"&", u"&amp;", u"amp;", u"lt;"));
  EXPECT_EQ(s, u"a&amp;b&amp;c");
  s = u"abc";
  EXPECT_FALSE(ReplaceUnlessFollowedBy(s, u"", u"x"));
  EXPECT_FALSE(ReplaceUnlessFollowedBy(s, u"z", u"x"));
  EXPECT_EQ(s, u"abc");
  AnsiString a = "x&y&";
  EXPECT_TRUE(ReplaceUnlessFollowedByAnsi(a, "&", "&amp;"));
  EXPECT_EQ(a, "x&amp;y&amp;");
  a = "&&";
  // The first is followed by "&" and stays; the second is replaced.
  EXPECT_TRUE(ReplaceUnlessFollowedByAnsi(a, "&", "-", "&", "", ""));
  EXPECT_EQ(a, "&-");
}

TEST(ReplaceTextOnce, RepeatsFromTheStart) {
  UnicodeString s = u"aaaa";
  EXPECT_TRUE(ReplaceTextOnce(s, u"aa", u"a"));
  EXPECT_EQ(s, u"a");
  s = u"xax";
  EXPECT_TRUE(ReplaceTextOnce(s, u"a", u"aa")); // holds the text: once
  EXPECT_EQ(s, u"xaax");
  s = u"abc";
  EXPECT_FALSE(ReplaceTextOnce(s, u"", u"q"));
  EXPECT_FALSE(ReplaceTextOnce(s, u"Abc", u"q")); // case-sensitive
  AnsiString a = "a  b   c";
  EXPECT_TRUE(ReplaceTextOnceAnsi(a, "  ", " "));
  EXPECT_EQ(a, "a b c");
}

TEST(ReplaceTextOnce, EndsOnSelfFeedingReplacement) {
  // Each round forms a new match with the neighbours; the call still returns.
  AnsiString a = "aaba";
  EXPECT_TRUE(ReplaceTextOnceAnsi(a, "aba", "baab"));
  AnsiString b = "aab";
  EXPECT_TRUE(ReplaceTextAnsiKeepCase(b, "ab", "bbaa", false, false));
}

// --------------------------------------------------------------------------
// Case

TEST(CaseOfCharacters, Table) {
  EXPECT_EQ(UpCaseW(u'a'), u'A');
  EXPECT_EQ(UpCaseW(u'_'), u'_');
  EXPECT_EQ(UpCaseW(u'\u00E4'), u'\u00C4');
  EXPECT_EQ(UpCaseW(u'\u00DF'), u'\u00DF'); // no single-character upper case
  EXPECT_EQ(UpCaseW(u'\u00FF'), u'\u0178');
  EXPECT_EQ(LoCaseW(u'Q'), u'q');
  EXPECT_EQ(LoCaseW(u'\u00C4'), u'\u00E4');
  EXPECT_EQ(LoCaseW(u'\u0130'), u'i');
  EXPECT_EQ(UpCaseAnsiChar('z'), 'Z');
  EXPECT_EQ(UpCaseAnsiChar('\xE4'), '\xC4');
  EXPECT_EQ(UpCaseAnsiChar('\xFF'), '\xFF'); // its upper case is not Latin-1
  EXPECT_EQ(UpCaseAnsiChar('\xB5'), '\xB5');
  EXPECT_EQ(UpperCaseAnsiASCII("abc\xE4z1"), "ABC\xE4Z1");
}

// --------------------------------------------------------------------------
// Padding and widths

TEST(Padding, Table) {
  EXPECT_EQ(PadOrCutRight(u"abcdef", 3), u"abc");
  EXPECT_EQ(PadOrCutRight(u"ab", 4), u"ab  ");
  EXPECT_EQ(PadOrCutRightAnsi("abcdef", 3), "abc");
  EXPECT_EQ(PadOrCutRightAnsi("", 2), "  ");
  EXPECT_EQ(PadRight(u"abcdef", 3), u"abcdef");
  EXPECT_EQ(PadRight(u"ab", 4), u"ab  ");
  EXPECT_EQ(PadLeft(u"7", 3), u"  7");
  EXPECT_EQ(PadLeft(u"1234", 3), u"1234");
  EXPECT_EQ(PadLeftAnsi("x", 2), " x");
  EXPECT_EQ(StringOfCharW(u'x', 3), u"xxx");
  EXPECT_EQ(StringOfCharW(u'x', 0), u"");
  EXPECT_EQ(StringOfCharAnsi('-', -1), "");
  EXPECT_EQ(BlankStringAnsi(2), "  ");
  EXPECT_EQ(BlanksToZeros(u"  12"), u"0012");
  EXPECT_EQ(BlanksToZerosAnsi(" 1 "), "010");
  EXPECT_EQ(RemoveBlanks(u" a b "), u"ab");
  EXPECT_EQ(RemoveBlanksAnsi("1 000"), "1000");
}

TEST(NumberWidths, RightAlignedNeverCut) {
  EXPECT_EQ(IntToStrWidth(-42, 5), u"  -42");
  EXPECT_EQ(IntToStrWidth(123456, 3), u"123456");
  EXPECT_EQ(IntToStrWidth2(7, 2), u" 7");
  EXPECT_EQ(IntToStrWidthAnsi(0, 3), "  0");
  EXPECT_EQ(Int64ToStrWidth(int64_t(1) << 40, 15), u"  1099511627776");
  EXPECT_EQ(Int64ToStrWidthAnsi(INT64_MIN, 1), "-9223372036854775808");
  EXPECT_EQ(WordToStrWidth(65535, 7), u"  65535");
  EXPECT_EQ(WordToStrWidth2(1, 0), u"1");
  EXPECT_EQ(CountQuestionMarks(u"a??b?"), 3);
  EXPECT_EQ(CountQuestionMarksAnsi("none"), 0);
  EXPECT_EQ(ByteSumAnsi("\xFF\x01"), 256);
  EXPECT_EQ(ByteSumAnsi(""), 0);
}

// --------------------------------------------------------------------------
// Yes/no

TEST(YesTexts, Table) {
  struct Case {
    const char16_t* text;
    bool yes;
  } cases[] = {{u"", false},   {u"Yes", true}, {u"ja", true},      {u"1", true},
               {u"J", true},   {u"y", true},   {u"0", false},      {u"N", false},
               {u" y", false}, {u"no", false}, {u"\u0100", false}, {u"true", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(IsYesText(c.text), c.yes) << U8(c.text);
    const AnsiString a = U8(c.text);
    if (a.size() == UnicodeString(c.text).size()) {
      EXPECT_EQ(IsYesTextAnsi(a), c.yes) << a;
    }
  }
  EXPECT_EQ(BoolToYN(true), u"Y");
  EXPECT_EQ(BoolToYN(false), u"N");
  EXPECT_EQ(BoolToYN3(true), u"Y");
  EXPECT_EQ(BoolToYN2(false), "N");
  EXPECT_EQ(BoolToJaNein(true), u"Ja");
  EXPECT_EQ(BoolToJaNein(false), u"Nein");
  EXPECT_EQ(JaNeinTexts[false], u"Nein");
  EXPECT_EQ(JaNeinTexts[true], u"Ja");
  EXPECT_EQ(FirstCharOrBlank(u""), u' ');
  EXPECT_EQ(FirstCharOrBlank(u"xy"), u'x');
  EXPECT_EQ(FirstCharOrBlankAnsi(""), ' ');
}

// --------------------------------------------------------------------------
// Numbers with decimals

TEST(FloatToStrFixed, WidthDecimalsAndSeparator) {
  FormatSettingsScope keep;
  FormatSettings.DecimalSeparator = u'.';
  EXPECT_EQ(FloatToStrFixed(3.14159, 8, 2), u"    3.14");
  EXPECT_EQ(FloatToStrFixed(12345.678, 3, 1), u"12345.7");
  EXPECT_EQ(FloatToStrFixed2(2.5, 0, 0), u"2"); // round half to even
  EXPECT_EQ(FloatToStrFixed3(-0.25, 6, 2), u" -0.25");
  EXPECT_EQ(FloatToStrFixed4(1, 1, 3), u"1.000");
  FormatSettings.DecimalSeparator = u',';
  EXPECT_EQ(FloatToStrFixed(3.14159, 8, 2), u"    3,14");
  EXPECT_EQ(FloatToStrFixedAnsi(0.5, 0, 1), "0,5");
}

TEST(FloatToStrGrouped, ThousandsGroups) {
  FormatSettingsScope keep;
  FormatSettings.ThousandSeparator = u'.';
  EXPECT_EQ(FloatToStrGrouped(1234567.89, 5, 3), u"1.234.567.890");
  FormatSettings.ThousandSeparator = u',';
  EXPECT_EQ(FloatToStrGrouped(1234567.89, 5, 3), u"1,234,567,890");
  EXPECT_EQ(FloatToStrGrouped(1.5, 5, 3), u"1,500");
  EXPECT_EQ(FloatToStrGrouped(999.999, 5, 3), u"999,999");
  EXPECT_EQ(FloatToStrGrouped(1000, 5, 3), u"1,000,000");
  EXPECT_EQ(FloatToStrGrouped(0.5, 5, 3), u"  500"); // below 1: plain count
  EXPECT_EQ(FloatToStrGrouped(0, 5, 3), u"    0");
}

// --------------------------------------------------------------------------
// Tokens

TEST(Tokens, FetchWordAndSplitFirstToken) {
  UnicodeString s = u"ab cd ef";
  EXPECT_EQ(FetchWord(s), u"ab");
  EXPECT_EQ(s, u"cd ef");
  s = u"abc";
  EXPECT_EQ(FetchWord(s), u"abc");
  EXPECT_EQ(s, u"");
  s = u"  key = value \t";
  EXPECT_EQ(SplitFirstToken(s, u'=', true), u"key ");
  EXPECT_EQ(s, u"value");
  s = u" a:b ";
  EXPECT_EQ(SplitFirstToken(s, u':', false), u" a");
  EXPECT_EQ(s, u"b ");
  s = u"none";
  EXPECT_EQ(SplitFirstToken(s, u':', true), u"none");
  EXPECT_EQ(s, u"");
}

TEST(Tokens, FetchTokenAnsi) {
  AnsiString s = "  a; \tb ;c";
  EXPECT_EQ(FetchTokenAnsi(s, ';'), "a");
  EXPECT_EQ(s, "b ;c");
  EXPECT_EQ(FetchTokenAnsi(s, ';'), "b ");
  EXPECT_EQ(FetchTokenAnsi(s, ';'), "c");
  EXPECT_EQ(s, "");
  AnsiString tools = "copy\xDF/x\xDF";
  EXPECT_EQ(FetchTokenAnsi(tools, '\xDF'), "copy");
  EXPECT_EQ(tools, "/x\xDF");
}

TEST(Tokens, CodeTokens) {
  struct Case {
    const char16_t* in;
    const char16_t* token;
    const char16_t* rest;
  } cases[] = {
      {u"name(a, b)", u"name", u"(a, b)"}, // "(" stays with the arguments
      {u",a;b", u",a", u"b"},              // a separator at position 1 takes no part
      {u"abc", u"abc", u""},
      {u"  x y", u"x", u"y"},
      {u"f [1]", u"f", u"[1]"},
      {u"g{h}", u"g", u"h}"},
      {u"a,b;c", u"a", u"b;c"},
      {u"", u"", u""},
  };
  for (const auto& c : cases) {
    UnicodeString s = c.in;
    EXPECT_EQ(FetchCodeToken(s), c.token) << U8(c.in);
    EXPECT_EQ(s, c.rest) << U8(c.in);
    AnsiString a = U8(c.in);
    EXPECT_EQ(FetchCodeTokenAnsi(a, true), U8(c.token)) << U8(c.in);
    EXPECT_EQ(a, U8(c.rest)) << U8(c.in);
  }
  AnsiString keep = "call(x)";
  EXPECT_EQ(FirstCodeTokenAnsi(keep), "call");
  EXPECT_EQ(keep, "call(x)");
  AnsiString raw = "  a,b";
  EXPECT_EQ(FetchTokenMultiAnsi(raw, ',', 0, 0, 0, 0, 0, false), "  a");
  EXPECT_EQ(raw, "b");
  UnicodeString w = u"k=v=w";
  EXPECT_EQ(FetchTokenMulti(w, u'=', 0, 0, 0, 0, 0), u"k");
  EXPECT_EQ(w, u"v=w");
}

// --------------------------------------------------------------------------
// Dates

QV_DATE_SUITE(DateTexts);

TEST(DateTexts, CompactAndISO) {
  const TDateTime t = EncodeDate(2024, 3, 7) + EncodeTime(9, 5, 3, 0);
  EXPECT_EQ(DateToYMDCompact(t), u"20240307");
  EXPECT_EQ(DateToISOText(t), u"2024-03-07");
  EXPECT_EQ(TimeToHMSCompact(t), u"090503");
  EXPECT_EQ(TimeToColonText(t), u"09:05:03");
  EXPECT_EQ(TimeToColonText(EncodeTime(23, 59, 59, 0)), u"23:59:59");
}

TEST(DateTexts, TimeWithMilliseconds) {
  FormatSettingsScope keep;
  FormatSettings.LongTimeFormat = u"hh:nn:ss";
  FormatSettings.TimeSeparator = u':';
  EXPECT_EQ(TimeWithMsText(EncodeTime(12, 0, 0, 7)), "12:00:00.7");
  EXPECT_EQ(TimeWithMsText(EncodeTime(1, 2, 3, 456)), "01:02:03.456");
  const AnsiString now = TimeWithMsText();
  const size_t dot = now.rfind('.');
  ASSERT_NE(dot, AnsiString::npos);
  EXPECT_EQ(dot, 8u);
  EXPECT_GE(now.size(), 10u);
  EXPECT_LE(now.size(), 12u);
}

// --------------------------------------------------------------------------
// Storage forms

TEST(Conversions, Latin1AndUTF8) {
  EXPECT_EQ(WideToLatin1(u"a\u00E9\u20AC"), "a\xE9?");
  EXPECT_EQ(Latin1ToWide("\xE9x"), u"\u00E9x");
  EXPECT_EQ(WideToUTF8(u"\u00E9"), "\xC3\xA9");
  EXPECT_EQ(UTF8ToWide("\xC3\xA9"), u"\u00E9");
  EXPECT_EQ(AssignString2(u"x"), u"x");
  EXPECT_EQ(AssignString3(u"y"), u"y");
  EXPECT_EQ(AssignAnsiString("z"), "z");
  EXPECT_EQ(AssignAnsi("w"), "w");
}

TEST(Conversions, UTF8EncodeLimited) {
  const UnicodeString s = u"\u00E4\u00E4\u00E4\u00E4";
  EXPECT_EQ(UTF8EncodeLimited(s, 5), "\xC3\xA4\xC3\xA4");
  EXPECT_EQ(UTF8EncodeLimited(s, 0), UTF8Encode(s));
  EXPECT_EQ(UTF8EncodeLimited(s, 8), UTF8Encode(s));
  EXPECT_EQ(UTF8EncodeLimited(s, 1), "");
  EXPECT_EQ(UTF8EncodeLimited(u"a\U0001F600", 4), "a"); // a surrogate pair goes whole
  UTF8String out;
  UTF8EncodeLimitedVar(s, 3, out);
  EXPECT_EQ(out, "\xC3\xA4");
}

TEST(Conversions, UTF8EncodeKeepStored) {
  const UnicodeString text = u"Cafe\u0301";
  UTF8String dest;
  UTF8EncodeKeepStored(text, "Cafe\xCC\x81", dest);
  EXPECT_EQ(dest, "Cafe\xCC\x81");
  UTF8EncodeKeepStored(u"Other", "Cafe\xCC\x81", dest);
  EXPECT_EQ(dest, "Other");
  UTF8EncodeKeepStored(text, "", dest);
  EXPECT_EQ(dest, UTF8Encode(text));
  UTF8EncodeKeepStored(u"", "\xFF", dest); // invalid bytes never stand for a text
  EXPECT_EQ(dest, "");
}

TEST(Conversions, MarkedAnsi) {
  using namespace std::string_literals;
  EXPECT_EQ(WideToMarkedAnsi(u"abc", 0), "abc");
  EXPECT_EQ(WideToMarkedAnsi(u"\u00E9", 0), "\xE9");
  EXPECT_EQ(WideToMarkedAnsi(u"\u00E9", 2), "\0\1\xC3\xA9"s);
  EXPECT_EQ(WideToMarkedAnsi(u"\u20AC", 0), "\xE2\x82\xAC");
  EXPECT_EQ(WideToMarkedAnsi(u"\u20AC", 3), "\xE2\x82\xAC"); // fits: no marker
  EXPECT_EQ(WideToMarkedAnsi(u"\u20AC\u20AC", 4), "\0\1\xE2\x82\xAC\xE2\x82\xAC"s);
  EXPECT_EQ(DecodeMarkedAnsi("\0\1abc"s), u"abc");
  EXPECT_EQ(DecodeMarkedAnsi("\0"s), UnicodeString(1, u'\0'));
  EXPECT_EQ(DecodeMarkedAnsi("\0\0a\0b\0"s), u"ab");
  EXPECT_EQ(DecodeMarkedAnsi("\0\x41\x42\0"s), UnicodeString({char16_t(0x4100), char16_t(0x42)}));
  EXPECT_EQ(DecodeMarkedAnsi("\xE9"), u"\u00E9");
  EXPECT_EQ(DecodeMarkedAnsi(""), u"");
  for (const UnicodeString& t : {UnicodeString(u"plain"), UnicodeString(u"\u00E9t\u00E9"),
                                 UnicodeString(u"\u6587\u4EF6\U0001F600")}) {
    EXPECT_EQ(DecodeMarkedAnsi(WideToMarkedAnsi(t, 2)), t);
    EXPECT_EQ(DecodeMarkedAnsi(WideToMarkedAnsi(t, 1)), t);
  }
  EXPECT_EQ(DecodeUTF8OrAnsi("\xC3\xA9", true), u"\u00E9");
  EXPECT_EQ(DecodeUTF8OrAnsi("\xC3\xA9", false), u"\u00C3\u00A9");
}

// --------------------------------------------------------------------------
// Tests

TEST(TextTests, StartsWithAndContainsAnyOf) {
  EXPECT_TRUE(StartsWithW(u"abc", u""));
  EXPECT_TRUE(StartsWithW(u"abc", u"ab"));
  EXPECT_FALSE(StartsWithW(u"ab", u"abc"));
  EXPECT_FALSE(StartsWithW(u"Abc", u"ab"));
  EXPECT_TRUE(StartsWithAnsi("abc", "abc"));
  EXPECT_FALSE(StartsWithAnsi("", "a"));
  EXPECT_TRUE(ContainsAnyOf(u"Hello World", {u"xyz", u"WORLD"}));
  EXPECT_FALSE(ContainsAnyOf(u"Hello World", {}));
  EXPECT_FALSE(ContainsAnyOf(u"Hello", {u"", u"z"}));
  EXPECT_TRUE(ContainsAnyOfAnsi("path/To/File", {"to/f"}));
  EXPECT_FALSE(ContainsAnyOfAnsi("abc", {"abcd"}));
}

} // namespace
