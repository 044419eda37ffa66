#include "OrbBoxGlue.h"

#include <memory>

#include "BoxRegistration.h"
#include "OrbProtocol.h"
#include "QVUtilsSettings.h"
#include "SyncProtocolSharedTypes.h"

namespace {

UnicodeString BoxSetting(const char16_t* Key) {
  return Trim(UTF8DecodeLenient(ReadSettingAnsi(Key, u"Main")));
}

UnicodeString BoxEndpointSetting(const char16_t* Key) {
  return CloudEndpointSetting(u"Box", Key);
}

} // namespace

void LoadBoxSettings(TOrbBoxNetDrive& D) {
  D.SetEndpoints(BoxEndpointSetting(u"BoxAPIURL"), BoxEndpointSetting(u"BoxUploadURL"),
                 BoxEndpointSetting(u"BoxWebURL"));
  D.CacheServer = BoxEndpointSetting(u"BoxAPIURL");
  D.AddTokenServers({u"BoxAPIURL", u"BoxUploadURL", u"BoxWebURL"});
  const UnicodeString T = BoxSetting(u"BoxSessionUploadThreshold");
  if (!T.empty()) {
    const int64_t N = StrToInt64Def(T, -1);
    if (N < 0)
      throw EQVFTPErrorDoNotRetry(
          u"Box: the setting BoxSessionUploadThreshold (section Main) is not a number of "
          u"bytes: " +
          T);
    D.SessionUploadThreshold = N;
  }
}

TOrbBoxDriveGlueClass::TOrbBoxDriveGlueClass(TCloudProtocolLink* AOwner,
                                             TCustomCloudStorage* AMainDrive)
    : TOrbBoxNetDrive(AOwner, AMainDrive) {
  RC_INI_PROT_SECTION = u"box";
  cDefaultMaxActiveScanningWorkers = 10;
  cAbsMaxActiveScanningWorkers = 30;
  cNeedBaseFolderId = true;
  // No application key or secret is built into the program: the side's
  // user and password name the user's own OAuth client.
  csAppStuffEncrypted = false;
  csBrandedAppStuffEncrypted = false;
  cCanRename = 15;
  cCanResume = false;
  cSetsTimestampDuringUpload = true;
  cCanSetTimestamp = cstDefinitelySo;
  cStorageIsCaseSensitive = false;
  cIncompatibleWithCaseSensitivityMode = true;
  cDefaultTokenRefreshInterval = 3000;
  cMinimumTokenRefreshIntervalMinutes = 45;
  cRetryDelay = 500;
  cRequireUpdateTimestamp = false;
  cFoldersExplicitlyListed = true;
  cProtocolSupportsOAuth = true;
  cCloudSupportsMD5 = false;
  cShouldTestBeforeRefreshingTokens = false;
  cDontDeleteTempFileOnListing = false;
  cCacheBaseFolderID = true;
  // Box refuses "\\" (a local name holds no "/"), the names "." and ".."
  // and those ending in a blank: such a name fails by its name, and no
  // character is replaced by a look-alike.
  cCanAutoReplaceCharacters = false;
  cDisallowCachingByQuorvanta = true;
  cDriveDisallowsClearAndBaseFolderChange = true;
  cCanStreamToSaveMemory = false;
  // The service answers too many requests with 429 and Retry-After, which
  // pauses the job; a fixed 50 ms between two requests of the account
  // would make every small upload wait for its turn instead (2,000 small
  // uploads took 10 s at 5 ms, against the official client's 5 s).
  cMinimumRequestDistanceTicks = 1;
  // The job's main drive reads the program's settings; the connections'
  // drives take them from it.
  if (!AMainDrive) LoadBoxSettings(*this);
}

const TOrbDriveClass& RegisterBoxClass() {
  static const TOrbDriveClass& C =
      RegisterCloudDriveClassOf<TOrbBoxDriveGlueClass>("Box", 135175, false);
  return C;
}

void RegisterBoxDriver() {
  RegisterBoxClass();
}
