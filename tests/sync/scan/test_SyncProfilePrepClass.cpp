// The preparation object's life cycle: construction, Reset between runs and
// job parts, FreeStuff, destruction.
#include <gtest/gtest.h>

#include "DateUtils.h"
#include "../SyncDatabaseTestSupport.h"
#include "SyncProfilePrepClass.h"

namespace {

// What happened to a fake database, kept outside it (it is freed).
struct TDbLog {
  int Closes = 0;
  bool Incomplete = false;
  TDateTime JobStartedAt = -1;
  TDateTime StartedAtSeen = -1;
  bool Freed = false;
};

class TFakeDb : public TStubSyncDatabase {
public:
  TFakeDb(TDbLog& L, const tSyncProfilePrep& P) : Log(L), Prep(P) { Open = true; }
  ~TFakeDb() override { Log.Freed = true; }
  bool CloseDatabase(bool CouldBeIncomplete, bool, TDateTime JobStartedAt) override {
    ++Log.Closes;
    Log.Incomplete = CouldBeIncomplete;
    Log.JobStartedAt = JobStartedAt;
    Log.StartedAtSeen = Prep.StartedAt;
    Open = false;
    return true;
  }
  void MarkFolderReadability(const UnicodeString&, const UnicodeString&, int32_t, bool) override {}
  TDbLog& Log;
  const tSyncProfilePrep& Prep;
};

class TCountedTraverser : public tQVWindowsFolderTraverse {
public:
  explicit TCountedTraverser(bool& F) : Freed(F) { Freed = false; }
  ~TCountedTraverser() override { Freed = true; }
  bool& Freed;
};

// A root folder entry with two children, all in the tree only (no flat list yet).
void AddSmallTree(tSyncProfilePrep& P) {
  PFileListEntry Folder = NewFileListEntry();
  Folder->SetNameW(u"dir");
  auto* Kids = new TFileListEntryList();
  for (const char16_t* N : {u"a", u"b"}) {
    PFileListEntry E = NewFileListEntry();
    E->SetNameW(N);
    E->Parent = Folder;
    Kids->push_back(E);
  }
  Folder->SetContainedFiles(Kids);
  P.FileTree->push_back(Folder);
}

} // namespace

TEST(SyncProfilePrepClass, FreshObjectIsResetForARun) {
  tSyncProfilePrep P(u"Job");
  EXPECT_EQ(P.Name, u"Job");
  ASSERT_NE(P.FileList, nullptr);
  ASSERT_NE(P.FileTree, nullptr);
  EXPECT_TRUE(P.FileList->empty());
  EXPECT_TRUE(P.FileTree->empty());
  ASSERT_TRUE(P.CreatedFolders && P.FailedPaths && P.FailedWheres && P.ChDirMkDirLockList);
  EXPECT_EQ(P.CreatedFolders->Count(), 0);
  EXPECT_TRUE(P.CreatedFolders->Sorted());
  EXPECT_EQ(P.ChDirMkDirLockList->Duplicates(), dupAccept);
  EXPECT_TRUE(P.ThisPartIsComplete);
  EXPECT_TRUE(P.LeftFolderForDeletedFilesOK && P.RightFolderForDeletedFilesOK);
  EXPECT_EQ(P.RunPhase.load(), rpFreeing);
  EXPECT_NE(P.SR, nullptr);
  EXPECT_NE(P.StartedAt, 0);
  for (auto* CS :
       {P.TraverserSpecificCritSec.get(), P.TravCritSec.get(), P.TravThreadingCritSec.get(),
        P.TravConnectCritSec.get(), P.PrepStatusCritSec.get(), P.EncryptionCritSec.get()})
    EXPECT_NE(CS, nullptr);
  EXPECT_EQ(P.PrepStatusCritSec->Name(), "PrepStatusCritSec");
  ASSERT_NE(P.WakeupEvent, nullptr);
  EXPECT_FALSE(P.WakeupEvent->IsSignaled());
  EXPECT_TRUE(P.WakeupEvent->ManualReset());
}

TEST(SyncProfilePrepClass, ResetClearsTheRunsFlagsAndCounters) {
  tSyncProfilePrep P;
  P.FullAbort = true;
  P.Aborted = true;
  P.Failed = true;
  P.EntryCount = 7;
  P.ThisPartIsComplete = false;
  P.TopLevelScanned = true;
  P.FTPAuth = "x";
  P.LastErrorMsg = u"old";
  P.FailedPaths->Add(u"/gone");
  P.FilesThatMightBeDeleted = std::make_unique<TThreadsafeStringList>(u"FilesThatMightBeDeleted");
  P.RunPhase = rpMainAction;
  P.Reset(true, false, false);
  EXPECT_FALSE(P.FullAbort);
  EXPECT_FALSE(P.Aborted);
  EXPECT_FALSE(P.Failed);
  EXPECT_EQ(P.EntryCount, 0);
  EXPECT_TRUE(P.ThisPartIsComplete);
  EXPECT_FALSE(P.TopLevelScanned);
  EXPECT_TRUE(P.FTPAuth.empty());
  EXPECT_TRUE(P.LastErrorMsg.empty());
  EXPECT_EQ(P.FailedPaths->Count(), 0);
  EXPECT_EQ(P.FilesThatMightBeDeleted, nullptr);
  EXPECT_EQ(P.RunPhase.load(), rpFreeing);
}

TEST(SyncProfilePrepClass, FreeStuffReleasesEveryEntryOnceAndASecondCallDoesNothing) {
  const int32_t Before = FileListEntryCounter;
  {
    tSyncProfilePrep P;
    AddSmallTree(P);
    EXPECT_EQ(FileListEntryCounter - Before, 3);
    P.FreeStuff(false, false, false);
    EXPECT_EQ(FileListEntryCounter, Before);
    EXPECT_EQ(P.FileList, nullptr);
    EXPECT_EQ(P.FileTree, nullptr);
    EXPECT_EQ(P.FailedPaths, nullptr);
    P.FreeStuff(false, false, false);
    EXPECT_EQ(FileListEntryCounter, Before);
  }
  EXPECT_EQ(FileListEntryCounter, Before);
}

TEST(SyncProfilePrepClass, FlatListEntriesAreReleasedOnceThoughTheTreeHoldsThemToo) {
  const int32_t Before = FileListEntryCounter;
  {
    tSyncProfilePrep P;
    AddSmallTree(P);
    // The flat list holds every entry of the tree.
    PFileListEntry Folder = P.FileTree->front();
    P.FileList->push_back(Folder);
    for (PFileListEntry E : *Folder->GetContainedFiles())
      P.FileList->push_back(E);
    P.FlatListCreated = true;
    P.Reset(true, false, false);
    EXPECT_EQ(FileListEntryCounter, Before);
  }
  EXPECT_EQ(FileListEntryCounter, Before);
}

TEST(SyncProfilePrepClass, ResetForTheNextPartKeepsTheTreeButNotTheFlatList) {
  const int32_t Before = FileListEntryCounter;
  tSyncProfilePrep P;
  AddSmallTree(P);
  TFileListEntryList* Tree = P.FileTree;
  // The part ended before this folder: the next part walks it.
  Tree->front()->SetRecursionStopped(true);
  P.FileList->push_back(Tree->front());
  P.FlatListCreated = true;
  P.Reset(true, false, true);
  EXPECT_EQ(P.FileTree, Tree);
  ASSERT_EQ(P.FileTree->size(), 1u);
  EXPECT_EQ(P.FileTree->front()->GetContainedFiles()->size(), 2u);
  ASSERT_NE(P.FileList, nullptr);
  EXPECT_TRUE(P.FileList->empty());
  EXPECT_FALSE(P.FlatListCreated);
  P.Reset(true, false, false);
  // A full reset releases the kept tree.
  EXPECT_EQ(FileListEntryCounter, Before);
}

// Which objects survive a reset, by its flags and the profile's state.
TEST(SyncProfilePrepClass, TraversersAndCacheDatabasesSurviveOnlyWhereTheRunContinues) {
  struct Case {
    bool KeepTrav, Continuous, PartComplete, LeaveItems;
    bool TraverserStays, StorageStays;
  } Cases[] = {
      {false, false, true, false, false, false}, {false, true, false, false, false, false},
      {true, false, true, false, false, false},  {true, false, false, false, true, false},
      {true, true, true, false, true, true},     {true, true, false, false, true, true},
      {false, false, true, true, false, true},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(::testing::Message()
                 << C.KeepTrav << C.Continuous << C.PartComplete << C.LeaveItems);
    // What the profile's objects report into outlives the profile.
    bool LFreed = false, RFreed = false;
    TDbLog RunDb, Storage;
    tSyncProfilePrep P;
    P.ContinuousSync = C.Continuous;
    P.LeftTraverser = new TCountedTraverser(LFreed);
    P.RightTraverser = new TCountedTraverser(RFreed);
    P.TrueLeftTraverser = P.LeftTraverser;
    P.Database = std::make_unique<TFakeDb>(RunDb, P);
    P.StorageDB1 = std::make_unique<TFakeDb>(Storage, P);
    P.ThisPartIsComplete = C.PartComplete;
    P.Reset(true, C.KeepTrav, C.LeaveItems);
    EXPECT_EQ(!LFreed, C.TraverserStays);
    EXPECT_EQ(!RFreed, C.TraverserStays);
    EXPECT_EQ(P.LeftTraverser != nullptr, C.TraverserStays);
    // The run's database is always closed and released.
    EXPECT_EQ(RunDb.Closes, 1);
    EXPECT_TRUE(RunDb.Freed);
    EXPECT_EQ(P.Database, nullptr);
    EXPECT_EQ(P.StorageDB1 != nullptr, C.StorageStays);
    EXPECT_EQ(Storage.Freed, !C.StorageStays);
  }
}

TEST(SyncProfilePrepClass, AnUnsetStartTimeTakesTheLastRunBeforeTheDatabaseCloses) {
  tSyncProfilePrep P;
  P.LastRun = 45000.5;
  P.StartedAt = 0;
  P.UserHasClickedSkipOrAbort = true;
  TDbLog Log;
  P.Database = std::make_unique<TFakeDb>(Log, P);
  P.FreeStuff(false, false, false);
  EXPECT_EQ(Log.StartedAtSeen, 45000.5);
  EXPECT_EQ(Log.JobStartedAt, 45000.5);
  EXPECT_TRUE(Log.Incomplete);
}

TEST(SyncProfilePrepClass, DestructionReleasesTheRunsObjects) {
  const int32_t Before = FileListEntryCounter;
  const int32_t Locks = LiveQVCriticalSectionCount();
  TDbLog Log;
  bool Freed = false;
  {
    auto P = std::make_unique<tSyncProfilePrep>(u"X");
    AddSmallTree(*P);
    P->Database = std::make_unique<TFakeDb>(Log, *P);
    P->LeftTraverser = new TCountedTraverser(Freed);
  }
  EXPECT_EQ(FileListEntryCounter, Before);
  EXPECT_EQ(Log.Closes, 1);
  EXPECT_TRUE(Log.Freed);
  EXPECT_TRUE(Freed);
  EXPECT_EQ(LiveQVCriticalSectionCount(), Locks);
}

namespace {

class TDerivedLayer : public tSyncProfilePrep {
public:
  using tSyncProfilePrep::tSyncProfilePrep;
  int OwnResets = 0;
  void Reset(bool A, bool B, bool C) override {
    tSyncProfilePrep::Reset(A, B, C);
    ++OwnResets;
  }
};

} // namespace

TEST(SyncProfilePrepClass, CreateRunsTheMostDerivedReset) {
  auto P = tSyncProfilePrep::Create<TDerivedLayer>(u"Derived");
  EXPECT_EQ(P->OwnResets, 1);
  EXPECT_EQ(P->Name, u"Derived");
  EXPECT_NE(P->FileList, nullptr);
}

TEST(SyncProfilePrepClass, OperationsOfLaterLayersRaiseUntilSupplied) {
  tSyncProfilePrep P;
  EXPECT_THROW(P.NotifyTraversersAborting(), EAbstractError);
  EXPECT_THROW(P.EnquireLogging(), EAbstractError);
  EXPECT_THROW(P.NotifyAddShownFile(0, nullptr, false, false), EAbstractError);
  // The hooks with a body here answer as the host's defaults.
  EXPECT_TRUE(P.NotifyShowFailedPaths());
  EXPECT_FALSE(P.NotifyFindWriteableLogFolder());
  EXPECT_EQ(P.EnquireMaxFileErrors(), 2147483647);
  EXPECT_EQ(P.EnquireAbortFlag(), &P.FullAbort);
  EXPECT_EQ(P.GetAbortFlagPointer(), &P.FullAbort);
  P.MVAction = mvaAdjustOnLeft;
  EXPECT_TRUE(P.EnquireAdjustingMovedFilesOnLeftSide());
}

TEST(SyncProfilePrepClass, AbortPollSetsAbortedAndClearsPaused) {
  tSyncProfilePrep P;
  P.Paused = true;
  // A poll without an abort leaves a pause alone; an abort ends it.
  EXPECT_FALSE(P.DoEnquireAborting(true, true));
  EXPECT_TRUE(P.Paused);
  P.FullAbort = true;
  EXPECT_TRUE(P.DoEnquireAborting(false, false));
  EXPECT_FALSE(P.Paused);
  P.OverrideAndFixNotAborting = true;
  EXPECT_FALSE(P.DoEnquireAborting(true, true));
  EXPECT_TRUE(P.DoEnquireAborting(false, true));
  EXPECT_TRUE(P.Aborted);
}

TEST(SyncProfilePrepClass, BasePathsAreRemovedOnlyAtAFolderBoundary) {
  tSyncProfilePrep P;
  P.ThisLeftPath = u"/data/left";
  P.ThisRightPath = u"/data/right/";
  P.CaseSensitiveMode = true;
  EXPECT_EQ(P.RemoveLeftBasePath(u"/data/left/a/b", false), u"/a/b");
  EXPECT_EQ(P.RemoveLeftBasePath(u"/data/leftover/a", false), u"/data/leftover/a");
  EXPECT_EQ(P.RemoveLeftBasePath(u"/DATA/left/a", false), u"/DATA/left/a");
  EXPECT_EQ(P.RemoveRightBasePath(u"/data/right/x", false), u"/x");
  EXPECT_EQ(P.RemoveRightBasePath(u"/data/right", false), u"");
}

TEST(SyncProfilePrepClass, StatusTextsAreKeptUnderTheStatusLock) {
  tSyncProfilePrep P;
  P.Status(u"Listing");
  P.SyncStatus(u"Comparing");
  EXPECT_EQ(P.CurrentStatus, u"Listing");
  EXPECT_EQ(P.GetSyncStatus(), u"Comparing");
  EXPECT_EQ(RunPhaseName(rpBuildingFileList), u"rpBuildingFileList");
  EXPECT_EQ(RunPhaseName(rpFreeing), u"rpFreeing");
}

TEST(SyncProfilePrepClass, AFlatListCopiedOnlyInPartReleasesEveryEntryOnce) {
  const int32_t Before = FileListEntryCounter;
  {
    tSyncProfilePrep P;
    AddSmallTree(P);
    // The copy into the flat list broke off after the folder and one child.
    PFileListEntry Folder = P.FileTree->front();
    P.FileList->push_back(Folder);
    P.FileList->push_back(Folder->GetContainedFiles()->front());
    P.FlatListCreated = false;
    P.FreeStuff(false, false, false);
    EXPECT_EQ(FileListEntryCounter, Before);
  }
  EXPECT_EQ(FileListEntryCounter, Before);
}
