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
#include "TestPaths.h"
#include "TestSupport.h"

namespace {

// Runs a script of tests/fakes with Args; its output, and whether it ended
// with status 0 and "all ok".
bool RunBoxScript(const std::string& Script, const std::string& Args, std::string& Text) {
  const std::string Node = peers::FindNode();
  if (Node.empty()) {
    Text = peers::MissingNodeMessage();
    return false;
  }
  TempDir T("fakebox");
  const std::string Out = T.File("script.out");
  const std::string Cmd = "'" + Node + "' '" + TestSourceDir() + "/tests/fakes/" + Script + "' '" +
                          T.path() + "' " + Args + " >'" + Out + "' 2>&1";
  const int Rc = std::system(Cmd.c_str());
  Text = peers::ReadWhole(Out);
  return Rc == 0 && Text.find("all ok") != std::string::npos;
}

std::string BoxNodeModules() {
  return (std::filesystem::path(peers::UnpackedPeersDir()).parent_path() / "npm" / "node_modules")
      .string();
}

TEST(FakeBoxService, AnswersTheOfficialClient) {
  std::string Text;
  EXPECT_TRUE(RunBoxScript("box-client.js", "'" + BoxNodeModules() + "'", Text)) << Text;
}

TEST(FakeBoxService, AnswersPlainRequestsAsItsReadmeSays) {
  std::string Text;
  EXPECT_TRUE(RunBoxScript("box-selftest.js", "", Text)) << Text;
}

} // namespace
