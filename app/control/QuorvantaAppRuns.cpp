// Running the profiles named on the command line.
#include <map>
#include <memory>

#include "ChangeLists.h"
#include "CommandLineState.h"
#include "DateUtils.h"
#include "Threads.h"
#include "ConfigLocation.h"
#include "ConsoleApplication.h"
#include "ExitCodes.h"
#include "ProfileForSyncApp.h"
#include "StoredProfiles.h"
#include "QVAnsiStrings.h"
#include "QVCheckpoints.h"
#include "QVGlobal.h"
#include "QVIniFiles.h"
#include "QVUtilsSettings.h"
#include "NamedMutex.h"
#include "SyncAppBase.h"
#include "SyncProfileEvents.h"
#include "RunOutcome.h"
#include "Registry.h"
#include "StopSignals.h"
#include "SyncProfileOptions.h"
#include "SyncShellHooks.h"
#include "SyncThread.h"

namespace {

const UnicodeString Dashes(55, u'-');

} // namespace

void tSyncAppBase::ProcessRunProfiles() {
  auto Expanded = std::make_unique<TStringList>();
  Expanded->SetSorted(true);
  Expanded->SetDuplicates(dupIgnore);
  std::vector<std::pair<UnicodeString, AnsiString>> Stored;
  bool Listed = false;
  for (int32_t i = 0; i < parRunProfiles->Count(); ++i) {
    const UnicodeString E = parRunProfiles->Strings(i);
    const size_t Star = E.find(u'*');
    if (Star == UnicodeString::npos || Star + 1 != E.size()) {
      Expanded->Add(E);
      continue;
    }
    if (!Listed) {
      Stored = StoredProfileOptions();
      Listed = true;
    }
    const UnicodeString Prefix = E.substr(0, Star);
    bool Any = false;
    for (const auto& [Name, Options] : Stored)
      if (Name.compare(0, Prefix.size(), Prefix) == 0 && !OptionsStringDisabled(Options)) {
        Expanded->Add(Name);
        Any = true;
      }
    if (!Any) {
      ConsoleError(u"No enabled profile matches " + E);
      NoteExit(ecProfileNotFound);
    }
  }
  parRunProfiles = std::move(Expanded);
}

void tSyncAppBase::ProcessRunProfilesAndRunThem() {
  if (ConsoleShowsRunDetails()) ConsoleMessage(u"To stop, enter q + Enter.");
  WatchConsoleForStop(true);
  struct TEndWatch {
    ~TEndWatch() { WatchConsoleForStop(false); }
  } EndWatch;
  ProcessRunProfiles();
  // The list shrinks as the runs go: the mails of its runs make one
  // digest only when this is known from the start.
  RunningSeveralProfiles = parRunProfiles->Count() > 1;
  const bool Runner = CommandLineState.ThreadRunnerMode;
  // Each round removes one name, so the loop ends.
  while (!ConsoleApplication().Terminated() && parRunProfiles->Count() > 0) {
    const UnicodeString N = parRunProfiles->Strings(0);
    if (!Runner) ConsoleMessage(Dashes);
    if (ConsoleShowsRunDetails()) ConsoleMessage(u"*** Running " + N);
    if (!Runner) ConsoleMessage(Dashes);
    try {
      RunProfile(N);
      if (!Runner) {
        ConsoleMessage(Dashes);
        ConsoleMessage(u"*** Finished: " + N);
        ConsoleMessage(Dashes);
        ConsoleMessage(UnicodeString());
        ConsoleMessage(UnicodeString());
      }
    } catch (const std::exception& E) {
      const auto* Ex = dynamic_cast<const Exception*>(&E);
      ConsoleMessage(Dashes);
      ConsoleMessage(u"[" + N + u"]: Exception " +
                     (Ex ? Ex->Message() : UTF8DecodeLenient(E.what())));
      ConsoleMessage(Dashes);
      ConsoleMessage(UnicodeString());
      ConsoleMessage(UnicodeString());
      NoteExit(ecRunFailed);
    }
    parRunProfiles->Delete(0);
  }
  // A stopped run did not finish, nor did the runs not started after it.
  if (StopRequested()) NoteExit(ecRunCancelled);
}

void tSyncAppBase::RunProfileInThread(const UnicodeString& Name, bool ManualStart, int32_t RunID) {
  // The run reports its end to the scheduler itself.
  if (!::RunProfileInThread(Name, ManualStart, RunID, nullptr,
                            ChangeListForRun(TakeOwnChangeList())))
    throw Exception(u"Could not start a run thread for " + Name);
}

bool tSyncAppBase::AnyProfileRunningInThreads() {
  return ::AnyProfileRunningInThreads();
}

bool tSyncAppBase::RunProfile(const UnicodeString& ProfileName) {
  const TCommandLineState& S = CommandLineState;
  if (S.ThreadRunnerMode) {
    if (ConsoleShowsRunDetails()) ConsoleMessage(u"*** Running in thread");
    const int32_t Id = int32_t(GUIRunIDCounter);
    ++GUIRunIDCounter;
    RunProfileInThread(ProfileName, S.ManualStartFlag, Id);
    return true;
  }
  std::unique_ptr<tProfile> P = NewProfile(ProfileName);
  if (!P->ReadFromRegistry(true, true)) {
    ConsoleError(NoSuchProfileText(ProfileName));
    ++GUIRunIDCounter;
    NoteExit(ecProfileNotFound);
    return false;
  }
  return RunLoadedProfile(*P, false);
}

bool tSyncAppBase::RunLoadedProfile(tProfile& Loaded, bool CanRunDisabled) {
  const TCommandLineState& S = CommandLineState;
  const UnicodeString ProfileName = Loaded.Name;
  tProfile* P = &Loaded;
  // The profile's own lock, taken before the run so that a run another
  // process holds is reported as skipped, not with that run's old result.
  if (!P->CheckIfMutexOK()) {
    ConsoleMessage(P->ConsoleLine(u"Skipped: Not running " + ProfileName +
                                  u" because it is still running in another process."));
    ++GUIRunIDCounter;
    NoteExit(ecRunFailed);
    return false;
  }
  // The changes the scheduler handed over, for the first run only.
  if (const auto Take = ChangeListForRun(TakeOwnChangeList())) Take(*P);
  P->StartedAt = Now();
  {
    std::lock_guard<std::mutex> L(AppStopLock());
    CurrentlyRunningProfile = P;
  }
  const uint64_t StartTick = GetTickCount64();
  bool Result = false;
  try {
    Result = P->Run(itNormal, true, S.StartedByScheduler, true, CanRunDisabled,
                    int32_t(GUIRunIDCounter));
    {
      std::lock_guard<std::mutex> L(AppStopLock());
      CurrentlyRunningProfile = nullptr;
    }
  } catch (const std::exception& E) {
    {
      std::lock_guard<std::mutex> L(AppStopLock());
      CurrentlyRunningProfile = nullptr;
    }
    const auto* Ex = dynamic_cast<const Exception*>(&E);
    const UnicodeString Msg = Ex ? Ex->Message() : UTF8DecodeLenient(E.what());
    ConsoleMessage(P->ConsoleLine(u"Exception " + Msg));
    P->WellRun = wrNo;
    P->LastRunReport = u"FEHLER (ServiceMain.RunIt): " + Msg;
    Result = false;
  }
  P->PrintSummary(int64_t(GetTickCount64() - StartTick), SummaryErrorCount(*P));
  NoteExit(RunOutcomeExitCode(*P, Result));
  ++GUIRunIDCounter;
  return Result;
}

void tSyncAppBase::RunAsProfileRunner() {
  Checkpoint("PRMLOOP");
  int64_t T = int64_t(GetTickCount64());
  int Cycles = 0;
  ReserveProfileRunnerMutex();
  try {
    while (!ConsoleApplication().Terminated()) {
      ConsoleApplication().ProcessMessages();
      SyncEvent().WaitFor(500);
      // The mutex tells schedulers to ask this runner. It may have been
      // held by a runner that was ending, or looked at by a scheduler, when
      // this one began: without it every run would start another runner.
      // A runner that takes no more runs lets them start one at once.
      if (!AcceptsFurtherRuns)
        FreeProfileRunnerMutex();
      else if (!FProfileRunnerMutex)
        ReserveProfileRunnerMutex();
      if (++Cycles < 10) continue;
      Cycles = 0;
      if (int64_t(GetTickCount64()) - T <= 10000) continue;
      T = int64_t(GetTickCount64());
      const double Idle = (Now() - LastRunThreadEndTime.load()) * 86400.0;
      if (!AnyProfileRunningInThreads() && Idle > 5 && DigestStoreEmpty()) {
        AcceptsFurtherRuns = false;
        FreeProfileRunnerMutex();
        if (Idle > 10) break;
      }
      if (AcceptsFurtherRuns) HealthCheck();
    }
  } catch (...) {
    FreeProfileRunnerMutex();
    throw;
  }
  FreeProfileRunnerMutex();
  Checkpoint("PRX");
}

// ---- the runner's mutex ----

// A runner takes runs from its configuration's scheduler only.
UnicodeString tSyncAppBase::MakeProfileRunnerMutexName() {
  return u"Global\\quorvanta$zirb$profilerunnermutex" + ConfigurationMutexTag();
}
bool tSyncAppBase::ReserveNamedMutex(std::unique_ptr<TNamedMutex>& Own, const UnicodeString& Name) {
  if (Own) return false;
  int32_t Error = 0;
  Own = TNamedMutex::TryCreate(Name, Error);
  return Own != nullptr;
}
bool tSyncAppBase::NamedMutexCanBeReserved(const std::unique_ptr<TNamedMutex>& Own,
                                           const UnicodeString& Name) {
  if (Own) return true;
  int32_t Error = 0;
  return TNamedMutex::TryCreate(Name, Error) != nullptr;
}
bool tSyncAppBase::ReserveProfileRunnerMutex() {
  return ReserveNamedMutex(FProfileRunnerMutex, MakeProfileRunnerMutexName());
}
void tSyncAppBase::FreeProfileRunnerMutex() {
  FProfileRunnerMutex.reset();
}
bool tSyncAppBase::ProfileRunnerMutexCanBeReserved() {
  return NamedMutexCanBeReserved(FProfileRunnerMutex, MakeProfileRunnerMutexName());
}
