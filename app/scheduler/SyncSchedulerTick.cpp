// The scheduler's tick: the choice of the next due row, its start (inside
// the tick or in a run thread), and the next run after the start.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "SyncSendEmail.h"
#include "Basics.h"
#include "ConfigLocation.h"
#include "CommandLineState.h"
#include "ConsoleApplication.h"
#include "DateUtils.h"
#include "JvThreadTimer.h"
#include "ProfileForSyncApp.h"
#include "QVApplication.h"
#include "QVCheckpoints.h"
#include "QVExceptionReport.h"
#include "QVGlobal.h"
#include "SyncAppBase.h"
#include "RunCommand.h"
#include "StopSignals.h"
#include "SyncProfileSettingsDefaults.h"
#include "SyncProfileEvents.h"
#include "SyncProfileSchedule.h"
#include "SyncProfileSharedClass.h"
#include "SyncScheduler.h"
#include "SyncThread.h"

namespace {

UnicodeString TickTimeText(TDateTime UTC) {
  if (IsNextRunMarker(UTC)) return IntToStr(int64_t(UTC));
  return DateTimeToStr(UniversalToLocal(UTC));
}

// The UTC instant of a local reading that lies after AfterUTC: of the two
// readings of the repeated autumn hour the first that is later, in a
// skipped spring hour the end of the gap.
TDateTime InstantAfter(TDateTime Local, TDateTime AfterUTC) {
  int64_t C[2];
  const int N = LocalReadingInstants(Local, C);
  if (N == 0) return LocalToUniversal(ValidLocalTime(Local));
  TDateTime Best = 0;
  for (int i = 0; i < N; ++i) {
    const TDateTime U = UnixToDateTime(0) + double(C[i]) / 86400000.0;
    if (Best == 0 || (Best <= AfterUTC && U > Best)) Best = U;
  }
  return Best;
}

// A schedule of a fixed real-time interval below a day: counted in UTC from
// the due time.
bool IsRealTimeInterval(const tSyncProfileBase& P) {
  return !P.Monthly && P.Days == 0 && (P.Hours > 0 || P.Mins > 0 || P.Secs > 0) &&
         !P.AdditionalTimesUsed() && !P.IntervalIsIdleTimeBetweenRuns;
}

double IntervalOf(const tSyncProfileBase& P) {
  return P.Days + ((P.Secs / 60.0 + P.Mins) / 60.0 + P.Hours) / 24.0;
}

} // namespace

void TdmScheduler::ApplyMinimumRule(TScheduledProfile& R) {
  const TDateTime N = NowUTCs();
  if (R.schMinimumInterval > 0 && R.schMinimumNextRun < N + R.schMinimumInterval) {
    R.schMinimumNextRun = N + R.schMinimumInterval;
    SendMinimumNextRunToMonitor(R);
  }
  if (R.schMinimumNextRun > R.schNextRun) R.schNextRun = R.schMinimumNextRun;
}

void TdmScheduler::Timer1Timer() {
  if (GlobalInSchedulerTimer) return;
  // A run that ended outside the tick asked for it: the request is served
  // here, else no tick would ever run again.
  if (App && App->NeedToShutdownNow > 0) {
    HandleShutdownRequest();
    return;
  }
  GlobalInSchedulerTimer = true;
  struct TClear {
    ~TClear() { GlobalInSchedulerTimer = false; }
  } Clear;
  try {
    if (App) App->HealthCheck();
    if (TSyncSendEmailLogic* Mail = GlobalSendEmailLogic())
      Mail->CheckIfNeedToSendDigest(Now(), false, false, true);
    RunSchedulerPasses();
    // Asked on the console: taken after the passes, so nothing starts once
    // the tick has seen it.
    if (TakeStopForTodayRequest()) {
      StopForToday = NowUTCs();
      ConsoleMessage(u"No more scheduled runs today: the scheduler starts none before " +
                     DateTimeToStr(std::floor(UniversalToLocal(StopForToday)) + 1) + u".");
    }
    if (StopForToday > 0) DoStopForToday(StopForToday);
    SendProfilesIfNeeded();
    if ((NowUTCs() - LastCentralCommandCheckUTC) * 86400.0 >= 1) {
      LastCentralCommandCheckUTC = NowUTCs();
      ProcessCentralManagementCommandFiles();
    }
  } catch (const Exception& E) {
    const UnicodeString Tag = u"Timer1O / " + CurrentCheckpointText();
    WriteExceptionLogEntry(E, Tag, nullptr);
    DoNotifySchedulerStateUTF8(UTF8Encode(E.Message() + u": " + E.ClassName() + u"."), 10);
    // Nobody may be watching the scheduler: a mail, at most one in 30 minutes.
    static TDateTime ServiceMailLastSentAt = 0;
    if (TSyncSendEmailLogic* Mail = GlobalSendEmailLogic();
        Mail && Now() - ServiceMailLastSentAt > 30.0 / 1440) {
      Mail->SendServiceStatusEmail(E.ClassName() + u": " + E.Message() + u" (" + Tag + u")");
      ServiceMailLastSentAt = Now();
    }
    Timer1->SetInterval(1000);
    Timer1->SetEnabled(FThisSchedulerRunning && !InShutDown);
    FThisSchedulerRunning = Timer1->Enabled();
  }
}

void TdmScheduler::ChooseNextProfile(int32_t Pass, TDateTime TickStart, bool& EndTick) {
  EndTick = false;
  if (NextRunOK) return;
  NextRunAt = 2147483647.0;
  NextRunNo = 0;
  TDateTime BestOrig = 2147483647.0;
  TimerTrace(4, u" ***** Scheduler is determining next profile to run *****");
  for (size_t i = 0; i < SchedProfiles.size(); ++i) {
    const TScheduledProfile& R = SchedProfiles[i];
    if (R.schNextRun <= 0) continue;
    if (R.schNextRun < NextRunAt ||
        (R.schNextRun == NextRunAt && R.schOrigNextRun > 0 && R.schOrigNextRun < BestOrig)) {
      NextRunAt = R.schNextRun;
      BestOrig = R.schOrigNextRun;
      NextRunNo = int32_t(i + 1);
    }
  }
  TimerTrace(4, u" ***** Scheduler determined: NextRunNo: " + IntToStr(NextRunNo) +
                    u", NextRunAt: " + TickTimeText(NextRunAt) + u" *****");
  if (NextRunNo < 1) {
    std::string Status =
        UsingIniFile ? "Timer läuft. Verwendete INI-Datei: " + UTF8Encode(ConfigurationFileName)
                     : std::string("Timer läuft. Verwende Registrierung");
    if (UsingIniFile && ConfigReadOnly) Status += ": WARNUNG - NUR-LESE-ZUGRIFF";
    DoNotifySchedulerStateUTF8(Status);
    Timer1->SetEnabled(FThisSchedulerRunning);
    if (NoProfilesFoundSince == 0) {
      NoProfilesFoundSince = TickStart;
    } else if ((TickStart - NoProfilesFoundSince) * 86400.0 > 10) {
      CommandQueue |= cqUpdateProfileListWithINI;
      NoProfilesFoundSince = 0;
    }
    EndTick = true;
    return;
  }
  NoProfilesFoundSince = 0;
  NextRunOK = true;
  NeedToSendUpdate = true;
  if (Pass % 10 == 0) {
    std::string Status = "Timer läuft.";
    if (IsNextRunMarker(NextRunAt))
      Status += " " + UTF8Encode(TickTimeText(NextRunAt)) + ".";
    else
      Status += "\nNächster Profilstart: " + UTF8Encode(TickTimeText(NextRunAt));
    DoNotifySchedulerStateUTF8(Status);
    NeedToSendUpdate = false;
  }
}

void TdmScheduler::RunSchedulerPasses() {
  Timer1->SetEnabled(false);
  const TDateTime TickStart = NowUTCs();
  const uint64_t StartTicks = GetTickCount64();
  int32_t Pass = -1;
  for (;;) {
    if (++PassCounter > 2147483647) PassCounter = 0;
    ++Pass;
    HandleProfilesToRunOrStop();
    HandleCompletedRuns();
    if (!RunningProcesses.empty()) CheckRunningProcesses();
    // The command queue.
    while (int32_t Q = CommandQueue.load()) {
      if (Q & cqEndTimerProcess) {
        CommandQueue = 0;
        const bool CanClose = !AnyProfileRunningInThreads();
        TimerTrace(0, UnicodeString(u" ***** CanClose = not ThreadsActive = ") +
                          (CanClose ? u"Y" : u"N"));
        StopScheduler(u"Stopped By User", false);
        // With runs under way the process ends after them, not never.
        if (CanClose)
          ConsoleApplication().TerminateAndWake();
        else
          EndWhenRunsEnd = true;
        return;
      }
      if (Q & (cqUpdateProfileListWithINI | cqUpdateProfileListAndStartTimer)) {
        CommandQueue &= ~(cqUpdateProfileListWithINI | cqUpdateProfileListAndStartTimer);
        if (!InShutDown) UpdateProfileList(TickStart);
        NextRunOK = false;
        continue;
      }
      if (Q & (cqStopAll | cqStopTimerAndClosePipe | cqStopTimer)) {
        CommandQueue &= ~(cqStopAll | cqStopTimerAndClosePipe | cqStopTimer);
        StopScheduler(u"msgStop", false);
        return;
      }
      CommandQueue = 0; // bits nobody acts on
    }
    ProcessMonitorNotices();
    if (InShutDown) {
      ConsoleApplication().TerminateAndWake();
      return;
    }
    bool EndTick = false;
    ChooseNextProfile(Pass, TickStart, EndTick);
    if (EndTick) return;
    if (!NextRunOK || SchedProfiles.size() < size_t(NextRunNo)) break;
    const TDateTime N = NowUTCs();
    if (TickStart < NextRunAt && N < NextRunAt) break;
    if (!HoldsSchedulerMutex()) {
      Checkpoint("StoppingDueToOtherServiceLive");
      StopScheduler(u"StoppingDueToOtherServiceLive", false);
      break;
    }
    StartChosenRow();
    const bool More = FThisSchedulerRunning && Pass <= 10 &&
                      GetTickCount64() - StartTicks <= 1000 &&
                      (!App || App->NeedToShutdownNow <= 0) && !InShutDown && StopForToday <= 0;
    if (!More) break;
  }
  if (App && App->NeedToShutdownNow > 0) HandleShutdownRequest();
  const TDateTime N = NowUTCs();
  Timer1->SetInterval(N >= NextRunAt ? 100 : 1000);
  Timer1->SetEnabled(FThisSchedulerRunning && !InShutDown);
  FThisSchedulerRunning = Timer1->Enabled();
  if (InShutDown) ConsoleApplication().TerminateAndWake();
}

void TdmScheduler::StartChosenRow() {
  const size_t Row = size_t(NextRunNo - 1);
  const UnicodeString Name = UTF8Decode(SchedProfiles[Row].schProfileNameUTF8.Get());
  const TDateTime DueTime = NextRunAt;
  std::unique_ptr<tProfile> P = CreateOneProfileW(Name);
  bool Postponed = false, Result = false, NextTimeDone = false;
  if (HoldForMonitor(Row, P)) {
    NextRunOK = false;
    return;
  }
  Postponed = InternetCheckPostpones(P.get());
  if (!(P && !TimeWindowAllowsNow(*P))) {
    try {
      // A run that shuts the computer down afterwards runs here, never in
      // a runner.
      if (P && !Postponed && (!UseSeparateProcess || P->ShutDownWhenRunViaScheduler)) {
        TimerTrace(4, u" Running " + Name);
        Result = RunOneProfile(*P);
        TimerTrace(4, u" Completed " + Name);
      } else if (!Postponed && (!UseSeparateProcess || MaxProcesses <= 0 ||
                                int32_t(RunningProcesses.size()) < MaxProcesses)) {
        if (P) {
          CalculateTheNextTimeAndSaveProfile(*P, int32_t(Row), false, DueTime);
          NextTimeDone = true;
        }
        TimerTrace(4, u" Starting " + Name + u" via AddProcessW");
        Result = AddProcessW(Name, P.get(), int32_t(Row), false, false, true,
                             SchedProfiles[Row].schUserEnvVars != 0, true, 0, UnicodeString());
        TScheduledProfile& RR = SchedProfiles[Row];
        {
          // Run threads change the row's flags as they report.
          std::lock_guard<std::mutex> L(RowCS);
          if (!Result && !P) {
            RR.schNextRun = NowUTCs() + 30 * OneSec;
            ApplyMinimumRule(RR);
            RR.schFlags |= schTriggeredRunPending;
          } else if (Result) {
            RR.schFlags &= uint8_t(~schTriggeredRunPending);
          }
        }
        NeedToSendScheduledProfiles();
      } else {
        TimerTrace(4, u" Postponing " + Name + u", Running Processes=" +
                          IntToStr(int64_t(RunningProcesses.size())));
        Postponed = true;
        NeedToSendScheduledProfiles();
      }
    } catch (const Exception& E) {
      WriteExceptionLogEntry(E, u"Timer1I / " + CurrentCheckpointText(), nullptr);
      DoNotifySchedulerStateUTF8(UTF8Encode(E.Message() + u" / " + E.ClassName() + u"."), 10);
      Result = false;
    }
  }
  CheckpointAnsi("Timer1Timer: after RunOneProfile " + UTF8Encode(Name));
  if (!P && Postponed && !NextTimeDone) P = CreateOneProfileW(Name);
  if (P && !NextTimeDone) CalculateTheNextTimeAndSaveProfile(*P, int32_t(Row), Postponed, DueTime);
  if (!P && !NextTimeDone && size_t(NextRunNo) <= SchedProfiles.size()) {
    // Not loadable and not handed on: keep it from being chosen at once.
    TScheduledProfile& RR = SchedProfiles[Row];
    if (RR.schNextRun <= DueTime) RR.schNextRun = NowUTCs() + 30 * OneSec;
  }
  NextRunOK = false;
}

bool TdmScheduler::RunOneProfile(tProfile& P) {
  if (P.Disabled) {
    TimerTrace(0, u"\n" + DateTimeToStr(Now()) + u" Not Running Disabled Job: " + P.Name);
    return false;
  }
  // Before the paths are expanded: they may name the user's folders. The
  // main thread alone changes the table's shape.
  if (const int32_t R0 = FindSchedProfileW(P.Name);
      R0 >= 0 && SchedProfiles[size_t(R0)].schUserEnvVars)
    TakeUserEnvironment(P.Name).ApplyTo(P);
  P.RealLeftPath = P.ReplaceEnvironmentVariables(P.StoredLeftPath, 0, false);
  P.RealRightPath = P.ReplaceEnvironmentVariables(P.StoredRightPath, 0, false);
  SchedLocker.EnterUse();
  CurrentlyRunningProfile = &P;
  P.StartedAt = Now();
  ++StartedProfilesCount;
  const int32_t Row = FindSchedProfileW(P.Name);
  if (Row >= 0) {
    std::lock_guard<std::mutex> L(RowCS);
    TScheduledProfile& R = SchedProfiles[size_t(Row)];
    R.schFlags |= schRunning;
    R.schHasBeenNotifiedOfChanges = 0;
    R.schUserEnvVars = 0;
  }
  const int32_t RunID = NextRunID();
  struct TWriteBack {
    TdmScheduler& S;
    tProfile& P;
    int32_t Row;
    ~TWriteBack() {
      if (Row >= 0) {
        std::lock_guard<std::mutex> L(S.RowCS);
        TScheduledProfile& R = S.SchedProfiles[size_t(Row)];
        R.schFlags &= uint8_t(~schRunning);
        R.schLastRunResultUTF8.Set(UTF8Encode(P.LastRunReport));
        if (P.LastRun > 0) R.schLastRun = LocalToUniversal(P.LastRun);
        const TDateTime N = S.NowUTCs();
        R.schMinimumNextRun =
            P.UseMinimumPause
                ? N + ((P.PauseSeconds / 60.0 + P.PauseMinutes) / 60.0 + P.PauseHours) / 24.0
                : N + 5 * OneSec;
      }
      S.CurrentlyRunningProfile = nullptr;
      S.SchedLocker.LeaveUse();
    }
  } WriteBack{*this, P, Row};
  return RunProfileObject(P, RunID);
}

bool TdmScheduler::RunProfileObject(tProfile& P, int32_t RunID) {
  const uint64_t StartTick = GetTickCount64();
  const bool R = P.Run(itNormal, true, true, false, false, RunID);
  P.PrintSummary(int64_t(GetTickCount64() - StartTick), P.ErrorCount());
  return R;
}

bool TdmScheduler::TimeWindowAllowsNow(tSyncProfileBase& P) {
  TDateTime Allowed = 0;
  return TimeWindowAllows(P.TimeWindow, NowLocal(), Allowed);
}

void TdmScheduler::CalculateTheNextTimeAndSaveProfile(tSyncProfileBase& P, int32_t Row,
                                                      bool Postponed, TDateTime DueTimeUTC) {
  if (!P.CheckNetwork && !P.MonitorChanges && !P.ScheduledNormally) return;
  if (Row < 0 || size_t(Row) >= SchedProfiles.size()) return;
  const TDateTime PostponeUntil = InternetPostponeUntil(P, Postponed);
  bool LoadFailed = false;
  if (!ConfigReadOnly) LoadFailed = !P.SaveSpecificFields(false, true, true, true, false);
  TScheduledProfile& R = SchedProfiles[size_t(Row)];
  const TDateTime N = NowUTCs();
  bool OK = true;
  if (!P.ScheduledNormally) {
    if (P.MonitorChanges || P.CheckNetwork) {
      R.schNextRun = std::max(N + 2 * OneSec, PostponeUntil);
      TDateTime Allowed = 0;
      if (!TimeWindowAllows(P.TimeWindow, UniversalToLocal(R.schNextRun), Allowed))
        R.schNextRun = InstantAfter(Allowed, N);
    } else if (P.RunUponShutDown) {
      R.schNextRun = MarkerAtShutDown;
    } else if (P.RunUponStartUp) {
      R.schNextRun = MarkerAtStartUp;
    } else {
      OK = false;
    }
    if (OK) {
      R.schOrigNextRun = R.schNextRun;
      P.NextDateTime =
          IsNextRunMarker(R.schNextRun) ? R.schNextRun : UniversalToLocal(R.schNextRun);
    }
  } else if (!P.RepeatAfter && !Postponed && !P.ScheduleARetry) {
    OK = false; // a single scheduled start is used up
  } else {
    const TDateTime Base = N;
    P.SpecifyNextRun = false;
    const TScheduleContext C = ScheduleContext();
    bool Missed = false;
    if (InactiveUntil > Base) {
      P.ScheduleARetry = false;
      TDateTime T = UniversalToLocal(InactiveUntil);
      FindNextProfileTimeAt(P, C, T, true, Missed, true, false, 0);
      R.schNextRun = InstantAfter(T, Base);
    } else if (Postponed) {
      R.schNextRun =
          CheckIfRunning(P.Name) ? Base + (20 + std::rand() % 20) * OneSec : Base + 9 * OneSec;
    } else if (P.ScheduleARetry) {
      R.schNextRun = Base + P.RetryAfterSeconds * OneSec;
    } else if (IsRealTimeInterval(P)) {
      // Real time, in UTC: the local clock going back or forward changes
      // nothing. A run that fell behind goes on the grid after now.
      const double Step = std::max(IntervalOf(P), OneSec);
      const TDateTime From = IsNextRunMarker(DueTimeUTC) ? Base : DueTimeUTC;
      TDateTime T = From + Step;
      if (T <= Base) T += std::ceil((Base - T) / Step + 1e-9) * Step;
      TDateTime Allowed = 0;
      if (!TimeWindowAllows(P.TimeWindow, UniversalToLocal(T), Allowed))
        T = InstantAfter(Allowed, From);
      R.schNextRun = T;
    } else {
      TDateTime T = IsNextRunMarker(DueTimeUTC) ? 0 : UniversalToLocal(DueTimeUTC);
      FindNextProfileTimeAt(P, C, T, true, Missed, false, true, 0);
      R.schNextRun = T > 0 ? InstantAfter(T, DueTimeUTC) : 0;
    }
    ApplyMinimumRule(R);
    if (PostponeUntil > R.schNextRun) R.schNextRun = PostponeUntil;
    if (!IsNextRunMarker(DueTimeUTC) && R.schNextRun <= DueTimeUTC) {
      // Never unscheduled for it: the next run always lies after the one
      // just due, one interval (at least a minute) on.
      TimerTrace(0, u"\n" + DateTimeToStr(Now()) + u" schNextRun=" + TickTimeText(R.schNextRun) +
                        u" <= n=" + TickTimeText(DueTimeUTC) + u", advancing");
      R.schNextRun = std::max(DueTimeUTC + std::max(IntervalOf(P), 60 * OneSec), N + OneSec);
    }
    if (R.schNextRun <= 0) {
      OK = false;
    } else {
      R.schOrigNextRun = R.schNextRun;
      P.NextDateTime = UniversalToLocal(R.schNextRun);
      NeedToSendScheduledProfiles();
    }
    TimerTrace(4, u" Found Next Time For " + P.Name + u": " + TickTimeText(R.schNextRun));
  }
  if (!OK) {
    TimerTrace(0, u"\n" + DateTimeToStr(Now()) + u" Not OK, unscheduling this profile!");
    P.ScheduledNormally = false;
    R.schNextRun = R.schOrigNextRun = 0;
    P.LastModified = Now();
  }
  if (!ConfigReadOnly && !LoadFailed) P.SaveSpecificFields(false, true, true, false, true);
}

bool TdmScheduler::InternetCheckPostpones(tSyncProfileBase* P) {
  if (!ProgramSettings.DetectInternet || (P && P->IgnoreInternetConnectivityCheck)) return false;
  if (App && App->SchedulerCanStartJobNow()) return false;
  TimerTrace(4, u" Internet check failed, postponing " + (P ? P->Name : UnicodeString()));
  return true;
}

TDateTime TdmScheduler::InternetPostponeUntil(tSyncProfileBase& P, bool Postponed) {
  if (!Postponed || P.IgnoreInternetConnectivityCheck || !ProgramSettings.DetectInternet) return 0;
  if (App && App->SchedulerCanStartJobNow()) return 0;
  // The next check is due one interval after the last one.
  const TDateTime Last = App ? App->LastInternetCheckUTC() : 0;
  const TDateTime From = Last > 0 ? Last : NowUTCs();
  return From + std::max<int32_t>(int32_t(ProgramSettings.DetectInternetInterval), 5) / 1440.0;
}

void TdmScheduler::DoStopForToday(TDateTime WhenUTC) {
  StopForToday = 0;
  NextRunOK = false;
  const TDateTime Midnight = std::floor(UniversalToLocal(WhenUTC)) + 1;
  InactiveUntil = InstantAfter(Midnight, WhenUTC);
  NextRunAt = 0;
  TimerTrace(0, u" Stopped for today, inactive until " + TickTimeText(InactiveUntil));
  CheckAllProfilesInactiveUntil();
}

void TdmScheduler::CheckAllProfilesInactiveUntil() {
  const TScheduleContext C = ScheduleContext();
  const TDateTime Until = UniversalToLocal(InactiveUntil);
  for (size_t i = 0; i < SchedProfiles.size(); ++i) {
    const TDateTime Planned = SchedProfiles[i].schNextRun;
    // A row without a next run (0) is not scheduled: giving it one would
    // start a profile nobody scheduled.
    if (Planned > 0 && !IsNextRunMarker(Planned) && InactiveUntil > Planned + 10 * OneSec) {
      const UnicodeString Name = UTF8Decode(SchedProfiles[i].schProfileNameUTF8.Get());
      // A profile that cannot be loaded keeps its row.
      if (std::unique_ptr<tProfile> P = CreateOneProfileW(Name)) {
        TDateTime Next = InactiveUntil;
        if (!(App && App->ProcessingAutoRestart)) {
          TDateTime T = UniversalToLocal(Planned);
          // A row days behind starts again from yesterday at its time of day.
          const double Today = std::floor(C.Now);
          if (std::floor(T) < Today - 1) T = Today - 1 + (T - std::floor(T));
          bool Missed = false;
          // Bounded: each round must move the time on.
          for (int Round = 0; Round < 100000 && Until > T; ++Round) {
            const TDateTime Before = T;
            P->SpecifyNextRun = false;
            FindNextProfileTimeAt(*P, C, T, false, Missed, true, true, Until);
            if (Missed || T <= Before) break;
          }
          Next = Missed || T <= 0 ? InactiveUntil : InstantAfter(T, InactiveUntil - OneSec);
        }
        SchedProfiles[i].schNextRun = Next;
      }
      if (Application()) Application()->ProcessMessages();
    }
    const TDateTime N = SchedProfiles[i].schNextRun;
    if (N > 0 && (NextRunAt == 0 || NextRunAt > N)) NextRunAt = N;
  }
  NeedToSendScheduledProfiles();
}

void TdmScheduler::HandleShutdownRequest() {
  if (CommandLineState.RunningAsService) {
    const UnicodeString Comment = ProgramProductName + u" shutdown configured after profile " +
                                  App->TakeShutdownProfileName() +
                                  u". The shutdown can be canceled by typing shutdown -c in a "
                                  u"command prompt.";
    // In five minutes, as a planned power-off; the name is one argument,
    // never shell text.
    TPreparedCommand C;
    C.NoWait = true;
    C.Argv = {"shutdown", "-P", "+5", UTF8Encode(Comment)};
    const TCommandResult R = RunCommandAndWait(C, nullptr, nullptr);
    if (!R.Started)
      ConsoleMessage(u"The computer could not be shut down: shutdown did not start (" +
                     UTF8DecodeLenient(strerror(R.Error)) + u").");
    InShutDown = true;
    ConsoleApplication().TerminateAndWake();
  }
  App->NeedToShutdownNow = 0;
}
