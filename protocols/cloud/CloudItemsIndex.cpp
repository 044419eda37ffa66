/*
 * Keeps two open-addressed hash tables of one-word slots, one for a folder's children and one for
 * the whole drive, and supplies the memory for the drive-wide one. The upper half of a key's hash
 * picks a home slot, and a probe walks on from there, wrapping round, until it meets an empty
 * slot. A table must therefore never fill up: adding checks the load first, and removal leaves a
 * tombstone. Rebuilding reads keys from the items again, so an entered item must stay alive with
 * its key unchanged. The drive-wide table locks itself; the folder table leaves that to its
 * caller.
 */
#include "CloudItemsIndex.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <new>

#include "CloudItems.h"
#include "QVWideStrings.h"

namespace {

// Slot words. An item pointer (8-aligned) is stored as it is.
constexpr uintptr_t kEmpty = 0;
// Marks a removed entry. Writing kEmpty instead would end probes early and hide entries placed
// further along the chain.
constexpr uintptr_t kTomb = 1;
constexpr uintptr_t kAliasTag = 2;
constexpr uintptr_t kOfflineTag = 4;
// The three low bits are free because pointers are 8-aligned. An empty slot and an item both show
// tag 0, so test for kEmpty before reading the tag.
constexpr uintptr_t kTagMask = 7;
constexpr unsigned kDescBits = 16;
// An offline word holds the tag in bits 0-2, the descriptor number in bits 3-18 and hash bits from
// 19 up. Number 5 gives low bits (5 << 3) | 4 = 44.
constexpr unsigned kHashShift = 3 + kDescBits; // 19: the word keeps hash >> 19
// Item and alias words keep 16 bits of the key's hash above the pointer
// (user-space addresses fit in 48 bits), so most probes settle without
// touching the item.
constexpr uintptr_t kPtrMask = 0x0000FFFFFFFFFFF8ULL;
// Takes hash bits 8-23, while HomeOf uses bits 32-63, so the tag still tells apart keys that share
// a home slot.
inline uintptr_t TagOf(uint64_t H) {
  return uintptr_t((H >> 8) & 0xFFFF) << 48;
}
inline TCustomCloudItem* ItemOf(uintptr_t W) {
  return reinterpret_cast<TCustomCloudItem*>(W & kPtrMask);
}

// An item and the text behind it span up to three cache lines, read one
// after the other (the text's address is in the first): ask for all at once.
inline void PrefetchItem(const TCustomCloudItem* It) {
  const char* p = reinterpret_cast<const char*>(It);
  __builtin_prefetch(p);
  __builtin_prefetch(p + 64);
  __builtin_prefetch(p + 128);
}

// Each step can be undone, so different inputs stay different. The spreading matters because the
// home slot and the tag use only parts of the hash.
inline uint64_t Mix(uint64_t H) {
  H ^= H >> 33;
  H *= 0xff51afd7ed558ccdULL;
  H ^= H >> 33;
  H *= 0xc4ceb9fe1a85ec53ULL;
  H ^= H >> 33;
  return H;
}

// Scales the upper 32 bits to 0..Cap-1 without a division, so Cap need not be a power of two: an
// upper half of 0x80000000 with Cap 14 gives slot 7.
inline size_t HomeOf(uint64_t H, size_t Cap) {
  return size_t((uint64_t(uint32_t(H >> 32)) * uint64_t(Cap)) >> 32);
}

} // namespace

namespace {
constexpr size_t kHugePage = size_t(2) << 20;
std::atomic<int64_t> gMappedTableBytes{0};
} // namespace

void* CloudTableAllocate(size_t Bytes) {
  if (Bytes < kHugePage) {
    // malloc(0) may return null, which the next line would take for lack of memory.
    void* p = std::malloc(Bytes ? Bytes : 1);
    if (!p) throw std::bad_alloc();
    return p;
  }
  const size_t len = (Bytes + kHugePage - 1) & ~(kHugePage - 1);
  // Mapped with a huge page of slack, then trimmed to an aligned range.
  void* m =
      mmap(nullptr, len + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) throw std::bad_alloc();
  const auto base = reinterpret_cast<uintptr_t>(m);
  // If the mapping starts 0.5 MiB past a 2 MiB boundary, 1.5 MiB is cut in front and 0.5 MiB
  // behind. If it is already aligned, the whole 2 MiB of slack goes from the end.
  const uintptr_t aligned = (base + kHugePage - 1) & ~uintptr_t(kHugePage - 1);
  if (aligned > base) munmap(m, aligned - base);
  const size_t after = (base + len + kHugePage) - (aligned + len);
  if (after) munmap(reinterpret_cast<void*>(aligned + len), after);
  // Without huge pages (refused or switched off) the table still works.
  (void)madvise(reinterpret_cast<void*>(aligned), len, MADV_HUGEPAGE);
  gMappedTableBytes.fetch_add(int64_t(len), std::memory_order_relaxed);
  return reinterpret_cast<void*>(aligned);
}

// Bytes must be the size given to CloudTableAllocate: it alone decides between free and munmap,
// and the mapped length is worked out from it again.
void CloudTableFree(void* P, size_t Bytes) {
  if (!P) return;
  if (Bytes < kHugePage) {
    std::free(P);
    return;
  }
  const size_t len = (Bytes + kHugePage - 1) & ~(kHugePage - 1);
  munmap(P, len);
  gMappedTableBytes.fetch_sub(int64_t(len), std::memory_order_relaxed);
}

int64_t CloudTableMappedBytes() {
  return gMappedTableBytes.load(std::memory_order_relaxed);
}

// std::hash promises equal results only within one run of the program, so these values must not be
// stored and read back later.
uint64_t CloudKeyHash(std::string_view Key) {
  return Mix(std::hash<std::string_view>{}(Key) + Key.size());
}

uint64_t CloudNameHash(std::string_view NameUTF8, bool CaseInsensitive) {
  bool ascii = true;
  for (unsigned char c : NameUTF8)
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  uint64_t h = 1469598103934665603ULL;
  auto step = [&h](uint32_t u) {
    h ^= u;
    h *= 1099511628211ULL;
  };
  // ASCII is unchanged by form C, so conversion is skipped. Both routes must hash alike, since a
  // non-ASCII name can normalize to ASCII: the Kelvin sign U+212A becomes K.
  if (ascii) {
    for (unsigned char c : NameUTF8)
      step(CaseInsensitive && c >= 'a' && c <= 'z' ? c - 32 : c);
    return Mix(h + NameUTF8.size());
  }
  const UnicodeString w = NormalizeUnicodeNFC(UTF8ToWide(AnsiString(NameUTF8)));
  for (char16_t c : w) {
    if (CaseInsensitive) {
      // Upper and lower case of a non-ASCII letter thus hash alike without a case table. Names
      // differing only in such letters collide, and the caller's comparison has to separate them.
      if (c >= 0x80)
        c = 0xFFFF;
      else if (c >= u'a' && c <= u'z')
        c = char16_t(c - 32);
    }
    step(c);
  }
  return Mix(h + w.size());
}

// ---------------------------------------------------------------------------
// TCloudLocalIndex

uint64_t TCloudLocalIndex::HashOf(std::string_view Key) const {
  switch (FKind) {
  case ikNameCaseInsensitive:
    return CloudNameHash(Key, true);
  case ikNameCaseSensitive:
    return CloudNameHash(Key, false);
  default:
    return CloudKeyHash(Key);
  }
}

uint64_t TCloudLocalIndex::KeyHashOf(const TCustomCloudItem* Item) const {
  return HashOf(FKind == ikID ? Item->IDView() : Item->NameView());
}

// Insert calls this before it touches the table, so a throw leaves the slots and counters as they
// were.
uintptr_t TCloudLocalIndex::SlotWord(const TCustomCloudItem* Item, uint64_t H) {
  const auto p = reinterpret_cast<uintptr_t>(Item);
  // An address beyond 48 bits (never handed out by this platform's heap)
  // would lose bits under the tag.
  if ((p & ~kPtrMask) != 0) throw Exception("Cloud item address does not fit an index slot");
  return p | TagOf(H);
}

TCustomCloudItem* TCloudLocalIndex::SlotItem(uintptr_t W) {
  return ItemOf(W);
}

void TCloudLocalIndex::PrefetchHome(const uintptr_t* Slots, size_t Cap, uint64_t H) {
  if (Slots && Cap) __builtin_prefetch(Slots + HomeOf(H, Cap));
}

// Swapping with an empty vector releases the memory, which clear() would keep. The next Add lays
// out a new table.
void TCloudLocalIndex::Clear() {
  std::vector<uintptr_t>().swap(FSlots);
  FCount = FUsed = 0;
}

// Leaves room under the limit that Grow checks: N = 100 gives 124 slots, and Grow accepts up to
// 111 used ones.
void TCloudLocalIndex::Reserve(int32_t N) {
  const size_t want = size_t(N) + size_t(N) / 5 + 4;
  if (FSlots.size() >= want) return;
  std::vector<uintptr_t> old;
  old.swap(FSlots);
  FSlots.assign(want, kEmpty);
  FCount = FUsed = 0;
  for (uintptr_t w : old)
    if (w != kEmpty && w != kTomb) Insert(ItemOf(w), KeyHashOf(ItemOf(w)));
}

// Rebuilds once the next entry would take used slots above nine tenths. Tombstones count as used
// because they lengthen probes just as entries do.
void TCloudLocalIndex::Grow() {
  if (size_t(FUsed + 1) * 10 <= FSlots.size() * 9) return;
  // Sized from live entries only, so a table full of tombstones may shrink. From empty, n = 8
  // gives 14 slots; the 13th entry then makes n = 18 and 28 slots.
  const int32_t n = std::max<int32_t>(FCount * 3 / 2, 8);
  std::vector<uintptr_t> old;
  old.swap(FSlots);
  FSlots.assign(size_t(n) + size_t(n) / 3 + 4, kEmpty);
  FCount = FUsed = 0;
  for (uintptr_t w : old)
    if (w != kEmpty && w != kTomb) Insert(ItemOf(w), KeyHashOf(ItemOf(w)));
}

// Expects a free slot to exist and does no duplicate check. It must not call Grow, which itself
// refills the table through here.
void TCloudLocalIndex::Insert(TCustomCloudItem* Item, uint64_t H) {
  const uintptr_t word = SlotWord(Item, H);
  const size_t cap = FSlots.size();
  size_t i = HomeOf(H, cap);
  while (FSlots[i] != kEmpty && FSlots[i] != kTomb)
    i = (i + 1 == cap) ? 0 : i + 1;
  // A reused tombstone is already counted in FUsed.
  if (FSlots[i] == kEmpty) ++FUsed;
  FSlots[i] = word;
  ++FCount;
}

bool TCloudLocalIndex::Add(
    TCustomCloudItem* Item, bool AcceptDuplicates,
    const std::function<bool(const TCustomCloudItem*, const TCustomCloudItem*)>& Same) {
  // Has to come before the probe, since it may change the capacity and with it every home slot. It
  // also guarantees the empty slot that ends the loop.
  Grow();
  const uint64_t h = KeyHashOf(Item);
  if (!AcceptDuplicates) {
    const uintptr_t tag = TagOf(h);
    const size_t cap = FSlots.size();
    for (size_t i = HomeOf(h, cap); FSlots[i] != kEmpty; i = (i + 1 == cap) ? 0 : i + 1) {
      const uintptr_t w = FSlots[i];
      if (w == kTomb) continue;
      TCustomCloudItem* e = ItemOf(w);
      if (e == Item) return false;
      // Equal keys hash alike: an entry of other hash bits is another key.
      if ((w & ~kPtrMask) == tag && Same(e, Item)) return false;
    }
  }
  Insert(Item, h);
  return true;
}

// The probe starts from the item's present key, so an item must be removed before it is renamed or
// given another ID.
bool TCloudLocalIndex::Remove(TCustomCloudItem* Item) {
  if (FSlots.empty()) return false;
  const size_t cap = FSlots.size();
  for (size_t i = HomeOf(KeyHashOf(Item), cap); FSlots[i] != kEmpty; i = (i + 1 == cap) ? 0 : i + 1)
    if (FSlots[i] != kTomb && ItemOf(FSlots[i]) == Item) {
      // FUsed stays as it is: the slot still lengthens probes until it is reused or the table is
      // rebuilt.
      FSlots[i] = kTomb;
      --FCount;
      return true;
    }
  return false;
}

TCustomCloudItem*
TCloudLocalIndex::Find(std::string_view Key,
                       const std::function<bool(const TCustomCloudItem*)>& Match) const {
  if (FSlots.empty()) return nullptr;
  return FindHashed(HashOf(Key), Match);
}

// Equal tags do not prove equal keys, so Match must compare the real key. It runs in the middle of
// the probe and must not change the index.
TCustomCloudItem*
TCloudLocalIndex::FindHashed(uint64_t h,
                             const std::function<bool(const TCustomCloudItem*)>& Match) const {
  if (FSlots.empty()) return nullptr;
  const uintptr_t tag = TagOf(h);
  const size_t cap = FSlots.size();
  for (size_t i = HomeOf(h, cap); FSlots[i] != kEmpty; i = (i + 1 == cap) ? 0 : i + 1) {
    const uintptr_t w = FSlots[i];
    if (w != kTomb && (w & ~kPtrMask) == tag) {
      PrefetchItem(ItemOf(w));
      if (Match(ItemOf(w))) return ItemOf(w);
    }
  }
  return nullptr;
}

// Order follows the slots and changes with a rebuild. Fn must not call Add, Reserve or Clear,
// which replace the vector being walked.
void TCloudLocalIndex::ForEach(const std::function<void(TCustomCloudItem*)>& Fn) const {
  for (uintptr_t w : FSlots)
    if (w != kEmpty && w != kTomb) Fn(ItemOf(w));
}

// ---------------------------------------------------------------------------
// TCloudIDIndex

struct TCloudIDIndex::TAlias {
  // An alias serves a key that differs from the item's own ID, so the text has to be kept here.
  // The table owns the alias but not the item.
  AnsiString Key;
  TCustomCloudItem* Item;
};

TCloudIDIndex::TCloudIDIndex() : FDescriptors(1, nullptr) {}

TCloudIDIndex::~TCloudIDIndex() {
  for (uintptr_t w : FSlots)
    if ((w & kTagMask) == kAliasTag) delete reinterpret_cast<TAlias*>(w & kPtrMask);
}

size_t TCloudIDIndex::Home(uint64_t H) const {
  return HomeOf(H, FSlots.size());
}

uint64_t TCloudIDIndex::EntryHash(uintptr_t W) const {
  switch (W & kTagMask) {
  case 0:
    return CloudKeyHash(ItemOf(W)->IDView());
  case kAliasTag:
    return CloudKeyHash(reinterpret_cast<TAlias*>(W & kPtrMask)->Key);
  default:
    // The low 19 bits are lost, but the home slot depends only on the upper 32, so a rebuild still
    // places the word correctly.
    return uint64_t(W >> kHashShift) << kHashShift;
  }
}

bool TCloudIDIndex::KeyMatches(uintptr_t W, std::string_view Key) const {
  return KeyMatchesH(W, Key, CloudKeyHash(Key));
}

// H must be CloudKeyHash(Key). The tag is compared first, so the item or alias is read only when
// 16 hash bits agree.
bool TCloudIDIndex::KeyMatchesH(uintptr_t W, std::string_view Key, uint64_t H) const {
  switch (W & kTagMask) {
  case 0:
    if ((W & ~kPtrMask) != TagOf(H)) return false;
    PrefetchItem(ItemOf(W));
    return ItemOf(W)->IDView() == Key;
  case kAliasTag:
    return (W & ~kPtrMask & ~kTagMask) == TagOf(H) &&
           std::string_view(reinterpret_cast<TAlias*>(W & kPtrMask)->Key) == Key;
  default:
    // An offline word holds no key text, so it can never confirm a match; callers compare its hash
    // bits themselves.
    return false;
  }
}

// Moves words as they are, so aliases change tables without being copied or freed. NewCap must
// exceed the number of live entries.
void TCloudIDIndex::Rebuild(size_t NewCap) {
  decltype(FSlots) old;
  old.swap(FSlots);
  FSlots.assign(NewCap, kEmpty);
  // The two hints are stored separately, and Prefetch may see one old and one new. That only makes
  // it load a useless address.
  FSlotsHint.store(FSlots.data(), std::memory_order_relaxed);
  FCapHint.store(FSlots.size(), std::memory_order_relaxed);
  FUsed = 0;
  FCount = 0;
  for (uintptr_t w : old)
    if (w != kEmpty && w != kTomb) InsertWord(w, EntryHash(w));
}

void TCloudIDIndex::MaybeGrow() {
  // Probes compare hash bits first, so a fuller table stays quick.
  if (!FSlots.empty() && size_t(FUsed + 1) * 20 <= FSlots.size() * 17) return;
  const size_t live = size_t(FCount) + 1;
  // The first table has 16 slots and takes 13 used ones; the next insertion, with 14 live, asks
  // for 14 + 8 = 22.
  size_t cap = std::max<size_t>(16, live + live * 3 / 5);
  // A mapped table fills whole huge pages: the nearest count of them that
  // keeps the table at most four fifths full.
  const size_t page = kCloudTableSlotsPerHugePage;
  if (cap >= page) {
    const size_t least = live + live / 4;
    // With 262144 slots per page, 200000 live entries round to one page (76% full). For 220000,
    // least is 275000, so two pages are taken although rounding alone gives one.
    cap = std::max((cap + page / 2) / page, (least + page - 1) / page) * page;
  }
  Rebuild(cap);
}

void TCloudIDIndex::InsertWord(uintptr_t W, uint64_t H) {
  const size_t cap = FSlots.size();
  size_t i = Home(H);
  while (FSlots[i] != kEmpty && FSlots[i] != kTomb)
    i = (i + 1 == cap) ? 0 : i + 1;
  if (FSlots[i] == kEmpty) ++FUsed;
  FSlots[i] = W;
  ++FCount;
}

// Frees an alias with its slot, so the old word must not be followed afterwards. An item's
// ciiInIDIndex flag is left to the caller.
void TCloudIDIndex::EraseSlot(size_t I) {
  if ((FSlots[I] & kTagMask) == kAliasTag) delete reinterpret_cast<TAlias*>(FSlots[I] & kPtrMask);
  FSlots[I] = kTomb;
  --FCount;
}

void TCloudIDIndex::PutItem(std::string_view Key, TCustomCloudItem* Item, uint32_t Restoring) {
  TCriticalSectionLock L(FCS);
  MaybeGrow();
  const uint64_t h = CloudKeyHash(Key);
  const uintptr_t off = (uintptr_t(h >> kHashShift) << kHashShift);
  const size_t cap = FSlots.size();
  bool restoredTaken = Restoring == 0;
  // The walk goes to the end of the chain even after a match, because the old item entry and the
  // offline word being taken over can lie in either order.
  for (size_t i = Home(h); FSlots[i] != kEmpty; i = (i + 1 == cap) ? 0 : i + 1) {
    const uintptr_t w = FSlots[i];
    if (w == kTomb) continue;
    if (KeyMatchesH(w, Key, h)) {
      // The entry may belong to a different item with the same ID. Its flag must go too, or it
      // would still claim to be indexed.
      if ((w & kTagMask) == 0) ItemOf(w)->FInternal &= ~ciiInIDIndex;
      EraseSlot(i);
    } else if (!restoredTaken && (w & kTagMask) == kOfflineTag &&
               ((w >> 3) & 0xFFFF) == Restoring &&
               (w & ~uintptr_t((1u << kHashShift) - 1)) == off) {
      EraseSlot(i);
      restoredTaken = true;
    }
  }
  uintptr_t word;
  // An item under its own ID needs no stored key, as the text can be read from it. The flag
  // records only this kind of entry, not aliases.
  if (Item->IDView() == Key) {
    word = reinterpret_cast<uintptr_t>(Item) | TagOf(h);
    Item->FInternal |= ciiInIDIndex;
  } else {
    word = reinterpret_cast<uintptr_t>(new TAlias{AnsiString(Key), Item}) | kAliasTag | TagOf(h);
  }
  InsertWord(word, h);
}

// Other offline words for the key stay, so several descriptors can be candidates. DescNo must be 1
// to 65535: 0 means none to Find, and a larger number would run into the hash bits.
void TCloudIDIndex::PutOffline(std::string_view Key, uint32_t DescNo) {
  TCriticalSectionLock L(FCS);
  MaybeGrow();
  const uint64_t h = CloudKeyHash(Key);
  const size_t cap = FSlots.size();
  for (size_t i = Home(h); FSlots[i] != kEmpty; i = (i + 1 == cap) ? 0 : i + 1) {
    const uintptr_t w = FSlots[i];
    if (w != kTomb && KeyMatchesH(w, Key, h)) {
      if ((w & kTagMask) == 0) ItemOf(w)->FInternal &= ~ciiInIDIndex;
      EraseSlot(i);
    }
  }
  InsertWord((uintptr_t(h >> kHashShift) << kHashShift) | (uintptr_t(DescNo) << 3) | kOfflineTag,
             h);
}

uint64_t TCloudIDIndex::Prefetch(std::string_view Key) const {
  const uint64_t h = CloudKeyHash(Key);
  TCloudLocalIndex::PrefetchHome(FSlotsHint.load(std::memory_order_relaxed),
                                 FCapHint.load(std::memory_order_relaxed), h);
  return h;
}

TCustomCloudItem* TCloudIDIndex::Find(std::string_view Key, uint32_t& CandidateDesc,
                                      const std::vector<uint32_t>* Skip) const {
  return FindHashed(Key, CloudKeyHash(Key), CandidateDesc, Skip);
}

TCustomCloudItem* TCloudIDIndex::FindHashed(std::string_view Key, uint64_t h,
                                            uint32_t& CandidateDesc,
                                            const std::vector<uint32_t>* Skip) const {
  TCriticalSectionLock L(FCS);
  CandidateDesc = 0;
  if (FSlots.empty()) return nullptr;
  const uintptr_t off = (uintptr_t(h >> kHashShift) << kHashShift);
  const size_t cap = FSlots.size();
  for (size_t i = Home(h); FSlots[i] != kEmpty; i = (i + 1 == cap) ? 0 : i + 1) {
    const uintptr_t w = FSlots[i];
    if (w == kTomb) continue;
    if ((w & kTagMask) == kOfflineTag) {
      const uint32_t no = uint32_t((w >> 3) & 0xFFFF);
      // Keeps the first candidate not in Skip but goes on probing, since a real item entry further
      // along takes precedence.
      if (CandidateDesc == 0 && (w & ~uintptr_t((1u << kHashShift) - 1)) == off &&
          !(Skip && std::find(Skip->begin(), Skip->end(), no) != Skip->end()))
        CandidateDesc = no;
      continue;
    }
    if (KeyMatchesH(w, Key, h)) {
      // The item settles the lookup, so a candidate noted earlier in the chain is withdrawn.
      CandidateDesc = 0;
      return (w & kTagMask) == 0 ? ItemOf(w) : reinterpret_cast<TAlias*>(w & kPtrMask)->Item;
    }
  }
  return nullptr;
}

// Takes out either kind of item entry, direct or alias. One match is enough, because PutItem
// clears earlier ones for the key; offline words are not touched.
bool TCloudIDIndex::RemoveItemKey(std::string_view Key) {
  TCriticalSectionLock L(FCS);
  if (FSlots.empty()) return false;
  const size_t cap = FSlots.size();
  const uint64_t h = CloudKeyHash(Key);
  for (size_t i = Home(h); FSlots[i] != kEmpty; i = (i + 1 == cap) ? 0 : i + 1) {
    const uintptr_t w = FSlots[i];
    if (w != kTomb && KeyMatchesH(w, Key, h)) {
      if ((w & kTagMask) == 0) ItemOf(w)->FInternal &= ~ciiInIDIndex;
      EraseSlot(i);
      return true;
    }
  }
  return false;
}

void TCloudIDIndex::RemoveItemEntry(TCustomCloudItem* Item) {
  TCriticalSectionLock L(FCS);
  // The flag spares a probe for items that were never entered under their own ID. Aliases to the
  // item remain until removed by their keys.
  if (FSlots.empty() || !(Item->FInternal & ciiInIDIndex)) return;
  const size_t cap = FSlots.size();
  for (size_t i = Home(CloudKeyHash(Item->IDView())); FSlots[i] != kEmpty;
       i = (i + 1 == cap) ? 0 : i + 1)
    if ((FSlots[i] & kTagMask) == 0 && ItemOf(FSlots[i]) == Item) {
      EraseSlot(i);
      break;
    }
  Item->FInternal &= ~ciiInIDIndex;
}

// Stops after one entry. Two IDs that share 45 hash bits under one descriptor have identical
// words, so whichever is erased, the one left serves the other ID.
bool TCloudIDIndex::RemoveOfflineKey(std::string_view Key, uint32_t DescNo) {
  TCriticalSectionLock L(FCS);
  if (FSlots.empty()) return false;
  const uint64_t h = CloudKeyHash(Key);
  const uintptr_t off = (uintptr_t(h >> kHashShift) << kHashShift);
  const size_t cap = FSlots.size();
  for (size_t i = Home(h); FSlots[i] != kEmpty; i = (i + 1 == cap) ? 0 : i + 1) {
    const uintptr_t w = FSlots[i];
    if ((w & kTagMask) == kOfflineTag && ((w >> 3) & 0xFFFF) == DescNo &&
        (w & ~uintptr_t((1u << kHashShift) - 1)) == off) {
      EraseSlot(i);
      return true;
    }
  }
  return false;
}

// Returns 0 when all numbers are taken. Freed numbers are reused first, the latest one soonest.
uint32_t TCloudIDIndex::RegisterDescriptor(TOfflineDescriptor* D) {
  TCriticalSectionLock L(FCS);
  if (!FFreeNumbers.empty()) {
    const uint32_t no = FFreeNumbers.back();
    FFreeNumbers.pop_back();
    FDescriptors[no] = D;
    return no;
  }
  if (FDescriptors.size() > 0xFFFF) return 0;
  FDescriptors.push_back(D);
  return uint32_t(FDescriptors.size() - 1);
}

// Does not look for offline words still carrying No. They should be gone first, as the number may
// next be given to another descriptor.
void TCloudIDIndex::UnregisterDescriptor(uint32_t No) {
  TCriticalSectionLock L(FCS);
  if (No == 0 || No >= FDescriptors.size() || !FDescriptors[No]) return;
  FDescriptors[No] = nullptr;
  FFreeNumbers.push_back(No);
}

TOfflineDescriptor* TCloudIDIndex::Descriptor(uint32_t No) const {
  TCriticalSectionLock L(FCS);
  return No < FDescriptors.size() ? FDescriptors[No] : nullptr;
}

// Visits every slot under the lock, so the cost grows with the table. Mapped slots are included,
// so adding CloudTableMappedBytes would count them twice.
int64_t TCloudIDIndex::MemSize() const {
  TCriticalSectionLock L(FCS);
  int64_t n = int64_t(sizeof(*this)) + int64_t(FSlots.capacity()) * 8 +
              int64_t(FDescriptors.capacity()) * 8;
  for (uintptr_t w : FSlots)
    if ((w & kTagMask) == kAliasTag)
      n += int64_t(sizeof(TAlias)) +
           int64_t(reinterpret_cast<TAlias*>(w & kPtrMask)->Key.capacity());
  return n;
}
