// The settings of central management that ReadConfiguration reads and the
// scheduler's upload and download use.
#pragma once

#include <cstdint>

#include "SysUtils.h"

// The central-management settings as one copy: the upload thread reads them
// while ReadConfiguration may write them.
struct TCentralManagementSettings {
  UnicodeString URL, CommandURL;
  int32_t CommandCheckSeconds = 300, StatusUploadDelay = 20, MinimumStatusUploadPause = 300;
  bool LogTransfers = false;
  // Deciphered access data of the upload and the download side: protocol
  // settings, separator, login. Secrets: never written anywhere.
  AnsiString ClientAccessData, CommandsClientAccessData;
};
TCentralManagementSettings CentralManagementSettings();
// The download fills an empty command location with the status location.
void SetCentralManagementCommandURL(const UnicodeString& URL);
// Called by ReadConfiguration with the values it read.
void StoreCentralManagementSettings(const TCentralManagementSettings& S);
