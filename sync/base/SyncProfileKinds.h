// Enumerations of the stored settings (value order is the stored order):
// kept apart so that the decisions need none of the profile's headers.
#pragma once

#include <cstdint>

enum TDCActions : uint8_t {
  dcaNothing = 0,
  dcaCopySource2Dest,
  dcaCopyDest2Source,
  dcaRenameOneSource,
  dcaUnused,
  dcaTakeNewest,
  dcaPrompt
};
enum TSCActions : uint8_t {
  scaNothing = 0,
  scaDelete,
  scaOldDelete,
  scaCopyAsUsual,
  scaDeletePermanently
};
enum TMVActions : uint8_t {
  mvaAdjustOnRight = 0,
  mvaAdjustOnLeft,
  mvaSmartAdjust,
  mvaSyncInPlacesUnused,
  mvaNot
};
enum tVolumeShadowModes : uint8_t { vsNone = 0, vsLocked, vsAll, vsEarly };
enum TLinkAction : uint8_t { laIgnore = 0, laDownload, laAnalyze };
#ifndef QV_TCHECKBOXSTATE_DEFINED
#define QV_TCHECKBOXSTATE_DEFINED
enum TCheckBoxState : uint8_t { cbUnchecked = 0, cbChecked, cbGrayed };
#endif
enum TFolderMappingModes : uint8_t { sfmSYNC = 0, sfmLastName, sfmWholePath, sfmDirect };
enum tInvokeType : uint8_t { itNormal = 0, itUponUserLogin, itUponUserLogout };
enum TSizeConflictAction : uint8_t {
  scaAsk = 0,
  scaCopyLeftToRight,
  scaCopyRightToLeft,
  scaCopyLargerFile
};
enum tCPStrategies : uint8_t {
  cpNone = 0,
  cpRelativeToInitial,
  cpRelativeToPrevHigherOneMaxQuarter,
  cpRelativeToPrevHigherOneMaxMonth,
  cpRelativeToPrevHigherOneMaxWeek,
  cpRelativeToPreceding
};
enum tDWMQY : uint8_t { cNone = 0, cDay, cWeek, cMonth, cQuarter, cYear, cAllTime };
enum tRemoveCheckpoints : uint8_t { rcNone = 0, rcDWMQ, rcAllUnneeded };
enum tBinaryCompModes : uint8_t { bcmNone = 0, bcmStandard };
// Values 1 and 2 lie between the two named modes and have no names of their own.
enum tLinuxOwnerModes : uint8_t { lomInheritFromDest = 0, lomSetOwnerAndGroup = 3 };
// Values 1 to 6 lie between the two named modes and have no names of their own.
enum tLinuxPermissionModes : uint8_t { lpmInheritFromDest = 0, lpmSetPermissions = 7 };
