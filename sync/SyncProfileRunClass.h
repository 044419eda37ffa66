// The run layer of the profile object: the state of a run, its locks, the
// profile's job mutex, the fields the copiers of a run share, and the hooks
// through which the run reports to a host and asks it (empty here).
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "QVDurabilityBarrier.h"
#include "RunCommand.h"
#include "SyncObjs.h"
#include "SyncProfilePrepTwo.h"
#include "SyncResults.h"

class TFileCopyClass;
class TNamedMutex;
class TTransferRateMeter;
class TExternalToolManager;
class TdmPackageTransfer;
class tProfileSummaryInfo;
class tProfileRunInfo;

// The kinds of action pass, in the order they run.
enum TPassKinds : uint8_t {
  tCopyFromMedia,
  tRemoveFilesFromMedia,
  tCopyToMedia,
  tRenameFolders,
  tDeleteFilesFirst,
  tCopyAll,
  tDeleteFilesLast,
  tSetFolderProps,
  tDone
};
static_assert(sizeof(TPassKinds) == 1);

enum TProblemKinds : uint8_t {
  pkReadOnly,
  pkLarger,
  pkNewer,
  pkDeletion,
  pkReadOnlyFolder,
  pkZeroBytesFile
};
constexpr int ProblemKindCount = 6;

// ---- run object: types ----
// The outcome of the last cycle of a run.
enum tWellRun : uint8_t { wrUnknown, wrYes, wrNo };

// The run cannot go on (a message text); logged and counted, never reported
// as an application error.
QV_DECLARE_QVEXCEPTION(ERunException, SoftException)
// A special safety check refused the run.
QV_DECLARE_QVEXCEPTION(ESpecialSafety, SoftException)
// A record could not be added to the database of file states.
QV_DECLARE_QVEXCEPTION(DatabaseCouldNotAddException, SoftException)

// The handle value of a secondary profile object that neither takes nor
// frees the job mutex.
constexpr int64_t SecondaryJobMutexMarker = 4294967295LL;
// Text that a damaged configuration leaves: a U+FFFD, or only "@".
bool TextLooksDamaged(const UnicodeString& S);
// A run report that tells of a failure ("UNVOLL", "FEHL", "ABGEBR", "PROBL",
// "ZUGR", or "NICHT" other than in "NICHTS"), without regard to case.
bool ResultTextMeansFailure(const UnicodeString& Text);
// "Logging" of section "Main" (default 3).
int64_t ProgramLoggingOptions();
// ---- end of: run object: types ----

// ---- run driver and cycle: types ----
// The message, class name and address text of a caught exception.
UnicodeString RunExceptionMessage(std::exception_ptr E);
UnicodeString RunExceptionClassName(std::exception_ptr E);
UnicodeString RunExceptionAddress();
// ---- end of: run driver and cycle: types ----

class tSyncProfileRun : public tSyncProfilePrepTwo {
public:
  // ---- run object ----
  tSyncProfileRun();
  explicit tSyncProfileRun(const UnicodeString& n);
  ~tSyncProfileRun() override;

  // Prepares the object for another cycle.
  void Reset(bool KeepPrelogBuffer, bool KeepTravIfContinuous,
             bool CanLeaveItemsForNextPart) override;
  void ResetVariables() override;
  void PauseResume(bool AResume) override;
  void NotifyTraversersAborting() override;

  // Disconnects the left and right traversers when they are Internet ones.
  void DisconnectFTP();
  // Sends ProcessingFileMessage to the host again.
  void SetProcessingFileMessage();
  // The name-encoding bits of an entry about to be written to the right.
  void SetRightManglingFlagsFromProfileOptions(TFileListEntry* Rec);
  // Whether an unattended run may delete every file of a side.
  bool DeleteAllUnattendedIsOK();
  // The error summary of the run.
  bool ErrorHasOccurred();
  bool ErrorShouldBeShown();
  // 1-based position of SubStr in S (1 for an empty SubStr), 0 when absent.
  int32_t PosKeepResult(const UnicodeString& SubStr, const UnicodeString& S);
  int32_t PosKeepResult(char16_t C, const UnicodeString& S);
  // The Internet traverser under the cache and remote-listing wrappers, or
  // nullptr.
  tQVFolderTraverse* GetUnderlyingFTPTraverser(tQVFolderTraverse* Trav);

  // Job mutex: one per profile across the processes of the machine.
  bool CheckIfMutexOK();
  bool ReserveMutex();
  void FreeMutex();
  // Takes the named job mutex of ProfileName; with Run (retry once, the
  // name registered) the lock stays with Run, without it with Lock.
  static bool CreateJobMutex(const UnicodeString& ProfileName, int64_t& Handle,
                             tSyncProfileRun* Run, std::unique_ptr<TNamedMutex>* Lock = nullptr);
  // Whether another run holds the profile's job mutex; leaves none behind.
  static bool ProfileJobMutexIsHeld(const UnicodeString& ProfileName);
  // "Global\quorvanta$zirb$profilerunningmutex$" + the safe profile name
  // (+ "$" + user with UserSpecificMutexes).
  static UnicodeString JobMutexName(const UnicodeString& ProfileName);

  int32_t NotifCounterCheck = 0, NotifCounterAdd = 0;
  std::atomic<tWellRun> WellRun{wrUnknown};
  bool PackageTransferStarted = false;
  std::atomic<int32_t> PackagesCopied{0};
  std::atomic<int64_t> PackageBytesCopied{0};
  bool FinishingThingsDone = false;
  bool EndOfProfileCommunicated = false;
  bool NeverCommunicateEndOfProfile = false;
  bool ResultsShownOrUnattendedFinishedOK = false;
  bool ActionWasInvoked = false;
  bool TooManyReplacements = false;
  std::atomic<bool> IncompleteDiskFull{false};
  std::atomic<bool> AbortedTooManyErrors{false};
  bool InsufficientFreeSpaceLeft = false, InsufficientFreeSpaceRight = false;
  std::unique_ptr<tSyncResults> CurrentSR, PrevSR;
  TDateTime StartedCopyingTime = 0;
  UnicodeString PrevEstimate, PPrevEstimate;
  TDateTime PrevTime = 0;
  UnicodeString CopyToRightPath;
  AnsiString CopyToRightPathAW;
  UnicodeString SpecialErrorReport;
  bool CheckExistingFilesRight = false;
  bool CreateNewByOpeningExisting = false;
  bool ItIsOurZipDestinationFile = false;
  bool ResultsVerified = false;
  std::unique_ptr<TThreadsafeStringList> errorlist, permerrorlist;
  std::atomic<bool> CurrentlyUploadingZIPPackage{false};
  bool NetworkErrorExplained = false;
  // Not built yet on this platform: stays nullptr until the package
  // transfer module exists.
  std::shared_ptr<TdmPackageTransfer> dmPackageTransfer;
  std::unique_ptr<TThreadsafeStringList> RemoveFoldersListL, RemoveFoldersListR;
  // The copier pool; entries may be nullptr.
  std::vector<std::unique_ptr<TFileCopyClass>> Copiers;
  double FileNumCompleted = 0;
  std::unique_ptr<TStringList> MemoLines;
  UnicodeString MoveFrom, MoveTo;
  bool UsingThreads = false;
  bool CopiersNeedSeparateFTPTravs = false;
  std::atomic<bool> GotExclusiveAccessProblems{false};
  int32_t ThreadsReservedForExternalTool = 0;
  std::atomic<int32_t> FilesWithErrorsDisplayed{0};
  int32_t FileNumSelected = 0;
  std::shared_ptr<tProfileSummaryInfo> SummaryInfo;
  // Belongs to SummaryInfo; nullptr until stored.
  tProfileRunInfo* ThisRunsInfo = nullptr;
  bool DontCheckForFreeSpace = false;
  bool NothingDoneActually = false;
  bool RunWasIntended = false;
  std::atomic<bool> RenamedAnyWithSuccessThisPass{false}, NeedAnotherPassForRenames{false};
  tMoveModes OrigMove = mmCopy;
  UnicodeString ExceptionReport;
  bool FinishUsingThisLogFileForContinuous = false;
  bool SetFolderPropsLater = false;
  int64_t LastProgressTick = 0, LastProcessMsgTick = 0;
  int64_t LastTotalSpaceL = 0, LastTotalSpaceR = 0;
  std::atomic<bool> UnmountDetected{false};
  TProblemKinds LastProblemKind = pkReadOnly;
  // ---- end of: run object ----

  // ---- fields the copiers of a run share ----
  // The run's first copier, used inline; new copiers take its buffer size.
  std::unique_ptr<TFileCopyClass> GlobalFileCopier;
  // Set by every copy thread after a row (auto reset: one waiter per row).
  TEvent ThreadAvailableEvent{false, false};

  // ---- run object: locks and later fields ----
  std::unique_ptr<TStringList> FolderChModList, FolderChModBlackList;
  std::unique_ptr<TQVCriticalSection> FolderChModCritSect, CopiersCritSect, TreeCritSect;
  bool FTPDisconnected = false;
  std::atomic<bool> MustRepeatDueToSkippedFiles{false};
  bool CompletedPreviousPackageTransfer = false;
  int64_t DBUpdateTicks = 0;
  TExternalToolManager* GlobalTM = nullptr;
  bool UnneededDailyFolderRemoved = false;
  std::atomic<bool> NeedToRepeatThisPassWithoutExternalCopying{false}, MayNeedToSkipAny{false},
      SkippedAnyExternal{false}, SkippedAnyDirect{false}, CopyFilesStarted{false};
  // 0: none held; SecondaryJobMutexMarker: never taken nor freed.
  int64_t JobMutex = 0;
  UnicodeString FMutexName;
  UnicodeString RealTimeFile;
  UnicodeString OverrideETA;
  TDateTime LastAdditionalActionProgressSentUTC = 0;
  std::atomic<int32_t> TotalRemCounter{0}, FoldersRemoveSharingProblems{0};
  std::atomic<int32_t> InCheckForDisconnection{0};
  bool NeedToReRunCompletely = false;
  std::atomic<bool> LastCheckForDisconnectionFailed{false};
  UnicodeString LastProcessingPathSent;
  UnicodeString ProcessingFileMessage;
  std::unique_ptr<TTransferRateMeter> Meter;
  int64_t WaitPFForCopier = 0, LastGotCopierPF = 0, BetweenGetCopierPF = 0;
  // ---- end of: run object: locks and later fields ----
  // Remembered answers per problem kind.
  std::atomic<bool> ProblemAsked[ProblemKindCount] = {};
  std::atomic<bool> ProblemDecision[ProblemKindCount] = {};
  bool SuppressReadErrors = false;
  // Destination write errors not yet cured by a good write of the copier
  // that had them; every copier of the run adds to it.
  std::atomic<int32_t> FileWritingErrors{0};
  std::atomic<bool> DestVolumeChanged{false};
  std::atomic<bool> NoMoreExternalCopying{false};
  std::atomic<bool> NeedToRepeatThisPass{false};
  // Set when an error question was answered with "abort the run"; read by
  // the write-error handling of every copier.
  std::atomic<bool> AbortAfterThisError{false};

  // ---- hooks (the host fills them; empty here) ----
  virtual void NotifyCopyingFile(const UnicodeString& Name, const UnicodeString& FullName) {
    (void)Name, (void)FullName;
  }
  virtual void NotifyProcessingFile(const UnicodeString& Text, TFileCopyClass* Copier,
                                    bool HideFileStuff = false, bool HideFileProgress = false,
                                    bool SendProgress = true, bool SendViaMultiCom = true,
                                    bool SendAlways = false) {
    (void)Text, (void)Copier, (void)HideFileStuff, (void)HideFileProgress, (void)SendProgress,
        (void)SendViaMultiCom, (void)SendAlways;
  }
  virtual void NotifyWriteLn(const UnicodeString& s) { (void)s; }
  virtual void NotifyMovingFile(const UnicodeString& Name) { (void)Name; }
  virtual void NotifyDeletingFile(bool ShowStatus, const UnicodeString& Path,
                                  const UnicodeString& FileName) {
    (void)ShowStatus, (void)Path, (void)FileName;
  }
  virtual void NotifyWaitingForUserInput(bool Waiting) { (void)Waiting; }
  virtual void NotifyBusy(bool Busy) { (void)Busy; }
  virtual void NotifyUpdateTotalCopyingProgress(tSyncResults* ASR, int64_t Position) {
    (void)ASR, (void)Position;
  }
  virtual void NotifyUpdateFileCopyingProgress(int64_t Position, int64_t Total) {
    (void)Position, (void)Total;
  }
  virtual void NotifyUpdateETA(const UnicodeString& sETA) { (void)sETA; }
  virtual void NotifyAborting() {}
  virtual void NotifyInitProgressForFile(bool ByBytes, int64_t Total, int64_t Position,
                                         bool CanProcessMessages) {
    (void)ByBytes, (void)Total, (void)Position, (void)CanProcessMessages;
  }
  virtual void NotifyProcessingEntryNumber(int32_t EntryNumber) { (void)EntryNumber; }
  virtual void NotifyFromToDirectories(const UnicodeString& Left, const UnicodeString& Right) {
    (void)Left, (void)Right;
  }
  // The host supplies the list (a host without a user interface: empty);
  // the caller does not own it.
  virtual TStringList* NotifyStartPass();
  virtual void NotifyProgressBarFileNumber(int32_t Num) { (void)Num; }
  virtual void NotifyProgressTextFileNumber(int32_t Num) { (void)Num; }
  virtual void NotifyErrorsText(const UnicodeString& Msg) { (void)Msg; }
  virtual void NotifyCopyingErrorMsg(const UnicodeString& Msg) { (void)Msg; }
  virtual void NotifyLogFatalError(const UnicodeString& Msg, bool CanUseLastError,
                                   int64_t AlternateErrorCode) {
    (void)Msg, (void)CanUseLastError, (void)AlternateErrorCode;
  }
  virtual void NotifyShowPendingErrors() {}
  virtual void NotifyShowDatabaseModeOffButton(bool DoShow) { (void)DoShow; }
  virtual void NotifyUpdatePendingErrorsMemo(TStringList* Lines) { (void)Lines; }
  // About three seconds per call; false once WaitMinutes have passed since
  // WaitingStartTime or on an abort.
  virtual bool NotifyWaitBeforeNextPass(TDateTime& WaitingStartTime, tSyncResults* ASR);
  virtual void NotifyReleaseCopyingStatusWindow() {}
  virtual void NotifyShowResults(tSyncResults* ASR) { (void)ASR; }
  virtual void NotifySetupCopyingStatusWindow() {}
  virtual void NotifyDisableStartButtons() {}
  virtual void NotifyCreateSyncPreviewWindow() {}
  virtual int32_t NotifyShowPreviewWindow(bool DoShow, bool DoModal) {
    (void)DoShow, (void)DoModal;
    return 1;
  }
  virtual void NotifyReleasePreviewWindow() {}
  virtual void NotifyDisableCancelButton() {}
  virtual void NotifyLogFileAboutToClose(bool FullEpilog) { (void)FullEpilog; }
  virtual void NotifyCreateParallelCopyingGrid(int32_t Rows, int32_t Cols) {
    (void)Rows, (void)Cols;
  }
  virtual void NotifyParallelCopyingStatus(int32_t Row, int32_t Column, const UnicodeString& Text) {
    (void)Row, (void)Column, (void)Text;
  }
  // Runs Fc later in the main thread; here at once when no application
  // object queues it.
  virtual void NotifyFunctionToBeCalledByProgressTimer(std::function<void()> Fc);
  // A new object of the host's own class (a host without one: this class).
  virtual std::unique_ptr<tSyncProfileRun> CreateNewProfile();
  // True when the profile obeys a speed limit.
  virtual bool EnquireSpeedLimitActive();
  virtual bool EnquireRunningVisible() { return false; }
  virtual bool EnquireRunningUnattended(bool Proposition) { return Proposition; }
  virtual bool EnquireActionAfterLeavingSyncStatus() { return true; }
  virtual bool EnquireActionAfterClosingSyncStatus() { return false; }
  virtual bool EnquireStoreProfileOnRemovableDrives() { return false; }
  // Buffer size of copies in bytes.
  virtual int64_t EnquireBufSize() { return 1048576; }
  virtual void PopulateVisualFileList(bool DoBuildTreeData, bool KeepCopyModes) {
    (void)DoBuildTreeData, (void)KeepCopyModes;
  }

  // ---- services ----
  // The remembered answer for the kind (0 go on, 218 skip), else 218.
  virtual int32_t HowToHandleProblem(TProblemKinds Kind, const UnicodeString& Source,
                                     const UnicodeString& Dest, bool Flag, int64_t SrcSize,
                                     int64_t DstSize, TFileTime SrcDate, TFileTime DestDate);
  // Carries out a non-copy action of a row; the run engine supplies it (it
  // raises EAbstractError until then).
  virtual void PerformVariousFileActions(TFileListEntry* Rec, TCopyMode TheCopyMode,
                                         const UnicodeString& Source, const UnicodeString& Dest,
                                         const UnicodeString& RightSubPath, int64_t* ResultCode,
                                         int64_t SrcSize, int64_t DstSize, TFileTime SrcDate,
                                         TFileTime DestDate, TPassKinds PassKind,
                                         bool SuppressRightSideLoggingIfError,
                                         tQVFolderTraverse* LeftTrav, tQVFolderTraverse* RightTrav,
                                         TFileCopyClass* Copier);
  // With SuppressReadErrors: 5, 32 and 33 are retried through a shadow copy.
  bool IsErrorForVSS(int64_t Code) const;
  // Files that must be opened exclusively (".PST").
  bool FileTypeNeedsExclusiveAccess(const UnicodeString& Path) const;
  // Explains a network failure (55, 64, 121, 1231) once per object.
  virtual void ExplainNetworkError(int64_t Code);

  // ---- copier durability ----
  // File systems that new copies went to without an fsync of their own: the
  // end of a pass calls DurabilityBarrier.Flush() before the database of file
  // states is saved, and a failed flush fails the pass.
  TDurabilityBarrier DurabilityBarrier;
  // ---- end of: copier durability ----

  // ---- copier dispatch hooks ----
  // Deletes a file on a side by the profile's recycle-bin, deletions-folder
  // and version rules; 0 or an error code. The run engine supplies it (it
  // raises EAbstractError until then).
  virtual int64_t FileDelete(const UnicodeString& Path, const UnicodeString& BasePath,
                             int32_t* FolderCounter, int32_t* RenameCounter, int32_t* DeleteCounter,
                             bool Recycle, bool DeleteOlderVersionsPermanently, TFileTime FileDate,
                             bool isRight, int32_t SplitCount, tQVFolderTraverse* Traverser,
                             TFileListEntry* Row);
  // A line of the run's actions log (sent when SendActionsLog).
  virtual void LogAction(const UnicodeString& Text) { (void)Text; }
  // A file that ended with an error although its row's result is 0 (a
  // moved file's source that could not be deleted); the results count it.
  virtual void CountFileWithErrors() { ++CopierFilesWithErrors; }
  std::atomic<int32_t> CopierFilesWithErrors{0};
  // ---- end of: copier dispatch hooks ----

  // ---- run driver and cycle ----
  // One profile run from its call to its end; true when the last job part
  // ended its action phase well.
  bool Run(tInvokeType _InvokeType, bool _Unattended, bool _FromScheduler, bool WithPreview,
           bool CanRunDisabled, int32_t TheRunID) override;
  // One try of the retry loop: the job parts of the run.
  void DoRun();
  // One job part: checks, log, run-before command, preparation, action.
  void RunOnce();
  void DecideUnattendedMode(bool _Unattended, bool _FromScheduler);
  bool ShouldRerunProfile();
  bool AllPartsDone();
  // The run-before command with its placeholders; false when it failed.
  bool RunBeforeCommand(const UnicodeString& Command);

  // Steps of the run that other layers supply; the bases here raise
  // EAbstractError (preparation, action) or do nothing.
  virtual bool PrepareSyncAndFileLists(bool CanAskQuestions);
  virtual void Action(bool WithPreview, bool& ShowPreviewAgain);
  virtual void DoSomeFinishingThings(bool FromDestroy) { (void)FromDestroy; }
  virtual void CheckLogFileClosed() {}
  virtual void EndLogging(bool ActionInvoked, bool FullEpilog) {
    (void)ActionInvoked, (void)FullEpilog;
  }
  virtual void CloseTheDatabase() {}
  virtual void ProcessAdditionalParameters() {}
  // ContinueNormally false: the resumed upload needed no normal run.
  virtual void TryResumingLastPackageUpload(bool& ContinueNormally) { ContinueNormally = true; }
  virtual void WaitMinimumPause() {}
  virtual void FreeCopiers();
  // The application's Internet check; true without one.
  virtual bool InternetConnectionCheckOK(bool Unattended);
  // Called about every half second while an outside command runs; false
  // ends the wait (an abort, or the end of the time window).
  virtual bool WaitingCallbackFunc(int32_t HalfSeconds);
  // Removes the remote-listing part files the run no longer needs.
  virtual void CleanUpUnusedRemoteListingParts(const UnicodeString& CurrentListingFile,
                                               int32_t PartNumber) {
    (void)CurrentListingFile, (void)PartNumber;
  }
  // The command as the log and the checkpoints show it: secret switches and
  // the profile's passwords as "*****".
  UnicodeString CommandForLog(const UnicodeString& Command) const;
  // "$LEFT", "$RIGHT", "$LEFTDRIVE", "$RIGHTDRIVE", "$LOGFILE", "$PROFILE".
  std::vector<TCommandPlaceholder> CommandPlaceholders() const;
  // Sleeps between the rounds of the run's waits (tests shorten it).
  virtual void RunSleep(uint32_t Milliseconds);
  // Files of the current pass with access problems or gone, and files
  // copied; false while the results carry no such counters.
  virtual bool CurrentPassCounts(int64_t& Problems, int64_t& Copied) {
    (void)Problems, (void)Copied;
    return false;
  }
  // The notification records; nothing is recorded or sent until the
  // notification layer supplies them.
  void StoreThisRunsNotificationInfo(bool CanInvokeStatisticsVerification) override {
    (void)CanInvokeStatisticsVerification;
  }
  void CheckIfNotificationsNeedToBeSent(bool AllRunsDone,
                                        bool CanInvokeStatisticsVerification) override {
    (void)AllRunsDone, (void)CanInvokeStatisticsVerification;
  }

  // The result of Run, set by the last RunOnce.
  bool RunResult = false;
  // Run's _FromScheduler, read by DoRun and RunOnce.
  bool RunFromScheduler = false;
  // ---- end of: run driver and cycle ----

private:
  // ---- run object: private ----
  void InitVarsFromCreate();
  void InterimCopy();
  void ApplyIntegrityTestMode();
  void RetryLoop(bool _Unattended, bool _FromScheduler);
  void EndOfRun();
  void CleanUpAfterRun();
  void RunParts();
  void FinishCycle();
  // Steps of RunOnce.
  void CheckStoredSettings();
  void SaveRunOutcome();
  // Holds the job mutex while JobMutex is a handle.
  std::unique_ptr<TNamedMutex> FJobMutexLock;
  // ---- end of: run object: private ----
};
