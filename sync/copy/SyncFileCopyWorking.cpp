// The working copy of the destination: a block-level update of a local
// destination from the other side writes into a copy of the destination,
// which takes the destination's name only when everything went well.
#include <sys/stat.h>

#include "BasicsPaths.h"
#include "DateUtils.h"
#include "QVAnsiStringUtils.h"
#include "QVCheckpoints.h"
#include "QVFileCopy.h"
#include "QVGlobal.h"
#include "QVUtilsFiles.h"
#include "QVUtilsMask.h"
#include "SyncFileCopy.h"
#include "SyncFileCopyLog.h"
#include "SyncFileStuffUrls.h"
#include "SyncSliceChecksums.h"
#include "SysUtilsW.h"
#include "WinErrors.h"

namespace {

UnicodeString TimeFirst(const UnicodeString& Line) {
  return UTF8Decode(TimeWithMsText()) + Line;
}

} // namespace

int32_t TFileCopyClass::CreateWorkingCopy() {
  Checkpoint("WorkCopy");
  PartialSafetyMode = false;
  if (Cfg->PartialFastMode || WeAreCopyingL2R || DstIsFTP) return 0;
  int32_t Try = 0;
  TempDestFile = WorkingCopyName(Dest, Try);
  while (FileExistsLong(TempDestFile)) {
    if (Cfg->UseRemoteMD5Service) {
      int64_t Size = 0;
      TFileTime Time = 0;
      Size = GetFileSizeTimeName(TempDestFile, &Time);
      if ((Size >= SrcSize || Size >= DstSize) && CompareFileTimes(Time, DestDate, true) >= 0) {
        Log(TimeFirst(u" Using preexisting temp copy of destination file"));
        DstSize = Size;
        return 0;
      }
    }
    if (DeleteFileLong(TempDestFile)) break;
    if (++Try >= WorkingCopyNameTries) {
      int32_t R = int32_t(GetLastError());
      if (R == 0) R = ERROR_ACCESS_DENIED;
      Log(u"Failed to find a usable temp file name such as " + TempDestFile + u": " +
          LastErrorText());
      TempDestFile.clear();
      return R;
    }
    TempDestFile = WorkingCopyName(Dest, Try);
  }
  CurrentActivity = acCreatingTempFile;
  CurrentActivityPercentage.clear();
  Sink->CopierStatus(0, 0, u"Arbeitskopie wird erstellt für " + PathForDisplay(Dest));
  Log(TimeFirst(u" Arbeitskopie wird erstellt für " + PathForDisplay(Dest)));
  Total = DstSize;
  int64_t Copied = 0;
  auto Progress = [this](const UnicodeString&, int64_t Done, int64_t, void*) {
    SetPosition(Done);
    return !Sink->AskAborting(false, false);
  };
  // The destination's digests are made while it is read.
  int64_t Result =
      CopyFileData(Dest, TempDestFile, false, false, true, false, DatabaseSafeForThisFile, false,
                   nullptr, false, nullptr, PUD.MD5SliceSize, PUD.DstMD5.get(), &Copied, Progress);
  if (Result == 0) DstSize = Copied;
  if (Result == 0 && PUD.DstMD5->Length() > 0) {
    PUD.DstMD5Valid = true;
    LogRenameWorkCopy = true;
    Log(TimeFirst(u" Abgeschlossen"));
  } else if (Result != 0) {
    Log(TimeFirst(u" " + ErrorMessageText(uint64_t(Result))));
  }
  if (Sink->RunAborted() || Sink->AskAborting(false, false)) {
    Result = ResultCancelled;
    Sink->MarkRunAborted();
  }
  if (Result != 0) {
    (void)DeleteFileLong(TempDestFile);
    TempDestFile.clear();
  }
  CurrentActivity = acCopying;
  return int32_t(Result);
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
