// The database of file states at the end of a pass: a record that cannot be
// written is reported and the database is then closed as possibly
// incomplete, never as complete; the closing line of the run log; a failed
// close; a database that is not open is not closed again.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "../SyncDatabaseTestSupport.h"
#include "../SyncProfileRunFileActionsTestSupport.h"

namespace {

// Records how it is closed; AddRecord answers AddResult (below 1: failed).
class TClosingDatabase : public TStubSyncDatabase {
public:
  using TStubSyncDatabase::AddRecord;
  int64_t AddResult = 0;
  bool ThrowOnClose = false;
  int Closes = 0;
  bool ClosedIncomplete = false;
  int64_t AddRecord(const UnicodeString&, tDatabaseRec&, bool, bool, bool) override {
    return AddResult;
  }
  bool CloseDatabase(bool CouldBeIncomplete, bool, TDateTime) override {
    ++Closes;
    ClosedIncomplete = CouldBeIncomplete;
    if (ThrowOnClose) throw Exception(u"disk gone");
    Open = false;
    return true;
  }
  UnicodeString StatisticsString() override { return u"2 files"; }
  // Lookups by path, and a record found for every path when FoundID > 0.
  std::vector<std::string> Looked;
  int64_t FoundID = 0;
  int Updates = 0;
  int64_t FindRecord(UnicodeString& path, bool, bool, bool, bool) override {
    Looked.push_back(Native(path));
    return FoundID;
  }
  bool ReadRecord(int64_t, tDatabaseRec&) override { return FoundID > 0; }
  int64_t UpdateRecord(const UnicodeString&, int64_t, tDatabaseRec&, bool, bool) override {
    ++Updates;
    return 1;
  }
};

struct TEndCase {
  TFileActionsRun Run;
  TRunLogCapture Log;
  TClosingDatabase* DB;
  TEndCase() {
    auto D = std::make_unique<TClosingDatabase>();
    D->Open = true;
    D->dbfilename = u"/x/profile.syncfdb";
    DB = D.get();
    Run.Database = std::move(D);
    Run.RunningUnattended = true;
  }
};

} // namespace

TEST(SyncProfileRunEndOfPass, FailedRecordIsReportedAndDatabaseNotSavedAsComplete) {
  TEndCase C;
  TFileListEntry* E = C.Run.AddEntry("f.txt", "/l", "/r", "\\sub", true, true);
  C.Run.UpdateTheDatabaseForThisItem(E, 1);
  EXPECT_EQ(C.Run.DatabaseUpdatesFailed.load(), 1);
  EXPECT_EQ(C.Run.NotifCounterCheck, 1);
  EXPECT_TRUE(C.Log.Has("Database Exception")) << C.Log.Text();
  C.Run.CloseTheDatabase();
  EXPECT_EQ(C.DB->Closes, 1);
  EXPECT_TRUE(C.DB->ClosedIncomplete);
  EXPECT_TRUE(C.Log.Has("database updates failed")) << C.Log.Text();
}

TEST(SyncProfileRunEndOfPass, GoodPassIsSavedWithItsLine) {
  TEndCase C;
  C.DB->AddResult = 7;
  TFileListEntry* E = C.Run.AddEntry("f.txt", "/l", "/r", "", true, true);
  C.Run.UpdateTheDatabaseForThisItem(E, 1);
  EXPECT_EQ(C.Run.DatabaseUpdatesFailed.load(), 0);
  EXPECT_EQ(C.Run.NotifCounterAdd, 1);
  C.Run.CloseTheDatabase();
  EXPECT_FALSE(C.DB->ClosedIncomplete);
  EXPECT_TRUE(C.Log.Has("\nReferenzdatenbank gespeichert als /x/profile.syncfdb (2 files)"))
      << C.Log.Text();
  // Closed: not closed again.
  C.Run.CloseTheDatabase();
  EXPECT_EQ(C.DB->Closes, 1);
}

TEST(SyncProfileRunEndOfPass, SkipOrAbortClosesAsIncomplete) {
  TEndCase C;
  C.Run.UserHasClickedSkipOrAbort = true;
  C.Run.CloseTheDatabase();
  EXPECT_TRUE(C.DB->ClosedIncomplete);
}

TEST(SyncProfileRunEndOfPass, FailedCloseIsReported) {
  TEndCase C;
  C.DB->ThrowOnClose = true;
  C.Run.CloseTheDatabase();
  EXPECT_TRUE(C.Log.Has("FEHLER beim Speichern der Referenzdatenbank /x/profile.syncfdb"))
      << C.Log.Text();
  EXPECT_FALSE(C.Log.Has("Referenzdatenbank gespeichert"));
}

TEST(SyncProfileRunEndOfPass, CreatedFoldersUnderEitherBaseAreRecorded) {
  TEndCase C;
  C.Run.RealLeftPath = u"/l";
  C.Run.RealRightPath = u"/r/";
  for (const char16_t* Line : {u"/l/a/b", u"  /r/c  ", u"/other/x", u"   ", u"/l/", u"/lx/y"})
    C.Run.CreatedFolders->Add(Line);
  C.Run.DoRememberCreatedFolders();
  ASSERT_EQ(C.DB->Looked.size(), 3u);
  std::sort(C.DB->Looked.begin(), C.DB->Looked.end());
  EXPECT_EQ(C.DB->Looked[0], "\\");
  EXPECT_EQ(C.DB->Looked[1], "\\a\\b");
  EXPECT_EQ(C.DB->Looked[2], "\\c");
}

TEST(SyncProfileRunEndOfPass, DeletionThatDidNotHappenKeepsTheRecord) {
  TEndCase C;
  C.DB->FoundID = 5;
  TFileListEntry* E = C.Run.AddEntry("f.txt", "/l", "/r", "", true, true);
  E->PlannedCopyMode = cmDelete;
  E->CopyMode = cmNot;
  C.Run.UpdateTheDatabaseForThisItem(E, 1);
  EXPECT_EQ(C.DB->Updates, 0);
  EXPECT_EQ(C.Run.DatabaseUpdatesFailed.load(), 0);
}
