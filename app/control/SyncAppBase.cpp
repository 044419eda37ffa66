#include "SyncAppBase.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "CentralSettings.h"
#include "QVAnsiStringUtils.h"
#include "CommandLineState.h"
#include "Certificates.h"
#include "ExitCodes.h"
#include "Hex.h"
#include "ProfileForSyncApp.h"
#include "JvThreadTimer.h"
#include "NamedMutex.h"
#include "QVCheckpoints.h"
#include "QVExceptionReport.h"
#include "QVGlobal.h"
#include "QVFilenameTools.h"
#include "QVScrambler.h"
#include "QVUtils.h"
#include "QVUtilsConfig.h"
#include "QVUtilsSettings.h"
#include "QVUtilsSystem.h"
#include "SyncProfileEvents.h"
#include "SyncProfileOptions.h"
#include "SyncProfilePrepClass.h"
#include "SyncProfileSettingsDefaults.h"
#include "SyncProfileRunClass.h"
#include "SyncProfileSharedClass.h"
#include "SyncSpeedLimiter.h"
#include "SysUtilsW.h"

TLoggingSwitches LoggingSwitches;
UnicodeString ProgramLogFolder;
UnicodeString MainProgramFileName;
UnicodeString CentralManagementURL, CentralManagementCommandURL;
int32_t ClientCommandCheckSeconds = 300, ClientStatusUploadDelay = 20,
        ClientMinimumStatusUploadPause = 300;

namespace {

std::mutex BasePasswordCS;
UnicodeString BasePassword;

// The built-in default of setting "AccessDataKey".
const char* const BuiltInAccessDataKey = "~~%[@SPLIT@]%~~#qR#4?#mwd";
const UnicodeString MainSection = u"Main";

} // namespace

UnicodeString CentralManagementBasePassword() {
  std::lock_guard<std::mutex> L(BasePasswordCS);
  return BasePassword;
}

namespace {

int32_t ReadInt(const UnicodeString& Key, const UnicodeString& Section, int32_t Default) {
  return int32_t(StrToInt64Def(Trim(ReadSettingString(Key, Section)), Default));
}

AnsiString ToHex(const AnsiString& B) {
  static const char* const D = "0123456789ABCDEF";
  AnsiString R;
  for (unsigned char c : B) {
    R += D[c >> 4];
    R += D[c & 15];
  }
  return R;
}

bool FromHex(const AnsiString& H, AnsiString& B) {
  if (H.size() % 2) return false;
  B.clear();
  for (size_t i = 0; i < H.size(); i += 2) {
    const int a = HexDigitValue(H[i]), b = HexDigitValue(H[i + 1]);
    if (a < 0 || b < 0) return false;
    B += char(a * 16 + b);
  }
  return true;
}

// True when this process could make Folder: its nearest existing ancestor
// is a folder it may write.
bool CouldBeMade(const UnicodeString& Folder) {
  std::string P = Native(Folder);
  for (int Depth = 0; Depth < 256 && !P.empty(); ++Depth) {
    struct stat st;
    if (stat(P.c_str(), &st) == 0)
      return S_ISDIR(st.st_mode) && access(P.c_str(), W_OK | X_OK) == 0;
    const size_t cut = P.find_last_of('/');
    if (cut == std::string::npos) return false;
    P = cut == 0 ? std::string("/") : P.substr(0, cut);
  }
  return false;
}

// The database, log and temporary folders last taken, kept when a reloaded
// configuration names one that is refused.
UnicodeString AcceptedDatabasePath, AcceptedLogFolder, AcceptedTempFolder;

// The folder of Kind that root may use: Folder, or (when refused) at start
// an exception naming it, on a reload Accepted.
UnicodeString TakeRootsFolder(const UnicodeString& Folder, UnicodeString& Accepted,
                              const UnicodeString& Kind, const UnicodeString& Plural,
                              bool StickyItself = false) {
  UnicodeString Taken = Folder;
  if (const UnicodeString Why = RootFolderRefusal(Folder, Kind, Plural, true, StickyItself);
      !Why.empty()) {
    if (Accepted.empty()) throw Exception(Why);
    ConsoleError(Why + u" (the " + Kind + u" folder stays " + Accepted + u")");
    Taken = Accepted;
  }
  Accepted = Taken;
  return Taken;
}

// The first of Candidates that exists, else the first this process could
// make (a user cannot make the shared one), else the first.
UnicodeString FirstUsableFolder(const std::vector<UnicodeString>& Candidates) {
  for (const auto& c : Candidates)
    if (DirectoryExistsLong(c)) return c;
  for (const auto& c : Candidates)
    if (CouldBeMade(c)) return c;
  return Candidates.front();
}

// A folder this process can write in, or make.
bool UsableFolder(const UnicodeString& Folder) {
  if (DirectoryExistsLong(Folder)) return access(Native(Folder).c_str(), W_OK | X_OK) == 0;
  return CouldBeMade(Folder);
}

// The log folder this process writes in: the configured one, or, when this
// user can neither write in it nor make it (another user's configuration),
// the user's own, which the console then names. The setting stays as it is.
UnicodeString LogFolderOfThisUser(const UnicodeString& Configured) {
  static UnicodeString Warned;
  // A folder of the command line, one with variables or one locked is kept.
  if (Configured.empty() || Configured.find(u'%') != UnicodeString::npos ||
      UsableFolder(Configured) || !CommandLineState.LogPath.empty() ||
      !ReadSettingString(u"LockLogFolder", MainSection).empty())
    return Configured;
  const UnicodeString Own = CleanPathDelims(DefaultLogFolder(false));
  if (Own == Configured || !UsableFolder(Own)) return Configured;
  if (Warned != Configured)
    ConsoleWarning(u"The log folder " + Configured +
                   u" of the configuration cannot be written by this user; the logs go to " + Own);
  Warned = Configured;
  return Own;
}

} // namespace

AnsiString AccessDataKey() {
  const AnsiString K = ReadSettingAnsi(u"AccessDataKey", MainSection);
  return K.empty() ? AnsiString(BuiltInAccessDataKey) : K;
}

AnsiString AccessDataSeparator() {
  return AccessDataKey().substr(0, 15);
}

AnsiString EncipherAccessData(const AnsiString& Plain) {
  if (Plain.empty()) return AnsiString();
  TAESCryptoTransform T(AccessDataKey());
  return ToHex(T.EncryptBytes(Plain));
}

AnsiString DecipherAccessData(const AnsiString& Stored, const UnicodeString& What) {
  if (Stored.empty()) return AnsiString();
  AnsiString Bytes;
  if (!FromHex(Stored, Bytes))
    throw Exception(What + u": the stored access data cannot be deciphered");
  TAESCryptoTransform T(AccessDataKey());
  return T.DecryptBytes(Bytes);
}

tSyncAppBase::tSyncAppBase() {
  Checkpoint("AppBaseCreate");
  CountingParentFoldersTakesTooLong = std::make_unique<TStringList>();
  ForShutDownProfiles = std::make_unique<TStringList>();
  ForStartupProfiles = std::make_unique<TStringList>();
  Checkpoint("AppBaseCr1");
  NTServiceCapable = true;
  UnicodeString BlankFree;
  for (char16_t c : ProgramProductName)
    if (c != u' ') BlankFree += c;
  SettingsRegistryKey = u"Software\\" + BlankFree;
  ProgramSettingsHost().ApplyLogOptCode = [](int32_t Code, bool Reset) {
    ApplyLogOptCodeValue(Code, Reset);
  };
  ProgramSettingsHost().SetCPUAffinity = [](int32_t Mask) { SetCPUAffinity(Mask); };
  ProgramSettingsHost().LoadGroupSpeedLimits = [] { SpeedLimiter().LoadGroupSpeedLimits(); };
  ProgramSettingsHost().SaveGroupSpeedLimits = [] { SpeedLimiter().SaveGroupSpeedLimits(); };
  tSyncProfileRun::ShutdownRequestHook = [this](const UnicodeString& Name) {
    RequestShutdownAfter(Name);
  };
  Checkpoint("AppBaseCrX");
}

tSyncAppBase::~tSyncAppBase() {
  AppIsReady = false;
  ProgramSettingsHost().ApplyLogOptCode = nullptr;
  ProgramSettingsHost().SetCPUAffinity = nullptr;
  ProgramSettingsHost().LoadGroupSpeedLimits = nullptr;
  ProgramSettingsHost().SaveGroupSpeedLimits = nullptr;
  tSyncProfileRun::ShutdownRequestHook = nullptr;
}

void tSyncAppBase::RequestShutdownAfter(const UnicodeString& ProfileName) {
  {
    std::lock_guard<std::mutex> L(FShutdownCS);
    ShutdownProfileName = ProfileName;
  }
  NeedToShutdownNow = 1;
}

UnicodeString tSyncAppBase::TakeShutdownProfileName() {
  std::lock_guard<std::mutex> L(FShutdownCS);
  return ShutdownProfileName;
}

void tSyncAppBase::ApplyLogOptCodeValue(int32_t Code, bool ResetLoggingOptions) {
  tProgramSettings& R = ProgramSettings;
  TLoggingSwitches& S = LoggingSwitches;
  if (ResetLoggingOptions) {
    S.LogFTP = CommandLineState.LogFTP;
    S.LogRavelmark = false;
    LogFileListSwitch = CommandLineState.LogList;
    S.DetailedSecurityLogging = CommandLineState.LogSec;
    S.LogTimestamps = false;
    S.LogShares = CommandLineState.LogShares;
    S.LogSyntheticDetails = false;
    S.WithThreadCPHistory = false;
    R.FOutputFileListings = false;
  }
  auto Bit = [Code](int N) { return (Code & (1 << N)) != 0; };
  R.FAbbreviatedLogs = Bit(4);
  R.FLogTiming = Bit(5);
  R.FIPLogging = Bit(6);
  if (Bit(7)) S.LogRavelmark = true;
  if (Bit(8)) LogFileListSwitch = true;
  if (Bit(9)) S.DetailedSecurityLogging = true;
  if (Bit(10)) S.LogTimestamps = true;
  if (Bit(11)) S.LogShares = true;
  if (Bit(12)) S.LogSyntheticDetails = true;
  R.FLogTimingDetails = Bit(13) && Bit(5);
  R.FDeleteNothingToDoLogs = Bit(14);
  R.FLogSpeedLimit = Bit(15);
  if (Bit(16)) S.WithThreadCPHistory = true;
  if (Bit(17)) R.FOutputFileListings = true;
  R.FLogFileList = LogFileListSwitch;
  R.FDetailedSecurityLogging = S.DetailedSecurityLogging;
  R.FLogShares = S.LogShares;
  R.FLogRavelmark = S.LogRavelmark;
  R.FLogTimestamps = S.LogTimestamps;
  R.FLogSyntheticDetails = S.LogSyntheticDetails;
  R.FWithThreadCPHistory = S.WithThreadCPHistory;
}

void tSyncAppBase::ApplyProtocolLogging() {
  // "/LOGFTP" holds for the whole process; the setting's bit follows each
  // reading of the settings.
  const bool On = ProgramSettings.FIPLogging || LoggingSwitches.LogFTP || CommandLineState.LogFTP;
  // Each worker thread's log is a file of its own beside this base in the
  // temporary folder.
  if (On) SetProtocolLogBase(StripTrailingSlash(GetTempFolder(false)) + u"/FTPLOG-Scheduler");
  ProtocolLoggingOn = On;
}

void tSyncAppBase::ApplyLogOptCode(bool ResetLoggingOptions) {
  ApplyLogOptCodeValue(ProgramSettings.Logging, ResetLoggingOptions);
}

void tSyncAppBase::ReadConfiguration(bool CanChangeWizardMode, bool ResetLoggingOptions) {
  tProgramSettings& R = ProgramSettings;
  const TCommandLineState& C = CommandLineState;
  Checkpoint("RC1");
  CommandLineLogFolder = C.LogPath;
  LoadProgramSettings(R);
  LoadMailSettings(R);
  SetCPUAffinity(R.CPUAffinity);
  Checkpoint("RC2");
  FileSizeUnit = uint8_t(ReadInt(u"FileSizeUnit", MainSection, 0));
  Checkpoint("RCd");
  SUO = ReadSettingString(u"StartupOptionV4", RegistrySectionName);
  if (SUO.empty()) SUO = ReadSettingString(u"StartupOptionV4", MainSection);
  if (SUO == u"15") {
    ConsoleMessage(u"The auto-start for the Background Scheduler could not be saved in the "
                   u"registry.");
    WriteSettingValue(u"StartupOptionV4", u"10", u"Registry");
    WriteSettingValue(u"StartupOptionV4", u"10", RegistrySectionName);
    SUO = u"10";
  }
  Checkpoint("RCD");
  const UnicodeString Product = ReadSettingString(u"ProductName", MainSection);
  if (!Product.empty()) ProgramProductName = Product;
  const UnicodeString Exe = ReadSettingString(u"MainEXEName", MainSection);
  if (!Exe.empty() && FileExistsLong(Exe)) MainProgramFileName = Exe;
  Checkpoint("RCx");
  if (CanChangeWizardMode && C.AutoStarted) WizardMode = false;
  ApplyLogOptCode(ResetLoggingOptions);
  Checkpoint("RC10");
  // The log folder: the command line's, else the setting, else derived.
  if (!C.LogPath.empty()) R.LogFolder = C.LogPath;
  if (UnicodeString(R.LogFolder).empty()) {
    // Root's logs are the system's (not through a link or another's folder
    // in its place); a user's, or root's when that is unusable, lie in the
    // own state folder.
    std::vector<UnicodeString> Defaults;
    if (geteuid() == 0 && IsOwnFolderOrAbsent(DefaultLogFolder(true)))
      Defaults.push_back(DefaultLogFolder(true));
    Defaults.push_back(CleanPathDelims(DefaultLogFolder(false)));
    R.LogFolder = FirstUsableFolder(Defaults);
    if (C.LogPath.empty() && ReadSettingString(u"LockLogFolder", MainSection).empty())
      WriteSettingValue(u"LogFolder", R.LogFolder, MainSection);
  }
  R.LogFolder =
      TakeRootsFolder(LogFolderOfThisUser(R.LogFolder), AcceptedLogFolder, u"log", u"logs");
  ProgramLogFolder = R.LogFolder;
  // Exception reports go with the logs; a command that writes neither makes
  // no log folder, a report makes it closed to others.
  SetExceptionsLogFolder(R.LogFolder, true);
  // Temporary files are made exclusively: a sticky folder such as /tmp,
  // where nobody else can take them, serves too.
  R.TempPath =
      TakeRootsFolder(R.TempPath, AcceptedTempFolder, u"temporary", u"temporary files", true);
  ProgramTempFolder = R.TempPath;
  ApplyProtocolLogging();
  Checkpoint("RC13");
  const UnicodeString Shared = u"CentralManagementSharedSettings";
  CentralManagementURL = ReadSettingString(u"CentralManagementURL", Shared);
  {
    UnicodeString Base = UTF8DecodeLenient(
        UnscrambleSettingValue(ReadSettingAnsi(u"CentralManagementBasePasswordUtf8", Shared)));
    if (Base.empty())
      Base = UTF8DecodeLenient(
          UnscrambleSettingValue(ReadSettingAnsi(u"CentralManagementBasePassword", Shared)));
    std::lock_guard<std::mutex> L(BasePasswordCS);
    BasePassword = Base;
  }
  if (!CentralManagementURL.empty()) {
    CentralManagementCommandURL = ReadSettingString(u"CentralManagementCommandURL", Shared);
    ClientCommandCheckSeconds = ReadInt(u"ClientCommandCheckSeconds", Shared, 300);
    ClientStatusUploadDelay = ReadInt(u"ClientStatusUploadDelay", Shared, 20);
    ClientMinimumStatusUploadPause = ReadInt(u"ClientMinimumStatusUploadPause", Shared, 300);
  }
  {
    TCentralManagementSettings CM;
    CM.URL = CentralManagementURL;
    CM.CommandURL = CentralManagementCommandURL;
    CM.CommandCheckSeconds = ClientCommandCheckSeconds;
    CM.StatusUploadDelay = ClientStatusUploadDelay;
    CM.MinimumStatusUploadPause = ClientMinimumStatusUploadPause;
    CM.LogTransfers = ReadSettingString(u"LogMonitoringTransfers", Shared) == u"1";
    if (!CentralManagementURL.empty()) {
      const UnicodeString Secret = u"CentralManagementSecretSettings_DO_NOT_SHARE";
      // A value that cannot be deciphered is named and counts as missing:
      // the scheduler runs on without central management's transfers.
      auto Access = [this](const char16_t* Key, const UnicodeString& Section) {
        try {
          return ReadAccessData(Key, Section);
        } catch (const std::exception& E) {
          const auto* Ex = dynamic_cast<const Exception*>(&E);
          ConsoleMessage(u"Central management: " +
                         (Ex ? Ex->Message() : UTF8DecodeLenient(E.what())));
          return AnsiString();
        }
      };
      auto Missing = [](const AnsiString& A) {
        return A.empty() || UTF8DecodeLenient(A).find(u"Port=0,") != UnicodeString::npos;
      };
      const AnsiString Full = Access(u"CentralManagementFullAccessData", Secret);
      CM.ClientAccessData = Access(u"CentralManagementClientAccessData", Shared);
      if (Missing(CM.ClientAccessData)) CM.ClientAccessData = Full;
      AnsiString CmdFull = Access(u"CentralManagementCommandsFullAccessData", Secret);
      if (Missing(CmdFull)) CmdFull = Full;
      CM.CommandsClientAccessData = Access(u"CentralManagementCommandsClientAccessData", Shared);
      if (Missing(CM.CommandsClientAccessData)) CM.CommandsClientAccessData = CmdFull;
    }
    StoreCentralManagementSettings(CM);
  }
  {
    TConfigAccount A;
    A.OnlineConfigURL = Trim(ReadSettingString(u"ConfigAccOnlineConfigURL", MainSection));
    A.User = ReadSettingString(u"ConfigAccUser", MainSection);
    A.Pass = UnscrambleSettingValueW(ReadSettingString(u"ConfigAccPass", MainSection));
    A.PrivateKey = ReadSettingString(u"ConfigAccPrivateKey", MainSection);
    A.PrivateKeyPass =
        UnscrambleSettingValueW(ReadSettingString(u"ConfigAccPrivateKeyPass", MainSection));
    A.Port = Trim(ReadSettingString(u"ConfigAccPort", MainSection));
    std::lock_guard<std::mutex> L(FConfigAccCS);
    FConfigAcc = A;
  }
  Checkpoint("RC04");
  if (const int32_t Threshold = ReadInt(u"RunReportThresholdMinutes", MainSection, 0);
      Threshold > 0) {
    SetRunReportThresholdMinutes(Threshold);
    SetInactivityThresholdMinutes(ReadInt(u"InactivityThresholdMinutes", MainSection, 0));
    StartMutexGuardian();
  }
  Checkpoint("RC14");
  EnsureDatabasePath();
  Checkpoint("RC15");
  ClientCertificates.LoadFromSettings();
  Checkpoint("RC17");
  LoadLoggingSettings();
  Checkpoint("RCX");
}

TConfigAccount tSyncAppBase::ConfigAccount() const {
  std::lock_guard<std::mutex> L(FConfigAccCS);
  return FConfigAcc;
}

AnsiString tSyncAppBase::ReadAccessData(const UnicodeString& OptName,
                                        const UnicodeString& Section) {
  const AnsiString Stored = UnescapeSettingText(ReadSettingAnsi(OptName, Section));
  return DecipherAccessData(Stored, Section + u"/" + OptName);
}

bool tSyncAppBase::SplitAccessData(const AnsiString& Decoded, UnicodeString& SettingsText,
                                   UnicodeString& Password) {
  const size_t at = Decoded.find(AccessDataSeparator());
  if (at == AnsiString::npos) return false;
  SettingsText = UTF8DecodeLenient(Decoded.substr(0, at));
  Password = UTF8Decode(Decoded.substr(at + 15));
  return true;
}

void tSyncAppBase::EnsureDatabasePath() {
  tProgramSettings& R = ProgramSettings;
  if (UnicodeString(R.DatabasePath).empty()) {
    const std::vector<UnicodeString> Candidates = {
        tSyncProfilePrep::DatabaseFolderPath(false, false),
        tSyncProfilePrep::DatabaseFolderPath(true, true),
        tSyncProfilePrep::DatabaseFolderPath(false, true),
        CleanPathDelims(ProgramFolder() + u"Database")};
    R.DatabasePath = FirstUsableFolder(Candidates);
    WriteSettingValue(u"DatabasePath", R.DatabasePath, MainSection);
  }
  // At start the program does not run; a reload keeps the folder it had.
  R.DatabasePath = TakeRootsFolder(R.DatabasePath, AcceptedDatabasePath, u"database", u"databases");
  // Databases hold file names: their folder is the owner's alone.
  MakeSurePrivatePathExists(R.DatabasePath);
}

void tSyncAppBase::LoadFTPTimeoutSettings(int32_t& Timeout, int32_t& Retries,
                                          bool& RotateInParallel) {
  Timeout = std::clamp(ReadInt(u"FTPTimeout", MainSection, 60), 5, 6000);
  Retries = std::max(ReadInt(u"FTPRetries", MainSection, 2), 2);
  RotateInParallel = ReadSettingString(u"RotateInParallel", u"ExtraServers") == u"1";
}

void tSyncAppBase::SaveFTPTimeoutSettings(int32_t Timeout, int32_t Retries) {
  WriteSettingValue(u"FTPTimeout", IntToStr(std::clamp(Timeout, 5, 6000)), MainSection);
  WriteSettingValue(u"FTPRetries", IntToStr(std::max(Retries, 2)), MainSection);
}

void tSyncAppBase::CleanUpThreadVars() {
  CleanUpUtilsThreadVars();
}

void tSyncAppBase::CheckOverdueJob(const UnicodeString& ProfileName, const AnsiString& Opt,
                                   TDateTime LastKnownRun, TDateTime Now) {
  const int32_t Days = OptionsStringWarnIfNotRunForDays(Opt);
  if (Days < 1) return;
  if (!IncludeAllWarnableJobs && Now - LastKnownRun <= Days) return;
  if (!WarnJobsNotRun) {
    WarnJobsNotRun = std::make_unique<TStringList>();
    WarnJobsNotRun->SetCaseSensitive(true); // names are bytes
  }
  if (WarnJobsNotRun->IndexOf(ProfileName) >= 0) return;
  WarnJobsNotRun->Add(ProfileName);
  warnOldestLastRun = std::min(warnOldestLastRun, LastKnownRun);
  warnNewestLastRun = std::max(warnNewestLastRun, LastKnownRun);
}

// ---- what the application object adds ----

tSyncAppBase* QuorvantaApp = nullptr;

std::mutex& AppStopLock() {
  static std::mutex M;
  return M;
}

void StopRunningProfileFromAnotherThread() {
  std::lock_guard<std::mutex> L(AppStopLock());
  if (QuorvantaApp) QuorvantaApp->StopRunningProfile();
}

std::unique_ptr<tProfile> tSyncAppBase::NewProfile(const UnicodeString& Name) {
  return tSyncProfilePrep::Create<tProfile>(Name);
}

bool tSyncAppBase::StopRunningProfile() {
  tProfile* P = CurrentlyRunningProfile;
  if (!P) return false;
  P->FullAbort = true;
  ProgramAbortFlag = true;
  P->NotifyTraversersAborting();
  return true;
}

void tSyncAppBase::NoteExit(int Code) {
  ExitCode = WorseExitCode(ExitCode, Code);
}
