#include "WebProfileJson.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

#include "ProtocolRecords.h"
#include "QVAnsiStrings.h"
#include "QVGlobal.h"
#include "QVJSON.h"
#include "QVUtilsDates.h"
#include "QVUtilsNumbers.h"
#include "SyncFileStuffTexts.h"
#include "SyncFileStuffUrls.h"
#include "SyncProfileBaseClass.h"
#include "SyncProfileInfoClass.h"
#include "SyncProfileOptions.h"
#include "SyncProfileSchedule.h"
#include "WebJson.h"
#include "WebMasksJson.h"
#include "WebSession.h"

// The helpers in a namespace of their own: the room's sources are compiled in
// batches, where file-local names of the files would meet.
namespace webprofilejson {

// ---- writing ----

class TPairs {
public:
  // Value is the JSON text already escaped.
  void Raw(const char16_t* Key, const UnicodeString& Value) {
    S += u'"';
    S += Key;
    S += u"\":\"";
    S += Value;
    S += u"\",";
  }
  void Text(const char16_t* Key, const UnicodeString& V) { Raw(Key, JsonEscapeW(V)); }
  // An 8-bit text: UTF-8, or (stored so by older versions) a byte a character.
  void Ansi(const char16_t* Key, const AnsiString& V) {
    Text(Key, IsValidUTF8(V.data(), V.size()) ? UTF8Decode(V) : AnsiBytesToWide(V));
  }
  void Bool(const char16_t* Key, bool V) { Raw(Key, JsonEscapeW(BoolToJsonText(V))); }
  void Int(const char16_t* Key, int32_t V) { Raw(Key, JsonEscapeW(IntToJsonText(V))); }
  void Int64(const char16_t* Key, int64_t V) { Raw(Key, JsonEscapeW(Int64ToJsonText(V))); }
  void Float(const char16_t* Key, double V) { Raw(Key, JsonEscapeW(FloatToJsonText(V, 3))); }
  void Time(const char16_t* Key, TDateTime V) { Raw(Key, JsonEscapeW(TimeToJsonText(V))); }
  void DateTime(const char16_t* Key, TDateTime V) { Raw(Key, JsonEscapeW(DateTimeToJsonText(V))); }
  // A value that is JSON of its own (an array).
  void Json(const char16_t* Key, const UnicodeString& V) {
    S += u'"';
    S += Key;
    S += u"\":";
    S += V;
    S += u',';
  }
  UnicodeString S;
};

// A radio table: names and the setting values they stand for.
template <class T> struct TRadio {
  const char16_t* Name;
  T Value;
};

template <class T, size_t N> UnicodeString RadioName(const TRadio<T> (&Table)[N], T V) {
  for (const auto& R : Table)
    if (R.Value == V) return R.Name;
  return UnicodeString();
}

// True when Name is in the table; V then takes its value.
template <class T, size_t N>
bool RadioValue(const TRadio<T> (&Table)[N], const UnicodeString& Name, T& V) {
  for (const auto& R : Table)
    if (Name == R.Name) {
      V = R.Value;
      return true;
    }
  return false;
}

const TRadio<tMoveModes> MoveModeNames[] = {
    {u"mmMoveNormal_Mode", mmMoveNormal},
    {u"mmOverwriteDest_Mode", mmOverwriteDest},
    {u"mmRenameSource_Mode", mmRenameSource},
    {u"mmDeleteIdenticalSource_Mode", mmDeleteIdenticalSource},
};
const TRadio<TMVActions> RavelmarkMoveNames[] = {
    {u"Rvm_Moved_Off_Mode", mvaNot},
    {u"Rvm_Moved_Fully_Automatic_Mode", mvaSmartAdjust},
    {u"Rvm_Moved_Adjust_On_Left_Mode", mvaAdjustOnLeft},
    {u"Rvm_Moved_Adjust_On_Right_Mode", mvaAdjustOnRight},
};
const TRadio<TMVActions> FilesMovedNames[] = {
    {u"Files_Right_Radio_Mode", mvaAdjustOnRight},
    {u"Files_Left_Radio_Mode", mvaAdjustOnLeft},
    {u"Files_Automatic_Radio_Mode", mvaSmartAdjust},
};
const TRadio<TSCActions> DeletedNames[] = {
    {u"Rvm_Deleted_Copy_Back_Mode", scaCopyAsUsual},
    {u"Rvm_Deleted_Ignore_Mode", scaNothing},
    {u"Rvm_Deleted_Move_IntoFolder_Mode", scaDelete},
    {u"Rvm_Deleted_DeletePermamently_Mode", scaDeletePermanently},
};
const TRadio<TDCActions> ConflictNames[] = {
    {u"Rvm_Confl_Copy_Latest_Mode", dcaTakeNewest},
    {u"Rvm_Confl_DoNothing_Mode", dcaNothing},
    {u"Rvm_Confl_AlwaysCopyLeftToRight_Mode", dcaCopySource2Dest},
    {u"Rvm_Confl_AlwaysCopyRightToLeft_Mode", dcaCopyDest2Source},
    {u"Rvm_Confl_Rename_Mode", dcaRenameOneSource},
    {u"Rvm_Confl_Prompt_Mode", dcaPrompt},
};
const TRadio<tVolumeShadowModes> ShadowNames[] = {
    {u"Do_not_Use_Radio_Mode", vsNone},
    {u"Use_to_copy_locked_files_Radio_Mode", vsLocked},
    {u"Use_for_all_files_Radio_Mode", vsAll},
    {u"Use_for_all_Create_Radio_Mode", vsEarly},
};
const TRadio<TSizeConflictAction> SizeConflictNames[] = {
    {u"Ask_Radio_Mode", scaAsk},
    {u"Copy_Left_To_Right_Radio_Mode", scaCopyLeftToRight},
    {u"Copy_Right_To_Left_Radio_Mode", scaCopyRightToLeft},
    {u"Copy_Larger_Files_Radio_Mode", scaCopyLargerFile},
};
const TRadio<TCheckBoxState> CheckStateNames[] = {
    {u"cbUnchecked", cbUnchecked},
    {u"cbChecked", cbChecked},
    {u"cbGrayed", cbGrayed},
};

const char16_t* const WeekdayKeys[7] = {u"Monday", u"Tuesday",  u"Wednesday", u"Thursday",
                                        u"Friday", u"Saturday", u"Sunday"};
const char16_t* const WeekdayNames[7] = {u"Montag",  u"Dienstag", u"Mittwoch", u"Donnerstag",
                                         u"Freitag", u"Samstag",  u"Sonntag"};

// The three texts of a deletion delay (days, hours, minutes).
void WriteDelay(TPairs& W, const char16_t* Days, const char16_t* Hours, const char16_t* Minutes,
                double Span) {
  const double Whole = std::trunc(Span);
  const double Fraction = Span - Whole;
  W.Int64(Days, static_cast<int64_t>(Whole));
  W.Int64(Hours, static_cast<int64_t>(std::trunc(Fraction * 24 + 1.0 / 120)));
  W.Int64(Minutes, static_cast<int64_t>(std::trunc(Fraction * 1440 + 0.5)) % 60);
}

UnicodeString PasswordForReply(const UnicodeString& Password) {
  return Password.empty() ? UnicodeString() : UnicodeString(WebPasswordMarker);
}

void WritePathsAndModes(TPairs& W, tSyncProfileBase& P) {
  W.Text(u"Name", P.Name);
  W.Text(u"LeftPath", PathWithMarkedPassword(P.StoredLeftPath));
  W.Text(u"RightPath", PathWithMarkedPassword(P.StoredRightPath));
  W.Text(u"LeftPathDisplay", DisplayPathOfStored(P.StoredLeftPath));
  W.Text(u"RightPathDisplay", DisplayPathOfStored(P.StoredRightPath));
  W.Bool(u"LTR", P.LeftToRight);
  W.Bool(u"RTL", P.RightToLeft);
  W.Bool(u"CaseSensitive", P.CaseSensitiveMode);
  W.Text(u"IncludeSubfoldersWidget", !P.Subfolders             ? u"NoneMode"
                                     : P.UseSubfolderSelection ? u"SelectedMode"
                                                               : u"AllMode");
  const bool Mirror = P.ExactMirrorDeletes || P.ExactMirrorOverwritesNewerFiles;
  W.Text(u"SyncOperationModeWidget", Mirror && P.MoveFilesMode == mmCopy ? u"Exact_Mirror_Mode"
                                     : P.UseReferenceList                ? u"Ravelmark_Mode"
                                     : P.MoveFilesMode != mmCopy         ? u"Move_Files_Mode"
                                                                 : u"Standard_Copying_Mode");
  W.Text(u"LeftProtocolName", ProtocolNameOfPath(P.StoredLeftPath, P.LeftFTPSettings));
  W.Text(u"RightProtocolName", ProtocolNameOfPath(P.StoredRightPath, P.RightFTPSettings));
  W.Text(u"SubfolderSelections", P.SubfolderSelections);
  W.Text(u"RavelmarkMoveSettingsWidget", RadioName(RavelmarkMoveNames, P.MVAction));
  W.Text(u"RavelmarkDeletedSettingsWidget", RadioName(DeletedNames, P.SCAction));
  W.Text(u"RavelmarkConflictingSettingsWidget", RadioName(ConflictNames, P.DCAction));
  W.Bool(u"Rvm_DetectUnchangedLeftCb", P.DetectUnchangedLeft);
  W.Bool(u"Rvm_DetectUnchangedRightCb", P.DetectUnchangedRight);
  W.Bool(u"Rvm_DetectServerSizeModsCb", P.DetectServerSizeMods);
  W.Bool(u"Rvm_BothNewConflictCb", P.BothNewConflict);
  W.Bool(u"Rvm_BothNewConflictCheckArchiveFlagAndTimestampCb",
         P.BothNewConflictCheckArchiveFlagAndTimestamp);
  W.Bool(u"Rvm_ConflictsAddNumberCb", P.ConflictsAddNumber);
  W.Bool(u"Rvm_ConflictsAddUserCb", P.ConflictsAddUser);
  W.Bool(u"Rvm_ConflictsAddTimeCb", P.ConflictsAddTime);
  W.Bool(u"Rvm_ConflictsAddDollarCb", P.ConflictsAddDollar);
  W.Text(u"RavelmarkConflictsIfExistsAddNumberWidget",
         P.ConflictsIfExistsAddNumber ? u"Rvm_Confl_UseNumbers_Mode" : u"Rvm_Confl_Replace_Mode");
  W.Bool(u"Mrr_ExactMirrorDeletesCb", P.ExactMirrorDeletes);
  W.Bool(u"Mrr_ExactMirrorOverwritesNewerFilesCb", P.ExactMirrorOverwritesNewerFiles);
  W.Bool(u"Mrr_DelayDeletionsCb", P.DelayDeletions);
  W.Bool(u"Mrr_DeleteNonMatchingFiltersCb", P.DeleteNonMatchingFilters);
  W.Bool(u"Mrr_DeleteDeselectedCb", P.DeleteDeselected);
  W.Bool(u"Mrr_DeleteNonMatchingMasksCb", P.DeleteNonMatchingMasks);
  WriteDelay(W, u"Mrr_DelayDelDays", u"Mrr_DelayDelHours", u"Mrr_DelayDelMinutes", P.DeletionDelay);
  WriteDelay(W, u"Mrr_OVDelayDelDays", u"Mrr_OVDelayDelHours", u"Mrr_OVDelayDelMinutes",
             P.OVDeletionDelay);
  W.Bool(u"Mrr_OVDelayDeletionsCb", P.DelayDeletions && P.DeletionDelay > P.OVDeletionDelay);
  W.Bool(u"Move_MoveByCopyingCb", P.MoveByCopying);
  W.Text(u"MoveFilesMode", RadioName(MoveModeNames, P.MoveFilesMode));
}

void WriteSchedule(TPairs& W, const tSyncProfileBase& P) {
  W.Bool(u"ScheduleThisProfile", P.ScheduledNormally);
  W.Int(u"ScheduleDays", P.Days);
  W.Int(u"ScheduleHours", P.Hours);
  W.Int(u"ScheduleMinutes", P.Mins);
  W.Int(u"ScheduleSec", P.Secs);
  W.Bool(u"SpecifyNextRun", P.SpecifyNextRun);
  W.Text(u"RunModeRadiogroupWidget", !P.RepeatAfter ? u"Run_only_Once_Radio_Mode"
                                     : P.Monthly    ? u"Repeat_monthly_Radio_Mode"
                                     : P.Days != 1 || P.Hours != 0 || P.Mins != 0 || P.Secs != 0
                                         ? u"Repeat_after_Radio_Mode"
                                         : u"Run_Every_Day_Radio_Mode");
  W.Bool(u"IntervalSpecification", P.IntervalIsIdleTimeBetweenRuns);
  W.Time(u"Run_Every_Day_Time_Input", P.OrigTimeOfDay);
  W.DateTime(u"NextRunDay_Input", P.NextDateTime);
  W.Time(u"NextRunTime_Input", P.OrigTimeOfDay);
  W.Bool(u"ScheduleRunUponWinLogin", P.RunUponStartUp);
  W.Bool(u"ScheduleRunUponShutdownAndLogOut", P.RunUponShutDown);
  W.Int(u"WarnIfProfileNotRunFor_Time_Input", P.WarnIfNotRunForDays);
  W.Bool(u"ScheduleRunMissedDaylyJob", P.HandleMissedJobs);
  W.Int(u"AddRandomDelay_Time_Input", P.RandomDelay);
  const char16_t* const TimeKeys[4] = {
      u"AdditionalTimes_Time_Input1", u"AdditionalTimes_Time_Input2",
      u"AdditionalTimes_Time_Input3", u"AdditionalTimes_Time_Input4"};
  const char16_t* const UseKeys[4] = {u"UseAdditionalTimes1", u"UseAdditionalTimes2",
                                      u"UseAdditionalTimes3", u"UseAdditionalTimes4"};
  for (int i = 0; i < 4; ++i)
    W.Time(TimeKeys[i], P.AdditionalTimes[i + 1]);
  for (int i = 0; i < 4; ++i)
    W.Bool(UseKeys[i], P.UseAdditionalTimes[i + 1]);
  for (int d = 0; d < 7; ++d)
    W.Bool(WeekdayKeys[d], (P.TimeWindow.Weekdays >> d) & 1);
  W.Bool(u"RunOnlyBetweenCb", P.TimeWindow.UseTimeWindow);
  W.Time(u"RunOnlyMinTime", P.TimeWindow.MinTime);
  W.Time(u"RunOnlyMaxTime", P.TimeWindow.MaxTime);
  W.Bool(u"IgnoreTimeWindowOnWeekends", P.TimeWindow.IgnoreTimeWindowOnWeekends);
  W.Bool(u"InterruptMiddleOfFile", P.TimeWindow.InterruptMiddleOfFile);
  W.Bool(u"StopRunningProfiles", P.TimeWindow.StopRunningProfiles);
  W.Bool(u"RealTimeSynchronization", P.MonitorChanges);
  W.Bool(u"RealContinuousSync", P.ContinuousSync);
  W.Bool(u"RealProfileAsSoonAsDriveAvailable", P.CheckNetwork);
  W.Text(u"Real_MonitoringRunOnlyOnceWidget",
         P.MonitoringRunOnlyOnce ? u"Real_Once_Mode" : u"Real_Repeatedly_Mode");
  W.Int(u"RealtimeDelaySeconds", P.RealtimeDelaySeconds);
  W.Bool(u"RealUseMinimumPause", P.UseMinimumPause);
  W.Int(u"RealPauseHours", P.PauseHours);
  W.Int(u"RealPauseMinutes", P.PauseMinutes);
  W.Int(u"RealPauseSeconds", P.PauseSeconds);
  W.Int(u"MonitoringIntervalSeconds", P.MonitoringIntervalSeconds % 60);
  W.Int(u"MonitoringIntervalMinutes", P.MonitoringIntervalSeconds / 60);
  W.Bool(u"RunCompletelyOnce", P.RunCompletelyOnce);
  W.Bool(u"RealtimeFolderMode", P.RealtimeFolderMode);
  W.Bool(u"RealTimeDeletions", P.RealTimeDeletions);
  W.Int(u"RealTimeDeletionsSafetyDelay", P.RealTimeDeletionsSafetyDelay);
  W.Bool(u"RealTimeRenames", P.RealTimeRenames);
  W.Bool(u"RealTimeIgnoreTempFiles", P.RealTimeIgnoreTempFiles);
  W.Int(u"FullRunBasedOnItemCount", P.FullRunBasedOnItemCount);
  W.Int(u"FullRunBasedOnTimeSeconds", P.FullRunBasedOnTimeSeconds);
  W.Text(u"VolumeShadowingRadiogroupWidget", RadioName(ShadowNames, P.VolumeShadowMode));
  W.Bool(u"FATakeAdminOwnership", P.TakeOwnershipAllowed);
  W.Bool(u"FADatabaseSafeCopy", P.DatabaseSafe);
  W.Bool(u"FAVerifyOpeningPriorCopy", P.CheckDestWriteable);
  W.Bool(u"FAIgnoreAccessDeniedFolders", P.IgnoreAccessDeniedFolders);
  W.Bool(u"FAIgnoreAccessDeniedFiles", P.IgnoreAccessDeniedFiles);
  W.Bool(u"FAIgnoreMissingFiles", P.IgnoreMissingFiles);
  W.Bool(u"FAIgnoreDeletionErrors", P.IgnoreDeletionErrors);
  W.Bool(u"FAIgnoreDeletingFolderErrors", P.IgnoreDeletingFolderErrors);
  W.Bool(u"WRWaitForFileAccess", P.Wait);
  W.Bool(u"WRWaitIfTransferProblem", P.TolerateDisconnections);
  W.Bool(u"WRAvoidRerunDueToLocked", P.AvoidLockedFilesRerun);
  W.Int(u"WRMaxReRuns", P.MaximumReruns);
  W.Int(u"WRRetryAfter", P.RetryAfterSeconds);
  W.Int(u"WRWaitUpToMin", P.WaitMinutes);
  W.Bool(u"WRBuildingFileList", P.RetryFileList);
  W.Bool(u"WRRunningTheProfile", P.RetryProfile);
  W.Text(u"WRReRunRadiogroupWidget", P.InfiniteReruns      ? u"Re_Run_Until_Success_Radio_Mode"
                                     : P.MaximumReruns > 1 ? u"Max_Re_Runs_Radio_Mode"
                                                           : u"Re_Run_Once_Radio_Mode");
}

UnicodeString SpeedLimitDaysJson(TAdvancedSpeedLimit& A) {
  UnicodeString S = u"[";
  for (int d = 0; d < 7; ++d) {
    if (!A.Active && A.FromTimes[d] == 0 && A.ToTimes[d] == 0 && A.MBPerSec[d] == 0) {
      A.FromTimes[d] = 1.0f / 3;
      A.ToTimes[d] = 0.75f;
      A.MBPerSec[d] = 1.0f;
    }
    if (d > 0) S += u',';
    auto Member = [&S](const char16_t* Name, const UnicodeString& V, bool Last) {
      S += u'"';
      S += Name;
      S += u"\" : \"";
      S += JsonEscapeW(V);
      S += Last ? u"\"" : u"\", ";
    };
    S += u"{ ";
    Member(u"days", WeekdayNames[d], false);
    Member(u"from", DurationSecondsText(A.FromTimes[d]), false);
    Member(u"to", DurationSecondsText(A.ToTimes[d]), false);
    Member(u"mbsec", FloatToJsonText(A.MBPerSec[d], 3), true);
    S += u'}';
  }
  return S + u"]";
}

void WriteComparisonAndFiles(TPairs& W, tSyncProfileBase& P) {
  W.Bool(u"ComparIgnoreSmallTimeDiff", P.IgnoreSmallTimeDifferences);
  W.Bool(u"ComparIgnoreExactHourTimeDiff", P.IgnoreExactHourDifferences);
  W.Bool(u"ComparIgnoreSeconds", P.IgnoreSeconds);
  W.Bool(u"ComparIgnoreTimestampAlltogether", P.IgnoreTimestamp);
  W.Bool(u"ComparAdjustTimestampOnly", P.AdjustTimestampOnly);
  W.Int(u"ComparIgnoreSec", P.MaxSecondsDiff);
  W.Int(u"ComparIgnoreHours", P.MaxExactHourDiff);
  W.Text(u"ComparWhenSizeIsDiffentRadiogroupWidget",
         RadioName(SizeConflictNames, P.SizeConflictAction));
  W.Bool(u"ComparMoreAlwaysCopyFiles", P.AlwaysCopy);
  W.Bool(u"ComparMoreBinaryComparison", P.BinaryCompMode == bcmStandard);
  W.Bool(u"ComparStripReadOnlyAttr", P.StripReadOnlyAttr);
  W.Bool(u"ComparMoreBinaryLeftSide", P.RemoteMD5VerificationLeft);
  W.Bool(u"ComparMoreBinaryRightSide", P.RemoteMD5VerificationRight);
  W.Bool(u"ComparMoreDetectHardLinks", P.DetectHardLinks);
  W.Bool(u"ComparMoreEnforceHardLinks", P.EnforceHardLinks);
  W.Bool(u"ComparMoreVerifySyncStatistics", P.VerifyResults);
  W.Bool(u"ComparMoreFileAttributeComparison", P.AttributeComparison);
  W.Bool(u"ComparMoreFolderAttributeComparison", P.ExtendedAttributeComparison);
  W.Bool(u"ComparMoreCaseSencivity", P.AdjustCase);
  W.Bool(u"ComparMoreFolderTimestampComparison", P.AdjustFolderTimes);
  W.Bool(u"FilesDetectMovedFiles", P.DetectMovedFiles);
  W.Bool(u"FilesDetectRenamedFiles", P.DetectRenamedFiles);
  W.Bool(u"FilesVerifyCopiedFiles", P.VerifyAfterCopy);
  W.Bool(u"FilesReCopyOnce", P.RetryOnFailedVerification);
  W.Bool(u"FilesDoNotScanDestination", P.DontScanDest);
  W.Bool(u"FilesBypassFilesBuffering", P.BypassOSFileBuffering);
  W.Bool(u"FilesProtectFromBeingReplaced", P.PreventZeroByteReplacements);
  W.Int(u"FilesNumberToCopyInparallel", P.MaxParallelCopiers);
  W.Text(u"FilesSplitLargeFiles", FormatByteSizeShort(P.SplitLargeFiles, 5));
  W.Bool(u"FilesAutomaticallyResume", P.AutoResume);
  W.Text(u"FilesDetectMovedFilesRadiogroupWidget", RadioName(FilesMovedNames, P.MVAction));
  W.Bool(u"FilesDeletions_OverwrittenFiles", P.RecycleOverwrittenFiles);
  W.Bool(u"FilesDeletions_DeletedFiles", P.RecycleDeletedFiles);
  W.Bool(u"FilesDeletions_MoveFilesToSFolder", P.DoMoveDeletedFilesIntoFolder);
  W.Bool(u"FilesDeletions_DeleteOlderVersionsPermamently", P.DeleteOlderVersionsPermanently);
  W.Bool(u"FilesDeletions_DoubleCheckNonExistence", !P.DontDoubleCheckDeletions);
  W.Bool(u"FilesDeletions_NeverDelete", P.DontDeleteFiles);
  W.Bool(u"FilesDeletions_DeleteBeforeCopying", P.DeleteBeforeCopying);
  W.Text(u"MoveDeletedFilesIntoFolderL", P.MoveDeletedFilesIntoFolderL);
  W.Text(u"MoveDeletedFilesIntoFolderR", P.MoveDeletedFilesIntoFolderR);
  W.Bool(u"FilesMore_UseWindowsApi", P.StoredUseWindowsAPIForProfile);
  W.Bool(u"FilesMore_PreserveLastAccessOnSource", P.PreserveLastAccess);
  W.Bool(u"FilesMore_UseSpeedLimit", P.ObeySpeedLimit);
  W.Float(u"FilesMore_SpeedLimit", P.SpeedLimit);
  W.Bool(u"FilesMore_SpeedLimitAdvancedCb", P.AdvSpeedLimit.Active);
  W.Json(u"AdvSpeedLimitData", SpeedLimitDaysJson(P.AdvSpeedLimit));
  W.Bool(u"FilesMore_AlwaysConsider", P.LargerMeansNewer);
  W.Bool(u"FilesMore_AlwaysAppend", P.AlwaysAppend);
  W.Bool(u"FilesMore_CheckDestinationFile", P.CheckExistenceDuringCopying);
  W.Bool(u"FilesMore_IgnoreGlobalSpeedLimit", P.IgnoreGlobalLimits);
  W.Bool(u"FilesMore_AndCompareFileDetails", P.CompareAgainDuringCopying);
  W.Bool(u"FilesMore_CopiedFilesSysTime", P.DontMirrorTimestamps);
  W.Int(u"FilesMore_FilesPerRun", P.CopyOnly);
  W.Bool(u"FilesMore_CopyOnlyFilesPerRun", P.CopyOnly > 0);
  W.Bool(u"FilesMore_NeverReplace", P.DontReplaceFiles);
  W.Bool(u"FilesMore_DontAddAnyFiles", P.DontAddFiles);
  W.Bool(u"Folders_CreateEmptyFolders", P.CreateEmptyFolders);
  W.Bool(u"Folders_RemoveEmptiedFolders", P.RemoveEmptyFolders);
  W.Bool(u"Folders_OnRightSideCreateFolderEachTime", P.CreateNewFolderEachDay);
  W.Bool(u"Folders_IncludeTimeOfDay", P.IncludeTimeInCreatedFolderNames);
  W.Bool(u"Folders_FlatRightSide", P.FlatRightSide);
  W.Bool(u"Folders_CopyLatestFileIfExists", P.FlatRightCopyLatest);
  W.Bool(u"Folders_EnsureFolderTimestamps", P.PropagateFolderTimestampsUp);
  W.Text(u"Folders_IntermediateRightPath", P.IntermediateRightPath);
  W.Bool(u"Folders_UseIntermediateLocation", !P.IntermediateRightPath.empty());
  W.Bool(u"Folders_ContinueAfterInterimIncomplete", P.ContinueAfterInterimIncomplete);
}

void WriteJobAndMasks(TPairs& W, const tSyncProfileBase& P) {
  W.Text(u"Job_ExecuteBefore", P.ExecuteBefore);
  W.Text(u"Job_ExecuteAfter", P.ExecuteAfter);
  W.Bool(u"Job_ExecuteCommand", !P.ExecuteBefore.empty() || !P.ExecuteAfter.empty());
  W.Bool(u"Job_ShowCheckboxesInPreview", P.UseCheckboxesInPreview);
  W.Bool(u"Job_CheckFreeSpaceBeforeCopying", P.CheckFreeSpace);
  W.Bool(u"Job_IgnoreInternetConnectivityCheck", P.IgnoreInternetConnectivityCheck);
  W.Bool(u"Job_RunOnlyIfNeitherSideEmpty", P.RunOnlyIfNeitherSideEmpty);
  W.Bool(u"Job_WhenRunViaScheduler", P.ShutDownWhenRunViaScheduler);
  W.Bool(u"Job_WhenRunManuallyUnattended", P.ShutDownWhenRunUnattended);
  W.Bool(u"Job_WhenRunManuallyAttended", P.ShutDownWhenRunAttended);
  W.Bool(u"Job_DoRunAsUser", P.DoRunAsUser);
  W.Text(u"Job_RunAsUser", P.RunAsUser);
  W.Text(u"Job_RunAsDomain", P.RunAsDomain);
  W.Text(u"Job_RunAsPassword", PasswordForReply(P.RunAsPassword));
  W.Int(u"Job_ScanningThreads", P.ScanningThreads);
  W.Text(u"JobFilesThreadsRadiogroupWidget", P.ScanningThreads != 0
                                                 ? u"Job_Threads_Custom_Radio_Mode"
                                                 : u"Job_Threads_Default_Radio_Mode");
  W.Bool(u"Job_NoEmail", P.NoEmail);
  W.Bool(u"Job_EmailAlways", P.EmailAlways);
  W.Bool(u"Job_NoLogFileAttach", P.NoLogFileAttach);
  W.Bool(u"Job_EmailDontAttachFile", P.EmailDontAttachFile);
  W.Bool(u"Job_EmailOnlyWhenError", P.EmailOnlyWhenError);
  W.Bool(u"Job_EmailIfNothing", P.EmailIfNothing);
  W.Bool(u"Job_NoDriveMissingEmail", P.NoDriveMissingEmail);
  W.Text(u"Job_EmailFilesOverride", RadioName(CheckStateNames, P.EmailFilesOverride));
  W.Ansi(u"Job_OverrideRecipients", P.OverrideRecipients);
  W.Bool(u"Job_AddRecipients", P.AddRecipients);
  W.Bool(u"Job_OverrideEmailSettings",
         P.NoEmail || P.NoLogFileAttach || P.EmailDontAttachFile || P.EmailAlways ||
             P.EmailOnlyWhenError || P.EmailIfNothing || P.NoDriveMissingEmail || P.AddRecipients ||
             P.EmailFilesOverride == cbChecked || !P.OverrideRecipients.empty());
  const TNetworkConnection* C[2] = {&P.Connection1, &P.Connection2};
  W.Bool(u"Job_MakeConnection1", C[0]->MakeConnection);
  W.Bool(u"Job_MakeConnection2", C[1]->MakeConnection);
  W.Bool(u"Job_NetworkConnections", C[0]->MakeConnection || C[1]->MakeConnection);
  W.Text(u"JobNetworkPath1", C[0]->NetworkPath);
  W.Text(u"JobNetworkPath2", C[1]->NetworkPath);
  W.Text(u"JobNetworkUsername1", C[0]->Username);
  W.Text(u"JobNetworkUsername2", C[1]->Username);
  W.Text(u"JobNetworkPassword1", PasswordForReply(C[0]->Password));
  W.Text(u"JobNetworkPassword2", PasswordForReply(C[1]->Password));
  W.Bool(u"JobReconnect1", C[0]->Reconnect);
  W.Bool(u"JobReconnect2", C[1]->Reconnect);
  W.Bool(u"JobDisconnect1", C[0]->Disconnect);
  W.Bool(u"JobDisconnect2", C[1]->Disconnect);
  W.Text(u"Masks_InclusionMasks", P.StoredFileMasks);
  W.Bool(u"Masks_IncludeBackupFiles", P.CopyBackupFiles);
  W.Text(u"Masks_ExclusionMasks", P.StoredExcludeFileMasks);
  W.Text(u"ExclucionFilesWidget", P.ExcludeMasksIgnoreTotally ? u"Masks_IgnoreTotaly_Radio_Mode"
                                                              : u"Masks_DontCopy_Radio_Mode");
  W.Bool(u"Masks_UseGlobalExclAlso", P.UseGlobalExclusions);
  W.Bool(u"Masks_ProcessHiddenFiles", P.HiddenFiles);
  W.Bool(u"Masks_SearchHiddenFolders", P.HiddenFolders);
  W.Bool(u"Masks_ProcessReparcePoints", P.ProcessReparsePoints);
  W.Bool(u"Masks_FollowJunctionPointsFiles", P.FollowFileJunctionPoints);
  W.Bool(u"Masks_FollowJunctionPointsFolders", P.FollowDirectoryJunctionPoints);
  W.Bool(u"Masks_CopyOtherReparcePoints", P.CopyOtherReparsePoints);
  W.Bool(u"Masks_CopyFilesWithArchiveFlag", P.NeedArchiveFlags);
  W.Bool(u"Masks_ClearArchiveFlags", P.ResetArchiveFlags);
  W.Text(u"Masks_FilterByWidget",
         P.FilterByCreation ? u"Masks_Creation_Radio_Mode" : u"Masks_LastModification_Radio_Mode");
  W.Text(u"Masks_ApplyToWidget", P.TimeFilterFiles && P.TimeFilterFolders
                                     ? u"Masks_ApplyToBoth_Radio_Mode"
                                 : P.TimeFilterFiles   ? u"Masks_ApplyToFiles_Radio_Mode"
                                 : P.TimeFilterFolders ? u"Masks_ApplyToFolders_Radio_Mode"
                                                       : u"");
  W.Bool(u"Masks_ScanWholeTreeForFolderMasks", P.ScanWholeTreeForFolderMasks);
  W.Bool(u"Masks_IncludeAllSubfoldersOfMatchingFolders", P.IncludeAllSubfoldersOfMatchingFolders);
  W.Bool(u"Masks_ProcessFoundFoldersOnlyIfExistOnBothSides",
         P.ProcessFoundFoldersOnlyIfExistOnBothSides);
  W.Text(u"Masks_FolderMasks", P.StoredFolderMasks);
  W.Bool(u"Masks_SpecFolderMasks", !P.StoredFolderMasks.empty());
}

// ---- reading ----

// A posted number read into its field, refused outside its setting's range.
void ReadNumber(tSyncProfileBase& P, const TJSONObject* O, const char16_t* Key, int32_t& Field,
                const char16_t* RowName) {
  if (JsonReadInteger(O, Key, Field)) RefuseOutOfRange(P, RowName);
}

bool Posted(const TJSONObject* O, const char16_t* Key, UnicodeString& Text) {
  return JsonReadString(O, Key, Text);
}

template <class T, size_t N>
void ReadRadio(const TJSONObject* O, const char16_t* Key, const TRadio<T> (&Table)[N], T& Field) {
  UnicodeString Name;
  if (Posted(O, Key, Name)) RadioValue(Table, Name, Field);
}

// A password field: the marker keeps what is stored, but only for the
// account it was stored for (SameAccount): it never goes to another one.
void ReadPassword(const TJSONObject* O, const char16_t* Key, UnicodeString& Field,
                  bool SameAccount) {
  UnicodeString T;
  if (!Posted(O, Key, T)) return;
  if (T != UnicodeString(WebPasswordMarker))
    Field = T;
  else if (!SameAccount)
    Field.clear();
}

// A deletion delay from its three keys, when all three are posted.
void ReadDelay(const TJSONObject* O, const char16_t* Days, const char16_t* Hours,
               const char16_t* Minutes, double& Span) {
  int32_t D = 0, H = 0, M = 0;
  if (JsonReadInteger(O, Days, D) && JsonReadInteger(O, Hours, H) && JsonReadInteger(O, Minutes, M))
    Span = D + (H + M / 60.0) / 24;
}

// A time text of a speed-limit window, or the default when it is none.
float WindowTime(const TJSONObject* Day, const char16_t* Member, float Default) {
  UnicodeString T;
  if (!JsonReadString(Day, Member, T)) return Default;
  try {
    return static_cast<float>(StrToTimeFmt(Trim(T), FormatSettings));
  } catch (const Exception&) {
    return Default;
  }
}

void ReadSpeedLimitDays(tSyncProfileBase& P, const TJSONObject* O) {
  const TJSONPair* Pair = O ? O->Get(u"AdvSpeedLimitData") : nullptr;
  const auto* A = Pair ? dynamic_cast<const TJSONArray*>(Pair->JsonValue()) : nullptr;
  if (!A || A->Count() != 7) return;
  // Checked whole first: a refused element leaves every window as it was.
  for (int d = 0; d < 7; ++d)
    if (!dynamic_cast<const TJSONObject*>(A->Get(d)))
      throw Exception(u"AdvSpeedLimitData: element " + IntToStr(d + 1) + u" is no JSON object");
  for (int d = 0; d < 7; ++d) {
    const auto* Day = static_cast<const TJSONObject*>(A->Get(d));
    P.AdvSpeedLimit.FromTimes[d] = WindowTime(Day, u"from", 1.0f / 3);
    P.AdvSpeedLimit.ToTimes[d] = WindowTime(Day, u"to", 0.75f);
    double MB = 0;
    JsonReadFloat(Day, u"mbsec", MB);
    P.AdvSpeedLimit.MBPerSec[d] = static_cast<float>(MB);
  }
}

// ---- the writer ----

UnicodeString ProfileSettingsJson(tSyncProfileBase& P) {
  TPairs W;
  WritePathsAndModes(W, P);
  WriteSchedule(W, P);
  WriteComparisonAndFiles(W, P);
  WriteJobAndMasks(W, P);
  return W.S;
}

// ---- the readers ----

void ApplyProfileDirectionKeys(tSyncProfileBase& P, const TJSONObject* O) {
  JsonReadBool(O, u"LTR", P.LeftToRight);
  JsonReadBool(O, u"RTL", P.RightToLeft);
  JsonReadBool(O, u"CaseSensitive", P.CaseSensitiveMode);
}

void ApplyProfileModeKeys(tSyncProfileBase& P, const TJSONObject* O) {
  UnicodeString T;
  if (Posted(O, u"IncludeSubfoldersWidget", T)) {
    P.Subfolders = T != u"NoneMode";
    if (T == u"AllMode") P.UseSubfolderSelection = false;
    if (T == u"SelectedMode") P.UseSubfolderSelection = true;
  }
  JsonReadString(O, u"SubfolderSelections", P.SubfolderSelections);

  if (Posted(O, u"SyncOperationModeWidget", T)) {
    if (T == u"Exact_Mirror_Mode") {
      P.MoveFilesMode = mmCopy;
      P.UseReferenceList = false;
      JsonReadBool(O, u"Mrr_ExactMirrorDeletesCb", P.ExactMirrorDeletes);
      JsonReadBool(O, u"Mrr_ExactMirrorOverwritesNewerFilesCb", P.ExactMirrorOverwritesNewerFiles);
      JsonReadBool(O, u"Mrr_DelayDeletionsCb", P.DelayDeletions);
      JsonReadBool(O, u"Mrr_DeleteNonMatchingFiltersCb", P.DeleteNonMatchingFilters);
      JsonReadBool(O, u"Mrr_DeleteDeselectedCb", P.DeleteDeselected);
      JsonReadBool(O, u"Mrr_DeleteNonMatchingMasksCb", P.DeleteNonMatchingMasks);
      ReadDelay(O, u"Mrr_DelayDelDays", u"Mrr_DelayDelHours", u"Mrr_DelayDelMinutes",
                P.DeletionDelay);
      bool OwnDelay = false;
      if (JsonReadBool(O, u"Mrr_OVDelayDeletionsCb", OwnDelay) && (!P.DelayDeletions || !OwnDelay))
        P.OVDeletionDelay = 0;
      else
        ReadDelay(O, u"Mrr_OVDelayDelDays", u"Mrr_OVDelayDelHours", u"Mrr_OVDelayDelMinutes",
                  P.OVDeletionDelay);
    } else if (T == u"Ravelmark_Mode") {
      P.UseReferenceList = true;
      P.ExactMirrorDeletes = P.ExactMirrorOverwritesNewerFiles = false;
      P.MoveFilesMode = mmCopy;
    } else if (T == u"Move_Files_Mode") {
      P.ExactMirrorDeletes = P.ExactMirrorOverwritesNewerFiles = P.UseReferenceList = false;
      ReadRadio(O, u"MoveFilesMode", MoveModeNames, P.MoveFilesMode);
      JsonReadBool(O, u"Move_MoveByCopyingCb", P.MoveByCopying);
    } else {
      P.MoveFilesMode = mmCopy;
      P.ExactMirrorDeletes = P.ExactMirrorOverwritesNewerFiles = P.UseReferenceList = false;
    }
  }

  // Moved files: the file keys first, then the Ravelmark widget decides.
  bool Detect = false;
  if (JsonReadBool(O, u"FilesDetectMovedFiles", Detect) && Detect) {
    P.DetectMovedFiles = true;
    ReadRadio(O, u"FilesDetectMovedFilesRadiogroupWidget", FilesMovedNames, P.MVAction);
  }
  // A name the widget does not offer changes nothing.
  if (Posted(O, u"RavelmarkMoveSettingsWidget", T) && RadioValue(RavelmarkMoveNames, T, P.MVAction))
    P.DetectMovedFiles = T != u"Rvm_Moved_Off_Mode";
  if (Posted(O, u"RavelmarkDeletedSettingsWidget", T) && RadioValue(DeletedNames, T, P.SCAction) &&
      P.SCAction == scaDeletePermanently)
    P.DoMoveDeletedFilesIntoFolder = false;
  ReadRadio(O, u"RavelmarkConflictingSettingsWidget", ConflictNames, P.DCAction);
  JsonReadBool(O, u"Rvm_DetectUnchangedLeftCb", P.DetectUnchangedLeft);
  JsonReadBool(O, u"Rvm_DetectUnchangedRightCb", P.DetectUnchangedRight);
  JsonReadBool(O, u"Rvm_DetectServerSizeModsCb", P.DetectServerSizeMods);
  JsonReadBool(O, u"Rvm_BothNewConflictCb", P.BothNewConflict);
  JsonReadBool(O, u"Rvm_BothNewConflictCheckArchiveFlagAndTimestampCb",
               P.BothNewConflictCheckArchiveFlagAndTimestamp);
  JsonReadBool(O, u"Rvm_ConflictsAddNumberCb", P.ConflictsAddNumber);
  JsonReadBool(O, u"Rvm_ConflictsAddUserCb", P.ConflictsAddUser);
  JsonReadBool(O, u"Rvm_ConflictsAddTimeCb", P.ConflictsAddTime);
  JsonReadBool(O, u"Rvm_ConflictsAddDollarCb", P.ConflictsAddDollar);
  if (Posted(O, u"RavelmarkConflictsIfExistsAddNumberWidget", T))
    P.ConflictsIfExistsAddNumber = T == u"Rvm_Confl_UseNumbers_Mode";
}

// What names the schedule, as CHANGE counts it: a change of any of these
// without a chosen start starts the schedule anew from now.
auto ScheduleParts(const tSyncProfileBase& P) {
  return std::make_tuple(P.ScheduledNormally, P.RepeatAfter, P.Monthly, P.Days, P.Hours, P.Mins,
                         P.Secs, P.OrigTimeOfDay);
}

bool SameTimeOfDay(TDateTime A, TDateTime B) {
  return std::fabs(A - B) < 0.5 / SecsPerDay;
}

void ApplyProfileScheduleKeys(tSyncProfileBase& P, const TJSONObject* O) {
  const auto Before = ScheduleParts(P);
  const TDateTime StoredNext = P.NextDateTime, StoredTime = P.OrigTimeOfDay;
  JsonReadBool(O, u"ScheduleThisProfile", P.ScheduledNormally);
  ReadNumber(P, O, u"ScheduleDays", P.Days, u"Days");
  ReadNumber(P, O, u"ScheduleHours", P.Hours, u"Hours");
  ReadNumber(P, O, u"ScheduleMinutes", P.Mins, u"Mins");
  ReadNumber(P, O, u"ScheduleSec", P.Secs, u"Secs");
  JsonReadBool(O, u"IntervalSpecification", P.IntervalIsIdleTimeBetweenRuns);
  UnicodeString Mode;
  if (Posted(O, u"RunModeRadiogroupWidget", Mode)) {
    P.RepeatAfter = true;
    P.Monthly = false;
    if (Mode == u"Run_Every_Day_Radio_Mode") {
      P.Days = 1;
      P.Hours = P.Mins = P.Secs = 0;
    } else if (Mode == u"Repeat_monthly_Radio_Mode") {
      P.Monthly = true;
    } else if (Mode == u"Run_only_Once_Radio_Mode") {
      P.RepeatAfter = false;
    }
  }
  JsonReadBool(O, u"SpecifyNextRun", P.SpecifyNextRun);
  TDateTime Day = 0, Time = 0;
  const bool Daily = Mode == u"Run_Every_Day_Radio_Mode";
  // The form posts its start back untouched (for a new profile the zero
  // date): only a day or a start time changed in it is a chosen start.
  bool Chosen = false;
  if (JsonReadDate(O, u"NextRunDay_Input", Day) &&
      JsonReadTimeOfDay(O, Daily ? u"Run_Every_Day_Time_Input" : u"NextRunTime_Input", Time)) {
    Chosen = Day > NeverRunThreshold &&
             (Day != std::trunc(StoredNext) || (!Daily && !SameTimeOfDay(Time, StoredTime)));
    if (Chosen) P.NextDateTime = std::trunc(Day) + Time;
    // The time of day comes back through the browser's text: the same one
    // within rounding is no change.
    if (!SameTimeOfDay(Time, StoredTime)) P.OrigTimeOfDay = Time;
  }
  if (P.ScheduledNormally && !Chosen &&
      (ScheduleParts(P) != Before || P.NextDateTime <= NeverRunThreshold)) {
    TScheduleContext C = LiveScheduleContext();
    C.Now = UniversalToLocal(WebNowUTC());
    bool Missed = false;
    P.NextDateTime = 0;
    FindNextProfileTimeAt(P, C, P.NextDateTime, false, Missed, true, false, 0);
  }
  // An unticked day may be left out of the post; a post without any day
  // keeps the stored days.
  bool AnyDay = false;
  uint8_t Days = 0;
  for (int d = 0; d < 7; ++d) {
    bool On = false;
    AnyDay = JsonReadBool(O, WeekdayKeys[d], On) || AnyDay;
    if (On) Days |= uint8_t(1u << d);
  }
  if (AnyDay) P.TimeWindow.Weekdays = Days;
  JsonReadBool(O, u"RunOnlyBetweenCb", P.TimeWindow.UseTimeWindow);
  JsonReadTimeOfDay(O, u"RunOnlyMinTime", P.TimeWindow.MinTime);
  JsonReadTimeOfDay(O, u"RunOnlyMaxTime", P.TimeWindow.MaxTime);
  JsonReadBool(O, u"IgnoreTimeWindowOnWeekends", P.TimeWindow.IgnoreTimeWindowOnWeekends);
  JsonReadBool(O, u"InterruptMiddleOfFile", P.TimeWindow.InterruptMiddleOfFile);
  JsonReadBool(O, u"StopRunningProfiles", P.TimeWindow.StopRunningProfiles);
  JsonReadBool(O, u"ScheduleRunUponWinLogin", P.RunUponStartUp);
  JsonReadBool(O, u"ScheduleRunUponShutdownAndLogOut", P.RunUponShutDown);
  ReadNumber(P, O, u"WarnIfProfileNotRunFor_Time_Input", P.WarnIfNotRunForDays,
             u"WarnIfNotRunForDays");
  JsonReadBool(O, u"ScheduleRunMissedDaylyJob", P.HandleMissedJobs);
  ReadNumber(P, O, u"AddRandomDelay_Time_Input", P.RandomDelay, u"RandomDelay");
  const char16_t* const TimeKeys[4] = {
      u"AdditionalTimes_Time_Input1", u"AdditionalTimes_Time_Input2",
      u"AdditionalTimes_Time_Input3", u"AdditionalTimes_Time_Input4"};
  const char16_t* const UseKeys[4] = {u"UseAdditionalTimes1", u"UseAdditionalTimes2",
                                      u"UseAdditionalTimes3", u"UseAdditionalTimes4"};
  for (int i = 0; i < 4; ++i) {
    JsonReadTimeOfDay(O, TimeKeys[i], P.AdditionalTimes[i + 1]);
    JsonReadBool(O, UseKeys[i], P.UseAdditionalTimes[i + 1]);
  }
  JsonReadBool(O, u"RealTimeSynchronization", P.MonitorChanges);
  JsonReadBool(O, u"RealContinuousSync", P.ContinuousSync);
  JsonReadBool(O, u"RealProfileAsSoonAsDriveAvailable", P.CheckNetwork);
  UnicodeString T;
  if (Posted(O, u"Real_MonitoringRunOnlyOnceWidget", T))
    P.MonitoringRunOnlyOnce = T == u"Real_Once_Mode";
  JsonReadBool(O, u"RealUseMinimumPause", P.UseMinimumPause);
  ReadNumber(P, O, u"RealPauseHours", P.PauseHours, u"PauseHours");
  ReadNumber(P, O, u"RealPauseMinutes", P.PauseMinutes, u"PauseMinutes");
  ReadNumber(P, O, u"RealPauseSeconds", P.PauseSeconds, u"PauseSeconds");
  ReadNumber(P, O, u"RealtimeDelaySeconds", P.RealtimeDelaySeconds, u"RealtimeDelaySeconds");
  JsonReadBool(O, u"RunCompletelyOnce", P.RunCompletelyOnce);
  JsonReadBool(O, u"RealtimeFolderMode", P.RealtimeFolderMode);
  JsonReadBool(O, u"RealTimeDeletions", P.RealTimeDeletions);
  ReadNumber(P, O, u"RealTimeDeletionsSafetyDelay", P.RealTimeDeletionsSafetyDelay,
             u"RealTimeDeletionsSafetyDelay");
  JsonReadBool(O, u"RealTimeRenames", P.RealTimeRenames);
  JsonReadBool(O, u"RealTimeIgnoreTempFiles", P.RealTimeIgnoreTempFiles);
  ReadNumber(P, O, u"FullRunBasedOnItemCount", P.FullRunBasedOnItemCount,
             u"FullRunBasedOnItemCount");
  ReadNumber(P, O, u"FullRunBasedOnTimeSeconds", P.FullRunBasedOnTimeSeconds,
             u"FullRunBasedOnTimeSeconds");
  int32_t Seconds = 0, Minutes = 0;
  if (JsonReadInteger(O, u"MonitoringIntervalSeconds", Seconds)) {
    if (!JsonReadInteger(O, u"MonitoringIntervalMinutes", Minutes) || Minutes < 1) Minutes = 0;
    P.MonitoringIntervalSeconds = Seconds + 60 * Minutes;
    RefuseOutOfRange(P, u"MonitoringIntervalSeconds");
  }
  JsonReadBool(O, u"FADatabaseSafeCopy", P.DatabaseSafe);
  JsonReadBool(O, u"FAVerifyOpeningPriorCopy", P.CheckDestWriteable);
  ReadRadio(O, u"VolumeShadowingRadiogroupWidget", ShadowNames, P.VolumeShadowMode);
  JsonReadBool(O, u"FATakeAdminOwnership", P.TakeOwnershipAllowed);
  JsonReadBool(O, u"FAIgnoreAccessDeniedFolders", P.IgnoreAccessDeniedFolders);
  JsonReadBool(O, u"FAIgnoreAccessDeniedFiles", P.IgnoreAccessDeniedFiles);
  JsonReadBool(O, u"FAIgnoreMissingFiles", P.IgnoreMissingFiles);
  JsonReadBool(O, u"FAIgnoreDeletionErrors", P.IgnoreDeletionErrors);
  JsonReadBool(O, u"FAIgnoreDeletingFolderErrors", P.IgnoreDeletingFolderErrors);
  JsonReadBool(O, u"WRWaitForFileAccess", P.Wait);
  JsonReadBool(O, u"WRWaitIfTransferProblem", P.TolerateDisconnections);
  JsonReadBool(O, u"WRAvoidRerunDueToLocked", P.AvoidLockedFilesRerun);
  ReadNumber(P, O, u"WRMaxReRuns", P.MaximumReruns, u"MaximumReruns");
  ReadNumber(P, O, u"WRRetryAfter", P.RetryAfterSeconds, u"RetryAfterSeconds");
  ReadNumber(P, O, u"WRWaitUpToMin", P.WaitMinutes, u"WaitMinutes");
  JsonReadBool(O, u"WRBuildingFileList", P.RetryFileList);
  JsonReadBool(O, u"WRRunningTheProfile", P.RetryProfile);
  if (Posted(O, u"WRReRunRadiogroupWidget", T)) {
    P.InfiniteReruns = T == u"Re_Run_Until_Success_Radio_Mode";
    if (T == u"Re_Run_Once_Radio_Mode") P.MaximumReruns = 1;
  }
}

void ApplyProfileComparisonKeys(tSyncProfileBase& P, const TJSONObject* O) {
  JsonReadBool(O, u"ComparIgnoreSmallTimeDiff", P.IgnoreSmallTimeDifferences);
  JsonReadBool(O, u"ComparIgnoreExactHourTimeDiff", P.IgnoreExactHourDifferences);
  JsonReadBool(O, u"ComparIgnoreSeconds", P.IgnoreSeconds);
  JsonReadBool(O, u"ComparIgnoreTimestampAlltogether", P.IgnoreTimestamp);
  ReadNumber(P, O, u"ComparIgnoreSec", P.MaxSecondsDiff, u"MaxSecondsDiff");
  ReadNumber(P, O, u"ComparIgnoreHours", P.MaxExactHourDiff, u"MaxExactHourDiff");
  ReadRadio(O, u"ComparWhenSizeIsDiffentRadiogroupWidget", SizeConflictNames, P.SizeConflictAction);
  JsonReadBool(O, u"ComparAdjustTimestampOnly", P.AdjustTimestampOnly);
  JsonReadBool(O, u"ComparMoreAlwaysCopyFiles", P.AlwaysCopy);
  bool B = false;
  if (JsonReadBool(O, u"ComparMoreBinaryComparison", B))
    P.BinaryCompMode = B ? bcmStandard : bcmNone;
  JsonReadBool(O, u"ComparStripReadOnlyAttr", P.StripReadOnlyAttr);
  JsonReadBool(O, u"ComparMoreBinaryLeftSide", P.RemoteMD5VerificationLeft);
  JsonReadBool(O, u"ComparMoreBinaryRightSide", P.RemoteMD5VerificationRight);
  JsonReadBool(O, u"ComparMoreDetectHardLinks", P.DetectHardLinks);
  JsonReadBool(O, u"ComparMoreEnforceHardLinks", P.EnforceHardLinks);
  JsonReadBool(O, u"ComparMoreVerifySyncStatistics", P.VerifyResults);
  JsonReadBool(O, u"ComparMoreFileAttributeComparison", P.AttributeComparison);
  JsonReadBool(O, u"ComparMoreFolderAttributeComparison", P.ExtendedAttributeComparison);
  JsonReadBool(O, u"ComparMoreCaseSencivity", P.AdjustCase);
  JsonReadBool(O, u"ComparMoreFolderTimestampComparison", P.AdjustFolderTimes);
  JsonReadBool(O, u"FilesDetectRenamedFiles", P.DetectRenamedFiles);
  JsonReadBool(O, u"FilesVerifyCopiedFiles", P.VerifyAfterCopy);
  JsonReadBool(O, u"FilesReCopyOnce", P.RetryOnFailedVerification);
  JsonReadBool(O, u"FilesDoNotScanDestination", P.DontScanDest);
  JsonReadBool(O, u"FilesBypassFilesBuffering", P.BypassOSFileBuffering);
  JsonReadBool(O, u"FilesProtectFromBeingReplaced", P.PreventZeroByteReplacements);
  ReadNumber(P, O, u"FilesNumberToCopyInparallel", P.MaxParallelCopiers, u"MaxParallelCopiers");
  UnicodeString T;
  if (Posted(O, u"FilesSplitLargeFiles", T)) {
    P.SplitLargeFiles = ParseByteSizeText(T, 0);
    RefuseOutOfRange(P, u"SplitLargeFiles");
  }
  JsonReadBool(O, u"FilesAutomaticallyResume", P.AutoResume);
  JsonReadBool(O, u"FilesDeletions_OverwrittenFiles", P.RecycleOverwrittenFiles);
  JsonReadBool(O, u"FilesDeletions_DeletedFiles", P.RecycleDeletedFiles);
  JsonReadBool(O, u"FilesDeletions_MoveFilesToSFolder", P.DoMoveDeletedFilesIntoFolder);
  JsonReadBool(O, u"FilesDeletions_DeleteOlderVersionsPermamently",
               P.DeleteOlderVersionsPermanently);
  if (JsonReadBool(O, u"FilesDeletions_DoubleCheckNonExistence", B))
    P.DontDoubleCheckDeletions = !B;
  JsonReadBool(O, u"FilesDeletions_NeverDelete", P.DontDeleteFiles);
  JsonReadBool(O, u"FilesDeletions_DeleteBeforeCopying", P.DeleteBeforeCopying);
  JsonReadString(O, u"MoveDeletedFilesIntoFolderL", P.MoveDeletedFilesIntoFolderL);
  JsonReadString(O, u"MoveDeletedFilesIntoFolderR", P.MoveDeletedFilesIntoFolderR);
  JsonReadBool(O, u"FilesMore_UseWindowsApi", P.StoredUseWindowsAPIForProfile);
  JsonReadBool(O, u"FilesMore_PreserveLastAccessOnSource", P.PreserveLastAccess);
  JsonReadBool(O, u"FilesMore_UseSpeedLimit", P.ObeySpeedLimit);
  JsonReadFloat(O, u"FilesMore_SpeedLimit", P.SpeedLimit);
  JsonReadBool(O, u"FilesMore_SpeedLimitAdvancedCb", P.AdvSpeedLimit.Active);
  ReadSpeedLimitDays(P, O);
  JsonReadBool(O, u"FilesMore_AlwaysConsider", P.LargerMeansNewer);
  JsonReadBool(O, u"FilesMore_AlwaysAppend", P.AlwaysAppend);
  JsonReadBool(O, u"FilesMore_CheckDestinationFile", P.CheckExistenceDuringCopying);
  JsonReadBool(O, u"FilesMore_IgnoreGlobalSpeedLimit", P.IgnoreGlobalLimits);
  JsonReadBool(O, u"FilesMore_AndCompareFileDetails", P.CompareAgainDuringCopying);
  JsonReadBool(O, u"FilesMore_CopiedFilesSysTime", P.DontMirrorTimestamps);
  // The count counts only with its tick; a post without the tick keeps it.
  if (JsonReadBool(O, u"FilesMore_CopyOnlyFilesPerRun", B)) {
    if (!B)
      P.CopyOnly = 0;
    else
      ReadNumber(P, O, u"FilesMore_FilesPerRun", P.CopyOnly, u"CopyOnly");
  }
  JsonReadBool(O, u"FilesMore_NeverReplace", P.DontReplaceFiles);
  JsonReadBool(O, u"FilesMore_DontAddAnyFiles", P.DontAddFiles);
  JsonReadBool(O, u"Folders_CreateEmptyFolders", P.CreateEmptyFolders);
  JsonReadBool(O, u"Folders_RemoveEmptiedFolders", P.RemoveEmptyFolders);
  JsonReadBool(O, u"Folders_OnRightSideCreateFolderEachTime", P.CreateNewFolderEachDay);
  JsonReadBool(O, u"Folders_IncludeTimeOfDay", P.IncludeTimeInCreatedFolderNames);
  JsonReadBool(O, u"Folders_FlatRightSide", P.FlatRightSide);
  JsonReadBool(O, u"Folders_CopyLatestFileIfExists", P.FlatRightCopyLatest);
  JsonReadBool(O, u"Folders_EnsureFolderTimestamps", P.PropagateFolderTimestampsUp);
  JsonReadString(O, u"Folders_IntermediateRightPath", P.IntermediateRightPath);
  JsonReadBool(O, u"Folders_ContinueAfterInterimIncomplete", P.ContinueAfterInterimIncomplete);
}

void ApplyProfileJobKeys(tSyncProfileBase& P, const TJSONObject* O) {
  JsonReadString(O, u"Job_ExecuteBefore", P.ExecuteBefore);
  JsonReadString(O, u"Job_ExecuteAfter", P.ExecuteAfter);
  JsonReadBool(O, u"Job_ShowCheckboxesInPreview", P.UseCheckboxesInPreview);
  JsonReadBool(O, u"Job_CheckFreeSpaceBeforeCopying", P.CheckFreeSpace);
  JsonReadBool(O, u"Job_IgnoreInternetConnectivityCheck", P.IgnoreInternetConnectivityCheck);
  JsonReadBool(O, u"Job_RunOnlyIfNeitherSideEmpty", P.RunOnlyIfNeitherSideEmpty);
  // The form does not show the volume check: a post keeps it, or the next
  // run would write to whatever volume is mounted there.
  JsonReadBool(O, u"Job_WhenRunViaScheduler", P.ShutDownWhenRunViaScheduler);
  JsonReadBool(O, u"Job_WhenRunManuallyUnattended", P.ShutDownWhenRunUnattended);
  JsonReadBool(O, u"Job_WhenRunManuallyAttended", P.ShutDownWhenRunAttended);
  JsonReadBool(O, u"Job_DoRunAsUser", P.DoRunAsUser);
  const UnicodeString User = P.RunAsUser, Domain = P.RunAsDomain;
  JsonReadString(O, u"Job_RunAsUser", P.RunAsUser);
  JsonReadString(O, u"Job_RunAsDomain", P.RunAsDomain);
  ReadPassword(O, u"Job_RunAsPassword", P.RunAsPassword,
               P.RunAsUser == User && P.RunAsDomain == Domain);
  ReadNumber(P, O, u"Job_ScanningThreads", P.ScanningThreads, u"ScanningThreads");
  UnicodeString T;
  if (Posted(O, u"JobFilesThreadsRadiogroupWidget", T) && T == u"Job_Threads_Default_Radio_Mode")
    P.ScanningThreads = 0;
  JsonReadBool(O, u"Job_NoEmail", P.NoEmail);
  JsonReadBool(O, u"Job_EmailAlways", P.EmailAlways);
  JsonReadBool(O, u"Job_NoLogFileAttach", P.NoLogFileAttach);
  JsonReadBool(O, u"Job_EmailDontAttachFile", P.EmailDontAttachFile);
  JsonReadBool(O, u"Job_EmailOnlyWhenError", P.EmailOnlyWhenError);
  JsonReadBool(O, u"Job_EmailIfNothing", P.EmailIfNothing);
  JsonReadBool(O, u"Job_NoDriveMissingEmail", P.NoDriveMissingEmail);
  ReadRadio(O, u"Job_EmailFilesOverride", CheckStateNames, P.EmailFilesOverride);
  JsonReadUtf8(O, u"Job_OverrideRecipients", P.OverrideRecipients);
  JsonReadBool(O, u"Job_AddRecipients", P.AddRecipients);
  TNetworkConnection* C[2] = {&P.Connection1, &P.Connection2};
  const TNetworkConnection Was[2] = {P.Connection1, P.Connection2};
  JsonReadBool(O, u"Job_MakeConnection1", C[0]->MakeConnection);
  JsonReadBool(O, u"Job_MakeConnection2", C[1]->MakeConnection);
  JsonReadString(O, u"JobNetworkPath1", C[0]->NetworkPath);
  JsonReadString(O, u"JobNetworkPath2", C[1]->NetworkPath);
  JsonReadString(O, u"JobNetworkUsername1", C[0]->Username);
  JsonReadString(O, u"JobNetworkUsername2", C[1]->Username);
  for (int i = 0; i < 2; ++i)
    ReadPassword(O, i ? u"JobNetworkPassword2" : u"JobNetworkPassword1", C[i]->Password,
                 C[i]->NetworkPath == Was[i].NetworkPath && C[i]->Username == Was[i].Username);
  JsonReadBool(O, u"JobReconnect1", C[0]->Reconnect);
  JsonReadBool(O, u"JobReconnect2", C[1]->Reconnect);
  JsonReadBool(O, u"JobDisconnect1", C[0]->Disconnect);
  JsonReadBool(O, u"JobDisconnect2", C[1]->Disconnect);
}

void ApplyProfileMaskKeys(tSyncProfileBase& P, const TJSONObject* O) {
  JsonReadString(O, u"Masks_InclusionMasks", P.StoredFileMasks);
  JsonReadBool(O, u"Masks_IncludeBackupFiles", P.CopyBackupFiles);
  JsonReadString(O, u"Masks_ExclusionMasks", P.StoredExcludeFileMasks);
  UnicodeString T;
  if (Posted(O, u"ExclucionFilesWidget", T))
    P.ExcludeMasksIgnoreTotally = T == u"Masks_IgnoreTotaly_Radio_Mode";
  JsonReadBool(O, u"Masks_UseGlobalExclAlso", P.UseGlobalExclusions);
  JsonReadBool(O, u"Masks_ProcessHiddenFiles", P.HiddenFiles);
  JsonReadBool(O, u"Masks_SearchHiddenFolders", P.HiddenFolders);
  JsonReadBool(O, u"Masks_ProcessReparcePoints", P.ProcessReparsePoints);
  JsonReadBool(O, u"Masks_FollowJunctionPointsFiles", P.FollowFileJunctionPoints);
  JsonReadBool(O, u"Masks_FollowJunctionPointsFolders", P.FollowDirectoryJunctionPoints);
  JsonReadBool(O, u"Masks_CopyOtherReparcePoints", P.CopyOtherReparsePoints);
  JsonReadBool(O, u"Masks_CopyFilesWithArchiveFlag", P.NeedArchiveFlags);
  JsonReadBool(O, u"Masks_ClearArchiveFlags", P.ResetArchiveFlags);
}

void ApplyProfileTimeFilterKeys(tSyncProfileBase& P, const TJSONObject* O) {
  UnicodeString T;
  if (Posted(O, u"Masks_FilterByWidget", T)) P.FilterByCreation = T == u"Masks_Creation_Radio_Mode";
  if (Posted(O, u"Masks_ApplyToWidget", T)) {
    if (T == u"Masks_ApplyToFiles_Radio_Mode") {
      P.TimeFilterFiles = true;
      P.TimeFilterFolders = false;
    } else if (T == u"Masks_ApplyToFolders_Radio_Mode") {
      P.TimeFilterFolders = true;
      P.TimeFilterFiles = false;
    } else if (T == u"Masks_ApplyToBoth_Radio_Mode") {
      P.TimeFilterFiles = P.TimeFilterFolders = true;
    }
  }
}

void ApplyProfileFolderMaskKeys(tSyncProfileBase& P, const TJSONObject* O) {
  JsonReadBool(O, u"Masks_ScanWholeTreeForFolderMasks", P.ScanWholeTreeForFolderMasks);
  JsonReadBool(O, u"Masks_IncludeAllSubfoldersOfMatchingFolders",
               P.IncludeAllSubfoldersOfMatchingFolders);
  JsonReadBool(O, u"Masks_ProcessFoundFoldersOnlyIfExistOnBothSides",
               P.ProcessFoundFoldersOnlyIfExistOnBothSides);
  JsonReadString(O, u"Masks_FolderMasks", P.StoredFolderMasks);
  P.UseFolderMasks = !P.StoredFolderMasks.empty();
}

} // namespace webprofilejson

// ---- paths ----

UnicodeString ProtocolNameOfPath(const UnicodeString& StoredPath, const TFTPSettings& Settings) {
  const std::vector<const TProtocolRecord*> All = RegisteredProtocols();
  const auto ByScheme = [&](bool ByNumber) -> const TProtocolRecord* {
    for (const TProtocolRecord* R : All)
      if (R->WebNameByNumber == ByNumber && *R->WebScheme &&
          StoredPath.starts_with(UTF8Decode(R->WebScheme)))
        return R;
    return nullptr;
  };
  // A local side keeps the numbers of those whose number names no side:
  // only their schemes name them, and before any number.
  const TProtocolRecord* R = ByScheme(false);
  if (!R) {
    R = FindProtocol(Settings.FTPMethod);
    if (R && !R->WebNameByNumber) R = nullptr;
  }
  if (!R) R = ByScheme(true);
  if (!R) return u"local";
  if (*R->WebName) return UTF8Decode(R->WebName);
  if (std::find(R->Items.begin(), R->Items.end(), TSettingItem::ExtProt) == R->Items.end())
    return u"local";
  UnicodeString N = UTF8DecodeLenient(Settings.sExternalProtocolName);
  std::erase(N, u'!');
  return N;
}

UnicodeString PathWithMarkedPassword(const UnicodeString& StoredPath) {
  UnicodeString Scheme, Host, Path, User, Password;
  ParseUrlParts(StoredPath, false, false, Scheme, Host, Path, User, Password);
  if (Password.empty()) return StoredPath;
  // The login as written right after the scheme: the user, its separator
  // and the password, each replaced in place so that the form stays.
  const size_t At = StoredPath.find(u"://");
  if (At != UnicodeString::npos) {
    const size_t U = At + 3;
    for (const UnicodeString& Sep : {UserPasswordSeparator, UnicodeString(u":")}) {
      const size_t Pw = U + User.size() + Sep.size();
      if (StoredPath.compare(U, User.size(), User) == 0 &&
          StoredPath.compare(U + User.size(), Sep.size(), Sep) == 0 &&
          StoredPath.compare(Pw, Password.size(), Password) == 0)
        return StoredPath.substr(0, Pw) + UnicodeString(WebPasswordMarker) +
               StoredPath.substr(Pw + Password.size());
    }
  }
  // Not found where expected: nothing of the login goes out.
  return PathForDisplay(StoredPath);
}

UnicodeString DisplayPathOfStored(const UnicodeString& StoredPath) {
  if (StoredPath.size() < 2 || StoredPath[1] == u':' || StoredPath.starts_with(u"\\\\"))
    return StoredPath;
  UnicodeString Scheme, Host, Path, User, Password;
  ParseUrlParts(StoredPath, false, false, Scheme, Host, Path, User, Password);
  size_t Lead = 0;
  while (Lead < Path.size() && Path[Lead] == u'/')
    ++Lead;
  return Scheme + Host + u"/" + Path.substr(Lead);
}

UnicodeString PathKeepingStoredPassword(const UnicodeString& PostedPath,
                                        const UnicodeString& CurrentStoredPath) {
  UnicodeString Scheme, Host, Path, User, Password;
  ParseUrlParts(PostedPath, false, false, Scheme, Host, Path, User, Password);
  if (Password != UnicodeString(WebPasswordMarker)) return PostedPath;
  UnicodeString S2, H2, P2, U2, Stored;
  ParseUrlParts(CurrentStoredPath, false, false, S2, H2, P2, U2, Stored);
  // The stored password goes only to the server and user it was stored for.
  if (UpperCase(Scheme) != UpperCase(S2) || UpperCase(Host) != UpperCase(H2) || User != U2)
    Stored.clear();
  const size_t At = PostedPath.find(UnicodeString(WebPasswordMarker));
  return PostedPath.substr(0, At) + Stored +
         PostedPath.substr(At + std::char_traits<char16_t>::length(WebPasswordMarker));
}

// ---- the interface ----

UnicodeString ProfileSettingsJson(tSyncProfileBase& P) {
  return webprofilejson::ProfileSettingsJson(P);
}
void ApplyProfileDirectionKeys(tSyncProfileBase& P, const TJSONObject* O) {
  webprofilejson::ApplyProfileDirectionKeys(P, O);
}
void ApplyProfileModeKeys(tSyncProfileBase& P, const TJSONObject* O) {
  webprofilejson::ApplyProfileModeKeys(P, O);
}
void ApplyProfileScheduleKeys(tSyncProfileBase& P, const TJSONObject* O) {
  webprofilejson::ApplyProfileScheduleKeys(P, O);
}
void ApplyProfileComparisonKeys(tSyncProfileBase& P, const TJSONObject* O) {
  webprofilejson::ApplyProfileComparisonKeys(P, O);
}
void ApplyProfileJobKeys(tSyncProfileBase& P, const TJSONObject* O) {
  webprofilejson::ApplyProfileJobKeys(P, O);
}
void ApplyProfileMaskKeys(tSyncProfileBase& P, const TJSONObject* O) {
  webprofilejson::ApplyProfileMaskKeys(P, O);
}
void ApplyProfileTimeFilterKeys(tSyncProfileBase& P, const TJSONObject* O) {
  webprofilejson::ApplyProfileTimeFilterKeys(P, O);
}
void ApplyProfileFolderMaskKeys(tSyncProfileBase& P, const TJSONObject* O) {
  webprofilejson::ApplyProfileFolderMaskKeys(P, O);
}
void ApplyProfileGeneralKeys(tSyncProfileBase& P, const TJSONObject* O) {
  ApplyProfileDirectionKeys(P, O);
  ApplyProfileModeKeys(P, O);
  ApplyProfileScheduleKeys(P, O);
  ApplyProfileComparisonKeys(P, O);
  ApplyProfileJobKeys(P, O);
  ApplyProfileMaskKeys(P, O);
  ApplyProfileTimeFilterKeys(P, O);
  ApplyProfileFolderMaskKeys(P, O);
}

void RaiseIfProfileWouldBeStoredChanged(tSyncProfileBase& P) {
  const TOptionsCellCheck Cells;
  // The writing gives empty sides a stand-in, which the profile keeps none of.
  const UnicodeString Left = P.StoredLeftPath, Right = P.StoredRightPath;
  P.OptionsString(true);
  P.StoredLeftPath = Left;
  P.StoredRightPath = Right;
  if (!Cells.Misfits().empty()) throw Exception(Cells.Misfits().front());
}
