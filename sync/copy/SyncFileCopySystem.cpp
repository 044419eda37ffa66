// Two decisions between the opened source and the own buffered copy: the
// interim name under which a resumable copy is written (and found again by
// the next run), and the copy by the system's copy function, with the old
// destination protected under a working name until the new one is whole.
#include <sys/stat.h>

#include <algorithm>

#include "BasicsPaths.h"
#include "Beneath.h"
#include "DateUtils.h"
#include "QVAltStreams.h"
#include "QVAnsiStringUtils.h"
#include "QVCheckpoints.h"
#include "QVGlobal.h"
#include "QVSystemCopy.h"
#include "QVUtilsMask.h"
#include "SyncFileCopy.h"
#include "SyncFileCopyLog.h"
#include "SyncFileCopyProps.h"
#include "SyncFileStuffTexts.h"
#include "SyncFileStuffUrls.h"
#include "SyncMangling.h"
#include "SyncSpeedLimiter.h"
#include "SysUtilsW.h"
#include "WinErrors.h"

namespace {

void TimingLine(const UnicodeString& Line) {
  if (LogCopyTrace.load(std::memory_order_relaxed) && ThreadRunLogOpen())
    Log(UTF8Decode(TimeWithMsText()) + Line);
}

// A shorter interim file is copied over rather than continued.
constexpr int64_t ResumeAtLeast = 5242880;
constexpr size_t MaxNameLength = 255;

} // namespace

// ---------------------------------------------------------------------------
// The interim name of a resumable copy

bool TFileCopyClass::UseResumeInterimName(int64_t& Result) {
  // An append stopped midway left its file under the interim name, with
  // nothing under the final one: it goes on from there as a resume would.
  const bool AppendLeftover = !Cfg->AutoResume && Cfg->AlwaysAppend && WeAreCopyingL2R &&
                              PFileRec && (PFileRec->ItemFlags & ifIncompleteRight);
  if ((!Cfg->AutoResume && !AppendLeftover) || !TempDestFile.empty() ||
      (PFileRec && (PFileRec->ActionFlags & 0x20)))
    return false;
  Checkpoint("DCopIN");
  if (!TakeFinalFactsForListedInterim()) return false;
  if (AppendLeftover && DestExists) return false;
  if (SrcSize < 0) SrcSize = Total;
  // A destination that did not exist carries size 0 and no time.
  TempDestFile = MangledSuffixText(Dst->Name, std::max<int64_t>(DstSize, 0),
                                   DestExists ? DestDate : TFileTime(0));
  if (Native(ExtractFileNameAny(TempDestFile)).size() > MaxNameLength) {
    TempDestFile.clear();
    AppendThisFile = false;
    return false;
  }
  LogRenameWorkCopy = true;
  bool UseName = true;
  if (DestExists && PUD.UsePartial && !CompressIndividuallyThisFile) {
    // A block-level update changes the old destination itself: it goes on
    // under the interim name.
    if (FileExistsLong(Dest) && !MoveFileLong(Dest, TempDestFile)) {
      Log(u"Renaming block level copy destination file to interim file name failed with error "
          u"code " +
          UIntToStr(GetLastError()));
      UseName = false;
    } else {
      UseName = FileExistsLong(TempDestFile);
    }
  }
  if (!UseName) {
    TempDestFile.clear();
    LogRenameWorkCopy = false;
    return false;
  }
  Dst->Name = TempDestFile;
  DstSize = Dst->GetSize();
  OrigDestExists = DestExists;
  DestExists = DstSize >= 0;
  if (AppendLeftover && DstSize > 0)
    Log(u"Going on with the unfinished append of " + FormatByteSize(DstSize) + u": " +
        PathForDisplay(Dest));
  if (!PUD.UsePartial) {
    if (DestExists && DstSize > 0 && DstSize == SrcSize && InterimNewerThanSource()) {
      // An earlier run copied it all: it only takes its name.
      int64_t Code = 0;
      if (HandleTempDestFileName(Code)) {
        TimingLine(u"Calling SetDstTimesAttrsSecurity for renamed temp file or such");
        SetDstTimesAttrsSecurity(0);
        SetPosition(Total);
        Result = Code;
        return true;
      }
      // The rename failed: the file is written anew.
      Dst->Name = TempDestFile;
      DstSize = 0;
    }
    AppendThisFile = DstSize > ResumeAtLeast && DstSize < SrcSize;
    if (AppendThisFile) {
      PUD.RecalcSrcMD5 = PUD.CreateMD5Data;
      PUD.CreateMD5Data = false;
      PUD.UsePartial = false;
    }
  }
  BufferContainsDestinationData = false;
  return false;
}

bool TFileCopyClass::InterimNewerThanSource() const {
  struct stat St {};
  if (SourceMTimeAtStart < 0 || BeneathStat(Native(TempDestFile), St) != 0) return false;
  return int64_t(St.st_mtim.tv_sec) * 1000000000 + St.st_mtim.tv_nsec > SourceMTimeAtStart;
}

// ---------------------------------------------------------------------------
// The system's copy function

bool TFileCopyClass::SystemCopyChosen() const {
  if (!OrigStat) return true; // no status of the source: the system copies it
  const bool Partial = !PUD.Disabled && (PUD.UsePartial || PUD.CreateMD5Data);
  return UseWindowsAPIForFile && !AppendThisFile && !Cfg->AutoResume &&
         !Cfg->BypassOSFileBuffering && Cfg->CopyADS &&
         !(PFileRec && (PFileRec->ActionFlags & 0x20)) && !Partial;
}

uint32_t TFileCopyClass::WindowsCopyProgress(int64_t TotalFileSize, int64_t TotalTransferred,
                                             int64_t StreamSize, int64_t StreamTransferred,
                                             uint32_t StreamNumber, uint32_t Reason, int SrcFd,
                                             int DstFd, void* Data) {
  (void)StreamSize, (void)StreamTransferred, (void)StreamNumber, (void)SrcFd, (void)DstFd;
  Checkpoint("WinCopyProg");
  auto* C = static_cast<TFileCopyClass*>(Data);
  if (!C) return CopyProgressContinue;
  const uint32_t Answer =
      C->Sink->AskAborting(true, true) ? CopyProgressCancel : CopyProgressContinue;
  const bool Limited = C->Cfg->SpeedJob && C->Cfg->SpeedJob->LimitActive();
  if (Reason == CopyReasonStreamSwitch) {
    Checkpoint("WinCopyProg1");
    if (IsMainThread && !C->InCopyThread())
      C->Sink->FileProgressStart(TotalFileSize >= (Limited ? 1048576 : 32768), TotalFileSize, 0,
                                 true);
    return Answer;
  }
  Checkpoint("WinCopyProg2");
  const int64_t Transferred = std::min(TotalTransferred, TotalFileSize);
  C->Total = TotalFileSize;
  C->SetPosition(Transferred);
  C->PositionRelatesToTotal = C->Total;
  // Without a speed limit the displays move in steps of at least 1 MiB.
  if (Transferred >= C->PrevWinAPIProgress + 1048576 || Limited) {
    C->UpdateTotalBytes(Transferred, TotalFileSize, 0, true, false);
    C->PrevWinAPIProgress = Transferred;
  }
  return Answer;
}

bool TFileCopyClass::OpenSystemCopyWorkingFile() {
  // A name of this copy's own beside the destination, created exclusively
  // below the destination's folder: nothing that stands there, a file of
  // the user's, another copy's working file or a link, is written through.
  int64_t Code = 0;
  struct stat Created {};
  const UnicodeString Final = Dst->Name;
  if (!IsPlainLocalFile(Dst.get()) || !OpenInterimDest(*Dst, Final, Code, &Created)) {
    Dst->Name = Final;
    return false;
  }
  TempDestFile = Dst->Name;
  InterimDev = Created.st_dev;
  InterimDevKnown = true;
  InterimFresh = false;
  return true;
}

bool TFileCopyClass::CopyWithSystemFunction(int64_t& Result) {
  Checkpoint("DCopW1");
  CheckDestExistence(true);
  if (DontCopy) {
    Result = 0;
    Log(u"Not copying because it already exists:" + PathForDisplay(Dest));
    return true;
  }
  NeedToProtectDestination =
      DestExists && TempDestFile.empty() &&
      (Cfg->RecycleOverwrittenFiles ||
       (Cfg->MultipleVersions && (WeAreCopyingL2R || !Cfg->VersioningOnlyRight)));
  // A protected destination is kept or recycled only once the new copy is
  // whole beside it, whatever its size: a copy that fails (a full disk)
  // leaves it under its name. A verified copy takes the final name only
  // once it is verified: the system copy then writes a working file too, or
  // leaves the file to the own copy, which always does.
  const bool UseWorkingName =
      TempDestFile.empty() && (NeedToProtectDestination || Cfg->VerifyAfterCopy);
  if (UseWorkingName && !OpenSystemCopyWorkingFile() && Cfg->VerifyAfterCopy) return false;
  if (TempDestFile.empty() && NeedToProtectDestination) {
    // No working file: the old destination is prepared only once the
    // source proved readable.
    PrepareBuffer();
    InitialRead = ReadWithRetries(Src.get(), Buffer, 0, std::min<int64_t>(BufSize, SrcSize), false,
                                  DatabaseSafeForThisFile);
    BufferContainsDestinationData = false;
    if (InitialRead < 0) {
      HandleInitialReadError(Result);
      return true;
    }
    InitialRead = 0;
  }

  TimingLine(u": Copying Routine Using Windows API");
  if (TempDestFile.empty()) {
    const int32_t R = HandleDestinationFile(Dst, false, true, false);
    Result = R;
    if (R != 0 || DontCopy) return true;
    if (NeedToProtectDestination) {
      // The system copy replaces the file under its name: the old one is
      // kept or recycled before.
      UnicodeString KeptAs, Failure;
      if (!KeepOrRecycleReplaced(KeptAs, Failure)) {
        Result = GetLastError() ? int64_t(GetLastError()) : int64_t(ERROR_ACCESS_DENIED);
        Log(Failure + PathForDisplay(Dest) + u" (" + ErrorMessageText(uint64_t(Result)) + u")");
        ErrorWas = ewDestination;
        return true;
      }
    }
  }

  int32_t Made = 0;
  (void)Sink->MakePathExist(DestPath, FolderCounter ? *FolderCounter : Made, WeAreCopyingL2R,
                            false);
  SourcePathToUse = Source;
  if (CurrentSrcSize == -1) CurrentSrcSize = GetFileSizeTimeName(SourcePathToUse);
  PrevWinAPIProgress = 0;

  Checkpoint("DCopW7");
  const UnicodeString WorkingName = TempDestFile;
  if (!WorkingName.empty()) Sink->WritingWorkingFile(this, WorkingName, WeAreCopyingL2R);
  for (;;) {
    int StreamsError = 0;
    std::string FailedStream;
    // Into the working file made for this copy, never through a name.
    Success = TempDestFile.empty()
                  ? CopyFileExNoRedir(SourcePathToUse, Dst->Name,
                                      &TFileCopyClass::WindowsCopyProgress, this, nullptr,
                                      CopyAllowDecryptedDestination, &StreamsError, &FailedStream)
                  : CopyFileExIntoFile(SourcePathToUse, int(Dst->Handle),
                                       &TFileCopyClass::WindowsCopyProgress, this, nullptr,
                                       &StreamsError, &FailedStream);
    if (Success) ReportStreamsNotCopied(StreamsError, FailedStream);
    if (Success && Cfg->VerifyAfterCopy) {
      int64_t Compared = 0;
      const uint8_t V = VerifyCopiedFile(Compared);
      if (V == 3) {
        // The verification removed the copy and its working file: the next
        // one gets a new one.
        Dst->Name = Dest;
        if (!UseWorkingName || OpenSystemCopyWorkingFile()) continue;
        Success = false;
        break;
      }
      if (V == 1 || V == 4) {
        Success = false;
        Log(u"Failure after WinAPI copy. Retrying with custom algo.");
      }
    }
    break;
  }

  if (Success) {
    int64_t Code = 0;
    if (HandleTempDestFileName(Code)) {
      TimingLine(u"Calling SetDstTimesAttrsSecurity for WinAPI copied file");
      Dst->Name = Dest;
      try {
        SetDstTimesAttrsSecurity(1);
      } catch (const std::exception&) {
        // The copy is whole under its name; its times are the system's.
      }
      SetPosition(Total);
      UpdateTotalBytes(Total, Total, 0, false, true);
      ReallyCopied = true;
      Result = 0;
      return true;
    }
  }
  if (!Success && (Sink->RunAborted() || Sink->AskAborting(false, false))) {
    Log(u"Benutzerabbruch bei Datei " + PathForDisplay(CurrentDestName()));
    if (GetLastError() != 0) Log(u"  -  Letzte Meldung: " + LastErrorText());
    CleanUpAfterAbort();
    Result = ResultCancelled;
    return true;
  }

  // The own copy goes on, into an interim file of its own that takes the
  // name (and keeps the old file) only when complete.
  if (!TempDestFile.empty()) CleanUpAfterAbort(false);
  if (Dst->isOpen()) Dst->Close();
  Dst->Name = Dest;
  if (CurrentActivity == acVerifying) --Stage;
  CurrentActivity = Cfg->MoveFilesMode != mmCopy ? acMoving : acCopying;
  SetPosition(0);
  const bool Limited = Cfg->SpeedJob && Cfg->SpeedJob->LimitActive();
  if (IsMainThread && !InCopyThread())
    Sink->FileProgressStart(Total >= (Limited ? 1048576 : 32768), Total, 0, true);
  return false;
}
