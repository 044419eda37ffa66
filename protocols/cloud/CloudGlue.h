// What each cloud drive class says of its service: its registered name and
// the capability constants its constructor sets. Read by the bridge, the
// storage core and the token vault.
#pragma once

#include <cstdint>

#include "CloudBase.h"
#include "QVGlobal.h"
#include "SyncProtocolSharedTypes.h"

class TGlueCloudStorage : public TCloudBase {
public:
  using TCloudBase::TCloudBase;

  // Class-level answers.
  virtual AnsiString txtProtocolName() const = 0;
  virtual AnsiString txtProtocolPrefix() const { return "ext://"; }
  // Bit 0x400: the service offers a choice of HTTP transport.
  virtual int32_t RC_SETTINGS_GUI() const = 0;
  virtual bool cUsesPassword() const { return false; }

  // The service's identifier: its settings section and the first part of
  // the drive's cloud ID.
  UnicodeString RC_INI_PROT_SECTION;
  AnsiString csEncryptedAppKey, csEncryptedAppSecret;
  bool csAppStuffEncrypted = false;
  // The program holds no application key of the service.
  void ClearBuiltInAppKey() {
    csEncryptedAppKey.clear();
    csEncryptedAppSecret.clear();
    csAppStuffEncrypted = false;
  }
  AnsiString csBrandedEncryptedAppKey, csBrandedEncryptedAppSecret;
  bool csBrandedAppStuffEncrypted = false;
  TCanSetTimestamp cCanSetTimestamp = cstNot;
  int32_t cCanRename = 0;
  bool cCanResume = false;
  bool cSetsTimestampDuringUpload = false;
  bool cStorageIsCaseSensitive = false;
  bool cIncompatibleWithCaseSensitivityMode = false;
  int32_t cMinimumRequestDistanceTicks = 0;
  // Seconds.
  int32_t cDefaultTokenRefreshInterval = 3600;
  // Milliseconds.
  int32_t cRetryDelay = 0;
  bool cRequireUpdateTimestamp = false;
  bool cUseTempFilenameToReplace = false;
  bool cFoldersExplicitlyListed = true;
  bool cNeedBaseFolderId = false;
  bool cProtocolSupportsOAuth = false;
  bool cCannotRefreshTokens = false;
  bool cCloudSupportsMD5 = false;
  bool cShouldTestBeforeRefreshingTokens = false;
  int32_t cMinimumTokenRefreshIntervalMinutes = 0;
  bool cDontDeleteTempFileOnListing = false;
  bool cCacheBaseFolderID = false;
  bool cDriveDisallowsClearAndBaseFolderChange = false;
  bool cNeedToDeleteExistingFilesToAvoidDuplicates = false;
  bool cDisallowCachingByQuorvanta = false;
  bool cAvoidFileIDField = false;
  bool cFileIdIsFullPathWithBaseFolderNoSlash = false;
  bool cCanListFoldersWithoutID = false;
  bool cCanStreamToSaveMemory = false;
  bool cCanAutoReplaceCharacters = false;
  TByteSet cDisallowedChars;
  bool cSupportsNotReadingAnyFoldersMode = false;
  bool cCannotListIndividualFolders = false;
  bool cCanHaveDuplicateFolders = false;
  // Names: the service holds only well-formed UTF-8 ones (JSON and XML
  // texts, as every cloud service here keeps them).
  bool cNamesAreUTF8 = true;
  // The service keeps a file's time when another client replaces its
  // bytes; the hash of its items (ListedHash) tells the replacement.
  bool cTimeKeptOnReplace = false;
  int32_t cDefaultMaxActiveScanningWorkers = 4;
  int32_t cAbsMaxActiveScanningWorkers = 16;

protected:
  // The constants of a service signed in to through the user's own OAuth
  // client (no application key is built into the program) that keeps names
  // as written, takes no file times and whose half-hour tokens are tried
  // before each renewal; its constructor then sets what differs.
  void SetOwnOAuthClientConstants() {
    csAppStuffEncrypted = false;
    csBrandedAppStuffEncrypted = false;
    cCanSetTimestamp = cstNotAtAll;
    cCanResume = false;
    cSetsTimestampDuringUpload = false;
    cStorageIsCaseSensitive = true;
    cDefaultTokenRefreshInterval = 1800;
    cRequireUpdateTimestamp = false;
    cFoldersExplicitlyListed = true;
    cProtocolSupportsOAuth = true;
    cCloudSupportsMD5 = false;
    cShouldTestBeforeRefreshingTokens = true;
    cDontDeleteTempFileOnListing = false;
  }
};
