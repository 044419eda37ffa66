// The preparation layer of a profile object: everything a run builds between
// loading the settings and carrying out the actions (traversers of both
// sides, the file tree and the flat list, counters, per-run lists, locks),
// its life cycle, its small services, the host hooks ("Notify..." tell the
// host something, "Enquire..." ask it) and every method of the folder scan.
//
// Life cycle: C++ does not dispatch virtual calls from constructors and
// destructors to a derived layer. Each layer's constructor therefore resets
// its own state through its own Reset body, and each layer's destructor
// frees its own objects through its own FreeStuff body. A derived layer whose
// Reset must run on construction is made with Create<T>(...), which calls the
// virtual Reset(true, false, false) once the object is complete.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <map>
#include <set>
#include <vector>

#include "Basics.h"
#include "QVFileCopy.h"
#include "QVFileSecurity.h"
#include "QVFileShares.h"
#include "InternetSide.h"
#include "QVFolderTraverse.h"
#include "QVGlobal.h"
#include "QVMD5Utils.h"
#include "QVNiftyClasses.h"
#include "SideErrors.h"
#include "SideRegistry.h"
#include "SideTraverser.h"
#include "SyncFileStuff.h"
#include "SyncRunRequests.h"
#include "SyncInodeList.h"
#include "SyncPackedDirList.h"
#include "SyncProfileBaseClass.h"
#include "SyncProfileInfoClass.h"
#include "UserIO.h"

class TTraverseThread;
struct TCommandAccount;
struct TTraverseJob;
struct TDecisionSettings;
struct TTwoWaySettings;
struct TMoveSettings;
struct TTimeTolerance;
class tQVVolumeShadowService;
class TAESCryptoTransform;
class TCheckNetworkThread;
class tSyncDatabase;
class tSyncResults;
struct TNotifyRec;

// A preparation step failed (an unreachable side, an empty side, a listing
// that could not be obtained, an inconsistency of the scan).
QV_DECLARE_QVEXCEPTION(EPrepException, SoftException)
// A waiting loop must not go on after this one.
QV_DECLARE_QVEXCEPTION(EDoNotRetryException, SoftException)
// An internal inconsistency found by a check of the preparation driver.
QV_DECLARE_QVEXCEPTION(EBugException, SoftException)

// The phase of a run (one byte, shown in thread and activity reports).
enum TRunPhases : uint8_t {
  rpNotStarted = 0,
  rpPreparing,
  rpBuildingFileList,
  rpProcessing,
  rpLookingForMovedFiles,
  rpLookingForMovedFolders,
  rpVerifyingDeletions,
  rpFindingRenamedFiles,
  rpAdditionalProcessing,
  rpPreparingSyncPreview,
  rpShowingPreview,
  rpMainAction,
  rpRemovingFolders,
  rpAdjustingFolderTimes,
  rpCleaningUp,
  rpShowingResults,
  rpFreeing,
};
static_assert(sizeof(TRunPhases) == 1);

// How a folder the scan must leave alone is matched.
enum TIgnoreTypes : uint8_t { itNone = 0, itTopLevelOnly, itAnyFolder, itSpecificFolder };
static_assert(sizeof(TIgnoreTypes) == 1);

// "RunPhase" names for reports (index = value).
UnicodeString RunPhaseName(TRunPhases Phase);
// The phase as the activity report shows it ("Building File List").
UnicodeString RunPhaseText(TRunPhases Phase);

// One storage change (delete, rename, merge) that the scan found necessary.
// Nothing is changed while a side is being listed: the change is queued and
// carried out after the flat list is complete, and only in a real run.
struct TDeferredStorageChange {
  UnicodeString Description;
  // Carries the change out; true when it worked. May raise.
  std::function<bool()> Action;
};

class tSyncProfilePrep;
class TGoneRecords;

// What CreateTraverser is asked for besides the side's path and settings.
struct TCreateTraverserOptions {
  // Receive a login typed while connecting; may be nullptr.
  UnicodeString* NewUserName = nullptr;
  UnicodeString* NewPassword = nullptr;
  // The run reads from the side / writes to it: a destination's server is
  // asked what it can do, and what it cannot is switched off for the run.
  bool isSrc = false, isDst = false;
  bool isLeft = false;
  bool ReturnPasswordAlways = false;
  bool NoSubsMeansNoChDirAllowed = false;
  bool CanAskForPassword = false;
  // A failure is shown to the user and logged as an error block.
  bool CanShowError = false;
  bool isMainJobThread = false;
  // May measure the server's time zone (only on a side the run writes to).
  bool CanDetectTimezone = false;
};

// A traverser that stands for another one (the cache traverser, the
// remote-listing traverser) derives from tQVFolderTraverse and from this.
class TTraverserWrapper {
public:
  virtual ~TTraverserWrapper() = default;
  virtual tQVFolderTraverse* GetOriginalTraverser() const = 0;
};

// The Internet traverser behind the wrappers of a side, or nil for a local
// traverser and for nil.
tQVFolderTraverse* GetUnderlyingInternetTraverser(tQVFolderTraverse* Traverser);
TInternetTraverserMark* AsInternetTraverser(tQVFolderTraverse* Traverser);

// The order of two names that differ only in case or normal form, as the
// listing sorts them: two names of one folder are never one.
int CompareTwinNames(const UnicodeString& A, const UnicodeString& B, bool CaseSensitive);
// Puts listed DirType items into the entry name order the pairing expects.
void SortItemsInEntryOrder(TList* Files, bool CaseSensitive);

// Creates (not yet connected) the Internet traverser of a kind of side.
// Subsystems that build remote adapters register one at start; until one
// is registered a side of that kind cannot be used and CreateTraverser says
// so.
using TInternetTraverserMaker = std::function<tQVFolderTraverse*(
    TFTPSettings& Settings, const TRemoteRunHooks& Hooks, bool isRightSide)>;
// Registers (or, with an empty maker, removes) the maker of a kind.
void RegisterInternetTraverserMaker(TSideKind Kind, TInternetTraverserMaker Maker);

class tSyncProfilePrep : public tSyncProfileInfo {
public:
  tSyncProfilePrep();
  explicit tSyncProfilePrep(const UnicodeString& n);
  ~tSyncProfilePrep() override;

  // A complete object of class T whose own Reset has run.
  template <class T, class... A> static std::unique_ptr<T> Create(A&&... Args) {
    std::unique_ptr<T> P(new T(std::forward<A>(Args)...));
    P->AfterConstruction();
    return P;
  }
  // The virtual Reset(true, false, false) of the most derived layer.
  virtual void AfterConstruction();

  // ---- virtual operations: lifecycle ----
  void FreeStuff(bool KeepPrelogBuffer, bool KeepTravIfContinuous,
                 bool CanLeaveItemsForNextPart) override;
  UnicodeString RemoveLeftBasePath(const UnicodeString& Path, bool GoAboveTop) override;
  UnicodeString RemoveRightBasePath(const UnicodeString& Path, bool GoAboveTop) override;
  virtual void Reset(bool KeepPrelogBuffer, bool KeepTravIfContinuous,
                     bool CanLeaveItemsForNextPart);
  void DisposeOfFileList(bool CanLeaveItemsForNextPart);

  // ---- virtual operations of the run layer (abstract here: they raise
  // EAbstractError until a layer supplies them) ----
  virtual void AdjustChildrenToMoveIndividuallyForParent(int32_t ParentNum, bool SetCopyMode);
  virtual bool PerformTakeOwnership(const UnicodeString& Path, bool ItemExists);
  virtual bool SendRemoteMD5Request(const UnicodeString& ForFile, const UnicodeString& RealPath,
                                    bool WholeFile, tQVFolderTraverse* Traverser, bool Remote);
  virtual bool LoadRemoteMD5DataFor(const UnicodeString& Path, bool isRight, bool WholeFile,
                                    TMD5& theMD5, TObject* FileCopier,
                                    tQVFolderTraverse* TheTraverser, int64_t theFileSize);
  // Clears abort flags, counters and per-run lists.
  virtual void ResetVariables();
  virtual void NotifyTraversersAborting();
  virtual void StoreThisRunsNotificationInfo(bool CanInvokeStatisticsVerification);
  virtual void NotifyAddShownFile(int32_t gRow, TFileListEntry* Entry, bool AddLeft, bool AddRight);

  // ---- host hooks ----
  virtual void NotifyErrorSound() {}
  virtual void NotifyFinishedSound() {}
  virtual void NotifyPreparatoryStep(int32_t NumStep, int32_t TotalSteps, int64_t EntriesFound,
                                     const UnicodeString& Msg, bool CancelIsSkip, bool EndOfProfile,
                                     bool CanSkip) {
    (void)NumStep, (void)TotalSteps, (void)EntriesFound, (void)Msg, (void)CancelIsSkip,
        (void)EndOfProfile, (void)CanSkip;
  }
  virtual void NotifyVariousStatus(const UnicodeString& Msg, bool ForceSend);
  virtual bool NotifyShowFailedPaths() { return true; }
  virtual void NotifyLogHeader();
  virtual bool NotifyFindWriteableLogFolder() { return false; }
  virtual bool EnquireCanSaveProfiles();
  virtual bool EnquireLogging();
  virtual UnicodeString EnquireLogPath();
  virtual int32_t EnquireLogPathNameFormula();
  virtual bool EnquireOnlyAdjustingMovedFiles() { return false; }
  virtual bool EnquireAdjustingMovedFilesOnLeftSide() { return MVAction == mvaAdjustOnLeft; }
  virtual bool EnquireShowingLeftToRightFiles() { return LeftToRight; }
  virtual bool EnquireShowingRightToLeftFiles() { return RightToLeft; }
  virtual bool EnquireShowingMovedFiles() { return true; }
  virtual bool EnquireShowingOnlyMovedFiles() { return false; }
  virtual bool EnquireShowingUnaffectedFiles() { return false; }
  virtual bool EnquireShowingOnlyMatchingFilenames() { return false; }
  virtual bool EnquireShowingOnlyOrphans() { return false; }
  virtual bool EnquireShowingFilesToDelete() { return true; }
  virtual bool EnquireShowingOnlyFilesToDelete() { return false; }
  virtual bool EnquireShowingOnlyUnaffectedFiles() { return false; }
  virtual bool EnquireStoreSelectionsForRightSide() { return true; }
  virtual bool EnquireUseProgressWindowForCreatingPreview();
  virtual bool EnquireShowAllHierarchyItems();
  virtual bool EnquireRespectAddFilesOption();
  virtual int32_t EnquireMaxUnattendedErrors() { return 2147483647; }
  virtual int32_t EnquireMaxFileErrors() { return 2147483647; }
  virtual bool EnquireDetectMovedLeftToRight() { return true; }
  virtual bool EnquireDetectMovedRightToLeft() { return true; }
  virtual bool EnquireAborting() { return false; }
  virtual bool EnquirePreviewOK() { return true; }
  virtual TAbortFlagRef EnquireAbortFlag() { return &FullAbort; }

  // ---- neighbour hooks the scan calls (comparison and preparation driver) ----
  // The central abort poll: true when the run is to stop. Clears Paused; on
  // an abort sets Aborted.
  virtual bool DoEnquireAborting(bool CanOverrideAndFix, bool CanNotifyAborting);
  // What other threads ask of the run; served at the abort poll by the
  // thread that opened it.
  TRunRequests RunRequests;
  // In the run's thread: copies what only it may read (statistics,
  // settings) for the activity report, which other threads then make
  // without waiting for it. At the abort poll about once a second.
  virtual void PublishReportState() {}
  static constexpr int ReportPublishMs = 1000;
  // The run's thread only.
  std::chrono::steady_clock::time_point LastReportPublish{};
  // StartedAt and ProfileMainThreadId as the run's thread last published
  // them.
  std::atomic<TDateTime> PublishedStartedAt{0};
  std::atomic<uint64_t> PublishedProfileMainThreadId{0};
  // Decides the entry's CopyMode from both sides' data and the profile's
  // direction: one-sided items are copied the way the profile goes, paired
  // files that differ in size or time go from the newer side. The comparison
  // layer overrides it with the full rules.
  virtual void TagFile(TFileListEntry* Entry, bool AllowDeleteFromSource);
  // Sets the entry's action from the database of file states (Ravelmark);
  // nothing without a database.
  virtual void ProcessDatabaseConflicts(TFileListEntry* Entry, bool DoDBDeletions);
  // Whether the entry's time (the same on both sides) reaches the start of
  // the last run within a side's precision.
  bool SameTimeReachedLastRun(const TFileListEntry& E) const;
  // A two-way run beside a side that keeps a file's time and size when
  // another program replaces its bytes.
  bool TimesKeptOnReplace() const;
  // Status texts, under PrepStatusCritSec.
  void Status(const UnicodeString& Text);
  void SyncStatus(const UnicodeString& Text);
  UnicodeString GetSyncStatus();
  // Waits (10 ms steps) until no other thread holds APath or a path above or
  // below it, then holds it; raises EQVFTPCanceled "Operation abgebrochen"
  // when the run aborts meanwhile.
  void EnterChDirMkDirLock(const UnicodeString& APath);
  // ---- volume shadow copies and path mapping ----
  // Snapshots of the left and right base folders' volumes (at most one per
  // volume and run). Linux has none: the failure is logged once per run
  // and the sides are read live.
  void CreateVolumeShadows(bool DoLeft, bool DoRight, TAbortFlagRef pbCancel, int32_t PrepStep);
  // The wait report of the snapshot being made; true: stop waiting
  // (after 600 s). The service here never waits.
  bool ShadowProgressFunc();
  // Releases the run's snapshots and clears their names.
  void FreeVolumeShadows();
  // The path to open for a source path: mapped onto the side's snapshot
  // (OK false: never; also for a side that is no copy source and for
  // folders listed in PathsNotInVSS) and, for a file, the side's name
  // replacement rule applied.
  UnicodeString ProcessSourcePath(const UnicodeString& Path, bool& OK, bool isRight, bool isFolder,
                                  bool* Replaced);
  // A destination path: only the replacement rule, for a file.
  UnicodeString ProcessDestPath(const UnicodeString& Path, bool& OK, bool isRight, bool isFolder);
  // Folder (with "\" delimiters, empty at the base) and name of a path
  // or URL of a side, relative to its base folder.
  void ExtractPathAndNameFromURL(UnicodeString& FileName, UnicodeString& Path,
                                 const UnicodeString& URL, bool isRight, bool GoAboveTop);
  // The run has reported that no snapshot can be made.
  std::atomic<bool> ShadowFailureLogged{false};
  // One line to the calling thread's log, when it has one open.
  static void LogLine(const UnicodeString& Line);

  // ---- small services ----
  TAbortFlagRef GetAbortFlagPointer() { return &FullAbort; }
  bool GetUsingDatabase() const;
  // Sizes below 0 are unknown and match anything; with a block size the
  // sizes compare in whole blocks, rounded up.
  bool SizeIdentical(int64_t A, int64_t B) const;
  bool NameEqualsCaseSensitiveOrNot(const UnicodeString& A, const UnicodeString& B) const;
  bool LeftFileExists(const UnicodeString& s) const;
  bool RightFileExists(const UnicodeString& s) const;
  bool SyncFileExists(const UnicodeString& s, bool isLeft) const;
  // Folders of a side (below its base, "/" between the names, none at
  // either end) whose listing in this run's scan was whole and read from
  // the side itself, not from a cache or through a mask.
  void NoteWholeListing(bool Right, const UnicodeString& Folder);
  bool ListingWasWhole(bool Right, const UnicodeString& Folder) const;
  static UnicodeString WholeListingKey(const UnicodeString& Folder);
  mutable std::mutex WholeListingsLock;
  // By folder: when it was listed. An older listing answers nothing.
  std::map<UnicodeString, std::chrono::steady_clock::time_point> WholeListings[2];
  void LeaveChDirMkDirLock(const UnicodeString& APath);
  UnicodeString GetPartSuffixFrom(const UnicodeString& AName);
  void SetSubpathsPossiblyEncryptingRightSide(TFileListEntry* AnEntry,
                                              const UnicodeString& ANewSubPath);
  // Duplicates of the item that differ from its name only by Unicode
  // normalisation and hold the same bytes are deleted - as a deferred
  // storage change, re-checked when it is carried out. Only a local side's
  // folder is touched.
  void DeleteAlternateDuplicates(const UnicodeString& FolderPath, DirType* Rec, bool Right);
  void DeleteRemoteListingFiles(std::vector<UnicodeString>& TheRemoteListingFiles);
  // ---- a side listed by the remote service (SyncRemoteListingFetch.cpp) ----
  // The side's communication folder as this machine reaches it.
  UnicodeString GetRemoteCommunicationPath(bool isRight);
  // Places the side's listing request; false when the side is to be
  // scanned itself.
  bool SendRemoteListingRequest(tQVFolderTraverse* Trav, bool IsRight,
                                UnicodeString& RemoteListingRequestFile,
                                UnicodeString& CurrentRemoteListingFilename,
                                int32_t& RemoteListingPartNumber);
  // Waits for the answer, checks and unpacks it and wraps Trav in a
  // listing traverser; Trav itself when the answer cannot be used (the log
  // says why). Raises EPrepException only with FailIfRemoteListingFails.
  tQVFolderTraverse* MakeRemoteListingTraverser(tQVFolderTraverse* Trav, bool IsRight);
  // The side's own traverser for a listing traverser, which is freed.
  tQVFolderTraverse* RevertFromRemoteListing(tQVFolderTraverse* Trav,
                                             std::vector<UnicodeString>& TheRemoteListingFiles);
  // For the scan: both sides' requests, then both answers.
  void UseRemoteListings();
  // After the scan: the sides' own traversers back.
  void FinishUsingRemoteListings();
  // Chooses a database name no other process holds; raises EPrepException
  // when every candidate is taken.
  void FindNewDatabaseName();
  UnicodeString GetCopyModeString(TCopyMode cm, uint32_t Flags, uint32_t ActionFlags) const;
  static int32_t CompareEntriesByNameAndSubPath(const TFileListEntry* A, const TFileListEntry* B);
  // Hooks of the small services onto services of later layers: the
  // database search (FindLatestDatabase) and the name encryption.
  virtual bool FindLatestDatabase(bool CanCreate, bool CanDisposeOfDatabase, bool CanAskQuestions,
                                  bool CanCopy, bool CanRaise, bool ThisDBReadOnly);
  // ---- encrypted names on the right side ----
  // The plain name (AName itself without name encryption, for a split part
  // or for a name that is no encrypted name).
  virtual UnicodeString PossiblyDecryptFilename(const UnicodeString& AName);
  // The last element of a path decrypted, the folder part kept.
  UnicodeString PossiblyDecryptFilenameKeepPath(const UnicodeString& AName,
                                                const UnicodeString& ADelim);
  // Every element of a path decrypted.
  UnicodeString PossiblyDecryptFilepath(const UnicodeString& AName, const UnicodeString& ADelim);
  // The plain base name of a split encrypted file (and of a path to one).
  UnicodeString PossiblyDecryptAndDepart(const UnicodeString& AName);
  UnicodeString PossiblyDecryptAndDepartPath(const UnicodeString& AName,
                                             const UnicodeString& ADelim);
  // Index of the first name of sl whose plain base name is that of w
  // (without case unless CaseSensitiveMode); -1 when none.
  int32_t PossiblyDecryptedIndexOf(const TAlternateFileNames* sl, const UnicodeString& w);
  // The right-side form of a plain path (relative to a base, or absolute
  // below BasePath): every name below the base replaced by its encrypted
  // name, one no other entry of the same folder uses. With
  // ReserveAsOriginalName the chosen names are booked in the entries
  // (Entry, or the entry FindAFile finds, and the folder entries above it),
  // so later calls give the same answer. Raises Exception on failure.
  virtual UnicodeString PossiblyEncryptPath(const UnicodeString& BasePath,
                                            const UnicodeString& SubPath, bool isRight,
                                            bool isFolder, const UnicodeString& Delim,
                                            TFileListEntry* Entry, bool ReserveAsOriginalName);
  // The profile's name cipher, made from EncryptionPassword on first use.
  TAESCryptoTransform* NameCipher();

  // ---- deferred storage changes ----
  // Queues a change; thread-safe.
  void AddDeferredStorageChange(const UnicodeString& Description, std::function<bool()> Action);
  int32_t DeferredStorageChangeCount() const;
  // After the flat list is complete: in a real run (FullOp) carries out
  // every queued change in order, logging each ("Done: ", "Failed: "); in a
  // preview only logs what would be done ("Not done in preview: "). The
  // queue is empty afterwards. Result: changes that worked.
  int32_t CarryOutDeferredStorageChanges(bool FullOp);
  // Copies of the queued descriptions (reports, tests).
  std::vector<UnicodeString> DeferredStorageChangeDescriptions() const;

  // ---- traversers of both sides ----
  // Wraps the sides whose listing comes from the database in cache
  // traversers (every Internet side with ForAllFTPSides); a side whose
  // traverser refuses caching gets its cache setting switched off for the run.
  void MakeCacheTraverser(bool ForAllFTPSides, bool _cachedest, bool _cachesource,
                          bool CalledFromRunningProfile);
  // Puts the sides' own traversers back after the scan.
  void FinishUsingCacheTraverser();
  // A traverser for a side from its path; the caller owns it.
  tQVFolderTraverse* CreateTraverser(UnicodeString& Path, TFTPSettings& FTPSettings,
                                     const TCreateTraverserOptions& Options);
  // A further traverser of a side, as a scanning thread makes one for its
  // own connection; the caller owns it.
  tQVFolderTraverse* CreateSideTraverser(bool Right);
  // The traverser through which decisions ask a side not on this computer
  // (an exact time, the bytes of a content comparison): one connection of
  // its own, made when first asked, never one a scanning thread lists
  // over. Held keeps it the caller's alone until released; nullptr when the
  // side is on this computer or the connection cannot be made (the first
  // failure is logged).
  tQVFolderTraverse* DecisionTraverser(bool Right, std::unique_lock<std::mutex>& Held);
  // Whether decisions ask the side through DecisionTraverser.
  bool DecisionsAskOwnConnection(bool Right) const;
  void FreeDecisionTraversers();
  void NotifyDecisionTraversersAborting();
  // What this run offers the traverser of a side not on this computer:
  // its cache databases, questions, stop, options and the other side.
  TRemoteRunHooks SideRunHooks();
  // The SSH connections the calls of the run in progress share (nullptr
  // outside a run).
  std::shared_ptr<TSshShare> SshShare;
  // Creates the missing traversers of the sides asked for; false (with
  // NotStartedMsg) when a side could not be reached.
  bool MakeTraversers(bool ReturnPasswordAlways, bool NoSubsMeansNoChDirAllowed,
                      bool CanAskForPassword, bool CanDetectTimezone, bool CanMTPRevertToLocalPath,
                      bool ALeftOne, bool ARightOne);
  // Sets an option to Value for this run only, where a side cannot do what
  // it asks: saves write the user's value, which comes back when the run's
  // traversers go (FreeStuff).
  void LimitForRun(bool& Option, bool Value);
  // Calls Save with the user's values of the options the run changed; the
  // run's values come back afterwards.
  virtual void WithStoredSettings(const std::function<void()>& Save);

  // ---- Listing one folder level, names and duplicates, scan filters ----
  // Lists one folder of one side into files (a new list, sorted in the entry
  // name order; the caller frees it with CleanFiles); result: its count. A
  // folder that could not be read, wholly or in part, returns 0 with
  // SkipThisLevel set (below the top level) or Failed set (the top level):
  // its list is then never the folder's contents.
  // The profile settings a listing reads that one call may set for itself
  // (the versions folder is listed unselected, versions apart, all names
  // decoded) while other scanning threads list with the profile's own.
  struct TListingSettings {
    bool OnlySelected = false, CopyBackupFiles = false;
    bool DoNotDemangleLeft = false, DoNotDemangleRight = false;
  };
  TListingSettings ListingSettingsOfProfile() const;
  int32_t FindThemFiles(TList*& files, const UnicodeString& Path, bool Right,
                        const UnicodeString& Where, const UnicodeString& NormalWhere,
                        bool OnlyMatchingFolders, bool& HasSkippedEntries,
                        tQVFolderTraverse*& Traverser, bool UseDatabaseCache, bool MayUseCloudCache,
                        std::atomic<int32_t>& ThisSidesFileCount,
                        std::atomic<int32_t>& ThisSidesFolderCount, bool ThisSideIsFTP,
                        bool& SkipThisLevel, bool CanForceFreshRead, bool PrepareRecursive,
                        int32_t MaxAttempts, bool FolderShouldExist, bool& FoundVersionsFolder,
                        bool& hasDotDirs, const UnicodeString& FileMaskToUse,
                        bool IgnoreMasksAndSelection, bool AutoMergeToEncryptedFolderName,
                        const TListingSettings* Settings = nullptr, bool PackPlainItems = false);
  bool PassesAttributeFilter(uint32_t Attributes) const;
  bool ItemPassesAttributeFilter(const DirType& Item) const;
  bool ItemPassesSizeAndDateFilters(const DirType& Item) const;
  // The archive, size and date filters of a change the real-time monitor
  // reported; PassesAt (when given) gets the moment a merely too new item
  // becomes old enough under a short "at least this old" filter, else 0.
  bool MonitorItemPassesFilters(uint32_t Attributes, int64_t Size, TFileTime LastWrite,
                                TFileTime Creation, TFileTime LastAccess,
                                TDateTime* PassesAt) const;

private:
  friend struct TListingCall;
  // The archive, size and date tests on an item's facts; TestedTime gets the
  // local time the date filter looked at.
  bool SizeAndDateFiltersPass(uint32_t Attributes, int64_t Size, TFileTime LastWrite,
                              TFileTime Creation, TFileTime LastAccess,
                              TDateTime* TestedTime) const;

public:
  // ---- end of: Listing one folder level, names and duplicates, scan filters ----

  // ---- Tree walk, pairing, descent, flat list ----
  // The state of one folder level of the walk: its parameters and what its
  // steps share. A level lives as long as its TraverseTree call.
  struct TScanLevel {
    TScanLevel() = default;
    TScanLevel(const TScanLevel&) = delete;
    TScanLevel& operator=(const TScanLevel&) = delete;
    ~TScanLevel(); // frees the item lists

    UnicodeString LeftPath, RightPath;
    TFileListEntryList** LevelFileList = nullptr;
    TTraverseThread* ATravThread = nullptr;
    tQVFolderTraverse** LeftTraverser = nullptr;
    tQVFolderTraverse** RightTraverser = nullptr;
    AnsiString LeftPathAW, RightPathAW;
    bool LeftPathExists = false, RightPathExists = false;
    bool LeftParentExists = false, RightParentExists = false;
    // Relative paths, each element behind its side's delimiter.
    UnicodeString LeftWhere, RightWhere, NormalWhere;
    int32_t ThisDepth = 0;
    bool Recursive = false, OnlySelected = false, OnlyMatchingFolders = false;
    bool OnlyForMoving = false;
    TFileListEntry* ParentFileRec = nullptr;
    bool CanRetry = false, FullOp = false, SkipCompletely = false, CanUseRavelmark = false;

    TList* LeftFiles = nullptr; // listed DirType items, owned
    TList* RightFiles = nullptr;
    // The same items once a side is listed (PackLevelSide), as the pairing
    // reads them.
    TPackedDirList LeftPacked, RightPacked;
    int32_t LeftCount = 0, RightCount = 0;
    std::atomic<int32_t> LeftLevelFileCount{0}, LeftLevelFolderCount{0};
    std::atomic<int32_t> RightLevelFileCount{0}, RightLevelFolderCount{0};
    bool SkipThisLevel = false;
    bool LeftFoundVersionsFolder = false, RightFoundVersionsFolder = false;
    UnicodeString ThisLeftCompleteSubpath, ThisRightCompleteSubpath;
    AnsiString LeftWhereUTF8, RightWhereUTF8;
    bool LevelAlreadyFilled = false;
    bool LeftFirst = true;
    int32_t KeptFolderCount = 0;
    TFileListEntry* LastKeptFolder = nullptr;
    // Per item: already paired out of order, so that none is paired twice.
    std::vector<bool> LeftSkip, RightSkip;
  };

  void TraverseTree(const UnicodeString& LeftPath, const UnicodeString& RightPath,
                    TFileListEntryList*& LevelFileList, TTraverseThread* ATravThread,
                    tQVFolderTraverse* ALeftTraverser, tQVFolderTraverse* ARightTraverser,
                    const AnsiString& LeftPathAW, const AnsiString& RightPathAW,
                    bool LeftPathExists, bool RightPathExists, bool LeftParentExists,
                    bool RightParentExists, const UnicodeString& LeftWhere,
                    const UnicodeString& RightWhere, const UnicodeString& NormalWhere,
                    int32_t ThisDepth, bool Recursive, bool OnlySelected, bool OnlyMatchingFolders,
                    bool OnlyForMoving, TFileListEntry* ParentFileRec, bool CanRetry, bool FullOp,
                    bool SkipCompletely, bool CanUseRavelmark);
  // Merges a level's two sorted item lists into entries of its list.
  void PairLevelItems(TScanLevel& L);
  // Attaches the stored versions in a versions folder (and its subfolders)
  // to the entries of the level they belong to, as alternate names; with a
  // target date a version before it can become the entry's file.
  void ScanVersionsFolder(TFileListEntry* AParentFolder, TFileListEntryList* LevelFileList,
                          const UnicodeString& LeftWhere, const UnicodeString& RightWhere,
                          const UnicodeString& NormalWhere, const UnicodeString& CompleteSubpath,
                          const UnicodeString& CompleteForPath, const AnsiString& ForLeftSubpathAW,
                          const AnsiString& ForRightSubpathAW, bool isRight,
                          tQVFolderTraverse*& Trav, bool ExtraThreadsChecked);
  // The program's own work files (checksum, listing and partial files, which
  // are its own only when Marked as they were made; numbered copies).
  bool IsInternalFileName(const UnicodeString& Name, bool Marked) const;
  // Marks the program's own work files; they are named and counted for the
  // run log.
  void MarkInternalFile(TFileListEntry* E, const UnicodeString& Name, bool Marked);
  // Notes one passed over (any scanning thread): the first ones by name.
  void NoteWorkFilePassedOver(const TFileListEntry* E, const UnicodeString& Name);
  std::atomic<int32_t> WorkFilesPassedOver{0};
  std::mutex WorkFilesNamedLock;
  std::vector<UnicodeString> WorkFilesNamed;
  // Logs the work files the scan passed over, each by name (up to a bound)
  // and their count, and starts anew.
  void LogWorkFilesPassedOver();
  void CopyFileTreeToFlatList(TFileListEntryList* ATree, bool AtRoot,
                              bool NeedToWaitForExtraThreads);
  void PrepareTreeForNextPart(TFileListEntryList* ATree);
  // Moves everything of FromPath into ToPath on Trav's side and removes
  // FromPath. The listing queues it as a deferred storage change, so that
  // it runs only in a real run, after the listing.
  bool MergeTrees(const UnicodeString& FromPath, const UnicodeString& ToPath,
                  tQVFolderTraverse* Trav);
  // The least of the comparison driver's services the walk needs.
  // Program settings the walk reads ("iSplitAfterEntries", "NeverSplitJobs",
  // "AllowRealtimeCatchUpSubfolders"), copied in when a run starts.
  int32_t SplitAfterEntries = 2000000;
  bool NeverSplitJobs = false;
  bool AllowRealtimeCatchUpSubfolders = true;

private:
  struct TPairing;
  void TraverseLevel(TScanLevel& L);
  void ScanLevelVersionsFolder(TScanLevel& L);
  // Appends one tree level and, behind each folder, its subtree to FileList.
  void FlattenLevel(TFileListEntryList& Tree);
  bool ListLevel(TScanLevel& L);
  // The shares of both sides' computers added to the top level's lists.
  void ListSharesOfBothSides(TScanLevel& L);
  void ReadLevelSide(TScanLevel& L, bool Right, bool AllowCache, bool MayUseCloudCache,
                     bool VerifyExists, bool PrepareRecursiveAllowed);
  void FreeLevelLists(TScanLevel& L);
  // Moves a listed side's items into its compact list.
  static void PackLevelSide(TScanLevel& L, bool Right);
  void RecurseIntoFolders(TScanLevel& L);
  bool DescendInto(TScanLevel& L, TFileListEntry* Entry, bool RecurseThis, bool& StopRecursion);
  void CheckJobPartEnd(TScanLevel& L);
  void ComparePairedItems(TScanLevel& L, TPairing& P);
  void AddOneSidedItem(TScanLevel& L, TPairing& P, bool Right);
  // A destination that folds names cannot hold two that differ only in
  // case or normal form: neither is copied, each is reported.
  void RefuseTwinTheDestinationCannotHold(TScanLevel& L, TPairing& P, bool Right);
  void FinishPairedEntry(TScanLevel& L, TPairing& P);
  void FindRawNamePartner(TScanLevel& L, TPairing& P);
  // The two items' names as they stand on their sides, in the name order.
  static int CompareRawNames(const DirType* Left, const DirType* Right);
  // Detail lines: with "/LOGLIST" and an open thread log.
  static bool ScanDetailLog();
  static UnicodeString ScanLogTime();
  // A link listed as a link (not followed), and another reparse point copied
  // as such: Linux lists only symbolic links, never followed here.
  static bool ItemKeptAsLink(const DirType& D) { return D.IsSymLink != 0; }
  static bool ItemCopiesOtherReparsePoint(const DirType&) { return false; }

public:
  // ---- end of: Tree walk, pairing, descent, flat list ----

  // ======================================================================
  // Fields
  // ======================================================================

  // ---- traversers and scanning threads ----
  TTraverseThread* MainListingTraverseThread = nullptr;
  // Owned (freed by FreeStuff unless kept for the next part). A stop from
  // another thread tells them: a traverser is freed only once taken out.
  TSideTraverser LeftTraverser;
  TSideTraverser RightTraverser;
  // While CreateTraverser connects: so that a stop reaches it. Not owned:
  // taken out again before CreateTraverser frees or hands on the traverser.
  TSideTraverser LeftTraverserBeingCreated;
  TSideTraverser RightTraverserBeingCreated;
  // DecisionTraverser's, by side (0 left): Use is held while one is used.
  struct TDecisionSide {
    std::mutex Use;
    TSideTraverser Trav;
    bool Failed = false;
  };
  TDecisionSide DecisionSides[2];
  // The traverser as created, never a wrapper; not owned separately.
  tQVFolderTraverse* TrueLeftTraverser = nullptr;
  tQVFolderTraverse* TrueRightTraverser = nullptr;
  // Options limited for the run (LimitForRun): the field, the user's value
  // and the run's.
  struct TRunLimit {
    bool* Option;
    bool Stored, ForRun;
  };
  std::vector<TRunLimit> RunLimits;
  // Puts the user's values back and forgets the limits.
  void EndRunLimits();
  std::atomic<bool> NeedTraverseProgressUpdate{false};
  int32_t ExtraThreadCount = 0;
  bool PrevPartWasNotUsingCache = false;
  bool UsingCacheTraverser = false;
  bool AvoidSeparateTraverseThread = false;
  UnicodeString CurrentTraverseFolder; // under PrepStatusCritSec
  bool TopLevelScanned = false;
  bool RecursiveForOneSideFolders = false;
  int64_t LastAttendThreadProgressTickCount = 0;
  UnicodeString TraverserErrorMsg;
  std::vector<TTraverseThread*> ExtraThreads;
  std::atomic<bool> PauseExtraThreads{false};
  bool CanUseExtraThreads = false;
  bool ExtraThreadCountDetermined = false;
  bool InHelpOtherThreads = false;
  std::atomic<bool> NoMoreExtraThreads{false};
  std::atomic<int32_t> AliveExtraThreadCount{0};
  std::atomic<int32_t> ActiveExtraThreadCount{0};
  std::atomic<int32_t> PausedExtraThreadCount{0};
  std::atomic<int32_t> ExtraThreadsWaitingForExtraThreadsCounter{0};
  std::unique_ptr<TEvent> WakeupEvent; // manual reset
  std::atomic<bool> MainScanningThreadDone{false};
  const ShortString* TheMainTraverseThreadsCP = nullptr;
  bool TraverserSupportsMemorySaving = false;
  std::atomic<bool> CanHaveApproximateSizes{false};
  std::atomic<int32_t> InCloudDoubleCheckCloudCacheHoles{0};
  int64_t LastSaveMemoryTick = 0;

  // ---- sides: kinds, capabilities, volumes and shares ----
  bool LeftisFTP = false, RightIsFTP = false;
  bool LeftIsRemote = false, RightIsRemote = false;
  bool LeftHasDotDirs = false, RightHasDotDirs = false;
  bool LeftIsHTTP = false, RightIsHTTP = false;
  bool UseWindowsAPIForProfile = false;
  bool LeftHasSecurity = false, RightHasSecurity = false;
  bool LeftHasReparsePoints = false, RightHasReparsePoints = false;
  uint32_t LeftDriveType = 0, RightDriveType = 0;
  P502ArrayArray LeftShareInfos, RightShareInfos;
  DWORDArray LeftShareInfoCounts, RightShareInfoCounts;
  int64_t UsingBlockSize = 0;
  bool RightIsRemoveable = false, LeftIsRemoveable = false;
  QVFileSecurityObject ParentSecurity;
  UnicodeString GotParentSecurityFor;
  bool LeftIsSmall = false, RightIsSmall = false;
  int64_t LeftFree = 0, RightFree = 0, LeftTotal = 0, RightTotal = 0;
  bool LeftSpaceDetectedOK = false, RightSpaceDetectedOK = false;
  bool SharesOK = false;
  bool LeftSharesUseRightPath = false, RightSharesUseLeftPath = false;

  // ---- base paths and side notes ----
  AnsiString LeftComment, RightComment;
  AnsiString LeftAW, RightAW; // UTF-8 base paths stored in entries
  UnicodeString LeftInterface, RightInterface;
  UnicodeString OrigThisLeftPath, TheOneLeftPath, OneLeftDrive;
  UnicodeString RealVersionsFolder;

  // ---- counters and totals (several scanning threads change the atomic ones) ----
  std::atomic<int32_t> TotalEntriesSeen{0};
  std::atomic<int32_t> EntryCount{0};
  std::atomic<int32_t> LeftEntryCount{0}, RightEntryCount{0};
  std::atomic<int32_t> FilteredByTraverser{0};
  std::atomic<int32_t> LeftOrphans{0}, RightOrphans{0};
  int32_t ShownEntryCount = 0;
  std::atomic<int32_t> LateEntriesToProcess{0};
  std::atomic<int32_t> FileCount{0};
  int32_t FileCountSelected = 0;
  std::atomic<int32_t> LeftTotalFileCount{0}, RightTotalFileCount{0};
  std::atomic<int32_t> LeftFolderCount{0}, RightFolderCount{0};
  std::atomic<int32_t> LeftOrphanedEmptyFolderCount{0}, RightOrphanedEmptyFolderCount{0};
  std::atomic<int32_t> LeftFileCountToCopy{0}, RightFileCountToCopy{0};
  std::atomic<int32_t> LeftFolderCountToCopy{0}, RightFolderCountToCopy{0};
  std::atomic<int32_t> LeftConflictingFileCountToCopy{0}, RightConflictingFileCountToCopy{0};
  std::atomic<int32_t> LeftConflictingFileCount{0}, RightConflictingFileCount{0};
  std::atomic<int32_t> FolderCount{0}, FolderCountToCopy{0}, FolderCountToDelete{0};
  int64_t LeaveSpaceOnLeft = 0, LeaveSpaceOnRight = 0;
  std::atomic<int64_t> TotalBytes{0};
  std::atomic<int32_t> LeftSCANothingFiles{0}, RightSCANothingFiles{0};
  std::atomic<int32_t> LeftFilteredFileCount{0}, RightFilteredFileCount{0};
  std::atomic<int32_t> LeftFilteredFolderCount{0}, RightFilteredFolderCount{0};
  std::atomic<int64_t> LeftFileBytes{0}, RightFileBytes{0};
  std::atomic<int32_t> RenameFoldersL{0}, RenameFoldersR{0};
  int32_t LeftFolderCountDelAllFiles = 0, RightFolderCountDelAllFiles = 0;
  int32_t LeftFolderCountPercDel = 0, RightFolderCountPercDel = 0;
  int32_t MaxDeleteFolderPercentL = 0, MaxDeleteFolderPercentR = 0;
  int32_t MaxLevelAboveTop = 0;
  std::atomic<int32_t> BinaryCompFailures{0};
  // The pairs whose byte comparison could not be made, with the reason.
  void NoteUncompared(const UnicodeString& Line) {
    const std::lock_guard<std::mutex> Lock(UncomparedMutex);
    Uncompared.push_back(Line);
  }
  mutable std::mutex UncomparedMutex;
  std::vector<UnicodeString> Uncompared;
  // Names on a side that no folder here can hold, which its listing left
  // out (name, reason): each is named and counted as a file not copied.
  void NoteNamesPassedOver(tQVFolderTraverse* Trav, bool Right);
  std::vector<std::pair<UnicodeString, UnicodeString>> NamesPassedOver;
  // Names a listing gave that this run cannot carry, refused by name (a
  // backslash, a line break): each one is an error of the run, counted
  // once however often the file list is made.
  void NoteNameRefused(const UnicodeString& Path) {
    const std::lock_guard<std::mutex> Lock(UncomparedMutex);
    NamesRefused.insert(Path);
  }
  std::set<UnicodeString> NamesRefused;
  std::atomic<int32_t> DifferingFileCountForStatisticsMode{0};
  std::atomic<int32_t> BinaryComparePerc{0};
  int32_t FoldersMovedByPrepClassR = 0, FoldersMovedByPrepClassL = 0;
  int32_t FilesMovedByPrepClassR = 0, FilesMovedByPrepClassL = 0;
  std::atomic<int32_t> DoubleCheckCounter{0};

  // ---- job parts, retries, pausing and run identity ----
  int32_t PartCounter = 0;
  int32_t LeftRemoteListingPartNumber = 0, RightRemoteListingPartNumber = 0;
  int32_t EndThisPartCode = 0;
  bool ThisContinuesPartialRun = false;
  bool ThisPartIsComplete = true;
  std::atomic<bool> Paused{false};
  TDateTime PausedSinceUTC = 0;
  int32_t ProfileRetryCounter = 0, ListingRetryCounter = 0;
  bool WillBeReRun = false, ThisPartIsAnAttempt = false;
  TDateTime ThisRunStartedAt = 0;
  bool RunningStartupProfile = false, RunningShutdownProfile = false;
  int32_t TotalSteps = 0;
  bool NowCopyingToInterim = false, NowCopyingFromInterim = false;
  bool Verifying = false;
  bool DoRerunDueToListingProblem = false;
  UnicodeString LeftCurrentRemoteListingFilename, RightCurrentRemoteListingFilename;
  UnicodeString LeftRemoteListingRequestFile, RightRemoteListingRequestFile;
  int32_t RemoteLogLinesProcessed = 0;
  bool RemoteWithLog = false, RemoteLogComplete = false;
  std::vector<UnicodeString> TheLeftRemoteListingFiles, TheRightRemoteListingFiles;
  UnicodeString PrevOurID, mainremoterequestfilename;
  int32_t RunID = 0;
  int32_t ContinuousRepeats = 0;
  int32_t TestIntegrityMode = 0, TestIntegrityActions = 0;
  std::atomic<TRunPhases> RunPhase{rpNotStarted};
  bool InDestroy = false;

  // ---- run flags ----
  bool LeftIsTotallyNew = false, RightIsTotallyNew = false;
  bool GotADontCopyFlag = false;
  bool EnoughErrorsShown = false;
  bool ScanLeft = true, ScanRight = true;
  bool HadAccessProblems = false;
  // Shared by every level and thread of the walk: only ever set during it.
  std::atomic<bool> Failed{false};
  std::atomic<bool> GotReliabilityError{false};
  bool OverrideLeftSCANothing = false, OverrideRightSCANothing = false;
  bool NowReadingFavorites = false;
  bool RespectMediaDeletion = false, RespectMediaDeletionAsked = false;
  std::atomic<bool> FoundAnyMangledFilenames{false};
  bool ConflictAsked = false, ConflictLeftToRight = false, ConflictRightToLeft = false,
       ConflictCopyLargerFile = false;
  bool FixRedundantEncodings = false, FixRedundantEncodingsAsked = false;
  bool UnrecoverableError = false;
  bool RightUnauthorized = false;
  bool NeedToExcludeVersionsFolder = false;
  bool OnlySelected = false;
  bool RunningWithoutDeletions = false;
  bool SkipEncrypting = false;
  std::atomic<int32_t> NeedToEncryptExistingFileNames{0};
  bool TolerateOldV751CharConversion = false;
  bool ShouldRetryAsAdmin = false;
  std::atomic<bool> FoundEncryptedFoldernames{false}, FoundEncryptedFilenames{false};

  // ---- abort state (polled by every thread through GetAbortFlagPointer) ----
  std::atomic<bool> FullAbort{false};
  std::atomic<bool> Aborted{false};
  std::atomic<bool> OverrideAndFixNotAborting{false};
  // Why a run did not do its job, for the exit code an unattended caller
  // sees: a stop asked for (not one of the run's own safety stops), a side
  // that could not be reached or is not on its volume, a source found empty
  // while the destination holds files. Kept from the start of a run to its
  // end, over retries.
  std::atomic<bool> StopWasAsked{false};
  bool StoppedOverMemoryLimit = false;
  bool SideUnavailable = false;
  // A base folder of this computer is not there: a run started by hand
  // says so at once instead of waiting to look again.
  bool BaseFolderMissing = false;
  // Likewise one this user may not read: no retry gives the permission.
  bool BaseFolderRefused = false;
  bool EmptySourceRefused = false;

  // ---- file list, tree and work lists ----
  // The flat list of entries in compared order; owns the entries.
  TFileListEntryList* FileList = nullptr;
  // The root level of the tree the scan builds; entries are those of FileList
  // once the flat list exists.
  TFileListEntryList* FileTree = nullptr;
  std::unique_ptr<TInodeList> LeftInodes, RightInodes;
  std::unique_ptr<TThreadsafeStringList> RightPaths, BaseFolders, CreatedFolders;
  std::unique_ptr<TThreadsafeStringList> LeftSkippedFolders, RightSkippedFolders;
  std::unique_ptr<TThreadsafeStringList> FilesThatMightBeDeleted, ToDeleteFileListRight;
  std::unique_ptr<TThreadsafeStringList> FoldersReadDirectlyList;
  std::unique_ptr<TThreadsafeStringList> ChDirMkDirLockList;
  std::unique_ptr<TThreadsafeStringList> ProcessedFolders;
  bool FlatListCreated = false;
  bool NotUsingFileTree = false;

  // ---- status, logs, lists for reports and results ----
  UnicodeString LastErrorMsg;
  // A side's server was refused because its key or certificate was never
  // accepted: told by the side, cleared with LastErrorMsg; no retry mends it.
  std::atomic<bool> ServerNotKnown{false};
  UnicodeString CaseDetectionMessage;
  bool OurLogFile = false;
  bool LastRunReportSet = false;
  // What this run's report is, as the engine set it (never read from its
  // words, which a service's message may hold too): the pass found nothing
  // to do; a package upload is to be resumed by the next run.
  bool NothingToDoReported = false;
  bool PackageResumeReported = false;
  bool OriginallyMinimized = false;
  std::unique_ptr<TThreadsafeStringList> ActionsLog, FailedPaths, FailedWheres;
  std::unique_ptr<TThreadsafeStringList> InvalidFiles, CorrectedFiles, FilteredItems, ConflictList;
  bool SendActionsLog = false;
  UnicodeString NotStartedMsg;
  UnicodeString CurrentComparedFile;
  UnicodeString CurrentStatus; // under PrepStatusCritSec
  UnicodeString PrevRunReport;
  std::unique_ptr<tSyncResults> SR;
  UnicodeString LogFileName, LogFileFolder, LogFileFilename;
  bool LoggingStarted = false;
  // Why the run's log was refused (a link or another's file in its place):
  // the profile does not run.
  UnicodeString LogRefusal;
  // Log lines gathered before the log file is open.
  std::unique_ptr<TStringList> PreLogBuffer;
  bool StartLoggingCalled = false;
  UnicodeString ASyncStatus_Protected; // under PrepStatusCritSec
  UnicodeString ProgressPrefix;
  TDateTime LastCPTime = 0;
  TDateTime UsedFTPStatus = 0;
  bool LeftListFileOpen = false, RightListFileOpen = false;

  // ---- activity report, encryption of existing names ----
  // What the report's first line shows of the process, and its exit code
  // so far; filled by the shell at start.
  struct TReportIdentity {
    UnicodeString Version, Build;
    std::function<int()> ExitCode;
  };
  static TReportIdentity& ReportIdentity();
  // The activity report of the running profile; the caller owns the list.
  // Callable from any thread while the profile runs.
  TStringList* ThreadReport();
  // Renames the plain names on the right side to their encrypted form when
  // name encryption was switched on for a filled destination; the number
  // renamed. Raises EPrepException when the destination cannot rename.
  virtual int32_t DoEncryptExistingFilenames();
  // The entry's folder path in plain form.
  UnicodeString WideExistingNonEncryptedSubPath(TFileListEntry* AnEntry);
  // The folder on the right side that holds the entry's file.
  UnicodeString GetRightPathAndSubpathForEntry(TFileListEntry* AnEntry, bool AFlatRightSide,
                                               const UnicodeString& Delim);

  // ---- HTML file lists of what the scan found ----
  // The program-wide switch (bit 0x20000 of the "Logging" setting), read
  // once per scan; a page that could not be created turns the lists off for
  // the whole process.
  bool FileListOutputWanted();
  static std::atomic<bool> FileListPagesFailed;
  // One folder's section of the side's page (opened on first use), from
  // the folder's listed items; NormalWhere is the folder's plain relative
  // path, Where the stored one.
  void OutputFileListFolder(bool isRight, const UnicodeString& NormalWhere,
                            const UnicodeString& Where, bool Reread, const TList* Items);
  // Ends and closes both pages; 0 or the error of closing.
  int32_t CloseFileListPages();
  // "F_" and the Base64 of the path's bytes.
  static UnicodeString FileListAnchor(const UnicodeString& RelPath);
  struct TFileListPage;
  std::shared_ptr<TFileListPage> LeftListPage, RightListPage;
  std::atomic<int8_t> FileListWanted{-1};

  // ---- database of file states ----
  std::unique_ptr<tSyncDatabase> Database, StorageDB1, StorageDB2;
  // A cache database of a side's adapter (a cloud listing, a vault's
  // archives), one of the two slots, owned by the run: the one already open
  // under that file name, or a new one opened in the database folder
  // (".syncfdb", "cs" after it for case-sensitive profiles unless
  // AvoidRecreatingDueToCaseSensitiveMode finds the file without it). A
  // database held by another profile is waited for (bounded, abortable).
  // NamesAsBytes: a new database compares names as bytes whatever the
  // profile's mode (an existing one without "cs" is opened as it was made).
  // Raises when no slot is free or the database cannot be opened.
  tSyncDatabase* OpenStorageDB(UnicodeString& DBName, const UnicodeString& CopyFromDBName,
                               bool AvoidRecreatingDueToCaseSensitiveMode,
                               bool NamesAsBytes = false);
  // The folder of the cache databases (and the records beside them).
  static UnicodeString StorageDBFolder();
  // Whether a cache database of that name is in the database folder (in
  // either form) or was moved to an alternate name.
  bool StorageDBExists(const UnicodeString& DBName);
  // Moves a cache database that stays held by another profile to a new
  // name (one random capital letter appended), remembered in the
  // configuration for this profile so that later runs open it directly.
  void TakeAlternateStorageDBName(UnicodeString& DBName);
  bool DatabaseOriginallyThoughtToBeOutdated = false;
  bool DatabaseProbablyOutdated = false;
  bool SaveDatabaseAsOutdated = false;
  TDateTime DatabaseTimestamp = 0;
  int32_t LeftVolRefNum = 0, RightVolRefNum = 0, RootVolRefNum = 0;
  bool EscapedDBName = false;
  UnicodeString dfntoopen;
  bool dbtoopenreadonly = false;
  bool dbopenexception = false;
  UnicodeString dbopenexceptionclasstype;
  UnicodeString dbopenexceptionmessage;

  // ---- volume shadow copies (none on this platform) ----
  std::unique_ptr<TThreadsafeStringList> PathsNotInVSS;
  UnicodeString SnapshotVol1, Shadow1, SnapshotVol2, Shadow2;
  tQVVolumeShadowService* ShadowObject1 = nullptr;
  tQVVolumeShadowService* ShadowObject2 = nullptr;
  int32_t ShadowPrepStep = 0;
  tQVVolumeShadowService* CurrentShadowObject = nullptr;
  UnicodeString CurrentShadowVolume;

  // ---- locks ----
  std::unique_ptr<TQVCriticalSection> TraverserSpecificCritSec, TravCritSec, TravThreadingCritSec,
      TravConnectCritSec, PrepStatusCritSec, EncryptionCritSec;
  // Created on first use by the listing.
  std::unique_ptr<TQVCriticalSection> LeftFileListCS, RightFileListCS;

  // ---- protocol adapters and external tools ----
  std::unique_ptr<TThreadsafeAnsiStringList> AliasList, ResourceIds, KnownFolders, OrigNameList;
  AnsiString FTPAuth, FTPAuth2;
  bool GoogleDocsDeleteDuplicates = false;
  bool FTPWarnedDuplicates = false;
  TThreadSafeAnsiString WebDAVlastmodpropname;
  bool WebDAVlastmodpropnameSet = false;
  bool WebDAVlastmodGMTtimestampformat = false;
  bool WebDAVUseWin32LastModifiedTime = false;
  bool WebDAVFoldersIdentifiedByProperties = false;
  bool WebDAVForceUTF8 = false;
  bool NoAutoResumeForUploads = false;
  void* LeftDataForFTP = nullptr;
  void* RightDataForFTP = nullptr;
  void* LeftDataForFTPOwnedBy = nullptr;
  void* RightDataForFTPOwnedBy = nullptr;
  // The job data of protocol 16 per side, shared by the side's connections.
  TSideJobData LeftJobData, RightJobData;
  // The folders each side refused to make for good in this run.
  TRefusedFolders LeftRefusedFolders, RightRefusedFolders;
  bool RSyncSucceeded = false;
  UnicodeString RSyncPrivateKeyFile;
  // Never logged or stored.
  UnicodeString ExternalToolPassword;
  int32_t RSyncPort = 0;
  // The login the running thread obtained, reused by other threads'
  // connections; never logged or stored.
  UnicodeString mainthread_user, mainthread_pass;
  bool GlacierJobsLoadedForThisPass = false;

  // ---- real-time monitoring ----
  TCheckNetworkThread* TheMonitorThread = nullptr; // not owned unless FreeMonitorThread
  bool FreeMonitorThread = false;
  // A base folder the monitor made again: the run compares that side as
  // new (LeftIsTotallyNew, RightIsTotallyNew); once a complete run has ended
  // well the monitor forgets it.
  bool MonitorMadeLeftBase = false, MonitorMadeRightBase = false;
  void TakeBasesMadeByMonitor();
  void ForgetBasesMadeByMonitor();
  // The monitor asked this run to compare everything (it may have missed
  // changes); a run that does not end well leaves that request standing.
  bool MonitorAskedCompleteRun = false;
  void KeepCompleteRunRequest();
  // A deletion seen on a side whose base folder is gone, or was made again
  // since, is no deletion of the items: the side is missing, not emptied.
  bool DeletionSideMissing(bool isRight, const UnicodeString& Base) const;

  // The run's list from the monitor's queue instead of a scan of both
  // sides: NeedFullRun when the queued changes cannot be used.
  void PerformRealtimeFolderScans(bool& NeedFullRun, bool CanRetry, bool FullOp);
  // One entry per queued change (renames as renames, saves through a
  // temporary name as one change, changed folders with their subtrees);
  // false when a full run is needed instead.
  bool CreateFileListFromMonitorData(const UnicodeString& LeftPath, const UnicodeString& RightPath,
                                     const AnsiString& LeftPathAW, const AnsiString& RightPathAW);
  // Fills in both sides of an entry made outside a folder pairing: the
  // supplied side from the caller, every other side looked up.
  bool CompleteIndividualItem(TFileListEntry* NewF, bool PrefillLeft, bool PrefillRight,
                              bool SrcExists, bool OrigSrcExists, bool& isFolder,
                              const TFileTime* Timestamp, int64_t Size, uint32_t Attributes,
                              const UnicodeString& TheFileName, const UnicodeString& TheSubpath,
                              const UnicodeString& TheOriginalName,
                              const UnicodeString& TheOriginalSubpathPlusName);
  // Marks the entries of FileList that follow ParentNum below its folder.
  void SetLRExistChangedForChildren(int32_t ParentNum, bool _Lexistchanged, bool _Rexistchanged);
  // What one side holds at a full path (a remote side is not asked).
  struct TRealTimeSource {
    bool Exists = false, IsFolder = false;
    int64_t Size = -1;
    TFileTime Time = 0;
    uint32_t Attributes = 0;
  };
  TRealTimeSource GetSourceDetails(const UnicodeString& FullPath, bool Remote);

private:
  void ScanRealTimeSubtree(TTraverseJob& J, int32_t WaitMs);

public:
  // ---- other run settings ----
  bool IgnoreRealTimeInfo = false;
  int64_t InitialMemoryUsage = 0;
  bool NetworkConnectionsMade = false;
  UnicodeString LastFTPMadeSurePath;
  TIgnoreTypes IgnoreType1 = itNone, IgnoreType2 = itNone;
  UnicodeString IgnoreFolder1, IgnoreFolder2, IgnoreWhere1, IgnoreWhere2;
  std::unique_ptr<TStringList> FSIDMappingList;

  // Overrides of the left and right base path given on the command line
  // ("/LEFT=", "/RIGHT="): a login entered while connecting is then not
  // written back into the stored path.
  bool LeftPathOverridden = false, RightPathOverridden = false;

private:
  void ConstructPrep();
  mutable std::mutex FDeferredLock;
  std::vector<TDeferredStorageChange> FDeferred;
  // The display form of a path: without its login.
  static UnicodeString DisplayPath(const UnicodeString& Path);

public:
  // ---- Checks of the base folders and run-time guards ----
  // Both base folders, left first; the right one only when the left one can
  // be reached. A base folder that is missing, not a folder or cannot be
  // listed fails the check (with its report): it is never taken for an empty
  // side. The paths may come back in their UNC form.
  bool CheckFolderExistences(UnicodeString& LeftPath, UnicodeString& RightPath, bool CanRetry);
  bool CheckLeftFolderExistence(UnicodeString& LeftPath, UnicodeString& RightPath, bool CanRetry);
  bool CheckRightFolderExistence(UnicodeString& LeftPath, UnicodeString& RightPath, bool CanRetry);
  // True when the path built from the other side's base, SubPath and
  // FileName (or CompletePath) does not stay within that base once "." and
  // ".." are resolved, lexically and, for a local base, through symbolic
  // links as well.
  bool CheckIfTooFarUp(bool isRight, const UnicodeString& FileName, const UnicodeString& SubPath);
  bool CheckIfTooFarUp(bool isRight, const UnicodeString& CompletePath);
  // The program-wide memory limit ("AbsMaxMemoryMB"): above it the run is
  // aborted and a memory report written; never raises.
  void CheckMemoryUsage();
  // Raises EPrepException "real-time data gone" when the scheduler no
  // longer holds TheMonitorThread.
  void CheckMonitorValid();
  // Switches every deletion off when the scan met errors that leave the
  // lists incomplete (GotReliabilityError, or any entry in FailedPaths).
  void CheckReliabilityError();
  // Offers to rename a right-side name whose mangled suffix repeats its zip
  // volume before ".zip".
  void CheckRedundantEncoding(const UnicodeString& WidePath, DirType* Rec);
  // The failure reports of the base-folder checks.
  virtual void ReportLeftPathInaccessible(bool ShowMessage, bool CanRetry,
                                          const UnicodeString& Path);
  virtual void ReportRightPathInaccessible(bool ShowMessage, bool CanRetry,
                                           const UnicodeString& Path);
  // Makes the folders of Path exist on the side through its traverser.
  virtual bool SyncMakeSurePathExists(const UnicodeString& Path, int32_t& Counter, bool isRight,
                                      bool DoIgnore);
  // Program-wide: the memory manager's figures (replaceable for tests), and
  // the scheduler's monitor check, filled in by the scheduler at its start
  // (without one only a present monitor counts as valid).
  struct TMemoryFigures {
    int64_t Allocated = 0, Overhead = 0;
  };
  static std::atomic<TMemoryFigures (*)()> ReadMemoryFigures;
  using TMonitorValidFunc = bool (*)(TCheckNetworkThread* Monitor, const UnicodeString& Where);
  static std::atomic<TMonitorValidFunc> MonitorValidHook;
  // ---- end of: Checks of the base folders and run-time guards ----

  // ---- Abort poll, profile log, entry decision, file-list lookups ----
  // Abort poll and the double check of deletions.
  bool TotallySilent() const;
  bool DontDoubleCheckNow(TFileListEntry* Entry);
  // True when the missing side of Entry is confirmed missing; false when it
  // exists after all (Entry then gets no action and exists on both sides).
  bool DoubleCheckThatFileDoesNotExist(TFileListEntry* Entry);
  void UnCountSCAFlag(TFileListEntry* Entry);
  // Set by an abort of this run (never program-wide): the run's own locks
  // stop retrying a busy lock when it is set; other runs are not touched.
  std::atomic<bool> RunStopFlag{false};

  // Profile log and status texts.
  void StartLogging();
  void Status(const AnsiString& Text);
  // The log file's name for a formula (EnquireLogPathNameFormula modulo 16)
  // in Folder, for StartedAt and the part and pass counters.
  UnicodeString LogFileNameForFormula(const UnicodeString& Folder, int32_t Formula) const;
  // Free bytes below which the profile is not logged.
  static constexpr int64_t MinFreeLogVolumeBytes = 104857600;

  // Entry decision.
  // The decision settings as the profile and its run hold them now.
  TDecisionSettings DecisionSettings() const;
  // What the two-way rules read of the profile and its run.
  TTwoWaySettings TwoWaySettings() const;
  // What the passes over moved and renamed items read of the profile.
  TMoveSettings MoveSettings() const;
  TTimeTolerance TimeTolerance() const;
  bool TimeIsPrettyIdentical(TFileTime LTime, TFileTime RTime, int64_t EntryFlags) const;
  bool VerifySyntheticCompleteness(TFileListEntry* Rec, const UnicodeString& LastFile,
                                   const UnicodeString& Where, TAlternateFileNames* AllFiles);
  // Content comparison of two files of the sides: 0 identical, 32767
  // different, 32766 cancelled, BinaryCompareException when an exception
  // ended it, otherwise the system error code that prevented it (5: access
  // denied). Byte by byte when both files are read here and no checksum is
  // known or asked for, else by MD5 checksums (given, from the traversers,
  // from the remote service, or computed here after a download). Never
  // raises.
  int64_t DoBinaryFileCompare(UnicodeString LeftPath, UnicodeString RightPath, bool SilentErrors,
                              bool CanProcessMessages, const std::atomic<bool>* Cancel,
                              const TCopyProgressFunc& Callback, void* UserData,
                              TObject* FileCopier, tQVFolderTraverse* LeftTrav,
                              tQVFolderTraverse* RightTrav, TMD5 LeftMD5, TMD5 RightMD5,
                              int64_t LSize, int64_t RSize, bool ALeftIsReallyFTP,
                              bool ARightIsReallyFTP);
  // Kept apart from the system error codes, among them 5 (access denied).
  static constexpr int64_t BinaryCompareException = 32765;
  // The comparison's progress function (user data: the object): keeps
  // BinaryComparePerc and answers false when the run aborts.
  static bool BinaryCompareProgress(const UnicodeString& FileName, int64_t Done, int64_t Total,
                                    void* UserData);
  // The comparison of the entry decision: both sides' traversers, no known
  // checksums, the progress function above.
  virtual int32_t DoBinaryFileCompare(const UnicodeString& LeftPath, const UnicodeString& RightPath,
                                      const std::atomic<bool>* Cancel, int64_t LSize,
                                      int64_t RSize);
  // Upper 32 bits of a file time that stands for the zero date-time value.
  static constexpr uint32_t ZeroDateFileTimeHigh = 0x014F35A9;

  // File-list lookups.
  enum ffCanCreateType : uint8_t { ffDoNotCreate = 0, ffCanCreateAsFile, ffCanCreateAsFolder };
  TFileListEntry* FindAFile(UnicodeString SubPath, const UnicodeString& Filename, bool Backwards,
                            bool CaseInsensitive, ffCanCreateType CanCreate, bool* Created,
                            TFileListEntry* AParentEntry, TFileListEntryList* ATreeToUse,
                            const UnicodeString& LeftStartingSubpath,
                            const UnicodeString& RightStartingSubpath,
                            const AnsiString& ALeftBasePathAW, const AnsiString& ARightBasePathAW,
                            TCopyMode ADefCopyMode);
  int32_t FindAFileIdx(const UnicodeString& SubPath, const UnicodeString& Filename, bool Backwards,
                       bool CaseInsensitive);
  int32_t FindAFilePtr(const TFileListEntry* PFileRec);
  bool FindIdenticalAlternate(TFileListEntry* pf);
  bool FindIdenticalAlternate(const DirType& L, const DirType& R) const;
  // The one-sided files sorted by name, then left sub-path; the caller owns
  // the list, not the entries.
  TFileListEntryList* MakeListSortedByNames();
  // Drops the lookup indexes of the flat list (after it changed other than
  // by appending).
  void InvalidateFileListIndex();

private:
  struct TFileListIndex;
  std::shared_ptr<TFileListIndex> FFileListIndex;
  std::mutex FFileListIndexLock;
  std::shared_ptr<TFileListIndex> FileListIndex(bool Folded);

public:
  // ---- end of: Abort poll, profile log, entry decision, file-list lookups ----

  // ---- Scanning threads ----
  // Settles CanUseExtraThreads and ExtraThreadCount (ExtraThreadCountDetermined
  // too, unless Preliminary).
  void DetermineExtraThreadUsage(bool Preliminary);
  // The extra threads one side allows by default (0..499).
  int32_t DefaultExtraThreadCount(tQVFolderTraverse* Traverser, bool SideIsFTP,
                                  uint32_t DriveType) const;
  // An idle extra thread, already reserved for the caller, or nil. The
  // caller holds TravThreadingCritSec and hands it a job at once.
  TTraverseThread* GetExtraThread();
  bool ExtraThreadsDone();
  // True once every extra thread has finished; false when the run aborts.
  bool WaitForExtraThreads(const UnicodeString& ACP);
  // Ends, joins and frees every extra thread.
  void FreeExtraThreads(bool LogStillRunning);
  void HandlePaused(bool WithReporting);
  // Stays with the main scanning thread (already handed its job) until it
  // and every extra thread are done; frees it and sets it to nil.
  void AttendThread(TTraverseThread*& TraverseThread, int32_t waitms);
  // The hand-out point of the descent: gives the child level of Entry to an
  // idle extra thread; true when handed out, false when the caller is to
  // walk it itself.
  bool HandSubtreeToExtraThread(const TScanLevel& L, const TScanLevel& Child,
                                TFileListEntry* Entry);
  // Runs, in the calling thread and with the traversers given, the jobs of
  // extra threads that ended without running them.
  void TakeOverFailedJobs(tQVFolderTraverse* ALeftTrav, tQVFolderTraverse* ARightTrav,
                          TTraverseThread* Helper);
  // The main scanning thread, read and written under TravThreadingCritSec.
  TTraverseThread* GetMainListingTraverseThread();
  void SetMainListingTraverseThread(TTraverseThread* T);
  std::atomic<TThreadID> MainListingThreadId{0};
  // Program settings of the thread counts ("iLocalScanningThreads",
  // "iNetworkScanningThreads", "iInternetScanningThreads",
  // "iRemoteAndCacheScanningThreads71", "ThreadPriority") and the packed
  // "Logging" bits, copied in when a run starts.
  int32_t iLocalScanningThreads = 5, iNetworkScanningThreads = 3;
  int32_t iInternetScanningThreads = 3, iRemoteAndCacheScanningThreads = 10;
  int32_t ThreadPriority = 3;
  int32_t ProgramLogging = 0;
  // ---- end of: Scanning threads ----

  // ---- Real paths, folder checks, preparation services, logon ----
  // The command-line overrides of the two sides ("/LEFT=", "/RIGHT="),
  // program-wide; set by the shell at start, empty unless given.
  static UnicodeString LeftPathOverride, RightPathOverride;
  // Stored paths to this run's real paths. A placeholder ("/$user") or a
  // volume label that does not resolve, and a local path that is not
  // absolute, raise EPrepException naming it (only with ReplaceVolLabels for
  // the validity check); a real path is never left empty or turned into a
  // root by a failed substitution.
  void DetermineRealPaths(bool ReplaceVolLabels);
  // Set by an Internet traverser while it lists a remote storage's
  // containers for the folder browser: the validity check then waits.
  static thread_local bool ListingContainersForBrowser;
  virtual bool CanPromptForVolumes() { return false; }
  // Free space, drive type and the drive classification of both sides.
  void DetermineFreeSpaceAndDriveCharacteristics();
  UnicodeString ReplaceBasePath(const UnicodeString& Path, const UnicodeString& FromBase,
                                const UnicodeString& ToBase, char16_t FromDelim, char16_t ToDelim,
                                int32_t AboveTopLevel);
  UnicodeString ReplaceLeftBasePathWithRight(const UnicodeString& Path);
  UnicodeString ReplaceRightBasePathWithLeft(const UnicodeString& Path);
  bool AdjustLeftPathForRight(const UnicodeString& Path, UnicodeString& Adjusted);
  bool AdjustRightPathForLeft(const UnicodeString& Path, UnicodeString& Adjusted);
  UnicodeString RemoveABasePath(const UnicodeString& Path, const UnicodeString& BasePath,
                                char16_t TheDelim, bool GoAboveTop, int32_t AboveLevel,
                                bool isRight);
  bool DetermineIfL2RfromCopyMode(TCopyMode CopyMode) const;

  // Network connections of both sides. Linux has no per-run connecting of
  // shares: a share must be mounted by the system; a side that needs one
  // and is not mounted fails here. False as well when the run-as logon
  // failed, so that nothing runs under the wrong account.
  bool MakeNetworkconnections();
  // The selected left folders (comma text) as base folders; with Optimize
  // merged into their common parents. The caller owns the list.
  TThreadsafeStringList* DetermineBaseFolders(const UnicodeString& SelItems, bool Optimize,
                                              bool IncludeFav, bool OptimFav);
  // The folders for deleted files: skip rules for the scan, OK flags, and
  // without SetIgnoreFoldersOnly the checks on disk (deletions switched off
  // when a needed folder is unusable; EPrepException in move mode).
  void CheckFoldersForDeletedFiles(bool SetIgnoreFoldersOnly);
  // Repairs the form of a relative folder path built by the scan.
  void CheckAndFixWhere(UnicodeString& Where);
  // With HTMLAssumeLocalFilesExist, an entry the other side holds and the
  // HTTP side's pages did not show (HTTPFolder: its folder there): with
  // HTMLPreferLocalCopy it is taken as present with the other side's data
  // and queued as a late entry; otherwise the server is asked for it, and
  // it is present when the server has it. Any answer but "not there" is
  // raised.
  void CheckHTTPLeftFileExistence(TFileListEntry* NewF, tQVFolderTraverse* HTTPSide,
                                  const UnicodeString& HTTPFolder);
  void CheckHTTPRightFileExistence(TFileListEntry* NewF, tQVFolderTraverse* HTTPSide,
                                   const UnicodeString& HTTPFolder);
  // What the database of file states saw in a base folder at the last run:
  // -1 unknown (no database), else its number of items. A base folder that
  // is empty now where the last run saw items fails CheckFolderExistences.
  int32_t LeftItemsAtLastRun = -1, RightItemsAtLastRun = -1;

  // The real-time monitor's ignore list, filled in by the monitor layer at
  // its start: a folder the run creates is announced so that its own change
  // event is not taken for a user's change (entry 0: not watched), and the
  // entry then expires.
  using TAddIgnoreActionFunc = int32_t (*)(TCheckNetworkThread* Monitor, uint32_t Action,
                                           const UnicodeString& Path, bool isRight);
  using TSetIgnoreValidThruFunc = void (*)(TCheckNetworkThread* Monitor, int32_t Entry,
                                           TDateTime ValidThru);
  static std::atomic<TAddIgnoreActionFunc> AddIgnoreActionHook;
  static std::atomic<TSetIgnoreValidThruFunc> SetIgnoreValidThruHook;
  // Collected names: up to 100 filtered paths, then "etc."; every filtered
  // item is counted in FilteredByTraverser.
  void AddFilteredFile(const UnicodeString& Path, tQVFolderTraverse* theTraverser,
                       bool DuplicatesCanOccur);
  void AddCorrectedFile(const UnicodeString& fn);
  void AddInvalidFile(const UnicodeString& fn);

  // ---- Late items, file-list dump, integrity test ----
  // Reads the entries marked as added late on the HTTP sides.
  void ProcessLateFilesAndFolders();
  // An item an HTTP side's page linked, found after the scan passed its
  // folder: URL names it on theTraverser's side (below its base; anything
  // else is ignored and logged), Timestamp is UTC (0: unknown), Size -1 when
  // unknown. A new page or folder is marked for the late pass, which reads
  // it in turn.
  void LateAddEntry(const UnicodeString& URL, TDateTime Timestamp, int64_t Size, bool isHTML,
                    bool isFolder, tQVFolderTraverse* theTraverser, bool DifferentDomain);
  void DownloadLateItem(tQVFolderTraverse* Traverser, TFileListEntry* PItem);
  // One line per entry into the run log, with list logging (or, when
  // LogIfRavelmarkDetails, with Ravelmark details logging).
  virtual void DumpFileList(const UnicodeString& Msg, bool LogIfRavelmarkDetails);
  // The actions of a run that tests the destination instead of syncing.
  virtual void PrepareTestIntegrityMode();
  // Pauses the extra scanning threads (bounded: 3 s) so that an Internet
  // side may give memory back; at most every 5 s unless forced.
  void HandleMemorySaving(bool Force, bool WithMemReport);

  // Runs the calling thread's file access as RunAsUser (Linux: the thread's
  // file-system user and group, which needs root; otherwise a clear error
  // in the log). The password is never logged.
  void LogOn();
  void LogOff();
  // The system's account of RunAsUser (with RunAsDomain when it knows one).
  bool FindRunAsAccount(TCommandAccount& Account) const;
  // Non-zero while the calling thread works as RunAsUser (its uid + 1).
  int64_t LogOnToken = 0;
  // The last LogOn failed (the run must not go on under the wrong account).
  bool LogOnFailed = false;
  // Unmounts the network file system named by the connection's
  // DisconnectName after the run (not forced); true when it was unmounted.
  bool Disconnect(TNetworkConnection& Connection, bool isRight);
  void LogAdditionalProfileDetailsBeforeRunningJob();
  void LogFailedPaths();
  void LogThreadCPs();
  // One queued change of the real-time monitor as the log lists it.
  struct TRealTimeChange {
    uint32_t Action = 0; // 1 added, 2 removed, 3 modified, 4/5 renamed from/to, 99 retry
    TDateTime When = 0;
    bool isRight = false;
    UnicodeString FileName;
  };
  // The first MaxIdx queued changes of a monitor, read under its lock;
  // filled in by the monitor layer at its start (without one: none).
  using TRealTimeChangesFunc = std::vector<TRealTimeChange> (*)(TCheckNetworkThread* Monitor,
                                                                int32_t MaxIdx);
  static std::atomic<TRealTimeChangesFunc> RealTimeChangesHook;
  static UnicodeString RealTimeChangeLine(int32_t i, const TRealTimeChange& C);
  // The mode line and the monitor's first maxidx queued changes.
  void LogRealTimeData(int32_t maxidx);
  // One line of the deletions log for a planned deletion.
  void LogDeletion(const UnicodeString& Context, const TFileListEntry* p);

private:
  // Guards the creation on first use of CorrectedFiles and InvalidFiles.
  std::mutex FCollectedListsLock;

public:
  // ---- end of: Real paths, folder checks, preparation services, logon ----

  // ---- Preparation driver ----
  // Builds the run's file list with every action the scan decides: set-up,
  // both sides scanned (on the calling thread with ScanningThreads 1, else
  // with the scanning threads), the scan's machinery cleaned up. A failed
  // listing waits and retries up to three nested times, then asks for a
  // re-run of the profile. Nothing on the storage changes unless FullOp.
  bool BuildFileList(bool RespectOnlySelected, bool MayRetry, int32_t ListRetryCounter,
                     bool Unattended, bool FullOp);
  void PrepareLeftPaths(bool Optimize, bool IncludeFav);
  bool CheckShouldSwapFolders() const { return false; }
  // One step of the wait before a retry (10 steps a second).
  int32_t RetryWaitStepMs = 100;
  // The text of a run stopped for lack of memory.
  static constexpr const char16_t* OutOfMemoryText = u"Diese Aufgabe benötigt zu viel Speicher.";
  // The result of a run that failed for no reason given yet: a scheduled
  // one asks for a start by hand, one started by hand says what failed.
  UnicodeString FailureReport() const;

private:
  bool RetryIfPossible(bool RespectOnlySelected, bool MayRetry, int32_t ListRetryCounter,
                       bool Unattended, bool FullOp);
  void ScanBothSides(bool CanRetry, bool FullOp);
  void EndRunForLackOfMemory();

public:
  // ---- end of: Preparation driver ----

  // ---- Exact mirror, one-way rules, tree statistics ----
  // The passes over the finished list, each on FileList in place.
  // Exact-mirror deletions on the destination of a one-way profile. Nothing
  // is decided while the source side is empty or its base folder is gone.
  void SetExactMirrorDeletions();
  // Decides the deletion of one entry that exists only on the destination.
  void ProcessExactMirrorDeletion(TFileListEntry* Entry);
  void PreventAddingAnyFiles();
  // Drops every deletion, of files and of folders.
  void PreventDeletingAnyFiles();
  void PreventReplacingFiles();
  void HandleRestrictions();
  void HandleR_LockingFiles();
  void ProcessFlatRightSide();
  void RemoveDeselectedCopyingDirections();
  void ProcessDontCopyFlags();
  // The scan's pairing tolerance for names whose leading or trailing blank
  // an old version stored as U+00A0; returns the new comparison result (0:
  // the names belong together).
  int32_t HandleTolerateOldV751CharConversion(PDirType& LeftItem, PDirType& RightItem,
                                              TList* LeftList, TList* RightList, int32_t LeftPos,
                                              int32_t RightPos, const UnicodeString& LeftName,
                                              const UnicodeString& RightName, int32_t Result);
  UnicodeString GetLeftFileSharePath(int64_t ShareIndex);
  UnicodeString GetRightFileSharePath(int64_t ShareIndex);
  // A cache traverser of the run over Orig for the left or right side, with
  // the run's database and list of folders read directly.
  tQVFolderTraverse* NewCacheTraverser(tQVFolderTraverse* Orig, bool Left);
  // The local copy of a mirrored web site on the side opposite the HTTP
  // side: Path is where the page of URL lies there (a URL ending in "/" is
  // that folder's "$index.html"); false when it lies outside the other
  // side's base. None of them raises: any failure answers false.
  bool PrepareOtherSidesFile(const UnicodeString& aURL, UnicodeString& Path, bool& isRight,
                             tQVFolderTraverse* theTraverser,
                             tQVFolderTraverse*& theOtherTraverser);
  bool RetrieveOtherSidesFileProperties(const UnicodeString& aURL, TDateTime& HeadTimestamp,
                                        int64_t& HeadSize, UnicodeString& HeadContentType,
                                        tQVFolderTraverse* theTraverser);
  bool LoadOtherSidesFile(const UnicodeString& aURL, TStream* aDestStream,
                          tQVFolderTraverse* theTraverser);
  bool SaveFileToOtherSide(const UnicodeString& aURL, TStream* aSourceStream,
                           tQVFolderTraverse* theTraverser, TDateTime LastModified);
  // The shares comparison. A share number is list number x 0x100000 + item
  // number, both from 1; none of these raises for a bad number.
  bool LeftShareInfoIndexOK(int64_t Idx) const;
  bool RightShareInfoIndexOK(int64_t Idx) const;
  bool LeftShareInfoComplete(int64_t Num) const;
  bool RightShareInfoComplete(int64_t Num) const;
  bool FileShareSelected(int64_t LeftNum, int64_t RightNum);
  bool IsBaseShare(int64_t LeftNum, int64_t RightNum);
  bool FileSharePathIdentical(int64_t LeftNum, int64_t RightNum);
  bool FileSharePermissionsIdentical(int64_t LeftNum, int64_t RightNum,
                                     const UnicodeString& FileName);
  // Lists folders a partial scan left out, on the side asked for, until
  // that side's total file count reaches NeedTotal; false without a list of
  // processed folders.
  bool FindMoreFiles(int32_t NeedTotal, bool RightSide, const UnicodeString& Where);
  // The source of a one-way copy is missing or holds nothing.
  bool ExactMirrorSourceMissing();

private:
  // The source side holds no entry, or its base folder cannot be found.
  // FindVolumeForPath for a side's path; a volume not found marks the side
  // unavailable.
  void FindVolumeForPathOfSide(UnicodeString& Path);
  // The delay rules of one confirmed deletion; true when it goes now.
  bool DeletionDelayAllowsNow(TFileListEntry* Entry, TDateTime& DelayStart);
  // A text of this pass's diagnostics to the run's log.
  static void PassLine(const UnicodeString& Line);
  // FindMoreFiles for the folder at Path (Where on that side): the
  // subfolders are joined name by name, so that no name is re-split.
  bool FindMoreFilesIn(int32_t NeedTotal, bool RightSide, const UnicodeString& Where,
                       const UnicodeString& Path, int32_t Depth);

public:
  // ---- end of: Exact mirror, one-way rules, tree statistics ----

  // ---- Database of file states: locate, open, set-up before the scan ----
  // The folder of the database files: the user's (UserFolder) or the
  // machine's data folder, then the product's folder and "Database".
  static UnicodeString DatabaseFolderPath(bool UserFolder, bool ProductName);
  // The machine's folder of the database files (tests set their own).
  static inline UnicodeString MachineDatabaseFolder = u"/var/lib/quorvanta/Database";
  // The part of Real that differs from Stored: equal leading and trailing
  // characters dropped from both.
  static UnicodeString PathDifference(const UnicodeString& Stored, const UnicodeString& Real);
  // The open step: opens dfntoopen and keeps what it raises for the caller.
  void dbopenfunc();
  // The last set-up before the scan: masks, flags, the folder test and the
  // binding of the database's volume slots to this run's base folders.
  bool AdditionalPreparationsBeforeBuildingTheFileList(bool RespectOnlySelected,
                                                       UnicodeString& LeftPath,
                                                       UnicodeString& RightPath, bool CanRetry);
  // The database file found here was damaged: it was kept aside and this
  // run has no earlier state of its sides.
  bool DatabaseWasDamaged = false;
  // An engine status of several lines as one ("a; b; c").
  static UnicodeString OneLineReason(const UnicodeString& Msg);

private:
  std::exception_ptr DBOpenError;
  int32_t DBFolderRepeats = 0;
  bool FindLatestDatabaseLoggedOff(bool CanCreate, bool CanDisposeOfDatabase, bool CanAskQuestions,
                                   bool CanCopy, bool CanRaise, bool ThisDBReadOnly);
  bool HandleDatabaseOpenFailure(const std::exception& E, bool CanCreate, bool CanDisposeOfDatabase,
                                 bool CanAskQuestions, bool CanCopy, bool CanRaise,
                                 bool ThisDBReadOnly);
  // Copies the database files at From over those at To, each under a
  // temporary name first; only while neither database is open anywhere.
  bool CopyDatabaseFiles(const UnicodeString& From, const UnicodeString& To);
  // Renames a candidate database file that holds none aside, and says so.
  void SetAside(const UnicodeString& File, const UnicodeString& Why);
  void JudgeDatabaseAge(bool CanAskQuestions);

public:
  // ---- end of: Database of file states: locate, open, set-up before the scan ----
  // ---- Moved and renamed files and folders ----
  // A file only on the right paired with one of the same name, size and
  // time only on the left in another folder: both become cmMove. A file with
  // two or more such partners, or one changed since the database state, or
  // whose target name is taken on the storage, is left as it is.
  void FindMovedFiles();
  // Whole folders moved or renamed, found from the pairs of FindMovedFiles.
  void FindMovedFolders();
  // A deletion and a copy of one file (same size and time, one partner
  // only) become a rename.
  void FindRenamedFiles();
  // In a list built from change events: deletions and copies that contradict
  // a rename or a copy of the same item are dropped.
  void ClearActionsConflictingWithRenames();
  // ---- end of: Moved and renamed files and folders ----

  // ---- two-way decisions ----
  // The entry's database path: "\\", its sub-path and name, in form C.
  static UnicodeString DatabasePathOfEntry(const TFileListEntry* Entry);
  // Decides a conflict of ProcessDatabaseConflicts by DCAction; a profile
  // without a rule for it keeps the entry a conflict, whose text is Heading
  // and Explanation.
  void
  ResolveDatabaseConflict(TFileListEntry* Entry, const UnicodeString& Path,
                          const UnicodeString& Explanation,
                          const UnicodeString& Heading = u"Datei auf beiden Seiten geändert:\n\n");
  // The action of the renaming conflict rule, from the action Current.
  TCopyMode DetermineRenameCopyMode(TCopyMode Current) const;
  // The deletions the decisions saw are marked in the database only when
  // the run goes on to its actions: the run layer calls WriteDeletionMarks
  // before them (a preview that is not carried out writes nothing).
  // Result: the records marked.
  int32_t WriteDeletionMarks();
  // Drops the records of items that neither side holds any more, where the
  // scan of both sides was complete (see SyncDatabaseForget.h). Result: the
  // records dropped. With Deferred, nothing is read yet: where it applies,
  // *Deferred gets the records to forget folder by folder in the pass.
  int32_t ForgetWhatIsGoneFromBothSides(std::unique_ptr<TGoneRecords>* Deferred = nullptr);
  // The stored records of a folder just paired, compared on the scan's
  // thread (CompareFolderRecords): the pass then passes over what is
  // current.
  void CompareStoredRecordsOfLevel(TScanLevel& L);
  // Frees the entries of a folder without gone records whose records the
  // comparison found current, where the run does nothing with them.
  bool MayDropCurrentEntries();
  void DropCurrentEntriesOfLevel(TScanLevel& L);
  // Set for a scan of both sides against a database that holds records.
  bool CompareRecordsWhileListing = false;
  int32_t PendingDeletionMarkCount() const;
  void DiscardDeletionMarks();
  // After the scan: a folder that was to be deleted while an item inside it
  // is still to be copied or decided is copied back instead, so that the
  // deletion does not take that item with it.
  void KeepFoldersWithPendingContents();
  // LeftItemsAtLastRun and RightItemsAtLastRun from the database's base
  // folder record (items that existed on each side's slot); true when
  // either side had any.
  bool CountItemsAtLastRun();

private:
  struct TDeletionMark {
    UnicodeString Path;
    int32_t VolIdx = 0;
  };
  mutable std::mutex FDeletionMarksLock;
  std::vector<TDeletionMark> FDeletionMarks;
  void QueueDeletionMark(const UnicodeString& Path, int32_t VolIdx);

public:
  // A conflict no rule decides: counted, logged, and Text shown with it.
  void CountRavelmarkConflict(TFileListEntry* Entry, const UnicodeString& Path,
                              const UnicodeString& Text);

public:
  // ---- end of: two-way decisions ----

  // ---- sides: what each can do ----
  // What each side can do: its kind's answer once the run's paths are set,
  // its traverser's once that is made. LeftisFTP and RightIsFTP follow them
  // (SetSideCapabilities) and say "not a folder of this computer".
  TSideCapabilities LeftSideCaps = LocalSideCapabilities(), RightSideCaps = LocalSideCapabilities();
  void SetSideCapabilities(bool Right, const TSideCapabilities& Caps);
  const TSideCapabilities& SideCaps(bool Right) const {
    return Right ? RightSideCaps : LeftSideCaps;
  }
};

// Two 8-bit (UTF-8) texts in the system locale's order and, when that
// finds them equal, ordinally.
int CompareAnsiLocaleThenOrdinal(const AnsiString& A, const AnsiString& B);
