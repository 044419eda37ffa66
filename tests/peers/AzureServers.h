// The blob service emulator (azurite-blob from the npm registry, installed
// into the build by scripts/install-deps.sh) as a test peer: started on
// 127.0.0.1 and a free port with its data and debug log in the test's own
// folder, in path style for the emulator's one account, and stopped by its
// process group at the end.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "ServerFixture.h"

namespace peers {

// The emulator's account and its published development key.
inline const std::string kAzuriteAccount = "devstoreaccount1";
inline const std::string kAzuriteKey =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

class TAzuriteServer {
public:
  // Dir: an empty folder of the test's own. With Https the emulator
  // serves TLS with a certificate for localhost signed by a CA made for
  // the run (CaFile() to trust).
  bool Start(const std::string& Dir, std::string& Error, bool Https = false) {
    const std::string Bin = FindNpmServer("azurite-blob");
    if (Bin.empty()) {
      Error = MissingBinaryMessage("azurite-blob");
      return false;
    }
    std::error_code Ec;
    std::filesystem::create_directories(Dir + "/azurite", Ec);
    std::vector<std::string> Tls;
    FHttps = Https;
    if (Https) {
      if (!MakeCaSignedCertificate(Dir, Error)) return false;
      FCaFile = Dir + "/ca.pem";
      Tls = {"--cert", Dir + "/cert.pem", "--key", Dir + "/key.pem"};
    }
    FPort = FreeLocalPort();
    // Two attempts: the free port may be taken between the probe and the bind.
    for (int Attempt = 0; Attempt < 2; ++Attempt) {
      if (Attempt > 0) FPort = FreeLocalPort();
      std::vector<std::string> Argv{Bin,
                                    "--blobHost",
                                    "127.0.0.1",
                                    "--blobPort",
                                    std::to_string(FPort),
                                    "-l",
                                    Dir + "/azurite",
                                    "-d",
                                    Dir + "/azurite-debug.log",
                                    "--skipApiVersionCheck",
                                    "--loose",
                                    "--disableTelemetry"};
      Argv.insert(Argv.end(), Tls.begin(), Tls.end());
      if (FServer.Start(Argv, {}, Dir + "/azurite.log", FPort, Error, "127.0.0.1", 60000))
        return true;
    }
    return false;
  }
  void Stop() { FServer.Stop(); }
  uint16_t Port() const { return FPort; }
  // The emulator's scheme, host and port, for a client's endpoint setting.
  std::string Endpoint() const {
    return FHttps ? "https://localhost:" + std::to_string(FPort)
                  : "http://127.0.0.1:" + std::to_string(FPort);
  }
  const std::string& CaFile() const { return FCaFile; }
  std::string Output() const { return FServer.Output(); }

private:
  TServerProcess FServer;
  uint16_t FPort = 0;
  bool FHttps = false;
  std::string FCaFile;
};

} // namespace peers
