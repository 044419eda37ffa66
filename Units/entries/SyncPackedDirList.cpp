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

// Longer names (no local one is) keep their DirType.
constexpr size_t MaxPackedName = 1024;

// What a record keeps; the name's UTF-16 units follow as they are.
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
  uint32_t LinkCount;
  uint16_t NameLength;
};
#pragma pack(pop)
static_assert(sizeof(TRecord) == 58);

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

} // namespace

namespace PackedItems {

bool Packable(const DirType& D) {
  return D.Name.size() <= MaxPackedName && D.NameUTF8.empty() && D.ListedName.empty() &&
         D.SplitBaseName.empty() && !D.Alternates && D.MD5.empty() && !D.SecurityData &&
         D.SeqNum == 0 && D.SeqID == 0 && D.DependsOn == 0 && D.ZipVolume == 0 &&
         D.LastZipVolume == 0 && D.PartNumber == 0 && D.CPKind == 0 && D.IsSymLink == 0 &&
         D.ListedTime() == 0 && D.ListedSize() == -1 && D.SplitTotalSize() == 0 &&
         D.EncodedSize() == 0 && D.FileIndex() == 0 && D.FileDevice() == 0;
}

void* Pack(const DirType& D) {
  char* at = static_cast<char*>(std::malloc(sizeof(TRecord) + D.Name.size() * 2));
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
  r.LinkCount = D.LinkCount;
  r.NameLength = uint16_t(D.Name.size());
  std::memcpy(at, &r, sizeof r);
  std::memcpy(at + sizeof r, D.Name.data(), D.Name.size() * 2);
  return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(at) | 1);
}

std::u16string_view NameOf(const void* Slot) {
  if (!IsPacked(Slot)) return static_cast<const DirType*>(Slot)->Name;
  // The header's 58 bytes keep the units 2-aligned.
  uint16_t length;
  std::memcpy(&length, RecordOf(Slot) + offsetof(TRecord, NameLength), sizeof length);
  return std::u16string_view(reinterpret_cast<const char16_t*>(RecordOf(Slot) + sizeof(TRecord)),
                             length);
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
  d->Name.resize(r.NameLength);
  std::memcpy(d->Name.data(), RecordOf(Slot) + sizeof(TRecord), size_t(r.NameLength) * 2);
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
  Spare.reserve(4);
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
    if (!Spare.empty()) {
      reuse = Spare.back();
      Spare.pop_back();
    }
    slot = PackedItems::Unpack(slot, reuse);
  }
  return static_cast<DirType*>(slot);
}

void TPackedDirList::ReleaseBelow(int32_t Index) {
  if (Index > Count()) Index = Count();
  for (; Released < Index; ++Released) {
    void*& slot = Slots[size_t(Released)];
    if (slot && !PackedItems::IsPacked(slot) && Spare.size() < Spare.capacity())
      Spare.push_back(static_cast<DirType*>(slot));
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
  for (DirType* d : Spare)
    delete d;
  Spare.clear();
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
