// The blob service emulator started for a test and known to be its own.
// The start's probe takes any listener that answers on the port as the
// emulator's unless it sees another program holding it: a listener of
// another test's that ends between the probe and that look reads as ours,
// while ours may not listen yet or may have found the port taken. Requests
// then fail at once ("Couldn't connect"). Here the port must be held by a
// process of this program before the emulator counts as started.
#pragma once

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "peers/AzureServers.h"

namespace azure_start {

// Whether a process of this program (the emulator it started) listens on
// Port within WaitMs.
inline bool OwnListenerOn(uint16_t Port, int WaitMs) {
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WaitMs);
  for (;;) {
    for (pid_t H : peers::SocketHolders(peers::ListeningSocketInodes(Port)))
      if (H != getpid() && peers::IsOfProcess(H, getpid())) return true;
    if (std::chrono::steady_clock::now() > Deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Starts Server in Dir (a new port each attempt) until its own process
// listens; false with Error after three attempts.
inline bool StartOwnAzurite(peers::TAzuriteServer& Server, const std::string& Dir,
                            std::string& Error, bool Https = false) {
  for (int Attempt = 0; Attempt < 3; ++Attempt) {
    if (!Server.Start(Dir, Error, Https)) return false;
    if (OwnListenerOn(Server.Port(), 30000)) return true;
    Error = "the emulator's port " + std::to_string(Server.Port()) +
            " is not held by the emulator: " + Server.Output();
    Server.Stop();
  }
  return false;
}

} // namespace azure_start
