// The SQL layer of the database of file states on its own: the record-level
// slots belong to the fast layer above and answer "none" here. Used by the
// tests and the benchmark.
#pragma once

#include "SyncSQLDatabase.h"

class TSQLOnlyDatabase : public tSQLSyncDatabase {
public:
  int64_t AddRecord(const UnicodeString&, tDatabaseRec&, bool, bool, bool) override { return 0; }
  int64_t UpdateRecord(const UnicodeString&, int64_t, tDatabaseRec&, bool, bool) override {
    return 0;
  }
  bool RenameEntryInDatabase(const UnicodeString&, const UnicodeString&, bool) override {
    return false;
  }
  bool DeleteRecordByID(int64_t) override { return false; }
  int64_t FindRecord(UnicodeString&, bool, bool, bool, bool) override { return 0; }
  void EnsureFolderExistsInDB(int64_t) override {}
  void FixDatabase() override {}
  bool AddAlternates(tDatabaseRec&, int64_t, const TFileListEntry&) override { return false; }
  bool DeleteFolderContents(const UnicodeString&, bool, bool) override { return false; }
  UnicodeString StatisticsString() override { return {}; }
  void UnlockListUsage(int64_t, const UnicodeString&) override {}
};
