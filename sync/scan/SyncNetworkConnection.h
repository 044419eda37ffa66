// Network connections of profile sides: a share connected with the
// profile's user name and password before a side is used, the retry after
// a stale or conflicting connection is cancelled, and the cancelling of
// every connection to a server.
//
// On Linux a connection is an SMB share mounted with mount.cifs under the
// program's own mount folder (program setting "NetworkMountFolder"), which
// only root may do. The password reaches mount.cifs in a credentials file
// that only its owner can read and that is removed as soon as mount.cifs
// ends: never on a command line, in the environment or a log. Results are
// the Windows error numbers the callers know (85 a mount point taken by
// another share, 1219 the share connected under another user name, 2250
// nothing connected under that name).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "SyncProtocolSharedTypes.h"
#include "SysUtils.h"

constexpr int32_t ERROR_ALREADY_ASSIGNED = 85;
constexpr int32_t ERROR_SESSION_CREDENTIAL_CONFLICT = 1219;
constexpr int32_t ERROR_LOGON_FAILURE = 1326;
constexpr int32_t ERROR_NOT_CONNECTED = 2250;
constexpr int32_t ERROR_OPEN_FILES = 2401;

// What the connecting routine asks of the system: connect a share, cancel
// a connection by its name, list the connections made. Why: what the
// system said beyond the number (empty when nothing).
class TShareConnector {
public:
  virtual ~TShareConnector() = default;
  virtual int32_t Add(const UnicodeString& Remote, const UnicodeString& User,
                      const UnicodeString& Password, UnicodeString& Why) = 0;
  virtual int32_t Cancel(const UnicodeString& Name, UnicodeString& Why) = 0;
  // The remote names of the connections the program holds.
  virtual std::vector<UnicodeString> Connected() = 0;
};

// The connector in use: the system's (mount.cifs), unless another was set;
// nullptr sets the system's again.
TShareConnector& ShareConnector();
void SetShareConnector(TShareConnector* Connector);

// The system's connector. Stop, when given, is asked while mount.cifs runs
// (at most MountSeconds) and ends the wait.
class TCifsConnector : public TShareConnector {
public:
  static constexpr int MountSeconds = 120;
  int32_t Add(const UnicodeString& Remote, const UnicodeString& User, const UnicodeString& Password,
              UnicodeString& Why) override;
  int32_t Cancel(const UnicodeString& Name, UnicodeString& Why) override;
  std::vector<UnicodeString> Connected() override;
  std::function<bool()> Stop;
};

// A network name with "\" between its levels and none at its end.
UnicodeString NetworkNameForm(const UnicodeString& Name);
// The program's mount folder: "NetworkMountFolder" of section Main, else
// /run/quorvanta/mounts; without a trailing "/".
UnicodeString NetworkMountFolder();
// Where the share of a network path is mounted: the mount folder, the
// server, the share and the folders below it, one level each. Empty (Why
// set) for a text that is not "\\server\share[\folder...]" ("/" may stand
// for "\") or that names a level "." or "..", an empty one, or one with a
// control character.
UnicodeString ShareMountPoint(const UnicodeString& Remote, UnicodeString* Why = nullptr);
// The credentials file mount.cifs reads ("username=", "password=" and, for
// "DOMAIN\user", "domain=" lines), made new at Path with mode 0600. False
// (Why set, no file left) when a value holds a line break or a NUL, which
// would add lines of its own, or when the file cannot be written.
bool WriteShareCredentials(const std::string& Path, const UnicodeString& User,
                           const UnicodeString& Password, UnicodeString& Why);

// Makes the connection of C (see the file's head) unless it is there
// already; LocalPath is the side's path. Quiet: no warning to the user.
// On failure ErrorText is "Error connecting network drive" and ErrorFlag is
// set. True only when the share is connected (or nothing was to connect).
// Stop, when given, ends a wait for another thread's connection attempt.
bool ConnectNetworkDrive(TNetworkConnection& C, const UnicodeString& LocalPath, bool Quiet,
                         UnicodeString& ErrorText, bool& ErrorFlag,
                         const std::function<bool()>& Stop = {});
// Cancels every connection to Name and below it ("\\server" cancels each
// share of the server); true when at least one was cancelled.
bool DisconnectNetworkResource(const UnicodeString& Name);
