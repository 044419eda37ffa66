// The database of file states on Firebird: the connection module with the
// schema and its upgrade scripts (TdmSQLDatabase), and the database object
// with opening, exclusivity, commits, the configuration row and the SQL
// operations on folder rows and checksum data (tSQLSyncDatabase).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "QVGlobal.h"
#include "SyncDatabaseInterface.h"
#include "SyncObjs.h"

namespace fbdb {
class TFbAttachment;
class TFbStatement;
struct TFbConnectParams;
} // namespace fbdb

QV_DECLARE_QVEXCEPTION(ESyncDatabaseException, SoftException)
QV_DECLARE_QVEXCEPTION(ESyncDatabaseExceptionDoNotRetry, ESyncDatabaseException)
QV_DECLARE_QVEXCEPTION(ESyncDatabaseFolderException, ESyncDatabaseException)
// The file is no database any more (truncated, overwritten): it has been
// renamed aside, untouched, and the side has no earlier state.
QV_DECLARE_QVEXCEPTION(ESyncDatabaseDamagedException, ESyncDatabaseException)
QV_DECLARE_QVEXCEPTION(EDBException, SoftException)

// Process-wide lock around connecting, creating and upgrading databases and
// building or tearing down connection modules.
TCriticalSection& DBGlobalCritSect();

// The key of the cipher of the stored cloud checkpoint: a program-wide
// setting (the start-up may replace it) with the long-standing default.
extern AnsiString DBCloudCheckpointKey;

// The newest schema.
constexpr int32_t CurrentDBVersion = 759;

using TVolCountArray = std::array<int64_t, 5>;

// The per-database configuration row: five volume slots and the checkpoint.
struct tDBConfigRec {
  std::array<UnicodeString, 5> SysIDs, VolLabels, Paths;
  std::array<uint32_t, 5> VolIDs{};
  std::array<TDateTime, 5> LastUsed{};
  std::array<int32_t, 5> VolFlags{};
  std::array<int64_t, 5> VolSizes{};
  int32_t Version = 0;
  AnsiString CloudCheckpoint;
  int64_t NextFileID = 0, FileCount = 0;
};

enum tFFRenameResult { ffrrOK, ffrrNotExist, ffrrError };

class TdmSQLDatabase : public TObject {
public:
  explicit TdmSQLDatabase(bool CaseSensitive);
  ~TdmSQLDatabase() override;

  bool FCaseSensitive;
  int32_t ServerType = 0;
  AnsiString ServerUsername, ServerPassword, ServerAddress;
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
  tSQLSyncDatabase();
  ~tSQLSyncDatabase() override;

  UnicodeString dbfilename;
  bool ReadOnly = false, Exclusive = false, FCaseSensitive = false;
  TCriticalSection CritSect;
  int64_t CommitCount = 0;
  double CommitSeconds = 0;

  std::unique_ptr<TdmSQLDatabase> dmSQLDatabase;
  TDateTime LastCommit = 0;
  int64_t MaxFileID = -1;
  int64_t MaxFastFolderID = -1;
  bool CommitAllowed = true;
  int DBMutex = -1; // the lock file held while open exclusively
  int32_t ActualPathLengthLimit = 0;
  int32_t FVersion = 0;
  bool KnownIfEmpty = false, DBIsCurrentlyEmpty = false;
  // How many times a folder write is repeated after constraint errors.
  int32_t MaxConstraintRetries = 10;

  void Enter() { CritSect.Acquire(); }
  void Leave() { CritSect.Release(); }

  bool OpenDatabase(const UnicodeString& pathname, bool ReadOnly, bool CanRecurse, bool Exclusive,
                    bool CaseSensitive);
  bool CloseDatabase(bool CouldBeIncomplete, bool CanReportException,
                     TDateTime JobStartedAt) override;
  bool UpdateDatabase();
  void TryFixCLOUDCHECKPOINTLONG();
  bool ReserveMutex();
  void CloseDBMutex();
  void CreateDMProc();
  void FreeDMProc();
  bool ReadConfig(tDBConfigRec& rec);
  bool WriteConfig(const tDBConfigRec& rec);
  void CommitNow();
  void CommitSometimes();
  virtual UnicodeString SyncDBExtension(bool CaseSensitive);
  bool DeleteDatabase();
  int64_t DatabaseBinarySize();
  bool isSQL() { return true; }
  // Conversion of databases older than 0720 (the fast layer implements it).
  virtual void LoadEntriesToFastFolders();

  // The path a profile's database is stored under (see OpenDatabase).
  static UnicodeString NormalisedDatabasePath(const UnicodeString& pathname);
  // The lock file that stands for the database's cross-process mutex.
  static std::string MutexLockFile(const UnicodeString& NormalisedPath);

  // Folder rows; the contents are the folder-contents stream's bytes.
  bool WriteFolderStream(UnicodeString FolderPath, const std::string& Stream, int64_t& ID,
                         bool ExistsAlready, int64_t FileCount, int64_t EntryCount,
                         int64_t FolderCount, int64_t MaxFileIDArg,
                         const TVolCountArray& VolCounts);
  // Stream is null to look the row up only; MarkedUnreadable gets the
  // per-slot marks when given.
  bool ReadFolderStream(UnicodeString& FolderPath, std::string* Stream, int64_t& ID,
                        std::array<bool, 5>* MarkedUnreadable = nullptr);
  int64_t GetFolderID(UnicodeString FolderPath);
  tFFRenameResult RenameFastFolder(const UnicodeString& FromName, const UnicodeString& ToName);
  void DeleteFastFolderByID(int64_t ID);
  void DeleteFastFoldersSubTreeByPath(const UnicodeString& APath);
  void MarkFolderReadability(const UnicodeString& Path, const UnicodeString& Reason, int32_t VolIdx,
                             bool isReadable) override;
  bool StartTraverseFastFolders();
  bool AdvanceToNextFastFolder();
  // The folder row the traversal stands on.
  bool CurrentTraversedFolder(UnicodeString& FolderPath, std::string& Stream, int64_t& ID);
  int64_t CountFastFolders(int64_t& EntryCount);
  bool IsEmpty();
  bool AnyEntriesForVolumeIdx(int32_t VolIdx);
  bool PathTooLongForDB(const UnicodeString& s);
  int64_t GenerateNextFileID();
  int64_t GenerateNextFastFolderID();
  void GetMaxIDs();

  // Checksum data of one file and slot.
  bool AddBinaryData(int64_t FileID, int64_t ParentID, int32_t VolIdx, int32_t CheckpointKind,
                     int32_t SeqID, int32_t SeqNum, int32_t DependsOnSeqNum, int32_t SliceSize,
                     const UnicodeString& PathName, const std::string& Data);
  bool GetBinaryData(int64_t FileID, int32_t VolIdx, int32_t DesiredKind, int32_t MaxDistanceDays,
                     std::string& Data, int32_t& GotKind, int32_t& SeqID, int32_t& SeqNum,
                     UnicodeString* PathName = nullptr);
  bool DeleteBinaryRecords(int64_t FileID, int32_t VolIdx, int32_t SeqID, int32_t MinSeqNumber);
  void ClearVolInAllRecords(int32_t vol);
  TDateTime GetLastMD5DateWithKindUTC(int64_t FileID, int32_t VolIdx, int32_t& FoundCPKind);
  int64_t GetMaxSequenceNumber(int64_t FileID, int32_t VolIdx, int32_t SeqID);

  // Process-wide list of the databases this process has open.
  static bool IsOpenInProcess(const UnicodeString& NormalisedPath);

private:
  bool OpenInner(const UnicodeString& pathname, bool CanRecurse, bool& Repeat);
  void ConnectOrCreate(const UnicodeString& pathname);
  void RunUpdate(const std::string& Component);
  void MarkIncomplete(TDateTime JobStartedAt);
};
