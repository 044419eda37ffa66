// The hubiC driver: OAuth 2 on the account API gives the access that buys
// the storage credentials (an object store's endpoint and token); the tree
// lives in the container "default" of that store, folders being objects of
// the type "application/directory".
#pragma once

#include "SwiftDrive.h"

inline constexpr const char* kHubicDefaultAPI = "https://api.hubic.com";
inline constexpr const char* kHubicContainer = "default";
inline constexpr const char* kHubicFolderType = kSwiftFolderType;

class TOrbHubicDrive : public TSwiftDriveBase {
public:
  TOrbHubicDrive(TCloudProtocolLink* AOwner, TCustomCloudStorage* AMainDrive);

  AnsiString txtProtocolName() const override { return "Hubic"; }
  int32_t RC_SETTINGS_GUI() const override { return 5127; }
  bool cUsesPassword() const override { return true; }

  QV_CLOUD_TOKEN_OPERATIONS;
  UnicodeString DetermineAuthURLandCallbackURL() override;
  void ProcessOAuthGetCommand(void* AContext, void* ARequest, void* AResponse) override;
  void ProcessOAuthCode(const AnsiString& Code) override;

  QV_CLOUD_LISTING_OPERATIONS;
  QV_CLOUD_FILE_OPERATIONS;
  bool Delete(TCustomCloudItem* ci, const UnicodeString& FullPath, bool Recycle) override;
  TMD5 GetMD5(const AnsiString& Path) override;
  int32_t GetMaxParallelUploads() override { return 3; }

  std::string StorageToken() override { return UTF8Encode(GetToken_Access_Secret()); }
  std::string StorageEndpoint() override { return UTF8Encode(GetToken_Auth_Secret()); }

  // The account API's origin (scheme, host, port).
  std::string FAPIOrigin = kHubicDefaultAPI;

private:
  // One request to the account API; Reply gets the body.
  long Api(const std::string& Method, const std::string& Path, const std::string& Bearer,
           const std::string& FormBody, std::string& Reply);
  // With the OAuth access token: the account's check and its storage
  // credentials, stored. False when the account reply is no JSON object.
  bool FetchCredentials(const std::string& Access);
  // Adds the listing's Entry (key Name below the base) as an item of In.
  void AddListed(TCustomCloudItems* In, const swift::TSwiftObject& Entry, const std::string& Name,
                 bool Recursive);
};
