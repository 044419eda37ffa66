// The SugarSync driver as the protocol bridge registers it: the driver with
// the capability constants the bridge, the core and the token vault read.
#pragma once

#include "OrbSugarSyncDrive.h"

class TOrbDriveClass;

class TOrbSugarSyncDriveGlueClass : public TOrbSugarSyncDrive {
public:
  TOrbSugarSyncDriveGlueClass(TCloudProtocolLink* AOwner, TCustomCloudStorage* AMainDrive);
  AnsiString txtProtocolName() const override { return "SugarSync"; }
  int32_t RC_SETTINGS_GUI() const override { return 133381; }
  // The side's password is the account's: kept as a password.
  bool cUsesPassword() const override { return true; }
};

// The program settings of section "Main": "SugarSyncAPIURL" (the service's
// origin, such as "https://api.sugarsync.com"; empty: the service's own;
// anything but https, or http to this computer, raises naming the key),
// "SugarSyncApplication" (the application ID registered with the
// service), "SugarSyncAccessKeyId" and "SugarSyncPrivateAccessKey" (the
// application's key pair) and "SugarSyncPageSize" (entries per page of a
// folder listing, 1 to 1000000; default 500).
void LoadSugarSyncSettings(TOrbSugarSyncDrive& D);

// Registers the class under "SugarSync" (once; later calls return the
// same class).
const TOrbDriveClass& RegisterSugarSyncClass();
