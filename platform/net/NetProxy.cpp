#include "NetProxy.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "Base64.h"

namespace {

// The IPv4 address of Host for SOCKS 4, which carries no name.
std::string Ipv4Of(const std::string& Host, const std::string& Proxy) {
  addrinfo Hints{};
  Hints.ai_family = AF_INET;
  Hints.ai_socktype = SOCK_STREAM;
  addrinfo* Found = nullptr;
  if (getaddrinfo(Host.c_str(), nullptr, &Hints, &Found) != 0 || !Found)
    throw ENetError(Proxy + ": " + Host + " has no IPv4 address for SOCKS 4");
  const auto* A = reinterpret_cast<const sockaddr_in*>(Found->ai_addr);
  std::string Ip(reinterpret_cast<const char*>(&A->sin_addr.s_addr), 4);
  freeaddrinfo(Found);
  return Ip;
}

// Reads up to the end of a proxy's reply head, byte by byte: what follows
// belongs to the server behind it.
std::string ReadProxyHead(TNetStream& S) {
  std::string Head;
  char C = 0;
  while (Head.size() < 16384 && Head.find("\r\n\r\n") == std::string::npos) {
    if (S.ReadSome(&C, 1) == 0) throw ENetError("Proxy closed the connection");
    Head += C;
  }
  return Head;
}

void ReadExactly(TNetStream& S, void* Data, size_t Size) {
  char* P = static_cast<char*>(Data);
  while (Size > 0) {
    const size_t N = S.ReadSome(P, Size);
    if (N == 0) throw ENetError("Proxy closed the connection");
    P += N;
    Size -= N;
  }
}

// Asks the proxy for a tunnel to Host:Port; throws when it refuses. The
// proxy's password never goes into an error text.
void OpenProxyTunnel(TNetStream& S, const TNetProxy& P, const std::string& Host, uint16_t Port) {
  const std::string Proxy = "The proxy " + P.Host + ":" + std::to_string(P.Port);
  if (Host.size() > 255) throw ENetError(Proxy + ": host name too long");
  if (P.Kind == TNetProxy::Http) {
    const std::string Target = (Host.find(':') != std::string::npos ? "[" + Host + "]" : Host) +
                               ":" + std::to_string(Port);
    std::string Req = "CONNECT " + Target + " HTTP/1.1\r\nHost: " + Target + "\r\n";
    if (!P.User.empty())
      Req += "Proxy-Authorization: Basic " + Base64Encode(P.User + ":" + P.Password) + "\r\n";
    Req += "\r\n";
    S.WriteAll(Req.data(), Req.size());
    const std::string Head = ReadProxyHead(S);
    const std::string Status = Head.substr(0, Head.find("\r\n"));
    if (Status.size() < 12 || Status.compare(0, 5, "HTTP/") != 0 ||
        Status.compare(Status.find(' ') + 1, 3, "200") != 0)
      throw ENetError(Proxy + " refused the tunnel to " + Target + ": " + Status);
    return;
  }
  if (P.Kind == TNetProxy::Socks4 || P.Kind == TNetProxy::Socks4Local) {
    std::string Req = {4, 1, char(Port >> 8), char(Port)};
    if (P.Kind == TNetProxy::Socks4Local) {
      Req += Ipv4Of(Host, Proxy) + P.User + '\0';
    } else {
      // 4a: the proxy resolves the name.
      Req += std::string{0, 0, 0, 1} + P.User + '\0' + Host + '\0';
    }
    S.WriteAll(Req.data(), Req.size());
    unsigned char R[8];
    ReadExactly(S, R, sizeof R);
    if (R[1] != 90)
      throw ENetError(Proxy + " refused the tunnel to " + Host + " (SOCKS 4 code " +
                      std::to_string(R[1]) + ")");
    return;
  }
  const bool Auth = !P.User.empty();
  const std::string Hello = Auth ? std::string{5, 2, 0, 2} : std::string{5, 1, 0};
  S.WriteAll(Hello.data(), Hello.size());
  unsigned char M[2];
  ReadExactly(S, M, 2);
  if (M[0] != 5 || (M[1] != 0 && !(Auth && M[1] == 2)))
    throw ENetError(Proxy + " offers no way to log in that is set");
  if (M[1] == 2) {
    if (P.User.size() > 255 || P.Password.size() > 255)
      throw ENetError(Proxy + ": user or password too long");
    std::string A = {1, char(P.User.size())};
    A += P.User;
    A += char(P.Password.size());
    A += P.Password;
    S.WriteAll(A.data(), A.size());
    unsigned char R[2];
    ReadExactly(S, R, 2);
    if (R[1] != 0) throw ENetError(Proxy + " refused the log-in of " + P.User);
  }
  std::string Req = {5, 1, 0, 3, char(Host.size())};
  Req += Host;
  Req += char(Port >> 8);
  Req += char(Port);
  S.WriteAll(Req.data(), Req.size());
  unsigned char R[4];
  ReadExactly(S, R, 4);
  if (R[0] != 5 || R[1] != 0)
    throw ENetError(Proxy + " refused the tunnel to " + Host + " (SOCKS 5 code " +
                    std::to_string(R[1]) + ")");
  size_t Rest = R[3] == 1 ? 4 : R[3] == 4 ? 16 : 0;
  if (R[3] == 3) {
    unsigned char L = 0;
    ReadExactly(S, &L, 1);
    Rest = L;
  }
  std::string Skip(Rest + 2, '\0');
  ReadExactly(S, Skip.data(), Skip.size());
}

} // namespace

TNetStream ConnectThrough(const TNetProxy& Proxy, const std::string& Host, uint16_t Port,
                          const TNetOptions& Options) {
  if (Proxy.Kind == TNetProxy::None) return TNetStream::Connect(Host, Port, Options);
  TNetStream S = TNetStream::Connect(Proxy.Host, Proxy.Port, Options);
  OpenProxyTunnel(S, Proxy, Host, Port);
  return S;
}
