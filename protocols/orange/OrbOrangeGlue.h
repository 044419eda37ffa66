// The Orange cloud driver as the protocol bridge registers it: the driver
// with the capability constants the bridge, the core and the token vault
// read.
#pragma once

#include "OrbOrangeDrive.h"

class TOrbDriveClass;

class TOrbOrangeDriveGlueClass : public TOrbOrangeDrive {
public:
  TOrbOrangeDriveGlueClass(TCloudProtocolLink* AOwner, TCustomCloudStorage* AMainDrive);
  AnsiString txtProtocolName() const override { return "orange.fr"; }
  int32_t RC_SETTINGS_GUI() const override { return 0x24007; }
};

// The program settings of section "Main": "OrangeLoginURL" (the origin of
// the OpenID sign-in page), "OrangeAPIURL" (the interface and its token
// endpoint) and "OrangeContentURL" (uploads); empty: the service's own;
// anything but https, or http to this computer, raises naming the key.
void LoadOrangeSettings(TOrbOrangeDrive& D);

// Registers the class under "orange.fr" (once; later calls return the same
// class).
const TOrbDriveClass& RegisterOrangeClass();
