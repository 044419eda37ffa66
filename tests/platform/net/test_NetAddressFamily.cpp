// Connections limited to one address family: a listener of the other family
// is never reached.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "NetStream.h"

namespace {

// A listening socket on the loopback address of Family, on a free port.
struct TListener {
  int Fd = -1;
  // Stays 0 when bind, listen or getsockname fails, so the test can assert on it before
  // connecting.
  uint16_t Port = 0;
  explicit TListener(int Family) {
    Fd = ::socket(Family, SOCK_STREAM, 0);
    if (Family == AF_INET6) {
      sockaddr_in6 A{};
      A.sin6_family = AF_INET6;
      A.sin6_addr = in6addr_loopback;
      socklen_t L = sizeof A;
      // The zeroed sin6_port makes bind pick a free port, and getsockname then writes the chosen
      // one back into A, in network byte order.
      if (::bind(Fd, reinterpret_cast<sockaddr*>(&A), L) == 0 && ::listen(Fd, 4) == 0 &&
          ::getsockname(Fd, reinterpret_cast<sockaddr*>(&A), &L) == 0)
        Port = ntohs(A.sin6_port);
    } else {
      sockaddr_in A{};
      A.sin_family = AF_INET;
      A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t L = sizeof A;
      if (::bind(Fd, reinterpret_cast<sockaddr*>(&A), L) == 0 && ::listen(Fd, 4) == 0 &&
          ::getsockname(Fd, reinterpret_cast<sockaddr*>(&A), &L) == 0)
        Port = ntohs(A.sin_port);
    }
  }
  ~TListener() {
    if (Fd >= 0) ::close(Fd);
  }
};

// True when a connection opens. Nothing calls accept: the kernel completes the handshake into the
// listen backlog of 4, which covers the two successful connections each listener gets. An
// ENetError counts as not reached; another exception type would fail the test.
bool Reaches(const std::string& Host, uint16_t Port, bool V4Only, bool V6Only) {
  TNetOptions O;
  O.TimeoutMs = 5000;
  O.IPv4Only = V4Only;
  O.IPv6Only = V6Only;
  try {
    TNetStream S = TNetStream::Connect(Host, Port, O);
    return S.Open();
  } catch (const ENetError&) {
    return false;
  }
}

} // namespace

TEST(NetAddressFamily, OnlyTheFamilyAskedFor) {
  TListener V4(AF_INET), V6(AF_INET6);
  ASSERT_NE(V4.Port, 0);
  ASSERT_NE(V6.Port, 0);
  EXPECT_TRUE(Reaches("127.0.0.1", V4.Port, false, false));
  EXPECT_TRUE(Reaches("127.0.0.1", V4.Port, true, false));
  // The same port has just answered twice, so a failure here comes from the IPv6-only option and
  // not from a dead listener.
  EXPECT_FALSE(Reaches("127.0.0.1", V4.Port, false, true));
  EXPECT_TRUE(Reaches("::1", V6.Port, false, false));
  EXPECT_TRUE(Reaches("::1", V6.Port, false, true));
  EXPECT_FALSE(Reaches("::1", V6.Port, true, false));
}
