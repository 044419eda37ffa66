// Zip packages: the files of a run collected into package archives by the
// run's own copier, each package completed, tested and handed to the run's
// package transfer while the next one is filled.
#include <algorithm>
#include <string>

#include "BasicsPaths.h"
#include "DateUtils.h"
#include "QVAnsiStringUtils.h"
#include "QVCheckpoints.h"
#include "QVGlobal.h"
#include "QVUtilsConfig.h"
#include "QVUtilsMask.h"
#include "QVUtilsNumbers.h"
#include "QVUtilsPaths.h"
#include "SyncFileCopy.h"
#include "SyncFileCopyLog.h"
#include "SyncFileCopyZipWork.h"
#include "SyncSpeedLimiter.h"
#include "SyncFileStuffUrls.h"
#include "SyncPackageTransfer.h"
#include "SyncFileStuffCompare.h"
#include "SyncFileStuffTexts.h"
#include "SyncZIPPackages.h"
#include "SysUtilsW.h"
#include "Beneath.h"
#include "WinErrors.h"

extern std::atomic<bool> LogDetailed;

namespace {

UnicodeString Two(int N) {
  return N < 10 ? u"0" + IntToStr(int64_t(N)) : IntToStr(int64_t(N));
}

bool EndsWithZipName(const UnicodeString& S) {
  return S.size() > 4 && UpperCase(S.substr(S.size() - 4)) == u".ZIP";
}

UnicodeString ExceptionText(const std::exception& E) {
  const auto* QE = dynamic_cast<const Exception*>(&E);
  return QE ? QE->Message() : UnicodeString(FromNative(E.what()));
}

} // namespace

UnicodeString ZipPackageBaseName(const TZipPackageNaming& N) {
  const UnicodeString Tid = UTF8Decode(std::to_string(N.MainThreadId)),
                      Run = IntToStr(int64_t(N.RunID));
  if (N.RemoteUnzip) return u"Quorvanta ZIP Package " + Tid + u"." + Run;
  if (N.UseProfileName) return MakeValidFileName(N.ProfileName, true);
  if (N.TopLevelSeparately) return FirstPathSegment(N.LeftSubPath, u"Top Level");
  return u"Backup " + Tid + u"." + Run + u"." + UTF8Decode(std::to_string(N.ThreadId));
}

UnicodeString ZipPackageStampedName(const UnicodeString& Base, TDateTime When) {
  int Y = 0, Mo = 0, D = 0, H = 0, Mi = 0, S = 0, Ms = 0;
  DecodeDateTime(When, Y, Mo, D, H, Mi, S, Ms);
  return Base + u"-" + IntToStr(int64_t(Y)) + u"-" + Two(Mo) + u"-" + Two(D) + u" " + Two(H) +
         u"." + Two(Mi) + u"." + Two(S) + u".zip";
}

// ---------------------------------------------------------------------------
// Which files go into a package, and where packages go

bool TFileCopyClass::UsesZIPPackage() {
  if (!Cfg->UseZIPPackages || Sink->ZipPackageErrorOccurred() || OnlyStraightCopying ||
      !WeAreCopyingL2R || SrcSize > Cfg->MaxSizeForPackage)
    return false;
  return Cfg->EncryptionLevel > 0 ||
         !MatchesMaskText(TheName, UnicodeString(), Cfg->NotToZipMasks, UnicodeString());
}

UnicodeString TFileCopyClass::MakeZIPPackageDestFolder() {
  if (Cfg->UseZIPPackages && Cfg->UseRemoteUnzipService)
    return CleanPathDelims(Cfg->ThisRightPath + PathDelimChar + Cfg->IncomingPackagesFolder);
  return CleanPathDelims(Cfg->ThisRightPath);
}

bool TFileCopyClass::NextPackageName(const UnicodeString& Folder, UnicodeString& Name) {
  TZipPackageNaming N;
  N.RemoteUnzip = Cfg->UseRemoteUnzipService;
  N.UseProfileName = Cfg->UseProfileNameForPackage;
  N.ProfileName = Cfg->ProfileName;
  N.TopLevelSeparately = Cfg->ZipTopLevelFoldersSeparately;
  N.LeftSubPath = LeftSubPath;
  N.MainThreadId = Cfg->ProfileMainThreadId;
  N.RunID = Cfg->RunID;
  N.ThreadId = uint64_t(GetCurrentThreadId());
  const UnicodeString Base = ZipPackageBaseName(N);
  if (Cfg->ZipTopLevelFoldersSeparately) FZipPackageForFirstFolderName = Base;
  if (DontTimestampZIPs() && !Cfg->UseRemoteUnzipService) {
    Name = CleanPathDelims(Folder + PathDelimChar + Base + u".zip");
    ZIPPackageResumeMask = CleanPathDelims(Folder + PathDelimChar + Base + u".z*");
    return true;
  }
  TimestampZIPsFromNowOn = true;
  ZIPPackageResumeMask = CleanPathDelims(Folder + PathDelimChar + Base + u"-*.z*");
  Name = CleanPathDelims(Folder + PathDelimChar + ZipPackageStampedName(Base, Now()));
  return !FileExistsLong(Name);
}

// ---------------------------------------------------------------------------
// The route of one file

void TFileCopyClass::RestatForPlainCopy() {
  if (!PackageSrcStatKnown) return;
  PackageSrcStatKnown = false;
  OrigStat = Src->GetStat64(false);
  if (OrigStat && Cfg->StripReadOnlyAttr) OrigStat->ClearReadOnlyAttr();
  if (OrigStat && Src->ErrorCode == 0) SrcDate = OrigStat->LastWriteTime;
}

std::unique_ptr<tWinFile64Stat> TFileCopyClass::PackageSourceStat() {
  // The package needs the file's times, size and mode, nothing of what the
  // attributes of a copy need.
  auto St = std::make_unique<tWinFile64Stat>();
  Src->ErrorCode = 0;
  PackageSrcStatKnown = BeneathStat(Native(Src->Name), PackageSrcStat, true) == 0;
  if (!PackageSrcStatKnown) {
    Src->ErrorCode = int64_t(WinErrorFromErrno(errno));
    return St;
  }
  auto Time = [](const timespec& T) {
    return TFileTime(FileTimeUnixEpoch + int64_t(T.tv_sec) * 10000000 + T.tv_nsec / 100);
  };
  St->LastWriteTime = Time(PackageSrcStat.st_mtim);
  St->LastAccessTime = Time(PackageSrcStat.st_atim);
  St->CreationTime = St->LastWriteTime;
  St->Attr = S_ISDIR(PackageSrcStat.st_mode) ? 0x10 : 0x20;
  if (!(PackageSrcStat.st_mode & S_IWUSR)) St->Attr |= 0x1;
  return St;
}

bool TFileCopyClass::ZipPackageRoute(int64_t& Result) {
  Checkpoint("ZipPackageRoute");
  TdmZIPPackages& Z = *dmZIPPackages;
  const bool Encrypting = Cfg->EncryptionLevel > 0;
  if (!UsesZIPPackage()) {
    // A profile that encrypts never gets a plain copy in place of a package.
    if (!Encrypting) {
      RestatForPlainCopy();
      return false;
    }
    Result = ResultZipNotCreated;
    ErrorWas = ewSource;
    OurLastErrorMsg = Sink->ZipPackageErrorOccurred()
                          ? UnicodeString(u"Kein ZIP-Paket verfügbar, die Datei wird nicht "
                                          u"unverschlüsselt kopiert")
                          : u"Datei zu groß für ein ZIP-Paket, sie wird nicht unverschlüsselt "
                            u"kopiert";
    Log(OurLastErrorMsg + u": " + PathForDisplay(Source));
    return true;
  }
  CurrentActivity = acZipping;
  if (IsMainThread && !InCopyThread()) Sink->FileProgressStart(false, SrcSize, 0, true);
  if (Z.Active() && Cfg->ZipTopLevelFoldersSeparately &&
      FirstPathSegment(LeftSubPath, u"Top Level") != FZipPackageForFirstFolderName)
    CompleteZIPPackage();
  if (!Z.Active()) {
    PackageOpening = true;
    try {
      OpenNewZIPPackage(Cfg->ZipCompressionLevel);
    } catch (...) {
      PackageOpening = false;
      throw;
    }
    PackageOpening = false;
  }
  if (Z.Active()) {
    ParentTotal = SrcSize;
    Result = AddZIP(true, true, OrigSource);
    if (Result == 0 || Result == ResultSourceChanging || Encrypting ||
        (Cfg->SuppressReadErrors && IsErrorForVSSCode(Result)))
      return true;
  } else {
    Result = 0;
    if (Encrypting) {
      Result = ResultZipNotCreated;
      ErrorWas = ewSource;
      if (OurLastErrorMsg.empty()) OurLastErrorMsg = ZipErrorText(Z.LastErrorCode, u"");
      Sink->NoteZipPackageError();
      return true;
    }
  }
  // No further file of this run goes into a package; this one is copied,
  // with all that a copy takes of its source.
  Sink->NoteZipPackageError();
  RestatForPlainCopy();
  if (IsMainThread && !InCopyThread())
    Sink->CopyingFile(TheName, OrigUnmangledSourceName);
  else
    CurrentActivity = acCopying;
  Log(u"Fehler beim Erstellen des ZIP-Archivs, es wird im normalen Kopiermodus fortgefahren. (" +
      IntToStr(Result) + u")");
  Log(OurLastErrorMsg);
  if (Result == 0) Result = Z.LastErrorCode;
  Log(u"FEHLER " + IntToStr(Result) + u" (" + PathForDisplay(Z.CurrentFileName) + u")");
  Result = 0;
  OurLastErrorMsg.clear();
  return false;
}

// ---------------------------------------------------------------------------
// Completion and transfer

int64_t TFileCopyClass::CompleteZIPPackage() {
  Checkpoint("CompleteZIPPackage");
  TdmZIPPackages& Z = *dmZIPPackages;
  int64_t Result = 0;
  if (Cfg->UseZIPPackages && CanUseZipBeginUpdate) {
    CurrentActivity = acZipping;
    CurrentActivityPercentage.clear();
    Sink->ShowProcessingFile(u"Zippen von ", this);
    Z.EndUpdate();
  }
  Z.CloseArchive(false, true);
  if (Sink->HandleGlobalZIPPackageErrors(Source)) {
    Result = 5;
    ErrorWas = ewSource;
  }
  if (!StartPackageTransfer()) {
    Result = ResultZipNotCreated;
    Sink->MarkRunFailed();
    ErrorWas = ewDestination;
  }
  return Result;
}

bool TFileCopyClass::StartPackageTransfer() {
  if (InStartPackageTransfer) return false;
  InStartPackageTransfer = true;
  struct TReset {
    bool& Flag;
    ~TReset() { Flag = false; }
  } Reset{InStartPackageTransfer};
  TdmZIPPackages& Z = *dmZIPPackages;
  const int32_t Volumes = Z.VolumeNumber;
  const bool LocalRight = Cfg->RightSide.Local;
  // Built where it belongs: nothing to carry.
  if (LocalRight && (Cfg->ZipDirectlyToDest || DontTimestampZIPs())) return true;
  Log(Stamp() + u" About to start package transfer");
  if (Sink->AskAborting(false, false)) Sink->KeepTransferringWhileAborting();
  AttendPackageTransferEnd();
  const UnicodeString Folder = MakeZIPPackageDestFolder();
  int32_t Counter = 0;
  Sink->MakePathExist(Folder, FolderCounter ? *FolderCounter : Counter, true, false);
  // The partial copies that killed runs left there, once in each run (a
  // remote side's own work files go with its listing).
  if (LocalRight)
    RemoveStalePackageTransfersOnce(Cfg->ProfileName + u"|" + IntToStr(int64_t(Cfg->RunID)) + u"|" +
                                        IntToStr(int64_t(Cfg->ProfileMainThreadId)),
                                    Folder, [](const UnicodeString& L) { Log(L); });
  const UnicodeString Archive = Z.CurrentFileName;
  const UnicodeString DestName =
      CleanPathDelims(Folder + PathDelimChar + ExtractFileNameAny(Archive));
  try {
    TestZIPPackage();
  } catch (const std::exception& E) {
    Log(u"Error verifying ZIP package: Exception \"" + ExceptionText(E) + u"\" at 0.");
    Sink->NoteZipPackageError();
    if (Cfg->MoveFilesMode == mmCopy) throw;
  }
  // A package that failed its test is gone: its files are not copied.
  bool Answer = !Z.GeneralZIPErrorOccurred;
  CurrentActivity = acCopying;
  SetPosition(0);
  if (Answer && FileExistsLong(Archive)) {
    Log(u"ZIP-Archiv wird kopiert nach " + PathForDisplay(DestName));
    CurrentActivityPercentage.clear();
    Sink->ShowProcessingFile(u"ZIP-Archiv wird kopiert", this);
    TdmPackageTransfer* T = Sink->PackageTransfer();
    try {
      if (!T) throw Exception(u"the run has no package transfer");
      T->AutoResume = Cfg->AutoResume;
      T->DestLocal = LocalRight;
      T->DestTrav = LocalRight ? nullptr : Sink->PackageUploadTraverser();
      T->ProfileName = Cfg->ProfileName;
      T->ExternalTool = Cfg->ExternalCopyingTool;
      for (int K = 0; K < 6; ++K)
        T->ToolVars[K] = Cfg->ExternalToolVars[K];
      T->ToolToBase = Cfg->ThisRightPath;
      TCopySink* S = Sink;
      T->Aborting = [S] { return S->AskAborting(true, false); };
      // An upload goes in this thread: this copier paces it as its own
      // transfers. A copy to a folder here runs beside the copier.
      T->Pace = nullptr;
      if (!LocalRight)
        T->Pace = [this](int64_t Bytes) {
          const double Limit = GetMySpeedLimit();
          if (Limit < NoSpeedLimit) ThrottleToSpeedLimit(Bytes, Limit);
        };
      Answer = T->StartPackageTransfer(Archive, DestName, Volumes);
      T->Pace = nullptr;
    } catch (const std::exception& E) {
      if (T) T->Pace = nullptr;
      Log(u"Error with package transfer: Exception \"" + ExceptionText(E) + u"\" at 0.\n" +
          u"Checkpoints: " + UTF8Decode(CurrentCheckpointRecord().LastTag.str()));
      Answer = false;
      Sink->NoteZipPackageCopyError();
    }
    Sink->SetPackageTransferStarted(Answer);
    if (Answer) Log(Stamp() + u" Package transfer started for " + Archive);
  } else if (Answer) {
    Log(Stamp() + u" ZIP Package does not exist: " + Archive);
  }
  if (!Answer) Sink->NoteZipPackageCopyError();
  return Answer;
}

void TFileCopyClass::AttendPackageTransferEnd() {
  TdmPackageTransfer* T = Sink->PackageTransfer();
  if (!T) return;
  T->WaitUntilThreadFinished();
  if (T->ReturnValue != 0) {
    // A package that did not reach a remote side is made anew by the next
    // run from the files, which a copy leaves where they are: the local one
    // goes (it may hold private files). A move keeps it, the only copy.
    if (!T->SourceFileKept.empty() && !Cfg->RightSide.Local && Cfg->MoveFilesMode == mmCopy) {
      const UnicodeString Kept = T->SourceFileKept;
      const UnicodeString Zip = EndsWithZipName(Kept) ? Kept : ZipVolumeFileName(Kept, 0);
      DeleteZipVolumes(Zip, INT32_MAX);
      DeleteFileLong(Zip);
      Log(u"The ZIP package that could not be uploaded was deleted, the next run sends its files "
          u"again: " +
          PathForDisplay(Kept));
      T->SourceFileKept.clear();
    }
    if (!T->SourceFileKept.empty()) {
      Log(u"ZIP Package transfer error: " + T->FTPPackErrorMsg + u"\n" +
          u"Your Files Are Still In " + T->SourceFileKept);
      Sink->PackageUploadToResume(ZIPPackageResumeMask,
                                  ExtractFilePathAny(StripLoginFromPath(T->LastDest, false)));
      OurSpecialErrorReport.clear();
    } else {
      OurSpecialErrorReport = u"ZIP Package transfer error: " + T->FTPPackErrorMsg + u", code " +
                              IntToStr(int64_t(T->ReturnValue)) + u"\n" +
                              u"      destination was " + PathForDisplay(T->LastDest);
      Log(OurSpecialErrorReport);
    }
    Sink->NoteZipPackageCopyError();
    T->ReturnValue = 0;
    Sink->MarkRunFailed();
  } else if (Sink->PackageTransferStarted()) {
    Sink->PackageCopied(T->CopiedSize);
  }
  Sink->SetPackageTransferStarted(false);
}
