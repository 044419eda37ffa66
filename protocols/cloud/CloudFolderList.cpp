/*
 * Keeps a table of a drive's folders keyed by folder ID, lists queued folders afresh, and settles
 * conflicts between an item and the cache record at its path. MakeFolderList fills the table from
 * the item tree and then from the JSON of the change data. ParentIDList, an index from parent ID
 * to children, is derived from it on demand and must be dropped when an entry goes. The table is
 * guarded by its own critical section, and several methods go through the main drive so that
 * drives working for it share one state. Database work passes through the TCloudFolderListDB
 * pointers, which by default lead to the drive's open cache database.
 */
#include "CloudFolderList.h"

#include <algorithm>
#include <memory>
#include <unordered_set>
#include <vector>

#include "BasicsPaths.h"
#include "CloudBase.h"
#include "CloudCacheDB.h"
#include "CloudHost.h"
#include "CloudJsonText.h"
#include "CloudListing.h"
#include "CloudPaths.h"
#include "CloudSession.h"
#include "CloudStorage.h"
#include "CloudWorkers.h"
#include "QVAnsiStringUtils.h"
#include "QVCheckpoints.h"
#include "QVGlobal.h"
#include "QVNiftyClasses.h"
#include "QVUtilsPaths.h"
#include "SyncProtocolSharedTypes.h"
#include "SyncShellHooks.h"

namespace {

// The drive's open cache database; without one lookups find nothing and
// writes do nothing.
int64_t DBFindRecord(TCustomCloudStorage* D, const UnicodeString& Path) {
  if (!D->StorageDB) return 0;
  UnicodeString P = Path;
  return D->StorageDB->FindRecord(P);
}
// Copies out just the three facts that MakeSurePathCanBeUsedForID compares. False, for no open
// database or a failed read, makes that method treat the path as usable.
bool DBReadRecord(TCustomCloudStorage* D, int64_t Num, TCloudDBRecordFacts& Facts) {
  TCloudCacheRecord R;
  if (!D->StorageDB || !D->StorageDB->ReadRecord(Num, R)) return false;
  Facts.StoredID = R.OrigNames[0];
  Facts.IsFolder = (R.Flags & cCacheRecFolderBit) != 0;
  Facts.Name = R.Name;
  return true;
}
void DBUnlockListUsage(TCustomCloudStorage* D, int64_t Num, const char* Tag) {
  if (D->StorageDB) D->StorageDB->UnlockListUsage(Num, UTF8Decode(Tag));
}
bool DBRenameEntry(TCustomCloudStorage* D, TCustomCloudItem* Item, const UnicodeString& From,
                   const UnicodeString& To, bool IsFolder, TStringList* RecursionList) {
  return D->RenameEntryInDB(Item, From, To, IsFolder, RecursionList);
}
void DBDeleteItem(TCustomCloudStorage* D, const UnicodeString& Path, bool Separately) {
  D->DeleteItemFromDB(Path, Separately);
}
void DBAddFolder(TCustomCloudStorage* D, TCustomCloudItems* Items, const UnicodeString& Path,
                 bool Recursive, bool MightExist, bool RaiseIfDuplicate) {
  D->AddFolderToDB(Items, Path, Recursive, MightExist, RaiseIfDuplicate);
}
void DBMarkReadability(TCustomCloudStorage* D, const UnicodeString& Path,
                       const UnicodeString& Reason, bool Readable) {
  D->MarkFolderReadabilityInDB(Path, Reason, Readable);
}

} // namespace

// These pointers can be replaced. The callers below test a pointer before using it: a null one
// counts as no record found or nothing to do, except for the rename, where it counts as a failure
// and raises.
int64_t (*TCloudFolderListDB::FindRecord)(TCustomCloudStorage*,
                                          const UnicodeString&) = DBFindRecord;
bool (*TCloudFolderListDB::ReadRecord)(TCustomCloudStorage*, int64_t,
                                       TCloudDBRecordFacts&) = DBReadRecord;
void (*TCloudFolderListDB::UnlockListUsage)(TCustomCloudStorage*, int64_t,
                                            const char*) = DBUnlockListUsage;
bool (*TCloudFolderListDB::RenameEntryInDB)(TCustomCloudStorage*, TCustomCloudItem*,
                                            const UnicodeString&, const UnicodeString&, bool,
                                            TStringList*) = DBRenameEntry;
void (*TCloudFolderListDB::DeleteItemFromDB)(TCustomCloudStorage*, const UnicodeString&,
                                             bool) = DBDeleteItem;
void (*TCloudFolderListDB::AddFolderToDB)(TCustomCloudStorage*, TCustomCloudItems*,
                                          const UnicodeString&, bool, bool, bool) = DBAddFolder;
void (*TCloudFolderListDB::MarkFolderReadabilityInDB)(TCustomCloudStorage*, const UnicodeString&,
                                                      const UnicodeString&,
                                                      bool) = DBMarkReadability;

namespace {

// A line can go to two places: the hook, if one is set, and the thread's protocol log, if there is
// one. Either works without the other.
void FlThreadLog(const UnicodeString& Line) {
  if (CloudTreeThreadLog) CloudTreeThreadLog(Line);
  if (EnsureThreadProtocolLog()) ThreadProtocolLog().Writeln(MaskCloudLogText(Line));
}

// The "[run] " prefix lets a receiver on the shared hook tell these lines from those of
// FlThreadLog.
void FlProfileLog(const UnicodeString& Line) {
  if (CloudTreeThreadLog) CloudTreeThreadLog(U("[run] ") + Line);
  if (ThreadRunLogOpen()) ThreadLogLine(MaskCloudLogText(Line));
}

UnicodeString FlBoolText(bool B) {
  return B ? U("TRUE") : U("FALSE");
}

// TDateTime counts days from 1899-12-30, which makes this day 25569. RepairFolderTimes uses it as
// the floor for a folder with no dated content.
constexpr TDateTime cFlUnixEpoch = 25569.0; // 1970-01-01 00:00

// The session's base folder with one leading "/".
UnicodeString FlBaseWithSlash(TCustomCloudStorage* D) {
  TSessionData* sd = D->SessionData();
  return EnsureLeadingSlash(sd ? StripTrailingSlash(sd->BaseFolder) : UnicodeString());
}

// "/" path -> the database's form: leading "\", ".." resolved, "\" delimited.
UnicodeString FlPathForDB(const UnicodeString& P) {
  // The ".." segments are resolved while the path still has "/" as its separator, since
  // CloudPathToCacheDB changes it. "Docs/../Pics" goes through "/Docs/../Pics" and "/Pics" to
  // "\Pics".
  return CloudPathToCacheDB(ResolveDotDotSegments(EnsureLeadingSlash(P), u'/', false));
}

} // namespace

// Moves Item from its collection into Target without the removal
// bookkeeping (its subtree, IDs and counts stay as they are).
void MoveCloudItemInto(TCustomCloudItem* Item, TCustomCloudItems* Target) {
  // An item already in Target is left alone. One without a collection skips the extraction and is
  // only adopted.
  TCustomCloudItems* from = Item->Collection();
  if (from == Target) return;
  if (from) {
    TCriticalSectionLock L(from->LocalCS());
    from->IgnoreNotifications = true;
    from->Extract(Item);
    from->IgnoreNotifications = false;
    // Its name and ID indexes still hold the item.
    from->ClearLocalNameIndex();
    from->ClearLocalIDIndex();
  }
  {
    // The source's lock is released before this one is taken. The two are not held together here,
    // so two moves in opposite directions cannot block each other on them. In between, the item
    // belongs to neither collection.
    TCriticalSectionLock L(Target->LocalCS());
    Target->AdoptItem(Item);
    Target->ClearLocalNameIndex();
    Target->ClearLocalIDIndex();
  }
  // Lookups without the ID index cache a found item's path per collection.
  TCustomCloudStorage* main =
      Target->CloudStorage() ? Target->CloudStorage()->GetMainDrive() : nullptr;
  // Climbs from both collections up to the root, clearing each level, because an ancestor's cached
  // lookup may still hold the old path. A null from ends its inner loop at once. Each lock covers
  // one level only.
  if (main && !CloudIDIndex(main))
    for (TCustomCloudItems* c : {from, Target})
      for (TCustomCloudItems* a = c; a;) {
        {
          TCriticalSectionLock L(a->LocalCS());
          a->ClearVolatileFields();
        }
        TCustomCloudItem* f = a->CloudFolder();
        a = f ? f->Collection() : nullptr;
      }
}

// ===========================================================================
// Folder-list entries

TCustomCloudItem* TFolderListInfo::GetTreeItem() {
  // With an ID index, the stored pointer only tells that the entry once had a tree item; the item
  // itself is looked up again by ID, so one freed or replaced meanwhile is not handed out. Without
  // the index, or without an ID, the stored pointer is returned as it is.
  if (!FTreeItem) return nullptr;
  TCustomCloudStorage* main = FStorage ? FStorage->GetMainDrive() : nullptr;
  if (!main || FolderID.empty() || !main->UseFileIDs || !CloudIDIndex(main)) return FTreeItem;
  TCustomCloudItems* root = main->GetRootItems();
  UnicodeString path;
  TCustomCloudItem* it = root ? root->FindItemByID(FolderID, path, true) : nullptr;
  // A failed lookup is stored too. From then on the first test returns nullptr until SetTreeItem
  // gives the entry an item again.
  FTreeItem = it;
  return it;
}

// The drive is taken from the item only when the entry has none, so a drive given earlier is kept.
void TFolderListInfo::SetTreeItem(TCustomCloudItem* Value) {
  FTreeItem = Value;
  if (Value && !FStorage) FStorage = Value->Owner();
}

// An estimate of the entry's own memory, without the tree item it points to. A Name of 5
// characters counts 5 * 2 + 14 = 24 bytes and a FolderID of 10 bytes counts 23; empty strings add
// nothing.
int64_t TFolderListInfo::CalcMemUsed() const {
  auto w = [](const UnicodeString& s) { return s.empty() ? 0 : int64_t(s.size()) * 2 + 14; };
  auto a = [](const UTF8String& s) { return s.empty() ? 0 : int64_t(s.size()) + 13; };
  return int64_t(sizeof(*this)) + w(Name) + w(PathAndName) + a(FolderID) + a(ParentID);
}

// Searches the main drive's list, so a drive working for it gets the same answer. Nullptr means
// either no list or no such ID. The entry stays the list's property and must not be freed by the
// caller.
TFolderListInfo* FindInFolderList(TCustomCloudStorage* Drive, const UTF8String& FolderID) {
  TCustomCloudStorage* main = Drive ? Drive->GetMainDrive() : nullptr;
  if (!main || !main->FolderList) return nullptr;
  return static_cast<TFolderListInfo*>(main->FolderList->Find(FolderID));
}

// ===========================================================================
// The folder list

void TCustomCloudStorage::AddFoldersFromTreeToFolderList(TCustomCloudItems* Items,
                                                         const UTF8String& AParentID) {
  // Walks the tree depth first and makes one entry per folder. Each folder's ID becomes the
  // ParentID of the entries made one level down, so AParentID must be the ID of the folder that
  // holds Items.
  if (!Items || !FolderList) return;
  const int32_t n = Items->Count();
  for (int32_t i = 0; i < n; ++i) {
    TCustomCloudItem* it = Items->Items(i);
    if (it->ItemType() != ciFolder) continue;
    auto* e = new TFolderListInfo(GetMainDrive());
    e->Name = it->GetFileName();
    e->FolderID = it->FileIDUTF8();
    e->ParentID = AParentID;
    e->SetTreeItem(it);
    try {
      // A repeated ID keeps its place and takes the later entry (the tree
      // walk runs before any parent-ID list exists).
      FolderList->EnterCriticalSection();
      // The former entry is fetched before AddObject takes its place, as it could not be reached
      // afterwards. It is freed only when the list owns its objects.
      TObject* old = FolderList->Find(e->FolderID);
      FolderList->AddObject(e->FolderID, e);
      FolderList->LeaveCriticalSection();
      if (old && old != e && FolderList->OwnsObjects()) delete old;
    } catch (Exception&) {
      FolderList->LeaveCriticalSection();
      delete e;
      FlThreadLog(U("Already existed."));
      if (EnsureThreadProtocolLog()) FlProfileLog(U("Already existed."));
    }
    // A folder without a collection of its own still has its entry; there is just nothing below it
    // to walk.
    if (it->Folder()) AddFoldersFromTreeToFolderList(it->Folder(), it->FileIDUTF8());
  }
}

// Builds the index from parent ID to child entries, or keeps the present one. The index holds the
// same entry objects as FolderList, so it must not be used after one of them was freed.
void TCustomCloudStorage::MakeParentIDList() {
  if (!FolderList) return;
  // Under the folder list's lock: a removal on another thread drops the
  // parent-ID list under the same lock.
  FolderList->EnterCriticalSection();
  // The count is the only sign of a stale index. One removal plus one addition would leave it
  // equal, which is why RemoveFromFolderList drops the index itself.
  if (ParentIDList && ParentIDListMadeForFolderListCount != FolderList->Count()) {
    delete ParentIDList;
    ParentIDList = nullptr;
  }
  if (ParentIDList) {
    FolderList->LeaveCriticalSection();
    return;
  }
  auto* p = new TQVThreadSafeBTreeAnsiStringList();
  p->SetOwnsObjects(true);
  // Parent IDs that differ only in case get separate child lists, whatever rule FolderList
  // follows.
  p->SetCaseSensitive(true);
  // Returning true keeps the traversal going, so a node without an object is passed over and does
  // not end it.
  FolderList->BTree()->Traverse([p](TAnsiStringBinTree*, TAnsiStringBinTreeItem* Node) {
    auto* e = static_cast<TFolderListInfo*>(Node->FObject);
    if (!e) return true;
    auto* l = static_cast<TFolderListEntries*>(p->Find(e->ParentID));
    if (!l) {
      l = new TFolderListEntries();
      p->AddObject(e->ParentID, l);
    }
    l->Items.push_back(e);
    return true;
  });
  ParentIDListMadeForFolderListCount = FolderList->Count();
  FolderList->LeaveCriticalSection();
  ParentIDList = p;
}

// Gives the entry its new name and path, then rebuilds the paths of its descendants through the
// parent index. If "/Docs" becomes "/Work", the child "A" gets "/Work/A" and its child "B" gets
// "/Work/A/B".
void TCustomCloudStorage::RenameInFolderList(const UnicodeString& anID,
                                             const UnicodeString& aNewName,
                                             const UnicodeString& APathAndName) {
  if (!FolderList) return;
  TQVThreadSafeBTreeAnsiStringList* list = FolderList;
  list->EnterCriticalSection();
  // The lock is held for the whole walk, because the index and its entries must not be freed
  // meanwhile. The destructor releases it on the early return and when the debug check raises.
  struct TLeave {
    TQVThreadSafeBTreeAnsiStringList* L;
    ~TLeave() { L->LeaveCriticalSection(); }
  } leave{list};
  // This enters the folder list's critical section a second time on the same thread, so that
  // section has to be re-entrant.
  MakeParentIDList();
  const UTF8String id = UTF8Encode(anID);
  // An ID without an entry is no reason to stop: its children may be in the list, and their paths
  // are still rebuilt from APathAndName.
  if (auto* e = static_cast<TFolderListInfo*>(FolderList->Find(id))) {
    e->Name = aNewName;
    e->PathAndName = APathAndName;
  }
  if (!ParentIDList) return;
  // Depth first with an explicit stack; a chain that comes back to an ID
  // already on the way is a cycle in the service's data and ends there.
  struct TStep {
    UTF8String ID;
    UnicodeString Path;
  };
  std::vector<TStep> todo{{id, APathAndName}};
  std::unordered_set<UTF8String> seen{id};
  while (!todo.empty()) {
    TStep s = std::move(todo.back());
    todo.pop_back();
    auto* l = static_cast<TFolderListEntries*>(ParentIDList->Find(s.ID));
    if (!l) continue;
    for (TFolderListInfo* e : l->Items) {
      // The index reflects the parents at the time it was built. An entry that has since gone to
      // another parent is left alone, as its path does not start with this one.
      if (e->ParentID != s.ID) {
        if (QuorvantaDebugMode) throw Exception("ParentIDList error B");
        continue;
      }
      e->PathAndName = JoinPathParts(s.Path, e->Name, U("/"));
      if (!seen.insert(e->FolderID).second) continue;
      todo.push_back(TStep{e->FolderID, e->PathAndName});
    }
  }
}

// Removes this one ID from the main drive's list. Entries of folders below it stay, with a
// ParentID that no longer has an entry.
void TCustomCloudStorage::RemoveFromFolderList(const UnicodeString& FileId) {
  TCustomCloudStorage* main = GetMainDrive();
  if (!main->FolderList) return;
  const UTF8String id = UTF8Encode(FileId);
  main->FolderList->EnterCriticalSection();
  const bool present = main->FolderList->Find(id) != nullptr;
  // The entry and the index go under one lock, since the index still points to the entry. For an
  // unknown ID neither is touched, which spares a rebuild.
  if (present) {
    main->FolderList->Delete(id);
    delete main->ParentIDList;
    main->ParentIDList = nullptr;
  }
  main->FolderList->LeaveCriticalSection();
  if (present) FlThreadLog(U("Removing from FolderList: ID ") + FileId);
}

// Works on this object's own lists and takes no lock, so no other thread may be using them. The
// pointers are set to null because the other methods take null as "no list".
void TCustomCloudStorage::FreeFolderList() {
  delete FolderList;
  FolderList = nullptr;
  delete ParentIDList;
  ParentIDList = nullptr;
}

// ===========================================================================
// Rescans

void TCustomCloudStorage::AddFolderToRescan(const UnicodeString& APath) {
  // The queue belongs to the main drive, so requests from drives working for it gather in one
  // list. RescanSomeFolders empties it.
  TCustomCloudStorage* main = GetMainDrive();
  if (!main->FFoldersToRescan) {
    main->FFoldersToRescan = new TStringList();
    // A TStringList heeds its duplicates setting only while sorted; unsorted, a folder queued
    // twice would be listed twice. Sorting also puts "Docs" before "Docs/A", so a parent is listed
    // before its child.
    main->FFoldersToRescan->SetSorted(true);
    main->FFoldersToRescan->SetDuplicates(dupIgnore);
    // Names are bytes: two folders whose names differ in case on a service
    // that tells them apart are two folders to list.
    main->FFoldersToRescan->SetCaseSensitive(main->cStorageIsCaseSensitive);
  }
  // "/Docs" and "Docs" become one entry, and "/" becomes the empty entry, which stands for the
  // base folder.
  UnicodeString p = APath;
  if (!p.empty() && p.front() == u'/') p.erase(0, 1);
  main->FFoldersToRescan->Add(p);
}

namespace {

// Whether the listing error recorded on C says the folder is gone.
bool FlListingErrorIsNotFound(const UnicodeString& Msg) {
  // A listing stores its failure as text, so the kind of error can only be told from the wording:
  // a not-found message, or the exception's class name within it.
  return TCloudBase::IsNotFoundMessage(Msg) ||
         Msg.find(U("(EFolderDoesNotExist)")) != UnicodeString::npos;
}

TCustomCloudItem* FlFindQueuedFolder(TCustomCloudStorage* D, const UnicodeString& Entry) {
  if (Entry.empty()) return GetBaseFolderItem(D);
  TCustomCloudItems* c = GetBaseFolderItems(D);
  if (!c) return nullptr;
  TSessionData* sd = D->SessionData();
  // No placeholder items are made for a missing folder: one without an ID
  // would be listed as if it were the folder. Its parent is listed instead.
  return FindItemInCollection(D, c, sd ? sd->FBaseFolderId : UTF8String(), Entry, UnicodeString(),
                              ciFolder, true, false, true, UTF8String(), true, false);
}

} // namespace

// Lists each queued folder afresh. A folder found in the tree is read one level deep with its
// subtree kept; for a missing one, the nearest ancestor that is found is read with everything
// below it.
void TCustomCloudStorage::RescanSomeFolders() {
  TCustomCloudStorage* main = GetMainDrive();
  if (!main->FFoldersToRescan) return;
  // The queue is dropped however the method ends, so after an exception the remaining entries are
  // gone too and would have to be queued again.
  struct TDrop {
    TCustomCloudStorage* M;
    ~TDrop() {
      delete M->FFoldersToRescan;
      M->FFoldersToRescan = nullptr;
    }
  } drop{main};
  const int32_t n = main->FFoldersToRescan->Count();
  // The queue is checked anew in each round because the listings called below run while it is in
  // use. If it vanished or shrank, the loop ends; n bounds the number of rounds should it grow.
  for (int32_t i = 0; i < n && main->FFoldersToRescan && i < main->FFoldersToRescan->Count(); ++i) {
    TCloudHost::RaiseIfAbortingHook(U("RescanSomeFolders"));
    const UnicodeString entry = main->FFoldersToRescan->Get(i);
    bool recursive = false, listed = false;
    TCustomCloudItem* folder = FlFindQueuedFolder(this, entry);
    if (!folder) {
      FlProfileLog(U("Item not found to re-scan: ") + entry + U(" looking at its parent"));
      // For "Docs/A/B" this tries "Docs/A" and then "Docs". It stops before the empty path, so a
      // missing entry does not lead to a listing of the whole base folder; without any ancestor
      // the entry is skipped.
      UnicodeString path = entry;
      while (!path.empty() && !folder) {
        path = StripTrailingSlash(ExtractURLPath(StripTrailingSlash(path)));
        if (!path.empty()) folder = FlFindQueuedFolder(this, path);
      }
      // The missing folder may lie several levels below the ancestor, so one level would not be
      // enough to reach it.
      recursive = folder != nullptr;
      if (!folder) continue;
    }
    if (!folder->Folder()) folder->AllocateFolder(main);
    TCustomCloudItems* c = folder->Folder();
    const UnicodeString full = folder->FullPathWithBaseFolder();
    // A folder already read directly is not requested again, for example when an earlier entry's
    // recursive listing covered it.
    if (!c->FolderReadDirectly()) {
      FlProfileLog(U("Re-Scanning ") + full + U(", recursive=") + FlBoolText(recursive));
      bool gone = false;
      try {
        if (recursive) {
          // The recursive listing rebuilds the whole subtree. Items left in place would survive
          // even if they are gone from the service.
          c->Clear();
          GetFolderInfo(c, folder->FileIDUTF8(), full, true, false, true);
          // The listing records its failure instead of raising; a folder
          // that could not be read is never taken as empty.
          if (!c->FolderListingErrorMsg().empty()) {
            // Only a not-found error marks the folder as gone. Any other, such as a failed
            // connection, ends the pass, because going on would make the folder look empty.
            if (!FlListingErrorIsNotFound(c->FolderListingErrorMsg()))
              throw EQVFTPError(U("Could not re-scan ") + full + U(": ") +
                                c->FolderListingErrorMsg());
            gone = true;
          }
        } else {
          GetFolderInfoPreservingSubtree(this, folder, folder->FileIDUTF8(), full, true, true);
        }
        listed = true;
      } catch (EFolderDoesNotExist&) {
        // A missing folder can show itself in three ways: as text recorded on the collection, as
        // this exception, or as a general one with a not-found message. All three lead to the same
        // handling below.
        gone = true;
      } catch (Exception& e) {
        if (!TCloudBase::IsNotFoundMessage(e.Message())) throw;
        gone = true;
      }
      if (gone) {
        // The base folder itself (or the root) missing is no folder to drop:
        // the run must fail rather than read the side as empty.
        if (folder == GetBaseFolderItem(this) || folder == main->GetRootItem())
          throw EFolderDoesNotExist(U("Base folder not found: ") + full);
        if (TCloudFolderListDB::DeleteItemFromDB)
          TCloudFolderListDB::DeleteItemFromDB(main, full, false);
        // The cache record and the tree item both go. From here on folder is a dangling pointer,
        // so the round must end before the steps below use it.
        FreeCloudItemLocked(folder);
        continue;
      }
    }
    // A recursive listing has already gone through the subfolders. After a one-level listing, the
    // ones it newly brought in have no content yet and are read here.
    if (!recursive) {
      RescanAnyEmptySubfoldersOf(folder, folder->FileIDUTF8(), full);
      // Written only if this round listed the folder, and after the subfolders were filled, so
      // that the database gets them along with their content.
      if (listed && TCloudFolderListDB::AddFolderToDB)
        TCloudFolderListDB::AddFolderToDB(main, folder->Folder(), full, true, true, false);
    }
  }
}

void TCustomCloudStorage::RescanAnyEmptySubfoldersOf(TCustomCloudItem* FolderItem,
                                                     const UTF8String& /*FolderId*/,
                                                     const UnicodeString& /*CompletePath*/) {
  TCustomCloudItems* c = FolderItem ? FolderItem->Folder() : nullptr;
  if (!c) return;
  // The folders are gathered first and listed later, because a listing is a slow request and
  // changes collections; the lock is held only for the gathering.
  std::vector<TCustomCloudItem*> empty;
  {
    // The count is taken before the lock, so the list may have become shorter by then. The second
    // loop condition keeps the index within its real size.
    const int32_t n = c->Count();
    TCriticalSectionLock L(c->LocalCS());
    for (int32_t i = 0; i < n && size_t(i) < c->List().size(); ++i) {
      TCustomCloudItem* it = c->List()[size_t(i)];
      if (it->ItemType() != ciFolder) continue;
      TCustomCloudItems* f = it->Folder();
      // "Empty" here means not known yet. A folder that was read and truly holds nothing is passed
      // over, or it would be requested again at every rescan.
      if (f && (f->FolderReadDirectly() || f->Count() > 0)) continue;
      empty.push_back(it);
    }
  }
  for (TCustomCloudItem* it : empty) {
    TCloudHost::RaiseIfAbortingHook(U("RescanAnyEmptySubfoldersOf"));
    if (!it->Folder()) it->AllocateFolder(GetMainDrive());
    GetFolderInfo(it->Folder(), it->FileIDUTF8(), it->FullPathWithBaseFolderNoSlash(), true, false,
                  true);
  }
}

// ===========================================================================
// Folder times, names and paths

void TCustomCloudStorage::RepairFolderTimes(TCustomCloudItem* AnItem) {
  // Gives a folder the latest time found in it, working from the bottom up, since a subfolder's
  // own time must be settled before its parent can compare it. Children dated 45000 and 45010.5
  // give 45010.5; a folder with no children gets 25569.
  if (!AnItem) return;
  TDateTime latest = cFlUnixEpoch;
  if (TCustomCloudItems* c = AnItem->Folder()) {
    const int32_t n = c->Count();
    for (int32_t i = 0; i < n; ++i) {
      TCustomCloudItem* child = c->Items(i);
      if (child->ItemType() == ciFolder) RepairFolderTimes(child);
      latest = std::max(latest, child->ModifiedDate());
    }
  } else {
    FlThreadLog(U("Folder time for empty folder cannot be guessed"));
  }
  AnItem->SetModifiedDate(latest);
  AnItem->SetCreationDate(latest);
}

UnicodeString TCustomCloudStorage::ReplaceCharsFromCloudToLocal(const UnicodeString& s) const {
  // A local name can hold every character but "/"; any other would come
  // down as another name than goes up, and be sent again at every run.
  UnicodeString r = s;
  // U+2215 looks like a slash but separates nothing. The name "a/b" would otherwise turn into
  // folder "a" with "b" in it as soon as it is joined into a path.
  std::replace(r.begin(), r.end(), u'/', u'\u2215');
  return r;
}

// Keeps the form of its input. With the base folder "Team", "/Team/Docs" becomes "/Docs" and
// "Team/Docs" becomes "Docs". A path outside the base folder comes back unchanged, or raises in
// debug mode.
UnicodeString TCustomCloudStorage::StripBaseFolder(const UnicodeString& s) const {
  if (s.empty()) return s;
  const bool slash = s.front() == u'/';
  UnicodeString base = FSessionData ? FSessionData->BaseFolder : UnicodeString();
  if (slash) base = EnsureLeadingSlash(base);
  if (!IsSameOrSubPath(s, base, false)) {
    if (QuorvantaDebugMode)
      throw Exception(U("Cannot strip base folder from ") + s + U(", base folder=") + base);
    return s;
  }
  // substr raises when its start lies beyond the end; the minimum turns a base longer than s into
  // an empty rest.
  UnicodeString r = s.substr(std::min(base.size(), s.size()));
  if (slash) return EnsureLeadingSlash(r);
  if (!r.empty() && r.front() == u'/') r.erase(0, 1);
  return r;
}

// ===========================================================================
// Status, progress and counters

void TCustomCloudStorage::ReportFolderScanningStatus(const UnicodeString& ACloud,
                                                     const UnicodeString& APath, int32_t ACount) {
  // Lets at most one report through per 500 ms. After one at tick 10000, a call at 10400 returns
  // and one at 10500 may report. Several threads can see the same old tick; the
  // compare-and-exchange succeeds for one of them and the others leave.
  const int64_t now = TickCount64Offset();
  int64_t last = FLastStatusReportTick.load();
  if (now < last + 500 || !FLastStatusReportTick.compare_exchange_strong(last, now)) return;
  // With fewer than two active threads the folder's name is worth showing. With more, names would
  // flicker between unrelated folders, so totals are shown.
  const int32_t threads = ActiveWorkers.load() + (OuterListingThreadActive.load() ? 1 : 0);
  UnicodeString s;
  if (threads < 2)
    s = U("Listing ") + ACloud + U(" Folder ") + APath +
        (ACount < 1 ? UnicodeString() : U(" (") + IntToStr(ACount) + U(" Items)"));
  else
    s = U("Listing ") + ACloud + U(" Folders With ") + IntToStr(threads) + U(" of ") +
        IntToStr(MaxActiveScanningWorkers) + U(" Threads. Folder Count: ") +
        IntToStr(ListedFolderCount.load());
  if (FOrbProtocol) FOrbProtocol->NotifyFTPStatus(s, false);
}

// Adds the current counters of the workers to the bytes kept in CompletedThreadBytes, so the
// protocol gets a running total and not a difference. Null slots in WorkerThreads are passed over.
void TCustomCloudStorage::ReportWorkerUploadProgress() {
  int64_t total = CompletedThreadBytes.load();
  for (TCloudWorkerThread* w : WorkerThreads)
    if (w) total += w->ThreadUploadedBytes.load();
  if (FOrbProtocol) FOrbProtocol->NotifyFTPWork(total, 0, true);
}

void TCustomCloudStorage::ResetCountersAndStatistics() {
  // The last-usage figures keep counting across loads.
  FTotalItemCountWithinBaseFolder = 0;
  FTotalOfflineCount = 0;
  FTakeOfflineTimeUsed = FCompressionTimeUsed = FDecompressionTimeUsed = 0;
  FClearingForOfflineTimeUsed = FPutOnlineTimeUsed = FSaveMemTimeUsed = 0;
  FTakeOfflineInvocations = FPutOnlineInvocations = FSaveMemInvocations = 0;
}

// ===========================================================================
// Moving an item to a changed parent, items made from an ID

bool TCustomCloudStorage::HandleParentChanged(TCustomCloudItem* item,
                                              const UTF8String& NewParentID) {
  // True means that the item was moved and still lies in the base folder. False means either that
  // it was not moved or that its new place is outside the base folder; in the second case the tree
  // has already changed.
  if (!item) return false;
  TCustomCloudItem* parent = nullptr;
  // The new parent is sought below the base folder first. If it is not there, CreateItemForID asks
  // the service for it and puts it in the tree with its missing ancestors.
  if (TCustomCloudItems* b = GetBaseFolderItems(this)) {
    UnicodeString rel;
    parent = b->FindItemByID(NewParentID, rel, true);
  }
  if (!parent) {
    UnicodeString p;
    parent = CreateItemForID(UTF8Decode(NewParentID), p);
  }
  if (!parent || parent->ItemType() != ciFolder) return false;
  // A folder never goes below itself.
  for (TCustomCloudItem* a = parent; a; a = a->ParentFolder())
    if (a == item) return false;
  if (!parent->Folder()) parent->AllocateFolder(GetMainDrive());
  MoveCloudItemInto(item, parent->Folder());
  const UnicodeString p =
      JoinPathParts(parent->FullPathWithBaseFolder(), item->GetFileName(), U("/"));
  // Both paths get a leading slash, so that the comparison does not fail on the slash alone.
  return IsSameOrSubPath(EnsureLeadingSlash(p), FlBaseWithSlash(this), false);
}

// Asks the service about the ID, makes sure the parent is in the tree, by calling itself if need
// be, and adds the item there. Parents are thus placed before their children. Nullptr means that
// no complete chain to a known folder was found.
TCustomCloudItem* TCustomCloudStorage::CreateItemForID(const UnicodeString& AnID,
                                                       UnicodeString& ACompletePath) {
  TCustomCloudStorage* main = GetMainDrive();
  // Parents are made up to a known ancestor; a chain longer than any tree
  // (a cycle in the service's answers) ends without an item.
  thread_local int32_t depth = 0;
  // The depth counts nested calls on this thread only. Values 0 to 256 pass, which allows 257
  // levels. The guard comes after this test, so a refused call leaves the counter as it was.
  if (AnID.empty() || depth > 256) return nullptr;
  struct TDepth {
    TDepth() { ++depth; }
    ~TDepth() { --depth; }
  } guard;
  // The details are read into an item outside the tree first. If any later check fails it is
  // simply freed, and no half-known item is left in a collection.
  std::unique_ptr<TCustomCloudItem> it(CreateCloudItem(nullptr));
  if (!it) return nullptr;
  it->SetFileID(AnID);
  bool multi = false, parentChanged = false;
  UTF8String parentID;
  if (!UpdateFileInfo(it.get(), multi, &parentChanged, &parentID)) return nullptr;
  // Without a name or a parent ID the item has no place in the tree. This also ends the chain at a
  // root that reports no parent.
  if (it->NameView().empty() || parentID.empty()) return nullptr;
  if (it->ItemType() == ciFolder && !it->Folder()) it->AllocateFolder(main);
  TCustomCloudItems* root = main->GetRootItems();
  UnicodeString ppath;
  TCustomCloudItem* parent = root ? root->FindItemByID(parentID, ppath, true) : nullptr;
  if (!parent) parent = CreateItemForID(UTF8Decode(parentID), ppath);
  if (!parent || parent->ItemType() != ciFolder) return nullptr;
  if (!parent->Folder()) parent->AllocateFolder(main);
  // Made in the collection, so that it is counted as any listed item.
  TCustomCloudItem* r = parent->Folder()->Add();
  r->Assign(*it);
  // Comes after Assign, because only then does the new item carry the ID to be indexed.
  if (main->UseFileIDs && !r->IDView().empty()) AddToIndex(main, r);
  ACompletePath = JoinPathParts(parent->FullPathWithBaseFolder(), r->GetFileName(), U("/"));
  return r;
}

// ===========================================================================
// Making a database path usable for an item

UnicodeString DuplicateFolderCandidate(const UnicodeString& Name, int32_t N) {
  // Raises a single trailing digit or else appends N. "Photos" with N = 2 gives "Photos-2", and
  // "Photos-2" gives "Photos-3" whatever N is. "Photos-9" gives "Photos-9-2", since only 0 to 8
  // can be raised within one digit, and "Trip-12" gives "Trip-12-2", as no hyphen precedes its
  // last digit.
  const size_t L = Name.size();
  if (L >= 3 && Name[L - 2] == u'-' && Name[L - 1] >= u'0' && Name[L - 1] <= u'8') {
    UnicodeString r = Name;
    r[L - 1] = char16_t(r[L - 1] + 1);
    return r;
  }
  return Name + U("-") + IntToStr(N);
}

// Called when item is to be stored under a path that another ID may hold in the database. Every
// normal return is true; the outcome is in the other parameters. NeedToRecheck tells the caller to
// look the path up again, with both paths possibly changed. An exrecnum below 1 asks for the
// lookup to be done here.
bool TCustomCloudStorage::MakeSurePathCanBeUsedForID(
    UnicodeString& CompletePath, UnicodeString& CompletePathForDB, TCustomCloudItem* item,
    int64_t& exrecnum, bool& NeedToRecheck, bool* PNoLongerExists, bool* PParentChanged,
    bool RaiseIfDuplicateFolder, TStringList* RecursionList) {
  NeedToRecheck = false;
  if (!item) return true;
  TCustomCloudStorage* main = GetMainDrive();
  bool ownLookup = false;
  if (exrecnum < 1) {
    exrecnum = TCloudFolderListDB::FindRecord
                   ? TCloudFolderListDB::FindRecord(main, CompletePathForDB)
                   : 0;
    if (exrecnum < 1) return true;
    ownLookup = true;
  }
  // Gives back the record's usage on every exit, exceptions included, but only if the lookup was
  // made here; a record passed in stays the caller's. Rec is a reference, so setting exrecnum to 0
  // further down also cancels this release.
  struct TRelease {
    TCustomCloudStorage* M;
    int64_t& Rec;
    bool Own;
    ~TRelease() {
      if (Own && Rec > 0 && TCloudFolderListDB::UnlockListUsage)
        TCloudFolderListDB::UnlockListUsage(M, Rec, "Cloud.MakeSurePathCanBeUsedForID");
    }
  } release{main, exrecnum, ownLookup};

  TCloudDBRecordFacts rec;
  if (!TCloudFolderListDB::ReadRecord || !TCloudFolderListDB::ReadRecord(main, exrecnum, rec))
    return true;
  // The record already belongs to this item, so there is no conflict.
  if (rec.StoredID == item->FileIDUTF8()) return true;
  // Two non-folders under one path are not handled here. The steps below are for cases in which at
  // least one side is a folder.
  if (item->ItemType() != ciFolder && !rec.IsFolder) return true;
  TCustomCloudItem* parentItem = item->ParentFolder();
  if (!parentItem || !item->Collection()) return true;

  FlThreadLog(U("MakeSurePathCanBeUsedForID examining dupe: ") + CompletePathForDB);
  const UnicodeString oldName = item->GetFileName();
  // Swaps the last segment in both forms of the path together, so that they keep naming the same
  // item. With N = "Photos-2", "/Docs/Photos" becomes "/Docs/Photos-2".
  auto updatePaths = [&](const UnicodeString& N) {
    const UnicodeString was = CompletePath;
    CompletePathForDB =
        JoinPathParts(ExtractFilePathAny(CompletePathForDB), CloudCacheDBName(N), U("\\"));
    CompletePath = JoinPathParts(ExtractURLPath(CompletePath), N, U("/"));
    FlThreadLog(U("MakeSurePathCanBeUsedForID updating path from ") + was);
    FlThreadLog(U("   to ") + CompletePath);
  };

  // 1. The item itself, refreshed once in its life.
  bool exists = true, parentChanged = false;
  UTF8String newParent;
  if (!(item->Flags() & cifFileInfoRefreshed)) {
    bool multi = false;
    exists = UpdateFileInfo(item, multi, &parentChanged, &newParent);
    // Set after the request whether or not the item was found, so later calls skip it. If the
    // request raises, the flag stays unset and the next call asks again.
    item->SetFlags(item->Flags() | cifFileInfoRefreshed);
  }
  // If the item cannot be followed to its new parent, or that parent is outside the base folder,
  // it counts as no longer existing for this drive.
  if (exists && parentChanged) {
    if (HandleParentChanged(item, newParent)) {
      NeedToRecheck = true;
      if (PParentChanged) *PParentChanged = true;
      CompletePath = item->FullPathWithBaseFolder();
      CompletePathForDB = FlPathForDB(CompletePath);
      return true;
    }
    exists = false;
  }
  if (!exists) {
    if (PNoLongerExists) *PNoLongerExists = true;
    FlThreadLog(U("MakeSurePathCanBeUsedForID: no longer exists: ") + CompletePathForDB);
    return true;
  }
  // The refresh brought another name than the tree had. The conflict may be gone under the new
  // path, so the caller has to look that one up before anything is renamed.
  if (item->GetFileName() != oldName) {
    NeedToRecheck = true;
    FlThreadLog(U("MakeSurePathCanBeUsedForID: item has a new name: ") + CompletePathForDB);
    updatePaths(item->GetFileName());
    return true;
  }

  // 2. The holder of the record.
  UnicodeString hpath;
  // The record's ID is looked up in the tree to find the item it was written for. An empty ID, or
  // one unknown to the tree, leaves no holder, and the path then counts as free.
  TCustomCloudItems* root = main->GetRootItems();
  TCustomCloudItem* holder =
      root && !rec.StoredID.empty() ? root->FindItemByID(rec.StoredID, hpath, true) : nullptr;
  bool holderExists = holder != nullptr;
  if (holder) {
    bool multi = false, hChanged = false;
    UTF8String hParent;
    holderExists = UpdateFileInfo(holder, multi, &hChanged, &hParent);
    if (holderExists && hChanged) {
      // The holder has moved to another folder, so the conflict may be over; the caller's new
      // lookup decides.
      if (HandleParentChanged(holder, hParent)) {
        NeedToRecheck = true;
        return true;
      }
      holderExists = false;
    }
    FlThreadLog(U("MakeSurePathCanBeUsedForID: Dupe Really Exists: ") + FlBoolText(holderExists) +
                U(", Name: ") + holder->GetFileName());
    // The holder exists but under another path: the record has an outdated place. Moving the
    // record to the holder's present path frees CompletePath for the item, without any rename on
    // the service.
    if (holderExists && !CompareItemName(EnsureLeadingSlash(holder->FullPathWithBaseFolder()),
                                         EnsureLeadingSlash(CompletePath))) {
      FlThreadLog(U("MakeSurePathCanBeUsedForID detected name change for existing DB item ") +
                  oldName);
      FlThreadLog(U("   -> now: ") + holder->GetFileName());
      // The usage is given back before the record is renamed, also when the caller had looked it
      // up. Zeroing exrecnum keeps it from being released twice and tells the caller that its
      // number no longer holds.
      if (TCloudFolderListDB::UnlockListUsage)
        TCloudFolderListDB::UnlockListUsage(main, exrecnum, "Cloud.AddItemToDB2");
      exrecnum = 0;
      const UnicodeString to = holder->FullPathWithBaseFolder();
      const bool ok =
          TCloudFolderListDB::RenameEntryInDB &&
          TCloudFolderListDB::RenameEntryInDB(main, holder, CompletePath, to,
                                              holder->ItemType() == ciFolder, RecursionList);
      // Going on after a failed rename would put two IDs under one path in the database.
      if (!ok) throw Exception(U("Cannot rename in DB: ") + CompletePathForDB + U(" to ") + to);
      NeedToRecheck = true;
      return true;
    }
  }
  if (!holderExists) {
    FlThreadLog(U("MakeSurePathCanBeUsedForID: dupe no longer exists: ") + CompletePathForDB);
    // The record is stale: the path is free for the item. A record of a
    // holder the tree knows is removed, and the caller looks again.
    if (holder && TCloudFolderListDB::DeleteItemFromDB) {
      TCloudFolderListDB::DeleteItemFromDB(main, holder->FullPathWithBaseFolder(), false);
      NeedToRecheck = true;
    }
    return true;
  }

  // 3. A real duplicate: two IDs under one name, one of them a folder. The
  // item (not the holder) gets a name of its own; neither is merged.
  if (main->RenameDuplicateFolders || RenameDuplicateFolders) {
    FlThreadLog(U("MakeSurePathCanBeUsedForID: handle actually existing dupe: ") +
                CompletePathForDB);
    // For "Photos-2" the first try is "Photos-3". If the tree has that name already, the flag
    // switches to appending, and the next tries are "Photos-2-3" and "Photos-2-4". Otherwise the
    // digit rule would offer "Photos-3" in every round.
    bool digitRuleTaken = false;
    for (int32_t n = 2; n <= 100; ++n) {
      const UnicodeString name = item->GetFileName();
      UnicodeString cand = DuplicateFolderCandidate(name, n);
      // Photos-2 with Photos-3 taken: further attempts count on from the name.
      if (digitRuleTaken && cand != name + U("-") + IntToStr(n)) cand = name + U("-") + IntToStr(n);
      try {
        bool rel = false;
        const UnicodeString parentPath = parentItem->PathWithinTree(GetBaseFolderItem(this), rel);
        TCustomCloudItems* pc = item->Collection();
        // Checking the tree first saves a rename request for a name known to be in use.
        if (FindItemInCollection(this, pc, parentItem->FileIDUTF8(), cand, parentPath, ciUnknown,
                                 false, false, false, UTF8String(), true, false)) {
          if (cand != name + U("-") + IntToStr(n)) digitRuleTaken = true;
          continue;
        }
        if (!FTPRename(item, cand, parentItem, JoinPathParts(parentPath, cand, U("/")), nullptr,
                       nullptr, main, false))
          continue;
        // Set only after the service accepted the name. Should a step below raise, the handler
        // takes it back.
        NeedToRecheck = true;
        updatePaths(cand);
        const UnicodeString line = item->ItemType() == ciFolder
                                       ? U("Renamed duplicate folder ") + oldName + U(" to ") +
                                             cand + U(" in ") + parentPath
                                       : U("Renamed a file that has the same name as a folder: ") +
                                             oldName + U(" to ") + cand + U(" in ") + parentPath;
        FlProfileLog(line);
        FlThreadLog(line);
        {
          // The name index still files the item under its old name, so both are changed under one
          // lock.
          TCriticalSectionLock L(item->Collection()->LocalCS());
          item->SetFileName(cand);
          item->Collection()->ClearLocalNameIndex();
        }
        break;
      } catch (EQVFTPCanceled&) {
        // A cancelled run has to leave the loop; the general handler below would count it as a
        // failed attempt and try the next name.
        throw;
      } catch (Exception&) {
        NeedToRecheck = false;
        // Exceptions in the rounds up to n = 10 lead to the next name; a later one ends the
        // attempts. Names found taken, or refused without an exception, go on up to n = 100.
        if (n > 10) break;
      }
    }
  }
  // No new name was found, or renaming is switched off. The caller chooses between an error and
  // going on with a database that is marked to be made anew after processing.
  if (!NeedToRecheck) {
    if (RaiseIfDuplicateFolder) {
      FlProfileLog(UnicodeString());
      FlProfileLog(U("** WARNING: a duplicate folder name exists on your cloud storage."));
      FlProfileLog(U("** Quorvanta cannot process duplicate folders."));
      FlProfileLog(U("** Please remove this duplication: ") + rec.Name);
      FlProfileLog(UnicodeString());
      throw Exception(U("Duplicate folder name found: ") + rec.Name + U(", cannot use DB"));
    }
    main->CreateNewDatabaseAfterProcessing = true;
  }
  return true;
}

// ===========================================================================
// Folders of the change data

namespace {

// Thrown inside the object-start search; reported with its own prefix.
struct TFlParseError {};

} // namespace

// Searches the text for markers and does not parse the JSON as a whole. For each folder marker it
// finds the object around it, reads status, ID, parent and name inside that object, and adds an
// entry. The text can be far larger than memory should hold, so it passes through a sliding
// buffer.
void TCustomCloudStorage::MakeFolderList(const AnsiString& s, TStream* sFile) {
  if (!GetChangesNeedsFolderList) return;
  // Without its marker no folder of the changes would be found, and their
  // items would be dropped as having no known parent.
  if (KindFolderJSON.empty() || FileIDJSON.empty() || NameJSON.empty() || ParentsJSON.empty() ||
      StatusJSON.empty())
    throw ECloudException(u"The folder list of " + UTF8Decode(txtProtocolName()) +
                          u" cannot be made from its changes: the driver names no folder markers");
  auto status = [&](const UnicodeString& T) {
    if (FOrbProtocol) FOrbProtocol->NotifyFTPStatus(T, true);
  };
  status(U("Generating Folder Structure"));
  CheckpointW(U("MakeFolderList"));
  // An existing list is extended. Otherwise a new one starts with the folders of the tree, so that
  // changed folders can refer to parents that the change data does not mention.
  if (!FUsingExistingFolderList) {
    FreeFolderList();
    FolderList = new TQVThreadSafeBTreeAnsiStringList();
    FolderList->SetOwnsObjects(true);
    FolderList->SetCaseSensitive(cStorageIsCaseSensitive);
    AddFoldersFromTreeToFolderList(GetBaseFolderItems(this),
                                   FSessionData ? FSessionData->FBaseFolderId : UTF8String());
  } else if (!FolderList) {
    FolderList = new TQVThreadSafeBTreeAnsiStringList();
    FolderList->SetOwnsObjects(true);
    FolderList->SetCaseSensitive(cStorageIsCaseSensitive);
  }

  // The text: s, then the file from its start, through a buffer that drops
  // what was scanned and appends the next chunk.
  AnsiString buf = s;
  int64_t processed = 1; // 1-based: the scan position
  bool end = false;
  if (sFile) sFile->Seek(0, soBeginning);
  auto ended = [&] { return end || !sFile || sFile->Position() >= sFile->Size(); };
  int64_t dropped = 0; // bytes cut off the front so far
  // Wraps FillJSONBuffer, which lowers processed by what it cuts off the front. If processed falls
  // from 5001 to 1, then 5000 bytes went, and dropped plus the buffer position still gives the
  // place in the whole text.
  auto refill = [&](bool Force, bool Drop) {
    const int64_t was = processed;
    FillJSONBuffer(buf, processed, sFile, nullptr, end, Force, Drop);
    if (processed != was) dropped += was - processed;
  };
  refill(false, false);
  if (buf.empty()) throw EQVFTPError(U("Empty Buffer in ACD->MakeFolderList"));

  const AnsiString& kind = KindFolderJSON;
  auto restFrom = [&](size_t At) {
    return UTF8DecodeLenient(buf.substr(std::min(At, buf.size())));
  };
  auto stopLine = [&](const AnsiString& Marker, size_t From) {
    FlThreadLog(U("Stopping because ") + UTF8DecodeLenient(Marker) +
                U(" not found in string (EndReached=") + FlBoolText(ended()) + U("):"));
    FlThreadLog(restFrom(From));
  };
  int32_t counter = 0;
  int64_t lastAbs = -1;
  for (;;) {
    size_t pos = size_t(processed - 1);
    const int64_t abs = dropped + int64_t(pos);
    // Each round has to start further on in the whole text. The position in the buffer would not
    // do for this test, as it can repeat after a cut.
    if (abs == lastAbs) throw Exception("Error creating folder list (endless loop prevention)");
    lastAbs = abs;
    refill(false, true);
    pos = size_t(processed - 1);
    size_t m = kind.empty() ? AnsiString::npos : buf.find(kind, pos);
    // Text from pos onwards is kept when a chunk is appended, so a marker split between two chunks
    // is found once its second half arrives.
    while (m == AnsiString::npos && !ended() && !kind.empty()) {
      refill(true, true);
      pos = size_t(processed - 1);
      m = buf.find(kind, pos);
    }
    if (m == AnsiString::npos) {
      stopLine(kind, pos);
      break;
    }
    // The object's end may not be in the buffer yet, so with less than 1 MiB behind the marker
    // more is read. Nothing is cut off here, because m and pos are positions in the buffer and
    // would no longer fit.
    if (buf.size() - m < 1048576 && !ended()) refill(true, false);

    // The object around the marker: its start going back, its end forward.
    size_t start = 0;
    try {
      // The level says how many objects lie between the marker and its entry. With level 1 in
      // {"id":"7","x":{"kind":"folder"}}, the first "{" going back lowers it to 0 and the second
      // is the start. Braces inside strings are not counted.
      int32_t level = KindFolderLevelWithinJSON;
      bool inStr = false, found = false;
      for (size_t i = m; i-- > 0;) {
        // Text before pos belongs to objects already dealt with. Reaching it means that the marker
        // has no start of its own, and going on would mix two entries.
        if (i < pos) throw TFlParseError();
        const char c = buf[i];
        if (c == '"') {
          if (!(inStr && i > 0 && buf[i - 1] == '\\')) inStr = !inStr;
        } else if (!inStr) {
          if (c == '}') {
            ++level;
          } else if (c == '{') {
            if (level == 0) {
              start = i;
              found = true;
              break;
            }
            --level;
          }
        }
        if (i == 0) break;
      }
      if (!found) start = 0;
    } catch (TFlParseError&) {
      throw EQVFTPErrorDoNotRetry(U("Folder List Parsing Error: Folder List Parsing Error"));
    }
    size_t objEnd = buf.size(); // one past the object's last character
    bool hasEnd = false;
    {
      int32_t level = KindFolderLevelWithinJSON;
      // The marker must end outside a string, with its closing quote included if it has one;
      // otherwise strings and structure would be swapped from here on.
      bool inStr = false, esc = false;
      for (size_t i = m + kind.size(); i < buf.size(); ++i) {
        const char c = buf[i];
        if (c == '"') {
          if (esc)
            esc = false;
          else
            inStr = !inStr;
        } else if (c == '\\' && inStr) {
          // Two backslashes in a row cancel each other, so the quote after them closes the string.
          // A single one makes the next quote part of the text.
          esc = !esc;
        } else if (!inStr && c == '{') {
          ++level;
        } else if (!inStr && c == '}') {
          if (level == 0) {
            objEnd = i + 1;
            hasEnd = true;
            break;
          }
          --level;
        } else {
          esc = false;
        }
      }
    }
    // The next search starts behind this object, or just behind the marker if no end was found. It
    // is set before the field checks, so each "continue" below moves on. With objEnd 300 this
    // gives 301, which is position 300 counted from 0.
    processed = int64_t(hasEnd ? objEnd : m + kind.size()) + 1;

    // The folder's fields, each found from the object's start and inside it.
    auto inside = [&](size_t At) { return At != AnsiString::npos && At >= start && At < objEnd; };
    auto valueAt = [&](size_t At, char Delim) {
      const char* endPos = nullptr;
      return CopyUntilDelimiter(buf.c_str() + At, Delim, endPos);
    };
    size_t st = buf.find(StatusJSON, start);
    if (st == AnsiString::npos) {
      stopLine(AnsiString("\"status\":\""), start);
      break;
    }
    // A status marker beyond objEnd belongs to a later entry, so this folder is skipped, as is one
    // with another status than the wanted one.
    if (!inside(st) || !inside(st + StatusJSON.size()) ||
        valueAt(st + StatusJSON.size(), StatusJSONDelim) != StatusJSONShouldBe)
      continue;
    // The second status is optional: if its marker is nowhere in the buffer from here on, the
    // folder passes. If it is found, it must lie in this object and have the expected value.
    if (!StatusJSON2.empty()) {
      const size_t s2 = buf.find(StatusJSON2, start);
      if (s2 != AnsiString::npos &&
          (!inside(s2) || !inside(s2 + StatusJSON2.size()) ||
           valueAt(s2 + StatusJSON2.size(), StatusJSONDelim) != StatusJSON2ShouldBe))
        continue;
    }
    const size_t idAt = buf.find(FileIDJSON, start);
    if (idAt == AnsiString::npos) {
      stopLine(FileIDJSON, start);
      break;
    }
    if (!inside(idAt) || !inside(idAt + FileIDJSON.size())) continue;
    const UTF8String id = valueAt(idAt + FileIDJSON.size(), '"');
    const size_t pa = buf.find(ParentsJSON, start);
    if (!inside(pa)) continue;
    size_t parentsFrom = pa + ParentsJSON.size();
    if (!ParentsJSON2.empty()) {
      // Searched only from behind the first marker, so the same text earlier in the object is not
      // taken for the parent.
      const size_t p2 = buf.find(ParentsJSON2, parentsFrom);
      if (!inside(p2)) continue;
      parentsFrom = p2 + ParentsJSON2.size();
    }
    if (!inside(parentsFrom)) continue;
    AnsiString parents = valueAt(parentsFrom, ParentsJSONClosingDelim);
    const size_t na = buf.find(NameJSON, start);
    if (na == AnsiString::npos || na >= objEnd || !inside(na + NameJSON.size())) continue;
    UnicodeString name = DecodeJSONStringUTF8(valueAt(na + NameJSON.size(), '"'));
    if (QuorvantaDebugMode && name.find(u':') != UnicodeString::npos)
      FlProfileLog(U("Folder Name With Colon: ") + name);
    // Comes after the JSON decoding, since an escaped slash turns into a plain "/" only there.
    name = ReplaceCharsFromCloudToLocal(name);
    if (name.empty()) continue;
    // Counts the folders read, including those already in the list. The status line and the check
    // for an abort come once per 1000, to keep the loop fast.
    if (++counter % 1000 == 0) {
      status(U("Generating Folder Structure: ") + IntToStr(counter) + U(" Folders"));
      TCloudHost::RaiseIfAbortingHook(U("MakeFolderList"));
    }
    // The first entry for an ID wins, so a folder taken over from the tree keeps its name and
    // parent even if the changes mention it again.
    if (FolderList->Find(id)) {
      if (EnsureThreadProtocolLog()) FlProfileLog(U("Already existed."));
      FlThreadLog(U("Already existed."));
      continue;
    }
    auto* e = new TFolderListInfo(GetMainDrive());
    e->Name = name;
    if (!parents.empty() && parents.front() == '"') parents.erase(0, 1);
    // Only logged: the folder is added all the same.
    if (parents.empty()) FlThreadLog(U("no parent: ") + name);
    e->FolderID = id;
    // Takes the first parent only. From "p1","p2" the leading quote was removed above, and the
    // token then ends at the next quote, which leaves p1.
    e->ParentID = FetchTokenMultiAnsi(parents, '"', ',', ' ', ']', '\0', '\0', true);
    const UnicodeString line = U("Adding to folder list: ") + name + U(" (") +
                               UTF8DecodeLenient(id) + U("), parent: ") +
                               UTF8DecodeLenient(e->ParentID);
    FlThreadLog(line);
    if (EnsureThreadProtocolLog()) FlProfileLog(line);
    // The list owns the entry from here on. Its PathAndName is not set here. The higher count
    // makes MakeParentIDList rebuild its index at the next call.
    FolderList->AddObject(id, e);
  }
  status(U("Folder Structure Complete"));
}
