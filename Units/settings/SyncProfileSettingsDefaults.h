// The program-wide settings record and the one instance every subsystem
// reads without a lock. The record's layout is fixed: the web GUI hands it
// whole (476 bytes, the size in its first field) to the outside web-server
// module and takes it back. Loading, saving and putting it into effect live
// in sync/SyncProfileSharedClass.h; a record that was never loaded holds the
// defaults below (the mask lists stay empty until the first load).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "SysUtils.h"

#pragma pack(push, 1)

// A text field of a packed record: 8 bytes holding the address of the
// text's UTF-16 characters, NUL-terminated; null for an empty text. Texts
// this program makes keep their length in the 8 bytes before the characters.
// The bytes are kept unaligned so the field may sit at any offset.
class TRecordText {
public:
  TRecordText() = default;
  TRecordText(const UnicodeString& S) { Assign(S); }
  TRecordText(const char16_t* S) { Assign(S ? UnicodeString(S) : UnicodeString()); }
  TRecordText(const TRecordText& O) { Assign(O.str()); }
  TRecordText(TRecordText&& O) noexcept { Steal(O); }
  ~TRecordText() { Clear(); }
  TRecordText& operator=(const TRecordText& O) {
    if (this != &O) Assign(O.str());
    return *this;
  }
  TRecordText& operator=(TRecordText&& O) noexcept {
    if (this != &O) {
      Clear();
      Steal(O);
    }
    return *this;
  }
  TRecordText& operator=(const UnicodeString& S) {
    Assign(S);
    return *this;
  }
  TRecordText& operator=(const char16_t* S) {
    Assign(S ? UnicodeString(S) : UnicodeString());
    return *this;
  }

  UnicodeString str() const {
    const char16_t* P = Addr();
    return P ? UnicodeString(P, Length()) : UnicodeString();
  }
  operator UnicodeString() const { return str(); }
  // The NUL-terminated characters ("" for an empty text).
  const char16_t* c_str() const {
    const char16_t* P = Addr();
    return P ? P : u"";
  }
  size_t length() const { return Addr() ? Length() : 0; }
  size_t size() const { return length(); }
  bool empty() const { return length() == 0; }
  bool operator==(const UnicodeString& S) const { return str() == S; }
  bool operator==(const char16_t* S) const { return str() == S; }
  bool operator==(const TRecordText& O) const { return str() == O.str(); }

  // Frees the text; the field is empty afterwards.
  void Clear() {
    if (char16_t* P = Addr()) delete[](P - HeaderChars);
    SetAddr(nullptr);
  }
  // For a field whose bytes were copied raw from another record (an image
  // of the web-server module): takes a private copy of the NUL-terminated
  // text the address points at. The old address belongs to the other side
  // and is not freed, so call this only right after such a raw copy.
  void MakeUnique() {
    const char16_t* P = Addr();
    SetAddr(nullptr);
    if (P) Assign(UnicodeString(P));
  }

private:
  static constexpr size_t HeaderChars = sizeof(uint64_t) / sizeof(char16_t);
  char16_t* Addr() const {
    char16_t* P;
    std::memcpy(&P, FAddr, sizeof(P));
    return P;
  }
  void SetAddr(char16_t* P) { std::memcpy(FAddr, &P, sizeof(P)); }
  size_t Length() const {
    uint64_t L;
    std::memcpy(&L, Addr() - HeaderChars, sizeof(L));
    return static_cast<size_t>(L);
  }
  void Assign(const UnicodeString& S) {
    char16_t* Block = nullptr;
    if (!S.empty()) {
      Block = new char16_t[HeaderChars + S.size() + 1];
      const uint64_t L = S.size();
      std::memcpy(Block, &L, sizeof(L));
      std::memcpy(Block + HeaderChars, S.data(), S.size() * sizeof(char16_t));
      Block[HeaderChars + S.size()] = 0;
    }
    Clear();
    SetAddr(Block ? Block + HeaderChars : nullptr);
  }
  void Steal(TRecordText& O) {
    std::memcpy(FAddr, O.FAddr, sizeof(FAddr));
    O.SetAddr(nullptr);
  }

  unsigned char FAddr[8] = {};
};
static_assert(sizeof(TRecordText) == 8 && alignof(TRecordText) == 1);

// A set of 256 members as 32 bytes, member n in bit n % 8 of byte n / 8.
class TEventLogTypeSet {
public:
  bool test(size_t N) const { return N < 256 && (FBits[N / 8] >> (N % 8) & 1) != 0; }
  TEventLogTypeSet& set(size_t N, bool On = true) {
    if (N < 256) {
      const uint8_t M = static_cast<uint8_t>(1u << (N % 8));
      FBits[N / 8] = static_cast<uint8_t>(On ? FBits[N / 8] | M : FBits[N / 8] & ~M);
    }
    return *this;
  }
  TEventLogTypeSet& reset() {
    std::memset(FBits, 0, sizeof(FBits));
    return *this;
  }
  TEventLogTypeSet& reset(size_t N) { return set(N, false); }
  bool none() const {
    for (uint8_t B : FBits)
      if (B) return false;
    return true;
  }
  static constexpr size_t size() { return 256; }
  bool operator==(const TEventLogTypeSet& O) const {
    return std::memcmp(FBits, O.FBits, sizeof(FBits)) == 0;
  }

private:
  uint8_t FBits[32] = {};
};
static_assert(sizeof(TEventLogTypeSet) == 32 && alignof(TEventLogTypeSet) == 1);

// Members of EventLogTypes (bit numbers).
enum TEventLogType : uint8_t {
  EventLogServiceStartStop = 0,
  EventLogSchedulerStartStop = 1,
  EventLogServiceError = 2,
  EventLogApplicationError = 3,
  EventLogGeneralWarnings = 4,
  EventLogProfileRunStarted = 5,
  EventLogProfileCompletedWithoutE = 6,
  EventLogProfileCompletedWithE = 7,
  EventLogProfileGeneralE = 8,
  EventLogProfileRunWithWarnings = 9,
  EventLogProfileModifiedByUser = 10,
};

// The built-in login of the embedded database engine. Kept as changeable
// program-wide values (the start-up may replace them) so that no code path
// carries the login as a constant; the record's defaults come from here.
inline UnicodeString DefaultDBServerUsername = u"SYSDBA";
inline UnicodeString DefaultDBServerPassword = u"quodpilux";
// Linux has no such machine-wide install folder for rsync; the Debian
// package puts it here.
inline const UnicodeString DefaultRsyncPath = u"/usr/bin/rsync";
inline const UnicodeString DefaultDBServerAddress = u"localhost";

// The fields sit at the record's fixed, mostly unaligned offsets: read a
// number by value (a copy) before handing it to a template that takes a
// reference, such as std::max or a test assertion.
struct tProgramSettings {
  tProgramSettings() = default;

  // Empties every text field.
  void ClearStrings();
  // After a raw copy of an image over a record whose texts were cleared:
  // every text field becomes a private copy (see TRecordText::MakeUnique).
  void MakeStringsUnique();
  // Refreshes what the running program may have changed (sync/).
  void FetchFromProgram();
  // Puts the record into effect in the running program (sync/).
  void ApplyToProgram();

  // Every text field, in record order.
  template <class F> void ForEachText(F Fn) {
    for (TRecordText* T : {&DetectInternetPositive,
                           &DetectInternetNegative,
                           &LogFolder,
                           &EmailAttachFile,
                           &EmailRecipients,
                           &EmailSenderName,
                           &EmailSenderEmail,
                           &EmailSMTPServer,
                           &EmailSMTPPort,
                           &EmailSMTPUser,
                           &EmailSMTPPassword,
                           &DiffTool,
                           &TempPath,
                           &RemoteEditingPassword,
                           &GlobalExcludeMasks,
                           &NotToZipMasks,
                           &ForPartialMasks,
                           &NotForPartialMasks,
                           &IncompleteExt,
                           &RsyncPath,
                           &DatabasePath,
                           &DBServerUsername,
                           &DBServerPassword,
                           &DBServerAddress,
                           &MailSettingsLocation,
                           &GoogleDocsSpreadsheetFormat,
                           &GoogleDocsDocumentFormat,
                           &GoogleDocsPresentationFormat,
                           &GoogleDocsDrawingFormat,
                           &GoogleDocsConvertableTypes})
      Fn(*T);
  }

  int32_t RecSize = 476;                                  // 0
  int32_t SchedulerIdleStartup = 0;                       // 4
  bool DetectInternet = false;                            // 8
  bool DetectInternetEvenManually = false;                // 9
  TRecordText DetectInternetPositive;                     // 10
  TRecordText DetectInternetNegative;                     // 18
  int32_t DetectInternetInterval = 10;                    // 26
  int32_t Logging = 3;                                    // 30
  int32_t LoggingKind = 3;                                // 34: Logging mod 16
  bool FAbbreviatedLogs = false;                          // 38: bit 4 of Logging
  bool FLogTiming = false;                                // 39: bit 5
  bool FLogTimingDetails = false;                         // 40: bit 13
  bool FIPLogging = false;                                // 41: bit 6
  bool FLogRavelmark = false;                             // 42: bit 7
  bool FLogFileList = false;                              // 43: bit 8
  bool FDetailedSecurityLogging = false;                  // 44: bit 9
  bool FLogTimestamps = false;                            // 45: bit 10
  bool FLogShares = false;                                // 46: bit 11
  bool FLogSyntheticDetails = false;                      // 47: bit 12
  bool FDeleteNothingToDoLogs = false;                    // 48: bit 14
  bool FLogSpeedLimit = false;                            // 49: bit 15
  bool FWithThreadCPHistory = false;                      // 50: bit 16
  bool FOutputFileListings = false;                       // 51: bit 17
  int32_t KeepMaxLogs = 50;                               // 52
  TRecordText LogFolder;                                  // 56
  int32_t LogRealtimeStatusMinutes = -1;                  // 64
  int32_t LogRealtimeStatusLevel = 0;                     // 68
  bool Email = false;                                     // 72
  bool EmailEmpty = false;                                // 73
  bool ScheduledEmail = true;                             // 74
  bool ManualEmail = false;                               // 75
  bool EmailLogfile = false;                              // 76
  bool EmailFilteredItems = false;                        // 77
  bool EmailSimpleSubject = false;                        // 78
  bool HTMLEmail = true;                                  // 79
  bool ErrorsNotInDigest = false;                         // 80
  bool EmailDailySummary = false;                         // 81
  bool EmailOnErrorOnly = false;                          // 82
  bool EmailWhenFileReplaced = false;                     // 83
  bool EmailConflict = false;                             // 84
  bool EmailFiles = false;                                // 85
  bool NoEmailIfVolumeMissing = false;                    // 86
  bool NoEmailIfRerunSucceeds = false;                    // 87
  TRecordText EmailAttachFile;                            // 88
  int32_t DigestInterval = 0;                             // 96
  int32_t EmailModeForRetries = 8;                        // 100
  double DailySummaryTime = 0;                            // 104: day fraction
  double FirstDigestTime = 0;                             // 112: day fraction
  TRecordText EmailRecipients;                            // 120
  TRecordText EmailSenderName;                            // 128
  TRecordText EmailSenderEmail;                           // 136
  TRecordText EmailSMTPServer;                            // 144
  TRecordText EmailSMTPPort = u"25";                      // 152
  TRecordText EmailSMTPUser;                              // 160
  TRecordText EmailSMTPPassword;                          // 168: plain in memory, stored scrambled
  int32_t EmailSSL = 6;                                   // 176
  bool EmailSMTPAuth = false;                             // 180
  bool EmailSASL = false;                                 // 181
  bool ExplicitTLS = true;                                // 182
  TRecordText DiffTool;                                   // 183
  TRecordText TempPath;                                   // 191
  int32_t ShutdownWaitSecs = 300;                         // 199
  bool SchedulerCanPromptForVolumes = false;              // 203: bit 10 of EmailOptions
  bool RunViaService = false;                             // 204: bit 2 of GlobalSettings
  bool AllowRemoteEditingViaPipes = false;                // 205: bit 3
  TRecordText RemoteEditingPassword;                      // 206: stored scrambled
  bool FailIfRemoteListingFails = false;                  // 214: bit 6
  int32_t RealtimeKeepAliveSeconds = -1;                  // 215
  bool UseNotificationDialog = false;                     // 219: bit 7
  int32_t MaxThreadsPerProcess = 20;                      // 220
  int32_t SeparateProcesses = 12;                         // 224
  int32_t MultiComProgressInterval = 1;                   // 228
  int64_t BufSize = 1024;                                 // 232: KiB, 1 .. 10240
  int64_t iSplitAfterEntries = 2000000;                   // 240
  bool UseGlobalSpeedLimiter = false;                     // 248
  bool UseGlobalSpeedLimit = false;                       // 249
  double GlobalSpeedLimit = 100;                          // 250: MB/s
  bool UseWindowsAPI = false;                             // 258
  bool SyncIgnoreWeekdays = false;                        // 259: bit 0 of GlobalSettings
  bool SyncForceSeparateMonitors = false;                 // 260: bit 5
  bool UserSpecificMutexes = false;                       // 261
  TRecordText GlobalExcludeMasks;                         // 262
  bool SyncGlobalMasksIgnoreTotally = false;              // 270: bit 4
  TRecordText NotToZipMasks;                              // 271
  TRecordText ForPartialMasks;                            // 279: not stored
  TRecordText NotForPartialMasks;                         // 287
  int64_t MinPartialSize = 524288;                        // 295
  TRecordText IncompleteExt = u".$quorvanta";             // 303
  TRecordText RsyncPath = DefaultRsyncPath;               // 311
  int64_t S3PartSize = 536870912;                         // 319
  int32_t S3MaxUploadThreads = 3;                         // 327
  bool AcceptNewServers = false;                          // 331: not stored ("/ACCEPTSERVER")
  TRecordText DatabasePath;                               // 332
  bool SyncNeverShareDatabase = false;                    // 340: bit 1 of GlobalSettings
  int32_t DBServerType = 0;                               // 341: 0 embedded, 1 local server, 2 TCP
  TRecordText DBServerUsername = DefaultDBServerUsername; // 345
  TRecordText DBServerPassword = DefaultDBServerPassword; // 353: stored scrambled
  TRecordText DBServerAddress = DefaultDBServerAddress;   // 361
  TEventLogTypeSet EventLogTypes;                         // 369
  int32_t CPUAffinity = 0;                                // 401: bit n = processor n
  uint8_t ThreadPriority = 3;                             // 405
  bool GlobalSettingsBit8 = false;                        // 406
  bool GlobalSettingsBit9 = false;                        // 407
  int32_t iRemoteAndCacheScanningThreads = 10;            // 408
  int32_t iLocalScanningThreads = 5;                      // 412
  int32_t iInternetScanningThreads = 3;                   // 416
  int32_t iNetworkScanningThreads = 3;                    // 420
  TRecordText MailSettingsLocation;                       // 424
  bool LoadingMailSettings = false;                       // 432
  bool CloudDocumentFormatsLoaded = false;                // 433
  TRecordText GoogleDocsSpreadsheetFormat;                // 434
  TRecordText GoogleDocsDocumentFormat;                   // 442
  TRecordText GoogleDocsPresentationFormat;               // 450
  TRecordText GoogleDocsDrawingFormat;                    // 458
  TRecordText GoogleDocsConvertableTypes;                 // 466
  bool ConfigRWAllUsers = true;                           // 474: bit 10 of GlobalSettings, inverted
  bool CacheDBsRWAllUsers = true;                         // 475: bit 11, inverted
};
#pragma pack(pop)

constexpr int32_t ProgramSettingsRecSize = 476;
static_assert(sizeof(tProgramSettings) == ProgramSettingsRecSize);
static_assert(offsetof(tProgramSettings, DetectInternetInterval) == 26);
static_assert(offsetof(tProgramSettings, FLogFileList) == 43);
static_assert(offsetof(tProgramSettings, Email) == 72);
static_assert(offsetof(tProgramSettings, EmailAttachFile) == 88);
static_assert(offsetof(tProgramSettings, EmailSSL) == 176);
static_assert(offsetof(tProgramSettings, DiffTool) == 183);
static_assert(offsetof(tProgramSettings, RemoteEditingPassword) == 206);
static_assert(offsetof(tProgramSettings, BufSize) == 232);
static_assert(offsetof(tProgramSettings, GlobalSpeedLimit) == 250);
static_assert(offsetof(tProgramSettings, GlobalExcludeMasks) == 262);
static_assert(offsetof(tProgramSettings, MinPartialSize) == 295);
static_assert(offsetof(tProgramSettings, AcceptNewServers) == 331);
static_assert(offsetof(tProgramSettings, DBServerType) == 341);
static_assert(offsetof(tProgramSettings, EventLogTypes) == 369);
static_assert(offsetof(tProgramSettings, CPUAffinity) == 401);
static_assert(offsetof(tProgramSettings, iRemoteAndCacheScanningThreads) == 408);
static_assert(offsetof(tProgramSettings, MailSettingsLocation) == 424);
static_assert(offsetof(tProgramSettings, GoogleDocsSpreadsheetFormat) == 434);
static_assert(offsetof(tProgramSettings, ConfigRWAllUsers) == 474);

inline void tProgramSettings::ClearStrings() {
  ForEachText([](TRecordText& T) { T.Clear(); });
}

inline void tProgramSettings::MakeStringsUnique() {
  ForEachText([](TRecordText& T) { T.MakeUnique(); });
}

inline tProgramSettings ProgramSettings;

// The per-weekday speed limit of a profile: for each weekday, Monday first,
// a range of the day (fractions of a day) and the limit inside it in MB per
// second (0 = unlimited); Active switches the table on. Packed as it is
// stored in memory elsewhere.
#pragma pack(push, 1)
struct TAdvancedSpeedLimit {
  float FromTimes[7] = {0, 0, 0, 0, 0, 0, 0};
  float ToTimes[7] = {0, 0, 0, 0, 0, 0, 0};
  float MBPerSec[7] = {0, 0, 0, 0, 0, 0, 0};
  bool Active = false;
};
#pragma pack(pop)
static_assert(sizeof(TAdvancedSpeedLimit) == 85);

// The incomplete-file extension ("IncompleteExt" of section "Main", default
// ".$quorvanta") lives with the name-mangling code: IncompleteExt and
// SetIncompleteExt in SyncMangling.h.
