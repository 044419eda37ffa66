// Offline subtrees: a large idle subtree of the item tree is written into
// an in-memory item stream, compressed and kept in an offline descriptor;
// any access to its collection, or a lookup of one of its IDs, brings it
// back. The stream never leaves the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "Classes.h"
#include "SysUtils.h"

class TCustomCloudItems;
class TCustomCloudStorage;

// Tags of the item stream.
constexpr uint32_t cCloudItemsTag = 0x01020304;
constexpr uint32_t cCloudItemsTrailer = 0x04030201;
constexpr uint32_t cCloudItemWithFolderTag = 0x11223344;
constexpr uint32_t cCloudItemTag = 0x21324354; // "TC2!"
// Compact item records (written since; the records above are still read):
// the item's packed text block (binary checksum) and LEB128 numbers.
constexpr uint32_t cCloudItemCompactWithFolderTag = 0x11223345;
constexpr uint32_t cCloudItemCompactTag = 0x21334354; // "TC3!"
// A collection whose items stand column by column (the form of offline
// subtrees since; the record-by-record collection is still read): like
// fields of all items side by side, names and IDs as the change from the
// item before, numbers with their common divisor in the fewest bytes.
constexpr uint32_t cCloudItemsColumnsTag = 0x01020305;

class TOfflineDescriptor : public TObject {
public:
  // Registers itself with the storage of ARootItems (Number() is 0 when no
  // number was free: the descriptor is then unusable).
  explicit TOfflineDescriptor(TCustomCloudItems* ARootItems);
  // Detaches from its collection and unregisters (the drive's destruction
  // deletes descriptors directly).
  ~TOfflineDescriptor() override;
  TOfflineDescriptor(const TOfflineDescriptor&) = delete;
  TOfflineDescriptor& operator=(const TOfflineDescriptor&) = delete;

  void CompressData();
  void DecompressData();
  // Brings the subtree back: the enclosing descriptor first, then this one.
  void Restore();
  // Unregisters and drops the registry's hold; freed once no lookup holds it.
  void Free();
  void Pin() { FRefs.fetch_add(1, std::memory_order_relaxed); }
  void Unpin();
  uint32_t Number() const { return FNumber; }

  std::unique_ptr<TMemoryStream> FStream;
  void* FCompressedMemory = nullptr;
  uint32_t FCompressedSize = 0;
  uint32_t FUncompressedSize = 0;
  bool FStoredUncompressed = false;
  TCustomCloudItems* FRootItems = nullptr;
  UTF8String FRootItemIDUTF8;
  TOfflineDescriptor* FParentOfflineDescriptor = nullptr;
  TCustomCloudStorage* FCloudStorage = nullptr;
  // Items the descriptor holds (for the offline count when it is dropped).
  int32_t FItemCount = 0;

private:
  void Unregister();
  std::atomic<int32_t> FRefs{1};
  uint32_t FNumber = 0;
  bool FRegistered = false;
};

// Brings back the subtree of descriptor number No of Storage's ID index.
void RestoreOfflineDescriptor(TCustomCloudStorage* Storage, uint32_t No);
// Number of the descriptor this thread is reading back (0: none).
uint32_t CurrentlyRestoringDescriptor();
// Runs the memory-saving policy on the base folder's collection unless a
// worker is active.
void SaveMemory(TCustomCloudStorage* Storage, bool LogMemReport);
// True when no worker is active, at least 50,000 items (online and
// offline) lie below the base folder and at least 5,000 more of them may go
// offline (up to four fifths of all); CloudOffline.cpp.
bool WantToSaveMemory(TCustomCloudStorage* Storage);
// Frees every descriptor of the storage (its destruction).
void FreeOfflineDescriptors(TCustomCloudStorage* Storage);
