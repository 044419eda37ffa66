// Destination preparation of the copier: the existence check, the folder or
// read-only file in the way, and the creation of the destination file.
//
// Nothing the copy has not replaced yet is deleted or truncated: a new whole
// copy goes to an interim file that takes the final name by rename once it
// is complete, and a folder in the way is moved aside until then.
#include <sys/stat.h>

#include <typeinfo>

#include "Beneath.h"
#include "BasicsPaths.h"
#include "QVFileSecurity.h"
#include "QVFolderTraverse.h"
#include "QVGlobal.h"
#include "QVNTFSUtils.h"
#include "QVAnsiStringUtils.h"
#include "QVUtilsConfig.h"
#include "QVUtilsFiles.h"
#include "QVUtilsMask.h"
#include "DateUtils.h"
#include "SyncMangling.h"
#include "SyncFileCopy.h"
#include "SyncFileCopyProps.h"
#include "SyncFileStuffUrls.h"
#include "SyncShellHooks.h"
#include "SysUtilsW.h"
#include "TextFiles.h"
#include "WinErrors.h"

namespace {

void LogLine(const UnicodeString& S) {
  if (ThreadRunLogOpen()) ThreadRunLog().Writeln(S);
}

void DebugLine(const UnicodeString& S) {
  if (QuorvantaDebugMode.load(std::memory_order_relaxed)) LogLine(UTF8Decode(TimeWithMsText()) + S);
}

void AttrLine(const UnicodeString& S) {
  if (LogAttributeChanges.load(std::memory_order_relaxed)) LogLine(S);
}

} // namespace

bool TFileCopyClass::DestFolderExists(const UnicodeString& Path) {
  return DestTraverser ? DestTraverser->DirectoryExists(Path, true) : DirectoryExistsLong(Path);
}

bool TFileCopyClass::DestFileExists(const UnicodeString& Path) {
  return DestTraverser ? DestTraverser->FileExists(Path, false, 0) : FileExistsLong(Path);
}

// ---------------------------------------------------------------------------
// Existence check

void TFileCopyClass::CheckDestExistence(bool SettingDontCopyIsOK) {
  DontCopy = false;
  if (DestExistenceChecked && DestExistenceCheckedFor == Dest) return;
  if (DstIsFTP) return;
  const bool DestIsRight = WeAreCopyingL2R;
  if ((Sink && Cfg->CheckExistenceDuringCopying) || NeedToCompareAgainDueToMoveFilesMode ||
      NeedToCheckDestDueToTempFile) {
    const bool Before = DestExists;
    if (DestIsFolder && DestExists) {
      DestExists = DestFolderExists(Dest);
    } else if ((Sink && Cfg->CompareAgainDuringCopying && SettingDontCopyIsOK) ||
               NeedToCompareAgainDueToMoveFilesMode) {
      CompareDestAgain();
    } else if (PFileRec &&
               (DestIsRight ? PFileRec->GetIsSymLinkRight() : PFileRec->GetIsSymLinkLeft())) {
      DestExists = !ReadSymbolicLinkTarget(Dest).empty();
    } else {
      DestExists = Sink ? Sink->SideFileExists(Dest, !DestIsRight) : FileExistsLong(Dest);
    }
    if (Before && !DestExists) DestExists = CanOpenForReading(Dest);
  }
  if (SettingDontCopyIsOK && DestExists && Sink && Cfg->DontReplaceFiles) DontCopy = true;
  DestExistenceChecked = true;
  DestExistenceCheckedFor = Dest;
}

void TFileCopyClass::CompareDestAgain() {
  TSearchRecW Rec;
  const uint64_t e = FindFirstLong(Dest, 511, Rec);
  DestExists = e == 0;
  if (!DestExists) {
    // Access denied is no answer: ask the side itself.
    if (e == ERROR_ACCESS_DENIED)
      DestExists = Sink ? Sink->SideFileExists(Dest, !WeAreCopyingL2R) : FileExistsLong(Dest);
    return;
  }
  if (Sink && Cfg->TestIntegrityMode == 0 && TheCopyMode != cmLeftToRightAfterRename &&
      TheCopyMode != cmRightToLeftAfterRename && TheCopyMode != cmRenameLeftCopyBoth &&
      TheCopyMode != cmRenameRightCopyBoth && PFileRec) {
    DstSize = Rec.Size;
    DestDate = Rec.FindData.ftLastWriteTime;
    if (WeAreCopyingL2R) {
      PFileRec->RightTime = DestDate;
      PFileRec->RightSize = DstSize;
      PFileRec->RightAttributes = Rec.Attr;
      PFileRec->SetExistsRight(true);
      PFileRec->SetHasRightData(true);
    } else {
      PFileRec->LeftTime = DestDate;
      PFileRec->LeftSize = DstSize;
      PFileRec->LeftAttributes = Rec.Attr;
      PFileRec->SetExistsLeft(true);
      PFileRec->SetHasLeftData(true);
    }
    PFileRec->CopyMode = cmUndetermined;
    Sink->RedecideEntry(PFileRec, true);
    const TCopyMode Ours = WeAreCopyingL2R ? cmLeftToRight : cmRightToLeft;
    if (Cfg->ExactMirrorOverwritesNewerFiles) {
      DontCopy = PFileRec->CopyMode == cmNot;
      if (!DontCopy) PFileRec->CopyMode = Ours;
    } else {
      DontCopy = PFileRec->CopyMode != Ours;
    }
    if (DontCopy) Sink->OneFileLessToCopy(WeAreCopyingL2R);
  }
  FindCloseLong(Rec);
}

// ---------------------------------------------------------------------------
// Destination handling

int32_t TFileCopyClass::HandleDestinationFile(std::unique_ptr<tWinFile64>& ADst,
                                              bool MakeSureDoesntExist, bool SettingDontCopyIsOK,
                                              bool ZIPStripped) {
  int32_t Result = 0;
  bool E = DestExists;
  const bool DestIsRight = WeAreCopyingL2R;
  if (Sink && Cfg->MoveFilesMode == mmRenameSource) {
    MakeDestNameUnique();
    return 0;
  }
  if (!ZIPStripped && !WeMustUnzip)
    TheActualFileNameAtDest = ADst && !ADst->Name.empty() ? ADst->Name : Dest;
  CheckDestExistence(SettingDontCopyIsOK);
  if (DontCopy) {
    LogLine(u"Not copying because it already exists:" + PathForDisplay(Dest));
    return 0;
  }
  if (PFileRec && (PFileRec->ActionFlags & afTimestampOnly) && DestExists && !DestIsFolder) {
    if (DstSize == SrcSize) {
      AdjustingTimestampOnly = true;
      AppendThisFile = false;
      PUD.UsePartial = PUD.CreateMD5Data = false;
    } else {
      DontCopy = true;
      LogLine(u"Not adjusting timestamp because size not identical any more:" +
              PathForDisplay(Dest));
      return 0;
    }
  }
  if (WeAreCopyingL2R && !DestExists && PFileRec && PFileRec->GetHasRightData()) {
    PFileRec->EnsureAlternateFileNames();
    TAlternateFileNames* Alt = PFileRec->GetAlternateFileNames();
    const UnicodeString OnDisk = PFileRec->GetRightOriginalName(false);
    if (Alt && Alt->IndexOf(OnDisk) < 0) Alt->AddWithEmptyDirItem(OnDisk, true);
  }
  const bool Versioning = Sink && Cfg->MultipleVersions && !AdjustingTimestampOnly &&
                          !DestIsFolder && (WeAreCopyingL2R || !Cfg->VersioningOnlyRight);
  if (Versioning) {
    DebugLine(u": Handle Dest File: MultipleVersions/SyncFileExists");
    if (StoreTimestampInFileNameRThisFile) E = DestFileExists(Dest);
    if (!DestExists || (StoreTimestampInFileNameRThisFile && !E)) {
      DebugLine(u": Handle Dest File: dest does not exist");
    } else if (!MultipleVersionsHandled) {
      // The old file becomes its version only when the new copy is complete
      // (HandleTempDestFileName): it is never written in place.
      AppendThisFile = false;
      PUD.UsePartial = PUD.CreateMD5Data = false;
    }
  } else {
    DebugLine(u": Handle Dest File: SyncFileExists");
    if (DestExists && DestIsFolder) {
      Result = SetDestFolderAside();
    } else if (DestExists) {
      DebugLine(u": Handle Dest File: SyncFileExists: yes");
      Result = PrepareExistingDestFile(ADst, DestIsRight);
      if (Result != 0) return Result;
    } else {
      DebugLine(u": Handle Dest File: SyncFileExists: no");
    }
  }
  if (Result == 0 && WeMustUnzip && !ZIPStripped && Dest.size() > 4 &&
      UpperCase(Dest.substr(Dest.size() - 4)) == u".ZIP") {
    const UnicodeString Saved = Dest;
    Dest.resize(Dest.size() - 4);
    std::unique_ptr<tWinFile64> Inner;
    try {
      Result = HandleDestinationFile(Inner, MakeSureDoesntExist, SettingDontCopyIsOK, true);
    } catch (...) {
      Result = ERROR_ACCESS_DENIED;
    }
    Dest = Saved;
  }
  if (Result != 0 && !ZIPStripped && ThreadRunLogOpen()) {
    UnicodeString S = u"Zielvorbereitungsfehler: " + UIntToStr(GetLastError()) + u"/" +
                      IntToStr(ADst ? ADst->ErrorCode : 0) + u"/" + IntToStr(Result);
    const UnicodeString Text = ErrorMessageText(uint64_t(Result));
    if (!Text.empty()) S += u" = " + Text;
    S += u"\nDateipfad         : " + PathForDisplay(ADst ? ADst->Name : Dest);
    ThreadRunLog().Writeln(S);
  }
  return Result;
}

int32_t TFileCopyClass::SetDestFolderAside() {
  // The comparison decided that the file replaces the folder; the folder
  // stays whole under a hidden name until the copy has succeeded.
  if (!DestSetAside.empty()) return 0;
  int64_t Code = 0;
  if (SetAsideInTheWay(Dest, DestSetAside, Code)) {
    LogLine(u"Folder in the way moved aside until the copy is complete: " + PathForDisplay(Dest));
    DestinationAffected = true;
    return 0;
  }
  LogLine(UTF8Decode(TimeWithMsText()) + u" Trying to remove destination folder " +
          PathForDisplay(Dest) + u" that needs to be replaced by a file: " +
          ErrorMessageText(uint64_t(Code)));
  return static_cast<int32_t>(Code);
}

bool TFileCopyClass::FinishDestSetAside(bool CopySucceeded) {
  if (DestSetAside.empty()) return true;
  UnicodeString Aside = DestSetAside;
  // The next row starts afresh; a tree that stays hidden is in the log.
  DestSetAside.clear();
  if (FinishSetAside(Aside, Dest, CopySucceeded)) return true;
  LogLine((CopySucceeded ? u"Could not remove the replaced folder " : u"Could not put back ") +
          PathForDisplay(Aside) + u": " + ErrorMessageText(GetLastError()));
  return false;
}

int32_t TFileCopyClass::PrepareExistingDestFile(std::unique_ptr<tWinFile64>& ADst,
                                                bool DestIsRight) {
  if (!ADst && !AdjustingTimestampOnly) {
    ADst = MakeFileObject();
    ADst->Name = Sink ? Sink->EncryptedPath(DestBasePath, Dest, DestIsRight, PFileRec) : Dest;
    if (ADst->Name.empty()) ADst->Name = Dest;
    if (Sink && Cfg->BypassOSFileBuffering) ADst->ExtraOpeningFlags = FILE_FLAG_NO_BUFFERING;
  }
  if (ADst && !AdjustingTimestampOnly) {
    std::unique_ptr<tWinFile64Stat> St = ADst->GetStat64(false);
    if (St && ADst->isReadOnlyForMe(*St) && !StoreTimestampInFileNameRThisFile) {
      int32_t Answer = 0;
      if (!isADS)
        Answer = DoHowToHandleProblem(pkReadOnly, Source, Dest, true, SrcSize, DstSize, SrcDate,
                                      DestDate);
      if (Answer != 0) {
        ErrorWas = ewDestination;
        return Answer;
      }
      AttrLine(u"Making overwriteable (attr is " + UIntToStr(St->Attr) + u"): " + ADst->Name);
      // The rename replaces a file that stays read-only as well.
      if (!ADst->SetReadWriteAttr(*St))
        LogLine(u"Could not make overwriteable: " + PathForDisplay(ADst->Name) + u", error " +
                UIntToStr(GetLastError()) + u": " + ErrorMessageText(GetLastError()));
    } else if (St) {
      AttrLine(u"Is overwriteable with attr " + UIntToStr(St->Attr) + u": " + ADst->Name);
    }
  }
  const bool E = StoreTimestampInFileNameRThisFile ? DestFileExists(Dest) : DestExists;
  if (!E) return 0;
  if (Sink && Cfg->RecycleOverwrittenFiles) {
    // The old file goes to the recycle bin only when the new copy is
    // complete (HandleTempDestFileName): it is never written in place.
    AppendThisFile = false;
    PUD.UsePartial = PUD.CreateMD5Data = false;
  }
  // An existing file is not deleted before the copy, whatever
  // MakeSureDoesntExist, recycling aside: the interim file replaces it by
  // rename once complete, so a failed copy leaves it whole.
  return 0;
}

// ---------------------------------------------------------------------------
// Creating or opening the destination

bool TFileCopyClass::CreateOrAppendDest(bool AllowPermissionFix) {
  if (!Dst)
    throw Exception(u"CreateOrAppendDest failed because Dst=nil. Source=" + PathForDisplay(Source) +
                    u", Dest=" + PathForDisplay(Dest));
  DebugLine(u": CreateOrAppendDest");
  bool ok = false;
  if (AppendThisFile || AdjustingTimestampOnly || (PUD.UsePartial && !PUD.Disabled)) {
    // The working copy is open from its making.
    ok = (UpdatingWorkingCopy && Dst->isOpen()) || Dst->OpenForWriting();
    if (!ok && (Dst->ErrorCode == ERROR_FILE_NOT_FOUND || Dst->ErrorCode == ERROR_PATH_NOT_FOUND)) {
      if (AdjustingTimestampOnly) {
        LogLine(u"Destination file no longer exists: " + PathForDisplay(Dst->Name));
      } else {
        ok = CreateInterimForDest();
        DstSize = 0;
        PUD.UsePartial = false;
      }
    }
  } else {
    // CreateNewByOpeningExisting would truncate the old destination before
    // the new data is complete: every new whole copy goes to an interim file.
    ok = CreateInterimForDest();
    if (!ok)
      LogLine(u"CreateFile " + PathForDisplay(Dst->Name) + u", failed with error " +
              IntToStr(Dst->ErrorCode) + u": " + ErrorMessageText(uint64_t(Dst->ErrorCode)));
  }
  if (!ok && AllowPermissionFix) ok = GainWriteAccess();
  if (ok)
    DestinationAffected = true;
  else
    ErrorWas = ewDestination;
  DebugLine(u": CreateOrAppendDest done");
  return ok;
}

bool TFileCopyClass::CreateInterimForDest() {
  const UnicodeString Final = TempDestFile.empty() ? Dst->Name : Dest;
  int64_t Code = 0;
  if (!TempDestFile.empty()) {
    // An interim name is in use already (resume, working copy): write it.
    Dst->Name = TempDestFile;
    if (Dst->CreateNew()) return true;
    return false;
  }
  InterimDevKnown = InterimFresh = DstUntouched = false;
  AnonymousInterim.Reset();
  AnonymousNamed = false;
  FinalNeverMarked = false;
  struct stat Created {};
  if (AnonymousInterimFits() && OpenAnonymousDest(*Dst, Final, AnonymousInterim, &Created)) {
    AnonymousCreated = Created;
    InterimDev = Created.st_dev;
    InterimDevKnown = true;
    InterimFresh = (Created.st_mode & S_IWUSR) != 0;
    DstUntouched = Created.st_size == 0;
    TempDestFile = Dst->Name;
    return true;
  }
  if (!OpenInterimDest(*Dst, Final, Code, &Created)) {
    Dst->Name = Final;
    Dst->ErrorCode = Code;
    return false;
  }
  InterimDev = Created.st_dev;
  InterimDevKnown = true;
  // A kept old security may make it read-only (made writable again below).
  InterimFresh = (Created.st_mode & S_IWUSR) != 0;
  TempDestFile = Dst->Name;
  if (DestExists && !DestIsFolder) GiveInterimTheOldSecurity(Final);
  return true;
}

void TFileCopyClass::GiveInterimTheOldSecurity(const UnicodeString& Final) {
  // The new file keeps the old destination's owner, group and permissions
  // unless the copy sets the source's; a failure here leaves the defaults.
  QVFileSecurityObject Old;
  if (!Old.LoadFromPath(Final)) return;
  Old.WriteToPath(Dst->Name, Old.partsRead, false, false);
  // A reopen after a write error must still be able to write it.
  struct stat St {};
  const std::string N = Native(Dst->Name);
  if (BeneathStat(N, St) == 0 && !(St.st_mode & S_IWUSR))
    (void)BeneathChmod(N, (St.st_mode & 07777) | S_IWUSR);
}

bool TFileCopyClass::AnonymousInterimFits() const {
  // Only a plain new file whose attribute and security steps have nothing
  // to write: those work on the file's name, which it gets only at the end.
  constexpr uint32_t Plain = FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_HIDDEN;
  return !DestExists && !AppendThisFile && IsPlainLocalFile(Dst.get()) && OrigStat &&
         (OrigStat->Attr & ~Plain) == 0 && Sink && !Cfg->ProcessSecurity && !TookOwnership &&
         !WeMustUnzip && !(CompressIndividuallyThisFile && WeAreCopyingL2R);
}

bool TFileCopyClass::GainWriteAccess() {
  EnableBackupPrivileges(false);
  if (CreateOrAppendDest(false)) return true;
  if (!(Sink && Cfg->TakeOwnershipAllowed && Cfg->RightHasSecurity && !DstIsFTP && geteuid() == 0))
    return false;
  const UnicodeString Target = TempDestFile.empty() ? Dst->Name : Dest;
  TookOwnership = Sink->TakeOwnershipOf(Target, DestExists);
  if (TookOwnership) {
    if (!Cfg->ProcessSecurity && Cfg->LeftHasSecurity && Src) {
      OrigStat = Src->GetStat64(true);
      if (OrigStat && Cfg->StripReadOnlyAttr) OrigStat->ClearReadOnlyAttr();
    }
    LogLine(u"Permissions adjusted to enable writing to " + PathForDisplay(Target));
  } else {
    LogLine(u"Could not adjust permissions to enable writing to " + PathForDisplay(Target));
  }
  return CreateOrAppendDest(false);
}

// ---------------------------------------------------------------------------
// Conflict names

namespace {

bool IsDigit(char16_t C) {
  return C >= u'0' && C <= u'9';
}

// An earlier counter "-1" or "-12" at the end of a name goes before new tags.
void CutOldCounter(UnicodeString& Name) {
  const size_t n = Name.size();
  if (n > 2 && Name[n - 2] == u'-' && IsDigit(Name[n - 1]))
    Name.resize(n - 2);
  else if (n > 3 && Name[n - 3] == u'-' && IsDigit(Name[n - 2]) && IsDigit(Name[n - 1]))
    Name.resize(n - 3);
}

UnicodeString JoinName(const UnicodeString& Folder, const UnicodeString& Name,
                       const UnicodeString& Ext) {
  return Folder.empty() ? Name + Ext : Folder + UnicodeString(u"/") + Name + Ext;
}

} // namespace

bool TFileCopyClass::MakeDestConflictName() {
  if (SrcIsFTP || DstIsFTP)
    throw ERunException(
        u"Renaming conflicting files not supported for FTP or other Internet Protocols.");
  const UnicodeString OldName = Source;
  Dest = StripLoginFromPath(Dest, false);
  Source = StripLoginFromPath(Source, false);
  UnicodeString SFolder, SName, SExt, DFolder, DName, DExt;
  SplitFileNameParts(Source, SFolder, SName, SExt, false);
  SplitFileNameParts(Dest, DFolder, DName, DExt, false);
  CutOldCounter(SName);
  CutOldCounter(DName);
  bool Tagged = false;
  auto AddTag = [&](const UnicodeString& Tag) {
    if (Tag.empty() || Source.find(u"-" + Tag + SExt) != UnicodeString::npos) return;
    SName += u"-" + Tag;
    DName += u"-" + Tag;
    Tagged = true;
  };
  if (Cfg->ConflictsAddUser) {
    UnicodeString User = GetEnvVar(u"USERNAME");
    // Linux shells name the user in USER.
    if (User.empty()) User = GetEnvVar(u"USER");
    AddTag(MakeValidFileName(User));
  }
  if (Cfg->ConflictsAddTime) {
    TFileTime T = SrcDate;
    if (T == 0) T = LastWriteFileTimeLong(OldName);
    AddTag(MakeValidFileName(FormatDateTime(u"yyyy-mm-dd hh:nn", FileTimeToLocalDateTime(T))));
  }
  Source = JoinName(SFolder, SName, SExt);
  Dest = JoinName(DFolder, DName, DExt);
  if (Cfg->ConflictsAddDollar && (Source.empty() || Source.back() != u'$')) {
    SExt += u"$";
    DExt += u"$";
    Source += u"$";
    Dest += u"$";
    Tagged = true;
  }
  const bool DestIsRight = WeAreCopyingL2R;
  // A conflict name differs from the old one: when no tag was added (none
  // set, or the name carries them already), a number makes it differ. A
  // name already taken (an earlier conflict's copy) gets one too, whatever
  // the setting: the rename must not replace another edit.
  const bool Number = Cfg->ConflictsAddNumber || !Tagged || Source == OldName ||
                      Sink->SideFileExists(Dest, !DestIsRight) ||
                      Sink->SideFileExists(Source, DestIsRight);
  if (Number) {
    // Bounded: a folder holding this many numbered conflicts of one name
    // gets no further one.
    bool Free = false;
    for (int n = 1; n <= 100000 && !Free; ++n) {
      Dest = JoinName(DFolder, DName + u"-" + IntToStr(n), DExt);
      Source = JoinName(SFolder, SName + u"-" + IntToStr(n), SExt);
      Free =
          !Sink->SideFileExists(Dest, !DestIsRight) && !Sink->SideFileExists(Source, DestIsRight);
    }
    if (!Free) {
      SetLastError(ERROR_FILE_EXISTS);
      LogLine(u"No free conflict name for " + PathForDisplay(OldName));
      Source = OldName;
      TheActualFileNameAtDest = Dest;
      return false;
    }
  }
  uint32_t Status = 0;
  // A rename that changes nothing would let the copy overwrite the other edit.
  if (Source == OldName) Status = ERROR_FILE_EXISTS;
  const bool Renamed = Source != OldName && RenameFileRetryWritable(OldName, Source, false, Status);
  if (Renamed) {
    LastSourceRenamedTo = Source;
    OrigUnmangledSourceName = Source;
    LogLine(u"UMBENENNUNG " + OldName + u" nach " + ExtractFileNameAny(Source));
  } else {
    SetLastError(Status);
    Source = OldName;
  }
  TheActualFileNameAtDest = Dest;
  return Renamed;
}

// ---------------------------------------------------------------------------
// Small tests of the central routine

int32_t TFileCopyClass::GetTransferFlags(bool ForUpload) {
  int32_t Flags = 0;
  if (ForUpload && DestExists) {
    bool Same = !WeAreCopyingL2R || !StoreTimestampInFileNameRThisFile;
    if (!Same && PFileRec) {
      UnicodeString Last = TheActualFileNameAtDest;
      const size_t Cut = Last.find_last_of(u"/\\");
      if (Cut != UnicodeString::npos) Last = Last.substr(Cut + 1);
      Same = Last == RemovePartSuffix(PFileRec->GetRightOriginalName(false));
    }
    if (Same) Flags += 1;
  }
  if (Sink && Cfg->VerifyAfterCopy) Flags += 2;
  if (Sink && Cfg->RetryOnFailedVerification) Flags += 4;
  const bool SplitParts = PFileRec && (PFileRec->Flags & dfSplitPart) != 0;
  if (!ForUpload && (AutoDetectParts || SplitParts)) Flags += 16;
  if (!ForUpload && AutoDetectParts) Flags += 32;
  if (ForUpload && CompressIndividuallyThisFile) Flags += 64;
  return Flags;
}

bool TFileCopyClass::OpenSourceForReading() {
  if (!Src) return false;
  bool ok = false;
  for (int Round = 0; Round < 1000; ++Round) {
    ok = Src->OpenForReading(DatabaseSafeForThisFile);
    if (EndOfRetryLoop(Src.get(), ok, Src->ErrorCode, DatabaseSafeForThisFile,
                       u"Fehler beim Öffnen"))
      break;
  }
  return ok;
}
