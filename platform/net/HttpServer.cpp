#include "HttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstring>
#include <fstream>
#include <sstream>

#include "NetStream.h"

namespace {

using TClock = std::chrono::steady_clock;

// One request's state, from its first line to its end.
struct THttpCall {
  std::string Uri; // the raw request target
  bool Started = false;
  bool Refused = false;
  TClock::time_point HeadersAt;
  THttpServerRequest Request;
};

std::string ReadWholeFile(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) throw EHttpServerError("Cannot read the file " + Path);
  std::ostringstream S;
  S << In.rdbuf();
  return S.str();
}

int HexValue(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

} // namespace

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

std::string THttpServerRequest::Header(const std::string& Name) const {
  for (const auto& [N, V] : Headers)
    if (strcasecmp(N.c_str(), Name.c_str()) == 0) return V;
  return {};
}

bool THttpServerRequest::FromLoopback() const {
  return RemoteIP == "::1" || RemoteIP.rfind("127.", 0) == 0;
}

struct THttpServer::TState {
  THttpServerSettings Settings;
  THttpHandler Handler;
  std::vector<MHD_Daemon*> Daemons;
  std::atomic<unsigned> Connections{0};
  std::atomic<bool> Stopping{false};
  std::string Cert, Key;

  static void* UriLogged(void* Cls, const char* Uri, MHD_Connection*) {
    (void)Cls;
    auto* C = new THttpCall;
    C->Uri = Uri ? Uri : "";
    return C;
  }

  static void Completed(void*, MHD_Connection*, void** ConCls, MHD_RequestTerminationCode) {
    delete static_cast<THttpCall*>(*ConCls);
    *ConCls = nullptr;
  }

  static void ConnectionNotified(void* Cls, MHD_Connection*, void**,
                                 MHD_ConnectionNotificationCode Code) {
    auto* S = static_cast<TState*>(Cls);
    if (Code == MHD_CONNECTION_NOTIFY_STARTED)
      S->Connections.fetch_add(1);
    else if (Code == MHD_CONNECTION_NOTIFY_CLOSED)
      S->Connections.fetch_sub(1);
  }

  static MHD_Result Accept(void* Cls, const sockaddr*, socklen_t) {
    auto* S = static_cast<TState*>(Cls);
    if (S->Stopping.load()) return MHD_NO;
    return S->Connections.load() < S->Settings.MaxConnections ? MHD_YES : MHD_NO;
  }

  static void Logged(void*, const char*, va_list) {} // refusals are the replies themselves

  static MHD_Result HeaderSeen(void* Cls, MHD_ValueKind, const char* Key, const char* Value) {
    static_cast<THttpServerRequest*>(Cls)->Headers.emplace_back(Key ? Key : "", Value ? Value : "");
    return MHD_YES;
  }

  static MHD_Result QueueText(MHD_Connection* Conn, unsigned Code, const std::string& Text) {
    MHD_Response* R =
        MHD_create_response_from_buffer(Text.size(), (void*)Text.data(), MHD_RESPMEM_MUST_COPY);
    if (!R) return MHD_NO;
    MHD_add_response_header(R, "Content-Type", "text/plain; charset=utf-8");
    MHD_add_response_header(R, "Connection", "close");
    const MHD_Result Q = MHD_queue_response(Conn, Code, R);
    MHD_destroy_response(R);
    return Q;
  }

  static MHD_Result Access(void* Cls, MHD_Connection* Conn, const char* Url, const char* Method,
                           const char*, const char* Upload, size_t* UploadSize, void** ConCls) {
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
      if (Mark != std::string::npos) Q.Query = C->Uri.substr(Mark + 1);
      MHD_get_connection_values(Conn, MHD_HEADER_KIND, HeaderSeen, &Q);
      const MHD_ConnectionInfo* Info =
          MHD_get_connection_info(Conn, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
      if (Info && Info->client_addr) Q.RemoteIP = NetAddressText(Info->client_addr);
      Q.Tls = !S->Cert.empty();
      const std::string Length = Q.Header("Content-Length");
      if (!Length.empty() &&
          std::strtoull(Length.c_str(), nullptr, 10) > S->Settings.MaxBodyBytes) {
        C->Refused = true;
        return QueueText(Conn, MHD_HTTP_CONTENT_TOO_LARGE, "Request body too large");
      }
      return MHD_YES;
    }
    if (*UploadSize) {
      if (TClock::now() - C->HeadersAt > std::chrono::seconds(S->Settings.BodyDeadlineSeconds)) {
        C->Refused = true;
        *UploadSize = 0;
        return QueueText(Conn, MHD_HTTP_REQUEST_TIMEOUT, "Request body too slow");
      }
      if (C->Request.Body.size() + *UploadSize > S->Settings.MaxBodyBytes) {
        C->Refused = true;
        *UploadSize = 0;
        return QueueText(Conn, MHD_HTTP_CONTENT_TOO_LARGE, "Request body too large");
      }
      C->Request.Body.append(Upload, *UploadSize);
      *UploadSize = 0;
      return MHD_YES;
    }
    THttpServerReply Reply;
    try {
      S->Handler(C->Request, Reply);
    } catch (const std::exception& E) {
      Reply = THttpServerReply();
      Reply.Code = 500;
      Reply.ContentType = "text/plain; charset=utf-8";
      Reply.Body = std::string("Internal error: ") + E.what();
    }
    return S->Send(Conn, Reply);
  }

  MHD_Result Send(MHD_Connection* Conn, const THttpServerReply& Reply) {
    MHD_Response* R = nullptr;
    if (!Reply.File.empty()) {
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

  void StopAll() {
    Stopping.store(true);
    for (MHD_Daemon* D : Daemons)
      MHD_stop_daemon(D);
    Daemons.clear();
  }
};

THttpServer::THttpServer() : F(std::make_unique<TState>()) {}

THttpServer::~THttpServer() {
  Stop();
}

void THttpServer::Start(const THttpServerSettings& Settings, THttpHandler Handler) {
  Stop();
  F = std::make_unique<TState>();
  TState& S = *F;
  S.Settings = Settings;
  S.Handler = std::move(Handler);
  if (Settings.Bindings.empty()) throw EHttpServerError("No address and port to listen on");
  if (Settings.Bindings.size() > MaxHttpBindings)
    throw EHttpServerError("More than 50 addresses and ports to listen on");
  unsigned Flags =
      MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG;
  if (!Settings.CertFile.empty() || !Settings.KeyFile.empty()) {
    if (Settings.CertFile.empty() || Settings.KeyFile.empty())
      throw EHttpServerError("TLS needs both a certificate file and a key file");
    if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES)
      throw EHttpServerError("The HTTP server library was built without TLS");
    S.Cert = ReadWholeFile(Settings.CertFile);
    S.Key = ReadWholeFile(Settings.KeyFile);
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
      S.StopAll();
      throw EHttpServerError("Not an IP address: " + B.Address);
    }
    std::vector<MHD_OptionItem> Opts = {
        {MHD_OPTION_SOCK_ADDR, 0, &Addr},
        {MHD_OPTION_CONNECTION_LIMIT, intptr_t(Settings.MaxConnections), nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, intptr_t(Settings.IdleTimeoutSeconds), nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, intptr_t(Settings.MaxHeaderBytes), nullptr},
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
}

void THttpServer::Stop() {
  if (F) F->StopAll();
}

bool THttpServer::Active() const {
  return F && !F->Daemons.empty();
}

unsigned THttpServer::OpenConnections() const {
  return F ? F->Connections.load() : 0;
}
