// The program settings as the browser reads and posts them: every key in its
// order against texts written by hand, posted values read back from the
// configuration file, and what a post must not do.
#include <gtest/gtest.h>

#include "app/AppTestSupport.h"
#include "DateUtils.h"
#include "QVAnsiStringUtils.h"
#include "SyncMangling.h"
#include "SyncProfileSharedClass.h"
#include "WebEndpoints.h"
#include "WebJson.h"
#include "WebProgramSettings.h"
#include "WebRequest.h"
#include "WebSession.h"

namespace {

// Runs the program settings' JSON both ways against a temporary configuration: ProgramSettingsJson
// writes the global ProgramSettings as the reply, and TakeProgramSettingsJson applies a posted
// text to it and to the file. Tests set the global, post through Post or PostError, and read the
// result with Stored, which loads a fresh record from the file. Temp folder, incomplete extension
// and the accept-new-servers switch are globals outside that record, so the fixture sets and puts
// them back separately.
class WebProgramSettingsTest : public AppIniTest {
protected:
  // The base must be set up first, because Tmp supplies the path used below. Both old values are
  // copied before they are overwritten, or TearDown would restore the test's own values.
  void SetUp() override {
    AppIniTest::SetUp();
    SavedTemp = ProgramTempFolder;
    SavedExt = IncompleteExt;
    // The reply shows this folder as TempPath and the extension as IncompleteExtension, so both
    // need known values for the comparison with the full reply text.
    ProgramTempFolder = UTF8Decode(Tmp.File("tmp"));
    SetIncompleteExt(u".part");
    AcceptNewServersSwitch = false;
    // A default-built record gives every test the same start. The full reply text also relies on
    // it, for instance for "iShutdownWait":"300", which no test line sets beforehand.
    ProgramSettings = tProgramSettings();
  }
  // Undoes what SetUp and the posts did to process-wide state: a post can change the extension and
  // the switch as well as the record. Sessions are dropped too, so that a token made by one test
  // is not found by the next.
  void TearDown() override {
    ProgramSettings = tProgramSettings();
    ProgramTempFolder = SavedTemp;
    SetIncompleteExt(SavedExt);
    AcceptNewServersSwitch = false;
    WebSessions().Clear();
    AppIniTest::TearDown();
  }
  // The record as the configuration file holds it now.
  tProgramSettings Stored() {
    // Loading into a new record keeps the check independent of ProgramSettings: a value that
    // reached only the memory and not the file shows up as a difference.
    tProgramSettings R;
    LoadProgramSettings(R);
    return R;
  }
  // Tls says whether the post counts as having come over TLS. With the default of false, a changed
  // RsyncPath or AcceptNewServers is refused.
  void Post(const std::string& Json, bool Tls = false) { TakeProgramSettingsJson(Json, Tls); }
  // Turns a refusal into its message. An accepted post gives "(none)", so a row that expects an
  // error fails visibly instead of passing unnoticed.
  std::string PostError(const std::string& Json, bool Tls = false) {
    try {
      Post(Json, Tls);
    } catch (const Exception& E) {
      return UTF8Encode(E.Message());
    }
    return "(none)";
  }
  // Hold the two globals' former values from SetUp to TearDown.
  UnicodeString SavedTemp, SavedExt;
};

// Puts a backslash before each slash, as the reply's JSON text has it. After the insert at P the
// slash stands at P + 1, so the search goes on at P + 2; a smaller step would find the same slash
// again without end. "a/b" becomes "a\/b".
std::string SlashEscaped(std::string S) {
  for (size_t P = 0; (P = S.find('/', P)) != std::string::npos; P += 2)
    S.insert(P, "\\");
  return S;
}

} // namespace

// Compares the whole reply as one string, so a key that is added, dropped, moved or formatted
// differently fails here. The record's values are picked to pass through the conversions between
// record and reply: shifted numbers, bit sets, escapes, times and hidden passwords.
TEST_F(WebProgramSettingsTest, TheReplyHasEveryKeyInItsOrderWithItsValueText) {
  tProgramSettings& R = ProgramSettings;
  R.ConfigRWAllUsers = false;
  R.SchedulerIdleStartup = 7;
  R.DetectInternet = true;
  R.DetectInternetInterval = 15;
  // The low four bits hold the logging kind, here 3, and the bits from 4 up are single flags. The
  // three flags set here are the three log flags that read "true" in the expected text.
  R.Logging = 3 | 1 << 4 | 1 << 13 | 1 << 17;
  R.LogFolder = u"/var/log/qv";
  // The record's -1 appears as "0" in iKeepLogFiles; a posted "0" is turned back into -1.
  R.KeepMaxLogs = -1;
  R.LogRealtimeStatusMinutes = 5;
  R.LogRealtimeStatusLevel = 2;
  R.DetectInternetPositive = u"ok \"yes\"";
  R.DetectInternetNegative = u"a/b";
  R.Email = true;
  R.HTMLEmail = false;
  // Zero means no digest: EmailDigest reads "false", and the interval is shown as "23" rather than
  // as a number below the form's range.
  R.DigestInterval = 0;
  R.EmailDailySummary = true;
  // Times are fractions of a day: 8.5 / 24 is 08:30, and 0.25 below is 06:00.
  R.DailySummaryTime = 8.5 / 24;
  R.FirstDigestTime = 0.25;
  // The record separates recipients by commas, while the reply puts a line feed between them,
  // written as \n in the JSON text.
  R.EmailRecipients = u"a@x,b@y";
  R.EmailSenderName = u"Ann's";
  R.EmailSMTPServer = u"smtp.example.org";
  R.EmailSMTPPort = u"587";
  R.EmailSMTPUser = u"u";
  // Comes out as eight dots although it has two characters, so the marker does not give away the
  // length either.
  R.EmailSMTPPassword = u"pw";
  R.EmailSMTPAuth = true;
  R.BufSize = 4096;
  // Larger than a signed 32-bit integer can hold, so the value must stay 64 bits wide all the way
  // to the text.
  R.iSplitAfterEntries = 3000000000;
  R.UseGlobalSpeedLimit = true;
  // Written with three decimals and a point, as "1.500".
  R.GlobalSpeedLimit = 1.5;
  R.GlobalExcludeMasks = u"*.tmp";
  // For this type the reply's DBServerType is an empty text.
  R.DBServerType = 5;
  // Bit numbers follow the order of the EventLog keys in the reply: 0 is EventLogServiceStartStop,
  // 7 is EventLogProfileCompletedWithE and 10 is EventLogProfileModifiedByUser.
  R.EventLogTypes.set(0).set(7).set(10);
  // Binary 101, so CPU0 and CPU2 read "true" while CPU1 and CPU3 read "false".
  R.CPUAffinity = 5;
  AcceptNewServersSwitch = true;

  // These two paths differ from run to run, so they are escaped here and joined into the expected
  // text; the fixed paths have their escapes written out by hand.
  const std::string Ini = SlashEscaped(Tmp.File("cfg.ini"));
  const std::string Temp = SlashEscaped(Tmp.File("tmp"));
  // The expected times come from the same function the reply may use, so equality alone would not
  // notice a wrong format. The two checks after the comparison test the form: 20 characters, "T"
  // at index 10 and "Z" at index 19.
  const std::string Daily = UTF8Encode(TimeToJsonText(8.5 / 24));
  const std::string First = UTF8Encode(TimeToJsonText(0.25));
  const std::string Expected =
      "{\"id\":\"1\",\"ConfigPath\":\"Config File: " + Ini +
      "\",\"ConfigRWAllUsers\":\"false\",\"CacheDBsRWAllUsers\":\"true\","
      "\"SchedulerIdleStartupMinutes\":\"7\",\"DetectInternet\":\"true\","
      "\"DetectInternetInterval\":\"15\",\"DetectInternetEvenManually\":\"false\","
      "\"LoggingKind\":\"3\",\"FAbbreviatedLogs\":\"true\",\"FLogTiming\":\"false\","
      "\"FLogTimingDetails\":\"true\",\"LogPath\":\"\\/var\\/log\\/qv\",\"iKeepLogFiles\":\"0\","
      "\"FIPLogging\":\"false\",\"FLogRavelmark\":\"false\",\"FLogFileList\":\"false\","
      "\"FDetailedSecurityLogging\":\"false\",\"FLogTimestamps\":\"false\","
      "\"FLogShares\":\"false\",\"FLogSyntheticDetails\":\"false\",\"FLogSpeedLimit\":\"false\","
      "\"FWithThreadCPHistory\":\"false\",\"FOutputFileListings\":\"true\","
      "\"FDeleteNothingToDoLogs\":\"false\",\"iLogRealtimeStatusMinutes\":\"5\","
      "\"iLogRealtimeStatusLevel\":\"2\",\"DetectInternetPositive\":\"ok \\\"yes\\\"\","
      "\"DetectInternetNegative\":\"a\\/b\",\"Email\":\"true\",\"ManualEmail\":\"false\","
      "\"ScheduledEmail\":\"true\",\"EmailEmpty\":\"false\",\"EmailOnErrorOnly\":\"false\","
      "\"EmailWhenFileReplaced\":\"false\",\"EmailConflict\":\"false\","
      "\"NoEmailIfRerunSucceeds\":\"false\",\"NoEmailIfVolumeMissing\":\"false\","
      "\"EmailLogfile\":\"false\",\"EmailFilteredItems\":\"false\","
      "\"EmailSimpleSubject\":\"false\",\"HTMLEmail\":\"false\",\"ErrorsNotInDigest\":\"false\","
      "\"EmailFiles\":\"false\",\"EmailDigest\":\"false\",\"DigestInterval\":\"23\","
      "\"EmailModeForRetries\":\"7\",\"EmailDailySummary\":\"true\",\"DailySummaryTime\":\"" +
      Daily + "\",\"FirstDigestTime\":\"" + First +
      "\",\"RecipientsText\":\"a@x\\nb@y\",\"SenderName\":\"Ann\\u0027s\",\"SenderEmail\":\"\","
      "\"SMTPServer\":\"smtp.example.org\",\"SMTPPort\":\"587\",\"SMTPUser\":\"u\","
      "\"SMTPPassword\":\"••••••••\",\"SMTPAuth\":\"true\",\"SASL\":\"false\","
      "\"ExplicitTLS\":\"true\",\"EmailSSL\":\"6\",\"TempPath\":\"" +
      Temp +
      "\",\"iShutdownWait\":\"300\",\"SchedulerCanPromptForVolumes\":\"false\","
      "\"AcceptNewServers\":\"true\",\"AllowRemoteEditingViaPipes\":\"false\","
      "\"FailIfRemoteListingFails\":\"false\",\"iRealtimeKeepAliveSeconds\":\"-1\","
      "\"UseNotificationDialog\":\"false\",\"RemoteEditingPasswordViaPipes\":\"\","
      "\"iMaxThreads\":\"20\",\"iSeparateProcesses\":\"12\",\"ProgressInterval\":\"1\","
      "\"BufSize\":\"4096\",\"iSplitAfterEntries\":\"3000000000\",\"WithGlobalLimits\":\"false\","
      "\"UseGlobalSpeedLimit\":\"true\",\"GlobalSpeedLimit\":\"1.500\","
      "\"GlobalUseWindowsAPI\":\"false\",\"SyncIgnoreWeekdays\":\"false\","
      "\"SyncForceSeparateMonitors\":\"false\",\"UserSpecificMutexes\":\"false\","
      "\"WebStatusServer\":\"false\",\"GlobalExcludeMasks\":\"*.tmp\","
      "\"SyncGlobalMasksIgnoreTotally\":\"false\",\"NotToZipMasks\":\"\","
      "\"NotForPartialMasks\":\"\",\"MinPartialSize\":\"524288\","
      "\"IncompleteExtension\":\".part\",\"RsyncPath\":\"\\/usr\\/bin\\/rsync\","
      "\"S3PartSize\":\"536870912\",\"S3MaxUploadThreads\":\"3\",\"DatabasePath\":\"\","
      "\"SyncNeverShareDatabase\":\"false\",\"DBServerType\":\"\",\"DBServerUsername\":\"SYSDBA\","
      "\"DBServerPassword\":\"••••••••\",\"DBServerAddress\":\"localhost\","
      "\"EventLogServiceStartStop\":\"true\",\"EventLogSchedulerStartStop\":\"false\","
      "\"EventLogServiceError\":\"false\",\"EventLogApplicationError\":\"false\","
      "\"EventLogGeneralWarnings\":\"false\",\"EventLogProfileRunStarted\":\"false\","
      "\"EventLogProfileCompletedWithoutE\":\"false\",\"EventLogProfileCompletedWithE\":\"true\","
      "\"EventLogProfileGeneralE\":\"false\",\"EventLogProfileRunWithWarnings\":\"false\","
      "\"EventLogProfileModifiedByUser\":\"true\",\"CPUAffinityCPU0\":\"true\","
      "\"CPUAffinityCPU1\":\"false\",\"CPUAffinityCPU2\":\"true\",\"CPUAffinityCPU3\":\"false\","
      "\"SyncThreadPriority\":\"3\",\"iRemoteAndCacheScanningThreads\":\"10\","
      "\"iLocalScanningThreads\":\"5\",\"iInternetScanningThreads\":\"3\","
      "\"iNetworkScanningThreads\":\"3\"}";
  EXPECT_EQ(ProgramSettingsJson(), Expected);
  EXPECT_EQ(Daily.size(), 20u);
  EXPECT_EQ(Daily.substr(10, 1) + Daily.substr(19), "TZ");

  // The endpoint: the session's token, the same text, no password in clear.
  TWebSessionList::Release(WebSessions().NewSession(u"tok-ps", NowUniversal()));
  TWebRequest Q;
  Q.Params = {u"token=tok-ps"};
  TWebReply Reply;
  GetProgramSettings(Q, Reply);
  // The handler leaves the session it found in the request, still held, so the caller has to
  // release it. The test does so before using Q again with an unknown token.
  TWebSessionList::Release(Q.Session);
  EXPECT_EQ(Reply.ContentType, "application/json");
  EXPECT_EQ(Reply.ContentText, Expected);
  Q.Params = {u"token=nope"};
  GetProgramSettings(Q, Reply);
  EXPECT_EQ(Reply.ContentText, SessionExpiredReply);
}

TEST_F(WebProgramSettingsTest, EveryPostedKeyReachesTheConfigurationFile) {
  // Gives the posted marker a password to keep. It is set in memory only, so finding it in the
  // file further down shows that the post wrote it there.
  ProgramSettings.DBServerPassword = u"old-db";
  // Posted without TLS, which is why RsyncPath and AcceptNewServers are absent: a changed value
  // for either would refuse the whole post.
  Post(R"({"ConfigRWAllUsers":"false","CacheDBsRWAllUsers":"false",
    "SchedulerIdleStartupMinutes":"4","DetectInternet":"true","DetectInternetInterval":"30",
    "DetectInternetEvenManually":"true","LoggingKind":"5","FAbbreviatedLogs":"true",
    "FLogTiming":"true","FLogTimingDetails":"true","LogPath":"/srv/logs","iKeepLogFiles":"0",
    "FIPLogging":"true","FLogRavelmark":"true","FLogFileList":"true",
    "FDetailedSecurityLogging":"true","FLogTimestamps":"true","FLogShares":"true",
    "FLogSyntheticDetails":"true","FLogSpeedLimit":"true","FWithThreadCPHistory":"true",
    "FOutputFileListings":"true","FDeleteNothingToDoLogs":"true",
    "iLogRealtimeStatusMinutes":"9","iLogRealtimeStatusLevel":"3",
    "DetectInternetPositive":"up","DetectInternetNegative":"down","Email":"true",
    "ManualEmail":"true","ScheduledEmail":"false","EmailEmpty":"true","EmailOnErrorOnly":"true",
    "EmailWhenFileReplaced":"true","EmailConflict":"true","NoEmailIfRerunSucceeds":"true",
    "NoEmailIfVolumeMissing":"true","EmailLogfile":"true","EmailFilteredItems":"true",
    "EmailSimpleSubject":"true","HTMLEmail":"false","ErrorsNotInDigest":"true",
    "EmailFiles":"true","EmailDigest":"true","DigestInterval":"5","EmailModeForRetries":"2",
    "EmailDailySummary":"true","DailySummaryTime":"","FirstDigestTime":"",
    "RecipientsText":"a@x,b@y","SenderName":"S","SenderEmail":"s@x","SMTPServer":"mx",
    "SMTPPort":"2525","SMTPUser":"me","SMTPPassword":"new secret","SMTPAuth":"true",
    "SASL":"true","ExplicitTLS":"false","EmailSSL":"3","TempPath":"/nonexistent/qv-tmp",
    "iShutdownWait":"60","SchedulerCanPromptForVolumes":"true",
    "AllowRemoteEditingViaPipes":"true","FailIfRemoteListingFails":"true",
    "iRealtimeKeepAliveSeconds":"45","UseNotificationDialog":"true",
    "RemoteEditingPasswordViaPipes":"pipe pw","iMaxThreads":"8","iSeparateProcesses":"2",
    "ProgressInterval":"3","BufSize":"2048","iSplitAfterEntries":"2147483647",
    "WithGlobalLimits":"true","UseGlobalSpeedLimit":"false","GlobalSpeedLimit":"2,5",
    "GlobalUseWindowsAPI":"true","SyncIgnoreWeekdays":"true","SyncForceSeparateMonitors":"true",
    "UserSpecificMutexes":"true","WebStatusServer":"true","GlobalExcludeMasks":"*.bak",
    "SyncGlobalMasksIgnoreTotally":"SyncGlobalMasksIgnoreTotally_Mode","NotToZipMasks":"*.zip",
    "NotForPartialMasks":"*.db","MinPartialSize":"1048576","IncompleteExtension":".inc",
    "S3PartSize":"10485760","S3MaxUploadThreads":"6","DatabasePath":"/srv/db",
    "SyncNeverShareDatabase":"true","DBServerType":"DBServerType_Standalone_Firebird_TCP_Mode",
    "DBServerUsername":"dbu","DBServerPassword":"••••••••","DBServerAddress":"db.host",
    "EventLogServiceStartStop":"false","EventLogSchedulerStartStop":"true",
    "EventLogServiceError":"true","EventLogApplicationError":"true",
    "EventLogGeneralWarnings":"true","EventLogProfileRunStarted":"true",
    "EventLogProfileCompletedWithoutE":"true","EventLogProfileCompletedWithE":"true",
    "EventLogProfileGeneralE":"true","EventLogProfileRunWithWarnings":"true",
    "EventLogProfileModifiedByUser":"true","CPUAffinityCPU0":"false","CPUAffinityCPU1":"true",
    "CPUAffinityCPU2":"false","CPUAffinityCPU3":"true","SyncThreadPriority":"6",
    "iRemoteAndCacheScanningThreads":"11","iLocalScanningThreads":"6",
    "iInternetScanningThreads":"4","iNetworkScanningThreads":"2"})");
  const tProgramSettings S = Stored();
  EXPECT_FALSE(S.ConfigRWAllUsers);
  EXPECT_FALSE(S.CacheDBsRWAllUsers);
  EXPECT_EQ(int(S.SchedulerIdleStartup), 4);
  EXPECT_TRUE(S.DetectInternet && S.DetectInternetEvenManually);
  EXPECT_EQ(int(S.DetectInternetInterval), 30);
  // The kind is found both in its own field and in the low four bits of Logging, so the two must
  // agree after a load.
  EXPECT_EQ(int(S.LoggingKind), 5);
  EXPECT_EQ(int(S.Logging), 5 | 0x3FFF0); // every log flag, bits 4 to 17
  EXPECT_EQ(UnicodeString(S.LogFolder), u"/srv/logs");
  // The form's "0" is stored as -1, the reverse of what the reply does.
  EXPECT_EQ(int(S.KeepMaxLogs), -1);
  EXPECT_EQ(int(S.LogRealtimeStatusMinutes), 9);
  EXPECT_EQ(int(S.LogRealtimeStatusLevel), 3);
  EXPECT_EQ(UnicodeString(S.DetectInternetPositive), u"up");
  EXPECT_EQ(UnicodeString(S.DetectInternetNegative), u"down");
  EXPECT_TRUE(S.Email && S.ManualEmail && S.EmailEmpty && S.EmailOnErrorOnly &&
              S.EmailWhenFileReplaced && S.EmailConflict && S.NoEmailIfRerunSucceeds &&
              S.NoEmailIfVolumeMissing && S.EmailLogfile && S.EmailFilteredItems &&
              S.EmailSimpleSubject && S.ErrorsNotInDigest && S.EmailFiles && S.EmailDailySummary &&
              S.SchedulerCanPromptForVolumes);
  EXPECT_FALSE(S.ScheduledEmail);
  EXPECT_FALSE(S.HTMLEmail);
  // Stored one higher than posted, "5" becoming 6, which leaves zero free to mean that the digest
  // is off.
  EXPECT_EQ(int(S.DigestInterval), 6);
  // Also one higher than posted: "2" becomes 3.
  EXPECT_EQ(int(S.EmailModeForRetries), 3);
  // An empty time text is a value and sets the time to zero, unlike null, which leaves the stored
  // time alone.
  EXPECT_EQ(double(S.DailySummaryTime), 0.0);
  EXPECT_EQ(UnicodeString(S.EmailRecipients), u"a@x,b@y");
  EXPECT_EQ(UnicodeString(S.EmailSenderName), u"S");
  EXPECT_EQ(UnicodeString(S.EmailSenderEmail), u"s@x");
  EXPECT_EQ(UnicodeString(S.EmailSMTPServer), u"mx");
  EXPECT_EQ(UnicodeString(S.EmailSMTPPort), u"2525");
  EXPECT_EQ(UnicodeString(S.EmailSMTPUser), u"me");
  EXPECT_EQ(UnicodeString(S.EmailSMTPPassword), u"new secret");
  EXPECT_TRUE(S.EmailSMTPAuth && S.EmailSASL);
  EXPECT_FALSE(S.ExplicitTLS);
  EXPECT_EQ(int(S.EmailSSL), 3);
  EXPECT_EQ(int(S.ShutdownWaitSecs), 60);
  EXPECT_TRUE(S.AllowRemoteEditingViaPipes && S.FailIfRemoteListingFails &&
              S.UseNotificationDialog);
  EXPECT_EQ(int(S.RealtimeKeepAliveSeconds), 45);
  EXPECT_EQ(UnicodeString(S.RemoteEditingPassword), u"pipe pw");
  EXPECT_EQ(int(S.MaxThreadsPerProcess), 8);
  EXPECT_EQ(int(S.SeparateProcesses), 2);
  EXPECT_EQ(int(S.MultiComProgressInterval), 3);
  EXPECT_EQ(int64_t(S.BufSize), 2048);
  // Only a lower bound is checked, because the loaded number may be larger than the one posted.
  // The same file has NeverSplitJobs=1, as checked below.
  EXPECT_GE(int64_t(S.iSplitAfterEntries), 2147483647);
  // The key WithGlobalLimits fills UseGlobalSpeedLimiter, a different field from
  // UseGlobalSpeedLimit on the next line; the two are posted with opposite values so that a mix-up
  // shows.
  EXPECT_TRUE(S.UseGlobalSpeedLimiter);
  EXPECT_FALSE(S.UseGlobalSpeedLimit);
  // Posted as "2,5": a comma is accepted as the decimal sign.
  EXPECT_EQ(double(S.GlobalSpeedLimit), 2.5);
  EXPECT_TRUE(S.UseWindowsAPI && S.SyncIgnoreWeekdays && S.SyncForceSeparateMonitors &&
              S.UserSpecificMutexes && S.SyncGlobalMasksIgnoreTotally && S.SyncNeverShareDatabase);
  EXPECT_EQ(UnicodeString(S.GlobalExcludeMasks), u"*.bak");
  EXPECT_EQ(UnicodeString(S.NotToZipMasks), u"*.zip");
  EXPECT_EQ(UnicodeString(S.NotForPartialMasks), u"*.db");
  EXPECT_EQ(int64_t(S.MinPartialSize), 1048576);
  // The extension is read from the global because it is not a field of the record.
  EXPECT_EQ(IncompleteExt, u".inc");
  EXPECT_EQ(int64_t(S.S3PartSize), 10485760);
  EXPECT_EQ(int(S.S3MaxUploadThreads), 6);
  EXPECT_EQ(UnicodeString(S.DatabasePath), u"/srv/db");
  // The type is posted as the name of a radio button, not as a number; this one stands for 2.
  EXPECT_EQ(int(S.DBServerType), 2);
  EXPECT_EQ(UnicodeString(S.DBServerUsername), u"dbu");
  EXPECT_EQ(UnicodeString(S.DBServerPassword), u"old-db"); // the marker kept it
  EXPECT_EQ(UnicodeString(S.DBServerAddress), u"db.host");
  // The form switched off the service start and stop event, bit 0, and switched on the other ten.
  for (size_t M = 0; M <= 10; ++M)
    EXPECT_EQ(S.EventLogTypes.test(M), M != 0) << M;
  EXPECT_EQ(int(S.CPUAffinity), 250); // 255 from the fetch, bits 0 and 2 cleared
  EXPECT_EQ(int(S.ThreadPriority), 6);
  EXPECT_EQ(int(S.iRemoteAndCacheScanningThreads), 11);
  EXPECT_EQ(int(S.iLocalScanningThreads), 6);
  EXPECT_EQ(int(S.iInternetScanningThreads), 4);
  EXPECT_EQ(int(S.iNetworkScanningThreads), 2);
  const std::string Text = IniText();
  EXPECT_NE(Text.find("NeverSplitJobs=1"), std::string::npos);
  // The file keeps the limit with a minus sign, while the loaded record gives a positive 2.5 with
  // UseGlobalSpeedLimit off. The text searched for stops after the 2, so the way the decimals are
  // written does not matter.
  EXPECT_NE(Text.find("GlobalSpeedLimit=-2"), std::string::npos);
  EXPECT_NE(Text.find("WebStatusServer=Y"), std::string::npos);
  EXPECT_EQ(Text.find("new secret"), std::string::npos); // stored scrambled
  EXPECT_EQ(Text.find("pipe pw"), std::string::npos);
}

// Starts from unusual values, posts almost nothing and expects them all back. The later posts
// build on each other's results, so their order matters.
TEST_F(WebProgramSettingsTest, APartialPostLeavesEverySettingItDoesNotName) {
  ProgramSettings.EmailSMTPPassword = u"smtp-pw";
  ProgramSettings.DigestInterval = 4;
  ProgramSettings.DailySummaryTime = 0.5;
  ProgramSettings.KeepMaxLogs = 70;
  ProgramSettings.CPUAffinity = 6;
  ProgramSettings.ThreadPriority = 4;
  ProgramSettings.DBServerType = 1;
  ProgramSettings.LoggingKind = 7;
  // Set together with LoggingKind, since the low bits of Logging hold the same number.
  ProgramSettings.Logging = 7;
  ProgramSettings.EmailModeForRetries = 5;
  SaveProgramSettings(ProgramSettings);
  // The baseline is read back from the file rather than copied from memory, so anything that
  // saving and loading does to a value is already part of it.
  const tProgramSettings Before = Stored();
  Post("{}");
  // A null counts as a key that was not named: the time stays 0.5 and the digest interval stays 4.
  Post(R"({"SenderName":"New","DailySummaryTime":null,"EmailDigest":null})");
  const tProgramSettings After = Stored();
  EXPECT_EQ(UnicodeString(After.EmailSenderName), u"New");
  tProgramSettings Expect = Before;
  Expect.EmailSenderName = u"New";
  // The reply is built from the global, so the expected and the real record are put there in turn
  // to compare all shown settings at once. The real record goes in last, because the following
  // posts start from it.
  ProgramSettings = Expect;
  const std::string Wanted = ProgramSettingsJson();
  ProgramSettings = After;
  EXPECT_EQ(ProgramSettingsJson(), Wanted);
  // Checked field by field because the reply hides these or changes them on the way out: a
  // password is only a marker there, and several numbers are shifted.
  EXPECT_EQ(UnicodeString(After.EmailSMTPPassword), u"smtp-pw");
  EXPECT_EQ(int(After.DigestInterval), 4);
  EXPECT_EQ(double(After.DailySummaryTime), 0.5);
  EXPECT_EQ(int(After.KeepMaxLogs), 70);
  EXPECT_EQ(int(After.CPUAffinity), 6);
  EXPECT_EQ(int(After.ThreadPriority), 4);
  EXPECT_EQ(int(After.DBServerType), 1);
  EXPECT_EQ(int(After.LoggingKind), 7);
  EXPECT_EQ(int(After.EmailModeForRetries), 5);
  EXPECT_TRUE(After.ScheduledEmail);

  // The digest alone switched off, then on again with its interval.
  Post(R"({"EmailDigest":"false","DigestInterval":"5"})");
  // EmailDigest "false" wins over the interval posted with it, so zero is stored and not 6.
  EXPECT_EQ(int(Stored().DigestInterval), 0);
  EXPECT_NE(ProgramSettingsJson().find("\"DigestInterval\":\"23\""), std::string::npos);
  Post(R"({"EmailDigest":"true","DigestInterval":"5"})");
  // The posted 5 is stored as 6 again, now that the digest is on.
  EXPECT_EQ(int(Stored().DigestInterval), 6);
  // A flag is set only by the exact "true"; the masks' radio only by its name.
  Post(R"({"Email":"TRUE","SyncGlobalMasksIgnoreTotally":"TRUE","CPUAffinityCPU1":"false",
           "CPUAffinityCPU2":"false"})");
  EXPECT_FALSE(Stored().Email);
  EXPECT_FALSE(Stored().SyncGlobalMasksIgnoreTotally);
  // The reply's own "true" posted back keeps the setting.
  Post(R"({"SyncGlobalMasksIgnoreTotally":"true"})");
  EXPECT_TRUE(Stored().SyncGlobalMasksIgnoreTotally);
  // The name of the radio's other button switches the setting off.
  Post(R"({"SyncGlobalMasksIgnoreTotally":"SyncGlobalMasksUsedNormally_Mode"})");
  EXPECT_FALSE(Stored().SyncGlobalMasksIgnoreTotally);
  // The mask was 6, bits 1 and 2. Switching off both CPUs would leave 0, a mask without a CPU, and
  // 255 is what comes back instead, so the reply below shows all four as "true".
  EXPECT_EQ(int(Stored().CPUAffinity), 255);
  EXPECT_NE(ProgramSettingsJson().find("\"CPUAffinityCPU0\":\"true\",\"CPUAffinityCPU1\":\"true\","
                                       "\"CPUAffinityCPU2\":\"true\",\"CPUAffinityCPU3\":\"true\""),
            std::string::npos);
}

// The marker is the only text that means "unchanged". An empty text is a real value and clears the
// password, so a form must send the marker back to keep it.
TEST_F(WebProgramSettingsTest, AMarkerKeepsAPasswordAndAnyOtherTextReplacesIt) {
  ProgramSettings.EmailSMTPPassword = u"smtp-pw";
  ProgramSettings.RemoteEditingPassword = u"pipe-pw";
  SaveProgramSettings(ProgramSettings);
  const std::string Json = ProgramSettingsJson();
  EXPECT_EQ(Json.find("smtp-pw"), std::string::npos);
  EXPECT_EQ(Json.find("pipe-pw"), std::string::npos);
  EXPECT_EQ(Json.find("quodpilux"), std::string::npos);
  Post(R"({"SMTPPassword":"••••••••","RemoteEditingPasswordViaPipes":""})");
  EXPECT_EQ(UnicodeString(Stored().EmailSMTPPassword), u"smtp-pw");
  EXPECT_EQ(UnicodeString(Stored().RemoteEditingPassword), u"");
  // An empty password is shown as an empty text and not as the marker, which lets the page tell
  // "none set" from "set but hidden".
  EXPECT_NE(ProgramSettingsJson().find("\"RemoteEditingPasswordViaPipes\":\"\""),
            std::string::npos);
}

// A post is applied whole or not at all. Most rows put a valid SenderName before the bad key, so
// applying keys one by one would leave an "x" behind in the file or in memory.
TEST_F(WebProgramSettingsTest, ARefusedPostChangesNothing) {
  // Writes the file before its text is taken, so that the comparison is made against a full set of
  // saved settings.
  SaveProgramSettings(ProgramSettings);
  const std::string Before = IniText();
  // The digest row also shows that the range is checked on the posted number: 23 is the highest
  // allowed, and 24 is refused before the shift by one. "[1,2]" is valid JSON but not an object,
  // and it gets the same message as text that does not parse.
  const struct {
    const char* Json;
    const char* Error;
  } Rows[] = {
      {R"({"SenderName":"x","BufSize":"20000"})", "BufSize takes 1 to 10240, not 20000"},
      {R"({"SenderName":"x","LoggingKind":"16"})", "LoggingKind takes 0 to 15, not 16"},
      {R"({"SenderName":"x","EmailDigest":"true","DigestInterval":"24"})",
       "DigestInterval takes 0 to 23, not 24"},
      {R"({"SenderName":"x","SyncThreadPriority":"7"})", "SyncThreadPriority takes 0 to 6, not 7"},
      {R"({"SenderName":"x","RsyncPath":"/tmp/evil"})",
       "RsyncPath can be changed from the browser only over TLS"},
      {R"({"SenderName":"x","AcceptNewServers":"true"})",
       "AcceptNewServers can be changed from the browser only over TLS"},
      {"not json", "JSON could not be parsed, error accessing field ConfigRWAllUsers"},
      {"[1,2]", "JSON could not be parsed, error accessing field ConfigRWAllUsers"},
  };
  // The rows share one state without a reset between them, so each one also confirms that the rows
  // before it left nothing behind.
  for (const auto& Row : Rows) {
    EXPECT_EQ(PostError(Row.Json), Row.Error) << Row.Json;
    EXPECT_EQ(IniText(), Before) << Row.Json;
    EXPECT_EQ(UnicodeString(ProgramSettings.EmailSenderName), u"") << Row.Json;
  }
  // The switch is a global of its own, so the comparisons of the file's text and the record above
  // do not cover it.
  EXPECT_FALSE(AcceptNewServersSwitch);
  // Unchanged values pass as the page sends back what it got; over TLS the
  // two change.
  Post(R"({"RsyncPath":"/usr/bin/rsync","AcceptNewServers":"false"})");
  // With Tls true the same two keys are accepted; the path is then read from the file and the
  // switch from its global.
  Post(R"({"RsyncPath":"/opt/rsync","AcceptNewServers":"true"})", true);
  EXPECT_EQ(UnicodeString(Stored().RsyncPath), u"/opt/rsync");
  EXPECT_TRUE(AcceptNewServersSwitch);
}

// Here the token travels inside the posted JSON next to the settings, while the reading endpoint
// takes it from the request's parameters.
TEST_F(WebProgramSettingsTest, ThePostEndpointChecksTheSessionOfItsBody) {
  TWebSessionList::Release(WebSessions().NewSession(u"tok-post", NowUniversal()));
  TWebRequest Q;
  Q.Method = "POST";
  Q.FormParams = R"({"token":"tok-post","SenderName":"Via Post"})";
  TWebReply R;
  PostProgramSettings(Q, R);
  // As with the reading endpoint, the session found for the token is left in the request and has
  // to be released by the caller.
  TWebSessionList::Release(Q.Session);
  EXPECT_EQ(R.ContentText, "OK");
  EXPECT_EQ(R.ContentType, "text/plain");
  EXPECT_EQ(UnicodeString(Stored().EmailSenderName), u"Via Post");
  TWebRequest Bad;
  Bad.FormParams = R"({"token":"other","SenderName":"No"})";
  // A token without a session gets the expired reply, and the name stored by the first post stays
  // in the file.
  PostProgramSettings(Bad, R);
  EXPECT_EQ(R.ContentText, SessionExpiredReply);
  EXPECT_EQ(UnicodeString(Stored().EmailSenderName), u"Via Post");

  // The handlers were called directly above, so the names they are reached by need a check of
  // their own. The lookup must give exactly these functions for the spellings used here.
  RegisterProgramSettingsEndpoints();
  EXPECT_EQ(WebEndpointHandler("getprogram_settings.php"), &GetProgramSettings);
  EXPECT_EQ(WebEndpointHandler("post_programsettings.php"), &PostProgramSettings);
}
