/*
 * Tests file objects, their read-ahead block and handle streams on real files in a temporary
 * folder. A file object gets its Name first, is then opened or created, and reports failures
 * through a return value and a Windows number in ErrorCode. The tests follow the file position as
 * well as the data, because unbuffered and cached reads move more bytes than the caller asked for.
 * Many files are prepared or checked by other means than the object under test, so an error in it
 * cannot hide itself.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "QVFile.h"
#include "SysUtilsW.h"
#include "TnTClasses.h"
#include "UnitsTestSupport.h"
#include "WinErrors.h"
#include "WinFile64.h"
#include "WinHandleFile.h"

namespace fs = std::filesystem;

namespace {

// Bytes 0..255 repeating, shifted per block, so a wrong offset shows.
std::string Pattern(size_t N) {
  std::string s(N, '\0');
  // i / 251 moves the sequence on by one more every 251 bytes: offset 250 holds 250, offset 251
  // holds 252. Data read 256 or 4096 bytes off its place therefore differs, which a plain repeat
  // of 0 to 255 would not show.
  for (size_t i = 0; i < N; ++i)
    s[i] = static_cast<char>((i + i / 251) & 0xFF);
  return s;
}

// A buffer aligned for unbuffered I/O.
struct AlignedBuffer {
  // N should be a multiple of the alignment, as aligned_alloc asks. The memory has to go back
  // through free, not delete.
  explicit AlignedBuffer(size_t N) : Data(static_cast<char*>(std::aligned_alloc(4096, N))) {}
  ~AlignedBuffer() { std::free(Data); }
  char* Data;
};

class QVFileTest : public TempDirTest {
protected:
  QVFileTest() : TempDirTest("qv_qvfile") {}
  void MakeFile(const std::string& Rel, const std::string& Content) const {
    // The temporary stream is closed at the end of the statement, so the content is in the file
    // before a test opens it.
    std::ofstream(P(Rel), std::ios::binary) << Content;
  }
  // Sets the name only; nothing is opened, and the file need not exist.
  std::unique_ptr<tWinFile64> FileNamed(const std::string& Rel) const {
    auto f = NewWinFile64();
    f->Name = W(Rel);
    return f;
  }

  std::string Root;
};

// ---------------------------------------------------------------------------
// Opening and errors

TEST_F(QVFileTest, OpeningFailuresKeepWindowsNumbers) {
  fs::create_directory(P("dir"));
  MakeFile("plain", "x");
  struct Case {
    const char* Rel;
    int64_t Expected;
  } cases[] = {
      {"missing.txt", ERROR_FILE_NOT_FOUND},
      {"no-such-folder/missing.txt", ERROR_PATH_NOT_FOUND},
      {"plain/below-a-file", ERROR_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) {
    // Each attempt gets a fresh object, so an error number left by one way of opening cannot pass
    // for the result of the next.
    auto f = FileNamed(c.Rel);
    EXPECT_FALSE(f->OpenForReading(false)) << c.Rel;
    EXPECT_EQ(f->ErrorCode, c.Expected) << c.Rel;
    EXPECT_EQ(f->Handle, 0u);
    EXPECT_FALSE(f->isOpen());
    auto g = FileNamed(c.Rel);
    EXPECT_FALSE(g->OpenForWriting()) << c.Rel;
    EXPECT_EQ(g->ErrorCode, c.Expected) << c.Rel;
    auto h = FileNamed(c.Rel);
    EXPECT_FALSE(h->OpenForAttributes(true)) << c.Rel;
    EXPECT_EQ(h->ErrorCode, c.Expected) << c.Rel;
  }
  // A folder opens for reading (and for its attributes), not for writing.
  auto d = FileNamed("dir");
  EXPECT_TRUE(d->OpenForReading(true));
  char b[16];
  EXPECT_EQ(d->Read(b, sizeof(b)), -1);
  EXPECT_EQ(d->ErrorCode, ERROR_ACCESS_DENIED);
  EXPECT_TRUE(d->Close());
  EXPECT_FALSE(d->OpenForWriting());
  EXPECT_EQ(d->ErrorCode, ERROR_ACCESS_DENIED);
  EXPECT_FALSE(d->CreateNew());
  EXPECT_EQ(d->ErrorCode, ERROR_ACCESS_DENIED);
  EXPECT_TRUE(d->OpenForAttributes(false));
}

TEST_F(QVFileTest, CreateNewWithoutANameRaises) {
  auto f = NewWinFile64();
  try {
    f->CreateNew();
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Attempt to create a file without a name");
  }
  // Unlike CreateNew, opening without a name does not raise but fails with an error number.
  EXPECT_FALSE(f->OpenForReading(false));
  EXPECT_EQ(f->ErrorCode, ERROR_PATH_NOT_FOUND);
}

TEST_F(QVFileTest, CreateNewReplacesAndLeavesNoPendingError) {
  MakeFile("f", "old content that is long");
  auto f = FileNamed("f");
  // A leftover error is planted first, so the zero below shows that CreateNew clears it. On
  // Windows, replacing an existing file leaves this very number behind even on success.
  SetLastError(ERROR_ALREADY_EXISTS);
  ASSERT_TRUE(f->CreateNew());
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_EQ(f->ErrorCode, 0);
  EXPECT_EQ(f->Write("new", 3), 3);
  EXPECT_TRUE(f->Close());
  EXPECT_EQ(ReadFileText(P("f")), "new");
}

TEST_F(QVFileTest, HandleIsNeverZeroEvenWithoutStandardInput) {
  MakeFile("f", "abc");
  const int saved = dup(0);
  ASSERT_GE(saved, 0);
  // The system hands out the lowest free descriptor, so the next open would get 0. A Handle of 0
  // stands for a closed file here, so the object has to move to a higher number.
  close(0);
  auto f = FileNamed("f");
  const bool opened = f->OpenForReading(false);
  const uintptr_t handle = f->Handle;
  char b[3] = {};
  const int32_t got = f->Read(b, 3);
  f->Close();
  // Standard input is put back before the first assertion that can leave the test, so a failure
  // does not take it away from later tests.
  dup2(saved, 0);
  close(saved);
  ASSERT_TRUE(opened);
  EXPECT_GT(handle, 2u);
  EXPECT_EQ(got, 3);
  EXPECT_EQ(std::string(b, 3), "abc");
}

// ---------------------------------------------------------------------------
// Reading, writing, seeking, truncating

TEST_F(QVFileTest, WriteSeekReadTrackPosition) {
  auto f = FileNamed("f");
  ASSERT_TRUE(f->CreateNew());
  const std::string data = Pattern(10000);
  EXPECT_EQ(f->Write(data.data(), 10000), 10000);
  EXPECT_EQ(f->TrackedPosition, 10000);
  EXPECT_EQ(f->GetPosition(), 10000);

  ASSERT_TRUE(f->Seek(1234));
  EXPECT_EQ(f->TrackedPosition, 1234);
  std::string got(100, '\0');
  EXPECT_EQ(f->Read(got.data(), 100), 100);
  EXPECT_EQ(got, data.substr(1234, 100));
  EXPECT_EQ(f->TrackedPosition, 1334);

  // At the end: a short count and no error.
  ASSERT_TRUE(f->Seek(9950));
  // An arbitrary number that the next successful read has to reset, even though that read comes up
  // short.
  f->ErrorCode = 77;
  EXPECT_EQ(f->Read(got.data(), 100), 50);
  EXPECT_EQ(f->ErrorCode, 0);
  EXPECT_EQ(f->TrackedPosition, 10000);
  EXPECT_EQ(f->Read(got.data(), 100), 0);

  // Beyond the end is allowed.
  EXPECT_TRUE(f->Seek(20000));
  EXPECT_EQ(f->TrackedPosition, 20000);
  EXPECT_EQ(f->GetPosition(), 20000);
  EXPECT_FALSE(f->Seek(-1));
  // After a failed seek the tracked position is -1 and not the old value, so a caller has to seek
  // successfully before relying on it again.
  EXPECT_EQ(f->TrackedPosition, -1);
  EXPECT_NE(f->ErrorCode, 0);

  // GetSize rewinds an open file.
  ASSERT_TRUE(f->Seek(500));
  EXPECT_EQ(f->GetSize(), 10000);
  EXPECT_EQ(f->TrackedPosition, 0);
  EXPECT_EQ(f->GetPosition(), 0);

  // Truncate cuts at the current position. GetSize has just moved that to 0, so without this seek
  // the whole content would be lost.
  ASSERT_TRUE(f->Seek(4000));
  EXPECT_TRUE(f->CanTruncate());
  EXPECT_TRUE(f->Truncate());
  EXPECT_TRUE(f->Close());
  EXPECT_EQ(f->Handle, 0u);
  EXPECT_EQ(f->TrackedPosition, 0);
  EXPECT_EQ(ReadFileText(P("f")), data.substr(0, 4000));
}

TEST_F(QVFileTest, GetSizeOfClosedObjects) {
  MakeFile("f", Pattern(777));
  fs::create_directory(P("dir"));
  // An object that is not open is measured through its name. Negative results are codes: -2 for a
  // folder and -1 for a missing file.
  struct Case {
    const char* Rel;
    int64_t Size;
  } cases[] = {{"f", 777}, {"dir", -2}, {"missing", -1}};
  for (const Case& c : cases)
    EXPECT_EQ(FileNamed(c.Rel)->GetSize(), c.Size) << c.Rel;
}

TEST_F(QVFileTest, ClosedObjectsFailWithInvalidHandle) {
  auto f = FileNamed("f");
  char b[4];
  // The failure values differ: Read gives -1, because 0 means the end of the file, while Write
  // gives 0.
  EXPECT_EQ(f->Read(b, 4), -1);
  EXPECT_EQ(f->ErrorCode, ERROR_INVALID_HANDLE);
  f->ErrorCode = 0;
  EXPECT_EQ(f->Write(b, 4), 0);
  EXPECT_EQ(f->ErrorCode, ERROR_INVALID_HANDLE);
  EXPECT_FALSE(f->Seek(0));
  EXPECT_FALSE(f->Truncate());
  // Closing what is not open counts as success, so callers may close without asking first.
  EXPECT_TRUE(f->Close());
}

TEST_F(QVFileTest, UnbufferedReadsAndWritesMoveWholeBlocks) {
  const std::string data = Pattern(20000);
  MakeFile("src", data);
  AlignedBuffer buf(2 * NoBufferingBlockSize);

  auto f = FileNamed("src");
  f->ExtraOpeningFlags = FILE_FLAG_NO_BUFFERING;
  ASSERT_TRUE(f->OpenForReading(false));
  // The count returned is limited to what was asked for, but the position moves on by the whole
  // block. The next read would not continue at byte 100, so callers have to seek.
  EXPECT_EQ(f->Read(buf.Data, 100), 100);
  EXPECT_EQ(std::string(buf.Data, 100), data.substr(0, 100));
  // The platform was asked for a whole block.
  EXPECT_EQ(f->TrackedPosition, NoBufferingBlockSize);
  EXPECT_EQ(f->GetPosition(), NoBufferingBlockSize);
  // Sizes come from the directory entry, the position stays.
  EXPECT_EQ(f->GetSize(), 20000);
  EXPECT_EQ(f->GetPosition(), NoBufferingBlockSize);
  ASSERT_TRUE(f->Seek(2 * NoBufferingBlockSize));
  // Two more blocks reach past the end of the file, so the count is what remains behind the first
  // two.
  EXPECT_EQ(f->Read(buf.Data, 2 * NoBufferingBlockSize), 20000 - 2 * NoBufferingBlockSize);
  EXPECT_EQ(std::string(buf.Data, 20000 - 2 * NoBufferingBlockSize),
            data.substr(2 * NoBufferingBlockSize));
  f->Close();

  auto g = FileNamed("dst");
  g->ExtraOpeningFlags = FILE_FLAG_NO_BUFFERING;
  ASSERT_TRUE(g->CreateNew());
  // A whole block is filled because the write below takes a whole block from the buffer, although
  // only 100 bytes are asked for.
  std::memcpy(buf.Data, data.data(), NoBufferingBlockSize);
  // Unlike Read, Write returns the rounded count, and the file really grows by that much.
  EXPECT_EQ(g->Write(buf.Data, 100), NoBufferingBlockSize);
  EXPECT_EQ(g->TrackedPosition, NoBufferingBlockSize);
  g->Close();
  EXPECT_EQ(fs::file_size(P("dst")), size_t(NoBufferingBlockSize));

  // An unaligned buffer still works: the descriptor falls back to buffered I/O.
  std::vector<char> plain(NoBufferingBlockSize + 1);
  auto h = FileNamed("src");
  h->ExtraOpeningFlags = FILE_FLAG_NO_BUFFERING;
  ASSERT_TRUE(h->OpenForReading(false));
  // Starting one byte into the vector makes the address unaligned, and the extra byte in its size
  // leaves room for a whole block behind that start.
  EXPECT_EQ(h->Read(plain.data() + 1, 10), 10);
  EXPECT_EQ(std::string(plain.data() + 1, 10), data.substr(0, 10));
}

TEST_F(QVFileTest, ReadAheadCacheServesSmallReads) {
  const std::string data = Pattern(50000);
  MakeFile("f", data);
  // The same reads run without and with the cache, as ReadCached must give the same bytes either
  // way.
  for (bool cached : {false, true}) {
    auto f = FileNamed("f");
    ASSERT_TRUE(f->OpenForReading(false));
    if (cached) f->OpenCache(4096, 50000);
    EXPECT_EQ(f->UsesCache(), cached);
    // A read running past the cached block refills it from its start; a read
    // larger than the block grows it; only the end of the file cuts a read.
    struct Case {
      int64_t Pos;
      int32_t Size;
    } cases[] = {{0, 10},     {10, 100},     {4090, 10},  {4095, 3},     {100, 4000},
                 {30000, 1},  {49990, 100},  {50000, 10}, {12000, 9000}, {12000, 10},
                 {20990, 10}, {29000, 2000}, {0, 50000}};
    // The rows share one cache, so their order counts: each read meets the block that earlier ones
    // left. The last row has to stay last for the check behind the loop.
    for (const Case& c : cases) {
      std::string got(c.Size, '\0');
      const int32_t n = f->ReadCached(c.Pos, got.data(), c.Size);
      // What is left behind Pos limits the count: 100 bytes at 49990 give 10, and 10 bytes at
      // 50000 give 0. No row may start beyond the end, where this would turn negative.
      const int32_t want = static_cast<int32_t>(std::min<int64_t>(c.Size, 50000 - c.Pos));
      EXPECT_EQ(n, want) << c.Pos << "+" << c.Size << (cached ? " cached" : "");
      if (n > 0) {
        EXPECT_EQ(got.substr(0, n), data.substr(c.Pos, n)) << c.Pos;
      }
    }
    if (cached) {
      // The last read made one block of the whole file.
      EXPECT_EQ(f->ReadCombiner->DataPosition(), 0);
      EXPECT_EQ(f->ReadCombiner->DataSize(), 50000);
    }
  }
}

TEST_F(QVFileTest, ReadAheadBlockWithUnbufferedReadsAndOddSizes) {
  const std::string data = Pattern(30000);
  MakeFile("f", data);
  auto f = FileNamed("f");
  f->ExtraOpeningFlags = FILE_FLAG_NO_BUFFERING;
  ASSERT_TRUE(f->OpenForReading(false));
  f->OpenCache(1000, 30000); // not a whole block: the storage still is
  ASSERT_NE(f->ReadCombiner, nullptr);
  EXPECT_EQ(f->ReadCombiner->BufSize(), 1000);
  int64_t pos = 0;
  std::string joined;
  while (pos < 30000) {
    char b[300];
    // 300 does not divide 1000, so reads cross the end of a block: the one at 900 needs bytes up
    // to 1199, while the first block ends at 999.
    int32_t n = f->ReadCached(pos, b, sizeof(b));
    // Has to stop the test, since a count of 0 would keep the loop running for ever.
    ASSERT_GT(n, 0);
    joined.append(b, n);
    pos += n;
  }
  EXPECT_EQ(joined, data);
  // Changing the size keeps the object.
  f->OpenCache(65536, 30000);
  EXPECT_EQ(f->ReadCombiner->BufSize(), 65536);
}

TEST(FileReadAheadBlock, CacheRangeAndErrors) {
  TReadCombiner rc(100, 250);
  int64_t toRead = 0;
  // Only 10 bytes are wanted, but a block of 100 is planned. From 200 that would reach 300, beyond
  // the source size of 250, so 50 remain.
  rc.PrepareToAddData(200, 10, toRead);
  EXPECT_EQ(toRead, 50); // cut at the size of the source
  EXPECT_EQ(rc.DataPosition(), 200);
  // The range counts as cached from PrepareToAddData on, although no bytes were stored here. A
  // caller has to fill the buffer before reading from it.
  EXPECT_TRUE(rc.DataIsInCache(200, 50));
  EXPECT_FALSE(rc.DataIsInCache(199, 2));
  // 240 + 11 is 251, one byte behind the cached end. A partly cached range counts as not cached.
  EXPECT_FALSE(rc.DataIsInCache(240, 11));
  char b[4];
  EXPECT_THROW(rc.ReadFromCache(260, b, 4), EStreamError);
  // A request larger than the block size raises the amount above 100, and the source size then
  // cuts 400 down to 250.
  rc.PrepareToAddData(0, 400, toRead);
  EXPECT_EQ(toRead, 250);
  rc.Clear();
  EXPECT_EQ(rc.DataSize(), 0);
  TReadCombiner empty(0, 0);
  try {
    empty.DataBuffer();
    FAIL();
  } catch (const EStreamError& e) {
    EXPECT_EQ(e.Message(), u"TReadCombiner.GetDataBuffer: no data");
  }
}

TEST_F(QVFileTest, MostSignificantByteFirst) {
  auto f = FileNamed("f");
  ASSERT_TRUE(f->CreateNew());
  EXPECT_TRUE(f->WriteFourBytesMSBFirst(0x01020304u));
  EXPECT_TRUE(f->WriteTwoBytesMSBFirst(0xA1B2));
  f->Close();
  EXPECT_EQ(ReadFileText(P("f")), std::string("\x01\x02\x03\x04\xA1\xB2", 6));
  ASSERT_TRUE(f->OpenForReading(false));
  uint32_t v4 = 0, v2 = 0, v = 0;
  EXPECT_TRUE(f->ReadFourBytesMSBFirst(v4));
  EXPECT_TRUE(f->ReadTwoBytesMSBFirst(v2));
  EXPECT_EQ(v4, 0x01020304u);
  EXPECT_EQ(v2, 0xA1B2u);
  // All six bytes have been read, so a value that cannot be read in full is reported as a failure.
  EXPECT_FALSE(f->ReadTwoBytesMSBFirst(v));
}

TEST_F(QVFileTest, RenameAndDelete) {
  MakeFile("a", "1");
  MakeFile("b", "2");
  auto f = FileNamed("a");
  // Refuses a target that exists, where the POSIX rename call would replace it. Name keeps the old
  // value on failure and takes the new one on success, so the Delete below finds the renamed file.
  EXPECT_FALSE(f->Rename(W("b")));
  EXPECT_EQ(f->ErrorCode, ERROR_ALREADY_EXISTS);
  EXPECT_EQ(f->Name, W("a"));
  EXPECT_TRUE(f->Rename(W("c")));
  EXPECT_EQ(f->Name, W("c"));
  EXPECT_TRUE(fs::exists(P("c")));
  fs::create_directory(P("d1"));
  auto d = FileNamed("d1");
  EXPECT_TRUE(d->RenameFolder(W("d2")));
  EXPECT_TRUE(fs::is_directory(P("d2")));

  EXPECT_TRUE(f->Delete());
  EXPECT_FALSE(fs::exists(P("c")));
  EXPECT_FALSE(f->Delete());
  EXPECT_EQ(f->ErrorCode, ERROR_FILE_NOT_FOUND);
}

TEST_F(QVFileTest, SecondOpenReplacesTheFirst) {
  MakeFile("a", "first");
  MakeFile("b", "second");
  auto f = FileNamed("a");
  ASSERT_TRUE(f->OpenForReading(false));
  f->Name = W("b");
  // Opens again without a Close in between. The object has to drop its first handle, or the read
  // would still return the content of the old name.
  ASSERT_TRUE(f->OpenForReading(false));
  char buf[6] = {};
  EXPECT_EQ(f->Read(buf, 6), 6);
  EXPECT_EQ(std::string(buf, 6), "second");
}

// ---------------------------------------------------------------------------
// Handle streams

TEST_F(QVFileTest, TnTFileStreamOpensCreatesAndReports) {
  {
    // The stream ends with this block and closes the file, so the next one can open it afresh.
    TTnTFileStream s(W("new.bin"), fmCreate);
    EXPECT_EQ(s.FileName(), W("new.bin"));
    s.WriteBuffer("hello", 5);
  }
  {
    TTnTFileStream s(W("new.bin"), fmOpenRead | fmShareDenyWrite);
    EXPECT_EQ(s.Size(), 5);
    char b[5];
    s.ReadBuffer(b, 5);
    EXPECT_EQ(std::string(b, 5), "hello");
    // Writing to a stream opened for reading does not raise; it returns a count of 0.
    EXPECT_EQ(s.Write("x", 1), 0);
  }
  try {
    TTnTFileStream s(W("missing.bin"), fmOpenRead);
    FAIL();
  } catch (const EFOpenError& e) {
    const std::string m = UTF8Encode(e.Message());
    EXPECT_EQ(m.rfind("Cannot open file \"" + P("missing.bin") + "\". ", 0), 0u) << m;
  }
  try {
    TTnTFileStream s(W("no/folder/x.bin"), fmCreate);
    FAIL();
  } catch (const EFCreateError& e) {
    EXPECT_EQ(
        UTF8Encode(e.Message()).rfind("Cannot create file \"" + P("no/folder/x.bin") + "\". ", 0),
        0u);
  }
  // Invalid modes, and folders.
  EXPECT_THROW(TTnTFileStream(W("new.bin"), 3), EFOpenError);
  EXPECT_THROW(TTnTFileStream(W("new.bin"), fmOpenRead | 0x50), EFOpenError);
  fs::create_directory(P("dir"));
  // A folder is refused here, although the file object opens one for reading.
  EXPECT_THROW(TTnTFileStream(W("dir"), fmOpenRead), EFOpenError);
}

TEST_F(QVFileTest, TnTFileStreamLongPath) {
  std::string rel;
  // Each round adds 61 characters, so the loop ends after five rounds at 305. The folders are made
  // one by one because create_directory creates a single level only.
  while (rel.size() < 300) {
    rel += std::string(60, 'd') + "/";
    fs::create_directory(P(rel));
  }
  rel += "file.txt";
  MakeFile(rel, "long");
  ASSERT_GT(P(rel).size(), 260u);
  TTnTFileStream s(W(rel), fmOpenReadWrite | fmShareExclusive);
  EXPECT_EQ(s.FileName(), W(rel));
  EXPECT_EQ(StreamToString(&s), u"long");
}

TEST_F(QVFileTest, StreamToStringRewinds) {
  TMemoryStream empty;
  EXPECT_EQ(StreamToString(&empty), u"");
  EXPECT_EQ(empty.Position(), 0);

  TMemoryStream utf8;
  // Writing leaves the position at the end, so StreamToString has to go back to the start to find
  // anything. It also leaves the stream there.
  utf8.WriteBuffer("gr\xC3\xBC\xC3\x9F", 6);
  EXPECT_EQ(StreamToString(&utf8), u"gr\u00FC\u00DF");
  EXPECT_EQ(utf8.Position(), 0);

  TMemoryStream latin1;
  // The last two bytes are not valid UTF-8, so the text is read with one character per byte
  // instead.
  latin1.WriteBuffer("gr\xFC\xDF", 4);
  EXPECT_EQ(StreamToString(&latin1), u"gr\u00FC\u00DF");
}

} // namespace
