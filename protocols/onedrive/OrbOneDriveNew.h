// The OneDrive driver over the API v1.0 and Graph: personal accounts,
// business accounts (endpoint found by discovery), SharePoint sites and
// the Graph API. Authorisation and endpoints (OrbOneDriveNew.cpp),
// listing and folders (OrbOneDriveList.cpp), transfers and item changes
// (OrbOneDriveFiles.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "CloudAuth.h"
#include "CloudStorage.h"
#include "CloudWithoutChanges.h"

class TJSONObject;
struct THttpRequest;
class TStringList;

// The service's defaults; every one is a program setting (glue unit).
inline constexpr const char16_t* kOneDrivePersonalAPIBase = u"https://api.onedrive.com/v1.0";
inline constexpr const char16_t* kOneDriveGraphOrigin = u"https://graph.microsoft.com";
inline constexpr const char16_t* kOneDriveLoginOrigin = u"https://login.microsoftonline.com";
inline constexpr const char16_t* kOneDriveLiveLoginOrigin = u"https://login.live.com";
inline constexpr const char16_t* kOneDriveDiscoveryURL = u"https://api.office.com/discovery/";
// The German national cloud: its sign-in origin and its SharePoint domain.
inline constexpr const char16_t* kOneDriveDELoginOrigin = u"https://login.microsoftonline.de";
inline constexpr const char16_t* kOneDriveDESharepointDomain = u"sharepoint.de";
// The storage container of a business account in the German national
// cloud, whose site address is asked at sign-in.
inline constexpr const char16_t* kOneDriveDEContainer = u"OneDriveDE";

// Uploads of the process to this driver class: at most this many at once,
// lowered to 1 for good after the service reported throttling.
extern std::atomic<int32_t> MaxParallelOneDriveNewUploads;
extern std::atomic<int32_t> ActiveOneDriveNewUploads;

// The true size another program kept in a listed file's description:
// "Mod=" + its time to the second (ISO, UTC) + ",Size=" + the size, or
// "SHA1=" + the service's SHA-1 + ",Size=" + the size; a description that
// fits the file gives its size (the file's before the service changed it). An older "id=..."
// description gives stored times.
void ApplyOneDriveDescription(TCustomCloudItem* Item, const UnicodeString& Description,
                              const UnicodeString& Sha1);

// The common base of the OneDrive drivers: the sign-in host and the
// business and Graph flags.
class TAdvSkyDrive : public TCustomCloudStorage {
public:
  TAdvSkyDrive(TCloudProtocolLink* AOwner, TCustomCloudStorage* AMainDrive);
  virtual void CheckWhichCloud() {}
  // The body of R: Len bytes of Source from Offset, each piece read
  // reported as the transfer's progress. Sent counts what went; the caller
  // keeps it while the request runs.
  void SendStreamRange(THttpRequest& R, TStream* Source, int64_t Offset, int64_t Len,
                       int64_t& Sent);
  // The ID of the folder a rename moves From into (no folder: the side's
  // base folder); a copy is refused, the service makes none.
  UTF8String RenameTargetFolderId(TCustomCloudItem* From, TCustomCloudItem* ToFolder, bool Copy);

  // Scheme, host and port of the business and Graph sign-in.
  UnicodeString cLoginServer = kOneDriveLoginOrigin;
  bool cForBusiness = false;
  bool cGraph = false;
  bool cGraphAdmin = false;
};

// The settings of a OneDrive drive, which every further drive of the job takes whole
// from the job's first.
struct TOneDriveSettings {
  UnicodeString cDiscoveryURL = kOneDriveDiscoveryURL;
  UnicodeString PersonalAPIBase = kOneDrivePersonalAPIBase;
  UnicodeString GraphOrigin = kOneDriveGraphOrigin;
  UnicodeString LiveLoginOrigin = kOneDriveLiveLoginOrigin;
  UnicodeString NationalLoginOrigin = kOneDriveDELoginOrigin;
  UnicodeString NationalSharepointDomain = kOneDriveDESharepointDomain;
  // A larger file goes up through an upload session; the variant's own
  // threshold unless set (-1).
  int64_t SessionThreshold = -1;
  // Bytes of one session fragment: whole 320 KiB units.
  int64_t FragmentSize = 62914560;
  // Children per listing page ($top; the service's largest is 1000).
  int32_t ListPageSize = 1000;
  // Waits of the listing retries after a refused token, per attempt.
  int32_t ListRetryStepMs = 1000;
  // Times one fragment is sent at most.
  int32_t FragmentAttempts = 4;
  // The longest job-wide pause after one throttling reply.
  int64_t ThrottleMaxPauseMs = 120000;
};

// Lists folders: the service's change feed is not read.
class TOrbOneDriveNew : public TCloudWithoutChanges<TAdvSkyDrive>, public TOneDriveSettings {
public:
  TOrbOneDriveNew(TCloudProtocolLink* AOwner, TCustomCloudStorage* AMainDrive);
  ~TOrbOneDriveNew() override;

  // ---- Fields ----
  UnicodeString DriveID;
  UnicodeString DriveURL;
  // The drives GetContainerList found; index i of the three is one drive.
  std::vector<UnicodeString> DriveNames, DriveDomains, DriveIDs;
  TStringList* ContainerList = nullptr;
  // The site-based variants (SharePoint and Graph: bit 0x40000).
  bool SiteBased() const { return (RC_SETTINGS_GUI() & 0x40000) != 0; }

  // ---- Endpoints (program settings, read by the glue) ----
  // Site addresses shown when one is asked for at sign-in.
  UnicodeString URLExamples = u"https://contoso-my.sharepoint.com/personal/user_contoso_com, "
                              u"https://contoso.sharepoint.com/sites/team";

  // ---- Virtual operations of TCloudBase ----
  UnicodeString GetCloudID() override;
  QV_CLOUD_TOKEN_OPERATIONS;

  // ---- Virtual operations of the storage core ----
  QV_CLOUD_STORAGE_OPERATIONS;
  bool SynapseOnly() override { return true; }
  QV_CLOUD_OAUTH_OPERATIONS;
  TCustomCloudItem* CreateItemForJSON(TCustomCloudItems* FolderItems, TJSONObject* jo,
                                      TCustomCloudItem* gotitem, UnicodeString* AnItemCompletePath,
                                      bool NeedToFindUniqueName) override;
  QV_CLOUD_FILE_OPERATIONS;
  TMD5 GetMD5(const AnsiString& Path) override;
  const char16_t* ChooseContainer() override { return u""; }
  // The drives the account reaches, as "domain:name (ID:id)" lines (owned
  // by the driver, rebuilt on each call); nullptr for personal accounts.
  TStringList* GetContainerList() override;
  int32_t GetMaxParallelUploads() override { return MaxParallelOneDriveNewUploads; }
  std::atomic<int32_t>* GetCurrentActiveUploads() override { return &ActiveOneDriveNewUploads; }
  uint32_t GetAdditionalFeatures() override { return 2; }

  // ---- Endpoints ----
  // A business account in the national cloud signs in there.
  void CheckWhichCloud() override;
  // Moves the account to the Graph API for the life of this object (the
  // service refused it on its own interface); ClearTokens drops the
  // tokens, which the old interface issued, so the next check signs in.
  void SwitchToGraph(bool ClearTokens);
  // The API base of a business, SharePoint or Graph account (the vault's
  // "ACCESS_TOKEN_SECRET"), written for the site-based variants.
  UnicodeString ResolveAPIBase();
  void EnsureDriveID();
  void EnsureAPIBase();
  // The resource of business token requests.
  UnicodeString ServiceResourceId();
  // The upload kind's limit of this variant.
  int64_t SimpleUploadLimit() const;

  // ---- Containers ----
  void AddDrives(const UnicodeString& Prefix, const UnicodeString& SiteLabel,
                 const UnicodeString& GroupLabel);
  void AddSites(const UnicodeString& SiteRef, const UnicodeString& ParentLabel);
  void AddGroups();

  // ---- Folders ----
  // The ID of the folder at Path below FolderID, each missing folder made.
  UnicodeString FindCreateRemoteFolderId(const UnicodeString& FolderID, const UnicodeString& Path);
  // The child folder Name of FolderID by listing it; empty when absent.
  UnicodeString FindChildFolder(const UnicodeString& FolderID, const UnicodeString& Name);
  // Fills Item from an item object of the service.
  void AssignItem(TCustomCloudItem* Item, TJSONObject* O);

  // ---- Throttling ----
  // An error object's code "request_throttled" / "activityLimitReached":
  // parallel uploads go to 1 and the job pauses for the service's wait.
  void CheckRequestThrottled(TJSONObject* Error, int32_t RetryAfterSeconds);

protected:
  TCoreCloudHeaders AuthHeaders();
  const char16_t* FailureLabel() const override { return u" TOrbOneDriveNew."; }
  // The token request of the variant; true on 200/201.
  bool TokenRequest(const UnicodeString& Body, AnsiString& Reply, int32_t& Code);
  // One POST of a form to the variant's token endpoint: the HTTP status.
  int32_t PostTokenForm(const AnsiString& Form, AnsiString& Reply);
  // A refresh at the variant's token endpoint with the application's
  // client_id and client_secret; callers add the scope or resource.
  TOAuth2Refresh RefreshRequest();
  UnicodeString TokenPath() const;
  void StoreTokenReply(const AnsiString& Reply, const UnicodeString& APIBase,
                       const UnicodeString& Resource);
  // A URL the service handed out that may receive the bearer token: on the
  // drive URL's origin.
  bool SameOriginAsDrive(const UnicodeString& Url) const;
  void RegisterStoredFile(TCustomCloudItem* Item);
  // One upload through a session; the reply of its last fragment.
  // Conflict: the service's conflictBehavior ("fail" for a new file).
  AnsiString UploadSession(const UnicodeString& ParentID, const UnicodeString& Name,
                           TStream* ASource, int64_t Size, const char* Conflict);
  AnsiString UploadSimple(const UnicodeString& ParentID, const UnicodeString& Name,
                          TStream* ASource, PFileTime timestamp, PFileTime creationtimestamp,
                          bool WithMetadata, const char* Conflict);
  // A new file's upload refused as the name is taken: the item there as
  // an upload reply when it holds the Size bytes of hash Want (a reply
  // lost on the way); otherwise it is another client's, and the file
  // fails as a conflict. Nothing there: the name is refused (Refusal, the
  // service's answer).
  AnsiString HeldUploadOrConflict(const UnicodeString& ParentID, const UnicodeString& Name,
                                  int64_t Size, const AnsiString& Want,
                                  const UnicodeString& Refusal);
  // The listed file ListedID gives way to an upload of Name: only while it
  // still holds the bytes listed (hash ListedHash, ListedSize bytes), and
  // then only that version goes (its eTag the deletion's precondition).
  // Another client's version fails the file as a conflict; one that is
  // gone leaves nothing in the way.
  void RemoveListedVersion(const UTF8String& ListedID, const AnsiString& ListedHash,
                           int64_t ListedSize, const UnicodeString& Name);
  // One request to an upload session's URL (a fragment of ASource, or the
  // session's state without one); the status.
  int32_t SessionRequest(const char* Method, const UnicodeString& UploadUrl, TStream* ASource,
                         int64_t Offset, int64_t Len, int64_t Size, AnsiString& Reply,
                         AnsiString& RetryAfter);
  // PATCH of item metadata; the reply.
  AnsiString PatchItem(const UTF8String& ID, const AnsiString& Body, bool Replace);
};
