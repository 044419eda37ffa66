#include "OrbGoogleGlue.h"

#include <memory>

#include "GDriveRegistration.h"
#include "OrbProtocol.h"
#include "QVUtilsSettings.h"
#include "SyncProtocolSharedTypes.h"

namespace {

// An https URL, or http to this computer only: a token never travels in
// the clear over a network.
bool IsSafeEndpoint(const UnicodeString& V) {
  if (V.rfind(u"https://", 0) == 0) return V.size() > 8;
  for (const char16_t* Local : {u"http://127.0.0.1", u"http://localhost", u"http://[::1]"}) {
    const UnicodeString L = Local;
    if (V.rfind(L, 0) == 0 && (V.size() == L.size() || V[L.size()] == u':' || V[L.size()] == u'/'))
      return true;
  }
  return false;
}

UnicodeString EndpointSetting(const char16_t* Key) {
  UnicodeString V = UTF8DecodeLenient(ReadSettingAnsi(Key, u"Main"));
  while (!V.empty() && (V.back() == u' ' || V.back() == u'\t'))
    V.pop_back();
  while (!V.empty() && (V.front() == u' ' || V.front() == u'\t'))
    V.erase(0, 1);
  if (!V.empty() && !IsSafeEndpoint(V))
    throw EQVFTPErrorDoNotRetry(UnicodeString(u"Google Drive: the setting ") + Key +
                                u" (section Main) is not an https URL, nor an http URL of this "
                                u"computer: " +
                                V);
  return V;
}

} // namespace

void LoadGoogleDriveEndpoints(TAdvGDrive& D) {
  D.SetEndpoints(EndpointSetting(u"GoogleDriveAPIURL"), EndpointSetting(u"GoogleDriveUploadURL"),
                 EndpointSetting(u"GoogleDriveAccountsURL"));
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
  cCanAutoReplaceCharacters = true;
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
  static const TOrbDriveClass& C = RegisterCloudDriveClass(std::make_unique<TOrbDriveClass>(
      "Google Drive", 236807, false, [](TCloudProtocolLink* Owner, TCustomCloudStorage* Main) {
        return static_cast<TCustomCloudStorage*>(new TOrbGoogleDriveGlueClass(Owner, Main));
      }));
  return C;
}

void RegisterGoogleDriveDriver() {
  RegisterGoogleDriveClass();
}
