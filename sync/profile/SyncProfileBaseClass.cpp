/*
 * Holds the settings side of a sync profile: defaults, predicates over its flags, the date range,
 * variable substitution in paths and commands, and the parsing of masks.
 * PrepareFolderAndFileSelection and PrepareFileMasks fill one shared Selection object, creating it
 * when absent, and FolderSelected later asks it about a path. Expanded paths are made on first
 * need and then kept in the ThisLeftPath and ThisRightPath members. Operations such as Run raise
 * an abstract error here, so a derived class has to supply them. The URL functions near the end
 * add, remove or scramble logins and use no profile state.
 */
#include "SyncProfileBaseClass.h"
#include "ProtocolRecords.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "Basics.h"
#include "BasicsPaths.h"
#include "SyncShellHooks.h"
#include "QVCheckpoints.h"
#include "QVFileShares.h"
#include "QVFilenameTools.h"
#include "QVScrambler.h"
#include "QVUtils.h"
#include "QVWideStrings.h"
#include "SideRegistry.h"
#include "SyncProfileSettingsDefaults.h"
#include "SyncShellHooks.h"
#include "WideMasks.h"
#include "DateUtils.h"
#include "QVAnsiStringUtils.h"
#include "QVUtilsSystem.h"
#include "SyncFileStuffUrls.h"

// Gives the 1-based position of Sub, 0 when it is absent and 1 when Sub is empty: "b" in "abc"
// gives 2. The result also stays behind in LastFoundPos for later readers.
int32_t PosOrOneAnsi(const AnsiString& Sub, const AnsiString& S) {
  if (Sub.empty()) {
    LastFoundPos = 1;
  } else {
    const size_t p = S.find(Sub);
    LastFoundPos = p == AnsiString::npos ? 0 : static_cast<int32_t>(p) + 1;
  }
  return LastFoundPos;
}

// ---------------------------------------------------------------------------
// Construction

tSyncProfileBase::tSyncProfileBase() {
  SetDefaults();
}

// Delegates first, so the defaults are in place before the name is set.
tSyncProfileBase::tSyncProfileBase(const UnicodeString& AName) : tSyncProfileBase() {
  Name = AName;
}

tSyncProfileBase::~tSyncProfileBase() {
  // Virtual dispatch in a destructor stops at this class, and the qualified call says so: an
  // override of FreeStuff does not run from here, and a derived class has to release its own
  // things itself.
  tSyncProfileBase::FreeStuff(false, false, false);
}

// Assigns just the members listed; others keep what they hold, so a call on a used object is not a
// complete reset.
void tSyncProfileBase::SetDefaults() {
  txtCopying = U("Kopiere");
  Disabled = false;
  SubfolderSelections.clear();
  TimeWindow = TTimeWindow();
  // Has to follow the assignment of a fresh TTimeWindow, which would overwrite it. 0x7F sets seven
  // bits, one for each weekday.
  TimeWindow.Weekdays = 0x7F;
  DCAction = dcaTakeNewest;
  MVAction = mvaSmartAdjust;
  SCAction = scaNothing;
  KeepHowManyBackupFiles = 3;
  // Together with ToDaysOld = 0 this is the pair that UpdateDateRange reads as "no limit in days";
  // the number is tested there literally, so both places must change together.
  FromDaysOld = 365000;
  ToDaysOld = 0;
  HoursOld = 0;
  RandomDelay = 0;
  CopyOnly = 0;
  HandleMissedJobs = true;
  FolderMappingMode = sfmWholePath;
  SelectSameFoldersOnBothSides = true;
  UseGlobalExclusions = true;
  PreventZeroByteReplacements = true;
  ImageNumber = 1;
  ZipCompressionLevel = 3;
  FileSizeUnitCode = 1;
  RealtimeDelaySeconds = 5;
  WarnReadOnly = WarnLarger = WarnNewer = WarnDeletions = true;
  HiddenFiles = HiddenFolders = true;
  VerifyAfterCopy = RetryOnFailedVerification = false;
  DetectRenamedFiles = false;
  OnMovingRemoveBaseSourceFolder = false;
  UseZIPPackages = UseProfileNameForPackage = DontTimestampZIPs = ReplaceZIPPackages = false;
  FilesPerPackage = 25000;
  // 2 to the power of 40.
  MaxSizeForPackage = MaxPackageSize = 1099511627776LL;
  MaxExactHourDiff = 1;
  MaxSecondsDiff = 2;
  IgnoreTimestamp = IgnoreSeconds = AdjustTimestampOnly = DontScanDest = AlwaysCopy = false;
  DecryptR2L = true;
  UnzipAll = ZipDirectlyToDest = false;
  WarnMoving = true;
  UA_OverwriteReadOnly = UA_OverwriteLarger = true;
  RemoveEmptyFolders = false;
  CreateEmptyFolders = true;
  IgnoreSmallTimeDifferences = IgnoreExactHourDifferences = true;
  IncludeTimeInCreatedFolderNames = true;
  DontMirrorTimestamps = false;
  SecurityFlag = SecurityFlag2 = SharesFlag = 0;
  RealTimeIgnoreTempFiles = true;
  CheckNetwork = CheckDestWriteable = TakeOwnershipAllowed = false;
  UnattendedDeleteMaxPercent = 90;
  UnattendedReplaceMaxPercent = 100;
  VolumeShadowMode = vsLocked;
  WarnDeleting = 10;
  WarnDeletingFolder = true;
  WarnDeletingFolderPerc = 40;
  UnattendedSpecialWarnings = false;
  ProcessReparsePoints = true;
  BothNewConflict = false;
  BothNewConflictCheckArchiveFlagAndTimestamp = true;
  DetectUnchangedLeft = DetectUnchangedRight = DetectServerSizeMods =
      RedownloadServerModifiedUploads = false;
  MaxBothNewPercentage = 1;
  AppleDoublePrefix = U("._");
  FollowFileJunctionPoints = true;
  FollowDirectoryJunctionPoints = false;
  DeleteBeforeCopying = true;
  HTMLParseAll = HTMLDownloadIndexPages = true;
  HTMLParseLimit = 1000;
  HTMLHEAD = HTMLPreciseData = true;
  HTMLPreferLocalCopy = false;
  HTMLAssumeLocalFilesExist = HTMLAvoidDynamic = true;
  HTMLAboveBaseFolder = HTMLOtherDomains = laIgnore;
  for (TFTPSettings* F : {&LeftFTPSettings, &RightFTPSettings}) {
    F->PassiveMode = true;
    F->FTPFlags = 0x400411;
    F->FTPMethod = 2;
  }
  DeletionDelay = OVDeletionDelay = 14.0;
  DeleteOlderVersionsPermanently = true;
  EmailFilesOverride = cbGrayed;
}

// ---------------------------------------------------------------------------
// Virtual operations

void tSyncProfileBase::FreeStuff(bool, bool, bool) {
  // The member is cleared before the delete, so it does not point to an object being destroyed,
  // and a second call deletes null, which does nothing.
  tSyncSelection* S = Selection;
  Selection = nullptr;
  delete S;
  // The run-as login and the service secret go together with the selection; whoever still needs
  // them has to read them before this call.
  RunAsUser.clear();
  RunAsPassword.clear();
  RemoteServiceSecret.clear();
  RunAsDomain.clear();
}

namespace {
// Stands in for a pure virtual method: the class can still be constructed, but calling the
// operation raises, for example, "Abstract error: Run". Being noreturn, it lets methods with a
// result type end without a return statement.
[[noreturn]] void RaiseAbstract(const char* Op) {
  throw EAbstractError(UnicodeString(U("Abstract error: ")) + UTF8Decode(Op));
}
} // namespace

// A side detects unchanged files by its own setting or, while UseReferenceList is on, because its
// connection settings have NeedRavelmarkForTimestamps set. Callers should ask here rather than
// read the setting, which covers the first case alone.
bool TSyncProfileShared::DetectsUnchanged(bool Right) const {
  if (Right ? DetectUnchangedRight : DetectUnchangedLeft) return true;
  return UseReferenceList &&
         (Right ? RightFTPSettings : LeftFTPSettings).NeedRavelmarkForTimestamps;
}

bool tSyncProfileBase::Run(tInvokeType, bool, bool, bool, bool, int32_t) {
  RaiseAbstract("Run");
}
void tSyncProfileBase::PauseResume(bool) {
  RaiseAbstract("PauseResume");
}
void tSyncProfileBase::FillComputerAndVolumeFields(bool) {
  // The information layer fills these; the base has nothing to fill.
}
void tSyncProfileBase::CheckIfNotificationsNeedToBeSent(bool, bool) {
  RaiseAbstract("CheckIfNotificationsNeedToBeSent");
}
UnicodeString tSyncProfileBase::RemoveLeftBasePath(const UnicodeString&, bool) {
  RaiseAbstract("RemoveLeftBasePath");
}
UnicodeString tSyncProfileBase::RemoveRightBasePath(const UnicodeString&, bool) {
  RaiseAbstract("RemoveRightBasePath");
}
TStringList* tSyncProfileBase::RunThreadReport() {
  RaiseAbstract("RunThreadReport");
}
void tSyncProfileBase::SaveThreadReport(const UnicodeString&) {
  RaiseAbstract("SaveThreadReport");
}

// ---------------------------------------------------------------------------
// Security and share predicates

namespace {
bool Has(int32_t Flags, int32_t Bit) {
  return (Flags & Bit) != 0;
}
} // namespace

// In SecurityFlag the bits 0x1, 0x4 and 0x10 copy owner, group and permissions; the next higher
// bit of each (0x2, 0x8, 0x20) compares the same thing. Security is processed as soon as one copy
// bit is set; compare bits alone do not suffice.
bool tSyncProfileBase::ProcessSecurity() const {
  return Has(SecurityFlag, 0x1 | 0x4 | 0x10);
}
bool tSyncProfileBase::CopyOwner() const {
  return Has(SecurityFlag, 0x1);
}
bool tSyncProfileBase::CopyGroup() const {
  return Has(SecurityFlag, 0x4);
}
bool tSyncProfileBase::CopyPermissions() const {
  return Has(SecurityFlag, 0x10);
}
// The two direction flags differ when exactly one direction is on; otherwise the comparison needs
// the caller's BiDiOK. Comparing also requires copying: in a one-way profile SecurityFlag 0x3
// compares owners, 0x2 alone does not.
bool tSyncProfileBase::CompareOwner(bool BiDiOK) const {
  return (LeftToRight != RightToLeft || BiDiOK) && Has(SecurityFlag, 0x2) && Has(SecurityFlag, 0x1);
}
bool tSyncProfileBase::CompareGroup(bool BiDiOK) const {
  return (LeftToRight != RightToLeft || BiDiOK) && Has(SecurityFlag, 0x8) && Has(SecurityFlag, 0x4);
}
bool tSyncProfileBase::ComparePermissions(bool BiDiOK) const {
  return (LeftToRight != RightToLeft || BiDiOK) && Has(SecurityFlag, 0x20) &&
         Has(SecurityFlag, 0x10);
}
// With UpdateFolderSecurityOnly files drop out, while folders are compared as before.
bool tSyncProfileBase::CompareSecurity(bool BiDiOK, bool isFolder) const {
  return ProcessSecurity() && (isFolder || !UpdateFolderSecurityOnly()) &&
         (LeftToRight != RightToLeft || BiDiOK) && Has(SecurityFlag, 0x2 | 0x8 | 0x20);
}
bool tSyncProfileBase::UpdateFolderSecurityOnly() const {
  return Has(SecurityFlag2, 0x1);
}
bool tSyncProfileBase::TranslateSIDs() const {
  return ProcessSecurity() && Has(SecurityFlag2, 0x2);
}
bool tSyncProfileBase::CopyInheritedAsExplicitIfNecessary() const {
  return ProcessSecurity() && Has(SecurityFlag2, 0x8);
}
// The master bit of the share settings: without it the predicates for 0x4, 0x8, 0x10 and 0x20
// below are false, whatever SharesFlag holds.
bool tSyncProfileBase::CopyShares() const {
  return IsWin2000OrLater && Has(SharesFlag, 0x2);
}
bool tSyncProfileBase::CompareSharePaths() const {
  return CopyShares() && Has(SharesFlag, 0x4);
}
bool tSyncProfileBase::CompareSharePermissions() const {
  return CopyShares() && Has(SharesFlag, 0x8);
}
bool tSyncProfileBase::ShareSelectedFoldersOnly() const {
  return CopyShares() && Has(SharesFlag, 0x10);
}
bool tSyncProfileBase::ShareTranslatePaths() const {
  return CopyShares() && Has(SharesFlag, 0x20);
}
// This bit lies in SharesFlag but is tested without CopyShares, so it also holds in a profile that
// copies no shares.
bool tSyncProfileBase::StripUnknownSIDs() const {
  return Has(SharesFlag, 0x40);
}

// The special warnings matter where the profile can delete by mirroring or by its deletion action;
// in other profiles UnattendedSpecialWarnings has no effect.
bool tSyncProfileBase::SpecialSafetyWarningsCouldApply() const {
  if (ExactMirrorDeletes) return UnattendedSpecialWarnings;
  if (UseReferenceList && (SCAction == scaDelete || SCAction == scaDeletePermanently))
    return UnattendedSpecialWarnings;
  return false;
}

bool tSyncProfileBase::ZIPEncryption() const {
  return EncryptionLevel >= 3 && EncryptionLevel <= 6;
}
// Level 3 encrypts with type 0, levels 4, 5 and 6 give types 1, 2 and 3. Since 0 is also the
// result for an unencrypted package, ZIPEncryption has to be asked first.
int32_t tSyncProfileBase::ZIPEncryptionType() const {
  return EncryptionLevel >= 4 && EncryptionLevel <= 6 ? EncryptionLevel - 3 : 0;
}
bool tSyncProfileBase::AssumeUnreadableSecurityDifferent() const {
  return ProcessSecurity() && Has(SecurityFlag2, 0x80);
}
// Wider than SpecialSafetyWarningsCouldApply: scaOldDelete counts here as well, and
// UnattendedSpecialWarnings plays no part.
bool tSyncProfileBase::ProfileMightDeleteOnDestination() const {
  return ExactMirrorDeletes ||
         (UseReferenceList &&
          (SCAction == scaDelete || SCAction == scaOldDelete || SCAction == scaDeletePermanently));
}
// Returns the first combination of settings that cannot work together, as the offending setting,
// what it requires and a message for the user; an empty result means neither check objected. A
// second problem shows up once the first is solved.
std::optional<tSyncProfileBase::TRefusedSettings>
tSyncProfileBase::RefusedSettings(bool FoldersForDeletedFilesOK) const {
  // "scaDelete" moves deleted files into the folder for deleted files;
  // without one it would delete nothing. The right side takes the left
  // side's folder when it has none of its own.
  if (UseReferenceList && SCAction == scaDelete &&
      (!DoMoveDeletedFilesIntoFolder || MoveDeletedFilesIntoFolderL.empty() ||
       !FoldersForDeletedFilesOK))
    return TRefusedSettings{
        // The requirement depends on what is lacking: with the move option already on it names
        // just the folder, otherwise the option and the folder.
        u"DeletedFileAction=scaDelete",
        DoMoveDeletedFilesIntoFolder
            ? u"a folder for deleted files in DeletedFilesFolderL"
            : u"MoveDeletedFilesIntoFolder=Yes and a folder for deleted files in "
              u"DeletedFilesFolderL",
        u"Die Ravelmark-Einstellung zum Löschen von Dateien erfordert, dass Sie einen Ordner "
        u"angeben, \nin den die zu löschenden Dateien verschoben werden."};
  if (RightToLeft && FlatRightSide)
    return TRefusedSettings{u"FlatRightSide=Yes", u"RightToLeft=No",
                            u"Die Einstellung \"Rechts keine Ordner verwenden\" kann nicht mit "
                            u"der Richtung \"Rechts nach Links\" kombiniert werden."};
  return std::nullopt;
}
bool tSyncProfileBase::ProfileNeedsAdmin() const {
  return ProcessSecurity() || CopyShares();
}
bool tSyncProfileBase::GenericExactMirror() const {
  return ExactMirrorDeletes || ExactMirrorOverwritesNewerFiles;
}

namespace {
// The protocol a side's path names by its start: the side's own number
// stands when it is one the prefix names, else the prefix's chosen one.
void InternetDefaultsFor(const UnicodeString& Path, TFTPSettings& F) {
  const TPathPrefix* Kept = nullptr;
  const TPathPrefix* Chosen = nullptr;
  int32_t ChosenNumber = -1;
  for (const TProtocolRecord* R : RegisteredProtocols())
    for (const TPathPrefix& P : R->PathPrefixes) {
      // A search from the end that may start no later than position 0 succeeds only when Path
      // begins with the prefix; upper and lower case are told apart.
      if (Path.rfind(U(P.Prefix), 0) != 0) continue;
      if (R->Number == F.FTPMethod) Kept = &P;
      // The first chosen prefix that fits wins, so the order of the registered protocols decides
      // when several do.
      if (P.Chosen && !Chosen) {
        Chosen = &P;
        ChosenNumber = R->Number;
      }
    }
  // Port, command and security mode change just when the method itself is replaced; a side whose
  // own number stands keeps its values. A negative value in the record means that it has no
  // default to give.
  if (!Kept && Chosen) {
    F.FTPMethod = ChosenNumber;
    if (Chosen->Port >= 0) F.FTPPort = Chosen->Port;
    if (Chosen->Command >= 0) F.FTPCommandNumber = Chosen->Command;
    if (Chosen->Security >= 0) F.SecurityMode = Chosen->Security;
  }
  // Unlike the values above, the SSL version is also taken when the side's own number stands.
  if (const TPathPrefix* P = Kept ? Kept : Chosen; P && P->SSLVersion >= 0)
    F.NewSSLVersion = P->SSLVersion;
}
} // namespace

// Applies a protocol's defaults by looking up its first path prefix as if it were a side's path. A
// number that is not registered, or a record without prefixes, leaves F as it was.
void SetInternetDefaultsOfProtocol(int32_t Number, TFTPSettings& F) {
  for (const TProtocolRecord* R : RegisteredProtocols())
    if (R->Number == Number && !R->PathPrefixes.empty()) {
      // The old number is taken out first; otherwise the side's present method could count as one
      // the prefix names and would be kept.
      F.FTPMethod = -1;
      InternetDefaultsFor(U(R->PathPrefixes.front().Prefix), F);
      return;
    }
}

void tSyncProfileBase::SetInternetDefaultsForProtocols() {
  const TShellParameters& P = ShellParameters();
  // A side given as "@file" or "-" is the URL read from there.
  auto GivenPath = [](const UnicodeString& Param, const UnicodeString& Stored) {
    const bool Read = Param == u"-" || (!Param.empty() && Param[0] == u'@');
    // An empty parameter does not fall back to the stored path: it stays empty, begins with no
    // non-empty prefix and so leaves that side's settings alone.
    return (Read ? Stored : Param).substr(0, MaxShellParamTextLength);
  };
  InternetDefaultsFor(GivenPath(P.LeftParam, StoredLeftPath), LeftFTPSettings);
  InternetDefaultsFor(GivenPath(P.RightParam, StoredRightPath), RightFTPSettings);
}

// Matters just for runs nobody watches. Each danger takes two settings, the mirror rule and the
// unattended permission for it; deletions do not count when the files are moved into a folder
// instead.
bool tSyncProfileBase::IsDangerousProfile(bool ForSchedule) const {
  return (AlwaysUnattended || ForSchedule) &&
         ((ExactMirrorOverwritesNewerFiles && UA_OverwriteNewer) ||
          (ExactMirrorDeletes && UA_DeleteFiles && !DoMoveDeletedFilesIntoFolder));
}

void tSyncProfileBase::UpdateDateRange() {
  constexpr TDateTime NoUpperLimit = 109574; // 31 Dec 2199
  const TDateTime now = Now();
  // No limit in days: the sign of HoursOld picks the direction. 48 sets MaxDate two days back and
  // selects older files, -48 sets MinDate two days back and selects newer ones; 0 assigns neither
  // date.
  if (FromDaysOld == 365000 && ToDaysOld == 0) {
    if (HoursOld > 0) {
      MinDate = 0;
      MaxDate = now - HoursOld / 24;
    } else if (HoursOld < 0) {
      MinDate = now + HoursOld / 24;
      MaxDate = NoUpperLimit;
    }
  } else if (HoursOld != 0) {
    // Beside a limit in days the hours extend the age, whatever their sign: FromDaysOld 2 with
    // HoursOld 12 (or -12) puts MinDate two and a half days back.
    if (FromDaysOld != 365000) {
      MinDate = now - FromDaysOld - std::fabs(HoursOld) / 24;
      MaxDate = NoUpperLimit;
    } else {
      MinDate = 0;
      MaxDate = now - ToDaysOld - std::fabs(HoursOld) / 24;
    }
  } else {
    // Days alone: FromDaysOld 30 and ToDaysOld 7 select from 30 to 7 days ago. FromDaysOld 0 or
    // 365000 opens the lower end, ToDaysOld 0 the upper one.
    MinDate = (FromDaysOld != 365000 && FromDaysOld > 0) ? now - FromDaysOld : 0;
    MaxDate = ToDaysOld > 0 ? now - ToDaysOld : NoUpperLimit;
  }
}

// Fills just what is empty, so repeated calls are cheap and a path once expanded stays; to have it
// expanded anew, clear ThisLeftPath or ThisRightPath. StartedAt is passed instead of the current
// time, so a date in a path does not depend on when the first call comes.
void tSyncProfileBase::EnsureThisLeftRightPathsAndNoCredsPathsToo() {
  if (ThisLeftPath.empty()) {
    ThisLeftPath = ReplaceEnvironmentVariables(RealLeftPath, StartedAt, false);
    // A copy without login that belonged to an earlier path must not survive, so it is emptied
    // here and derived again below.
    ThisLeftPathNoCreds.clear();
  }
  if (ThisRightPath.empty()) {
    ThisRightPath = ReplaceEnvironmentVariables(RealRightPath, StartedAt, false);
    ThisRightPathNoCreds.clear();
  }
  if (ThisLeftPathNoCreds.empty()) ThisLeftPathNoCreds = StripLoginFromPath(ThisLeftPath, false);
  if (ThisRightPathNoCreds.empty()) ThisRightPathNoCreds = StripLoginFromPath(ThisRightPath, false);
}

// The item replaced is lost, so one kind may replace the other just where the profile mirrors
// deletions; this applies in the method below too.
bool tSyncProfileBase::ReplaceFileWithFolderOK(const UnicodeString&) const {
  return ExactMirrorDeletes;
}
bool tSyncProfileBase::ReplaceFolderWithFileOK(const UnicodeString&) const {
  return ExactMirrorDeletes;
}

// ---------------------------------------------------------------------------
// Path substitution

UnicodeString tSyncProfileBase::EmbeddablePath(const UnicodeString& Path,
                                               const UnicodeString& Target) {
  // Linux paths use "/"; a target written only with "\" (a Windows-style
  // path) gets the path with "\".
  const bool Backslash =
      Target.find(u'/') == UnicodeString::npos && Target.find(u'\\') != UnicodeString::npos;
  // A target with both delimiters, or with neither, takes "/".
  const char16_t Delim = Backslash ? u'\\' : u'/';
  const char16_t Other = Backslash ? u'/' : u'\\';
  UnicodeString R;
  R.reserve(Path.size());
  for (char16_t c : Path) {
    // A drive's colon cannot stand in the middle of a path: "C:\Data\" becomes "C\Data" for a
    // target written with "\" and "C/Data" otherwise.
    if (c == u':') continue;
    R += c == Other ? Delim : c;
  }
  // Delimiters at both ends are cut off, since the text around the variable brings its own.
  size_t b = 0;
  while (b < R.size() && R[b] == Delim)
    ++b;
  size_t e = R.size();
  while (e > b && R[e - 1] == Delim)
    --e;
  return R.substr(b, e - b);
}

UnicodeString tSyncProfileBase::ReplaceEnvironmentVariables(const UnicodeString& s, TDateTime n,
                                                            bool ProfileSpecificOnly) {
  UnicodeString R = s;
  // These user values are put in before the general expansion at the end, which then no longer
  // finds the variables they replaced.
  if (UserEnvVars) {
    const std::pair<const char*, const UnicodeString*> Vars[] = {
        {"$USERPROFILE", &_UserProfile},   {"%USERPROFILE%", &_UserProfile},
        {"$APPDATA", &_AppData},           {"%APPDATA%", &_AppData},
        {"$MAINUSERNAME", &_UserName},     {"%USERNAME%", &_UserName},
        {"%LOCALAPPDATA%", &_LocalAppData}};
    for (const auto& [Var, Value] : Vars)
      ReplaceTextKeepCase(R, UTF8Decode(Var), *Value, true, true);
  }
  // R itself is the target, so the inserted path takes the delimiter of the text around it. The
  // path becomes part of R and is subject to the replacements that follow, a $PROFILENAME in it
  // included.
  if (R.find(U("$LEFTPATH")) != UnicodeString::npos)
    ReplaceTextKeepCase(R, U("$LEFTPATH"), EmbeddablePath(RealLeftPath, R), true, true);
  if (R.find(U("$RIGHTPATH")) != UnicodeString::npos)
    ReplaceTextKeepCase(R, U("$RIGHTPATH"), EmbeddablePath(RealRightPath, R), true, true);
  if (R.find(U("$PROFILENAME")) != UnicodeString::npos)
    ReplaceTextKeepCase(R, U("$PROFILENAME"), Name, true, true);
  // The time n is used just by the general expansion, so it has no effect when the caller asks for
  // the profile's own variables.
  if (ProfileSpecificOnly) return R;
  return ExpandPathVariablesAt(R, n);
}

namespace {
// Blanks separate arguments; double quotes group (and are removed); inside
// quotes a doubled quote stands for one.
std::vector<UnicodeString> SplitCommandLine(const UnicodeString& Command) {
  std::vector<UnicodeString> Args;
  UnicodeString Cur;
  bool InArg = false, InQuotes = false;
  for (size_t i = 0; i < Command.size(); ++i) {
    const char16_t c = Command[i];
    if (InQuotes) {
      if (c == u'"') {
        // Looks one character ahead, so that a doubled quote is taken as text and does not end the
        // group: "a ""b"" c" in quotes is the one argument a "b" c.
        if (i + 1 < Command.size() && Command[i + 1] == u'"') {
          Cur += u'"';
          ++i;
        } else {
          InQuotes = false;
        }
      } else {
        Cur += c;
      }
    } else if (c == u'"') {
      InQuotes = true;
      // Set at the quote already, so that a pair of quotes with nothing between them still yields
      // an empty argument.
      InArg = true;
    } else if (c == u' ' || c == u'\t') {
      // InArg is off after the first blank, so a run of blanks adds no empty arguments.
      if (InArg) Args.push_back(Cur);
      Cur.clear();
      InArg = false;
    } else {
      Cur += c;
      InArg = true;
    }
  }
  // The last argument has no blank behind it. A quote left open ends with the text.
  if (InArg) Args.push_back(Cur);
  return Args;
}
} // namespace

std::vector<UnicodeString>
tSyncProfileBase::ReplaceEnvironmentVariablesArgv(const UnicodeString& Command, TDateTime n,
                                                  bool ProfileSpecificOnly) {
  // Splitting comes before replacing, so a value with blanks or quotes stays within its argument:
  // "copy $PROFILENAME" gives two arguments even when the name is "My Files".
  std::vector<UnicodeString> Args = SplitCommandLine(Command);
  for (UnicodeString& A : Args)
    A = ReplaceEnvironmentVariables(A, n, ProfileSpecificOnly);
  return Args;
}

// ---------------------------------------------------------------------------
// Masks and folder selection

const UnicodeString RealtimeTempExcludes =
    U("*.xlk;*.wbk;~*;*.~*;*.LCK;*.$$$;*.incomplete;*.$zirbpartial$;atmp????;$Recycle.bi*;"
      "*.$?$.*;*.$??$.*;*.partial;*.$quorvanta");

namespace {

bool HasWild(const UnicodeString& S) {
  return S.find(u'*') != UnicodeString::npos || S.find(u'?') != UnicodeString::npos;
}

bool ReadWholeFile(const UnicodeString& Path, UnicodeString& Text, UnicodeString& Error) {
  std::ifstream In(Native(Path), std::ios::binary);
  if (!In) {
    Error = UTF8Decode(std::strerror(errno));
    return false;
  }
  std::ostringstream SS;
  SS << In.rdbuf();
  Text = UTF8DecodeLenient(SS.str());
  return true;
}

// Restores the thread's case mode when the parse is done.
struct CaseModeScope {
  bool Old;
  // The old mode is read before the new one is set. Being a scope object, it also restores the
  // mode when the parse leaves by an exception.
  explicit CaseModeScope(bool Value) : Old(GetCaseSensitiveMode()) { SetCaseSensitiveMode(Value); }
  ~CaseModeScope() { SetCaseSensitiveMode(Old); }
};

} // namespace

void tSyncProfileBase::PrepareFolderAndFileSelection() {
  if (!Selection) Selection = new tSyncSelection();
  if (UseFolderMasks && !SpeedUpFolderMask && FolderMasks.empty() && !StoredFolderMasks.empty()) {
    // Under a debugger the mismatch raises, so that it is noticed; in a normal run the stored
    // masks are quietly taken over.
    if (IsDebuggerPresent()) throw Exception(U("(FolderMasks=') and (StoredFolderMasks<>')"));
    FolderMasks = StoredFolderMasks;
  }
  // A feature that is switched off passes an empty text, while its setting keeps its content.
  const UnicodeString Masks = UseFolderMasks && !SpeedUpFolderMask ? FolderMasks : UnicodeString();
  const UnicodeString SubSel = UseSubfolderSelection ? SubfolderSelections : UnicodeString();
  Selection->DoPrepareFolderAndFileSelection(
      Masks, SubSel, OrigStoredLeft, RealLeftPath, RealRightPath, UseSubfolderSelection,
      LeftFolderSelExcludesBasePath, RightFolderSelExcludesBasePath);
}

// Cuts the text into items and sends each to one of three places: a ":" item names a file to read,
// a path without wildcards goes to the exact lists of Selection, anything else becomes a
// TMaskObject in List. List may be null and is created at the first mask, so null comes back when
// there was none; a given list is extended. Selection must exist already, which PrepareFileMasks
// sees to.
TStringList* tSyncProfileBase::ParseMaskText(const UnicodeString& MaskText, bool Exclusion,
                                             bool Global, TStringList* List) {
  UnicodeString Rest = MaskText;
  if (Exclusion && DoMoveDeletedFilesIntoFolder) {
    // The folders that receive deleted files are never scanned.
    if (LeftFolderForDeletedFilesOK) Rest += U("\n") + UseMoveDeletedFilesIntoFolderL;
    if (RightFolderForDeletedFilesOK) Rest += U("\n") + UseMoveDeletedFilesIntoFolderR;
  }
  // Brought to the "\" form without a closing delimiter, since the items below are compared with
  // it in that form.
  UnicodeString Base = RealLeftPath;
  std::replace(Base.begin(), Base.end(), u'/', u'\\');
  while (!Base.empty() && Base.back() == u'\\')
    Base.pop_back();
  const bool CS = CaseSensitiveMode;
  auto Up = [&](const UnicodeString& S) { return CS ? S : UpperCaseW(S); };
  const bool Trace = ShellParameters().LogList;

  while (!Rest.empty()) {
    size_t Cut = Rest.find_first_of(u";\r\n");
    UnicodeString Item = Cut == UnicodeString::npos ? Rest : Rest.substr(0, Cut);
    // Takes the delimiter along. CR LF leaves an empty item between its two characters, which is
    // skipped below.
    Rest.erase(0, Cut == UnicodeString::npos ? Rest.size() : Cut + 1);
    // Blanks and control characters in front are dropped; those behind stay part of the mask.
    size_t b = 0;
    while (b < Item.size() && Item[b] <= u' ')
      ++b;
    Item.erase(0, b);
    if (Item.empty()) continue;

    if (Item[0] == u':') {
      const bool Plus = Item.size() > 1 && Item[1] == u'+';
      const UnicodeString File = Item.substr(Plus ? 2 : 1);
      CheckpointW(U("PFM reading ") + File);
      UnicodeString Text, Error;
      if (!ReadWholeFile(File, Text, Error)) {
        WriteConsoleLine(U("Error processing mask ") + Item + U(" (") + Error + U(")"));
        // A file that cannot be read costs just its own item; the parse goes on with the rest.
        continue;
      }
      if (Plus) {
        // Entries of a selection that was not in use are dropped first; they would otherwise take
        // effect once the switch is turned on below.
        if (!Selection->UseSubfolderSelection) Selection->ClearFolderSel();
        Selection->AddFoldersToSelection(Text);
        UseSubfolderSelection = true;
        Selection->UseSubfolderSelection = true;
      } else {
        // The content takes the item's place in front of the remaining text, so the order is kept
        // and it may name further files. The ";" keeps its last mask from running into the next
        // item.
        Rest = Text + U(";") + Rest;
      }
      CheckpointW(U("PFM read ") + File);
      continue;
    }

    if (Item.find(u'\\') != UnicodeString::npos || Item.find(u'/') != UnicodeString::npos) {
      std::replace(Item.begin(), Item.end(), u'/', u'\\');
      const bool Drive = Item.size() > 1 && Item[1] == u':';
      // Paths are brought to a form that starts at the side's base. "sub\a.txt" becomes
      // "\sub\a.txt"; with base C:\Data, "C:\Data\sub\a.txt" becomes the same. The delimiter
      // required after the base keeps "C:\Database\x" from matching.
      if (Item[0] != u'\\' && !Drive) {
        Item = U("\\") + Item;
      } else if (!Base.empty() && Item.size() > Base.size() &&
                 Up(Item.substr(0, Base.size())) == Up(Base) && Item[Base.size()] == u'\\') {
        Item.erase(0, Base.size());
      }
      FullpathMasksPresent = true;
      // Without wildcards the path names a single item and is looked up exactly instead of matched
      // as a mask; "\sub\a.txt" is stored as "sub\a.txt".
      if (!HasWild(Item)) {
        Item.erase(0, 1);
        if (!Exclusion) {
          if (!Selection->AdditionalItems) {
            Selection->AdditionalItems = new TStringList();
            Selection->AdditionalItems->SetCaseSensitive(CS);
            Selection->AdditionalItems->SetSorted(true);
            Selection->AdditionalItems->SetDuplicates(dupIgnore);
            // With case told apart both members point to one list, so code that clears or frees
            // them has to compare the pointers first. Otherwise the second list holds the
            // upper-case forms.
            if (CS) {
              Selection->AdditionalItemsUC = Selection->AdditionalItems;
            } else {
              Selection->AdditionalItemsUC = new TStringList();
              Selection->AdditionalItemsUC->SetCaseSensitive(false);
              Selection->AdditionalItemsUC->SetSorted(true);
              Selection->AdditionalItemsUC->SetDuplicates(dupIgnore);
            }
          }
          Selection->AdditionalItems->Add(Item);
          if (!CS) Selection->AdditionalItemsUC->Add(Up(Item));
          if (Trace) WriteConsoleLine(U("Include item: ") + Item);
        } else {
          if (!Selection->ExcludedItems) {
            Selection->ExcludedItems = new TStringList();
            Selection->ExcludedItems->SetCaseSensitive(CS);
            Selection->ExcludedItems->SetSorted(true);
            Selection->ExcludedItems->SetDuplicates(dupIgnore);
          }
          // The same item can come again, because each exclusion pass appends the folders for
          // deleted files; it is kept once. Up leaves the text alone when case matters.
          if (Selection->ExcludedItems->IndexOf(Up(Item)) < 0)
            Selection->ExcludedItems->Add(Up(Item));
          if (Trace) WriteConsoleLine(U("Exclude item: ") + Item);
        }
        continue;
      }
    }

    // The words are accepted in English and German. "(none)" adds nothing, "(all)" becomes "*",
    // and a bare extension such as ".txt" becomes "*.txt", while ".t?t" has a wildcard and stays
    // as written.
    const UnicodeString L = LowerCase(Item);
    if (L == U("(none)") || L == U("(keine)")) continue;
    if (L == U("(all)") || L == U("(alle)"))
      Item = U("*");
    else if (Item[0] == u'.' && !HasWild(Item))
      Item = U("*") + Item;
    auto* M = new TMaskObject(Item);
    // Marks masks that come from the program-wide exclusions rather than from the profile.
    M->UserBool = Global;
    if (!List) List = new TStringList();
    List->AddObject(Item, M);
  }
  return List;
}

// Builds the mask lists anew from the current settings: everything is emptied first, since the
// parser just adds. Call it again after a change of masks or of the real left path, which the
// parser cuts from full paths.
void tSyncProfileBase::PrepareFileMasks(bool WithRealtimeTempExcludes) {
  Checkpoint("PrepareFileMasks");
  CaseModeScope Mode(CaseSensitiveMode);
  if (!Selection) Selection = new tSyncSelection();
  // The parser sets this flag but does not reset it.
  FullpathMasksPresent = false;
  // When both members share one list, the next line clears it.
  if (Selection->AdditionalItemsUC && Selection->AdditionalItemsUC != Selection->AdditionalItems)
    Selection->AdditionalItemsUC->Clear();
  if (Selection->AdditionalItems) Selection->AdditionalItems->Clear();
  if (Selection->ExcludedItems) Selection->ExcludedItems->Clear();
  Selection->FreeMaskLists();

  const TShellParameters& P = ShellParameters();
  // A mask given as a parameter replaces the stored text; the two are not combined.
  Selection->UseFileMaskList =
      ParseMaskText(!P.MaskParam.empty() ? P.MaskParam : StoredFileMasks, false, false, nullptr);
  TStringList* Excl = ParseMaskText(!P.ExclParam.empty() ? P.ExclParam : StoredExcludeFileMasks,
                                    true, false, nullptr);
  // Profile, global and temporary-file exclusions end up in one list. Excl may still be null here;
  // the parser then creates it.
  if (UseGlobalExclusions)
    Excl = ParseMaskText(ProgramSettings.GlobalExcludeMasks, true, true, Excl);
  if (WithRealtimeTempExcludes) Excl = ParseMaskText(RealtimeTempExcludes, true, false, Excl);
  Selection->UseExcludeFileMaskList = Excl;
  if (P.LogList)
    WriteConsoleLine(U("ExcludedItems:") + (Selection->ExcludedItems
                                                ? Selection->ExcludedItems->CommaText()
                                                : UnicodeString()));
  Checkpoint("PrepareFileMasks done");
}

TSideCapabilities TSyncProfileShared::StoredSideCaps(bool Right) const {
  return CapabilitiesOfSide(Right ? StoredRightPath : StoredLeftPath,
                            Right ? RightFTPSettings : LeftFTPSettings);
}

// Tells whether a folder given by its full path takes part in the profile. The path is followed in
// two forms, as given and with a local share folder replaced by its network path, and one selected
// form suffices. The steps build on each other: strip the login, check that it lies under a side,
// remove the base, decrypt the names, ask Selection.
bool tSyncProfileBase::FolderSelected(const UnicodeString& APath, bool MayHaveToDecrypt) {
  if (!Subfolders) return false;
  UnicodeString Path = StripLoginFromPath(APath, false);
  // Determined while the path is still complete, since what remains below the base no longer shows
  // its root.
  const char16_t NameDelim = Path.empty() || IsSlashRootedPath(Path) ? u'/' : u'\\';
  UnicodeString P2 = Path;
  auto MapShare = [&](const UnicodeString& Local, const UnicodeString& Net) {
    // Nothing to map: the side has no local share folder, or it equals the network path.
    if (Local.empty() || Local == Net) return;
    if (UpperCase(P2).rfind(UpperCase(Local), 0) == 0)
      P2 = CleanPathDelims((Net + U("/") + P2.substr(Local.size())).substr(0, 1000));
  };
  MapShare(LeftShareLocalFolder, LeftShareBaseNetpath);
  MapShare(RightShareLocalFolder, RightShareBaseNetpath);

  // The tests below read the paths without logins, so these have to be filled by now.
  EnsureThisLeftRightPathsAndNoCredsPathsToo();
  // A side without a path must not match, so an empty base is ruled out before the comparison.
  auto Under = [&](const UnicodeString& X, const UnicodeString& Base) {
    return !Base.empty() && IsSameOrSubPath(X, Base, false);
  };
  if (!Under(Path, ThisLeftPathNoCreds) && !Under(Path, ThisRightPathNoCreds) &&
      !Under(P2, ThisLeftPathNoCreds) && !Under(P2, ThisRightPathNoCreds))
    return false;
  const bool Trace = ShellParameters().LogList || LogShares;
  if (Trace) WriteConsoleLine(U("Evaluating folder selection for ") + Path + U(" / ") + P2);
  // The left side is tried first, so a path under both bases is taken relative to the left. A form
  // under neither comes back unchanged, which happens when just the other form matched. Both
  // removal methods raise in this class, so a derived one is needed here.
  auto RemoveBase = [&](const UnicodeString& X) {
    if (Under(X, ThisLeftPathNoCreds)) return RemoveLeftBasePath(X, false);
    if (Under(X, ThisRightPathNoCreds)) return RemoveRightBasePath(X, false);
    return X;
  };
  Path = RemoveBase(Path);
  P2 = RemoveBase(P2);
  if (MayHaveToDecrypt && FilenameEncryption) {
    // Monitoring threads may ask at the same time: the decrypter is made once.
    static std::mutex DecrypterLock;
    const AnsiString Password = UTF8Encode(EncryptionPassword);
    TAESCryptoTransform* T;
    {
      // The lock is static and thus shared by all profiles. It covers the reading of the pointer
      // as well, so no thread reads it while another assigns it.
      std::lock_guard<std::mutex> g(DecrypterLock);
      if (!FilenameDecrypter) FilenameDecrypter = std::make_shared<TAESCryptoTransform>(Password);
      T = static_cast<TAESCryptoTransform*>(FilenameDecrypter.get());
    }
    bool Ok = false;
    Path = DecryptFilePath(Path, Password, Ok, T, NameDelim);
    P2 = DecryptFilePath(P2, Password, Ok, T, NameDelim);
  }
  if (Trace) WriteConsoleLine(U("Paths after removing base path: ") + Path + U(" / ") + P2);
  // With no selection prepared, a folder under one of the sides counts as selected.
  if (!Selection) return true;
  // X is below its base here (or a local share path): its levels are
  // compared in the "\\" form, whatever side it is on.
  auto Test = [&](UnicodeString X) {
    // Splits off the last level: "sub/inner/" gives the folder "sub\" and the name "inner"; a
    // single name has an empty folder.
    std::replace(X.begin(), X.end(), u'/', u'\\');
    while (!X.empty() && X.back() == u'\\')
      X.pop_back();
    const size_t p = X.rfind(u'\\');
    const UnicodeString Folder = p == UnicodeString::npos ? UnicodeString() : X.substr(0, p + 1);
    const UnicodeString Last = p == UnicodeString::npos ? X : X.substr(p + 1);
    const bool R = Selection->SelectedLevel(Folder, Last, ThisLeftPathNoCreds, ThisRightPathNoCreds,
                                            true, false, false, false) > 0;
    if (Trace) WriteConsoleLine(U("Selection for ") + X + U(" is ") + (R ? U("TRUE") : U("FALSE")));
    return R;
  };
  return Test(Path) || Test(P2);
}

// ---------------------------------------------------------------------------
// URL functions

namespace {
// Leaves exactly one "/" at the joint: "host/" and "//a" give "host/a", and an empty path gives
// "host/".
UnicodeString JoinHostPath(const UnicodeString& Host, const UnicodeString& Path) {
  size_t b = 0;
  while (b < Path.size() && Path[b] == u'/')
    ++b;
  UnicodeString H = Host;
  while (!H.empty() && H.back() == u'/')
    H.pop_back();
  return H + U("/") + Path.substr(b);
}
} // namespace

UnicodeString UrlWithoutLogin(const UnicodeString& URL) {
  UnicodeString Scheme, Host, Path, User, Password;
  ParseUrlParts(URL, false, false, Scheme, Host, Path, User, Password);
  return Scheme + JoinHostPath(Host, Path);
}

// A login already in the URL is parsed into U0 and P0 and dropped, so the new one replaces it.
// User and password go in as given, without encoding.
UnicodeString UrlWithLogin(const UnicodeString& URL, const UnicodeString& User,
                           const UnicodeString& Password) {
  UnicodeString Scheme, Host, Path, U0, P0;
  ParseUrlParts(URL, false, false, Scheme, Host, Path, U0, P0);
  return Scheme + User + UserPasswordSeparator + Password + LoginMarker + JoinHostPath(Host, Path);
}

// Scrambles the login and sets it between two marks, by which UnprotectLoginInUrl finds it again.
// A URL without a login comes back unchanged.
UnicodeString ProtectLoginInUrl(const UnicodeString& URL, bool Protect) {
  if (!Protect) return URL;
  UnicodeString Login;
  const UnicodeString Bare = SplitLoginFromUrl(URL, Login);
  if (Login.empty()) return URL;
  return InsertLoginIntoUrl(Bare, U("{CRDB}") + ScrambleSettingValueW(Login, false) + U("{CREN}"));
}

UnicodeString UnprotectLoginInUrl(const UnicodeString& URL) {
  const size_t b = URL.find(U("{CRDB}"));
  const size_t e = URL.find(U("{CREN}"));
  // Without both marks in the right order the URL counts as unprotected and is returned as it is,
  // so plain URLs may be passed too.
  if (b == UnicodeString::npos || e == UnicodeString::npos || e < b) return URL;
  // Both marks are six characters long, which the offsets here and below rely on.
  UnicodeString After = URL.substr(e + 6);
  // The character FF right behind the end mark stands for the login marker and is turned back into
  // it.
  if (!After.empty() && After[0] == u'\u00FF') After = LoginMarker + After.substr(1);
  if (After.size() > 300) After.resize(300);
  return URL.substr(0, b) + UnscrambleSettingValueW(URL.substr(b + 6, e - b - 6)) + After;
}

// Both parts are required: a URL with a user name but no password counts as having no login.
bool UrlHasLogin(const UnicodeString& URL) {
  UnicodeString Scheme, Host, Path, User, Password;
  ParseUrlParts(URL, false, false, Scheme, Host, Path, User, Password);
  return !User.empty() && !Password.empty();
}
