// Completion of a copy: checksum, times and attributes, the closing retry,
// and the final rename of the interim file; clean-up after a copy.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "BasicsPaths.h"
#include "Beneath.h"
#include "DateUtils.h"
#include "QVCheckpoints.h"
#include "QVExceptionReport.h"
#include "QVGlobal.h"
#include "SyncFileCopy.h"
#include "SyncFileCopyLog.h"
#include "SyncFileStuffUrls.h"
#include "SyncFileCopyProps.h"
#include "SyncFileStuffTexts.h"
#include "SyncMangling.h"
#include "SyncShellHooks.h"
#include "SysUtilsW.h"
#include "QVAnsiStringUtils.h"
#include "WinErrors.h"

namespace {

// fsync of a file or folder by name; false with errno set. Below a side's
// base the folders are opened from the base down, none followed.
bool SyncToDisk(const std::string& Path, bool Folder) {
  const int Fd = BeneathOpen(Path, (Folder ? O_DIRECTORY : 0) | O_RDONLY | O_CLOEXEC);
  if (Fd < 0) return false;
  const bool Ok = ::fsync(Fd) == 0;
  const int Saved = errno;
  ::close(Fd);
  errno = Saved;
  return Ok;
}

// fsync of a folder; file systems that cannot sync a folder count as done.
bool FolderToDisk(const std::string& Folder) {
  return SyncToDisk(Folder, true) || errno == EINVAL || errno == ENOTSUP;
}

std::string FolderOf(const std::string& Path) {
  const size_t Slash = Path.rfind('/');
  if (Slash == std::string::npos) return ".";
  return Slash == 0 ? "/" : Path.substr(0, Slash);
}

} // namespace

TAttemptEnd TFileCopyClass::CompleteCopy(int64_t& Result) {
  Checkpoint("DCopC1");
  // Adjusting a time copies no bytes: nothing is missing.
  const bool Complete = FPosition == Total || AdjustingTimestampOnly;
  bool Ok = Complete;
  if (Complete) FinishWholeFileDigest();
  if (!Complete)
    Log(u"Copying not OK, position = " + IntToStr(FPosition) + u" but total = " + IntToStr(Total));

  if (Ok) CopyStreamsOfFile();
  // The working copy was its owner's alone until now.
  if (Ok && UpdatingWorkingCopy) GiveInterimTheOldSecurity(Dest);
  if (Ok) Ok = FinishDestProperties();

  // A finished file that could not be finished: the last step is written
  // again through the write-error handling, within WaitMinutes.
  if (!Ok && Complete && Read >= 1) {
    const bool TooLong =
        FirstCloseErrorAt != 0 && (Now() - FirstCloseErrorAt) * 1440.0 > Cfg->WaitMinutes;
    if (!TooLong) {
      Written = 0;
      if (FirstCloseErrorAt == 0) FirstCloseErrorAt = Now();
      FPosition -= Read;
      Log(u"Errors closing the file: " + IntToStr(Dst->ErrorCode) + u"/" +
          IntToStr(ResultCode.load()));
      if (Dst->ErrorCode == 0) Dst->ErrorCode = ResultCode.load();
      if (Dst->ErrorCode == int64_t(ResultNotSetYet)) Dst->ErrorCode = 0;
      return HandleWriteError(Result, Read);
    }
  }

  if (Ok && Cfg->VerifyAfterCopy && !AdjustingTimestampOnly) {
    SourcePathToUse = Src->Name;
    int64_t Compared = 0;
    const uint8_t V = VerifyCopiedFile(Compared);
    if (V == 3) return TAttemptEnd::NewAttempt;
    if (V == 1 || V == 4) Ok = false;
  }

  UpdateTotalBytes(Total, Total, 0, false, true);
  if (Ok) Ok = InterimTakesTheName(Result);
  if (Ok) {
    Result = 0;
  } else {
    if (Result == 0 || Result == ResultNotSetYet) {
      const int64_t Left = ResultCode.load();
      Result = Dst && Dst->ErrorCode ? Dst->ErrorCode
                                     : (Left != 0 && Left != ResultNotSetYet ? Left : 0);
    }
    if (Result == 0) Result = ResultNotCompleted;
    if (ErrorWas == ewUndefined) ErrorWas = ewDestination;
    CleanUpAfterAbort();
  }
  return TAttemptEnd::Leave;
}

bool TFileCopyClass::FinishDestProperties() {
  bool Ok = false;
  try {
    Ok = SetDstTimesAttrsSecurity(0);
  } catch (const std::exception& E) {
    if (ThreadRunLogOpen())
      WriteExceptionLogEntry(E, u"SetDstTimesAttrsSecurity:", &ThreadRunLog());
  }
  if (!Ok) Log(u"SetDstTimesAttrsSecurity failed.");
  return Ok;
}

bool TFileCopyClass::InterimTakesTheName(int64_t& Result) {
  int64_t Code = 0;
  const bool Ok = HandleTempDestFileName(Code);
  if (!Ok && Code) Result = Code;
  // A folder that stood in the way goes only now that the file is there.
  if (Ok) FinishDestSetAside(true);
  return Ok;
}

namespace {

// Something other than a folder has the name (links included).
bool NonFolderExists(const std::string& Path) {
  struct stat St {};
  return BeneathStat(Path, St) == 0 && !S_ISDIR(St.st_mode);
}

} // namespace

bool TFileCopyClass::KeepOrRecycleReplaced(UnicodeString& KeptAs, UnicodeString& Failure) {
  const bool Versioning = Cfg->MultipleVersions && !AdjustingTimestampOnly &&
                          !MultipleVersionsHandled &&
                          (WeAreCopyingL2R || !Cfg->VersioningOnlyRight);
  // Nothing to keep of a replaced file: no need to look for one.
  if (!Versioning && !Cfg->RecycleOverwrittenFiles) return true;
  if (!NonFolderExists(Native(Dest))) return true;
  if (Versioning) {
    if (!Sink->KeepOldVersion(Dest, DestBasePath, WeAreCopyingL2R, PFileRec, DestDate, KeptAs)) {
      Failure = u"Fehler beim Anlegen der älteren Version: ";
      return false;
    }
    MultipleVersionsHandled = true;
  } else if (Cfg->RecycleOverwrittenFiles && !Sink->RecycleReplaced(Dest)) {
    Failure = u"Fehler beim Verschieben in den Papierkorb: ";
    return false;
  }
  return true;
}

bool TFileCopyClass::DestinationAsListed(const std::string& Final) const {
  if (!ListedDestKnown || PlacedUnderFinalName || UpdatingWorkingCopy || AppendAside) return true;
  struct stat St {};
  // Under a name the listing found free, whatever stands there now is
  // another program's.
  if (!ListedDestExists) return BeneathStat(Final, St) != 0 && errno == ENOENT;
  if (BeneathStat(Final, St) != 0) return errno == ENOENT;
  // A link or special file is told by its being there alone.
  if (!S_ISREG(St.st_mode) || ListedDestSize < 0 || ListedDestDate == 0) return true;
  // The listing's time to its second: a time it shows rounded or moved by
  // the profile's tolerances is no change.
  const int64_t Now = FileTimeFromUnix(St.st_mtim.tv_sec, St.st_mtim.tv_nsec);
  const int64_t Apart = Now > ListedDestDate ? Now - ListedDestDate : ListedDestDate - Now;
  return int64_t(St.st_size) == ListedDestSize && Apart < 20000000;
}

bool TFileCopyClass::HandleTempDestFileName(int64_t& AErrorCode) {
  const bool FlushedBehind = std::exchange(FlushesOnItsOwn, false);
  if (TempDestFile.empty()) return true;
  if (Dst && Dst->isOpen()) Dst->Close();
  const std::string Final = Native(Dest);
  auto Fail = [&](const UnicodeString& What) {
    AErrorCode = WinErrorFromErrno(errno);
    LogRefusedLinkFolder();
    Log(What + PathForDisplay(TempDestFile) + u" -> " + PathForDisplay(Dest) + u" (" +
        ErrorMessageText(uint64_t(AErrorCode)) + u")");
    return false;
  };
  // Another program's file stored under the name since the listing is never
  // replaced: the file fails, and the next run decides again.
  if (!DestinationAsListed(Final)) {
    AErrorCode = ResultTransferError;
    OurLastErrorMsg = u"another file stands under the name than the one the run listed (written "
                      u"there since): it is not replaced";
    Log(PathForDisplay(Dest) + u": " + OurLastErrorMsg);
    return false;
  }
  // The file the copy replaces is kept as a version or recycled first; a
  // failure leaves it as it was. Should the copy then not take its place,
  // a version goes back.
  UnicodeString KeptAs;
  UnicodeString Failure;
  if (!KeepOrRecycleReplaced(KeptAs, Failure)) return Fail(Failure);
  auto FailBack = [&](const UnicodeString& What) {
    const int Saved = errno;
    if (!KeptAs.empty() && BeneathRename(Native(KeptAs), Final, RENAME_NOREPLACE) != 0)
      Log(u"Could not put back " + PathForDisplay(KeptAs) + u" -> " + PathForDisplay(Dest));
    errno = Saved;
    return Fail(What);
  };
  // Where the source goes away after the copy (moves), the copy is its only
  // one: it is on disk, name and all, before the source is deleted.
  const bool Moving = Cfg->MoveFilesMode != mmCopy;
  // Such a copy, and one whose data already went to the disk as they were
  // written, is flushed here with its folder rather than by the barrier.
  const bool OwnFlush = Moving || FlushedBehind;
  bool Renamed = false;
  if (AnonymousInterim.Valid()) {
    // The file without a name gets the final one if nothing has it. Else it
    // gets a named interim one (locked through our descriptor, so no cleaner
    // takes it) that replaces the entry below.
    const int Fd = AnonymousInterim.Get();
    if (OwnFlush && ::fsync(Fd) != 0) return Fail(u"Fehler beim Schreiben auf die Platte: ");
    if (BeneathLinkFd(Fd, Final) == 0) {
      Renamed = true;
      FinalNeverMarked = true;
      AnonymousInterim.Reset();
      if (OwnFlush ? !FolderToDisk(FolderOf(Final))
                   : !Sink->NoteNewFile(InterimDev, FromNative(FolderOf(Final))) &&
                         !SyncToDisk(Final, false)) {
        TempDestFile.clear();
        return Fail(u"Fehler beim Schreiben auf die Platte: ");
      }
    } else {
      UnicodeString Named;
      if (errno != EEXIST || ::flock(Fd, LOCK_EX | LOCK_NB) != 0 ||
          !LinkAnonymousInterim(Fd, Dest, Named))
        return FailBack(u"Fehler beim Umbenennen: ");
      TempDestFile = Named;
      AnonymousNamed = true;
    }
  }
  const std::string InterimNow = Native(TempDestFile);
  if (!Renamed && !OwnFlush && InterimDevKnown && !AnonymousNamed) {
    // Nothing under the final name: no old file to lose in a crash, so the
    // new one needs no fsync of its own; the run flushes its file system
    // once before it records the copy. Something there: the data reach the
    // disk first (below), so a crash leaves the old file or the whole new
    // one, never a part.
    if (BeneathRename(InterimNow, Final, RENAME_NOREPLACE) == 0) {
      Renamed = true;
      if (!Sink->NoteNewFile(InterimDev, FromNative(FolderOf(Final))) &&
          !SyncToDisk(Final, false)) {
        TempDestFile.clear();
        return Fail(u"Fehler beim Schreiben auf die Platte: ");
      }
    } else if (errno != EEXIST && errno != EINVAL && errno != ENOSYS) {
      return FailBack(u"Fehler beim Umbenennen: ");
    }
  }
  if (!Renamed) {
    if (!SyncToDisk(InterimNow, false) || BeneathRename(InterimNow, Final, 0) != 0)
      return FailBack(u"Fehler beim Umbenennen: ");
    if (OwnFlush && !FolderToDisk(FolderOf(Final))) {
      // The copy is complete under its name; the source stays.
      TempDestFile.clear();
      return Fail(u"Fehler beim Schreiben auf die Platte: ");
    }
  }
  PlacedUnderFinalName = true;
  InterimDevKnown = InterimFresh = false;
  AnonymousInterim.Reset();
  WorkingLock.Reset();
  AnonymousNamed = AppendAside = UpdatingWorkingCopy = false;
  TempDestFile.clear();
  if (Dst) Dst->Name = Dest;
  TheActualFileNameAtDest = Dest;
  return true;
}

void TFileCopyClass::CleanUpAfterAbort(bool KeepResumable) {
  FlushesOnItsOwn = false;
  if (Dst && Dst->isOpen()) Dst->Close();
  // A working copy goes (below) and the old file stays as it was.
  WorkingLock.Reset();
  UpdatingWorkingCopy = false;
  // A failed append gives the old file back as it was.
  if (AppendAside) {
    (void)PutAppendTargetBack();
    return;
  }
  // An interrupted resumable copy stays under its interim name: the next
  // run continues it (so does one that went on from a stopped append).
  if (KeepResumable && Cfg && (Cfg->AutoResume || Cfg->AlwaysAppend) && !AnonymousInterim.Valid() &&
      !TempDestFile.empty() && TempDestFile.find(IncompleteExt) != UnicodeString::npos) {
    Log(u"Stopped transfer at " + FormatByteSize(FPosition) + u": " + PathForDisplay(Dest));
    if (AppendedFrom > 0) Log(u"Amount transferred: " + FormatByteSize(FPosition - AppendedFrom));
    TempDestFile.clear();
    if (Dst) Dst->Name = Dest;
    return;
  }
  if (AnonymousInterim.Valid()) {
    // A file without a name goes with its last descriptor.
    if (AnonymousNamed) BeneathUnlink(Native(TempDestFile));
    AnonymousInterim.Reset();
    AnonymousNamed = false;
    TempDestFile.clear();
    if (Dst) Dst->Name = Dest;
  } else if (!TempDestFile.empty()) {
    BeneathUnlink(Native(TempDestFile));
    TempDestFile.clear();
    if (Dst) Dst->Name = Dest;
  } else if (AppendThisFile && Dst && AppendedFrom > 0) {
    // An appended destination goes back to its old length.
    if (Dst->OpenForWriting()) {
      if (Dst->Seek(std::max(AppendedFrom, AppendOldEnd))) Dst->Truncate();
      Dst->Close();
    }
  }
}

void TFileCopyClass::CopyingRoutineCleanUp(bool Succeeded) {
  Checkpoint("DCopCU");
  if (WriteCombiner) {
    // A good copy has written everything it collected.
    if (WriteCombiner->GotData() && Succeeded) throw Exception(u"WriteCombiner.GotData");
    WriteCombiner.reset();
  }
  if (QuorvantaDebugMode.load(std::memory_order_relaxed) && ThreadRunLogOpen())
    Log(UTF8Decode(TimeWithMsText()) + u": Copying Routine CleanUp");
  // A copy that ended without its completion leaves no interim file.
  if (!TempDestFile.empty()) CleanUpAfterAbort();
  if (!DestSetAside.empty()) FinishDestSetAside(false);
  if (Src) Src->Close();
  if (Dst && Dst->isOpen()) Dst->Close();
  Src.reset();
  Dst.reset();
  SourceStatAtEndKnown = false;
  SaveStat.reset();
  prevfilesbytes = 0;
  for (UnicodeString* Name : {&TempFileToDelete, &TempDownloadFile}) {
    if (!Name->empty()) (void)DeleteFileLong(*Name);
    Name->clear();
  }
  OnlyStraightCopying = false;
  Checkpoint("DCopCU done");
}

void TFileCopyClass::ResetAfterFileCopyMain() {
  AnonymousInterim.Reset();
  WorkingLock.Reset();
  UpdatingWorkingCopy = false;
  Src.reset();
  Dst.reset();
  DestStat.reset();
  OrigStat.reset();
  if (!IncompleteZip) ContinuingZipSequence = false;
  // An integrity test restored into a temporary file only to check it.
  if (Sink && Cfg->TestIntegrityMode > 0 && TheCopyMode == cmRightToLeft && !Dest.empty() &&
      FileExistsLong(Dest))
    (void)DeleteFileLong(Dest);
  ParentTotal = 0;
}
