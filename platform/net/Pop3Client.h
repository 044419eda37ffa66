// Mail in over POP3 through libcurl: one session (one connection, kept by
// the engine between commands) for LIST, UIDL, TOP and RETR. STARTTLS is
// required when chosen (a server that does not offer it is refused, never a
// quiet fall-back to clear text), or TLS from the first byte; a password is
// never sent over clear text. Certificates are checked against the system's
// CAs and the host name, a refused one accepted only by the caller's hook.
// Every wait is bounded, and the caller's stop hook ends a command at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "NetStream.h"
#include "NetTls.h"

// A command that did not succeed: no connection, a refused login, a refusal
// of the server, a lost connection or a wait that ran out. The text never
// holds the password.
class EPop3Error : public ENetError {
public:
  EPop3Error(const std::string& What, int ACurlCode) : ENetError(What), CurlCode(ACurlCode) {}
  int CurlCode;
};

// The caller's stop ended the command.
class EPop3Stopped : public EPop3Error {
public:
  using EPop3Error::EPop3Error;
};

enum class TPop3Tls : uint8_t {
  None,     // clear text, only without a password
  StartTls, // STLS required
  Implicit, // TLS from the first byte
};

struct TPop3Settings {
  std::string Host;
  uint16_t Port = 110;
  TPop3Tls Tls = TPop3Tls::StartTls;
  std::string User, Password;
  // Connecting, and any wait for the server.
  int TimeoutMs = 60000;
  // PEM file of CA certificates; empty: the system's (SSL_CERT_FILE counts).
  std::string CaFile;
  TTlsVerifyHook VerifyHook;
  // Asked while a command runs: true ends it with EPop3Stopped.
  std::function<bool()> Stopping;
  // The bytes of the current command's reply received so far.
  std::function<void(uint64_t Received)> Progress;
};

struct TPop3ListEntry {
  uint32_t Number = 0;
  uint64_t Size = 0;
};

struct TPop3UidEntry {
  uint32_t Number = 0;
  std::string Uid;
};

class TPop3Session {
public:
  explicit TPop3Session(TPop3Settings S);
  ~TPop3Session();
  TPop3Session(const TPop3Session&) = delete;
  TPop3Session& operator=(const TPop3Session&) = delete;

  // Each command connects and logs in when the session has no connection.
  std::vector<TPop3ListEntry> List();
  std::vector<TPop3UidEntry> Uidl();
  // The header and the first Lines lines of the body (CR LF lines).
  std::string Top(uint32_t Number, uint32_t Lines);
  // The whole message as the server holds it (CR LF lines).
  std::string Retr(uint32_t Number);

  const TPop3Settings& Settings() const { return FS; }

private:
  std::string Perform(const std::string& Path, const std::string& Custom);
  TPop3Settings FS;
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};
