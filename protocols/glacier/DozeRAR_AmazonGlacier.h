// The cold-storage vault side (protocol 15): one vault of a region is one
// side, every file one archive whose description is the file's path. A
// vault is listed only by an inventory job that takes hours, so the adapter
// keeps the archives it knows in a local cache database (path, size, time,
// archive id, tree hash), lists folders from it, and changes a record only
// after the service confirmed the change.
#pragma once

#include <functional>
#include <memory>

#include "DozeRAR_BaseDM.h"
#include "Glacier.h"
#include "GlacierUploadJournal.h"

class tSyncDatabase;
struct tDatabaseRec;

// The archives of an inventory in its CSV form (header line first, columns
// found by name, a description in double quotes when it holds a comma or a
// quote); EQVFTPError when the header is not the service's.
struct TInventoryArchive {
  AnsiString ArchiveId, Description, CreationDate, TreeHash;
  int64_t Size = 0;
};
std::vector<TInventoryArchive> ParseGlacierInventoryCsv(const AnsiString& Csv);
// The "%XX" escapes of an archive description undone (the name it carries).
AnsiString DecodeArchiveDescription(const AnsiString& Description);
// Only the "%XX" escapes undone: the way back of EncodeArchiveDescription.
AnsiString DecodeByteEscapes(const AnsiString& Text);

// A name's bytes ("/"-separated) as the cache keeps them: UTF-8 read as
// text, and a byte that is no UTF-8, a backslash or a character of
// U+F700..U+F7FF as U+F700 + byte each. GlacierCacheKeyBytes is the way back.
UnicodeString GlacierCacheKeyText(const AnsiString& Bytes);
AnsiString GlacierCacheKeyBytes(const UnicodeString& Text);

// The cache database's name: one per region, vault, account and endpoint
// (Host empty: the service's own).
UnicodeString GlacierCacheName(const AnsiString& RegionCode, const AnsiString& Vault,
                               const AnsiString& Account, const TGlacierEndpoint& Endpoint);
// The name the cache had before it was told apart by account and endpoint.
UnicodeString FormerGlacierCacheName(const AnsiString& RegionCode, const AnsiString& Vault);
// The cache to open: GlacierCacheName's, or for the service's own endpoint
// the former name's while only that one exists (Exists unset: none does).
UnicodeString GlacierCacheNameToOpen(const AnsiString& RegionCode, const AnsiString& Vault,
                                     const AnsiString& Account, const TGlacierEndpoint& Endpoint,
                                     const std::function<bool(const UnicodeString& Name)>& Exists);

class TDMGlacier : public TdmDozeRAR_Base {
public:
  TDMGlacier();
  ~TDMGlacier() override;

  // ---- settings beyond the side's (the run or a test sets them) ----
  // Where requests go; the default is the service's host of the region.
  TGlacierEndpoint Endpoint;
  // Waits between the queries of a running job: the first, then each later.
  int32_t FirstJobPollSeconds = 10;
  int32_t LaterJobPollSeconds = 60;
  // Part threads of one upload (S3MaxUploadThreads; 0 counts as 3, 1 runs
  // the parts in the calling thread).
  int32_t UploadThreads = 3;
  // How often one part of an archive is sent again after it failed.
  int32_t PartRestarts = 5;
  // Opens (or finds) the cache database of that name for the run, which
  // owns it; nullptr or a throw when it cannot be opened.
  std::function<tSyncDatabase*(const UnicodeString& Name)> OpenStorageDB;
  // Whether a cache database of that name exists (unset: none does).
  std::function<bool(const UnicodeString& Name)> StorageDBExists;
  // Unattended runs create a missing vault without asking; others ask.
  // An empty cache of a vault with archives is filled from an inventory job
  // only when a user present says so. Without it the answer is no.
  // The answer Default is taken when nobody answers within TimeOutSeconds
  // (0: no time-out).
  std::function<bool(const UnicodeString& Question, bool Default, int32_t TimeOutSeconds)> AskYesNo;

  TGlacier& Client() { return *FGlacier; }
  tSyncDatabase* Cache() const { return StorageDB; }

  // ---- the adapter's operations ----
  TQVFTPListItems* FTPDirectoryListing() override;
  QV_REMOTE_LISTING_OPERATIONS;
  QV_REMOTE_CONNECTION_OPERATIONS;
  QV_REMOTE_CONNECTION_STATE_OPERATIONS;
  AnsiString FTPRetrieveCurrentDir() override;
  bool FTPListingIsRecursive() override;
  bool FTPFoldersExplicitlyListed() override { return false; }
  // FTPMakeDir: nothing on the service, the folder is a record of the
  // cache, with its parents; a file in the way is refused. FTPRemoveDir: an
  // empty folder of the cache goes; one that holds records is not removed,
  // a missing one is not found, a file is refused.
  QV_REMOTE_FILE_OPERATIONS;
  QV_REMOTE_GET_OPERATIONS;
  QV_REMOTE_PUT_OPERATIONS;
  // The time given to an upload is kept with the archive's record, and the
  // listing shows it.
  bool FTPPutSetsTimestamp() override { return true; }
  // Size, time and kind of a name from its record in the cache.
  int64_t FTPGetSizeAndTimestampAndDirAttr(const AnsiString& ASourceFile, TDateTime& Timestamp,
                                           bool& IsDirectory) override;
  bool FTPCanGetSizeAndTimestampAndDirAttr() override { return true; }
  void FTPAbort() override;
  int32_t FTPRecvBufferSize() override { return 32768; }
  void SetFTPTimeout(int32_t) override {}
  std::set<char> GetDisallowedChars() override { return {char(127)}; }
  // A file's time is its record's in the cache: set with the upload, or
  // changed in the record alone.
  TCanSetTimestamp FTPCanSetTimestamp() override { return cstDefinitelySo; }
  int32_t FTPCanRename() override { return 0; }
  TEncodingBehavior FTPHandlesEncoding() override { return ebUnicodeAlways; }
  bool FTPCanHaveLeadingSpaces() override { return true; }
  bool FTPReportsSeconds() override { return true; }
  bool DoVerifyUploadedFileSizes() override { return false; }
  bool FTPSetTimestamp(const AnsiString& aFileName, TFileTime timestamp,
                       TFileTime creationtimestamp) override;
  TStringList* FTPGetContainerList() override;
  bool FTPCanChooseContainer() override { return true; }
  // The vault's inventory is read one request at a time.
  bool FTPListsInParallel() override { return false; }

  // ---- names and the cache ----
  bool VaultNameValid() const;
  // docs/a.txt of /docs/a.txt, or of a.txt in the folder /docs.
  AnsiString MakeFullPath(const AnsiString& Path) const;
  // \docs\a.txt: the cache key.
  UnicodeString MakePathForDBW(const AnsiString& AFile) const;
  static AnsiString EncodeArchiveDescription(const AnsiString& Path);
  AnsiString GetCachedArchiveID(const AnsiString& AFile);
  // Whether to try again after E (attempt RetryNumber from 0); waits first.
  bool HandleException(const std::exception& E, int32_t RetryNumber);
  void CheckAborting();

private:
  template <class F> auto Retried(F&& Op) -> decltype(Op());
  AnsiString UploadMultipart(TStream* Source, int64_t Size, const AnsiString& Description,
                             AnsiString& Checksum, AnsiString& Date, const std::string& Entry);
  // Waits (bounded, abortable) until the job has ended; its last state.
  std::unique_ptr<TJob> WaitForJob(const AnsiString& JobID, const AnsiString& File);
  void AddCacheRecord(const UnicodeString& Key, int64_t Size, TFileTime Time,
                      const AnsiString& ArchiveID, const AnsiString& Checksum);
  AnsiString ArchiveIDOfKey(UnicodeString Key);
  // The record of Key in the cache, when it holds one of exactly that name.
  bool CachedRecord(UnicodeString Key, tDatabaseRec& Rec, const UnicodeString& Where);
  // In a cache that folds case: the stored name that Key would be taken
  // for (a case twin of it or of a folder above it); empty when none.
  UnicodeString CaseTwinInCache(const UnicodeString& Key);
  // Folder: a full path without "/" at either end; "" is the vault's root.
  bool FolderIsThere(const AnsiString& Folder);
  // Of a full path: 0 no record in the cache, 1 an archive's, 2 a folder's.
  int32_t KindInCache(const AnsiString& Full);
  // Below 0: the cache has no such folder; 0: none of its records; above:
  // it holds records.
  int32_t FolderRecords(const AnsiString& Folder);
  // What a run that ended without finishing left (the journal's entries).
  void SettleJournal();
  // Marks the upload Entry as having stored nothing when E says so.
  void NoteIfRefused(const std::exception& E, const std::string& Entry);
  void ProgressOf(int64_t Position, int64_t Total, bool& Cancel);
  // Adds to the listing of the folder Full (full path form) the folder that
  // leads down to the side's base, where the cache holds none of it.
  void ListFoldersOnTheWayToBase(const AnsiString& Full);
  // The vault's inventory (hours) into the cache and the listing.
  void FetchInventory();
  void Log(const UnicodeString& Line);

  std::unique_ptr<TGlacier> FGlacier;
  TVault* FVault = nullptr;
  AnsiString VaultName;
  // The side's base folder (full path form), and folders made by this
  // adapter that hold no archive yet.
  AnsiString BaseFolder;
  std::set<AnsiString> KnownFolders;
  tSyncDatabase* StorageDB = nullptr;
  // A cache made before caches compared names as bytes: read as it was
  // made, and no case twin of a name it holds is stored into it.
  bool CacheFoldsCase = false;
  std::atomic<bool> Aborting{false};
  bool Transferring = false;
  bool Unattended = true;
  bool JobsLoaded = false;
  bool CacheNotEmpty = false;
  bool ListingDenied = false;
  std::unique_ptr<TStringList> FVaultList;
  std::unique_ptr<TGlacierUploadJournal> Journal;
  int32_t UploadsSinceSettle = 0;
};

// Registers the adapter of protocol 15 with the remote traverser and the
// side kind with the registry.
void RegisterGlacierSide();
