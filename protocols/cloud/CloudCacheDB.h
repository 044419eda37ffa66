// The cloud cache database as the storage core sees it: one record per item
// of the base folder's subtree under its full path, the change-feed
// checkpoint, the list of folder IDs seen in change data, and the identity of
// the account and base folder the file was written for. The core does not
// link the database of file states; the program fills TCloudCacheDBHooks at
// start with an opener over it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "SysUtils.h"

class TCustomCloudStorage;
class TCustomCloudItem;

// One record, in the database's terms: volume record 1 (size, FILETIME,
// flags) and the five original names (UTF-8 bytes).
struct TCloudCacheRecord {
  UnicodeString Name; // the database path: "\" delimited, one leading "\"
  int64_t FileSize = 0;
  int64_t FileTime = 0;
  uint32_t Flags = 0;
  AnsiString OrigNames[5];
};

// Record flags of volume 1.
constexpr uint32_t cCacheRecFileFlags = 0x4003;
constexpr uint32_t cCacheRecFolderFlags = 0x4007;
constexpr uint32_t cCacheRecFolderBit = 0x4;
// The binary records of the file.
constexpr int64_t cFolderIDsRecordID = 2147483647;
constexpr int64_t cIdentityRecordID = 2147483646;

// An open cache database. Calls are serialised by the database itself.
class TCloudCacheDB {
public:
  virtual ~TCloudCacheDB() = default;
  virtual UnicodeString FileName() = 0;
  virtual UnicodeString StatisticsString() = 0;
  virtual AnsiString ReadCheckpoint() = 0;
  // Writes the configuration with this checkpoint.
  virtual void WriteCheckpoint(const AnsiString& Checkpoint) = 0;
  // Record number (> 0) with the folder's list kept locked, else <= 0.
  virtual int64_t FindRecord(UnicodeString& Path) = 0;
  virtual void UnlockListUsage(int64_t Num, const UnicodeString& Where) = 0;
  virtual bool ReadRecord(int64_t Num, TCloudCacheRecord& Rec) = 0;
  virtual void AddRecord(const UnicodeString& Path, const TCloudCacheRecord& Rec) = 0;
  // Updates the record Num (its list stays locked).
  virtual void UpdateRecord(const UnicodeString& Path, int64_t Num,
                            const TCloudCacheRecord& Rec) = 0;
  virtual bool DeleteRecord(const UnicodeString& Path) = 0;
  virtual bool DeleteFolderContents(const UnicodeString& Path, bool Recursive) = 0;
  virtual bool RenameEntryInDatabase(const UnicodeString& FromPath, const UnicodeString& ToPath,
                                     bool isFolder) = 0;
  virtual void DeleteAllEntries() = 0;
  virtual void MarkFolderReadability(const UnicodeString& Path, const UnicodeString& Reason,
                                     bool Readable) = 0;
  virtual bool PathTooLongForDB(const UnicodeString& Path) = 0;
  // Traversal of every record in the order of the folders' paths (parents
  // first): a handle < 1 when there is none.
  virtual int64_t GotoFirst() = 0;
  virtual bool AdvanceToNextFile(int64_t& Handle,
                                 const std::function<void(const UnicodeString&)>& OnUnreadable) = 0;
  // A binary record of the file (data type 1, volume 1, kind 0); writing
  // replaces the one of the same ID.
  virtual void PutBinary(int64_t FileID, const UnicodeString& PathName, const AnsiString& Data) = 0;
  // False when there is no such record.
  virtual bool GetBinary(int64_t FileID, AnsiString& Data) = 0;
  virtual void Commit() = 0;
  virtual void CommitNow() = 0;
  // Closes the file; raises on failure.
  virtual void Close() = 0;
};

struct TCloudCacheDBHooks {
  // Opens (creating when needed) the cache database Name (without folder
  // and extension) in the program's database folder for Drive; CopyFrom
  // names an older file to start from when Name does not exist yet. Name
  // may come back changed. nullptr or a throw when it cannot be opened.
  static std::function<std::unique_ptr<TCloudCacheDB>(
      TCustomCloudStorage* Drive, UnicodeString& Name, const UnicodeString& CopyFrom)>
      Open;
  // Deletes a cache database file (full path); true when gone.
  static std::function<bool(const UnicodeString& FileName)> DeleteFile;
  // The program's database folder (for removing older versions).
  static std::function<UnicodeString()> Folder;
};

// The record paths: names after one leading "\" and between each other
// "\"; in a name "%" stands as "%25" and "\" as "%5C", so that every name,
// one holding a backslash too, reads back as itself and meets no other
// path. Files of the former form (names taken as they were) carry another
// identity and are rebuilt.
UnicodeString CloudCacheDBName(const UnicodeString& Name);
// A "/" path (names as they are) in the database's form, and back; neither
// adds or removes a leading delimiter.
UnicodeString CloudPathToCacheDB(const UnicodeString& Path);
UnicodeString CacheDBPathToCloud(const UnicodeString& DBPath);

// The record of an item and back (UseFileIDs: original name 1 holds the ID).
void CloudItemToCacheRecord(TCustomCloudItem* Item, const UnicodeString& DBPath, bool UseFileIDs,
                            TCloudCacheRecord& Rec);
// FILETIME count of a date-time without any zone shift, and back.
int64_t CloudDateToCacheFileTime(TDateTime D);
TDateTime CacheFileTimeToCloudDate(int64_t FT);

// Raw DEFLATE (level 9, memory level 9) and back; Inflate raises on damage.
AnsiString CloudDeflateRaw(const AnsiString& Data);
AnsiString CloudInflateRaw(const AnsiString& Data);

// The cache file's name without folder and extension:
// "<ProtocolName>_Cache_<key><Version>".
UnicodeString CloudCacheDBBaseName(TCustomCloudStorage* Drive, const UnicodeString& ProtocolName);

// The hashes kept of one file (CloudKeptHashes.cpp), in lower case, either
// empty: of the bytes both sides last held, and of bytes that came down
// since (a later write of the first clears it).
struct TKeptHash {
  AnsiString Both, CameDown;
  bool operator==(const TKeptHash&) const = default;
};
// The record of the hashes kept of the file FileID: the path "\" and the
// ID, file flags, original name 1 the hash both sides held, name 2 the one
// that came down. Reading is false for a record of another layout.
UnicodeString KeptHashRecordPath(const UTF8String& FileID);
TCloudCacheRecord KeptHashRecord(const UTF8String& FileID, const TKeptHash& Kept);
bool ReadKeptHashRecord(const TCloudCacheRecord& Rec, TKeptHash& Kept);

// The configuration record's part the cloud layer keeps.
struct TCloudCacheConfig {
  AnsiString CloudCheckpoint;
};
