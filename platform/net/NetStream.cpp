/*
 * Moves bytes over non-blocking TCP sockets, with OpenSSL on top when asked, and listens for
 * incoming connections. Reads, writes and handshakes are tried first; when one would block, it
 * waits in PollUntil, which turns the time-out and the abort flag into exceptions, and is then
 * tried again. Connect, Adopt and Accept yield a plain stream; StartTls lays an SSL object over
 * the same descriptor, and from then on ReadSome, WriteAll and Close branch on FSsl. Descriptor
 * and SSL object travel together when a stream is moved.
 */
#include "NetStream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

namespace {

// One wait round: an abort is noticed within this time.
constexpr int kRoundMs = 100;

using TClock = std::chrono::steady_clock;

bool Aborted(const TNetOptions& O) {
  return O.Abort && O.Abort->load();
}

std::string ErrnoText(int E) {
  return std::strerror(E);
}

// The present flags are read first so that setting O_NONBLOCK keeps them. The retry loops below
// depend on it: on a blocking socket recv or SSL_connect would sit past the deadline and not see
// an abort.
void SetNonBlocking(int Fd) {
  const int Flags = fcntl(Fd, F_GETFL);
  if (Flags < 0 || fcntl(Fd, F_SETFL, Flags | O_NONBLOCK) < 0)
    throw ENetError("Socket: cannot set non-blocking: " + ErrnoText(errno));
}

// An IPv6 literal in brackets does not count as numeric, which is why StartTls strips the brackets
// before it asks.
bool IsNumericAddress(const std::string& Host) {
  in6_addr A6;
  in_addr A4;
  return inet_pton(AF_INET, Host.c_str(), &A4) == 1 || inet_pton(AF_INET6, Host.c_str(), &A6) == 1;
}

// Polls Fd for Events until ready, the deadline or the abort flag.
void PollUntil(int Fd, short Events, int TimeoutMs, const TNetOptions& O, const std::string& What) {
  // Fixed once on the steady clock, so interrupted or empty rounds do not extend the wait and a
  // changed wall clock has no effect. A TimeoutMs of 0 or less counts as 1 ms.
  const auto Deadline = TClock::now() + std::chrono::milliseconds(std::max(TimeoutMs, 1));
  for (;;) {
    // Tested before the time left, so a flag set during the last round is reported as an abort and
    // not as a time-out.
    if (Aborted(O)) throw ENetAborted(What + ": aborted");
    const auto Left =
        std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - TClock::now()).count();
    if (Left <= 0)
      throw ENetTimeout(What + ": timed out after " + std::to_string(TimeoutMs) + " ms");
    pollfd P{Fd, Events, 0};
    // With 250 ms left the rounds last at most 100, 100 and 50 ms.
    const int R = ::poll(&P, 1, static_cast<int>(std::min<long long>(Left, kRoundMs)));
    if (R < 0) {
      if (errno == EINTR) continue;
      throw ENetError(What + ": " + ErrnoText(errno));
    }
    // POLLERR and POLLHUP also give a positive result: a broken socket ends the wait here, and the
    // caller's next operation on it reports the error.
    if (R > 0) return;
  }
}

std::string TlsFailure(int SslError) {
  // Saved first, since the library calls in TlsLastError may change errno. The queue's text is
  // preferred; errno explains a system-call failure only when the queue is empty.
  const int Saved = errno;
  std::string S = TlsLastError();
  if (S.empty())
    S = SslError == SSL_ERROR_SYSCALL ? ErrnoText(Saved) : "TLS error " + std::to_string(SslError);
  return S;
}

// OpenSSL writes with write(): a peer that has gone would raise SIGPIPE.
// Blocked for this thread while TLS writes, and a pending one taken away.
class TSigPipeGuard {
public:
  TSigPipeGuard() {
    sigset_t Pipe;
    sigemptyset(&Pipe);
    sigaddset(&Pipe, SIGPIPE);
    sigset_t Pending;
    sigpending(&Pending);
    // A SIGPIPE that was pending before the guard is not ours to remove, so the destructor leaves
    // it in place.
    FWasPending = sigismember(&Pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &Pipe, &FOld);
  }
  ~TSigPipeGuard() {
    if (!FWasPending) {
      sigset_t Pipe;
      sigemptyset(&Pipe);
      sigaddset(&Pipe, SIGPIPE);
      const timespec Zero{0, 0};
      // The signal has to be taken while it is still blocked: once the old mask lets it through,
      // its default action ends the process. The zero time-out makes the call return at once when
      // nothing is pending.
      while (sigtimedwait(&Pipe, nullptr, &Zero) > 0) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &FOld, nullptr);
  }
  TSigPipeGuard(const TSigPipeGuard&) = delete;
  TSigPipeGuard& operator=(const TSigPipeGuard&) = delete;

private:
  sigset_t FOld;
  bool FWasPending = false;
};

} // namespace

std::string NetAddressText(const void* SockAddr) {
  const auto* Sa = static_cast<const sockaddr*>(SockAddr);
  char Buf[INET6_ADDRSTRLEN] = "";
  if (Sa->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(Sa)->sin_addr, Buf, sizeof Buf);
  else if (Sa->sa_family == AF_INET6) {
    const auto* S6 = reinterpret_cast<const sockaddr_in6*>(Sa);
    // A mapped address carries the IPv4 address in the last 4 of its 16 bytes, from index 12, and
    // is printed in IPv4 form. Other families leave the text empty.
    if (IN6_IS_ADDR_V4MAPPED(&S6->sin6_addr))
      inet_ntop(AF_INET, &S6->sin6_addr.s6_addr[12], Buf, sizeof Buf);
    else
      inet_ntop(AF_INET6, &S6->sin6_addr, Buf, sizeof Buf);
  }
  return Buf;
}

TNetStream::TNetStream(int Fd, const TNetOptions& Options) : FFd(Fd), FOptions(Options) {}

TNetStream::~TNetStream() {
  CloseAbruptly();
}

TNetStream::TNetStream(TNetStream&& Other) noexcept
    : FFd(std::move(Other.FFd)), FOptions(Other.FOptions), FSsl(Other.FSsl),
      FCert(std::move(Other.FCert)) {
  // Without this both destructors would free the same SSL object.
  Other.FSsl = nullptr;
}

TNetStream& TNetStream::operator=(TNetStream&& Other) noexcept {
  // The old connection is dropped first, without a close-notify. On self-assignment that would
  // destroy the very connection being moved.
  if (this != &Other) {
    CloseAbruptly();
    FFd = std::move(Other.FFd);
    FOptions = Other.FOptions;
    FSsl = Other.FSsl;
    Other.FSsl = nullptr;
    FCert = std::move(Other.FCert);
  }
  return *this;
}

TNetStream TNetStream::Connect(const std::string& Host, uint16_t Port, const TNetOptions& Options) {
  addrinfo Hints{};
  // IPv4Only wins when both flags are set.
  Hints.ai_family = Options.IPv4Only ? AF_INET : Options.IPv6Only ? AF_INET6 : AF_UNSPEC;
  Hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICHOST keeps a literal from causing a name lookup; AI_ADDRCONFIG leaves out address
  // families this machine has no address for.
  Hints.ai_flags = IsNumericAddress(Host) ? AI_NUMERICHOST : AI_ADDRCONFIG;
  addrinfo* List = nullptr;
  const std::string PortText = std::to_string(Port);
  std::string Name = Host;
  if (Name.size() > 2 && Name.front() == '[' && Name.back() == ']')
    Name = Name.substr(1, Name.size() - 2);
  if (const int R = getaddrinfo(Name.c_str(), PortText.c_str(), &Hints, &List); R != 0)
    throw ENetError("Cannot resolve " + Host + ": " + gai_strerror(R));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> Guard(List, freeaddrinfo);
  std::string LastError = "no address";
  // One deadline covers the whole list: with 60000 ms allowed and 45000 spent on an address that
  // then fails, the next has 15000 left. A time-out or abort ends the whole call; the other
  // failures move on to the next address and are kept in LastError.
  const auto Deadline = TClock::now() + std::chrono::milliseconds(std::max(Options.TimeoutMs, 1));
  for (addrinfo* A = List; A; A = A->ai_next) {
    TUniqueFd Fd(::socket(A->ai_family, A->ai_socktype | SOCK_CLOEXEC, A->ai_protocol));
    if (!Fd.Valid()) {
      LastError = ErrnoText(errno);
      continue;
    }
    SetNonBlocking(Fd.Get());
    if (::connect(Fd.Get(), A->ai_addr, A->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        LastError = ErrnoText(errno);
        continue;
      }
      const auto Left =
          std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - TClock::now()).count();
      PollUntil(Fd.Get(), POLLOUT, static_cast<int>(std::max<long long>(Left, 1)), Options,
                "Connecting to " + Host + ":" + PortText);
      int Err = 0;
      socklen_t Len = sizeof Err;
      // Writable only means that the attempt has ended. SO_ERROR tells how: 0 for connected,
      // otherwise the errno value of the failure.
      getsockopt(Fd.Get(), SOL_SOCKET, SO_ERROR, &Err, &Len);
      if (Err != 0) {
        LastError = ErrnoText(Err);
        continue;
      }
    }
    const int One = 1;
    // Turns off Nagle's algorithm: a small write goes out without waiting for the acknowledgement
    // of the one before.
    setsockopt(Fd.Get(), IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
    return TNetStream(Fd.Release(), Options);
  }
  throw ENetError("Cannot connect to " + Host + ":" + PortText + ": " + LastError);
}

TNetStream TNetStream::Adopt(int Fd, const TNetOptions& Options) {
  // On Linux an accepted socket does not inherit O_NONBLOCK from its listener, so it is set for
  // each adopted one.
  SetNonBlocking(Fd);
  return TNetStream(Fd, Options);
}

void TNetStream::WaitFor(short Events, int TimeoutMs, const char* What) {
  PollUntil(FFd.Get(), Events, TimeoutMs, FOptions, What);
}

bool TNetStream::Readable(int WaitMs) {
  // Bytes that OpenSSL has already decrypted have left the socket, so poll alone would miss them.
  // A positive poll may also mean end of stream or an error, which the next read tells apart. The
  // abort flag is not looked at here.
  if (FSsl && SSL_pending(FSsl) > 0) return true;
  pollfd P{FFd.Get(), POLLIN, 0};
  return ::poll(&P, 1, WaitMs) > 0;
}

size_t TNetStream::ReadSome(void* Buf, size_t Len) {
  if (!FFd.Valid()) throw ENetError("Read: the connection is closed");
  std::optional<TSigPipeGuard> Guard; // a TLS read may write too
  if (FSsl) Guard.emplace();
  for (;;) {
    if (Aborted(FOptions)) throw ENetAborted("Read: aborted");
    if (FSsl) {
      size_t Got = 0;
      // SSL_get_error also consults this thread's error queue; an entry left by an earlier call
      // would make a mere want-read look like a failure.
      ERR_clear_error();
      if (SSL_read_ex(FSsl, Buf, Len, &Got) == 1) return Got;
      const int E = SSL_get_error(FSsl, 0);
      if (E == SSL_ERROR_ZERO_RETURN) return 0;
      // A read may need to write first and the reverse, so the wait follows the direction OpenSSL
      // asks for and the same call is then repeated.
      if (E == SSL_ERROR_WANT_READ)
        WaitFor(POLLIN, FOptions.TimeoutMs, "Read");
      else if (E == SSL_ERROR_WANT_WRITE)
        WaitFor(POLLOUT, FOptions.TimeoutMs, "Read");
      else if (E == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
        return 0; // closed without notify
      else
        throw ENetError("TLS read failed: " + TlsFailure(E));
      continue;
    }
    const ssize_t R = ::recv(FFd.Get(), Buf, Len, 0);
    // 0 means that the peer has ended its side. A Len of 0 would give the same result.
    if (R >= 0) return static_cast<size_t>(R);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      throw ENetError("Read failed: " + ErrnoText(errno));
    // Each wait gets the full time-out again: it limits the silence between bytes, not the length
    // of a transfer.
    WaitFor(POLLIN, FOptions.TimeoutMs, "Read");
  }
}

void TNetStream::WriteAll(const void* Buf, size_t Len) {
  if (!FFd.Valid()) throw ENetError("Write: the connection is closed");
  const char* P = static_cast<const char*>(Buf);
  std::optional<TSigPipeGuard> Guard;
  if (FSsl) Guard.emplace();
  while (Len > 0) {
    if (Aborted(FOptions)) throw ENetAborted("Write: aborted");
    if (FSsl) {
      size_t Put = 0;
      ERR_clear_error();
      // The context does not enable partial writes, so success means that all of Len was taken.
      // After a want result OpenSSL expects the same data again, which holds because P and Len
      // move only on success.
      if (SSL_write_ex(FSsl, P, Len, &Put) == 1) {
        P += Put;
        Len -= Put;
        continue;
      }
      const int E = SSL_get_error(FSsl, 0);
      if (E == SSL_ERROR_WANT_WRITE)
        WaitFor(POLLOUT, FOptions.TimeoutMs, "Write");
      else if (E == SSL_ERROR_WANT_READ)
        WaitFor(POLLIN, FOptions.TimeoutMs, "Write");
      else
        throw ENetError("TLS write failed: " + TlsFailure(E));
      continue;
    }
    // MSG_NOSIGNAL does for plain TCP what the guard does for TLS: a lost peer shows up as EPIPE.
    // The kernel may take only a part, say 4000 of 10000 bytes, and the loop goes on with the
    // other 6000.
    const ssize_t R = ::send(FFd.Get(), P, Len, MSG_NOSIGNAL);
    if (R >= 0) {
      P += R;
      Len -= static_cast<size_t>(R);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      throw ENetError("Write failed: " + ErrnoText(errno));
    WaitFor(POLLOUT, FOptions.TimeoutMs, "Write");
  }
}

// Sets the name to check, drives the handshake, then judges the certificate. The context lets the
// handshake finish whatever the verdict, so the tests at the end are what refuses a server. On
// such a refusal the SSL object is freed before the throw, while the descriptor stays open.
void TNetStream::StartTls(TTlsContext& Context, const std::string& Host, const TTlsVerifyHook& Hook,
                          ssl_session_st* Reuse, const std::string& Expected) {
  FreeSsl();
  TSigPipeGuard Guard;
  FSsl = SSL_new(Context.Native());
  if (!FSsl) throw ENetError("TLS: " + TlsLastError());
  // The descriptor still belongs to FFd; SSL_free will not close it.
  SSL_set_fd(FSsl, FFd.Get());
  std::string Name = Host;
  if (Name.size() > 2 && Name.front() == '[' && Name.back() == ']')
    Name = Name.substr(1, Name.size() - 2);
  X509_VERIFY_PARAM* Param = SSL_get0_param(FSsl);
  // Certificates list IP addresses apart from DNS names, and SNI carries host names only, so a
  // literal gets the address check and no SNI.
  if (IsNumericAddress(Name)) {
    X509_VERIFY_PARAM_set1_ip_asc(Param, Name.c_str());
  } else {
    SSL_set_tlsext_host_name(FSsl, Name.c_str());
    // A wildcard that fills only part of a label, such as w*, matches nothing; a whole-label *
    // still does.
    X509_VERIFY_PARAM_set_hostflags(Param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(Param, Name.c_str(), 0);
  }
  if (Reuse) {
    // OpenSSL takes its own reference, so Reuse remains the caller's to free.
    SSL_set_session(FSsl, Reuse);
    // A TLS 1.2 session is resumed in a TLS 1.2 hello: one open to 1.3
    // makes a new key share for every data connection, a key generation
    // each that the resumption then does not use.
    if (SSL_SESSION_get_protocol_version(Reuse) == TLS1_2_VERSION)
      SSL_set_max_proto_version(FSsl, TLS1_2_VERSION);
  }
  for (;;) {
    ERR_clear_error();
    const int R = SSL_connect(FSsl);
    if (R == 1) break;
    const int E = SSL_get_error(FSsl, R);
    if (E == SSL_ERROR_WANT_READ)
      WaitFor(POLLIN, FOptions.TimeoutMs, "TLS handshake");
    else if (E == SSL_ERROR_WANT_WRITE)
      WaitFor(POLLOUT, FOptions.TimeoutMs, "TLS handshake");
    else {
      std::string Why = TlsLastError();
      FreeSsl();
      throw ENetError("TLS handshake with " + Host +
                      " failed: " + (Why.empty() ? "connection closed" : Why));
    }
  }
  X509* Cert = SSL_get1_peer_certificate(FSsl);
  FCert = TlsDescribeCertificate(Cert);
  X509_free(Cert);
  FCert.Host = Host;
  // With no certificate SSL_get_verify_result reports success, so that case gets an error verdict
  // of its own. Cert has been freed by now and is only compared with null.
  FCert.Verdict = Cert ? SSL_get_verify_result(FSsl) : X509_V_ERR_UNSPECIFIED;
  FCert.VerdictText = X509_verify_cert_error_string(FCert.Verdict);
  // With Expected set the fingerprint alone decides; neither the chain's verdict nor Hook is
  // consulted. The comparison is textual, so Expected must be lower-case hex without separators.
  if (!Expected.empty()) {
    // A data connection must present the control connection's certificate.
    if (FCert.Sha256 != Expected) {
      TTlsCertInfo Info = FCert;
      FreeSsl();
      throw ENetCertificateRefused(
          "TLS: the data connection's certificate differs from the control connection's", Info);
    }
    return;
  }
  // An empty Hook counts as a refusal; a trusted certificate never reaches it.
  if (!FCert.Trusted() && !(Hook && Hook(FCert))) {
    TTlsCertInfo Info = FCert;
    FreeSsl();
    throw ENetCertificateRefused("The server certificate of " + Host + " is not trusted: " +
                                     Info.VerdictText + " (SHA-256 " + Info.Sha256 + ")",
                                 Info);
  }
}

ssl_session_st* TNetStream::TakeSession() const {
  // The added reference lets the session outlive this stream. Under TLS 1.3 tickets arrive after
  // the handshake, so a session taken before any read may not be resumable.
  return FSsl ? SSL_get1_session(FSsl) : nullptr;
}

bool TNetStream::SessionReused() const {
  return FSsl && SSL_session_reused(FSsl) == 1;
}

void TNetStream::FreeSsl() {
  if (FSsl) {
    SSL_free(FSsl);
    FSsl = nullptr;
  }
}

void TNetStream::Close() {
  if (FSsl && FFd.Valid()) {
    TSigPipeGuard Guard;
    // One bounded attempt at close-notify; the peer's answer is not awaited.
    ERR_clear_error();
    // 0 means that the notify was sent and the peer's is still due, which is enough here; only a
    // negative result needs a look.
    if (SSL_shutdown(FSsl) < 0) {
      const int E = SSL_get_error(FSsl, -1);
      if (E == SSL_ERROR_WANT_WRITE) {
        try {
          // Waits 2 seconds at most, even under a longer time-out. A time-out or abort is
          // swallowed, since the socket is closed next in either case.
          WaitFor(POLLOUT, std::min(FOptions.TimeoutMs, 2000), "TLS close");
          SSL_shutdown(FSsl);
        } catch (const ENetError&) {
        }
      }
    }
    ERR_clear_error();
  }
  CloseAbruptly();
}

void TNetStream::CloseAbruptly() {
  // The SSL object goes before the descriptor it refers to. A second call finds FSsl null, so
  // Close followed by the destructor does not free it twice.
  FreeSsl();
  FFd.Reset();
}

std::string TNetStream::PeerAddress() const {
  sockaddr_storage Ss{};
  socklen_t Len = sizeof Ss;
  if (getpeername(FFd.Get(), reinterpret_cast<sockaddr*>(&Ss), &Len) != 0) return {};
  return NetAddressText(&Ss);
}

std::string TNetStream::LocalAddress() const {
  sockaddr_storage Ss{};
  socklen_t Len = sizeof Ss;
  if (getsockname(FFd.Get(), reinterpret_cast<sockaddr*>(&Ss), &Len) != 0) return {};
  return NetAddressText(&Ss);
}

int TNetStream::Family() const {
  sockaddr_storage Ss{};
  socklen_t Len = sizeof Ss;
  if (getsockname(FFd.Get(), reinterpret_cast<sockaddr*>(&Ss), &Len) != 0) return 0;
  return Ss.ss_family;
}

TNetListener TNetListener::Open(const std::string& LocalAddress) {
  TNetListener L;
  // Zeroed, so the port stays 0 and bind picks a free one. S4 and S6 are two views of this same
  // storage.
  sockaddr_storage Ss{};
  socklen_t Len = 0;
  auto* S4 = reinterpret_cast<sockaddr_in*>(&Ss);
  auto* S6 = reinterpret_cast<sockaddr_in6*>(&Ss);
  if (inet_pton(AF_INET, LocalAddress.c_str(), &S4->sin_addr) == 1) {
    S4->sin_family = AF_INET;
    Len = sizeof *S4;
  } else if (inet_pton(AF_INET6, LocalAddress.c_str(), &S6->sin6_addr) == 1) {
    S6->sin6_family = AF_INET6;
    Len = sizeof *S6;
  } else {
    throw ENetError("Listen: not a numeric address: " + LocalAddress);
  }
  L.FFamily = Ss.ss_family;
  L.FFd.Reset(::socket(Ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!L.FFd.Valid()) throw ENetError("Listen: " + ErrnoText(errno));
  if (::bind(L.FFd.Get(), reinterpret_cast<sockaddr*>(&Ss), Len) != 0 ||
      ::listen(L.FFd.Get(), 1) != 0)
    throw ENetError("Listen on " + LocalAddress + ": " + ErrnoText(errno));
  SetNonBlocking(L.FFd.Get());
  socklen_t Got = sizeof Ss;
  // Overwrites Ss with the bound address, the way to learn which port was picked. It is in network
  // order: the bytes C3 50 are port 50000.
  getsockname(L.FFd.Get(), reinterpret_cast<sockaddr*>(&Ss), &Got);
  L.FPort = ntohs(Ss.ss_family == AF_INET ? S4->sin_port : S6->sin6_port);
  L.FAddress = LocalAddress;
  return L;
}

TNetStream TNetListener::Accept(const TNetOptions& Options) {
  PollUntil(FFd.Get(), POLLIN, Options.TimeoutMs, Options, "Waiting for the data connection");
  // The listener is non-blocking: if the client has gone since the poll, this fails instead of
  // blocking.
  const int Fd = ::accept4(FFd.Get(), nullptr, nullptr, SOCK_CLOEXEC);
  if (Fd < 0) throw ENetError("Accepting the data connection: " + ErrnoText(errno));
  return TNetStream::Adopt(Fd, Options);
}
