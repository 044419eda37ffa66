// A proxy on 127.0.0.1 and a free port for the tests: HTTP CONNECT, SOCKS 4
// (an IPv4 address), 4a (a name) or 5, with the user name and password it
// wants (none: it asks for none). Every connection is served on a thread of
// its own: it keeps what it was asked, connects to that target on
// 127.0.0.1 and relays both ways until either side closes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NetProxy.h"

namespace peers {

// A port on 127.0.0.1 that accepts connections (into its backlog) and
// never says a word unless someone accepts them.
class TLoopbackListener {
public:
  TLoopbackListener() {
    FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t L = sizeof A;
    ::bind(FFd, reinterpret_cast<sockaddr*>(&A), sizeof A);
    ::listen(FFd, 16);
    ::getsockname(FFd, reinterpret_cast<sockaddr*>(&A), &L);
    FPort = ntohs(A.sin_port);
  }
  ~TLoopbackListener() { ::close(FFd); }
  TLoopbackListener(const TLoopbackListener&) = delete;
  TLoopbackListener& operator=(const TLoopbackListener&) = delete;
  uint16_t Port() const { return FPort; }
  int Fd() const { return FFd; }

private:
  int FFd = -1;
  uint16_t FPort = 0;
};

class TTestProxy {
public:
  TTestProxy(TNetProxy::TKind Kind, std::string User = {}, std::string Password = {})
      : FKind(Kind), FUser(std::move(User)), FPassword(std::move(Password)) {
    FAccept = std::thread([this] { AcceptLoop(); });
  }
  ~TTestProxy() {
    FStop = true;
    ::shutdown(FListen.Fd(), SHUT_RDWR);
    FAccept.join();
    for (std::thread& T : FServed)
      T.join();
  }
  TTestProxy(const TTestProxy&) = delete;
  TTestProxy& operator=(const TTestProxy&) = delete;

  uint16_t Port() const { return FListen.Port(); }
  // The targets asked for ("host:port"), in order.
  std::vector<std::string> Asked() {
    std::lock_guard<std::mutex> L(FLock);
    return FAsked;
  }
  // Whether every client that asked logged in as wanted.
  bool AllLoggedIn() {
    std::lock_guard<std::mutex> L(FLock);
    return FAllLoggedIn;
  }
  TNetProxy For() const {
    TNetProxy P;
    P.Kind = FKind;
    P.Host = "127.0.0.1";
    P.Port = FListen.Port();
    P.User = FUser;
    P.Password = FPassword;
    return P;
  }

private:
  static bool ReadN(int Fd, void* P, size_t N) {
    char* C = static_cast<char*>(P);
    while (N) {
      const ssize_t R = ::recv(Fd, C, N, 0);
      if (R <= 0) return false;
      C += R;
      N -= static_cast<size_t>(R);
    }
    return true;
  }
  static void Send(int Fd, const std::string& S) { ::send(Fd, S.data(), S.size(), MSG_NOSIGNAL); }
  static std::string Cstr(int Fd) {
    std::string S;
    char C = 0;
    while (ReadN(Fd, &C, 1) && C)
      S += C;
    return S;
  }
  void Note(const std::string& Asked, bool LoggedIn) {
    std::lock_guard<std::mutex> L(FLock);
    FAsked.push_back(Asked);
    FAllLoggedIn = FAllLoggedIn && LoggedIn;
  }
  // The target port, 0 when the client is refused.
  uint16_t Handshake(int C) {
    std::string Asked;
    bool LoggedIn = true;
    if (FKind == TNetProxy::Http) {
      std::string Head;
      char Ch = 0;
      while (Head.find("\r\n\r\n") == std::string::npos && ReadN(C, &Ch, 1))
        Head += Ch;
      Asked = Head.substr(8, Head.find(' ', 8) - 8);
      if (!FUser.empty()) {
        const std::string Cred = "Proxy-Authorization: Basic ";
        const size_t At = Head.find(Cred);
        const std::string Want = NetBase64(FUser + ":" + FPassword);
        LoggedIn =
            At != std::string::npos && Head.compare(At + Cred.size(), Want.size(), Want) == 0;
      }
      Note(Asked, LoggedIn);
      if (!LoggedIn) {
        Send(C, "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n");
        return 0;
      }
      Send(C, "HTTP/1.1 200 Connection established\r\n\r\n");
    } else if (FKind == TNetProxy::Socks4 || FKind == TNetProxy::Socks4Local) {
      unsigned char H[8];
      if (!ReadN(C, H, 8)) return 0;
      LoggedIn = Cstr(C) == FUser;
      const bool ByName = H[4] == 0 && H[5] == 0 && H[6] == 0 && H[7] != 0;
      char Ip[INET_ADDRSTRLEN] = {};
      if (!ByName) ::inet_ntop(AF_INET, H + 4, Ip, sizeof Ip);
      Asked = (ByName ? Cstr(C) : std::string(Ip)) + ":" + std::to_string(H[2] << 8 | H[3]);
      // A client of plain SOCKS 4 sends an address, of 4a a name.
      LoggedIn = LoggedIn && ByName == (FKind == TNetProxy::Socks4);
      Note(Asked, LoggedIn);
      Send(C, std::string{0, char(LoggedIn ? 90 : 91), 0, 0, 0, 0, 0, 0});
      if (!LoggedIn) return 0;
    } else {
      unsigned char H[2];
      if (!ReadN(C, H, 2)) return 0;
      std::string M(H[1], '\0');
      ReadN(C, M.data(), M.size());
      if (FUser.empty()) {
        Send(C, std::string{5, 0});
      } else {
        Send(C, std::string{5, 2});
        unsigned char V[2];
        ReadN(C, V, 2);
        std::string U(V[1], '\0'), P;
        ReadN(C, U.data(), U.size());
        unsigned char PL = 0;
        ReadN(C, &PL, 1);
        P.resize(PL);
        ReadN(C, P.data(), P.size());
        LoggedIn = U == FUser && P == FPassword;
        Send(C, std::string{1, char(LoggedIn ? 0 : 1)});
        if (!LoggedIn) {
          Note("", false);
          return 0;
        }
      }
      unsigned char R[5];
      ReadN(C, R, 5);
      std::string Host(R[4], '\0');
      ReadN(C, Host.data(), Host.size());
      unsigned char Pt[2];
      ReadN(C, Pt, 2);
      Asked = Host + ":" + std::to_string(Pt[0] << 8 | Pt[1]);
      Note(Asked, LoggedIn);
      Send(C, std::string{5, 0, 0, 1, 127, 0, 0, 1, 0, 0});
    }
    const size_t Colon = Asked.rfind(':');
    return static_cast<uint16_t>(std::atoi(Asked.c_str() + Colon + 1));
  }
  void Serve(int C) {
    const uint16_t Port = Handshake(C);
    const int T = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    A.sin_port = htons(Port);
    if (Port && ::connect(T, reinterpret_cast<sockaddr*>(&A), sizeof A) == 0) {
      pollfd P[2] = {{C, POLLIN, 0}, {T, POLLIN, 0}};
      std::vector<char> Buf(65536);
      for (bool Open = true; Open && !FStop;) {
        const int R = ::poll(P, 2, 250);
        if (R < 0) break;
        for (int I = 0; I < 2 && Open && R > 0; ++I)
          if (P[I].revents) {
            const ssize_t N = ::recv(P[I].fd, Buf.data(), Buf.size(), 0);
            Open =
                N > 0 && ::send(P[1 - I].fd, Buf.data(), static_cast<size_t>(N), MSG_NOSIGNAL) == N;
          }
      }
    }
    ::close(T);
    ::close(C);
  }
  void AcceptLoop() {
    while (!FStop) {
      const int C = ::accept4(FListen.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (C < 0) return;
      FServed.emplace_back([this, C] { Serve(C); });
    }
  }

  TNetProxy::TKind FKind;
  std::string FUser, FPassword;
  TLoopbackListener FListen;
  std::atomic<bool> FStop{false};
  std::mutex FLock;
  std::vector<std::string> FAsked;
  bool FAllLoggedIn = true;
  std::thread FAccept;
  std::vector<std::thread> FServed;
};

} // namespace peers
