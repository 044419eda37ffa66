// The OneDrive driver over the older Live API v5 ("OneDrive", cloud ID
// "skydrive"): the token in the query of every request, folder./file.
// IDs, folders read in pages of 1000 by offset, simple uploads by PUT and
// large ones through BITS fragment sessions, the times of a file kept in
// its description. Sign-in, tokens, folders and listing
// (OrbOneDriveLive.cpp); transfers and item changes
// (OrbOneDriveLiveFiles.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "CloudItems.h"
#include "CloudWithoutChanges.h"
#include "OrbOneDriveNew.h"

class TJSONObject;

// An item of the Live API. Its description's times replace the service's
// own change time in the listing; that time still tells the item's
// versions apart (the service gives no checksum), so it is kept here.
class TOneDriveLiveItem : public TCustomCloudItem {
public:
  using TCustomCloudItem::TCustomCloudItem;
  void Assign(TCustomCloudItem& Source) override;
  // The seconds of the listed "updated_time" as text; empty for an item
  // this run made (or one of a subtree taken offline, whose records keep
  // no mark); "unknown" for one listed without a time, which no version
  // matches.
  AnsiString ListedVersion() const override;
  static constexpr int64_t kNoVersion = INT64_MIN;
  static constexpr int64_t kUnknownVersion = INT64_MIN + 1;
  int64_t UpdatedS = kNoVersion;
};

class TOneDriveLiveItems : public TCustomCloudItems {
public:
  using TCustomCloudItems::TCustomCloudItems;
  TCustomCloudItem* GetItemClass() override { return new TOneDriveLiveItem(nullptr); }
};

// Seconds since 1970 of a Live time ("2013-05-09T16:43:38+0000", whole
// seconds); TOneDriveLiveItem::kUnknownVersion for a text of another form.
int64_t OneDriveLiveSecondsOf(const UnicodeString& Time);

// The service's defaults; each is a program setting of section Main.
inline constexpr const char16_t* kOneDriveLiveAPIBase = u"https://apis.live.net/v5.0/";

// Uploads of the process to this driver: at most this many at once, 1 for
// good after the first throttling reply.
extern std::atomic<int32_t> MaxParallelOneDriveUploads;
extern std::atomic<int32_t> ActiveOneDriveUploads;

// Why the Live API refuses the name, empty when it takes it: empty, a dot
// at either end, or one of ? | > < * \ : (the service's own rule).
UnicodeString OneDriveLiveNameProblem(const UnicodeString& Name);
// Raises EQVFTPErrorDoNotRetry naming the name and the rule.
void CheckOneDriveLiveFileNameValid(const UnicodeString& Name);

// The description member in which the times of a file are kept:
// "description": "id=<id>,size=<n>,uploaded=<UTC now>,modified=<time>,scale=no"
// (times as 2020-01-02T03:04:05Z; ModifiedFileTime: 100 ns since 1601).
AnsiString OneDriveLiveDescription(const UnicodeString& FileId, int64_t Size, TDateTime UploadedUTC,
                                   int64_t ModifiedFileTime);
// Takes the times of a description into the listed item It when its id is
// the item's, its size fits and its upload time lies within AllowedDiffS
// of the item's change time at the service; true when taken. Photo: the
// service may have scaled the file (a size that differs a little counts).
bool ApplyOneDriveLiveDescription(TCustomCloudItem* It, const UnicodeString& Description,
                                  bool Photo, int32_t AllowedDiffS);
// The body that creates a folder: {"name": "<Name>"}, valid JSON for any
// name.
AnsiString OneDriveLiveNameBody(const UnicodeString& Name);
// The seconds to wait after a throttling message: the number after the
// first "Wait" (or from the fourth character on without one), plus one.
int32_t OneDriveLiveThrottleSeconds(const UnicodeString& Message);

// The settings of a OneDrive drive over the Live API, which every further drive of the job takes
// whole from the job's first.
struct TOneDriveLiveSettings {
  UnicodeString LiveLoginOrigin = kOneDriveLiveLoginOrigin;
  // Scheme, host and port of the BITS uploads; empty: the account's own
  // storage host, named after its user ID.
  UnicodeString BitsOrigin;
  // A larger file goes up through a BITS session.
  int64_t SimpleLimit = 33554432;
  int64_t ChunkSize = 62914560;
  int32_t ChunkAttempts = 4;
  // Times an unreadable listing reply is asked for again.
  int32_t ListRepeats = 5;
  // Times a folder that changes while it is paged is read again.
  int32_t MaxSweeps = 20;
  int64_t ThrottleMaxPauseMs = 120000;
};

class TOrbOneDrive : public TCloudWithoutChanges<TAdvSkyDrive>, public TOneDriveLiveSettings {
public:
  TOrbOneDrive(TCloudProtocolLink* AOwner, TCustomCloudStorage* AMainDrive);

  // ---- Endpoints and sizes (program settings, read by the glue) ----

  // The job's view of the items shared with the user ("OneDriveShared").
  bool FShowShared = false;
  // The account's user ID ("me"), fetched once per job on the main drive.
  std::unique_ptr<std::mutex> FNewAPIClientIdCS;
  UnicodeString FNewAPIClientId;

  UnicodeString AppendAccessToken(const UnicodeString& Url);
  // Scheme, host and port of a URL (the server part the core's POST and
  // DELETE take).
  static UnicodeString OriginOf(const UnicodeString& Url);
  // A listing reply that names a next page.
  static bool HasNextPage(TJSONObject* Reply);
  UnicodeString GetNewAPIClientId();
  void GetFolderId();
  UnicodeString FindCreateRemoteFolderId(const UnicodeString& FolderID, const UnicodeString& Path);
  // Looks at an error object's "code": throttling pauses the job (and,
  // unless DontWaitNow, waits here) and raises; an expired token is
  // refreshed and raises; any other code returns.
  void CheckRequestThrottled(TJSONObject* Error, bool DontWaitNow);
  // The ID of the file named exactly Name in the folder FolderID, or empty.
  UnicodeString FileIdOfName(const UnicodeString& FolderID, const UnicodeString& Name);
  bool UpdateProperties2(const UnicodeString& FileID, const AnsiString& Body, THTTPCommand Kind);

  // ---- Virtual operations ----
  UnicodeString GetCloudID() override { return TCustomCloudStorage::GetCloudID(); }
  QV_CLOUD_TOKEN_OPERATIONS;
  QV_CLOUD_OAUTH_OPERATIONS;
  QV_CLOUD_LISTING_OPERATIONS;
  void CheckFTPSettings(const TFTPSettings* FTPSettings) override;
  bool SynapseOnly() override { return true; }
  bool Delete(TCustomCloudItem* ci, const UnicodeString& FullPath, bool Recycle) override;
  QV_CLOUD_FILE_OPERATIONS;
  TMD5 GetMD5(const AnsiString& Path) override;
  // The file's size and service change time (where the listing's mark is
  // known) must still be the listed ones.
  void RefuseIfNotAsListed(const UTF8String& ID, const AnsiString& ListedChecksum,
                           int64_t ListedSize, const AnsiString& ListedVersion,
                           const UnicodeString& Name) override;
  TCustomCloudItems* CreateCloudItems() override;
  TCustomCloudItem* CreateCloudItem(TCustomCloudItems* ACollection) override;
  const char16_t* ChooseContainer() override { return u""; }
  int32_t GetMaxParallelUploads() override { return MaxParallelOneDriveUploads; }
  std::atomic<int32_t>* GetCurrentActiveUploads() override { return &ActiveOneDriveUploads; }

  void UploadChunk(int32_t, TCloudWorkerThread*) override;

protected:
  const char16_t* FailureLabel() const override { return u" TOrbOneDrive."; }
  TOrbOneDrive* SessionDrive();
  // A GET of FAPIBase + Rel (the token appended) parsed as a JSON object;
  // nullptr when the reply is no object.
  std::unique_ptr<TJSONObject> GetLive(const UnicodeString& Rel, bool ImmediateRetry = true);
  // The progress cleared and both names checked: the start of an upload.
  void BeginUpload(const UnicodeString& DestFileName, const UnicodeString& TempFileName);
  void UploadSmall(TCustomCloudItem* Folder, TCustomCloudItem* NewItem,
                   const UnicodeString& TempFileName, const UnicodeString& DestFileName,
                   TStream* ASource);
  void UploadBig(TCustomCloudItem* Folder, TCustomCloudItem* NewItem,
                 const UnicodeString& TempFileName, const UnicodeString& DestFileName,
                 TStream* ASource);
  // UploadBig, but a file that goes up under its final name is named only
  // where no other file holds the name.
  void UploadBigNamed(TCustomCloudItem* Folder, TCustomCloudItem* NewItem,
                      const UnicodeString& TempFileName, const UnicodeString& DestFileName,
                      TStream* ASource);
  // One BITS request; the status, the reply's header lines in Headers.
  int32_t BitsRequest(const UnicodeString& Url, const char* PacketType, const AnsiString& SessionId,
                      TStream* ASource, int64_t Start, int64_t Len, int64_t Total,
                      AnsiString& Headers, AnsiString& StatusText);
  // The service's size of the file FileID must be Size: else the upload
  // failed and its copy goes.
  void VerifyUploadedSize(const UnicodeString& FileID, const UnicodeString& Name, int64_t Size,
                          int64_t Claimed);
};

// The "OneDrive" protocol: the Live API v5 driver with its constants.
class TOrbOneDriveGlueClass : public TOrbOneDrive {
public:
  TOrbOneDriveGlueClass(TCloudProtocolLink* AOwner, TCustomCloudStorage* AMainDrive);
  AnsiString txtProtocolName() const override { return "OneDrive"; }
  int32_t RC_SETTINGS_GUI() const override { return 0x20D07; }
};

// The program settings of section Main: "OneDriveLiveAPIURL" (the API
// base, ending in "/v5.0/"), "OneDriveBITSURL" (the origin of BITS
// uploads), "OneDriveLiveLoginURL" (the sign-in origin),
// "OneDriveSessionThreshold" and "OneDriveFragmentSize" (bytes); only https,
// or http to this computer, is taken.
void LoadOneDriveLiveSettings(TOrbOneDrive& D);

// Registers "OneDrive" (once; later calls change nothing).
void RegisterOneDriveLiveClass();
