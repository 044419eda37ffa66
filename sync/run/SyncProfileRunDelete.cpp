// FileDelete: every deletion of a run, into the folder for deleted files,
// the recycle bin, or plainly, with the companion files of the file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "BasicsPaths.h"
#include "FyFileOp.h"
#include "QVAnsiStringUtils.h"
#include "QVFileCopy.h"
#include "QVFolderTraverse.h"
#include "QVGlobal.h"
#include "QVUtils.h"
#include "QVUtilsConfig.h"
#include "QVUtilsSystem.h"
#include "Beneath.h"
#include "SyncFileStuffTexts.h"
#include "SyncFileStuffUrls.h"
#include "SyncMangling.h"
#include "SyncProfileRunClass.h"
#include "SyncProfileRunFileActions.h"
#include "SyncResults.h"
#include "SyncSideBases.h"
#include "QVCheckpoints.h"
#include "SyncProfileSettingsDefaults.h"
#include "SysUtilsW.h"
#include "WinErrors.h"

namespace {

constexpr uint32_t RemoteDriveType = 4;

// The birth time where the file system keeps one, else the last write.
TFileTime CreationTimeOf(const UnicodeString& Path) {
  struct statx Sx {};
  if (BeneathStatx(Native(Path), STATX_BTIME | STATX_MTIME, Sx) != 0) return 0;
  const statx_timestamp& T = (Sx.stx_mask & STATX_BTIME) ? Sx.stx_btime : Sx.stx_mtime;
  return (static_cast<int64_t>(T.tv_sec) + 11644473600LL) * 10000000LL + T.tv_nsec / 100;
}

} // namespace

bool tSyncProfileRun::RecycleBinBusyCallback(double WaitSeconds) {
  if (WaitSeconds > 1.0) {
    const UnicodeString Secs = IntToStr(static_cast<int64_t>(WaitSeconds));
    NotifyErrorsText(u"Recycle bin busy (total delay: " + Secs + u" sec)");
  }
  return !DoEnquireAborting(true, true);
}

UnicodeString tSyncProfileRun::DeletedFilesTarget(const UnicodeString& Path,
                                                  const UnicodeString& BasePath, bool isRight) {
  const UnicodeString Setting =
      isRight ? UseMoveDeletedFilesIntoFolderR : UseMoveDeletedFilesIntoFolderL;
  const UnicodeString D = PathDelim;
  UnicodeString S = Setting;
  if (S.size() >= 2 && S[0] == u'.' && (S[1] == u'/' || S[1] == u'\\'))
    S = JoinPathParts(BasePath, S.substr(2), D);
  else if (S.size() >= 3 && S.compare(0, 2, u"..") == 0 && (S[2] == u'/' || S[2] == u'\\'))
    S = CleanPathDelimsEx(BasePath + D + S, u'/');
  if (!S.empty() && S[0] != u'/' && S[0] != u'\\' && S[0] != u'.' &&
      !(S.size() > 1 && S[1] == u':'))
    return ExtractFilePathAny(Path) + S + D + ExtractFileNameAny(Path);
  if (IsSameOrSubPath(Path, BasePath, false))
    return CleanPathDelims(S + D + Path.substr(std::min(Path.size(), BasePath.size())));
  return CleanPathDelims(CleanFileNameChars(S + D + Path, true));
}

bool tSyncProfileRun::MoveIntoDeletedFilesFolder(
    const UnicodeString& Path, const UnicodeString& BasePath, int32_t& FolderCounter,
    bool RecycleTheFile, TFileTime FileDate, bool isRight, bool isADSRecursion, bool isZIPRecursion,
    bool& ReallyExisted, tQVFolderTraverse* FTPTrav, bool Suppress, TFileListEntry* Rec,
    int32_t& Private, bool& NotFound) {
  NotFound = false;
  if (BasePath.empty()) return false;
  const UnicodeString Dest = DeletedFilesTarget(Path, BasePath, isRight);
  if (!OwnFolderUsable(ExtractFilePathAny(Dest), BasePath)) {
    ThreadLogLine(u"Folder for deleted files " + PathForDisplay(ExtractFilePathAny(Dest)) +
                  u" is not one of this run's folders: not used for " + PathForDisplay(Path));
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  int32_t Made = 0;
  MakeSurePathExists(ExtractFilePathAny(Dest), Made, nullptr);
  if (FileExistsLong(Dest)) {
    // An older deleted copy keeps its place under its time-stamped name.
    UnicodeString Older = Dest;
    EncodeTimestampIntoName(Older, CreationTimeOf(Dest), u'/', false);
    if (Older != Dest && MoveFileLong(Dest, Older)) {
      ThreadLogLine(u"Renamed older file in folder for deleted files from " + Dest + u" to " +
                    Older);
    } else {
      FileActionDetailLine(u"Trying to delete destination file: " + Dest);
      bool Gone = false;
      FileDelete(Dest, BasePath, FolderCounter, Private, Private, false, false, RecycleTheFile,
                 true, FileDate, isRight, isADSRecursion, isZIPRecursion, 0, Gone, FTPTrav,
                 Suppress, Rec);
    }
  }
  SetLastError(0);
  bool Moved = MoveFileExNoRedir(Path, Dest, MOVEFILE_COPY_ALLOWED);
  uint32_t Err = Moved ? 0 : GetLastError();
  if (!Moved && Err != ERROR_FILE_NOT_FOUND) {
    FileActionDetailLine(u"Moving not OK, LastError=" + IntToStr(static_cast<int64_t>(Err)) +
                         u", still exists=" +
                         UnicodeString(FileExistsLong(Path) ? u"True" : u"False"));
    uint32_t Status = 0;
    Moved = RenameFileRetryWritable(Path, Dest, false, Status);
    if (!Moved) {
      Err = GetLastError();
      if (CopyFileData(Path, Dest, GetAbortFlagPointer()) == 0) Moved = DeleteFileLong(Path);
    }
  }
  // A move counts only when the file is really there now.
  if (Moved && !FileExistsLong(Dest)) {
    Moved = false;
    Err = ERROR_FILE_NOT_FOUND;
    ThreadLogLine(u"Moved file not found in the folder for deleted files: " + Dest);
  }
  if (!Moved && !FileExistsLong(Path) && Err == ERROR_FILE_NOT_FOUND) NotFound = true;
  ReallyExisted = Moved;
  if (Moved && !isADSRecursion) ThreadLogLine(u"(Verschieben nach " + Dest + u")");
  if (!Moved && !NotFound && !isADSRecursion) {
    LogRefusedLinkFolder();
    SetLastError(Err);
    ThreadLogLine(
        u"Verschiebe " + PathForDisplay(Path) + u"\n in den Ordner für gelöschte Dateien, " + Dest +
        u" ist fehlgeschlagen." +
        (Err ? u"\nBetriebssystem-Fehlermeldung: " + WinErrorText(Err) : UnicodeString()));
  }
  return Moved;
}

UnicodeString tSyncProfileRun::DeletedFilesTargetRemote(const UnicodeString& Path,
                                                        const UnicodeString& BasePath,
                                                        bool isRight) {
  UnicodeString S = isRight ? UseMoveDeletedFilesIntoFolderR : UseMoveDeletedFilesIntoFolderL;
  S = ReplaceAll(S, u"\\", u"/");
  if (S.compare(0, 2, u"./") == 0)
    S = JoinPathParts(BasePath, S.substr(2), u"/");
  else if (S.compare(0, 3, u"../") == 0)
    S = CleanPathDelimsEx(BasePath + u"/" + S, u'/');
  if (!S.empty() && !IsSlashRootedPath(S) && S[0] != u'.')
    return ExtractURLPath(Path) + S + u"/" + Path.substr(Path.rfind(u'/') + 1);
  if (IsSameOrSubPath(Path, BasePath, false))
    return CleanPathDelimsEx(
        JoinPathParts(S, Path.substr(std::min(Path.size(), BasePath.size())), u"/"), u'/');
  return CleanPathDelimsEx(JoinPathParts(S, CleanFileNameChars(UrlPathPart(Path), false), u"/"),
                           u'/');
}

bool tSyncProfileRun::MoveIntoDeletedFilesFolderRemote(
    const UnicodeString& Path, const UnicodeString& BasePath, TFileTime FileDate, bool isRight,
    bool isADSRecursion, bool& ReallyExisted, tQVFolderTraverse* FTPTrav, int32_t& Private) {
  ReallyExisted = false;
  if (BasePath.empty() || !FTPTrav) return false;
  tQVFolderTraverse* U = GetUnderlyingInternetTraverser(FTPTrav);
  if (!U) U = FTPTrav;
  if (!TRenameAbilities::FromBits(U->CanRename()).FileToFolder) return false;
  UnicodeString Dest = DeletedFilesTargetRemote(Path, BasePath, isRight);
  try {
    U->MakeSurePathExists(Dest, Private, true, true);
  } catch (const std::exception& E) {
    UnicodeString Folder = Dest;
    CutLastPathLevel(Folder, u"/");
    ThreadLogLine(u"Error ensuring existence of folder for deleted files: " +
                  PathForDisplay(Folder) + u": " + UTF8DecodeLenient(E.what()));
    return false;
  }
  try {
    if (U->FileSize(Dest, true, 0) >= 0) {
      UnicodeString Older = Dest;
      EncodeTimestampIntoName(Older, U->LastFileTime(), u'/', false);
      if (Older != Dest && U->RenameFile(Dest, Older) == rrOK) {
        ThreadLogLine(u"Renamed older file in folder for deleted files from " +
                      PathForDisplay(Dest) + u" to " + PathForDisplay(Older));
      } else {
        FileActionDetailLine(u"Trying to delete destination file: " + PathForDisplay(Dest));
        bool Gone = false;
        U->DeleteFile(Dest, Gone);
      }
    }
  } catch (const std::exception& E) {
    ThreadLogLine(u"Exception checking if the file to delete already exists in the folder for "
                  u"deleted files: " +
                  UTF8DecodeLenient(E.what()));
  }
  // Moved only when the file is known to be at its new place and gone from
  // its old one: a failed check is no proof.
  auto ThereNow = [&](const UnicodeString& D) {
    try {
      return U->FileExists(D, false, 1) && !U->FileExists(Path, false, 1);
    } catch (const std::exception&) {
      return false;
    }
  };
  bool Moved = false;
  try {
    Moved = U->RenameFile(Path, Dest) == rrOK;
    if (Moved) U->SetTimestampFromUTC(Dest, FileDate, FileDate);
  } catch (const std::exception&) {
    Moved = false;
  }
  if (!Moved) Moved = ThereNow(Dest);
  if (!Moved && TRenameAbilities::FromBits(U->CanRename()).FileInFolder) {
    UnicodeString Stamped = Dest;
    EncodeTimestampIntoName(Stamped, FileDate, u'/', true);
    try {
      Moved = Stamped != Dest && U->RenameFile(Path, Stamped) == rrOK;
    } catch (const std::exception&) {
      Moved = false;
    }
    if (Moved) Dest = Stamped;
  }
  if (!isADSRecursion) ThreadLogLine(u"(Verschieben nach " + PathForDisplay(Dest) + u")");
  ReallyExisted = Moved;
  if (!Moved && !isADSRecursion)
    ThreadLogLine(u"Verschiebe " + PathForDisplay(Path) +
                  u"\n in den Ordner für gelöschte Dateien, " + PathForDisplay(Dest) +
                  u" ist fehlgeschlagen.");
  return Moved;
}

int64_t tSyncProfileRun::FileDelete(const UnicodeString& Path, const UnicodeString& BasePath,
                                    int32_t& FolderCounter, int32_t& RenameCounter,
                                    int32_t& DeleteCounter, bool CanHandleMultipleVersions,
                                    bool ShowStatus, bool RecycleTheFile, bool DeleteForOverwrite,
                                    TFileTime FileDate, bool isRight, bool isADSRecursion,
                                    bool isZIPRecursion, int32_t ZIPParts,
                                    bool& ReallyExistedAndHasBeenDeleted,
                                    tQVFolderTraverse* FTPTrav,
                                    bool SuppressRightSideLoggingIfError, TFileListEntry* Rec) {
  (void)RenameCounter;
  if (Path.empty()) throw Exception(u"Path is empty in FileDelete");
  const char16_t Delim = FTPTrav ? FTPTrav->GetDelim() : u'/';
  if (Path.back() == Delim) throw Exception(u"Path ends in LDelim in FileDelete");
  int64_t r = FileDeleteAttempt(
      Path, BasePath, FolderCounter, DeleteCounter, CanHandleMultipleVersions, ShowStatus,
      RecycleTheFile, DeleteForOverwrite, FileDate, isRight, isADSRecursion, isZIPRecursion,
      ZIPParts, ReallyExistedAndHasBeenDeleted, FTPTrav, SuppressRightSideLoggingIfError, Rec);
  if (r == 5 && TakeOwnershipAllowed && geteuid() == 0 && PerformTakeOwnership(Path, true))
    r = FileDeleteAttempt(Path, BasePath, FolderCounter, DeleteCounter, CanHandleMultipleVersions,
                          ShowStatus, RecycleTheFile, DeleteForOverwrite, FileDate, isRight,
                          isADSRecursion, isZIPRecursion, ZIPParts, ReallyExistedAndHasBeenDeleted,
                          FTPTrav, SuppressRightSideLoggingIfError, Rec);
  return r;
}

int64_t tSyncProfileRun::FileDeleteAttempt(
    UnicodeString Path, UnicodeString BasePath, int32_t& FolderCounter, int32_t& DeleteCounter,
    bool CanHandleMultipleVersions, bool ShowStatus, bool RecycleTheFile, bool DeleteForOverwrite,
    TFileTime FileDate, bool isRight, bool isADSRecursion, bool isZIPRecursion, int32_t ZIPParts,
    bool& ReallyExisted, tQVFolderTraverse* FTPTrav, bool Suppress, TFileListEntry* Rec) {
  CheckpointAnsi("FILD");
  bool Removed = false, KeptAsVersion = false;
  int32_t Private = 0;
  ReallyExisted = false;
  if (BasePath.size() > 3 && (BasePath.back() == u'/' || BasePath.back() == u'\\'))
    BasePath.pop_back();
  TMonitorIgnore Ignore(*this, u"R1", u"R2", 30);
  Ignore.Add(2, Path, isRight);
  bool PathOK = true;
  Path = ProcessDestPath(Path, PathOK, isRight, false);
  const bool Remote =
      (isRight ? RightIsFTP : LeftisFTP) || (FTPTrav && !FTPTrav->Capabilities().Local);
  const UnicodeString Delim = Remote ? UnicodeString(u"/") : PathDelim;
  if (Remote) {
    UnicodeString Disp = StripLoginFromPath(Path, false);
    UnicodeString Folder = Disp;
    CutLastPathLevel(Folder, Delim);
    NotifyDeletingFile(ShowStatus, Folder, PossiblyDecryptFilename(ExtractFileNameAny(Disp)));
  } else {
    NotifyDeletingFile(ShowStatus, ExtractFilePathAny(Path),
                       PossiblyDecryptFilename(ExtractFileNameAny(Path)));
  }
  int64_t Result = 5;

  CheckpointAnsi("FILD1");
  if (CanHandleMultipleVersions && MultipleVersions && Rec && UseVersionsFolder &&
      !BasePath.empty() && (isRight || !VersioningOnlyRight) &&
      (!DoMoveDeletedFilesIntoFolder || DeleteForOverwrite)) {
    // The profile wants the file kept as an older version: without the
    // versioning step it is kept where it is, never deleted.
    if (!CanKeepOlderVersions()) {
      ThreadLogLine(u"Older versions cannot be kept here, not deleting " + PathForDisplay(Path));
      return 5;
    }
    if (HandleMultipleVersions(Path, BasePath, FolderCounter, DeleteCounter, FTPTrav, FileDate,
                               false, isRight, Rec, true)) {
      Removed = true;
      Result = 0;
      KeptAsVersion = true;
    } else if (const uint32_t E = GetLastError(); FileExistsLong(Path)) {
      // A file that could not become its version stays where it is.
      ThreadLogLine(u"Could not keep the older version, not deleting " + PathForDisplay(Path));
      return E != 0 ? E : 5;
    }
  }

  CheckpointAnsi("MovingToDeletionsFolder");
  if (!Removed && DoMoveDeletedFilesIntoFolder && !DeleteForOverwrite &&
      (isRight ? RightFolderForDeletedFilesOK : LeftFolderForDeletedFilesOK)) {
    bool NotFound = false;
    if (!Remote) {
      Removed = MoveIntoDeletedFilesFolder(Path, BasePath, FolderCounter, RecycleTheFile, FileDate,
                                           isRight, isADSRecursion, isZIPRecursion, ReallyExisted,
                                           FTPTrav, Suppress, Rec, Private, NotFound);
      if (NotFound) return 0;
    } else {
      Removed = MoveIntoDeletedFilesFolderRemote(Path, BasePath, FileDate, isRight, isADSRecursion,
                                                 ReallyExisted, FTPTrav, Private);
    }
    if (Removed) {
      Result = 0;
      CountAtomically(DeleteCounter);
    }
    if (!Removed) {
      ThreadLogLine(u"Moving into the folder for deleted files failed, not deleting this file.");
      return 5;
    }
  }

  CheckpointAnsi("Recycle bin busy");
  if (!Removed && RecycleTheFile && !Remote &&
      (isRight ? RightDriveType : LeftDriveType) != RemoteDriveType) {
    bool Recycled = false;
    uint32_t Err = 0;
    for (int Try = 0; Try < 5; ++Try) {
      int32_t Rounds = 0;
      try {
        Recycled =
            RecycleAndWait(Path, Rounds, [this](double S) { return RecycleBinBusyCallback(S); });
        Err = GetLastError();
        if (Rounds > 0 && RecycleDelayTotal() > 1.0 && ThreadRunLogOpen())
          ThreadLogLine(u"Recycle bin busy (total delay: " +
                        IntToStr(static_cast<int64_t>(RecycleDelayTotal())) + u" sec)");
      } catch (const std::exception&) {
        Recycled = false;
        Err = GetLastError();
        if (Err != ERROR_FILE_NOT_FOUND)
          ThreadLogLine(u"Error recycling " + PathForDisplay(Path) + u": " + WinErrorText(Err));
      }
      if (Recycled || Err != ERROR_SHARING_VIOLATION) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (DoEnquireAborting(true, true)) break;
      SetLastError(0);
    }
    ReallyExisted = Recycled;
    SetLastError(Err);
    if (Recycled || (!FileExistsLong(Path) && (GetLastError() == ERROR_FILE_NOT_FOUND ||
                                               GetLastError() == ERROR_PATH_NOT_FOUND))) {
      Removed = true;
      Result = 0;
      if (Recycled) CountAtomically(DeleteCounter);
    }
  }

  CheckpointAnsi("FILD4");
  if (!Removed) {
    if (Remote) {
      bool ok = false;
      try {
        ok = FTPTrav && FTPTrav->DeleteFile(Path, ReallyExisted);
      } catch (const std::exception&) {
        ok = false;
      }
      if (!ok || !ReallyExisted) {
        if (!DeleteForOverwrite) {
          if (TInternetTraverserMark* M = FTPTrav ? AsInternetTraverser(FTPTrav) : nullptr)
            LastErrorMsg = M->GetLastFTPError();
        }
        ThreadLogLine(u"Deletion failed: " + PathForDisplay(Path) + u": " + LastErrorMsg);
      }
      Removed = ok;
    } else {
      SetLastError(0);
      ReallyExisted = DeleteFileLong(Path);
      // A lost network folder: wait for it and try again (bounded).
      for (int Retry = 0; !ReallyExisted && Retry < 3; ++Retry) {
        const uint32_t Err = GetLastError();
        if (!IsNetworkOrDeviceError(Err)) break;
        ThreadLogLine(u"Deletion failed: " + PathForDisplay(Path) + u", error " +
                      ErrorCodeWithText(Err));
        const TcfdResult D = CheckForDisconnection(Err);
        if (D == cfdAbort) return Err;
        if (D != cfdRetry) break;
        SetLastError(0);
        ReallyExisted = DeleteFileLong(Path);
      }
      if (!ReallyExisted) {
        const uint32_t Err = GetLastError();
        ThreadLogLine(u"Deletion failed: " + PathForDisplay(Path) + u", error " +
                      ErrorCodeWithText(Err));
        const bool Gone = !FileExistsLong(Path);
        SetLastError(Err);
        Removed = Gone && (Err == ERROR_FILE_NOT_FOUND || Err == ERROR_PATH_NOT_FOUND);
        const uint64_t Attr = Gone ? INVALID_FILE_ATTRIBUTES : GetFileAttributesLong(Path);
        if (!Removed && Attr != INVALID_FILE_ATTRIBUTES && (Attr & faReadOnly) &&
            !(Attr & faDirectory)) {
          // A protected local file: its protection is cleared and it is
          // deleted again.
          if (SetFileAttributesLong(Path, uint32_t(Attr & ~uint64_t(faReadOnly))) == 0) {
            ThreadLogLine(u"Adjusted file protection of " + PathForDisplay(Path));
            if (!DeleteFileLong(Path)) {
              const uint32_t Again = GetLastError();
              ThreadLogLine(u"Deletion failed with error code " +
                            IntToStr(static_cast<int64_t>(Again)) + u" = " +
                            ErrorMessageText(Again));
            }
            Removed = ReallyExisted = !FileExistsLong(Path);
          }
        } else if (!Removed) {
          ThreadLogLine(u"Deletion failed (error " + IntToStr(static_cast<int64_t>(Err)) + u"): " +
                        PathForDisplay(Path));
        }
      } else {
        Removed = true;
      }
    }
    if (Removed) {
      Result = 0;
      if (ReallyExisted) CountAtomically(DeleteCounter);
    }
  }

  // The log line.
  if (ReallyExisted && !KeptAsVersion && !isADSRecursion &&
      (Result == 0 || !isRight || !Suppress)) {
    const UnicodeString Side = UTF8Decode(SideLetter(isRight ? 1 : 0));
    ThreadLogLine(FileActionTimePrefix() + u"LÖSCHEN " + Side + u" " + PathForDisplay(Path) +
                  FileActionEnding(Result));
    if (SendActionsLog && ActionsLog)
      ActionsLog->Add(u"LÖSCHEN " + Side + u" " + PathForDisplay(Path));
  }
  if (!Removed && Result == 0) Result = 5;

  // Companion files never touch the caller's counters.
  CheckpointAnsi("FILD5");
  if (Result == 0 && SplitResourceForks && isRight && !isADSRecursion) {
    bool Own = false;
    UnicodeString Folder = Path, Name = ExtractFileNameAny(Path);
    CutLastPathLevel(Folder, Delim);
    FileDelete(CleanPathDelims(Folder + Delim + AppleDoublePrefix + Name), BasePath, Private,
               Private, Private, CanHandleMultipleVersions, ShowStatus, RecycleTheFile,
               DeleteForOverwrite, FileDate, isRight, true, isZIPRecursion, 0, Own, FTPTrav,
               Suppress, nullptr);
  }
  CheckpointAnsi("FILD5a");
  TAlternateFileNames* Alts = Rec ? Rec->GetAlternateFileNames() : nullptr;
  if (Alts && (Rec->Flags & dfSplitPart) && isRight) {
    const UnicodeString Own = ExtractFileNameAny(Path);
    UnicodeString Folder = Path;
    CutLastPathLevel(Folder, Delim);
    const int32_t Found = Alts->IndexOf(Own);
    const UnicodeString BaseName = StripPartSuffix(Found >= 0 ? Alts->GetNameByIndex(Found) : Own);
    UnicodeString Part;
    try {
      for (int32_t i = 0; i < Alts->Count(); ++i) {
        PDirType D = Alts->GetDirRecByIndex(i);
        Part = Alts->GetNameByIndex(i);
        if (!D || D->PartNumber == 0 || Part == Own || StripPartSuffix(Part) != BaseName) continue;
        // Listed names are single levels of the folder.
        if (!IsSafeSingleName(Part)) {
          ThreadLogLine(u"Part file name refused: " + Part);
          continue;
        }
        bool Own2 = false;
        FileDelete(JoinPathParts(Folder, Part, Delim), BasePath, Private, Private, Private,
                   CanHandleMultipleVersions, ShowStatus, RecycleTheFile, DeleteForOverwrite,
                   FileDate, isRight, false, true, 0, Own2, FTPTrav, Suppress, nullptr);
      }
    } catch (const std::exception& E) {
      ThreadLogLine(u"Error deleting part file " + Part + u": " + UTF8DecodeLenient(E.what()));
    }
  }
  CheckpointAnsi("FILD6");
  if (Result == 0 && ZIPParts > 0 && isRight && !isADSRecursion && !isZIPRecursion) {
    for (int32_t n = 1; n <= ZIPParts; ++n) {
      try {
        bool Own = false;
        int64_t v =
            FileDelete(ZipVolumeFileName(Path, n), BasePath, Private, Private, Private,
                       CanHandleMultipleVersions, ShowStatus, RecycleTheFile, DeleteForOverwrite,
                       FileDate, isRight, false, true, 0, Own, FTPTrav, Suppress, nullptr);
        if (v != 0 || !Own) break;
      } catch (const std::exception& E) {
        ThreadLogLine(u"Error deleting zip part #" + IntToStr(n) + u" for " + PathForDisplay(Path) +
                      u": " + UTF8DecodeLenient(E.what()));
        break;
      }
    }
  }
  CheckpointAnsi("FILDX2");
  return Result;
}
