// The profile "Both" of the whole-run database tests: both ways between
// Dir/left and Dir/right, with the database of file states, deletions
// carried over. Saved into the configuration file Ini.
#pragma once

#include <string>

#include "QVIniFiles.h"
#include "QVUtilsSettings.h"
#include "SyncProfileBaseClass.h"
#include "SysUtils.h"

inline void SaveTwoWayProfile(const std::string& Ini, const std::string& Dir) {
  QVUseIniWrite = new TQVIniFile(UTF8Decode(Ini));
  QVUseIniRead = nullptr;
  tSyncProfileBase P(u"Both");
  P.StoredLeftPath = P.LeftPath = UTF8Decode(Dir + "/left/");
  P.StoredRightPath = P.RightPath = UTF8Decode(Dir + "/right/");
  P.LeftToRight = P.RightToLeft = true;
  P.UseReferenceList = true;
  P.SCAction = scaDeletePermanently;
  P.UA_DeleteFiles = true;
  P.UnattendedDeleteMaxPercent = 100;
  P.SaveToRegistry(true);
  DoneQVUtilsSettings();
}
