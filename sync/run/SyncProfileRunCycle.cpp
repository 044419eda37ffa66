// The cycle of a run: its job parts and continuous repetitions, and one
// preparation and action part with its checks and run-before command.
#include <chrono>
#include <thread>

#include <unistd.h>

#include "Basics.h"
#include "BasicsPaths.h"
#include "DateUtils.h"
#include "LogWords.h"
#include "QVAnsiStringUtils.h"
#include "QVCheckpoints.h"
#include "QVExceptionReport.h"
#include "QVGlobal.h"
#include "QVUtilsSettings.h"
#include "RunCommand.h"
#include "ScopeGuard.h"
#include "SyncFileStuffUrls.h"
#include "SyncProfileEvents.h"
#include "SyncProfileRunClass.h"
#include "SyncProfileStorage.h"
#include "SyncShellHooks.h"
#include "SyncSideBases.h"
#include "UserIO.h"

namespace {

void TraceAbove9(const UnicodeString& Name, const char16_t* Where) {
  if (TimerLogLevel > 9) TimerLogLine(TimeStamp() + u" Profile " + Name + u", " + Where);
}

void CheckpointText(const UnicodeString& Text) {
  Checkpoint(WideToShortString(Text.substr(0, 255)));
}

bool IsSoft(std::exception_ptr E) {
  try {
    std::rethrow_exception(E);
  } catch (const SoftException&) {
    return true;
  } catch (...) {
    return false;
  }
}

UnicodeString ReportText(std::exception_ptr E, const UnicodeString& Where) {
  try {
    std::rethrow_exception(E);
  } catch (const std::exception& X) {
    return ExceptionReportText(X, Where);
  } catch (...) {
    return u"Unknown exception (" + Where + u")";
  }
}

const char16_t* const SupportSentence = u"Please contact our support for further information.";

} // namespace

// ---------------------------------------------------------------------------
// Job parts

void tSyncProfileRun::DoRun() {
  Checkpoint("DoRun 1");
  if (ThreadRunLogOpen() && LastRun > 0)
    LogLine(UnicodeString(u"Vorheriger Lauf war am") + u" " + DateTimeToStr(LastRun) + u": " +
            LastRunReport);
  TraceAbove9(Name, u"in DoRun");

  if (LastRunReport.find(u"Fehler beim Kopieren, Neuversuch nötig:") != UnicodeString::npos) {
    LogLine(u"Trying to resume the last package upload");
    bool ContinueNormally = true;
    TryResumingLastPackageUpload(ContinueNormally);
    Checkpoint("DoRun 1a");
    auto EndWithoutRun = [&] {
      // The resumed upload is this run's result.
      RunResult = WellRun == wrYes;
      ResultsShownOrUnattendedFinishedOK = true;
      DoSomeFinishingThings(false);
      if ((!RunFromScheduler || ShellParameters().RunnerProcess) && ProfileWasStarted)
        CheckIfNotificationsNeedToBeSent(true, true);
      if (ThreadRunLogOpen() && OurLogFile) {
        ThreadRunLog().CloseFile();
        ThreadRunLogOpen() = false;
      }
    };
    if (!ContinueNormally) {
      const UnicodeString Done = u"Done - profile does not need to be run normally after the "
                                 u"last package upload was retried.";
      LogLine(Done);
      if (TimerLogLevel > 0) TimerLogLine(TimeStamp() + u" " + Name + u" " + Done);
      EndWithoutRun();
      return;
    }
    Checkpoint("DoRun 1b");
    LogLine(u"Continuing normally after resuming the last package upload.\n\n");
    if (TimerLogLevel > 0)
      TimerLogLine(TimeStamp() + u" " + Name +
                   u" Continuing normally after resuming the last package upload.");
    LastRunReportSet = false;
    if (DoEnquireAborting(true, true)) {
      EndWithoutRun();
      return;
    }
    LastRunReport.clear();
  }

  Checkpoint("DoRun 2");
  PrevSR = nullptr;
  PartCounter = 1;
  ThisPartIsComplete = true;
  ThisPartIsAnAttempt = false;
  try {
    RunParts();
  } catch (...) {
    const std::exception_ptr E = std::current_exception();
    WellRun = wrNo;
    Failed = true;
    NotStartedMsg = RunExceptionMessage(E) + u" (" + RunExceptionClassName(E) + u")  @" +
                    RunExceptionAddress() + u", Checkpoints: " + CurrentCheckpointText();
    if (ThreadRunLogOpen() || (OurLogFile && ThreadRunLog().Append())) {
      ThreadRunLogOpen() = true;
      LogLine(u"Exception (RunOnce): " + NotStartedMsg);
    }
    ExceptionReport = ReportText(E, CurrentCheckpointText());
    if (!LastRunReportSet) {
      LastRunReport = ActionWasInvoked
                          ? ProgressPrefix + RunExceptionMessage(E)
                          : ProgressPrefix + u"Nicht gestartet" + u": " + NotStartedMsg;
      LastRunReportSet = true;
    }
    SaveLastRunReport();
  }
  FinishCycle();
}

void tSyncProfileRun::RunParts() {
  ContinuousRepeats = 0;
  size_t PoolIndex = 1; // 1-based into CharacterPoolForFolderMask
  if (SplitJobWithFolderMask) {
    if (!CharacterPoolForFolderMask.empty() &&
        StoredFolderMasks.find(u'?') != UnicodeString::npos && FilenameEncryption &&
        FoldernameEncryption)
      throw Exception(
          u"Job splitting with folder masks cannot be combined with folder name encryption.");
    ContinuousSync = false;
    SpeedUpFolderMask = true;
  } else {
    SplitJobWithFolderMask = false;
  }
  // Bounded: a split job by its pool, a partial run by the preparation's
  // parts, a continuous profile by an abort or its time window.
  bool Done = false;
  while (!Done) {
    StartLoggingCalled = false;
    ThisContinuesPartialRun = !ThisPartIsComplete;
    if (ThisPartIsComplete) {
      FolderMasks = StoredFolderMasks;
      if (SplitJobWithFolderMask) {
        if (PoolIndex > 1) {
          Reset(true, true, false);
          StartedAt = Now();
        }
        if (CharacterPoolForFolderMask.size() < PoolIndex)
          throw Exception(u"Character Pool Index Wrong");
        ReplaceTextKeepCase(FolderMasks, u"?",
                            UnicodeString(1, CharacterPoolForFolderMask[PoolIndex - 1]), true,
                            false);
        ++PoolIndex;
        if (FolderMasks.size() <= 5) ProgressPrefix = u"[" + FolderMasks + u"] ";
        LoadFolderMaskSpecificFields();
        OriginalLastRun = LastRun;
        OriginalLastRunReport = LastRunReport;
        PrevPartWasNotUsingCache = false;
      }
      if (ContinuousRepeats > 0) {
        Reset(true, true, false);
        StartedAt = Now();
        if (FinishUsingThisLogFileForContinuous) ContinuousRepeats = 0;
      }
    } else {
      if (!SR)
        SR = std::make_unique<tSyncResults>(IgnoreDeletionErrors);
      else if (!PrevSR)
        PrevSR = SR.get();
      Reset(true, true, true);
      Checkpoint("NextPart");
      ThisPartIsComplete = true;
      ++PartCounter;
      ThisPartIsAnAttempt = false;
    }
    Verifying = false;
    RunOnce();
    Checkpoint("BefCUD");
    Done = AllPartsDone();
    Checkpoint(Done ? "UDone:Y" : "UDone:N");
    if (!Done) {
      if (!ThisRunsInfo) {
        Checkpoint("DoRnA");
        StoreThisRunsNotificationInfo(true);
        Checkpoint("DoRnB");
        if (ThisPartIsComplete) Done = AllPartsDone();
        Checkpoint("DoRnC");
      }
      if (!Done && ThisPartIsComplete && ContinuousSync) {
        Checkpoint("DoRnD");
        WaitMinimumPause();
        Checkpoint("DoRnE");
        if (DoEnquireAborting(true, true) || AbortDueToTimeWindow(true))
          Done = true;
        else
          ++ContinuousRepeats;
        Checkpoint("DoRnF");
      }
    }
    if (Done && SplitJobWithFolderMask && PoolIndex <= CharacterPoolForFolderMask.size() &&
        !DoEnquireAborting(true, true) && !AbortDueToTimeWindow(true)) {
      if (UserHasClickedSkipOrAbort || !ActionWasInvoked)
        Done = !GetDecision(u"Continue with next part?", u"Bitte bestätigen", true, false, 20);
      else
        Done = false;
      // The next part starts afresh.
      if (!Done) ThisPartIsComplete = true;
    }
    Checkpoint("DoRnG");
  }
  Checkpoint("DoRnH");
  if (ContinuousSync && !FinishUsingThisLogFileForContinuous) {
    Checkpoint("DoRnI");
    if (OurLogFile && ThreadRunLog().Append()) {
      ThreadRunLogOpen() = true;
      Checkpoint("DoRnJ");
      EndLogging(ActionWasInvoked, true);
      Checkpoint("DoRnK");
    }
  }
}

void tSyncProfileRun::FinishCycle() {
  Checkpoint("DoRnL");
  if (RightRemoteListing && RightTraverser)
    CleanUpUnusedRemoteListingParts(RightCurrentRemoteListingFilename,
                                    RightRemoteListingPartNumber);
  if (LeftRemoteListing && LeftTraverser)
    CleanUpUnusedRemoteListingParts(LeftCurrentRemoteListingFilename, LeftRemoteListingPartNumber);
  Checkpoint("DoRnM");
  if (PartCounter > 1) {
    Checkpoint("DoRnN");
    FreeVolumeShadows();
    Checkpoint("DoRnO");
    if (!RunningUnattended && CopyToRightPath.empty()) {
      Checkpoint("DoRnP");
      DoSomeFinishingThings(false);
      Checkpoint("DoRun 3");
      RunPhase = rpShowingResults;
      if (!ThisRunsInfo && !Verifying) StoreThisRunsNotificationInfo(false);
      // The summary of every part is what the notification layer keeps;
      // until it does, the results of the run stand for it.
      NotifyShowResults(SR.get());
      Checkpoint("DoRun 4");
    }
    ResultsShownOrUnattendedFinishedOK = true;
  }
  if (OurLogFile) ThreadRunLogOpen() = false;
}

bool tSyncProfileRun::AllPartsDone() {
  bool R =
      (ThisPartIsComplete && !ContinuousSync) || EnquireAborting() || AbortDueToTimeWindow(true);
  if (!R) R = UserHasClickedSkipOrAbort || !ActionWasInvoked;
  if (R && !ThisPartIsComplete &&
      (DatabaseProbablyOutdated || DatabaseOriginallyThoughtToBeOutdated ||
       PrevPartWasNotUsingCache))
    SaveDatabaseAsOutdated = true;
  return R;
}

// ---------------------------------------------------------------------------
// One part

void tSyncProfileRun::RunOnce() {
  Checkpoint("Run____0");
  // A part after the first, or a repeat, stores its start again.
  StoreRunStart();
  // What the run stores on its way reaches the configuration in one write,
  // with the end of the stored start.
  const TConfigWritesHeld OneConfigWrite;
  TScopeGuard EndOfStart([this] { DropRunStart(false); });
  TraceAbove9(Name, u"in RunOnce");
  ProfileWasStarted = true;
  UserHasClickedSkipOrAbort = false;
  ThisRunsInfo = nullptr;
  LastErrorMsg.clear();
  ServerNotKnown = false;
  LastRunReportSet = false;
  NotificationMailFailed = false;
  // A part that ends before its action phase is no success of an earlier one.
  RunResult = false;
  TotalSteps = DetectMovedFiles && MVAction != mvaSyncInPlacesUnused ? 3 : 2;
  NotifyPreparatoryStep(1, TotalSteps, 0, u"Erstellen der Dateiliste", false, false, true);
  Aborted = false;
  ReallyRunningScheduled = RunFromScheduler;
  ResultsVerified = false;
  TakeMonitorThread();
  Checkpoint("Run____0D");
  DetermineRealPaths(true);
  // Until this run ends, the files of the sides are reached from their bases
  // without following links below them.
  const auto SideBases = RegisterSideBases(*this);
  Checkpoint("Run___01");
  TraceAbove9(Name, u"CP___02");
  Checkpoint("Run____1");

  CheckStoredSettings();

  Checkpoint("Run____2");
  if (StartedAt == 0) StartedAt = Now();
  Checkpoint("Run____3");
  if (AbortDueToTimeWindow(false)) return;

  if (RunningUnattended) {
    if (!UsingRealTimeData) LastRun = StartedAt;
    LastRunReport.clear();
    LastRunReportSet = false;
    if ((!ShellParameters().RunnerProcess || ProfileManualStart) && !MonitorChanges) {
      ReloadMemIniIfNeeded();
      SaveLastRunReport();
      WriteMemIniFile(false);
    }
  }
  TraceAbove9(Name, u"before StartLogging");
  StartLogging();
  if (!LogRefusal.empty()) {
    LastRunReport = ProgressPrefix + LogRefusal;
    LastRunReportSet = true;
    Failed = true;
    ReloadMemIniIfNeeded();
    SaveLastRunReport();
    WriteMemIniFile(false);
    RunResult = false;
    return;
  }
  if (UnendedRunStart > 0 && ThreadRunLogOpen()) {
    LogLine(UnendedRunText(UnendedRunStart));
    UnendedRunStart = 0;
  }
  Checkpoint("Run1");
  ActionsLog.reset();
  Checkpoint("Run2");
  ActionsLog = std::make_unique<TThreadsafeStringList>();
  Checkpoint("Run3");
  SendActionsLog = EmailFilesOverride == cbChecked ||
                   (EmailFilesOverride != cbUnchecked &&
                    (StrToInt64Def(ReadSettingString(u"EmailOptions", u"Main"), 0) & 256));
  Checkpoint("Run4");

  UnicodeString Before = ExecuteBefore;
  const size_t B = Before.find_first_not_of(u' '), E = Before.find_last_not_of(u' ');
  Before = B == UnicodeString::npos ? UnicodeString() : Before.substr(B, E - B + 1);
  Checkpoint("Run5");
  if (!Before.empty() && !RunBeforeCommand(Before)) {
    const bool GoOn =
        !RunningUnattended &&
        GlobalGetDecision(u"Trotz Fehlercodes des externen Befehls das Profil ausführen?",
                          u"Bitte bestätigen", false, false, 0);
    if (!GoOn) {
      // A command ended by the run's cancel did not fail on its own.
      LastRunReport = ProgressPrefix + (DoEnquireAborting(false, false)
                                            ? UnicodeString(u"Operation abgebrochen")
                                            : UnicodeString(u"Error running \"before\" script"));
      LastRunReportSet = true;
      ReloadMemIniIfNeeded();
      Failed = true;
      LogLine(LastRunReport);
      SaveLastRunReport();
      WriteMemIniFile(false);
      RunResult = false;
      return;
    }
  }

  Checkpoint("Run7");
  Checkpoint("Run00001");
  TraceAbove9(Name, u"before calling PrepareSyncAndFileLists");
  bool Ok = false;
  try {
    Ok = PrepareSyncAndFileLists(true);
  } catch (...) {
    const std::exception_ptr X = std::current_exception();
    const UnicodeString Text = u"Error " + RunExceptionMessage(X) + u" @ " + RunExceptionAddress() +
                               u" " + CurrentCheckpointText();
    NotStartedMsg = NotStartedMsg.empty() ? Text : NotStartedMsg + u" - " + Text;
    if (!IsSoft(X)) {
      ExceptionReport = ReportText(X, CurrentCheckpointText());
      if (ThreadRunLogOpen()) LogLine(ExceptionReport);
      if (!RunningUnattended) HandleException(X, true, u"RunOnce");
    }
    Ok = false;
  }
  if (!Ok) {
    CheckpointText(u"NotOK:" + NotStartedMsg);
    NotStartedMsg += u", preparation not OK";
  }
  Checkpoint("Run____4");
  if (Ok && !DoEnquireAborting(false, true)) {
    Checkpoint("Run00002");
    // Versions and deleted files outside the sides, as the preparation named
    // them, are reached through descriptors from "/" like the sides' files.
    const auto OwnFolders = RegisterOwnFolders(*this);
    bool ShowPreviewAgain = false;
    Action(false, ShowPreviewAgain);
    Checkpoint("Run0002x");
  }
  ProcessMessagesKeepLastError();
  if (!Ok) CloseTheDatabase();
  Checkpoint("Run00100");
  RunResult = WellRun == wrYes;
  Checkpoint("Run____5");
  FillComputerAndVolumeFields(false);
  if (!ErrorHasOccurred()) LastRunNoError = LastRun;
  if (!LastRunReportSet && NotStartedMsg.empty() && AbortDueToTimeWindow(false))
    NotStartedMsg = u"Ende des Zeitfensters";
  if (!LastRunReportSet && !NotStartedMsg.empty()) {
    LastRunReport = ProgressPrefix + u"Nicht gestartet" + u": " + NotStartedMsg;
    LastRunReportSet = true;
  }
  // The log gets its summary and its report in the name while it is still
  // open; freeing the run would close it bare.
  if (OurLogFile && ThreadRunLogOpen()) EndLogging(ActionWasInvoked, false);
  Checkpoint("Run____5a");
  SaveRunOutcome();
  Checkpoint("Run____5b");
  NotifyReleasePreviewWindow();
  Checkpoint("Run____5c");
  if (!ContinuousSync && !FTPDisconnected) DisconnectFTP();
  Checkpoint("Run____6");
  DoSomeFinishingThings(false);
  Checkpoint("Run END");
}

void tSyncProfileRun::CheckStoredSettings() {
  auto PasswordProblem = [&](const char16_t* Missing, const char16_t* Exc) {
    const UnicodeString First = u"The Encryption Password in this profile is " +
                                UnicodeString(Missing) + u". Please re-enter it in the profile.";
    const UnicodeString Cause =
        u"This may have been caused by a Quorvanta update. We apologize for the inconvenience.";
    if (!RunningUnattended) GlobalWarning(First + u"\n\n" + Cause + u"\n\n" + SupportSentence);
    if (ThreadRunLogOpen()) {
      LogLine(u"The Encryption Password in this profile is " + UnicodeString(Missing) +
              u". Please Re-Enter it in the profile.");
      LogLine(Cause);
      LogLine(SupportSentence);
    }
    throw ERunException(Exc);
  };
  if (EncryptionLevel > 0 && EncryptionPassword.empty())
    PasswordProblem(u"missing", u"Missing Encryption Password - Please Re-Enter in Profile");
  if (TextLooksDamaged(StoredLeftPath) || TextLooksDamaged(StoredRightPath))
    throw ERunException(u"Invalid Base Path(s)");
  if (TextLooksDamaged(StoredFileMasks) || TextLooksDamaged(StoredExcludeFileMasks) ||
      TextLooksDamaged(StoredFolderMasks))
    throw ERunException(u"Invalid File Mask(s)");
  if (EncryptionLevel > 0 && TextLooksDamaged(EncryptionPassword))
    PasswordProblem(u"invalid", u"Invalid Encryption Password - Please Re-Enter in Profile");
  // What the copier cannot do yet is refused rather than copied plain and
  // reported as success: packages carried to the first stage's folder of an
  // interim copy on the Internet, slice archives ended at a size limit, and
  // the legacy content encryption. Levels 3 to 6 encrypt archives: copies to
  // the right are zipped (the preparation turns compression on), and a
  // profile that only copies right to left writes no archive.
  const bool EncryptionWorks = EncryptionLevel == 0 || ZIPEncryption();
  const bool PackagesWork =
      !UseZIPPackages || CapabilitiesOfSide(IntermediateRightPath, RightFTPSettings).Local;
  const bool Zips =
      CompressIndividuallyR || EncryptionLevel >= 4 || (EncryptionLevel > 0 && LeftToRight);
  const bool SizeLimit = MaxPackageSize > 1024 && MaxPackageSize < (int64_t(1) << 40);
  if (!PackagesWork || !EncryptionWorks || (Zips && PartialFileUpdating && SizeLimit))
    throw ERunException(u"Zipped or encrypted copies are not available in this version");
}

void tSyncProfileRun::SaveRunOutcome() {
  if (!EnquireCanSaveProfiles() || Name.empty()) return;
  if (UsingRealTimeData && NothingToDoReported && LastRunReport == NothingToDoText &&
      !ResultTextMeansFailure(PrevRunReport) &&
      PrevRunReport != u"Kann nicht auf linken Dateipfad zugreifen" &&
      PrevRunReport != u"Kann nicht auf rechten Dateipfad zugreifen") {
    LastRunReport = PrevRunReport;
    LastRun = OriginalLastRun;
    NothingDoneActually = true;
  }
  // A scheduled run in the main thread of the scheduler's own process
  // leaves the fields to the scheduler.
  const bool SchedulerSaves = RunFromScheduler && IsMainThread && !ShellParameters().RunnerProcess;
  // Saving reads the stored options back into this object: a copier
  // status shown from the main thread meanwhile would read them as they
  // change.
  DropProgressTimerCalls();
  if (!ProfileReadOnly && !SchedulerSaves)
    WithStoredSettings([this] { SaveSpecificFields(!RunningUnattended, true, false, true, true); });
  ReloadMemIniIfNeeded();
  SaveLastRunReport();
  WriteMemIniFile(false);
}

// ---------------------------------------------------------------------------
// Run-before command

UnicodeString tSyncProfileRun::CommandForLog(const UnicodeString& Command) const {
  UnicodeString R;
  size_t i = 0;
  // Word by word: secret switches keep their name and lose their value.
  while (i < Command.size()) {
    size_t j = Command.find(u' ', i);
    if (j == UnicodeString::npos) j = Command.size();
    R += MaskSecretParam(Command.substr(i, j - i));
    if (j < Command.size()) R += u' ';
    i = j + 1;
  }
  // The profile's own secrets, wherever they stand.
  for (const UnicodeString* Secret : {&EncryptionPassword, &ExternalToolPassword, &mainthread_pass})
    if (Secret->size() >= 3) R = ReplaceAll(R, *Secret, u"*****");
  return R;
}

std::vector<TCommandPlaceholder> tSyncProfileRun::CommandPlaceholders(bool ForRunAfter) {
  // Before the preparation names this run's paths, the resolved ones.
  const UnicodeString L =
      StripLoginFromPath(ThisLeftPath.empty() ? RealLeftPath : ThisLeftPath, false);
  const UnicodeString R =
      StripLoginFromPath(ThisRightPath.empty() ? RealRightPath : ThisRightPath, false);
  std::vector<TCommandPlaceholder> P = {
      {u"$LEFT", L},
      {u"$RIGHT", R},
      {u"$LEFTDRIVE", ExtractDriveOrUNCRoot(StripLoginFromPath(RealLeftPath, false))},
      {u"$RIGHTDRIVE", ExtractDriveOrUNCRoot(StripLoginFromPath(RealRightPath, false))},
      {u"$LOGFILE", StripLoginFromPath(LogFileName, false)}};
  if (ForRunAfter) {
    P.push_back({u"$RESULT", ErrorHasOccurred() ? u"BAD" : u"GOOD"});
    P.push_back({u"$MSG", LastRunReport});
  }
  // The value itself: it is one argument, or quoted when a shell reads it.
  P.push_back({u"$PROFILE", Name});
  return P;
}

bool tSyncProfileRun::ExecProfileCommand(const UnicodeString& Command,
                                         const std::vector<TCommandPlaceholder>& Placeholders,
                                         int32_t TimeoutSeconds) {
  const UnicodeString Shown = CommandForLog(Command);
  const TPreparedCommand P = PrepareCommand(Command, Placeholders);
  if (P.NotToday) return false;
  // "HTTP GET " and "RUN PROFILE " start no program and log nothing here.
  bool WordResult = false;
  if (RunCommandWord(P, WordResult)) return WordResult;
  // Prefixes only: nothing starts.
  if (P.Argv.empty()) return false;
  // The profile's user runs its commands as it runs its copies; a command
  // that cannot start as that user does not start as this process's.
  TCommandAccount Account;
  TExecOptions Options;
  UnicodeString AsUser;
  if (!RunAsUser.empty()) {
    AsUser = u" as user " + RunAsUser;
    UnicodeString Why;
    if (!FindRunAsAccount(Account))
      Why = u"No such user account on this system";
    else if (geteuid() == 0)
      Options.Account = &Account;
    else if (Account.Uid != geteuid())
      Why = u"Running as another user needs root rights on this system";
    if (!Why.empty()) {
      CommandFailedForUser(u"Cannot run " + Shown + AsUser + u": " + Why);
      return false;
    }
  }
  const TCommandResult R = ExecAndWait(
      P,
      [this, TimeoutSeconds](int32_t HalfSeconds) {
        return (TimeoutSeconds <= 0 || HalfSeconds < 2 * TimeoutSeconds) &&
               WaitingCallbackFunc(HalfSeconds);
      },
      nullptr, Options);
  if (!R.Started && Options.Account) {
    CommandFailedForUser(u"Cannot run " + Shown + AsUser + u": " + UTF8Decode(strerror(R.Error)));
    return false;
  }
  // The pause a "*NNN*" asks for, in steps a stop of the run ends.
  if (R.Started && P.PauseSeconds > 0)
    for (int32_t Step = 0; Step < P.PauseSeconds * 10 && WaitingCallbackFunc(Step / 5); ++Step)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (P.NoWait && R.Started) return true;
  const bool Ok = R.Finished && R.ExitCode == 0;
  UnicodeString Line;
  if (!R.Started)
    Line = u"Fehler beim Ausführen von " + Shown + u": " + UTF8Decode(strerror(R.Error));
  else if (Ok)
    Line = u"Erfolgreich ausgeführt: " + Shown;
  else
    // 259: still running when the wait ended.
    Line = u"Ausgeführt " + Shown + u", Exit Code=" +
           (R.Finished ? IntToStr(R.ExitCode) : UnicodeString(u"259"));
  LogLine(Line);
  if (ActionsLog) ActionsLog->Add(Line);
  return Ok;
}

void tSyncProfileRun::CommandFailedForUser(const UnicodeString& Line) {
  LogLine(Line);
  if (ActionsLog) ActionsLog->Add(Line);
  ConsoleWarning(u"[" + Name + u"]: " + Line);
  Failed = true;
}

bool tSyncProfileRun::RunBeforeCommand(const UnicodeString& Command) {
  CheckpointText(u"RunCMDL:" + CommandForLog(Command));
  const std::vector<TCommandPlaceholder> P = CommandPlaceholders(false);
  Checkpoint("Run6");
  Checkpoint("ExecBef");
  return ExecProfileCommand(Command, P);
}

bool tSyncProfileRun::WaitingCallbackFunc(int32_t HalfSeconds) {
  (void)HalfSeconds;
  return !DoEnquireAborting(true, true) && !AbortDueToTimeWindow(true);
}
