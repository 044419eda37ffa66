// A small real HTTP server on 127.0.0.1 for the tests of the program's HTTP
// clients.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A socket listening on 127.0.0.1 at a free port, which goes into Port.
inline int ListenOnLoopback(int& Port, int Backlog) {
  const int S = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(0, ::bind(S, reinterpret_cast<sockaddr*>(&A), sizeof(A)));
  socklen_t L = sizeof(A);
  ::getsockname(S, reinterpret_cast<sockaddr*>(&A), &L);
  Port = ntohs(A.sin_port);
  ::listen(S, Backlog);
  return S;
}

// A one-request-at-a-time HTTP listener on 127.0.0.1: records each request's
// first line and body and answers with Status, Reason, the header lines of
// Headers (each ended by CR LF) and Body.
class TinyHTTPServer {
public:
  explicit TinyHTTPServer(int Status = 200, bool Answer = true, std::string Body = "ok",
                          std::string Reason = "X", std::string Headers = "")
      : FStatus(Status), FAnswer(Answer), FBody(std::move(Body)), FReason(std::move(Reason)),
        FHeaders(std::move(Headers)) {
    FSock = ListenOnLoopback(FPort, 8);
    if (FAnswer) FThread = std::thread([this] { Serve(); });
  }
  ~TinyHTTPServer() {
    FStop = true;
    ::shutdown(FSock, SHUT_RDWR);
    ::close(FSock);
    if (FThread.joinable()) FThread.join();
  }
  int Port() const { return FPort; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(FPort) + "/status"; }
  struct Request {
    std::string Line, Body;
  };
  std::vector<Request> Requests() {
    std::lock_guard<std::mutex> G(FMutex);
    return FRequests;
  }

private:
  void Serve() {
    while (!FStop) {
      const int C = ::accept(FSock, nullptr, nullptr);
      if (C < 0) return;
      std::string Data;
      char Buf[4096];
      size_t HeaderEnd = std::string::npos;
      size_t Need = 0;
      for (;;) {
        const ssize_t N = ::recv(C, Buf, sizeof(Buf), 0);
        if (N <= 0) break;
        Data.append(Buf, static_cast<size_t>(N));
        // What is no request line (a TLS greeting, say) is answered at once,
        // as web servers do, instead of waiting for a header's end.
        if (Data[0] < 'A' || Data[0] > 'Z') break;
        if (HeaderEnd == std::string::npos) {
          HeaderEnd = Data.find("\r\n\r\n");
          if (HeaderEnd == std::string::npos) continue;
          const size_t P = Data.find("Content-Length: ");
          if (P != std::string::npos && P < HeaderEnd) Need = std::stoul(Data.substr(P + 16));
        }
        if (Data.size() >= HeaderEnd + 4 + Need) break;
      }
      Request R;
      R.Line = Data.substr(0, Data.find("\r\n"));
      if (HeaderEnd != std::string::npos) R.Body = Data.substr(HeaderEnd + 4);
      {
        std::lock_guard<std::mutex> G(FMutex);
        FRequests.push_back(R);
      }
      const std::string Reply = "HTTP/1.1 " + std::to_string(FStatus) + " " + FReason + "\r\n" +
                                FHeaders + "Content-Length: " + std::to_string(FBody.size()) +
                                "\r\nConnection: close\r\n\r\n" + FBody;
      ::send(C, Reply.data(), Reply.size(), MSG_NOSIGNAL);
      ::close(C);
    }
  }
  int FSock = -1, FPort = 0, FStatus;
  bool FAnswer;
  std::string FBody, FReason, FHeaders;
  std::atomic<bool> FStop{false};
  std::thread FThread;
  std::mutex FMutex;
  std::vector<Request> FRequests;
};

// A port on 127.0.0.1 where nobody listens.
inline int ClosedPort() {
  const int S = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(S, reinterpret_cast<sockaddr*>(&A), sizeof(A));
  socklen_t L = sizeof(A);
  ::getsockname(S, reinterpret_cast<sockaddr*>(&A), &L);
  ::close(S);
  return ntohs(A.sin_port);
}
