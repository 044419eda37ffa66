// The web-server fixtures themselves, driven by plain libcurl: each server
// kind in each set-up takes a PUT, answers PROPFIND and serves GET of files
// and of folders, so that a failure of a client test is the client's.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <string>

#include "TestSupport.h"
#include "peers/WebServers.h"

namespace {

using peers::TWebAuth;
using peers::TWebServer;
using peers::TWebServerKind;

// Runs one fixture server per parameter set and checks both its HTTP answers and the files it
// leaves on disk. SetUp starts the server on a fresh temporary folder, and each test then talks to
// it through Request, which builds a new curl handle per call and returns status, body and headers
// as a TReply. Tests compare those replies with the folder that LocalData names, reading or
// writing it directly. The depth test at the end stands apart from the fixture, because it needs a
// server with a different setting made before Start.
struct TWebPeer {
  TWebServerKind Kind;
  TWebAuth Auth;
  bool Tls;
};

// Builds the suffix gtest puts on each test's name, such as LighttpdBasicHttps for the second
// value of the suite below. gtest accepts only letters, digits and underscores here and needs each
// name to be unique, so a new field in the parameter has to show up in the name once two sets
// differ only in it.
std::string WebPeerName(const testing::TestParamInfo<TWebPeer>& I) {
  std::string N = I.param.Kind == TWebServerKind::Lighttpd ? "Lighttpd" : "Apache";
  N += I.param.Auth == TWebAuth::None    ? "Open"
       : I.param.Auth == TWebAuth::Basic ? "Basic"
                                         : "Digest";
  return N + (I.param.Tls ? "Https" : "Http");
}

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of TWebPeer.
void PrintTo(const TWebPeer& P, std::ostream* Os) {
  *Os << peers::WebServerName(P.Kind) << (P.Tls ? " https" : " http");
}

struct TReply {
  long Status = 0;
  std::string Body, Headers;
};

// curl may deliver one body in several pieces, hence the append. Returning anything other than S *
// N makes curl abort the transfer with a write error.
size_t Collect(char* D, size_t S, size_t N, void* To) {
  static_cast<std::string*>(To)->append(D, S * N);
  return S * N;
}

class WebServerTest : public testing::TestWithParam<TWebPeer> {
protected:
  void SetUp() override {
    FServer = std::make_unique<TWebServer>(GetParam().Kind, FTemp.path());
    if (GetParam().Tls) FServer->UseTls();
    FServer->RequireAuth(GetParam().Auth);
    std::string Error;
    // A fatal failure in SetUp makes gtest skip the test body, so no request goes to a server that
    // did not start.
    ASSERT_TRUE(FServer->Start(Error)) << Error;
  }

  // One request; Body is sent when not empty.
  TReply Request(const std::string& Method, const std::string& Path, const std::string& Body = "",
                 const std::vector<std::string>& Headers = {}, bool RightPassword = true) {
    TReply R;
    CURL* C = curl_easy_init();
    const std::string Url = FServer->BaseUrl() + Path;
    curl_easy_setopt(C, CURLOPT_URL, Url.c_str());
    curl_easy_setopt(C, CURLOPT_CUSTOMREQUEST, Method.c_str());
    // Naming the method HEAD is not enough: without NOBODY curl would wait for the body that
    // Content-Length announces.
    if (Method == "HEAD") curl_easy_setopt(C, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(C, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(C, CURLOPT_WRITEDATA, &R.Body);
    curl_easy_setopt(C, CURLOPT_HEADERFUNCTION, Collect);
    curl_easy_setopt(C, CURLOPT_HEADERDATA, &R.Headers);
    curl_easy_setopt(C, CURLOPT_TIMEOUT, 30L);
    // The fixture's own certificate: these tests are about the servers.
    curl_easy_setopt(C, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(C, CURLOPT_SSL_VERIFYHOST, 0L);
    if (!Body.empty()) {
      // curl keeps this pointer without copying the data, so Body must live until the transfer
      // ends. POSTFIELDS alone would send a POST; the custom request above keeps the method as PUT
      // or PROPFIND.
      curl_easy_setopt(C, CURLOPT_POSTFIELDS, Body.data());
      curl_easy_setopt(C, CURLOPT_POSTFIELDSIZE, static_cast<long>(Body.size()));
    }
    // Stays null when there are no extra headers, which both the option and curl_slist_free_all
    // accept.
    curl_slist* H = nullptr;
    for (const std::string& L : Headers)
      H = curl_slist_append(H, L.c_str());
    curl_easy_setopt(C, CURLOPT_HTTPHEADER, H);
    const std::string Password = RightPassword ? FServer->Password() : "wrong";
    if (GetParam().Auth != TWebAuth::None) {
      curl_easy_setopt(C, CURLOPT_USERNAME, FServer->User().c_str());
      curl_easy_setopt(C, CURLOPT_PASSWORD, Password.c_str());
      // Only the scheme under test is offered. With Digest curl first gets a 401 challenge and
      // then repeats the request, so Headers can hold both responses while Status is that of the
      // last.
      curl_easy_setopt(C, CURLOPT_HTTPAUTH,
                       GetParam().Auth == TWebAuth::Basic ? CURLAUTH_BASIC : CURLAUTH_DIGEST);
    }
    const CURLcode Rc = curl_easy_perform(C);
    // HTTP errors such as 403 still count as CURLE_OK, since FAILONERROR is not set. EXPECT rather
    // than ASSERT lets the cleanup below run.
    EXPECT_EQ(CURLE_OK, Rc) << Method << " " << Url << ": " << curl_easy_strerror(Rc);
    curl_easy_getinfo(C, CURLINFO_RESPONSE_CODE, &R.Status);
    curl_slist_free_all(H);
    curl_easy_cleanup(C);
    return R;
  }

  // Declared before FServer so that it is destroyed after it: the server goes first, then its
  // folder.
  TempDir FTemp{"qvweb"};
  std::unique_ptr<TWebServer> FServer;
};

TEST_P(WebServerTest, TakesPutAndServesPropfindAndGet) {
  EXPECT_EQ(201, Request("MKCOL", "/sub").Status) << FServer->Log();
  const TReply Put = Request("PUT", "/sub/" + peers::kWebOddPath, "hello web");
  EXPECT_TRUE(Put.Status == 201 || Put.Status == 204) << Put.Status << FServer->Log();
  EXPECT_EQ("hello web", ReadFileText(FServer->LocalData() + "/sub/" + peers::kWebOddName));

  const TReply Find = Request("PROPFIND", "/sub/",
                              "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:propfind "
                              "xmlns:D=\"DAV:\"><D:allprop/></D:propfind>",
                              {"Depth: 1", "Content-Type: text/xml; charset=utf-8"});
  EXPECT_EQ(207, Find.Status) << Find.Body;
  // The 9 is the length of "hello web". Leaving out the start of the tag keeps the match
  // independent of the namespace prefix a server picks.
  EXPECT_NE(std::string::npos, Find.Body.find("getcontentlength>9<")) << Find.Body;

  EXPECT_EQ("hello web", Request("GET", "/sub/" + peers::kWebOddPath).Body);
  EXPECT_EQ(200, Request("HEAD", "/sub/" + peers::kWebOddPath).Status);
  // A folder answers GET with its index page, which names the file.
  const TReply Index = Request("GET", "/sub/");
  EXPECT_EQ(200, Index.Status);
  EXPECT_NE(std::string::npos, Index.Body.find("<a href=")) << Index.Body;
  EXPECT_EQ(204, Request("DELETE", "/sub/" + peers::kWebOddPath).Status);
  EXPECT_FALSE(std::filesystem::exists(FServer->LocalData() + "/sub/" + peers::kWebOddName));
}

TEST_P(WebServerTest, RefusesDepthInfinityAndAWrongPassword) {
  EXPECT_EQ(403, Request("PROPFIND", "/", "", {"Depth: infinity"}).Status);
  if (GetParam().Auth != TWebAuth::None) {
    EXPECT_EQ(401, Request("GET", "/", "", {}, false).Status);
  }
}

TEST_P(WebServerTest, AnswersTheRedirectsItIsSetUpFor) {
  ASSERT_TRUE(WriteFileText(FServer->LocalData() + "/r.txt", "r"));
  for (const char* Code : {"301", "302", "307"}) {
    // Redirects are not followed, as FOLLOWLOCATION is left unset, so the status and Location seen
    // are those of the redirect itself.
    const TReply R = Request("GET", std::string("/r") + Code + "/r.txt");
    EXPECT_EQ(std::stol(Code), R.Status);
    EXPECT_NE(std::string::npos, R.Headers.find("/r.txt")) << R.Headers;
  }
  // Only the first hop is checked: c3 leads to c2.
  const TReply Chain = Request("GET", "/c3/r.txt");
  EXPECT_EQ(302, Chain.Status);
  EXPECT_NE(std::string::npos, Chain.Headers.find("/c2/r.txt")) << Chain.Headers;
}

// Each server kind meets each of the three auth modes once, and has one set with TLS.
INSTANTIATE_TEST_SUITE_P(Peers, WebServerTest,
                         testing::Values(TWebPeer{TWebServerKind::Lighttpd, TWebAuth::None, false},
                                         TWebPeer{TWebServerKind::Lighttpd, TWebAuth::Basic, true},
                                         TWebPeer{TWebServerKind::Lighttpd, TWebAuth::Digest,
                                                  false},
                                         TWebPeer{TWebServerKind::Apache, TWebAuth::None, false},
                                         TWebPeer{TWebServerKind::Apache, TWebAuth::Basic, false},
                                         TWebPeer{TWebServerKind::Apache, TWebAuth::Digest, true}),
                         WebPeerName);

TEST(WebServerDepth, DepthInfinityWhenAllowed) {
  for (const TWebServerKind K : {TWebServerKind::Lighttpd, TWebServerKind::Apache}) {
    TempDir T("qvweb");
    TWebServer S(K, T.path());
    S.AllowDepthInfinity();
    std::string Error;
    ASSERT_TRUE(S.Start(Error)) << Error;
    ASSERT_TRUE(std::filesystem::create_directories(S.LocalData() + "/x/y"));
    ASSERT_TRUE(WriteFileText(S.LocalData() + "/x/y/deep.txt", "d"));
    CURL* C = curl_easy_init();
    std::string Body;
    const std::string Url = S.BaseUrl() + "/";
    curl_easy_setopt(C, CURLOPT_URL, Url.c_str());
    curl_easy_setopt(C, CURLOPT_CUSTOMREQUEST, "PROPFIND");
    curl_easy_setopt(C, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(C, CURLOPT_WRITEDATA, &Body);
    curl_slist* H = curl_slist_append(nullptr, "Depth: infinity");
    curl_easy_setopt(C, CURLOPT_HTTPHEADER, H);
    EXPECT_EQ(CURLE_OK, curl_easy_perform(C));
    long Status = 0;
    curl_easy_getinfo(C, CURLINFO_RESPONSE_CODE, &Status);
    curl_slist_free_all(H);
    curl_easy_cleanup(C);
    EXPECT_EQ(207, Status) << peers::WebServerName(K) << Body;
    // The file lies two folders below the root, so a listing of depth 1, which ends at /x, could
    // not contain it.
    EXPECT_NE(std::string::npos, Body.find("/x/y/deep.txt")) << peers::WebServerName(K) << Body;
  }
}

} // namespace
