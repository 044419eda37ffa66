// Notification decisions: what each run did, whether it deserves a mail, and
// when the pending mails of a profile's runs go out.
#include <exception>

#include "Basics.h"
#include "DateUtils.h"
#include "QVApplication.h"
#include "QVCheckpoints.h"
#include "QVGlobal.h"
#include "SyncNotificationRecords.h"
#include "SyncProfileRunClass.h"
#include "SyncProfileSharedClass.h"
#include "SyncProfileStorage.h"
#include "SyncShellHooks.h"
#include "UserIO.h"

namespace {

const UnicodeString NothingToDo = u"Es gab nichts zu tun.";
const UnicodeString DriveMissing = u"Datenträger konnte nicht gefunden werden: ";

bool Contains(const UnicodeString& S, const UnicodeString& Part) {
  return S.find(Part) != UnicodeString::npos;
}

int64_t EmailOptionsWord() {
  return PackEmailOptions(ProgramSettings);
}

// A copy of List (nullptr stays nullptr).
std::unique_ptr<TThreadsafeStringList> CopyOf(const TThreadsafeStringList* List,
                                              const char16_t* Name) {
  if (!List) return nullptr;
  auto C = std::make_unique<TThreadsafeStringList>(Name);
  for (int32_t i = 0; i < List->Count(); ++i)
    C->Add(List->Strings(i));
  return C;
}

} // namespace

void tSyncProfileRun::SaveReportToProfile() {
  if (!EnquireCanSaveProfiles() || Name.empty()) return;
  ReloadMemIniIfNeeded();
  SaveLastRunReport();
  WriteMemIniFile(false);
}

const tSyncResults* tSyncProfileRun::ResultsOfThisStart() const {
  if (!SummaryInfo || SummaryInfo->Runs.size() <= FirstRunOfThisStart + 1) return nullptr;
  StartTotals = std::make_unique<tSyncResults>(IgnoreDeletionErrors);
  SummaryInfo->AddRunResults(*StartTotals, FirstRunOfThisStart);
  return StartTotals.get();
}

void tSyncProfileRun::StoreThisRunsNotificationInfo(bool CanInvokeStatisticsVerification) {
  if (!RunWasIntended || Verifying) return;
  Checkpoint("StoreNot");
  if (!SummaryInfo) {
    auto S = std::make_shared<tProfileSummaryInfo>(IgnoreDeletionErrors);
    S->Name = Name;
    S->ProfileInfosPlainText = ProfileInfosPlainText(false, false);
    S->RunningUnattended = RunningUnattended;
    S->ReallyRunningScheduled = ReallyRunningScheduled;
    S->Scheduled = ScheduledNormally || CheckNetwork || MonitorChanges;
    S->RunningStartupProfile = RunningStartupProfile;
    S->RunningShutdownProfile = RunningShutdownProfile;
    S->SendActionsLog = SendActionsLog;
    S->UseZIPPackages = UseZIPPackages;
    S->UseRemoteUnzipService = UseRemoteUnzipService;
    S->NoEmail = NoEmail;
    S->AddRecipients = AddRecipients;
    S->NoDriveMissingEmail = NoDriveMissingEmail;
    S->EmailOnlyWhenError = EmailOnlyWhenError;
    S->EmailDontAttachFile = EmailDontAttachFile;
    S->EmailIfNothing = EmailIfNothing;
    S->NoLogFileAttach = NoLogFileAttach;
    S->OverrideRecipients = OverrideRecipients;
    S->StartedAt = StartedAt;
    SummaryInfo = std::move(S);
  }
  if (!ThisRunsInfo) ThisRunsInfo = SummaryInfo->AddRunInfo();
  tProfileRunInfo& R = *ThisRunsInfo;
  // The run's results, its lists and its counters stay the run's: its
  // summary line and exit code read them after the run. The record keeps
  // copies as they stand now.
  R.SR = std::make_unique<tSyncResults>(IgnoreDeletionErrors);
  if (SR) R.SR->Assign(*SR);
  R.LastRunReport = LastRunReport;
  R.LastErrorMsg = LastErrorMsg;
  R.NotStartedMsg = NotStartedMsg;
  R.RunningWithoutDeletions = RunningWithoutDeletions;
  R.ErrorShouldBeShown = ErrorShouldBeShown();
  R.ErrorHasOccurred = ErrorHasOccurred();
  R.CompletedPreviousPackageTransfer = CompletedPreviousPackageTransfer;
  R.WillBeReRun = WillBeReRun;
  R.ThisPartIsAnAttempt = ThisPartIsAnAttempt;
  R.IncompleteDiskFull = IncompleteDiskFull;
  R.PackagesCopied = PackagesCopied;
  R.PackageBytesCopied = PackageBytesCopied;
  if (!R.FailedPaths) R.FailedPaths = CopyOf(FailedPaths.get(), u"FailedPaths");
  if (!R.ErrorList) R.ErrorList = CopyOf(errorlist.get(), u"errorlist");
  if (!R.PermErrorList) R.PermErrorList = CopyOf(permerrorlist.get(), u"permerrorlist");
  if (!R.ActionsLog) R.ActionsLog = CopyOf(ActionsLog.get(), u"ActionsLog");
  if (!R.FilteredItems) R.FilteredItems = CopyOf(FilteredItems.get(), u"FilteredItems");
  if (LoggingStarted) R.Logfilename = LogFileName;
  R.RunNumber = ProfileRetryCounter;
  R.PartNumber = PartCounter;
  R.StartedAt = ThisRunStartedAt;
  if (EndedAt == 0) EndedAt = Now();
  R.EndedAt = EndedAt;

  R.SomethingWasDone = !NothingDoneActually &&
                       // A side the preparation could not reach is told by its flag, which
                       // every report of one ("kann nicht auf ... zugreifen") comes with.
                       (ActionWasInvoked || HadAccessProblems || R.ErrorHasOccurred ||
                        RunningWithoutDeletions || Contains(UpperCase(LastRunReport), u"FEHLER"));
  const int64_t Opt = EmailOptionsWord();
  const bool Scheduled = ReallyRunningScheduled;
  R.EmailNeeded = Application() != nullptr && R.SomethingWasDone &&
                  (RunningWithoutDeletions || EmailAlways || (Scheduled && (Opt & 2)) ||
                   (!Scheduled && (Opt & 4))) &&
                  ThisRunsEmailNeeded();
  // A scheduled run that found its time window over at once is no news.
  if (R.LastRunReport == u"Nicht gestartet: Ende des Zeitfensters" && Scheduled &&
      R.EndedAt <= R.StartedAt + 1.0 / 86400)
    R.EmailNeeded = false;
  if ((Opt & 512) && Contains(R.LastErrorMsg + R.NotStartedMsg, DriveMissing))
    R.EmailNeeded = false;

  // The report of all parts and tries of this start together.
  const tSyncResults* Totals = ResultsOfThisStart();
  if (Totals && !PackageResumeReported &&
      (!LastRunReportSet ||
       (SR && LastRunReport == SR->GetResultReportString(TestIntegrityMode > 0)))) {
    const UnicodeString Combined = Totals->GetResultReportString(TestIntegrityMode > 0);
    if (Combined != NothingToDo) {
      LastRunReport = Combined;
      LastRunReportSet = true;
      SaveReportToProfile();
    }
  }

  if (VerifyResults && !ResultsVerified && !UserHasClickedSkipOrAbort &&
      CanInvokeStatisticsVerification && !UsingRealTimeData && ThisPartIsComplete)
    RunStatisticsVerification();
}

bool tSyncProfileRun::ThisRunsEmailNeeded() {
  if (NoEmail || NothingDoneActually) return false;
  try {
    LoadMailSettings(ProgramSettings);
  } catch (const std::exception& E) {
    // The settings already loaded stay; the decision below needs none of
    // the mail account's keys.
    LogLine(u"Mail settings not reloaded: " + FromNative(E.what()));
  }
  if (NoDriveMissingEmail && Contains(LastRunReport, DriveMissing)) return false;
  const int64_t Opt = EmailOptionsWord();
  bool Problem = false;
  if (LastRunReport != NothingToDo) Problem = ErrorHasOccurred() || RunningWithoutDeletions;
  // A scheduled run of a profile that is not scheduled any more, outside a
  // runner process of the scheduler, is worth telling about.
  if (ReallyRunningScheduled && !ScheduledNormally && !MonitorChanges && !CheckNetwork &&
      !ShellParameters().ScheduledRunnerProcess)
    Problem = true;
  if (ThisRunsInfo && ThisRunsInfo->FailedPaths && ThisRunsInfo->FailedPaths->Count() > 0)
    Problem = true;
  if (!Problem && (LastRunReport == NothingToDo || LastRunReport == u"0 kopiert"))
    return (Opt & 16) || EmailIfNothing || EmailAlways;
  if (!((Opt & 32) || EmailOnlyWhenError) || Problem) return true;
  const tSyncResults* Results =
      ThisRunsInfo && ThisRunsInfo->SR ? ThisRunsInfo->SR.get() : SR.get();
  if ((Opt & 64) && Results && Results->FilesReplacedL + Results->FilesReplacedR > 0) return true;
  if ((Opt & 128) && Results && Results->Conflicts > 0) return true;
  return EmailAlways;
}

void tSyncProfileRun::CheckIfNotificationsNeedToBeSent(bool AllRunsDone,
                                                       bool CanInvokeStatisticsVerification) {
  if (NoReporting || !RunWasIntended || Application() == nullptr) return;
  if (!ProfileWasStarted && NotStartedMsg.empty() && ExceptionReport.empty()) return;
  const int64_t Opt = EmailOptionsWord();
  if (!AllRunsDone) {
    const int32_t n = int32_t(SummaryInfo ? SummaryInfo->Runs.size() : 0) + (ThisRunsInfo ? 0 : 1);
    if (!NotificationFrequencyAllows(NotificationFrequencySelector(Opt), n)) return;
  }
  if (!ThisRunsInfo) {
    if (Verifying)
      ThisRunsInfo =
          SummaryInfo && !SummaryInfo->Runs.empty() ? SummaryInfo->Runs.back().get() : nullptr;
    else
      StoreThisRunsNotificationInfo(CanInvokeStatisticsVerification);
  }
  if (!ThisRunsInfo || ThisRunsInfo->EmailSent || !(Opt & 1)) return;
  Checkpoint("SendNot");
  bool WasClosed = false;
  const bool LogOpen = ReopenLog(WasClosed);
  bool Send = false, Chain = true;
  for (const auto& R : SummaryInfo->Runs) {
    if (R->PartNumber == 1)
      Chain = true;
    else if (!R->ThisPartIsAnAttempt)
      Chain = false;
    // A new job chain drops what the earlier one left unsent.
    if ((Opt & 65536) && (R->PartNumber == 1 || (R->ThisPartIsAnAttempt && Chain))) Send = false;
    if (R->EmailNeeded && !R->EmailSent) Send = true;
  }
  bool Covered = !Send;
  // Failed once in this run: the runs stay unsent without a second try.
  if (NotificationMailFailed) Send = false;
  if (Send) {
    NotifyProcessingFile(u"Sende Benachrichtigungsmail...", nullptr, false, false, true, true,
                         true);
    try {
      DelayBeforeSendingEmail();
      const TNotificationMailSender Sender = NotificationMailSender();
      if (!Sender) throw Exception(u"no mail sender is set up in this program");
      Sender(*ThisRunsInfo, *SummaryInfo, *this);
      Covered = true;
    } catch (...) {
      // The runs stay unsent: a later run tries again.
      NotificationMailFailed = true;
      const UnicodeString Msg =
          u"Notification e-mail not sent: " + RunExceptionMessage(std::current_exception());
      if (LogOpen) LogLine(Msg);
      // The run's log is usually closed by now: the console shows it.
      ConsoleError(u"[" + Name + u"]: " + Msg);
      if (!RunningUnattended && IsMainThread) GlobalWarningNoLog(Msg);
    }
  }
  if (WasClosed) CloseLogFile();
  if (Covered)
    for (const auto& R : SummaryInfo->Runs)
      if (R->EmailNeeded) R->EmailSent = true;
}
