// The OneDrive test server (tests/fakes/services/onedrive.js) on its own:
// the official Graph client (@microsoft/microsoft-graph-client from
// build/npm) runs against it (tests/fakes/onedrive-client.js: sign-in,
// children pages through @odata.nextLink, $select, uploads in one request
// and through an upload session broken half way and resumed from
// nextExpectedRanges, ranged downloads through the 302, rename, move,
// fileSystemInfo, delete, a refresh after an expired token, a 429), and a
// script of plain requests checks what that client does not reach
// (tests/fakes/onedrive-selftest.js: quickXorHash against fixed values, the
// sign-in and discovery endpoints, the driver's request forms, refused
// names, faults, the Live API v5 and its BITS sessions, a restart).
#include <gtest/gtest.h>

#include <string>

#include "../../peers/FakeCloudServers.h"
#include "FakeServiceScripts.h"
#include "TestPaths.h"
#include "TestSupport.h"

namespace {

using namespace fake_scripts;

TEST(FakeOneDriveService, AnswersTheOfficialGraphClient) {
  std::string Text;
  EXPECT_TRUE(RunFakeServiceScript("onedrive-client.js", NpmModulesArg(), Text)) << Text;
}

TEST(FakeOneDriveService, AnswersPlainRequestsAsItsReadmeSays) {
  std::string Text;
  EXPECT_TRUE(RunFakeServiceScript("onedrive-selftest.js", "", Text)) << Text;
}

// The starter of the C++ tests: a free port, data in the test's folder, a
// token from the control endpoint that every base takes, the bases where
// the starter says.
TEST(FakeOneDriveService, StartsThroughItsStarter) {
  TempDir T("fakeonedrivestart");
  peers::TFakeOneDriveServer S;
  std::string Error;
  ASSERT_TRUE(S.Start(T.path(), Error)) << Error;
  const std::string Token = peers::FakeJsonString(S.IssueTokens(), "access_token");
  ASSERT_FALSE(Token.empty());
  const std::string Auth = "Authorization: Bearer " + Token + "\r\n";
  EXPECT_EQ(S.GraphBase(), S.Origin() + "/v1.0");
  const std::string Root = S.RootId();
  ASSERT_FALSE(Root.empty());
  for (const std::string& Base :
       {std::string("/v1.0/me/drive"), std::string("/v1.0/drive"),
        std::string("/sites/team/_api/v2.0/drive"),
        std::string("/personal/test_example_com/_api/v2.0/drives/") + S.Cid()}) {
    const peers::TFakeReply R = S.Request("GET", Base + "/root", "", Auth);
    EXPECT_EQ(R.Status, 200) << Base << ": " << R.Body;
    EXPECT_EQ(peers::FakeJsonString(R.Body, "id"), Root) << Base;
  }
  const peers::TFakeReply Live = S.Request("GET", "/v5.0/me/skydrive?access_token=" + Token);
  EXPECT_EQ(Live.Status, 200) << Live.Body;
  EXPECT_EQ(peers::FakeJsonString(Live.Body, "id"), "folder." + S.Cid());
  const peers::TFakeReply Missing = S.Request("GET", "/v1.0/me/drive/root:/nothing", "", Auth);
  EXPECT_EQ(Missing.Status, 404) << Missing.Body;
  EXPECT_EQ(peers::FakeJsonString(Missing.Body, "code"), "itemNotFound");
  EXPECT_EQ(S.CountRequests("GET", "/v1.0/me/drive/root:/nothing", "404"), 1);
  EXPECT_EQ(S.Request("GET", "/v1.0/me/drive/root").Status, 401);
  S.Stop();
}

} // namespace
