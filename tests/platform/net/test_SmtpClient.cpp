// The SMTP client against a real Postfix on 127.0.0.1: what arrives in the
// maildir, and that a password never goes over clear text, a certificate
// nobody trusts is refused, a caller's line breaks cannot make headers and
// a server that is down or silent ends a send in bounded time.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <ctime>
#include <string>

#include "SmtpClient.h"
#include "TestSupport.h"
#include "peers/MailServers.h"

namespace {

class SmtpClient : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    Dir = new TempDir("qvsmtp");
    Server = new peers::TMailServer(Dir->File("srv"));
    std::string Error;
    if (!Server->Start(Error)) StartError = Error;
  }
  static void TearDownTestSuite() {
    delete Server;
    Server = nullptr;
    delete Dir;
    Dir = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(StartError.empty()) << StartError;
    Before = Server->Delivered(0, 0).size();
  }
  TSmtpSettings Submission() const {
    TSmtpSettings S;
    S.Host = "localhost";
    S.Port = Server->Submission();
    S.Tls = TSmtpTls::StartTls;
    S.Auth = true;
    S.User = Server->User();
    S.Password = Server->Password();
    S.HeloName = "qv-test";
    S.CaFile = Server->CertFile();
    S.TimeoutMs = 10000;
    return S;
  }
  static TMailMessage Message(const std::string& Subject) {
    TMailMessage M;
    M.From = {"Quorvanta Bericht", "sender@example.org"};
    M.To = {{"", "alice@example.org"}};
    M.Subject = Subject;
    M.Body = "Zeile 1\r\nZeile 2 mit Ümlaut\r\n";
    M.Mailer = "Quorvanta for Windows";
    return M;
  }
  // The mails delivered since SetUp.
  std::vector<std::string> NewMails(size_t N, int WaitMs = 15000) const {
    std::vector<std::string> All = Server->Delivered(Before + N, WaitMs);
    return std::vector<std::string>(All.begin() + std::min(Before, All.size()), All.end());
  }
  static inline TempDir* Dir = nullptr;
  static inline peers::TMailServer* Server = nullptr;
  static inline std::string StartError;
  size_t Before = 0;
};

TEST_F(SmtpClient, StartTlsWithLoginDeliversHeadersBodyAndAttachments) {
  const std::string Att = Dir->File("Bericht-Ä.log");
  std::string Bytes;
  for (int i = 0; i < 3000; ++i)
    Bytes += static_cast<char>(i * 7 % 256);
  ASSERT_TRUE(peers::WriteWhole(Att, Bytes));
  TMailMessage M = Message("Profil Ä: 3 kopiert");
  M.To.push_back({"Bob, der Zweite", "bob@example.org"});
  M.Priority = TMailPriority::Highest;
  M.Attachments.push_back({Att, "Bericht-Ä.log"});
  M.MultipartPreamble = "This is multi-part message in MIME format.";
  ASSERT_NO_THROW(SmtpSend(Submission(), M));

  const auto Mails = NewMails(2);
  ASSERT_EQ(Mails.size(), 2u) << Server->Output();
  const peers::TMailPart P = peers::ParseMailPart(Mails[0]);
  EXPECT_EQ(peers::DecodeHeaderWords(P.Header("subject")), "Profil Ä: 3 kopiert");
  EXPECT_EQ(P.Header("from"), "\"Quorvanta Bericht\" <sender@example.org>");
  EXPECT_NE(P.Header("to").find("\"Bob, der Zweite\" <bob@example.org>"), std::string::npos);
  EXPECT_EQ(P.Header("x-priority"), "1 (Highest)");
  EXPECT_EQ(P.Header("x-mailer"), "Quorvanta for Windows");
  // The server saw a TLS session and the account's login.
  EXPECT_NE(P.Header("received").find("ESMTPSA"), std::string::npos) << P.Header("received");
  const auto Parts = peers::MailParts(P, Mails[0]);
  ASSERT_EQ(Parts.size(), 2u);
  EXPECT_EQ(Parts[0].Header("content-type"), "text/plain; charset=\"UTF-8\"");
  EXPECT_EQ(Parts[0].Body, "Zeile 1\r\nZeile 2 mit Ümlaut\r\n");
  EXPECT_EQ(Parts[1].Body, Bytes);
  EXPECT_NE(Parts[1].Header("content-disposition").find("filename*=UTF-8''Bericht-%C3%84.log"),
            std::string::npos);
  for (const auto& Mail : Mails)
    EXPECT_EQ(Mail.find(Server->Password()), std::string::npos);
}

TEST_F(SmtpClient, TlsFromTheFirstByte) {
  TSmtpSettings S = Submission();
  S.Port = Server->Implicit();
  S.Tls = TSmtpTls::Implicit;
  ASSERT_NO_THROW(SmtpSend(S, Message("implicit")));
  const auto Mails = NewMails(1);
  ASSERT_EQ(Mails.size(), 1u) << Server->Output();
  EXPECT_EQ(peers::ParseMailPart(Mails[0]).Header("subject"), "implicit");
}

TEST_F(SmtpClient, LongLinesGoQuotedPrintable) {
  TMailMessage M = Message("long");
  M.Body = std::string(3000, 'x') + "\r\n.einzeln\r\n";
  ASSERT_NO_THROW(SmtpSend(Submission(), M));
  const auto Mails = NewMails(1);
  ASSERT_EQ(Mails.size(), 1u) << Server->Output();
  EXPECT_EQ(peers::ParseMailPart(Mails[0]).Body, M.Body);
}

// A password never leaves in clear text: not to a server that offers no
// STARTTLS, not over a connection set up without TLS, and a certificate
// that neither the CAs nor the caller's trust accept ends the session.
TEST_F(SmtpClient, PasswordNeverInClearTextAndUntrustedServersRefused) {
  TSmtpSettings NoStartTls = Submission();
  NoStartTls.Port = Server->Plain();
  try {
    SmtpSend(NoStartTls, Message("dropped starttls"));
    ADD_FAILURE() << "sent without STARTTLS";
  } catch (const ESmtpError& E) {
    EXPECT_NE(std::string(E.what()).find("STARTTLS"), std::string::npos) << E.what();
  }
  TSmtpSettings Clear = Submission();
  Clear.Port = Server->Plain();
  Clear.Tls = TSmtpTls::None;
  EXPECT_THROW(SmtpSend(Clear, Message("clear")), ESmtpError);

  TSmtpSettings Untrusted = Submission();
  Untrusted.CaFile = "/etc/ssl/certs/ca-certificates.crt";
  std::string Seen;
  Untrusted.VerifyHook = [&](const TTlsCertInfo& I) {
    Seen = I.Sha256;
    return false;
  };
  EXPECT_THROW(SmtpSend(Untrusted, Message("untrusted")), ENetCertificateRefused);
  EXPECT_EQ(Seen.size(), 64u);
  // The stored trust of that certificate lets it through.
  Untrusted.VerifyHook = [&](const TTlsCertInfo& I) { return I.Sha256 == Seen; };
  ASSERT_NO_THROW(SmtpSend(Untrusted, Message("pinned")));

  TSmtpSettings Wrong = Submission();
  Wrong.Password = "Wrong-Secret-9";
  try {
    SmtpSend(Wrong, Message("wrong password"));
    ADD_FAILURE() << "sent with a wrong password";
  } catch (const ESmtpError& E) {
    EXPECT_EQ(std::string(E.what()).find("Wrong-Secret-9"), std::string::npos) << E.what();
  }
  const auto Mails = NewMails(1);
  ASSERT_EQ(Mails.size(), 1u) << Server->Output();
  EXPECT_EQ(peers::ParseMailPart(Mails[0]).Header("subject"), "pinned");
}

// Texts of profiles and files with CR LF cannot add a header or a
// recipient.
TEST_F(SmtpClient, LineBreaksInTextsMakeNoHeaders) {
  const std::string Att = Dir->File("plain.log");
  ASSERT_TRUE(peers::WriteWhole(Att, "log"));
  TMailMessage M = Message("Profil\r\nBcc: eve@example.org\r\nX-Evil: 1");
  M.From.Name = "Name\r\nCc: eve@example.org";
  M.Attachments.push_back({Att, "a.log\"\r\nContent-Type: text/html\r\nX-Evil: 2"});
  ASSERT_NO_THROW(SmtpSend(Submission(), M));
  TMailAddress A;
  EXPECT_FALSE(ParseMailAddress("eve@example.org\r\nRCPT TO:<x@example.org>", A));
  EXPECT_FALSE(ParseMailAddress("Name <a b@example.org>", A));
  ASSERT_TRUE(ParseMailAddress(" Bob Bauer <bob@example.org> ", A));
  EXPECT_EQ(A.Name, "Bob Bauer");
  EXPECT_EQ(A.Address, "bob@example.org");

  const auto Mails = NewMails(1);
  ASSERT_EQ(Mails.size(), 1u) << Server->Output();
  const peers::TMailPart P = peers::ParseMailPart(Mails[0]);
  EXPECT_EQ(P.Header("subject"), "Profil");
  EXPECT_EQ(P.Count("bcc") + P.Count("cc") + P.Count("x-evil"), 0u);
  const auto Parts = peers::MailParts(P, Mails[0]);
  ASSERT_EQ(Parts.size(), 2u);
  EXPECT_EQ(Parts[1].Count("x-evil"), 0u);
  EXPECT_EQ(Parts[1].Header("content-type").find("text/html"), std::string::npos);
  // Only the one recipient got it.
  EXPECT_EQ(NewMails(2, 500).size(), 1u);
}

// A server that is down, or one that takes the connection and never says a
// word, ends the send with an error within its time-out.
TEST_F(SmtpClient, DownOrSilentServerEndsInBoundedTime) {
  TSmtpSettings Down = Submission();
  Down.Port = peers::FreeLocalPort();
  auto T0 = std::chrono::steady_clock::now();
  EXPECT_THROW(SmtpSend(Down, Message("down")), ESmtpError);
  EXPECT_LT(std::chrono::steady_clock::now() - T0, std::chrono::seconds(3));

  const int L = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t Len = sizeof A;
  ASSERT_EQ(::bind(L, reinterpret_cast<sockaddr*>(&A), sizeof A), 0);
  ASSERT_EQ(::listen(L, 4), 0);
  ASSERT_EQ(::getsockname(L, reinterpret_cast<sockaddr*>(&A), &Len), 0);
  TSmtpSettings Silent = Submission();
  Silent.Port = ntohs(A.sin_port);
  Silent.TimeoutMs = 1000;
  T0 = std::chrono::steady_clock::now();
  EXPECT_THROW(SmtpSend(Silent, Message("silent")), ESmtpError);
  EXPECT_LT(std::chrono::steady_clock::now() - T0, std::chrono::seconds(5));
  ::close(L);
}

// The bytes of a composed message, computed by hand: subject words in
// UTF-8, the file name quoted and, when it is not ASCII, also in the UTF-8
// form, the file in base64 lines of 76, and the date in local time with the
// zone's offset.
TEST(SmtpCompose, HeaderBytesKnownAnswers) {
  TempDir Dir("qvsmtpc");
  const std::string Att = Dir.File("data.bin");
  ASSERT_TRUE(peers::WriteWhole(Att, std::string(58, '\xff')));
  // Name, its quoted form, its UTF-8 form ("": none).
  const struct {
    std::string Name, Plain, Extended;
  } Names[] = {
      {"a b~.txt", "a b~.txt", ""},
      {"a\"b\\c.txt", "a_b_c.txt", ""},
      {"\xC3\xA4 x.tar.gz", "__ x.tar.gz", "%C3%A4%20x.tar.gz"},
      {"t\tab\x7f", "t ab ", ""},
      {"e\r\nX: y", "e", ""},
  };
  TMailMessage M;
  M.From = {"", "sender@example.org"};
  M.To = {{"", "alice@example.org"}};
  M.Subject = "Profil \xC3\x84: 3 kopiert";
  M.Body = "text\r\n";
  for (const auto& C : Names)
    M.Attachments.push_back({Att, C.Name});

  std::time_t Before = 0, After = 0;
  std::string Raw;
  {
    const TScopedTimeZone Zone("QVT-05:30");
    Before = std::time(nullptr);
    Raw = ComposeMailMessage(M);
    After = std::time(nullptr);
  }

  EXPECT_NE(Raw.find("\r\nSubject: =?UTF-8?B?UHJvZmlsIMOEOiAzIGtvcGllcnQ=?=\r\n"),
            std::string::npos)
      << Raw;
  ASSERT_EQ(Raw.compare(0, 6, "Date: "), 0) << Raw;
  const std::string Date = Raw.substr(6, Raw.find("\r\n") - 6);
  std::tm T{};
  const char* End = ::strptime(Date.c_str(), "%a, %d %b %Y %H:%M:%S +0530", &T);
  ASSERT_TRUE(End && *End == '\0') << Date;
  const std::time_t At = ::timegm(&T) - (5 * 60 + 30) * 60;
  EXPECT_GE(At, Before) << Date;
  EXPECT_LE(At, After) << Date;

  const std::string Body = std::string(76, '/') + "\r\n/w==\r\n\r\n--";
  for (const auto& C : Names) {
    const auto Params = [&C](const std::string& P) {
      return P + "=\"" + C.Plain + "\"" +
             (C.Extended.empty() ? "" : ";\r\n " + P + "*=UTF-8''" + C.Extended);
    };
    EXPECT_NE(Raw.find("\r\nContent-Type: application/octet-stream;\r\n " + Params("name") +
                       "\r\nContent-Transfer-Encoding: base64\r\n"
                       "Content-Disposition: attachment;\r\n " +
                       Params("filename") + "\r\n\r\n" + Body),
              std::string::npos)
        << C.Plain << "\n"
        << Raw;
  }
}

} // namespace

// A caller's stop ends a send of a composed message at once; nothing is
// delivered, and the bytes sent are reported until then.
namespace {

TEST_F(SmtpClient, StopEndsAComposedSendAndNothingArrives) {
  TSmtpSettings S = Submission();
  uint64_t Reported = 0;
  int Asked = 0;
  S.Progress = [&Reported](uint64_t N) { Reported = N; };
  S.Stopping = [&Asked] { return ++Asked > 3; };
  const std::string Data = "From: <sender@example.org>\r\nTo: <alice@example.org>\r\n"
                           "Subject: stopped\r\n\r\n" +
                           std::string(4 << 20, 'x') + "\r\n";
  const auto T0 = std::chrono::steady_clock::now();
  EXPECT_THROW(SmtpSendComposed(S, "sender@example.org", {"alice@example.org"}, Data), ESmtpError);
  EXPECT_LT(std::chrono::steady_clock::now() - T0, std::chrono::seconds(3));
  EXPECT_LT(Reported, Data.size());
  EXPECT_EQ(NewMails(1, 1000).size(), 0u);

  // Not stopped, the same message goes out whole.
  S.Stopping = [] { return false; };
  SmtpSendComposed(S, "sender@example.org", {"alice@example.org"}, Data);
  EXPECT_EQ(Reported, Data.size());
  ASSERT_EQ(NewMails(1).size(), 1u);
}

} // namespace
