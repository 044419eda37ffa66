/*
 * Tests how events of a sync run are reported: as system log records, HTTP notifications, timer
 * log lines and deletion lines, along with the settings behind them and the timed wait for a lock.
 * The code under test keeps its settings in globals, so the Events fixture fills them from an INI
 * file in a temporary folder before a test and clears several of them after it. Tests then change
 * single globals, trigger an event and read the outcome from a log file or a local HTTP server.
 * The system log tests use a journal socket of their own instead.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Basics.h"
#include "DateUtils.h"
#include "QVApplication.h"
#include "QVIniFiles.h"
#include "QVUtilsSettings.h"
#include "SyncCloudServices.h"
#include "SyncEventLog.h"
#include "SyncProfileBaseClass.h"
#include "SyncProfileEvents.h"
#include "SyncProfileSettingsDefaults.h"
#include "SyncShellHooks.h"
#include "TestSupport.h"
#include "TinyHTTPServer.h"
#include "Registry.h"
#include "peers/SystemLogReceiver.h"
#include "../../Units/UnitsTestSupport.h"
#include "TestLabels.h"

namespace {

// The search resumes one character after the start of the last match, so overlapping matches
// count: "aa" is found twice in "aaa".
size_t CountOf(const std::string& Text, const std::string& What) {
  size_t N = 0;
  for (size_t P = Text.find(What); P != std::string::npos; P = Text.find(What, P + 1))
    ++N;
  return N;
}

// Returns the paths instead of a bool, so that comparing with "" fails with a message naming the
// files that hold the text.
std::string GrepFolder(const std::string& Folder, const std::string& What) {
  std::string Hits;
  for (const auto& E : std::filesystem::recursive_directory_iterator(Folder))
    if (E.is_regular_file() && ReadFileText(E.path().string()).find(What) != std::string::npos)
      Hits += E.path().string() + " ";
  return Hits;
}

// Holds characters that URL encoding changes, so its plain and its encoded form differ and a test
// has to look for both.
const char* const Password = "Pw&S3cr#t!";

class Events : public ::testing::Test {
protected:
  // The INI object must be in place before WriteSettingValue, and LoadLoggingSettings must follow
  // the writes to pick them up. The login values go straight into the globals and so never reach
  // cfg.ini, which lies in the folder that PasswordNeverReachesAnyLog searches.
  void SetUp() override {
    QVUseIniWrite = new TQVIniFile(UTF8Decode(Tmp.File("cfg.ini")));
    QVUseIniRead = nullptr;
    WriteSettingValue(u"TimerLogFile", UTF8Decode(Tmp.File("logs/qv")), u"Main");
    WriteSettingValue(u"DeletionsLogFile", UTF8Decode(Tmp.File("del/sub/deletions.log")), u"Main");
    WriteSettingValue(u"TimerLogLevel", u"1", u"Main");
    LoadLoggingSettings();
    SendProgressStatusPassword = UTF8Decode(Password);
    SendProgressStatusUsername = u"pubkey";
    SendProgressStatusDeviceID = u"dev1";
    SendProgressStatusFormat.clear();
    EventNotificationTimeoutMs = 3000;
    // With no back-off a failed delivery does not hold up the next one to the same endpoint; the
    // back-off test sets its own value.
    EventNotificationBackoffMs = 0;
  }
  // Runs before the member Tmp is destroyed, so the timer log is closed while its folder still
  // exists. The globals outlive the fixture and would otherwise carry over into the next test.
  void TearDown() override {
    CloseTimerLog();
    TimerLogLevel = 0;
    SendProgressStatusURL.clear();
    SendProgressStatusPassword.clear();
    DeletionsLogFileName.clear();
    DoneQVUtilsSettings();
  }
  // Reads the file of the calling thread. Lines written by a worker thread are in another file and
  // do not show up here.
  std::string TimerLogText() { return ReadFileText(UTF8Encode(ThreadTimerLogFileName())); }
  TempDir Tmp{"qvevents"};
};

// Escapes are made per UTF-8 byte: U+00E4 is the two bytes C3 A4 and becomes %C3%A4. A space
// becomes %20, not a plus sign.
TEST(CloudServices, URLEncodeKeepsOnlyTheUnreservedSet) {
  EXPECT_EQ("aZ09-._=~%27%20%26%2F%C3%A4", TCloudBase::URLEncode(u"aZ09-._=~' &/\u00e4"));
}

QV_DATE_SUITE(EventLog);

// Category and event are two numbers side by side, so different values are used to reveal a swap.
TEST(EventLog, LineCarriesSourceCategoryAndEvent) {
  EXPECT_EQ("QuorvantaCL: [Warning] category=12 event=7 text",
            TEventLogger::FormatLine("QuorvantaCL", "Warning", u"text", 12, 7));
}

// A logger writing to a journal socket of the test's own.
struct TLoggedEvents {
  // Must be declared before Journal, whose socket path lies in this folder. Destruction runs the
  // other way round, so the receiver goes before the folder does.
  TempDir Tmp{"qveventlog"};
  peers::TDatagramReceiver Journal{Tmp.File("journal.sock")};
  TEventLogger L{"QuorvantaCL-test"};
  // The syslog path names a socket that nothing here creates, which leaves the journal socket as
  // the one place a record can arrive.
  TLoggedEvents() {
    L.Sockets.Journal = Journal.Path();
    L.Sockets.Syslog = Tmp.File("no-syslog.sock");
  }
  // Takes one record off the socket, waiting up to 2 seconds. On a time-out the map is empty, and
  // the field checks of the caller fail instead of the test hanging.
  std::multimap<std::string, std::string> Next() {
    std::string D;
    if (!Journal.Receive(D, 2000)) return {};
    return peers::JournalFields(D);
  }
  // A true answer always costs the full 100 ms wait. A false answer has consumed the record, so it
  // cannot be read with Next afterwards.
  bool NothingMore() {
    std::string D;
    return !Journal.Receive(D, 100);
  }
};

// For an error the severity is 3, so the identifier is 3221225472 + 536870912 + 7 = 3758096391.
// Success has severity 0 and keeps just the 536870912 and its number 8.
TEST(EventLog, EachKindHasItsTypeLevelAndComposedIdentifierAndCategoryZero) {
  TLoggedEvents E;
  struct TCase {
    void (TEventLogger::*Write)(const UnicodeString&, uint16_t, int32_t);
    int32_t Number;
    const char *Type, *Priority, *Id;
  };
  // Identifiers by hand: severity * 2^30 + 0x20000000 + the number.
  const TCase Cases[] = {
      {&TEventLogger::LogWarning, 11, "2", "4", "2684354571"}, // 0xA000000B
      {&TEventLogger::LogSuccess, 8, "0", "5", "536870920"},   // 0x20000008
      {&TEventLogger::LogError, 7, "1", "3", "3758096391"},    // 0xE0000007
      {&TEventLogger::LogInfo, 16, "4", "6", "1610612752"},    // 0x60000010
  };
  // The text contains printf conversions and must arrive unchanged, which shows that it is not
  // used as a format string on the way.
  for (const TCase& C : Cases) {
    (E.L.*C.Write)(u"Profile Completed (%s %n)", 7, C.Number);
    const auto F = E.Next();
    EXPECT_EQ(peers::Field(F, "MESSAGE"), "Profile Completed (%s %n)") << C.Number;
    EXPECT_EQ(peers::Field(F, "SYSLOG_IDENTIFIER"), "QuorvantaCL-test");
    EXPECT_EQ(peers::Field(F, "PRIORITY"), C.Priority) << C.Number;
    EXPECT_EQ(peers::Field(F, "QUORVANTA_EVENT"), std::to_string(C.Number));
    EXPECT_EQ(peers::Field(F, "QUORVANTA_EVENT_ID"), C.Id) << C.Number;
    EXPECT_EQ(peers::Field(F, "QUORVANTA_EVENT_TYPE"), C.Type) << C.Number;
    // The calls pass category 7, yet the record carries 0.
    EXPECT_EQ(peers::Field(F, "QUORVANTA_CATEGORY"), "0") << C.Number;
  }
  // A negative number is refused before anything is sent, hence the check for silence that
  // follows.
  EXPECT_THROW(E.L.LogError(u"never", 1, -1), ERangeError);
  EXPECT_TRUE(E.NothingMore());
}

TEST(EventLog, ARepeatWithinTheThrottleTimeIsLeftOutAndForgottenAfterIt) {
  TLoggedEvents E;
  TDateTime At = EncodeDateTime(2026, 12, 30, 10, 0, 0, 0);
  // The logger reads the time through this reference, so changing At moves its clock and the test
  // needs no real waiting.
  E.L.Clock = [&] { return At; };
  E.L.ThrottleMinutes = 5;
  E.L.LogWarning(u"Disk nearly full", 10, 9);
  EXPECT_NE(peers::Field(E.Next(), "MESSAGE"), "(missing)");
  // A TDateTime counts days, and a day has 1440 minutes, so this is two minutes.
  At += 2.0 / 1440;
  E.L.LogWarning(u"Disk nearly full", 10, 9);
  EXPECT_TRUE(E.NothingMore());
  // Another number, another case: other entries.
  E.L.LogWarning(u"Disk nearly full", 10, 12);
  EXPECT_EQ(peers::Field(E.Next(), "QUORVANTA_EVENT"), "12");
  E.L.LogWarning(u"disk nearly full", 10, 9);
  EXPECT_EQ(peers::Field(E.Next(), "MESSAGE"), "disk nearly full");
  EXPECT_EQ(E.L.RememberedEntries(), 3u);
  // Now 10:05, five minutes after the first entry. The repeat left out at 10:02 did not renew that
  // entry: otherwise it would be three minutes old here and the next warning would be held back.
  // The two entries made at 10:02 are still remembered, and with the new one that makes three.
  At += 3.0 / 1440;
  E.L.LogWarning(u"Disk nearly full", 10, 9);
  EXPECT_EQ(peers::Field(E.Next(), "MESSAGE"), "Disk nearly full");
  // The first entry went when it was 5 minutes old; the new one is in.
  EXPECT_EQ(E.L.RememberedEntries(), 3u);
  // Without a throttle nothing is remembered.
  E.L.ThrottleMinutes = 0;
  E.L.LogInfo(u"Scheduler Started", 2, 15);
  E.L.LogInfo(u"Scheduler Started", 2, 15);
  EXPECT_NE(peers::Field(E.Next(), "MESSAGE"), "(missing)");
  EXPECT_NE(peers::Field(E.Next(), "MESSAGE"), "(missing)");
}

TEST(EventLog, TheEventSourceIsRegisteredInTheMachinesStore) {
  TempDir Tmp("qveventreg");
  // Sends both halves of the registry store to temporary folders, so the test neither needs nor
  // changes the machine's real entries.
  RegStoreSetFolders(UTF8Decode(Tmp.File("user")), UTF8Decode(Tmp.File("machine")));
  const UnicodeString Key =
      u"\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\QuorvantaCL-test";
  // Without a message file the program's own path is registered, as the first block checks. Each
  // TRegistry lives in a block of its own and is gone before the entry is changed again.
  TEventLogger::AddRegistryEntries(u"QuorvantaCL-test", u"");
  {
    TRegistry R(KEY_READ);
    R.SetRootKey(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(R.OpenKeyReadOnly(Key));
    EXPECT_EQ(R.ReadString(u"EventMessageFile"), ParamStr(0));
    // The sum of the type values for error (1), warning (2) and information (4).
    EXPECT_EQ(R.ReadInteger(u"TypesSupported"), 7);
  }
  TEventLogger::AddRegistryEntries(u"QuorvantaCL-test", u"/opt/q/messages");
  {
    TRegistry R(KEY_READ);
    R.SetRootKey(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(R.OpenKeyReadOnly(Key));
    EXPECT_EQ(R.ReadString(u"EventMessageFile"), u"/opt/q/messages");
  }
  TEventLogger::RemoveRegistryEntries(u"QuorvantaCL-test");
  {
    TRegistry R(KEY_READ);
    R.SetRootKey(HKEY_LOCAL_MACHINE);
    EXPECT_FALSE(R.OpenKeyReadOnly(Key));
  }
  // The store's folders outlast this test, so they are set back and the cached keys dropped; later
  // tests would otherwise work on a folder that is deleted with Tmp.
  RegStoreSetFolders(UnicodeString(), UnicodeString());
  RegStoreDropCache();
}

// Category N is bit N - 1: category 1 reads bit 0 and category 256 reads bit 255. The numbers 0
// and 300 have no bit and answer false instead of reaching outside the set.
TEST(EventLog, CategoryEnabledAnswersItsBit) {
  ProgramSettings.EventLogTypes.reset();
  ProgramSettings.EventLogTypes.set(0);
  ProgramSettings.EventLogTypes.set(255);
  EXPECT_TRUE(EventLogCategoryEnabled(1));
  EXPECT_FALSE(EventLogCategoryEnabled(2));
  EXPECT_TRUE(EventLogCategoryEnabled(256));
  EXPECT_FALSE(EventLogCategoryEnabled(0));
  EXPECT_FALSE(EventLogCategoryEnabled(300));
  ProgramSettings.EventLogTypes.reset();
}

// A timer log asked for without a file name went to the working folder under
// "-timer.log" (for a service: the root folder); it goes to the log folder.
TEST_F(Events, ATimerLogWithoutAFileNameIsWrittenInTheLogFolder) {
  // SetUp has already loaded the fixture's own log path, so that log is closed before the settings
  // change.
  CloseTimerLog();
  const std::string Logs = Tmp.File("private-logs");
  std::filesystem::create_directories(Logs);
  const UnicodeString Saved = UnicodeString(ProgramSettings.LogFolder);
  ProgramSettings.LogFolder = UTF8Decode(Logs);
  WriteSettingValue(u"TimerLogFile", u"", u"Main");
  LoadLoggingSettings();
  const std::string Base = UTF8Encode(TimerLogBaseName());
  TimerLogLine(u"a line");
  // Put back before the checks. The file name asked for below must still lie in the private
  // folder, so it follows the log in use and not the current value of LogFolder.
  ProgramSettings.LogFolder = Saved;
  // With start position 0, rfind can match at the very beginning only, which makes this a test for
  // a prefix.
  EXPECT_EQ(0u, Base.rfind(Logs + "/", 0)) << Base;
  EXPECT_NE(std::string::npos, ReadFileText(UTF8Encode(ThreadTimerLogFileName())).find("a line"));
  EXPECT_EQ(0u, ThreadTimerLogFileName().rfind(UTF8Decode(Logs + "/"), 0));
}

TEST_F(Events, QueryFormIsSentAsGET) {
  TinyHTTPServer Server;
  SendProgressStatusURL = UTF8Decode(Server.URL() + "?key=1");
  tSyncProfileBase P;
  // A start of 0 means there is no start time, and the expected request line has no
  // jobstartedatutc.
  P.StartedAt = 0;
  P.LastHTTPProgressSentAtUTC = 0;
  LogEventInfo(300, 42, u"Copied a&b", u"My Profile", &P, false);
  // An ASSERT, because the next check indexes the first request and must not run when there is
  // none.
  ASSERT_TRUE(WaitUntil([&] { return Server.Requests().size() == 1; }));
  // The URL already has a query, so the event's fields are joined on with & and the user's key=1
  // stays in front.
  EXPECT_EQ("GET /status?key=1&evcat=300&msgnum=42&desc=Copied%20a%26b&profile=My%20Profile"
            "&evtype=Info HTTP/1.1",
            Server.Requests()[0].Line);
  EXPECT_GT(P.LastHTTPProgressSentAtUTC, 0);
}

// In December Berlin is one hour ahead of UTC and New York five behind, so 13 - 1 and 7 + 5 both
// give 12:00. Two zones on either side of UTC reveal a wrong sign.
TEST_F(Events, QueryFormCarriesTheStartInUTC) {
  SendProgressStatusURL = u"http://h/x?a=1";
  // Local starts in two fixed zones that both are 12:00 UTC on 2025-12-09.
  const struct {
    const char* Zone;
    int Hour;
  } Starts[] = {{"Europe/Berlin", 13}, {"America/New_York", 7}};
  for (const auto& S : Starts) {
    EnvVarScope Tz("TZ", S.Zone);
    tzset();
    EXPECT_EQ("http://h/x?a=1&evcat=6&msgnum=1&desc=&profile=P&evtype=Success"
              "&jobstartedatutc=2025-12-09T12%3A00%3A00Z",
              EventNotificationQueryURL(6, 1, u"", u"P", "Success",
                                        EncodeDateTime(2025, 12, 9, S.Hour, 0, 0, 0)))
        << S.Zone;
    // Restored by hand, because tzset has to run after TZ has its old value again; leaving it to
    // the destructor would be too late for that.
    Tz.Restore();
    tzset();
  }
}

TEST_F(Events, JSONFormIsPostedAsForm) {
  TinyHTTPServer Server;
  SendProgressStatusURL = UTF8Decode(Server.URL());
  SendProgressStatusFormat = u"JSON";
  EXPECT_TRUE(PostEventNotification(16, 5, u"say \"hi\"\nnow", u"Job", nullptr, "Success"));
  // No waiting is needed here, since PostEventNotification returns after the answer has come.
  ASSERT_EQ(1u, Server.Requests().size());
  const auto R = Server.Requests()[0];
  EXPECT_EQ("POST /status HTTP/1.1", R.Line);
  // Category 16 is sent by name and the message number as a string. The quotes and the line break
  // of the text are escaped for JSON first, and the finished JSON is then URL-encoded as one form
  // field.
  const std::string JSON = "{\"idDevice\":\"dev1\",\"jobName\":\"Job\",\"eventCategory\":"
                           "\"FileDeletionCompleted\",\"msgNumber\":\"5\",\"eventDescr\":"
                           "\"say \\\"hi\\\"\\nnow\",\"eventType\":\"Success\"}";
  EXPECT_EQ(JSON, EventNotificationJSON(16, 5, u"say \"hi\"\nnow", u"Job", "Success"));
  EXPECT_EQ("publicKey=pubkey&privateKey=Pw%26S3cr%23t%21&data=" +
                std::string(TCloudBase::URLEncode(UTF8Decode(JSON))),
            R.Body);
}

TEST_F(Events, JSONFormRejectsUnknownCategoryWithoutRaising) {
  TinyHTTPServer Server;
  SendProgressStatusURL = UTF8Decode(Server.URL());
  SendProgressStatusFormat = u"JSON";
  // The function that builds the JSON raises for a category without a name, while
  // PostEventNotification turns the same condition into false and an error text, and sends no
  // request.
  EXPECT_THROW(EventNotificationJSON(27, 1, u"t", u"d", "Info"), ERangeError);
  UnicodeString Err;
  EXPECT_NO_THROW(EXPECT_FALSE(PostEventNotification(0, 1, u"t", u"d", nullptr, "Info", &Err)));
  EXPECT_FALSE(Err.empty());
  EXPECT_TRUE(Server.Requests().empty());
}

TEST_F(Events, UndeliverableNotificationIsLoggedNotRaised) {
  struct Case {
    const char* Name;
    bool JSON;
  } Cases[] = {{"query", false}, {"json", true}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    // The password is placed in the login as well as in the query, the two parts of a URL that
    // could carry it into the log.
    SendProgressStatusURL = UTF8Decode("http://user:" + std::string(Password) + "@127.0.0.1:" +
                                       std::to_string(ClosedPort()) + "/s?pw=" + Password);
    SendProgressStatusFormat = C.JSON ? u"JSON" : u"";
    EXPECT_NO_THROW(LogEventError(15, 3, u"copy failed", u"Prof", nullptr, true));
    EXPECT_NO_THROW(LogDeletionLine(u"/data/gone.txt"));
  }
  const std::string Log = TimerLogText();
  EXPECT_NE(std::string::npos, Log.find("Event notification to http://***@127.0.0.1:")) << Log;
  // Looks for the first characters only, so that a password cut short would be noticed too.
  EXPECT_EQ(std::string::npos, Log.find("Pw&S3")) << Log;
}

TEST_F(Events, SilentEndpointIsBoundedByTheTimeout) {
  TinyHTTPServer Server(200, false); // accepts connections, never answers
  SendProgressStatusURL = UTF8Decode(Server.URL());
  EventNotificationTimeoutMs = 300;
  const auto T0 = std::chrono::steady_clock::now();
  UnicodeString Err;
  EXPECT_FALSE(PostEventNotification(6, 1, u"t", u"d", nullptr, "Info", &Err));
  // The bound is far above the 300 ms time-out: it shows that the call ends, and leaves room for a
  // slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - T0, std::chrono::seconds(20));
  EXPECT_FALSE(Err.empty());
}

TEST_F(Events, UnreachableEndpointIsSkippedDuringItsBackoff) {
  using Clock = std::chrono::steady_clock;
  auto Ms = [](Clock::duration D) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(D).count();
  };
  TinyHTTPServer Silent(200, false); // accepts connections, never answers
  struct Case {
    const char* Name;
    std::string URL;
    bool Slow; // an attempt waits for the time-out
  } Cases[] = {{"silent", Silent.URL(), true},
               {"closed", "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/s", false}};
  EventNotificationTimeoutMs = 300;
  EventNotificationBackoffMs = 1000;
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    SendProgressStatusURL = UTF8Decode(C.URL);
    // The log keeps growing over both cases, so lines are counted from here and not from zero.
    const size_t LinesBefore = CountOf(TimerLogText(), "Event notification to ");
    UnicodeString Err;
    auto T0 = Clock::now();
    EXPECT_FALSE(PostEventNotification(6, 1, u"t", u"d", nullptr, "Info", &Err));
    // Taken after the failed attempt has returned, so the 1100 ms waited from here are sure to
    // outlast a back-off of 1000 ms that began during the attempt.
    const auto Started = Clock::now();
    if (C.Slow) {
      // Slightly less than the 300 ms time-out, to allow for timer rounding. The closed port
      // refuses at once and therefore has no lower limit.
      EXPECT_GE(Ms(Started - T0), 250);
    }
    EXPECT_EQ(std::string::npos, UTF8Encode(Err).find("skipped:")) << UTF8Encode(Err);

    // Within the back-off: no attempt, answered at once, nothing more logged.
    T0 = Clock::now();
    EXPECT_FALSE(PostEventNotification(6, 2, u"t", u"d", nullptr, "Info", &Err));
    // Half the time-out: a real attempt at the silent server could not return this early.
    EXPECT_LT(Ms(Clock::now() - T0), 150);
    EXPECT_NE(std::string::npos, UTF8Encode(Err).find("skipped:")) << UTF8Encode(Err);
    EXPECT_NO_THROW(LogEventInfo(6, 3, u"t", u"d", nullptr, true));
    // One line for the first attempt and none for the two skipped events, the direct call and the
    // one through LogEventInfo.
    EXPECT_EQ(LinesBefore + 1, CountOf(TimerLogText(), "Event notification to "));

    // After it: tried again.
    std::this_thread::sleep_until(Started + std::chrono::milliseconds(1100));
    T0 = Clock::now();
    EXPECT_FALSE(PostEventNotification(6, 4, u"t", u"d", nullptr, "Info", &Err));
    if (C.Slow) {
      EXPECT_GE(Ms(Clock::now() - T0), 250);
    }
    EXPECT_EQ(std::string::npos, UTF8Encode(Err).find("skipped:")) << UTF8Encode(Err);
    EXPECT_EQ(LinesBefore + 2, CountOf(TimerLogText(), "Event notification to "));
  }
  // A reachable endpoint is not held back by another one's failure.
  TinyHTTPServer Live;
  // The closed port failed a moment ago and its back-off of a second is still running, so this
  // succeeds only if back-offs are kept per endpoint.
  SendProgressStatusURL = UTF8Decode(Live.URL());
  EXPECT_TRUE(PostEventNotification(6, 5, u"t", u"d", nullptr, "Info"));
}

TEST_F(Events, ErrorStatusIsLoggedAsHTTPError) {
  TinyHTTPServer Server(500);
  SendProgressStatusURL = UTF8Decode(Server.URL());
  UnicodeString Err;
  // The request does arrive here, but an answer of 500 counts as a failed delivery just like no
  // answer.
  EXPECT_FALSE(PostEventNotification(6, 1, u"t", u"d", nullptr, "Info", &Err));
  EXPECT_NE(std::string::npos, UTF8Encode(Err).find("HTTP ERROR 500"));
}

TEST_F(Events, TimerLogAndDeletionsLogLinesAreWritten) {
  ProcessTag = "MULTISERV";
  TimerLogLine(u"first line");
  TimerLogLineAnsi("\r\nsecond");
  std::string Log = TimerLogText();
  EXPECT_EQ(Tmp.File("logs/qv-timer.log"), UTF8Encode(ThreadTimerLogFileName()));
  // The command line goes once per process to the first file written to.
  EXPECT_NE(std::string::npos, Log.find("B MULTISERV first line\n")) << Log;
  // The first line feed ends the line before; the second is the break at the start of the text,
  // which is written ahead of the prefix. The tag thus always stands directly before words.
  EXPECT_NE(std::string::npos, Log.find("\n\nB MULTISERV second\n")) << Log;
  // Line breaks inside a text, either form, come out as LF.
  TimerLogLine(u"\nthird\r\nfourth");
  Log = TimerLogText();
  // Only the start of an entry gets the prefix: "fourth" follows its line break without one.
  EXPECT_NE(std::string::npos, Log.find("second\n\nB MULTISERV third\nfourth\n")) << Log;
  EXPECT_EQ(std::string::npos, Log.find('\r')) << Log;

  // Other threads write to their own file.
  std::string Other;
  // Joined at once, so Other is complete before it is read below.
  std::thread([&] {
    TimerLogLine(u"from a worker");
    Other = UTF8Encode(ThreadTimerLogFileName());
  }).join();
  EXPECT_NE(std::string::npos, Other.find("qv-timer.log-thread")) << Other;
  EXPECT_NE(std::string::npos, ReadFileText(Other).find("B MULTISERV from a worker\n"));
  ProcessTag.clear();

  // The deletions log is created with its folder; lines from many threads stay whole.
  RunThreads(4, [](int I) {
    for (int K = 0; K < 25; ++K)
      LogDeletionLine(UTF8Decode("/x/file" + std::to_string(I) + "-" + std::to_string(K)));
  });
  const std::string Del = ReadFileText(Tmp.File("del/sub/deletions.log"));
  // 4 threads with 25 lines each. A lost line or line break would change the count.
  EXPECT_EQ(100, std::count(Del.begin(), Del.end(), '\n'));
  EXPECT_NE(std::string::npos, Del.find("," + std::string(DeletionLinePrefix()) + "/x/file3-24\n"));
}

TEST_F(Events, TimerAndDeletionsLogsAreTheOwnersAloneWhateverTheUmask) {
  CloseTimerLog();
  // With a umask of 0 nothing is masked out, so the modes found below come from the logging code
  // alone. The old value is put back before the checks.
  const mode_t Old = umask(0);
  WriteSettingValue(u"TimerLogFile", UTF8Decode(Tmp.File("open/timer/qv")), u"Main");
  WriteSettingValue(u"DeletionsLogFile", UTF8Decode(Tmp.File("open/del/sub/d.log")), u"Main");
  LoadLoggingSettings();
  TimerLogLine(u"a line");
  LogDeletionLine(u"/x/gone");
  umask(Old);
  // Gives -1 for a path that does not exist, so a missing file fails the comparison as well. The
  // mask 07777 keeps the set-id and sticky bits in view.
  auto Mode = [&](const std::string& Rel) {
    struct stat St {};
    return ::stat(Tmp.File(Rel).c_str(), &St) == 0 ? int(St.st_mode & 07777) : -1;
  };
  for (const char* D : {"open/timer", "open/del", "open/del/sub"})
    EXPECT_EQ(Mode(D), 0700) << D;
  for (const char* F : {"open/timer/qv-timer.log", "open/del/sub/d.log"})
    EXPECT_EQ(Mode(F), 0600) << F;
}

// A plain file stands where the folder "file" is needed, so "file/sub" cannot be made. The line is
// dropped without raising, and the level goes from the 1 set in SetUp to 0.
TEST_F(Events, MissingTimerLogFolderSwitchesTimerLogOff) {
  CloseTimerLog();
  WriteSettingValue(u"TimerLogFile", UTF8Decode(Tmp.File("file/sub/qv")), u"Main");
  WriteFileText(Tmp.File("file"), "a plain file where a folder should be");
  OpenTimerLog();
  EXPECT_NO_THROW(TimerLogLine(u"lost"));
  EXPECT_EQ(0, TimerLogLevel.load());
}

// The 503 answer makes both the JSON and the query form log a failure, which is when a URL could
// reach a log. Both requests arrive because the fixture sets no back-off.
TEST_F(Events, PasswordNeverReachesAnyLog) {
  TinyHTTPServer Server(503);
  SendProgressStatusFormat = u"JSON";
  SendProgressStatusURL = UTF8Decode(Server.URL() + "?pw=" + Password);
  LogEventWarning(10, 9, u"warn", u"P", nullptr, true);
  SendProgressStatusFormat.clear();
  LogEventWarning(10, 9, u"warn", u"P", nullptr, true);
  EXPECT_EQ(2u, Server.Requests().size());
  // Shows that the failure really was logged; in an empty log the search below would prove
  // nothing.
  EXPECT_NE(std::string::npos, TimerLogText().find("HTTP ERROR 503"));
  // The plain form, the URL-encoded form, and a piece from the middle that would also show up in a
  // partly altered password.
  for (const std::string& Form :
       {std::string(Password), std::string("Pw%26S3cr%23t%21"), std::string("S3cr")})
    EXPECT_EQ("", GrepFolder(Tmp.path(), Form)) << Form;
}

TEST_F(Events, DeletionThatCannotBeLoggedIsShownOnTheConsole) {
  WriteFileText(Tmp.File("blocker"), "a plain file where a folder should be");
  // Set directly in the global, with a plain file in place of the folder, so that opening the log
  // fails while the line is being written.
  DeletionsLogFileName = UTF8Decode(Tmp.File("blocker/deletions.log"));
  ConsoleCapture Console;
  EXPECT_NO_THROW(LogDeletionLine(u"/x/lost.txt"));
  EXPECT_NE(std::string::npos, Console.Text().find(" logging the following deletion:\n"))
      << Console.Text();
  EXPECT_NE(std::string::npos, Console.Text().find("/x/lost.txt"));
}

TEST_F(Events, AdvancedSettingsDefaultsAndValues) {
  WriteSettingValue(u"OfferExactMirrorDirections", u"", u"Main");
  WriteSettingValue(u"CheckForR_LockingFiles", u"yes", u"Main");
  WriteSettingValue(u"LogMemoryEverySeconds", u"3", u"Main");
  WriteSettingValue(u"SendProgressEverySeconds", u"5", u"Main");
  LoadAdvancedSettings();
  // An empty setting gives the default here, as if it had not been set.
  EXPECT_EQ("BOTH", OfferExactMirrorDirections);
  // 8192 MB in bytes, the default while AbsMaxMemoryMB is not set; further down a setting of 100
  // gives 104857600.
  EXPECT_EQ(int64_t(8192) * 1048576, AbsMaxMemory);
  EXPECT_TRUE(CheckForR_LockingFiles);
  EXPECT_EQ(3000, LogMemoryEveryMs);
  EXPECT_EQ(60, SendProgressEverySeconds); // only read with a URL set
  // SetUp had filled this global, so loading replaces values that are already there instead of
  // keeping them.
  EXPECT_TRUE(SendProgressStatusPassword.empty());
  WriteSettingValue(u"SendProgressStatusURL", u"http://h/x?a=1", u"Main");
  WriteSettingValue(u"AbsMaxMemoryMB", u"100", u"Main");
  LoadAdvancedSettings();
  EXPECT_EQ(5, SendProgressEverySeconds);
  EXPECT_EQ(int64_t(100) * 1048576, AbsMaxMemory);
}

// Counts the message-processing calls a waiting thread makes.
class TCountingApplication : public TApplication {
public:
  // Atomic, because the waiting thread adds to it while the test thread reads it.
  std::atomic<int> Calls{0};
  void ProcessMessages() override { ++Calls; }
};

TEST(TimedLock, MessageThreadKeepsProcessingWhileWaiting) {
  TCountingApplication App;
  TApplication* const Saved = Application();
  SetApplication(&App);
  TCriticalSection CS;
  // Held by the test thread first, so the worker is certain to find the lock taken.
  CS.Acquire();
  std::atomic<bool> Entered{false};
  std::thread T([&] {
    // Set inside the worker because it holds for the calling thread: the second worker leaves it
    // alone and makes no calls.
    ThreadProcessesMessages = true;
    EnterCriticalSectionTimed(CS, u"test");
    Entered = true;
    CS.Release();
  });
  // It keeps processing messages for as long as it waits.
  for (int i = 0; i < 500 && App.Calls < 3; ++i)
    Sleep(10);
  // The loop above gives the worker up to 5 seconds (500 times 10 ms) and stops early once three
  // calls are seen.
  EXPECT_GE(App.Calls.load(), 3);
  EXPECT_FALSE(Entered.load());
  // Must come before the join, or both threads would wait for each other.
  CS.Release();
  T.join();
  EXPECT_TRUE(Entered.load());
  // A thread that does not process messages only waits.
  const int Before = App.Calls;
  CS.Acquire();
  std::thread Plain([&] {
    EnterCriticalSectionTimed(CS, u"plain");
    CS.Release();
  });
  // Gives the second worker time to arrive at the lock and wait there before it is released.
  Sleep(50);
  CS.Release();
  Plain.join();
  EXPECT_EQ(App.Calls.load(), Before);
  // App lives on this stack frame, so the global pointer must be changed back before the test
  // returns.
  SetApplication(Saved);
  TQVCriticalSection QV("qvtest");
  EnterQVCriticalSectionTimed(QV, u"qv");
  QV.Release();
}

} // namespace
