// The run layer of the profile object: the state of a run, its locks, the
// profile's job mutex, the fields the copiers of a run share, and the hooks
// through which the run reports to a host and asks it (empty here).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "QVDurabilityBarrier.h"
#include "QVUtilsSettings.h"
#include "RunCommand.h"
#include "SyncFileCopySettings.h"
#include "SyncFileCopySink.h"
#include "SyncObjs.h"
#include "SyncProfilePrepTwo.h"
#include "SyncProfileRunPassState.h"
#include "SyncResults.h"
#include "SyncRunKinds.h"
#include "SyncSpeedLimiter.h"

class TFileCopyClass;
class TdmZIPPackages;
struct tDatabaseRec;
class TNamedMutex;
class TTransferRateMeter;
class TExternalToolManager;
class TdmPackageTransfer;
class tProfileSummaryInfo;
class tProfileRunInfo;
class TMonitorIgnore;

// ---- copier pool, problems, results: types ----
// The verdict of the wait for lost network folders.
enum TcfdResult : uint8_t { cfdOK, cfdRetry, cfdAbort };
// The copy modes that copy towards the right, and towards the left (the two
// that rename one side and copy both ways are in both groups).
inline bool CopyModeTowardsRight(TCopyMode M) {
  return M == cmLeftToRight || M == cmLeftToRightAfterRename || M == cmRenameLeftCopyBoth ||
         M == cmRenameRightCopyBoth;
}
inline bool CopyModeTowardsLeft(TCopyMode M) {
  return M == cmRightToLeft || M == cmRightToLeftAfterRename || M == cmRenameLeftCopyBoth ||
         M == cmRenameRightCopyBoth;
}
// Shares of a file count in percent (count * 100 / total; 0 below a total
// of 1) and the total a count needs to stay within a percentage limit
// (truncation of count * 100 / limit + 0.999), in 64 bits: counts above 21
// million files multiplied by 100 do not overflow.
double CountPercentage(int64_t Count, int64_t Total);
int64_t CountNeededForPercentage(int64_t Count, double Limit);
// ---- end of: copier pool, problems, results: types ----

// ---- run object: types ----
// The outcome of the last cycle of a run.
enum tWellRun : uint8_t { wrUnknown, wrYes, wrNo };

// A special safety check refused the run.
QV_DECLARE_QVEXCEPTION(ESpecialSafety, SoftException)
// A record could not be added to the database of file states.
QV_DECLARE_QVEXCEPTION(DatabaseCouldNotAddException, SoftException)

// The handle value of a secondary profile object that neither takes nor
// frees the job mutex.
constexpr int64_t SecondaryJobMutexMarker = 4294967295LL;
// A preparation that asks for a complete repetition every time gets no more
// than this many in one run.
constexpr int32_t MaxCompleteReruns = 10;
// Text that a damaged configuration leaves: a U+FFFD, or only "@".
bool TextLooksDamaged(const UnicodeString& S);
// A run report that tells of a failure ("UNVOLL", "FEHL", "ABGEBR", "PROBL",
// "ZUGR", or "NICHT" other than in "NICHTS"), without regard to case.
bool ResultTextMeansFailure(const UnicodeString& Text);
// The parts of an item's security that matching it after Action writes.
struct TSecurityParts {
  bool Owner = false, Group = false, Permissions = false;
  bool operator==(const TSecurityParts&) const = default;
};
TSecurityParts SecurityPartsOf(TCopyMode Action, bool CopyOwner, bool CopyGroup,
                               bool CopyPermissions);
// ---- end of: run object: types ----

// ---- run driver and cycle: types ----
// The message, class name and address text of a caught exception.
UnicodeString RunExceptionMessage(std::exception_ptr E);
UnicodeString RunExceptionClassName(std::exception_ptr E);
UnicodeString RunExceptionAddress();
// ---- end of: run driver and cycle: types ----

// True when a run setting "/name=value" names a setting that holds a
// password or a login, or its value is a URL with a login.
bool RunParameterIsSecret(const UnicodeString& Param);
// The run setting as logs and the console may show it: a secret value as
// "*****".
UnicodeString RunParameterForDisplay(const UnicodeString& Param);
// A folder below a side's base as the console shows it: "/" between its
// parts, no leading delimiter (the run keeps "\" inside).
UnicodeString SubPathForDisplay(const UnicodeString& Sub);

class tSyncProfileRun : public tSyncProfilePrepTwo, public TCopySink {
public:
  // ---- the run as its copiers' sink (sync/SyncProfileRunCopySink.cpp) ----
  void CopierStatus(int32_t Row, int32_t Column, const UnicodeString& Text) override;
  void CopyingFile(const UnicodeString& Name, const UnicodeString& FullName) override;
  void MovingFile(const UnicodeString& Name) override;
  void FileProgressStart(bool ByBytes, int64_t Total, int64_t Position,
                         bool CanProcessMessages) override;
  void RetryingFile(const UnicodeString& Text, TFileCopyClass* Copier) override;
  bool MeterBytes(int64_t Count, int64_t FromTick, int64_t ToTick, int64_t Total) override;
  void TotalCopyProgress(int64_t EffectivePosition, int64_t FileTotal, bool OwnThread) override;
  bool FirstStreamsNotKept() override { return !StreamsNotKeptReported.exchange(true); }
  std::atomic<bool> StreamsNotKeptReported{false};
  void ActionLogLine(const UnicodeString& Line) override;
  bool AskAborting(bool CanOverrideAndFix, bool CanNotifyAborting) override;
  bool RunAborted() const override;
  bool RunFailed() const override;
  void NotifyRunAborting() override;
  void MarkRunAborted() override;
  void MarkRunFailed() override;
  bool AbortAfterError() const override;
  void SetAbortAfterError(bool Abort) override;
  int32_t WritingErrors() const override;
  void AddWritingErrors(int32_t Delta) override;
  void NoteDestVolumeChanged() override;
  void ErrorSound() override;
  void NetworkErrorHappened(int64_t Code) override;
  void FileFailed() override;
  void UseAutoResume() override;
  bool ProblemDecided(TProblemKinds Kind, bool& Decision) const override;
  int32_t HandleProblem(TProblemKinds Kind, const UnicodeString& Source, const UnicodeString& Dest,
                        bool Flag, int64_t SrcSize, int64_t DstSize, TFileTime SrcDate,
                        TFileTime DestDate) override;
  bool Decide(const UnicodeString& Question, bool Default, bool CanCancel,
              int32_t Timeout) override;
  void WarnUser(const UnicodeString& Text) override;
  bool SideFileExists(const UnicodeString& Path, bool IsLeft) const override;
  bool ListingAnswersExistence(const TFileListEntry* Entry, const UnicodeString& Dest,
                               bool DestIsRight) override;
  void NoteFolderMade(const UnicodeString& Path, bool IsRight) override;
  bool MakePathExist(const UnicodeString& Path, int32_t& Counter, bool IsRight,
                     bool DoIgnore) override;
  tQVFolderTraverse* NewSideTraverser(bool Left) override;
  bool KeepOldVersion(const UnicodeString& Path, const UnicodeString& BasePath, bool IsRight,
                      TFileListEntry* Rec, TFileTime FileDate, UnicodeString& KeptAs) override;
  bool RecycleReplaced(const UnicodeString& Path) override;
  bool NoteNewFile(dev_t Dev, const UnicodeString& Folder) override;
  void RedecideEntry(TFileListEntry* Entry, bool AllowDeleteFromSource) override;
  void OneFileLessToCopy(bool Left) override;
  void ShowCopierActivity(const UnicodeString& Text, const UnicodeString& Percentage,
                          bool HideFileProgress) override;
  void WritingWorkingFile(const TFileCopyClass* Copier, const UnicodeString& Path,
                          bool IsRight) override;
  void FileCopyingProgress(int64_t Position, int64_t Total) override {
    NotifyUpdateFileCopyingProgress(Position, Total);
  }
  void ShowProcessingFile(const UnicodeString& Text, TFileCopyClass* Copier) override {
    NotifyProcessingFile(Text, Copier);
  }
  int64_t DeleteVersionFile(const UnicodeString& Path, TFileTime FileDate,
                            tQVFolderTraverse* Traverser, TFileListEntry* Row) override;
  UnicodeString PlainVersionName(const UnicodeString& Name) override {
    return PossiblyDecryptAndDepart(Name);
  }
  UnicodeString EncryptedPath(const UnicodeString& BasePath, const UnicodeString& SubPath,
                              bool IsRight, TFileListEntry* Entry) override;
  bool TakeOwnershipOf(const UnicodeString& Path, bool ItemExists) override;
  int64_t DeleteSourceFile(const UnicodeString& Path, const UnicodeString& BasePath,
                           int32_t* FolderCounter, int32_t* RenameCounter, int32_t* DeleteCounter,
                           bool Recycle, TFileTime FileDate, bool IsRight, int32_t SplitCount,
                           tQVFolderTraverse* Traverser, TFileListEntry* Rec) override;
  bool HasStateDatabase() const override;
  tSyncDatabase* StateDatabase() override;
  void AddPartialUpdateBytes(bool Written, bool LeftToRight, int64_t Count) override;
  // The remote service's checksums (SyncProfileRunRemoteChecksums.cpp).
  bool RequestRemoteChecksums(const UnicodeString& Line, bool WholeFile,
                              tQVFolderTraverse* Trav) override;
  bool AllFilesChecksumRequestPending() override;
  void WaitingForRemoteChecksums(const UnicodeString& Name, int32_t Seconds, bool InRun) override;
  bool RemoteChecksumsRequested(const UnicodeString& Line, bool WholeFile) override;
  TRemoteChecksumAnswer TakeRemoteChecksumAnswer(const UnicodeString& Path,
                                                 const UnicodeString& Line, bool WholeFile,
                                                 tQVFolderTraverse* Trav) override;
  bool WaitForRemoteWholeChecksum(const UnicodeString& Path, const UnicodeString& Line,
                                  int64_t Size, tQVFolderTraverse* Trav, TFileCopyClass* Copier,
                                  TMD5& Digest) override;
  bool SendRemoteMD5Request(const UnicodeString& ForFile, const UnicodeString& RealPath,
                            bool WholeFile, tQVFolderTraverse* Traverser, bool IsFTP) override;
  bool LoadRemoteMD5DataFor(const UnicodeString& Path, bool isRight, bool WholeFile, TMD5& theMD5,
                            TObject* FileCopier, tQVFolderTraverse* TheTraverser,
                            int64_t theFileSize) override;
  int64_t CopyBufSize(const TFileCopyClass* Self) override;
  void NoteZipPackageError() override;
  bool ZipPackageErrorOccurred() const override;
  bool ZipDestinationFileIsOurs() const override { return ItIsOurZipDestinationFile; }
  void NoteZipDestinationFileOurs() override { ItIsOurZipDestinationFile = true; }
  // Zip packages (SyncProfileRunZipPackages.cpp).
  bool HandleGlobalZIPPackageErrors(const UnicodeString& ThisSrcFilePath) override;
  TdmPackageTransfer* PackageTransfer() override;
  tQVFolderTraverse* PackageUploadTraverser() override;
  bool ExternalCopyingStopped() const override { return NoMoreExternalCopying.load(); }
  void StopExternalCopying() override { NoMoreExternalCopying = true; }
  // The external copying tool's queued files (SyncProfileRunAfterCopy.cpp).
  void ExternalCopyConfirmed(TFileListEntry* Rec) override;
  void ExternalCopyTakenBack(TFileListEntry* Rec, bool L2R, const UnicodeString& Source,
                             int64_t Code) override;
  void WindowCopyTakenBack(TFileListEntry* Rec, bool L2R, int64_t Code,
                           const UnicodeString& Message) override;
  // A copy counted when queued taken out of the counts (and counted as an
  // error where CountError), its row not copied.
  void TakeCopyBack(TFileListEntry* Rec, bool L2R, bool CountError);
  void RepeatPassForExternalTool(bool WithoutTool) override;
  bool PackageTransferStarted() const override { return PackageTransferRunning; }
  void SetPackageTransferStarted(bool Started) override { PackageTransferRunning = Started; }
  void PackageCopied(int64_t Bytes) override;
  void NoteZipPackageCopyError() override;
  void KeepTransferringWhileAborting() override { OverrideAndFixNotAborting = true; }
  void PackageUploadToResume(const UnicodeString& Mask, const UnicodeString& Folder) override;
  // The open package of the run's copier closed, its errors booked and its
  // transfer started; Rethrow: an exception leaves after it was logged.
  void CompleteGlobalZipPackage(bool Rethrow);
  void EnterCopyThread() override;
  void RowActions(TFileCopyClass& Copier, int64_t& Result) override;
  void CopierAvailable() override;
  void WaitForCopier(uint32_t Ms) override;
  uint64_t TakeCopyTurn() override;
  bool CopyTurnReached(uint64_t Turn, uint32_t Ms) override;
  void EndCopyTurn(uint64_t Turn) override;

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
  // The files the run failed on: the error lists, the files the passes
  // counted with errors and the write errors each see part of the same
  // failures, so the largest of them.
  int32_t FailedFileCount() const;
  // FailedFileCount, at least 1 when the run ended in error: the count its
  // summary, its result and the program's exit code agree on.
  int32_t ErrorCount();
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
  bool PackageTransferRunning = false;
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
  // The code of the error that broke the copying off (0 while it goes on):
  // the files it leaves are reported with it.
  int64_t BrokenOffCode = 0;
  bool InsufficientFreeSpaceLeft = false, InsufficientFreeSpaceRight = false;
  // The run's SR while the passes run (not owned).
  tSyncResults* CurrentSR = nullptr;
  // The results object of the run (SR) once a part continued an incomplete
  // one; not owned, cleared with every cycle.
  tSyncResults* PrevSR = nullptr;
  TDateTime StartedCopyingTime = 0;
  UnicodeString PrevEstimate, PPrevEstimate;
  // The estimate's figures: the pass thread and the host's progress timer
  // both update it.
  std::mutex ETALock;
  // What the run's thread published for the activity report.
  struct TPublishedReport {
    std::mutex M;
    bool Valid = false;
    TRunPhases SettingsPhase = rpNotStarted;
    std::vector<UnicodeString> Counts, Settings;
    UnicodeString Statistics, LogFolder;
  } PublishedReport;
  TDateTime PrevTime = 0;
  UnicodeString CopyToRightPath;
  AnsiString CopyToRightPathAW;
  UnicodeString SpecialErrorReport;
  bool CheckExistingFilesRight = false;
  bool CreateNewByOpeningExisting = false;
  std::atomic<bool> ItIsOurZipDestinationFile{false};
  bool ResultsVerified = false;
  std::unique_ptr<TThreadsafeStringList> errorlist, permerrorlist;
  std::atomic<bool> CurrentlyUploadingZIPPackage{false};
  bool NetworkErrorExplained = false;
  // Made with the first package of the run.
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
  // The files ConsoleFileError named in this run's copying.
  std::mutex ConsoleFileErrorsLock;
  std::vector<UnicodeString> ConsoleFileErrorsShown;
  bool ConsoleFileErrorsCut = false;
  // The process's count of special files left out of listings when the run
  // began: the run's own are those counted since.
  int64_t SpecialFilesAtStart = 0;
  // Files with further hard links copied whole while DetectHardLinks is off.
  std::atomic<int64_t> HardLinksCopiedSeparately{0};
  // Read by the status display from the host's progress timer.
  std::atomic<int32_t> FileNumSelected{0};
  std::shared_ptr<tProfileSummaryInfo> SummaryInfo;
  // Belongs to SummaryInfo; nullptr until stored.
  tProfileRunInfo* ThisRunsInfo = nullptr;
  // The first record of SummaryInfo that belongs to this start of the
  // profile: the records before it are of earlier starts.
  size_t FirstRunOfThisStart = 0;
  // The results of every part and try of this start added up, while it
  // has more than one record; else nullptr. Valid until the next record.
  const tSyncResults* ResultsOfThisStart() const;
  mutable std::unique_ptr<tSyncResults> StartTotals;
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
  // What the copiers read of the profile; every copier of the run points
  // here.
  TCopySettings CopySettings;
  // The checksum requests this run sent, by kind and line: an answer
  // authenticates only for its request.
  std::mutex ChecksumRequestsLock;
  std::unordered_map<UnicodeString, std::vector<UnicodeString>> ChecksumRequestNames;
  static UnicodeString ChecksumRequestKey(const UnicodeString& Line, bool WholeFile);
  bool WriteChecksumRequest(const std::vector<UnicodeString>& Lines, const UnicodeString& RealPath,
                            bool WholeFile, tQVFolderTraverse* Traverser, bool IsFTP,
                            UnicodeString& RequestName);
  void DropOldChecksumAnswer(const UnicodeString& RealPath, const UnicodeString& Line,
                             bool WholeFile, tQVFolderTraverse* Traverser, bool IsFTP);
  bool ReadWholeChecksumAnswer(const UnicodeString& Path, const UnicodeString& Line, bool IsRight,
                               int64_t Size, tQVFolderTraverse* Trav, TFileCopyClass* Copier,
                               TMD5& Digest, UnicodeString& Why);
  // This run as the speed limiter sees it; its copiers point to it.
  TSpeedLimitJob SpeedJob;
  // Copies the profile into CopySettings (when the copying begins).
  const TCopySettings& BuildCopySettings();
  // Set by every copy thread after a row (auto reset: one waiter per row).
  // The run frees it after every copier thread has ended.
  TWakeEvent ThreadAvailableEvent{false, false};
  // One copier's rows take turns: a second copier object is handed the next
  // row while the first still copies, and its thread starts it once the
  // turn before has ended, without a round through the run's thread.
  // The thread of turn T waits on CopyTurnWakes[T % CopyTurnSlots], so that
  // the end of a turn wakes only the thread of the next one.
  static constexpr size_t CopyTurnSlots = 4;
  std::mutex CopyTurnMutex;
  TWakeEvent CopyTurnWakes[CopyTurnSlots]{TWakeEvent(false), TWakeEvent(false), TWakeEvent(false),
                                          TWakeEvent(false)};
  uint64_t CopyTurnsGiven = 0, CopyTurnsEnded = 0;

  // ---- run object: locks and later fields ----
  std::unique_ptr<TStringList> FolderChModList, FolderChModBlackList;
  std::unique_ptr<TQVCriticalSection> FolderChModCritSect, CopiersCritSect, TreeCritSect;
  bool FTPDisconnected = false;
  std::atomic<bool> MustRepeatDueToSkippedFiles{false};
  bool CompletedPreviousPackageTransfer = false;
  int64_t DBUpdateTicks = 0;
  // The records of items gone from both sides, forgotten folder by folder
  // as the pass updates the records (see SyncDatabaseForget.h).
  std::unique_ptr<TGoneRecords> GoneRecords;
  TExternalToolManager* GlobalTM = nullptr;
  bool UnneededDailyFolderRemoved = false;
  std::atomic<bool> NeedToRepeatThisPassWithoutExternalCopying{false}, MayNeedToSkipAny{false},
      SkippedAnyExternal{false}, SkippedAnyDirect{false}, CopyFilesStarted{false};
  // 0: none held; SecondaryJobMutexMarker: never taken nor freed.
  int64_t JobMutex = 0;
  UnicodeString FMutexName;
  UnicodeString RealTimeFile;
  // The profile's real-time monitor for this run: the scheduler's
  // (MonitorThreadForHook, filled in by the scheduler at its start), else,
  // with a change list handed over (RealTimeFile), a monitor of this run's
  // own that holds its changes (FreeMonitorThread).
  void TakeMonitorThread();
  using TMonitorThreadForFunc = TCheckNetworkThread* (*)(const UnicodeString& ProfileName);
  static std::atomic<TMonitorThreadForFunc> MonitorThreadForHook;
  // The monitor's ignore entries of the copies in progress, by copier: a
  // copy and its interim files are announced before it starts, and the
  // entries expire a few seconds after the copy's end.
  void AnnounceCopyToMonitor(const TFileCopyClass* C, const UnicodeString& Dest, bool isRight);
  void CopyDoneForMonitor(const TFileCopyClass* C);
  std::vector<std::pair<const TFileCopyClass*, std::shared_ptr<TMonitorIgnore>>> CopyIgnores;
  // Copier threads add their working names to CopyIgnores.
  std::mutex CopyIgnoresLock;
  UnicodeString OverrideETA;
  TDateTime LastAdditionalActionProgressSentUTC = 0;
  std::atomic<int32_t> TotalRemCounter{0}, FoldersRemoveSharingProblems{0};
  std::atomic<int32_t> InCheckForDisconnection{0};
  bool NeedToReRunCompletely = false;
  // Complete repetitions the preparation asked for in this run; bounded by
  // MaxCompleteReruns.
  int32_t CompleteReruns = 0;
  std::atomic<bool> LastCheckForDisconnectionFailed{false};
  UnicodeString LastProcessingPathSent;
  // The folders last told to the host: the left base and folder (their
  // bytes) and the right folder.
  std::string FromToNotifiedBase, FromToNotifiedFolder;
  UnicodeString FromToNotifiedRight;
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
  // Passes repeated because files of the tool's batches failed (bounded).
  std::atomic<int32_t> ExternalToolPassRepeats{0};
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
  // A warning or error of the run for the console (a file that failed, a
  // conflict, a refusal); a host that has a place for them apart overrides it.
  virtual void NotifyWarningLn(const UnicodeString& s) { NotifyWriteLn(s); }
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
  // Drops the calls queued for the main thread and waits for one that
  // runs: the profile's fields are read there.
  virtual void DropProgressTimerCalls() {}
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

  // ---- copier pool, problems, results ----
  // Answers of the run's thread to copier threads, the choice of copier for
  // an item, the per-item copy steps, result codes, the error limit and the
  // steps after a copier finished an item.

  // Longest wait for copier threads once the run is aborting; a copier that
  // has not finished by then is given up (its item fails with 217).
  uint32_t CopierAbortGraceMs = 30000;
  // Result of an item whose copier thread ended without reporting it.
  static constexpr int64_t ResultCopierDied = 108;
  // The copier objects that take turns as one copier: one copies, the
  // others hold the next rows and have their sources read meanwhile.
  static constexpr int32_t ObjectsOfOneCopier = 3;

  // The pool.
  void AllocateCopiers();
  // The pool has a second copier so that one copy overlaps the run's thread.
  bool CopiesOneAtATime() const;
  // The results of finished pool rows, oldest row first.
  void HandleDoneCopiersInTurn(bool KeepNewestForOverlap);
  void AttendAllCopiersDone(bool FreeThreads, const UnicodeString& AMsg);
  void GetCopierChoice(TFileCopyClass* TheFileCopier);
  void GetCopierDecision(TFileCopyClass* TheFileCopier);
  // A pool copier waits on its warning: it is shown (in the main thread)
  // and the copier goes on.
  void ShowCopierWarning(TFileCopyClass* TheFileCopier);
  // The copiers' status grid or line, the overall progress and the
  // estimated time; the host's progress timer calls it while the run waits
  // for copiers.
  void ShowParallelCopierStatus();
  // ShowParallelCopierStatus goes to the host's progress timer at most
  // every half second (LastTick: when it last did).
  void ShowStatusWhileWaiting(uint64_t& LastTick);
  void MightProcessMessages();
  void MakeSureFTPConnectionIsAvailableToThisThread();
  bool AskForEncryptionPassword();
  // Null: the item is postponed to a repeated pass, or the run aborts.
  TFileCopyClass* GetFileCopier(tQVFolderTraverse*& TheLeftTrav, tQVFolderTraverse*& TheRightTrav,
                                bool forL2R, bool forVariousActions, int64_t ASrcSiz);
  // A new pool copier (tests put in copiers of their own).
  virtual TFileCopyClass* NewPoolCopier();

  // Problems.
  void InitProblemHandling();
  void HandleCopierProblem(TFileCopyClass* TheFileCopier);
  TdmZIPPackages* GlobalZIPPackages();
  void InitProgressForFile(bool ShowProgressByFileBytes, int64_t ATotal, int64_t AResumedAt,
                           bool CanProcessMessages);
  // The entries below a folder that was renamed or moved take its new path.
  void AdjustChildrenAfterRenamedParent(int32_t ParentNum);

  // Per-item copy steps and the state of the action pass they share.
  TCopyMode NowCopyMode = cmNot;
  UnicodeString ThisRightPathAndSubPath;
  TPassKinds PassKind = tCopyAll;
  int64_t TheResultCode = 0;
  TFileCopyClass* TheL2RCopier = nullptr;
  TFileCopyClass* TheR2LCopier = nullptr;
  void CentralProcessing(TFileListEntry* Entry);
  bool CheckFreeSpaceRight(const UnicodeString& Path, int64_t Need);
  bool CheckFreeSpaceLeft(const UnicodeString& Path, int64_t Need);
  bool CheckFreeSpaceFor(const UnicodeString& Path, int64_t Size, int64_t LeaveSpace,
                         tQVFolderTraverse* DestTraverser, int32_t& VolRefNum);
  // Bytes free for this user below Root; -1 when it cannot be told.
  virtual int64_t FreeBytesOfVolume(const UnicodeString& Root);
  // The free space last asked for, with the bytes of the copies let go
  // since: the next files of that folder are weighed against it while it
  // is fresh and leaves them room, so the volume is asked about once per
  // folder rather than per file.
  int64_t FreeBytesFor(const UnicodeString& DestPath, int64_t Size, int64_t Leave);
  std::mutex FreeSpaceLock;
  UnicodeString FreeSpaceFolder;
  int64_t FreeSpaceAsked = -1, FreeSpaceClaimed = 0;
  std::chrono::steady_clock::time_point FreeSpaceAskedAt;
  // True when the repetition of the pass ends; may advance PassKind.
  bool CalcEndOfRepeat(bool AdvancePassKind);
  // Set by the pass: it works in pass kinds, shadow copies were made.
  bool WorkingInPassKinds = false;
  bool ShadowCopiesMadeForAnotherPass = false;

  // Result codes and the error limit.
  bool HandleResultCode(TFileListEntry* thePF, TFileCopyClass* theFileCopier, int64_t fcopycode);
  void CheckIfError(TFileListEntry* ThisPF, TFileCopyClass* TheFileCopier);
  TcfdResult CheckForDisconnection(int64_t AnErrorCode);
  bool InsufficientSpace = false;

  // After-copy steps and database updates.
  void PerformStuffAfterCopying(TFileCopyClass* TheFileCopier, bool WithImmediateStuff,
                                TFileListEntry* ThisRec, int64_t TheResultCode);
  void PerformStuffImmediatelyAfterCopyingL2R(TFileListEntry* Rec, TObject* TheFileCopier);
  void PerformStuffImmediatelyAfterCopyingR2L(TFileListEntry* Rec, TObject* TheFileCopier);
  void UpdateEntryAfterCopyingSimpleRecOnly(TFileListEntry* Rec, TFileCopyClass* TheFileCopier);
  void UpdateEntryAfterCopyingWithDBHandling(TFileListEntry* Rec, TFileCopyClass* TheFileCopier);
  void DeleteDatabaseEntry(TFileListEntry* Rec);
  bool MatchesExactly(const tDatabaseRec& Rec, int64_t Size2, TFileTime Date2, int32_t VolIdx);
  bool MatchesExactly(const TFileListEntry& Rec, int64_t Size2, TFileTime Date2, bool isRight);
  // Database updates after actions that failed in this run; a database with
  // any is not saved as complete.
  std::atomic<int32_t> DatabaseUpdatesFailed{0};
  bool DatabaseIncomplete() const { return DatabaseUpdatesFailed.load() > 0; }
  // The database of file states could not be stored at the end: the run
  // failed, and the next one has no history of it.
  bool DatabaseNotStored = false;

private:
  void DoL2R(bool CheckLimits, bool AllowCopierThread, bool& Skipped);
  // The run log's note of the hard links this run split, once.
  void ReportHardLinksCopiedSeparately();
  // True when DestPath was made a hard link of the destination of another
  // row whose source is the same file as Row's; the row needs no copy then.
  bool ProcessHardLink(const UnicodeString& SourcePath, const UnicodeString& DestPath,
                       TFileListEntry* Row, bool SourceIsRight, bool DestExists);
  void DoR2L(bool CheckLimits, bool AllowCopierThread, bool& Skipped);
  bool CopyLimitReached() const;
  void AnnounceFolderOfItem(const TFileListEntry& E);
  UnicodeString theLeft, theRight;
  // The item's name and sub-paths decoded once for its copy (into the room
  // of the last item's); fresh until an action of the item ran, which may
  // rename the entry.
  struct TItemTexts {
    UnicodeString Name, LeftSub, RightSub, Path;
    bool Fresh = false;
  } ItemTexts;
  void DecodeItemTexts(const TFileListEntry& E);
  // A side's base path decoded, kept while the rows share it.
  const UnicodeString& DecodedBasePath(bool Right, std::string_view Raw);
  std::string BaseRaw[2];
  UnicodeString BaseText[2];
  int64_t theLSize = 0, theRSize = 0, LeftOrigSize = 0, RightOrigSize = 0;
  TFileTime theLTime = 0, theRTime = 0;
  TFileListEntry* CurrentEntry = nullptr;
  // Serves one copier of the pool by its state; true when it counts as
  // finished (free, stopped, never started or its thread died).
  bool ServeCopier(size_t Slot, bool FreeThreads, bool AfterAbort);
  bool CopierThreadDied(TFileCopyClass* C) const;
  // Copiers given up on after an abort; their threads end with the run.
  std::vector<std::unique_ptr<TFileCopyClass>> AbandonedCopiers;
  void CopyRemainingFilesOfTool(TFileCopyClass* C, int Which);
  // What a failed flush of a tool's last files leaves for the pass.
  void ToolFlushed(TExternalToolManager& M, int64_t Result, int Which);
  // The tools' last files of the idle copiers, each copier's queue on a
  // thread of its own, all at once.
  void FlushIdleCopiersTools();
  int64_t UpdateMovedFileRecord(TFileListEntry* Rec);
  int64_t AddMoveTargetRecord(TFileListEntry* Rec, bool Add);
  void DatabaseUpdateFailed(const UnicodeString& Where, const std::exception& E);
  void AddRenamedSourceRecord(TFileListEntry* Rec, TFileCopyClass* C, bool L2R);

public:
  // ---- end of: copier pool, problems, results ----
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
  // A file that ended with an error although its row's result is 0 (a
  // moved file's source that could not be deleted); the results count it.
  virtual void CountFileWithErrors() {
    ++CopierFilesWithErrors;
    if (SR) ++SR->FilesWithErrors;
  }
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
  virtual bool Action(bool CanShowPreviewAgain, bool& ShowPreviewAgain);
  // The finishing steps, their main part once per run (FinishingThingsDone);
  // CanCommunicateEndOfProfile allows the end-of-profile notice.
  virtual void DoSomeFinishingThings(bool CanCommunicateEndOfProfile);
  // The run-after commands: one, or up to three separated by " :: " (a list
  // of alternatives when the text starts with "-" or "+").
  void RunAfterCommands();
  // Runs one run-after command when its markers allow it; true when it ran.
  bool RunOneAfterCommand(UnicodeString Command);
  // Reads and removes the condition markers of a run-after command.
  bool AfterCommandAllowed(UnicodeString& Command);
  // Set when the finishing steps asked for a shutdown; the host carries it
  // out through ShutdownRequestHook (with the profile's name).
  bool ShutdownRequested = false;
  static std::function<void(const UnicodeString& ProfileName)> ShutdownRequestHook;
  virtual void CheckLogFileClosed();
  virtual void EndLogging(bool ActionStarted, bool JustEpilog);
  virtual void CloseTheDatabase();
  // Applies the settings given on the command line of the run; see
  // SyncProfileRunParams.cpp.
  virtual void ProcessAdditionalParameters();
  // The activity report: threads, counts, copiers and settings (no
  // passwords); the caller frees it.
  // Any thread may make it: once the run's thread has begun serving
  // (RunRequests.Open), the counts, statistics and settings come from what
  // that thread last published, the rest from state shared safely (atomics,
  // the copiers' status views under the pool lock).
  TStringList* RunThreadReport() override;
  void PublishReportState() override;
  // The report's parts that only the run's thread may read; Settings only
  // when given.
  void RunOwnedReportParts(std::vector<UnicodeString>& Counts, UnicodeString& Statistics,
                           std::vector<UnicodeString>* Settings, UnicodeString& LogFolder);
  // Writes the activity report into the log folder.
  void SaveThreadReport(const UnicodeString& TimeStringForFile) override;
  UnicodeString ThreadReportFileName(const UnicodeString& TimeStringForFile);
  // Elapsed time, remaining time and transfer rate for the host;
  // TotalPosition is the number of bytes copied so far in the run.
  void UpdateETA(int64_t TotalPosition);
  // Prints the profile's paths, direction, selections and settings (in
  // three export forms, without passwords) to standard output.
  void ShowSummary();
  // Calls Save with the stored values of the settings the command line
  // changed (and of those the sides limited), so that saving the profile
  // keeps them; the run's values come back afterwards.
  void WithStoredSettings(const std::function<void()>& Save) override;
  void WithCommandLineStored(const std::function<void()>& Save);
  struct TRunSettingChange {
    int32_t Index; // in the setting table
    UnicodeString Stored, ForRun;
  };
  std::vector<TRunSettingChange> RunSettingChanges;
  // Command-line settings that were not applied.
  int32_t RunParametersRefused = 0;
  // Run-after commands that failed: a warning of the exit code.
  int32_t RunAfterCommandsFailed = 0;
  // This run's report mail failed: its end does not send it again at once.
  bool NotificationMailFailed = false;
  // ContinueNormally false: the resumed upload needed no normal run.
  virtual void TryResumingLastPackageUpload(bool& ContinueNormally);
  // (sync/SyncProfileRunUnzipWait.cpp) Until the remote unzip service has
  // unpacked the uploaded packages, at most 30 minutes; MightContinueNormally
  // is set to "none left" only when the wait ends with packages left.
  void WaitUntilUnzipped(bool& MightContinueNormally);
  // The zip packages copied to the destination that its unzip service has
  // not unpacked yet.
  int32_t ZipPackagesStillOnDestination();
  virtual void WaitMinimumPause() {}
  virtual void FreeCopiers();
  // The application's Internet check; true without one.
  virtual bool InternetConnectionCheckOK(bool Unattended);
  // ---- the details of the running job on the online configuration
  // account's server (SyncProfileRunJobDetails.cpp) ----
  // Just before the copying: the details go to the account's server and
  // runningjoburl names their file. A failure is logged, never the run's.
  void UploadRunningJobDetails();
  // In the finishing steps: the file of runningjoburl is removed (a
  // failure logged) and runningjoburl emptied.
  void RemoveRunningJobDetails();
  UnicodeString runningjoburl;
  // The program's side of it: the account's online configuration URL
  // (empty: no account is active), and the transfers, which raise on
  // failure. Reached: the server took the log-in, so a file may be there.
  virtual UnicodeString EnquireOnlineConfigURL() { return UnicodeString(); }
  virtual void SendRunningJobDetails(const UnicodeString& Url, const AnsiString& Text,
                                     bool& Reached) {
    (void)Url, (void)Text, (void)Reached;
  }
  virtual void DeleteRunningJobDetails(const UnicodeString& Url) { (void)Url; }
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
  // "$LEFT", "$RIGHT", "$LEFTDRIVE", "$RIGHTDRIVE", "$LOGFILE", (for the
  // run-after command "$RESULT", "$MSG",) "$PROFILE".
  std::vector<TCommandPlaceholder> CommandPlaceholders(bool ForRunAfter);
  // Runs an outside command of the profile (run-before, run-after) without a
  // shell unless it is marked as a shell line, waits for it through
  // WaitingCallbackFunc and writes the result line to the run log and
  // ActionsLog (secrets masked); true when it ended with exit code 0 or was
  // started without waiting.
  // TimeoutSeconds > 0 ends the wait after that time (the command runs on).
  bool ExecProfileCommand(const UnicodeString& Command,
                          const std::vector<TCommandPlaceholder>& Placeholders,
                          int32_t TimeoutSeconds = 0);
  // A command that could not start as the profile's user: the line in the
  // logs and on standard error, and the run failed.
  void CommandFailedForUser(const UnicodeString& Line);
  // Sleeps between the rounds of the run's waits (tests shorten it).
  virtual void RunSleep(uint32_t Milliseconds);
  // Records the run in SummaryInfo (one record per run, later calls update
  // it), decides whether it deserves a mail and, after a complete run of a
  // profile that asks for one (VerifyResults), runs the verification.
  void StoreThisRunsNotificationInfo(bool CanInvokeStatisticsVerification) override;
  bool ThisRunsEmailNeeded();
  virtual void DelayBeforeSendingEmail() {}
  // The verification part of StoreThisRunsNotificationInfo.
  void RunStatisticsVerification();
  // Saves LastRunReport to the profile's stored settings when it may.
  void SaveReportToProfile();
  // Scans and compares both sides again without changing them and writes the
  // verification report to the run log; EmailBody (when given) gets its
  // summary. Verifying stays set; the caller resets it.
  void VerifySync(bool RunUnattended, bool MustShowSomething, TStringList* EmailBody);
  // What the last verification found that keeps the sides from agreeing:
  // differing files, failed binary comparisons, items on one side only that
  // the profile would still act on, and paths it could not compare.
  int32_t VerificationDifferences = 0;
  // The run's own verdict just before its verification: it had gone well.
  bool WellBeforeVerification = false;
  // Sends the pending mail of the profile's runs through the mail layer's
  // sender; a record counts as sent only once a send covering it succeeded.
  void CheckIfNotificationsNeedToBeSent(bool AllRunsDone,
                                        bool CanInvokeStatisticsVerification) override;

  // The result of Run, set by the last RunOnce.
  bool RunResult = false;
  // Run's _FromScheduler, read by DoRun and RunOnce.
  bool RunFromScheduler = false;
  // ---- end of: run driver and cycle ----

  // ---- preparation step, action phase, run log ----
  // PrepareSyncAndFileLists (declared with the run driver) turns the loaded
  // profile into a decided file list; false when the settings were refused,
  // the list could not be built or the run is being aborted (the run's
  // report then says why).

  // The settings checks: refuses (false, with NotStartedMsg) on the serious
  // contradictions and corrects the others.
  bool CheckSettingsBeforePreparation();
  // Label and capabilities of one side's volume, logged.
  void ReadSideVolume(bool Right);
  // A one-way copy whose source is empty while its destination holds
  // entries: refused (said in the log and on the console); true then.
  bool SourceEmptyWhileDestinationHolds();
  // The run report of a run that was asked to stop says so.
  void SayRunWasCancelled();
  UnicodeString LeftVolumeLabel, RightVolumeLabel;

  // The passes over the finished list, in the engine's order.
  void RunComparisonSteps(bool FullOp);
  // A two-way entry whose folder is replaced by the other side's file: its
  // contents are deleted first, or it stays a conflict when they changed.
  void SettleTwoWayKindChanges();
  // Whether the row's copy would replace a folder that still holds items;
  // the row then becomes a conflict.
  bool FolderInTheWayStillHolds(TFileListEntry* Row);

private:
  void ReportPreparationFailure();
  void StoreRunReport();
  bool NotAborting();
  // Names and counts the names on a side that its listing passed over,
  // as no folder here can hold them.
  void ReportNamesPassedOver();

public:
  // Run log. Appends s to ActionsLog when the run collects its actions.
  virtual void LogAction(const UnicodeString& s);
  // Ends the action line the caller started with the words of the result
  // code (0: only the line end).
  void LogWriteLnOrErrorCode(int64_t Code);
  // The text LogWriteLnOrErrorCode writes for Code, without the line end.
  UnicodeString ResultCodeLogText(int64_t Code);
  // One error line for the host: at most 200, then one marker line.
  void MemoLinesAdd(const UnicodeString& s);
  // A file's error on the console: the first few of a run by path and
  // reason, then one line that the log names the rest.
  void ConsoleFileError(const UnicodeString& Path, const UnicodeString& Reason);
  // The paths the listing could not take, on the console as file errors:
  // a run that left them out must say which on its console too.
  bool NotifyShowFailedPaths() override;
  // A conflict left for the user on the console, the Number-th of the
  // run: the first few by name with what each side holds, then one line.
  void ConsoleConflict(const TFileListEntry& Row, int32_t Number);
  // The command that sets a yes/no or number setting of this profile.
  UnicodeString AllowingCommand(const UnicodeString& Setting) const;
  // The settings behind the unattended safety checks, as that command.
  UnicodeString UnattendedSettingsHint() const;
  void DoLogFatalError(const UnicodeString& Msg, bool CanUseLastError, int64_t AlternateErrorCode,
                       bool PutInPermErrorsList);
  void CloseLogFile();
  // True when the thread's log can be written; LogWasClosed tells that it
  // was reopened for appending (the caller closes it again).
  bool ReopenLog(bool& LogWasClosed);
  // EndLogging (declared with the run driver) writes the summary section
  // (unless JustEpilog) and the settings epilogue, then closes, renames by
  // the result and prunes old logs.

  // Writes the profile's settings that differ from their defaults into the
  // log's epilogue; nothing until the profile export exists.
  virtual void WriteSettingsEpilogue(TTextFile& Log) { (void)Log; }
  // Keeps the newest Keep logs of this profile in Folder and deletes the
  // older ones; only names of this profile's log formulas count.
  void PruneOldLogs(const UnicodeString& Folder, int32_t Keep);
  static constexpr const char16_t* NothingToDoText = u"Es gab nichts zu tun.";

  // Action phase (Action, declared with the run driver): the job mutex,
  // remote connections, free space, safety checks, the copiers and the
  // copying pass; true when the mutex was held and nothing failed.
  // The passes the copying pass runs: bit n stands for TPassKinds n.
  uint16_t ScheduledPasses();
  // Free space on both sides against what the run will copy; false only
  // when the user declines to go on.
  bool CheckFreeSpaceBeforeCopying();
  bool CheckSideFreeSpace(bool Right, int64_t Needed);
  void SetUpCopiers();
  void RunCopyingPass();
  // Steps of the action phase that later layers supply. The copying pass
  // here carries out a list without actions and refuses any other.
  virtual void CopyFiles();
  // Guards the decided list against large replacements and deletions:
  // returns when the run may go on (perhaps without its deletions), raises
  // ESpecialSafety when it must stop.
  virtual void SpecialSafetyChecks(bool CanShowPreviewAgain, bool& ShowPreviewAgain);
  // Withdraws every deletion of the list; the run then deletes nothing.
  void CancelDeletions();
  // When only the folders the monitor reported were scanned: lists more of
  // a side whose total is below its need. True when more was requested and
  // the search worked, so that the tests start again with the new totals.
  bool RaiseTotalsIfNeeded(int64_t NeedLeft, int64_t NeedRight, int64_t& LastNeedLeft,
                           int64_t& LastNeedRight);
  // Before the copying pass (CheckDestWriteable, CheckExistingFilesRight):
  // raises ERunException at the first source that cannot be read or
  // destination that cannot be written; withdraws the copies whose
  // destination already has the source's size and time.
  virtual void CheckDestinationFiles();
  // Opens the source file n for reading (exclusively for DatabaseSafe and
  // ".PST" files); raises ERunException with ErrMsg when that fails.
  void CheckSourceFile(const UnicodeString& n, bool Right, int64_t& ErrCode,
                       const UnicodeString& ErrMsg);
  // The retried connection check of an Internet traverser.
  virtual void CheckConnectionWithRetries(tQVFolderTraverse* Trav) { (void)Trav; }
  // ---- end of: preparation step, action phase, run log ----

  // ---- file actions ----
  // Deletes one file of a side (into the versions, the folder for deleted
  // files, the recycle bin, or plainly) with its companion files: 0 when it
  // is gone, 5 when it could not be removed, else the error code.
  int64_t FileDelete(const UnicodeString& Path, const UnicodeString& BasePath,
                     int32_t& FolderCounter, int32_t& RenameCounter, int32_t& DeleteCounter,
                     bool CanHandleMultipleVersions, bool ShowStatus, bool RecycleTheFile,
                     bool DeleteForOverwrite, TFileTime FileDate, bool isRight, bool isADSRecursion,
                     bool isZIPRecursion, int32_t ZIPParts, bool& ReallyExistedAndHasBeenDeleted,
                     tQVFolderTraverse* FTPTrav, bool SuppressRightSideLoggingIfError,
                     TFileListEntry* Rec);
  // Reports a busy recycle bin; false stops the wait.
  bool RecycleBinBusyCallback(double WaitSeconds);
  // Where a deleted file goes in the side's folder for deleted files.
  UnicodeString DeletedFilesTarget(const UnicodeString& Path, const UnicodeString& BasePath,
                                   bool isRight);
  // Renames or moves one file on a side: 0, 99/217 (remote), or the error.
  int32_t FileMove(const UnicodeString& DirectionStr, const UnicodeString& Name,
                   UnicodeString FromName, UnicodeString ToName, const UnicodeString& FromFolder,
                   const UnicodeString& ToFolder, const UnicodeString& OldPhysicalFilename,
                   const UnicodeString& NewPhysicalFilename, int32_t& FoldersCreated,
                   tQVFolderTraverse* Traverser, TFileTime FileTimestamp, bool isRight,
                   int32_t GotSplitZipParts, bool inADSRecursion, bool inZIPRecursion);
  // The non-copy action of an entry, RightOnly for the repeat on the right.
  void PerformVariousFileActionsSide(bool RightOnly, TFileListEntry* Rec, TCopyMode NowCopyMode,
                                     UnicodeString& theLeft, UnicodeString& theRight,
                                     const UnicodeString& ThisRightPathAndSubPath,
                                     int64_t& fcopycode, int64_t theLSize, int64_t theRSize,
                                     TFileTime theLTime, TFileTime theRTime, TPassKinds PassKind,
                                     bool SuppressRightSideLoggingIfError,
                                     tQVFolderTraverse* TheLeftTrav,
                                     tQVFolderTraverse* TheRightTrav, TFileCopyClass* ACopier);
  int64_t PerformAdjustCase(TFileListEntry* Rec, UnicodeString& theLeft, UnicodeString& theRight,
                            const UnicodeString& ThisRightPathAndSubPath);
  // Queues a folder for removal after the pass; true when it was added.
  bool RemoveFoldersListAdd(TStringList* TheList, const UnicodeString& s, bool Must);
  // Removes one folder now: empty on success, else the error text.
  UnicodeString DoRemoveDir(const UnicodeString& s, tQVFolderTraverse* Trav, bool isRightSide);
  void RemoveEmptyFoldersOneSide(std::unique_ptr<TThreadsafeStringList>& TheList,
                                 tQVFolderTraverse* TheTraverser, int32_t& FoldersRemovedCounter,
                                 const UnicodeString& TheBasePath, bool isFTP, bool isRightSide);
  void DoRemoveEmptyFolders();
  // True when the folder entry holds no file of the side at any depth.
  bool HasNoFileChild(TFileListEntry* Rec, bool isRight);
  // Clears the entry's existence on the side and keeps the file counts.
  void NoteFileEntryGone(TFileListEntry* Rec, bool isRight);
  // Drops the file counts (their list is gone or will change).
  void ForgetFileChildCounts();
  // The folder steps of the pass; Created tells whether the folder exists.
  void CreateFolderRight(TFileListEntry* Rec, const UnicodeString& LeftPath,
                         const UnicodeString& RightPath, const UnicodeString& DBPath,
                         TPassKinds PassKind, bool& Created);
  void CreateFolderLeft(TFileListEntry* Rec, const UnicodeString& LeftPath,
                        const UnicodeString& RightPath, const UnicodeString& DBPath,
                        TPassKinds PassKind, bool& Created);
  // The database of file states after the pass.
  void UpdateTheDatabaseForThisItem(TFileListEntry* thePF, int32_t Num);
  void DoRememberCreatedFolders();
  // Database failures of this run count in DatabaseUpdatesFailed.
  // Tries the last folder removal used.
  int32_t LastRemoveDirTries = 0;
  // Why the last folder removal failed, as a Windows error number (0: it
  // did not fail, or no number tells why).
  int64_t LastRemoveDirCode = 0;

  // Steps of neighbouring layers the file actions call; the bases here are
  // the least they need.
  // True where the versioning step is built (HandleMultipleVersions).
  virtual bool CanKeepOlderVersions() const { return true; }
  // Dir (no trailing "/"), name without and extension with its dot.
  static void SplitVersionPath(const UnicodeString& Path, UnicodeString& Dir, UnicodeString& Name,
                               UnicodeString& Ext);
  // The folder that holds the versions of files in Dir; empty when they lie
  // beside the file.
  UnicodeString CalcOlderFolderForDir(const UnicodeString& Dir, const UnicodeString& BasePath);
  // The path of version n of Dir/Name+Ext.
  UnicodeString VersionPathOf(const UnicodeString& Dir, const UnicodeString& OlderDir,
                              const UnicodeString& Name, const UnicodeString& Ext, int32_t n,
                              TFileTime FileDate);
  // The copier's step before a new copy takes the place of Path: the old
  // file becomes the newest version (KeptAs); false (errno set) leaves it.
  bool KeepVersionBeforeReplace(const UnicodeString& Path, const UnicodeString& BasePath,
                                bool isRight, TFileListEntry* Rec, TFileTime FileDate,
                                UnicodeString& KeptAs);
  // The copier's step before a new copy replaces Path with recycling on;
  // false (errno set) when the old file is still there.
  bool RecycleReplacedFile(const UnicodeString& Path);
  // Keeps the file as an older version; false: not kept (no versioning).
  virtual bool HandleMultipleVersions(const UnicodeString& Path, const UnicodeString& BasePath,
                                      int32_t& FolderCounter, int32_t& RenameCounter,
                                      tQVFolderTraverse* Trav, TFileTime FileDate,
                                      bool CompleteCheck, bool isRight, TFileListEntry* Rec,
                                      bool AddToAlternatesIfExists);
  // Removes the older versions of the entry's file beyond Keep.
  virtual void KeepOnlyAlternateFilesR(int32_t Keep, bool ForDelete, TFileListEntry* Rec,
                                       const UnicodeString& Folder, const UnicodeString& ActualName,
                                       const UnicodeString& VersionsFolder,
                                       tQVFolderTraverse* Trav);
  // The side's path-replacement rule; the path itself here.
  virtual UnicodeString ProcessDestPath(const UnicodeString& Path, bool& OK, bool isRight,
                                        bool isFolder);
  // Makes Dest exist with Source's attributes and times (and with WithACL
  // its owner, group and mode); true when it exists afterwards.
  virtual bool CreateOrMatchFolder(const UnicodeString& Source, const UnicodeString& Dest,
                                   int32_t& Counter, TCopyMode CopyMode, bool WithACL,
                                   const UnicodeString& Reason, bool isRight,
                                   TFileListEntry* thePF);
  virtual void MakeSurePathExistsInDatabase(const UnicodeString& Path, int32_t VolIdx,
                                            TFileTime Time, TFileListEntry* Rec);
  // Gives Dest the security or times of Source; false: not done.
  virtual bool MatchTimeOrSecurity(const UnicodeString& Source, const UnicodeString& Dest,
                                   TCopyMode Action, bool DirectionL2R, bool isContainer,
                                   bool WithACL, TFileListEntry* Rec);

private:
  int64_t FileDeleteAttempt(UnicodeString Path, UnicodeString BasePath, int32_t& FolderCounter,
                            int32_t& DeleteCounter, bool CanHandleMultipleVersions, bool ShowStatus,
                            bool RecycleTheFile, bool DeleteForOverwrite, TFileTime FileDate,
                            bool isRight, bool isADSRecursion, bool isZIPRecursion,
                            int32_t ZIPParts, bool& ReallyExisted, tQVFolderTraverse* FTPTrav,
                            bool Suppress, TFileListEntry* Rec);
  bool MoveIntoDeletedFilesFolder(const UnicodeString& Path, const UnicodeString& BasePath,
                                  int32_t& FolderCounter, bool RecycleTheFile, TFileTime FileDate,
                                  bool isRight, bool isADSRecursion, bool isZIPRecursion,
                                  bool& ReallyExisted, tQVFolderTraverse* FTPTrav, bool Suppress,
                                  TFileListEntry* Rec, int32_t& Private, bool& NotFound);
  UnicodeString DeletedFilesTargetRemote(const UnicodeString& Path, const UnicodeString& BasePath,
                                         bool isRight);
  bool MoveIntoDeletedFilesFolderRemote(const UnicodeString& Path, const UnicodeString& BasePath,
                                        TFileTime FileDate, bool isRight, bool isADSRecursion,
                                        bool& ReallyExisted, tQVFolderTraverse* FTPTrav,
                                        int32_t& Private);
  void CreateFolderOneSide(TFileListEntry* Rec, bool ToRight, const UnicodeString& LeftPath,
                           const UnicodeString& RightPath, const UnicodeString& DBPath,
                           TPassKinds PassKind, bool& Created);
  int64_t FileChildCount(TFileListEntry* Rec, bool isRight);
  // The older versions of a moved or renamed right file follow it.
  void MoveAlternatesAlong(TFileListEntry* Rec, bool IsRename, const UnicodeString& MovedTo,
                           const UnicodeString& OldRight, const UnicodeString& F,
                           const UnicodeString& ThisRightPathAndSubPath,
                           tQVFolderTraverse* TheRightTrav);
  void NoteDatabaseFailure(const std::exception& E, const char16_t* Where);
  // Says on the console and in the log that the database was not stored,
  // and why; the run has failed.
  void NoteDatabaseNotStored(const UnicodeString& Why);
  // Files below each folder entry per side (left, right), for FileChildList.
  std::unordered_map<const TFileListEntry*, int64_t> FileChildCounts[2];
  const void* FileChildCountsList = nullptr;
  size_t FileChildCountsSize = 0;

public:
  // ---- end of: file actions ----

  // ---- action pass ----
  // The passes over the decided list (CopyFiles, declared with the action
  // phase), one pass, the folder, share and link rows, and the clean-up
  // after copying.
  TActionPassState Pass;
  void InitActionPasses();
  void DoActionPasses();
  // False when the passes end here (abort, failure, waiting given up).
  bool EndOfActionPass();
  void DoOneActionPass();
  void ProcessOneItem(TFileListEntry* Row, int32_t Index);
  void CleanupAfterCopying();
  // True when the pass copies, moves and renames nothing.
  bool PassKeepsRecordNames() const;
  void ForgetTheRestOfTheGoneRecords();
  void DirItemAction(TFileListEntry* Row, int32_t Index);
  void DirAction(TFileListEntry* Row, int32_t Index);
  void HandleFileShare(int32_t Index, TFileListEntry* Row);
  // The run has reported that share items are not available here.
  std::atomic<bool> ShareItemsReported{false};
  void DoSymbolicLinkAction(TFileListEntry* Row, int32_t Index);
  void ReportFileActionException(const std::exception& E, TFileListEntry* Row,
                                 const UnicodeString& Routine);
  // Steps of later layers the passes call; the bases are what a run needs
  // while those layers are missing.
  // A folder that cannot move as a whole: its contents move one by one and
  // the old folder is queued for removal.
  void AdjustChildrenToMoveIndividuallyForParent(int32_t ParentNum, bool SetCopyMode) override;
  // With TakeOwnershipAllowed, as root: takes ownership of Path (ItemExists)
  // or makes its folder writable until the run ends; false otherwise, and
  // for paths that failed before (FolderChModBlackList).
  bool PerformTakeOwnership(const UnicodeString& Path, bool ItemExists) override;
  // A stored version found invalid: LastFile (a name in the right folder
  // Where, relative to ThisRightPath) goes with the increments it was built
  // from (AllFiles, Rec's alternates, may be null); true when the chain
  // ended at a base file. DeleteLatestFilesAndDependencies removes every
  // alternate of Rec dated at or after UpTo, each with its chain.
  bool DeleteInvalidFiles(const TFileListEntry& Rec, const UnicodeString& LastFile,
                          const UnicodeString& Where, TAlternateFileNames* AllFiles);
  bool DeleteLatestFilesAndDependencies(const TFileListEntry& Rec, const UnicodeString& Where,
                                        TFileTime UpTo);
  // Shares are not carried over here: the row is reported with 50.
  virtual void DoFileShareAction(int32_t Index);
  // After a copy to the right: the versions of the file beyond the kept
  // number are removed, oldest first.
  virtual void CleanupOlderVersionsFor(TFileListEntry* Row, const UnicodeString& Name);
  // Every folder of a receiving side gets the time of the newest item in it.
  virtual void DoPropagateFolderTimes();
  // Destination folders whose contents changed get their source's times again.
  virtual void DoCheckFolderTimesAgain();
  // Sets the item's modification time to Time: with Always when it differs,
  // else only when Time is later.
  virtual void SetTimeStampToAtLeast(const UnicodeString& Path, TFileTime Time, bool Always);
  // The modes kept for the end of the run go back onto their folders.
  virtual void UndoFolderChMods();
  // A folder that must stay writable while the passes fill it gets Mode at
  // the end of the run (UndoFolderChMods).
  void KeepFolderModeForEnd(const UnicodeString& Path, uint32_t Mode);
  // The entry's full path on one side.
  UnicodeString EntryPathOnSide(TFileListEntry* Rec, bool Right);
  // The end of the copy phase: frees the volume shadows, runs the
  // finishing steps and shows the results.
  virtual void ReleaseShadowsAndShowResults();
  // The number of the file in hand (FileNumSelected + Offset) in the
  // progress display; with copier threads only when forced.
  void ShowFileNum(int32_t Offset, bool Force = false);
  // A run of single real-time changes puts the rows it did not carry out
  // back into its monitor's queue.
  void PutUncopiedFilesBackInQueue();
  // Copies the symbolic link or special file; 0 or an error code.
  virtual int64_t CopyReparsePointOfRow(const UnicodeString& Source, const UnicodeString& Dest,
                                        const UnicodeString& DestFolder);

private:
  bool PropagateFolderTimesLevel(size_t& Pos, int32_t Level, TFileTime& T);
  bool CheckFolderTimesAgainOf(TFileListEntry* Folder, bool& Changed);
  // Debug lines of the pass: a composed one is built only when debug
  // output is on (the pass calls these for every row).
  void PassDebugLine(const char16_t* Text);
  template <class TMakeLine> void PassDebugLineOf(TMakeLine&& Make) {
    if (PassDebugOn()) PassDebugLine(Make().c_str());
  }
  static bool PassDebugOn();
  void KeepErrorsOfLastPass();
  bool RowBelongsToPass(TFileListEntry* Row, bool IsFolder) const;
  bool RowIsFolderForAction(TFileListEntry* Row) const;
  void SetRowPaths(TFileListEntry* Row);
  bool StopPassAfterRow(const char16_t* Where);
  // A side whose connection is gone: the copies still waiting on one of its
  // connections give up now instead of waiting out their time-outs.
  void AbandonRemoteWork();
  // The files from row From on that this pass was to copy, each an error
  // named with the code that broke the copying off.
  void ReportRowsLeft(int From, int Count);
  bool RowNeedsDatabaseUpdate(TFileListEntry* Row) const;
  void MarkFolderForDeletion(TFileListEntry* Row);
  void MoveOrRenameFolder(TFileListEntry* Row, int32_t Index);
  UnicodeString RightDelim() const;
  void RecordFolderInDatabase(const UnicodeString& RelativePath, TFileTime Time,
                              TFileListEntry* Row);
  void RecordFolderInDatabaseLocked(const UnicodeString& DBPath, TFileTime Time,
                                    TFileListEntry* Row);

public:
  // ---- end of: action pass ----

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
  // The start of this run stands in the configuration until the run's end
  // is stored: from before the run works to the end of each job part.
  bool RunStartStored = false;
  // The start of an earlier run that did not end, found as this one began.
  TDateTime UnendedRunStart = 0;
  void StoreRunStart();
  // Write: now, else with the next write of the configuration.
  void DropRunStart(bool Write);
  // ---- end of: run object: private ----
};

// A run's result as a log name carries it: at most MaxLength characters,
// cut between words.
UnicodeString ResultForLogName(const UnicodeString& Report, size_t MaxLength);

// ConfigurationTag and OpenConfigurationTag: QVUtilsSettings.h.
// What a mutex name of the open configuration ends with ("$cfg" and its
// tag); nothing when none is open.
UnicodeString ConfigurationMutexTag();
