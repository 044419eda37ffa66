#include "OrbMediaFireGlue.h"

#include <memory>

#include "CloudHttp.h"
#include "MediaFireRegistration.h"
#include "OrbProtocol.h"
#include "QVUtilsSettings.h"
#include "SyncProtocolSharedTypes.h"

namespace {

const char16_t* const kMediaFireDefaultOrigin = u"https://www.mediafire.com";

UnicodeString MediaFireSetting(const char16_t* Key) {
  return Trim(UTF8DecodeLenient(ReadSettingAnsi(Key, u"Main")));
}

} // namespace

void LoadMediaFireSettings(TOrbMediaFireDrive& D) {
  UnicodeString Origin = MediaFireSetting(u"MediaFireAPIURL");
  if (!Origin.empty() && !IsSafeCloudEndpoint(Origin))
    throw EQVFTPErrorDoNotRetry(
        u"MediaFire: the setting MediaFireAPIURL (section Main) is not an https URL, nor an "
        u"http URL of this computer: " +
        Origin);
  Origin = TCloudBase::WithoutTrailingSlashes(Origin);
  D.APIOrigin = Origin.empty() ? UnicodeString(kMediaFireDefaultOrigin) : Origin;
  D.CacheServer = Origin;
  D.AddTokenServers({u"MediaFireAPIURL"});
  D.AppID = MediaFireSetting(u"MediaFireAppID");
  D.APIKey = MediaFireSetting(u"MediaFireAPIKey");
}

TOrbMediaFireDriveGlueClass::TOrbMediaFireDriveGlueClass(TCloudProtocolLink* AOwner,
                                                         TCustomCloudStorage* AMainDrive)
    : TOrbMediaFireDrive(AOwner, AMainDrive) {
  RC_INI_PROT_SECTION = u"mediafire";
  // No application key is built into the program: the settings name the
  // user's own application, the side's user and password the account.
  ClearBuiltInAppKey();
  cNeedBaseFolderId = true;
  cCanSetTimestamp = cstNotAtAll;
  cCanRename = 0;
  cCacheBaseFolderID = false;
  cCanResume = false;
  cSetsTimestampDuringUpload = false;
  cStorageIsCaseSensitive = false;
  cIncompatibleWithCaseSensitivityMode = true;
  cDefaultTokenRefreshInterval = 240;
  cRetryDelay = 100;
  cRequireUpdateTimestamp = false;
  cFoldersExplicitlyListed = true;
  cProtocolSupportsOAuth = false;
  cCloudSupportsMD5 = false;
  // A replacement keeps the file's "created_utc"; its "hash" changes.
  cTimeKeptOnReplace = true;
  cShouldTestBeforeRefreshingTokens = true;
  cDontDeleteTempFileOnListing = false;
  // A session signs one request at a time: folders are listed by the
  // thread that asks, one after the other.
  cDefaultMaxActiveScanningWorkers = 1;
  cAbsMaxActiveScanningWorkers = 1;
  // The job's main drive reads the program's settings; the connections'
  // drives take them from it.
  if (!AMainDrive) LoadMediaFireSettings(*this);
}

const TOrbDriveClass& RegisterMediaFireClass() {
  static const TOrbDriveClass& C =
      RegisterCloudDriveClassOf<TOrbMediaFireDriveGlueClass>("MediaFire", 0x20005, true);
  return C;
}

void RegisterMediaFireDriver() {
  RegisterMediaFireClass();
}
