// Every row of the profile setting table against the editor: each row the
// editor carries is posted through "post_profilesettings.php" with a value
// other than its default, read back through the program's SHOW and through
// the editor's replies, and saved a second time unchanged; each row it does
// not carry is named with the reason and shown to be neither written by the
// reply nor lost by a save; each number row with a range is refused one past
// either end with the message ADD gives. A row added to the table fails here
// until it is placed in one of the tables below. Last, the editor and every
// protocol dialog saved again as their replies give them change nothing.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "QVJSON.h"
#include "SyncProfileInfoClass.h"
#include "SyncProtocolSharedTypes.h"
#include "WebEditorReplies.h"
#include "WebEndpoints.h"
#include "WebHostTestSupport.h"
#include "WebJson.h"
#include "WebRequest.h"
#include "WebSession.h"

namespace websettingrowstest {

// The forms a row is posted through: the editor, or a side's protocol
// dialog (its form name and the protocol the reply is asked for).
struct TForm {
  // The name SetUp stores the profile under. It stays the key for looking things up after a post
  // renames the profile: Ravel is saved as "Ravel renamed", and the round-trip test maps the old
  // name to the new one.
  const char* Profile; // the stored profile the post edits
  const char* FormName;
  // Null for the editor's own form; FormOf and the round-trip test choose between editor and
  // dialog by it. Side and Protocol have to be given together, because Dialog joins both into the
  // text of its query.
  const char* Side = nullptr; // "LEFT" or "RIGHT" for a dialog
  const char* Protocol = nullptr;
};
// Sent as FormName with a save of the editor's form. The tests that save the editor without going
// through the Forms table pass it to Save directly.
const char* const EditorForm = "orbapp_profile_editor_form";
// In the order they are posted; the posts of one profile build on each other.
const TForm Forms[] = {
    {"Mirror", EditorForm},
    {"Ravel", EditorForm},
    {"Mover", EditorForm},
    {"Remote", "internet_settings_LEFT_SSH", "LEFT", "SSH"},
    {"Remote", "internet_settings_RIGHT_HTTP", "RIGHT", "HTTP"},
    {"Remote", "internet_settings_RIGHT_Box", "RIGHT", "Box"},
    {"Mover", "internet_settings_LEFT_DropBoxV2", "LEFT", "DropBoxV2"},
};

// A posted key, its value and what the reply gives for it afterwards
// (nullptr: the posted value; "-": not checked, another key decides it).
// In values "$T" stands for the test's folder, "@H:M" and "@Y-M-D H:M" for
// a local time as the browser posts it.
struct TKey {
  const char* Key;
  const char* Value;
  // Besides the two forms named above, "(marker)" stands for WebPasswordMarker, which the reply
  // gives in place of a stored password. Other text is compared as it stands: a size posted as
  // "500 k" comes back as "512,000", so it needs its own reply text.
  const char* Reply = nullptr;
};

// One row the editor carries: the form it is posted through, its keys and
// the row's text in SHOW afterwards ("~a|b": SHOW's text holds a and b;
// "#v": a secret, which SHOW never lists and the stored profile holds as v).
struct TCarried {
  const char* Row;
  // An index into Forms, which also fixes the profile: 0 is the editor on Mirror, 5 the right
  // side's Box dialog on Remote. Putting a form in the middle of Forms shifts the meaning of the
  // numbers after it, so the rows that use them would have to be renumbered.
  int Form;
  // May be empty: LeftExtendedProtocolName and RightExtendedProtocolName post nothing of their
  // own, because saving the DropBoxV2 or Box dialog is what sets them. Several rows of a form may
  // name the same key if they give it the same value.
  std::vector<TKey> Keys;
  // The first character chooses the check, so a plain text must not begin with "~" or "#".
  // "~SFTP:|Port=2222,AbsolutePath=Y," asks for the two pieces "SFTP:" and
  // "Port=2222,AbsolutePath=Y," somewhere in the row, and the rest of the row may be anything.
  const char* Shown;
};

// clang-format off
const std::vector<TCarried>& CarriedRows() {
  // Built at the first call and shared after that. The shown text is often worked out from several
  // keys: 2 days and 6 hours of deletion delay give 2.25 days, 5 seconds and 2 minutes of
  // monitoring interval give 125 seconds, and 20 M gives 20 * 1024 * 1024 = 20971520. Some keys
  // say the opposite of their row, so FilesDeletions_DoubleCheckNonExistence posted as true reads
  // No in DontDoubleCheckDeletions.
  static const std::vector<TCarried> T = {
      {"Name", 1, {{"ProfileName", "Ravel renamed", "-"}}, "Ravel renamed"},
      {"LeftPath", 0, {{"LeftPathDisplay", "$T/left2/"}}, "$T/left2"},
      {"RightPath", 0, {{"RightPathDisplay", "$T/right2/"}}, "$T/right2"},
      {"Subfolders", 2, {{"IncludeSubfoldersWidget", "NoneMode"}}, "No"},
      {"LeftToRight", 0, {{"LTR", "true"}}, "Yes"},
      {"RightToLeft", 0, {{"RTL", "true"}}, "Yes"},
      {"CaseSensitive", 0, {{"CaseSensitive", "false"}}, "No"},
      {"UseSubfolderSelection", 0, {{"IncludeSubfoldersWidget", "SelectedMode"}}, "Yes"},
      {"MoveFilesMode", 2, {{"SyncOperationModeWidget", "Move_Files_Mode"}, {"MoveFilesMode", "mmRenameSource_Mode"}}, "mmRenameSource"},
      {"MoveByCopying", 2, {{"SyncOperationModeWidget", "Move_Files_Mode"}, {"Move_MoveByCopyingCb", "true"}}, "Yes"},
      {"Ravelmark", 1, {{"SyncOperationModeWidget", "Ravelmark_Mode"}}, "Yes"},
      {"SubfolderSelections", 0, {{"SubfolderSelections", "docs/Bücher"}}, "docs/Bücher"},
      {"IgnoreSmallTimeDifferences", 0, {{"ComparIgnoreSmallTimeDiff", "true"}}, "Yes"},
      {"MaxSecondsDiff", 0, {{"ComparIgnoreSec", "4"}}, "4"},
      {"IgnoreExactHourDifferences", 0, {{"ComparIgnoreExactHourTimeDiff", "true"}}, "Yes"},
      {"MaxExactHourDiff", 0, {{"ComparIgnoreHours", "2"}}, "2"},
      {"IgnoreTimestamp", 0, {{"ComparIgnoreTimestampAlltogether", "true"}}, "Yes"},
      {"IgnoreSeconds", 0, {{"ComparIgnoreSeconds", "true"}}, "Yes"},
      {"AdjustTimestampOnly", 0, {{"ComparAdjustTimestampOnly", "true"}}, "Yes"},
      {"BinaryCompMode", 0, {{"ComparMoreBinaryComparison", "true"}}, "Yes"},
      {"AttributeComparison", 0, {{"ComparMoreFileAttributeComparison", "true"}}, "Yes"},
      {"AdjustCase", 0, {{"ComparMoreCaseSencivity", "true"}}, "Yes"},
      {"AdjustFolderTimes", 0, {{"ComparMoreFolderTimestampComparison", "true"}}, "Yes"},
      {"DetectHardLinks", 0, {{"ComparMoreDetectHardLinks", "true"}}, "Yes"},
      {"EnforceHardLinks", 0, {{"ComparMoreEnforceHardLinks", "true"}}, "Yes"},
      {"AlwaysCopy", 0, {{"ComparMoreAlwaysCopyFiles", "true"}}, "Yes"},
      {"VerifyStatistics", 0, {{"ComparMoreVerifySyncStatistics", "true"}}, "Yes"},
      {"SizeConflictAction", 0, {{"ComparWhenSizeIsDiffentRadiogroupWidget", "Copy_Larger_Files_Radio_Mode"}}, "scaCopyLargerFile"},
      {"UseRemoteMD5Left", 0, {{"ComparMoreBinaryLeftSide", "true"}}, "Yes"},
      {"UseRemoteMD5Right", 0, {{"ComparMoreBinaryRightSide", "true"}}, "Yes"},
      {"ExactMirrorDeletes", 0, {{"SyncOperationModeWidget", "Exact_Mirror_Mode"}, {"Mrr_ExactMirrorDeletesCb", "true"}}, "Yes"},
      {"ExactMirrorReplacesNewerFiles", 0, {{"SyncOperationModeWidget", "Exact_Mirror_Mode"}, {"Mrr_ExactMirrorOverwritesNewerFilesCb", "true"}}, "Yes"},
      {"DelayDeletions", 0, {{"Mrr_DelayDeletionsCb", "true"}}, "Yes"},
      {"DeletionDelay", 0, {{"Mrr_DelayDelDays", "2"}, {"Mrr_DelayDelHours", "6"}, {"Mrr_DelayDelMinutes", "0"}}, "2.25"},
      {"OVDeletionDelay", 0, {{"Mrr_OVDelayDeletionsCb", "true"}, {"Mrr_OVDelayDelDays", "1"}, {"Mrr_OVDelayDelHours", "12"}, {"Mrr_OVDelayDelMinutes", "0"}}, "1.5"},
      {"DeleteNonMatchingFilters", 0, {{"Mrr_DeleteNonMatchingFiltersCb", "true"}}, "Yes"},
      {"DeleteDeselected", 0, {{"Mrr_DeleteDeselectedCb", "true"}}, "Yes"},
      {"DeleteNonMatchingMasks", 0, {{"Mrr_DeleteNonMatchingMasksCb", "true"}}, "Yes"},
      {"DatabaseSafe", 0, {{"FADatabaseSafeCopy", "true"}}, "Yes"},
      {"VolumeShadowMode", 0, {{"VolumeShadowingRadiogroupWidget", "Use_for_all_files_Radio_Mode"}}, "vsAll"},
      {"TakeOwnershipAllowed", 0, {{"FATakeAdminOwnership", "true"}}, "Yes"},
      {"CheckDestWriteable", 0, {{"FAVerifyOpeningPriorCopy", "true"}}, "Yes"},
      {"DetectMovedFiles", 2, {{"RavelmarkMoveSettingsWidget", "Rvm_Moved_Off_Mode"}, {"FilesDetectMovedFiles", "true", "false"}}, "No"},
      {"DetectRenamedFiles", 0, {{"FilesDetectRenamedFiles", "true"}}, "Yes"},
      {"VerifyAfterCopy", 0, {{"FilesVerifyCopiedFiles", "true"}}, "Yes"},
      {"RetryOnFailedVerification", 0, {{"FilesReCopyOnce", "true"}}, "Yes"},
      {"DontScanDest", 0, {{"FilesDoNotScanDestination", "true"}}, "Yes"},
      {"DontAddFiles", 0, {{"FilesMore_DontAddAnyFiles", "true"}}, "Yes"},
      {"DontReplaceFiles", 0, {{"FilesMore_NeverReplace", "true"}}, "Yes"},
      {"MaxParallelCopiers", 0, {{"FilesNumberToCopyInparallel", "5"}}, "5"},
      {"BypassOSFileBuffering", 0, {{"FilesBypassFilesBuffering", "true"}}, "Yes"},
      {"PreventZeroByteReplacements", 0, {{"FilesProtectFromBeingReplaced", "false"}}, "No"},
      {"SplitLargeFiles", 0, {{"FilesSplitLargeFiles", "2 G"}}, "2147483648"},
      {"RecycleOverwrittenFiles", 0, {{"FilesDeletions_OverwrittenFiles", "true"}}, "Yes"},
      {"RecycleDeletedFiles", 0, {{"FilesDeletions_DeletedFiles", "false"}}, "No"},
      {"MoveDeletedFilesIntoFolder", 0, {{"FilesDeletions_MoveFilesToSFolder", "true"}}, "Yes"},
      {"DeletedFilesFolderL", 0, {{"MoveDeletedFilesIntoFolderL", "$T/gelöscht L"}}, "$T/gelöscht L"},
      {"DeletedFilesFolderR", 0, {{"MoveDeletedFilesIntoFolderR", "$T/delR"}}, "$T/delR"},
      {"DeleteOlderVersionsPermanently", 0, {{"FilesDeletions_DeleteOlderVersionsPermamently", "false"}}, "No"},
      {"DontDoubleCheckDeletions", 0, {{"FilesDeletions_DoubleCheckNonExistence", "true"}}, "No"},
      {"DontDeleteFiles", 0, {{"FilesDeletions_NeverDelete", "true"}}, "Yes"},
      {"DeleteBeforeCopying", 0, {{"FilesDeletions_DeleteBeforeCopying", "false"}}, "No"},
      {"WindowsAPICopying", 0, {{"FilesMore_UseWindowsApi", "true"}}, "Yes"},
      {"PreserveLastAccess", 0, {{"FilesMore_PreserveLastAccessOnSource", "true"}}, "Yes"},
      {"ObeySpeedLimit", 0, {{"FilesMore_UseSpeedLimit", "true"}}, "Yes"},
      {"SpeedLimit", 0, {{"FilesMore_SpeedLimit", "2.5", "2.500"}}, "2.5"},
      {"IgnoreGlobalLimits", 0, {{"FilesMore_IgnoreGlobalSpeedLimit", "true"}}, "Yes"},
      {"LargerMeansNewer", 0, {{"FilesMore_AlwaysConsider", "true"}}, "Yes"},
      {"AlwaysAppend", 0, {{"FilesMore_AlwaysAppend", "true"}}, "Yes"},
      {"AutoResume", 0, {{"FilesAutomaticallyResume", "true"}}, "Yes"},
      {"CheckExistenceDuringCopying", 0, {{"FilesMore_CheckDestinationFile", "false"}}, "No"},
      // In force only while the destination file is checked (as in Ravel).
      {"CompareAgainDuringCopying", 1, {{"FilesMore_AndCompareFileDetails", "true"}}, "Yes"},
      {"DontMirrorTimestamps", 0, {{"FilesMore_CopiedFilesSysTime", "true"}}, "Yes"},
      {"CopyOnly", 0, {{"FilesMore_CopyOnlyFilesPerRun", "true"}, {"FilesMore_FilesPerRun", "100"}}, "100"},
      {"CreateEmptyFolders", 0, {{"Folders_CreateEmptyFolders", "false"}}, "No"},
      {"RemoveEmptyFolders", 0, {{"Folders_RemoveEmptiedFolders", "true"}}, "Yes"},
      {"CreateNewFolderEachDay", 0, {{"Folders_OnRightSideCreateFolderEachTime", "true"}}, "Yes"},
      {"IncludeTimeInCreatedFolderNames", 0, {{"Folders_IncludeTimeOfDay", "true"}}, "Yes"},
      {"FlatRightSide", 0, {{"Folders_FlatRightSide", "true"}}, "Yes"},
      {"FlatRightCopyLatest", 0, {{"Folders_CopyLatestFileIfExists", "true"}}, "Yes"},
      {"PropagateFolderTimestampsUp", 0, {{"Folders_EnsureFolderTimestamps", "true"}}, "Yes"},
      {"IntermediateRightPath", 0, {{"Folders_UseIntermediateLocation", "true"}, {"Folders_IntermediateRightPath", "$T/interim"}}, "$T/interim"},
      {"ContinueAfterInterimIncomplete", 0, {{"Folders_ContinueAfterInterimIncomplete", "true"}}, "Yes"},
      {"LeftFTPSettings", 3, {{"internet_protocol_SSH_port_number", "2222"}, {"internet_protocol_SSH_absolutepath", "true"}}, "~SFTP:|Port=2222,AbsolutePath=Y,"},
      {"RightFTPSettings", 5, {{"internet_protocol_GDrive_recursive_listing", "false"}}, "~Ext:ExtProt=Box,|AvoidRecursiveOrChangesAPI"},
      {"AdvancedSSHSettings", 3, {{"internet_protocol_SSH_CompressionLevel", "6"}, {"internet_protocol_SSH_PipelineLength", "32"}}, "~6/YY/|/32/SFTP"},
      {"ShutDownWhenRunViaScheduler", 0, {{"Job_WhenRunViaScheduler", "true"}}, "Yes"},
      {"ShutDownWhenRunUnattended", 0, {{"Job_WhenRunManuallyUnattended", "true"}}, "Yes"},
      {"ShutDownWhenRunAttended", 0, {{"Job_WhenRunManuallyAttended", "true"}}, "Yes"},
      {"CheckboxesInPreview", 0, {{"Job_ShowCheckboxesInPreview", "true"}}, "Yes"},
      {"ExecuteBefore", 0, {{"Job_ExecuteBefore", "/bin/echo \"vor ä\""}}, "/bin/echo \"vor ä\""},
      {"ExecuteAfter", 0, {{"Job_ExecuteAfter", "/usr/bin/printf 'a\\tb/'"}}, "/usr/bin/printf 'a\\tb/'"},
      {"DoRunAsUser", 0, {{"Job_DoRunAsUser", "true"}}, "Yes"},
      {"RunAsUser", 0, {{"Job_RunAsUser", "bäckup"}}, "bäckup"},
      {"RunAsDomain", 0, {{"Job_RunAsDomain", "HOME"}}, "HOME"},
      {"RunAsPassword", 0, {{"Job_RunAsPassword", "s3cret!", "(marker)"}}, "#s3cret!"},
      {"CheckFreeSpace", 0, {{"Job_CheckFreeSpaceBeforeCopying", "false"}}, "No"},
      {"Connection1", 0, {{"Job_MakeConnection1", "true"}, {"JobNetworkPath1", "//nas/share"}, {"JobNetworkUsername1", "nasuser"}, {"JobNetworkPassword1", "pw-one", "(marker)"}, {"JobReconnect1", "true"}}, "//nas/share@nasuser:/YN"},
      {"Connection2", 0, {{"Job_MakeConnection2", "true"}, {"JobNetworkPath2", "//nas/other"}, {"JobNetworkUsername2", "other"}, {"JobNetworkPassword2", "pw-two", "(marker)"}, {"JobDisconnect2", "true"}}, "//nas/other@other:/NY"},
      {"IgnoreInternetConnectivityCheck", 0, {{"Job_IgnoreInternetConnectivityCheck", "true"}}, "Yes"},
      {"ScanningThreads", 0, {{"JobFilesThreadsRadiogroupWidget", "Job_Threads_Custom_Radio_Mode"}, {"Job_ScanningThreads", "12"}}, "12"},
      {"NoEmail", 0, {{"Job_NoEmail", "true"}}, "Yes"},
      {"NoLogFileAttach", 0, {{"Job_NoLogFileAttach", "true"}}, "Yes"},
      {"EmailDontAttachFile", 0, {{"Job_EmailDontAttachFile", "true"}}, "Yes"},
      {"EmailAlways", 0, {{"Job_EmailAlways", "true"}}, "Yes"},
      {"EmailOnlyWhenError", 0, {{"Job_EmailOnlyWhenError", "true"}}, "Yes"},
      {"EmailIfNothing", 0, {{"Job_EmailIfNothing", "true"}}, "Yes"},
      {"NoDriveMissingEmail", 0, {{"Job_NoDriveMissingEmail", "true"}}, "Yes"},
      {"AddRecipients", 0, {{"Job_AddRecipients", "true"}}, "Yes"},
      {"EmailFilesOverride", 0, {{"Job_EmailFilesOverride", "cbChecked"}}, "Yes"},
      {"OverrideRecipients", 0, {{"Job_OverrideRecipients", "Jörg <jörg@example.org>, anna@example.org"}}, "Jörg <jörg@example.org>, anna@example.org"},
      {"FileMasks", 0, {{"Masks_InclusionMasks", "*.doc;Straße*"}}, "*.doc;Straße*"},
      {"UseFolderMasks", 0, {{"Masks_FolderMasks", "docs*"}}, "Yes"},
      {"FolderMasks", 0, {{"Masks_FolderMasks", "docs*"}}, "docs*"},
      {"ScanWholeTreeForFolderMasks", 0, {{"Masks_ScanWholeTreeForFolderMasks", "false"}}, "No"},
      {"IncludeAllSubfoldersOfMatchingFolders", 0, {{"Masks_IncludeAllSubfoldersOfMatchingFolders", "false"}}, "No"},
      {"ProcessFoundFoldersOnlyIfExistOnBothSides", 0, {{"Masks_ProcessFoundFoldersOnlyIfExistOnBothSides", "true"}}, "Yes"},
      {"Restrictions", 0, {{"Masks_Restrictions", "size > 10"}, {"MasksRestrictionsDirection", "Masks_RestrictionLTR_Radio_Mode"}}, "size > 10"},
      {"RestrictLeftToRight", 0, {{"Masks_Restrictions", "size > 10"}, {"MasksRestrictionsDirection", "Masks_RestrictionLTR_Radio_Mode"}}, "Yes"},
      {"RestrictRightToLeft", 2, {{"Masks_Restrictions", "size < 10"}, {"MasksRestrictionsDirection", "Masks_RestrictionRTL_Radio_Mode"}}, "Yes"},
      {"CopyBackupFiles", 0, {{"Masks_IncludeBackupFiles", "true"}}, "Yes"},
      {"ExcludeFileMasks", 0, {{"Masks_ExclusionMasks", "*.tmp;~*"}}, "*.tmp;~*"},
      {"ExcludeMasksIgnoreTotally", 0, {{"ExclucionFilesWidget", "Masks_IgnoreTotaly_Radio_Mode"}}, "Yes"},
      {"UseGlobalExclusions", 0, {{"Masks_UseGlobalExclAlso", "false"}}, "No"},
      {"HiddenFiles", 0, {{"Masks_ProcessHiddenFiles", "false"}}, "No"},
      {"HiddenFolders", 0, {{"Masks_SearchHiddenFolders", "false"}}, "No"},
      // Two boxes of the form show the archive flags; both are posted.
      {"NeedArchiveFlags", 0, {{"Masks_CopyFilesWithArchiveFlag", "true"}, {"Zip_CopyFilesWithArchiveFlag", "true"}}, "Yes"},
      {"ResetArchiveFlags", 0, {{"Masks_ClearArchiveFlags", "true"}, {"Zip_ClearArchiveFlags", "true"}}, "Yes"},
      {"ProcessReparsePoints", 0, {{"Masks_ProcessReparcePoints", "false"}}, "No"},
      {"FollowJunctionPoints", 0, {{"Masks_FollowJunctionPointsFiles", "false"}}, "No"},
      {"FollowDirectoryJunctionPoints", 0, {{"Masks_FollowJunctionPointsFolders", "true"}}, "Yes"},
      {"CopyOtherReparsePoints", 0, {{"Masks_CopyOtherReparcePoints", "true"}}, "Yes"},
      {"FilterSizes", 0, {{"Masks_FileSizesWithin", "true"}}, "Yes"},
      {"MinSize", 0, {{"Masks_FileSizesMin", "500 k", "512,000"}}, "512000"},
      {"MaxSize", 0, {{"Masks_FileSizesMax", "20 M", "20,480 k"}}, "20971520"},
      {"FilterTimestamps", 0, {{"Masks_FileDatesWithin", "true"}}, "Yes"},
      {"MinDate", 0, {{"Masks_FileMinDate", "@2020-01-09 0:00"}}, "2020-01-09"},
      {"MaxDate", 0, {{"Masks_FileMaxDate", "@2030-06-30 0:00"}}, "2030-06-30"},
      {"FilterByCreation", 0, {{"Masks_FilterByWidget", "Masks_Creation_Radio_Mode"}}, "Yes"},
      {"TimeFilterFolders", 0, {{"Masks_ApplyToWidget", "Masks_ApplyToFolders_Radio_Mode"}}, "Yes"},
      {"TimeFilterFiles", 0, {{"Masks_ApplyToWidget", "Masks_ApplyToFolders_Radio_Mode"}}, "No"},
      {"FromDaysOld", 2, {{"Masks_FileAgeCb", "true"}, {"Masks_FileAgeDays", "3"}, {"Masks_FileAgeHours", "5"}, {"Masks_FileAgeMinutes", "0"}, {"Masks_FileAgeComboIndex", "0"}}, "3"},
      {"ToDaysOld", 1, {{"Masks_FileAgeCb", "true"}, {"Masks_FileAgeDays", "4"}, {"Masks_FileAgeHours", "0"}, {"Masks_FileAgeMinutes", "30"}, {"Masks_FileAgeComboIndex", "1"}}, "4"},
      {"HoursOld", 2, {{"Masks_FileAgeCb", "true"}, {"Masks_FileAgeDays", "3"}, {"Masks_FileAgeHours", "5"}, {"Masks_FileAgeMinutes", "0"}, {"Masks_FileAgeComboIndex", "0"}}, "-5"},
      {"UseTargetDate", 0, {{"Masks_TargetDataRestore", "true"}}, "Yes"},
      {"TargetDate", 0, {{"Masks_TargetDateRestoreDate", "@2024-05-06 13:30"}, {"Masks_TargetDateRestoreTime", "@13:30"}}, "2024-05-06"},
      {"WarnReadOnly", 0, {{"Safety_WarnBeforeOverridingReadOnly", "false"}}, "No"},
      {"WarnLarger", 0, {{"Safety_WarnBeforeOverridingLarger", "false"}}, "No"},
      {"WarnNewer", 0, {{"Safety_WarnBeforeOverridingNewer", "false"}}, "No"},
      {"WarnDeletions", 0, {{"Safety_WarnBeforeDeleting", "false"}}, "No"},
      {"WarnMoving", 0, {{"Safety_WarnIfMovingFiles", "false"}}, "No"},
      {"WarnDeletingPerc", 0, {{"SafetySpecial_WarnIfDeletingFilesMoreThanVal", "25"}, {"SafetySpecial_WarnIfDeletingFilesMoreThan", "true"}}, "25"},
      {"WarnDeletingFolder", 0, {{"SafetySpecial_WarnIfDeletingAllFilesInAnySubfolder", "false"}}, "No"},
      {"WarnDeletingFolderPerc", 0, {{"SafetySpecial_WarnIfDeletingMoreThanInAnySubfolderVal", "55"}, {"SafetySpecial_WarnIfDeletingMoreThanInAnySubfolder", "true"}}, "55"},
      {"UnattendedOverwriteReadOnly", 0, {{"SafetyUnattended_OverwriteReadOnly", "false"}}, "No"},
      {"UnattendedOverwriteLarger", 0, {{"SafetyUnattended_OverwriteLarge", "false"}}, "No"},
      {"UnattendedOverwriteNewer", 0, {{"SafetyUnattended_NewerFilesCanBeOverwritten", "true"}}, "Yes"},
      {"UnattendedDeleteFiles", 0, {{"SafetyUnattended_FileDeletionAllowedCb", "true"}}, "Yes"},
      {"UnattendedDeleteMaxPercent", 0, {{"SafetyUnattended_FileDeletionAllowed", "50"}}, "50"},
      {"UnattendedReplaceMaxPercent", 0, {{"SafetyUnattended_ReplaceMaxPercentCb", "true"}, {"SafetyUnattended_ReplaceMaxPercent", "30"}}, "30"},
      {"UnattendedSpecialWarnings", 0, {{"SafetyUnattended_EnableSpecialSafetyCheck", "true"}}, "Yes"},
      {"ScheduledNormally", 0, {{"ScheduleThisProfile", "true"}}, "Yes"},
      {"IntervalIsIdleTimeBetweenRuns", 0, {{"IntervalSpecification", "true"}}, "Yes"},
      {"SpecifyNextRun", 0, {{"SpecifyNextRun", "true"}}, "Yes"},
      {"RepeatAfter", 0, {{"RunModeRadiogroupWidget", "Repeat_after_Radio_Mode"}}, "Yes"},
      {"NextDateTime", 0, {{"NextRunDay_Input", "@2027-02-10 9:15"}, {"NextRunTime_Input", "@9:15"}}, "2027-02-10 09:15:00"},
      {"OrigTimeOfDay", 0, {{"NextRunDay_Input", "@2027-02-10 9:15"}, {"NextRunTime_Input", "@9:15"}}, "09:15:00"},
      {"Days", 0, {{"ScheduleDays", "3"}}, "3"},
      {"Hours", 0, {{"ScheduleHours", "4"}}, "4"},
      {"Mins", 0, {{"ScheduleMinutes", "5"}}, "5"},
      {"Secs", 0, {{"ScheduleSec", "6"}}, "6"},
      {"RunUponShutDown", 0, {{"ScheduleRunUponShutdownAndLogOut", "true"}}, "Yes"},
      {"RunUponStartUp", 0, {{"ScheduleRunUponWinLogin", "true"}}, "Yes"},
      {"HandleMissedJobs", 0, {{"ScheduleRunMissedDaylyJob", "false"}}, "No"},
      {"AdditionalTimes", 0, {{"AdditionalTimes_Time_Input1", "@6:00"}, {"UseAdditionalTimes1", "true"}, {"AdditionalTimes_Time_Input3", "@18:30"}, {"UseAdditionalTimes3", "true"}}, "06:00//18:30/"},
      {"UseAdditionalTimes", 0, {{"UseAdditionalTimes1", "true"}, {"UseAdditionalTimes3", "true"}}, "YNYN"},
      {"RandomDelay", 0, {{"AddRandomDelay_Time_Input", "15"}}, "15"},
      {"WarnIfNotRunForDays", 0, {{"WarnIfProfileNotRunFor_Time_Input", "7"}}, "7"},
      {"Weekdays", 0, {{"Monday", "true"}, {"Tuesday", "false"}, {"Wednesday", "false"}, {"Thursday", "false"}, {"Friday", "true"}, {"Saturday", "false"}, {"Sunday", "false"}}, "MtwtFss"},
      {"UseTimeWindow", 0, {{"RunOnlyBetweenCb", "true"}}, "Yes"},
      {"StopRunningProfiles", 0, {{"StopRunningProfiles", "true"}}, "Yes"},
      {"InterruptMiddleOfFile", 0, {{"InterruptMiddleOfFile", "true"}}, "Yes"},
      {"IgnoreTimeWindowOnWeekends", 0, {{"IgnoreTimeWindowOnWeekends", "true"}}, "Yes"},
      {"MinTime", 0, {{"RunOnlyMinTime", "@8:30"}}, "08:30:00"},
      {"MaxTime", 0, {{"RunOnlyMaxTime", "@17:45"}}, "17:45:00"},
      {"Realtime", 0, {{"RealTimeSynchronization", "true"}}, "Yes"},
      {"ContinuousSync", 0, {{"RealContinuousSync", "true"}}, "Yes"},
      {"RunWhenAvailable", 0, {{"RealProfileAsSoonAsDriveAvailable", "true"}}, "Yes"},
      {"MonitoringIntervalSeconds", 0, {{"MonitoringIntervalSeconds", "5"}, {"MonitoringIntervalMinutes", "2"}}, "125"},
      {"UseMinimumPause", 0, {{"RealUseMinimumPause", "true"}}, "Yes"},
      {"PauseHours", 0, {{"RealPauseHours", "1"}}, "1"},
      {"PauseMinutes", 0, {{"RealPauseMinutes", "2"}}, "2"},
      {"PauseSeconds", 0, {{"RealPauseSeconds", "3"}}, "3"},
      {"RunCompletelyOnce", 0, {{"RunCompletelyOnce", "false"}}, "No"},
      {"RealTimeDeletions", 0, {{"RealTimeDeletions", "true"}}, "Yes"},
      {"RealTimeDeletionsSafetyDelay", 0, {{"RealTimeDeletionsSafetyDelay", "20"}}, "20"},
      {"RealTimeRenames", 0, {{"RealTimeRenames", "false"}}, "No"},
      {"RealTimeIgnoreTempFiles", 0, {{"RealTimeIgnoreTempFiles", "false"}}, "No"},
      {"FullRunBasedOnTimeSeconds", 0, {{"FullRunBasedOnTimeSeconds", "60"}}, "60"},
      {"FullRunBasedOnItemCount", 0, {{"FullRunBasedOnItemCount", "100"}}, "100"},
      {"RealtimeDelaySeconds", 0, {{"RealtimeDelaySeconds", "9"}}, "9"},
      {"RealtimeFolderMode", 0, {{"RealtimeFolderMode", "true"}}, "Yes"},
      {"DateConflictAction", 1, {{"RavelmarkConflictingSettingsWidget", "Rvm_Confl_Rename_Mode"}}, "dcaRenameOneSource"},
      {"DeletedFileAction", 1, {{"RavelmarkDeletedSettingsWidget", "Rvm_Deleted_Move_IntoFolder_Mode"}}, "scaDelete"},
      // Two widgets of the form show the moved files' action; both are posted.
      {"MovedFileAction", 1, {{"FilesDetectMovedFiles", "true"}, {"FilesDetectMovedFilesRadiogroupWidget", "Files_Left_Radio_Mode"}, {"RavelmarkMoveSettingsWidget", "Rvm_Moved_Adjust_On_Left_Mode"}}, "mvaAdjustOnLeft"},
      {"DetectUnchangedLeft", 1, {{"Rvm_DetectUnchangedLeftCb", "true"}}, "Yes"},
      {"DetectUnchangedRight", 1, {{"Rvm_DetectUnchangedRightCb", "true"}}, "Yes"},
      {"DetectServerSizeMods", 1, {{"Rvm_DetectServerSizeModsCb", "true"}}, "Yes"},
      {"ConflictsAddDollar", 1, {{"Rvm_ConflictsAddDollarCb", "true"}}, "Yes"},
      {"ConflictsAddNumber", 1, {{"Rvm_ConflictsAddNumberCb", "true"}}, "Yes"},
      {"ConflictsAddUser", 1, {{"Rvm_ConflictsAddUserCb", "true"}}, "Yes"},
      {"ConflictsAddTime", 1, {{"Rvm_ConflictsAddTimeCb", "true"}}, "Yes"},
      {"ConflictsIfExistsAddNumber", 1, {{"RavelmarkConflictsIfExistsAddNumberWidget", "Rvm_Confl_UseNumbers_Mode"}}, "Yes"},
      {"BothNewConflict", 1, {{"Rvm_BothNewConflictCb", "true"}}, "Yes"},
      {"BothNewConflictCheckArchiveFlagAndTimestamp", 1, {{"Rvm_BothNewConflictCheckArchiveFlagAndTimestampCb", "false"}}, "No"},
      {"CacheDestination", 0, {{"SpecialSpFeatr_CacheDestinationFileList", "true"}}, "Yes"},
      {"DoubleCheckCacheHoles", 0, {{"Special_DoubleCheckCacheHoles", "false"}}, "No"},
      {"RefreshCacheEvery", 0, {{"Special_RefreshCacheEvery", "7"}}, "7"},
      {"CacheNotRefreshedCounter", 0, {{"Special_CacheNotRefreshedCounter", "3"}}, "3"},
      // The four boxes of the first word; its other bits stay (64: saved
      // by the editor).
      {"SecurityFlag", 0, {{"Special_CopyOwnerSetting", "true"}, {"Special_CopyGroupSetting", "true"}, {"Special_CopyPermissions", "false"}, {"Special_ProcessBaseFolder", "true"}}, "197"},
      {"PartialFileUpdating", 0, {{"SpecialSpFeatr_UseParcialFileUpdating", "true"}}, "Yes"},
      {"UseRemoteMD5Service", 0, {{"SpecialSpFeatr_RightSideRemoteService", "true"}}, "Yes"},
      {"PartialFastMode", 0, {{"SpecialSpFeatr_FastMode", "true"}}, "Yes"},
      {"DontFallBackFromPartial", 0, {{"Special_DontFallBackFromPartialCb", "true"}}, "Yes"},
      {"CopyADS", 0, {{"Special_CopyADSCb", "false"}}, "No"},
      {"SplitResourceForks", 0, {{"Special_SplitResourceForksCb", "true"}}, "Yes"},
      {"LeftRemoteListing", 0, {{"SpecialSpFeatr_LeftSideUsesRemoteService", "true"}}, "Yes"},
      {"RightRemoteListing", 0, {{"SpecialSpFeatr_RightSideUsesRemoteService", "true"}}, "Yes"},
      {"UseDifferentRemoteServicePaths", 0, {{"SpecialSpFeatr_UseDifferentFolders", "true"}}, "Yes"},
      {"DifferentRemoteServiceFolderL", 0, {{"Special_CommPathForLeftSide", "/srv/commL"}}, "/srv/commL"},
      {"DifferentRemoteServiceFolderR", 0, {{"Special_CommPathForRightSide", "/srv/commR"}}, "/srv/commR"},
      {"LocalRemoteServiceFolderL", 0, {{"Special_CommLocalPath1", "/srv/localL"}}, "/srv/localL"},
      {"LocalRemoteServiceFolderR", 0, {{"Special_CommLocalPath2", "/srv/localR"}}, "/srv/localR"},
      {"RedownloadServerModifiedUploads", 0, {{"SpecialSpFeatr_IfDestinationMachineModifiers", "true"}}, "Yes"},
      {"LabelTargetVolume", 0, {{"SpecialSpFeatr_SetTargetVolumeLabel", "SICHERUNG Ä"}}, "Yes"},
      {"TargetVolumeLabel", 0, {{"SpecialSpFeatr_SetTargetVolumeLabel", "SICHERUNG Ä"}}, "SICHERUNG Ä"},
      {"NameForDatabase", 0, {{"SpecialDatabase_DatabaseNameToUse", "web db ä"}}, "web db ä"},
      {"DBLeftBasePath", 0, {{"SpecialDatabase_Left", "/srv/dbL"}}, "/srv/dbL"},
      {"DBRightBasePath", 0, {{"SpecialDatabase_Right", "/srv/dbR"}}, "/srv/dbR"},
      {"DBReadOnly", 0, {{"SpDb_OpenDatabaseReadOnly", "true"}}, "Yes"},
      {"CPStrategy", 0, {{"VersSynth_UseCheckPoints", "true"}, {"VersSynth_CheckpointsRelativeComboIndex", "0"}}, "cpRelativeToInitial"},
      {"NewCPInterval", 0, {{"VersSynth_CreateCheckpointComboIndex", "0"}}, "cDay"},
      {"BuildAllIncrementalsAgainstCheckpoints", 0, {{"VersSynth_BuildAllIncremental", "true"}}, "Yes"},
      {"RemoveOldIncrementals", 0, {{"VersSynth_RemoveUnneededCb", "true"}}, "Yes"},
      {"RemoveIncrementalsOlderThanDays", 0, {{"VersSynth_RemoveUnneeded", "30"}}, "30"},
      {"RemoveCheckpoints", 0, {{"VersSynth_RemoveUnneededComboIndex", "0"}}, "rcNone"},
      {"KeepOnlyXIfAllBlocksChange", 0, {{"VersSynth_IfAllBlocksCb", "true"}}, "Yes"},
      {"KeepMultipleVersions", 0, {{"VersVers_KeepOlderVersionsWhenReplacing", "true"}}, "Yes"},
      {"MaxVersions", 0, {{"VersVers_PerFile", "7"}}, "7"},
      {"VersioningOnlyRight", 0, {{"VersVers_OnlyOnRightHandSide", "true"}}, "Yes"},
      {"UseVersioningFolder", 0, {{"VersVers_MoveIntoFolder", "true"}}, "Yes"},
      {"VersioningFolder", 0, {{"VersVers_MoveIntoFolderInpt", "Ältere Versionen"}}, "Ältere Versionen"},
      {"UseVersioningSubfolder", 0, {{"VersVers_AsSubfolerInEachFolder", "true"}}, "Yes"},
      {"UseVersioningTree", 0, {{"VersVers_RecreateTreeBelow", "false"}}, "No"},
      {"FilenameEncoding", 0, {{"VersVers_FileNameEncoding", "true"}}, "Yes"},
      {"VersionTimestampNaming", 0, {{"VersVers_RenamingOlderVersions", "VersVers_Add_Timestamp_Mode"}}, "Yes"},
      {"VersionKeepOneUnrenamed", 0, {{"VersVers_DontRenameNewestOlderVersion", "true"}}, "Yes"},
      {"V4EncodedUTC", 0, {{"VersMore_FilesBackupV4Cb", "true"}}, "Yes"},
      {"DoNotDecodeLeftNames", 0, {{"VersMore_DoNotDecodeLeftHandCb", "false"}}, "No"},
      {"DoNotDecodeRightNames", 0, {{"VersMore_DoNotDecodeRightHandCb", "true"}}, "Yes"},
      {"RemoveParenthesizedVersions", 0, {{"VersMore_RemoveParenthesizedCb", "true"}}, "Yes"},
      {"Remove12Versioning", 0, {{"VersMore_RemoveVesioningTagsCb", "true"}}, "Yes"},
      {"CleanUpVersions", 0, {{"VersMore_CleanUpAllOlderVersionsCb", "true"}}, "Yes"},
      {"CleanUpUmlautDuplicates", 0, {{"VersMore_CleanUpIdenticalCb", "true"}}, "Yes"},
      {"WaitForAccess", 0, {{"WRWaitForFileAccess", "false"}}, "No"},
      {"TolerateDisconnections", 0, {{"WRWaitIfTransferProblem", "false"}}, "No"},
      // In force only while waiting for access (as in Ravel).
      {"WaitMinutes", 1, {{"WRWaitUpToMin", "6"}}, "6"},
      {"RetryFileList", 0, {{"WRBuildingFileList", "false"}}, "No"},
      {"RetryProfile", 0, {{"WRRunningTheProfile", "true"}}, "Yes"},
      {"InfiniteReruns", 2, {{"WRReRunRadiogroupWidget", "Re_Run_Until_Success_Radio_Mode"}}, "Yes"},
      {"MaximumReruns", 0, {{"WRReRunRadiogroupWidget", "Max_Re_Runs_Radio_Mode"}, {"WRMaxReRuns", "5"}}, "5"},
      {"RetryAfterSeconds", 0, {{"WRRetryAfter", "45"}}, "45"},
      {"AvoidLockedFilesRerun", 0, {{"WRAvoidRerunDueToLocked", "true"}}, "Yes"},
      {"UseRemoteUnzipService", 0, {{"Zip_UseRemoteUnzipService", "true"}}, "Yes"},
      {"UseProfileNameForPackage", 0, {{"Zip_UseProfileNameForPackage", "true"}}, "Yes"},
      {"DontTimestampZIPs", 0, {{"Zip_DontTimestampZIPs", "false"}}, "Yes"},
      {"ReplaceZIPPackages", 0, {{"Zip_ReplaceZIPPackages", "true"}}, "Yes"},
      {"FilesPerPackage", 0, {{"Zip_FilesPerPackage", "500"}}, "500"},
      {"MaxSizeForPackage", 0, {{"Zip_MaxSizeForPackage", "10 G"}}, "10737418240"},
      {"ZipFilesIndividually", 0, {{"Zipping_ZipEachFile", "true"}}, "Yes"},
      {"UseZIPPackages", 0, {{"Zipping_USeZipPackages", "true"}}, "Yes"},
      {"ZipDirectlyToDest", 0, {{"Zipping_ZipDirectlyToDestination", "true"}}, "Yes"},
      {"UnzipAll", 0, {{"Zipping_UnzipAllfiles", "true"}}, "Yes"},
      {"MaxPackageSize", 0, {{"Zipping_LimitZipFileSizeCb", "true"}, {"Zipping_LimitInpt", "2 G"}}, "2147483648"},
      {"ZipCompressionLevel", 0, {{"Zipping_CompressionLevelWidget", "Zipping_Fastest_Mode"}}, "1"},
      {"EncryptionLevel", 0, {{"ZippingEncrypt_EncryptFiles", "true"}, {"ZippingEncrypt_ComboIndex", "1"}}, "5"},
      {"EncryptionPassword", 0, {{"ZippingEncrypt_Password", "zip-secret", "(marker)"}}, "#zip-secret"},
      {"DecryptRightToLeft", 0, {{"ZippingEncrypt_DecryptFiles", "false"}}, "No"},
      {"FilenameEncryption", 0, {{"ZippingEncrypt_FilenameEncryption", "true"}}, "Yes"},
      {"FoldernameEncryption", 0, {{"ZippingEncrypt_FoldernameEncryption", "true"}}, "Yes"},
      {"EncryptExistingNames", 0, {{"ZippingEncrypt_EncryptExistingNames", "true"}}, "Yes"},
      {"HTMLHEAD", 4, {{"internet_protocol_HTTP_HTML_enquire_timestamp", "false"}}, "No"},
      {"HTMLDownloadIndexPages", 4, {{"internet_protocol_HTTP_HTML_download_default_pages", "false"}}, "No"},
      {"HTMLParseLimit", 4, {{"internet_protocol_HTTP_HTML_parsing_limit", "500"}}, "500"},
      {"HTMLPreciseData", 4, {{"internet_protocol_HTTP_HTML_enquire_precise_info", "false"}}, "No"},
      {"HTMLPreferLocalCopy", 4, {{"internet_protocol_HTTP_HTML_consider_locally_existing_files", "true"}}, "Yes"},
      {"LeftExtendedProtocolName", 6, {}, "DropBoxV2"},
      {"RightExtendedProtocolName", 5, {}, "Box"},
  };
  // The rows of one form are merged into a single post, so their values have to hold together.
  // Settings that exclude each other go to different profiles: RestrictLeftToRight is posted with
  // Mirror and RestrictRightToLeft with Mover, and FromDaysOld goes with Mover while ToDaysOld
  // goes with Ravel.
  return T;
}
// clang-format on

// The rows the editor does not carry, with why; the test sets each to the
// value given, and the editor's reply must not change and a save of that
// reply must leave the row as After says (nullptr: as set; "*": any value).
struct TNotCarried {
  // The row's name in the setting table. A misspelt one is reported by the placement test, and it
  // stops the test that sets these rows, where IndexOfFieldName does not find it.
  const char* Row;
  // A reason for the reader; the tests neither print nor compare it.
  const char* Why;
  // Written as the row reads back, since without After the stored text is compared with it letter
  // for letter. SecurityFlag2 is given 33 = 32 + 1 for that reason: the editor's save sets the 32,
  // so having it there beforehand leaves the 1 as the part that could get lost.
  const char* Value;
  // With After given, the check that the row was stored as Value is left out too, because for such
  // a row the store itself may put something else in its place, as it does with the time in
  // LastModified.
  const char* After = nullptr;
  // A row it counts only with, set with it.
  const char* WithRow = nullptr;
  // Needed whenever WithRow is set, as it is decoded and stored just before the row itself.
  // VSSWriters, for one, is set after SpecifyVSSWriters has become Yes. Both rows go back to their
  // defaults afterwards.
  const char* WithValue = nullptr;
};
const std::vector<TNotCarried>& NotCarriedRows() {
  // The rows are tried one after the other on the profile Quiet and put back to their defaults in
  // between, so a new entry may go anywhere in the list.
  static const std::vector<TNotCarried> T = {
      {"LastModified", "the store stamps it at every save", "2024-03-01 10:20:30", "*"},
      {"Disabled", "the profile list's own action switches it", "Yes"},
      {"SpecifyVSSWriters", "the form names no volume shadow writers", "Yes"},
      {"VSSWriters", "the form names no volume shadow writers", "writer", nullptr,
       "SpecifyVSSWriters", "Yes"},
      {"SplitJobWithFolderMask",
       "the form has no field for it: the command line and imports set it", "Yes"},
      {"CharacterPoolForFolderMask",
       "the form has no field for it: the command line and imports set it", "abc", nullptr,
       "SplitJobWithFolderMask", "Yes"},
      {"AlwaysUnattended", "a run's own switch: the stored profile never keeps it", "Yes", "No"},
      {"RightVolumeMustBe", "not shown: an editor post keeps the volume check", "BACKUPVOL"},
      {"ExternalCopyingTool", "runs a program: the command line's own (its owner's) setting",
       "rsync"},
      {"ExternalToolVar1", "goes with the external copying tool", "a"},
      {"ExternalToolVar2", "goes with the external copying tool", "b"},
      {"ExternalToolVar3", "goes with the external copying tool", "c"},
      {"ExternalToolVar4", "goes with the external copying tool", "d"},
      {"ExternalToolVar5", "goes with the external copying tool", "e"},
      {"ExternalToolVar6", "goes with the external copying tool", "f"},
      {"ExternalToolMaxParallel", "goes with the external copying tool", "4"},
      {"SpeedUpFolderMask", "the form has no field for it: the command line and imports set it",
       "Yes"},
      {"FilterByLastAccess", "the form's date filter knows creation and modification only", "Yes"},
      {"CacheSource", "the form caches the destination's listing only", "Yes"},
      // Only the bit that marks a save by the editor (32, set here too).
      {"SecurityFlag2", "the form shows none of its choices", "33"},
      {"SharesFlag", "the form shows no share settings", "3"},
      {"TargetDomain", "the form shows no share settings", "CORP"},
      {"AutoUnzip", "a run's own switch: the stored profile never keeps it", "Yes", "No"},
      {"AutoDecrypt", "a run's own switch: the stored profile never keeps it", "Yes", "No"},
      {"RemoteServiceSecret", "a secret of the remote service, set on the command line",
       "service-secret"},
  };
  return T;
}

// Number rows with a range: the key that posts each (nullptr: the form
// offers named choices only), the form, and the range as worked out from
// what the stored profile holds.
struct TRanged {
  // The range is looked up by this name, and the message of a refused post has to contain it.
  const char* Row;
  // With a null key the posting test passes the row over, though its range is still checked
  // directly. ZipCompressionLevel is such a row; a post of a name the form does not offer covers
  // it instead.
  const char* Key;
  int Form;
  // Both ends belong to the range. A Max above INT32_MAX marks a 64-bit row. From INT32_MAX
  // upwards the tests try no value past Max, because for the two rows concerned it would not fit
  // the row's type.
  int64_t Min, Max;
  // One more accepted value outside the range, or -1 for none. It may lie on either side: 110
  // above 0 to 100 for UnattendedDeleteMaxPercent, 0 below 10485760 for SplitLargeFiles. The value
  // right after it must be refused, which adds 111 and 1 to the values tried.
  int64_t Also = -1;
  // Keys posted along with the number. UnattendedReplaceMaxPercent uses it to send its checkbox
  // ticked together with the percentage.
  std::vector<TKey> With = {};
};
const std::vector<TRanged>& RangedRows() {
  // HTMLParseLimit ends at 224 * 224 * 224 - 1 = 11239423, which fits an int, so the product can
  // be worked out before it is widened to 64 bits. A number row that gets a range in the setting
  // table has to be added here as well, or the range test fails with its name.
  static const std::vector<TRanged> T = {
      {"UnattendedDeleteMaxPercent", "SafetyUnattended_FileDeletionAllowed", 0, 0, 100, 110},
      {"UnattendedReplaceMaxPercent",
       "SafetyUnattended_ReplaceMaxPercent",
       0,
       0,
       100,
       -1,
       {{"SafetyUnattended_ReplaceMaxPercentCb", "true"}}},
      {"Secs", "ScheduleSec", 0, 0, 59},
      {"RealtimeDelaySeconds", "RealtimeDelaySeconds", 0, 0, 36000},
      {"MaxVersions", "VersVers_PerFile", 0, 1, 9999},
      {"FilesPerPackage", "Zip_FilesPerPackage", 0, 1, 2147483647},
      {"ZipCompressionLevel", nullptr, 0, 0, 3},
      {"ScanningThreads", "Job_ScanningThreads", 0, 0, 223},
      {"MaxParallelCopiers", "FilesNumberToCopyInparallel", 0, 1, 79},
      {"HTMLParseLimit", "internet_protocol_HTTP_HTML_parsing_limit", 4, 0, 224 * 224 * 224 - 1},
      // A split of less than 10 MiB reads back from the stored profile as
      // none; 0 is no split.
      {"SplitLargeFiles", "FilesSplitLargeFiles", 0, 10485760, INT64_MAX, 0},
  };
  return T;
}

// Works from left to right and goes on behind the inserted text, so a By that itself holds What is
// not expanded again and cannot keep the loop running. What must not be empty: an empty text is
// found at every position, and the loop would not end.
std::string Replaced(std::string S, const std::string& What, const std::string& By) {
  for (size_t At = S.find(What); At != std::string::npos; At = S.find(What, At + By.size()))
    S.replace(At, What.size(), By);
  return S;
}

// Stores a set of test profiles and drives them from two sides: endpoint calls with the JSON a
// browser would send, and runs of the program itself on the same INI file. A typical test is a
// chain of the helpers below: Opened or FormOf fetches a form, Set alters it, Save posts it, and
// RowTexts or Shown reads what was stored.
class WebSettingRows : public WebHostTest {
protected:
  void SetUp() override {
    WebHostTest::SetUp();
    RegisterEditorEndpoints();
    // The requests built below name this token. The hold that NewSession gives is released at
    // once, so the session waits in the list with no request using it.
    TWebSessionList::Release(WebSessions().NewSession(u"rows-token", NowUniversal()));
    for (const char* D : {"left", "right", "left2", "right2"})
      mkdir(Tmp.File(D).c_str(), 0700);
    // The program's runs get this folder as their home, apart from the folders that serve as sides
    // of a profile.
    mkdir(Tmp.File("home").c_str(), 0700);
    // Quiet belongs to no entry of Forms. The tests that save one profile again and again work on
    // it, starting with its rows at their defaults.
    for (const char* N : {"Mirror", "Ravel", "Mover", "Quiet"})
      StoreNew(N);
    // The first two dialogs of this profile are opened on sides whose paths already fit them, so
    // path and method are set together, and the stored path with the path in use. The right side
    // is posted through the Box dialog later on, which gives it another protocol.
    StoreNew("Remote", [](tSyncProfileBase& P) {
      P.StoredLeftPath = P.LeftPath = u"sftp://anna@127.0.0.1/in/";
      P.LeftFTPSettings.FTPMethod = 3;
      P.StoredRightPath = P.RightPath = u"http://127.0.0.1/files/";
      P.RightFTPSettings.FTPMethod = 7;
    });
  }
  // A profile as ADD makes it: every row at its default, the two folders
  // of the test as its sides; Set changes it first.
  void StoreNew(
      const char* Name,
      const std::function<void(tSyncProfileBase&)>& Set = [](tSyncProfileBase&) {}) {
    // The defaults come from the setting table, so the fields have to be registered before they
    // can be filled in, and they are let go again before the save. Name and paths are assigned
    // after the defaults, which would otherwise overwrite them. Set runs last so that it can
    // replace the paths, as it does for Remote.
    tSyncProfileInfo P(UTF8Decode(Name));
    P.RegisterTheFields();
    P.SetDefaultsFromFieldInfoTable();
    P.FreeTheFields();
    P.Name = UTF8Decode(Name); // the table's default is none
    P.StoredLeftPath = P.LeftPath = UTF8Decode(Tmp.File("left") + "/");
    P.StoredRightPath = P.RightPath = UTF8Decode(Tmp.File("right") + "/");
    Set(P);
    P.SaveToRegistry(true);
  }
  void TearDown() override {
    // The session list belongs to the process and outlives the fixture, so the session is dropped
    // here, before the base takes down the rest.
    WebSessions().Clear();
    WebHostTest::TearDown();
  }
  // A value of the tables with its stand-ins filled in.
  std::string Expanded(const std::string& V) const {
    // A text with "@" is tried as date and time first. "@2027-02-10 9:15" fills all five numbers;
    // "@9:15" fills one, since no "-" follows the 9, and then matches the shorter pattern. A text
    // that fits neither goes on to the "$T" replacement, and a lone "@" stays as it is.
    if (V.size() > 1 && V[0] == '@') {
      int Y = 0, Mo = 0, D = 0, H = 0, M = 0;
      if (std::sscanf(V.c_str() + 1, "%d-%d-%d %d:%d", &Y, &Mo, &D, &H, &M) == 5)
        return BrowserUtcText(H, M, Y, Mo, D);
      if (std::sscanf(V.c_str() + 1, "%d:%d", &H, &M) == 2) return BrowserUtcText(H, M);
    }
    return Replaced(V, "$T", Tmp.path());
  }
  // The single object of a reply's array.
  static std::unique_ptr<TJSONObject> Only(const AnsiString& Text) {
    // V owns the parsed array and frees it on return, so the object is cloned and the caller owns
    // the copy. A reply of another shape is reported as a failure and answered with an empty
    // object, so callers can go on without a null check. The one element is taken to be an object
    // without a test.
    std::unique_ptr<TJSONValue> V(TJSONObject::ParseJSONValue(UTF8Decode(Text)));
    auto* A = dynamic_cast<TJSONArray*>(V.get());
    EXPECT_TRUE(A && A->Count() == 1) << Text.substr(0, 300);
    if (!A || A->Count() != 1) return std::make_unique<TJSONObject>();
    return std::unique_ptr<TJSONObject>(static_cast<TJSONObject*>(A->Get(0)->Clone()));
  }
  static std::unique_ptr<TJSONObject> Opened(const std::string& Name) {
    // The name goes into the JSON text as it is, so it must hold no quote or backslash. It has to
    // be the name stored at the moment, which is "Ravel renamed" once that post is through.
    TWebRequest R;
    R.Params = {u"qry={\"ProfileName\":\"" + UTF8Decode(Name) + u"\",\"token\":\"rows-token\"}"};
    return Only(CallEndpoint("single_profile.php", R).ContentText);
  }
  static std::unique_ptr<TJSONObject> Dialog(const std::string& Name, const TForm& F) {
    // Name is passed apart from F because F.Profile keeps the name from before a rename. F must
    // have both Side and Protocol, as a null pointer cannot be joined to a string.
    TWebRequest R;
    R.Params = {UTF8Decode("qry={\"ProfileName\":\"" + Name + "\",\"LeftOrRight\":\"" + F.Side +
                           "\",\"ProtocolName\":\"" + F.Protocol + "\",\"token\":\"rows-token\"}")};
    return Only(CallEndpoint("internet_settings.php", R).ContentText);
  }
  // The form as the browser has it for that profile: the editor's reply,
  // or the dialog's reply with the editor's stamp.
  static std::unique_ptr<TJSONObject> FormOf(const std::string& Name, const TForm& F) {
    // The editor is opened for a dialog too, since the stamp is taken from its reply. The tests
    // fetch the form anew for each save, so stamp and values are those of the profile as it is
    // stored then. S points into Editor, which has to live until the value has been copied into D.
    auto Editor = Opened(Name);
    if (!F.Side) return Editor;
    auto D = Dialog(Name, F);
    if (const TJSONPair* S = Editor->Get(u"ProfileStamp"))
      Set(*D, "ProfileStamp", S->JsonValue()->Value());
    return D;
  }
  static void Set(TJSONObject& O, const std::string& Key, const UnicodeString& Value) {
    // RemovePair hands over the old pair, or null if the key is not there, and deleting null does
    // nothing. Without the removal the object would hold the key twice. The value goes in as a
    // JSON string, so a checkbox is set to the text "true" and not to a JSON boolean.
    delete O.RemovePair(UTF8Decode(Key));
    O.AddPair(UTF8Decode(Key), Value);
  }
  // Every pair of a reply as key -> JSON text of the value.
  static std::map<std::string, std::string> Pairs(const TJSONObject& O) {
    // ToString gives the JSON form, in which a string keeps its quotes; that is why callers look
    // for true and false with quotation marks around them. The map is a copy, so a test can walk
    // it while Set removes and adds pairs in the object it came from.
    std::map<std::string, std::string> R;
    for (int32_t i = 0; i < O.Count(); ++i)
      R[UTF8Encode(O.Get(i)->JsonString()->Value())] =
          UTF8Encode(O.Get(i)->JsonValue()->ToString());
    return R;
  }
  static std::string Field(const TJSONObject& O, const std::string& Key) {
    // Value gives the text without quotes, unlike Pairs. A key that is not there gets a text of
    // its own, so a comparison can tell it from an empty value and the failure message shows which
    // it was.
    const TJSONPair* P = O.Get(UTF8Decode(Key));
    return P && P->JsonValue() ? UTF8Encode(P->JsonValue()->Value()) : std::string("<absent>");
  }
  // An edit of Original stored under Name; the reply's text, or the raised
  // message after "raised: ".
  static std::string Save(TJSONObject& O, const std::string& Name, const std::string& Original,
                          const char* FormName) {
    // These fields are written into O itself, so the object keeps them after the call. A Name
    // other than Original renames the profile. A ProfileName the caller had set before is replaced
    // here, so a new name has to come in as the argument.
    Set(O, "Action", u"Edit");
    Set(O, "ProfileName", UTF8Decode(Name));
    Set(O, "OriginalProfileName", UTF8Decode(Original));
    Set(O, "FormName", UTF8Decode(FormName));
    Set(O, "token", u"rows-token");
    TWebRequest R;
    R.Method = "POST";
    // As the browser sends it: JSON with every escape (the display form
    // leaves backslashes bare).
    TBytes Body(static_cast<size_t>(O.EstimatedByteSize()));
    // The body is first made as large as the estimate. ToBytes returns how many bytes it wrote,
    // and cutting the body to that count keeps unused bytes off the end of the post.
    Body.resize(static_cast<size_t>(O.ToBytes(Body, 0)));
    R.FormParams = AnsiString(Body.begin(), Body.end());
    // A refusal arrives as an exception, and turning it into text lets a test compare it like a
    // reply. The prefix is 8 characters long, which the range test relies on when it cuts it off
    // with substr(8).
    try {
      return CallEndpoint("post_profilesettings.php", R).ContentText;
    } catch (const Exception& E) {
      return "raised: " + UTF8Encode(E.Message());
    }
  }
  // Every row's text in the stored profile (passwords included), by name.
  static std::map<std::string, std::string> RowTexts(const std::string& Name) {
    return ProfileRowTexts(Name, true);
  }
  TAppRun Program(std::vector<std::string> Args) {
    // The program is a run of its own, so it is pointed at the INI file that holds the fixture's
    // profiles. Args is a copy, so the caller's list does not grow.
    Args.push_back("/INI=" + Tmp.File("cfg.ini"));
    return RunApp(Args, Tmp.File("home"), Tmp.path());
  }
  // The rows SHOW lists (its INI section) and the whole of what it wrote.
  std::map<std::string, std::string> Shown(const std::string& Name, std::string& Whole) {
    const TAppRun R = Program({"SHOW", Name});
    EXPECT_EQ(R.Exit, 0) << R.Output;
    Whole = R.Output;
    std::map<std::string, std::string> Rows;
    // If the XML part is not found, To is npos, and To - From is still at least as large as the
    // text that is left, so substr takes everything to the end. Without the settings section the
    // map stays empty, and the callers see their rows as not listed.
    const size_t From = R.Output.find("Profile Settings"), To = R.Output.find("Profile XML");
    if (From == std::string::npos) return Rows;
    std::istringstream In(R.Output.substr(From, To - From));
    // A line is cut at its first "=", so the value may hold more of them: the settings of a side
    // with "Port=2222" in them stay whole. Lines that begin with "[" are section heads.
    for (std::string Line; std::getline(In, Line);)
      if (const size_t Eq = Line.find('='); Eq != std::string::npos && Line[0] != '[')
        Rows[Line.substr(0, Eq)] = Line.substr(Eq + 1);
    // The next run is in the XML form only (its own elements "<Row>text</Row>").
    if (To == std::string::npos) return Rows;
    std::istringstream Xml(R.Output.substr(To));
    for (std::string Line; std::getline(Xml, Line);) {
      // Takes elements that open and close on one line. A line with just a closing tag has its
      // first "<" and its "</" at the same place, ahead of the ">", so End is less than Close and
      // the line is skipped.
      const size_t Open = Line.find('<'), Close = Line.find('>'), End = Line.find("</");
      if (Open == std::string::npos || Close == std::string::npos || End == std::string::npos ||
          End < Close)
        continue;
      // emplace leaves a row alone that the INI section has already given, so the XML form adds
      // what is not there yet, such as NextDateTime.
      Rows.emplace(Line.substr(Open + 1, Close - Open - 1),
                   Line.substr(Close + 1, End - Close - 1));
    }
    return Rows;
  }
};

std::set<std::string> TableRowNames() {
  std::set<std::string> S;
  // An empty profile is enough to list the names, since registering the fields needs no stored
  // one. The names are copied into the set before FreeTheFields lets the fields go.
  tSyncProfileInfo P;
  P.RegisterTheFields();
  for (int32_t i = 0; i < P.FieldCount(); ++i)
    S.insert(UTF8Encode(P.FieldInfo(i).FName));
  P.FreeTheFields();
  return S;
}

TEST(WebSettingRowTables, EveryRowOfTheTableIsCarriedOrNamedOnce) {
  const std::set<std::string> Table = TableRowNames();
  // Counts how often the two tables name a row; 1 is the right count. Reading Placed[R] for a row
  // in neither table adds it with 0, which fails as neither carried nor named. As such an R comes
  // from the setting table, the new entry passes the last loop, which looks for the opposite:
  // names here that the setting table does not have.
  std::map<std::string, int> Placed;
  for (const TCarried& C : CarriedRows())
    ++Placed[C.Row];
  for (const TNotCarried& N : NotCarriedRows())
    ++Placed[N.Row];
  for (const std::string& R : Table)
    EXPECT_EQ(Placed[R], 1) << R
                            << (Placed[R] ? " is placed twice" : " is neither carried nor named");
  for (const auto& [R, N] : Placed)
    EXPECT_TRUE(Table.count(R)) << R << " is no row of the setting table";
}

TEST(WebSettingRowTables, EveryNumberRowWithARangeIsInTheRangeTable) {
  // Holds the rows expected to have a range. The comparison works both ways: a number row with a
  // refused probe must be listed, and a listed one must have a value refused.
  std::set<std::string> Listed;
  for (const TRanged& R : RangedRows())
    Listed.insert(R.Row);
  tSyncProfileInfo P;
  P.RegisterTheFields();
  for (int32_t i = 0; i < P.FieldCount(); ++i) {
    const tFieldInfoObject& Row = P.FieldInfo(i);
    if (Row.FType != qvtypeInteger && Row.FType != qvtypeInt64) continue;
    const std::string Name = UTF8Encode(Row.FName);
    bool Refused = false;
    // A row counts as having a range if one of these four values is refused. SplitLargeFiles takes
    // 0 and INT32_MAX and is found by the two negative ones; MaxVersions, which begins at 1, is
    // refused at 0 as well.
    for (int64_t V : {int64_t(INT32_MIN), int64_t(-1), int64_t(0), int64_t(INT32_MAX)}) {
      int32_t V32 = static_cast<int32_t>(V);
      int64_t V64 = V;
      // A copy of the row is pointed at a local number, so the probes leave the profile's own
      // field alone. The address has to go with the type: a 32-bit row gets V32 and a 64-bit row
      // V64, or the wrong number of bytes would be read.
      tFieldInfoObject F = Row;
      F.FAddress = Row.FType == qvtypeInteger ? static_cast<void*>(&V32) : &V64;
      Refused = Refused || !SettingValueRefused(F).empty();
    }
    EXPECT_EQ(Refused, Listed.count(Name) > 0)
        << Name << (Refused ? " has a range the test does not know" : " has no range");
  }
  P.FreeTheFields();
  // Each range as the table gives it: both ends taken, one past refused.
  for (const TRanged& R : RangedRows()) {
    // Filled in with name, type and address alone, so the range has to follow from these. The type
    // is worked out from Max: 2147483647 still gives a 32-bit row, and in this table
    // SplitLargeFiles is the one row taken as 64 bits wide.
    tFieldInfoObject F;
    F.FName = UTF8Decode(R.Row);
    const bool Wide = R.Max > INT32_MAX;
    F.FType = Wide ? qvtypeInt64 : qvtypeInteger;
    int32_t V = 0;
    int64_t V64 = 0;
    F.FAddress = Wide ? static_cast<void*>(&V64) : &V;
    // Sets both numbers, whichever of them F points at. For the 32-bit rows nothing is cut off, as
    // the values tried there run from -1 to 2147483647.
    auto Takes = [&](int64_t X) {
      V = static_cast<int32_t>(X);
      V64 = X;
      return SettingValueRefused(F).empty();
    };
    EXPECT_TRUE(Takes(R.Min) && Takes(R.Max)) << R.Row;
    EXPECT_FALSE(Takes(R.Min - 1)) << R.Row;
    // The step past Max is left out for two rows that have no such number in their type:
    // 2147483647 + 1 for FilesPerPackage, and INT64_MAX + 1 for SplitLargeFiles, which would
    // overflow. For the others Max + 1 may be taken just when it is the extra value Also.
    if (R.Max < INT32_MAX) EXPECT_EQ(Takes(R.Max + 1), R.Max + 1 == R.Also) << R.Row;
    // For UnattendedDeleteMaxPercent 110 is taken and 111 refused; for SplitLargeFiles 0 is taken
    // and 1 refused. This shows Also to be a single value and not the start of a second range.
    if (R.Also >= 0) {
      EXPECT_TRUE(Takes(R.Also)) << R.Row;
      EXPECT_FALSE(Takes(R.Also + 1)) << R.Row;
    }
  }
}

TEST_F(WebSettingRows, EveryCarriedRowRoundTripsThroughTheSaveShowAndTheReplies) {
  // Each form's keys, merged into the form the browser has, and posted.
  std::map<std::string, std::string> NameNow; // stored name -> name after the posts
  // Mirror, Ravel, Mover and Remote get one entry apiece, as emplace ignores the further forms of
  // Mover and Remote.
  for (const TForm& F : Forms)
    NameNow.emplace(F.Profile, F.Profile);
  const auto& Rows = CarriedRows();
  for (int Fi = 0; Fi < static_cast<int>(std::size(Forms)); ++Fi) {
    const TForm& F = Forms[Fi];
    SCOPED_TRACE(std::string(F.Profile) + " through " + F.FormName);
    const std::string Was = NameNow.at(F.Profile);
    // Fetched just before it is posted, so the later forms of Mover and Remote start from what the
    // earlier posts stored and not from the defaults.
    auto O = FormOf(Was, F);
    std::string Name = Was;
    std::map<std::string, std::string> Posted;
    for (const TCarried& C : Rows) {
      if (C.Form != Fi) continue;
      for (const TKey& K : C.Keys) {
        const std::string V = Expanded(K.Value);
        // Several rows may depend on one key: LabelTargetVolume and TargetVolumeLabel both post
        // the volume label. It is set once, and a second value that differs is reported and not
        // posted, because the row asking for it would then be checked against something the form
        // never held.
        if (Posted.count(K.Key)) {
          EXPECT_EQ(Posted[K.Key], V) << C.Row << " posts " << K.Key << " apart";
          continue;
        }
        Posted[K.Key] = V;
        // Save writes ProfileName itself, so a new name has to reach it through its Name argument
        // and would be lost in O.
        if (std::string(K.Key) == "ProfileName")
          Name = V;
        else
          Set(*O, K.Key, UTF8Decode(V));
      }
    }
    // Ends the test on a refusal, because otherwise the checks further down would fail one by one
    // for the rows of this form and hide the cause.
    ASSERT_EQ(Save(*O, Name, Was, F.FormName), "Edited");
    NameNow[F.Profile] = Name;
  }

  // SHOW of each profile, and the stored texts of its secrets.
  std::map<std::string, std::map<std::string, std::string>> ShownRows, StoredRows;
  std::map<std::string, std::string> ShowText;
  // Read after the last post, so a profile posted through several forms shows the result of them
  // together. The results are kept under the name from Forms, which the rows refer to, even if the
  // profile is stored under another name by now.
  for (const auto& [Stored, Name] : NameNow) {
    ShownRows[Stored] = Shown(Name, ShowText[Stored]);
    StoredRows[Stored] = RowTexts(Name);
  }
  for (const TCarried& C : Rows) {
    const std::string P = Forms[C.Form].Profile;
    const std::string Want = Expanded(C.Shown);
    const auto& S = ShownRows[P];
    const auto Got = S.find(C.Row);
    // A secret is checked in three ways: SHOW does not list its row, its text is found nowhere
    // else in SHOW's output, and the stored profile does hold it. The last one matters because a
    // password lost on the way would pass the first two.
    if (Want[0] == '#') {
      EXPECT_EQ(Got, S.end()) << C.Row << " is a secret that SHOW lists";
      EXPECT_EQ(ShowText[P].find(Want.substr(1)), std::string::npos) << C.Row;
      EXPECT_EQ(StoredRows[P][C.Row], Want.substr(1)) << C.Row << " as stored";
      continue;
    }
    // Has to come before the comparisons below, which read through Got and need it to point at a
    // row. The loop goes on, so one run names all rows that SHOW leaves out.
    if (Got == S.end()) {
      ADD_FAILURE() << C.Row << " is not listed by SHOW of " << P;
      continue;
    }
    if (Want[0] == '~') {
      std::istringstream Parts(Want.substr(1));
      for (std::string Part; std::getline(Parts, Part, '|');)
        EXPECT_NE(Got->second.find(Part), std::string::npos)
            << C.Row << " shown as " << Got->second << " lacks " << Part;
    } else {
      EXPECT_EQ(Got->second, Want) << C.Row << " shown by SHOW of " << P;
    }
  }
  // The secrets posted are nowhere in SHOW's text.
  for (const auto& [P, Text] : ShowText)
    for (const char* Secret : {"s3cret!", "pw-one", "pw-two", "zip-secret"})
      EXPECT_EQ(Text.find(Secret), std::string::npos) << Secret << " in SHOW of " << P;

  // The replies give every posted key back.
  const std::string Marker = UTF8Encode(UnicodeString(WebPasswordMarker));
  for (int Fi = 0; Fi < static_cast<int>(std::size(Forms)); ++Fi) {
    const TForm& F = Forms[Fi];
    // Nothing is posted from this object, so Dialog is enough and the stamp is not needed. The
    // right side's HTTP dialog is asked for as well, although the Box dialog was posted after it,
    // and it still has to give back the HTTP values.
    auto O = F.Side ? Dialog(NameNow.at(F.Profile), F) : Opened(NameNow.at(F.Profile));
    for (const TCarried& C : Rows) {
      if (C.Form != Fi) continue;
      for (const TKey& K : C.Keys) {
        if (K.Reply && std::string(K.Reply) == "-") continue;
        // Three cases: the key of DeleteDeselected expects the "true" that was posted, a password
        // key expects the marker and not the password, and the speed limit posted as "2.5" expects
        // the literal "2.500".
        const std::string Want = !K.Reply                             ? Expanded(K.Value)
                                 : std::string(K.Reply) == "(marker)" ? Marker
                                                                      : std::string(K.Reply);
        EXPECT_EQ(Field(*O, K.Key), Want) << K.Key << " of " << C.Row << " in the reply";
      }
    }
  }

  // Saved again as the replies give them, nothing changes (but the time of
  // the save). A dialog of a side that a later dialog gave another protocol
  // is not the side's any more.
  for (int Fi = 0; Fi < static_cast<int>(std::size(Forms)); ++Fi) {
    const TForm& F = Forms[Fi];
    // With Forms as it stands this leaves out one entry, the HTTP dialog for the right side of
    // Remote, which the Box dialog follows. The SSH dialog is for the left side and is tried, and
    // the editor's forms have no Side and so are not left out.
    bool Replaced = false;
    for (int Later = Fi + 1; Later < static_cast<int>(std::size(Forms)); ++Later)
      Replaced = Replaced ||
                 (F.Side && Forms[Later].Side && std::string(F.Profile) == Forms[Later].Profile &&
                  std::string(F.Side) == Forms[Later].Side);
    if (Replaced) continue;
    const std::string Name = NameNow.at(F.Profile);
    // The texts include the passwords. The reply carries the marker in their place, so this also
    // shows that posting the marker back keeps the stored password and does not store the marker
    // itself.
    auto Before = RowTexts(Name);
    auto O = FormOf(Name, F);
    ASSERT_EQ(Save(*O, Name, Name, F.FormName), "Edited") << F.FormName;
    auto After = RowTexts(Name);
    Before.erase("LastModified");
    After.erase("LastModified");
    // A row that is gone from After reads as empty through the index operator, and so it fails if
    // it had a text before.
    for (const auto& [Row, Text] : Before)
      EXPECT_EQ(After[Row], Text) << Row << " of " << Name << " changed by saving " << F.FormName
                                  << " unchanged";
  }
}

TEST_F(WebSettingRows, RowsTheEditorDoesNotCarryAreNeitherShownNorLost) {
  // The reply with the rows at their defaults, which the later replies are measured against. That
  // works because the end of the loop puts back what it changed.
  auto Reply0 = Pairs(*Opened("Quiet"));
  for (const TNotCarried& N : NotCarriedRows()) {
    SCOPED_TRACE(N.Row);
    {
      // The value goes into the stored profile through the setting table, without the editor. The
      // block ends the life of this P before the profile is read and saved again by the endpoints.
      tSyncProfileInfo P(u"Quiet");
      ASSERT_TRUE(P.ReadFromRegistry(false, false));
      P.RegisterTheFields();
      const int32_t i = P.IndexOfFieldName(UTF8Decode(N.Row));
      ASSERT_GE(i, 0);
      if (N.WithRow)
        ASSERT_TRUE(P.SetFieldValueText(P.IndexOfFieldName(UTF8Decode(N.WithRow)),
                                        UTF8Decode(N.WithValue), nullptr));
      ASSERT_TRUE(P.SetFieldValueText(i, UTF8Decode(N.Value), nullptr));
      P.FreeTheFields();
      P.SaveToRegistry(true);
    }
    const std::string Given = RowTexts("Quiet")[N.Row];
    // Stored as set (what a save may do to it is After's).
    if (!N.After) ASSERT_EQ(Given, N.Value) << "set through the table";
    auto O = Opened("Quiet");
    // If a key of the reply changes along with the row, the editor does show it, and the row
    // belongs in CarriedRows. ProfileStamp is left out, as it goes with the saved state of the
    // profile and not with a setting.
    for (const auto& [Key, Text] : Pairs(*O))
      if (Key != "ProfileStamp")
        EXPECT_EQ(Text, Reply0[Key])
            << N.Row << " changes the reply's " << Key << ": the editor carries it";
    ASSERT_EQ(Save(*O, "Quiet", "Quiet", EditorForm), "Edited");
    // There are three outcomes. Without After the text has to be the one from before the save. "*"
    // accepts whatever is there, since LastModified is stamped anew. Other texts are compared as
    // given, so AutoUnzip must read No.
    const std::string After = RowTexts("Quiet")[N.Row];
    if (!N.After)
      EXPECT_EQ(After, Given) << N.Row << " lost by a save of the editor";
    else if (std::string(N.After) != "*")
      EXPECT_EQ(After, N.After) << N.Row;
    // Back to what it was for the next row.
    tSyncProfileInfo P(u"Quiet");
    // Read from the store again, so that what the editor's save wrote stays and just the rows
    // named below are reset. WithRow may be null and is then passed over. Without the reset the
    // next row would be compared with a reply that is not its starting point.
    ASSERT_TRUE(P.ReadFromRegistry(false, false));
    P.RegisterTheFields();
    for (const char* R : {N.Row, N.WithRow})
      if (R) {
        const int32_t i = P.IndexOfFieldName(UTF8Decode(R));
        P.SetFieldValueText(i, P.FieldInfo(i).FDefault, nullptr);
      }
    P.FreeTheFields();
    P.SaveToRegistry(true);
  }
}

TEST_F(WebSettingRows, RangedRowsOnePastEitherEndAreRefusedWithAddsMessageAndNothingStored) {
  // Gathers the refused settings for a single run of ADD. The name and the two sides are in order,
  // so the settings are what ADD has to object to.
  std::vector<std::string> AddArgs = {"ADD", "/NEWNAME=Refused", "/LEFT=" + Tmp.File("left") + "/",
                                      "/RIGHT=" + Tmp.File("right") + "/"};
  struct TTried {
    std::string Row, Setting, Said;
  };
  // Keeps the editor's words until ADD has run, since they are looked for in its output at the
  // end.
  std::vector<TTried> Tried;
  for (const TRanged& R : RangedRows()) {
    if (!R.Key) continue;
    const TForm& F = Forms[R.Form];
    const std::string Name = F.Profile;
    // Gives -1, 101 and 111 for UnattendedDeleteMaxPercent, and 10485759 and 1 for
    // SplitLargeFiles. FilesPerPackage gets 0 alone, as its upper end is the largest 32-bit
    // number.
    std::vector<int64_t> Past = {R.Min - 1};
    if (R.Max < INT32_MAX) Past.push_back(R.Max + 1);
    if (R.Also >= 0) Past.push_back(R.Also + 1);
    for (int64_t V : Past) {
      // A step past one bound can land on a value that is allowed after all, for instance if Also
      // came right after Max. Such a value would be stored and is therefore not posted.
      if (V == R.Also || (V >= R.Min && V <= R.Max)) continue;
      SCOPED_TRACE(std::string(R.Row) + " " + std::to_string(V));
      const auto Before = RowTexts(Name);
      auto O = FormOf(Name, F);
      // Set before the number itself, so that the range is the one thing wrong with the post. For
      // most rows the list is empty.
      for (const TKey& K : R.With)
        Set(*O, K.Key, UTF8Decode(K.Value));
      Set(*O, R.Key, UTF8Decode(std::to_string(V)));
      const std::string Said = Save(*O, Name, Name, F.FormName);
      // rfind with position 0 looks at the start alone, so this asks whether the text begins with
      // the prefix. A post that went through would give "Edited" and end the test here.
      ASSERT_EQ(Said.rfind("raised: ", 0), 0u) << Said;
      EXPECT_NE(Said.find(R.Row), std::string::npos) << Said;
      // Unlike in the other tests LastModified is not taken out, so even a save that changed
      // nothing else can give itself away by its new time.
      EXPECT_EQ(RowTexts(Name), Before) << "stored after " << Said;
      const std::string Setting = std::string(R.Row) + "=" + std::to_string(V);
      AddArgs.push_back(Setting);
      // substr(8) drops "raised: " and leaves the bare message, which ADD has to print in the same
      // words.
      Tried.push_back({R.Row, Setting, Said.substr(8)});
    }
  }
  // ADD refuses each value with the same words (one run for them all).
  const TAppRun Added = Program(AddArgs);
  // ADD has to report all the refused settings of this one run. If it stopped at the first, the
  // messages of the others would not be found in its output.
  EXPECT_NE(Added.Exit, 0);
  for (const TTried& T : Tried)
    EXPECT_NE(Added.Output.find(T.Said), std::string::npos)
        << T.Setting << ": the editor said " << T.Said << "\nADD said: " << Added.Output;
  // A refused ADD must leave no profile behind, although its name and folders were acceptable.
  EXPECT_FALSE(Stored(u"Refused"));

  // The compression level is a choice of names: a name the form does not
  // offer leaves the stored level.
  auto O = Opened("Mirror");
  // The posts to Mirror before this one were refused, so it still holds the 3 it was stored with.
  // An unknown name is not treated as an error like a number out of range: the save goes through
  // and the level stays.
  Set(*O, "Zipping_CompressionLevelWidget", u"Zipping_Ultra_Mode");
  ASSERT_EQ(Save(*O, "Mirror", "Mirror", EditorForm), "Edited");
  EXPECT_EQ(RowTexts("Mirror")["ZipCompressionLevel"], "3");
}

// The recipients are an 8-bit text: UTF-8, as the mail reads them. The
// command line, SHOW and the editor read a non-ASCII one alike, and one
// stored in single bytes (as older versions did) still reads as it was.
TEST_F(WebSettingRows, ANonAsciiRecipientReadsAlikeOnTheCommandLineAndInTheEditor) {
  // The umlaut is written as its two UTF-8 bytes, c3 b6, so the expected text does not depend on
  // how the source file is read. The name and the address both hold it.
  const std::string Jorg = "J\xc3\xb6rg <j\xc3\xb6rg@example.org>";
  const TAppRun Changed = Program({"CHANGE", "Quiet", "OverrideRecipients=" + Jorg});
  ASSERT_EQ(Changed.Exit, 0) << Changed.Output;
  EXPECT_EQ(Field(*Opened("Quiet"), "Job_OverrideRecipients"), Jorg);
  std::string Whole;
  EXPECT_EQ(Shown("Quiet", Whole)["OverrideRecipients"], Jorg);
  {
    tSyncProfileBase P;
    ASSERT_TRUE(ReadBack(u"Quiet", P));
    EXPECT_EQ(P.OverrideRecipients, Jorg);
    // The byte f6 is the same letter in Latin-1 and is not valid UTF-8 here. It is put into the
    // profile directly, since the command line has just been shown to store UTF-8. SHOW and the
    // editor both have to turn it into the two-byte form.
    P.OverrideRecipients = "j\xf6rg@example.org";
    P.SaveToRegistry(true);
  }
  EXPECT_EQ(Shown("Quiet", Whole)["OverrideRecipients"], "j\xc3\xb6rg@example.org");
  auto O = Opened("Quiet");
  EXPECT_EQ(Field(*O, "Job_OverrideRecipients"), "j\xc3\xb6rg@example.org");
}

// A side's dialog of any protocol, once saved with its boxes changed, saved
// again as its reply gives it changes no row: pressing OK on a dialog one
// only looked at keeps the side as it was.
TEST_F(WebSettingRows, EveryProtocolDialogSavedUnchangedKeepsEveryRow) {
  // Every row, and the sides' settings whole (a local side's row shows none).
  const auto Snapshot = [] {
    auto R = RowTexts("Quiet");
    R.erase("LastModified");
    tSyncProfileBase P;
    EXPECT_TRUE(ReadBack(u"Quiet", P));
    // The keys with a space in them are no rows of the table. They go into the same map so that
    // one loop can compare them together with the rows.
    R["left side"] = UTF8Encode(FTPSettingsToText(P.LeftFTPSettings, true, false));
    R["right side"] = UTF8Encode(FTPSettingsToText(P.RightFTPSettings, true, false));
    R["SSH options"] = UTF8Encode(SSHOptionsToText(P.SSHOpt));
    return R;
  };
  for (const char* Protocol :
       {"FTP", "SSH", "WebDAV", "HTTP", "Amazon S3", "Azure", "SugarSync", "Rackspace", "MediaFire",
        "B2", "Glacier", "RSync", "Google Drive", "OneDrvNew", "DropBoxV2", "Box"}) {
    for (const char* Side : {"LEFT", "RIGHT"}) {
      SCOPED_TRACE(std::string(Protocol) + " " + Side);
      const std::string FormName = std::string("internet_settings_") + Side + "_" + Protocol;
      // F holds a bare pointer into FormName, so the string has to live as long as F does; both
      // belong to the same pass of the loop.
      const TForm F{"Quiet", FormName.c_str(), Side, Protocol};
      const std::string SideRow = std::string(Side) == "LEFT" ? "left side" : "right side";
      // First every box of the dialog turned over, which the side shows.
      const std::string Was = Snapshot()[SideRow];
      // Quiet is not reset between the passes: 16 protocols on two sides make 32 of them, and each
      // starts from the profile as the one before left it. What counts is therefore the state
      // before and after the second save of the same pass.
      auto First = FormOf("Quiet", F);
      // A box is recognised by its value, the text true or false, so one that is added to a dialog
      // gets turned over without a list of keys here. The other keys are posted back as they came.
      for (const auto& [Key, Text] : Pairs(*First))
        if (Text == "\"true\"" || Text == "\"false\"")
          Set(*First, Key, Text == "\"true\"" ? u"false" : u"true");
      ASSERT_EQ(Save(*First, "Quiet", "Quiet", F.FormName), "Edited");
      const auto Before = Snapshot();
      // Keeps the test from passing for no reason: if the dialog's boxes were ignored, the second
      // save would leave the rows alone whatever it did with them.
      EXPECT_NE(Before.at(SideRow), Was) << "the dialog's boxes changed nothing of the side";
      // Fetched after the first save and posted with its settings untouched, like a dialog that is
      // opened and closed with OK.
      auto Again = FormOf("Quiet", F);
      ASSERT_EQ(Save(*Again, "Quiet", "Quiet", F.FormName), "Edited");
      auto After = Snapshot();
      for (const auto& [Row, Text] : Before)
        EXPECT_EQ(After[Row], Text) << Row;
    }
  }
}

// The editor's form likewise: every box turned over and saved, then saved
// again as the reply gives it, changes nothing.
TEST_F(WebSettingRows, TheEditorSavedUnchangedAfterEveryBoxTurnedOverKeepsEveryRow) {
  // Twice: from the defaults, and back from every box turned over.
  for (int Round = 0; Round < 2; ++Round) {
    SCOPED_TRACE("round " + std::to_string(Round + 1));
    // The first round turns the defaults over, and the second turns the stored result over once
    // more, so that a setting which gets lost in just one of its two positions is noticed as well.
    auto First = Opened("Quiet");
    for (const auto& [Key, Text] : Pairs(*First))
      if (Text == "\"true\"" || Text == "\"false\"")
        Set(*First, Key, Text == "\"true\"" ? u"false" : u"true");
    ASSERT_EQ(Save(*First, "Quiet", "Quiet", EditorForm), "Edited");
    auto Before = RowTexts("Quiet");
    auto Again = Opened("Quiet");
    ASSERT_EQ(Save(*Again, "Quiet", "Quiet", EditorForm), "Edited");
    auto After = RowTexts("Quiet");
    Before.erase("LastModified");
    After.erase("LastModified");
    for (const auto& [Row, Text] : Before)
      EXPECT_EQ(After[Row], Text) << Row;
    // Save has added fields such as Action to Again, so the loop below goes over the keys of a
    // fresh reply and looks them up here. It shows that the reply has settled too, and not just
    // the stored rows.
    const auto Reply = Pairs(*Again);
    for (const auto& [Key, Text] : Pairs(*Opened("Quiet")))
      if (Key != "ProfileStamp") EXPECT_EQ(Text, Reply.at(Key)) << Key;
  }
}

// A name the moved-files widget does not offer changes neither the action
// nor the detection (which the next save of the reply would change back).
TEST_F(WebSettingRows, AMovedFilesChoiceTheFormDoesNotOfferChangesNothing) {
  auto O = Opened("Quiet");
  // Detection is switched off first and found to be off, so that an unknown name falling back to
  // one of the moving choices would show as a change.
  Set(*O, "RavelmarkMoveSettingsWidget", u"Rvm_Moved_Off_Mode");
  ASSERT_EQ(Save(*O, "Quiet", "Quiet", EditorForm), "Edited");
  const auto Off = RowTexts("Quiet");
  ASSERT_EQ(Off.at("DetectMovedFiles"), "No");
  O = Opened("Quiet");
  // The post is accepted in spite of the unknown name. What has to hold is that both rows read as
  // the first save left them, as the message alone would not tell.
  Set(*O, "RavelmarkMoveSettingsWidget", u"Rvm_Moved_Sideways_Mode");
  ASSERT_EQ(Save(*O, "Quiet", "Quiet", EditorForm), "Edited");
  auto Now = RowTexts("Quiet");
  EXPECT_EQ(Now.at("DetectMovedFiles"), "No");
  EXPECT_EQ(Now.at("MovedFileAction"), Off.at("MovedFileAction"));
}

// A number a dialog's list does not offer is stored as the reply then shows
// it, so that saving that reply changes nothing.
TEST_F(WebSettingRows, AListChoiceADialogDoesNotOfferIsStoredAsTheReplyShowsIt) {
  // Posted is a list position that the dialog does not offer, and Shown is the position its reply
  // gives afterwards, which is 0 in these cases.
  const struct {
    const char* Protocol;
    const char* Key;
    const char* Posted;
    const char* Shown;
  } Cases[] = {
      {"WebDAV", "internet_protocol_WebDAV_adv_TimestampsForUploads", "6", "0"},
      {"WebDAV", "internet_protocol_WebDAV_AuthenticationComboIndex", "7", "0"},
      {"WebDAV", "internet_protocol_WebDAV_adv_strategyCombo", "5", "0"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Key);
    const std::string FormName = std::string("internet_settings_LEFT_") + C.Protocol;
    const TForm F{"Quiet", FormName.c_str(), "LEFT", C.Protocol};
    auto O = FormOf("Quiet", F);
    Set(*O, C.Key, UTF8Decode(C.Posted));
    ASSERT_EQ(Save(*O, "Quiet", "Quiet", F.FormName), "Edited");
    tSyncProfileBase P;
    ASSERT_TRUE(ReadBack(u"Quiet", P));
    // Taken after the first save. If the store had kept the posted 6 while the reply showed 0,
    // saving that reply would write 0 over it, and the comparison at the end would fail.
    const std::string Stored = UTF8Encode(FTPSettingsToText(P.LeftFTPSettings, true, false));
    auto Again = FormOf("Quiet", F);
    EXPECT_EQ(Field(*Again, C.Key), C.Shown);
    ASSERT_EQ(Save(*Again, "Quiet", "Quiet", F.FormName), "Edited");
    // P is read anew, because until then it holds the profile from before the second save.
    ASSERT_TRUE(ReadBack(u"Quiet", P));
    EXPECT_EQ(UTF8Encode(FTPSettingsToText(P.LeftFTPSettings, true, false)), Stored);
  }
}

} // namespace websettingrowstest
