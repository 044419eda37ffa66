// The profile run driver: start checks, the retry loop, the copy through an
// interim folder and the end of a run.
#include <chrono>
#include <thread>

#include "LogWords.h"
#include "QVFolderTraverse.h"
#include "Basics.h"
#include "BasicsPaths.h"
#include "DateUtils.h"
#include "QVCheckpoints.h"
#include "QVGlobal.h"
#include "QVUtilsSettings.h"
#include "QVWideStrings.h"
#include "SyncProfileEvents.h"
#include "SyncNotificationRecords.h"
#include "SyncProfileRunClass.h"
#include "SyncProfileStorage.h"
#include "ScopeGuard.h"
#include "SyncShellHooks.h"
#include "SysUtilsW.h"
#include "UserIO.h"

UnicodeString RunExceptionMessage(std::exception_ptr E) {
  try {
    std::rethrow_exception(E);
  } catch (const Exception& X) {
    return X.Message();
  } catch (const std::exception& X) {
    return UTF8Decode(X.what());
  } catch (...) {
    return u"Unknown exception";
  }
}

UnicodeString RunExceptionClassName(std::exception_ptr E) {
  try {
    std::rethrow_exception(E);
  } catch (const Exception& X) {
    return X.ClassName();
  } catch (const std::exception&) {
    return u"std::exception";
  } catch (...) {
    return u"Exception";
  }
}

UnicodeString RunExceptionAddress() {
  // A C++ exception carries no fault address; the reports keep their shape.
  return u"00000000";
}

namespace {

bool MainSettingOn(const char16_t* Key) {
  const UnicodeString V = ReadSettingString(Key, u"Main");
  return !V.empty() && V != u"0";
}

} // namespace

bool tSyncProfileRun::Run(tInvokeType _InvokeType, bool _Unattended, bool _FromScheduler,
                          bool WithPreview, bool CanRunDisabled, int32_t TheRunID) {
  (void)WithPreview;
  Checkpoint("Run0");
  RunID = TheRunID;
  SpecialFilesAtStart = SpecialFilesNotCopied.load();
  HardLinksCopiedSeparately = 0;
  InvokeType = _InvokeType;
  RunFromScheduler = _FromScheduler;
  RunResult = false;
  SetCaseSensitiveMode(CaseSensitiveMode);
  // The thread's flag must not point into this object once Run returns,
  // whichever way it does.
  const TAbortFlagRef OuterAbortFlag = CurrentThreadAbortFlag;
  TScopeGuard RestoreAbortFlag([&] { CurrentThreadAbortFlag = OuterAbortFlag; });
  CurrentThreadAbortFlag = GetAbortFlagPointer();
  // In the main thread ProfileManualStart keeps what the shell set for a
  // run started by hand.
  if (!IsMainThread) StartedInThread = true;
  ProfileMainThreadId = GetCurrentThreadId();
  if (StartedAt == 0) StartedAt = Now();
  // The thread's protocol log is named after the run from here on.
  ThreadProtocolLogName() = u"-RUNNING-" + MakeValidFileName(Name) + u" (started " +
                            MakeValidFileName(FormatDateTime(u"yyyy-mm-dd hh:nn:ss", StartedAt)) +
                            u")";
  if (ThreadProtocolLogOpen() && ThreadProtocolLog().IsOpenForOutput()) {
    ThreadProtocolLog().CloseFile();
    ThreadProtocolLogOpen() = false;
    ThreadProtocolLogTried() = false;
    EnsureThreadProtocolLog();
  }
  Failed = false;
  StopWasAsked = false;
  StoppedOverMemoryLimit = SideUnavailable = EmptySourceRefused = false;
  ThreadRunLogOpen() = false;
  if (TimerLogLevel >= 1) TimerLogLine(TimeStamp() + u" Running profile " + Name);

  if (Disabled && !CanRunDisabled) {
    if (TimerLogLevel >= 1) TimerLogLine(TimeStamp() + u" Not running disabled job: " + Name);
    ConsoleMessage(u"[" + Name + u"]: Not running disabled job. Override with /T parameter.");
    return false;
  }
  if (ConsoleShowsRunDetails()) ConsoleMessage(u"[" + Name + u"]: Starting job.");
  ProcessAdditionalParameters();

  if (MainSettingOn(u"DetectInternet") &&
      (_FromScheduler || MainSettingOn(u"DetectInternetEvenManually")) &&
      !IgnoreInternetConnectivityCheck) {
    Checkpoint("DetectInternet");
    if (!InternetConnectionCheckOK(_Unattended)) {
      if (TimerLogLevel >= 1)
        TimerLogLine(TimeStamp() + u" Not running job due to internet connection check: " + Name);
      return false;
    }
  }

  txtCopying = TestIntegrityMode != 0 ? u"Teste" : u"Kopiere";
  RunWasIntended = true;
  RunPhase = rpPreparing;
  if (TestIntegrityMode >= 1) ApplyIntegrityTestMode();
  ProfileRetryCounter = 0;
  ListingRetryCounter = 0;
  CompleteReruns = 0;
  FirstRunOfThisStart = SummaryInfo ? SummaryInfo->Runs.size() : 0;
  OriginalLastRun = LastRun;
  OriginalLastRunReport = LastRunReport;

  if (!CheckIfMutexOK()) {
    ConsoleError(u"Not running " + Name + u" because it is still running in another process.");
    TimerLogLine(TimeStamp() +
                 u" Not running job because it seems to be already running (mutex): " + Name);
    return false;
  }

  // This process holds the profile's lock: a start still stored is that of
  // a run that ended without storing its end (killed, or a power cut).
  UnendedRunStart = StoredRunStart(Name);
  if (UnendedRunStart > 0) ConsoleWarning(u"[" + Name + u"]: " + UnendedRunText(UnendedRunStart));
  StoreRunStart();

  if (!NoLogging) LogEventInfo(6, 10, u"Profile Started: " + Name, UnicodeString(), this, false);

  std::exception_ptr Escaped;
  // The SSH connection the run's calls share ends with the run, however it
  // ends.
  SshShare = std::make_shared<TSshShare>();
  try {
    RetryLoop(_Unattended, _FromScheduler);
  } catch (...) {
    Escaped = std::current_exception();
  }
  SshShare->Close();
  SshShare.reset();
  DropRunStart(true);
  EndOfRun();
  if (Escaped) std::rethrow_exception(Escaped);
  // A cycle that failed after an earlier part went well, an incomplete or an
  // aborted run is no success: the caller must not read it as one.
  return RunResult && !ErrorHasOccurred();
}

void tSyncProfileRun::ApplyIntegrityTestMode() {
  LeftToRight = RightToLeft = true;
  for (bool* B : {&ExactMirrorDeletes,
                  &ExactMirrorOverwritesNewerFiles,
                  &DetectMovedFiles,
                  &DetectRenamedFiles,
                  &VerifyAfterCopy,
                  &DontScanDest,
                  &DontAddFiles,
                  &DontReplaceFiles,
                  &RemoveEmptyFolders,
                  &DeleteNonMatchingFilters,
                  &DeleteDeselected,
                  &DeleteNonMatchingMasks,
                  &NeedArchiveFlags,
                  &ResetArchiveFlags,
                  &FilterSizes,
                  &FilterTimestamps,
                  &TimeFilterFolders,
                  &UseTargetDate,
                  &UseReferenceList,
                  &DetectDateConflicts,
                  &DetectStructConflicts,
                  &WarnReadOnly,
                  &WarnLarger,
                  &WarnNewer,
                  &UseVersionsFolder,
                  &MultipleVersions,
                  &CleanUpVersions,
                  &UseZIPPackages,
                  &PartialFileUpdating})
    *B = false;
  MoveFilesMode = mmCopy;
  BinaryCompMode = bcmNone;
}

void tSyncProfileRun::RetryLoop(bool _Unattended, bool _FromScheduler) {
  // Each round is one try; ShouldRerunProfile bounds the count by
  // MaximumReruns, or an abort or the time window ends it.
  do {
    Checkpoint("RunR");
    Failed = false;
    BrokenOffCode = 0;
    if (EnquireLogging() && !ThreadRunLogOpen() && !NoLogging && !PreLogBuffer)
      PreLogBuffer = std::make_unique<TStringList>();
    if (!SR) SR = std::make_unique<tSyncResults>(IgnoreDeletionErrors);
    ++ProfileRetryCounter;
    ThisRunStartedAt = Now();
    WillBeReRun = false;
    NeedToReRunCompletely = false;
    NotStartedMsg.clear();
    Connection1.DisconnectName.clear();
    Connection2.DisconnectName.clear();
    try {
      DecideUnattendedMode(_Unattended, _FromScheduler);
      Checkpoint("RunT");
      const size_t Lead = IntermediateRightPath.find_first_not_of(u' ');
      IntermediateRightPath =
          Lead == UnicodeString::npos ? UnicodeString() : IntermediateRightPath.substr(Lead);
      if (IntermediateRightPath.empty() || !LeftToRight)
        DoRun();
      else
        InterimCopy();
    } catch (...) {
      const std::exception_ptr E = std::current_exception();
      const UnicodeString Msg = RunExceptionMessage(E);
      WellRun = wrNo;
      LastRunReport =
          ProgressPrefix + u"FEHLER" + u" (Run): " + Msg + u" @ " + RunExceptionAddress();
      LastRunReportSet = true;
      SaveLastRunReport();
      Failed = true;
      if (ThreadRunLogOpen()) LogLine(u"Exception (DoRun): " + Msg);
      if (TimerLogLevel > 0)
        TimerLogLine(TimeStamp() + u" Exception (DoRun) in profile " + Name + u": " + Msg);
      if (IsMainThread) GlobalWarning(Msg);
    }
    Checkpoint("RunU");
    FreeVolumeShadows();
  } while ((NeedToReRunCompletely || ErrorHasOccurred()) && !DoEnquireAborting(false, true) &&
           !AbortDueToTimeWindow(true) && ShouldRerunProfile());
}

void tSyncProfileRun::StoreRunStart() {
  if (RunStartStored) return;
  RecordRunStart(StartedAt);
  RunStartStored = true;
}

void tSyncProfileRun::DropRunStart(bool Write) {
  if (!RunStartStored) return;
  RemoveRunStart();
  RunStartStored = false;
  if (Write) WriteMemIniFile(false);
}

void tSyncProfileRun::EndOfRun() {
  try {
    if (!ThisRunsInfo) StoreThisRunsNotificationInfo(true);
    if (!RealTimeFile.empty()) {
      const bool Deleted = DeleteFileLong(RealTimeFile);
      const int Err = errno;
      if (!LogFileName.empty() && ThreadRunLogOpen()) {
        if (Deleted) {
          if (ProgramLoggingOptions() & 32) LogLine(u"Deleted real-time info file " + RealTimeFile);
        } else {
          LogLine(u"Could not delete real-time info file " + RealTimeFile + u": Error " +
                  IntToStr(Err) + u" (" + UTF8Decode(strerror(Err)) + u")");
        }
      }
    }
    CheckLogFileClosed();
    CheckIfNotificationsNeedToBeSent(true, true);
    if ((ShellParameters().RunnerProcess || StartedInThread) && !ProfileCompletedMsgSent &&
        (!VerifyResults || ResultsVerified || UsingRealTimeData)) {
      if (LastRunReport.empty())
        LastRunReport = ProgressPrefix + u"Profilausführung abgeschlossen.";
      ProfileCompletedMsgSent = true;
    }
  } catch (...) {
    // The mutex below is freed whatever happened above.
    CleanUpAfterRun();
    throw;
  }
  CleanUpAfterRun();
  if (TimerLogLevel >= 1) TimerLogLine(TimeStamp() + u" Completed profile " + Name);
  Checkpoint("RunX");
}

void tSyncProfileRun::CleanUpAfterRun() {
  if (!ContinuousSync) FreeMutex();
}

void tSyncProfileRun::DecideUnattendedMode(bool _Unattended, bool _FromScheduler) {
  if (!_FromScheduler && AlwaysUnattended && !_Unattended && IsDangerousProfile(false)) {
    // The question hook of this program answers with its default: no.
    if (!GlobalGetDecision(
            u"Dieses Profil könnte gefährlich sein, denn es benutzt die exakte Spiegelung "
            u"\nunter Umgehung einiger Warnungen im unbeaufsichtigten Modus.\n\nSoll es "
            u"wirklich unbeaufsichtigt laufen?\n\nEs könnten dabei neuere Dateien mit älteren "
            u"überschrieben werden (falls\nfür die exakte Spiegelung erforderlich), sowie "
            u"Dateien gelöscht werden,\ndamit die gespiegelte Seite genau dem Original "
            u"entspricht.",
            u"Bitte bestätigen", false, false, 0))
      AlwaysUnattended = false;
  }
  // This program has no password-check mode.
  const bool Proposition = AlwaysUnattended ? true : _Unattended;
  RunningUnattended = EnquireRunningUnattended(Proposition);
}

void tSyncProfileRun::InterimCopy() {
  CopyToRightPath = IntermediateRightPath;
  CopyToRightPathAW = UTF8Encode(IntermediateRightPath);
  CheckExistingFilesRight = true;
  const bool SavedRecycle = RecycleOverwrittenFiles;
  RecycleOverwrittenFiles = false;
  NowCopyingToInterim = true;
  auto EndStageOne = [&] {
    NowCopyingToInterim = false;
    CopyToRightPath.clear();
    CopyToRightPathAW.clear();
    RecycleOverwrittenFiles = SavedRecycle;
    if (Database) CloseTheDatabase();
  };
  try {
    DoRun();
  } catch (...) {
    EndStageOne();
    throw;
  }
  EndStageOne();

  if (WellRun != wrYes || DoEnquireAborting(false, true)) return;
  if (!ContinueAfterInterimIncomplete && CopyOnly < 1 &&
      LastRunReport.find(u"UNVOLLSTÄNDIG: ") != UnicodeString::npos)
    return;

  OrigStoredLeft = StoredLeftPath;
  OrigThisLeftPath = ThisLeftPath;
  StoredLeftPath = IntermediateRightPath;
  OrigMove = MoveFilesMode;
  const bool SWarnMoving = WarnMoving, SExactDel = ExactMirrorDeletes,
             SExactOver = ExactMirrorOverwritesNewerFiles, SMoveDel = DoMoveDeletedFilesIntoFolder,
             SDemL = DoNotDemangleLeft, SDemR = DoNotDemangleRight;
  const UnicodeString StageOneReport = LastRunReport;
  auto EndStageTwo = [&] {
    NowCopyingFromInterim = false;
    DoNotDemangleLeft = SDemL;
    DoNotDemangleRight = SDemR;
    StoredLeftPath = OrigStoredLeft;
    MoveFilesMode = OrigMove;
    WarnMoving = SWarnMoving;
    ExactMirrorDeletes = SExactDel;
    ExactMirrorOverwritesNewerFiles = SExactOver;
    DoMoveDeletedFilesIntoFolder = SMoveDel;
    OrigStoredLeft.clear();
  };
  try {
    WarnMoving = ExactMirrorDeletes = ExactMirrorOverwritesNewerFiles =
        DoMoveDeletedFilesIntoFolder = false;
    CopyToRightPath.clear();
    Reset(true, false, false);
    RealLeftPath.clear();
    ThisLeftPath.clear();
    LeftAW.clear();
    MoveFilesMode = mmDeleteIdenticalSource;
    DoNotDemangleLeft = DoNotDemangleRight = true;
    NowCopyingFromInterim = true;
    DoRun();
  } catch (...) {
    EndStageTwo();
    throw;
  }
  EndStageTwo();
  if (NothingToDoReported && LastRunReport == NothingToDoText) {
    LastRunReport = StageOneReport;
    LastRunReportSet = true;
    ReloadMemIniIfNeeded();
    SaveLastRunReport();
    WriteMemIniFile(false);
  }
  if (EnquireCanSaveProfiles() && !Name.empty() && !ProfileReadOnly && !ConfigurationReadOnly) {
    WithStoredSettings([this] { SaveToRegistry(true); });
  }
}

bool tSyncProfileRun::ShouldRerunProfile() {
  if (AbortDueToTimeWindow(true)) return false;
  if (NeedToReRunCompletely && CompleteReruns < MaxCompleteReruns) {
    ++CompleteReruns;
    Reset(false, false, false);
    return true;
  }
  if (AvoidLockedFilesRerun && CurrentSR) {
    // Only locked or vanished files kept the run from completing.
    const int64_t P =
        int64_t(CurrentSR->FilesWithAccessProblems) + CurrentSR->FilesThatNoLongerExist;
    const int64_t C = int64_t(CurrentSR->FilesCopiedL2R) + CurrentSR->FilesCopiedR2L;
    if (P != 0 && C + P >= LeftFileCountToCopy + RightFileCountToCopy &&
        LastRunReport.rfind(u"UNVOLLSTÄNDIG: " + IntToStr(C) + u" " + u"kopiert", 0) == 0)
      return false;
  }
  if (ServerNotKnown) return false;
  if (!InfiniteReruns && ProfileRetryCounter + ListingRetryCounter > MaximumReruns) return false;
  if (!(RetryProfile || DoRerunDueToListingProblem) || UnrecoverableError ||
      RunningShutdownProfile || UserHasClickedSkipOrAbort)
    return false;
  if (RetryAfterSeconds < 10) RetryAfterSeconds = 10;
  if (InfiniteReruns && ReallyRunningScheduled && !ShellParameters().RunnerProcess) {
    // The scheduler plans the retry.
    ScheduleARetry = true;
    return false;
  }
  WillBeReRun = true;
  StoreThisRunsNotificationInfo(false);
  CheckIfNotificationsNeedToBeSent(false, false);
  bool Aborted = false;
  if (!AbortDueToTimeWindow(true)) {
    const int32_t Rounds = RetryAfterSeconds * 10;
    for (int32_t i = 1; i <= Rounds; ++i) {
      if (i % 20 == 1)
        NotifyPreparatoryStep(-2, TotalSteps, 0, u"Fehler - warte auf Neuversuch (" + Name + u")",
                              false, false, true);
      ProcessMessagesKeepLastError();
      RunSleep(100);
      ProcessMessagesKeepLastError();
      if (i % 10 == 0) Status(u"Warte auf Zugriff");
      if (DoEnquireAborting(false, true)) {
        NotifyPreparatoryStep(
            -1, -1, -1, DateTimeToStr(LastRun) + u"-" + TimeToStr(Now()) + u"\x01" + LastRunReport,
            false, true, false);
        Aborted = true;
        break;
      }
    }
  }
  if (Aborted || AbortDueToTimeWindow(true)) return false;
  Reset(true, true, false);
  ThisPartIsAnAttempt = true;
  return true;
}

bool tSyncProfileRun::InternetConnectionCheckOK(bool Unattended) {
  (void)Unattended;
  // No connectivity probe on this host: the check passes.
  return true;
}

void tSyncProfileRun::RunSleep(uint32_t Milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(Milliseconds));
}
