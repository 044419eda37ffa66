// The HTTP server layer: the connection limit over all bindings and per
// client, the deadline of the headers, a refused body that is not read whole,
// the requests refused by their method, length or Host, a stop that waits
// for running handlers, and the parsing of query and form texts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "HttpServer.h"
#include "TestSupport.h"
#include "peers/ServerFixture.h"

namespace {

using namespace std::chrono_literals;

// From: the client's own loopback address (any of 127.0.0.0/8).
int Connect(uint16_t Port, const char* From = nullptr) {
  const int Fd = socket(AF_INET, SOCK_STREAM, 0);
  if (From) {
    sockaddr_in L{};
    L.sin_family = AF_INET;
    inet_pton(AF_INET, From, &L.sin_addr);
    if (bind(Fd, reinterpret_cast<sockaddr*>(&L), sizeof L) != 0) {
      close(Fd);
      return -1;
    }
  }
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  A.sin_port = htons(Port);
  if (connect(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0) {
    close(Fd);
    return -1;
  }
  timeval Tv{20, 0};
  setsockopt(Fd, SOL_SOCKET, SO_RCVTIMEO, &Tv, sizeof Tv);
  return Fd;
}

// Settings with the one binding 127.0.0.1:P.
THttpServerSettings OnLoopback(uint16_t P) {
  THttpServerSettings Set;
  Set.Bindings = {{"127.0.0.1", P}};
  return Set;
}

// Sends Request and reads until the server closes (or 20 s pass).
std::string Exchange(int Fd, const std::string& Request) {
  if (write(Fd, Request.data(), Request.size()) != ssize_t(Request.size())) return {};
  std::string Out;
  char Buf[4096];
  for (ssize_t N; (N = read(Fd, Buf, sizeof Buf)) > 0;)
    Out.append(Buf, size_t(N));
  return Out;
}

TEST(HttpServer, ConnectionsBeyondTheLimitOverAllBindingsAreRefusedAndAStopWaitsForHandlers) {
  std::mutex M;
  std::condition_variable Cv;
  int Inside = 0;
  bool Go = false;
  THttpServer S;
  THttpServerSettings Set;
  const uint16_t P1 = peers::FreeLocalPort(), P2 = peers::FreeLocalPort();
  Set.Bindings = {{"127.0.0.1", P1}, {"127.0.0.1", P2}};
  Set.MaxConnections = 2;
  S.Start(Set, [&](const THttpServerRequest& Q, THttpServerReply& R) {
    std::unique_lock L(M);
    ++Inside;
    Cv.notify_all();
    Cv.wait_for(L, 30s, [&] { return Go; });
    R.Body = Q.Method + " " + Q.Path + " " + Q.Query;
  });
  const std::string Get = "GET /a%20b?x=1&y=%41 HTTP/1.0\r\n\r\n";
  std::string A1, A2;
  std::thread T1([&] {
    const int Fd = Connect(P1);
    A1 = Exchange(Fd, Get);
    close(Fd);
  });
  std::thread T2([&] {
    const int Fd = Connect(P2);
    A2 = Exchange(Fd, Get);
    close(Fd);
  });
  {
    std::unique_lock L(M);
    ASSERT_TRUE(Cv.wait_for(L, 30s, [&] { return Inside == 2; }));
  }
  EXPECT_EQ(S.OpenConnections(), 2u);
  const int Third = Connect(P1);
  EXPECT_EQ(Exchange(Third, Get), ""); // closed at once, no answer
  close(Third);
  {
    std::lock_guard L(M);
    Go = true;
  }
  Cv.notify_all();
  T1.join();
  T2.join();
  EXPECT_NE(A1.find("GET /a b x=1&y=%41"), std::string::npos) << A1;
  EXPECT_NE(A2.find(" 200 "), std::string::npos) << A2;

  // The stop returns only once a running handler has ended.
  {
    std::lock_guard L(M);
    Go = false;
  }
  std::thread T3([&] {
    const int Fd = Connect(P2);
    Exchange(Fd, Get);
    close(Fd);
  });
  {
    std::unique_lock L(M);
    ASSERT_TRUE(Cv.wait_for(L, 30s, [&] { return Inside == 3; }));
  }
  std::atomic<bool> Stopped{false};
  std::thread Stopper([&] {
    S.Stop();
    Stopped = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(Stopped.load());
  {
    std::lock_guard L(M);
    Go = true;
  }
  Cv.notify_all();
  T3.join();
  Stopper.join();
  EXPECT_FALSE(S.Active());
  EXPECT_FALSE(peers::PortAccepts(P1));
}

TEST(HttpServer, ABodyOverTheLimitIsRefusedBeforeItIsRead) {
  THttpServer S;
  const uint16_t P = peers::FreeLocalPort();
  THttpServerSettings Set = OnLoopback(P);
  Set.MaxBodyBytes = 1000;
  std::atomic<int> Handled{0};
  S.Start(Set, [&](const THttpServerRequest& Q, THttpServerReply& R) {
    ++Handled;
    R.Body = std::to_string(Q.Body.size());
  });
  int Fd = Connect(P);
  EXPECT_NE(
      Exchange(Fd, "POST /x HTTP/1.0\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'a'))
          .find("\r\n\r\n1000"),
      std::string::npos);
  close(Fd);
  // Announced too large: refused after the headers alone.
  Fd = Connect(P);
  EXPECT_NE(Exchange(Fd, "POST /x HTTP/1.0\r\nContent-Length: 5000000\r\n\r\n").find(" 413 "),
            std::string::npos);
  close(Fd);
  Fd = Connect(P);
  std::string Chunks = "POST /x HTTP/1.1\r\nHost: localhost:" + std::to_string(P) +
                       "\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int I = 0; I < 3; ++I)
    Chunks += "258\r\n" + std::string(600, 'b') + "\r\n";
  // Sent in chunks without a length: the connection is cut once the limit is passed.
  const std::string Chunked = Exchange(Fd, Chunks + "0\r\n\r\n");
  EXPECT_EQ(Chunked.find(" 200 "), std::string::npos) << Chunked;
  close(Fd);
  EXPECT_EQ(Handled.load(), 1);
}

// Whether the server closed Fd within Within; bytes sent meanwhile, one
// each Step, keep an idle time-out from ending it.
bool ClosedWithin(int Fd, std::chrono::milliseconds Within, std::chrono::milliseconds Step,
                  const std::string& Drip = std::string()) {
  const auto End = std::chrono::steady_clock::now() + Within;
  for (size_t I = 0; std::chrono::steady_clock::now() < End; ++I) {
    if (!Drip.empty() && send(Fd, &Drip[I % Drip.size()], 1, MSG_NOSIGNAL) != 1) return true;
    pollfd P{Fd, POLLIN, 0};
    if (poll(&P, 1, int(Step.count())) > 0) {
      char C;
      if (recv(Fd, &C, 1, MSG_DONTWAIT) <= 0) return true;
    }
  }
  return false;
}

// Slow clients, from many loopback addresses, hold their connections with
// headers that never end: a normal request is still answered at once, one
// client holds no more than its share, and a client that trickles its
// headers is cut off at their deadline although it is never idle.
TEST(HttpServer, SlowClientsNeitherShutOthersOutNorOutlastTheHeaderDeadline) {
  THttpServer S;
  const uint16_t P = peers::FreeLocalPort();
  THttpServerSettings Set = OnLoopback(P);
  Set.HeaderDeadlineSeconds = 3;
  S.Start(Set, [](const THttpServerRequest&, THttpServerReply& R) { R.Body = "answered"; });
  std::vector<int> Slow;
  for (int I = 0; I < 120; ++I) {
    const std::string From = "127.0.0." + std::to_string(2 + I % 40);
    const int Fd = Connect(P, From.c_str());
    ASSERT_GE(Fd, 0) << From;
    const std::string Part = "GET / HTTP/1.1\r\nHost: 127.0.0.1:";
    EXPECT_EQ(write(Fd, Part.data(), Part.size()), ssize_t(Part.size()));
    Slow.push_back(Fd);
  }
  for (int I = 0; I < 50 && S.OpenConnections() > Set.MaxConnectionsPerClient; ++I)
    std::this_thread::sleep_for(100ms); // the cut ones close in their own threads
  EXPECT_LE(S.OpenConnections(), Set.MaxConnectionsPerClient);
  const auto T0 = std::chrono::steady_clock::now();
  const int Fd = Connect(P);
  ASSERT_GE(Fd, 0);
  const std::string A = Exchange(Fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(P) +
                                         "\r\nConnection: close\r\n\r\n");
  close(Fd);
  EXPECT_NE(A.find("answered"), std::string::npos) << A;
  EXPECT_LT(std::chrono::steady_clock::now() - T0, 2s);
  for (int F : Slow)
    close(F);

  const int Drip = Connect(P);
  ASSERT_GE(Drip, 0);
  const auto T1 = std::chrono::steady_clock::now();
  EXPECT_TRUE(ClosedWithin(Drip, 8s, 250ms, "GET / HTTP/1.1\r\nX-Slow: aaaaaaaaaaaaaaaaaaaa"));
  EXPECT_GE(std::chrono::steady_clock::now() - T1, 2500ms);
  EXPECT_LT(std::chrono::steady_clock::now() - T1, 6s);
  close(Drip);
}

// Requests refused before the handler: methods the server does not serve,
// unclear lengths (RFC 9112, 6.3), and a Host that names neither the
// connection's address nor this machine, as a page on a name rebound to this
// machine sends it.
TEST(HttpServer, RequestsWithAnUnservedMethodAnUnclearLengthOrAForeignHostAreRefused) {
  THttpServer S;
  const uint16_t P = peers::FreeLocalPort();
  THttpServerSettings Set = OnLoopback(P);
  Set.HostNames = {"gui.example"};
  std::atomic<int> Handled{0};
  S.Start(Set, [&](const THttpServerRequest& Q, THttpServerReply& R) {
    ++Handled;
    R.Body = "body:" + Q.Body;
  });
  char Name[256] = {};
  ASSERT_EQ(gethostname(Name, sizeof Name - 1), 0);
  const std::string Port = std::to_string(P), Host = "Host: 127.0.0.1:" + Port + "\r\n",
                    Close = "Connection: close\r\n";
  const struct {
    std::string Request;
    int Code;
    std::string Has;
  } Cases[] = {
      {"GET / HTTP/1.1\r\n" + Host + Close + "\r\n", 200, "body:"},
      {"HEAD / HTTP/1.1\r\n" + Host + Close + "\r\n", 200, ""},
      {"POST / HTTP/1.1\r\n" + Host + Close + "Content-Length: 2\r\n\r\nab", 200, "body:ab"},
      {"POST / HTTP/1.1\r\n" + Host + Close + "Content-Length: 2\r\nContent-Length: 2\r\n\r\nab",
       200, "body:ab"},
      {"GET / HTTP/1.0\r\n\r\n", 200, "body:"}, // HTTP/1.0 may leave the Host out
      {"GET / HTTP/1.1\r\nHost: localhost:" + Port + "\r\n" + Close + "\r\n", 200, "body:"},
      {"GET / HTTP/1.1\r\nHost: LocalHost:" + Port + "\r\n" + Close + "\r\n", 200, "body:"},
      {"GET / HTTP/1.1\r\nHost: " + std::string(Name) + ":" + Port + "\r\n" + Close + "\r\n", 200,
       "body:"},
      {"GET / HTTP/1.1\r\nHost: gui.example:" + Port + "\r\n" + Close + "\r\n", 200, "body:"},
      {"PUT / HTTP/1.1\r\n" + Host + Close + "Content-Length: 1\r\n\r\nx", 405,
       "Allow: GET, HEAD, POST"},
      {"DELETE / HTTP/1.1\r\n" + Host + Close + "\r\n", 405, "Allow: GET, HEAD, POST"},
      {"OPTIONS * HTTP/1.1\r\n" + Host + Close + "\r\n", 405, "Allow: GET, HEAD, POST"},
      {"BREW / HTTP/1.1\r\n" + Host + Close + "\r\n", 405, "Allow: GET, HEAD, POST"},
      {"POST / HTTP/1.1\r\n" + Host + Close + "Content-Length: 2\r\nContent-Length: 3\r\n\r\nabc",
       400, ""},
      {"POST / HTTP/1.1\r\n" + Host + Close +
           "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       400, ""},
      {"POST / HTTP/1.1\r\n" + Host + Close + "Content-Length: +2\r\n\r\nab", 400, ""},
      {"POST / HTTP/1.1\r\n" + Host + Close + "Content-Length: 0x2\r\n\r\nab", 400, ""},
      {"POST / HTTP/1.1\r\n" + Host + Close + "Content-Length: 2, 3\r\n\r\nabc", 400, ""},
      {"GET / HTTP/1.1\r\n" + Close + "\r\n", 400, ""}, // HTTP/1.1 needs a Host
      {"GET / HTTP/1.1\r\nHost: rebound.example:" + Port + "\r\n" + Close + "\r\n", 421, ""},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(P % 65535 + 1) + "\r\n" + Close +
           "\r\n",
       421, ""},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + Close + "\r\n", 421, ""}, // not port 80
      {"GET / HTTP/1.1\r\nHost: 127.0.0.2:" + Port + "\r\n" + Close + "\r\n", 421, ""},
      {"GET / HTTP/1.1\r\nHost: localhost.rebound.example:" + Port + "\r\n" + Close + "\r\n", 421,
       ""},
      {"GET / HTTP/1.0\r\nHost: rebound.example:" + Port + "\r\n\r\n", 421, ""},
  };
  int Served = 0;
  for (const auto& C : Cases) {
    const int Fd = Connect(P);
    ASSERT_GE(Fd, 0);
    const std::string A = Exchange(Fd, C.Request);
    close(Fd);
    EXPECT_EQ(A.substr(0, 13).substr(9), std::to_string(C.Code) + " ") << C.Request << "\n" << A;
    EXPECT_NE(A.find(C.Has), std::string::npos) << C.Request << "\n" << A;
    Served += C.Code == 200;
  }
  EXPECT_EQ(Handled.load(), Served);
}

// One request over TLS, the server's certificate taken unchecked.
std::string TlsExchange(uint16_t Port, const std::string& Request) {
  SSL_CTX* Ctx = SSL_CTX_new(TLS_client_method());
  const int Fd = Connect(Port);
  SSL* S = SSL_new(Ctx);
  SSL_set_fd(S, Fd);
  std::string Out;
  if (SSL_connect(S) == 1 && SSL_write(S, Request.data(), int(Request.size())) > 0) {
    char Buf[4096];
    for (int N; (N = SSL_read(S, Buf, sizeof Buf)) > 0;)
      Out.append(Buf, size_t(N));
  }
  SSL_free(S);
  close(Fd);
  SSL_CTX_free(Ctx);
  return Out;
}

// A server reached by a DNS name over TLS: its certificate names it.
TEST(HttpServer, OverTlsTheCertificatesNamesAreTheServersNames) {
  TempDir Dir("qv-httpnames");
  const std::string Cmd = "openssl req -x509 " + peers::TestKeyOptions +
                          " -nodes -days 2 -subj /CN=gui -addext "
                          "subjectAltName=DNS:sync.example,DNS:*.wild.example -keyout '" +
                          Dir.File("key.pem") + "' -out '" + Dir.File("cert.pem") +
                          "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(Cmd.c_str()), 0);
  THttpServer S;
  const uint16_t P = peers::FreeLocalPort();
  THttpServerSettings Set = OnLoopback(P);
  Set.CertFile = Dir.File("cert.pem");
  Set.KeyFile = Dir.File("key.pem");
  S.Start(Set, [](const THttpServerRequest&, THttpServerReply& R) { R.Body = "answered"; });
  const struct {
    const char* Host;
    const char* Status;
  } Cases[] = {
      {"sync.example", " 200 "}, {"SYNC.example", " 200 "},     {"a.wild.example", " 200 "},
      {"wild.example", " 421 "}, {"a.b.wild.example", " 421 "}, {"other.example", " 421 "},
  };
  for (const auto& C : Cases) {
    const std::string A = TlsExchange(P, "GET / HTTP/1.1\r\nHost: " + std::string(C.Host) + ":" +
                                             std::to_string(P) + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(A.substr(8, 5), C.Status) << C.Host << "\n" << A;
  }
}

TEST(HttpServer, AllLoopbackAddressesAreOneClient) {
  const struct {
    const char* Address;
    const char* Client;
  } Cases[] = {
      {"127.0.0.1", "loopback"},
      {"127.1.2.3", "loopback"},
      {"::1", "loopback"},
      {"::ffff:127.0.0.9", "loopback"},
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::9", "2001:db8:1:2::/64"},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(HttpClientOf(C.Address), C.Client) << C.Address;
}

TEST(HttpServer, StartRaisesForWhatItCannotBindOrRead) {
  THttpServer S;
  const uint16_t P = peers::FreeLocalPort();
  THttpServerSettings Set;
  Set.Bindings = {{"127.0.0.1", P}};
  S.Start(Set, [](const THttpServerRequest&, THttpServerReply&) {});
  THttpServer Other;
  EXPECT_THROW(Other.Start(Set, [](const THttpServerRequest&, THttpServerReply&) {}),
               EHttpServerError);
  EXPECT_FALSE(Other.Active());
  THttpServerSettings Bad;
  Bad.Bindings = {{"localhost", P}};
  EXPECT_THROW(Other.Start(Bad, [](const THttpServerRequest&, THttpServerReply&) {}),
               EHttpServerError);
  Bad.Bindings = {{"127.0.0.1", peers::FreeLocalPort()}};
  Bad.CertFile = "/nonexistent/cert.pem";
  Bad.KeyFile = "/nonexistent/key.pem";
  EXPECT_THROW(Other.Start(Bad, [](const THttpServerRequest&, THttpServerReply&) {}),
               EHttpServerError);
}

// The replies the server writes itself, its refusals and errors, carry
// the headers the owner gives for every reply, as the handler's do.
TEST(HttpServer, ItsOwnRefusalsAndErrorsCarryTheOwnersReplyHeaders) {
  THttpServer S;
  const uint16_t P = peers::FreeLocalPort();
  THttpServerSettings Set = OnLoopback(P);
  Set.MaxBodyBytes = 1000;
  Set.MaxHeaderBytes = 4096;
  Set.ReplyHeaders = {{"X-Content-Type-Options", "nosniff"},
                      {"Content-Security-Policy", "default-src 'none'"}};
  S.Start(Set, [&](const THttpServerRequest& Q, THttpServerReply& R) {
    if (Q.Path == "/throw") throw std::runtime_error("<b>boom</b>");
    if (Q.Path == "/gone") R.File = "/nonexistent/qv-http-test";
  });
  const std::string Host = "Host: 127.0.0.1:" + std::to_string(P) + "\r\n";
  const struct {
    std::string Request;
    int Code;
  } Cases[] = {
      {"PUT / HTTP/1.1\r\n" + Host + "\r\n", 405},
      {"GET / HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: rebound.example\r\n\r\n", 421},
      {"POST / HTTP/1.1\r\n" + Host + "Content-Length: 5000\r\n\r\n", 413},
      {"GET / HTTP/1.1\r\n" + Host + "X-Big: " + std::string(6000, 'b') + "\r\n\r\n", 431},
      {"GET /" + std::string(6000, 'u') + " HTTP/1.1\r\n" + Host + "\r\n", 431},
      {"GET /throw HTTP/1.1\r\n" + Host + "\r\n", 500},
      {"GET /gone HTTP/1.1\r\n" + Host + "\r\n", 404},
  };
  for (const auto& C : Cases) {
    const int Fd = Connect(P);
    ASSERT_GE(Fd, 0);
    const std::string A = Exchange(Fd, C.Request);
    close(Fd);
    const std::string Head = A.substr(0, A.find("\r\n\r\n"));
    EXPECT_EQ(A.size() < 13 ? A : A.substr(9, 4), std::to_string(C.Code) + " ")
        << C.Request.substr(0, 60) << "\n"
        << Head;
    EXPECT_NE(Head.find("\r\nX-Content-Type-Options: nosniff"), std::string::npos) << Head;
    EXPECT_NE(Head.find("\r\nContent-Security-Policy: default-src 'none'"), std::string::npos)
        << Head;
    EXPECT_NE(Head.find("\r\nContent-Type: text/plain"), std::string::npos) << Head;
  }
}

TEST(HttpServer, QueryAndFormTextsBecomeDecodedLines) {
  const struct {
    std::string In;
    std::vector<std::string> Lines;
  } Cases[] = {
      {"a=1&b&c=x%20y+z", {"a=1", "b", "c=x y z"}},
      {"&&qry={\"k\":\"v\"}&", {"qry={\"k\":\"v\"}"}},
      {"p=%e2%82%ac%2", {"p=\xe2\x82\xac%2"}}, // a cut escape stays as sent
      {"", {}},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(HttpFormLines(C.In), C.Lines) << C.In;
  EXPECT_EQ(HttpPercentDecode("a+b%2Bc", false), "a+b+c");
}

} // namespace
