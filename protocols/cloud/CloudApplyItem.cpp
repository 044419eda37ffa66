// One item of a listing or a change feed applied to the item tree and the
// cache database: new, updated, renamed in place, moved here from another
// folder (its loaded subtree kept), type changed, removed. Also the release
// of one ID of an item that may carry several, and an item built from an ID.
#include <cstdio>
#include <memory>

#include "BasicsPaths.h"
#include "CloudCacheDB.h"
#include "CloudItems.h"
#include "CloudJSONRead.h"
#include "CloudPaths.h"
#include "CloudStorage.h"
#include "QVGlobal.h"
#include "QVJSON.h"

namespace {

void ApiThreadLog(const UnicodeString& Line) {
  LogCloudLine(Line);
}
void ApiRunLog(const UnicodeString& Line) {
  if (ThreadRunLogOpen()) ThreadLogLine(MaskCloudLogText(Line));
}
UnicodeString ApiBool(bool B) {
  return B ? u"True" : u"False";
}

// A child collection taken from a moved folder; freed unless re-attached.
struct TApiDetached {
  TCustomCloudItems* Items = nullptr;
  ~TApiDetached() { delete Items; }
  TCustomCloudItems* Release() {
    TCustomCloudItems* R = Items;
    Items = nullptr;
    return R;
  }
};

// A "/" cannot stand in one name of the tree; a backslash is a name's own
// (the cache database holds it, and the engine names it as one it cannot
// carry rather than never seeing it).
bool ApiHasSlash(const UnicodeString& N) {
  return N.find(u'/') != UnicodeString::npos;
}

UnicodeString ApiStripBase(TCustomCloudStorage* S, const UnicodeString& Path) {
  TSessionData* SD = S->GetMainDrive()->SessionData();
  const UnicodeString B = StripTrailingSlash(EnsureLeadingSlash(SD ? SD->BaseFolder : u""));
  const UnicodeString P = EnsureLeadingSlash(Path);
  if (B.empty() || B == u"/") return P;
  if (P.compare(0, B.size(), B) == 0 && (P.size() == B.size() || P[B.size()] == u'/'))
    return P.size() == B.size() ? UnicodeString(u"/") : P.substr(B.size());
  return Path;
}

} // namespace

bool TCustomCloudStorage::PassOverUnusableName(const UnicodeString& Name, const UnicodeString& ID,
                                               const UnicodeString& CompletePath) {
  if (!Name.empty() && Name != u"." && Name != u"..") return false;
  UnicodeString Folder = ApiStripBase(this, CompletePath);
  while (!Folder.empty() && Folder.front() == u'/')
    Folder.erase(0, 1);
  if (!Folder.empty() && Folder.back() != u'/') Folder += u'/';
  const UnicodeString Why =
      UnicodeString(u"the service listed ") +
      (Name.empty() ? u"an empty name" : u"a path that leads out of its folder") + u" (ID " + ID +
      u" in " + (Folder.empty() ? UnicodeString(u"the base folder") : u"\"" + Folder + u"\"") +
      u")";
  const UnicodeString L = u"Item passed over: " + Why + u": \"" + Name + u"\"";
  ApiRunLog(L);
  ApiThreadLog(L);
  // Not known whole: the next run lists the folder again (and names the
  // item again) rather than taking it from the cache.
  TCustomCloudStorage* Main = GetMainDrive();
  {
    std::lock_guard<std::mutex> G(Main->FPassedOverFoldersLock);
    Main->FPassedOverFolders.emplace(CompletePath, Why);
  }
  Main->MarkFolderReadabilityInDB(CompletePath, Why, false);
  TCloudProtocolLink* Link = Main->OrbProtocol();
  if (!Link) Link = FOrbProtocol;
  if (Link) Link->NotifyPassedOver(UTF8Encode(Folder + Name), Why);
  return true;
}

void TCustomCloudStorage::MarkFoldersWithNamesPassedOverInDB() {
  std::map<UnicodeString, UnicodeString> Folders;
  {
    std::lock_guard<std::mutex> G(FPassedOverFoldersLock);
    Folders = FPassedOverFolders;
  }
  for (const auto& [Path, Why] : Folders)
    MarkFolderReadabilityInDB(Path, Why, false);
}

TCustomCloudItem* TCustomCloudStorage::CreateItemFromJSONWithDBHandling(
    const UnicodeString& CompletePath, TCustomCloudItems* FolderItems, TJSONObject* jo,
    UnicodeString& AnItemCompletePath, const UnicodeString& LitemName, const UnicodeString& LitemID,
    bool isFolder, bool isDeletedItem, bool IsAvailableItem, bool IsCopyItem) {
  TCloudHost::RaiseIfAbortingHook(u"CreateItemFromJSONWithDBHandling.1");
  const bool Nameless = LitemName.empty();
  if (Nameless && !(isDeletedItem && DeletedItemsLackNameInJSON))
    ApiRunLog(u"File with no name (ID:" + LitemID + u") detected in folder " + CompletePath +
              u", file is being ignored");
  if (ApiHasSlash(LitemName)) {
    const UnicodeString L =
        u"Item name contains a slash or backslash and is therefore ignored: " + LitemName;
    ApiRunLog(L);
    ApiThreadLog(L);
    return nullptr;
  }
  if (!(IsAvailableItem || isDeletedItem)) return nullptr;
  // A name no folder can hold is never entered: the run names it.
  // (A service that tells items by path still gives each its ID.)
  if (IsAvailableItem && !isDeletedItem &&
      PassOverUnusableName(LitemName, LitemID.empty() ? CloudJSONText(jo, u"id") : LitemID,
                           CompletePath))
    return nullptr;
  if (Nameless && !DeletedItemsLackNameInJSON) return nullptr;
  AnItemCompletePath = Nameless ? UnicodeString() : JoinPathParts(CompletePath, LitemName, u"/");

  TCustomCloudItem* Existing = nullptr;
  bool GotIt = false, MovedHere = false, Renamed = false, SameType = false;
  UnicodeString PrevName, OldCompletePath;
  TApiDetached Detached;
  const UTF8String IDUTF8 = UTF8Encode(LitemID);

  // The item in the target collection.
  if (FolderItems) {
    TCriticalSectionLock L(FolderItems->LocalCS());
    int32_t Count = 0;
    try {
      Count = FolderItems->Count();
    } catch (const Exception& E) {
      ApiThreadLog(u"Exception: " + E.Message());
      return nullptr;
    }
    if (Count < 0 || Count > 1000000000) {
      char Addr[32];
      snprintf(Addr, sizeof(Addr), "%p", static_cast<void*>(FolderItems));
      const UnicodeString M = u"Invalid FolderItems for " + LitemName + u", Count=" +
                              IntToStr(Count) + u", FolderItems=" + UTF8DecodeLenient(Addr);
      ApiThreadLog(M);
      throw Exception(M);
    }
    const bool ByID = UseFileIDs && !LitemID.empty();
    if (Count >= 50) {
      Existing = ByID ? FolderItems->FindIDViaIndex(IDUTF8, true)
                      : FolderItems->FindNameViaIndex(LitemName, true);
    } else {
      for (int32_t i = 0; i < Count && !Existing; ++i) {
        TCustomCloudItem* c = FolderItems->Items(i);
        if (ByID ? c->FileIDUTF8() == IDUTF8 : CompareItemName(c->GetFileName(), LitemName))
          Existing = c;
      }
    }
    if (Existing) {
      GotIt = true;
      SameType = Existing->ItemType() == (isFolder ? ciFolder : ciFile);
      PrevName = Existing->GetFileName();
      Renamed = PrevName != LitemName;
      OldCompletePath = JoinPathParts(CompletePath, PrevName, u"/");
    }
  }

  // A feed may give a file made under a name before the removal of the
  // file that held it: the database record at that path is then the new
  // file's, and stays.
  const auto NameHeldByAnother = [&](TCustomCloudItems* C, const UnicodeString& Name) {
    if (isFolder || !C || Name.empty()) return false;
    TCriticalSectionLock L(C->LocalCS());
    for (int32_t i = 0; i < C->Count(); ++i) {
      TCustomCloudItem* c = C->Items(i);
      if (c && c->FileIDUTF8() != IDUTF8 && CompareItemName(c->GetFileName(), Name)) return true;
    }
    return false;
  };

  // A type change or a removal releases the item found here.
  if (Existing && (!SameType || isDeletedItem)) {
    ApiThreadLog(u"Deleting item (A) with ID " + LitemID + u"  /  " + LitemName);
    if (!SameType && !isDeletedItem && StorageDB && !CreateNewDatabaseAfterProcessing)
      DeleteItemFromDB(OldCompletePath, true);
    FreeItemOrAtLeastRemoveIDFromIt(Existing, LitemID);
    Existing = nullptr;
    if (isDeletedItem && NameHeldByAnother(FolderItems, PrevName)) OldCompletePath.clear();
  }

  // Elsewhere in the tree: moved here, or being removed.
  if (!GotIt && !LitemID.empty()) {
    TCustomCloudItems* B = GetBaseFolderItems(this);
    UnicodeString Rel;
    TCustomCloudItem* Found = B ? B->FindItemByID(IDUTF8, Rel, false) : nullptr;
    if (Found) {
      TSessionData* SD = GetMainDrive()->SessionData();
      if (!Rel.empty())
        OldCompletePath = JoinPathParts(SD ? SD->BaseFolder : UnicodeString(), Rel, u"/");
      ApiThreadLog(u"Deleting item (B) with ID " + LitemID + u"  /  " + Found->GetFileName());
      if (!isDeletedItem && Found->ItemType() == ciFolder && Found->Folder()) {
        Detached.Items = Found->ExtractFolder();
        if (Detached.Items) Detached.Items->SetCloudFolder(nullptr);
      }
      TCustomCloudItems* Holder = Found->Collection();
      const UnicodeString FoundName = Found->GetFileName();
      FreeItemOrAtLeastRemoveIDFromIt(Found, LitemID);
      if (NameHeldByAnother(Holder, FoundName)) OldCompletePath.clear();
      if (StorageDB && !CreateNewDatabaseAfterProcessing && !OldCompletePath.empty())
        DeleteItemFromDB(OldCompletePath, false);
      GotIt = true;
      MovedHere = true;
      Renamed = false;
    }
  }

  if (isDeletedItem) {
    ++FItemsInTrash;
    if (GotIt && StorageDB && !CreateNewDatabaseAfterProcessing && !OldCompletePath.empty())
      DeleteItemFromDB(OldCompletePath, true);
    if (!GotIt) {
      ApiThreadLog(u"Item to delete not found in tree: " + LitemID + u" in path " + CompletePath);
      if (FolderItems && FolderItems->CloudFolder())
        ApiThreadLog(u" with parent ID " + FolderItems->CloudFolder()->GetFileID());
    }
  }
  if (!IsAvailableItem) return nullptr;

  ApiThreadLog(u"Adding to tree: " + AnItemCompletePath + u", Renamed=" + ApiBool(Renamed) +
               u", Gotit=" + ApiBool(GotIt) + u", Item Count: " +
               IntToStr(FolderItems ? FolderItems->Count() : 0));
  if (Renamed)
    ApiThreadLog(u"RENAME DETECTED: " + PrevName + u"  -->>  " + LitemName + u", ID: " + LitemID);
  if (!FolderItems) {
    ApiRunLog(u"Ignoring item without parent: " + LitemName);
    return nullptr;
  }

  TCustomCloudItem* Item = nullptr;
  bool Unique = false;
  try {
    Item = CreateItemForJSON(FolderItems, jo, Existing, &AnItemCompletePath, false);
  } catch (const Exception& E) {
    const UnicodeString M = E.Message();
    if (UpperCase(M).find(u"DUPLIC") != UnicodeString::npos) {
      ApiRunLog(u"Error creating JSON, retrying with temp dupe name: " + M);
      AddFolderToRescan(ApiStripBase(this, CompletePath));
      CreateNewDatabaseAfterProcessing = true;
      try {
        Item = CreateItemForJSON(FolderItems, jo, Existing, &AnItemCompletePath, true);
        Unique = true;
      } catch (const Exception& E2) {
        ApiRunLog(u"Error creating JSON: " + E2.Message());
        return nullptr;
      }
    } else {
      ApiRunLog(u"Error creating JSON: " + M);
      return nullptr;
    }
  }
  if (!Item) return nullptr;
  // The path follows the name the item got (a unique one, or the driver's
  // own spelling), so that its record lands where the item is.
  if (!Nameless) AnItemCompletePath = JoinPathParts(CompletePath, Item->GetFileName(), u"/");
  if (Unique) {
    Item->SetFlags(Item->Flags() | cifTempNameAfterConflict);
    if (Item->ItemType() == ciFolder) {
      AddFolderToRescan(ApiStripBase(this, AnItemCompletePath));
      CreateNewDatabaseAfterProcessing = true;
    }
  } else {
    Item->SetFlags(Item->Flags() & ~cifTempNameAfterConflict);
  }

  // The moved folder's loaded subtree goes with it.
  if (Item->ItemType() == ciFolder && Detached.Items) {
    if (Item->Folder() && Item->Folder()->Count() > 0) {
      // The new item brought its own children: the old subtree goes.
    } else {
      TCustomCloudItems* Old = Item->ExtractFolder();
      delete Old;
      TCustomCloudItems* Sub = Detached.Release();
      Sub->SetCloudFolder(Item);
      Item->SetFolder(Sub);
      if (StorageDB && !CreateNewDatabaseAfterProcessing)
        AddFolderToDB(Sub, AnItemCompletePath, true, true, false);
    }
  }

  if (Renamed) {
    bool PrevStill = false;
    {
      TCriticalSectionLock L(FolderItems->LocalCS());
      for (int32_t i = 0; i < FolderItems->Count() && !PrevStill; ++i)
        PrevStill =
            FolderItems->Items(i) != Item && FolderItems->Items(i)->GetFileName() == PrevName;
    }
    if (PrevStill) {
      ApiThreadLog(u"GotPrevStill=true, LPrevName=" + PrevName);
    } else if (StorageDB) {
      if (Item->ItemType() == ciFolder) {
        if (!CreateNewDatabaseAfterProcessing &&
            !RenameEntryInDB(Item, OldCompletePath, AnItemCompletePath, true))
          CreateNewDatabaseAfterProcessing = true;
        RenameInFolderList(Item->GetFileID(), LitemName, AnItemCompletePath);
      } else if (!CreateNewDatabaseAfterProcessing) {
        DeleteItemFromDB(OldCompletePath, false);
      }
    }
  }

  if (StorageDB) {
    if (!CreateNewDatabaseAfterProcessing) {
      UnicodeString P = AnItemCompletePath;
      AddItemToDB(Item, P, GotIt, false);
    }
    ++FItemsAdded;
  }
  (void)MovedHere;

  if (Item->ItemType() == ciFolder &&
      (!Item->Folder() || !Item->Folder()->FolderRead() || IsCopyItem)) {
    if (!Item->Folder()) Item->AllocateFolder(this);
    GetFolderInfo(Item->Folder(), IDUTF8, AnItemCompletePath, true, false, true);
  }
  return Item;
}

void TCustomCloudStorage::FreeItemOrAtLeastRemoveIDFromIt(TCustomCloudItem*& it,
                                                          const UnicodeString& AnID) {
  if (!it) return;
  if (!AnID.empty()) ApiRunLog(u"FreeItemOrAtLeastRemoveIDFromIt(" + AnID + u")");
  TCustomCloudItems* C = it->Collection();
  TCriticalSectionLock L(C ? C->LocalCS() : nullptr);
  const UTF8String ID = UTF8Encode(AnID);
  RemoveFromIndex(GetMainDrive(), ID);
  if (!AnID.empty() && ID != it->FileIDUTF8()) {
    TStringList* A = it->AdditionalIDs();
    const int32_t i = A ? A->IndexOf(AnID) : -1;
    if (i >= 0) {
      A->Delete(i);
      ApiRunLog(u"Removed from AdditionalIDs: " + AnID);
    } else {
      const UnicodeString M = u"Could not delete " + AnID + u", the item ID is " + it->GetFileID() +
                              (A ? u" and the additional IDs are " + A->CommaText()
                                 : UnicodeString(u" and there are not additional IDs."));
      ApiRunLog(M);
      ApiThreadLog(M);
    }
    return;
  }
  TStringList* A = it->AdditionalIDs();
  if (A && A->Count() > 0) {
    const UnicodeString NewID = A->Strings(A->Count() - 1);
    A->Delete(A->Count() - 1);
    it->SetFileID(NewID);
    AddToIndex(GetMainDrive(), it);
    ApiRunLog(u"Removed " + AnID + u" and replaced with additional ID: " + NewID);
    try {
      bool Multi = false;
      if (!UpdateFileInfo(it, Multi, nullptr, nullptr)) {
        delete it;
        it = nullptr;
      }
    } catch (const Exception& E) {
      const UnicodeString M =
          u"Error updating file info for " + it->GetFileName() + u": " + E.Message();
      ApiRunLog(M);
      ApiThreadLog(M);
    }
    return;
  }
  ApiRunLog(u"Freed completely: " + AnID);
  delete it;
  it = nullptr;
}
