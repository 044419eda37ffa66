// The abstract file object and file status: a file object owns an open
// file, tracks its own position, keeps the Windows number of its last
// failure in ErrorCode instead of raising, and can serve small reads from a
// read-ahead block. Times, attributes and security go through a separate
// status object.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "QVNiftyClasses.h"
#include "SysUtils.h"

// ---- Attribute parts that SetAttr is asked to set (bit n for value n) ----

enum TAttrType : uint8_t {
  attrOSAttr,
  attrOwner,
  attrGroup,
  attrPerm,
  attrACLs,
  attrXAttr,
  attrCatInfo,
  attrOSAttrUnlessDefault
};
using TAttrTypes = uint8_t;

constexpr TAttrTypes AttrBit(TAttrType T) {
  return static_cast<TAttrTypes>(1u << T);
}
constexpr TAttrTypes AttrSet(std::initializer_list<TAttrType> Types) {
  TAttrTypes s = 0;
  for (TAttrType t : Types)
    s = static_cast<TAttrTypes>(s | AttrBit(t));
  return s;
}
constexpr bool AttrIn(TAttrTypes Set, TAttrType T) {
  return (Set & AttrBit(T)) != 0;
}
// Every part but attrOSAttrUnlessDefault.
constexpr TAttrTypes AttrAllButUnlessDefault = 0x7F;

// {attrOSAttr, attrXAttr, attrCatInfo} plus attrOwner, attrGroup and
// attrPerm with attrACLs as asked.
TAttrTypes SecurityCopyMask(bool Owner, bool Group, bool Permissions);

// Diagnostic switch (off at start): UndoSetReadWriteAttr writes
// "Undo SetReadWriteAttr for <name>" into the thread's log.
extern std::atomic<bool> LogUndoSetReadWriteAttr;

// ---- Status of a file ----

class tQVFileStat : public TObject {
public:
  virtual void ClearReadOnlyAttr() {}
};

// ---- File object ----

class tQVFile : public TObject {
public:
  tQVFile() = default;
  ~tQVFile() override;
  tQVFile(const tQVFile&) = delete;
  tQVFile& operator=(const tQVFile&) = delete;

  // Windows number of the last failure on this object (0 after construction).
  int64_t ErrorCode = 0;
  // The file's path as given.
  UnicodeString Name;
  // Where the object believes the file position stands; -1 after a failed seek.
  int64_t TrackedPosition = 0;
  // Callers that want a link itself rather than its target set it; opening
  // for attributes always takes the link itself.
  bool DontFollowLink = false;
  // Absent until OpenCache.
  std::unique_ptr<TReadCombiner> ReadCombiner;

  // Status objects are new and belong to the caller.
  virtual std::unique_ptr<tQVFileStat> CreateNewReadOnlyFileStatFrom(const tQVFileStat& Stat) = 0;
  virtual std::unique_ptr<tQVFileStat> CreateNewReadWriteFileStatFrom(const tQVFileStat& Stat) = 0;
  virtual bool isReadOnlyForMe(const tQVFileStat& Stat) = 0;
  virtual bool isReadOnlyForAll(const tQVFileStat& Stat) = 0;
  virtual std::unique_ptr<tQVFileStat> GetStat(bool WithPermissions) = 0;
  virtual bool GetTimes(tQVFileStat& Stat) = 0;
  virtual bool SetTimes(const tQVFileStat& Stat) = 0;
  virtual bool SetAttr(const tQVFileStat& Stat, TAttrTypes Parts) = 0;
  // SetAttr with every part but attrOSAttrUnlessDefault.
  virtual bool UndoSetReadWriteAttr(const tQVFileStat& Stat);
  virtual int64_t GetSize() = 0;
  virtual int64_t GetPosition() = 0;
  virtual bool OpenForReading(bool Exclusive) = 0;
  virtual bool CreateNew() = 0;
  virtual bool OpenForWriting() = 0;
  virtual bool Close() = 0;
  virtual bool Delete() = 0;
  virtual bool isOpen() = 0;
  virtual bool Rename(const UnicodeString& NewName) = 0;
  // Rename here.
  virtual bool RenameFolder(const UnicodeString& NewName);
  // Bytes read (at most Count), -1 on a failed read.
  virtual int32_t Read(void* Buffer, int32_t Count) = 0;
  virtual int32_t Write(const void* Buffer, int32_t Count) = 0;
  // To an absolute position.
  virtual bool Seek(int64_t Position) = 0;
  // False here.
  virtual bool CanTruncate();
  virtual bool Truncate();
  // Creates the read-ahead block, or changes its buffer size.
  virtual void OpenCache(int64_t BufferSize, int64_t FileSize);
  // Size bytes at Position, through the read-ahead block when there is one;
  // the count delivered (fewer at the end of the file), -1 on a failed read.
  virtual int32_t ReadCached(int64_t Position, void* Buffer, int32_t Size);

  // Most significant byte first, one Write per byte; true when the last
  // byte was written (read).
  bool WriteTwoBytesMSBFirst(uint16_t Value);
  bool WriteFourBytesMSBFirst(uint32_t Value);
  bool ReadFourBytesMSBFirst(uint32_t& Value);
  bool ReadTwoBytesMSBFirst(uint32_t& Value);
  bool UsesCache() const { return ReadCombiner != nullptr; }
};
