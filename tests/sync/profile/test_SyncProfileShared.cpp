#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BasicsPaths.h"
#include "QVAnsiStringUtils.h"
#include "QVFilenameTools.h"
#include "QVIniFiles.h"
#include "QVScrambler.h"
#include "QVUtilsSettings.h"
#include "Registry.h"
#include "SyncMangling.h"
#include "SyncProfileSharedClass.h"
#include "TestSupport.h"
#include "../../Units/UnitsTestSupport.h"

namespace {

// The offsets of the record's text fields, from the field table.
const size_t TextOffsets[] = {10,  18,  56,  88,  120, 128, 136, 144, 152, 160,
                              168, 183, 191, 206, 262, 271, 279, 287, 303, 311,
                              332, 345, 353, 361, 424, 434, 442, 450, 458, 466};

// The record's fields sit unaligned: GoogleTest takes its arguments by
// reference, so numbers are read out by value first.
template <class T> T Val(T X) {
  return X;
}

const char16_t* SlotText(const std::vector<uint8_t>& Bytes, size_t Offset) {
  const char16_t* P = nullptr;
  std::memcpy(&P, Bytes.data() + Offset, sizeof(P));
  return P;
}

std::vector<uint8_t> BytesOf(const tProgramSettings& R) {
  std::vector<uint8_t> B(sizeof(tProgramSettings));
  std::memcpy(B.data(), static_cast<const void*>(&R), B.size());
  return B;
}

// The record's bytes with its text slots zeroed, and its texts in slot order.
std::vector<uint8_t> NonTextBytes(const tProgramSettings& R) {
  std::vector<uint8_t> B = BytesOf(R);
  for (size_t O : TextOffsets)
    std::memset(B.data() + O, 0, 8);
  return B;
}
std::vector<std::string> TextsOf(const tProgramSettings& R) {
  const std::vector<uint8_t> B = BytesOf(R);
  std::vector<std::string> T;
  for (size_t O : TextOffsets) {
    const char16_t* P = SlotText(B, O);
    T.push_back(P ? UTF8Encode(UnicodeString(P)) : "");
  }
  return T;
}

// Offsets whose bytes differ, for a readable failure.
std::string DiffOffsets(const std::vector<uint8_t>& A, const std::vector<uint8_t>& B) {
  std::string S;
  for (size_t i = 0; i < A.size() && i < B.size(); ++i)
    if (A[i] != B[i]) S += std::to_string(i) + " ";
  return S;
}

void ExpectSameRecord(const tProgramSettings& A, const tProgramSettings& B) {
  const auto BA = NonTextBytes(A), BB = NonTextBytes(B);
  EXPECT_EQ(BA, BB) << "bytes differ at " << DiffOffsets(BA, BB);
  EXPECT_EQ(TextsOf(A), TextsOf(B));
}

// The values the known-answer fixture packs (program_settings_record.py).
void SetFixtureValues(tProgramSettings& R) {
  R.ClearStrings();
  R.RecSize = 476;
  R.SchedulerIdleStartup = 11;
  R.DetectInternet = true;
  R.DetectInternetEvenManually = false;
  R.DetectInternetInterval = 12;
  R.Logging = 0x2A5F3;
  R.LoggingKind = 13;
  bool* LogFlags[] = {&R.FAbbreviatedLogs,
                      &R.FLogTiming,
                      &R.FLogTimingDetails,
                      &R.FIPLogging,
                      &R.FLogRavelmark,
                      &R.FLogFileList,
                      &R.FDetailedSecurityLogging,
                      &R.FLogTimestamps,
                      &R.FLogShares,
                      &R.FLogSyntheticDetails,
                      &R.FDeleteNothingToDoLogs,
                      &R.FLogSpeedLimit,
                      &R.FWithThreadCPHistory,
                      &R.FOutputFileListings};
  for (size_t i = 0; i < std::size(LogFlags); ++i)
    *LogFlags[i] = i % 2 == 0;
  R.KeepMaxLogs = 14;
  R.LogRealtimeStatusMinutes = -15;
  R.LogRealtimeStatusLevel = 16;
  bool* MailFlags[] = {&R.Email,
                       &R.EmailEmpty,
                       &R.ScheduledEmail,
                       &R.ManualEmail,
                       &R.EmailLogfile,
                       &R.EmailFilteredItems,
                       &R.EmailSimpleSubject,
                       &R.HTMLEmail,
                       &R.ErrorsNotInDigest,
                       &R.EmailDailySummary,
                       &R.EmailOnErrorOnly,
                       &R.EmailWhenFileReplaced,
                       &R.EmailConflict,
                       &R.EmailFiles,
                       &R.NoEmailIfVolumeMissing,
                       &R.NoEmailIfRerunSucceeds};
  for (size_t i = 0; i < std::size(MailFlags); ++i)
    *MailFlags[i] = i % 2 == 0;
  R.DigestInterval = 17;
  R.EmailModeForRetries = 18;
  R.DailySummaryTime = 0.75;
  R.FirstDigestTime = 0.3125;
  R.EmailSSL = 4;
  R.EmailSMTPAuth = true;
  R.EmailSASL = false;
  R.ExplicitTLS = true;
  R.ShutdownWaitSecs = 19;
  R.SchedulerCanPromptForVolumes = false;
  R.RunViaService = true;
  R.AllowRemoteEditingViaPipes = false;
  R.FailIfRemoteListingFails = true;
  R.RealtimeKeepAliveSeconds = 20;
  R.UseNotificationDialog = false;
  R.MaxThreadsPerProcess = 21;
  R.SeparateProcesses = 22;
  R.MultiComProgressInterval = 23;
  R.BufSize = 24;
  R.iSplitAfterEntries = 5000000000;
  R.UseGlobalSpeedLimiter = true;
  R.UseGlobalSpeedLimit = false;
  R.GlobalSpeedLimit = 12.5;
  R.UseWindowsAPI = true;
  R.SyncIgnoreWeekdays = false;
  R.SyncForceSeparateMonitors = true;
  R.UserSpecificMutexes = false;
  R.SyncGlobalMasksIgnoreTotally = true;
  R.MinPartialSize = 25;
  R.S3PartSize = 26;
  R.S3MaxUploadThreads = 27;
  R.AcceptNewServers = true;
  R.SyncNeverShareDatabase = false;
  R.DBServerType = 2;
  R.EventLogTypes.reset().set(0).set(3).set(10).set(255);
  R.CPUAffinity = 0x1F;
  R.ThreadPriority = 5;
  R.GlobalSettingsBit8 = true;
  R.GlobalSettingsBit9 = false;
  R.iRemoteAndCacheScanningThreads = 28;
  R.iLocalScanningThreads = 29;
  R.iInternetScanningThreads = 30;
  R.iNetworkScanningThreads = 31;
  R.LoadingMailSettings = true;
  R.CloudDocumentFormatsLoaded = false;
  R.ConfigRWAllUsers = true;
  R.CacheDBsRWAllUsers = false;
}

std::vector<uint8_t> FixtureBytes() {
  const std::string Text = ReadFileText(FixturePath("program_settings_record.hex"));
  std::vector<uint8_t> B;
  std::string Hex;
  for (char C : Text)
    if (std::isxdigit(static_cast<unsigned char>(C))) Hex += C;
  for (size_t i = 0; i + 1 < Hex.size(); i += 2)
    B.push_back(static_cast<uint8_t>(std::stoi(Hex.substr(i, 2), nullptr, 16)));
  return B;
}

TEST(ProgramSettingsRecord, LayoutMatchesTheIndependentlyPackedRecord) {
  tProgramSettings R;
  SetFixtureValues(R);
  const std::vector<uint8_t> Expected = FixtureBytes();
  ASSERT_EQ(Expected.size(), 476u);
  const std::vector<uint8_t> Got = BytesOf(R);
  EXPECT_EQ(Got, Expected) << "bytes differ at " << DiffOffsets(Got, Expected);
}

TEST(ProgramSettingsRecord, TextSlotsPointAtTheirOwnNulTerminatedTexts) {
  tProgramSettings R;
  int N = 0;
  R.ForEachText([&N](TRecordText& T) { T = u"text " + IntToStr(N++) + u" \u00fc"; });
  ASSERT_EQ(N, static_cast<int>(std::size(TextOffsets)));
  const std::vector<std::string> Texts = TextsOf(R);
  for (size_t i = 0; i < Texts.size(); ++i)
    EXPECT_EQ(Texts[i], "text " + std::to_string(i) + " \xc3\xbc") << "offset " << TextOffsets[i];

  // A copy owns its texts: other addresses, the same words, alive after
  // the original is gone.
  auto Copy = std::make_unique<tProgramSettings>(R);
  const auto A = BytesOf(R), B = BytesOf(*Copy);
  for (size_t O : TextOffsets)
    EXPECT_NE(SlotText(A, O), SlotText(B, O)) << O;
  R.ClearStrings();
  for (size_t O : TextOffsets)
    EXPECT_EQ(SlotText(BytesOf(R), O), nullptr) << O;
  EXPECT_EQ(TextsOf(*Copy), Texts);
}

TEST(ProgramSettingsRecord, TextFieldHoldsEmbeddedNulsAndMoves) {
  TRecordText T = UnicodeString(u"a\0b", 3);
  EXPECT_EQ(T.length(), 3u);
  TRecordText M = std::move(T);
  EXPECT_TRUE(T.empty());
  EXPECT_EQ(M.str(), UnicodeString(u"a\0b", 3));
  TRecordText& Same = M;
  M = Same; // self-assignment keeps the text
  EXPECT_EQ(M.length(), 3u);
}

// ---- Packed keys ----

TEST(ProgramSettingsPacking, EveryEmailFlagHasItsBit) {
  struct {
    bool tProgramSettings::*Field;
    int Bit;
  } const Table[] = {{&tProgramSettings::Email, 0},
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
  // All off, HTML on, retry code 8: only the code's bits remain.
  tProgramSettings Off;
  Off.ScheduledEmail = false;
  ASSERT_EQ(PackEmailOptions(Off), 8 * 2048);
  for (const auto& E : Table) {
    tProgramSettings R = Off;
    R.*E.Field = true;
    EXPECT_EQ(PackEmailOptions(R), (int64_t(1) << E.Bit) + 8 * 2048) << E.Bit;
    tProgramSettings U;
    UnpackEmailOptions(U, int64_t(1) << E.Bit);
    EXPECT_TRUE(U.*E.Field) << E.Bit;
  }
  tProgramSettings Plain = Off;
  Plain.HTMLEmail = false;
  EXPECT_EQ(PackEmailOptions(Plain), 17179869184 + 8 * 2048);
}

TEST(ProgramSettingsPacking, EmailOptionsKnownAnswers) {
  tProgramSettings Defaults;
  EXPECT_EQ(PackEmailOptions(Defaults), 2 + 8 * 2048);

  // Bit 34 alone: plain-text mail, every flag off, retry code 8.
  tProgramSettings R;
  UnpackEmailOptions(R, 17179869184);
  EXPECT_FALSE(R.HTMLEmail);
  EXPECT_FALSE(R.ScheduledEmail);
  EXPECT_FALSE(R.Email);
  EXPECT_EQ(Val(R.EmailModeForRetries), 8);
  EXPECT_EQ(PackEmailOptions(R), 17179885568);

  // 07:30 is minute 450; 23:59:50 rounds to minute 1440, which fits the 11
  // bits and reads back as 1.0.
  tProgramSettings T = Defaults;
  T.FirstDigestTime = 0.3125;
  T.DailySummaryTime = (23 * 3600 + 59 * 60 + 50) / 86400.0;
  T.DigestInterval = 24;
  T.EmailModeForRetries = 21;
  const int64_t W = PackEmailOptions(T);
  EXPECT_EQ(W, 2 + 21 * 2048 + 24 * 131072 + int64_t(450) * 8388608 + int64_t(1440) * 68719476736);
  tProgramSettings Back;
  UnpackEmailOptions(Back, W);
  EXPECT_DOUBLE_EQ(Val(Back.FirstDigestTime), 0.3125);
  EXPECT_DOUBLE_EQ(Val(Back.DailySummaryTime), 1.0);
  EXPECT_EQ(Val(Back.DigestInterval), 24);
  EXPECT_EQ(Val(Back.EmailModeForRetries), 21);
}

TEST(ProgramSettingsPacking, GlobalSettingsAndLoggingBits) {
  struct {
    bool tProgramSettings::*Field;
    int Bit;
  } const Global[] = {{&tProgramSettings::SyncIgnoreWeekdays, 0},
                      {&tProgramSettings::SyncNeverShareDatabase, 1},
                      {&tProgramSettings::RunViaService, 2},
                      {&tProgramSettings::AllowRemoteEditingViaPipes, 3},
                      {&tProgramSettings::SyncGlobalMasksIgnoreTotally, 4},
                      {&tProgramSettings::SyncForceSeparateMonitors, 5},
                      {&tProgramSettings::FailIfRemoteListingFails, 6},
                      {&tProgramSettings::UseNotificationDialog, 7},
                      {&tProgramSettings::GlobalSettingsBit8, 8},
                      {&tProgramSettings::GlobalSettingsBit9, 9}};
  tProgramSettings Defaults;
  EXPECT_EQ(PackGlobalSettings(Defaults), 0);
  for (const auto& G : Global) {
    tProgramSettings R;
    R.*G.Field = true;
    EXPECT_EQ(PackGlobalSettings(R), 1 << G.Bit) << G.Bit;
    tProgramSettings U;
    UnpackGlobalSettings(U, 1 << G.Bit);
    EXPECT_TRUE(U.*G.Field) << G.Bit;
  }
  tProgramSettings Closed;
  Closed.ConfigRWAllUsers = false;
  EXPECT_EQ(PackGlobalSettings(Closed), 1024);
  Closed.ConfigRWAllUsers = true;
  Closed.CacheDBsRWAllUsers = false;
  EXPECT_EQ(PackGlobalSettings(Closed), 2048);

  struct {
    bool tProgramSettings::*Field;
    int Bit;
  } const Log[] = {{&tProgramSettings::FAbbreviatedLogs, 4},
                   {&tProgramSettings::FLogTiming, 5},
                   {&tProgramSettings::FIPLogging, 6},
                   {&tProgramSettings::FLogRavelmark, 7},
                   {&tProgramSettings::FLogFileList, 8},
                   {&tProgramSettings::FDetailedSecurityLogging, 9},
                   {&tProgramSettings::FLogTimestamps, 10},
                   {&tProgramSettings::FLogShares, 11},
                   {&tProgramSettings::FLogSyntheticDetails, 12},
                   {&tProgramSettings::FLogTimingDetails, 13},
                   {&tProgramSettings::FDeleteNothingToDoLogs, 14},
                   {&tProgramSettings::FLogSpeedLimit, 15},
                   {&tProgramSettings::FWithThreadCPHistory, 16},
                   {&tProgramSettings::FOutputFileListings, 17}};
  for (const auto& L : Log) {
    tProgramSettings R;
    R.LoggingKind = 19; // only its low four bits count
    R.*L.Field = true;
    EXPECT_EQ(PackLoggingOptions(R), 3 + (1 << L.Bit)) << L.Bit;
    tProgramSettings U;
    U.Logging = 2 + (1 << L.Bit) + (1 << 20);
    UnpackLoggingOptions(U);
    EXPECT_TRUE(U.*L.Field) << L.Bit;
    EXPECT_EQ(Val(U.LoggingKind), 2);
  }
}

TEST(ProgramSettingsPacking, EventLogTypesText) {
  TEventLogTypeSet S;
  S.set(EventLogServiceStartStop).set(EventLogApplicationError).set(EventLogProfileModifiedByUser);
  EXPECT_EQ(EventLogTypesText(S), u"0,3,10");
  EXPECT_EQ(ParseEventLogTypes(u"0,3,10"), S);
  // Entries that are no member are skipped, the others kept.
  EXPECT_EQ(ParseEventLogTypes(u" 3 ,x,,256,-1,0,10"), S);
  EXPECT_TRUE(ParseEventLogTypes(u"").none());
}

// ---- Section Main ----

class ProgramSettingsIni : public ::testing::Test {
protected:
  void SetUp() override {
    RegStoreSetFolders(UTF8Decode(Tmp.File("reguser")), UTF8Decode(Tmp.File("regmachine")));
    RegStoreDropCache();
    SavedKey = SettingsRegistryKey;
    SettingsRegistryKey = u"Software\\QVSettingsTest";
    QVUseIniWrite = new TQVIniFile(UTF8Decode(IniName()));
    QVUseIniRead = nullptr;
  }
  void TearDown() override {
    DoneQVUtilsSettings();
    RegStoreSetFolders(u"", u"");
    RegStoreDropCache();
    SettingsRegistryKey = SavedKey;
    ProgramTempFolder = SavedTemp;
    SetIncompleteExt(SavedExt);
    ProgramSettings = SavedProgram;
    ProgramSettingsHost() = TProgramSettingsHost();
  }
  std::string IniName() const { return Tmp.File("cfg.ini"); }
  void Set(const char* Key, const std::string& Value) {
    QVUseIniWrite->WriteString("Main", Key, Value);
  }
  std::string Raw(const char* Key) const {
    return QVUseIniWrite->ReadString("Main", Key, "<none>");
  }
  tProgramSettings Loaded() {
    tProgramSettings R;
    LoadProgramSettings(R);
    return R;
  }

  TempDir Tmp{"qv_progset"};
  UnicodeString SavedKey, SavedTemp = ProgramTempFolder, SavedExt = IncompleteExt;
  tProgramSettings SavedProgram = ProgramSettings;
};

// Every stored field differs from its default.
void SetEveryProgramSetting(tProgramSettings& R) {
  R.SchedulerIdleStartup = 7;
  R.DetectInternet = true;
  R.DetectInternetEvenManually = true;
  R.DetectInternetPositive = u"ping ok \u00fc";
  R.DetectInternetNegative = u"no\r\nroute";
  R.DetectInternetInterval = 17;
  R.Logging = 0x2A5F5;
  UnpackLoggingOptions(R);
  R.KeepMaxLogs = 9;
  R.LogFolder = u"/var/log/qv";
  R.LogRealtimeStatusMinutes = 30;
  R.LogRealtimeStatusLevel = 2;
  for (bool* F :
       {&R.Email, &R.EmailEmpty, &R.ManualEmail, &R.EmailLogfile, &R.EmailFilteredItems,
        &R.EmailSimpleSubject, &R.ErrorsNotInDigest, &R.EmailDailySummary, &R.EmailOnErrorOnly,
        &R.EmailWhenFileReplaced, &R.EmailConflict, &R.EmailFiles, &R.NoEmailIfVolumeMissing,
        &R.NoEmailIfRerunSucceeds, &R.SchedulerCanPromptForVolumes})
    *F = true;
  R.ScheduledEmail = false;
  R.HTMLEmail = false;
  R.EmailAttachFile = u"/srv/att.pdf";
  R.DigestInterval = 13;
  R.EmailModeForRetries = 21;
  R.DailySummaryTime = 1290 / 1440.0;
  R.FirstDigestTime = 450 / 1440.0;
  R.EmailRecipients = u"a@x.org,b@x.org";
  R.EmailSenderName = u"Backup Box";
  R.EmailSenderEmail = u"qv@x.org";
  R.EmailSMTPServer = u"smtp.x.org";
  R.EmailSMTPPort = u"587";
  R.EmailSMTPUser = u"mailer";
  R.EmailSMTPPassword = u"s3cr3t-Mail";
  R.EmailSSL = 5;
  R.EmailSMTPAuth = true;
  R.EmailSASL = true;
  R.ExplicitTLS = false;
  R.DiffTool = u"/usr/bin/meld";
  R.TempPath = u"/tmp/qv-settings-temp";
  R.ShutdownWaitSecs = 45;
  for (bool* F : {&R.RunViaService, &R.AllowRemoteEditingViaPipes, &R.FailIfRemoteListingFails,
                  &R.UseNotificationDialog, &R.UseGlobalSpeedLimiter, &R.UseGlobalSpeedLimit,
                  &R.UseWindowsAPI, &R.SyncIgnoreWeekdays, &R.SyncForceSeparateMonitors,
                  &R.UserSpecificMutexes, &R.SyncGlobalMasksIgnoreTotally,
                  &R.SyncNeverShareDatabase, &R.GlobalSettingsBit8, &R.GlobalSettingsBit9})
    *F = true;
  R.RemoteEditingPassword = u"rem-p\u00e4ssword";
  R.RealtimeKeepAliveSeconds = 90;
  R.MaxThreadsPerProcess = 7;
  R.SeparateProcesses = 4;
  R.MultiComProgressInterval = 3;
  R.BufSize = 2048;
  R.iSplitAfterEntries = 300000;
  R.GlobalSpeedLimit = 12.5;
  R.IncompleteExt = u".partial";
  R.GlobalExcludeMasks = u"*.bak\r\n*.tmp;*.partial";
  R.NotToZipMasks = u"*.zip";
  R.NotForPartialMasks = u"*.iso";
  R.MinPartialSize = 1048576;
  R.RsyncPath = u"/opt/rsync";
  R.S3PartSize = 104857600;
  R.S3MaxUploadThreads = 6;
  R.DatabasePath = u"/var/lib/qv/db";
  R.DBServerType = 2;
  R.DBServerUsername = u"qvuser";
  R.DBServerPassword = u"db-Secret9";
  R.DBServerAddress = u"db.example";
  R.EventLogTypes.set(0).set(3).set(10);
  R.CPUAffinity = 6;
  R.ThreadPriority = 1;
  R.iRemoteAndCacheScanningThreads = 11;
  R.iLocalScanningThreads = 6;
  R.iInternetScanningThreads = 4;
  R.iNetworkScanningThreads = 2;
  R.ConfigRWAllUsers = false;
  R.CacheDBsRWAllUsers = false;
}

TEST_F(ProgramSettingsIni, EveryKeyOfMainRoundTrips) {
  tProgramSettings R;
  SetEveryProgramSetting(R);
  SaveProgramSettings(R);
  tProgramSettings Back = Loaded();
  tProgramSettings Expected = R;
  Expected.MailSettingsLocation = UTF8Decode(IniName());
  ExpectSameRecord(Back, Expected);

  // The stored forms.
  EXPECT_EQ(Raw("EmailSSLv7"), "15");
  EXPECT_EQ(Raw("EmailImplicitTLS"), "Y");
  EXPECT_EQ(Raw("EmailSMTPAuth"), "Y");
  EXPECT_EQ(Raw("NeverSplitJobs"), "0");
  EXPECT_EQ(Raw("GlobalSpeedLimit"), "12.5");
  EXPECT_EQ(Raw("EventLogTypes"), "0,3,10");
  EXPECT_EQ(Raw("UseWindowsAPI"), "1");
  EXPECT_EQ(Raw("UseGlobalSpeedLimiter"), "Y");
  EXPECT_EQ(Raw("GlobalSettings"), std::to_string(0x3FF | 0xC00));
  EXPECT_EQ(Raw("Logging"), std::to_string(0x2A5F5));
  EXPECT_EQ(Raw("iRemoteAndCacheScanningThreads71"), "11");
  EXPECT_EQ(Raw("DetectInternetPositive"), "<none>"); // older keys are never written
  // The program took the temporary folder and the incomplete extension.
  EXPECT_EQ(ProgramTempFolder, u"/tmp/qv-settings-temp");
  EXPECT_EQ(IncompleteExt, u".partial");
}

// "SET" stores only names the program reads: every key a save writes is
// one, under its stored spelling, in any case; the passwords are not.
TEST_F(ProgramSettingsIni, EveryKeyASaveWritesIsAKnownName) {
  tProgramSettings R;
  SetEveryProgramSetting(R);
  SaveProgramSettings(R);
  TStringList Keys;
  QVUseIniWrite->ReadSection("Main", &Keys);
  ASSERT_GT(Keys.Count(), 40);
  for (int32_t i = 0; i < Keys.Count(); ++i) {
    const UnicodeString K = Keys.Strings(i);
    if (K.find(u"Password") != UnicodeString::npos) {
      EXPECT_EQ(ProgramSettingName(K), u"") << UTF8Encode(K);
      continue;
    }
    EXPECT_EQ(ProgramSettingName(K), K) << UTF8Encode(K);
    EXPECT_EQ(ProgramSettingName(UpperCase(K)), K) << UTF8Encode(K);
  }
  EXPECT_EQ(ProgramSettingName(u"LogFoldr"), u"");
}

TEST_F(ProgramSettingsIni, EmptyConfigurationGivesTheDefaults) {
  ProgramTempFolder = u"/tmp/qv-current";
  const tProgramSettings R = Loaded();
  tProgramSettings Expected;
  Expected.TempPath = u"/tmp/qv-current";
  Expected.EmailSenderName = ProgramProductName;
  Expected.MailSettingsLocation = UTF8Decode(IniName());
  Expected.GlobalExcludeMasks = DefaultGlobalExcludeMasks();
  Expected.NotToZipMasks = u"(none)";
  Expected.NotForPartialMasks = u"*.jpg;*.gif;*.doc;*.xls;*.docx;*.xlsx;*.zip;*.ini;*.txt";
  ExpectSameRecord(R, Expected);
  EXPECT_EQ(R.GlobalExcludeMasks.str(), u"\\$RECYCLE.BI*;\\RECYCLER;\\System Volume Information\r\n"
                                        u"Temporary Internet Files\r\n.DS_Store;Thumbs.db\r\n"
                                        u"Incoming Quorvanta Packages");
  EXPECT_FALSE(R.UseGlobalSpeedLimit);
  EXPECT_EQ(Val(R.GlobalSpeedLimit), 100);
  // Both addresses empty: the account keys are written to Main; the mask
  // defaults are not.
  EXPECT_EQ(Raw("EmailSMTPPort"), "25");
  EXPECT_EQ(Raw("EmailSSLv7"), "16");
  EXPECT_EQ(Raw("EmailImplicitTLS"), "N");
  EXPECT_EQ(Raw("GlobalExcludeMasksUtf8"), "<none>");
}

TEST_F(ProgramSettingsIni, ValuesOutsideTheirBounds) {
  using TGet = int64_t (*)(const tProgramSettings&);
  const TGet BufSize = [](const tProgramSettings& R) -> int64_t { return R.BufSize; };
  const TGet iSplitAfterEntries = [](const tProgramSettings& R) -> int64_t {
    return R.iSplitAfterEntries;
  };
  const TGet DetectInternetInterval = [](const tProgramSettings& R) -> int64_t {
    return R.DetectInternetInterval;
  };
  const TGet SchedulerIdleStartup = [](const tProgramSettings& R) -> int64_t {
    return R.SchedulerIdleStartup;
  };
  const TGet KeepMaxLogs = [](const tProgramSettings& R) -> int64_t { return R.KeepMaxLogs; };
  const TGet EmailSSL = [](const tProgramSettings& R) -> int64_t { return R.EmailSSL; };
  const TGet EmailModeForRetries = [](const tProgramSettings& R) -> int64_t {
    return R.EmailModeForRetries;
  };
  struct {
    const char* Key;
    const char* Value;
    TGet Field;
    int64_t Expected;
  } const Table[] = {
      {"BufSize", "0", BufSize, 1},
      {"BufSize", "20000", BufSize, 10240},
      {"BufSize", "many", BufSize, 1024},
      {"iSplitAfterEntries", "500", iSplitAfterEntries, 10000},
      {"iSplitAfterEntries", "x", iSplitAfterEntries, 2000000},
      {"DetectInternetInterval", "2", DetectInternetInterval, 5},
      {"SchedulerIdleStartup", "-3", SchedulerIdleStartup, 0},
      {"KeepMaxLogs", "9999999999", KeepMaxLogs, 50},
      {"EmailSSLv7", "10", EmailSSL, 0},
      {"EmailSSLv7", "16", EmailSSL, 6},
      {"EmailSSLv7", "3", EmailSSL, 6},
      {"EmailSSLv7", "TLS", EmailSSL, 6},
      {"EmailOptions", "junk", EmailModeForRetries, 8},
  };
  for (const auto& T : Table) {
    Set(T.Key, T.Value);
    const tProgramSettings R = Loaded();
    EXPECT_EQ(T.Field(R), T.Expected) << T.Key << "=" << T.Value;
    QVUseIniWrite->DeleteKey("Main", T.Key);
  }
  for (const char* P : {"x", "9", "-1", "6"}) {
    Set("ThreadPriority", P);
    EXPECT_EQ(Loaded().ThreadPriority, std::string(P) == "6" ? 6 : 3) << P;
  }
  Set("EmailOptions", "junk");
  EXPECT_TRUE(Loaded().ScheduledEmail);
}

TEST_F(ProgramSettingsIni, NeverSplitJobsAndTheSpeedLimitSign) {
  Set("NeverSplitJobs", "1");
  Set("iSplitAfterEntries", "500");
  Set("GlobalSpeedLimit", "-5");
  tProgramSettings R = Loaded();
  EXPECT_EQ(Val(R.iSplitAfterEntries), 2147483647);
  EXPECT_FALSE(R.UseGlobalSpeedLimit);
  EXPECT_EQ(Val(R.GlobalSpeedLimit), 5);
  SaveProgramSettings(R);
  EXPECT_EQ(Raw("NeverSplitJobs"), "1");
  EXPECT_EQ(Raw("GlobalSpeedLimit"), "-5");
}

// The masks older versions kept for the program's work files ("*.$$$" and
// the incomplete extension's) passed over a user's files of those names:
// a list of an older version loses them once, whatever else it holds; a
// list this version stored keeps what the user put in it.
TEST_F(ProgramSettingsIni, OldExcludeListsLoseTheWorkFileMasksOnce) {
  Set("IncompleteExt", ".part");
  const struct {
    const char* Stored;
    const char16_t* Loaded;
  } Cases[] = {
      {"*.bak;", u"*.bak;"},
      {"*.bak;*.$$$", u"*.bak"},
      {"*.$$$;*.bak", u"*.bak"},
      {"a;*.PART;b", u"a;b"},
      {"\\$RECYCLE.BI*\r\n.DS_Store;Thumbs.db;*.$$$\r\n*.part\r\nIncoming",
       u"\\$RECYCLE.BI*\r\n.DS_Store;Thumbs.db\r\nIncoming"},
      {"*.old\r\n*.$$$\r\n", u"*.old\r\n"},
      {"*.old\r\n*.$$$", u"*.old"},
      {"notes.$$$;*.$$$x;*.part.txt", u"notes.$$$;*.$$$x;*.part.txt"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Stored);
    QVUseIniWrite->DeleteKey("Main", "GlobalExcludeVersion");
    Set("GlobalExcludeMasksUtf8", EncodeSettingText(UTF8Decode(C.Stored), 0));
    EXPECT_EQ(Loaded().GlobalExcludeMasks.str(), C.Loaded);
    EXPECT_EQ(Raw("GlobalExcludeVersion"), "8");
    // Once: the user may put them back.
    Set("GlobalExcludeMasksUtf8", "*.$$$");
    EXPECT_EQ(Loaded().GlobalExcludeMasks.str(), u"*.$$$");
  }
  // Version 7 lists lose them too.
  Set("GlobalExcludeMasksUtf8", "*.keep;*.$$$");
  Set("GlobalExcludeVersion", "7");
  EXPECT_EQ(Loaded().GlobalExcludeMasks.str(), u"*.keep");
}

// The default exclude list leaves the program's work files to their mark:
// none of the incomplete extension, whichever this configuration sets.
TEST_F(ProgramSettingsIni, DefaultMasksLeaveWorkFileNamesAlone) {
  Set("IncompleteExt", ".part");
  const tProgramSettings R = Loaded();
  for (const char16_t* Mask : {u"*.part", u"*.$$$", u"$quorvanta"})
    EXPECT_EQ(R.GlobalExcludeMasks.str().find(Mask), UnicodeString::npos) << UTF8Encode(Mask);
  EXPECT_EQ(R.IncompleteExt.str(), u".part");
}

TEST_F(ProgramSettingsIni, UnreadableConfigurationRaisesAndKeepsTheRecord) {
  DoneQVUtilsSettings();
  const std::string Dir = Tmp.File("cfgdir.ini");
  ASSERT_EQ(mkdir(Dir.c_str(), 0700), 0);
  QVUseIniWrite = new TQVIniFile(UTF8Decode(Dir));
  QVUseIniRead = nullptr;
  tProgramSettings R;
  SetEveryProgramSetting(R);
  const tProgramSettings Before = R;
  try {
    LoadProgramSettings(R);
    FAIL() << "no error";
  } catch (const Exception& E) {
    EXPECT_NE(UTF8Encode(E.Message()).find("cfgdir.ini"), std::string::npos) << U8(E.Message());
  }
  ExpectSameRecord(R, Before);
}

TEST_F(ProgramSettingsIni, PathVariablesStayStored) {
  EnvVarScope Env("QV_SETTINGS_TEST_ROOT", "/srv/qvroot");
  Set("DatabasePath", "%QV_SETTINGS_TEST_ROOT%/db");
  tProgramSettings R = Loaded();
  EXPECT_EQ(R.DatabasePath.str(), u"/srv/qvroot/db");
  SaveProgramSettings(R);
  EXPECT_EQ(Raw("DatabasePath"), "%QV_SETTINGS_TEST_ROOT%/db");
  R.DatabasePath = u"/elsewhere";
  SaveProgramSettings(R);
  EXPECT_EQ(Raw("DatabasePath"), "/elsewhere");
}

TEST_F(ProgramSettingsIni, DatabaseLoginDefaultIsASetting) {
  EXPECT_EQ(Loaded().DBServerUsername.str(), u"SYSDBA");
  EXPECT_EQ(Loaded().DBServerPassword.str(), u"quodpilux");
  const UnicodeString OldUser = DefaultDBServerUsername, OldPassword = DefaultDBServerPassword;
  DefaultDBServerUsername = u"qvdb";
  DefaultDBServerPassword = u"other";
  const tProgramSettings R = Loaded();
  DefaultDBServerUsername = OldUser;
  DefaultDBServerPassword = OldPassword;
  EXPECT_EQ(R.DBServerUsername.str(), u"qvdb");
  EXPECT_EQ(R.DBServerPassword.str(), u"other");
  EXPECT_EQ(R.DBServerAddress.str(), u"localhost");
}

// ---- Passwords ----

TEST_F(ProgramSettingsIni, PasswordsAreStoredScrambledAndNeverInALogLine) {
  ConsoleCapture Console;
  ThreadLogCapture Log(Tmp.File("run.log"));
  tProgramSettings R;
  SetEveryProgramSetting(R);
  SaveProgramSettings(R);
  const std::string Stored = ReadFileText(IniName());
  const char* const Secrets[] = {"s3cr3t-Mail", "db-Secret9", "rem-p"};
  for (const char* S : Secrets)
    EXPECT_EQ(Stored.find(S), std::string::npos) << S;
  // The stored forms are the scrambler's own.
  EXPECT_EQ(Raw("DBServerPassword"), UTF8Encode(ScrambleSettingValueW(u"db-Secret9", false)));
  EXPECT_EQ(UnscrambleSettingValue(Raw("EmailSMTPPassword")), "s3cr3t-Mail");
  EXPECT_EQ(DecodeSettingText(UnscrambleSettingValue(Raw("RemoteEditingPasswordUtf8")), true),
            u"rem-p\u00e4ssword");
  // An unchanged password keeps its stored form (the filler is random).
  const std::string Before = Raw("EmailSMTPPassword");
  SaveProgramSettings(R);
  EXPECT_EQ(Raw("EmailSMTPPassword"), Before);
  tProgramSettings Back = Loaded();
  EXPECT_EQ(Back.EmailSMTPPassword.str(), u"s3cr3t-Mail");

  // A configuration that cannot be written: the failures name key and file.
  DoneQVUtilsSettings();
  ASSERT_TRUE(WriteFileText(Tmp.File("plainfile"), "x"));
  QVUseIniWrite = new TQVIniFile(UTF8Decode(Tmp.File("plainfile/cfg.ini")));
  QVUseIniRead = nullptr;
  SaveProgramSettings(R);
  LoadMailSettings(Back);
  const std::string Lines = Console.Text() + Log.Text();
  EXPECT_NE(Lines.find("EmailSMTPPassword"), std::string::npos) << Lines;
  for (const char* S : Secrets)
    EXPECT_EQ(Lines.find(S), std::string::npos) << S;
  for (const char* S : {"s3cr3t-Mail", "db-Secret9"}) {
    EXPECT_EQ(Lines.find(UTF8Encode(ScrambleSettingValueW(U(S), false))), std::string::npos);
  }
}

TEST_F(ProgramSettingsIni, PasswordTooLongForTheScramblerWritesNothing) {
  tProgramSettings R;
  R.DBServerPassword = UnicodeString(10000, u'p');
  EXPECT_THROW(SaveProgramSettings(R), ERangeError);
  EXPECT_EQ(ReadFileText(IniName()), "");
}

// ---- Mail account ----

TEST_F(ProgramSettingsIni, MailAccountConversions) {
  Set("EmailRecipients", "x@y.org");
  Set("EmailSMTPPort", "\t 465");
  Set("EmailSMTPPassword", UTF8Encode(ScrambleSettingValueW(u"  pw", true)));
  Set("EmailImplicitTLS", "Y");
  Set("EmailSMTPAuth", "j");
  tProgramSettings R = Loaded();
  EXPECT_EQ(R.EmailSMTPPort.str(), u"465");
  EXPECT_EQ(R.EmailSMTPPassword.str(), u"pw");
  EXPECT_FALSE(R.ExplicitTLS);
  EXPECT_TRUE(R.EmailSMTPAuth);
  EXPECT_EQ(R.EmailSenderName.str(), ProgramProductName);
  SaveMailSettings(R);
  EXPECT_EQ(Raw("EmailImplicitTLS"), "Y");
  EXPECT_EQ(Raw("EmailSMTPAuth"), "Y");
}

TEST_F(ProgramSettingsIni, AccountUnderTheRegistryKeyMovesToMainOnce) {
  {
    TRegistry Reg;
    Reg.SetRootKey(SettingsRegistryRoot);
    ASSERT_TRUE(Reg.OpenKey(SettingsRegistryKey, true));
    Reg.WriteString(u"EmailRecipients", u"old@x.org");
    Reg.WriteString(u"EmailSMTPServer", u"mail.old");
    Reg.WriteString(u"EmailSMTPPassword", ScrambleSettingValueW(u"legacy-pw", true));
    Reg.WriteString(u"EmailSSLv7", u"13");
  }
  tProgramSettings First = Loaded();
  EXPECT_EQ(First.EmailRecipients.str(), u"old@x.org");
  EXPECT_EQ(First.EmailSMTPServer.str(), u"mail.old");
  EXPECT_EQ(First.EmailSMTPPassword.str(), u"legacy-pw");
  EXPECT_EQ(Val(First.EmailSSL), 3);
  EXPECT_EQ(First.MailSettingsLocation.str(), u"Registry");
  EXPECT_EQ(Raw("EmailRecipients"), "old@x.org");
  EXPECT_EQ(Raw("EmailSSLv7"), "13");
  {
    TRegistry Reg;
    Reg.SetRootKey(SettingsRegistryRoot);
    ASSERT_TRUE(Reg.OpenKey(SettingsRegistryKey, false));
    Reg.WriteString(u"EmailRecipients", u"changed@x.org");
  }
  tProgramSettings Second = Loaded();
  EXPECT_EQ(Second.EmailRecipients.str(), u"old@x.org");
  EXPECT_EQ(Second.EmailSMTPPassword.str(), u"legacy-pw");
  EXPECT_EQ(Second.MailSettingsLocation.str(), UTF8Decode(IniName()));
}

TEST_F(ProgramSettingsIni, NestedMailLoadDoesNothing) {
  Set("EmailRecipients", "x@y.org");
  tProgramSettings R;
  R.LoadingMailSettings = true;
  LoadMailSettings(R);
  EXPECT_TRUE(R.EmailRecipients.empty());
  R.LoadingMailSettings = false;
  LoadMailSettings(R);
  EXPECT_EQ(R.EmailRecipients.str(), u"x@y.org");
  EXPECT_FALSE(R.LoadingMailSettings);
}

// ---- The running program and the web GUI ----

TEST_F(ProgramSettingsIni, FetchAndApply) {
  int32_t Affinity = -1, LogCode = -1;
  bool Reset = false;
  ProgramSettingsHost().SetCPUAffinity = [&](int32_t M) { Affinity = M; };
  ProgramSettingsHost().ApplyLogOptCode = [&](int32_t C, bool R) {
    LogCode = C;
    Reset = R;
  };
  tProgramSettings R;
  R.LoggingKind = 18;
  R.FLogFileList = true;
  R.FOutputFileListings = true;
  R.TempPath = u"/tmp/qv-applied";
  R.IncompleteExt = u".inc";
  R.CPUAffinity = 16;
  R.AcceptNewServers = true;
  R.ApplyToProgram();
  EXPECT_EQ(Val(R.Logging), 2 + 256 + 131072);
  EXPECT_EQ(LogCode, Val(R.Logging));
  EXPECT_TRUE(Reset);
  EXPECT_EQ(Affinity, 16);
  EXPECT_EQ(ProgramTempFolder, u"/tmp/qv-applied");
  EXPECT_EQ(IncompleteExt, u".inc");
  EXPECT_TRUE(LogFileListSwitch);
  EXPECT_TRUE(AcceptNewServersSwitch);

  tProgramSettings F;
  F.Logging = 4 + 32;
  F.CPUAffinity = 16;
  F.FetchFromProgram();
  EXPECT_EQ(Val(F.LoggingKind), 4);
  EXPECT_TRUE(F.FLogTiming);
  EXPECT_EQ(F.TempPath.str(), u"/tmp/qv-applied");
  EXPECT_EQ(F.IncompleteExt.str(), u".inc");
  EXPECT_TRUE(F.AcceptNewServers);
  EXPECT_EQ(Val(F.CPUAffinity), 255);
  F.CPUAffinity = 2;
  F.FetchFromProgram();
  EXPECT_EQ(Val(F.CPUAffinity), 2);
  LogFileListSwitch = false;
  AcceptNewServersSwitch = false;
}

TEST_F(ProgramSettingsIni, WebGuiImageRoundTrip) {
  std::vector<uint8_t> Image(476);
  try {
    CopyProgramSettingsToImage(Image.data(), 475);
    FAIL() << "no error";
  } catch (const Exception& E) {
    EXPECT_EQ(E.Message(), u"Rec size must be 476, not 475");
  }
  EXPECT_THROW(TakeProgramSettingsFromImage(Image.data(), 477), Exception);

  ProgramSettings.DiffTool = u"/usr/bin/diff";
  CopyProgramSettingsToImage(Image.data(), 476);
  EXPECT_EQ(UnicodeString(SlotText(Image, 183)), u"/usr/bin/diff");
  // The image handed back as it came: its texts point at the program
  // record's own ones.
  TakeProgramSettingsFromImage(Image.data(), 476);
  EXPECT_EQ(ProgramSettings.DiffTool.str(), u"/usr/bin/diff");
  EXPECT_EQ(Raw("DiffTool"), "/usr/bin/diff");

  // An image whose texts belong to the sender: the program keeps copies.
  auto Sender = std::make_unique<tProgramSettings>();
  SetEveryProgramSetting(*Sender);
  std::memcpy(Image.data(), static_cast<const void*>(Sender.get()), 476);
  TakeProgramSettingsFromImage(Image.data(), 476);
  const auto Mine = BytesOf(ProgramSettings);
  for (size_t O : TextOffsets)
    if (SlotText(Image, O)) {
      EXPECT_NE(SlotText(Mine, O), SlotText(Image, O)) << O;
    }
  tProgramSettings Expected = *Sender;
  Sender.reset();
  Expected.Logging = PackLoggingOptions(Expected);
  ExpectSameRecord(ProgramSettings, Expected);
  EXPECT_EQ(Raw("DBServerUsername"), "qvuser");
  EXPECT_EQ(IncompleteExt, u".partial");
}

} // namespace
