// Buffered, thread-safe and sub streams, the write and read combiners, and
// the formatted record stream built on them.
#include "QVNiftyClasses.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <limits>

#include "BasicsPaths.h"
#include "QVFileSecurity.h"
#include "TnTClasses.h"

// The record formats are little-endian; the structs are copied as they are.
static_assert(std::endian::native == std::endian::little);

namespace {

// Count bytes from Buffer[Offset], cut to the array.
int32_t ByteArrayRange(size_t ArraySize, int32_t Offset, int32_t Count) {
  // The offset test comes first because the subtraction on the next line is unsigned and would
  // wrap for an offset past the end. An array of 10 bytes with Offset 8 and Count 5 gives 2;
  // Offset 10 gives 0.
  if (Offset < 0 || Count <= 0 || static_cast<size_t>(Offset) >= ArraySize) return 0;
  return static_cast<int32_t>(std::min<size_t>(static_cast<size_t>(Count), ArraySize - Offset));
}

// Counts the read caches that currently hold a buffer. It is atomic because caches are set up and
// freed outside any lock.
std::atomic<int32_t> GSimpleReadCacheCount{0};

// Upper limit of a single transfer. Lengths are counted in int64_t, while Read and Write take an
// int32_t, so longer transfers are split into pieces of at most this size.
constexpr int32_t MaxChunk = 1 << 30;

} // namespace

// ===========================================================================
// TThreadsafeStream

TThreadsafeStream::TThreadsafeStream(TStream* AStream)
    : FMainStream(AStream), FCS(new TQVCriticalSection("ThreadSafeStream")) {}

// FMainStream is not deleted here; it stays with whoever passed it in. TBufferedReadOnlyFileStream
// deletes the file it opened itself in its own destructor.
TThreadsafeStream::~TThreadsafeStream() {
  delete FCS;
}

// Finds the calling thread's position by linear search and adds an entry at 0 on that thread's
// first call. The result refers into FThreadPositions, where a new entry can move the others, so
// callers must hold FCS for as long as they use it.
int64_t& TThreadsafeStream::ThreadPosition() {
  const TThreadID me = CachedThreadId();
  for (auto& p : FThreadPositions)
    if (p.first == me) return p.second;
  FThreadPositions.emplace_back(me, 0);
  return FThreadPositions.back().second;
}

int32_t TThreadsafeStream::Read(void* Buffer, int32_t Count) {
  TCriticalSectionLock L(*FCS);
  int64_t& pos = ThreadPosition();
  // The main stream stands wherever the last caller left it, so it is first moved to this thread's
  // position. Seek, read and storing the position must stay under one lock. A thread at 100 that
  // reads 20 bytes continues at 120, while another thread's position is untouched.
  FMainStream->Seek(pos, soBeginning);
  const int32_t n = FMainStream->Read(Buffer, Count);
  pos = FMainStream->Position();
  return n;
}

int32_t TThreadsafeStream::Write(const void* Buffer, int32_t Count) {
  TCriticalSectionLock L(*FCS);
  int64_t& pos = ThreadPosition();
  FMainStream->Seek(pos, soBeginning);
  const int32_t n = FMainStream->Write(Buffer, Count);
  // Reading and writing share the one position of the thread: after writing 10 bytes at 0, its
  // next Read starts at 10.
  pos = FMainStream->Position();
  return n;
}

int64_t TThreadsafeStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  TCriticalSectionLock L(*FCS);
  int64_t& pos = ThreadPosition();
  // Restores this thread's position first so that soCurrent counts from it and not from where
  // another thread left the stream. With the thread at 100, an offset of 5 gives 105.
  FMainStream->Seek(pos, soBeginning);
  const int64_t r = FMainStream->Seek(Offset, Origin);
  // A failed seek returns a negative value and leaves the thread's position as it was.
  if (r >= 0) pos = r;
  return r;
}

int32_t TThreadsafeStream::Read(TBytes& Buffer, int32_t Offset, int32_t Count) {
  const int32_t n = ByteArrayRange(Buffer.size(), Offset, Count);
  return n > 0 ? Read(Buffer.data() + Offset, n) : 0;
}

int32_t TThreadsafeStream::Write(const TBytes& Buffer, int32_t Offset, int32_t Count) {
  const int32_t n = ByteArrayRange(Buffer.size(), Offset, Count);
  return n > 0 ? Write(Buffer.data() + Offset, n) : 0;
}

int64_t TThreadsafeStream::GetSize() {
  TCriticalSectionLock L(*FCS);
  // A value of -1 marks the size as not measured yet. Seek takes FCS again while it is held here,
  // so the lock must let the same thread enter twice.
  if (FKnownSize == -1) {
    // Through this stream's own per-thread Seek, so the caller's position stays.
    const int64_t cur = Seek(0, soCurrent);
    FKnownSize = Seek(0, soEnd);
    Seek(cur, soBeginning);
  }
  return FKnownSize;
}

// Lets a caller keep several calls together as one step. It has to be paired with
// LeaveCriticalSection on the same thread.
void TThreadsafeStream::EnterCriticalSection() {
  FCS->Acquire();
}

void TThreadsafeStream::LeaveCriticalSection() {
  FCS->Release();
}

// ===========================================================================
// TSubStream

TSubStream::TSubStream(TStream* AStream, int64_t AStartPos, int64_t ASize)
    : FMainStream(AStream), FOurStartPos(AStartPos), FOurSize(ASize),
      FThreadSafeStream(dynamic_cast<TThreadsafeStream*>(AStream)) {
  // The cast above tells whether the main stream brings its own lock. Read and Write use that
  // lock, so that FOurPosition and the main stream's position change together.
  FThreadSafe = FThreadSafeStream != nullptr;
}

int32_t TSubStream::Read(void* Buffer, int32_t Count) {
  TCriticalSectionLock L(FThreadSafeStream ? FThreadSafeStream->CS() : nullptr);
  // A position moved outside the window by Seek must not reach the data of
  // the neighbouring windows.
  if (FOurPosition < 0) return 0;
  // A position past the end gives 0 here instead of a negative length. With a window of 50 bytes
  // starting at 100 and a position of 40, a request for 20 is cut to 10 and read from offset 140
  // of the main stream.
  const int64_t avail = std::max<int64_t>(0, FOurSize - FOurPosition);
  const int32_t n = static_cast<int32_t>(std::min<int64_t>(std::max(Count, 0), avail));
  if (n <= 0) return 0;
  if (FMainStream->Seek(FOurStartPos + FOurPosition, soBeginning) < 0) return 0;
  const int32_t got = FMainStream->Read(Buffer, n);
  if (got > 0) FOurPosition += got;
  return got;
}

int32_t TSubStream::Write(const void* Buffer, int32_t Count) {
  TCriticalSectionLock L(FThreadSafeStream ? FThreadSafeStream->CS() : nullptr);
  if (FOurPosition < 0 || Count <= 0) return 0;
  if (FMainStream->Seek(FOurStartPos + FOurPosition, soBeginning) < 0) return 0;
  const int32_t put = FMainStream->Write(Buffer, Count);
  if (put > 0) FOurPosition += put;
  // Writing is not cut to the window; the window grows with it. In a window of 50, 20 bytes
  // written at position 40 leave both position and size at 60.
  if (FOurPosition > FOurSize) FOurSize = FOurPosition;
  return put;
}

int32_t TSubStream::Read(TBytes& Buffer, int32_t Offset, int32_t Count) {
  const int32_t n = ByteArrayRange(Buffer.size(), Offset, Count);
  return n > 0 ? Read(Buffer.data() + Offset, n) : 0;
}

int32_t TSubStream::Write(const TBytes& Buffer, int32_t Offset, int32_t Count) {
  const int32_t n = ByteArrayRange(Buffer.size(), Offset, Count);
  return n > 0 ? Write(Buffer.data() + Offset, n) : 0;
}

// Changes FOurPosition alone and accepts any result, even a negative one. The main stream is not
// moved until Read or Write, and these return 0 for a negative position.
int64_t TSubStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  switch (Origin) {
  case soBeginning:
    FOurPosition = Offset;
    break;
  case soCurrent:
    FOurPosition += Offset;
    break;
  case soEnd:
    FOurPosition = FOurSize + Offset;
    break;
  }
  return FOurPosition;
}

int64_t TSubStream::GetSize() {
  // The window can reach past the real end of the main stream, so the smaller size counts: a
  // window of 50 at offset 100 of a 130-byte stream has 30 bytes. A start beyond the end gives 0.
  int64_t s = FMainStream->Size() - FOurStartPos;
  if (FOurSize > 0 && FOurSize < s) s = FOurSize;
  return std::max<int64_t>(s, 0);
}

// ===========================================================================
// Read caches

void InitSimpleReadCache(TQVSimpleCacheRec& Cache, int32_t Size) {
  // A cache that already has a buffer is left alone, contents and position included. To change its
  // size it must be freed first.
  if (!Cache.Data.empty() || Size <= 0) return;
  ++GSimpleReadCacheCount;
  Cache.Data.assign(static_cast<size_t>(Size), 0);
  Cache.DataOrigin = 0;
  Cache.DataLen = 0;
  Cache.Position = 0;
}

void FreeSimpleReadCache(TQVSimpleCacheRec& Cache) {
  // Returning early for an empty cache keeps the counter right when a cache is freed twice or was
  // never set up.
  if (Cache.Data.empty()) return;
  if (--GSimpleReadCacheCount < 0 && IsDebuggerPresent())
    throw Exception(u"QVCriticalSectionCounter<0");
  // Assigning a fresh array gives up the old buffer, and the emptiness of Data is what
  // InitSimpleReadCache and this function take as the sign of an unused cache.
  Cache.Data = TBytes();
  Cache.DataLen = 0;
}

int32_t SimpleReadCacheCount() {
  return GSimpleReadCacheCount.load();
}

// ===========================================================================
// TBufferedReadOnlyFileStream

namespace {
TStream* OpenForSharedReading(const UnicodeString& AFileName) {
  return new TTnTFileStream(AddLongPathPrefix(AFileName), fmOpenRead | fmShareDenyWrite);
}
} // namespace

TBufferedReadOnlyFileStream::TBufferedReadOnlyFileStream(const UnicodeString& AFileName)
    : TThreadsafeStream(OpenForSharedReading(AFileName)), FFileStream(FMainStream),
      FOurStream(true) {
  // The size is taken once, at opening. CheckAvailable and the record readers measure lengths
  // found in the data against it.
  FCachedSize = FFileStream->Size();
}

TBufferedReadOnlyFileStream::TBufferedReadOnlyFileStream(TStream* ABaseStream)
    : TThreadsafeStream(ABaseStream), FFileStream(ABaseStream), FOurStream(false) {
  FCachedSize = FFileStream->Size();
}

TBufferedReadOnlyFileStream::~TBufferedReadOnlyFileStream() {
  // Only a file opened by name is deleted; a stream handed to the other constructor remains the
  // caller's. The base destructor runs after this and does not touch the stream.
  if (FOurStream) delete FFileStream;
}

int32_t TBufferedReadOnlyFileStream::ReadWithSimpleCache(void* Buffer, int32_t Count,
                                                         TQVSimpleCacheRec& Cache) {
  {
    std::lock_guard<std::mutex> g(FLastCacheLock);
    // Registers the cache for the plain Read and Seek, which have no cache parameter. This happens
    // before the Count test, so even a call with Count 0 registers it. Just the pointer is kept,
    // so the cache must outlive those later calls.
    LastCache = &Cache;
    LastCacheOwnedByThreadID = CachedThreadId();
  }
  if (Count <= 0) return 0;
  const int64_t bufSize = static_cast<int64_t>(Cache.Data.size());
  // A cache without a buffer has size 0, so its reads take this direct path too.
  if (bufSize < Count) {
    // Larger than the cache: straight from the file, the cached block stays.
    TCriticalSectionLock L(*FCS);
    if (FFileStream->Seek(Cache.Position, soBeginning) < 0) return 0;
    const int32_t got = FFileStream->Read(Buffer, Count);
    if (got <= 0) return 0;
    Cache.Position += got;
    return got;
  }
  // A hit needs the whole request inside the block. With a block of 400 bytes from 1000 and the
  // position at 1200, 200 bytes are a hit and 201 are not. A hit takes no file lock, so one cache
  // must not be used by two threads at once.
  const bool hit = Cache.Position >= Cache.DataOrigin &&
                   Cache.DataOrigin + Cache.DataLen >= Cache.Position + Count;
  if (!hit) {
    // On a miss the block is refilled from the current position, and bytes of the old block are
    // not reused. The lock covers seek and read because all caches share one file position.
    TCriticalSectionLock L(*FCS);
    int32_t got = 0;
    if (FFileStream->Seek(Cache.Position, soBeginning) >= 0)
      got = FFileStream->Read(Cache.Data.data(),
                              static_cast<int32_t>(std::min<int64_t>(bufSize, MaxChunk)));
    // A failed seek or read leaves an empty block, so avail below becomes 0 and the call returns 0
    // instead of old data.
    Cache.DataLen = std::max(got, 0);
    Cache.DataOrigin = Cache.Position;
  }
  // Near the end of the file the block can be shorter than the request, and the caller then gets
  // fewer bytes than asked for. ReadExactly and ReadUpTo loop for this reason.
  const int64_t avail = Cache.DataLen - (Cache.Position - Cache.DataOrigin);
  const int64_t n = std::min<int64_t>(Count, avail);
  if (n <= 0) return 0;
  std::memcpy(Buffer, Cache.Data.data() + (Cache.Position - Cache.DataOrigin),
              static_cast<size_t>(n));
  Cache.Position += n;
  return static_cast<int32_t>(n);
}

TQVSimpleCacheRec* TBufferedReadOnlyFileStream::CheckedLastCache() {
  std::lock_guard<std::mutex> g(FLastCacheLock);
  // The registered cache counts for the thread that registered it. Another thread must call
  // ReadWithSimpleCache itself first, otherwise it would move a position that is not its own.
  if (!LastCache || LastCacheOwnedByThreadID != CachedThreadId())
    throw EStreamError(u"Invalid LastCache in TBufferedReadOnlyFileStream");
  return LastCache;
}

void TBufferedReadOnlyFileStream::EnsureLastCache() {
  CheckedLastCache();
}

int32_t TBufferedReadOnlyFileStream::Read(void* Buffer, int32_t Count) {
  TQVSimpleCacheRec& c = *CheckedLastCache();
  TCriticalSectionLock L(*FCS);
  // Reads past the cached block straight from the file and advances the position of the registered
  // cache. The block stays valid, since ReadWithSimpleCache compares it with the position anew.
  if (Count <= 0 || FFileStream->Seek(c.Position, soBeginning) < 0) return 0;
  const int32_t got = FFileStream->Read(Buffer, Count);
  if (got <= 0) return 0;
  c.Position += got;
  return got;
}

int64_t TBufferedReadOnlyFileStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  TQVSimpleCacheRec& c = *CheckedLastCache();
  switch (Origin) {
  case soBeginning:
    c.Position = Offset;
    break;
  case soCurrent:
    c.Position += Offset;
    break;
  case soEnd: {
    TCriticalSectionLock L(*FCS);
    // Uses the present size of the file, not FCachedSize. In a file of 100 bytes an offset of -10
    // gives 90.
    c.Position = FFileStream->Size() + Offset;
    break;
  }
  }
  return c.Position;
}

int32_t TBufferedReadOnlyFileStream::Write(const void*, int32_t) {
  throw EStreamError(u"This stream is read-only");
}

void TBufferedReadOnlyFileStream::CheckAvailable(int64_t Count, const TQVSimpleCacheRec& Cache,
                                                 const char* What) const {
  const int64_t at = Cache.Position;
  // Written as a subtraction because at + Count could overflow with a huge length from a damaged
  // file. At offset 90 of 100, 10 bytes pass and 11 raise. The negative tests come first so that
  // the subtraction itself stays in range.
  if (Count < 0 || at < 0 || Count > FCachedSize - at)
    throw Exception(U(What) + u": " + IntToStr(Count) + u" bytes at offset " + IntToStr(at) +
                    u" run past the end of the stream (size " + IntToStr(FCachedSize) + u")");
}

void TBufferedReadOnlyFileStream::ReadExactly(void* Buffer, int64_t Count, TQVSimpleCacheRec& Cache,
                                              const char* What) {
  // If this check raises, nothing has been read and the position is unchanged. A read that ends
  // early later on leaves the position after the bytes it did get.
  CheckAvailable(Count, Cache, What);
  const int64_t at = Cache.Position;
  auto* p = static_cast<uint8_t*>(Buffer);
  int64_t done = 0;
  while (done < Count) {
    const int32_t got = ReadWithSimpleCache(
        p + done, static_cast<int32_t>(std::min<int64_t>(Count - done, MaxChunk)), Cache);
    if (got <= 0) {
      // The file shrank below the size taken at opening.
      Cache.Position = at + done;
      throw Exception(U(What) + u": " + IntToStr(Count) + u" bytes at offset " + IntToStr(at) +
                      u" run past the end of the stream (" + IntToStr(done) + u" read)");
    }
    done += got;
  }
}

AnsiString TBufferedReadOnlyFileStream::ReadRawString(int32_t Len, TQVSimpleCacheRec& Cache) {
  if (Len == 0) return AnsiString();
  // Checked before the string is allocated, so a corrupt length costs nothing.
  CheckAvailable(Len, Cache, "ReadRawString");
  AnsiString s(static_cast<size_t>(Len), '\0');
  ReadExactly(s.data(), Len, Cache, "ReadRawString");
  return s;
}

UnicodeString TBufferedReadOnlyFileStream::ReadUnicodeString(int32_t ByteLen,
                                                             TQVSimpleCacheRec& Cache) {
  // ByteLen counts bytes, two for each UTF-16 unit, so 10 bytes make 5 units. A negative even
  // length passes this test and is refused by CheckAvailable before anything is allocated.
  if (ByteLen % 2 != 0) throw Exception(u"ReadUnicodeString: Len must be even");
  if (ByteLen == 0) return UnicodeString();
  CheckAvailable(ByteLen, Cache, "ReadUnicodeString");
  UnicodeString s(static_cast<size_t>(ByteLen / 2), u'\0');
  ReadExactly(s.data(), ByteLen, Cache, "ReadUnicodeString");
  return s;
}

AnsiString
TBufferedReadOnlyFileStream::ReadRawStringWithLengthAndParameters(int32_t& Param1, uint8_t& Param2,
                                                                  TQVSimpleCacheRec& Cache) {
  uint8_t prefix[RawStringPrefixSize];
  ReadExactly(prefix, RawStringPrefixSize, Cache, "ReadRawStringWithLengthAndParameters");
  uint16_t len;
  // The prefix holds the length at offset 0, Param1 at 2 and Param2 at 6, as
  // WriteRawStringWithLengthAndTwoParameters lays it out. The fields are copied because Param1 is
  // not aligned in the array.
  std::memcpy(&len, prefix, 2);
  std::memcpy(&Param1, prefix + 2, 4);
  Param2 = prefix[6];
  // The length has 16 bits, so at most 65535 bytes are allocated before ReadExactly checks them
  // against the stream.
  AnsiString s(len, '\0');
  if (len > 0) ReadExactly(s.data(), len, Cache, "ReadRawStringWithLengthAndParameters");
  return s;
}

// ===========================================================================
// TBufferedWriteOnlyStream

namespace {
TStream* NewBaseStream(const UnicodeString& AFileName) {
  // An empty name keeps the output in memory. FileName then returns an empty string, and write
  // errors are reported without a name.
  if (AFileName.empty()) return new TMemoryStream();
  return new TTnTFileStream(AddLongPathPrefix(AFileName), fmCreate | fmShareDenyWrite);
}
} // namespace

TBufferedWriteOnlyStream::TBufferedWriteOnlyStream(const UnicodeString& AFileName, int64_t ABufSize)
    : WC(std::make_unique<TWriteCombiner>(ABufSize)), FDefBufSize(ABufSize),
      FFlushThresholdSize(ABufSize * 2 / 3), FBaseStream(NewBaseStream(AFileName)) {}

TBufferedWriteOnlyStream::~TBufferedWriteOnlyStream() {
  try {
    // Passes the remaining bytes to the base stream while it still exists, as members are
    // destroyed after this body. Flush, unlike this, also calls fsync.
    FlushBuffer();
  } catch (...) {
    // A destructor must not raise; callers that need to know flush first.
  }
}

int32_t TBufferedWriteOnlyStream::Write(const void* Buffer, int32_t Count) {
  if (Count <= 0) return 0;
  // FTotalPosition counts all bytes accepted, whether still buffered or already passed on. It thus
  // always continues the combiner's block, which AddData insists on.
  WC->AddData(FTotalPosition, Buffer, Count);
  FTotalPosition += Count;
  // The threshold is two thirds of the buffer size: 60000 for a buffer of 90000. Flushing before
  // the buffer is full usually spares the combiner from growing.
  if (WC->DataSize() >= FFlushThresholdSize) FlushBuffer();
  return Count;
}

int32_t TBufferedWriteOnlyStream::Write(const TBytes& Buffer, int32_t Offset, int32_t Count) {
  const int32_t n = ByteArrayRange(Buffer.size(), Offset, Count);
  return n > 0 ? Write(Buffer.data() + Offset, n) : 0;
}

int32_t TBufferedWriteOnlyStream::Read(void*, int32_t) {
  throw EStreamError(u"This stream is write-only");
}

int64_t TBufferedWriteOnlyStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  // Just the seeks that do not move are accepted, so asking for the position or the size this way
  // works. In a stream that is only appended to, the current position and the end are the same, so
  // soCurrent and soEnd with offset 0 give the same answer.
  if ((Origin == soBeginning && Offset == FTotalPosition) || (Origin != soBeginning && Offset == 0))
    return FTotalPosition;
  throw EStreamError(u"This stream cannot seek");
}

void TBufferedWriteOnlyStream::FlushBuffer() {
  if (!WC->GotData()) return;
  const uint8_t* p = WC->DataBuffer();
  const int64_t size = WC->DataSize();
  int64_t done = 0;
  while (done < size) {
    const int32_t want = static_cast<int32_t>(std::min<int64_t>(size - done, MaxChunk));
    const int32_t put = FBaseStream->Write(p + done, want);
    // A short write is continued with the rest; a result of 0 or less ends the loop and leads to
    // the exception below.
    if (put <= 0) break;
    done += put;
  }
  // Cleared before the error is raised, so that a later flush, such as the one in the destructor,
  // does not write the same bytes a second time. The unwritten rest is given up.
  WC->Clear();
  // A full disk must not leave a silently cut file behind.
  if (done < size) {
    const UnicodeString name = FileName();
    throw EWriteError(u"Stream write error" +
                      (name.empty() ? UnicodeString() : u" in \"" + name + u"\"") + u": " +
                      IntToStr(done) + u" of " + IntToStr(size) + u" bytes written");
  }
}

void TBufferedWriteOnlyStream::Flush() {
  // The buffer must go out first, because fsync covers just what has reached the file handle. A
  // base stream without a handle needs no more than this.
  FlushBuffer();
  if (auto* h = dynamic_cast<THandleStream*>(FBaseStream.get()))
    if (h->Handle() >= 0) ::fsync(h->Handle());
}

namespace {
void WriteAll(TStream* S, const void* Buffer, int64_t Count) {
  auto* p = static_cast<const uint8_t*>(Buffer);
  for (int64_t done = 0; done < Count;) {
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(Count - done, MaxChunk));
    S->Write(p + done, n);
    // Advances by the requested length without looking at the result. This holds for
    // TBufferedWriteOnlyStream::Write, which takes all bytes or raises, but not for a stream that
    // may write less.
    done += n;
  }
}
} // namespace

void TBufferedWriteOnlyStream::WriteRawString(const AnsiString& S) {
  WriteAll(this, S.data(), static_cast<int64_t>(S.size()));
}

void TBufferedWriteOnlyStream::WriteUnicodeString(const UnicodeString& S) {
  // Writes the bare UTF-16 units without length or terminator; ReadUnicodeString needs the byte
  // count from elsewhere.
  WriteAll(this, S.data(), static_cast<int64_t>(S.size()) * 2);
}

void TBufferedWriteOnlyStream::WriteRawStringWithLengthAndTwoParameters(const AnsiString& S,
                                                                        int32_t Param1,
                                                                        uint8_t Param2) {
  // The length field has 16 bits. The test precedes the first write, so a string that is too long
  // leaves the stream unchanged.
  if (S.size() > 65535) throw Exception(u"string too long");
  uint8_t prefix[RawStringPrefixSize];
  const uint16_t len = static_cast<uint16_t>(S.size());
  std::memcpy(prefix, &len, 2);
  std::memcpy(prefix + 2, &Param1, 4);
  prefix[6] = Param2;
  Write(prefix, RawStringPrefixSize);
  WriteRawString(S);
}

UnicodeString TBufferedWriteOnlyStream::FileName() const {
  if (auto* f = dynamic_cast<TTnTFileStream*>(FBaseStream.get())) return f->FileName();
  return UnicodeString();
}

// ===========================================================================
// TWriteCombiner

TWriteCombiner::TWriteCombiner(int64_t ABufSize)
    : FData(static_cast<size_t>(std::max<int64_t>(ABufSize, 0))) {}

void TWriteCombiner::AddData(int64_t APosition, const void* Buffer, int64_t ASize) {
  if (FDataSize > 0) {
    // A block has no gaps: after 20 bytes at position 100 the next data must start at 120. An
    // empty block takes its start from the caller.
    if (APosition != FDataPosition + FDataSize)
      throw EStreamError(u"TWriteCombiner.AddData: Positioning Error");
  } else {
    FDataPosition = APosition;
  }
  if (ASize <= 0) return;
  if (FDataSize + ASize > static_cast<int64_t>(FData.size()))
    FData.resize(static_cast<size_t>(FDataSize + ASize + 102400));
  std::memcpy(FData.data() + FDataSize, Buffer, static_cast<size_t>(ASize));
  FDataSize += ASize;
}

void TWriteCombiner::Clear() {
  // The storage is kept, so the next block is filled without a new allocation.
  FDataSize = 0;
  FDataPosition = 0;
}

uint8_t* TWriteCombiner::DataBuffer() {
  // Tests the storage, not the amount of data; how many bytes are valid is told by DataSize.
  if (FData.empty()) throw EStreamError(u"TWriteCombiner.GetDataBuffer: no data");
  return FData.data();
}

// ===========================================================================
// TReadCombiner

namespace {
// Unbuffered reads into the block move whole blocks of this size.
constexpr int64_t StorageGranule = 8192;
size_t StorageFor(int64_t BufSize) {
  // Rounds up to whole granules: 1 and 8192 give 8192, 8193 gives 16384, and 0 stays 0.
  return static_cast<size_t>((BufSize + StorageGranule - 1) / StorageGranule * StorageGranule);
}
} // namespace

TReadCombiner::TReadCombiner(int64_t ABufSize, int64_t ATotalSize) : FTotalSize(ATotalSize) {
  SetBufSize(ABufSize);
}

void TReadCombiner::SetBufSize(int64_t ABufSize) {
  FBufSize = std::max<int64_t>(ABufSize, 0);
  FData.resize(StorageFor(FBufSize));
  // After shrinking, the block must not claim bytes beyond the new buffer size.
  if (FDataSize > FBufSize) FDataSize = FBufSize;
}

// Announces a block before it is filled: the caller must next put ToRead bytes into DataBuffer,
// since DataIsInCache already reports them as present. With a buffer of 8192 and a total of 10000,
// position 9000 gives a ToRead of 1000, which can be less than ASize.
void TReadCombiner::PrepareToAddData(int64_t APosition, int64_t ASize, int64_t& ToRead) {
  FDataPosition = APosition;
  if (FBufSize < ASize) SetBufSize(ASize);
  ToRead = FBufSize;
  if (FTotalSize > 0 && APosition < FTotalSize) ToRead = std::min(ToRead, FTotalSize - APosition);
  FDataSize = ToRead;
}

bool TReadCombiner::DataIsInCache(int64_t APosition, int64_t ASize) const {
  // The whole range has to lie inside the block. ReadFromCache raises for anything else and never
  // copies a part.
  return APosition >= FDataPosition && APosition + ASize <= FDataPosition + FDataSize;
}

void TReadCombiner::ReadFromCache(int64_t APosition, void* Buffer, int64_t ASize) const {
  if (!DataIsInCache(APosition, ASize)) throw EStreamError(u"TReadCombiner: Data is not in cache");
  if (ASize > 0)
    std::memcpy(Buffer, FData.data() + (APosition - FDataPosition), static_cast<size_t>(ASize));
}

void TReadCombiner::Clear() {
  FDataPosition = 0;
  FDataSize = 0;
}

uint8_t* TReadCombiner::DataBuffer() {
  if (FData.empty()) throw EStreamError(u"TReadCombiner.GetDataBuffer: no data");
  return FData.data();
}

// ===========================================================================
// TFormattedOutputStream

void TFormattedOutputStream::WriteRecordHeader(char RecType, int64_t DataLength) {
  // The limit is the largest int32_t, 2147483647, less the 5 bytes added for the header. Both
  // tests come before the write, so a refused length leaves no partial record.
  if (DataLength > 2147483642) throw EIntOverflow(u"Arithmetic overflow in WriteRecordHeader");
  if (DataLength < 0) throw ERangeError(u"WriteRecordHeader: negative data length");
  TFormattedStreamHeader h;
  // The stored length includes the header itself: 10 data bytes are announced as 15. The readers
  // subtract the 5 again.
  h.RecordLength = static_cast<uint32_t>(DataLength + 5);
  h.RecordType = RecType;
  Write(&h, sizeof(h));
}

void TFormattedOutputStream::WriteStringRec(char RecType, const UnicodeString& Text) {
  // Encoded first because the header needs the length in UTF-8 bytes, not in characters. A single
  // "ä" takes 2 bytes and gives a record length of 7.
  const UTF8String u8 = UTF8Encode(Text);
  WriteRecordHeader(RecType, static_cast<int64_t>(u8.size()));
  WriteRawString(u8);
}

void TFormattedOutputStream::WriteRawStringRec(char RecType, const AnsiString& S) {
  WriteRecordHeader(RecType, static_cast<int64_t>(S.size()));
  WriteRawString(S);
}

void TFormattedOutputStream::WriteSearchRec(char RecType, const TSearchRecW& Rec) {
  TPortableSearchRec p;
  // Records the length of the fixed part, so that ReadSearchRec can find the name behind it even
  // if the struct has grown. The name has no length of its own; it fills the rest of the record.
  p.Size = sizeof(TPortableSearchRec);
  p.Attributes = Rec.FindData.dwFileAttributes;
  p.FileSize = Rec.Size;
  p.CreationTime = Rec.FindData.ftCreationTime;
  p.LastWriteTime = Rec.FindData.ftLastWriteTime;
  p.LastAccessTime = Rec.FindData.ftLastAccessTime;
  // The find data here keeps no reserved word (no reparse tags on Linux).
  p.Reserved0 = 0;
  const UTF8String name = UTF8Encode(Rec.Name);
  WriteRecordHeader(RecType, static_cast<int64_t>(sizeof(p) + name.size()));
  Write(&p, sizeof(p));
  WriteRawString(name);
}

bool TFormattedOutputStream::WriteSecurityData(char RecType, const QVFileSecurityObject& Security) {
  TTransportableSecurityRec meta{};
  TBytes data;
  // The conversion runs before the header is written, so a failure returns false with nothing
  // added to the stream.
  if (!MakeSecurityRecTransportable(Security, meta, data)) return false;
  // The record announces exactly the data that follows it.
  meta.DataSize = static_cast<uint32_t>(data.size());
  WriteRecordHeader(RecType,
                    static_cast<int64_t>(sizeof(meta)) + static_cast<int64_t>(data.size()));
  Write(&meta, sizeof(meta));
  WriteAll(this, data.data(), static_cast<int64_t>(data.size()));
  return true;
}

// ===========================================================================
// TFormattedInputStream

namespace {

// The type byte as it can stand in a message.
UnicodeString TypeText(char T) {
  const uint8_t b = static_cast<uint8_t>(T);
  // Visible ASCII and the upper Latin-1 characters are shown as they are, others as a number: a
  // line feed becomes "#10" and a space "#32".
  if ((b > 0x20 && b < 0x7F) || b >= 0xA0) return UnicodeString(1, static_cast<char16_t>(b));
  return u"#" + IntToStr(b);
}

UnicodeString AtOffset(int64_t Offset) {
  return u" at offset " + IntToStr(Offset);
}

// Up to Count bytes; fewer only at the end of the stream.
int64_t ReadUpTo(TBufferedReadOnlyFileStream& S, void* Buffer, int64_t Count,
                 TQVSimpleCacheRec& Cache) {
  auto* p = static_cast<uint8_t*>(Buffer);
  int64_t done = 0;
  while (done < Count) {
    const int32_t got = S.ReadWithSimpleCache(
        p + done, static_cast<int32_t>(std::min<int64_t>(Count - done, MaxChunk)), Cache);
    // Unlike ReadExactly, this reports a short read through the count and raises nothing itself.
    // The position stays after the bytes that were read.
    if (got <= 0) break;
    done += got;
  }
  return done;
}

} // namespace

bool TFormattedInputStream::ReadRecordHeader(TFormattedStreamHeader& Header,
                                             TQVSimpleCacheRec& Cache, bool CanRaise) {
  const int64_t at = Cache.Position;
  uint8_t raw[sizeof(TFormattedStreamHeader)];
  const int64_t got = ReadUpTo(*this, raw, sizeof(raw), Cache);
  // The clean end of the stream, whatever the previous header held.
  if (got == 0) return false;
  if (got < static_cast<int64_t>(sizeof(raw))) {
    if (CanRaise)
      throw Exception(u"Invalid stream record type: truncated record header" + AtOffset(at) +
                      u" (" + IntToStr(got) + u" of 5 bytes)");
    // With CanRaise false, a damaged header and the end of the stream both give false.
    return false;
  }
  // Header is filled before it is judged, so after a refusal it holds the refused values, and the
  // position stays behind the 5 bytes.
  std::memcpy(&Header, raw, sizeof(raw));
  const int64_t left = FCachedSize - Cache.Position;
  // The type is compared unsigned because char may be signed, and a type above 0x7F would then be
  // negative. Types start at 'A'. A record length of 25 needs 20 bytes after the header; with 19
  // left it is refused.
  const bool acceptable = static_cast<uint8_t>(Header.RecordType) > 0x40 &&
                          Header.RecordLength >= 5 &&
                          left >= static_cast<int64_t>(Header.RecordLength) - 5;
  if (acceptable) return true;
  if (CanRaise)
    throw Exception(u"Invalid stream record type: " + TypeText(Header.RecordType) + AtOffset(at) +
                    u" (record length " + UIntToStr(Header.RecordLength) + u", " + IntToStr(left) +
                    u" bytes left)");
  return false;
}

UnicodeString TFormattedInputStream::ReadStringRec(const TFormattedStreamHeader& Header,
                                                   TQVSimpleCacheRec& Cache) {
  // Expects the position just behind the header, hence the 5 subtracted to name the record's
  // start. A shorter length would make the data length negative.
  if (Header.RecordLength < 5)
    throw Exception(u"Invalid formatted input stream" + AtOffset(Cache.Position - 5));
  const int64_t len = static_cast<int64_t>(Header.RecordLength) - 5;
  if (len == 0) return UnicodeString();
  CheckAvailable(len, Cache, "ReadStringRec");
  UTF8String s(static_cast<size_t>(len), '\0');
  ReadExactly(s.data(), len, Cache, "ReadStringRec");
  return UTF8DecodeLenient(s);
}

bool TFormattedInputStream::ReadSearchRec(const TFormattedStreamHeader& Header, TSearchRecW& Rec,
                                          TQVSimpleCacheRec& Cache) {
  const int64_t dataLen = static_cast<int64_t>(Header.RecordLength) - 5;
  // Too short for the fixed part: returns false with the position unchanged. Later failures leave
  // it inside the record.
  if (dataLen < static_cast<int64_t>(sizeof(TPortableSearchRec))) return false;
  const int64_t at = Cache.Position;
  TPortableSearchRec p;
  if (ReadUpTo(*this, &p, sizeof(p), Cache) != static_cast<int64_t>(sizeof(p))) return false;
  // A larger fixed part (a newer writer) is skipped; the name is what follows it.
  if (p.Size < sizeof(TPortableSearchRec) || static_cast<int64_t>(p.Size) > dataLen)
    throw Exception(u"Invalid TPortableSearchRec Size" + AtOffset(at) + u" (" + UIntToStr(p.Size) +
                    u" in a record of " + IntToStr(dataLen) + u" data bytes)");
  // If a writer's struct is 8 bytes longer, extra is 8 and these bytes are passed over. The name
  // length still comes out right, because it is counted from p.Size and not from the size of the
  // struct here.
  const int64_t extra = static_cast<int64_t>(p.Size) - static_cast<int64_t>(sizeof(p));
  if (extra > FCachedSize - Cache.Position) return false;
  Cache.Position += extra;
  const int64_t nameLen = dataLen - p.Size;
  // Checked before the name is allocated. The length cannot be negative, as p.Size was found to be
  // at most dataLen.
  if (nameLen > FCachedSize - Cache.Position) return false;
  UTF8String name(static_cast<size_t>(nameLen), '\0');
  if (ReadUpTo(*this, name.data(), nameLen, Cache) != nameLen) return false;

  // Rec is not touched until the whole record has been read, so after false or an exception it
  // still has its old contents.
  Rec = TSearchRecW();
  Rec.Size = p.FileSize;
  Rec.Attr = p.Attributes;
  Rec.Name = UTF8DecodeLenient(name);
  Rec.FindData.dwFileAttributes = p.Attributes;
  Rec.FindData.ftCreationTime = p.CreationTime;
  Rec.FindData.ftLastWriteTime = p.LastWriteTime;
  Rec.FindData.ftLastAccessTime = p.LastAccessTime;
  // Splits the size into two 32-bit halves: 5368709120 bytes give 1 here and 1073741824 in the low
  // half.
  Rec.FindData.nFileSizeHigh = static_cast<uint32_t>(static_cast<uint64_t>(p.FileSize) >> 32);
  Rec.FindData.nFileSizeLow = static_cast<uint32_t>(static_cast<uint64_t>(p.FileSize));
  Rec.FindData.cFileName = Rec.Name;
  return true;
}

bool TFormattedInputStream::ReadSecurityData(
    const TFormattedStreamHeader& Header,
    std::unique_ptr<TTransportableSecurityRecWithData>& Target, TQVSimpleCacheRec& Cache) {
  const int64_t dataLen = static_cast<int64_t>(Header.RecordLength) - 5;
  // A record with nothing behind the fixed part is refused as well, before Target is created or
  // the position moves.
  if (dataLen <= static_cast<int64_t>(sizeof(TTransportableSecurityRec))) return false;
  if (!Target) Target = std::make_unique<TTransportableSecurityRecWithData>();
  const int64_t at = Cache.Position;
  // Overwrites Meta of an existing Target at once. After a later failure Target can therefore hold
  // the new Meta beside the old Data.
  if (ReadUpTo(*this, &Target->Meta, sizeof(Target->Meta), Cache) !=
      static_cast<int64_t>(sizeof(Target->Meta)))
    return false;
  // WriteSecurityData announces 5 bytes, the size of the meta struct and DataSize together. The 35
  // stands for the first two, so a change to the struct's size has to be matched here.
  if (static_cast<int64_t>(Target->Meta.DataSize) + 35 != static_cast<int64_t>(Header.RecordLength))
    throw Exception(u"Invalid Security Data Size" + AtOffset(at) + u" (DataSize " +
                    UIntToStr(Target->Meta.DataSize) + u", record length " +
                    UIntToStr(Header.RecordLength) + u")");
  const int64_t n = Target->Meta.DataSize;
  // DataSize is compared with what is left of the stream before memory is taken for it.
  if (n > FCachedSize - Cache.Position) return false;
  Target->Data.assign(static_cast<size_t>(n), 0);
  return ReadUpTo(*this, Target->Data.data(), n, Cache) == n;
}
