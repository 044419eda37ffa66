// The scheduler object: table, locks, mutex, the runs table, starting and
// stopping, and the scheduler process's main loop.
#include "SyncSendEmail.h"
#include "SyncScheduler.h"

#include <algorithm>
#include <chrono>

#include "Basics.h"
#include "ConfigLocation.h"
#include "ConsoleApplication.h"
#include "DateUtils.h"
#include "ExitCodes.h"
#include "JvThreadTimer.h"
#include "NamedMutex.h"
#include "ProfileForSyncApp.h"
#include "ProfileListUpdate.h"
#include "QVCheckpoints.h"
#include "QVGlobal.h"
#include "QVUtilsSystem.h"
#include "CommandLineState.h"
#include "SyncAppBase.h"
#include "RunnerProcesses.h"
#include "ServiceQueries.h"
#include "SyncMultiCom.h"
#include "SyncMultiComProcess.h"
#include "SyncPipeServer.h"
#include "SyncProfileEvents.h"
#include "SyncProfileSchedule.h"
#include "StopSignals.h"
#include "SyncProfileSettingsDefaults.h"
#include "SyncSpeedLimiter.h"
#include "SyncThread.h"
#include "UserIO.h"
#include "ZIRBServiceUnit.h"

std::atomic<bool> GlobalInSchedulerTimer{false};
std::atomic<bool> InShutDown{false};

bool IsNextRunMarker(TDateTime T) {
  return T >= 500000 && T <= 500005;
}

// ---- TArrayLocker ----

void TArrayLocker::EnterUse() {
  std::unique_lock<std::mutex> L(FM);
  FCV.wait(L, [&] { return !FStable; });
  ++FUses;
}
void TArrayLocker::LeaveUse() {
  std::lock_guard<std::mutex> L(FM);
  --FUses;
  FCV.notify_all();
}
void TArrayLocker::EnterArrayStable() {
  std::unique_lock<std::mutex> L(FM);
  FCV.wait(L, [&] { return !FStable && FUses == 0; });
  FStable = true;
}
void TArrayLocker::SetElementCount(size_t) {
  std::lock_guard<std::mutex> L(FM);
  FStable = false;
  FCV.notify_all();
}
int32_t TArrayLocker::UseCount() const {
  std::lock_guard<std::mutex> L(FM);
  return FUses;
}

namespace {

struct TUse {
  explicit TUse(TArrayLocker& AL) : L(AL) { L.EnterUse(); }
  ~TUse() { L.LeaveUse(); }
  TArrayLocker& L;
};
struct TStable {
  TStable(TArrayLocker& AL, const size_t& ACount) : L(AL), Count(ACount) { L.EnterArrayStable(); }
  ~TStable() { L.SetElementCount(Count); }
  TArrayLocker& L;
  const size_t& Count;
};

// Set for the life of the guard, cleared on every way out.
struct TReentryGuard {
  explicit TReentryGuard(bool& AB) : B(AB) { B = true; }
  ~TReentryGuard() { B = false; }
  bool& B;
};

UnicodeString Upper(const UnicodeString& S) {
  return UpperCase(S);
}

} // namespace

// ---- the object ----

TdmScheduler::TdmScheduler(tSyncAppBase* AApp) : App(AApp) {
  ClockUTC = [] { return NowUTC(); };
  CreatedTime = NowUTCs();
  Timer1 = std::make_unique<TJvThreadTimer>();
  Timer1->SetKeepAlive(true);
  Timer1->SetOnTimer([this](TObject*) { Timer1Timer(); });
  SchedOffTimer = std::make_unique<TJvThreadTimer>();
  SchedOffTimer->SetKeepAlive(true);
  SchedOffTimer->SetOnTimer([this](TObject*) {
    HandleProfilesToRunOrStop();
    // A stopped scheduler still takes the server's commands (a start, say).
    if (!FPublicKeyPath.empty()) ProcessCentralManagementCommandFiles();
    if (EndWhenRunsEnd && !AnyProfileRunningInThreads()) ConsoleApplication().TerminateAndWake();
  });
  UseSeparateProcess = ProgramSettings.SeparateProcesses > 0;
  MaxProcesses = ProgramSettings.SeparateProcesses;
  SpeedLimiter().Init();
  if (App) App->Scheduler = this;
}

TdmScheduler::~TdmScheduler() {
  StopStatusUploadThread();
  Timer1->SetEnabled(false);
  SchedOffTimer->SetEnabled(false);
  // No monitor sends this scheduler a notice any more.
  StopMonitors();
  // A run that never ended keeps its monitor until the process ends.
  if (FMonitors && AnyProfileRunningInThreads()) {
    static auto* Left = new std::vector<std::shared_ptr<TSchedulerMonitors>>;
    Left->push_back(FMonitors);
  }
  Timer1.reset();
  SchedOffTimer.reset();
  SpeedLimiter().Done();
  if (App && App->Scheduler == this) App->Scheduler = nullptr;
}

TDateTime TdmScheduler::NowLocal() const {
  return UniversalToLocal(NowUTCs());
}

TScheduleContext TdmScheduler::ScheduleContext() const {
  TScheduleContext C = LiveScheduleContext();
  C.Now = NowLocal();
  return C;
}

// One scheduler per configuration: another configuration's runs beside it.
UnicodeString TdmScheduler::MakeSchedulerMutexName() {
  return u"Global\\quorvanta$zirb$schedulermutex" + ConfigurationMutexTag();
}

bool TdmScheduler::ReserveSchedulerMutex() {
  if (FSchedulerMutex) {
    TimerLogLine(u"ReserveSchedulerMutex called - we already own it.");
    return false;
  }
  int32_t Error = 0;
  FSchedulerMutex = TNamedMutex::TryCreate(MakeSchedulerMutexName(), Error);
  return bool(FSchedulerMutex);
}

void TdmScheduler::FreeSchedulerMutex() {
  FSchedulerMutex.reset();
}

bool TdmScheduler::MutexCanBeReserved() {
  if (FSchedulerMutex) return true;
  if (!ReserveSchedulerMutex()) return false;
  FreeSchedulerMutex();
  return true;
}

int32_t TdmScheduler::FindSchedProfileUTF8(const std::string& Name) const {
  for (size_t i = 0; i < SchedProfiles.size(); ++i)
    if (SchedProfiles[i].schProfileNameUTF8.Get() == Name) return int32_t(i);
  return -1;
}

int32_t TdmScheduler::FindSchedProfileW(const UnicodeString& Name) const {
  return FindSchedProfileUTF8(UTF8Encode(Name));
}

void TdmScheduler::UpdateProfileList(TDateTime RefTimeUTC) {
  UpdateProfileListCore(App, UniversalToLocal(RefTimeUTC), this);
  NextRunOK = false;
  // Only the running scheduler speaks for this client.
  if (FThisSchedulerRunning) UploadStatusToCentralManagement();
}

void TdmScheduler::NeedToSendScheduledProfiles() {
  // The control pipes that carry the table come later; the mark is kept.
  if (NeedToSendScheduledProfilesViaPipeUTC == 0) NeedToSendScheduledProfilesViaPipeUTC = NowUTCs();
  if (NeedToSendScheduledProfilesToCentralMonitoringUTC == 0)
    NeedToSendScheduledProfilesToCentralMonitoringUTC = NowUTCs();
}

TDateTime TdmScheduler::GetLastStatusTime(const UnicodeString& Name) {
  // Under a use count: a rebuild swaps the array meanwhile.
  TUse U(SchedLocker);
  const int32_t i = FindSchedProfileW(Name);
  return i < 0 ? 0 : SchedProfiles[size_t(i)].schLastStatusReceived;
}

void TdmScheduler::DoNotifySchedulerStateUTF8(const std::string& StatusUTF8, uint8_t Action) {
  {
    std::lock_guard<std::mutex> L(FStatusCS);
    if (StatusUTF8 == FLastSchedulerStatusUTF8) return;
    FLastSchedulerStatusUTF8 = StatusUTF8;
  }
  if (NeedToSendScheduledProfilesToCentralMonitoringUTC == 0)
    NeedToSendScheduledProfilesToCentralMonitoringUTC = NowUTCs();
  ConsoleMessage(UTF8Decode(StatusUTF8));
  if (Action == tsaSchedulerRunning) {
    PrevRunningAction = Action;
    PrevRunningStatusTxtUTF8 = StatusUTF8;
  }
  if (SchedulerPipeBuffer) SchedulerPipeBuffer->SchedulerRunning = FThisSchedulerRunning;
  ZIRBNotify(TSchedulerActions(Action), std::string(), StatusUTF8);
}

std::unique_ptr<tProfile> TdmScheduler::CreateOneProfileW(const UnicodeString& Name) {
  std::unique_ptr<tProfile> P =
      App ? App->NewProfile(Name) : tSyncProfilePrep::Create<tProfile>(Name);
  if (!P->ReadFromRegistry(false, true)) return nullptr;
  return P;
}

// ---- queues ----

void TdmScheduler::RunJobThreadSafe(const UnicodeString& Name, bool FromBrowser,
                                    bool AcceptServers) {
  std::lock_guard<std::mutex> L(FQueueCS);
  FProfilesToRunOrStop.push_back({Name, false, FromBrowser, AcceptServers});
}

void TdmScheduler::StopJobThreadSafe(const UnicodeString& Name) {
  std::lock_guard<std::mutex> L(FQueueCS);
  FProfilesToRunOrStop.push_back({Name, true, false, false});
}

void TdmScheduler::HandleProfilesToRunOrStop() {
  // Bounded: each round takes one entry; entries queued meanwhile wait for
  // the next call.
  size_t N;
  {
    std::lock_guard<std::mutex> L(FQueueCS);
    N = FProfilesToRunOrStop.size();
  }
  for (; N > 0; --N) {
    TRunOrStop E;
    {
      std::lock_guard<std::mutex> L(FQueueCS);
      if (FProfilesToRunOrStop.empty()) return;
      E = FProfilesToRunOrStop.front();
      FProfilesToRunOrStop.pop_front();
    }
    if (E.Stop) {
      if (!AbortRunThreadByName(E.Name)) {
        tProfile* P = CurrentlyRunningProfile.load();
        if (P && P->Name == E.Name) P->FullAbort = true;
      }
    } else if (!RunJob(E.Name, E.FromBrowser, E.AcceptServers) && E.FromBrowser) {
      // The page answered when the run was queued: it hears of the refusal
      // as an alert, not only the scheduler's log.
      GlobalWarning(u"The profile \"" + E.Name +
                    u"\" was not started: it is running, or it has nothing to do (the "
                    u"scheduler's log says which).");
    }
  }
}

bool TdmScheduler::RunJob(const UnicodeString& Name, bool FromBrowser, bool AcceptServers) {
  int32_t Row;
  {
    size_t Count = SchedProfiles.size();
    TStable S(SchedLocker, Count);
    Row = FindSchedProfileW(Name);
    if (Row < 0) {
      // A profile run without a schedule gets a row of its own.
      TScheduledProfile R;
      R.schFlags = schRunning;
      R.schProfileNameUTF8.Set(UTF8Encode(Name));
      SchedProfiles.push_back(R);
      Row = int32_t(SchedProfiles.size() - 1);
      Count = SchedProfiles.size();
      TimerTrace(4, u" Adding manually running profile " + Name + u", schRunning=true");
    }
  }
  return AddProcessW(Name, nullptr, Row, true, false, true, false, false, 0, UnicodeString(),
                     FromBrowser, AcceptServers);
}

void TdmScheduler::ReportRunCompleted(TRunCompletion C) {
  std::lock_guard<std::mutex> L(FQueueCS);
  FCompleted.push_back(std::move(C));
}

void TdmScheduler::HandleCompletedRuns() {
  std::deque<TRunCompletion> Done;
  {
    std::lock_guard<std::mutex> L(FQueueCS);
    Done.swap(FCompleted);
  }
  for (const TRunCompletion& C : Done) {
    size_t Count = RunningProcesses.size();
    {
      TStable S(RunningLocker, Count);
      const int32_t Row = FindSchedProfileW(C.ProfileName);
      if (Row >= 0) {
        TScheduledProfile& R = SchedProfiles[size_t(Row)];
        std::lock_guard<std::mutex> L(RowCS);
        R.schLastRunResultUTF8.Set(UTF8Encode(C.LastRunReport));
        if (C.LastRun > 0) R.schLastRun = LocalToUniversal(C.LastRun);
        R.schLastStatusReceived = NowUTCs();
      }
      const int32_t i = FindRunningProcessW(C.ProfileName);
      if (i >= 0) RemoveRunningProfile(i, Row, true, false, C.RunID);
      Count = RunningProcesses.size();
    }
    NextRunOK = false;
    if (TimerLogLevel.load() > 4) LogRunningJobs();
  }
}

// ---- the runs table ----

int32_t TdmScheduler::FindRunningProcessW(const UnicodeString& Name) const {
  for (size_t i = 0; i < RunningProcesses.size(); ++i)
    if (RunningProcesses[i].ProfileNameW == Name) return int32_t(i);
  return -1;
}

void TdmScheduler::AddRunningProfileW(const UnicodeString& Name, TDateTime RunningSinceUTC,
                                      TDateTime LastContactUTC, int32_t CurSchedIdx,
                                      int32_t TheRunID, bool RespectBlock) {
  {
    size_t Count = RunningProcesses.size();
    TStable S(RunningLocker, Count);
    const auto It = LastRemovedList.find(Upper(Name));
    if (RespectBlock && It != LastRemovedList.end()) {
      if ((NowUTCs() - It->second.RemovedAt) * 86400.0 < 30 &&
          It->second.RemovedRunID == TheRunID) {
        if (TimerLogLevel.load() >= 1)
          TimerLogLine(DateTimeToStr(Now()) + u" AddRunningProfile: " + Name +
                       u", Ignoring blocked profile which may have just ended.");
        return;
      }
    }
    const int32_t Old = FindRunningProcessW(Name);
    if (Old >= 0) RemoveRunningProfile(Old, -1, false, true, RunningProcesses[size_t(Old)].RunID);
    TRunningProcessEntry E;
    E.ProfileNameW = Name;
    E.StartedAt = RunningSinceUTC;
    E.LastContact = LastContactUTC;
    E.RunID = TheRunID;
    RunningProcesses.push_back(E);
    Count = RunningProcesses.size();
  }
  if (TimerLogLevel.load() >= 5)
    TimerLogLine(DateTimeToStr(Now()) + u" AddRunningProfile: " + Name + u", Last Contact: " +
                 DateTimeToStr(UniversalToLocal(LastContactUTC)));
  if (CurSchedIdx >= 0 && size_t(CurSchedIdx) < SchedProfiles.size()) {
    std::lock_guard<std::mutex> L(RowCS);
    SchedProfiles[size_t(CurSchedIdx)].schFlags |= schRunning;
  }
  if (TimerLogLevel.load() >= 5) LogRunningJobs();
}

void TdmScheduler::RemoveRunningProfile(int32_t RunIdx, int32_t SchedIdx, bool CheckNextRunTime,
                                        bool ClearProgress, int32_t TheRunID) {
  if (RunIdx < 0 || size_t(RunIdx) >= RunningProcesses.size()) return;
  TRunningProcessEntry& E = RunningProcesses[size_t(RunIdx)];
  // A removal for another run of the same profile.
  if (TheRunID != 0 && E.RunID != 0 && TheRunID != E.RunID) return;
  const UnicodeString Name = E.ProfileNameW;
  LastRemovedList[Upper(Name)] = {NowUTCs(), TheRunID};
  NeedToSendScheduledProfiles();
  if (TimerLogLevel.load() >= 5)
    TimerLogLine(DateTimeToStr(Now()) + u" Removing runidx " + IntToStr(RunIdx) + u" = " + Name);
  if (E.Process) CloseProcessHandle(E.Process);
  if (size_t(RunIdx) + 1 != RunningProcesses.size()) E = RunningProcesses.back();
  RunningProcesses.pop_back();
  // The callers hold the table of runs.
  struct TLogAtEnd {
    TdmScheduler& S;
    ~TLogAtEnd() {
      if (TimerLogLevel.load() >= 5) S.LogRunningJobsHeld();
    }
  } LogAtEnd{*this};
  if (SchedIdx < 0 || size_t(SchedIdx) >= SchedProfiles.size()) return;
  TScheduledProfile& R = SchedProfiles[size_t(SchedIdx)];
  if (CheckNextRunTime && R.schMinimumInterval > 0) {
    const TDateTime N = NowUTCs();
    if (N + R.schMinimumInterval > R.schMinimumNextRun)
      R.schMinimumNextRun = N + R.schMinimumInterval;
    if (R.schMinimumNextRun > R.schNextRun) {
      R.schNextRun = R.schOrigNextRun = R.schMinimumNextRun;
      NextRunOK = false;
    }
  }
  {
    // Whether the row runs in this process stays: later runs go there too.
    std::lock_guard<std::mutex> L(RowCS);
    R.schFlags &= uint8_t(~schRunning);
    if (ClearProgress) R.schLastRunResultUTF8.Set(std::string());
  }
  if (TimerLogLevel.load() >= 5)
    TimerLogLine(DateTimeToStr(Now()) + u" RemoveRunningProfile " +
                 UTF8DecodeLenient(R.schProfileNameUTF8.Get()) + u", schedidx=" +
                 IntToStr(SchedIdx) + u", schRunning=" + ((R.schFlags & schRunning) ? u"Y" : u"N"));
}

void TdmScheduler::RemoveRunningProcessW(const UnicodeString& Name, int32_t TheRunID,
                                         bool ClearProgress) {
  size_t Count = RunningProcesses.size();
  TStable S(RunningLocker, Count);
  TUse U(SchedLocker);
  const int32_t Row = FindSchedProfileW(Name);
  for (size_t i = 0; i < RunningProcesses.size(); ++i) {
    const TRunningProcessEntry& E = RunningProcesses[i];
    if (E.ProfileNameW == Name && (E.RunID == TheRunID || TheRunID == 0 || E.RunID == 0)) {
      RemoveRunningProfile(int32_t(i), Row, false, ClearProgress, E.RunID);
      Count = RunningProcesses.size();
      return;
    }
  }
  if (ClearProgress && Row >= 0) {
    std::lock_guard<std::mutex> L(RowCS);
    SchedProfiles[size_t(Row)].schFlags &= uint8_t(~schRunning);
    SchedProfiles[size_t(Row)].schLastRunResultUTF8.Set(std::string());
  }
}

bool TdmScheduler::CheckIfRunning(const UnicodeString& Name) {
  {
    TUse U(RunningLocker);
    const TDateTime Since = NowUTCs() - 1.0 / 86400;
    for (const TRunningProcessEntry& E : RunningProcesses) {
      if (E.ProfileNameW != Name) continue;
      if (E.StartedAt >= Since) {
        if (TimerLogLevel.load() >= 5)
          TimerLogLine(DateTimeToStr(Now()) + u" " + Name +
                       u" was already started less than 1 second ago.");
        return true;
      }
      // A runner can take seconds to start and take the profile's lock;
      // one second alone let the next tick start the profile again. Once
      // the run has reported, the lock tells: a thread runner lives on
      // after the run, and an end that did not arrive must not hold the
      // next runs back for as long.
      if (!E.Reported && RunnerProcessRuns(TProcessHandle(E.Process))) return true;
    }
  }
  if (FindRunThreadByName(Name)) return true;
  return tSyncProfileRun::ProfileJobMutexIsHeld(Name);
}

// ---- starting and stopping ----

void TdmScheduler::StartScheduler(const UnicodeString& Reason, TDateTime DefInactiveUntilUTC) {
  if (InStartScheduler) return;
  const TReentryGuard Guard(InStartScheduler);
  CheckpointAnsi("StartScheduler " + UTF8Encode(Reason));
  SchedOffTimer->SetEnabled(false);
  TimerTrace(0, u" In StartScheduler (" + Reason + u")");
  NextRunOK = false;
  if (TimerRunningSince == 0) TimerRunningSince = NowUTCs();
  if (!ReserveSchedulerMutex()) {
    TimerTrace(0, u" Not starting due to not ReserveSchedulerMutex");
    ConsoleMessage(u"Not starting the scheduler: another scheduler runs " +
                   (UsingIniFile && !ConfigurationFileName.empty()
                        ? u"the configuration " + ConfigurationFileName + u"."
                        : UnicodeString(u"the configuration of the registry.")));
    // Stopped, not half started: queued requests are still served.
    SchedOffTimer->SetEnabled(true);
    return;
  }
  // The control pipes come with their own server; until then the scheduler
  // runs without them.
  InactiveUntil = DefInactiveUntilUTC;
  if (NowUTCs() < InactiveUntil) CheckAllProfilesInactiveUntil();
  std::string Status = UsingIniFile ? "Verwendete INI-Datei: " + UTF8Encode(ConfigurationFileName)
                                    : std::string("Verwende Registrierung");
  if (UsingIniFile && ConfigReadOnly) Status += ": WARNUNG - NUR-LESE-ZUGRIFF";
  DoNotifySchedulerStateUTF8(Status, 3);
  TimerTrace(4, u" Starting Scheduler");
  MakeWaitingProfilesDue(DefInactiveUntilUTC);
  StartMonitors();
  Timer1->SetInterval(1000);
  Timer1->SetEnabled(true);
  FThisSchedulerRunning = true;
  if (App) App->ProcessingAutoRestart = false;
  TimerTrace(4, u" Scheduler Started");
  StartCentralManagement();
  UploadStatusToCentralManagement();
}

void TdmScheduler::MakeWaitingProfilesDue(TDateTime DefInactiveUntilUTC) {
  const TDateTime Soon = std::max(NowUTCs() + 2.0 / 86400, DefInactiveUntilUTC);
  for (TScheduledProfile& R : SchedProfiles)
    if (R.schNextRun == 500000 || R.schNextRun == 500001 || R.schNextRun == 500004 ||
        R.schNextRun == 500005)
      R.schNextRun = Soon;
}

void TdmScheduler::StopScheduler(const UnicodeString& Msg, bool CanSkipNotify) {
  if (InStopScheduler) return;
  const TReentryGuard Guard(InStopScheduler);
  TimerTrace(0, u" Stopping Scheduler");
  NextRunOK = false;
  InactiveUntil = 0;
  Timer1->SetEnabled(false);
  FThisSchedulerRunning = false;
  StopMonitors();
  FreeSchedulerMutex();
  const bool Notify = !CanSkipNotify || (NowUTCs() - CreatedTime) * 86400.0 > 5;
  if (Notify) DoNotifySchedulerStateUTF8("Scheduler Stopped: " + UTF8Encode(Msg), 1);
  UploadStatusToCentralManagement();
  // A digest that waits goes out now: nobody ticks any more.
  if (TSyncSendEmailLogic* Mail = GlobalSendEmailLogic())
    Mail->CheckIfNeedToSendDigest(Now(), true, false, false);
  SchedOffTimer->SetEnabled(!InShutDown);
}

// ---- the scheduler process ----

void (*StartWebGuiHook)() = nullptr;
void (*StopWebGuiHook)() = nullptr;

void RunSchedulerMode(tSyncAppBase& App) {
  Checkpoint("CheckIfNeedToWaitForService");
  WaitWhileServiceStarting();
  Checkpoint("CheckIfNeedToWaitForService DONE");
  if (!CommandLineState.RunningAsService && !App.WillBeStartingAsScheduler &&
      ServiceSchedulesThisConfiguration()) {
    ConsoleMessage(u"The service " + UTF8Decode(ServiceName) +
                   u" is installed: it is the scheduler of this configuration, and this console "
                   u"starts none (/STATUS follows it; /UNINSTALL removes the service).");
    App.NoteExit(ecProgramFailed);
    return;
  }
  TdmScheduler S(&App);
  // Scheduled runs keep the process to itself: nobody types at them.
  S.UpdateProfileList(S.NowUTCs());
  // The scheduler's pipe: other processes follow it and command it. A
  // process that cannot be the scheduler serves the secondary pipe.
  struct TPipesEnd {
    ~TPipesEnd() { FreeSchedulerPipes(); }
  } PipesEnd;
  const bool Secondary = !S.MutexCanBeReserved();
  if (!EnsurePipeServerOrClient(true, Secondary) && !Secondary) {
    const UnicodeString Why = dmSyncPipeServer ? dmSyncPipeServer->Pipe->ListenFailure() : u"";
    ConsoleError(u"Could not create pipe as server: " +
                 UTF8Decode(ConfigurationPipeName(MainSchedulerPipeName)) +
                 (Why.empty() ? UnicodeString() : u" (" + Why + u")"));
  }
  S.StartScheduler(u"Program start", 0);
  if (!S.Running()) {
    App.NoteExit(ecProgramFailed);
    return;
  }
  if (SchedulerPipeBuffer) SchedulerPipeBuffer->SchedulerRunning = S.Running();
  App.AppIsReady = true;
  // The web GUI reaches the scheduler: it ends before the scheduler goes.
  struct TWebGui {
    TWebGui() {
      if (StartWebGuiHook) StartWebGuiHook();
    }
    ~TWebGui() {
      if (StopWebGuiHook) StopWebGuiHook();
    }
  } WebGui;
  S.NeedToSendScheduledProfiles();
  // The running scheduler serves the pipe of the program's processes.
  StartMultiComServer(true, false, "StartScheduler");
  ConsoleMessage(u"Scheduler started with " + IntToStr(int64_t(S.SchedProfiles.size())) +
                 u" profile(s). To stop it, press Q, enter q + Enter, or send SIGTERM or SIGINT;"
                 u" enter t + Enter to start no more runs today.");
  const bool AsService = CommandLineState.RunningAsService;
  TQuorvanta_Service Service;
  if (AsService) Service.ServiceStart(S, &App);
  // A service has no console: SIGTERM stops it.
  WatchConsoleForStop(!AsService);
  ConsoleApplication().Run();
  WatchConsoleForStop(false);
  if (AsService) {
    if (!Service.ServiceStop(
            &S, [] { return AnyProfileRunningInThreads(); }, ServiceStopPasses))
      App.NoteExit(ecProgramFailed);
    ConsoleMessage(u"Scheduler Stopped.");
    return;
  }
  InShutDown = true;
  // The runs end before the monitors they read; no tick starts another.
  S.Timer1->SetEnabled(false);
  if (!AbortRunThreadsAndWait(120000)) {
    ConsoleMessage(u"Some runs did not end after their abort.");
    App.NoteExit(ecProgramFailed);
  }
  S.StopScheduler(u"Program end", false);
  ConsoleMessage(u"Scheduler Stopped.");
}
