// The compact listing: one allocation per record.
#include "SyncPackedDirList.h"

#include <malloc.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "Classes.h"

namespace {

// What a record keeps; the name follows, a byte per unit when every unit is
// ASCII (NarrowName set in NameLength), else its UTF-16 units as they are.
#pragma pack(push, 1)
struct TRecord {
  TFileTime Time;
  TFileTime CreationTime;
  TFileTime LastAccessTime;
  int64_t Size;
  uint64_t ItemFlags;
  uint32_t Attr;
  uint32_t Flags;
  uint32_t ReparseTag;
  uint16_t LinkCount; // counted links make an item unpacked (FileIndex)
  uint16_t NameLength;
};
#pragma pack(pop)
// With the allocator's 8 bytes, a record of a name of 15 ASCII units takes
// 80 bytes.
static_assert(sizeof(TRecord) == 56);
constexpr uint16_t NarrowName = 0x8000;

// Every field of the item is kept by a record or makes the item one that
// is not packed (Packable): a new field must join one of the two.
static_assert(sizeof(DirType) == 168, "a new field of DirType must be kept by the packed listing");

const char* RecordOf(const void* Slot) {
  return reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(Slot) & ~uintptr_t(1));
}

TRecord HeaderOf(const void* Slot) {
  TRecord r;
  std::memcpy(&r, RecordOf(Slot), sizeof r);
  return r;
}

bool IsNarrow(const UnicodeString& S) {
  for (char16_t c : S)
    if (c >= 0x80) return false;
  return true;
}

uint16_t NameFieldOf(const void* Slot) {
  uint16_t n;
  std::memcpy(&n, RecordOf(Slot) + offsetof(TRecord, NameLength), sizeof n);
  return n;
}

// Copies the record's name into To (room for its length).
void CopyName(const void* Slot, char16_t* To) {
  const uint16_t field = NameFieldOf(Slot);
  const size_t n = field & ~NarrowName;
  const char* from = RecordOf(Slot) + sizeof(TRecord);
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
  char* at = static_cast<char*>(std::malloc(sizeof(TRecord) + D.Name.size() * (narrow ? 1 : 2)));
  if (!at) throw std::bad_alloc();
  TRecord r{};
  r.Time = D.Time;
  r.CreationTime = D.CreationTime;
  r.LastAccessTime = D.LastAccessTime;
  r.Size = D.Size;
  r.ItemFlags = D.ItemFlags;
  r.Attr = D.Attr;
  r.Flags = D.Flags;
  r.ReparseTag = D.ReparseTag;
  r.LinkCount = uint16_t(D.LinkCount);
  r.NameLength = uint16_t(D.Name.size() | (narrow ? NarrowName : 0));
  std::memcpy(at, &r, sizeof r);
  char* name = at + sizeof r;
  if (narrow)
    for (char16_t c : D.Name)
      *name++ = char(c);
  else
    std::memcpy(name, D.Name.data(), D.Name.size() * 2);
  return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(at) | 1);
}

std::u16string_view NameOf(const void* Slot, TNameBuffer& Buffer) {
  if (!IsPacked(Slot)) return static_cast<const DirType*>(Slot)->Name;
  const uint16_t field = NameFieldOf(Slot);
  const size_t n = field & ~NarrowName;
  if (field & NarrowName) {
    CopyName(Slot, Buffer);
    return std::u16string_view(Buffer, n);
  }
  // The header's 56 bytes keep the units 2-aligned.
  return std::u16string_view(reinterpret_cast<const char16_t*>(RecordOf(Slot) + sizeof(TRecord)),
                             n);
}

TNameUnits NameUnitsOf(const void* Slot) {
  if (!IsPacked(Slot)) return TNameUnits(static_cast<const DirType*>(Slot)->Name);
  const uint16_t field = NameFieldOf(Slot);
  const size_t n = field & ~NarrowName;
  const char* name = RecordOf(Slot) + sizeof(TRecord);
  if (field & NarrowName) return TNameUnits::OfAscii(std::string_view(name, n));
  return TNameUnits(std::u16string_view(reinterpret_cast<const char16_t*>(name), n));
}

bool IsFolder(const void* Slot) {
  const uint32_t attr =
      IsPacked(Slot) ? HeaderOf(Slot).Attr : static_cast<const DirType*>(Slot)->Attr;
  return (attr & faDirectoryBit) != 0;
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
  d->Name.resize(r.NameLength & ~NarrowName);
  CopyName(Slot, d->Name.data());
  std::free(const_cast<char*>(RecordOf(Slot)));
  return d.release();
}

void Free(void* Slot) {
  if (IsPacked(Slot))
    std::free(const_cast<char*>(RecordOf(Slot)));
  else
    delete static_cast<PDirType>(Slot);
}

size_t RecordBytes(const void* Slot) {
  return IsPacked(Slot) ? malloc_usable_size(const_cast<char*>(RecordOf(Slot))) + sizeof(size_t)
                        : 0;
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
