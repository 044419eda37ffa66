// The database of file states on Firebird: the connection module with the
// schema and its upgrade scripts (TdmSQLDatabase), and the database object
// with opening, exclusivity, commits, the configuration row and the SQL
// operations on folder rows and checksum data (tSQLSyncDatabase).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "QVGlobal.h"
#include "SyncDatabaseInterface.h"

namespace fbdb {
class TFbAttachment;
class TFbStatement;
struct TFbConnectParams;
} // namespace fbdb

// The file is no database any more (truncated, overwritten): it has been
// renamed aside, untouched, and the side has no earlier state.
QV_DECLARE_QVEXCEPTION(ESyncDatabaseDamagedException, ESyncDatabaseException)
// The changes of the session could not be stored (commit or close failed):
// the file keeps an earlier state, marked as outdated.
QV_DECLARE_QVEXCEPTION(ESyncDatabaseNotStoredException, ESyncDatabaseException)
// The file's schema could not be brought to this version's: a new database
// may take its place. Told by its kind, never by its message's words.
QV_DECLARE_QVEXCEPTION(ESyncDatabaseNotConvertedException, ESyncDatabaseException)
// The run was stopped while the open waited: the file is as it was, and
// nothing is known about it.
QV_DECLARE_QVEXCEPTION(ESyncDatabaseStoppedException, ESyncDatabaseException)

// The key of the cipher of the stored cloud checkpoint: a program-wide
// setting (the start-up may replace it) with the long-standing default.
extern AnsiString DBCloudCheckpointKey;

// Ends the database client library once, at program end: the engine puts
// its files on disk and closes them. A second call does nothing.
void ShutdownDatabaseClient();

// The newest schema.
constexpr int32_t CurrentDBVersion = 759;

enum tFFRenameResult { ffrrOK, ffrrNotExist, ffrrError };

// Keeps a database's folder rows read ahead while it lives (see
// tSQLSyncDatabase::HoldFolderReadAhead); may outlive the database.
class TFolderReadAheadHold {
public:
  explicit TFolderReadAheadHold(std::shared_ptr<std::atomic<int32_t>> Holders);
  ~TFolderReadAheadHold();
  TFolderReadAheadHold(const TFolderReadAheadHold&) = delete;
  TFolderReadAheadHold& operator=(const TFolderReadAheadHold&) = delete;

private:
  std::shared_ptr<std::atomic<int32_t>> FHolders;
};

class TdmSQLDatabase : public TObject {
public:
  explicit TdmSQLDatabase(bool CaseSensitive);
  ~TdmSQLDatabase() override;

  bool FCaseSensitive;
  int32_t ServerType = 0;
  AnsiString ServerUsername, ServerPassword, ServerAddress;
  // How long the engine may take to open an existing file before the file
  // is taken for damaged (program setting "DBOpenTimeout", seconds).
  int32_t OpenTimeoutSeconds = 60;
  // The database file the connection goes to.
  UnicodeString DatabaseName;

  std::unique_ptr<fbdb::TFbAttachment> IB_Connection;

  void SetConnectionProperties();
  fbdb::TFbConnectParams ConnectParams() const;
  bool Connected() const { return IB_Connection != nullptr; }
  // Attaches to DatabaseName.
  void Connect();
  void Disconnect();
  // Creates DatabaseName (page size 16384, dialect 3, no default character
  // set) and runs the rest of the creation script on it.
  void CreateDatabase();

  // The prepared statement of a component ("IB_FFInsert", ...), prepared on
  // first use with the component's text.
  fbdb::TFbStatement& Stmt(const std::string& Component);
  // A statement with a text of the caller's (kept prepared by its text).
  fbdb::TFbStatement& StmtText(const std::string& Text);
  void FreeStatements();

  // Statement texts and scripts.
  static std::string ComponentText(const std::string& Component);
  void SQLAddCreateFastFolders(std::string& Script) const;
  std::string CreateScriptText(const UnicodeString& Path) const;
  std::string UpdateScript(const std::string& Component) const;
  // The line that the creation script's placeholder stands for, the path
  // quoted as an SQL literal.
  static std::string CreateDatabaseLine(const UnicodeString& Path);

private:
  std::map<std::string, std::unique_ptr<fbdb::TFbStatement>> FStatements;
};

class tSQLSyncDatabase : public tSyncDatabase {
public:
  explicit tSQLSyncDatabase(TObject* theProfile = nullptr);
  ~tSQLSyncDatabase() override;

  // Copies the database file Source to Dest (CopyFileData) only while no
  // database object of this process or another has Source open: the lock
  // of an exclusive open is held for the copy, so nothing writes it
  // meanwhile. ERROR_SHARING_VIOLATION, with nothing copied, while it is
  // open; otherwise the copy's result (0 when done).
  static int64_t CopyClosedDatabase(const UnicodeString& Source, const UnicodeString& Dest);
  // Whether the file Path can hold a database: not empty, and its header
  // page one the engine reads; Why says what is wrong otherwise.
  static bool LooksLikeDatabase(const UnicodeString& Path, UnicodeString& Why);
  // Renames a file that cannot be used to Path.<Why>-<time>, untouched: the
  // new name, empty when it could not be renamed.
  static UnicodeString KeepFileAside(const UnicodeString& Path, const char* Why);

  std::unique_ptr<TdmSQLDatabase> dmSQLDatabase;
  TDateTime LastCommit = 0;
  int64_t MaxFileID = -1;
  int64_t MaxFastFolderID = -1;
  bool CommitAllowed = true;
  int DBMutex = -1; // the lock file held while open exclusively
  int32_t ActualPathLengthLimit = 0;
  int32_t FVersion = 0;
  bool KnownIfEmpty = false, DBIsCurrentlyEmpty = false;
  // How far before the run's start a possibly incomplete database is dated
  // (days): beyond the longest age limit of the outdated verdict.
  double IncompleteMarkDays = 40;
  // The engine's text of the last folder write it refused (not for a
  // constraint), for the report of a database that could not be stored.
  UnicodeString LastWriteError;
  // How many times a folder write is repeated after constraint errors.
  int32_t MaxConstraintRetries = 10;

  void Enter() { tSyncDatabase::Enter("SQL"); }
  using tSyncDatabase::Enter;

  // ---- slots of the interface this layer fills ----
  int32_t CountFastFolders(int32_t& EntryCount) override;
  bool PathTooLongForDB(const UnicodeString& s) override;
  void ClearVolInAllRecords(int32_t vol) override;
  bool ReadRecord(int64_t num, tDatabaseRec& rec) override;
  bool ReadConfig(tDBConfigRec& rec) override;
  bool WriteConfig(const tDBConfigRec& rec) override;
  bool DeleteBinaryRecords(int64_t FileID, tRecordTypes _RecordType, int32_t VolIdx, int64_t SeqID,
                           int64_t MinSeqNumber) override;
  bool AddBinaryData(tDatabaseRec& rec, tRecordTypes DataType, const TDBByteArray& data,
                     uint16_t SliceSize, uint32_t SeqID, uint32_t SeqNum, int32_t VolIdx,
                     const UnicodeString& PathName, int64_t DependsOnSeqNum, int32_t CheckpointKind,
                     const UnicodeString& DependsOnPathName, const AnsiString& RawData) override;
  TDBByteArray* GetBinaryData(int64_t FileID, tRecordTypes DataType, int32_t& SliceSize,
                              int32_t& SeqID, int32_t& SeqNum, int32_t VolIdx, int32_t DesiredKind,
                              int32_t MaxDistanceDays, int32_t& Flags, int32_t& GotKind,
                              UnicodeString* PathName, AnsiString* PRawData) override;
  bool RenameBinaryRecords(int64_t OldFileID, int64_t NewFileID, int64_t NewParentID,
                           int32_t VolIdx, const UnicodeString& lookfor,
                           const UnicodeString& replacewith) override;
  bool BinaryDataPresentForEncodedName(int64_t FileID, int32_t VolIdx,
                                       const UnicodeString& EncodedName) override;
  bool BinaryDataIsCurrentFor(int64_t FileID, int32_t VolIdx, TFileTime FileTime, int64_t FileSize,
                              bool IgnoreSmallTimeDifferences, bool IgnoreExactHourDifferences,
                              uint32_t Flags, int32_t MaxExactHourDiff,
                              int32_t MaxSecondsDiff) override;
  void MarkFolderReadability(const UnicodeString& Path, const UnicodeString& Reason, int32_t VolIdx,
                             bool isReadable) override;
  bool OpenDatabase(const UnicodeString& pathname, bool ReadOnly, bool CanRecurse, bool Exclusive,
                    bool CaseSensitive) override;
  bool CloseDatabase(bool CouldBeIncomplete, bool CanReportException,
                     TDateTime JobStartedAt) override;
  int64_t DatabaseBinarySize() override;
  void DumpDatabase(const UnicodeString& fn) override;
  bool DeleteDatabase() override;
  int64_t GenerateNextFileID() override;
  int64_t GenerateNextFastFolderID() override;
  TAlternateFileNames* GetAlternates(const tDatabaseRec& dbrec, int64_t Idx, int32_t VolIdx,
                                     PInt64Array seqids, PInt64Array seqnums, PInt64Array depons,
                                     PInt64Array kinds) override;
  void DeleteAllEntries() override;
  bool WriteFolderContents(const UnicodeString& FolderPath, TFolderContents* fc, int32_t& ID,
                           bool ExistsAlready, int32_t FileCount, int32_t EntryCount,
                           int32_t FolderCount, int64_t MaxFileID,
                           const TVolCountArray& VolCounts) override;
  bool ReadFolderContents(UnicodeString& FolderPath, TFolderContents* fc, int32_t& ID) override;
  int32_t GetFolderID(const UnicodeString& FolderPath) override;
  TDateTime GetLastMD5DateWithKindUTC(int64_t FileID, int64_t VolIdx,
                                      int32_t& FoundCPKind) override;
  int64_t GetMaxSequenceNumber(int64_t FileID, int64_t VolIdx, int64_t SeqID) override;
  void CountFiles() override;
  bool AnyEntriesForVolumeIdx(int32_t VolIdx) override;
  bool IsEmpty() override;
  bool AdvanceToNextFile(int64_t& idx,
                         const TNotifyUnreadableFolderProc& OnNotifyUnreadableFolder) override;
  UnicodeString SyncDBExtension(bool CaseSensitive) override;
  bool SaveEntryFirst() override { return true; }
  bool isSQL() override { return true; }
  int64_t GotoFolder(const UnicodeString& Path, bool PathisHandled, int32_t Limit, int32_t VolIdx,
                     bool& MarkedUnreadable) override;
  bool StartTraverseFastFolders() override;
  bool AdvanceToNextFastFolder() override;
  // Conversion of databases older than 0720 (the fast layer implements it).
  virtual void LoadEntriesToFastFolders();

  // ---- the old tables ENTRIES and ALTERNATES (databases below 0720) ----
  // GotoFolder("*") opens a cursor over ENTRIES by PATHNAME, passing over
  // the first OldEntriesSkip rows (rows the conversion has given up on);
  // AdvanceToNextFile and ReadRecord walk and read it.
  int32_t OldEntriesSkip = 0;
  bool OldCursorOnRow() const { return FDirCursorOnRow; }
  void CloseCurrentCursor();
  void DeleteEntryByID(int64_t ID);
  int64_t GetMaxFileIDFromOldENTRIESTable();
  // Moves the old entry with ID 1 (the root folder's ID in FASTFOLDERS) to
  // NewID, with its alternate names and checksum rows.
  void MoveOldEntryOne(int64_t NewID);
  // Gives the checksum rows of a converted file the ID of its folder row.
  void SetBinaryParentID(int64_t FileID, int64_t ParentID);

  // ---- opening, commits ----
  bool UpdateDatabase();
  void TryFixCLOUDCHECKPOINTLONG();
  bool ReserveMutex();
  void CloseDBMutex();
  void CreateDMProc();
  void FreeDMProc();
  void CommitNow();
  void CommitSometimes();

  // The path a profile's database is stored under (see OpenDatabase).
  static UnicodeString NormalisedDatabasePath(const UnicodeString& pathname);
  // The lock file that stands for the database's cross-process mutex.
  static std::string MutexLockFile(const UnicodeString& NormalisedPath);
  // Process-wide list of the databases this process has open.
  static bool IsOpenInProcess(const UnicodeString& NormalisedPath);

  // Folder rows with the folder-contents stream as bytes. A failed read
  // raises; false only when there is no such row.
  bool WriteFolderStream(UnicodeString FolderPath, const std::string& Stream, int64_t& ID,
                         bool ExistsAlready, int64_t FileCount, int64_t EntryCount,
                         int64_t FolderCount, int64_t MaxFileIDArg,
                         const TVolCountArray& VolCounts);
  bool ReadFolderStream(UnicodeString& FolderPath, std::string* Stream, int64_t& ID,
                        TVolArray<bool>* MarkedUnreadable = nullptr);
  // ---- folder rows read ahead, for a listing of many folders ----
  // While a hold lives, and once ReadAheadAfterLookups rows were looked up
  // by path, every row is read in one statement (up to ReadAheadLimit bytes)
  // and look-ups by the exact path are answered from memory: one look-up
  // costs the engine several times a row read in a pass. Any change of the
  // attachment since the pass (a statement run, a commit, a rollback) drops
  // the rows; look-ups go to the engine again, and another pass is made
  // only after as many look-ups as a quarter of the rows dropped. A path
  // not read ahead is looked up as before: the engine's comparison (case
  // rules) may find a row under another spelling, never one that differs in
  // trailing blanks. A row read ahead answers once (a listing reads each
  // folder once): its memory goes as the listing proceeds. The pass runs
  // on a thread of its own beside the listing, which waits only for a row
  // not yet read; any other use of the attachment first stops and joins
  // that thread. A second thread unpacks the compressed streams meanwhile,
  // up to ReadAheadUnpackedLimit bytes not yet taken; the reader gets the
  // same body, stored uncompressed.
  std::unique_ptr<TFolderReadAheadHold> HoldFolderReadAhead();
  size_t ReadAheadLimit = size_t(64) << 20;
  int32_t ReadAheadAfterLookups = 4;
  int64_t ReadAheadPasses = 0, ReadAheadHits = 0;
  // For tests: runs on the pass's thread after each row it publishes, with
  // the rows so far and the flag that asks the pass to stop.
  std::function<void(int64_t Rows, const std::atomic<bool>& Stopping)> AfterRowReadAhead;
  // Rows of the pass published and not yet answered.
  size_t FolderRowsReadAhead() const;
  // Streams the pass has unpacked so far.
  int64_t StreamsUnpackedAhead() const;
  // The unpacker waits while the bodies it unpacked and the listing has not
  // taken reach this many bytes: a MiB keeps it far enough ahead of the
  // listing, whereas the rows' own limit would let the bodies grow with the
  // tree (a body is several times its packed row). A stream not unpacked
  // goes to the listing packed, so holding back never blocks it.
  size_t ReadAheadUnpackedLimit = size_t(1) << 20;
  // Of the current pass: the most bytes of unpacked bodies held at once
  // (below the bound by at most one body), and those held now.
  size_t UnpackedAheadPeak() const;
  size_t UnpackedAheadHeld() const;

  // The folder row the traversal stands on.
  bool CurrentTraversedFolder(UnicodeString& FolderPath, std::string& Stream, int64_t& ID);
  tFFRenameResult RenameFastFolder(const UnicodeString& FromName, const UnicodeString& ToName);
  void DeleteFastFolderByID(int64_t ID);
  void DeleteFastFoldersSubTreeByPath(const UnicodeString& APath);
  void GetMaxIDs();
  // The row the engine finds under the path, which may be another folder's
  // (see SameFolderPath); a failed read raises.
  bool FolderRowByPath(const std::string& Key, int64_t& ID, std::string& Stored);

  // Checksum rows as bytes.
  bool AddBinaryBytes(int64_t FileID, int64_t ParentID, int32_t VolIdx, int32_t CheckpointKind,
                      int64_t SeqID, int64_t SeqNum, int64_t DependsOnSeqNum, int32_t SliceSize,
                      const UnicodeString& PathName, const std::string& Data);
  // False when there is no record (with Widen after the wider requests); a
  // failed read raises EDBException naming the file.
  bool GetBinaryBytes(int64_t FileID, int32_t VolIdx, int32_t DesiredKind, int32_t MaxDistanceDays,
                      bool Widen, std::string& Data, int32_t& GotKind, int32_t& SeqID,
                      int32_t& SeqNum, int32_t& SliceSize, int32_t& Flags,
                      UnicodeString* PathName = nullptr);

private:
  struct TAheadRow;
  struct TAheadPass;
  // The pass of the current hold: its thread publishes the rows as they are
  // read; null when none was made or it was dropped.
  std::shared_ptr<TAheadPass> FPass;
  const void* FAheadAttachment = nullptr;
  uint64_t FAheadSerial = 0;
  std::shared_ptr<std::atomic<int32_t>> FAheadHolders = std::make_shared<std::atomic<int32_t>>(0);
  // Look-ups by path during the hold; the count at which the next pass is
  // due (-1: after ReadAheadAfterLookups).
  int64_t FAheadLookups = 0, FAheadNextPass = -1;
  // The row read ahead under the path's stored bytes, after a pass when one
  // is due (waiting for the pass's thread when it has not come yet); null
  // when the engine must be asked.
  std::shared_ptr<TAheadRow> FolderRowAhead(const std::string& Key);
  void ReadFolderRowsAhead();
  void DropFolderRowsAhead();
  // The last count of the folder rows and the data stamp it was made at.
  struct {
    uint64_t Stamp = 0;
    int32_t Folders = 0, Entries = 0;
  } FFolderCount;
  std::unique_ptr<fbdb::TFbStatement> FDirCursor;
  bool FDirCursorOnRow = false;
  void ConvertOldTables(int64_t Version);
  bool OpenInner(const UnicodeString& pathname, bool CanRecurse, bool& Repeat);
  void ConnectOrCreate(const UnicodeString& pathname);
  void RunUpdate(const std::string& Component);
  // Dates the file back, so that the next run takes it for outdated; false
  // when its time could not be set.
  bool MarkIncomplete(TDateTime JobStartedAt);
};
