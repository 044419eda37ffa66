// The compact listing: records in blocks of 64 KiB in the list's order.
#include "SyncPackedDirList.h"

#include <cstring>

#include "Classes.h"

namespace {

constexpr size_t BlockSize = 64 * 1024;
// Longer names (no local one is) keep their DirType.
constexpr size_t MaxPackedName = 1024;

// What a record keeps; the name follows, a byte per code unit when every
// unit is below 0x80, else the UTF-16 units as they are.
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
  uint8_t Narrow;
  uint8_t Unused;
};
#pragma pack(pop)
static_assert(sizeof(TRecord) == 60);

// Every field of the item is kept by a record or makes the item one that
// is not packed (Packable): a new field must join one of the two.
static_assert(sizeof(DirType) == 168, "a new field of DirType must be kept by the packed listing");

bool IsNarrow(const UnicodeString& S) {
  for (char16_t c : S)
    if (c >= 0x80) return false;
  return true;
}

size_t RecordBytes(size_t NameLength, bool Narrow) {
  const size_t n = sizeof(TRecord) + NameLength * (Narrow ? 1 : 2);
  return (n + 3) & ~size_t(3);
}

constexpr uintptr_t Tag = 1;
uintptr_t PlaceSlot(size_t Block, size_t Offset) {
  return ((uintptr_t(Block) << 16 | uintptr_t(Offset)) << 1) | Tag;
}

} // namespace

bool TPackedDirList::Packable(const DirType& D) {
  return D.Name.size() <= MaxPackedName && D.NameUTF8.empty() && D.ListedName.empty() &&
         D.SplitBaseName.empty() && !D.Alternates && D.MD5.empty() && !D.SecurityData &&
         D.SeqNum == 0 && D.SeqID == 0 && D.DependsOn == 0 && D.ZipVolume == 0 &&
         D.LastZipVolume == 0 && D.PartNumber == 0 && D.CPKind == 0 && D.IsSymLink == 0 &&
         D.ListedTime() == 0 && D.ListedSize() == -1 && D.SplitTotalSize() == 0 &&
         D.EncodedSize() == 0 && D.FileIndex() == 0 && D.FileDevice() == 0;
}

void TPackedDirList::Pack(const DirType& D) {
  const bool narrow = IsNarrow(D.Name);
  const size_t bytes = RecordBytes(D.Name.size(), narrow);
  if (Blocks.empty() || BlockUsed + bytes > BlockSize) {
    Blocks.push_back(std::make_unique<char[]>(BlockSize));
    BlockUsed = 0;
  }
  char* at = Blocks.back().get() + BlockUsed;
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
  r.Narrow = narrow;
  std::memcpy(at, &r, sizeof r);
  char* name = at + sizeof r;
  if (narrow)
    for (char16_t c : D.Name)
      *name++ = char(c);
  else
    std::memcpy(name, D.Name.data(), D.Name.size() * 2);
  Slots.push_back(PlaceSlot(Blocks.size() - 1, BlockUsed));
  BlockUsed += bytes;
  ++Packed;
}

void TPackedDirList::TakeFrom(TList*& Files) {
  Clear();
  if (!Files) return;
  const int32_t n = Files->Count();
  Slots.reserve(size_t(n));
  Spare.reserve(4);
  for (int32_t i = 0; i < n; ++i) {
    auto* d = static_cast<PDirType>(Files->Items(i));
    if (d && Packable(*d)) {
      Pack(*d);
      delete d;
    } else {
      Slots.push_back(reinterpret_cast<uintptr_t>(d));
    }
    // Each item has one owner at any time, also when packing fails.
    Files->SetItems(i, nullptr);
  }
  delete Files;
  Files = nullptr;
}

DirType* TPackedDirList::Item(int32_t Index) {
  if (Index < Released || Index >= Count()) return nullptr;
  uintptr_t& slot = Slots[size_t(Index)];
  if (!(slot & Tag)) return reinterpret_cast<DirType*>(slot);
  const uintptr_t place = slot >> 1;
  const char* at = Blocks[place >> 16].get() + (place & 0xFFFF);
  TRecord r;
  std::memcpy(&r, at, sizeof r);
  // A released item is made new again: its name keeps its buffer.
  std::unique_ptr<DirType> d;
  if (!Spare.empty()) {
    d.reset(Spare.back());
    Spare.pop_back();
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
  const char* name = at + sizeof r;
  if (r.Narrow) {
    d->Name.assign(name, name + r.NameLength);
  } else {
    d->Name.resize(r.NameLength);
    std::memcpy(d->Name.data(), name, size_t(r.NameLength) * 2);
  }
  slot = reinterpret_cast<uintptr_t>(d.release());
  --Packed;
  return reinterpret_cast<DirType*>(slot);
}

void TPackedDirList::ReleaseBelow(int32_t Index) {
  if (Index > Count()) Index = Count();
  for (; Released < Index; ++Released) {
    uintptr_t& slot = Slots[size_t(Released)];
    if (slot & Tag)
      --Packed;
    else if (slot && Spare.size() < 4)
      Spare.push_back(reinterpret_cast<DirType*>(slot));
    else
      delete reinterpret_cast<DirType*>(slot);
    slot = 0;
  }
  // Records follow the list's order: the blocks before the first record
  // still packed are no longer read.
  // Slots only ever turn from records into items, so the search goes on
  // where it stopped.
  if (LiveCursor < size_t(Released)) LiveCursor = size_t(Released);
  while (LiveCursor < Slots.size() && !(Slots[LiveCursor] & Tag))
    ++LiveCursor;
  const size_t live = LiveCursor < Slots.size() ? (Slots[LiveCursor] >> 1) >> 16 : Blocks.size();
  for (; FirstLiveBlock < live; ++FirstLiveBlock)
    Blocks[FirstLiveBlock].reset();
}

void TPackedDirList::Clear() {
  for (uintptr_t s : Slots)
    if (!(s & Tag)) delete reinterpret_cast<DirType*>(s);
  Slots.clear();
  Slots.shrink_to_fit();
  for (DirType* d : Spare)
    delete d;
  Spare.clear();
  Blocks.clear();
  BlockUsed = 0;
  Released = 0;
  FirstLiveBlock = 0;
  LiveCursor = 0;
  Packed = 0;
}

size_t TPackedDirList::HeldBytes() const {
  size_t n = Slots.capacity() * sizeof(uintptr_t);
  for (const auto& b : Blocks)
    if (b) n += BlockSize;
  return n;
}
