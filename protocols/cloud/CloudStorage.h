// The class every cloud driver extends: the drive's fields (item tree,
// indexes, folder list, cache database, change caches, worker pool), its
// virtual operations in slot order, its construction and destruction, the
// sharing of one tree by all drives of a job, the progress handler and the
// name rules. A driver implements the abstract operations for its service.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "CloudCacheDB.h"
#include "CloudGlue.h"
#include "CloudHttp.h"
#include "CloudHost.h"
#include "CloudSession.h"
#include "QVMD5Utils.h"

class TCustomCloudItem;
class TCustomCloudItems;
class TCloudWorkerThread;
class TOfflineDescriptor;
class THTTPRequestStatistics;
class TQVThreadSafeBTreeAnsiStringList;
class TThreadsafeAnsiStringList;
class TAnsiStringList;
class TQVCriticalSection;
class TCriticalSection;

// Socket events of a transfer, as the progress handler reads them.
enum THookSocketReason : uint8_t {
  HR_ResolvingBegin,
  HR_ResolvingEnd,
  HR_SocketCreate,
  HR_SocketClose,
  HR_Bind,
  HR_Connect,
  HR_CanRead,
  HR_CanWrite,
  HR_Listen,
  HR_Accept,
  HR_ReadCount,
  HR_WriteCount,
  HR_Wait,
  HR_Error
};

enum TAuthModes : uint8_t { amAuthForm, amViaLocalHTTPServer, amViaWebServer };

// An optional Windows file time (100 ns since 1601, UTC) and date-time.
using PFileTime = const int64_t*;
using PDateTime = TDateTime*;

class TCustomCloudStorage;

// A download that came whole but is not the file the listing gave (other
// size, other digest): one repeat at once may meet the end of a change
// under way; more repeats meet only the same answer.
QV_DECLARE_QVEXCEPTION(ECloudDownloadMismatch, EQVFTPError)

// The item tree's part of a drive's life (creating, clearing and freeing
// items), filled in by the item tree's unit when it starts. While a hook is
// empty the drive has no tree: no root item, no collections.
struct TCloudItemTreeHooks {
  // A new empty collection owned by Drive, without a folder item.
  static TCustomCloudItems* (*NewItems)(TCustomCloudStorage* Drive);
  // A new item, appended to ACollection (under its lock) when given.
  static TCustomCloudItem* (*NewItem)(TCustomCloudStorage* Drive, TCustomCloudItems* ACollection);
  // A detached folder item (ciFolder) with its own collection: a root.
  static TCustomCloudItem* (*NewRootItem)(TCustomCloudStorage* Drive);
  // The folder collection of an item, or nullptr.
  static TCustomCloudItems* (*FolderItemsOf)(TCustomCloudItem* Item);
  // Frees every item of the collection.
  static void (*ClearItems)(TCustomCloudItems* Items);
  // Frees an item with its subtree.
  static void (*FreeItem)(TCustomCloudItem* Item);
  // Gives the main drive's base folder item (Root: its root item), when it
  // has one, the ID.
  static void (*GiveFolderItemID)(TCustomCloudStorage* MainDrive, bool Root, const UTF8String& ID);
};

// Declarations of the operations every drive of a kind overrides together:
// a change of their signatures is then made here alone.
// The listing of folders and of the drive as a whole.
#define QV_CLOUD_LISTING_OPERATIONS                                                                \
  void GetFolderInfo(TCustomCloudItems* FolderItems, const UTF8String& FolderId,                   \
                     const UnicodeString& CompletePath, bool Recursive, bool RaiseOnException,     \
                     bool WaitUntilAllSubfoldersComplete) override;                                \
  void GetDriveInfo(bool& Recursive) override

// The storage core's part of a drive that sends large files in parts,
// lists and deletes on its own and checks the side's settings.
#define QV_CLOUD_STORAGE_OPERATIONS                                                                \
  void UploadChunk(int32_t PartNumber, TCloudWorkerThread* Thread) override;                       \
  QV_CLOUD_LISTING_OPERATIONS;                                                                     \
  bool Delete(TCustomCloudItem* ci, const UnicodeString& FullPath, bool Recycle) override;         \
  void CheckFTPSettings(const TFTPSettings* FTPSettings) override

// Renaming, copying, sending, fetching, deleting and stamping files, and
// making folders.
#define QV_CLOUD_FILE_OPERATIONS                                                                   \
  bool FTPRename(TCustomCloudItem* AFromFile, const UnicodeString& AToFilename,                    \
                 TCustomCloudItem* AToFolder, const UnicodeString& FullToFilePathFromRoot,         \
                 PFileTime settimestamp, PFileTime creationtimestamp,                              \
                 TCustomCloudStorage* ADestDrive, bool ACopyRatherThanRename) override;            \
  void UploadFromStream(                                                                           \
      TCustomCloudItem* Folder, TCustomCloudItem* NewItem, const UnicodeString& TempFileName,      \
      const UnicodeString& DestFileName, TStream* ASource, TDateTime& ServSideUploadTime,          \
      const UnicodeString& Description, PFileTime timestamp, PFileTime creationtimestamp,          \
      PDateTime UploadedTimestamp, bool& NeedUpdateProperties) override;                           \
  bool DownloadToStream(TCustomCloudItem* ci, TStream* ADest) override;                            \
  void DeleteFile(const UTF8String& FileId, const UTF8String& ParentId, bool Recycle,              \
                  bool FailIfNotExist, bool MultiParent) override;                                 \
  void UpdateProperties(TCustomCloudItem* AnItem, const UTF8String& FolderId,                      \
                        const UnicodeString& NewFileName, TDateTime ServSideUploadTime,            \
                        PFileTime timestamp, PFileTime creationtimestamp,                          \
                        PDateTime UploadedTimestamp) override;                                     \
  TCustomCloudItem* CreateFolder(TCustomCloudItem* ci, const UnicodeString& FolderName) override

// The items of listings and of the change feed of a drive that reads one,
// with the feed's pages, checkpoints and passes.
#define QV_CLOUD_CHANGE_FEED_OPERATIONS                                                            \
  TCustomCloudItem* CreateItemForJSON(                                                             \
      TCustomCloudItems* FolderItems, TJSONObject* jo, TCustomCloudItem* gotitem,                  \
      UnicodeString* AnItemCompletePath, bool NeedToFindUniqueName) override;                      \
  TCustomCloudItem* CreateItemFromJSONWithDBHandlingCustom(                                        \
      const UnicodeString& CompletePath, TCustomCloudItems* FolderItems, TJSONObject* jo,          \
      UnicodeString& AnItemCompletePath, const AnsiString& status) override;                       \
  bool IsAvailableStatus(const AnsiString& status) override;                                       \
  void GetChanges() override;                                                                      \
  void DetermineChangesStatus(TJSONObject* jo, bool& Reset, bool& isEnd, bool& isLastPart,         \
                              bool& SkipThisLine, bool GotFromCache, AnsiString& ANewCP,           \
                              int32_t changespartcounter, int32_t linecounter) override;           \
  bool GetChangesFromServer(const AnsiString& startChangeId, const UnicodeString& cachefn,         \
                            bool& CanRepeat) override;                                             \
  AnsiString GetNextCheckpointFromJSONFile(const UnicodeString& FileName, AnsiString& Contains)    \
      override;                                                                                    \
  bool ShouldWeProcessItemInThisPass(TJSONObject* jvo, AnsiString& status, int32_t PassNum,        \
                                     TJSONArray*& parents, UnicodeString& directparentpath)        \
      override

// The test of the drive's tokens and their renewal.
#define QV_CLOUD_TOKEN_OPERATIONS                                                                  \
  bool TestTokens() override;                                                                      \
  bool RefreshAccess(bool Force, bool& NeedToReauthenticate) override

// The interactive sign-in: the code its callback brings, and the addresses
// it opens and listens on.
#define QV_CLOUD_OAUTH_OPERATIONS                                                                  \
  void ProcessOAuthCode(const AnsiString& Code) override;                                          \
  UnicodeString DetermineAuthURLandCallbackURL() override

// The progress of downloads and uploads.
#define QV_CLOUD_PROGRESS_OPERATIONS                                                               \
  void DoDownloadProgress(const UnicodeString& FileName, int64_t Position, int64_t Total)          \
      override;                                                                                    \
  void DoUploadProgress(const UnicodeString& FileName, int64_t Position, int64_t Total) override

class TCustomCloudStorage : public TGlueCloudStorage {
public:
  // AOwner: the protocol object (may be nullptr); AMainDrive: the job's main
  // drive, or nullptr for the job's first drive, which then owns the root.
  TCustomCloudStorage(TCloudProtocolLink* AOwner, TCustomCloudStorage* AMainDrive);
  ~TCustomCloudStorage() override;

  // ---- Virtual operations, in slot order ----
  virtual void UploadChunk(int32_t PartNumber, TCloudWorkerThread* Thread) = 0;
  virtual TCustomCloudItems* CreateCloudItems();
  virtual void CancelAuth();
  virtual void GetFolderInfo(TCustomCloudItems* FolderItems, const UTF8String& FolderId,
                             const UnicodeString& CompletePath, bool Recursive,
                             bool RaiseOnException, bool WaitUntilAllSubfoldersComplete) = 0;
  virtual bool Delete(TCustomCloudItem* ci, const UnicodeString& FullPath, bool Recycle) = 0;
  virtual TCustomCloudItem* CreateCloudItem(TCustomCloudItems* ACollection);
  virtual void GetDriveInfo(bool& Recursive) = 0;
  virtual void InitialConnectChecksCalledOnceAfterAuthIsDone() {}
  virtual void SetSessionData(TSessionData* SessionData);
  virtual void CheckFTPSettings(const TFTPSettings* FTPSettings);
  virtual bool UsesHTTP() { return true; }
  virtual bool SynapseOnly() { return false; }
  virtual bool GetIsMultiParent(const UTF8String& /*AnID*/) { return false; }
  virtual void ShowSettingsDialog() {}
  // The sign-in's callback request: by default ProcessRunningFlowCallback.
  virtual void ProcessOAuthGetCommand(void* AContext, void* ARequest, void* AResponse);
  virtual void ProcessOAuthCode(const AnsiString& Code) = 0;
  virtual UnicodeString DetermineAuthURLandCallbackURL();
  virtual bool AuthCompleted();
  virtual UTF8String PickBetterFolderFromTwoDuplicates(const UnicodeString& CompletePath,
                                                       const UTF8String& AnID1,
                                                       const UTF8String& AnID2,
                                                       const UTF8String& AParentID,
                                                       const void* ACloudItemClass);
  virtual bool UpdateFileInfo(TCustomCloudItem* ci, bool& MultiParent, bool* PParentChanged,
                              UTF8String* PNewParentID);
  virtual TCustomCloudItem* CreateItemForJSON(TCustomCloudItems* FolderItems, TJSONObject* jo,
                                              TCustomCloudItem* gotitem,
                                              UnicodeString* AnItemCompletePath,
                                              bool NeedToFindUniqueName) = 0;
  virtual TCustomCloudItem* CreateItemFromJSONWithDBHandlingCustom(
      const UnicodeString& CompletePath, TCustomCloudItems* FolderItems, TJSONObject* jo,
      UnicodeString& AnItemCompletePath, const AnsiString& status) = 0;
  virtual bool IsAvailableStatus(const AnsiString& status) = 0;
  virtual void GetChanges();
  virtual void AddItemToFolderIDsSeenInJSON(TJSONObject* jvo);
  virtual void ShrinkJSON(AnsiString& s);
  virtual void MakeFolderList(const AnsiString& s, TStream* sFile);
  // Change feed: a page's status, a page downloaded into a new cache file,
  // cache-file names and checkpoints, the next part, and per entry and pass
  // whether it is applied (with its status, parents and parent path).
  virtual void DetermineChangesStatus(TJSONObject* jo, bool& Reset, bool& isEnd, bool& isLastPart,
                                      bool& SkipThisLine, bool GotFromCache, AnsiString& ANewCP,
                                      int32_t changespartcounter, int32_t linecounter) = 0;
  virtual bool GetChangesFromServer(const AnsiString& startChangeId, const UnicodeString& cachefn,
                                    bool& CanRepeat) = 0;
  // Inside GetChangesFromServer: runs Fetch, the request of one page; a
  // failure but a stop is logged, the connection checked again and Fetch
  // run once more, whose failure is raised.
  void FetchChangesPageTwice(const std::function<void()>& Fetch);
  virtual UnicodeString GetFirstJSONCacheFileName() = 0;
  virtual UnicodeString GetNextJSONCacheFileName(const UnicodeString& Current) = 0;
  virtual AnsiString GetNextCheckpointFromJSONFile(const UnicodeString& FileName,
                                                   AnsiString& Contains) = 0;
  virtual bool GetChangesPart(int64_t& changespartcounter, int64_t& totchangelen, TStream*& sFile,
                              AnsiString& s, bool& GotFromCache, bool& CanRepeat,
                              UnicodeString& sFileName) = 0;
  virtual bool ShouldWeProcessItemInThisPass(TJSONObject* jvo, AnsiString& status, int32_t PassNum,
                                             TJSONArray*& parents,
                                             UnicodeString& directparentpath) = 0;
  virtual bool FTPRename(TCustomCloudItem* AFromFile, const UnicodeString& AToFilename,
                         TCustomCloudItem* AToFolder, const UnicodeString& FullToFilePathFromRoot,
                         PFileTime settimestamp, PFileTime creationtimestamp,
                         TCustomCloudStorage* ADestDrive, bool ACopyRatherThanRename) = 0;
  // At a Service that makes no copies: a copy asked for (Copy) is refused,
  // never carried out as a move.
  static void RefuseCopyAtService(bool Copy, const UnicodeString& Service);
  virtual void UploadFromStream(TCustomCloudItem* Folder, TCustomCloudItem* NewItem,
                                const UnicodeString& TempFileName,
                                const UnicodeString& DestFileName, TStream* ASource,
                                TDateTime& ServSideUploadTime, const UnicodeString& Description,
                                PFileTime timestamp, PFileTime creationtimestamp,
                                PDateTime UploadedTimestamp, bool& NeedUpdateProperties) = 0;
  virtual bool DownloadToStream(TCustomCloudItem* ci, TStream* ADest) = 0;
  virtual void DeleteFile(const UTF8String& FileId, const UTF8String& ParentId, bool Recycle,
                          bool FailIfNotExist, bool MultiParent) = 0;
  virtual void UpdateProperties(TCustomCloudItem* AnItem, const UTF8String& FolderId,
                                const UnicodeString& NewFileName, TDateTime ServSideUploadTime,
                                PFileTime timestamp, PFileTime creationtimestamp,
                                PDateTime UploadedTimestamp) = 0;
  // Right before an upload puts the listed file ID (Name) aside or writes
  // over it: raises EQVFTPErrorDoNotRetry when the service no longer holds
  // the version the listing saw (checksum ListedChecksum, ListedSize
  // bytes, the item's ListedVersion mark). Drives whose replacement checks
  // itself need nothing here.
  virtual void RefuseIfNotAsListed(const UTF8String& /*ID*/, const AnsiString& /*ListedChecksum*/,
                                   int64_t /*ListedSize*/, const AnsiString& /*ListedVersion*/,
                                   const UnicodeString& /*Name*/) {}
  // The refusal of such a replacement: Service holds another version of
  // Name than the one this run listed.
  [[noreturn]] static void RaiseNotAsListed(const UnicodeString& Service,
                                            const UnicodeString& Name);
  // Inside UploadFromStream: whether the upload goes over a file the
  // listing held under its name (false: a new file, or one beside it under
  // a name of its own), for stores that can refuse a name already taken.
  static bool UploadGoesOverAListedFile();
  // Inside UploadFromStream, once the service's own answer after the
  // upload names the hash of the bytes sent for the version whose time it
  // gives the item: that time belongs to these bytes, so a store that
  // stamps its own time needs no comparison of the contents later.
  static void ConfirmUploadedVersion();
  virtual void ClearDrive(bool CreateBaseFolder);
  // The tree cleared and listed again from the session's base folder
  // (GetFolderInfo, raising on a failure, waiting for every subfolder).
  void ListFromBaseAfresh(bool Recursive);
  // The tree, the cache database and the checkpoint cleared, then the
  // whole tree below the base folder (BasePath) listed and stored in the
  // cache database, with Checkpoint, the change feed's position taken
  // before the listing: only a complete listing is stored, and its
  // checkpoint after it.
  void ListAndStoreFromCheckpoint(const UnicodeString& BasePath, const AnsiString& Checkpoint);
  // An item the service has just stored: into the ID index and, when it
  // lies below the base folder, the cache database.
  void RegisterStoredItem(TCustomCloudItem* Item);
  virtual TMD5 GetMD5(const AnsiString& Path) = 0;
  // The hash this service's listings give a file (md5Checksum of its
  // items), made of the bytes of Source from its start; empty where the
  // drive makes none.
  virtual AnsiString ListedHashOf(TStream& /*Source*/) { return AnsiString(); }
  virtual const char16_t* ChooseContainer() { return nullptr; }
  virtual TStringList* GetContainerList() { return nullptr; }
  virtual int64_t GetMaxFileSize() { return 0; }
  virtual TCustomCloudItem* CreateFolder(TCustomCloudItem* ci, const UnicodeString& FolderName) = 0;
  virtual int32_t GetMaxParallelUploads() { return 4; }
  virtual std::atomic<int32_t>* GetCurrentActiveUploads();
  virtual uint32_t GetAdditionalFeatures() { return 0; }

  // ---- Overrides of TCloudBase ----
  UnicodeString GetCloudID() override;
  // The server a drive's cache database, change cursor and change files
  // belong to: the origin of its interface when a setting names one (a
  // test server, a deployment of one's own); empty for the service's own,
  // whose caches keep the names they had. Set by the drive's settings.
  UnicodeString CacheServer;
  // The account and the server a cache and a change cursor belong to.
  UnicodeString CloudCacheID();
  // The servers a drive's tokens and secrets go to where a setting names
  // them (their origins, "+" between); empty for the service's own, whose
  // tokens keep the key they had. Set by the drive's settings.
  UnicodeString TokenServer;
  // Adds to TokenServer the origin each of the endpoint settings Keys
  // (section Main) names, when set.
  void AddTokenServers(std::initializer_list<const char16_t*> Keys);
  // The account and the servers its tokens go to: a drive pointed at
  // another server never sends it the first one's tokens.
  UnicodeString CloudTokenID() override;
  // Position: how far the running request has come.
  void DoDownloadProgress(const UnicodeString& FileName, int64_t Position, int64_t Total) override;
  void DoUploadProgress(const UnicodeString& FileName, int64_t Position, int64_t Total) override;
  void ClearProgress() override;
  // The bytes of Position not reported yet on this thread.
  int64_t NewProgressBytes(bool Up, int64_t Position);
  std::atomic<uint64_t> FProgressEpoch{0};

  // ---- HTTP transport (CloudHttp.cpp) ----
  void InitSynapse(THttpEngine* AnHTTP, const void* FTPSettings, void* AStatusFunc) override;
  void InitWinInet(const void* FTPSettings);
  THttpEngine* EnterFHTTPUse(bool ACreateAndInitIt) override;
  void CountHTTPRequest() override;
  void LogHTTPStatistics() override;
  void UpdateAuthenticationBeforeRetry(UnicodeString& AnURL,
                                       TCoreCloudHeaders& customheaders) override;
  void ProcessCloudDelays() override;
  void BeforeRetryWait(int64_t Ms, const UnicodeString& Answer) override;
  void ProcessRateLimitMessage(const AnsiString& AMsg, int32_t AttemptNumber) override;
  using TCloudBase::HttpsGet;
  int32_t HttpsGet(const UnicodeString& Url, TStream* Stream, int64_t Size, bool ImmediateRetry,
                   bool CanBeEmpty, const TCoreCloudHeaders& Headers, bool ImmediatelyFailForbidden,
                   int32_t ImmediatelyFailThisCode, bool RetryOn404) override;
  void DuzHttpsGet(const UnicodeString& Url, const TCoreCloudHeaders& Headers, TStream* ADest,
                   int64_t Size, bool RemoveAuthOnRedirect);
  // Raises ECloudDownloadMismatch naming Name unless Got, the bytes a
  // download wrote, is Want, the size the listing gave.
  static void CheckDownloadedSize(const UnicodeString& Name, int64_t Got, int64_t Want);
  AnsiString DuzHttpsGet2(const UnicodeString& Url, const TCoreCloudHeaders& Headers,
                          bool ImmediateRetry);
  void DuzHttpsGet2016(const UnicodeString& Url, AnsiString& ADest, int32_t& ResultCode);
  void DuzHttpsGet2016(const UnicodeString& Url, const TCoreCloudHeaders& Headers,
                       AnsiString& ADest, int32_t& ResultCode);
  AnsiString DuzHttpsPut(const UnicodeString& AnUrl, TCoreCloudHeaders customheaders,
                         const AnsiString& customdata, THTTPCommand HttpCommand,
                         int32_t& ResultCode, TStream* ASource, AnsiString* md5Str,
                         AnsiString* sha1, const std::vector<int32_t>& TolerateHTTPErrorCodes,
                         const AnsiString& AContentType, bool ImmediateRetries,
                         TMD5Context* MultiMD5Context, bool MultiLastPart, bool RetryAfterForbidden,
                         const AnsiString& DoNotRetryError, bool CanDecompress,
                         AnsiString* AResultStringP, int32_t TimeoutSeconds,
                         TCloudSHA1Context* AnSHA1Context, AnsiString* AResponseHeaders);
  int32_t HttpsUpdate(const UnicodeString& ServerName, const UnicodeString& Resource,
                      TCoreCloudHeaders Headers, const AnsiString& PostData, AnsiString& Response,
                      bool ImmediateRetries, bool RaiseOnHTTPError);
  int32_t HttpsDelete(const UnicodeString& ServerName, const UnicodeString& Resource,
                      TCoreCloudHeaders Headers, const AnsiString& PostData, AnsiString& Response,
                      bool ImmediateRetries, bool RetryAfterForbidden,
                      const AnsiString& DoNotRetryError);
  // Raises "WorkerThreadsUsedForListing" when the workers list folders.
  void InitUploadWorkerThreads(int32_t MaxThreads);

  // ---- Further operations ----
  TCustomCloudStorage* GetMainDrive() { return FMainDrive ? FMainDrive : this; }
  TCustomCloudStorage* MainDrive() { return GetMainDrive(); }
  TCustomCloudItem* GetRootItem();
  TCustomCloudItem* RootItem() { return GetRootItem(); }
  TCustomCloudItems* GetRootItems();
  TCustomCloudItems* RootItems() { return GetRootItems(); }
  // Name equality under the drive's case rule.
  bool CompareItemName(const UnicodeString& a, const UnicodeString& b) const;
  // One of the names the cloud adapter uploads under before renaming.
  static bool IsTempUploadName(const UnicodeString& name);
  void DefaultSocketStatus(void* Sender, THookSocketReason Reason, const UnicodeString& Value);
  // The drive's one progress handler.
  void ProcessSocketStatusGUI(void* Sender, THookSocketReason Reason, const UnicodeString& Value);
  virtual void ShowTransferLimit() {}
  void NotifyLog(const UnicodeString& s);
  // Inside TestTokens: the line of the failure E that makes it answer
  // false (the message with tokens masked, the exception's class).
  void NotifyTokenTestFailed(const Exception& E);
  virtual void Disconnect();
  void OnNotifyUnreadableFolder(const UnicodeString& APath);
  // Tokens refreshed less than the minimum interval ago are tested first.
  bool ShouldTestTokensBeforeRefreshNow();
  // Before page Index (0 the first) of a listing or change feed: raises
  // EInternetError(Why) once MaxPages pages were read, so that a service
  // whose pages never end cannot hold the run.
  void CheckPageIndex(int32_t Index, const UnicodeString& Why) const;

  TCloudProtocolLink* OrbProtocol() const { return FOrbProtocol; }
  TSessionData* SessionData() const { return FSessionData; }
  const UnicodeString& APIBase() const { return FAPIBase; }
  void SetAPIBase(const UnicodeString& A) { FAPIBase = A; }

  // Hooks for the parts of the core that live in other files (each is
  // filled by the file that implements it; empty does nothing).
  // CloseStorageDB of the cache database (CloudCacheDB.cpp).
  virtual void CloseStorageDB();
  // CreateBaseFolderPathInRootItems of path resolution (CloudPaths.cpp).
  virtual void CreateBaseFolderPathInRootItems();
  // ResetCountersAndStatistics of the folder list (CloudFolderList.cpp).
  virtual void ResetCountersAndStatistics();
  // AddFolderToRescan of the folder list (CloudFolderList.cpp).
  virtual void AddFolderToRescan(const UnicodeString& APath);

  // ---- Cache database (CloudCacheDB.cpp) ----
  void EnsureStorageDBAndLoadItems(const UnicodeString& ProtocolName,
                                   const UnicodeString& ADBVersion, bool CanSkipPreviousChanges,
                                   const UnicodeString& DBCleanUpProtocolNameMask,
                                   const UnicodeString& CopyFromOlderDBame);
  void OpenStorageDB(UnicodeString& name, const UnicodeString& CopyFromDBName);
  void ClearStorageDB();
  void DeleteStorageDB();
  void SaveDBConfigRec();
  void SaveEntireTreeToDB();
  bool LoadEntireTreeFromDB();
  void AddFolderToDB(TCustomCloudItems* items, const UnicodeString& CompletePath, bool Recursive,
                     bool MightExist, bool RaiseIfDuplicateFolder);
  void AddItemToDB(TCustomCloudItem* item, UnicodeString& CompletePath, bool AlreadyExists,
                   bool RaiseIfDuplicateFolder, bool* PNoLongerExists = nullptr,
                   bool* PParentChanged = nullptr);
  void DeleteItemFromDB(const UnicodeString& CompletePath, bool DeleteFolderContentsSeparately);
  void ClearFolderInDB(const UnicodeString& CompletePath);
  void MarkFolderReadabilityInDB(const UnicodeString& CompletePath, const UnicodeString& Reason,
                                 bool Readable);
  bool RenameEntryInDB(TCustomCloudItem* Item, UnicodeString FromPath, UnicodeString ToPath,
                       bool isFolder, TStringList* RecursionList = nullptr);
  void RemoveIdFromTreeAndDB(const UnicodeString& FileId);
  void RemovePathNameFromTreeAndDB(const UnicodeString& PathName);
  void SaveFolderIDsSeenInJSONToDB();
  void LoadFolderIDsSeenInJSONFromDB();
  bool AddItemFromChanges(TJSONValue* jv, const AnsiString& status,
                          const UnicodeString& thisparent);
  // The database's Commit, when one is open.
  void CommitStorageDB();
  // The account and base folder the open file was written for match this
  // drive's; a file of another (or no) identity is emptied.
  void CheckStorageDBIdentity();
  // A file whose contents cannot be read is emptied and not trusted.
  void ForgetDamagedStorageDB(const UnicodeString& Why);

  // ---- Applying one listing or change item (CloudApplyItem.cpp) ----
  TCustomCloudItem* CreateItemFromJSONWithDBHandling(
      const UnicodeString& CompletePath, TCustomCloudItems* FolderItems, TJSONObject* jo,
      UnicodeString& AnItemCompletePath, const UnicodeString& LitemName,
      const UnicodeString& LitemID, bool isFolder, bool isDeletedItem, bool IsAvailableItem,
      bool IsCopyItem);
  void FreeItemOrAtLeastRemoveIDFromIt(TCustomCloudItem*& it, const UnicodeString& AnID);
  // An item listed in the folder CompletePath (base folder included) under
  // a name no folder can hold ("", "." or ".."): named by its ID and
  // folder for the run to count, and never entered. True when it is one.
  bool PassOverUnusableName(const UnicodeString& Name, const UnicodeString& ID,
                            const UnicodeString& CompletePath);

  // ---- Folder list, rescans and path repair (CloudFolderList.cpp) ----
  // Enters every folder of the subtree (its parent's ID: AParentID).
  void AddFoldersFromTreeToFolderList(TCustomCloudItems* Items, const UTF8String& AParentID);
  // Rebuilds ParentIDList when missing or made for another folder count.
  void MakeParentIDList();
  // Renames the entry of anID and gives every entry below it its new path.
  void RenameInFolderList(const UnicodeString& anID, const UnicodeString& aNewName,
                          const UnicodeString& APathAndName);
  void RemoveFromFolderList(const UnicodeString& FileId);
  // Frees the folder list and the parent-ID list.
  void FreeFolderList();
  // Frees the database path CompletePathForDB for item's ID when another ID
  // holds it; NeedToRecheck: look the item up again under the new paths.
  bool MakeSurePathCanBeUsedForID(UnicodeString& CompletePath, UnicodeString& CompletePathForDB,
                                  TCustomCloudItem* item, int64_t& exrecnum, bool& NeedToRecheck,
                                  bool* PNoLongerExists, bool* PParentChanged,
                                  bool RaiseIfDuplicateFolder, TStringList* RecursionList);
  // Lists the queued folders again and forgets the queue.
  void RescanSomeFolders();
  void RescanAnyEmptySubfoldersOf(TCustomCloudItem* FolderItem, const UTF8String& FolderId,
                                  const UnicodeString& CompletePath);
  // Every folder of the subtree gets the latest time of its children.
  void RepairFolderTimes(TCustomCloudItem* AnItem);
  UnicodeString ReplaceCharsFromCloudToLocal(const UnicodeString& s) const;
  // ---- Local names that meet (CloudLocalNames.cpp) ----
  // Raises, naming both, when two different names of one folder (as the
  // service gave them) show as one local name: one would be lost or taken
  // for the other.
  void RaiseIfLocalNamesMeet(const std::vector<UnicodeString>& CloudNames,
                             const UnicodeString& FolderPath) const;
  UnicodeString StripBaseFolder(const UnicodeString& s) const;
  void ReportFolderScanningStatus(const UnicodeString& ACloud, const UnicodeString& APath,
                                  int32_t ACount);
  void ReportWorkerUploadProgress();
  // Moves item below the folder NewParentID (made from the service's facts
  // when the tree lacks it); true when it now lies within the base folder.
  bool HandleParentChanged(TCustomCloudItem* item, const UTF8String& NewParentID);
  // A new item for AnID from UpdateFileInfo, under its parent (made the
  // same way when missing); nullptr when the service gives no place.
  TCustomCloudItem* CreateItemForID(const UnicodeString& AnID, UnicodeString& ACompletePath);

  // The folders (CompletePath) whose listings held a name passed over, and
  // why: the cache database marks them unread whenever it is written.
  void MarkFoldersWithNamesPassedOverInDB();

  // ---- Fields ----
  // Pages of one listing or change download, at most.
  int32_t MaxPages = 1000000;
  UnicodeString FAPIBase;
  std::mutex FPassedOverFoldersLock;
  std::map<UnicodeString, UnicodeString> FPassedOverFolders;
  TCloudProtocolLink* FOrbProtocol = nullptr;
  TSessionData* FSessionData = nullptr;
  TCustomCloudStorage* FMainDrive = nullptr;
  TCustomCloudItem* FRootItem = nullptr;
  bool FOwnRootItem = false;
  // Found once by whichever lookup comes first; lookups run on many threads.
  std::atomic<TCustomCloudItem*> FBaseFolderItem{nullptr};
  std::atomic<bool> InDestroy{false};
  int32_t FItemCount = 0, FLocalIDIndexCount = 0, FLocalNameIndexCount = 0,
          FTotalItemCountWithinBaseFolder = 0;
  TQVThreadSafeBTreeAnsiStringList* FIDIndex = nullptr;
  bool UseFileIDs = false, UseIDIndexing = false;
  TQVCriticalSection* FLastChDirOrMkDirFolderCS = nullptr;
  UnicodeString FLastChDirOrMkDirFolderPath;
  TCustomCloudItem* FLastChDirOrMkDirFolderItem = nullptr;
  std::atomic<int32_t> ReadingBaseFolder{0};
  bool MarkAllImplicitlyCreatedFoldersAsRead = false, NeverReadIndividualFolders = false,
       RenameDuplicateFolders = false;
  bool CanAutoReplaceCharacters = false, AutoReplaceCharacters = false;

  // Folder list and rescans.
  UnicodeString BaseFolderWithLeadingSlash;
  TQVThreadSafeBTreeAnsiStringList* SortedFolderList = nullptr;
  TQVThreadSafeBTreeAnsiStringList* FolderList = nullptr;
  TQVThreadSafeBTreeAnsiStringList* ParentIDList = nullptr;
  int32_t ParentIDListMadeForFolderListCount = 0;
  TStringList* FolderIDsSeenInJSON = nullptr;
  // Makes FolderIDsSeenInJSON where there is none: sorted, each ID once,
  // IDs that differ in case apart.
  void EnsureFolderIDsSeenInJSON();
  bool FolderListConfirmedComplete = false;
  TStringList* FFoldersToRescan = nullptr;
  bool FUsingExistingFolderList = false, FForceReadAllSubfolders = false;

  // Offline subtrees and their statistics.
  int32_t FTotalOfflineCount = 0;
  TAnsiStringList* FOfflineCandidates = nullptr;
  TThreadsafeAnsiStringList* FOfflineDescriptors = nullptr;
  int64_t FMinimumScore = 0;
  double FTakeOfflineTimeUsed = 0, FCompressionTimeUsed = 0, FDecompressionTimeUsed = 0,
         FClearingForOfflineTimeUsed = 0, FPutOnlineTimeUsed = 0, FUpdateLastUsageTicksUsed = 0,
         FSaveMemTimeUsed = 0;
  int32_t FTakeOfflineInvocations = 0, FPutOnlineInvocations = 0,
          FUpdateLastUsageTicksUsedInvocations = 0, FSaveMemInvocations = 0;

  // Worker pool.
  int32_t WorkerThreadCount = 0;
  std::atomic<int32_t> ActiveWorkers{0}, SleepingWorkers{0};
  std::vector<TCloudWorkerThread*> WorkerThreads;
  bool WorkerThreadsUsedForListing = false, WorkerThreadsUsedForUploading = false;
  TCriticalSection* WorkerCritSect = nullptr;
  std::atomic<int64_t> CompletedThreadBytes{0};
  bool NoMoreThreads = false;
  std::atomic<bool> OuterListingThreadActive{false};
  TDateTime LastMaxActiveScanningWorkersIncreasedTimeUTC = 0;
  std::atomic<int32_t> ListedFolderCount{0};

  // Request counting and rate limits.
  std::atomic<int32_t> FHTTPRequestCount{0};
  TDateTime FHTTPRequestCountSinceUTC = 0;
  THTTPRequestStatistics* FReqStat = nullptr;
  bool CurrentlyUploading = false;

  // Request statistics and throttle (CloudRequestStats.cpp): a driver that
  // throttles attaches an object here; the base attaches none.
  virtual void InitRequestStatisticsFor(const UnicodeString& ProtAndAccountID,
                                        int32_t MinimumRequestDistanceMS,
                                        int32_t ReqLimitPeriodSeconds,
                                        int32_t MaxRequestsPerPeriod);
  // Gives the main drive an object with these limits (owned by it) and this
  // drive the same one.
  void AttachRequestStatistics(int32_t MinimumRequestDistanceMS, int32_t ReqLimitPeriodSeconds,
                               int32_t MaxRequestsPerPeriod);
  std::shared_ptr<THTTPRequestStatistics> FOwnedReqStat;

  // Offsets added to byte counts before progress is reported.
  int64_t AddToReadProgress = 0, AddToWriteProgress = 0;

  // ---- Hashes kept between runs (CloudKeptHashes.cpp) ----
  // Of a store that keeps a file's time when another client replaces its
  // bytes: the hash its listing gave the file FileID when this program last
  // saw its bytes; BothSides: both sides held them (an upload the service
  // confirmed, a comparison), else they came down (a download the side may
  // not have taken; the hash both sides held stays beside it). Kept in a
  // cache database of the account and server of the main drive; a failure
  // keeps nothing and is logged.
  void KeepHash(const UTF8String& FileID, const AnsiString& Hash, bool BothSides);
  // Listed against the hashes kept of FileID: 1 other bytes since, 0 the
  // bytes both sides held, 2 the bytes that came down since (which tell
  // nothing of the other side), -1 cannot tell (nothing kept, the cache
  // not readable).
  int32_t HashSinceKept(const UTF8String& FileID, const AnsiString& Listed);
  // The file name of that cache database, without folder and extension.
  UnicodeString KeptHashesName();
  void CloseKeptHashes();
  std::mutex KeptHashesLock;
  std::unique_ptr<TCloudCacheDB> KeptHashesDB;
  bool KeptHashesFailed = false;

  // Cache database.
  std::unique_ptr<TCloudCacheDB> StorageDB;
  TCloudCacheConfig DBConfigRec;
  UnicodeString StorageDBFilename;
  bool StorageDBDeleted = false;
  int32_t AddToDBCounter = 0;
  int64_t AddFolderToDBCounter = 0;
  bool FLoadingDB = false;

  // Interactive authorisation.
  TObject* FHttpServer = nullptr;
  std::atomic<int32_t> InCommandGet{0};
  TDateTime LastCommandGetTime = 0, FNextQueryAt = 0;
  int32_t FQueryCounter = 0;
  bool FInQueryOurWebServer = false, FAuthFailed = false;
  int64_t FOnlineOAuthDB_ID = 0;
  TAuthModes FAuthMode = amAuthForm;
  bool FQueryOAuthDBWithoutID = false;
  UnicodeString NotifyAuthURL;
  UnicodeString LastOAuthCode;

  // Interactive authorisation through the loopback server (CloudAuth.cpp).
  void DoAuth(bool AutoOpenURL) override;
  // The GET handler of the loopback server (ARequestInfo: a
  // TAuthCallbackRequest, AResponseInfo: a TAuthCallbackResponse).
  void DoCommandGet(void* AContext, void* ARequestInfo, void* AResponseInfo);
  // Ends the loopback server's listening and its connections.
  void StopLocalAuthServer();
  // The running flow's state value and PKCE verifier (the driver puts the
  // state and the verifier's challenge into the authorisation URL).
  AnsiString FAuthState, FPKCEVerifier;
  // The program that opens a URL in the user's browser.
  UnicodeString FBrowserCommand = u"xdg-open";
  // A flow that has not ended after this many seconds fails.
  int32_t FAuthTimeoutSeconds = 1800;
  TDateTime FAuthStartedUTC = 0;

  // Change processing (drivers set the switches in their constructors).
  int32_t FItemsAdded = 0, FItemsInTrash = 0, FMetadataItemCount = 0, FItemsWithoutParent = 0;
  bool NoShrink = false, Shrunk = false, DeletedItemsLackNameInJSON = false,
       GetChangesNeedsFolderList = false, GetChangesNeedsTwoPasses = false,
       GetChangesParentsAreIDs = false, CreateNewDatabaseAfterProcessing = false,
       GetChangesAlreadyCalled = false, InGetChanges = false,
       AvailableItemsWithUnknownParentIDMightBeMovedOutsideItems = false,
       NoParentsMeansRemoveIt = false, NeedInitialFullFolderScan = false,
       SkipPreviousChanges = false, FallbackToFolderListing = false;
  AnsiString FCurrentCheckpoint;
  bool MergeSmallJSONCacheFiles = false;
  TDateTime NewestModifiedDate = 0, StartedGetChangesUTC = 0;
  char JSONPartSepChar = 0, StatusJSONDelim = 0, ParentsJSONClosingDelim = 0;
  AnsiString KindFolderJSON, StatusJSON, StatusJSONShouldBe, StatusJSON2, StatusJSON2ShouldBe,
      FileIDJSON, ParentsJSON, ParentsJSON2, NameJSON;
  UnicodeString JSONItemsName, ParentJSONIDName;
  int32_t KindFolderLevelWithinJSON = 0;
  int32_t cMinChangeLenThatIndicatesContent = 0;

  // JSON change caches and their archive.
  UnicodeString RawCacheFilename, Prev_sFileName;
  TObject* JSONZipFile = nullptr;
  int32_t JSONCounterJustDownloadedByOtherJob = 0, JSONCounterDownloadedByUs = 0;
  AnsiString FZipFileComment;
  UnicodeString FCurrentExtractPath;

  // Counters and texts of status reports.
  int64_t DummyFolderCounter = 0;
  UnicodeString FInfoParameters;
  // Listing workers report at once: one of them takes each half second.
  std::atomic<int64_t> FLastStatusReportTick{0};

protected:
  // The failure E of the driver's operation Where, written to the protocol
  // log as FailureLabel(), Where, ":", the message with tokens masked and
  // the exception's class in brackets.
  virtual void LogException(const char16_t* Where, const Exception& E);
  // In GetFolderInfo's handler of its failure E: the folder given up
  // logged, then EndFailedListing (a refusal not worth repeating is taken
  // as any other failure).
  void GiveUpListing(TCustomCloudItems* FolderItems, const UnicodeString& CompletePath,
                     const Exception& E, bool RaiseOnException);
  // In GetFolderInfo's handler of its failure E, the listing request having
  // sent Body: the failure recorded on the collection (when there is one),
  // a stop let through, "Error scanning <path>: ..." noted and logged with
  // the body, and raised as EInternetError where RaiseOnException.
  void EndFailedPostedListing(TCustomCloudItems* FolderItems, const UnicodeString& CompletePath,
                              const std::exception& E, const AnsiString& Body,
                              bool RaiseOnException);
  // How a driver's failure lines name it (" TOrbBoxNetDrive."); nullptr:
  // the drive writes none.
  virtual const char16_t* FailureLabel() const { return nullptr; }
  // Runs Body, the driver's operation Where: a failure is written by
  // LogException and raised on.
  template <class F> auto WithFailureLogged(const char16_t* Where, F&& Body) -> decltype(Body()) {
    try {
      return Body();
    } catch (const Exception& E) {
      LogException(Where, E);
      throw;
    }
  }
};

// The process-wide flag of the branded edition: cloud IDs get "_B".
extern std::atomic<bool> BrandedEdition;
