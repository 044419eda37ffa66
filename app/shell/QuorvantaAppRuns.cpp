// Running the profiles named on the command line.
#include <map>
#include <memory>

#include "ChangeLists.h"
#include "CommandLine.h"
#include "DateUtils.h"
#include "Threads.h"
#include "ConfigLocation.h"
#include "ConsoleApplication.h"
#include "ExitCodes.h"
#include "ProfileForSyncApp.h"
#include "QVAnsiStrings.h"
#include "QVCheckpoints.h"
#include "QVGlobal.h"
#include "QVIniFiles.h"
#include "QVUtilsSettings.h"
#include "QuorvantaAppUnit.h"
#include "SyncProfileEvents.h"
#include "RunOutcome.h"
#include "Registry.h"
#include "StopSignals.h"
#include "SyncProfileOptions.h"
#include "SyncThread.h"

namespace {

const UnicodeString Dashes(55, u'-');

} // namespace

// The stored profile names (decoded, "opt_" dropped, at most 200
// characters) with their options strings.
std::vector<std::pair<UnicodeString, AnsiString>> StoredProfileOptions() {
  std::vector<std::pair<UnicodeString, AnsiString>> R;
  TAnsiStringList Keys;
  if (QVUseIniWrite) {
    // The section in one read: a read per profile looks through the whole
    // file each time. Values long enough to go on in continuation keys are
    // read by key, which joins them.
    TAnsiStringList Lines;
    QVUseIniWrite->ReadSectionValues("Profiles", &Lines);
    std::map<AnsiString, AnsiString> Values;
    for (int32_t i = 0; i < Lines.Count(); ++i) {
      const AnsiString L = Lines.Strings(i);
      const size_t Eq = L.find('=');
      if (Eq != AnsiString::npos) Values.emplace(L.substr(0, Eq), L.substr(Eq + 1));
    }
    // In the configuration's order.
    for (int32_t i = 0; i < Lines.Count(); ++i) {
      const AnsiString L = Lines.Strings(i);
      const size_t Eq = L.find('=');
      if (Eq == AnsiString::npos || L.compare(0, 4, "opt_") != 0) continue;
      const AnsiString K = L.substr(0, Eq), V = L.substr(Eq + 1);
      // A value that goes on under continuation keys is read by key, which
      // joins them.
      const AnsiString Whole = Values.count(K + "_") ? ReadSettingAnsi2(K, u"Profiles") : V;
      R.emplace_back(UnescapeIniValue(K).substr(4, 200), Whole);
    }
    return R;
  } else {
    TRegistry Reg;
    const UnicodeString Key = SettingsRegistryKey;
    if (!Reg.OpenKey(Key, true)) {
      ConsoleMessage(u"Could not open registry key " + Key);
      return R;
    }
    TStringList Names;
    Reg.GetValueNames(Names);
    for (int32_t i = 0; i < Names.Count(); ++i)
      Keys.Add(UTF8Encode(Names.Strings(i)));
  }
  for (int32_t i = 0; i < Keys.Count(); ++i) {
    const AnsiString K = Keys.Strings(i);
    if (K.compare(0, 4, "opt_") != 0) continue;
    UnicodeString Name = UnescapeIniValue(K).substr(4, 200);
    R.emplace_back(Name, ReadSettingAnsi2(K, u"Profiles"));
  }
  return R;
}

void TQuorvantaApp::ProcessRunProfiles() {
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
      ConsoleMessage(u"No enabled profile matches " + E);
      NoteExit(ecProfileNotFound);
    }
  }
  parRunProfiles = std::move(Expanded);
}

void TQuorvantaApp::ProcessRunProfilesAndRunThem() {
  if (ConsoleShowsRunDetails()) ConsoleMessage(u"To stop, enter q + Enter.");
  WatchConsoleForStop(true);
  struct TEndWatch {
    ~TEndWatch() { WatchConsoleForStop(false); }
  } EndWatch;
  ProcessRunProfiles();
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

void TQuorvantaApp::RunProfileInThread(const UnicodeString& Name, bool ManualStart, int32_t RunID) {
  // The run reports its end to the scheduler itself.
  if (!::RunProfileInThread(Name, ManualStart, RunID, nullptr,
                            ChangeListForRun(TakeOwnChangeList())))
    throw Exception(u"Could not start a run thread for " + Name);
}

bool TQuorvantaApp::AnyProfileRunningInThreads() {
  return ::AnyProfileRunningInThreads();
}

std::unique_ptr<tProfile> TQuorvantaApp::NewProfile(const UnicodeString& Name) {
  return tSyncProfilePrep::Create<tProfile>(Name);
}

bool TQuorvantaApp::RunProfile(const UnicodeString& ProfileName) {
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
    ConsoleMessage(u"Could not load profile " + ProfileName + u" from registry");
    ++GUIRunIDCounter;
    NoteExit(ecProfileNotFound);
    return false;
  }
  return RunLoadedProfile(*P, false);
}

bool TQuorvantaApp::RunLoadedProfile(tProfile& Loaded, bool CanRunDisabled) {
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
  CurrentlyRunningProfile = P;
  const uint64_t StartTick = GetTickCount64();
  bool Result = false;
  try {
    Result = P->Run(itNormal, true, S.StartedByScheduler, true, CanRunDisabled,
                    int32_t(GUIRunIDCounter));
    CurrentlyRunningProfile = nullptr;
  } catch (const std::exception& E) {
    CurrentlyRunningProfile = nullptr;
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

void TQuorvantaApp::RunAsProfileRunner() {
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
