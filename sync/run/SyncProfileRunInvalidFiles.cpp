// Stored versions on the right side found invalid, removed with the
// increments they depend on (see SyncInvalidFiles.h).
#include "QVFolderTraverse.h"
#include "QVUtils.h"
#include "SyncInvalidFiles.h"
#include "SyncProfileRunClass.h"
#include "SysUtilsW.h"

namespace {

// Failures are not reported: what stays is found again by the next test.
TDeleteStoredName RightSideDeleter(tSyncProfileRun& P, const UnicodeString& Where) {
  return [&P, Where](const UnicodeString& Name) {
    if (P.RightIsFTP) {
      if (!P.RightTraverser) return;
      bool Existed = false;
      P.RightTraverser->DeleteFile(
          CleanPathDelimsEx(P.ThisRightPath + u"/" + Where + u"/" + Name, u'/'), Existed);
    } else {
      DeleteFileLong(CleanPathDelims(P.ThisRightPath + u"\\" + Where + u"\\" + Name));
    }
  };
}

} // namespace

bool tSyncProfileRun::DeleteInvalidFiles(const TFileListEntry&, const UnicodeString& LastFile,
                                         const UnicodeString& Where,
                                         TAlternateFileNames* AllFiles) {
  return DeleteInvalidFileChain(LastFile, AllFiles, RightSideDeleter(*this, Where));
}

bool tSyncProfileRun::DeleteLatestFilesAndDependencies(const TFileListEntry& Rec,
                                                       const UnicodeString& Where, TFileTime UpTo) {
  if (TAlternateFileNames* All = Rec.GetAlternateFileNames())
    DeleteLatestFileChains(*All, UpTo, RightSideDeleter(*this, Where));
  return true;
}
