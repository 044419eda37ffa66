/*
 * Checks the stream classes against byte patterns in which a wrong offset shows up as a wrong
 * byte. Most tests build a source with StreamPattern, put the class under test on top of a memory
 * or file stream, and compare what comes back, or what reaches the base stream, with a slice of
 * the same string. Wrappers are given raw pointers to their base, so the base is declared first
 * and outlives them. Threaded tests judge the outcome on the main thread after RunThreads has
 * returned. Cached file reads go through a TQVSimpleCacheRec that the test itself sets up and
 * frees.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "QVNiftyClasses.h"
#include "TnTClasses.h"
#include "UnitsTestSupport.h"

namespace {

// The i / 251 term keeps the pattern from repeating every 256 bytes: byte 0 is 0 but byte 256 is
// 1, so data shifted by a whole 256-byte block still compares as different.
std::string StreamPattern(size_t N) {
  std::string s(N, '\0');
  for (size_t i = 0; i < N; ++i)
    s[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  return s;
}

std::unique_ptr<TMemoryStream> MemoryWith(const std::string& Bytes) {
  auto m = std::make_unique<TMemoryStream>();
  m->Write(Bytes.data(), static_cast<int32_t>(Bytes.size()));
  // Writing leaves the position at the end; without the rewind the first read would return
  // nothing.
  m->SetPosition(0);
  return m;
}

int64_t FileSizeOf(const std::string& Path) {
  struct stat st {};
  // -1 marks a file that cannot be examined, which keeps it apart from an empty file with size 0.
  return ::stat(Path.c_str(), &st) == 0 ? st.st_size : -1;
}

} // namespace

// ---------------------------------------------------------------------------
// TThreadsafeStream and TSubStream

TEST(ThreadsafeStream, EachThreadContinuesWhereItStopped) {
  const std::string data = StreamPattern(4000);
  auto m = MemoryWith(data);
  TThreadsafeStream ts(m.get());
  // Four threads read the whole stream in small pieces at the same time;
  // each sees every byte in order, whatever the others did in between.
  std::atomic<int> bad{0};
  RunThreads(4, [&](int I) {
    std::string got;
    char buf[37];
    for (;;) {
      // The piece sizes are 17, 22, 27 and 32 bytes, all within the 37-byte buffer. They differ
      // per thread, so the threads' positions drift apart and a shared position would lose or
      // repeat bytes.
      const int32_t n = ts.Read(buf, 17 + I * 5);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    if (got != data) ++bad;
  });
  EXPECT_EQ(bad.load(), 0);
}

TEST(ThreadsafeStream, SizeIsTakenOnceAndKeepsThePosition) {
  auto m = MemoryWith(StreamPattern(300));
  TThreadsafeStream ts(m.get());
  ts.Seek(120, soBeginning);
  EXPECT_EQ(ts.Size(), 300);
  EXPECT_EQ(ts.Position(), 120);
  const char more[10] = {};
  // Appending 10 bytes through the wrapper makes the base 310 bytes long, while the wrapper still
  // answers the 300 it took at its first Size call. Code that needs the grown size has to ask the
  // base.
  ts.Seek(0, soEnd);
  ts.Write(more, 10);
  EXPECT_EQ(ts.Size(), 300); // cached
  EXPECT_EQ(m->Size(), 310);
}

TEST(SubStream, WindowSizesAndReads) {
  const std::string data = StreamPattern(200);
  auto m200 = MemoryWith(data);
  auto m120 = MemoryWith(data.substr(0, 120));
  // Both windows ask for 50 bytes from offset 100. The 200-byte base can supply them; the 120-byte
  // base has only 120 - 100 = 20 left, and the window shrinks to that.
  TSubStream s200(m200.get(), 100, 50);
  TSubStream s120(m120.get(), 100, 50);
  EXPECT_EQ(s200.Size(), 50);
  EXPECT_EQ(s120.Size(), 20);

  char buf[30];
  s200.Seek(40, soBeginning);
  // From window position 40 only 10 of the 50 bytes remain, so a request for 30 is cut to 10. They
  // come from base offset 100 + 40 = 140.
  ASSERT_EQ(s200.Read(buf, 30), 10);
  EXPECT_EQ(std::string(buf, 10), data.substr(140, 10));
  EXPECT_EQ(s200.Read(buf, 30), 0);

  // Positions outside the window reach nothing of the neighbouring data.
  s200.Seek(-20, soBeginning);
  // Window position -20 would be base offset 80, where real data lies. Reading and writing there
  // both report 0 bytes instead of touching it.
  EXPECT_EQ(s200.Read(buf, 30), 0);
  EXPECT_EQ(s200.Write(buf, 5), 0);
  // A size of 0 means an empty window, not the rest of the base.
  TSubStream empty(m200.get(), 10, 0);
  EXPECT_EQ(empty.Read(buf, 30), 0);
}

// The window covers base bytes 10 to 14. Six bytes written at window position 3 land on base bytes
// 13 to 18, and the window's end moves from 5 to 3 + 6 = 9.
TEST(SubStream, WritingPastTheEndEnlargesTheWindow) {
  auto m = MemoryWith(std::string(100, 'x'));
  TSubStream s(m.get(), 10, 5);
  s.Seek(3, soBeginning);
  EXPECT_EQ(s.Write("abcdef", 6), 6);
  EXPECT_EQ(s.Seek(0, soEnd), 9);
  const std::string after(static_cast<const char*>(m->Memory()), 100);
  EXPECT_EQ(after.substr(13, 6), "abcdef");
}

TEST(SubStream, SharedFileReadBySeveralThreadsInParts) {
  TempDir dir("qvsub");
  const std::string data = StreamPattern(1 << 20);
  ASSERT_TRUE(WriteFileText(dir.File("src.bin"), data));
  TFileStream file(W(dir.File("src.bin")), fmOpenRead);
  TThreadsafeStream shared(&file);
  constexpr int Parts = 6;
  // Rounded up so that six parts cover everything: 1048576 bytes give 174763 per part, and the
  // last part is cut by its window to the 174761 bytes that are left.
  const int64_t partSize = (static_cast<int64_t>(data.size()) + Parts - 1) / Parts;
  std::vector<std::string> got(Parts);
  RunThreads(Parts, [&](int I) {
    // All parts share one file handle. This works because the thread-safe wrapper keeps a position
    // per thread, and each thread's window adds its own offset.
    TSubStream part(&shared, I * partSize, partSize);
    std::string out;
    char buf[7001];
    for (int32_t n; (n = part.Read(buf, sizeof(buf))) > 0;)
      out.append(buf, static_cast<size_t>(n));
    // Each thread stores into its own element of a vector sized beforehand, so no lock is needed.
    got[static_cast<size_t>(I)] = out;
  });
  std::string joined;
  for (const std::string& p : got)
    joined += p;
  EXPECT_EQ(joined, data);
}

// ---------------------------------------------------------------------------
// TBufferedWriteOnlyStream and TWriteCombiner

TEST(BufferedWriteOnlyStream, FlushesInBlocksAtTwoThirds) {
  struct Case {
    int64_t BufSize;
    int32_t WriteSize;
    int64_t Block; // bytes per hand-over to the base stream
  };
  const Case cases[] = {
      {65536, 1000, 44000}, // held data reaches 43690 with the 44th write
      {3000, 1000, 2000},
      {1000, 5000, 5000}, // larger than the buffer: it grows instead of splitting
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.BufSize);
    TBufferedWriteOnlyStream s(UnicodeString(), c.BufSize);
    // For 65536 the threshold is 43690, for 3000 it is 2000 and for 1000 it is 666. Data moves on
    // as soon as the held amount reaches it, hence blocks of 44000, 2000 and 5000 bytes.
    EXPECT_EQ(s.FlushThresholdSize(), c.BufSize * 2 / 3);
    const std::string chunk = StreamPattern(static_cast<size_t>(c.WriteSize));
    std::vector<int64_t> sizes;
    for (int i = 0; i < 100; ++i) {
      ASSERT_EQ(s.Write(chunk.data(), c.WriteSize), c.WriteSize);
      const int64_t base = s.BaseStream()->Size();
      // Only changes of the base size are kept. With the first case the list becomes 0, 44000,
      // 88000, and the last 12000 bytes arrive with FlushBuffer.
      if (sizes.empty() || sizes.back() != base) sizes.push_back(base);
    }
    for (size_t i = 1; i < sizes.size(); ++i)
      EXPECT_EQ(sizes[i] - sizes[i - 1], c.Block);
    s.FlushBuffer();
    EXPECT_EQ(s.BaseStream()->Size(), 100 * c.WriteSize);
  }
}

TEST(BufferedWriteOnlyStream, FileGetsEveryByteAtDestruction) {
  TempDir dir("qvbw");
  const std::string path = dir.File("out.bin");
  std::string expected;
  {
    // The inner scope matters: the file is compared only after the destructor has written what was
    // still held.
    TBufferedWriteOnlyStream s(W(path), 4096);
    EXPECT_EQ(s.FileName(), W(path));
    for (int i = 0; i < 50; ++i) {
      const std::string piece = StreamPattern(static_cast<size_t>(37 * i + 1));
      s.Write(piece.data(), static_cast<int32_t>(piece.size()));
      expected += piece;
    }
    s.WriteRawString("tail");
    expected += "tail";
    // The file must still be shorter than what was written, which shows that the tail is waiting
    // in the buffer.
    EXPECT_LT(FileSizeOf(path), static_cast<int64_t>(expected.size()));
  }
  EXPECT_EQ(ReadFileText(path), expected);
}

TEST(BufferedWriteOnlyStream, SeekOnlyWhereItStandsAndNoReading) {
  TBufferedWriteOnlyStream s(UnicodeString(), 1024);
  s.Write("12345", 5);
  struct Case {
    int64_t Offset;
    TSeekOrigin Origin;
    bool Ok;
  };
  // After five bytes the accepted cases all mean position 5, counted with the bytes still held.
  // The refused ones mean 4, 6 and 4.
  const Case cases[] = {{5, soBeginning, true},  {0, soCurrent, true},  {0, soEnd, true},
                        {4, soBeginning, false}, {1, soCurrent, false}, {-1, soEnd, false}};
  for (const Case& c : cases) {
    if (c.Ok) {
      EXPECT_EQ(s.Seek(c.Offset, c.Origin), 5);
    } else {
      try {
        s.Seek(c.Offset, c.Origin);
        ADD_FAILURE() << c.Offset;
      } catch (const EStreamError& e) {
        EXPECT_EQ(e.Message(), u"This stream cannot seek");
      }
    }
  }
  EXPECT_EQ(s.Size(), 5);
  char b[2];
  EXPECT_THROW(s.Read(b, 2), EStreamError);
}

TEST(BufferedWriteOnlyStream, FullDiskIsReportedNotSwallowed) {
  std::unique_ptr<TBufferedWriteOnlyStream> s;
  try {
    s = std::make_unique<TBufferedWriteOnlyStream>(u"/dev/full", 1024);
  } catch (const Exception&) {
    GTEST_SKIP() << "/dev/full cannot be opened here";
  }
  // Three bytes stay below the threshold of 682, so this write only fills the buffer; the device's
  // error can first appear in FlushBuffer.
  s->Write("abc", 3);
  try {
    s->FlushBuffer();
    FAIL() << "no error";
  } catch (const EWriteError& e) {
    EXPECT_NE(e.Message().find(u"/dev/full"), UnicodeString::npos);
  }
}

TEST(BufferedWriteOnlyStream, ElementWriters) {
  TBufferedWriteOnlyStream s(UnicodeString(), 64);
  s.WriteRawString("");
  s.WriteUnicodeString(u"A\u00e9");
  s.WriteRawStringWithLengthAndTwoParameters("xy", -2, 7);
  s.FlushBuffer();
  // The cast is unchecked and relies on a stream created without a file name having a memory
  // stream as its base.
  auto* m = static_cast<TMemoryStream*>(s.BaseStream());
  const std::string bytes(static_cast<const char*>(m->Memory()), static_cast<size_t>(m->Size()));
  // Little-endian layout: two UTF-16 units without length or terminator (4 bytes), a 2-byte
  // length, -2 in 4 bytes, 7 in one byte, then the text: 4 + 2 + 4 + 1 + 2 = 13. The explicit 13
  // is needed because the literal contains zero bytes.
  EXPECT_EQ(bytes, std::string("A\0\xe9\0"
                               "\x02\0\xfe\xff\xff\xff\x07xy",
                               13));
  // 65536 is the first length that does not fit the 2-byte length field.
  EXPECT_THROW(s.WriteRawStringWithLengthAndTwoParameters(std::string(65536, 'a'), 0, 0),
               Exception);
}

TEST(WriteCombiner, AppendsGrowsAndChecksPositions) {
  TWriteCombiner wc(4);
  wc.AddData(100, "abc", 3);
  EXPECT_EQ(wc.DataPosition(), 100);
  wc.AddData(103, "defgh", 5);
  EXPECT_EQ(wc.DataSize(), 8);
  // The initial 4 bytes cannot hold 3 + 5, so the buffer grows to the needed size plus a reserve
  // of 102400.
  EXPECT_EQ(wc.BufSize(), 3 + 5 + 102400);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(wc.DataBuffer()), 8), "abcdefgh");
  // The block runs from 100 to 107, so only 108 would continue it: 107 overlaps, 109 leaves a gap
  // and 100 starts over.
  for (int64_t wrong : {107, 109, 100}) {
    try {
      wc.AddData(wrong, "x", 1);
      ADD_FAILURE() << wrong;
    } catch (const EStreamError& e) {
      EXPECT_EQ(e.Message(), u"TWriteCombiner.AddData: Positioning Error");
    }
  }
  wc.Clear();
  EXPECT_FALSE(wc.GotData());
  wc.AddData(5, "z", 1); // empty again: any position starts a block
  EXPECT_EQ(wc.DataPosition(), 5);
  TWriteCombiner none(0);
  try {
    none.DataBuffer();
    FAIL();
  } catch (const EStreamError& e) {
    EXPECT_EQ(e.Message(), u"TWriteCombiner.GetDataBuffer: no data");
  }
}

// ---------------------------------------------------------------------------
// TBufferedReadOnlyFileStream

class BufferedReadTest : public ::testing::Test {
protected:
  void SetUp() override {
    data = StreamPattern(100000);
    path = dir.File("in.bin");
    ASSERT_TRUE(WriteFileText(path, data));
  }
  TempDir dir{"qvbr"};
  std::string data, path;
};

TEST_F(BufferedReadTest, CachedReadsRefillAndBypass) {
  TBufferedReadOnlyFileStream s(W(path));
  EXPECT_EQ(s.Size(), 100000);
  TQVSimpleCacheRec c;
  // The counter is compared with its earlier value, so caches that already exist do not disturb
  // the test.
  const int32_t before = SimpleReadCacheCount();
  InitSimpleReadCache(c, 1000);
  EXPECT_EQ(SimpleReadCacheCount(), before + 1);
  InitSimpleReadCache(c, 5000); // already initialised: unchanged
  EXPECT_EQ(c.Data.size(), 1000u);

  char buf[3000];
  // The first read loads bytes 500 to 1499. Reading 200 from 1400 would need bytes up to 1599, so
  // the block is loaded again from 1400; the position then stands at 1600, where the 3000-byte
  // read begins.
  c.Position = 500;
  ASSERT_EQ(s.ReadWithSimpleCache(buf, 100, c), 100);
  EXPECT_EQ(c.DataOrigin, 500);
  EXPECT_EQ(std::string(buf, 100), data.substr(500, 100));
  // Starts inside the block, runs past its end: refilled from the position.
  c.Position = 1400;
  ASSERT_EQ(s.ReadWithSimpleCache(buf, 200, c), 200);
  EXPECT_EQ(c.DataOrigin, 1400);
  EXPECT_EQ(std::string(buf, 200), data.substr(1400, 200));
  // Larger than the cache: straight from the file, the block stays.
  ASSERT_EQ(s.ReadWithSimpleCache(buf, 3000, c), 3000);
  EXPECT_EQ(std::string(buf, 3000), data.substr(1600, 3000));
  EXPECT_EQ(c.DataOrigin, 1400);
  EXPECT_EQ(c.Position, 4600);
  // The end of the file gives fewer bytes, then none.
  c.Position = 99950;
  EXPECT_EQ(s.ReadWithSimpleCache(buf, 100, c), 50);
  EXPECT_EQ(s.ReadWithSimpleCache(buf, 100, c), 0);

  // Platform Read and Seek act on the last cache.
  EXPECT_EQ(s.Seek(10, soBeginning), 10);
  ASSERT_EQ(s.Read(buf, 5), 5);
  EXPECT_EQ(std::string(buf, 5), data.substr(10, 5));
  EXPECT_EQ(s.Seek(-4, soEnd), 99996);
  EXPECT_THROW(s.Write(buf, 1), EStreamError);

  FreeSimpleReadCache(c);
  EXPECT_TRUE(c.Data.empty());
  EXPECT_EQ(SimpleReadCacheCount(), before);
}

TEST_F(BufferedReadTest, PlatformReadNeedsThisThreadsCache) {
  TBufferedReadOnlyFileStream s(W(path));
  char b[4];
  try {
    s.Read(b, 4);
    FAIL();
  } catch (const EStreamError& e) {
    EXPECT_EQ(e.Message(), u"Invalid LastCache in TBufferedReadOnlyFileStream");
  }
  TQVSimpleCacheRec c;
  InitSimpleReadCache(c, 64);
  s.ReadWithSimpleCache(b, 4, c);
  bool raised = false;
  // The main thread has a last cache by now, yet Seek still raises in a new thread: the last cache
  // is remembered per thread.
  RunThreads(1, [&] {
    try {
      s.Seek(0, soBeginning);
    } catch (const EStreamError&) {
      raised = true;
    }
  });
  EXPECT_TRUE(raised);
  FreeSimpleReadCache(c);
}

TEST_F(BufferedReadTest, ThreadsReadThroughTheirOwnCaches) {
  TBufferedReadOnlyFileStream s(W(path));
  std::atomic<int> bad{0};
  RunThreads(4, [&](int I) {
    TQVSimpleCacheRec c;
    // The 4096-byte block is no multiple of the 100-byte reads, nor are the other sizes of theirs,
    // so reads keep running over a block's end and force refills.
    InitSimpleReadCache(c, 4096 + I * 1000);
    c.Position = I * 1000;
    std::string got;
    char buf[333];
    for (int32_t n; (n = s.ReadWithSimpleCache(buf, 100 + I * 50, c)) > 0;)
      got.append(buf, static_cast<size_t>(n));
    if (got != data.substr(static_cast<size_t>(I) * 1000)) ++bad;
    FreeSimpleReadCache(c);
  });
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(BufferedReadTest, MissingFileNamesIt) {
  try {
    TBufferedReadOnlyFileStream s(W(dir.File("missing.bin")));
    FAIL();
  } catch (const EFOpenError& e) {
    EXPECT_NE(e.Message().find(u"missing.bin"), UnicodeString::npos);
  }
}
