// The Dropbox driver as the protocol bridge registers it ("DropBoxV2"):
// the driver with the capability constants the bridge, the core and the
// token vault read.
#pragma once

#include "OrbDropBoxDrive.h"

class TOrbDriveClass;

class TOrbDropBoxDriveGlueClass : public TOrbDropBoxDrive {
public:
  TOrbDropBoxDriveGlueClass(TCloudProtocolLink* AOwner, TCustomCloudStorage* AMainDrive);
  AnsiString txtProtocolName() const override { return "DropBoxV2"; }
  int32_t RC_SETTINGS_GUI() const override { return 136199; }
};

// The endpoints and transfer sizes from the program settings of section
// "Main": "DropboxAPIURL", "DropboxContentURL", "DropboxAuthURL" (origins
// such as "https://api.dropboxapi.com"; empty: the service's own; https,
// or http to this computer only), "DropboxSessionThreshold" (bytes sent in
// one request at most, 1 to 150 MiB) and "DropboxChunkSize" (the part size
// of an upload session, a multiple of 4 MiB up to 148 MiB). A bad value
// raises, naming the key.
void LoadDropboxSettings(TOrbDropBoxDrive& D);

const TOrbDriveClass& RegisterDropboxClass();
