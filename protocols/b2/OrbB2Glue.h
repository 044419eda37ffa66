// The B2 driver as the protocol bridge registers it: the driver with the
// capability constants the bridge, the core and the token vault read.
#pragma once

#include "OrbB2Drive.h"

class TOrbDriveClass;

class TOrbB2DriveGlueClass : public TOrbB2Drive {
public:
  TOrbB2DriveGlueClass(TCloudProtocolLink* AOwner, TCustomCloudStorage* AMainDrive);
  AnsiString txtProtocolName() const override { return "B2"; }
  int32_t RC_SETTINGS_GUI() const override { return 135429; }
};

// The program settings of section "Main": "B2AuthURL" (the origin of the
// authorisation request; empty: the service's own; anything but https, or
// http to this computer, raises naming the key), "S3PartSize" (the
// preferred part size of a large file in bytes) and "S3MaxUploadThreads"
// (parts of one file sent at once).
void LoadB2Settings(TOrbB2Drive& D);

// Registers the class under "B2" (once; later calls return the same class).
const TOrbDriveClass& RegisterB2Class();
