// Where a run's real-time monitor comes from, and what the run tells it of
// its own copies.
#include "BasicsPaths.h"
#include "QVGlobal.h"
#include "SyncCheckNetworkThread.h"
#include "SyncProfileRunClass.h"
#include "SyncProfileRunFileActions.h"
#include "SyncShellHooks.h"

std::atomic<tSyncProfileRun::TMonitorThreadForFunc> tSyncProfileRun::MonitorThreadForHook{nullptr};

void tSyncProfileRun::TakeMonitorThread() {
  if (FreeMonitorThread) return;
  const TMonitorThreadForFunc For = MonitorThreadForHook.load();
  TheMonitorThread = For ? For(Name) : nullptr;
  if (TheMonitorThread) return;
  // A runner process: the scheduler handed the changes over in a file, or
  // none when its monitor asks for a complete run.
  const bool CompleteRun = RealTimeFile.empty() && MonitorChanges && ReallyRunningScheduled &&
                           ShellParameters().RunnerProcess;
  if (RealTimeFile.empty() && !CompleteRun) return;
  auto M = std::make_unique<TCheckNetworkThread>();
  M->ProfileName = Name;
  if (CompleteRun) {
    M->NeedCompleteRunFlagForProfile = true;
  } else if (!M->CreateDataFromRealTimeFile(RealTimeFile)) {
    LogLine(u"Could not read the real-time info file " + RealTimeFile +
            u", performing a full sync instead.");
    M->NeedCompleteRunFlagForProfile = true;
  }
  TheMonitorThread = M.release();
  FreeMonitorThread = true;
}

void tSyncProfileRun::AnnounceCopyToMonitor(const TFileCopyClass* C, const UnicodeString& Dest,
                                            bool isRight) {
  if (!C || !TheMonitorThread || (isRight ? RightIsFTP : LeftisFTP)) return;
  auto I = std::make_shared<TMonitorIgnore>(*this, u"C5", u"C6", 5);
  I->Add(1, Dest, isRight);
  std::lock_guard<std::mutex> L(CopyIgnoresLock);
  CopyIgnores.emplace_back(C, std::move(I));
}

void tSyncProfileRun::WritingWorkingFile(const TFileCopyClass* C, const UnicodeString& Path,
                                         bool IsRight) {
  if (!C || !TheMonitorThread || (IsRight ? RightIsFTP : LeftisFTP)) return;
  std::lock_guard<std::mutex> L(CopyIgnoresLock);
  // The working name lives as long as the copy's own entry.
  for (auto& [Copier, Ignore] : CopyIgnores)
    if (Copier == C) {
      Ignore->Add(1, Path, IsRight);
      return;
    }
}

void tSyncProfileRun::CopyDoneForMonitor(const TFileCopyClass* C) {
  // The entries' destructors set their expiry.
  std::lock_guard<std::mutex> L(CopyIgnoresLock);
  std::erase_if(CopyIgnores, [C](const auto& E) { return E.first == C; });
}
