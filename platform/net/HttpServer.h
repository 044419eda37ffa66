// An HTTP server over libmicrohttpd: up to 50 address and port bindings, a
// thread per connection with a limit on connections, the handler called in
// that thread, TLS from PEM certificate and key files, limits on the size of
// the header and of the body, a client that sends too slowly cut off, limits
// on connections overall and per client, requests of unclear framing or of
// a foreign Host refused, and a stop that returns once no handler runs any
// more.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

class EHttpServerError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

struct THttpServerRequest {
  std::string Method;
  std::string Path;  // percent-decoded, with its leading "/"
  std::string Query; // the raw text after "?", still encoded
  std::string RemoteIP;
  bool Tls = false;
  std::vector<std::pair<std::string, std::string>> Headers; // as sent
  std::string Body;

  std::string Header(const std::string& Name) const; // any letter case; "" when absent
  // Whether the client connects from this machine (127.0.0.0/8 or ::1).
  bool FromLoopback() const;
};

struct THttpServerReply {
  int Code = 200;
  std::string ContentType; // empty: "text/html; charset=utf-8"
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  std::string File; // sent instead of Body when set (a 404 when it cannot be opened)
};

using THttpHandler = std::function<void(const THttpServerRequest&, THttpServerReply&)>;

struct THttpBinding {
  std::string Address; // IPv4 or IPv6 literal
  uint16_t Port = 0;
};

struct THttpServerSettings {
  std::vector<THttpBinding> Bindings;
  // Both set: every binding speaks TLS only.
  std::string CertFile, KeyFile;
  unsigned MaxConnections = 100; // over all bindings
  // One client's share (HttpClientOf): at either limit a new connection
  // takes the place of the oldest one that waits for its headers.
  unsigned MaxConnectionsPerClient = 30;
  unsigned IdleTimeoutSeconds = 30;
  // The request line and the headers must have come this long after the
  // accept or the previous reply, however slowly they trickle in.
  unsigned HeaderDeadlineSeconds = 10;
  // Host header names taken beside the connection's own address,
  // "localhost", this machine's name and over TLS the certificate's names
  // (any letter case; "*.x" for one label more).
  std::vector<std::string> HostNames;
  // The request line and the headers together.
  size_t MaxHeaderBytes = 32 * 1024;
  size_t MaxBodyBytes = 4 * 1024 * 1024;
  // The whole body must have arrived this long after the headers.
  unsigned BodyDeadlineSeconds = 60;
  // Given to the replies the server writes itself (its refusals and
  // errors), so that they hold what the owner's pages hold.
  std::vector<std::pair<std::string, std::string>> ReplyHeaders;
};

constexpr size_t MaxHttpBindings = 50;

class THttpServer {
public:
  THttpServer();
  ~THttpServer();
  THttpServer(const THttpServer&) = delete;
  THttpServer& operator=(const THttpServer&) = delete;

  // Listens on every binding or on none: raises EHttpServerError naming the
  // address and port that could not be bound, or the file that could not be
  // read.
  void Start(const THttpServerSettings& Settings, THttpHandler Handler);
  // Refuses new connections and waits until every connection has ended;
  // handlers must end their waits when asked (they are bounded).
  void Stop();
  bool Active() const;
  unsigned OpenConnections() const;

  struct TState;

private:
  std::unique_ptr<TState> F;
};

// The client an address counts as for limits: every loopback address
// (127.0.0.0/8, ::1, and those mapped into IPv6) is one client, an IPv6
// address counts by its /64 network.
std::string HttpClientOf(const std::string& Address);

// Why a request whose headers are complete is refused before its handler:
// "" when it is not; "405" for a method other than GET, HEAD and POST;
// "400 <what>" for an unclear body length (RFC 9112, 6.3) or Host; "421"
// for a Host that names neither the connection's local address and port
// nor one of HostNames with that port (a missing Host is HTTP/1.0's right).
// HostNames may hold "*.x" for one label more.
std::string HttpRequestRefusal(const std::string& Method, const std::string& Version,
                               const std::vector<std::pair<std::string, std::string>>& Headers,
                               const std::string& LocalAddress, uint16_t LocalPort, bool Tls,
                               const std::vector<std::string>& HostNames);

// Percent-decoding as in URLs; "+" stays unless PlusIsBlank.
std::string HttpPercentDecode(const std::string& S, bool PlusIsBlank);
// "a=1&b&c=x%20y" as the lines "a=1", "b", "c=x y" (form encoding: "+" is a
// blank); empty parts are left out.
std::vector<std::string> HttpFormLines(const std::string& Encoded);
