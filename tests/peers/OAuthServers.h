// oauth2-mock-server (from the npm registry, build/npm) as the OAuth 2
// authorisation server of the tests: started on 127.0.0.1 and a free port,
// its output in the test's own temporary folder, stopped with its process
// group. Its /authorize page redirects at once to the redirect_uri with a
// code and the state; its /token endpoint exchanges any code, checking the
// PKCE verifier against the challenge the authorisation carried. Start it
// from a thread that outlives it (the test's main thread).
#pragma once

#include <cstdint>
#include <string>

#include "ServerFixture.h"

namespace peers {

class TOAuth2MockServer {
public:
  // Dir: a folder of the test's own; the server's output goes to
  // Dir/oauth2-mock-server.log.
  bool Start(const std::string& Dir, std::string& Error) {
    const std::string Bin = FindNpmServer("oauth2-mock-server");
    if (Bin.empty()) {
      Error = MissingBinaryMessage("oauth2-mock-server");
      return false;
    }
    // A free port may be taken by another test before the server binds it:
    // a few tries, each with a port of its own.
    for (int Try = 0; Try < 3; ++Try) {
      FPort = FreeLocalPort();
      if (FProcess.Start({Bin, "-a", "127.0.0.1", "-p", std::to_string(FPort)}, {},
                         Dir + "/oauth2-mock-server.log", FPort, Error, "127.0.0.1", 30000))
        return true;
    }
    return false;
  }
  void Stop() { FProcess.Stop(); }
  bool Running() const { return FProcess.Running(); }

  uint16_t Port() const { return FPort; }
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(FPort); }
  std::string Output() const { return FProcess.Output(); }

private:
  TServerProcess FProcess;
  uint16_t FPort = 0;
};

} // namespace peers
