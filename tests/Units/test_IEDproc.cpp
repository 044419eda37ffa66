#include "IEDproc.h"

#include <random>

#include <gtest/gtest.h>

namespace {

struct TCase {
  const char* In;
  const char* Out;
};

std::string Bytes(std::initializer_list<int> L) {
  std::string R;
  for (int B : L)
    R += static_cast<char>(B);
  return R;
}

bool IsValidUtf8(const std::string& S) {
  return IsValidUTF8(S.data(), S.size());
}

} // namespace

TEST(IEDproc, DecodeHTMLEntitiesAnsiTable) {
  const TCase Cases[] = {
      {"&amp;lt;", "<"},        // amp before lt
      {"&amp;quot;", "&quot;"}, // quot handled first
      {"&amp;amp;amp;", "&"},   // chains collapse
      {"a&nbsp;b&apos;c", "a b'c"},
      {"  a%2Fb  ", "a/b"},
      {"\t\r\na%20b \n", "a b"},
      {"50% off", "50 ff"}, // bad escape: blank, takes two characters
      {"a%00b", "a%00b"},   // value 0 is skipped
      {"%41%42%43", "ABC"},
      {"x%4", "x "}, // one hex digit, then the end
      {"x%", "x "},  // "%" at the end
      {"%C3%A9t%C3%A9", "\xC3\xA9t\xC3\xA9"},
      {"&unknown;", "&unknown;"},
      {"", ""},
  };
  for (const TCase& C : Cases)
    EXPECT_EQ(DecodeHTMLEntitiesAnsi(C.In), C.Out) << C.In;
}

TEST(IEDproc, DecodeHTMLEntitiesAnsiStopCharacter) {
  EXPECT_EQ(DecodeHTMLEntitiesAnsi("a%20b?c%20d", '?'), "a b?c%20d");
  EXPECT_EQ(DecodeHTMLEntitiesAnsi("a%20b?c%20d"), "a b?c d");
  // An escape that produces the stop character moves the stop forward.
  EXPECT_EQ(DecodeHTMLEntitiesAnsi("a%3Fb%20c?d", '?'), "a?b%20c?d");
}

TEST(IEDproc, DecodeHTMLTable) {
  const TCase Cases[] = {
      {"&amp;lt;", "&lt;"}, // produced characters are not decoded again
      {"&#65;&#x42;&#X43;", "ABC"},
      {"&#abc;", " "},
      {"&#;", " "},
      {"&#", " "},
      {"a &amp b", "a &b"}, // blank terminator removed
      {"&unknown;", "&unknown;"},
      {"AT&T", "AT&T"},
      {"x&", "x&"}, // "&" as the last character
      {"&q", "\""}, // a beginning of an entry selects it
      {"& b", "\"b"},
      {"&lt;b&gt;", "<b>"},
      {"&apos;&nbsp;&quot;", "' \""},
      {"&amp", "&"},                // entity at the end needs no terminator
      {"&#233;", "\xE9"},           // 0..255: that byte
      {"&#x4E2D;", "\xE4\xB8\xAD"}, // larger: UTF-8
      {"&#x1F600;", "\xF0\x9F\x98\x80"},
      {"&#xD800;", "\xEF\xBF\xBD"},   // surrogate
      {"&#x110000;", "\xEF\xBF\xBD"}, // above U+10FFFF
      {"&#99999999999999999999;", "\xEF\xBF\xBD"},
      {"&#-5;", "\xEF\xBF\xBD"},
      {"  x  ", "  x  "},
  };
  for (const TCase& C : Cases)
    EXPECT_EQ(DecodeHTML(C.In, false), C.Out) << C.In;
  EXPECT_EQ(DecodeHTML("&#0;", false), std::string(1, '\0'));
}

TEST(IEDproc, DecodeHTMLTrimFlag) {
  EXPECT_EQ(DecodeHTML("\r\n x&amp;y \r\n", true), "x&y");
  EXPECT_EQ(DecodeHTML("\r\n x&amp;y \r\n", false), "\r\n x&y \r\n");
}

TEST(IEDproc, DecodeHTMLNeverGivesInvalidUTF8FromReferences) {
  // Whatever number a reference carries, above 255 the output is UTF-8.
  std::mt19937 Gen(7);
  for (int i = 0; i < 2000; ++i) {
    const uint64_t V = i < 1000 ? Gen() % 0x120000 : (uint64_t(Gen()) << 20) ^ Gen();
    if (V < 256) continue;
    const std::string In = "a&#" + std::to_string(V) + ";b&#x" + [&] {
      char B[32];
      std::snprintf(B, sizeof B, "%llX", static_cast<unsigned long long>(V));
      return std::string(B);
    }() + ";";
    const std::string Out = DecodeHTML(In, false);
    EXPECT_TRUE(IsValidUtf8(Out)) << In;
  }
}

TEST(IEDproc, DecodeHTMLLongInputsStayFast) {
  // Thousands of "&" without any terminator: one pass, not one per "&".
  const std::string S(200000, '&');
  EXPECT_EQ(DecodeHTML(S, false), S);
  const std::string T = std::string(100000, 'x') + "&" + std::string(100000, 'y');
  EXPECT_EQ(DecodeHTML(T, false), T);
}

TEST(IEDproc, EncodeXMLTextAnsi) {
  const TCase Cases[] = {
      {"\\", "&#92;"},
      {"\xE9", "&#233;"},
      {"'", "'"},
      {"a<b>&\"c\"", "a&lt;b&gt;&amp;&quot;c&quot;"},
      {"\x80\x9F\x01\t", "\x80\x9F\x01\t"}, // copied unchanged
      {"\xA0\xFF", "&#160;&#255;"},
      {"", ""},
  };
  for (const TCase& C : Cases)
    EXPECT_EQ(EncodeXMLTextAnsi(C.In), C.Out) << C.In;
}

TEST(IEDproc, EscapeHtmlTextKeepsUtf8AndEscapesTheFiveMarkupCharacters) {
  const TCase Cases[] = {
      {"<a href=\"x\">Ann's & co</a>", "&lt;a href=&quot;x&quot;&gt;Ann&#39;s &amp; co&lt;/a&gt;"},
      {"Gr\xC3\xBC\xC3\x9F\\e", "Gr\xC3\xBC\xC3\x9F\\e"},
      {"", ""},
  };
  for (const TCase& C : Cases)
    EXPECT_EQ(EscapeHtmlText(C.In), C.Out) << C.In;
}

TEST(IEDproc, EncodeThenDecodeGivesEveryByteBack) {
  std::string All;
  for (int B = 1; B < 256; ++B)
    All += static_cast<char>(B);
  All += std::string(1, '\0') + "tail";
  EXPECT_EQ(DecodeHTML(EncodeXMLTextAnsi(All), false), All);
  const std::string Utf8 = "Gr\xC3\xBC\xC3\x9F"
                           "e \xE4\xB8\xAD & <x>";
  EXPECT_EQ(DecodeHTML(EncodeXMLTextAnsi(Utf8), false), Utf8);
}

TEST(IEDproc, URLEncodeAnsi) {
  EXPECT_EQ(URLEncodeAnsi("a b/c?d"), "a%20b/c?d");
  EXPECT_EQ(URLEncodeAnsi("a b/c?d", 0, true), "a%20b/c%3Fd");
  EXPECT_EQ(URLEncodeAnsi("a b/c?d e&f", '?'), "a%20b/c?d e&f");
  EXPECT_EQ(URLEncodeAnsi("a b/c?d e", '?', true), "a%20b/c?d e"); // stop wins
  EXPECT_EQ(URLEncodeAnsi(" \"#%&'*+<>@\\"), "%20%22%23%25%26%27%2A%2B%3C%3E%40%5C");
  EXPECT_EQ(URLEncodeAnsi("/:=;,$?-_.~!()"), "/:=;,$?-_.~!()");
  EXPECT_EQ(URLEncodeAnsi(Bytes({0x00, 0x1F, 0x7F, 0x80, 0xC3, 0xFF})), "%00%1F\x7F%80%C3%FF");
  EXPECT_EQ(URLEncodeAnsi(""), "");
}

TEST(IEDproc, URLEncodeThenDecodeRoundTrip) {
  std::string All;
  for (int B = 1; B < 256; ++B)
    All += static_cast<char>(B);
  // The decoder trims blanks and controls at the ends; keep them inside.
  const std::string S = "x" + All + "x";
  EXPECT_EQ(DecodeHTMLEntitiesAnsi(URLEncodeAnsi(S)), S);
}

TEST(IEDproc, Base64RFC4648Vectors) {
  const TCase Cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"abc", "YWJj"},
      {"ab", "YWI="},
      {"a", "YQ=="},
  };
  for (const TCase& C : Cases) {
    EXPECT_EQ(Base64EncodeAnsi(C.In), C.Out) << C.In;
    EXPECT_EQ(Base64EncodeBuffer(C.In, static_cast<int32_t>(std::strlen(C.In))), C.Out) << C.In;
  }
  EXPECT_EQ(Base64EncodeAnsi(Bytes({0xFB, 0xFF, 0xBF})), "+/+/");
  EXPECT_EQ(Base64EncodeAnsi(std::string(3, '\0')), "AAAA");
  EXPECT_EQ(Base64EncodeBuffer(nullptr, 0), "");
}

TEST(IEDproc, Base64LongInputHasNoLineBreaks) {
  std::string S;
  for (int i = 0; i < 1000; ++i)
    S += static_cast<char>(i * 37);
  const std::string E = Base64EncodeAnsi(S);
  EXPECT_EQ(E.size(), (S.size() + 2) / 3 * 4);
  EXPECT_EQ(E.find_first_not_of(Base64Alphabet + "="), std::string::npos);
  EXPECT_EQ(E, Base64EncodeBuffer(S.data(), static_cast<int32_t>(S.size())));
}

TEST(IEDproc, TrimCharSetAnsi) {
  const TByteSet Set{'x', ' '};
  EXPECT_EQ(TrimCharSetAnsi("x xabcx x", Set), "abc");
  EXPECT_EQ(TrimCharSetAnsi("xx  x", Set), "");
  EXPECT_EQ(TrimCharSetAnsi("a x b", Set), "a x b");
  EXPECT_EQ(TrimCharSetAnsi("\t\r\nab \n", IEDTrimSet), "ab");
  EXPECT_EQ(TrimCharSetAnsi("", Set), "");
}
