// Folder tree statistics of the previewed list and the folder deletion
// percentages that the run's safety checks read.
#include "SyncProfilePrepTwo.h"

void tSyncProfilePrepTwo::BuildTreeData() {}
void tSyncProfilePrepTwo::AdjustParentStatistics(TFileListEntry*, int32_t) {}
void tSyncProfilePrepTwo::CalcFolderDeletionPercentages() {}
uint32_t tSyncProfilePrepTwo::BuildTreeLevel(TFileListEntry*, int32_t, size_t&, EntryTreeData&,
                                             bool&) {
  return 0;
}
