// The compact listing: records lie packed in blocks of their own.
#include "SyncPackedDirList.h"

#include <sys/mman.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define QV_RECORDS_POISONED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_RECORDS_POISONED 1
#endif
#endif
#ifdef QV_RECORDS_POISONED
#include <sanitizer/asan_interface.h>
#endif

#include "Classes.h"

namespace {

// What a record keeps: the name's length (NarrowName set when every unit is
// ASCII and the name is kept a byte per unit, else its UTF-16 units as they
// are, 2-aligned; FolderName for a folder), a byte of which fields are not
// 0, the name, the write time, then each field that is not 0 as a
// variable-length number (the other two times as their distance from the
// write time). The name is found without reading the fields, as the sorting
// of a listing compares names many times. Most fields of most items are 0
// or small: a plain file's record takes about 25 bytes besides its name,
// where a record of fixed fields took 56.
struct TRecord {
  TFileTime Time = 0;
  TFileTime CreationTime = 0;
  TFileTime LastAccessTime = 0;
  int64_t Size = 0;
  uint64_t ItemFlags = 0;
  uint32_t Attr = 0;
  uint32_t Flags = 0;
  uint32_t ReparseTag = 0;
  uint16_t LinkCount = 0; // counted links make an item unpacked (FileIndex)
  uint16_t NameLength = 0;
};
constexpr uint16_t NarrowName = 0x8000, FolderName = 0x4000, LengthBits = 0x07FF;
static_assert(PackedItems::MaxPackedName <= LengthBits);
// The bits of the field byte, in the order the fields follow the write time.
enum : uint8_t {
  HasCreation = 1,
  HasAccess = 2,
  HasSize = 4,
  HasItemFlags = 8,
  HasAttr = 16,
  HasFlags = 32,
  HasReparseTag = 64,
  HasLinkCount = 128
};
// The write time and at most ten bytes a number.
constexpr size_t MostFieldBytes = 8 + 7 * 10;

// Every field of the item is kept by a record or makes the item one that
// is not packed (Packable): a new field must join one of the two.
static_assert(sizeof(DirType) == 168, "a new field of DirType must be kept by the packed listing");

// Records are not allocated one by one: the allocator rounded a plain
// file's record of 45 bytes up to a block of 64 and kept 8 more for itself.
// A thread packs its records one after the other into a block of 64 KiB,
// aligned to its size, so that a record finds its block's header without a
// pointer of its own. The header counts the records alive in the block (and
// one more while the thread still fills it); the block goes back to the
// system with its last record. Records are 2-aligned, as a wide name is.
constexpr size_t BlockBytes = 64 * 1024;
struct TBlock {
  std::atomic<uint32_t> Alive{1}; // the filling thread's own count
  uint32_t Used = 0;              // bytes taken, header included; only the filler
};
constexpr size_t FirstRecordAt = (sizeof(TBlock) + 1) & ~size_t(1);
std::atomic<size_t> MappedBlockBytes{0};

TBlock* BlockOf(const void* Record) {
  return reinterpret_cast<TBlock*>(reinterpret_cast<uintptr_t>(Record) & ~(BlockBytes - 1));
}

TBlock* NewBlock() {
  // Twice the size, so that an aligned block lies within; the rest goes back.
  void* m =
      mmap(nullptr, 2 * BlockBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) throw std::bad_alloc();
  const uintptr_t at = reinterpret_cast<uintptr_t>(m);
  const uintptr_t aligned = (at + BlockBytes - 1) & ~(BlockBytes - 1);
  if (aligned > at) munmap(m, aligned - at);
  if (aligned + BlockBytes < at + 2 * BlockBytes)
    munmap(reinterpret_cast<void*>(aligned + BlockBytes), at + BlockBytes - aligned);
  MappedBlockBytes.fetch_add(BlockBytes, std::memory_order_relaxed);
  TBlock* b = new (reinterpret_cast<void*>(aligned)) TBlock;
  b->Used = uint32_t(FirstRecordAt);
#ifdef QV_RECORDS_POISONED
  ASAN_POISON_MEMORY_REGION(reinterpret_cast<char*>(b) + FirstRecordAt, BlockBytes - FirstRecordAt);
#endif
  return b;
}

void Drop(TBlock* B) {
  if (B->Alive.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
#ifdef QV_RECORDS_POISONED
  ASAN_UNPOISON_MEMORY_REGION(B, BlockBytes);
#endif
  B->~TBlock();
  munmap(B, BlockBytes);
  MappedBlockBytes.fetch_sub(BlockBytes, std::memory_order_relaxed);
}

// The block this thread fills; its own count goes when the thread ends.
struct TFilling {
  TBlock* Block = nullptr;
  ~TFilling() {
    if (Block) Drop(Block);
  }
};
thread_local TFilling Filling;

char* NewRecord(size_t Bytes) {
  Bytes = (Bytes + 1) & ~size_t(1);
  TBlock* b = Filling.Block;
  if (!b || b->Used + Bytes > BlockBytes) {
    TBlock* fresh = NewBlock();
    if (b) Drop(b);
    Filling.Block = b = fresh;
  }
  char* rec = reinterpret_cast<char*>(b) + b->Used;
  b->Used += uint32_t(Bytes);
  b->Alive.fetch_add(1, std::memory_order_relaxed);
#ifdef QV_RECORDS_POISONED
  ASAN_UNPOISON_MEMORY_REGION(rec, Bytes);
#endif
  return rec;
}

const char* RecordOf(const void* Slot) {
  return reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(Slot) & ~uintptr_t(1));
}

size_t RecordLength(const void* Slot);

void FreeRecord(const void* Slot) {
  char* rec = const_cast<char*>(RecordOf(Slot));
#ifdef QV_RECORDS_POISONED
  ASAN_POISON_MEMORY_REGION(rec, (RecordLength(Slot) + 1) & ~size_t(1));
#endif
  Drop(BlockOf(rec));
}

// A signed distance kept small either way: 0, -1, 1, -2 ... as 0, 1, 2, 3 ...
// The arithmetic wraps, so that any two times give back the same time.
uint64_t ZigZag(uint64_t From, uint64_t To) {
  const uint64_t d = To - From;
  return (d << 1) ^ (0 - (d >> 63));
}
uint64_t UnZigZag(uint64_t From, uint64_t Z) {
  return From + ((Z >> 1) ^ (0 - (Z & 1)));
}

char* PutNumber(char* At, uint64_t V) {
  while (V >= 0x80) {
    *At++ = char(uint8_t(V) | 0x80);
    V >>= 7;
  }
  *At++ = char(uint8_t(V));
  return At;
}
uint64_t GetNumber(const char*& At) {
  uint64_t v = 0;
  for (unsigned shift = 0;; shift += 7) {
    const uint8_t b = uint8_t(*At++);
    v |= uint64_t(b & 0x7F) << shift;
    if (!(b & 0x80)) return v;
  }
}

uint16_t NameFieldOf(const void* Slot) {
  uint16_t n;
  std::memcpy(&n, RecordOf(Slot), sizeof n);
  return n;
}

// Where the name starts: after the length and the field byte, a wide name
// one byte later (the block itself is aligned).
size_t NameOffset(uint16_t Field) {
  return Field & NarrowName ? 3 : 4;
}
size_t NameBytes(uint16_t Field) {
  return size_t(Field & LengthBits) * (Field & NarrowName ? 1 : 2);
}

const char* NameStart(const void* Slot) {
  return RecordOf(Slot) + NameOffset(NameFieldOf(Slot));
}

TRecord HeaderOf(const void* Slot) {
  const char* rec = RecordOf(Slot);
  TRecord r;
  r.NameLength = NameFieldOf(Slot);
  const uint8_t has = uint8_t(rec[2]);
  const char* at = rec + NameOffset(r.NameLength) + NameBytes(r.NameLength);
  uint64_t t;
  std::memcpy(&t, at, sizeof t);
  at += sizeof t;
  r.Time = TFileTime(t);
  r.CreationTime = has & HasCreation ? TFileTime(UnZigZag(t, GetNumber(at))) : r.Time;
  r.LastAccessTime = has & HasAccess ? TFileTime(UnZigZag(t, GetNumber(at))) : r.Time;
  if (has & HasSize) r.Size = int64_t(UnZigZag(0, GetNumber(at)));
  if (has & HasItemFlags) r.ItemFlags = GetNumber(at);
  if (has & HasAttr) r.Attr = uint32_t(GetNumber(at));
  if (has & HasFlags) r.Flags = uint32_t(GetNumber(at));
  if (has & HasReparseTag) r.ReparseTag = uint32_t(GetNumber(at));
  if (has & HasLinkCount) r.LinkCount = uint16_t(GetNumber(at));
  return r;
}

// The record's bytes: its name and fields, walked as HeaderOf reads them.
size_t RecordLength(const void* Slot) {
  const char* rec = RecordOf(Slot);
  const uint16_t field = NameFieldOf(Slot);
  const uint8_t has = uint8_t(rec[2]);
  const char* at = rec + NameOffset(field) + NameBytes(field) + sizeof(uint64_t);
  for (unsigned bit = 0; bit < 8; ++bit)
    if (has & (1u << bit)) GetNumber(at);
  return size_t(at - rec);
}

bool IsNarrow(const UnicodeString& S) {
  for (char16_t c : S)
    if (c >= 0x80) return false;
  return true;
}

// Copies the record's name into To (room for its length).
void CopyName(const void* Slot, char16_t* To) {
  const uint16_t field = NameFieldOf(Slot);
  const size_t n = field & LengthBits;
  const char* from = NameStart(Slot);
  if (field & NarrowName)
    for (size_t i = 0; i < n; ++i)
      To[i] = char16_t(uint8_t(from[i]));
  else
    std::memcpy(To, from, n * 2);
}

// Released items kept for the next unpacking, by the thread that walks the
// folders: a folder's first items are made without allocating.
struct TSpareItems {
  static constexpr size_t Most = 8;
  std::vector<DirType*> Items;
  ~TSpareItems() {
    for (DirType* d : Items)
      delete d;
  }
};
thread_local TSpareItems Spare;

} // namespace

namespace PackedItems {

bool Packable(const DirType& D) {
  return D.Name.size() <= MaxPackedName && D.LinkCount <= 0xFFFF && D.NameUTF8.empty() &&
         D.ListedName.empty() && D.SplitBaseName.empty() && !D.Alternates && D.MD5.empty() &&
         !D.SecurityData && D.SeqNum == 0 && D.SeqID == 0 && D.DependsOn == 0 && D.ZipVolume == 0 &&
         D.LastZipVolume == 0 && D.PartNumber == 0 && D.CPKind == 0 && D.IsSymLink == 0 &&
         D.ListedTime() == 0 && D.ListedSize() == -1 && D.SplitTotalSize() == 0 &&
         D.EncodedSize() == 0 && D.FileIndex() == 0 && D.FileDevice() == 0;
}

void* Pack(const DirType& D) {
  const bool narrow = IsNarrow(D.Name);
  char fields[MostFieldBytes];
  const uint64_t t = uint64_t(D.Time);
  std::memcpy(fields, &t, sizeof t);
  char* at = fields + sizeof t;
  uint8_t has = 0;
  auto put = [&](uint8_t Bit, uint64_t V) {
    if (!V) return;
    has |= Bit;
    at = PutNumber(at, V);
  };
  // A time equal to the write time costs nothing; the others are put as
  // their distance from it, which is 0 only for the write time itself.
  if (D.CreationTime != D.Time) {
    has |= HasCreation;
    at = PutNumber(at, ZigZag(t, uint64_t(D.CreationTime)));
  }
  if (D.LastAccessTime != D.Time) {
    has |= HasAccess;
    at = PutNumber(at, ZigZag(t, uint64_t(D.LastAccessTime)));
  }
  put(HasSize, ZigZag(0, uint64_t(D.Size)));
  put(HasItemFlags, D.ItemFlags);
  put(HasAttr, D.Attr);
  put(HasFlags, D.Flags);
  put(HasReparseTag, D.ReparseTag);
  put(HasLinkCount, uint16_t(D.LinkCount));
  const uint16_t field = uint16_t(D.Name.size() | (narrow ? NarrowName : 0) |
                                  (D.Attr & faDirectoryBit ? FolderName : 0));
  const size_t nameAt = NameOffset(field), nameBytes = NameBytes(field);
  const size_t fieldBytes = size_t(at - fields);
  char* rec = NewRecord(nameAt + nameBytes + fieldBytes);
  std::memcpy(rec, &field, sizeof field);
  rec[2] = char(has);
  if (!narrow) rec[3] = 0;
  char* name = rec + nameAt;
  if (narrow)
    for (char16_t c : D.Name)
      *name++ = char(c);
  else
    std::memcpy(name, D.Name.data(), nameBytes);
  std::memcpy(rec + nameAt + nameBytes, fields, fieldBytes);
  return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(rec) | 1);
}

std::u16string_view NameOf(const void* Slot, TNameBuffer& Buffer) {
  if (!IsPacked(Slot)) return static_cast<const DirType*>(Slot)->Name;
  const uint16_t field = NameFieldOf(Slot);
  const size_t n = field & LengthBits;
  if (field & NarrowName) {
    CopyName(Slot, Buffer);
    return std::u16string_view(Buffer, n);
  }
  // The record keeps a wide name's units 2-aligned.
  return std::u16string_view(reinterpret_cast<const char16_t*>(NameStart(Slot)), n);
}

TNameUnits NameUnitsOf(const void* Slot) {
  if (!IsPacked(Slot)) return TNameUnits(static_cast<const DirType*>(Slot)->Name);
  const uint16_t field = NameFieldOf(Slot);
  const size_t n = field & LengthBits;
  const char* name = NameStart(Slot);
  if (field & NarrowName) return TNameUnits::OfAscii(std::string_view(name, n));
  return TNameUnits(std::u16string_view(reinterpret_cast<const char16_t*>(name), n));
}

bool IsFolder(const void* Slot) {
  if (IsPacked(Slot)) return (NameFieldOf(Slot) & FolderName) != 0;
  return (static_cast<const DirType*>(Slot)->Attr & faDirectoryBit) != 0;
}

PDirType Unpack(void* Slot, PDirType Reuse) {
  if (!IsPacked(Slot)) return static_cast<PDirType>(Slot);
  const TRecord r = HeaderOf(Slot);
  std::unique_ptr<DirType> d;
  if (Reuse) {
    // A released item is made new again: its name keeps its buffer.
    d.reset(Reuse);
    NewDirItem(*d);
  } else {
    d = std::make_unique<DirType>();
  }
  d->Time = r.Time;
  d->CreationTime = r.CreationTime;
  d->LastAccessTime = r.LastAccessTime;
  d->Size = r.Size;
  d->ItemFlags = r.ItemFlags;
  d->Attr = r.Attr;
  d->Flags = r.Flags;
  d->ReparseTag = r.ReparseTag;
  d->LinkCount = r.LinkCount;
  d->Name.resize(r.NameLength & LengthBits);
  CopyName(Slot, d->Name.data());
  FreeRecord(Slot);
  return d.release();
}

void Free(void* Slot) {
  if (IsPacked(Slot))
    FreeRecord(Slot);
  else
    delete static_cast<PDirType>(Slot);
}

size_t RecordBytes(const void* Slot) {
  return IsPacked(Slot) ? (RecordLength(Slot) + 1) & ~size_t(1) : 0;
}

size_t MappedBytes() {
  return MappedBlockBytes.load(std::memory_order_relaxed);
}

} // namespace PackedItems

void TPackedDirList::TakeFrom(TList*& Files) {
  Clear();
  if (!Files) return;
  const int32_t n = Files->Count();
  Slots.reserve(size_t(n));
  Spare.Items.reserve(TSpareItems::Most);
  for (int32_t i = 0; i < n; ++i) {
    void* s = Files->Items(i);
    if (s && !PackedItems::IsPacked(s) && PackedItems::Packable(*static_cast<PDirType>(s))) {
      void* packed = PackedItems::Pack(*static_cast<PDirType>(s));
      delete static_cast<PDirType>(s);
      s = packed;
    }
    Slots.push_back(s);
    // Each item has one owner at any time, also when packing fails.
    Files->SetItems(i, nullptr);
  }
  delete Files;
  Files = nullptr;
}

DirType* TPackedDirList::Item(int32_t Index) {
  if (Index < Released || Index >= Count()) return nullptr;
  void*& slot = Slots[size_t(Index)];
  if (PackedItems::IsPacked(slot)) {
    DirType* reuse = nullptr;
    if (!Spare.Items.empty()) {
      reuse = Spare.Items.back();
      Spare.Items.pop_back();
    }
    slot = PackedItems::Unpack(slot, reuse);
  }
  return static_cast<DirType*>(slot);
}

void TPackedDirList::ReleaseBelow(int32_t Index) {
  if (Index > Count()) Index = Count();
  for (; Released < Index; ++Released) {
    void*& slot = Slots[size_t(Released)];
    if (slot && !PackedItems::IsPacked(slot) && Spare.Items.size() < Spare.Items.capacity())
      Spare.Items.push_back(static_cast<DirType*>(slot));
    else if (slot)
      PackedItems::Free(slot);
    slot = nullptr;
  }
}

void TPackedDirList::Clear() {
  for (void* s : Slots)
    if (s) PackedItems::Free(s);
  Slots.clear();
  Slots.shrink_to_fit();
  Released = 0;
}

int32_t TPackedDirList::PackedCount() const {
  int32_t n = 0;
  for (const void* s : Slots)
    if (PackedItems::IsPacked(s)) ++n;
  return n;
}

size_t TPackedDirList::HeldBytes() const {
  size_t n = Slots.capacity() * sizeof(void*);
  for (const void* s : Slots)
    n += PackedItems::RecordBytes(s);
  return n;
}
