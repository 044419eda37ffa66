// The project's own cold-storage vault server (tests/peers/glacier_server.py,
// python3 standard library only) as a test peer: started on 127.0.0.1 and a
// free port with its data in a folder of the test's own, over http or
// https (a self-signed certificate made for the run). It checks every
// request's Signature Version 4 for the service "glacier" against one
// access key and secret (the secret handed over in a file of mode 0600, not
// on a command line others can read) and holds vaults, archives,
// multipart uploads and jobs whose completion waits JobDelay seconds.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "ServerFixture.h"

namespace peers {

// A file below tests/peers of the checkout; empty when it is not there.
inline std::string PeerScript(const std::string& Name) {
  const std::filesystem::path P = std::filesystem::path(TestSourceDir()) / "tests" / "peers" / Name;
  std::error_code Ec;
  return std::filesystem::exists(P, Ec) ? P.string() : std::string();
}

class TGlacierServer {
public:
  // Dir: an empty folder of the test's own.
  explicit TGlacierServer(std::string Dir) : FDir(std::move(Dir)) {}
  ~TGlacierServer() { Stop(); }

  // Before Start.
  void UseTls() { FTls = true; }
  void SetRegion(const std::string& Region) { FRegion = Region; }
  void SetCredentials(const std::string& AccessKey, const std::string& Secret) {
    FAccessKey = AccessKey;
    FSecret = Secret;
  }

  bool Start(std::string& Error) {
    FScript = PeerScript("glacier_server.py");
    if (FScript.empty()) {
      Error = "glacier_server.py not found in " + std::string(TestSourceDir()) + "/tests/peers";
      return false;
    }
    if (FindServerBinary("python3").empty() && ::access("/usr/bin/python3", X_OK) != 0) {
      Error = MissingBinaryMessage("python3");
      return false;
    }
    if (FTls && !MakeSelfSignedCertificate(FDir, Error)) return false;
    const std::string SecretFile = FDir + "/secret";
    if (!WriteWhole(SecretFile, FSecret) || ::chmod(SecretFile.c_str(), 0600) != 0) {
      Error = "cannot write " + SecretFile;
      return false;
    }
    const std::string Python =
        FindServerBinary("python3").empty() ? "/usr/bin/python3" : FindServerBinary("python3");
    // Another test may take the free port first: then again on another.
    for (int Attempt = 0; Attempt < 3; ++Attempt) {
      FPort = FreeLocalPort();
      std::vector<std::string> Argv = {
          Python,          FScript,        "--port",       std::to_string(FPort),
          "--data",        FDir + "/data", "--access-key", FAccessKey,
          "--secret-file", SecretFile,     "--region",     FRegion};
      if (FTls) {
        Argv.insert(Argv.end(), {"--cert", FDir + "/cert.pem", "--key", FDir + "/key.pem"});
      }
      if (FProcess.Start(Argv, {"PYTHONDONTWRITEBYTECODE=1"}, FDir + "/server.log", FPort, Error))
        return true;
      if (FProcess.Running() || Error.find("ended before it listened") == std::string::npos) break;
    }
    return false;
  }

  void Stop() { FProcess.Stop(); }
  bool Running() const { return FProcess.Running(); }

  uint16_t Port() const { return FPort; }
  bool Tls() const { return FTls; }
  std::string Host() const { return "127.0.0.1"; }
  std::string Scheme() const { return FTls ? "https" : "http"; }
  const std::string& AccessKey() const { return FAccessKey; }
  const std::string& Secret() const { return FSecret; }
  const std::string& Region() const { return FRegion; }
  std::string CertFile() const { return FDir + "/cert.pem"; }
  std::string DataDir() const { return FDir + "/data"; }
  std::string Log() const { return FProcess.Output(); }
  const std::string& Script() const { return FScript; }

  // The test's controls of the server (not part of the service): a JSON
  // object merged into its configuration: "job_delay" (seconds until a job
  // completes), "job_fail" (new jobs end as failed), "job_expire_after"
  // (seconds after completion until a job is gone, null: never), "faults"
  // (a list of {"method", "path_contains", "after", "count", "status"},
  // "drop": true or "delay": seconds (with "drop": then dropped) or "hold":
  // seconds (handled, answered that much later): after "after" matching
  // requests, the next count fail so), "page_size".
  bool Configure(const std::string& Json, std::string* Reply = nullptr) {
    return Control("/_qv/config", Json, Reply);
  }
  // Takes each vault's inventory now, as the service does once a day.
  bool TakeInventory() { return Control("/_qv/inventory", "{}", nullptr); }
  // The server's state as JSON: vaults with archives, uploads and jobs.
  std::string State() {
    std::string R;
    Control("/_qv/state", "", &R, false);
    return R;
  }
  // Every service request received so far (method, path, headers but the
  // Authorization header) as a JSON array.
  std::string Requests() {
    std::string R;
    Control("/_qv/log", "", &R, false);
    return R;
  }

private:
  bool Control(const std::string& Path, const std::string& Json, std::string* Reply,
               bool Post = true) {
    const std::string Out = FDir + "/control.out";
    std::string Cmd = "python3 '" + FScript + "' control " + std::to_string(FPort) + " " +
                      (FTls ? "tls" : "plain") + " '" + Path + "'";
    if (Post) {
      std::string Quoted;
      for (char C : Json)
        Quoted += C == '\'' ? std::string("'\\''") : std::string(1, C);
      Cmd += " '" + Quoted + "'";
    }
    Cmd += " >'" + Out + "' 2>&1";
    const bool Ok = std::system(Cmd.c_str()) == 0;
    if (Reply) *Reply = ReadWhole(Out);
    return Ok;
  }

  std::string FDir;
  std::string FScript;
  bool FTls = false;
  std::string FRegion = "us-east-1";
  std::string FAccessKey = "AKIDQVTEST0000000001";
  std::string FSecret = "qvTestSecret/7f3a+Kq9wZ";
  uint16_t FPort = 0;
  TServerProcess FProcess;
};

} // namespace peers
