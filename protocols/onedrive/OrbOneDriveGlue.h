// The OneDrive API v1.0 variants as the protocol bridge registers them:
// the driver with the capability constants of each.
#pragma once

#include "OrbOneDriveNew.h"

class TOrbDriveClass;

// Personal accounts ("OneDrvNew", cloud ID "onedrivenew").
class TOrbOneDriveNewGlueClass : public TOrbOneDriveNew {
public:
  TOrbOneDriveNewGlueClass(TCloudProtocolLink* AOwner, TCustomCloudStorage* AMainDrive);
  AnsiString txtProtocolName() const override { return "OneDrvNew"; }
  int32_t RC_SETTINGS_GUI() const override { return 0x20007; }
};

// Business accounts, endpoint by discovery ("OneDrive for Business").
class TOrbOneDriveBusGlueClass : public TOrbOneDriveNew {
public:
  TOrbOneDriveBusGlueClass(TCloudProtocolLink* AOwner, TCustomCloudStorage* AMainDrive);
  AnsiString txtProtocolName() const override { return "OneDrive for Business"; }
  int32_t RC_SETTINGS_GUI() const override { return 0x20007; }
};

// A SharePoint site named by the side's server part ("Sharepoint").
class TOrbOneDriveSharepointGlueClass : public TOrbOneDriveNew {
public:
  TOrbOneDriveSharepointGlueClass(TCloudProtocolLink* AOwner, TCustomCloudStorage* AMainDrive);
  AnsiString txtProtocolName() const override { return "Sharepoint"; }
  int32_t RC_SETTINGS_GUI() const override { return 0x60107; }
};

// The Graph API ("Graph").
class TOrbMicrosoftGraphGlueClass : public TOrbOneDriveNew {
public:
  TOrbMicrosoftGraphGlueClass(TCloudProtocolLink* AOwner, TCustomCloudStorage* AMainDrive);
  AnsiString txtProtocolName() const override { return "Graph"; }
  int32_t RC_SETTINGS_GUI() const override { return 0x60107; }
};

// The program settings of section "Main": "OneDriveAPIURL" (the personal
// API base, such as "https://api.onedrive.com/v1.0"), "OneDriveGraphURL"
// (the Graph origin), "OneDriveLoginURL" (the business and Graph sign-in
// origin), "OneDriveLiveLoginURL" (the personal sign-in origin),
// "OneDriveDELoginURL" (the German national cloud's sign-in origin),
// "OneDriveDESharepointDomain" (that cloud's SharePoint domain, such as
// "sharepoint.de"), "OneDriveDiscoveryURL" (ending in "/discovery/");
// empty: the service's
// own; anything but https, or http to this computer, raises naming the
// key. "OneDriveSessionThreshold" (bytes; a larger file goes up through an
// upload session; default: the variant's) and "OneDriveFragmentSize"
// (bytes, whole 327680-byte units; default 62914560).
void LoadOneDriveSettings(TOrbOneDriveNew& D);

// Registers the four classes (once; later calls change nothing).
void RegisterOneDriveClasses();
