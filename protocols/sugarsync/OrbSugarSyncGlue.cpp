#include "OrbSugarSyncGlue.h"

#include <memory>

#include "OrbProtocol.h"
#include "QVUtilsSettings.h"
#include "SugarSyncRegistration.h"
#include "SyncProtocolSharedTypes.h"

namespace {

UnicodeString SsSetting(const char16_t* Key) {
  return Trim(UTF8DecodeLenient(ReadSettingAnsi(Key, u"Main")));
}

} // namespace

void LoadSugarSyncSettings(TOrbSugarSyncDrive& D) {
  const UnicodeString V =
      TCloudBase::WithoutTrailingSlashes(CloudEndpointSetting(u"SugarSync", u"SugarSyncAPIURL"));
  if (!V.empty()) D.APIOrigin = V;
  D.CacheServer = V;
  D.AddTokenServers({u"SugarSyncAPIURL"});
  D.ApplicationId = SsSetting(u"SugarSyncApplication");
  D.csEncryptedAppKey = UTF8Encode(SsSetting(u"SugarSyncAccessKeyId"));
  D.csEncryptedAppSecret = UTF8Encode(SsSetting(u"SugarSyncPrivateAccessKey"));
  const UnicodeString P = SsSetting(u"SugarSyncPageSize");
  if (!P.empty()) {
    const int64_t N = StrToInt64Def(P, -1);
    if (N < 1 || N > 1000000)
      throw EQVFTPErrorDoNotRetry(u"SugarSync: the setting SugarSyncPageSize (section Main) is "
                                  u"not a number from 1 to 1000000: " +
                                  P);
    D.PageSize = int32_t(N);
  }
}

TOrbSugarSyncDriveGlueClass::TOrbSugarSyncDriveGlueClass(TCloudProtocolLink* AOwner,
                                                         TCustomCloudStorage* AMainDrive)
    : TOrbSugarSyncDrive(AOwner, AMainDrive) {
  RC_INI_PROT_SECTION = u"sygarsync";
  // The settings name the user's own registration (taken as they stand).
  SetOwnOAuthClientConstants();
  cNeedBaseFolderId = true;
  cCanRename = 3;
  cCacheBaseFolderID = false;
  cRetryDelay = 500;
  cCanHaveDuplicateFolders = true;
  // The job's main drive reads the program's settings; the connections'
  // drives take them from it.
  if (!AMainDrive)
    LoadSugarSyncSettings(*this);
  else if (auto* M = dynamic_cast<TOrbSugarSyncDrive*>(AMainDrive)) {
    csEncryptedAppKey = M->csEncryptedAppKey;
    csEncryptedAppSecret = M->csEncryptedAppSecret;
  }
}

const TOrbDriveClass& RegisterSugarSyncClass() {
  static const TOrbDriveClass& C =
      RegisterCloudDriveClassOf<TOrbSugarSyncDriveGlueClass>("SugarSync", 133381, true);
  return C;
}

void RegisterSugarSyncDriver() {
  RegisterSugarSyncClass();
}
