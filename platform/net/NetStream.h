// TCP connections with time-outs and a caller's abort flag: every wait is
// a poll in short rounds that ends at the deadline or when the flag is set,
// never an unbounded block. A connection may be put under TLS.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "NetTls.h"
#include "UniqueFd.h"

struct ssl_session_st;

// A network failure: connection refused or lost, name not resolved.
class ENetError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};
class ENetTimeout : public ENetError {
public:
  using ENetError::ENetError;
};
// The caller's abort flag was set during a wait.
class ENetAborted : public ENetError {
public:
  using ENetError::ENetError;
};
// The client certificate to present cannot be used.
class ENetClientCertificate : public ENetError {
public:
  using ENetError::ENetError;
};
// The server's certificate was refused (by the default check and the hook).
class ENetCertificateRefused : public ENetError {
public:
  ENetCertificateRefused(const std::string& What, TTlsCertInfo Info)
      : ENetError(What), Cert(std::move(Info)) {}
  TTlsCertInfo Cert;
};

struct TNetOptions {
  int TimeoutMs = 60000;
  const std::atomic<bool>* Abort = nullptr;
  bool IPv4Only = false;
  bool IPv6Only = false;
};

class TNetStream {
public:
  TNetStream() = default;
  ~TNetStream();
  TNetStream(TNetStream&& Other) noexcept;
  TNetStream& operator=(TNetStream&& Other) noexcept;

  // Connects to Host (name or numeric address) and Port.
  static TNetStream Connect(const std::string& Host, uint16_t Port, const TNetOptions& Options);
  // Takes an accepted, connected socket.
  static TNetStream Adopt(int Fd, const TNetOptions& Options);

  bool Open() const { return FFd.Valid(); }
  void SetOptions(const TNetOptions& Options) { FOptions = Options; }
  const TNetOptions& Options() const { return FOptions; }

  // Up to Len bytes; 0 at the end of the stream. Throws on failure,
  // time-out (no byte within the time-out) or abort.
  size_t ReadSome(void* Buf, size_t Len);
  void WriteAll(const void* Buf, size_t Len);
  // Whether a byte can be read within WaitMs (used to peek for replies).
  bool Readable(int WaitMs);

  // Runs the TLS handshake as the client. Host is checked against the
  // certificate unless Hook accepts the refusal; Reuse resumes a session
  // (data connections of servers that require it). Expected, when not empty,
  // is the SHA-256 the certificate must have (the control connection's).
  void StartTls(TTlsContext& Context, const std::string& Host, const TTlsVerifyHook& Hook,
                ssl_session_st* Reuse = nullptr, const std::string& Expected = "");
  bool Secure() const { return FSsl != nullptr; }
  const TTlsCertInfo& Certificate() const { return FCert; }
  // The current session, for reuse; owned by the caller (SSL_SESSION_free).
  ssl_session_st* TakeSession() const;
  bool SessionReused() const;

  // Closes cleanly (TLS close-notify, bounded) or at once.
  void Close();
  void CloseAbruptly();

  int Fd() const { return FFd.Get(); }
  std::string PeerAddress() const;
  std::string LocalAddress() const;
  int Family() const;

private:
  explicit TNetStream(int Fd, const TNetOptions& Options);
  // Waits until the socket is ready for Events; throws on time-out/abort.
  void WaitFor(short Events, int TimeoutMs, const char* What);
  void FreeSsl();

  TUniqueFd FFd;
  TNetOptions FOptions;
  ssl_st* FSsl = nullptr;
  TTlsCertInfo FCert;
};

// A listening socket for active-mode data connections.
class TNetListener {
public:
  // Binds LocalAddress (numeric, IPv4 or IPv6) on a free port.
  static TNetListener Open(const std::string& LocalAddress);
  uint16_t Port() const { return FPort; }
  const std::string& Address() const { return FAddress; }
  int Family() const { return FFamily; }
  TNetStream Accept(const TNetOptions& Options);
  void Close() { FFd.Reset(); }

private:
  TUniqueFd FFd;
  uint16_t FPort = 0;
  std::string FAddress;
  int FFamily = 0;
};

// Numeric text of a socket address's host part.
std::string NetAddressText(const void* SockAddr);
