// The MediaFire driver as the protocol bridge registers it: the driver with
// the capability constants the bridge, the core and the token vault read.
#pragma once

#include "OrbMediaFireDrive.h"

class TOrbDriveClass;

class TOrbMediaFireDriveGlueClass : public TOrbMediaFireDrive {
public:
  TOrbMediaFireDriveGlueClass(TCloudProtocolLink* AOwner, TCustomCloudStorage* AMainDrive);
  AnsiString txtProtocolName() const override { return "MediaFire"; }
  int32_t RC_SETTINGS_GUI() const override { return 0x20005; }
  bool cUsesPassword() const override { return true; }
};

// The program settings of section "Main": "MediaFireAPIURL" (the origin of
// the service, such as "https://www.mediafire.com"; empty: that one;
// anything but https, or http to this computer, raises naming the key),
// "MediaFireAppID" and "MediaFireAPIKey" (the MediaFire application the
// program signs in as; the program holds none of its own).
void LoadMediaFireSettings(TOrbMediaFireDrive& D);

// Registers the class under "MediaFire" (once; later calls return the same
// class).
const TOrbDriveClass& RegisterMediaFireClass();
