// The web GUI's pages in a real browser.
#include <gtest/gtest.h>

#include "peers/Browser.h"
#include "TestPaths.h"
#include "TestSupport.h"

TEST(WebPages, APageOpenedWithoutASessionShowsOnlyTheLogin) {
  TempDir Dir("webpages");
  peers::TBrowser B;
  std::string Error;
  ASSERT_TRUE(B.Start(Dir.path(), Error)) << Error;
  ASSERT_TRUE(B.Go(std::string("file://") + TestSourceDir() + "/app/webgui/docs/index.html"));
  EXPECT_FALSE(B.WaitFor("#login-name").empty()) << B.LastReply();
  EXPECT_TRUE(B.WaitFor("#profiles-view", 500).empty());
  EXPECT_TRUE(B.WaitFor("#scheduler", 500).empty());
  EXPECT_TRUE(B.Screenshot(Dir.path() + "/login.png"));
}
