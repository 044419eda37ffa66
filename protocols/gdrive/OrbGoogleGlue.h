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

// The endpoints from the program settings of section "Main":
// "GoogleDriveAPIURL", "GoogleDriveUploadURL", "GoogleDriveAccountsURL"
// (each an origin such as "https://www.googleapis.com"; empty: the
// service's own). A value that is not https (or http to this computer)
// raises, naming the key. "GoogleDriveCallbackPort" (empty: 8889) is the
// sign-in's loopback port; a value that is no port raises, naming it.
void LoadGoogleDriveEndpoints(TAdvGDrive& D);

// Registers the class under "Google Drive" (once; later calls return the
// same class).
const TOrbDriveClass& RegisterGoogleDriveClass();
