// Trust in server certificates the default TLS check refuses: only by an
// explicit choice, bound to host and port, kept as SHA-256; old SHA-1
// entries of the stored list still count. Against vsftpd with explicit TLS.
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FtpClient.h"
#include "QVIniFiles.h"
#include "QVUtilsSettings.h"
#include "SSLServerTrust.h"
#include "TestSupport.h"
#include "TrustListTest.h"
#include "UserIO.h"
#include "peers/FtpServers.h"

namespace {

using peers::TFtpServer;
using peers::TFtpServerKind;
using peers::TFtpServerTls;

TTlsCertInfo CertificateOf(const std::string& PemPath) {
  FILE* F = std::fopen(PemPath.c_str(), "r");
  if (!F) return {};
  X509* C = PEM_read_X509(F, nullptr, nullptr, nullptr);
  std::fclose(F);
  TTlsCertInfo I = TlsDescribeCertificate(C);
  X509_free(C);
  return I;
}

// A settings file of the test's own and the "/ACCEPTSERVER" switch off.
class SSLServerTrust : public TrustListTest {
protected:
  SSLServerTrust() : TrustListTest(u"KnownSSLServers", "qvssltrust") {}
};

const char* const Sha1 = "0123456789abcdef0123456789abcdef01234567";
const char* const Sha1Form = "01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67";
const std::string Sha256(64, 'a');
const std::string Sha256Form = SSLFingerprintForm(Sha256);

TSSLServerCertificate Certificate(const std::string& Url, uint16_t Port) {
  TSSLServerCertificate C;
  C.ServerURL = Url;
  C.Port = Port;
  C.Subject = "CN = localhost";
  C.SHA1 = Sha1;
  C.SHA256 = Sha256;
  C.StatusText = "self-signed certificate";
  return C;
}

TEST_F(SSLServerTrust, FingerprintForms) {
  EXPECT_EQ(SSLFingerprintForm(Sha1), Sha1Form);
  EXPECT_EQ(SSLFingerprintForm(Sha1Form), Sha1Form);
  EXPECT_EQ(SSLFingerprintForm("ab:cd:EF"), "AB:CD:EF");
  EXPECT_EQ(SSLFingerprintForm(""), "");
  EXPECT_EQ(SSLServerPin("LocalHost", 2121, Sha256), "SHA256:localhost:2121=" + Sha256Form);
  EXPECT_EQ(SSLServerPin("ftps://user@Example.org:990/folder", 0, Sha256),
            "SHA256:example.org:990=" + Sha256Form);
  EXPECT_EQ(SSLServerPin("::1", 21, Sha256), "SHA256:[::1]:21=" + Sha256Form);
  EXPECT_EQ(SSLServerPin("[::1]:2121", 0, Sha256), "SHA256:[::1]:2121=" + Sha256Form);
  EXPECT_EQ(SSLServerPin("example.org:99999", 0, Sha256), "SHA256:example.org:0=" + Sha256Form);
}

// What the stored list makes of a certificate of localhost:2121, unattended.
TEST_F(SSLServerTrust, StoredListDecides) {
  const std::string Changed = "FEHLER: SSL Server certificate of localhost:2121 has changed";
  struct TCase {
    const char* Name;
    std::string Known;
    std::string Url;
    bool Trusted;
    std::string Message; // of a refusal
  } Cases[] = {
      {"nothing stored", "", "localhost", false, SSLServerUnknownMessage},
      {"old SHA-1 entry", std::string(",") + Sha1Form, "localhost", true, ""},
      {"old SHA-1 entry, lower case without colons", std::string(",") + Sha1 + ",", "localhost",
       true, ""},
      {"old SHA-1 entry of another certificate", ",AA:" + std::string(Sha1Form).substr(3),
       "localhost", false, SSLServerUnknownMessage},
      {"pin of this host and port", ",SHA256:localhost:2121=" + Sha256Form, "LOCALHOST", true, ""},
      {"pin of another port", ",SHA256:localhost:2122=" + Sha256Form, "localhost", false,
       SSLServerUnknownMessage},
      {"pin of another host", ",SHA256:127.0.0.1:2121=" + Sha256Form, "localhost", false,
       SSLServerUnknownMessage},
      {"pin of this server, another certificate", ",SHA256:localhost:2121=" + std::string(95, 'B'),
       "localhost", false, Changed},
      {"changed, though an old entry names the new one",
       ",SHA256:localhost:2121=BB:BB," + std::string(Sha1Form), "localhost", false, Changed},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    Store(C.Known);
    TSSLTrustState State;
    std::string NotStarted;
    State.SetNotStartedMsg = [&](const std::string& M) { NotStarted = M; };
    EXPECT_EQ(VerifySSLServer(State, Certificate(C.Url, 2121), false), C.Trusted);
    EXPECT_EQ(NotStarted.substr(0, C.Message.size()), C.Message);
    try {
      TSSLTrustState Raising;
      EXPECT_TRUE(VerifySSLServer(Raising, Certificate(C.Url, 2121), true));
      EXPECT_TRUE(C.Trusted);
    } catch (const Exception& E) {
      EXPECT_FALSE(C.Trusted);
      EXPECT_EQ(std::string(E.what()).substr(0, C.Message.size()), C.Message) << E.what();
    }
    EXPECT_EQ(Stored(), C.Known) << "an unattended check changed the list";
  }
}

// An empty fingerprint binds nothing: never trusted, not even with the switch.
TEST_F(SSLServerTrust, EmptyFingerprintNeverTrusted) {
  Store(",");
  Accept = true;
  TSSLTrustState State;
  TSSLServerCertificate C = Certificate("localhost", 21);
  C.SHA1.clear();
  C.SHA256.clear();
  EXPECT_FALSE(VerifySSLServer(State, C, false));
  EXPECT_EQ(Stored(), ",");
}

// A person asked through the host: a no is not asked again by the same
// adapter, a new adapter asks again; a yes is stored as the pin.
TEST_F(SSLServerTrust, QuestionToTheHost) {
  TTrustQuestions Q;
  SetDecisionHook(&Q, &TTrustQuestions::Hook);
  TSSLTrustState First;
  int Notices = 0;
  First.ManualVerificationNeeded = [&] { ++Notices; };
  EXPECT_FALSE(VerifySSLServer(First, Certificate("localhost", 2121), false));
  EXPECT_FALSE(VerifySSLServer(First, Certificate("localhost", 2121), false));
  ASSERT_EQ(Q.Asked.size(), 1u);
  EXPECT_EQ(Notices, 1);
  for (const std::string& Part :
       {std::string("URL: localhost:2121"), std::string("Issued To: localhost"),
        "SHA1 fingerprint: " + std::string(Sha1Form), "SHA-256 fingerprint: " + Sha256Form,
        std::string("Verification Status: self-signed certificate."),
        std::string("Should this certificate be accepted?")})
    EXPECT_NE(Q.Asked[0].find(Part), std::string::npos) << Part << " in " << Q.Asked[0];
  EXPECT_EQ(Stored(), "");

  Q.Answer = true;
  TSSLTrustState Second;
  EXPECT_TRUE(VerifySSLServer(Second, Certificate("localhost", 2121), false));
  EXPECT_EQ(Q.Asked.size(), 2u);
  EXPECT_EQ(Stored(), ",SHA256:localhost:2121=" + Sha256Form);
  TSSLTrustState Third;
  EXPECT_TRUE(VerifySSLServer(Third, Certificate("localhost", 2121), false));
  EXPECT_EQ(Q.Asked.size(), 2u) << "a stored pin was asked about";
}

// Adapters of several threads that accept servers at once lose none of
// each other's pins.
TEST_F(SSLServerTrust, ConcurrentAcceptancesAllStored) {
  Accept = true;
  constexpr int Threads = 4, Each = 5;
  std::vector<std::thread> Workers;
  for (int T = 0; T < Threads; ++T)
    Workers.emplace_back([T] {
      for (int I = 0; I < Each; ++I) {
        TSSLTrustState State;
        VerifySSLServer(State, Certificate("localhost", uint16_t(1000 + T * Each + I)), false);
      }
    });
  for (std::thread& W : Workers)
    W.join();
  const std::string Known = Stored();
  for (int P = 1000; P < 1000 + Threads * Each; ++P)
    EXPECT_NE(Known.find(SSLServerPin("localhost", uint16_t(P), Sha256)), std::string::npos)
        << "the pin of port " << P << " was lost";
}

// A pin another process stored while the question was open stays.
TEST_F(SSLServerTrust, PinStoredMeanwhileStays) {
  struct TStoringQuestion {
    static bool Hook(void*, const UnicodeString&, const UnicodeString&, bool, bool, int32_t,
                     bool& Result, TAbortFlagRef) {
      WriteSettingValue(u"KnownSSLServers",
                        ReadSettingString(u"KnownSSLServers", u"Main") +
                            UTF8Decode(",SHA256:elsewhere:21=" + Sha256Form),
                        u"Main");
      Result = true;
      return true;
    }
  };
  SetDecisionHook(nullptr, &TStoringQuestion::Hook);
  TSSLTrustState State;
  EXPECT_TRUE(VerifySSLServer(State, Certificate("localhost", 2121), false));
  EXPECT_EQ(Stored(),
            ",SHA256:elsewhere:21=" + Sha256Form + "," + SSLServerPin("localhost", 2121, Sha256));
}

// The comma text of labelled lines: its values reach the question; a label
// on the last line with nothing after it gives an empty value.
TEST_F(SSLServerTrust, CertificateAsCommaText) {
  TTrustQuestions Q;
  SetDecisionHook(&Q, &TTrustQuestions::Hook);
  TSSLTrustState State;
  EXPECT_FALSE(VerifySSLServer(State, "localhost", 2121,
                               "\"Subject: CN=localhost\",\"Serial Number:\",0A1B,"
                               "\"Not Before: 2026-01-01\",\"Not After : 2027-01-01\",Issuer:",
                               Sha1, Sha256, "unable to get local issuer certificate", false));
  ASSERT_EQ(Q.Asked.size(), 1u);
  EXPECT_EQ(State.checkSubject, "CN=localhost");
  EXPECT_EQ(State.checkIssuedTo, "localhost");
  EXPECT_EQ(State.checkSerialNumber, "0A1B");
  EXPECT_EQ(State.checkValidFrom, "2026-01-01");
  EXPECT_EQ(State.checkValidTo, "2027-01-01");
  EXPECT_EQ(State.checkIssuedBy, "");
}

// ---- against vsftpd ----

class SSLServerTrustFtp : public SSLServerTrust {
protected:
  // A vsftpd with explicit TLS in a folder of the test's own.
  std::unique_ptr<TFtpServer> StartServer(const std::string& Name, bool CaSigned = false) {
    std::filesystem::create_directories(Dir.path() + "/" + Name);
    auto S = std::make_unique<TFtpServer>(TFtpServerKind::Vsftpd, TFtpServerTls::Explicit,
                                          Dir.path() + "/" + Name);
    if (CaSigned) S->SignWithTestCa();
    std::string Error;
    if (!S->Start(Error)) {
      ADD_FAILURE() << Error;
      return nullptr;
    }
    return S;
  }
  std::string CertFile(const std::string& Name) { return Dir.path() + "/" + Name + "/cert.pem"; }
  // Connects a fresh client under State's trust; "" when it connected,
  // else the message.
  std::string Connect(const TFtpServer& Server, TSSLTrustState& State,
                      const std::string& Host = "localhost", const std::string& CaFile = "") {
    TFtpSettings S;
    S.Host = Host;
    S.Port = Server.Port();
    S.User = Server.User();
    S.Password = Server.Password();
    S.Tls = TFtpTlsMode::Explicit;
    S.CaFile = CaFile;
    S.TimeoutMs = 20000;
    S.VerifyHook = SSLServerTrustHook(State, S.Port);
    TFtpClient Client(S);
    try {
      Client.Connect();
      Client.Quit();
      return "";
    } catch (const ENetCertificateRefused& E) {
      return E.what();
    }
  }
  std::string Connect(const TFtpServer& Server, const std::string& Host = "localhost",
                      const std::string& CaFile = "") {
    TSSLTrustState State;
    return Connect(Server, State, Host, CaFile);
  }
  std::string PinOf(const TFtpServer& Server, const std::string& Name) {
    return SSLServerPin("localhost", Server.Port(), CertificateOf(CertFile(Name)).Sha256);
  }
};

bool Mentions(const std::string& Text, const std::string& Part) {
  return Text.find(Part) != std::string::npos;
}

// Unattended, a self-signed certificate is refused with the message that
// names the switch; with the switch it is taken and stored as the pin of
// host and port, and later runs trust it without the switch.
TEST_F(SSLServerTrustFtp, UnknownRefusedUnattendedAcceptedWithTheSwitchAndRemembered) {
  auto Server = StartServer("one");
  ASSERT_TRUE(Server);
  const std::string Refused = Connect(*Server);
  EXPECT_TRUE(Mentions(Refused, SSLServerUnknownMessage)) << Refused;
  EXPECT_EQ(Stored(), "");

  Accept = true;
  TSSLTrustState State;
  EXPECT_EQ(Connect(*Server, State), "");
  const std::string Pin = PinOf(*Server, "one");
  EXPECT_EQ(State.lastokSHA1, Pin);
  EXPECT_EQ(Stored(), "," + Pin);
  EXPECT_TRUE(Mentions(peers::ReadWhole(Ini), Pin.substr(0, 20))) << peers::ReadWhole(Ini);
  EXPECT_EQ(Connect(*Server, State), "") << "a reconnection of the adapter";
  EXPECT_EQ(Stored(), "," + Pin) << "a pin stored twice";

  Accept = false;
  EXPECT_EQ(Connect(*Server), "");
  // The same certificate reached by another name is another server.
  EXPECT_TRUE(Mentions(Connect(*Server, "127.0.0.1"), SSLServerUnknownMessage));
}

// A pin holds for its host and port only: the certificate pinned for
// another port of the same host is unknown here.
TEST_F(SSLServerTrustFtp, SameCertificateOnAnotherPortNotTrusted) {
  auto Server = StartServer("one");
  ASSERT_TRUE(Server);
  const uint16_t Other = Server->Port() == 65535 ? 1024 : Server->Port() + 1;
  const std::string Pin = SSLServerPin("localhost", Other, CertificateOf(CertFile("one")).Sha256);
  Store("," + Pin);
  TSSLTrustState State;
  const std::string Refused = Connect(*Server, State);
  EXPECT_TRUE(Mentions(Refused, SSLServerUnknownMessage)) << Refused;
  EXPECT_EQ(SSLServerPin("localhost", Other, State.checkSHA256), Pin)
      << "the server did not present the certificate pinned for the other port";
  EXPECT_EQ(Stored(), "," + Pin);
}

// A server that presents another certificate than the one pinned for it is
// refused, with the switch too, and its pin stays as it was.
TEST_F(SSLServerTrustFtp, ChangedCertificateRefused) {
  auto Server = StartServer("one");
  ASSERT_TRUE(Server);
  std::string Error;
  std::filesystem::create_directories(Dir.path() + "/before");
  ASSERT_TRUE(peers::MakeSelfSignedCertificate(Dir.path() + "/before", Error)) << Error;
  const std::string Pin = PinOf(*Server, "before");
  Store("," + Pin);
  Accept = true;
  const std::string Refused = Connect(*Server);
  EXPECT_TRUE(Mentions(Refused, "FEHLER: SSL Server certificate of localhost:" +
                                    std::to_string(Server->Port()) + " has changed"))
      << Refused;
  EXPECT_EQ(Stored(), "," + Pin);
}

// A list of old SHA-1 entries keeps working, and is left as it was.
TEST_F(SSLServerTrustFtp, StoredSha1EntryStillAccepted) {
  auto Server = StartServer("one");
  ASSERT_TRUE(Server);
  const std::string Old = ",11:22," + SSLFingerprintForm(CertificateOf(CertFile("one")).Sha1);
  Store(Old);
  EXPECT_EQ(Connect(*Server), "");
  EXPECT_EQ(Stored(), Old);
}

// A certificate a trusted CA signed for localhost passes by that name
// without any list, and is refused by a name it was not made for.
TEST_F(SSLServerTrustFtp, HostNameMismatchOfCaSignedCertificateRefused) {
  auto Server = StartServer("one", true);
  ASSERT_TRUE(Server);
  EXPECT_EQ(Connect(*Server, "localhost", Server->CaFile()), "");
  const std::string Refused = Connect(*Server, "127.0.0.1", Server->CaFile());
  EXPECT_TRUE(Mentions(Refused, SSLServerUnknownMessage)) << Refused;
  EXPECT_EQ(Stored(), "");
}

} // namespace
