// The drive's flat folder list (folder ID -> name, parent ID and path) that
// change processing uses to turn parent IDs into paths, the queue of folders
// to list again, the repair of a cache-database path that another ID holds,
// and folder times.
#pragma once

#include <cstdint>
#include <vector>

#include "CloudItems.h"
#include "SysUtils.h"

class TStringList;

enum TBelowBaseFolder : uint8_t { bbNo, bbUnknown, bbYes };

// One folder of the folder list.
class TFolderListInfo : public TObject {
public:
  TFolderListInfo() = default;
  explicit TFolderListInfo(TCustomCloudStorage* AStorage) : FStorage(AStorage) {}

  // The folder's item, or nullptr. Entries keep no bare pointer into the
  // tree: the item is found again by the folder's ID, which brings back an
  // offline subtree holding it and never yields a freed item.
  TCustomCloudItem* GetTreeItem();
  TCustomCloudItem* TreeItem() { return GetTreeItem(); }
  void SetTreeItem(TCustomCloudItem* Value);
  // Whether the entry was given a tree item (without looking it up).
  bool HasTreeItem() const { return FTreeItem != nullptr; }
  int64_t CalcMemUsed() const;

  UnicodeString Name;
  UnicodeString PathAndName;
  UTF8String FolderID;
  UTF8String ParentID;
  bool NotInTree = false;
  TBelowBaseFolder BelowBaseFolder = bbNo;
  // Set through SetTreeItem; read directly only as "was given an item".
  TCustomCloudItem* FTreeItem = nullptr;

private:
  TCustomCloudStorage* FStorage = nullptr;
};

// The entries of one parent ID (ParentIDList's objects; the entries belong
// to the folder list).
class TFolderListEntries : public TObject {
public:
  std::vector<TFolderListInfo*> Items;
};

// One record of the cache database as the path repair reads it.
struct TCloudDBRecordFacts {
  UTF8String StoredID;   // the ID stored with the record
  bool IsFolder = false; // the record's folder bit
  UnicodeString Name;    // the record's full path, "\"-delimited
};

// What the folder list needs of the cache database, filled in by the cache
// database's unit. An empty hook means the drive has no database open:
// lookups find nothing, writes do nothing.
struct TCloudFolderListDB {
  // Record number of the path (exact match, entry list kept locked until
  // UnlockListUsage); below 1 when there is none.
  static int64_t (*FindRecord)(TCustomCloudStorage* Drive, const UnicodeString& PathForDB);
  static bool (*ReadRecord)(TCustomCloudStorage* Drive, int64_t RecNum, TCloudDBRecordFacts& Rec);
  static void (*UnlockListUsage)(TCustomCloudStorage* Drive, int64_t RecNum, const char* Tag);
  static bool (*RenameEntryInDB)(TCustomCloudStorage* Drive, TCustomCloudItem* Item,
                                 const UnicodeString& FromPath, const UnicodeString& ToPath,
                                 bool IsFolder, TStringList* RecursionList);
  static void (*DeleteItemFromDB)(TCustomCloudStorage* Drive, const UnicodeString& CompletePath,
                                  bool DeleteFolderContentsSeparately);
  static void (*AddFolderToDB)(TCustomCloudStorage* Drive, TCustomCloudItems* Items,
                               const UnicodeString& CompletePath, bool Recursive, bool MightExist,
                               bool RaiseIfDuplicateFolder);
  static void (*MarkFolderReadabilityInDB)(TCustomCloudStorage* Drive,
                                           const UnicodeString& CompletePath,
                                           const UnicodeString& Reason, bool Readable);
};

// Moves Item from its collection into Target without the removal
// bookkeeping (its subtree, IDs and counts stay as they are).
void MoveCloudItemInto(TCustomCloudItem* Item, TCustomCloudItems* Target);

// The entry of FolderID in the drive's folder list, or nullptr.
TFolderListInfo* FindInFolderList(TCustomCloudStorage* Drive, const UTF8String& FolderID);

// The name a duplicate gets in attempt N (2..100): Photos -> Photos-N,
// Photos-2 -> Photos-3 (a last digit 0..8 after "-" is raised by one).
UnicodeString DuplicateFolderCandidate(const UnicodeString& Name, int32_t N);
