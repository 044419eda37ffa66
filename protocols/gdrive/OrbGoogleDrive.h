// The Google Drive driver: shared drives, folder creation, items from the
// service's file objects, the change feed, listing, token refresh, and the
// transfers and file operations (OrbGoogleDriveFiles.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "CloudChangeCacheFiles.h"
#include "CloudGDrive.h"

class TJSONObject;
class TJSONArray;
class TStringList;

// The folder type; every "is a folder" test compares "mimeType" with it in
// full and case-sensitively.
inline constexpr const char16_t* kGDriveFolderMimeType = u"application/vnd.google-apps.folder";
inline constexpr const char* kGDriveFolderMimeType8 = "application/vnd.google-apps.folder";
// The first entry of the container list: the user's own drive.
inline constexpr const char16_t* kGDriveOwnDriveContainer = u"Google Drive";

struct TTeamDrive {
  UnicodeString ID;
  UnicodeString Name;
};

// Uploads of the process (all Google drives): one multipart request for
// small files, and no session forced; both change once, after the service
// refused a multipart upload's metadata or checksum.
extern std::atomic<bool> UseMultipartUpload;
extern std::atomic<bool> ForceResumableUpload;

// The settings of a Google Drive drive, which every further drive of the job
// takes whole from the job's first.
struct TGDriveSettings {
  // Seconds of one request without a byte before it gives up.
  int32_t RequestTimeoutSeconds = 120;
  // Entries per page of listings and of the change feed (the service's
  // largest is 1000).
  int32_t ListPageSize = 1000;
  int32_t ChangesPageSize = 1000;
  // A listing page refused with 401 waits n * n of these before retry n.
  int32_t AuthRetryStepMs = 1000;
  // The longest job-wide pause after one rate-limit answer.
  int64_t RateLimitMaxPauseMs = 32000;
  // The side turns the change feed off (FTPFlags bit 19).
  bool NoChangeFeed = false;
  // The folder of the change feed's cache files; empty: the cache
  // database's folder.
  UnicodeString ChangeCacheFolder;
  // The service's web viewer (scheme and host) that link files open.
  UnicodeString WebViewerOrigin = u"https://drive.google.com";
};

class TOrbGDrive : public TCloudChangeCacheFiles<TAdvGDrive>, public TGDriveSettings {
public:
  TOrbGDrive(TCloudProtocolLink* AOwner, TCustomCloudStorage* AMainDrive);
  ~TOrbGDrive() override;

  // ---- Fields ----
  // Bytes of a resumable upload the service has confirmed.
  int64_t FMultiPartPrevUploadedBytes = 0;
  // Destination name of the last upload that converted into a native
  // document; empty after one that did not.
  UnicodeString FJustUploadedConvertableFile;
  std::vector<TTeamDrive> FTeamDrives;
  // The last GetDriveInfo filled the tree from the change feed.
  bool GetChangesUsed = false;
  bool EnableDocumentConversion = false;
  bool UseLinksForDocs = false;
  bool CleanUpDuplicates = false;
  // The shared drive the side works in; empty for the user's own drive.
  UnicodeString TeamDriveID;
  // Connections' workers settle it at once; it is written only when found.
  std::mutex FTeamDriveIDLock;
  TStringList* FContainerList = nullptr;

  // ---- Creates whose answer never came ----
  // Item's create failed after it may have reached the service (or, with
  // !InDoubt, is settled); whether it is so.
  void MarkCreateInDoubt(const TCustomCloudItem* Item, bool InDoubt);
  bool CreateInDoubt(const TCustomCloudItem* Item);
  // The service's file (as an upload reply) in the folder ParentID named
  // Name holding Size bytes of MD5 (hex): a create stored before its
  // answer was lost; empty when there is none.
  AnsiString HeldUploadReply(const UTF8String& ParentID, const UnicodeString& Name, int64_t Size,
                             const AnsiString& MD5);

  // ---- Virtual operations of TCloudBase ----
  QV_CLOUD_TOKEN_OPERATIONS;
  QV_CLOUD_PROGRESS_OPERATIONS;

  // ---- Virtual operations of the storage core ----
  QV_CLOUD_STORAGE_OPERATIONS;
  bool SynapseOnly() override { return true; }
  bool GetIsMultiParent(const UTF8String& AnID) override;
  bool UpdateFileInfo(TCustomCloudItem* ci, bool& MultiParent, bool* PParentChanged,
                      UTF8String* PNewParentID) override;
  QV_CLOUD_CHANGE_FEED_OPERATIONS;
  void AddItemToFolderIDsSeenInJSON(TJSONObject* jvo) override;
  QV_CLOUD_FILE_OPERATIONS;
  // Files are written over by ID, and the service's interface takes no
  // precondition there: the MD5 and size are looked up right before, and
  // for a file without MD5 (a native document) its version.
  void RefuseIfNotAsListed(const UTF8String& ID, const AnsiString& ListedChecksum,
                           int64_t ListedSize, const AnsiString& ListedVersion,
                           const UnicodeString& Name) override;
  TMD5 GetMD5(const AnsiString& Path) override;
  const char16_t* ChooseContainer() override { return u""; }
  TStringList* GetContainerList() override;
  int32_t GetMaxParallelUploads() override;
  uint32_t GetAdditionalFeatures() override { return 3; }

  // ---- Authorisation and checks ----
  // Raises EInternetError for a result other than 2xx; with shouldBeJSON
  // a 2xx reply must be a JSON object.
  void CheckGoogleHTTPResult(int64_t ResultCode, const AnsiString& resdat, bool shouldBeJSON,
                             const UnicodeString& Where);

  // ---- Shared drives ----
  bool LoadTeamDrives();
  void EnsureTeamDriveID();

  // ---- Folders and items ----
  UnicodeString FindCreateRemoteFolderId(const UnicodeString& ParentFolderId,
                                         const UnicodeString& path, AnsiString& resdat,
                                         bool MaySkipExistingCheck);
  // The folder of exactly Name below the parent, made when missing.
  UnicodeString FindCreateFolderNamed(const UnicodeString& ParentFolderId,
                                      const UnicodeString& Name, const UnicodeString& PathForLog,
                                      AnsiString& resdat);
  UnicodeString CreateFolderId(const UnicodeString& ParentFolderId, const UnicodeString& FolderName,
                               AnsiString& resdat);
  TCustomCloudItem* CreateFolderObjectFromJSON(TCustomCloudItem* parent, const AnsiString& JSON);
  // Makes sure the session's root and base folder IDs are known.
  void GetFolderId();
  // Fills Item from a file object of the service; FolderItems nullptr: the
  // item is not indexed; AnID empty: the object's "id".
  void GDriveItemAssignFromJsonObject(TCustomCloudItems* FolderItems, TCustomCloudItem* Item,
                                      TJSONObject* jo, UnicodeString* NameSuffix,
                                      const UnicodeString& AnID, bool MarkFolderRead,
                                      bool& MultiParent, bool& IsTrashed, bool* PParentChanged,
                                      UTF8String* PNewParentID);
  UnicodeString GetLocalNameForNativeType(const UnicodeString& Name, const AnsiString& MimeType);
  static bool isMultiParent(TJSONObject* fo);

  // ---- Transfers and documents (OrbGoogleDriveFiles.cpp) ----
  void UpdatePropertiesInternal(const UTF8String& FileId, const AnsiString& Props,
                                const UnicodeString& Extra, bool Copy);
  UnicodeString GetNativeMIMETypeForLocalType(const UnicodeString& FileExt);
  void OnSocketStatus(void* Sender, THookSocketReason Reason, const UnicodeString& Value);
  UnicodeString GetDownloadMIMETypeForNativeType(const UnicodeString& NativeType,
                                                 UnicodeString& ConvertedExtension);
  AnsiString GetMIMETypeForFileID(const UTF8String& ID);

  // The shared drive's ID in a container text "Name (ID:xyz)"; empty for
  // the user's own drive and for a text of another form.
  static UnicodeString TeamDriveIDOfContainer(const UnicodeString& Container);
  // The token from which the change feed reports later changes.
  AnsiString StartPageToken();
  // The cache database of this side (name and version from the settings).
  void OpenCacheDatabase() override;
  // The change feed's cache files: file of a checkpoint, their stem.
  UnicodeString CacheFileName(const AnsiString& Checkpoint) override;
  UnicodeString CacheFileStem() override;
  // The cache files of the earlier naming, before "GoogleDriveV3_Cache_".
  UnicodeString CacheFilesLeftFromBefore() override {
    return CacheFolder() + u"/GoogleDrive_Cache*.json";
  }

  void ProcessRateLimitMessage(const AnsiString& AMsg, int32_t AttemptNumber) override;

  // ---- Transfers: state (OrbGoogleDriveFiles.cpp) ----
  // The reply of the last metadata write (a copy's new file object).
  AnsiString FLastPropertiesReply;

private:
  std::mutex FCreatesInDoubtLock;
  std::unordered_set<const TCustomCloudItem*> FCreatesInDoubt;

protected:
  // A GET below the API base whose reply is one JSON object (the caller
  // frees it).
  TJSONObject* GetObject(const UnicodeString& PathAndQuery, bool ImmediateRetry);
  // The shared drive's parameters of a request, empty for the own drive.
  UnicodeString TeamDriveQuery(bool WithCorpora) const;
  const char16_t* FailureLabel() const override { return u" TOrbGDrive."; }
  UnicodeString CacheFolder();
  // Each page of one folder's listing to Each as it comes (freed after);
  // raises unless the last page came.
  void ReadListingPages(const UTF8String& FolderId, const UnicodeString& CompletePath,
                        int32_t ItemCount, const std::function<void(TJSONObject*)>& Each);
  // A duplicate's cleanup (only with CleanUpDuplicates); failures are
  // swallowed.
  void DeleteQuietly(const UTF8String& FileId, bool MultiParent, bool Announce,
                     const UnicodeString& Name);
};
