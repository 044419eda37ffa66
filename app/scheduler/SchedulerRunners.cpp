// Where a run that leaves the tick goes (a thread runner, a new runner
// process, a run thread of this process), and the watch over those runs.
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <vector>
#include <thread>

#include "Basics.h"
#include "CommandLineState.h"
#include "ConfigLocation.h"
#include "ConsoleApplication.h"
#include "DateUtils.h"
#include "ProfileForSyncApp.h"
#include "QVCheckpoints.h"
#include "QVGlobal.h"
#include "QVUtilsDates.h"
#include "QVUtilsFiles.h"
#include "QVUtilsSettings.h"
#include "SyncAppBase.h"
#include "RunnerProcesses.h"
#include "SchedulerMonitors.h"
#include "SyncMultiCom.h"
#include "SyncMultiComProcess.h"
#include "SyncProfileEvents.h"
#include "SyncProfileSharedClass.h"
#include "SyncProfileSettingsDefaults.h"
#include "SyncScheduler.h"
#include "SyncThread.h"
#include "Threads.h"
#include "UserIO.h"
#include "WinErrors.h"

namespace {

void Log(int Level, const UnicodeString& Text) {
  if (TimerLogLevel.load() >= Level) TimerLogLine(Text);
}

UnicodeString Now_() {
  return DateTimeToStr(Now());
}

const char16_t* RunnerYesNo(bool B) {
  return B ? u"Y" : u"N";
}

struct TUseCount {
  explicit TUseCount(TArrayLocker& AL) : L(AL) { L.EnterUse(); }
  ~TUseCount() { L.LeaveUse(); }
  TUseCount(const TUseCount&) = delete;
  TUseCount& operator=(const TUseCount&) = delete;
  TArrayLocker& L;
};

} // namespace

int32_t TdmScheduler::NextRunID() {
  // 0 stands for "any run": a counter that reaches 2^31 skips it.
  int32_t Id = 0;
  while (Id == 0) {
    ++RunIDCounter;
    Id = int32_t(RunIDCounter & 0x7fffffff);
  }
  return Id;
}

bool TdmScheduler::AddProcessW(const UnicodeString& Name, tProfile* NewProfile, int32_t CurSchedIdx,
                               bool ManualStart, bool ForceCommandLine, bool MayUseThreads,
                               bool UserEnvVars, bool MightBeRealtime, int32_t UseRunID,
                               const UnicodeString& RealTimeFile, bool FromBrowser,
                               bool AcceptServers) {
  if (!IsCurrentThreadMain()) throw Exception(u"AddProcessW must be in main thread");
  const TCommandLineState& CL = CommandLineState;
  StartMultiComServer(CL.RunningAsService || FThisSchedulerRunning, false, "AddProcessW");
  const bool HasRow = CurSchedIdx >= 0 && size_t(CurSchedIdx) < SchedProfiles.size();

  bool InThread = HasRow && (SchedProfiles[size_t(CurSchedIdx)].schFlags & schInProcess) != 0;
  TCheckNetworkThread* Monitor = nullptr;
  if (UserEnvVars || CL.ReportProgressToScheduler) {
    InThread = true;
  } else if (MightBeRealtime) {
    if (NewProfile) {
      InThread = (NewProfile->CheckNetwork || NewProfile->MonitorChanges) &&
                 !(NewProfile->RealtimeFolderMode && NewProfile->RealtimeDelaySeconds >= 3);
    } else {
      Monitor = Monitors().GetMonitorThreadFor(Name);
      if (Monitor && (!Monitor->FolderMode || Monitor->DelayAfterNetworkDetected.load() < 3))
        InThread = true;
    }
  }
  // What the monitor knows of a side it made again stays in this process.
  if (!InThread && MightBeRealtime) {
    const TCheckNetworkThread* M = Monitor ? Monitor : Monitors().GetMonitorThreadFor(Name);
    if (M && (M->LeftBaseMadeAnew || M->RightBaseMadeAnew)) InThread = true;
  }
  // A monitored folder's changes travel to a runner in a change-list file;
  // a run in this process finds its monitor itself.
  const bool NeedChangeFile =
      MightBeRealtime && !ManualStart &&
      (!Monitor || !Monitor->NeedCompleteRunFlagForProfile.load()) &&
      ((NewProfile && NewProfile->MonitorChanges && NewProfile->RealtimeFolderMode) ||
       (Monitor && Monitor->MonitorChanges && Monitor->FolderMode));
  if (InThread && HasRow) {
    std::lock_guard<std::mutex> L(RowCS);
    SchedProfiles[size_t(CurSchedIdx)].schFlags |= schInProcess;
  }
  // The web GUI's questions reach only the runs of its own process: with
  // someone at the page this run alone stays here; the row's later runs go
  // where they went. A run that accepts new servers goes to a runner with
  // "/ACCEPTSERVER", as on the command line: here the switch would reach
  // every run of the process.
  if (AcceptServers)
    InThread = false;
  else if (FromBrowser && WebActivity())
    InThread = true;

  TDateTime Start = Now();
  if (!InThread)
    for (int i = 0; i < 5 && Start - LastProfileStartedAt < 0.25 * OneSec; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      Start = Now();
    }
  if (CheckIfRunning(Name)) {
    Log(1, Now_() + u" Not Starting " + Name + u" because it is running.");
    return false;
  }
  LastProfileStartedAt = Start;
  const int32_t RunID = UseRunID > 0 ? UseRunID : NextRunID();
  UnicodeString ChangeFile = RealTimeFile;
  if (!InThread && NeedChangeFile) {
    bool NothingToDo = false, NeedFullRun = false;
    ChangeFile = CreateRealtimeTempFile(Name, NothingToDo, NeedFullRun);
    if (NothingToDo) {
      Log(1, Now_() + u" Not Starting " + Name + u" because there is nothing to do (realtime).");
      return false;
    }
    if (HasRow) SchedProfiles[size_t(CurSchedIdx)].schNextRun = MarkerMonitoring;
    NeedToSendScheduledProfiles();
    // The changes could not be handed over: they stay with the monitor here.
    if (!NeedFullRun && ChangeFile.empty()) InThread = true;
  }
  AddRunningProfileW(Name, NowUTCs(), NowUTCs(), CurSchedIdx, RunID, false);

  const UnicodeString Exe = RunnerExecutable.empty() ? OwnExecutablePath() : RunnerExecutable;
  TRunnerCommand Cmd;
  Cmd.ProfileName = Name;
  Cmd.RunID = RunID;
  Cmd.ManualStart = ManualStart;
  Cmd.AsService = CL.RunningAsService;
  if (UsingIniFile) Cmd.IniPath = ConfigurationFileName;
  Cmd.ChangeFile = ChangeFile;
  // The program's switch, not the command line's: that is set only for
  // the runs named with /RUN=, never for runs a scheduler starts (but the
  // one run the page asks to accept new servers).
  Cmd.AcceptNewServerKeys = AcceptNewServersSwitch.load() || AcceptServers;
  UnicodeString CmdText;
  if (!InThread) {
    struct stat St {};
    const bool Exists =
        !Exe.empty() && stat(UTF8Encode(Exe).c_str(), &St) == 0 && S_ISREG(St.st_mode);
    Log(1, u"Looking for QuorvantaCL: " + Exe + u" - exists: " + RunnerYesNo(Exists));
    CmdText = RunnerArgumentsText(RunnerArguments(Cmd));
    if (!Exists) InThread = true;
  }
  auto KeepHandle = [&](TProcessHandle H) {
    RunningLocker.EnterUse();
    const int32_t i = FindRunningProcessW(Name);
    if (i >= 0 && RunningProcesses[size_t(i)].RunID == RunID)
      RunningProcesses[size_t(i)].Process = H;
    else
      CloseProcessHandle(H);
    RunningLocker.LeaveUse();
  };
  bool StillRunning = false;
  for (;;) {
    if (InThread) {
      ConsoleMessage(u"[" + Name + u"]: Starting profile in separate thread in scheduler process");
      // The run waits for its folders' changes here as well.
      if (NeedChangeFile) {
        if (HasRow) {
          std::lock_guard<std::mutex> L(RowCS);
          SchedProfiles[size_t(CurSchedIdx)].schNextRun = MarkerMonitoring;
        }
        NeedToSendScheduledProfiles();
      }
      if (!ChangeFile.empty() && ChangeFile != RealTimeFile) {
        // No runner took the changes: they go back to the monitor here.
        if (TCheckNetworkThread* M = Monitors().GetMonitorThreadFor(Name))
          M->CreateDataFromRealTimeFile(ChangeFile);
        DeleteFileLong(ChangeFile);
        ChangeFile.clear();
      }
      // The user's folders go with this run only: a copy, and the row's
      // request is taken.
      TRunLoadedHook ForUser;
      if (UserEnvVars) {
        ForUser = [Env = TakeUserEnvironment(Name)](tProfile& P) { Env.ApplyTo(P); };
        if (HasRow) SchedProfiles[size_t(CurSchedIdx)].schUserEnvVars = 0;
      }
      const bool OK = RunProfileInThread(
          Name, ManualStart, RunID,
          [this](const UnicodeString& N, int32_t Id, TDateTime LastRun, const UnicodeString& R) {
            ReportRunCompleted({N, Id, LastRun, R});
          },
          std::move(ForUser), FromBrowser);
      if (!OK) RemoveRunningProcessW(Name, RunID, false);
      return OK;
    }
    const int32_t MaxThreads = ProgramSettings.MaxThreadsPerProcess;
    if (MayUseThreads && MaxThreads > 1) {
      if (!ForceCommandLine && dmMultiCom) {
        bool AlreadyRunning = false;
        if (dmMultiCom->StartAdditionalThreadW(Name, MaxThreads, ManualStart, AlreadyRunning, RunID,
                                               ChangeFile)) {
          Log(5, Now_() + u" " + Name + u": additional thread started via dmMultiCom.");
          ConsoleMessage(u"[" + Name + u"]: Started in a thread of a runner process");
          return true;
        }
        if (AlreadyRunning) {
          Log(5, Now_() + u" " + Name + u": still running.");
          StillRunning = true;
          break;
        }
      }
      Cmd.ThreadRunner = true;
      const std::vector<UnicodeString> Args = RunnerArguments(Cmd);
      ConsoleMessage(u"Spawning new profile runner process for profile " + Name);
      // The runner's details only when the timer log asks for them: a
      // repeated profile starts a runner every few seconds.
      if (TimerLogLevel.load() >= 1)
        ConsoleMessage(u"Command line: " + Exe + u" " + RunnerArgumentsText(Args));
      const TProcessHandle H = StartRunnerProcess(Exe, Args);
      if (TimerLogLevel.load() >= 1) ConsoleMessage(u"Handle: " + IntToStr(H));
      if (!H) {
        ConsoleWarning(u"Spawning new profile runner process failed, launching in separate "
                       u"thread in our own process");
        InThread = true;
        continue;
      }
      KeepHandle(H);
      Log(5, Now_() + u" " + Name + u": additional thread started via command line.");
      return true;
    }
    const TProcessHandle H = StartRunnerProcess(Exe, RunnerArguments(Cmd));
    if (H) {
      KeepHandle(H);
      Log(1, u"Starting " + Exe + u" " + CmdText + u" took " + TimeToStr(Now() - Start) +
                 u" Process=" + IntToStr(H) + u" LastError=" + IntToStr(int64_t(GetLastError())));
      return true;
    }
    InThread = true;
  }
  // A thread runner runs this profile already.
  (void)StillRunning;
  RemoveRunningProcessW(Name, RunID, true);
  Log(1, u"Starting " + Exe + u" " + CmdText + u" failed, Error=still running");
  if (dmMultiCom) {
    UnicodeString Report =
        UTF8DecodeLenient(ReadSettingAnsi2("rep_" + EscapeIniValue(Name), u"Reports"));
    if (Report.empty()) Report = u"Profilausführung abgeschlossen.";
    dmMultiCom->SendCommandW(mcProgress, Name, Report, false, RunID, true, 0, false, mcAllClients);
  }
  if (HasRow) {
    TUseCount U(SchedLocker);
    std::lock_guard<std::mutex> L(RowCS);
    TScheduledProfile& R = SchedProfiles[size_t(CurSchedIdx)];
    R.schLastRunResultUTF8.Set(std::string());
    R.schFlags &= uint8_t(~schRunning);
  }
  return false;
}

void TdmScheduler::CheckRunningProcesses() {
  const TDateTime Now0 = NowUTCs();
  if (Now0 - LastCheckRunningProcesses < 10 * OneSec) return;
  LastCheckRunningProcesses = Now0;
  const double Minute = 60 * OneSec;
  bool Removed = false;
  size_t Count = RunningProcesses.size();
  RunningLocker.EnterArrayStable();
  // Released before the profile list is re-read.
  struct TRelease {
    TRelease(TArrayLocker& AL, size_t& ACount) : L(AL), Count(ACount) {}
    ~TRelease() { L.SetElementCount(Count); }
    TRelease(const TRelease&) = delete;
    TRelease& operator=(const TRelease&) = delete;
    TArrayLocker& L;
    size_t& Count;
  };
  auto Release = std::make_unique<TRelease>(RunningLocker, Count);
  // Records go out once the table is free again: the scheduler's own
  // progress handler takes a use count of it.
  std::vector<std::function<void()>> Sends;
  const bool Connected = dmMultiCom && (dmMultiCom->IsClient || dmMultiCom->IsServer ||
                                        dmMultiCom->IsForwardingClient);

  // The end of a run that went silent: the row keeps why, and the
  // connected programs learn that it ended.
  auto Drop = [&](size_t i, UnicodeString Message) {
    const UnicodeString Name = RunningProcesses[i].ProfileNameW;
    const int32_t RunID = RunningProcesses[i].RunID;
    UnicodeString Text = Now_() + u" No Progress Report from Profile " + Name + u".";
    bool Gone = false;
    {
      TUseCount U(SchedLocker);
      const int32_t Row = FindSchedProfileW(Name);
      if (Row >= 0) {
        std::lock_guard<std::mutex> L(RowCS);
        TScheduledProfile& R = SchedProfiles[size_t(Row)];
        if (R.schLastRunResultUTF8.Len == 0) R.schLastRunResultUTF8.Set("not started");
        const UnicodeString Old = UTF8DecodeLenient(R.schLastRunResultUTF8.Get());
        Text += u" Last Status: " + Old;
        R.schFlags &= uint8_t(~schRunning);
        if (UpperCase(Message).find(u"SIEHE LOGDATEI") != UnicodeString::npos &&
            UpperCase(Old).find(u"SIEHE LOGDATEI") == UnicodeString::npos)
          R.schLastRunResultUTF8.Set(UTF8Encode(Message + u" (" + Old + u")"));
        Message = UTF8DecodeLenient(R.schLastRunResultUTF8.Get());
      }
      if (i < RunningProcesses.size() && RunningProcesses[i].ProfileNameW == Name) {
        Log(1, u"\n" + Text);
        RemoveRunningProfile(int32_t(i), Row, false, true, RunID);
        Count = RunningProcesses.size();
        Removed = Gone = true;
        // The final result stays in the row: the run failed, it no longer runs.
        if (Row >= 0) {
          std::lock_guard<std::mutex> L(RowCS);
          SchedProfiles[size_t(Row)].schLastRunResultUTF8.Set(UTF8Encode(Message));
          SchedProfiles[size_t(Row)].schLastStatusReceived = NowUTCs();
        }
      }
    }
    if (TimerLogLevel.load() >= 1) LogRunningJobsHeld();
    if (Gone && Connected)
      Sends.push_back([Name, Message, RunID] {
        dmMultiCom->SendCommandW(mcProgress, Name, Message, false, RunID, true, 0, false,
                                 mcSubscribersOrAll);
      });
  };

  // What CheckIfRunning tells, for the table this pass holds already.
  auto RunsStill = [&](size_t i) {
    const TRunningProcessEntry& E = RunningProcesses[i];
    if (E.StartedAt >= NowUTCs() - OneSec) return true;
    return FindRunThreadByName(E.ProfileNameW) ||
           tSyncProfileRun::ProfileJobMutexIsHeld(E.ProfileNameW);
  };

  for (size_t i = 0; i < RunningProcesses.size();) {
    TRunningProcessEntry& E = RunningProcesses[i];
    const UnicodeString Name = E.ProfileNameW;
    double Idle = Now0 - E.LastContact;
    Log(1, u"\n" + Now_() + u" Last Contact With " + Name + u" (" + IntToStr(E.RunID) + u") at " +
               DateTimeToStr(UniversalToLocal(E.LastContact)));
    if (Idle > Minute) {
      Log(1, u"\n" + Now_() + u" No Contact With " + Name + u" for " + DurationText(Idle));
      if (TimerLogLevel.load() >= 1) LogRunningJobsHeld();
      AnsiString Tag;
      if (!RunsStill(i)) {
        Log(1, u"\n" + Now_() + u" Job has terminated: " + Name);
        Drop(i, u"siehe Logdatei");
        continue;
      }
      if (FindRunThreadByName(Name, &Tag)) {
        // A run thread of this process is alive whatever it reports.
        Idle = 0;
        E.LastContact = NowUTCs();
        E.LastEnquiryBroadcast = Now0;
        const UnicodeString T = UTF8DecodeLenient(Tag);
        Log(1, TimeWithMsText2(Now()) + u" " + Name + u": läuft (internal: " + T + u")");
        if (dmMultiCom)
          Sends.push_back([Name, Tag, Id = E.RunID] {
            dmMultiCom->SendCommandUTF8(mcProgress, UTF8Encode(Name), "läuft (" + Tag + ")", true,
                                        Id, false, 0, true, mcAllClients);
          });
      }
      if (Idle > 72 * OneSec && Connected)
        Sends.push_back([Name, Idle, Id = E.RunID] {
          try {
            dmMultiCom->SendCommandW(mcProgress, Name,
                                     u"Kein Kontakt seit " + DurationText(Idle) + u"\x01" +
                                         u"(warte 10 Minuten)",
                                     false, Id, false, 0, false, mcSubscribersOrAll);
          } catch (const std::exception&) {
            // A broken pipe must not end the watch.
          }
        });
      if (Now0 - E.LastEnquiryBroadcast > Minute) {
        E.LastEnquiryBroadcast = Now0;
        Log(1, TimeWithMsText2(Now()) + u" " + Name + u": sending enquiry");
        if (dmMultiCom)
          Sends.push_back([Name] {
            dmMultiCom->SendCommandW(mcEnquiry, Name, u"", false, 0, false, 0, true, mcAllClients);
          });
      }
    }
    if ((E.Canceled && Idle > Minute) ||
        (E.Process && Idle > Minute && !RunnerProcessRuns(E.Process)) || Idle > 10 * Minute) {
      Drop(i, u"Kein Kontakt, siehe Logdatei");
      continue;
    }
    ++i;
  }
  Release.reset();
  for (const auto& Send : Sends)
    if (dmMultiCom) Send();
  if (Removed) UpdateProfileList(Now0);
}
