// Listing a cloud folder from the job's item tree, reading it from the
// service first where the tree does not hold it yet, and removing the
// leftovers of interrupted uploads on the way.
#include <string>
#include <unordered_set>

#include "DozeRAR_BaseDM.h"
#include "QVAnsiStringUtils.h"
#include "BasicsPaths.h"
#include "CloudItems.h"
#include "CloudListing.h"
#include "CloudStorage.h"
#include "CloudUploads.h"
#include "LogWords.h"
#include "OrbProtocol.h"
#include "QVCheckpoints.h"
#include "QVExceptionReport.h"
#include "QVGlobal.h"
#include "QVUtilsPaths.h"
#include "QVUtilsSystem.h"
#include "QVWideStrings.h"

namespace {

// Upload leftovers younger than this may belong to an upload still running.
constexpr double TempUploadMinAgeDays = 1.0 / 144;

} // namespace

// Turns the braces of a GUID text into underscores and adds the ending, which gives 1 + 36 + 1 + 9
// = 47 characters. IsTempUploadNameOrLeftover tests these same positions, so the two must change
// together.
UnicodeString TOrbProtocol::MakeTempUploadSuffix() {
  UnicodeString G = NewGUIDText();
  if (!G.empty() && G.front() == u'{') G.front() = u'_';
  if (!G.empty() && G.back() == u'}') G.back() = u'_';
  return G + u"quorvanta";
}

// Gives a path relative to the base folder, without a leading slash. A path starting with a slash
// counts from the top and goes through ShiftPath; any other is joined to the current folder, so
// "b.txt" in "docs" becomes "docs/b.txt".
UnicodeString TOrbProtocol::MakeFullPath(const UnicodeString& Path) {
  if (!Path.empty() && Path[0] == u'/') return ShiftPath(Path);
  UnicodeString R = CleanPathDelimsEx(FromNative(FTPCurrentDirUTF8) + u"/" + Path, u'/');
  if (!R.empty() && R[0] == u'/') R.erase(0, 1);
  return R;
}

// Renames the item on the service, then in the tree. False means that the item still bears its
// aside name and LoadDirectory leaves it out of the listing; true lets LoadDirectory list it under
// Name.
bool TOrbProtocol::PutBackMovedAside(TCustomCloudItem* Item, const UnicodeString& Name) {
  TCustomCloudItems* Folder = Item->ParentItems();
  TCustomCloudStorage* Holder = Folder ? Folder->CloudStorage() : nullptr;
  TCustomCloudItem* Parent = Item->ParentFolder();
  if (!Holder || !Parent || Item->FileIDUTF8().empty() || FDrive->cCanRename == 0) return false;
  const UnicodeString Aside = Item->GetFileName();
  try {
    NotifyFTPStatus(u"Putting back " + Name, true);
    Holder->UpdateProperties(Item, Parent->FileIDUTF8(), Name, 0, nullptr, nullptr, nullptr);
  } catch (const EQVFTPCanceled&) {
    // A cancel has to end the whole listing, while other failures only leave this one file aside.
    throw;
  } catch (const std::exception& E) {
    NotifyLog(u"Exception " + ExceptionMessage(E) + u" (" + ExceptionClassName(E) +
              u") putting back " + Aside + u" as " + Name);
    return false;
  }
  // The tree takes the name only after the service has accepted it, so a failed call leaves both
  // with the old one. The parent's lock covers the change.
  Item->EnterParentCS();
  Item->SetFileName(Name);
  Item->LeaveParentCS();
  OrbLogLine(u" Put back " + Aside + u" as " + Name);
  NotifyLog(u"The file " + Name + u", moved aside by a run that did not end, is back as " + Name);
  return true;
}

bool TOrbProtocol::IsTempUploadNameOrLeftover(const UnicodeString& Name) {
  if (TCustomCloudStorage::IsTempUploadName(Name)) return true;
  // "_" + 8-4-4-4-12 hexadecimal digits + "_quorvanta", then nothing or an
  // extension.
  if (Name.size() < 47 || Name[0] != u'_' || Name[37] != u'_') return false;
  // The dashes at 9, 14, 19 and 24 leave digits at 1-8, 10-13, 15-18, 20-23 and 25-36, the
  // 8-4-4-4-12 groups.
  for (size_t I = 1; I <= 36; ++I) {
    const char16_t C = Name[I];
    const bool Dash = I == 9 || I == 14 || I == 19 || I == 24;
    const bool Hex =
        (C >= u'0' && C <= u'9') || (C >= u'A' && C <= u'F') || (C >= u'a' && C <= u'f');
    if (Dash ? C != u'-' : !Hex) return false;
  }
  if (Name.compare(38, 9, u"quorvanta") != 0) return false;
  // Position 47 is the first one after the ending: a dot there passes, while a letter makes it an
  // ordinary name that must not be treated as a leftover.
  return Name.size() == 47 || Name[47] == u'.';
}

// Lists CurrentFolder, which FTPChangeDir has set; the path argument is ignored. The base folder
// and the folders below it take separate branches, each of which reads from the service only when
// needed and then fills DirectoryListing through LoadDirectory.
void TOrbProtocol::FTPListDirectory(const AnsiString&, uint32_t, bool, bool,
                                    bool PrepareRecursive) {
  Checkpoint(ShortString("TOrbProtocol.FTPListDirectory"));
  ThreadCurrentAdapter = Tag;
  try {
    CheckMainDrive("MainDrive = Nil");
    AttachSessionToDrive();
    FDrive->CheckDriveConnected(false);
    TCustomCloudStorage* M = MainDrive();
    TSessionData& S = *FSessionData;
    const UnicodeString FolderPath = FromNative(FTPCurrentDirUTF8);
    // The factory decides the class of each entry that Add makes. LoadDirectory casts file entries
    // to TQVDLLCompatibleFTPListItem without a check and so depends on this choice.
    DirectoryListing = std::make_unique<TQVFTPListItems>(
        [](TQVFTPListItems* C) -> TQVFTPListItem* { return new TQVDLLCompatibleFTPListItem(C); });
    TExternalProtocolBaseClass* Owner = MainDriveOwner();

    TCustomCloudItem* BaseItem = GetBaseFolderItem(M);
    if ((BaseItem && CurrentFolder == BaseItem) || FolderPath.empty()) {
      LoadCachedBaseFolderID();
      if (!GetBaseFolderItem(M) || !GetBaseFolderItem(M)->Folder()) EnsureBaseFolderId();
      // Asked for again, because the item may not have existed before EnsureBaseFolderId ran.
      BaseItem = GetBaseFolderItem(M);
      TCustomCloudItems* Base = BaseItem ? BaseItem->Folder() : nullptr;
      if (!Base || !Base->FolderRead()) {
        ReadBaseFolderFromDrive(PrepareRecursive, true);
      } else if ((ThreadCloudCacheNotAllowed && !Base->FolderReadDirectly()) ||
                 ThreadCloudFreshRead) {
        // A drive read only whole is read whole again: its folder listing
        // does nothing, and the base folder's files would be lost.
        if (FDrive->cCannotListIndividualFolders) {
          ReadBaseFolderFromDrive(PrepareRecursive, true);
          CurrentFolder = GetBaseFolderItem(M);
        } else {
          // A fresh listing reads the folder again even when it was read.
          Base->SetFolderReadDirectly(false);
          CurrentFolder = BaseItem;
          if (!S.FBaseFolderId.empty()) BaseItem->SetFileIDUTF8(S.FBaseFolderId);
          // EnterReadingFolders has to be matched on both ways out, hence the LeaveReadingFolders
          // in the handler and the one after it.
          EnterReadingFolders(true);
          try {
            GetFolderInfoPreservingSubtree(M, BaseItem, S.FBaseFolderId, S.BaseFolder, true,
                                           PrepareRecursive);
          } catch (...) {
            LeaveReadingFolders();
            throw;
          }
          LeaveReadingFolders();
        }
      }
      BaseItem = GetBaseFolderItem(M);
      LoadDirectory(DirectoryListing.get(), BaseItem ? BaseItem->Folder() : nullptr, S.BaseFolder);
    } else {
      // Complete counts from the top of the drive: base "Backup" and current folder "docs/a" give
      // "Backup/docs/a". FolderPath alone counts from the base folder.
      UnicodeString Complete =
          ResolveDotDotSegments(JoinPathParts(S.BaseFolder, FolderPath, u"/"), u'/', false);
      if (!Complete.empty() && Complete.back() == u'/') Complete.pop_back();
      // FTPDelete sets CurrentFolder to null when it removes the folder the session stands in.
      if (!CurrentFolder) throw EFolderDoesNotExist(u"Folder does not exist: " + FolderPath);
      if (FDrive->cCannotListIndividualFolders) {
        EnsureBaseFolderId();
        TCustomCloudItem* B = GetBaseFolderItem(M);
        if (!B || !B->Folder() || !B->Folder()->FolderRead()) {
          Owner->ScannedRecursively = true;
          ReadBaseFolderFromDrive(true, false);
        }
        // A folder that still has no collection after the whole drive was read gets an empty one,
        // so that LoadDirectory is not handed a null.
        if (!CurrentFolder->Folder()) CurrentFolder->AllocateFolder(M);
      } else {
        if (CurrentFolder == M->GetRootItem() && CurrentFolder->FileIDUTF8().empty() &&
            !M->cAvoidFileIDField) {
          EnsureBaseFolderId();
          CurrentFolder->SetFileIDUTF8(S.FRootFolderId);
        }
        TCustomCloudItems* C = CurrentFolder->Folder();
        const bool Unread = !C || !C->FolderRead();
        const bool HasError = C && !C->FolderListingErrorMsg().empty();
        // After a recursive scan an unread folder is normally not read again. The exceptions are a
        // path that starts with "..", a folder with a recorded error, a forbidden cache whose
        // folder was not read directly, and a wanted fresh read. Without such a scan, any unread
        // folder is read.
        const bool Read = (Unread && (!Owner->ScannedRecursively ||
                                      FolderPath.rfind(u"..", 0) == 0 || HasError)) ||
                          (ThreadCloudCacheNotAllowed && (!C || !C->FolderReadDirectly())) ||
                          ThreadCloudFreshRead;
        if (Read) {
          if (C) C->SetFolderReadDirectly(false);
          // Where a recursive scan left this folder without a collection, or gave up because of
          // the path length, its subfolders are missing as well, so the read goes down the whole
          // subtree.
          const bool Recursive =
              PrepareRecursive || (Owner->ScannedRecursively &&
                                   (!C || C->FolderListingErrorMsg() == u"Path Too Long for DB"));
          EnterReadingFolders(true);
          try {
            GetFolderInfoPreservingSubtree(M, CurrentFolder, CurrentFolder->FileIDUTF8(), Complete,
                                           true, Recursive);
          } catch (const std::exception& E) {
            LeaveReadingFolders();
            const UnicodeString Msg = ExceptionMessage(E);
            if (Msg.find(u"ERROR 404") != UnicodeString::npos ||
                UpperCase(Msg).find(u"NOT FOUND") != UnicodeString::npos) {
              // The remembered folder is dropped before the item is freed; otherwise FTPChangeDir
              // could hand out a pointer to a freed item.
              ForgetLastChDirFolder(M, CurrentFolder);
              FreeCloudItemLocked(CurrentFolder);
              throw EFolderDoesNotExist(Msg);
            }
            throw;
          }
          LeaveReadingFolders();
        }
      }
      LoadDirectory(DirectoryListing.get(), CurrentFolder->Folder(), Complete);
    }
  } catch (...) {
    Checkpoint(ShortString("TOrbProtocol.FTPListDirectory failed"));
    if (ThreadProtocolLogOpen()) FlushThreadLog();
    throw;
  }
  Checkpoint(ShortString("TOrbProtocol.FTPListDirectory done"));
  if (ThreadProtocolLogOpen()) FlushThreadLog();
}

void TOrbProtocol::LoadDirectory(TQVFTPListItems* Listing, TCustomCloudItems* FolderItems,
                                 const UnicodeString& FolderPath) {
  Checkpoint(ShortString("TOrbProtocol.LoadDirectory"));
  try {
    if (!FolderItems) {
      // After a recursive scan, a folder at or below the base folder may have no collection; its
      // listing then stays empty. Anywhere else a missing collection is an error.
      if (MainDriveOwner()->ScannedRecursively &&
          IsSameOrSubPath(FolderPath, FSessionData->BaseFolder, false))
        return;
      throw Exception("LoadDirectory: Folder=nil");
    }
    // A folder whose reading failed is never shown as empty or partial.
    if (!FolderItems->FolderListingErrorMsg().empty() &&
        FolderItems->FolderListingErrorMsg() != u"Path Too Long for DB")
      throw EQVFTPError(u"Listing " + FolderPath + u" failed: " +
                        FolderItems->FolderListingErrorMsg());
    // Only the pointers are copied under the lock. The loop below calls the service to rename and
    // delete, and the lock is not held during those calls.
    std::vector<TCustomCloudItem*> Items;
    {
      TQVCriticalSectionSmall* CS = FolderItems->LocalCS();
      if (CS) CS->Acquire();
      Items.assign(FolderItems->List().begin(), FolderItems->List().end());
      if (CS) CS->Release();
    }
    const TDateTime NowU = NowUTC();
    // The names held, to tell a replaced file moved aside whose name stayed
    // empty (its run ended before the new file took the name) from one
    // whose name holds the new file.
    std::unordered_set<std::u16string> Held;
    // On a storage that ignores case, "Report.txt" and "REPORT.TXT" give one key, so either of
    // them counts as holding the name.
    const auto Key = [this](const UnicodeString& N) {
      return std::u16string(FDrive->cStorageIsCaseSensitive ? N : UpperCase(N));
    };
    // This pass must finish before the main loop, since a file moved aside may come earlier in the
    // list than the new file that holds its name.
    for (TCustomCloudItem* ci : Items)
      if (!IsTempUploadNameOrLeftover(ci->GetFileName())) Held.insert(Key(ci->GetFileName()));
    for (TCustomCloudItem* ci : Items) {
      const uint32_t F = ci->Flags();
      if (F & (cifOnlineOnlyPackage | cifTempNameAfterConflict)) continue;
      const TCloudItemType T = ci->ItemType();
      // An item of unknown type is listed as a directory.
      if (T == ciFolder || T == ciUnknown) {
        TQVFTPListItem* L = Listing->Add();
        L->SetUnicodeFileName(ci->GetFileName());
        L->SetItemType(ditDirectory);
        L->SetModifiedDate(ci->ModifiedDate());
        L->SetModifiedAvail(true);
        L->SetTimeIsUtc(true);
        // Further folders of the name that hold items.
        L->SetNameHeldTwice(ci->AdditionalIDs() && ci->AdditionalIDs()->Count() > 0);
        continue;
      }
      const UnicodeString Name = ci->GetFileName();
      const UnicodeString Was = NameMovedAsideFrom(Name);
      if (!Was.empty() && !Held.count(Key(Was))) {
        // Never removed while its name is empty: put back, or kept.
        if (!PutBackMovedAside(ci, Was)) continue;
        // The name is taken from now on: a second file moved aside from it is not put back over
        // the first, but goes to the leftover test instead.
        Held.insert(Key(Was));
      } else if (IsTempUploadNameOrLeftover(Name)) {
        // Deletion needs an ID and a known creation date more than 1/144 day, that is 10 minutes,
        // in the past. A leftover made at 12:00 is kept at 12:09 and deleted at 12:11.
        TCustomCloudStorage* Holder = FolderItems->CloudStorage();
        // The item's creation date is UTC, so is the clock it is read by.
        if (!ci->FileIDUTF8().empty() && ci->CreationDate() > 0 &&
            ci->CreationDate() < NowU - TempUploadMinAgeDays && Holder &&
            !Holder->cDontDeleteTempFileOnListing) {
          NotifyFTPStatus(u"Deleting temp file " + Name, true);
          try {
            Holder->Delete(ci, UnicodeString(), false);
            OrbLogLine(u" Deleted temp file in listing: " + Name);
            NotifyLog(u"Deleted temp file in listing: " + Name);
          } catch (const std::exception& E) {
            NotifyLog(u"Exception " + ExceptionMessage(E) + u" (" + ExceptionClassName(E) +
                      u") trying to delete temp file in listing: " + Name);
          }
        }
        // A leftover stays out of the listing whether it was deleted, was too young or could not
        // be deleted.
        continue;
      }
      auto* L = static_cast<TQVDLLCompatibleFTPListItem*>(Listing->Add());
      // The name is read from the item again and not taken from Name, which still holds the aside
      // name of a file just put back.
      L->SetUTF8FileName(ci->FileNameUTF8());
      L->SetItemType(ditFile);
      L->SetModifiedDate(ci->ModifiedDate());
      L->SetTimeIsUtc(true);
      L->SetSize(ci->Size());
      L->SetSizeAvail(true);
      const AnsiString Md5 = ci->md5Checksum();
      // An MD5 in hexadecimal has 32 digits; a checksum of another length is not passed on.
      if (Md5.size() == 32) L->MD5 = MD5FromHex(Md5);
      // A doubtful time is still copied into the entry, but marked as not available, so users of
      // the listing have to test the mark before they compare times.
      L->SetModifiedAvail((F & cifTimeNotTrustworthy) == 0);
      L->SetListedTimeOfDay((F & cifTimeNotTrustworthy) == 0);
      L->SetSizeApproximate((F & cifSizeApproximate) != 0);
      // The further files of the name (a service that tells files by ID).
      L->SetNameHeldTwice(ci->AdditionalIDs() && ci->AdditionalIDs()->Count() > 0);
      L->Unvouched = (F & cifUnvouched) != 0;
    }
  } catch (const std::exception& E) {
    Checkpoint(ShortString(WideToUTF8(ExceptionMessage(E)).substr(0, 200)));
    OrbLogLine(u" TOrbProtocol.LoadDirectory:" + ExceptionMessage(E) + u" (" +
               ExceptionClassName(E) + u")");
    throw;
  }
}
