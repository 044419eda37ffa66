// The cloud driver of the tests: a TCustomCloudStorage that speaks the REST
// interface of the project's own test cloud service (tests/fakes/README.md)
// through the storage core's transport, so that the core (listing, uploads,
// downloads, retries, rate limits, token refresh) is proven against a real
// server on 127.0.0.1. Its endpoint is the side's setting APIBase.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "CloudStorage.h"

class TJSONObject;

// The change feed's checkpoint is no longer valid (the service was reset):
// the caller must list again.
QV_DECLARE_QVEXCEPTION(ETestCloudCheckpointExpired, EQVFTPErrorDoNotRetry)

class TTestCloudDrive : public TCustomCloudStorage {
public:
  TTestCloudDrive(TCloudProtocolLink* AOwner, TCustomCloudStorage* AMainDrive);
  ~TTestCloudDrive() override;

  // ---- Settings of the side ----
  // Listing and change pages; 0: the largest the service allows.
  int32_t PageSize = 0;
  // Files above this many bytes go through a resumable upload session.
  int64_t SessionUploadThreshold = int64_t(8) << 20;
  // Bytes per chunk of a session (rounded up to the service's chunk unit).
  int64_t ChunkSize = int64_t(4) << 20;
  // Seconds without a byte after which a request gives up.
  int32_t RequestTimeoutSeconds = 60;
  // The OAuth client the service knows.
  UnicodeString ClientID = u"qv-test", ClientSecret = u"qv-test-secret";
  // GetDriveInfo uses the change feed (GetChanges), as the drivers of real
  // services do; a feed that fails falls back to listing. With the
  // program's cache database, a recursive listing stores the tree there
  // with the checkpoint taken before it, and the next job loads the tree
  // and reads only the changes since.
  bool UseChangeFeed = true;

  // ---- Glue ----
  AnsiString txtProtocolName() const override { return "TestCloud"; }
  int32_t RC_SETTINGS_GUI() const override { return 0; }

  // ---- Driver operations ----
  void UploadChunk(int32_t PartNumber, TCloudWorkerThread* Thread) override;
  void GetFolderInfo(TCustomCloudItems* FolderItems, const UTF8String& FolderId,
                     const UnicodeString& CompletePath, bool Recursive, bool RaiseOnException,
                     bool WaitUntilAllSubfoldersComplete) override;
  bool Delete(TCustomCloudItem* ci, const UnicodeString& FullPath, bool Recycle) override;
  void GetDriveInfo(bool& Recursive) override;
  void ProcessOAuthGetCommand(void* AContext, void* ARequest, void* AResponse) override;
  void ProcessOAuthCode(const AnsiString& Code) override;
  // A name of the service as it shows locally.
  std::string LocalName(const std::string& CloudName) const;
  TCustomCloudItem* CreateItemForJSON(TCustomCloudItems* FolderItems, TJSONObject* jo,
                                      TCustomCloudItem* gotitem, UnicodeString* AnItemCompletePath,
                                      bool NeedToFindUniqueName) override;
  TCustomCloudItem* CreateItemFromJSONWithDBHandlingCustom(const UnicodeString& CompletePath,
                                                           TCustomCloudItems* FolderItems,
                                                           TJSONObject* jo,
                                                           UnicodeString& AnItemCompletePath,
                                                           const AnsiString& status) override;
  bool IsAvailableStatus(const AnsiString& status) override;
  void MakeFolderList(const AnsiString& s, TStream* sFile) override;
  // The change feed's pages as the pass reads them: one page per cache
  // file, {"changes":[...],"checkpoint":...,"hasMore":...}.
  void DetermineChangesStatus(TJSONObject* jo, bool& Reset, bool& isEnd, bool& isLastPart,
                              bool& SkipThisLine, bool GotFromCache, AnsiString& ANewCP,
                              int32_t changespartcounter, int32_t linecounter) override;
  bool GetChangesFromServer(const AnsiString& FromCheckpoint, const UnicodeString& FileName,
                            bool& CanRepeat) override;
  UnicodeString GetFirstJSONCacheFileName() override;
  UnicodeString GetNextJSONCacheFileName(const UnicodeString& Current) override;
  AnsiString GetNextCheckpointFromJSONFile(const UnicodeString& FileName,
                                           AnsiString& Contains) override;
  bool GetChangesPart(int64_t& changespartcounter, int64_t& totchangelen, TStream*& sFile,
                      AnsiString& s, bool& GotFromCache, bool& CanRepeat,
                      UnicodeString& sFileName) override;
  bool ShouldWeProcessItemInThisPass(TJSONObject* jo, AnsiString& status, int32_t Pass,
                                     TJSONArray*& parents,
                                     UnicodeString& directparentpath) override;
  // The folder of the account's change cache files; empty: the cache
  // database's folder.
  UnicodeString ChangeCacheFolder;
  bool FTPRename(TCustomCloudItem* AFromFile, const UnicodeString& AToFilename,
                 TCustomCloudItem* AToFolder, const UnicodeString& FullToFilePathFromRoot,
                 PFileTime settimestamp, PFileTime creationtimestamp,
                 TCustomCloudStorage* ADestDrive, bool ACopyRatherThanRename) override;
  void UploadFromStream(TCustomCloudItem* Folder, TCustomCloudItem* NewItem,
                        const UnicodeString& TempFileName, const UnicodeString& DestFileName,
                        TStream* ASource, TDateTime& ServSideUploadTime,
                        const UnicodeString& Description, PFileTime timestamp,
                        PFileTime creationtimestamp, PDateTime UploadedTimestamp,
                        bool& NeedUpdateProperties) override;
  bool DownloadToStream(TCustomCloudItem* ci, TStream* ADest) override;
  void DeleteFile(const UTF8String& FileId, const UTF8String& ParentId, bool Recycle,
                  bool FailIfNotExist, bool MultiParent) override;
  void UpdateProperties(TCustomCloudItem* AnItem, const UTF8String& FolderId,
                        const UnicodeString& NewFileName, TDateTime ServSideUploadTime,
                        PFileTime timestamp, PFileTime creationtimestamp,
                        PDateTime UploadedTimestamp) override;
  TMD5 GetMD5(const AnsiString& Path) override;
  TCustomCloudItem* CreateFolder(TCustomCloudItem* ci, const UnicodeString& FolderName) override;

  // ---- Tokens ----
  bool TestTokens() override;
  bool RefreshAccess(bool Force, bool& NeedToReauthenticate) override;
  THttpEngine* EnterFHTTPUse(bool ACreateAndInitIt) override;

  // ---- The change feed, page by page ----
  struct TChangesPage {
    // The raw reply, as a cache file holds it.
    AnsiString Json;
    AnsiString NextCheckpoint;
    bool HasMore = false;
    int32_t Count = 0;
  };
  // The checkpoint from which later changes are reported.
  AnsiString LatestCheckpoint();
  // One page after From; ETestCloudCheckpointExpired when the service no
  // longer knows From.
  TChangesPage GetChangesPage(const AnsiString& From);

  // The service's limits as GET /v1/drive reported them (after GetDriveInfo
  // or TestTokens).
  int32_t ServiceMaxPageSize() const { return FMaxPageSize.load(); }

private:
  TCoreCloudHeaders AuthHeaders();
  UnicodeString Url(const UnicodeString& PathAndQuery) const;
  // A GET whose reply is one JSON object (the caller frees it); raises on
  // any failure, a cut or unparsable reply included.
  TJSONObject* GetObject(const UnicodeString& PathAndQuery);
  // A request with a JSON body (POST, PATCH) through the transport; the
  // reply object (the caller frees it). Tolerated: statuses handed back in
  // Status instead of raised.
  TJSONObject* SendJSON(THTTPCommand Verb, const UnicodeString& PathAndQuery,
                        const AnsiString& Body, int32_t& Status,
                        const std::vector<int32_t>& Tolerated = {});
  // The service's limits; the drive's latest change checkpoint.
  AnsiString ReadDriveLimits();
  UTF8String BaseFolderID();
  UTF8String LookupPath(const UnicodeString& Path, bool& Found);
  void RaiseUnlessListingsComplete(TCustomCloudItems* Items, const UnicodeString& Path);

  // Read by the listing workers while a token check may read them anew.
  std::atomic<int32_t> FMaxPageSize{0};
  std::atomic<int64_t> FMinChunk{0};

  // The resumable upload in progress on this drive (UploadChunk's job).
  struct TUpload {
    UnicodeString ID;
    TStream* Source = nullptr;
    int64_t Size = 0, Chunk = 0, Received = 0;
    AnsiString LastReply;
  } FUpload;
  std::mutex FUploadLock;
  // Folders of the running change pass that are listed when applied.
  std::set<std::string> FFoldersToList;
};
