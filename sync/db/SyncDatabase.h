// The database of file states: the interface every implementation fills in,
// the records exchanged through it, the five volume slots, record
// maintenance shared by all implementations, and the in-memory contents of
// one folder with its stored stream.
//
// Identities (FileID, ParentID, NextFileID, MaxFileID) are 64-bit throughout:
// the folder-contents stream stores them as i64.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "Basics.h"
#include "QVGlobal.h"
#include "QVNiftyClasses.h"
#include "SyncFileStuff.h"
#include "SysUtils.h"

class TMemoryStream;
class TStream;
class TFolderContents;

// ---------------------------------------------------------------------------
// Exceptions

QV_DECLARE_QVEXCEPTION(ESyncDatabaseException, SoftException)
QV_DECLARE_QVEXCEPTION(ESyncDatabaseFolderException, ESyncDatabaseException)
QV_DECLARE_QVEXCEPTION(ESyncDatabaseExceptionDoNotRetry, ESyncDatabaseException)
// The database is held open for writing by another profile (of this process
// or another): a wait may see it free.
QV_DECLARE_QVEXCEPTION(ESyncDatabaseInUseException, ESyncDatabaseException)
QV_DECLARE_QVEXCEPTION(EDBException, SoftException)

// ---------------------------------------------------------------------------
// Records

constexpr int32_t DBVolSlots = 5;

// Flags of a per-volume record.
constexpr uint32_t dbfHasData = 0x1;
constexpr uint32_t dbfExists = 0x2;
constexpr uint32_t dbfFolder = 0x4;
constexpr uint32_t dbfDeleted = 0x8;
constexpr uint32_t dbfZipped = 0x10;
constexpr uint32_t dbfEntry8 = 0x20;
constexpr uint32_t dbfSymLink = 0x40;
constexpr uint32_t dbfEntry80 = 0x80;
constexpr uint32_t dbfCryptMask = 0x700;
constexpr uint32_t dbfAlternates = 0x1000;
constexpr uint32_t dbfBinaryData = 0x2000;
// The stored time, though on a whole minute, is exact: it came from a source
// to the second (a local side, a listing with seconds, the server's exact
// time), not from a listing in minutes or days. Written only on whole
// minutes; a record without it is read as before: a time on a whole minute
// is taken as coarse.
constexpr uint32_t dbfExactTime = 0x4000;
constexpr uint32_t dbfNoSeconds = 0x8000;
// The stored time of a file lies within its side's time precision of the
// instant a run read the side: an edit just after that reading may have kept
// the time and the size, so the time proves nothing, and the next run
// compares the contents before it takes the file as unchanged. It stays
// while the slot keeps that time and size and no comparison or copy proved
// them. A record without it, as every record of an older database, reads
// as before.
constexpr uint32_t dbfUnprovenTime = 0x800;

// When a run read a side, and how precise the side's times are: a file time
// that reaches the reading within that precision proves nothing.
struct TSideReading {
  TFileTime At = 0; // UTC, before the scan read the side; 0 where unknown
  bool Remote = false;
  bool Unproven(TFileTime Time) const;
};

// Whether a slot's stored time may be only as precise as a coarse listing.
bool StoredTimeCoarse(uint32_t Flags, TFileTime Time);
// The exact-time bit for a slot written with this time from an entry side.
uint32_t ExactTimeFlag(bool SideExact, TFileTime Time, uint32_t OldFlags, TFileTime OldTime);

#pragma pack(push, 1)
// The state of one item on one volume slot; stored as it is in the
// folder-contents stream.
struct tDBFileRec {
  int64_t FileSize;
  TFileTime FileTime; // FILETIME, low word first
  TDateTime LastActionTime;
  uint32_t Flags;
  uint32_t SplitZipParts;
  uint32_t SeqID;
  int16_t SeqNum;
  int16_t DependsOn;
  uint8_t LastAction; // a TCopyMode
  int8_t CPKind;
};
#pragma pack(pop)
static_assert(sizeof(tDBFileRec) == 42);
static_assert(offsetof(tDBFileRec, LastActionTime) == 16);
static_assert(offsetof(tDBFileRec, Flags) == 24);
static_assert(offsetof(tDBFileRec, SeqNum) == 36);
static_assert(offsetof(tDBFileRec, LastAction) == 40);

// The unproven-time bit for a slot written with this time and size from an
// entry side; Proven: the run compared or copied the file.
uint32_t UnprovenTimeFlag(const TSideReading& R, bool File, TFileTime Time, int64_t Size,
                          bool Proven, const tDBFileRec& Old);

// Indexed by volume slot 1 to 5; any other index raises ERangeError.
template <class T> struct TVolArray {
  T Slot[DBVolSlots];
  T& operator[](int32_t VolIdx) { return Slot[Check(VolIdx)]; }
  const T& operator[](int32_t VolIdx) const { return Slot[Check(VolIdx)]; }
  static int32_t Check(int32_t VolIdx);
};
using TDBFileRecVolArray = TVolArray<tDBFileRec>;
using TAnsiStringVolArray = TVolArray<AnsiString>;
using TVolCountArray = TVolArray<int32_t>;
static_assert(sizeof(TDBFileRecVolArray) == 210);
static_assert(sizeof(TVolCountArray) == 20);

enum tRecordTypes : uint8_t { rtMain, rtMD5, rtAlternates, rtUnused, rtAny };

using PInt64Array = std::vector<int64_t>*;

// One entry read or written through the interface.
struct tDatabaseRec {
  tRecordTypes RecordType = rtMain;
  int64_t FileID = 0;
  UTF8String NameUTF8; // path below the database root, "\" first
  TDBFileRecVolArray VolData{};
  TAnsiStringVolArray OrigNamesUTF8{};
  int64_t ParentID = 0;

  UnicodeString GetName() const;
  void SetName(const UnicodeString& Name);
  void FillFromEntry(const TFileListEntry& Entry, int32_t LeftIdx, int32_t RightIdx,
                     const UnicodeString& Name, const TSideReading& LeftRead = {},
                     const TSideReading& RightRead = {});
  static void MarkDataPresent(tDatabaseRec& Rec, tRecordTypes DataType, int32_t VolIdx);
  static bool MatchesSizeAndTime(const tDatabaseRec& Rec, int64_t Size, TFileTime Time, int32_t Idx,
                                 bool IgnoreSeconds, bool IgnoreSmallTimeDifferences,
                                 bool IgnoreExactHourDifferences, int32_t MaxExactHourDiff,
                                 int32_t MaxSecondsDiff);
};
using PDatabaseRec = tDatabaseRec*;

void NewDatabaseRec(tDatabaseRec& Rec);
void ClearDatabaseRec(tDatabaseRec& Rec);
int32_t FindVolumeRecordIndex(const tDatabaseRec& Rec, int32_t Idx, int64_t Size, TFileTime Time,
                              bool IgnoreSeconds);

uint32_t EntryFlagsToDBFlags(uint32_t EntryFlags);
uint32_t DBFlagsToEntryFlags(uint32_t DBFlags);

// The database's configuration with the volume slots.
struct tDBConfigRec {
  TAnsiStringVolArray SysIDs{};
  TVolArray<uint32_t> VolIDs{}; // 0 = slot free
  TAnsiStringVolArray VolLabels{};
  TAnsiStringVolArray Paths{};
  TVolArray<TDateTime> LastUsed{};
  TVolArray<uint32_t> VolFlags{}; // 0x1 removable
  int64_t NextFileID = 0;
  TVolArray<int64_t> VolSizes{};
  int32_t Version = 0;
  int32_t FileCount = 0;
  AnsiString CloudCheckpoint;
};

// Identity of a URL volume (its host "/" path).
int32_t FTPHash(const UnicodeString& Text);

using TNotifyUnreadableFolderProc = std::function<void(const UnicodeString& APath)>;

// ---------------------------------------------------------------------------
// The interface

class tSyncDatabase : public TObject {
public:
  explicit tSyncDatabase(TObject* theProfile);
  ~tSyncDatabase() override;
  tSyncDatabase(const tSyncDatabase&) = delete;
  tSyncDatabase& operator=(const tSyncDatabase&) = delete;

  bool FInDumpDatabase = false;
  UnicodeString dbfilename;
  int32_t LeftVolIdx = 0, RightVolIdx = 0, ThirdVolIdx = 0;
  // When this run read each side: what the records it writes prove.
  TSideReading LeftReading, RightReading;
  UnicodeString LeftPathOffset, RightPathOffset;
  int64_t FastFolderSleeps = 0;
  bool ReadOnly = false, Open = false, Exclusive = false, NoMoreMemory = false;
  bool TakeFromPathIsRight = false;
  UnicodeString TakeFromPath;
  // Whether the run that opens the database was stopped: asked while the
  // open waits for the check of the file in another process. Unset, the
  // stop of the whole program (ProgramAbortFlag) counts.
  std::function<bool()> StopAsked;
  TQVCriticalSection CritSect;
  TObject* FProfile = nullptr;
  AnsiString CritSectOwnedBy;
  // Guards the tag alone: a waiting thread reads it for its checkpoint.
  std::mutex OwnerTagLock;
  int64_t WriteFFBlobCount = 0, ReadFastFolderCount = 0, WriteFastFolderCount = 0,
          FCSaveRecCounts = 0, FCLoadRecCounts = 0, FCAddRecCounts = 0, FCFindRecCounts = 0,
          FCSortRecCounts = 0, CommitCount = 0;
  std::atomic<int32_t> CompressionCount{0}, DecompressionCount{0};
  double CommitSeconds = 0, ReadFastFolderSeconds = 0, ReadFastFolderSecondsPartOne = 0,
         ReadFastFolderSecondsPartTwo = 0, ReadFastFolderSecondsBlob = 0,
         WriteFastFolderSeconds = 0, WriteFFFieldSeconds = 0, WriteFFBlobSeconds = 0,
         CompressionSeconds = 0, DecompressionSeconds = 0, OpenFolderSeconds = 0,
         FindParentSeconds = 0, AddRecordSeconds = 0, FindRecordSeconds = 0,
         AddAlternatesSeconds = 0, FCFindRecSeconds = 0, FCAddRecSeconds = 0, FCLoadRecSeconds = 0,
         FCSaveRecSeconds = 0, FCSortRecSeconds = 0;
  bool FCaseSensitive = false;

  // ---- virtual operations, in their declared order ----
  virtual int32_t CountFastFolders(int32_t& EntryCount) = 0;
  virtual bool LogDatabasePerformance();
  virtual bool PathTooLongForDB(const UnicodeString& s) = 0;
  virtual void ClearVolInAllRecords(int32_t vol) = 0;
  virtual int64_t AddRecord(const UnicodeString& path, tDatabaseRec& rec, bool PathisHandled,
                            bool DoNotCheckExisting, bool UnlockImmediately) = 0;
  virtual int64_t UpdateRecord(const UnicodeString& path, int64_t num, tDatabaseRec& rec,
                               bool PathisHandled, bool UnlockImmediately) = 0;
  virtual bool RenameEntryInDatabase(const UnicodeString& path, const UnicodeString& newname,
                                     bool isFolder) = 0;
  virtual bool DeleteRecordByID(int64_t ID) = 0;
  virtual bool DeleteRecord(const UnicodeString& path);
  virtual bool DeleteRecord(UnicodeString& path, bool PathisHandled);
  virtual int64_t FindRecord(UnicodeString& path, bool NeedExactMatch, bool PreferUnicode,
                             bool PathisHandled, bool UnlockImmediately) = 0;
  virtual bool ReadRecord(int64_t num, tDatabaseRec& rec) = 0;
  virtual bool ReadConfig(tDBConfigRec& rec) = 0;
  virtual bool WriteConfig(const tDBConfigRec& rec) = 0;
  virtual bool DeleteBinaryRecords(int64_t FileID, tRecordTypes _RecordType, int32_t VolIdx,
                                   int64_t SeqID, int64_t MinSeqNumber) = 0;
  virtual void EnsureFolderExistsInDB(int64_t AFolderID) = 0;
  virtual bool AddBinaryData(tDatabaseRec& rec, tRecordTypes DataType, const TDBByteArray& data,
                             uint16_t SliceSize, uint32_t SeqID, uint32_t SeqNum, int32_t VolIdx,
                             const UnicodeString& PathName, int64_t DependsOnSeqNum,
                             int32_t CheckpointKind, const UnicodeString& DependsOnPathName,
                             const AnsiString& RawData) = 0;
  // A new array the caller owns; nullptr when nothing is stored. A read
  // that fails raises EDBException naming the database file.
  virtual TDBByteArray* GetBinaryData(int64_t FileID, tRecordTypes DataType, int32_t& SliceSize,
                                      int32_t& SeqID, int32_t& SeqNum, int32_t VolIdx,
                                      int32_t DesiredKind, int32_t MaxDistanceDays, int32_t& Flags,
                                      int32_t& GotKind, UnicodeString* PathName,
                                      AnsiString* PRawData) = 0;
  virtual bool RenameBinaryRecords(int64_t OldFileID, int64_t NewFileID, int64_t NewParentID,
                                   int32_t VolIdx, const UnicodeString& lookfor,
                                   const UnicodeString& replacewith) = 0;
  virtual bool BinaryDataPresentForEncodedName(int64_t FileID, int32_t VolIdx,
                                               const UnicodeString& EncodedName) = 0;
  virtual bool BinaryDataIsCurrentFor(int64_t FileID, int32_t VolIdx, TFileTime FileTime,
                                      int64_t FileSize, bool IgnoreSmallTimeDifferences,
                                      bool IgnoreExactHourDifferences, uint32_t Flags,
                                      int32_t MaxExactHourDiff, int32_t MaxSecondsDiff) = 0;
  virtual void MarkFolderReadability(const UnicodeString& Path, const UnicodeString& Reason,
                                     int32_t VolIdx, bool isReadable) = 0;
  virtual void CheckDatabaseAfterOpen() {}
  virtual bool OpenDatabase(const UnicodeString& pathname, bool _ReadOnly, bool CanRecurse,
                            bool _Exclusive, bool _CaseSensitive) = 0;
  virtual bool CloseDatabase(bool CouldBeIncomplete, bool CanReportException,
                             TDateTime JobStartedAt) = 0;
  virtual int64_t DatabaseBinarySize() = 0;
  virtual void DumpDatabase(const UnicodeString& fn) = 0;
  virtual void FixDatabase() = 0;
  virtual bool DeleteDatabase() = 0;
  virtual int64_t GenerateNextFileID() = 0;
  virtual int64_t GenerateNextFastFolderID() = 0;
  virtual bool AddAlternates(tDatabaseRec& dbrec, int64_t Idx, const TFileListEntry& rec) = 0;
  virtual TAlternateFileNames* GetAlternates(const tDatabaseRec& dbrec, int64_t Idx, int32_t VolIdx,
                                             PInt64Array seqids, PInt64Array seqnums,
                                             PInt64Array depons, PInt64Array kinds) = 0;
  virtual bool DeleteFolderContents(const UnicodeString& path, bool PathisHandled,
                                    bool Recursive) = 0;
  virtual void DeleteAllEntries() = 0;
  virtual bool WriteFolderContents(const UnicodeString& FolderPath, TFolderContents* fc,
                                   int32_t& ID, bool ExistsAlready, int32_t FileCount,
                                   int32_t EntryCount, int32_t FolderCount, int64_t MaxFileID,
                                   const TVolCountArray& VolCounts) = 0;
  // False (ID 0) only when the folder is not stored; a failed read or a
  // damaged stream raises, so that it never reads as an empty folder.
  virtual bool ReadFolderContents(UnicodeString& FolderPath, TFolderContents* fc, int32_t& ID) = 0;
  virtual int32_t GetFolderID(const UnicodeString& FolderPath) = 0;
  virtual TDateTime GetLastMD5DateWithKindUTC(int64_t FileID, int64_t VolIdx,
                                              int32_t& FoundCPKind) = 0;
  virtual int64_t GetMaxSequenceNumber(int64_t FileID, int64_t VolIdx, int64_t SeqID) = 0;
  virtual void CountFiles() = 0;
  virtual bool AnyEntriesForVolumeIdx(int32_t VolIdx) = 0;
  virtual UnicodeString StatisticsString() = 0;
  virtual bool IsEmpty();
  virtual bool AdvanceToNextFile(int64_t& idx,
                                 const TNotifyUnreadableFolderProc& OnNotifyUnreadableFolder) = 0;
  virtual UnicodeString SyncDBExtension(bool CaseSensitive) = 0;
  virtual bool SaveEntryFirst() = 0;
  virtual bool isSQL() = 0;
  virtual int64_t GotoFolder(const UnicodeString& Path, bool PathisHandled, int32_t Limit,
                             int32_t VolIdx, bool& MarkedUnreadable) = 0;
  virtual bool StartTraverseFastFolders() = 0;
  virtual bool AdvanceToNextFastFolder() = 0;
  virtual void UnlockListUsage(int64_t idx, const UnicodeString& where) = 0;
  // Makes the changes so far lasting (a killed process keeps them).
  virtual void Commit() {}

  // ---- the lock ----
  void Enter(const AnsiString& Where);
  void Leave();

  // ---- volume slots ----
  void DetermineDatabaseVolIndices(const UnicodeString& LeftPath, const UnicodeString& RightPath,
                                   UnicodeString& DBLeftPath, UnicodeString& DBRightPath,
                                   bool CalcOffsetsOnly);
  bool DetermineLeftVolIdx(const UnicodeString& s, const UnicodeString& differentfrom,
                           const UnicodeString& profilepath, bool CalcOffsetsOnly, bool SameDrives);
  bool DetermineRightVolIdx(const UnicodeString& s, int32_t differentfrom,
                            const UnicodeString& profilepath, bool CalcOffsetsOnly,
                            bool SameDrives);
  int32_t DetermineVolIdx(const UnicodeString& s, const UnicodeString& differentfrom,
                          bool SameDrives);
  bool SlotHeldSide(const tDBConfigRec& Before, int32_t Slot, const UnicodeString& Path) const;
  void DropHistoryOfOtherSides(const tDBConfigRec& Before, const UnicodeString& Left,
                               const UnicodeString& Right);
  bool DetermineThirdVolIdx();
  // Set when the binding found the database's records made for other
  // folders and dropped them.
  bool HistoryOfOtherSidesDropped = false;
  static void CheckFileRecord(tDBFileRec& rec);
  void RunTests() {}

  // ---- record maintenance ----
  int64_t AddRecord(const TFileListEntry& rec, bool MightBeListedAlready, bool RemoveBinaryRecords,
                    tRecordTypes RemoveTypes, bool DoNotCheckExisting, bool UnlockImmediately);
  // What one record update found: the record could not be read, it was
  // current already, it was rewritten, or its rewrite failed. One read of
  // the record serves the comparison and the answer.
  enum class TRecordUpdate { Unreadable, Current, Updated, NotWritten };
  TRecordUpdate UpdateRecordIfChanged(TFileListEntry& rec, int64_t num, bool PreserveExistingFlags,
                                      bool ForceUpdateLastActionTimeLeft,
                                      bool ForceUpdateLastActionTimeRight, bool UnlockImmediately);
  // The record says what the entry is on both bound slots, as
  // UpdateRecordIfChanged would find it (a record with alternate names is
  // never taken for current here).
  bool RecordIsCurrentFor(const tDatabaseRec& DBRec, const TFileListEntry& rec) const;
  // Whether a side's slot of the record holds a time that proves nothing.
  bool RecordTimeUnproven(const tDatabaseRec& DBRec) const;
  // True only when the record was rewritten.
  bool UpdateRecordAsNeeded(TFileListEntry& rec, int64_t num, bool PreserveExistingFlags,
                            bool ForceUpdateLastActionTimeLeft, bool ForceUpdateLastActionTimeRight,
                            bool UnlockImmediately);
  int64_t UpdateRecordOnlyIfVolNotThereYet(const TFileListEntry& rec, bool UnlockImmediately);
  int64_t ReadRecord(UnicodeString path, tDatabaseRec& rec, bool PathisHandled,
                     bool UnlockImmediately);
  void UpdateForFolderDeletion(const UnicodeString& path, bool IsLeft, bool PathisHandled);
  void UpdateForFolderExistence(const UnicodeString& path, bool PathisHandled);
  void MakeSurePathExists(UnicodeString Path, UnicodeString EncryptedPath, int32_t VolIdx,
                          TFileTime Timestamp, bool PathisHandled, bool CanRecurse,
                          bool ReallyReallyRecurse);
  UnicodeString CalculatePathOffset(UnicodeString a, UnicodeString b);
  UnicodeString HandleOffset(const UnicodeString& path);
  UnicodeString HandleTheOffset(const UnicodeString& path, UnicodeString offset,
                                UnicodeString takefrom);
  bool OffsetsOK();
  int64_t PrepareAddRecord(const UnicodeString& path, tDatabaseRec& rec, bool PathisHandled,
                           UnicodeString& HandledPath, UnicodeString& Parent, UTF8String& PathUTF,
                           bool& Done, bool UnlockImmediately);
  int64_t PrepareFindRecord(UnicodeString& path, bool PathIsHandled, UnicodeString& usepath);

  // The database path of an entry: left sub-path, "\", name, normalised.
  static UnicodeString EntryDBPath(const TFileListEntry& rec);

private:
  void UpdateFolderRecord(const UnicodeString& path, bool PathisHandled, TCopyMode Action,
                          uint32_t Flags, const char16_t* UnlockName);
  void MakeSurePathExistsLocked(const UnicodeString& Path, const UnicodeString& EncryptedPath,
                                int32_t VolIdx, TFileTime Timestamp, bool PathisHandled,
                                bool CanRecurse, bool ReallyReallyRecurse);
};
using PSyncDatabase = tSyncDatabase*;

// Enters the database lock for a scope.
class TDBLock {
public:
  TDBLock(tSyncDatabase& DB, const AnsiString& Where) : FDB(DB) { FDB.Enter(Where); }
  ~TDBLock() { FDB.Leave(); }
  TDBLock(const TDBLock&) = delete;
  TDBLock& operator=(const TDBLock&) = delete;

private:
  tSyncDatabase& FDB;
};

// Shared by all databases of the process: connecting, creating, upgrading.
TQVCriticalSection& DBGlobalCritSect();

// Database paths: "\" delimiters, no doubled "\", no trailing "\" (the
// root is "\"), Unicode form C. Share-marker paths are kept as they are.
UnicodeString NormalizeDBPath(const UnicodeString& Path);
// The database path of an entry whose sub path and name are printable ASCII
// without ":" and "/", with no doubled or trailing delimiter and no ".."
// part: sub path, "\" and name as they stand, which every cleaning of a
// database path leaves so. False (Path untouched) for any other entry.
bool PlainEntryDBPath(const TFileListEntry& E, UnicodeString& Path);

// ---------------------------------------------------------------------------
// Folder contents

// Data of one alternate name.
class TAlternatesInfo : public TObject {
public:
  int32_t Kind = 0;
  int32_t SeqID = 0;
  int32_t SeqNum = 0;
  int32_t DependsOnSequenceNumber = 0;
  UTF8String DependsOnPathnameUTF8;
};

// One item of a folder.
class TEntryInfo : public TObject {
public:
  struct TAlternate {
    UTF8String NameUTF8;
    std::unique_ptr<TAlternatesInfo> Info; // none only in damaged data
  };
  // Alternate names; empty when the item has none.
  std::vector<TAlternate> AlternatesUTF8;
  TDBFileRecVolArray VolData{};
  TAnsiStringVolArray OrigNamesUTF8{};
  int64_t FileID = 0;

  void ClearAlternates() { AlternatesUTF8.clear(); }
  bool IsFolder() const;
};

// The in-memory contents of one folder. Records are addressed by their
// 1-based position; 0 is "not found".
class TFolderContents : public TObject {
public:
  explicit TFolderContents(tSyncDatabase* ADB);
  ~TFolderContents() override;
  TFolderContents(const TFolderContents&) = delete;
  TFolderContents& operator=(const TFolderContents&) = delete;

  tSyncDatabase* DB;
  UnicodeString FolderPathW;
  UTF8String FolderPathUTF8;
  int32_t FolderID = 0;
  TQVCriticalSection CritSect;
  bool NeedToMakeSureFolderListedInParent = true;
  bool ExistsInDB = false;
  bool Changed = false;
  int64_t lastusedperfcounter = 0;
  int32_t FileCount = 0, FolderCount = 0;
  int64_t MaxFileID = 0;
  TVolCountArray VolCounts{};
  TVolArray<bool> MarkedUnreadable{};
  std::atomic<int32_t> UsageCount{0};
  std::atomic<int32_t> LockListCount{0};

  void Clear(bool ClearFolderIDandPath);
  void Enter();
  void Leave();
  void EnterUsage();
  void LeaveUsage(const UnicodeString& where);
  void LockList();
  void UnlockList(const UnicodeString& where);
  void MakeSureListUnlockedInsideCS();
  void MakeSureListUnlockedAndEnterCS();
  void SortList();

  int64_t AddRecord(const UnicodeString& ItemName, tDatabaseRec& rec, bool DoNotCheckExisting,
                    bool LockList);
  bool UpdateRecord(int64_t num, tDatabaseRec& rec);
  int64_t FindRecord(const UnicodeString& ItemName);
  int64_t FindRecordUTF8(const UTF8String& ItemNameUTF8);
  int64_t ReadRecord(int64_t Idx, tDatabaseRec& rec);
  bool DeleteRecord(const UnicodeString& ItemName, bool& WasFolder);
  void ClearVolInAllRecords(int32_t vol);
  void CountEntry(const TEntryInfo& rec, int32_t Factor);
  bool AddAlternates(tDatabaseRec& dbrec, int64_t Idx, const TAlternateFileNames* Alternates,
                     int32_t VolIdx);
  TAlternateFileNames* GetAlternates(const tDatabaseRec& dbrec, int64_t Idx, int32_t VolIdx,
                                     PInt64Array seqids, PInt64Array seqnums, PInt64Array depons,
                                     PInt64Array kinds);

  void WriteToStream(TMemoryStream* Stream);
  void ReadFromStream(TMemoryStream* Stream);
  void ReadFromDatabase(const UnicodeString& APath);
  void WriteToDatabase();
  void DetermineFolderID();

  int64_t Count() const { return int64_t(FList.size()); }
  bool Empty() const { return FList.empty(); }
  bool Sorted() const { return FSortedCount == FList.size(); }
  // The item name at a 1-based position (UTF-8).
  const UTF8String& NameAt(int64_t Idx) const;
  TEntryInfo& InfoAt(int64_t Idx);

private:
  struct TItem {
    UTF8String Name;
    std::string Folded; // the case-folded name where it differs from Name
    std::unique_ptr<TEntryInfo> Info;
    const std::string& Key() const { return Folded.empty() ? Name : Folded; }
  };
  std::string KeyOf(const UTF8String& NameUTF8) const;
  // False when the name is its own key; else Folded is the key.
  bool FoldedKey(const UTF8String& NameUTF8, std::string& Folded) const;
  // Unchecked leaves a name out of order unchecked for duplicates: the
  // caller checks the whole list once.
  int64_t Append(UTF8String NameUTF8, std::unique_ptr<TEntryInfo> Info, bool Unchecked = false);
  void CheckNoDuplicates() const;
  void CheckPosition(int64_t Idx, const char* Where) const;
  bool HasKey(const std::string& Key);
  void BuildKeys();
  void CountEntryQuiet(const TEntryInfo& rec, int32_t Factor);
  std::unique_ptr<TEntryInfo> NewInfo();
  std::vector<TItem> FList;
  // Refuses duplicate names. Built only when a look-up or a change needs
  // it: a list in key order has no duplicates and is searched by halving,
  // and a listing only walks the records.
  std::unordered_set<std::string> FKeys;
  bool FKeysBuilt = false;
  // Entries of cleared contents, taken again by the next folder read.
  std::vector<std::unique_ptr<TEntryInfo>> FSpare;
  std::unique_ptr<TMemoryStream> FPlain; // room for a decompressed stream
  // The leading items in key order. Names added since stay behind them
  // until a look-up needs them in order: a folder filled one record at a
  // time is never sorted again for every record.
  size_t FSortedCount = 0;
  int64_t FindInUnsortedTail(const std::string& Key);
};
