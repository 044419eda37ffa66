// The authorisation base of the Google Drive driver: the service's
// addresses, the OAuth 2 scopes, the authorisation URL, the loopback
// callback and the exchange of the authorisation code for tokens.
#pragma once

#include <cstdint>

#include "CloudItems.h"
#include "CloudStorage.h"

// The service's defaults; every address is a setting (SetEndpoints).
inline constexpr const char16_t* kGDriveDefaultAPIOrigin = u"https://www.googleapis.com";
inline constexpr const char16_t* kGDriveDefaultAccountsOrigin = u"https://accounts.google.com";

// An item with the "version" the service gave with the file: it rises with
// every change, also of a native document, which has no checksum to tell
// its versions by. 0 when not known (the program's own write was last). It
// travels through the cache as the item's server-specific data.
class TGDriveItem : public TCustomCloudItem {
public:
  using TCustomCloudItem::TCustomCloudItem;
  void Assign(TCustomCloudItem& Source) override;
  UnicodeString GetServerSpecificData() const override;
  void SetServerSpecificData(const UnicodeString& Value) override;
  AnsiString ListedVersion() const override;
  int64_t Version = 0;
};

class TGDriveItems : public TCustomCloudItems {
public:
  using TCustomCloudItems::TCustomCloudItems;
  TCustomCloudItem* GetItemClass() override { return new TGDriveItem(nullptr); }
};

// The version of a file object's "version" text; 0 when it is none.
int64_t GDriveVersionOf(const UnicodeString& Text);

class TAdvGDrive : public TCustomCloudStorage {
public:
  TAdvGDrive(TCloudProtocolLink* AOwner, TCustomCloudStorage* AMainDrive);

  // Base URL of uploads: the API origin and "/upload/drive/v3/".
  UnicodeString UploadAPIBase;
  UnicodeString APIBaseJustThePath = u"/drive/v3/";

  // ---- Virtual operations ----
  TCustomCloudItems* CreateCloudItems() override;
  TCustomCloudItem* CreateCloudItem(TCustomCloudItems* ACollection) override;
  void ProcessOAuthGetCommand(void* AContext, void* ARequest, void* AResponse) override;
  QV_CLOUD_OAUTH_OPERATIONS;

  // The language parameter of the authorisation URL ("&hl=..").
  UnicodeString LocaleParamText() const;
  // Seconds of validity left of the access token (0: no answer).
  int32_t AccessTokenLifeTime();

  // ---- Endpoints (settings of the side or the program) ----
  // APIOrigin: scheme, host and port of the REST interface (also of
  // uploads and token information); AccountsOrigin: of the authorisation
  // page and the token endpoint. Empty keeps the present value.
  void SetEndpoints(const UnicodeString& APIOrigin, const UnicodeString& UploadOrigin,
                    const UnicodeString& AccountsOrigin);
  const UnicodeString& APIOrigin() const { return FAPIOrigin; }
  const UnicodeString& AccountsOrigin() const { return FAccountsOrigin; }
  // The token endpoint's path below the accounts origin.
  static constexpr const char16_t* TokenPath = u"/o/oauth2/token";

  // ---- The side's Google account ----
  // The side's user names the OAuth client, or the account and the client
  // as "ACCOUNT|CLIENT_ID": the cloud ID (the user's name) then differs per
  // account, so two accounts on one client keep their tokens apart.
  static constexpr char16_t AccountSeparator = u'|';
  UnicodeString ClientID();
  UnicodeString AccountName();

protected:
  UnicodeString FAPIOrigin = kGDriveDefaultAPIOrigin;
  UnicodeString FAccountsOrigin = kGDriveDefaultAccountsOrigin;
};
