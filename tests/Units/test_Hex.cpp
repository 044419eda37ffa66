#include "Hex.h"

#include "TestSupport.h"
#include "TextFiles.h"

#include <gtest/gtest.h>

namespace {

class HexDumpTest : public ::testing::Test {
protected:
  std::string Contents() const { return ReadFileText(Path); }
  const TempDir Dir{"test_Hex"};
  const std::string Path = Dir.File("dump.txt");
};

} // namespace

TEST(Hex, FixedWidthTexts) {
  EXPECT_EQ(IntToHexText(-1), u"FFFFFFFFFFFFFFFF");
  EXPECT_EQ(IntToHexText(255), u"00000000000000FF");
  EXPECT_EQ(IntToHexText(0), u"0000000000000000");
  EXPECT_EQ(IntToHexText(INT64_MIN), u"8000000000000000");
  EXPECT_EQ(IntToHexText(0x0123456789ABCDEFLL), u"0123456789ABCDEF");
  EXPECT_EQ(Int64ToHexText(-2), u"FFFFFFFFFFFFFFFE");
  EXPECT_EQ(Int64ToHexText2(0xABC), u"0000000000000ABC");
  EXPECT_EQ(ByteToHexText(0), u"00");
  EXPECT_EQ(ByteToHexText(0xAF), u"AF");
  EXPECT_EQ(WordToHexText(0x12345), u"2345"); // low 16 bits
  EXPECT_EQ(WordToHexText(0xB), u"000B");
  EXPECT_EQ(LongToHexText(0xDEADBEEF), u"DEADBEEF");
  EXPECT_EQ(LongToHexText2(1), u"00000001");
  EXPECT_EQ(LongToHexText3(0xFFFFFFFF), u"FFFFFFFF");
}

TEST(Hex, FastReaders) {
  EXPECT_EQ(HexToLongFast("00000000"), 0u);
  EXPECT_EQ(HexToLongFast("DEADbeef"), 0xDEADBEEFu);
  EXPECT_EQ(HexToLongFast("0000000G"), 0u); // outside the digit set counts 0
  EXPECT_EQ(HexToLongFast("1x2y3z4w"), 0x10203040u);
  EXPECT_EQ(HexToInt64Fast("FFFFFFFFFFFFFFFF"), -1);
  EXPECT_EQ(HexToInt64Fast("0123456789abcdef"), 0x0123456789ABCDEFLL);
  EXPECT_EQ(HexToWordFast("fF01"), 0xFF01);
  // Only the given number of bytes is read.
  EXPECT_EQ(HexToWordFast("12345678"), 0x1234);
  const uint8_t bytes[8] = {'0', '0', '0', '0', '0', '0', '1', 'A'};
  EXPECT_EQ(HexToLongFast(bytes), 0x1Au);
}

// Every byte, as the readers meet it in a char (signed here) and in a
// wider unit: only the 22 digits have a value.
TEST(Hex, DigitValueOfEveryByte) {
  for (int B = 0; B < 256; ++B) {
    const char C = static_cast<char>(B);
    const int Want = B >= '0' && B <= '9'   ? B - '0'
                     : B >= 'a' && B <= 'f' ? B - 'a' + 10
                     : B >= 'A' && B <= 'F' ? B - 'A' + 10
                                            : -1;
    EXPECT_EQ(HexDigitValue(C), Want) << B;
    EXPECT_EQ(HexDigitValue(static_cast<char16_t>(B)), Want) << B;
  }
  EXPECT_EQ(HexDigitValue(u'\uFF10'), -1); // a full-width "0"
  EXPECT_EQ(HexDigitValue(static_cast<char16_t>(u'0' + 0x100)), -1);
}

TEST(Hex, HexTextToByte) {
  struct {
    const char* Text;
    int Expected;
  } cases[] = {{"7", 7}, {"7 F", 0x7F}, {"ff", 255},   {"FF", 255}, {"a0", 0xA0},
               {"", 0},  {" 1 ", 1},    {"123", 0x12}, {"0A", 10}};
  for (const auto& c : cases)
    EXPECT_EQ(HexTextToByte(c.Text), c.Expected) << c.Text;
}

TEST(Hex, OctAndPos) {
  EXPECT_EQ(OctToInt(u"755"), 0755u);
  EXPECT_EQ(OctToInt(u"0"), 0u);
  EXPECT_EQ(OctToInt(u""), 0u);
  EXPECT_EQ(OctToInt(u"17777777777"), 017777777777u);
  EXPECT_EQ(PosAnsiChar('c', "abc"), 3);
  EXPECT_EQ(PosAnsiChar('x', "abc"), 0);
  EXPECT_EQ(PosAnsiChar('\xFF', "a\xFF"), 2);
}

TEST_F(HexDumpTest, DumpLinesInARealFile) {
  TTextFile f(U(Path.c_str()));
  ASSERT_TRUE(f.Rewrite());
  HexDumpWideString(f, u"W:", u"A\u00e4\u20ac");
  HexDumpAnsiString(f, u"A:", "a\x01\xFF");
  HexDumpBytes(f, u"B:", TBytes{0x00, 0x10, 0xFE});
  HexDumpBytes(f, u"E:", TBytes{});
  // Each piece is in the file before the file is closed.
  EXPECT_EQ(Contents(), "W: \"A\xC3\xA4\xE2\x82\xAC\" 0041 00E4 20AC \n"
                        "A: \"a\x01\xFF\" 61 01 FF \n"
                        "B:00 10 FE \n"
                        "E:\n");
  f.CloseFile();
  EXPECT_EQ(f.IOResult(), 0);
}
