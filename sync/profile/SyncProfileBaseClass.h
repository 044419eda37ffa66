// The first layers of a profile object: its stored settings
// (TSyncProfileShared) and the base layer every later layer builds on
// (tSyncProfileBase): defaults of a new profile, run-time fields, the virtual
// operations the run layers implement, and the small questions the rest of
// the system asks of a profile (security and share options, dangerous
// settings, file-age range, this run's paths, masks and selection, next-run
// computation, path substitution).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "Classes.h"
#include "SideCapabilities.h"
#include "SyncFileStuffCompare.h"
#include "SyncProfileEvents.h"
#include "SyncProfileKinds.h"
#include "SyncProfileSettingsDefaults.h"
#include "SyncProtocolSharedTypes.h"
#include "SyncRunKinds.h"
#include "SyncSelection.h"
#include "SysUtils.h"

// Raised by a virtual operation that this layer declares and a run layer
// implements.
QV_DECLARE_EXCEPTION(EAbstractError, Exception)

// The hours and days in which a profile may run. Weekdays: bit 0 Monday to
// bit 6 Sunday, empty = every day. Only the fraction of MinTime/MaxTime counts.
struct TTimeWindow {
  uint8_t Weekdays = 0;
  bool UseTimeWindow = false;
  bool StopRunningProfiles = false;
  bool InterruptMiddleOfFile = false;
  bool IgnoreTimeWindowOnWeekends = false;
  TDateTime MinTime = 0;
  TDateTime MaxTime = 0;
};

// ---------------------------------------------------------------------------
// The stored settings of a profile: every field of the setting table and of
// the options string. Member initialisers are zero/false/empty; the defaults
// of a new profile are set by tSyncProfileBase's constructor.
class TSyncProfileShared : public TObject {
public:
  TSyncProfileShared() = default;
  ~TSyncProfileShared() override = default;
  TSyncProfileShared(const TSyncProfileShared&) = delete;
  TSyncProfileShared& operator=(const TSyncProfileShared&) = delete;

  UnicodeString Name;
  bool Disabled = false;

  // Sides and paths
  UnicodeString LeftPath, RightPath;
  TFTPSettings LeftFTPSettings, RightFTPSettings;
  TSSHOptions SSHOpt;
  bool LeftToRight = false, RightToLeft = false;
  bool Subfolders = false;
  bool CaseSensitiveMode = false;

  // Masks and selection
  UnicodeString StoredFileMasks, StoredExcludeFileMasks, StoredFolderMasks;
  UnicodeString SubfolderSelections;
  bool UseGlobalExclusions = false, UseFolderMasks = false, SpeedUpFolderMask = false;
  bool UseSubfolderSelection = false;
  bool FilenameEncryption = false;
  UnicodeString EncryptionPassword;
  // Encryption of copied files: 3 to 6 are the ZIP encryptions.
  int32_t EncryptionLevel = 0;

  // Run-as account
  UnicodeString RunAsUser, RunAsPassword, RunAsDomain;

  // Security and shares (bit sets)
  int32_t SecurityFlag = 0, SecurityFlag2 = 0, SharesFlag = 0;

  // Mirror, deletions, safety
  bool ExactMirrorDeletes = false, ExactMirrorOverwritesNewerFiles = false;
  bool UseReferenceList = false;
  TDCActions DCAction = dcaNothing;
  TSCActions SCAction = scaNothing;
  TMVActions MVAction = mvaAdjustOnRight;
  bool UnattendedSpecialWarnings = false;
  bool UA_OverwriteNewer = false, UA_DeleteFiles = false;
  bool UA_OverwriteReadOnly = false, UA_OverwriteLarger = false;
  bool DoMoveDeletedFilesIntoFolder = false;
  int32_t UnattendedDeleteMaxPercent = 0, UnattendedReplaceMaxPercent = 0;
  // The value of UnattendedDeleteMaxPercent past 0 .. 100 that lets an
  // unattended run delete all files of a side.
  static constexpr int32_t DeleteAllPercent = 110;
  int32_t WarnDeleting = 0;
  bool WarnDeletingFolder = false;
  int32_t WarnDeletingFolderPerc = 0;
  bool WarnReadOnly = false, WarnLarger = false, WarnNewer = false, WarnDeletions = false;
  bool WarnMoving = false;
  bool PreventZeroByteReplacements = false;
  bool DeleteBeforeCopying = false;
  double DeletionDelay = 0, OVDeletionDelay = 0; // days
  bool DeleteOlderVersionsPermanently = false;

  // File age
  int32_t FromDaysOld = 0, ToDaysOld = 0;
  double HoursOld = 0;
  TDateTime MinDate = 0, MaxDate = 0;

  // Schedule (next-run computation)
  bool ScheduledNormally = false;
  int32_t Days = 0, Hours = 0, Mins = 0, Secs = 0;
  bool Monthly = false, SpecifyNextRun = false, IntervalIsIdleTimeBetweenRuns = false;
  TDateTime NextDateTime = 0, OrigTimeOfDay = 0, NextFullRun = 0;
  TDateTime AdditionalTimes[5] = {0, 0, 0, 0, 0}; // index 1 to 4
  bool UseAdditionalTimes[5] = {false, false, false, false, false};
  int32_t RandomDelay = 0; // minutes
  bool HandleMissedJobs = false;
  TTimeWindow TimeWindow;
  bool MonitorChanges = false, CheckNetwork = false, ContinuousSync = false;
  bool RealtimeFolderMode = false, RunCompletelyOnce = false;
  int32_t RealtimeDelaySeconds = 0;
  bool RealTimeIgnoreTempFiles = false;
  TDateTime LastRun = 0, LastModified = 0;
  UnicodeString LastRunReport;

  // Copying and comparison
  int32_t CopyOnly = 0;
  int32_t ZipCompressionLevel = 0;
  bool VerifyAfterCopy = false, RetryOnFailedVerification = false;
  bool DetectRenamedFiles = false;
  bool UseZIPPackages = false, UseProfileNameForPackage = false, DontTimestampZIPs = false,
       ReplaceZIPPackages = false;
  int32_t FilesPerPackage = 0;
  int64_t MaxSizeForPackage = 0, MaxPackageSize = 0;
  int32_t MaxExactHourDiff = 0, MaxSecondsDiff = 0;
  bool IgnoreTimestamp = false, IgnoreSeconds = false, AdjustTimestampOnly = false,
       DontScanDest = false, AlwaysCopy = false;
  bool DecryptR2L = false, UnzipAll = false, ZipDirectlyToDest = false;
  bool RemoveEmptyFolders = false, CreateEmptyFolders = false;
  bool IgnoreSmallTimeDifferences = false, IgnoreExactHourDifferences = false;
  bool IncludeTimeInCreatedFolderNames = false;
  bool DontMirrorTimestamps = false;
  bool HiddenFiles = false, HiddenFolders = false;
  bool CheckDestWriteable = false, TakeOwnershipAllowed = false;
  tVolumeShadowModes VolumeShadowMode = vsNone;
  bool ProcessReparsePoints = false;
  bool BothNewConflict = false, BothNewConflictCheckArchiveFlagAndTimestamp = false;
  bool DetectUnchangedLeft = false, DetectUnchangedRight = false, DetectServerSizeMods = false,
       RedownloadServerModifiedUploads = false;
  // Whether the run takes the time a side gave a file it wrote there for
  // that side's state: the profile asks it, or the side keeps its own times
  // and the database remembers them (its connection found so).
  bool DetectsUnchanged(bool Right) const;
  bool FollowFileJunctionPoints = false, FollowDirectoryJunctionPoints = false;

  // HTML traversal
  bool HTMLParseAll = false, HTMLDownloadIndexPages = false;
  int32_t HTMLParseLimit = 0;
  bool HTMLHEAD = false, HTMLPreciseData = false, HTMLPreferLocalCopy = false;
  bool HTMLAssumeLocalFilesExist = false, HTMLAvoidDynamic = false;
  TLinkAction HTMLAboveBaseFolder = laIgnore, HTMLOtherDomains = laIgnore;

  TCheckBoxState EmailFilesOverride = cbUnchecked;

  // Stored base paths (may carry a URL login); LeftPath/RightPath above are
  // not stored.
  UnicodeString StoredLeftPath, StoredRightPath;
  // What a stored side can do by its kind, before a run connects it.
  TSideCapabilities StoredSideCaps(bool Right) const;
  TNetworkConnection Connection1, Connection2;
  tMoveModes MoveFilesMode = mmCopy;
  bool MoveByCopying = false;
  bool RunOnlyIfNeitherSideEmpty = false;

  // Comparison
  bool AdjustCase = false, AdjustFolderTimes = false;
  tBinaryCompModes BinaryCompMode = bcmNone;
  bool AttributeComparison = false, ExtendedAttributeComparison = false;
  bool DetectHardLinks = false, EnforceHardLinks = false;
  bool VerifyResults = false;
  TSizeConflictAction SizeConflictAction = scaAsk;
  bool RemoteMD5VerificationLeft = false, RemoteMD5VerificationRight = false;
  bool LargerMeansNewer = false, AlwaysAppend = false;

  // Exact mirror and deletions
  bool DelayDeletions = false;
  bool DeleteNonMatchingFilters = false, DeleteDeselected = false, DeleteNonMatchingMasks = false;
  bool RecycleOverwrittenFiles = false, RecycleDeletedFiles = false;
  UnicodeString MoveDeletedFilesIntoFolderL, MoveDeletedFilesIntoFolderR;
  bool DontDoubleCheckDeletions = false, DontDeleteFiles = false;
  bool IgnoreDeletingFolderErrors = false, IgnoreDeletionErrors = false;

  // File access
  bool DatabaseSafe = false;
  bool SpecifyVSSWriters = false;
  UnicodeString VSSWriters;
  bool IgnoreAccessDeniedFiles = false, IgnoreAccessDeniedFolders = false;
  bool IgnoreMissingFiles = false;

  // Files
  bool DetectMovedFiles = false;
  bool DontAddFiles = false, DontReplaceFiles = false;
  int32_t MaxParallelCopiers = 0;
  bool BypassOSFileBuffering = false;
  int64_t SplitLargeFiles = 0;
  bool StoredUseWindowsAPIForProfile = false;
  bool PreserveLastAccess = false;
  bool ObeySpeedLimit = false;
  double SpeedLimit = 0; // MB/s
  bool IgnoreGlobalLimits = false;
  TAdvancedSpeedLimit AdvSpeedLimit;
  bool AutoResume = false;
  bool CheckExistenceDuringCopying = false, CompareAgainDuringCopying = false;
  bool StripReadOnlyAttr = false;

  // Folders
  bool CreateNewFolderEachDay = false;
  bool FlatRightSide = false, FlatRightCopyLatest = false;
  bool PropagateFolderTimestampsUp = false;
  bool SplitJobWithFolderMask = false;
  UnicodeString CharacterPoolForFolderMask;
  UnicodeString IntermediateRightPath;
  bool ContinueAfterInterimIncomplete = false;

  // Job
  UnicodeString MustBeVol;
  bool ShutDownWhenRunViaScheduler = false, ShutDownWhenRunUnattended = false,
       ShutDownWhenRunAttended = false;
  bool UseCheckboxesInPreview = false;
  UnicodeString ExecuteBefore, ExecuteAfter;
  bool DoRunAsUser = false;
  bool CheckFreeSpace = false;
  bool IgnoreInternetConnectivityCheck = false;
  int32_t ScanningThreads = 0;
  AnsiString ExternalCopyingTool;
  UnicodeString ExternalToolVar1, ExternalToolVar2, ExternalToolVar3, ExternalToolVar4,
      ExternalToolVar5, ExternalToolVar6;
  int32_t ExternalToolMaxParallel = 0;

  // E-mail overrides
  bool NoEmail = false, NoLogFileAttach = false, EmailDontAttachFile = false;
  bool EmailAlways = false, EmailOnlyWhenError = false, EmailIfNothing = false;
  bool NoDriveMissingEmail = false, AddRecipients = false;
  AnsiString OverrideRecipients;

  // Masks and filters
  bool ScanWholeTreeForFolderMasks = false, IncludeAllSubfoldersOfMatchingFolders = false;
  bool ProcessFoundFoldersOnlyIfExistOnBothSides = false;
  UnicodeString Restrictions;
  bool RestrictLeftToRight = false, RestrictRightToLeft = false;
  bool CopyBackupFiles = false;
  bool ExcludeMasksIgnoreTotally = false;
  bool NeedArchiveFlags = false, ResetArchiveFlags = false;
  bool CopyOtherReparsePoints = false;
  bool FilterSizes = false;
  int64_t MinSize = 0, MaxSize = 0;
  bool FilterTimestamps = false;
  bool FilterByCreation = false, FilterByLastAccess = false;
  bool TimeFilterFolders = false, TimeFilterFiles = false;
  bool UseTargetDate = false;
  TDateTime TargetDate = 0;

  // Schedule, monitoring, real time
  bool RepeatAfter = false;
  bool RunUponShutDown = false, RunUponStartUp = false;
  int32_t WarnIfNotRunForDays = 0;
  TDateTime LastRunNoError = 0;
  int32_t MonitoringIntervalSeconds = 0;
  bool MonitoringRunOnlyOnce = false;
  bool UseMinimumPause = false;
  int32_t PauseHours = 0, PauseMinutes = 0, PauseSeconds = 0;
  bool RealTimeDeletions = false;
  int32_t RealTimeDeletionsSafetyDelay = 0;
  bool RealTimeRenames = false;
  int32_t FullRunBasedOnTimeSeconds = 0, FullRunBasedOnItemCount = 0;

  // Ravelmark conflicts
  bool ConflictsAddDollar = false, ConflictsAddNumber = false, ConflictsAddUser = false,
       ConflictsAddTime = false, ConflictsIfExistsAddNumber = false;

  // Special
  bool CacheDestination = false, DoubleCheckCacheHoles = false, CacheSource = false;
  int32_t RefreshCacheEvery = 0, CacheNotRefreshedCounter = 0;
  UnicodeString TargetDomain;
  bool PartialFileUpdating = false, UseRemoteMD5Service = false, PartialFastMode = false;
  bool DontFallBackFromPartial = false, PartialRemoteOneByOne = false;
  bool CopyADS = false, SplitResourceForks = false;
  bool LeftRemoteListing = false, RightRemoteListing = false;
  bool UseDifferentRemoteServicePaths = false;
  UnicodeString DifferentRemoteServiceFolderL, DifferentRemoteServiceFolderR;
  UnicodeString LocalRemoteServiceFolderL, LocalRemoteServiceFolderR;
  // The secret shared with the remote service of the sides: its answers are
  // taken only when their authentication was made with it.
  UnicodeString RemoteServiceSecret;
  bool LabelTargetVolume = false;
  UnicodeString TargetVolumeLabel;
  UnicodeString NameForDatabase, DBLeftBasePath, DBRightBasePath;
  bool DBReadOnly = false, DBFastMode = false;

  // Synthetic backup
  tCPStrategies CPStrategy = cpNone;
  tDWMQY NewCPInterval = cNone;
  bool BuildAllIncrementalsAgainstCheckpoints = false;
  bool RemoveOldIncrementals = false;
  int32_t RemoveIncrementalsOlderThanDays = 0;
  tRemoveCheckpoints RemoveCheckpoints = rcNone;
  bool KeepOnlyXIfAllBlocksChange = false;

  // Versioning
  bool MultipleVersions = false;
  int32_t MaxVersions = 0;
  bool VersioningOnlyRight = false;
  bool UseVersionsFolder = false;
  UnicodeString StoredVersionsFolder;
  bool OlderSubfolder = false, OlderTree = false;
  bool StoreTimestampInFileNameR = false, FilenameEncodingEvenIfNotSynthetic = false;
  bool VersionTimestampNaming = false, VersionKeepOneUnrenamed = false;
  bool MangleUTC = false;
  bool DoNotDemangleLeft = false, DoNotDemangleRight = false;
  bool RemoveParenthesizedVersions = false, Remove12Versioning = false;
  bool CleanUpVersions = false, CleanUpUmlautDuplicates = false;

  // Waiting and retrying
  bool Wait = false, TolerateDisconnections = false;
  int32_t WaitMinutes = 0;
  bool RetryFileList = false, RetryProfile = false, InfiniteReruns = false;
  int32_t MaximumReruns = 0, RetryAfterSeconds = 0;
  bool AvoidLockedFilesRerun = false;

  // ZIP and encryption
  bool UseRemoteUnzipService = false;
  bool CompressIndividuallyR = false;
  bool ZipTopLevelFoldersSeparately = false;
  bool AutoUnzip = false, AutoDecrypt = false;
  bool FoldernameEncryption = false, EncryptExistingNames = false;

  // Owner and permissions on Linux targets
  tLinuxOwnerModes LinuxOwnerMode = lomInheritFromDest;
  tLinuxPermissionModes LinuxPermissionMode = lpmInheritFromDest;
  UnicodeString SetToLinuxOwner, SetToLinuxGroup, SetLinuxPermissions;
};

// ---------------------------------------------------------------------------

class tSyncProfileBase : public TSyncProfileShared {
public:
  // A new profile with every default, Name empty.
  tSyncProfileBase();
  explicit tSyncProfileBase(const UnicodeString& AName);
  // Calls FreeStuff(false, false, false) of this layer; each derived layer's
  // destructor frees what it created (a C++ destructor cannot dispatch to an
  // override that was already destroyed).
  ~tSyncProfileBase() override;

  // ---- virtual operations ----
  // Frees Selection and empties the run-as account.
  virtual void FreeStuff(bool KeepPrelogBuffer, bool KeepTravIfContinuous,
                         bool CanLeaveItemsForNextPart);
  virtual bool Run(tInvokeType _InvokeType, bool Scheduled, bool ReallyFromScheduler,
                   bool WithPreview, bool CanRunDisabled, int32_t TheRunID);
  virtual void PauseResume(bool AResume);
  virtual void FillComputerAndVolumeFields(bool Overwrite);
  virtual void CheckIfNotificationsNeedToBeSent(bool AllRunsDone,
                                                bool CanInvokeStatisticsVerification);
  virtual UnicodeString RemoveLeftBasePath(const UnicodeString& Path, bool GoAboveTop);
  virtual UnicodeString RemoveRightBasePath(const UnicodeString& Path, bool GoAboveTop);
  // The caller owns the list.
  virtual TStringList* RunThreadReport();
  virtual void SaveThreadReport(const UnicodeString& TimeStringForFile);

  // ---- security and share predicates ----
  bool ProcessSecurity() const;
  bool TranslateSIDs() const;
  bool CompareSecurity(bool BiDiOK, bool isFolder) const;
  bool CompareOwner(bool BiDiOK) const;
  bool CompareGroup(bool BiDiOK) const;
  bool ComparePermissions(bool BiDiOK) const;
  bool UpdateFolderSecurityOnly() const;
  bool CopyOwner() const;
  bool CopyGroup() const;
  bool CopyInheritedAsExplicitIfNecessary() const;
  bool CopyPermissions() const;
  bool CopyShares() const;
  bool CompareSharePaths() const;
  bool CompareSharePermissions() const;
  bool ShareSelectedFoldersOnly() const;
  bool StripUnknownSIDs() const;
  bool ShareTranslatePaths() const;

  bool SpecialSafetyWarningsCouldApply() const;

  // ---- option predicates ----
  bool ZIPEncryption() const;
  // 1 for level 4, 2 for level 5, 3 for level 6, else 0.
  int32_t ZIPEncryptionType() const;
  bool AssumeUnreadableSecurityDifferent() const;
  bool ProfileMightDeleteOnDestination() const;
  // A combination of settings that no run accepts: the setting and value
  // at fault, what it needs, and the text the refused run reports.
  struct TRefusedSettings {
    UnicodeString Setting, Needs, RunText;
  };
  // The first such combination, or none. FoldersForDeletedFilesOK: the
  // folders for deleted files are usable (a run has checked them; the
  // verbs know only their names).
  std::optional<TRefusedSettings> RefusedSettings(bool FoldersForDeletedFilesOK = true) const;
  bool ProfileNeedsAdmin() const;
  bool GenericExactMirror() const;
  // Protocol defaults for the URLs of the "/LEFT=" and "/RIGHT=" switches.
  void SetInternetDefaultsForProtocols();
  bool IsDangerousProfile(bool ForSchedule) const;
  // MinDate/MaxDate from FromDaysOld, ToDaysOld and HoursOld.
  void UpdateDateRange();
  void EnsureThisLeftRightPathsAndNoCredsPathsToo();
  bool ReplaceFileWithFolderOK(const UnicodeString& AFileName) const;
  bool ReplaceFolderWithFileOK(const UnicodeString& AFileName) const;

  // ---- path substitution ----
  // n = 0: the current time. ProfileSpecificOnly: only this profile's
  // variables ($LEFTPATH, $RIGHTPATH, $PROFILENAME, the user variables).
  UnicodeString ReplaceEnvironmentVariables(const UnicodeString& s, TDateTime n,
                                            bool ProfileSpecificOnly);
  // For a command run without a shell: the command text is split into
  // arguments first (blanks separate, double quotes group, a doubled quote
  // inside quotes is one quote), then each argument is substituted on its
  // own, so a substituted path or name stays one argument whatever it holds.
  std::vector<UnicodeString> ReplaceEnvironmentVariablesArgv(const UnicodeString& Command,
                                                             TDateTime n, bool ProfileSpecificOnly);
  // The path made fit to be inserted into Target.
  static UnicodeString EmbeddablePath(const UnicodeString& Path, const UnicodeString& Target);

  // ---- next-run computation (implemented in SyncProfileSchedule.cpp) ----
  void FindNextProfileTime(TDateTime& NextRunAt, bool StrictInterval, bool& ScheduledLaunchMissed,
                           bool AllowRightNow, bool AllowNowPlusIdleInterval, TDateTime mintime);
  bool TimeNeedsUpdating(TDateTime TheTime, TDateTime RefTime, bool IsFullRunTime);
  void RestoreOrigTimeOfDayIfDaily(TDateTime& tm, TDateTime MinTime, bool CanIncreaseDay);
  bool HandleMissedJobsApplies();
  bool CalcLaunchMissed(TDateTime NextRunAt);
  void HandleRandomDelay();
  void ProcessAdditionalTimes(TDateTime& NextRunAt, TDateTime mintime);
  bool AdditionalTimesUsed() const;
  bool AbortDueToTimeWindow(bool IntheMiddleoftheMiddle);
  int32_t GetMinutesOld() const;

  // ---- masks and selection ----
  void PrepareFolderAndFileSelection();
  void PrepareFileMasks(bool WithRealtimeTempExcludes);
  bool FolderSelected(const UnicodeString& Path, bool MayHaveToDecrypt);

  // ---- options string and storage in the configuration ----
  // Builds the stored options string; changes a few settings of the object
  // first (empty paths, file-age range, snapped times, clamped counts).
  AnsiString OptionsString(bool EncryptPassword);
  // False, changing nothing, for a string under 1067 characters (logged);
  // expects a freshly constructed object.
  bool LoadOptions(const AnsiString& From, bool CanAskQuestion);
  void SaveToRegistry(bool CallUpdateIniFile);
  void SaveToRegistryJustOptAndPossiblyEncryptionPassword();
  bool SaveSpecificFields(bool WarningFields, bool RuntimeFields, bool SchedulerFields,
                          bool LoadData, bool SaveData);
  void SaveLastRunReport();
  // The start of a run, stored on its own before the run works (key "run_"
  // + the escaped name in section "RunsStarted") and removed once it ended:
  // a start still stored when no process runs the profile is that of a run
  // that did not end. Record writes the configuration unless writes are held.
  void RecordRunStart(TDateTime At);
  void RemoveRunStart();
  void SaveFolderMaskSpecificFields();
  void LoadFolderMaskSpecificFields();
  bool ReadFromRegistry(bool CanAskQuestions, bool ExpandEnvVars);
  bool IsModified(const AnsiString& Opt, const AnsiString& SafeName);
  void ReloadMemIniIfNeeded();
  void DefaultSSHOptions();
  // A job of a profile split by folder masks, and its own key text.
  bool IsSplitJob() const;
  AnsiString SplitJobKey() const;

  // ---- run-time fields ----
  bool AlwaysUnattended = false;
  bool NoLogging = false;
  bool NoReporting = false;
  int32_t LFTP_AdditionalHTTPHeaders_StrNum = 0;
  int32_t RFTP_AdditionalHTTPHeaders_StrNum = 0;
  bool LeftFolderSelExcludesBasePath = false;
  bool RightFolderSelExcludesBasePath = false;
  TDateTime OriginalLastRun = 0;
  UnicodeString OriginalLastRunReport;
  char LeftDriveCheckedForUSB = 0;
  char RightDriveCheckedForUSB = 0;
  int32_t SizeUnit = 0;
  int32_t ImageNumber = 0;
  bool ExclusiveDateRange = false;
  bool MakeSourceFolder = false;
  TFolderMappingModes FolderMappingMode = sfmSYNC;
  bool MindAttributes = false;
  bool maNone = false, maHidden = false, maArchive = false, maSystem = false, maReadOnly = false;
  bool DetectDateConflicts = false;
  bool DetectStructConflicts = false;
  int32_t MaxBothNewPercentage = 0;
  bool DCActionConfirmed = false, SCActionConfirmed = false, MVActionConfirmed = false;
  bool MakeBackupFile = false;
  bool KeepOnlyBackupFiles = false;
  int32_t KeepHowManyBackupFiles = 0;
  bool SelectSameFoldersOnBothSides = false;
  AnsiString OriginalComputerName;
  uint32_t OriginalDriveCVolID = 0;
  bool SourceDestSwapped = false;
  bool OnMovingRemoveBaseSourceFolder = false;
  bool ShowAllInPreview = false;
  bool CompleteCopyIf = false;
  int32_t CompleteCopyThreshold = 0;
  bool AddFiles = false;
  int32_t FileSizeUnitCode = 0;
  bool AvoidSavingSeparateNameForDatabase = false;
  bool AvoidDBPathLeft = false, AvoidDBPathRight = false;
  bool HasSeparateNameForDatabase = false;
  bool V3UseSimplChecked = false;
  UnicodeString RealLeftPath, RealRightPath;
  TDateTime StartedAt = 0, EndedAt = 0;
  tSyncSelection* Selection = nullptr; // owned
  UnicodeString LeftReplacementCode, RightReplacementCode;
  bool UseDBPaths = false, DBPathsVerified = false;
  int32_t MaxDepth = 0;
  tInvokeType InvokeType = itNormal;
  bool NeedToDeleteBeforeCopying = false, ReallyRunningScheduled = false, RunningUnattended = false;
  UnicodeString LeftFavoritesPath, RightFavoritesPath;
  UnicodeString ThisLeftPath, ThisRightPath;
  UnicodeString ThisLeftPathNoCreds, ThisRightPathNoCreds;
  UnicodeString LeftShareLocalFolder, RightShareLocalFolder;
  UnicodeString LeftShareMinimumLocalFolder, RightShareMinimumLocalFolder;
  UnicodeString LeftShareBaseNetpath, RightShareBaseNetpath;
  bool ScheduleARetry = false;
  // Set by the abort poll of any scanning thread.
  std::atomic<bool> UserHasClickedSkipOrAbort{false};
  UnicodeString AppleDoublePrefix;
  UnicodeString OrigStoredLeft;
  AnsiString SimpleFTPCommand, INIFTPCommand;
  bool UserEnvVars = false;
  bool FullpathMasksPresent = false;
  bool ProfileLoadedWasUTF8Already = false;
  // Read by the scheduler's thread while the run sets it.
  std::atomic<bool> ProfileCompletedMsgSent{false};
  UnicodeString _UserName, _UserProfile, _LocalAppData, _AppData;
  AnsiString PrevLogStr;
  bool ThisRunExactMirror = false, ThisRunL2RDisabled = false, ThisRunR2LDisabled = false;
  bool StartedInThread = false, ProfileWasStarted = false, UsingRealTimeData = false,
       UsingRealTimeIndividualEvents = false, UsingRealTimeFolderList = false;
  bool LeftFolderForDeletedFilesOK = false, RightFolderForDeletedFilesOK = false,
       InsufficientSpace = false;
  UnicodeString FolderMasks;
  UnicodeString UseMoveDeletedFilesIntoFolderL, UseMoveDeletedFilesIntoFolderR;
  bool ProfileReadOnly = false;
  bool ProfileManualStart = false, TooFarInTheFuture = false;
  uint64_t MainListingThreadId = 0, ProfileMainThreadId = 0;
  bool DatabaseMustBeOutdated = false;
  UnicodeString txtCopying;
  int32_t SpeedLimiterGroupID = 0, ActiveCopyingThreadCount = 0;
  TDateTime LastActivityReportTime = 0;
  TDateTime LastHTTPProgressSentAtUTC = 0;
  // Name decrypter made from EncryptionPassword on first use; owned.
  std::shared_ptr<void> FilenameDecrypter;

private:
  void SetDefaults();
  // One mask text into List (created on the first mask); answers the list.
  TStringList* ParseMaskText(const UnicodeString& MaskText, bool Exclusion, bool Global,
                             TStringList* List);
};

// PosOrOne (SyncFileStuffCompare.h) and its 8-bit twin: 1-based position
// of Sub in S, 0 when absent, 1 when Sub is empty; the answer is also kept in
// LastFoundPos for the calling thread.
int32_t PosOrOneAnsi(const AnsiString& Sub, const AnsiString& S);

// What ADD gives a side whose URL starts as the protocol Number's do: the
// library the scheme chooses and its port.
void SetInternetDefaultsOfProtocol(int32_t Number, TFTPSettings& F);

// ---- URL functions ----
// The URL without user and password.
UnicodeString UrlWithoutLogin(const UnicodeString& URL);
// The URL with the given login written in.
UnicodeString UrlWithLogin(const UnicodeString& URL, const UnicodeString& User,
                           const UnicodeString& Password);
// The login of a URL scrambled between "{CRDB}" and "{CREN}" when Protect is
// set; other paths unchanged.
UnicodeString ProtectLoginInUrl(const UnicodeString& URL, bool Protect);
UnicodeString UnprotectLoginInUrl(const UnicodeString& URL);
bool UrlHasLogin(const UnicodeString& URL);

// Built-in exclusions of real-time runs.
extern const UnicodeString RealtimeTempExcludes;
