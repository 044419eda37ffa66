// Where a run's real-time monitor comes from.
#include "QVGlobal.h"
#include "SyncCheckNetworkThread.h"
#include "SyncProfileRunClass.h"

std::atomic<tSyncProfileRun::TMonitorThreadForFunc> tSyncProfileRun::MonitorThreadForHook{nullptr};

void tSyncProfileRun::TakeMonitorThread() {
  if (FreeMonitorThread) return;
  const TMonitorThreadForFunc For = MonitorThreadForHook.load();
  TheMonitorThread = For ? For(Name) : nullptr;
  if (TheMonitorThread || RealTimeFile.empty()) return;
  // A runner process: the scheduler handed the changes over in a file.
  auto M = std::make_unique<TCheckNetworkThread>();
  M->ProfileName = Name;
  if (!M->CreateDataFromRealTimeFile(RealTimeFile)) {
    LogLine(u"Could not read the real-time info file " + RealTimeFile +
            u", performing a full sync instead.");
    M->NeedCompleteRunFlagForProfile = true;
  }
  TheMonitorThread = M.release();
  FreeMonitorThread = true;
}
