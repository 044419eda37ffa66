// The status of a run's copiers as a display shows it: a single copier as
// the status line and the file's progress, several as a grid of folder,
// name, state and percentage per copier. It all goes to the sink.
#pragma once

#include <cstdint>
#include <vector>

#include "SyncFileCopy.h"

struct TCopierStatusOptions {
  // One copier in a pool of one slot.
  bool SingleCopier = false;
  bool SpeedLimitActive = false;
  // Either side is remote: smaller files already show their progress.
  bool RemoteSide = false;
  bool VerifyAfterCopy = false;
  int32_t TestIntegrityMode = 0;
  // The "BytesInProgress calc" line goes to the run log.
  bool LogBytesInProgress = false;
};

// Display names of the copier states, indexed by tCopierStates.
extern const UnicodeString CopierStateNames[csChoice + 1];

// Pool holds the copiers by slot (nullptr: an empty slot). The answer is
// the bytes of the files still being copied, for the run's overall
// progress.
int64_t ShowCopiersStatus(const std::vector<const TFileCopyClass*>& Pool,
                          const TCopierStatusOptions& O, TCopySink& Sink);
