// A relay of the tests' own for plain FTP control connections, on 127.0.0.1
// and a free port: it passes everything on to the server, except that it
// answers the first N transfer commands (STOR, RETR, APPE) itself with the
// reply it was given, as a server does whose data connection failed for a
// moment ("425 Unable to identify the local data socket"). With Listings
// it acts on the first N listing commands (LIST, MLSD, NLST) instead, and
// the reply kReset cuts the control connection there without an answer, as
// a reset in the middle of a listing does. Data connections go to the
// server directly, as its passive replies say.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace peers {

class TFtpReplyRelay {
public:
  static constexpr const char* kReset = "";
  TFtpReplyRelay(uint16_t ServerPort, std::string Reply, int Times, bool Listings = false)
      : FServerPort(ServerPort), FReply(std::move(Reply)), FLeft(Times), FListings(Listings) {
    FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t L = sizeof A;
    if (FListen < 0 || ::bind(FListen, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 ||
        ::listen(FListen, 16) != 0 ||
        ::getsockname(FListen, reinterpret_cast<sockaddr*>(&A), &L) != 0)
      return;
    FPort = ntohs(A.sin_port);
    FAcceptor = std::thread([this] { AcceptLoop(); });
  }
  ~TFtpReplyRelay() {
    FStop = true;
    if (FAcceptor.joinable()) FAcceptor.join();
    std::vector<std::thread> Sessions;
    {
      std::lock_guard<std::mutex> G(FLock);
      Sessions.swap(FSessions);
    }
    for (std::thread& T : Sessions)
      T.join();
    if (FListen >= 0) ::close(FListen);
  }
  TFtpReplyRelay(const TFtpReplyRelay&) = delete;
  TFtpReplyRelay& operator=(const TFtpReplyRelay&) = delete;

  uint16_t Port() const { return FPort; }
  // How many transfer commands the relay answered itself.
  int Answered() const { return FAnswered.load(); }

private:
  void AcceptLoop() {
    while (!FStop) {
      pollfd P{FListen, POLLIN, 0};
      if (::poll(&P, 1, 100) <= 0) continue;
      const int C = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
      if (C < 0) continue;
      std::lock_guard<std::mutex> G(FLock);
      FSessions.emplace_back([this, C] { Serve(C); });
    }
  }
  static bool SendAll(int Fd, const std::string& S) {
    size_t Done = 0;
    while (Done < S.size()) {
      const ssize_t N = ::send(Fd, S.data() + Done, S.size() - Done, MSG_NOSIGNAL);
      if (N <= 0) return false;
      Done += size_t(N);
    }
    return true;
  }
  bool IsTransfer(const std::string& Line) const {
    std::string Verb = Line.substr(0, 5);
    for (char& Ch : Verb)
      Ch = char(std::toupper(static_cast<unsigned char>(Ch)));
    if (FListings)
      return Verb.compare(0, 4, "LIST") == 0 || Verb.compare(0, 4, "MLSD") == 0 ||
             Verb.compare(0, 4, "NLST") == 0;
    return Verb == "STOR " || Verb == "RETR " || Verb == "APPE ";
  }
  void Serve(int Client) {
    const int Server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_port = htons(FServerPort);
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (Server < 0 || ::connect(Server, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0) {
      if (Server >= 0) ::close(Server);
      ::close(Client);
      return;
    }
    std::string FromClient;
    char Buf[8192];
    bool Open = true;
    while (Open && !FStop) {
      pollfd P[2] = {{Client, POLLIN, 0}, {Server, POLLIN, 0}};
      if (::poll(P, 2, 100) <= 0) continue;
      if (P[1].revents) {
        const ssize_t N = ::recv(Server, Buf, sizeof Buf, 0);
        Open = N > 0 && SendAll(Client, std::string(Buf, size_t(N)));
      }
      if (Open && P[0].revents) {
        const ssize_t N = ::recv(Client, Buf, sizeof Buf, 0);
        if (N <= 0) break;
        FromClient.append(Buf, size_t(N));
        for (size_t End; Open && (End = FromClient.find("\r\n")) != std::string::npos;) {
          const std::string Line = FromClient.substr(0, End + 2);
          FromClient.erase(0, End + 2);
          if (IsTransfer(Line) && FLeft.fetch_sub(1) > 0) {
            ++FAnswered;
            if (FReply.empty()) {
              linger L{1, 0};
              ::setsockopt(Client, SOL_SOCKET, SO_LINGER, &L, sizeof L);
              Open = false;
            } else {
              Open = SendAll(Client, FReply + "\r\n");
            }
          } else {
            Open = SendAll(Server, Line);
          }
        }
      }
    }
    ::close(Server);
    ::close(Client);
  }

  uint16_t FServerPort;
  std::string FReply;
  std::atomic<int> FLeft;
  const bool FListings;
  std::atomic<int> FAnswered{0};
  int FListen = -1;
  uint16_t FPort = 0;
  std::atomic<bool> FStop{false};
  std::thread FAcceptor;
  std::mutex FLock;
  std::vector<std::thread> FSessions;
};

} // namespace peers
