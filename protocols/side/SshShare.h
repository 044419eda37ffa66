// The one SSH connection a run's calls to a server share: a master
// connection of OpenSSH's multiplexing, started by the run before its first
// call, whose control socket lives in a folder of the run's own (made by
// mkdtemp, 0700, in the user's runtime folder or the temporary one). Each
// call names the socket with "ControlMaster=no": when the master is gone it
// logs in on its own, with every check. The master checks the server's key
// as every call would; it ends by itself when idle for a short while, and
// the run ends it and removes the folder at its end.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "SysUtils.h"

class TSshShare {
public:
  TSshShare() = default;
  ~TSshShare();
  TSshShare(const TSshShare&) = delete;
  TSshShare& operator=(const TSshShare&) = delete;

  // The control socket of the server that ssh's Options (everything before
  // the destination, the port included) and Destination ("user@host")
  // name; empty when calls go unshared: the share is closed, no private
  // folder could be made, or its path is too long for a socket or holds
  // more than letters, digits and "/._-".
  std::string SocketFor(const std::vector<std::string>& Options, const std::string& Destination);
  // Before a call through Socket: its master runs, started (again) when it
  // does not. A master that cannot start leaves Socket's calls unshared.
  void Ready(const std::string& Socket, const std::function<bool()>& Aborting,
             const std::function<void(const UnicodeString&)>& Log);
  // Ends every master and removes the folder; later calls go unshared.
  void Close();
  // The private folder; empty before the first socket and after Close.
  std::string Folder() const;
  // How long an idle master waits for the next call before it ends.
  static constexpr int IdleSeconds = 30;

private:
  struct TMaster {
    std::vector<std::string> Options;
    std::string Destination;
    pid_t Pid = 0;
    int Starts = 0;
    bool GivenUp = false;
  };
  static bool Running(const std::string& Socket, const TMaster& M);
  static void Stop(const std::string& Socket, TMaster& M);
  mutable std::mutex FLock;
  std::string FFolder;
  bool FClosed = false, FNoFolder = false;
  std::map<std::string, TMaster> FMasters;
};
