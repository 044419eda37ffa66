/*
 * Checks the conversions that give stored names and settings their form, mostly by going there and
 * back. Byte strings are turned into characters allowed in file names by the alphabets in
 * XYEncodings, and the packing tests run the same pair of functions in the opposite direction to
 * shorten a name. An encrypted name joins these steps: its bytes are kept, packed or compressed,
 * four bytes are inserted, the block is encrypted and then written with one of the alphabets 1 to
 * 4. Setting texts use an escape of their own. Known answers fix the stored form itself, which
 * round trips alone could not do.
 */
#include "QVFilenameTools.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "QVAnsiStringUtils.h"

namespace {

AnsiString AllBytes() {
  AnsiString S;
  // The counter is an int because a char could never reach 256 and the loop would not end.
  for (int b = 0; b < 256; ++b)
    S += static_cast<char>(b);
  return S;
}

// ---- group encodings ----

TEST(QVEncodeXY, AlphabetsHaveTheirSizesAndNoForbiddenCharacters) {
  // Entry 0 only fills the place, as the encodings are counted from 1. The size decides how much a
  // group holds: 85^5 is 4437053125, enough for four bytes, and 63^4 is 15752961, which is below
  // 256^3, so four characters fit into three bytes.
  const size_t Sizes[7] = {0, 85, 85, 85, 85, 82, 63};
  for (int e = 1; e <= 6; ++e) {
    const AnsiString& T = XYEncodings[e].TheTable;
    EXPECT_EQ(T.size(), Sizes[e]) << e;
    // A character that stood in the table twice would have two values, and decoding could not be
    // exact.
    EXPECT_EQ(std::set<char>(T.begin(), T.end()).size(), T.size()) << e;
    // These are the characters that Windows forbids in file names; the slash is also the one Linux
    // cannot have.
    EXPECT_EQ(T.find_first_of("\"*/:<>?\\|"), AnsiString::npos) << e;
  }
  // The differences between the tables decide which one can be used when a caller forbids a
  // character: 2 has no semicolon, 3 no DEL, and 4 lacks all of the signs checked for it.
  EXPECT_EQ(XYEncodings[1].TheTable.find_first_of(" ."), AnsiString::npos);
  EXPECT_NE(XYEncodings[1].TheTable.find('\x7F'), AnsiString::npos);
  EXPECT_EQ(XYEncodings[2].TheTable.find(';'), AnsiString::npos);
  EXPECT_EQ(XYEncodings[3].TheTable.find('\x7F'), AnsiString::npos);
  EXPECT_EQ(XYEncodings[4].TheTable.find_first_of(" #%.;~\x7F"), AnsiString::npos);
  EXPECT_EQ(XYEncodings[6].TheTable.find('X'), AnsiString::npos);
}

TEST(QVEncodeXY, NormalModeRoundTripsEveryByteValue) {
  for (int e = 1; e <= 4; ++e) {
    for (int b = 0; b < 256; ++b) {
      // Four bytes make a full group, so lengths 1 to 6 cover the short groups, a full one, and a
      // full one followed by a short one.
      for (size_t Len = 1; Len <= 6; ++Len) {
        // the byte at every position of groups, with and without trailing zeros
        AnsiString In(Len, static_cast<char>(b));
        // The first byte differs from the others, so a mix-up in the order of bytes shows. For b =
        // 0 and length 3 the input is FF 00 00.
        In[0] = static_cast<char>(255 - b);
        bool Ok = false, Ok2 = false;
        const AnsiString Enc = QVEncodeXY(In, XYEncodings[e], Ok);
        ASSERT_TRUE(Ok);
        for (char c : Enc)
          ASSERT_NE(XYEncodings[e].TheTable.find(c), AnsiString::npos);
        ASSERT_EQ(QVDecodeXY(Enc, XYEncodings[e], Ok2), In) << e << " " << b << " " << Len;
        ASSERT_TRUE(Ok2);
      }
    }
    bool Ok = false, Ok2 = false;
    EXPECT_EQ(QVDecodeXY(QVEncodeXY(AllBytes(), XYEncodings[e], Ok), XYEncodings[e], Ok2),
              AllBytes());
  }
}

TEST(QVEncodeXY, GroupSizesAndEmptyInput) {
  bool Ok = false;
  EXPECT_EQ(QVEncodeXY("", XYEncodings[1], Ok), "");
  EXPECT_TRUE(Ok);
  EXPECT_EQ(QVDecodeXY("", XYEncodings[1], Ok), "");
  EXPECT_TRUE(Ok);
  // Four bytes give five characters. A single byte needs at most two, since 85^2 is 7225 and so
  // more than 256.
  EXPECT_EQ(QVEncodeXY("abcd", XYEncodings[1], Ok).size(), 5u);
  for (int b = 0; b < 256; ++b)
    EXPECT_LE(QVEncodeXY(AnsiString(1, static_cast<char>(b)), XYEncodings[1], Ok).size(), 2u);
  // byte-exact: one zero byte is the first character; "\0\0" needs the +1 count
  EXPECT_EQ(QVEncodeXY(AnsiString(1, '\0'), XYEncodings[1], Ok), "A");
  EXPECT_EQ(QVDecodeXY("A", XYEncodings[1], Ok), AnsiString(1, '\0'));
  // The length is given because the literal would otherwise end at its first zero byte. Zeros at
  // the end must survive, as the decoder has no other record of the length.
  const AnsiString Zeros("ab\0\0\0", 5);
  EXPECT_EQ(QVDecodeXY(QVEncodeXY(Zeros, XYEncodings[1], Ok), XYEncodings[1], Ok), Zeros);
}

TEST(QVDecodeXY, ForeignCharacterFailsWithInputBack) {
  // Ok starts as true, so the false seen afterwards must have been set by the call.
  bool Ok = true;
  EXPECT_EQ(QVDecodeXY("ab/cd", XYEncodings[1], Ok), "ab/cd");
  EXPECT_FALSE(Ok);
  Ok = true;
  EXPECT_EQ(QVDecodeXY("abc\xE0", XYEncodings[1], Ok), "abc\xE0");
  EXPECT_FALSE(Ok);
  // largest 5-digit group is beyond 4 bytes in the 257 count
  Ok = true;
  // Five times the last character stands for 85^5 - 1, or 4437053124, while four digits to the
  // base 257 have only 4362470401 values. Such a group can't have come from the encoder and is
  // refused.
  const AnsiString Big(5, XYEncodings[1].TheTable.back());
  EXPECT_EQ(QVDecodeXY(Big, XYEncodings[1], Ok), Big);
  EXPECT_FALSE(Ok);
}

// Packing turns the pair round: the name is read as if it were encoded text, which gives fewer
// bytes, and encoding these brings the name back.
TEST(QVDecodeXY, PackingAlphabetsRoundTripNames) {
  struct Case {
    int Enc;
    const char* Name;
  } Cases[] = {{6, "Report 2024.txt"},
               {6, "a"},
               {6, "abc"},
               {6, "abcd"},
               {6, "zzzz9999 ..."},
               {5, "X-File (1).doc"},
               {5, "a@b"},
               {5, "[x]{y}_#$%&!+,;="}};
  for (const auto& C : Cases) {
    bool Ok = false, Ok2 = false;
    const AnsiString Packed = QVDecodeXY(C.Name, XYEncodings[C.Enc], Ok);
    ASSERT_TRUE(Ok) << C.Name;
    EXPECT_EQ(QVEncodeXY(Packed, XYEncodings[C.Enc], Ok2), C.Name);
    EXPECT_TRUE(Ok2);
    // Only whole groups have an exact size: "abcd" packs into 3 bytes and the 12 characters of
    // "zzzz9999 ..." into 9. A short last group would break the ratio, so those names are left
    // out.
    if (C.Enc == 6 && std::string(C.Name).size() % 4 == 0) {
      EXPECT_EQ(Packed.size(), std::string(C.Name).size() / 4 * 3);
    }
  }
  bool Ok = true;
  // Encoding 6 has no X, so a name with one cannot be packed with it, and its text comes back
  // unchanged.
  EXPECT_EQ(QVDecodeXY("aXb", XYEncodings[6], Ok), "aXb");
  EXPECT_FALSE(Ok);
}

TEST(QVEncodeXY, ReverseModeRoundTripsEveryByteValueOrFailsCleanly) {
  for (int e = 5; e <= 6; ++e) {
    const AnsiString& T = XYEncodings[e].TheTable;
    for (int b = 0; b < 256; ++b) {
      bool Ok = false, Ok2 = false;
      const AnsiString In = AnsiString("q") + static_cast<char>(b) + "z";
      const AnsiString Enc = QVEncodeXY(In, XYEncodings[e], Ok);
      // Not every byte string is the packed form of some text in these smaller alphabets. Encoding
      // may then fail, but it must return an empty text and not a part of one.
      if (!Ok) {
        EXPECT_EQ(Enc, "");
        continue;
      }
      for (char c : Enc)
        ASSERT_NE(T.find(c), AnsiString::npos);
      EXPECT_EQ(QVDecodeXY(Enc, XYEncodings[e], Ok2), In) << e << " " << b;
    }
  }
}

TEST(Compress, RawDeflateRoundTrip) {
  EXPECT_EQ(CompressBytesToString(""), "");
  const AnsiString S = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.txt" + AllBytes();
  const AnsiString Z = CompressBytesToString(S);
  // A zlib stream usually starts with 0x78, so another first byte shows that the bare deflate data
  // is stored.
  EXPECT_NE(static_cast<uint8_t>(Z[0]), 0x78); // no zlib header
  EXPECT_EQ(DecompressToString(Z), S);
  // The low three bits of 0xFF mark a last block of type 3, which deflate reserves, so the data is
  // invalid from the first byte.
  EXPECT_THROW(DecompressToString("\xFF\xFF\xFF"), Exception);
}

// ---- encrypted names ----

TEST(EncryptFileName, RoundTripsAllVariants) {
  // The transform is built once from the same password. Passing it must give the same result as
  // passing the password, and lets many names share one key setup.
  TAESCryptoTransform T("secret");
  const char* Names[] = {"a",
                         "readme.txt",
                         "Report 2024 final version.docx",
                         "X-Files (1) [copy] {2}.txt",
                         "X-Files (1) [copy] {2} and many more.txt",
                         "\xC3\xA4rger \xE2\x82\xAC.txt",
                         "\xC3\xA4rger \xC3\xA4rger \xC3\xA4rger \xC3\xA4rger \xC3\xA4rger.txt",
                         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"};
  for (const char* N : Names) {
    const UnicodeString Name = U(N);
    const UnicodeString E1 = EncryptFileName(Name, "secret", false, nullptr, u"", 0);
    EXPECT_EQ(EncryptFileName(Name, "secret", false, &T, u"", 0), E1) << N;
    // A leading dot would hide the file on Linux, and a space at the end is dropped by Windows.
    EXPECT_NE(E1.front(), u'.');
    EXPECT_NE(E1.back(), u' ');
    bool Ok = false;
    EXPECT_EQ(DecryptFileName(E1, "secret", Ok), Name);
    EXPECT_TRUE(Ok);
    // The password is empty here: when a transform is given, that is what decides.
    EXPECT_EQ(DecryptFileName(E1, "", Ok, &T), Name);
    EXPECT_TRUE(Ok);
    // wrong password: a clean false and the name itself back
    Ok = true;
    EXPECT_EQ(DecryptFileName(E1, "Secret", Ok), E1);
    EXPECT_FALSE(Ok);
  }
  EXPECT_EQ(EncryptFileName(u"", "secret", false, nullptr, u"", 0), u"");
}

// The stored block of a name, taken apart with the cipher directly.
AnsiString BlockOf(const UnicodeString& E, TAESCryptoTransform& T, int Enc = 1) {
  // Undoes the two outer steps only: the characters become bytes again and the cipher is removed,
  // while the four inserted bytes stay in. Enc must be the encoding the name was written with, or
  // the check on Ok fails.
  bool Ok = false;
  const AnsiString Bytes = QVDecodeXY(WideToLatin1(E), XYEncodings[Enc], Ok);
  EXPECT_TRUE(Ok);
  return T.DecryptBytes(Bytes);
}

size_t InsertPos(size_t n) {
  // Gives the place of the four inserted bytes, counted from 1, from the length of the body alone,
  // so that a reader can work it out from the size of the block. For n = 12, |sin(12)| is about
  // 0.537, times 12 is 6.44, cut to 6. For n = 3 the product is 0.42, and the lower limit of 1
  // applies.
  const auto p = static_cast<size_t>(std::trunc(std::fabs(std::sin(double(n))) * double(n)));
  return p < 2 ? 1 : p;
}

TEST(EncryptFileName, BlockLayoutAndVariantBytes) {
  TAESCryptoTransform T("pw");
  struct Case {
    const char* Name;
    std::set<int> Variants;
  } Cases[] = {{"r\xC3\xA9sum\xC3\xA9.pdf", {0xC9}},
               {"readme.txt", {0xCD}},
               {"X-Files (1).txt", {0xCB}},
               {"\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4"
                "\xC3\xA4\xC3\xA4",
                {0xCA}},
               {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", {0xCA, 0xCE}},
               {"X-X-X-X-X-X-X-X-X-X-X-X-X-X-X-X-X-X-X-X-X-X-X-X", {0xCA, 0xCC}}};
  for (const auto& C : Cases) {
    const UnicodeString E = EncryptFileName(U(C.Name), "pw", false, &T, u"", 0);
    const AnsiString Block = BlockOf(E, T);
    // The block is the body plus four bytes, of which the third tells the variant and the fourth
    // is the key byte. For the first case the body has 12 bytes: p becomes 5, the variant is at
    // index 7, the key byte at 8, and the body is made of bytes 0 to 4 and 9 to 15.
    const size_t n = Block.size() - 4;
    const size_t p = InsertPos(n) - 1;
    // The last two names may be stored in either of two variants, so the test does not depend on
    // which of them wins.
    EXPECT_EQ(C.Variants.count(static_cast<uint8_t>(Block[p + 2])), 1u) << C.Name;
    // deterministic key byte: ByteSum of the body (first attempt)
    AnsiString Body = Block.substr(0, p) + Block.substr(p + 4);
    const auto x = static_cast<uint8_t>(Block[p + 3]);
    // The key byte is the sum of the plain body, so the XOR has to be undone before the sum is
    // compared.
    XorBytes(Body, x);
    EXPECT_EQ(x, ByteSum(Body)) << C.Name;
    // Variant 0xC9 keeps the UTF-8 bytes of the name as they are, so only there can the body be
    // compared with the name directly.
    if (Block[p + 2] == '\xC9') {
      EXPECT_EQ(Body, C.Name);
    }
  }
}

TEST(EncryptFileName, RandomFlagGivesDifferentNamesThatDecrypt) {
  TAESCryptoTransform T("pw");
  std::set<UnicodeString> Seen;
  for (int i = 0; i < 8; ++i) {
    const UnicodeString E = EncryptFileName(u"notes.txt", "pw", true, &T, u"", 0);
    bool Ok = false;
    EXPECT_EQ(DecryptFileName(E, "pw", Ok, &T), u"notes.txt");
    EXPECT_TRUE(Ok);
    Seen.insert(E);
  }
  // Two of the eight may turn out equal by chance, so the test asks only for more than one
  // different name.
  EXPECT_GT(Seen.size(), 1u);
}

TEST(EncryptFileName, ForbiddenCharactersChooseTheOutputEncoding) {
  TAESCryptoTransform T("pw");
  for (int i = 0; i < 60; ++i) {
    // A single encrypted name might lack the forbidden character by luck; sixty different ones
    // make it likely that a wrong choice of alphabet shows.
    const UnicodeString Name = U(("file number " + std::to_string(i) + ".dat").c_str());
    const UnicodeString NoSemi = EncryptFileName(Name, "pw", false, &T, u";", 0);
    bool Ok = false;
    EXPECT_EQ(DecryptFileName(NoSemi, "pw", Ok, &T), Name);
    EXPECT_TRUE(Ok);
    if (NoSemi.find(u';') != UnicodeString::npos) { // only encoding 4 may still have one
      QVDecodeXY(WideToLatin1(NoSemi), XYEncodings[4], Ok);
      EXPECT_TRUE(Ok);
    }
    const UnicodeString NoTilde = EncryptFileName(Name, "pw", false, &T, u"~", 0);
    EXPECT_EQ(NoTilde.find_first_of(u"~#%; \x7F"), UnicodeString::npos);
    // Called only for its check: the name must be readable with alphabet 4, the one chosen when a
    // tilde is forbidden.
    BlockOf(NoTilde, T, 4);
    const UnicodeString NoDel = EncryptFileName(Name, "pw", false, &T, u"\x7F", 0);
    EXPECT_EQ(NoDel.find(u'\x7F'), UnicodeString::npos);
  }
}

TEST(EncryptFileName, AvoidDELSettingAddsDEL) {
  // This setting is global and has to be off again at the end, as KnownAnswersPinTheStoredForm
  // expects encoding 1 when no character is forbidden.
  AvoidDELForFilenameEncryption = true;
  for (int i = 0; i < 40; ++i) {
    const UnicodeString E =
        EncryptFileName(U(("n" + std::to_string(i)).c_str()), "pw", false, nullptr, u"", 0);
    EXPECT_EQ(E.find(u'\x7F'), UnicodeString::npos);
  }
  AvoidDELForFilenameEncryption = false;
}

TEST(EncryptFileName, AttemptsBeyondTheLastRaise) {
  // The last argument is the number of the attempt, which is 0 in the other tests. With 257 no
  // attempt is left, and the call has to raise an error and not return a name.
  EXPECT_THROW(EncryptFileName(u"a.txt", "pw", false, nullptr, u"", 257), TQVEncodingException);
}

TEST(DecryptFileName, PlainAndSplitPartNamesAreLeftAlone) {
  bool Ok = true;
  for (const char16_t* N : {u"readme.txt", u"a", u"AAAAA", u"x.s1000.part0001", u""}) {
    // Ok is set back to true in each round, so that a false left over from the name before cannot
    // pass the check.
    Ok = true;
    EXPECT_EQ(DecryptFileName(N, "pw", Ok), N);
    EXPECT_FALSE(Ok);
  }
  // These characters do not fit into Latin-1, through which an encrypted name is turned into
  // bytes, so the name cannot be one.
  EXPECT_EQ(DecryptFileName(u"\u4E00\u4E01", "pw", Ok), u"\u4E00\u4E01");
  EXPECT_FALSE(Ok);
}

TEST(DecryptFileName, WrongPasswordNeverYieldsAName) {
  TAESCryptoTransform Right("right"), Wrong("wrong");
  // A check that let one wrong key in 256 through would probably be caught within 300 names. The
  // factor 7919 only spreads the digits.
  for (int i = 0; i < 300; ++i) {
    const UnicodeString Name = U(("doc " + std::to_string(i * 7919) + ".pdf").c_str());
    const UnicodeString E = EncryptFileName(Name, "", false, &Right, u"", 0);
    bool Ok = true;
    EXPECT_EQ(DecryptFileName(E, "", Ok, &Wrong), E);
    EXPECT_FALSE(Ok);
  }
}

TEST(DecryptFilePath, MixedComponentsAndDelimiters) {
  TAESCryptoTransform T("pw");
  const UnicodeString A = EncryptFileName(u"Documents", "pw", false, &T, u"/\\", 0);
  const UnicodeString B = EncryptFileName(u"tax 2024.pdf", "pw", false, &T, u"/\\", 0);
  bool Ok = false;
  // Each part is decrypted on its own, and parts that are not encrypted stay as they are, as do
  // double delimiters and one at the end. Ok speaks for the last name in the path: it is true here
  // in spite of "plain" in the middle, and false below, where "plain" comes last although the
  // first part was decrypted.
  EXPECT_EQ(DecryptFilePath(u"/" + A + u"/plain//" + B + u"/", "pw", Ok, &T, u'/'),
            u"/Documents/plain//tax 2024.pdf/");
  EXPECT_TRUE(Ok);
  EXPECT_EQ(DecryptFilePath(A + u"/plain", "pw", Ok, &T, u'/'), u"Documents/plain");
  EXPECT_FALSE(Ok);
  EXPECT_EQ(DecryptFilePath(A + u"\\" + B, "pw", Ok, nullptr, u'\\'), u"Documents\\tax 2024.pdf");
  EXPECT_TRUE(Ok);
  EXPECT_EQ(DecryptFilePath(u"", "pw", Ok, &T, u'/'), u"");
  EXPECT_FALSE(Ok);
  try {
    // With a backslash as the delimiter a slash in the path is an error, and the message quotes
    // the path. The opposite case, a backslash under the delimiter "/", is allowed.
    DecryptFilePath(u"a\\b/c", "pw", Ok, &T, u'\\');
    FAIL();
  } catch (const TQVEncodingException& E) {
    EXPECT_NE(E.Message().find(u"a\\b/c"), UnicodeString::npos);
  }
}

// On Linux a backslash is a character of a name, also of an encrypted one's
// plain name; and names that are not UTF-8 encrypt as their bytes.
TEST(DecryptFilePath, BackslashesInLinuxNamesAreNameCharacters) {
  TAESCryptoTransform T("pw");
  const UnicodeString A = EncryptFileName(u"a\\b", "pw", false, &T, u"/", 0);
  const UnicodeString B = EncryptFileName(u"c\\\\d", "pw", false, &T, u"/", 0);
  bool Ok = false;
  EXPECT_EQ(DecryptFilePath(u"/" + A + u"/" + B, "pw", Ok, &T, u'/'), u"/a\\b/c\\\\d");
  EXPECT_TRUE(Ok);
  EXPECT_EQ(DecryptFilePath(u"plain\\x/" + A, "pw", Ok, &T, u'/'), u"plain\\x/a\\b");
  EXPECT_TRUE(Ok);
}

TEST(EncryptFileName, NamesDifferingOnlyInInvalidBytesStayApart) {
  TAESCryptoTransform T("pw");
  // The fifth entry is the valid UTF-8 form of U+FFFD. If bad bytes were replaced by that
  // character, "x\x80" and "x\xFF" would become the same name as this one, and files would
  // collide.
  const std::string Bytes[] = {"x\x80",     "x\xFF",         "x\xC3",
                               "x\xC0\xAF", "x\xEF\xBF\xBD", std::string(30, 'n') + "\xFE"};
  std::set<UnicodeString> Seen;
  for (const std::string& B : Bytes) {
    SCOPED_TRACE(B);
    const UnicodeString Name = FromNative(B);
    const UnicodeString E = EncryptFileName(Name, "pw", false, &T, u"/", 0);
    // The second part of the result is false when the set already holds the name, so this fails as
    // soon as two inputs share one encrypted form.
    EXPECT_TRUE(Seen.insert(E).second);
    bool Ok = false;
    EXPECT_EQ(Native(DecryptFileName(E, "pw", Ok, &T)), B);
    EXPECT_TRUE(Ok);
  }
}

// ---- setting-text escape ----

TEST(SettingText, EscapeTable) {
  // An escaped byte becomes A0 followed by its value plus 0x20: tab, 09, gives A0 29, and A0
  // itself gives A0 C0. A zero byte becomes a single 80, which is why a real 80 has to be escaped
  // as A0 A0. A space is escaped only at the end of the text.
  struct Case {
    AnsiString In, Out;
  } Cases[] = {{"", ""},
               {"a b ", "a b\xA0\x40"},
               {"\t", "\xA0)"},
               {AnsiString(1, '\0'), "\x80"},
               {"\x80", "\xA0\xA0"},
               {"\xA0", "\xA0\xC0"},
               {"\x1F", "\xA0\x3F"},
               {"\x01x", "\xA0!x"},
               {" ", "\xA0\x40"},
               {"\xFF~", "\xFF~"}};
  for (const auto& C : Cases) {
    EXPECT_EQ(EscapeSettingText(C.In), C.Out);
    EXPECT_EQ(UnescapeSettingText(C.Out), C.In);
  }
  // An escape mark with nothing after it, as in a text that was cut off, is dropped.
  EXPECT_EQ(UnescapeSettingText("ab\xA0"), "ab");
  EXPECT_EQ(UnescapeSettingText("\x80"), AnsiString(1, '\0'));
}

TEST(SettingText, EscapeRoundTripsEveryByteEverywhere) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    for (const AnsiString& S :
         {AnsiString(1, c), AnsiString("x") + c + "y", AnsiString("x") + c, AnsiString(3, c)}) {
      const AnsiString E = EscapeSettingText(S);
      for (char e : E) {
        // A plain char may be signed, and bytes from 0x80 up would then be negative and fail the
        // comparison.
        const auto u = static_cast<uint8_t>(e);
        ASSERT_GE(u, 0x20u) << b;
      }
      // The text is never empty here, so back() is allowed. A space at the end would be lost in a
      // settings file that trims its lines.
      ASSERT_NE(E.back(), ' ');
      ASSERT_EQ(UnescapeSettingText(E), S) << b;
    }
  }
  EXPECT_EQ(UnescapeSettingText(EscapeSettingText(AllBytes())), AllBytes());
}

TEST(SettingText, EncodeDecode) {
  const UnicodeString Texts[] = {u"",
                                 u"plain",
                                 u"tab\there ",
                                 u"\u00e4\u00f6\u00fc \u20ac",
                                 u"\U0001F600 x",
                                 u"\u4E00\u4E01\u4E02"};
  for (const auto& T : Texts) {
    // A limit of 0 means no limit. Both forms, with and without the mark, are read by the same
    // decoder.
    EXPECT_EQ(DecodeSettingText(EncodeSettingText(T, 0), true), T);
    EXPECT_EQ(DecodeSettingText(EncodeSettingTextMarked(T, 0), true), T);
  }
  // limits hold even when escapes double bytes
  for (int Limit = 1; Limit <= 12; ++Limit) {
    // Whatever the limit, the decoded text must be a beginning of the original, so neither an
    // escape pair nor a character may be cut in half. In UTF-8 the first character of the last
    // text is E4 B8 80; its 80 is escaped to A0 A0, so it takes four bytes and not three.
    for (const auto& T : Texts) {
      const AnsiString E = EncodeSettingText(T, Limit);
      EXPECT_LE(E.size(), size_t(Limit));
      const UnicodeString D = DecodeSettingText(E, true);
      EXPECT_EQ(T.substr(0, D.size()), D);
      const AnsiString M = EncodeSettingTextMarked(T, Limit);
      EXPECT_LE(M.size(), size_t(Limit));
      const UnicodeString DM = DecodeSettingText(M, true);
      EXPECT_EQ(T.substr(0, DM.size()), DM);
    }
  }
  // A text that fills the limit exactly is not shortened.
  EXPECT_EQ(EncodeSettingText(u"abc", 3), "abc");
}

TEST(SettingText, Misdecoded) {
  // The replacement character counts wherever it stands, while a single "@" after other text is
  // still normal.
  EXPECT_TRUE(LooksMisdecoded(u"a\uFFFDb"));
  EXPECT_TRUE(LooksMisdecoded(u"@@@"));
  EXPECT_FALSE(LooksMisdecoded(u"a@"));
  EXPECT_FALSE(LooksMisdecoded(u""));
  // invalid UTF-8 with the flag set is read again as 8-bit text
  EXPECT_EQ(DecodeSettingText("\xE4rger", true), u"\u00e4rger");
  // UTF-8 with the flag off is read by the code page first
  EXPECT_EQ(DecodeSettingText("abc", false), u"abc");
}

// Known answers for the stored form of encrypted names, one per variant byte
// and output encoding. Made without this code by
// tests/Units/fixtures/encrypted_name_vectors.py: the key with "openssl kdf"
// (PBKDF2), the cipher with "openssl enc -aes-256-ctr", the block layout,
// packing and output alphabets in that script. Password "K3y:pass/word".
TEST(EncryptFileName, KnownAnswersPinTheStoredForm) {
  // Bytes are written in octal because a hex escape takes in all hex digits that follow: after 7F
  // the letter C of the next text would become part of the number. All three texts are UTF-8, so a
  // character above ASCII in encoding 4 takes two bytes here but counts as one in the name.
  struct Vector {
    const char* Name;
    const char* Forbidden;
    const char* Encrypted;
  } Vectors[] = {
      {"Gr\303\274\303\237e.txt", "", "E%mk9r_;#^[xgYiNwMJ"},     // 0xC9, encoding 1
      {"Gr\303\274\303\237e.txt", ";", "hJ'%F-XRHWU^91#q]pm"},    // 0xC9, encoding 2
      {"Gr\303\274\303\237e.txt", "\177", "vX`^TBlfVkiH=&[4G30"}, // 0xC9, encoding 3
      {"Gr\303\274\303\237e.txt", "~", "'pOMlT3xn20ZIAK]Y[-"},    // 0xC9, encoding 4
      {"\303\234bersicht-Bericht-Bericht-Bericht.txt", "",
       "W[(x9I0P_XG#y`08_O'!ptt{mS0B&N)VG"}, // 0xCA, encoding 1
      {"\303\234bersicht-Bericht-Bericht-Bericht.txt", ";",
       "zUM^Fl{sX0jH_Y{EXrLG+==Z'v{eKqNyj"}, // 0xCA, encoding 2
      {"\303\234bersicht-Bericht-Bericht-Bericht.txt", "\177",
       "$iaHTzK6l%xVImKSl5ZU~DDn`9KsY4b#x"}, // 0xCA, encoding 3
      {"\303\234bersicht-Bericht-Bericht-Bericht.txt", "~",
       "\303\2430sZl,c_3\303\244)na4ck3^rmRVV5O}c!q]t\303\242)"}, // 0xCA, encoding 4
      {"My_File(1).txt", "", "&vASQ1@jay;Z&36Iu)W{"},             // 0xCB, encoding 1
      {"My_File(1).txt", ";", "K[dvt}T$3_R2K\177Cl@NzZ"},         // 0xCB, encoding 2
      {"My_File(1).txt", "\177", "YFr97Lh](If'YNQzEb$n"},         // 0xCB, encoding 3
      {"My_File(1).txt", "~", "qX9}`dzLCaxBqfi,Wt\303\2435"},     // 0xCB, encoding 4
      {"Back_up_1_Back_up_1_Back_up_1_Back_up_1_Back_up_1_.zip", "",
       "u1lZ]~J&nU0]Pn#2b],o34#YuCC"}, // 0xCC, encoding 1
      {"Back_up_1_Back_up_1_Back_up_1_Back_up_1_Back_up_1_.zip", ";",
       "@}&2VbmK(x{Vs(H~4VP)\177AH1@ff"}, // 0xCC, encoding 2
      {"Back_up_1_Back_up_1_Back_up_1_Back_up_1_Back_up_1_.zip", "\177",
       "EL_'jp0Y{!Kj6{VM)jd}NOV&Ett"}, // 0xCC, encoding 3
      {"Back_up_1_Back_up_1_Back_up_1_Back_up_1_Back_up_1_.zip", "~",
       "WdNB17-qP\303\241c1_PneD1vQfgnAW$$"},              // 0xCC, encoding 4
      {"Report 2024.txt", "", "G!rAgnnp{y)=G)3I(dJ1"},     // 0xCD, encoding 1
      {"Report 2024.txt", ";", "jG-d9((+Z_NSjN\177lM6m}"}, // 0xCD, encoding 2
      {"Report 2024.txt", "\177", "xUBr={{~nIbgxbNza,0L"}, // 0xCD, encoding 3
      {"Report 2024.txt", "~", ")mT9IPPR5aty)tf,sF-d"},    // 0xCD, encoding 4
      {"abcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcd.jpg", "",
       "9~Sx3'e,t}EvJvk]02N"}, // 0xCE, encoding 1
      {"abcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcd.jpg", ";",
       "Fbv^\177L7P=ah[m[%V{~q"}, // 0xCE, encoding 2
      {"abcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcd.jpg", "\177",
       "Tp9HNZ-dDovF0F^jKM4"}, // 0xCE, encoding 3
      {"abcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcd.jpg", "~",
       "l7}ZfrGvV6'X-XM1ce]"}, // 0xCE, encoding 4
  };
  // Each vector runs once with the password and once with this shared transform, and both ways
  // must give the same stored text.
  TAESCryptoTransform Shared("K3y:pass/word");
  for (const Vector& V : Vectors) {
    const UnicodeString Name = UTF8Decode(V.Name), Want = UTF8Decode(V.Encrypted);
    const UnicodeString Forbidden = UTF8Decode(V.Forbidden);
    EXPECT_EQ(UTF8Encode(Want),
              UTF8Encode(EncryptFileName(Name, "K3y:pass/word", false, nullptr, Forbidden)))
        << V.Name << " forbidden " << V.Forbidden;
    EXPECT_EQ(UTF8Encode(Want), UTF8Encode(EncryptFileName(Name, "", false, &Shared, Forbidden)))
        << V.Name;
    bool Ok = false;
    // The decoder is not told which alphabet or variant was used and has to find out from the name
    // itself.
    EXPECT_EQ(V.Name, UTF8Encode(DecryptFileName(Want, "K3y:pass/word", Ok)));
    EXPECT_TRUE(Ok) << V.Name;
  }
}

TEST(EncryptFileName, NameLongerThan255BytesIsRefused) {
  // Not packable, hardly compressible: the encrypted form grows by a quarter.
  UnicodeString Name;
  // The fixed start value gives the same name on every run, so a failure can be repeated.
  uint32_t R = 12345;
  while (Name.size() < 250) {
    R = R * 1103515245u + 12345u;
    // The remainder is 0 to 93, which gives the visible ASCII characters from "!" to "~". The
    // slash is skipped, as a name cannot contain it.
    const char16_t C = static_cast<char16_t>(u'!' + (R >> 16) % 94);
    if (C != u'/') Name += C;
  }
  Name[0] = u'^'; // outside both packing alphabets
  try {
    // At 250 bytes plus the four inserted ones, five characters for every four bytes come to about
    // 318, well above 255. The 60 characters used at the end need at most 64 / 4 * 5 = 80.
    EncryptFileName(Name, "pw", false, nullptr, u"");
    FAIL() << "no error";
  } catch (const TQVEncodingException& E) {
    EXPECT_NE(std::string::npos, UTF8Encode(E.Message()).find("too long"))
        << UTF8Encode(E.Message());
  }
  // A name whose encrypted form fits is still made.
  EXPECT_FALSE(EncryptFileName(Name.substr(0, 60), "pw", false, nullptr, u"").empty());
}

} // namespace
