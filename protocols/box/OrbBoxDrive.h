// The Box driver: folder IDs and creation, items from the service's JSON,
// drive information and the event stream as change feed, folder listing
// (OrbBoxDrive.cpp), and uploads, downloads and file operations
// (OrbBoxFiles.cpp).
#pragma once

#include <atomic>
#include <map>
#include <cstdint>
#include <mutex>

#include "CloudChangeCacheFiles.h"
#include "CloudBoxNet.h"

class TJSONObject;
class TJSONArray;

// The settings of a Box drive, which every further drive of the job takes whole
// from the job's first.
struct TBoxSettings {
  // A larger file goes up through an upload session.
  int64_t SessionUploadThreshold = 52428800;
  // Events per page asked for.
  int32_t EventsPageLimit = 800;
  // A commit the service is still processing is asked again after its
  // Retry-After (at most CommitMaxWaitMs each), in all at most
  // CommitMaxRequests requests; a commit whose parts the service does not
  // hold is asked CommitNoPartRetries times more.
  int32_t CommitMaxRequests = 100;
  int32_t CommitMaxWaitMs = 10000;
  int32_t CommitNoPartRetries = 2;
  int32_t CommitNoPartWaitMs = 3000;
  // A folder listed empty is listed again this many times, waiting
  // attempt x EmptyRecheckStepMs before each.
  int32_t EmptyFolderRechecks = 2;
  int32_t EmptyRecheckStepMs = 500;
};

class TOrbBoxNetDrive : public TCloudChangeCacheFiles<TAdvBoxNetDrive>, public TBoxSettings {
public:
  TOrbBoxNetDrive(TCloudProtocolLink* AOwner, TCustomCloudStorage* AMainDrive);

  // ---- Fields ----
  // The stream position after the last page of events read.
  AnsiString FnextLink;
  // The last GetDriveInfo filled the tree from the change feed.
  std::atomic<bool> GetChangesUsed{false};
  // Per item of the feed being applied: the newest (sequence_id, etag) of
  // its events so far.
  std::map<UnicodeString, std::pair<int64_t, int64_t>> FAppliedVersions;
  // When the last "Scanning folder" line was written (listing workers
  // share it).
  std::atomic<TDateTime> LastFolderLoggedAt{0};

  // ---- Virtual operations ----
  void UploadChunk(int32_t PartNumber, TCloudWorkerThread* Thread) override;
  QV_CLOUD_LISTING_OPERATIONS;
  void CheckFTPSettings(const TFTPSettings* FTPSettings) override;
  bool SynapseOnly() override { return true; }
  QV_CLOUD_CHANGE_FEED_OPERATIONS;
  QV_CLOUD_FILE_OPERATIONS;
  TMD5 GetMD5(const AnsiString& Path) override;
  // The etag of the listed file ID (Name) while it still holds the bytes
  // listed (SHA-1 ListedSha1, ListedSize bytes): the precondition of the
  // new version. Another client's version fails the file as a conflict.
  AnsiString ListedVersionETag(const UnicodeString& ID, const AnsiString& ListedSha1,
                               int64_t ListedSize, const UnicodeString& Name);
  int32_t GetMaxParallelUploads() override { return 10; }
  uint32_t GetAdditionalFeatures() override;

  // ---- Folders ----
  UnicodeString FindCreateRemoteFolderId(const UnicodeString& ParentFolderId,
                                         const UnicodeString& path, bool FindOnly);
  UnicodeString CreateFolderId(const UnicodeString& ParentFolderId,
                               const UnicodeString& FolderName);
  // The folder's ID as the service reports it, or empty; Unauthorized is
  // set when the token was refused.
  UnicodeString TestFolderId(const UnicodeString& ID, bool& Unauthorized);
  // Makes sure the session knows the root and the base folder's IDs.
  void GetBaseFolderId();
  // Sends the members of Props (a JSON object) to the item.
  void PutItemProperties(const UTF8String& ItemID, const AnsiString& Props, bool IsFolder);
  // Fills Item from a Box item object; false without one.
  static bool LoadFileInfo(TCustomCloudItem* Item, TJSONObject* o);
  // Earlier versions of the program kept a file's times in its description
  // ("id=..,uploaded=..,size=..,modified=..,created=.."): a stamp written
  // for this file, its size and (within 3 minutes) its upload gives the
  // item its times; true when it did. The descriptions are left as they
  // are: runs are unattended here, and only the user may allow removing
  // them.
  bool ApplyDescriptionStamp(TCustomCloudItem* Item, const UnicodeString& Description,
                             TDateTime ServiceModified);

  // ---- Settings (of the program, read by the glue class) ----
  // The side turns the change feed off (FTPFlags bit 19).
  bool NoChangeFeed = false;
  // The folder of the change feed's cache files; empty: the cache
  // database's folder.
  UnicodeString ChangeCacheFolder;

  void OpenCacheDatabase() override;
  UnicodeString CacheFolder();
  UnicodeString CacheFileStem() override;
  UnicodeString CacheFileName(const AnsiString& Checkpoint) override;

protected:
  TJSONObject* GetObject(const UnicodeString& PathAndQuery);
  const char16_t* FailureLabel() const override { return u" TOrbBoxNetDrive."; }
};
