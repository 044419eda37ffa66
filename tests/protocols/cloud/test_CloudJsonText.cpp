// The pieces of the change-feed reader: the refilled buffer, the copy up to
// an unescaped delimiter and the decoding of JSON strings.
#include <gtest/gtest.h>

#include "Classes.h"
#include "CloudJsonText.h"
#include "SyncProtocolSharedTypes.h"

namespace {

// A stream that claims more bytes than it gives.
class TShortStream : public TStream {
public:
  int32_t Read(void* Buffer, int32_t Count) override {
    const int32_t N = std::min(Count, 10);
    std::memset(Buffer, 'x', static_cast<size_t>(N));
    FPos += N;
    return N;
  }
  int32_t Write(const void*, int32_t) override { return 0; }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
    if (Origin == soBeginning) FPos = Offset;
    // Seeking to the end reports 100 bytes while a single Read gives at most 10, so a reader that
    // trusts the size comes up short.
    if (Origin == soEnd) FPos = 100 + Offset;
    if (Origin == soCurrent) FPos += Offset;
    return FPos;
  }

private:
  int64_t FPos = 0;
};

TEST(CloudJsonText, ValuesEndAtTheirFirstUnescapedDelimiter) {
  const char* End = nullptr;
  // In the raw string the backslash and quote are two characters. The copy passes the escaped
  // quote, keeps its backslash undecoded, and leaves End on the delimiter itself.
  const char* Line = R"(abc\"def"rest)";
  EXPECT_EQ(CopyUntilDelimiter(Line, '"', End), R"(abc\"def)");
  EXPECT_EQ(std::string(End), "\"rest");
  const char* NoDelimiter = "plain text";
  EXPECT_EQ(CopyUntilDelimiter(NoDelimiter, ',', End), "plain text");
  EXPECT_EQ(*End, '\0');
  // A backslash with nothing after it must not carry the scan past the terminating zero.
  const char* Trailing = "ab\\";
  EXPECT_EQ(CopyUntilDelimiter(Trailing, ',', End), "ab\\");
  EXPECT_EQ(*End, '\0');
}

TEST(CloudJsonText, StringsDecodeTheirEscapesAndUTF8) {
  const UnicodeString Got =
      DecodeJSONStringUTF8("a\\nb\\u00e9\\/\\\"c\xC3\xA9\\ud83d\\ude00\\t\\q\\\\");
  EXPECT_EQ(UTF8Encode(Got), "a\nb\xC3\xA9/\"c\xC3\xA9\xF0\x9F\x98\x80\tq\\");
  EXPECT_EQ(UTF8Encode(DecodeJSONStringUTF8("\\u12")), "u12");
  EXPECT_EQ(DecodeJSONStringUTF8(""), u"");
}

TEST(CloudJsonText, TheBufferIsRefilledAsTheReaderMovesOn) {
  const int64_t MiB = 1048576;
  // The 'B' is the first byte beyond a full 20 MiB buffer, so it shows up only after a refill.
  std::string Data(static_cast<size_t>(20 * MiB + 100), 'a');
  Data[static_cast<size_t>(20 * MiB)] = 'B';
  TStringStream S(Data);
  S.SetPosition(0);
  AnsiString Text;
  // Processed counts from 1: here nothing is consumed yet.
  int64_t Processed = 1;
  bool End = false;
  const char* P = nullptr;
  FillJSONBuffer(Text, Processed, &S, &P, End, false, false);
  EXPECT_EQ(static_cast<int64_t>(Text.size()), 20 * MiB); // at most 20 MiB at once
  EXPECT_EQ(P, Text.c_str());
  EXPECT_FALSE(End);
  // 10 MiB or more ahead: nothing read.
  Processed = 10 * MiB + 1;
  FillJSONBuffer(Text, Processed, &S, &P, End, false, false);
  EXPECT_EQ(static_cast<int64_t>(Text.size()), 20 * MiB);
  // With 15 MiB consumed, the 5 MiB left move to the front and the stream's last 100 bytes follow,
  // putting 'B' at offset 5 MiB. Processed restarts at 1.
  Processed = 15 * MiB + 1;
  FillJSONBuffer(Text, Processed, &S, &P, End, false, true);
  EXPECT_EQ(Processed, 1);
  EXPECT_EQ(static_cast<int64_t>(Text.size()), 5 * MiB + 100);
  EXPECT_EQ(Text[static_cast<size_t>(5 * MiB)], 'B');
  EXPECT_EQ(P, Text.c_str());
  FillJSONBuffer(Text, Processed, &S, &P, End, true, false);
  EXPECT_TRUE(End);
  FillJSONBuffer(Text, Processed, &S, &P, End, true, false);
  EXPECT_TRUE(End);
  // Without a stream there is nothing to refill from, which counts as the end.
  bool NoStreamEnd = false;
  FillJSONBuffer(Text, Processed, nullptr, &P, NoStreamEnd, true, false);
  EXPECT_TRUE(NoStreamEnd);
  TShortStream Short;
  AnsiString T2;
  int64_t P2 = 1;
  bool E2 = false;
  EXPECT_THROW(FillJSONBuffer(T2, P2, &Short, nullptr, E2, false, false), EQVFTPError);
}

} // namespace
