#include "SyncProfileSharedClass.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "Basics.h"
#include "BasicsPaths.h"
#include "DateUtils.h"
#include "QVAnsiStringUtils.h"
#include "QVAnsiStrings.h"
#include "QVCheckpoints.h"
#include "QVFilenameTools.h"
#include "QVIniFiles.h"
#include "QVScrambler.h"
#include "QVUtils.h"
#include "QVUtilsConfig.h"
#include "QVUtilsSettings.h"
#include "Registry.h"
#include "SyncFileStuffUrls.h"
#include "SyncMangling.h"
#include "SyncProfileStorage.h"

std::atomic<bool> AcceptNewServersSwitch{false};
std::atomic<bool> LogFileListSwitch{false};
UnicodeString CommandLineLogFolder;
UnicodeString ProgramProductName = u"Quorvanta";

TProgramSettingsHost& ProgramSettingsHost() {
  static TProgramSettingsHost Host;
  return Host;
}

namespace {

const UnicodeString Main = u"Main";

// ---- Reading "Main" ----

UnicodeString Str(const char* Key) {
  return ReadSettingString(U(Key), Main);
}
AnsiString Ansi(const char* Key) {
  return ReadSettingAnsi(U(Key), Main);
}
int64_t Int64Of(const char* Key, int64_t Default) {
  int64_t V = 0;
  return TryStrToInt64(Str(Key), V) ? V : Default;
}
int32_t Int32Of(const char* Key, int32_t Default) {
  const int64_t V = Int64Of(Key, Default);
  return V < INT32_MIN || V > INT32_MAX ? Default : static_cast<int32_t>(V);
}
bool YesOf(const char* Key) {
  return IsYesText(Str(Key));
}
bool OneOf(const char* Key) {
  return TrimAnsi(Ansi(Key)) == "1";
}
// A text kept encoded under Key, or in the older 8-bit form under OldKey.
UnicodeString EncodedOf(const char* Key, const char* OldKey) {
  UnicodeString V = DecodeSettingText(Ansi(Key), true);
  if (V.empty()) V = DecodeSettingText(Ansi(OldKey), false);
  return V;
}
UnicodeString TextOr(const char* Key, const UnicodeString& Default) {
  const UnicodeString V = Str(Key);
  return V.empty() ? Default : V;
}

// ---- Writing "Main" ----

void Put(const char* Key, const UnicodeString& Value) {
  WriteSettingValue(U(Key), Value, Main);
}
void PutInt(const char* Key, int64_t Value) {
  Put(Key, IntToStr(Value));
}
void PutAnsi(const char* Key, const AnsiString& Value) {
  WriteSettingAnsi(Key, Value, Main);
}
void PutEncoded(const char* Key, const UnicodeString& Value) {
  PutAnsi(Key, EncodeSettingText(Value, 0));
}
// Scrambled stands for Plain already scrambled. With a random filler every
// scramble differs, so a stored value that already unscrambles to Plain is
// kept as it is.
void PutScrambledW(const char* Key, const UnicodeString& Plain, const UnicodeString& Scrambled) {
  const UnicodeString Old = Str(Key);
  if (Plain.empty() ? Old.empty() : UnscrambleSettingValueW(Old) == Plain) return;
  Put(Key, Scrambled);
}

// The program's number format, shortest form that reads back.
UnicodeString SettingFloatText(double V) {
  char Buf[64];
  std::snprintf(Buf, sizeof(Buf), "%.15g", V);
  UnicodeString S = U(Buf);
  for (char16_t& C : S)
    if (C == u'.') C = FormatSettings.DecimalSeparator;
  return S;
}

// A path key: stored with its variables, kept in the record expanded. The
// stored form stays while it still expands to the record's value, so a save
// does not replace the variables by today's expansion.
void PutExpandedPath(const char* Key, const UnicodeString& Value) {
  const UnicodeString Old = Str(Key);
  if (!Old.empty() && ExpandPathVariablesAt(Old, 0) == Value) return;
  Put(Key, Value);
}

bool Bit(int64_t Word, int N) {
  return (Word >> N & 1) != 0;
}

int32_t DayFractionToMinutes(double V) {
  return static_cast<int32_t>(static_cast<int64_t>(V * 1440 + 0.5) & 2047);
}

// The log flags with their bits of "Logging".
struct TLogFlagBit {
  bool tProgramSettings::*Field;
  int Bit;
};
const TLogFlagBit LogFlagBits[] = {{&tProgramSettings::FAbbreviatedLogs, 4},
                                   {&tProgramSettings::FLogTiming, 5},
                                   {&tProgramSettings::FLogTimingDetails, 13},
                                   {&tProgramSettings::FIPLogging, 6},
                                   {&tProgramSettings::FLogRavelmark, 7},
                                   {&tProgramSettings::FLogFileList, 8},
                                   {&tProgramSettings::FDetailedSecurityLogging, 9},
                                   {&tProgramSettings::FLogTimestamps, 10},
                                   {&tProgramSettings::FLogShares, 11},
                                   {&tProgramSettings::FLogSyntheticDetails, 12},
                                   {&tProgramSettings::FDeleteNothingToDoLogs, 14},
                                   {&tProgramSettings::FLogSpeedLimit, 15},
                                   {&tProgramSettings::FWithThreadCPHistory, 16},
                                   {&tProgramSettings::FOutputFileListings, 17}};

// The flags of "GlobalSettings"; Inverted ones are stored as "not".
struct TGlobalBit {
  bool tProgramSettings::*Field;
  int Bit;
  bool Inverted;
};
const TGlobalBit GlobalBits[] = {{&tProgramSettings::SyncIgnoreWeekdays, 0, false},
                                 {&tProgramSettings::SyncNeverShareDatabase, 1, false},
                                 {&tProgramSettings::RunViaService, 2, false},
                                 {&tProgramSettings::AllowRemoteEditingViaPipes, 3, false},
                                 {&tProgramSettings::SyncGlobalMasksIgnoreTotally, 4, false},
                                 {&tProgramSettings::SyncForceSeparateMonitors, 5, false},
                                 {&tProgramSettings::FailIfRemoteListingFails, 6, false},
                                 {&tProgramSettings::UseNotificationDialog, 7, false},
                                 {&tProgramSettings::GlobalSettingsBit8, 8, false},
                                 {&tProgramSettings::GlobalSettingsBit9, 9, false},
                                 {&tProgramSettings::ConfigRWAllUsers, 10, true},
                                 {&tProgramSettings::CacheDBsRWAllUsers, 11, true}};

// The flags of "EmailOptions"; HTMLEmail is stored as "off" in bit 34.
struct TEmailBit {
  bool tProgramSettings::*Field;
  int Bit;
};
const TEmailBit EmailBits[] = {{&tProgramSettings::Email, 0},
                               {&tProgramSettings::ScheduledEmail, 1},
                               {&tProgramSettings::ManualEmail, 2},
                               {&tProgramSettings::EmailLogfile, 3},
                               {&tProgramSettings::EmailEmpty, 4},
                               {&tProgramSettings::EmailOnErrorOnly, 5},
                               {&tProgramSettings::EmailWhenFileReplaced, 6},
                               {&tProgramSettings::EmailConflict, 7},
                               {&tProgramSettings::EmailFiles, 8},
                               {&tProgramSettings::NoEmailIfVolumeMissing, 9},
                               {&tProgramSettings::SchedulerCanPromptForVolumes, 10},
                               {&tProgramSettings::NoEmailIfRerunSucceeds, 16},
                               {&tProgramSettings::ErrorsNotInDigest, 35},
                               {&tProgramSettings::EmailDailySummary, 47},
                               {&tProgramSettings::EmailFilteredItems, 48},
                               {&tProgramSettings::EmailSimpleSubject, 49}};
constexpr int HTMLEmailOffBit = 34;

// The mail account values, from the configuration or the older registry
// location, with the conversions of both (steps 2 to 7 of the load).
template <class TRead> void ReadMailAccount(tProgramSettings& R, TRead Read) {
  R.EmailRecipients = Read("EmailRecipients");
  const UnicodeString Sender = Read("EmailSenderName");
  R.EmailSenderName = Sender.empty() ? ProgramProductName : Sender;
  R.EmailSenderEmail = Read("EmailSenderEmail");
  R.EmailSMTPServer = Read("EmailSMTPServer");
  const UnicodeString Port = TrimLeadingBlanksW(Read("EmailSMTPPort"));
  R.EmailSMTPPort = Port.empty() ? UnicodeString(u"25") : Port;
  R.EmailSMTPUser = Read("EmailSMTPUser");
  R.EmailSMTPPassword = TrimLeadingBlanksW(UnscrambleSettingValueW(Read("EmailSMTPPassword")));
  R.EmailSMTPAuth = IsYesText(Read("EmailSMTPAuth"));
  R.EmailSASL = IsYesText(Read("EmailSASL"));
  int64_t SSL = 0;
  if (!TryStrToInt64(Read("EmailSSLv7"), SSL)) SSL = 0;
  R.EmailSSL = SSL >= 10 && SSL <= INT32_MAX ? static_cast<int32_t>(SSL - 10) : 6;
  R.ExplicitTLS = !IsYesText(Read("EmailImplicitTLS"));
}

// The program's temporary folder as it stands.
UnicodeString CurrentTempFolder() {
  return !ProgramTempFolder.empty() ? ProgramTempFolder : GetTempFolder(false);
}

TQVCustomINIFile* ThreadIniObject() {
  return QVUseIniRead ? QVUseIniRead : QVUseIniWrite;
}

// The masks older versions put into the list for the program's work files
// ("*.$$$" and the incomplete extension's): they passed over a user's
// "notes.$$$" too. The program now knows its own work files by their mark,
// so the list loses them once; every other item stays as it stood.
UnicodeString WithoutOldWorkFileMasks(const UnicodeString& List, const UnicodeString& Incomplete) {
  const auto Old = [&](const UnicodeString& Item) {
    const UnicodeString U = UpperCase(Trim(Item));
    return U == u"*.$$$" || U == UpperCase(Incomplete);
  };
  const auto IsBreak = [](char16_t C) { return C == u'\r' || C == u'\n'; };
  UnicodeString Out;
  for (size_t At = 0; At < List.size();) {
    size_t End = At;
    while (End < List.size() && !IsBreak(List[End]))
      ++End;
    size_t Next = End;
    while (Next < List.size() && IsBreak(List[Next]))
      ++Next;
    const UnicodeString Line = List.substr(At, End - At);
    UnicodeString Kept;
    bool Dropped = false, First = true;
    for (size_t From = 0; From <= Line.size();) {
      size_t Semi = Line.find(u';', From);
      if (Semi == UnicodeString::npos) Semi = Line.size();
      const UnicodeString Item = Line.substr(From, Semi - From);
      if (Old(Item)) {
        Dropped = true;
      } else {
        Kept += (First ? u"" : u";") + Item;
        First = false;
      }
      From = Semi + 1;
    }
    if (!Dropped) Kept = Line;
    // A line that held nothing but old masks goes with its line break.
    if (!(Dropped && Trim(Kept).empty())) Out += Kept + List.substr(End, Next - End);
    At = Next;
  }
  if (!List.empty() && !IsBreak(List.back()))
    while (!Out.empty() && IsBreak(Out.back()))
      Out.pop_back();
  return Out;
}

// Steps 8 to 11 of the load.
void LoadMasks(tProgramSettings& R) {
  R.GlobalExcludeMasks = EncodedOf("GlobalExcludeMasksUtf8", "GlobalExcludeMasks");
  R.NotToZipMasks = EncodedOf("NotToZipMasksUtf8", "NotToZipMasks");
  R.NotForPartialMasks = EncodedOf("NotForPartialMasksUtf8", "NotForPartialMasks");
  R.MinPartialSize = Int64Of("MinPartialSize", 524288);
  Checkpoint("LPS9");
  // The incomplete extension is taken before the defaults and the migration
  // below, which must name the extension this configuration uses.
  SetIncompleteExt(Str("IncompleteExt"));
  R.IncompleteExt = IncompleteExt;
  if (R.GlobalExcludeMasks.empty() && R.NotToZipMasks.empty() && R.NotForPartialMasks.empty()) {
    R.GlobalExcludeMasks = DefaultGlobalExcludeMasks();
    R.NotToZipMasks = u"(none)";
    R.NotForPartialMasks = u"*.jpg;*.gif;*.doc;*.xls;*.docx;*.xlsx;*.zip;*.ini;*.txt";
    return;
  }
  if (!(Ansi("GlobalExcludeVersion") < AnsiString("8"))) return;
  const UnicodeString List = WithoutOldWorkFileMasks(R.GlobalExcludeMasks, IncompleteFileMask());
  PutAnsi("GlobalExcludeVersion", "8");
  if (List == R.GlobalExcludeMasks) return;
  R.GlobalExcludeMasks = List;
  PutEncoded("GlobalExcludeMasksUtf8", List);
}

} // namespace

// ---- Packed keys ----

int64_t PackEmailOptions(const tProgramSettings& R) {
  int64_t W = 0;
  for (const auto& B : EmailBits)
    if (R.*B.Field) W |= int64_t(1) << B.Bit;
  if (!R.HTMLEmail) W |= int64_t(1) << HTMLEmailOffBit;
  W += int64_t(R.EmailModeForRetries & 31) * 2048;
  W += int64_t(R.DigestInterval & 63) * 131072;
  W += int64_t(DayFractionToMinutes(R.FirstDigestTime)) * 8388608;
  W += int64_t(DayFractionToMinutes(R.DailySummaryTime)) * 68719476736;
  return W;
}

void UnpackEmailOptions(tProgramSettings& R, int64_t Word) {
  for (const auto& B : EmailBits)
    R.*B.Field = Bit(Word, B.Bit);
  R.HTMLEmail = !Bit(Word, HTMLEmailOffBit);
  R.EmailModeForRetries = static_cast<int32_t>(Word >> 11 & 31);
  if (R.EmailModeForRetries == 0) R.EmailModeForRetries = 8;
  R.DigestInterval = static_cast<int32_t>(Word >> 17 & 63);
  R.FirstDigestTime = static_cast<double>(Word >> 23 & 2047) / 1440;
  R.DailySummaryTime = static_cast<double>(Word >> 36 & 2047) / 1440;
}

int32_t PackGlobalSettings(const tProgramSettings& R) {
  int32_t W = 0;
  for (const auto& B : GlobalBits)
    if ((R.*B.Field) != B.Inverted) W |= 1 << B.Bit;
  return W;
}

void UnpackGlobalSettings(tProgramSettings& R, int64_t Word) {
  for (const auto& B : GlobalBits)
    R.*B.Field = Bit(Word, B.Bit) != B.Inverted;
}

int32_t PackLoggingOptions(const tProgramSettings& R) {
  int32_t W = R.LoggingKind & 15;
  for (const auto& B : LogFlagBits)
    if (R.*B.Field) W |= 1 << B.Bit;
  return W;
}

void UnpackLoggingOptions(tProgramSettings& R) {
  R.LoggingKind = R.Logging & 15;
  for (const auto& B : LogFlagBits)
    R.*B.Field = Bit(R.Logging, B.Bit);
}

UnicodeString EventLogTypesText(const TEventLogTypeSet& Set) {
  UnicodeString S;
  for (size_t N = 0; N < Set.size(); ++N)
    if (Set.test(N)) S += (S.empty() ? u"" : u",") + IntToStr(static_cast<int64_t>(N));
  return S;
}

TEventLogTypeSet ParseEventLogTypes(const UnicodeString& Text) {
  TEventLogTypeSet Set;
  size_t At = 0;
  while (At <= Text.size()) {
    size_t Comma = Text.find(u',', At);
    if (Comma == UnicodeString::npos) Comma = Text.size();
    int64_t N = 0;
    if (TryStrToInt64(Text.substr(At, Comma - At), N) && N >= 0 && N < 256)
      Set.set(static_cast<size_t>(N));
    At = Comma + 1;
  }
  return Set;
}

int64_t ClampBufSize(int64_t KiB) {
  return KiB < 1 ? 1 : KiB > 10240 ? 10240 : KiB;
}

UnicodeString IncompleteFileMask() {
  return u"*" + IncompleteExt;
}

// Stored in the configuration as it has always been: lines ended by CR LF.
UnicodeString DefaultGlobalExcludeMasks() {
  return u"\\$RECYCLE.BI*;\\RECYCLER;\\System Volume Information" + sCRLF +
         u"Temporary Internet Files" + sCRLF + u".DS_Store;Thumbs.db" + sCRLF +
         IncomingPackagesFolderName;
}

// ---- Mail account ----

void LoadMailSettings(tProgramSettings& R) {
  // Runs in parallel threads reload the one record at their ends; the
  // loads take turns (the flag below only stops a load within a load).
  static std::recursive_mutex Loading;
  const std::lock_guard<std::recursive_mutex> Turn(Loading);
  if (R.LoadingMailSettings) return;
  R.LoadingMailSettings = true;
  struct TGuard {
    tProgramSettings& R;
    ~TGuard() { R.LoadingMailSettings = false; }
  } Guard{R};
  ReadMailAccount(R, [](const char* Key) { return Str(Key); });
  if (TQVCustomINIFile* Ini = ThreadIniObject())
    R.MailSettingsLocation = Ini->FileName();
  else
    R.MailSettingsLocation = u"Windows Registry Key:" + SettingsRegistryKey;
  if (R.EmailRecipients.empty() && R.EmailSenderEmail.empty()) {
    LoadLegacyMailSettings(R);
    // The defaults reach a new configuration in one write.
    const TConfigWritesHeld OneWrite;
    SaveMailSettings(R);
  }
}

void LoadLegacyMailSettings(tProgramSettings& R) {
  TRegistry Reg;
  Reg.SetRootKey(SettingsRegistryRoot);
  try {
    if (!Reg.OpenKeyReadOnly(SettingsRegistryKey)) return;
    tProgramSettings Read = R;
    ReadMailAccount(Read, [&Reg](const char* Key) { return Reg.ReadString(U(Key)); });
    Reg.CloseKey();
    R = Read;
  } catch (const ERegistryException& E) {
    // A damaged store is no account; the line names the store, never a value.
    ConsoleMessage(u"Mail settings of the registry key " + SettingsRegistryKey + u" not read: " +
                   E.Message());
    return;
  }
  if (!R.EmailRecipients.empty()) R.MailSettingsLocation = u"Registry";
}

void SaveMailSettings(const tProgramSettings& R) {
  const UnicodeString Password = R.EmailSMTPPassword;
  const UnicodeString Scrambled = ScrambleSettingValueW(Password, true);
  Put("EmailRecipients", R.EmailRecipients);
  Put("EmailSenderName", R.EmailSenderName);
  Put("EmailSenderEmail", R.EmailSenderEmail);
  Put("EmailSMTPServer", R.EmailSMTPServer);
  Put("EmailSMTPPort", R.EmailSMTPPort);
  Put("EmailSMTPUser", R.EmailSMTPUser);
  PutScrambledW("EmailSMTPPassword", Password, Scrambled);
  Put("EmailSMTPAuth", BoolToYN(R.EmailSMTPAuth));
  Put("EmailSASL", BoolToYN(R.EmailSASL));
  PutInt("EmailSSLv7", int64_t(R.EmailSSL) + 10);
  Put("EmailImplicitTLS", BoolToYN(!R.ExplicitTLS));
}

// ---- The whole record ----

void LoadProgramSettings(tProgramSettings& Target) {
  // Read into a fresh record, so a configuration that fails half-way leaves
  // the target as it was. Fields that are not stored come along.
  tProgramSettings R;
  R.AcceptNewServers = Target.AcceptNewServers;
  R.ForPartialMasks = Target.ForPartialMasks;
  R.LoadingMailSettings = Target.LoadingMailSettings;
  R.CloudDocumentFormatsLoaded = Target.CloudDocumentFormatsLoaded;
  R.GoogleDocsSpreadsheetFormat = Target.GoogleDocsSpreadsheetFormat;
  R.GoogleDocsDocumentFormat = Target.GoogleDocsDocumentFormat;
  R.GoogleDocsPresentationFormat = Target.GoogleDocsPresentationFormat;
  R.GoogleDocsDrawingFormat = Target.GoogleDocsDrawingFormat;
  R.GoogleDocsConvertableTypes = Target.GoogleDocsConvertableTypes;
  Checkpoint("LPS1");
  R.RecSize = ProgramSettingsRecSize;
  R.ThreadPriority = 3;

  Checkpoint("LPS2");
  R.SchedulerIdleStartup = std::max(Int32Of("SchedulerIdleStartup", 0), 0);
  R.DetectInternet = YesOf("DetectInternet");
  R.DetectInternetEvenManually = YesOf("DetectInternetEvenManually");
  R.DetectInternetPositive = EncodedOf("DetectInternetPositiveUtf8", "DetectInternetPositive");
  R.DetectInternetNegative = EncodedOf("DetectInternetNegativeUtf8", "DetectInternetNegative");
  R.DetectInternetInterval = std::max(Int32Of("DetectInternetInterval", 10), 5);
  R.Logging = Int32Of("Logging", 3);
  UnpackLoggingOptions(R);
  R.KeepMaxLogs = Int32Of("KeepMaxLogs", 50);
  R.LogFolder = Str("LogFolder");
  R.LogRealtimeStatusMinutes = Int32Of("LogRealtimeStatusMinutes", -1);
  R.LogRealtimeStatusLevel = Int32Of("LogRealtimeStatusLevel", 0);
  const int64_t EmailOptions = Int64Of("EmailOptions", 2);
  UnpackEmailOptions(R, EmailOptions);
  R.EmailAttachFile = Str("EmailAttachFile");
  LoadMailSettings(R);
  R.DiffTool = Str("DiffTool");

  Checkpoint("LPS3");
  const UnicodeString Temp = ExpandPathVariablesAt(Str("TempPath"), 0);
  if (!Temp.empty()) ProgramTempFolder = Temp;
  R.TempPath = !Temp.empty() ? Temp : CurrentTempFolder();

  Checkpoint("LPS4");
  R.ShutdownWaitSecs = Int32Of("ShutdownWaitSecs", 300);
  R.SchedulerCanPromptForVolumes = Bit(EmailOptions, 10);

  Checkpoint("LPS5");
  UnpackGlobalSettings(R, Int64Of("GlobalSettings", 0));

  Checkpoint("LPS6");
  UnicodeString Remote =
      DecodeSettingText(UnscrambleSettingValue(Ansi("RemoteEditingPasswordUtf8")), true);
  if (Remote.empty())
    Remote = DecodeSettingText(UnscrambleSettingValue(Ansi("RemoteEditingPassword")), false);
  R.RemoteEditingPassword = Remote;
  R.RealtimeKeepAliveSeconds = Int32Of("RealtimeKeepAliveSeconds", -1);
  R.MaxThreadsPerProcess = Int32Of("MaxThreadsPerProcess", 20);
  R.SeparateProcesses = Int32Of("SeparateProcesses", 12);
  R.MultiComProgressInterval = Int32Of("MultiComProgressInterval", 1);
  R.BufSize = ClampBufSize(Int64Of("BufSize", 1024));
  R.iSplitAfterEntries = Trim(Str("NeverSplitJobs")) == u"1"
                             ? 2147483647
                             : std::max<int64_t>(Int64Of("iSplitAfterEntries", 2000000), 10000);
  R.UseGlobalSpeedLimiter = IsYesTextAnsi(Ansi("UseGlobalSpeedLimiter"));

  Checkpoint("LPS7");
  const double Limit = StrToFloatAnySepDef(Str("GlobalSpeedLimit"), -100);
  R.UseGlobalSpeedLimit = Limit > 0;
  R.GlobalSpeedLimit = std::fabs(Limit);

  Checkpoint("LPS8");
  R.UseWindowsAPI = OneOf("UseWindowsAPI");
  R.UserSpecificMutexes = OneOf("UserSpecificMutexes");
  LoadMasks(R);

  Checkpoint("LPS11");
  R.RsyncPath = TextOr("RsyncPath", DefaultRsyncPath);
  R.S3PartSize = Int64Of("S3PartSize", 536870912);
  R.S3MaxUploadThreads = Int32Of("S3MaxUploadThreads", 3);
  R.DatabasePath = ExpandPathVariablesAt(Str("DatabasePath"), 0);
  R.DBServerType = Int32Of("DBServerType", 0);
  R.DBServerUsername = TextOr("DBServerUsername", DefaultDBServerUsername);
  const UnicodeString DBPassword = UnscrambleSettingValueW(Str("DBServerPassword"));
  R.DBServerPassword = DBPassword.empty() ? DefaultDBServerPassword : DBPassword;
  R.DBServerAddress = TextOr("DBServerAddress", DefaultDBServerAddress);
  R.EventLogTypes = ParseEventLogTypes(Str("EventLogTypes"));
  R.CPUAffinity = Int32Of("CPUAffinity", 0);
  // The thread priorities run from idle (0) to time-critical (6).
  const int32_t Priority = Int32Of("ThreadPriority", 3);
  R.ThreadPriority = static_cast<uint8_t>(Priority >= 0 && Priority <= 6 ? Priority : 3);
  R.iRemoteAndCacheScanningThreads = Int32Of("iRemoteAndCacheScanningThreads71", 10);
  R.iLocalScanningThreads = Int32Of("iLocalScanningThreads", 5);
  R.iInternetScanningThreads = Int32Of("iInternetScanningThreads", 3);
  R.iNetworkScanningThreads = Int32Of("iNetworkScanningThreads", 3);

  Target = std::move(R);
  if (auto& Load = ProgramSettingsHost().LoadGroupSpeedLimits) Load();
}

void SaveProgramSettings(const tProgramSettings& R) {
  // Every scrambled form first: one that cannot be made raises before any
  // key is written.
  const UnicodeString DBPassword = R.DBServerPassword;
  const UnicodeString DBScrambled = ScrambleSettingValueW(DBPassword, false);
  const AnsiString Remote =
      ScrambleSettingValue(EncodeSettingText(R.RemoteEditingPassword, 0), false);
  ScrambleSettingValueW(R.EmailSMTPPassword, true);

  PutInt("SchedulerIdleStartup", R.SchedulerIdleStartup);
  Put("DetectInternet", BoolToYN(R.DetectInternet));
  Put("DetectInternetEvenManually", BoolToYN(R.DetectInternetEvenManually));
  PutEncoded("DetectInternetPositiveUtf8", R.DetectInternetPositive);
  PutEncoded("DetectInternetNegativeUtf8", R.DetectInternetNegative);
  PutInt("DetectInternetInterval", R.DetectInternetInterval);
  PutInt("Logging", R.Logging);
  PutInt("KeepMaxLogs", R.KeepMaxLogs);
  if (CommandLineLogFolder.empty() && Str("LockLogFolder").empty()) Put("LogFolder", R.LogFolder);
  PutInt("LogRealtimeStatusMinutes", R.LogRealtimeStatusMinutes);
  PutInt("LogRealtimeStatusLevel", R.LogRealtimeStatusLevel);
  PutInt("EmailOptions", PackEmailOptions(R));
  Put("EmailAttachFile", R.EmailAttachFile);
  SaveMailSettings(R);
  Put("DiffTool", R.DiffTool);
  PutExpandedPath("TempPath", R.TempPath);
  PutInt("ShutdownWaitSecs", R.ShutdownWaitSecs);
  PutInt("GlobalSettings", PackGlobalSettings(R));
  PutAnsi("RemoteEditingPasswordUtf8", Remote);
  PutInt("RealtimeKeepAliveSeconds", R.RealtimeKeepAliveSeconds);
  PutInt("MaxThreadsPerProcess", R.MaxThreadsPerProcess);
  PutInt("SeparateProcesses", R.SeparateProcesses);
  PutInt("MultiComProgressInterval", R.MultiComProgressInterval);
  PutInt("BufSize", R.BufSize);
  PutInt("iSplitAfterEntries", R.iSplitAfterEntries);
  Put("NeverSplitJobs", R.iSplitAfterEntries >= 2147483647 ? u"1" : u"0");
  PutAnsi("UseGlobalSpeedLimiter", BoolToYN2(R.UseGlobalSpeedLimiter));
  Put("GlobalSpeedLimit",
      (R.UseGlobalSpeedLimit ? u"" : u"-") + SettingFloatText(R.GlobalSpeedLimit));
  if (auto& Save = ProgramSettingsHost().SaveGroupSpeedLimits) Save();
  Put("UseWindowsAPI", R.UseWindowsAPI ? u"1" : u"0");
  Put("UserSpecificMutexes", R.UserSpecificMutexes ? u"1" : u"0");
  PutEncoded("GlobalExcludeMasksUtf8", R.GlobalExcludeMasks);
  // A list this version stores is the user's as it stands.
  PutAnsi("GlobalExcludeVersion", "8");
  PutEncoded("NotToZipMasksUtf8", R.NotToZipMasks);
  PutEncoded("NotForPartialMasksUtf8", R.NotForPartialMasks);
  PutInt("MinPartialSize", R.MinPartialSize);
  Put("IncompleteExt", R.IncompleteExt);
  Put("RsyncPath", R.RsyncPath);
  PutInt("S3PartSize", R.S3PartSize);
  PutInt("S3MaxUploadThreads", R.S3MaxUploadThreads);
  PutExpandedPath("DatabasePath", R.DatabasePath);
  PutInt("DBServerType", R.DBServerType);
  Put("DBServerUsername", R.DBServerUsername);
  PutScrambledW("DBServerPassword", DBPassword, DBScrambled);
  Put("DBServerAddress", R.DBServerAddress);
  Put("EventLogTypes", EventLogTypesText(R.EventLogTypes));
  PutInt("CPUAffinity", R.CPUAffinity);
  PutInt("ThreadPriority", R.ThreadPriority);
  PutInt("iRemoteAndCacheScanningThreads71", R.iRemoteAndCacheScanningThreads);
  PutInt("iLocalScanningThreads", R.iLocalScanningThreads);
  PutInt("iInternetScanningThreads", R.iInternetScanningThreads);
  PutInt("iNetworkScanningThreads", R.iNetworkScanningThreads);
}

// ---- The names ----

const std::vector<const char16_t*>& ProgramSettingNames() {
  // Every key of section Main that the program reads, passwords aside.
  static const std::vector<const char16_t*> Names = {u"AccessDataKey",
                                                     u"AllowRealtimeCatchUpSubfolders",
                                                     u"AmazonDriveAPIURL",
                                                     u"AmazonDriveAuthURL",
                                                     u"AmazonDriveTokenURL",
                                                     u"B2AuthURL",
                                                     u"BoxAPIURL",
                                                     u"BoxSessionUploadThreshold",
                                                     u"BoxUploadURL",
                                                     u"BoxWebURL",
                                                     u"BufSize",
                                                     u"CPUAffinity",
                                                     u"CentralTestKey",
                                                     u"CloudRetryWaitLimit",
                                                     u"ConfigAccOnlineConfigURL",
                                                     u"ConfigAccPort",
                                                     u"ConfigAccPrivateKey",
                                                     u"ConfigAccUser",
                                                     u"CreateNewByOpeningExisting",
                                                     u"DBServerAddress",
                                                     u"DBServerType",
                                                     u"DBServerUsername",
                                                     u"DatabasePath",
                                                     u"DetectInternet",
                                                     u"DetectInternetEvenManually",
                                                     u"DetectInternetInterval",
                                                     u"DetectInternetNegative",
                                                     u"DetectInternetNegativeUtf8",
                                                     u"DetectInternetPositive",
                                                     u"DetectInternetPositiveUtf8",
                                                     u"DetectInternetURL",
                                                     u"DiffTool",
                                                     u"DropboxAPIURL",
                                                     u"DropboxAuthURL",
                                                     u"DropboxChunkSize",
                                                     u"DropboxContentURL",
                                                     u"DropboxSessionThreshold",
                                                     u"EmailAttachFile",
                                                     u"EmailImplicitTLS",
                                                     u"EmailOptions",
                                                     u"EmailRecipients",
                                                     u"EmailSASL",
                                                     u"EmailSMTPAuth",
                                                     u"EmailSMTPPort",
                                                     u"EmailSMTPServer",
                                                     u"EmailSMTPUser",
                                                     u"EmailSSLv7",
                                                     u"EmailSenderEmail",
                                                     u"EmailSenderName",
                                                     u"EventLogTypes",
                                                     u"FTPCommand",
                                                     u"FTPRetries",
                                                     u"FTPTimeout",
                                                     u"GlacierEndpoint",
                                                     u"GlacierFirstJobPollSeconds",
                                                     u"GlacierLaterJobPollSeconds",
                                                     u"GlobalExcludeMasks",
                                                     u"GlobalExcludeMasksUtf8",
                                                     u"GlobalExcludeVersion",
                                                     u"GlobalSettings",
                                                     u"GlobalSpeedLimit",
                                                     u"GoogleDriveAPIURL",
                                                     u"GoogleDriveAccountsURL",
                                                     u"GoogleDriveCallbackPort",
                                                     u"GoogleDriveUploadURL",
                                                     u"HubicAPIURL",
                                                     u"IncompleteExt",
                                                     u"IniGUID",
                                                     u"KeepMaxLogs",
                                                     u"LastInternetConnectionCheckUTC",
                                                     u"LastInternetConnectionName",
                                                     u"LastInternetConnectionResult",
                                                     u"LockLogFolder",
                                                     u"LogFolder",
                                                     u"LogRealtimeStatusLevel",
                                                     u"LogRealtimeStatusMinutes",
                                                     u"Logging",
                                                     u"MainEXEName",
                                                     u"MaxThreadsPerProcess",
                                                     u"MediaFireAPIKey",
                                                     u"MediaFireAPIURL",
                                                     u"MediaFireAppID",
                                                     u"MinPartialSize",
                                                     u"MultiComProgressInterval",
                                                     u"NetworkErrorHelpPage",
                                                     u"NetworkMountFolder",
                                                     u"NeverCreateBaseFoldersUnattended",
                                                     u"NeverSplitJobs",
                                                     u"NotForPartialMasks",
                                                     u"NotForPartialMasksUtf8",
                                                     u"NotToZipMasks",
                                                     u"NotToZipMasksUtf8",
                                                     u"OneDriveAPIURL",
                                                     u"OneDriveBITSURL",
                                                     u"OneDriveDELoginURL",
                                                     u"OneDriveDESharepointDomain",
                                                     u"OneDriveDiscoveryURL",
                                                     u"OneDriveFragmentSize",
                                                     u"OneDriveGraphURL",
                                                     u"OneDriveLiveAPIURL",
                                                     u"OneDriveLiveLoginURL",
                                                     u"OneDriveLoginURL",
                                                     u"OneDriveSessionThreshold",
                                                     u"OrangeAPIURL",
                                                     u"OrangeContentURL",
                                                     u"OrangeLoginURL",
                                                     u"ProductName",
                                                     u"RackspaceAuthURL",
                                                     u"RealtimeKeepAliveSeconds",
                                                     u"RsyncPath",
                                                     u"S3MaxUploadThreads",
                                                     u"S3PartSize",
                                                     u"SchedulerIdleStartup",
                                                     u"SeparateProcesses",
                                                     u"ShutdownWaitSecs",
                                                     u"StartupOptionV4",
                                                     u"SugarSyncAPIURL",
                                                     u"SugarSyncAccessKeyId",
                                                     u"SugarSyncApplication",
                                                     u"SugarSyncPageSize",
                                                     u"SugarSyncPrivateAccessKey",
                                                     u"TempPath",
                                                     u"ThreadPriority",
                                                     u"UnattendedDeleteAllIsOK_IfDelPercIs100",
                                                     u"UseGlobalSpeedLimiter",
                                                     u"UseWindowsAPI",
                                                     u"UserSpecificMutexes",
                                                     u"VerifyCopiedFilesWithMD5",
                                                     u"iInternetScanningThreads",
                                                     u"iLocalScanningThreads",
                                                     u"iNetworkScanningThreads",
                                                     u"iRemoteAndCacheScanningThreads71",
                                                     u"iSplitAfterEntries"};
  return Names;
}

UnicodeString ProgramSettingName(const UnicodeString& Key) {
  const UnicodeString K = UpperCase(Key);
  for (const char16_t* N : ProgramSettingNames())
    if (UpperCase(UnicodeString(N)) == K) return N;
  return UnicodeString();
}

// ---- The running program ----

void tProgramSettings::FetchFromProgram() {
  UnpackLoggingOptions(*this);
  TempPath = CurrentTempFolder();
  IncompleteExt = ::IncompleteExt;
  AcceptNewServers = AcceptNewServersSwitch;
  if ((CPUAffinity & 15) == 0) CPUAffinity = 255;
}

void tProgramSettings::ApplyToProgram() {
  Logging = PackLoggingOptions(*this);
  ProgramTempFolder = TempPath;
  SetIncompleteExt(IncompleteExt);
  LogFileListSwitch = FLogFileList;
  TProgramSettingsHost& Host = ProgramSettingsHost();
  if (Host.SetCPUAffinity) Host.SetCPUAffinity(CPUAffinity);
  if (Host.ApplyLogOptCode) Host.ApplyLogOptCode(Logging, true);
  AcceptNewServersSwitch = AcceptNewServers;
}

// ---- Exchange with the web GUI ----

namespace {
void CheckImageSize(int32_t Size) {
  if (Size != ProgramSettingsRecSize)
    throw Exception(u"Rec size must be " + IntToStr(ProgramSettingsRecSize) + u", not " +
                    IntToStr(Size));
}
} // namespace

void CopyProgramSettingsToImage(void* Image, int32_t Size) {
  CheckImageSize(Size);
  ProgramSettings.FetchFromProgram();
  std::memcpy(Image, static_cast<const void*>(&ProgramSettings), ProgramSettingsRecSize);
}

void TakeProgramSettingsFromImage(const void* Image, int32_t Size) {
  CheckImageSize(Size);
  // The image's texts may point at the program record's own texts, so they
  // are copied before the program record drops any.
  tProgramSettings Received;
  Received.ClearStrings();
  std::memcpy(static_cast<void*>(&Received), Image, ProgramSettingsRecSize);
  Received.MakeStringsUnique();
  Received.RecSize = ProgramSettingsRecSize;
  ProgramSettings = std::move(Received);
  ProgramSettings.ApplyToProgram();
  SaveProgramSettings(ProgramSettings);
}
