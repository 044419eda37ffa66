// When taking idle subtrees offline is worth doing.
#include "CloudItemStream.h"
#include "CloudStorage.h"

bool WantToSaveMemory(TCustomCloudStorage* Storage) {
  if (!Storage) return false;
  TCustomCloudStorage* main = Storage->GetMainDrive();
  if (main->ActiveWorkers.load() > 0) return false;
  // Offline items count: the memory-saving pass measures its goal against
  // the whole tree, so the trigger does too.
  const int64_t total = int64_t(main->FTotalItemCountWithinBaseFolder) + main->FTotalOfflineCount;
  if (total < 50000) return false;
  const int64_t goal = total / 5 * 4 - main->FTotalOfflineCount;
  return goal >= 5000;
}
