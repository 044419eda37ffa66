// The POST of the cloud drives over TLS to a real web server on this
// machine: a certificate the trusted CAs do not vouch for is refused, one
// they do is taken.
#include <gtest/gtest.h>

#include "CloudTestSupport.h"
#include "TestSupport.h"
#include "peers/WebServers.h"

namespace {

using namespace cloud_test;
using peers::TWebServer;
using peers::TWebServerKind;

class CloudTls : public ::testing::Test {
protected:
  std::unique_ptr<TWebServer> Start(bool CaSigned) {
    auto S = std::make_unique<TWebServer>(TWebServerKind::Lighttpd, Dir.path() + "/server");
    std::filesystem::create_directories(Dir.path() + "/server");
    S->UseTls();
    if (CaSigned) S->SignWithTestCa();
    std::string Error;
    if (!S->Start(Error)) {
      ADD_FAILURE() << Error;
      return nullptr;
    }
    return S;
  }
  int32_t Post(const TWebServer& S, TTestDrive& D) {
    AnsiString R;
    TCoreCloudHeaders H;
    AddCoreCloudHeader(H, u"Authorization", u"Bearer SEKRIT-tls\r\n");
    // The host name the certificate carries; https is the default scheme.
    return D.HttpsPost(UTF8Decode("localhost:" + std::to_string(S.Port())), u"/token", H,
                       "grant_type=x", R, false, false, false);
  }
  TempDir Dir{"cloudtls"};
};

TEST_F(CloudTls, AnUntrustedCertificateIsRefusedForEitherTransport) {
  auto S = Start(false);
  ASSERT_TRUE(S);
  for (bool OwnSession : {true, false}) {
    TTestDrive D;
    D.SetUseWinInet(OwnSession);
    try {
      Post(*S, D);
      ADD_FAILURE() << "sent over an untrusted connection";
    } catch (const EInternetError& E) {
      EXPECT_EQ(UTF8Encode(E.Message()).find("SEKRIT"), std::string::npos);
    }
  }
}

TEST_F(CloudTls, ACertificateOfATrustedCAIsTaken) {
  auto S = Start(true);
  ASSERT_TRUE(S);
  EnvVarScope Trust("SSL_CERT_FILE", S->CaFile().c_str());
  for (bool OwnSession : {true, false}) {
    TTestDrive D;
    D.SetUseWinInet(OwnSession);
    // Whatever the server answers a POST of a file it does not have.
    EXPECT_GE(Post(*S, D), 200) << OwnSession;
  }
}

} // namespace
