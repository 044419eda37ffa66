// The Google Drive test server (tests/fakes/services/gdrive.js) on its own:
// the official Node client (@googleapis/drive from build/npm) runs against
// it (tests/fakes/gdrive-client.js: loopback authorisation with PKCE, pages,
// multipart and resumable uploads with a dropped connection, ranges, an
// export, changes, a refresh), and a script of plain requests checks what
// that client does not reach (tests/fakes/gdrive-selftest.js: error bodies,
// faults, shared drives, the driver's own request forms, a restart).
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
bool RunScript(const std::string& Script, const std::string& Args, std::string& Text) {
  const std::string Node = peers::FindNode();
  if (Node.empty()) {
    Text = peers::MissingNodeMessage();
    return false;
  }
  TempDir T("fakegdrive");
  const std::string Out = T.File("script.out");
  const std::string Cmd = "'" + Node + "' '" + TestSourceDir() + "/tests/fakes/" + Script + "' '" +
                          T.path() + "' " + Args + " >'" + Out + "' 2>&1";
  const int Rc = std::system(Cmd.c_str());
  Text = peers::ReadWhole(Out);
  return Rc == 0 && Text.find("all ok") != std::string::npos;
}

TEST(FakeGDriveService, AnswersTheOfficialClient) {
  const std::string Modules =
      (std::filesystem::path(peers::UnpackedPeersDir()).parent_path() / "npm" / "node_modules")
          .string();
  std::string Text;
  EXPECT_TRUE(RunScript("gdrive-client.js", "'" + Modules + "'", Text)) << Text;
}

TEST(FakeGDriveService, AnswersPlainRequestsAsItsReadmeSays) {
  std::string Text;
  EXPECT_TRUE(RunScript("gdrive-selftest.js", "", Text)) << Text;
}

} // namespace
