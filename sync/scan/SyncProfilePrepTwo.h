// The second preparation layer of a profile object: the passes that read the
// finished, previewed file list (preview rows and their statistics, the
// folder tree statistics and the folder deletion percentages).
#pragma once

#include <cstdint>
#include <vector>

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

  // ---- Preview rows and statistics ----
  // Builds the preview rows (RowIdx) and the counts and byte sums of the
  // decided list, making the last adjustments to actions on the way; with
  // KeepCopyModes no action changes, without FirstPass every row also goes
  // to the host.
  void PrepareSyncPreview(bool FirstPass, bool KeepCopyModes);
  // Hands the previous row to the host and remembers this one.
  void ShowFile(int32_t gRow, TFileListEntry* Entry);
  void ShowLastFile();
  // Counts the files to delete on each side again over the whole list.
  void RecountFilesToDelete();
  void ResetVariables() override;

  int32_t FileCountToReplaceOnRight = 0;
  int32_t FileCountToReplaceOnLeft = 0;
  int32_t LeftShownFileCount = 0;
  int32_t RightShownFileCount = 0;
  int32_t LeftFileCountToMove = 0;
  int32_t RightFileCountToMove = 0;
  int32_t RightFileCountToCleanOV = 0;
  int32_t LeftFileCountToDelete = 0;
  int32_t RightFileCountToDelete = 0;
  int64_t LeftAddBytes = 0;
  int64_t RightAddBytes = 0;
  int64_t LeftMoveFileBytes = 0;
  int64_t RightMoveFileBytes = 0;
  int64_t DeleteFileBytes = 0;
  int64_t LeftDeleteBytes = 0;
  int64_t RightDeleteBytes = 0;
  int64_t MaxFileSizeToCopy = 0;
  // Row number -> index of the entry in FileList; slot 0 is not used.
  std::vector<int32_t> RowIdx;
  int32_t PrevGRow = -1;
  TFileListEntry* PrevEntry = nullptr;

private:
  struct TPreviewWalk;
  // Drops the trailing folder rows that show nothing of their own, from the
  // deepest up; E is the folder about to get a row (nullptr at the end).
  void FoldFinishedFolderRows(TPreviewWalk& W, TFileListEntry* E);
  bool PreviewShowsAction(TCopyMode M);
  // Step of the walk that may turn an entry only on the destination into an
  // exact-mirror deletion; returns whether it is a deletion candidate.
  bool PreviewExactMirrorDeletion(TFileListEntry* E);
  void PreviewExactMirrorCopy(TFileListEntry* E);
  void AddPreviewStatistics(TFileListEntry* E);

public:
  // ---- end of: Preview rows and statistics ----
};
