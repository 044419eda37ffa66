#include "ProgramMain.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "Basics.h"
#include "CommandLine.h"
#include "ConfigLocation.h"
#include "ConsoleApplication.h"
#include "ConsoleModes.h"
#include "ConsoleKeys.h"
#include "DateUtils.h"
#include "ExitCodes.h"
#include "NearNames.h"
#include "ProgramProtocols.h"
#include "ProgramSides.h"
#include "QVCheckpoints.h"
#include "QVExceptionReport.h"
#include "QVGlobal.h"
#include "QVUtilsConfig.h"
#include "QuorvantaAppUnit.h"
#include "SyncProfileEvents.h"
#include "RemoteServiceMode.h"
#include "RunCommand.h"
#include "RunOutcome.h"
#include "ServiceQueries.h"
#include "SyncPipeServer.h"
#include "SyncProfileSettingsDefaults.h"
#include "SyncScheduler.h"
#include "SyncShellHooks.h"
#include "SysUtilsW.h"
#include "Threads.h"
#include "ServiceInstall.h"
#include "UsageText.h"
#include "WebHost.h"
#include "ZIRBServiceUnit.h"

namespace {

TDateTime ProgramStartTime = 0;

UnicodeString MessageOf(const std::exception& E) {
  const auto* Ex = dynamic_cast<const Exception*>(&E);
  return Ex ? Ex->Message() : UTF8DecodeLenient(E.what());
}

// Waits for in-process runs; at least 5 cycles of up to 250 ms; T cancels.
void WaitForRunningProfiles(TQuorvantaApp& App) {
  Checkpoint("Main Program: a few more msgs");
  // Bounded: without runs it ends after 5 cycles; with runs T aborts them.
  for (int Cycle = 0;; ++Cycle) {
    ConsoleApplication().ProcessMessages();
    const bool Running = App.AnyProfileRunningInThreads();
    if (Cycle == 0 && Running) {
      ConsoleMessage(u"There are still profiles running in this process, waiting for completion.");
      ConsoleMessage(u"Hit T to terminate anyway.");
    }
    SyncEvent().WaitFor(250);
    if (ConsoleKeyPressed()) {
      const char c = ReadConsoleKey();
      if ((c == 'T' || c == 't') && Running) {
        ConsoleMessage(u"*** Attempting to cancel the running profile(s) ...");
        App.StopRunningProfile();
      }
    }
    if (!Running && Cycle + 1 >= 5) break;
  }
}

// A parameter as the console may show it: secrets as "*****".
UnicodeString Shown(const UnicodeString& Param) {
  return MaskedCommandLine({Param});
}

// The parameters a user types, for the hint after a mistyped one.
const std::vector<UnicodeString>& KnownParameters() {
  static const std::vector<UnicodeString> Known = {u"/INI=",
                                                   u"/RUN=",
                                                   u"/LOGPATH=",
                                                   u"/LOGFILE=",
                                                   u"/LIST",
                                                   u"/STATUS",
                                                   u"/CONTSTATUS",
                                                   u"/STOP",
                                                   u"/PATHS",
                                                   u"/TESTMAIL",
                                                   u"/INSTALL",
                                                   u"/UNINSTALL",
                                                   u"/REMOTESERVICE",
                                                   u"/IMPORT=",
                                                   u"/CHANGE=",
                                                   u"/NEWNAME=",
                                                   u"/MODE=",
                                                   u"/LEFT=",
                                                   u"/RIGHT=",
                                                   u"/MASK=",
                                                   u"/EXCL=",
                                                   u"/CANCEL=",
                                                   u"/PAUSE=",
                                                   u"/RESUME=",
                                                   u"/ACTREP=",
                                                   u"/EXPORTALLXML=",
                                                   u"/EXPORTONEXML=",
                                                   u"ADD",
                                                   u"CHANGE",
                                                   u"SHOW",
                                                   u"DELETE",
                                                   u"RENAME",
                                                   u"RUN",
                                                   u"SET",
                                                   u"-v",
                                                   u"--help"};
  return Known;
}

// The line after a parameter nobody recognised: the nearest known one, if
// any, and where they are all listed.
UnicodeString UnknownParameterHint(const UnicodeString& Param) {
  const size_t Eq = Param.find(u'=');
  const UnicodeString Name = Eq == UnicodeString::npos ? Param : Param.substr(0, Eq + 1);
  const std::vector<UnicodeString> Near = NearNames(Name, KnownParameters(), 1);
  const UnicodeString Help = u"\"QuorvantaCL --help\" lists the parameters.";
  return Near.empty() ? Help : u"Did you mean " + Near[0] + u"? " + Help;
}

// Reports the parameters this program cannot carry out; the exit code, or
// ecSuccess when there is none. A parameter that is unknown or not carried
// out outranks a mode that is not built: the user mistyped something.
// With Unrecognised false, the marks of parameters nobody recognised are
// left for a profile verb, which consumes its settings.
int RefuseParameters(const TQuorvantaApp& App, const std::vector<UnicodeString>& Params,
                     bool Unrecognised = true) {
  int Code = ecSuccess;
  for (size_t i = 0; i < Params.size(); ++i)
    if (Unrecognised && App.ParamError[i]) {
      ConsoleError(u"Parameter not recognized: " + Shown(Params[i]));
      ConsoleError(UnknownParameterHint(Params[i]));
      Code = ecBadSwitch;
    } else if (App.ParamRefused[i] == prNotCarriedOut) {
      ConsoleError(u"Parameter not available in this program yet: " + Shown(Params[i]));
      Code = ecBadSwitch;
    }
  if (Code != ecSuccess) return Code;
  for (size_t i = 0; i < Params.size(); ++i)
    if (App.ParamRefused[i] == prModeNotBuilt) {
      ConsoleError(u"Not available in this program yet: " + Shown(Params[i]));
      Code = ecProgramFailed;
    }
  return Code;
}

bool IsHelpSwitch(const UnicodeString& P) {
  return P == u"-h" || P == u"--help" || P == u"-?" || P == u"/?";
}

void PrintUsage(const char* Version) {
  std::string Text = UsageText;
  const std::string Mark = "@VERSION@";
  for (size_t At = Text.find(Mark); At != std::string::npos; At = Text.find(Mark, At))
    Text.replace(At, Mark.size(), Version);
  std::fputs(Text.c_str(), stdout);
}

} // namespace

int RunQuorvantaCL(const char* Version) {
  ProgramStartTime = Now();
  // Until the configuration names the log folder, reports go to the user's
  // default one: a file in the shared temporary folder could be another
  // user's.
  const UnicodeString RootLogs = DefaultLogFolder(true);
  SetExceptionsLogFolder(
      geteuid() == 0 && IsOwnFolderOrAbsent(RootLogs) ? RootLogs : DefaultLogFolder(false), true);
  RegisterProgramProtocols();
  RegisterProgramSides();
  InstallWebHost();
  InstallWebGuiStart();
  const std::vector<UnicodeString> Params = ProcessParamList();
  if (Params.size() == 1 && Params[0] == u"-v") {
    std::printf("v%s (64 Bit)\n", Version);
    return ecSuccess;
  }
  for (const auto& P : Params)
    if (IsHelpSwitch(P)) {
      PrintUsage(Version);
      return ecSuccess;
    }
  // Nothing asked: the usage, and no configuration looked for or made. The
  // scheduler starts with its configuration named ("/INI=") or as the
  // service ("/ASSERVICE").
  if (Params.empty()) {
    PrintUsage(Version);
    return ecConfigurationUnreadable;
  }
  // The scheduler starts its runners with "/P" or "/T" and "/BYSCHED" or "/I".
  bool Reports = false, Started = false;
  for (const auto& P : Params) {
    Reports = Reports || P == u"/P" || P == u"/T";
    Started = Started || P == u"/BYSCHED" || P == u"/I";
  }
  ScheduledRunnerConsole = Reports && Started;
  // A runner's banner and set-up lines would repeat in the scheduler's
  // console at every run (its log has them).
  const bool Banner = !ScheduledRunnerConsole.load();
  if (Banner) {
    ConsoleMessage(u"QuorvantaCL v" + UTF8Decode(Version));
    ConsoleMessage(UnicodeString());
  }
  ReadServicePreferencesPath();
  ReadQuorvantaDebugEnv();
  CreateConsoleQueue();
  ThreadProcessesMessages = true;
  if (Params.size() == 1 && Params[0] == u"/DETECTCONFIGPATH") {
    std::string Out;
    DetectConfigPath("/", Out);
    std::fputs(Out.c_str(), stdout);
    return ecSuccess;
  }
  // The service's unit; "/ASSERVICE" is the scheduler mode as the service.
  for (const auto& P : Params)
    if (P == u"/INSTALL" || P == u"/UNINSTALL")
      return P == u"/INSTALL" ? InstallServiceMode(Params) : UninstallServiceMode(Params);

  Checkpoint("Application.Initialize");
  TConsoleApplication& ConsoleApp = ConsoleApplication();
  ConsoleApp.Initialize();
  int Code = ecSuccess;
  std::unique_ptr<TQuorvantaApp> App;
  // "RUN PROFILE " of a profile's command runs the named profile here; the
  // handler goes before the application does.
  struct TRunProfileWord {
    ~TRunProfileWord() { SetRunProfileHandler(nullptr); }
  } RunProfileWord;
  bool ConfigOpen = false;
  try {
    Checkpoint("TQuorvantaApp.Create");
    App = std::make_unique<TQuorvantaApp>(Params);
    {
      std::lock_guard<std::mutex> L(AppStopLock());
      QuorvantaApp = App.get();
    }
    SetRunProfileHandler(
        [A = App.get()](const UnicodeString& Name) { return A->RunProfile(Name); });
    if (Banner) ConsoleMessage(u"Initializing");
    // A mistyped parameter is named before any configuration is looked for:
    // the user meant something else. A verb and SET consume parameters of
    // their own and are checked after.
    const TCommandLineState& Early = CommandLineState;
    if (!(Early.ProfileVerbRequested || Early.SetRequested) &&
        std::find(App->ParamError.begin(), App->ParamError.end(), true) != App->ParamError.end()) {
      const int Refused = RefuseParameters(*App, Params);
      App->CleanUpStageOne();
      return Refused;
    }
    try {
      App->InitStageTwo();
    } catch (const std::exception& E) {
      // InitStageTwo has named the file and the reason: a missing or
      // unusable configuration is the user's to mend, no program failure.
      if (dynamic_cast<const EConfigPermissionDenied*>(&E)) {
        ConsoleMessage(UnicodeString());
        ConsoleMessage(u"Please enter: sudo " + ParamStr(0) + u" " + MaskedCommandLine(Params));
      }
      // The clean-up runs on this path too.
      App->CleanUpStageOne();
      return ecConfigurationUnreadable;
    }
    // A configuration that opens but cannot be read is still unreadable.
    App->ReadConfiguration(true, false);
    ConfigOpen = true;
    if (ConsoleShowsRunDetails())
      ConsoleMessage(u"Log folder: " + UnicodeString(ProgramSettings.LogFolder));
    if (ConsoleShowsRunDetails()) {
      if (UsingIniFile) ConsoleMessage(u"Configuration File: " + ConfigurationFileName);
      ConsoleMessage(UnicodeString());
    }

    const TCommandLineState& S = CommandLineState;
    const bool OneShot = App->OneShotActionRequested();
    // A verb and SET consume parameters of their own; the marks of the
    // others are known before anything runs.
    const int Refused = RefuseParameters(*App, Params, !(S.ProfileVerbRequested || S.SetRequested));
    bool WaitMore = false, ThreadRunner = false;
    if (Refused != ecSuccess) {
      App->NoteExit(Refused);
    } else if (S.RemoteServiceMode &&
               (OneShot || S.RunProfilesRequested || S.RunControl || S.StatusRequested ||
                !S.ActivityReportArg.empty() || S.RunningAsService)) {
      ConsoleMessage(u"/REMOTESERVICE runs alone: no run, command or other mode beside it.");
      App->NoteExit(ecBadSwitch);
    } else if (OneShot) {
      App->HandleVariousCommandLineActions(Params);
      App->NoteExit(RefuseParameters(*App, Params));
    } else if (S.RemoteServiceMode) {
      RunRemoteServiceMode(*App);
    } else {
      App->InitStageThree();
      App->InitStageFour();
      if (S.RunProfilesRequested) {
        StartRunnerStatusPage();
        App->ProcessRunProfilesAndRunThem();
        if (S.ThreadRunnerMode) {
          App->RunAsProfileRunner();
          WaitMore = ThreadRunner = true;
        }
      } else if (S.RunControl) {
        RunControlMode(*App);
      } else if (S.StatusRequested || !S.ActivityReportArg.empty()) {
        RunStatusMode(*App);
        WaitMore = true;
      } else {
        RunSchedulerMode(*App);
      }
    }
    if (WaitMore) {
      if (ConsoleShowsRunDetails()) ConsoleMessage(u"Waiting a bit more");
      WaitForRunningProfiles(*App);
    }
    // A thread runner's runs went to its run threads.
    if (ThreadRunner) App->NoteExit(WorstRunThreadOutcome());
    StopRunnerStatusPage();
    Checkpoint("CLCleanUp1");
    App->CleanUpStageOne();
    Code = App->ExitCode;
    Checkpoint("Main Program: end.");
  } catch (const std::exception& E) {
    ConsoleError(u"Error: " + MessageOf(E));
    WriteExceptionLogEntry(E, u"Main Program", nullptr);
    // Before the configuration is open, a failure is the configuration's.
    Code = ConfigOpen ? ecProgramFailed : ecConfigurationUnreadable;
    if (App) {
      try {
        App->CleanUpStageOne();
      } catch (const std::exception& E2) {
        ConsoleError(u"Exception during the clean-up: " + MessageOf(E2));
      }
    }
  }
  ConsoleApp.ProcessMessages();
  tSyncAppBase::CleanUpThreadVars();
  return Code;
}
