// A folder's sorted listing of one side, kept compact from the end of its
// listing until the pairing has passed it. Most items carry only a name,
// times, size and attributes: such an item becomes one record of about 60
// bytes plus its name, in blocks that follow the list's order, and its
// DirType is freed. Any other item stays as the DirType it is. The pairing
// asks for items by index and gets a DirType back, and the blocks it has
// passed are freed, so a folder of many entries never holds both sides'
// whole listings as DirType items next to the entries made from them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "SyncFileStuff.h"

class TList;

class TPackedDirList {
public:
  TPackedDirList() = default;
  ~TPackedDirList() { Clear(); }
  TPackedDirList(const TPackedDirList&) = delete;
  TPackedDirList& operator=(const TPackedDirList&) = delete;

  // Takes every item of Files (DirType pointers, owned), in their order,
  // then frees the list; Files = nullptr. Items already held are freed
  // first.
  void TakeFrom(TList*& Files);
  int32_t Count() const { return int32_t(Slots.size()); }
  // The item at Index, owned by the list until released; a packed item is
  // made a DirType again, with the same fields and the same name.
  DirType* Item(int32_t Index);
  // Frees every item below Index, and the blocks that only they used.
  void ReleaseBelow(int32_t Index);
  void Clear();
  // Items kept as records, and the bytes the list holds (slots, blocks).
  int32_t PackedCount() const { return Packed; }
  size_t HeldBytes() const;

  // True when the item carries nothing beyond what a record keeps.
  static bool Packable(const DirType& D);

private:
  // A slot holds a DirType pointer, or (low bit set) a record's place:
  // block number and offset in the block.
  std::vector<uintptr_t> Slots;
  std::vector<std::unique_ptr<char[]>> Blocks;
  size_t BlockUsed = 0; // bytes used in the last block
  int32_t Released = 0; // slots below are freed
  size_t FirstLiveBlock = 0;
  size_t LiveCursor = 0; // no record below it past Released
  int32_t Packed = 0;
  // Released items kept for the next unpacking.
  std::vector<DirType*> Spare;

  void Pack(const DirType& D);
};
