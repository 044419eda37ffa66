// The run layer of the profile object as far as the copiers need it: the
// fields the copiers of a run share, the remembered problem answers, and the
// hooks a host fills (empty here).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "QVDurabilityBarrier.h"
#include "SyncObjs.h"
#include "SyncProfilePrepClass.h"

class TFileCopyClass;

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

  // ---- copier durability ----
  // File systems that new copies went to without an fsync of their own: the
  // end of a pass calls DurabilityBarrier.Flush() before the database of file
  // states is saved, and a failed flush fails the pass.
  TDurabilityBarrier DurabilityBarrier;
  // ---- end of: copier durability ----
};
