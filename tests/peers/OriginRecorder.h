// A listener of the tests' own at another origin of this computer (an
// address such as 127.0.0.2, a free port): it keeps the head of every
// request that reaches it and answers each with one status, so that a test
// sees what a client sent to a host a redirect named. Every wait is bounded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace peers {

class TOriginRecorder {
public:
  explicit TOriginRecorder(const char* Address = "127.0.0.2", int Status = 503)
      : FAddress(Address), FStatus(Status) {
    FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    ::inet_pton(AF_INET, Address, &A.sin_addr);
    socklen_t L = sizeof A;
    FBound = ::bind(FListen, reinterpret_cast<sockaddr*>(&A), sizeof A) == 0 &&
             ::listen(FListen, 64) == 0;
    ::getsockname(FListen, reinterpret_cast<sockaddr*>(&A), &L);
    FPort = ntohs(A.sin_port);
    if (FBound) FThread = std::thread([this] { Serve(); });
  }
  ~TOriginRecorder() {
    FStop = true;
    ::shutdown(FListen, SHUT_RDWR);
    if (FThread.joinable()) FThread.join();
    ::close(FListen);
  }
  TOriginRecorder(const TOriginRecorder&) = delete;
  TOriginRecorder& operator=(const TOriginRecorder&) = delete;

  bool Bound() const { return FBound; }
  std::string Origin() const { return "http://" + FAddress + ":" + std::to_string(FPort); }
  // The request line and header lines of every request so far.
  std::vector<std::string> Heads() const {
    std::lock_guard<std::mutex> G(FLock);
    return FHeads;
  }

private:
  void Serve() {
    while (!FStop) {
      pollfd P{FListen, POLLIN, 0};
      if (::poll(&P, 1, 200) <= 0) continue;
      const int C = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
      if (C < 0) continue;
      std::string Head;
      char Buf[4096];
      while (Head.find("\r\n\r\n") == std::string::npos && Head.size() < 65536) {
        pollfd Q{C, POLLIN, 0};
        if (::poll(&Q, 1, 5000) <= 0) break;
        const ssize_t N = ::recv(C, Buf, sizeof Buf, 0);
        if (N <= 0) break;
        Head.append(Buf, size_t(N));
      }
      {
        std::lock_guard<std::mutex> G(FLock);
        FHeads.push_back(Head.substr(0, Head.find("\r\n\r\n")));
      }
      const std::string Reply = "HTTP/1.1 " + std::to_string(FStatus) +
                                " Elsewhere\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!::send(C, Reply.data(), Reply.size(), MSG_NOSIGNAL);
      ::shutdown(C, SHUT_WR);
      ::close(C);
    }
  }

  std::string FAddress;
  int FStatus;
  int FListen = -1;
  uint16_t FPort = 0;
  bool FBound = false;
  std::atomic<bool> FStop{false};
  mutable std::mutex FLock;
  std::vector<std::string> FHeads;
  std::thread FThread;
};

// The heads among Heads that carry a credential: an Authorization header
// or Secret (an access token) anywhere in them.
inline std::vector<std::string> HeadsWithCredentials(const std::vector<std::string>& Heads,
                                                     const std::string& Secret) {
  std::vector<std::string> Out;
  for (const std::string& H : Heads) {
    std::string L = H;
    for (char& C : L)
      C = char(C >= 'A' && C <= 'Z' ? C + 32 : C);
    if (L.find("\nauthorization:") != std::string::npos ||
        (!Secret.empty() && H.find(Secret) != std::string::npos))
      Out.push_back(H);
  }
  return Out;
}

// A fault rule of the test services (tests/fakes/README.md) that sends
// the requests of Method, a path beginning with Path and a query holding
// Query on to Origin, every time.
inline std::string RedirectRule(const std::string& Method, const std::string& Path,
                                const std::string& Query, const std::string& Origin) {
  return "{\"method\":\"" + Method + "\",\"path\":\"" + Path + "\",\"query\":\"" + Query +
         "\",\"count\":-1,\"fault\":\"redirect\",\"location\":\"" + Origin + "\"}";
}

} // namespace peers
