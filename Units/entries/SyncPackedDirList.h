// A folder's listing of one side kept compact while it is listed and until
// the pairing has passed it. Most items carry only a name, times, size and
// attributes: such an item becomes one record of about 25 bytes plus its name (a
// byte per unit when every unit is ASCII), packed with others in blocks, and
// its DirType is freed. A list slot holds either a
// DirType pointer or a record (marked by the pointer's low bit); any other item stays the DirType
// it is. The pairing asks for items by index and gets a DirType back, and
// what it has passed is freed, so a folder of many entries never holds both
// sides' whole listings as DirType items next to the entries made from them.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "QVNameUnits.h"
#include "SyncFileStuff.h"

class TList;

namespace PackedItems {
// True when the item carries nothing beyond what a record keeps.
bool Packable(const DirType& D);
// A new record of D (Packable), as a slot value.
void* Pack(const DirType& D);
inline bool IsPacked(const void* Slot) {
  return (reinterpret_cast<uintptr_t>(Slot) & 1) != 0;
}
// The longest name a record keeps, and room for a record's name as UTF-16.
constexpr size_t MaxPackedName = 1024;
using TNameBuffer = char16_t[MaxPackedName];
// The name and folder bit of a slot's item, either kind; a name kept a byte
// per unit is widened into Buffer, which the view then depends on.
std::u16string_view NameOf(const void* Slot, TNameBuffer& Buffer);
bool IsFolder(const void* Slot);
// The name of a slot's item where it lies, a byte per unit or UTF-16.
TNameUnits NameUnitsOf(const void* Slot);
// The slot's item as a DirType: a record becomes a new item (or Reuse, made
// new) and is freed; a DirType is returned as it is.
PDirType Unpack(void* Slot, PDirType Reuse = nullptr);
// Frees the slot's item, either kind.
void Free(void* Slot);
// Bytes of a record (0 for a DirType slot).
size_t RecordBytes(const void* Slot);
// Bytes of the blocks the records of all lists lie in, process-wide.
size_t MappedBytes();
} // namespace PackedItems

class TPackedDirList {
public:
  TPackedDirList() = default;
  ~TPackedDirList() { Clear(); }
  TPackedDirList(const TPackedDirList&) = delete;
  TPackedDirList& operator=(const TPackedDirList&) = delete;

  // Takes every slot of Files (DirType items or records, owned), in their
  // order, packing the items that can be, then frees the list; Files =
  // nullptr. Items already held are freed first.
  void TakeFrom(TList*& Files);
  int32_t Count() const { return int32_t(Slots.size()); }
  // The item at Index, owned by the list until released; a record is made
  // a DirType again, with the same fields and the same name.
  DirType* Item(int32_t Index);
  // Frees every item below Index.
  void ReleaseBelow(int32_t Index);
  void Clear();
  // Items kept as records, and the heap bytes the list holds for them and
  // its slots.
  int32_t PackedCount() const;
  size_t HeldBytes() const;

private:
  std::vector<void*> Slots;
  int32_t Released = 0; // slots below are freed
};
