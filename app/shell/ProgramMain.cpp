#include "ProgramMain.h"

#include <cstdio>
#include <string>

#include "Basics.h"
#include "CommandLine.h"
#include "ConfigLocation.h"
#include "ConsoleApplication.h"
#include "ConsoleKeys.h"
#include "DateUtils.h"
#include "ExitCodes.h"
#include "QVCheckpoints.h"
#include "QVExceptionReport.h"
#include "QVGlobal.h"
#include "QuorvantaAppUnit.h"
#include "SyncProfileSettingsDefaults.h"
#include "SyncShellHooks.h"
#include "Threads.h"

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

void FixShortDateFormat() {
  if (FormatSettings.ShortDateFormat == u"d/m/y")
    FormatSettings.ShortDateFormat = u"dd/mm/yy";
  else if (FormatSettings.ShortDateFormat == u"m/d/y")
    FormatSettings.ShortDateFormat = u"mm/dd/yy";
}

} // namespace

int RunQuorvantaCL(const char* Version) {
  FixShortDateFormat();
  ProgramStartTime = Now();
  const std::vector<UnicodeString> Params = ProcessParamList();
  if (Params.size() == 1 && Params[0] == u"-v") {
    std::printf("v%s (64 Bit)\n", Version);
    return ecSuccess;
  }
  ConsoleMessage(u"QuorvantaCL v" + UTF8Decode(Version));
  ConsoleMessage(UnicodeString());
  ReadQuorvantaDebugEnv();
  CreateConsoleQueue();
  ThreadProcessesMessages = true;
  if (Params.size() == 1 && Params[0] == u"/DETECTCONFIGPATH") {
    std::string Out;
    DetectConfigPath("/", Out);
    std::fputs(Out.c_str(), stdout);
    return ecSuccess;
  }
  for (const auto& P : Params)
    if (P == u"/ASSERVICE" || P == u"/INSTALL" || P == u"/UNINSTALL") {
      ConsoleMessage(u"The service mode is not available in this program yet: " + P);
      return ecProgramFailed;
    }

  Checkpoint("Application.Initialize");
  TConsoleApplication& ConsoleApp = ConsoleApplication();
  ConsoleApp.Initialize();
  int Code = ecSuccess;
  std::unique_ptr<TQuorvantaApp> App;
  bool ConfigOpen = false;
  try {
    Checkpoint("TQuorvantaApp.Create");
    App = std::make_unique<TQuorvantaApp>(Params);
    QuorvantaApp = App.get();
    ConsoleMessage(u"Initializing");
    try {
      App->InitStageTwo();
    } catch (const std::exception& E) {
      if (MessageOf(E).find(u"Permission Denied") != UnicodeString::npos) {
        ConsoleMessage(UnicodeString());
        ConsoleMessage(u"Please enter: sudo " + ParamStr(0) + u" " + MaskedCommandLine(Params));
        // The clean-up runs on this path too.
        App->CleanUpStageOne();
        return ecConfigurationUnreadable;
      }
      throw;
    }
    // A configuration that opens but cannot be read is still unreadable.
    App->ReadConfiguration(true, false);
    ConfigOpen = true;
    ConsoleMessage(u"Log folder: " + UnicodeString(ProgramSettings.LogFolder));
    if (UsingIniFile) ConsoleMessage(u"Configuration File: " + ConfigurationFileName);
    ConsoleMessage(UnicodeString());

    bool BadParameter = false;
    for (size_t i = 0; i < Params.size(); ++i)
      if (App->ParamError[i]) {
        ConsoleMessage(u"Parameter not recognized: " +
                       (IsSecretSwitch(Params[i]) ? MaskedCommandLine({Params[i]}) : Params[i]));
        BadParameter = true;
      }
    bool WaitMore = false;
    if (BadParameter) {
      App->NoteBadSwitch();
    } else {
      App->InitStageThree();
      App->InitStageFour();
      const TCommandLineState& S = CommandLineState;
      if (S.RunProfilesRequested) {
        App->ProcessRunProfilesAndRunThem();
        if (S.ThreadRunnerMode) {
          App->RunAsProfileRunner();
          WaitMore = true;
        }
      } else if (S.StatusRequested || !S.ActivityReportArg.empty()) {
        ConsoleMessage(u"The scheduler status is not available in this program yet.");
        WaitMore = true;
      } else {
        ConsoleMessage(u"The scheduler is not available in this program yet; nothing to run.");
        WaitMore = true;
      }
    }
    if (WaitMore) {
      ConsoleMessage(u"Waiting a bit more");
      WaitForRunningProfiles(*App);
    }
    Checkpoint("CLCleanUp1");
    App->CleanUpStageOne();
    Code = App->ExitCode;
    Checkpoint("Main Program: end.");
  } catch (const std::exception& E) {
    const auto* Ex = dynamic_cast<const Exception*>(&E);
    ConsoleMessage(u"Exception " + (Ex ? Ex->ClassName() : UnicodeString(u"std::exception")) +
                   u": " + MessageOf(E));
    WriteExceptionLogEntry(E, u"Main Program", nullptr);
    // Before the configuration is open, a failure is the configuration's.
    Code = ConfigOpen ? ecProgramFailed : ecConfigurationUnreadable;
    if (App) {
      try {
        App->CleanUpStageOne();
      } catch (const std::exception& E2) {
        ConsoleMessage(u"Exception during the clean-up: " + MessageOf(E2));
      }
    }
  }
  ConsoleApp.ProcessMessages();
  tSyncAppBase::CleanUpThreadVars();
  return Code;
}
