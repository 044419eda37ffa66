#include "OrbDropboxGlue.h"

#include <memory>

#include "DropboxContentHash.h"
#include "DropboxRegistration.h"
#include "OrbProtocol.h"
#include "QVUtilsSettings.h"
#include "SyncProtocolSharedTypes.h"

namespace {

UnicodeString Setting(const char16_t* Key) {
  return Trim(UTF8DecodeLenient(ReadSettingAnsi(Key, u"Main")));
}

UnicodeString EndpointSetting(const char16_t* Key) {
  return CloudEndpointSetting(u"Dropbox", Key);
}

int64_t SizeSetting(const char16_t* Key, int64_t Default, int64_t Max, int64_t Multiple) {
  const UnicodeString V = Setting(Key);
  if (V.empty()) return Default;
  const int64_t N = StrToInt64Def(V, -1);
  if (N < 1 || N > Max || N % Multiple != 0)
    throw EQVFTPErrorDoNotRetry(
        UnicodeString(u"Dropbox: the setting ") + Key +
        u" (section Main) is not a byte count from " + IntToStr(Multiple) + u" to " +
        IntToStr(Max) + (Multiple > 1 ? u" in steps of " + IntToStr(Multiple) : u"") + u": " + V);
  return N;
}

} // namespace

void LoadDropboxSettings(TOrbDropBoxDrive& D) {
  D.SetEndpoints(EndpointSetting(u"DropboxAPIURL"), EndpointSetting(u"DropboxContentURL"),
                 EndpointSetting(u"DropboxAuthURL"));
  D.CacheServer = EndpointSetting(u"DropboxAPIURL");
  D.AddTokenServers({u"DropboxAPIURL", u"DropboxContentURL", u"DropboxAuthURL"});
  D.SimpleUploadLimit = SizeSetting(u"DropboxSessionThreshold", 52428800, 157286400, 1);
  D.ChunkSize =
      SizeSetting(u"DropboxChunkSize", 20971520, 37 * kDropboxHashBlock, kDropboxHashBlock);
}

TOrbDropBoxDriveGlueClass::TOrbDropBoxDriveGlueClass(TCloudProtocolLink* AOwner,
                                                     TCustomCloudStorage* AMainDrive)
    : TOrbDropBoxDrive(AOwner, AMainDrive) {
  RC_INI_PROT_SECTION = u"dropboxv2";
  // No application key or secret is built into the program: the side's
  // user and password name the user's own application.
  cCanResume = false;
  cCanRename = 3;
  cSetsTimestampDuringUpload = true;
  cCanSetTimestamp = cstDuringUploadOnly;
  cStorageIsCaseSensitive = false;
  cIncompatibleWithCaseSensitivityMode = true;
  cDefaultTokenRefreshInterval = 2147483647;
  cRetryDelay = 100;
  cRequireUpdateTimestamp = false;
  cFoldersExplicitlyListed = true;
  cNeedBaseFolderId = false;
  cProtocolSupportsOAuth = true;
  cCloudSupportsMD5 = false;
  cShouldTestBeforeRefreshingTokens = true;
  cDontDeleteTempFileOnListing = false;
  cCacheBaseFolderID = false;
  // The service's access tokens live a few hours; the refresh token it
  // gives renews them (the forced check of a failed request renews too).
  cCannotRefreshTokens = false;
  cDisallowCachingByQuorvanta = true;
  cDriveDisallowsClearAndBaseFolderChange = true;
  cAvoidFileIDField = true;
  cFileIdIsFullPathWithBaseFolderNoSlash = true;
  // The service names no rate of its own: it answers a limit with 429 and
  // its retry_after, which pauses the job's requests. The usual 50 ms
  // between two requests of the account would set the pace of small
  // uploads (2,000 files: 100 s).
  cMinimumRequestDistanceTicks = 1;
  // The service holds names as UTF-8 only.
  cNamesAreUTF8 = true;
  if (!AMainDrive) LoadDropboxSettings(*this);
}

const TOrbDriveClass& RegisterDropboxClass() {
  static const TOrbDriveClass& C =
      RegisterCloudDriveClassOf<TOrbDropBoxDriveGlueClass>("DropBoxV2", 136199, false);
  return C;
}

void RegisterDropboxDriver() {
  RegisterDropboxClass();
}
