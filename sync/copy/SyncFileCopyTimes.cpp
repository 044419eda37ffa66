// Times, attributes and security of copied files: read from the source
// before the transfer, written to the destination after it, in the order
// that lets a read-only copy still get its times and security, and checked.
//
// Whatever cannot be set is reported to the caller (false, with the error
// in Dst->ErrorCode and the copier's OurLastErrorMsg): a copy without its
// times or security is not a finished copy.
#include <sys/stat.h>

#include <typeinfo>

#include "BasicsPaths.h"
#include "Beneath.h"
#include "DateUtils.h"
#include "QVAnsiStringUtils.h"
#include "QVFileSecurity.h"
#include "QVFolderTraverse.h"
#include "QVGlobal.h"
#include "QVUtilsFiles.h"
#include "SyncFileCopy.h"
#include "SyncFileCopyProps.h"
#include "SyncFileStuffCompare.h"
#include "SyncFileStuffUrls.h"
#include "SysUtilsW.h"
#include "TextFiles.h"
#include "WinErrors.h"

namespace {

// Lines are dropped without notice when the thread has no open run log, so callers need no check
// of their own.
void TimesLogLine(const UnicodeString& S) {
  if (ThreadRunLogOpen()) ThreadRunLog().Writeln(S);
}

// Relaxed order is enough: the flag only decides whether a line is logged and guards no other
// data.
bool TimeStampsLogged() {
  return LogTimeStampChanges.load(std::memory_order_relaxed);
}

// Callers that build a costly line test TimeStampsLogged first: the line is
// made for every copied file otherwise.
void TimeStampLine(const UnicodeString& S) {
  if (TimeStampsLogged()) TimesLogLine(S);
}

void TimesAttrLine(const UnicodeString& S) {
  if (LogAttributeChanges.load(std::memory_order_relaxed)) TimesLogLine(S);
}

UnicodeString TimeText(TFileTime T) {
  return FormatDateTimeText(T, true, true);
}

// Plausible file times lie after February 1737.
bool PlausibleFileTime(TFileTime T) {
  // The upper 32 bits count steps of 2^32 units of 100 ns, about 429.5 seconds each. 10000000
  // steps are some 136 years after 1601, hence 1737. An unset time of 0 has an upper half of 0 and
  // is refused.
  return (static_cast<uint64_t>(T) >> 32) > 10000000u;
}

} // namespace

// Compares names as exact text. Unset names are skipped, so an empty Path matches nothing.
bool TFileCopyClass::IsOneOfOurTempFiles(const UnicodeString& Path) const {
  for (const UnicodeString* T :
       {&TempDestFile, &TempFileToDelete, &TempName, &TempFileName, &TempDownloadFile})
    if (!T->empty() && *T == Path) return true;
  return false;
}

// ---------------------------------------------------------------------------
// Source times

bool TFileCopyClass::GetSourceTimes(tQVFile* File) {
  // For an FTP source the result is false, and OrigStat and SrcDate stay as they were.
  if (SrcIsFTP) return false;
  const UnicodeString Path =
      ActualTruePhysicalSourceFileName.empty() ? Source : ActualTruePhysicalSourceFileName;
  // An existing status is kept and only its times are refreshed further down; attributes and
  // security are read here just once.
  if (!OrigStat) {
    // A fresh status also carries the attributes and, where security is
    // copied, the security of the source.
    tWinFile64 T;
    T.Name = Path;
    OrigStat = T.GetStat64(Sink && Cfg->ProcessSecurity);
    if (Sink && Cfg->StripReadOnlyAttr) OrigStat->ClearReadOnlyAttr();
  }
  // Copying right to left with this flag, SrcDate stands for all three times and the file is not
  // asked. The result is false although OrigStat now holds usable times. An implausible SrcDate
  // falls through to the normal reading.
  if (!WeAreCopyingL2R && PFileRec && (PFileRec->Flags & dfTimestampRight) &&
      ApplySrcDateToOrigStat())
    return false;
  bool Result = false;
  // Null when File is null or of another type; the last branch then reads through an object of its
  // own.
  auto* SameFile = dynamic_cast<tWinFile64*>(File);
  if (SameFile && SameFile->Name == Path && OrigStatTimesFresh && SameFile->isOpen()) {
    // The status was just read through this open file: its times are known.
    Result = true;
  } else if (SameFile && SameFile->Name == Path) {
    // At most 1000 rounds; EndOfRetryLoop decides after each one whether to stop, and Result is
    // that of the last round. A file opened here is not closed by this branch, so the caller may
    // go on using it.
    for (int Round = 0; Round < 1000; ++Round) {
      Result = SameFile->isOpen() || SameFile->OpenForReading(DatabaseSafeForThisFile);
      if (Result) Result = SameFile->GetTimes(*OrigStat);
      if (EndOfRetryLoop(SameFile, Result, SameFile->ErrorCode, DatabaseSafeForThisFile,
                         u"Fehler beim Lesen der Dateiinfos"))
        break;
    }
  } else {
    // File is another path or another kind of file, so a separate object opens Path and is closed
    // in every round. File itself is left alone.
    tWinFile64 T;
    T.Name = Path;
    for (int Round = 0; Round < 1000; ++Round) {
      Result = T.OpenForReading(false) && T.GetTimes(*OrigStat);
      T.Close();
      if (EndOfRetryLoop(&T, Result, T.ErrorCode, DatabaseSafeForThisFile,
                         u"Fehler beim Lesen der Dateiinfos"))
        break;
    }
  }
  // LockSourceDate keeps a SrcDate that was fixed earlier; otherwise it follows the write time
  // just read.
  if (Result && !LockSourceDate) {
    SrcDate = OrigStat->LastWriteTime;
    if (TimeStampsLogged())
      TimeStampLine(UTF8Decode(TimeWithMsText()) + u" SrcDate for " + TheName + u" set to " +
                    TimeText(SrcDate) + u" from OrigStat.");
  }
  return Result;
}

// Fills OrigStat only if there is none, and without security, which SetDstTimesAttrsSecurity loads
// later when it needs it. For one of the copier's own temporary files OrigStat stays null, so that
// its status is not taken for the source's.
void TFileCopyClass::EnsureOrigStat(const UnicodeString& Path) {
  if (OrigStat || IsOneOfOurTempFiles(Path)) return;
  tWinFile64 T;
  T.Name = Path;
  OrigStat = T.GetStat64(false);
  if (Sink && Cfg->StripReadOnlyAttr) OrigStat->ClearReadOnlyAttr();
}

// Gives creation, access and write time the same value. On false nothing was changed.
bool TFileCopyClass::ApplySrcDateToOrigStat() {
  if (!OrigStat || !PlausibleFileTime(SrcDate)) return false;
  OrigStat->CreationTime = OrigStat->LastAccessTime = OrigStat->LastWriteTime = SrcDate;
  return true;
}

// ---------------------------------------------------------------------------
// Destination times, attributes and security

bool TFileCopyClass::SetDstTimesAttrsSecurity(uint8_t Mode) {
  // Times saved by an earlier call must not reach RestoreLastAccess at the end of this one.
  SaveStat.reset();
  if (!Dst) return false;
  if (TimeStampsLogged())
    TimeStampLine(u"\nSet Dest Times (Mode=" + IntToStr(Mode) + u"), Name=" +
                  PathForDisplay(Dst->Name) + u"\n");
  const bool DontMirror = Sink && Cfg->DontMirrorTimestamps;
  TDestPropsPlan Plan;
  // With DontMirrorTimestamps on, Mode 0 leaves the times alone, while Mode 1 still sets them, to
  // the current time as filled in below. With it off, both modes write the source's times.
  Plan.Times = OrigStat && (!DontMirror || Mode == 1);
  if (Plan.Times && !Dst->isOpen()) {
    if (Dst->OpenForWriting()) {
      TimeStampLine(u"opened Dst:" + PathForDisplay(Dst->Name) + u" err=" +
                    ErrorMessageText(uint64_t(Dst->ErrorCode)));
      // The source's times are read again only when the destination had to be opened here. The
      // result is not needed: on failure OrigStat keeps the times it had.
      GetSourceTimes(Src.get());
    } else {
      ErrorWas = ewDestination;
    }
  }
  if (Plan.Times && DontMirror) {
    // Must come before OrigStat is overwritten with the current time. RestoreLastAccess writes to
    // the source, and without this copy it would give the source the time of the run.
    if (Cfg->PreserveLastAccess) {
      SaveStat = std::make_unique<tWinFile64Stat>();
      SaveStat->CreationTime = OrigStat->CreationTime;
      SaveStat->LastAccessTime = OrigStat->LastAccessTime;
      SaveStat->LastWriteTime = OrigStat->LastWriteTime;
    }
    OrigStat->CreationTime = OrigStat->LastAccessTime = OrigStat->LastWriteTime =
        DateTimeToFileTimeUTC(Now());
  }
  if (Plan.Times) TimeStampLine(u"Calling SetTimes in SetDstTimesAttrsSecurity");
  // No attributes for a file that is compressed on its way to the right or still has to be
  // unzipped.
  Plan.Attributes = OrigStat && !(CompressIndividuallyThisFile && WeAreCopyingL2R) && !WeMustUnzip;
  Plan.DropReadOnly = SrcIsCDROM;
  Plan.FreshFile = InterimFresh && !TempDestFile.empty();
  // Both sides must support security. TookOwnership switches the step on by itself and then forces
  // owner, group and permissions, whatever the settings say.
  Plan.Security = OrigStat && Sink && (Cfg->ProcessSecurity || TookOwnership) &&
                  Cfg->LeftHasSecurity && Cfg->RightHasSecurity;
  bool SecurityUnread = false;
  if (Plan.Security) {
    Plan.Owner = Cfg->CopyOwner || TookOwnership;
    Plan.Group = Cfg->CopyGroup || TookOwnership;
    Plan.Permissions = Cfg->CopyPermissions || TookOwnership;
    Plan.RemoveInvalidSIDs = Cfg->StripUnknownSIDs;
    Plan.InheritedAsExplicit = Cfg->CopyInheritedAsExplicitIfNecessary;
    SetLastError(0);
    // The source's status may have been read without its security.
    if (!OrigStat->FileSecurity.descriptor &&
        !OrigStat->FileSecurity.LoadFromPath(
            ActualTruePhysicalSourceFileName.empty() ? Source : ActualTruePhysicalSourceFileName))
      SecurityUnread = true;
    if (Cfg->TranslateSIDs)
      TranslateSecurityForTarget(OrigStat->FileSecurity, Dst->Name,
                                 WeAreCopyingL2R ? Cfg->TargetDomain : UnicodeString());
  }
  // Besides the mode, the source's owner ids are collected here, for a local source only. If no
  // branch below applies, Plan.Mode keeps its initial value.
  if (Plan.Attributes && (!DestExists || (Plan.Security && Plan.Permissions))) {
    // A new file gets the permission bits of the source itself (the
    // attributes carry only "read-only"); a replaced one keeps the old
    // file's unless permissions are copied.
    struct stat SrcSt {};
    const UnicodeString SrcPath =
        ActualTruePhysicalSourceFileName.empty() ? Source : ActualTruePhysicalSourceFileName;
    // The open descriptor is preferred to the name, because the name may lead to another file by
    // now. A status kept at the end of the transfer saves the fstat; the path is asked only if the
    // descriptor gives nothing, and never for FTP.
    const bool Open = IsPlainLocalFile(Src.get()) && Src->isOpen();
    if (Open && SourceStatAtEndKnown) SrcSt = SourceStatAtEnd;
    const bool Known = (Open && (SourceStatAtEndKnown || ::fstat(int(Src->Handle), &SrcSt) == 0)) ||
                       (!SrcIsFTP && BeneathStat(Native(SrcPath), SrcSt, true) == 0);
    if (Known && S_ISREG(SrcSt.st_mode)) {
      // Drops the file type and keeps the set-id and sticky bits: 0100644 becomes 0644, 0104755
      // becomes 04755. The remote branch below masks with 0777, so 04755 becomes 0755 there. With
      // a umask of 022 the last branch gives 0666 & ~022 = 0644.
      Plan.Mode = int32_t(SrcSt.st_mode & 07777);
      Plan.SourceUid = SrcSt.st_uid;
      Plan.SourceGid = SrcSt.st_gid;
      Plan.Writable = Plan.DropReadOnly || (Sink && Cfg->StripReadOnlyAttr);
    } else if (SrcIsFTP && RemoteSourceMode >= 0) {
      // The bits the source's side listed; set-id bits never come along.
      Plan.Mode = RemoteSourceMode & 0777;
      Plan.Writable = Plan.DropReadOnly || (Sink && Cfg->StripReadOnlyAttr);
    } else if (SrcIsFTP && !DestExists) {
      // A side without modes: the new file is one its user made here.
      Plan.Mode = int32_t(0666 & ~ProcessUmask());
    }
  }
  // An empty status stands in when OrigStat is null, so that the calls below have an object to
  // refer to. Times, attributes and security are all off in the plan then.
  tWinFile64Stat None;
  tWinFile64Stat& Stat = OrigStat ? *OrigStat : None;
  if (Plan.Attributes && (Stat.Attr & FILE_ATTRIBUTE_READONLY) && !Plan.DropReadOnly)
    TimesAttrLine(u"Setting attributes except locking: " + Dst->Name);
  // Security that could not be read must not be written. The step is taken out of the plan, and
  // the failure is entered in the outcome afterwards: the other properties are still applied, but
  // the method returns false.
  if (SecurityUnread) Plan.Security = false;
  TDestPropsOutcome Out = ApplyDestPropsUntilReadOnly(*Dst, Stat, Plan);
  if (SecurityUnread)
    Out.Fail(Out.SecuritySet, OrigStat->FileSecurity.lastError,
             u"cannot read the source's security for: " + Dst->Name);
  if (Plan.Times && TimeStampsLogged())
    TimeStampLine(u"set times, OK=" +
                  UnicodeString(Out.Opened && Out.TimesSet ? u"TRUE" : u"FALSE") + u" time=" +
                  TimeText(Stat.LastWriteTime));
  if (!Out.SecuritySet)
    TimesLogLine(u"Unable to set security for : " + PathForDisplay(Dst->Name) + u", Error Code=" +
                 IntToStr(Dst->ErrorCode) + u", Msg=" + ErrorMessageText(uint64_t(Dst->ErrorCode)));
  // Runs before read-only is put on, because the check may have to set the times once more.
  if (OrigStat && Out.AllSet() && LogTimeStampChanges.load(std::memory_order_relaxed))
    VerifyDestTimestamp(true);
  ApplyDestReadOnlyLast(*Dst, Stat, Out);
  // The file without a name is at hand through the descriptor held for it.
  const bool Unnamed = AnonymousInterim.Valid() && !AnonymousNamed && Dst->Name == TempDestFile;
  // Nothing since its creation changed its mode or owner where no
  // attributes or security were set.
  const bool Untouched = Unnamed && !Out.StatusChanged && !Out.ReadOnly;
  // Without a descriptor (-1) the file is reached through Dst. The status from its creation is
  // passed only while it still holds; otherwise the argument is null.
  ApplyDestModeLast(*Dst, Plan, Out, Unnamed ? AnonymousInterim.Get() : -1,
                    Untouched ? &AnonymousCreated : nullptr);
  // Done whether or not the destination took everything, and before the error is stored: opening
  // the source here could change the last error.
  if (Sink && Cfg->PreserveLastAccess && Src) RestoreLastAccess(Src->Name);
  if (Out.AllSet()) return true;
  // The first failure's details go to the three places callers look at: Dst->ErrorCode, the
  // thread's last error and OurLastErrorMsg.
  Dst->ErrorCode = Out.ErrorCode;
  SetLastError(static_cast<uint32_t>(Out.ErrorCode));
  OurLastErrorMsg =
      u"Zieldatei: " + Out.Problem + u" (" + ErrorMessageText(uint64_t(Out.ErrorCode)) + u")";
  TimesLogLine(OurLastErrorMsg);
  return false;
}

bool TFileCopyClass::SetDownloadedFileDate() {
  // The old status is dropped even if the method then returns early. The new one starts blank and
  // gets all three times from SrcDate; an implausible SrcDate ends here with false.
  OrigStat.reset();
  if (Sink && Cfg->DontMirrorTimestamps) return false;
  OrigStat = std::make_unique<tWinFile64Stat>();
  if (!ApplySrcDateToOrigStat()) return false;
  bool Result = false;
  // Result tells only whether this SetTimes worked. The check below runs either way and may set
  // the times again.
  if (Dst && Dst->OpenForAttributes(false)) {
    TimeStampLine(u"Calling SetTimes for downloaded file");
    Result = Dst->SetTimes(*OrigStat);
    Dst->Close();
  }
  VerifyDestTimestamp(true);
  return Result;
}

void TFileCopyClass::SetOtherPartsNamesAndTimes() {
  // Split zip volumes come with the zip routes; a copy has none until then.
}

// Compares the destination's write time with OrigStat and corrects it if needed, then records the
// time and size really found there. Recheck is true for the outer call; the nested call passes
// false, which limits the corrections to two.
void TFileCopyClass::VerifyDestTimestamp(bool Recheck) {
  if (!Dst) return;
  TimeStampLine(u"VerifyDestTimestamp, name=" + PathForDisplay(Dst->Name));
  const bool DontMirror = Sink && Cfg->DontMirrorTimestamps;
  // Changed decides whether the effective time is recorded at the end. It starts true where the
  // settings ask for that even without a correction.
  bool Changed =
      DontMirror || (Sink && (Cfg->DetectServerSizeMods || Cfg->RedownloadServerModifiedUploads));
  const bool Local = !DstIsFTP;
  if (Local && !DontMirror && OrigStat) {
    TSearchRecW Rec;
    const uint64_t e = FindFirstLong(Dst->Name, 495, Rec);
    if (e != 0) {
      TimesLogLine(u"Not found for timestamp verification (" + PathForDisplay(Dst->Name) +
                   u"), error " + UIntToStr(e));
    } else {
      const TFileTime Found = Rec.FindData.ftLastWriteTime;
      FindCloseLong(Rec);
      TimeStampLine(u"Dest found, mod time=" + TimeText(Found) + u" src mod time=" +
                    TimeText(OrigStat->LastWriteTime) + u" crea time=" +
                    TimeText(Rec.FindData.ftCreationTime) + u" src crea time=" +
                    TimeText(OrigStat->CreationTime));
      // Both comparisons must fail, so a difference that either of them tolerates counts as equal.
      if (!FileTimesEqual(Found, OrigStat->LastWriteTime, true) &&
          !TimestampsMatch(Found, OrigStat->LastWriteTime, true, false, 0, 0, 2)) {
        if (LogTimeStampChanges.load(std::memory_order_relaxed) ||
            LogAttributeChanges.load(std::memory_order_relaxed))
          TimesLogLine(u"Times are different");
        std::unique_ptr<tWinFile64Stat> St = Dst->GetStat64(false);
        // ReadOnly is true only if St exists, which is why St can be dereferenced in both places
        // that test it.
        const bool ReadOnly = St && Dst->isReadOnlyForMe(*St);
        if (ReadOnly) {
          TimesAttrLine(u"Making timestamp adjustable: " + Dst->Name);
          // Setting times needs a writable file. The same St goes to UndoSetReadWriteAttr below,
          // so the two calls must stay a pair.
          Dst->SetReadWriteAttr(*St);
        }
        if (Dst->OpenForAttributes(false)) {
          TimeStampLine(u"Calling SetTimes again");
          if (!Dst->SetTimes(*OrigStat))
            TimesLogLine(u"Unable to set timestamp for " + PathForDisplay(Dst->Name) +
                         u", Error Code=" + IntToStr(Dst->ErrorCode) + u", Msg=" +
                         ErrorMessageText(uint64_t(Dst->ErrorCode)));
          Dst->Close();
        } else {
          TimesLogLine(u"Unable to open file for setting timstamp: " + PathForDisplay(Dst->Name) +
                       u", Error Code=" + IntToStr(Dst->ErrorCode) + u", Msg=" +
                       ErrorMessageText(uint64_t(Dst->ErrorCode)));
        }
        if (ReadOnly) {
          TimesAttrLine(u"Restoring permissions: " + Dst->Name);
          Dst->UndoSetReadWriteAttr(*St);
        }
        Changed = true;
        // The nested call shows whether the file system kept the new time. If it differs again, it
        // is set once more without a further check.
        if (Recheck) VerifyDestTimestamp(false);
      }
    }
  }
  if (!Sink || !Local) return;
  const bool Detect = WeAreCopyingL2R ? Cfg->DetectUnchangedRight : Cfg->DetectUnchangedLeft;
  if (((Recheck && (Cfg->UseReferenceList || Cfg->RedownloadServerModifiedUploads) && Changed) ||
       (DontMirror && Sink->HasStateDatabase())) &&
      (Detect || Cfg->RedownloadServerModifiedUploads || DontMirror)) {
    // Searched anew, since the times may have been corrected above: what counts is what the file
    // system now reports, for example a rounded time.
    TSearchRecW Rec;
    if (FindFirstLong(Dst->Name, 495, Rec) == 0) {
      if (WeAreCopyingL2R) {
        LastEffectiveUploadedFileTimeR = Rec.FindData.ftLastWriteTime;
        LastEffectiveUploadedFileSizeR = Rec.Size;
        LastEffectiveUploadedFileTimeExactR = true;
      } else {
        LastEffectiveUploadedFileTimeL = Rec.FindData.ftLastWriteTime;
        LastEffectiveUploadedFileSizeL = Rec.Size;
        LastEffectiveUploadedFileTimeExactL = true;
      }
      TimesLogLine(u"Destination file time is: " + TimeText(Rec.FindData.ftLastWriteTime));
      FindCloseLong(Rec);
    }
  }
}

// Returns the recorded size of the last upload and leaves its time in LastTimeStampOnServer. Every
// early return gives 0 and leaves that time at 0.
int64_t TFileCopyClass::CheckEffectiveDestTimestamp() {
  LastTimeStampOnServer = 0;
  LastEffectiveFileRedownloaded = false;
  if (!Sink || !(Cfg->UseReferenceList || Cfg->RedownloadServerModifiedUploads) || !DestTraverser)
    return 0;
  if (!RecordsEffectiveDestTime() && !Cfg->RedownloadServerModifiedUploads) return 0;
  // References to the fields of the side being written, so the traverser's answer lands in them
  // directly. The exact and confirmed flags are taken over only when it has a record.
  TFileTime& T = WeAreCopyingL2R ? LastEffectiveUploadedFileTimeR : LastEffectiveUploadedFileTimeL;
  int64_t& S = WeAreCopyingL2R ? LastEffectiveUploadedFileSizeR : LastEffectiveUploadedFileSizeL;
  if (!DestTraverser->GetLastUploadedEffectiveFileTimeAndSize(T, S)) return 0;
  (WeAreCopyingL2R ? LastEffectiveUploadedFileTimeExactR : LastEffectiveUploadedFileTimeExactL) =
      DestTraverser->LastUploadedEffectiveTimeIsExact();
  (WeAreCopyingL2R ? LastEffectiveUploadedFileTimeConfirmedR
                   : LastEffectiveUploadedFileTimeConfirmedL) =
      DestTraverser->LastUploadedEffectiveTimeConfirmed();
  LastTimeStampOnServer = T;
  return S;
}

// True if unchanged files are detected on the destination side, or if the destination cannot take
// a file time, so that its own time has to be remembered.
bool TFileCopyClass::RecordsEffectiveDestTime() const {
  return (WeAreCopyingL2R ? Cfg->DetectUnchangedRight : Cfg->DetectUnchangedLeft) ||
         (DestTraverser && !DestTraverser->CanSetTimeStampForFiles(true, false));
}

// Puts the source's times back after it was read. Temporary files are skipped, and failures stay
// silent because the copy does not depend on this.
void TFileCopyClass::RestoreLastAccess(const UnicodeString& Path) {
  if (IsOneOfOurTempFiles(Path) || !Sink || !Cfg->PreserveLastAccess || (!SaveStat && !OrigStat))
    return;
  // A separate object: Src may still be needed open by the caller.
  tWinFile64 T;
  T.Name = Path;
  if (!T.OpenForAttributes(false)) return;
  TimeStampLine(u"Calling SetTimes for RestoreLastAccess");
  // SaveStat comes first: where it exists, OrigStat holds the current time instead of the
  // source's. All three times are written, not just the last access.
  T.SetTimes(SaveStat ? *SaveStat : *OrigStat);
  T.Close();
}
