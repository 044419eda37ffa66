// The cells of the options string: tSyncProfileBase::OptionsString writes
// them in position order, tSyncProfileBase::LoadOptions reads them back with
// the readings every older version character needs.
#include <cmath>

#include "Basics.h"
#include "BasicsPaths.h"
#include "QVAnsiStringUtils.h"
#include "QVFilenameTools.h"
#include "QVUtils.h"
#include "SyncFileStuffTexts.h"
#include "SyncFileStuffUrls.h"
#include "SyncProfileBaseClass.h"
#include "SyncProfileEvents.h"
#include "SyncProfileOptions.h"
#include "SyncProfileSchedule.h"
#include "SyncProfileStorage.h"

namespace {

// Turns a flag into the mask of its cell position, so several flags can be or-ed into one
// character. B(true, 3) gives 8, B(false, 3) gives 0. The bit numbers used in OptionsString must
// match those LoadOptions passes to Bit.
uint32_t B(bool F, int Bit) {
  return F ? (1u << Bit) : 0u;
}
// Tests one bit of a raw character code. For cells written with base 32 the base itself occupies
// just bit 5, so callers need not subtract it as long as no flag of that cell uses bit 5. The same
// holds for base 48 with bits 4 and 5, and base 64 with bit 6. Cells with base 65 must go through
// BitsAt first, because adding 65 carries into the flag bits.
bool Bit(uint8_t Code, int N) {
  return (Code >> N) & 1;
}

// Text from old strings may be UTF-8 or system code page bytes, with nothing stored to tell which.
// The UTF-8 test comes first because code page text with accented letters rarely forms valid
// UTF-8; the other order would garble real UTF-8 text.
UnicodeString FromSystemCP(const AnsiString& A) {
  return IsValidUTF8(A.data(), A.size()) ? UTF8Decode(A) : AnsiBytesToWide(A);
}

// Shortens names that don't fit the 10-character cells at 2531 and 2541: "Google Drive" has 12
// characters, "Amazon Cloud Drive" 18. Each abbreviation needs its counterpart in ProtocolNameIn,
// otherwise the protocol isn't recognised after the next load.
AnsiString ProtocolNameOut(const AnsiString& N) {
  if (N == "Google Drive") return "Google";
  if (N == "Amazon Cloud Drive") return "ACD";
  if (N == "OneDrive for Business") return "OneDrBus";
  return N;
}

// A stored protocol name back, with the path changes some renamings need.
void ProtocolNameIn(AnsiString& N, UnicodeString& Path) {
  // The name is part of the stored path as well as of the cell, so both change together. A string
  // saved with "DropBoxV2" no longer equals "DropBox", so loading it again leaves it alone.
  if (N == "DropBox") {
    N = "DropBoxV2";
    ReplaceTextKeepCase(Path, U("DropBox/"), U("DropBoxV2/"), true, false);
  } else if (N == "OneDriveDE") {
    // Here just the name changes; the path is left as stored.
    N = "Sharepoint";
  } else if (N == "Google") {
    N = "Google Drive";
  } else if (N == "ACD") {
    N = "Amazon Cloud Drive";
  } else if (N == "OneDrBus") {
    N = "OneDrive for Business";
  } else if (N == "SkyDrive") {
    // The path is changed only where the name directly follows the login marker. A user's folder
    // that happens to be called "SkyDrive" deeper in the path keeps its name.
    N = "OneDrive";
    if (Path.starts_with(U("ext://")))
      Path = ReplaceAll(Path, LoginMarker + U("SkyDrive/"), LoginMarker + U("OneDrive/"));
  }
}

void GDocsToProtocolPath(UnicodeString& Path, TFTPSettings& F) {
  if (!Path.starts_with(U("GDOCS://"))) return;
  const UnicodeString Rest = Path.substr(8);
  const size_t M = Rest.find(LoginMarker);
  if (M != UnicodeString::npos)
    Path = U("ext://") + Rest.substr(0, M + LoginMarker.size()) + U("Google Drive/") +
           Rest.substr(M + LoginMarker.size());
  else
    Path = U("ext://Google Drive/") + Rest;
  F.sExternalProtocolName = "Google Drive";
  F.FTPMethod = 16;
  F.FTPFlags |= 0x10000;
}

// Packs seven days of three numbers, five characters each, plus a closing Y or N: 7 * 15 + 1 = 106
// characters, the width of the cell at 2632. LoadOptions cuts it apart at offsets 15 * d, 15 * d +
// 5 and 15 * d + 10, so order and widths must stay the same.
AnsiString SpeedLimitToText(const TAdvancedSpeedLimit& A) {
  AnsiString R;
  for (int d = 0; d < 7; ++d)
    R += SingleToBase224Chars(A.FromTimes[d]) + SingleToBase224Chars(A.ToTimes[d]) +
         SingleToBase224Chars(A.MBPerSec[d]);
  return R + (A.Active ? "Y" : "N");
}

// The schedule for strings too short to hold the cell at 2632. Times are fractions of a day.
TAdvancedSpeedLimit DefaultSpeedLimit() {
  TAdvancedSpeedLimit A;
  for (int d = 0; d < 7; ++d) {
    const bool Weekend = d >= 5;
    // Days 0 to 4 run from 1/3, which is 08:00, to 0.75, which is 18:00. Days 5 and 6 run from
    // midnight to 0.99998844, about 23:59:59; 1.0 would already be the start of the next day.
    A.FromTimes[d] = Weekend ? 0.0f : static_cast<float>(1.0 / 3.0);
    A.ToTimes[d] = Weekend ? 0.99998844f : 0.75f;
    A.MBPerSec[d] = 10;
  }
  return A;
}

// One side's protocol block of the reader.
struct TSidePos {
  // Positions, counted from 1, of one side's cells, so that FTPBlock in LoadOptions can run the
  // same code for left and right. User and OldUser are alternatives chosen by the version
  // character, and so are Flags6, Flags3 and OldFlags.
  int32_t ProxyType, ProxyHost, ProxyPort, User, OldUser, Password, Port, Method, Stamp, Abs, Auth,
      Flags6, Flags3, OldFlags;
  // 0 for left, 1 for right. In the cell at 1755 the two sides alternate: passive mode is bit 0 +
  // PassiveBit, ASCII mode bit 2 + PassiveBit, folder renaming bit 4 + PassiveBit.
  int PassiveBit;
};
// The initialisers follow the member order of TSidePos, so a swapped pair compiles but reads
// foreign cells. On the left, Flags6 and Flags3 both start at 1394, as the longer form grew in
// place.
const TSidePos LeftPos{1859, 1860, 1896, 511,  1901, 1926, 1314, 1008,
                       1010, 1013, 1006, 1394, 1394, 1004, 0};
// The left six-character flags now cover 1394 to 1399 and with them the former right cell at 1397.
// That is why the right side's Flags6 lies far away at 2739.
const TSidePos RightPos{1951, 1952, 1988, 560,  1993, 2018, 1319, 1009,
                        1011, 1014, 1007, 2739, 1397, 1005, 1};

} // namespace

// ---------------------------------------------------------------------------
// Writing

AnsiString tSyncProfileBase::OptionsString(bool EncryptPassword) {
  // Before anything is written, the members themselves are brought into storable form, so calling
  // this method can change the profile in memory. Recipients without "@" are logged and dropped;
  // LoadOptions applies the same rule when reading.
  if (!OverrideRecipients.empty() && OverrideRecipients.find('@') == AnsiString::npos) {
    LogProfileStoreProblem(Name, U("OverrideRecipients without \"@\" is not stored"));
    OverrideRecipients.clear();
  }
  // Settings that hold for the current run alone must not reach the stored string. A one-run exact
  // mirror is switched off completely, and the directions disabled for one run are switched on
  // again below.
  if (ThisRunExactMirror) {
    ExactMirrorDeletes = ExactMirrorOverwritesNewerFiles = ThisRunExactMirror = false;
  }
  if (ThisRunL2RDisabled) {
    LeftToRight = true;
    ThisRunL2RDisabled = false;
  }
  if (ThisRunR2LDisabled) {
    RightToLeft = true;
    ThisRunR2LDisabled = false;
  }
  // A blank path is replaced by a fixed German text meaning "not specified", so the path cell is
  // never blank. The test ignores leading blanks, so a path consisting of blanks counts as empty
  // too.
  if (TrimLeadingBlanks(StoredLeftPath).empty()) StoredLeftPath = U("Nicht angegeben");
  if (TrimLeadingBlanks(StoredRightPath).empty()) StoredRightPath = U("Nicht angegeben");
  // A side's network connection and its proxy share the same user and password cells. For a URL
  // path with a proxy the connection is switched off here, so that the proxy login is the one
  // stored.
  if (IsURLPath(StoredLeftPath) && LeftFTPSettings.ProxyType > 0)
    Connection1.MakeConnection = false;
  if (IsURLPath(StoredRightPath) && RightFTPSettings.ProxyType > 0)
    Connection2.MakeConnection = false;
  // A relative age range takes precedence over fixed dates. As soon as one of the three values
  // differs from its neutral setting, the fixed limits are reset to the neutral 0 and 109574;
  // UpdateDateRange is called at the end, after the string is built.
  if (FromDaysOld != 365000 || ToDaysOld != 0 || HoursOld != 0) {
    MinDate = 0;
    MaxDate = 109574;
  }
  if (LeftFTPSettings.sCertificateName.empty()) LeftFTPSettings.sCertificateName = "none";
  if (RightFTPSettings.sCertificateName.empty()) RightFTPSettings.sCertificateName = "none";
  // The loop works through pointers, so the members are changed and not copies. The profile in
  // memory then holds the same times as the string.
  for (TDateTime* T : {&NextDateTime, &NextFullRun, &OrigTimeOfDay, &TimeWindow.MinTime,
                       &TimeWindow.MaxTime, &DeletionDelay, &OVDeletionDelay})
    SnapTimeToFullMinute(*T);
  // The cell at 1113 has four digits, hence 9999 as the upper limit.
  MaxVersions = std::clamp(MaxVersions, 1, 9999);
  // One character with base 32 can hold at most 255 - 32 = 223.
  if (ScanningThreads > 223) ScanningThreads = 223;
  if (MinDate < 0 || MinDate > 999999) MinDate = 0;
  if (MaxDate < 0 || MaxDate > 999999) MaxDate = 109574;
  if (LeftFTPSettings.ProxyType < 0) LeftFTPSettings.ProxyType = 0;
  if (RightFTPSettings.ProxyType < 0) RightFTPSettings.ProxyType = 0;
  // The folder is split by bytes over two cells: the first 49 go to position 1119, up to 80 more
  // to 629. A name of 60 bytes is stored as 49 + 11; bytes beyond 129 are cut off. The split may
  // fall inside a multi-byte UTF-8 character, so LoadOptions has to join both parts before
  // decoding.
  const AnsiString VF = UTF8Encode(StoredVersionsFolder);
  const AnsiString VF1 = VF.substr(0, 49), VF2 = VF.size() > 49 ? VF.substr(49, 80) : AnsiString();

  // The writer appends cells one after the other, so inserting, removing or resizing a cell shifts
  // everything behind it. The Expect calls name the position, counted from 1, at which LoadOptions
  // reads the next cell.
  TOptionsWriter w(Name);
  w.SettingText(ProtectLoginInUrl(StoredLeftPath, EncryptPassword), 255);
  w.Expect(256);
  w.SettingText(ProtectLoginInUrl(StoredRightPath, EncryptPassword), 255);
  w.Expect(511);
  // One cell serves two purposes: the connection's user name if a connection is made, otherwise
  // the proxy user. The flag at 1217 tells the reader which it is. The proxy text goes in as held
  // in memory, while the connection's name is encoded first.
  w.Scrambled(Connection1.MakeConnection ? EncodeSettingText(Connection1.Username, 48)
                                         : LeftFTPSettings.sProxyUser,
              48);
  // A scrambled field takes one position more than its text length: 511 + 48 + 1 = 560. The same
  // holds for the other Scrambled cells, for example 1860 + 35 + 1 = 1896.
  w.Expect(560);
  w.Scrambled(Connection2.MakeConnection ? EncodeSettingText(Connection2.Username, 48)
                                         : RightFTPSettings.sProxyUser,
              48);
  w.Expect(609);
  w.Offset("CPStrategy", CPStrategy, 32);
  w.Offset("NewCPInterval", NewCPInterval, 32);
  // RemoveCheckpoints takes bits 3 and 4, between the single flags, and bit 5 stays free for the
  // base. CompleteCopyIf with RemoveCheckpoints 2 gives 1 + 16 = 17 and character code 49; the
  // reader gets (49 >> 3) % 4 = 2 back.
  w.Bits("RemoveCheckpoints", 32,
         B(CompleteCopyIf, 0) | B(RemoveOldIncrementals, 1) |
             B(BuildAllIncrementalsAgainstCheckpoints, 2) | ((RemoveCheckpoints & 3u) << 3) |
             B(KeepOnlyXIfAllBlocksChange, 6));
  w.Offset("CompleteCopyThreshold", CompleteCopyThreshold, 32);
  w.Base224("RemoveIncrementalsOlderThanDays", RemoveIncrementalsOlderThanDays, 3);
  // An offset in minutes can be negative, so 2000 is added for storing and subtracted when
  // reading: -300 is stored as 1700. The left side's counterpart is stored at 1764.
  w.Base224("SettingTimezoneOffsetMinutes", RightFTPSettings.SettingTimezoneOffsetMinutes + 2000,
            3);
  w.TimeStamp("LastTimezoneDetectedAt", LeftFTPSettings.LastTimezoneDetectedAt);
  w.TimeStamp("LastTimezoneDetectedAt", RightFTPSettings.LastTimezoneDetectedAt);
  // Second part of the versions folder; the first part follows at 1119.
  w.Text(VF2, 80);
  w.Expect(709);
  w.Flag(NoEmail);
  // Four letters for two flags: N neither, J no log file, L no attached file, K both.
  w.Char(NoLogFileAttach ? (EmailDontAttachFile ? 'K' : 'J') : (EmailDontAttachFile ? 'L' : 'N'));
  w.Flag(EmailOnlyWhenError);
  w.Flag(PartialFileUpdating);
  w.Flag(UseRemoteMD5Service);
  w.Flag(PartialFastMode);
  w.SettingText(Connection1.NetworkPath, 100);
  w.Expect(815);
  w.SettingText(Connection2.NetworkPath, 100);
  w.Expect(915);
  w.Flag(DoRunAsUser);
  w.SettingText(TargetDomain, 32);
  w.TimeStamp("TargetDate", TargetDate);
  // The level takes bits 0 to 3, the two switches bits 4 and 6, and bit 5 belongs to the base.
  // Level 6 with both switches gives 32 + 6 + 16 + 64 = 118; reading back, 118 % 16 = 6 and both
  // bits are set.
  w.Char(static_cast<char>(32 + std::min<int>(SSHOpt.CompressionLevel, 9) +
                           16 * SSHOpt.AutoAdjustCiphers + 64 * SSHOpt.AutoAdjustTransferBlock));
  w.Base224("EncryptionAlgorithms", SSHOpt.EncryptionAlgorithms, 5);
  w.Base224("DownloadBlockSize", SSHOpt.DownloadBlockSize, 3);
  w.Base224("UploadBlockSize", SSHOpt.UploadBlockSize, 3);
  w.Text(RightFTPSettings.sCertificateName, 20);
  // Base 132 leaves room for negative values: -100 becomes code 32 and -10 becomes 122. The
  // percentage two cells further on works the same way.
  w.Offset("WarnDeleting", WarnDeleting, 132, -100);
  w.Flag(WarnDeletingFolder);
  w.Offset("WarnDeletingFolderPerc", WarnDeletingFolderPerc, 132, -100);
  w.Decimal("MaxSecondsDiff", MaxSecondsDiff, 5);
  w.Flag(HandleMissedJobs);
  w.TimeStamp("OrigTimeOfDay", OrigTimeOfDay);
  w.Decimal("RandomDelay", RandomDelay, 5);
  // Positions 1004 and 1005 are skipped. Old strings hold the FTP flags of the two sides there,
  // which LoadOptions still reads through OldFlags.
  w.SetPos(1006);
  w.Offset("SSHAuth", LeftFTPSettings.SSHAuth, 32);
  w.Offset("SSHAuth", RightFTPSettings.SSHAuth, 32);
  // Methods are stored from code 128 upwards. The reader accepts codes 128 to 144 and takes
  // anything else as a string whose method is in the cell at 1755.
  w.Offset("FTPMethod", LeftFTPSettings.FTPMethod, 128);
  w.Offset("FTPMethod", RightFTPSettings.FTPMethod, 128);
  w.Offset("FTPSetTimestamp", LeftFTPSettings.FTPSetTimestamp, 48);
  w.Offset("FTPSetTimestamp", RightFTPSettings.FTPSetTimestamp, 48);
  w.Flag(Monthly);
  w.Flag(LeftFTPSettings.AbsolutePath);
  w.Flag(RightFTPSettings.AbsolutePath);
  w.Decimal("HoursOld", GetMinutesOld(), 6);
  w.Flag(IgnoreSmallTimeDifferences);
  w.Flag(IgnoreExactHourDifferences);
  w.Offset("Secs", Secs >= 0 && Secs <= 59 ? Secs : 0, 32);
  w.Flag(ScheduledNormally);
  w.Flag(RepeatAfter);
  w.TimeStamp("NextDateTime", NextDateTime);
  w.Bits("SplitJobWithFolderMask", 32, B(SplitJobWithFolderMask, 0) | B(CaseSensitiveMode, 1));
  w.Bits("ExcludeMasksIgnoreTotally", 32,
         B(ExcludeMasksIgnoreTotally, 0) | B(RunOnlyIfNeitherSideEmpty, 1));
  w.Decimal("MaxPackageSize", MaxPackageSize, 13);
  w.Decimal("Days", Days, 4);
  w.Decimal("Hours", Hours, 4);
  w.Decimal("Mins", Mins, 4);
  // CompareAgainDuringCopying counts only together with CheckExistenceDuringCopying: K is both, J
  // just the existence check, and N neither, whatever the second flag holds.
  w.Char(CheckExistenceDuringCopying ? (CompareAgainDuringCopying ? 'K' : 'J') : 'N');
  w.Bits("DontTimestampZIPs", 32,
         B(DontTimestampZIPs, 0) | B(ReplaceZIPPackages, 1) |
             B(TimeWindow.IgnoreTimeWindowOnWeekends, 2) | B(UseTargetDate, 3) | B(UseDBPaths, 4) |
             B(DBPathsVerified, 6));
  w.Flag(DatabaseSafe);
  // Wait is stored inverted, so a blank cell, code 32 with no flag bits, reads as Wait being on.
  // CheckFreeSpace, RealTimeIgnoreTempFiles, DeleteBeforeCopying and ProcessReparsePoints follow
  // the same pattern further down.
  w.Bits("Remove12Versioning", 32,
         B(Remove12Versioning, 0) | B(TolerateDisconnections, 1) | B(!Wait, 2) |
             B(RemoveParenthesizedVersions, 3) | B(UseCheckboxesInPreview, 4) |
             B(IntervalIsIdleTimeBetweenRuns, 6));
  w.Decimal("WaitMinutes", WaitMinutes, 4);
  w.Flag(Subfolders);
  w.Flag(AlwaysUnattended);
  w.Flag(RightToLeft);
  w.Flag(LeftToRight);
  w.Bits("DetectMovedFiles", 32,
         B(DetectMovedFiles, 0) | B(DetectRenamedFiles, 1) | B(Disabled, 2) | B(EmailAlways, 3) |
             B(DeleteNonMatchingFilters, 4) | B(!CheckFreeSpace, 6));
  w.Flag(UseSubfolderSelection);
  // D deletes, F overwrites newer files, J does both and N neither.
  w.Char(ExactMirrorDeletes ? (ExactMirrorOverwritesNewerFiles ? 'J' : 'D')
                            : (ExactMirrorOverwritesNewerFiles ? 'F' : 'N'));
  w.Bits("CreateEmptyFolders", 32,
         B(CreateEmptyFolders, 0) | B(UA_OverwriteReadOnly, 1) | B(UA_OverwriteLarger, 2) |
             B(UA_OverwriteNewer, 3) | B(UA_DeleteFiles, 4) | B(RealtimeFolderMode, 6) |
             B(FilterByLastAccess, 7));
  w.Base224("CacheControlSeconds", RightFTPSettings.CacheControlSeconds, 4);
  w.Base224("CopyOnly", CopyOnly, 3);
  // The double modulo keeps the value within 0 to 199 for negative input too, so the code fits
  // into one byte: -5 becomes 195. The reader turns results above 100 into 1.
  w.Offset("MaxBothNewPercentage", ((MaxBothNewPercentage % 200) + 200) % 200, 32);
  w.Flag(StoredUseWindowsAPIForProfile);
  w.Char(LeftDriveCheckedForUSB);
  w.Char(RightDriveCheckedForUSB);
  w.Flag(NoDriveMissingEmail);
  // EmailFilesOverride is stored as 2 minus its state, in bits 2 and 3. State 0 gives 2 << 2 = 8
  // and code 56; the reader computes (56 >> 2) % 4 = 2 and returns 2 - 2 = 0.
  w.Bits("EmailFilesOverride", 48,
         B(RestrictLeftToRight, 0) | B(RestrictRightToLeft, 1) |
             (static_cast<uint32_t>(2 - std::clamp<int>(EmailFilesOverride, 0, 2)) << 2) |
             B(AddRecipients, 6));
  w.Bits("CacheDestination", 48,
         B(CacheDestination, 0) | B(DoubleCheckCacheHoles, 1) | B(CacheSource, 2) |
             B(HasSeparateNameForDatabase, 3) | B(DBReadOnly, 6));
  w.Real("LastRun", LastRun, 20, 10);
  w.Flag(RecycleOverwrittenFiles);
  w.Flag(RecycleDeletedFiles);
  w.Flag(HiddenFiles);
  w.Flag(HiddenFolders);
  w.Flag(MultipleVersions);
  w.Decimal("MaxVersions", MaxVersions, 4);
  w.Flag(UseVersionsFolder);
  w.Flag(OlderSubfolder);
  w.Text(VF1, 49);
  // The version character lands at 1119 + 49 = 1168. LoadOptions looks at it before reading other
  // cells, because it decides how most of them are understood; it has to stay at this position.
  w.Char(OptionsCurrentVersion);
  w.TimeOfDay(TimeWindow.MinTime, true);
  w.TimeOfDay(TimeWindow.MaxTime, true);
  // With base 65 the flags may use bit 5, but the raw code no longer shows them directly.
  // UseTimeWindow alone gives 65 + 2 = 67, whose bits 0, 1 and 6 are set; the reader must subtract
  // 65 before testing.
  w.Bits("UseTimeWindow", 65,
         B(AlwaysAppend, 0) | B(TimeWindow.UseTimeWindow, 1) |
             B(TimeWindow.StopRunningProfiles, 2) | B(LargerMeansNewer, 3) | B(CleanUpVersions, 4) |
             B(AutoResume, 5) | B(MangleUTC, 6));
  w.Offset("RefreshCacheEvery", std::clamp(RefreshCacheEvery, 0, 100), 32);
  w.Offset("CacheNotRefreshedCounter", std::clamp(CacheNotRefreshedCounter, 0, 100), 32);
  // '$' is 0x24, the same value LoadOptions uses as its default. Other values get bit 5 set, which
  // keeps low values out of the control characters.
  w.Char(SecurityFlag2 > 0 ? static_cast<char>((SecurityFlag2 | 0x20) & 0xFF) : '$');
  w.Bits("HTMLParseAll", 65,
         B(HTMLParseAll, 0) | B(HTMLHEAD, 1) | B(HTMLPreciseData, 2) | B(HTMLPreferLocalCopy, 3) |
             B(HTMLAvoidDynamic, 4) | B(HTMLDownloadIndexPages, 5) |
             B(HTMLAssumeLocalFilesExist, 6));
  w.Base224("HTMLParseLimit", HTMLParseLimit, 3);
  {
    // Two numbers share one character: left in the low four bits, right times 16, plus 32. Left 5
    // and right 2 give 32 + 5 + 32 = 69; the reader gets 69 % 16 = 5 and (69 - 32) / 16 = 2.
    const int L = ((LeftFTPSettings.FTPCommandNumber % 16) + 16) % 16;
    int R = ((RightFTPSettings.FTPCommandNumber % 16) + 16) % 16;
    // With right at 13 and left at 15 the code is 32 + 15 + 208 = 255, the largest byte. A right
    // value of 14 would overflow, so it is limited to 13 and the change logged.
    if (R > 13) {
      LogProfileStoreProblem(Name, U("setting FTPCommandNumber value ") + IntToStr(R) +
                                       U(" does not fit its cell at position 1183, stored as 13"));
      R = 13;
    }
    w.Char(static_cast<char>(32 + L + 16 * R));
  }
  // Two link actions of two bits each and DelayDeletions in bit 6; bit 5 is the base. Action
  // values 1 and 2 with DelayDeletions on give 32 + 1 + 8 + 64 = 105.
  w.Char(static_cast<char>(32 + (HTMLAboveBaseFolder & 3) + 4 * (HTMLOtherDomains & 3) +
                           64 * DelayDeletions));
  w.Char(static_cast<char>('0' + std::min(std::abs(SizeUnit), 9)));
  // The arrays are used from index 1 to 4. Each time takes three characters, from 1186 to 1197,
  // and carries its in-use state within them.
  for (int i = 1; i <= 4; ++i)
    w.TimeOfDay(AdditionalTimes[i], UseAdditionalTimes[i]);
  // These five characters cover 1198 to 1202. Versions before "c" keep three algorithm sets in the
  // same place, in one, two and two characters; LoadOptions tells the two layouts apart.
  w.Base224("KeyExchangeAlgorithms", SSHOpt.KeyExchangeAlgorithms, 5);
  w.Base224("SFTPBufferSize", SSHOpt.SFTPBufferSize, 4);
  w.Base224("PipelineLength", SSHOpt.PipelineLength, 2);
  w.Offset("RealTimeDeletionsSafetyDelay", RealTimeDeletionsSafetyDelay, 32);
  w.Base224("MaximumReruns", MaximumReruns, 3);
  w.Char(static_cast<char>(32 + Connection1.Reconnect + 2 * Connection1.AvoidPing));
  w.Char(static_cast<char>(32 + Connection2.Reconnect + 2 * Connection2.AvoidPing));
  w.Flag(Connection1.Disconnect);
  w.Flag(Connection2.Disconnect);
  w.Flag(Connection1.MakeConnection);
  w.Flag(Connection2.MakeConnection);
  w.Text(UTF8Encode(MustBeVol), 30);
  w.TimeStamp("LastRunNoError", LastRunNoError);
  w.Flag(ZipDirectlyToDest);
  w.Flag(CheckDestWriteable);
  w.Bits("CheckNetwork", 32,
         B(CheckNetwork, 0) | B(MonitorChanges, 1) | B(RunCompletelyOnce, 2) |
             B(UseMinimumPause, 3) | B(EmailIfNothing, 4) | B(RealTimeDeletions, 6) |
             B(FoldernameEncryption, 7));
  // 224 is the number of codes from 32 to 255, so the modulo makes any value fit into one
  // character. The value itself is changed if it is 224 or more, or negative.
  w.Offset("PauseHours", ((PauseHours % 224) + 224) % 224, 32);
  w.Offset("PauseMinutes", ((PauseMinutes % 224) + 224) % 224, 32);
  w.Offset("UnattendedDeleteMaxPercent", UnattendedDeleteMaxPercent, 97);
  w.Flag(UnzipAll);
  w.Bits("AttributeComparison", 32,
         B(AttributeComparison, 0) | B(ExtendedAttributeComparison, 1) | B(EnforceHardLinks, 2) |
             B(TakeOwnershipAllowed, 3) | B(DetectHardLinks, 4) | B(IgnoreGlobalLimits, 6) |
             B(FilenameEncryption, 7));
  // Three cells per side, left at 1262 to 1264 and right at 1265 to 1267.
  for (const TFTPSettings* F : {&LeftFTPSettings, &RightFTPSettings}) {
    w.Offset("SecurityMode", F->SecurityMode, 48);
    w.Offset("NewSSLVersion", F->NewSSLVersion, 48);
    w.Offset("SSLAuthCmd", F->SSLAuthCmd, 48);
  }
  // Bit 0 is set on a stored value, and the reader takes an even code as "nothing stored". A blank
  // has code 32, which is even, and therefore reads as the basic value 1.
  w.Char(SharesFlag < 3 ? ' ' : static_cast<char>((SharesFlag | 1) & 0xFF));
  w.Offset("PauseSeconds", ((PauseSeconds % 224) + 224) % 224, 32);
  w.Flag(UnattendedSpecialWarnings);
  w.Bits("RetryFileList", 48,
         B(RetryFileList, 0) | B(RetryProfile, 1) | B(InfiniteReruns, 2) |
             B(ContinueAfterInterimIncomplete, 3) | B(RealTimeRenames, 6) |
             B(EncryptExistingNames, 7));
  w.Decimal("RetryAfterSeconds", RetryAfterSeconds, 5);
  w.Flag(ObeySpeedLimit);
  w.Real("SpeedLimit", SpeedLimit, 8, 3);
  w.Flag(FilterSizes);
  w.Decimal("MinSize", MinSize, 13);
  w.Decimal("MaxSize", MaxSize, 13);
  w.Flag(FilterTimestamps);
  w.Decimal("FTPPort", LeftFTPSettings.FTPPort % 100000, 5);
  w.Decimal("FTPPort", RightFTPSettings.FTPPort % 100000, 5);
  w.Flag(UseFolderMasks);
  // Base 65 again, so the reader subtracts it before looking at the bits. Which compare mode is
  // set isn't stored, just whether there is one.
  w.Bits("BinaryCompMode", 65,
         B(BinaryCompMode != bcmNone, 0) | B(PreserveLastAccess, 3) | B(LeftRemoteListing, 4) |
             B(RightRemoteListing, 5) | B(CopyADS, 7));
  w.Flag(AdjustCase);
  w.Bits("DontReplaceFiles", 48,
         B(DontReplaceFiles, 0) | B(DontScanDest, 1) | B(DontAddFiles, 2) | B(AlwaysCopy, 3) |
             B(RedownloadServerModifiedUploads, 6) |
             B(ProcessFoundFoldersOnlyIfExistOnBothSides, 7));
  w.Flag(VerifyResults);
  w.Bits("TimeFilterFiles", 65,
         B(ScanWholeTreeForFolderMasks, 0) | B(IncludeAllSubfoldersOfMatchingFolders, 1) |
             B(TimeFilterFolders, 2) | B(FollowFileJunctionPoints, 3) | B(SplitResourceForks, 4) |
             B(DetectServerSizeMods, 5) | B(TimeFilterFiles, 7));
  w.Flag(CopyBackupFiles);
  w.Flag(AdjustFolderTimes);
  w.Bits("FlatRightSide", 32,
         B(FlatRightSide, 0) | B(FlatRightCopyLatest, 1) | B(PropagateFolderTimestampsUp, 2) |
             B(!RealTimeIgnoreTempFiles, 3) | B(SpecifyVSSWriters, 4) |
             B(UseDifferentRemoteServicePaths, 6) | B(SpeedUpFolderMask, 7));
  w.Flag(CreateNewFolderEachDay);
  w.Flag(WarnReadOnly);
  w.Flag(WarnLarger);
  w.Flag(WarnNewer);
  w.Flag(WarnDeletions);
  w.Offset("VolumeShadowMode", VolumeShadowMode, 48);
  w.Flag(!SpecifyNextRun);
  w.Decimal("ImageNumber", ImageNumber, 2);
  w.Decimal("FromDaysOld", FromDaysOld, 8);
  w.Decimal("ToDaysOld", ToDaysOld, 8);
  w.Offset("MoveFilesMode", MoveFilesMode, 48);
  w.Flag(ExclusiveDateRange);
  // SizeConflictAction occupies bits 2 and 3. The reader also looks at bit 4, which stays 0 here,
  // and so recognises some damaged characters.
  w.Bits("SizeConflictAction", 32,
         B(RunUponShutDown, 0) | B(RunUponStartUp, 1) | ((SizeConflictAction & 3u) << 2) |
             B(AvoidLockedFilesRerun, 6) | B(IgnoreMissingFiles, 7));
  w.Offset("ScanningThreads", ScanningThreads, 32);
  w.Flag(MakeSourceFolder);
  w.Offset("FolderMappingMode", FolderMappingMode, 65);
  w.Flag(MindAttributes);
  w.Flag(maNone);
  w.Flag(maHidden);
  w.Flag(maArchive);
  w.Flag(maSystem);
  w.Flag(maReadOnly);
  w.Offset("FileSizeUnitCode", FileSizeUnitCode, 48, 0, 9);
  w.Flag(AddFiles);
  w.Bits("UseReferenceList", 32,
         B(UseReferenceList, 0) | B(ShutDownWhenRunViaScheduler, 1) |
             B(ShutDownWhenRunUnattended, 2) | B(ShutDownWhenRunAttended, 3) |
             B(ConflictsAddDollar, 4) | B(DatabaseMustBeOutdated, 6) |
             B(ZipTopLevelFoldersSeparately, 7));
  w.Flag(DetectDateConflicts);
  // The action takes the low three bits, and the flags in bits 4 and 5 overlap those of base 48.
  // The reader must therefore subtract 48 first: action 1 with BothNewConflict gives 48 + 1 + 8 =
  // 57, the character '9'.
  w.Bits("DCAction", 48,
         (DCAction & 7u) | B(BothNewConflict, 3) |
             B(BothNewConflictCheckArchiveFlagAndTimestamp, 4) | B(DetectUnchangedLeft, 5) |
             B(DetectUnchangedRight, 6));
  w.Flag(DetectStructConflicts);
  w.Offset("SCAction", SCAction, 48);
  w.Bits("MakeBackupFile", 32,
         B(MakeBackupFile, 0) | B(DontDeleteFiles, 1) | B(FilterByCreation, 2) |
             B(PartialRemoteOneByOne, 3) | B(MoveByCopying, 4) | B(BypassOSFileBuffering, 6) |
             B(IgnoreDeletingFolderErrors, 7));
  w.SetPos(1378);
  w.TimeStamp("DeletionDelay", DeletionDelay);
  w.TimeStamp("OVDeletionDelay", OVDeletionDelay);
  w.Bits("DeleteOlderVersionsPermanently", 32,
         B(DeleteOlderVersionsPermanently, 0) | B(DoNotDemangleLeft, 1) | B(DoNotDemangleRight, 2) |
             B(DontDoubleCheckDeletions, 3) | B(DeleteNonMatchingMasks, 4) |
             B(DeleteDeselected, 6) | B(IgnoreDeletionErrors, 7));
  w.TimeStamp("NextFullRun", NextFullRun);
  // The cast to unsigned keeps a set top bit from being treated as a negative number. The reader
  // converts the result back to int32_t. The right side's flags are stored at 2739.
  w.Base224("FTPFlags", static_cast<uint32_t>(LeftFTPSettings.FTPFlags), 6);
  w.Bits("InterruptMiddleOfFile", 32,
         B(TimeWindow.InterruptMiddleOfFile, 0) | B(DontFallBackFromPartial, 1) |
             B(LeftFolderSelExcludesBasePath, 2) | B(RightFolderSelExcludesBasePath, 3) |
             B(VersioningOnlyRight, 4) | B(LabelTargetVolume, 6) | B(IgnoreAccessDeniedFiles, 7));
  w.Expect(1401);
  w.Text(EscapeSettingText(OverrideRecipients), 253);
  w.Expect(1654);
  w.Flag(KeepOnlyBackupFiles);
  w.Decimal("KeepHowManyBackupFiles", KeepHowManyBackupFiles, 8);
  w.Weekdays(TimeWindow.Weekdays);
  w.Offset("MVAction", MVAction, 48);
  w.Flag(DCActionConfirmed);
  w.Flag(SCActionConfirmed);
  w.Flag(MVActionConfirmed);
  w.Real("MinDate", MinDate, 15, 7);
  w.Expect(1683);
  w.Real("MaxDate", MaxDate, 15, 7);
  w.Expect(1698);
  w.Flag(OlderTree);
  w.Flag(WarnMoving);
  w.Flag(RemoveEmptyFolders);
  w.Flag(SelectSameFoldersOnBothSides);
  w.Offset("MaxParallelCopiers", std::min(MaxParallelCopiers, 100), 48);
  w.Text(OriginalComputerName, 16);
  w.Expect(1719);
  w.Decimal("OriginalDriveCVolID", OriginalDriveCVolID, 16);
  w.Expect(1735);
  w.Flag(SourceDestSwapped);
  w.Flag(OnMovingRemoveBaseSourceFolder);
  w.Real("LastModified", LastModified, 16, 6);
  w.SetPos(1753);
  w.Flag(IncludeTimeInCreatedFolderNames);
  w.Flag(DontMirrorTimestamps);
  // Pairs of bits, left before right, matching PassiveBit of TSidePos. Base 64 uses bit 6, so
  // flags may use bits 0 to 5 and 7. Left passive mode and right ASCII mode give 64 + 1 + 8 = 73.
  w.Bits("PassiveMode", 64,
         B(LeftFTPSettings.PassiveMode, 0) | B(RightFTPSettings.PassiveMode, 1) |
             B(LeftFTPSettings.ASCIIMode, 2) | B(RightFTPSettings.ASCIIMode, 3) |
             B(LeftFTPSettings.FTPCanRenameFolders, 4) |
             B(RightFTPSettings.FTPCanRenameFolders, 5) | B(MonitoringRunOnlyOnce, 7));
  // Bit 6 marks a stored value. A blank, 0x20, lacks it, and the reader then falls back to 0x40.
  w.Char(SecurityFlag > 0 ? static_cast<char>((SecurityFlag | 0x40) & 0xFF) : ' ');
  w.Bits("VerifyAfterCopy", 32,
         B(VerifyAfterCopy, 0) | B(RetryOnFailedVerification, 1) | B(RemoteMD5VerificationLeft, 4) |
             B(RemoteMD5VerificationRight, 6) | B(IgnoreAccessDeniedFolders, 7));
  w.Base224("ListingTimezoneOffsetMinutes", LeftFTPSettings.ListingTimezoneOffsetMinutes + 2000, 3);
  w.Base224("ListingTimezoneOffsetMinutes", RightFTPSettings.ListingTimezoneOffsetMinutes + 2000,
            3);
  w.Base224("SettingTimezoneOffsetMinutes", LeftFTPSettings.SettingTimezoneOffsetMinutes + 2000, 3);
  w.Expect(1767);
  w.Char(UseZIPPackages ? (UseProfileNameForPackage ? 'K' : 'J') : 'N');
  w.Base224("FilesPerPackage", FilesPerPackage, 5);
  w.Decimal("MaxSizeForPackage", MaxSizeForPackage, 13);
  w.Decimal("MaxExactHourDiff", MaxExactHourDiff, 4);
  w.Bits("IgnoreTimestamp", 48,
         B(IgnoreTimestamp, 0) | B(IgnoreSeconds, 1) | B(AdjustTimestampOnly, 2) |
             B(ContinuousSync, 3) | B(CleanUpUmlautDuplicates, 6) | B(StripReadOnlyAttr, 7));
  // J is timestamps in names plus encoding for names that aren't synthetic, K timestamps alone, N
  // neither. The encoding flag is lost when timestamps are off.
  w.Char(StoreTimestampInFileNameR ? (FilenameEncodingEvenIfNotSynthetic ? 'J' : 'K') : 'N');
  w.Flag(CompressIndividuallyR);
  w.Decimal("EncryptionLevel", ((EncryptionLevel % 10) + 10) % 10, 1);
  w.Scrambled(EncodeSettingTextMarked(EncryptionPassword, 63), 63);
  w.Flag(DecryptR2L);
  w.Decimal("ProxyType", LeftFTPSettings.ProxyType % 10, 1);
  w.Scrambled(LeftFTPSettings.sProxyHost, 35);
  w.Expect(1896);
  w.Decimal("ProxyPort", LeftFTPSettings.ProxyPort % 100000, 5);
  // Position 1901. In strings before the version '"' this is the left proxy user, and at 1993
  // below, where RunAsDomain goes now, the right one.
  w.Scrambled(RightFTPSettings.sCertificatePassword, 24);
  w.Scrambled(Connection1.MakeConnection ? EncodeSettingText(Connection1.Password, 24)
                                         : LeftFTPSettings.sProxyPassword,
              24);
  w.Decimal("ProxyType", RightFTPSettings.ProxyType % 10, 1);
  w.Scrambled(RightFTPSettings.sProxyHost, 35);
  w.Decimal("ProxyPort", RightFTPSettings.ProxyPort % 100000, 5);
  w.Scrambled(EncodeSettingText(RunAsDomain, 24), 24);
  w.Scrambled(Connection2.MakeConnection ? EncodeSettingText(Connection2.Password, 24)
                                         : RightFTPSettings.sProxyPassword,
              24);
  w.Flag(DoMoveDeletedFilesIntoFolder);
  w.Flag(NeedArchiveFlags);
  w.Flag(ResetArchiveFlags);
  w.Flag(UseRemoteUnzipService);
  w.Base224("FullRunBasedOnTimeSeconds", FullRunBasedOnTimeSeconds, 3);
  w.Base224("FullRunBasedOnItemCount", FullRunBasedOnItemCount, 3);
  w.Base224("IdentifyByVolumeSize", Connection1.IdentifyByVolumeSize, 8);
  w.Base224("IdentifyByVolumeSize", Connection2.IdentifyByVolumeSize, 8);
  w.SettingText(Connection1.IdentifyByFilename, 30);
  w.SettingText(Connection2.IdentifyByFilename, 30);
  w.Base224("RealtimeDelaySeconds", RealtimeDelaySeconds, 3);
  w.Expect(2132);
  w.Text(ExternalCopyingTool, 8);
  // Six cells of 64 characters from 2140 to 2523. LoadOptions reads them in two groups of three,
  // because a string may end after the third.
  for (const UnicodeString* V : {&ExternalToolVar1, &ExternalToolVar2, &ExternalToolVar3,
                                 &ExternalToolVar4, &ExternalToolVar5, &ExternalToolVar6})
    w.SettingText(*V, 64);
  w.Offset("ExternalToolMaxParallel", ExternalToolMaxParallel, 48);
  w.Base224("MonitoringIntervalSeconds", MonitoringIntervalSeconds, 3);
  w.Bits("ConflictsAddNumber", 32,
         B(ConflictsAddNumber, 0) | B(ConflictsAddUser, 1) | B(ConflictsAddTime, 2) |
             B(ConflictsIfExistsAddNumber, 3) | B(DBFastMode, 4) | B(UseGlobalExclusions, 6) |
             B(PreventZeroByteReplacements, 7));
  w.Offset("ZipCompressionLevel", ZipCompressionLevel, 32);
  // DeleteBeforeCopying and ProcessReparsePoints are inverted, so a cell without flag bits means
  // both are on.
  w.Bits("VersionTimestampNaming", 32,
         B(VersionTimestampNaming, 0) | B(VersionKeepOneUnrenamed, 1) | B(!DeleteBeforeCopying, 2) |
             B(FollowDirectoryJunctionPoints, 3) | B(!ProcessReparsePoints, 4) |
             B(CopyOtherReparsePoints, 6) | B(IgnoreInternetConnectivityCheck, 7));
  w.Expect(2531);
  w.Text(ProtocolNameOut(LeftFTPSettings.sExternalProtocolName), 10);
  w.Expect(2541);
  w.Text(ProtocolNameOut(RightFTPSettings.sExternalProtocolName), 10);
  w.Expect(2551);
  w.Text(LeftFTPSettings.sCertificateName, 20);
  w.Scrambled(LeftFTPSettings.sCertificatePassword, 24);
  w.Base224("SFTPVersionSet", SSHOpt.SFTPVersionSet, 3);
  w.Base224("WarnIfNotRunForDays", WarnIfNotRunForDays, 3);
  w.Base224("LFTP_AdditionalHTTPHeaders_StrNum", LFTP_AdditionalHTTPHeaders_StrNum, 3);
  w.Base224("RFTP_AdditionalHTTPHeaders_StrNum", RFTP_AdditionalHTTPHeaders_StrNum, 3);
  w.Offset("AuthRetries", LeftFTPSettings.AuthRetries, 48);
  w.Offset("AuthRetries", RightFTPSettings.AuthRetries, 48);
  w.Base224("PublicKeyAlgorithms", SSHOpt.PublicKeyAlgorithms, 5);
  w.Base224("MACAlgorithms", SSHOpt.MACAlgorithms, 5);
  w.Base224("SplitLargeFiles", SplitLargeFiles, 10);
  w.Offset("StorageClass", LeftFTPSettings.StorageClass, 32);
  w.Offset("StorageClass", RightFTPSettings.StorageClass, 32);
  // The text is 106 characters long by construction and fills 2632 to 2737 exactly.
  w.Text(SpeedLimitToText(AdvSpeedLimit), 106);
  w.Expect(2738);
  w.Offset("UnattendedReplaceMaxPercent", UnattendedReplaceMaxPercent, 32);
  w.Base224("FTPFlags", static_cast<uint32_t>(RightFTPSettings.FTPFlags), 6);
  w.Offset("LinuxOwnerMode", LinuxOwnerMode, 32);
  w.Offset("LinuxPermissionMode", LinuxPermissionMode, 32);
  w.SettingText(SetToLinuxOwner, 64);
  w.SettingText(SetToLinuxGroup, 64);
  w.SettingText(SetLinuxPermissions, 20);
  // The last cell may end in blanks; the closing letter makes sure the string itself doesn't.
  // LoadOptions doesn't evaluate it.
  w.Char('Z');
  // Pos() is the next free position, so a complete string leaves it at length + 1. A mismatch
  // means that some cell has shifted, and an exception is better than storing a string whose cells
  // would be read from the wrong places.
  if (w.Pos() != OptionsStringLength + 1) throw Exception(U("Saving profile error, p<>len+1"));
  const AnsiString Result = w.Result();
  if (TimerLogLevel >= 5 && IsURLPath(StoredRightPath)) {
    // Result is indexed from 0, the cells from 1: Result[1754] is the cell at 1755 and
    // Result[1008] the one at 1009.
    TimerLogLineAnsi("Options String for Profile " + UTF8Encode(Name) +
                     ", length=" + std::to_string(Result.size()) +
                     ", Right FTP Method=" + std::to_string(RightFTPSettings.FTPMethod) +
                     ", 1755=" + std::to_string(uint8_t(Result[1754])) +
                     ", 1009=" + std::to_string(uint8_t(Result[1008])) +
                     ", FTP Method=" + std::to_string(int(uint8_t(Result[1008])) - 128));
    TimerLogLineAnsi("chars 1001-1020: " + Result.substr(1000, 20));
  }
  // MinDate and MaxDate may have been reset above for storing. The range in use is brought up to
  // date again before the profile continues to work.
  UpdateDateRange();
  return Result;
}

// ---------------------------------------------------------------------------
// Reading

namespace {

// An enumeration cell: Code - Base within 0 .. Max, else the default (logged).
template <class E>
E EnumAt(const TOptionsReader& r, const char* Setting, int32_t Pos, int Base, int Max, E Default) {
  // With base 32 and Max 3, code 34 gives 2 and is accepted; code 40 gives 8 and yields the
  // default. The check comes before the cast, so no value outside the enumeration gets into the
  // profile.
  const int V = int(r.Code(Pos)) - Base;
  if (V < 0 || V > Max) {
    r.Bad(Setting, Pos, 1, U("out of range; the default is used"));
    return Default;
  }
  return static_cast<E>(V);
}

// Code - Base of a bit-set cell; a character below its base is damaged and
// reads as no flag set.
uint8_t BitsAt(const TOptionsReader& r, const char* Setting, int32_t Pos, int Base) {
  // With base 65, code 67 gives 2, which is bit 1. Code 33 gives -32, and a cast without the check
  // would turn that into a set of arbitrary flags.
  const int V = int(r.Code(Pos)) - Base;
  if (V < 0) {
    // A blank is what a short string holds here.
    if (r.At(Pos) != ' ') r.Bad(Setting, Pos, 1, U("below its base; no flag is set"));
    return 0;
  }
  return static_cast<uint8_t>(V);
}

// Tells a plain yes/no letter from a flag cell at the same position. Cells with base 32 or 48
// always have bit 5 set, while 'J' (0x4A) and 'N' (0x4E) have it clear, so the two forms can't be
// mistaken for each other.
bool IsJN(char C) {
  return C == 'J' || C == 'N';
}

} // namespace

// Returns false, with the members still untouched, if the string is too short or a path is
// unusable; otherwise it returns true. Single damaged cells don't fail the load but are replaced
// by defaults. Several cells that old or short strings lack have no else branch, so the object
// should hold its defaults before the call. The order of the blocks matters: later ones correct
// values on the basis of earlier ones.
bool tSyncProfileBase::LoadOptions(const AnsiString& From, bool) {
  const int32_t L0 = static_cast<int32_t>(From.size());
  if (L0 < OptionsStringShortest) {
    LogProfileStoreProblem(Name, U("the stored options string has ") + IntToStr(int64_t(L0)) +
                                     U(" characters, at least ") +
                                     IntToStr(int64_t(OptionsStringShortest)) +
                                     U(" are needed; the profile is not loaded"));
    return false;
  }
  // L0 remains the length as stored, Len is the length after padding. Where a padded blank could
  // be mistaken for stored data, the tests below use L0.
  const AnsiString S = PadOptionsString(From);
  const int32_t Len = static_cast<int32_t>(S.size());
  // Kept as an unsigned number, since very old strings have control characters here; the tests
  // against 31 and 32 below refer to those.
  const uint8_t V = static_cast<uint8_t>(S[OptionsVersionPos - 1]);
  const TOptionsReader r(Name, S, VersionFrom(V, 'i'));
  // from('M') asks whether the string has version "M" or a later one. The letter in each condition
  // is the version from which a cell has its present meaning.
  auto from = [V](char C) { return VersionFrom(V, C); };
  auto flag = [&r](int32_t P) { return r.Flag(P); };

  // Paths.
  auto ReadPath = [&](int32_t P) {
    // From version "!" on the path is encoded text, before that plain bytes in UTF-8 or the system
    // code page. The protected login is undone for both.
    UnicodeString Path = from('!') ? r.SettingText(P, 255) : FromSystemCP(r.Text(P, 255));
    Path = UnprotectLoginInUrl(Path);
    // On Windows "C:" means the current folder of the drive, not its root. The added backslash
    // makes it "C:\".
    if (Path.size() == 2 && Path[1] == u':') Path += u'\\';
    return Path;
  };
  const UnicodeString LeftPath = ReadPath(1), RightPath = ReadPath(256);
  // The escape 0x80 stands for a NUL byte, which no file name can hold: the
  // file layer would cut the path there and scan its start instead.
  for (const auto& [What, Path] : {std::pair{"left", &LeftPath}, std::pair{"right", &RightPath}})
    if (Path->find(u'\0') != UnicodeString::npos) {
      LogProfileStoreProblem(Name, U("the ") + U(What) + U(" path stored under key opt_") +
                                       UTF8DecodeLenient(ProfileSafeName(Name)) +
                                       U(" holds a NUL character; the profile is not loaded"));
      return false;
    }
  // Paths are assigned after both have passed the check, so a refused string doesn't leave one new
  // and one old path.
  StoredLeftPath = LeftPath;
  StoredRightPath = RightPath;
  // Must be known before FTPBlock runs, which uses it to decide whether the shared login cells
  // belong to the connection or to the proxy.
  Connection1.MakeConnection = from('#') && flag(1217);
  Connection2.MakeConnection = from('#') && flag(1218);
  // Short strings hold the file masks at 511 and 766, where longer ones have logins, checkpoints
  // and other cells. Masks that are already set win over those in the string.
  if (L0 < 2045) {
    if (StoredFileMasks.empty()) StoredFileMasks = FromSystemCP(r.Text(511, 255));
    if (StoredExcludeFileMasks.empty()) StoredExcludeFileMasks = FromSystemCP(r.Text(766, 255));
  }

  // Checkpoints.
  if (from('I')) {
    CPStrategy =
        EnumAt(r, "CPStrategy", 609, 32, cpRelativeToPreceding, cpRelativeToPrevHigherOneMaxMonth);
    NewCPInterval = EnumAt(r, "NewCPInterval", 610, 32, cAllTime, cWeek);
    const uint8_t c = r.Code(611);
    CompleteCopyIf = Bit(c, 0);
    RemoveOldIncrementals = Bit(c, 1);
    BuildAllIncrementalsAgainstCheckpoints = Bit(c, 2);
    // Two bits can give 0 to 3. A number above the last enumeration value becomes rcDWMQ, the same
    // as for strings without this cell.
    const int RC = (c >> 3) % 4;
    RemoveCheckpoints = RC <= rcAllUnneeded ? static_cast<tRemoveCheckpoints>(RC) : rcDWMQ;
    KeepOnlyXIfAllBlocksChange = Bit(c, 6);
    CompleteCopyThreshold = int(r.Code(612)) - 32;
    RemoveIncrementalsOlderThanDays = r.B224(613);
  } else {
    // Fixed values for strings before "I", which have other data at these positions: the
    // recipients, for instance, are read from 609 further down.
    CPStrategy = cpRelativeToPrevHigherOneMaxMonth;
    NewCPInterval = cWeek;
    CompleteCopyIf = true;
    RemoveOldIncrementals = BuildAllIncrementalsAgainstCheckpoints = false;
    RemoveCheckpoints = rcDWMQ;
    KeepOnlyXIfAllBlocksChange = false;
    CompleteCopyThreshold = 90;
    RemoveIncrementalsOlderThanDays = 90;
  }
  RightFTPSettings.SettingTimezoneOffsetMinutes = from('M') ? r.B224(616) - 2000 : 0;
  if (from('N')) {
    LeftFTPSettings.LastTimezoneDetectedAt = r.TimeStamp(619);
    RightFTPSettings.LastTimezoneDetectedAt = r.TimeStamp(624);
  }

  // E-mail and partial updating.
  NoEmail = flag(709);
  {
    // K appears in both lines because it stands for both flags; see the letters in OptionsString.
    const char c = r.At(710);
    NoLogFileAttach = c == 'J' || c == 'K';
    EmailDontAttachFile = c == 'K' || c == 'L';
  }
  EmailOnlyWhenError = flag(711);
  PartialFileUpdating = flag(712);
  UseRemoteMD5Service = flag(713);
  PartialFastMode = flag(714);
  Connection1.NetworkPath = from('#') ? r.SettingText(715, 100) : UnicodeString();
  Connection2.NetworkPath = from('#') ? r.SettingText(815, 100) : UnicodeString();

  // Run-as account (moved to side keys from version "1").
  if (from('1')) {
    DoRunAsUser = flag(915);
  } else if (from('#') && r.Text(915, 25).size() > 1) {
    // User and password lie side by side, 24 characters plus one each, so the password starts at
    // 915 + 25 = 940. The domain is read from 1993. An account without a user name switches the
    // feature off.
    RunAsUser = DecodeSettingText(r.Unscrambled(915, 24), r.IsUTF8());
    RunAsPassword = DecodeSettingText(r.Unscrambled(940, 24), r.IsUTF8());
    RunAsDomain = DecodeSettingText(r.Unscrambled(1993, 24), r.IsUTF8());
    DoRunAsUser = !RunAsUser.empty();
  } else {
    RunAsUser.clear();
    RunAsPassword.clear();
    RunAsDomain.clear();
    DoRunAsUser = false;
  }
  TargetDomain = from('3') ? r.SettingText(916, 32) : UnicodeString();
  TargetDate = from('6') ? r.TimeStamp(948) : 0;

  // SSH options.
  const bool SSH = from('9');
  if (SSH) {
    // The raw code can be used without subtracting 32: 32 is a multiple of 16, so it doesn't
    // affect the level, and bit 5 isn't tested.
    const uint8_t c = r.Code(953);
    SSHOpt.CompressionLevel = c % 16;
    SSHOpt.AutoAdjustCiphers = (c / 16) & 1;
    SSHOpt.AutoAdjustTransferBlock = (c / 64) & 1;
    SSHOpt.EncryptionAlgorithms = r.B224N("EncryptionAlgorithms", 954, 5, 1, 0, 0x1F7EFEFFFLL);
    SSHOpt.DownloadBlockSize = int32_t(r.B224N("DownloadBlockSize", 959, 3, 512, 1073741823, 8192));
    SSHOpt.UploadBlockSize = int32_t(r.B224N("UploadBlockSize", 962, 3, 512, 1073741823, 32768));
  } else {
    DefaultSSHOptions();
  }
  RightFTPSettings.sCertificateName = from('$') ? r.Text(965, 20) : AnsiString();
  // An empty name is normalised to "none", as OptionsString does before writing.
  if (RightFTPSettings.sCertificateName.empty()) RightFTPSettings.sCertificateName = "none";

  // Deletion warnings.
  if (from('&')) {
    WarnDeleting = int(r.Code(985)) - 132;
    // Before version "4" a 0 in this cell is replaced by -10, and in the folder percentage by -40.
    // From "4" on, 0 is a value of its own and is kept.
    if (!from('4') && WarnDeleting == 0) WarnDeleting = -10;
    WarnDeletingFolder = flag(986);
    WarnDeletingFolderPerc = int(r.Code(987)) - 132;
    if (!from('4') && WarnDeletingFolderPerc == 0) WarnDeletingFolderPerc = -40;
  } else {
    WarnDeleting = 10;
    WarnDeletingFolder = true;
    WarnDeletingFolderPerc = 40;
  }
  MaxSecondsDiff = int32_t(r.Decimal("MaxSecondsDiff", 988, 5, 2));
  HandleMissedJobs = flag(993);
  RandomDelay = int32_t(r.Decimal("RandomDelay", 999, 5, 0));
  Monthly = flag(1012);
  HoursOld = double(r.Decimal("HoursOld", 1015, 6, 0)) / 3600.0;
  IgnoreSmallTimeDifferences = flag(1021);
  IgnoreExactHourDifferences = flag(1022);
  // A blank or lower code gives 0, and higher ones are limited to 59, so Secs is a valid seconds
  // value whatever the cell holds.
  Secs = r.Code(1023) > 32 ? std::min(int(r.Code(1023)) - 32, 59) : 0;
  ScheduledNormally = flag(1024);
  RepeatAfter = flag(1025);
  // Strings with a version below 32 keep this time in another form, so it is taken from the string
  // as stored, before padding.
  NextDateTime = V >= 32 ? r.TimeStamp(1026) : OptionsStringNextDateTime(From);
  // A blank cell means that no original time was saved; the next planned time then takes its
  // place. NextDateTime must therefore be read first.
  if (V >= 32) OrigTimeOfDay = TrimAnsi(r.Cell(994, 5)).empty() ? NextDateTime : r.TimeStamp(994);
  if (Len > 2738) {
    SplitJobWithFolderMask = Bit(r.Code(1031), 0);
    CaseSensitiveMode = from('k') && Bit(r.Code(1031), 1);
  }
  ExcludeMasksIgnoreTotally = from('O') ? Bit(r.Code(1032), 0) : true;
  RunOnlyIfNeitherSideEmpty = from('k') && Bit(r.Code(1032), 1);
  // Before "M" these two cells hold the listing time zones in hours, with 124 for zero: code 126
  // gives (126 - 124) * 60 = 120 minutes, code 119 gives -300. Codes below 100 count as no offset.
  // From "M" on the offsets come from 1758 and 1761.
  if (!from('M') && V >= 32) {
    LeftFTPSettings.ListingTimezoneOffsetMinutes =
        r.Code(1031) >= 100 ? (int(r.Code(1031)) - 124) * 60 : 0;
    RightFTPSettings.ListingTimezoneOffsetMinutes =
        r.Code(1032) >= 100 ? (int(r.Code(1032)) - 124) * 60 : 0;
  }
  Days = int32_t(r.Decimal("Days", 1046, 4, 0));
  Hours = int32_t(r.Decimal("Hours", 1050, 4, 0));
  Mins = int32_t(r.Decimal("Mins", 1054, 4, 0));
  // An interval beyond these limits is taken as damaged. Repetition is switched off as well,
  // because an interval reset to zero would otherwise remain active.
  if (Days > 400 || Hours > 1200) {
    Days = Hours = 0;
    RepeatAfter = false;
  }
  if (from(')')) {
    CheckExistenceDuringCopying = r.At(1058) != 'N';
    CompareAgainDuringCopying = r.At(1058) == 'K';
  } else {
    CheckExistenceDuringCopying = true;
  }
  {
    const uint8_t c = r.Code(1059);
    DontTimestampZIPs = ReplaceZIPPackages = TimeWindow.IgnoreTimeWindowOnWeekends = false;
    if (from('2')) {
      DontTimestampZIPs = Bit(c, 0);
      ReplaceZIPPackages = Bit(c, 1);
      TimeWindow.IgnoreTimeWindowOnWeekends = Bit(c, 2);
      UseDBPaths = Bit(c, 4);
      DBPathsVerified = Bit(c, 6);
    } else if (from('+')) {
      DontTimestampZIPs = flag(1059);
    }
    // Subtracting 32 affects bits from 5 upwards only, so bit 3 is the stored flag.
    UseTargetDate = from('6') && Bit(uint8_t(c - 32), 3);
  }
  DatabaseSafe = flag(1060);
  {
    const uint8_t c = r.Code(1061);
    TolerateDisconnections = Bit(c, 1);
    // Inverted as in the writer: a cell without bit 2, such as a blank, means waiting is on.
    Wait = !Bit(c, 2);
    Remove12Versioning = from('@') && Bit(c, 0);
    RemoveParenthesizedVersions = from('7') && Bit(c, 3);
    UseCheckboxesInPreview = from('7') && Bit(c, 4);
    IntervalIsIdleTimeBetweenRuns = from('7') && Bit(c, 6);
  }
  WaitMinutes = int32_t(r.Decimal("WaitMinutes", 1062, 4, 0));
  Subfolders = flag(1066);
  // The letter at 1067 is not evaluated; after loading this is off.
  AlwaysUnattended = false;
  RightToLeft = flag(1068);
  LeftToRight = flag(1069);
  if (from('A')) {
    const uint8_t c = r.Code(1070);
    DetectMovedFiles = Bit(c, 0);
    DetectRenamedFiles = Bit(c, 1);
    Disabled = Bit(c, 2);
    EmailAlways = Bit(c, 3);
    // Strings before "J" may carry this flag, but it deletes files. It is therefore honoured only
    // if the setting AllowDeleteNonMatching in Main is "1".
    DeleteNonMatchingFilters =
        Bit(c, 4) && (from('J') || ReadSettingAnsi(U("AllowDeleteNonMatching"), U("Main")) == "1");
    CheckFreeSpace = !Bit(c, 6);
  } else {
    DetectMovedFiles = flag(1070);
    DetectRenamedFiles = Disabled = EmailAlways = DeleteNonMatchingFilters = false;
    CheckFreeSpace = true;
  }
  UseSubfolderSelection = flag(1071);
  // Just the letters for an active option assign something. With 'N' both flags keep the value
  // they had before the load.
  switch (r.At(1072)) {
  case 'D':
    ExactMirrorDeletes = true;
    break;
  case 'F':
    ExactMirrorOverwritesNewerFiles = true;
    break;
  case 'J':
    ExactMirrorDeletes = ExactMirrorOverwritesNewerFiles = true;
    break;
  default:
    break;
  }
  // From "X" on the five options share the character at 1073, and the four characters from 1074
  // hold CacheControlSeconds. Before that, each option has its own letter from 1073 to 1077.
  if (from('X')) {
    const uint8_t c = r.Code(1073);
    CreateEmptyFolders = Bit(c, 0);
    UA_OverwriteReadOnly = Bit(c, 1);
    UA_OverwriteLarger = Bit(c, 2);
    UA_OverwriteNewer = Bit(c, 3);
    UA_DeleteFiles = Bit(c, 4);
    RealtimeFolderMode = Bit(c, 6);
    FilterByLastAccess = Bit(c, 7);
    RightFTPSettings.CacheControlSeconds =
        int32_t(r.B224N("CacheControlSeconds", 1074, 4, 0, -1, 0));
  } else {
    CreateEmptyFolders = flag(1073);
    UA_OverwriteReadOnly = flag(1074);
    UA_OverwriteLarger = flag(1075);
    UA_OverwriteNewer = flag(1076);
    UA_DeleteFiles = flag(1077);
    FilterByLastAccess = false;
  }
  CopyOnly = from('*') ? r.B224(1078) : 0;
  if (from(',')) {
    MaxBothNewPercentage = int(r.Code(1081)) - 32;
    if (MaxBothNewPercentage < 0 || MaxBothNewPercentage > 100) MaxBothNewPercentage = 1;
  }
  StoredUseWindowsAPIForProfile = from('-') && flag(1082);
  LeftDriveCheckedForUSB = r.At(1083);
  RightDriveCheckedForUSB = r.At(1084);
  NoDriveMissingEmail = flag(1085);
  {
    const uint8_t c = r.Code(1086);
    RestrictLeftToRight = Bit(c, 0);
    RestrictRightToLeft = Bit(c, 1);
    // The reverse of the writer's 2 - state. The unused bit pattern 3 gives -1, which is logged
    // and leaves the member as it was.
    const int E = 2 - ((c >> 2) % 4);
    if (E >= 0)
      EmailFilesOverride = static_cast<TCheckBoxState>(E);
    else
      r.Bad("EmailFilesOverride", 1086, 1, U("out of range; the default is used"));
    AddRecipients = Bit(c, 6);
  }
  if (from('-')) {
    const uint8_t c = r.Code(1087);
    CacheDestination = Bit(c, 0);
    DoubleCheckCacheHoles = Bit(c, 1);
    CacheSource = from('Z') && Bit(c, 2);
    // The global setting SyncNeverShareDatabase overrides the stored flag.
    HasSeparateNameForDatabase = Bit(c, 3) && !ProgramSettings.SyncNeverShareDatabase;
    DBReadOnly = Bit(c, 6);
  } else {
    CacheDestination = DoubleCheckCacheHoles = CacheSource = HasSeparateNameForDatabase =
        DBReadOnly = false;
  }
  LastRun = r.Real("LastRun", 1088, 20);
  // Keeps the loaded value apart from LastRun, which can change later. LastRunReport isn't part of
  // this string, so its copy takes whatever was set before this call.
  OriginalLastRun = LastRun;
  OriginalLastRunReport = LastRunReport;
  RecycleOverwrittenFiles = flag(1108);
  RecycleDeletedFiles = flag(1109);
  HiddenFiles = flag(1110);
  HiddenFolders = flag(1111);
  MultipleVersions = flag(1112);
  MaxVersions = int32_t(r.Decimal("MaxVersions", 1113, 4, 2));
  UseVersionsFolder = flag(1117);
  OlderSubfolder = flag(1118);
  // Both parts are joined as raw cells and trimmed afterwards. Trimming the first part alone would
  // lose a blank at the split, and decoding it alone could break a UTF-8 character at byte 49.
  if (from('T'))
    StoredVersionsFolder = UTF8DecodeLenient(TrimAnsi(r.Cell(1119, 49) + r.Cell(629, 80)));
  else if (from('D'))
    StoredVersionsFolder = UTF8DecodeLenient(r.Text(1119, 49));
  else
    StoredVersionsFolder = FromSystemCP(r.Text(1119, 49));

  // Time window.
  if (V >= 31) {
    // TimeOfDay reports an in-use state, which is ignored here: whether the window applies is
    // decided by bit 1 of the cell at 1175.
    bool InUse = false;
    TimeWindow.MinTime = r.TimeOfDay(1169, InUse);
    TimeWindow.MaxTime = r.TimeOfDay(1172, InUse);
    const uint8_t c = BitsAt(r, "UseTimeWindow", 1175, 65);
    AlwaysAppend = Bit(c, 0);
    TimeWindow.UseTimeWindow = Bit(c, 1);
    TimeWindow.StopRunningProfiles = Bit(c, 2);
    LargerMeansNewer = Bit(c, 3);
    // Bit 4 has had two meanings. Before "F" it switches off demangling for both sides, from "J"
    // on it means CleanUpVersions, and in between it is ignored. From "F" on the demangling flags
    // come from the cell at 1388.
    CleanUpVersions = from('J') && Bit(c, 4);
    if (!from('F')) DoNotDemangleLeft = DoNotDemangleRight = Bit(c, 4);
    AutoResume = Bit(c, 5);
    MangleUTC = Bit(c, 6);
  } else {
    TimeWindow.MinTime = TimeWindow.MaxTime = 0;
    AlwaysAppend = TimeWindow.UseTimeWindow = TimeWindow.StopRunningProfiles = LargerMeansNewer =
        DoNotDemangleLeft = DoNotDemangleRight = AutoResume = MangleUTC = false;
  }
  RefreshCacheEvery = from('-') ? int(r.Code(1176)) - 32 : 0;
  CacheNotRefreshedCounter = from('-') ? int(r.Code(1177)) - 32 : 0;
  SecurityFlag2 = from('-') ? (r.Code(1178) == 0 ? 0x24 : r.Code(1178)) : 0x24;
  // Strings before "k" get bit 2 set whatever they hold.
  if (!from('k')) SecurityFlag2 |= 4;
  if (from('.')) {
    const uint8_t c = BitsAt(r, "HTMLParseAll", 1179, 65);
    HTMLParseAll = Bit(c, 0);
    HTMLHEAD = Bit(c, 1);
    HTMLPreciseData = Bit(c, 2);
    HTMLPreferLocalCopy = Bit(c, 3);
    HTMLAvoidDynamic = Bit(c, 4);
    HTMLDownloadIndexPages = Bit(c, 5);
    HTMLAssumeLocalFilesExist = Bit(c, 6);
    HTMLParseLimit = r.B224(1180);
    const uint8_t d = BitsAt(r, "HTMLAboveBaseFolder", 1184, 32);
    // Two bits can hold 3, which is limited to 2 before the cast to TLinkAction.
    HTMLAboveBaseFolder = static_cast<TLinkAction>(std::min(d % 4, 2));
    HTMLOtherDomains = static_cast<TLinkAction>(std::min((d / 4) % 4, 2));
    DelayDeletions = Bit(r.Code(1184), 6);
  } else {
    HTMLParseAll = HTMLHEAD = HTMLPreciseData = HTMLAvoidDynamic = HTMLDownloadIndexPages =
        HTMLAssumeLocalFilesExist = true;
    HTMLPreferLocalCopy = false;
    HTMLParseLimit = 1000;
    HTMLAboveBaseFolder = HTMLOtherDomains = laIgnore;
  }
  if (from('/')) {
    LeftFTPSettings.FTPCommandNumber = r.Code(1183) % 16;
    RightFTPSettings.FTPCommandNumber = ((int(r.Code(1183)) - 32) / 16) % 16;
  } else {
    // Strings before "/" have no number per side. Both sides get 5 if a global FTPCommand is set,
    // otherwise 0.
    const int N = ReadSettingAnsi(U("FTPCommand"), U("Main")).empty() ? 0 : 5;
    LeftFTPSettings.FTPCommandNumber = RightFTPSettings.FTPCommandNumber = N;
  }
  SizeUnit = r.At(1185) >= '0' && r.At(1185) <= '3' ? r.At(1185) - '0' : 2;
  for (int i = 1; i <= 4; ++i) {
    bool InUse = false;
    AdditionalTimes[i] = r.TimeOfDay(1186 + 3 * (i - 1), InUse);
    UseAdditionalTimes[i] = InUse;
  }
  // From "c" on the set takes five characters. Before that it is a single one with base 32,
  // followed by the public key and MAC sets at 1199 and 1201.
  if (from('c'))
    SSHOpt.KeyExchangeAlgorithms = r.B224N("KeyExchangeAlgorithms", 1198, 5, 1, 1048575, 0x3F);
  else if (SSH)
    SSHOpt.KeyExchangeAlgorithms = int(r.Code(1198)) - 32;
  if (SSH) {
    // Strings before "e" get bits 4 and 5 added. The range check follows and replaces an empty or
    // oversized set by 0x3F, the lowest six bits.
    if (!from('e')) SSHOpt.KeyExchangeAlgorithms |= 0x30;
    if (SSHOpt.KeyExchangeAlgorithms < 1 || SSHOpt.KeyExchangeAlgorithms > 0xFFFFF)
      SSHOpt.KeyExchangeAlgorithms = 0x3F;
    SSHOpt.SFTPBufferSize = int32_t(r.B224N("SFTPBufferSize", 1203, 4, 1024, 1073741823, 131072));
    SSHOpt.PipelineLength = int32_t(r.B224N("PipelineLength", 1207, 2, 1, 16383, 32));
  }
  RealTimeDeletionsSafetyDelay = from('<') ? int(r.Code(1209)) - 32 : 10;
  MaximumReruns = from('=') ? r.B224(1210) : 1;
  for (auto [C, P] : {std::pair{&Connection1, 1213}, {&Connection2, 1214}}) {
    const char c = r.At(P);
    // The letters must be tested before the bits: 'N' is 0x4E and has bit 1 set, so read as flags
    // it would switch AvoidPing on.
    if (c == 'N') {
      C->Reconnect = C->AvoidPing = false;
    } else if (c == 'Y') {
      C->Reconnect = true;
      C->AvoidPing = false;
    } else {
      C->Reconnect = Bit(uint8_t(c), 0);
      C->AvoidPing = Bit(uint8_t(c), 1);
    }
  }
  Connection1.Disconnect = flag(1215);
  Connection2.Disconnect = flag(1216);
  MustBeVol = FromSystemCP(r.Text(1219, 30));
  LastRunNoError = r.TimeStamp(1249);
  ZipDirectlyToDest = flag(1254);
  CheckDestWriteable = flag(1255);
  if (from(';')) {
    const uint8_t c = r.Code(1256);
    CheckNetwork = Bit(c, 0);
    MonitorChanges = Bit(c, 1);
    RunCompletelyOnce = Bit(c, 2);
    UseMinimumPause = Bit(c, 3);
    EmailIfNothing = Bit(c, 4);
    RealTimeDeletions = Bit(c, 6);
    FoldernameEncryption = from('d') && Bit(c, 7);
  } else {
    CheckNetwork = flag(1256);
  }
  // Before "?" the two monitoring options count only together with ScheduledNormally, which is
  // then cleared. This needs the three values read above.
  if (!from('?')) {
    CheckNetwork = CheckNetwork && ScheduledNormally;
    MonitorChanges = MonitorChanges && ScheduledNormally;
    ScheduledNormally = false;
  }
  PauseHours = int(r.Code(1257)) - 32;
  PauseMinutes = int(r.Code(1258)) - 32;
  UnattendedDeleteMaxPercent = int(r.Code(1259)) - 97;
  if (UnattendedDeleteMaxPercent < 0 || UnattendedDeleteMaxPercent > 100)
    UnattendedDeleteMaxPercent = 90;
  UnzipAll = flag(1260);
  if (from('S')) {
    const uint8_t c = r.Code(1261);
    AttributeComparison = Bit(c, 0);
    ExtendedAttributeComparison = Bit(c, 1);
    EnforceHardLinks = Bit(c, 2);
    TakeOwnershipAllowed = Bit(c, 3);
    DetectHardLinks = Bit(c, 4);
    IgnoreGlobalLimits = Bit(c, 6);
    FilenameEncryption = from('d') && Bit(c, 7);
  } else {
    AttributeComparison = flag(1261);
  }
  for (auto [F, P] : {std::pair{&LeftFTPSettings, 1262}, {&RightFTPSettings, 1265}}) {
    const char m = r.At(P);
    F->SecurityMode = m >= '0' && m <= '2' ? m - '0' : 0;
    const char s = r.At(P + 1);
    // Digits 0 to 3 are valid in old strings; from "-" on any code from '0' upwards is taken as a
    // number.
    int SSL = (s >= '0' && s <= '3') || (from('-') && uint8_t(s) >= '0') ? int(uint8_t(s)) - 48 : 0;
    // Strings before "_" are raised to at least 3.
    if (!from('_') && SSL < 3) SSL = 3;
    if (!from('`')) {
      // Before "`" the number of login retries is packed into the same number: code 60 gives 12,
      // which means 2 retries and SSL value 3. Later strings hold the retries at 2608 and 2609.
      if (SSL >= 10) {
        F->AuthRetries = SSL - 10;
        SSL = 3;
      } else {
        F->AuthRetries = 2;
      }
    }
    F->NewSSLVersion = SSL;
    const char a = r.At(P + 2);
    F->SSLAuthCmd = a >= '0' && a <= '4' ? a - '0' : 0;
  }
  {
    const uint8_t c = r.Code(1268);
    // A valid value is odd and at most 127. A blank or a damaged code ends up as 1.
    SharesFlag = (c & 1) == 0 || c > 127 ? 0 : c;
    if (SharesFlag == 0) SharesFlag = 1;
  }
  PauseSeconds = from('\\') ? int(r.Code(1269)) - 32 : 0;
  UnattendedSpecialWarnings = from('&') ? flag(1270) : true;
  if (from('\'')) {
    const uint8_t c = r.Code(1271);
    RetryFileList = Bit(c, 0);
    RetryProfile = Bit(c, 1);
    InfiniteReruns = Bit(c, 2);
    ContinueAfterInterimIncomplete = Bit(c, 3);
    RealTimeRenames = Bit(c, 6);
    EncryptExistingNames = from('d') && Bit(c, 7);
  } else {
    const char c = r.At(1271);
    // The older form is one character: '0' or 'N' for no retries, '2' for retries without end,
    // anything else for normal retries.
    RetryFileList = c != 'N' && c != '0';
    RetryProfile = false;
    InfiniteReruns = c == '2';
    ContinueAfterInterimIncomplete = false;
  }
  RetryAfterSeconds = int32_t(r.Decimal("RetryAfterSeconds", 1272, 5, 30));
  ObeySpeedLimit = flag(1277);
  SpeedLimit = r.Real("SpeedLimit", 1278, 8);
  FilterSizes = flag(1286);
  MinSize = r.Decimal("MinSize", 1287, 13, 0);
  MaxSize = r.Decimal("MaxSize", 1300, 13, 68719476736LL);
  FilterTimestamps = flag(1313);
  UseFolderMasks = flag(1324);
  if (r.At(1325) >= 'A') {
    const uint8_t c = uint8_t(r.Code(1325) - 65);
    BinaryCompMode = Bit(c, 0) ? bcmStandard : bcmNone;
    PreserveLastAccess = Bit(c, 3);
    LeftRemoteListing = Bit(c, 4);
    RightRemoteListing = Bit(c, 5);
    CopyADS = from('^') ? Bit(c, 7) : true;
  } else {
    BinaryCompMode = bcmNone;
    CopyADS = true;
  }
  AdjustCase = flag(1326);
  // Old strings have a plain letter here, later ones flags. The letter form knows nothing of the
  // other options, which are switched off.
  if (!from('_') && IsJN(r.At(1327))) {
    DontReplaceFiles = flag(1327);
    DontAddFiles = AlwaysCopy = RedownloadServerModifiedUploads =
        ProcessFoundFoldersOnlyIfExistOnBothSides = false;
  } else {
    const uint8_t c = r.Code(1327);
    DontReplaceFiles = Bit(c, 0);
    DontScanDest = Bit(c, 1);
    DontAddFiles = Bit(c, 2);
    AlwaysCopy = Bit(c, 3);
    RedownloadServerModifiedUploads = Bit(c, 6);
    ProcessFoundFoldersOnlyIfExistOnBothSides = Bit(c, 7);
  }
  VerifyResults = flag(1328);
  // Bit 5 of this cell is held back, because it counts only if the cell at 1374 has a form that
  // goes with it. It is assigned to DetectServerSizeMods there.
  uint8_t ServerSizeModsBit = 0;
  {
    const uint8_t c = BitsAt(r, "TimeFilterFiles", 1329, 65);
    ScanWholeTreeForFolderMasks = Bit(c, 0);
    IncludeAllSubfoldersOfMatchingFolders = Bit(c, 1);
    // A folder filter without any time filter has no effect, so it is dropped. FilterTimestamps
    // has been read above for this purpose.
    TimeFilterFolders = Bit(c, 2) && FilterTimestamps;
    FollowFileJunctionPoints = Bit(c, 3);
    SplitResourceForks = Bit(c, 4);
    ServerSizeModsBit = Bit(c, 5);
    if (from('^') || (from(']') && V > uint8_t(']')))
      TimeFilterFiles = Bit(c, 7);
    else if (V == uint8_t(']'))
      TimeFilterFiles = Bit(c, 7) || r.At(1361) != 'N';
    else
      TimeFilterFiles = true;
    // If neither files nor folders were selected, the time filter would apply to nothing, so files
    // are switched on.
    if (!TimeFilterFiles && !TimeFilterFolders) TimeFilterFiles = true;
  }
  CopyBackupFiles = flag(1330);
  AdjustFolderTimes = flag(1331);
  if (!from('A') && IsJN(r.At(1332))) {
    FlatRightSide = flag(1332);
    FlatRightCopyLatest = SpecifyVSSWriters = UseDifferentRemoteServicePaths =
        PropagateFolderTimestampsUp = SpeedUpFolderMask = false;
    RealTimeIgnoreTempFiles = true;
  } else {
    const uint8_t c = r.Code(1332);
    FlatRightSide = Bit(c, 0);
    FlatRightCopyLatest = Bit(c, 1);
    PropagateFolderTimestampsUp = Bit(c, 2);
    // Inverted in the string: a cell without bit 3 means temporary files are ignored.
    RealTimeIgnoreTempFiles = !Bit(c, 3);
    SpecifyVSSWriters = Bit(c, 4);
    UseDifferentRemoteServicePaths = Bit(c, 6);
    SpeedUpFolderMask = Bit(c, 7);
  }
  CreateNewFolderEachDay = flag(1333);
  WarnReadOnly = flag(1334);
  WarnLarger = flag(1335);
  WarnNewer = flag(1336);
  WarnDeletions = flag(1337);
  {
    const char c = r.At(1338);
    VolumeShadowMode = from('%') && c >= '0' && c <= '3' ? tVolumeShadowModes(c - '0') : vsLocked;
  }
  if (from('6')) {
    SpecifyNextRun = !flag(1339);
    V3UseSimplChecked = false;
  } else {
    V3UseSimplChecked = flag(1339);
    SpecifyNextRun = !flag(1339);
  }
  ImageNumber = int32_t(r.Decimal("ImageNumber", 1340, 2, 1));
  FromDaysOld = int32_t(r.Decimal("FromDaysOld", 1342, 8, 365000));
  ToDaysOld = int32_t(r.Decimal("ToDaysOld", 1350, 8, 0));
  MoveFilesMode = tMoveModes(OptionsStringMoveFilesMode(S));
  ExclusiveDateRange = flag(1359);
  if (!from('g') && IsJN(r.At(1360))) {
    RunUponShutDown = flag(1360);
    RunUponStartUp = AvoidLockedFilesRerun = IgnoreMissingFiles = false;
    SizeConflictAction = scaAsk;
  } else {
    const uint8_t c = r.Code(1360);
    RunUponShutDown = Bit(c, 0);
    RunUponStartUp = Bit(c, 1);
    // Takes in bit 4 as well, though the writer uses bits 2 and 3. A stray bit 4 gives a number of
    // 4 or more, which is checked against the last valid action before the cast.
    const int A = (c >> 2) % 8;
    if (A <= scaCopyLargerFile) {
      SizeConflictAction = TSizeConflictAction(A);
    } else {
      r.Bad("SizeConflictAction", 1360, 1, U("out of range; the default is used"));
      SizeConflictAction = scaAsk;
    }
    AvoidLockedFilesRerun = Bit(c, 6);
    IgnoreMissingFiles = Bit(c, 7);
  }
  if (from('^'))
    ScanningThreads = int(r.Code(1361)) - 32;
  else if (V == uint8_t(']'))
    ScanningThreads = r.At(1361) == 'N' ? 0 : int(r.Code(1361)) - 32;
  else
    ScanningThreads = 0;
  if (ScanningThreads < 0) ScanningThreads = 0;
  MakeSourceFolder = flag(1362);
  {
    const char c = r.At(1363);
    FolderMappingMode = c >= 'A' && c <= 'D' ? TFolderMappingModes(c - 'A') : sfmWholePath;
  }
  MindAttributes = flag(1364);
  maNone = flag(1365);
  maHidden = flag(1366);
  maArchive = flag(1367);
  maSystem = flag(1368);
  maReadOnly = flag(1369);
  FileSizeUnitCode = r.At(1370) >= '0' && r.At(1370) <= '9' ? r.At(1370) - '0' : 1;
  AddFiles = flag(1371);
  {
    const uint8_t c = r.Code(1372);
    if (!from('h') && IsJN(r.At(1372))) {
      UseReferenceList = flag(1372);
    } else {
      UseReferenceList = Bit(c, 0);
      ShutDownWhenRunViaScheduler = Bit(c, 1);
      ShutDownWhenRunUnattended = Bit(c, 2);
      ShutDownWhenRunAttended = Bit(c, 3);
      ConflictsAddDollar = Bit(c, 4);
      ZipTopLevelFoldersSeparately = Bit(c, 7);
    }
    // Read outside the branches, as it depends on version "K" alone; older strings get true.
    DatabaseMustBeOutdated = from('K') ? Bit(c, 6) : true;
  }
  DetectDateConflicts = flag(1373);
  {
    const char c = r.At(1374);
    if ((c >= '0' && c <= '5') || from(',')) {
      const int n = int(uint8_t(c)) - 48;
      // Below '0' no flag can be read. A blank is normal in a short string and isn't logged.
      if (n < 0) {
        if (c != ' ') r.Bad("DCAction", 1374, 1, U("below its base; the defaults are used"));
        DCAction = dcaTakeNewest;
      } else {
        // n holds the action in its low three bits. For '9', code 57, n is 9: action 1 with
        // BothNewConflict set.
        const int A = n % 8;
        DCAction = A <= dcaPrompt ? TDCActions(A) : dcaTakeNewest;
        BothNewConflict = Bit(uint8_t(n), 3);
        BothNewConflictCheckArchiveFlagAndTimestamp = Bit(uint8_t(n), 4);
        DetectUnchangedLeft = Bit(uint8_t(n), 5);
        DetectUnchangedRight = Bit(uint8_t(n), 6);
      }
      DetectServerSizeMods = ServerSizeModsBit;
      // Runs after the bits were taken, so for strings before "," it overrides the check flag that
      // was just read and sets the percentage, which they don't store.
      if (!from(',')) {
        MaxBothNewPercentage = 1;
        BothNewConflictCheckArchiveFlagAndTimestamp = true;
      }
    } else {
      DCAction = dcaTakeNewest;
      BothNewConflictCheckArchiveFlagAndTimestamp = true;
    }
  }
  DetectStructConflicts = flag(1375);
  {
    const char c = r.At(1376);
    int A = (c >= '0' && c <= '3') || (from(':') && c >= '4') ? c - '0' : 0;
    if (A > scaDeletePermanently) {
      r.Bad("SCAction", 1376, 1, U("out of range; the default is used"));
      A = 0;
    }
    // scaOldDelete is accepted from old strings but replaced at once, so the rest of the program
    // sees scaDelete.
    if (A == scaOldDelete) A = scaDelete;
    SCAction = TSCActions(A);
  }
  if (from('R')) {
    const uint8_t c = r.Code(1377);
    MakeBackupFile = Bit(c, 0);
    DontDeleteFiles = Bit(c, 1);
    FilterByCreation = Bit(c, 2);
    PartialRemoteOneByOne = Bit(c, 3);
    MoveByCopying = Bit(c, 4);
    BypassOSFileBuffering = Bit(c, 6);
    IgnoreDeletingFolderErrors = Bit(c, 7);
  } else {
    MakeBackupFile = flag(1377);
  }
  // 14 days for strings that hold no delays of their own.
  DeletionDelay = from('>') ? r.TimeStamp(1378) : 14;
  OVDeletionDelay = from('>') ? r.TimeStamp(1383) : 14;
  {
    const uint8_t c = r.Code(1388);
    DeleteOlderVersionsPermanently = from('>') ? Bit(c, 0) : true;
    // There is deliberately no else branch: for strings before "F" both flags were already set
    // from the cell at 1175, and an assignment here would undo that.
    if (from('F')) {
      DoNotDemangleLeft = Bit(c, 1);
      DoNotDemangleRight = Bit(c, 2);
    }
    DontDoubleCheckDeletions = from('G') && Bit(c, 3);
    DeleteNonMatchingMasks = from('J') && Bit(c, 4);
    DeleteDeselected = from('d') && Bit(c, 6);
    if (from('C')) IgnoreDeletionErrors = from('b') && Bit(c, 7);
  }
  NextFullRun = from('@') ? r.TimeStamp(1389) : 0;
  if (from('C')) {
    const uint8_t c = r.Code(1400);
    TimeWindow.InterruptMiddleOfFile = Bit(c, 0);
    DontFallBackFromPartial = Bit(c, 1);
    LeftFolderSelExcludesBasePath = Bit(c, 2);
    RightFolderSelExcludesBasePath = Bit(c, 3);
    VersioningOnlyRight = Bit(c, 4);
    LabelTargetVolume = Bit(c, 6);
    IgnoreAccessDeniedFiles = from('b') && Bit(c, 7);
  } else {
    // Old strings have no flag for this, so it is derived: the window must be in use and stop
    // running profiles, transfers must be resumable, and at least one side must be a URL. It uses
    // AutoResume as stored, before the correction for versions below "V" further down.
    TimeWindow.InterruptMiddleOfFile = TimeWindow.UseTimeWindow && TimeWindow.StopRunningProfiles &&
                                       AutoResume &&
                                       (IsURLPath(StoredLeftPath) || IsURLPath(StoredRightPath));
    DontFallBackFromPartial = false;
  }
  // The recipients moved from 609, 100 characters, to 1401, 253 characters. From "I" on the old
  // place holds the checkpoint cells.
  OverrideRecipients = from('G') ? UnescapeSettingText(r.Text(1401, 253)) : r.Text(609, 100);
  if (!OverrideRecipients.empty() && OverrideRecipients.find('@') == AnsiString::npos) {
    r.Bad("OverrideRecipients", from('G') ? 1401 : 609, from('G') ? 253 : 100,
          U("holds no \"@\"; it is cleared"));
    OverrideRecipients.clear();
  }
  KeepOnlyBackupFiles = flag(1654);
  KeepHowManyBackupFiles = int32_t(r.Decimal("KeepHowManyBackupFiles", 1655, 8, 3));
  // Zero would keep no backup files at all, so it is read as 3.
  if (KeepHowManyBackupFiles == 0) KeepHowManyBackupFiles = 3;
  if (from('(')) {
    TimeWindow.Weekdays = r.Weekdays(1663);
  } else {
    // The old form is the set of days plus 1. Code 4 gives 3, the lowest two day bits; code 1
    // gives 0, which stands for all seven days, 0x7F.
    const uint8_t D = uint8_t(r.Code(1663) - 1);
    TimeWindow.Weekdays = D == 0 ? 0x7F : D;
  }
  // A blank at 1330 instead of a letter shows that this part of the string was not filled in. The
  // action then follows the direction: moves are adjusted on the right if the profile copies just
  // from left to right, else on the left.
  if (r.At(1330) == ' ') {
    MVAction = LeftToRight && !RightToLeft ? mvaAdjustOnRight : mvaAdjustOnLeft;
  } else {
    const char c = r.At(1664);
    MVAction = c >= '0' && c <= '4' ? TMVActions(c - '0') : mvaSmartAdjust;
  }
  DCActionConfirmed = flag(1665);
  SCActionConfirmed = flag(1666);
  MVActionConfirmed = flag(1667);
  MinDate = r.Real("MinDate", 1668, 15);
  MaxDate = r.Real("MaxDate", 1683, 15);
  OlderTree = flag(1698);
  WarnMoving = flag(1699);
  RemoveEmptyFolders = flag(1700);
  SelectSameFoldersOnBothSides = flag(1701);
  // Needs the relative ages as well as MinDate and MaxDate, so it can't be called earlier.
  UpdateDateRange();
  if (from('8')) MaxParallelCopiers = r.At(1702) >= '1' ? int(r.Code(1702)) - 48 : 1;
  OriginalComputerName = r.Text(1703, 16);
  OriginalDriveCVolID = uint32_t(r.Decimal("OriginalDriveCVolID", 1719, 16, 0));
  SourceDestSwapped = flag(1735);
  OnMovingRemoveBaseSourceFolder = flag(1736);
  LastModified = r.Real("LastModified", 1737, 16);
  // Anything but a clear J or N counts as yes.
  IncludeTimeInCreatedFolderNames = IsJN(r.At(1753)) ? flag(1753) : true;
  DontMirrorTimestamps = flag(1754);
  MonitoringRunOnlyOnce = from('c') && Bit(r.Code(1755), 7);
  SecurityFlag = (r.Code(1756) & 0x40) ? r.Code(1756) : 0x40;
  if (from('J')) {
    const uint8_t c = r.Code(1757);
    VerifyAfterCopy = Bit(c, 0);
    RetryOnFailedVerification = Bit(c, 1);
    RemoteMD5VerificationLeft = Bit(c, 4);
    RemoteMD5VerificationRight = Bit(c, 6);
    IgnoreAccessDeniedFolders = from('b') && Bit(c, 7);
    // Before "f" the storage classes are single bits in this cell, so just 0 or 1. Later strings
    // hold them at 2630 and 2631.
    if (!from('f')) {
      LeftFTPSettings.StorageClass = Bit(c, 2);
      RightFTPSettings.StorageClass = Bit(c, 3);
    }
  }
  if (from('M')) {
    LeftFTPSettings.ListingTimezoneOffsetMinutes = r.B224(1758) - 2000;
    RightFTPSettings.ListingTimezoneOffsetMinutes = r.B224(1761) - 2000;
    LeftFTPSettings.SettingTimezoneOffsetMinutes = r.B224(1764) - 2000;
  } else {
    LeftFTPSettings.SettingTimezoneOffsetMinutes = 0;
  }
  UseZIPPackages = r.At(1767) == 'J' || r.At(1767) == 'K';
  UseProfileNameForPackage = r.At(1767) == 'K';
  // Five characters in both forms, but base 224 from "h" on and decimal digits before. The
  // fallback values differ too, 25000 and 250.
  if (from('h')) {
    FilesPerPackage = int32_t(r.B224N("FilesPerPackage", 1768, 5, 1, 2147483647, 25000));
  } else {
    FilesPerPackage = int32_t(r.Decimal("FilesPerPackage", 1768, 5, 250));
    if (FilesPerPackage < 1) FilesPerPackage = 250;
  }
  MaxSizeForPackage = r.Decimal("MaxSizeForPackage", 1773, 13, 5242880);
  if (MaxSizeForPackage < 100) MaxSizeForPackage = 5242880;
  // Without ZIP packages the size in such an old string isn't used, and the limit is set to 1 TB
  // (1099511627776). UseZIPPackages has to be read before.
  if (!from('H') && !UseZIPPackages) {
    MaxPackageSize = 1099511627776LL;
  } else {
    MaxPackageSize = r.Decimal("MaxPackageSize", 1033, 13, 5242880);
    if (MaxPackageSize < 4096) MaxPackageSize = 524288000;
  }
  MaxExactHourDiff = int32_t(r.Decimal("MaxExactHourDiff", 1786, 4, 1));
  // No version check is needed: a flag cell with base 48 has bit 5 set and can't look like J or N.
  if (IsJN(r.At(1790))) {
    IgnoreTimestamp = flag(1790);
  } else {
    const uint8_t c = r.Code(1790);
    IgnoreTimestamp = Bit(c, 0);
    IgnoreSeconds = Bit(c, 1);
    AdjustTimestampOnly = Bit(c, 2);
    ContinuousSync = Bit(c, 3);
    CleanUpUmlautDuplicates = Bit(c, 6);
    StripReadOnlyAttr = from('b') && Bit(c, 7);
  }
  // Continuous synchronisation needs a pause between rounds, otherwise it would run without a
  // break. If hours and minutes are 0, the seconds are raised to at least 5. The three pause cells
  // have been read above.
  if (ContinuousSync) {
    UseMinimumPause = true;
    if (PauseHours == 0 && PauseMinutes == 0 && PauseSeconds < 5) PauseSeconds = 5;
  }
  StoreTimestampInFileNameR = r.At(1791) != 'N';
  FilenameEncodingEvenIfNotSynthetic = flag(1791);
  CompressIndividuallyR = flag(1792);
  EncryptionLevel = int32_t(r.Decimal("EncryptionLevel", 1793, 1, 0));
  // Levels 1 and 2 are no longer kept as such; both become 6.
  if (EncryptionLevel == 1 || EncryptionLevel == 2) EncryptionLevel = 6;
  if (L0 >= 1857) {
    // From "j" on a password that is already set before loading wins over the one in the string.
    // Older strings always overwrite it, and strings that are too short clear it.
    if (!(from('j') && !EncryptionPassword.empty()))
      EncryptionPassword = from('E') ? DecodeSettingText(r.Unscrambled(1794, 63), r.IsUTF8())
                                     : FromSystemCP(r.Unscrambled(1794, 63));
  } else {
    EncryptionPassword.clear();
  }
  DecryptR2L = flag(1858);
  if (from('$')) {
    const AnsiString P = r.Unscrambled(1901, 24);
    RightFTPSettings.sCertificatePassword =
        from('E') ? P : UTF8Encode(DecodeSettingText(P, r.IsUTF8()));
  }

  // Protocol settings of both sides.
  const AnsiString LeftCertBefore = LeftFTPSettings.sCertificateName;
  // Reads the protocol cells of one side. It relies on MakeConnection and the stored path being
  // set already, and it runs before the paths are rewritten for renamed protocols, because the
  // method it sets must not overwrite theirs.
  auto FTPBlock = [&](TFTPSettings& F, TNetworkConnection& C, const TSidePos& p,
                      const UnicodeString& Path, const AnsiString& CertName) {
    // These lengths carry no protocol cells, so the side gets plain defaults: port 21, passive
    // mode and no login.
    if (L0 < 1857 || L0 == 2047) {
      F.sProxyHost.clear();
      F.sProxyUser.clear();
      F.sProxyPassword.clear();
      F.ProxyPort = F.FTPPort = 21;
      F.PassiveMode = true;
      F.ASCIIMode = F.AbsolutePath = false;
      F.FTPSetTimestamp = F.FTPFlags = 0;
      F.SSHAuth = 4;
    } else {
      F.ProxyType = int32_t(r.Decimal("ProxyType", p.ProxyType, 1, 0));
      F.sProxyHost = r.Unscrambled(p.ProxyHost, 35);
      F.ProxyPort = int32_t(r.Decimal("ProxyPort", p.ProxyPort, 5, 21));
      if (F.ProxyPort < 1) F.ProxyPort = 21;
      if (from('"')) {
        const AnsiString U8 = r.Unscrambled(p.User, 48);
        // The same cell for two owners: the connection gets the decoded text, the proxy the still
        // encoded one, just as OptionsString writes them.
        if (C.MakeConnection)
          C.Username = DecodeSettingText(U8, r.IsUTF8());
        else
          F.sProxyUser = U8;
      } else {
        F.sProxyUser = r.Unscrambled(p.OldUser, 24);
      }
      const AnsiString Pw = r.Unscrambled(p.Password, 24);
      if (C.MakeConnection)
        C.Password = DecodeSettingText(Pw, r.IsUTF8());
      else
        F.sProxyPassword = Pw;
      F.FTPPort = int32_t(r.Decimal("FTPPort", p.Port, 5, 21));
      const uint8_t P1755 = r.Code(1755);
      // Up to version "b" a valid cell is 0x40 plus bits 0 to 5. From "c" on bit 7 may be set too,
      // so the code can lie above 0x7F and the version alone decides.
      if (from('c') || (P1755 >= 0x40 && P1755 <= 0x7F)) {
        F.PassiveMode = Bit(P1755, p.PassiveBit);
        const int M = int(r.Code(p.Method)) - 128;
        // Codes 128 to 144 are methods 0 to 16. Otherwise the method is one of four in the cell at
        // 1755, in bits 2 and 3 for the left and 4 and 5 for the right: 0x48 gives left (0x48 >>
        // 2) % 4 = 2. These bits then can't mean ASCII mode, which is switched off.
        if (M >= 0 && M <= 16) {
          F.FTPMethod = M;
          F.ASCIIMode = Bit(P1755, 2 + p.PassiveBit);
          F.FTPCanRenameFolders = Bit(P1755, 4 + p.PassiveBit);
          if (!from('0') && M == 6) F.ASCIIMode = false;
        } else {
          F.FTPMethod = (P1755 >> (p.PassiveBit ? 4 : 2)) % 4;
          F.ASCIIMode = false;
        }
        F.AbsolutePath = flag(p.Abs);
        F.FTPSetTimestamp = from('5') ? int(r.Code(p.Stamp)) - 48 : (flag(p.Stamp) ? 1 : 0);
        F.SSHAuth = int(r.Code(p.Auth)) - 32;
        // The flags have grown from one character to three and then six, each at its own position.
        // The version selects the one that is filled.
        if (from('i'))
          F.FTPFlags = int32_t(r.B224N("FTPFlags", p.Flags6, 6, 0, -1, 0));
        else if (from('B'))
          F.FTPFlags = r.B224(p.Flags3);
        else
          F.FTPFlags = int(r.Code(p.OldFlags)) - 32;
      } else {
        F.PassiveMode = true;
        F.ASCIIMode = false;
        F.FTPMethod = 0;
        F.AbsolutePath = false;
        F.FTPSetTimestamp = 0;
        F.SSHAuth = 4;
        F.FTPFlags = 0;
        if (F.FTPPort < 1) F.FTPPort = 21;
      }
    }
    if (F.FTPMethod == 0 && Path.starts_with(U("ext://"))) {
      F.FTPMethod = 16;
      if (Path.substr(6, 18) == U("Amazon Cloud Drive"))
        F.sExternalProtocolName = "Amazon Cloud Drive";
    }
    if (F.SSHAuth == 0 && (F.FTPMethod == 3 || F.FTPMethod == 11 || F.FTPMethod == 12) &&
        CertName.empty())
      F.SSHAuth = 4;
  };
  FTPBlock(LeftFTPSettings, Connection1, LeftPos, StoredLeftPath, LeftCertBefore);
  if (TimerLogLevel >= 5 && IsURLPath(StoredRightPath)) {
    TimerLogLineAnsi("Loading Profile " + UTF8Encode(Name) + ", version: " + std::to_string(V) +
                     ", length=" + std::to_string(Len) + ", 1755=" + std::to_string(r.Code(1755)) +
                     ", 1009=" + std::to_string(r.Code(1009)) +
                     ", FTP Method=" + std::to_string(int(r.Code(1009)) - 128));
    TimerLogLineAnsi("chars 1001-1020: " + r.Cell(1001, 20));
  }
  FTPBlock(RightFTPSettings, Connection2, RightPos, StoredRightPath,
           RightFTPSettings.sCertificateName);

  // Strings before "M" get flag 0x400 added on both sides, after FTPBlock, which would otherwise
  // overwrite it.
  if (!from('M')) {
    LeftFTPSettings.FTPFlags |= 0x400;
    RightFTPSettings.FTPFlags |= 0x400;
  }
  for (TFTPSettings* F : {&LeftFTPSettings, &RightFTPSettings}) {
    if (!from('7') && F->FTPMethod == 6) F->FTPCommandNumber = 2;
    if (!from('L') && (F->FTPMethod == 3 || F->FTPMethod == 11 || F->FTPMethod == 12))
      F->FTPCommandNumber = 0;
    // Clears 0x80 where 0x10 isn't set as well: 0x80 becomes 0, 0x90 stays.
    if (!from('W') && (F->FTPFlags & 0x90) == 0x80) F->FTPFlags &= ~0x80;
  }
  if (!from('V')) {
    // Before "V" resuming is switched off if a URL side that is written to uses one of these
    // methods. The direction matters: for a left-to-right profile the right side's method counts,
    // and the left side's for the other way.
    auto Resumable = [](int M) { return (M >= 4 && M <= 12) || M == 15 || M == 16; };
    if ((LeftToRight && IsURLPath(StoredRightPath) && Resumable(RightFTPSettings.FTPMethod)) ||
        (RightToLeft && IsURLPath(StoredLeftPath) && Resumable(LeftFTPSettings.FTPMethod)))
      AutoResume = false;
  }

  // Rules that need cells read above.
  if (!from('H') && (CompressIndividuallyR || MultipleVersions)) PartialFileUpdating = false;
  if (!from('>') && MultipleVersions && StoreTimestampInFileNameR) ExactMirrorDeletes = false;
  if (!from('R') && DontAddFiles) CreateEmptyFolders = false;
  if (!from('k') && StripUnknownSIDs() && !CopyShares()) SharesFlag &= ~0x40;

  // Cells from 2043 on.
  DoMoveDeletedFilesIntoFolder = flag(2043);
  NeedArchiveFlags = flag(2044);
  ResetArchiveFlags = flag(2045);
  // The stored length is tested, since padding would make a missing flag look like a stored "no".
  // Without the cell the choice follows UseZIPPackages.
  UseRemoteUnzipService = L0 < 2046 ? UseZIPPackages : flag(2046);
  if (from('Y') && Len >= 2052) {
    FullRunBasedOnTimeSeconds = r.B224(2047);
    FullRunBasedOnItemCount = r.B224(2050);
  }
  // From here on the length decides whether a cell exists. Without an else branch the members keep
  // the values they had before loading.
  if (Len >= 2128) {
    Connection1.IdentifyByVolumeSize = r.B224N("IdentifyByVolumeSize", 2053, 8, 0, -1, 0);
    Connection2.IdentifyByVolumeSize = r.B224N("IdentifyByVolumeSize", 2061, 8, 0, -1, 0);
    Connection1.IdentifyByFilename = r.SettingText(2069, 30);
    Connection2.IdentifyByFilename = r.SettingText(2099, 30);
  }
  RealtimeDelaySeconds = from('Y') && Len >= 2131 ? r.B224(2129) : 5;
  // Values outside 0 to 36000 seconds, ten hours, fall back to 5.
  if (RealtimeDelaySeconds < 0 || RealtimeDelaySeconds > 36000) RealtimeDelaySeconds = 5;
  ExternalCopyingTool = Len >= 2139 ? r.Text(2132, 8) : AnsiString();
  if (Len >= 2332) {
    ExternalToolVar1 = r.SettingText(2140, 64);
    ExternalToolVar2 = r.SettingText(2204, 64);
    ExternalToolVar3 = r.SettingText(2268, 64);
  }
  if (Len >= 2524) {
    ExternalToolVar4 = r.SettingText(2332, 64);
    ExternalToolVar5 = r.SettingText(2396, 64);
    ExternalToolVar6 = r.SettingText(2460, 64);
  }
  // Code minus 48, limited to 1 to 30, so a blank (32 - 48 = -16) gives 1 copier.
  if (Len >= 2525) ExternalToolMaxParallel = std::clamp(int(r.Code(2524)) - 48, 1, 30);
  if (Len >= 2527)
    MonitoringIntervalSeconds = r.B224(2525);
  else
    MonitoringIntervalSeconds =
        ScheduledNormally || MonitorChanges || ContinuousSync || !CheckNetwork ? 20
                                                                               : Mins * 60 + Secs;
  if (Len > 2528) {
    const uint8_t c = r.Code(2528);
    ConflictsAddNumber = Bit(c, 0);
    ConflictsAddUser = Bit(c, 1);
    ConflictsAddTime = Bit(c, 2);
    ConflictsIfExistsAddNumber = Bit(c, 3);
    DBFastMode = Bit(c, 4);
    UseGlobalExclusions = from('[') ? Bit(c, 6) : true;
    PreventZeroByteReplacements = from('[') ? Bit(c, 7) : true;
  } else {
    // Strings without this cell get the same values for the last two options as those before "[".
    ConflictsAddNumber = ConflictsIfExistsAddNumber = UseGlobalExclusions =
        PreventZeroByteReplacements = true;
    ConflictsAddUser = ConflictsAddTime = DBFastMode = false;
  }
  if (Len > 2529) {
    ZipCompressionLevel = int(r.Code(2529)) - 32;
    // One character could hold far more than the four levels 0 to 3; anything else becomes 3.
    if (ZipCompressionLevel < 0 || ZipCompressionLevel > 3) ZipCompressionLevel = 3;
  } else {
    ZipCompressionLevel = UseZIPPackages ? 1 : 3;
  }
  if (Len > 2530) {
    const uint8_t c = r.Code(2530);
    VersionTimestampNaming = Bit(c, 0);
    VersionKeepOneUnrenamed = Bit(c, 1);
    DeleteBeforeCopying = !Bit(c, 2);
    FollowDirectoryJunctionPoints = Bit(c, 3);
    ProcessReparsePoints = !Bit(c, 4);
    CopyOtherReparsePoints = Bit(c, 6);
    IgnoreInternetConnectivityCheck = Bit(c, 7);
  } else {
    DeleteBeforeCopying = true;
  }
  // Before "g" switching off reparse points also covers following them. One of the two flags comes
  // from 1329, the other from 2530, so the rule has to wait until here.
  if (!from('g') && !ProcessReparsePoints)
    FollowFileJunctionPoints = FollowDirectoryJunctionPoints = false;
  if (Len > 2550) {
    LeftFTPSettings.sExternalProtocolName = r.Text(2531, 10);
    RightFTPSettings.sExternalProtocolName = r.Text(2541, 10);
    // Names are mapped after both cells are read, and may change the stored paths. The settings
    // made in FTPBlock stay as they are.
    ProtocolNameIn(LeftFTPSettings.sExternalProtocolName, StoredLeftPath);
    ProtocolNameIn(RightFTPSettings.sExternalProtocolName, StoredRightPath);
  }
  // Comes after the protocol names and FTPBlock, both of which would otherwise overwrite the name
  // and method set here.
  GDocsToProtocolPath(StoredLeftPath, LeftFTPSettings);
  GDocsToProtocolPath(StoredRightPath, RightFTPSettings);
  if (Len > 2595) {
    LeftFTPSettings.sCertificateName = r.Text(2551, 20);
    if (LeftFTPSettings.sCertificateName.empty()) LeftFTPSettings.sCertificateName = "none";
    LeftFTPSettings.sCertificatePassword = r.Unscrambled(2571, 24);
  }
  if (SSH) {
    const int64_t Set = Len >= 2598 ? r.B224(2596) : 0;
    // Seven versions as seven bits. An empty or impossible set becomes 0x7F, all seven.
    SSHOpt.SFTPVersionSet = Set >= 1 && Set <= 127 ? uint8_t(Set) : uint8_t(0x7F);
  }
  if (Len >= 2601) WarnIfNotRunForDays = r.B224(2599);
  if (Len >= 2607) {
    LFTP_AdditionalHTTPHeaders_StrNum = r.B224(2602);
    RFTP_AdditionalHTTPHeaders_StrNum = r.B224(2605);
  }
  // Older strings had their retries set along with the SSL value above, so they must not be
  // touched here.
  if (from('`')) {
    LeftFTPSettings.AuthRetries = Len >= 2608 ? int(r.Code(2608)) - 48 : 2;
    RightFTPSettings.AuthRetries = Len >= 2609 ? int(r.Code(2609)) - 48 : 2;
  }
  if (from('c')) {
    SSHOpt.PublicKeyAlgorithms = r.B224N("PublicKeyAlgorithms", 2610, 5, 1, 2097151, 0x1FFFFF);
    SSHOpt.MACAlgorithms = r.B224N("MACAlgorithms", 2615, 5, 1, 524287, 0x7FFFF);
  } else if (SSH) {
    // The two-character form directly behind the single key exchange character: 1199 to 1200 and
    // 1201 to 1202. From "c" on the longer key exchange set covers this place.
    SSHOpt.PublicKeyAlgorithms = r.B224N("PublicKeyAlgorithms", 1199, 2, 1, 2097151, 0x1FFFFF);
    SSHOpt.MACAlgorithms = r.B224N("MACAlgorithms", 1201, 2, 1, 524287, 0x7FFFF);
  }
  // SSH needs at least one algorithm of each kind to agree on with the server. If one set is
  // empty, no connection could come about, so the options go back to their defaults.
  if (SSHOpt.EncryptionAlgorithms == 0 || SSHOpt.KeyExchangeAlgorithms == 0 ||
      SSHOpt.MACAlgorithms == 0 || SSHOpt.PublicKeyAlgorithms == 0)
    DefaultSSHOptions();
  // Comes after the possible reset, so strings before "a" end up with bit 3 set either way.
  if (!from('a')) SSHOpt.KeyExchangeAlgorithms |= 8;
  if (from('d')) {
    SplitLargeFiles = r.B224N("SplitLargeFiles", 2620, 10, 0, -1, 0);
    // Parts smaller than 10 MB (10485760 bytes) are not accepted; splitting is switched off
    // instead.
    if (SplitLargeFiles > 0 && SplitLargeFiles < 10485760) SplitLargeFiles = 0;
  }
  if (from('f')) {
    LeftFTPSettings.StorageClass = uint8_t(std::max(0, int(r.Code(2630)) - 32));
    RightFTPSettings.StorageClass = uint8_t(std::max(0, int(r.Code(2631)) - 32));
  }
  if (Len >= 2737) {
    // The reverse of SpeedLimitToText: 15 characters per day, then the active letter at offset
    // 105. Day 2, for example, starts at offset 30.
    const AnsiString T = r.Cell(2632, 106);
    for (int d = 0; d < 7; ++d) {
      AdvSpeedLimit.FromTimes[d] = Base224CharsToSingle(T.substr(15 * d, 5));
      AdvSpeedLimit.ToTimes[d] = Base224CharsToSingle(T.substr(15 * d + 5, 5));
      AdvSpeedLimit.MBPerSec[d] = Base224CharsToSingle(T.substr(15 * d + 10, 5));
    }
    AdvSpeedLimit.Active = IsYesTextAnsi(T.substr(105, 1));
  } else {
    AdvSpeedLimit = DefaultSpeedLimit();
  }
  if (Len > 2738) {
    UnattendedReplaceMaxPercent = int(r.Code(2738)) - 32;
    if (UnattendedReplaceMaxPercent < 0 || UnattendedReplaceMaxPercent > 100)
      UnattendedReplaceMaxPercent = 100;
  }
  if (Len >= 2894) {
    LinuxOwnerMode = EnumAt(r, "LinuxOwnerMode", 2745, 32, 3, lomInheritFromDest);
    LinuxPermissionMode = EnumAt(r, "LinuxPermissionMode", 2746, 32, 7, lpmInheritFromDest);
    SetToLinuxOwner = r.SettingTextUTF8(2747, 64);
    SetToLinuxGroup = r.SettingTextUTF8(2811, 64);
    SetLinuxPermissions = r.SettingTextUTF8(2875, 20);
  } else {
    // Strings without the Linux cells derive both modes from the older copy options: 1 if owner or
    // permissions are to be copied, otherwise 0.
    LinuxOwnerMode = tLinuxOwnerModes(CopyOwner() ? 1 : 0);
    LinuxPermissionMode = tLinuxPermissionModes(CopyPermissions() ? 1 : 0);
  }
  // Encrypted file names require this mode, whatever the cell at 1073 says. It stands at the end
  // so that nothing read above can undo it.
  if (FilenameEncryption) RealtimeFolderMode = true;
  return true;
}
