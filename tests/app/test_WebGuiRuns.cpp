// The web GUI as a user meets it: the program runs as the scheduler with
// its web GUI on a port of the test's, and a user in a real browser logs in,
// runs a profile over two local folders, watches it finish and opens its log.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "StartedApp.h"
#include "WebGuiRunSupport.h"

namespace {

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
  std::string Error;
  ASSERT_TRUE(B.Start(Dir + "/browser", Error)) << Error;
  ASSERT_TRUE(B.Go(Url()));
  // Not logged in: only the login.
  ASSERT_FALSE(B.WaitFor("#login-name").empty()) << B.LastReply();
  EXPECT_TRUE(B.WaitFor("#profiles-view", 500).empty());
  ASSERT_TRUE(B.Type("#login-name", "admin"));
  ASSERT_TRUE(B.Type("#login-password", "s3cret pass"));
  ASSERT_TRUE(B.Click("#login-submit"));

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

  ASSERT_TRUE(B.Click(Row + " button[data-action=\"logs\"]"));
  ASSERT_FALSE(B.WaitFor("#logs-list a", 30000).empty()) << B.Text("#logs-view");
  EXPECT_NE(B.Text("#logs-list").find(Name), std::string::npos) << B.Text("#logs-list");
  ASSERT_TRUE(B.Click("#logs-list a"));
  EXPECT_TRUE(B.WaitForText("#log-text", "a.txt", 30000)) << B.Text("#log-text");
  EXPECT_TRUE(B.Screenshot(Shots() + "/log.png"));

  kill(App.Pid, SIGTERM);
  EXPECT_EQ(App.Wait(std::chrono::seconds(60)), 0) << App.Output;
}
