// The counters and result lists of one run. This is the part the
// preparation layer creates; the action pass and the notifications add to it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "SysUtils.h"

class tSyncResults : public TObject {
public:
  // Keeps a reference to the profile's IgnoreDeletionErrors setting, which
  // outlives the results object.
  explicit tSyncResults(const bool& AnIgnoreDeletionErrors)
      : IgnoreDeletionErrors(AnIgnoreDeletionErrors) {}
  ~tSyncResults() override = default;
  tSyncResults(const tSyncResults&) = delete;
  tSyncResults& operator=(const tSyncResults&) = delete;

  // ---- run log ----
  std::atomic<bool> ErrorsCreatingPackage{false};
  std::atomic<bool> ErrorsCopyingPackage{false};
  // Every counter of the run as lines; "Es gab nichts zu tun." while
  // nothing was done (the action pass adds its counters here).
  virtual UnicodeString AsText() const { return u"Es gab nichts zu tun."; }
  // ---- end of: run log ----

  const bool& IgnoreDeletionErrors;

  // ---- counters of the action pass ----
  // Copier threads change these too: single changes are atomic, a group of
  // changes goes between EnterChanging and LeaveChanging. The three counters
  // handed to a copier by address stay plain and are changed by it only.
  std::atomic<int32_t> FilesCopiedL2R{0}, FilesCopiedR2L{0};
  std::atomic<int64_t> BytesCopiedL2R{0}, BytesCopiedR2L{0};
  std::atomic<int64_t> CompressedBytesCopiedL2R{0}, CompressedBytesCopiedR2L{0};
  std::atomic<int64_t> BytesDeletedL{0}, BytesDeletedR{0};
  std::atomic<int32_t> FilesMovedL{0}, FilesMovedR{0};
  std::atomic<int64_t> BytesMovedL{0}, BytesMovedR{0};
  std::atomic<int32_t> FilesReplacedL{0}, FilesReplacedR{0};
  int32_t FoldersCreatedL = 0, FoldersCreatedR = 0, FilesRenamedL = 0, FilesRenamedR = 0;
  int32_t FilesDeletedL = 0, FilesDeletedR = 0;
  std::atomic<int32_t> FilesThatNoLongerExist{0}, FilesWithAccessProblems{0};
  std::atomic<int32_t> FilesForVolumeShadowing{0}, FilesWithErrors{0};
  std::atomic<int32_t> ConfirmationsMissing{0};
  std::atomic<int32_t> LeftFileCountToDelete{0}, RightFileCountToDelete{0};
  std::atomic<int64_t> TotalSkippedViaResume{0};
  void EnterChanging() { FChanging.lock(); }
  void LeaveChanging() { FChanging.unlock(); }

private:
  std::recursive_mutex FChanging;
  // ---- end of: counters of the action pass ----
};
