/*
 * Serves HTTP, or HTTPS when a certificate is set, through libmicrohttpd, with one daemon per
 * bound address and one thread per connection, all sharing a single TState. For each request
 * UriLogged allocates the call record, Access checks the headers, gathers the body and runs the
 * handler, Send or QueueText queues the answer, and Completed frees the record. Accept and a watch
 * thread enforce the connection limits and the header deadline over one table of open connections,
 * guarded by OpenLock. Start builds a fresh TState each time, and Stop must have ended the daemons
 * before the old one is freed.
 */
#include "HttpServer.h"
#include "HttpServerLibrary.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "NetStream.h"

namespace {

using TClock = std::chrono::steady_clock;

// One request's state, from its first line to its end.
struct THttpCall {
  std::string Uri; // the raw request target
  // Set by the first Access call of the request, which brings the headers only; later calls bring
  // the body and then its end.
  bool Started = false;
  // A refusal was already handed to the library, so later Access calls only discard what still
  // arrives.
  bool Refused = false;
  // The body deadline counts from here.
  TClock::time_point HeadersAt;
  THttpServerRequest Request;
};

// Throws when the file cannot be opened; an empty file gives an empty string.
std::string ReadWholeFile(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) throw EHttpServerError("Cannot read the file " + Path);
  std::ostringstream S;
  S << In.rdbuf();
  return S.str();
}

// The canonical text of an IP literal (a mapped IPv4 address as IPv4); ""
// for anything else.
std::string CanonicalAddress(const std::string& A) {
  // Sixteen bytes hold an address of either family.
  unsigned char B[16];
  char Out[INET6_ADDRSTRLEN] = {};
  if (inet_pton(AF_INET, A.c_str(), B) == 1) return inet_ntop(AF_INET, B, Out, sizeof Out);
  if (inet_pton(AF_INET6, A.c_str(), B) != 1) return {};
  static const unsigned char Mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (memcmp(B, Mapped, 12) == 0) return inet_ntop(AF_INET, B + 12, Out, sizeof Out);
  return inet_ntop(AF_INET6, B, Out, sizeof Out);
}

// Empty text is not a number here, so a blank Content-Length is refused just as "+5" or "5 " is.
bool AllDigits(const std::string& S) {
  return !S.empty() && S.find_first_not_of("0123456789") == std::string::npos;
}

// The DNS names of a PEM certificate's subjectAltName: over TLS the names
// the owner gave the server.
std::vector<std::string> CertificateNames(const std::string& Pem) {
  std::vector<std::string> Names;
  // The BIO reads Pem in place without copying. Only the first certificate is parsed, so in a
  // chain file the server's own must come first.
  BIO* B = BIO_new_mem_buf(Pem.data(), int(Pem.size()));
  X509* X = B ? PEM_read_bio_X509(B, nullptr, nullptr, nullptr) : nullptr;
  auto* Alt =
      X ? static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(X, NID_subject_alt_name, nullptr, nullptr))
        : nullptr;
  for (int I = 0; Alt && I < sk_GENERAL_NAME_num(Alt); ++I) {
    const GENERAL_NAME* N = sk_GENERAL_NAME_value(Alt, I);
    if (N->type == GEN_DNS)
      Names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(N->d.dNSName)),
                         size_t(ASN1_STRING_length(N->d.dNSName)));
  }
  // The OpenSSL free functions accept null, so a text that did not parse needs no separate path
  // and simply yields no names.
  GENERAL_NAMES_free(Alt);
  X509_free(X);
  BIO_free(B);
  return Names;
}

// "*.example.org" stands for one label more, as in a certificate.
bool NameMatches(const std::string& Name, const std::string& Pattern) {
  if (Pattern.rfind("*.", 0) != 0) return strcasecmp(Name.c_str(), Pattern.c_str()) == 0;
  const size_t Dot = Name.find('.');
  return Dot != std::string::npos && Dot > 0 &&
         strcasecmp(Name.c_str() + Dot, Pattern.c_str() + 1) == 0;
}

int HexValue(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

} // namespace

// Decodes once, left to right, and keeps a malformed or cut-off escape as it stands: "100%" stays
// "100%" and "%2541" becomes "%41". A "%2B" gives a plus sign even with PlusIsBlank, because
// decoded bytes skip the plus rule. The result may hold NUL bytes.
std::string HttpPercentDecode(const std::string& S, bool PlusIsBlank) {
  std::string Out;
  Out.reserve(S.size());
  for (size_t I = 0; I < S.size(); ++I) {
    const char C = S[I];
    if (C == '%' && I + 2 < S.size()) {
      const int H = HexValue(S[I + 1]), L = HexValue(S[I + 2]);
      if (H >= 0 && L >= 0) {
        Out += char(H * 16 + L);
        I += 2;
        continue;
      }
    }
    Out += (C == '+' && PlusIsBlank) ? ' ' : C;
  }
  return Out;
}

// Splits before decoding, so that an escaped "%26" stays inside its value instead of starting a
// new line. Empty pieces are dropped: "a=1&&b=2" gives two lines, and empty input gives none.
std::vector<std::string> HttpFormLines(const std::string& Encoded) {
  std::vector<std::string> Lines;
  size_t Pos = 0;
  while (Pos <= Encoded.size()) {
    size_t End = Encoded.find('&', Pos);
    if (End == std::string::npos) End = Encoded.size();
    if (End > Pos) Lines.push_back(HttpPercentDecode(Encoded.substr(Pos, End - Pos), true));
    Pos = End + 1;
  }
  return Lines;
}

// The first match wins, and an absent header cannot be told from an empty one.
std::string THttpServerRequest::Header(const std::string& Name) const {
  for (const auto& [N, V] : Headers)
    if (strcasecmp(N.c_str(), Name.c_str()) == 0) return V;
  return {};
}

// Gives the key under which connections are counted per client. Text that is no IP literal is its
// own key.
std::string HttpClientOf(const std::string& Address) {
  const std::string A = CanonicalAddress(Address);
  if (A.empty()) return Address;
  if (A == "::1" || A.rfind("127.", 0) == 0) return "loopback";
  if (A.find(':') == std::string::npos) return A;
  unsigned char B[16];
  char Out[INET6_ADDRSTRLEN] = {};
  inet_pton(AF_INET6, A.c_str(), B);
  // Clearing the lower eight bytes turns "2001:db8:1:2:3:4:5:6" into "2001:db8:1:2::/64", so
  // changing the host part of the address does not give a client a new allowance.
  memset(B + 8, 0, 8); // one host holds a whole /64
  return std::string(inet_ntop(AF_INET6, B, Out, sizeof Out)) + "/64";
}

// Returns "" for a request to serve, else a text that begins with the status code; Refuse relies
// on that form. It uses nothing but its arguments, so it can be run without a connection.
std::string HttpRequestRefusal(const std::string& Method, const std::string& Version,
                               const std::vector<std::pair<std::string, std::string>>& Headers,
                               const std::string& LocalAddress, uint16_t LocalPort, bool Tls,
                               const std::vector<std::string>& HostNames) {
  if (Method != "GET" && Method != "HEAD" && Method != "POST") return "405";
  // Every value is collected, not just the first, because repeats decide the outcome: two lengths
  // of "5" pass, "5" and "6" are refused.
  std::vector<std::string> Lengths, Hosts;
  bool Chunked = false;
  for (const auto& [N, V] : Headers) {
    if (strcasecmp(N.c_str(), "Content-Length") == 0) Lengths.push_back(V);
    if (strcasecmp(N.c_str(), "Transfer-Encoding") == 0) Chunked = true;
    if (strcasecmp(N.c_str(), "Host") == 0) Hosts.push_back(V);
  }
  // Two readings of where the body ends are how requests get smuggled.
  for (const std::string& L : Lengths)
    if (!AllDigits(L) || L != Lengths.front()) return "400 Content-Length";
  if (Chunked && !Lengths.empty()) return "400 Content-Length with Transfer-Encoding";
  if (Hosts.size() > 1) return "400 Host";
  // HTTP/1.0 does not require a Host header; HTTP/1.1 does.
  if (Hosts.empty()) return Version == "HTTP/1.0" ? "" : "400 Host";
  // A page of a name rebound to this machine's address sends its own name.
  const std::string& H = Hosts.front();
  std::string Name, Port;
  // An IPv6 literal needs brackets to keep its colons apart from the port's: "[::1]:8080" gives
  // Name "::1" and Port "8080". A bare "::1" takes the other branch, where the port reads ":1" and
  // is refused.
  if (!H.empty() && H[0] == '[') {
    const size_t Close = H.find(']');
    if (Close == std::string::npos) return "400 Host";
    Name = H.substr(1, Close - 1);
    if (Close + 1 < H.size()) {
      if (H[Close + 1] != ':') return "400 Host";
      Port = H.substr(Close + 2);
      if (Port.empty()) return "400 Host";
    }
  } else {
    const size_t Colon = H.find(':');
    Name = H.substr(0, Colon);
    if (Colon != std::string::npos) {
      Port = H.substr(Colon + 1);
      if (Port.empty()) return "400 Host";
    }
  }
  // At most five digits keep stoul within range. A value such as 99999 passes here and then fails
  // the comparison with the local port.
  if (!Port.empty() && (!AllDigits(Port) || Port.size() > 5)) return "400 Host";
  // Without a port, the default of the scheme is meant, so a server on 8080 refuses a Host that
  // names no port.
  const unsigned Wanted = Port.empty() ? (Tls ? 443u : 80u) : unsigned(std::stoul(Port));
  if (Wanted != LocalPort) return "421";
  const std::string Literal = CanonicalAddress(Name);
  // An IP literal must be the address this connection arrived on; another address of the same
  // machine gives 421.
  if (!Literal.empty() && Literal == CanonicalAddress(LocalAddress)) return "";
  // Only unbracketed text that is no IP literal is looked up among the host names.
  if (Literal.empty() && H[0] != '[') {
    for (const std::string& N : HostNames)
      if (NameMatches(Name, N)) return "";
  }
  return "421";
}

// Access fills RemoteIP from the socket's peer address, so request headers have no influence here.
// An empty RemoteIP is not loopback.
bool THttpServerRequest::FromLoopback() const {
  return RemoteIP == "::1" || RemoteIP.rfind("127.", 0) == 0;
}

// The daemons' threads reach this state through a raw pointer, so it must outlive them. Settings,
// Handler, Cert, Key and HostNames are complete before the first daemon starts and are only read
// afterwards, which is why they need no lock.
struct THttpServer::TState {
  THttpServerSettings Settings;
  THttpHandler Handler;
  std::vector<MHD_Daemon*> Daemons;
  // Counts connections until they close, those already cut included.
  std::atomic<unsigned> Connections{0};
  std::atomic<bool> Stopping{false};
  // Start passes the daemons pointers into these strings. A non-empty Cert also marks the server
  // as running over TLS.
  std::string Cert, Key;
  std::vector<std::string> HostNames; // "localhost", this machine's and the settings'

  // Every open connection: whose it is and since when it waits for headers.
  struct TOpen {
    int Fd = -1;
    std::string Client;
    TClock::time_point WaitingSince;
    bool InRequest = false; // headers complete, until the reply is done
    bool Cut = false;       // shut down, its close still to come
  };
  // Guards Open and every TOpen in it; functions ending in Locked expect the caller to hold it.
  std::mutex OpenLock;
  std::map<MHD_Connection*, TOpen> Open;
  std::condition_variable WatchWake;
  std::thread Watch;

  // Only shuts the socket down; the entry stays until the close is notified, and Cut keeps it from
  // being counted or cut again. The descriptor is still the right one, because entries are erased
  // under the same lock before it is closed.
  void CutLocked(TOpen& O) {
    O.Cut = true;
    shutdown(O.Fd, SHUT_RDWR); // its thread reads the end and closes it
  }

  // Cuts the oldest connection that waits for headers, of Client or (empty)
  // of the client holding most; false when every one is inside a request.
  bool MakeRoomLocked(const std::string& Client) {
    // Connections inside a request count towards a client's share, although they are never chosen.
    std::map<std::string, unsigned> Held;
    for (const auto& [C, O] : Open)
      if (!O.Cut) ++Held[O.Client];
    TOpen* Oldest = nullptr;
    unsigned OldestHeld = 0;
    for (auto& [C, O] : Open) {
      if (O.Cut || O.InRequest || (!Client.empty() && O.Client != Client)) continue;
      const unsigned H = Held[O.Client];
      // The client's share comes first and age second: if A holds five and B two, a waiting
      // connection of A goes even when B's is older. With Client given, all candidates have the
      // same share and age alone decides.
      if (!Oldest || H > OldestHeld || (H == OldestHeld && O.WaitingSince < Oldest->WaitingSince)) {
        Oldest = &O;
        OldestHeld = H;
      }
    }
    if (!Oldest) return false;
    CutLocked(*Oldest);
    return true;
  }

  // The wait releases OpenLock, so the callbacks can work between rounds. A connection is cut up
  // to about 200 ms after its deadline. WaitingSince does not move when bytes arrive, so sending
  // headers slowly gains no time, and a kept-alive connection idle between requests falls under
  // the same deadline.
  void Watchdog() {
    std::unique_lock Lock(OpenLock);
    while (!Stopping.load()) {
      WatchWake.wait_for(Lock, std::chrono::milliseconds(200));
      const auto Late = TClock::now() - std::chrono::seconds(Settings.HeaderDeadlineSeconds);
      for (auto& [C, O] : Open)
        if (!O.Cut && !O.InRequest && O.WaitingSince < Late) CutLocked(O);
    }
  }

  // The library calls this when it has the request line, before Access, and the returned pointer
  // becomes *ConCls there. The text still has its query and its percent escapes.
  static void* UriLogged(void* Cls, const char* Uri, MHD_Connection*) {
    (void)Cls;
    auto* C = new THttpCall;
    C->Uri = Uri ? Uri : "";
    return C;
  }

  // Runs when a request ends, whether it was answered or broken off, and is the only place that
  // frees the call record.
  static void Completed(void* Cls, MHD_Connection* Conn, void** ConCls,
                        MHD_RequestTerminationCode) {
    delete static_cast<THttpCall*>(*ConCls);
    *ConCls = nullptr;
    auto* S = static_cast<TState*>(Cls);
    std::lock_guard Lock(S->OpenLock);
    const auto It = S->Open.find(Conn);
    if (It == S->Open.end()) return;
    It->second.InRequest = false; // the next request's headers have their own deadline
    It->second.WaitingSince = TClock::now();
  }

  // The connection enters the table when it starts, so its header deadline runs from then.
  static void ConnectionNotified(void* Cls, MHD_Connection* Conn, void**,
                                 MHD_ConnectionNotificationCode Code) {
    auto* S = static_cast<TState*>(Cls);
    std::lock_guard Lock(S->OpenLock);
    if (Code == MHD_CONNECTION_NOTIFY_STARTED) {
      S->Connections.fetch_add(1);
      TOpen O;
      O.WaitingSince = TClock::now();
      if (const MHD_ConnectionInfo* I =
              MHD_get_connection_info(Conn, MHD_CONNECTION_INFO_CONNECTION_FD))
        O.Fd = I->connect_fd;
      if (const MHD_ConnectionInfo* I =
              MHD_get_connection_info(Conn, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
          I && I->client_addr)
        O.Client = HttpClientOf(NetAddressText(I->client_addr));
      S->Open[Conn] = O;
    } else if (Code == MHD_CONNECTION_NOTIFY_CLOSED) {
      S->Connections.fetch_sub(1);
      S->Open.erase(Conn); // before the library closes the descriptor
    }
  }

  // At a limit the newcomer takes the place of one that only waits, so
  // that slow clients cannot keep others out.
  static MHD_Result Accept(void* Cls, const sockaddr* Addr, socklen_t) {
    // Runs before the newcomer has a table entry. The per-client limit is tested first, so a
    // client at its own limit can displace only its own connections. With a limit of 8 and 8 held,
    // one waiting connection is cut and the count stays at 8; if all 8 are inside requests, the
    // newcomer is turned away.
    auto* S = static_cast<TState*>(Cls);
    if (S->Stopping.load()) return MHD_NO;
    const std::string Client = HttpClientOf(NetAddressText(Addr));
    std::lock_guard Lock(S->OpenLock);
    unsigned All = 0, Mine = 0;
    for (const auto& [C, O] : S->Open)
      if (!O.Cut) {
        ++All;
        Mine += O.Client == Client;
      }
    if (Mine >= S->Settings.MaxConnectionsPerClient)
      return S->MakeRoomLocked(Client) ? MHD_YES : MHD_NO;
    if (All >= S->Settings.MaxConnections) return S->MakeRoomLocked("") ? MHD_YES : MHD_NO;
    return MHD_YES;
  }

  static void Logged(void*, const char*, va_list) {} // refusals are the replies themselves

  // Keeps duplicates as separate entries, which HttpRequestRefusal needs to see.
  static MHD_Result HeaderSeen(void* Cls, MHD_ValueKind, const char* Key, const char* Value) {
    static_cast<THttpServerRequest*>(Cls)->Headers.emplace_back(Key ? Key : "", Value ? Value : "");
    return MHD_YES;
  }

  // Text is copied, so callers may pass temporaries. The connection is closed after such an
  // answer, so that an unread request body is not taken for the next request.
  MHD_Result QueueText(MHD_Connection* Conn, unsigned Code, const std::string& Text,
                       const char* Allow = nullptr) {
    MHD_Response* R =
        MHD_create_response_from_buffer(Text.size(), (void*)Text.data(), MHD_RESPMEM_MUST_COPY);
    if (!R) return MHD_NO;
    MHD_add_response_header(R, "Content-Type", "text/plain; charset=utf-8");
    if (Allow) MHD_add_response_header(R, "Allow", Allow);
    for (const auto& [N, V] : Settings.ReplyHeaders)
      MHD_add_response_header(R, N.c_str(), V.c_str());
    MHD_add_response_header(R, "Connection", "close");
    const MHD_Result Q = MHD_queue_response(Conn, Code, R);
    // Drops only this function's reference; a queued response is kept by the library until it is
    // sent.
    MHD_destroy_response(R);
    return Q;
  }

  // Refused before the handler: see HttpRequestRefusal.
  bool Refuse(MHD_Connection* Conn, const THttpServerRequest& Q, const char* Version,
              MHD_Result& Queued) {
    sockaddr_storage Local{};
    socklen_t Len = sizeof Local;
    const MHD_ConnectionInfo* Fd = MHD_get_connection_info(Conn, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (!Fd || getsockname(Fd->connect_fd, reinterpret_cast<sockaddr*>(&Local), &Len) != 0) {
      Queued = QueueText(Conn, MHD_HTTP_INTERNAL_SERVER_ERROR, "No local address");
      return true;
    }
    const uint16_t Port =
        ntohs(Local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&Local)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&Local)->sin_port);
    const std::string Why = HttpRequestRefusal(Q.Method, Version ? Version : "", Q.Headers,
                                               NetAddressText(&Local), Port, Q.Tls, HostNames);
    if (Why.empty()) return false;
    // The text after the code goes into the reply: "400 Host" is answered with "Bad request:
    // Host".
    if (Why == "405")
      Queued =
          QueueText(Conn, MHD_HTTP_METHOD_NOT_ALLOWED, "Method not allowed", "GET, HEAD, POST");
    else if (Why == "421")
      Queued = QueueText(Conn, 421, "Not a name of this server");
    else
      Queued = QueueText(Conn, MHD_HTTP_BAD_REQUEST, "Bad request: " + Why.substr(4));
    return true;
  }

  // The library calls this several times per request: once with the headers, once for each piece
  // of body, and a last time with *UploadSize at 0. Setting *UploadSize to 0 reports the piece as
  // consumed.
  static MHD_Result Access(void* Cls, MHD_Connection* Conn, const char* Url, const char* Method,
                           const char* Version, const char* Upload, size_t* UploadSize,
                           void** ConCls) {
    auto* S = static_cast<TState*>(Cls);
    auto* C = static_cast<THttpCall*>(*ConCls);
    if (!C) return MHD_NO;
    if (C->Refused) {
      *UploadSize = 0;
      return MHD_YES;
    }
    if (!C->Started) {
      C->Started = true;
      C->HeadersAt = TClock::now();
      THttpServerRequest& Q = C->Request;
      Q.Method = Method ? Method : "";
      Q.Path = Url ? Url : "/";
      const size_t Mark = C->Uri.find('?');
      // The query is kept encoded, so that HttpFormLines can split it before decoding.
      if (Mark != std::string::npos) Q.Query = C->Uri.substr(Mark + 1);
      MHD_get_connection_values(Conn, MHD_HEADER_KIND, HeaderSeen, &Q);
      const MHD_ConnectionInfo* Info =
          MHD_get_connection_info(Conn, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
      if (Info && Info->client_addr) Q.RemoteIP = NetAddressText(Info->client_addr);
      Q.Tls = !S->Cert.empty();
      {
        // From here until Completed, neither the watchdog nor MakeRoomLocked will cut this
        // connection.
        std::lock_guard Lock(S->OpenLock);
        const auto It = S->Open.find(Conn);
        if (It != S->Open.end()) It->second.InRequest = true;
      }
      // The 6 stands for two blanks, the line end and the final empty line: "GET /a HTTP/1.1"
      // counts 3 + 2 + 8 + 6 = 19 bytes. Each header adds 4 for its colon, blank and line end.
      size_t HeadBytes = Q.Method.size() + C->Uri.size() + std::strlen(Version ? Version : "") + 6;
      for (const auto& [N, V] : Q.Headers)
        HeadBytes += N.size() + V.size() + 4;
      if (HeadBytes > S->Settings.MaxHeaderBytes) {
        C->Refused = true;
        return S->QueueText(Conn, MHD_HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE,
                            "Request headers too large");
      }
      if (MHD_Result R; S->Refuse(Conn, Q, Version, R)) {
        C->Refused = true;
        return R;
      }
      // A declared length over the limit is refused before any body is read. Refuse has already
      // ensured digits only, and strtoull returns its maximum for a number too large to hold.
      const std::string Length = Q.Header("Content-Length");
      if (!Length.empty() &&
          std::strtoull(Length.c_str(), nullptr, 10) > S->Settings.MaxBodyBytes) {
        C->Refused = true;
        return S->QueueText(Conn, MHD_HTTP_CONTENT_TOO_LARGE, "Request body too large");
      }
      // Returning without a queued reply lets the library go on to the body.
      return MHD_YES;
    }
    if (*UploadSize) {
      // Measured from the end of the headers, so a steady trickle does not extend it. It is
      // checked only when bytes arrive; a silent client is left to the idle timeout.
      if (TClock::now() - C->HeadersAt > std::chrono::seconds(S->Settings.BodyDeadlineSeconds)) {
        C->Refused = true;
        *UploadSize = 0;
        return S->QueueText(Conn, MHD_HTTP_REQUEST_TIMEOUT, "Request body too slow");
      }
      // Checked before appending, so Body never exceeds the limit. A chunked body declares no
      // length and is bounded here alone.
      if (C->Request.Body.size() + *UploadSize > S->Settings.MaxBodyBytes) {
        C->Refused = true;
        *UploadSize = 0;
        return S->QueueText(Conn, MHD_HTTP_CONTENT_TOO_LARGE, "Request body too large");
      }
      C->Request.Body.append(Upload, *UploadSize);
      *UploadSize = 0;
      return MHD_YES;
    }
    // The handler runs on the connection's own thread, so several calls may run at once and it
    // must guard whatever they share. After an exception the half-filled Reply is dropped.
    THttpServerReply Reply;
    try {
      S->Handler(C->Request, Reply);
    } catch (const std::exception& E) {
      return S->QueueText(Conn, MHD_HTTP_INTERNAL_SERVER_ERROR,
                          std::string("Internal error: ") + E.what());
    }
    return S->Send(Conn, Reply);
  }

  // A non-empty File takes precedence over Body. It is opened as given, so the choice of path is
  // the handler's. Only Reply's own headers are added here, not ReplyHeaders from the settings.
  MHD_Result Send(MHD_Connection* Conn, const THttpServerReply& Reply) {
    MHD_Response* R = nullptr;
    if (!Reply.File.empty()) {
      // O_NOFOLLOW refuses a symbolic link as the last part of the path. The checks use the open
      // descriptor, so the file examined is the file sent.
      const int Fd = open(Reply.File.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      struct stat St {};
      if (Fd < 0 || fstat(Fd, &St) != 0 || !S_ISREG(St.st_mode)) {
        if (Fd >= 0) close(Fd);
        return QueueText(Conn, MHD_HTTP_NOT_FOUND, "Not found");
      }
      R = MHD_create_response_from_fd(uint64_t(St.st_size), Fd); // owns the descriptor
    } else
      R = MHD_create_response_from_buffer(Reply.Body.size(), (void*)Reply.Body.data(),
                                          MHD_RESPMEM_MUST_COPY);
    if (!R) return MHD_NO;
    MHD_add_response_header(R, "Content-Type",
                            Reply.ContentType.empty() ? "text/html; charset=utf-8"
                                                      : Reply.ContentType.c_str());
    for (const auto& [N, V] : Reply.Headers)
      MHD_add_response_header(R, N.c_str(), V.c_str());
    const MHD_Result Q = MHD_queue_response(Conn, unsigned(Reply.Code), R);
    MHD_destroy_response(R);
    return Q;
  }

  // Stopping is set first, so that Accept turns newcomers away and the watchdog leaves its loop.
  // OpenLock must not be held here, since the close notifications take it while the daemons stop.
  // Stopping a daemon waits for its connection threads, so a handler must not call this. A second
  // call finds nothing left to do.
  void StopAll() {
    Stopping.store(true);
    WatchWake.notify_all();
    if (Watch.joinable()) Watch.join();
    for (MHD_Daemon* D : Daemons)
      MHD_stop_daemon(D);
    Daemons.clear();
  }
};

THttpServer::THttpServer() : F(std::make_unique<TState>()) {}

// The daemons must be gone before F is freed, because they hold its raw pointer.
THttpServer::~THttpServer() {
  Stop();
}

// The running server is stopped before the new settings are looked at, so a failed Start leaves no
// server running.
void THttpServer::Start(const THttpServerSettings& Settings, THttpHandler Handler) {
  Stop();
  // A new state brings Stopping back to false and empties the connection table.
  F = std::make_unique<TState>();
  TState& S = *F;
  S.Settings = Settings;
  S.Handler = std::move(Handler);
  if (Settings.Bindings.empty()) throw EHttpServerError("No address and port to listen on");
  if (Settings.Bindings.size() > MaxHttpBindings)
    throw EHttpServerError("More than 50 addresses and ports to listen on");
  // Turned into EHttpServerError, so that callers have one type to handle for a missing library
  // and for bad settings.
  try {
    HttpServerLibrary.Load();
  } catch (const ELibraryMissing& E) {
    throw EHttpServerError(E.what());
  }
  S.HostNames = Settings.HostNames;
  S.HostNames.push_back("localhost");
  // The zeroed last byte keeps a truncated name terminated.
  char Name[256] = {};
  if (gethostname(Name, sizeof Name - 1) == 0 && Name[0]) S.HostNames.push_back(Name);
  unsigned Flags =
      MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG;
  // Either file alone is an error, so a half-filled setting does not end in plain HTTP.
  if (!Settings.CertFile.empty() || !Settings.KeyFile.empty()) {
    if (Settings.CertFile.empty() || Settings.KeyFile.empty())
      throw EHttpServerError("TLS needs both a certificate file and a key file");
    if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES)
      throw EHttpServerError("The HTTP server library was built without TLS");
    S.Cert = ReadWholeFile(Settings.CertFile);
    S.Key = ReadWholeFile(Settings.KeyFile);
    // Clients that use a name from the certificate then pass the Host check without its being
    // listed in the settings.
    for (std::string& N : CertificateNames(S.Cert))
      S.HostNames.push_back(std::move(N));
    Flags |= MHD_USE_TLS;
  }
  for (const THttpBinding& B : Settings.Bindings) {
    sockaddr_storage Addr{};
    unsigned BindFlags = Flags;
    if (inet_pton(AF_INET, B.Address.c_str(), &reinterpret_cast<sockaddr_in*>(&Addr)->sin_addr) ==
        1) {
      auto* A4 = reinterpret_cast<sockaddr_in*>(&Addr);
      A4->sin_family = AF_INET;
      A4->sin_port = htons(B.Port);
    } else if (inet_pton(AF_INET6, B.Address.c_str(),
                         &reinterpret_cast<sockaddr_in6*>(&Addr)->sin6_addr) == 1) {
      auto* A6 = reinterpret_cast<sockaddr_in6*>(&Addr);
      A6->sin6_family = AF_INET6;
      A6->sin6_port = htons(B.Port);
      BindFlags |= MHD_USE_IPv6;
    } else {
      // Daemons of earlier bindings already accept connections, so they are stopped before the
      // throw.
      S.StopAll();
      throw EHttpServerError("Not an IP address: " + B.Address);
    }
    // With MaxConnections at 100 the library allows 200 for each daemon, while Accept counts over
    // all daemons together. With MaxHeaderBytes at 8192 a connection gets 2 * 8192 + 16384 = 32768
    // bytes.
    std::vector<MHD_OptionItem> Opts = {
        {MHD_OPTION_SOCK_ADDR, 0, &Addr},
        // Room beside the limit for the connections cut to make room, until they close.
        {MHD_OPTION_CONNECTION_LIMIT, intptr_t(2 * Settings.MaxConnections), nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, intptr_t(Settings.IdleTimeoutSeconds), nullptr},
        // Room beyond the header limit, so that most requests over it are
        // answered by the refusal above (with the owner's headers), not by
        // the library's own.
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, intptr_t(2 * Settings.MaxHeaderBytes + 16384),
         nullptr},
        {MHD_OPTION_URI_LOG_CALLBACK, intptr_t(&TState::UriLogged), &S},
        {MHD_OPTION_NOTIFY_COMPLETED, intptr_t(&TState::Completed), &S},
        {MHD_OPTION_NOTIFY_CONNECTION, intptr_t(&TState::ConnectionNotified), &S},
        {MHD_OPTION_EXTERNAL_LOGGER, intptr_t(&TState::Logged), &S},
    };
    if (!S.Cert.empty()) {
      Opts.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, (void*)S.Cert.c_str()});
      Opts.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, (void*)S.Key.c_str()});
      Opts.push_back(
          {MHD_OPTION_HTTPS_PRIORITIES, 0, (void*)"NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2"});
    }
    // This ends the array; the MHD_OPTION_END in the call below ends the argument list.
    Opts.push_back({MHD_OPTION_END, 0, nullptr});
    MHD_Daemon* D = MHD_start_daemon(BindFlags, B.Port, &TState::Accept, &S, &TState::Access, &S,
                                     MHD_OPTION_ARRAY, Opts.data(), MHD_OPTION_END);
    if (!D) {
      S.StopAll();
      throw EHttpServerError("Cannot listen on " + B.Address + " port " + std::to_string(B.Port) +
                             (S.Cert.empty() ? "" : " with TLS (check the certificate and key)"));
    }
    S.Daemons.push_back(D);
  }
  // Started last, once all daemons run. Connections accepted meanwhile are already in the table
  // with their true start time. The captured reference stays valid because StopAll joins the
  // thread before F is replaced.
  S.Watch = std::thread([&S] { S.Watchdog(); });
}

void THttpServer::Stop() {
  if (F) F->StopAll();
}

// Daemons has no lock, so call this from the thread that calls Start and Stop.
bool THttpServer::Active() const {
  return F && !F->Daemons.empty();
}

// Can exceed MaxConnections for a moment, while connections cut to make room are still closing.
unsigned THttpServer::OpenConnections() const {
  return F ? F->Connections.load() : 0;
}
