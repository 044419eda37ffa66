// The state of one action stage (one call of CopyFiles) that its passes,
// the item actions and the clean-up share, beyond the run's own fields.
#pragma once

#include <atomic>
#include <cstdint>

#include "QVFolderTraverse.h"
#include "SysUtils.h"

class TFileCopyClass;
class TFileListEntry;

struct TActionPassState {
  // Kinds scheduled for this run: bit (1 << kind). Whether more than the
  // copy-all pass is scheduled and whether shadow copies were made for a
  // repeat are the run's WorkingInPassKinds and ShadowCopiesMadeForAnotherPass.
  uint16_t PassesToDo = 0;
  int32_t PassNumber = 0;
  int32_t CopyPassNumber = 0;
  TDateTime WaitingSince = 0;
  bool RepeatedAfterFinalWait = false;
  // The current row and its paths ("\" joins the relative ones).
  TFileListEntry* Row = nullptr;
  int32_t RowIndex = -1;
  UnicodeString LeftRelativePath, RightRelativePath;
  UnicodeString FullLeftPath, FullRightPath;
  UnicodeString LeftTargetPath, RightTargetPath;
  UnicodeString LeftTargetRelativePath, RightTargetRelativePath;
  // Files with errors of each pass kind as its last pass left them (every
  // pass starts its own count), and the non-copy actions that failed: the
  // result of the run counts them all.
  int32_t ErrorsOfKind[16] = {};
  int32_t LastKind = -1;
  int32_t FailedNonCopyActions = 0;
  // Folder moves.
  tRenameResult RenameResult = rrOtherError;
  UnicodeString RenameErrorText;
  bool WarningShown = false;
};

// Program-wide: verify every copied file against its source (the copier
// reads it for every copy).
extern std::atomic<bool> VerifyCopiedFilesWithMD5;

// The passes, as a bit set.
constexpr uint16_t PassBit(int Kind) {
  return uint16_t(1u << Kind);
}
