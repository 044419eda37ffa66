#include "OrbEmailGlue.h"

#include <memory>

#include "OrbProtocol.h"

TOrbEmailDriveGlueClass::TOrbEmailDriveGlueClass(TCloudProtocolLink* AOwner,
                                                 TCustomCloudStorage* AMainDrive)
    : TOrbEmailDrive(AOwner, AMainDrive) {
  RC_INI_PROT_SECTION = u"email_storage";
  ClearBuiltInAppKey();
  // The time travels in the description and comes back with the listing:
  // it is set with the upload, never afterwards.
  cCanSetTimestamp = cstDuringUploadOnly;
  cCanRename = 0;
  cCanResume = false;
  cSetsTimestampDuringUpload = true;
  // Names are bytes: "a" and "A" are two files.
  cStorageIsCaseSensitive = true;
  cDefaultTokenRefreshInterval = 1800;
  cRetryDelay = 100;
  cRequireUpdateTimestamp = false;
  cFoldersExplicitlyListed = true;
  cNeedBaseFolderId = false;
  cProtocolSupportsOAuth = false;
  cCloudSupportsMD5 = false;
  cShouldTestBeforeRefreshingTokens = true;
  cDontDeleteTempFileOnListing = false;
  cCacheBaseFolderID = true;
  cAvoidFileIDField = true;
  cCanStreamToSaveMemory = false;
  // The whole mailbox is read at once: a folder is never listed alone.
  cCannotListIndividualFolders = true;
}

void RegisterMailboxDrive() {
  static const bool Once = [] {
    RegisterCloudDriveClassOf<TOrbEmailDriveGlueClass>("Email", 131591, true);
    return true;
  }();
  (void)Once;
}
