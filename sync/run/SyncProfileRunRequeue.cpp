// A run driven by the real-time monitor's single changes hands the rows it
// did not carry out back to the monitor's queue, so that a later run takes
// them up again.
#include "DateUtils.h"
#include "QVCheckpoints.h"
#include "SyncCheckNetworkThread.h"
#include "SyncFileStuff.h"
#include "SyncProfileRunClass.h"
#include "SysUtils.h"

namespace {

constexpr uint32_t NotCarriedOut = 99;

bool CopiesRightToLeft(TCopyMode M) {
  return M == cmRightToLeft || M == cmRightToLeftAfterRename;
}

} // namespace

void tSyncProfileRun::PutUncopiedFilesBackInQueue() {
  if (!TheMonitorThread || !UsingRealTimeIndividualEvents || !FileList) return;
  const TMonitorValidFunc Valid = MonitorValidHook.load();
  if (Valid && !Valid(TheMonitorThread, u"R11")) return;
  Checkpoint("PUFBIQ");
  for (TFileListEntry* E : *FileList) {
    if (!E || E->GetIsFolderLeft() || E->GetIsFolderRight()) continue;
    const TCopyMode M = E->CopyMode;
    if (M == cmNot || M == cmUndetermined || M == cmConflict || M == cmSkipped) continue;
    UnicodeString Path = E->GetLeftRelativeName(false);
    if (!Path.empty() && Path[0] == u'\\') Path.erase(0, 1);
    if (Path.empty()) continue;
    const bool Right = LeftToRight == RightToLeft ? !E->GetExistsLeft() || CopiesRightToLeft(M) ||
                                                        CopiesRightToLeft(E->PlannedCopyMode)
                                                  : RightToLeft;
    // The queue keeps them without starting a run for them.
    TheMonitorThread->AddToQueue(Path, NotCarriedOut, Right, Now(), TCheckNetworkThread::NoTrigger);
  }
}
