// What the trust in TLS certificates and in SSH host keys shares: the
// server a trust entry is bound to, and a stored list of entries (one
// setting of section "Main", entries joined by ",") that all adapters of
// the process read and extend.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// The server of a connection: the host in lower case, the port (0 when
// neither the caller nor the URL gave one).
struct TTrustServer {
  std::string Host;
  uint16_t Port = 0;
};
// A URL ("ftps://user@Host:990/folder"), a "host:port", "[v6]:port" or a bare
// host; Port, when not 0, wins over the URL's.
TTrustServer TrustServerOf(const std::string& ServerURL, uint16_t Port);

// S without blanks, tabs and line ends at either end.
std::string TrustTrimmed(const std::string& S);

// The entries of a list, each trimmed, empty ones left out.
std::vector<std::string> TrustListEntries(const std::string& Text);
// Whether Entry is one of the list's entries (whole entries, never a part).
bool TrustListHas(const std::string& Text, const std::string& Entry);

// One stored list, shared by the adapters of all threads.
class TStoredTrustList {
public:
  explicit TStoredTrustList(const char16_t* SettingName) : FName(SettingName) {}
  // The list; read from the setting when Loaded is still false (once per
  // adapter, so that an adapter sees what other processes stored).
  std::string Known(bool& Loaded);
  // Appends Entry to the setting, read afresh first so that an entry
  // another adapter or process stored meanwhile stays.
  void Remember(const std::string& Entry);
  const char16_t* Name() const { return FName; }

private:
  const char16_t* const FName;
  std::mutex FLock;
  std::string FKnown;
};

// One line to the calling thread's run log and protocol log, when open.
void TrustLogLine(const std::string& Line);
