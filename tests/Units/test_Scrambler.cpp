#include "QVScrambler.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

namespace {

std::string RandomBytes(std::mt19937& Gen, size_t Len, int Lo = 0, int Hi = 255) {
  std::uniform_int_distribution<int> D(Lo, Hi);
  std::string S(Len, '\0');
  for (char& C : S)
    C = static_cast<char>(D(Gen));
  return S;
}

bool IsSquare(size_t N) {
  size_t S = 0;
  while ((S + 1) * (S + 1) <= N)
    ++S;
  return S * S == N;
}

} // namespace

// The stored form: these exact bytes are what configuration files hold.
TEST(Scrambler, StoredFormIsFixed) {
  struct TCase {
    const char* Plain;
    const char* Stored;
  };
  const TCase Cases[] = {
      {"secret", "rpp0kie0dfr0wrg*"},
      {"P@ssw0rd!", "r 00kfe0dfq0Cj?'"},
      {"a", "uz0nn0g0/"},
      {"Gr\xC3\xBC\xC3\x9F"
       "e 2024",
       "cter,vm\xC3@0of\xBC.0hy\xC3"
       "0/aT\x9F.."},
      {"user@example.com", "chryzvfkr0orn20hezp/a cb*"},
  };
  for (const TCase& C : Cases) {
    EXPECT_EQ(ScrambleSettingValue(C.Plain, false), C.Stored) << C.Plain;
    EXPECT_EQ(UnscrambleSettingValue(C.Stored), C.Plain) << C.Plain;
  }
  EXPECT_EQ(ScrambleSquare("abc", false), "lonp");
  // A 24-byte cell (a password padded with blanks) becomes 25 bytes.
  EXPECT_EQ(ScrambleSquare("pass" + std::string(20, ' '), false), "c@@@@c@@@@n@@@@f@@@@f@@@@");
}

TEST(Scrambler, Substitution) {
  for (int B = 0; B < 256; ++B) {
    const uint8_t S = ScrambleSubstituteByte(static_cast<uint8_t>(B));
    EXPECT_EQ(ScrambleSubstituteByte(S), B) << B; // its own inverse
    if (B >= 'A' && B <= 'Z')
      EXPECT_TRUE(S >= 'A' && S <= 'Z') << B;
    else if (B >= 'a' && B <= 'z')
      EXPECT_TRUE(S >= 'a' && S <= 'z') << B;
    else if (B >= ' ' && B <= '@')
      EXPECT_TRUE(S >= ' ' && S <= '@') << B;
    else
      EXPECT_EQ(S, B) << B;
  }
  for (int L = 0; L < 100; ++L) {
    const char F = ScrambleComputedFiller(L);
    EXPECT_TRUE(F >= 'a' && F <= 'z');
  }
}

TEST(Scrambler, EmptyStaysEmpty) {
  EXPECT_EQ(ScrambleSettingValue("", true), "");
  EXPECT_EQ(ScrambleSettingValue("", false), "");
  EXPECT_EQ(UnscrambleSettingValue(""), "");
  EXPECT_EQ(UnscrambleSquare(""), "");
  EXPECT_EQ(ScrambleSettingValueW(u"", false), u"");
  EXPECT_EQ(UnscrambleSettingValueW(u""), u"");
}

TEST(Scrambler, SquareLengths) {
  const std::pair<size_t, size_t> Cases[] = {{0, 1},   {1, 4},   {3, 4},   {4, 9},
                                             {24, 25}, {25, 36}, {35, 36}, {48, 49},
                                             {63, 64}, {80, 81}, {81, 100}};
  for (const auto& [N, Want] : Cases)
    EXPECT_EQ(ScrambleSquare(std::string(N, 'x'), true).size(), Want) << N;
  // Length plus four already a square: still filler, the next larger square.
  EXPECT_EQ(ScrambleSettingValue("abcde", false).size(), 16u);
  EXPECT_EQ(ScrambleSettingValue(std::string(12, 'k'), false).size(), 25u);
}

TEST(Scrambler, RoundTripEveryByteValue) {
  std::string All;
  for (int B = 0; B < 256; ++B)
    All += static_cast<char>(B);
  for (bool Random : {false, true}) {
    EXPECT_EQ(UnscrambleSettingValue(ScrambleSettingValue(All, Random)), All);
    for (int B = 0; B < 256; ++B) {
      const std::string One(1, static_cast<char>(B));
      EXPECT_EQ(UnscrambleSettingValue(ScrambleSettingValue(One, Random)), One) << B;
    }
  }
}

TEST(Scrambler, RoundTripRandomTexts) {
  std::mt19937 Gen(20240601);
  for (int i = 0; i < 500; ++i) {
    const size_t Len = 1 + Gen() % 300;
    const std::string S = RandomBytes(Gen, Len);
    const std::string A = ScrambleSettingValue(S, true);
    EXPECT_TRUE(IsSquare(A.size()));
    EXPECT_EQ(UnscrambleSettingValue(A), S);
  }
  const std::string Max = RandomBytes(Gen, ScrambleMaxValueLength);
  EXPECT_EQ(UnscrambleSettingValue(ScrambleSettingValue(Max, false)), Max);
}

TEST(Scrambler, PrintableStaysPrintable) {
  std::mt19937 Gen(99);
  for (int i = 0; i < 200; ++i) {
    const std::string S = RandomBytes(Gen, 1 + Gen() % 60, 32, 126);
    for (bool Random : {false, true})
      for (char C : ScrambleSettingValue(S, Random))
        EXPECT_TRUE(C >= 32 && C <= 126) << S;
  }
}

TEST(Scrambler, RandomAndComputedFiller) {
  const std::string V = "x";
  const std::string A = ScrambleSettingValue(V, true), B = ScrambleSettingValue(V, true);
  EXPECT_EQ(UnscrambleSettingValue(A), V);
  EXPECT_EQ(UnscrambleSettingValue(B), V);
  EXPECT_EQ(ScrambleSettingValue(V, false), ScrambleSettingValue(V, false));
  // Filler is lower-case letters in front of the value.
  const std::string U = UnscrambleSquare(ScrambleSquare("KEY", true));
  ASSERT_EQ(U.size(), 4u);
  EXPECT_TRUE(U[0] >= 'a' && U[0] <= 'z');
  EXPECT_EQ(U.substr(1), "KEY");
}

TEST(Scrambler, OptionCellsKeepTheirWidth) {
  for (size_t W : {24u, 35u, 48u, 63u}) {
    const std::string Cell = std::string("pw:") + std::string(W - 3, ' ');
    const std::string Stored = ScrambleSquare(Cell, false);
    EXPECT_TRUE(IsSquare(Stored.size()));
    EXPECT_EQ(UnscrambleSquare(Stored, static_cast<int32_t>(W)), Cell) << W;
  }
  EXPECT_EQ(UnscrambleSquare(ScrambleSquare("abc", false), 0).substr(1), "abc");
  EXPECT_EQ(UnscrambleSquare(ScrambleSquare("abc", false), 99).size(), 4u); // not below length
}

TEST(Scrambler, ValuesThatWereNeverScrambled) {
  // Not a square: cannot be restored, comes back unchanged.
  EXPECT_EQ(UnscrambleSquare("abcde"), "abcde");
  EXPECT_EQ(UnscrambleSettingValue("abcde"), "abcde");
  // A square without a usable suffix comes back unsquared but whole.
  const std::string T = "ABCDEFGHI";
  const std::string U = UnscrambleSettingValue(T);
  EXPECT_EQ(U, UnscrambleSquare(T));
  EXPECT_EQ(U.size(), 9u);
  EXPECT_EQ(ScrambleSquare(U, false).size(), 16u);
  // A suffix naming more bytes than stand in front of it is not ours: the
  // text comes back whole instead of reading before its start.
  for (const char* Tail : {"0006", "0007", "0008", "9999"}) {
    const std::string Plain = std::string("ab") + Tail; // 6 bytes, square after filler: 9
    const std::string Stored = ScrambleSquare(Plain, false);
    const std::string Got = UnscrambleSettingValue(Stored);
    EXPECT_EQ(Got, UnscrambleSquare(Stored)) << Tail;
  }
  const std::string Ok = ScrambleSquare(std::string("ab") + "0002", false);
  EXPECT_EQ(UnscrambleSettingValue(Ok), "ab");
}

TEST(Scrambler, TooLongValuesAreRefused) {
  EXPECT_THROW(ScrambleSettingValue(std::string(ScrambleMaxValueLength + 1, 'a'), false),
               ERangeError);
}

TEST(Scrambler, WideForms) {
  const UnicodeString Values[] = {u"secret", u"Gr\u00FC\u00DFe", u"\u65E5\u672C\u8A9E pw",
                                  u"\U0001F600 emoji", UnicodeString(1, u'\0') + u"nul"};
  for (const UnicodeString& V : Values) {
    for (bool Random : {false, true}) {
      const UnicodeString S = ScrambleSettingValueW(V, Random);
      for (char16_t C : S)
        EXPECT_LE(C, 255);
      EXPECT_EQ(UnscrambleSettingValueW(S), V);
    }
  }
  // Same bytes as the 8-bit form, widened one by one.
  const UnicodeString W = ScrambleSettingValueW(u"secret", false);
  EXPECT_EQ(W, u"rpp0kie0dfr0wrg*");
  // Characters above 255 cannot be stored bytes: they read as "?".
  EXPECT_EQ(UnscrambleSettingValueW(u"\u0100bcd"), UnscrambleSettingValueW(u"?bcd"));
}
