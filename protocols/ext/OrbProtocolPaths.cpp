// Engine paths mapped into the tree below the base folder; changing into,
// making and removing folders, deleting, renaming and moving, time stamps,
// sizes and checksums of one item.
#include <cmath>

#include "DozeRAR_BaseDM.h"
#include "QVAnsiStringUtils.h"
#include "Basics.h"
#include "BasicsPaths.h"
#include "CloudItems.h"
#include "CloudListing.h"
#include "CloudPaths.h"
#include "CloudStorage.h"
#include "LogWords.h"
#include "OrbProtocol.h"
#include "QVCheckpoints.h"
#include "QVExceptionReport.h"
#include "QVGlobal.h"
#include "QVUtilsPaths.h"
#include "QVWideStrings.h"

namespace {

// "a/b/c.txt" gives "c.txt", a path without a slash comes back whole, and one that ends in a slash
// gives an empty name.
UnicodeString AfterLastSlash(const UnicodeString& P) {
  const size_t S = P.rfind(u'/');
  return S == UnicodeString::npos ? P : P.substr(S + 1);
}

// Null while the base folder has no item or no collection. Callers fetch it again after a step
// that may have read folders instead of keeping the old pointer.
TCustomCloudItems* BaseCollection(TCustomCloudStorage* M) {
  TCustomCloudItem* B = GetBaseFolderItem(M);
  return B ? B->Folder() : nullptr;
}

// Holds the lock for a scope and accepts a null lock, in which case nothing is taken or released.
struct TSmallLockGuard {
  explicit TSmallLockGuard(TQVCriticalSectionSmall* C) : CS(C) {
    if (CS) CS->Acquire();
  }
  ~TSmallLockGuard() {
    if (CS) CS->Release();
  }
  TQVCriticalSectionSmall* CS;
};

// Keeps the drive tree protected for a scope, so that returns and exceptions both release it.
struct TLeaveTree {
  explicit TLeaveTree(TOrbProtocol* P) : Self(P) { P->EnterProtectDriveTree(); }
  ~TLeaveTree() { Self->LeaveProtectDriveTree(); }
  TOrbProtocol* Self;
};

// A file time counts units of 100 nanoseconds from 1601-01-01, and TDateTime counts days from
// 1899-12-30, which is 109205 days later. A day has 86400 * 10000000 = 864000000000 units.
constexpr double FileTimeEpochDays = 109205;
constexpr double FileTimeUnitsPerDay = 864000000000.0;

// Day 25569, which is 1970-01-01, gives (25569 + 109205) * 864000000000 = 116444736000000000.
// Rounding to the nearest unit avoids cutting off a fraction that the floating-point product left
// just below a whole number.
TFileTime FileTimeFromDate(TDateTime D) {
  return TFileTime(std::llround((D + FileTimeEpochDays) * FileTimeUnitsPerDay));
}
// Present-day file times lie above 2^53, where a double no longer holds every integer, so a round
// trip through both functions can differ in the last units.
TDateTime DateFromFileTime(TFileTime T) {
  return double(T) / FileTimeUnitsPerDay - FileTimeEpochDays;
}

} // namespace

// ---- path mapping ----

// Paths use "/" alone between names: a backslash is a byte of a name.
AnsiString TOrbProtocol::NormalizePath(const AnsiString& Path) {
  // Takes off one leading slash and no more: "/a/b" becomes "a/b", and "//a" becomes "/a".
  return !Path.empty() && Path[0] == '/' ? Path.substr(1) : Path;
}

UnicodeString TOrbProtocol::NormalizePath(const UnicodeString& Path) {
  return !Path.empty() && Path[0] == u'/' ? Path.substr(1) : Path;
}

// A path from the top of the side names the base folder first: it is taken
// off (a path outside the base folder is refused), as for folder changes.
AnsiString TOrbProtocol::MakeFullPath(const AnsiString& Path) {
  if (!Path.empty() && Path[0] == '/') return Native(ShiftPath(FromNative(Path)));
  // The current folder is held in the service's own bytes, so the two parts are joined without
  // conversion. At the top the current folder is empty and the join gives "/a.txt", whose slash is
  // then removed.
  AnsiString R = CleanPathDelimsAnsi(FTPCurrentDirUTF8 + "/" + Path, '/');
  if (!R.empty() && R[0] == '/') R.erase(0, 1);
  return R;
}

// True when Path is Base or lies below it, with case ignored unless the storage tells it apart. An
// empty Base contains every path.
bool TOrbProtocol::IsCloudSubPath(const UnicodeString& Path, const UnicodeString& Base) {
  if (Path.size() < Base.size()) return false;
  if (Base.empty()) return true;
  const UnicodeString P = UpperCaseUnlessCaseSensitive(Path);
  UnicodeString B = UpperCaseUnlessCaseSensitive(Base);
  if (P == B) return true;
  // The added slash makes the match end at a whole name: "Backup2/x" does not lie below "Backup",
  // although it starts with the same letters.
  if (B.back() != u'/') B += u'/';
  return P.rfind(B, 0) == 0;
}

// Maps a path from the top of the drive to one relative to the base folder. The base folder itself
// gives an empty string, and a path outside it throws an error that the retry loops do not repeat.
// The second parameter is not used.
UnicodeString TOrbProtocol::ShiftPath(const UnicodeString& APath, bool) {
  Checkpoint(ShortString("TOrbProtocol.ShiftPath"));
  UnicodeString R = NormalizePath(APath);
  const UnicodeString Base =
      NormalizePath(FSessionData ? FSessionData->BaseFolder : UnicodeString());
  if (R == Base) return UnicodeString();
  if (IsCloudSubPath(R, Base)) {
    if (Base.empty()) return R;
    TCustomCloudStorage::CheckError(R.size() > Base.size() && R[Base.size()] == u'/',
                                    "ShiftPath Internal Error");
    // The slash after the base is skipped too: with base "Backup/pc", "/Backup/pc/docs/a.txt"
    // becomes "docs/a.txt".
    return R.substr(Base.size() + 1);
  }
  // A path outside the base folder would reach items the side does not
  // cover (the tree climbs "../" above it): such a path is refused.
  throw EQVFTPErrorDoNotRetry(u"The path " + APath + u" lies outside the base folder /" + Base);
}

// FTPCurrentDirUTF8 is usually held without a leading slash, while the caller gets one in every
// case; an empty current folder is returned as "/".
AnsiString TOrbProtocol::FTPRetrieveCurrentDir() {
  if (ThreadProtocolLogOpen()) FlushThreadLog();
  if (!FTPCurrentDirUTF8.empty() && FTPCurrentDirUTF8[0] == '/') return FTPCurrentDirUTF8;
  return "/" + FTPCurrentDirUTF8;
}

// ---- changing into a folder ----

void TOrbProtocol::FTPChangeDir(const AnsiString& AFolder) {
  ThreadCurrentAdapter = Tag;
  // An abort requested earlier must not stop the work in the new folder: the retry loops of this
  // class give up as soon as they see this flag set.
  Aborting = false;
  try {
    CheckMainDrive("MainDrive = Nil");
    TCustomCloudStorage* M = MainDrive();
    TSessionData& S = *FSessionData;
    const UnicodeString Folder = FromNative(AFolder);
    const UnicodeString Normalized = NormalizePath(Folder);
    // A lone slash selects the root item without a lookup. The current path becomes empty, and for
    // an empty path FTPListDirectory lists the base folder.
    if (AFolder == "/") {
      CurrentFolder = M->GetRootItem();
      FTPCurrentDirUTF8.clear();
      return;
    }
    const UnicodeString Shifted = ShiftPath(Folder);
    // The base folder needs no lookup on the service: its items are put into the tree from the
    // path, and the current path becomes empty because Shifted is.
    if (Normalized == NormalizePath(S.BaseFolder)) {
      M->CreateBaseFolderPathInRootItems();
      CurrentFolder = GetBaseFolderItem(M);
      FTPCurrentDirUTF8 = Native(Shifted);
      return;
    }
    {
      // Shortcut for the folder entered or made last. Besides the path, the item's present name
      // has to match the last part of it, so an item renamed in the meantime is not taken. Item
      // and path are read under the lock that also covers their change.
      TSmallLockGuard L(M->FLastChDirOrMkDirFolderCS);
      TCustomCloudItem* C = M->FLastChDirOrMkDirFolderItem;
      if (C && !Shifted.empty() && Shifted == M->FLastChDirOrMkDirFolderPath &&
          AfterLastSlash(Shifted) == C->GetFileName()) {
        CurrentFolder = C;
        FTPCurrentDirUTF8 = Native(Shifted);
        return;
      }
    }
    EnsureBaseFolderId();
    TExternalProtocolBaseClass* Owner = MainDriveOwner();
    ReadWholeDriveFirst();
    // Allows a single second lookup, made after the parent has been read again. Without this limit
    // a folder that does not exist would keep the loop running.
    bool Reread = false;
    UnicodeString Failed;
    for (;;) {
      TCustomCloudItems* Base = BaseCollection(M);
      // The flag outlives the lookup unless it is cleared, so it is reset both after the call and
      // in the handler.
      UseNameIndexForLookup = true;
      TCustomCloudItem* Found = nullptr;
      try {
        // A folder is entered only where the service has one: never made
        // up for a file's name or a missing path.
        Found = FindItemInCollection(M, Base, S.FBaseFolderId, Shifted, UnicodeString(), ciFolder,
                                     true, false, true, UTF8String(), true, false, &Failed);
      } catch (...) {
        UseNameIndexForLookup = false;
        throw;
      }
      UseNameIndexForLookup = false;
      if (Found) {
        CurrentFolder = Found;
        FTPCurrentDirUTF8 = Native(Shifted);
        // Item and path change together under one lock; a reader in between could otherwise pair
        // the new item with the old path.
        TSmallLockGuard L(M->FLastChDirOrMkDirFolderCS);
        M->FLastChDirOrMkDirFolderItem = Found;
        M->FLastChDirOrMkDirFolderPath = Shifted;
        return;
      }
      if (Reread) break;
      // Read the parent again once: someone else may have made the folder.
      UnicodeString Parent = Folder;
      // The parent is cut from the path as the caller gave it, not from Shifted, so it still
      // counts from the top when it is passed to FTPChangeDir: "/Backup/a/b" gives "/Backup/a".
      const size_t P = Parent.rfind(u'/');
      Parent = P == UnicodeString::npos ? UnicodeString() : Parent.substr(0, P);
      while (!Parent.empty() && Parent.back() == u'/')
        Parent.pop_back();
      if (Parent.empty()) Parent = u"/";
      // A listing the engine wants fresh reads the parent from the service,
      // the base folder too: what the tree holds may be older.
      if (ThreadCloudFreshRead) {
        // Set before the parent is entered, so that the lookup after this read is the last one.
        // The call to FTPChangeDir repeats the same procedure for the parent, level by level, and
        // moves the current folder there as a side effect.
        Reread = true;
        FTPChangeDir(Native(Parent));
        if (!CurrentFolder) break;
        if (!CurrentFolder->Folder()) CurrentFolder->AllocateFolder(M);
        // Cleared before the read, so that a failure does not leave the folder marked as read
        // directly from the service.
        CurrentFolder->Folder()->SetFolderReadDirectly(false);
        const UnicodeString Complete = ResolveDotDotSegments(
            JoinPathParts(S.BaseFolder, FromNative(FTPCurrentDirUTF8), u"/"), u'/', false);
        EnterReadingFolders(true);
        try {
          GetFolderInfoPreservingSubtree(M, CurrentFolder, CurrentFolder->FileIDUTF8(), Complete,
                                         true, false);
        } catch (...) {
          LeaveReadingFolders();
          throw;
        }
        LeaveReadingFolders();
        continue;
      }
      // The climb ends at the base folder. Without a wanted fresh read it is not read again here,
      // and the missing folder is reported at once.
      if (Parent == u"/" + S.BaseFolder || (S.BaseFolder.empty() && Parent == u"/")) break;
      try {
        FTPChangeDir(Native(Parent));
        if (!CurrentFolder) {
          bool R = false;
          // With no current folder to read, the drive's own information is fetched; from here on,
          // unread folders no longer count as covered by a recursive scan.
          Owner->ScannedRecursively = false;
          EnterReadingFolders(true);
          try {
            FDrive->GetDriveInfo(R);
          } catch (...) {
            LeaveReadingFolders();
            throw;
          }
          LeaveReadingFolders();
        } else {
          // Usage is entered before reading and left after it, on the failing way too, so the two
          // pairs stay nested.
          EnterFolderUsage(Normalized, false);
          try {
            if (!CurrentFolder->Folder()) CurrentFolder->AllocateFolder(M);
            const UnicodeString Complete = ResolveDotDotSegments(
                JoinPathParts(S.BaseFolder, FromNative(FTPCurrentDirUTF8), u"/"), u'/', false);
            EnterReadingFolders(true);
            try {
              M->GetFolderInfo(CurrentFolder->Folder(), CurrentFolder->FileIDUTF8(), Complete,
                               false, true, true);
            } catch (...) {
              LeaveReadingFolders();
              throw;
            }
            LeaveReadingFolders();
          } catch (...) {
            LeaveFolderUsage(Normalized, false);
            throw;
          }
          LeaveFolderUsage(Normalized, false);
        }
      } catch (const EQVFTPCanceled&) {
        // A cancel is passed on as it is. Other exceptions end the loop, and the caller then gets
        // EFolderDoesNotExist.
        throw;
      } catch (const std::exception& E) {
        // A mere check for existence expects failures, so they are not put in the log.
        if (!ThreadOnlyCheckingFolderExistence)
          NotifyLog(u"Error reading folder " + Folder + u": " + ExceptionMessage(E) + u" (" +
                    ExceptionClassName(E) + u")");
        break;
      }
      Reread = true;
    }
    // Failed was handed to the lookup by address; when it is filled, the message also names the
    // part of the path that was not found.
    ConsoleMessage(u"Folder does not exist: " + Folder + u", which corresponds to " + Shifted);
    if (!Failed.empty()) ConsoleMessage(u"   (could not find " + Failed + u")");
    if (ThreadProtocolLogOpen()) {
      NotifyLog(u"Folder does not exist: " + Folder + u", which corresponds to " + Shifted);
      OrbLogLine(u" Folder does not exist: " + Folder + u" which corresponds to " + Shifted);
    }
    throw EFolderDoesNotExist(u"Folder does not exist: " + Shifted);
  } catch (const std::exception& E) {
    OrbLogLine(u" TOrbProtocol.FTPChangeDir. AFolder:" + FromNative(AFolder) + u". " +
               ExceptionMessage(E) + u" (" + ExceptionClassName(E) + u")");
    throw;
  }
}

// ---- making, removing and deleting ----

void TOrbProtocol::ReadWholeDriveFirst() {
  // A drive that cannot list single folders has to be in the tree as a whole before a lookup can
  // be relied on. The FolderRead mark of the base folder keeps this to one read; for other drives
  // nothing happens.
  TCustomCloudStorage* M = MainDrive();
  if (!M || !M->cCannotListIndividualFolders) return;
  TCustomCloudItems* B = BaseCollection(M);
  if (!B || !B->FolderRead()) ReadBaseFolderFromDrive(true, false);
}

// Makes the folder in up to five attempts. A name the service cannot hold is refused before the
// loop starts, so that refusal is never retried.
void TOrbProtocol::FTPMakeDir(const AnsiString& AFolderName) {
  ThreadCurrentAdapter = Tag;
  if (AFolderName == ".") return;
  RefuseNameTheServiceCannotHold(AFolderName);
  // Tells the caller afterwards whether the folder was already there (true) or had to be made
  // (false). It is cleared first, so that an early failure does not leave the answer of the
  // previous call.
  FMakeDirFoundFolder = false;
  for (int32_t N = 0;;) {
    WaitIfCollapse();
    try {
      // The guard lives inside the try block, so the tree is released before the handler runs.
      // Reconnecting and setting the delay thus happen without the tree being held.
      TLeaveTree T(this);
      ++N;
      OrbLogLine(u" FTPMakeDir(" + FromNative(AFolderName) + u")");
      CheckMainDrive("MainDrive=Nil");
      TCustomCloudStorage* M = MainDrive();
      // A name from the top of the side is mapped as every such path is.
      const UnicodeString Path =
          !AFolderName.empty() && AFolderName[0] == '/'
              ? FromNative(MakeFullPath(AFolderName))
              : FromNative(NormalizePath(JoinPathPartsAnsi(FTPCurrentDirUTF8, AFolderName, "/")));
      OrbLogLine(u"   which translates to " + Path);
      // Entered before the lookup, so that looking and making form one step for copiers that want
      // the same folder.
      EnterFolderUsage(Path, true);
      try {
        // Another copier of the run may have made it while this one waited
        // for the folder: it is not made, logged or counted again.
        TCustomCloudItems* Base = BaseCollection(M);
        TCustomCloudItem* F =
            Base ? FindItemInCollection(M, Base, FSessionData->FBaseFolderId, Path, UnicodeString(),
                                        ciFolder, true, false, false, UTF8String(), true, false)
                 : nullptr;
        FMakeDirFoundFolder = F && F->ItemType() == ciFolder;
        if (!FMakeDirFoundFolder) {
          NotifyLog(u"Creating folder " + FromNative(AFolderName));
          F = FindCreateDir2(M, GetBaseFolderItem(M), Path);
        }
        // Remembered for FTPChangeDir, which can then enter the new folder through its shortcut
        // without a lookup.
        if (F) {
          TSmallLockGuard L(M->FLastChDirOrMkDirFolderCS);
          M->FLastChDirOrMkDirFolderItem = F;
          M->FLastChDirOrMkDirFolderPath = Path;
        }
      } catch (...) {
        LeaveFolderUsage(Path, true);
        throw;
      }
      LeaveFolderUsage(Path, true);
      return;
    } catch (const std::exception& E) {
      const UnicodeString Msg = ExceptionMessage(E), Cls = ExceptionClassName(E);
      NotifyLog(u"Exception creating folder: " + Msg + u" (" + Cls + u")");
      OrbLogLine(u" Exception in TOrbProtocol.FTPMakeDir:" + FromNative(AFolderName) + u". " + Msg +
                 u" (" + Cls + u")");
      // Only a login failure on the first attempt reconnects, and in that case the tests for
      // giving up are skipped. Other failures are retried after attempts 1 to 4, and the fifth is
      // thrown.
      const bool AuthRetry = N == 1 && TCloudBase::IsAuthFailureMessage(Msg);
      if (AuthRetry) {
        FDrive->CheckDriveConnected(true);
      } else if (N >= 5 || Aborting || HostAbortRequested() ||
                 dynamic_cast<const EQVFTPErrorDoNotRetry*>(&E)) {
        throw;
      }
      SetCloudDelayAfterFailure(E, N, true);
    }
  }
}

void TOrbProtocol::FTPRemoveDir(const AnsiString& AFolderName) {
  // The flag makes FTPDelete look for a folder first and not for a file. It is member state, so it
  // must be cleared on failure too, or the next file delete would look for a folder.
  FDeletingFolder = true;
  try {
    FTPDelete(AFolderName);
  } catch (...) {
    FDeletingFolder = false;
    throw;
  }
  FDeletingFolder = false;
  if (MainDrive()) ForgetLastChDirFolder(MainDrive(), nullptr);
}

// Finds the item in the tree, refuses a folder that is not empty, deletes on the service and only
// then frees the tree's item. A failure on the service therefore leaves the tree as it was.
void TOrbProtocol::FTPDelete(const AnsiString& AFileName) {
  ThreadCurrentAdapter = Tag;
  try {
    CheckMainDrive("MainDrive=Nil");
    AttachSessionToDrive();
    TLeaveTree T(this);
    TCustomCloudStorage* M = MainDrive();
    TSessionData& S = *FSessionData;
    const UnicodeString Path = NormalizePath(FromNative(MakeFullPath(AFileName)));
    // An incomplete file is treated more leniently: it is no error when it is missing or when the
    // drive reports that it was not deleted.
    const bool Incomplete = IsIncompleteFileName(AfterLastSlash(Path));
    ReadWholeDriveFirst();
    TCustomCloudItems* Base = BaseCollection(M);
    // What is deleted is what the service holds: never an item made up
    // for the name.
    TCustomCloudItem* Item = FindItemInCollection(M, Base, S.FBaseFolderId, Path, UnicodeString(),
                                                  FDeletingFolder ? ciFolder : ciFile, true, false,
                                                  true, UTF8String(), true, false);
    if (!Item) {
      // Nothing of the first kind was found, so the name is tried as a folder. The first lookup
      // may have read folders, which is why the base collection is fetched again.
      Base = BaseCollection(M);
      Item = FindItemInCollection(M, Base, S.FBaseFolderId, Path, UnicodeString(), ciFolder, true,
                                  false, true, UTF8String(), true, false);
    }
    if (!Item && Incomplete) return;
    // A folder of name prefixes with no name below it is gone already; a
    // file of that name is no folder to remove.
    if (!Item && FDeletingFolder && !FDrive->cFoldersExplicitlyListed) {
      Base = BaseCollection(M);
      if (!FindItemInCollection(M, Base, S.FBaseFolderId, Path, UnicodeString(), ciFile, true,
                                false, true, UTF8String(), true, false))
        return;
    }
    TCustomCloudStorage::CheckError(Item != nullptr,
                                    u"CloudDelete: item \"" + Path + u"\" not found.");
    if (Item->ItemType() == ciFolder) {
      // A folder never read looks empty in the tree: read it before it is
      // judged empty, so that its files are never deleted with it unseen.
      TCustomCloudItems* C = Item->Folder();
      if (!C || !C->FolderRead()) {
        if (!C) Item->AllocateFolder(M);
        M->GetFolderInfo(Item->Folder(), Item->FileIDUTF8(),
                         JoinPathParts(S.BaseFolder, Path, u"/"), false, true, true);
        C = Item->Folder();
      }
      // The check is made before anything is sent to the service, because deleting a folder there
      // could take its contents along. The first name in the message shows what is in the way.
      if (C && C->Count() > 0)
        throw EQVFTPFolderNotEmpty(u"Folder not empty: " + FromNative(AFileName) +
                                   u", first file name: " + C->Items(0)->GetFileName());
    }
    NotifyFTPWorkBegin(0);
    FDrive->CheckDriveConnected(false);
    if (Incomplete) {
      // The false takes the place of FRecycleDeletedFiles: the recycling setting does not apply to
      // incomplete files.
      FDrive->Delete(Item, Path, false);
    } else if (!FDrive->Delete(Item, Path, FRecycleDeletedFiles)) {
      TCustomCloudStorage::CheckError(false, u"File: " + FromNative(AFileName) + u" delete Error");
    }
    // The remembered folder and CurrentFolder may both point at this item, so they are cleared
    // before it is freed. Item must not be used after that.
    ForgetLastChDirFolder(M, Item);
    if (CurrentFolder == Item) CurrentFolder = nullptr;
    FreeCloudItemLocked(Item);
    // Where folders exist only as prefixes of names, deleting the last name also ends the folder.
    // The parent is noted here for DropEmptiedPrefixFolders; an item directly in the base folder
    // has no parent to note.
    if (!FDrive->cFoldersExplicitlyListed && Path.rfind(u'/') != UnicodeString::npos)
      NoteEmptiedPrefixFolder(Path.substr(0, Path.rfind(u'/')));
  } catch (const std::exception& E) {
    OrbLogLine(u" TOrbProtocol.FTPDelete. FileName:" + FromNative(AFileName) + u". " +
               ExceptionMessage(E) + u" (" + ExceptionClassName(E) + u")");
    throw;
  }
}

// Frees tree folders that FTPDelete noted and that hold nothing any more, and then goes up through
// their parents. It works on the tree and sends no delete to the service.
void TOrbProtocol::DropEmptiedPrefixFolders() {
  TSessionData& S = *FSessionData;
  TCustomCloudStorage* M = MainDrive();
  std::vector<UnicodeString> Noted;
  // The swap empties the session's list before the work starts, so each note is handled once and
  // the loop runs over a list nobody else adds to.
  Noted.swap(S.EmptiedPrefixFolders);
  for (UnicodeString Rel : Noted)
    while (!Rel.empty()) {
      TCustomCloudItems* Base = BaseCollection(M);
      // Looked up again: a folder noted earlier may be gone or refilled.
      TCustomCloudItem* F =
          Base ? FindItemInCollection(M, Base, S.FBaseFolderId, Rel, UnicodeString(), ciFolder,
                                      true, false, false, UTF8String(), true, false)
               : nullptr;
      // The climb stops at the first folder that is missing or must stay; the base folder is never
      // dropped.
      if (!F || F->ItemType() != ciFolder || F == GetBaseFolderItem(M)) break;
      TCustomCloudItems* C = F->Folder();
      // A folder never read may hold names the tree does not know.
      if (!C || !C->FolderRead() || C->Count() > 0) break;
      ForgetLastChDirFolder(M, F);
      if (CurrentFolder == F) CurrentFolder = nullptr;
      FreeCloudItemLocked(F);
      // "a/b/c" is followed by "a/b", then "a", then the empty path, which ends the loop. A parent
      // qualifies only because its last child has just been freed.
      const size_t Cut = Rel.rfind(u'/');
      Rel = Cut == UnicodeString::npos ? UnicodeString() : Rel.substr(0, Cut);
    }
}

// ---- renaming and copying on the service ----

void TOrbProtocol::FTPRename(const AnsiString& AFromFileName, const AnsiString& AToFileName,
                             const TFileTime* settimestamp, const TFileTime* creationtimestamp) {
  // Checked before any work, so that a name the service cannot hold leaves both the service and
  // the tree untouched.
  RefuseNameTheServiceCannotHold(AToFileName);
  FTPRenameOrCopy(FromNative(AFromFileName), FromNative(AToFileName), settimestamp,
                  creationtimestamp, false, MainDrive());
}

// Serves renaming, moving and copying, also to another drive. It finds the source in the tree,
// finds or makes the destination folder, lets the drive do the work and then brings the tree in
// line. A null ADestDrive stands for the session's own drive.
void TOrbProtocol::FTPRenameOrCopy(const UnicodeString& AFromFileName,
                                   const UnicodeString& AToFileName, const TFileTime* settimestamp,
                                   const TFileTime* creationtimestamp, bool ACopy,
                                   TCustomCloudStorage* ADestDrive) {
  ThreadCurrentAdapter = Tag;
  try {
    CheckMainDrive("MainDrive=Nil");
    AttachSessionToDrive();
    FDrive->CheckDriveConnected(false);
    TCustomCloudStorage* M = MainDrive();
    // Runs on every way out after the tree was entered. The remembered folder is forgotten even on
    // failure, since its path or item may no longer fit.
    struct TEnd {
      TOrbProtocol* P;
      TCustomCloudStorage* M;
      ~TEnd() {
        P->LeaveProtectDriveTree();
        ForgetLastChDirFolder(M, nullptr);
      }
    };
    EnterProtectDriveTree();
    TEnd End{this, M};
    TSessionData& S = *FSessionData;
    if (FDrive->cCanRename == 0)
      throw EFinalCloudException(u"This cloud storage does not support renaming");
    // Renaming an incomplete file does nothing and still returns normally, so the caller cannot
    // tell this case from a success.
    if (IsIncompleteFileName(AfterLastSlash(AFromFileName))) return;
    if (!ADestDrive) ADestDrive = M;
    TSessionData* DS = ADestDrive->SessionData() ? ADestDrive->SessionData() : &S;
    UnicodeString Dest;
    // Dest counts from the top of the drive. A path with a slash is taken as such already; a bare
    // name is completed with the base and current folders, so "b.txt" with base "Backup" and
    // current folder "docs" gives "Backup/docs/b.txt".
    if (AToFileName.find(u'/') != UnicodeString::npos) {
      Dest = NormalizePath(AToFileName);
    } else {
      if (ADestDrive != M)
        throw Exception(
            "TOrbProtocol.FTPRenameOrCopy: need full path with slashes if moving between drives");
      Dest = JoinPathParts(DS->BaseFolder, MakeFullPath(AToFileName), u"/");
    }
    // Unlike Dest, Source counts from the base folder, because the lookup starts in the base
    // collection. A path with a slash that lies outside the base folder is refused by ShiftPath.
    const UnicodeString Source = AFromFileName.find(u'/') != UnicodeString::npos
                                     ? ShiftPath(AFromFileName)
                                     : NormalizePath(MakeFullPath(AFromFileName));
    const size_t Slash = Dest.rfind(u'/');
    const UnicodeString DestFolder =
        Slash == UnicodeString::npos ? UnicodeString() : Dest.substr(0, Slash + 1);
    const UnicodeString DestName = Slash == UnicodeString::npos ? Dest : Dest.substr(Slash + 1);
    TCustomCloudItems* Base = BaseCollection(M);
    TCustomCloudItem* Item =
        FindItemInCollection(M, Base, S.FBaseFolderId, Source, UnicodeString(), ciUnknown, true,
                             false, true, UTF8String(), true, false);
    TCustomCloudStorage::CheckError(Item != nullptr,
                                    u"CloudRename: item \"" + Source + u"\" not found.");
    // Taken before the drive does its work, so that the tree's old parent can be compared with the
    // new one afterwards.
    TCustomCloudItem* OldParent = Item->ParentFolder();
    auto* DestOwner = dynamic_cast<TOrbProtocol*>(ADestDrive->FOrbProtocol);
    // Folder usage is entered on the protocol object of the destination drive, where others who
    // work in that folder enter it too. This object serves when that drive has none of this class.
    TOrbProtocol* Usage = DestOwner ? DestOwner : this;
    // The destination folder's path from the drive's top, for FindCreateDir2
    // from the root item.
    UnicodeString DestFolderPath = DestFolder;
    while (!DestFolderPath.empty() && DestFolderPath.back() == u'/')
      DestFolderPath.pop_back();
    TCustomCloudItem* NewParent = nullptr;
    Usage->EnterFolderUsage(u"/" + DestFolderPath, false);
    try {
      NewParent = DestFolderPath.empty()
                      ? nullptr
                      : FindCreateDir2(ADestDrive, ADestDrive->GetRootItem(), DestFolderPath);
    } catch (...) {
      Usage->LeaveFolderUsage(u"/" + DestFolderPath, false);
      throw;
    }
    Usage->LeaveFolderUsage(u"/" + DestFolderPath, false);
    // An empty destination path means the root item. When FindCreateDir2 gave no item for a path,
    // the base folder of the destination serves as the parent.
    if (!NewParent)
      NewParent =
          DestFolderPath.empty() ? ADestDrive->GetRootItem() : GetBaseFolderItem(ADestDrive);
    NotifyFTPWorkBegin(0);
    if (FDrive->cNeedBaseFolderId && S.FBaseFolderId.empty())
      TCustomCloudStorage::CheckError(false, "BaseFolderID is Empty");
    TFileTime Stamp = 0;
    const TFileTime* PStamp = settimestamp;
    // Without a time from the caller, the item's own modification time is sent along, so that the
    // service can keep it. Day 25569 is 1970-01-01: a date up to then, such as an unset 0, is not
    // sent.
    if (!PStamp && Item->ModifiedDate() > 25569) {
      Stamp = FileTimeFromDate(Item->ModifiedDate());
      PStamp = &Stamp;
    }
    // Kept because the drive's call may write the new name or ID into the item, and a copy has to
    // give the source its own back.
    const UnicodeString OrigName = Item->GetFileName();
    const UTF8String OrigID = Item->FileIDUTF8();
    bool Ok = false;
    try {
      Ok = M->FTPRename(Item, DestName, NewParent, Dest, PStamp, creationtimestamp, ADestDrive,
                        ACopy);
    } catch (const std::exception& E) {
      const UnicodeString Msg = ExceptionMessage(E);
      // When the service no longer has the item, it leaves the tree as well, after the pointers to
      // it were cleared. Every exception caught here ends as the one EFinalCloudException below;
      // the cause goes to the console message.
      if (Msg.find(u"404") != UnicodeString::npos ||
          UpperCase(Msg).find(u"NOT FOUND") != UnicodeString::npos) {
        ForgetLastChDirFolder(M, Item);
        if (CurrentFolder == Item) CurrentFolder = nullptr;
        FreeCloudItemLocked(Item);
        ConsoleMessage(u"Renaming " + Source + u" to " + AToFileName +
                       u" failed (item no longer exists)");
      } else {
        ConsoleMessage(u"Renaming " + Source + u" to " + AToFileName + u" failed with exception: " +
                       Msg);
      }
      Ok = false;
    }
    if (!Ok || !Item) throw EFinalCloudException(u"Renaming or moving failed");
    if (ACopy) {
      // A copy leaves the source where it is: the copy gets an item of its
      // own (when the drive told its ID), else its folder is read again.
      const UTF8String NewID = Item->FileIDUTF8();
      const int64_t Size = Item->Size();
      const TDateTime Mod = Item->ModifiedDate(), Cre = Item->CreationDate();
      const TCloudItemType Type = Item->ItemType();
      {
        Item->EnterParentCS();
        Item->SetFileName(OrigName);
        Item->SetFileIDUTF8(OrigID);
        Item->LeaveParentCS();
      }
      if (!NewParent->Folder()) NewParent->AllocateFolder(ADestDrive->GetMainDrive());
      // Only a file with an ID of its own gets a new item. For a folder the tree would lack the
      // contents, and without a new ID the copy could not be told from the source.
      if (!NewID.empty() && NewID != OrigID && Type == ciFile) {
        TCustomCloudItems* To = NewParent->Folder();
        TCustomCloudItem* Copy = To->Add();
        Copy->SetFileName(DestName);
        Copy->SetItemType(Type);
        Copy->SetFileIDUTF8(NewID);
        Copy->SetSize(Size);
        Copy->SetModifiedDate(Mod);
        Copy->SetCreationDate(Cre);
        // Added to the index last, when the name and the ID are already set.
        AddToIndex(ADestDrive->GetMainDrive(), Copy);
      } else {
        // Both marks are cleared, so that the next listing reads the folder from the service and
        // finds the copy there.
        NewParent->Folder()->SetFolderRead(false);
        NewParent->Folder()->SetFolderReadDirectly(false);
      }
      return;
    }
    Item->EnterParentCS();
    // The drive may have set the new name already; it is written only when it differs.
    if (Item->GetFileName() != DestName) Item->SetFileName(DestName);
    Item->LeaveParentCS();
    if (NewParent != OldParent) {
      if (!NewParent->Folder()) NewParent->AllocateFolder(ADestDrive->GetMainDrive());
      TCustomCloudItems* From = Item->Collection();
      TCustomCloudItems* To = NewParent->Folder();
      // Nothing moves when the item is already in the right collection, where extracting and
      // adopting it again would be pointless.
      if (From && From != To) {
        // Old parent's lock first, then the new one's.
        TQVCriticalSectionSmall* A = From->LocalCS();
        TQVCriticalSectionSmall* B = To->LocalCS();
        if (A) A->Acquire();
        // Two collections may share one lock, which must then be taken and released only once.
        if (B && B != A) B->Acquire();
        // Both locks are held over the pair, so nobody who takes either of them sees the item
        // missing from both collections.
        From->Extract(Item);
        To->AdoptItem(Item);
        if (B && B != A) B->Release();
        if (A) A->Release();
      }
    }
  } catch (const std::exception& E) {
    OrbLogLine(u" TOrbProtocol.FTPRename:" + ExceptionMessage(E) + u" (" + ExceptionClassName(E) +
               u")");
    throw;
  }
}

// True when both sides use the same protocol under the same token, so that the service can do the
// work itself. A move needs bit 1 of cCanRename, or else either of the two lowest feature bits; a
// copy needs one of those feature bits. A cCanRename of 2 passes the test in FTPRenameOrCopy but
// does not count here.
bool TOrbProtocol::CanCopyDirectlyTo(TOrbProtocol* Other, bool MoveOnly) {
  if (!Other || !FDrive || !Other->FDrive) return false;
  if (FCloudClass->txtProtocolName() != Other->FCloudClass->txtProtocolName()) return false;
  if (FDrive->CloudTokenID() != Other->FDrive->CloudTokenID()) return false;
  return (MoveOnly && (FDrive->cCanRename & 1)) || (FDrive->GetAdditionalFeatures() & 3);
}

void TOrbProtocol::CopyDirectlyTo(const UnicodeString& ASource, TOrbProtocol* Other,
                                  const UnicodeString& ADest, bool MoveOnly) {
  // Between two drives ADest needs at least one slash, since FTPRenameOrCopy refuses a bare name
  // there. No times are passed, so it falls back on the item's own modification time.
  FTPRenameOrCopy(ASource, ADest, nullptr, nullptr, !MoveOnly, Other->MainDrive());
}

// ---- time stamps, sizes, checksums ----

bool TOrbProtocol::FTPSetTimestamp(const AnsiString& aFileName, TFileTime timestamp,
                                   TFileTime creationtimestamp) {
  ThreadCurrentAdapter = Tag;
  try {
    CheckMainDrive("MainDrive=Nil");
    // A service that keeps no time of ours has set none: saying so keeps a
    // run from reporting a time adjusted.
    if (FDrive->cCanSetTimestamp == cstNotAtAll) return false;
    // The upload has already set the time of this file, so a second call to the service is saved.
    // Both sides of the comparison have to be in the form that MakeFullPath gives.
    if (FDrive->cSetsTimestampDuringUpload && MakeFullPath(aFileName) == justUploadedFilename)
      return true;
    TLeaveTree T(this);
    TCustomCloudStorage* M = MainDrive();
    TSessionData& S = *FSessionData;
    const UnicodeString Path = NormalizePath(FromNative(MakeFullPath(aFileName)));
    const bool Incomplete = IsIncompleteFileName(AfterLastSlash(Path));
    TCustomCloudItems* Base = BaseCollection(M);
    TCustomCloudItem* Item =
        FindItemInCollection(M, Base, S.FBaseFolderId, Path, UnicodeString(), ciUnknown, true,
                             false, true, UTF8String(), true, false);
    if (!Item) {
      Base = BaseCollection(M);
      Item = FindItemInCollection(M, Base, S.FBaseFolderId, Path, UnicodeString(), ciFolder, true,
                                  false, true, UTF8String(), true, false);
    }
    // An incomplete file that is gone counts as done, as it does in FTPDelete.
    if (!Item && Incomplete) return true;
    TCustomCloudStorage::CheckError(Item != nullptr,
                                    u"CloudSetTimestamp: item \"" + Path + u"\" not found.");
    NotifyFTPWorkBegin(0);
    FDrive->CheckDriveConnected(false);
    // The empty ID, the empty name and the 0 leave only the two times as values to set.
    FDrive->UpdateProperties(Item, UTF8String(), UnicodeString(), 0, &timestamp, &creationtimestamp,
                             nullptr);
    // The tree takes the new times only when the service is sure to keep them. Otherwise it goes
    // on showing the old ones, and later comparisons do not rest on a time that may never have
    // been stored.
    if (FDrive->cCanSetTimestamp == cstDefinitelySo) {
      Item->SetModifiedDate(DateFromFileTime(timestamp));
      Item->SetCreationDate(DateFromFileTime(creationtimestamp));
    }
    return true;
  } catch (const std::exception& E) {
    OrbLogLine(u" TOrbProtocol.FTPSetTimestamp. FileName:" + FromNative(aFileName) + u". " +
               ExceptionMessage(E) + u" (" + ExceptionClassName(E) + u")");
    throw;
  }
}

// Shared lookup for size, time and hash questions: it makes sure of the base folder's ID and of a
// drive read as a whole, then searches for any type of item. Null means that nothing was found.
TCustomCloudItem* TOrbProtocol::ListedItemAt(const AnsiString& File) {
  CheckMainDrive("MainDrive=Nil");
  EnsureBaseFolderId();
  ReadWholeDriveFirst();
  TCustomCloudStorage* M = MainDrive();
  const UnicodeString Path = NormalizePath(FromNative(MakeFullPath(File)));
  TCustomCloudItems* Base = BaseCollection(M);
  return FindItemInCollection(M, Base, FSessionData->FBaseFolderId, Path, UnicodeString(),
                              ciUnknown, true, false, true, UTF8String(), true, true);
}

// Returns the size of a file, -1 when nothing is found and -2 for a folder. IsDirectory is only
// ever set to true, so the caller has to set it to false first.
int64_t TOrbProtocol::FTPGetSizeAndTimestampAndDirAttr(const AnsiString& ASourceFile,
                                                       TDateTime& Timestamp, bool& IsDirectory) {
  ThreadCurrentAdapter = Tag;
  try {
    TCustomCloudItem* Item = ListedItemAt(ASourceFile);
    if (!Item) {
      Timestamp = 0;
      return -1;
    }
    Timestamp = Item->ModifiedDate();
    if (Item->ItemType() == ciFolder) {
      IsDirectory = true;
      return -2;
    }
    return Item->Size();
  } catch (const std::exception& E) {
    OrbLogLine(u" TOrbProtocol.FTPGetSizeAndTimestampAndDirAttr:" + ExceptionMessage(E) + u" (" +
               ExceptionClassName(E) + u")");
    throw;
  }
}

// Hands the question on to the drive without looking the item up here; the base folder's ID is
// made sure of before that.
TMD5 TOrbProtocol::GetMD5(const AnsiString& Path) {
  ThreadCurrentAdapter = Tag;
  try {
    CheckMainDrive("MainDrive=Nil");
    EnsureBaseFolderId();
    return MainDrive()->GetMD5(MakeFullPath(Path));
  } catch (const std::exception& E) {
    OrbLogLine(u" TOrbProtocol.GetMD5:" + ExceptionMessage(E) + u" (" + ExceptionClassName(E) +
               u")");
    throw;
  }
}

// Compares the listed hash with that of the local bytes: 0 when they are equal, 1 when they
// differ, -1 when no answer is possible because the file or one of the hashes is missing.
int32_t TOrbProtocol::ListedHashMatches(const AnsiString& APath, TStream& Local) {
  ThreadCurrentAdapter = Tag;
  try {
    TCustomCloudItem* Item = ListedItemAt(APath);
    if (!Item || Item->ItemType() != ciFile) return -1;
    const AnsiString Listed = Item->ListedHash();
    // Tested before the local stream is hashed, which would be wasted work without a listed hash
    // to compare with.
    if (Listed.empty()) return -1;
    const AnsiString Held = MainDrive()->ListedHashOf(Local);
    if (Held.empty()) return -1;
    if (Held != Listed) return 1;
    // Both sides hold these bytes now.
    MainDrive()->KeepHash(Item->FileIDUTF8(), Listed, true);
    return 0;
  } catch (const std::exception& E) {
    OrbLogLine(u" TOrbProtocol.ListedHashMatches:" + ExceptionMessage(E) + u" (" +
               ExceptionClassName(E) + u")");
    throw;
  }
}

// Asks the drive how the listed hash stands to the one kept under the same file ID, as
// ListedHashMatches keeps it after a match. A missing item or one that is no file gives -1.
int32_t TOrbProtocol::ListedHashSinceKept(const AnsiString& APath) {
  ThreadCurrentAdapter = Tag;
  try {
    TCustomCloudItem* Item = ListedItemAt(APath);
    if (!Item || Item->ItemType() != ciFile) return -1;
    return MainDrive()->HashSinceKept(Item->FileIDUTF8(), Item->ListedHash());
  } catch (const std::exception& E) {
    OrbLogLine(u" TOrbProtocol.ListedHashSinceKept:" + ExceptionMessage(E) + u" (" +
               ExceptionClassName(E) + u")");
    throw;
  }
}
