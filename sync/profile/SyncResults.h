// The counters of one profile run: what the preparation planned, what the
// action pass, the copiers and the file actions did, and the texts made of
// them. Copier threads change counters between EnterChanging and
// LeaveChanging; Add, Clear and the texts take no lock (callers use them
// while no copier runs).
#pragma once

#include <atomic>
#include <cstdint>

#include "SyncObjs.h"
#include "SysUtils.h"

// Repeated transfer attempts of the calling thread's remote traverser.
extern thread_local int32_t FTPRestartAttempts;

class tSyncResults : public TObject {
public:
  explicit tSyncResults(const bool& AnIgnoreDeletionErrors);
  ~tSyncResults() override = default;
  tSyncResults(const tSyncResults&) = delete;
  tSyncResults& operator=(const tSyncResults&) = delete;

  // Counters that copier threads change one at a time are atomic; a group
  // of changes still goes between EnterChanging and LeaveChanging. Counters
  // handed out by reference (folders created, renamed, deleted) stay plain.
  TCriticalSection CritSec;
  int32_t RightFileCountToCopy = 0;
  int32_t LeftFileCountToCopy = 0;
  std::atomic<int32_t> RightFileCountToDelete{0};
  std::atomic<int32_t> LeftFileCountToDelete{0};
  std::atomic<int32_t> FilesCopiedL2R{0};
  std::atomic<int32_t> FilesCopiedR2L{0};
  std::atomic<int32_t> FilesReplacedL{0};
  std::atomic<int32_t> FilesReplacedR{0};
  std::atomic<int32_t> FilesMovedL{0};
  std::atomic<int32_t> FilesMovedR{0};
  int32_t FilesDeletedL = 0;
  int32_t FilesDeletedR = 0;
  int32_t OlderVersionsDeletedR = 0;
  int32_t SecurityCopied = 0;
  int32_t FoldersCreatedL = 0;
  int32_t FoldersCreatedR = 0;
  int32_t FoldersRemovedL = 0;
  int32_t FoldersRemovedR = 0;
  int32_t FilesRenamedL = 0;
  int32_t FilesRenamedR = 0;
  int64_t TotalBytesToCopy = 0;
  std::atomic<int64_t> BytesCopiedL2R{0};
  std::atomic<int64_t> BytesCopiedR2L{0};
  std::atomic<int64_t> CompressedBytesCopiedL2R{0};
  std::atomic<int64_t> CompressedBytesCopiedR2L{0};
  std::atomic<int64_t> BytesDeletedL{0};
  std::atomic<int64_t> BytesDeletedR{0};
  std::atomic<int64_t> BytesMovedL{0};
  std::atomic<int64_t> BytesMovedR{0};
  int32_t FoldersRenamedL = 0;
  int32_t FoldersRenamedR = 0;
  std::atomic<int32_t> FilesWithErrors{0};
  std::atomic<int32_t> FilesWithAccessProblems{0};
  std::atomic<int32_t> FilesThatNoLongerExist{0};
  std::atomic<int32_t> FilesForVolumeShadowing{0};
  double SecsFastestFile = 2147483647.0;
  double SecsSlowestFile = 0;
  double TotalSecsUsed = 0;
  double BytesPSFastestFile = 0;
  double BytesPSSlowestFile = 2147483647.0;
  int64_t TotalBytesActuallyCopied = 0;
  int64_t TotalFilesCounted = 0;
  int64_t TotalBytesCopiedInPartialUpdating = 0;
  int64_t TotalBytesCopiedInPartialUpdatingL2R = 0;
  int64_t TotalBytesCopiedInPartialUpdatingR2L = 0;
  int64_t TotalBytesSkippedInPartialUpdating = 0;
  int64_t TotalBytesSkippedInPartialUpdatingL2R = 0;
  int64_t TotalBytesSkippedInPartialUpdatingR2L = 0;
  std::atomic<int64_t> TotalSkippedViaResume{0};
  std::atomic<int32_t> ConfirmationsMissing{0};
  std::atomic<int32_t> Conflicts{0};
  int64_t L2RBytesNotSpeedLimitedAccum = 0;
  int64_t R2LBytesNotSpeedLimitedAccum = 0;
  // The profile's setting; it outlives this object.
  const bool& IgnoreDeletionErrors;
  bool FailedPaths = false;
  // The database of file states was damaged and has been rebuilt: the run
  // had no earlier state of its sides. Not cleared between passes.
  bool DatabaseRebuilt = false;
  std::atomic<bool> ErrorsCreatingPackage{false};
  std::atomic<bool> ErrorsCopyingPackage{false};
  bool AbortedDueToTimeWindow = false;
  int32_t CopyOnly = 0;

  // Both are safe on a null object (they then do nothing).
  void EnterChanging();
  void LeaveChanging();

  void Clear(int32_t _LeftFileCountToCopy, int32_t _RightFileCountToCopy, int32_t _CopyOnly,
             int32_t _LeftFileCountToDelete, int32_t _RightFileCountToDelete);
  // Adds O into this set; IsRetry merges the planned counts of a later
  // attempt of the same job instead of summing them. 32-bit sums raise
  // EIntOverflow rather than wrap.
  void Add(const tSyncResults& O, bool IsRetry, bool CanAddConflicts);
  // Makes this set an exact copy of O (counters, times, rates and flags);
  // the calling thread's restart count stays as it is.
  void Assign(const tSyncResults& O);
  UnicodeString AsText() const;
  UnicodeString GetResultReportString(bool TestIntegrityOnly) const;

private:
  // Every counter, time and rate to its starting value; the planned
  // counts, the flags and the thread's restart count are left alone.
  void ZeroCounters();
};

// The letter of a side in log lines: "L" for 0 (left), "R" for 1 (right);
// any other side raises.
AnsiString SideLetter(int32_t Side);

// The texts of a results object that may be absent.
UnicodeString ResultsAsText(const tSyncResults* R);
UnicodeString ResultReportString(const tSyncResults* R, bool TestIntegrityOnly);

// Enters and leaves the results lock of a possibly absent object.
class TResultsChanging {
public:
  explicit TResultsChanging(tSyncResults* R) : FR(R) {
    if (FR) FR->EnterChanging();
  }
  ~TResultsChanging() {
    if (FR) FR->LeaveChanging();
  }
  TResultsChanging(const TResultsChanging&) = delete;
  TResultsChanging& operator=(const TResultsChanging&) = delete;

private:
  tSyncResults* FR;
};
