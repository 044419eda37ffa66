#include "SyncProfileRunClass.h"

#include "BasicsPaths.h"
#include "SyncFileCopy.h"

tSyncProfileRun::tSyncProfileRun() : tSyncProfilePrep() {}

tSyncProfileRun::tSyncProfileRun(const UnicodeString& n) : tSyncProfilePrep(n) {}

tSyncProfileRun::~tSyncProfileRun() {
  // The copiers' threads may still refer to the run: they end first.
  FreeCopiers();
  GlobalFileCopier.reset();
}

bool tSyncProfileRun::EnquireSpeedLimitActive() {
  return ObeySpeedLimit || AdvSpeedLimit.Active;
}

void tSyncProfileRun::PerformVariousFileActions(
    TFileListEntry* Rec, TCopyMode TheCopyMode, const UnicodeString& Source,
    const UnicodeString& Dest, const UnicodeString& RightSubPath, int64_t* ResultCode,
    int64_t SrcSize, int64_t DstSize, TFileTime SrcDate, TFileTime DestDate, TPassKinds PassKind,
    bool SuppressRightSideLoggingIfError, tQVFolderTraverse* LeftTrav, tQVFolderTraverse* RightTrav,
    TFileCopyClass* Copier) {
  (void)Rec, (void)TheCopyMode, (void)Source, (void)Dest, (void)RightSubPath, (void)ResultCode,
      (void)SrcSize, (void)DstSize, (void)SrcDate, (void)DestDate, (void)PassKind,
      (void)SuppressRightSideLoggingIfError, (void)LeftTrav, (void)RightTrav, (void)Copier;
  throw EAbstractError("tSyncProfileRun::PerformVariousFileActions: not built yet");
}

bool tSyncProfileRun::IsErrorForVSS(int64_t Code) const {
  return SuppressReadErrors && (Code == 5 || Code == 32 || Code == 33);
}

bool tSyncProfileRun::FileTypeNeedsExclusiveAccess(const UnicodeString& Path) const {
  return UpperCase(ExtractFileExtAny(Path)) == u".PST";
}
