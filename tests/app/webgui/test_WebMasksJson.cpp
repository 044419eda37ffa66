// The profile editor's masks, safety and special features keys: the reply
// of a known profile against a text written by hand, every key posted and
// read back through the stored profile, the marker of the encryption
// password and the refusal of values outside their range.
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "DateUtils.h"
#include "QVIniFiles.h"
#include "QVJSON.h"
#include "QVUtilsSettings.h"
#include "SyncProfileBaseClass.h"
#include "SyncProfileInfoClass.h"
#include "TestSupport.h"
#include "WebJson.h"
#include "WebMasksJson.h"

namespace {

// The caller owns the parsed tree. Text that is no JSON object gives a null pointer and a recorded
// failure, but the test goes on, so code that reads the result itself has to check it, as
// ReplyValue does. Calls of the form Posted(...).get() are fine as arguments because the temporary
// lives until the full call has ended.
std::unique_ptr<TJSONObject> Posted(const std::string& Text) {
  auto* O = dynamic_cast<TJSONObject*>(TJSONObject::ParseJSONValue(UTF8Decode(Text)));
  EXPECT_NE(O, nullptr) << Text;
  return std::unique_ptr<TJSONObject>(O);
}

// The value of one key in a reply text of pairs (the text wrapped in
// braces parses as an object).
std::string ReplyValue(const UnicodeString& Pairs, const char16_t* Key) {
  // The reply is a bare list of pairs without braces, so they are added here before parsing. Going
  // through the parser also undoes the escaping: callers compare with plain text, while the key
  // order test compares the raw reply.
  auto O = Posted(UTF8Encode(u"{" + Pairs + u"}"));
  if (!O) return "<no object>";
  const TJSONPair* P = O->Get(Key);
  // A missing key gives a text of its own, so a key left out of the reply cannot be mistaken for
  // one with an empty value, which comes back as "".
  return P && P->JsonValue() ? UTF8Encode(P->JsonValue()->Value()) : "<absent>";
}

// Today's date in UTC as the browser's date texts begin.
std::string TodayUtc() {
  const std::time_t T = std::time(nullptr);
  // gmtime_r fills the caller's own struct and ignores the local time zone, so the day is the UTC
  // one even outside a TimeZoneScope.
  std::tm Tm{};
  gmtime_r(&T, &Tm);
  // The date takes ten characters and the closing zero, which fits in the 16 bytes.
  char Buf[16];
  std::strftime(Buf, sizeof Buf, "%Y-%m-%d", &Tm);
  return Buf;
}

// Sets the fields behind the hand-written table in the key order test. The two have to change
// together: a value altered here needs its row there altered too. The values mix true with false
// and include texts with quotes, slashes, a backslash and an apostrophe, so the escaping is
// exercised as well.
void FillKnownProfile(tSyncProfileBase& P) {
  P.Restrictions = u"a/b\"c";
  // Only the right to left direction is on, which the reply turns into one radio value,
  // Masks_RestrictionRTL_Radio_Mode, instead of two flags.
  P.RestrictLeftToRight = false;
  P.RestrictRightToLeft = true;
  P.FilterSizes = true;
  // 1048576 bytes are 1024 times 1024 and show as "1,024 k", with a thousands separator and not as
  // megabytes. The maximum of 0 below shows as a plain "0" without a unit.
  P.MinSize = 1048576;
  P.MaxSize = 0;
  // This one flag serves two boxes of the page, the date range and the file age. With an age set
  // as here, the age box shows true and the date range box false, although both dates below are
  // filled in.
  P.FilterTimestamps = true;
  P.FromDaysOld = 3;
  P.ToDaysOld = 0;
  // The sign of the hours carries the direction: a negative value belongs with FromDaysOld and
  // shows as combo index 0. The size is split for display, so 5.5 becomes 5 hours and 30 minutes.
  P.HoursOld = -5.5;
  P.MinDate = EncodeDateTime(2021, 6, 1, 0, 0, 0, 0);
  P.MaxDate = EncodeDateTime(2022, 1, 2, 12, 0, 0, 0);
  P.UseTargetDate = true;
  // One field feeds two keys. The date key shows the whole value, and the time key shows today's
  // date with the same 13:45, which is why the expected table calls TodayUtc.
  P.TargetDate = EncodeDateTime(2020, 2, 29, 13, 45, 0, 0);
  P.WarnMoving = true;
  P.WarnReadOnly = false;
  P.WarnLarger = true;
  P.WarnNewer = false;
  P.WarnDeletions = true;
  // A percentage of 0 means the warning is off: the reply has "0" for the number and "false" for
  // its box. The 40 two lines further down gives "40" and "true" in the same way.
  P.WarnDeleting = 0;
  P.WarnDeletingFolder = true;
  P.WarnDeletingFolderPerc = 40;
  P.UA_OverwriteReadOnly = true;
  P.UA_OverwriteLarger = false;
  P.UA_OverwriteNewer = true;
  P.UA_DeleteFiles = false;
  P.UnattendedDeleteMaxPercent = 90;
  // With -1 stored the box shows false and the number shows "20", so the page gets a usable
  // percentage and not the stored value.
  P.UnattendedReplaceMaxPercent = -1;
  P.UnattendedSpecialWarnings = true;
  P.CacheDestination = true;
  P.DoubleCheckCacheHoles = false;
  P.RefreshCacheEvery = 7;
  P.CacheNotRefreshedCounter = 3;
  P.PartialFileUpdating = true;
  P.UseRemoteMD5Service = false;
  P.PartialFastMode = true;
  P.LeftRemoteListing = false;
  P.RightRemoteListing = true;
  P.UseDifferentRemoteServicePaths = false;
  P.DifferentRemoteServiceFolderL = u"/srv/l";
  P.LocalRemoteServiceFolderL = u"";
  P.DifferentRemoteServiceFolderR = u"";
  P.LocalRemoteServiceFolderR = u"r'x";
  P.RedownloadServerModifiedUploads = true;
  P.TargetVolumeLabel = u"Backup";
  // Bits 1 and 16 show as the copy owner and copy permissions boxes being on, and the missing bit
  // 4 as the copy group box being off. Bit 2 belongs to a comparison and has no key in the reply.
  P.SecurityFlag = 1 | 2 | 16 | 128;
  P.CopyADS = false;
  P.SplitResourceForks = true;
  P.DontFallBackFromPartial = false;
  P.PartialRemoteOneByOne = true;
  P.NameForDatabase = u"db1";
  P.DBLeftBasePath = u"";
  P.DBRightBasePath = u"C:\\x";
  P.DBReadOnly = true;
  P.DBFastMode = false;
  P.MultipleVersions = true;
  P.MaxVersions = 5;
  P.VersioningOnlyRight = false;
  P.UseVersionsFolder = true;
  P.StoredVersionsFolder = u"/v";
  P.OlderSubfolder = false;
  P.OlderTree = true;
  P.StoreTimestampInFileNameR = true;
  // A boolean in the profile but a radio name in the reply: true shows as
  // VersVers_Add_Timestamp_Mode.
  P.VersionTimestampNaming = true;
  P.VersionKeepOneUnrenamed = false;
  P.BuildAllIncrementalsAgainstCheckpoints = true;
  P.RemoveOldIncrementals = false;
  P.RemoveIncrementalsOlderThanDays = 30;
  P.KeepOnlyXIfAllBlocksChange = true;
  P.NewCPInterval = cMonth;
  // Without a strategy the reply still needs a combo position: it shows index "1" together with
  // VersSynth_UseCheckPoints "false".
  P.CPStrategy = cpNone;
  P.RemoveCheckpoints = rcAllUnneeded;
  P.DoNotDemangleLeft = true;
  P.DoNotDemangleRight = false;
  P.CleanUpVersions = true;
  P.RemoveParenthesizedVersions = false;
  P.Remove12Versioning = true;
  P.MangleUTC = false;
  P.CleanUpUmlautDuplicates = true;
  P.ZipDirectlyToDest = false;
  P.UseZIPPackages = true;
  P.CompressIndividuallyR = true;
  P.UnzipAll = false;
  // 1099511627776 is 1024 to the fourth power and stands for no limit. It shows as "1,024 G" with
  // the limit box off, and posting that box as false stores this same number.
  P.MaxPackageSize = 1099511627776;
  P.EncryptionPassword = u"s3cret";
  P.DecryptR2L = true;
  // The combo runs against the level: index 0 is level 6, so level 5 shows as index 1. A level of
  // 0 means no encryption, which a box of its own shows.
  P.EncryptionLevel = 5;
  P.FilenameEncryption = true;
  P.FoldernameEncryption = false;
  P.EncryptExistingNames = true;
  P.ZipCompressionLevel = 2;
  P.UseProfileNameForPackage = true;
  P.ZipTopLevelFoldersSeparately = false;
  // The key of this name carries the opposite value: true in the profile goes out as "false", and
  // "false" posted comes in as true.
  P.DontTimestampZIPs = true;
  P.ReplaceZIPPackages = true;
  P.FilesPerPackage = 25000;
  P.MaxSizeForPackage = 2147483648;
  P.NeedArchiveFlags = false;
  P.ResetArchiveFlags = true;
  P.UseRemoteUnzipService = false;
}

// Eight bullet characters, sent in place of a password that is set. Posted back unchanged, the
// text means "keep what is stored".
const char16_t Marker[] = u"\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

TEST(WebMasksJson, TheReplyOfAKnownProfileInItsKeyOrder) {
  // The profile's dates carry no zone while the reply writes them with a closing Z. With the zone
  // held at UTC the two clock times agree, so the table can spell them out on a machine in any
  // zone.
  TimeZoneScope Utc("UTC");
  tSyncProfileBase P;
  FillKnownProfile(P);
  // Written from the key table: every value a JSON string, "/" and the
  // quote escaped, the apostrophe as \u0027.
  const std::vector<std::pair<std::string, std::string>> Expected = {
      {"Masks_Restrictions", "a\\/b\\\"c"},
      {"MasksRestrictionsDirection", "Masks_RestrictionRTL_Radio_Mode"},
      {"Masks_RestrictionsCb", "true"},
      {"Masks_FileSizesWithin", "true"},
      {"Masks_FileSizesMin", "1,024 k"},
      {"Masks_FileSizesMax", "0"},
      {"Masks_FileDatesWithin", "false"},
      {"Masks_FileMinDate", "2021-06-01T00:00:00Z"},
      {"Masks_FileMaxDate", "2022-01-02T12:00:00Z"},
      {"Masks_TargetDataRestore", "true"},
      {"Masks_TargetDateRestoreDate", "2020-02-29T13:45:00Z"},
      {"Masks_TargetDateRestoreTime", TodayUtc() + "T13:45:00Z"},
      {"Masks_FileAgeCb", "true"},
      {"Masks_FileAgeDays", "3"},
      {"Masks_FileAgeHours", "5"},
      {"Masks_FileAgeMinutes", "30"},
      {"Masks_FileAgeComboIndex", "0"},
      {"Safety_WarnIfMovingFiles", "true"},
      {"Safety_WarnBeforeOverridingReadOnly", "false"},
      {"Safety_WarnBeforeOverridingLarger", "true"},
      {"Safety_WarnBeforeOverridingNewer", "false"},
      {"Safety_WarnBeforeDeleting", "true"},
      {"SafetySpecial_WarnIfDeletingFilesMoreThanVal", "0"},
      {"SafetySpecial_WarnIfDeletingFilesMoreThan", "false"},
      {"SafetySpecial_WarnIfDeletingAllFilesInAnySubfolder", "true"},
      {"SafetySpecial_WarnIfDeletingMoreThanInAnySubfolderVal", "40"},
      {"SafetySpecial_WarnIfDeletingMoreThanInAnySubfolder", "true"},
      {"SafetyUnattended_OverwriteReadOnly", "true"},
      {"SafetyUnattended_OverwriteLarge", "false"},
      {"SafetyUnattended_NewerFilesCanBeOverwritten", "true"},
      {"SafetyUnattended_FileDeletionAllowedCb", "false"},
      {"SafetyUnattended_FileDeletionAllowed", "90"},
      {"SafetyUnattended_ReplaceMaxPercentCb", "false"},
      {"SafetyUnattended_ReplaceMaxPercent", "20"},
      {"SafetyUnattended_EnableSpecialSafetyCheck", "true"},
      {"SpecialSpFeatr_CacheDestinationFileList", "true"},
      {"Special_DoubleCheckCacheHoles", "false"},
      {"Special_RefreshCacheEvery", "7"},
      {"Special_CacheNotRefreshedCounter", "3"},
      {"SpecialSpFeatr_UseParcialFileUpdating", "true"},
      {"SpecialSpFeatr_RightSideRemoteService", "false"},
      {"SpecialSpFeatr_FastMode", "true"},
      {"SpecialSpFeatr_LeftSideUsesRemoteService", "false"},
      {"SpecialSpFeatr_RightSideUsesRemoteService", "true"},
      {"SpecialSpFeatr_UseDifferentFolders", "false"},
      {"Special_CommPathForLeftSide", "\\/srv\\/l"},
      {"Special_CommLocalPath1", ""},
      {"Special_CommPathForRightSide", ""},
      {"Special_CommLocalPath2", "r\\u0027x"},
      {"SpecialSpFeatr_IfDestinationMachineModifiers", "true"},
      {"SpecialSpFeatr_SetTargetVolumeLabel", "Backup"},
      {"Special_CopyOwnerSetting", "true"},
      {"Special_CopyGroupSetting", "false"},
      {"Special_CopyPermissions", "true"},
      {"Special_ProcessBaseFolder", "true"},
      {"Special_CopyADSCb", "false"},
      {"Special_SplitResourceForksCb", "true"},
      {"Special_DontFallBackFromPartialCb", "false"},
      {"Special_PartialRemoteOneByOneCb", "true"},
      {"SpecialDatabase_DatabaseNameToUse", "db1"},
      {"SpecialDatabase_Left", ""},
      {"SpecialDatabase_Right", "C:\\\\x"},
      {"SpDb_OpenDatabaseReadOnly", "true"},
      {"SpecialDatabase_FastMode", "false"},
      {"VersVers_KeepOlderVersionsWhenReplacing", "true"},
      {"VersVers_PerFile", "5"},
      {"VersVers_OnlyOnRightHandSide", "false"},
      {"VersVers_MoveIntoFolder", "true"},
      {"VersVers_MoveIntoFolderInpt", "\\/v"},
      {"VersVers_AsSubfolerInEachFolder", "false"},
      {"VersVers_RecreateTreeBelow", "true"},
      {"VersVers_FileNameEncoding", "true"},
      {"VersVers_RenamingOlderVersions", "VersVers_Add_Timestamp_Mode"},
      {"VersVers_DontRenameNewestOlderVersion", "false"},
      {"VersSynth_BuildAllIncremental", "true"},
      {"VersSynth_RemoveUnneededCb", "false"},
      {"VersSynth_RemoveUnneeded", "30"},
      {"VersSynth_IfAllBlocksCb", "true"},
      {"VersSynth_CreateCheckpointComboIndex", "2"},
      {"VersSynth_CheckpointsRelativeComboIndex", "1"},
      {"VersSynth_RemoveUnneededComboIndex", "2"},
      {"VersSynth_UseSynthBackups", "true"},
      {"VersSynth_UseCheckPoints", "false"},
      {"VersMore_DoNotDecodeLeftHandCb", "true"},
      {"VersMore_DoNotDecodeRightHandCb", "false"},
      {"VersMore_CleanUpAllOlderVersionsCb", "true"},
      {"VersMore_RemoveParenthesizedCb", "false"},
      {"VersMore_RemoveVesioningTagsCb", "true"},
      {"VersMore_FilesBackupV4Cb", "false"},
      {"VersMore_CleanUpIdenticalCb", "true"},
      {"Zipping_ZipDirectlyToDestination", "false"},
      {"Zipping_USeZipPackages", "true"},
      {"Zipping_ZipEachFile", "true"},
      {"Zipping_UnzipAllfiles", "false"},
      {"Zipping_LimitInpt", "1,024 G"},
      {"Zipping_LimitZipFileSizeCb", "false"},
      {"ZippingEncrypt_Password", UTF8Encode(Marker)},
      {"ZippingEncrypt_DecryptFiles", "true"},
      {"ZippingEncrypt_ComboIndex", "1"},
      {"ZippingEncrypt_EncryptFiles", "true"},
      {"ZippingEncrypt_FilenameEncryption", "true"},
      {"ZippingEncrypt_FoldernameEncryption", "false"},
      {"ZippingEncrypt_EncryptExistingNames", "true"},
      {"Zipping_CompressionLevelWidget", "Zipping_Normal_Mode"},
      {"Zip_UseProfileNameForPackage", "true"},
      {"Zip_SeparateZipPerFolder", "false"},
      {"Zip_DontTimestampZIPs", "false"},
      {"Zip_ReplaceZIPPackages", "true"},
      {"Zip_FilesPerPackage", "25000"},
      {"Zip_MaxSizeForPackage", "2 G"},
      {"Zip_CopyFilesWithArchiveFlag", "false"},
      {"Zip_ClearArchiveFlags", "true"},
      {"Zip_UseRemoteUnzipService", "false"},
  };
  // A row lost or added in the table stops the test here with a plain count, before the comparison
  // of two very long texts.
  ASSERT_EQ(Expected.size(), 113u);
  std::string Text;
  for (const auto& [K, V] : Expected)
    Text += (Text.empty() ? "\"" : ",\"") + K + "\":\"" + V + "\"";
  // The whole text is compared, so a changed key order, another way of escaping or an extra space
  // fails here even when the parsed values would be equal.
  EXPECT_EQ(UTF8Encode(ProfileMasksSafetyJson(P)), Text);
}

// The age rule of the reply, and the posted age keys into the fields.
TEST(WebMasksJson, TheFileAgeFilterBothWays) {
  // The first four members are what the profile holds; the texts after them are what the reply
  // must show for the age box, days, hours, minutes, direction index and date range box.
  struct TShown {
    bool Filter;
    int32_t From, To;
    double Hours;
    const char *Cb, *Days, *H, *M, *Index, *Within;
  };
  // The second row is about rounding: 1.9999 hours are 119.994 minutes, which round to 120 and
  // must show as 2 hours and 0 minutes, not as 1 hour and 60. In the third, 365000 days with
  // nothing else set means no age limit, so the filter counts as a date range. In the last the
  // filter is off: the days drop to "0" while the hours and minutes still show.
  const TShown Shown[] = {
      {true, 3, 0, -5.5, "true", "3", "5", "30", "0", "false"},
      {true, 0, 0, -1.9999, "true", "0", "2", "0", "0", "false"},
      {true, 365000, 0, 0, "false", "0", "0", "0", "0", "true"},
      {true, 365000, 2, 1.25, "true", "2", "1", "15", "1", "false"},
      {false, 3, 0, -5.5, "false", "0", "5", "30", "0", "false"},
  };
  for (const TShown& S : Shown) {
    SCOPED_TRACE(std::to_string(S.From) + " " + std::to_string(S.Hours));
    tSyncProfileBase P;
    P.FilterTimestamps = S.Filter;
    P.FromDaysOld = S.From;
    P.ToDaysOld = S.To;
    P.HoursOld = S.Hours;
    const UnicodeString R = ProfileMasksSafetyJson(P);
    EXPECT_EQ(ReplyValue(R, u"Masks_FileAgeCb"), S.Cb);
    EXPECT_EQ(ReplyValue(R, u"Masks_FileAgeDays"), S.Days);
    EXPECT_EQ(ReplyValue(R, u"Masks_FileAgeHours"), S.H);
    EXPECT_EQ(ReplyValue(R, u"Masks_FileAgeMinutes"), S.M);
    EXPECT_EQ(ReplyValue(R, u"Masks_FileAgeComboIndex"), S.Index);
    EXPECT_EQ(ReplyValue(R, u"Masks_FileDatesWithin"), S.Within);
  }

  // The posted keys and the four fields they must leave behind. Hours is signed, so it also tells
  // which of the two directions was taken.
  struct TPost {
    const char* Json;
    int32_t From, To;
    double Hours;
    bool Filter;
  };
  // Whole days are carried out of the hours: 30 hours become 1 day and 6 hours, and 2 days with 48
  // hours and 30 minutes become 4 days and half an hour. Index 1 puts the days in ToDaysOld with
  // positive hours, index 0 in FromDaysOld with negative ones. With the age box off the days go to
  // 365000 and the rest to 0, and the filter then follows the date range box.
  const TPost Posts[] = {
      {R"({"Masks_FileAgeDays":"0","Masks_FileAgeHours":"30","Masks_FileAgeMinutes":"0",
           "Masks_FileAgeComboIndex":"1","Masks_FileAgeCb":"true","Masks_FileDatesWithin":"false"})",
       0, 1, 6, true},
      {R"({"Masks_FileAgeDays":"0","Masks_FileAgeHours":"30","Masks_FileAgeMinutes":"0",
           "Masks_FileAgeComboIndex":"0","Masks_FileAgeCb":"true","Masks_FileDatesWithin":"false"})",
       1, 0, -6, true},
      {R"({"Masks_FileAgeDays":"2","Masks_FileAgeHours":"48","Masks_FileAgeMinutes":"30",
           "Masks_FileAgeComboIndex":"0","Masks_FileAgeCb":"true","Masks_FileDatesWithin":"false"})",
       4, 0, -0.5, true},
      {R"({"Masks_FileAgeDays":"4","Masks_FileAgeHours":"1","Masks_FileAgeMinutes":"0",
           "Masks_FileAgeComboIndex":"0","Masks_FileAgeCb":"false","Masks_FileDatesWithin":"false"})",
       365000, 0, 0, false},
      {R"({"Masks_FileAgeCb":"false","Masks_FileDatesWithin":"true"})", 365000, 0, 0, true},
  };
  for (const TPost& T : Posts) {
    SCOPED_TRACE(T.Json);
    tSyncProfileBase P;
    P.FilterTimestamps = false;
    // The 9 days and -1 hours appear in no expected row, so a field the call fails to write shows
    // up as a difference.
    P.FromDaysOld = 9;
    P.ToDaysOld = 0;
    P.HoursOld = -1;
    auto O = Posted(T.Json);
    ApplyFileAgeKeys(P, O.get());
    EXPECT_EQ(P.FromDaysOld, T.From);
    EXPECT_EQ(P.ToDaysOld, T.To);
    EXPECT_DOUBLE_EQ(P.HoursOld, T.Hours);
    EXPECT_EQ(P.FilterTimestamps, T.Filter);
  }

  // A number of hours without end ends at once, refused.
  tSyncProfileBase Huge;
  // 1e300 hours would be about 4e298 days, far more than an int32_t can count. The call has to
  // throw instead of carrying days over one by one or converting the number.
  auto O = Posted(R"({"Masks_FileAgeDays":"0","Masks_FileAgeHours":"1e300",
                      "Masks_FileAgeMinutes":"0","Masks_FileAgeComboIndex":"1"})");
  EXPECT_THROW(ApplyFileAgeKeys(Huge, O.get()), ERangeError);
}

// The rules of the keys that share a field, each against the fields.
TEST(WebMasksJson, KeysThatActOnTheSameField) {
  {
    tSyncProfileBase P;
    P.WarnDeleting = 0;
    ApplySafetySpecialKeys(P, Posted(R"({"SafetySpecial_WarnIfDeletingFilesMoreThanVal":"0",
        "SafetySpecial_WarnIfDeletingFilesMoreThan":"true"})")
                                  .get());
    // 0 would mean the warning is off, which contradicts the ticked box, so the smallest
    // percentage that is on, 1, is stored.
    EXPECT_EQ(P.WarnDeleting, 1);
    // The other way round the number wins: 40 posted with the box off is stored as 40, and the box
    // does not reset it to 0.
    ApplySafetySpecialKeys(P, Posted(R"({"SafetySpecial_WarnIfDeletingFilesMoreThanVal":"40",
        "SafetySpecial_WarnIfDeletingFilesMoreThan":"false"})")
                                  .get());
    EXPECT_EQ(P.WarnDeleting, 40);
  }
  {
    tSyncProfileBase P;
    P.UnattendedReplaceMaxPercent = 30;
    ApplySafetySpecialKeys(P, Posted(R"({"SafetyUnattended_ReplaceMaxPercentCb":"false",
        "SafetyUnattended_ReplaceMaxPercent":"50"})")
                                  .get());
    // Here the box decides, unlike with the deletion warning above: when it is off, 100 is stored
    // and the posted 50 is dropped. With the box on, the 50 counts.
    EXPECT_EQ(P.UnattendedReplaceMaxPercent, 100);
    ApplySafetySpecialKeys(P, Posted(R"({"SafetyUnattended_ReplaceMaxPercentCb":"true",
        "SafetyUnattended_ReplaceMaxPercent":"50"})")
                                  .get());
    EXPECT_EQ(P.UnattendedReplaceMaxPercent, 50);
  }
  {
    tSyncProfileBase P;
    P.CPStrategy = cpNone;
    // Switching checkpoints on without naming a strategy must not leave cpNone in place, so the
    // strategy relative to the initial one is chosen.
    ApplySafetySpecialKeys(P, Posted(R"({"VersSynth_UseCheckPoints":"true"})").get());
    EXPECT_EQ(P.CPStrategy, cpRelativeToInitial);
    ApplySafetySpecialKeys(P, Posted(R"({"VersSynth_CheckpointsRelativeComboIndex":"4",
        "VersSynth_UseCheckPoints":"true"})")
                                  .get());
    EXPECT_EQ(P.CPStrategy, cpRelativeToPreceding);
    // The off box outranks the combo: index 2 names a strategy, yet cpNone is what stays.
    ApplySafetySpecialKeys(P, Posted(R"({"VersSynth_CheckpointsRelativeComboIndex":"2",
        "VersSynth_UseCheckPoints":"false"})")
                                  .get());
    EXPECT_EQ(P.CPStrategy, cpNone);
    // An index past either end of the interval list gives cNone and no error. The field is set to
    // cWeek before each post, so the second round cannot pass on the result of the first.
    for (const char* I : {"6", "-1"}) {
      P.NewCPInterval = cWeek;
      ApplySafetySpecialKeys(
          P, Posted(std::string(R"({"VersSynth_CreateCheckpointComboIndex":")") + I + "\"}").get());
      EXPECT_EQ(P.NewCPInterval, cNone) << I;
    }
  }
  {
    tSyncProfileBase P;
    P.EncryptionLevel = 4;
    // An index outside the combo leaves the level as it is, which differs from the checkpoint
    // interval above, where such an index resets the field.
    ApplySafetySpecialKeys(P, Posted(R"({"ZippingEncrypt_ComboIndex":"7"})").get());
    EXPECT_EQ(P.EncryptionLevel, 4);
    ApplySafetySpecialKeys(P, Posted(R"({"ZippingEncrypt_ComboIndex":"0"})").get());
    EXPECT_EQ(P.EncryptionLevel, 6);
    // Encryption posted as off sets level 0 whatever the combo says, so the index 3 in the same
    // post has no effect.
    ApplySafetySpecialKeys(P, Posted(R"({"ZippingEncrypt_ComboIndex":"3",
        "ZippingEncrypt_EncryptFiles":"false"})")
                                  .get());
    EXPECT_EQ(P.EncryptionLevel, 0);
  }
  {
    tSyncProfileBase P;
    P.MaxPackageSize = 5;
    // "2 GB" is read with a factor of 1024 per step: 2 times 1073741824 is 2147483648. The unit
    // may be written as GB here, although the reply itself writes just G.
    ApplySafetySpecialKeys(P, Posted(R"({"Zipping_LimitInpt":"2 GB",
        "Zipping_LimitZipFileSizeCb":"true"})")
                                  .get());
    EXPECT_EQ(P.MaxPackageSize, 2147483648);
    ApplySafetySpecialKeys(P, Posted(R"({"Zipping_LimitInpt":"2 GB",
        "Zipping_LimitZipFileSizeCb":"false"})")
                                  .get());
    // An unticked limit box replaces the size with the no-limit number, even though a valid size
    // came with it.
    EXPECT_EQ(P.MaxPackageSize, 1099511627776);
    // A size of blanks alone is no error; the number already held is still there afterwards.
    ApplySafetySpecialKeys(P, Posted(R"({"Zipping_LimitInpt":"  "})").get());
    EXPECT_EQ(P.MaxPackageSize, 1099511627776);
    // A text that is no size is refused, not taken as 5 MB.
    try {
      ApplySafetySpecialKeys(P, Posted(R"({"Zipping_LimitInpt":"lots"})").get());
      ADD_FAILURE() << "not refused";
    } catch (const Exception& E) {
      // The message names the posted key and repeats the refused text, so both are part of what a
      // caller sees. The check after the block shows that the refused post left the size alone.
      EXPECT_EQ(UTF8Encode(E.Message()),
                "Zipping_LimitInpt takes a size such as 500 k, 20 M or 2 G, not lots");
    }
    EXPECT_EQ(P.MaxPackageSize, 1099511627776);
  }
  {
    tSyncProfileBase P;
    P.PartialFileUpdating = P.CompressIndividuallyR = false;
    // Synthetic backups need both partial updating and individual compression, so switching them
    // on sets both fields, although the same post carries "false" for each of them.
    ApplySafetySpecialKeys(P, Posted(R"({"SpecialSpFeatr_UseParcialFileUpdating":"false",
        "Zipping_ZipEachFile":"false","VersSynth_UseSynthBackups":"true"})")
                                  .get());
    EXPECT_TRUE(P.PartialFileUpdating);
    EXPECT_TRUE(P.CompressIndividuallyR);
  }
  {
    tSyncProfileBase P;
    P.StoreTimestampInFileNameR = true;
    P.FilenameEncodingEvenIfNotSynthetic = false;
    // An empty post still changes something here: the second flag is brought in line with
    // StoreTimestampInFileNameR on a call that carries no key for it. Code that expects "{}" to
    // leave every field alone would be wrong.
    ApplySafetySpecialKeys(P, Posted("{}").get());
    EXPECT_TRUE(P.FilenameEncodingEvenIfNotSynthetic);
    // Switching the file name encoding off clears both flags, so the pair stays in step in this
    // direction too.
    ApplySafetySpecialKeys(P, Posted(R"({"VersVers_FileNameEncoding":"false"})").get());
    EXPECT_FALSE(P.StoreTimestampInFileNameR);
    EXPECT_FALSE(P.FilenameEncodingEvenIfNotSynthetic);
  }
  {
    tSyncProfileBase P;
    P.DontTimestampZIPs = false;
    ApplySafetySpecialKeys(P, Posted(R"({"Zip_DontTimestampZIPs":"false"})").get());
    EXPECT_TRUE(P.DontTimestampZIPs);
    P.VersionTimestampNaming = true;
    P.ZipCompressionLevel = 1;
    // Neither text is a known radio value: the compression modes end in _Mode, and
    // "Zipping_Maximum" does not. Unknown names leave the fields at what they were, true and 1.
    ApplySafetySpecialKeys(P, Posted(R"({"VersVers_RenamingOlderVersions":"x",
        "Zipping_CompressionLevelWidget":"Zipping_Maximum"})")
                                  .get());
    EXPECT_TRUE(P.VersionTimestampNaming);
    EXPECT_EQ(P.ZipCompressionLevel, 1);
  }
  {
    tSyncProfileBase P;
    P.RestrictLeftToRight = false;
    P.RestrictRightToLeft = true;
    // With an empty mask list there is nothing to restrict, so both directions go off, although
    // the post asks for left to right.
    ApplyRestrictionKeys(P, Posted(R"({"Masks_Restrictions":"",
        "MasksRestrictionsDirection":"Masks_RestrictionLTR_Radio_Mode"})")
                                .get());
    EXPECT_FALSE(P.RestrictLeftToRight);
    EXPECT_FALSE(P.RestrictRightToLeft);
    ApplyRestrictionKeys(P, Posted(R"({"Masks_Restrictions":"*.tmp",
        "MasksRestrictionsDirection":"Masks_RestrictionLTR_Radio_Mode"})")
                                .get());
    EXPECT_TRUE(P.RestrictLeftToRight);
    EXPECT_FALSE(P.RestrictRightToLeft);
    // Only the direction is posted, so the list is still "*.tmp" from the call before and a
    // direction may apply. A text other than the left to right name is taken as right to left.
    ApplyRestrictionKeys(P, Posted(R"({"MasksRestrictionsDirection":"other"})").get());
    EXPECT_FALSE(P.RestrictLeftToRight);
    EXPECT_TRUE(P.RestrictRightToLeft);
  }
  {
    // The target date takes the day of one key and the time of the other.
    TimeZoneScope Utc("UTC");
    tSyncProfileBase P;
    // The day 2020-02-29 comes from the first key and 06:30 from the second; the 2026 date inside
    // the time key is ignored.
    ApplyMaskFilterKeys(P, Posted(R"({"Masks_TargetDateRestoreDate":"2020-02-29T00:00:00Z",
        "Masks_TargetDateRestoreTime":"2026-01-01T06:30:00Z"})")
                               .get());
    EXPECT_DOUBLE_EQ(P.TargetDate, EncodeDateTime(2020, 2, 29, 6, 30, 0, 0));
    // The date key alone changes nothing: day and time are taken only when both keys are posted,
    // so the earlier value must still stand.
    ApplyMaskFilterKeys(P,
                        Posted(R"({"Masks_TargetDateRestoreDate":"2021-01-01T00:00:00Z"})").get());
    EXPECT_DOUBLE_EQ(P.TargetDate, EncodeDateTime(2020, 2, 29, 6, 30, 0, 0));
  }
}

// The four security boxes set their own bits: what the profile holds in the
// others (comparisons, the second word's choices) stays.
TEST(WebMasksJson, TheSecurityBoxesKeepTheBitsTheyDoNotShow) {
  tSyncProfileBase P;
  // The sum is 43. Only bits 1, 4 and 16 are the copy boxes' own here, so 2, 8 and 32 have to
  // survive the post below.
  P.SecurityFlag = 2 | 8 | 32 | 1;    // compare owner, group and permissions; copy owner
  P.SecurityFlag2 = 1 | 2 | 8 | 0x80; // folders only, SIDs, inherited, unreadable differs
  EXPECT_EQ(ReplyValue(ProfileMasksSafetyJson(P), u"Special_CopyOwnerSetting"), "true");
  ApplySafetySpecialKeys(P, Posted(R"({"Special_CopyOwnerSetting":"false",
      "Special_CopyGroupSetting":"true","Special_CopyPermissions":"true",
      "Special_ProcessBaseFolder":"false"})")
                                .get());
  // Traced from 43: dropping 1 gives 42, adding 4 and 16 for group and permissions gives 62, and
  // 64 comes with the unticked base folder box, 126 in all. In the second word the same box adds
  // 32, so 139 becomes 171.
  EXPECT_EQ(P.SecurityFlag, 2 | 8 | 32 | 64 | 4 | 16);
  EXPECT_EQ(P.SecurityFlag2, 1 | 2 | 8 | 0x80 | 32);
  // A bit set alone shows all four boxes off; posting them back gives 64.
  tSyncProfileBase Q;
  // Starting from 0, a post with every box off does not give 0 again but 64, so a profile saved
  // from the page differs from one whose flags were left at 0.
  Q.SecurityFlag = 0;
  ApplySafetySpecialKeys(Q, Posted(R"({"Special_CopyOwnerSetting":"false",
      "Special_CopyGroupSetting":"false","Special_CopyPermissions":"false",
      "Special_ProcessBaseFolder":"false"})")
                                .get());
  EXPECT_EQ(Q.SecurityFlag, 64);
  // Without the boxes posted nothing changes.
  const int32_t Before = P.SecurityFlag;
  ApplySafetySpecialKeys(P, Posted("{}").get());
  EXPECT_EQ(P.SecurityFlag, Before);
}

TEST(WebMasksJson, TheEncryptionPasswordGoesOutAsTheMarkerAndComesBackKept) {
  tSyncProfileBase P;
  P.EncryptionPassword = u"Zq9\"ss/w'rd";
  const UnicodeString R = ProfileMasksSafetyJson(P);
  EXPECT_EQ(ReplyValue(R, u"ZippingEncrypt_Password"), UTF8Encode(Marker));
  // The raw reply is searched, not one key, so the password may not turn up under another name
  // either. The piece looked for has no character that JSON escapes; the full password has a quote
  // and a slash and would be missed if it were there in escaped form.
  EXPECT_EQ(R.find(u"Zq9"), UnicodeString::npos);
  ApplySafetySpecialKeys(
      P, Posted(UTF8Encode(u"{\"ZippingEncrypt_Password\":\"" + UnicodeString(Marker) + u"\"}"))
             .get());
  EXPECT_EQ(P.EncryptionPassword, u"Zq9\"ss/w'rd");
  // A JSON null counts as nothing posted and keeps the password, while the empty text further down
  // removes it.
  ApplySafetySpecialKeys(P, Posted(R"({"ZippingEncrypt_Password":null})").get());
  EXPECT_EQ(P.EncryptionPassword, u"Zq9\"ss/w'rd");
  ApplySafetySpecialKeys(P, Posted(R"({"ZippingEncrypt_Password":"new one"})").get());
  EXPECT_EQ(P.EncryptionPassword, u"new one");
  ApplySafetySpecialKeys(P, Posted(R"({"ZippingEncrypt_Password":""})").get());
  EXPECT_EQ(P.EncryptionPassword, u"");
  // Without a password the reply is empty and not the marker, so the page can tell whether one is
  // set.
  EXPECT_EQ(ReplyValue(ProfileMasksSafetyJson(P), u"ZippingEncrypt_Password"), "");
}

// A number outside its setting's range is refused with the words of ADD
// and CHANGE ("Parameter /MaxVersions=0: " + these), and a value the
// profile already holds passes.
TEST(WebMasksJson, ValuesOutsideTheirRangeAreRefused) {
  // Each post pairs with the exact message. The messages use the name of the stored option, such
  // as MaxVersions, and not the key of the page, and two of them show ranges with a twist:
  // deletions allow 110 beside 0 to 100.
  struct TCase {
    const char* Json;
    const char* Message;
  } Cases[] = {
      {R"({"VersVers_PerFile":"0"})", "MaxVersions takes 1 to 9999, not 0"},
      {R"({"VersVers_PerFile":"10000"})", "MaxVersions takes 1 to 9999, not 10000"},
      {R"({"SafetyUnattended_FileDeletionAllowed":"101"})",
       "UnattendedDeleteMaxPercent takes 0 to 100 or 110, not 101"},
      {R"({"SafetyUnattended_ReplaceMaxPercentCb":"true",
           "SafetyUnattended_ReplaceMaxPercent":"-5"})",
       "UnattendedReplaceMaxPercent takes 0 to 100, not -5"},
      {R"({"Zip_FilesPerPackage":"0"})", "FilesPerPackage takes 1 to 2147483647, not 0"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Json);
    tSyncProfileBase P;
    // These starting values must differ from the posted ones, since a number the profile already
    // holds is let through. With MaxVersions at 0, for instance, the first case would not be
    // refused.
    P.MaxVersions = 2;
    P.UnattendedDeleteMaxPercent = 90;
    P.UnattendedReplaceMaxPercent = 100;
    P.FilesPerPackage = 25000;
    try {
      ApplySafetySpecialKeys(P, Posted(C.Json).get());
      // Reached only when the call did not throw. Without this line a post that is wrongly
      // accepted would pass the test unnoticed.
      ADD_FAILURE() << "not refused";
    } catch (const Exception& E) {
      EXPECT_EQ(UTF8Encode(E.Message()), C.Message);
    }
  }
  // A number its place in the stored profile cannot hold, as ADD and CHANGE
  // refuse it.
  for (const char* Json : {R"({"SafetySpecial_WarnIfDeletingFilesMoreThanVal":"5000"})",
                           R"({"SafetySpecial_WarnIfDeletingMoreThanInAnySubfolderVal":"1000"})"}) {
    // This check concerns the stored form of the profile, so the object gets a name and both
    // paths. Only part of the message is compared, because the wording around it is not fixed
    // here.
    tSyncProfileBase P(u"fits");
    P.StoredLeftPath = u"/l";
    P.StoredRightPath = u"/r";
    try {
      ApplySafetySpecialKeys(P, Posted(Json).get());
      ADD_FAILURE() << "not refused: " << Json;
    } catch (const Exception& E) {
      EXPECT_NE(UTF8Encode(E.Message()).find("does not fit its place in the stored profile"),
                std::string::npos)
          << UTF8Encode(E.Message());
    }
  }
  tSyncProfileBase P;
  P.MaxVersions = 2;
  // The upper ends are allowed themselves: 9999 versions, and 110 as the one deletion value above
  // 100.
  ApplySafetySpecialKeys(P, Posted(R"({"VersVers_PerFile":"9999",
      "SafetyUnattended_FileDeletionAllowed":"110"})")
                                .get());
  EXPECT_EQ(P.MaxVersions, 9999);
  EXPECT_EQ(P.UnattendedDeleteMaxPercent, 110);
  P.MaxVersions = 0; // stored so before: posted back unchanged, it passes
  EXPECT_NO_THROW(ApplySafetySpecialKeys(P, Posted(R"({"VersVers_PerFile":"0"})").get()));
}

// Every key of the reply (but the shown-only one) posted with a value other
// than the profile's, read into the profile, stored in the options string,
// loaded into a fresh profile and shown again.
TEST(WebMasksJson, EveryKeyRoundTripsThroughTheStoredProfile) {
  TimeZoneScope Utc("UTC");
  // Posted is both the input and the expected reply, so it has to be written just as the reply
  // writes it: "5,120 k" for 5 MB, for example, and not "5 M". Rows without companions leave With
  // empty.
  struct TRow {
    const char* Key;
    const char* Posted; // the text posted and expected back
    // Pairs posted with it: the profile stores some settings only while
    // another is on.
    const char* With = "";
  };
  // Rows whose keys act on fields that other keys show too are posted
  // together in the groups after this table.
  const TRow Rows[] = {
      {"Masks_Restrictions", "*.bak",
       "\"MasksRestrictionsDirection\":\"Masks_RestrictionRTL_Radio_Mode\""},
      {"MasksRestrictionsDirection", "Masks_RestrictionLTR_Radio_Mode"},
      {"Masks_FileSizesWithin", "true"},
      {"Masks_FileSizesMin", "977 k"},
      {"Masks_FileSizesMax", "7 G"},
      {"Masks_TargetDataRestore", "true"},
      {"Safety_WarnIfMovingFiles", "false"},
      {"Safety_WarnBeforeOverridingReadOnly", "false"},
      {"Safety_WarnBeforeOverridingLarger", "false"},
      {"Safety_WarnBeforeOverridingNewer", "false"},
      {"Safety_WarnBeforeDeleting", "false"},
      {"SafetySpecial_WarnIfDeletingFilesMoreThanVal", "33"},
      {"SafetySpecial_WarnIfDeletingAllFilesInAnySubfolder", "false"},
      {"SafetySpecial_WarnIfDeletingMoreThanInAnySubfolderVal", "66"},
      {"SafetyUnattended_OverwriteReadOnly", "false"},
      {"SafetyUnattended_OverwriteLarge", "false"},
      {"SafetyUnattended_NewerFilesCanBeOverwritten", "true"},
      {"SafetyUnattended_FileDeletionAllowedCb", "true"},
      {"SafetyUnattended_FileDeletionAllowed", "45"},
      {"SafetyUnattended_EnableSpecialSafetyCheck", "true"},
      {"SpecialSpFeatr_CacheDestinationFileList", "true"},
      {"Special_DoubleCheckCacheHoles", "true"},
      {"Special_RefreshCacheEvery", "12"},
      {"Special_CacheNotRefreshedCounter", "4"},
      {"SpecialSpFeatr_RightSideRemoteService", "true"},
      {"SpecialSpFeatr_FastMode", "true"},
      {"SpecialSpFeatr_LeftSideUsesRemoteService", "true"},
      {"SpecialSpFeatr_RightSideUsesRemoteService", "true"},
      {"SpecialSpFeatr_UseDifferentFolders", "true"},
      {"Special_CommPathForLeftSide", "/c/l", "\"SpecialSpFeatr_UseDifferentFolders\":\"true\""},
      {"Special_CommLocalPath1", "/c/l1", "\"SpecialSpFeatr_UseDifferentFolders\":\"true\""},
      {"Special_CommPathForRightSide", "/c/r", "\"SpecialSpFeatr_UseDifferentFolders\":\"true\""},
      {"Special_CommLocalPath2", "/c/r2", "\"SpecialSpFeatr_UseDifferentFolders\":\"true\""},
      {"SpecialSpFeatr_IfDestinationMachineModifiers", "true"},
      {"SpecialSpFeatr_SetTargetVolumeLabel", "Vol 2"},
      {"Special_CopyADSCb", "true"},
      {"Special_SplitResourceForksCb", "true"},
      {"Special_DontFallBackFromPartialCb", "true"},
      {"Special_PartialRemoteOneByOneCb", "true"},
      {"SpecialDatabase_DatabaseNameToUse", "other.fdb"},
      {"SpecialDatabase_Left", "/db/l"},
      {"SpecialDatabase_Right", "/db/r"},
      {"SpDb_OpenDatabaseReadOnly", "true"},
      {"SpecialDatabase_FastMode", "true"},
      {"VersVers_KeepOlderVersionsWhenReplacing", "true"},
      {"VersVers_PerFile", "7"},
      {"VersVers_OnlyOnRightHandSide", "true"},
      {"VersVers_MoveIntoFolder", "true"},
      {"VersVers_MoveIntoFolderInpt", "/old"},
      {"VersVers_AsSubfolerInEachFolder", "true"},
      {"VersVers_RecreateTreeBelow", "true"},
      {"VersVers_FileNameEncoding", "true"},
      {"VersVers_RenamingOlderVersions", "VersVers_Add_Timestamp_Mode"},
      {"VersVers_DontRenameNewestOlderVersion", "true"},
      {"VersSynth_BuildAllIncremental", "true"},
      {"VersSynth_RemoveUnneededCb", "true"},
      {"VersSynth_RemoveUnneeded", "21"},
      {"VersSynth_IfAllBlocksCb", "true"},
      {"VersSynth_CreateCheckpointComboIndex", "3"},
      {"VersSynth_RemoveUnneededComboIndex", "1"},
      {"VersMore_DoNotDecodeLeftHandCb", "true"},
      {"VersMore_DoNotDecodeRightHandCb", "true"},
      {"VersMore_CleanUpAllOlderVersionsCb", "true"},
      {"VersMore_RemoveParenthesizedCb", "true"},
      {"VersMore_RemoveVesioningTagsCb", "true"},
      {"VersMore_FilesBackupV4Cb", "true"},
      {"VersMore_CleanUpIdenticalCb", "true"},
      {"Zipping_ZipDirectlyToDestination", "true"},
      {"Zipping_USeZipPackages", "true"},
      {"Zipping_UnzipAllfiles", "true"},
      {"ZippingEncrypt_DecryptFiles", "false"},
      {"ZippingEncrypt_FilenameEncryption", "true"},
      {"ZippingEncrypt_FoldernameEncryption", "true"},
      {"ZippingEncrypt_EncryptExistingNames", "true"},
      {"Zipping_CompressionLevelWidget", "Zipping_Fastest_Mode"},
      {"Zip_UseProfileNameForPackage", "true", "\"Zipping_USeZipPackages\":\"true\""},
      {"Zip_SeparateZipPerFolder", "true"},
      {"Zip_DontTimestampZIPs", "false"},
      {"Zip_ReplaceZIPPackages", "true"},
      {"Zip_FilesPerPackage", "1234"},
      {"Zip_MaxSizeForPackage", "5,120 k"},
      {"Zip_CopyFilesWithArchiveFlag", "true"},
      {"Zip_ClearArchiveFlags", "true"},
      {"Zip_UseRemoteUnzipService", "true"},
  };
  // Keys that act together, posted as a group; the expected texts of the
  // reply after each group.
  struct TGroup {
    // The expected texts stand apart from the post because they can differ from it. A ticked
    // warning box with 0 comes back as 1, the target date comes back with the time merged in, and
    // the password comes back as the marker.
    std::string Json;
    std::vector<std::pair<const char16_t*, std::string>> Back;
  };
  const std::vector<TGroup> Groups = {
      {R"({"Masks_FileMinDate":"2023-03-04T00:00:00Z","Masks_FileMaxDate":"2024-05-06T00:00:00Z",
           "Masks_FileDatesWithin":"true"})",
       {{u"Masks_FileMinDate", "2023-03-04T00:00:00Z"},
        {u"Masks_FileMaxDate", "2024-05-06T00:00:00Z"},
        {u"Masks_FileDatesWithin", "true"},
        {u"Masks_FileAgeCb", "false"}}},
      {R"({"Masks_TargetDateRestoreDate":"2019-07-08T00:00:00Z",
           "Masks_TargetDateRestoreTime":"2026-01-01T10:11:00Z"})",
       {{u"Masks_TargetDateRestoreDate", "2019-07-08T10:11:00Z"}}},
      {R"({"Masks_FileAgeDays":"5","Masks_FileAgeHours":"2","Masks_FileAgeMinutes":"15",
           "Masks_FileAgeComboIndex":"1","Masks_FileAgeCb":"true","Masks_FileDatesWithin":"false"})",
       {{u"Masks_FileAgeCb", "true"},
        {u"Masks_FileAgeDays", "5"},
        {u"Masks_FileAgeHours", "2"},
        {u"Masks_FileAgeMinutes", "15"},
        {u"Masks_FileAgeComboIndex", "1"},
        {u"Masks_FileDatesWithin", "false"}}},
      {R"({"SafetySpecial_WarnIfDeletingFilesMoreThanVal":"0",
           "SafetySpecial_WarnIfDeletingFilesMoreThan":"true",
           "SafetySpecial_WarnIfDeletingMoreThanInAnySubfolderVal":"0",
           "SafetySpecial_WarnIfDeletingMoreThanInAnySubfolder":"true"})",
       {{u"SafetySpecial_WarnIfDeletingFilesMoreThanVal", "1"},
        {u"SafetySpecial_WarnIfDeletingFilesMoreThan", "true"},
        {u"SafetySpecial_WarnIfDeletingMoreThanInAnySubfolderVal", "1"},
        {u"SafetySpecial_WarnIfDeletingMoreThanInAnySubfolder", "true"}}},
      {R"({"SafetyUnattended_ReplaceMaxPercentCb":"true",
           "SafetyUnattended_ReplaceMaxPercent":"35"})",
       {{u"SafetyUnattended_ReplaceMaxPercentCb", "true"},
        {u"SafetyUnattended_ReplaceMaxPercent", "35"}}},
      {R"({"Special_CopyOwnerSetting":"true","Special_CopyGroupSetting":"true",
           "Special_CopyPermissions":"false","Special_ProcessBaseFolder":"true"})",
       {{u"Special_CopyOwnerSetting", "true"},
        {u"Special_CopyGroupSetting", "true"},
        {u"Special_CopyPermissions", "false"},
        {u"Special_ProcessBaseFolder", "true"}}},
      {R"({"SpecialSpFeatr_UseParcialFileUpdating":"true","Zipping_ZipEachFile":"true",
           "VersSynth_UseSynthBackups":"true"})",
       {{u"SpecialSpFeatr_UseParcialFileUpdating", "true"},
        {u"Zipping_ZipEachFile", "true"},
        {u"VersSynth_UseSynthBackups", "true"}}},
      {R"({"VersSynth_CheckpointsRelativeComboIndex":"3","VersSynth_UseCheckPoints":"true"})",
       {{u"VersSynth_CheckpointsRelativeComboIndex", "3"}, {u"VersSynth_UseCheckPoints", "true"}}},
      {R"({"Zipping_LimitInpt":"3 G","Zipping_LimitZipFileSizeCb":"true"})",
       {{u"Zipping_LimitInpt", "3 G"}, {u"Zipping_LimitZipFileSizeCb", "true"}}},
      {R"({"ZippingEncrypt_ComboIndex":"2","ZippingEncrypt_EncryptFiles":"true"})",
       {{u"ZippingEncrypt_ComboIndex", "2"}, {u"ZippingEncrypt_EncryptFiles", "true"}}},
      {R"({"ZippingEncrypt_Password":"zip pass"})",
       {{u"ZippingEncrypt_Password", UTF8Encode(Marker)}}},
  };
  // "Masks_RestrictionsCb" is shown only (the save does not read it); it
  // follows "Masks_Restrictions", checked with it below.

  // Stored in a configuration of the test's own and read into a new object.
  TempDir Tmp("qvwebmasks");
  // The settings go through these global pointers, so they are set before the first save and
  // finished with DoneQVUtilsSettings at the end. The file lies in the temporary directory, away
  // from any configuration of the user.
  QVUseIniWrite = new TQVIniFile(UTF8Decode(Tmp.File("cfg.ini")));
  QVUseIniRead = nullptr;
  // The save and the load are tied together by the profile name alone, so callers have to name
  // their profile "rt" as well. Reading into a new object makes sure a value comes from the file
  // and not from memory. The pointer returned owns that object.
  auto StoredAndBack = [](tSyncProfileInfo& P) {
    P.SaveToRegistry(true);
    auto Back = std::make_unique<tSyncProfileInfo>(u"rt");
    EXPECT_TRUE(Back->ReadFromRegistry(false, false));
    return Back;
  };
  for (const TRow& R : Rows) {
    SCOPED_TRACE(R.Key);
    // A new profile for each row keeps the keys of earlier rows from hiding a field that is not
    // stored.
    tSyncProfileInfo P(u"rt");
    P.StoredLeftPath = u"/l";
    P.StoredRightPath = u"/r";
    // With an empty mask list both directions would be switched off, and the left to right value
    // could not come back.
    if (std::string(R.Key) == "MasksRestrictionsDirection") P.Restrictions = u"*.bak";
    // The label is stored only while the volume is to be labelled, which the
    // editor does not show.
    if (std::string(R.Key) == "SpecialSpFeatr_SetTargetVolumeLabel") P.LabelTargetVolume = true;
    // The value is put in without escaping, so the rows may hold no quote or backslash. The comma
    // is added only when companions follow; the closing brace comes last in both cases.
    const std::string Json = std::string("{\"") + R.Key + "\":\"" + R.Posted + "\"" +
                             (*R.With ? "," : "") + R.With + "}";
    ApplyMasksSafetyKeys(P, Posted(Json).get());
    const std::u16string Key = UTF8Decode(R.Key);
    // The check before saving separates the two halves: a failure marked "in memory" lies in
    // applying or showing the key, one marked only "stored" in saving or loading it.
    EXPECT_EQ(ReplyValue(ProfileMasksSafetyJson(P), Key.c_str()), R.Posted) << "in memory";
    auto Back = StoredAndBack(P);
    EXPECT_EQ(ReplyValue(ProfileMasksSafetyJson(*Back), Key.c_str()), R.Posted) << "stored";
    if (Key == u"Masks_Restrictions")
      EXPECT_EQ(ReplyValue(ProfileMasksSafetyJson(*Back), u"Masks_RestrictionsCb"), "true");
  }
  for (const TGroup& G : Groups) {
    SCOPED_TRACE(G.Json);
    tSyncProfileInfo P(u"rt");
    P.StoredLeftPath = u"/l";
    P.StoredRightPath = u"/r";
    ApplyMasksSafetyKeys(P, Posted(G.Json).get());
    auto Back = StoredAndBack(P);
    // Each key is checked on both objects, the one posted to and the one loaded. The groups test
    // keys that share fields, so every member is looked at and not just the one that was posted
    // last.
    for (const auto& [Key, Value] : G.Back) {
      EXPECT_EQ(ReplyValue(ProfileMasksSafetyJson(P), Key), Value) << UTF8Encode(Key);
      EXPECT_EQ(ReplyValue(ProfileMasksSafetyJson(*Back), Key), Value)
          << UTF8Encode(Key) << " stored";
    }
  }
  // Runs while Tmp is still in scope, so the settings are finished with before the directory they
  // were written to goes away.
  DoneQVUtilsSettings();
}

// A size shown rounded keeps its exact bytes when it comes back unchanged.
TEST(WebMasksJson, ARoundedSizePostedBackKeepsTheStoredBytes) {
  tSyncProfileBase P;
  // 1000000 divided by 1024 is 976.56, which rounds to 977. Read back literally, "977 k" would be
  // 1000448 bytes, so each save from the page would shift the limit.
  P.MinSize = 1000000; // shown as "977 k"
  const std::string Shown = ReplyValue(ProfileMasksSafetyJson(P), u"Masks_FileSizesMin");
  EXPECT_EQ(Shown, "977 k");
  // The posted text equals what the profile shows for its present value, so the exact 1000000
  // stays.
  ApplyMaskFilterKeys(P, Posted("{\"Masks_FileSizesMin\":\"" + Shown + "\"}").get());
  EXPECT_EQ(P.MinSize, 1000000);
  // A text that differs from the shown one is a real change and is converted: 978 times 1024 gives
  // 1001472 bytes.
  ApplyMaskFilterKeys(P, Posted(R"({"Masks_FileSizesMin":"978 k"})").get());
  EXPECT_EQ(P.MinSize, 978 * 1024);
}

} // namespace
