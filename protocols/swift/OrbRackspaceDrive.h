// The Rackspace Cloud Files driver: one container of the account holds the
// tree. The account's user name and API key (the profile's user and
// password) buy a token and the storage URL from the identity service
// (authentication 1.1); the whole container is listed at once.
#pragma once

#include "SwiftDrive.h"
#include "SyncProtocolSharedTypes.h"

// Failures of the driver's own checks: of the family the bridge retries
// and reports, not a crash of the job.
QV_DECLARE_QVEXCEPTION(RackspaceException, EQVFTPError)

// The identity service's origin when the setting names none.
inline constexpr const char* kRackspaceDefaultIdentity = "https://identity.api.rackspacecloud.com";
// The namespace of the authentication 1.1 credentials.
inline constexpr const char* kRackspaceAuthNamespace =
    "http://docs.rackspacecloud.com/auth/api/v1.1";

class TOrbRackspaceDrive : public TSwiftDriveBase {
public:
  TOrbRackspaceDrive(TCloudProtocolLink* AOwner, TCustomCloudStorage* AMainDrive);

  AnsiString txtProtocolName() const override { return "Rackspace"; }
  int32_t RC_SETTINGS_GUI() const override { return 131333; }
  bool cUsesPassword() const override { return true; }

  void SetSessionData(TSessionData* SessionData) override;
  QV_CLOUD_TOKEN_OPERATIONS;
  void DoAuth(bool AutoOpenURL) override;
  void ProcessOAuthCode(const AnsiString& Code) override;

  QV_CLOUD_LISTING_OPERATIONS;
  QV_CLOUD_FILE_OPERATIONS;
  bool Delete(TCustomCloudItem* ci, const UnicodeString& FullPath, bool Recycle) override;
  TStringList* GetContainerList() override;
  int32_t GetMaxParallelUploads() override { return FMaxUploads; }

  std::string StorageToken() override { return UTF8Encode(GetToken_Access()); }
  std::string StorageEndpoint() override { return UTF8Encode(GetToken_Auth()); }

  // The container names of the account; CreateContainer makes one.
  std::vector<std::string> ListContainerNames();
  void CreateContainer(const std::string& Name);

  // The origin of the identity service (scheme, host, port).
  std::string FIdentityOrigin = kRackspaceDefaultIdentity;
  std::string FContainer;
  // Objects per listing page.
  int32_t FPageLimit = 10000;

private:
  std::unique_ptr<TStringList> FContainers;
};
