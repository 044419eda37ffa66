// The Dropbox test server (tests/fakes/services/dropbox.js) on its own: the
// official Node client (dropbox from build/npm) runs against it
// (tests/fakes/dropbox-client.js: code exchange, cursors as listing pages
// and as the change feed, uploads in one request in every mode, upload
// sessions broken half way and resumed from the offset the server names,
// content_hash, ranges, move, copy, delete, refreshes, a 429), and a script
// of plain requests checks what that client does not reach
// (tests/fakes/dropbox-selftest.js: error bodies, faults, the driver's
// request forms, content_hash against fixed values, a restart).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "../../peers/FakeCloudServers.h"
#include "FakeServiceScripts.h"
#include "TestPaths.h"
#include "TestSupport.h"

namespace {

using namespace fake_scripts;

TEST(FakeDropboxService, AnswersTheOfficialClient) {
  std::string Text;
  EXPECT_TRUE(RunFakeServiceScript("dropbox-client.js", NpmModulesArg(), Text)) << Text;
}

TEST(FakeDropboxService, AnswersPlainRequestsAsItsReadmeSays) {
  std::string Text;
  EXPECT_TRUE(RunFakeServiceScript("dropbox-selftest.js", "", Text)) << Text;
}

// The starter of the C++ tests: a free port, data in the test's folder, a
// token from the control endpoint that the API takes, the RPC paths where
// ApiBase() says, the replies in the service's layout.
TEST(FakeDropboxService, StartsThroughItsStarter) {
  TempDir T("fakedropboxstart");
  peers::TFakeDropboxServer S;
  std::string Error;
  ASSERT_TRUE(S.Start(T.path(), Error)) << Error;
  const std::string Token = peers::FakeJsonString(S.IssueTokens(), "access_token");
  ASSERT_FALSE(Token.empty());
  const std::string Auth = "Authorization: Bearer " + Token + "\r\n";
  EXPECT_EQ(S.ApiBase(), S.Origin() + "/2/");
  const peers::TFakeReply Me = S.Request("POST", "/2/users/get_current_account", "", Auth);
  EXPECT_EQ(Me.Status, 200) << Me.Body;
  EXPECT_NE(Me.Body.find("\"email\": \"test@example.com\""), std::string::npos) << Me.Body;
  const peers::TFakeReply Missing =
      S.Request("POST", "/2/files/get_metadata", "{\"path\":\"/nothing\"}", Auth);
  EXPECT_EQ(Missing.Status, 409) << Missing.Body;
  EXPECT_NE(Missing.Body.find("\"error_summary\": \"path/not_found/"), std::string::npos)
      << Missing.Body;
  EXPECT_EQ(S.CountRequests("POST", "/2/files/get_metadata", "409"), 1);
  EXPECT_EQ(S.Request("POST", "/2/users/get_current_account").Status, 401);
  S.Stop();
}

} // namespace
