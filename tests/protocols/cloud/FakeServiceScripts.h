// The Node scripts of tests/fakes that hold a test service to its official
// client, or to its README, run from a test.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "../../peers/FakeCloudServers.h"
#include "TestPaths.h"
#include "TestSupport.h"

namespace fake_scripts {

// Runs Script of tests/fakes with a folder of its own and Args; its output,
// and whether it ended with status 0 and "all ok".
inline bool RunFakeServiceScript(const std::string& Script, const std::string& Args,
                                 std::string& Text) {
  const std::string Node = peers::FindNode();
  if (Node.empty()) {
    Text = peers::MissingNodeMessage();
    return false;
  }
  TempDir T("fakescript");
  const std::string Out = T.File("script.out");
  const std::string Cmd = "'" + Node + "' '" + TestSourceDir() + "/tests/fakes/" + Script + "' '" +
                          T.path() + "' " + Args + " >'" + Out + "' 2>&1";
  const int Rc = std::system(Cmd.c_str());
  Text = peers::ReadWhole(Out);
  return Rc == 0 && Text.find("all ok") != std::string::npos;
}

// The npm packages scripts/install-deps.sh installs into the build, quoted
// as one argument.
inline std::string NpmModulesArg() {
  return "'" +
         (std::filesystem::path(peers::UnpackedPeersDir()).parent_path() / "npm" / "node_modules")
             .string() +
         "'";
}

} // namespace fake_scripts
