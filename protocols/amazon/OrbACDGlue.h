// The Amazon Cloud Drive driver as the protocol bridge registers it: the
// driver with the capability constants the bridge, the core and the token
// vault read.
#pragma once

#include "OrbACDDrive.h"

class TOrbDriveClass;

class TOrbACDDriveGlueClass : public TOrbACDDrive {
public:
  TOrbACDDriveGlueClass(TCloudProtocolLink* AOwner, TCustomCloudStorage* AMainDrive);
  AnsiString txtProtocolName() const override { return "Amazon Cloud Drive"; }
  int32_t RC_SETTINGS_GUI() const override { return 659463; }
};

// The program settings of section "Main": "AmazonDriveAPIURL" (the origin
// of the endpoint lookup), "AmazonDriveAuthURL" (of the sign-in page) and
// "AmazonDriveTokenURL" (of the code exchange and the token refresh);
// empty: the service's own; anything but https, or http to this computer,
// raises naming the key.
void LoadAcdSettings(TOrbACDDrive& D);

// Registers the class under "Amazon Cloud Drive" (once; later calls return
// the same class).
const TOrbDriveClass& RegisterAcdClass();
