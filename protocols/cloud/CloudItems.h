// The in-memory tree of a cloud drive: items (files and folders) and the
// collections of a folder's children, with their name and ID indexes, the
// drive-wide ID index, paths of items and the lookup of an item by ID.
//
// Memory: a drive may hold millions of items, so an item keeps its name, ID
// and checksum in one packed block, the indexes are open-addressed tables
// of pointers whose keys are read from the items themselves, and an ID of a
// subtree taken offline costs one table word.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "Basics.h"
#include "CloudBase.h"
#include "CloudItemsIndex.h"
#include "SysUtils.h"

class TCustomCloudStorage;
class TCustomCloudItems;
class TOfflineDescriptor;
class TStream;
class TStringList;

// Flag bits of an item (Flags).
constexpr uint32_t cifTimeNotTrustworthy = 0x1;
constexpr uint32_t cifWrittenToDB = 0x2;
constexpr uint32_t cifSizeApproximate = 0x4;
constexpr uint32_t cifOnlineOnlyPackage = 0x8;
constexpr uint32_t cifNativeDocument = 0x10;
constexpr uint32_t cifTypeFile = 0x20;
constexpr uint32_t cifTypeFolder = 0x40;
constexpr uint32_t cifTempNameAfterConflict = 0x80;
constexpr uint32_t cifFileInfoRefreshed = 0x100;
// The drive lists the file but cannot vouch for it (ifNameUnvouched).
constexpr uint32_t cifUnvouched = 0x200;

class TCustomCloudItem : public TObject {
public:
  // Joins Collection (nullptr: a detached item) under its lock.
  explicit TCustomCloudItem(TCustomCloudItems* Collection);
  ~TCustomCloudItem() override;
  TCustomCloudItem(const TCustomCloudItem&) = delete;
  TCustomCloudItem& operator=(const TCustomCloudItem&) = delete;

  // Copies everything but the collection it belongs to. The child
  // collection moves to this item (it is owned once).
  virtual void Assign(TCustomCloudItem& Source);
  virtual UnicodeString GetFileID() const;
  virtual void SetFileID(const UnicodeString& Value);
  // Gives the item its child collection, made by ACloudStorage.
  virtual void AllocateFolder(TCustomCloudStorage* ACloudStorage);
  virtual UnicodeString GetServerSpecificData() const { return UnicodeString(); }
  virtual void SetServerSpecificData(const UnicodeString& Value) { (void)Value; }
  // The service's mark of the version the listing saw, for drives whose
  // items carry no checksum to tell versions by; empty when none is known.
  virtual AnsiString ListedVersion() const { return AnsiString(); }
  // The hash of the file's bytes its listing gave, of the kind the drive's
  // ListedHashOf makes; empty when none is known.
  virtual AnsiString ListedHash() const { return md5Checksum(); }

  UnicodeString GetFileName() const;
  UnicodeString FileName() const { return GetFileName(); }
  void SetFileName(const UnicodeString& Value);
  UTF8String FileNameUTF8() const;
  // Renames with the UTF-8 bytes as given (names are bytes).
  void SetFileNameUTF8(std::string_view Value);
  UTF8String GetFileIDUTF8() const;
  UTF8String FileIDUTF8() const { return GetFileIDUTF8(); }
  void SetFileIDUTF8(std::string_view Value);
  AnsiString md5Checksum() const;
  void Setmd5Checksum(std::string_view Value);

  TCloudItemType GetItemType() const;
  TCloudItemType ItemType() const { return GetItemType(); }
  void SetItemType(TCloudItemType Value);
  bool GetIsNativeDocument() const { return (FFlags & cifNativeDocument) != 0; }
  void SetIsNativeDocument(bool Value);

  int64_t Size() const { return FSize; }
  void SetSize(int64_t V) { FSize = V; }
  TDateTime ModifiedDate() const { return FModifiedDate; }
  void SetModifiedDate(TDateTime V) { FModifiedDate = V; }
  TDateTime CreationDate() const { return FCreationDate; }
  void SetCreationDate(TDateTime V) { FCreationDate = V; }
  uint32_t Flags() const { return FFlags; }
  void SetFlags(uint32_t V) { FFlags = V; }

  TCustomCloudItems* Folder() const { return FFolder; }
  TCustomCloudItems* CustomFolder() const { return FFolder; }
  // Replaces the child collection (the old one is freed); the new one's
  // folder item becomes this item.
  void SetFolder(TCustomCloudItems* Value);
  // Hands the child collection over without freeing it.
  TCustomCloudItems* ExtractFolder();
  TStringList* AdditionalIDs() const { return FAdditionalIDs; }
  void MakeAdditionalIDs();

  TCustomCloudItems* Collection() const { return FCollection; }
  TCustomCloudStorage* Owner() const;
  TCustomCloudItems* ParentItems() const { return FCollection; }
  TCustomCloudItem* ParentFolder() const;

  void EnterParentCS() const;
  void LeaveParentCS() const;

  // Path from RelativeTo (an ancestor, or nullptr: the root); the ancestor
  // itself gives an empty text.
  UnicodeString PathWithinTree(const TCustomCloudItem* RelativeTo, bool& IsRelativeToThis) const;
  UnicodeString FullPathWithBaseFolder() const;
  UnicodeString FullPathWithBaseFolderNoSlash() const;
  UnicodeString FullPathRelativeToBaseFolder() const;
  UnicodeString FullPathRelativeToBaseFolderNoSlash() const;
  int64_t CalcMemUsed(bool WithIndices) const;

  // The item record of the item stream (CloudItemStream.cpp).
  bool WriteToStream(TStream* Stream);
  bool ReadFromStream(TStream* Stream);

  // Views into the packed strings; valid until the item's name, ID or
  // checksum changes. Callers hold the parent's lock or own the tree.
  std::string_view NameView() const;
  std::string_view IDView() const;

  // Compact item records: the packed name, ID and checksum as one block
  // (empty: all three empty); SetPackedText refuses a malformed block.
  std::string_view PackedText() const;
  bool SetPackedText(std::string_view Block);

private:
  friend class TCustomCloudItems;
  friend class TCloudIDIndex;
  friend class TOfflineDescriptor;
  void ReplaceText(std::string_view Name, std::string_view ID, std::string_view Md5);
  // Puts N packed bytes (0: none) behind the object when they fit there,
  // else into a block of their own. P may point into the current text.
  void StoreText(const uint8_t* P, size_t N);
  bool TextInTail() const;

  TCustomCloudItems* FCollection = nullptr;
  TCustomCloudItems* FFolder = nullptr;
  // Packed name, ID and checksum (CloudItems.cpp); nullptr: all empty.
  uint8_t* FText = nullptr;
  TStringList* FAdditionalIDs = nullptr;
  int64_t FSize = 0;
  TDateTime FModifiedDate = 0;
  TDateTime FCreationDate = 0;
  uint32_t FFlags = 0;
  // Bookkeeping of this implementation, not of the item's data (its bits
  // change under different locks).
  std::atomic<uint8_t> FInternal{0};
  // Room behind the object in its own allocation for the packed text (made
  // by operator new; 0 for an item made otherwise): a lookup that compares
  // a name or ID reads the item and its text together.
  uint8_t FTailCap = 0;
  uint16_t FTailOff = 0;

public:
  // The item's allocation keeps room for its text (sized like the text
  // this thread stored last).
  static void* operator new(size_t Size);
  static void operator delete(void* P);
};

// Internal bits (FInternal).
constexpr uint8_t ciiInIDIndex = 0x1; // the drive's ID index holds the item under its own ID
constexpr uint8_t ciiDeleting = 0x2;  // removal bookkeeping already ran
// Some collection has (or had) the item as its folder: its renames change
// the paths below it.
constexpr uint8_t ciiNamesAFolder = 0x4;

// The head of an item's packed text block (and of its record form): the
// kind byte, then LEB128 lengths of the name and the ID, and of the
// checksum for kind 3 (kinds 1 and 2 hold a 16-byte one). P moves past the
// head; false when the head is cut short, too long or of no known kind.
struct TPackedTextHead {
  uint8_t Kind = 0;
  size_t NameLen = 0, IDLen = 0, Md5Len = 0;
};
bool ReadPackedTextHead(const uint8_t*& P, const uint8_t* End, TPackedTextHead& Head);

// A name that may be one component of a path: not "." or "..", without
// "/" or NUL (empty only where EmptyIsOK). A backslash is a byte of a name.
bool IsSafeCloudItemName(std::string_view Name, bool EmptyIsOK);
// Name equality under the storage's case rule, on the UTF-8 bytes; a name
// that is not valid UTF-8 equals only itself.
bool CloudNamesEqual(const TCustomCloudStorage* S, std::string_view A, std::string_view B);

// Clears the main drive's last ChDir/MkDir folder when it is Item (any
// item: nullptr), under the cache's lock.
void ForgetLastChDirFolder(TCustomCloudStorage* Main, const TCustomCloudItem* Item);

// Frees Item under its collection's lock and clears the reference.
void FreeCloudItemLocked(TCustomCloudItem*& Item);

class TCustomCloudItems : public TObject {
public:
  TCustomCloudItems(TCustomCloudStorage* AOwner, TCustomCloudItem* AFolder);
  ~TCustomCloudItems() override;
  TCustomCloudItems(const TCustomCloudItems&) = delete;
  TCustomCloudItems& operator=(const TCustomCloudItems&) = delete;

  // The item class Add instantiates: a detached item of this collection's
  // kind (drivers with their own items override it).
  virtual TCustomCloudItem* GetItemClass();

  TCustomCloudItem* Add();
  TCustomCloudItem* AddCloudItem() { return Add(); }
  TCustomCloudItem* AddCustomCloudItem() { return Add(); }
  TCustomCloudItem* Insert(int32_t Index);
  void Delete(int32_t Index);
  void Clear();
  // Clear, but the items Keep names stay where they are, never detached:
  // other threads may be walking up from them.
  void ClearExcept(const std::function<bool(const TCustomCloudItem*)>& Keep);
  int32_t GetCount();
  int32_t Count() { return GetCount(); }
  TCustomCloudItem* GetItems(int32_t Index);
  TCustomCloudItem* Items(int32_t Index) { return GetItems(Index); }
  TCustomCloudItem* CustomItems(int32_t Index) { return GetItems(Index); }
  // Puts Item at Index; the item there before is freed.
  void SetItems(int32_t Index, TCustomCloudItem* Item);
  int32_t IndexOf(const UnicodeString& AnFN);
  // Position of Item in the list, or -1.
  int32_t IndexOfItem(const TCustomCloudItem* Item) const;
  // Takes Item out of the list without freeing it (removal bookkeeping runs).
  void Extract(TCustomCloudItem* Item);
  // Appends a detached item as it is (nothing counted or indexed).
  void AdoptItem(TCustomCloudItem* Item);

  void ClearVolatileFields();
  void HandleDeleting(TCustomCloudItem* Item);

  // Read by other threads while a listing sets them.
  bool FolderRead() const { return (FFlags.load() & 1) != 0; }
  void SetFolderRead(bool V) { V ? FFlags.fetch_or(1) : FFlags.fetch_and(uint8_t(~1u)); }
  bool FolderReadDirectly() const { return (FFlags.load() & 2) != 0; }
  void SetFolderReadDirectly(bool V) { V ? FFlags.fetch_or(2) : FFlags.fetch_and(uint8_t(~2u)); }
  uint8_t RawFlags() const { return FFlags.load(); }
  // A folder this run made on a side whose folders are only name prefixes:
  // until its first file is stored, no names stand for it.
  bool MadeByThisRun() const { return (FMade.load() & 1) != 0; }
  void SetMadeByThisRun(bool V) { V ? FMade.fetch_or(1) : FMade.fetch_and(uint8_t(~1u)); }
  // A listing has named the made folder since: it is there by its names.
  bool ListedSinceMade() const { return (FMade.load() & 2) != 0; }
  void SetListedSinceMade() { FMade.fetch_or(2); }
  const UnicodeString& FolderListingErrorMsg() const { return FFolderListingErrorMsg; }
  void SetFolderListingErrorMsg(const UnicodeString& V) { FFolderListingErrorMsg = V; }
  TCustomCloudStorage* CloudStorage() const { return FCloudStorage; }
  TCustomCloudStorage* CloudOwner() const { return FCloudStorage; }
  TCustomCloudItem* CloudFolder() const { return FCloudFolder; }
  void SetCloudFolder(TCustomCloudItem* V);
  TQVCriticalSectionSmall* LocalCS() const { return &FLocalCS; }
  int64_t LastUsageTick() const { return FLastUsageTick.load(std::memory_order_relaxed); }
  void UpdateUsageTick();
  // Loaders that rebuild a tree keep the times of last use they had.
  void SetLastUsageTick(int64_t Tick) { FLastUsageTick.store(Tick, std::memory_order_relaxed); }
  bool isOffline() const { return FisOffline.load(std::memory_order_acquire); }
  TOfflineDescriptor* OfflineDescriptor() const { return FOfflineDescriptor; }

  // Per-folder indexes.
  void CreateNameIndex();
  void CreateIDIndex();
  TCustomCloudItem* FindNameViaIndex(const UnicodeString& AName, bool CanRebuildIndex);
  TCustomCloudItem* FindIDViaIndex(const UTF8String& AnID, bool CanRebuildIndex);
  void ClearLocalNameIndex();
  void ClearLocalIDIndex();
  void FreeLocalIndicesOlderThan(int64_t RefTick);
  bool HasNameIndex() const { return FLocalNameIndex && FLocalNameIndex->Count() > 0; }
  bool HasIDIndex() const { return FLocalIDIndex != nullptr && FLocalIDIndex->Count() > 0; }

  // The item of ID in this subtree (or through the drive's ID index);
  // CompletePath gets its path below the searched collection.
  TCustomCloudItem* FindItemByID(const UTF8String& LFileIDUTF8, UnicodeString& CompletePath,
                                 bool FindBaseOrRootFolderIsOK, int32_t* IndexFound = nullptr);
  void MergeItems(TCustomCloudItems* From);
  bool AllItemsHaveAnID();
  int64_t CalcMemUsed(bool WithIndices);
  int64_t GetNameIndexSizes();
  int64_t GetIDIndexSizes();

  // Item stream and offline subtrees (CloudItemStream.cpp).
  int64_t UpdateCountsAndLastUsageTicksRecursively(bool& InUse);
  bool SaveMemory(bool FromQuorvanta, bool Toplevel, int32_t Level, int64_t NowTick,
                  int64_t RefTick);
  bool TakeSubtreeOffline();
  bool PutSubtreeOnline();
  void ClearForTakingOffline(TOfflineDescriptor* AnOfflineDescriptor);
  bool WriteToStream(TStream* Stream, bool DescriptorRootLevel);
  // The column form of the collection record (read by ReadFromStream too).
  bool WriteColumnsToStream(TStream* Stream, bool DescriptorRootLevel);
  bool ReadFromStream(TStream* Stream);
  int32_t RecursiveItemCount() const { return FRecursiveItemCount; }

  // The raw list, for owners that hold the lock and know the collection is
  // online.
  const std::vector<TCustomCloudItem*>& List() const { return FItems; }

  // While set, item removals do no bookkeeping.
  bool IgnoreNotifications = false;
  // The items of a listing still coming (TStagedListing): counted nowhere,
  // never in the drive's ID index, and freed without bookkeeping.
  bool Staged = false;
  // A staged collection's items in listing order to Each, which may move
  // one into another collection with its TakeStaged (and free it only
  // then); what stays is freed with this.
  void SettleStaged(const std::function<void(TCustomCloudItem*)>& Each);
  // Item, of a staged collection that SettleStaged is handing out, joins
  // the end of this collection, counted and in the drive's ID index.
  void TakeStaged(TCustomCloudItem* Item);

  // Lookup hints of path resolution (written under LocalCS).
  TCustomCloudItem* FOtherPrevFoundItem = nullptr;
  TCustomCloudItem* FPrevFoundItem = nullptr;
  int32_t FOtherPrevFoundIndex = -1;
  int32_t FPrevFoundIndex = -1;

private:
  friend class TCustomCloudItem;
  friend class TOfflineDescriptor;
  friend TCloudIDIndex* CloudIDIndex(TCustomCloudStorage* Storage, bool Create);
  void EnsureOnline();
  TCloudLocalIndex* NameIndexOrNull() { return FLocalNameIndex ? &*FLocalNameIndex : nullptr; }
  // Under the lock, after the name index's table may have moved.
  void UpdateNameSlotsHint();
  // Starts loading every cache line a lookup by name reads, at once: its
  // locks would otherwise take them one after another.
  void PrefetchForLookup() const;
  // The offline descriptor Ref (its number in G) the record names: taken
  // where the collection has none, raising where it has another.
  void TakeOfflineDescriptor(TCloudIDIndex* G, uint64_t Ref);
  // The head of the collection record, the same in its item and column
  // forms (Tag tells them apart).
  void WriteHead(TStream* Stream, bool DescriptorRootLevel, uint32_t Tag);
  // The collection record from a reader over memory (CloudItemStream.cpp).
  void ReadFromSpan(void* Reader, TCloudIDIndex* G);
  // SettleStaged's current item was taken.
  bool FStagedTaken = false;
  // Appends (or inserts at Index) a new item under the lock.
  TCustomCloudItem* AddAt(int32_t Index, bool Count);
  // The removal bookkeeping once per item, then the list entry goes.
  void RemoveAt(int32_t Index, bool FreeIt);
  TCustomCloudItem* FindItemByIDWalk(const UTF8String& ID, UnicodeString& Path,
                                     TCustomCloudItems*& FoundIn, int32_t& FoundIndex);
  int32_t Tolerance() const;

  // What a lookup by name reads comes first and together: the list, the
  // lock and the name index live inside the collection, so a path lookup
  // in a large tree waits for one memory access per collection, not three.
  std::vector<TCustomCloudItem*> FItems;
  TCustomCloudStorage* FCloudStorage = nullptr;
  TCustomCloudItem* FCloudFolder = nullptr;
  // Paths of this folder as its items' paths begin (CloudItems.cpp): an
  // item's path is this plus its name, without a walk over the parents.
  // [0]: from the top, [1]: relative to one item (the base folder, as
  // lookups by ID answer).
  struct TPathEntry;
  TPathEntry* FPathCache[2] = {nullptr, nullptr};
  std::atomic<int64_t> FLastUsageTick{0};
  std::atomic<uint8_t> FFlags{0};
  std::atomic<bool> FisOffline{false};
  std::atomic<uint8_t> FMade{0};
  mutable TQVCriticalSectionSmall FLocalCS;
  std::optional<TCloudLocalIndex> FLocalNameIndex;
  // The name index's slot table as last laid out (set under the lock, read
  // without it): a lookup starts loading its slot before it takes the locks.
  std::atomic<const uintptr_t*> FNameSlotsHint{nullptr};
  std::atomic<size_t> FNameCapHint{0};
  int64_t FLocalIDIndexUsedTicks = 0, FLocalNameIndexUsedTicks = 0;
  UnicodeString FFolderListingErrorMsg;
  int32_t FRecursiveItemCount = 0;
  UTF8String FLastIDFoundUTF8;
  TCustomCloudItem* FLastItemFoundByID = nullptr;
  TCustomCloudItems* FLastItemParentByID = nullptr;
  int32_t FLastIDIndexFound = -1;
  UnicodeString FLastCompletePathFound;
  std::unique_ptr<TCloudLocalIndex> FLocalIDIndex;
  bool FKeepOfflineDescriptor = false;
  TOfflineDescriptor* FOfflineDescriptor = nullptr;
  // The drive-wide ID index, kept by the main drive's root collection.
  std::unique_ptr<TCloudIDIndex> FGlobalIDIndex;
  bool FolderPath(const TCustomCloudItem* Of, const TCustomCloudItem* RelativeTo,
                  std::string_view Name, UnicodeString& Path, bool& IsRelative);
};

// A folder this run made whose collection no listing may replace: copiers
// hold the item (see MadeByThisRun).
inline bool IsFolderMadeByThisRun(const TCustomCloudItem* It) {
  return It->ItemType() == ciFolder && It->Folder() && It->Folder()->MadeByThisRun();
}

// ---- The drive-wide ID index (kept by the main drive's root collection) ----

// The ID index of Storage's main drive, created when Create and IDs are
// indexed; nullptr otherwise.
TCloudIDIndex* CloudIDIndex(TCustomCloudStorage* Storage, bool Create = false);
// Enters Item under its own ID (replacing an earlier object of that ID).
void AddToIndex(TCustomCloudStorage* Storage, TCustomCloudItem* AnItem);
// Removes ID from the index (an ID inside an offline subtree brings that
// subtree back first, so that only that ID goes).
void RemoveFromIndex(TCustomCloudStorage* Storage, const UTF8String& ID);
// Points ID at NewObject: an item, or the descriptor of a subtree going
// offline. Returns the ID.
UTF8String ChangeObjectInIndex(TCustomCloudStorage* Storage, const UTF8String& FileIdUTF8,
                               TObject* NewObject, bool isFolder);

// Base folder and its collection of the storage (its main drive's).
TCustomCloudItem* GetBaseFolderItem(TCustomCloudStorage* Storage);
TCustomCloudItems* GetBaseFolderItems(TCustomCloudStorage* Storage);
// The item of the folder Name just made at the service (its ID) in
// Parent's folder, or in the base folder where Parent is nullptr: added
// under the collection's lock, read (it is empty) and entered in the ID
// index.
TCustomCloudItem* AddMadeFolderItem(TCustomCloudStorage* Storage, TCustomCloudItem* Parent,
                                    const UnicodeString& Name, const UnicodeString& ID);

// Always true; a reference keeps the tree unit linked.
bool CloudItemTreeLinked();

// Thread protocol log of the tree (drivers and tests may route it).
extern void (*CloudTreeThreadLog)(const UnicodeString& Line);
