// The second preparation layer of a profile object: the passes that read the
// finished, previewed file list (preview rows and their statistics, the
// folder tree statistics and the folder deletion percentages).
#pragma once

#include <cstdint>

#include "SyncProfilePrepClass.h"

class tSyncProfilePrepTwo : public tSyncProfilePrep {
public:
  using tSyncProfilePrep::tSyncProfilePrep;

  // ---- Folder tree statistics and folder deletion percentages ----
  // Gives every folder entry the summary of the shown changes below it, the
  // sides that change inside it, and the copy action a one-sided folder
  // needs for the changes inside it.
  void BuildTreeData();
  // Keeps the summaries of every folder above Entry in step with a change
  // of its action: Factor +1 adds the entry's action, -1 removes it.
  void AdjustParentStatistics(TFileListEntry* Entry, int32_t Factor);
  // Per side: folders whose files would all be deleted, folders whose
  // deleted share exceeds WarnDeletingFolderPerc, and the largest share.
  void CalcFolderDeletionPercentages();

private:
  // Consumes from Pos on the entries inside Parent (nullptr: the base
  // folder) at Level, counting them into Data; returns the sides that change
  // inside (bit 0 left, bit 1 right).
  uint32_t BuildTreeLevel(TFileListEntry* Parent, int32_t Level, size_t& Pos, EntryTreeData& Data,
                          bool& ChangesDirectly);

public:
  // ---- end of: Folder tree statistics and folder deletion percentages ----
};
