#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "QVFileSecurity.h"
#include "QVNiftyClasses.h"
#include "UnitsTestSupport.h"

namespace {

std::string U32(uint32_t V) {
  return std::string(reinterpret_cast<const char*>(&V), 4);
}

std::string I64(int64_t V) {
  return std::string(reinterpret_cast<const char*>(&V), 8);
}

std::string Header(uint32_t Len, char Type) {
  return U32(Len) + std::string(1, Type);
}

// A search record's fixed part with the given size field.
std::string SearchFixed(uint32_t SizeField) {
  return U32(SizeField) + U32(0x20) + I64(1234) + I64(111) + I64(222) + I64(333) + U32(0);
}

class FormattedStreamTest : public ::testing::Test {
protected:
  std::string PathOf(const char* Name) { return dir.File(Name); }

  // Writes Bytes to a file and opens it for reading with a fresh cache.
  TFormattedInputStream& OpenBytes(const std::string& Bytes) {
    const std::string p = dir.File("in" + std::to_string(++files) + ".bin");
    EXPECT_TRUE(WriteFileText(p, Bytes));
    in = std::make_unique<TFormattedInputStream>(W(p));
    FreeSimpleReadCache(cache);
    InitSimpleReadCache(cache, 64);
    return *in;
  }
  void TearDown() override {
    in.reset();
    FreeSimpleReadCache(cache);
  }

  TempDir dir{"qvfmt"};
  int files = 0;
  std::unique_ptr<TFormattedInputStream> in;
  TQVSimpleCacheRec cache;
};

} // namespace

TEST_F(FormattedStreamTest, StringRecordBytes) {
  const std::string p = PathOf("t.bin");
  {
    TFormattedOutputStream out(W(p), 65536);
    out.WriteStringRec('T', u"abc");
    out.WriteStringRec('E', u"");
  }
  EXPECT_EQ(ReadFileText(p), std::string("\x08\0\0\0Tabc\x05\0\0\0E", 13));
}

TEST_F(FormattedStreamTest, SearchRecordBytes) {
  TSearchRecW rec;
  rec.Name = u"a";
  rec.Size = 0x0102030405LL;
  rec.FindData.dwFileAttributes = 0x21;
  rec.FindData.ftCreationTime = 1;
  rec.FindData.ftLastAccessTime = 3;
  rec.FindData.ftLastWriteTime = 2;
  TFormattedOutputStream out(UnicodeString(), 1024);
  out.WriteSearchRec('I', rec);
  out.FlushBuffer();
  auto* m = static_cast<TMemoryStream*>(out.BaseStream());
  const std::string b(static_cast<const char*>(m->Memory()), static_cast<size_t>(m->Size()));
  // Last write before last access.
  EXPECT_EQ(b, Header(50, 'I') + U32(44) + U32(0x21) + I64(0x0102030405LL) + I64(1) + I64(2) +
                   I64(3) + U32(0) + "a");
}

TEST_F(FormattedStreamTest, EveryRecordKindRoundTrips) {
  const std::string p = PathOf("all.bin");
  QVFileSecurityObject sec{};
  sec.Init();
  ASSERT_TRUE(sec.LoadFromPath(W(dir.path()))) << sec.lastError;
  TTransportableSecurityRec secRec{};
  TBytes secData;
  ASSERT_TRUE(MakeSecurityRecTransportable(sec, secRec, secData));

  TSearchRecW entry;
  entry.Name = u"F\u00fcr \u65e5\u672c.txt";
  entry.Size = 5000000000LL;
  entry.FindData.dwFileAttributes = 0x20;
  entry.FindData.ftCreationTime = 130000000000000000LL;
  entry.FindData.ftLastWriteTime = 131000000000000000LL;
  entry.FindData.ftLastAccessTime = 132000000000000000LL;
  {
    TFormattedOutputStream out(W(p), 256); // small buffer: many flushes
    out.WriteStringRec('T', u"Fehler: \u00e4\u00f6\u00fc");
    out.WriteRawStringRec('Z', "The End.");
    out.WriteSearchRec('I', entry);
    ASSERT_TRUE(out.WriteSecurityData('S', sec));
    out.WriteRecordHeader('D', 2 * 7);
    out.WriteRawStringWithLengthAndTwoParameters("abcd", 70000, 9); // 7 + 4 bytes...
    out.WriteRawString("xyz");                                      // ...+ 3 = 14
    out.WriteStringRec('W', u"");
  }

  TFormattedInputStream& s = OpenBytes(ReadFileText(p));
  TFormattedStreamHeader h;
  ASSERT_TRUE(s.ReadRecordHeader(h, cache, true));
  EXPECT_EQ(h.RecordType, 'T');
  EXPECT_EQ(s.ReadStringRec(h, cache), u"Fehler: \u00e4\u00f6\u00fc");

  ASSERT_TRUE(s.ReadRecordHeader(h, cache, true));
  EXPECT_EQ(h.RecordType, 'Z');
  EXPECT_EQ(s.ReadRawString(static_cast<int32_t>(h.RecordLength - 5), cache), "The End.");

  ASSERT_TRUE(s.ReadRecordHeader(h, cache, true));
  TSearchRecW got;
  ASSERT_TRUE(s.ReadSearchRec(h, got, cache));
  EXPECT_EQ(got.Name, entry.Name);
  EXPECT_EQ(got.Size, entry.Size);
  EXPECT_EQ(got.FindData.dwFileAttributes, 0x20u);
  EXPECT_EQ(got.FindData.ftCreationTime, entry.FindData.ftCreationTime);
  EXPECT_EQ(got.FindData.ftLastWriteTime, entry.FindData.ftLastWriteTime);
  EXPECT_EQ(got.FindData.ftLastAccessTime, entry.FindData.ftLastAccessTime);

  ASSERT_TRUE(s.ReadRecordHeader(h, cache, true));
  EXPECT_EQ(h.RecordType, 'S');
  std::unique_ptr<TTransportableSecurityRecWithData> sd;
  ASSERT_TRUE(s.ReadSecurityData(h, sd, cache));
  ASSERT_TRUE(sd);
  EXPECT_EQ(std::memcmp(&sd->Meta, &secRec, sizeof(secRec)), 0);
  EXPECT_EQ(sd->Data, secData);
  QVFileSecurityObject back{};
  back.Init();
  EXPECT_TRUE(LoadSecurityFromTransportable(back, *sd, W(dir.path())));
  EXPECT_EQ(back.partsRead, sec.partsRead);

  ASSERT_TRUE(s.ReadRecordHeader(h, cache, true));
  EXPECT_EQ(h.RecordType, 'D');
  EXPECT_EQ(uint32_t{h.RecordLength}, 19u); // copied out: h is packed
  int32_t p1 = 0;
  uint8_t p2 = 0;
  EXPECT_EQ(s.ReadRawStringWithLengthAndParameters(p1, p2, cache), "abcd");
  EXPECT_EQ(p1, 70000);
  EXPECT_EQ(p2, 9);
  EXPECT_EQ(s.ReadRawString(3, cache), "xyz");

  ASSERT_TRUE(s.ReadRecordHeader(h, cache, true));
  EXPECT_EQ(s.ReadStringRec(h, cache), u"");
  // The clean end: false, no exception, even with CanRaise.
  EXPECT_FALSE(s.ReadRecordHeader(h, cache, true));
  EXPECT_EQ(h.RecordType, 'W');
}

TEST_F(FormattedStreamTest, UnicodeElement) {
  TFormattedInputStream& s = OpenBytes(std::string("A\0\xe9\0z", 5));
  EXPECT_EQ(s.ReadUnicodeString(4, cache), u"A\u00e9");
  try {
    s.ReadUnicodeString(1, cache);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"ReadUnicodeString: Len must be even");
  }
}

TEST_F(FormattedStreamTest, LargerSizeFieldIsSkippedNotReadAsName) {
  // A writer with a 52-byte fixed part: the name follows its 8 extra bytes.
  const std::string rec =
      Header(5 + 52 + 4, 'I') + SearchFixed(52) + std::string("EXTRA!!!") + "name";
  TFormattedInputStream& s = OpenBytes(rec + Header(5, 'E'));
  TFormattedStreamHeader h;
  ASSERT_TRUE(s.ReadRecordHeader(h, cache, true));
  TSearchRecW got;
  ASSERT_TRUE(s.ReadSearchRec(h, got, cache));
  EXPECT_EQ(got.Name, u"name");
  EXPECT_EQ(got.Size, 1234);
  EXPECT_EQ(got.FindData.ftLastWriteTime, 222);
  ASSERT_TRUE(s.ReadRecordHeader(h, cache, true));
  EXPECT_EQ(h.RecordType, 'E');
}

// Corrupt and truncated streams: each is refused with an error that names
// the offset where the bad record starts, or with false where the format
// asks for it; nothing is read beyond the data.
TEST_F(FormattedStreamTest, CorruptStreamsAreRefused) {
  const std::string good = Header(8, 'T') + "abc"; // 8 bytes, the bad record follows at 8
  using Reader = std::function<void(TFormattedInputStream&, TQVSimpleCacheRec&)>;
  auto headerOnly = [](TFormattedInputStream& s, TQVSimpleCacheRec& c) {
    TFormattedStreamHeader h;
    s.ReadRecordHeader(h, c, true);
  };
  auto asSearch = [](TFormattedInputStream& s, TQVSimpleCacheRec& c) {
    TFormattedStreamHeader h;
    TSearchRecW r;
    if (s.ReadRecordHeader(h, c, true) && !s.ReadSearchRec(h, r, c)) throw Exception(u"false");
  };
  auto asSecurity = [](TFormattedInputStream& s, TQVSimpleCacheRec& c) {
    TFormattedStreamHeader h;
    std::unique_ptr<TTransportableSecurityRecWithData> sd;
    if (s.ReadRecordHeader(h, c, true) && !s.ReadSecurityData(h, sd, c)) throw Exception(u"false");
  };
  auto asRawElement = [](TFormattedInputStream& s, TQVSimpleCacheRec& c) {
    TFormattedStreamHeader h;
    int32_t p1;
    uint8_t p2;
    if (s.ReadRecordHeader(h, c, true)) s.ReadRawStringWithLengthAndParameters(p1, p2, c);
  };
  struct Case {
    const char* What;
    std::string Bytes; // after the good record
    Reader Read;
    const char* Message; // part of the error text
  };
  const std::string sec30 = U32(0) + U32(4) + U32(8) + U32(0xFFFFFFFF) + std::string(2, '\0');
  const Case cases[] = {
      {"type at 0x40", Header(5, '@'), headerOnly, "Invalid stream record type: @ at offset 8"},
      {"type 0", Header(5, '\0'), headerOnly, "Invalid stream record type: #0 at offset 8"},
      {"length 0", Header(0, 'T'), headerOnly, "at offset 8 (record length 0"},
      {"length 4", Header(4, 'T'), headerOnly, "at offset 8 (record length 4"},
      {"length past the data", Header(20, 'T') + "short", headerOnly,
       "at offset 8 (record length 20, 5 bytes left)"},
      {"huge length", Header(0xFFFFFFFF, 'T'), headerOnly, "record length 4294967295"},
      {"truncated header", std::string("\x09\0\0", 3), headerOnly,
       "truncated record header at offset 8"},
      {"search size field below 44", Header(5 + 44 + 1, 'I') + SearchFixed(40) + "n", asSearch,
       "Invalid TPortableSearchRec Size at offset 13"},
      {"search size field beyond the record", Header(5 + 44 + 1, 'I') + SearchFixed(46) + "n",
       asSearch, "Invalid TPortableSearchRec Size at offset 13"},
      {"search record shorter than its fixed part", Header(5 + 40, 'I') + std::string(40, 'x'),
       asSearch, "false"},
      {"security size disagrees",
       Header(5 + 30 + 4, 'S') + sec30 + U32(9) + U32(0) + U32(0) + "abcd", asSecurity,
       "Invalid Security Data Size at offset 13"},
      {"security record without data", Header(35, 'S') + sec30 + U32(0) + U32(0) + U32(0),
       asSecurity, "false"},
      {"raw string length past the end",
       Header(5 + 7 + 2, 'D') + std::string("\xff\x00\0\0\0\0\0", 7) + "ab", asRawElement,
       "255 bytes at offset 20 run past the end of the stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    TFormattedInputStream& s = OpenBytes(good + c.Bytes);
    TFormattedStreamHeader h;
    ASSERT_TRUE(s.ReadRecordHeader(h, cache, true));
    ASSERT_EQ(s.ReadStringRec(h, cache), u"abc");
    try {
      c.Read(s, cache);
      ADD_FAILURE() << "accepted";
    } catch (const Exception& e) {
      EXPECT_NE(e.Message().find(W(c.Message)), UnicodeString::npos) << UTF8Encode(e.Message());
    }
    EXPECT_LE(cache.Position, static_cast<int64_t>(good.size() + c.Bytes.size()));
  }
}

TEST_F(FormattedStreamTest, HeaderProblemsGiveFalseWithoutCanRaise) {
  for (const std::string& bad :
       {Header(5, '@'), Header(3, 'T'), Header(99, 'T'), std::string("\x09\0", 2)}) {
    TFormattedInputStream& s = OpenBytes(bad);
    TFormattedStreamHeader h;
    EXPECT_FALSE(s.ReadRecordHeader(h, cache, false));
  }
}

TEST_F(FormattedStreamTest, ShortStringRecordHeader) {
  TFormattedInputStream& s = OpenBytes("xx");
  TFormattedStreamHeader h;
  h.RecordLength = 3;
  h.RecordType = 'T';
  try {
    s.ReadStringRec(h, cache);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message().rfind(u"Invalid formatted input stream", 0), 0u);
  }
}

TEST(FormattedOutputStream, HeaderLengthLimits) {
  TFormattedOutputStream out(UnicodeString(), 64);
  EXPECT_THROW(out.WriteRecordHeader('D', 2147483643LL), EIntOverflow);
  EXPECT_THROW(out.WriteRecordHeader('D', -1), ERangeError);
  out.WriteRecordHeader('D', 2147483642LL);
  out.FlushBuffer();
  auto* m = static_cast<TMemoryStream*>(out.BaseStream());
  EXPECT_EQ(std::string(static_cast<const char*>(m->Memory()), 5), Header(0x7FFFFFFF, 'D'));
}
