// The copier's zip routes: a file compressed into an archive of its own
// (built in the temporary folder and copied in the file's place, or built
// at the destination), the archive's name, test and error texts, and the
// unpacking of such an archive when it is copied back.
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "BasicsPaths.h"
#include "DateUtils.h"
#include "QVAnsiStringUtils.h"
#include "QVCheckpoints.h"
#include "QVFolderTraverse.h"
#include "QVGlobal.h"
#include "QVUtils.h"
#include "QVUtilsConfig.h"
#include "QVUtilsFiles.h"
#include "QVUtilsMask.h"
#include "QVUtilsSettings.h"
#include "SyncFileCopy.h"
#include "SyncFileCopyLog.h"
#include "SyncFileCopyZipWork.h"
#include "SyncFileStuffCompare.h"
#include "SyncFileStuffTexts.h"
#include "SyncFileStuffUrls.h"
#include "SyncIncrementalVersions.h"
#include "SyncZIPPackages.h"
#include "SysUtilsW.h"
#include "WinErrors.h"
#include "WorkFileMark.h"

extern std::atomic<bool> LogDetailed;

namespace {

UnicodeString Num(int64_t N) {
  return IntToStr(N);
}

bool DetailedInRun() {
  return LogDetailed.load(std::memory_order_relaxed) && ThreadRunLogOpen();
}

bool EndsWithZipExt(const UnicodeString& S) {
  return S.size() > 4 && UpperCase(S.substr(S.size() - 4)) == u".ZIP";
}

// A volume's name: ".z" and digits.
bool EndsWithVolumeExt(const UnicodeString& S) {
  const size_t Dot = S.rfind(u'.');
  if (Dot == UnicodeString::npos || Dot + 2 >= S.size() ||
      (S[Dot + 1] != u'z' && S[Dot + 1] != u'Z'))
    return false;
  return std::all_of(S.begin() + Dot + 2, S.end(),
                     [](char16_t C) { return C >= u'0' && C <= u'9'; });
}

UnicodeString WithDelim(const UnicodeString& Path) {
  return !Path.empty() && Path.back() == PathDelimChar ? Path : Path + PathDelimChar;
}

constexpr int64_t VolumeSizeFloor = 1024;

constexpr int64_t VolumeSizeCeiling = int64_t(1) << 40;

// A whole number in [Main] Key (Default when not set); false, with Bad
// naming the key and the value, when it is no number of 0 or more.
bool ReadLimitSetting(const char16_t* Key, int64_t Default, int64_t& Value, UnicodeString& Bad) {
  const UnicodeString Text = Trim(ReadSettingString(Key, u"Main"));
  Value = Default;
  if (Text.empty()) return true;
  int64_t N = 0;
  for (char16_t C : Text) {
    if (C < u'0' || C > u'9' || N > (INT64_MAX - 9) / 10) {
      Bad = UnicodeString(u"Invalid setting ") + Key + u"=" + Text +
            u" (a whole number of 0 or more is needed)";
      return false;
    }
    N = N * 10 + (C - u'0');
  }
  Value = N;
  return true;
}

// The unpacking rules of the profile and the program's limits.
bool SetUnpackRules(TdmZIPPackages& Z, const TCopySettings& Cfg, UnicodeString& Bad) {
  Z.CarryMemberModes = Cfg.ProcessSecurity && Cfg.CopyPermissions;
  int64_t FloorMB = 0;
  if (!ReadLimitSetting(u"MaxUnpackRatio", 1000, Z.UnpackRatio, Bad) ||
      !ReadLimitSetting(u"MaxUnpackFloorMB", 64, FloorMB, Bad))
    return false;
  Z.UnpackFloor = FloorMB > (INT64_MAX >> 20) ? INT64_MAX : FloorMB << 20;
  return true;
}

} // namespace

UnicodeString ZipErrorText(int32_t Code, const UnicodeString& ArchiveName) {
  UnicodeString R = u"Fehler beim Zippen";
  if (!ArchiveName.empty()) R += u": " + ArchiveName;
  R += u" (";
  R += Code == 12 ? UnicodeString(u"Zugriffsproblem") : u"Fehler " + Num(Code);
  return R + u")";
}

int32_t PosInText(const UnicodeString& Sub, const UnicodeString& S) {
  if (Sub.empty()) return 1;
  const size_t P = S.find(Sub);
  return P == UnicodeString::npos ? 0 : int32_t(P + 1);
}

// ---------------------------------------------------------------------------
// The wrapper of this copier

void TFileCopyClass::ConnectZipWrapper() {
  TdmZIPPackages& Z = *dmZIPPackages;
  Z.AbortPoll = [this] { return Sink->AskAborting(true, true); };
  Z.OnFileProgress = [this](const UnicodeString& FileName, double Progress,
                            TZFProcessOperation Operation, TZFProgressPhase Phase, bool& Cancel) {
    NotifyZipProgress(FileName, Progress, Operation, Phase, Cancel);
    if (Progress > 0 && Progress <= 100 && Total > 0)
      SetPosition(int64_t(double(Total) * Progress / 100.0));
  };
}

void TFileCopyClass::NotifyZipProgress(const UnicodeString& FileName, double Progress,
                                       TZFProcessOperation Operation, TZFProgressPhase Phase,
                                       bool& Cancel) {
  (void)FileName, (void)Operation;
  if (ZipForgeFilesToZip == 0) return;
  if (Phase == ppEnd) ++ZippedFilesSinceZipForgeBeginUpdate;
  const double Fraction = Phase == ppProcess ? Progress / 100.0 : 0.0;
  const int64_t Percent =
      int64_t((ZippedFilesSinceZipForgeBeginUpdate + Fraction) / ZipForgeFilesToZip * 100.0);
  // What the copier's status shows, renewed at most every 5 seconds.
  if (Percent < 1 || Percent > 100) {
    CurrentActivityPercentage.clear();
  } else if (Now() - LastZipStatusSentAt > 0.00005787037037037037) {
    CurrentActivityPercentage = Num(Percent);
    LastZipStatusSentAt = Now();
  }
  if (Sink->AskAborting(true, true)) Cancel = true;
}

TZFCryptoAlgorithm TFileCopyClass::ZipCryptoOfProfile() const {
  switch (Cfg->ZIPEncryptionType) {
  case 1:
    return caAES_128;
  case 2:
    return caAES_192;
  case 3:
    return caAES_256;
  default:
    return caPkzipClassic; // the wrapper writes AES-256 in its place
  }
}

// ---------------------------------------------------------------------------
// Opening the archive

void TFileCopyClass::OpenNewZIPPackage(int32_t CompressionLevel) {
  Checkpoint("OpenNewZIPPackage");
  TdmZIPPackages& Z = *dmZIPPackages;
  if (RunSeparateThread && Cfg->UseZIPPackages) throw Exception(u"Not in parallel");
  Z.CompressionLevel = TZFCompressionLevel(std::clamp(CompressionLevel, 0, 3));
  if (Cfg->MaxPackageSize > VolumeSizeFloor && Cfg->MaxPackageSize < VolumeSizeCeiling &&
      Cfg->MoveFilesMode == mmCopy && (!Cfg->FilenameEncryption || Cfg->UseZIPPackages) &&
      !PUD.UsePartial && !PUD.CreateMD5Data) {
    Z.SpanningMode = smSplitting;
    Z.CustomVolumeSize = Cfg->MaxPackageSize;
    ParentTotal = Total = SrcSize;
  } else {
    Z.SpanningMode = smNone;
  }
  const bool Package = PackageOpening && Cfg->UseZIPPackages;
  const bool LocalRight = Cfg->RightSide.Local;
  const bool Direct = !Package && Cfg->ZipDirectlyToDest && LocalRight;
  const bool InTemp =
      Package ? !(LocalRight && (Cfg->ZipDirectlyToDest || DontTimestampZIPs())) : !Direct;
  // Built in the temporary folder: in the process's own folder there,
  // closed to others, as the files it holds may be. What killed runs left
  // there goes first, once in each run.
  if (InTemp)
    RemoveStaleZipWorkFoldersOnce(Cfg->ProfileName + u"|" + Num(Cfg->RunID) + u"|" +
                                      Num(int64_t(Cfg->ProfileMainThreadId)),
                                  [](const UnicodeString& L) { Log(L); });
  const UnicodeString Folder = InTemp ? ZipWorkFolder() : MakeZIPPackageDestFolder();
  if (!Direct) MakeSurePathExistsBool(Folder);

  UnicodeString Name;
  UnicodeString DirectBase = Dest + u".$$$";
  for (int32_t Try = 0; Try < 1000; ++Try) {
    if (Package) {
      if (NextPackageName(Folder, Name)) break;
      Sleep(1000);
      continue;
    }
    if (Direct) {
      Name = DirectBase;
      if (!FileExistsLong(Name)) break;
      // The work name of an earlier try: replaced when it can be deleted. A
      // file without the program's mark is a user's and stays.
      if (IsMarkedWorkFilePath(Native(Name)) && DeleteFileLong(Name)) break;
      DirectBase += u"$";
      continue;
    }
    const UnicodeString Base = u"Backup " + Num(int64_t(Cfg->ProfileMainThreadId)) + u"." +
                               Num(Cfg->RunID) + u"." +
                               Num(int64_t(uint64_t(GetCurrentThreadId())));
    Name =
        CleanPathDelims(Folder + PathDelimChar + Base + u"-" + Num(TickCount64Offset()) + u".zip");
    ZIPPackageResumeMask = CleanPathDelims(Folder + PathDelimChar + Base + u"-*.z*");
    if (!FileExistsLong(Name)) break;
    Sleep(1000);
  }
  if (FileExistsLong(Name)) {
    const int64_t Size = GetFileSizeTimeName(Name);
    if (Size <= 32 ||
        ((InTemp || (Package && Cfg->ReplaceZIPPackages)) && !Sink->ZipDestinationFileIsOurs())) {
      if (TdmZIPPackages::DeleteArchiveFile(Name))
        Log(u"Bereits existierende ZIP-Datei wurde gelöscht: " + PathForDisplay(Name));
      else
        Log(u"Existierende ZIP-Datei konnte nicht gelöscht werden, " +
            ErrorMessageText(uint64_t(GetLastError())) + u": " + PathForDisplay(Name));
    } else if (!Sink->ZipDestinationFileIsOurs()) {
      Log(u"ZIP-Datei existiert bereits: " + PathForDisplay(Name));
    }
  }
  if (DetailedInRun()) Log(Stamp() + u" Opening new ZIP file: " + PathForDisplay(Name));
  if (Cfg->ZIPEncryption)
    Z.OpenArchive(Name, Cfg->EncryptionPassword, ZipCryptoOfProfile());
  else
    Z.OpenArchive(Name, u"", caPkzipClassic);
  CanUseZipBeginUpdate = Cfg->UseZIPPackages && Cfg->MoveFilesMode == mmCopy && SourceSideLocal();
  if (CanUseZipBeginUpdate) Z.BeginUpdate();
  ZippedFilesSinceZipForgeBeginUpdate = ZipForgeFilesToZip = 0;
  if (DetailedInRun()) Log(Stamp() + u" Opening complete: " + PathForDisplay(Name));
  Sink->NoteZipDestinationFileOurs();
  if (!Z.Active()) {
    Log(u"Fehler beim Zippen: " + StripLoginFromPath(Name, false) + u"  This Right Path=" +
        StripLoginFromPath(Cfg->ThisRightPath, false) + u"\n  " + Z.LastErrorMsg);
    if (!Cfg->RunningUnattended)
      ShowWarning(u"Fehler beim Zippen: " + Name + u"\n" + Z.LastErrorMsg);
  }
  PackageFileCounter = 0;
}

// ---------------------------------------------------------------------------
// Adding the current file

int64_t TFileCopyClass::AddZIP(bool PackageMode, bool StoreFullPath,
                               const UnicodeString& SourcePath) {
  Checkpoint("AddZIP");
  TdmZIPPackages& Z = *dmZIPPackages;
  if (!ContinuingZipSequence) SetPosition(0);
  CurrentActivity = acZipping;
  // The stored path: relative to the left base folder.
  UnicodeString Stored = SourcePath;
  const UnicodeString LeftBase = WithDelim(CleanPathDelims(Cfg->ThisLeftPath));
  if (!Cfg->ThisLeftPath.empty() && Stored.compare(0, LeftBase.size(), LeftBase) == 0)
    Stored.erase(0, LeftBase.size());
  // The remote unzip service unpacks from its incoming folder below the
  // right base: the members name their place from there.
  if (PackageMode && Cfg->UseRemoteUnzipService)
    Stored = UnicodeString(u"..") + PathDelimChar +
             (Cfg->FlatRightSide ? ExtractFileNameAny(SourcePath) : Stored);
  Z.LastWin32Error = 0;
  const UnicodeString File = Source;
  if (CurrentSrcSize == -1)
    CurrentSrcSize =
        PackageSrcStatKnown ? int64_t(PackageSrcStat.st_size) : GetFileSizeTimeName(File);
  if (DetailedInRun()) Log(Stamp() + u" Adding to zip: " + PathForDisplay(File));
  struct TLastAccessGuard {
    TFileCopyClass* C;
    UnicodeString Path;
    ~TLastAccessGuard() {
      if (C) C->RestoreLastAccess(Path);
    }
  } Guard{nullptr, File};
  if (Cfg->PreserveLastAccess) {
    EnsureOrigStat(File);
    Guard.C = this;
  }
  if (!ContinuingZipSequence) ContinuingZipSequenceFromPos = 0;
  if (Cfg->FilenameEncryption) Stored = Sink->EncryptedPath(u"", Stored, true, PFileRec);

  const bool Added =
      Z.AddFile(File, Stored, DatabaseSafeForThisFile, PackageMode && DontTimestampZIPs(),
                StoreFullPath || Cfg->FilenameEncryption, &PUD, SrcDate, SrcSize, DstSize,
                Cfg->MaxPackageSize, &IncompleteZip, PackageMode, Cfg->DontMirrorTimestamps,
                ContinuingZipSequenceFromPos, PackageSrcStatKnown ? &PackageSrcStat : nullptr);
  if (Added) {
    // The digests made while zipping are stored for the row after the copy.
    if (PUD.CreateMD5Data) PUD.SrcMD5Entry = PFileRec;
    PUD.Disabled = true;
    ++PackageFileCounter;
    ++ZipForgeFilesToZip;
    if (PackageMode && !DontTimestampZIPs() && !Sink->AskAborting(false, false) &&
        ((Cfg->FilesPerPackage > 0 && PackageFileCounter >= Cfg->FilesPerPackage) ||
         Z.ArchiveSize() >= Cfg->MaxPackageSize)) {
      const int64_t Completed = CompleteZIPPackage();
      if (Completed != 0) return Completed;
    }
    if (DetailedInRun()) Log(Stamp() + u" Added to zip: " + PathForDisplay(File));
    return 0;
  }
  Log(Stamp() + u" Error adding to zip: " + PathForDisplay(File));
  const bool Empty = !Z.Active() || Z.FileCount() == 0;
  if (DetailedInRun()) Log(Stamp() + u" Completing archive " + PathForDisplay(Z.CurrentFileName));
  if (Cfg->UseZIPPackages && CanUseZipBeginUpdate) {
    CurrentActivity = acZipping;
    Z.EndUpdate();
  }
  Z.CloseArchive(false, true);
  if (FileExistsLong(Z.CurrentFileName) &&
      (Empty || !TdmZIPPackages::IsValidArchiveFile(Z.CurrentFileName)) &&
      DeleteFileLong(Z.CurrentFileName) && ThreadRunLogOpen() && PackageMode)
    Log(u"ZIP-Datei wurde gelöscht: " + PathForDisplay(Z.CurrentFileName));
  ErrorWas = ewSource;
  int64_t Result = Z.JustCanceled ? ResultCancelled : Z.LastWin32Error;
  if (Result == 0) Result = ResultZipNotCreated;
  if (!(Cfg->SuppressReadErrors && IsErrorForVSSCode(Result))) {
    OurLastErrorMsg = Sink->AskAborting(false, false) || Result == ResultCancelled
                          ? UnicodeString(u"Operation abgebrochen")
                          : u"FEHLER " + Num(Result) +
                                u" beim Erstellen der ZIP-Datei - Datei evtl. gesperrt, zu groß, "
                                u"oder nicht genügend Platz im TEMP-Ordner";
    Log(u"Error while zipping " + PathForDisplay(File) + u", Result: " + Num(Result) + u". " +
        OurLastErrorMsg + u", Source File Exists: " + (FileExistsLong(File) ? u"True" : u"False"));
  }
  return Result;
}

// ---------------------------------------------------------------------------
// The test of a finished archive

void TFileCopyClass::TestZIPPackage() {
  TdmZIPPackages& Z = *dmZIPPackages;
  if (Cfg->UseZIPPackages && CanUseZipBeginUpdate) {
    CurrentActivity = acZipping;
    CurrentActivityPercentage.clear();
    Z.EndUpdate();
  }
  if (Z.GeneralZIPErrorOccurred) return;
  const UnicodeString Name = Z.CurrentFileName;
  Log(Stamp() + u" Testing " + PathForDisplay(Name));
  Z.SourceFileSpecificErrorOccurred = Z.GeneralZIPErrorOccurred = false;
  // A set of volumes is read through the wrapper, which joins it; a single
  // file must pass the full consistency check.
  bool Good;
  if (Z.VolumeNumber > 0) {
    TdmZIPPackages T;
    Good = T.OpenArchive(Name, Cfg->ZIPEncryption ? Cfg->EncryptionPassword : u"",
                         ZipCryptoOfProfile());
    if (Good) T.CloseArchive(false, false);
    if (!Good) Z.LastErrorCode = T.LastErrorCode;
  } else {
    Good = TdmZIPPackages::IsValidArchiveFile(Name);
  }
  if (DetailedInRun()) Log(Stamp() + u" Opened " + PathForDisplay(Name));
  if (!Good) Z.GeneralZIPErrorOccurred = true;
  if (DetailedInRun())
    Log(Stamp() + u" Closed " + PathForDisplay(Name) + u", error occurred: " +
        (Z.GeneralZIPErrorOccurred ? u"True" : u"False") + u" / " +
        (Z.SourceFileSpecificErrorOccurred ? u"True" : u"False"));
  if (Z.GeneralZIPErrorOccurred) {
    DeleteFileLong(Name);
    for (int32_t N = 1; N <= Z.VolumeNumber; ++N)
      DeleteFileLong(ZipVolumeFileName(Name, N));
    Sink->NoteZipPackageError();
    OurLastErrorMsg = u"FEHLER " + Num(Z.LastErrorCode) + u" testing ZIP integrity";
  }
  CurrentActivityPercentage.clear();
}

// ---------------------------------------------------------------------------
// A file in an archive of its own

bool TFileCopyClass::ZipSingleFile(int64_t& Result) {
  TdmZIPPackages& Z = *dmZIPPackages;
  const UnicodeString ArchiveAtStart = Z.CurrentFileName;
  auto Fail = [&](int64_t Code) {
    Result = Code;
    ErrorWas = ewSource;
    if (!Z.CurrentFileName.empty() && Z.CurrentFileName != ArchiveAtStart) {
      DeleteFileLong(Z.CurrentFileName);
      for (int32_t N = 1; N <= Z.VolumeNumber; ++N)
        DeleteFileLong(ZipVolumeFileName(Z.CurrentFileName, N));
    }
    return true;
  };
  try {
    if (Src) Src->Close();
    OurLastErrorMsg.clear();
    CurrentSrcSize = GetFileSizeTimeName(Source);
    OpenNewZIPPackage(Cfg->ZipCompressionLevel);
    if (!Z.Active()) {
      if (OurLastErrorMsg.empty()) OurLastErrorMsg = ZipErrorText(Z.LastErrorCode, u"");
      return Fail(ResultZipNotCreated);
    }
    ParentTotal = SrcSize;
    // A downloaded file is zipped from its temporary copy: the member takes
    // the source's own name, as that of a local file does.
    Result = AddZIP(false, !TempDownloadFile.empty(),
                    TempDownloadFile.empty() ? OrigSource : ExtractFileNameAny(OrigSource));
    if (Result != 0 || Sink->AskAborting(false, false)) {
      if (Result != ResultCancelled && Result != ResultBadHandle && Result != 5 && Result != 32 &&
          Result != 33) {
        // A source gone while it was zipped stays so beside the code.
        if (Result == ERROR_FILE_NOT_FOUND || Result == ERROR_PATH_NOT_FOUND)
          OurLastErrorNumber = Result;
        Result = ResultZipNotCreated;
      }
      if (Sink->AskAborting(false, false))
        OurLastErrorMsg = u"Operation abgebrochen";
      else if (OurLastErrorMsg.empty())
        OurLastErrorMsg = ZipErrorText(Z.LastErrorCode, u"");
      if (Z.Active()) Z.CloseArchive(false, false);
      return Fail(Result);
    }
    Z.CloseArchive(true, true);
    if (Cfg->PartialFileUpdating && PUD.CreateMD5Data)
      Dest += PUD.IncrementalTag(IncompleteZip ? ckIncomplete : PUD.Kind);
    Dest += u".s" + Num(CurrentSrcSize);
    ZipSplitCount = Z.VolumeNumber;
    TestZIPPackage();
    const UnicodeString Archive = Z.CurrentFileName;
    if (!FileExistsLong(Archive) || !CanOpenForReading(Archive)) {
      if (OurLastErrorMsg.empty()) OurLastErrorMsg = ZipErrorText(Z.LastErrorCode, Archive);
      return Fail(ResultZipNotCreated);
    }
    ContinuingZipSequenceFromPos = 0;
    Dest += u".zip";
    if (!(Cfg->ZipDirectlyToDest && Cfg->RightSide.Local)) {
      // The archive travels in the file's place. Of a split one the highest
      // volume goes first and the others follow it (CopyOtherParts), the
      // ".zip" file last: the archive takes its name only when whole.
      SrcIsOriginal = false;
      Source = ZipSplitCount > 0 ? ZipVolumeFileName(Archive, ZipSplitCount) : Archive;
      TheActualFileNameAtDest = Dest;
      if (ZipSplitCount > 0) Dest = ZipVolumeFileName(Dest, ZipSplitCount);
      SrcSize = ThisFilesCompressedSize = GetFileSizeTimeName(Source);
      TempFileToDelete = Source;
      OK2ProcessSourcePath = false;
      CurrentActivity = acCopying;
      PositionBase = 0;
      SetPosition(0);
      ++Stage;
      return false;
    }
    // Built at the destination: moved into place.
    Dst->Name = Sink->EncryptedPath(DestBasePath, Dest, true, PFileRec);
    if (FileExistsLong(Dst->Name)) {
      DestExists = true;
      HandleDestinationFile(Dst, true, false, false);
    }
    Result = 0;
    if (MoveFileLong(Archive, Dst->Name)) {
      TheActualFileNameAtDest = Dest;
    } else {
      Result = GetLastError();
      if (Result == ERROR_ALREADY_EXISTS) {
        const bool Deleted = DeleteFileLong(Dst->Name);
        Log(u"Deletion result of existing destination file " + PathForDisplay(Dst->Name) +
            u" is: " + Num(Deleted ? 0 : int64_t(GetLastError())));
        if (MoveFileLong(Archive, Dst->Name)) Result = 0;
      }
      if (Result != 0) {
        Log(u"Error " + Num(Result) + u" renaming " + PathForDisplay(Archive) + u" to " +
            PathForDisplay(Dst->Name));
        DeleteFileLong(Archive);
        DestinationAffected = true;
      } else {
        TheActualFileNameAtDest = Dest;
      }
    }
    if (Result == 0) {
      try {
        SetDstTimesAttrsSecurity(0);
      } catch (...) {
      }
    }
    return true;
  } catch (const Exception& E) {
    Sink->NoteZipPackageError();
    Log(u"Fehler beim Erstellen der ZIP-Datei: " + PathForDisplay(Z.CurrentFileName) + u": " +
        E.Message());
    if (OurLastErrorMsg.empty()) OurLastErrorMsg = E.Message();
    if (Z.Active()) {
      try {
        Z.CloseArchive(false, false);
      } catch (...) {
      }
    }
    return Fail(ResultWriteGivenUp);
  }
}

// The archive of the file's earlier size has another name than the new one:
// once the new archive is in place, the old one goes (recycled where the
// profile recycles replaced files; kept where it keeps versions).
void TFileCopyClass::RemoveReplacedArchive() {
  if (!CompressIndividuallyThisFile || !WeAreCopyingL2R || !PFileRec ||
      !PFileRec->GetHasRightData() || Cfg->MultipleVersions || TheActualFileNameAtDest.empty())
    return;
  // A slice archive builds on the one before: the clean-up of old
  // versions decides when that one can go.
  if (PUD.CreateMD5Data) return;
  const UnicodeString OldName = PFileRec->GetRightOriginalName(false);
  const UnicodeString Plain = ExtractFileNameAny(OriginalDest) + u".";
  if (OldName.empty() || OldName.find(PathDelimChar) != UnicodeString::npos ||
      OldName.compare(0, Plain.size(), Plain) != 0 || !EndsWithZipExt(OldName))
    return;
  const UnicodeString Old = JoinPathParts(DestPath, OldName, UnicodeString(1, PathDelimChar));
  if (Old == TheActualFileNameAtDest) return;
  if (DstIsFTP) {
    // On a remote side its traverser removes it.
    if (!DestTraverser) return;
    bool Gone = false;
    try {
      if (DestTraverser->FileExists(Old, false, 0) && DestTraverser->DeleteFile(Old, Gone) &&
          Gone) {
        DeleteRemoteZipVolumes(Old, 1, INT32_MAX);
        return;
      }
    } catch (const std::exception& E) {
      Log(u"Could not delete replaced ZIP file " + PathForDisplay(Old) + u": " +
          UTF8Decode(E.what()));
      return;
    }
    if (!Gone && DestTraverser->FileExists(Old, false, 0))
      Log(u"Could not delete replaced ZIP file " + PathForDisplay(Old));
    return;
  }
  if (!FileExistsLong(Old)) return;
  const bool Gone = Cfg->RecycleOverwrittenFiles ? Sink->RecycleReplaced(Old) : DeleteFileLong(Old);
  if (Gone) DeleteZipVolumes(Old, INT32_MAX);
  if (!Gone)
    Log(u"Could not delete replaced ZIP file " + PathForDisplay(Old) + u": " +
        ErrorMessageText(uint64_t(GetLastError())));
}

// ---------------------------------------------------------------------------
// The other volumes of a split archive, each copied by a child copier

void TFileCopyClass::ReportProgress(int64_t Position, int64_t ATotal) {
  if (!ParentCopier) {
    PositionRelatesToTotal = ATotal;
    CalcCompletionFactor(Position);
    Sink->TotalCopyProgress(PositionForProgress, TotalForProgress, RunSeparateThread);
    return;
  }
  if (Position <= 0 || Position > ATotal) return;
  TFileCopyClass& P = *ParentCopier;
  P.SetPosition(ParentFromPos + int64_t(std::trunc(double(ParentToPos - ParentFromPos) *
                                                   double(Position) / double(ATotal))));
  P.ReportProgress(P.FPosition, P.ParentTotal > P.SrcSize ? P.ParentTotal : P.SrcSize);
}

int64_t TFileCopyClass::CopyOneOtherPart(int32_t SplitNum, UnicodeString& VolumeFileName,
                                         bool CanShowError) {
  const UnicodeString SavedSource = Source, SavedDest = Dest, SavedMsg = OurLastErrorMsg;
  const int64_t SavedNumber = OurLastErrorNumber;
  UnicodeString ChildMsg;
  int64_t ChildNumber = 0;
  OnlyStraightCopying = true;
  int64_t Result = 0;
  try {
    Source =
        ZipVolumeFileName(IsSplitPartName(Source) ? StripPartSuffix(Source) : Source, SplitNum);
    Dest = ZipVolumeFileName(Dest, SplitNum);
    if (SplitNum == 0) TheActualFileNameAtDest = Dest;
    VolumeFileName = Dest;
    TFileCopyClass Child(*Cfg, Sink);
    Child.NewFileObject = NewFileObject;
    Child.OnlyStraightCopying = true;
    Child.AutoDetectParts = true;
    Child.ParentTotal = ParentTotal;
    Child.Total = SrcSize;
    Child.ParentCopier = this;
    if (ZipSplitCount < 1 || ZipSplitCount == INT32_MAX) {
      Child.ParentFromPos = Total * 3 / 4;
      Child.ParentToPos = Total * 4 / 5;
    } else {
      Child.ParentFromPos = int64_t(SplitNum) * Total / (ZipSplitCount + 1);
      Child.ParentToPos = int64_t(SplitNum + 1) * Total / (ZipSplitCount + 1);
    }
    // The volume carries the time of the file it holds.
    if (!SrcIsFTP && OrigStat && FileExistsLong(Source))
      SetFileTimesLong(Source, OrigStat->LastWriteTime, OrigStat->CreationTime,
                       OrigStat->LastAccessTime, true);
    Result = Child.FileCopy(DirectionStr, JustTheDirectionStr, WeAreCopyingL2R,
                            ExtractFileNameAny(Dest), LeftSubPath, RightSubPath, Source, Dest,
                            DestPath, ExtractFilePathAny(Source), DestBasePath, Caution,
                            FolderCounter, RenameCounter, SourceDeleteCounter, -1, -1, -1, SrcDate,
                            DestDate, QVFlags, TheMoreFlags, AsCopy, PFileRec, SourceTraverser,
                            DestTraverser, FileExistsLong(Dest), SrcIsCDROM, false, cmNot, true);
    if (Result == 0) {
      SetPosition(Child.ParentToPos);
      if (ZipSplitCount < SplitNum) ZipSplitCount = SplitNum;
    } else {
      if (CanShowError) {
        Log(u"Error copying part: " + ExtractFileNameAny(Dest));
        if (WeAreCopyingL2R) DeleteZipVolumesAtDest(SavedDest, Source);
      } else {
        ZipSplitCount = SplitNum;
      }
      ErrorWas = Child.ErrorWas;
      ChildMsg = Child.OurLastErrorMsg;
      ChildNumber = Child.OurLastErrorNumber;
    }
    if (WeAreCopyingL2R) DeleteFileLong(Source);
    Child.DisconnectPrivateTraversers();
    Child.FreePrivateTraversers();
  } catch (...) {
    Source = SavedSource;
    Dest = SavedDest;
    OurLastErrorMsg = SavedMsg;
    OurLastErrorNumber = SavedNumber;
    OnlyStraightCopying = false;
    throw;
  }
  Source = SavedSource;
  Dest = SavedDest;
  OurLastErrorMsg = Result != 0 && CanShowError ? ChildMsg : SavedMsg;
  OurLastErrorNumber = Result != 0 && CanShowError ? ChildNumber : SavedNumber;
  OnlyStraightCopying = false;
  return Result;
}

int64_t TFileCopyClass::CopyOtherParts(bool Descending) {
  const bool CanShowError = ZipSplitCount < INT32_MAX;
  Stage = NumStages;
  int64_t Result = 0;
  UnicodeString Volume;
  if (Descending) {
    for (int32_t N = ZipSplitCount - 1; N >= 0 && Result == 0; --N)
      Result = CopyOneOtherPart(N, Volume, CanShowError);
    return Result;
  }
  const int32_t Count = ZipSplitCount;
  for (int32_t N = 1; N <= Count; ++N) {
    Result = CopyOneOtherPart(N, Volume, CanShowError);
    if (Result != 0) {
      ZipSplitCount = N - 1;
      break;
    }
  }
  return Result;
}

// Every volume of the split archive at Archive (any of its names) on the
// destination side, its ".zip" file included, and the local volumes of
// Local (the archive that was being sent) where given.
void TFileCopyClass::DeleteZipVolumesAtDest(const UnicodeString& Archive,
                                            const UnicodeString& Local) {
  if (!Local.empty()) {
    DeleteZipVolumes(Local, ZipSplitCount);
    DeleteFileLong(ZipVolumeFileName(Local, 0));
  }
  if (!DstIsFTP) {
    DeleteZipVolumes(Archive, ZipSplitCount);
    const UnicodeString Last = ZipVolumeFileName(Archive, 0);
    if (FileExistsLong(Last)) DeleteFileLong(Last);
    return;
  }
  DeleteRemoteZipVolumes(Archive, 0, ZipSplitCount);
}

// Volumes From..Count of the archive at Archive on the remote destination
// (0: its ".zip" file); with an unknown count (INT32_MAX) up to the first
// that is missing.
void TFileCopyClass::DeleteRemoteZipVolumes(const UnicodeString& Archive, int32_t From,
                                            int32_t Count) {
  if (!DestTraverser) return;
  for (int32_t N = From; N <= Count && N <= 9999; ++N) {
    const UnicodeString V = ZipVolumeFileName(Archive, N);
    try {
      bool Gone = false;
      if (!DestTraverser->FileExists(V, false, 0)) {
        if (Count == INT32_MAX) break;
        continue;
      }
      if (!DestTraverser->DeleteFile(V, Gone) || !Gone)
        Log(u"Could not delete ZIP volume " + PathForDisplay(V));
    } catch (const std::exception& E) {
      Log(u"Could not delete ZIP volume " + PathForDisplay(V) + u": " + UTF8Decode(E.what()));
    }
  }
}

// Volumes 1..Count of Archive; with an unknown count (INT32_MAX) up to the
// first that is missing.
void DeleteZipVolumes(const UnicodeString& Archive, int32_t Count) {
  for (int32_t N = 1; N <= Count && N <= 9999; ++N) {
    const UnicodeString V = ZipVolumeFileName(Archive, N);
    if (!FileExistsLong(V)) {
      if (Count == INT32_MAX) break;
      continue;
    }
    DeleteFileLong(V);
  }
}

// ---------------------------------------------------------------------------
// Unpacking an archive copied back

int64_t TFileCopyClass::UnzipCopiedFile() {
  Checkpoint("Unzip");
  TdmZIPPackages& Z = *dmZIPPackages;
  if (TheActualFileNameAtDest.empty()) TheActualFileNameAtDest = Dest;
  const UnicodeString Archive = TheActualFileNameAtDest;
  int64_t Result = 0;
  auto DropArchive = [&] {
    if (NotOurOwnZipFile) return;
    DeleteZipVolumes(Dest, INT32_MAX);
    if (!DeleteFileLong(Dest)) {
      SetFileAttributesLong(Dest, 0x20);
      if (!DeleteFileLong(Dest))
        Log(u"Could not delete extracted ZIP file \"" + PathForDisplay(Dest) + u"\": " +
            ErrorMessageText(uint64_t(GetLastError())));
    }
  };
  try {
    ThisFilesCompressedSize = GetFileSizeTimeName(Archive);
    if (ThisFilesCompressedSize < 22) {
      Log(u"Error: Zip file to extract is empty (size " + Num(ThisFilesCompressedSize) + u"): " +
          PathForDisplay(Archive));
      OurLastErrorMsg = u"Zip file to extract is empty";
      DropArchive();
      return ResultZipNotCreated;
    }
    CurrentSrcSize = -1;
    // Volumes of a split archive come from the other side, the known ones
    // first, any further one when the archive asks for it.
    if (PFileRec && PFileRec->SplitCount > 0 && !NotOurOwnZipFile) {
      ZipSplitCount = PFileRec->SplitCount;
      ParentTotal = Total = SrcSize;
      CopyOtherParts(false);
    }
    struct TVolumeHook {
      TdmZIPPackages& Z;
      ~TVolumeHook() { Z.OnRequestVolume = nullptr; }
    } Hook{Z};
    if (!NotOurOwnZipFile)
      Z.OnRequestVolume = [this](int32_t N, const UnicodeString& File) {
        UnicodeString Got;
        return CopyOneOtherPart(N, Got, false) == 0 && Got == File;
      };
    UnicodeString Bad;
    if (!SetUnpackRules(Z, *Cfg, Bad)) {
      Log(Bad);
      OurLastErrorMsg = Bad;
      DropArchive();
      return ResultZipNotCreated;
    }
    if (!Z.OpenArchive(Archive, Cfg->ZIPEncryption ? Cfg->EncryptionPassword : u"",
                       ZipCryptoOfProfile())) {
      Log(Z.LastErrorMsg);
      if (NotOurOwnZipFile) {
        OurLastErrorMsg = u"ZIP file extraction error";
      } else {
        // Named as the other side has it: that is where it needs mending.
        const UnicodeString Copied = IsSplitPartName(Source) ? StripPartSuffix(Source) : Source;
        // A volume copied in the archive's place: its ".zip" file is the
        // one that is missing or unreadable.
        const UnicodeString Volume = Z.FailedVolume > 0 ? ZipVolumeFileName(Copied, Z.FailedVolume)
                                     : EndsWithVolumeExt(Copied) ? ZipVolumeFileName(Copied, 0)
                                                                 : Copied;
        Log(u"ZIP volume missing or damaged: " + PathForDisplay(Volume));
        OurLastErrorMsg = u"ZIP volume missing or damaged: " + ExtractFileNameAny(Volume);
      }
      DropArchive();
      return ResultZipNotCreated;
    }
    if (NotOurOwnZipFile) {
      Z.ExtractFilesRelativeTo(DestPath);
    } else {
      TheActualFileNameAtDest = OriginalDest;
      if (Z.ArchiveContainsParts()) {
        // A slice archive: the file is rebuilt from its chain, which the
        // restore closes; the copied archive goes like any other.
        Result = RestorePartialBackup();
        DropArchive();
        if (Result == 0 && EndsWithZipExt(Dest)) Dest = Dest.substr(0, Dest.size() - 4);
        return Result;
      }
      if (Cfg->TestIntegrityMode >= 1) {
        Z.TestTheFiles();
      } else {
        Z.ExtractFilesTo(ExtractFilePathAny(OriginalDest), ExtractFileNameAny(OriginalDest));
        if (FileExistsLong(OriginalDest) && OrigStat)
          SetFileTimesLong(OriginalDest, OrigStat->LastWriteTime, OrigStat->CreationTime,
                           OrigStat->LastAccessTime, true);
      }
    }
    const bool ZipError = Z.GeneralZIPErrorOccurred || Z.SourceFileSpecificErrorOccurred;
    const bool Cancelled = Z.JustCanceled;
    const UnicodeString ZipMsg = Z.LastErrorMsg;
    Z.CloseArchive(false, false);
    if (!ZipError && !Cancelled && Cfg->TestIntegrityMode == 0)
      CurrentSrcSize = GetFileSizeTimeName(TheActualFileNameAtDest);
    DropArchive();
    if (Cancelled) {
      if (Sink->AskAborting(false, false)) {
        Log(u"Benutzerabbruch bei Datei " + PathForDisplay(Dest));
        return ResultCancelled;
      }
      Log(u"Password problem with ZIP file \"" + PathForDisplay(Dest) + u"\"");
      OurLastErrorMsg = u"Password problem with ZIP file";
      if (IsMainThread && GetDecision(u"Soll der Vorgang abgebrochen werden?", false, false, 0))
        Sink->MarkRunAborted();
      return ResultZipNotCreated;
    }
    if (ZipError) {
      Log(u"ZIP file extraction error: " + ZipMsg);
      OurLastErrorMsg = u"ZIP file extraction error";
      return ResultZipNotCreated;
    }
    if (EndsWithZipExt(Dest)) Dest = Dest.substr(0, Dest.size() - 4);
    return Result;
  } catch (const ERunException&) {
    throw;
  } catch (const Exception& E) {
    Log(u"Error " + E.Message() + u" extracting " + PathForDisplay(Archive));
    if (NotOurOwnZipFile) Log(u"Not our own zip file.");
    DstError = true;
    ErrorWas = ewDestination;
    Z.GeneralZIPErrorOccurred = true;
    Z.LastErrorMsg = E.Message();
    try {
      Z.CloseArchive(false, false);
    } catch (...) {
    }
    if (!NotOurOwnZipFile) {
      DeleteFileLong(Dest);
      DestinationAffected = true;
    }
    Result = dynamic_cast<const EWriteError*>(&E) ? 112 : 13;
    OurLastErrorMsg = E.Message();
    return Result;
  }
}
