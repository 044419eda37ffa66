// Shared by the profile tests: a profile with every stored setting set, for
// the round trips of the options string and the profile storage.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "Basics.h"
#include "DateUtils.h"
#include "SyncFileStuff.h"
#include "SyncProfileBaseClass.h"
#include "SysUtils.h"
#include "TestSupport.h"
#include "../Units/UnitsTestSupport.h"

// A profile whose every stored setting differs from the default and from
// its neighbours.
inline void SetEverySetting(tSyncProfileBase& P) {
  bool* Flags[] = {&P.Disabled,
                   &P.LeftToRight,
                   &P.Subfolders,
                   &P.CaseSensitiveMode,
                   &P.UseGlobalExclusions,
                   &P.UseFolderMasks,
                   &P.SpeedUpFolderMask,
                   &P.UseSubfolderSelection,
                   &P.ExactMirrorDeletes,
                   &P.UseReferenceList,
                   &P.UnattendedSpecialWarnings,
                   &P.UA_OverwriteNewer,
                   &P.UA_DeleteFiles,
                   &P.DoMoveDeletedFilesIntoFolder,
                   &P.WarnDeletingFolder,
                   &P.WarnReadOnly,
                   &P.WarnNewer,
                   &P.WarnMoving,
                   &P.PreventZeroByteReplacements,
                   &P.DeleteOlderVersionsPermanently,
                   &P.ScheduledNormally,
                   &P.SpecifyNextRun,
                   &P.HandleMissedJobs,
                   &P.TimeWindow.UseTimeWindow,
                   &P.TimeWindow.InterruptMiddleOfFile,
                   &P.MonitorChanges,
                   &P.ContinuousSync,
                   &P.RunCompletelyOnce,
                   &P.VerifyAfterCopy,
                   &P.UseZIPPackages,
                   &P.ReplaceZIPPackages,
                   &P.IgnoreSeconds,
                   &P.DontScanDest,
                   &P.UnzipAll,
                   &P.RemoveEmptyFolders,
                   &P.IgnoreSmallTimeDifferences,
                   &P.DontMirrorTimestamps,
                   &P.HiddenFiles,
                   &P.CheckDestWriteable,
                   &P.ProcessReparsePoints,
                   &P.BothNewConflict,
                   &P.DetectUnchangedLeft,
                   &P.DetectServerSizeMods,
                   &P.FollowFileJunctionPoints,
                   &P.HTMLParseAll,
                   &P.HTMLHEAD,
                   &P.HTMLAssumeLocalFilesExist,
                   &P.Connection1.MakeConnection,
                   &P.Connection2.Reconnect,
                   &P.Connection1.Disconnect,
                   &P.MoveByCopying,
                   &P.AdjustCase,
                   &P.AttributeComparison,
                   &P.DetectHardLinks,
                   &P.VerifyResults,
                   &P.RemoteMD5VerificationRight,
                   &P.AlwaysAppend,
                   &P.DelayDeletions,
                   &P.DeleteDeselected,
                   &P.RecycleDeletedFiles,
                   &P.DontDoubleCheckDeletions,
                   &P.IgnoreDeletionErrors,
                   &P.DatabaseSafe,
                   &P.IgnoreAccessDeniedFolders,
                   &P.DetectMovedFiles,
                   &P.BypassOSFileBuffering,
                   &P.PreserveLastAccess,
                   &P.IgnoreGlobalLimits,
                   &P.CheckExistenceDuringCopying,
                   &P.CreateNewFolderEachDay,
                   &P.FlatRightCopyLatest,
                   &P.SplitJobWithFolderMask,
                   &P.ContinueAfterInterimIncomplete,
                   &P.ShutDownWhenRunAttended,
                   &P.UseCheckboxesInPreview,
                   &P.DoRunAsUser,
                   &P.IgnoreInternetConnectivityCheck,
                   &P.NoLogFileAttach,
                   &P.EmailOnlyWhenError,
                   &P.NoDriveMissingEmail,
                   &P.ScanWholeTreeForFolderMasks,
                   &P.ProcessFoundFoldersOnlyIfExistOnBothSides,
                   &P.RestrictRightToLeft,
                   &P.ExcludeMasksIgnoreTotally,
                   &P.ResetArchiveFlags,
                   &P.FilterSizes,
                   &P.FilterByLastAccess,
                   &P.TimeFilterFiles,
                   &P.UseTargetDate,
                   &P.RunUponStartUp,
                   &P.MonitoringRunOnlyOnce,
                   &P.RealTimeDeletions,
                   &P.ConflictsAddUser,
                   &P.ConflictsIfExistsAddNumber,
                   &P.CacheSource,
                   &P.PartialFileUpdating,
                   &P.DontFallBackFromPartial,
                   &P.SplitResourceForks,
                   &P.RightRemoteListing,
                   &P.UseDifferentRemoteServicePaths,
                   &P.LabelTargetVolume,
                   &P.DBFastMode,
                   &P.RemoveOldIncrementals,
                   &P.KeepOnlyXIfAllBlocksChange,
                   &P.VersioningOnlyRight,
                   &P.OlderTree,
                   &P.StoreTimestampInFileNameR,
                   &P.VersionKeepOneUnrenamed,
                   &P.MangleUTC,
                   &P.DoNotDemangleRight,
                   &P.Remove12Versioning,
                   &P.CleanUpUmlautDuplicates,
                   &P.TolerateDisconnections,
                   &P.RetryProfile,
                   &P.AvoidLockedFilesRerun,
                   &P.UseRemoteUnzipService,
                   &P.ZipTopLevelFoldersSeparately,
                   &P.FoldernameEncryption,
                   &P.LeftFTPSettings.PassiveMode,
                   &P.RightFTPSettings.ASCIIMode,
                   &P.LeftFTPSettings.FTPCanRenameFolders,
                   &P.RightFTPSettings.AbsolutePath,
                   &P.MakeSourceFolder,
                   &P.maHidden,
                   &P.maSystem,
                   &P.DetectStructConflicts,
                   &P.SCActionConfirmed,
                   &P.KeepOnlyBackupFiles,
                   &P.SourceDestSwapped,
                   &P.IncludeTimeInCreatedFolderNames,
                   &P.HTMLPreferLocalCopy,
                   &P.ObeySpeedLimit,
                   &P.RepeatAfter,
                   &P.UseMinimumPause,
                   &P.CheckNetwork,
                   &P.Wait,
                   &P.MultipleVersions,
                   &P.OlderSubfolder,
                   &P.TimeWindow.IgnoreTimeWindowOnWeekends,
                   &P.DecryptR2L,
                   &P.CompressIndividuallyR,
                   &P.NeedArchiveFlags,
                   &P.FilterTimestamps,
                   &P.TimeFilterFolders,
                   &P.EncryptExistingNames,
                   &P.RealTimeRenames,
                   &P.DBReadOnly,
                   &P.CacheDestination,
                   &P.AddRecipients,
                   &P.RestrictLeftToRight,
                   &P.ConflictsAddDollar,
                   &P.ShutDownWhenRunViaScheduler,
                   &P.MakeBackupFile,
                   &P.FilterByCreation,
                   &P.DontDeleteFiles,
                   &P.IgnoreDeletingFolderErrors,
                   &P.LeftFolderSelExcludesBasePath,
                   &P.IgnoreAccessDeniedFiles,
                   &P.DeleteNonMatchingMasks,
                   &P.VersionTimestampNaming,
                   &P.CopyOtherReparsePoints,
                   &P.FollowDirectoryJunctionPoints,
                   &P.ConflictsAddTime,
                   &P.RunUponShutDown,
                   &P.IgnoreMissingFiles,
                   &P.EmailIfNothing,
                   &P.TakeOwnershipAllowed,
                   &P.EnforceHardLinks,
                   &P.RedownloadServerModifiedUploads,
                   &P.AlwaysCopy,
                   &P.PropagateFolderTimestampsUp,
                   &P.SpecifyVSSWriters,
                   &P.IntervalIsIdleTimeBetweenRuns,
                   &P.RemoveParenthesizedVersions,
                   &P.UseVersionsFolder,
                   &P.ExclusiveDateRange,
                   &P.MindAttributes,
                   &P.AddFiles,
                   &P.DetectDateConflicts,
                   &P.DCActionConfirmed,
                   &P.OnMovingRemoveBaseSourceFolder,
                   &P.AdjustTimestampOnly,
                   &P.ZipDirectlyToDest,
                   &P.CopyBackupFiles,
                   &P.NoEmail,
                   &P.PartialFastMode,
                   &P.StoredUseWindowsAPIForProfile,
                   &P.RecycleOverwrittenFiles,
                   &P.CleanUpVersions,
                   &P.LargerMeansNewer,
                   &P.AutoResume,
                   &P.HTMLDownloadIndexPages,
                   &P.HTMLAvoidDynamic,
                   &P.Connection2.Disconnect,
                   &P.Connection1.AvoidPing};
  int i = 0;
  for (bool* F : Flags)
    *F = (i++ % 3) != 1;
  // Settings the reader derives from others.
  P.FilenameEncryption = P.RealtimeFolderMode = true;
  P.UseMinimumPause = P.ContinuousSync;
  P.TimeFilterFolders = P.FilterTimestamps;
  P.TimeFilterFiles = true;
  P.DetectServerSizeMods = false; // 1329 holds at most 190
  P.StoredLeftPath = U("/srv/äöü left");
  P.StoredRightPath = U("/mnt/right");
  P.Connection1.Username = U("conn-user");
  P.Connection1.Password = U("conn-pass");
  P.Connection1.NetworkPath = U("//nas/share1");
  P.Connection2.NetworkPath = U("//nas/share2");
  P.Connection1.IdentifyByVolumeSize = 123456789012LL;
  P.Connection2.IdentifyByVolumeSize = 98765;
  P.Connection1.IdentifyByFilename = U("marker1.txt");
  P.Connection2.IdentifyByFilename = U("marker2.txt");
  P.RightFTPSettings.sProxyUser = "proxyuser";
  P.RightFTPSettings.sProxyPassword = "proxypass";
  P.LeftFTPSettings.sProxyHost = "proxy.left";
  P.RightFTPSettings.sProxyHost = "proxy.right";
  P.LeftFTPSettings.ProxyType = 0;
  P.RightFTPSettings.ProxyType = 3;
  P.LeftFTPSettings.ProxyPort = 3128;
  P.RightFTPSettings.ProxyPort = 8080;
  P.LeftFTPSettings.FTPPort = 2121;
  P.RightFTPSettings.FTPPort = 2222;
  P.LeftFTPSettings.FTPMethod = 5;
  P.RightFTPSettings.FTPMethod = 11;
  P.LeftFTPSettings.FTPSetTimestamp = 2;
  P.RightFTPSettings.FTPSetTimestamp = 1;
  P.LeftFTPSettings.SSHAuth = 3;
  P.RightFTPSettings.SSHAuth = 1;
  P.LeftFTPSettings.FTPFlags = 0x10203;
  P.RightFTPSettings.FTPFlags = 0x40506;
  P.LeftFTPSettings.FTPCommandNumber = 7;
  P.RightFTPSettings.FTPCommandNumber = 9;
  P.LeftFTPSettings.SecurityMode = 1;
  P.RightFTPSettings.SecurityMode = 2;
  P.LeftFTPSettings.NewSSLVersion = 0;  // SSLv2 kept as a value
  P.RightFTPSettings.NewSSLVersion = 2; // SSLv3 kept as a value
  P.LeftFTPSettings.SSLAuthCmd = 3;
  P.RightFTPSettings.SSLAuthCmd = 4;
  P.LeftFTPSettings.AuthRetries = 4;
  P.RightFTPSettings.AuthRetries = 6;
  P.LeftFTPSettings.StorageClass = 2;
  P.RightFTPSettings.StorageClass = 3;
  P.LeftFTPSettings.ListingTimezoneOffsetMinutes = -120;
  P.RightFTPSettings.ListingTimezoneOffsetMinutes = 90;
  P.LeftFTPSettings.SettingTimezoneOffsetMinutes = 60;
  P.RightFTPSettings.SettingTimezoneOffsetMinutes = -300;
  P.LeftFTPSettings.LastTimezoneDetectedAt = EncodeDate(2021, 3, 4) + 0.25;
  P.RightFTPSettings.LastTimezoneDetectedAt = EncodeDate(2022, 5, 6) + 0.75;
  P.LeftFTPSettings.sCertificateName = "leftcert";
  P.RightFTPSettings.sCertificateName = "rightcert";
  P.LeftFTPSettings.sCertificatePassword = "lcpw";
  P.RightFTPSettings.sCertificatePassword = "rcpw";
  P.LeftFTPSettings.sExternalProtocolName = "Google Drive";
  P.RightFTPSettings.sExternalProtocolName = "OneDrive";
  P.RightFTPSettings.CacheControlSeconds = 3600;
  P.SSHOpt.CompressionLevel = 6;
  P.SSHOpt.AutoAdjustCiphers = true;
  P.SSHOpt.EncryptionAlgorithms = 0x12345;
  P.SSHOpt.KeyExchangeAlgorithms = 0x1B;
  P.SSHOpt.PublicKeyAlgorithms = 0x1F0F;
  P.SSHOpt.MACAlgorithms = 0x7F0F;
  P.SSHOpt.DownloadBlockSize = 16384;
  P.SSHOpt.UploadBlockSize = 65536;
  P.SSHOpt.SFTPBufferSize = 262144;
  P.SSHOpt.PipelineLength = 64;
  P.SSHOpt.SFTPVersionSet = 0x38;
  P.CPStrategy = cpRelativeToPrevHigherOneMaxWeek;
  P.NewCPInterval = cMonth;
  P.CompleteCopyIf = true;
  P.RemoveCheckpoints = rcAllUnneeded;
  P.CompleteCopyThreshold = 77;
  P.RemoveIncrementalsOlderThanDays = 45;
  P.StoredVersionsFolder = U("versions/") + UnicodeString(60, u'v') + U("/ende");
  P.TargetDomain = U("WORKGROUP");
  P.TargetDate = EncodeDate(2023, 7, 8) + 0.5;
  P.WarnDeleting = 25;
  P.WarnDeletingFolderPerc = 33;
  P.MaxSecondsDiff = 3;
  P.OrigTimeOfDay = EncodeDate(2024, 1, 2) + 0.375;
  P.RandomDelay = 15;
  P.HoursOld = 0;
  P.FromDaysOld = 400;
  P.ToDaysOld = 3;
  P.Secs = 42;
  P.NextDateTime = EncodeDate(2024, 2, 3) + 0.5;
  P.NextFullRun = EncodeDate(2024, 3, 4) + 0.25;
  P.MaxPackageSize = 123456789;
  P.Days = 2;
  P.Hours = 5;
  P.Mins = 17;
  P.WaitMinutes = 12;
  P.CopyOnly = 4321;
  P.MaxBothNewPercentage = 55;
  P.LeftDriveCheckedForUSB = 'L';
  P.RightDriveCheckedForUSB = 'R';
  P.EmailFilesOverride = cbChecked;
  P.LastRun = 45000.123456789;
  P.MaxVersions = 17;
  P.TimeWindow.MinTime = 0.25;
  P.TimeWindow.MaxTime = 0.75;
  P.TimeWindow.Weekdays = 0x55;
  P.RefreshCacheEvery = 11;
  P.CacheNotRefreshedCounter = 13;
  P.SecurityFlag2 = 0x2B;
  P.SecurityFlag = 0x47;
  P.SharesFlag = 0x15;
  P.HTMLParseLimit = 1234;
  P.HTMLAboveBaseFolder = laDownload;
  P.HTMLOtherDomains = laAnalyze;
  P.SizeUnit = 3;
  P.AdditionalTimes[1] = 0.125;
  P.UseAdditionalTimes[1] = true;
  P.AdditionalTimes[3] = 0; // midnight in use
  P.UseAdditionalTimes[3] = true;
  P.RealTimeDeletionsSafetyDelay = 21;
  P.MaximumReruns = 8;
  P.MustBeVol = U("BACKUPDISK");
  P.LastRunNoError = EncodeDate(2024, 4, 5) + 0.5;
  P.PauseHours = 1;
  P.PauseMinutes = 2;
  P.PauseSeconds = 3;
  P.UnattendedDeleteMaxPercent = 44;
  P.RetryAfterSeconds = 99;
  P.SpeedLimit = 12.5;
  P.MinSize = 1024;
  P.MaxSize = 999999999;
  P.BinaryCompMode = bcmStandard;
  P.VolumeShadowMode = vsEarly;
  P.ImageNumber = 7;
  P.MoveFilesMode = mmRenameSource;
  P.SizeConflictAction = scaCopyLargerFile;
  P.ScanningThreads = 9;
  P.FolderMappingMode = sfmDirect;
  P.FileSizeUnitCode = 4;
  P.DatabaseMustBeOutdated = true;
  P.DCAction = dcaCopyDest2Source;
  P.SCAction = scaDeletePermanently;
  P.DeletionDelay = 3;
  P.OVDeletionDelay = 5;
  P.OverrideRecipients = "admin@example.org";
  P.KeepHowManyBackupFiles = 6;
  P.MVAction = mvaAdjustOnLeft;
  P.MinDate = 0;
  P.MaxDate = 109574;
  P.MaxParallelCopiers = 5;
  P.OriginalComputerName = "HOST-A";
  P.OriginalDriveCVolID = 3735928559u;
  P.LastModified = 45123.5;
  P.FilesPerPackage = 321;
  P.MaxSizeForPackage = 7777777;
  P.MaxExactHourDiff = 2;
  P.EncryptionLevel = 5;
  P.EncryptionPassword = U("geheim-ß");
  P.RunAsDomain = U("DOM");
  P.FullRunBasedOnTimeSeconds = 3600;
  P.FullRunBasedOnItemCount = 500;
  P.RealtimeDelaySeconds = 12;
  P.ExternalCopyingTool = "rsync";
  P.ExternalToolVar1 = U("--a1");
  P.ExternalToolVar2 = U("--b2");
  P.ExternalToolVar3 = U("--c3");
  P.ExternalToolVar4 = U("--d4");
  P.ExternalToolVar5 = U("--e5");
  P.ExternalToolVar6 = U("--f6");
  P.ExternalToolMaxParallel = 4;
  P.MonitoringIntervalSeconds = 33;
  P.ZipCompressionLevel = 2;
  P.WarnIfNotRunForDays = 14;
  P.LFTP_AdditionalHTTPHeaders_StrNum = 2;
  P.RFTP_AdditionalHTTPHeaders_StrNum = 3;
  P.SplitLargeFiles = 20971520;
  for (int d = 0; d < 7; ++d) {
    P.AdvSpeedLimit.FromTimes[d] = 0.1f * float(d);
    P.AdvSpeedLimit.ToTimes[d] = 0.5f + 0.05f * float(d);
    P.AdvSpeedLimit.MBPerSec[d] = 1.5f + float(d);
  }
  P.AdvSpeedLimit.Active = true;
  P.UnattendedReplaceMaxPercent = 66;
  P.LinuxOwnerMode = lomSetOwnerAndGroup;
  P.LinuxPermissionMode = tLinuxPermissionModes(5);
  P.SetToLinuxOwner = U("backup");
  P.SetToLinuxGroup = U("staff");
  P.SetLinuxPermissions = U("0640");
}

// Writes Bytes to Path and gives it the modification time T; false on failure.
inline bool WriteFileWithTime(const std::string& Path, const std::string& Bytes, time_t T) {
  if (!WriteFileText(Path, Bytes)) return false;
  const timespec ts[2] = {{T, 0}, {T, 0}};
  return utimensat(AT_FDCWD, Path.c_str(), ts, 0) == 0;
}

// A decided list as text, one line per entry: relative name, kinds on both
// sides ('-' absent, 'f' file, 'd' folder) and action; with Details also
// "/" and the saved action where it differs, and " !" for a withdrawn action.
inline std::string RenderFileList(const TFileListEntryList* List, bool Details) {
  std::string s;
  for (const TFileListEntry* E : List ? *List : TFileListEntryList()) {
    std::string sub(E->LeftSubPath());
    for (char& c : sub)
      if (c == '\\') c = '/';
    if (!sub.empty()) sub = sub.substr(1) + "/";
    auto Kind = [E](bool R) {
      if (!(R ? E->GetExistsRight() : E->GetExistsLeft())) return '-';
      return (R ? E->GetIsFolderRight() : E->GetIsFolderLeft()) ? 'd' : 'f';
    };
    s += sub + std::string(E->Name()) + " " + Kind(false) + Kind(true) + " " +
         UTF8Encode(CopyModeNames[E->CopyMode]);
    if (Details && E->PlannedCopyMode != E->CopyMode)
      s += "/" + UTF8Encode(CopyModeNames[E->PlannedCopyMode]);
    if (Details && (E->ItemFlags & ifActionWithdrawn)) s += " !";
    s += "\n";
  }
  return s;
}

// A copier test's two real folders ("left" and "right" in a temp folder), its
// run (RunT, unattended) and the thread's run log captured in a file.
template <class RunT> class TCopierFoldersTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(L.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(R.c_str(), 0755), 0);
    P.RunningUnattended = true;
  }

  const TempDir Tmp{"qvcopier"};
  const std::string L = Tmp.File("left"), R = Tmp.File("right");
  RunT P{u"Job"};
  ThreadLogCapture Log{Tmp.File("run.log")};
  int32_t Folders = 0, Renames = 0, Deletes = 0;
};
