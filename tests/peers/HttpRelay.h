// A relay of the tests' own between an HTTP client and a server on
// 127.0.0.1: it notes the method and target of every request, and may
// answer chosen requests itself with an error status or cut them off (a
// reset), as a server under load does. Each request goes on a connection
// of its own to the server ("Connection: close" on the way), so that the
// relay reads request heads only, never a reply; every connection is
// served on a thread of its own and every wait is bounded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace peers {

class THttpRelay {
public:
  // What to do with a request: 0 passes it on, an HTTP status is answered
  // by the relay, kReset cuts the connection without an answer.
  static constexpr int kReset = -1;
  using TRule = std::function<int(const std::string& Method, const std::string& Target)>;

  explicit THttpRelay(uint16_t Target, TRule Rule = {}) : FTarget(Target), FRule(std::move(Rule)) {
    FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t L = sizeof A;
    ::bind(FListen, reinterpret_cast<sockaddr*>(&A), sizeof A);
    ::listen(FListen, 128);
    ::getsockname(FListen, reinterpret_cast<sockaddr*>(&A), &L);
    FPort = ntohs(A.sin_port);
    FAccept = std::thread([this] { Serve(); });
  }
  ~THttpRelay() {
    FStop = true;
    ::shutdown(FListen, SHUT_RDWR);
    FAccept.join();
    ::close(FListen);
    std::vector<std::thread> Threads;
    {
      std::lock_guard<std::mutex> G(FLock);
      Threads.swap(FConnections);
    }
    for (std::thread& T : Threads)
      T.join();
  }
  THttpRelay(const THttpRelay&) = delete;
  THttpRelay& operator=(const THttpRelay&) = delete;

  uint16_t Port() const { return FPort; }
  std::string Host() const { return "127.0.0.1:" + std::to_string(FPort); }
  // "METHOD target" of every request so far, in the order they came.
  std::vector<std::string> Requests() const {
    std::lock_guard<std::mutex> G(FLock);
    return FRequests;
  }
  void Clear() {
    std::lock_guard<std::mutex> G(FLock);
    FRequests.clear();
  }
  // Requests whose method is Method.
  int Count(const std::string& Method) const {
    int N = 0;
    for (const std::string& R : Requests())
      N += R.compare(0, Method.size() + 1, Method + " ") == 0 ? 1 : 0;
    return N;
  }
  // Requests the rule answered or cut.
  int Faults() const { return FFaults.load(); }

private:
  void Serve() {
    while (!FStop) {
      pollfd P{FListen, POLLIN, 0};
      if (::poll(&P, 1, 100) < 0 || FStop) return;
      if (!(P.revents & POLLIN)) continue;
      const int C = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
      if (C < 0) continue;
      std::lock_guard<std::mutex> G(FLock);
      FConnections.emplace_back([this, C] { Relay(C); });
    }
  }
  static bool SendAll(int Fd, const char* Data, size_t Len) {
    while (Len > 0) {
      const ssize_t N = ::send(Fd, Data, Len, MSG_NOSIGNAL);
      if (N <= 0) return false;
      Data += N;
      Len -= size_t(N);
    }
    return true;
  }
  // The head with every Connection line replaced by "Connection: close".
  static std::string OneRequestHead(const std::string& Head, size_t End) {
    std::string Out;
    size_t At = 0;
    while (At < End) {
      const size_t Eol = Head.find("\r\n", At);
      const std::string Line = Head.substr(At, Eol - At);
      At = Eol + 2;
      if (strncasecmp(Line.c_str(), "connection:", 11) == 0) continue;
      if (Line.empty()) break;
      Out += Line + "\r\n";
    }
    return Out + "Connection: close\r\n\r\n" + Head.substr(End + 4);
  }
  void Relay(int C) {
    std::string Head;
    char Buf[65536];
    while (Head.find("\r\n\r\n") == std::string::npos && Head.size() < 65536) {
      pollfd P{C, POLLIN, 0};
      if (::poll(&P, 1, 10000) <= 0 || FStop) break;
      const ssize_t N = ::recv(C, Buf, sizeof Buf, 0);
      if (N <= 0) break;
      Head.append(Buf, size_t(N));
    }
    const size_t End = Head.find("\r\n\r\n");
    if (End == std::string::npos) {
      ::close(C);
      return;
    }
    const std::string Line = Head.substr(0, Head.find("\r\n"));
    const size_t S1 = Line.find(' '), S2 = Line.find(' ', S1 + 1);
    const std::string Method = Line.substr(0, S1), Target = Line.substr(S1 + 1, S2 - S1 - 1);
    {
      std::lock_guard<std::mutex> G(FLock);
      FRequests.push_back(Method + " " + Target);
    }
    const int What = FRule ? FRule(Method, Target) : 0;
    if (What != 0) {
      ++FFaults;
      if (What == kReset) {
        linger L{1, 0};
        ::setsockopt(C, SOL_SOCKET, SO_LINGER, &L, sizeof L);
      } else {
        const std::string Body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>"
                                 "InternalError</Code><Message>relay fault</Message></Error>";
        const std::string R = "HTTP/1.1 " + std::to_string(What) +
                              " Internal Server Error\r\nContent-Type: application/xml\r\n"
                              "Content-Length: " +
                              std::to_string(Body.size()) + "\r\nConnection: close\r\n\r\n" + Body;
        SendAll(C, R.data(), R.size());
        ::shutdown(C, SHUT_WR);
        // The body the client still sends is read and dropped.
        for (int I = 0; I < 1000; ++I) {
          pollfd P{C, POLLIN, 0};
          if (::poll(&P, 1, 1000) <= 0 || ::recv(C, Buf, sizeof Buf, 0) <= 0) break;
        }
      }
      ::close(C);
      return;
    }
    const int S = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    A.sin_port = htons(FTarget);
    const std::string Out = OneRequestHead(Head, End);
    if (::connect(S, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 ||
        !SendAll(S, Out.data(), Out.size())) {
      ::close(S);
      ::close(C);
      return;
    }
    pollfd P[2] = {{C, POLLIN, 0}, {S, POLLIN, 0}};
    // Until the server closes; a minute of silence ends it too.
    for (int Idle = 0; !FStop && Idle < 300;) {
      const int R = ::poll(P, 2, 200);
      if (R < 0) break;
      if (R == 0) {
        ++Idle;
        continue;
      }
      Idle = 0;
      bool Done = false;
      for (int I = 0; I < 2 && !Done; ++I) {
        if (!(P[I].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t N = ::recv(P[I].fd, Buf, sizeof Buf, 0);
        if (N <= 0) {
          // The client's end of its request is no end of the answer.
          if (I == 0) {
            ::shutdown(S, SHUT_WR);
            P[0].fd = -1;
            continue;
          }
          Done = true;
        } else {
          Done = !SendAll(P[1 - I].fd, Buf, size_t(N));
        }
      }
      if (Done) break;
    }
    ::close(S);
    ::close(C);
  }

  uint16_t FTarget;
  TRule FRule;
  std::atomic<int> FFaults{0};
  std::atomic<bool> FStop{false};
  int FListen = -1;
  uint16_t FPort = 0;
  std::thread FAccept;
  mutable std::mutex FLock;
  std::vector<std::thread> FConnections;
  std::vector<std::string> FRequests;
};

} // namespace peers
