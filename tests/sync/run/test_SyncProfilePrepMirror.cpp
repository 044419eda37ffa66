// The passes over the finished list on real temp folders: each scenario is
// built by BuildFileList, run through the exact-mirror, one-way and
// restriction passes in the run engine's order, and compared as text.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "QVIniFiles.h"
#include "QVUtilsSettings.h"
#include "SyncProfileEvents.h"
#include "SyncProfileRunClass.h"
#include "../SyncDatabaseTestSupport.h"
#include "../SyncProfilePrepTestSupport.h"
#include "../SyncProfileTestSupport.h"
#include "TestWords.h"

namespace {

namespace fs = std::filesystem;

// The run engine's profile, for its own order of the passes.
class TMirrorProfile : public TQuietRunLayer<tSyncProfileRun> {
public:
  using TQuietRunLayer<tSyncProfileRun>::TQuietRunLayer;
  using tSyncProfileRun::RunComparisonSteps;
};

// Records of file states by path, enough for the delays of deletions.
class TDelayDB : public TStubSyncDatabase {
public:
  using tSyncDatabase::AddRecord;
  using tSyncDatabase::ReadRecord;
  std::map<std::string, int64_t> ByPath;
  std::map<int64_t, tDatabaseRec> Recs;
  int Holds = 0;
  int64_t AddRecord(const UnicodeString& path, tDatabaseRec& rec, bool, bool,
                    bool UnlockImmediately) override {
    if (!UnlockImmediately) ++Holds;
    int64_t& N = ByPath[UTF8Encode(path)];
    if (N == 0) N = int64_t(Recs.size() + 1);
    rec.FileID = N;
    Recs[N] = rec;
    return N;
  }
  int64_t UpdateRecord(const UnicodeString&, int64_t num, tDatabaseRec& rec, bool, bool) override {
    if (!Recs.count(num)) return 0;
    rec.FileID = num;
    Recs[num] = rec;
    return num;
  }
  int64_t FindRecord(UnicodeString& path, bool, bool, bool, bool) override {
    auto It = ByPath.find(UTF8Encode(path));
    if (It == ByPath.end()) return 0;
    ++Holds;
    return It->second;
  }
  bool ReadRecord(int64_t num, tDatabaseRec& rec) override {
    auto It = Recs.find(num);
    if (It == Recs.end()) return false;
    rec = It->second;
    return true;
  }
  void UnlockListUsage(int64_t idx, const UnicodeString&) override {
    if (idx > 0) --Holds;
  }
};

class PrepMirror : public ::testing::Test {
protected:
  void SetUp() override {
    QVUseIniWrite = new TQVMemIniFile(UTF8Decode(Tmp.File("cfg.ini")), true, false);
    QVUseIniRead = nullptr;
    ASSERT_EQ(mkdir(Left.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(Right.c_str(), 0755), 0);
    PrepareMirrorProfile(P);
  }
  // A one-way left-to-right profile over the two temp folders.
  void PrepareMirrorProfile(tSyncProfilePrep& A) {
    PrepareOneWayProfile(A, Left, Right);
    A.ScanningThreads = 1;
  }
  void TearDown() override {
    SetCaseSensitiveMode(false);
    DoneQVUtilsSettings();
  }
  void File(const std::string& Base, const std::string& Rel, const std::string& Bytes = "x",
            time_t T = T0) {
    ASSERT_TRUE(WriteFileWithTime(Base + "/" + Rel, Bytes, T)) << Rel;
  }
  void Folder(const std::string& Base, const std::string& Rel) {
    ASSERT_EQ(mkdir((Base + "/" + Rel).c_str(), 0755), 0) << Rel;
  }
  // The passes of the run engine after the list is built.
  static void RunPasses(TMirrorProfile& A) { A.RunComparisonSteps(true); }
  bool Build(bool FullOp = true) { return P.BuildFileList(true, true, 0, true, FullOp); }
  std::string BuildAndPass() {
    EXPECT_TRUE(Build()) << UTF8Encode(P.LastRunReport);
    RunPasses(P);
    return Render(P.FileList);
  }
  static std::string Render(const TFileListEntryList* List) { return RenderFileList(List, true); }
  // New, changed, equal and newer-destination files, and a destination-only
  // file and folder.
  void MirrorScenario() {
    File(Left, "new.txt");
    File(Left, "changed.txt", "longer", T0 + 100);
    File(Right, "changed.txt", "old");
    File(Left, "newer.txt", "old");
    File(Right, "newer.txt", "edited", T0 + 100);
    File(Left, "same.txt");
    File(Right, "same.txt");
    File(Right, "gone.txt");
    Folder(Right, "olddir");
    File(Right, "olddir/inner.txt");
  }

  const TempDir Tmp{"qvmirror"};
  const std::string Left = Tmp.File("left");
  const std::string Right = Tmp.File("right");
  TMirrorProfile P{u"Job"};
};

TEST_F(PrepMirror, ExactMirrorDeletesExactlyWhatTheSourceLacks) {
  MirrorScenario();
  P.ExactMirrorDeletes = true;
  EXPECT_EQ(BuildAndPass(), "changed.txt ff cmLeftToRight\n"
                            "gone.txt -f cmDelete\n"
                            "new.txt f- cmLeftToRight\n"
                            "newer.txt ff cmNot\n"
                            "olddir -d cmDelete\n"
                            "olddir/inner.txt -f cmDelete\n");
  EXPECT_EQ(P.FolderCountToDelete, 1);
  EXPECT_FALSE(P.GotReliabilityError);
}

// One-way without exact mirror: the destination keeps its own files and
// its newer copy; with overwrite-newer the preview's exact-mirror rule
// turns the newer copy into a copy from the source.
TEST_F(PrepMirror, OneWayWithAndWithoutOverwriteNewer) {
  MirrorScenario();
  EXPECT_EQ(BuildAndPass(), "changed.txt ff cmLeftToRight\n"
                            "gone.txt -f cmUndetermined\n"
                            "new.txt f- cmLeftToRight\n"
                            "newer.txt ff cmNot\n");
  TMirrorProfile B{u"Job"};
  PrepareMirrorProfile(B);
  B.ExactMirrorDeletes = B.ExactMirrorOverwritesNewerFiles = true;
  ASSERT_TRUE(B.BuildFileList(true, true, 0, true, true)) << UTF8Encode(B.LastRunReport);
  RunPasses(B);
  EXPECT_EQ(Render(B.FileList), "changed.txt ff cmLeftToRight\n"
                                "gone.txt -f cmDelete\n"
                                "new.txt f- cmLeftToRight\n"
                                "newer.txt ff cmLeftToRight\n"
                                "olddir -d cmDelete\n"
                                "olddir/inner.txt -f cmDelete\n");
}

// Files outside the restriction mask lose the restricted direction only.
TEST_F(PrepMirror, RestrictionsDropCopiesOutsideTheMask) {
  Folder(Left, "sub");
  File(Left, "sub/a.txt");
  File(Left, "sub/a.doc");
  File(Left, "b.doc");
  P.RestrictLeftToRight = true;
  P.Restrictions = u"*.txt";
  EXPECT_EQ(BuildAndPass(), "b.doc f- cmNot/cmLeftToRight\n"
                            "sub d- cmLeftToRight\n"
                            "sub/a.doc f- cmNot/cmLeftToRight\n"
                            "sub/a.txt f- cmLeftToRight\n");
}

// With "do not delete", an exact mirror keeps the destination's folders
// together with their files, each marked as a withdrawn deletion.
TEST_F(PrepMirror, DontDeleteFilesKeepsFoldersToo) {
  MirrorScenario();
  Folder(Right, "olddir/deeper");
  P.ExactMirrorDeletes = P.DontDeleteFiles = true;
  EXPECT_EQ(BuildAndPass(), "changed.txt ff cmLeftToRight\n"
                            "gone.txt -f cmNot !\n"
                            "new.txt f- cmLeftToRight\n"
                            "newer.txt ff cmNot\n"
                            "olddir -d cmNot !\n"
                            "olddir/inner.txt -f cmNot !\n"
                            "olddir/deeper -d cmNot !\n");
  EXPECT_EQ(P.FolderCountToDelete, 0);
}

// A filter-deletion setting waives the double check only for what the
// filters marked: a file that appeared on the source after the scan is
// still found and not deleted.
TEST_F(PrepMirror, DeletionSettingsKeepTheDoubleCheckOfOtherDeletions) {
  // The found file would otherwise stop every later deletion of the run.
  const bool Saved = AvoidDisablingDeletions;
  AvoidDisablingDeletions = true;
  for (int Which = 0; Which < 3; ++Which) {
    SCOPED_TRACE(Which);
    TMirrorProfile A{u"Job"};
    PrepareMirrorProfile(A);
    fs::remove(Left + "/late.txt");
    File(Left, "keep.txt");
    File(Right, "late.txt");
    File(Right, "old.txt");
    ASSERT_TRUE(A.BuildFileList(true, true, 0, true, true));
    File(Left, "late.txt");
    A.ExactMirrorDeletes = true;
    (Which == 0   ? A.DeleteNonMatchingFilters
     : Which == 1 ? A.DeleteNonMatchingMasks
                  : A.DeleteDeselected) = true;
    A.SetExactMirrorDeletions();
    EXPECT_EQ(Render(A.FileList), "keep.txt f- cmLeftToRight\n"
                                  "late.txt ff cmNot !\n"
                                  "old.txt -f cmDelete\n");
  }
  AvoidDisablingDeletions = Saved;
}

// Nothing is deleted from a list whose source side is empty, nor after the
// source base folder has gone.
TEST_F(PrepMirror, EmptyOrVanishedSourceDeletesNothing) {
  File(Right, "a.txt");
  Folder(Right, "d");
  File(Right, "d/b.txt");
  ASSERT_TRUE(Build());
  P.ExactMirrorDeletes = true;
  P.SetExactMirrorDeletions();
  EXPECT_EQ(Render(P.FileList), "a.txt -f cmUndetermined\n");

  TMirrorProfile A{u"Job"};
  PrepareMirrorProfile(A);
  File(Left, "src.txt");
  ASSERT_TRUE(A.BuildFileList(true, true, 0, true, true));
  fs::remove_all(Left);
  A.ExactMirrorDeletes = true;
  A.SetExactMirrorDeletions();
  EXPECT_EQ(Render(A.FileList), "a.txt -f cmUndetermined\n"
                                "src.txt f- cmLeftToRight\n");
}

// A destination-only entry in conflict is not resolved by deleting it.
TEST_F(PrepMirror, ConflictIsNotResolvedByDeletion) {
  File(Left, "src.txt");
  File(Right, "only.txt");
  ASSERT_TRUE(Build());
  for (TFileListEntry* E : *P.FileList)
    if (E->Name() == "only.txt") E->CopyMode = E->PlannedCopyMode = cmConflict;
  P.ExactMirrorDeletes = true;
  RunPasses(P);
  EXPECT_EQ(Render(P.FileList), "only.txt -f cmConflict\n"
                                "src.txt f- cmLeftToRight\n");
}

// A file whose "R_" or "r_" lock file lies on the destination is not copied.
TEST_F(PrepMirror, LockFilesStopTheirCopies) {
  File(Left, "a.doc");
  File(Left, "b.doc");
  File(Left, "c.doc");
  File(Right, "R_a.doc");
  File(Right, "r_b.doc");
  const bool Saved = CheckForR_LockingFiles;
  CheckForR_LockingFiles = true;
  ASSERT_TRUE(Build());
  RunPasses(P);
  CheckForR_LockingFiles = Saved;
  EXPECT_EQ(Render(P.FileList), "a.doc f- cmNot/cmLeftToRight\n"
                                "b.doc f- cmNot/cmLeftToRight\n"
                                "c.doc f- cmLeftToRight\n"
                                "r_b.doc -f cmUndetermined\n"
                                "R_a.doc -f cmUndetermined\n");
}

// A delayed deletion: recorded as missing at the first run, kept while the
// delay runs, deleted once the delay since the recorded absence has passed.
TEST_F(PrepMirror, DelayedDeletionWaitsForTheDelay) {
  File(Left, "src.txt");
  File(Right, "gone.txt");
  ASSERT_TRUE(Build());
  auto* DB = new TDelayDB();
  DB->LeftVolIdx = 1;
  DB->RightVolIdx = 2;
  P.Database.reset(DB);
  P.ExactMirrorDeletes = P.DelayDeletions = true;
  P.DeletionDelay = 2;
  P.OVDeletionDelay = 0;
  auto Run = [&] {
    for (TFileListEntry* E : *P.FileList)
      if (E->Name() == "gone.txt") E->CopyMode = E->PlannedCopyMode = cmUndetermined;
    P.SetExactMirrorDeletions();
    return Render(P.FileList);
  };
  const std::string Kept = "gone.txt -f cmNot\nsrc.txt f- cmLeftToRight\n";
  EXPECT_EQ(Run(), Kept);
  ASSERT_EQ(DB->Recs.size(), 1u);
  EXPECT_EQ(Run(), Kept);
  tDatabaseRec& R = DB->Recs.begin()->second;
  EXPECT_EQ(R.VolData[1].Flags & (dbfHasData | dbfExists), dbfHasData);
  EXPECT_EQ(R.VolData[2].Flags & dbfExists, dbfExists);
  R.VolData[1].LastActionTime = Now() - 1;
  EXPECT_EQ(Run(), Kept);
  R.VolData[1].LastActionTime = Now() - 3;
  EXPECT_EQ(Run(), "gone.txt -f cmDelete\nsrc.txt f- cmLeftToRight\n");
  EXPECT_EQ(DB->Holds, 0);
  P.Database.reset();
}

// Flat right side: a left file meets its right copy in the base folder; two
// left files of one name compete for one right file.
TEST_F(PrepMirror, FlatRightSide) {
  Folder(Left, "a");
  Folder(Left, "b");
  File(Left, "a/same.txt");
  File(Right, "same.txt");
  File(Left, "a/x.txt", "one", T0 + 10);
  File(Left, "b/x.txt", "two", T0 + 20);
  for (bool Latest : {false, true}) {
    SCOPED_TRACE(Latest);
    TMirrorProfile A{u"Job"};
    PrepareMirrorProfile(A);
    A.FlatRightSide = true;
    A.FlatRightCopyLatest = Latest;
    ASSERT_TRUE(A.BuildFileList(true, true, 0, true, true)) << UTF8Encode(A.LastRunReport);
    RunPasses(A);
    // Without the latest rule neither competing copy may overwrite the other.
    EXPECT_EQ(Render(A.FileList),
              std::string("same.txt -f cmNot\n"
                          "a d- cmNot\n"
                          "a/same.txt ff cmNot\n") +
                  (Latest ? "a/x.txt f- cmNot\n" : "a/x.txt f- cmConflict\n") + "b d- cmNot\n" +
                  (Latest ? "b/x.txt f- cmLeftToRight\n" : "b/x.txt f- cmConflict\n"));
  }
}

// The mirror image: a right-to-left exact mirror deletes what the right
// side lacks from the left.
TEST_F(PrepMirror, RightToLeftExactMirror) {
  File(Right, "new.txt");
  File(Left, "gone.txt");
  Folder(Left, "olddir");
  File(Left, "olddir/inner.txt");
  File(Left, "newer.txt", "edited", T0 + 100);
  File(Right, "newer.txt", "old");
  P.LeftToRight = false;
  P.RightToLeft = true;
  P.ExactMirrorDeletes = true;
  EXPECT_EQ(BuildAndPass(), "gone.txt f- cmDelete\n"
                            "new.txt -f cmRightToLeft\n"
                            "newer.txt ff cmNot\n"
                            "olddir d- cmDelete\n"
                            "olddir/inner.txt f- cmDelete\n");
}

// "Do not add" keeps one-sided files where they are; "do not replace"
// drops every action of an entry on both sides, also a deletion or a
// conflict; "do not copy" flags stop copies.
TEST_F(PrepMirror, DontAddDontReplaceAndDoNotCopyFlags) {
  MirrorScenario();
  File(Left, "flagged.txt");
  P.ExactMirrorDeletes = P.DontAddFiles = true;
  const std::string Rest = "flagged.txt f- cmNot\n"
                           "gone.txt -f cmDelete\n"
                           "new.txt f- cmNot\n"
                           "newer.txt ff cmNot\n"
                           "olddir -d cmDelete\n"
                           "olddir/inner.txt -f cmDelete\n";
  EXPECT_EQ(BuildAndPass(), "changed.txt ff cmLeftToRight\n" + Rest);

  for (TFileListEntry* E : *P.FileList) {
    if (E->Name() == "changed.txt") E->CopyMode = E->PlannedCopyMode = cmConflict;
    if (E->Name() == "flagged.txt") {
      E->CopyMode = cmLeftToRight;
      E->Flags |= efDoNotCopy;
    }
  }
  P.PreventReplacingFiles();
  P.ProcessDontCopyFlags();
  EXPECT_EQ(Render(P.FileList), "changed.txt ff cmNot\n" + Rest);
}

// Names whose leading or trailing blank an old version stored as U+00A0
// pair with their plain form, also further down the other list.
TEST_F(PrepMirror, OldNoBreakSpaceNamesPair) {
  struct TCase {
    UnicodeString LeftName, RightName;
    int32_t Expected;
  } Cases[] = {
      {u" a", u"\u00A0a", 0},        {u"\u00A0a", u" a", 0}, {u"a ", u"a\u00A0", 0},
      {u" a ", u"\u00A0a\u00A0", 0}, {u" a", u"b", -1},      {u"a", u"b", -1},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(UTF8Encode(C.LeftName + u"|" + C.RightName));
    PDirType L = nullptr, R = nullptr;
    EXPECT_EQ(P.HandleTolerateOldV751CharConversion(L, R, nullptr, nullptr, 0, 0, C.LeftName,
                                                    C.RightName, -1),
              C.Expected);
  }
  // The partner further down the right list becomes the current item.
  TList Right;
  DirType Cur, Other, Partner;
  Cur.Name = u"0";
  Other.Name = u"b";
  Partner.Name = u"\u00A0x";
  Right.Add(&Cur);
  Right.Add(&Other);
  Right.Add(&Partner);
  PDirType L = nullptr, R = &Cur;
  EXPECT_EQ(P.HandleTolerateOldV751CharConversion(L, R, nullptr, &Right, 0, 0, u" x", u"0", 1), 0);
  EXPECT_EQ(R, &Partner);
  EXPECT_EQ(Right.Items(0), &Partner);
  EXPECT_EQ(Right.Items(1), &Cur);
  Right.Clear();
}

// A listed share's path: its local path, or the other side's base joined
// with its name.
TEST_F(PrepMirror, SharePaths) {
  SHARE_INFO_502 S;
  S.shi502_netname = u"docs";
  S.shi502_path = u"/srv/docs";
  P.LeftShareInfos = {{S}};
  P.RightShareInfos = {{SHARE_INFO_502(), S}};
  P.ThisLeftPath = u"\\\\hostl";
  P.ThisRightPath = u"\\\\hostr";
  EXPECT_EQ(UTF8Encode(P.GetLeftFileSharePath(0x100001)), "/srv/docs");
  EXPECT_EQ(UTF8Encode(P.GetRightFileSharePath(0x100002)), "/srv/docs");
  P.LeftSharesUseRightPath = P.RightSharesUseLeftPath = true;
  EXPECT_EQ(UTF8Encode(P.GetLeftFileSharePath(0x100001)), "\\\\hostr\\docs");
  EXPECT_EQ(UTF8Encode(P.GetRightFileSharePath(0x100002)), "\\\\hostl\\docs");
  EXPECT_THROW(P.GetLeftFileSharePath(0x100002), ERangeError);
}

} // namespace
