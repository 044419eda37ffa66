// Copies where a side is not a local folder: its traverser moves the data
// (QVGet, QVPut). A local destination is written as every local copy is: an
// interim file below its base that takes the name only when complete; a
// local source is read through its open descriptor.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "BasicsPaths.h"
#include "Beneath.h"
#include "Classes.h"
#include "DateUtils.h"
#include "QVCheckpoints.h"
#include "QVFolderTraverse.h"
#include "QVUtilsConfig.h"
#include "QVUtilsFiles.h"
#include "QVWriteBehind.h"
#include "SideErrors.h"
#include "SyncFileCopy.h"
#include "SyncFileCopyLog.h"
#include "SyncFileStuffTexts.h"
#include "SyncFileStuffUrls.h"
#include "SyncMangling.h"
#include "SyncSpeedLimiter.h"
#include "SysUtilsW.h"
#include "WinErrors.h"

namespace {

// Files up to this size pass from one remote side to the other in memory.
constexpr int64_t MaxInMemoryTransfer = 999999;
// A shorter broken-off download is fetched anew rather than continued.
constexpr int64_t MinDownloadResume = 1048576;
constexpr size_t MaxInterimNameLength = 255;
// A continued download goes on from a whole MiB below the interim's end
// (which may be torn) and fetches the 5 MiB before that point again: they
// must agree with what the interim holds, or the file is fetched anew.
constexpr int64_t DownloadResumeAlign = 0x100000;
constexpr int64_t DownloadOverlapBytes = 0x500000;

// The download into a local file that proves, as its bytes come, that the
// server's file still begins as the interim did: the stretch fetched again
// is compared with the interim's old bytes. A difference breaks the
// transfer off, which then starts again from the beginning.
class TOverlapCheckedStream : public TWriteBehindStream {
public:
  TOverlapCheckedStream(int AHandle, int64_t From, std::vector<char> Old, UnicodeString Shown)
      : TWriteBehindStream(AHandle), FFrom(From), FOld(std::move(Old)), FShown(std::move(Shown)) {}
  int32_t Write(const void* Buffer, int32_t Count) override {
    const int64_t At = Seek(0, soCurrent);
    const int64_t End = FFrom + int64_t(FOld.size());
    if (Count > 0 && At >= FFrom && At < End) {
      const size_t N = size_t(std::min<int64_t>(Count, End - At));
      if (std::memcmp(Buffer, FOld.data() + (At - FFrom), N) != 0) {
        FOld.clear();
        Differed = true;
        throw ESideError(TSideErrorKind::GiveUp,
                         u"The server's file differs from the unfinished download of " + FShown, 0);
      }
    }
    return TWriteBehindStream::Write(Buffer, Count);
  }
  void SetSize(int64_t NewSize) override {
    // Started again below the stretch: its bytes are new ones now.
    if (NewSize < FFrom + int64_t(FOld.size())) FOld.clear();
    TWriteBehindStream::SetSize(NewSize);
  }
  bool Differed = false;

private:
  int64_t FFrom;
  std::vector<char> FOld;
  UnicodeString FShown;
};

UnicodeString MessageOf(const std::exception& E) {
  if (const auto* QE = dynamic_cast<const Exception*>(&E)) return QE->Message();
  return UTF8Decode(E.what());
}

// A temporary file of the program's own for one transfer. Its name goes as
// soon as it is open: a program that is killed leaves nothing behind, and
// no other process finds the data.
std::unique_ptr<TStream> OpenNamelessTempFile() {
  const UnicodeString Name = MakeTempFileName(true, u".$$$");
  std::unique_ptr<TStream> S;
  try {
    S = std::make_unique<TFileStream>(Name, fmOpenReadWrite);
  } catch (...) {
    (void)DeleteFileLong(Name);
    throw;
  }
  (void)DeleteFileLong(Name);
  return S;
}

} // namespace

int64_t TFileCopyClass::TransferErrorCode(const std::exception& E) {
  if (dynamic_cast<const EQVFTPCanceled*>(&E) || (Sink && Sink->AskAborting(false, false)))
    return ResultCancelled;
  // A full side of the protocols' own class fails with the copier's code;
  // its number goes beside it (TransferFailed).
  if (dynamic_cast<const ESideError*>(&E) || dynamic_cast<const EQVFTPAccessDenied*>(&E)) {
    const int64_t Number = TransferErrorNumber(E);
    return Number != 0 ? Number : ResultTransferError;
  }
  // The cloud drivers' mark of a file the service holds but never gives
  // out; it opens the message, before any name.
  if (dynamic_cast<const EQVFTPErrorDoNotRetry*>(&E) && MessageOf(E).starts_with(u"Unreadable"))
    return ResultUnreadable;
  return ResultTransferError;
}

int64_t TFileCopyClass::TransferErrorNumber(const std::exception& E) {
  if (const auto* SE = dynamic_cast<const ESideError*>(&E)) {
    if (SE->Code != 0) return SE->Code;
    switch (SE->Kind) {
    case TSideErrorKind::NotFound:
      return ERROR_FILE_NOT_FOUND;
    case TSideErrorKind::Refused:
      return ERROR_ACCESS_DENIED;
    case TSideErrorKind::Full:
      return ERROR_DISK_FULL;
    default:
      return 0;
    }
  }
  if (dynamic_cast<const EQVFTPAccessDenied*>(&E)) return ERROR_ACCESS_DENIED;
  if (dynamic_cast<const EQVFTPNotAccepted*>(&E)) return 0;
  if (dynamic_cast<const EQVFTPAllocationExceeded*>(&E)) return ERROR_DISK_FULL;
  return 0;
}

void TFileCopyClass::TransferFailed(const std::exception& E, const UnicodeString& Path,
                                    int64_t& Result) {
  const UnicodeString Msg = MessageOf(E);
  Result = TransferErrorCode(E);
  OurLastErrorMsg = Result == ResultCancelled ? UnicodeString(u"Operation abgebrochen") : Msg;
  OurLastErrorNumber = Result == ResultCancelled ? 0 : TransferErrorNumber(E);
  if (ErrorWas == ewUndefined) ErrorWas = ewDestination;
  Log(u"Exception " + Msg + u".\n" + u"Dateiname" + u": " + PathForDisplay(Path));
}

TQVTransferOptions TFileCopyClass::TransferOptions(bool ForUpload) {
  TQVTransferOptions O;
  if (!ForUpload)
    O.ExpectedSize = OriginalPossiblyCompressedSrcSize == -2  ? -1
                     : OriginalPossiblyCompressedSrcSize >= 0 ? OriginalPossiblyCompressedSrcSize
                                                              : SrcSize;
  O.OpFlags = GetTransferFlags(ForUpload);
  O.CanOverwrite = true;
  // A broken-off transfer is continued by a later run from the work file
  // the side keeps for it.
  O.AutoResume = AutoResumeUsed;
  if (ForUpload && WeAreCopyingL2R) O.SplitSize = Cfg->SplitLargeFiles;
  if (ForUpload) ListedDestinationOf(O);
  O.Progress = [this](int64_t Done) {
    SetPosition(Done);
    UpdateTotalBytes(Done, Total, 0, true, false);
    PrevPosition = Done;
    return !(Sink && Sink->AskAborting(false, false));
  };
  return O;
}

void TFileCopyClass::ListedDestinationOf(TQVTransferOptions& O) const {
  // A copy of a row under the name its destination was listed by; a part,
  // an archive or a name or size coded by the program is another file.
  if (!ListedDestKnown || !ListedDestExists || !PFileRec || TheCopyMode == cmNot ||
      TheActualFileNameAtDest != OriginalDest)
    return;
  const UnicodeString OnDisk =
      WeAreCopyingL2R ? PFileRec->GetRightOriginalName(false) : PFileRec->GetLeftOriginalName();
  const UnicodeString& To = TheActualFileNameAtDest;
  if (OnDisk.empty() || To.size() <= OnDisk.size() || !To.ends_with(OnDisk) ||
      (To[To.size() - OnDisk.size() - 1] != u'/' && To[To.size() - OnDisk.size() - 1] != u'\\'))
    return;
  const uint32_t Coded = WeAreCopyingL2R ? dfTimestampRight | dfZipRight | dfSizeBeforeCrypt |
                                               dfCryptMethodMask | dfUTCRight
                                         : dfTimestampLeft | dfUTCLeft | dfZipLeft;
  if (PFileRec->Flags & (Coded | dfSplitPart)) return;
  // Sizes and times the scan made up for a side that did not tell them.
  constexpr TFileTime Second = 10000000;
  O.DestListed = true;
  if (!(PFileRec->ItemFlags & ifSizeApproximate)) O.ListedDestSize = ListedDestSize;
  if (!(PFileRec->ItemFlags & ifTimeFromOther)) O.ListedDestTime = ListedDestDate;
  O.ListedDestPrecision = (PFileRec->Flags & efNoTimeOfDay) ? 2 * 86400 * Second
                          : (PFileRec->Flags & efNoSeconds) ? 60 * Second
                                                            : 2 * Second;
}

void TFileCopyClass::TargetTimesOf(TQVTransferOptions& O) {
  if (Cfg->DontMirrorTimestamps || isADS) return;
  // A destination that keeps its own times takes the file with the time it
  // gives it; the comparison knows such a side.
  if (!DestTraverser || DestTraverser->CanSetTimeStampForFiles(false, false)) {
    O.TargetTime = SrcDate;
    if (TFileTime* Created = SourceCreationTimeToSet()) O.TargetCreationTime = *Created;
  }
  O.NeedEffectiveDestStamp =
      Cfg->RedownloadServerModifiedUploads || (Cfg->UseReferenceList && RecordsEffectiveDestTime());
}

void TFileCopyClass::DropStaleRemoteWorkFile() {
  if (!PFileRec) return;
  // The name the scan found on the destination: a work file of ours when it
  // carries the marker. One that was continued has taken the final name.
  const UnicodeString OnDisk =
      WeAreCopyingL2R ? PFileRec->GetRightOriginalName(false) : PFileRec->GetLeftOriginalName();
  if (!HasMangledMarker(OnDisk)) return;
  const size_t Cut = TheActualFileNameAtDest.find_last_of(u'/');
  const UnicodeString Stale =
      (Cut == UnicodeString::npos ? UnicodeString() : TheActualFileNameAtDest.substr(0, Cut + 1)) +
      OnDisk;
  if (Stale == TheActualFileNameAtDest) return;
  try {
    bool Gone = false;
    if (DestTraverser->FileExists(Stale, false, 0) && DestTraverser->DeleteFile(Stale, Gone) &&
        Gone)
      Log(u"Unvollständige Datei vom Ziellaufwerk gelöscht" + UnicodeString(u": ") +
          PathForDisplay(Stale));
  } catch (const std::exception& E) {
    Log(u"Exception " + MessageOf(E) + u".\n" + u"Dateiname" + u": " + PathForDisplay(Stale));
  }
}

bool TFileCopyClass::DestKnownMissing() {
  if (!Sink || !PFileRec || DestExists || TheActualFileNameAtDest != Dest) return false;
  if (TheCopyMode != cmLeftToRight && TheCopyMode != cmRightToLeft) return false;
  return Sink->ListingAnswersExistence(PFileRec, Dest, WeAreCopyingL2R);
}

void TFileCopyClass::MakeDestFolderThroughTraverser() {
  int32_t Made = 0;
  DestTraverser->SetInOutRes(0);
  if (!DestTraverser->MakeSurePathExists(DestPath, Made, false, false)) {
    const int64_t Code = DestTraverser->InOutRes();
    const int64_t Known = Code != 0 && Code != ERROR_NO_MORE_FILES ? Code : ERROR_PATH_NOT_FOUND;
    // The side's answer goes with the file it failed.
    const UnicodeString Why = DestTraverser->ErrorMsg();
    throw ESideError(SideErrorKindOfCode(Known),
                     u"Cannot create the folder " + PathForDisplay(DestPath) +
                         (Why.empty() ? UnicodeString() : u": " + Why),
                     Known);
  }
  if (FolderCounter && Made) std::atomic_ref<int32_t>(*FolderCounter).fetch_add(Made);
  // Folders are made from the top: the Made deepest levels of the path are
  // new and hold only what the run puts there, so their files need not be
  // asked about one by one.
  UnicodeString Folder = DestPath;
  for (int32_t Level = 0; Sink && Level < Made; ++Level) {
    while (!Folder.empty() && (Folder.back() == u'/' || Folder.back() == u'\\'))
      Folder.pop_back();
    if (Folder.empty()) break;
    Sink->NoteFolderMade(Folder, WeAreCopyingL2R);
    Folder = ExtractFilePathAny(Folder);
  }
}

// ---------------------------------------------------------------------------
// The entry point

void TFileCopyClass::TransferThroughTraversers(int64_t& AResultCode) {
  Checkpoint("TTT1");
  PrevPosition = 0;
  AppendThisFile = false;
  AutoResumeUsed = false;
  TheActualFileNameAtDest = Dest;
  // A remote source fetched into a temporary file is a local one now.
  const bool FromRemote = SrcIsFTP && TempDownloadFile.empty();
  tQVFolderTraverse* Needed = FromRemote ? SourceTraverser : DestTraverser;
  if (!Needed || (FromRemote && DstIsFTP && !DestTraverser)) {
    OurLastErrorMsg = u"No connection to the side of " + PathForDisplay(FromRemote ? Source : Dest);
    Log(OurLastErrorMsg);
    AResultCode = ResultTransferError;
    return;
  }
  if (DstIsFTP && PFileRec && (PFileRec->ActionFlags & afTimestampOnly)) {
    // Only the time of the remote file is set.
    AdjustingTimestampOnly = true;
    // The side's answer is the reason of a failure, never an older one's.
    DestTraverser->SetErrorMsg(UnicodeString());
    if (DestTraverser->SetTimestampFromUTC(Dest, SrcDate, SrcDate)) {
      ActionString = u"Timestamp Adjusted to " + FormatDateTimeText(SrcDate, true, false);
      AResultCode = 0;
    } else {
      ActionString = u"Error Adjusting Timestamp";
      AResultCode = GetLastError() ? int64_t(GetLastError()) : ResultTransferError;
      const UnicodeString Why = DestTraverser->ErrorMsg();
      OurLastErrorMsg = u"The time of " + PathForDisplay(Dest) + u" could not be set: " +
                        (Why.empty() ? UnicodeString(u"the side did not set it") : Why);
      Log(OurLastErrorMsg);
    }
    return;
  }
  // Only a side that can continue a transfer is asked to: the others get
  // whole files. A block-level update writes its own copy.
  const TSideCapabilities& Remote = DstIsFTP ? (WeAreCopyingL2R ? Cfg->RightSide : Cfg->LeftSide)
                                             : (WeAreCopyingL2R ? Cfg->LeftSide : Cfg->RightSide);
  AutoResumeUsed = Cfg->AutoResume && Remote.Resume &&
                   !(PUD.UsePartial && !(WeAreCopyingL2R && Cfg->CompressIndividuallyR));
  if (FromRemote && DstIsFTP)
    CopyRemoteToRemote(AResultCode);
  else if (FromRemote)
    DownloadToLocal(AResultCode);
  else
    UploadThroughTraverser(AResultCode);
  Checkpoint("TTT9");
}

// ---------------------------------------------------------------------------
// Remote source, local destination

void TFileCopyClass::DownloadToLocal(int64_t& Result) {
  RemoteSourceMode = -1;
  Checkpoint("DTL1");
  // The destination's times come from the source's listed time (or the one
  // the transfer reports); a new file is a plain file.
  OrigStat = std::make_unique<tWinFile64Stat>();
  OrigStat->Attr = FILE_ATTRIBUTE_NORMAL;
  ApplySrcDateToOrigStat();
  Dst->Name = Dest;
  Result = HandleDestinationFile(Dst, false, true, false);
  if (Result != 0 || DontCopy) return;
  if (AdjustingTimestampOnly) {
    Dst->Name = Dest;
    if (SetDownloadedFileDate()) {
      ActionString = u"Timestamp Adjusted to " + FormatDateTimeText(SrcDate, true, false);
    } else {
      ActionString = u"Timestamp Not Adjusted (not SetDownloadedFileDate)";
      Result = GetLastError() ? int64_t(GetLastError()) : ResultTransferError;
    }
    return;
  }
  // A changed local copy with the service's digests of the source: only
  // the slices that differ come down.
  if (DownloadChangedSlices(Result)) return;
  // A download broken off earlier goes on in its resumable interim file.
  if (AutoResumeUsed) ResumeDownloadInterim();
  if (!CreateOrAppendDest(true)) {
    int32_t Made = 0;
    if (Sink->MakePathExist(DestPath, Made, WeAreCopyingL2R, false)) {
      if (FolderCounter && Made) std::atomic_ref<int32_t>(*FolderCounter).fetch_add(Made);
      Dst->Name = Dest;
      if (CreateOrAppendDest(true)) Result = 0;
    }
    if (!Dst->isOpen()) {
      Result =
          Dst->ErrorCode ? Dst->ErrorCode : (GetLastError() ? GetLastError() : ERROR_ACCESS_DENIED);
      Log(u"Fehler beim Erstellen" + UnicodeString(u": ") + PathForDisplay(Dest) + u" (" +
          ErrText(Result) + u")");
      ErrorWas = ewDestination;
      return;
    }
  }
  Checkpoint("DTL5");
  int WriteFailure = 0;
  try {
    TFileTime RemoteTime = 0;
    TQVTransferOptions O = TransferOptions(false);
    O.SourceTime = &RemoteTime;
    RemoteSourceMode = -1;
    O.FoundSourceMode = &RemoteSourceMode;
    O.Append = AppendThisFile;
    Total = SrcSize > 0 ? SrcSize : 0;
    {
      // A large download is on disk nearly whole when its last byte comes:
      // it is flushed on its own, without waiting for the whole file system.
      int64_t From = 0;
      std::vector<char> Old;
      if (AppendThisFile) Old = DownloadOverlap(From);
      TOverlapCheckedStream Out(int(Dst->Handle), From, std::move(Old), PathForDisplay(Source));
      try {
        SourceTraverser->QVGet(Source, Out, O);
      } catch (...) {
        WriteFailure = Out.WriteError();
        throw;
      }
      if (Out.Differed)
        Log(u"Source changed since the interrupted copy, copying anew: " + PathForDisplay(Dest));
      Total = Out.Position();
      FlushesOnItsOwn = Out.WroteBehind();
    }
    if (CurrentSrcSize == -1) CurrentSrcSize = Total;
    FPosition = Total;
    if (RemoteTime != 0 && !LockSourceDate) {
      SrcDate = RemoteTime;
      ApplySrcDateToOrigStat();
    }
  } catch (const std::exception& E) {
    if (WriteFailure) {
      // The file here refused the bytes (a full disk): the destination's
      // failure, whatever the side's transfer made of it.
      ErrorWas = ewDestination;
      Result = WinErrorFromErrno(WriteFailure);
      Log(TimeText() + u": Schreibfehler bei " + PathForDisplay(Dest) + u"\r\n" + ErrText(Result));
    } else {
      ErrorWas = ewSource;
      TransferFailed(E, Source, Result);
    }
    CleanUpAfterAbort(AutoResumeUsed);
    return;
  }
  Checkpoint("DTL6");
  bool Ok = FinishDestProperties();
  UpdateTotalBytes(Total, Total, 0, false, true);
  if (Ok) Ok = InterimTakesTheName(Result);
  if (Ok) {
    DropStaleLocalInterim();
    Result = 0;
    return;
  }
  if (Result == 0) Result = Dst && Dst->ErrorCode ? Dst->ErrorCode : ResultNotCompleted;
  ErrorWas = ewDestination;
  CleanUpAfterAbort(false);
}

bool TFileCopyClass::ResumeDownloadInterim() {
  // Named after the source's size and time: a source that changed since
  // gets another name and is fetched anew.
  if (SrcSize <= 0 || !FileTimeHasTime(SrcDate) || !TempDestFile.empty()) return false;
  const UnicodeString Interim = MangledSuffixText(Dest, SrcSize, SrcDate);
  if (Native(ExtractFileNameAny(Interim)).size() > MaxInterimNameLength) return false;
  TempDestFile = Interim;
  Dst->Name = Interim;
  const int64_t Have = Dst->GetSize();
  AppendThisFile = Have >= MinDownloadResume && Have < SrcSize;
  return AppendThisFile;
}

std::vector<char> TFileCopyClass::DownloadOverlap(int64_t& From) {
  const int64_t Have = Dst->GetSize();
  const int64_t Point = Have / DownloadResumeAlign * DownloadResumeAlign;
  From = std::max<int64_t>(Point - DownloadOverlapBytes, 0);
  std::vector<char> Old(size_t(Point - From));
  const int Fd = int(Dst->Handle);
  for (size_t Got = 0; Got < Old.size();) {
    const ssize_t N = ::pread(Fd, Old.data() + Got, Old.size() - Got, From + int64_t(Got));
    if (N <= 0) {
      // Unreadable: nothing of it is trusted.
      From = 0;
      Old.clear();
      break;
    }
    Got += size_t(N);
  }
  // The transfer goes on after what the file holds: never after bytes that
  // were not compared.
  if (::ftruncate(Fd, From) != 0) {
    const auto Code = WinErrorFromErrno(errno);
    throw ESideError(TSideErrorKind::GiveUp,
                     u"Cannot shorten " + PathForDisplay(Dst->Name) + u" (" +
                         ErrorMessageText(Code) + u")",
                     int64_t(Code));
  }
  return Old;
}

void TFileCopyClass::DropStaleLocalInterim() {
  if (!PFileRec) return;
  const UnicodeString OnDisk =
      WeAreCopyingL2R ? PFileRec->GetRightOriginalName(false) : PFileRec->GetLeftOriginalName();
  if (!HasMangledMarker(OnDisk)) return;
  const UnicodeString Stale =
      JoinPathParts(ExtractFilePathAny(Dest), OnDisk, UnicodeString(1, PathDelimChar));
  if (Stale == Dest || Stale == TempDestFile) return;
  if (BeneathUnlink(Native(Stale)) == 0)
    Log(u"Unvollständige Datei vom Ziellaufwerk gelöscht" + UnicodeString(u": ") +
        PathForDisplay(Stale));
}

// ---------------------------------------------------------------------------
// Local source, remote destination

void TFileCopyClass::UploadThroughTraverser(int64_t& Result) {
  Checkpoint("DCopy05a");
  Src->Name = Source;
  if (!OpenSourceForReading()) {
    Result = Src->ErrorCode ? Src->ErrorCode : ResultSourceGone;
    Log(u"\nDateipfad         : " + PathForDisplay(Source) + u"\nFehler beim Öffnen: " +
        IntToStr(Result) + u" = " + ErrText(Result));
    ErrorWas = ewSource;
    return;
  }
  struct stat St {};
  const int StatError = ::fstat(int(Src->Handle), &St) == 0 ? 0 : errno;
  if (StatError || !S_ISREG(St.st_mode)) {
    const bool Folder = !StatError && S_ISDIR(St.st_mode);
    Result = StatError ? WinErrorFromErrno(StatError)
             : Folder  ? ResultTransferError
                       : ERROR_ACCESS_DENIED;
    if (Folder) OurLastErrorMsg = u"Error: this is a folder.";
    ErrorWas = ewSource;
    return;
  }
  // An archive made of the file carries the file's own times: the file's
  // status stays (its volumes take their times from it).
  if (!OrigStat) OrigStat = Src->GetStat64(false);
  if (OrigStat && SrcIsOriginal) SrcDate = OrigStat->LastWriteTime;
  Total = int64_t(St.st_size);
  SourceSizeAtStart = Total;
  SourceMTimeAtStart = int64_t(St.st_mtim.tv_sec) * 1000000000 + St.st_mtim.tv_nsec;
  if (SrcSize == -1) SrcSize = Total;
  if (CurrentSrcSize == -1) CurrentSrcSize = Total;
  if (Cfg->MoveFilesMode == mmRenameSource) MakeDestNameUnique();
  TheActualFileNameAtDest = Dest;
  Checkpoint("DCopy05b");
  TQVSliceUpdate Slices;
  const bool Offered = PrepareRemoteSlices(Slices, Result);
  if (Result != 0) {
    RestoreLastAccess(Source);
    return;
  }
  try {
    MakeDestFolderThroughTraverser();
    TQVTransferOptions O = TransferOptions(true);
    O.ExpectedSize = Total;
    O.Slices = Offered ? &Slices : nullptr;
    TargetTimesOf(O);
    O.DestKnownMissing = DestKnownMissing();
    // The copy gets the source's bits as a local copy does (set-id bits
    // never: no owner goes with it).
    struct stat SrcSt {};
    if (::fstat(int(Src->Handle), &SrcSt) == 0 && S_ISREG(SrcSt.st_mode))
      O.SourceMode = int32_t(SrcSt.st_mode & 0777);
    if (!Offered && QueueForUploadWindow(O, Result)) {
      RestoreLastAccess(Source);
      return;
    }
    THandleStream In(int(Src->Handle));
    if (!Offered) (void)AppendToRemote(In, O);
    DestTraverser->QVPut(In, TheActualFileNameAtDest, O);
  } catch (const std::exception& E) {
    TransferFailed(E, Source, Result);
    RestoreLastAccess(Source);
    return;
  }
  // A source that changed while it was read was not sent as one version:
  // the row fails, and the next run sends it again.
  FPosition = Total;
  if (!SourceUnchangedSinceStart(Result)) {
    RestoreLastAccess(Source);
    return;
  }
  FinishRemoteSlices(Slices, Offered);
  UpdateTotalBytes(Total, Total, 0, false, true);
  DropStaleRemoteWorkFile();
  CheckEffectiveDestTimestamp();
  RestoreLastAccess(Source);
  Result = 0;
}

// ---------------------------------------------------------------------------
// Local source, remote destination: the upload window

bool TFileCopyClass::ProfileAllowsUploadWindow() const {
  return !Cfg->EncryptionLevel && !Cfg->UseZIPPackages && !Cfg->PartialFileUpdating &&
         Cfg->MoveFilesMode == mmCopy && !Cfg->MultipleVersions && !Cfg->VerifyAfterCopy &&
         !Cfg->VerifyCopiedFilesWithMD5 && !Cfg->RedownloadServerModifiedUploads &&
         Cfg->CopyToRightPath.empty();
}

bool TFileCopyClass::JoinsUploadWindowOnly(tQVFolderTraverse* Dest, int64_t Size, bool L2R) {
  // Only a local file, for a copier whose thread is idle, on its own
  // connection (no other thread uses it), whose window holds no rows that
  // ran and of which this row is not the one that makes it run: running the
  // window is the thread's work. A row that turns out not to fit the window
  // is small and copied whole on the run's thread. A speed limit's pauses
  // stay on the copier's thread.
  if (!RunSeparateThread || !Dest || Size < 0 || !UploadWindowRan.empty() ||
      !(L2R ? Cfg->LeftSide : Cfg->RightSide).Local ||
      (Dest != PrivateLeftTraverser.get() && Dest != PrivateRightTraverser.get()) ||
      Cfg->CompressIndividuallyR || Cfg->UseReferenceList || ExternalToolManager ||
      ShouldUseExternalCopyingTool || !ProfileAllowsUploadWindow() ||
      (Cfg->SpeedJob && Cfg->SpeedJob->LimitActive()))
    return false;
  const tCopierStates S = CopierState.load();
  if (S != csReady && S != csNotStarted) return false;
  if (!UploadWindowRows.empty() && UploadWindowRows.back().Trav != Dest) return false;
  const size_t Window = Dest->PutWindowSize();
  return Window > 1 && UploadWindowRows.size() + 1 < Window && Size <= Dest->PutWindowLargest();
}

bool TFileCopyClass::QueueForUploadWindow(const TQVTransferOptions& O, int64_t& Result) {
  // Only a plain file whose copy nothing but its bytes, time and bits make
  // (new, or replacing the file listed there), and whose row needs nothing
  // of the copy until the window ran; a part another copier hands over (a
  // volume of an archive) is its now.
  if (!Sink || !PFileRec || !DestTraverser || OnlyStraightCopying || ParentCopier ||
      AppendThisFile || AutoResumeUsed || isADS || AsCopy || WeMustUnzip ||
      CompressIndividuallyThisFile || ThisFileEncryptionlevel || !ProfileAllowsUploadWindow() ||
      (Cfg->UseReferenceList && RecordsEffectiveDestTime()) || !TempFileToDelete.empty() ||
      !TempDownloadFile.empty() || (PFileRec->ActionFlags & afTimestampOnly))
    return false;
  const size_t Window = DestTraverser->PutWindowSize();
  if (Window == 0 || Total > DestTraverser->PutWindowLargest()) return false;
  // A window runs on one connection.
  if (!UploadWindowRows.empty() && UploadWindowRows.back().Trav != DestTraverser) return false;
  std::string Data(size_t(Total), '\0');
  for (size_t Got = 0; Got < Data.size();) {
    const ssize_t N = ::pread(int(Src->Handle), Data.data() + Got, Data.size() - Got, off_t(Got));
    if (N < 0) return false;
    // Shorter than it was: the check below fails the file.
    if (N == 0) {
      Data.resize(Got);
      break;
    }
    Got += size_t(N);
  }
  FPosition = int64_t(Data.size());
  if (!SourceUnchangedSinceStart(Result)) return true;
  std::unique_ptr<tQVFolderTraverse::TQueuedPut> Put =
      DestTraverser->QVPutQueued(std::move(Data), TheActualFileNameAtDest, O);
  if (!Put) {
    FPosition = 0;
    return false;
  }
  TWindowRow& Row = UploadWindowRows.emplace_back();
  Row.Put = std::move(Put);
  Row.Trav = DestTraverser;
  Row.Rec = PFileRec;
  Row.L2R = WeAreCopyingL2R;
  Row.Source = Source;
  ExternalCopyQueued = true;
  UpdateTotalBytes(Total, Total, 0, false, true);
  DropStaleRemoteWorkFile();
  Result = 0;
  // The rows' results wait for the run's thread; the data goes now.
  if (UploadWindowRows.size() >= Window) RunUploadWindow();
  return true;
}

void TFileCopyClass::RunUploadWindow() {
  while (!UploadWindowRows.empty()) {
    tQVFolderTraverse* Trav = UploadWindowRows.front().Trav;
    const size_t First = UploadWindowRan.size();
    while (!UploadWindowRows.empty() && UploadWindowRows.front().Trav == Trav &&
           UploadWindowRan.size() - First < Trav->PutWindowSize()) {
      UploadWindowRan.push_back(std::move(UploadWindowRows.front()));
      UploadWindowRows.erase(UploadWindowRows.begin());
    }
    std::vector<tQVFolderTraverse::TQueuedPut*> Puts;
    for (size_t I = First; I < UploadWindowRan.size(); ++I)
      Puts.push_back(UploadWindowRan[I].Put.get());
    try {
      Trav->QVPutWindow(Puts);
    } catch (...) {
      for (tQVFolderTraverse::TQueuedPut* P : Puts)
        if (!P->Placed && !P->Error) P->Error = std::current_exception();
    }
  }
}

void TFileCopyClass::FinishUploadWindow() {
  // In the order queued, as each would have been finished alone.
  std::vector<TWindowRow> Rows;
  Rows.swap(UploadWindowRan);
  for (TWindowRow& R : Rows) {
    if (R.Put->Placed) {
      Sink->ExternalCopyConfirmed(R.Rec);
      continue;
    }
    int64_t Code = ResultTransferError;
    UnicodeString Msg = u"not sent";
    try {
      if (R.Put->Error) std::rethrow_exception(R.Put->Error);
    } catch (const std::exception& E) {
      Code = TransferErrorCode(E);
      Msg = Code == ResultCancelled ? UnicodeString(u"Operation abgebrochen") : MessageOf(E);
    }
    Log(u"Exception " + Msg + u".\n" + u"Dateiname" + u": " + PathForDisplay(R.Source));
    Sink->WindowCopyTakenBack(R.Rec, R.L2R, Code, Msg);
  }
}

// ---------------------------------------------------------------------------
// Remote source, remote destination

bool TFileCopyClass::CopyOnTheServer(int64_t& Result) {
  // Only bytes that arrive as they are may be copied by the server: no
  // archive, encryption, split parts or appended rest of ours on the way.
  if (WeMustUnzip || CompressIndividuallyThisFile || AppendThisFile || AutoResumeUsed ||
      Cfg->EncryptionLevel != 0 || ThisFileEncryptionlevel != 0 ||
      (WeAreCopyingL2R && Cfg->SplitLargeFiles > 0))
    return false;
  // A copy, also for a move: the source goes the way every moved file's does.
  if (!SourceTraverser->CanCopyDirectlyTo(*DestTraverser, false)) return false;
  Checkpoint("DCopy03s");
  try {
    MakeDestFolderThroughTraverser();
    SourceTraverser->CopyDirectlyTo(Source, *DestTraverser, TheActualFileNameAtDest, false);
  } catch (const std::exception& E) {
    if (TransferErrorCode(E) == ResultCancelled) {
      ErrorWas = ewSource;
      TransferFailed(E, Source, Result);
      return true;
    }
    // The server's copy saves time, nothing more: a file it would not copy
    // passes through here, and a failure there is the file's.
    Log(u"Not copied on the server (" + MessageOf(E) + u"): " + PathForDisplay(Source) +
        u" passes through this computer.");
    return false;
  }
  Total = SrcSize > 0 ? SrcSize : 0;
  if (CurrentSrcSize == -1) CurrentSrcSize = Total;
  CopiedOnTheServer = true;
  DropStaleRemoteWorkFile();
  Result = 0;
  return true;
}

void TFileCopyClass::CopyRemoteToRemote(int64_t& Result) {
  Checkpoint("DCopy03");
  if (Cfg->MoveFilesMode == mmRenameSource) MakeDestNameUnique();
  TheActualFileNameAtDest = Dest;
  if (CopyOnTheServer(Result)) return;
  // Small files pass in memory; others, and every file that is verified,
  // through a temporary file of our own that goes with the transfer.
  const bool InMemory = SrcSize >= 0 && SrcSize <= MaxInMemoryTransfer && !Cfg->VerifyAfterCopy;
  std::unique_ptr<TStream> Data;
  try {
    if (InMemory)
      Data = std::make_unique<TMemoryStream>();
    else
      Data = OpenNamelessTempFile();
    TFileTime RemoteTime = 0;
    TQVTransferOptions O = TransferOptions(false);
    // Our own passing copy is not kept for a later run.
    O.AutoResume = false;
    O.SourceTime = &RemoteTime;
    Total = SrcSize > 0 ? SrcSize : 0;
    SourceTraverser->QVGet(Source, *Data, O);
    Total = Data->Size();
    if (CurrentSrcSize == -1) CurrentSrcSize = Total;
    if (RemoteTime != 0 && !LockSourceDate) SrcDate = RemoteTime;
  } catch (const std::exception& E) {
    ErrorWas = ewSource;
    TransferFailed(E, Source, Result);
    return;
  }
  Checkpoint("DCopy04");
  try {
    MakeDestFolderThroughTraverser();
    Data->SetPosition(0);
    TQVTransferOptions O = TransferOptions(true);
    O.ExpectedSize = Total;
    TargetTimesOf(O);
    O.DestKnownMissing = DestKnownMissing();
    FPosition = 0;
    DestTraverser->QVPut(*Data, TheActualFileNameAtDest, O);
  } catch (const std::exception& E) {
    TransferFailed(E, Dest, Result);
    return;
  }
  FPosition = Total;
  UpdateTotalBytes(Total, Total, 0, false, true);
  DropStaleRemoteWorkFile();
  CheckEffectiveDestTimestamp();
  Result = 0;
}
