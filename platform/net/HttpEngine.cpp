#include "HttpEngine.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <chrono>

#include "CurlLibrary.h"

namespace {

void GlobalInit() {
  try {
    CurlLibrary.Load();
  } catch (const ELibraryMissing& E) {
    throw EHttpTransportError(E.what(), CURLE_FAILED_INIT, -1);
  }
  static std::once_flag Once;
  std::call_once(Once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string Lower(std::string S) {
  for (char& C : S)
    C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
  return S;
}

bool StartsWithNoCase(const std::string& S, const std::string& Prefix) {
  return S.size() >= Prefix.size() && Lower(S.substr(0, Prefix.size())) == Lower(Prefix);
}

// A URL part, empty when the URL or the part is missing.
std::string UrlPart(const std::string& Url, CURLUPart Part, unsigned Flags = 0) {
  std::string R;
  CURLU* U = curl_url();
  if (!U) return R;
  char* P = nullptr;
  if (curl_url_set(U, CURLUPART_URL, Url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(U, Part, &P, Flags) == CURLUE_OK && P)
    R = P;
  curl_free(P);
  curl_url_cleanup(U);
  return R;
}

// Whether a query parameter's value signs or authorises a request.
bool IsSecretParameter(std::string Name) {
  Name = Lower(Name);
  return Name == "sig" || Name.ends_with("signature") || Name.ends_with("key") ||
         Name.ends_with("secret") || Name.ends_with("password") ||
         Name.ends_with("security-token") || Name.ends_with("access_token");
}

} // namespace

std::string HttpUrlForLog(const std::string& Url) {
  std::string R = Url;
  const size_t Scheme = R.find("://");
  if (Scheme != std::string::npos) {
    const size_t Start = Scheme + 3;
    const size_t End = R.find_first_of("/?#", Start);
    const size_t At = R.rfind('@', End == std::string::npos ? R.size() : End);
    if (At != std::string::npos && At >= Start) R = R.substr(0, Start) + "***@" + R.substr(At + 1);
  }
  const size_t Query = R.find('?');
  if (Query == std::string::npos) return R;
  const size_t QueryEnd = std::min(R.find('#', Query), R.size());
  std::string Out = R.substr(0, Query + 1);
  for (size_t P = Query + 1; P <= QueryEnd;) {
    size_t E = R.find('&', P);
    if (E == std::string::npos || E > QueryEnd) E = QueryEnd;
    const std::string Pair = R.substr(P, E - P);
    const size_t Eq = Pair.find('=');
    Out += Eq != std::string::npos && IsSecretParameter(Pair.substr(0, Eq))
               ? Pair.substr(0, Eq + 1) + "***"
               : Pair;
    if (E < QueryEnd) Out += '&';
    P = E + 1;
  }
  return Out + R.substr(QueryEnd);
}

std::string HttpHeaderForLog(const std::string& Line) {
  // A header whose value is a URL (a copy's source) may carry a signature.
  const size_t Colon = Line.find(':');
  if (Colon == std::string::npos || Line.find("://", Colon) == std::string::npos) return Line;
  const size_t Value = Line.find_first_not_of(' ', Colon + 1);
  if (Value == std::string::npos) return Line;
  return Line.substr(0, Value) + HttpUrlForLog(Line.substr(Value));
}

namespace {

bool IsSecretHeader(const std::string& Line) {
  return StartsWithNoCase(Line, "authorization:") ||
         StartsWithNoCase(Line, "proxy-authorization:") || StartsWithNoCase(Line, "cookie:");
}

long AuthMask(THttpAuth A) {
  switch (A) {
  case THttpAuth::None:
    return CURLAUTH_NONE;
  case THttpAuth::Basic:
    return static_cast<long>(CURLAUTH_BASIC);
  case THttpAuth::Digest:
    return static_cast<long>(CURLAUTH_DIGEST);
  case THttpAuth::Any:
    break;
  }
  return static_cast<long>(CURLAUTH_BASIC | CURLAUTH_DIGEST);
}

int SocketCodeOf(CURLcode Rc) {
  switch (Rc) {
  case CURLE_COULDNT_RESOLVE_HOST:
  case CURLE_COULDNT_RESOLVE_PROXY:
    return 11001;
  case CURLE_COULDNT_CONNECT:
    return 10061;
  case CURLE_OPERATION_TIMEDOUT:
    return 10060;
  case CURLE_SEND_ERROR:
  case CURLE_RECV_ERROR:
  case CURLE_PARTIAL_FILE:
    return 10054;
  case CURLE_GOT_NOTHING:
    return 10053;
  default:
    return -1;
  }
}

} // namespace

std::string THttpResponse::Header(const std::string& Name) const {
  const std::string Prefix = Name + ":";
  for (size_t i = 1; i < Headers.size(); ++i)
    if (StartsWithNoCase(Headers[i], Prefix)) {
      std::string V = Headers[i].substr(Prefix.size());
      const size_t B = V.find_first_not_of(" \t");
      const size_t E = V.find_last_not_of(" \t");
      return B == std::string::npos ? std::string() : V.substr(B, E - B + 1);
    }
  return {};
}

struct THttpEngine::TState {
  THttpEngine* Engine = nullptr;
  CURL* Easy = nullptr;
  std::mutex SocketsLock;
  std::set<int> Sockets;
  // The request under way.
  const THttpRequest* Request = nullptr;
  std::string Host;
  THttpResponse Response;
  std::exception_ptr CallerError;
  bool HaveRefused = false;
  TTlsCertInfo Refused;
  bool SinkRefused = false;
  // The body sent since SendStart, for the send cap.
  std::chrono::steady_clock::time_point SendStart;
  int64_t SendCount = 0, RecvCount = 0;
  // The trust the handle was set up with: the CA file, or the environment's.
  std::string CaFile;
  // What each server (origin and user) asked for: a scheme, or 0 when it
  // answered without a challenge. A server not in it: not known yet.
  std::map<std::string, long> Learned;
  // The server of the request before: what curl learnt of it (a Digest
  // nonce) is no other server's.
  std::string LastOrigin;
  // The request goes without credentials: a challenge's page is not the
  // caller's body, as the request is sent again.
  bool DropChallengeBody = false;
  char ErrorText[CURL_ERROR_SIZE] = {};

  void Log(const std::string& Line) const {
    if (Engine->FLog) Engine->FLog(Line);
  }

  static curl_socket_t OpenSocket(void* P, curlsocktype, curl_sockaddr* A) {
    auto* S = static_cast<TState*>(P);
    if (S->Engine->FAbort.load()) return CURL_SOCKET_BAD;
    const int Fd = ::socket(A->family, A->socktype | SOCK_CLOEXEC, A->protocol);
    if (Fd < 0) return CURL_SOCKET_BAD;
    std::lock_guard<std::mutex> L(S->SocketsLock);
    S->Sockets.insert(Fd);
    ++S->Engine->FConnections;
    return Fd;
  }

  static int CloseSocket(void* P, curl_socket_t Fd) {
    auto* S = static_cast<TState*>(P);
    {
      std::lock_guard<std::mutex> L(S->SocketsLock);
      S->Sockets.erase(Fd);
    }
    return ::close(Fd);
  }

  static size_t OnHeader(char* Data, size_t Size, size_t N, void* P) {
    auto* S = static_cast<TState*>(P);
    std::string Line(Data, Size * N);
    while (!Line.empty() && (Line.back() == '\n' || Line.back() == '\r'))
      Line.pop_back();
    if (Line.compare(0, 5, "HTTP/") == 0) {
      // A new answer (after a 100, a challenge, a proxy's tunnel): its own lines.
      S->Response.Headers.clear();
      const size_t Sp = Line.find(' ');
      S->Response.Status = Sp == std::string::npos ? 0 : std::atol(Line.c_str() + Sp + 1);
      const size_t Sp2 = Sp == std::string::npos ? Sp : Line.find(' ', Sp + 1);
      S->Response.Reason = Sp2 == std::string::npos ? std::string() : Line.substr(Sp2 + 1);
      S->Response.Headers.push_back(Line);
    } else if (!Line.empty()) {
      S->Response.Headers.push_back(Line);
    } else if (S->Response.Status >= 200) {
      ++S->Engine->FRequests;
      S->Log("< " + std::to_string(S->Response.Status) + " " + S->Response.Reason);
    }
    return Size * N;
  }

  static size_t OnBody(char* Data, size_t Size, size_t N, void* P) {
    auto* S = static_cast<TState*>(P);
    if (S->Engine->FAbort.load()) return 0;
    if (!S->Request->Sink) return Size * N;
    if (const int64_t Cap = S->Engine->FSettings.MaxRecvSpeed; Cap > 0) {
      if (!S->Pace(S->SendStart, S->RecvCount, Cap)) return 0;
      S->RecvCount += static_cast<int64_t>(Size * N);
      if (!S->ReportPaced()) return 0;
    }
    if (S->DropChallengeBody && S->Response.Status == 401) return Size * N;
    if (S->Request->WantBody && !S->Request->WantBody(S->Response.Status)) return Size * N;
    try {
      if (S->Request->Sink(Data, Size * N)) return Size * N;
    } catch (...) {
      S->CallerError = std::current_exception();
    }
    S->SinkRefused = true;
    return 0;
  }

  // Waits until Count bytes since Start keep to Cap bytes a second; false
  // when stopped meanwhile. The caps pace the bodies here: curl's own let
  // through at once what the sockets' buffers take.
  bool Pace(std::chrono::steady_clock::time_point Start, int64_t Count, int64_t Cap) const {
    const auto Due = Start + std::chrono::microseconds(Count * 1000000 / Cap);
    while (std::chrono::steady_clock::now() < Due) {
      if (Engine->FAbort.load()) return false;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          Due - std::chrono::steady_clock::now(), std::chrono::milliseconds(20)));
    }
    return true;
  }

  // Progress while a cap paces a body: curl reports only between its
  // rounds of reading, which the pacing makes long.
  bool ReportPaced() {
    if (!Engine->FProgress) return true;
    curl_off_t DownTotal = 0;
    curl_easy_getinfo(Easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &DownTotal);
    try {
      Engine->FProgress(SendCount, std::max<int64_t>(0, Request->Body.Size), RecvCount,
                        std::max<curl_off_t>(0, DownTotal));
    } catch (...) {
      CallerError = std::current_exception();
      return false;
    }
    return true;
  }

  static size_t OnRead(char* Buf, size_t Size, size_t N, void* P) {
    auto* S = static_cast<TState*>(P);
    if (S->Engine->FAbort.load()) return CURL_READFUNC_ABORT;
    size_t Len = Size * N;
    if (const int64_t Cap = S->Engine->FSettings.MaxSendSpeed; Cap > 0) {
      if (!S->Pace(S->SendStart, S->SendCount, Cap)) return CURL_READFUNC_ABORT;
      Len = std::min<size_t>(Len, static_cast<size_t>(Cap / 10 + 1));
    }
    try {
      const size_t Got = S->Request->Body.Read(Buf, Len);
      S->SendCount += static_cast<int64_t>(Got);
      if (S->Engine->FSettings.MaxSendSpeed > 0 && !S->ReportPaced()) return CURL_READFUNC_ABORT;
      return Got;
    } catch (...) {
      S->CallerError = std::current_exception();
      return CURL_READFUNC_ABORT;
    }
  }

  static int OnSeek(void* P, curl_off_t Offset, int Origin) {
    auto* S = static_cast<TState*>(P);
    if (Offset != 0 || Origin != SEEK_SET || !S->Request->Body.Rewind)
      return CURL_SEEKFUNC_CANTSEEK;
    S->SendStart = std::chrono::steady_clock::now();
    S->SendCount = 0;
    try {
      if (!S->Request->Body.Rewind()) return CURL_SEEKFUNC_CANTSEEK;
    } catch (...) {
      S->CallerError = std::current_exception();
      return CURL_SEEKFUNC_FAIL;
    }
    S->Log("  the request body is sent again from its start");
    return CURL_SEEKFUNC_OK;
  }

  static int OnProgress(void* P, curl_off_t DlTotal, curl_off_t DlNow, curl_off_t UlTotal,
                        curl_off_t UlNow) {
    auto* S = static_cast<TState*>(P);
    if (S->Engine->FAbort.load()) return 1;
    if (!S->Engine->FProgress) return 0;
    try {
      S->Engine->FProgress(UlNow, UlTotal, DlNow, DlTotal);
    } catch (...) {
      S->CallerError = std::current_exception();
      return 1;
    }
    return 0;
  }

  // Replaces OpenSSL's chain check: the same check with the host name, then
  // the caller's hook for a certificate it refused.
  static int VerifyCertificate(X509_STORE_CTX* Ctx, void* P) {
    auto* S = static_cast<TState*>(P);
    return TlsCheckChainForHost(Ctx, S->Host, S->Engine->FSettings.VerifyHook, S->HaveRefused,
                                S->Refused, S->CallerError)
               ? 1
               : 0;
  }

  static CURLcode OnSslContext(CURL*, void* SslCtx, void* P) {
    SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(SslCtx), VerifyCertificate, P);
    return CURLE_OK;
  }
};

// libcurl is loaded with the first request: an engine is made by every
// adapter of a web side, also the one that tells the side's abilities at start.
THttpEngine::THttpEngine() : FState(std::make_unique<TState>()) {
  FState->Engine = this;
}

THttpEngine::~THttpEngine() {
  Close();
}

void THttpEngine::Abort() {
  FAbort = true;
  // A request waiting for the network wakes at once.
  std::lock_guard<std::mutex> L(FState->SocketsLock);
  for (const int Fd : FState->Sockets)
    ::shutdown(Fd, SHUT_RDWR);
}

void THttpEngine::ResetAbort() {
  FAbort = false;
}

void THttpEngine::Close() {
  if (FState->Easy) curl_easy_cleanup(FState->Easy);
  FState->Easy = nullptr;
}

THttpResponse THttpEngine::Perform(const THttpRequest& Request) {
  GlobalInit();
  if (FAbort.load()) throw ENetAborted("The request was stopped: " + Request.Method);
  TState& S = *FState;
  const std::string Host = UrlPart(Request.Url, CURLUPART_HOST);
  const std::string Scheme = Lower(UrlPart(Request.Url, CURLUPART_SCHEME));
  if (Host.empty() || (Scheme != "http" && Scheme != "https"))
    throw EHttpTransportError("Not an http or https URL: " + HttpUrlForLog(Request.Url),
                              CURLE_URL_MALFORMAT, -1);
  // A line break in a value would start a header line of its own.
  for (const std::string& H : Request.Headers)
    if (H.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
      throw EHttpRequestRefused("Refusing to send a header line holding a line break or NUL: " +
                                H.substr(0, H.find(':')));
  const bool Head = Request.Method == "HEAD";
  const bool HasBody = static_cast<bool>(Request.Body.Read);

  // The scheme a server asked for before is sent at once: no challenge
  // (and no body sent in vain) for every request. A server is its scheme,
  // host and port: another port of the host may ask for something else.
  const std::string AuthKey = UrlOrigin(Request.Url) + " " + FSettings.User;
  long Mask = 0;
  if (!FSettings.User.empty() && FSettings.Auth != THttpAuth::None) {
    Mask = AuthMask(FSettings.Auth);
    if (Scheme == "http" && !FSettings.AllowBasicOverHttp)
      Mask &= ~static_cast<long>(CURLAUTH_BASIC);
    if (Mask == 0)
      throw EHttpTransportError("Basic authentication would send the password of " +
                                    FSettings.User + " readable over plain http to " + Host +
                                    ": use https or allow it",
                                CURLE_LOGIN_DENIED, -1);
  }
  const long BasicOnly = static_cast<long>(CURLAUTH_BASIC);
  // To meet a challenge it may get (all but Basic alone, which goes with
  // the first request) curl sends a body empty first; a server that asks
  // for none takes that empty body (an empty file for a moment, a LOCK or
  // PROPPATCH refused as malformed). A request without a body finds out
  // first what this server asks for.
  if (Mask && Mask != BasicOnly && HasBody && !S.Learned.count(AuthKey)) {
    THttpRequest Probe;
    Probe.Method = "HEAD";
    Probe.Url = Request.Url;
    Perform(Probe);
  }
  const auto Known = S.Learned.find(AuthKey);
  const bool IsKnown = Mask && Known != S.Learned.end();
  const long Asked = IsKnown ? Known->second : 0;
  // Known to ask for nothing: no credentials, so the body goes whole.
  const bool NoneAsked = IsKnown && Asked == 0;
  const long SentMask = IsKnown && (Asked & Mask) ? Asked & Mask : Mask;

  // The handle is kept from request to request, and with it what curl
  // learnt of the server's authentication (a Digest nonce), so that a
  // request after the first needs no challenge. Every option that differs
  // between requests is set each time; another CA file needs a fresh start,
  // as curl's own default cannot be set back.
  // Without a CA file of its own the engine trusts what the environment
  // names now: a trust it named before is not kept.
  const auto EnvValue = [](const char* Name) {
    const char* V = std::getenv(Name);
    return std::string(V ? V : "");
  };
  const std::string EnvFile = EnvValue(X509_get_default_cert_file_env());
  const std::string EnvDir = EnvValue(X509_get_default_cert_dir_env());
  const std::string Trust =
      FSettings.CaFile.empty() ? std::string(1, '\0') + EnvFile + '\0' + EnvDir : FSettings.CaFile;
  const std::string Origin = UrlOrigin(Request.Url);
  if (S.Easy && (S.CaFile != Trust || S.LastOrigin != Origin)) curl_easy_reset(S.Easy);
  S.LastOrigin = Origin;
  if (!S.Easy) S.Easy = curl_easy_init();
  S.CaFile = Trust;
  CURL* C = S.Easy;
  if (!C) throw EHttpTransportError("The HTTP engine could not start", CURLE_FAILED_INIT, -1);
  S.Request = &Request;
  S.Host = Host;
  S.Response = THttpResponse();
  S.CallerError = nullptr;
  S.HaveRefused = false;
  S.SinkRefused = false;
  S.DropChallengeBody = NoneAsked;
  S.SendStart = std::chrono::steady_clock::now();
  S.SendCount = 0;
  S.RecvCount = 0;
  S.ErrorText[0] = 0;

  curl_easy_setopt(C, CURLOPT_URL, Request.Url.c_str());
  curl_easy_setopt(C, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(C, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(C, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(C, CURLOPT_ERRORBUFFER, S.ErrorText);
  curl_easy_setopt(C, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(C, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(C, CURLOPT_NOBODY, 0L);
  curl_easy_setopt(C, CURLOPT_UPLOAD, 0L);
  curl_easy_setopt(C, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(C, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(-1));
  if (Head) {
    curl_easy_setopt(C, CURLOPT_NOBODY, 1L);
  } else if (HasBody) {
    curl_easy_setopt(C, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(C, CURLOPT_READFUNCTION, &TState::OnRead);
    curl_easy_setopt(C, CURLOPT_READDATA, &S);
    curl_easy_setopt(C, CURLOPT_SEEKFUNCTION, &TState::OnSeek);
    curl_easy_setopt(C, CURLOPT_SEEKDATA, &S);
    if (Request.Body.Size >= 0)
      curl_easy_setopt(C, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(Request.Body.Size));
  }
  if (!Head && Request.Method != (HasBody ? "PUT" : "GET"))
    curl_easy_setopt(C, CURLOPT_CUSTOMREQUEST, Request.Method.c_str());
  curl_easy_setopt(C, CURLOPT_HEADERFUNCTION, &TState::OnHeader);
  curl_easy_setopt(C, CURLOPT_HEADERDATA, &S);
  curl_easy_setopt(C, CURLOPT_WRITEFUNCTION, &TState::OnBody);
  curl_easy_setopt(C, CURLOPT_WRITEDATA, &S);
  curl_easy_setopt(C, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(C, CURLOPT_XFERINFOFUNCTION, &TState::OnProgress);
  curl_easy_setopt(C, CURLOPT_XFERINFODATA, &S);
  curl_easy_setopt(C, CURLOPT_OPENSOCKETFUNCTION, &TState::OpenSocket);
  curl_easy_setopt(C, CURLOPT_OPENSOCKETDATA, &S);
  curl_easy_setopt(C, CURLOPT_CLOSESOCKETFUNCTION, &TState::CloseSocket);
  curl_easy_setopt(C, CURLOPT_CLOSESOCKETDATA, &S);

  // Bounded waits: connecting, and no byte for the time-out in a transfer.
  const long TimeoutMs = FSettings.TimeoutMs > 0 ? FSettings.TimeoutMs : 60000;
  curl_easy_setopt(C, CURLOPT_CONNECTTIMEOUT_MS, TimeoutMs);
  curl_easy_setopt(C, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(C, CURLOPT_LOW_SPEED_TIME, std::max(1L, (TimeoutMs + 999) / 1000));

  curl_slist* Headers = nullptr;
  for (const std::string& H : Request.Headers)
    Headers = curl_slist_append(Headers, H.c_str());
  Headers = curl_slist_append(Headers, FSettings.Expect100 ? "Expect: 100-continue" : "Expect:");
  curl_easy_setopt(C, CURLOPT_HTTPHEADER, Headers);
  curl_easy_setopt(C, CURLOPT_USERAGENT,
                   FSettings.UserAgent.empty() ? nullptr : FSettings.UserAgent.c_str());
  curl_easy_setopt(C, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
  curl_easy_setopt(C, CURLOPT_USERNAME, nullptr);
  curl_easy_setopt(C, CURLOPT_PASSWORD, nullptr);

  if (Mask && !NoneAsked) {
    curl_easy_setopt(C, CURLOPT_HTTPAUTH, SentMask);
    curl_easy_setopt(C, CURLOPT_USERNAME, FSettings.User.c_str());
    curl_easy_setopt(C, CURLOPT_PASSWORD, FSettings.Password.c_str());
  }

  // Only the proxy asked for: never one from the environment.
  const TNetProxy& P = FSettings.Proxy;
  curl_easy_setopt(C, CURLOPT_PROXYUSERNAME, nullptr);
  curl_easy_setopt(C, CURLOPT_PROXYPASSWORD, nullptr);
  if (P.Kind == TNetProxy::None) {
    curl_easy_setopt(C, CURLOPT_PROXY, "");
  } else {
    const std::string Where =
        (P.Host.find(':') != std::string::npos ? "[" + P.Host + "]" : P.Host) + ":" +
        std::to_string(P.Port);
    curl_easy_setopt(C, CURLOPT_PROXY, Where.c_str());
    long Type = CURLPROXY_HTTP;
    if (P.Kind == TNetProxy::Socks4) Type = CURLPROXY_SOCKS4A;
    if (P.Kind == TNetProxy::Socks4Local) Type = CURLPROXY_SOCKS4;
    if (P.Kind == TNetProxy::Socks5) Type = CURLPROXY_SOCKS5_HOSTNAME;
    curl_easy_setopt(C, CURLOPT_PROXYTYPE, Type);
    if (!P.User.empty()) {
      curl_easy_setopt(C, CURLOPT_PROXYUSERNAME, P.User.c_str());
      curl_easy_setopt(C, CURLOPT_PROXYPASSWORD, P.Password.c_str());
      // Proxies mostly want Basic, sent at once.
      curl_easy_setopt(C, CURLOPT_PROXYAUTH,
                       FSettings.ProxyAuth == THttpAuth::Digest ? AuthMask(THttpAuth::Digest)
                                                                : AuthMask(THttpAuth::Basic));
    }
  }

  // TLS 1.2 at least; the chain and the host name are checked in
  // VerifyCertificate, so that the hook sees every refusal.
  curl_easy_setopt(C, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(C, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(C, CURLOPT_SSL_VERIFYHOST, 0L);
  if (!FSettings.CaFile.empty()) {
    curl_easy_setopt(C, CURLOPT_CAINFO, FSettings.CaFile.c_str());
  } else {
    // The system's CAs as OpenSSL finds them, as the other engines do: a
    // user's SSL_CERT_FILE or SSL_CERT_DIR counts here too.
    if (!EnvFile.empty()) curl_easy_setopt(C, CURLOPT_CAINFO, EnvFile.c_str());
    if (!EnvDir.empty()) curl_easy_setopt(C, CURLOPT_CAPATH, EnvDir.c_str());
  }
  curl_easy_setopt(C, CURLOPT_SSL_CTX_FUNCTION, &TState::OnSslContext);
  curl_easy_setopt(C, CURLOPT_SSL_CTX_DATA, &S);

  if (FLog) {
    FLog("> " + Request.Method + " " + HttpUrlForLog(Request.Url));
    for (const std::string& H : Request.Headers)
      FLog(IsSecretHeader(H) ? "  " + H.substr(0, H.find(':') + 1) + " ***"
                             : "  " + HttpHeaderForLog(H));
  }
  const CURLcode Rc = curl_easy_perform(C);
  // The handle outlives the list: it must not point at it.
  curl_easy_setopt(C, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(Headers);
  S.Request = nullptr;
  const bool Stopped = FAbort.load();
  S.DropChallengeBody = false;
  if (Rc == CURLE_OK && Mask && !Stopped) {
    long Offered = 0;
    curl_easy_getinfo(C, CURLINFO_HTTPAUTH_AVAIL, &Offered);
    Offered &= Mask;
    const long Pick = (Offered & CURLAUTH_DIGEST) ? static_cast<long>(CURLAUTH_DIGEST)
                                                  : static_cast<long>(CURLAUTH_BASIC);
    if (S.Response.Status == 401) {
      S.Learned.erase(AuthKey);
      // The server asks now: once more with the scheme it named.
      if (NoneAsked && Offered && (!HasBody || (Request.Body.Rewind && Request.Body.Rewind()))) {
        S.Learned[AuthKey] = Pick;
        if (FLog) FLog("  the server asks for authentication: sent again");
        return Perform(Request);
      }
    } else if (Offered) {
      S.Learned[AuthKey] = Pick;
    } else if (!IsKnown && SentMask != BasicOnly) {
      // Sent without credentials until challenged, and none came.
      S.Learned[AuthKey] = 0;
    }
  }
  if (Rc == CURLE_OK && !Stopped) return std::move(S.Response);
  if (Stopped) {
    // The connection may be half-way through an answer: not kept.
    Close();
    throw ENetAborted("The request was stopped: " + Request.Method + " " +
                      HttpUrlForLog(Request.Url));
  }
  if (S.CallerError) std::rethrow_exception(S.CallerError);
  if (S.HaveRefused)
    throw ENetCertificateRefused("The server certificate of " + S.Host + " is not trusted: " +
                                     S.Refused.VerdictText + " (SHA-256 " + S.Refused.Sha256 + ")",
                                 S.Refused);
  std::string Why = curl_easy_strerror(Rc);
  if (S.ErrorText[0] && Why != S.ErrorText) Why += ": " + std::string(S.ErrorText);
  if (S.SinkRefused) Why = "the reply's body could not be written";
  if (FLog) FLog("  failed: " + Why);
  throw EHttpTransportError(Request.Method + " " + HttpUrlForLog(Request.Url) + ": " + Why, Rc,
                            SocketCodeOf(Rc));
}

std::string THttpEngine::ResolveUrl(const std::string& Base, const std::string& Ref) {
  GlobalInit();
  std::string R;
  CURLU* U = curl_url();
  if (!U) return R;
  char* P = nullptr;
  if (curl_url_set(U, CURLUPART_URL, Base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(U, CURLUPART_URL, Ref.c_str(), 0) == CURLUE_OK &&
      curl_url_get(U, CURLUPART_URL, &P, 0) == CURLUE_OK && P)
    R = P;
  curl_free(P);
  curl_url_cleanup(U);
  return R;
}

std::string THttpEngine::UrlOrigin(const std::string& Url) {
  GlobalInit();
  const std::string Scheme = UrlPart(Url, CURLUPART_SCHEME);
  const std::string Host = UrlPart(Url, CURLUPART_HOST);
  const std::string Port = UrlPart(Url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (Scheme.empty() || Host.empty()) return {};
  return Lower(Scheme + "://" + Host + ":" + Port);
}
