/*
 * Holds the shared part of the file classes: the attribute mask for copying security data, a
 * read-ahead block, and tQVFile's cached reads, default operations and big-endian integer access.
 * After OpenCache, ReadCached serves requests from the block and refills it by Seek and Read when
 * the range is not fully held; without it, requests go straight to the file.
 */
#include "QVFile.h"

#include <algorithm>
#include <cstring>

#include "QVGlobal.h"
#include "TextFiles.h"

std::atomic<bool> LogUndoSetReadWriteAttr{false};

TAttrTypes SecurityCopyMask(bool Owner, bool Group, bool Permissions) {
  TAttrTypes s = AttrSet({attrOSAttr, attrXAttr, attrCatInfo});
  if (Owner) s |= AttrBit(attrOwner);
  if (Group) s |= AttrBit(attrGroup);
  if (Permissions) s |= AttrSet({attrPerm, attrACLs});
  return s;
}

// ---------------------------------------------------------------------------
// TFileReadAheadBlock

TFileReadAheadBlock::TFileReadAheadBlock(int64_t ABufSize, int64_t ATotalSize)
    : FTotalSize(ATotalSize) {
  SetBufSize(ABufSize);
}

namespace {
// The storage is kept a whole number of unbuffered-I/O blocks long: an
// unbuffered read into the block moves whole blocks.
constexpr int64_t StorageGranule = 8192;
// Rounds up to whole granules: 1 gives 8192, 8193 gives 16384 and 0 stays 0.
size_t StorageFor(int64_t BufSize) {
  return static_cast<size_t>((BufSize + StorageGranule - 1) / StorageGranule * StorageGranule);
}
} // namespace

void TFileReadAheadBlock::SetBufSize(int64_t ABufSize) {
  FBufSize = std::max<int64_t>(ABufSize, 0);
  FData.resize(StorageFor(FBufSize));
  // After shrinking, DataIsInCache must not report bytes beyond the new size.
  if (FDataSize > FBufSize) FDataSize = FBufSize;
}

void TFileReadAheadBlock::PrepareToAddData(int64_t APosition, int64_t ASize, int64_t& ToRead) {
  FDataPosition = APosition;
  if (FBufSize < ASize) SetBufSize(ASize);
  ToRead = FBufSize;
  // Near the end only the remaining bytes are requested: with a 65536-byte buffer and a total of
  // 100000, position 65536 gives 34464. A total of 0 sets no such limit.
  if (FTotalSize > 0 && APosition < FTotalSize) ToRead = std::min(ToRead, FTotalSize - APosition);
  // Records the planned size before anything is read, so the caller must correct it with
  // SetDataSize or call Clear.
  FDataSize = ToRead;
}

bool TFileReadAheadBlock::DataIsInCache(int64_t APosition, int64_t ASize) const {
  // The whole range must be held. A block of 50 bytes at 100 covers 30 bytes from 120, but not 31.
  return APosition >= FDataPosition && APosition + ASize <= FDataPosition + FDataSize;
}

void TFileReadAheadBlock::ReadFromCache(int64_t APosition, void* Buffer, int64_t ASize) const {
  if (!DataIsInCache(APosition, ASize)) throw EStreamError(u"TReadCombiner: Data is not in cache");
  if (ASize > 0)
    std::memcpy(Buffer, FData.data() + (APosition - FDataPosition), static_cast<size_t>(ASize));
}

void TFileReadAheadBlock::Clear() {
  FDataPosition = 0;
  FDataSize = 0;
}

uint8_t* TFileReadAheadBlock::DataBuffer() {
  if (FData.empty()) throw EStreamError(u"TReadCombiner.GetDataBuffer: no data");
  return FData.data();
}

// ---------------------------------------------------------------------------
// tQVFile

tQVFile::~tQVFile() = default;

bool tQVFile::UndoSetReadWriteAttr(const tQVFileStat& Stat) {
  if (LogUndoSetReadWriteAttr.load(std::memory_order_relaxed) && ThreadRunLogOpen())
    ThreadRunLog().Writeln(AnsiString("Undo SetReadWriteAttr for ") + UTF8Encode(Name));
  return SetAttr(Stat, AttrAllButUnlessDefault);
}

bool tQVFile::RenameFolder(const UnicodeString& NewName) {
  return Rename(NewName);
}

bool tQVFile::CanTruncate() {
  return false;
}

bool tQVFile::Truncate() {
  return false;
}

void tQVFile::OpenCache(int64_t BufferSize, int64_t FileSize) {
  // A second call resizes the existing block and keeps the total size given first.
  if (ReadCombiner)
    ReadCombiner->SetBufSize(BufferSize);
  else
    ReadCombiner = std::make_unique<TFileReadAheadBlock>(BufferSize, FileSize);
}

int32_t tQVFile::ReadCached(int64_t Position, void* Buffer, int32_t Size) {
  if (!ReadCombiner) {
    if (Position != TrackedPosition && !Seek(Position)) return -1;
    return Read(Buffer, Size);
  }
  TFileReadAheadBlock& rc = *ReadCombiner;
  if (Size <= 0) return 0;
  if (!rc.DataIsInCache(Position, Size)) {
    int64_t toRead = 0;
    rc.PrepareToAddData(Position, Size, toRead);
    // Seeks only if the file is not already there. On failure the block is cleared, because
    // PrepareToAddData has already marked the range as present.
    if (Position != TrackedPosition && !Seek(Position)) {
      rc.Clear();
      return -1;
    }
    // A block never exceeds what one Read can take.
    toRead = std::min<int64_t>(toRead, 0x7FFFFFFF);
    int32_t got = toRead > 0 ? Read(rc.DataBuffer(), static_cast<int32_t>(toRead)) : 0;
    if (got < 0) {
      rc.Clear();
      return -1;
    }
    // A short read holds fewer bytes than planned. If 1000 arrive for a request of 4096, the
    // caller gets 1000.
    rc.SetDataSize(got);
  }
  const int64_t avail = rc.DataPosition() + rc.DataSize() - Position;
  const int32_t n = static_cast<int32_t>(std::max<int64_t>(0, std::min<int64_t>(Size, avail)));
  if (n > 0) rc.ReadFromCache(Position, Buffer, n);
  return n;
}

bool tQVFile::WriteTwoBytesMSBFirst(uint16_t Value) {
  // The highest byte goes first whatever the machine's byte order: 0x1234 is written as 0x12,
  // 0x34.
  uint8_t b[2] = {uint8_t(Value >> 8), uint8_t(Value)};
  bool ok = false;
  for (uint8_t c : b)
    ok = Write(&c, 1) == 1;
  return ok;
}

bool tQVFile::WriteFourBytesMSBFirst(uint32_t Value) {
  uint8_t b[4] = {uint8_t(Value >> 24), uint8_t(Value >> 16), uint8_t(Value >> 8), uint8_t(Value)};
  bool ok = false;
  for (uint8_t c : b)
    ok = Write(&c, 1) == 1;
  return ok;
}

bool tQVFile::ReadFourBytesMSBFirst(uint32_t& Value) {
  Value = 0;
  bool ok = false;
  for (int i = 0; i < 4; ++i) {
    uint8_t c = 0;
    ok = Read(&c, 1) == 1;
    // Each new byte moves the earlier ones up by 8 bits, so the first byte read ends up highest.
    Value = (Value << 8) | c;
  }
  return ok;
}

bool tQVFile::ReadTwoBytesMSBFirst(uint32_t& Value) {
  Value = 0;
  bool ok = false;
  for (int i = 0; i < 2; ++i) {
    uint8_t c = 0;
    ok = Read(&c, 1) == 1;
    Value = (Value << 8) | c;
  }
  return ok;
}
