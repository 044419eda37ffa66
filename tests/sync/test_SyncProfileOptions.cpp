/*
 * Checks the fixed-width string that OptionsString writes a sync profile's settings into and
 * LoadOptions reads back, and the free functions that pick single settings out of the raw string.
 * Known cells pin the format itself, while the round trip fills a profile through SetEverything,
 * writes it, loads it and writes it again. Further tests overfill, cut or damage a string and look
 * at both the values and the log. Positions are 1-based throughout, and Codes and Cell turn them
 * into 0-based offsets. A ConsoleCapture has to exist before the call whose log lines are wanted.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "Basics.h"
#include "DateUtils.h"
#include "SyncProfileBaseClass.h"
#include "SyncProfileOptions.h"
#include "SyncProfileSchedule.h"
#include "TestSupport.h"

namespace {

// Turns the wide string into UTF-8 bytes, so that expectations can be written as plain literals
// and umlauts compare byte by byte.
std::string S(const UnicodeString& X) {
  return UTF8Encode(X);
}

// Console lines of one test, in a file of its own.
class ConsoleCapture {
public:
  // Tmp is declared before FFile and is therefore constructed first; this initializer depends on
  // that order, because it asks Tmp for the path.
  ConsoleCapture() : FFile(Tmp.File("console.txt")) {
    FFd = ::open(FFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The previous handle is kept so that the destructor can put it back. From here on, console
    // lines go to the file.
    FOld = SetConsoleOutputHandle(FFd);
  }
  ~ConsoleCapture() {
    // The old handle returns before the descriptor is closed; in the reverse order the console
    // would for a moment point at a closed descriptor. Tmp is destroyed only after this body has
    // run.
    SetConsoleOutputHandle(FOld);
    ::close(FFd);
  }
  // Reads by path while the capture is still active, so a test can look at the log before the
  // object goes out of scope.
  std::string Text() const { return ReadFileText(FFile); }

private:
  TempDir Tmp{"qv_optcon"};
  std::string FFile;
  int FFd, FOld;
};

// The codes of Width characters from 1-based position Pos.
std::vector<int> Codes(const AnsiString& Opt, int Pos, int Width) {
  std::vector<int> R;
  // The cast to uint8_t matters where char is signed: code 136 would otherwise arrive as -120. A
  // position past the end makes at() throw instead of reading stray memory.
  for (int i = 0; i < Width; ++i)
    R.push_back(static_cast<uint8_t>(Opt.at(static_cast<size_t>(Pos - 1 + i))));
  return R;
}
std::string Cell(const AnsiString& Opt, int Pos, int Width) {
  // Near the end of the string substr returns fewer than Width characters, so a cell that is cut
  // short shows up as a mismatch. It throws only if the start itself lies beyond the end.
  return Opt.substr(static_cast<size_t>(Pos - 1), static_cast<size_t>(Width));
}

// Expected cells, computed by hand from the cell table, not by the writer.
TEST(OptionsString, KnownAnswerCells) {
  tSyncProfileBase P(U("kat"));
  P.StoredLeftPath = U("/data/left");
  P.StoredRightPath = U("/backup/right");
  P.LeftToRight = true;
  P.RightToLeft = false;
  P.HTMLParseLimit = 1000;
  P.RightFTPSettings.SettingTimezoneOffsetMinutes = -300;
  // Times of day are fractions of a day: 0.5 is noon. The 0 in MaxTime below stands for the end of
  // the day, as its expected cell shows.
  P.TimeWindow.MinTime = 0.5;
  P.TimeWindow.MaxTime = 0;
  P.NextDateTime = EncodeDate(2020, 1, 1) + 0.5;
  P.WarnDeleting = -10;
  P.TimeWindow.Weekdays = 0x60; // Saturday and Sunday
  P.HoursOld = 0.5;
  P.MaxVersions = 0;
  P.Secs = 75;
  P.SecurityFlag2 = 0;
  P.SharesFlag = 2;
  // Deliberately above what a one-character cell can hold, which is 223; the effect on both the
  // cell and the field is checked below.
  P.ScanningThreads = 500;
  P.RightFTPSettings.FTPMethod = 3;
  P.MaxSecondsDiff = 7;
  P.LeftDriveCheckedForUSB = '\0';
  const AnsiString O = P.OptionsString(false);

  // An ASSERT, because the lines after it index up to position 2895 and a shorter string would be
  // read out of bounds.
  ASSERT_EQ(O.size(), 2895u);
  EXPECT_EQ(O[1168 - 1], 'k');
  EXPECT_EQ(O[2895 - 1], 'Z');
  EXPECT_EQ(Cell(O, 1004, 2), "  ");
  // One field above was set to a NUL character. None may reach the string, where it could end the
  // text early for code that treats it as a C string.
  EXPECT_EQ(O.find('\0'), AnsiString::npos);
  // Paths are left-aligned and padded with blanks: 10 characters of path plus 245 blanks fill the
  // 255 positions, and the right path starts directly after them at 256.
  EXPECT_EQ(Cell(O, 1, 255), "/data/left" + std::string(245, ' '));
  EXPECT_EQ(Cell(O, 256, 13), "/backup/right");
  EXPECT_EQ(Cell(O, 1068, 2), "NY");
  // Numbers in coded cells are base 224, lowest digit first, each digit stored as its value plus
  // 32 so that no control character occurs. Here 136, 36, 32 give the digits 104, 4, 0, and 104 +
  // 4 * 224 = 1000.
  EXPECT_EQ(Codes(O, 1180, 3), (std::vector<int>{136, 36, 32}));
  // Negative offsets are shifted by 2000 before coding: -300 becomes 1700, which is 132 + 7 * 224,
  // and 132 + 32 = 164, 7 + 32 = 39.
  EXPECT_EQ(Codes(O, 616, 3), (std::vector<int>{164, 39, 32}));
  // The digits 0, 96, 96 make 96 * 224 + 96 * 50176 = 4838400 for the half day in MinTime.
  EXPECT_EQ(Codes(O, 1169, 3), (std::vector<int>{32, 128, 128}));
  // The digits 0, 192, 192 make 9676800, exactly twice the number for 0.5. A MaxTime of 0 is thus
  // written as a full day, not as midnight at the start.
  EXPECT_EQ(Codes(O, 1172, 3), (std::vector<int>{32, 224, 224}));
  // Dates are coded in tenths of a second. The day number of 2020-01-01 is 43831, so noon is
  // 43831.5 * 864000 = 37870416000, whose base 224 digits are 32, 133, 95, 9, 15.
  EXPECT_EQ(Codes(O, 1026, 5), (std::vector<int>{64, 165, 127, 41, 47}));
  // Shifted by 100 to stay positive: -10 becomes 90, and 90 + 32 = 122.
  EXPECT_EQ(Codes(O, 985, 1), (std::vector<int>{122}));
  // Bit 0x20 is set in this cell whatever the days are, and the Saturday and Sunday bits sit one
  // place higher than in Weekdays: 0x60 becomes 0xC0, and with 0x20 added 0xE0.
  EXPECT_EQ(Codes(O, 1663, 1), (std::vector<int>{0xE0}));
  // Stored in seconds, right-aligned: 0.5 hours are 1800 seconds, padded with two blanks to six
  // positions.
  EXPECT_EQ(Cell(O, 1015, 6), "  1800");
  // A MaxVersions of 0 is written as 1, so the cell does not simply repeat the field.
  EXPECT_EQ(Cell(O, 1113, 4), "   1");
  EXPECT_EQ(Cell(O, 1023, 1), " ");
  EXPECT_EQ(Cell(O, 1178, 1), "$");
  EXPECT_EQ(Cell(O, 1268, 1), " ");
  // The largest digit of a one-character cell is 223, stored as 223 + 32 = 255, so 500 ends up
  // there.
  EXPECT_EQ(Codes(O, 1361, 1), (std::vector<int>{255}));
  // Writing is not free of side effects: OptionsString also lowers the field in the profile from
  // 500 to 223. A profile that has been written once may therefore differ from what the caller
  // set.
  EXPECT_EQ(P.ScanningThreads, 223);
  EXPECT_EQ(Codes(O, 1009, 1), (std::vector<int>{131}));
  EXPECT_EQ(Cell(O, 988, 5), "    7");
  // The NUL drive letter set above appears as a blank.
  EXPECT_EQ(Cell(O, 1083, 1), " ");
}

TEST(OptionsString, EmptyPathIsStoredAsNotGiven) {
  tSyncProfileBase P(U("e"));
  const AnsiString O = P.OptionsString(false);
  // The placeholder is 15 characters of German text, so only the start of the cell is compared; it
  // tells an unset path from a cell that merely holds blanks.
  EXPECT_EQ(Cell(O, 1, 15), "Nicht angegeben");
}

// A profile whose every stored setting differs from the default and from
// its neighbours.
void SetEverything(tSyncProfileBase& P) {
  // The place in this list decides a flag's value, so inserting an entry in the middle shifts the
  // values of those behind it. Appending at the end leaves the existing values alone.
  bool* Flags[] = {
      &P.Disabled, &P.LeftToRight, &P.Subfolders, &P.CaseSensitiveMode, &P.UseGlobalExclusions,
      &P.UseFolderMasks, &P.SpeedUpFolderMask, &P.UseSubfolderSelection,
      &P.ExactMirrorDeletes, &P.UseReferenceList, &P.UnattendedSpecialWarnings,
      &P.UA_OverwriteNewer, &P.UA_DeleteFiles, &P.DoMoveDeletedFilesIntoFolder,
      &P.WarnDeletingFolder, &P.WarnReadOnly, &P.WarnNewer, &P.WarnMoving,
      &P.PreventZeroByteReplacements, &P.DeleteOlderVersionsPermanently, &P.ScheduledNormally,
      &P.SpecifyNextRun, &P.HandleMissedJobs, &P.TimeWindow.UseTimeWindow,
      &P.TimeWindow.InterruptMiddleOfFile, &P.MonitorChanges, &P.ContinuousSync,
      &P.RunCompletelyOnce, &P.VerifyAfterCopy, &P.UseZIPPackages, &P.ReplaceZIPPackages,
      &P.IgnoreSeconds, &P.DontScanDest, &P.UnzipAll, &P.RemoveEmptyFolders,
      &P.IgnoreSmallTimeDifferences, &P.DontMirrorTimestamps, &P.HiddenFiles,
      &P.CheckDestWriteable, &P.ProcessReparsePoints, &P.BothNewConflict, &P.DetectUnchangedLeft,
      &P.DetectServerSizeMods, &P.FollowFileJunctionPoints, &P.HTMLParseAll, &P.HTMLHEAD,
      &P.HTMLAssumeLocalFilesExist, &P.Connection1.MakeConnection, &P.Connection2.Reconnect,
      &P.Connection1.Disconnect, &P.MoveByCopying, &P.AdjustCase, &P.AttributeComparison,
      &P.DetectHardLinks, &P.VerifyResults, &P.RemoteMD5VerificationRight, &P.AlwaysAppend,
      &P.DelayDeletions, &P.DeleteDeselected, &P.RecycleDeletedFiles, &P.DontDoubleCheckDeletions,
      &P.IgnoreDeletionErrors, &P.DatabaseSafe, &P.IgnoreAccessDeniedFolders, &P.DetectMovedFiles,
      &P.BypassOSFileBuffering, &P.PreserveLastAccess, &P.IgnoreGlobalLimits,
      &P.CheckExistenceDuringCopying, &P.CreateNewFolderEachDay, &P.FlatRightCopyLatest,
      &P.SplitJobWithFolderMask, &P.ContinueAfterInterimIncomplete, &P.ShutDownWhenRunAttended,
      &P.UseCheckboxesInPreview, &P.DoRunAsUser, &P.IgnoreInternetConnectivityCheck,
      &P.NoLogFileAttach, &P.EmailOnlyWhenError, &P.NoDriveMissingEmail,
      &P.ScanWholeTreeForFolderMasks, &P.ProcessFoundFoldersOnlyIfExistOnBothSides,
      &P.RestrictRightToLeft, &P.ExcludeMasksIgnoreTotally, &P.ResetArchiveFlags,
      &P.FilterSizes, &P.FilterByLastAccess, &P.TimeFilterFiles, &P.UseTargetDate,
      &P.RunUponStartUp, &P.MonitoringRunOnlyOnce, &P.RealTimeDeletions, &P.ConflictsAddUser,
      &P.ConflictsIfExistsAddNumber, &P.CacheSource, &P.PartialFileUpdating,
      &P.DontFallBackFromPartial, &P.SplitResourceForks, &P.RightRemoteListing,
      &P.UseDifferentRemoteServicePaths, &P.LabelTargetVolume, &P.DBFastMode,
      &P.RemoveOldIncrementals, &P.KeepOnlyXIfAllBlocksChange, &P.VersioningOnlyRight,
      &P.OlderTree, &P.StoreTimestampInFileNameR, &P.VersionKeepOneUnrenamed, &P.MangleUTC,
      &P.DoNotDemangleRight, &P.Remove12Versioning, &P.CleanUpUmlautDuplicates,
      &P.TolerateDisconnections, &P.RetryProfile, &P.AvoidLockedFilesRerun,
      &P.UseRemoteUnzipService, &P.ZipTopLevelFoldersSeparately, &P.FoldernameEncryption,
      &P.LeftFTPSettings.PassiveMode, &P.RightFTPSettings.ASCIIMode,
      &P.LeftFTPSettings.FTPCanRenameFolders, &P.RightFTPSettings.AbsolutePath, &P.MakeSourceFolder,
      &P.maHidden, &P.maSystem, &P.DetectStructConflicts, &P.SCActionConfirmed,
      &P.KeepOnlyBackupFiles, &P.SourceDestSwapped, &P.IncludeTimeInCreatedFolderNames,
      &P.HTMLPreferLocalCopy, &P.ObeySpeedLimit, &P.RepeatAfter, &P.UseMinimumPause,
      &P.CheckNetwork, &P.Wait, &P.MultipleVersions, &P.OlderSubfolder, &P.TimeWindow.IgnoreTimeWindowOnWeekends,
      &P.DecryptR2L, &P.CompressIndividuallyR, &P.NeedArchiveFlags, &P.FilterTimestamps,
      &P.TimeFilterFolders, &P.EncryptExistingNames, &P.RealTimeRenames, &P.DBReadOnly,
      &P.CacheDestination, &P.AddRecipients, &P.RestrictLeftToRight,
      &P.ConflictsAddDollar, &P.ShutDownWhenRunViaScheduler, &P.MakeBackupFile,
      &P.FilterByCreation, &P.DontDeleteFiles, &P.IgnoreDeletingFolderErrors,
      &P.LeftFolderSelExcludesBasePath, &P.IgnoreAccessDeniedFiles, &P.DeleteNonMatchingMasks,
      &P.VersionTimestampNaming, &P.CopyOtherReparsePoints, &P.FollowDirectoryJunctionPoints,
      &P.ConflictsAddTime, &P.RunUponShutDown, &P.IgnoreMissingFiles, &P.EmailIfNothing,
      &P.TakeOwnershipAllowed, &P.EnforceHardLinks, &P.RedownloadServerModifiedUploads,
      &P.AlwaysCopy, &P.PropagateFolderTimestampsUp, &P.SpecifyVSSWriters,
      &P.IntervalIsIdleTimeBetweenRuns, &P.RemoveParenthesizedVersions, &P.UseVersionsFolder,
      &P.ExclusiveDateRange, &P.MindAttributes, &P.AddFiles, &P.DetectDateConflicts,
      &P.DCActionConfirmed, &P.OnMovingRemoveBaseSourceFolder, &P.AdjustTimestampOnly,
      &P.ZipDirectlyToDest, &P.CopyBackupFiles, &P.NoEmail, &P.PartialFastMode,
      &P.StoredUseWindowsAPIForProfile, &P.RecycleOverwrittenFiles, &P.CleanUpVersions,
      &P.LargerMeansNewer, &P.AutoResume, &P.HTMLDownloadIndexPages, &P.HTMLAvoidDynamic,
      &P.Connection2.Disconnect, &P.Connection1.AvoidPing};
  // The pattern has a period of three: entries 0 to 5 become on, off, on, on, off, on.
  // LeftToRight, entry 1, is therefore off.
  int i = 0;
  for (bool* F : Flags)
    *F = (i++ % 3) != 1;
  // Settings the reader derives from others.
  P.FilenameEncryption = P.RealtimeFolderMode = true;
  // These assignments have to follow the loop, which would overwrite them. If a derived setting
  // disagreed with its source, the reader would change it and the second string would differ from
  // the first.
  P.UseMinimumPause = P.ContinuousSync;
  P.TimeFilterFolders = P.FilterTimestamps;
  P.TimeFilterFiles = true;
  P.DetectServerSizeMods = false; // 1329 holds at most 190
  // The umlauts take two bytes each in UTF-8, so a writer or reader that counted characters
  // instead of bytes would shift or cut this path.
  P.StoredLeftPath = U("/srv/äöü left");
  P.StoredRightPath = U("/mnt/right");
  P.Connection1.Username = U("conn-user");
  P.Connection1.Password = U("conn-pass");
  P.Connection1.NetworkPath = U("//nas/share1");
  P.Connection2.NetworkPath = U("//nas/share2");
  // Larger than 32 bits can hold, so a conversion through a 32-bit integer anywhere on the way
  // would be noticed.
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
  P.LeftFTPSettings.NewSSLVersion = 0; // SSLv2 kept as a value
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
  // 9 + 60 + 5 = 74 characters with a distinct ending, so that a cut value is recognised when the
  // round trip compares it.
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
  // A time of 0 cannot mean "unused" here; only the flag in UseAdditionalTimes says whether the
  // slot counts. Slot 2 is left at its default to check the opposite case.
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
  // Above 2147483647, so the value survives only if it is treated as unsigned or as a wider type.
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
  // Each weekday gets its own numbers, so that swapped days are noticed: day 6 runs from 0.6 to
  // 0.8 at 7.5.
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

// Writing, reading and writing again gives the same string and the same
// settings.
TEST(OptionsString, RoundTripOfEverySetting) {
  tSyncProfileBase A(U("rt"));
  SetEverything(A);
  // Both writes of this test pass the same argument, since the two strings are compared character
  // by character.
  const AnsiString O1 = A.OptionsString(true);
  tSyncProfileBase B(U("rt"));
  ASSERT_TRUE(B.LoadOptions(O1, false));
  // The domain is read from its side key, not from its cell.
  B.RunAsDomain = A.RunAsDomain;
  // Taken only after the domain has been copied over; otherwise that cell alone would make the two
  // strings differ.
  const AnsiString O2 = B.OptionsString(true);
  EXPECT_EQ(O1, O2);
  // Names each differing position, which leads to the cell at fault faster than two strings of
  // nearly 3000 characters. The shorter length bounds the loop, so that a length error does not
  // turn into a read past the end.
  for (size_t i = 0; i < std::min(O1.size(), O2.size()); ++i)
    if (O1[i] != O2[i]) ADD_FAILURE() << "position " << i + 1 << " differs";
  // Equal strings do not prove that a setting is stored: one that the writer leaves out is missing
  // from both. The checks from here on therefore compare loaded values with the ones that were
  // set.
  EXPECT_EQ(S(B.StoredLeftPath), S(A.StoredLeftPath));
  EXPECT_EQ(S(B.StoredVersionsFolder), S(A.StoredVersionsFolder));
  EXPECT_EQ(S(B.EncryptionPassword), "geheim-ß");
  EXPECT_EQ(S(B.Connection1.Username), "conn-user");
  EXPECT_EQ(S(B.Connection1.Password), "conn-pass");
  EXPECT_EQ(B.RightFTPSettings.sProxyUser, "proxyuser");
  EXPECT_EQ(B.RightFTPSettings.sProxyPassword, "proxypass");
  EXPECT_EQ(B.LeftFTPSettings.sCertificatePassword, "lcpw");
  EXPECT_EQ(B.RightFTPSettings.sCertificatePassword, "rcpw");
  EXPECT_EQ(B.LeftFTPSettings.NewSSLVersion, 0);
  EXPECT_EQ(B.RightFTPSettings.NewSSLVersion, 2);
  EXPECT_EQ(B.LeftFTPSettings.sExternalProtocolName, "Google Drive");
  EXPECT_EQ(B.SSHOpt.SFTPVersionSet, 0x38);
  EXPECT_EQ(B.SSHOpt.MACAlgorithms, 0x7F0F);
  EXPECT_EQ(B.TimeWindow.Weekdays, 0x55);
  EXPECT_EQ(B.FolderMappingMode, sfmDirect);
  EXPECT_EQ(B.SCAction, scaDeletePermanently);
  EXPECT_EQ(B.MoveFilesMode, mmRenameSource);
  EXPECT_EQ(B.LinuxPermissionMode, 5);
  EXPECT_EQ(S(B.SetLinuxPermissions), "0640");
  EXPECT_FLOAT_EQ(B.AdvSpeedLimit.MBPerSec[6], 7.5f);
  EXPECT_TRUE(B.UseAdditionalTimes[3]);
  EXPECT_DOUBLE_EQ(B.AdditionalTimes[3], 0);
  EXPECT_FALSE(B.UseAdditionalTimes[2]);
  EXPECT_EQ(B.OriginalDriveCVolID, 3735928559u);
  EXPECT_EQ(B.Connection1.IdentifyByVolumeSize, 123456789012LL);
  // The tolerance of 1e-9 days is about 0.09 milliseconds.
  EXPECT_NEAR(B.LastRun, 45000.123456789, 1e-9);
  EXPECT_EQ(B.OverrideRecipients, "admin@example.org");
}

// A value too wide for its cell is clamped, logged by name, and never moves
// the cells after it.
TEST(OptionsString, TooWideValuesAreClampedInTheirCells) {
  // A file-age filter in both, so that the date range cells agree.
  auto Fresh = [] {
    // A new profile for each case, because OptionsString can change the object it writes and one
    // case would leak into the next.
    auto P = std::make_unique<tSyncProfileBase>(U("wide"));
    P->ToDaysOld = 1;
    return P;
  };
  // The string without any excessive value; everything outside the cell under test must equal it.
  const AnsiString Ref = Fresh()->OptionsString(false);
  // Decimal cells clamp to as many nines as fit, with a minus sign using up one place, so -123456
  // becomes -9999 in five positions. HoursOld is converted first: 300 hours are 1080000 seconds,
  // seven digits for six places. Coded cells clamp to code 255 in each position, which for three
  // positions means 224 * 224 * 224 - 1 = 11239423.
  struct Case {
    const char* Setting;
    int Pos, Width;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*Set)(tSyncProfileBase&);
    std::string Stored;
  } Cases[] = {
      {"HoursOld", 1015, 6, [](tSyncProfileBase& P) { P.HoursOld = 300; }, "999999"},
      {"MaxSecondsDiff", 988, 5, [](tSyncProfileBase& P) { P.MaxSecondsDiff = 1234567; }, "99999"},
      {"Days", 1046, 4, [](tSyncProfileBase& P) { P.Days = 123456; }, "9999"},
      {"RetryAfterSeconds", 1272, 5, [](tSyncProfileBase& P) { P.RetryAfterSeconds = -123456; },
       "-9999"},
      {"MaximumReruns", 1210, 3, [](tSyncProfileBase& P) { P.MaximumReruns = 2000000000; },
       std::string{char(255), char(255), char(255)}},
      {"RealTimeDeletionsSafetyDelay", 1209, 1,
       [](tSyncProfileBase& P) { P.RealTimeDeletionsSafetyDelay = 900; }, std::string(1, char(255))},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Setting);
    auto P = Fresh();
    C.Set(*P);
    // Created anew in each round, with its own file, so that the log of an earlier case cannot
    // satisfy the search below.
    ConsoleCapture Con;
    const AnsiString O = P->OptionsString(false);
    ASSERT_EQ(O.size(), Ref.size());
    EXPECT_EQ(Cell(O, C.Pos, C.Width), C.Stored);
    // Together with the next line this covers the string outside the cell. For position 1015 and
    // width 6 it compares offsets 0 to 1013 here and from 1020 onwards there.
    EXPECT_EQ(O.substr(0, C.Pos - 1), Ref.substr(0, C.Pos - 1));
    EXPECT_EQ(O.substr(C.Pos - 1 + C.Width), Ref.substr(C.Pos - 1 + C.Width));
    const std::string Log = Con.Text();
    EXPECT_NE(Log.find("\"wide\""), std::string::npos) << Log;
    // The blank after the name keeps a setting from matching a longer one that starts the same
    // way, such as Days.
    EXPECT_NE(Log.find(std::string("setting ") + C.Setting + " "), std::string::npos) << Log;
  }
}

// Every weekday set survives a write and a read; the empty set is every day.
TEST(OptionsString, EveryWeekdaySetSurvives) {
  // Seven day bits give 128 sets, so the whole range is tried.
  for (int d = 0; d < 128; ++d) {
    tSyncProfileBase P(U("w"));
    P.TimeWindow.Weekdays = uint8_t(d);
    const AnsiString O = P.OptionsString(false);
    tSyncProfileBase Q(U("w"));
    ASSERT_TRUE(Q.LoadOptions(O, false));
    // The empty set becomes 0x7F on loading, so a stored window without any day does not block the
    // profile for the whole week.
    EXPECT_EQ(Q.TimeWindow.Weekdays, d == 0 ? 0x7F : d) << d;
    TTimeWindow W;
    W.Weekdays = uint8_t(d);
    TTimeWindow R;
    // The two cell functions alone keep 0 as 0. The change to every day is therefore made in
    // LoadOptions and not in the conversion.
    CellToTimeWindowDays(TimeWindowDaysToCell(W), R);
    EXPECT_EQ(R.Weekdays, d);
  }
  // Stored cells of the existing format: Monday to Friday, Saturday, Sunday.
  const struct {
    uint8_t Code, Days;
  } Old[] = {{0x3F, 0x1F}, {0x60, 0x20}, {0xA0, 0x40}, {0xE1, 0x61}, {0x20, 0x7F}};
  // Without the fixed bit 0x20, and with the upper two bits moved down one place, 0xE1 leaves 0x40
  // + 0x20 + 0x01 = 0x61. The code 0x20 has no day bit left and loads as 0x7F.
  for (const auto& C : Old) {
    tSyncProfileBase P(U("w"));
    AnsiString O = P.OptionsString(false);
    O[1663 - 1] = char(C.Code);
    tSyncProfileBase Q(U("w"));
    ASSERT_TRUE(Q.LoadOptions(O, false));
    EXPECT_EQ(Q.TimeWindow.Weekdays, C.Days) << int(C.Code);
  }
}

// Short and damaged stored strings: refused with a line naming the profile,
// or loaded with defaults for the damaged cells; nothing raises.
TEST(OptionsString, ShortStringsAreRefusedOrLoadWithoutRaising) {
  tSyncProfileBase Src(U("len"));
  Src.StoredLeftPath = U("/l");
  const AnsiString Full = Src.OptionsString(false);
  // 1066 is the longest refused length and 1067, in the next loop, the shortest accepted one; the
  // two pin the limit from both sides.
  for (size_t n : {size_t(1), size_t(500), size_t(1066)}) {
    tSyncProfileBase P(U("short one"));
    ConsoleCapture Con;
    EXPECT_FALSE(P.LoadOptions(Full.substr(0, n), false));
    EXPECT_NE(Con.Text().find("\"short one\""), std::string::npos);
    // At lengths 500 and 1066 the whole left path cell is present, so this shows that the length
    // is checked before any setting is taken over.
    EXPECT_EQ(S(P.StoredLeftPath), "");
  }
  // The lengths end inside and between cells up to one character short of the full string. Cells
  // beyond the cut must not be read, and the left path at the front must still arrive.
  for (size_t n : {size_t(1067), size_t(1100), size_t(1167), size_t(1168), size_t(2047),
                   size_t(2600), size_t(2738), size_t(2894)}) {
    SCOPED_TRACE(n);
    const AnsiString Part = Full.substr(0, n);
    tSyncProfileBase P(U("len"));
    EXPECT_NO_THROW(EXPECT_TRUE(P.LoadOptions(Part, false)));
    EXPECT_EQ(S(P.StoredLeftPath), "/l");
    // The results are dropped on purpose: these functions take the raw string without a loaded
    // profile, so each has to cope with a short one by itself.
    EXPECT_NO_THROW({
      OptionsStringIsUTF8(Part);
      OptionsStringLeftPath(Part);
      OptionsStringRightPath(Part);
      OptionsStringNextDateTime(Part);
      OptionsStringDisabled(Part);
      OptionsStringRunsAutomatically(Part);
      OptionsStringScheduleText(Part);
      OptionsStringWarnIfNotRunForDays(Part);
    });
  }
  EXPECT_TRUE(OptionsStringIsUTF8(""));
  // The same string counts as UTF-8 when whole but not when cut at 1100, so the answer depends on
  // what follows that position.
  EXPECT_FALSE(OptionsStringIsUTF8(Full.substr(0, 1100)));
  EXPECT_TRUE(OptionsStringIsUTF8(Full));
}

TEST(OptionsString, DamagedCellsLoadDefaultsAndNameTheCell) {
  tSyncProfileBase Src(U("dmg"));
  Src.MaxSecondsDiff = 9;
  Src.RetryAfterSeconds = 77;
  AnsiString O = Src.OptionsString(false);
  // The replacement has exactly the five characters of the cell; any other length would shift the
  // cells behind it and damage them as well.
  O.replace(988 - 1, 5, "  abc");
  ConsoleCapture Con;
  tSyncProfileBase P(U("dmg"));
  ASSERT_TRUE(P.LoadOptions(O, false));
  // 2 is the default, not the 9 that was stored. RetryAfterSeconds, checked next, keeps its 77,
  // because one bad cell must not affect the others.
  EXPECT_EQ(P.MaxSecondsDiff, 2);
  EXPECT_EQ(P.RetryAfterSeconds, 77);
  const std::string Log = Con.Text();
  EXPECT_NE(Log.find("\"dmg\""), std::string::npos) << Log;
  // The log has to give position, setting name and, checked below, the offending text, which is
  // enough to find the cell in a stored profile.
  EXPECT_NE(Log.find("988 (MaxSecondsDiff)"), std::string::npos) << Log;
  EXPECT_NE(Log.find("abc"), std::string::npos) << Log;
}

TEST(OptionsString, QuickReaders) {
  tSyncProfileBase P(U("q"));
  P.StoredLeftPath = U("/a");
  P.StoredRightPath = U("/b");
  P.LeftToRight = true;
  P.RightToLeft = true;
  P.Days = 0;
  P.Hours = 2;
  P.Mins = 30;
  P.Secs = 0;
  P.ScheduledNormally = true;
  P.MoveFilesMode = mmOverwriteDest;
  P.WarnIfNotRunForDays = 12;
  AnsiString O = P.OptionsString(false);
  EXPECT_EQ(S(OptionsStringLeftPath(O)), "/a");
  EXPECT_EQ(S(OptionsStringRightPath(O)), "/b");
  EXPECT_EQ(OptionsStringDirectionArrows(O), "<->");
  EXPECT_TRUE(OptionsStringScheduledNormally(O));
  EXPECT_EQ(OptionsStringMoveFilesMode(O), 2);
  EXPECT_EQ(OptionsStringWarnIfNotRunForDays(O), 12);
  // Cut at 2600, the string no longer contains this cell, and the function answers 0 instead of
  // reading past the end.
  EXPECT_EQ(OptionsStringWarnIfNotRunForDays(O.substr(0, 2600)), 0);
  // Units that are 0, here days and seconds, are left out of the text. The function returns UTF-8
  // bytes, hence the decoding before S encodes them again.
  EXPECT_EQ(S(UTF8Decode(OptionsStringScheduleDescription(O))),
            "Profil ausführen alle 2 Stunden 30 Minuten");
  O[1358 - 1] = '7';
  // The cell holds the mode as a digit, 2 for mmOverwriteDest; the 7 written above is not passed
  // on as a mode but read as 0.
  EXPECT_EQ(OptionsStringMoveFilesMode(O), 0);
}

} // namespace
