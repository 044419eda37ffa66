#include "CloudHttp.h"
#include "OrbACDGlue.h"

#include <memory>

#include "AmazonRegistration.h"
#include "OrbProtocol.h"
#include "QVUtilsSettings.h"
#include "SyncProtocolSharedTypes.h"

namespace {

UnicodeString AcdEndpointSetting(const char16_t* Key, const UnicodeString& Default) {
  const UnicodeString V = CloudEndpointSetting(u"Amazon Cloud Drive", Key);
  return V.empty() ? Default : TCloudBase::WithoutTrailingSlashes(V);
}

} // namespace

void LoadAcdSettings(TOrbACDDrive& D) {
  D.APIOrigin = AcdEndpointSetting(u"AmazonDriveAPIURL", kAcdDefaultAPIOrigin);
  D.CacheServer = AcdEndpointSetting(u"AmazonDriveAPIURL", UnicodeString());
  D.AuthOrigin = AcdEndpointSetting(u"AmazonDriveAuthURL", kAcdDefaultAuthOrigin);
  D.TokenOrigin = AcdEndpointSetting(u"AmazonDriveTokenURL", kAcdDefaultTokenOrigin);
  D.AddTokenServers({u"AmazonDriveAPIURL", u"AmazonDriveAuthURL", u"AmazonDriveTokenURL"});
}

TOrbACDDriveGlueClass::TOrbACDDriveGlueClass(TCloudProtocolLink* AOwner,
                                             TCustomCloudStorage* AMainDrive)
    : TOrbACDDrive(AOwner, AMainDrive) {
  RC_INI_PROT_SECTION = u"amazon_acd";
  // No application key or secret is built into the program: the side's
  // user and password name the user's own client.
  csAppStuffEncrypted = false;
  csBrandedAppStuffEncrypted = false;
  cNeedBaseFolderId = true;
  cCanSetTimestamp = cstDefinitelySo;
  cCanRename = 3;
  cCacheBaseFolderID = false;
  cCanResume = false;
  cSetsTimestampDuringUpload = true;
  cStorageIsCaseSensitive = false;
  cIncompatibleWithCaseSensitivityMode = true;
  cDefaultTokenRefreshInterval = 600;
  cRetryDelay = 1000;
  cRequireUpdateTimestamp = true;
  cFoldersExplicitlyListed = true;
  cUseTempFilenameToReplace = true;
  cProtocolSupportsOAuth = true;
  cCloudSupportsMD5 = true;
  cShouldTestBeforeRefreshingTokens = false;
  cDontDeleteTempFileOnListing = false;
  cDriveDisallowsClearAndBaseFolderChange = true;
  cDisallowCachingByQuorvanta = true;
  // The service answers too many requests with 429, which the transport
  // waits out; a fixed 50 ms between two requests of the account made
  // every small upload wait for its turn (1,000 uploads of 4 KiB over 4
  // connections took 100 s, two requests a file).
  cMinimumRequestDistanceTicks = 1;
  // The job's main drive reads the program's settings; the connections'
  // drives take them from it.
  if (!AMainDrive) LoadAcdSettings(*this);
}

const TOrbDriveClass& RegisterAcdClass() {
  static const TOrbDriveClass& C =
      RegisterCloudDriveClassOf<TOrbACDDriveGlueClass>("Amazon Cloud Drive", 659463, false);
  return C;
}

void RegisterAmazonDriver() {
  RegisterAcdClass();
}
