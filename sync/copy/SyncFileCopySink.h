// Everything a copier tells its run or asks of it: progress, log lines,
// errors and the run's state, questions for the run's thread, and the few
// file services that depend on the run's sides. The run implements it; a
// copier built alone gets any other implementation.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>

#include "QVMD5Utils.h"
#include "SyncFileStuff.h"
#include "SyncRunKinds.h"
#include "SysUtils.h"

class TFileCopyClass;
class TdmPackageTransfer;
class tQVFolderTraverse;
class tSyncDatabase;

// A checksum answer of the remote service as its reader found it.
struct TRemoteChecksumAnswer {
  enum TState : uint8_t {
    Missing, // not there (yet)
    Empty,   // the service could not read the file
    Refused, // there, but not what the service wrote for this run's request
    Found
  };
  TState State = Missing;
  // Found: the answer's bytes and time (UTC).
  AnsiString Bytes;
  TFileTime Time = 0;
  // Refused: why.
  UnicodeString Why;
};

class TCopySink {
public:
  virtual ~TCopySink() = default;

  // ---- progress ----
  virtual void CopierStatus(int32_t Row, int32_t Column, const UnicodeString& Text) = 0;
  virtual void CopyingFile(const UnicodeString& Name, const UnicodeString& FullName) = 0;
  virtual void MovingFile(const UnicodeString& Name) = 0;
  virtual void FileProgressStart(bool ByBytes, int64_t Total, int64_t Position,
                                 bool CanProcessMessages) = 0;
  virtual void RetryingFile(const UnicodeString& Text, TFileCopyClass* Copier) = 0;
  // Bytes for the run's transfer meter; false when the run keeps none.
  virtual bool MeterBytes(int64_t Count, int64_t FromTick, int64_t ToTick, int64_t Total) = 0;
  // The current file is at EffectivePosition of FileTotal: the file's and
  // the run's progress and the estimated time (OwnThread: the copier runs in
  // its own copy thread).
  virtual void TotalCopyProgress(int64_t EffectivePosition, int64_t FileTotal, bool OwnThread) {
    (void)EffectivePosition, (void)FileTotal, (void)OwnThread;
  }

  // The status line of the run's one copier: what it does (with the
  // percentage of its activity, if any); HideFileProgress: the display
  // leaves out the file's progress.
  virtual void ShowCopierActivity(const UnicodeString& Text, const UnicodeString& Percentage,
                                  bool HideFileProgress) = 0;
  // The file in hand is at Position of Total.
  virtual void FileCopyingProgress(int64_t Position, int64_t Total) = 0;
  // The status line of the file in hand (the archive of a restore).
  virtual void ShowProcessingFile(const UnicodeString& Text, TFileCopyClass* Copier) = 0;
  // A version's file name without its split-part tail and with the name
  // encryption of the profile undone.
  virtual UnicodeString PlainVersionName(const UnicodeString& Name) = 0;

  // The copy writes its destination for a while under the working name
  // Path (IsRight: on the right side): a change the run made itself.
  virtual void WritingWorkingFile(const TFileCopyClass* Copier, const UnicodeString& Path,
                                  bool IsRight) = 0;

  // ---- log lines ----
  virtual void ActionLogLine(const UnicodeString& Line) = 0;
  // True only the first time in a run: a destination keeps no streams.
  virtual bool FirstStreamsNotKept() { return true; }

  // ---- errors and the run's state ----
  virtual bool AskAborting(bool CanOverrideAndFix, bool CanNotifyAborting) = 0;
  virtual bool RunAborted() const = 0;
  virtual bool RunFailed() const = 0;
  virtual void NotifyRunAborting() = 0;
  virtual void MarkRunAborted() = 0;
  virtual void MarkRunFailed() = 0;
  // The answer "abort the run" to a write error, shared by the run's copiers.
  virtual bool AbortAfterError() const = 0;
  virtual void SetAbortAfterError(bool Abort) = 0;
  // The run's count of write errors; Delta may be negative.
  virtual int32_t WritingErrors() const = 0;
  virtual void AddWritingErrors(int32_t Delta) = 0;
  virtual void NoteDestVolumeChanged() = 0;
  virtual void ErrorSound() = 0;
  virtual void NetworkErrorHappened(int64_t Code) = 0;
  virtual void FileFailed() = 0;
  virtual void UseAutoResume() = 0;

  // ---- questions for the run's thread ----
  // True with Decision when the user already answered this kind of problem
  // for the whole run.
  virtual bool ProblemDecided(TProblemKinds Kind, bool& Decision) const = 0;
  virtual int32_t HandleProblem(TProblemKinds Kind, const UnicodeString& Source,
                                const UnicodeString& Dest, bool Flag, int64_t SrcSize,
                                int64_t DstSize, TFileTime SrcDate, TFileTime DestDate) = 0;
  virtual bool Decide(const UnicodeString& Question, bool Default, bool CanCancel,
                      int32_t Timeout) = 0;
  virtual void WarnUser(const UnicodeString& Text) = 0;

  // ---- the run's sides ----
  virtual bool SideFileExists(const UnicodeString& Path, bool IsLeft) const = 0;
  // Whether this run's scan answered that the entry's file Dest is not on
  // that side: the side's listing of its folder (or of the folder above a
  // folder the side did not hold) was whole and read from the side now.
  virtual bool ListingAnswersExistence(const TFileListEntry* Entry, const UnicodeString& Dest,
                                       bool DestIsRight) {
    (void)Entry, (void)Dest, (void)DestIsRight;
    return false;
  }
  // The copier made the side's folder Path (and any missing above it): the
  // run's existence answers for names in it as for a folder listed empty.
  virtual void NoteFolderMade(const UnicodeString& Path, bool IsRight) {
    (void)Path, (void)IsRight;
  }
  virtual bool MakePathExist(const UnicodeString& Path, int32_t& Counter, bool IsRight,
                             bool DoIgnore) = 0;
  // A traverser of its own for a pool copier (nullptr when none).
  virtual tQVFolderTraverse* NewSideTraverser(bool Left) = 0;
  virtual bool KeepOldVersion(const UnicodeString& Path, const UnicodeString& BasePath,
                              bool IsRight, TFileListEntry* Rec, TFileTime FileDate,
                              UnicodeString& KeptAs) = 0;
  virtual bool RecycleReplaced(const UnicodeString& Path) = 0;
  // A new file in Folder on device Dev waits for the run's one flush.
  virtual bool NoteNewFile(dev_t Dev, const UnicodeString& Folder) = 0;
  // The entry is decided again (its copy mode).
  virtual void RedecideEntry(TFileListEntry* Entry, bool AllowDeleteFromSource) = 0;
  virtual void OneFileLessToCopy(bool Left) = 0;
  virtual UnicodeString EncryptedPath(const UnicodeString& BasePath, const UnicodeString& SubPath,
                                      bool IsRight, TFileListEntry* Entry) = 0;
  virtual bool TakeOwnershipOf(const UnicodeString& Path, bool ItemExists) = 0;
  virtual int64_t DeleteSourceFile(const UnicodeString& Path, const UnicodeString& BasePath,
                                   int32_t* FolderCounter, int32_t* RenameCounter,
                                   int32_t* DeleteCounter, bool Recycle, TFileTime FileDate,
                                   bool IsRight, int32_t SplitCount, tQVFolderTraverse* Traverser,
                                   TFileListEntry* Rec) = 0;
  // Deletes a version file of the right side (recycled or for good as the
  // profile says); 0 or a Windows error code.
  virtual int64_t DeleteVersionFile(const UnicodeString& Path, TFileTime FileDate,
                                    tQVFolderTraverse* Traverser, TFileListEntry* Row) = 0;
  virtual bool HasStateDatabase() const = 0;
  // The run's database of file states (nullptr: none). A copier reads the
  // stored slice digests of a file from it.
  virtual tSyncDatabase* StateDatabase() { return nullptr; }
  // Bytes of block-level updates, written (Written) or skipped, for the
  // run's results.
  virtual void AddPartialUpdateBytes(bool Written, bool LeftToRight, int64_t Count) {
    (void)Written, (void)LeftToRight, (void)Count;
  }
  // ---- the remote service's checksums of the right side ----
  // Asks the service for the checksums of the file Line (relative to the
  // right base, backslash delimiters): block checksums, or the whole file's;
  // the request goes through Trav, a traverser of the right side.
  virtual bool RequestRemoteChecksums(const UnicodeString& Line, bool WholeFile,
                                      tQVFolderTraverse* Trav) {
    (void)Line, (void)WholeFile, (void)Trav;
    return false;
  }
  // A copier waits for the service's checksums of the file Name, Seconds so
  // far (below 0: the wait is over): the run's status says so, and the host
  // shows it as a step when the wait is in the run's own thread (InRun).
  virtual void WaitingForRemoteChecksums(const UnicodeString& Name, int32_t Seconds, bool InRun) {
    (void)Name, (void)Seconds, (void)InRun;
  }
  // Whether the all-files request of the run still waits for the service.
  virtual bool AllFilesChecksumRequestPending() { return false; }
  // Whether the run sent a request for Line.
  virtual bool RemoteChecksumsRequested(const UnicodeString& Line, bool WholeFile) {
    (void)Line, (void)WholeFile;
    return false;
  }
  // Reads the answer beside the right side's file Path (of Line) through
  // Trav, checks its authentication and removes it.
  virtual TRemoteChecksumAnswer TakeRemoteChecksumAnswer(const UnicodeString& Path,
                                                         const UnicodeString& Line, bool WholeFile,
                                                         tQVFolderTraverse* Trav) {
    (void)Path, (void)Line, (void)WholeFile, (void)Trav;
    return {};
  }
  // Waits for and reads the whole-file checksum of the right side's file
  // Path (of Line, Size bytes) that was asked for; false when none came.
  virtual bool WaitForRemoteWholeChecksum(const UnicodeString& Path, const UnicodeString& Line,
                                          int64_t Size, tQVFolderTraverse* Trav,
                                          TFileCopyClass* Copier, TMD5& Digest) {
    (void)Path, (void)Line, (void)Size, (void)Trav, (void)Copier, (void)Digest;
    return false;
  }

  // ---- zip compression ----
  // A zip archive of this run could not be made (no further packages).
  virtual void NoteZipPackageError() = 0;
  virtual bool ZipPackageErrorOccurred() const = 0;
  // The run has opened an archive of its own: an existing archive of the
  // chosen name is from this run and is extended, not replaced.
  virtual bool ZipDestinationFileIsOurs() const = 0;
  virtual void NoteZipDestinationFileOurs() = 0;

  // ---- zip packages ----
  // Moves the failed sources of the package just closed into the run's
  // counts and rows; true when ThisSrcFilePath was among them.
  virtual bool HandleGlobalZIPPackageErrors(const UnicodeString& ThisSrcFilePath) {
    (void)ThisSrcFilePath;
    return false;
  }
  // The run stopped using the external copying tool (too many failures).
  virtual bool ExternalCopyingStopped() const { return false; }
  virtual void StopExternalCopying() {}
  // One more file the tool failed on, counted over all copiers of the run;
  // the count so far.
  virtual int32_t NoteExternalToolFailure() { return ++FExternalToolFailures; }
  // A file the tool's queue took, counted as copied when it was queued: its
  // batch verified it (its state may go into the database now), or did not
  // (Source names it; the copy is taken out of the counts and its row is
  // copied again by a repeated pass).
  virtual void ExternalCopyConfirmed(TFileListEntry* Rec) { (void)Rec; }
  virtual void ExternalCopyTakenBack(TFileListEntry* Rec, bool L2R, const UnicodeString& Source,
                                     int64_t Code) {
    (void)Rec, (void)L2R, (void)Source, (void)Code;
  }
  // A file of an upload window, counted as copied when it was queued, that
  // did not arrive: taken out of the counts and failed as its copy would
  // have with Code (Message: the side's reason).
  virtual void WindowCopyTakenBack(TFileListEntry* Rec, bool L2R, int64_t Code,
                                   const UnicodeString& Message) {
    (void)Rec, (void)L2R, (void)Code, (void)Message;
  }
  // Files the tool had queued failed: the pass is done again, without the
  // tool when WithoutTool.
  virtual void RepeatPassForExternalTool(bool WithoutTool) { (void)WithoutTool; }

private:
  std::atomic<int32_t> FExternalToolFailures{0};

public:
  // The run's package transfer (nullptr: the run has none).
  virtual TdmPackageTransfer* PackageTransfer() { return nullptr; }
  // The run's traverser of the right side when that side is not a local
  // folder: packages are uploaded through it (nullptr: none).
  virtual tQVFolderTraverse* PackageUploadTraverser() { return nullptr; }
  virtual bool PackageTransferStarted() const { return false; }
  virtual void SetPackageTransferStarted(bool Started) { (void)Started; }
  virtual void PackageCopied(int64_t Bytes) { (void)Bytes; }
  virtual void NoteZipPackageCopyError() {}
  // An aborted run still transfers the package already made.
  virtual void KeepTransferringWhileAborting() {}
  // A transfer failed and kept its local package files (Mask) for a later
  // run to move to Folder.
  virtual void PackageUploadToResume(const UnicodeString& Mask, const UnicodeString& Folder) {
    (void)Mask, (void)Folder;
  }

  // The buffer size a copier other than Self asks for.
  virtual int64_t CopyBufSize(const TFileCopyClass* Self) = 0;

  // ---- the copy thread ----
  // The thread's own state (abort flag, names, logs) before its first row.
  virtual void EnterCopyThread() = 0;
  // A row other than a copy, carried out in the copy thread.
  virtual void RowActions(TFileCopyClass& Copier, int64_t& Result) = 0;
  virtual void CopierAvailable() = 0;
  virtual void WaitForCopier(uint32_t Ms) = 0;
  // Where copiers take turns (one row at a time while a second copier already
  // holds the next row): the turn of the row handed to a copy thread now, 0
  // when copiers do not take turns. On the run's thread.
  virtual uint64_t TakeCopyTurn() { return 0; }
  // Whether Turn may start, waiting at most Ms for it; in the copy thread.
  virtual bool CopyTurnReached(uint64_t Turn, uint32_t Ms) {
    (void)Turn, (void)Ms;
    return true;
  }
  // The row of Turn is done (or will never run): the next turn may start.
  virtual void EndCopyTurn(uint64_t Turn) { (void)Turn; }
};
