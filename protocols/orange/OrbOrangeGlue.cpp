/*
 * Fits the Orange driver out for the program: it registers the class, sets its constants and reads
 * the server addresses from the settings. Only a drive built without a main drive loads those
 * settings.
 */
#include "OrbOrangeGlue.h"

#include <memory>

#include "CloudHttp.h"
#include "OrangeRegistration.h"
#include "OrbProtocol.h"
#include "QVUtilsSettings.h"
#include "SyncProtocolSharedTypes.h"

namespace {

// An empty setting leaves Into untouched, so the driver's preset address stays in force.
void OrangeEndpointSetting(const char16_t* Key, UnicodeString& Into) {
  const UnicodeString V = CloudEndpointSetting(u"Orange", Key);
  // The driver appends paths that begin with a slash; one left at the end here would double it.
  if (!V.empty()) Into = TCloudBase::WithoutTrailingSlashes(V);
}

} // namespace

void LoadOrangeSettings(TOrbOrangeDrive& D) {
  OrangeEndpointSetting(u"OrangeLoginURL", D.LoginOrigin);
  OrangeEndpointSetting(u"OrangeAPIURL", D.APIOrigin);
  // Cleared first because the helper skips empty settings: CacheServer is filled only when
  // OrangeAPIURL is set.
  D.CacheServer.clear();
  OrangeEndpointSetting(u"OrangeAPIURL", D.CacheServer);
  OrangeEndpointSetting(u"OrangeContentURL", D.ContentOrigin);
  D.AddTokenServers({u"OrangeLoginURL", u"OrangeAPIURL", u"OrangeContentURL"});
}

TOrbOrangeDriveGlueClass::TOrbOrangeDriveGlueClass(TCloudProtocolLink* AOwner,
                                                   TCustomCloudStorage* AMainDrive)
    : TOrbOrangeDrive(AOwner, AMainDrive) {
  RC_INI_PROT_SECTION = u"orange";
  // The side's user and password name the user's own OAuth client.
  SetOwnOAuthClientConstants();
  cNeedBaseFolderId = false;
  cMinimumTokenRefreshIntervalMinutes = 20;
  cRetryDelay = 100;
  cMinimumRequestDistanceTicks = 1;
  // The job's main drive reads the program's settings; the connections'
  // drives take them from it.
  if (!AMainDrive) LoadOrangeSettings(*this);
}

const TOrbDriveClass& RegisterOrangeClass() {
  static const TOrbDriveClass& C =
      RegisterCloudDriveClassOf<TOrbOrangeDriveGlueClass>("orange.fr", 0x24007, false);
  return C;
}

void RegisterOrangeDriver() {
  RegisterOrangeClass();
}
