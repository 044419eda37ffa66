/*
 * Checks the MD5 functions against digests published in the RFCs, then takes the digest of a byte
 * string as the yardstick for longer data. The stream tests write known bytes to a file or memory
 * stream, let CalcStreamMD5Hex read a range of it, and compare the result with the digest of the
 * matching substring. Streams that read short or overstate their size cover cases a plain file
 * does not produce. The later tests lean on the RFC vectors: when those fail, failures further
 * down say little on their own.
 */
#include "QVMD5Utils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "Classes.h"
#include "UnitsTestSupport.h"

namespace {

// RFC 1321, appendix A.5.
struct Vector {
  const char* Text;
  // Upper case, as the hashing functions return it; the test derives the lower-case form itself.
  const char* Hex;
};
const Vector RfcVectors[] = {
    {"", "D41D8CD98F00B204E9800998ECF8427E"},
    {"a", "0CC175B9C0F1B6A831C399E269772661"},
    {"abc", "900150983CD24FB0D6963F7D28E17F72"},
    {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
    {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "D174AB98D277D9F5A5611C2C9F419D9F"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57EDF4A22BE3C955AC49DA2E2107B67A"},
};

TEST(MD5, RfcVectorsEveryWay) {
  for (const Vector& v : RfcVectors) {
    const AnsiString text = v.Text;
    EXPECT_EQ(MD5HexOfAnsi(text), v.Hex) << text;
    EXPECT_EQ(MD5HexOfBuffer(text.data(), static_cast<uint32_t>(text.size())), v.Hex);
    // The wide text has to become bytes before hashing; digesting its UTF-16 units would give
    // another value for every vector but the empty one.
    EXPECT_EQ(U8(MD5HexOfString(U(v.Text))), v.Hex);

    uint8_t raw[16];
    CalcMD5(text.data(), static_cast<uint32_t>(text.size()), raw);
    TMD5Digest d;
    std::copy(raw, raw + 16, d.begin());
    EXPECT_EQ(MD5ToHex(d), v.Hex);
    EXPECT_TRUE(MD5EqualsHex(d, v.Hex));
    AnsiString lower = v.Hex;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    EXPECT_EQ(MD5ToHexLower(d), lower);
    EXPECT_TRUE(MD5EqualsHex(d, lower));

    // Byte by byte through a context, and copied half-way.
    TMD5Context c;
    MD5Init(c);
    // Half the text goes in one byte at a time. With 80 characters that is 40 bytes, so the second
    // half crosses MD5's 64-byte block; with "a" the half is 0 and the loop does nothing.
    for (size_t i = 0; i < text.size() / 2; ++i)
      MD5Update(c, &text[i], 1);
    // The copy has to carry the partly filled block as well as the state, since both contexts go
    // on separately from here.
    TMD5Context copy = c;
    MD5UpdateString(c, text.substr(text.size() / 2));
    MD5UpdateString(copy, text.substr(text.size() / 2));
    TMD5Digest a, b;
    MD5Final(a, c);
    MD5Final(b, copy);
    EXPECT_EQ(MD5ToHex(a), v.Hex);
    EXPECT_EQ(MD5ToHex(b), v.Hex);
  }
}

TEST(MD5, ContextCountsBitsAndIsClearedByFinal) {
  TMD5Context c;
  MD5Init(c);
  EXPECT_EQ(c.State[0], 0x67452301u);
  EXPECT_EQ(c.State[3], 0x10325476u);
  const AnsiString big(70000, 'x');
  MD5UpdateBuffered(c, big.data(), static_cast<uint32_t>(big.size()));
  // 70000 bytes are 560000 bits, which fits the low word, so the high word stays 0.
  EXPECT_EQ(c.Count[0], 70000u * 8);
  EXPECT_EQ(c.Count[1], 0u);
  TMD5Digest d;
  MD5Final(d, c);
  EXPECT_EQ(MD5ToHex(d), MD5HexOfAnsi(big));
  // A finished context holds zeros, not the start values, so hashing again needs MD5Init first.
  EXPECT_EQ(c.Count[0], 0u);
  EXPECT_EQ(c.State[0], 0u);
}

TEST(MD5, CalcMD5WithoutDigestRaises) {
  try {
    CalcMD5("abc", 3, nullptr);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(U8(e.Message()), "CalcMD5: PMD5 is nil");
  }
}

TEST(MD5, DigestTexts) {
  EXPECT_EQ(MD5DigestToHex(TMD5()), "(n/a)");
  // Unlike TMD5Digest, a TMD5 can have a length other than 16; with 0 or 15 bytes the placeholder
  // is returned.
  EXPECT_EQ(MD5DigestToHex(TMD5(15, 0)), "(n/a)");
  const TMD5 d = MD5FromHex("900150983cd24fb0d6963f7d28e17f72");
  ASSERT_EQ(d.size(), 16u);
  EXPECT_EQ(d[0], 0x90);
  EXPECT_EQ(d[15], 0x72);
  EXPECT_EQ(MD5DigestToHex(d), "900150983CD24FB0D6963F7D28E17F72");
  // 31 digits: a text of the wrong length yields an empty TMD5, not a shortened one.
  EXPECT_TRUE(MD5FromHex("900150983CD24FB0D6963F7D28E17F7").empty());
  EXPECT_TRUE(MD5FromHex("").empty());
  TMD5Digest abc;
  std::copy(d.begin(), d.end(), abc.begin());
  EXPECT_FALSE(MD5EqualsHex(abc, "900150983CD24FB0D6963F7D28E17F73"));
  // A matching prefix is not enough: this is the right digest without its last digit.
  EXPECT_FALSE(MD5EqualsHex(abc, "900150983CD24FB0D6963F7D28E17F7"));
  EXPECT_EQ(MD5PrefillDigest[0], 1);
  EXPECT_EQ(MD5PrefillDigest[15], 16);
}

TEST(MD5, SliceCount) {
  // The count is rounded up: 1024 / 512 is exactly 2, while 1025 leaves one byte over and needs a
  // third slice.
  EXPECT_EQ(CalcMD5SliceCount(0, 512), 0);
  EXPECT_EQ(CalcMD5SliceCount(1, 512), 1);
  EXPECT_EQ(CalcMD5SliceCount(1024, 512), 2);
  EXPECT_EQ(CalcMD5SliceCount(1025, 512), 3);
  EXPECT_EQ(CalcMD5SliceCount(int64_t(10) << 30, 1 << 20), 10240);
  // 511 raises where 512 is accepted above; zero and negative sizes are refused the same way.
  for (int64_t bad : {0, 1, 511, -5}) {
    try {
      CalcMD5SliceCount(100, bad);
      ADD_FAILURE() << bad;
    } catch (const Exception& e) {
      EXPECT_EQ(U8(e.Message()), "Error: CalcMD5SliceCount called with no slice size");
    }
  }
}

// RFC 2202, section 2.
TEST(MD5, HmacRfcVectors) {
  struct HmacCase {
    AnsiString Key, Data;
    const char* Hex;
  };
  const HmacCase cases[] = {
      {AnsiString(16, '\x0b'), "Hi There", "9294727A3638BB1C13F48EF8158BFC9D"},
      {"Jefe", "what do ya want for nothing?", "750C783E6AB0B503EAA86E310A5DB738"},
      {AnsiString(16, '\xaa'), AnsiString(50, '\xdd'), "56BE34521D144C88DBB8C733F0E8B3F6"},
      {AnsiString(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "6B1AB7FE4BD7BF8F0B62E6CE61B9D0CD"},
  };
  for (const HmacCase& c : cases) {
    TMD5Digest d;
    HMACMD5(c.Data.data(), static_cast<uint32_t>(c.Data.size()), c.Key.data(),
            static_cast<uint32_t>(c.Key.size()), d);
    EXPECT_EQ(MD5ToHex(d), c.Hex);
  }
}

// HMAC replaces a key longer than the 64-byte block by its MD5 digest, so 100 bytes of key and the
// 16 bytes of their digest must give the same code.
TEST(MD5, HmacLongKeyEqualsItsDigestAsKey) {
  const AnsiString key(100, 'k'), data = "payload";
  TMD5Digest keyDigest, a, b;
  CalcMD5(key.data(), 100, keyDigest.data());
  HMACMD5(data.data(), 7, key.data(), 100, a);
  HMACMD5(data.data(), 7, keyDigest.data(), 16, b);
  EXPECT_EQ(a, b);
}

// ---- Streams ----

AnsiString Pattern(size_t N) {
  AnsiString s(N, 0);
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (char& c : s)
    c = static_cast<char>(rng());
  return s;
}

class MD5File : public ::testing::Test {
protected:
  // Three whole read buffers and a remainder.
  const AnsiString Data = Pattern(3 * 102400 + 777);
  // Declared before Path, whose initialiser calls Dir.File: members are built in the order of
  // declaration.
  TempDir Dir{"qvmd5"};
  std::string Path = Dir.File("data.bin");
  void SetUp() override { ASSERT_TRUE(WriteFileText(Path, Data)); }
  // Len may run past the end, where substr cuts it, but From must not exceed the size or substr
  // throws.
  AnsiString Md5Of(size_t From, size_t Len) { return MD5HexOfAnsi(Data.substr(From, Len)); }
};

TEST_F(MD5File, RangesOfARealFile) {
  // One stream serves all cases, so each call has to seek to its own start whatever position the
  // last one left.
  TFileStream f(U(Path.c_str()), fmOpenRead);
  const int64_t size = static_cast<int64_t>(Data.size());
  struct RangeCase {
    // Start and Length are what is asked for; From and Len are the bytes of Data that must be
    // hashed.
    int64_t Start, Length;
    size_t From, Len;
  };
  const RangeCase cases[] = {
      {0, 0, 0, Data.size()}, // length 0: the whole stream
      {0, size, 0, Data.size()},
      {0, size * 2, 0, Data.size()},       // longer than the stream: to the end
      {size, 0, 0, Data.size()},           // start at the end: from the start
      {size + 100, 50, 0, 50},             // start beyond the end: from the start
      {1000, 0, 1000, Data.size() - 1000}, // length 0 with an offset: to the end
      {204800, 0, 204800, Data.size() - 204800},
      {1000, size, 1000, Data.size() - 1000}, // too long with an offset: to the end
      {5, 102400, 5, 102400},                 // exactly one buffer
      {102399, 3, 102399, 3},
      {size - 1, 1, Data.size() - 1, 1},
  };
  for (const RangeCase& c : cases) {
    EXPECT_EQ(CalcStreamMD5Hex(&f, nullptr, nullptr, c.Start, c.Length), Md5Of(c.From, c.Len))
        << c.Start << "+" << c.Length;
  }
}

TEST_F(MD5File, EmptyFile) {
  const std::string empty = Dir.File("empty.bin");
  ASSERT_TRUE(WriteFileText(empty, ""));
  TFileStream f(U(empty.c_str()), fmOpenRead);
  EXPECT_EQ(CalcStreamMD5Hex(&f, nullptr, nullptr, 0, 0), "D41D8CD98F00B204E9800998ECF8427E");
  // Start 10 is beyond the end, so reading begins at 0 and finds nothing.
  EXPECT_EQ(CalcStreamMD5Hex(&f, nullptr, nullptr, 10, 10), "D41D8CD98F00B204E9800998ECF8427E");
}

struct Progress : TObject {
  std::vector<int64_t> Positions;
  // 0 means never stop.
  size_t StopAfter = 0;
};

// Obj is cast without a check, so the object handed to CalcStreamMD5Hex with this callback must be
// a Progress.
void OnProgress(TObject* Obj, int64_t Position, bool& Stop) {
  auto* p = static_cast<Progress*>(Obj);
  p->Positions.push_back(Position);
  if (p->StopAfter && p->Positions.size() >= p->StopAfter) Stop = true;
}

TEST_F(MD5File, CallbackAfterEachWholeBufferAndStop) {
  TFileStream f(U(Path.c_str()), fmOpenRead);
  Progress all;
  EXPECT_EQ(CalcStreamMD5Hex(&f, &all, OnProgress, 0, 0), Md5Of(0, Data.size()));
  // 307977 bytes are three buffers of 102400 and 777 more; the remainder brings no call.
  EXPECT_EQ(all.Positions, (std::vector<int64_t>{102400, 204800, 307200}));

  Progress two;
  two.StopAfter = 2;
  // Stopped: the digest of what was read so far.
  EXPECT_EQ(CalcStreamMD5Hex(&f, &two, OnProgress, 0, 0), Md5Of(0, 204800));
  EXPECT_EQ(two.Positions.size(), 2u);
}

// A stream that hands out at most a few bytes per read, as pipes and network
// streams do.
class TDribbleStream : public TMemoryStream {
public:
  explicit TDribbleStream(int32_t Chunk) : FChunk(Chunk) {}
  // A reader that takes a short read for the end of the stream would stop after the first chunk.
  int32_t Read(void* Buffer, int32_t Count) override {
    return TMemoryStream::Read(Buffer, Count < FChunk ? Count : FChunk);
  }
  int32_t FChunk;
};

TEST(MD5Stream, ShortReadsStillGiveTheTrueDigest) {
  const AnsiString data = Pattern(250000);
  for (int32_t chunk : {1000, 4096, 99999}) {
    TDribbleStream s(chunk);
    s.WriteBuffer(data.data(), static_cast<int32_t>(data.size()));
    EXPECT_EQ(CalcStreamMD5Hex(&s, nullptr, nullptr, 0, 0), MD5HexOfAnsi(data)) << chunk;
    EXPECT_EQ(CalcStreamMD5Hex(&s, nullptr, nullptr, 3333, 0), MD5HexOfAnsi(data.substr(3333)))
        << chunk;
    EXPECT_EQ(CalcStreamMD5Hex(&s, nullptr, nullptr, 100, 150000),
              MD5HexOfAnsi(data.substr(100, 150000)))
        << chunk;
  }
}

// A stream whose data ends before the size it claims.
class TShortStream : public TMemoryStream {
public:
  int64_t GetSize() override { return TMemoryStream::GetSize() + 5000; }
};

TEST(MD5Stream, StreamEndingEarlyHashesWhatItHas) {
  const AnsiString data = Pattern(120000);
  TShortStream s;
  s.WriteBuffer(data.data(), static_cast<int32_t>(data.size()));
  // The stream claims 125000 bytes and delivers 120000; reading has to end when nothing more comes
  // instead of waiting for the other 5000.
  EXPECT_EQ(CalcStreamMD5Hex(&s, nullptr, nullptr, 0, 0), MD5HexOfAnsi(data));
}

TEST(MD5, ThreadsHashAtOnce) {
  const AnsiString data = Pattern(300000);
  const AnsiString expected = MD5HexOfAnsi(data);
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      // The threads share the constant data and the atomic counter. State shared inside the hash
      // function could spoil some of the 8 * 20 = 160 digests.
      for (int i = 0; i < 20; ++i)
        if (MD5HexOfBuffer(data.data(), static_cast<uint32_t>(data.size())) == expected) ++good;
    });
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(good.load(), 160);
}

} // namespace
