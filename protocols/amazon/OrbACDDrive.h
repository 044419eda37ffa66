// The Amazon Cloud Drive driver: authorisation, the account's endpoints,
// nodes as items, folder paths, drive information, the change feed and
// folder listing (OrbACDDrive.cpp); uploads, downloads and file
// operations (OrbACDFiles.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "CloudChangeCacheFiles.h"
#include "CloudItems.h"
#include "CloudStorage.h"

class TJSONObject;
class TJSONArray;

// The service's own addresses; each is a program setting (LoadAcdSettings).
inline constexpr const char16_t* kAcdDefaultAPIOrigin = u"https://drive.amazonaws.com";
inline constexpr const char16_t* kAcdDefaultAuthOrigin = u"https://www.amazon.com";
inline constexpr const char16_t* kAcdDefaultTokenOrigin = u"https://api.amazon.com";

// The settings of an Amazon Drive drive, which every further drive of the job takes whole
// from the job's first.
struct TAmazonDriveSettings {
  UnicodeString APIOrigin = kAcdDefaultAPIOrigin;
  UnicodeString AuthOrigin = kAcdDefaultAuthOrigin;
  UnicodeString TokenOrigin = kAcdDefaultTokenOrigin;
  // The folder of the change feed's cache files; empty: the cache
  // database's folder.
  UnicodeString ChangeCacheFolder;
  // Waits of the upload check after a time-out answer and of the listing's
  // retries (tests shorten them).
  int32_t UploadCheckWaitMs = 10000;
  int32_t UploadChecks = 61;
  int32_t ListingPageWaitStepMs = 250;
  int32_t EmptyChangeReplyWaitStepMs = 1000;
};

class TOrbACDDrive : public TCloudCachedChangePages<TCustomCloudStorage>,
                     public TAmazonDriveSettings {
public:
  TOrbACDDrive(TCloudProtocolLink* AOwner, TCustomCloudStorage* AMainDrive);

  // ---- Virtual operations ----
  QV_CLOUD_TOKEN_OPERATIONS;
  void UploadChunk(int32_t, TCloudWorkerThread*) override {}
  QV_CLOUD_LISTING_OPERATIONS;
  bool Delete(TCustomCloudItem* ci, const UnicodeString& FullPath, bool Recycle) override;
  void CheckFTPSettings(const TFTPSettings* FTPSettings) override;
  bool SynapseOnly() override { return true; }
  QV_CLOUD_OAUTH_OPERATIONS;
  QV_CLOUD_CHANGE_FEED_OPERATIONS;
  void AddItemToFolderIDsSeenInJSON(TJSONObject* jvo) override;
  void ShrinkJSON(AnsiString& s) override;
  // Never called by the core for this driver.
  UnicodeString GetFirstJSONCacheFileName() override { return UnicodeString(); }
  UnicodeString GetNextJSONCacheFileName(const UnicodeString&) override { return UnicodeString(); }
  QV_CLOUD_FILE_OPERATIONS;
  TMD5 GetMD5(const AnsiString& Path) override;
  // The service takes no precondition on a node: its MD5 and size are
  // looked up right before the node is put aside.
  void RefuseIfNotAsListed(const UTF8String& ID, const AnsiString& ListedChecksum,
                           int64_t ListedSize, const AnsiString& ListedVersion,
                           const UnicodeString& Name) override;

  // ---- Endpoints ----
  // Makes both endpoint URLs known: from the account's cache when fresher
  // than 3 days and not Force, else from the service.
  bool GetEndpoints(bool Force, bool& Cached);
  // This drive knows both URLs (from the job's main drive); raises
  // "ACD Endpoint unknown" otherwise.
  void EnsureEndpoints();
  UnicodeString ContentURL() const;
  UnicodeString MetadataURL() const;
  void SetEndpointURLs(const UnicodeString& Content, const UnicodeString& Metadata);
  bool GotRootIdFromCache = false;

  // ---- Nodes and folder paths ----
  // The JSON text of the available file named Filename in the folder; empty
  // when none.
  AnsiString GetFileMetadata(const UnicodeString& FolderId, const UnicodeString& Filename);
  AnsiString GetFileMetadata(const UnicodeString& ID, bool isFolder);
  UnicodeString GetPathFromFolderID(const UnicodeString& FolderId);
  UnicodeString FindCreateRemoteFolderId(const UnicodeString& ParentId, const UnicodeString& Path);
  UnicodeString CreateFolderId(const UnicodeString& ParentId, const UnicodeString& FolderName);
  void EnsureRootFolderId();
  // The node's stamp data (its ID, size, now and the file time ModifiedFt).
  static AnsiString MakeStampData(const UnicodeString& ID, int64_t Size, int64_t ModifiedFt);

  // ---- Change feed ----
  // One changes request after Checkpoint (empty: from the start).
  AnsiString FetchChangesPage(const AnsiString& Checkpoint);
  UnicodeString CacheFileStem() override;
  UnicodeString CacheFileName(const AnsiString& Checkpoint) override;
  void OpenCacheDatabase() override;
  // The account's settings section and the base folder's cache key.
  // With the tokens: the endpoints stored there are the token server's.
  UnicodeString SettingsSection() { return CloudTokenID(); }
  AnsiString BaseIdKey();
  void ForgetBaseFolderId();

  // ---- Settings (of the program, read by the glue class) ----
  // The side turns the change feed off (FTPFlags bit 19).
  bool NoChangeFeed = false;

protected:
  const char16_t* FailureLabel() const override { return u"TOrbACDDrive."; }
  mutable std::mutex FEndpointLock;
  UnicodeString contentURL, metadataURL;
};
