// The preparation driver: one run's set-up, the scan of both sides into the
// decided file list, the clean-up of the scan's machinery and the nested
// retry of a failed listing.
#include <time.h>
#include <unistd.h>

#include <new>

#include "BasicsPaths.h"
#include "QVCheckpoints.h"
#include "QVFolderTraverse.h"
#include "QVGlobal.h"
#include "DateUtils.h"
#include "QVWideStrings.h"
#include "ScopeGuard.h"
#include "QVUtilsFiles.h"
#include "QVUtilsPaths.h"
#include "QVUtilsSettings.h"
#include "QVUtilsSystem.h"
#include "SyncSpeedLimiter.h"
#include "SyncDatabaseInterface.h"
#include "SyncSQLDatabase.h"
#include "SyncProfileEvents.h"
#include "SyncProfilePrepAdditionalItems.h"
#include "SyncSelection.h"
#include "SyncFileStuffUrls.h"
#include "SyncProfilePrepClass.h"
#include "SyncCheckNetworkThread.h"
#include "SyncResults.h"
#include "SyncProfileStorage.h"
#include "SyncShellHooks.h"
#include "SyncTraverseThread.h"
#include "UserIO.h"

namespace {

// A per-profile value of "CustomSettings" under the profile's key form.
UnicodeString CustomSetting(const char16_t* Prefix, const UnicodeString& ProfileName) {
  return ReadSettingString(Prefix + UTF8DecodeLenient(ProfileSafeName(ProfileName)),
                           u"CustomSettings");
}

// A versions folder in a rooted Windows form ("\name") is absolute too.
bool IsAbsoluteFolder(const UnicodeString& F) {
  return IsAbsolutePath(F) || (!F.empty() && F[0] == u'\\');
}

// By its class only: a side's or library's message of these words is no
// lack of memory of this process.
bool IsOutOfMemory(const std::exception& E) {
  // The cast also matches classes derived from std::bad_alloc, such as std::bad_array_new_length.
  // BuildFileList throws a plain bad_alloc itself when its memory limit is passed, so that case is
  // recognised here too.
  return dynamic_cast<const std::bad_alloc*>(&E) != nullptr;
}

} // namespace

// Settles the left side's base folders. A fixed path is used as it stands and leaves BaseFolders
// null; the path "*" stands for a set of folders worked out from the selections, and then
// TheOneLeftPath is filled only if the set comes down to a single folder.
void tSyncProfilePrep::PrepareLeftPaths(bool Optimize, bool IncludeFav) {
  BaseFolders.reset();
  if (StoredLeftPath != u"*") {
    TheOneLeftPath = OneLeftDrive = RealLeftPath;
    return;
  }
  BaseFolders.reset(DetermineBaseFolders(SubfolderSelections, Optimize, IncludeFav, true));
  OneLeftDrive = BaseFolders && BaseFolders->Count() == 1 ? BaseFolders->Get(0) : UnicodeString();
  // With Optimize set, the first result serves only to find OneLeftDrive. The list that stays in
  // BaseFolders comes from this second call, which differs in its last argument.
  if (Optimize)
    BaseFolders.reset(DetermineBaseFolders(SubfolderSelections, Optimize, IncludeFav, false));
  // The two fields can differ after this. If the first call gave one entry and the second gives
  // two, TheOneLeftPath is empty while OneLeftDrive still holds the first call's entry.
  if (BaseFolders && BaseFolders->Count() == 1) {
    TheOneLeftPath = BaseFolders->Get(0);
    OneLeftDrive = TheOneLeftPath;
  } else {
    TheOneLeftPath.clear();
  }
}

// Running out of memory ends this run only: what it holds is released and
// flushed; other runs and the process go on.
void tSyncProfilePrep::EndRunForLackOfMemory() {
  // The file list goes first, so that the logging and the closing of the database below have
  // memory to work with. A failure in releasing it must not keep the rest of this method from
  // running.
  try {
    DisposeOfFileList(false);
  } catch (const std::exception&) {
  }
  LogLine(OutOfMemoryText);
  FlushThreadLog();
  if (Database) {
    try {
      Database->CloseDatabase(true, false, StartedAt);
    } catch (const std::exception&) {
    }
  }
  // These flags steer the rest of BuildFileList: Failed makes its result false, UnrecoverableError
  // makes RetryIfPossible decline, and HadAccessProblems keeps the closing part from replacing the
  // report set here.
  Failed = true;
  EnoughErrorsShown = true;
  UnrecoverableError = true;
  NotStartedMsg = OutOfMemoryText;
  LastRunReport = OutOfMemoryText;
  LastRunReportSet = true;
  HadAccessProblems = true;
}

// Fills FileTree from both sides, on the calling thread or through a traversing thread. It relies
// on BuildFileList having set ThisLeftPath, ThisRightPath, their UTF-8 forms, ScanLeft, ScanRight
// and the traversers beforehand.
void tSyncProfilePrep::ScanBothSides(bool CanRetry, bool FullOp) {
  UsingRealTimeData = UsingRealTimeIndividualEvents = UsingRealTimeFolderList = false;
  Checkpoint("BuildFL1i");
  const bool OnlyMatchingFolders = UseFolderMasks && !SpeedUpFolderMask && !FolderMasks.empty();
  InitialMemoryUsage = MemoryUsageNow();
  // The instant before the sides are read: a file time that reaches it
  // within the side's precision proves nothing to the next run.
  if (Database) {
    timespec Ts{};
    clock_gettime(CLOCK_REALTIME, &Ts);
    // File times count in units of 100 ns, so seconds are multiplied by 10,000,000 and nanoseconds
    // divided by 100: 2 s and 500 ns add 20,000,005 to EarliestValidFileTime. Both sides get the
    // same instant, even if one is read much later than the other.
    const TFileTime At =
        EarliestValidFileTime + TFileTime(Ts.tv_sec) * 10000000 + TFileTime(Ts.tv_nsec / 100);
    Database->LeftReading = {At, LeftisFTP};
    Database->RightReading = {At, RightIsFTP};
  }
  // Each folder's stored records are compared while it is listed (an empty
  // database has none): the rows are read ahead in one pass meanwhile, not
  // looked up one by one. Without the comparison the pass does it all.
  std::unique_ptr<TFolderReadAheadHold> ReadAhead;
  // Asking the database whether it is empty may throw. The scan then goes on without the
  // comparison during listing instead of failing.
  try {
    CompareRecordsWhileListing =
        Database && Database->Open && UseReferenceList && !Verifying && !Database->IsEmpty();
  } catch (const std::exception&) {
    CompareRecordsWhileListing = false;
  }
  // Clears the flag however the scan ends, also by an exception. Being declared after ReadAhead,
  // this guard runs before the read-ahead hold is released, so the flag is never left on without
  // it.
  TScopeGuard CompareOnlyHere([this] { CompareRecordsWhileListing = false; });
  // Another kind of database leaves ReadAhead null. CompareRecordsWhileListing stays on in that
  // case.
  if (CompareRecordsWhileListing)
    if (auto* Sql = dynamic_cast<tSQLSyncDatabase*>(Database.get()))
      ReadAhead = Sql->HoldFolderReadAhead();
  if (ScanningThreads == 1) {
    TraverseTree(ThisLeftPath, ThisRightPath, FileTree, nullptr, LeftTraverser, RightTraverser,
                 LeftAW, RightAW, ScanLeft, ScanRight, true, true, u"", u"", u"", 0, Subfolders,
                 OnlySelected, OnlyMatchingFolders, false, nullptr, CanRetry, FullOp, false, true);
  } else {
    // The job carries the same values that the single-threaded call passes as arguments. A change
    // to one branch usually needs its counterpart in the other, or the result would depend on
    // ScanningThreads.
    auto* T = TQVThread::Create<TTraverseThread>(this, LeftTraverser, RightTraverser, Verifying);
    TTraverseJob J = TTraverseJob::OverBases(ThisLeftPath, ThisRightPath, LeftAW, RightAW);
    J.OnlySelected = OnlySelected;
    J.CanRetry = CanRetry;
    J.FullOp = FullOp;
    J.Recursive = Subfolders;
    J.TheFileTree = &FileTree;
    J.FOnlyMatchingFolders = OnlyMatchingFolders;
    J.ThisScanLeft = ScanLeft;
    J.ThisScanRight = ScanRight;
    J.FLeftParentExists = J.FRightParentExists = true;
    J.CanUseRavelmark = true;
    T->StartTraversing(J);
    AttendThread(T, 250);
  }
  for (tQVFolderTraverse* Trav : {LeftTraverser.get(), RightTraverser.get()})
    if (Trav) Trav->SetMultiThreadedMode(false);
  Checkpoint("BuildFL1j");
}

// Builds the decided list in stages: reset, selection and database, traversers, scan, then the
// deferred storage changes. FullOp false means a preview. A failed attempt goes to
// RetryIfPossible, which may wait and call this method again with ListRetryCounter raised by one,
// so the result may be that of a nested attempt.
bool tSyncProfilePrep::BuildFileList(bool RespectOnlySelected, bool MayRetry,
                                     int32_t ListRetryCounter, bool Unattended, bool FullOp) {
  Checkpoint("P.BFS");
  bool Result = false;
  // A retry enters again on the same object, so the outcome of the attempt before must be wiped
  // here. A leftover Failed would make the new attempt's result false however well it went.
  Failed = false;
  RunPhase = rpBuildingFileList;
  threadvarScanThreadKind = 1;
  ExtraThreadCountDetermined = false;
  DoRerunDueToListingProblem = false;
  GotReliabilityError = false;
  FlatListCreated = false;
  RenameFoldersL = RenameFoldersR = 0;
  DoubleCheckCounter = 0;
  RunningUnattended = Unattended;
  // Marks of an earlier attempt belong to a list that is built again.
  DiscardDeletionMarks();

  if (RealLeftPath.empty()) DetermineRealPaths(true);
  SpeedLimiterGroupID = SpeedLimiter().GetGroupID(Name);
  LeftReplacementCode = CustomSetting(u"replaceleft_", Name);
  RightReplacementCode = CustomSetting(u"replaceright_", Name);
  const UnicodeString SIDMapping = CustomSetting(u"SIDMapping_", Name);
  if (!SIDMapping.empty()) {
    if (!FSIDMappingList) FSIDMappingList = std::make_unique<TStringList>();
    FSIDMappingList->SetCommaText(SIDMapping);
  }
  if (!GetUsingDatabase()) Database.reset();
  ResetVariables();

  // Equal flags mean no single direction, and both sides are scanned whatever DontScanDest says.
  // With LeftToRight alone and DontScanDest set, ScanLeft is true and ScanRight becomes false ||
  // false, so only the source is read.
  if (LeftToRight == RightToLeft) {
    ScanLeft = ScanRight = true;
  } else {
    ScanLeft = LeftToRight || !DontScanDest;
    ScanRight = RightToLeft || !DontScanDest;
  }
  // Outside verifying both pointers are null, so code that notes a skipped folder must test them
  // first.
  if (Verifying) {
    LeftSkippedFolders = std::make_unique<TThreadsafeStringList>(u"LeftSkippedFolders");
    RightSkippedFolders = std::make_unique<TThreadsafeStringList>(u"RightSkippedFolders");
  } else {
    LeftSkippedFolders.reset();
    RightSkippedFolders.reset();
  }
  // The versions folder needs excluding only if it lies inside the synchronised tree. A relative
  // "old" does; "../old" leads out of it, and an absolute folder is not taken relative to the base
  // at all.
  NeedToExcludeVersionsFolder =
      MultipleVersions && UseVersionsFolder && !IsAbsoluteFolder(RealVersionsFolder) &&
      RealVersionsFolder.substr(0, 3) != u"..\\" && RealVersionsFolder.substr(0, 3) != u"../";
  // Only the exact text "0" switches this off; other text leaves it on.
  AllowRealtimeCatchUpSubfolders =
      ReadSettingAnsi(u"AllowRealtimeCatchUpSubfolders", u"Main") != "0";

  try {
    Checkpoint("PrepLeft");
    PrepareFolderAndFileSelection();
    PrepareLeftPaths(true, true);
    if (RightPaths)
      RightPaths->Clear();
    else
      RightPaths = std::make_unique<TThreadsafeStringList>(u"RightPaths");
    RightPaths->SetSorted(true);
    RightPaths->SetDuplicates(dupIgnore);

    Checkpoint("FindDBS");
    DatabaseWasDamaged = false;
    if (Database) {
      // The database is kept only for a real run that copies, or that moves while copying from the
      // interim, and that does not verify. Later steps take a null Database as "no stored state"
      // and skip their part.
      if (!FullOp || (MoveFilesMode != mmCopy && !NowCopyingFromInterim) || Verifying) {
        Database.reset();
      } else if (!FindLatestDatabase(GetUsingDatabase() && !CacheSource, true, true, true, true,
                                     DBReadOnly) &&
                 Database) {
        // A failed search counts as an error only if Database is still set; if the search left it
        // null, the run goes on without one. This exit skips RetryIfPossible, so the report must
        // be set before it.
        LastRunReport = u"Error: cannot create database";
        LastRunReportSet = true;
        return false;
      }
    }
    if (!RunAsUser.empty() && LogOnToken == 0) LogOn();

    Checkpoint("Determin");
    DetermineFreeSpaceAndDriveCharacteristics();
    // At most one of the three directions below is true, and none if the user is to be asked.
    // DecisionSettings copies them for TagFile, so they have to stand before the scan begins.
    ConflictAsked = SizeConflictAction != scaAsk;
    ConflictLeftToRight = SizeConflictAction == scaCopyLeftToRight;
    ConflictRightToLeft = SizeConflictAction == scaCopyRightToLeft;
    ConflictCopyLargerFile = SizeConflictAction == scaCopyLargerFile;

    Checkpoint("MakeTrav");
    if (!MakeTraversers(false, true, true, true, true, true, true)) {
      Checkpoint("MakeTrFailed");
      return RetryIfPossible(RespectOnlySelected, MayRetry, ListRetryCounter, Unattended, FullOp);
    }
    Checkpoint("MakeTr01");
    // This throw lies outside the inner try that turns exceptions into a run report. It therefore
    // leaves BuildFileList as an exception, after the outer handler has reset the traversers'
    // mode.
    if (!ExternalCopyingTool.empty() && MoveFilesMode != mmCopy)
      throw SoftException(u"The \"Move Files to Destination\" mode cannot be combined with an "
                          u"external copying tool or rsync.");
    Checkpoint("MakeTr02");
    LogAdditionalProfileDetailsBeforeRunningJob();

    if (CaseSensitiveMode) {
      bool SwitchedOff = false;
      if (LeftTraverser && LeftTraverser->IncompatibleWithCaseSensitivityMode(RealLeftPath)) {
        LogLine(u"*** Case Sensitive Mode is turned OFF because the left-hand side does not "
                u"support it ***");
        LogLine(u"");
        // The right side is asked only if the left raised no objection. It is not asked at all
        // when both file and folder names are encrypted.
        SwitchedOff = true;
      } else if (!(FilenameEncryption && FoldernameEncryption) && RightTraverser &&
                 RightTraverser->IncompatibleWithCaseSensitivityMode(RealRightPath)) {
        LogLine(u"*** Case Sensitive Mode is turned OFF because the right-hand side does not "
                u"support it ***");
        LogLine(u"");
        SwitchedOff = true;
      }
      if (SwitchedOff) {
        CaseSensitiveMode = false;
        SetCaseSensitiveMode(false);
        // The selection was first prepared while case sensitivity was still on, so it has to be
        // prepared again under the new mode.
        PrepareFolderAndFileSelection();
      } else {
        LogLine(u"Case Sensitive Mode is ON.");
      }
    }
    TolerateOldV751CharConversion = false;

    Checkpoint("MakeTr03");
    if (!MakeNetworkconnections()) return false;
    Checkpoint("MakeTr04");
    CheckFoldersForDeletedFiles(true);
    InitialMemoryUsage = MemoryUsageNow();
    CurrentTraverseFolder.clear();
    UsingCacheTraverser = false;
    Checkpoint("MakeTr05");

    // Without InfiniteReruns, a MaximumReruns of 3 allows this for counters 0, 1 and 2. The value
    // tells the scan and the folder checks whether another attempt may follow.
    const bool CanRetry = MayRetry && (InfiniteReruns || ListRetryCounter < MaximumReruns);
    if (!SR) SR = std::make_unique<tSyncResults>(IgnoreDeletionErrors);
    RealVersionsFolder = ReplaceEnvironmentVariables(StoredVersionsFolder, StartedAt, false);
    // The Real paths keep their variables and only the This paths are expanded, so each attempt
    // starts again from the unexpanded form.
    ThisLeftPath = ReplaceEnvironmentVariables(RealLeftPath, StartedAt, false);
    ThisRightPath = ReplaceEnvironmentVariables(RealRightPath, StartedAt, false);
    if (CreateNewFolderEachDay) {
      if (StartedAt == 0) StartedAt = Now();
      UnicodeString Day = FormatDateTime(u"yyyy-mm-dd", StartedAt);
      if (IncludeTimeInCreatedFolderNames) Day += u" " + FormatDateTime(u"hh.nn.ss", StartedAt);
      // The day folder is added to ThisRightPath alone. As that is set anew from RealRightPath on
      // each attempt, a retry does not nest one day folder in another. Without a right traverser
      // the delimiter is a slash.
      ThisRightPath += UnicodeString(1, RightTraverser ? RightTraverser->GetDelim() : u'/') + Day;
    }
    Checkpoint("MakeTr06");

    try {
      try {
        Checkpoint("BuildF03");
        // Taken only now because the day folder may have changed the right path. The scan receives
        // these UTF-8 forms next to the wide ones, and the two must name the same folder.
        LeftAW = UTF8Encode(ThisLeftPath);
        RightAW = UTF8Encode(ThisRightPath);
        SetSideCapabilities(false, CapabilitiesOfSide(ThisLeftPath, LeftFTPSettings));
        SetSideCapabilities(true, CapabilitiesOfSide(ThisRightPath, RightFTPSettings));
        if (LeftTraverser) LeftTraverser->BasePath = ThisLeftPath;
        if (RightTraverser) RightTraverser->BasePath = ThisRightPath;
        // A monitor that may have missed changes asks for a complete run.
        const bool MonitorAsksFullRun =
            TheMonitorThread && TheMonitorThread->NeedCompleteRunFlagForProfile;
        // Real-time data counts only in a scheduled run not started by hand. Otherwise NeedFullRun
        // stays true below, so the monitor's request can be cleared here as fulfilled;
        // MonitorAskedCompleteRun remembers that it was made.
        IgnoreRealTimeInfo = MonitorAsksFullRun || ProfileManualStart || !ReallyRunningScheduled;
        MonitorAskedCompleteRun = MonitorAsksFullRun;
        if (IgnoreRealTimeInfo && TheMonitorThread)
          TheMonitorThread->NeedCompleteRunFlagForProfile = false;
        TakeBasesMadeByMonitor();
        bool NeedFullRun = true;
        Checkpoint("BuildF04");
        bool Prepared = AdditionalPreparationsBeforeBuildingTheFileList(
            RespectOnlySelected, ThisLeftPath, ThisRightPath, CanRetry);
        // A side the database saw filled must not list empty now: that is a
        // lost mount or a wrong path, and would read as everything deleted.
        if (Prepared && Database && UseReferenceList && CountItemsAtLastRun())
          Prepared = CheckFolderExistences(ThisLeftPath, ThisRightPath, CanRetry);
        if (Prepared) {
          Checkpoint("BuildFL1");
          if (VolumeShadowMode == vsEarly && MoveFilesMode == mmCopy)
            CreateVolumeShadows(LeftToRight, RightToLeft, &FullAbort, TotalSteps + 1);
          const TMonitorValidFunc Valid = MonitorValidHook.load();
          if (Unattended && MonitorChanges && !IgnoreRealTimeInfo) {
            // A monitor the hook no longer knows is dropped before the folder scans below would
            // use it. With no hook installed the pointer is kept as it is.
            if (TheMonitorThread && Valid && !Valid(TheMonitorThread, u"P2:" + Name))
              TheMonitorThread = nullptr;
            if (!TheMonitorThread && ReallyRunningScheduled) {
              // Set before the throw: the handler below turns the exception into the run's report,
              // and this flag then stops RetryIfPossible from trying again.
              UnrecoverableError = true;
              throw EPrepException(u"no realtime data");
            }
            if (TheMonitorThread) PerformRealtimeFolderScans(NeedFullRun, CanRetry, FullOp);
          }
          if (!NeedFullRun && Database && DatabaseProbablyOutdated) SaveDatabaseAsOutdated = true;
          if (NeedFullRun) {
            if (TheMonitorThread && (!Valid || Valid(TheMonitorThread, u"P3:" + Name)))
              TheMonitorThread->LastFullRun = Now();
            MakeCacheTraverser(false, CacheDestination, CacheSource, false);
            // The run's actions must reach the real sides, also after a failed scan.
            TScopeGuard Unwrap([&] { FinishUsingCacheTraverser(); });
            // Set first: a side wrapped before the other side's failure is
            // unwrapped too.
            TScopeGuard UnwrapListing([&] { FinishUsingRemoteListings(); });
            // The guards undo in reverse order: the remote listings come off first, then the cache
            // traverser. Both are gone at the end of this block, before the tree is copied to the
            // flat list, while the additional items are still read through them.
            UseRemoteListings();
            ScanBothSides(CanRetry, FullOp);
            if (ThisPartIsComplete && Selection && Selection->AdditionalItems)
              ProcessAdditionalItems(*this, OnlySelected, ThisLeftPath, ThisRightPath, LeftAW,
                                     RightAW);
          }
          CloseFileListPages();
          // The memory limit stops this run only (the check sets the abort).
          CheckMemoryUsage();
          // Thrown as bad_alloc so that passing the limit takes the same way out as a real
          // allocation failure, through EndRunForLackOfMemory.
          if (MemoryUsageNow() > AbsMaxMemory) throw std::bad_alloc();
          Checkpoint("BuildFL1k");
          HandleMemorySaving(true, true);
          if (!NotUsingFileTree) CopyFileTreeToFlatList(FileTree, true, true);
          if (Database && UseReferenceList && !GenericExactMirror())
            KeepFoldersWithPendingContents();
        }
      } catch (const std::exception& E) {
        if (IsOutOfMemory(E)) {
          EndRunForLackOfMemory();
        } else {
          const UnicodeString Msg = UTF8Decode(AnsiString(E.what()));
          EnoughErrorsShown = true;
          // Failed alone leaves a retry possible, unlike the out-of-memory case, which also sets
          // UnrecoverableError.
          Failed = true;
          NotStartedMsg = u"Fehler beim Erstellen der Dateiliste:  Exception " + Msg;
          LogLine(NotStartedMsg);
          LastRunReport = DoEnquireAborting(true, true) ? UnicodeString(u"Operation abgebrochen")
                                                        : u"Zugriffsproblem (" + Msg + u")";
          LastRunReportSet = true;
          HadAccessProblems = true;
        }
      }
    } catch (...) {
      // Reached by exceptions not derived from std::exception and by those thrown inside the
      // handler above. The listings are freed here because the rethrow passes over the normal
      // release below.
      for (tQVFolderTraverse* Trav : {LeftTraverser.get(), RightTraverser.get()})
        if (Trav && ThisPartIsComplete) Trav->FreeDirectoryListing();
      throw;
    }
    Checkpoint("BuildFL2");
    for (tQVFolderTraverse* Trav : {LeftTraverser.get(), RightTraverser.get()})
      if (Trav && ThisPartIsComplete) Trav->FreeDirectoryListing();
    if (LeftIsHTTP || RightIsHTTP) ProcessLateFilesAndFolders();

    Checkpoint("BuildFL3");
    if (Selection) Selection->ClearFolderSel();
    // Each condition is asked once and kept, so the result and the logged reasons agree even if
    // the user aborts in between.
    const bool Aborting = DoEnquireAborting(true, true);
    const bool TimeWindow = AbortDueToTimeWindow(true);
    Result = !Failed && !Aborting && !TimeWindow;
    if (Failed) LogLine(u"Stopped due to \"Failed\" (1)");
    if (Aborting) LogLine(u"Stopped due to User Abort");
    if (TimeWindow) LogLine(u"Stopped due to Time Window");
  } catch (...) {
    for (tQVFolderTraverse* Trav : {LeftTraverser.get(), RightTraverser.get()})
      if (Trav) Trav->SetMultiThreadedMode(false);
    throw;
  }
  for (tQVFolderTraverse* Trav : {LeftTraverser.get(), RightTraverser.get()})
    if (Trav) Trav->SetMultiThreadedMode(false);

  Checkpoint("BuildFL4");
  if (!Result) FreeVolumeShadows();
  if (Result) {
    Checkpoint("BuildFL5");
    // What uploads a killed run broke off left on a side this run writes
    // to: never a file of the user's, removed with the other changes.
    for (const bool Right : {true, false}) {
      tQVFolderTraverse* Trav = Right ? RightTraverser : LeftTraverser;
      // Only a side that is written to is cleaned up: the right for LeftToRight, the left for
      // RightToLeft, both for a two-way run.
      if (!Trav || !(Right ? LeftToRight : RightToLeft)) continue;
      for (tQVFolderTraverse::TBrokenOffWrite& W : Trav->TakeBrokenOffWrites())
        AddDeferredStorageChange(u"Delete leftover of a broken-off upload: " + W.Shown,
                                 std::move(W.Remove));
    }
    // A preview lists only: the storage is not touched.
    if (FullOp) {
      CarryOutDeferredStorageChanges(true);
      // An entry leaves the list even if its deletion failed, so the loop comes to an end. An
      // exception breaks out before the removal and leaves that entry and those after it in the
      // list.
      while (ToDeleteFileListRight && ToDeleteFileListRight->Count() > 0) {
        Checkpoint("BuildFL5a");
        const UnicodeString Path = ToDeleteFileListRight->Get(0);
        LogLine(u"Deleting " + Path + u" on right-hand side");
        try {
          bool Deleted = false;
          if (!RightTraverser || !RightTraverser->DeleteFile(Path, Deleted))
            LogLine(u"Failed: " + Path + u" " + tQVFolderTraverse::ErrorMsgOf(RightTraverser));
        } catch (const std::exception& E) {
          LogLine(u"Exception: " + UTF8Decode(AnsiString(E.what())));
          break;
        }
        ToDeleteFileListRight->Delete(0);
      }
    } else {
      CarryOutDeferredStorageChanges(false);
      if (ToDeleteFileListRight)
        for (int32_t i = 0; i < ToDeleteFileListRight->Count(); ++i)
          LogLine(u"Not done in preview: Deleting " + ToDeleteFileListRight->Get(i) +
                  u" on right-hand side");
    }
    Checkpoint("BuildFL5c");
    if (FailedPaths && FailedPaths->Count() > 0) {
      LogFailedPaths();
      // A refusal here makes the result false after the retry branch has been passed over, so the
      // user's stop is not answered with another attempt.
      if (!NotifyShowFailedPaths()) {
        LogLine(u"Stopping due to user abort showing failed paths");
        Failed = true;
        Result = false;
      }
    }
    NotifyPreparatoryStep(2, TotalSteps, 0,
                          Verifying ? u"Erstellen der Statistik" : u"Erstellen der Dateiliste",
                          false, false, false);
  } else {
    Result = RetryIfPossible(RespectOnlySelected, MayRetry, ListRetryCounter, Unattended, FullOp);
  }
  Checkpoint("BuildFL6");
  if (!Result) {
    if (!UsingRealTimeData) LastRun = StartedAt;
    // A report already given by a more specific failure is kept. Otherwise the last error message
    // comes first, then a user abort, then the general access problem.
    if (!HadAccessProblems) {
      if (!LastRunReportSet)
        LastRunReport = !LastErrorMsg.empty()           ? LastErrorMsg
                        : DoEnquireAborting(true, true) ? UnicodeString(u"Operation abgebrochen")
                                                        : UnicodeString(u"Zugriffsproblem");
      LastRunReportSet = true;
      HadAccessProblems = true;
    }
  } else {
    CheckReliabilityError();
  }
  Checkpoint("BuildFLE");
  return Result;
}

// Uses only the first line of the last error: "Timeout" followed by a line break and details gives
// "Fehler: Timeout". A message without a line break is taken whole, and a blank first line gives
// the general text.
UnicodeString tSyncProfilePrep::FailureReport() const {
  if (ReallyRunningScheduled) return u"Fehler, bitte manuell starten!";
  const UnicodeString First = LastErrorMsg.substr(0, LastErrorMsg.find(u'\n'));
  return Trim(First).empty() ? UnicodeString(u"Fehler, siehe Logdatei!")
                             : u"Fehler: " + Trim(First);
}

// Decides whether a failed attempt is repeated, waits, and then calls BuildFileList from within
// itself. False means that no further attempt is made here; ScheduleARetry or
// DoRerunDueToListingProblem may then ask for one from outside.
bool tSyncProfilePrep::RetryIfPossible(bool RespectOnlySelected, bool MayRetry,
                                       int32_t ListRetryCounter, bool Unattended, bool FullOp) {
  if (AbortDueToTimeWindow(true)) {
    LogLine(u"Not retrying due to end of time window.");
    return false;
  }
  if (ServerNotKnown || !MayRetry) return false;
  // Both kinds of retry share one limit. With MaximumReruns at 3, a sum of 3 still passes and 4
  // ends it.
  if (!InfiniteReruns && ProfileRetryCounter + ListingRetryCounter > MaximumReruns) return false;
  if (!RetryFileList || UnrecoverableError || UserHasClickedSkipOrAbort) return false;
  // Whoever started the run by hand is there to mend a missing folder; a
  // scheduled run waits for a disk that may come back.
  if (BaseFolderMissing && !ReallyRunningScheduled) {
    LogLine(u"Not retrying: a base folder is missing and the run was started by hand.");
    return false;
  }
  if (BaseFolderRefused && !ReallyRunningScheduled) {
    LogLine(u"Not retrying: a base folder may not be read and the run was started by hand.");
    return false;
  }
  // The minimum is written back to the member, so later waits use it too.
  if (RetryAfterSeconds < 10) RetryAfterSeconds = 10;
  // Endless waiting inside a scheduled run is avoided by handing the retry on through the flag. In
  // the scheduled runner process this does not apply and the wait happens here.
  if (InfiniteReruns && ReallyRunningScheduled && !ShellParameters().ScheduledRunnerProcess) {
    ScheduleARetry = true;
    LogLine(u"A re-run will be scheduled.");
    return false;
  }
  // Limits the nesting, since each retry runs inside the one before. Starting from 0, attempts
  // with counters 1, 2 and 3 may follow; a failure at 3 ends here.
  if (ListRetryCounter > 2) {
    DoRerunDueToListingProblem = true;
    return false;
  }
  const UnicodeString WaitText = u"Fehler - warte auf Neuversuch (" + Name + u")";
  NotifyPreparatoryStep(-2, TotalSteps, 0, WaitText, false, false, true);
  // The traversers are released for the wait and made anew by the next attempt; a continuous sync
  // keeps them. The True pointers are cleared along with them so that they do not refer to
  // released objects.
  if (!ContinuousSync) {
    FreeDecisionTraversers();
    LeftTraverser.Free();
    RightTraverser.Free();
    TrueLeftTraverser = TrueRightTraverser = nullptr;
  }
  if (Database) Database->CloseDatabase(SaveDatabaseAsOutdated, !Unattended, StartedAt);
  // Raised just around the notification calls, so that they can tell this interim failure from a
  // final one.
  WillBeReRun = true;
  if (!LastRunReportSet) LastRunReport = FailureReport();
  StoreThisRunsNotificationInfo(false);
  CheckIfNotificationsNeedToBeSent(false, false);
  WillBeReRun = false;

  // Ten steps are counted per second, so 10 seconds make 100 steps. The notice is renewed at steps
  // 1, 11, 21 and the status at 10, 20, 30, while an abort is looked for at each step.
  const int32_t Steps = RetryAfterSeconds * 10;
  for (int32_t i = 1; i <= Steps; ++i) {
    if (i % 10 == 1) NotifyPreparatoryStep(-2, TotalSteps, 0, WaitText, false, false, true);
    if (i % 10 == 0) Status(u"Warte auf Zugriff");
    usleep(useconds_t(RetryWaitStepMs) * 1000);
    if (DoEnquireAborting(true, true)) break;
  }
  if (DoEnquireAborting(true, true)) return false;
  // Counted only after the wait, so a wait the user broke off is not taken for a retry.
  __atomic_add_fetch(&ListingRetryCounter, 1, __ATOMIC_SEQ_CST);
  ResetVariables();
  DisposeOfFileList(ThisContinuesPartialRun);
  // The next attempt scans straight into FileTree, so lists that the disposal removed must exist
  // again before BuildFileList is called.
  if (!FileList) FileList = new TFileListEntryList();
  if (!FileTree) FileTree = new TFileListEntryList();
  LogLine(u"NEUVERSUCH");
  ++PartCounter;
  ThisPartIsAnAttempt = true;
  return BuildFileList(RespectOnlySelected, true, ListRetryCounter + 1, Unattended, FullOp);
}
