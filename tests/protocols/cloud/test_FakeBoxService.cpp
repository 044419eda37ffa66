// The Box test server (tests/fakes/services/box.js) on its own: the
// official Node client (box-node-sdk from build/npm) runs against it
// (tests/fakes/box-client.js: code exchange, marker and offset pages,
// uploads in one request and in sessions, one with a dropped part and one
// broken half way and resumed, ranges, rename, delete, events, a refresh
// after an expired token, a 429), and a script of plain requests checks what
// that client does not reach (tests/fakes/box-selftest.js: error bodies,
// faults, digests, the driver's request forms, a restart).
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

TEST(FakeBoxService, AnswersTheOfficialClient) {
  std::string Text;
  EXPECT_TRUE(RunFakeServiceScript("box-client.js", NpmModulesArg(), Text)) << Text;
}

TEST(FakeBoxService, AnswersPlainRequestsAsItsReadmeSays) {
  std::string Text;
  EXPECT_TRUE(RunFakeServiceScript("box-selftest.js", "", Text)) << Text;
}

// The starter of the C++ tests: a free port, data in the test's folder, a
// token from the control endpoint that the API takes, the API and upload
// paths where ApiBase() and UploadBase() say.
TEST(FakeBoxService, StartsThroughItsStarter) {
  TempDir T("fakeboxstart");
  peers::TFakeBoxServer S;
  std::string Error;
  ASSERT_TRUE(S.Start(T.path(), Error)) << Error;
  const std::string Token = peers::FakeJsonString(S.IssueTokens(), "access_token");
  ASSERT_FALSE(Token.empty());
  const std::string Auth = "Authorization: Bearer " + Token + "\r\n";
  EXPECT_EQ(S.ApiBase(), S.Origin() + "/2.0/");
  const peers::TFakeReply Me = S.Request("GET", "/2.0/users/me", "", Auth);
  EXPECT_EQ(Me.Status, 200) << Me.Body;
  EXPECT_NE(Me.Body.find("\"login\":\"test@example.com\""), std::string::npos) << Me.Body;
  const peers::TFakeReply Session =
      S.Request("POST", "/api/2.0/files/upload_sessions",
                "{\"folder_id\":\"0\",\"file_size\":100,\"file_name\":\"a.bin\"}", Auth);
  EXPECT_EQ(Session.Status, 400) << Session.Body; // below the smallest session size
  EXPECT_EQ(S.CountRequests("GET", "/2.0/users/me", "200"), 1);
  EXPECT_EQ(S.Request("GET", "/2.0/users/me").Status, 401);
  S.Stop();
}

} // namespace
