// An rsync daemon as a test peer: "rsync --daemon --no-detach" with its own
// configuration in the test's folder, on 127.0.0.1 and a free port, one
// writable module whose user logs in with a password from a secrets file
// only its owner reads.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "ServerFixture.h"

namespace peers {

class TRsyncDaemon {
public:
  // Folder holds the configuration, the secrets, the log and the module's
  // folder "module".
  explicit TRsyncDaemon(std::string Folder) : FFolder(std::move(Folder)) {}
  // The module is served as this user and group (root is refused nothing,
  // so a refused folder needs another one); by default the test's own.
  void ServeAs(uid_t Uid, gid_t Gid) {
    FUid = Uid;
    FGid = Gid;
  }

  bool Start(std::string& Error) {
    std::filesystem::create_directories(Data());
    const std::string Secrets = FFolder + "/secrets";
    if (!WriteFileText(Secrets, User() + ":" + Password() + "\n") ||
        chmod(Secrets.c_str(), 0600) != 0) {
      Error = "cannot write " + Secrets;
      return false;
    }
    FPort = FreeLocalPort();
    const std::string Conf = FFolder + "/rsyncd.conf";
    WriteFileText(Conf, "pid file = " + FFolder + "/rsyncd.pid\nlog file = " + ConnectionLog() +
                            "\nuse chroot = no\nuid = " + std::to_string(FUid) +
                            "\ngid = " + std::to_string(FGid) + "\n[" + Module() +
                            "]\npath = " + Data() + "\nread only = no\nauth users = " + User() +
                            "\nsecrets file = " + Secrets + "\n");
    return FProcess.Start({"/usr/bin/rsync", "--daemon", "--no-detach", "--address=127.0.0.1",
                           "--port=" + std::to_string(FPort), "--config=" + Conf},
                          {}, FFolder + "/rsyncd.log", FPort, Error);
  }
  void Stop() { FProcess.Stop(); }

  uint16_t Port() const { return FPort; }
  // The connections the daemon has taken so far: its log names each.
  int Connections() const {
    std::ifstream In(ConnectionLog());
    int N = 0;
    for (std::string Line; std::getline(In, Line);)
      N += Line.find("connect from") != std::string::npos;
    return N;
  }
  std::string Data() const { return FFolder + "/module"; }
  static std::string Module() { return "mod"; }
  static std::string User() { return "tester"; }
  static std::string Password() { return "it's $ecret"; }

private:
  std::string ConnectionLog() const { return FFolder + "/connections.log"; }
  std::string FFolder;
  uint16_t FPort = 0;
  uid_t FUid = getuid();
  gid_t FGid = getgid();
  TServerProcess FProcess;
};

} // namespace peers
