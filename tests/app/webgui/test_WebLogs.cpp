// The log pages over real log folders: the list a profile gets, the files
// served only from the log folder itself, the clean-up that keeps the newest
// and never reaches out of the folder, and the count's hand-over.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "DateUtils.h"
#include "SyncProfileEvents.h"
#include "SyncProfileSettingsDefaults.h"
#include "TestSupport.h"
#include "WebEndpoints.h"
#include "WebLogs.h"
#include "WebRequest.h"
#include "WebSession.h"

namespace {

std::vector<UnicodeString> LogAlerts;
void CatchLogAlert(const UnicodeString& Text) {
  LogAlerts.push_back(Text);
}

class WebLogsTest : public ::testing::Test {
protected:
  void SetUp() override {
    ProgramSettings.LogFolder = UTF8Decode(Logs);
    SavedNoSpaces = NoSpacesInLogFilenames;
    NoSpacesInLogFilenames = false;
    Session =
        WebSessions().NewSession(UTF8Decode(TokenText), NowUniversal(), UTF8Decode(CookieText));
    TWebSessionList::Release(Session);
    LogAlerts.clear();
    SavedAlert = WebAlertHook;
    WebAlertHook = &CatchLogAlert;
  }
  void TearDown() override {
    WebAlertHook = SavedAlert;
    NoSpacesInLogFilenames = SavedNoSpaces;
    Session->FCountLogsThread.reset();
    WebSessions().Clear();
    ProgramSettings = tProgramSettings();
  }
  // A file of the log folder with its last write Age seconds ago.
  void Log(const std::string& Name, const std::string& Text = "x", int Age = 0) {
    ASSERT_TRUE(WriteFileText(Logs + "/" + Name, Text));
    if (Age) {
      const struct timespec T[2] = {{time(nullptr) - Age, 0}, {time(nullptr) - Age, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, (Logs + "/" + Name).c_str(), T, 0), 0);
    }
  }
  // The session's cookie with the page's token, or the cookie alone.
  TWebReply Call(TWebHandler H, const std::string& Document, const char* Method = "GET",
                 bool WithToken = true) {
    TWebRequest Q;
    Q.Method = Method;
    Q.Document = UTF8Decode(Document);
    Q.Headers.push_back({"Cookie", "other=1; QVSession=" + CookieText});
    if (WithToken) Q.Headers.push_back({"token", TokenText});
    TWebReply R;
    H(Q, R);
    TWebSessionList::Release(Q.Session);
    return R;
  }
  void WaitForCount() {
    for (int I = 0; I < 3000 && Session->FCountLogsThread && !Session->FCountLogsThread->Finished;
         ++I)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(Session->FCountLogsThread && Session->FCountLogsThread->Finished);
  }
  size_t LogCount() {
    size_t N = 0;
    for (auto& E : std::filesystem::directory_iterator(Logs))
      N += E.path().extension() == ".log";
    return N;
  }

  TempDir Tmp{"qvweblogs"};
  const std::string Logs = [this] {
    std::filesystem::create_directory(Tmp.File("logs"));
    return Tmp.File("logs");
  }();
  const std::string TokenText = "tok-logs-1";
  // The session's cookie, which opens nothing without the token.
  const std::string CookieText = "cookie-logs-1";
  TSession* Session = nullptr;
  bool SavedNoSpaces = false;
  void (*SavedAlert)(const UnicodeString&) = nullptr;
};

} // namespace

TEST_F(WebLogsTest, AProfileListsItsOwnLogsOrEveryLogWhenItHasNone) {
  Log("Daily - 2025-01-02.log");
  Log("Daily - 2025-01-01.log");
  Log("Daily report.log"); // another profile's
  Log("Daily - notes.txt");
  Log("Weekly_run_1.log");
  bool Incomplete = true;
  int64_t Count = 0;
  EXPECT_EQ(ListProfileLogFiles(u"Daily", false, Incomplete, Count),
            (std::vector<UnicodeString>{u"Daily - 2025-01-01.log", u"Daily - 2025-01-02.log"}));
  EXPECT_FALSE(Incomplete);
  EXPECT_EQ(Count, 2);
  EXPECT_EQ(ListProfileLogFiles(u"Monthly", false, Incomplete, Count).size(), 4u);
  EXPECT_TRUE(ListProfileLogFiles(u"Daily", true, Incomplete, Count).empty());
  EXPECT_EQ(Count, 2);
  NoSpacesInLogFilenames = true;
  EXPECT_EQ(ListProfileLogFiles(u"Weekly run", false, Incomplete, Count),
            (std::vector<UnicodeString>{u"Weekly_run_1.log"}));
}

TEST_F(WebLogsTest, TheLogListIsNewestFirstWithNamesEscapedInLinkAndText) {
  Log("P - 1.log");
  Log("P - 2 <b>&%.log");
  TWebRequest Q;
  Q.Headers = {{"token", TokenText}, {"ProfileName", "P"}, {"Cookie", "QVSession=" + CookieText}};
  TWebReply R;
  LogFilesJson(Q, R);
  TWebSessionList::Release(Q.Session);
  EXPECT_EQ(R.ContentType, "application/json");
  EXPECT_EQ(
      R.ContentText,
      "[{ \"Rows\":["
      "{\"id\":\"1\", \"LogFileName\":\"\\u003ca "
      "href=\\\"quorvanta_logs\\/P%20-%202%20%3Cb%3E%26%25.log\\\" target=\\\"_blank\\\"\\u003eP "
      "- 2 \\u0026lt;b\\u0026gt;\\u0026amp;%.log\\u003c\\/a\\u003e\"},"
      "{\"id\":\"0\", \"LogFileName\":\"\\u003ca href=\\\"quorvanta_logs\\/P%20-%201.log\\\" "
      "target=\\\"_blank\\\"\\u003eP - 1.log\\u003c\\/a\\u003e\"}"
      "] } ]");

  TWebRequest Bad;
  Bad.Headers = {{"token", "wrong"}, {"ProfileName", "P"}, {"Cookie", "QVSession=" + CookieText}};
  LogFilesJson(Bad, R);
  EXPECT_EQ(R.ContentText, SessionExpiredReply);
}

TEST_F(WebLogsTest, OnlyFilesOfTheLogFolderItselfAreServed) {
  Log("P - 100% done.log", "the log\n");
  ASSERT_TRUE(WriteFileText(Tmp.File("secret.log"), "outside"));
  ASSERT_EQ(symlink(Tmp.File("secret.log").c_str(), (Logs + "/link.log").c_str()), 0);
  Log("P.activityreport-2025-01-02 10-00-00.txt", "report");
  Log("notes.txt", "not a log");
  std::filesystem::create_directory(Logs + "/sub");
  ASSERT_TRUE(WriteFileText(Logs + "/sub/inner.log", "inner"));

  TWebReply R = Call(&LogFileDocument, "/quorvanta_logs/P - 100% done.log");
  EXPECT_EQ(R.ResponseCode, 200);
  EXPECT_EQ(R.ContentType, "text/plain");
  EXPECT_EQ(R.ContentText, "the log\n");
  EXPECT_EQ(Call(&LogFileDocument, "/quorvanta_logs\\P - 100% done.log").ContentText, "the log\n");
  EXPECT_EQ(Call(&LogFileDocument, "/quorvanta_logs/P.activityreport-2025-01-02 10-00-00.txt")
                .ContentText,
            "report");
  for (const char* Name : {"/quorvanta_logs/link.log", "/quorvanta_logs/../secret.log",
                           "/quorvanta_logs/sub/inner.log", "/quorvanta_logs/sub",
                           "/quorvanta_logs/..", "/quorvanta_logs/", "/quorvanta_logs/none.log",
                           "/quorvanta_logs/notes.txt", "/quorvanta_logs/.log"}) {
    R = Call(&LogFileDocument, Name);
    EXPECT_EQ(R.ResponseCode, 404) << Name;
    EXPECT_EQ(R.ContentText.find("outside"), std::string::npos) << Name;
    EXPECT_EQ(R.ContentText.find("inner"), std::string::npos) << Name;
  }
  R = Call(&LogFileDocument, "/quorvanta_logs/P - 100% done.log", "GET", false);
  EXPECT_EQ(R.ContentText, "<html>Invalid session");
}

TEST_F(WebLogsTest, TheMarkerRowLeadsToTheTooManyFilesPage) {
  const std::string Marker = "/quorvanta_logs/*** List is incomplete - too many files in path \"" +
                             Logs + "/B - *.log\"***";
  const TWebReply R = Call(&LogFileDocument, Marker);
  const std::string Form = "<form method=\"post\" action=\"/cleanup_";
  const std::string Hidden = "\"><input type=\"hidden\" name=\"token\" value=\"" + TokenText +
                             "\"><button type=\"submit\">";
  EXPECT_EQ(R.ContentType, "text/html");
  EXPECT_EQ(R.ContentText,
            "<html><b>The log folder " + Logs +
                " seems to contain too many files.</b><br><br>Please see the Program Settings, tab "
                "sheet Logs, to choose the setting \"Number of Log Files To Keep\" in order to "
                "limit the number of logs.<br><br>" +
                Form + "B%20-%20%2A.log" + Hidden +
                "Click here to clean up these log files</button></form>: B - *.log<br><br>This "
                "will reduce the number of logs to 100, or cut the number of logs in half if "
                "listing the files still takes over 2 seconds on this machine.<br><br>" +
                Form + "%2A.log" + Hidden +
                "Or click here to reduce the number of log files to 1000 for all "
                "profiles.</button></form>");
}

TEST_F(WebLogsTest, CleanUpKeepsTheNewestLogFilesOfTheFolderOnly) {
  for (int I = 0; I < 120; ++I)
    Log("B - " + std::to_string(1000 + I) + ".log", "x", 10000 - I); // higher numbers newer
  Log("A - 1.log", "x", 20000);
  ASSERT_TRUE(WriteFileText(Tmp.File("B - outside.log"), "outside"));
  ASSERT_EQ(symlink(Tmp.File("B - outside.log").c_str(), (Logs + "/B - 0000.log").c_str()), 0);

  EXPECT_EQ(Call(&LogsCleanupCommand, "/cleanup_B - *.log").ResponseCode, 405); // not a POST
  EXPECT_EQ(LogCount(), 122u);
  for (const char* Bad : {"/cleanup_../*.log", "/cleanup_x/*.log", "/cleanup_", "/cleanup_.."}) {
    const TWebReply R = Call(&LogsCleanupCommand, Bad, "POST");
    EXPECT_EQ(R.ResponseCode, 400) << Bad;
    EXPECT_FALSE(Session->FCountLogsThread) << Bad;
  }
  TWebReply R = Call(&LogsCleanupCommand, "/cleanup_B - *.log", "POST");
  EXPECT_EQ(R.ContentText, "<html><b>Log File Cleanup is being started.</b><br><br>Please close "
                           "this window or tab.");
  EXPECT_EQ(Call(&LogsCleanupCommand, "/cleanup_*.log", "POST").ContentText,
            "<html><b>The log file management thread is already working.</b><br><br>Please "
            "close this window or tab.");
  WaitForCount();
  EXPECT_TRUE(std::filesystem::exists(Logs + "/B - 1020.log"));
  EXPECT_FALSE(std::filesystem::exists(Logs + "/B - 1019.log"));
  EXPECT_TRUE(std::filesystem::exists(Logs + "/A - 1.log"));
  EXPECT_EQ(ReadFileText(Tmp.File("B - outside.log")), "outside");
  EXPECT_EQ(LogCount(), 102u); // 100 kept, the other profile's log and the link
  TakeLogCountResult(true, *Session);
  EXPECT_EQ(LogAlerts, std::vector<UnicodeString>{u"The log files cleanup has completed."});
  EXPECT_EQ(Session->FLastLogCount, 102);
  EXPECT_FALSE(Session->FCountLogsThread);

  // Fewer than the number kept but over 20: half of them go.
  EXPECT_EQ(KeepNewestLogFiles(UTF8Decode(Logs), u"B - *.log", 1000), 50);
  EXPECT_TRUE(std::filesystem::exists(Logs + "/B - 1119.log"));
  EXPECT_TRUE(std::filesystem::exists(Logs + "/B - 1070.log"));
  EXPECT_FALSE(std::filesystem::exists(Logs + "/B - 1069.log"));
  EXPECT_EQ(KeepNewestLogFiles(UTF8Decode(Logs), u"../*.log", 0), 0);
}

TEST_F(WebLogsTest, ACountOverFourThousandAlertsTheNextPollAndFourThousandDoesNot) {
  for (int I = 0; I < 4000; ++I)
    Log("L - " + std::to_string(I) + ".log", "");
  RegisterLogEndpoints(); // the poll takes the count through the hook
  EXPECT_TRUE(StartLogCount(*Session));
  EXPECT_FALSE(StartLogCount(*Session)); // one at a time
  EXPECT_NE(Session->FLastLogFolderCheckUTC, 0);
  WaitForCount();
  TakeLogCountResultHook(true, *Session);
  EXPECT_TRUE(LogAlerts.empty());
  EXPECT_EQ(Session->FLastLogCount, 4000);
  EXPECT_NE(Session->FLastLogFinishedAt, 0);

  Log("L - 4000.log", "");
  Session->FCountLogsThread = TCountLogsThread::Start(false, UnicodeString());
  TakeLogCountResult(true, *Session); // may still be running: then nothing yet
  WaitForCount();
  TakeLogCountResult(true, *Session);
  ASSERT_EQ(LogAlerts.size(), 1u);
  EXPECT_EQ(LogAlerts[0],
            u"WARNING: your logs folder " + UTF8Decode(Logs) +
                u" contains 4001 log files. Please see the Program Settings, tab sheet Logs, to "
                u"choose the setting \"Number of Log Files To Keep\" in order to limit the number "
                u"of logs. You can also visit the log file clean-up page via the context menu "
                u"(right-click any profile).");
}

TEST_F(WebLogsTest, TheCleanUpPageReportsTheLastCountAndOffersHalfOfIt) {
  const std::string Tail = [&](const std::string& N) {
    return "<br><br>Please see the Program Settings, tab sheet Logs, to choose the setting "
           "\"Number of Log Files To Keep\" in order to limit the number of logs.<br><br><form "
           "method=\"post\" action=\"/cleanup_%2A.log\"><input type=\"hidden\" name=\"token\" "
           "value=\"" +
           TokenText +
           "\"><button type=\"submit\">Click here to reduce the number of log files to " + N +
           " right now.</button></form><br><br><form method=\"post\" "
           "action=\"/logscleanup.php\"><input type=\"hidden\" name=\"token\" value=\"" +
           TokenText +
           "\"><input type=\"hidden\" name=\"recount\" value=\"1\"><button type=\"submit\">Or "
           "click here to request a log file re-count.</button></form>";
  }("1000");
  const std::string Welcome = "<html><b>Welcome to the log file clean-up page!</b><br><br>";
  EXPECT_EQ(Call(&LogsCleanupPage, "/logscleanup.php").ContentText,
            Welcome + "The log files have not been counted yet." + Tail);
  EXPECT_EQ(Call(&LogsCleanupPage, "/logscleanup.php", "GET", false).ContentText,
            "<html>Invalid session");

  const struct {
    int64_t Last;
    bool TooLong;
    const char* Offer;
  } Rows[] = {
      {1500, false, "750"}, {3000, false, "1000"}, {0, false, "1000"}, {2000, true, "1000"}};
  for (const auto& Row : Rows) {
    Session->FLastLogCount = Row.Last;
    Session->FLastLogCountTookTooLong = Row.TooLong;
    Session->FLastLogFinishedAt = EncodeDateTime(2025, 3, 4, 5, 6, 7, 0);
    const std::string Page = Call(&LogsCleanupPage, "/logscleanup.php").ContentText;
    const std::string Count = std::to_string(Row.Last);
    const std::string Said =
        Row.TooLong ? "<b>WARNING: your logs folder " + Logs +
                          " seems to contain too many log files.</b><br><br>It took too long to "
                          "even count them. We stopped counting at " +
                          Count + " files."
                    : "Your logs folder " + Logs + " contains " + Count +
                          " log files (according to the last count).";
    EXPECT_EQ(Page.substr(0, Welcome.size() + Said.size()), Welcome + Said) << Row.Last;
    EXPECT_NE(Page.find("<br><br>The last count completed at "), std::string::npos);
    EXPECT_NE(Page.find("to " + std::string(Row.Offer) + " right now."), std::string::npos)
        << Row.Last;
  }

  Log("x.log");
  TWebRequest Q;
  Q.Method = "POST";
  Q.Document = u"/logscleanup.php";
  Q.Params = {u"token=" + UTF8Decode(TokenText), u"recount=1"};
  Q.Headers.push_back({"Cookie", "QVSession=" + CookieText});
  TWebReply R;
  LogsCleanupPage(Q, R);
  TWebSessionList::Release(Q.Session);
  EXPECT_NE(R.ContentText.find("<br><br>A log file re-count has been started. <form "
                               "method=\"post\" action=\"/logscleanup.php\"><input "
                               "type=\"hidden\" name=\"token\" value=\"" +
                               TokenText +
                               "\"><button type=\"submit\">Click here to check the "
                               "results.</button></form>"),
            std::string::npos);
  EXPECT_NE(Session->FLastLogFolderCheckUTC, 0);
  WaitForCount();
  EXPECT_NE(Call(&LogsCleanupPage, "/logscleanup.php")
                .ContentText.find("Your logs folder " + Logs + " contains 1 log files"),
            std::string::npos);
}

TEST_F(WebLogsTest, TheSessionsEndEndsItsCountingThread) {
  for (int I = 0; I < 300; ++I)
    Log("E - " + std::to_string(I) + ".log", "", 1000 - I);
  Session->FCountLogsThread = TCountLogsThread::Start(true, u"E - *.log");
  const auto Start = std::chrono::steady_clock::now();
  WebSessions().Clear();
  Session = WebSessions().NewSession(UTF8Decode(TokenText), NowUniversal(), UTF8Decode(CookieText));
  TWebSessionList::Release(Session);
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(30));
  EXPECT_GE(LogCount(), 100u);
}

TEST(WebLogsRegistration, EveryLogDocumentHasItsHandler) {
  RegisterLogEndpoints();
  EXPECT_EQ(WebEndpointHandler("logfiles.json"), &LogFilesJson);
  EXPECT_EQ(WebEndpointHandler("quorvanta_logs"), &LogFileDocument);
  EXPECT_EQ(WebEndpointHandler("logscleanup.php"), &LogsCleanupPage);
  EXPECT_EQ(WebEndpointHandler("cleanup_"), &LogsCleanupCommand);
  EXPECT_EQ(TakeLogCountResultHook, &TakeLogCountResult);
}

TEST(WebLogsMasks, APlainMaskHasNoPathAndNoParentStep) {
  for (const char16_t* Good : {u"*.log", u"B - *.log", u"a.b.log"})
    EXPECT_TRUE(IsPlainLogMask(Good)) << UTF8Encode(Good);
  for (const char16_t* Bad : {u"", u"..", u"../*.log", u"a/b.log", u"a\\b.log", u"x..log"})
    EXPECT_FALSE(IsPlainLogMask(Bad)) << UTF8Encode(Bad);
}
