#include "CloudPaths.h"

#include <chrono>
#include <memory>
#include <thread>

#include "CloudHost.h"
#include "CloudListing.h"
#include "CloudSession.h"
#include "CloudStorage.h"
#include "QVUtilsPaths.h"
#include "SyncProtocolSharedTypes.h"

thread_local bool UseNameIndexForLookup = false;
thread_local bool NameIndexMissMeansAbsent = false;

namespace {

void SplitFirst(UnicodeString Path, UnicodeString& Segment, UnicodeString& Rest) {
  if (!Path.empty() && Path.front() == u'/') Path.erase(0, 1);
  if (!Path.empty() && Path.back() == u'/') Path.pop_back();
  const size_t p = Path.find(u'/');
  Segment = p == UnicodeString::npos ? Path : Path.substr(0, p);
  Rest = p == UnicodeString::npos ? UnicodeString() : Path.substr(p + 1);
}

UnicodeString ServicePath(TCustomCloudStorage* Drive, const UnicodeString& Path,
                          bool FromBaseFolder) {
  if (!FromBaseFolder) return Path;
  const UnicodeString base =
      Drive->SessionData() ? Drive->SessionData()->BaseFolder : UnicodeString();
  UnicodeString p = base.empty()
                        ? Path
                        : U("/") + base + (Path.empty() || Path[0] == u'/' ? Path : U("/") + Path);
  return ResolveDotDotSegments(p, u'/', false);
}

bool NameMatches(TCustomCloudStorage* Drive, const TCustomCloudItem* It, const AnsiString& Key) {
  return CloudNamesEqual(Drive, It->NameView(), Key);
}

// A valid cached hit of Collection (its index still holds it).
bool HintValid(TCustomCloudItems* C, TCustomCloudItem*& Item, int32_t& Index) {
  if (!Item) return false;
  if (Index >= 0 && size_t(Index) < C->List().size() && C->List()[size_t(Index)] == Item)
    return true;
  Item = nullptr;
  Index = -1;
  return false;
}

void RecordHit(TCustomCloudItems* C, TCustomCloudItem* Item, int32_t Index) {
  C->FOtherPrevFoundItem = C->FPrevFoundItem;
  C->FOtherPrevFoundIndex = C->FPrevFoundIndex;
  C->FPrevFoundItem = Item;
  C->FPrevFoundIndex = Index;
}

} // namespace

TCustomCloudItem* FindItemInCollection(TCustomCloudStorage* Drive, TCustomCloudItems*& Collection,
                                       UTF8String AFolderId, UnicodeString Path,
                                       UnicodeString AFullPathToThisFolder, TCloudItemType ItemType,
                                       bool Recursive, bool CreateIfMissing, bool CanReadFromCloud,
                                       const UTF8String& MustBeID, bool FullPathIsFromBaseFolder,
                                       bool ReadFolderFromCloudIfItemMissing,
                                       UnicodeString* PathThatFailed) {
  TCustomCloudStorage* main = Drive->GetMainDrive();
  // 1. Climbing.
  while (Path.rfind(U("../"), 0) == 0 || Path == U("..")) {
    TCustomCloudItem* f = Collection ? Collection->CloudFolder() : nullptr;
    if (!f || !f->Collection() || !f->Collection()->CloudFolder())
      throw Exception("Illegal path (too far up)");
    Collection = f->Collection();
    AFolderId = Collection->CloudFolder()->FileIDUTF8();
    AFullPathToThisFolder = ResolveDotDotSegments(AFullPathToThisFolder + U("/.."), u'/', false);
    Path.erase(0, std::min<size_t>(3, Path.size()));
    if (Path.empty()) return Collection->CloudFolder();
  }
  if (!Collection) return nullptr;
  UnicodeString segment, rest;
  SplitFirst(Path, segment, rest);
  // Only leading "../" climb: a dot segment elsewhere, or an empty one, would
  // name an item that resolves to another place.
  const AnsiString key = Native(segment);
  if (!IsSafeCloudItemName(key, false))
    throw EQVFTPError(U("Illegal path segment \"") + segment + U("\" in ") + Path);
  const bool ids = main->UseFileIDs;
  bool readDone = false;

  auto takeCandidate = [&](TCustomCloudItem* It, int32_t Index, bool& Descended,
                           bool& LockLeft) -> TCustomCloudItem* {
    Descended = false;
    if (rest.empty()) {
      if (ItemType == ciUnknown || It->ItemType() == ItemType) {
        if (Index >= 0) RecordHit(Collection, It, Index);
        return It;
      }
      return nullptr;
    }
    if (It->ItemType() != ciFolder || !Recursive) return nullptr;
    const UnicodeString folderPath = AFullPathToThisFolder + U("/") + segment;
    UnicodeString nextSeg, nextRest;
    SplitFirst(rest, nextSeg, nextRest);
    if (!It->Folder() || (!It->Folder()->FolderRead() && It->Folder()->IndexOf(nextSeg) < 0)) {
      if (!CanReadFromCloud || main->NeverReadIndividualFolders ||
          main->cCannotListIndividualFolders) {
        if (!It->Folder()) It->AllocateFolder(main);
      } else {
        TCloudHost::RaiseIfAbortingHook(U("FindItemInCollection2"));
        if (!It->Folder()) It->AllocateFolder(main);
        GetFolderInfoPreservingSubtree(Drive, It, ids ? It->FileIDUTF8() : UTF8String(),
                                       ServicePath(Drive, folderPath, FullPathIsFromBaseFolder),
                                       false, false);
      }
    }
    if (!It->Folder()) return nullptr;
    if (Index >= 0) RecordHit(Collection, It, Index);
    Collection->LocalCS()->Release();
    LockLeft = true;
    Descended = true;
    TCustomCloudItems* sub = It->Folder();
    return FindItemInCollection(Drive, sub, ids ? It->FileIDUTF8() : UTF8String(), rest, folderPath,
                                ItemType, Recursive, CreateIfMissing, CanReadFromCloud, MustBeID,
                                FullPathIsFromBaseFolder, ReadFolderFromCloudIfItemMissing,
                                PathThatFailed);
  };

  auto idOK = [&](const TCustomCloudItem* It) {
    if (!ids) return true;
    if (It->IDView().empty()) return false;
    return MustBeID.empty() || !rest.empty() || It->IDView() == MustBeID;
  };

  for (int round = 0; round < 3; ++round) {
    bool goRead = !readDone && !Collection->FolderRead() && CanReadFromCloud &&
                  Collection->IndexOf(segment) < 0;
    if (!goRead) {
      const bool readOnMiss = ReadFolderFromCloudIfItemMissing &&
                              !Collection->FolderReadDirectly() && rest.empty() && !readDone &&
                              (Drive->GetAdditionalFeatures() & 1);
      TCustomCloudItems* c = Collection;
      c->LocalCS()->Acquire();
      bool lockLeft = false;
      auto leave = [&] {
        if (!lockLeft) c->LocalCS()->Release();
        lockLeft = true;
      };
      try {
        // Probes of the hit cache.
        TCustomCloudItem* candidate = nullptr;
        int32_t candidateIndex = -1;
        if (HintValid(c, c->FOtherPrevFoundItem, c->FOtherPrevFoundIndex) &&
            NameMatches(main, c->FOtherPrevFoundItem, key) && idOK(c->FOtherPrevFoundItem))
          candidate = c->FOtherPrevFoundItem;
        const bool prevValid = HintValid(c, c->FPrevFoundItem, c->FPrevFoundIndex);
        if (!candidate && prevValid && NameMatches(main, c->FPrevFoundItem, key) &&
            idOK(c->FPrevFoundItem))
          candidate = c->FPrevFoundItem;
        if (!candidate && prevValid && size_t(c->FPrevFoundIndex + 1) < c->List().size()) {
          TCustomCloudItem* next = c->List()[size_t(c->FPrevFoundIndex + 1)];
          if (NameMatches(main, next, key) &&
              (MustBeID.empty() || !rest.empty() || next->IDView() == MustBeID)) {
            candidate = next;
            candidateIndex = c->FPrevFoundIndex + 1;
          }
        }
        bool descended = false, scan = true;
        if (candidate) {
          TCustomCloudItem* r = takeCandidate(candidate, candidateIndex, descended, lockLeft);
          if (r) {
            leave();
            return r;
          }
          if (descended && !readOnMiss) {
            leave();
            return nullptr;
          }
          if (descended) scan = false;
        }
        if (scan && UseNameIndexForLookup && c->List().size() >= 50) {
          TCustomCloudItem* hit = c->FindNameViaIndex(segment, true);
          if (hit && idOK(hit)) {
            TCustomCloudItem* r = takeCandidate(hit, -1, descended, lockLeft);
            leave();
            if (r || descended) return r;
            scan = false;
          } else if (NameIndexMissMeansAbsent) {
            scan = false;
          }
        }
        if (scan) {
          const std::vector<TCustomCloudItem*> items = c->List();
          for (size_t i = 0; i < items.size(); ++i) {
            TCustomCloudItem* it = items[i];
            if (!NameMatches(main, it, key)) continue;
            if (!MustBeID.empty() && rest.empty() && it->IDView() != MustBeID) {
              if (it->IDView().empty())
                throw EQVFTPError(U("Internal structure error: MustBeID not empty but "
                                    "Collection.Items[I].FileID empty"));
              continue;
            }
            TCustomCloudItem* r = takeCandidate(it, int32_t(i), descended, lockLeft);
            if (r || descended) {
              leave();
              return r;
            }
          }
        }
        leave();
      } catch (...) {
        leave();
        throw;
      }
      // 7. Not found.
      if (!readOnMiss || readDone) {
        if (CreateIfMissing) {
          if (!IsSafeCloudItemName(key, false))
            throw EQVFTPError(U("Illegal path segment \"") + segment + U("\" in ") + Path);
          TCriticalSectionLock L(Collection->LocalCS());
          TCustomCloudItem* it = Collection->Add();
          it->SetFileNameUTF8(key);
          if (rest.empty()) {
            it->SetItemType(ItemType);
            Collection->FPrevFoundItem = it;
            Collection->FPrevFoundIndex = int32_t(Collection->List().size()) - 1;
            return it;
          }
          if (!Recursive) return nullptr;
          it->SetItemType(ciFolder);
          it->AllocateFolder(main);
          if (main->MarkAllImplicitlyCreatedFoldersAsRead) it->Folder()->SetFolderRead(true);
          Collection->FPrevFoundItem = it;
          Collection->FPrevFoundIndex = int32_t(Collection->List().size()) - 1;
          TCustomCloudItems* sub = it->Folder();
          return FindItemInCollection(
              Drive, sub, UTF8String(), rest, AFullPathToThisFolder + U("/") + segment, ItemType,
              Recursive, CreateIfMissing, CanReadFromCloud, MustBeID, FullPathIsFromBaseFolder,
              ReadFolderFromCloudIfItemMissing, PathThatFailed);
        }
        if (PathThatFailed && PathThatFailed->empty())
          *PathThatFailed = segment + U(" in ") + AFullPathToThisFolder;
        return nullptr;
      }
    }
    // 9. Read step.
    readDone = true;
    TCustomCloudItems* locked = Collection;
    TCriticalSectionLock L(locked->LocalCS());
    TCustomCloudItem* folder = Collection->CloudFolder();
    if (CreateIfMissing || main->cCannotListIndividualFolders || main->NeverReadIndividualFolders) {
      if (folder && !folder->Folder()) folder->AllocateFolder(main);
      Collection->SetFolderRead(true);
    } else if (folder) {
      TCloudHost::RaiseIfAbortingHook(U("FindItemInCollection1"));
      const UnicodeString path =
          ServicePath(Drive, AFullPathToThisFolder, FullPathIsFromBaseFolder);
      if (AFolderId.empty() && !main->cAvoidFileIDField && !main->cCanListFoldersWithoutID)
        AFolderId = folder->FileIDUTF8();
      if (!AFolderId.empty() || main->cAvoidFileIDField || main->cCanListFoldersWithoutID) {
        GetFolderInfoPreservingSubtree(Drive, folder, AFolderId, path, true, false);
        Collection = folder->Folder();
      } else if (Collection->List().empty()) {
        throw EQVFTPError(U("Cannot read folder in FindItemInCollection because ID is missing"));
      }
    }
  }
  return nullptr;
}

TCustomCloudItem* ItemOfOtherKindNamed(TCustomCloudStorage* Drive, TCustomCloudItems* Collection,
                                       const UnicodeString& Name, TCloudItemType Kind) {
  if (!Collection) return nullptr;
  const AnsiString key = Native(Name);
  TCriticalSectionLock L(Collection->LocalCS());
  for (TCustomCloudItem* it : Collection->List()) {
    const bool other = Kind == ciFolder ? it->ItemType() == ciFile : it->ItemType() != ciFile;
    if (other && CloudNamesEqual(Drive->GetMainDrive(), it->NameView(), key)) return it;
  }
  return nullptr;
}

void RefuseNameOfOtherKind(TCustomCloudStorage* Drive, TCustomCloudItems* Collection,
                           const UnicodeString& Name, TCloudItemType Kind,
                           const UnicodeString& Path) {
  if (!ItemOfOtherKindNamed(Drive, Collection, Name, Kind)) return;
  if (Kind == ciFolder) RefuseFolderOverFile(Path, Name);
  throw EQVFTPErrorDoNotRetry(U("Cannot write the file \"") + Path + U("\": a folder named \"") +
                              Name + U("\" is in the way"));
}

void RefuseFolderOverFile(const UnicodeString& Path, const UnicodeString& Name) {
  throw EQVFTPErrorDoNotRetry(U("Cannot make the folder \"") + Path + U("\": a file named \"") +
                              Name + U("\" is in the way"));
}

TCustomCloudItem* FindCreateDir2(TCustomCloudStorage* Drive, TCustomCloudItem* DirItem,
                                 UnicodeString APathAndDirName) {
  TCustomCloudStorage* main = Drive->GetMainDrive();
  const UnicodeString whole = APathAndDirName;
  for (int depth = 0; depth < 4096; ++depth) {
    if (APathAndDirName.empty()) return DirItem;
    UnicodeString segment, rest;
    SplitFirst(APathAndDirName, segment, rest);
    if (DirItem == nullptr) {
      TCustomCloudItems* base = GetBaseFolderItems(Drive);
      TCustomCloudItem* found =
          base ? FindItemInCollection(Drive, base, Drive->SessionData()->FBaseFolderId, segment,
                                      UnicodeString(), ciFolder, false, false, true, UTF8String(),
                                      true, false)
               : nullptr;
      if (!found) {
        if (!IsSafeCloudItemName(Native(segment), false))
          throw EQVFTPError(U("Illegal path segment \"") + segment + U("\""));
        RefuseNameOfOtherKind(Drive, GetBaseFolderItems(Drive), segment, ciFolder, whole);
        found = Drive->CreateFolder(GetBaseFolderItem(Drive), segment);
        TCloudBase::CheckError(found != nullptr, "CreateFolder returned Nil");
      }
      DirItem = found;
      APathAndDirName = rest;
      continue;
    }
    if (segment == U("..")) {
      DirItem = DirItem->ParentFolder();
      if (!DirItem) throw Exception("Illegal path (too far up)");
      APathAndDirName = rest;
      continue;
    }
    if (!IsSafeCloudItemName(Native(segment), false))
      throw EQVFTPError(U("Illegal path segment \"") + segment + U("\""));
    TCustomCloudItem* found = nullptr;
    if (DirItem->Folder()) {
      if (!DirItem->Folder()->FolderRead() && DirItem->Folder()->IndexOf(segment) < 0) {
        bool rel = false;
        GetFolderInfoPreservingSubtree(Drive, DirItem, DirItem->FileIDUTF8(),
                                       DirItem->PathWithinTree(nullptr, rel), false, false);
      }
      const AnsiString key = Native(segment);
      const int32_t n = DirItem->Folder()->Count();
      for (int32_t i = 0; i < n && !found; ++i) {
        TCustomCloudItem* it = DirItem->Folder()->Items(i);
        if (it->ItemType() == ciFolder && CloudNamesEqual(main, it->NameView(), key)) found = it;
      }
    }
    if (!found) {
      RefuseNameOfOtherKind(Drive, DirItem->Folder(), segment, ciFolder, whole);
      found = Drive->CreateFolder(DirItem, segment);
      TCloudBase::CheckError(found != nullptr, "CreateFolder returned Nil");
      if (!found->Folder()) found->AllocateFolder(main);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    DirItem = found;
    APathAndDirName = rest;
  }
  throw EQVFTPError(U("FindCreateDir2 did not return folder"));
}

namespace {
// Whether the folder the last pick on this thread passed over still holds
// items: its files are then under a name that stands for neither alone.
thread_local bool DroppedDuplicateHeldItems = false;
} // namespace

bool TakeDroppedDuplicateHeldItems() {
  const bool R = DroppedDuplicateHeldItems;
  DroppedDuplicateHeldItems = false;
  return R;
}

UTF8String PickBetterFolderOfTwo(TCustomCloudStorage* Drive, const UnicodeString& CompletePath,
                                 const UTF8String& AnID1, const UTF8String& AnID2,
                                 const UTF8String& AParentID) {
  DroppedDuplicateHeldItems = false;
  if (AnID1 == AnID2) return AnID1;
  std::unique_ptr<TCustomCloudItems> first(Drive->CreateCloudItems());
  std::unique_ptr<TCustomCloudItems> second(Drive->CreateCloudItems());
  Drive->GetFolderInfo(first.get(), AnID1, CompletePath, false, true, false);
  Drive->GetFolderInfo(second.get(), AnID2, CompletePath, false, true, false);
  const bool keepFirst = second->Count() < first->Count();
  const UTF8String& drop = keepFirst ? AnID2 : AnID1;
  DroppedDuplicateHeldItems = (keepFirst ? second : first)->Count() != 0;
  if ((keepFirst ? second : first)->Count() == 0) {
    try {
      Drive->DeleteFile(drop, AParentID, false, false, false);
    } catch (Exception&) {
      // A folder that stays is a duplicate more, not a failure.
    }
  }
  return keepFirst ? AnID1 : AnID2;
}

void CreateBaseFolderPathInRootItemsOf(TCustomCloudStorage* Drive) {
  TCustomCloudStorage* main = Drive->GetMainDrive();
  TSessionData* sd = Drive->SessionData();
  if (!sd || sd->BaseFolder.empty()) {
    main->FBaseFolderItem = main->GetRootItem();
    return;
  }
  if (!main->FBaseFolderItem) {
    UnicodeString path = sd->BaseFolder;
    if (!path.empty() && path.front() == u'/') path.erase(0, 1);
    if (!path.empty() && path.back() == u'/') path.pop_back();
    TCustomCloudItem* folder = main->GetRootItem();
    size_t s = 0;
    while (!path.empty() && folder) {
      const size_t e = path.find(u'/', s);
      const UnicodeString seg =
          path.substr(s, e == UnicodeString::npos ? UnicodeString::npos : e - s);
      if (!IsSafeCloudItemName(Native(seg), false))
        throw EQVFTPError(U("Illegal base folder \"") + sd->BaseFolder + U("\""));
      TCustomCloudItem* it = folder->Folder()->Add();
      it->SetFileName(seg);
      it->SetItemType(ciFolder);
      it->AllocateFolder(main);
      folder = it;
      if (e == UnicodeString::npos) break;
      s = e + 1;
    }
    main->FBaseFolderItem = folder;
    if (!main->cFileIdIsFullPathWithBaseFolderNoSlash && folder) {
      const UTF8String id = folder->FileIDUTF8();
      if (id.empty()) {
        if (!sd->FBaseFolderId.empty()) folder->SetFileIDUTF8(sd->FBaseFolderId);
      } else if (!sd->FBaseFolderId.empty()) {
        TCloudBase::CheckError(id == sd->FBaseFolderId, U("Base Folder ID changed: ") +
                                                            UTF8Decode(id) + U(" <> ") +
                                                            UTF8Decode(sd->FBaseFolderId));
      } else {
        sd->SetBaseFolderId(id);
      }
    }
    main->FTotalItemCountWithinBaseFolder = 0;
  }
  if (TCustomCloudItem* B = main->FBaseFolderItem; B && !B->Folder()) B->AllocateFolder(main);
}

UTF8String FindFolderIDForAbsolutePath(TCustomCloudStorage* Drive, UnicodeString AnAbsPath,
                                       TCustomCloudItem*& ACloudItem) {
  TCustomCloudStorage* main = Drive->GetMainDrive();
  if (main->cAvoidFileIDField || !ACloudItem) return UTF8String();
  TSessionData* sd = Drive->SessionData();
  if (ACloudItem == GetBaseFolderItem(Drive)) {
    const UTF8String sid = sd ? sd->FBaseFolderId : UTF8String();
    const UTF8String own = ACloudItem->FileIDUTF8();
    if (!own.empty() && own != sid)
      throw Exception(U("Base Folder ID Mismatch: ") + UTF8Decode(own) + U(" <> ") +
                      UTF8Decode(sid));
    if (own.empty()) ACloudItem->SetFileIDUTF8(sid);
    return sid;
  }
  TCustomCloudItem* parent = ACloudItem->ParentFolder();
  if (!parent) return UTF8String();
  if (!AnAbsPath.empty() && AnAbsPath.back() == u'/') AnAbsPath.pop_back();
  const size_t p = AnAbsPath.rfind(u'/');
  const UnicodeString parentPath =
      p == UnicodeString::npos ? UnicodeString() : AnAbsPath.substr(0, p + 1);
  const UnicodeString name = p == UnicodeString::npos ? AnAbsPath : AnAbsPath.substr(p + 1);
  if (!main->cCanListFoldersWithoutID && parent->FileIDUTF8().empty()) {
    FindFolderIDForAbsolutePath(Drive, parentPath, parent);
    if (parent->FileIDUTF8().empty())
      throw Exception(U("No folder ID available for ") + parentPath);
  }
  GetFolderInfoPreservingSubtree(Drive, parent, parent->FileIDUTF8(), parentPath, false, false);
  const AnsiString key = Native(name);
  if (TCustomCloudItems* c = parent->Folder()) {
    const int32_t n = c->Count();
    for (int32_t i = 0; i < n; ++i) {
      TCustomCloudItem* it = c->Items(i);
      if (CloudNamesEqual(main, it->NameView(), key)) {
        ACloudItem = it;
        return it->FileIDUTF8();
      }
    }
  }
  throw Exception(U("Could not find folder ID for ") + AnAbsPath);
}

UTF8String TCustomCloudStorage::PickBetterFolderFromTwoDuplicates(const UnicodeString& CompletePath,
                                                                  const UTF8String& AnID1,
                                                                  const UTF8String& AnID2,
                                                                  const UTF8String& AParentID,
                                                                  const void*) {
  return PickBetterFolderOfTwo(this, CompletePath, AnID1, AnID2, AParentID);
}

void TCustomCloudStorage::CreateBaseFolderPathInRootItems() {
  CreateBaseFolderPathInRootItemsOf(this);
}

bool SplitFirstFolder(const UnicodeString& Path, UnicodeString& First, UnicodeString& Rest) {
  UnicodeString P = Path;
  if (!P.empty() && P.front() == u'/') P.erase(0, 1);
  if (!P.empty() && P.back() == u'/') P.pop_back();
  if (P.empty()) return false;
  const size_t Slash = P.find(u'/');
  First = Slash == UnicodeString::npos ? P : P.substr(0, Slash);
  Rest = Slash == UnicodeString::npos ? UnicodeString() : P.substr(Slash + 1);
  return true;
}
