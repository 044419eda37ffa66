// The authorisation base of the Box driver: the service's addresses, the
// authorisation URL with the loopback callback, the exchange of the code,
// the refresh and test of the tokens, and deletion by item.
#pragma once

#include "CloudStorage.h"

// The service's defaults; every address is a setting (SetEndpoints).
inline constexpr const char16_t* kBoxDefaultAPIOrigin = u"https://api.box.com";
inline constexpr const char16_t* kBoxDefaultUploadOrigin = u"https://upload.box.com";
inline constexpr const char16_t* kBoxDefaultWebOrigin = u"https://www.box.com";

class TAdvBoxNetDrive : public TCustomCloudStorage {
public:
  TAdvBoxNetDrive(TCloudProtocolLink* AOwner, TCustomCloudStorage* AMainDrive);

  QV_CLOUD_TOKEN_OPERATIONS;
  bool Delete(TCustomCloudItem* ci, const UnicodeString& FullPath, bool Recycle) override;
  void ProcessOAuthGetCommand(void* AContext, void* ARequest, void* AResponse) override;
  QV_CLOUD_OAUTH_OPERATIONS;

  // APIOrigin: scheme, host and port of the REST interface, the
  // authorisation page and the code exchange; UploadOrigin: of uploads;
  // WebOrigin: of the token refresh. Empty keeps the present value.
  void SetEndpoints(const UnicodeString& APIOrigin, const UnicodeString& UploadOrigin,
                    const UnicodeString& WebOrigin);
  const UnicodeString& APIOrigin() const { return FAPIOrigin; }
  const UnicodeString& UploadOrigin() const { return FUploadOrigin; }
  const UnicodeString& WebOrigin() const { return FWebOrigin; }

protected:
  UnicodeString FAPIOrigin = kBoxDefaultAPIOrigin;
  UnicodeString FUploadOrigin = kBoxDefaultUploadOrigin;
  UnicodeString FWebOrigin = kBoxDefaultWebOrigin;
};
