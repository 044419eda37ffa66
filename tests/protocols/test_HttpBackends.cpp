// The three HTTP back-ends (library numbers 1, 2 and 3) through the
// contract the WebDAV client speaks, against lighttpd and apache2: every
// request it sends, both authentication schemes, the trust of the owning
// adapter for https, each back-end's redirect rule and error texts, a stop
// mid-transfer and a PUT whose source stood elsewhere.
#include <gtest/gtest.h>

#include <strings.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "DozeRAR_BaseDM.h"
#include "QVHttpBase.h"
#include "QVHttpSBB.h"
#include "TestSupport.h"
#include "TrustListTest.h"
#include "peers/WebServers.h"

namespace {

using peers::TWebAuth;
using peers::TWebServer;
using peers::TWebServerKind;
using Clock = std::chrono::steady_clock;

// Adds nothing to the base. The tests need a concrete adapter only for its certificate trust
// state, and a fresh one carries no earlier decision.
class TPlainAdapter : public TdmDozeRAR_Base {};

// Stands for the WebDAV client: it owns the HTTP client, and an adapter
// owns it.
class TOwnerClient : public TObject, public IQVHttpOwner {
public:
  // Stays null until a test sets it. The trust test leaves it null on purpose, to show that a
  // client whose owner has no adapter refuses the certificate.
  TdmDozeRAR_Base* HttpTrustAdapter() const override { return Adapter; }
  TdmDozeRAR_Base* Adapter = nullptr;
};

// One row of the test matrix. LibNum must be 1, 2 or 3, because the error text table below is
// indexed with LibNum - 1.
struct TBackendPeer {
  int LibNum;
  TWebServerKind Kind;
  TWebAuth Auth;
  bool Tls;
};

// googletest finds this by argument-dependent lookup and prints it for a failed case; without it
// the report would show the raw bytes of the struct.
void PrintTo(const TBackendPeer& P, std::ostream* Os) {
  *Os << "library " << P.LibNum << " " << peers::WebServerName(P.Kind)
      << (P.Tls ? " https" : " http");
}

// Test names may hold only letters, digits and underscores and must be unique within the suite.
// The row {1, Apache, Digest, no TLS} becomes "Lib1ApacheDigestHttp".
std::string BackendPeerName(const testing::TestParamInfo<TBackendPeer>& I) {
  std::string N = "Lib" + std::to_string(I.param.LibNum);
  N += I.param.Kind == TWebServerKind::Lighttpd ? "Lighttpd" : "Apache";
  N += I.param.Auth == TWebAuth::Basic ? "Basic" : "Digest";
  return N + (I.param.Tls ? "Https" : "Http");
}

// The authentication setting that reaches Auth on each back-end: library 1
// knows only Basic and automatic, library 2 is told the scheme.
TQVAuthenticationType AuthSettingFor(int LibNum, TWebAuth Auth) {
  if (LibNum == 2) return Auth == TWebAuth::Basic ? qvatBasic : qvatDigest;
  // Library 3 also lands here, whichever scheme the server demands.
  return qvatAutoDetect;
}

// Runs F and turns its outcome into text: empty when nothing was thrown, otherwise the message.
// Code is written only for a socket or HTTP error; after success or another exception it keeps the
// caller's value, so callers preset it or expect it to change.
std::string ErrorText(const std::function<void()>& F, int64_t* Code = nullptr) {
  try {
    F();
  } catch (const EQVSocketOrHttpError& E) {
    if (Code) *Code = E.ErrorCode;
    return E.what();
  } catch (const std::exception& E) {
    // The prefix keeps a foreign exception from matching an expected back-end text that is
    // compared whole or from its start.
    return std::string("other: ") + E.what();
  }
  return "";
}

// Each case gets its own server, adapter and client, so connection counts, log text and trust
// decisions start empty.
class HttpBackendTest : public TrustListTest, public testing::WithParamInterface<TBackendPeer> {
protected:
  HttpBackendTest() : TrustListTest(u"KnownSSLServers", "qvhttpb") {}
  void SetUp() override {
    TrustListTest::SetUp();
    FServer = std::make_unique<TWebServer>(GetParam().Kind, Dir.path() + "/server");
    // The directory has to exist by the time Start runs; TLS and the authentication scheme are
    // likewise chosen before it.
    std::filesystem::create_directories(Dir.path() + "/server");
    if (GetParam().Tls) FServer->UseTls();
    FServer->RequireAuth(GetParam().Auth);
    std::string Error;
    // A fatal failure here makes googletest skip the test body, so no test runs with a null FHttp.
    ASSERT_TRUE(FServer->Start(Error)) << Error;
    FOwner.Adapter = &FAdapter;
    FHttp = MakeQVHttpClient(GetParam().LibNum, &FOwner);
    FHttp->SetUserName(FServer->User());
    FHttp->SetPassword(FServer->Password());
    FHttp->SetTimeout(20000);
    FHttp->SetAuthenticationType(AuthSettingFor(GetParam().LibNum, GetParam().Auth));
    // Needed by the row that pairs Basic with plain http. Without the switch the back-ends do not
    // get through, as BasicNeverGoesOverPlainHttpUnlessAllowed shows.
    FHttp->SetAllowBasicOverHttp(true);
    FHttp->SetLog([this](const std::string& L) { FLog += L + "\n"; });
    // The self-signed certificate is trusted by the explicit switch.
    Accept = GetParam().Tls;
  }
  void TearDown() override { TrustListTest::TearDown(); }

  // Path is appended as it stands: it must start with a slash and be percent-encoded already.
  std::string Url(const std::string& Path) const { return FServer->BaseUrl() + Path; }

  // One WebDAV request as the WebDAV client builds it.
  int32_t Dav(const std::string& Method, const std::string& Path, const std::string& Xml,
              const std::string& Extra, TQVHeaderLines* Headers = nullptr,
              std::string* Body = nullptr) {
    // Keeps a fixed order: start the request, attach the XML, add the extra header lines, send.
    // Extra holds complete lines, each ended by CR LF. An unsuccessful status such as 404 leaves
    // as an exception, so the returned number is that of an answer the back-end accepted.
    TStringStream Reply;
    TQVHeaderLines H;
    FHttp->StartNewRequest();
    if (!Xml.empty()) FHttp->MakeXMLRequest(Xml, "utf-8");
    FHttp->AssignExtraFields(Extra);
    try {
      FHttp->SendRequest(Method, Url(Path), &H, &Reply);
    } catch (...) {
      // The XML belongs to this request only, so it is cleared on failure as well as on success;
      // the client is reused and the next request may have no body. The bare throw keeps the
      // exception's type, which ErrorText distinguishes.
      FHttp->ClearRequestXML();
      throw;
    }
    FHttp->ClearRequestXML();
    // The caller's variables are filled only after success; when the request throws they still
    // hold the values of an earlier one.
    if (Headers) *Headers = H;
    if (Body) *Body = Reply.DataString();
    return FHttp->StatusCode();
  }

  // Members are destroyed in reverse order, so the client goes before the owner and the adapter it
  // reaches through a pointer.
  std::unique_ptr<TWebServer> FServer;
  TPlainAdapter FAdapter;
  TOwnerClient FOwner;
  std::unique_ptr<TQVHttpBase> FHttp;
  std::string FLog;
};

// Asks for the content length alone, which is why the test looks for the uploaded size in the
// answer.
const char* const kPropfind = "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:propfind "
                              "xmlns:D=\"DAV:\"><D:prop><D:getcontentlength/></D:prop>"
                              "</D:propfind>";

// The steps build on each other: the folder holds the upload, the upload is listed and copied, the
// copy is moved, and the original is deleted last.
TEST_P(HttpBackendTest, EveryRequestOfTheWebDavClient) {
  // Name is the file's name on the server's disk and Path its form in a URL; checks on disk use
  // the first, requests the second.
  const std::string Name = peers::kWebOddName, Path = "/dir/" + peers::kWebOddPath;
  EXPECT_EQ(201, Dav("MKCOL", "/dir", "", "")) << FLog << FServer->Log();
  // PUT from a file stream, the reply's header lines handed back.
  const std::string Content = RandomBytes(200000, 5);
  ASSERT_TRUE(WriteFileText(Dir.File("up.bin"), Content));
  {
    TFileStream Source(UTF8Decode(Dir.File("up.bin")), fmOpenRead);
    TQVHeaderLines H;
    FHttp->Put(Url(Path), &Source, &H);
    ASSERT_FALSE(H.empty());
    // rfind with position 0 is a prefix test, so 200, 201 and 204 all pass, whichever the server
    // gives for a stored file.
    EXPECT_EQ(0u, H.front().rfind("HTTP/1.1 20", 0)) << H.front();
  }
  // Reads the server's disk directly, so a fault in Get cannot hide one in Put.
  EXPECT_EQ(Content, ReadFileText(FServer->LocalData() + "/dir/" + Name));

  TStringStream Got;
  FHttp->Get(Url(Path), &Got);
  EXPECT_EQ(Content, Got.DataString());
  EXPECT_EQ(200, Dav("HEAD", Path, "", ""));

  // PROPFIND with its body and Depth line: the reply's header lines and
  // content type are there on every back-end.
  TQVHeaderLines H;
  std::string Body;
  // Depth 1 covers the folder and its direct members, so the answer must name the folder and carry
  // the file's 200000 bytes as a property value.
  EXPECT_EQ(207, Dav("PROPFIND", "/dir/", kPropfind, "Depth: 1\r\n", &H, &Body)) << FLog;
  EXPECT_NE(std::string::npos, Body.find(">200000<")) << Body;
  EXPECT_NE(std::string::npos, FHttp->ResponseHeaderContentType().find("xml"));
  EXPECT_FALSE(H.empty());
  EXPECT_NE(std::string::npos, Body.find("/dir/")) << Body;

  // Destination takes a full URL, not just a path. %2B is an encoded plus sign, and the MOVE that
  // follows must reach the copy under the same encoded name.
  EXPECT_EQ(201, Dav("COPY", Path, "", "Destination: " + Url("/dir/copy%2B1.txt") + "\r\n"));
  EXPECT_EQ(201, Dav("MOVE", "/dir/copy%2B1.txt", "",
                     "Destination: " + Url("/moved%20here.txt") + "\r\nOverwrite: F\r\n"));
  // The %20 of the destination has to arrive on disk as a real space.
  EXPECT_EQ(Content, ReadFileText(FServer->LocalData() + "/moved here.txt"));
  EXPECT_EQ(204, Dav("DELETE", Path, "", ""));
  EXPECT_FALSE(std::filesystem::exists(FServer->LocalData() + "/dir/" + Name));
  // All on one kept connection, and nothing secret in the log.
  EXPECT_EQ(1, FHttp->ConnectionsOpened()) << FLog;
  EXPECT_EQ(std::string::npos, FLog.find(FServer->Password()));
  if (GetParam().Tls) {
    EXPECT_FALSE(FAdapter.SSLTrust.lastokSHA1.empty()) << "the adapter's trust decided";
  }
}

TEST_P(HttpBackendTest, CapabilitiesLocksAndProperties) {
  ASSERT_TRUE(WriteFileText(FServer->LocalData() + "/locked.txt", "l"));
  FServer->Own(FServer->LocalData() + "/locked.txt");
  // OPTIONS without a request built in steps: the capability lines come back.
  TQVHeaderLines H;
  TStringStream Reply;
  FHttp->SendRequest("OPTIONS", Url("/"), &H, &Reply);
  EXPECT_EQ(200, FHttp->StatusCode());
  // Captures H by reference, so after the LOCK below it searches that reply's lines and no longer
  // those of OPTIONS. It compares the header name without case, returns the whole line with its
  // name, and gives an empty string if there is none or nothing follows the name.
  auto Line = [&H](const std::string& Name) {
    for (const std::string& L : H)
      if (L.size() > Name.size() && strncasecmp(L.c_str(), Name.c_str(), Name.size()) == 0)
        return L;
    return std::string();
  };
  EXPECT_NE("", Line("DAV:"));
  // LOCK: the answer's content type and its token; UNLOCK with the token.
  std::string Body;
  EXPECT_EQ(200, Dav("LOCK", "/locked.txt",
                     "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:lockinfo xmlns:D=\"DAV:\">"
                     "<D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/>"
                     "</D:locktype><D:owner>qv</D:owner></D:lockinfo>",
                     "Timeout: Second-60\r\nDepth: 0\r\n", &H, &Body))
      << Body;
  EXPECT_NE(std::string::npos, FHttp->ResponseHeaderContentType().find("xml"));
  std::string Token = Line("Lock-Token:");
  // Fatal, because the parsing and the UNLOCK below make no sense without a token.
  ASSERT_NE("", Token) << Body;
  // Cuts at the first colon, the one that ends the header name; a token may contain colons itself
  // and they must survive. Leading spaces go next, and the rest is sent back unchanged.
  Token = Token.substr(Token.find(':') + 1);
  Token.erase(0, Token.find_first_not_of(' '));
  // The lock has to be gone before the PROPPATCH, which sends no token.
  EXPECT_EQ(204, Dav("UNLOCK", "/locked.txt", "", "Lock-Token: " + Token + "\r\n"));
  // PROPPATCH of a property of the client's own: apache2 answers 207,
  // lighttpd 204 when every property was set.
  const int32_t Patched = Dav("PROPPATCH", "/locked.txt",
                              "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:propertyupdate "
                              "xmlns:D=\"DAV:\" xmlns:Q=\"urn:qv\"><D:set><D:prop><Q:mark>a &amp; b"
                              "</Q:mark></D:prop></D:set></D:propertyupdate>",
                              "", nullptr, &Body);
  EXPECT_TRUE(Patched == 207 || Patched == 204) << Patched << Body;
}

TEST_P(HttpBackendTest, UnsuccessfulAnswersCarryTheirStatus) {
  // The Get text is compared whole. The text for a request sent in steps is only a beginning,
  // since library 2 puts the server's status line into it.
  struct {
    int LibNum;
    const char* Get404;
    const char* Send404Start;
  } Texts[] = {{1, "404 Not Found", "404 Not Found"},
               {2, "HTTP ERROR 404: Not Found", "HTTP ERROR 404: HTTP/1.1 404"},
               {3, "HTTP Error 404 Not Found", "HTTP Error 404 Not Found"}};
  const auto& T = Texts[GetParam().LibNum - 1];
  int64_t Code = 0;
  TStringStream Got;
  EXPECT_EQ(T.Get404, ErrorText([&] { FHttp->Get(Url("/missing.txt"), &Got); }, &Code));
  EXPECT_EQ(404, Code);
  // An error page is not what was asked for.
  EXPECT_EQ("", Got.DataString());
  const std::string Sent =
      ErrorText([&] { Dav("PROPFIND", "/missing/", kPropfind, "Depth: 1\r\n"); }, &Code);
  EXPECT_EQ(0u, Sent.rfind(T.Send404Start, 0)) << Sent;
  EXPECT_EQ(404, Code);
  EXPECT_EQ(404, FHttp->StatusCode());
  // A wrong password is the server's 401.
  FHttp->SetPassword("not it");
  FHttp->Close();
  // The text does not matter here. Code still holds 404, so a Get that wrongly succeeded would
  // leave it there and fail the next check.
  ErrorText([&] { FHttp->Get(Url("/"), &Got); }, &Code);
  EXPECT_EQ(401, Code);
}

TEST_P(HttpBackendTest, AStopEndsATransferAtOnce) {
  ASSERT_TRUE(WriteFileText(FServer->LocalData() + "/big.bin", RandomBytes(4 << 20, 9)));
  // The limit is 524288 bits, or 65536 bytes, a second. The 4194304 bytes would take about 64
  // seconds, so an end within 10 seconds can only come from the stop.
  FHttp->SetBitsPerSec(64 * 1024 * 8);
  // Atomic because the progress callback writes it while the stopping thread polls it.
  std::atomic<int64_t> Seen{0};
  FHttp->SetOnProgress([&Seen](TQVHttpBase*, int64_t Pos, int64_t) { Seen = Pos; });
  // Waits for the first progress, then 200 ms more, so that the stop falls in the middle of the
  // body. The 20 second limit lets the thread end even if no progress is ever reported.
  std::thread Stopper([this, &Seen] {
    const auto Until = Clock::now() + std::chrono::seconds(20);
    while (Seen.load() == 0 && Clock::now() < Until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    FHttp->Abort();
  });
  TStringStream Got;
  const auto Start = Clock::now();
  int64_t Code = 0;
  const std::string Why = ErrorText([&] { FHttp->Get(Url("/big.bin"), &Got); }, &Code);
  // Joined before the abort flag is reset below, so that a late Abort cannot hit the next request.
  Stopper.join();
  EXPECT_NE("", Why);
  // A stop is reported as a socket or HTTP error with code -1, which no HTTP status can be.
  EXPECT_EQ(-1, Code) << Why;
  EXPECT_LT(Clock::now() - Start, std::chrono::seconds(10));
  EXPECT_GT(Seen.load(), 0);
  FHttp->SetBitsPerSec(0);
  // The same client must be usable again once the limit is lifted and the flag reset; the HEAD
  // proves it.
  FHttp->ResetAbortFlag();
  EXPECT_EQ(200, Dav("HEAD", "/big.bin", "", ""));
}

TEST_P(HttpBackendTest, APutSendsItsWholeSourceWhereverItStood) {
  // As after an attempt that failed part-way: the source stands at its end.
  const std::string Content = RandomBytes(100000, 11);
  TStringStream Source(Content);
  // Position 100000 is the end of the data: a back-end that sent from there would store an empty
  // file.
  Source.SetPosition(static_cast<int64_t>(Content.size()));
  FHttp->Put(Url("/again.bin"), &Source, nullptr);
  EXPECT_EQ(Content, ReadFileText(FServer->LocalData() + "/again.bin"));
  EXPECT_NE(std::string::npos, FLog.find("sent from its start, not from byte 100000")) << FLog;
}

// Two rows per library are enough for it to meet both servers, both schemes, and http as well as
// https.
INSTANTIATE_TEST_SUITE_P(
    Peers, HttpBackendTest,
    testing::Values(TBackendPeer{1, TWebServerKind::Apache, TWebAuth::Digest, false},
                    TBackendPeer{1, TWebServerKind::Lighttpd, TWebAuth::Basic, true},
                    TBackendPeer{2, TWebServerKind::Lighttpd, TWebAuth::Digest, false},
                    TBackendPeer{2, TWebServerKind::Apache, TWebAuth::Basic, true},
                    TBackendPeer{3, TWebServerKind::Apache, TWebAuth::Digest, true},
                    TBackendPeer{3, TWebServerKind::Lighttpd, TWebAuth::Basic, false}),
    BackendPeerName);

// Trust, redirects and coercions on one server per case.
class HttpBackendRules : public TrustListTest {
protected:
  HttpBackendRules() : TrustListTest(u"KnownSSLServers", "qvhttpr") {}
  // Starts no server: one test needs none, another starts its own with authentication, and the
  // rest call StartServer.
  void SetUp() override {
    TrustListTest::SetUp();
    FOwner.Adapter = &FAdapter;
  }
  // Returns false after recording the failure, so callers wrap it in ASSERT_TRUE. The file r.txt,
  // whose body is "target", is written only once the server runs; both the trust and the redirect
  // tests fetch it.
  bool StartServer(bool Tls) {
    std::filesystem::create_directories(Dir.path() + "/server");
    FServer = std::make_unique<TWebServer>(TWebServerKind::Lighttpd, Dir.path() + "/server");
    if (Tls) FServer->UseTls();
    std::string Error;
    const bool Ok = FServer->Start(Error);
    EXPECT_TRUE(Ok) << Error;
    return Ok && WriteFileText(FServer->LocalData() + "/r.txt", "target");
  }
  TPlainAdapter FAdapter;
  TOwnerClient FOwner;
  std::unique_ptr<TWebServer> FServer;
};

TEST_F(HttpBackendRules, AnUntrustedCertificateOnlyByTheAdaptersTrust) {
  ASSERT_TRUE(StartServer(true));
  for (const int Lib : {1, 2, 3}) {
    SCOPED_TRACE(Lib);
    // A fresh adapter for each library, since an adapter remembers its decision about a
    // certificate.
    TPlainAdapter Adapter;
    TOwnerClient Owner;
    Owner.Adapter = &Adapter;
    Accept = false;
    auto Http = MakeQVHttpClient(Lib, &Owner);
    TStringStream Got;
    // Unattended and not accepted: the trust's own refusal, nothing fetched.
    try {
      Http->Get(FServer->BaseUrl() + "/r.txt", &Got);
      ADD_FAILURE() << "an untrusted certificate was accepted";
    } catch (const EQVSocketOrHttpError& E) {
      // Caught ahead of the general Exception, so that a failed connection is not taken for a
      // refusal by the trust.
      ADD_FAILURE() << "a network error instead of the trust's refusal: " << E.what();
    } catch (const Exception& E) {
      EXPECT_NE(std::string::npos, std::string(E.what()).find(SSLServerUnknownMessage)) << E.what();
    }
    EXPECT_EQ("", Got.DataString());
    // An owner without an adapter: refused too.
    TOwnerClient Orphan;
    EXPECT_THROW(MakeQVHttpClient(Lib, &Orphan)->Get(FServer->BaseUrl() + "/r.txt", &Got),
                 Exception);
    // The adapter that refused it does not ask again; a new one accepts it
    // by the switch, and the pin serves the next adapter silently.
    Accept = true;
    EXPECT_THROW(Http->Get(FServer->BaseUrl() + "/r.txt", &Got), Exception);
    TPlainAdapter Accepting;
    TOwnerClient AcceptingOwner;
    AcceptingOwner.Adapter = &Accepting;
    MakeQVHttpClient(Lib, &AcceptingOwner)->Get(FServer->BaseUrl() + "/r.txt", &Got);
    EXPECT_EQ("target", Got.DataString());
    Accept = false;
    TPlainAdapter Later;
    TOwnerClient LaterOwner;
    LaterOwner.Adapter = &Later;
    TStringStream Again;
    // Accept is off again, so only the stored pin can let this through. The separate stream makes
    // sure that "target" comes from this fetch.
    MakeQVHttpClient(Lib, &LaterOwner)->Get(FServer->BaseUrl() + "/r.txt", &Again);
    EXPECT_EQ("target", Again.DataString());
    // Empties the stored list. Otherwise the pin would carry over, and the next library would find
    // the same certificate already accepted.
    Store("");
  }
}

TEST_F(HttpBackendRules, EachBackEndKeepsItsRedirectRule) {
  ASSERT_TRUE(StartServer(false));
  const std::string B = FServer->BaseUrl();
  // Want serves both outcomes. Library 3 follows the two redirects of /c2 and gets the body, while
  // the third one of /c3 exceeds its limit and gives the error text.
  struct TCase {
    int Lib;
    const char* Path;
    const char* Want; // the body, or the error text
  } Cases[] = {
      // Library 1 follows what the redirect handler lets it.
      {1, "/r301/r.txt", "target"},
      {1, "/c3/r.txt", "target"},
      // Library 2 follows none.
      {2, "/r302/r.txt", "HTTP ERROR 302: Found"},
      // Library 3: 302 and 307, two in a row at most, 301 never.
      {3, "/r307/r.txt", "target"},
      {3, "/c2/r.txt", "target"},
      {3, "/c3/r.txt", "Too many redirects (302)"},
      {3, "/r301/r.txt", "HTTP Error 301 Moved Permanently"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(std::to_string(C.Lib) + " " + C.Path);
    auto Http = MakeQVHttpClient(C.Lib, &FOwner);
    TStringStream Got;
    const std::string Error = ErrorText([&] { Http->Get(B + C.Path, &Got); });
    EXPECT_EQ(C.Want, Error.empty() ? Got.DataString() : Error);
  }
  // Library 3 answers a WebDAV request's 301 as it came.
  auto Syn = MakeQVHttpClient(3, &FOwner);
  TStringStream Reply;
  // Unlike Get, which throws for a 301 on this library, SendRequest returns normally and leaves
  // the status to the caller.
  Syn->SendRequest("GET", B + "/r301/r.txt", nullptr, &Reply);
  EXPECT_EQ(301, Syn->StatusCode());
  // Library 1's redirect handler sees the target and may refuse it.
  auto Cis = MakeQVHttpClient(1, &FOwner);
  std::string Seen;
  Cis->SetOnHttpRedirect([&Seen](TQVHttpBase*, const TQVHeaderLines&, int Code,
                                 const std::string& Location, const TQVHeaderLines&, std::string&,
                                 bool& CanRedirect, bool&) {
    // Location arrives as a full URL, as the comparison below shows. With the redirect refused,
    // the 302 itself becomes the error code of the Get.
    Seen = std::to_string(Code) + " " + Location;
    CanRedirect = false;
  });
  int64_t Code = 0;
  TStringStream Got;
  ErrorText([&] { Cis->Get(B + "/r302/r.txt", &Got); }, &Code);
  EXPECT_EQ(302, Code);
  EXPECT_EQ("302 " + B + "/r.txt", Seen);
}

TEST_F(HttpBackendRules, PropertiesReadBackAsEachBackEndCoercesThem) {
  // Has no adapter, as these checks concern stored settings and not certificates.
  TOwnerClient Owner;
  auto Cis = MakeQVHttpClient(1, &Owner);
  auto Sbb = MakeQVHttpClient(2, &Owner);
  auto Syn = MakeQVHttpClient(3, &Owner);
  // Written goes to both the server and the proxy setter; Read and ProxyRead are what the getters
  // must then return. On library 1, NTLM reads back as Basic for the server but as automatic for
  // the proxy.
  struct TAuthCase {
    TQVHttpBase* Http;
    TQVAuthenticationType Written, Read, ProxyRead;
  } Auth[] = {
      {Cis.get(), qvatNTLM, qvatBasic, qvatAutoDetect},
      {Cis.get(), qvatDigest, qvatDigest, qvatAutoDetect},
      {Cis.get(), qvatAutoDetect, qvatAutoDetect, qvatAutoDetect},
      {Sbb.get(), qvatDigest, qvatDigest, qvatAutoDetect},
      {Sbb.get(), qvatAutoDetect, qvatBasic, qvatAutoDetect},
      {Syn.get(), qvatDigest, qvatBasic, qvatBasic},
  };
  for (const TAuthCase& C : Auth) {
    C.Http->SetAuthenticationType(C.Written);
    C.Http->SetProxyAuthentication(C.Written);
    EXPECT_EQ(C.Read, C.Http->GetAuthenticationType()) << C.Http->ClassNameAnsi();
    EXPECT_EQ(C.ProxyRead, C.Http->GetProxyAuthentication()) << C.Http->ClassNameAnsi();
  }
  for (TQVHttpBase* H : {Cis.get(), Sbb.get(), Syn.get()}) {
    H->SetSSLVersions(QVSSLSet(qvTLS));
    EXPECT_EQ(QVSSLSet(qvTLS), H->GetSSLVersions()) << H->ClassNameAnsi();
    // No proxy port was set, so this is the default the three back-ends share.
    EXPECT_EQ(8080, H->GetProxyPort()) << H->ClassNameAnsi();
  }
  Syn->SetBitsPerSec(1001);
  // Rounded down to whole bytes: 1001 / 8 is 125, and 125 * 8 is 1000.
  EXPECT_EQ(1000, Syn->GetBitsPerSec());
  EXPECT_EQ(80, Syn->GetPort());
  EXPECT_EQ(2, Sbb->GetMaxAuthRetries());
  Sbb->SetBitsPerSec(INT32_MAX);
  // Dividing first avoids an overflow; the result is 2147483640, the largest multiple of 8 that
  // fits.
  EXPECT_EQ(INT32_MAX / 8 * 8, Sbb->GetBitsPerSec());
  Cis->SetPort(8443);
  EXPECT_EQ(8443, Cis->GetPort());
  // Library 2's custom header list: a header named again replaces the list.
  auto* List = static_cast<TQVHttpSBB*>(Sbb.get());
  Sbb->StartNewRequest();
  Sbb->AssignExtraFields("Depth: 1\r\n");
  Sbb->AssignExtraFields("Depth: infinity\r\n");
  EXPECT_EQ(std::vector<std::string>{"Depth: infinity"}, List->CustomHeaders());
  EXPECT_THROW(Sbb->Delete("http://127.0.0.1:1/x"), Exception);
}

TEST_F(HttpBackendRules, BasicNeverGoesOverPlainHttpUnlessAllowed) {
  std::filesystem::create_directories(Dir.path() + "/server");
  TWebServer S(TWebServerKind::Apache, Dir.path() + "/server");
  S.RequireAuth(TWebAuth::Basic);
  std::string Error;
  ASSERT_TRUE(S.Start(Error)) << Error;
  for (const int Lib : {1, 2, 3}) {
    SCOPED_TRACE(Lib);
    auto Http = MakeQVHttpClient(Lib, &FOwner);
    Http->SetUserName(S.User());
    Http->SetPassword(S.Password());
    Http->SetAuthenticationType(qvatBasic);
    TStringStream Got;
    int64_t Code = 0;
    const std::string Why = ErrorText([&] { Http->Get(S.BaseUrl() + "/", &Got); }, &Code);
    // Two refusals count: the server's 401, or the back-end's own error that mentions plain http.
    EXPECT_TRUE(Code == 401 || Why.find("plain http") != std::string::npos) << Why;
    Http->SetAllowBasicOverHttp(true);
    // Same client, same credentials: only the switch has changed, so the empty error text shows
    // that it alone decided.
    EXPECT_EQ("", ErrorText([&] { Http->Get(S.BaseUrl() + "/", &Got); }));
  }
}

} // namespace
