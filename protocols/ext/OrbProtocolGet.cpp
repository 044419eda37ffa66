// Downloads from a cloud side: the engine's path resolved to a file item,
// its content written by the drive, failed attempts retried with the job's
// cloud delay.
#include "CloudItems.h"
#include "CloudPaths.h"
#include "CloudStorage.h"
#include "LogWords.h"
#include "OrbProtocol.h"
#include "QVCheckpoints.h"
#include "QVExceptionReport.h"
#include "QVGlobal.h"
#include "QVWideStrings.h"
#include "TnTClasses.h"

void TOrbProtocol::FTPGet(const AnsiString& ASourceFile, const UnicodeString& ADestFile, bool,
                          bool AResume) {
  ThreadCurrentAdapter = Tag;
  Checkpoint(ShortString("TOrbProtocol.FTPGet1"));
  try {
    CheckMainDrive("MainDrive = Nil");
    EnterProtectDriveTree();
    try {
      TTnTFileStream F(ADestFile, fmCreate);
      FTPGet(ASourceFile, &F, AResume);
    } catch (...) {
      LeaveProtectDriveTree();
      throw;
    }
    LeaveProtectDriveTree();
    if (ThreadProtocolLogOpen()) FlushThreadLog();
  } catch (const std::exception& E) {
    OrbLogLine(u" TOrbProtocol.FTPGet1. FileName:" + UTF8ToWide(ASourceFile) + u". " +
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
  TCustomCloudStorage::CheckError(!NormalizePath(UTF8ToWide(MakeFullPath(ASourceFile))).empty(),
                                  u"can not download " + UTF8ToWide(ASourceFile));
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
      const UnicodeString Path = NormalizePath(UTF8ToWide(MakeFullPath(ASourceFile)));
      TCustomCloudStorage* M = MainDrive();
      TCustomCloudItem* B = GetBaseFolderItem(M);
      TCustomCloudItems* Base = B ? B->Folder() : nullptr;
      TCustomCloudItem* Item = FindItemInCollection(
          M, Base, FSessionData->FBaseFolderId, Path, UnicodeString(), ciFile, true,
          FDrive->cSupportsNotReadingAnyFoldersMode, true, UTF8String(), true, true);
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
    } catch (const std::exception& E) {
      const UnicodeString Msg = ExceptionMessage(E), Cls = ExceptionClassName(E);
      OrbLogLine(u" TOrbProtocol.FTPGet2. FileName:" + UTF8ToWide(ASourceFile) + u". " + Msg +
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
