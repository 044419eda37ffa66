#include <gtest/gtest.h>

#include <map>
#include <tuple>

#include "../SyncDatabaseTestSupport.h"
#include "../SyncProfileRunPoolTestSupport.h"

namespace {

// A database that keeps records in memory by path and can refuse to add.
class TMemoryDB : public TStubSyncDatabase {
public:
  TMemoryDB() {
    LeftVolIdx = 1;
    RightVolIdx = 2;
    Open = true;
  }
  bool RefuseAdd = false;
  std::map<UnicodeString, tDatabaseRec> Recs;
  std::vector<UnicodeString> Deleted;
  int64_t AddRecord(const UnicodeString& Path, tDatabaseRec& Rec, bool, bool, bool) override {
    if (RefuseAdd) return 0;
    Recs[Path] = Rec;
    return int64_t(Recs.size());
  }
  int64_t UpdateRecord(const UnicodeString& Path, int64_t ID, tDatabaseRec& Rec, bool,
                       bool) override {
    if (Path.empty()) return UpdateRecord(ID, Rec);
    Recs[Path] = Rec;
    return ID;
  }
  bool DeleteRecord(const UnicodeString& Path) override {
    Deleted.push_back(Path);
    return Recs.erase(Path) > 0;
  }
  int64_t FindRecord(UnicodeString& Path, bool, bool, bool, bool) override {
    int64_t ID = 0;
    for (const auto& [P, R] : Recs) {
      ++ID;
      if (Key(P) == Key(Path)) return ID;
    }
    return 0;
  }
  bool ReadRecord(int64_t ID, tDatabaseRec& Rec) override {
    for (const auto& [P, R] : Recs)
      if (--ID == 0) {
        Rec = R;
        return true;
      }
    return false;
  }
  int64_t UpdateRecord(int64_t ID, tDatabaseRec& Rec) {
    for (auto& [P, R] : Recs)
      if (--ID == 0) R = Rec;
    return 1;
  }
  std::vector<std::tuple<int64_t, int64_t, int32_t>> Renamed;
  bool RenameBinaryRecords(int64_t OldID, int64_t NewID, int64_t, int32_t Vol, const UnicodeString&,
                           const UnicodeString&) override {
    Renamed.emplace_back(OldID, NewID, Vol);
    return true;
  }
  static std::string Key(UnicodeString P) {
    std::string K = Native(P);
    for (char& C : K)
      if (C == '\\') C = '/';
    if (!K.empty() && K[0] != '/') K.insert(K.begin(), '/');
    return K;
  }
  using TStubSyncDatabase::AddRecord;
  using TStubSyncDatabase::ReadRecord;
};

class SyncProfileRunAfterCopy : public ::testing::Test {
protected:
  void SetUp() override {
    auto D = std::make_unique<TMemoryDB>();
    DB = D.get();
    P.Database = std::move(D);
  }
  TPoolTestRun P;
  TMemoryDB* DB = nullptr;
  TPoolFolders F;
  ThreadLogCapture Log{F.Tmp.File("run.log")};
};

TEST_F(SyncProfileRunAfterCopy, ASuccessfulCopyUpdatesTheEntryAndWritesItsRecord) {
  TFileListEntry* E = F.AddRow("a.txt", cmLeftToRight, "hello");
  RunPoolPass(P, F.Rows, F.R);
  EXPECT_EQ(ReadFileText(F.R + "/a.txt"), "hello");
  EXPECT_EQ(E->LastAction, cmLeftToRight);
  EXPECT_TRUE(E->GetExistsRight());
  EXPECT_EQ(E->RightSize, 5);
  EXPECT_EQ(E->RightTime, E->LeftTime);
  EXPECT_EQ(DB->Recs.size(), 1u);
  EXPECT_EQ(P.DatabaseUpdatesFailed.load(), 0);
  EXPECT_FALSE(P.DatabaseIncomplete());
}

// A record that cannot be written never fails the copy, but it is counted
// and the database is then not to be saved as complete.
TEST_F(SyncProfileRunAfterCopy, AFailedDatabaseUpdateIsCountedAndMarksTheDatabaseIncomplete) {
  DB->RefuseAdd = true;
  F.AddRow("a.txt", cmLeftToRight, "hello");
  F.AddRow("b.txt", cmLeftToRight, "world");
  RunPoolPass(P, F.Rows, F.R);
  EXPECT_EQ(P.SR->FilesCopiedL2R.load(), 2);
  EXPECT_EQ(P.DatabaseUpdatesFailed.load(), 2);
  EXPECT_TRUE(P.DatabaseIncomplete());
  EXPECT_NE(Log.Text().find("Could not add to database (6): "), std::string::npos) << Log.Text();
}

TEST_F(SyncProfileRunAfterCopy, AFailedCopyThatTouchedTheDestinationLosesItsRecordOnlyForCopies) {
  for (TCopyMode M : {cmLeftToRight, cmDelete}) {
    SCOPED_TRACE(int(M));
    DB->Deleted.clear();
    TFileListEntry* E = F.AddRow("d" + std::to_string(int(M)), M, "x");
    TFileCopyClass C(P.BuildCopySettings(), &P);
    C.CopierState = csDone;
    C.DestinationAffected = true;
    C.ResultCode = 99;
    C.TheCopyMode = M;
    P.PerformStuffAfterCopying(&C, false, E, 99);
    EXPECT_EQ(DB->Deleted.size(), M == cmLeftToRight ? 1u : 0u);
    EXPECT_EQ(C.CopierState.load(), csReady);
  }
  EXPECT_EQ(P.SR->FilesReplacedR.load(), 0);
}

TEST_F(SyncProfileRunAfterCopy, ReplacedFilesAreCountedNewOnesMarked) {
  TFileListEntry* New = F.AddRow("n.txt", cmLeftToRight, "new");
  TFileListEntry* Old = F.AddRow("o.txt", cmLeftToRight, "replacement", "old");
  Old->LeftTime = Old->RightTime + 10000000LL * 7200;
  RunPoolPass(P, F.Rows, F.R);
  EXPECT_EQ(P.SR->FilesReplacedR.load(), 1);
  EXPECT_TRUE(New->ActionFlags & afCreatedDestination);
  EXPECT_FALSE(Old->ActionFlags & afCreatedDestination);
  EXPECT_EQ(ReadFileText(F.R + "/o.txt"), "replacement");
}

TEST_F(SyncProfileRunAfterCopy, MoveModeQueuesTheEmptiedFolderAndMarksTheSourceGone) {
  P.MoveFilesMode = mmMoveNormal;
  P.LeftToRight = true;
  P.RemoveEmptyFolders = true;
  P.RemoveFoldersListL = std::make_unique<TThreadsafeStringList>();
  TFileListEntry* Base = F.AddRow("top.txt", cmLeftToRight, "t");
  EXPECT_EQ(Base->GetLeftSubPath(), u"");
  TFileCopyClass C(P.BuildCopySettings(), &P);
  C.ResultCode = 0;
  C.TheCopyMode = cmLeftToRight;
  P.PerformStuffImmediatelyAfterCopyingL2R(Base, &C);
  EXPECT_EQ(P.RemoveFoldersListL->Count(), 0);
  Base->SetSubpath(u"sub", u"sub");
  P.PerformStuffImmediatelyAfterCopyingL2R(Base, &C);
  EXPECT_EQ(P.RemoveFoldersListL->Count(), 1);
  Base->LastAction = cmLeftToRight;
  P.UpdateEntryAfterCopyingWithDBHandling(Base, &C);
  EXPECT_FALSE(Base->GetExistsLeft());
}

TEST_F(SyncProfileRunAfterCopy, AnEntryWrittenUnderAnotherNameKeepsThatNameAsItsRightName) {
  TFileListEntry* E = F.AddRow("Name.txt", cmLeftToRight, "n");
  TFileCopyClass C(P.BuildCopySettings(), &P);
  C.TheActualFileNameAtDest = W(F.R + "/name.TXT");
  E->LastAction = cmLeftToRight;
  P.UpdateEntryAfterCopyingSimpleRecOnly(E, &C);
  EXPECT_EQ(E->GetRightOriginalName(false), u"name.TXT");
  // The right side existed under the entry's name: that name stays an alternate.
  E->SetExistsRight(true);
  C.TheActualFileNameAtDest = W(F.R + "/NAME.txt");
  P.UpdateEntryAfterCopyingSimpleRecOnly(E, &C);
  EXPECT_EQ(E->GetRightOriginalName(false), u"NAME.txt");
  ASSERT_NE(E->GetAlternateFileNames(), nullptr);
  EXPECT_GE(E->GetAlternateFileNames()->IndexOf(u"name.TXT"), 0);
  C.TheActualFileNameAtDest = W(F.R + "/Name.txt");
  P.UpdateEntryAfterCopyingSimpleRecOnly(E, &C);
  EXPECT_EQ(std::string(E->RightOriginalName()), "");
}

TEST_F(SyncProfileRunAfterCopy, ADeletionOfOlderVersionsOnlyChangesNothing) {
  TFileListEntry* E = F.AddRow("v.txt", cmDelete, "v", "v");
  E->LastAction = cmDelete;
  E->AddActionFlags(afDeleteOlderVersionsOnly);
  P.UpdateEntryAfterCopyingSimpleRecOnly(E, nullptr);
  P.UpdateEntryAfterCopyingWithDBHandling(E, nullptr);
  EXPECT_TRUE(E->GetExistsLeft());
  EXPECT_TRUE(E->GetExistsRight());
  EXPECT_TRUE(DB->Recs.empty());
}

TEST_F(SyncProfileRunAfterCopy, ExactMatchNeedsAVolumeSlotAndEqualSizeAndTime) {
  tDatabaseRec R;
  R.VolData[2].FileSize = 10;
  R.VolData[2].FileTime = 130000000000000000LL;
  EXPECT_TRUE(P.MatchesExactly(R, 10, 130000000000000000LL, 2));
  EXPECT_FALSE(P.MatchesExactly(R, 11, 130000000000000000LL, 2));
  EXPECT_FALSE(P.MatchesExactly(R, 10, 130000000000000000LL, 0));
  EXPECT_FALSE(P.MatchesExactly(R, 10, 130000000000000000LL, 6));
}

// A file moved on a side: its old record is marked, the target gets the
// file's data, and its block checksums move to the target's record.
TEST_F(SyncProfileRunAfterCopy, AMovedFileTakesItsRecordAndBlockChecksumsToTheTarget) {
  tDatabaseRec Own;
  Own.FileID = 7;
  Own.VolData[1].Flags = 0x2;
  Own.VolData[2].Flags = 0x2;
  DB->Recs[u"\\src\\m.txt"] = Own;
  tDatabaseRec Target;
  DB->Recs[u"\\dst\\m.txt"] = Target;
  TFileListEntry* E = F.AddRow("m.txt", cmMove, "moved");
  E->SetSubpath(u"\\src", u"\\src");
  E->SetExtraTextW(u"\\dst");
  E->SetStateBit(stHasMovePartner, true);
  E->LastAction = cmMove;
  TFileListEntryList Empty;
  TFileListEntryList* OwnList = P.FileList;
  P.FileList = &Empty;
  P.UpdateEntryAfterCopyingWithDBHandling(E, nullptr);
  P.FileList = OwnList;
  EXPECT_EQ(P.DatabaseUpdatesFailed.load(), 0) << Log.Text();
  // Packed fields are copied out before they are compared.
  const uint32_t OwnFlags = DB->Recs[u"\\src\\m.txt"].VolData[1].Flags;
  EXPECT_EQ(OwnFlags, 1u);
  const tDatabaseRec& T = DB->Recs[u"\\dst\\m.txt"];
  const uint32_t TargetFlags = T.VolData[2].Flags;
  const int64_t TargetSize = T.VolData[2].FileSize;
  const uint8_t TargetAction = T.VolData[1].LastAction;
  EXPECT_EQ(TargetFlags, 0x2u | 3u);
  EXPECT_EQ(TargetSize, 5);
  EXPECT_EQ(TargetAction, uint8_t(cmMove));
  EXPECT_NE(T.FileID, 0);
  ASSERT_EQ(DB->Renamed.size(), 1u);
  EXPECT_EQ(std::get<0>(DB->Renamed[0]), 7);
  EXPECT_EQ(std::get<1>(DB->Renamed[0]), T.FileID);
  EXPECT_EQ(std::get<2>(DB->Renamed[0]), 2);
}

} // namespace
