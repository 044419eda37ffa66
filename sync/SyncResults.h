// The counters and result lists of one run. This is the part the
// preparation layer creates; the action pass and the notifications add to it.
#pragma once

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

  const bool& IgnoreDeletionErrors;

  // ---- file actions ----
  // Counted by deletions, moves, folder removal and creation; copier threads
  // count too (atomic increments).
  int32_t FilesDeletedL = 0, FilesDeletedR = 0;
  int32_t FilesRenamedL = 0, FilesRenamedR = 0;
  int32_t FoldersCreatedL = 0, FoldersCreatedR = 0;
  int32_t FoldersRemovedL = 0, FoldersRemovedR = 0;
  int32_t SecurityCopied = 0;
  int32_t FilesWithAccessProblems = 0;
  int64_t BytesDeletedL = 0, BytesDeletedR = 0;
  // ---- end of: file actions ----
};
