// What the notification mails are made of: one record per run of a profile
// (each job part and each rerun) and the summary of all runs of the profile
// object, and the hook through which the mail layer sends them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "Basics.h"
#include "SyncResults.h"
#include "SysUtils.h"

class tSyncProfileRun;
class tProfileSummaryInfo;

class tProfileRunInfo {
public:
  explicit tProfileRunInfo(const bool& IgnoreDeletionErrors);
  // The run's results as they stood at its end: the run clears its own for
  // its next part or try, so a record holds a copy.
  std::unique_ptr<tSyncResults> SR;
  UnicodeString LastRunReport, LastErrorMsg, NotStartedMsg, Logfilename;
  bool SomethingWasDone = false, ErrorHasOccurred = false, RunningWithoutDeletions = false;
  bool ErrorShouldBeShown = false, CompletedPreviousPackageTransfer = false;
  bool WillBeReRun = false, ThisPartIsAnAttempt = false, IncompleteDiskFull = false;
  bool EmailNeeded = false, EmailSent = false;
  std::unique_ptr<TThreadsafeStringList> FailedPaths, ErrorList, PermErrorList, ActionsLog,
      FilteredItems;
  int32_t PackagesCopied = 0;
  int64_t PackageBytesCopied = 0;
  int32_t RunNumber = 0, PartNumber = 0;
  TDateTime StartedAt = 0, EndedAt = 0;
  // The summary that holds this record.
  tProfileSummaryInfo* SummaryInfo = nullptr;

  // The run's result text for a report: its counters, else its result
  // line; with zip packages their errors and counts, and with AProfile the
  // packages its destination's unzip service has not unpacked yet.
  UnicodeString GetResults(tSyncProfileRun* AProfile) const;
};

class tProfileSummaryInfo {
public:
  explicit tProfileSummaryInfo(const bool& IgnoreDeletionErrors);
  UnicodeString Name, ProfileInfosPlainText;
  bool RunningUnattended = false, ReallyRunningScheduled = false, Scheduled = false;
  bool RunningStartupProfile = false, RunningShutdownProfile = false, SendActionsLog = false;
  bool UseZIPPackages = false, UseRemoteUnzipService = false, NoEmail = false;
  bool AddRecipients = false, NoDriveMissingEmail = false, EmailOnlyWhenError = false;
  bool EmailDontAttachFile = false, EmailIfNothing = false, NoLogFileAttach = false;
  AnsiString OverrideRecipients;
  TDateTime StartedAt = 0, EndedAt = 0;
  std::vector<std::unique_ptr<tProfileRunInfo>> Runs;
  // The combined results of all runs (CompileInformation).
  std::unique_ptr<tSyncResults> SR;
  bool ErrorHasOccurred = false, RunningWithoutDeletions = false;
  bool ErrorsCopyingPackage = false, ErrorsCreatingPackage = false;
  bool GotFailedPaths = false, IncompleteDiskFull = false;
  int32_t PackagesCopied = 0;
  int64_t PackageBytesCopied = 0;
  std::unique_ptr<TStringList> VerificationResults;

  tProfileRunInfo* AddRunInfo();
  // Recomputes SR and the flags and counts from the records. A failed run
  // that was run again is no failure of the whole (ErrorHasOccurred).
  void CompileInformation();
  // Adds the results of the records from index From on into Into: the
  // parts of one try are summed, a later try (a greater RunNumber) is
  // merged as a retry, its conflicts are not counted twice, and the files
  // with errors, access problems or gone are those of the latest try, which
  // handled again what the earlier ones failed on.
  void AddRunResults(tSyncResults& Into, size_t From) const;

private:
  const bool& FIgnoreDeletionErrors;
};

// Composes and sends the mail for Summary; raises when it could not be sent.
using TNotificationMailSender =
    std::function<void(tProfileRunInfo& Run, tProfileSummaryInfo& Summary, tSyncProfileRun& P)>;
// The mail layer sets its sender at start; without one no mail can go out.
void SetNotificationMailSender(TNotificationMailSender Sender);
TNotificationMailSender NotificationMailSender();

// Whether the frequency selector of the e-mail options lets the n-th run of
// a profile send (n counted from 1).
bool NotificationFrequencyAllows(int32_t Selector, int32_t n);
// The selector in the e-mail options word: (Options div 2048) mod 32, 0 = 8.
int32_t NotificationFrequencySelector(int64_t EmailOptions);
