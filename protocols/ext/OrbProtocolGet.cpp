// Downloads from a cloud side: the engine's path resolved to a file item,
// its content written by the drive, failed attempts retried with the job's
// cloud delay.
#include "QVUtilsPaths.h"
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
#include "QVWideStrings.h"
#include "TnTClasses.h"

namespace {

// Set while a download to a file holds the tree: its stream download has
// made sure of the item already.
thread_local bool ItemLookedUp = false;

// A file the tree does not hold may have come to the service after its
// folder was read: the folder is read again once. A folder whose reading
// failed fails the download with that failure, never as a missing file.
void LookUpFileOnce(TOrbProtocol& P, const UnicodeString& Path) {
  P.FDrive->CheckDriveConnected(false);
  P.EnsureBaseFolderId();
  P.ReadWholeDriveFirst();
  TCustomCloudStorage* M = P.MainDrive();
  TCustomCloudItem* B = GetBaseFolderItem(M);
  TCustomCloudItems* Base = B ? B->Folder() : nullptr;
  const UTF8String BaseId = P.FSessionData->FBaseFolderId;
  // A file is never made up for a download: one the tree lacks is read.
  if (FindItemInCollection(M, Base, BaseId, Path, UnicodeString(), ciFile, true, false, true,
                           UTF8String(), true, true))
    return;
  const size_t Slash = Path.rfind(u'/');
  const UnicodeString Parent =
      Slash == UnicodeString::npos ? UnicodeString() : Path.substr(0, Slash);
  TCustomCloudItem* Folder =
      Parent.empty() ? B
                     : FindItemInCollection(M, Base, BaseId, Parent, UnicodeString(), ciFolder,
                                            true, P.FDrive->cSupportsNotReadingAnyFoldersMode, true,
                                            UTF8String(), true, true);
  if (!Folder) {
    // The folder's own parent may hold the reason it was not found.
    return;
  }
  if (Folder->Folder() && !Folder->Folder()->FolderListingErrorMsg().empty() &&
      Folder->Folder()->FolderListingErrorMsg() != u"Path Too Long for DB")
    throw EQVFTPErrorDoNotRetry(u"Listing " + Parent + u" failed: " +
                                Folder->Folder()->FolderListingErrorMsg());
  if (!Folder->Folder()) Folder->AllocateFolder(M);
  Folder->Folder()->SetFolderReadDirectly(false);
  const UnicodeString Complete =
      ResolveDotDotSegments(JoinPathParts(P.FSessionData->BaseFolder, Parent, u"/"), u'/', false);
  P.EnterReadingFolders(true);
  try {
    GetFolderInfoPreservingSubtree(M, Folder, Folder->FileIDUTF8(), Complete, true, false);
  } catch (...) {
    P.LeaveReadingFolders();
    throw;
  }
  P.LeaveReadingFolders();
}

} // namespace

void TOrbProtocol::FTPGet(const AnsiString& ASourceFile, const UnicodeString& ADestFile, bool,
                          bool AResume) {
  ThreadCurrentAdapter = Tag;
  Checkpoint(ShortString("TOrbProtocol.FTPGet1"));
  try {
    CheckMainDrive("MainDrive = Nil");
    AttachSessionToDrive();
    LookUpFileOnce(*this, NormalizePath(FromNative(MakeFullPath(ASourceFile))));
    EnterProtectDriveTree();
    try {
      ItemLookedUp = true;
      TTnTFileStream F(ADestFile, fmCreate);
      FTPGet(ASourceFile, &F, AResume);
    } catch (...) {
      ItemLookedUp = false;
      LeaveProtectDriveTree();
      throw;
    }
    ItemLookedUp = false;
    LeaveProtectDriveTree();
    if (ThreadProtocolLogOpen()) FlushThreadLog();
  } catch (const std::exception& E) {
    OrbLogLine(u" TOrbProtocol.FTPGet1. FileName:" + FromNative(ASourceFile) + u". " +
               ExceptionMessage(E) + u" (" + ExceptionClassName(E) + u")");
    throw;
  }
}

void TOrbProtocol::FTPGet(const AnsiString& ASourceFile, TStream* ADest, bool) {
  ThreadCurrentAdapter = Tag;
  Checkpoint(ShortString("TOrbProtocol.FTPGet2"));
  CheckMainDrive("MainDrive = Nil");
  // Where this download's bytes begin: a retry starts there again, so that
  // a failed attempt's part is never followed by a whole second copy.
  const int64_t Start = ADest->Position();
  // The base folder itself is no file; asking again cannot change that.
  TCustomCloudStorage::CheckError(!NormalizePath(FromNative(MakeFullPath(ASourceFile))).empty(),
                                  u"can not download " + FromNative(ASourceFile));
  if (!ItemLookedUp) {
    AttachSessionToDrive();
    LookUpFileOnce(*this, NormalizePath(FromNative(MakeFullPath(ASourceFile))));
  }
  // Set once a download came whole with other bytes than listed: the next
  // such answer ends the file.
  bool Mismatched = false;
  for (int32_t N = 0;;) {
    WaitIfCollapse();
    try {
      EnterProtectDriveTree();
      struct TLeave {
        TOrbProtocol* P;
        ~TLeave() { P->LeaveProtectDriveTree(); }
      } Leave{this};
      ++N;
      if (N > 1) {
        ADest->SetPosition(Start);
        ADest->SetSize(Start);
      }
      const UnicodeString Path = NormalizePath(FromNative(MakeFullPath(ASourceFile)));
      TCustomCloudStorage* M = MainDrive();
      TCustomCloudItem* B = GetBaseFolderItem(M);
      TCustomCloudItems* Base = B ? B->Folder() : nullptr;
      TCustomCloudItem* Item =
          FindItemInCollection(M, Base, FSessionData->FBaseFolderId, Path, UnicodeString(), ciFile,
                               true, false, true, UTF8String(), true, true);
      if (!Item) throw EQVFTPErrorDoNotRetry(u"Cannot find " + Path);
      if (Item->ItemType() != ciFile) throw EQVFTPErrorDoNotRetry(u"ci.ItemType <> ciFile");
      FDrive->CheckDriveConnected(false);
      NotifyFTPWorkBegin(0);
      Checkpoint(ShortString("TOrbProtocol.FTPGet2 DownloadToStream"));
      if (!FDrive->DownloadToStream(Item, ADest))
        throw EQVFTPError(u"Download of " + Path + u" failed");
      if (ThreadProtocolLogOpen()) FlushThreadLog();
      return;
    } catch (const EQVFTPPartialDownloadComplete&) {
      OrbLogLine(u" Partial Download Complete.");
      return;
    } catch (const ECloudDownloadMismatch& E) {
      const UnicodeString Msg = ExceptionMessage(E);
      OrbLogLine(u" TOrbProtocol.FTPGet2. FileName:" + FromNative(ASourceFile) + u". " + Msg);
      if (Mismatched || Aborting || HostAbortRequested()) throw EQVFTPErrorDoNotRetry(Msg);
      NotifyLog(Msg + u": downloading it again");
      Mismatched = true;
    } catch (const std::exception& E) {
      const UnicodeString Msg = ExceptionMessage(E), Cls = ExceptionClassName(E);
      OrbLogLine(u" TOrbProtocol.FTPGet2. FileName:" + FromNative(ASourceFile) + u". " + Msg +
                 u" (" + Cls + u")");
      NotifyLog(u"Error downloading: " + Msg + u" (" + Cls + u")");
      if (N >= 5 || N == 0 || Aborting || HostAbortRequested() ||
          dynamic_cast<const EQVFTPErrorDoNotRetry*>(&E) || dynamic_cast<const EQVFTPCanceled*>(&E))
        throw;
      if (N == 1 && TCloudBase::IsAuthFailureMessage(Msg)) FDrive->CheckDriveConnected(true);
      SetCloudDelayAfterFailure(E, N, false);
    }
  }
}
