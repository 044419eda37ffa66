// The account base of the Dropbox driver: the account facts, the service's
// three addresses (API, content, authorisation page), the authorisation in
// the user's browser with a loopback callback and PKCE, the token test and
// the renewal of an access token by the refresh token the service gave.
#pragma once

#include "CloudStorage.h"

// The service's defaults; each is a program setting (LoadDropboxEndpoints).
inline constexpr const char16_t* kDropboxDefaultAPIOrigin = u"https://api.dropboxapi.com";
inline constexpr const char16_t* kDropboxDefaultContentOrigin = u"https://content.dropboxapi.com";
inline constexpr const char16_t* kDropboxDefaultAuthOrigin = u"https://www.dropbox.com";

class TDropBoxInfo {
public:
  double Quota = 0;
  UnicodeString UID;
  UnicodeString Country;
  double QuotaNormal = 0;
  double QuotaShared = 0;
  UnicodeString UserName;
};

enum TDropBoxMode : uint8_t { dmRoot, dmSandbox };
enum TDropBoxLanguage : uint8_t {
  dlDefault,
  dlEnglish,
  dlGerman,
  dlFrench,
  dlIndonesian,
  dlChinese,
  dlItalian,
  dlJapanese,
  dlPolish,
  dlRussian,
  dlPortuguese,
  dlSpanish,
  dlKorean
};

class TAdvDropBox : public TCustomCloudStorage {
public:
  TAdvDropBox(TCloudProtocolLink* AOwner, TCustomCloudStorage* AMainDrive);
  ~TAdvDropBox() override;

  QV_CLOUD_TOKEN_OPERATIONS;
  TCustomCloudItems* CreateCloudItems() override;
  TCustomCloudItem* CreateCloudItem(TCustomCloudItems* ACollection) override;
  void ProcessOAuthGetCommand(void* AContext, void* ARequest, void* AResponse) override;
  QV_CLOUD_OAUTH_OPERATIONS;

  TDropBoxInfo& Info() { return FInfo; }
  TDropBoxMode Mode() const { return FMode; }
  int32_t FileLimit() const { return FFileLimit; }
  // Only 1 to 25000; other values leave the old one.
  void SetFileLimit(int32_t V) {
    if (V >= 1 && V <= 25000) FFileLimit = V;
  }
  TDropBoxLanguage Language() const { return FLanguage; }

  // Empty keeps the present value.
  void SetEndpoints(const UnicodeString& API, const UnicodeString& Content,
                    const UnicodeString& Auth);
  const UnicodeString& APIOrigin() const { return FAPIOrigin; }
  const UnicodeString& ContentOrigin() const { return FContentOrigin; }
  const UnicodeString& AuthOrigin() const { return FAuthOrigin; }
  static constexpr const char16_t* TokenPath = u"/1/oauth2/token";
  static constexpr const char16_t* AuthorizePath = u"/1/oauth2/authorize";

  // Renews the access token with the stored refresh token; false without
  // one or when the service refuses it.
  bool RenewAccessToken();

  // The token test's waits: n * n of these after failure n.
  int32_t TokenTestStepMs = 1000;
  // How often a status-200 reply without "account_id" is asked again.
  int32_t TokenTestEmptyRepeats = 3;

protected:
  TCoreCloudHeaders BearerHeaders(bool Json);
  TDropBoxInfo FInfo;
  TDropBoxMode FMode = dmRoot;
  int32_t FFileLimit = 25000;
  TDropBoxLanguage FLanguage = dlDefault;
  UnicodeString FAPIOrigin = kDropboxDefaultAPIOrigin;
  UnicodeString FContentOrigin = kDropboxDefaultContentOrigin;
  UnicodeString FAuthOrigin = kDropboxDefaultAuthOrigin;
};
