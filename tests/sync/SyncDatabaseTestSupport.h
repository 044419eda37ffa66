// A database of file states that stores nothing: every abstract operation
// answers "failed" or "none". Tests derive from it and fill in what they use.
#pragma once

#include "SyncDatabase.h"

// Gives tests a database object that can be constructed with no storage behind it. Nearly all
// overrides ignore their arguments and return false, 0 or nullptr, so a caller takes its "nothing
// there" path. CloseDatabase and SaveEntryFirst answer true, and the two ID generators count
// upwards. The only state touched is those two counters and the Open flag, so nothing passed to an
// add or update can be read back later.
class TStubSyncDatabase : public tSyncDatabase {
public:
  explicit TStubSyncDatabase(TObject* Profile = nullptr) : tSyncDatabase(Profile) {}
  // The count is set as well as the result, so a caller that passes an uninitialised variable
  // still reads 0.
  int32_t CountFastFolders(int32_t& EntryCount) override {
    EntryCount = 0;
    return 0;
  }
  bool PathTooLongForDB(const UnicodeString&) override { return false; }
  void ClearVolInAllRecords(int32_t) override {}
  // Overriding this name hides the base's other overloads of it; the using-declaration further
  // down makes them callable again. A test class that overrides AddRecord itself hides them once
  // more and needs its own using-declaration.
  int64_t AddRecord(const UnicodeString&, tDatabaseRec&, bool, bool, bool) override { return 0; }
  int64_t UpdateRecord(const UnicodeString&, int64_t, tDatabaseRec&, bool, bool) override {
    return 0;
  }
  bool RenameEntryInDatabase(const UnicodeString&, const UnicodeString&, bool) override {
    return false;
  }
  bool DeleteRecordByID(int64_t) override { return false; }
  using tSyncDatabase::AddRecord;
  using tSyncDatabase::DeleteRecord;
  using tSyncDatabase::ReadRecord;
  // The path is taken by reference but stays as passed. The answer 0 cannot be mistaken for an ID
  // from GenerateNextFileID, whose first value is 1.
  int64_t FindRecord(UnicodeString&, bool, bool, bool, bool) override { return 0; }
  bool ReadRecord(int64_t, tDatabaseRec&) override { return false; }
  bool ReadConfig(tDBConfigRec&) override { return false; }
  bool WriteConfig(const tDBConfigRec&) override { return false; }
  bool DeleteBinaryRecords(int64_t, tRecordTypes, int32_t, int64_t, int64_t) override {
    return false;
  }
  void EnsureFolderExistsInDB(int64_t) override {}
  bool AddBinaryData(tDatabaseRec&, tRecordTypes, const TDBByteArray&, uint16_t, uint32_t, uint32_t,
                     int32_t, const UnicodeString&, int64_t, int32_t, const UnicodeString&,
                     const AnsiString&) override {
    return false;
  }
  // The reference parameters are not written, so after nullptr they still hold whatever the caller
  // put there.
  TDBByteArray* GetBinaryData(int64_t, tRecordTypes, int32_t&, int32_t&, int32_t&, int32_t, int32_t,
                              int32_t, int32_t&, int32_t&, UnicodeString*, AnsiString*) override {
    return nullptr;
  }
  bool RenameBinaryRecords(int64_t, int64_t, int64_t, int32_t, const UnicodeString&,
                           const UnicodeString&) override {
    return false;
  }
  bool BinaryDataPresentForEncodedName(int64_t, int32_t, const UnicodeString&) override {
    return false;
  }
  bool BinaryDataIsCurrentFor(int64_t, int32_t, TFileTime, int64_t, bool, bool, uint32_t, int32_t,
                              int32_t) override {
    return false;
  }
  void MarkFolderReadability(const UnicodeString&, const UnicodeString&, int32_t, bool) override {}
  // Fails without touching Open, so a test that needs an open database has to override this or set
  // the flag itself.
  bool OpenDatabase(const UnicodeString&, bool, bool, bool, bool) override { return false; }
  // Succeeds even if nothing was opened, and clears a flag that a test has set.
  bool CloseDatabase(bool, bool, TDateTime) override {
    Open = false;
    return true;
  }
  int64_t DatabaseBinarySize() override { return 0; }
  void DumpDatabase(const UnicodeString&) override {}
  void FixDatabase() override {}
  bool DeleteDatabase() override { return false; }
  int64_t GenerateNextFileID() override { return ++FNextFileID; }
  int64_t GenerateNextFastFolderID() override { return ++FNextFolderID; }
  bool AddAlternates(tDatabaseRec&, int64_t, const TFileListEntry&) override { return false; }
  TAlternateFileNames* GetAlternates(const tDatabaseRec&, int64_t, int32_t, PInt64Array,
                                     PInt64Array, PInt64Array, PInt64Array) override {
    return nullptr;
  }
  bool DeleteFolderContents(const UnicodeString&, bool, bool) override { return false; }
  void DeleteAllEntries() override {}
  bool WriteFolderContents(const UnicodeString&, TFolderContents*, int32_t&, bool, int32_t, int32_t,
                           int32_t, int64_t, const TVolCountArray&) override {
    return false;
  }
  // ID is cleared even though the read fails, so no folder ID from an earlier call survives in the
  // caller's variable.
  bool ReadFolderContents(UnicodeString&, TFolderContents*, int32_t& ID) override {
    ID = 0;
    return false;
  }
  int32_t GetFolderID(const UnicodeString&) override { return 0; }
  TDateTime GetLastMD5DateWithKindUTC(int64_t, int64_t, int32_t& FoundCPKind) override {
    FoundCPKind = 0;
    return 0;
  }
  int64_t GetMaxSequenceNumber(int64_t, int64_t, int64_t) override { return 0; }
  void CountFiles() override {}
  bool AnyEntriesForVolumeIdx(int32_t) override { return false; }
  UnicodeString StatisticsString() override { return {}; }
  // The first call already ends a walk over the files: the position stays as passed and the
  // callback is not called.
  bool AdvanceToNextFile(int64_t&, const TNotifyUnreadableFolderProc&) override { return false; }
  // The two modes get different extensions, so file names built from them stay apart.
  UnicodeString SyncDBExtension(bool CaseSensitive) override {
    return CaseSensitive ? u".syncfdbcs" : u".syncfdb";
  }
  bool SaveEntryFirst() override { return true; }
  bool isSQL() override { return false; }
  int64_t GotoFolder(const UnicodeString&, bool, int32_t, int32_t, bool&) override { return 0; }
  bool StartTraverseFastFolders() override { return false; }
  bool AdvanceToNextFastFolder() override { return false; }
  void UnlockListUsage(int64_t, const UnicodeString&) override {}

protected:
  // Holds the last ID given out; the increment comes before the return, so the calls yield 1, 2,
  // 3.
  int64_t FNextFileID = 0;
  // Starts one higher than the file counter, so the first folder ID is 2 and the generator does
  // not give out 1.
  int64_t FNextFolderID = 1;
};
