// The database of file states the program uses: the SQL database with a
// small cache of whole folders. Record operations work on the cached folder
// contents; a changed folder goes back to its row when it leaves the cache,
// at a flush, a commit, a close or a delete.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "SyncSQLDatabase.h"

class tFastSyncDatabase : public tSQLSyncDatabase {
public:
  explicit tFastSyncDatabase(TObject* theProfile = nullptr);
  // An object freed while open is closed first, so that the cached changes
  // reach the file.
  ~tFastSyncDatabase() override;

  std::vector<std::unique_ptr<TFolderContents>> FFolders;
  bool TraversingFolders = false;
  std::atomic<int32_t> GetCacheIdxForFolderCount{0};

  // The slot holding the folder (loaded when needed), held once more.
  int32_t GetCacheIdxForFolder(UnicodeString& Path);
  void FlushFolderCaches();
  void Commit() override;

  // Starts with an empty cache: folders left from a failed open (an
  // interrupted conversion) never reach the file opened next.
  bool OpenDatabase(const UnicodeString& pathname, bool ReadOnly, bool CanRecurse, bool Exclusive,
                    bool CaseSensitive) override;
  bool CloseDatabase(bool CouldBeIncomplete, bool CanReportException,
                     TDateTime JobStartedAt) override;
  bool DeleteDatabase() override;
  void DeleteAllEntries() override;
  int64_t AddRecord(const UnicodeString& path, tDatabaseRec& rec, bool PathisHandled,
                    bool DoNotCheckExisting, bool UnlockImmediately) override;
  int64_t UpdateRecord(const UnicodeString& path, int64_t num, tDatabaseRec& rec,
                       bool PathisHandled, bool UnlockImmediately) override;
  int64_t FindRecord(UnicodeString& path, bool NeedExactMatch, bool PreferUnicode,
                     bool PathisHandled, bool UnlockImmediately) override;
  bool ReadRecord(int64_t num, tDatabaseRec& rec) override;
  using tSyncDatabase::AddRecord;
  using tSyncDatabase::ReadRecord;
  bool DeleteRecordByID(int64_t ID) override;
  void UnlockListUsage(int64_t idx, const UnicodeString& where) override;
  bool AddAlternates(tDatabaseRec& dbrec, int64_t Idx, const TFileListEntry& rec) override;
  TAlternateFileNames* GetAlternates(const tDatabaseRec& dbrec, int64_t Idx, int32_t VolIdx,
                                     PInt64Array seqids, PInt64Array seqnums, PInt64Array depons,
                                     PInt64Array kinds) override;
  void EnsureFolderExistsInDB(int64_t AFolderID) override;
  void MarkFolderReadability(const UnicodeString& Path, const UnicodeString& Reason, int32_t VolIdx,
                             bool isReadable) override;
  UnicodeString StatisticsString() override;
  int64_t GotoFolder(const UnicodeString& Path, bool PathisHandled, int32_t Limit, int32_t VolIdx,
                     bool& MarkedUnreadable) override;
  bool AdvanceToNextFile(int64_t& idx,
                         const TNotifyUnreadableFolderProc& OnNotifyUnreadableFolder) override;
  bool SaveEntryFirst() override { return true; }
  // ---- whole folders: deletion, renaming, clearing a volume slot ----
  // Deleting a folder entry empties everything below it: records, checksum
  // rows of files with a file ID, folder rows.
  using tSyncDatabase::DeleteRecord;
  bool DeleteRecord(UnicodeString& path, bool PathisHandled) override;
  bool DeleteFolderContents(const UnicodeString& path, bool PathisHandled, bool Recursive) override;
  // Renames one entry (in its old folder's contents); for a folder also
  // every folder below it and the folder rows, deepest first.
  bool RenameEntryInDatabase(const UnicodeString& path, const UnicodeString& newname,
                             bool isFolder) override;
  void RenameFolderInCache(const UnicodeString& OldPath, const UnicodeString& NewPath);
  void ClearVolInAllRecords(int32_t vol) override;
  // The owning profile's status text, set while many folders are renamed.
  std::function<void(const UnicodeString&)> OnStatusText;
  void FixDatabase() override {}

  // Converts the old table ENTRIES (with ALTERNATES) into folder rows, in
  // batches of OldEntriesBatch rows, each committed on its own. A row that
  // cannot be read stays in ENTRIES and is read again with the next batch,
  // at most MaxOldEntryReads times; then it is reported and passed over.
  void LoadEntriesToFastFolders() override;
  int32_t OldEntriesBatch = 1000;
  int32_t MaxOldEntryReads = 3;
  // IDs of the old rows the last conversion gave up on.
  std::vector<int64_t> UnconvertedOldEntries;

  static int32_t SlotOf(int64_t Handle) { return static_cast<int32_t>(Handle >> 32); }
  static int64_t PosOf(int64_t Handle) { return Handle & 0xFFFFFFFF; }
  static int64_t HandleOf(int32_t Slot, int64_t Pos) { return (int64_t(Slot) << 32) + Pos; }

private:
  void ResetCache();
  void Release(int32_t Slot, const UnicodeString& Where);
  bool RenameHandled(const UnicodeString& OldPath, const UnicodeString& NewPath, bool isFolder);
  bool RenameSubFolders(const UnicodeString& OldPath, const UnicodeString& NewPath);
  bool SamePath(const UnicodeString& A, const UnicodeString& B) const;
};
