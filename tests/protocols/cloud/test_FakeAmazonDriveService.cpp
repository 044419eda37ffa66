// The Amazon Cloud Drive test server (tests/fakes/services/amazondrive.js)
// on its own. The service has no official client left to hold it to, so a
// script of plain requests checks it (tests/fakes/amazondrive-selftest.js:
// the token endpoint with the driver's bodies, the endpoint lookup, nodes,
// filters and pages, folders, uploads framed as the driver frames them,
// overwrites, ranges, renames with properties, moves by parents, the trash,
// the change feed with gzip, checkpoints, resets and purged nodes, errors,
// faults and a restart).
#include <gtest/gtest.h>

#include <string>

#include "../../peers/FakeCloudServers.h"
#include "FakeServiceScripts.h"
#include "TestPaths.h"
#include "TestSupport.h"

namespace {

using namespace fake_scripts;

TEST(FakeAmazonDriveService, AnswersPlainRequestsAsItsReadmeSays) {
  std::string Text;
  EXPECT_TRUE(RunFakeServiceScript("amazondrive-selftest.js", "", Text)) << Text;
}

// The starter of the C++ tests: a free port, data in the test's folder, a
// token from the control endpoint, the endpoint lookup naming the two
// endpoints the starter names.
TEST(FakeAmazonDriveService, StartsThroughItsStarter) {
  TempDir T("fakeamazonstart");
  peers::TFakeAmazonDriveServer S;
  std::string Error;
  ASSERT_TRUE(S.Start(T.path(), Error)) << Error;
  const std::string Token = peers::FakeJsonString(S.IssueTokens(), "access_token");
  ASSERT_FALSE(Token.empty());
  const std::string Auth = "Authorization: Bearer " + Token + "\r\n";
  const peers::TFakeReply E = S.Request("GET", "/drive/v1/account/endpoint", "", Auth);
  EXPECT_EQ(E.Status, 200) << E.Body;
  EXPECT_EQ(peers::FakeJsonString(E.Body, "contentUrl"), S.ContentUrl());
  EXPECT_EQ(peers::FakeJsonString(E.Body, "metadataUrl"), S.MetadataUrl());
  const peers::TFakeReply Root = S.Request("GET", "/drive/v1/nodes?filters=isRoot:true", "", Auth);
  EXPECT_EQ(Root.Status, 200) << Root.Body;
  EXPECT_EQ(peers::FakeJsonString(Root.Body, "id"),
            peers::FakeJsonString(S.Control("GET", "root").Body, "id"));
  const peers::TFakeReply Missing = S.Request("GET", "/drive/v1/nodes/nothing", "", Auth);
  EXPECT_EQ(Missing.Status, 404) << Missing.Body;
  EXPECT_EQ(peers::FakeJsonString(Missing.Body, "code"), "NODE_NOT_FOUND");
  EXPECT_EQ(S.CountRequests("GET", "/drive/v1/nodes/nothing", "404"), 1);
  EXPECT_EQ(S.Request("GET", "/drive/v1/nodes/nothing").Status, 401);
  S.Stop();
}

} // namespace
