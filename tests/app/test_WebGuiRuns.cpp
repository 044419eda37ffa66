// The web GUI as a user meets it: the program runs as the scheduler with
// its web GUI on a port of the test's, and a user in a real browser logs in,
// runs a profile over two local folders, watches it finish and opens its log.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "RunnerProcesses.h"
#include "StartedApp.h"
#include "WebGuiRunSupport.h"

namespace {

namespace fs = std::filesystem;

class WebGuiRuns : public WebGuiRunTest {};

} // namespace

TEST_F(WebGuiRuns, AUserLogsInRunsAProfileWatchesItFinishAndOpensItsLog_Slow) {
  MakeSides();
  WriteFileText(Dir + "/left/\xc3\xa4 b.txt", "umlaut");
  const std::string Name = "WebRun" + std::to_string(getpid());
  StoreProfile(Name, "left", "right");
  ConfigureWebGui();
  TStartedApp App({"/INI=" + Ini}, Home, Dir);
  ASSERT_TRUE(App.ReadUntilText("Web server started", std::chrono::seconds(60))) << App.Output;

  peers::TBrowser B;
  ASSERT_NO_FATAL_FAILURE(OpenPage(B));
  // Not logged in: only the login.
  ASSERT_FALSE(B.WaitFor("#login-name").empty()) << B.LastReply();
  EXPECT_TRUE(B.WaitFor("#profiles-view", 500).empty());
  ASSERT_NO_FATAL_FAILURE(LogIn(B));

  const std::string Row = "tr[data-name=\"" + Name + "\"]";
  ASSERT_FALSE(B.WaitFor(Row, 30000).empty()) << B.Text("#profiles") << App.Output;
  EXPECT_NE(B.Text(Row).find(Dir + "/left/"), std::string::npos) << B.Text(Row);
  EXPECT_TRUE(B.Screenshot(Shots() + "/profiles.png"));

  ASSERT_TRUE(B.Click(Row + " button[data-action=\"run\"]"));
  const bool Copied = App.ReadUntil(
      [&] {
        return ReadFileText(Dir + "/right/a.txt") == "alpha" &&
               ReadFileText(Dir + "/right/\xc3\xa4 b.txt") == "umlaut";
      },
      std::chrono::seconds(90));
  ASSERT_TRUE(Copied) << App.Output;
  // The page shows the run's result once it has finished.
  EXPECT_TRUE(B.WaitForText(Row + " .progress", "2", 60000)) << B.Text(Row) << App.Output;
  EXPECT_FALSE(B.Text(Row + " .last-run").empty()) << B.Text(Row);

  // The run may still be writing its log, under a name it changes at the
  // end: opened again, as a user would, the list and the log show the end.
  bool Shown = false;
  for (int Try = 0; Try < 6 && !Shown; ++Try) {
    if (Try > 0) ASSERT_TRUE(B.Click("#logs-close"));
    ASSERT_TRUE(B.Click(Row + " button[data-action=\"logs\"]"));
    ASSERT_FALSE(B.WaitFor("#logs-list a", 30000).empty()) << B.Text("#logs-view");
    EXPECT_NE(B.Text("#logs-list").find(Name), std::string::npos) << B.Text("#logs-list");
    ASSERT_TRUE(B.Click("#logs-list a"));
    Shown = B.WaitForText("#log-text", "a.txt", 5000);
  }
  EXPECT_TRUE(Shown) << B.Text("#log-text");
  EXPECT_TRUE(B.Screenshot(Shots() + "/log.png"));

  // The clean-up page opens in a tab of its own, posted with the page's
  // token, and its buttons post it on.
  ASSERT_TRUE(B.Click("#logs-cleanup-open"));
  std::vector<std::string> Tabs;
  for (int I = 0; I < 300 && Tabs.size() < 2; ++I) {
    Tabs = B.Windows();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(Tabs.size(), 2u);
  ASSERT_TRUE(B.SwitchTo(Tabs[1]));
  EXPECT_TRUE(B.WaitForText("body", "Welcome to the log file clean-up page!", 30000))
      << B.Text("body");
  ASSERT_TRUE(B.Click("form[action=\"/logscleanup.php\"] button"));
  EXPECT_TRUE(B.WaitForText("body", "A log file re-count has been started.", 30000))
      << B.Text("body");
  EXPECT_EQ(B.PolicyRefusals(), 0);
  ASSERT_TRUE(B.SwitchTo(Tabs[0]));
  EXPECT_EQ(B.PolicyRefusals(), 0);

  kill(App.Pid, SIGTERM);
  EXPECT_EQ(App.Wait(std::chrono::seconds(60)), 0) << App.Output;
}

// A run a user starts in the page is attended while the user is there: its
// safety question (too many files to replace) waits in the page, and the
// run does what the answer says, no first, then yes.
TEST_F(WebGuiRuns, AUserAnswersARunsQuestionInThePageAndTheRunCarriesItOut_Slow) {
  MakeSides();
  const time_t Now = time(nullptr);
  for (int I = 0; I < 3; ++I) {
    const std::string F = "/f" + std::to_string(I) + ".txt";
    WriteFileText(Dir + "/left" + F, "new " + std::to_string(I));
    WriteFileText(Dir + "/right" + F, "old " + std::to_string(I));
    const timespec Old[2] = {{Now - 86400, 0}, {Now - 86400, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (Dir + "/right" + F).c_str(), Old, 0), 0);
  }
  const std::string Name = "WebAsk" + std::to_string(getpid());
  // A tenth of a side's files may be replaced without asking.
  StoreProfile(Name, "left", "right",
               [](tSyncProfileBase& P) { P.UnattendedReplaceMaxPercent = 10; });
  ConfigureWebGui();
  TStartedApp App({"/INI=" + Ini}, Home, Dir);
  ASSERT_TRUE(App.ReadUntilText("Web server started", std::chrono::seconds(60))) << App.Output;

  peers::TBrowser B;
  ASSERT_NO_FATAL_FAILURE(OpenPage(B));
  ASSERT_NO_FATAL_FAILURE(LogIn(B));
  const std::string Row = "tr[data-name=\"" + Name + "\"]";
  ASSERT_FALSE(B.WaitFor(Row, 30000).empty()) << B.Text("#profiles") << App.Output;
  auto Right = [&](int I) { return ReadFileText(Dir + "/right/f" + std::to_string(I) + ".txt"); };

  // No: the run stops before it changes anything.
  ASSERT_TRUE(B.Click(Row + " button[data-action=\"run\"]"));
  ASSERT_TRUE(B.WaitForText("#question-text", "sind zu ersetzen", 90000))
      << B.Text("#question-text") << App.Output;
  EXPECT_NE(B.Text("#question-text").find("3 Datei(en) (100.00%)"), std::string::npos)
      << B.Text("#question-text");
  EXPECT_TRUE(B.Screenshot(Shots() + "/run-question.png"));
  ASSERT_TRUE(B.Click("#question-no"));
  EXPECT_TRUE(
      B.WaitForText(Row + " .progress", "Abbruch aufgrund zu vieler Datei-Ersetzungen", 90000))
      << B.Text(Row) << App.Output;
  for (int I = 0; I < 3; ++I)
    EXPECT_EQ(Right(I), "old " + std::to_string(I));
  EXPECT_FALSE(fs::exists(Dir + "/right/a.txt"));

  // Yes: the same run replaces the files and copies the new one.
  ASSERT_TRUE(B.Click(Row + " button[data-action=\"run\"]"));
  ASSERT_TRUE(B.WaitForText("#question-text", "sind zu ersetzen", 90000))
      << B.Text("#question-text") << App.Output;
  ASSERT_TRUE(B.Click("#question-yes"));
  const bool Done = App.ReadUntil(
      [&] {
        return Right(0) == "new 0" && Right(1) == "new 1" && Right(2) == "new 2" &&
               ReadFileText(Dir + "/right/a.txt") == "alpha";
      },
      std::chrono::seconds(90));
  EXPECT_TRUE(Done) << App.Output;
  EXPECT_TRUE(B.WaitFor("#question-text", 2000).empty()); // the dialog closed
  // The page shows the new result in place of the stop.
  std::string Shown;
  for (int I = 0; I < 120; ++I) {
    Shown = B.Text(Row + " .progress");
    if (!Shown.empty() && Shown.find("Abbruch") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_EQ(Shown.find("Abbruch"), std::string::npos) << Shown;
  EXPECT_FALSE(Shown.empty());

  kill(App.Pid, SIGTERM);
  EXPECT_EQ(App.Wait(std::chrono::seconds(60)), 0) << App.Output;
}

namespace {

size_t CollectBody(char* P, size_t Size, size_t N, void* Into) {
  static_cast<std::string*>(Into)->append(P, Size * N);
  return Size * N;
}

// The body of a GET, "" when it fails; redirects followed with their
// cookies, as a browser does.
std::string HttpGet(const std::string& Url) {
  std::string Body;
  CURL* C = curl_easy_init();
  curl_easy_setopt(C, CURLOPT_URL, Url.c_str());
  curl_easy_setopt(C, CURLOPT_COOKIEFILE, "");
  curl_easy_setopt(C, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(C, CURLOPT_MAXREDIRS, 3L);
  curl_easy_setopt(C, CURLOPT_WRITEFUNCTION, &CollectBody);
  curl_easy_setopt(C, CURLOPT_WRITEDATA, &Body);
  curl_easy_setopt(C, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(C, CURLOPT_NOSIGNAL, 1L);
  const CURLcode Rc = curl_easy_perform(C);
  curl_easy_cleanup(C);
  return Rc == CURLE_OK ? Body : std::string();
}

// The command line of a thread runner of the profile Name in Config, as
// the scheduler starts one.
std::vector<std::string> RunnerArgs(const std::string& Name, const std::string& Config,
                                    int32_t RunID) {
  TRunnerCommand C;
  C.ProfileName = UTF8Decode(Name);
  C.RunID = RunID;
  C.IniPath = UTF8Decode(Config);
  C.ThreadRunner = true;
  std::vector<std::string> R;
  for (const UnicodeString& S : RunnerArguments(C))
    R.push_back(UTF8Encode(S));
  return R;
}

// The address files of status pages in Folder.
std::vector<std::string> StatusAddressFiles(const std::string& Folder) {
  std::vector<std::string> R;
  std::error_code Ec;
  for (const auto& E : fs::directory_iterator(Folder, Ec))
    if (E.path().filename().string().rfind("WebStatus-", 0) == 0) R.push_back(E.path().string());
  return R;
}

} // namespace

// A thread runner started as the scheduler starts one opens its own status
// page when the settings ask for it with the scheduler, one port below the
// scheduler's, and takes its address file away at its end; without
// "StartWithScheduler" it opens none.
TEST_F(WebGuiRuns, AThreadRunnerServesItsOwnStatusPageWhenTheSettingsAsk_Slow) {
  MakeSides();
  const std::string Other = Dir + "/other";
  for (const std::string& D : {Other, Other + "/db", Dir + "/right-b"})
    mkdir(D.c_str(), 0755);
  const uint16_t First = peers::FreeLocalPort();
  const std::string Asked = "[WebServer]\r\nStartWithScheduler=yes\r\nWebStatusServer=Y\r\n"
                            "WebStatusPort=" +
                            std::to_string(First) + "\r\n";
  WriteFileText(Ini, ReadFileText(Ini) + Asked);
  WriteFileText(Other + "/q.ini", "[Main]\r\nLogFolder=" + Dir + "/logs\r\nDatabasePath=" + Other +
                                      "/db\r\n[WebServer]\r\nStartWithScheduler=NO\r\n"
                                      "WebStatusServer=Y\r\nWebStatusPort=" +
                                      std::to_string(First) + "\r\n");
  const std::string A = Unique("StatusRunnerA"), B = Unique("StatusRunnerB");
  StoreProfile(A, "left", "right");
  StoreProfileIn(Other + "/q.ini", B, "left", "right-b");
  TStartedApp Runner(RunnerArgs(A, Ini, 7), Home, Dir);
  TStartedApp Quiet(RunnerArgs(B, Other + "/q.ini", 7), Home, Dir);
  ASSERT_TRUE(Runner.ReadUntilText("Web Status Server Active on Port", std::chrono::seconds(60)))
      << Runner.Output;
  const std::vector<std::string> Files = StatusAddressFiles(Dir);
  ASSERT_EQ(Files.size(), 1u) << Runner.Output;
  // Owner-only, naming the page with its key; the port one below, or the
  // next free one under it.
  struct stat St {};
  ASSERT_EQ(stat(Files[0].c_str(), &St), 0);
  EXPECT_EQ(St.st_mode & 0777, 0600u);
  const std::string Address = ReadFileText(Files[0]);
  std::smatch M;
  ASSERT_TRUE(std::regex_search(Address, M, std::regex("^http://127\\.0\\.0\\.1:([0-9]+)/\\?key=")))
      << Address;
  const int Port = std::stoi(M[1].str());
  EXPECT_LT(Port, int(First));
  EXPECT_NE(Files[0].find("WebStatus-" + M[1].str() + ".url"), std::string::npos) << Files[0];
  const std::string Page = HttpGet(Address.substr(0, Address.find_first_of("\r\n")));
  EXPECT_NE(Page.find("This process is a profile runner."), std::string::npos) << Page;
  EXPECT_NE(Page.find("terminaterunner.php"), std::string::npos) << Page;
  // Without its key the page opens to nobody.
  EXPECT_EQ(HttpGet("http://127.0.0.1:" + M[1].str() + "/").find("profile runner"),
            std::string::npos);

  EXPECT_EQ(Runner.Wait(std::chrono::seconds(120)), 0) << Runner.Output;
  EXPECT_EQ(Quiet.Wait(std::chrono::seconds(120)), 0) << Quiet.Output;
  EXPECT_EQ(ReadFileText(Dir + "/right/a.txt"), "alpha");
  EXPECT_EQ(ReadFileText(Dir + "/right-b/a.txt"), "alpha");
  EXPECT_TRUE(StatusAddressFiles(Dir).empty()) << Runner.Output;
  EXPECT_TRUE(StatusAddressFiles(Other).empty()) << Quiet.Output;
  EXPECT_EQ(Quiet.Output.find("Web Status Server"), std::string::npos) << Quiet.Output;
}

// A thread runner's status page lists its running profile with a button
// that cancels it: the job ends, nothing of it is copied, and the runner
// goes on to its end.
TEST_F(WebGuiRuns, TheStatusPageOfAThreadRunnerCancelsItsRunningJob_Slow) {
  MakeSides();
  const uint16_t First = peers::FreeLocalPort();
  WriteFileText(Ini, ReadFileText(Ini) +
                         "[WebServer]\r\nStartWithScheduler=yes\r\nWebStatusServer=Y\r\n"
                         "WebStatusPort=" +
                         std::to_string(First) + "\r\n");
  const std::string Name = Unique("Cancel me");
  StoreProfile(Name, "left", "right", [&](tSyncProfileBase& P) {
    P.ExecuteBefore = UTF8Decode("sh -c \"touch " + Dir + "/started; while [ ! -e " + Dir +
                                 "/go ] && [ -d " + Dir + " ]; do sleep 0.05; done\"");
  });
  TStartedApp Runner(RunnerArgs(Name, Ini, 9), Home, Dir);
  ASSERT_TRUE(Runner.ReadUntilText("Web Status Server Active on Port", std::chrono::seconds(60)))
      << Runner.Output;
  for (int I = 0; I < 600 && !fs::exists(Dir + "/started"); ++I)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(fs::exists(Dir + "/started")) << Runner.Output;
  const std::vector<std::string> Files = StatusAddressFiles(Dir);
  ASSERT_EQ(Files.size(), 1u) << Runner.Output;
  const std::string Address = ReadFileText(Files[0]);

  // One browser: the page opened by its address, then its button pressed.
  CURL* H = curl_easy_init();
  std::string Body, Url;
  auto Go = [&](const std::string& To, const std::string& Post) {
    Body.clear();
    curl_easy_setopt(H, CURLOPT_URL, To.c_str());
    curl_easy_setopt(H, CURLOPT_COOKIEFILE, "");
    curl_easy_setopt(H, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(H, CURLOPT_WRITEFUNCTION, &CollectBody);
    curl_easy_setopt(H, CURLOPT_WRITEDATA, &Body);
    curl_easy_setopt(H, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(H, CURLOPT_NOSIGNAL, 1L);
    if (!Post.empty()) curl_easy_setopt(H, CURLOPT_POSTFIELDS, Post.c_str());
    const CURLcode Rc = curl_easy_perform(H);
    char* Effective = nullptr;
    curl_easy_getinfo(H, CURLINFO_EFFECTIVE_URL, &Effective);
    Url = Effective ? Effective : "";
    return Rc == CURLE_OK;
  };
  std::smatch M;
  for (int I = 0; I < 100; ++I) {
    ASSERT_TRUE(Go(Address.substr(0, Address.find_first_of("\r\n")), ""));
    if (std::regex_search(Body, M,
                          std::regex("<form method=\"post\" action=\"(cancel_[^\"]+)\"[^>]*><input "
                                     "type=\"hidden\" name=\"token\" value=\"([0-9a-f]+)\"><button "
                                     "type=\"submit\">Cancel Job</button>")))
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_FALSE(M.empty()) << Body;
  EXPECT_EQ(Body.find("<a HREF=\"cancel_"), std::string::npos) << Body;
  const std::string Page = Url.substr(0, Url.find('/', 8) + 1);
  ASSERT_TRUE(Go(Page + M[1].str(), "token=" + M[2].str()));
  curl_easy_cleanup(H);
  EXPECT_NE(Body.find("has been canceled."), std::string::npos) << Body;

  // The job ends without copying; the run-before command is left waiting no longer.
  EXPECT_NE(Runner.Wait(std::chrono::seconds(120)), -1) << Runner.Output;
  WriteFileText(Dir + "/go", "");
  EXPECT_FALSE(fs::exists(Dir + "/right/a.txt")) << Runner.Output;
}

// The scheduler starts its web GUI only when the configuration asks for it:
// without a section "WebServer" nothing is said about one, and
// "StartWithScheduler=NO" keeps it off though its addresses are set.
TEST_F(WebGuiRuns, TheSchedulerStartsNoWebGuiTheConfigurationDoesNotAskFor) {
  MakeSides();
  StoreProfile(Unique("NoGui"), "left", "right");
  const std::string Plain = ReadFileText(Ini);
  for (const bool Off : {false, true}) {
    SCOPED_TRACE(Off ? "StartWithScheduler=NO" : "no section WebServer");
    WriteFileText(Ini, Plain);
    if (Off) {
      ConfigureWebGui();
      WriteFileText(Ini, ReadFileText(Ini) + "StartWithScheduler=NO\r\n");
    }
    TStartedApp App({"/INI=" + Ini}, Home, Dir);
    ASSERT_TRUE(App.ReadUntilText("Scheduler started", std::chrono::seconds(60))) << App.Output;
    EXPECT_EQ(App.Output.find("eb server"), std::string::npos) << App.Output;
    if (Off) {
      EXPECT_FALSE(peers::PortAccepts(Port));
    }
    const TAppRun Stop = Run({"/STOP", "/INI=" + Ini});
    EXPECT_EQ(Stop.Exit, 0) << Stop.Output;
    EXPECT_EQ(App.Wait(std::chrono::seconds(60)), 0) << App.Output;
  }
}
