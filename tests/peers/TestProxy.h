// Proxies of the tests' own, on 127.0.0.1 and a free port, for the kinds
// no Debian proxy server speaks (the others are real servers, ProxyServers.h):
// SOCKS 4A (dante takes the name request's placeholder address for the
// target) and the FTP proxies that take the server from SITE or OPEN after
// their own log-in, or from "USER user@proxyuser@host" or "USER user@host
// proxyuser" (ftp-proxy takes only "USER user@host" and transparent log-ins).
// Every connection is served on a thread of its own: the proxy keeps what it
// was asked, connects to that target on 127.0.0.1 and relays both ways until
// either side closes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FtpClient.h"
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

// What the proxies share: the listener, a thread per client, what was asked.
class TOwnProxyBase {
public:
  TOwnProxyBase() = default;
  TOwnProxyBase(const TOwnProxyBase&) = delete;
  TOwnProxyBase& operator=(const TOwnProxyBase&) = delete;
  virtual ~TOwnProxyBase() = default;

  uint16_t Port() const { return FListen.Port(); }
  // The targets asked for ("host:port"), in order.
  std::vector<std::string> Asked() {
    std::lock_guard<std::mutex> L(FLock);
    return FAsked;
  }
  // The bytes relayed so far, both ways together, and those from the
  // clients to the targets alone.
  int64_t Relayed() const { return FRelayed.load(); }
  int64_t RelayedUp() const { return FRelayedUp.load(); }
  // While held, nothing passes either way: a server gone slow mid-talk.
  void Hold(bool On) { FHold = On; }
  // Whether every client that asked logged in as wanted.
  bool AllLoggedIn() {
    std::lock_guard<std::mutex> L(FLock);
    return FAllLoggedIn;
  }

protected:
  // Derived classes start in their constructor and stop in their destructor.
  void StartServing() {
    FAccept = std::thread([this] { AcceptLoop(); });
  }
  void StopServing() {
    FStop = true;
    ::shutdown(FListen.Fd(), SHUT_RDWR);
    if (FAccept.joinable()) FAccept.join();
    for (std::thread& T : FServed)
      T.join();
  }
  // Talks to the client until the target is known; -1 when refused, else
  // the connection to the target, ready to be relayed.
  virtual int Handshake(int C) = 0;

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
  // Up to Stop (a NUL, a line feed), Stop dropped.
  static std::string ReadUpTo(int Fd, char Stop) {
    std::string S;
    char C = 0;
    while (S.size() < 4096 && ReadN(Fd, &C, 1) && C != Stop)
      S += C;
    return S;
  }
  static int ConnectLocal(uint16_t Port) {
    const int T = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    A.sin_port = htons(Port);
    if (Port && ::connect(T, reinterpret_cast<sockaddr*>(&A), sizeof A) == 0) return T;
    ::close(T);
    return -1;
  }
  static uint16_t PortOf(const std::string& HostPort) {
    const size_t Colon = HostPort.rfind(':');
    return Colon == std::string::npos
               ? 0
               : static_cast<uint16_t>(std::atoi(HostPort.c_str() + Colon + 1));
  }
  void Note(const std::string& Asked, bool LoggedIn) {
    std::lock_guard<std::mutex> L(FLock);
    FAsked.push_back(Asked);
    FAllLoggedIn = FAllLoggedIn && LoggedIn;
  }

private:
  void Serve(int C) {
    const int T = Handshake(C);
    if (T >= 0) {
      pollfd P[2] = {{C, POLLIN, 0}, {T, POLLIN, 0}};
      std::vector<char> Buf(65536);
      for (bool Open = true; Open && !FStop;) {
        if (FHold) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          continue;
        }
        const int R = ::poll(P, 2, 250);
        if (R < 0) break;
        for (int I = 0; I < 2 && Open && R > 0; ++I)
          if (P[I].revents) {
            const ssize_t N = ::recv(P[I].fd, Buf.data(), Buf.size(), 0);
            Open =
                N > 0 && ::send(P[1 - I].fd, Buf.data(), static_cast<size_t>(N), MSG_NOSIGNAL) == N;
            if (N > 0) FRelayed += N;
            if (N > 0 && I == 0) FRelayedUp += N;
          }
      }
      ::close(T);
    }
    ::close(C);
  }
  void AcceptLoop() {
    while (!FStop) {
      const int C = ::accept4(FListen.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (C < 0) return;
      FServed.emplace_back([this, C] { Serve(C); });
    }
  }

  TLoopbackListener FListen;
  std::atomic<bool> FStop{false}, FHold{false};
  std::atomic<int64_t> FRelayed{0}, FRelayedUp{0};
  std::mutex FLock;
  std::vector<std::string> FAsked;
  bool FAllLoggedIn = true;
  std::thread FAccept;
  std::vector<std::thread> FServed;
};

// A relay to one port of 127.0.0.1 that counts what passes through it: a
// client that talks to its port talks to the target.
class TCountingRelay : public TOwnProxyBase {
public:
  explicit TCountingRelay(uint16_t Target) : FTarget(Target) { StartServing(); }
  ~TCountingRelay() override { StopServing(); }

protected:
  int Handshake(int) override { return ConnectLocal(FTarget); }

private:
  const uint16_t FTarget;
};

// SOCKS 4A: the target by name; a client that sends an address (plain
// SOCKS 4) or another user id is refused.
class TTestSocks4a : public TOwnProxyBase {
public:
  explicit TTestSocks4a(std::string UserId) : FUserId(std::move(UserId)) { StartServing(); }
  ~TTestSocks4a() override { StopServing(); }
  TNetProxy For() const {
    TNetProxy P;
    P.Kind = TNetProxy::Socks4;
    P.Host = "127.0.0.1";
    P.Port = Port();
    P.User = FUserId;
    return P;
  }

private:
  int Handshake(int C) override {
    unsigned char H[8];
    if (!ReadN(C, H, 8)) return -1;
    bool LoggedIn = ReadUpTo(C, '\0') == FUserId;
    const bool ByName = H[4] == 0 && H[5] == 0 && H[6] == 0 && H[7] != 0;
    char Ip[INET_ADDRSTRLEN] = {};
    if (!ByName) ::inet_ntop(AF_INET, H + 4, Ip, sizeof Ip);
    const std::string Asked =
        (ByName ? ReadUpTo(C, '\0') : std::string(Ip)) + ":" + std::to_string(H[2] << 8 | H[3]);
    LoggedIn = LoggedIn && ByName;
    Note(Asked, LoggedIn);
    const int T = LoggedIn ? ConnectLocal(PortOf(Asked)) : -1;
    Send(C, std::string{0, char(T >= 0 ? 90 : 91), 0, 0, 0, 0, 0, 0});
    return T;
  }
  std::string FUserId;
};

// An FTP proxy of one log-in kind (Site, Open, UserPass or UserHostProxyId)
// with an account of its own. It relays the control connection only: data
// connections go to the address of the proxy's host, 127.0.0.1, at the port
// the server names, that is to the server itself.
class TTestFtpProxy : public TOwnProxyBase {
public:
  TTestFtpProxy(TFtpProxyLogin Kind, std::string User, std::string Password)
      : FKind(Kind), FUser(std::move(User)), FPassword(std::move(Password)) {
    StartServing();
  }
  ~TTestFtpProxy() override { StopServing(); }
  TFtpProxy For() const {
    TFtpProxy P;
    P.Login = FKind;
    P.Host = "127.0.0.1";
    P.Port = Port();
    P.User = FUser;
    P.Password = FPassword;
    return P;
  }
  // The command lines the clients sent before the relay began.
  std::vector<std::string> Heard() {
    std::lock_guard<std::mutex> L(FHeardLock);
    return FHeard;
  }

private:
  std::string Line(int C) {
    std::string L = ReadUpTo(C, '\n');
    if (!L.empty() && L.back() == '\r') L.pop_back();
    std::lock_guard<std::mutex> G(FHeardLock);
    FHeard.push_back(L);
    return L;
  }
  // Splits at the last Mark: {before, after}; after empty without it.
  static std::pair<std::string, std::string> SplitLast(const std::string& S, char Mark) {
    const size_t At = S.rfind(Mark);
    if (At == std::string::npos) return {S, ""};
    return {S.substr(0, At), S.substr(At + 1)};
  }
  // The server's greeting, to its last line.
  static void SkipGreeting(int T) {
    for (std::string L; (L = ReadUpTo(T, '\n')).size() >= 4 && L.compare(0, 4, "220 ") != 0;) {
    }
  }
  // Connects to Site ("host:port"), past its greeting; -1 when it cannot.
  int Open(const std::string& Site, bool LoggedIn) {
    Note(Site, LoggedIn);
    const int T = LoggedIn ? ConnectLocal(PortOf(Site)) : -1;
    if (T >= 0) SkipGreeting(T);
    return T;
  }
  int Refuse(int C) {
    Send(C, "530 Not logged in to the proxy\r\n");
    return -1;
  }
  int Handshake(int C) override {
    Send(C, "220 test FTP proxy\r\n");
    if (FKind == TFtpProxyLogin::Site || FKind == TFtpProxyLogin::Open) {
      const bool User = Line(C) == "USER " + FUser;
      Send(C, "331 Password for the proxy\r\n");
      const bool LoggedIn = Line(C) == "PASS " + FPassword && User;
      if (!LoggedIn) return Refuse(C);
      Send(C, "230 Logged in to the proxy\r\n");
      const std::string Cmd = Line(C);
      const std::string Verb = FKind == TFtpProxyLogin::Site ? "SITE " : "OPEN ";
      if (Cmd.compare(0, Verb.size(), Verb) != 0) {
        Note("", false);
        Send(C, "500 Say " + Verb + "first\r\n");
        return -1;
      }
      const int T = Open(Cmd.substr(Verb.size()), true);
      Send(C, T >= 0 ? "220 Connected\r\n" : "421 Cannot connect\r\n");
      return T;
    }
    // The server and the proxy's user ride on USER, the proxy's password on
    // PASS: "user@proxyuser@site" / "password@proxypassword", or
    // "user@site proxyuser" / "password proxypassword".
    const bool AtForm = FKind == TFtpProxyLogin::UserPass;
    const std::string U = Line(C);
    if (U.compare(0, 5, "USER ") != 0) return Refuse(C);
    std::string ServerUser, ProxyUser, Site;
    if (AtForm) {
      auto [Rest, S] = SplitLast(U.substr(5), '@');
      Site = S;
      std::tie(ServerUser, ProxyUser) = SplitLast(Rest, '@');
    } else {
      auto [Rest, P] = SplitLast(U.substr(5), ' ');
      ProxyUser = P;
      std::tie(ServerUser, Site) = SplitLast(Rest, '@');
    }
    Send(C, "331 Password for both\r\n");
    const std::string Pw = Line(C);
    if (Pw.compare(0, 5, "PASS ") != 0) return Refuse(C);
    const auto [ServerPassword, ProxyPassword] = SplitLast(Pw.substr(5), AtForm ? '@' : ' ');
    const bool LoggedIn = ProxyUser == FUser && ProxyPassword == FPassword;
    const int T = Open(Site, LoggedIn);
    if (T < 0) return Refuse(C);
    Send(T, "USER " + ServerUser + "\r\n");
    const std::string Reply = ReadUpTo(T, '\n');
    if (Reply.compare(0, 3, "331") == 0)
      Send(T, "PASS " + ServerPassword + "\r\n");
    else
      Send(C, Reply + "\n");
    return T; // the server's answer to the log-in goes back by the relay
  }

  TFtpProxyLogin FKind;
  std::string FUser, FPassword;
  std::mutex FHeardLock;
  std::vector<std::string> FHeard;
};

} // namespace peers
