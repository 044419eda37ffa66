// Small enumerations that the profile, the run and the copier share: kept
// apart so that the copier needs none of the profile's or the run's headers.
#pragma once

#include <cstdint>

#include "QVGlobal.h"

enum tMoveModes : uint8_t {
  mmCopy = 0,
  mmMoveNormal,
  mmOverwriteDest,
  mmRenameSource,
  mmDeleteIdenticalSource
};

// The kinds of action pass, in the order they run.
enum TPassKinds : uint8_t {
  tCopyFromMedia,
  tRemoveFilesFromMedia,
  tCopyToMedia,
  tRenameFolders,
  tDeleteFilesFirst,
  tCopyAll,
  tDeleteFilesLast,
  tSetFolderProps,
  tDone
};
static_assert(sizeof(TPassKinds) == 1);

enum TProblemKinds : uint8_t {
  pkReadOnly,
  pkLarger,
  pkNewer,
  pkDeletion,
  pkReadOnlyFolder,
  pkZeroBytesFile
};
constexpr int ProblemKindCount = 6;

// The run cannot go on (a message text); logged and counted, never reported
// as an application error.
QV_DECLARE_QVEXCEPTION(ERunException, SoftException)
