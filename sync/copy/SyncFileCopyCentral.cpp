// The central copying routine: the preparation of one copy, the source's
// status and size, and the attempt loop; the retry operations on their
// path without waiting.
#include <sys/stat.h>

#include <initializer_list>
#include <typeinfo>
#include <utility>

#include "BasicsPaths.h"
#include "DateUtils.h"
#include "QVAltStreams.h"
#include "QVCheckpoints.h"
#include "QVGlobal.h"
#include "QVUtilsMask.h"
#include "SyncFileCopy.h"
#include "SyncFileCopyLog.h"
#include "SyncFileStuffUrls.h"
#include "SyncSpeedLimiter.h"
#include "SysUtilsW.h"
#include "WinErrors.h"

// ---------------------------------------------------------------------------
// The routine

void TFileCopyClass::CentralCopyingRoutine(int64_t& Result) {
  Checkpoint("DCop1");
  SetLastError(0);
  CallStart = Now();
  ExternalCopyQueued = false;
  // The copy counts as one of the run's copying threads while it lasts.
  const TCopyingJobGuard CopyingJob(Cfg->SpeedJob,
                                    Cfg->SpeedJob ? ExtractFileNameAny(Source) : UnicodeString());
  // The last row's file objects leave the room of their names to the next.
  if (Src) SrcNameRoom.swap(Src->Name);
  if (Dst) DstNameRoom.swap(Dst->Name);
  Src.reset();
  Dst.reset();
  TempDestFile.clear();
  TempFileToDelete.clear();
  TempDownloadFile.clear();
  ZipSplitCount = 0;
  ReCopyCounter = 0;
  MultipleVersionsHandled = LockSourceDate = LastEffectiveFileRedownloaded = false;
  CurrentSrcSize = -1;
  OriginalSrcSize = SrcSize;
  DestExistenceChecked = false;
  DestExistenceCheckedFor.clear();
  DatabaseSafeForThisFile = Cfg->DatabaseSafe || PathNeedsExclusiveAccess(Source);
  TheOriginalCurrentFileSize = SrcSize;

  if (WeAreCopyingL2R && MaxSizeToTry != 0) {
    if (SrcSize > MaxSizeToTry) {
      OurLastErrorMsg = u"Der Online-Speicherplatz ist voll.";
      OurLastErrorNumber = ERROR_DISK_FULL;
      Result = ResultTransferError;
      return;
    }
    if (DestExists) MaxSizeToTry += DstSize - SrcSize;
  }

  // The system's copy function where the profile asks for it. Linux: it
  // takes names as bytes like the own copy, so no case-sensitive mode keeps
  // a file from it.
  UseWindowsAPIForFile = Cfg->UseWindowsAPIForProfile && !isADS && !Cfg->BypassOSFileBuffering &&
                         !Cfg->VerifyCopiedFilesWithMD5 && Cfg->CopyADS;
  if (PFileRec && ((PFileRec->LeftAttributes | PFileRec->RightAttributes) & faReparsePointBit))
    UseWindowsAPIForFile = true;
  ADSChecked = false;
  ADSPresent = false;

  Result = 0;
  LastSourceRenamedTo.clear();
  PUD.Reset(WeAreCopyingL2R);
  OK2ProcessSourcePath = ParentCopier == nullptr;
  PartialSafetyMode = false;
  SrcIsOriginal = true;
  FileSpecificWaitBegin = 0;
  if (WeAreCopyingL2R)
    IncompleteDstSize = (TheMoreFlags & 0x200) && Cfg->EncryptionLevel == 0 ? DstSize : 0;
  else
    IncompleteDstSize = (TheMoreFlags & 0x100) ? DstSize : (DestExists ? -1 : -2);

  // Appending: only a destination that is a shorter start of the source.
  AppendThisFile = AppendAside = false;
  if (Cfg->AlwaysAppend && !isADS && !OnlyStraightCopying &&
      !(PFileRec && (PFileRec->ActionFlags & 0x20)) && !PUD.UsePartial && !PUD.CreateMD5Data &&
      DestExists && SrcSize > DstSize) {
    if (Cfg->MoveFilesMode != mmCopy || (CompressIndividuallyThisFile && WeAreCopyingL2R) ||
        (Cfg->EncryptionLevel > 0 && WeAreCopyingL2R))
      Log(u"Appending/Resuming not used for " + PathForDisplay(Source) +
          u" due to incompatibility with other settings.");
    else
      AppendThisFile = true;
  }

  OrigStat.reset();
  Src = MakeFileObject();
  Dst = MakeFileObject();
  for (auto [F, Room] : {std::pair{Src.get(), &SrcNameRoom}, std::pair{Dst.get(), &DstNameRoom}})
    if (F && F->Name.empty()) {
      F->Name.swap(*Room);
      F->Name.clear();
    }
  TempFileToDelete.clear();

  if (AsCopy && !PUD.UsePartial && !MakeDestConflictName()) {
    Result = GetLastError();
    if (Result == 0) Result = ResultConflictRenameFailed;
    Log(u"Fehler beim Umbenennen der Quelle : " + IntToStr(Result) + u" = " + ErrText(Result) +
        u"\nDateipfad         : " + PathForDisplay(Source));
    ErrorWas = ewSource;
    return;
  }

  const bool ZipThisFile = CompressIndividuallyThisFile && WeAreCopyingL2R &&
                           Cfg->CopyToRightPath.empty() &&
                           !(PFileRec && (PFileRec->ActionFlags & 0x20));
  const bool IntoPackage = Cfg->UseZIPPackages && WeAreCopyingL2R && !OnlyStraightCopying &&
                           !ZipThisFile && UsesZIPPackage();
  // A side that is not a local folder: its traverser moves the file. A
  // remote source that is zipped is zipped from a local copy of it; an
  // archive for a remote destination is made here, then uploaded.
  if (SrcIsFTP && (ZipThisFile || IntoPackage)) {
    Src->Name = Source;
    if (!DownloadSourceFirst(IntoPackage, Result)) return;
  } else if ((SrcIsFTP || DstIsFTP) && !ZipThisFile) {
    Dst->Name = Dest;
    if (!ExternalToolRoute(Result)) TransferThroughTraversers(Result);
    return;
  }

  // ---- source information ----
  Checkpoint("DCop15");
  Src->Name = Source;
  if (!UsesZIPPackage() && !ShouldUseExternalCopyingTool && !ZipThisFile) OpenSourceForReading();
  OrigStatTimesFresh = false;
  PackageSrcStatKnown = false;
  for (;;) {
    OrigStat = IntoPackage ? PackageSourceStat() : Src->GetStat64(false);
    OrigStatTimesFresh = OrigStat && Src->isOpen() && Src->ErrorCode == 0;
    if (OrigStat && (Cfg->StripReadOnlyAttr)) OrigStat->ClearReadOnlyAttr();
    if (Src->ErrorCode == ERROR_INVALID_PARAMETER) {
      OrigStat.reset();
      Src->ErrorCode = 0;
      UseWindowsAPIForFile = true;
    }
    if (EndOfRetryLoop(Src.get(), Src->ErrorCode == 0, Src->ErrorCode, DatabaseSafeForThisFile,
                       u"Fehler beim Lesen der Dateiinfos"))
      break;
  }
  if (Src->ErrorCode != 0) {
    Result = Src->ErrorCode;
    Log(u"Fehler beim Lesen der Dateiinfos: " + PathForDisplay(Src->Name));
    ErrorWas = ewSource;
    return;
  }
  if (!WeAreCopyingL2R && PFileRec && (PFileRec->Flags & 0x8) && OrigStat &&
      (uint64_t(SrcDate) >> 32) > 10000000) {
    OrigStat->CreationTime = OrigStat->LastAccessTime = OrigStat->LastWriteTime = SrcDate;
  }
  if (OrigStat) SrcDate = OrigStat->LastWriteTime;
  // The file's own archive takes its place (or ends the row). A slice
  // archive needs its base version chosen before it is built.
  const bool DecidedBeforeZip = ZipThisFile && Cfg->PartialFileUpdating;
  if (DecidedBeforeZip) {
    Result = DecideResume();
    if (Result != 0) return;
  }
  if (ZipThisFile && ZipSingleFile(Result)) return;

  // ---- naming and notification ----
  EncryptionDone = false;
  CurrentActivity = acCopying;
  SetPosition(0);
  Src->Name = Source;
  Dst->Name = TempDestFile.empty() ? Dest : TempDestFile;
  if (IsMainThread && !InCopyThread()) {
    if (Cfg->MoveFilesMode != mmCopy)
      Sink->MovingFile(TheName);
    else
      Sink->CopyingFile(TheName, OrigUnmangledSourceName);
  } else {
    CurrentActivity = Cfg->MoveFilesMode != mmCopy ? acMoving : acCopying;
  }

  if (ExternalToolRoute(Result)) return;

  // The archive made for a remote destination goes there through its
  // traverser (of a split one its highest volume, the others follow); so
  // does one the tool did not copy.
  if (DstIsFTP) {
    TransferThroughTraversers(Result);
    return;
  }

  // The file's place in the run's zip package (or its plain copy).
  if (Cfg->UseZIPPackages && WeAreCopyingL2R && !OnlyStraightCopying && ZipPackageRoute(Result))
    return;
  // Not in a package after all: a remote destination takes it through its
  // traverser.
  if (!DestSideLocal() && Cfg->CopyToRightPath.empty()) {
    DstIsFTP = true;
    TransferThroughTraversers(Result);
    return;
  }

  // ---- destination re-check and the source opened ----
  Checkpoint("DCop24");
  if ((Cfg->CheckExistenceDuringCopying && Cfg->CompareAgainDuringCopying) ||
      NeedToCompareAgainDueToMoveFilesMode) {
    CheckDestExistence(true);
    if (DontCopy) {
      Log(u"Not copied because it already exists: " + PathForDisplay(Dest));
      Result = 0;
      return;
    }
  }
  if (!Src->isOpen() && !OpenSourceForReading()) {
    SrcStillExists = FileExistsLong(Src->Name);
    if (!SrcStillExists && isADS) {
      Result = 0;
      return;
    }
    Result = !SrcStillExists ? ResultSourceGone
                             : (Src->ErrorCode == 9 ? ResultBadHandle : Src->ErrorCode);
    if (Result == 0) Result = ERROR_ACCESS_DENIED;
    if (Cfg->SuppressReadErrors && IsErrorForVSSCode(Result))
      Log(PathForDisplay(Src->Name) + u" " +
          u"Kopieren wird erneut versucht nach Erstellen des Volume Snapshots (3)");
    else
      Log(u"\nDateipfad         : " + PathForDisplay(Src->Name) + u"\nFehler beim Öffnen: " +
          IntToStr(Result) + u" = " + ErrText(Result));
    ErrorWas = ewSource;
    return;
  }

  // A source with streams goes to the system's copy function, which
  // carries them whole (the streams are read from the open source).
  if (Cfg->CopyADS && !UseWindowsAPIForFile && Cfg->LeftSide.Local && Cfg->RightSide.Local &&
      !CompressIndividuallyThisFile && !Cfg->UseZIPPackages && !Cfg->VerifyCopiedFilesWithMD5) {
    ADSChecked = true;
    ADSPresent = Src->isOpen() && HasAlternateDataStreams(int(Src->Handle));
    ADSCheckedHandle = Src->Handle;
    if (ADSPresent && !Cfg->PartialFileUpdating && !Cfg->BypassOSFileBuffering)
      UseWindowsAPIForFile = true;
  }

  // ---- source times and size ----
  Checkpoint("DCop27");
  // The status just read through the open source serves for its size too.
  const bool StatusFresh = OrigStatTimesFresh && OrigStat && OrigStat->OpenStatusKnown;
  GetSourceTimes(Src.get());
  OrigStatTimesFresh = false;
  // The size from one status call of the open source where it is a plain
  // local file (a file layer of its own answers for itself).
  struct stat SrcSt {};
  const bool Plain = IsPlainLocalFile(Src.get()) && Src->isOpen();
  if (Plain && StatusFresh) SrcSt = OrigStat->OpenStatus;
  const bool HaveSrcSt = Plain && (StatusFresh || ::fstat(int(Src->Handle), &SrcSt) == 0);
  for (;;) {
    Total = HaveSrcSt ? (S_ISDIR(SrcSt.st_mode) ? -2 : int64_t(SrcSt.st_size)) : Src->GetSize();
    if (Total == -2) {
      OurLastErrorMsg = u"Error: this is a folder.";
      Result = ResultTransferError;
      return;
    }
    if (EndOfRetryLoop(Src.get(), Total >= 0, 0, DatabaseSafeForThisFile,
                       u"Fehler beim Bestimmen der Dateigröße"))
      break;
  }
  if (Total < 0) {
    Result = RetryLoopErrorCode;
    ErrorWas = ewSource;
    return;
  }
  if (SrcSize == -1) SrcSize = Total;
  if (Total != SrcSize && SrcIsOriginal && !isADS && !WeMustUnzip && ThisFileEncryptionlevel == 0) {
    CurrentSize = GetFileSizeTimeName(Src->Name);
    if (CurrentSize != Total) {
      if (Cfg->SuppressReadErrors)
        Log(PathForDisplay(Src->Name) + u" " +
            u"Kopieren wird erneut versucht nach Erstellen des Volume Snapshots (4)");
      else
        Log(u"File system reports inconsistent file sizes for " + PathForDisplay(Src->Name) +
            u".\nFile may be changing, skipping this file for now.");
      Src->Close();
      Result = ResultSourceChanging;
      SourceChanged = true;
      ErrorWas = ewSource;
      return;
    }
    Log(u"File size of " + PathForDisplay(Src->Name) +
        u" has changed since building the file list. Current size is: " + IntToStr(Total) +
        u" (this is not an error).");
  }
  if (CurrentSrcSize == -1) CurrentSrcSize = Total;

  // What the source looked like when the copy began: a change of its size or
  // modification time by the end fails the copy.
  SourceStatAtEndKnown = false;
  {
    struct stat St = SrcSt;
    if (HaveSrcSt || ::fstat(int(Src->Handle), &St) == 0) {
      SourceSizeAtStart = St.st_size;
      SourceMTimeAtStart = int64_t(St.st_mtim.tv_sec) * 1000000000 + St.st_mtim.tv_nsec;
      SourceBlocksAtStart = St.st_blocks;
      SourceLinksAtStart = S_ISREG(St.st_mode) ? uint32_t(St.st_nlink) : 0;
    } else {
      SourceSizeAtStart = Total;
      SourceMTimeAtStart = -1;
      SourceBlocksAtStart = -1;
    }
  }

  // ---- block-level updating ----
  if (!DecidedBeforeZip) {
    Result = DecideResume();
    if (Result != 0) return;
  }
  Dst->Name = TempDestFile.empty() ? Dest : TempDestFile;

  // ---- interim name, or the system's copy ----
  if (UseResumeInterimName(Result)) return;
  if (SystemCopyChosen() && CopyWithSystemFunction(Result)) return;
  if (PUD.CreateMD5Data) PUD.PrepareSlices(UseBufSize, DstSize, Total);
  Dst->Name = TempDestFile.empty() ? Dest : TempDestFile;

  // ---- the attempt loop ----
  Checkpoint("DCop33");
  TAttemptEnd E = StartAttempt(Result);
  for (;;) {
    if (E == TAttemptEnd::NewAttempt) {
      E = StartAttempt(Result);
      continue;
    }
    if (E == TAttemptEnd::Leave) break;
    if (E == TAttemptEnd::Proceed || E == TAttemptEnd::ContinueTransfer) {
      E = TransferLoop(Result);
      if (E != TAttemptEnd::Proceed) continue;
    }
    E = CompleteCopy(Result);
  }
}
