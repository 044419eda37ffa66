// The Box driver as the protocol bridge registers it: the driver with the
// capability constants the bridge, the core and the token vault read.
#pragma once

#include "OrbBoxDrive.h"

class TOrbDriveClass;

class TOrbBoxDriveGlueClass : public TOrbBoxNetDrive {
public:
  TOrbBoxDriveGlueClass(TCloudProtocolLink* AOwner, TCustomCloudStorage* AMainDrive);
  AnsiString txtProtocolName() const override { return "Box"; }
  int32_t RC_SETTINGS_GUI() const override { return 135175; }
};

// The program settings of section "Main": "BoxAPIURL", "BoxUploadURL",
// "BoxWebURL" (origins such as "https://api.box.com"; empty: the
// service's own; anything but https, or http to this computer, raises
// naming the key) and "BoxSessionUploadThreshold" (bytes; a larger file
// goes up through an upload session; default 52428800).
void LoadBoxSettings(TOrbBoxNetDrive& D);

// Registers the class under "Box" (once; later calls return the same
// class).
const TOrbDriveClass& RegisterBoxClass();
