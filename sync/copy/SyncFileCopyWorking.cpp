// The working copy of the destination: a block-level update of a local
// destination writes into a copy of the destination, which takes the
// destination's name only when everything went well, so that a copy stopped
// at any moment leaves the old file whole under its name.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cerrno>

#include "BasicsPaths.h"
#include "Beneath.h"
#include "DateUtils.h"
#include "QVAnsiStringUtils.h"
#include "QVCheckpoints.h"
#include "QVFileCopy.h"
#include "QVGlobal.h"
#include "QVSystemCopy.h"
#include "QVUtilsFiles.h"
#include "QVUtilsMask.h"
#include "SyncFileCopy.h"
#include "SyncFileCopyLog.h"
#include "SyncFileCopyProps.h"
#include "SyncFileStuffUrls.h"
#include "SyncSliceChecksums.h"
#include "SysUtilsW.h"
#include "WinErrors.h"

namespace {

UnicodeString TimeFirst(const UnicodeString& Line) {
  return UTF8Decode(TimeWithMsText()) + Line;
}

} // namespace

int32_t TFileCopyClass::CreateWorkingCopy(bool EvenInFastMode) {
  Checkpoint("WorkCopy");
  PartialSafetyMode = false;
  // Fast mode updates the destination in place, as the profile chose; a
  // file's own archive and a remote destination are written whole anyway.
  if ((Cfg->PartialFastMode && !EvenInFastMode) || DstIsFTP || CompressIndividuallyThisFile ||
      !PUD.UsePartial || !TempDestFile.empty() || !IsPlainLocalFile(Dst.get()))
    return 0;
  // The old file is read through a descriptor of its own: a link in its
  // place is not followed.
  const TUniqueFd Old(BeneathOpen(Native(Dest), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat OldSt {};
  int OpenError = 0;
  if (!Old.Valid() || ::fstat(Old.Get(), &OldSt) != 0)
    OpenError = errno ? errno : EIO;
  else if (!S_ISREG(OldSt.st_mode))
    OpenError = EINVAL;
  if (OpenError != 0) {
    const int32_t R = int32_t(WinErrorFromErrno(OpenError));
    Log(u"Arbeitskopie kann nicht erstellt werden für " + PathForDisplay(Dest) + u": " +
        ErrorMessageText(uint64_t(R)));
    return R;
  }
  // Made anew under a name nobody else has, created exclusively and held
  // locked; a killed run's working file is never taken for the file.
  int64_t Code = 0;
  struct stat Created {};
  if (!OpenInterimDest(*Dst, Dest, Code, &Created)) {
    Dst->Name = Dest;
    Log(u"Failed to find a usable temp file name such as " + PathForDisplay(Dest) + u": " +
        ErrorMessageText(uint64_t(Code)));
    return int32_t(Code ? Code : ERROR_ACCESS_DENIED);
  }
  TempDestFile = Dst->Name;
  // Without a clone the copy of the old file costs as much as writing the
  // new one whole: from this computer to a disk of its own that whole copy
  // is cheaper than copying and then writing slices into it.
  if (SafeLocalUpdate() && OldSt.st_size > 0 && !OnNetworkFileSystem(Old.Get()) &&
      ::ioctl(int(Dst->Handle), FICLONE, Old.Get()) != 0) {
    CleanUpAfterAbort(false);
    TempDestFile.clear();
    Dst->Name = Dest;
    PUD.UsePartial = PUD.DstMD5Valid = false;
    PUD.DstMD5->SetLength(0);
    PUD.DependsOnName.clear();
    PUD.DependsOnSeqNum = -1;
    PUD.NotPartialReason =
        u"(no clone of the old file on this file system: a whole copy is cheaper)";
    return 0;
  }
  WorkingLock.Reset(::fcntl(int(Dst->Handle), F_DUPFD_CLOEXEC, 3));
  InterimDev = Created.st_dev;
  InterimDevKnown = true;
  InterimFresh = false;
  CurrentActivity = acCreatingTempFile;
  CurrentActivityPercentage.clear();
  Sink->CopierStatus(0, 0, u"Arbeitskopie wird erstellt für " + PathForDisplay(Dest));
  Log(TimeFirst(u" Arbeitskopie wird erstellt für " + PathForDisplay(Dest)));
  // The progress shows the working copy's bytes; the copy's own total
  // (the source's size) comes back after.
  const int64_t SourceTotal = Total;
  Total = OldSt.st_size;
  // Filled buffered: unbuffered writes want aligned buffers.
  const int Fd = int(Dst->Handle), Flags = ::fcntl(Fd, F_GETFL);
  if (Flags >= 0 && (Flags & O_DIRECT)) (void)::fcntl(Fd, F_SETFL, Flags & ~O_DIRECT);
  const int E = CopyFileContent(Old.Get(), Fd, OldSt.st_size, [this](int64_t Done) {
    SetPosition(Done);
    return !Sink->AskAborting(false, false);
  });
  if (Flags >= 0 && (Flags & O_DIRECT)) (void)::fcntl(Fd, F_SETFL, Flags);
  Total = SourceTotal;
  SetPosition(0);
  int32_t Result = 0;
  if (E == 0) {
    DstSize = OldSt.st_size;
    UpdatingWorkingCopy = LogRenameWorkCopy = true;
    Log(TimeFirst(u" Abgeschlossen"));
  } else if (E != ECANCELED) {
    Result = int32_t(WinErrorFromErrno(E));
    Log(u"Arbeitskopie kann nicht erstellt werden für " + PathForDisplay(Dest) + u": " +
        ErrorMessageText(uint64_t(Result)));
  }
  if (Sink->RunAborted() || Sink->AskAborting(false, false)) {
    Result = ResultCancelled;
    Sink->MarkRunAborted();
  }
  if (Result != 0) {
    CleanUpAfterAbort(false);
    UpdatingWorkingCopy = false;
  }
  CurrentActivity = acCopying;
  return Result;
}

void TFileCopyClass::RemoveIncompleteTag(const UnicodeString& TheTempDestFile) {
  if (!WeAreCopyingL2R || !PFileRec) return;
  if (UpperCase(ExtractFileNameAny(TheTempDestFile)) !=
      UpperCase(PFileRec->GetRightOriginalName(false)))
    return;
  PFileRec->SetRightOriginalName(ExtractFileNameAny(Dest));
  PFileRec->ItemFlags &= ~uint64_t(0x200);
  PFileRec->Flags &= ~uint32_t(0x8);
}
