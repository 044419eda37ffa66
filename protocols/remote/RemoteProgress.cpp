// Progress, status and abort questions between the adapter and the run.
#include "DozeRARTraverser.h"

#include <algorithm>

#include "QVAnsiStringUtils.h"
#include "QVExceptionReport.h"
#include "RemotePaths.h"
#include "RemoteTraverserParts.h"

using namespace remote_parts;

// ---- notifications ----

void tQVFTPFolderTraverse::NotifyFTPStatus(const UnicodeString& AStatusText, bool) {
  SetFTPStatusTextUTF8(WideToUTF8(AStatusText));
  FTPStatusChanged = true;
}

void tQVFTPFolderTraverse::NotifyFTPWork(int64_t AWorkCount, int64_t AResumedFrom, bool) {
  ProgressWorkCount = AWorkCount;
  ResumedFrom = AResumedFrom;
  if (FProgress && !FProgress(ProgressAddtoWorkCount + AWorkCount)) FStopTransfer = true;
}

void tQVFTPFolderTraverse::NotifyFTPWorkBegin(int64_t ResumedAt, bool) {
  ResumedFrom = ResumedAt;
  ProgressWorkCount = 0;
}

bool tQVFTPFolderTraverse::EnquireAborting() {
  if (TravAborted || FStopTransfer) return true;
  return RunHooks.EnquireAborting && RunHooks.EnquireAborting();
}
