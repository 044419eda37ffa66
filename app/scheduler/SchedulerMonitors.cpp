#include "SchedulerMonitors.h"

#include <algorithm>

#include "BasicsPaths.h"
#include "DateUtils.h"
#include "QVAnsiStrings.h"
#include "QVUtilsSettings.h"
#include "SyncFileStuffTexts.h"
#include "SyncProfileEvents.h"
#include "SyncRealTimeStatus.h"
#include "SyncProfilePrepClass.h"
#include "SyncProfileRunClass.h"
#include "SyncProfileSchedule.h"
#include "SyncProfileSettingsDefaults.h"
#include "WideMasks.h"

namespace {

std::atomic<TSchedulerMonitors*> Installed{nullptr};
std::atomic<TSchedulerMonitors::TNoticeSink> NoticeSink{nullptr};

TCheckNetworkThread* ThreadFor(const UnicodeString& Name) {
  TSchedulerMonitors* S = Installed.load();
  return S ? S->GetMonitorThreadFor(Name) : nullptr;
}
bool Valid(TCheckNetworkThread* M, const UnicodeString& Where) {
  TSchedulerMonitors* S = Installed.load();
  return S ? S->MonitorValid(M, Where) : M != nullptr;
}

UnicodeString NowText() {
  return DateTimeToStr(Now());
}

} // namespace

TdmCheckNetwork::TdmCheckNetwork() : Thread(std::make_unique<TCheckNetworkThread>()) {
  if (RealTime::AtLevel(3)) LogRealTimeStatus(u"Creating new network monitor.");
}

TdmCheckNetwork::~TdmCheckNetwork() {
  StopMonitoring();
  if (RealTime::AtLevel(3)) LogRealTimeStatus(u"Destroyed a network monitor.");
}

bool TdmCheckNetwork::SetParameters(const TCheckNetworkThread::TParameters& P) {
  ProfileName = P.ProfileName;
  const bool Ok = Thread->Start(P);
  if (RealTime::AtLevel(2))
    LogRealTimeStatus(u"Set parameters for network monitor for " + ProfileName);
  return Ok;
}

void TdmCheckNetwork::StartMonitoring() {
  if (Thread) Thread->StartMonitoring();
}

void TdmCheckNetwork::StopMonitoring() {
  if (!Thread || Thread->IsTerminated()) return;
  if (TimerLogLevel >= 1) TimerLogLine(u"StopMonitoring for " + ProfileName);
  LogRealTimeStatus(u"StopMonitoring for " + ProfileName);
  Thread->Terminate();
}

void ApplyMonitorNotice(TMonitorRowTimes& Row, int32_t State, TDateTime Now,
                        int32_t DelayAfterNetworkDetected, TDateTime NextGoodTime) {
  if (State == 3) {
    TDateTime T = Now + DelayAfterNetworkDetected / 86400.0;
    if (Row.schMinimumNextRun != 0 && T < Row.schMinimumNextRun) T = Row.schMinimumNextRun;
    // An earlier planned start stays; every marker is later than T.
    if (Row.schNextRun > T) Row.schNextRun = T;
    Row.schOrigNextRun = 0;
    Row.schHasBeenNotifiedOfChanges = true;
  } else if (State == 4) {
    Row.schNextRun = NextGoodTime;
    Row.schOrigNextRun = 0;
  } else if (IsReservedTimestampMarker(Row.schNextRun)) {
    Row.schNextRun = State == 2   ? WaitingForChanges
                     : State == 5 ? WaitingOnceAvailable
                     : State == 6 ? WaitingForMinimumPause
                                  : WaitingForResource;
  }
  Row.NextRunOK = false;
}

TSchedulerMonitors::~TSchedulerMonitors() {
  // The threads end first: none of them sends a notice after that.
  StopAndFreeAllNetworkMonitors();
  if (Installed.load() == this) Uninstall();
}

size_t TSchedulerMonitors::SlotCount() {
  std::lock_guard<std::recursive_mutex> G(MonitorsCrit);
  return NetMonitors.size();
}

TdmCheckNetwork* TSchedulerMonitors::FindOrCreateNetworkMonitor(const UnicodeString& pname,
                                                                tSyncProfilePrep* Profile) {
  std::lock_guard<std::recursive_mutex> G(MonitorsCrit);
  for (const auto& M : NetMonitors)
    if (M && M->Thread && M->ProfileName == pname) return M.get();
  if (!Profile) return nullptr;
  NetMonitors.push_back(std::make_unique<TdmCheckNetwork>());
  TdmCheckNetwork* M = NetMonitors.back().get();
  Profile->RunningUnattended = true;
  Profile->DetermineRealPaths(false);
  Profile->RealLeftPath =
      Profile->ReplaceEnvironmentVariables(Profile->StoredLeftPath, Now(), false);
  Profile->RealRightPath =
      Profile->ReplaceEnvironmentVariables(Profile->StoredRightPath, Now(), false);
  Profile->PrepareFileMasks(Profile->RealTimeIgnoreTempFiles);
  TCheckNetworkThread::TParameters P;
  P.ProfileName = Profile->Name;
  P.Path1 = Profile->RealLeftPath;
  P.Path2 = Profile->RealRightPath;
  // The side a change can come from is the side a run copies from.
  P.MonitorChangesLeft = Profile->LeftToRight;
  P.MonitorChangesRight = Profile->RightToLeft;
  P.MonitorSubfolders = Profile->Subfolders;
  P.FolderMode = Profile->RealtimeFolderMode;
  P.CanNeedCompleteRun = Profile->RunCompletelyOnce;
  // As a failed run is tried again.
  P.RetrySeconds = std::max(Profile->RetryAfterSeconds, 10);
  // A missing side is made again only where a run of its own would make it.
  P.MayMakeLeftBase = Profile->RightToLeft && !Profile->RunOnlyIfNeitherSideEmpty &&
                      CapabilitiesOfSide(Profile->RealLeftPath, Profile->LeftFTPSettings).Local;
  P.MayMakeRightBase = Profile->LeftToRight && !Profile->RunOnlyIfNeitherSideEmpty &&
                       CapabilitiesOfSide(Profile->RealRightPath, Profile->RightFTPSettings).Local;
  // The mask lists are the monitor's from here on.
  const auto Own = [](TStringList*& L) {
    return std::shared_ptr<TStringList>(std::exchange(L, nullptr),
                                        [](TStringList* M) { FreeStringListWithObjects(M); });
  };
  if (Profile->Selection) {
    P.IncludeMasks = Own(Profile->Selection->UseFileMaskList);
    P.ExcludeMasks = Own(Profile->Selection->UseExcludeFileMaskList);
  }
  P.CaseSensitive = Profile->CaseSensitiveMode;
  P.Connection1 = Profile->Connection1;
  P.Connection2 = Profile->Connection2;
  P.DelayAfterNetworkDetected = Profile->RealtimeDelaySeconds;
  P.MonitorChanges = Profile->MonitorChanges;
  P.RunOnlyOnce = Profile->MonitoringRunOnlyOnce;
  // A profile that does not check the network looks for its sides every 20 s.
  P.IntervalSeconds = Profile->CheckNetwork && Profile->MonitoringIntervalSeconds > 0
                          ? Profile->MonitoringIntervalSeconds
                          : 20;
  // Read anew for each monitor: a changed setting holds for the next one.
  P.KeepAliveSeconds =
      AnsiStrToIntDef(UTF8Encode(ReadSettingString(u"RealtimeKeepAliveSeconds", u"Main")), -1);
  // Below a folder that real-time profiles watch with their subfolders,
  // the side watches that folder, so that they share one watch.
  P.SeparateMonitors = ProgramSettings.SyncForceSeparateMonitors;
  if (P.MonitorSubfolders && !P.SeparateMonitors) {
    const TDateTime At = Now();
    const auto Top = [&](const UnicodeString& Stored) {
      const UnicodeString Expanded = Profile->ReplaceEnvironmentVariables(Stored, At, false);
      const UnicodeString T = FindTopParentToMonitor(Expanded);
      return T == Expanded ? UnicodeString() : T;
    };
    P.MonitorPath1 = Top(Profile->StoredLeftPath);
    P.MonitorPath2 = Top(Profile->StoredRightPath);
  }
  const TTimeWindow W = Profile->TimeWindow;
  if (W.UseTimeWindow || W.Weekdays != 0)
    P.WindowAllows = [W](TDateTime At, TDateTime& Next) { return TimeWindowAllows(W, At, Next); };
  M->ProfileName = pname;
  if (!M->SetParameters(P) && TimerLogLevel >= 1)
    TimerLogLine(NowText() + u" " + pname + u": " + M->Thread->FailureText());
  return M;
}

namespace {
// Path is Folder or lies below it, names compared as bytes.
bool AtOrBelow(const UnicodeString& Path, const UnicodeString& Folder) {
  UnicodeString F = Folder;
  while (F.size() > 1 && F.back() == u'/')
    F.pop_back();
  if (F.empty() || Path.compare(0, F.size(), F) != 0) return false;
  return Path.size() == F.size() || F == u"/" || Path[F.size()] == u'/';
}
} // namespace

void TSchedulerMonitors::SetRealtimeFolders(std::vector<UnicodeString> Folders) {
  // A folder at or below another is watched with it.
  std::vector<UnicodeString> Kept;
  for (size_t i = 0; i < Folders.size(); ++i) {
    bool Covered = false;
    for (size_t j = 0; j < Folders.size() && !Covered; ++j)
      Covered = j != i && AtOrBelow(Folders[i], Folders[j]) && (Folders[i] != Folders[j] || j < i);
    if (!Covered) Kept.push_back(Folders[i]);
  }
  std::lock_guard<std::recursive_mutex> G(MonitorsCrit);
  FRealtimeFolders = std::move(Kept);
}

UnicodeString TSchedulerMonitors::FindTopParentToMonitor(const UnicodeString& Path) {
  if (ProgramSettings.SyncForceSeparateMonitors || Path.empty()) return Path;
  std::lock_guard<std::recursive_mutex> G(MonitorsCrit);
  for (const UnicodeString& F : FRealtimeFolders)
    if (AtOrBelow(Path, F)) return F;
  return Path;
}

TCheckNetworkThread* TSchedulerMonitors::GetMonitorThreadFor(const UnicodeString& TheProfileName) {
  std::lock_guard<std::recursive_mutex> G(MonitorsCrit);
  for (const auto& M : NetMonitors)
    if (M && M->Thread && M->ProfileName == TheProfileName) return M->Thread.get();
  return nullptr;
}

bool TSchedulerMonitors::MonitorValid(TCheckNetworkThread* Monitor, const UnicodeString& Where) {
  if (MonitorThreadAlwaysValid) return true;
  bool R = false;
  if (FThisSchedulerRunning && Monitor) {
    std::lock_guard<std::recursive_mutex> G(MonitorsCrit);
    for (const auto& M : NetMonitors)
      if (M && M->Thread.get() == Monitor) {
        R = !Monitor->Destroyed && !Monitor->IsTerminated() && !Monitor->Finished;
        break;
      }
  }
  if (!R && TimerLogLevel >= 5) TimerLogLine(NowText() + u" Invalid Monitor: " + Where);
  return R;
}

void TSchedulerMonitors::RemoveNetworkMonitor(TCheckNetworkThread* Monitor) {
  std::unique_ptr<TdmCheckNetwork> Gone;
  {
    std::lock_guard<std::recursive_mutex> G(MonitorsCrit);
    for (auto& M : NetMonitors)
      if (M && M->Thread.get() == Monitor) {
        Gone = std::move(M);
        break;
      }
  }
  // Freed outside the list's lock: its thread's end waits for nothing of it.
}

void TSchedulerMonitors::StopAndFreeAllNetworkMonitors(bool RunsMayRead) {
  std::vector<std::unique_ptr<TdmCheckNetwork>> All, Kept;
  {
    std::lock_guard<std::recursive_mutex> G(MonitorsCrit);
    All.swap(NetMonitors);
    if (!RunsMayRead) Kept.swap(FStoppedInUse);
  }
  for (auto& M : All)
    if (M) M->StopMonitoring();
  if (!RunsMayRead) return;
  std::lock_guard<std::recursive_mutex> G(MonitorsCrit);
  for (auto& M : All)
    FStoppedInUse.push_back(std::move(M));
}

bool TSchedulerMonitors::DumpStatus() {
  // The scheduler's tick never waits for a busy monitor list.
  std::unique_lock<std::recursive_mutex> G(MonitorsCrit, std::try_to_lock);
  if (!G.owns_lock()) return false;
  std::vector<UnicodeString> L{RealTime::Separator(),
                               u"Realtime Monitoring Status at " + DateTimeToStr(Now())};
  int64_t WithThread = 0;
  for (const auto& M : NetMonitors)
    if (M && M->Thread) ++WithThread;
  L.push_back(u"Number of monitor threads: " + IntToStr(WithThread) + u" (array size: " +
              IntToStr(int64_t(NetMonitors.size())) + u")");
  L.push_back(u"");
  for (size_t i = 0; i < NetMonitors.size(); ++i)
    if (NetMonitors[i] && NetMonitors[i]->Thread)
      for (UnicodeString& Line : NetMonitors[i]->Thread->StatusLines(int32_t(i + 1)))
        L.push_back(std::move(Line));
  L.push_back(u"");
  L.push_back(u"");
  return RealTime::WriteLines(L, true);
}

void TSchedulerMonitors::DumpStatusWhenDue() {
  const int32_t Minutes = RealTime::DumpMinutes();
  if (Minutes <= 0 || !RealTime::Active()) return;
  const auto Clock = std::chrono::steady_clock::now();
  // The first one after the interval from the start.
  if (!FDumped) {
    FDumped = true;
    FLastDump = Clock;
  }
  if (Clock - FLastDump < std::chrono::minutes(Minutes)) return;
  // A dump that could not be written is tried again at the next tick.
  if (DumpStatus()) FLastDump = Clock;
}

void TSchedulerMonitors::SendMinimumNextRunToMonitor(const UnicodeString& pname, TDateTime Min) {
  TCheckNetworkThread* T = GetMonitorThreadFor(pname);
  if (!T) return;
  T->MinimumNextRun = Min;
  if (TimerLogLevel >= 3)
    TimerLogLine(u"Set minimum next run for " + T->ProfileName + u" to " + DateTimeToStr(Min));
}

void TSchedulerMonitors::ProcessNetworkAvailability(
    TCheckNetworkThread* TheThread, int32_t newState,
    const std::function<void(const TRowVisit&)>& ForEachRow, TDateTime RowNow,
    const std::function<TDateTime(TDateTime)>& RowTimeOfLocal) {
  if (!TheThread || !MonitorValid(TheThread, u"PNA")) {
    if (TimerLogLevel >= 1)
      TimerLogLine(NowText() +
                   u": ProcessNetworkAvailability called with invalid TheThread parameter");
    return;
  }
  if (TimerLogLevel >= 7)
    TimerLogLine(NowText() + u": msg received, availability for " + TheThread->ProfileName);
  int32_t Number = 0;
  ForEachRow([&](const UnicodeString& Name, TMonitorRowTimes& Row) {
    ++Number;
    if (!MonitorValid(TheThread, u"NNAXX2")) return false;
    if (Name != TheThread->ProfileName) return true;
    if (TimerLogLevel >= 7)
      TimerLogLine(NowText() + u": found as sched profile #" + IntToStr(Number) + u"\n" +
                   NowText() + u" " + Name + u": Notif Rcv, state=" + IntToStr(newState));
    // The monitor keeps local times; the rows may keep another clock.
    const TDateTime Good = TheThread->nextgoodtime;
    ApplyMonitorNotice(Row, newState, RowNow > 0 ? RowNow : Now(),
                       TheThread->DelayAfterNetworkDetected,
                       RowTimeOfLocal && Good > 0 ? RowTimeOfLocal(Good) : Good);
    if (newState == 3 && TimerLogLevel >= 5)
      TimerLogLine(u"\n" + NowText() + u" " + Name + u": next run due to real-time = " +
                   DateTimeToStr(Row.schNextRun));
    return false;
  });
}

void TSchedulerMonitors::Install() {
  Installed = this;
  tSyncProfileRun::MonitorThreadForHook = ThreadFor;
  tSyncProfilePrep::MonitorValidHook = Valid;
}

void TSchedulerMonitors::SetNoticeSink(TNoticeSink Sink) {
  NoticeSink = Sink;
}

void TSchedulerMonitors::ReceiveNotices() {
  Installed = this;
  FReceiving = true;
  TCheckNetworkThread::MonitorErrorHook = [](const UnicodeString& Text) {
    if (TSchedulerMonitors* S = Installed.load()) S->QueueMonitorError(Text);
  };
  TCheckNetworkThread::NotifyNetworkAvailabilityHook = [](TCheckNetworkThread* T, int32_t State) {
    if (const TNoticeSink Sink = NoticeSink.load())
      Sink(T, State);
    else if (TSchedulerMonitors* S = Installed.load())
      S->QueueNotice(T, State);
  };
}

void TSchedulerMonitors::QueueNotice(TCheckNetworkThread* Thread, int32_t State) {
  std::lock_guard<std::mutex> G(FNoticesCS);
  FNetNotifyQueue.emplace_back(Thread, State);
}

void TSchedulerMonitors::QueueMonitorError(const UnicodeString& Text) {
  std::lock_guard<std::mutex> G(FNoticesCS);
  FMonitorErrors.push_back(Text);
}

std::vector<UnicodeString> TSchedulerMonitors::TakeMonitorErrors() {
  std::lock_guard<std::mutex> G(FNoticesCS);
  return std::exchange(FMonitorErrors, {});
}

std::vector<std::pair<TCheckNetworkThread*, int32_t>> TSchedulerMonitors::TakeNotices() {
  std::lock_guard<std::mutex> G(FNoticesCS);
  return std::exchange(FNetNotifyQueue, {});
}

void TSchedulerMonitors::Uninstall() {
  if (Installed.load()) {
    TCheckNetworkThread::NotifyNetworkAvailabilityHook = nullptr;
    TCheckNetworkThread::MonitorErrorHook = nullptr;
  }
  Installed = nullptr;
  tSyncProfileRun::MonitorThreadForHook = nullptr;
  tSyncProfilePrep::MonitorValidHook = nullptr;
}
