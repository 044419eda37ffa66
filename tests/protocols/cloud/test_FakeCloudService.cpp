// The test cloud service on its own: a script with a client of its own
// (tests/fakes/selftest.js, Node's http) starts it and checks its REST
// interface: tokens and OAuth grants, byte names, pages, uploads and
// sessions, ranges, moves, copies, the trash, the change feed, the faults,
// the request log and a restart over the same data.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "../../peers/FakeCloudServers.h"
#include "TestPaths.h"
#include "TestSupport.h"

namespace {

TEST(FakeCloudService, AnswersAnIndependentClientAsItsReadmeSays) {
  const std::string Node = peers::FindNode();
  ASSERT_FALSE(Node.empty()) << peers::MissingNodeMessage();
  TempDir T("fakecloud");
  const std::string Out = T.File("selftest.out");
  const std::string Cmd = "'" + Node + "' '" + TestSourceDir() + "/tests/fakes/selftest.js' '" +
                          T.path() + "' >'" + Out + "' 2>&1";
  const int Rc = std::system(Cmd.c_str());
  const std::string Text = peers::ReadWhole(Out);
  EXPECT_EQ(Rc, 0) << Text;
  EXPECT_NE(Text.find("all ok"), std::string::npos) << Text;
}

} // namespace
