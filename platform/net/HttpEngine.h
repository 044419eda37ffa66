// The one HTTP engine of the program, over libcurl: any method with request
// headers and a body read from the caller, the reply's header lines and
// body handed to the caller, progress and a stop that ends a request at
// once, speed caps, Basic and Digest authentication, proxies, TLS checked
// against the system's CAs and the host name (a refused certificate may be
// accepted only by the caller's hook) and one kept-alive connection reused
// from request to request. Redirects are not followed here: the callers
// keep their own rules.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "NetProxy.h"
#include "NetStream.h"
#include "NetTls.h"

// A request that did not complete: no connection, a lost or timed-out one,
// a failure of the caller's body source or sink. SocketCode is the socket
// error number a retry rule knows (10053 aborted, 10054 reset, 10060 timed
// out, 10061 refused, 11001 host not found), -1 when none fits.
class EHttpTransportError : public ENetError {
public:
  EHttpTransportError(const std::string& What, int ACurlCode, int ASocketCode)
      : ENetError(What), CurlCode(ACurlCode), SocketCode(ASocketCode) {}
  int CurlCode;
  int SocketCode;
};
// A request the engine will not send as it stands (a header line a value
// would split): every try fails alike.
class EHttpRequestRefused : public EHttpTransportError {
public:
  explicit EHttpRequestRefused(const std::string& What) : EHttpTransportError(What, 43, -1) {}
};

enum class THttpAuth : uint8_t {
  None,
  Basic,
  Digest,
  // Whatever the server's challenge asks for (Basic or Digest).
  Any,
};

struct THttpSettings {
  std::string User, Password;
  THttpAuth Auth = THttpAuth::Any;
  // Basic sends the password readable: over plain http only when allowed.
  bool AllowBasicOverHttp = false;
  // Connecting, and any wait for a byte in either direction.
  int TimeoutMs = 60000;
  // Bytes per second; 0: no cap.
  int64_t MaxSendSpeed = 0, MaxRecvSpeed = 0;
  TNetProxy Proxy;
  // Any: Basic, sent with the first request.
  THttpAuth ProxyAuth = THttpAuth::Any;
  // PEM file of CA certificates; empty: the system's.
  std::string CaFile;
  // Asked about a certificate the default check refused; may throw.
  TTlsVerifyHook VerifyHook;
  // Announce a request body and wait for the interim 100 answer.
  bool Expect100 = false;
  // Empty: no User-Agent header.
  std::string UserAgent;
};

struct THttpBody {
  // Up to Len bytes into Buf; 0 at the end.
  std::function<size_t(char* Buf, size_t Len)> Read;
  // Back to the start of the body, for a request sent again (after an
  // authentication challenge, or on a fresh connection when the kept one
  // was closed by the server); false when that is not possible.
  std::function<bool()> Rewind;
  // -1: unknown (sent in chunks).
  int64_t Size = -1;
};

struct THttpRequest {
  std::string Method = "GET";
  // Percent-encoded by the caller.
  std::string Url;
  // "Name: value" each; "Name:" removes a header the engine would send.
  // A line holding CR, LF or NUL is refused.
  std::vector<std::string> Headers;
  // No body when Read is not set.
  THttpBody Body;
  // The reply's body; false stops the request.
  std::function<bool(const char* Data, size_t Len)> Sink;
  // When set, the body of an answer whose status it refuses is dropped
  // (an error page is not written into a file being fetched).
  std::function<bool(long Status)> WantBody;
};

struct THttpResponse {
  long Status = 0;
  std::string Reason;
  // The final answer's header lines, its status line first.
  std::vector<std::string> Headers;
  // The value of the first header Name (case-insensitive), or empty.
  std::string Header(const std::string& Name) const;
};

// The URL as logs and error texts show it: no user and password, and the
// values of the query parameters that sign or authorise a request (a
// shared access signature's "sig", a presigned URL's signature or
// security token, any "key" or "secret") masked.
std::string HttpUrlForLog(const std::string& Url);
// A header line as logs show it: a URL in its value shown as above.
std::string HttpHeaderForLog(const std::string& Line);

// Up is the request body, Down the reply body; totals 0 when unknown.
using THttpProgress =
    std::function<void(int64_t UpNow, int64_t UpTotal, int64_t DownNow, int64_t DownTotal)>;

class THttpEngine {
public:
  THttpEngine();
  ~THttpEngine();
  THttpEngine(const THttpEngine&) = delete;
  THttpEngine& operator=(const THttpEngine&) = delete;

  THttpSettings& Settings() { return FSettings; }
  void SetProgress(THttpProgress P) { FProgress = std::move(P); }
  // One line per request and per answer; passwords and Authorization
  // headers never appear in it.
  void SetLog(std::function<void(const std::string&)> Log) { FLog = std::move(Log); }

  // Sends the request and receives the answer, whatever its status.
  // Throws EHttpTransportError, ENetAborted after Abort, or
  // ENetCertificateRefused (or what the hook threw) for a refused server.
  THttpResponse Perform(const THttpRequest& Request);

  // From any thread: the running request ends at once, and every request
  // fails until ResetAbort.
  void Abort();
  void ResetAbort();
  bool Aborted() const { return FAbort.load(); }
  // Drops the kept connection.
  void Close();

  int64_t ConnectionsOpened() const { return FConnections.load(); }
  int64_t RequestsSent() const { return FRequests.load(); }

  // Ref (absolute or relative, as in a Location header) against Base;
  // empty when either is no URL.
  static std::string ResolveUrl(const std::string& Base, const std::string& Ref);
  // "scheme://host:port" of Url (the port made explicit), lower-case;
  // empty when Url is no URL.
  static std::string UrlOrigin(const std::string& Url);

  struct TState;

private:
  THttpSettings FSettings;
  THttpProgress FProgress;
  std::function<void(const std::string&)> FLog;
  std::atomic<bool> FAbort{false};
  std::atomic<int64_t> FConnections{0}, FRequests{0};
  std::unique_ptr<TState> FState;
};
