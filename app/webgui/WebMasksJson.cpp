#include "WebMasksJson.h"

#include <cmath>
#include <limits>

#include "QVJSON.h"
#include "SyncFileStuffTexts.h"
#include "SyncProfileBaseClass.h"
#include "SyncProfileOptions.h"
#include "SyncProfileInfoClass.h"
#include "WebJson.h"

namespace {

constexpr int32_t NoAgeLimitDays = 365000;
constexpr int64_t UnlimitedPackage = 1099511627776; // 1 TiB
// The security bits the editor shows; the others are kept as stored.
constexpr int32_t SecurityOwner = 0x1, SecurityGroup = 0x4, SecurityPermissions = 0x10,
                  SecurityBaseFolder = 0x80, SecurityEditorSaved = 0x40,
                  Security2EditorSaved = 0x20;

bool Posted(const TJSONObject* O, const char16_t* Key) {
  UnicodeString T;
  return JsonReadString(O, Key, T);
}

// The file-age filter as the editor shows it.
struct TAgeView {
  bool Set = false;
  int32_t Days = 0;
  int32_t Index = 0;
};

TAgeView AgeView(const tSyncProfileBase& P) {
  TAgeView A;
  if (!P.FilterTimestamps) return A;
  if ((P.FromDaysOld != 0 && P.FromDaysOld <= 32767) || (P.FromDaysOld == 0 && P.HoursOld < 0)) {
    A = {true, P.FromDaysOld, 0};
  } else if (P.ToDaysOld != 0 || P.HoursOld > 0) {
    A = {true, P.ToDaysOld, 1};
  }
  return A;
}

UnicodeString SizeText(int64_t Size) {
  return FormatByteSizeShort(Size, 0);
}

// A size text posted back: blank leaves the field; the very text the reply
// showed keeps the exact stored size (the text is rounded to one decimal).
// A text that is no size is refused: taken as some other size, a filter
// would leave files out of the run unasked.
void ReadSizeText(const TJSONObject* O, const char16_t* Key, int64_t& Field) {
  UnicodeString T;
  if (!JsonReadString(O, Key, T) || Trim(T).empty()) return;
  if (Trim(T) == SizeText(Field)) return;
  constexpr int64_t NoSize = std::numeric_limits<int64_t>::min();
  const int64_t Size = ParseByteSizeText(T, NoSize);
  if (Size == NoSize)
    throw ERangeError(UnicodeString(Key) + u" takes a size such as 500 k, 20 M or 2 G, not " + T);
  Field = Size;
}

// A value the profile holds already passes: the form posts every key back,
// and a profile stored before the range was checked must still save.
void ReadRanged(tSyncProfileBase& P, const TJSONObject* O, const char16_t* Key, int32_t& Field,
                const char16_t* Setting) {
  const int32_t Was = Field;
  if (JsonReadInteger(O, Key, Field) && Field != Was) RefuseOutOfRange(P, Setting);
}

int32_t CheckpointIntervalIndex(tDWMQY V) {
  return V == cNone ? -1 : static_cast<int32_t>(V) - 1;
}
int32_t CheckpointStrategyIndex(tCPStrategies V) {
  return V == cpNone ? 1 : static_cast<int32_t>(V) - 1;
}
int32_t EncryptionLevelIndex(int32_t Level) {
  return Level >= 3 && Level <= 6 ? 6 - Level : 0;
}

const char16_t* const ZipLevelNames[] = {u"Zipping_None_Mode", u"Zipping_Fastest_Mode",
                                         u"Zipping_Normal_Mode", u"Zipping_Maximum_Mode"};

UnicodeString RestrictionDirectionModeName(const tSyncProfileBase& P) {
  if (P.RestrictLeftToRight) return u"Masks_RestrictionLTR_Radio_Mode";
  if (P.RestrictRightToLeft) return u"Masks_RestrictionRTL_Radio_Mode";
  return UnicodeString();
}

UnicodeString VersionNamingModeName(const tSyncProfileBase& P) {
  return P.VersionTimestampNaming ? u"VersVers_Add_Timestamp_Mode" : u"VersVers_Add_Prefix_Mode";
}

UnicodeString ZipLevelModeName(int32_t Level) {
  return Level >= 0 && Level <= 3 ? UnicodeString(ZipLevelNames[Level]) : UnicodeString();
}

} // namespace

void TJsonPairsText::Raw(const UnicodeString& Key, const UnicodeString& Escaped) {
  if (!FOut.empty()) FOut += FBlank ? u", " : u",";
  FBlank = false;
  FOut += u"\"";
  FOut += Key;
  FOut += u"\":\"";
  FOut += Escaped;
  FOut += u"\"";
}

void TJsonPairsText::Text(const UnicodeString& Key, const UnicodeString& Value) {
  Raw(Key, JsonEscapeW(Value));
}

void TJsonPairsText::Utf8(const UnicodeString& Key, const AnsiString& Value) {
  Raw(Key, JsonEscapeW(UTF8Decode(Value)));
}

void TJsonPairsText::Flag(const UnicodeString& Key, bool Value) {
  Raw(Key, BoolToJsonText(Value));
}

void TJsonPairsText::Int(const UnicodeString& Key, int64_t Value) {
  Raw(Key, Int64ToJsonText(Value));
}

void RefuseOutOfRange(tSyncProfileBase& P, const char16_t* SettingName) {
  for (const tSettingRow& R : ProfileSettingRows()) {
    if (UnicodeString(R.Name) != SettingName) continue;
    tFieldInfoObject F;
    F.FAddress = R.Field(P);
    F.FFieldSize = R.FieldSize;
    F.FType = R.Type;
    F.FName = R.Name;
    const UnicodeString Why = SettingValueRefused(F);
    if (!Why.empty()) throw ERangeError(Why);
    return;
  }
}

void RefuseValuesThatDoNotFit(tSyncProfileBase& P) {
  const TOptionsCellCheck Cells;
  // The writing gives empty sides a stand-in, which the form must not keep.
  const UnicodeString Left = P.StoredLeftPath, Right = P.StoredRightPath;
  P.OptionsString(true);
  P.StoredLeftPath = Left;
  P.StoredRightPath = Right;
  if (!Cells.Misfits().empty()) throw ERangeError(Cells.Misfits().front());
}

UnicodeString ProfileMasksSafetyJson(const tSyncProfileBase& P) {
  TJsonPairsText J;
  const TAgeView Age = AgeView(P);
  const double H = std::fabs(P.HoursOld);

  J.Text(u"Masks_Restrictions", P.Restrictions);
  J.Text(u"MasksRestrictionsDirection", RestrictionDirectionModeName(P));
  J.Flag(u"Masks_RestrictionsCb", !P.Restrictions.empty());
  J.Flag(u"Masks_FileSizesWithin", P.FilterSizes);
  J.Text(u"Masks_FileSizesMin", SizeText(P.MinSize));
  J.Text(u"Masks_FileSizesMax", SizeText(P.MaxSize));
  J.Flag(u"Masks_FileDatesWithin", P.FilterTimestamps && !Age.Set);
  J.Text(u"Masks_FileMinDate", DateTimeToJsonText(P.MinDate));
  J.Text(u"Masks_FileMaxDate", DateTimeToJsonText(P.MaxDate));
  J.Flag(u"Masks_TargetDataRestore", P.UseTargetDate);
  J.Text(u"Masks_TargetDateRestoreDate", DateTimeToJsonText(P.TargetDate));
  J.Text(u"Masks_TargetDateRestoreTime", TimeToJsonText(P.TargetDate));
  J.Flag(u"Masks_FileAgeCb", Age.Set);
  J.Int(u"Masks_FileAgeDays", Age.Days);
  J.Int(u"Masks_FileAgeHours", static_cast<int64_t>(std::floor(H + 1.0 / 120)));
  J.Int(u"Masks_FileAgeMinutes", static_cast<int64_t>(std::floor(H * 60 + 0.5)) % 60);
  J.Int(u"Masks_FileAgeComboIndex", Age.Index);

  J.Flag(u"Safety_WarnIfMovingFiles", P.WarnMoving);
  J.Flag(u"Safety_WarnBeforeOverridingReadOnly", P.WarnReadOnly);
  J.Flag(u"Safety_WarnBeforeOverridingLarger", P.WarnLarger);
  J.Flag(u"Safety_WarnBeforeOverridingNewer", P.WarnNewer);
  J.Flag(u"Safety_WarnBeforeDeleting", P.WarnDeletions);
  J.Int(u"SafetySpecial_WarnIfDeletingFilesMoreThanVal", P.WarnDeleting);
  J.Flag(u"SafetySpecial_WarnIfDeletingFilesMoreThan", P.WarnDeleting > 0);
  J.Flag(u"SafetySpecial_WarnIfDeletingAllFilesInAnySubfolder", P.WarnDeletingFolder);
  J.Int(u"SafetySpecial_WarnIfDeletingMoreThanInAnySubfolderVal", P.WarnDeletingFolderPerc);
  J.Flag(u"SafetySpecial_WarnIfDeletingMoreThanInAnySubfolder", P.WarnDeletingFolderPerc > 0);
  J.Flag(u"SafetyUnattended_OverwriteReadOnly", P.UA_OverwriteReadOnly);
  J.Flag(u"SafetyUnattended_OverwriteLarge", P.UA_OverwriteLarger);
  J.Flag(u"SafetyUnattended_NewerFilesCanBeOverwritten", P.UA_OverwriteNewer);
  J.Flag(u"SafetyUnattended_FileDeletionAllowedCb", P.UA_DeleteFiles);
  J.Int(u"SafetyUnattended_FileDeletionAllowed", P.UnattendedDeleteMaxPercent);
  J.Flag(u"SafetyUnattended_ReplaceMaxPercentCb",
         P.UnattendedReplaceMaxPercent >= 0 && P.UnattendedReplaceMaxPercent < 100);
  J.Int(u"SafetyUnattended_ReplaceMaxPercent",
        P.UnattendedReplaceMaxPercent < 0 ? 20 : P.UnattendedReplaceMaxPercent);
  J.Flag(u"SafetyUnattended_EnableSpecialSafetyCheck", P.UnattendedSpecialWarnings);

  J.Flag(u"SpecialSpFeatr_CacheDestinationFileList", P.CacheDestination);
  J.Flag(u"Special_DoubleCheckCacheHoles", P.DoubleCheckCacheHoles);
  J.Int(u"Special_RefreshCacheEvery", P.RefreshCacheEvery);
  J.Int(u"Special_CacheNotRefreshedCounter", P.CacheNotRefreshedCounter);
  J.Flag(u"SpecialSpFeatr_UseParcialFileUpdating", P.PartialFileUpdating);
  J.Flag(u"SpecialSpFeatr_RightSideRemoteService", P.UseRemoteMD5Service);
  J.Flag(u"SpecialSpFeatr_FastMode", P.PartialFastMode);
  J.Flag(u"SpecialSpFeatr_LeftSideUsesRemoteService", P.LeftRemoteListing);
  J.Flag(u"SpecialSpFeatr_RightSideUsesRemoteService", P.RightRemoteListing);
  J.Flag(u"SpecialSpFeatr_UseDifferentFolders", P.UseDifferentRemoteServicePaths);
  J.Text(u"Special_CommPathForLeftSide", P.DifferentRemoteServiceFolderL);
  J.Text(u"Special_CommLocalPath1", P.LocalRemoteServiceFolderL);
  J.Text(u"Special_CommPathForRightSide", P.DifferentRemoteServiceFolderR);
  J.Text(u"Special_CommLocalPath2", P.LocalRemoteServiceFolderR);
  J.Flag(u"SpecialSpFeatr_IfDestinationMachineModifiers", P.RedownloadServerModifiedUploads);
  J.Text(u"SpecialSpFeatr_SetTargetVolumeLabel", P.TargetVolumeLabel);
  J.Flag(u"Special_CopyOwnerSetting", (P.SecurityFlag & SecurityOwner) != 0);
  J.Flag(u"Special_CopyGroupSetting", (P.SecurityFlag & SecurityGroup) != 0);
  J.Flag(u"Special_CopyPermissions", (P.SecurityFlag & SecurityPermissions) != 0);
  J.Flag(u"Special_ProcessBaseFolder", (P.SecurityFlag & SecurityBaseFolder) != 0);
  J.Flag(u"Special_CopyADSCb", P.CopyADS);
  J.Flag(u"Special_SplitResourceForksCb", P.SplitResourceForks);
  J.Flag(u"Special_DontFallBackFromPartialCb", P.DontFallBackFromPartial);
  J.Flag(u"Special_PartialRemoteOneByOneCb", P.PartialRemoteOneByOne);
  J.Text(u"SpecialDatabase_DatabaseNameToUse", P.NameForDatabase);
  J.Text(u"SpecialDatabase_Left", P.DBLeftBasePath);
  J.Text(u"SpecialDatabase_Right", P.DBRightBasePath);
  J.Flag(u"SpDb_OpenDatabaseReadOnly", P.DBReadOnly);
  J.Flag(u"SpecialDatabase_FastMode", P.DBFastMode);

  J.Flag(u"VersVers_KeepOlderVersionsWhenReplacing", P.MultipleVersions);
  J.Int(u"VersVers_PerFile", P.MaxVersions);
  J.Flag(u"VersVers_OnlyOnRightHandSide", P.VersioningOnlyRight);
  J.Flag(u"VersVers_MoveIntoFolder", P.UseVersionsFolder);
  J.Text(u"VersVers_MoveIntoFolderInpt", P.StoredVersionsFolder);
  J.Flag(u"VersVers_AsSubfolerInEachFolder", P.OlderSubfolder);
  J.Flag(u"VersVers_RecreateTreeBelow", P.OlderTree);
  J.Flag(u"VersVers_FileNameEncoding", P.StoreTimestampInFileNameR);
  J.Text(u"VersVers_RenamingOlderVersions", VersionNamingModeName(P));
  J.Flag(u"VersVers_DontRenameNewestOlderVersion", P.VersionKeepOneUnrenamed);
  J.Flag(u"VersSynth_BuildAllIncremental", P.BuildAllIncrementalsAgainstCheckpoints);
  J.Flag(u"VersSynth_RemoveUnneededCb", P.RemoveOldIncrementals);
  J.Int(u"VersSynth_RemoveUnneeded", P.RemoveIncrementalsOlderThanDays);
  J.Flag(u"VersSynth_IfAllBlocksCb", P.KeepOnlyXIfAllBlocksChange);
  J.Int(u"VersSynth_CreateCheckpointComboIndex", CheckpointIntervalIndex(P.NewCPInterval));
  J.Int(u"VersSynth_CheckpointsRelativeComboIndex", CheckpointStrategyIndex(P.CPStrategy));
  J.Int(u"VersSynth_RemoveUnneededComboIndex", static_cast<int32_t>(P.RemoveCheckpoints));
  J.Flag(u"VersSynth_UseSynthBackups", P.PartialFileUpdating && P.CompressIndividuallyR);
  J.Flag(u"VersSynth_UseCheckPoints", P.CPStrategy != cpNone);
  J.Flag(u"VersMore_DoNotDecodeLeftHandCb", P.DoNotDemangleLeft);
  J.Flag(u"VersMore_DoNotDecodeRightHandCb", P.DoNotDemangleRight);
  J.Flag(u"VersMore_CleanUpAllOlderVersionsCb", P.CleanUpVersions);
  J.Flag(u"VersMore_RemoveParenthesizedCb", P.RemoveParenthesizedVersions);
  J.Flag(u"VersMore_RemoveVesioningTagsCb", P.Remove12Versioning);
  J.Flag(u"VersMore_FilesBackupV4Cb", P.MangleUTC);
  J.Flag(u"VersMore_CleanUpIdenticalCb", P.CleanUpUmlautDuplicates);

  J.Flag(u"Zipping_ZipDirectlyToDestination", P.ZipDirectlyToDest);
  J.Flag(u"Zipping_USeZipPackages", P.UseZIPPackages);
  J.Flag(u"Zipping_ZipEachFile", P.CompressIndividuallyR);
  J.Flag(u"Zipping_UnzipAllfiles", P.UnzipAll);
  J.Text(u"Zipping_LimitInpt", SizeText(P.MaxPackageSize));
  J.Flag(u"Zipping_LimitZipFileSizeCb", P.MaxPackageSize != UnlimitedPackage);
  J.Text(u"ZippingEncrypt_Password", WebPasswordMarkerFor(P.EncryptionPassword));
  J.Flag(u"ZippingEncrypt_DecryptFiles", P.DecryptR2L);
  J.Int(u"ZippingEncrypt_ComboIndex", EncryptionLevelIndex(P.EncryptionLevel));
  J.Flag(u"ZippingEncrypt_EncryptFiles", P.EncryptionLevel > 0);
  J.Flag(u"ZippingEncrypt_FilenameEncryption", P.FilenameEncryption);
  J.Flag(u"ZippingEncrypt_FoldernameEncryption", P.FoldernameEncryption);
  J.Flag(u"ZippingEncrypt_EncryptExistingNames", P.EncryptExistingNames);
  J.Text(u"Zipping_CompressionLevelWidget", ZipLevelModeName(P.ZipCompressionLevel));
  J.Flag(u"Zip_UseProfileNameForPackage", P.UseProfileNameForPackage);
  J.Flag(u"Zip_SeparateZipPerFolder", P.ZipTopLevelFoldersSeparately);
  J.Flag(u"Zip_DontTimestampZIPs", !P.DontTimestampZIPs);
  J.Flag(u"Zip_ReplaceZIPPackages", P.ReplaceZIPPackages);
  J.Int(u"Zip_FilesPerPackage", P.FilesPerPackage);
  J.Text(u"Zip_MaxSizeForPackage", SizeText(P.MaxSizeForPackage));
  J.Flag(u"Zip_CopyFilesWithArchiveFlag", P.NeedArchiveFlags);
  J.Flag(u"Zip_ClearArchiveFlags", P.ResetArchiveFlags);
  J.Flag(u"Zip_UseRemoteUnzipService", P.UseRemoteUnzipService);
  return J.Result();
}

void ApplyMaskFilterKeys(tSyncProfileBase& P, const TJSONObject* O) {
  JsonReadBool(O, u"Masks_FileSizesWithin", P.FilterSizes);
  ReadSizeText(O, u"Masks_FileSizesMin", P.MinSize);
  ReadSizeText(O, u"Masks_FileSizesMax", P.MaxSize);
  JsonReadDate(O, u"Masks_FileMinDate", P.MinDate);
  JsonReadDate(O, u"Masks_FileMaxDate", P.MaxDate);
  JsonReadBool(O, u"Masks_TargetDataRestore", P.UseTargetDate);
  TDateTime Day = 0, Time = 0;
  if (Posted(O, u"Masks_TargetDateRestoreDate") && Posted(O, u"Masks_TargetDateRestoreTime")) {
    JsonReadDate(O, u"Masks_TargetDateRestoreDate", Day);
    JsonReadTimeOfDay(O, u"Masks_TargetDateRestoreTime", Time);
    P.TargetDate = std::trunc(Day) + (Time - std::floor(Time));
  }
}

void ApplyFileAgeKeys(tSyncProfileBase& P, const TJSONObject* O) {
  int32_t Days = 0;
  bool NoAge = false;
  if (JsonReadInteger(O, u"Masks_FileAgeDays", Days)) {
    double Hours = 0, Minutes = 0;
    int32_t Index = 0;
    JsonReadFloat(O, u"Masks_FileAgeHours", Hours);
    JsonReadFloat(O, u"Masks_FileAgeMinutes", Minutes);
    JsonReadInteger(O, u"Masks_FileAgeComboIndex", Index);
    if (Index == 0 || Index == 1) {
      const double X = Index == 0 ? -Hours - Minutes / 60 : Hours + Minutes / 60;
      // Whole days out of the hours at once: a loop of a day a step would
      // not end for a huge number.
      const double Over = Index == 0 ? -X : X;
      const double Whole = Over >= 24 ? std::floor(Over / 24) : 0;
      const double AllDays = static_cast<double>(Days) + Whole;
      if (!std::isfinite(X) || AllDays > std::numeric_limits<int32_t>::max())
        throw ERangeError(u"Masks_FileAgeHours takes a number of hours that fits in " +
                          IntToStr(std::numeric_limits<int32_t>::max()) + u" days");
      const int32_t D = static_cast<int32_t>(AllDays);
      const double Rest = Index == 0 ? X + 24 * Whole : X - 24 * Whole;
      P.FromDaysOld = Index == 0 ? D : 0;
      P.ToDaysOld = Index == 0 ? 0 : D;
      P.HoursOld = Rest;
      NoAge = D == 0 && Rest == 0;
    }
  }
  bool AgeCb = false;
  const bool AgePosted = JsonReadBool(O, u"Masks_FileAgeCb", AgeCb);
  // An age of nothing limits nothing, and the reply shows it as no age
  // filter: stored as one, the next save of that reply would change it.
  if (AgePosted && AgeCb && NoAge) AgeCb = false;
  if (AgePosted && !AgeCb) {
    P.FromDaysOld = NoAgeLimitDays;
    P.HoursOld = 0;
  }
  P.UpdateDateRange();
  bool Within = false;
  if (JsonReadBool(O, u"Masks_FileDatesWithin", Within)) {
    // Without the age box posted, an age filter the profile holds counts.
    if (!AgePosted)
      AgeCb = (P.FromDaysOld != 0 && P.FromDaysOld <= 32767) || P.ToDaysOld != 0 || P.HoursOld != 0;
    P.FilterTimestamps = Within || AgeCb;
  }
}

void ApplyRestrictionKeys(tSyncProfileBase& P, const TJSONObject* O) {
  JsonReadString(O, u"Masks_Restrictions", P.Restrictions);
  UnicodeString Name;
  if (!JsonReadString(O, u"MasksRestrictionsDirection", Name)) return;
  const bool LTR = Name == u"Masks_RestrictionLTR_Radio_Mode";
  P.RestrictLeftToRight = !P.Restrictions.empty() && LTR;
  P.RestrictRightToLeft = !P.Restrictions.empty() && !LTR;
}

void ApplySafetySpecialKeys(tSyncProfileBase& P, const TJSONObject* O) {
  bool B = false;
  int32_t I = 0;
  UnicodeString S;

  JsonReadBool(O, u"Safety_WarnIfMovingFiles", P.WarnMoving);
  JsonReadBool(O, u"Safety_WarnBeforeOverridingReadOnly", P.WarnReadOnly);
  JsonReadBool(O, u"Safety_WarnBeforeOverridingLarger", P.WarnLarger);
  JsonReadBool(O, u"Safety_WarnBeforeOverridingNewer", P.WarnNewer);
  JsonReadBool(O, u"Safety_WarnBeforeDeleting", P.WarnDeletions);
  JsonReadInteger(O, u"SafetySpecial_WarnIfDeletingFilesMoreThanVal", P.WarnDeleting);
  if (JsonReadBool(O, u"SafetySpecial_WarnIfDeletingFilesMoreThan", B) && B && P.WarnDeleting == 0)
    P.WarnDeleting = 1;
  JsonReadBool(O, u"SafetySpecial_WarnIfDeletingAllFilesInAnySubfolder", P.WarnDeletingFolder);
  JsonReadInteger(O, u"SafetySpecial_WarnIfDeletingMoreThanInAnySubfolderVal",
                  P.WarnDeletingFolderPerc);
  if (JsonReadBool(O, u"SafetySpecial_WarnIfDeletingMoreThanInAnySubfolder", B) && B &&
      P.WarnDeletingFolderPerc == 0)
    P.WarnDeletingFolderPerc = 1;
  JsonReadBool(O, u"SafetyUnattended_OverwriteReadOnly", P.UA_OverwriteReadOnly);
  JsonReadBool(O, u"SafetyUnattended_OverwriteLarge", P.UA_OverwriteLarger);
  JsonReadBool(O, u"SafetyUnattended_NewerFilesCanBeOverwritten", P.UA_OverwriteNewer);
  JsonReadBool(O, u"SafetyUnattended_FileDeletionAllowedCb", P.UA_DeleteFiles);
  ReadRanged(P, O, u"SafetyUnattended_FileDeletionAllowed", P.UnattendedDeleteMaxPercent,
             u"UnattendedDeleteMaxPercent");
  // Without the box posted, a posted percentage still counts.
  const bool ReplaceCbPosted = JsonReadBool(O, u"SafetyUnattended_ReplaceMaxPercentCb", B);
  if (ReplaceCbPosted && !B)
    P.UnattendedReplaceMaxPercent = 100;
  else
    ReadRanged(P, O, u"SafetyUnattended_ReplaceMaxPercent", P.UnattendedReplaceMaxPercent,
               u"UnattendedReplaceMaxPercent");
  JsonReadBool(O, u"SafetyUnattended_EnableSpecialSafetyCheck", P.UnattendedSpecialWarnings);

  JsonReadBool(O, u"SpecialSpFeatr_CacheDestinationFileList", P.CacheDestination);
  JsonReadBool(O, u"Special_DoubleCheckCacheHoles", P.DoubleCheckCacheHoles);
  JsonReadInteger(O, u"Special_RefreshCacheEvery", P.RefreshCacheEvery);
  JsonReadInteger(O, u"Special_CacheNotRefreshedCounter", P.CacheNotRefreshedCounter);
  JsonReadBool(O, u"SpecialSpFeatr_UseParcialFileUpdating", P.PartialFileUpdating);
  JsonReadBool(O, u"SpecialSpFeatr_RightSideRemoteService", P.UseRemoteMD5Service);
  JsonReadBool(O, u"SpecialSpFeatr_FastMode", P.PartialFastMode);
  JsonReadBool(O, u"SpecialSpFeatr_LeftSideUsesRemoteService", P.LeftRemoteListing);
  JsonReadBool(O, u"SpecialSpFeatr_RightSideUsesRemoteService", P.RightRemoteListing);
  JsonReadBool(O, u"SpecialSpFeatr_UseDifferentFolders", P.UseDifferentRemoteServicePaths);
  JsonReadString(O, u"Special_CommPathForLeftSide", P.DifferentRemoteServiceFolderL);
  JsonReadString(O, u"Special_CommLocalPath1", P.LocalRemoteServiceFolderL);
  JsonReadString(O, u"Special_CommPathForRightSide", P.DifferentRemoteServiceFolderR);
  JsonReadString(O, u"Special_CommLocalPath2", P.LocalRemoteServiceFolderR);
  JsonReadBool(O, u"SpecialSpFeatr_IfDestinationMachineModifiers",
               P.RedownloadServerModifiedUploads);
  // The stored profile keeps a label only while the volume is to be
  // labelled: a label typed into the form asks for that.
  if (JsonReadString(O, u"SpecialSpFeatr_SetTargetVolumeLabel", P.TargetVolumeLabel) &&
      !P.TargetVolumeLabel.empty())
    P.LabelTargetVolume = true;
  // The four boxes rewrite their own bits only: the comparison bits and
  // the second flag word's choices, which the editor does not show, stay.
  bool Owner = false;
  if (JsonReadBool(O, u"Special_CopyOwnerSetting", Owner)) {
    bool Group = false, Permissions = false, BaseFolder = false;
    JsonReadBool(O, u"Special_CopyGroupSetting", Group);
    JsonReadBool(O, u"Special_CopyPermissions", Permissions);
    JsonReadBool(O, u"Special_ProcessBaseFolder", BaseFolder);
    const int32_t Shown = SecurityOwner | SecurityGroup | SecurityPermissions | SecurityBaseFolder;
    P.SecurityFlag = (P.SecurityFlag & ~Shown) | SecurityEditorSaved | (Owner ? SecurityOwner : 0) |
                     (Group ? SecurityGroup : 0) | (Permissions ? SecurityPermissions : 0) |
                     (BaseFolder ? SecurityBaseFolder : 0);
    P.SecurityFlag2 |= Security2EditorSaved;
  }
  JsonReadBool(O, u"Special_CopyADSCb", P.CopyADS);
  JsonReadBool(O, u"Special_SplitResourceForksCb", P.SplitResourceForks);
  JsonReadBool(O, u"Special_DontFallBackFromPartialCb", P.DontFallBackFromPartial);
  JsonReadBool(O, u"Special_PartialRemoteOneByOneCb", P.PartialRemoteOneByOne);
  JsonReadString(O, u"SpecialDatabase_DatabaseNameToUse", P.NameForDatabase);
  JsonReadString(O, u"SpecialDatabase_Left", P.DBLeftBasePath);
  JsonReadString(O, u"SpecialDatabase_Right", P.DBRightBasePath);
  JsonReadBool(O, u"SpDb_OpenDatabaseReadOnly", P.DBReadOnly);
  JsonReadBool(O, u"SpecialDatabase_FastMode", P.DBFastMode);

  JsonReadBool(O, u"VersVers_KeepOlderVersionsWhenReplacing", P.MultipleVersions);
  ReadRanged(P, O, u"VersVers_PerFile", P.MaxVersions, u"MaxVersions");
  JsonReadBool(O, u"VersVers_OnlyOnRightHandSide", P.VersioningOnlyRight);
  JsonReadBool(O, u"VersVers_MoveIntoFolder", P.UseVersionsFolder);
  JsonReadString(O, u"VersVers_MoveIntoFolderInpt", P.StoredVersionsFolder);
  JsonReadBool(O, u"VersVers_AsSubfolerInEachFolder", P.OlderSubfolder);
  JsonReadBool(O, u"VersVers_RecreateTreeBelow", P.OlderTree);
  JsonReadBool(O, u"VersVers_FileNameEncoding", P.StoreTimestampInFileNameR);
  P.FilenameEncodingEvenIfNotSynthetic = P.StoreTimestampInFileNameR;
  if (JsonReadString(O, u"VersVers_RenamingOlderVersions", S)) {
    if (S == u"VersVers_Add_Prefix_Mode") P.VersionTimestampNaming = false;
    if (S == u"VersVers_Add_Timestamp_Mode") P.VersionTimestampNaming = true;
  }
  JsonReadBool(O, u"VersVers_DontRenameNewestOlderVersion", P.VersionKeepOneUnrenamed);
  JsonReadBool(O, u"VersSynth_BuildAllIncremental", P.BuildAllIncrementalsAgainstCheckpoints);
  JsonReadBool(O, u"VersSynth_RemoveUnneededCb", P.RemoveOldIncrementals);
  JsonReadInteger(O, u"VersSynth_RemoveUnneeded", P.RemoveIncrementalsOlderThanDays);
  JsonReadBool(O, u"VersSynth_IfAllBlocksCb", P.KeepOnlyXIfAllBlocksChange);
  if (JsonReadInteger(O, u"VersSynth_CreateCheckpointComboIndex", I))
    P.NewCPInterval = I >= 0 && I <= 5 ? static_cast<tDWMQY>(I + 1) : cNone;
  if (JsonReadInteger(O, u"VersSynth_CheckpointsRelativeComboIndex", I))
    P.CPStrategy = I >= 0 && I <= 4 ? static_cast<tCPStrategies>(I + 1) : cpNone;
  if (JsonReadBool(O, u"VersSynth_UseCheckPoints", B)) {
    if (!B)
      P.CPStrategy = cpNone;
    else if (P.CPStrategy == cpNone)
      P.CPStrategy = cpRelativeToInitial;
  }
  if (JsonReadInteger(O, u"VersSynth_RemoveUnneededComboIndex", I))
    P.RemoveCheckpoints = I >= 0 && I <= 2 ? static_cast<tRemoveCheckpoints>(I) : rcNone;
  JsonReadBool(O, u"VersMore_DoNotDecodeLeftHandCb", P.DoNotDemangleLeft);
  JsonReadBool(O, u"VersMore_DoNotDecodeRightHandCb", P.DoNotDemangleRight);
  JsonReadBool(O, u"VersMore_CleanUpAllOlderVersionsCb", P.CleanUpVersions);
  JsonReadBool(O, u"VersMore_RemoveParenthesizedCb", P.RemoveParenthesizedVersions);
  JsonReadBool(O, u"VersMore_RemoveVesioningTagsCb", P.Remove12Versioning);
  JsonReadBool(O, u"VersMore_FilesBackupV4Cb", P.MangleUTC);
  JsonReadBool(O, u"VersMore_CleanUpIdenticalCb", P.CleanUpUmlautDuplicates);

  JsonReadBool(O, u"Zipping_ZipDirectlyToDestination", P.ZipDirectlyToDest);
  JsonReadBool(O, u"Zipping_USeZipPackages", P.UseZIPPackages);
  JsonReadBool(O, u"Zipping_ZipEachFile", P.CompressIndividuallyR);
  JsonReadBool(O, u"Zipping_UnzipAllfiles", P.UnzipAll);
  ReadSizeText(O, u"Zipping_LimitInpt", P.MaxPackageSize);
  if (JsonReadBool(O, u"Zipping_LimitZipFileSizeCb", B) && !B) P.MaxPackageSize = UnlimitedPackage;
  JsonReadSecret(O, u"ZippingEncrypt_Password", P.EncryptionPassword);
  JsonReadBool(O, u"ZippingEncrypt_DecryptFiles", P.DecryptR2L);
  JsonReadBool(O, u"ZippingEncrypt_FilenameEncryption", P.FilenameEncryption);
  JsonReadBool(O, u"ZippingEncrypt_FoldernameEncryption", P.FoldernameEncryption);
  JsonReadBool(O, u"ZippingEncrypt_EncryptExistingNames", P.EncryptExistingNames);
  if (JsonReadString(O, u"Zipping_CompressionLevelWidget", S))
    for (int32_t L = 0; L < 4; ++L)
      if (S == ZipLevelNames[L]) P.ZipCompressionLevel = L;
  if (JsonReadInteger(O, u"ZippingEncrypt_ComboIndex", I) && I >= 0 && I <= 3)
    P.EncryptionLevel = 6 - I;
  if (JsonReadBool(O, u"ZippingEncrypt_EncryptFiles", B) && !B) P.EncryptionLevel = 0;
  // After the partial updating and zip-each-file boxes: a true here wins.
  if (JsonReadBool(O, u"VersSynth_UseSynthBackups", B) && B)
    P.PartialFileUpdating = P.CompressIndividuallyR = true;
  JsonReadBool(O, u"Zip_UseProfileNameForPackage", P.UseProfileNameForPackage);
  JsonReadBool(O, u"Zip_SeparateZipPerFolder", P.ZipTopLevelFoldersSeparately);
  if (JsonReadBool(O, u"Zip_DontTimestampZIPs", B)) P.DontTimestampZIPs = !B;
  JsonReadBool(O, u"Zip_ReplaceZIPPackages", P.ReplaceZIPPackages);
  ReadRanged(P, O, u"Zip_FilesPerPackage", P.FilesPerPackage, u"FilesPerPackage");
  ReadSizeText(O, u"Zip_MaxSizeForPackage", P.MaxSizeForPackage);
  JsonReadBool(O, u"Zip_CopyFilesWithArchiveFlag", P.NeedArchiveFlags);
  JsonReadBool(O, u"Zip_ClearArchiveFlags", P.ResetArchiveFlags);
  JsonReadBool(O, u"Zip_UseRemoteUnzipService", P.UseRemoteUnzipService);
  RefuseValuesThatDoNotFit(P);
}

void ApplyMasksSafetyKeys(tSyncProfileBase& P, const TJSONObject* O) {
  ApplyMaskFilterKeys(P, O);
  ApplyFileAgeKeys(P, O);
  ApplyRestrictionKeys(P, O);
  ApplySafetySpecialKeys(P, O);
}
