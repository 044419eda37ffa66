// The HTTP server's request parsing with its limits, through a real
// server on 127.0.0.1: raw bytes from one of several loopback addresses,
// the connection's end, then the reply. A handler reached only by a request
// the refusal rules let through, and every reply a status line or none.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "FuzzCommon.h"
#include "HttpServer.h"

namespace {

// Every input shares one server, which the first input starts and later ones reuse. An input opens
// its own connection, sends its bytes, reads the reply to its end, then checks the reply's form
// and BadRequestHandled, which the server's handler sets. Settings is filled before the start, and
// the handler reads its port, host names and body limit from it.
THttpServerSettings Settings;
std::atomic<bool> BadRequestHandled{false};

// The port in A stays 0, so bind lets the system pick a free one and getsockname reads it back.
// The socket is closed before the server binds, so another process can take the port in between;
// Server() therefore retries.
uint16_t PickedPort() {
  const int Fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t L = sizeof A;
  bind(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A);
  getsockname(Fd, reinterpret_cast<sockaddr*>(&A), &L);
  close(Fd);
  return ntohs(A.sin_port);
}

// Short limits, so that inputs that stop midway end at once.
uint16_t Server() {
  static std::unique_ptr<THttpServer> S;
  static std::once_flag Once;
  std::call_once(Once, [] {
    Settings.MaxConnections = 8;
    Settings.MaxConnectionsPerClient = 4;
    Settings.IdleTimeoutSeconds = 1;
    Settings.HeaderDeadlineSeconds = 1;
    Settings.BodyDeadlineSeconds = 1;
    Settings.MaxHeaderBytes = 4096;
    Settings.MaxBodyBytes = 4096;
    Settings.HostNames = {"gui.example", "*.wild.example"};
    for (int Try = 0; Try < 20 && !S; ++Try) {
      // A new port for each try, as the last one may have been taken.
      Settings.Bindings = {{"127.0.0.1", PickedPort()}};
      auto Candidate = std::make_unique<THttpServer>();
      try {
        Candidate->Start(Settings, [](const THttpServerRequest& Q, THttpServerReply& R) {
          const uint16_t Port = Settings.Bindings[0].Port;
          // The refusal rules are asked again inside the handler: a non-empty answer for a request
          // that got this far breaks the invariant. Requests with no Host value are not counted.
          if (!HttpRequestRefusal(Q.Method, "HTTP/1.1", Q.Headers, "127.0.0.1", Port, false,
                                  Settings.HostNames)
                   .empty() &&
              !Q.Header("Host").empty())
            BadRequestHandled = true;
          if (Q.Body.size() > Settings.MaxBodyBytes) BadRequestHandled = true;
          R.Body = "ok";
        });
        // S is set only once Start has returned, so a throw leaves it null and the loop goes on.
        S = std::move(Candidate);
      } catch (const EHttpServerError&) {
      }
    }
    fuzz::Check(S != nullptr, "no port for the server");
  });
  return Settings.Bindings[0].Port;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  // Twice the 4096-byte header and body limits, so inputs can still exceed either one.
  if (Size > 8192) return 0;
  const uint16_t Port = Server();
  fuzz::TInput In(Data, Size);
  const uint8_t From = In.Byte();
  const std::string Request = In.Rest();
  (void)HttpClientOf(Request.substr(0, 64));

  const int Fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in L{};
  L.sin_family = AF_INET;
  // The sum is made in host order, before htonl. From 255 gives 1 + 7, so the address ends in 9;
  // the range is 2 to 9.
  L.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + From % 8);
  bind(Fd, reinterpret_cast<sockaddr*>(&L), sizeof L);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  A.sin_port = htons(Port);
  // Longer than the server's one-second limits; if it runs out, recv gives -1 and the loop ends
  // with what has arrived.
  timeval Tv{5, 0};
  setsockopt(Fd, SOL_SOCKET, SO_RCVTIMEO, &Tv, sizeof Tv);
  if (connect(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0) {
    close(Fd);
    return 0;
  }
  (void)send(Fd, Request.data(), Request.size(), MSG_NOSIGNAL);
  // Closes the sending side only: the server sees the end of the request, and the reply can still
  // be read.
  shutdown(Fd, SHUT_WR);
  std::string Reply;
  char Buf[4096];
  for (ssize_t N; (N = recv(Fd, Buf, sizeof Buf, 0)) > 0;)
    Reply.append(Buf, size_t(N));
  close(Fd);
  // "HTTP/1.1 200" is 12 characters with its code at 9 to 11; the size test comes first, so the
  // indexing stays in range.
  fuzz::Check(Reply.empty() || (Reply.size() >= 12 && Reply.rfind("HTTP/1.", 0) == 0 &&
                                isdigit(Reply[9]) && isdigit(Reply[10]) && isdigit(Reply[11])),
              "a reply without a status line");
  fuzz::Check(!BadRequestHandled.load(), "a refused request reached the handler");
  return 0;
}
