// The Orange cloud test server (tests/fakes/services/orange.js) on its own.
// The service has no official Node client, so a script of plain requests
// checks it (tests/fakes/orange-selftest.js: the sign-in and the token
// endpoint, refreshes, folder pages, uploads, records, downloads, renames,
// moves, deletions, refused names, conflicts and faults).
#include <gtest/gtest.h>

#include <string>

#include "../../peers/FakeCloudServers.h"
#include "FakeServiceScripts.h"
#include "TestPaths.h"
#include "TestSupport.h"

namespace {

using namespace fake_scripts;

TEST(FakeOrangeService, AnswersPlainRequestsAsItsReadmeSays) {
  std::string Text;
  EXPECT_TRUE(RunFakeServiceScript("orange-selftest.js", "", Text)) << Text;
}

// The starter of the C++ tests: a token from the control endpoint works on
// the API, a missing one does not.
TEST(FakeOrangeService, StartsThroughItsStarter) {
  TempDir T("fakeorangestart");
  peers::TFakeOrangeServer S;
  std::string Error;
  ASSERT_TRUE(S.Start(T.path(), Error)) << Error;
  const std::string Token = peers::FakeJsonString(S.IssueTokens(), "access_token");
  ASSERT_FALSE(Token.empty());
  const std::string Auth = "Authorization: Bearer " + Token + "\r\n";
  EXPECT_EQ(S.Request("GET", "/cloud/v1/freespace", "", Auth).Status, 200);
  EXPECT_EQ(S.Request("GET", "/cloud/v1/freespace").Status, 401);
  EXPECT_EQ(S.CountRequests("GET", "/cloud/v1/freespace", "401"), 1);
  S.Stop();
}

} // namespace
