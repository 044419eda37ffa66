// A relay in front of the emulator that answers the first requests that
// write a block on a fresh connection with a server error itself (as a
// service under load does), up to a count; everything else it passes on
// unchanged. The block threads of an upload each open their own
// connection: their writes are the ones refused.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace azure_side {

class TRefusingRelay {
public:
  TRefusingRelay(uint16_t Target, int Refusals) : FTarget(Target), FLeft(Refusals) {
    FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t L = sizeof A;
    ::bind(FListen, reinterpret_cast<sockaddr*>(&A), sizeof A);
    ::listen(FListen, 64);
    ::getsockname(FListen, reinterpret_cast<sockaddr*>(&A), &L);
    FPort = ntohs(A.sin_port);
    FAccept = std::thread([this] { Serve(); });
  }
  ~TRefusingRelay() {
    FStop = true;
    ::shutdown(FListen, SHUT_RDWR);
    ::close(FListen);
    FAccept.join();
    for (std::thread& T : FConnections)
      T.join();
  }
  TRefusingRelay(const TRefusingRelay&) = delete;
  TRefusingRelay& operator=(const TRefusingRelay&) = delete;
  uint16_t Port() const { return FPort; }
  int Refused() const { return FRefused.load(); }

private:
  void Serve() {
    for (;;) {
      pollfd P{FListen, POLLIN, 0};
      if (::poll(&P, 1, 100) < 0 || FStop) return;
      if (!(P.revents & POLLIN)) continue;
      const int C = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
      if (C < 0) {
        if (FStop) return;
        continue;
      }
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
  void Relay(int C) {
    // The head of the connection's first request.
    std::string Head;
    char Buf[65536];
    while (Head.find("\r\n\r\n") == std::string::npos && Head.size() < 65536) {
      pollfd P{C, POLLIN, 0};
      if (::poll(&P, 1, 10000) <= 0 || FStop) {
        ::close(C);
        return;
      }
      const ssize_t N = ::recv(C, Buf, sizeof Buf, 0);
      if (N <= 0) {
        ::close(C);
        return;
      }
      Head.append(Buf, size_t(N));
    }
    const std::string Line = Head.substr(0, Head.find("\r\n"));
    if (Line.find("comp=block&") != std::string::npos && FLeft.fetch_sub(1) > 0) {
      ++FRefused;
      const char* R = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n"
                      "Connection: close\r\n\r\n";
      SendAll(C, R, std::strlen(R));
      ::shutdown(C, SHUT_WR);
      // The body the client still sends is read and dropped.
      for (;;) {
        pollfd P{C, POLLIN, 0};
        if (::poll(&P, 1, 2000) <= 0 || ::recv(C, Buf, sizeof Buf, 0) <= 0) break;
      }
      ::close(C);
      return;
    }
    const int S = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    A.sin_port = htons(FTarget);
    if (::connect(S, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 ||
        !SendAll(S, Head.data(), Head.size())) {
      ::close(S);
      ::close(C);
      return;
    }
    pollfd P[2] = {{C, POLLIN, 0}, {S, POLLIN, 0}};
    while (!FStop) {
      if (::poll(P, 2, 200) < 0) break;
      bool Done = false;
      for (int I = 0; I < 2 && !Done; ++I) {
        if (!(P[I].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t N = ::recv(P[I].fd, Buf, sizeof Buf, 0);
        Done = N <= 0 || !SendAll(P[1 - I].fd, Buf, size_t(N));
      }
      if (Done) break;
    }
    ::close(S);
    ::close(C);
  }

  uint16_t FTarget;
  std::atomic<int> FLeft;
  std::atomic<int> FRefused{0};
  std::atomic<bool> FStop{false};
  int FListen = -1;
  uint16_t FPort = 0;
  std::thread FAccept;
  std::vector<std::thread> FConnections;
};

} // namespace azure_side
