/*
 * Exercises TQVStream's copying, size and position calls over an in-memory stream that logs the
 * count of each Read and Write and can be told to return short reads. The copy tests fill a source
 * from a computed byte pattern, call CopyFrom on the target and compare the bytes and often the
 * logged counts. The later tests join TQVStream and platform streams through adapters in both
 * directions, where a move or resize made on one side must show on the other.
 */
#include "QVStream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

namespace {

// A TQVStream over memory that records what it is asked to do.
class TMemQVStream : public TQVStream {
public:
  explicit TMemQVStream(std::vector<uint8_t> AData = {}) : Data(std::move(AData)) {}
  int32_t Read(void* Buffer, int32_t Count) override {
    ReadCounts.push_back(Count);
    // Limits the read to what is left: 300 bytes with Pos 290 and Count 20 give 10. A Pos at or
    // past the end makes n zero or negative, which the check below turns into a result of 0.
    int64_t n = std::min<int64_t>(Count, static_cast<int64_t>(Data.size()) - Pos);
    if (MaxChunk > 0) n = std::min<int64_t>(n, MaxChunk);
    if (n <= 0) return 0;
    std::memcpy(Buffer, Data.data() + Pos, static_cast<size_t>(n));
    Pos += n;
    return static_cast<int32_t>(n);
  }
  int32_t Write(const void* Buffer, int32_t Count) override {
    WriteCounts.push_back(Count);
    if (Pos + Count > static_cast<int64_t>(Data.size()))
      Data.resize(static_cast<size_t>(Pos + Count));
    std::memcpy(Data.data() + Pos, Buffer, static_cast<size_t>(Count));
    Pos += Count;
    return Count;
  }
  int64_t Seek(int64_t Offset, uint8_t Origin) override {
    ++Seeks;
    int64_t base = Origin == 0 ? 0 : Origin == 1 ? Pos : static_cast<int64_t>(Data.size());
    Pos = base + Offset;
    return Pos;
  }
  std::vector<uint8_t> Data;
  int64_t Pos = 0;
  // Upper limit for a single Read, to imitate a source that delivers less than asked; 0 means no
  // limit.
  int MaxChunk = 0;
  int Seeks = 0;
  std::vector<int32_t> ReadCounts, WriteCounts;
};

std::vector<uint8_t> BytePattern(size_t N) {
  std::vector<uint8_t> v(N);
  // i * 7 alone repeats every 256 bytes, and 61440 is a multiple of 256, so a chunk copied to the
  // wrong place could look right. The i / 251 term breaks that: v[0] is 0 but v[61440] is 244.
  for (size_t i = 0; i < N; ++i)
    v[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return v;
}

} // namespace

TEST(QVStream, CopyFromInStepsOf61440) {
  TMemQVStream src(BytePattern(100000)), dst;
  EXPECT_EQ(dst.CopyFrom(&src, 100000), 100000);
  // 100000 - 61440 leaves 38560 for the second step, and no further Read is made to look for the
  // end.
  EXPECT_EQ(src.ReadCounts, (std::vector<int32_t>{61440, 38560}));
  EXPECT_EQ(dst.WriteCounts, (std::vector<int32_t>{61440, 38560}));
  EXPECT_EQ(dst.Data, src.Data);
}

TEST(QVStream, CopyFromZeroRewindsAndCopiesAll) {
  TMemQVStream src(BytePattern(70000)), dst;
  src.Pos = 5000;
  // A count of 0 starts from the beginning whatever the position; going on from 5000 would yield
  // only 65000.
  EXPECT_EQ(dst.CopyFrom(&src, 0), 70000);
  EXPECT_EQ(dst.Data, src.Data);
  TMemQVStream empty, dst2;
  EXPECT_EQ(dst2.CopyFrom(&empty, -1), 0);
  EXPECT_TRUE(dst2.Data.empty());
}

TEST(QVStream, CopyFromFromThePosition) {
  TMemQVStream src(BytePattern(1000)), dst;
  src.Pos = 100;
  EXPECT_EQ(dst.CopyFrom(&src, 50), 50);
  EXPECT_EQ(dst.Data, std::vector<uint8_t>(src.Data.begin() + 100, src.Data.begin() + 150));
}

TEST(QVStream, CopyFromShortReadsWriteOnlyWhatCame) {
  TMemQVStream src(BytePattern(10000)), dst;
  src.MaxChunk = 3000;
  EXPECT_EQ(dst.CopyFrom(&src, 10000), 10000);
  EXPECT_EQ(dst.Data, src.Data);
  // Write gets the count that Read returned, not the count asked for: 3 * 3000 + 1000 = 10000.
  EXPECT_EQ(dst.WriteCounts, (std::vector<int32_t>{3000, 3000, 3000, 1000}));
}

TEST(QVStream, CopyFromASourceThatEndsEarlyRaises) {
  TMemQVStream src(BytePattern(100)), dst;
  try {
    dst.CopyFrom(&src, 200);
    FAIL() << "no exception";
  } catch (const EReadError& e) {
    EXPECT_NE(U8(e.Message()).find("100 of 200"), std::string::npos) << U8(e.Message());
  }
  EXPECT_EQ(dst.Data.size(), 100u); // nothing made up after the end
}

TEST(QVStream, GetSizeKeepsThePosition) {
  TMemQVStream s(BytePattern(1234));
  s.Pos = 77;
  EXPECT_EQ(s.GetSize(), 1234);
  EXPECT_EQ(s.Position(), 77);
  EXPECT_EQ(s.Size(), 1234);
  s.SetPosition(10);
  EXPECT_EQ(s.GetPosition(), 10);
}

TEST(QVStream, SetSize64MustBeOverridden) {
  TMemQVStream s;
  try {
    s.SetSize64(10);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"SetSize64 must be overridden in subclass");
    EXPECT_EQ(e.ClassName(), u"Exception");
  }
  // Also through the platform view.
  try {
    s.Stream()->SetSize(10);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"SetSize64 must be overridden in subclass");
  }
}

TEST(QVStream, AdapterOverAPlatformStream) {
  TMemoryStream mem;
  {
    TQVStreamFromStream q(&mem);
    EXPECT_EQ(q.Write("hello world", 11), 11);
    EXPECT_EQ(q.GetSize(), 11);
    // 11 - 5 = 6, so the read of 8 gets the 5 bytes left, and the zeroed buffer ends the text.
    EXPECT_EQ(q.Seek(-5, 2), 6);
    char buf[8] = {};
    EXPECT_EQ(q.Read(buf, 8), 5);
    EXPECT_STREQ(buf, "world");
    EXPECT_EQ(q.Seek(2, 0), 2);
    EXPECT_EQ(q.Seek(1, 1), 3);
    q.SetSize64(5);
    EXPECT_EQ(q.Size(), 5);
    EXPECT_EQ(q.GetPosition(), 3);
  }
  // The wrapped stream stays open and usable.
  EXPECT_EQ(mem.Size(), 5);
  mem.SetPosition(0);
  char buf[6] = {};
  EXPECT_EQ(mem.Read(buf, 5), 5);
  EXPECT_STREQ(buf, "hello");
}

TEST(QVStream, PlatformViewOverAQVStream) {
  TMemQVStream q(BytePattern(300));
  TStream* s = q.Stream();
  EXPECT_EQ(s, q.Stream()); // made once
  EXPECT_EQ(s->Size(), 300);
  s->SetPosition(290);
  uint8_t buf[20];
  EXPECT_EQ(s->Read(buf, 20), 10);
  EXPECT_EQ(buf[0], q.Data[290]);
  EXPECT_EQ(s->Seek(0, soBeginning), 0);
  EXPECT_EQ(s->Write("ab", 2), 2);
  EXPECT_EQ(q.Data[0], 'a');
  EXPECT_EQ(q.Position(), 2);
  // The platform's own routines work over the view, here into a file-free copy.
  TMemoryStream mem;
  EXPECT_EQ(mem.CopyFrom(s, 0), 300);
  EXPECT_EQ(std::memcmp(mem.Memory(), q.Data.data(), 300), 0);
}

TEST(QVStream, RoundTripBothWays) {
  // platform -> TQVStream -> platform view: one copy through both adapters.
  TMemoryStream src, dst;
  auto data = BytePattern(150000);
  src.Write(data.data(), static_cast<int32_t>(data.size()));
  // 150000 bytes need three steps, 61440 + 61440 + 27120, so the joins between chunks are tested
  // through both adapters.
  TQVStreamFromStream qsrc(&src), qdst(&dst);
  EXPECT_EQ(qdst.CopyFrom(&qsrc, 0), 150000);
  ASSERT_EQ(dst.Size(), 150000);
  EXPECT_EQ(std::memcmp(dst.Memory(), data.data(), data.size()), 0);
  TStreamFromQVStream view(&qdst);
  EXPECT_EQ(view.Size(), 150000);
  // The resize passes through view and qdst down to dst.
  view.SetSize(10);
  EXPECT_EQ(dst.Size(), 10);
}
