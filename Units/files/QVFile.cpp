/*
 * Supplies the parts of the file object that need no system call of their own: default answers,
 * cached reads and big-endian integers, all built on the virtual Read, Write, Seek and SetAttr.
 * ReadCached serves from the block that OpenCache created, or refills it with one Read first.
 * TrackedPosition decides whether a Seek is needed, so the Read and Seek of a derived class must
 * keep it current.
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

// FileSize counts only when the block is created; a later call changes just the buffer size.
void tQVFile::OpenCache(int64_t BufferSize, int64_t FileSize) {
  if (ReadCombiner)
    ReadCombiner->SetBufSize(BufferSize);
  else
    ReadCombiner = std::make_unique<TReadCombiner>(BufferSize, FileSize);
}

int32_t tQVFile::ReadCached(int64_t Position, void* Buffer, int32_t Size) {
  if (!ReadCombiner) {
    if (Position != TrackedPosition && !Seek(Position)) return -1;
    return Read(Buffer, Size);
  }
  TReadCombiner& rc = *ReadCombiner;
  if (Size <= 0) return 0;
  if (!rc.DataIsInCache(Position, Size)) {
    int64_t toRead = 0;
    rc.PrepareToAddData(Position, Size, toRead);
    if (Position != TrackedPosition && !Seek(Position)) {
      // The block was already prepared for new data, so it is emptied; otherwise a later call
      // could take stale bytes for a hit.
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
    rc.SetDataSize(got);
  }
  // A block at 4096 with 100 bytes and a request for 50 at 4170 leave 4096 + 100 - 4170 = 26, so
  // 26 bytes are delivered.
  const int64_t avail = rc.DataPosition() + rc.DataSize() - Position;
  const int32_t n = static_cast<int32_t>(std::max<int64_t>(0, std::min<int64_t>(Size, avail)));
  if (n > 0) rc.ReadFromCache(Position, Buffer, n);
  return n;
}

bool tQVFile::WriteTwoBytesMSBFirst(uint16_t Value) {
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
    // Bytes 01 02 03 04 build up to 0x01020304.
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
