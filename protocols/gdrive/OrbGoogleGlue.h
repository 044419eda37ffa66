// The Google Drive driver as the protocol bridge registers it: the driver
// with the capability constants the bridge, the core and the token vault
// read.
#pragma once

#include "OrbGoogleDrive.h"

class TOrbDriveClass;

class TOrbGoogleDriveGlueClass : public TOrbGDrive {
public:
  TOrbGoogleDriveGlueClass(TCloudProtocolLink* AOwner, TCustomCloudStorage* AMainDrive);
  AnsiString txtProtocolName() const override { return "Google Drive"; }
  int32_t RC_SETTINGS_GUI() const override { return 236807; }
};

// Registers the class under "Google Drive" (once; later calls return the
// same class).
const TOrbDriveClass& RegisterGoogleDriveClass();
