#include "CloudHttp.h"
#include "OrbOneDriveGlue.h"

#include <memory>

#include "OneDriveRegistration.h"
#include "OneDriveText.h"
#include "OrbOneDriveLive.h"
#include "OrbProtocol.h"
#include "QVUtilsSettings.h"
#include "SyncProtocolSharedTypes.h"

namespace {

UnicodeString OdSetting(const char16_t* Key) {
  return Trim(UTF8DecodeLenient(ReadSettingAnsi(Key, u"Main")));
}

UnicodeString OdEndpointSetting(const char16_t* Key) {
  return CloudEndpointSetting(u"OneDrive", Key);
}

int64_t OdBytesSetting(const char16_t* Key, int64_t Default) {
  const UnicodeString T = OdSetting(Key);
  if (T.empty()) return Default;
  const int64_t N = StrToInt64Def(T, -1);
  if (N < 0)
    throw EQVFTPErrorDoNotRetry(UnicodeString(u"OneDrive: the setting ") + Key +
                                u" (section Main) is not a number of bytes: " + T);
  return N;
}

void OdCommonConstants(TOrbOneDriveNew& D) {
  D.cNeedBaseFolderId = true;
  D.cShouldTestBeforeRefreshingTokens = false;
  D.cStorageIsCaseSensitive = false;
  D.cIncompatibleWithCaseSensitivityMode = true;
  D.cCanResume = false;
  D.cDefaultTokenRefreshInterval = 1800;
  D.cRetryDelay = 1000;
  D.cFoldersExplicitlyListed = true;
  D.cProtocolSupportsOAuth = true;
  D.cCloudSupportsMD5 = false;
  D.cDontDeleteTempFileOnListing = false;
  D.cCacheBaseFolderID = true;
  // No application key or secret is built into the program: the side's
  // user and password name the user's own application.
  D.csAppStuffEncrypted = false;
  D.csBrandedAppStuffEncrypted = false;
  D.cCanRename = 15;
  D.cRequireUpdateTimestamp = false;
  // The service answers too many requests with 429 and Retry-After, which
  // pauses the job.
  D.cMinimumRequestDistanceTicks = 1;
}

void OdLoadIfMain(TOrbOneDriveNew& D, TCustomCloudStorage* AMainDrive) {
  // The job's main drive reads the program's settings; the connections'
  // drives take them from it.
  if (!AMainDrive) LoadOneDriveSettings(D);
}

} // namespace

void LoadOneDriveSettings(TOrbOneDriveNew& D) {
  UnicodeString V = OdEndpointSetting(u"OneDriveAPIURL");
  if (!V.empty()) D.PersonalAPIBase = V;
  D.CacheServer = V;
  V = OdEndpointSetting(u"OneDriveGraphURL");
  if (!V.empty()) D.GraphOrigin = V;
  if (!V.empty()) D.CacheServer += u"+" + V;
  V = OdEndpointSetting(u"OneDriveLoginURL");
  if (!V.empty()) D.cLoginServer = V;
  V = OdEndpointSetting(u"OneDriveLiveLoginURL");
  if (!V.empty()) D.LiveLoginOrigin = V;
  V = OdEndpointSetting(u"OneDriveDELoginURL");
  if (!V.empty()) D.NationalLoginOrigin = V;
  V = OdSetting(u"OneDriveDESharepointDomain");
  if (!V.empty()) {
    // A domain name alone: a URL or a path here would match any address.
    for (char16_t C : V)
      if (!((C >= u'a' && C <= u'z') || (C >= u'A' && C <= u'Z') || (C >= u'0' && C <= u'9') ||
            C == u'.' || C == u'-'))
        throw EQVFTPErrorDoNotRetry(u"OneDrive: the setting OneDriveDESharepointDomain (section "
                                    u"Main) is not a domain name: " +
                                    V);
    D.NationalSharepointDomain = V;
  }
  V = OdEndpointSetting(u"OneDriveDiscoveryURL");
  if (!V.empty() && !D.cDiscoveryURL.empty()) D.cDiscoveryURL = V;
  D.AddTokenServers({u"OneDriveAPIURL", u"OneDriveGraphURL", u"OneDriveLoginURL",
                     u"OneDriveLiveLoginURL", u"OneDriveDELoginURL", u"OneDriveDiscoveryURL"});
  for (UnicodeString* U : {&D.PersonalAPIBase, &D.GraphOrigin, &D.cLoginServer, &D.LiveLoginOrigin,
                           &D.NationalLoginOrigin})
    *U = TCloudBase::WithoutTrailingSlashes(*U);
  if (!D.cDiscoveryURL.empty() && D.cDiscoveryURL.back() != u'/') D.cDiscoveryURL += u"/";
  D.SessionThreshold = OdBytesSetting(u"OneDriveSessionThreshold", D.SessionThreshold);
  const int64_t F = OdBytesSetting(u"OneDriveFragmentSize", D.FragmentSize);
  if (F <= 0 || F % kOneDriveFragmentUnit != 0)
    throw EQVFTPErrorDoNotRetry(u"OneDrive: the setting OneDriveFragmentSize (section Main) is "
                                u"not a whole number of 327680-byte units: " +
                                IntToStr(F));
  D.FragmentSize = F;
}

TOrbOneDriveNewGlueClass::TOrbOneDriveNewGlueClass(TCloudProtocolLink* AOwner,
                                                   TCustomCloudStorage* AMainDrive)
    : TOrbOneDriveNew(AOwner, AMainDrive) {
  cDefaultMaxActiveScanningWorkers = 6;
  cAbsMaxActiveScanningWorkers = 18;
  RC_INI_PROT_SECTION = u"onedrivenew";
  OdCommonConstants(*this);
  cCanSetTimestamp = cstDefinitelySo;
  cSetsTimestampDuringUpload = true;
  OdLoadIfMain(*this, AMainDrive);
}

TOrbOneDriveBusGlueClass::TOrbOneDriveBusGlueClass(TCloudProtocolLink* AOwner,
                                                   TCustomCloudStorage* AMainDrive)
    : TOrbOneDriveNew(AOwner, AMainDrive) {
  cDefaultMaxActiveScanningWorkers = 3;
  cAbsMaxActiveScanningWorkers = 10;
  cForBusiness = true;
  RC_INI_PROT_SECTION = u"onedrivebus";
  OdCommonConstants(*this);
  cCanSetTimestamp = cstDefinitelySo;
  cSetsTimestampDuringUpload = false;
  OdLoadIfMain(*this, AMainDrive);
}

TOrbOneDriveSharepointGlueClass::TOrbOneDriveSharepointGlueClass(TCloudProtocolLink* AOwner,
                                                                 TCustomCloudStorage* AMainDrive)
    : TOrbOneDriveNew(AOwner, AMainDrive) {
  cDefaultMaxActiveScanningWorkers = 3;
  cAbsMaxActiveScanningWorkers = 10;
  cForBusiness = true;
  cDiscoveryURL.clear();
  RC_INI_PROT_SECTION = u"sharepoint";
  OdCommonConstants(*this);
  cCanSetTimestamp = cstDefinitelySo;
  cSetsTimestampDuringUpload = false;
  OdLoadIfMain(*this, AMainDrive);
}

TOrbMicrosoftGraphGlueClass::TOrbMicrosoftGraphGlueClass(TCloudProtocolLink* AOwner,
                                                         TCustomCloudStorage* AMainDrive)
    : TOrbOneDriveNew(AOwner, AMainDrive) {
  cDefaultMaxActiveScanningWorkers = 3;
  cAbsMaxActiveScanningWorkers = 10;
  cForBusiness = true;
  cGraph = true;
  cDiscoveryURL.clear();
  RC_INI_PROT_SECTION = u"graph";
  OdCommonConstants(*this);
  // Times go with a property update after the upload.
  cCanSetTimestamp = cstDefinitelySo;
  cSetsTimestampDuringUpload = false;
  OdLoadIfMain(*this, AMainDrive);
}

void RegisterOneDriveClasses() {
  static const bool Done = [] {
    RegisterCloudDriveClassOf<TOrbOneDriveNewGlueClass>("OneDrvNew", 0x20007, false);
    RegisterCloudDriveClassOf<TOrbOneDriveBusGlueClass>("OneDrive for Business", 0x20007, false);
    RegisterCloudDriveClassOf<TOrbOneDriveSharepointGlueClass>("Sharepoint", 0x60107, false);
    RegisterCloudDriveClassOf<TOrbMicrosoftGraphGlueClass>("Graph", 0x60107, false);
    return true;
  }();
  (void)Done;
}

void RegisterOneDriveDriver() {
  RegisterOneDriveClasses();
  RegisterOneDriveLiveClass();
}
