// Hash indexes of the cloud item tree. Both kinds are open-addressed tables
// of one word per slot whose keys are read from the items themselves, so an
// index entry costs a pointer and no copy of a name or ID.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "SyncObjs.h"
#include "SysUtils.h"

class TCustomCloudItem;
class TOfflineDescriptor;

// Memory of large slot tables: a table of 2 MiB or more is mapped on its
// own, 2 MiB-aligned, and asked for huge pages (a table of a million IDs
// otherwise spans thousands of pages, and each lookup would wait for a page
// walk as well as for its slot). Smaller tables come from the heap.
void* CloudTableAllocate(size_t Bytes);
void CloudTableFree(void* P, size_t Bytes);
// Bytes of tables mapped that way now (they are not on the heap).
int64_t CloudTableMappedBytes();
// Slots per 2 MiB: large tables are laid out in whole huge pages.
constexpr size_t kCloudTableSlotsPerHugePage = (size_t(2) << 20) / sizeof(uintptr_t);

template <class T> struct TCloudTableAllocator {
  using value_type = T;
  TCloudTableAllocator() = default;
  template <class U> TCloudTableAllocator(const TCloudTableAllocator<U>&) {}
  T* allocate(size_t N) { return static_cast<T*>(CloudTableAllocate(N * sizeof(T))); }
  void deallocate(T* P, size_t N) { CloudTableFree(P, N * sizeof(T)); }
  template <class U> bool operator==(const TCloudTableAllocator<U>&) const { return true; }
};

// 64-bit hash of a key's bytes.
uint64_t CloudKeyHash(std::string_view Key);

// The key a name index hashes: the name in Unicode form C, ASCII letters
// upper-cased and every other unit folded to one value when CaseInsensitive
// (so names equal under the case-insensitive name order hash alike).
uint64_t CloudNameHash(std::string_view NameUTF8, bool CaseInsensitive);

// The children of one folder by name or by ID.
class TCloudLocalIndex {
public:
  enum TKind : uint8_t { ikNameCaseInsensitive, ikNameCaseSensitive, ikID };
  explicit TCloudLocalIndex(TKind Kind) : FKind(Kind) {}

  TKind Kind() const { return FKind; }
  int32_t Count() const { return FCount; }
  void Clear();
  // Pre-sizes for N entries.
  void Reserve(int32_t N);
  // Enters Item under its current name (ID). With AcceptDuplicates false an
  // item whose key matches (Same) an entry is not entered: false.
  bool Add(TCustomCloudItem* Item, bool AcceptDuplicates,
           const std::function<bool(const TCustomCloudItem*, const TCustomCloudItem*)>& Same);
  // Removes Item's entry, found by its current key; false when absent.
  bool Remove(TCustomCloudItem* Item);
  // The first entry whose key hashes as Key and that Match accepts.
  TCustomCloudItem* Find(std::string_view Key,
                         const std::function<bool(const TCustomCloudItem*)>& Match) const;
  // The same with the key's hash (KeyHash) already taken.
  TCustomCloudItem* FindHashed(uint64_t H,
                               const std::function<bool(const TCustomCloudItem*)>& Match) const;
  // Calls Fn for every entry.
  void ForEach(const std::function<void(TCustomCloudItem*)>& Fn) const;
  int64_t MemSize() const { return int64_t(sizeof(*this)) + int64_t(FSlots.capacity()) * 8; }
  // The slot words: an item pointer with 16 bits of its key's hash above it,
  // so that a probe of another key settles without touching its item.
  static uintptr_t SlotWord(const TCustomCloudItem* Item, uint64_t H);
  static TCustomCloudItem* SlotItem(uintptr_t W);
  // The lock of the index; taken after its collection's.
  TCriticalSection& CS() { return FCS; }
  // The slot table as laid out now, for a prefetch hint kept by the owner.
  const uintptr_t* SlotData() const { return FSlots.data(); }
  size_t SlotCount() const { return FSlots.size(); }
  uint64_t KeyHash(std::string_view Key) const { return HashOf(Key); }
  // Starts loading the home slot of hash H of a table at Slots of Cap
  // slots: never read, so a stale table costs nothing but the load.
  static void PrefetchHome(const uintptr_t* Slots, size_t Cap, uint64_t H);

private:
  uint64_t KeyHashOf(const TCustomCloudItem* Item) const;
  uint64_t HashOf(std::string_view Key) const;
  void Grow();
  void Insert(TCustomCloudItem* Item, uint64_t H);

  TKind FKind;
  int32_t FCount = 0;
  int32_t FUsed = 0; // entries plus tombstones
  std::vector<uintptr_t> FSlots;
  TCriticalSection FCS;
};

// The drive-wide index: ID to item, or to the descriptor of the offline
// subtree holding the item. An offline ID is one word: the descriptor's
// number and 45 bits of the ID's hash; a hit on it is a candidate that the
// caller settles by bringing the subtree back.
class TCloudIDIndex {
public:
  TCloudIDIndex();
  ~TCloudIDIndex();
  TCloudIDIndex(const TCloudIDIndex&) = delete;
  TCloudIDIndex& operator=(const TCloudIDIndex&) = delete;

  TCriticalSection& CS() { return FCS; }
  // Entries (items, other keys and offline IDs).
  int32_t Count() const { return FCount; }

  // Key -> Item, replacing an item entry of the same key. Restoring: the
  // number of the descriptor being read back, whose entry for the key the
  // item takes over (0: none).
  void PutItem(std::string_view Key, TCustomCloudItem* Item, uint32_t Restoring = 0);
  // Key -> the descriptor numbered DescNo (an item entry of Key goes).
  void PutOffline(std::string_view Key, uint32_t DescNo);
  // The item of Key, else the number of a descriptor that may hold it (0:
  // none). Offline candidates already tried (in Skip) are passed over.
  TCustomCloudItem* Find(std::string_view Key, uint32_t& CandidateDesc,
                         const std::vector<uint32_t>* Skip = nullptr) const;
  // The same with Key's hash (as Prefetch returns it) already taken.
  TCustomCloudItem* FindHashed(std::string_view Key, uint64_t H, uint32_t& CandidateDesc,
                               const std::vector<uint32_t>* Skip = nullptr) const;
  // Starts loading Key's home slot into the cache without the lock (a
  // hint: the lookup that follows reads it under the lock); Key's hash.
  uint64_t Prefetch(std::string_view Key) const;
  // Removes the item entry of Key; true when there was one.
  bool RemoveItemKey(std::string_view Key);
  // Removes Item's entry under its own ID when it has one.
  void RemoveItemEntry(TCustomCloudItem* Item);
  // Removes every offline entry of DescNo that matches Key's hash (all when
  // Key is empty is not offered: offline entries go one ID at a time).
  bool RemoveOfflineKey(std::string_view Key, uint32_t DescNo);

  // Descriptor numbers (1..65535).
  uint32_t RegisterDescriptor(TOfflineDescriptor* D);
  void UnregisterDescriptor(uint32_t No);
  TOfflineDescriptor* Descriptor(uint32_t No) const;

  int64_t MemSize() const;

private:
  struct TAlias;
  uint64_t EntryHash(uintptr_t W) const;
  bool KeyMatches(uintptr_t W, std::string_view Key) const;
  bool KeyMatchesH(uintptr_t W, std::string_view Key, uint64_t H) const;
  size_t Home(uint64_t H) const;
  void MaybeGrow();
  void Rebuild(size_t NewCap);
  void InsertWord(uintptr_t W, uint64_t H);
  void EraseSlot(size_t I);

  std::vector<uintptr_t, TCloudTableAllocator<uintptr_t>> FSlots;
  int32_t FCount = 0;
  int32_t FUsed = 0;
  // The table's address and size as last laid out, for Prefetch.
  std::atomic<const uintptr_t*> FSlotsHint{nullptr};
  std::atomic<size_t> FCapHint{0};
  std::vector<TOfflineDescriptor*> FDescriptors; // by number; [0] unused
  std::vector<uint32_t> FFreeNumbers;
  mutable TCriticalSection FCS;
};
