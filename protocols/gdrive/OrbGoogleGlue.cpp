#include "OrbGoogleGlue.h"

#include <memory>

#include "GDriveRegistration.h"
#include "OrbProtocol.h"

TOrbGoogleDriveGlueClass::TOrbGoogleDriveGlueClass(TCloudProtocolLink* AOwner,
                                                   TCustomCloudStorage* AMainDrive)
    : TOrbGDrive(AOwner, AMainDrive) {
  RC_INI_PROT_SECTION = u"google";
  // No application key or secret is built into the program: the side's
  // user and password name the user's own OAuth client.
  cNeedBaseFolderId = true;
  cCanSetTimestamp = cstDefinitelySo;
  cCanRename = 7;
  cStorageIsCaseSensitive = true;
  cCanResume = false;
  cSetsTimestampDuringUpload = true;
  cDefaultTokenRefreshInterval = 1200;
  cRetryDelay = 2000;
  cRequireUpdateTimestamp = false;
  cFoldersExplicitlyListed = true;
  cProtocolSupportsOAuth = true;
  cCloudSupportsMD5 = true;
  cShouldTestBeforeRefreshingTokens = false;
  cDontDeleteTempFileOnListing = false;
  cCacheBaseFolderID = true;
  cNeedToDeleteExistingFilesToAvoidDuplicates = true;
  cDisallowCachingByQuorvanta = true;
  cCanAutoReplaceCharacters = true;
  cDriveDisallowsClearAndBaseFolderChange = true;
  cCanHaveDuplicateFolders = true;
  cMinimumTokenRefreshIntervalMinutes = 15;
}

const TOrbDriveClass& RegisterGoogleDriveClass() {
  static const TOrbDriveClass& C = RegisterCloudDriveClass(std::make_unique<TOrbDriveClass>(
      "Google Drive", 236807, false, [](TCloudProtocolLink* Owner, TCustomCloudStorage* Main) {
        return static_cast<TCustomCloudStorage*>(new TOrbGoogleDriveGlueClass(Owner, Main));
      }));
  return C;
}

void RegisterGoogleDriveDriver() {
  RegisterGoogleDriveClass();
}
