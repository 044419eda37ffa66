// The preparation layer: construction, reset between runs and job parts,
// release of the run's objects, destruction, and the default bodies of the
// host hooks.
#include "SyncProfilePrepClass.h"

#include <unordered_set>

#include "DateUtils.h"
#include "QVAnsiStringUtils.h"
#include "QVCheckpoints.h"
#include "QVWideStrings.h"
#include "SyncDatabaseInterface.h"
#include "SyncFileStuffUrls.h"
#include "SyncResults.h"

namespace {

// Marked noreturn so that the bodies below that have a result type need no return statement after
// the call.
[[noreturn]] void RaisePrepAbstract(const char* Op) {
  throw EAbstractError(UnicodeString(u"Abstract error: ") + UTF8Decode(Op));
}

// Takes the object out of its field before freeing it, so that a second
// release finds nothing.
template <class T> void FreeField(std::unique_ptr<T>& Field) {
  // The field is already null while the object's destructor runs, so code reached from that
  // destructor sees no half-destroyed object.
  std::unique_ptr<T> Taken = std::move(Field);
  Taken.reset();
}

// The same order for an owning raw pointer. It takes the field by reference, because clearing a
// copy would leave the field dangling; a null field is fine.
template <class T> void FreeRaw(T*& Field) {
  T* Taken = Field;
  Field = nullptr;
  delete Taken;
}

} // namespace

// The table is indexed by the enum value, so a new phase needs its name at the same position.
// rpMainAction is 11 and picks the twelfth name; a value above rpFreeing (16) gives an empty
// string instead of reading past the table.
UnicodeString RunPhaseName(TRunPhases Phase) {
  static const char16_t* const Names[] = {u"rpNotStarted",
                                          u"rpPreparing",
                                          u"rpBuildingFileList",
                                          u"rpProcessing",
                                          u"rpLookingForMovedFiles",
                                          u"rpLookingForMovedFolders",
                                          u"rpVerifyingDeletions",
                                          u"rpFindingRenamedFiles",
                                          u"rpAdditionalProcessing",
                                          u"rpPreparingSyncPreview",
                                          u"rpShowingPreview",
                                          u"rpMainAction",
                                          u"rpRemovingFolders",
                                          u"rpAdjustingFolderTimes",
                                          u"rpCleaningUp",
                                          u"rpShowingResults",
                                          u"rpFreeing"};
  return Phase <= rpFreeing ? UnicodeString(Names[Phase]) : UnicodeString();
}

// ---------------------------------------------------------------------------
// Construction and destruction

tSyncProfilePrep::tSyncProfilePrep() : tSyncProfileInfo() {
  ConstructPrep();
}

tSyncProfilePrep::tSyncProfilePrep(const UnicodeString& n) : tSyncProfileInfo(n) {
  ConstructPrep();
}

// Shared by both constructors. Reset runs before the critical sections are made, so nothing that
// Reset or FreeStuff reaches on this first pass may depend on them. The inode lists come earlier,
// and the null FileList makes FreeStuff skip the disposal of entries.
void tSyncProfilePrep::ConstructPrep() {
  // A member that fails to build here unwinds the members built so far.
  SR = std::make_unique<tSyncResults>(IgnoreDeletionErrors);
  StartedAt = Now();
  LeftInodes = std::make_unique<TInodeList>();
  RightInodes = std::make_unique<TInodeList>();
  // This layer's own reset; a derived layer's runs through Create<T>().
  tSyncProfilePrep::Reset(true, false, false);
  TraverserSpecificCritSec = std::make_unique<TQVCriticalSection>("TraverserSpecificCritSec");
  TravCritSec = std::make_unique<TQVCriticalSection>("TravCritSec");
  TravThreadingCritSec = std::make_unique<TQVCriticalSection>("TravThreadingCritSec");
  TravConnectCritSec = std::make_unique<TQVCriticalSection>("TravConnectCritSec");
  PrepStatusCritSec = std::make_unique<TQVCriticalSection>("PrepStatusCritSec");
  EncryptionCritSec = std::make_unique<TQVCriticalSection>("EncryptionCritSec");
  WakeupEvent = std::make_unique<TEvent>(true, false);
}

void tSyncProfilePrep::AfterConstruction() {
  // For an object made with Create this is the second Reset: it frees the lists the constructor's
  // Reset made and builds new ones, this time through the derived layer's overrides.
  Reset(true, false, false);
}

// The order matters: threads are joined first, then the per-run objects go, then the lists that
// belong to the object, and the locks last. A lock freed earlier could still be needed by a thread
// or by the release of a traverser.
tSyncProfilePrep::~tSyncProfilePrep() {
  InDestroy = true;
  if (OurLogFile) ThreadRunLogOpen() = false;
  // No scanning thread outlives the object: joined while all they use is
  // still there.
  FreeExtraThreads(false);
  // Everything per run first, while the locks still exist.
  tSyncProfilePrep::FreeStuff(false, false, false);
  FreeField(SR);
  FreeField(ConflictList);
  FreeField(FilesThatMightBeDeleted);
  FreeField(ToDeleteFileListRight);
  if (LeftInodes) LeftInodes->Clear();
  if (RightInodes) RightInodes->Clear();
  FreeField(LeftInodes);
  FreeField(RightInodes);
  FreeField(WakeupEvent);
  CloseFileListPages();
  FreeField(LeftFileListCS);
  FreeField(RightFileListCS);
  FreeField(TraverserSpecificCritSec);
  FreeField(TravCritSec);
  FreeField(TravThreadingCritSec);
  FreeField(TravConnectCritSec);
  FreeField(PrepStatusCritSec);
  FreeField(EncryptionCritSec);
  // The base layer's destructor releases the selection.
}

// ---------------------------------------------------------------------------
// Reset, release of the run's objects

void tSyncProfilePrep::Reset(bool KeepPrelogBuffer, bool KeepTravIfContinuous,
                             bool CanLeaveItemsForNextPart) {
  // Releases the old state first and then builds the new one, so the flags set further down still
  // hold the ended run's values while FreeStuff reads them.
  Checkpoint("PrepReset");
  FreeStuff(KeepPrelogBuffer, KeepTravIfContinuous, CanLeaveItemsForNextPart);
  {
    std::lock_guard<std::mutex> L(WholeListingsLock);
    WholeListings[0].clear();
    WholeListings[1].clear();
  }
  // Nothing leaks here: a list from before was freed and set to null by DisposeOfFileList. The
  // tree is made only when missing, since a tree left for the next job part must keep its entries.
  FileList = new TFileListEntryList();
  if (!FileTree) FileTree = new TFileListEntryList();
  FreeField(Database);
  // The same condition as in FreeStuff: the storage databases survive between job parts, and
  // between the passes of a continuous run. With KeepTravIfContinuous set but ContinuousSync off
  // and no next part, they go.
  if (!(CanLeaveItemsForNextPart || (KeepTravIfContinuous && ContinuousSync))) {
    FreeField(StorageDB1);
    FreeField(StorageDB2);
  }
  NoMoreExtraThreads = false;
  CreatedFolders = std::make_unique<TThreadsafeStringList>(u"CreatedFolders");
  CreatedFolders->SetSorted(true);
  FailedPaths = std::make_unique<TThreadsafeStringList>(u"FailedPaths");
  FailedWheres = std::make_unique<TThreadsafeStringList>(u"FailedWheres");
  ChDirMkDirLockList = std::make_unique<TThreadsafeStringList>(u"ChDirMkDirLockList");
  // Repeated paths must be accepted, so that an entry is not lost because an equal one is already
  // in the list.
  ChDirMkDirLockList->SetDuplicates(dupAccept);

  OverrideAndFixNotAborting = false;
  OverrideLeftSCANothing = OverrideRightSCANothing = false;
  NetworkConnectionsMade = false;
  NeedToDeleteBeforeCopying = false;
  WebDAVlastmodpropnameSet = false;
  ShouldRetryAsAdmin = false;
  TopLevelScanned = false;
  Verifying = false;
  EnoughErrorsShown = false;
  LastRunReportSet = false;
  NothingToDoReported = PackageResumeReported = false;
  SaveDatabaseAsOutdated = false;
  UnrecoverableError = false;
  FoundAnyMangledFilenames = false;
  FoundEncryptedFoldernames = false;
  FoundEncryptedFilenames = false;
  LeftIsTotallyNew = RightIsTotallyNew = false;
  ScheduleARetry = false;
  // Set only now because FreeStuff, called above, decides by the previous value whether the
  // traversers stay.
  ThisPartIsComplete = true;
  LeftFolderForDeletedFilesOK = RightFolderForDeletedFilesOK = true;
  InCloudDoubleCheckCloudCacheHoles = 0;
  FoldersMovedByPrepClassR = FoldersMovedByPrepClassL = 0;
  FilesMovedByPrepClassR = FilesMovedByPrepClassL = 0;
  EndThisPartCode = 0;
  DoubleCheckCounter = 0;
  RenameFoldersL = RenameFoldersR = 0;
  ActiveCopyingThreadCount = 0;
  NeedToEncryptExistingFileNames = 0;
  FTPAuth.clear();
  FTPAuth2.clear();
  LastFTPMadeSurePath.clear();
  LeftComment.clear();
  RightComment.clear();
  GotParentSecurityFor.clear();
  SnapshotVol1.clear();
  Shadow1.clear();
  SnapshotVol2.clear();
  Shadow2.clear();
  if (LeftInodes) LeftInodes->Clear();
  if (RightInodes) RightInodes->Clear();
  ParentSecurity.Clear();
  // FreeVolumeShadows has already run within FreeStuff, so this only drops the pointers.
  ShadowObject1 = ShadowObject2 = nullptr;
  if (!KeepPrelogBuffer) FreeField(PreLogBuffer);
  // A virtual call: from the constructor it reaches this layer's body, later the most derived one.
  // FailedPaths and FailedWheres already exist at this point and are merely emptied by it.
  ResetVariables();
}

// Also called on its own by the destructor, without the rebuilding that Reset does. It must
// therefore cope with fields that are already null and leave nothing behind that a second call
// would release again.
void tSyncProfilePrep::FreeStuff(bool KeepPrelogBuffer, bool KeepTravIfContinuous,
                                 bool CanLeaveItemsForNextPart) {
  RunPhase = rpFreeing;
  tSyncProfileBase::FreeStuff(KeepPrelogBuffer, KeepTravIfContinuous, CanLeaveItemsForNextPart);
  // Closes the calling thread's log only when this object opened it and it is still open; clearing
  // the flag keeps a later call from closing it twice.
  if (OurLogFile && ThreadRunLogOpen()) {
    ThreadRunLog().CloseFile();
    ThreadRunLogOpen() = false;
  }
  if (FileList) DisposeOfFileList(CanLeaveItemsForNextPart);
  FreeField(BaseFolders);
  FreeField(CreatedFolders);
  FreeField(RightPaths);
  FreeField(FoldersReadDirectlyList);
  WebDAVlastmodpropname.Done();

  // Without KeepTravIfContinuous the traversers always go. With it they go only when the last part
  // was complete and the run is not continuous, so an unfinished job part keeps its connections.
  // The lists freed in this block live as long as the traversers.
  if (!KeepTravIfContinuous || (ThisPartIsComplete && !ContinuousSync)) {
    // A wrapper (cache, remote listing) owns the traverser it wraps; the
    // wrapped one is reached through it.
    TrueLeftTraverser = nullptr;
    TrueRightTraverser = nullptr;
    FreeDecisionTraversers();
    LeftTraverser.Free();
    RightTraverser.Free();
    // The limits stood for what these traversers could not do, so the user's option values return
    // once the traversers are gone.
    EndRunLimits();
    FreeField(KnownFolders);
    FreeField(AliasList);
    FreeField(OrigNameList);
    FreeField(ResourceIds);
  }

  if (Database) {
    if (Database->Open) {
      if (StartedAt == 0) StartedAt = LastRun;
      // Moved out of the field first: the field is null during the close, and the local pointer
      // frees the database even when closing raises.
      std::unique_ptr<tSyncDatabase> Db = std::move(Database);
      try {
        // The first argument is true after a skip or abort, or when the run asked for the database
        // to be saved as outdated. Reset clears both flags only after this call.
        Db->CloseDatabase(UserHasClickedSkipOrAbort || SaveDatabaseAsOutdated, !RunningUnattended,
                          LastRun);
      } catch (...) {
        // Freed in any case; the database reports its own errors.
      }
    }
    // Reached with an object only when the database was never open; after the close above the
    // field is already null.
    FreeField(Database);
  }
  FilenameDecrypter.reset();

  if (!(CanLeaveItemsForNextPart || (KeepTravIfContinuous && ContinuousSync))) {
    // Each database is taken out of its slot and freed at the end of its turn, open or not. A
    // failing close of the first does not keep the second from being closed.
    for (std::unique_ptr<tSyncDatabase>* Field : {&StorageDB1, &StorageDB2}) {
      std::unique_ptr<tSyncDatabase> Db = std::move(*Field);
      if (Db && Db->Open) {
        try {
          Db->CloseDatabase(false, !RunningUnattended, LastRun);
        } catch (...) {
        }
      }
    }
  }

  FreeField(FailedPaths);
  FreeField(FailedWheres);
  FreeField(ChDirMkDirLockList);
  FreeField(LeftSkippedFolders);
  FreeField(RightSkippedFolders);
  FreeField(FilteredItems);
  FreeField(ActionsLog);
  FreeField(ConflictList);
  if (!KeepPrelogBuffer) FreeField(PreLogBuffer);
  FreeField(InvalidFiles);
  FreeField(CorrectedFiles);
  FreeField(ProcessedFolders);
  FreeField(PathsNotInVSS);
  FreeField(FSIDMappingList);
  ParentSecurity.Clear();
  if (!LeftShareInfos.empty()) FreeShareInfoArrays(LeftShareInfos);
  if (!RightShareInfos.empty()) FreeShareInfoArrays(RightShareInfos);
  LeftShareInfoCounts.clear();
  RightShareInfoCounts.clear();
  FreeVolumeShadows();
  // A scan that ended early leaves its pages complete too.
  CloseFileListPages();
  if (LeftInodes) LeftInodes->Clear();
  if (RightInodes) RightInodes->Clear();
}

// Ends with no flat list in either case. With CanLeaveItemsForNextPart the tree stays and this
// method releases no entry itself; otherwise both lists and their entries go.
void tSyncProfilePrep::DisposeOfFileList(bool CanLeaveItemsForNextPart) {
  if (CanLeaveItemsForNextPart) {
    if (FileTree) PrepareTreeForNextPart(FileTree);
  } else {
    // Before the flat list is complete (a scan that broke off, even while
    // copying the tree) an entry may stand in both lists, or in the tree
    // alone: each is released once.
    const bool TreeHoldsOwnEntries = !FlatListCreated && FileTree && !FileTree->empty();
    TFileListEntryList Taken;
    if (FileList) Taken.swap(*FileList);
    TFileListEntryList* Tree = FileTree;
    // Both fields are detached before the first entry is released, so nothing reached from a
    // release can find the lists half freed.
    FileTree = nullptr;
    if (TreeHoldsOwnEntries) {
      // Every entry of the tree is gathered before any is released (a
      // released folder entry no longer holds its children list).
      std::vector<PFileListEntry> Stack(Tree->begin(), Tree->end());
      // An explicit stack instead of recursion, so deeply nested folders do not use up the
      // thread's call stack. With folder A holding file f in the tree and only A in the flat list,
      // Taken becomes A, A, f.
      while (!Stack.empty()) {
        PFileListEntry E = Stack.back();
        Stack.pop_back();
        if (!E) continue;
        Taken.push_back(E);
        if (TFileListEntryList* C = E->GetContainedFiles())
          Stack.insert(Stack.end(), C->begin(), C->end());
      }
    }
    std::unordered_set<PFileListEntry> Released;
    for (PFileListEntry E : Taken) {
      // Admits each pointer once: from A, A, f the second A is passed over and two entries are
      // released. With a complete flat list the set is not consulted.
      if (TreeHoldsOwnEntries && !Released.insert(E).second) continue;
      try {
        delete DisposeFileListEntry(E);
      } catch (...) {
        // One entry that cannot be released does not stop the others.
      }
    }
    delete Tree;
  }
  // Frees the list object only; the entries were released above or remain in the tree.
  FreeRaw(FileList);
  FlatListCreated = false;
}

// Prepares counters and per-run lists without touching traversers, databases or the file list. It
// also works when the lists are missing, because each one is either emptied or created.
void tSyncProfilePrep::ResetVariables() {
  ShadowFailureLogged = false;
  Aborted = false;
  FullAbort = false;
  UserHasClickedSkipOrAbort = false;
  ThisPartIsComplete = true;
  EndThisPartCode = 0;
  TotalEntriesSeen = 0;
  EntryCount = 0;
  LeftEntryCount = RightEntryCount = 0;
  LeftTotalFileCount = RightTotalFileCount = 0;
  LeftFolderCount = RightFolderCount = 0;
  LeftFilteredFileCount = RightFilteredFileCount = 0;
  LeftFilteredFolderCount = RightFilteredFolderCount = 0;
  FilteredByTraverser = 0;
  LeftOrphans = RightOrphans = 0;
  LastErrorMsg.clear();
  ServerNotKnown = false;
  LastRunReportSet = false;
  NothingToDoReported = PackageResumeReported = false;
  DifferingFileCountForStatisticsMode = 0;
  BinaryCompFailures = 0;
  {
    // The mutex covers all three collections, since scanning threads add to them through the
    // Note... methods.
    const std::lock_guard<std::mutex> Lock(UncomparedMutex);
    Uncompared.clear();
    NamesPassedOver.clear();
    NamesRefused.clear();
  }
  LeftRefusedFolders.Clear();
  RightRefusedFolders.Clear();
  AliveExtraThreadCount = ActiveExtraThreadCount = PausedExtraThreadCount = 0;
  ExtraThreadsWaitingForExtraThreadsCounter = 0;
  Failed = false;
  // Emptying an existing list keeps the object itself, so a pointer to it held elsewhere stays
  // valid.
  if (FailedPaths)
    FailedPaths->Clear();
  else
    FailedPaths = std::make_unique<TThreadsafeStringList>(u"FailedPaths");
  if (FailedWheres)
    FailedWheres->Clear();
  else
    FailedWheres = std::make_unique<TThreadsafeStringList>(u"FailedWheres");
  if (ChDirMkDirLockList)
    ChDirMkDirLockList->Clear();
  else {
    ChDirMkDirLockList = std::make_unique<TThreadsafeStringList>(u"ChDirMkDirLockList");
    ChDirMkDirLockList->SetDuplicates(dupAccept);
  }
  FreeField(FilesThatMightBeDeleted);
  FreeField(ToDeleteFileListRight);
  // Storage changes still queued are dropped here without being carried out, so a run must call
  // CarryOutDeferredStorageChanges before its variables are reset.
  std::lock_guard<std::mutex> L(FDeferredLock);
  FDeferred.clear();
}

// ---------------------------------------------------------------------------
// Operations a later layer supplies

void tSyncProfilePrep::AdjustChildrenToMoveIndividuallyForParent(int32_t, bool) {
  // These defaults raise when called instead of being pure virtual, so an object of this layer
  // alone can be constructed; a layer that overrides one must not call the inherited body.
  RaisePrepAbstract("AdjustChildrenToMoveIndividuallyForParent");
}
bool tSyncProfilePrep::PerformTakeOwnership(const UnicodeString&, bool) {
  RaisePrepAbstract("PerformTakeOwnership");
}
bool tSyncProfilePrep::SendRemoteMD5Request(const UnicodeString&, const UnicodeString&, bool,
                                            tQVFolderTraverse*, bool) {
  RaisePrepAbstract("SendRemoteMD5Request");
}
bool tSyncProfilePrep::LoadRemoteMD5DataFor(const UnicodeString&, bool, bool, TMD5&, TObject*,
                                            tQVFolderTraverse*, int64_t) {
  RaisePrepAbstract("LoadRemoteMD5DataFor");
}
void tSyncProfilePrep::NotifyTraversersAborting() {
  RaisePrepAbstract("NotifyTraversersAborting");
}
void tSyncProfilePrep::StoreThisRunsNotificationInfo(bool) {
  RaisePrepAbstract("StoreThisRunsNotificationInfo");
}
void tSyncProfilePrep::NotifyAddShownFile(int32_t, TFileListEntry*, bool, bool) {
  RaisePrepAbstract("NotifyAddShownFile");
}
void tSyncProfilePrep::NotifyVariousStatus(const UnicodeString&, bool) {
  RaisePrepAbstract("NotifyVariousStatus");
}
void tSyncProfilePrep::NotifyLogHeader() {
  RaisePrepAbstract("NotifyLogHeader");
}
bool tSyncProfilePrep::EnquireCanSaveProfiles() {
  RaisePrepAbstract("EnquireCanSaveProfiles");
}
bool tSyncProfilePrep::EnquireLogging() {
  RaisePrepAbstract("EnquireLogging");
}
UnicodeString tSyncProfilePrep::EnquireLogPath() {
  RaisePrepAbstract("EnquireLogPath");
}
int32_t tSyncProfilePrep::EnquireLogPathNameFormula() {
  RaisePrepAbstract("EnquireLogPathNameFormula");
}
bool tSyncProfilePrep::EnquireUseProgressWindowForCreatingPreview() {
  RaisePrepAbstract("EnquireUseProgressWindowForCreatingPreview");
}
bool tSyncProfilePrep::EnquireShowAllHierarchyItems() {
  RaisePrepAbstract("EnquireShowAllHierarchyItems");
}
bool tSyncProfilePrep::EnquireRespectAddFilesOption() {
  RaisePrepAbstract("EnquireRespectAddFilesOption");
}

// ---------------------------------------------------------------------------
// Neighbour hooks

void tSyncProfilePrep::Status(const UnicodeString& Text) {
  // The lock exists from the end of construction until late in the destructor, so status calls
  // belong between the two.
  TCriticalSectionLock L(*PrepStatusCritSec);
  CurrentStatus = Text;
}

void tSyncProfilePrep::SyncStatus(const UnicodeString& Text) {
  TCriticalSectionLock L(*PrepStatusCritSec);
  ASyncStatus_Protected = Text;
}

UnicodeString tSyncProfilePrep::GetSyncStatus() {
  TCriticalSectionLock L(*PrepStatusCritSec);
  // The copy for the caller is made while the lock is still held, so another thread's SyncStatus
  // cannot change the text halfway through.
  return ASyncStatus_Protected;
}

void tSyncProfilePrep::LogLine(const UnicodeString& Line) {
  ThreadLogLine(Line);
}

UnicodeString tSyncProfilePrep::DisplayPath(const UnicodeString& Path) {
  return StripLoginFromPath(Path, true);
}
