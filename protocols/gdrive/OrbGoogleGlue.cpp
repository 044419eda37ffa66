#include "OrbGoogleGlue.h"

#include <memory>

#include "GDriveRegistration.h"
#include "OrbProtocol.h"
#include "QVUtilsSettings.h"
#include "SyncProtocolSharedTypes.h"

namespace {

UnicodeString EndpointSetting(const char16_t* Key) {
  UnicodeString V = UTF8DecodeLenient(ReadSettingAnsi(Key, u"Main"));
  while (!V.empty() && (V.back() == u' ' || V.back() == u'\t'))
    V.pop_back();
  while (!V.empty() && (V.front() == u' ' || V.front() == u'\t'))
    V.erase(0, 1);
  if (!V.empty() && !IsSafeCloudEndpoint(V))
    throw EQVFTPErrorDoNotRetry(UnicodeString(u"Google Drive: the setting ") + Key +
                                u" (section Main) is not an https URL, nor an http URL of this "
                                u"computer: " +
                                V);
  return V;
}

// The first port the sign-in's loopback server tries (busy: it moves on);
// 0 lets the system choose a free one.
constexpr const char16_t* kCallbackPortKey = u"GoogleDriveCallbackPort";

} // namespace

void LoadGoogleDriveEndpoints(TAdvGDrive& D) {
  D.SetEndpoints(EndpointSetting(u"GoogleDriveAPIURL"), EndpointSetting(u"GoogleDriveUploadURL"),
                 EndpointSetting(u"GoogleDriveAccountsURL"));
  D.CacheServer = EndpointSetting(u"GoogleDriveAPIURL");
  D.AddTokenServers({u"GoogleDriveAPIURL", u"GoogleDriveUploadURL", u"GoogleDriveAccountsURL"});
  AnsiString Port = ReadSettingAnsi(kCallbackPortKey, u"Main");
  while (!Port.empty() && (Port.back() == ' ' || Port.back() == '\t'))
    Port.pop_back();
  while (!Port.empty() && (Port.front() == ' ' || Port.front() == '\t'))
    Port.erase(0, 1);
  if (Port.empty()) return;
  int32_t N = 0;
  bool Ok = Port.size() <= 5;
  for (char C : Port) {
    Ok = Ok && C >= '0' && C <= '9';
    if (Ok) N = N * 10 + (C - '0');
  }
  if (!Ok || N > 65535)
    throw EQVFTPErrorDoNotRetry(UnicodeString(u"Google Drive: the setting ") + kCallbackPortKey +
                                u" (section Main) is not a port number from 0 to 65535: " +
                                UTF8DecodeLenient(Port));
  D.FCallBackPort = N;
}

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
  // Google Drive holds a name of any characters (its names are texts
  // without a refused character): none is replaced by a look-alike.
  cCanAutoReplaceCharacters = false;
  cDriveDisallowsClearAndBaseFolderChange = true;
  cCanHaveDuplicateFolders = true;
  cMinimumTokenRefreshIntervalMinutes = 15;
  // The service's own limit is about 12,000 requests a minute per user: one
  // every 5 ms keeps a fast connection under it, where the usual 50 ms
  // would make every small upload wait for its turn.
  cMinimumRequestDistanceTicks = 5;
  // The job's main drive reads the program's endpoint settings; the
  // connections' drives take them from it.
  if (!AMainDrive) LoadGoogleDriveEndpoints(*this);
}

const TOrbDriveClass& RegisterGoogleDriveClass() {
  static const TOrbDriveClass& C =
      RegisterCloudDriveClassOf<TOrbGoogleDriveGlueClass>("Google Drive", 236807, false);
  return C;
}

void RegisterGoogleDriveDriver() {
  RegisterGoogleDriveClass();
}
