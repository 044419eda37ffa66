// The finishing steps of a run: the unneeded daily folder, the run-after
// commands, the disconnections, the end of the log, the end-of-profile
// notice with its event and the shutdown request.
#include "Basics.h"
#include "BasicsPaths.h"
#include "DateUtils.h"
#include "QVCheckpoints.h"
#include "QVFolderTraverse.h"
#include "QVUtilsConfig.h"
#include "SyncFileStuffUrls.h"
#include "SyncProfileEvents.h"
#include "SyncProfileRunClass.h"
#include "SyncResults.h"
#include "SysUtilsW.h"
#include "TextFiles.h"

std::function<void(const UnicodeString& ProfileName)> tSyncProfileRun::ShutdownRequestHook;

namespace {

// The first occurrence of Marker within the first three characters.
size_t MarkerAt(const UnicodeString& C, const UnicodeString& Marker) {
  const size_t At = C.substr(0, 3).find(Marker);
  return At != UnicodeString::npos && At + Marker.size() <= 3 ? At : UnicodeString::npos;
}

} // namespace

bool tSyncProfileRun::AfterCommandAllowed(UnicodeString& Command) {
  // The markers are read from the text as the user wrote it: a value put in
  // for a placeholder never decides whether the command runs.
  bool Run = true;
  if (TimeWindow.UseTimeWindow && MarkerAt(Command, u"&") != UnicodeString::npos)
    Run = !AbortDueToTimeWindow(false);
  const bool Error = ErrorHasOccurred();
  if (size_t At = MarkerAt(Command, u"-"); At != UnicodeString::npos) {
    Command.erase(At, 1);
    Run = Error;
  }
  if (size_t At = MarkerAt(Command, u"++"); At != UnicodeString::npos) {
    Command.erase(At, 2);
    Run = ActionWasInvoked && !Error && LastRunReport != NothingToDoText;
  }
  if (size_t At = MarkerAt(Command, u"+"); At != UnicodeString::npos) {
    Command.erase(At, 1);
    Run = ActionWasInvoked && !Error;
  }
  return Run;
}

bool tSyncProfileRun::RunOneAfterCommand(UnicodeString Command) {
  if (!AfterCommandAllowed(Command)) return false;
  const std::vector<TCommandPlaceholder> P = CommandPlaceholders(true);
  LogLine(u"Executing: " + CommandForLog(Command));
  if (ThreadRunLogOpen()) ThreadRunLog().Flush();
  // The command's failure is in the log, in ActionsLog, on the console and
  // in the exit code; the run's result stays what the copying made it.
  if (!ExecProfileCommand(Command, P, 120)) {
    ++RunAfterCommandsFailed;
    ConsoleWarning(u"[" + Name + u"]: " + u"Run-after command failed: " + CommandForLog(Command));
  }
  return true;
}

void tSyncProfileRun::RunAfterCommands() {
  const UnicodeString S = Trim(ExecuteAfter);
  if (S.empty()) return;
  static const UnicodeString Sep = u" :: ";
  std::vector<UnicodeString> Commands;
  const size_t A = S.find(Sep);
  if (A == UnicodeString::npos) {
    Commands.push_back(S);
  } else {
    Commands.push_back(S.substr(0, A));
    const size_t B = S.find(Sep, A + Sep.size());
    if (B == UnicodeString::npos) {
      Commands.push_back(S.substr(A + Sep.size()));
    } else {
      Commands.push_back(S.substr(A + Sep.size(), B - A - Sep.size()));
      Commands.push_back(S.substr(B + Sep.size()));
    }
  }
  const bool Alternatives = Commands.size() > 1 && (S[0] == u'-' || S[0] == u'+');
  for (const UnicodeString& C : Commands)
    if (RunOneAfterCommand(C) && Alternatives) break;
}

void tSyncProfileRun::SayRunWasCancelled() {
  if (!StopWasAsked || !LastRunReportSet || LastRunReport.empty()) return;
  static const UnicodeString Cancelled = u"Operation abgebrochen";
  if (LastRunReport.find(Cancelled) != UnicodeString::npos) return;
  // A stopped run is not an incomplete one: what it did not reach is no
  // failure of its own.
  UnicodeString R = LastRunReport;
  if (!ProgressPrefix.empty() && R.compare(0, ProgressPrefix.size(), ProgressPrefix) == 0)
    R.erase(0, ProgressPrefix.size());
  static const UnicodeString Incomplete = u"UNVOLLSTÄNDIG: ";
  if (R.compare(0, Incomplete.size(), Incomplete) == 0) R.erase(0, Incomplete.size());
  LastRunReport = ProgressPrefix + Cancelled + u": " + R;
}

void tSyncProfileRun::DoSomeFinishingThings(bool CanCommunicateEndOfProfile) {
  Checkpoint("DoSomeFinishingThings");
  if (VerifyResults && !ResultsVerified && !Verifying && !UserHasClickedSkipOrAbort &&
      !UsingRealTimeData)
    CanCommunicateEndOfProfile = false;
  Checkpoint("DSFT1");
  if (CreateNewFolderEachDay &&
      (!ActionWasInvoked || (LastRunReportSet && LastRunReport == NothingToDoText)) &&
      !UnneededDailyFolderRemoved) {
    UnneededDailyFolderRemoved = true;
    try {
      if (RightTraverser && RightTraverser->CanDeleteFolders() && !ThisRightPath.empty())
        DoRemoveDir(ThisRightPath, RightTraverser, true);
    } catch (const std::exception& E) {
      if (ThreadRunLogOpen())
        LogLine(u"Exception removing unneeeded daily folder " + PathForDisplay(ThisRightPath) +
                u": " + UnicodeString(FromNative(E.what())));
    }
  }
  Checkpoint("DSFT2");
  if (ProfileWasStarted && !FinishingThingsDone) {
    if (ThisPartIsComplete) {
      DeleteRemoteListingFiles(TheLeftRemoteListingFiles);
      DeleteRemoteListingFiles(TheRightRemoteListingFiles);
      if (ConsoleShowsRunDetails()) ConsoleMessage(u"[" + Name + u"]: Finishing Up.");
      if (LastRun == 0 && !UsingRealTimeData) LastRun = StartedAt;
      if (!StartLoggingCalled) StartLogging();
      Checkpoint("DSFT3");
      RunAfterCommands();
      Checkpoint("DSFT4");
      Disconnect(Connection1, false);
      Disconnect(Connection2, true);
      if (!ContinuousSync && !FTPDisconnected) DisconnectFTP();
      LogOff();
      Checkpoint("DSFT4a");
      RemoveRunningJobDetails();
    }
    Checkpoint("DSFT5");
    if (ThisPartIsComplete) SayRunWasCancelled();
    if (OurLogFile && ThreadRunLogOpen()) EndLogging(ActionWasInvoked, false);
    if (ThisPartIsComplete) {
      if (MonitorChanges) PutUncopiedFilesBackInQueue();
      // A side the monitor made again is compared as new until a complete
      // run has filled it; the changes the monitor may have missed wait
      // for a complete run that ends well.
      const bool WentWell = ProfileWasStarted && !Failed && !ErrorHasOccurred();
      if (!UsingRealTimeData && WentWell) ForgetBasesMadeByMonitor();
      if (!WentWell) KeepCompleteRunRequest();
      if (!LastRunReportSet && NotStartedMsg.empty() && AbortDueToTimeWindow(false))
        NotStartedMsg = u"Ende des Zeitfensters";
      if (!LastRunReportSet && !NotStartedMsg.empty()) {
        LastRunReport = ProgressPrefix + u"Nicht gestartet" + u": " + NotStartedMsg;
        LastRunReportSet = true;
      }
    }
  }
  Checkpoint("DSFTX");
  if (!ThisPartIsComplete) return;
  // Also when the steps above were passed over (a run that ended early).
  RemoveRunningJobDetails();
  if (ProfileWasStarted && CanCommunicateEndOfProfile && !EndOfProfileCommunicated &&
      !NeverCommunicateEndOfProfile) {
    if (LastRun == 0) LastRun = StartedAt;
    const UnicodeString When = DateTimeToStr(LastRun);
    NotifyPreparatoryStep(-1, -1, -1,
                          LastRunReportSet
                              ? When + u"-" + TimeToStr(Now()) + u"\x01" + LastRunReport
                              : When + u"\x01" + u"Nicht gestartet",
                          false, true, false);
    EndOfProfileCommunicated = true;
    if (!NoReporting) {
      if (ErrorHasOccurred())
        LogEventError(8, 7, u"Profile Completed With Error " + LastRunReport, Name, this, true);
      else
        LogEventSuccess(7, 8, u"Profile Completed (" + LastRunReport + u")", Name, this, true);
    }
  }
  if (ProfileWasStarted && !FinishingThingsDone) {
    const bool Shutdown =
        (ShutDownWhenRunViaScheduler && ReallyRunningScheduled && InvokeType == itNormal) ||
        (!ReallyRunningScheduled &&
         (RunningUnattended ? ShutDownWhenRunUnattended : ShutDownWhenRunAttended));
    if (Shutdown) {
      ShutdownRequested = true;
      if (ShutdownRequestHook) ShutdownRequestHook(Name);
    }
    FinishingThingsDone = true;
  }
}

void tSyncProfileRun::ReleaseShadowsAndShowResults() {
  SetCurrentFolder(ProgramFolder());
  FreeVolumeShadows();
  if (CopyToRightPath.empty()) {
    DoSomeFinishingThings(false);
    if (!ContinuousSync) FreeMutex();
    RunPhase = rpShowingResults;
    NotifyShowResults(SR.get());
  }
  ResultsShownOrUnattendedFinishedOK = true;
}
