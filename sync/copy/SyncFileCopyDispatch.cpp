// The copy dispatch of one row: preparation of names and flags, a move by
// renaming where the profile moves files, else the copy, then the source's
// deletion for a move and the row's log line.
#include <atomic>

#include "BasicsPaths.h"
#include "DateUtils.h"
#include "QVAnsiStringUtils.h"
#include "QVCheckpoints.h"
#include "QVFileCopy.h"
#include "QVGlobal.h"
#include "QVUtils.h"
#include "QVUtilsMask.h"
#include "SyncFileCopy.h"
#include "SyncFileCopyLog.h"
#include "SyncFileCopyProps.h"
#include "SyncFileStuffCompare.h"
#include "SyncFileStuffTexts.h"
#include "SyncFileStuffUrls.h"
#include "SyncMangling.h"
#include "SyncShellHooks.h"
#include "SysUtilsW.h"
#include "WinErrors.h"

std::atomic<bool> LogShortened{false};
std::atomic<bool> LogDetailed{false};
std::atomic<bool> LogCopyTrace{false};

namespace {

UnicodeString TimePrefix() {
  return LogDetailed.load(std::memory_order_relaxed) ? UTF8Decode(TimeWithMsText()) + u": "
                                                     : UnicodeString();
}

// The end of a row's log line: nothing for success, else the result's text.
UnicodeString ResultTextForLog(int64_t Code) {
  if (Code == 0) return UnicodeString();
  if (Code == ResultCancelled) return u" * Operation abgebrochen *";
  return u" " + ErrorMessageText(uint64_t(Code));
}

// A route of the dispatch whose module is not part of this build.
[[noreturn]] void NotBuilt(const UnicodeString& What, const UnicodeString& Path) {
  throw ERunException(What + u" is not available in this version: " + PathForDisplay(Path));
}

} // namespace

// ---------------------------------------------------------------------------
// Preparation

void TFileCopyClass::PrepareDispatch() {
  Checkpoint("Copy 1");
  Stage = 1;
  PrevSpeedLimit = 0;
  BytesSentToMeter = 0;
  LastTickSentToMeter = 0;
  AStartTick = TickCount64Offset();
  LogRenameWorkCopy = false;
  MoveFileModeCompleted = false;
  CopiedOnTheServer = false;
  if (ContinuingZipSequence) {
    SetPosition(AddToMultiStageProgress1);
    PositionBase = AddToMultiStageProgress1;
  } else {
    NumStages = 1;
  }
  PublishStatus(true);
  ManglingUsesUTC = Cfg->MangleUTC;
  OrigStat.reset();
  CreateWholeFileMD5 = WholeFileMD5Complete = false;
  ActualTruePhysicalSourceFileName.clear();
  TheActualFileNameAtDest.clear();
  ActionString.clear();
  AutoResumeUsed = false;
  if (LogCopyTrace.load(std::memory_order_relaxed) && ThreadRunLogOpen())
    Log(UTF8Decode(TimeWithMsText()) + u": FileCopy start");
  StartTime = Now();
  ReallyCopied = DstError = IncompleteZip = false;
  Dst.reset();
  IgnoreRec1 = IgnoreRec2 = IgnoreRec3 = IgnoreRec4 = 0;

  Checkpoint("Copy 2");
  // The name's time stamp and the zip route ask whether this file gets
  // slice digests.
  DetermineBlockLevelCopying();
  StoreTimestampInFileNameRThisFile =
      Cfg->StoreTimestampInFileNameR && Cfg->CopyToRightPath.empty() &&
      (PUD.CreateMD5Data || Cfg->FilenameEncodingEvenIfNotSynthetic);
  if (Cfg->BypassOSFileBuffering && Cfg->LeftSide.Local && Cfg->RightSide.Local &&
      Cfg->LeftToRight != Cfg->RightToLeft && !Cfg->ExactMirrorOverwritesNewerFiles)
    Sink->UseAutoResume();
  WeMustUnzip = NotOurOwnZipFile = false;
  OrigUnmangledSourceName = Source;
  // A side that is not a local folder is reached through its traverser only.
  SrcIsFTP = !SourceSideLocal();
  if (WeAreCopyingL2R && CompressIndividuallyThisFile && !ContinuingZipSequence &&
      !(Cfg->ZipDirectlyToDest && Cfg->RightSide.Local))
    ++NumStages;
  if (!ContinuingZipSequence && Cfg->VerifyAfterCopy &&
      !(CompressIndividuallyThisFile && Cfg->PartialFileUpdating))
    ++NumStages;
  // A copy-to-right path takes the copies into a local folder instead.
  DstIsFTP = !DestSideLocal() && Cfg->CopyToRightPath.empty() && !UsesZIPPackage();
  CompletelyCheckExistingFiles = WeAreCopyingL2R && !DstIsFTP &&
                                 (StoreTimestampInFileNameRThisFile ||
                                  CompressIndividuallyThisFile || Cfg->EncryptionLevel >= 1);
  if (WeAreCopyingL2R && !OnlyStraightCopying && StoreTimestampInFileNameRThisFile) {
    if (!SrcIsFTP) GetSourceTimes(nullptr);
    EncodeTimestampIntoName(Dest, SrcDate, DstIsFTP ? u'/' : PathDelimChar, ManglingUsesUTC);
    LockSourceDate = true;
  }

  Checkpoint("Copy 3");
  ThisFileEncryptionlevel = int32_t((QVFlags >> 8) & 7);
  if (!OnlyStraightCopying) {
    // A zipped copy comes back as its archive under the plain name + ".zip",
    // unpacked after the copy.
    if (!WeAreCopyingL2R && (QVFlags & 0x10)) {
      if (!Cfg->LeftSide.Local)
        throw ERunException(u"Unzipping to an FTP or other Internet folder is not supported.");
      Dest += u".zip";
      WeMustUnzip = true;
      NotOurOwnZipFile = false;
    } else if (Cfg->UnzipAll && Source.size() > 4 &&
               UpperCase(Source.substr(Source.size() - 4)) == u".ZIP" &&
               !CompressIndividuallyThisFile && !(WeAreCopyingL2R && Cfg->UseZIPPackages)) {
      WeMustUnzip = true;
      NotOurOwnZipFile = true;
    }
    // Encryption comes only with a zipped copy (levels 3 to 6); the legacy
    // content encryption is refused rather than written plain.
    if (WeAreCopyingL2R &&
        (ThisFileEncryptionlevel > 0 ||
         (Cfg->EncryptionLevel > 0 &&
          !((CompressIndividuallyThisFile || Cfg->UseZIPPackages) && Cfg->ZIPEncryption))))
      NotBuilt(u"Encrypting a copy", Source);
  }
  // Through a traverser a file travels whole and as it is, or zipped here
  // first, or is unzipped here after it came down: unzipping there and kept
  // versions there come with those routes.
  if (SrcIsFTP || DstIsFTP) {
    if (WeMustUnzip && DstIsFTP) NotBuilt(u"Unzipping through a traverser", Dest);
    if (DstIsFTP && DestExists && Cfg->MultipleVersions &&
        (WeAreCopyingL2R || !Cfg->VersioningOnlyRight))
      NotBuilt(u"Keeping older versions through a traverser", Dest);
  }
  // The legacy encryption cannot be read here either.
  if (!WeAreCopyingL2R && ThisFileEncryptionlevel > 0 && !DstIsFTP && Cfg->DecryptR2L)
    NotBuilt(u"Decrypting files of the legacy encryption", Source);

  if (!OnlyStraightCopying && PFileRec) {
    const UnicodeString Delim(1, PathDelimChar);
    // Sub-paths keep the stored "\" between their folders: the folder is
    // written with the local delimiter before a name joins it.
    auto Folder = [&](const UnicodeString& Base, const UnicodeString& Sub) {
      return CleanPathDelimsEx(JoinPathPartsSafe(Base, Sub, Delim), PathDelimChar);
    };
    // A row without a stored left original name has its own name as that.
    if (WeAreCopyingL2R && !PFileRec->LeftOriginalName().empty()) {
      const UnicodeString Orig = PFileRec->GetLeftOriginalName();
      if (!Orig.empty() && Orig != PFileRec->GetName(false)) {
        Source = IsAbsolutePath(Orig)
                     ? Orig
                     : JoinPathParts(Folder(SourceBasePath, LeftSubPath), Orig, Delim);
        Dest = JoinPathParts(Folder(DestBasePath, RightSubPath), ExtractFileNameAny(Orig), Delim);
      }
    } else if (!WeAreCopyingL2R) {
      const UnicodeString Orig = PFileRec->GetRightOriginalName(false);
      if (!Orig.empty() && Orig != PFileRec->GetName(false))
        Source = IsAbsolutePath(Orig)
                     ? Orig
                     : ResolveDotDotSegments(
                           JoinPathParts(Folder(SourceBasePath, RightSubPath), Orig, Delim),
                           PathDelimChar, false);
    }
  }
  ActualTruePhysicalSourceFileName = Source;
}

// ---------------------------------------------------------------------------
// Move by renaming

bool TFileCopyClass::MoveByRenaming(int64_t& Result) {
  if (IsMainThread && !InCopyThread())
    Sink->MovingFile(TheName);
  else
    CurrentActivity = acMoving;
  if (!CanOpenForReading(Source)) {
    Result = GetLastError();
    if (Result == 0) Result = ResultSourceGone;
    return true;
  }
  Result = HandleDestinationFile(Dst, true, true, false);
  Dst.reset();
  if (Result != 0 || DontCopy) {
    if (DontCopy && Cfg->MoveFilesMode == mmDeleteIdenticalSource) {
      DeleteSourceForMoveFilesMode();
      Result = 0;
    }
    return true;
  }
  Checkpoint("Copy 4");
  bool Moved = MoveFileExNoRedir(Source, Dest, MOVEFILE_REPLACE_EXISTING);
  WontMoveAcrossVolumes = !Moved && GetLastError() == ERROR_NOT_SAME_DEVICE;
  if (!Moved && !WontMoveAcrossVolumes && FolderCounter) {
    // The destination's folder may be missing: make it, then once more.
    // Other copiers raise the same counter: only this call's folders count.
    int32_t Made = 0;
    Sink->MakePathExist(DestPath, Made, WeAreCopyingL2R, true);
    if (Made) {
      std::atomic_ref<int32_t>(*FolderCounter).fetch_add(Made);
      Moved = MoveFileExNoRedir(Source, Dest, MOVEFILE_REPLACE_EXISTING);
    }
  }
  if (!Moved) {
    // A folder set aside for the file comes back; the copy sets it aside
    // again.
    FinishDestSetAside(false);
    return false;
  }
  FinishDestSetAside(true);
  Result = 0;
  Log(u"VERSCHIEBE " + JustTheDirectionStr + u" " + PathForDisplay(OrigUnmangledSourceName));
  bool Failed = false;
  if (FileExistsLong(Source)) {
    // Both names were links of one file: the rename left the source.
    if (IsMainThread) ProcessMessagesKeepLastError();
    if (FileExistsLong(Dest) && !Sink->AskAborting(false, false))
      DeleteSourceForMoveFilesMode();
    else
      Failed = true;
  } else if (SourceDeleteCounter) {
    ++*SourceDeleteCounter;
  }
  if (Failed) return false;
  RecordCopyStatistics();
  MoveFileModeCompleted = true;
  return true;
}

// ---------------------------------------------------------------------------
// The dispatch

int64_t TFileCopyClass::FileCopyMain() {
  PrepareDispatch();
  int64_t Result = 0;
  const bool Move = Cfg->MoveFilesMode != mmCopy;
  if (Move && !Cfg->DoMoveDeletedFilesIntoFolder && !Cfg->MoveByCopying &&
      !(WeAreCopyingL2R && (CompressIndividuallyThisFile || Cfg->UseZIPPackages)) &&
      Cfg->EncryptionLevel == 0 && ThisFileEncryptionlevel == 0 && !SrcIsFTP && !DstIsFTP) {
    if (MoveByRenaming(Result) && !(Result == 0 && MoveFileModeCompleted && WeMustUnzip))
      return Result;
  }

  if (!MoveFileModeCompleted) {
    Checkpoint("Copy 5");
    if (IsMainThread) ProcessMessagesKeepLastError();
    if (Sink->AskAborting(true, true)) {
      Log(u"Benutzerabbruch bei Datei " + PathForDisplay(Dest));
      return ResultCancelled;
    }
    Result = CopyFileAndFinish();
    ReallyCopied = true;
    if (Result != 0) {
      // The volumes of a split archive that did not travel.
      if (CompressIndividuallyThisFile && !SrcIsOriginal && ZipSplitCount > 0) {
        DeleteZipVolumes(Source, ZipSplitCount);
        DeleteFileLong(ZipVolumeFileName(Source, 0));
      }
      Checkpoint(("CopyR:" + std::to_string(Result)).c_str());
      return Result;
    }
    // The other volumes follow the highest one, down to the ".zip" file;
    // the row keeps their number.
    if (CompressIndividuallyThisFile && WeAreCopyingL2R && ZipSplitCount > 0) {
      if (Stage > 1) --Stage;
      // An archive of the same name from before lost its highest volume
      // just now: its ".zip" file goes, so that it never stands for the
      // file with volumes of another.
      if (DstIsFTP) DeleteRemoteZipVolumes(Dest, 0, 0);
      Result = CopyOtherParts(true);
      if (PFileRec) PFileRec->SplitCount = uint16_t(std::min(ZipSplitCount, 65535));
      if (Result != 0) return Result;
    }
  }

  Checkpoint("Copy 6");
  RemoveReplacedArchive();
  if (WeMustUnzip && !DstIsFTP && !AdjustingTimestampOnly) {
    Result = UnzipCopiedFile();
    if (Result != 0) return Result;
  }

  Checkpoint("Copy 6m");
  if (!Sink->AskAborting(false, false) && !Sink->RunFailed()) {
    if (Move && !MoveFileModeCompleted) {
      OurLastErrorMsg.clear();
      DeleteSourceForMoveFilesMode();
    } else if (Cfg->ResetArchiveFlags && !SrcIsFTP) {
      ClearArchiveAttribute(Source);
    }
  }

  Checkpoint("Copy 6r");
  if (CurrentSrcSize < 0) CurrentSrcSize = SrcSize;
  const bool LogTheRow = ThreadRunLogOpen() && !MoveFileModeCompleted && !isADS &&
                         (Result != 0 || !LogShortened.load(std::memory_order_relaxed));
  // The texts only where a log takes them: they cost for every file.
  if (LogTheRow || Cfg->SendActionsLog) LogTheDispatch(Result, Move, LogTheRow);

  if (Result == 0 && Cfg->SplitResourceForks && !isADS && !MoveFileModeCompleted) {
    const UnicodeString SavedSource = ActualTruePhysicalSourceFileName,
                        SavedDest = TheActualFileNameAtDest;
    CopyAppleDoubleCompanion();
    ActualTruePhysicalSourceFileName = SavedSource;
    TheActualFileNameAtDest = SavedDest;
  }
  if (!MoveFileModeCompleted) RecordCopyStatistics();
  Checkpoint("Copy X");
  return Result;
}

void TFileCopyClass::LogTheDispatch(int64_t Result, bool Move, bool ToRunLog) {
  strFileSizes.clear();
  if (CurrentSrcSize >= 0) {
    if (CompressIndividuallyThisFile && OriginalSrcSize != 0 && OriginalSrcSize != CurrentSrcSize)
      strFileSizes = FormatByteSize(OriginalSrcSize) + u" / " + FormatByteSize(CurrentSrcSize);
    else
      strFileSizes = FormatByteSize(CurrentSrcSize);
  }
  const bool Testing = Cfg->TestIntegrityMode >= 1 && !WeAreCopyingL2R;
  if (ToRunLog) {
    // Made in the room of the last row's line: one for every file.
    UnicodeString& Line = LogRowText;
    Line.clear();
    if (LogDetailed.load(std::memory_order_relaxed)) {
      Line += UTF8Decode(TimeWithMsText());
      Line += u": ";
    }
    if (Move) {
      Line += u"VERSCHIEBE ";
    } else {
      if (!ActionString.empty())
        Line += ActionString;
      else if (Testing)
        Line += u"TEST ";
      Line += DirectionStr;
      Line += u' ';
    }
    Line += PathForDisplay(OrigUnmangledSourceName);
    Line += u"  (";
    Line += strFileSizes;
    Line += u')';
    if (Result != 0) Line += ResultTextForLog(Result);
    Log(Line);
  }
  if (Cfg->SendActionsLog) {
    const UnicodeString Sizes = u"  (" + strFileSizes + u")";
    const UnicodeString Plain = StripLoginFromPath(OrigUnmangledSourceName, false);
    Sink->ActionLogLine(Move ? u"VERSCHIEBE " + Plain + Sizes
                             : UnicodeString(Testing ? u"TEST " : u"") + DirectionStr + u" " +
                                   Plain + Sizes);
  }
}

// ---------------------------------------------------------------------------
// Follow-up steps

int64_t TFileCopyClass::CopyFileAndFinish() {
  Checkpoint("DFC1");
  LastEffectiveUploadedFileSizeR = LastEffectiveUploadedFileSizeL = 0;
  // Never the previous file's: a row that sets a time alone or takes
  // another route has none of its own.
  LastEffectiveUploadedFileTimeR = LastEffectiveUploadedFileTimeL = 0;
  LastEffectiveUploadedFileTimeExactR = LastEffectiveUploadedFileTimeExactL = false;
  LastEffectiveUploadedFileTimeConfirmedR = LastEffectiveUploadedFileTimeConfirmedL = false;
  TookOwnership = false;
  DontCopy = false;
  // A copier serves file after file: only this file's own action may
  // make it adjust a time instead of copying.
  AdjustingTimestampOnly = false;
  int64_t Result = 0;
  SetLastError(0);
  try {
    CentralCopyingRoutine(Result);
    Checkpoint("DFC2");
    if (Result == 0 && BytesSentToMeter < Total) {
      // Only what the progress reports did not cover yet.
      const int64_t From = std::max(LastTickSentToMeter, AStartTick);
      const int64_t Tick = TickCount64Offset();
      if (Sink->MeterBytes(Total - BytesSentToMeter, From, Tick, Total)) {
        BytesSentToMeter = Total;
        LastTickSentToMeter = Tick;
      }
    }
    if (Result == 0) KeepIncrementalChain();
  } catch (const std::exception& E) {
    if (Result == 0) Result = 1;
    const auto* QE = dynamic_cast<const Exception*>(&E);
    Checkpoint(("DFCX:" + (QE ? UTF8Encode(QE->Message()) : std::string(E.what()))).c_str());
    CopyingRoutineCleanUp(false);
    throw;
  }
  CopyingRoutineCleanUp(Result == 0);
  Checkpoint("DFC9");
  return Result;
}

void TFileCopyClass::DeleteSourceForMoveFilesMode() {
  errcode = Sink->DeleteSourceFile(
      Source, SourceBasePath, FolderCounter, RenameCounter, SourceDeleteCounter,
      Cfg->RecycleDeletedFiles, SrcDate, !WeAreCopyingL2R,
      !WeAreCopyingL2R && PFileRec ? PFileRec->SplitCount : 0, SourceTraverser, PFileRec);
  if (errcode == 0) return;
  // The file is now on both sides: counted as an error of the run whether
  // or not this thread logs, so that the run's result shows it.
  Sink->FileFailed();
  if (ThreadRunLogOpen()) {
    UnicodeString Line = TimePrefix() + u"LÖSCHEN FEHLER " + PathForDisplay(Source) + u": " +
                         ErrorMessageText(uint64_t(errcode));
    if (!OurLastErrorMsg.empty()) Line += u" / " + OurLastErrorMsg;
    Log(Line);
  }
}
