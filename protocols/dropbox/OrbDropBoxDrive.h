// The Dropbox driver: the base folder, folder listing, the change feed
// (the recursive list_folder and its cursor), uploads in one request or in
// an upload session, downloads checked by the service's content hash, and
// the file operations (OrbDropBoxFiles.cpp). Items are addressed by path;
// the service compares paths without regard to case.
#pragma once

#include <atomic>
#include <cstdint>

#include "CloudChangeCacheFiles.h"
#include "CloudDropBox.h"

class TJSONObject;
class TJSONArray;

// The settings of a Dropbox drive, which every further drive of the job takes whole
// from the job's first.
struct TDropboxSettings {
  // Largest source sent in one request, and the part size of a session
  // (a multiple of 4 MiB): program settings "DropboxSessionThreshold" and
  // "DropboxChunkSize" (section Main).
  int64_t SimpleUploadLimit = 52428800;
  int64_t ChunkSize = 20971520;
  // The side turns the change feed off (FTPFlags bit 19).
  bool NoChangeFeed = false;
  // The folder of the change feed's cache files; empty: the cache
  // database's folder.
  UnicodeString ChangeCacheFolder;
};

class TOrbDropBoxDrive : public TCloudChangeCacheFiles<TAdvDropBox>, public TDropboxSettings {
public:
  TOrbDropBoxDrive(TCloudProtocolLink* AOwner, TCustomCloudStorage* AMainDrive);

  // ---- Virtual operations of TCloudBase ----
  QV_CLOUD_PROGRESS_OPERATIONS;

  // ---- Virtual operations of the storage core ----
  QV_CLOUD_STORAGE_OPERATIONS;
  bool SynapseOnly() override { return true; }
  QV_CLOUD_CHANGE_FEED_OPERATIONS;
  bool GetChangesPart(int64_t& changespartcounter, int64_t& totchangelen, TStream*& sFile,
                      AnsiString& s, bool& GotFromCache, bool& CanRepeat,
                      UnicodeString& sFileName) override;
  QV_CLOUD_FILE_OPERATIONS;
  TMD5 GetMD5(const AnsiString& Path) override;
  AnsiString ListedHashOf(TStream& Source) override;

  // ---- Base folder ----
  void PrepareBaseFolder();
  void CheckCreateRemotePath(const UnicodeString& Path);
  // Creates FolderPath/FolderName; an existing folder is accepted.
  void MakeFolder(const UnicodeString& FolderPath, const UnicodeString& FolderName);

  // ---- File operations ----
  bool FTPRenameInternal(TCustomCloudItem* AFromFile, const UnicodeString& AToFilename,
                         TCustomCloudItem* AToFolder, const UnicodeString& FullToFilePathFromRoot,
                         PFileTime settimestamp, PFileTime creationtimestamp, bool CanRemoveItem);
  // Raises EQVFTPErrorDoNotRetry for a name that must not or cannot be
  // stored on the service.
  static void CheckDropBoxFileName(const UnicodeString& Name);

  // ---- Uploads ----
  void UploadFromStreamSmall_APIv2(TCustomCloudItem* dbi, TStream* ASource, PFileTime timestamp,
                                   PDateTime UploadedTimestamp, const UnicodeString& efnc,
                                   const UnicodeString& destpathrelativetobasefolder);
  void UploadFromStreamBig_APIv2(TCustomCloudItem* dbi, TStream* ASource, PFileTime timestamp,
                                 PDateTime UploadedTimestamp, const UnicodeString& efnc,
                                 const UnicodeString& destpathrelativetobasefolder);
  void ProcessUploadResult(int32_t ResultCode, const AnsiString& resdat, TCustomCloudItem* dbi,
                           PDateTime UploadedTimestamp, const AnsiString& SentHash);
  // The write mode of a commit of the item Dbi to Efnc: a file the
  // listing did not hold is added, never put over another client's; a
  // listed one is replaced only while it is the version listed (its rev)
  // or already holds the bytes Sending (content hash): a reply lost.
  AnsiString CommitMode(TCustomCloudItem* Dbi, const UnicodeString& Efnc,
                        const AnsiString& Sending);
  // A commit's answer Status/Reply that met another client's file fails
  // the file, as a conflict, not to be tried again; so does a refusal of
  // the path itself, but too many writes at once.
  static void RaiseIfCommitConflict(int32_t Status, const AnsiString& Reply,
                                    const UnicodeString& Efnc);

  // ---- The change feed ----
  UnicodeString CacheFileStem() override;
  UnicodeString CacheFileName(const AnsiString& Checkpoint) override;
  void OpenCacheDatabase() override;
  // Removes the cached pages of the feed and their archive: after the
  // service reset its cursors they lead only to cursors it refuses.
  void ForgetCachedPages();
  // The feed started again from no cursor in this pass: its first page
  // replaces the tree, and its last cursor is stored.
  bool FFeedRestarted = false;

  // ---- Settings ----
  // The last GetDriveInfo filled the tree from the change feed.
  bool GetChangesUsed = false;

  // What the running request has reported so far, per thread.

  // A JSON request to the API host (path below the origin); the status.
  int32_t ApiPost(const UnicodeString& Path, const AnsiString& Body, AnsiString& Reply,
                  bool ImmediateRetries);
  // The service path of a path below the base folder: base joined, ".."
  // resolved, a leading "/".
  UnicodeString ServicePath(const UnicodeString& RelativeToBase) const;
  // A service path strictly below the base folder (compared as the service
  // compares paths, without regard to case).
  bool BelowBase(const UnicodeString& Path) const;
  UnicodeString CacheFolder();
};
