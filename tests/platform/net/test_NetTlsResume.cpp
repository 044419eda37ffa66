// Resuming a TLS session on a new connection, as FTPS data connections
// resume the control connection's, against a TLS server of the test's own.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <mutex>
#include <thread>
#include <vector>

#include "NetStream.h"

namespace {

constexpr int KeyShareExtension = 51;

// A server on 127.0.0.1 that takes Count connections, the first at most
// TLS 1.2, the others up to TLS 1.3, and notes whether each hello carried
// a key share.
class TTlsServer {
public:
  explicit TTlsServer(int Count) {
    Key = EVP_EC_gen("P-256");
    Cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(Cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(Cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(Cert), 3600);
    X509_set_pubkey(Cert, Key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(Cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("qv-resume"), -1, -1, 0);
    X509_set_issuer_name(Cert, X509_get_subject_name(Cert));
    X509_sign(Cert, Key, EVP_sha256());
    Ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(Ctx, Cert);
    SSL_CTX_use_PrivateKey(Ctx, Key);
    SSL_CTX_set_max_proto_version(Ctx, TLS1_3_VERSION);
    SSL_CTX_set_client_hello_cb(Ctx, &TTlsServer::Hello, this);
    Fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t L = sizeof A;
    if (bind(Fd, reinterpret_cast<sockaddr*>(&A), L) == 0 && listen(Fd, 4) == 0 &&
        getsockname(Fd, reinterpret_cast<sockaddr*>(&A), &L) == 0)
      Port = ntohs(A.sin_port);
    Thread = std::thread([this, Count] {
      for (int I = 0; I < Count; ++I) {
        const int C = accept(Fd, nullptr, nullptr);
        if (C < 0) return;
        timeval Tv{10, 0};
        setsockopt(C, SOL_SOCKET, SO_RCVTIMEO, &Tv, sizeof Tv);
        SSL* S = SSL_new(Ctx);
        if (I == 0) SSL_set_max_proto_version(S, TLS1_2_VERSION);
        SSL_set_fd(S, C);
        if (SSL_accept(S) == 1) {
          char B[16];
          while (SSL_read(S, B, sizeof B) > 0) {
          }
        }
        SSL_free(S);
        close(C);
      }
    });
  }
  ~TTlsServer() {
    shutdown(Fd, SHUT_RDWR);
    if (Thread.joinable()) Thread.join();
    close(Fd);
    SSL_CTX_free(Ctx);
    X509_free(Cert);
    EVP_PKEY_free(Key);
  }
  std::vector<bool> KeyShares() {
    std::lock_guard<std::mutex> G(Lock);
    return Shares;
  }
  uint16_t Port = 0;

private:
  static int Hello(SSL* S, int*, void* Arg) {
    auto* Me = static_cast<TTlsServer*>(Arg);
    int* Exts = nullptr;
    size_t N = 0;
    bool Share = false;
    if (SSL_client_hello_get1_extensions_present(S, &Exts, &N) == 1) {
      for (size_t I = 0; I < N; ++I)
        Share = Share || Exts[I] == KeyShareExtension;
      OPENSSL_free(Exts);
    }
    std::lock_guard<std::mutex> G(Me->Lock);
    Me->Shares.push_back(Share);
    return SSL_CLIENT_HELLO_SUCCESS;
  }
  EVP_PKEY* Key = nullptr;
  X509* Cert = nullptr;
  SSL_CTX* Ctx = nullptr;
  int Fd = -1;
  std::thread Thread;
  std::mutex Lock;
  std::vector<bool> Shares;
};

// A TLS 1.2 session is resumed in a TLS 1.2 hello: a hello open to 1.3
// made a key share for nothing, and a server that also speaks 1.3 took it
// for a new session (a full handshake, which servers that insist on the
// control connection's session refuse).
TEST(NetTlsResume, ATls12SessionIsResumedWithoutAKeyShare) {
  TTlsServer Server(2);
  ASSERT_NE(Server.Port, 0);
  TTlsContext Ctx;
  const TTlsVerifyHook Trust = [](const TTlsCertInfo&) { return true; };
  TNetOptions O;
  O.TimeoutMs = 10000;
  TNetStream First = TNetStream::Connect("127.0.0.1", Server.Port, O);
  First.StartTls(Ctx, "127.0.0.1", Trust);
  ssl_session_st* Session = First.TakeSession();
  ASSERT_NE(Session, nullptr);
  const std::string Sha256 = First.Certificate().Sha256;
  // The server takes one connection at a time.
  First.Close();
  TNetStream Second = TNetStream::Connect("127.0.0.1", Server.Port, O);
  Second.StartTls(Ctx, "127.0.0.1", Trust, Session, Sha256);
  SSL_SESSION_free(Session);
  EXPECT_TRUE(Second.SessionReused());
  Second.Close();
  const std::vector<bool> Shares = Server.KeyShares();
  ASSERT_EQ(Shares.size(), 2u);
  EXPECT_FALSE(Shares[1]) << "the resuming hello carried a key share";
}

} // namespace
