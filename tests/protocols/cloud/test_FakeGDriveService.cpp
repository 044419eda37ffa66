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
#include "FakeServiceScripts.h"
#include "TestPaths.h"
#include "TestSupport.h"

namespace {

using namespace fake_scripts;

TEST(FakeGDriveService, AnswersTheOfficialClient) {
  std::string Text;
  EXPECT_TRUE(RunFakeServiceScript("gdrive-client.js", NpmModulesArg(), Text)) << Text;
}

TEST(FakeGDriveService, AnswersPlainRequestsAsItsReadmeSays) {
  std::string Text;
  EXPECT_TRUE(RunFakeServiceScript("gdrive-selftest.js", "", Text)) << Text;
}

} // namespace
