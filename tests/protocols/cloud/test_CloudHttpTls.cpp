// The drives' request operations over TLS to a real web server on this
// machine: an untrusted certificate stops every request before anything is
// sent, a trusted one carries downloads, also through the server's own
// redirects.
#include <gtest/gtest.h>

#include <filesystem>

#include "Classes.h"
#include "CloudStorage.h"
#include "CloudTestSupport.h"
#include "TestSupport.h"
#include "peers/WebServers.h"

namespace {

using namespace cloud_test;
using peers::TWebServer;
using peers::TWebServerKind;

// Runs a local lighttpd over TLS that serves one file, and points the drive's request methods at
// it. Start prepares the server and Url builds addresses on its port. Both tests go through their
// requests twice, with SetUseWinInet on and off, on a new drive each time.
class CloudHttpTls : public ::testing::Test {
protected:
  // The file and the TLS settings are in place before the server starts. A failed start is
  // recorded here and gives null, so callers assert the result before using it.
  std::unique_ptr<TWebServer> Start(bool CaSigned) {
    auto S = std::make_unique<TWebServer>(TWebServerKind::Lighttpd, Dir.path() + "/server");
    std::filesystem::create_directories(Dir.path() + "/server/data");
    peers::WriteWhole(Dir.path() + "/server/data/file.bin", Content);
    S->UseTls();
    if (CaSigned) S->SignWithTestCa();
    std::string Error;
    if (!S->Start(Error)) {
      ADD_FAILURE() << Error;
      return nullptr;
    }
    return S;
  }
  static UnicodeString Url(const TWebServer& S, const std::string& Path) {
    return UTF8Decode("https://localhost:" + std::to_string(S.Port()) + Path);
  }
  TempDir Dir{"cloudhttptls"};
  // The explicit length keeps the bytes after the NUL: 5 + 1 + 4 + 1 + 3 = 14. Without it the
  // string would end after "bytes".
  const std::string Content = std::string("bytes\0over\xFFtls", 14);
};

TEST_F(CloudHttpTls, AnUntrustedCertificateStopsEveryKindOfRequest) {
  auto S = Start(false);
  ASSERT_TRUE(S);
  for (bool OwnSession : {true, false}) {
    SCOPED_TRACE(OwnSession);
    TTestDrive D;
    D.SetUseWinInet(OwnSession);
    TCoreCloudHeaders H;
    AddCoreCloudHeader(H, u"Authorization", u"Bearer SEKRIT-tls\r\n");
    TStringStream Src("payload");
    // Starts at -1, so the 0 expected below can only come from the call itself.
    int32_t Code = -1;
    try {
      D.DuzHttpsPut(Url(*S, "/up?access_token=SEKRIT-q"), H, "", cbhcPut, Code, &Src, nullptr,
                    nullptr, {}, "text/plain", false, nullptr, false, false, "", false, nullptr, 10,
                    nullptr, nullptr);
      ADD_FAILURE() << "sent over an untrusted connection";
    } catch (const Exception& E) {
      // The header's token and the URL's query both contain this word, so one search covers both.
      EXPECT_EQ(UTF8Encode(E.Message()).find("SEKRIT"), std::string::npos) << E.what();
    }
    EXPECT_EQ(Code, 0);
    TStringStream Into;
    EXPECT_THROW(D.TCustomCloudStorage::HttpsGet(Url(*S, "/file.bin"), &Into, -1, false, true, H,
                                                 false, 0, false),
                 EQVFTPErrorDoNotRetry);
    EXPECT_EQ(Into.DataString(), "");
  }
}

TEST_F(CloudHttpTls, ATrustedServerCarriesDownloadsAndItsRedirects) {
  auto S = Start(true);
  ASSERT_TRUE(S);
  // Must be in force before the drives connect, since trust in the test CA comes from this
  // variable.
  EnvVarScope Trust("SSL_CERT_FILE", S->CaFile().c_str());
  for (bool OwnSession : {true, false}) {
    SCOPED_TRACE(OwnSession);
    TTestDrive D;
    D.SetUseWinInet(OwnSession);
    AnsiString Got;
    int32_t Code = 0;
    D.DuzHttpsGet2016(Url(*S, "/file.bin"), Got, Code);
    EXPECT_EQ(Code, 200);
    EXPECT_TRUE(Got == Content);
    for (const char* Via : {"/r302/file.bin", "/r307/file.bin"}) {
      // A fresh stream for each redirect: equality also shows that no body of the redirect
      // response was written ahead of the file.
      TStringStream Into;
      D.DuzHttpsGet(Url(*S, Via), {}, &Into, 0, true);
      EXPECT_TRUE(Into.DataString() == Content) << Via;
    }
    // A chain of three redirects is one too many.
    TStringStream Into;
    EXPECT_THROW(D.DuzHttpsGet(Url(*S, "/c3/file.bin"), {}, &Into, 0, false), EHTTPSendException);
  }
}

} // namespace
