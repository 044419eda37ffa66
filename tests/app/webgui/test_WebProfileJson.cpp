// The profile editor's JSON, general part: a profile made with the program's
// ADD written out against a text worked out by hand (key order and radio
// names are what the browser's page reads), posted forms read back through
// the stored profile and the program's SHOW, refused values, stored
// passwords and partial posts.
#include <sys/stat.h>

#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "../AppTestSupport.h"
#include "ProtocolRecords.h"
#include "QVIniFiles.h"
#include "QVJSON.h"
#include "QVUtilsSettings.h"
#include "SyncFileStuffUrls.h"
#include "SyncProfileBaseClass.h"
#include "SyncProfileInfoClass.h"
#include "WebJson.h"
#include "WebHostTestSupport.h"
#include "WebProfileJson.h"

// A namespace of its own: the test files are compiled in batches.
namespace webprofilejsontest {

// The escapes a path or a text of these tests needs in a reply.
std::string Escaped(std::string S) {
  std::string R;
  for (char C : S) {
    if (C == '/' || C == '"' || C == '\\') R += '\\';
    R += C;
  }
  return R;
}

std::unique_ptr<TJSONObject> ParseObject(const std::string& Text) {
  auto* V = TJSONObject::ParseJSONValue(UTF8Decode(Text));
  auto* O = dynamic_cast<TJSONObject*>(V);
  if (!O) delete V;
  EXPECT_NE(O, nullptr) << Text.substr(0, 300);
  return std::unique_ptr<TJSONObject>(O);
}

// The general part parsed (its trailing comma closed by one more pair).
std::unique_ptr<TJSONObject> ParseGeneral(const UnicodeString& General) {
  return ParseObject("{" + UTF8Encode(General) + "\"end\":\"\"}");
}

std::string Field(const TJSONObject* O, const char* Key) {
  const TJSONPair* P = O ? O->Get(UTF8Decode(Key)) : nullptr;
  return P && P->JsonValue() ? UTF8Encode(P->JsonValue()->Value()) : std::string("<absent>");
}

class WebProfileJsonTest : public ProgramOnFoldersTest {
protected:
  void SetUp() override {
    ProgramOnFoldersTest::SetUp();
    mkdir((Dir + "/L").c_str(), 0700);
    mkdir((Dir + "/R").c_str(), 0700);
  }
  void Add(std::vector<std::string> Settings) {
    std::vector<std::string> Args = {"ADD", "/NEWNAME=" + Name, "/LEFT=" + Dir + "/L/",
                                     "/RIGHT=" + Dir + "/R/", "/INI=" + Ini};
    Args.insert(Args.end(), Settings.begin(), Settings.end());
    const TAppRun R = Run(Args);
    ASSERT_EQ(R.Exit, 0) << R.Output;
  }
  // The stored profile as the editor loads it; Do works on it while the
  // configuration is open, and stores it when Store says so.
  template <class F> void WithStored(F Do, bool Store = false) {
    QVUseIniWrite = new TQVIniFile(UTF8Decode(Ini));
    QVUseIniRead = nullptr;
    // Closed also when Do raises (a refused post).
    struct TClose {
      ~TClose() { DoneQVUtilsSettings(); }
    } Close;
    tSyncProfileBase P(UTF8Decode(Name));
    EXPECT_TRUE(P.ReadFromRegistry(false, false));
    Do(P);
    if (Store) P.SaveToRegistry(true);
  }
  std::map<std::string, std::string> StoredRows() {
    auto R = StoredSettings(Name);
    EXPECT_FALSE(R.empty()) << Name << " is not stored";
    return R;
  }
  // The rows the program's SHOW lists, as "row" -> text (its INI section),
  // and the whole of what it wrote.
  std::map<std::string, std::string> ShownRows(std::string* Whole = nullptr) {
    const TAppRun R = Run({"SHOW", Name, "/INI=" + Ini});
    EXPECT_EQ(R.Exit, 0) << R.Output;
    if (Whole) *Whole = R.Output;
    std::map<std::string, std::string> Rows;
    const size_t From = R.Output.find("Profile Settings"), To = R.Output.find("Profile XML");
    std::istringstream In(R.Output.substr(From, To - From));
    for (std::string Line; std::getline(In, Line);)
      if (const size_t Eq = Line.find('='); Eq != std::string::npos && Line[0] != '[')
        Rows[Line.substr(0, Eq)] = Line.substr(Eq + 1);
    return Rows;
  }
  // Whether SHOW must list the row: in force and not at its default.
  std::map<std::string, bool> RowsShowMustList() {
    QVUseIniWrite = new TQVIniFile(UTF8Decode(Ini));
    QVUseIniRead = nullptr;
    std::map<std::string, bool> R;
    {
      tSyncProfileInfo P(UTF8Decode(Name));
      EXPECT_TRUE(P.ReadFromRegistry(false, false));
      P.RegisterTheFields();
      for (int32_t i = 0; i < P.FieldCount(); ++i) {
        bool IsXML = false;
        const UnicodeString T = P.ExportValueText(i, true, false, false, IsXML);
        R[UTF8Encode(P.FieldInfo(i).FName)] =
            P.FieldInfo(i).InForce() && P.FieldDiffersFromDefault(T, i);
      }
      P.FreeTheFields();
    }
    DoneQVUtilsSettings();
    return R;
  }
  // Posts Form onto the stored profile (as the editor's save applies it,
  // without the second part) and stores it.
  void Post(const std::string& Form) {
    auto O = ParseObject(Form);
    WithStored(
        [&](tSyncProfileBase& P) {
          // The second part's key that the time filter's radios count with.
          P.FilterTimestamps = true;
          ApplyProfileGeneralKeys(P, O.get());
          RaiseIfProfileWouldBeStoredChanged(P);
        },
        true);
  }
  UnicodeString General() {
    UnicodeString G;
    WithStored([&](tSyncProfileBase& P) { G = ProfileSettingsJson(P); });
    return G;
  }
  const std::string Name = Unique("Web editor");
};

TEST_F(WebProfileJsonTest, AProfileMadeWithAddIsWrittenKeyByKeyInTheBrowsersOrder) {
  Add({"/MODE=EXACTMIRROR", "ScanningThreads=8", "Sched=Yes", "Rep=Yes", "Days=2", "Hours=3",
       "Next=2027-01-15 07:30:00", "Orig=07:30:00", "DelayDel=Yes", "DelDelay=1.5", "OVDelDelay=0",
       "WaitMinutes=4", "ExecuteAfter=/bin/true", "Mask=*.txt;*.md",
       "OverrideRecipients=jo@example.org"});
  const std::string L = Escaped(Dir + "/L/"), R = Escaped(Dir + "/R/");
  const std::string Midnight = BrowserUtcText(0, 0), HalfPastSeven = BrowserUtcText(7, 30);
  const char* Day = "{ \"days\" : \"%s\", \"from\" : \"08:00:00\", \"to\" : \"18:00:00\", "
                    "\"mbsec\" : \"1.000\"}";
  std::string Days = "[";
  for (const char* D :
       {"Montag", "Dienstag", "Mittwoch", "Donnerstag", "Freitag", "Samstag", "Sonntag"}) {
    char Buf[200];
    std::snprintf(Buf, sizeof Buf, Day, D);
    Days += (Days.size() > 1 ? "," : "") + std::string(Buf);
  }
  Days += "]";
  // Key, value as the reply carries it (escaped), in the reply's order.
  const std::vector<std::pair<std::string, std::string>> Pairs = {
      {"Name", Name},
      {"LeftPath", L},
      {"RightPath", R},
      {"LeftPathDisplay", L},
      {"RightPathDisplay", R},
      {"LTR", "true"},
      {"RTL", "false"},
      {"CaseSensitive", "true"},
      {"IncludeSubfoldersWidget", "AllMode"},
      {"SyncOperationModeWidget", "Exact_Mirror_Mode"},
      {"LeftProtocolName", "local"},
      {"RightProtocolName", "local"},
      {"SubfolderSelections", ""},
      {"RavelmarkMoveSettingsWidget", "Rvm_Moved_Fully_Automatic_Mode"},
      {"RavelmarkDeletedSettingsWidget", "Rvm_Deleted_Ignore_Mode"},
      {"RavelmarkConflictingSettingsWidget", "Rvm_Confl_DoNothing_Mode"},
      {"Rvm_DetectUnchangedLeftCb", "false"},
      {"Rvm_DetectUnchangedRightCb", "false"},
      {"Rvm_DetectServerSizeModsCb", "false"},
      {"Rvm_BothNewConflictCb", "false"},
      {"Rvm_BothNewConflictCheckArchiveFlagAndTimestampCb", "true"},
      {"Rvm_ConflictsAddNumberCb", "false"},
      {"Rvm_ConflictsAddUserCb", "false"},
      {"Rvm_ConflictsAddTimeCb", "false"},
      {"Rvm_ConflictsAddDollarCb", "false"},
      {"RavelmarkConflictsIfExistsAddNumberWidget", "Rvm_Confl_Replace_Mode"},
      {"Mrr_ExactMirrorDeletesCb", "true"},
      {"Mrr_ExactMirrorOverwritesNewerFilesCb", "true"},
      {"Mrr_DelayDeletionsCb", "true"},
      {"Mrr_DeleteNonMatchingFiltersCb", "false"},
      {"Mrr_DeleteDeselectedCb", "false"},
      {"Mrr_DeleteNonMatchingMasksCb", "false"},
      {"Mrr_DelayDelDays", "1"},
      {"Mrr_DelayDelHours", "12"},
      {"Mrr_DelayDelMinutes", "0"},
      {"Mrr_OVDelayDelDays", "0"},
      {"Mrr_OVDelayDelHours", "0"},
      {"Mrr_OVDelayDelMinutes", "0"},
      {"Mrr_OVDelayDeletionsCb", "true"},
      {"Move_MoveByCopyingCb", "false"},
      {"MoveFilesMode", ""},
      {"ScheduleThisProfile", "true"},
      {"ScheduleDays", "2"},
      {"ScheduleHours", "3"},
      {"ScheduleMinutes", "0"},
      {"ScheduleSec", "0"},
      {"SpecifyNextRun", "false"},
      {"RunModeRadiogroupWidget", "Repeat_after_Radio_Mode"},
      {"IntervalSpecification", "false"},
      {"Run_Every_Day_Time_Input", HalfPastSeven},
      {"NextRunDay_Input", BrowserUtcText(7, 30, 2027, 1, 15)},
      {"NextRunTime_Input", HalfPastSeven},
      {"ScheduleRunUponWinLogin", "false"},
      {"ScheduleRunUponShutdownAndLogOut", "false"},
      {"WarnIfProfileNotRunFor_Time_Input", "0"},
      {"ScheduleRunMissedDaylyJob", "true"},
      {"AddRandomDelay_Time_Input", "0"},
      {"AdditionalTimes_Time_Input1", Midnight},
      {"AdditionalTimes_Time_Input2", Midnight},
      {"AdditionalTimes_Time_Input3", Midnight},
      {"AdditionalTimes_Time_Input4", Midnight},
      {"UseAdditionalTimes1", "false"},
      {"UseAdditionalTimes2", "false"},
      {"UseAdditionalTimes3", "false"},
      {"UseAdditionalTimes4", "false"},
      {"Monday", "true"},
      {"Tuesday", "true"},
      {"Wednesday", "true"},
      {"Thursday", "true"},
      {"Friday", "true"},
      {"Saturday", "true"},
      {"Sunday", "true"},
      {"RunOnlyBetweenCb", "false"},
      {"RunOnlyMinTime", Midnight},
      {"RunOnlyMaxTime", Midnight},
      {"IgnoreTimeWindowOnWeekends", "false"},
      {"InterruptMiddleOfFile", "false"},
      {"StopRunningProfiles", "false"},
      {"RealTimeSynchronization", "false"},
      {"RealContinuousSync", "false"},
      {"RealProfileAsSoonAsDriveAvailable", "false"},
      {"Real_MonitoringRunOnlyOnceWidget", "Real_Repeatedly_Mode"},
      {"RealtimeDelaySeconds", "5"},
      {"RealUseMinimumPause", "false"},
      {"RealPauseHours", "0"},
      {"RealPauseMinutes", "0"},
      {"RealPauseSeconds", "0"},
      {"MonitoringIntervalSeconds", "0"},
      {"MonitoringIntervalMinutes", "0"},
      {"RunCompletelyOnce", "true"},
      {"RealtimeFolderMode", "false"},
      {"RealTimeDeletions", "false"},
      {"RealTimeDeletionsSafetyDelay", "10"},
      {"RealTimeRenames", "true"},
      {"RealTimeIgnoreTempFiles", "true"},
      {"FullRunBasedOnItemCount", "0"},
      {"FullRunBasedOnTimeSeconds", "0"},
      {"VolumeShadowingRadiogroupWidget", "Use_to_copy_locked_files_Radio_Mode"},
      {"FATakeAdminOwnership", "false"},
      {"FADatabaseSafeCopy", "false"},
      {"FAVerifyOpeningPriorCopy", "false"},
      {"FAIgnoreAccessDeniedFolders", "false"},
      {"FAIgnoreAccessDeniedFiles", "false"},
      {"FAIgnoreMissingFiles", "false"},
      {"FAIgnoreDeletionErrors", "false"},
      {"FAIgnoreDeletingFolderErrors", "false"},
      {"WRWaitForFileAccess", "true"},
      {"WRWaitIfTransferProblem", "true"},
      {"WRAvoidRerunDueToLocked", "false"},
      {"WRMaxReRuns", "1"},
      {"WRRetryAfter", "30"},
      {"WRWaitUpToMin", "4"},
      {"WRBuildingFileList", "true"},
      {"WRRunningTheProfile", "false"},
      {"WRReRunRadiogroupWidget", "Re_Run_Once_Radio_Mode"},
      {"ComparIgnoreSmallTimeDiff", "false"},
      {"ComparIgnoreExactHourTimeDiff", "false"},
      {"ComparIgnoreSeconds", "false"},
      {"ComparIgnoreTimestampAlltogether", "false"},
      {"ComparAdjustTimestampOnly", "false"},
      {"ComparIgnoreSec", "2"},
      {"ComparIgnoreHours", "1"},
      {"ComparWhenSizeIsDiffentRadiogroupWidget", "Ask_Radio_Mode"},
      {"ComparMoreAlwaysCopyFiles", "false"},
      {"ComparMoreBinaryComparison", "false"},
      {"ComparStripReadOnlyAttr", "false"},
      {"ComparMoreBinaryLeftSide", "false"},
      {"ComparMoreBinaryRightSide", "false"},
      {"ComparMoreDetectHardLinks", "false"},
      {"ComparMoreEnforceHardLinks", "false"},
      {"ComparMoreVerifySyncStatistics", "false"},
      {"ComparMoreFileAttributeComparison", "false"},
      {"ComparMoreFolderAttributeComparison", "false"},
      {"ComparMoreCaseSencivity", "false"},
      {"ComparMoreFolderTimestampComparison", "false"},
      {"FilesDetectMovedFiles", "true"},
      {"FilesDetectRenamedFiles", "false"},
      {"FilesVerifyCopiedFiles", "false"},
      {"FilesReCopyOnce", "false"},
      {"FilesDoNotScanDestination", "false"},
      {"FilesBypassFilesBuffering", "false"},
      {"FilesProtectFromBeingReplaced", "true"},
      {"FilesNumberToCopyInparallel", "3"},
      {"FilesSplitLargeFiles", "0"},
      {"FilesAutomaticallyResume", "false"},
      {"FilesDetectMovedFilesRadiogroupWidget", "Files_Automatic_Radio_Mode"},
      {"FilesDeletions_OverwrittenFiles", "false"},
      {"FilesDeletions_DeletedFiles", "true"},
      {"FilesDeletions_MoveFilesToSFolder", "false"},
      {"FilesDeletions_DeleteOlderVersionsPermamently", "true"},
      {"FilesDeletions_DoubleCheckNonExistence", "false"},
      {"FilesDeletions_NeverDelete", "false"},
      {"FilesDeletions_DeleteBeforeCopying", "true"},
      {"MoveDeletedFilesIntoFolderL", ""},
      {"MoveDeletedFilesIntoFolderR", ""},
      {"FilesMore_UseWindowsApi", "false"},
      {"FilesMore_PreserveLastAccessOnSource", "false"},
      {"FilesMore_UseSpeedLimit", "false"},
      {"FilesMore_SpeedLimit", "1.000"},
      {"FilesMore_SpeedLimitAdvancedCb", "false"},
      {"AdvSpeedLimitData", ""}, // written below: its value is an array
      {"FilesMore_AlwaysConsider", "false"},
      {"FilesMore_AlwaysAppend", "false"},
      {"FilesMore_CheckDestinationFile", "true"},
      {"FilesMore_IgnoreGlobalSpeedLimit", "false"},
      {"FilesMore_AndCompareFileDetails", "false"},
      {"FilesMore_CopiedFilesSysTime", "false"},
      {"FilesMore_FilesPerRun", "0"},
      {"FilesMore_CopyOnlyFilesPerRun", "false"},
      {"FilesMore_NeverReplace", "false"},
      {"FilesMore_DontAddAnyFiles", "false"},
      {"Folders_CreateEmptyFolders", "true"},
      {"Folders_RemoveEmptiedFolders", "false"},
      {"Folders_OnRightSideCreateFolderEachTime", "false"},
      {"Folders_IncludeTimeOfDay", "false"},
      {"Folders_FlatRightSide", "false"},
      {"Folders_CopyLatestFileIfExists", "false"},
      {"Folders_EnsureFolderTimestamps", "false"},
      {"Folders_IntermediateRightPath", ""},
      {"Folders_UseIntermediateLocation", "false"},
      {"Folders_ContinueAfterInterimIncomplete", "false"},
      {"Job_ExecuteBefore", ""},
      {"Job_ExecuteAfter", "\\/bin\\/true"},
      {"Job_ExecuteCommand", "true"},
      {"Job_ShowCheckboxesInPreview", "false"},
      {"Job_CheckFreeSpaceBeforeCopying", "true"},
      {"Job_IgnoreInternetConnectivityCheck", "false"},
      {"Job_RunOnlyIfNeitherSideEmpty", "false"},
      {"Job_WhenRunViaScheduler", "false"},
      {"Job_WhenRunManuallyUnattended", "false"},
      {"Job_WhenRunManuallyAttended", "false"},
      {"Job_DoRunAsUser", "false"},
      {"Job_RunAsUser", ""},
      {"Job_RunAsDomain", ""},
      {"Job_RunAsPassword", ""},
      {"Job_ScanningThreads", "8"},
      {"JobFilesThreadsRadiogroupWidget", "Job_Threads_Custom_Radio_Mode"},
      {"Job_NoEmail", "false"},
      {"Job_EmailAlways", "false"},
      {"Job_NoLogFileAttach", "false"},
      {"Job_EmailDontAttachFile", "false"},
      {"Job_EmailOnlyWhenError", "false"},
      {"Job_EmailIfNothing", "false"},
      {"Job_NoDriveMissingEmail", "false"},
      {"Job_EmailFilesOverride", "cbGrayed"},
      {"Job_OverrideRecipients", "jo@example.org"},
      {"Job_AddRecipients", "false"},
      {"Job_OverrideEmailSettings", "true"},
      {"Job_MakeConnection1", "false"},
      {"Job_MakeConnection2", "false"},
      {"Job_NetworkConnections", "false"},
      {"JobNetworkPath1", ""},
      {"JobNetworkPath2", ""},
      {"JobNetworkUsername1", ""},
      {"JobNetworkUsername2", ""},
      {"JobNetworkPassword1", ""},
      {"JobNetworkPassword2", ""},
      {"JobReconnect1", "false"},
      {"JobReconnect2", "false"},
      {"JobDisconnect1", "false"},
      {"JobDisconnect2", "false"},
      {"Masks_InclusionMasks", "*.txt;*.md"},
      {"Masks_IncludeBackupFiles", "false"},
      {"Masks_ExclusionMasks", "(none)"},
      {"ExclucionFilesWidget", "Masks_DontCopy_Radio_Mode"},
      {"Masks_UseGlobalExclAlso", "true"},
      {"Masks_ProcessHiddenFiles", "true"},
      {"Masks_SearchHiddenFolders", "true"},
      {"Masks_ProcessReparcePoints", "true"},
      {"Masks_FollowJunctionPointsFiles", "true"},
      {"Masks_FollowJunctionPointsFolders", "false"},
      {"Masks_CopyOtherReparcePoints", "false"},
      {"Masks_CopyFilesWithArchiveFlag", "false"},
      {"Masks_ClearArchiveFlags", "false"},
      {"Masks_FilterByWidget", "Masks_LastModification_Radio_Mode"},
      {"Masks_ApplyToWidget", "Masks_ApplyToFiles_Radio_Mode"},
      {"Masks_ScanWholeTreeForFolderMasks", "true"},
      {"Masks_IncludeAllSubfoldersOfMatchingFolders", "true"},
      {"Masks_ProcessFoundFoldersOnlyIfExistOnBothSides", "false"},
      {"Masks_FolderMasks", ""},
      {"Masks_SpecFolderMasks", "false"},
  };
  ASSERT_EQ(Pairs.size(), 241u);
  std::string Expected;
  for (const auto& [K, V] : Pairs)
    Expected +=
        K == "AdvSpeedLimitData" ? "\"" + K + "\":" + Days + "," : "\"" + K + "\":\"" + V + "\",";
  const std::string Got = UTF8Encode(General());
  // Pair by pair first, so that a failure names its key.
  size_t At = 0;
  for (const auto& [K, V] : Pairs) {
    const std::string Head = "\"" + K + "\":";
    ASSERT_EQ(Got.compare(At, Head.size(), Head), 0)
        << "expected " << K << " at " << At << ": " << Got.substr(At, 120);
    const std::string Whole = Head + (K == "AdvSpeedLimitData" ? Days : "\"" + V + "\"") + ",";
    EXPECT_EQ(Got.substr(At, Whole.size()), Whole);
    At += Whole.size();
  }
  EXPECT_EQ(Got, Expected);
}

// One posted key: its text, the setting row it reaches and that row's text
// in the stored profile afterwards (nullptr: the setting has no row, and
// only the reply after loading is checked), and the reply's text after
// loading when it is not the posted one.
struct TPostedRow {
  const char* Key;
  std::string Posted;
  const char* Row;
  std::string Stored;
  std::string ReadsBack = std::string("=");
};

// The rows of the setting table these keys reach and the test does not
// round-trip, with the reason.
const std::map<std::string, std::string> SkippedRows = {
    {"Name", "GET-only: the posted name is the save's \"ProfileName\""},
    {"LeftPath", "composed from the display path by the save (ComposeStoredPath)"},
    {"RightPath", "composed from the display path by the save (ComposeStoredPath)"},
    {"RightVolumeMustBe", "not shown: an editor post keeps it (checked below)"},
    {"RunAsPassword", "never written as text: checked on the loaded profile"},
    {"Connection1", "its text carries the password: checked through the reply"},
    {"Connection2", "its text carries the password: checked through the reply"},
};

std::string FormOf(const std::vector<TPostedRow>& Rows, const std::string& Extra = "") {
  std::string F = "{";
  for (const TPostedRow& R : Rows) {
    if (F.size() > 1) F += ",";
    F += "\"" + std::string(R.Key) + "\":";
    F += R.Posted.starts_with("[") ? R.Posted : "\"" + R.Posted + "\"";
  }
  return F + Extra + "}";
}

TEST_F(WebProfileJsonTest, EveryKeyOfTheGeneralPartRoundTripsThroughTheStoredProfileAndShow) {
  Add({"/MODE=EXACTMIRROR", "Sched=Yes", "Rep=Yes", "Days=2", "Hours=3", "ExecuteAfter=/bin/true"});
  const std::string Del = Dir + "/del", Interim = Dir + "/interim";
  // Three posts: an exact mirror with everything else, a Ravelmark profile
  // and a moving one (each mode reads only its own keys).
  const std::vector<std::vector<TPostedRow>> Posts = {
      {
          {"LTR", "true", "LeftToRight", "Yes"},
          {"RTL", "true", "RightToLeft", "Yes"},
          {"CaseSensitive", "false", "CaseSensitive", "No"},
          {"IncludeSubfoldersWidget", "SelectedMode", "UseSubfolderSelection", "Yes"},
          {"SubfolderSelections", "docs", "SubfolderSelections", "docs"},
          {"SyncOperationModeWidget", "Exact_Mirror_Mode", "Ravelmark", "No"},
          {"Mrr_ExactMirrorDeletesCb", "true", "ExactMirrorDeletes", "Yes"},
          {"Mrr_ExactMirrorOverwritesNewerFilesCb", "false", "ExactMirrorReplacesNewerFiles", "No"},
          {"Mrr_DelayDeletionsCb", "true", "DelayDeletions", "Yes"},
          {"Mrr_DeleteNonMatchingFiltersCb", "true", "DeleteNonMatchingFilters", "Yes"},
          {"Mrr_DeleteDeselectedCb", "true", "DeleteDeselected", "Yes"},
          {"Mrr_DeleteNonMatchingMasksCb", "true", "DeleteNonMatchingMasks", "Yes"},
          {"Mrr_DelayDelDays", "2", "DeletionDelay", "2.25"},
          {"Mrr_DelayDelHours", "6", nullptr, ""},
          {"Mrr_DelayDelMinutes", "0", nullptr, ""},
          {"Mrr_OVDelayDeletionsCb", "true", nullptr, ""},
          {"Mrr_OVDelayDelDays", "1", "OVDeletionDelay", "1"},
          {"Mrr_OVDelayDelHours", "0", nullptr, ""},
          {"Mrr_OVDelayDelMinutes", "0", nullptr, ""},
          {"FilesDetectMovedFiles", "true", "DetectMovedFiles", "Yes"},
          {"FilesDetectMovedFilesRadiogroupWidget", "Files_Left_Radio_Mode", "MovedFileAction",
           "mvaAdjustOnLeft"},
          {"ScheduleThisProfile", "true", "ScheduledNormally", "Yes"},
          {"ScheduleDays", "3", "Days", "3"},
          {"ScheduleHours", "4", "Hours", "4"},
          {"ScheduleMinutes", "5", "Mins", "5"},
          {"ScheduleSec", "6", "Secs", "6"},
          {"IntervalSpecification", "true", "IntervalIsIdleTimeBetweenRuns", "Yes"},
          {"RunModeRadiogroupWidget", "Repeat_after_Radio_Mode", "RepeatAfter", "Yes"},
          {"SpecifyNextRun", "true", "SpecifyNextRun", "Yes"},
          {"NextRunDay_Input", BrowserUtcText(9, 15, 2027, 2, 10), "NextDateTime",
           "2027-02-10 09:15:00"},
          {"NextRunTime_Input", BrowserUtcText(9, 15), "OrigTimeOfDay", "09:15:00"},
          {"Run_Every_Day_Time_Input", BrowserUtcText(9, 15), nullptr, ""},
          {"Monday", "true", "Weekdays", "MtwtFss"},
          {"Tuesday", "false", nullptr, ""},
          {"Friday", "true", nullptr, ""},
          {"RunOnlyBetweenCb", "true", "UseTimeWindow", "Yes"},
          {"RunOnlyMinTime", BrowserUtcText(8, 30), "MinTime", "08:30:00"},
          {"RunOnlyMaxTime", BrowserUtcText(17, 45), "MaxTime", "17:45:00"},
          {"IgnoreTimeWindowOnWeekends", "true", "IgnoreTimeWindowOnWeekends", "Yes"},
          {"InterruptMiddleOfFile", "true", "InterruptMiddleOfFile", "Yes"},
          {"StopRunningProfiles", "true", "StopRunningProfiles", "Yes"},
          {"ScheduleRunUponWinLogin", "true", "RunUponStartUp", "Yes"},
          {"ScheduleRunUponShutdownAndLogOut", "true", "RunUponShutDown", "Yes"},
          {"WarnIfProfileNotRunFor_Time_Input", "7", "WarnIfNotRunForDays", "7"},
          {"ScheduleRunMissedDaylyJob", "false", "HandleMissedJobs", "No"},
          {"AddRandomDelay_Time_Input", "15", "RandomDelay", "15"},
          {"AdditionalTimes_Time_Input1", BrowserUtcText(6, 0), "AdditionalTimes", "06:00///"},
          {"UseAdditionalTimes1", "true", "UseAdditionalTimes", "YNNN"},
          {"RealTimeSynchronization", "true", "Realtime", "Yes"},
          {"RealContinuousSync", "true", "ContinuousSync", "Yes"},
          {"RealProfileAsSoonAsDriveAvailable", "true", "RunWhenAvailable", "Yes"},
          {"Real_MonitoringRunOnlyOnceWidget", "Real_Once_Mode", nullptr, ""},
          {"RealUseMinimumPause", "true", "UseMinimumPause", "Yes"},
          {"RealPauseHours", "1", "PauseHours", "1"},
          {"RealPauseMinutes", "2", "PauseMinutes", "2"},
          {"RealPauseSeconds", "3", "PauseSeconds", "3"},
          {"RealtimeDelaySeconds", "9", "RealtimeDelaySeconds", "9"},
          {"RunCompletelyOnce", "false", "RunCompletelyOnce", "No"},
          {"RealtimeFolderMode", "true", "RealtimeFolderMode", "Yes"},
          {"RealTimeDeletions", "true", "RealTimeDeletions", "Yes"},
          {"RealTimeDeletionsSafetyDelay", "20", "RealTimeDeletionsSafetyDelay", "20"},
          {"RealTimeRenames", "false", "RealTimeRenames", "No"},
          {"RealTimeIgnoreTempFiles", "false", "RealTimeIgnoreTempFiles", "No"},
          {"FullRunBasedOnItemCount", "100", "FullRunBasedOnItemCount", "100"},
          {"FullRunBasedOnTimeSeconds", "60", "FullRunBasedOnTimeSeconds", "60"},
          {"MonitoringIntervalSeconds", "5", "MonitoringIntervalSeconds", "125"},
          {"MonitoringIntervalMinutes", "2", nullptr, ""},
          {"FADatabaseSafeCopy", "true", "DatabaseSafe", "Yes"},
          {"FAVerifyOpeningPriorCopy", "true", "CheckDestWriteable", "Yes"},
          {"VolumeShadowingRadiogroupWidget", "Use_for_all_files_Radio_Mode", "VolumeShadowMode",
           "vsAll"},
          {"FATakeAdminOwnership", "true", "TakeOwnershipAllowed", "Yes"},
          {"FAIgnoreAccessDeniedFolders", "true", nullptr, ""},
          {"FAIgnoreAccessDeniedFiles", "true", nullptr, ""},
          {"FAIgnoreMissingFiles", "true", nullptr, ""},
          {"FAIgnoreDeletionErrors", "true", nullptr, ""},
          {"FAIgnoreDeletingFolderErrors", "true", nullptr, ""},
          {"WRWaitForFileAccess", "false", "WaitForAccess", "No"},
          {"WRWaitIfTransferProblem", "true", "TolerateDisconnections", "Yes"},
          {"WRAvoidRerunDueToLocked", "true", "AvoidLockedFilesRerun", "Yes"},
          {"WRMaxReRuns", "5", "MaximumReruns", "5"},
          {"WRRetryAfter", "45", "RetryAfterSeconds", "45"},
          {"WRWaitUpToMin", "6", "WaitMinutes", "6"},
          {"WRBuildingFileList", "true", "RetryFileList", "Yes"},
          {"WRRunningTheProfile", "true", "RetryProfile", "Yes"},
          {"WRReRunRadiogroupWidget", "Max_Re_Runs_Radio_Mode", "InfiniteReruns", "No"},
          {"ComparIgnoreSmallTimeDiff", "true", "IgnoreSmallTimeDifferences", "Yes"},
          {"ComparIgnoreExactHourTimeDiff", "true", "IgnoreExactHourDifferences", "Yes"},
          {"ComparIgnoreSeconds", "true", "IgnoreSeconds", "Yes"},
          {"ComparIgnoreTimestampAlltogether", "true", "IgnoreTimestamp", "Yes"},
          {"ComparIgnoreSec", "4", "MaxSecondsDiff", "4"},
          {"ComparIgnoreHours", "2", "MaxExactHourDiff", "2"},
          {"ComparWhenSizeIsDiffentRadiogroupWidget", "Copy_Larger_Files_Radio_Mode",
           "SizeConflictAction", "scaCopyLargerFile"},
          {"ComparAdjustTimestampOnly", "true", "AdjustTimestampOnly", "Yes"},
          {"ComparMoreAlwaysCopyFiles", "true", "AlwaysCopy", "Yes"},
          {"ComparMoreBinaryComparison", "true", "BinaryCompMode", "Yes"},
          {"ComparStripReadOnlyAttr", "true", nullptr, ""},
          {"ComparMoreBinaryLeftSide", "true", "UseRemoteMD5Left", "Yes"},
          {"ComparMoreBinaryRightSide", "true", "UseRemoteMD5Right", "Yes"},
          {"ComparMoreDetectHardLinks", "true", "DetectHardLinks", "Yes"},
          {"ComparMoreEnforceHardLinks", "true", "EnforceHardLinks", "Yes"},
          {"ComparMoreVerifySyncStatistics", "true", "VerifyStatistics", "Yes"},
          {"ComparMoreFileAttributeComparison", "true", "AttributeComparison", "Yes"},
          {"ComparMoreFolderAttributeComparison", "true", nullptr, ""},
          {"ComparMoreCaseSencivity", "true", "AdjustCase", "Yes"},
          {"ComparMoreFolderTimestampComparison", "true", "AdjustFolderTimes", "Yes"},
          {"FilesDetectRenamedFiles", "true", "DetectRenamedFiles", "Yes"},
          {"FilesVerifyCopiedFiles", "true", "VerifyAfterCopy", "Yes"},
          {"FilesReCopyOnce", "true", "RetryOnFailedVerification", "Yes"},
          {"FilesDoNotScanDestination", "true", "DontScanDest", "Yes"},
          {"FilesBypassFilesBuffering", "true", "BypassOSFileBuffering", "Yes"},
          {"FilesProtectFromBeingReplaced", "false", "PreventZeroByteReplacements", "No"},
          {"FilesNumberToCopyInparallel", "5", "MaxParallelCopiers", "5"},
          {"FilesSplitLargeFiles", "2 G", "SplitLargeFiles", "2147483648"},
          {"FilesAutomaticallyResume", "true", "AutoResume", "Yes"},
          {"FilesDeletions_OverwrittenFiles", "true", "RecycleOverwrittenFiles", "Yes"},
          {"FilesDeletions_DeletedFiles", "false", "RecycleDeletedFiles", "No"},
          {"FilesDeletions_MoveFilesToSFolder", "true", "MoveDeletedFilesIntoFolder", "Yes"},
          {"FilesDeletions_DeleteOlderVersionsPermamently", "false",
           "DeleteOlderVersionsPermanently", "No"},
          {"FilesDeletions_DoubleCheckNonExistence", "true", "DontDoubleCheckDeletions", "No"},
          {"FilesDeletions_NeverDelete", "true", "DontDeleteFiles", "Yes"},
          {"FilesDeletions_DeleteBeforeCopying", "false", "DeleteBeforeCopying", "No"},
          {"MoveDeletedFilesIntoFolderL", Del + "L", "DeletedFilesFolderL", Del + "L"},
          {"MoveDeletedFilesIntoFolderR", Del + "R", "DeletedFilesFolderR", Del + "R"},
          {"FilesMore_UseWindowsApi", "true", "WindowsAPICopying", "Yes"},
          {"FilesMore_PreserveLastAccessOnSource", "true", "PreserveLastAccess", "Yes"},
          {"FilesMore_UseSpeedLimit", "true", "ObeySpeedLimit", "Yes"},
          {"FilesMore_SpeedLimit", "2,5", "SpeedLimit", "2.5", "2.500"},
          {"FilesMore_SpeedLimitAdvancedCb", "true", nullptr, ""},
          {"FilesMore_AlwaysConsider", "true", "LargerMeansNewer", "Yes"},
          {"FilesMore_AlwaysAppend", "true", "AlwaysAppend", "Yes"},
          {"FilesMore_CheckDestinationFile", "false", "CheckExistenceDuringCopying", "No"},
          {"FilesMore_IgnoreGlobalSpeedLimit", "true", "IgnoreGlobalLimits", "Yes"},
          {"FilesMore_CopiedFilesSysTime", "true", "DontMirrorTimestamps", "Yes"},
          {"FilesMore_CopyOnlyFilesPerRun", "true", nullptr, ""},
          {"FilesMore_FilesPerRun", "100", "CopyOnly", "100"},
          {"FilesMore_NeverReplace", "true", "DontReplaceFiles", "Yes"},
          {"FilesMore_DontAddAnyFiles", "true", "DontAddFiles", "Yes"},
          {"Folders_CreateEmptyFolders", "false", "CreateEmptyFolders", "No"},
          {"Folders_RemoveEmptiedFolders", "true", "RemoveEmptyFolders", "Yes"},
          {"Folders_OnRightSideCreateFolderEachTime", "true", "CreateNewFolderEachDay", "Yes"},
          {"Folders_IncludeTimeOfDay", "true", "IncludeTimeInCreatedFolderNames", "Yes"},
          {"Folders_FlatRightSide", "true", "FlatRightSide", "Yes"},
          {"Folders_CopyLatestFileIfExists", "true", "FlatRightCopyLatest", "Yes"},
          {"Folders_EnsureFolderTimestamps", "true", "PropagateFolderTimestampsUp", "Yes"},
          {"Folders_UseIntermediateLocation", "true", nullptr, ""},
          {"Folders_IntermediateRightPath", Interim, "IntermediateRightPath", Interim},
          {"Folders_ContinueAfterInterimIncomplete", "true", "ContinueAfterInterimIncomplete",
           "Yes"},
          {"Job_ExecuteBefore", "/bin/echo before", "ExecuteBefore", "/bin/echo before"},
          {"Job_ExecuteAfter", "", "ExecuteAfter", ""},
          {"Job_ShowCheckboxesInPreview", "true", "CheckboxesInPreview", "Yes"},
          {"Job_CheckFreeSpaceBeforeCopying", "false", "CheckFreeSpace", "No"},
          {"Job_IgnoreInternetConnectivityCheck", "true", "IgnoreInternetConnectivityCheck", "Yes"},
          {"Job_RunOnlyIfNeitherSideEmpty", "true", nullptr, ""},
          {"Job_WhenRunViaScheduler", "true", "ShutDownWhenRunViaScheduler", "Yes"},
          {"Job_WhenRunManuallyUnattended", "true", "ShutDownWhenRunUnattended", "Yes"},
          {"Job_WhenRunManuallyAttended", "true", "ShutDownWhenRunAttended", "Yes"},
          {"Job_DoRunAsUser", "true", "DoRunAsUser", "Yes"},
          {"Job_RunAsUser", "backup", "RunAsUser", "backup"},
          {"Job_RunAsDomain", "HOME", "RunAsDomain", "HOME"},
          {"Job_RunAsPassword", "s3cret!", nullptr, "",
           UTF8Encode(UnicodeString(WebPasswordMarker))},
          {"Job_ScanningThreads", "12", "ScanningThreads", "12"},
          {"JobFilesThreadsRadiogroupWidget", "Job_Threads_Custom_Radio_Mode", nullptr, ""},
          {"Job_NoEmail", "true", "NoEmail", "Yes"},
          {"Job_EmailAlways", "true", "EmailAlways", "Yes"},
          {"Job_NoLogFileAttach", "true", "NoLogFileAttach", "Yes"},
          {"Job_EmailDontAttachFile", "true", "EmailDontAttachFile", "Yes"},
          {"Job_EmailOnlyWhenError", "true", "EmailOnlyWhenError", "Yes"},
          {"Job_EmailIfNothing", "true", "EmailIfNothing", "Yes"},
          {"Job_NoDriveMissingEmail", "true", "NoDriveMissingEmail", "Yes"},
          {"Job_EmailFilesOverride", "cbChecked", "EmailFilesOverride", "Yes"},
          {"Job_OverrideRecipients", "anna@example.org", "OverrideRecipients", "anna@example.org"},
          {"Job_AddRecipients", "true", "AddRecipients", "Yes"},
          {"Job_MakeConnection1", "true", nullptr, ""},
          {"Job_MakeConnection2", "true", nullptr, ""},
          {"JobNetworkPath1", "//nas/share", nullptr, "", "\\/\\/nas\\/share"},
          {"JobNetworkPath2", "//nas/other", nullptr, "", "\\/\\/nas\\/other"},
          {"JobNetworkUsername1", "nasuser", nullptr, ""},
          {"JobNetworkUsername2", "other", nullptr, ""},
          {"JobNetworkPassword1", "pw-one", nullptr, "",
           UTF8Encode(UnicodeString(WebPasswordMarker))},
          {"JobNetworkPassword2", "pw-two", nullptr, "",
           UTF8Encode(UnicodeString(WebPasswordMarker))},
          {"JobReconnect1", "true", nullptr, ""},
          {"JobReconnect2", "false", nullptr, ""},
          {"JobDisconnect1", "false", nullptr, ""},
          {"JobDisconnect2", "true", nullptr, ""},
          {"Masks_InclusionMasks", "*.doc", "FileMasks", "*.doc"},
          {"Masks_IncludeBackupFiles", "true", "CopyBackupFiles", "Yes"},
          {"Masks_ExclusionMasks", "*.tmp", "ExcludeFileMasks", "*.tmp"},
          {"ExclucionFilesWidget", "Masks_IgnoreTotaly_Radio_Mode", "ExcludeMasksIgnoreTotally",
           "Yes"},
          {"Masks_UseGlobalExclAlso", "false", "UseGlobalExclusions", "No"},
          {"Masks_ProcessHiddenFiles", "false", "HiddenFiles", "No"},
          {"Masks_SearchHiddenFolders", "false", "HiddenFolders", "No"},
          {"Masks_ProcessReparcePoints", "false", "ProcessReparsePoints", "No"},
          {"Masks_FollowJunctionPointsFiles", "false", "FollowJunctionPoints", "No"},
          {"Masks_FollowJunctionPointsFolders", "true", "FollowDirectoryJunctionPoints", "Yes"},
          {"Masks_CopyOtherReparcePoints", "true", "CopyOtherReparsePoints", "Yes"},
          {"Masks_CopyFilesWithArchiveFlag", "true", "NeedArchiveFlags", "Yes"},
          {"Masks_ClearArchiveFlags", "true", "ResetArchiveFlags", "Yes"},
          {"Masks_FilterByWidget", "Masks_Creation_Radio_Mode", "FilterByCreation", "Yes"},
          {"Masks_ApplyToWidget", "Masks_ApplyToBoth_Radio_Mode", "TimeFilterFolders", "Yes"},
          {"Masks_ScanWholeTreeForFolderMasks", "false", "ScanWholeTreeForFolderMasks", "No"},
          {"Masks_IncludeAllSubfoldersOfMatchingFolders", "false",
           "IncludeAllSubfoldersOfMatchingFolders", "No"},
          {"Masks_ProcessFoundFoldersOnlyIfExistOnBothSides", "true",
           "ProcessFoundFoldersOnlyIfExistOnBothSides", "Yes"},
          {"Masks_FolderMasks", "src*", "FolderMasks", "src*"},
      },
      {
          {"SyncOperationModeWidget", "Ravelmark_Mode", "Ravelmark", "Yes"},
          {"RavelmarkMoveSettingsWidget", "Rvm_Moved_Adjust_On_Right_Mode", "MovedFileAction",
           "mvaAdjustOnRight"},
          {"RavelmarkDeletedSettingsWidget", "Rvm_Deleted_Copy_Back_Mode", "DeletedFileAction",
           "scaCopyAsUsual"},
          {"RavelmarkConflictingSettingsWidget", "Rvm_Confl_Prompt_Mode", "DateConflictAction",
           "dcaPrompt"},
          {"Rvm_DetectUnchangedLeftCb", "true", "DetectUnchangedLeft", "Yes"},
          {"Rvm_DetectUnchangedRightCb", "true", "DetectUnchangedRight", "Yes"},
          {"Rvm_DetectServerSizeModsCb", "true", "DetectServerSizeMods", "Yes"},
          {"Rvm_BothNewConflictCb", "true", "BothNewConflict", "Yes"},
          {"Rvm_BothNewConflictCheckArchiveFlagAndTimestampCb", "false",
           "BothNewConflictCheckArchiveFlagAndTimestamp", "No"},
          {"Rvm_ConflictsAddNumberCb", "true", "ConflictsAddNumber", "Yes"},
          {"Rvm_ConflictsAddUserCb", "true", "ConflictsAddUser", "Yes"},
          {"Rvm_ConflictsAddTimeCb", "true", "ConflictsAddTime", "Yes"},
          {"Rvm_ConflictsAddDollarCb", "true", "ConflictsAddDollar", "Yes"},
          {"RavelmarkConflictsIfExistsAddNumberWidget", "Rvm_Confl_UseNumbers_Mode",
           "ConflictsIfExistsAddNumber", "Yes"},
          {"Masks_ApplyToWidget", "Masks_ApplyToFolders_Radio_Mode", "TimeFilterFiles", "No"},
          // Stored only with the check of the destination file.
          {"FilesMore_CheckDestinationFile", "true", "CheckExistenceDuringCopying", "Yes"},
          {"FilesMore_AndCompareFileDetails", "true", "CompareAgainDuringCopying", "Yes"},
      },
      {
          {"SyncOperationModeWidget", "Move_Files_Mode", "ExactMirrorDeletes", "No"},
          {"MoveFilesMode", "mmRenameSource_Mode", "MoveFilesMode", "mmRenameSource"},
          {"Move_MoveByCopyingCb", "true", "MoveByCopying", "Yes"},
          {"RavelmarkMoveSettingsWidget", "Rvm_Moved_Off_Mode", "DetectMovedFiles", "No"},
          {"IncludeSubfoldersWidget", "NoneMode", "Subfolders", "No"},
          {"ScheduleThisProfile", "false", "ScheduledNormally", "No"},
          {"RunModeRadiogroupWidget", "Run_only_Once_Radio_Mode", "RepeatAfter", "No"},
          {"WRReRunRadiogroupWidget", "Re_Run_Until_Success_Radio_Mode", "InfiniteReruns", "Yes"},
          {"JobFilesThreadsRadiogroupWidget", "Job_Threads_Default_Radio_Mode", "ScanningThreads",
           "0"},
      },
  };
  std::set<std::string> Reached;
  for (size_t Round = 0; Round < Posts.size(); ++Round) {
    SCOPED_TRACE("post " + std::to_string(Round + 1));
    Post(FormOf(Posts[Round]));
    const auto Stored = StoredRows();
    std::string ShowText;
    const auto Shown = ShownRows(&ShowText);
    const auto MustList = RowsShowMustList();
    for (const TPostedRow& R : Posts[Round]) {
      if (!R.Row) continue;
      Reached.insert(R.Row);
      ASSERT_TRUE(Stored.count(R.Row)) << R.Row;
      EXPECT_EQ(Stored.at(R.Row), R.Stored) << R.Key << " -> " << R.Row;
      // SHOW lists what is in force and not at its default, as stored.
      if (Shown.count(R.Row))
        EXPECT_EQ(Shown.at(R.Row), R.Stored) << "SHOW of " << R.Row;
      else if (MustList.at(R.Row))
        EXPECT_NE(ShowText.find("<" + std::string(R.Row) + ">"), std::string::npos)
            << R.Row << " is missing from SHOW";
    }
    const auto Reply = ParseGeneral(General());
    for (const TPostedRow& R : Posts[Round]) {
      // Keys whose reply the post's other keys decide.
      static const std::set<std::string> Derived = {"Tuesday",
                                                    "Run_Every_Day_Time_Input",
                                                    "Folders_UseIntermediateLocation",
                                                    "MonitoringIntervalSeconds",
                                                    "MonitoringIntervalMinutes",
                                                    "Mrr_OVDelayDeletionsCb"};
      if (Derived.count(R.Key)) continue;
      const std::string Want = R.ReadsBack == "=" ? R.Posted : R.ReadsBack;
      // The reply's values come unescaped out of the parser.
      std::string Unescaped;
      for (size_t i = 0; i < Want.size(); ++i)
        if (!(Want[i] == '\\' && i + 1 < Want.size() && Want[i + 1] == '/')) Unescaped += Want[i];
      EXPECT_EQ(Field(Reply.get(), R.Key), Unescaped) << R.Key;
    }
  }
  // Monitoring interval and the derived keys after the first post.
  Post(FormOf(Posts[0]));
  const auto Reply = ParseGeneral(General());
  EXPECT_EQ(Field(Reply.get(), "MonitoringIntervalMinutes"), "2");
  EXPECT_EQ(Field(Reply.get(), "MonitoringIntervalSeconds"), "5");
  EXPECT_EQ(Field(Reply.get(), "Folders_UseIntermediateLocation"), "true");
  EXPECT_EQ(Field(Reply.get(), "Mrr_OVDelayDeletionsCb"), "true");
  EXPECT_EQ(Field(Reply.get(), "Job_NetworkConnections"), "true");
  WithStored([&](tSyncProfileBase& P) {
    EXPECT_EQ(UTF8Encode(P.RunAsPassword), "s3cret!");
    EXPECT_EQ(UTF8Encode(P.Connection1.Password), "pw-one");
    EXPECT_EQ(UTF8Encode(P.Connection2.Password), "pw-two");
    EXPECT_TRUE(P.MonitoringRunOnlyOnce && P.StripReadOnlyAttr && P.ExtendedAttributeComparison);
    EXPECT_TRUE(P.IgnoreAccessDeniedFolders && P.IgnoreDeletingFolderErrors);
    EXPECT_TRUE(P.RunOnlyIfNeitherSideEmpty && P.AdvSpeedLimit.Active);
    EXPECT_TRUE(P.UseFolderMasks);
  });
  // The program's SHOW shows the stored settings too.
  const TAppRun Shown = Run({"SHOW", Name, "/INI=" + Ini});
  ASSERT_EQ(Shown.Exit, 0) << Shown.Output;
  for (const char* Line : {"MaxSecondsDiff=4", "Weekdays=MtwtFss", "ScanningThreads=12",
                           "FileMasks=*.doc", "MonitoringIntervalSeconds=125"})
    EXPECT_NE(Shown.Output.find(Line), std::string::npos) << Line;
  EXPECT_EQ(Shown.Output.find("s3cret"), std::string::npos);
  EXPECT_EQ(Shown.Output.find("pw-one"), std::string::npos);

  // Every row of the table these keys reach is round-tripped or named.
  const std::set<std::string> Covered = [] {
    std::set<std::string> S;
    for (const char* R : {"Name",
                          "LeftPath",
                          "RightPath",
                          "Subfolders",
                          "LeftToRight",
                          "RightToLeft",
                          "CaseSensitive",
                          "UseSubfolderSelection",
                          "MoveFilesMode",
                          "MoveByCopying",
                          "Ravelmark",
                          "SubfolderSelections",
                          "IgnoreSmallTimeDifferences",
                          "MaxSecondsDiff",
                          "IgnoreExactHourDifferences",
                          "MaxExactHourDiff",
                          "IgnoreTimestamp",
                          "IgnoreSeconds",
                          "AdjustTimestampOnly",
                          "BinaryCompMode",
                          "AttributeComparison",
                          "AdjustCase",
                          "AdjustFolderTimes",
                          "DetectHardLinks",
                          "EnforceHardLinks",
                          "AlwaysCopy",
                          "VerifyStatistics",
                          "SizeConflictAction",
                          "UseRemoteMD5Left",
                          "UseRemoteMD5Right",
                          "ExactMirrorDeletes",
                          "ExactMirrorReplacesNewerFiles",
                          "DelayDeletions",
                          "DeletionDelay",
                          "OVDeletionDelay",
                          "DeleteNonMatchingFilters",
                          "DeleteDeselected",
                          "DeleteNonMatchingMasks",
                          "DatabaseSafe",
                          "VolumeShadowMode",
                          "TakeOwnershipAllowed",
                          "CheckDestWriteable",
                          "DetectMovedFiles",
                          "DetectRenamedFiles",
                          "VerifyAfterCopy",
                          "RetryOnFailedVerification",
                          "DontScanDest",
                          "DontAddFiles",
                          "DontReplaceFiles",
                          "MaxParallelCopiers",
                          "BypassOSFileBuffering",
                          "PreventZeroByteReplacements",
                          "SplitLargeFiles",
                          "RecycleOverwrittenFiles",
                          "RecycleDeletedFiles",
                          "MoveDeletedFilesIntoFolder",
                          "DeletedFilesFolderL",
                          "DeletedFilesFolderR",
                          "DeleteOlderVersionsPermanently",
                          "DontDoubleCheckDeletions",
                          "DontDeleteFiles",
                          "DeleteBeforeCopying",
                          "WindowsAPICopying",
                          "PreserveLastAccess",
                          "ObeySpeedLimit",
                          "SpeedLimit",
                          "IgnoreGlobalLimits",
                          "LargerMeansNewer",
                          "AlwaysAppend",
                          "AutoResume",
                          "CheckExistenceDuringCopying",
                          "CompareAgainDuringCopying",
                          "DontMirrorTimestamps",
                          "CopyOnly",
                          "CreateEmptyFolders",
                          "RemoveEmptyFolders",
                          "CreateNewFolderEachDay",
                          "IncludeTimeInCreatedFolderNames",
                          "FlatRightSide",
                          "FlatRightCopyLatest",
                          "PropagateFolderTimestampsUp",
                          "IntermediateRightPath",
                          "ContinueAfterInterimIncomplete",
                          "RightVolumeMustBe",
                          "ShutDownWhenRunViaScheduler",
                          "ShutDownWhenRunUnattended",
                          "ShutDownWhenRunAttended",
                          "CheckboxesInPreview",
                          "ExecuteBefore",
                          "ExecuteAfter",
                          "DoRunAsUser",
                          "RunAsUser",
                          "RunAsDomain",
                          "RunAsPassword",
                          "CheckFreeSpace",
                          "Connection1",
                          "Connection2",
                          "IgnoreInternetConnectivityCheck",
                          "ScanningThreads",
                          "NoEmail",
                          "NoLogFileAttach",
                          "EmailDontAttachFile",
                          "EmailAlways",
                          "EmailOnlyWhenError",
                          "EmailIfNothing",
                          "NoDriveMissingEmail",
                          "AddRecipients",
                          "EmailFilesOverride",
                          "OverrideRecipients",
                          "FileMasks",
                          "FolderMasks",
                          "ScanWholeTreeForFolderMasks",
                          "IncludeAllSubfoldersOfMatchingFolders",
                          "ProcessFoundFoldersOnlyIfExistOnBothSides",
                          "CopyBackupFiles",
                          "ExcludeFileMasks",
                          "ExcludeMasksIgnoreTotally",
                          "UseGlobalExclusions",
                          "HiddenFiles",
                          "HiddenFolders",
                          "NeedArchiveFlags",
                          "ResetArchiveFlags",
                          "ProcessReparsePoints",
                          "FollowJunctionPoints",
                          "FollowDirectoryJunctionPoints",
                          "CopyOtherReparsePoints",
                          "FilterByCreation",
                          "TimeFilterFolders",
                          "TimeFilterFiles",
                          "ScheduledNormally",
                          "IntervalIsIdleTimeBetweenRuns",
                          "SpecifyNextRun",
                          "RepeatAfter",
                          "NextDateTime",
                          "OrigTimeOfDay",
                          "Days",
                          "Hours",
                          "Mins",
                          "Secs",
                          "RunUponShutDown",
                          "RunUponStartUp",
                          "HandleMissedJobs",
                          "AdditionalTimes",
                          "UseAdditionalTimes",
                          "RandomDelay",
                          "WarnIfNotRunForDays",
                          "Weekdays",
                          "UseTimeWindow",
                          "StopRunningProfiles",
                          "InterruptMiddleOfFile",
                          "IgnoreTimeWindowOnWeekends",
                          "MinTime",
                          "MaxTime",
                          "Realtime",
                          "ContinuousSync",
                          "RunWhenAvailable",
                          "MonitoringIntervalSeconds",
                          "UseMinimumPause",
                          "PauseHours",
                          "PauseMinutes",
                          "PauseSeconds",
                          "RunCompletelyOnce",
                          "RealTimeDeletions",
                          "RealTimeDeletionsSafetyDelay",
                          "RealTimeRenames",
                          "RealTimeIgnoreTempFiles",
                          "FullRunBasedOnTimeSeconds",
                          "FullRunBasedOnItemCount",
                          "RealtimeDelaySeconds",
                          "RealtimeFolderMode",
                          "DateConflictAction",
                          "DeletedFileAction",
                          "MovedFileAction",
                          "DetectUnchangedLeft",
                          "DetectUnchangedRight",
                          "DetectServerSizeMods",
                          "ConflictsAddDollar",
                          "ConflictsAddNumber",
                          "ConflictsAddUser",
                          "ConflictsAddTime",
                          "ConflictsIfExistsAddNumber",
                          "BothNewConflict",
                          "BothNewConflictCheckArchiveFlagAndTimestamp",
                          "WaitForAccess",
                          "TolerateDisconnections",
                          "WaitMinutes",
                          "RetryFileList",
                          "RetryProfile",
                          "InfiniteReruns",
                          "MaximumReruns",
                          "RetryAfterSeconds",
                          "AvoidLockedFilesRerun",
                          "UseFolderMasks"})
      S.insert(R);
    return S;
  }();
  std::set<std::string> InTable;
  for (const tSettingRow& R : ProfileSettingRows())
    if (R.Name) InTable.insert(UTF8Encode(R.Name));
  for (const std::string& R : Covered) {
    EXPECT_TRUE(InTable.count(R)) << R << " is no row of the table";
    EXPECT_TRUE(Reached.count(R) || SkippedRows.count(R) || R == "UseFolderMasks")
        << R << " is neither round-tripped nor named as skipped";
  }
}

TEST_F(WebProfileJsonTest, OutOfRangeNumbersAreRefusedWithChangesMessageAndNothingIsStored) {
  Add({"Sched=Yes", "Rep=Yes", "Days=2"});
  const struct {
    const char* Form;
    const char* Change; // the same value given to CHANGE
  } Rows[] = {
      {R"({"Job_ScanningThreads":"300"})", "ScanningThreads=300"},
      {R"({"FilesNumberToCopyInparallel":"90"})", "MaxParallelCopiers=90"},
      {R"({"ScheduleSec":"75"})", "Secs=75"},
      {R"({"RealtimeDelaySeconds":"-1"})", "RealtimeDelaySeconds=-1"},
      {R"({"ScheduleHours":"100000"})", "Hours=100000"},
      {R"({"WRRetryAfter":"99999999"})", "RetryAfterSeconds=99999999"},
      {R"({"MonitoringIntervalSeconds":"39","MonitoringIntervalMinutes":"1666666"})",
       "MonitoringIntervalSeconds=99999999"},
      {R"({"FilesMore_CopyOnlyFilesPerRun":"true","FilesMore_FilesPerRun":"-5"})", "CopyOnly=-5"},
  };
  const std::string Before = UTF8Encode(General());
  for (const auto& R : Rows) {
    std::string Message = "<none>";
    try {
      Post(R.Form);
    } catch (const Exception& E) {
      Message = UTF8Encode(E.Message());
    }
    const TAppRun Changed = Run({"CHANGE", Name, R.Change, "/INI=" + Ini});
    EXPECT_NE(Changed.Exit, 0);
    EXPECT_NE(Changed.Output.find(Message), std::string::npos)
        << R.Form << " said: " << Message << "\nCHANGE said: " << Changed.Output;
    EXPECT_EQ(UTF8Encode(General()), Before) << R.Form;
  }
}

TEST_F(WebProfileJsonTest, StoredPasswordsLeaveOnlyAsTheMarkerWhichKeepsThem) {
  const std::string Url = "ftp://anna+.}#:${-Pa55word{.:CRED:.}files.example.org/in/box";
  StoreProfile(Name, "L", "R", [&](tSyncProfileBase& P) {
    P.StoredRightPath = UTF8Decode(Url);
    P.RightFTPSettings.FTPMethod = 1;
    P.DoRunAsUser = true;
    P.RunAsUser = u"backup";
    P.RunAsPassword = u"RunAsSecret";
    P.Connection1.MakeConnection = true;
    P.Connection1.NetworkPath = u"//nas/share";
    P.Connection1.Password = u"NetSecret";
  });
  const UnicodeString Reply = General();
  const std::string Text = UTF8Encode(Reply);
  for (const char* Secret : {"Pa55word", "RunAsSecret", "NetSecret"})
    EXPECT_EQ(Text.find(Secret), std::string::npos) << Secret;
  const auto O = ParseGeneral(Reply);
  const std::string Marker = UTF8Encode(UnicodeString(WebPasswordMarker));
  EXPECT_EQ(Field(O.get(), "RightPath"),
            "ftp://anna+.}#:${-" + Marker + "{.:CRED:.}files.example.org/in/box");
  EXPECT_EQ(Field(O.get(), "RightPathDisplay"), "ftp://files.example.org/in/box");
  EXPECT_EQ(Field(O.get(), "RightProtocolName"), "FTP");
  EXPECT_EQ(Field(O.get(), "Job_RunAsPassword"), Marker);
  EXPECT_EQ(Field(O.get(), "JobNetworkPassword1"), Marker);
  EXPECT_EQ(Field(O.get(), "JobNetworkPassword2"), "");
  // The reply's path posted back names the stored password again.
  EXPECT_EQ(UTF8Encode(PathKeepingStoredPassword(UTF8Decode(Field(O.get(), "RightPath")),
                                                 UTF8Decode(Url))),
            Url);
  EXPECT_EQ(
      UTF8Encode(PathKeepingStoredPassword(u"ftp://anna+.}#:${-New{.:CRED:.}h/x", UTF8Decode(Url))),
      "ftp://anna+.}#:${-New{.:CRED:.}h/x");
  // The marker keeps, another text replaces, an empty one clears.
  Post(R"({"Job_RunAsPassword":")" + Marker + R"(","JobNetworkPassword1":")" + Marker + "\"}");
  WithStored([](tSyncProfileBase& P) {
    EXPECT_EQ(UTF8Encode(P.RunAsPassword), "RunAsSecret");
    EXPECT_EQ(UTF8Encode(P.Connection1.Password), "NetSecret");
  });
  // The marker posted for another account or server keeps nothing: the
  // stored password never goes to anyone else.
  EXPECT_EQ(UTF8Encode(PathKeepingStoredPassword(
                UTF8Decode("ftp://anna+.}#:${-" + Marker + "{.:CRED:.}elsewhere.example.org/in"),
                UTF8Decode(Url))),
            "ftp://anna+.}#:${-{.:CRED:.}elsewhere.example.org/in");
  EXPECT_EQ(UTF8Encode(PathKeepingStoredPassword(
                UTF8Decode("ftp://otto+.}#:${-" + Marker + "{.:CRED:.}files.example.org/in"),
                UTF8Decode(Url))),
            "ftp://otto+.}#:${-{.:CRED:.}files.example.org/in");
  Post(R"({"Job_RunAsUser":"root","Job_RunAsPassword":")" + Marker +
       R"(","JobNetworkPath1":"//evil/share","JobNetworkPassword1":")" + Marker + "\"}");
  WithStored([](tSyncProfileBase& P) {
    EXPECT_EQ(UTF8Encode(P.RunAsPassword), "");
    EXPECT_EQ(UTF8Encode(P.Connection1.Password), "");
  });
  Post(R"({"Job_RunAsPassword":"Other","JobNetworkPassword1":"Third"})");
  Post(R"({"JobNetworkPassword1":""})");
  WithStored([](tSyncProfileBase& P) {
    EXPECT_EQ(UTF8Encode(P.RunAsPassword), "Other");
    EXPECT_EQ(UTF8Encode(P.Connection1.Password), "");
  });
}

TEST(WebProfileJsonPaths, DisplayFormsMarkedPasswordsAndProtocolNames) {
  const std::string M = UTF8Encode(UnicodeString(WebPasswordMarker));
  const struct {
    const char16_t* Stored;
    std::string Marked, Display;
  } Rows[] = {
      {u"/home/anna/docs/", "/home/anna/docs/", "/home/anna/docs/"},
      {u"sftp://bob+.}#:${-pw{.:CRED:.}host:2222/srv/x",
       "sftp://bob+.}#:${-" + M + "{.:CRED:.}host:2222/srv/x", "sftp://host:2222/srv/x"},
      {u"ftp://carl:pw@host//deep", "ftp://carl:" + M + "@host//deep", "ftp://host/deep"},
      {u"ftp://dora{.:CRED:.}host/a", "ftp://dora{.:CRED:.}host/a", "ftp://host/a"},
      {u"C:\\data", "C:\\data", "C:\\data"},
      {u"\\\\server\\share", "\\\\server\\share", "\\\\server\\share"},
      {u"x", "x", "x"},
  };
  for (const auto& R : Rows) {
    EXPECT_EQ(UTF8Encode(PathWithMarkedPassword(R.Stored)), R.Marked) << UTF8Encode(R.Stored);
    EXPECT_EQ(UTF8Encode(DisplayPathOfStored(R.Stored)), R.Display) << UTF8Encode(R.Stored);
    EXPECT_EQ(UTF8Encode(PathKeepingStoredPassword(PathWithMarkedPassword(R.Stored), R.Stored)),
              UTF8Encode(R.Stored));
  }
  const struct {
    const char16_t* Path;
    int32_t Method;
    const char* External;
    const char* Name;
  } Names[] = {
      {u"ftp://h/x", 6, "", "FTP"},
      {u"sftp://h/x", 4, "", "SSH"},
      {u"https://h/x", 5, "", "WebDAV"},
      {u"S3://bucket/x", 0, "", "Amazon S3"},
      {u"/x", 6, "", "Amazon S3"},
      {u"http://h/x", 7, "", "HTTP"},
      {u"gdocs://x", 8, "", "Google Drive"},
      {u"/x", 9, "", "Azure"},
      {u"/x", 14, "", "RSync"},
      {u"/x", 15, "", "Glacier"},
      {u"ext://x", 16, "My!Cloud!", "MyCloud"},
      {u"/home/x", 2, "", "local"},
      {u"s3://bucket/x", 0, "", "local"},
  };
  for (const auto& N : Names) {
    TFTPSettings S;
    S.FTPMethod = N.Method;
    S.sExternalProtocolName = N.External;
    EXPECT_EQ(UTF8Encode(ProtocolNameOfPath(N.Path, S)), N.Name) << UTF8Encode(N.Path);
  }
  // The names are the protocol records': a protocol registered under a new
  // number is named by its record, and without a record a number is local.
  TProtocolRecord New;
  New.Number = 42;
  New.Name = "NewKind";
  New.WebName = "New Kind";
  const std::vector<TProtocolRecord> Kept = ReplaceProtocols({New});
  TFTPSettings S;
  S.FTPMethod = 42;
  EXPECT_EQ(UTF8Encode(ProtocolNameOfPath(u"/x", S)), "New Kind");
  S.FTPMethod = 6;
  EXPECT_EQ(UTF8Encode(ProtocolNameOfPath(u"/x", S)), "local");
  ReplaceProtocols(Kept);
  EXPECT_EQ(UTF8Encode(ProtocolNameOfPath(u"/x", S)), "Amazon S3");
}

TEST_F(WebProfileJsonTest, APartialPostChangesOnlyWhatItNames) {
  Add({"CopyOnly=50", "Weekdays=MtwtFss", "FolderMasks=src*", "UseFolderMasks=Yes", "Sel=docs",
       "UseSel=Yes", "ScanningThreads=3"});
  const auto Before = ParseGeneral(General());
  ASSERT_EQ(Field(Before.get(), "FilesMore_FilesPerRun"), "50");
  ASSERT_EQ(Field(Before.get(), "Tuesday"), "false");
  Post(R"({"Job_ScanningThreads":"5","SubfolderSelections":null,"Mrr_DelayDelDays":"9"})");
  const auto After = ParseGeneral(General());
  for (int32_t i = 0; i < Before->Count(); ++i) {
    const std::string Key = UTF8Encode(Before->Get(i)->JsonString()->Value());
    if (Key == "Job_ScanningThreads") {
      EXPECT_EQ(Field(After.get(), "Job_ScanningThreads"), "5");
      continue;
    }
    if (Key == "AdvSpeedLimitData") continue;
    EXPECT_EQ(Field(After.get(), Key.c_str()), Field(Before.get(), Key.c_str())) << Key;
  }
}

// A profile with the defaults of a new one, a form applied to it, and the
// reply after.
struct TEdited {
  tSyncProfileBase P{u"rules"};
  void Apply(const std::string& Form) {
    auto O = ParseObject(Form);
    ApplyProfileGeneralKeys(P, O.get());
  }
  std::string Get(const char* Key) {
    auto O = ParseGeneral(ProfileSettingsJson(P));
    return Field(O.get(), Key);
  }
};

TEST(WebProfileJsonRules, SyncModesDelaysAndMovedFiles) {
  {
    TEdited E;
    E.Apply(R"({"SyncOperationModeWidget":"Exact_Mirror_Mode","Mrr_ExactMirrorDeletesCb":"false",
                "Mrr_ExactMirrorOverwritesNewerFilesCb":"false"})");
    EXPECT_EQ(E.Get("SyncOperationModeWidget"), "Standard_Copying_Mode");
    E.P.ExactMirrorDeletes = true;
    E.P.MoveFilesMode = mmMoveNormal;
    EXPECT_EQ(E.Get("SyncOperationModeWidget"), "Move_Files_Mode");
    E.P.UseReferenceList = true;
    EXPECT_EQ(E.Get("SyncOperationModeWidget"), "Ravelmark_Mode");
    // Without the mode the mirror's keys are not read.
    E.Apply(R"({"Mrr_ExactMirrorDeletesCb":"false","MoveFilesMode":"mmOverwriteDest_Mode"})");
    EXPECT_TRUE(E.P.ExactMirrorDeletes);
    EXPECT_EQ(E.P.MoveFilesMode, mmMoveNormal);
  }
  {
    TEdited E;
    E.P.DelayDeletions = true;
    E.P.DeletionDelay = 1 + (23 * 3600 + 59 * 60 + 50) / 86400.0;
    E.P.OVDeletionDelay = 0;
    EXPECT_EQ(E.Get("Mrr_DelayDelDays"), "1");
    EXPECT_EQ(E.Get("Mrr_DelayDelHours"), "24");
    EXPECT_EQ(E.Get("Mrr_DelayDelMinutes"), "0");
    EXPECT_EQ(E.Get("Mrr_OVDelayDeletionsCb"), "true");
    E.Apply(R"({"SyncOperationModeWidget":"Exact_Mirror_Mode","Mrr_DelayDelDays":"1",
                "Mrr_DelayDelHours":"2","Mrr_DelayDelMinutes":"30","Mrr_OVDelayDeletionsCb":"false",
                "Mrr_OVDelayDelDays":"5","Mrr_OVDelayDelHours":"0","Mrr_OVDelayDelMinutes":"0"})");
    EXPECT_NEAR(E.P.DeletionDelay, 1.1041666666, 1e-9);
    EXPECT_EQ(E.P.OVDeletionDelay, 0);
    // A delay with one of its keys missing stays.
    E.Apply(R"({"SyncOperationModeWidget":"Exact_Mirror_Mode","Mrr_DelayDelDays":"7",
                "Mrr_DelayDelHours":"0"})");
    EXPECT_NEAR(E.P.DeletionDelay, 1.1041666666, 1e-9);
  }
  {
    TEdited E;
    E.Apply(R"({"FilesDetectMovedFiles":"true","FilesDetectMovedFilesRadiogroupWidget":
                "Files_Right_Radio_Mode","RavelmarkMoveSettingsWidget":"Rvm_Moved_Off_Mode"})");
    EXPECT_FALSE(E.P.DetectMovedFiles);
    EXPECT_EQ(E.P.MVAction, mvaNot);
    E.Apply(R"({"FilesDetectMovedFiles":"true","FilesDetectMovedFilesRadiogroupWidget":
                "Files_Right_Radio_Mode"})");
    EXPECT_TRUE(E.P.DetectMovedFiles);
    EXPECT_EQ(E.P.MVAction, mvaAdjustOnRight);
    E.P.DoMoveDeletedFilesIntoFolder = true;
    E.Apply(R"({"RavelmarkDeletedSettingsWidget":"Rvm_Deleted_DeletePermamently_Mode",
                "IncludeSubfoldersWidget":"Whatever"})");
    EXPECT_EQ(E.P.SCAction, scaDeletePermanently);
    EXPECT_FALSE(E.P.DoMoveDeletedFilesIntoFolder);
    EXPECT_TRUE(E.P.Subfolders);
    E.P.UseSubfolderSelection = true;
    E.P.Subfolders = false;
    E.Apply(R"({"IncludeSubfoldersWidget":"Whatever"})");
    EXPECT_TRUE(E.P.Subfolders && E.P.UseSubfolderSelection);
    E.P.MVAction = mvaSyncInPlacesUnused;
    E.P.SCAction = scaOldDelete;
    E.P.DCAction = dcaUnused;
    EXPECT_EQ(E.Get("RavelmarkMoveSettingsWidget"), "");
    EXPECT_EQ(E.Get("RavelmarkDeletedSettingsWidget"), "");
    EXPECT_EQ(E.Get("RavelmarkConflictingSettingsWidget"), "");
    EXPECT_EQ(E.Get("FilesDetectMovedFilesRadiogroupWidget"), "");
  }
}

TEST(WebProfileJsonRules, ScheduleRunModesNextRunWeekdaysAndIntervals) {
  TEdited E;
  E.P.RepeatAfter = true;
  E.P.Days = 1;
  E.P.Hours = E.P.Mins = E.P.Secs = 0;
  EXPECT_EQ(E.Get("RunModeRadiogroupWidget"), "Run_Every_Day_Radio_Mode");
  E.P.Days = 2;
  EXPECT_EQ(E.Get("RunModeRadiogroupWidget"), "Repeat_after_Radio_Mode");
  E.P.Monthly = true;
  EXPECT_EQ(E.Get("RunModeRadiogroupWidget"), "Repeat_monthly_Radio_Mode");
  E.Apply(R"({"RunModeRadiogroupWidget":"Run_Every_Day_Radio_Mode","ScheduleHours":"5"})");
  EXPECT_EQ(E.P.Days, 1);
  EXPECT_EQ(E.P.Hours, 0);
  EXPECT_FALSE(E.P.Monthly);
  // The next run needs its day and its time key.
  E.P.NextDateTime = 47000.25;
  E.P.OrigTimeOfDay = 0.25;
  E.Apply(R"({"NextRunDay_Input":"2027-03-01T10:00:00Z"})");
  EXPECT_EQ(E.P.NextDateTime, 47000.25);
  E.Apply(R"({"RunModeRadiogroupWidget":"Run_Every_Day_Radio_Mode","NextRunDay_Input":")" +
          BrowserUtcText(12, 0, 2027, 3, 1) + R"(","NextRunTime_Input":")" + BrowserUtcText(18, 0) +
          "\"}");
  EXPECT_EQ(E.P.NextDateTime, 47000.25) << "every-day mode takes Run_Every_Day_Time_Input";
  E.Apply(R"({"RunModeRadiogroupWidget":"Repeat_after_Radio_Mode","NextRunDay_Input":")" +
          BrowserUtcText(12, 0, 2027, 3, 1) + R"(","NextRunTime_Input":")" + BrowserUtcText(18, 0) +
          "\"}");
  EXPECT_NEAR(E.P.NextDateTime, 46447 + 0.75, 1e-6); // 2027-03-01 18:00
  EXPECT_NEAR(E.P.OrigTimeOfDay, 0.75, 1e-6);
  // Weekdays: the days posted "true"; a post without any day keeps them.
  E.Apply(R"({"Monday":"true","Friday":true})");
  EXPECT_EQ(E.P.TimeWindow.Weekdays, 17);
  E.Apply(R"({"ScheduleDays":"3"})");
  EXPECT_EQ(E.P.TimeWindow.Weekdays, 17);
  // Monitoring interval: minutes count from 1.
  E.P.MonitoringIntervalSeconds = 125;
  EXPECT_EQ(E.Get("MonitoringIntervalMinutes"), "2");
  EXPECT_EQ(E.Get("MonitoringIntervalSeconds"), "5");
  E.Apply(R"({"MonitoringIntervalMinutes":"0","MonitoringIntervalSeconds":"90"})");
  EXPECT_EQ(E.P.MonitoringIntervalSeconds, 90);
  E.Apply(R"({"MonitoringIntervalMinutes":"-3","MonitoringIntervalSeconds":"10"})");
  EXPECT_EQ(E.P.MonitoringIntervalSeconds, 10);
  E.Apply(R"({"MonitoringIntervalMinutes":"4"})");
  EXPECT_EQ(E.P.MonitoringIntervalSeconds, 10);
  // Re-runs.
  E.Apply(R"({"WRMaxReRuns":"5","WRReRunRadiogroupWidget":"Re_Run_Once_Radio_Mode"})");
  EXPECT_EQ(E.P.MaximumReruns, 1);
  E.P.InfiniteReruns = true;
  E.Apply(R"({"WRMaxReRuns":"5","WRReRunRadiogroupWidget":"Max_Re_Runs_Radio_Mode"})");
  EXPECT_EQ(E.P.MaximumReruns, 5);
  EXPECT_FALSE(E.P.InfiniteReruns);
  EXPECT_EQ(E.Get("WRReRunRadiogroupWidget"), "Max_Re_Runs_Radio_Mode");
}

TEST(WebProfileJsonRules, SpeedLimitWindowsFilesPerRunAndFolders) {
  TEdited E;
  // The windows are packed: their values are compared as copies.
  auto Value = [](float V) { return V; };
  auto Days = [](const std::string& From, int N) {
    std::string A = "[";
    for (int i = 0; i < N; ++i)
      A += std::string(i ? "," : "") + R"({"days":"x","from":")" + From +
           R"(","to":"20:30:00","mbsec":"2,5"})";
    return A + "]";
  };
  E.P.AdvSpeedLimit.FromTimes[3] = 0.5f;
  E.Apply(R"({"AdvSpeedLimitData":)" + Days("07:00:00", 6) + "}");
  EXPECT_EQ(Value(E.P.AdvSpeedLimit.FromTimes[3]), 0.5f);
  EXPECT_EQ(Value(E.P.AdvSpeedLimit.ToTimes[0]), 0.0f);
  E.Apply(R"({"AdvSpeedLimitData":)" + Days("xx", 7) + "}");
  for (int d = 0; d < 7; ++d) {
    EXPECT_FLOAT_EQ(Value(E.P.AdvSpeedLimit.FromTimes[d]), 1.0f / 3);
    EXPECT_FLOAT_EQ(Value(E.P.AdvSpeedLimit.ToTimes[d]), 20.5f / 24);
    EXPECT_FLOAT_EQ(Value(E.P.AdvSpeedLimit.MBPerSec[d]), 2.5f);
  }
  E.Apply(R"({"AdvSpeedLimitData":[{},{},{},{},{},{},{"from":"09:15:00"}]})");
  EXPECT_FLOAT_EQ(Value(E.P.AdvSpeedLimit.FromTimes[0]), 1.0f / 3);
  EXPECT_FLOAT_EQ(Value(E.P.AdvSpeedLimit.ToTimes[0]), 0.75f);
  EXPECT_FLOAT_EQ(Value(E.P.AdvSpeedLimit.MBPerSec[0]), 0.0f);
  EXPECT_FLOAT_EQ(Value(E.P.AdvSpeedLimit.FromTimes[6]), (9 * 60 + 15) / 1440.0f);
  // An element that is no object refuses the post; nothing of it is taken.
  EXPECT_THROW(E.Apply(R"({"AdvSpeedLimitData":[{},{},{},{},{},{},"08:00"]})"), Exception);
  EXPECT_FLOAT_EQ(Value(E.P.AdvSpeedLimit.FromTimes[6]), (9 * 60 + 15) / 1440.0f);
  E.Apply(R"({"AdvSpeedLimitData":"not an array"})");
  EXPECT_FLOAT_EQ(Value(E.P.AdvSpeedLimit.FromTimes[6]), (9 * 60 + 15) / 1440.0f);

  E.Apply(R"({"FilesMore_CopyOnlyFilesPerRun":"false","FilesMore_FilesPerRun":"100"})");
  EXPECT_EQ(E.P.CopyOnly, 0);
  EXPECT_EQ(E.Get("FilesMore_CopyOnlyFilesPerRun"), "false");
  E.Apply(R"({"FilesMore_CopyOnlyFilesPerRun":"true","FilesMore_FilesPerRun":"100"})");
  EXPECT_EQ(E.P.CopyOnly, 100);
  E.Apply(R"({"FilesMore_FilesPerRun":"7"})");
  EXPECT_EQ(E.P.CopyOnly, 100);

  E.P.ContinueAfterInterimIncomplete = true;
  E.Apply(R"({"Folders_UseIntermediateLocation":"true","Folders_IntermediateRightPath":""})");
  EXPECT_EQ(E.Get("Folders_UseIntermediateLocation"), "false");
  EXPECT_TRUE(E.P.ContinueAfterInterimIncomplete);

  E.P.StoredFolderMasks = u"src*";
  E.P.UseFolderMasks = false;
  E.Apply(R"({"Job_NoEmail":"false"})");
  EXPECT_TRUE(E.P.UseFolderMasks);
  E.Apply(R"({"Masks_FolderMasks":""})");
  EXPECT_FALSE(E.P.UseFolderMasks);
  EXPECT_EQ(E.Get("Masks_SpecFolderMasks"), "false");
}

TEST(WebProfileJsonRules, JobKeysDerivedFlagsAndEightBitRecipients) {
  TEdited E;
  E.P.ExecuteAfter = u"/usr/bin/backup-done";
  E.P.MustBeVol = u"BACKUP";
  EXPECT_EQ(E.Get("Job_ExecuteCommand"), "true");
  E.Apply(R"({"Job_ExecuteCommand":"false"})");
  EXPECT_EQ(UTF8Encode(E.P.ExecuteAfter), "/usr/bin/backup-done");
  EXPECT_EQ(UTF8Encode(E.P.MustBeVol), "BACKUP")
      << "an editor post keeps the volume check it does not show";
  E.P.EmailFilesOverride = cbGrayed;
  EXPECT_EQ(E.Get("Job_OverrideEmailSettings"), "false");
  EXPECT_EQ(E.Get("Job_EmailFilesOverride"), "cbGrayed");
  E.Apply(R"({"Job_EmailFilesOverride":"checked"})");
  EXPECT_EQ(E.P.EmailFilesOverride, cbGrayed);
  E.Apply(R"({"Job_EmailFilesOverride":"cbChecked"})");
  EXPECT_EQ(E.Get("Job_OverrideEmailSettings"), "true");
  E.Apply(R"({"Job_ScanningThreads":"8","JobFilesThreadsRadiogroupWidget":
              "Job_Threads_Default_Radio_Mode"})");
  EXPECT_EQ(E.P.ScanningThreads, 0);
  E.Apply(R"({"Job_ScanningThreads":"8","JobFilesThreadsRadiogroupWidget":
              "Job_Threads_Custom_Radio_Mode"})");
  EXPECT_EQ(E.P.ScanningThreads, 8);
  E.Apply("{\"Job_OverrideRecipients\":\"j\xc3\xb6rg@example.org\"}");
  EXPECT_EQ(E.P.OverrideRecipients, "j\xc3\xb6rg@example.org");
  const std::string Reply = UTF8Encode(ProfileSettingsJson(E.P));
  EXPECT_NE(Reply.find("\"Job_OverrideRecipients\":\"j\xc3\xb6rg@example.org\","),
            std::string::npos);
  E.P.TimeFilterFiles = E.P.TimeFilterFolders = false;
  EXPECT_EQ(E.Get("Masks_ApplyToWidget"), "");
  E.Apply(R"({"Masks_ApplyToWidget":"Masks_ApplyToNothing"})");
  EXPECT_FALSE(E.P.TimeFilterFiles || E.P.TimeFilterFolders);
}

} // namespace webprofilejsontest
