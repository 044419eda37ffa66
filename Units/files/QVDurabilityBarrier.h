// The run-wide promise that new copies reach the disk: a copy that replaces
// nothing takes its name without an fsync of its own, and the run syncs each
// file system it wrote to once, before it records the copies as done.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <vector>

#include "SysUtils.h"
#include "UniqueFd.h"

class TDurabilityBarrier {
public:
  TDurabilityBarrier() = default;
  TDurabilityBarrier(const TDurabilityBarrier&) = delete;
  TDurabilityBarrier& operator=(const TDurabilityBarrier&) = delete;

  // Notes the file system of Dev, reached through the folder Folder (opened
  // only the first time the device is seen). False when that folder cannot
  // be opened: the caller must then put its file on disk itself.
  bool Note(dev_t Dev, const UnicodeString& Folder);
  // One syncfs per noted file system; afterwards nothing is noted. False
  // when any of them failed: Problem then names the folder and the error,
  // and the failed file systems stay noted for the next call.
  bool Flush(UnicodeString* Problem = nullptr);
  // Number of file systems noted and not yet flushed.
  size_t Pending() const;

private:
  struct TEntry {
    dev_t Dev;
    UnicodeString Folder;
    TUniqueFd Fd;
  };
  bool Has(dev_t Dev) const;
  mutable std::mutex FLock;
  std::vector<TEntry> FEntries;
};
