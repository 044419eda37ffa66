// The run's database of file states as the preparation layer sees it: open
// state, closing and the folder-readability mark. The database itself (its
// storage, schema and look-ups) derives from this.
#pragma once

#include <cstdint>

#include "SysUtils.h"

class tSyncDatabase : public TObject {
public:
  tSyncDatabase() = default;
  ~tSyncDatabase() override = default;
  tSyncDatabase(const tSyncDatabase&) = delete;
  tSyncDatabase& operator=(const tSyncDatabase&) = delete;

  bool Open = false;
  int32_t LeftVolIdx = 0, RightVolIdx = 0;

  // Commits and closes; CouldBeIncomplete marks the contents as possibly
  // incomplete. True when closed cleanly.
  virtual bool CloseDatabase(bool CouldBeIncomplete, bool CanReportException,
                             TDateTime JobStartedAt) = 0;
  // Records that a folder could not be read, and why.
  virtual void MarkFolderReadability(const UnicodeString& Path, const UnicodeString& Reason,
                                     int32_t VolIdx, bool isReadable) = 0;
};
