// The connection settings every remote side reads at each connection, and
// the replacement servers configured for a main server.
#pragma once

#include <cstdint>

#include "SysUtils.h"

// Section "Main": FTPTimeout in seconds (5 to 6000, default 60) and
// FTPRetries (at least 2, default 2); section "ExtraServers":
// RotateInParallel ("1" = on).
struct TRemoteConnectionSettings {
  int32_t TimeoutSeconds = 60;
  int32_t Retries = 2;
  bool RotateInParallel = false;
  int32_t TimeoutMs() const { return TimeoutSeconds * 1000; }
};
TRemoteConnectionSettings ReadRemoteConnectionSettings();

// One entry "replace_" + main server + "-" + number: a host, optionally a
// protocol ("FTP", "WEBDAV", "SSH", upper-cased) and a port.
struct TReplacementServer {
  UnicodeString Host;
  UnicodeString Protocol;
  UnicodeString Port;
};

// Entry Number for MainServer (the server part of the side's URL as
// written there), from section "ExtraServers" of "presets.ini" in the
// program's folder, or of the settings store when that file is absent.
// False when the entry is absent or empty.
bool FindReplacementServer(const UnicodeString& MainServer, int32_t Number,
                           TReplacementServer& Into);
