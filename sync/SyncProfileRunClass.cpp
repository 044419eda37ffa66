/*
 * Sets up and tears down a run object and answers the questions put while files are copied:
 * whether speed is limited, what a problem leads to, which errors and files need special handling.
 * The answers come from profile settings and the shared problem arrays; none prompts the user.
 */
#include "SyncProfileRunClass.h"

#include "BasicsPaths.h"
#include "SyncFileCopy.h"

tSyncProfileRun::tSyncProfileRun() : tSyncProfilePrepTwo() {}

tSyncProfileRun::tSyncProfileRun(const UnicodeString& n) : tSyncProfilePrepTwo(n) {}

// Members die in reverse order of declaration, so without the reset ThreadAvailableEvent and Meter
// would go before the copier.
tSyncProfileRun::~tSyncProfileRun() {
  // The copier's thread may still refer to the run: it ends first.
  GlobalFileCopier.reset();
}

bool tSyncProfileRun::EnquireSpeedLimitActive() {
  return ObeySpeedLimit || AdvSpeedLimit.Active;
}

int32_t tSyncProfileRun::HowToHandleProblem(TProblemKinds Kind, const UnicodeString& Source,
                                            const UnicodeString& Dest, bool Flag, int64_t SrcSize,
                                            int64_t DstSize, TFileTime SrcDate,
                                            TFileTime DestDate) {
  (void)Source, (void)Dest, (void)Flag, (void)SrcSize, (void)DstSize, (void)SrcDate, (void)DestDate;
  // Decision counts only once Asked is set; a thread seeing Asked before the decision is stored
  // gets 218.
  if (ProblemAsked[Kind]) return ProblemDecision[Kind] ? 0 : 218;
  return 218;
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
  // Throws before ResultCode is written.
  throw EAbstractError("tSyncProfileRun::PerformVariousFileActions: not built yet");
}

bool tSyncProfileRun::IsErrorForVSS(int64_t Code) const {
  // With SuppressReadErrors off, even 32 gives false.
  return SuppressReadErrors && (Code == 5 || Code == 32 || Code == 33);
}

bool tSyncProfileRun::FileTypeNeedsExclusiveAccess(const UnicodeString& Path) const {
  // Judges by name alone; "mail.pst" matches too.
  return UpperCase(ExtractFileExtAny(Path)) == u".PST";
}
