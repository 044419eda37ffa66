// The rows of the profile setting table, in registration order: the order
// of every export's columns and lines, and (less one) the index of a row.
#include <cstdint>
#include <type_traits>

#include "DateUtils.h"
#include "QVUtilsPaths.h"
#include "SideSettingRows.h"
#include "SyncFileStuffUrls.h"
#include "SyncProfileInfoClass.h"

namespace {

// The field's C++ type must be the one its row's conversion expects.
template <TQVTypes T, class F> constexpr bool FieldFits() {
  using std::is_same_v;
  // Each branch ties one conversion kind to the exact C++ type of its field, with no allowance for
  // conversions: int32_t does not pass for int64_t, and a date or duration must be a plain double.
  // qvtypeBoolean also admits tBinaryCompModes, which the BinaryCompMode row needs, and qvtypeByte
  // admits an int32_t as well as a single byte. A kind with no branch ends in the final false, so
  // a new kind cannot be used in a row until it gets a branch here.
  if constexpr (T == qvtypeBoolean)
    return is_same_v<F, bool> || is_same_v<F, tBinaryCompModes>;
  else if constexpr (T == qvtypeInteger)
    return is_same_v<F, int32_t>;
  else if constexpr (T == qvtypeInt64)
    return is_same_v<F, int64_t>;
  else if constexpr (T == qvtypeFloat || T == qvtypeTDateTime || T == qvTypeTimeDuration ||
                     T == qvtypeTime || T == qvTypeDate)
    return is_same_v<F, double>;
  else if constexpr (T == qvtypeByte)
    return is_same_v<F, uint8_t> || is_same_v<F, int32_t>;
  else if constexpr (T == qvtypeString || T == qvtypePasswordString || T == qvtypePathString)
    return is_same_v<F, UnicodeString>;
  else if constexpr (T == qvtypeansistring)
    return is_same_v<F, AnsiString>;
  else if constexpr (T == qvtypestringlist)
    return is_same_v<F, TStringList*>;
  else if constexpr (T == qvtypeTristate)
    return is_same_v<F, TCheckBoxState>;
  else if constexpr (T == qvtypeTSizeConflictAction)
    return is_same_v<F, TSizeConflictAction>;
  else if constexpr (T == qvtypeTDCActions)
    return is_same_v<F, TDCActions>;
  else if constexpr (T == qvtypeTSCActions)
    return is_same_v<F, TSCActions>;
  else if constexpr (T == qvtypeTMVActions)
    return is_same_v<F, TMVActions>;
  else if constexpr (T == qvtypetCPStrategies)
    return is_same_v<F, tCPStrategies>;
  else if constexpr (T == qvtypetVolumeShadowModes)
    return is_same_v<F, tVolumeShadowModes>;
  else if constexpr (T == qvtypetMoveModes)
    return is_same_v<F, tMoveModes>;
  else if constexpr (T == qvtypetDWMQY)
    return is_same_v<F, tDWMQY>;
  else if constexpr (T == qvtypetRemoveCheckpoints)
    return is_same_v<F, tRemoveCheckpoints>;
  else if constexpr (T == qvtypeTFTPSettings)
    return is_same_v<F, TFTPSettings>;
  else if constexpr (T == qvtypeTSSHOptions)
    return is_same_v<F, TSSHOptions>;
  else if constexpr (T == qvtypeTNetworkConnections)
    return is_same_v<F, TNetworkConnection>;
  else if constexpr (T == qvtypeAdditionalTimesArray)
    return is_same_v<F, TDateTime[5]>;
  else if constexpr (T == qvtypeAdditionalTimesBooleanArray)
    return is_same_v<F, bool[5]>;
  else if constexpr (T == qvtypeWeekdays)
    return is_same_v<F, uint8_t>;
  else
    return false;
}

// Turns a field into the untyped pointer a row hands out, after checking its type at compile time.
// Since Field is taken by reference, F is deduced as the field's declared type and an array keeps
// its length: UseAdditionalTimes arrives as bool[5] and not as bool*, which is what FieldFits
// compares with. T cannot be deduced and has to be named by the caller, as the ROW macro does.
template <TQVTypes T, class F> void* FieldAddress(F& Field) {
  // This is the last point where the field's type is known, because the void* returned below no
  // longer carries it. A row that gave qvtypeInteger for a bool field would otherwise build and
  // later have four bytes read or written where one belongs. With the assertion such a row stops
  // the build at its own place in the table.
  static_assert(FieldFits<T, F>(), "the field does not have the type of its row");
  // The address points into the profile object that was passed in, so it is good only while that
  // object lives and has to be fetched again for another profile. For an array field it is the
  // address of the whole array, which is also that of its first element.
  return &Field;
}

// Builds one row from a field of the profile. The address function is made from the member
// expression F, which may be nested, as in TimeWindow.MinTime. The sizeof on a null pointer is
// never evaluated, so no profile object is needed to learn the field's size. The trailing
// arguments are up to three addresses of bool switches, written with P because they are expanded
// inside a function whose parameter has that name. Unused places become null: WaitMinutes names
// two switches and gets one null, Name gets three, and a fourth switch would not compile.
#define ROW(N, S, F, T, D, DESC, CAT, SKIP, ...)                                                   \
  tSettingRow {                                                                                    \
    N, S, [](tSyncProfileBase& P) -> void* { return FieldAddress<T>(P.F); },                       \
        static_cast<uint8_t>(sizeof(static_cast<tSyncProfileBase*>(nullptr)->F)), T, D, DESC, CAT, \
        SKIP, [](const tSyncProfileBase& P) {                                                      \
          (void)P;                                                                                 \
          return std::array<const bool*, 3>{__VA_ARGS__};                                          \
        }                                                                                          \
  }

// Where the rows of the kinds of side go for one side (after that side's
// protocol settings): a row without a name, its short name "L" or "R".
tSettingRow SideRowsPlace(bool Right) {
  // Value initialisation leaves Name null, and that null is the mark by which WithSideRows tells a
  // placeholder from a real setting. The other members are empty too, so a placeholder must not be
  // used as a row: it has no field behind it.
  tSettingRow R{};
  // The short name is borrowed here to carry the side and has nothing to do with a setting's short
  // name. WithSideRows looks at its first character, so the two texts here and the test there have
  // to be changed together.
  R.ShortName = Right ? u"R" : u"L";
  // The placeholder goes into the table by value like any other row, between that side's protocol
  // settings and whatever follows. It takes one position in the raw table but none in the finished
  // one, where the rows put in its place decide how far the later rows move.
  return R;
}

// The table with the rows of the kinds of side in their places.
std::vector<tSettingRow> WithSideRows(const std::vector<tSettingRow>& Table) {
  // The result is a new list and not an edit of Table, because each placeholder is replaced by a
  // varying number of rows. Position in this list is what counts as the order of the settings, so
  // rows are only ever appended, in the order in which Table lists them.
  std::vector<tSettingRow> Rows;
  // One pass is enough: an ordinary row is copied as it is and a placeholder is expanded on the
  // spot. With the two placeholders of the profile table, every row of a kind of side comes out
  // twice, once among the left settings and once among the right ones.
  for (const tSettingRow& Row : Table) {
    // Name is a pointer and the test is for null, not for empty text. A row with an empty name
    // would still count as a real setting and be copied.
    if (Row.Name) {
      // The copy takes the row's functions along, so the finished table does not depend on Table
      // for them. Rows that follow a placeholder keep their order among themselves but move down
      // by the number of side rows inserted, less the one place of the placeholder itself.
      Rows.push_back(Row);
      // Skipping the rest of the body keeps the expansion below for placeholders alone. Without it
      // an ordinary row would be followed by a full set of side rows.
      continue;
    }
    // Only the first character of the short name is looked at, and everything but a capital R
    // means the left side. The result serves twice below: as an array index, where false is 0 for
    // left and true is 1 for right, and as the choice between the two settings structures of the
    // profile.
    const bool Right = Row.ShortName[0] == u'R';
    // All values from 0 to 255 are tried instead of a list of known kinds, so the rows of a
    // further kind turn up here without a change, as long as its number lies in that range. A
    // value for which no rows are returned adds nothing. The rows come out by rising kind number,
    // then in the order within the kind, so renumbering kinds would reorder the settings. K is an
    // int because a one-byte counter could never exceed 255 and the loop would not end.
    for (int K = 0; K <= 255; ++K)
      for (const TSideSettingRow& S : SideSettingRows(TSideKind(K))) {
        // Field is a pointer to a member of the side settings, not the address of a string. The
        // copy is made so that the function built below can capture the value: that function is
        // kept in the table long after this pass of the loop and its reference S have ended.
        const auto Field = S.Field;
        // A side row is built by hand because ROW needs a field that can be written in the source,
        // while here the member is known only at run time. The names are picked by side, with
        // index 0 for left and 1 for right; default, description and category are the same for
        // both sides. The fixed kind qvtypeansistring goes with the AnsiString size given beside
        // it, the skip flag is off, and the three switch places are null. Members are filled by
        // position, so their order must follow the declaration of tSettingRow.
        Rows.push_back(
            tSettingRow{S.Name[Right], S.ShortName[Right],
                        [Field, Right](tSyncProfileBase& P) -> void* {
                          // Both arms of the choice are members of P itself, so the expression
                          // names the real structure and not a temporary copy, and the address
                          // stays good for as long as the profile does. The string lies inside the
                          // structure that the LeftFTPSettings or RightFTPSettings row also covers
                          // as a whole: a write through one of the two rows is seen through the
                          // other.
                          return &((Right ? P.RightFTPSettings : P.LeftFTPSettings).*Field);
                        },
                        static_cast<uint8_t>(sizeof(AnsiString)), qvtypeansistring, S.Default,
                        S.Description, S.Category, false,
                        [](const tSyncProfileBase&) { return std::array<const bool*, 3>{}; }});
      }
  }
  // No row without a name is left in the result, so code that walks the finished table can use
  // Name without a null test. An input without placeholders would come back as a plain copy.
  return Rows;
}

} // namespace

// Hands out the one table of profile settings, built at the first call and shared from then on.
// Each line ties a name to a field, and the two may differ: Realtime is stored in MonitorChanges
// and WaitForAccess in Wait, so a field can be renamed without touching the setting's name.
// Defaults are given as text whatever the kind. Descriptions are not unique, as
// IgnoreSmallTimeDifferences and MaxSecondsDiff show, so a row must be found by its name. A row
// put in the middle moves the position of all rows after it.
const std::vector<tSettingRow>& ProfileSettingRows() {
  // New profiles on Linux compare names case-sensitively and file times
  // exactly: the time tolerances are for FAT sides and old Windows peers.
  static const std::vector<tSettingRow> Rows = {
      ROW(u"Name", u"", Name, qvtypeString, u"", u"Profile Name", u"General", true),
      ROW(u"LastModified", u"", LastModified, qvtypeTDateTime, u"", u"Last Modified", u"General",
          true),
      ROW(u"Disabled", u"", Disabled, qvtypeBoolean, u"No", u"Profile disabled", u"General", true),
      ROW(u"LeftPath", u"Left", StoredLeftPath, qvtypePathString, u"", u"Left Base Path",
          u"General", true),
      ROW(u"RightPath", u"Right", StoredRightPath, qvtypePathString, u"", u"Right Base Path",
          u"General", true),
      ROW(u"Subfolders", u"Sub", Subfolders, qvtypeBoolean, u"Yes",
          u"Include Subfolders (all or selected)", u"General", false),
      ROW(u"LeftToRight", u"L2R", LeftToRight, qvtypeBoolean, u"No", u"Copy Left To Right",
          u"General", false),
      ROW(u"RightToLeft", u"R2L", RightToLeft, qvtypeBoolean, u"No", u"Copy Right To Left",
          u"General", false),
      ROW(u"CaseSensitive", u"Case", CaseSensitiveMode, qvtypeBoolean, u"Yes", u"Case Sensitive",
          u"General", false),
      ROW(u"UseSubfolderSelection", u"UseSel", UseSubfolderSelection, qvtypeBoolean, u"No",
          u"Include Selected Folders And Files", u"General", false),
      ROW(u"MoveFilesMode", u"MoveMode", MoveFilesMode, qvtypetMoveModes, u"mmCopy",
          u"Move Files To Destination (mmCopy=don't)", u"General", false),
      ROW(u"MoveByCopying", u"", MoveByCopying, qvtypeBoolean, u"No", u"Move Files By Copying Them",
          u"General", false),
      ROW(u"Ravelmark", u"Smart", UseReferenceList, qvtypeBoolean, u"No", u"Sync Mode: Ravelmark",
          u"General", false),
      ROW(u"SubfolderSelections", u"Sel", SubfolderSelections, qvtypeString, u"",
          u"Selected Subfolders and Files", u"General", false, &P.UseSubfolderSelection),
      ROW(u"IgnoreSmallTimeDifferences", u"IgnSmallTimeDiff", IgnoreSmallTimeDifferences,
          qvtypeBoolean, u"No", u"Ignore Small Time Differences", u"Comparison", false),
      ROW(u"MaxSecondsDiff", u"", MaxSecondsDiff, qvtypeInteger, u"2",
          u"Ignore Small Time Differences", u"Comparison", false, &P.IgnoreSmallTimeDifferences),
      ROW(u"IgnoreExactHourDifferences", u"IgnExactHrDiff", IgnoreExactHourDifferences,
          qvtypeBoolean, u"No", u"Ignore Exact Hour Differences", u"Comparison", false),
      ROW(u"MaxExactHourDiff", u"", MaxExactHourDiff, qvtypeInteger, u"1",
          u"Ignore Exact Hour Differences", u"Comparison", false, &P.IgnoreExactHourDifferences),
      ROW(u"IgnoreTimestamp", u"IgnTime", IgnoreTimestamp, qvtypeBoolean, u"No",
          u"Ignore Timestamp Altogether", u"Comparison", false),
      ROW(u"IgnoreSeconds", u"IgnSec", IgnoreSeconds, qvtypeBoolean, u"No", u"Ignore Seconds",
          u"Comparison", false),
      ROW(u"AdjustTimestampOnly", u"AdjTim", AdjustTimestampOnly, qvtypeBoolean, u"No",
          u"Adjust Timestamp Only", u"Comparison", false),
      ROW(u"BinaryCompMode", u"BinComp", BinaryCompMode, qvtypeBoolean, u"No",
          u"Binary Comparison Of Existing Files ", u"Comparison", false),
      ROW(u"AttributeComparison", u"AttrComp", AttributeComparison, qvtypeBoolean, u"No",
          u"Attribute Comparison", u"Comparison", false),
      ROW(u"AdjustCase", u"AdjCase", AdjustCase, qvtypeBoolean, u"No",
          u"Case Sensitivity: Adjust At Destination", u"Comparison", false),
      ROW(u"AdjustFolderTimes", u"AdjFolTim", AdjustFolderTimes, qvtypeBoolean, u"No",
          u"Adjust Folder Timestamps", u"Comparison", false),
      ROW(u"DetectHardLinks", u"", DetectHardLinks, qvtypeBoolean, u"No", u"Detect Hard Links",
          u"Comparison", false),
      ROW(u"EnforceHardLinks", u"", EnforceHardLinks, qvtypeBoolean, u"No", u"Enforce Hard Links",
          u"Comparison", false),
      ROW(u"AlwaysCopy", u"", AlwaysCopy, qvtypeBoolean, u"No",
          u"Always copy the files, even if timestamp unchanged", u"Comparison", false),
      ROW(u"VerifyStatistics", u"VerStat", VerifyResults, qvtypeBoolean, u"No",
          u"Verify Sync Statistics After Completion", u"Comparison", false),
      ROW(u"SizeConflictAction", u"SizeConfl", SizeConflictAction, qvtypeTSizeConflictAction,
          u"scaAsk", u"What Should Be Done When Size Different But Same Timestamp?", u"Comparison",
          false),
      ROW(u"UseRemoteMD5Left", u"RemoteMD5L", RemoteMD5VerificationLeft, qvtypeBoolean, u"No",
          u"Use Remotely Generated MD5 Checksums (Left Side)", u"Comparison", false),
      ROW(u"UseRemoteMD5Right", u"RemoteMD5R", RemoteMD5VerificationRight, qvtypeBoolean, u"No",
          u"Use Remotely Generated MD5 Checksums (Right Side)", u"Comparison", false),
      ROW(u"ExactMirrorDeletes", u"Deletes", ExactMirrorDeletes, qvtypeBoolean, u"No",
          u"Delete Files From Dest Not Present on Src", u"Exact Mirror Config", false),
      ROW(u"ExactMirrorReplacesNewerFiles", u"ReplaceNewer", ExactMirrorOverwritesNewerFiles,
          qvtypeBoolean, u"No", u"Overwrite Newer Files", u"Exact Mirror Config", false),
      ROW(u"DelayDeletions", u"DelayDel", DelayDeletions, qvtypeBoolean, u"No",
          u"Delay The Deletion By", u"Exact Mirror Config", false, &P.ExactMirrorDeletes),
      ROW(u"DeletionDelay", u"DelDelay", DeletionDelay, qvtypeFloat, u"14",
          u"Delay The Deletion By X Days", u"Exact Mirror Config", false, &P.ExactMirrorDeletes),
      ROW(u"OVDeletionDelay", u"OVDelDelay", OVDeletionDelay, qvtypeFloat, u"14",
          u"Specify Different Delay For Older Versions (Days)", u"Exact Mirror Config", false,
          &P.ExactMirrorDeletes),
      ROW(u"DeleteNonMatchingFilters", u"DelFiltered", DeleteNonMatchingFilters, qvtypeBoolean,
          u"No", u"Remove Deselected Subfolders And Files From Destination", u"Exact Mirror Config",
          false),
      ROW(u"DeleteDeselected", u"DelDesel", DeleteDeselected, qvtypeBoolean, u"No",
          u"Remove Files That Do Not Match The File Masks From Destination", u"Exact Mirror Config",
          false),
      ROW(u"DeleteNonMatchingMasks", u"DelMasked", DeleteNonMatchingMasks, qvtypeBoolean, u"No",
          u"Remove Files That Do Not Match The Filters From Destination", u"Exact Mirror Config",
          false),
      ROW(u"DatabaseSafe", u"Safe", DatabaseSafe, qvtypeBoolean, u"No",
          u"Database-Safe / Enforce Exclusive Access", u"File Access", false),
      ROW(u"VolumeShadowMode", u"VSS", VolumeShadowMode, qvtypetVolumeShadowModes, u"vsLocked",
          u"Volume Shadowing", u"File Access", false),
      ROW(u"SpecifyVSSWriters", u"SpecVSS", SpecifyVSSWriters, qvtypeBoolean, u"No",
          u"Advanced VSS Settings->Specify Writers", u"File Access", false),
      ROW(u"VSSWriters", u"VSSWri", VSSWriters, qvtypeString, u"",
          u"Advanced VSS Settings->Specify Writers", u"File Access", false),
      ROW(u"TakeOwnershipAllowed", u"", TakeOwnershipAllowed, qvtypeBoolean, u"No",
          u"Take Administrative Ownership Temporarily If Needed", u"File Access", false),
      ROW(u"CheckDestWriteable", u"", CheckDestWriteable, qvtypeBoolean, u"No",
          u"Prior to copying, verify that all files can be copied by opening them", u"File Access",
          false),
      ROW(u"DetectMovedFiles", u"DetectMoves", DetectMovedFiles, qvtypeBoolean, u"Yes",
          u"Detect Moved Files", u"Files", false),
      ROW(u"DetectRenamedFiles", u"DetectRenames", DetectRenamedFiles, qvtypeBoolean, u"No",
          u"Detect Renamed Files and Folders", u"Files", false),
      ROW(u"VerifyAfterCopy", u"Verify", VerifyAfterCopy, qvtypeBoolean, u"No",
          u"Verify Copied Files", u"Files", false),
      ROW(u"RetryOnFailedVerification", u"", RetryOnFailedVerification, qvtypeBoolean, u"No",
          u"Re-copy once if verification fails", u"Files", false),
      ROW(u"DontScanDest", u"", DontScanDest, qvtypeBoolean, u"No",
          u"Do not scan destination - copy all files regardless of their existence at destination",
          u"Files", false),
      ROW(u"DontAddFiles", u"", DontAddFiles, qvtypeBoolean, u"No", u"Don't Add Any Files",
          u"Files", false),
      ROW(u"DontReplaceFiles", u"", DontReplaceFiles, qvtypeBoolean, u"No",
          u"Never Replace Any Files", u"Files", false),
      ROW(u"MaxParallelCopiers", u"", MaxParallelCopiers, qvtypeInteger, u"3",
          u"Number of files to copy in parallel", u"Files", false),
      ROW(u"BypassOSFileBuffering", u"NoBuf", BypassOSFileBuffering, qvtypeBoolean, u"No",
          u"Bypass File Buffering By Windows", u"Files", false),
      ROW(u"PreventZeroByteReplacements", u"", PreventZeroByteReplacements, qvtypeBoolean, u"Yes",
          u"Protect Files From Being Replaced With 0-Byte Files", u"Files", false),
      ROW(u"SplitLargeFiles", u"", SplitLargeFiles, qvtypeInt64, u"0", u"Split large files into",
          u"Files", false),
      ROW(u"RecycleOverwrittenFiles", u"RecycleOver", RecycleOverwrittenFiles, qvtypeBoolean, u"No",
          u"", u"Files->Deletions", false),
      ROW(u"RecycleDeletedFiles", u"RecycleDel", RecycleDeletedFiles, qvtypeBoolean, u"Yes",
          u"Use Recycle Bin For Deleted Files", u"Files->Deletions", false),
      ROW(u"MoveDeletedFilesIntoFolder", u"DelToFol", DoMoveDeletedFilesIntoFolder, qvtypeBoolean,
          u"No", u"Move Deleted Files Into A Specified Folder", u"Files->Deletions", false),
      ROW(u"DeletedFilesFolderL", u"LeftDelToFol", MoveDeletedFilesIntoFolderL, qvtypeString, u"",
          u"Left Folder for Deleted Files", u"Files->Deletions", false),
      ROW(u"DeletedFilesFolderR", u"RightDelToFol", MoveDeletedFilesIntoFolderR, qvtypeString, u"",
          u"Right Folder for Deleted Files", u"Files->Deletions", false),
      ROW(u"DeleteOlderVersionsPermanently", u"", DeleteOlderVersionsPermanently, qvtypeBoolean,
          u"Yes", u"Delete Older Versions Permanently", u"Files->Deletions", false),
      ROW(u"DontDoubleCheckDeletions", u"", DontDoubleCheckDeletions, qvtypeBoolean, u"Yes",
          u"NOT Double-check the non-existence…", u"Files->Deletions", false),
      ROW(u"DontDeleteFiles", u"", DontDeleteFiles, qvtypeBoolean, u"No",
          u"Never Delete Any Files (Only Folders)", u"Files->Deletions", false),
      ROW(u"DeleteBeforeCopying", u"", DeleteBeforeCopying, qvtypeBoolean, u"Yes",
          u"Delete Files Before Copying", u"Files->Deletions", false),
      ROW(u"WindowsAPICopying", u"APICopy", StoredUseWindowsAPIForProfile, qvtypeBoolean, u"No",
          u"Use Windows API Copying Function", u"Files->More", false),
      ROW(u"PreserveLastAccess", u"KeepAccess", PreserveLastAccess, qvtypeBoolean, u"No",
          u"Preserve Last Access Timestamp on Src", u"Files->More", false),
      ROW(u"ObeySpeedLimit", u"UseSpeed", ObeySpeedLimit, qvtypeBoolean, u"No", u"", u"Files->More",
          false),
      ROW(u"SpeedLimit", u"Speed", SpeedLimit, qvtypeFloat, u"1", u"", u"Files->More", false,
          &P.ObeySpeedLimit),
      ROW(u"IgnoreGlobalLimits", u"IgnSpeed", IgnoreGlobalLimits, qvtypeBoolean, u"No", u"",
          u"Files->More", false),
      ROW(u"LargerMeansNewer", u"", LargerMeansNewer, qvtypeBoolean, u"No",
          u"Always Consider Larger Files Newer", u"Files->More", false),
      ROW(u"AlwaysAppend", u"", AlwaysAppend, qvtypeBoolean, u"No",
          u"Always Append Smaller Destination Files", u"Files->More", false),
      ROW(u"AutoResume", u"", AutoResume, qvtypeBoolean, u"No",
          u"Automatically resume (copy with tempname)", u"Files->More", false),
      ROW(u"CheckExistenceDuringCopying", u"", CheckExistenceDuringCopying, qvtypeBoolean, u"Yes",
          u"Check Existence Of Destination File Again During Copying", u"Files->More", false),
      ROW(u"CompareAgainDuringCopying", u"", CompareAgainDuringCopying, qvtypeBoolean, u"No",
          u"And Compare File Details (Again)", u"Files->More", false),
      ROW(u"DontMirrorTimestamps", u"", DontMirrorTimestamps, qvtypeBoolean, u"No",
          u"Copied files receive current system time as timestamp", u"Files->More", false),
      ROW(u"CopyOnly", u"", CopyOnly, qvtypeInteger, u"0", u"Copy only X files per run",
          u"Files->More", false),
      ROW(u"CreateEmptyFolders", u"EmptyFol", CreateEmptyFolders, qvtypeBoolean, u"Yes",
          u"Create Empty Folders", u"Folders", false),
      ROW(u"RemoveEmptyFolders", u"", RemoveEmptyFolders, qvtypeBoolean, u"No",
          u"Remove Folders That Were Emptied", u"Folders", false),
      ROW(u"CreateNewFolderEachDay", u"", CreateNewFolderEachDay, qvtypeBoolean, u"No",
          u"On the Right Side, Create a New Folder Each Time", u"Folders", false),
      ROW(u"IncludeTimeInCreatedFolderNames", u"", IncludeTimeInCreatedFolderNames, qvtypeBoolean,
          u"No", u"Include Time Of Day In Created Folder Names", u"Folders", false,
          &P.CreateNewFolderEachDay),
      ROW(u"FlatRightSide", u"", FlatRightSide, qvtypeBoolean, u"No",
          u"Flat Right Side (no folders)", u"Folders", false),
      ROW(u"FlatRightCopyLatest", u"", FlatRightCopyLatest, qvtypeBoolean, u"No",
          u"Copy latest file if several files with same name exist", u"Folders", false,
          &P.FlatRightSide),
      ROW(u"PropagateFolderTimestampsUp", u"", PropagateFolderTimestampsUp, qvtypeBoolean, u"No",
          u"Ensure Folder Timestamps Are As Recent As Their Contents Including All Subfolder "
          u"Levels",
          u"Folders", false),
      ROW(u"SplitJobWithFolderMask", u"", SplitJobWithFolderMask, qvtypeBoolean, u"No",
          u"Split Job With Folder Mask", u"Folders", false),
      ROW(u"CharacterPoolForFolderMask", u"", CharacterPoolForFolderMask, qvtypeString, u"",
          u"Character Pool For Folder Mask", u"Folders", false, &P.SplitJobWithFolderMask),
      ROW(u"IntermediateRightPath", u"", IntermediateRightPath, qvtypeString, u"",
          u"Use Intermediate Copying Location", u"Folders", false),
      ROW(u"ContinueAfterInterimIncomplete", u"", ContinueAfterInterimIncomplete, qvtypeBoolean,
          u"No",
          u"Use Intermediate: Continue copying to final destination even if copying to "
          u"intermediate location is incomplete",
          u"Folders", false),
      ROW(u"LeftFTPSettings", u"", LeftFTPSettings, qvtypeTFTPSettings, u"", u"", u"Internet",
          false),
      SideRowsPlace(false),
      ROW(u"RightFTPSettings", u"", RightFTPSettings, qvtypeTFTPSettings, u"", u"", u"Internet",
          false),
      SideRowsPlace(true),
      ROW(u"AdvancedSSHSettings", u"", SSHOpt, qvtypeTSSHOptions, u"", u"Advanced SSH Settings",
          u"Internet", false),
      ROW(u"AlwaysUnattended", u"", AlwaysUnattended, qvtypeBoolean, u"No",
          u"Always Use Unattended Mode", u"Job", false),
      ROW(u"RightVolumeMustBe", u"", MustBeVol, qvtypeString, u"",
          u"Verify right-hand side volume name", u"Job", false),
      ROW(u"ShutDownWhenRunViaScheduler", u"", ShutDownWhenRunViaScheduler, qvtypeBoolean, u"No",
          u"Shut Down After This Job When Run Via Scheduler", u"Job", false),
      ROW(u"ShutDownWhenRunUnattended", u"", ShutDownWhenRunUnattended, qvtypeBoolean, u"No",
          u"Shut Down After This Job When Run Manually (Unattended)", u"Job", false),
      ROW(u"ShutDownWhenRunAttended", u"", ShutDownWhenRunAttended, qvtypeBoolean, u"No",
          u"Shut Down After This Job When Run Manually (Attended)", u"Job", false),
      ROW(u"CheckboxesInPreview", u"", UseCheckboxesInPreview, qvtypeBoolean, u"No",
          u"Show Checkboxes in Preview", u"Job", false),
      ROW(u"ExecuteBefore", u"", ExecuteBefore, qvtypeString, u"",
          u"Execute command or script before", u"Job", false),
      ROW(u"ExecuteAfter", u"", ExecuteAfter, qvtypeString, u"", u"Execute command or script after",
          u"Job", false),
      ROW(u"DoRunAsUser", u"", DoRunAsUser, qvtypeBoolean, u"No", u"Run As User", u"Job", true),
      ROW(u"RunAsUser", u"", RunAsUser, qvtypeString, u"", u"Run As User (User Name)", u"Job",
          true),
      ROW(u"RunAsDomain", u"", RunAsDomain, qvtypeString, u"", u"Run As User (Domain Name)", u"Job",
          true),
      ROW(u"RunAsPassword", u"", RunAsPassword, qvtypePasswordString, u"",
          u"Run As User (Password)", u"Job", true),
      ROW(u"CheckFreeSpace", u"", CheckFreeSpace, qvtypeBoolean, u"Yes",
          u"Check Free Space Before Copying", u"Job", false),
      ROW(u"Connection1", u"", Connection1, qvtypeTNetworkConnections, u"", u"Network Connections",
          u"Job", true),
      ROW(u"Connection2", u"", Connection2, qvtypeTNetworkConnections, u"", u"Network Connections",
          u"Job", true),
      ROW(u"IgnoreInternetConnectivityCheck", u"", IgnoreInternetConnectivityCheck, qvtypeBoolean,
          u"No", u"Ignore Internet Connectivity Check", u"Job", false),
      ROW(u"ScanningThreads", u"", ScanningThreads, qvtypeInteger, u"0", u"File List Threads",
          u"Job", false),
      ROW(u"ExternalCopyingTool", u"", ExternalCopyingTool, qvtypeansistring, u"",
          u"External copying tool", u"Job", false),
      ROW(u"ExternalToolVar1", u"", ExternalToolVar1, qvtypeString, u"",
          u"External copying tool: User variable 1", u"Job->External copying tool", false),
      ROW(u"ExternalToolVar2", u"", ExternalToolVar2, qvtypeString, u"",
          u"External copying tool: User variable 2", u"Job->External copying tool", false),
      ROW(u"ExternalToolVar3", u"", ExternalToolVar3, qvtypeString, u"",
          u"External copying tool: User variable 3", u"Job->External copying tool", false),
      ROW(u"ExternalToolVar4", u"", ExternalToolVar4, qvtypeString, u"",
          u"External copying tool: User variable 4", u"Job->External copying tool", false),
      ROW(u"ExternalToolVar5", u"", ExternalToolVar5, qvtypeString, u"",
          u"External copying tool: User variable 5", u"Job->External copying tool", false),
      ROW(u"ExternalToolVar6", u"", ExternalToolVar6, qvtypeString, u"",
          u"External copying tool: User variable 6", u"Job->External copying tool", false),
      ROW(u"ExternalToolMaxParallel", u"", ExternalToolMaxParallel, qvtypeInteger, u"1",
          u"External copying tool: Maximum simultaneous invocations", u"Job->External copying tool",
          false),
      ROW(u"NoEmail", u"", NoEmail, qvtypeBoolean, u"No", u"For This Profile, No Email",
          u"Job->Override Email", false),
      ROW(u"NoLogFileAttach", u"", NoLogFileAttach, qvtypeBoolean, u"No",
          u"Do Not Attach Log Files", u"Job->Override Email", false),
      ROW(u"EmailDontAttachFile", u"", EmailDontAttachFile, qvtypeBoolean, u"No",
          u"Do Not Attach Globally Selected File", u"Job->Override Email", false),
      ROW(u"EmailAlways", u"", EmailAlways, qvtypeBoolean, u"No", u"Email Always",
          u"Job->Override Email", false),
      ROW(u"EmailOnlyWhenError", u"", EmailOnlyWhenError, qvtypeBoolean, u"No",
          u"Send Only When an Error Has Occured", u"Job->Override Email", false),
      ROW(u"EmailIfNothing", u"", EmailIfNothing, qvtypeBoolean, u"No",
          u"Send Email When Nothing Was To Be Done", u"Job->Override Email", false),
      ROW(u"NoDriveMissingEmail", u"", NoDriveMissingEmail, qvtypeBoolean, u"No",
          u"No Email When Drive With Specified Volume Label Not Found", u"Job->Override Email",
          false),
      ROW(u"AddRecipients", u"", AddRecipients, qvtypeBoolean, u"No",
          u"Send To Both These And the Global Recipients", u"Job->Override Email", false),
      ROW(u"EmailFilesOverride", u"", EmailFilesOverride, qvtypeTristate, u"Neutral",
          u"Include List Of Copied Files …", u"Job->Override Email", false),
      ROW(u"OverrideRecipients", u"", OverrideRecipients, qvtypeansistring, u"",
          u"Override Recipients", u"Job->Override Email", false),
      ROW(u"FileMasks", u"Mask", StoredFileMasks, qvtypeString, u"(all)", u"Inclusion Masks",
          u"Inclusion Masks", false),
      ROW(u"UseFolderMasks", u"", UseFolderMasks, qvtypeBoolean, u"No", u"Specify Folder Masks",
          u"Inclusion Masks", false),
      ROW(u"FolderMasks", u"", StoredFolderMasks, qvtypeString, u"", u"Specify Folder Masks",
          u"Inclusion Masks", false, &P.UseFolderMasks),
      ROW(u"ScanWholeTreeForFolderMasks", u"", ScanWholeTreeForFolderMasks, qvtypeBoolean, u"Yes",
          u"Scan the whole tree for matching folders", u"Inclusion Masks", false,
          &P.UseFolderMasks),
      ROW(u"IncludeAllSubfoldersOfMatchingFolders", u"", IncludeAllSubfoldersOfMatchingFolders,
          qvtypeBoolean, u"Yes", u"Include all subfolders of matching folders", u"Inclusion Masks",
          false, &P.UseFolderMasks),
      ROW(u"ProcessFoundFoldersOnlyIfExistOnBothSides", u"",
          ProcessFoundFoldersOnlyIfExistOnBothSides, qvtypeBoolean, u"No",
          u"Process Found Folders Only If They Exist On Both Sides", u"Inclusion Masks", false,
          &P.UseFolderMasks),
      ROW(u"SpeedUpFolderMask", u"", SpeedUpFolderMask, qvtypeBoolean, u"No",
          u"Speed-Up Folder Mask", u"Inclusion Masks", false, &P.UseFolderMasks),
      ROW(u"Restrictions", u"", Restrictions, qvtypeString, u"",
          u"In one direction, copy only [these] masks", u"Inclusion Masks", false),
      ROW(u"RestrictLeftToRight", u"", RestrictLeftToRight, qvtypeBoolean, u"No",
          u"Restriction applies to: Left to Right", u"Inclusion Masks", false),
      ROW(u"RestrictRightToLeft", u"", RestrictRightToLeft, qvtypeBoolean, u"No",
          u"Restriction applies to: Right to Left", u"Inclusion Masks", false),
      ROW(u"CopyBackupFiles", u"", CopyBackupFiles, qvtypeBoolean, u"No",
          u"Include backup files (*.$?$.*)", u"Inclusion Masks", false),
      ROW(u"ExcludeFileMasks", u"Excl", StoredExcludeFileMasks, qvtypeString, u"(none)",
          u"Exclusion Masks", u"Exclusion Masks", false),
      ROW(u"ExcludeMasksIgnoreTotally", u"ExMskIgnTot", ExcludeMasksIgnoreTotally, qvtypeBoolean,
          u"No", u"Ignore Totally", u"Exclusion Masks", false),
      ROW(u"UseGlobalExclusions", u"", UseGlobalExclusions, qvtypeBoolean, u"Yes",
          u"Use Global Exclusions", u"Exclusion Masks", false),
      ROW(u"HiddenFiles", u"", HiddenFiles, qvtypeBoolean, u"Yes", u"Process Hidden Files",
          u"General Filters", false),
      ROW(u"HiddenFolders", u"", HiddenFolders, qvtypeBoolean, u"Yes", u"Search Hidden Folders",
          u"General Filters", false),
      ROW(u"NeedArchiveFlags", u"NeedArch", NeedArchiveFlags, qvtypeBoolean, u"No",
          u"Copy Only Files With Archive Flag", u"General Filters", false),
      ROW(u"ResetArchiveFlags", u"ClearArch", ResetArchiveFlags, qvtypeBoolean, u"No",
          u"Clear Archive Flags", u"General Filters", false),
      ROW(u"ProcessReparsePoints", u"", ProcessReparsePoints, qvtypeBoolean, u"Yes",
          u"Follow File Junction Points", u"General Filters", false),
      ROW(u"FollowJunctionPoints", u"", FollowFileJunctionPoints, qvtypeBoolean, u"Yes",
          u"Follow File Junction Points", u"General Filters", false),
      ROW(u"FollowDirectoryJunctionPoints", u"", FollowDirectoryJunctionPoints, qvtypeBoolean,
          u"No", u"Follow Directory Junction Points", u"General Filters", false),
      ROW(u"CopyOtherReparsePoints", u"", CopyOtherReparsePoints, qvtypeBoolean, u"No",
          u"Follow File Junction Points", u"General Filters", false),
      ROW(u"FilterSizes", u"", FilterSizes, qvtypeBoolean, u"No", u"Constrain File Sizes",
          u"File Age and Size", false),
      ROW(u"MinSize", u"", MinSize, qvtypeInt64, u"0", u"", u"File Age and Size", false,
          &P.FilterSizes),
      ROW(u"MaxSize", u"", MaxSize, qvtypeInt64, u"68719476736", u"", u"File Age and Size", false,
          &P.FilterSizes),
      ROW(u"FilterTimestamps", u"", FilterTimestamps, qvtypeBoolean, u"No", u"Constrain Timestamps",
          u"File Age and Size", false),
      ROW(u"MinDate", u"", MinDate, qvTypeDate, u"!2", u"", u"File Age and Size", false,
          &P.FilterTimestamps),
      ROW(u"MaxDate", u"", MaxDate, qvTypeDate, u"!109574", u"", u"File Age and Size", false,
          &P.FilterTimestamps),
      ROW(u"FilterByCreation", u"", FilterByCreation, qvtypeBoolean, u"No",
          u"Filter By: Creation Date", u"File Age and Size", false, &P.FilterTimestamps),
      ROW(u"FilterByLastAccess", u"", FilterByLastAccess, qvtypeBoolean, u"No",
          u"Filter By: Last Access", u"File Age and Size", false, &P.FilterTimestamps),
      ROW(u"TimeFilterFolders", u"", TimeFilterFolders, qvtypeBoolean, u"No",
          u"Use Timestamp Filter For Folders", u"File Age and Size", false, &P.FilterTimestamps),
      ROW(u"TimeFilterFiles", u"", TimeFilterFiles, qvtypeBoolean, u"Yes",
          u"Use Timestamp Filter For Files", u"File Age and Size", false, &P.FilterTimestamps),
      ROW(u"FromDaysOld", u"", FromDaysOld, qvtypeInteger, u"365000", u"File Age",
          u"File Age and Size", false, &P.FilterTimestamps),
      ROW(u"ToDaysOld", u"", ToDaysOld, qvtypeInteger, u"0", u"File Age", u"File Age and Size",
          false, &P.FilterTimestamps),
      ROW(u"HoursOld", u"", HoursOld, qvtypeFloat, u"0", u"File Age (Hours and Minutes)",
          u"File Age and Size", false, &P.FilterTimestamps),
      ROW(u"UseTargetDate", u"", UseTargetDate, qvtypeBoolean, u"No", u"Target Date For Restore",
          u"File Age and Size", false),
      ROW(u"TargetDate", u"", TargetDate, qvTypeDate, u"", u"Target Date For Restore",
          u"File Age and Size", false, &P.UseTargetDate),
      ROW(u"WarnReadOnly", u"", WarnReadOnly, qvtypeBoolean, u"Yes",
          u"Warn Before Overwriting Read-Only Files", u"Safety->Attended", false),
      ROW(u"WarnLarger", u"", WarnLarger, qvtypeBoolean, u"Yes", u"", u"Safety->Attended", false),
      ROW(u"WarnNewer", u"", WarnNewer, qvtypeBoolean, u"Yes", u"", u"Safety->Attended", false),
      ROW(u"WarnDeletions", u"", WarnDeletions, qvtypeBoolean, u"Yes", u"", u"Safety->Attended",
          false),
      ROW(u"WarnMoving", u"", WarnMoving, qvtypeBoolean, u"Yes", u"", u"Safety->Attended", false),
      ROW(u"WarnDeletingPerc", u"", WarnDeleting, qvtypeInteger, u"10",
          u"Warn if deleting more than X percent", u"Safety->Special", false),
      ROW(u"WarnDeletingFolder", u"", WarnDeletingFolder, qvtypeBoolean, u"Yes",
          u"Warn if deleting all files in any folder", u"Safety->Special", false),
      ROW(u"WarnDeletingFolderPerc", u"", WarnDeletingFolderPerc, qvtypeInteger, u"40",
          u"Warn if deleting more than X percent of a folder", u"Safety->Special", false),
      ROW(u"UnattendedOverwriteReadOnly", u"UAReplRO", UA_OverwriteReadOnly, qvtypeBoolean, u"Yes",
          u"", u"Safety->Unattended", false),
      ROW(u"UnattendedOverwriteLarger", u"UAReplLrg", UA_OverwriteLarger, qvtypeBoolean, u"Yes",
          u"", u"Safety->Unattended", false),
      ROW(u"UnattendedOverwriteNewer", u"UAReplNwr", UA_OverwriteNewer, qvtypeBoolean, u"No", u"",
          u"Safety->Unattended", false),
      ROW(u"UnattendedDeleteFiles", u"UADel", UA_DeleteFiles, qvtypeBoolean, u"No", u"",
          u"Safety->Unattended", false),
      ROW(u"UnattendedDeleteMaxPercent", u"UADelPerc", UnattendedDeleteMaxPercent, qvtypeInteger,
          u"90", u"Unattended File Deletion: Max %", u"Safety->Unattended", false),
      ROW(u"UnattendedReplaceMaxPercent", u"UAReplPerc", UnattendedReplaceMaxPercent, qvtypeInteger,
          u"100", u"Unattended File Replacement: Max %", u"Safety->Unattended", false),
      ROW(u"UnattendedSpecialWarnings", u"UASpecWarn", UnattendedSpecialWarnings, qvtypeBoolean,
          u"No", u"", u"Safety->Unattended", false),
      ROW(u"ScheduledNormally", u"Sched", ScheduledNormally, qvtypeBoolean, u"No",
          u"Schedule This Profile", u"Schedule", false),
      ROW(u"IntervalIsIdleTimeBetweenRuns", u"IntIdle", IntervalIsIdleTimeBetweenRuns,
          qvtypeBoolean, u"No", u"", u"Schedule", false, &P.ScheduledNormally),
      ROW(u"SpecifyNextRun", u"UseNext", SpecifyNextRun, qvtypeBoolean, u"No", u"", u"Schedule",
          false, &P.ScheduledNormally),
      ROW(u"RepeatAfter", u"Rep", RepeatAfter, qvtypeBoolean, u"No", u"", u"Schedule", false,
          &P.ScheduledNormally),
      ROW(u"NextDateTime", u"Next", NextDateTime, qvtypeTDateTime, u"", u"", u"Schedule", false,
          &P.ScheduledNormally),
      ROW(u"OrigTimeOfDay", u"Orig", OrigTimeOfDay, qvtypeTime, u"", u"", u"Schedule", false,
          &P.ScheduledNormally),
      ROW(u"Days", u"", Days, qvtypeInteger, u"1", u"", u"Schedule", false, &P.ScheduledNormally),
      ROW(u"Hours", u"", Hours, qvtypeInteger, u"0", u"", u"Schedule", false, &P.ScheduledNormally),
      ROW(u"Mins", u"", Mins, qvtypeInteger, u"0", u"", u"Schedule", false, &P.ScheduledNormally),
      ROW(u"Secs", u"", Secs, qvtypeInteger, u"0", u"", u"Schedule", false, &P.ScheduledNormally),
      ROW(u"RunUponShutDown", u"", RunUponShutDown, qvtypeBoolean, u"No", u"", u"Schedule->More",
          false),
      ROW(u"RunUponStartUp", u"", RunUponStartUp, qvtypeBoolean, u"No", u"", u"Schedule->More",
          false),
      ROW(u"HandleMissedJobs", u"", HandleMissedJobs, qvtypeBoolean, u"Yes", u"", u"Schedule->More",
          false, &P.ScheduledNormally),
      ROW(u"AdditionalTimes", u"", AdditionalTimes, qvtypeAdditionalTimesArray, u"", u"",
          u"Schedule->More", false, &P.ScheduledNormally),
      ROW(u"UseAdditionalTimes", u"", UseAdditionalTimes, qvtypeAdditionalTimesBooleanArray, u"",
          u"", u"Schedule->More", false, &P.ScheduledNormally),
      ROW(u"RandomDelay", u"", RandomDelay, qvtypeInteger, u"0", u"", u"Schedule->More", false,
          &P.ScheduledNormally),
      ROW(u"WarnIfNotRunForDays", u"", WarnIfNotRunForDays, qvtypeInteger, u"0", u"",
          u"Schedule->More", false),
      ROW(u"Weekdays", u"", TimeWindow.Weekdays, qvtypeWeekdays, u"MTWTFSS", u"",
          u"Schedule->Weekdays and Time Window", false),
      ROW(u"UseTimeWindow", u"", TimeWindow.UseTimeWindow, qvtypeBoolean, u"No", u"",
          u"Schedule->Weekdays and Time Window", false),
      ROW(u"StopRunningProfiles", u"", TimeWindow.StopRunningProfiles, qvtypeBoolean, u"No", u"",
          u"Schedule->Weekdays and Time Window", false, &P.TimeWindow.UseTimeWindow),
      ROW(u"InterruptMiddleOfFile", u"", TimeWindow.InterruptMiddleOfFile, qvtypeBoolean, u"No",
          u"", u"Schedule->Weekdays and Time Window", false, &P.TimeWindow.UseTimeWindow),
      ROW(u"IgnoreTimeWindowOnWeekends", u"", TimeWindow.IgnoreTimeWindowOnWeekends, qvtypeBoolean,
          u"No", u"", u"Schedule->Weekdays and Time Window", false, &P.TimeWindow.UseTimeWindow),
      ROW(u"MinTime", u"", TimeWindow.MinTime, qvtypeTime, u"00:00", u"",
          u"Schedule->Weekdays and Time Window", false, &P.TimeWindow.UseTimeWindow),
      ROW(u"MaxTime", u"", TimeWindow.MaxTime, qvtypeTime, u"00:00", u"",
          u"Schedule->Weekdays and Time Window", false, &P.TimeWindow.UseTimeWindow),
      ROW(u"Realtime", u"", MonitorChanges, qvtypeBoolean, u"No", u"Real Time Synchronization",
          u"Schedule->Monitoring", false),
      ROW(u"ContinuousSync", u"", ContinuousSync, qvtypeBoolean, u"No",
          u"Continuous Synchronization", u"Schedule->Monitoring", false),
      ROW(u"RunWhenAvailable", u"", CheckNetwork, qvtypeBoolean, u"No",
          u"Run profile as soon as the drives or volumes involved become available",
          u"Schedule->Monitoring", false),
      ROW(u"MonitoringIntervalSeconds", u"", MonitoringIntervalSeconds, qvtypeInteger, u"0", u"",
          u"Schedule->Monitoring", false, &P.MonitorChanges, &P.CheckNetwork),
      ROW(u"UseMinimumPause", u"", UseMinimumPause, qvtypeBoolean, u"No",
          u"Minimum pause between actions", u"Schedule->Monitoring", false, &P.MonitorChanges,
          &P.CheckNetwork, &P.ContinuousSync),
      ROW(u"PauseHours", u"", PauseHours, qvtypeInteger, u"0",
          u"Minimum pause between actions (hours)", u"Schedule->Monitoring", false,
          &P.MonitorChanges, &P.CheckNetwork, &P.ContinuousSync),
      ROW(u"PauseMinutes", u"", PauseMinutes, qvtypeInteger, u"0",
          u"Minimum pause between actions (minutes)", u"Schedule->Monitoring", false,
          &P.MonitorChanges, &P.CheckNetwork, &P.ContinuousSync),
      ROW(u"PauseSeconds", u"", PauseSeconds, qvtypeInteger, u"0",
          u"Minimum pause between actions (seconds)", u"Schedule->Monitoring", false,
          &P.MonitorChanges, &P.CheckNetwork, &P.ContinuousSync),
      ROW(u"RunCompletelyOnce", u"", RunCompletelyOnce, qvtypeBoolean, u"Yes",
          u"Run profile entirely once, then use Real-Time Sync", u"Realtime", false,
          &P.MonitorChanges),
      ROW(u"RealTimeDeletions", u"", RealTimeDeletions, qvtypeBoolean, u"No",
          u"Process deletions when running in real-time", u"Realtime", false, &P.MonitorChanges),
      ROW(u"RealTimeDeletionsSafetyDelay", u"", RealTimeDeletionsSafetyDelay, qvtypeInteger, u"10",
          u"Safety delay for deletions", u"Realtime", false, &P.MonitorChanges),
      ROW(u"RealTimeRenames", u"", RealTimeRenames, qvtypeBoolean, u"Yes",
          u"Process file and folder renames when running in real-time", u"Realtime", false,
          &P.MonitorChanges),
      ROW(u"RealTimeIgnoreTempFiles", u"", RealTimeIgnoreTempFiles, qvtypeBoolean, u"Yes",
          u"Ignore certain temporary files in real time", u"Realtime", false, &P.MonitorChanges),
      ROW(u"FullRunBasedOnTimeSeconds", u"", FullRunBasedOnTimeSeconds, qvtypeInteger, u"0",
          u"Switch to a full sync if processing realtime events takes more than X seconds",
          u"Realtime", false, &P.MonitorChanges),
      ROW(u"FullRunBasedOnItemCount", u"", FullRunBasedOnItemCount, qvtypeInteger, u"0",
          u"Switch to a full sync if more than X realtime events are to be processed", u"Realtime",
          false, &P.MonitorChanges),
      ROW(u"RealtimeDelaySeconds", u"", RealtimeDelaySeconds, qvtypeInteger, u"5",
          u"Realtime processing delay", u"Realtime", false, &P.MonitorChanges),
      ROW(u"RealtimeFolderMode", u"", RealtimeFolderMode, qvtypeBoolean, u"No",
          u"Realtime operating mode: Process Complete Folders", u"Realtime", false,
          &P.MonitorChanges),
      ROW(u"DateConflictAction", u"", DCAction, qvtypeTDCActions, u"dcaNothing",
          u"Date Conflict Action (Changed Left&Right)", u"Ravelmark", false, &P.UseReferenceList),
      ROW(u"DeletedFileAction", u"", SCAction, qvtypeTSCActions, u"scaNothing",
          u"Deleted Files Action", u"Ravelmark", false, &P.UseReferenceList),
      ROW(u"MovedFileAction", u"", MVAction, qvtypeTMVActions, u"mvaSmartAdjust",
          u"Moved Files Action", u"Ravelmark", false, &P.UseReferenceList),
      ROW(u"DetectUnchangedLeft", u"", DetectUnchangedLeft, qvtypeBoolean, u"No",
          u"Detect Unchanged Files On Left Side", u"Ravelmark", false, &P.UseReferenceList),
      ROW(u"DetectUnchangedRight", u"", DetectUnchangedRight, qvtypeBoolean, u"No",
          u"Detect Unchanged Files On Right Side", u"Ravelmark", false, &P.UseReferenceList),
      ROW(u"DetectServerSizeMods", u"", DetectServerSizeMods, qvtypeBoolean, u"No",
          u"Also Ignore File Sizes Being Modified…", u"Ravelmark", false, &P.UseReferenceList),
      ROW(u"ConflictsAddDollar", u"", ConflictsAddDollar, qvtypeBoolean, u"No",
          u"Use $ for renaming conflicting files", u"Ravelmark", false, &P.UseReferenceList),
      ROW(u"ConflictsAddNumber", u"", ConflictsAddNumber, qvtypeBoolean, u"No",
          u"Use number for renaming conflicting files", u"Ravelmark", false, &P.UseReferenceList),
      ROW(u"ConflictsAddUser", u"", ConflictsAddUser, qvtypeBoolean, u"No",
          u"Use user name for renaming conflicting files", u"Ravelmark", false,
          &P.UseReferenceList),
      ROW(u"ConflictsAddTime", u"", ConflictsAddTime, qvtypeBoolean, u"No",
          u"Use modification time for renaming conflicting files", u"Ravelmark", false,
          &P.UseReferenceList),
      ROW(u"ConflictsIfExistsAddNumber", u"", ConflictsIfExistsAddNumber, qvtypeBoolean, u"No",
          u"If renamed conflicting file exists, add number", u"Ravelmark", false,
          &P.UseReferenceList),
      ROW(u"BothNewConflict", u"", BothNewConflict, qvtypeBoolean, u"No",
          u"Consider different files with the same…", u"Ravelmark", false, &P.UseReferenceList),
      ROW(u"BothNewConflictCheckArchiveFlagAndTimestamp", u"",
          BothNewConflictCheckArchiveFlagAndTimestamp, qvtypeBoolean, u"Yes",
          u"Only for files with archive attribute, or …", u"Ravelmark", false, &P.UseReferenceList),
      ROW(u"CacheDestination", u"", CacheDestination, qvtypeBoolean, u"No",
          u"Cache Destination File List", u"Special", false),
      ROW(u"DoubleCheckCacheHoles", u"", DoubleCheckCacheHoles, qvtypeBoolean, u"Yes",
          u"Double-check the actual destination", u"Special", false, &P.CacheDestination),
      ROW(u"RefreshCacheEvery", u"", RefreshCacheEvery, qvtypeInteger, u"10",
          u"Re-read the destination file list every", u"Special", false, &P.CacheDestination),
      ROW(u"CacheNotRefreshedCounter", u"", CacheNotRefreshedCounter, qvtypeInteger, u"0",
          u"Next re-reading will happen after X runs", u"Special", false, &P.CacheDestination),
      ROW(u"CacheSource", u"", CacheSource, qvtypeBoolean, u"No", u"Use Cache Database For Source",
          u"Special", false),
      ROW(u"SecurityFlag", u"", SecurityFlag, qvtypeByte, u"64", u"Process Security And Shares",
          u"Special", false),
      ROW(u"SecurityFlag2", u"", SecurityFlag2, qvtypeByte, u"32", u"Process Security And Shares",
          u"Special", false),
      ROW(u"SharesFlag", u"", SharesFlag, qvtypeByte, u"1", u"Process Security And Shares",
          u"Special", false),
      ROW(u"TargetDomain", u"", TargetDomain, qvtypeString, u"",
          u"Security: Translate SIDs between Computers/Domains", u"Special", false),
      ROW(u"PartialFileUpdating", u"", PartialFileUpdating, qvtypeBoolean, u"No",
          u"Use Partial File Updating", u"Special", false),
      ROW(u"UseRemoteMD5Service", u"", UseRemoteMD5Service, qvtypeBoolean, u"No",
          u"Right Side uses Remote Service", u"Special", false),
      ROW(u"PartialFastMode", u"", PartialFastMode, qvtypeBoolean, u"No", u"Fast Mode", u"Special",
          false),
      ROW(u"DontFallBackFromPartial", u"", DontFallBackFromPartial, qvtypeBoolean, u"No",
          u"No full copying if service unavailable", u"Special", false),
      ROW(u"CopyADS", u"", CopyADS, qvtypeBoolean, u"Yes", u"Copy Alternate Data Streams",
          u"Special", false),
      ROW(u"SplitResourceForks", u"", SplitResourceForks, qvtypeBoolean, u"No",
          u"Alternate Data Streams: Mac OS Resource Forks on Windows Server Macintosh File Shares",
          u"Special", false),
      ROW(u"LeftRemoteListing", u"", LeftRemoteListing, qvtypeBoolean, u"No",
          u"Left side listing usese Remote Service", u"Special", false),
      ROW(u"RightRemoteListing", u"", RightRemoteListing, qvtypeBoolean, u"No",
          u"Right side listing uses Remote Service", u"Special", false),
      ROW(u"UseDifferentRemoteServicePaths", u"", UseDifferentRemoteServicePaths, qvtypeBoolean,
          u"No", u"Use different folders for communication", u"Special", false),
      ROW(u"DifferentRemoteServiceFolderL", u"", DifferentRemoteServiceFolderL, qvtypeString, u"",
          u"Use different->Communication Path For Left-Hand Side", u"Special", false),
      ROW(u"DifferentRemoteServiceFolderR", u"", DifferentRemoteServiceFolderR, qvtypeString, u"",
          u"Use different->Communication Path For Right-Hand Side", u"Special", false),
      ROW(u"LocalRemoteServiceFolderL", u"", LocalRemoteServiceFolderL, qvtypeString, u"",
          u"Local Path On Server That Needs To Be Listed (Left)", u"Special", false),
      ROW(u"LocalRemoteServiceFolderR", u"", LocalRemoteServiceFolderR, qvtypeString, u"",
          u"Local Path On Server That Needs To Be Listed (Right)", u"Special", false),
      ROW(u"RedownloadServerModifiedUploads", u"", RedownloadServerModifiedUploads, qvtypeBoolean,
          u"No", u"If the Destination machine Modifies …", u"Special", false),
      ROW(u"LabelTargetVolume", u"", LabelTargetVolume, qvtypeBoolean, u"No",
          u"Set Target Volume Label", u"Special", false),
      ROW(u"TargetVolumeLabel", u"", TargetVolumeLabel, qvtypeString, u"",
          u"Set Target Volume Label", u"Special", false, &P.LabelTargetVolume),
      ROW(u"NameForDatabase", u"", NameForDatabase, qvtypeString, u"",
          u"Database Name To Use (Profile Name)", u"Special->Database", false),
      ROW(u"DBLeftBasePath", u"", DBLeftBasePath, qvtypeString, u"",
          u"Database Contains Paths Relative To", u"Special->Database", false),
      ROW(u"DBRightBasePath", u"", DBRightBasePath, qvtypeString, u"",
          u"Database Contains Paths Relative To", u"Special->Database", false),
      ROW(u"DBReadOnly", u"", DBReadOnly, qvtypeBoolean, u"No", u"Open Database Read-Only",
          u"Special->Database", false),
      ROW(u"CPStrategy", u"", CPStrategy, qvtypetCPStrategies,
          u"cpRelativeToPrevHigherOneMaxQuarter", u"Use Checkpoints & Checkpoints are relative to:",
          u"Synthetic Backup", false, &P.PartialFileUpdating),
      ROW(u"NewCPInterval", u"", NewCPInterval, qvtypetDWMQY, u"cWeek",
          u"Create New Checkpoint Every", u"Synthetic Backup", false, &P.PartialFileUpdating),
      ROW(u"BuildAllIncrementalsAgainstCheckpoints", u"", BuildAllIncrementalsAgainstCheckpoints,
          qvtypeBoolean, u"No",
          u"Build all differential images against the preceding checkpoint (uses more space)",
          u"Synthetic Backup", false, &P.PartialFileUpdating),
      ROW(u"RemoveOldIncrementals", u"", RemoveOldIncrementals, qvtypeBoolean, u"No",
          u"Remove unneeded incrementals", u"Synthetic Backup", false, &P.PartialFileUpdating),
      ROW(u"RemoveIncrementalsOlderThanDays", u"", RemoveIncrementalsOlderThanDays, qvtypeInteger,
          u"90", u"Remove unneeded incrementals older than", u"Synthetic Backup", false,
          &P.PartialFileUpdating),
      ROW(u"RemoveCheckpoints", u"", RemoveCheckpoints, qvtypetRemoveCheckpoints, u"rcDWMQ",
          u"Keep all/Remove checkpoints dynamically/Remove unneeded", u"Synthetic Backup", false,
          &P.PartialFileUpdating),
      ROW(u"KeepOnlyXIfAllBlocksChange", u"", KeepOnlyXIfAllBlocksChange, qvtypeBoolean, u"No",
          u"If all blocks in a file change, keep only the number of versions from Versioning tab "
          u"sheet",
          u"Synthetic Backup", false, &P.PartialFileUpdating),
      ROW(u"KeepMultipleVersions", u"", MultipleVersions, qvtypeBoolean, u"No",
          u"Keep multiple versions", u"Versioning", false),
      ROW(u"MaxVersions", u"", MaxVersions, qvtypeInteger, u"2",
          u"# of older versions to keep per file", u"Versioning", false, &P.MultipleVersions),
      ROW(u"VersioningOnlyRight", u"", VersioningOnlyRight, qvtypeBoolean, u"No",
          u"Only On Right-Hand Side", u"Versioning", false, &P.MultipleVersions),
      ROW(u"UseVersioningFolder", u"", UseVersionsFolder, qvtypeBoolean, u"No", u"Move into folder",
          u"Versioning", false, &P.MultipleVersions),
      ROW(u"VersioningFolder", u"", StoredVersionsFolder, qvtypeString, u"Older",
          u"Move into folder", u"Versioning", false, &P.MultipleVersions),
      ROW(u"UseVersioningSubfolder", u"", OlderSubfolder, qvtypeBoolean, u"No",
          u"As a subfolder in each folder", u"Versioning", false, &P.MultipleVersions),
      ROW(u"UseVersioningTree", u"", OlderTree, qvtypeBoolean, u"Yes",
          u"Recreate tree below one \"Older\" folder", u"Versioning", false, &P.MultipleVersions),
      ROW(u"FilenameEncoding", u"", StoreTimestampInFileNameR, qvtypeBoolean, u"No",
          u"Filename Encoding", u"Versioning", false),
      ROW(u"VersionTimestampNaming", u"", VersionTimestampNaming, qvtypeBoolean, u"No",
          u"Versioning Timestamp Naming", u"Versioning", false, &P.MultipleVersions),
      ROW(u"VersionKeepOneUnrenamed", u"", VersionKeepOneUnrenamed, qvtypeBoolean, u"No",
          u"Versioning Keep One Unrenamed", u"Versioning", false, &P.MultipleVersions),
      ROW(u"V4EncodedUTC", u"", MangleUTC, qvtypeBoolean, u"No", u"V4 Used UTC/GMT (World Time)",
          u"Versioning->More", false),
      ROW(u"DoNotDecodeLeftNames", u"", DoNotDemangleLeft, qvtypeBoolean, u"Yes",
          u"Do Not Decode Left-Hand Filenames", u"Versioning->More", false),
      ROW(u"DoNotDecodeRightNames", u"", DoNotDemangleRight, qvtypeBoolean, u"No",
          u"Do Not Decode Right-Hand Filenames", u"Versioning->More", false),
      ROW(u"RemoveParenthesizedVersions", u"", RemoveParenthesizedVersions, qvtypeBoolean, u"No",
          u"Remove parenthesized version numbers", u"Versioning->More", false),
      ROW(u"Remove12Versioning", u"", Remove12Versioning, qvtypeBoolean, u"No",
          u"Remove the versioning tags -1 and -2", u"Versioning->More", false),
      ROW(u"CleanUpVersions", u"", CleanUpVersions, qvtypeBoolean, u"No",
          u"Clean up all older versions based on the specified number to keep", u"Versioning->More",
          false),
      ROW(u"CleanUpUmlautDuplicates", u"", CleanUpUmlautDuplicates, qvtypeBoolean, u"No",
          u"Clean up duplicates with differently encoded Unicode umlauts", u"Versioning->More",
          false),
      ROW(u"WaitForAccess", u"", Wait, qvtypeBoolean, u"Yes", u"Wait For File Access",
          u"Waiting & Retrying", false),
      ROW(u"TolerateDisconnections", u"", TolerateDisconnections, qvtypeBoolean, u"Yes",
          u"Wait And Retry If Transfer Problems", u"Waiting & Retrying", false),
      ROW(u"WaitMinutes", u"", WaitMinutes, qvtypeInteger, u"1", u"Wait Up To",
          u"Waiting & Retrying", false, &P.Wait, &P.TolerateDisconnections),
      ROW(u"RetryFileList", u"", RetryFileList, qvtypeBoolean, u"Yes",
          u"Re-run if error while: building file list", u"Waiting & Retrying", false),
      ROW(u"RetryProfile", u"", RetryProfile, qvtypeBoolean, u"No",
          u"Re-run if error while: running the profile", u"Waiting & Retrying", false),
      ROW(u"InfiniteReruns", u"", InfiniteReruns, qvtypeBoolean, u"No", u"Re-Run Until Success",
          u"Waiting & Retrying", false, &P.RetryFileList, &P.RetryProfile),
      ROW(u"MaximumReruns", u"", MaximumReruns, qvtypeInteger, u"1", u"Maximum Re-Runs",
          u"Waiting & Retrying", false, &P.RetryFileList, &P.RetryProfile),
      ROW(u"RetryAfterSeconds", u"", RetryAfterSeconds, qvtypeInteger, u"30", u"Retry after",
          u"Waiting & Retrying", false, &P.RetryFileList, &P.RetryProfile),
      ROW(u"AvoidLockedFilesRerun", u"", AvoidLockedFilesRerun, qvtypeBoolean, u"No",
          u"Avoid re-run due to locked files", u"Waiting & Retrying", false, &P.RetryFileList,
          &P.RetryProfile),
      ROW(u"UseRemoteUnzipService", u"", UseRemoteUnzipService, qvtypeBoolean, u"No",
          u"Remote Unzip Service will be used", u"ZIP Packages", false, &P.UseZIPPackages),
      ROW(u"UseProfileNameForPackage", u"", UseProfileNameForPackage, qvtypeBoolean, u"No",
          u"Use Profile Name for ZIP File Name", u"ZIP Packages", false, &P.UseZIPPackages),
      ROW(u"DontTimestampZIPs", u"", DontTimestampZIPs, qvtypeBoolean, u"No",
          u"NOT Put current timestamp in ZIP file name", u"ZIP Packages", false, &P.UseZIPPackages),
      ROW(u"ReplaceZIPPackages", u"", ReplaceZIPPackages, qvtypeBoolean, u"No",
          u"Delete and replace existing ZIP files", u"ZIP Packages", false, &P.UseZIPPackages),
      ROW(u"FilesPerPackage", u"", FilesPerPackage, qvtypeInteger, u"25000",
          u"Files per package (max)", u"ZIP Packages", false, &P.UseZIPPackages),
      ROW(u"MaxSizeForPackage", u"", MaxSizeForPackage, qvtypeInt64, u"53687091200",
          u"Max file size to put in package", u"ZIP Packages", false, &P.UseZIPPackages),
      ROW(u"ZipFilesIndividually", u"Zip", CompressIndividuallyR, qvtypeBoolean, u"No",
          u"ZIP Each File Individually", u"Zipping", false),
      ROW(u"UseZIPPackages", u"ZipPkg", UseZIPPackages, qvtypeBoolean, u"No",
          u"Use ZIP Packages (many files per ZIP)", u"Zipping", false),
      ROW(u"ZipDirectlyToDest", u"ZipDirect", ZipDirectlyToDest, qvtypeBoolean, u"No",
          u"Zip directly to destination", u"Zipping", false),
      ROW(u"UnzipAll", u"", UnzipAll, qvtypeBoolean, u"No",
          u"Unzip all zip files copied to destination", u"Zipping", false),
      ROW(u"MaxPackageSize", u"PkgSiz", MaxPackageSize, qvtypeInt64, u"1099511627776",
          u"Limit Zip File Size To", u"Zipping", false),
      ROW(u"AutoUnzip", u"", AutoUnzip, qvtypeBoolean, u"No",
          u"Automatic Unzipping (used by Restore Wizard)", u"Zipping", false),
      ROW(u"AutoDecrypt", u"", AutoDecrypt, qvtypeBoolean, u"No",
          u"Automatic Decryption (used by Restore Wizard)", u"Zipping", false),
      ROW(u"ZipCompressionLevel", u"ZipLevel", ZipCompressionLevel, qvtypeInteger, u"3",
          u"Zip compression level (0-3)", u"Zipping", false),
      ROW(u"EncryptionLevel", u"Encr", EncryptionLevel, qvtypeInteger, u"0",
          u"Encrypt Files Copied Left to Right", u"Zipping", false),
      ROW(u"EncryptionPassword", u"EncrPass", EncryptionPassword, qvtypePasswordString, u"",
          u"Password Phrase", u"Zipping", false),
      ROW(u"DecryptRightToLeft", u"Decrypt", DecryptR2L, qvtypeBoolean, u"Yes",
          u"Decrypt Files Copied Right to Left", u"Zipping", false),
      ROW(u"FilenameEncryption", u"FilNEncrypt", FilenameEncryption, qvtypeBoolean, u"No", u"",
          u"Encryption", false),
      ROW(u"FoldernameEncryption", u"FolNEncrypt", FoldernameEncryption, qvtypeBoolean, u"No", u"",
          u"Encryption", false),
      ROW(u"EncryptExistingNames", u"", EncryptExistingNames, qvtypeBoolean, u"No", u"",
          u"Encryption", false),
      // A web folder read from its pages (protocol 7).
      ROW(u"HTMLHEAD", u"", HTMLHEAD, qvtypeBoolean, u"Yes",
          u"Web Folders: Ask The Server For Each File's Size And Time", u"Internet", false),
      ROW(u"HTMLDownloadIndexPages", u"", HTMLDownloadIndexPages, qvtypeBoolean, u"Yes",
          u"Web Folders: Read The Page Of A Folder Known Only From Links", u"Internet", false),
      ROW(u"HTMLParseLimit", u"", HTMLParseLimit, qvtypeInteger, u"1000",
          u"Web Folders: Pages Read Per Run At Most (0: No Limit)", u"Internet", false),
      ROW(u"HTMLPreciseData", u"", HTMLPreciseData, qvtypeBoolean, u"Yes",
          u"Web Folders: Ask The Server For The Exact Size Of A Rounded One", u"Internet", false),
      ROW(u"HTMLPreferLocalCopy", u"", HTMLPreferLocalCopy, qvtypeBoolean, u"No",
          u"Web Folders: Keep The Pages On The Other Side And Read Them From There", u"Internet",
          false),
      ROW(u"RemoteServiceSecret", u"", RemoteServiceSecret, qvtypePasswordString, u"",
          u"Secret Shared With The Remote Service", u"Special", false)

  };
  // The kinds' rows in their places.
  static const std::vector<tSettingRow> All = WithSideRows(Rows);
  // The reference stays valid until the program ends, and the table does not change after it was
  // built, so callers may keep pointers to its rows. Static locals are initialised in the order of
  // their definitions, which means Rows is complete before All is made from it. The language also
  // makes sure that two threads calling for the first time do not both build the table.
  return All;
}

namespace {

// Number settings that take fewer values than their type holds: a value
// outside is changed when it is stored or read back, or at run time.
struct tSettingRange {
  // The setting's name as its row in the table spells it, apart from upper and lower case, which
  // the lookups ignore. It is the name of the row and not of the field behind it. Nothing ties the
  // two at compile time: an entry whose name matches no row simply never applies, and the setting
  // then goes unchecked, so renaming a row means renaming its entry here too.
  const char16_t* Name;
  // Both ends belong to the range. They are 64 bits wide so that one entry type serves the int32_t
  // settings and the int64_t ones alike; the upper end of SplitLargeFiles would not fit into less.
  int64_t Min, Max;
  // A value outside Min .. Max that means something of its own (-1: none).
  int64_t Also = -1;
};

// An entry applies to settings of the kinds qvtypeInteger and qvtypeInt64; for other kinds
// SettingValueRefused never gets as far as this list. The first match wins, so a name belongs here
// once. An entry that leaves out the last number gets -1 for it, that is, no extra value. The
// upper end of HTMLParseLimit works out to 11239423. For FilesPerPackage the upper end is the
// largest int32_t, so in practice just zero and negative numbers are refused. The default in a
// setting's row should pass its own entry: the 0 of SplitLargeFiles does so through the extra
// value.
const tSettingRange SettingRanges[] = {
    {u"UnattendedDeleteMaxPercent", 0, 100, tSyncProfileBase::DeleteAllPercent},
    {u"UnattendedReplaceMaxPercent", 0, 100},
    {u"Secs", 0, 59},
    {u"RealtimeDelaySeconds", 0, 36000},
    {u"MaxVersions", 1, 9999},
    {u"FilesPerPackage", 1, 2147483647},
    {u"ZipCompressionLevel", 0, 3},
    {u"ScanningThreads", 0, 223},
    // One character from "1" in the stored options: more came back as 1.
    {u"MaxParallelCopiers", 1, 79},
    // Three base-224 digits in the stored options.
    {u"HTMLParseLimit", 0, 224 * 224 * 224 - 1},
    // A split below 10 MiB came back from the stored options as none.
    {u"SplitLargeFiles", 10485760, INT64_MAX, 0},
};

} // namespace

namespace {

// A side's text as a message may show it: whatever stands before its last
// "@" (a log-in: the side may have come from a file for its password) is
// masked, keeping a scheme and its slashes.
UnicodeString SideForMessage(const UnicodeString& Side) {
  const size_t At = Side.rfind(u'@');
  // Without an @ there is no log-in to hide, and the text goes back unchanged. This covers plain
  // folders and the empty text as well. From here on At is a valid index, which the bounds of the
  // loops below rely on.
  if (At == UnicodeString::npos) return Side;
  size_t I = 0;
  // The test is spelled out for the plain ASCII letters and digits so that it does not depend on
  // the locale, and because the character functions of the C library are not made for 16-bit
  // values. The characters are the ones a URL scheme may contain. Unlike in a real URL, the first
  // one need not be a letter, which makes no difference for masking.
  auto InScheme = [](char16_t C) {
    // Neither the colon, the slash nor the @ is in this set. The scan therefore stops at the colon
    // that ends a scheme, and a text starting with a slash or a colon has no scheme at all.
    return (C >= u'a' && C <= u'z') || (C >= u'A' && C <= u'Z') || (C >= u'0' && C <= u'9') ||
           C == u'+' || C == u'-' || C == u'.';
  };
  while (I < At && InScheme(Side[I]))
    ++I;
  // Start is the number of leading characters that are shown as they are. Zero is the cautious
  // starting value: unless a scheme is recognised below, everything in front of the @ is masked.
  size_t Start = 0;
  // A scheme counts only if at least one character stands before the colon and the colon comes
  // before the @. In "user@host" the scan ended at the @, so the condition fails and the result is
  // "***@host". A text that begins with a colon fails on I > 0 and is masked from its first
  // character.
  if (I > 0 && I < At && Side[I] == u':') {
    Start = I + 1;
    while (Start < At && Side[Start] == u'/')
      ++Start;
  }
  return Side.substr(0, Start) + u"***" + Side.substr(At);
}

} // namespace

// Looks up the limits of a number setting by name, for callers that need the numbers themselves
// and not a verdict on a value. It reads the same list as SettingValueRefused, so both always
// agree on the limits. It knows nothing of the setting's kind or present value. A caller that
// checks a value with the results has to accept Also in addition to Min to Max, but only if Also
// is not negative.
bool SettingRangeOf(const UnicodeString& Name, int64_t& Min, int64_t& Max, int64_t& Also) {
  // A plain walk through the list, which is short enough that no index is needed. Both names are
  // put into upper case for the comparison, so "secs" finds the entry "Secs"; beyond that they
  // must be equal in full, and a part of a name finds nothing.
  for (const tSettingRange& R : SettingRanges)
    if (UpperCase(UnicodeString(R.Name)) == UpperCase(Name)) {
      // The three results are set together, and only on a match. Also comes out as -1 when the
      // setting has no extra value. For SplitLargeFiles they are 10485760, the largest int64_t and
      // 0: the extra value lies below the range, so Min must not be taken for the smallest value
      // the setting accepts.
      Min = R.Min, Max = R.Max, Also = R.Also;
      // Ending at the first match means that a second entry under the same name would never be
      // reached, here or in SettingValueRefused.
      return true;
    }
  // On a miss the three parameters still hold whatever the caller had in them, so the result has
  // to be tested before they are used. A miss also does not mean that the name is unknown: most
  // settings have no entry because their type alone limits them.
  return false;
}

// Says why the present value of a setting cannot be accepted, or returns an empty text when it
// can. The value is read through the setting's address and is never changed, so the caller decides
// whether to refuse, restore or report. Two things are checked: the two sides of a profile must be
// absolute, and numbers with an entry in SettingRanges must lie within it. A setting of another
// sort gives the empty text without having been looked at.
UnicodeString SettingValueRefused(const tFieldInfoObject& F) {
  // Without an address there is no value to judge, and that counts as nothing to object to. The
  // test must come first, because everything below reads through this pointer.
  if (!F.FAddress) return UnicodeString();
  // The upper-case form is for comparing only. The messages use F.FName, so the user sees the name
  // in the spelling the setting has. The two literals in the next test have to stay in upper case,
  // or they would never match.
  const UnicodeString Name = UpperCase(F.FName);
  // Both conditions matter. The kind makes sure that a UnicodeString lies behind the address
  // before it is read as one, since a name alone says nothing about that. The names limit the rule
  // to the two sides, which are at present the only rows of the kind qvtypePathString; a further
  // path setting would not be bound to absolute paths unless it is added here.
  if (F.FType == qvtypePathString && (Name == u"LEFTPATH" || Name == u"RIGHTPATH")) {
    // A side relative to the folder a command ran in would be another folder
    // for every later run.
    const UnicodeString& Side = *static_cast<const UnicodeString*>(F.FAddress);
    // An empty side is let through, as it is not a relative path but a side not yet filled in. The
    // variables are expanded first, so a side that begins with a variable is judged by what it
    // stands for at this moment, and one whose variable yields an absolute path passes. The
    // expanded text is used for this test alone: the setting keeps its variables, and the message
    // quotes the side as it was entered, with a log-in masked.
    if (!Side.empty() && !IsAbsolutePath(ExpandPathVariablesAt(Side, Now())))
      return F.FName + u" must be an absolute path (beginning with /), not " + SideForMessage(Side);
    // Leaves here so that a path never reaches the number checks. Empty is the answer for an
    // accepted side, just as it is for an accepted number.
    return UnicodeString();
  }
  // Both integer kinds are widened into this one variable, so the comparisons and the message
  // below need to be written only once. Every int32_t fits, so nothing is lost on the way.
  int64_t V = 0;
  // The kind decides how many bytes are read, so it has to be true to the field behind the
  // address. For rows made with ROW, FieldFits has checked this at compile time. Reading an
  // int32_t field as int64_t would take in four bytes of its neighbour and judge a number that
  // nobody entered. Other kinds, floating-point and byte settings among them, leave by the last
  // branch as accepted, even if SettingRanges had an entry under their name.
  if (F.FType == qvtypeInteger)
    V = *static_cast<const int32_t*>(F.FAddress);
  else if (F.FType == qvtypeInt64)
    V = *static_cast<const int64_t*>(F.FAddress);
  else
    return UnicodeString();
  // The list is searched with the name already in upper case, and the loop is left at the first
  // entry that matches: each path after the name test returns. A setting without an entry passes
  // through the whole loop untouched.
  for (const tSettingRange& R : SettingRanges) {
    // Only the entry's name still has to be converted here, since Name was converted once at the
    // start. Going on with the next entry keeps the checks below free of any test for the name.
    if (UpperCase(UnicodeString(R.Name)) != Name) continue;
    // Both ends of the range are allowed, so MaxVersions accepts 1 as well as 9999. The test that
    // Also is not negative is needed because -1 stands for "no extra value": without it, Secs set
    // to -1 would equal its own Also and be accepted. For SplitLargeFiles, 0 passes through the
    // second half of the condition, while 5000000 fails both halves, being neither 0 nor at least
    // 10485760.
    if ((V >= R.Min && V <= R.Max) || (R.Also >= 0 && V == R.Also)) return UnicodeString();
    // From here on the value is refused, and the text names the limits so that the user can
    // correct it without looking them up. For Secs it begins "Secs takes 0 to 59".
    UnicodeString Why = F.FName + u" takes " + IntToStr(R.Min) + u" to " + IntToStr(R.Max);
    // The extra value is mentioned only where there is one, under the same condition as in the
    // test above, so a message never offers -1 as a choice. For SplitLargeFiles the text goes on
    // with " or 0", which tells the user how to switch splitting off.
    if (R.Also >= 0) Why += u" or " + IntToStr(R.Also);
    // The refused number closes the sentence, so Secs at 75 gives "Secs takes 0 to 59, not 75".
    // The text has no final full stop and is never empty, which callers depend on to tell a
    // refusal from an accepted value.
    return Why + u", not " + IntToStr(V);
  }
  // Reached by integer settings without an entry in SettingRanges, such as Days or WaitMinutes.
  // For them every number their type can hold is accepted here, negative ones included, so a
  // setting that needs limits has to be given an entry in the list.
  return UnicodeString();
}
