/*
 * Builds B2 drives for the protocol bridge and registers their class. The constructor sets the
 * capability constants, then takes the settings either from section Main or, when a main drive is
 * given, from that drive. Numbers pass through one range check that raises on a bad value, so a
 * wrong setting stops the construction of a main drive instead of being replaced by a default.
 */
#include "OrbB2Glue.h"

#include <memory>

#include "B2Registration.h"
#include "CloudHttp.h"
#include "OrbProtocol.h"
#include "QVUtilsSettings.h"
#include "SyncProtocolSharedTypes.h"

namespace {

UnicodeString B2Setting(const char16_t* Key) {
  return Trim(UTF8DecodeLenient(ReadSettingAnsi(Key, u"Main")));
}

int64_t B2Number(const char16_t* Key, int64_t Default, int64_t Min, int64_t Max) {
  const UnicodeString V = B2Setting(Key);
  if (V.empty()) return Default;
  // Text that is no number becomes Min - 1 and so fails the same test as a number out of range:
  // "abc" for S3MaxUploadThreads, with Min 0, gives -1 and raises. Only an empty setting yields
  // Default, which is not range-checked.
  const int64_t N = StrToInt64Def(V, Min - 1);
  if (N < Min || N > Max)
    throw EQVFTPErrorDoNotRetry(UnicodeString(u"B2: the setting ") + Key +
                                u" (section Main) is not a number from " + IntToStr(Min) + u" to " +
                                IntToStr(Max) + u": " + V);
  return N;
}

} // namespace

void LoadB2Settings(TOrbB2Drive& D) {
  const UnicodeString Auth = B2Setting(u"B2AuthURL");
  // An empty setting leaves AuthOrigin as it was; the check comes before the assignment, so a
  // refused URL is never stored.
  if (!Auth.empty()) {
    if (!IsSafeCloudEndpoint(Auth))
      throw EQVFTPErrorDoNotRetry(u"B2: the setting B2AuthURL (section Main) is not an https "
                                  u"URL, nor an http URL of this computer: " +
                                  Auth);
    D.AuthOrigin = TCloudBase::WithoutTrailingSlashes(Auth);
  }
  D.AddTokenServers({u"B2AuthURL"});
  D.PartSize = B2Number(u"S3PartSize", 536870912, 1, TOrbB2Drive::kMaxPart);
  D.MaxUploadThreads = int32_t(B2Number(u"S3MaxUploadThreads", 3, 0, 64));
}

TOrbB2DriveGlueClass::TOrbB2DriveGlueClass(TCloudProtocolLink* AOwner,
                                           TCustomCloudStorage* AMainDrive)
    : TOrbB2Drive(AOwner, AMainDrive) {
  RC_INI_PROT_SECTION = u"backblaze";
  // No application key is built in: the side's user and password are the
  // account's key ID and application key.
  csAppStuffEncrypted = false;
  cNeedBaseFolderId = false;
  cCanSetTimestamp = cstDuringUploadOnly;
  cCanRename = 0;
  cCacheBaseFolderID = false;
  cCanResume = false;
  cSetsTimestampDuringUpload = true;
  cStorageIsCaseSensitive = true;
  cDefaultTokenRefreshInterval = 43200;
  cRetryDelay = 500;
  cRequireUpdateTimestamp = false;
  cFoldersExplicitlyListed = false;
  cProtocolSupportsOAuth = false;
  cCloudSupportsMD5 = false;
  cShouldTestBeforeRefreshingTokens = false;
  cCanListFoldersWithoutID = true;
  cDontDeleteTempFileOnListing = false;
  cSupportsNotReadingAnyFoldersMode = true;
  cDefaultMaxActiveScanningWorkers = 20;
  cAbsMaxActiveScanningWorkers = 50;
  cDisallowCachingByQuorvanta = true;
  cNamesAreUTF8 = true;
  // The service's names hold no backslash.
  cDisallowedChars = TByteSet{'\\'};
  // The service names no rate of its own; uploads go to hosts of their own.
  cMinimumRequestDistanceTicks = 1;
  if (!AMainDrive) {
    LoadB2Settings(*this);
  } else if (auto* M = dynamic_cast<TOrbB2Drive*>(AMainDrive)) {
    // The cast limits the assignment to the TB2Settings part, so nothing else of the main drive is
    // copied and the program settings are not read again.
    static_cast<TB2Settings&>(*this) = *M;
  }
}

const TOrbDriveClass& RegisterB2Class() {
  // The static's initialiser runs on the first call only, which keeps the registration single. The
  // number equals the one RC_SETTINGS_GUI returns, so change both together.
  static const TOrbDriveClass& C =
      RegisterCloudDriveClassOf<TOrbB2DriveGlueClass>("B2", 135429, false);
  return C;
}

void RegisterB2Driver() {
  RegisterB2Class();
}
