// The clean-up of incremental versions on real files, with the versions
// known to a real database of file states.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "SyncDatabaseFast.h"
#include "SyncFileCopy.h"
#include "SyncIncrementalVersions.h"
#include "SysUtilsW.h"
#include "TestSupport.h"
#include "sync/copy/CopierTestSink.h"
#include "TestLabels.h"

namespace {

class OldVersionsCleanUp : public ::testing::Test {
protected:
  void SetUp() override { Fresh(); }
  void TearDown() override { Db.reset(); }
  // A right folder, a database and a row of their own.
  void Fresh() {
    const std::string N = std::to_string(++Round);
    R = Tmp.File("right" + N);
    ASSERT_EQ(mkdir(R.c_str(), 0755), 0);
    Db = std::make_unique<tFastSyncDatabase>();
    ASSERT_TRUE(
        Db->OpenDatabase(FromNative(Tmp.File("state" + N + ".syncfdb")), false, true, true, false));
    Db->LeftVolIdx = 1;
    Db->RightVolIdx = 2;
    Sink.Db = Db.get();
    Sink.DeletedVersions.clear();
    RowPtr = std::make_unique<TFileListEntry>();
    RowPtr->SetNameW(u"big.bin");
  }

  // The version files on the right and their list in the database.
  void Store(const std::vector<std::string>& Names) {
    Row().EnsureAlternateFileNames();
    for (const std::string& N : Names) {
      ASSERT_TRUE(WriteFileText(R + "/" + N, N));
      Row().GetAlternateFileNames()->AddWithEmptyDirItem(UTF8Decode(N), true);
    }
    tDatabaseRec Rec;
    NewDatabaseRec(Rec);
    UnicodeString P = u"\\big.bin";
    Rec.SetName(P);
    const int64_t Idx = Db->AddRecord(P, Rec, true, false, true);
    ASSERT_GT(Idx, 0);
    ASSERT_TRUE(Db->AddAlternates(Rec, Idx, Row()));
  }

  // The clean-up after the upload of Written.
  void CleanUp(uint32_t SeqID, uint32_t SeqNum, int32_t Dep, int32_t Kind) {
    TFileCopyClass C(Settings, &Sink);
    C.PUD.SequenceID = SeqID;
    C.PUD.SeqNum = SeqNum;
    C.PUD.DependsOnSeqNum = Dep;
    C.PUD.Kind = Kind;
    C.PUD.RemoveOldIncrementals(&Row(), u"\\big.bin", FromNative(R), 2, nullptr);
  }

  std::vector<std::string> Left() const {
    std::vector<std::string> Out;
    for (const char* N : All)
      if (SizeOf(R + "/" + N) >= 0) Out.push_back(N);
    return Out;
  }
  std::vector<std::string> Listed() const {
    std::vector<std::string> Out;
    for (const char* N : All)
      if (Row().GetAlternateFileNames()->IndexOf(UTF8Decode(N)) >= 0) Out.push_back(N);
    return Out;
  }

  // Chain 55 is an older one that nothing builds on; in chain 77 versions 1
  // and 2 are both built on the complete upload, 3 on 2.
  const std::vector<const char*> All = {
      "big.bin.i55.n0.k6.s9.zip",    "big.bin.i55.n1.o0.k0.s9.zip", "big.bin.i77.n0.k6.s9.zip",
      "big.bin.i77.n1.o0.k0.s9.zip", "big.bin.i77.n2.o0.k1.s9.zip", "big.bin.i77.n3.o2.k0.s9.zip"};
  const TempDir Tmp{"qvcleanup"};
  int Round = 0;
  std::string R;
  TCopySettings Settings;
  TRecordingSink Sink;
  std::unique_ptr<tFastSyncDatabase> Db;
  std::unique_ptr<TFileListEntry> RowPtr;
  TFileListEntry& Row() const { return *RowPtr; }
};

} // namespace

QV_DATABASE_SUITE(OldVersionsCleanUp);

TEST_F(OldVersionsCleanUp, VersionsNoKeptVersionNeedsAreDeletedAndForgottenByTheRow) {
  const struct {
    const char* What;
    bool MultipleVersions;
    int32_t MaxVersions;
    uint8_t Keeping;
    std::vector<std::string> Kept;
  } Cases[] = {
      {"all unneeded go",
       false,
       0,
       ckkAllUnneeded,
       {"big.bin.i77.n0.k6.s9.zip", "big.bin.i77.n2.o0.k1.s9.zip", "big.bin.i77.n3.o2.k0.s9.zip"}},
      // The checkpoints stay: the day checkpoint 2 and both complete uploads.
      {"checkpoints kept",
       false,
       0,
       ckkAll,
       {"big.bin.i55.n0.k6.s9.zip", "big.bin.i77.n0.k6.s9.zip", "big.bin.i77.n2.o0.k1.s9.zip",
        "big.bin.i77.n3.o2.k0.s9.zip"}},
      // Five versions stay at least, the oldest unneeded one goes.
      {"versions kept",
       true,
       5,
       ckkAllUnneeded,
       {"big.bin.i55.n1.o0.k0.s9.zip", "big.bin.i77.n0.k6.s9.zip", "big.bin.i77.n1.o0.k0.s9.zip",
        "big.bin.i77.n2.o0.k1.s9.zip", "big.bin.i77.n3.o2.k0.s9.zip"}},
  };
  for (const auto& K : Cases) {
    SCOPED_TRACE(K.What);
    Fresh();
    Settings.MultipleVersions = K.MultipleVersions;
    Settings.MaxVersions = K.MaxVersions;
    Settings.RemoveCheckpoints = K.Keeping;
    Store(std::vector<std::string>(All.begin(), All.end()));
    // Version 4 of chain 77, built on version 3.
    CleanUp(77, 4, 3, ckNone);
    EXPECT_EQ(Left(), K.Kept);
    EXPECT_EQ(Listed(), K.Kept);
  }
}

TEST_F(OldVersionsCleanUp, NothingGoesWhenTheBaseOfTheNewVersionIsNotListedOrInAnIntegrityTest) {
  Settings.RemoveCheckpoints = ckkAllUnneeded;
  Store(std::vector<std::string>(All.begin(), All.end()));
  const std::vector<std::string> Everything(All.begin(), All.end());
  // Built on version 9, which the list does not hold.
  CleanUp(77, 10, 9, ckNone);
  EXPECT_EQ(Left(), Everything);
  EXPECT_TRUE(Sink.DeletedVersions.empty());
  Settings.TestIntegrityMode = 1;
  CleanUp(77, 4, 3, ckNone);
  EXPECT_EQ(Left(), Everything);
  EXPECT_EQ(Listed(), Everything);
}
