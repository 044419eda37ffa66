// Access tests before the copying pass: every source can be read and every
// destination written (a run that asks for it stops at the first that
// cannot), and copies whose destination already holds the file are
// withdrawn.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "Basics.h"
#include "Beneath.h"
#include "BasicsPaths.h"
#include "QVCheckpoints.h"
#include "QVFolderTraverse.h"
#include "QVUtils.h"
#include "QVUtilsConfig.h"
#include "SyncFileStuff.h"
#include "SyncFileStuffUrls.h"
#include "SyncProfileRunClass.h"
#include "SysUtilsW.h"
#include "WinErrors.h"
#include "WinFile64.h"

namespace {

const UnicodeString TestOptionText = u"Abbruch wegen der Option \"Zugriff vor Ausführung testen\"";

// The file object's descriptor, for the lock that stands in for an
// exclusive open: Linux has no share modes, a program that locks the file
// holds it as the exclusive opener would.
// Last-write time of a status as a FILETIME.
TFileTime StatWriteTime(const struct stat& St) {
  return TFileTime(St.st_mtim.tv_sec) * 10000000 + St.st_mtim.tv_nsec / 100 + 116444736000000000LL;
}

class TLockableFile : public tWinFile64 {
public:
  bool LockExclusively() { return flock(Fd(), LOCK_EX | LOCK_NB) == 0; }
};

} // namespace

void tSyncProfileRun::CheckSourceFile(const UnicodeString& n, bool Right, int64_t& ErrCode,
                                      const UnicodeString& ErrMsg) {
  (void)Right; // no shadow copies here: the file is read where it is
  ErrCode = 0;
  TLockableFile F;
  F.Name = n;
  const bool Exclusive = DatabaseSafe || FileTypeNeedsExclusiveAccess(n);
  bool Ok = F.OpenForReading(Exclusive);
  if (!Ok) {
    ErrCode = F.ErrorCode != 0 ? F.ErrorCode : int64_t(ERROR_ACCESS_DENIED);
  } else if (Exclusive && !F.LockExclusively()) {
    ErrCode = ERROR_SHARING_VIOLATION;
    Ok = false;
  }
  F.Close();
  if (!Ok) throw ERunException(ErrMsg + u"(" + ErrorMessageText(uint64_t(ErrCode)) + u"): " + n);
}

void tSyncProfileRun::CheckDestinationFiles() {
  Checkpoint("CheckDest");
  if (!FileList) return;
  const UnicodeString ReadMsg = u"kann nicht von Datei lesen - " + TestOptionText;
  const UnicodeString RD(1, RightTraverser ? RightTraverser->GetDelim() : char16_t(u'/'));

  // Withdraws the copy when the destination holds the file already, else
  // tests that the destination can be written.
  auto TestDestination = [&](TFileListEntry& E, const UnicodeString& Path, TFileTime SrcTime,
                             int64_t SrcSize) {
    if (UseZIPPackages) return;
    int32_t Created = 0;
    (void)MakeSurePathExists(ExtractFilePathAny(Path), Created, nullptr);
    if (SR && Created > 0) SR->FoldersCreatedR += Created;
    const std::string Native_ = Native(Path);
    struct stat St {};
    const bool Found = BeneathStat(Native_, St) == 0;
    const bool IsFile = Found && S_ISREG(St.st_mode);
    if (CheckExistingFilesRight && IsFile && St.st_size == SrcSize &&
        TimeIsPrettyIdentical(StatWriteTime(St), SrcTime, E.Flags)) {
      const TCopyMode M = E.CopyMode;
      if (CopyModeTowardsRight(M)) {
        --FileCountSelected;
        --LeftFileCountToCopy;
        if (SrcSize > 0) LeftFileBytes -= SrcSize;
      }
      if (CopyModeTowardsLeft(M)) {
        --FileCountSelected;
        --RightFileCountToCopy;
        if (SrcSize > 0) RightFileBytes -= SrcSize;
      }
      E.CopyMode = cmNot;
      return;
    }
    // Anything else in the way (a link) is replaced by the copy itself.
    if (!CheckDestWriteable || (Found && !IsFile)) return;
    auto Fail = [&](int64_t Code) {
      throw ERunException(u"kann nicht auf Datei schreiben - " + TestOptionText + u"(" +
                          ErrorMessageText(uint64_t(Code)) + u"): " + Path);
    };
    if (IsFile) {
      auto Dest = NewWinFile64();
      Dest->Name = Path;
      if (!StoreTimestampInFileNameR) {
        const std::unique_ptr<tWinFile64Stat> Stat = Dest->GetStat64(false);
        if (Stat && Dest->isReadOnlyForMe(*Stat) &&
            HowToHandleProblem(pkReadOnly, UnicodeString(), Path, true, 0, int64_t(St.st_size), 0,
                               0) == 0)
          (void)Dest->SetReadWriteAttr(*Stat);
      }
      if (!Dest->OpenForWriting()) Fail(Dest->ErrorCode != 0 ? Dest->ErrorCode : 5);
      Dest->Close();
      return;
    }
    // A test file only where none is: the user's file is never replaced.
    const int Fd = BeneathOpen(Native_, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (Fd < 0) Fail(WinErrorFromErrno(errno));
    close(Fd);
    (void)BeneathUnlink(Native_);
  };

  for (size_t i = 0; i < FileList->size(); ++i) {
    if (i % 200 == 0 && !IsMainThread && FullAbort) break;
    TFileListEntry* P = (*FileList)[i];
    if (!P || !(P->ActionFlags & afShownInPreview) || P->GetIsShareItem() || P->GetIsFolderLeft() ||
        P->GetIsFolderRight())
      continue;
    TFileListEntry& E = *P;
    const UnicodeString RightFolder = GetRightPathAndSubpathForEntry(P, FlatRightSide, RD);
    const UnicodeString LeftBase = E.GetLeftBasePath();
    const UnicodeString LeftFile =
        CleanPathDelims(LeftBase + u"\\" + E.GetLeftSubPath() + u"\\" + E.GetName(false));
    const bool LeftLocal = !LeftisFTP, RightLocal = !RightIsFTP;
    const TCopyMode M = E.CopyMode;
    int64_t Code = 0;
    if (CopyModeTowardsRight(M)) {
      if (CheckDestWriteable && LeftLocal) CheckSourceFile(LeftFile, false, Code, ReadMsg);
      if ((M == cmLeftToRight || M == cmRenameRightCopyBoth) && RightLocal)
        TestDestination(E, CleanPathDelims(RightFolder + u"\\" + E.GetName(false)), E.LeftTime,
                        E.LeftSize);
    } else if (CopyModeTowardsLeft(M)) {
      if (CheckDestWriteable && RightLocal)
        CheckSourceFile(CleanPathDelims(RightFolder + u"\\" + E.GetRightOriginalName(false)), true,
                        Code, ReadMsg);
      if ((M == cmRightToLeft || M == cmRenameLeftCopyBoth) && LeftLocal)
        TestDestination(E, LeftFile, E.RightTime, E.RightSize);
    }
  }
}
