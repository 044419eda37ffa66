// The Rackspace and hubiC drivers as the protocol bridge registers them:
// the capability constants the bridge, the core and the token vault read,
// and the program settings of their services' addresses.
#include <memory>

#include "CloudHttp.h"
#include "OrbHubicDrive.h"
#include "OrbProtocol.h"
#include "OrbRackspaceDrive.h"
#include "QVAnsiStrings.h"
#include "QVUtilsSettings.h"
#include "SwiftRegistration.h"
#include "SyncProtocolSharedTypes.h"

namespace {

// The program setting Key of section Main: an origin, or empty.
std::string EndpointSetting(const char16_t* Key, const char16_t* Service) {
  const std::string V = TrimAnsi(ReadSettingAnsi(Key, u"Main"));
  if (!V.empty() && !IsSafeCloudEndpoint(UTF8DecodeLenient(V)))
    throw EQVFTPErrorDoNotRetry(UnicodeString(Service) + u": the setting " + Key +
                                u" (section Main) is not an https URL, nor an http URL of this "
                                u"computer: " +
                                UTF8DecodeLenient(V));
  return V;
}

// What the object store of both services allows: no time set and no
// rename at the store, no resumed transfer, names that differ in case are
// two objects, and no checksum the core compares.
void SetSwiftStoreCapabilities(TSwiftDriveBase& D) {
  D.cCanSetTimestamp = cstNotAtAll;
  D.cCanRename = 0;
  D.cCanResume = false;
  D.cSetsTimestampDuringUpload = false;
  D.cStorageIsCaseSensitive = true;
  D.cRequireUpdateTimestamp = false;
  D.cCloudSupportsMD5 = false;
}

class TOrbRackspaceDriveGlueClass : public TOrbRackspaceDrive {
public:
  TOrbRackspaceDriveGlueClass(TCloudProtocolLink* AOwner, TCustomCloudStorage* AMainDrive)
      : TOrbRackspaceDrive(AOwner, AMainDrive) {
    RC_INI_PROT_SECTION = u"rackspace";
    // No application key is built in: the profile's user name and API key
    // are the account's.
    ClearBuiltInAppKey();
    SetSwiftStoreCapabilities(*this);
    cNeedBaseFolderId = false;
    cDefaultTokenRefreshInterval = 1800;
    cRetryDelay = 100;
    cFoldersExplicitlyListed = false;
    cProtocolSupportsOAuth = false;
    cShouldTestBeforeRefreshingTokens = false;
    cDontDeleteTempFileOnListing = false;
    cCacheBaseFolderID = false;
    cFileIdIsFullPathWithBaseFolderNoSlash = true;
    cSupportsNotReadingAnyFoldersMode = true;
    cCannotListIndividualFolders = true;
    // The job's main drive reads the program's setting; the connections'
    // drives take it from there.
    if (auto* M = dynamic_cast<TOrbRackspaceDrive*>(AMainDrive)) {
      FIdentityOrigin = M->FIdentityOrigin;
      return;
    }
    const std::string Origin = EndpointSetting(u"RackspaceAuthURL", u"Rackspace");
    if (!Origin.empty()) FIdentityOrigin = Origin;
    AddTokenServers({u"RackspaceAuthURL"});
  }
};

class TOrbHubicDriveGlueClass : public TOrbHubicDrive {
public:
  TOrbHubicDriveGlueClass(TCloudProtocolLink* AOwner, TCustomCloudStorage* AMainDrive)
      : TOrbHubicDrive(AOwner, AMainDrive) {
    RC_INI_PROT_SECTION = u"hubic";
    // No OAuth client is built into the program: the profile's user and
    // password name the user's own client ID and secret.
    ClearBuiltInAppKey();
    SetSwiftStoreCapabilities(*this);
    cNeedBaseFolderId = true;
    cCacheBaseFolderID = false;
    cDefaultTokenRefreshInterval = 1800;
    cRetryDelay = 100;
    cFoldersExplicitlyListed = true;
    cProtocolSupportsOAuth = true;
    cShouldTestBeforeRefreshingTokens = true;
    cDontDeleteTempFileOnListing = false;
    if (auto* M = dynamic_cast<TOrbHubicDrive*>(AMainDrive)) {
      FAPIOrigin = M->FAPIOrigin;
      return;
    }
    const std::string Origin = EndpointSetting(u"HubicAPIURL", u"hubiC");
    if (!Origin.empty()) FAPIOrigin = Origin;
    AddTokenServers({u"HubicAPIURL"});
  }
};

} // namespace

void RegisterRackspaceDriver() {
  static const bool Once = [] {
    RegisterCloudDriveClassOf<TOrbRackspaceDriveGlueClass>("Rackspace", 131333, true);
    return true;
  }();
  (void)Once;
}

void RegisterHubicDriver() {
  static const bool Once = [] {
    RegisterCloudDriveClassOf<TOrbHubicDriveGlueClass>("Hubic", 5127, true);
    return true;
  }();
  (void)Once;
}
