// Scanning threads: the main scanning thread of a scan and the extra threads
// that walk handed-out sub-trees. Each runs the tree walk of its
// preparation object with its own traversers, writes its log lines into a
// buffer of its own (the attending thread copies them into the run's log),
// and waits for the next job between jobs.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "QVThreads.h"
#include "SyncFileStuff.h"
#include "SyncTravLogBuffer.h"
#include "UniqueFd.h"

class tSyncProfilePrep;
class tQVFolderTraverse;
class TTextFile;

// The state of a scanning thread (one byte).
enum TravThreadStatus : uint8_t {
  tsReady = 0,
  tsBusy,
  tsDone,
  tsNeedLogFlush,
  tsFailed,
  tsFailedNeedHelpFromOtherThread,
  tsTerminated,
};
static_assert(sizeof(TravThreadStatus) == 1);

// 1 in the attending thread, 2 in the main scanning thread, 3 in an extra
// scanning thread, 0 elsewhere.
extern thread_local int32_t threadvarScanThreadKind;
extern thread_local bool threadvarIsExtraThread;

// One job of a scanning thread: a folder pair with its walk parameters.
struct TTraverseJob {
  // A job over the two bases, in their wide and UTF-8 forms.
  static TTraverseJob OverBases(const UnicodeString& Left, const UnicodeString& Right,
                                const AnsiString& LeftAW, const AnsiString& RightAW) {
    TTraverseJob J;
    J.ThreadThisLeftPath = Left;
    J.ThreadThisRightPath = Right;
    J.ThreadLeftAW = LeftAW;
    J.ThreadRightAW = RightAW;
    return J;
  }
  UnicodeString ThreadThisLeftPath, ThreadThisRightPath;
  AnsiString ThreadLeftAW, ThreadRightAW;
  bool OnlySelected = false, CanRetry = false, FullOp = false, Recursive = false;
  // The list the walk fills: the base tree, or a folder entry's
  // contained-files list.
  TFileListEntryList** TheFileTree = nullptr;
  bool FOnlyMatchingFolders = false, FOnlyForMoving = false, FSkipCompletely = false;
  UnicodeString FLeftWhere, FRightWhere, FNormalWhere;
  int32_t BaseDepth = 0;
  bool ThisScanLeft = false, ThisScanRight = false;
  bool FLeftParentExists = false, FRightParentExists = false;
  bool CanUseRavelmark = false;
  TFileListEntry* ParentFileRec = nullptr;
};

class TTraverseThread : public TQVThread {
public:
  TTraverseThread(tSyncProfilePrep* _theProfile, tQVFolderTraverse* ALeftTrav,
                  tQVFolderTraverse* ARightTrav, bool _isExtraThread);
  ~TTraverseThread() override;

  // Stores the job (and the calling thread's name-mangling settings) and
  // wakes the thread.
  void StartTraversing(const TTraverseJob& Job);
  // Returns when the thread has set itself up (at once for a suspended
  // thread); EPrepException "Thread failed" when it could not. Bounded: also
  // ends when the thread has ended or the run aborts.
  void WaitUntilReady();
  // Runs the job in the calling thread with this object's traversers.
  void MainTraverseAction();
  // Runs the job in the calling thread with the traversers given (lent by
  // the helping thread); they stay the lender's.
  void MainTraverseActionWith(tQVFolderTraverse* ALeftTrav, tQVFolderTraverse* ARightTrav);
  // Takes over, in the calling thread and with this object's traversers, the
  // jobs of the extra threads that ended without running them.
  void HelpOtherThreads();
  void CheckIfNeedToPause();
  // In the scanning thread at every level: more than 100 lines buffered ->
  // hand them to the attending thread (bounded wait).
  void FlushTraverserLogIfNeeded();
  // In the attending thread: copies the lines of a thread that asked.
  void FlushNowIfYouWant();
  tQVFolderTraverse* CreateLeftTraverser();
  tQVFolderTraverse* CreateRightTraverser();
  // Terminate, and wake the thread so that it sees it.
  void TerminateAndWake();

  TravThreadStatus Status() const { return ThreadStatus.load(); }

  bool _ManglingUsesUTC = false;
  std::atomic<bool> Done{false};
  UnicodeString _CustomManglingTag;
  bool _CustomManglingTagAfterExt = false;
  bool _Logging = false;
  const bool IsExtraThread;
  TTraverseJob Job;
  // The folder the walk is in and where its job began, for the activity
  // report, which other threads make while the walk goes on.
  void SetCurrentThreadFolder(const UnicodeString& Folder);
  UnicodeString CurrentThreadFolder() const;
  UnicodeString JobOrigin() const;
  tSyncProfilePrep* const theProfile;
  std::unique_ptr<TTravLogBuffer> TravLogBuffer;
  TEvent StartEvent{true, false};
  std::atomic<bool> ExceptionTriggered{false};
  UnicodeString ThreadExceptionMessage, ThreadExceptionClassName;
  std::exception_ptr ThreadException;
  std::atomic<bool> ThreadFailed{false};
  std::atomic<TravThreadStatus> ThreadStatus{tsBusy};
  tQVFolderTraverse* FLeftTrav = nullptr;
  tQVFolderTraverse* FRightTrav = nullptr;
  bool LeftTravOurs = false, RightTravOurs = false;
  // An extra thread's own cache traversers, over its sides' traversers,
  // while the profile lists those sides from the database.
  bool LeftCacheTravOurs = false, RightCacheTravOurs = false;
  std::atomic<bool> FGotJob{false};
  std::atomic<bool> ThreadStarted{false};
  std::atomic<bool> ThreadIsWaitingForOtherExtraThreadsToFinish{false};
  std::atomic<TThreadID> QVThreadID{0};
  // The body has left its loop: no job handed from now on is run by it.
  std::atomic<bool> BodyEnded{false};
  // A log hand-over was asked for and is not finished.
  std::atomic<bool> FLogCopyPending{false};

protected:
  void Execute() override;

private:
  mutable std::mutex FReportLock;
  UnicodeString FCurrentThreadFolder, FJobOrigin;

  bool SetUpTraversers();
  void FreeOwnTraversers();
  void RunJobLoop();
  void CleanUp();
};
