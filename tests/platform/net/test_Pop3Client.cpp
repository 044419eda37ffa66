// The POP3 client against a real Dovecot on 127.0.0.1: the messages come
// back byte for byte over STARTTLS and over TLS from the first byte; a
// server without STARTTLS, a certificate nobody trusts and a wrong password
// are refused without the password going out in clear text or into a
// message; a stop and a silent server end a command in bounded time.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>

#include "Pop3Client.h"
#include "TestSupport.h"
#include "peers/Pop3Servers.h"

namespace {

class Pop3Client : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    Dir = new TempDir("qvpop3");
    ::chmod(Dir->path().c_str(), 0755);
    Maildir = Dir->File("mail/Maildir");
    for (const char* Sub : {"", "/new", "/cur", "/tmp"}) {
      std::filesystem::create_directories(Maildir + Sub);
      (void)::chown((Maildir + Sub).c_str(), 65534, 65534);
    }
    (void)::chown(Dir->File("mail").c_str(), 65534, 65534);
    // Written before the server starts: the messages number 1 and 2.
    Put("1.qvtest", First());
    Put("2.qvtest", Second());
    Tls = new peers::TPop3Server(Dir->File("tls"), Maildir);
    Clear = new peers::TPop3Server(Dir->File("clear"), Maildir, false);
    std::string Error;
    if (!Tls->Start(Error)) StartError = Error;
    if (StartError.empty() && !Clear->Start(Error)) StartError = Error;
  }
  static void TearDownTestSuite() {
    delete Tls;
    delete Clear;
    Tls = Clear = nullptr;
    delete Dir;
    Dir = nullptr;
  }
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << StartError;
    ASSERT_TRUE(StartError.empty()) << StartError;
  }

  static void Put(const std::string& Name, const std::string& Text) {
    const std::string P = Maildir + "/new/" + Name;
    // A maildir holds bare LF lines; the server sends them as CR LF.
    std::string Lf;
    for (size_t i = 0; i < Text.size(); ++i)
      if (!(Text[i] == '\r' && i + 1 < Text.size() && Text[i + 1] == '\n')) Lf += Text[i];
    peers::WriteWhole(P, Lf);
    (void)::chown(P.c_str(), 65534, 65534);
  }
  // A body line that begins with "." travels dot-stuffed and must come back
  // as it was; 8-bit bytes pass unchanged.
  static std::string First() {
    return "From: a@example.org\r\nSubject: first\r\nMessage-ID: <1@example.org>\r\n\r\n"
           "line one\r\n.hidden dot line\r\n..two dots\r\n\xC3\xA4 8-bit\r\n";
  }
  static std::string Second() {
    std::string Body;
    for (int i = 0; i < 200; ++i)
      Body += "line " + std::to_string(i) + "\r\n";
    return "From: b@example.org\r\nSubject: second\r\n\r\n" + Body;
  }
  TPop3Settings Settings(TPop3Tls Mode) const {
    TPop3Settings S;
    S.Host = "localhost";
    S.Port = Mode == TPop3Tls::Implicit ? Tls->Implicit() : Tls->StartTls();
    S.Tls = Mode;
    S.User = Tls->User();
    S.Password = Tls->Password();
    S.CaFile = Tls->CertFile();
    S.TimeoutMs = 10000;
    return S;
  }
  static inline TempDir* Dir = nullptr;
  static inline std::string Maildir;
  static inline peers::TPop3Server *Tls = nullptr, *Clear = nullptr;
  static inline std::string StartError;
};

TEST_F(Pop3Client, ListTopRetrAndUidlOverStartTlsAndImplicitTls) {
  for (TPop3Tls Mode : {TPop3Tls::StartTls, TPop3Tls::Implicit}) {
    SCOPED_TRACE(Mode == TPop3Tls::StartTls ? "STARTTLS" : "implicit TLS");
    TPop3Session S(Settings(Mode));
    const std::vector<TPop3ListEntry> L = S.List();
    ASSERT_EQ(L.size(), 2u);
    EXPECT_EQ(L[0].Number, 1u);
    EXPECT_EQ(L[1].Number, 2u);
    EXPECT_EQ(L[0].Size, First().size());
    EXPECT_EQ(S.Retr(1), First());
    EXPECT_EQ(S.Retr(2), Second());
    // TOP: the header, the empty line and just the lines asked for.
    EXPECT_EQ(S.Top(2, 0), "From: b@example.org\r\nSubject: second\r\n\r\n");
    EXPECT_EQ(S.Top(2, 2), "From: b@example.org\r\nSubject: second\r\n\r\nline 0\r\nline 1\r\n");
    const std::vector<TPop3UidEntry> U = S.Uidl();
    ASSERT_EQ(U.size(), 2u);
    EXPECT_FALSE(U[0].Uid.empty());
    EXPECT_NE(U[0].Uid, U[1].Uid);
    // A message that is not there is an error, never an empty message.
    EXPECT_THROW(S.Retr(3), EPop3Error);
  }
}

// The password only ever goes over TLS: a server that offers no STARTTLS is
// refused before the login, and a session without TLS is not even started
// with a password.
TEST_F(Pop3Client, PasswordNeverInClearText) {
  TPop3Settings S = Settings(TPop3Tls::StartTls);
  S.Port = Clear->StartTls();
  try {
    TPop3Session(S).List();
    ADD_FAILURE() << "a server without STARTTLS was used";
  } catch (const EPop3Error& E) {
    EXPECT_NE(std::string(E.what()).find("STARTTLS"), std::string::npos) << E.what();
    EXPECT_EQ(std::string(E.what()).find(S.Password), std::string::npos) << E.what();
  }
  EXPECT_EQ(Clear->Output().find("Login:"), std::string::npos) << Clear->Output();

  TPop3Settings Plain = S;
  Plain.Tls = TPop3Tls::None;
  EXPECT_THROW(TPop3Session{Plain}, EPop3Error);
}

// The self-signed certificate is not among the system's CAs: refused, unless
// the caller's trust (a stored pin) accepts exactly that certificate.
TEST_F(Pop3Client, UntrustedCertificateRefusedUnlessTheCallerTrustsIt) {
  TPop3Settings S = Settings(TPop3Tls::StartTls);
  S.CaFile.clear();
  EXPECT_THROW(TPop3Session(S).List(), ENetCertificateRefused);

  std::string Seen;
  S.VerifyHook = [&Seen](const TTlsCertInfo& I) {
    Seen = I.Sha256;
    return true;
  };
  EXPECT_EQ(TPop3Session(S).List().size(), 2u);
  EXPECT_EQ(Seen.size(), 64u);

  S.VerifyHook = [](const TTlsCertInfo&) { return false; };
  S.Tls = TPop3Tls::Implicit;
  S.Port = Tls->Implicit();
  EXPECT_THROW(TPop3Session(S).List(), ENetCertificateRefused);
}

// A stop asked while a command runs ends it; a server that is down or takes
// the connection and never answers ends the command within its time-out.
TEST_F(Pop3Client, StopAndSilentServerEndCommandsInBoundedTime) {
  TPop3Settings S = Settings(TPop3Tls::StartTls);
  std::atomic<int> Asked{0};
  S.Stopping = [&Asked] { return ++Asked > 0; };
  auto T0 = std::chrono::steady_clock::now();
  EXPECT_THROW(TPop3Session(S).Retr(2), EPop3Stopped);
  EXPECT_LT(std::chrono::steady_clock::now() - T0, std::chrono::seconds(3));

  TPop3Settings Down = Settings(TPop3Tls::StartTls);
  Down.Port = peers::FreeLocalPort();
  T0 = std::chrono::steady_clock::now();
  EXPECT_THROW(TPop3Session(Down).List(), EPop3Error);
  EXPECT_LT(std::chrono::steady_clock::now() - T0, std::chrono::seconds(3));

  const int L = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t Len = sizeof A;
  ASSERT_EQ(::bind(L, reinterpret_cast<sockaddr*>(&A), sizeof A), 0);
  ASSERT_EQ(::listen(L, 4), 0);
  ASSERT_EQ(::getsockname(L, reinterpret_cast<sockaddr*>(&A), &Len), 0);
  TPop3Settings Silent = Settings(TPop3Tls::StartTls);
  Silent.Port = ntohs(A.sin_port);
  Silent.TimeoutMs = 1000;
  T0 = std::chrono::steady_clock::now();
  EXPECT_THROW(TPop3Session(Silent).List(), EPop3Error);
  EXPECT_LT(std::chrono::steady_clock::now() - T0, std::chrono::seconds(5));
  ::close(L);
}

// Last: the server answers every login from 127.0.0.1 more slowly after a
// failed one.
TEST_F(Pop3Client, WrongPasswordRefusedWithoutShowingIt) {
  TPop3Settings Wrong = Settings(TPop3Tls::StartTls);
  Wrong.Password = "Not-The-Pass-77";
  try {
    TPop3Session(Wrong).List();
    ADD_FAILURE() << "a wrong password logged in";
  } catch (const EPop3Error& E) {
    EXPECT_EQ(std::string(E.what()).find(Wrong.Password), std::string::npos) << E.what();
  }
}

} // namespace
