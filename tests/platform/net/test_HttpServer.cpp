// The HTTP server layer: the connection limit over all bindings, a refused
// body that is not read whole, a stop that waits for running handlers, and the
// parsing of query and form texts.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "HttpServer.h"
#include "peers/ServerFixture.h"

namespace {

using namespace std::chrono_literals;

int Connect(uint16_t Port) {
  const int Fd = socket(AF_INET, SOCK_STREAM, 0);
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
  THttpServerSettings Set;
  const uint16_t P = peers::FreeLocalPort();
  Set.Bindings = {{"127.0.0.1", P}};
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
  std::string Chunks = "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int I = 0; I < 3; ++I)
    Chunks += "258\r\n" + std::string(600, 'b') + "\r\n";
  // Sent in chunks without a length: the connection is cut once the limit is passed.
  const std::string Chunked = Exchange(Fd, Chunks + "0\r\n\r\n");
  EXPECT_EQ(Chunked.find(" 200 "), std::string::npos) << Chunked;
  close(Fd);
  EXPECT_EQ(Handled.load(), 1);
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
