// One file written to or removed from an SFTP server, each over a
// connection of its own (the details of running jobs on the online
// configuration account's server). The server's host key is checked
// against the program's known SSH hosts: an unknown one is taken only with
// "/ACCEPTSERVER", a changed one never. Every wait ends after 20 s.
#pragma once

#include <atomic>
#include <cstdint>

#include "SysUtils.h"

struct TSftpLogin {
  UnicodeString User, Password;
  // A client key file, used when it is there (%VAR% names expanded), and
  // its pass phrase. A key file others may read is refused.
  UnicodeString KeyFile, PassPhrase;
  uint16_t Port = 22;
  // Ends the waits at once when set.
  const std::atomic<bool>* Abort = nullptr;
};

// Writes Data to the path of URL (only its server and path count: a login
// or port in it is not used), replacing a file there; the folder the path
// names is made first when it is missing (one level). True, or an
// exception naming what failed. Opened (when given) is set once the server
// took the log-in.
bool SFTPUploadStream(const UnicodeString& URL, const AnsiString& Data, const TSftpLogin& Login,
                      bool* Opened = nullptr);
// Removes the file at the path of URL; true, or an exception.
bool SFTPDeleteFile(const UnicodeString& URL, const TSftpLogin& Login);
