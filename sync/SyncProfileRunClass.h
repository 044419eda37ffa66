// The run layer of the profile object as far as the copiers need it: the
// fields the copiers of a run share, the remembered problem answers, and the
// hooks a host fills (empty here).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "SyncObjs.h"
#include "SyncProfilePrepClass.h"

class TFileCopyClass;
class TdmZIPPackages;
class TExternalToolManager;
struct tDatabaseRec;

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
// ---- end of: copier pool, problems, results: types ----

// Raised by the run engine (a message text).
QV_DECLARE_EXCEPTION(ERunException, Exception)

class tSyncProfileRun : public tSyncProfilePrep {
public:
  tSyncProfileRun();
  explicit tSyncProfileRun(const UnicodeString& n);
  ~tSyncProfileRun() override;

  // ---- fields the copiers of a run share ----
  // The run's first copier, used inline; new copiers take its buffer size.
  std::unique_ptr<TFileCopyClass> GlobalFileCopier;
  // Set by every copy thread after a row (auto reset: one waiter per row).
  TEvent ThreadAvailableEvent{false, false};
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
  virtual void NotifyMovingFile(const UnicodeString& Name) { (void)Name; }
  virtual void NotifyProcessingFile(const UnicodeString& Text, TFileCopyClass* Copier) {
    (void)Text, (void)Copier;
  }
  virtual void NotifyInitProgressForFile(bool ByBytes, int64_t Total, int64_t Position,
                                         bool CanProcessMessages) {
    (void)ByBytes, (void)Total, (void)Position, (void)CanProcessMessages;
  }
  virtual void NotifyAborting() {}
  virtual void NotifyParallelCopyingStatus(int32_t Row, int32_t Column, const UnicodeString& Text) {
    (void)Row, (void)Column, (void)Text;
  }
  // True when the profile obeys a speed limit.
  virtual bool EnquireSpeedLimitActive();
  // Buffer size of copies in bytes.
  virtual int64_t EnquireBufSize() { return 1048576; }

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
  // Explains network errors to the user once per run; nothing to explain
  // without a user interface.
  virtual void ExplainNetworkError(int64_t Code) { (void)Code; }

  // ---- copier pool, problems, results: run-object fields until the run layer declares them ----
  std::vector<TFileCopyClass*> Copiers;
  TQVCriticalSection CopiersCritSect{"CopiersCritSect"};
  bool UsingThreads = false;
  bool CopiersNeedSeparateFTPTravs = false;
  int32_t ThreadsReservedForExternalTool = 0;
  TExternalToolManager* GlobalTM = nullptr;
  int64_t LastProcessMsgTick = 0;
  bool MayNeedToSkipAny = false, MustRepeatDueToSkippedFiles = false;
  bool SkippedAnyExternal = false, SkippedAnyDirect = false;
  int64_t WaitPFForCopier = 0, LastGotCopierPF = 0, BetweenGetCopierPF = 0;
  TProblemKinds LastProblemKind = pkReadOnly;
  std::unique_ptr<TThreadsafeStringList> errorlist, permerrorlist;
  std::unique_ptr<TStringList> MemoLines;
  double FileNumCompleted = 0;
  UnicodeString MoveFrom, MoveTo;
  bool GotExclusiveAccessProblems = false;
  bool IncompleteDiskFull = false;
  bool AbortedTooManyErrors = false;
  int32_t FilesWithErrorsDisplayed = 0;
  std::atomic<int32_t> InCheckForDisconnection{0};
  std::atomic<bool> LastCheckForDisconnectionFailed{false};
  UnicodeString ProcessingFileMessage;
  UnicodeString SpecialErrorReport;
  bool DontCheckForFreeSpace = false;
  bool UnmountDetected = false;
  UnicodeString LastProcessingPathSent;
  TDateTime LastAdditionalActionProgressSentUTC = 0;
  std::unique_ptr<TThreadsafeStringList> RemoveFoldersListL, RemoveFoldersListR;
  tMoveModes OrigMove = mmCopy;
  virtual void NotifyErrorSound() {}
  virtual void NotifyShowPendingErrors() {}
  virtual void NotifyShowDatabaseModeOffButton(bool DoShow) { (void)DoShow; }
  virtual void NotifyCopyingErrorMsg(const UnicodeString& Msg) { (void)Msg; }
  virtual void NotifyErrorsText(const UnicodeString& Msg) { (void)Msg; }
  virtual void NotifyFromToDirectories(const UnicodeString& Left, const UnicodeString& Right) {
    (void)Left, (void)Right;
  }
  virtual void NotifyFunctionToBeCalledByProgressTimer(std::function<void()> Fc) { (void)Fc; }
  void MemoLinesAdd(const UnicodeString& S);
  void DoLogFatalError(const UnicodeString& Msg, bool CanUseLastError, int64_t AlternateErrorCode,
                       bool PutInPermErrorsList);
  void SetProcessingFileMessage() { NotifyProcessingFile(ProcessingFileMessage, nullptr); }
  void RemoveFoldersListAdd(TThreadsafeStringList* List, const UnicodeString& Folder, bool IsRight);
  // ---- end of: copier pool, problems, results: run-object fields until the run layer declares
  // them ----

  // ---- copier pool, problems, results ----
  // Answers of the run's thread to copier threads, the choice of copier for
  // an item, the per-item copy steps, result codes, the error limit and the
  // steps after a copier finished an item.

  // Longest wait for copier threads once the run is aborting; a copier that
  // has not finished by then is given up (its item fails with 217).
  uint32_t CopierAbortGraceMs = 30000;
  // Result of an item whose copier thread ended without reporting it.
  static constexpr int64_t ResultCopierDied = 108;

  // The pool.
  void AllocateCopiers();
  void FreeCopiers();
  void AttendAllCopiersDone(bool FreeThreads, const UnicodeString& AMsg);
  void GetCopierChoice(TFileCopyClass* TheFileCopier);
  void GetCopierDecision(TFileCopyClass* TheFileCopier);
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
  bool CheckFreeSpaceFor(UnicodeString DestPath, int64_t Size, int64_t LeaveSpace,
                         tQVFolderTraverse* DestTraverser, int32_t& VolRefNum);
  // Bytes free for this user below Root; -1 when it cannot be told.
  virtual int64_t FreeBytesOfVolume(const UnicodeString& Root);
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

private:
  void DoL2R(bool CheckLimits, bool AllowCopierThread, bool& Skipped);
  void DoR2L(bool CheckLimits, bool AllowCopierThread, bool& Skipped);
  bool CopyLimitReached() const;
  void AnnounceFolderOfItem(const TFileListEntry& E);
  UnicodeString theLeft, theRight;
  int64_t theLSize = 0, theRSize = 0, LeftOrigSize = 0, RightOrigSize = 0;
  TFileTime theLTime = 0, theRTime = 0;
  TFileListEntry* CurrentEntry = nullptr;
  // Serves one copier of the pool by its state; true when it counts as
  // finished (free, stopped, never started or its thread died).
  bool ServeCopier(size_t Slot, bool FreeThreads, bool AfterAbort);
  bool CopierThreadDied(TFileCopyClass* C) const;
  // Copiers given up on after an abort; their threads end with the run.
  std::vector<TFileCopyClass*> AbandonedCopiers;
  void CopyRemainingFilesOfTool(TFileCopyClass* C, int Which);
  int64_t UpdateMovedFileRecord(TFileListEntry* Rec);
  int64_t AddMoveTargetRecord(TFileListEntry* Rec, bool Add);
  void DatabaseUpdateFailed(const UnicodeString& Where, const std::exception& E);
  void AddRenamedSourceRecord(TFileListEntry* Rec, TFileCopyClass* C, bool L2R);

public:
  // ---- end of: copier pool, problems, results ----
};
