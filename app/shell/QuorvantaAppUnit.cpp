/*
 * Applies the parsed command line to the process and takes the application object through its
 * start-up stages and its clean-up. The constructor already parses, so the switches stand in
 * CommandLineState and in ShellParameters() before a stage reads them. Stage two opens the
 * configuration and creates the mail object, stage three settles whether this process is to be the
 * scheduler or a client of it, and stage four links a runner to the scheduler. Clean-up must come
 * while the object still lives, because the mail object holds callbacks that point back into it.
 */
#include "QuorvantaAppUnit.h"

#include <unistd.h>

#include "CommandLine.h"
#include "ConfigLocation.h"
#include "ConsoleApplication.h"
#include "ExitCodes.h"
#include "NamedMutex.h"
#include "ProfileForSyncApp.h"
#include "QVCheckpoints.h"
#include "QVExceptionReport.h"
#include "QVFileShares.h"
#include "QVIniFiles.h"
#include "QVUtilsSettings.h"
#include "SSLServerTrust.h"
#include "ServiceQueries.h"
#include "SyncMultiCom.h"
#include "SyncMultiComProcess.h"
#include "SyncPipeServer.h"
#include "SyncProfileEvents.h"
#include "SyncShellHooks.h"
#include "SyncProfileSharedClass.h"
#include "SyncScheduler.h"
#include "SyncSendEmail.h"
#include "SyncSQLDatabase.h"
#include "SyncThread.h"
#include "SysUtilsW.h"

#ifndef QV_VERSION
#define QV_VERSION "0"
#endif

TQuorvantaApp::TQuorvantaApp() : TQuorvantaApp(ProcessParamList()) {}

TQuorvantaApp::TQuorvantaApp(const std::vector<UnicodeString>& Params) {
  Checkpoint("AppCreate");
  // Set ahead of ProcessParameters, which replaces it when /ID= brings a number; in the other
  // order that number would be lost.
  GUIRunIDCounter = 268435456;
  ProcessParameters(Params);
  // What activity reports show of this process.
  tSyncProfilePrep::TReportIdentity& Id = tSyncProfilePrep::ReportIdentity();
  Id.Version = U(QV_VERSION);
  // The part after the last dot: "4.2.17" gives "17". Without a dot rfind returns npos, adding 1
  // wraps to 0, and the whole text is taken, as with "0".
  Id.Build = Id.Version.substr(Id.Version.rfind(u'.') + 1);
  Id.ExitCode = [this] { return ExitCode; };
  Checkpoint("AppCreateX");
}

TQuorvantaApp::~TQuorvantaApp() {
  // The callback set in the constructor captures this object, so it goes before anything is torn
  // down; a later report would otherwise read a destroyed ExitCode.
  tSyncProfilePrep::ReportIdentity().ExitCode = nullptr;
  FreeProfileRunnerMutex();
  FreeTrayIconMutex();
  std::lock_guard<std::mutex> L(AppStopLock());
  if (QuorvantaApp == this) QuorvantaApp = nullptr;
}

void TQuorvantaApp::ProcessParameters(const std::vector<UnicodeString>& Params) {
  TParsedCommandLine R = ParseCommandLine(Params);
  CommandLineState = R.State;
  parRunProfiles = std::move(R.RunProfiles);
  AdditionalParameters = std::move(R.AdditionalParameters);
  parSet = R.parSet;
  ParamError = R.ParamError;
  ParamRefused = R.ParamRefused;
  if (R.RunID) GUIRunIDCounter = *R.RunID;
  if (!R.AcceptsFurtherRuns) AcceptsFurtherRuns = false;
  for (const auto& [Index, Reason] : R.SecretErrors) {
    ConsoleError(u"Cannot read the password of parameter " + IntToStr(Index) + u": " + Reason);
    // Index counts from 1, the marks from 0: an error of parameter 3 sets ParamError[2].
    ParamError[size_t(Index - 1)] = true;
  }
  const TCommandLineState& S = CommandLineState;
  // Accepting unknown server keys is a decision for the runs named on this
  // command line only; a scheduler never applies it to the runs it starts.
  AcceptNewServersSwitch = S.AcceptNewServerKeys && S.RunProfilesRequested;
  UseAcceptNewServersFlag(&AcceptNewServersSwitch);
  if (S.AcceptNewServerKeys) {
    if (S.RunProfilesRequested)
      ConsoleMessage(u"Automatically accepting new server certificates or SSH fingerprints");
    else
      ConsoleMessage(u"/ACCEPTSERVER applies only to the profiles named with /RUN=");
  }
  if (S.LogList) LogFileListSwitch = true;
  if (S.LogShares) LogShares = true;
  // What the lower layers read of the command line.
  TShellParameters& Shell = ShellParameters();
  Shell.RunnerProcess = S.RunXMode;
  Shell.ScheduledRunnerProcess = S.ReportProgressToScheduler;
  Shell.LogList = S.LogList;
  Shell.NoDemangle = S.NoDemangle;
  Shell.Demangle = S.Demangle;
  Shell.AsService = S.RunningAsService;
  Shell.MaskParam = S.Mask;
  Shell.ExclParam = S.Excl;
  Shell.LeftParam = S.LeftPath;
  Shell.RightParam = S.RightPath;
  // The shell parameters are shared by the process, so settings of an earlier parse must go first.
  // After SET the collected /name=value texts are program settings to be stored, and are not
  // passed on as settings of a run.
  Shell.RunSettings.clear();
  if (!parSet)
    for (int32_t i = 0; i < AdditionalParameters->Count(); ++i)
      Shell.RunSettings.push_back(AdditionalParameters->Strings(i));
  if (S.SilentMode) ConsoleOff = ConsoleSilent = true;
  if (S.ThreadRunnerMode) {
    ProcessTag = "THRDRUNNR";
    if (TimerLogLevel > 0)
      TimerLogLineAnsi("Command line logged from ProcessParams: " +
                       UTF8Encode(MaskedCommandLine(Params)));
  }
}

void TQuorvantaApp::AddRunProfile(const UnicodeString& Name) {
  parRunProfiles->Add(Name);
}

// ---- mutexes ----

UnicodeString TQuorvantaApp::MakeTrayIconMutexName() {
  return u"Global\\quorvanta$zirb$trayiconmutex";
}
bool TQuorvantaApp::ReserveTrayIconMutex() {
  return ReserveNamedMutex(FTrayIconMutex, MakeTrayIconMutexName());
}
void TQuorvantaApp::FreeTrayIconMutex() {
  FTrayIconMutex.reset();
}
bool TQuorvantaApp::TrayIconMutexCanBeReserved() {
  return NamedMutexCanBeReserved(FTrayIconMutex, MakeTrayIconMutexName());
}

// ---- stages ----

void TQuorvantaApp::InitStageTwo() {
  Checkpoint("InitStageTwo");
  try {
    OpenINIFile(CommandLineState, false, ProtectEditingProfiles);
  } catch (const std::exception& E) {
    const auto* Ex = dynamic_cast<const Exception*>(&E);
    ConsoleError(u"Cannot open configuration file: " +
                 (Ex ? Ex->Message() : UTF8DecodeLenient(E.what())));
    throw;
  }
  Checkpoint("InitStageTwo1");
  // Backup copies of the INI file rotate; a free ".bak" gets the file.
  if (UsingIniFile && QVUseIniWrite && QVUseIniWrite->ShiftBaks()) {
    const UnicodeString F = QVUseIniWrite->FileName();
    if (FileExistsLong(F)) CopyFileNoRedir(F, F + u".bak", false);
  }
  // The mail object of the process: run reports, digests and status mails.
  CreateGlobalSendEmailLogic();
  if (TSyncSendEmailLogic* Mail = GlobalSendEmailLogic()) {
    // Both callbacks look at Scheduler when they are called, so it may be created after this
    // stage; as long as it is null the answer is false.
    Mail->SchedulerRunning = [this] { return Scheduler && Scheduler->Running(); };
    Mail->ProfileRunning = [this](const UnicodeString& Name) {
      return Scheduler && Scheduler->CheckIfRunning(Name);
    };
  }
  Checkpoint("InitStageTwoX");
}

// Returns true on every path; a failed connection shows in CommunicationOK alone, which ShowStatus
// tests. The order of the tests matters: /STATUS together with /RUN= is a client of the scheduler,
// and a process with named runs does not become the scheduler.
bool TQuorvantaApp::InitStageThree() {
  WillBeStartingAsScheduler = false;
  const TCommandLineState& S = CommandLineState;
  if (S.StatusRequested || !S.ActivityReportArg.empty() || S.RunControl) {
    CommunicationOK = EnsurePipeServerOrClient(false, false);
    return true;
  }
  if (S.RunProfilesRequested) {
    CommunicationOK = false;
    return true;
  }
  // An installed service is the scheduler of its configuration.
  WillBeStartingAsScheduler =
      S.RunningAsService || (!ServiceSchedulesThisConfiguration() && SchedulerMutexCanBeReserved());
  CommunicationOK = false;
  return true;
}

void TQuorvantaApp::InitStageFour() {
  // Runners report to the scheduler through the communicator.
  if (CommandLineState.ReportProgressToScheduler) StartMultiComClient("InitStageFour");
}

// No mail object, as before stage two or after clean-up, counts as an empty store.
bool TQuorvantaApp::DigestStoreEmpty() {
  TSyncSendEmailLogic* Mail = GlobalSendEmailLogic();
  return !Mail || Mail->DigestStoreEmpty();
}

void TQuorvantaApp::CleanUpStageOne() {
  Checkpoint("ClUpSt1.0");
  // A run thread reports its end through the communicator: it goes first.
  AbortRunThreadsAndWait(30000);
  // What waits for the digest goes out before the program ends.
  FreeGlobalSendEmailLogic();
  FreeMultiCom();
  StopAndFreeProgressUpdateTimer();
  try {
    ShutdownDatabaseClient();
  } catch (const std::exception& E) {
    // A failed database shutdown is logged and goes no further, so that the clean-up still reaches
    // its end.
    CheckpointW(u"ClUpSt1EX:" + UTF8DecodeLenient(E.what()));
    WriteExceptionLogEntry(E, u"ShutDownFB", nullptr);
  }
  Checkpoint("ClUpSt1.A");
}
