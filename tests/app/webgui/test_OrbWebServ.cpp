// The internal web server through real HTTP on 127.0.0.1 (libcurl as the
// browser): bindings, login and its refusals, sessions, the request gate,
// documents and what the server refuses, and a run's question answered
// through the UI queue.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "DateUtils.h"
#include "OrbWebServ.h"
#include "ConfigLocation.h"
#include "QVIniFiles.h"
#include "QVUtilsDates.h"
#include "QVUtilsSettings.h"
#include "TestSupport.h"
#include "UserIO.h"
#include "RemoteCharsets.h"
#include "SyncProfileSettingsDefaults.h"
#include "SyncWebStatus.h"
#include "WebEndpoints.h"
#include "WebInternetJson.h"
#include "WebRequest.h"
#include "WebServHooks.h"
#include "WebSession.h"
#include "peers/Browser.h"
#include "peers/MailServers.h"
#include "peers/ServerFixture.h"

namespace {

using namespace std::chrono_literals;
using namespace peers;

struct THttpAnswer {
  long Code = 0;
  std::string Body, Headers;
  CURLcode Result = CURLE_OK;
  bool Has(const std::string& S) const { return Body.find(S) != std::string::npos; }
};

size_t Collect(char* P, size_t S, size_t N, void* Out) {
  static_cast<std::string*>(Out)->append(P, S * N);
  return S * N;
}

// One request as a browser sends it; Cookie: "QVSession=..." or empty;
// Headers: more lines ("Origin: ...").
THttpAnswer Http(const std::string& Url, const std::string& Body = std::string(),
                 const std::string& Cookie = std::string(),
                 const std::string& CaFile = std::string(), long TimeoutS = 60,
                 const std::vector<std::string>& Headers = {}) {
  THttpAnswer A;
  CURL* C = curl_easy_init();
  curl_slist* Lines = nullptr;
  for (const std::string& H : Headers)
    Lines = curl_slist_append(Lines, H.c_str());
  curl_easy_setopt(C, CURLOPT_HTTPHEADER, Lines);
  curl_easy_setopt(C, CURLOPT_URL, Url.c_str());
  curl_easy_setopt(C, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(C, CURLOPT_TIMEOUT, TimeoutS);
  curl_easy_setopt(C, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(C, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(C, CURLOPT_WRITEDATA, &A.Body);
  curl_easy_setopt(C, CURLOPT_HEADERFUNCTION, Collect);
  curl_easy_setopt(C, CURLOPT_HEADERDATA, &A.Headers);
  if (!Body.empty()) {
    curl_easy_setopt(C, CURLOPT_POSTFIELDS, Body.c_str());
    curl_easy_setopt(C, CURLOPT_POSTFIELDSIZE, long(Body.size()));
  }
  if (!Cookie.empty()) curl_easy_setopt(C, CURLOPT_COOKIE, Cookie.c_str());
  if (!CaFile.empty()) curl_easy_setopt(C, CURLOPT_CAINFO, CaFile.c_str());
  A.Result = curl_easy_perform(C);
  curl_easy_getinfo(C, CURLINFO_RESPONSE_CODE, &A.Code);
  curl_easy_cleanup(C);
  curl_slist_free_all(Lines);
  return A;
}

THttpAnswer HttpWith(const std::string& Url, const std::vector<std::string>& Headers,
                     const std::string& Body = std::string(),
                     const std::string& Cookie = std::string()) {
  return Http(Url, Body, Cookie, std::string(), 60, Headers);
}

// The value of a reply header, "" when absent.
std::string HeaderOf(const THttpAnswer& A, const std::string& Name) {
  std::smatch M;
  return std::regex_search(A.Headers, M,
                           std::regex("(^|\n)" + Name + ": ([^\r\n]*)", std::regex::icase))
             ? M[2].str()
             : std::string();
}

std::string Match(const std::string& Text, const std::string& Pattern) {
  std::smatch M;
  return std::regex_search(Text, M, std::regex(Pattern)) ? M[1].str() : std::string();
}

// The test's clock for sessions and logins.
std::atomic<double> TestNow{45000.0};
TDateTime TestClock() {
  return TestNow.load();
}

struct TLogin {
  std::string Token, Cookie; // Cookie as the request header's value
};

class WebServer : public ::testing::Test {
protected:
  void SetUp() override {
    std::filesystem::create_directories(Docs);
    WriteFileText(Docs + "/index.html", "<html>login</html>");
    std::filesystem::create_directories(Docs + "/css");
    WriteFileText(Docs + "/css/site.css", "body{}");
    WriteFileText(Dir.File("secret.txt"), "outside");
    Port = FreeLocalPort();
    WebNowUTC = TestClock;
    WebSessions().Clear();
  }
  void TearDown() override {
    StopInternalWebServer();
    WebSessions().Clear();
    WebNowUTC = NowUniversal;
    WebServ = TWebServHooks();
    ProgramSettings = tProgramSettings();
    DoneQVUtilsSettings();
  }
  // Writes the configuration with these lines of section WebServer and opens it.
  void Configure(const std::string& Lines) {
    WriteFileText(Ini, "[WebServer]\r\n" + Lines);
    DoneQVUtilsSettings();
    QVUseIniWrite = new TQVIniFile(UTF8Decode(Ini));
    QVUseIniRead = nullptr;
  }
  std::string Standard() const {
    return "IP1=127.0.0.1\r\nPort1=" + std::to_string(Port) + "\r\nWebDocsPath=" + Docs +
           "\r\nUsername=admin\r\nPassword=s3cret pass\r\nIdleTimeout=2\r\n";
  }
  UnicodeString Start(const std::string& Extra = std::string()) {
    Configure(Standard() + Extra);
    const UnicodeString Status = StartInternalWebServer();
    if (InternalWebServer()) InternalWebServer()->LoginFailureDelayMs = 20;
    return Status;
  }
  std::string Url(const std::string& Doc) const {
    return "http://127.0.0.1:" + std::to_string(Port) + "/" + Doc;
  }
  TLogin Login(const std::string& Password = "s3cret pass") {
    const THttpAnswer A = Http(Url("post_applogin.php"), "login=admin&password=" + Password);
    return {Match(A.Body, "\"session_token\":\"([^\"]+)\""),
            "QVSession=" + Match(A.Headers, "QVSession=([^;\r\n]+)")};
  }
  static std::string Json(const TLogin& L, const std::string& More = std::string()) {
    return "{\"token\":\"" + L.Token + "\"" + More + "}";
  }
  // The log folder of the pages with Count logs "B - <n>.log" of Text.
  void MakeLogs(int Count, const std::string& Text) {
    std::filesystem::create_directories(Logs);
    for (int I = 0; I < Count; ++I)
      WriteFileText(Logs + "/B - " + std::to_string(I) + ".log", Text);
    ProgramSettings.LogFolder = UTF8Decode(Logs);
  }
  size_t LogsLeft() const {
    size_t N = 0;
    for (const auto& E : std::filesystem::directory_iterator(Logs))
      N += E.path().extension() == ".log";
    return N;
  }
  // A browser of the test's folder at the GUI's page, the login typed in.
  void BrowserLogsIn(peers::TBrowser& B, const std::string& Password) {
    std::string Error;
    ASSERT_TRUE(B.Start(Dir.File("browser"), Error)) << Error;
    ASSERT_TRUE(B.Go(Url("")));
    ASSERT_TRUE(B.Type("#login-name", "admin"));
    ASSERT_TRUE(B.Type("#login-password", Password));
    ASSERT_TRUE(B.Click("#login-submit"));
  }
  // The marker row's link of an incomplete log list.
  std::string MarkerDoc() const {
    return "quorvanta_logs/%2A%2A%2A%20List%20is%20incomplete%20-%20too%20many%20files%20in%20path"
           "%20%22" +
           Logs + "/B%20-%20%2A.log%22%2A%2A%2A";
  }

  TempDir Dir{"qv-websrv"};
  std::string Docs = Dir.File("docs"), Ini = Dir.File("quorvanta.ini"), Logs = Dir.File("logs");
  uint16_t Port = 0;
};

TEST_F(WebServer, BindingsAreReadUpToTheFirstEmptyPairAndTheStatusTextSaysWhatHappened) {
  const uint16_t Third = FreeLocalPort();
  Configure("IP1=127.0.0.1\r\nPort1=" + std::to_string(Port) +
            "\r\nIP2=\r\nPort2=" + std::to_string(FreeLocalPort()) + "\r\nIP3=127.0.0.1\r\nPort3=" +
            std::to_string(Third) + "\r\nWebDocsPath=" + Docs + "\r\n");
  EXPECT_EQ(UTF8Encode(StartInternalWebServer()), "Web server started with IP 127.0.0.1, port " +
                                                      std::to_string(Port) +
                                                      ", Docs path: " + Docs);
  EXPECT_TRUE(PortAccepts(Port));
  EXPECT_FALSE(PortAccepts(Third));
  EXPECT_EQ(UTF8Encode(StartInternalWebServer()), "The Web Server is already running.");
  StopInternalWebServer();
  EXPECT_FALSE(PortAccepts(Port));

  const struct {
    std::string Lines, Status;
  } Refused[] = {
      {"IP1=127.0.0.1\r\nPort1=abc\r\n",
       "Web server could not start. Please specify the IP and Port bindings in the Ini file."},
      {"IP1=127.0.0.1\r\nPort1=0\r\n",
       "Web server could not start. Please specify the IP and Port bindings in the Ini file."},
      // Beyond this machine only with TLS.
      {"IP1=0.0.0.0\r\nPort1=" + std::to_string(Port) + "\r\n",
       "Web server could not start: the address 0.0.0.0 is not this machine's own and needs TLS: "
       "set \"TLSCertificateFile\" and \"TLSKeyFile\" of section \"WebServer\"."},
  };
  for (const auto& R : Refused) {
    Configure(R.Lines);
    EXPECT_EQ(UTF8Encode(StartInternalWebServer()), R.Status) << R.Lines;
    EXPECT_EQ(InternalWebServer(), nullptr);
  }
  Configure("IP1=127.0.0.1\r\nPort1=70000\r\n");
  EXPECT_THROW(StartInternalWebServer(), ERangeError);
  EXPECT_EQ(InternalWebServer(), nullptr);
  EXPECT_FALSE(PortAccepts(Port));

  // Fifty pairs are bound, a fifty-first is never read.
  std::vector<uint16_t> Ports;
  std::string Fifty;
  for (int N = 1; N <= 51; ++N) {
    // A free port is free only now: the same one may come twice.
    uint16_t P = FreeLocalPort();
    for (int Try = 0; Try < 100 && std::find(Ports.begin(), Ports.end(), P) != Ports.end(); ++Try)
      P = FreeLocalPort();
    Ports.push_back(P);
    Fifty += "IP" + std::to_string(N) + "=127.0.0.1\r\nPort" + std::to_string(N) + "=" +
             std::to_string(Ports.back()) + "\r\n";
  }
  Configure(Fifty + "WebDocsPath=" + Docs + "\r\n");
  ASSERT_NE(StartInternalWebServer().find(u"Web server started"), UnicodeString::npos);
  for (int N = 0; N < 50; ++N)
    EXPECT_TRUE(PortAccepts(Ports[N])) << N + 1;
  EXPECT_FALSE(PortAccepts(Ports[50]));
}

TEST_F(WebServer, LoginGivesAPageTokenAndAnHttpOnlyCookieAndStoresThePasswordOnlyHashed) {
  ASSERT_NE(Start().find(u"Web server started"), UnicodeString::npos);
  const THttpAnswer A = Http(Url("post_applogin.php"), "login=admin&password=s3cret%20pass");
  EXPECT_TRUE(
      A.Has("{\"Result\":\"OK\", \"double_authentication_via_email\":false, \"session_token\":\""))
      << A.Body;
  EXPECT_NE(A.Headers.find("HttpOnly; SameSite=Strict"), std::string::npos) << A.Headers;
  const std::string Token = Match(A.Body, "\"session_token\":\"([^\"]+)\"");
  const std::string Cookie = "QVSession=" + Match(A.Headers, "QVSession=([^;\r\n]+)");
  EXPECT_EQ(Token.size(), 24u); // 16 random bytes
  // The clear password was replaced by its salted hash.
  const std::string Stored = ReadFileText(Ini);
  EXPECT_EQ(Stored.find("s3cret"), std::string::npos) << Stored;
  EXPECT_NE(Stored.find("Password=pbkdf2-sha256$"), std::string::npos) << Stored;

  const TLogin L{Token, Cookie};
  EXPECT_EQ(Http(Url("msgreply.php"), Json(L), L.Cookie).Body, "OK");
  // The page token without the cookie, or the cookie without the token: refused.
  EXPECT_EQ(Http(Url("msgreply.php"), Json(L)).Body, SessionExpiredReply);
  EXPECT_EQ(Http(Url("msgreply.php"), Json({"", ""}), L.Cookie).Body, SessionExpiredReply);
  // Logged in again with the hashed password, then logged out: the session is gone.
  const TLogin Again = Login();
  ASSERT_FALSE(Again.Token.empty());
  EXPECT_EQ(Http(Url("post_logout.php"), Json(Again), Again.Cookie).Body, "OK");
  EXPECT_EQ(Http(Url("msgreply.php"), Json(Again), Again.Cookie).Body, SessionExpiredReply);
  EXPECT_EQ(Http(Url("msgreply.php"), Json(L), L.Cookie).Body, "OK");

  const struct {
    std::string Body, Reply;
  } Answers[] = {
      {"login=admin&password=wrong", "{\"error\":\"authentication_error\"}"},
      {"login=Admin&password=s3cret%20pass", "{\"error\":\"authentication_error\"}"},
      {"x=1", "{\"error\":\"authentication_error\"}"},
      {"", ""}, // no parameters: no answer
  };
  for (const auto& W : Answers)
    EXPECT_EQ(Http(Url("post_applogin.php?" + W.Body)).Body, W.Reply) << W.Body;
}

TEST_F(WebServer, WithoutAPasswordOrWithTheOldBuiltInOneNobodyLogsIn) {
  for (const std::string& P : {"", "vurt"}) {
    Configure("IP1=127.0.0.1\r\nPort1=" + std::to_string(Port) + "\r\nWebDocsPath=" + Docs +
              "\r\nUsername=admin\r\nPassword=" + P + "\r\n");
    ASSERT_NE(StartInternalWebServer().find(u"Web server started"), UnicodeString::npos);
    EXPECT_EQ(Http(Url("post_applogin.php"), "login=admin&password=" + P).Body,
              "{\"error\":\"no_password_set\"}");
    StopInternalWebServer();
  }
}

TEST_F(WebServer, FailedLoginsAreSlowedThenLockTheAddressForAWhile) {
  Start();
  const auto T0 = std::chrono::steady_clock::now();
  for (int I = 0; I < TOrbWebServ::LoginFailuresBeforeLock; ++I)
    EXPECT_EQ(Http(Url("post_applogin.php"), "login=admin&password=no").Body,
              "{\"error\":\"authentication_error\"}");
  // 20 ms for the first failure, 40 for the second ...
  EXPECT_GE(std::chrono::steady_clock::now() - T0, 280ms);
  EXPECT_EQ(Http(Url("post_applogin.php"), "login=admin&password=s3cret%20pass").Body,
            "{\"error\":\"login_locked\"}");
  TestNow = TestNow + (TOrbWebServ::LoginLockSeconds + 1.0) / SecsPerDay;
  EXPECT_FALSE(Login().Token.empty());
}

TEST_F(WebServer, AnUnusedSessionExpiresAfterTwoDaysOnTheServersClock) {
  Start();
  const TLogin L = Login();
  TestNow = TestNow + (WebSessionLifetimeSeconds - 5.0) / SecsPerDay;
  EXPECT_EQ(Http(Url("msgreply.php"), Json(L), L.Cookie).Body, "OK");
  TestNow = TestNow + (WebSessionLifetimeSeconds + 1.0) / SecsPerDay;
  EXPECT_EQ(Http(Url("msgreply.php"), Json(L), L.Cookie).Body, SessionExpiredReply);
  EXPECT_EQ(Http(Url("quorvanta_logs/x.log"), "", L.Cookie).Body, SessionExpiredReply);
}

TEST_F(WebServer, TheLoginOverTlsSetsASecureCookie) {
  std::string Error;
  ASSERT_TRUE(MakeSelfSignedCertificate(Dir.path(), Error)) << Error;
  Start("TLSCertificateFile=" + Dir.File("cert.pem") + "\r\nTLSKeyFile=" + Dir.File("key.pem") +
        "\r\n");
  const std::string Https = "https://localhost:" + std::to_string(Port) + "/";
  const THttpAnswer A = Http(Https + "post_applogin.php", "login=admin&password=s3cret%20pass", "",
                             Dir.File("cert.pem"));
  ASSERT_EQ(A.Result, CURLE_OK) << curl_easy_strerror(A.Result);
  EXPECT_TRUE(A.Has("\"session_token\":\"")) << A.Body;
  EXPECT_NE(A.Headers.find("SameSite=Strict; Secure"), std::string::npos) << A.Headers;
  // Plain HTTP gets no answer on a TLS binding.
  EXPECT_NE(Http(Url("post_applogin.php"), "login=admin&password=x").Result, CURLE_OK);
}

TEST_F(WebServer, TheMailedAuthCodeStartsOneSessionWithinItsTime) {
  TMailServer Mail(Dir.File("mail"));
  std::string Error;
  ASSERT_TRUE(Mail.Start(Error)) << Error;
  const std::string Smtp =
      "DOUBLE_AUTHENTICATION_VIA_EMAIL=true\r\nSMTP_HOST=localhost:" +
      std::to_string(Mail.Submission()) + "\r\nSMTP_USER=" + Mail.User() +
      "\r\nSMTP_PASSWORD=" + Mail.Password() + "\r\nSMTP_CAFILE=" + Mail.CertFile() +
      "\r\nSMTP_MAIL_FROM=Quorvanta <qv@example.org>\r\nSMTP_MAIL_TO=admin@example.org\r\n";
  Start(Smtp);
  auto CodeOfMail = [&](size_t N) {
    const std::vector<std::string> Mails = Mail.Delivered(N, 20000);
    return Mails.size() < N ? std::string()
                            : Match(Mails[N - 1], "for Quorvanta authorization:([A-Za-z0-9+/=]+)");
  };
  const std::string Asked = "login=admin&password=s3cret%20pass";
  EXPECT_EQ(Http(Url("post_applogin.php"), Asked).Body,
            "{\"Result\":\"OK\", \"double_authentication_via_email\":true}");
  const std::string First = CodeOfMail(1);
  ASSERT_FALSE(First.empty());
  // A second login replaces the code.
  EXPECT_TRUE(
      Http(Url("post_applogin.php"), Asked).Has("\"double_authentication_via_email\":true"));
  const std::string Second = CodeOfMail(2);
  ASSERT_FALSE(Second.empty());
  ASSERT_NE(First, Second);
  EXPECT_EQ(Http(Url("post_startsession.php?auth_code=" + First)).Body, "");
  const THttpAnswer A = Http(Url("post_startsession.php"), "auth_code=" + Second);
  EXPECT_TRUE(A.Has("{\"session_token\":\"")) << A.Body;
  EXPECT_NE(A.Headers.find("QVSession="), std::string::npos);
  EXPECT_EQ(Http(Url("post_startsession.php"), "auth_code=" + Second).Body, ""); // one use
  // A code older than five minutes starts nothing.
  EXPECT_TRUE(
      Http(Url("post_applogin.php"), Asked).Has("\"double_authentication_via_email\":true"));
  const std::string Third = CodeOfMail(3);
  ASSERT_FALSE(Third.empty());
  TestNow = TestNow + 301.0 / SecsPerDay;
  EXPECT_EQ(Http(Url("post_startsession.php"), "auth_code=" + Third).Body, "");
  // A mail server that refuses the account: the login says so.
  StopInternalWebServer();
  Start(std::regex_replace(Smtp, std::regex("SMTP_PASSWORD=[^\r]*"), "SMTP_PASSWORD=wrong"));
  EXPECT_EQ(Http(Url("post_applogin.php"), Asked).Body, "{\"error\":\"server_side_error\"}");
}

TEST_F(WebServer, TheGlobalValuesAndTheSavedCertificateList) {
  Start();
  const TLogin L = Login();
  const std::string Save =
      Json(L, ",\"certificate_names\":\"first\\nnone\\nthird\","
              "\"private_keyfiles\":\"/k1\\n/k2\\n/k3\",\"public_keyfiles\":\"/c1\\n/c2\\n/c3\"");
  EXPECT_EQ(Http(Url("save_certificates.php"), Save, L.Cookie).Body, "OK");
  EXPECT_EQ(Http(Url("save_certificates.php"), Save).Body, SessionExpiredReply);
  const THttpAnswer G = HttpWith(Url("get_global_variables"), {"token: " + L.Token}, "", L.Cookie);
  EXPECT_TRUE(std::regex_match(
      G.Body,
      std::regex(
          "\\{\"certificate_names\":\"none\\\\nfirst\\\\nthird\",\"private_keyfiles\":"
          "\"none\\\\n\\\\/k1\\\\n\\\\/"
          "k3\","
          "\"public_keyfiles\":\"none\\\\n\\\\/c1\\\\n\\\\/c3\",\"isQuorvantaWindows\":\"true\","
          "\"QuorvantaTitle\":\"Quorvanta [^\"]+\",\"QuorvantaWindowTitle\":\"Quorvanta[^\"]*\","
          "\"global_ip_timeout\":\"60\",\"global_ip_retries\":\"[0-9]+\",\"global_custrepl_local\":"
          "\"[^\"]*\","
          "\"global_custrepl_server\":\"[^\"]*\",\"decimalSeparator\":\".\",\"thousandSeparator\":"
          "\",\","
          "\"timeFormat\":\"[^\"]+\",\"shortTimeFormat\":\"[^\"]+\",\"dateFormat\":\"[^\"]+\","
          "\"defaultDate\":\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z\"\\}")))
      << G.Body;
}

TEST(WebReplacements, PairsOfTheCommaTextBecomeTwoSidesOfLines) {
  UnicodeString Local, Server;
  SaveCustomReplacements(u"\"a,b\",x,:,_,odd");
  SplitCustomReplacements(Local, Server);
  ForgetCustomReplacements();
  EXPECT_EQ(Local, u"a,b\r:");
  EXPECT_EQ(Server, u"x\r_");
}

// Handlers of other rooms' gated rows that hang until the test lets them go.
std::mutex GateLock;
std::condition_variable GateSignal;
int GateInside = 0;
bool GateOpen = false;
void HangingHandler(TWebRequest&, TWebReply& Reply) {
  std::unique_lock L(GateLock);
  ++GateInside;
  GateSignal.notify_all();
  GateSignal.wait_for(L, 60s, [] { return GateOpen; });
  Reply.ContentText = "done";
}
void QuickHandler(TWebRequest&, TWebReply& Reply) {
  Reply.ContentText = "quick";
}

TEST_F(WebServer, TheGateLetsGatedRequestsInOneByOneAndOnlyAFewBesideAHangingOne) {
  Start();
  SetWebEndpointHandler("post_deleteprofile.php", HangingHandler);
  SetWebEndpointHandler("post_rename_profile.php", QuickHandler);
  GateInside = 0;
  GateOpen = false;
  auto Inside = [](int N) {
    std::unique_lock L(GateLock);
    return GateSignal.wait_for(L, 60s, [N] { return GateInside >= N; });
  };
  auto Hanging =
      std::async(std::launch::async, [&] { return Http(Url("post_deleteprofile.php"), "{}"); });
  ASSERT_TRUE(Inside(1));
  TOrbWebServ* S = InternalWebServer();
  EXPECT_EQ(UTF8Encode(S->CSOwnedByDescription()), "/post_deleteprofile.php");
  // Beside the hanging one a second gated request waits about five seconds, then runs.
  const auto T0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Http(Url("post_rename_profile.php"), "{}").Body, "quick");
  EXPECT_GE(std::chrono::steady_clock::now() - T0, 4s);
  // Ungated requests never wait.
  const auto T1 = std::chrono::steady_clock::now();
  EXPECT_EQ(Http(Url("msgreply.php"), "{}").Body, SessionExpiredReply);
  EXPECT_LT(std::chrono::steady_clock::now() - T1, 3s);

  // More hanging ones: a few get in beside it, the rest are answered busy.
  std::vector<std::future<THttpAnswer>> More;
  for (int I = 0; I < 5; ++I)
    More.push_back(
        std::async(std::launch::async, [&] { return Http(Url("post_deleteprofile.php"), "{}"); }));
  // Each is either inside (three at most beside the first) or answered busy.
  int Busy = 0;
  std::vector<bool> Done(More.size());
  for (int Round = 0; Round < 400; ++Round) {
    for (size_t I = 0; I < More.size(); ++I)
      if (!Done[I] && More[I].wait_for(0s) == std::future_status::ready) {
        const THttpAnswer A = More[I].get();
        EXPECT_EQ(A.Code, 503);
        EXPECT_TRUE(A.Has("The Web Server is busy.")) << A.Body;
        Done[I] = true;
        ++Busy;
      }
    std::lock_guard L(GateLock);
    if (Busy + GateInside - 1 >= int(More.size())) break;
    std::this_thread::sleep_for(50ms);
  }
  {
    std::lock_guard L(GateLock);
    EXPECT_LE(GateInside, 4);
    GateOpen = true;
  }
  GateSignal.notify_all();
  EXPECT_EQ(Hanging.get().Body, "done");
  EXPECT_GE(Busy, 1);
  for (auto& F : More)
    if (F.valid()) EXPECT_EQ(F.get().Body, "done");
  EXPECT_EQ(S->CS(), 0);
  EXPECT_EQ(Http(Url("post_rename_profile.php"), "{}").Body, "quick");
  EXPECT_EQ(S->MaxCSVal(), 1);
  EXPECT_EQ(UTF8Encode(S->CSOwnedByDescription()), "/post_rename_profile.php (left)");
  SetWebEndpointHandler("post_deleteprofile.php", nullptr);
  SetWebEndpointHandler("post_rename_profile.php", nullptr);
}

// A child of the test that traces the test's process as a debugger does
// (the process then shows a tracer in /proc/self/status) until it is freed;
// the stops tracing brings are continued at once.
class TTracer {
public:
  TTracer() = default;
  TTracer(const TTracer&) = delete;
  TTracer& operator=(const TTracer&) = delete;
  bool Start() {
    prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0); // where only ancestors may trace
    int Go[2], Ready[2];
    if (pipe(Go) != 0) return false;
    if (pipe(Ready) != 0) {
      close(Go[0]);
      close(Go[1]);
      return false;
    }
    const pid_t Traced = getpid();
    Pid = fork();
    if (Pid == 0) {
      close(Go[1]);
      close(Ready[0]);
      const char Ok = ptrace(PTRACE_SEIZE, Traced, nullptr, nullptr) == 0 ? 'y' : 'n';
      if (write(Ready[1], &Ok, 1) != 1 || Ok != 'y') _exit(1);
      for (int Round = 0; Round < 1200; ++Round) { // a minute at most
        pollfd P{Go[0], POLLIN, 0};
        if (poll(&P, 1, 50) != 0) break; // freed: the pipe closed
        int St = 0;
        while (waitpid(Traced, &St, WNOHANG | __WALL) > 0)
          if (WIFSTOPPED(St))
            ptrace(PTRACE_CONT, Traced, nullptr, (St >> 16) == 0 ? WSTOPSIG(St) : 0);
      }
      _exit(0); // the tracing ends with the tracer
    }
    close(Go[0]);
    close(Ready[1]);
    FGo = Go[1];
    char Ok = 'n';
    const bool Read = Pid > 0 && read(Ready[0], &Ok, 1) == 1;
    close(Ready[0]);
    return Read && Ok == 'y';
  }
  ~TTracer() {
    if (FGo >= 0) close(FGo);
    if (Pid > 0) waitpid(Pid, nullptr, 0);
    prctl(PR_SET_PTRACER, 0, 0, 0, 0);
    // What the program read of the tracer lasts a second.
    std::this_thread::sleep_for(1100ms);
  }

private:
  pid_t Pid = -1;
  int FGo = -1;
};

// Under a debugger a request that waited its turn beside a hanging one is
// answered at once with where the threads are, and nothing of it runs.
TEST_F(WebServer, UnderADebuggerTheGateAnswersBusyWithTheThreadReport_Slow) {
  Start();
  SetWebEndpointHandler("post_deleteprofile.php", HangingHandler);
  SetWebEndpointHandler("post_rename_profile.php", QuickHandler);
  GateInside = 0;
  GateOpen = false;
  auto Hanging =
      std::async(std::launch::async, [&] { return Http(Url("post_deleteprofile.php"), "{}"); });
  {
    std::unique_lock L(GateLock);
    ASSERT_TRUE(GateSignal.wait_for(L, 60s, [] { return GateInside >= 1; }));
  }
  TOrbWebServ* S = InternalWebServer();
  const size_t Queued = S->UIQueueCount();
  THttpAnswer A;
  {
    TTracer T;
    if (!T.Start()) {
      std::lock_guard L(GateLock);
      GateOpen = true;
      GateSignal.notify_all();
      Hanging.get();
      GTEST_SKIP() << "This system lets no process trace the test (ptrace refused)";
    }
    std::this_thread::sleep_for(1200ms); // the program looks once a second
    A = Http(Url("post_rename_profile.php"), "{}");
  }
  EXPECT_EQ(A.Code, 500);
  EXPECT_TRUE(A.Has("The Web Server is busy. More information about the problem:<br>CS Owned "
                    "By: /post_deleteprofile.php<br>"))
      << A.Body;
  EXPECT_NE(A.Body, "quick");
  // The report names the thread that hangs inside.
  EXPECT_TRUE(A.Has("IN GET /post_deleteprofile.php")) << A.Body;
  // The same text waits for the browser as an alert.
  EXPECT_EQ(S->UIQueueCount(), Queued + 1);
  std::string Alerts;
  for (size_t I = 0; I <= Queued; ++I)
    Alerts += S->PopUIMsgToJSON();
  EXPECT_NE(
      Alerts.find("\"show_alert\":\"The Web Server is busy. More information about the "
                  "problem:\\u003cbr\\u003eCS Owned By: \\/post_deleteprofile.php\\u003cbr\\u003e"),
      std::string::npos)
      << Alerts;
  EXPECT_EQ(S->MaxCSVal(), 1); // nobody overtook the hanging request
  {
    std::lock_guard L(GateLock);
    GateOpen = true;
  }
  GateSignal.notify_all();
  EXPECT_EQ(Hanging.get().Body, "done");
  EXPECT_EQ(Http(Url("post_rename_profile.php"), "{}").Body, "quick");
  SetWebEndpointHandler("post_deleteprofile.php", nullptr);
  SetWebEndpointHandler("post_rename_profile.php", nullptr);
}

TEST_F(WebServer, DocumentsComeOnlyFromTheDocumentsFolder) {
  std::filesystem::create_symlink(Dir.File("secret.txt"), Docs + "/link.txt");
  Start();
  const THttpAnswer Index = Http(Url(""));
  EXPECT_EQ(Index.Body, "<html>login</html>");
  EXPECT_NE(Index.Headers.find("text/html; charset=utf-8"), std::string::npos);
  const THttpAnswer Css = Http(Url("css/site.css"));
  EXPECT_EQ(Css.Body, "body{}");
  EXPECT_NE(Css.Headers.find("text/css"), std::string::npos);
  for (const char* Out : {"../secret.txt", "css/../../secret.txt", "%2e%2e/secret.txt", "link.txt",
                          "css", "missing.html"}) {
    const THttpAnswer A = Http(Url(Out));
    EXPECT_EQ(A.Code, 404) << Out;
    EXPECT_FALSE(A.Has("outside")) << Out;
    EXPECT_TRUE(A.Has("File not found: ")) << Out;
  }
  // Unlike the table, the log pages and the parse endpoints ask for a session.
  for (const char* Read : {"quorvanta_logs/a.log", "parseftpurl?x", "get_global_variables"})
    EXPECT_EQ(Http(Url(Read)).Body, SessionExpiredReply) << Read;
}

TEST_F(WebServer, ABodyTooLargeAndAClientTooSlowAreCutOff) {
  Start();
  const THttpAnswer Big = Http(Url("post_applogin.php"), std::string(10 << 20, 'a'));
  EXPECT_EQ(Big.Code, 413);
  // A client that sends half its headers and then nothing is cut off.
  const int Fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  A.sin_port = htons(Port);
  ASSERT_EQ(connect(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A), 0);
  const std::string Half = "GET /index.html HTTP/1.1\r\nHost: x\r\n";
  ASSERT_EQ(write(Fd, Half.data(), Half.size()), ssize_t(Half.size()));
  timeval Tv{30, 0};
  setsockopt(Fd, SOL_SOCKET, SO_RCVTIMEO, &Tv, sizeof Tv);
  const auto T0 = std::chrono::steady_clock::now();
  char Buf[256];
  EXPECT_LE(read(Fd, Buf, sizeof Buf), 0); // closed, no answer
  EXPECT_LT(std::chrono::steady_clock::now() - T0, 20s);
  close(Fd);
  EXPECT_EQ(Http(Url("")).Body, "<html>login</html>");
}

TEST_F(WebServer, ARunsQuestionIsAnsweredFromTheBrowserAndAlertsComeOnePerPoll) {
  Start();
  const TLogin L = Login();
  uint8_t Running = 1;
  WebServ.SchedulerStatus = [](uint8_t* R) -> const char16_t* {
    *R = 1;
    return u"Scheduler idle Web server started with IP x";
  };
  (void)Running;
  GlobalWarning(u"first \"alert\"");
  GlobalWarning(u"second");
  const std::string Poll = Json(L, ",\"ReadyForUIMsg\":\"true\"");
  const THttpAnswer NotReady =
      Http(Url("post_checkforevent.php"), Json(L, ",\"ReadyForUIMsg\":\"TRUE\""), L.Cookie);
  EXPECT_EQ(
      NotReady.Body,
      "{\"profiles\" :[], \"scheduler_state\":\"Running\", \"scheduler_msg\":\"Scheduler idle\"}");
  const THttpAnswer P1 = Http(Url("post_checkforevent.php"), Poll, L.Cookie);
  EXPECT_TRUE(std::regex_match(
      P1.Body, std::regex("\\{\"profiles\" :\\[\\], \"scheduler_state\":\"Running\", "
                          "\"scheduler_msg\":\"Scheduler idle\", "
                          "\"show_alert\":\"first \\\\\"alert\\\\\"\", \"is_question\":\"false\", "
                          "\"msg_id\":\"MSG[A-Za-z0-9+/=]+\", "
                          "\"timeoutatutc\":\"[0-9T:Z.-]+\"\\}")))
      << P1.Body;
  EXPECT_TRUE(Http(Url("post_checkforevent.php"), Poll, L.Cookie).Has("\"show_alert\":\"second\""));
  EXPECT_FALSE(Http(Url("post_checkforevent.php"), Poll, L.Cookie).Has("show_alert"));

  // A run thread asks; the browser's poll takes the question and answers it.
  auto Asked = std::async(std::launch::async, [] {
    const auto T0 = std::chrono::steady_clock::now();
    const bool R = GetDecision(u"Overwrite the newer file?", u"Question", false, true, 60);
    return std::pair{R, std::chrono::steady_clock::now() - T0};
  });
  std::string Q;
  for (int I = 0; I < 200 && Q.find("is_question\":\"true") == std::string::npos; ++I) {
    Q = Http(Url("post_checkforevent.php"), Poll, L.Cookie).Body;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(std::regex_search(
      Q, std::regex("\"show_alert\":\"Overwrite the newer file\\?\", \"is_question\":\"true\", "
                    "\"msg_id\":\"MSG[^\"]+\", \"timeoutatutc\":\"[^\"]+\","
                    "\"boolean_default\":\"false\",\"can_cancel\":\"true\"\\}$")))
      << Q;
  const std::string Id = Match(Q, "\"msg_id\":\"([^\"]+)\"");
  // Sent once only, and an identifier of another message changes nothing.
  EXPECT_FALSE(Http(Url("post_checkforevent.php"), Poll, L.Cookie).Has("show_alert"));
  EXPECT_EQ(Http(Url("msgreply.php"), Json(L, ",\"msg_id\":\"MSGother\",\"msg_reply\":\"true\""),
                 L.Cookie)
                .Body,
            "OK");
  EXPECT_EQ(Asked.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(Http(Url("msgreply.php"), Json(L, ",\"msg_id\":\"" + Id + "\",\"msg_reply\":\"true\""),
                 L.Cookie)
                .Body,
            "OK");
  ASSERT_EQ(Asked.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(Asked.get().first);
  EXPECT_EQ(InternalWebServer()->UIQueueCount(), 0u);

  // A stop ends a waiting question at once with its default.
  auto Waiting = std::async(std::launch::async,
                            [] { return GetDecision(u"Delete?", u"Question", true, false, 600); });
  for (int I = 0; I < 500 && InternalWebServer()->UIQueueCount() == 0; ++I)
    std::this_thread::sleep_for(10ms);
  const auto T0 = std::chrono::steady_clock::now();
  StopInternalWebServer();
  ASSERT_EQ(Waiting.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(Waiting.get());
  EXPECT_LT(std::chrono::steady_clock::now() - T0, 5s);
  // After the stop a question takes its default without the freed server.
  EXPECT_FALSE(GetDecision(u"Again?", u"Question", false, false, 1));
}

TEST_F(WebServer, EmptyWebDocsPathServesTheProgramsOwnPages) {
  Configure("IP1=127.0.0.1\r\nPort1=" + std::to_string(Port) + "\r\n");
  const std::string Status = UTF8Encode(StartInternalWebServer());
  const std::string Folder = Match(Status, "Docs path: (.+)$");
  ASSERT_FALSE(Folder.empty()) << Status;
  EXPECT_TRUE(std::filesystem::exists(Folder + "/index.html")) << Folder;
  const THttpAnswer A = Http(Url(""));
  EXPECT_TRUE(A.Has("<form id=\"login-form\"")) << A.Body;
  EXPECT_TRUE(Http(Url("app.js")).Has("post_applogin.php"));
}

namespace {

// The page ran under its policy and the policy refused nothing it does:
// a script the test puts into the page is refused, and that refusal is
// the console's only one.
void ExpectNoPolicyViolation(peers::TBrowser& B) {
  EXPECT_EQ(B.Script("const s = document.createElement('script');"
                     "s.textContent = 'window.qvInline = 1'; document.head.append(s);"
                     "return String(window.qvInline)"),
            "\"undefined\"");
  EXPECT_EQ(B.PolicyRefusals(), 1);
}

} // namespace

// A user in headless Chromium logs in on the program's own page and answers
// a run's question; the screenshots stay in build/webgui-screenshots.
TEST_F(WebServer, ABrowserLogsInAndAnswersARunsQuestion_Slow) {
  Configure("IP1=127.0.0.1\r\nPort1=" + std::to_string(Port) +
            "\r\nUsername=admin\r\nPassword=s3cret pass\r\n");
  ASSERT_NE(StartInternalWebServer().find(u"Web server started"), UnicodeString::npos);
  // In the build folder for a reader; in the test's own folder for a user
  // who may not write there.
  std::string Shots =
      std::filesystem::path(UnpackedPeersDir()).parent_path() / "webgui-screenshots";
  std::error_code Ec;
  std::filesystem::create_directories(Shots, Ec);
  if (access(Shots.c_str(), W_OK) != 0) Shots = Dir.File("");
  peers::TBrowser B;
  ASSERT_NO_FATAL_FAILURE(BrowserLogsIn(B, "wrong"));
  EXPECT_TRUE(B.WaitForText("#login-error", "wrong")) << B.Text("#login-error");
  EXPECT_TRUE(B.Screenshot(Shots + "/login-refused.png"));
  ASSERT_TRUE(B.Type("#login-password", "s3cret pass"));
  ASSERT_TRUE(B.Click("#login-submit"));
  ASSERT_FALSE(B.WaitFor("#profiles-view").empty());
  // The session's cookie is out of the page's reach.
  EXPECT_EQ(B.Script("return document.cookie.includes('QVSession')"), "false");
  auto Asked = std::async(std::launch::async, [] {
    return GetDecision(u"Replace the newer file \"a.txt\"?", u"Question", false, false, 120);
  });
  ASSERT_FALSE(B.WaitFor("#question-text", 60000).empty());
  EXPECT_EQ(B.Text("#question-text"), "Replace the newer file \"a.txt\"?");
  EXPECT_TRUE(B.Screenshot(Shots + "/question.png"));
  ASSERT_TRUE(B.Click("#question-yes"));
  ASSERT_EQ(Asked.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(Asked.get());
  EXPECT_TRUE(B.WaitFor("#question-text", 2000).empty()); // the dialog closed
  ASSERT_TRUE(B.Click("#show-settings"));
  EXPECT_FALSE(B.WaitFor("#settings-fields input").empty());
  ExpectNoPolicyViolation(B);
}

TEST(WebUiQueue, MessagesSentInOneSecondGetTheirOwnIdentifiers) {
  TOrbWebServ S;
  S.WebAlertHook(u"a");
  S.WebAlertHook(u"b");
  const std::string A = S.PopUIMsgToJSON(), B = S.PopUIMsgToJSON();
  const std::string IdA = Match(A, "\"msg_id\":\"([^\"]+)\""),
                    IdB = Match(B, "\"msg_id\":\"([^\"]+)\"");
  EXPECT_FALSE(IdA.empty());
  EXPECT_NE(IdA, IdB);
  EXPECT_EQ(S.PopUIMsgToJSON(), "");
}

// A run's question without a time-out of its own (0, a dialog's "wait")
// stays for the browser's answer, bounded: it expired at once before.
TEST(WebUiQueue, AQuestionWithoutATimeOutWaitsForTheBrowsersAnswer) {
  // Five hours east of UTC: the time-out is UTC already and goes out as it is.
  const char* OldTz = getenv("TZ");
  const std::string Kept = OldTz ? OldTz : "";
  setenv("TZ", "XYZ-5", 1);
  tzset();
  struct TRestore {
    ~TRestore() {
      if (Had)
        setenv("TZ", Tz.c_str(), 1);
      else
        unsetenv("TZ");
      tzset();
    }
    bool Had;
    std::string Tz;
  } Restore{OldTz != nullptr, Kept};
  TOrbWebServ S;
  auto Asked = std::async(std::launch::async, [] {
    return GetDecision(u"Trotz der Ersetzungen fortfahren?", u"WARNUNG", false, false, 0);
  });
  std::string Json;
  for (int I = 0; I < 200 && Json.empty(); ++I) {
    std::this_thread::sleep_for(10ms);
    Json = S.PopUIMsgToJSON();
  }
  ASSERT_FALSE(Json.empty());
  const TDateTime Shown = NowUniversal();
  // Later than the wait's own steps: a user takes a moment.
  EXPECT_EQ(Asked.wait_for(1500ms), std::future_status::timeout);
  const std::string Until = Match(Json, "\"timeoutatutc\":\"([^\"]+)\"");
  const TDateTime At = ParseDateTimeAnsi(Until);
  EXPECT_GT(At, Shown + 240.0 / SecsPerDay) << Until;
  EXPECT_LT(At, Shown + 360.0 / SecsPerDay) << Until;
  S.MarkReplyInUIQueue(UTF8Decode(Match(Json, "\"msg_id\":\"([^\"]+)\"")), u"true");
  ASSERT_EQ(Asked.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(Asked.get());
  EXPECT_EQ(S.UIQueueCount(), 0u);
}

// The web-activity query a run asks before it waits for a person: only a
// live server with a session used within the last minute says yes.
TEST(WebUiQueue, WebActivityIsASessionOfTheLiveServerUsedWithinAMinute) {
  WebSessions().Clear();
  EXPECT_FALSE(WebActivity());
  {
    TOrbWebServ S;
    EXPECT_FALSE(WebActivity());
    TWebSessionList::Release(WebSessions().NewSession(u"old", NowUniversal() - 61.0 / SecsPerDay));
    EXPECT_FALSE(WebActivity());
    TWebSessionList::Release(WebSessions().NewSession(u"now", NowUniversal()));
    EXPECT_TRUE(WebActivity());
  }
  EXPECT_FALSE(WebActivity()); // the server has gone
  WebSessions().Clear();
}

TEST(WebUiQueue, AlertsNoBrowserFetchesDoNotPileUpWithoutLimit) {
  TOrbWebServ S;
  for (int I = 0; I < 205; ++I)
    S.WebAlertHook(u"alert " + IntToStr(I));
  EXPECT_EQ(S.UIQueueCount(), 200u);
  EXPECT_NE(S.PopUIMsgToJSON().find("\"show_alert\":\"alert 5\""), std::string::npos);
}

TEST(WebPasswords, TheStoredFormIsASaltedPbkdf2Hash) {
  const UnicodeString H1 = WebPasswordHash(u"pässword"), H2 = WebPasswordHash(u"pässword");
  EXPECT_NE(H1, H2); // salted
  EXPECT_TRUE(WebPasswordMatches(H1, u"pässword"));
  EXPECT_FALSE(WebPasswordMatches(H1, u"password"));
  EXPECT_FALSE(WebPasswordMatches(u"pässword", u"pässword")); // a clear text is no stored form
  // Computed with another tool: python3 -c "import hashlib,base64;
  // print(base64.b64encode(hashlib.pbkdf2_hmac('sha256',b'secret',b'0123456789abcdef',1000)).decode())"
  EXPECT_TRUE(WebPasswordMatches(
      u"pbkdf2-sha256$1000$MDEyMzQ1Njc4OWFiY2RlZg==$tiKWHy4FAGCWE8gn6GtKhaxD2OeeAUUWXFT/p1aaNl8=",
      u"secret"));
}

} // namespace

// ---- pages of other origins

namespace {

// What a page may not hold under the pages' policy: a script in the page
// itself, an event handler attribute, a javascript: address; "" when none.
std::string InlineScriptIn(const std::string& Html) {
  static const std::regex Bad("<script(?![^>]*\\ssrc=)[^>]*>|<script[^>]*>\\s*[^<\\s]|"
                              "<[a-z][^>]*\\son[a-z]+\\s*=|javascript:",
                              std::regex::icase);
  std::smatch M;
  return std::regex_search(Html, M, Bad) ? M[0].str() : std::string();
}

// Whether the reply runs no script of its own page and is taken as the
// type it says.
void ExpectPagePolicy(const THttpAnswer& A, const std::string& What) {
  const std::string Policy = HeaderOf(A, "Content-Security-Policy");
  EXPECT_TRUE(std::regex_search(Policy, std::regex("script-src 'self'|default-src 'none'")))
      << What << ": " << A.Headers;
  EXPECT_FALSE(std::regex_search(Policy, std::regex("(script|default)-src[^;]*'unsafe")))
      << What << ": " << Policy;
  for (const char* D : {"object-src 'none'", "base-uri 'none'", "frame-ancestors 'none'"})
    EXPECT_NE(Policy.find(D), std::string::npos) << What << ": " << Policy;
  EXPECT_EQ(HeaderOf(A, "X-Content-Type-Options"), "nosniff") << What;
  if (HeaderOf(A, "Content-Type").find("html") != std::string::npos)
    EXPECT_EQ(InlineScriptIn(A.Body), "") << What << ": " << A.Body;
}

const char16_t* CountedCommand(const char16_t*);
std::atomic<int> SchedulerCommands{0};
const char16_t* CountedCommand(const char16_t*) {
  ++SchedulerCommands;
  return u"done";
}

// The status page of this process on a free port, its address file beside
// the test's configuration.
class WebStatusPage : public WebServer {
protected:
  void SetUp() override {
    WebServer::SetUp();
    SavedConfig = ConfigurationFileName;
    SavedUsingIni = UsingIniFile.load();
    ConfigurationFileName = UTF8Decode(Ini);
    UsingIniFile = true;
    SchedulerCommands = 0;
    WebServ.SchedulerCommand = &CountedCommand;
  }
  void TearDown() override {
    Status.Stop();
    ConfigurationFileName = SavedConfig;
    UsingIniFile = SavedUsingIni;
    WebServer::TearDown();
  }
  void StartStatus() {
    StatusPort = FreeLocalPort();
    Configure(Standard() + "WebStatusPort=" + std::to_string(StatusPort) + "\r\n");
    ASSERT_TRUE(Status.Start());
    StatusCookie = "qvstatus=" + Status.Key();
    // The key opens the page as a browser does: a cookie and the page's token.
    const THttpAnswer Opened = Http(StatusUrl("?key=" + Status.Key()));
    ASSERT_EQ(Opened.Code, 303) << Opened.Body;
    ASSERT_EQ(HeaderOf(Opened, "Set-Cookie").rfind(StatusCookie + ";", 0), 0u) << Opened.Headers;
    StatusToken = Match(HeaderOf(Opened, "Location"), "[?&]token=([0-9a-f]+)");
    ASSERT_FALSE(StatusToken.empty()) << Opened.Headers;
  }
  std::string StatusUrl(const std::string& Doc) const {
    return "http://127.0.0.1:" + std::to_string(Status.Port()) + "/" + Doc;
  }
  // Doc read as the page's links read it.
  std::string StatusRead(const std::string& Doc) const {
    return StatusUrl(Doc) + (Doc.find('?') == std::string::npos ? "?" : "&") +
           "token=" + StatusToken;
  }
  TOrbWebStatusServ Status;
  uint16_t StatusPort = 0;
  std::string StatusCookie, StatusToken;
  UnicodeString SavedConfig;
  bool SavedUsingIni = false;
};

} // namespace

TEST_F(WebServer, TheNotFoundPageGivesThePathAsPlainTextOnly) {
  Start();
  const struct {
    const char *Doc, *Path;
  } Rows[] = {{"%3Cscript%3Ealert(1)%3C/script%3E.html", "/<script>alert(1)</script>.html"},
              {"a%22%3E%3Cimg%20src=x%3E", "/a\"><img src=x>"}};
  for (const auto& R : Rows) {
    const THttpAnswer A = Http(Url(R.Doc));
    EXPECT_EQ(A.Code, 404) << R.Doc;
    EXPECT_EQ(HeaderOf(A, "Content-Type").rfind("text/plain", 0), 0u) << A.Headers;
    EXPECT_EQ(A.Body, "File not found: " + std::string(R.Path));
    ExpectPagePolicy(A, R.Doc);
  }
}

// Every page the GUI and the status page serve, as files and as generated
// replies, runs under a policy without script of the page itself.
TEST_F(WebStatusPage, EveryPageServedRunsUnderAPolicyWithoutInlineScript) {
  MakeLogs(2, "a log");
  ASSERT_NO_FATAL_FAILURE(StartStatus());
  Configure("IP1=127.0.0.1\r\nPort1=" + std::to_string(Port) +
            "\r\nUsername=admin\r\nPassword=s3cret pass\r\n");
  const std::string Started = UTF8Encode(StartInternalWebServer());
  const std::string Own = Match(Started, "Docs path: (.+)$");
  ASSERT_FALSE(Own.empty()) << Started;
  size_t Pages = 0;
  for (const auto& E : std::filesystem::directory_iterator(Own)) {
    const std::string Name = E.path().filename().string(), Text = ReadFileText(E.path());
    if (Name.ends_with(".html")) {
      ++Pages;
      EXPECT_EQ(InlineScriptIn(Text), "") << Name;
    }
    if (Name.ends_with(".js")) EXPECT_EQ(Text.find("javascript:"), std::string::npos) << Name;
  }
  EXPECT_GT(Pages, 0u);

  const TLogin L = Login();
  const std::string Token = "token: " + L.Token;
  const struct {
    std::string Doc, Body;
  } Gui[] = {{"", ""},
             {"index.html", ""},
             {"app.js", ""},
             {"missing%3Cb%3E.html", ""},
             {"logscleanup.php", ""},
             {MarkerDoc(), ""},
             {"quorvanta_logs/B%20-%201.log", ""},
             {"cleanup_a%2Fb.log", "x=1"},
             {"post_applogin.php", "login=admin&password=wrong"}};
  for (const auto& P : Gui)
    ExpectPagePolicy(HttpWith(Url(P.Doc), {Token}, P.Body, L.Cookie), P.Doc);
  for (const char* Doc : {"", "logfiles.php", "threadreport.php", "report_x", "cancel_x"})
    ExpectPagePolicy(Http(StatusRead(Doc), "", StatusCookie), Doc);
  ExpectPagePolicy(Http(StatusUrl("")), "the status page without its key");
  // So do the refusals the servers write before any page is asked.
  const THttpAnswer Big = Http(Url("post_applogin.php"), std::string(5 << 20, 'a'));
  EXPECT_EQ(Big.Code, 413);
  ExpectPagePolicy(Big, "a body too large for the GUI");
  const THttpAnswer BigStatus = Http(StatusUrl(""), std::string(8192, 'a'), StatusCookie);
  EXPECT_EQ(BigStatus.Code, 413);
  ExpectPagePolicy(BigStatus, "a body too large for the status page");
}

// A browser sends the session's cookie to every port of this machine, so a
// page another user serves on one receives it: the cookie alone opens only
// the login page.
TEST_F(WebServer, TheCookieAloneNeitherShowsTheTokenNorReadsNorChangesAnything) {
  MakeLogs(30, "secret log");
  Start();
  const TLogin L = Login();
  ASSERT_FALSE(L.Token.empty());
  const struct {
    std::string Doc, Body;
  } Tries[] = {{"logscleanup.php", ""},
               {"logscleanup.php?recount=1", ""},
               {"logscleanup.php", "recount=1"},
               {MarkerDoc(), ""},
               {"quorvanta_logs/B%20-%201.log", ""},
               {"cleanup_%2A.log", "x=1"},
               {"cleanup_B%20-%20%2A.log", "token="},
               {"get_global_variables", ""},
               {"parseftpurl?ftp://u:p@h/", ""},
               {"parsestoragepath?x", ""}};
  for (const auto& T : Tries) {
    const THttpAnswer A = Http(Url(T.Doc), T.Body, L.Cookie);
    EXPECT_FALSE(A.Has(L.Token)) << T.Doc << ": " << A.Body;
    EXPECT_FALSE(A.Has("secret log")) << T.Doc;
    EXPECT_TRUE(A.Body == SessionExpiredReply || A.Body == "<html>Invalid session")
        << T.Doc << ": " << A.Body;
  }
  std::this_thread::sleep_for(300ms); // a clean-up would have begun by now
  EXPECT_EQ(LogsLeft(), 30u);

  // With the page's token the log pages open, and no count was started.
  const std::string Token = "token: " + L.Token;
  EXPECT_TRUE(HttpWith(Url("logscleanup.php"), {Token}, "", L.Cookie)
                  .Has("The log files have not been counted yet."));
  EXPECT_EQ(HttpWith(Url("quorvanta_logs/B%20-%201.log"), {Token}, "", L.Cookie).Body,
            "secret log");
  char* Form = curl_easy_escape(nullptr, L.Token.c_str(), int(L.Token.size()));
  EXPECT_TRUE(Http(Url("logscleanup.php"), "token=" + std::string(Form), L.Cookie).Has("Welcome"));
  curl_free(Form);
}

// Beside the token, a state change must not come from a page of another
// origin (another port of this machine is one).
TEST_F(WebServer, ARequestFromAPageOfAnotherOriginIsRefused) {
  Start();
  SchedulerCommands = 0;
  WebServ.SchedulerCommand = &CountedCommand;
  const TLogin L = Login();
  const std::string Own = "http://127.0.0.1:" + std::to_string(Port),
                    Other = "http://127.0.0.1:" + std::to_string(Port + 1);
  const struct {
    std::string Header;
    long Code;
  } Rows[] = {{"Origin: " + Other, 403},
              {"Origin: null", 403},
              {"Origin: http://localhost:" + std::to_string(Port), 403},
              {"Origin: https://127.0.0.1:" + std::to_string(Port), 403},
              {"Referer: " + Other + "/attack.html", 403},
              {"Origin: " + Own, 200},
              {"Referer: " + Own + "/index.html", 200},
              {"X-None: 1", 200}};
  int Done = 0;
  for (const auto& R : Rows) {
    const THttpAnswer A = HttpWith(Url("post_runscheduler.php"), {R.Header}, Json(L), L.Cookie);
    EXPECT_EQ(A.Code, R.Code) << R.Header;
    Done += R.Code == 200;
    EXPECT_EQ(SchedulerCommands.load(), Done) << R.Header;
  }
  // Nor does a login from there start a session.
  const THttpAnswer Lured = HttpWith(Url("post_applogin.php"), {"Origin: " + Other},
                                     "login=admin&password=s3cret%20pass");
  EXPECT_EQ(Lured.Code, 403);
  EXPECT_EQ(HeaderOf(Lured, "Set-Cookie"), "");
}

// The key's cookie reaches the status page from a page of any port of this
// machine: the cookie alone reads nothing, every read needs the page's token
// too, as the page's own links carry it.
TEST_F(WebStatusPage, TheKeysCookieAloneReadsNothing) {
  MakeLogs(2, "secret log");
  ASSERT_NO_FATAL_FAILURE(StartStatus());
  const THttpAnswer Page = Http(StatusRead(""), "", StatusCookie);
  ASSERT_TRUE(Page.Has("Command Line: ")) << Page.Body;
  for (const char* Link : {"logfiles.php", "threadreport.php"})
    EXPECT_TRUE(Page.Has("HREF=\"" + std::string(Link) + "?token=" + StatusToken + "\""))
        << Page.Body;
  const THttpAnswer Files = Http(StatusRead("logfiles.php"), "", StatusCookie);
  EXPECT_TRUE(Files.Has("quorvanta_logs/B%20-%201.log?token=" + StatusToken)) << Files.Body;
  const struct {
    std::string Doc, Secret;
  } Reads[] = {{"", "Command Line: "},
               {"logfiles.php", "B - 1.log"},
               {"threadreport.php", "Thread Report"},
               {"quorvanta_logs/B%20-%201.log", "secret log"}};
  for (const auto& R : Reads) {
    const THttpAnswer Read = Http(StatusRead(R.Doc), "", StatusCookie);
    EXPECT_EQ(Read.Code, 200) << R.Doc;
    EXPECT_TRUE(Read.Has(R.Secret)) << R.Doc << ": " << Read.Body;
    for (const std::string& Url :
         {StatusUrl(R.Doc), StatusUrl(R.Doc + "?token=wrong"), StatusUrl(R.Doc + "?token=")}) {
      const THttpAnswer A = Http(Url, "", StatusCookie);
      EXPECT_EQ(A.Code, 403) << Url;
      EXPECT_FALSE(A.Has(R.Secret)) << Url << ": " << A.Body;
      EXPECT_FALSE(A.Has(StatusToken)) << Url;
    }
    // Nor does the token without the key's cookie.
    EXPECT_EQ(Http(StatusRead(R.Doc)).Code, 403) << R.Doc;
    // A posted form brings the token as the commands' forms do.
    EXPECT_TRUE(Http(StatusUrl(R.Doc), "token=" + StatusToken, StatusCookie).Has(R.Secret))
        << R.Doc;
  }
}

TEST_F(WebStatusPage, ItsCommandsNeedThePagesTokenAndItsOwnOrigin) {
  ASSERT_NO_FATAL_FAILURE(StartStatus());
  const THttpAnswer Page = Http(StatusRead(""), "", StatusCookie);
  ASSERT_TRUE(Page.Has("terminatewebserver.php")) << Page.Body;
  const std::string Token = Match(Page.Body, "name=\"token\" value=\"([^\"]+)\"");
  ASSERT_FALSE(Token.empty()) << Page.Body;
  EXPECT_NE(Token, Status.Key());
  const std::string Doc = "terminatewebserver.php",
                    Other = "Origin: http://127.0.0.1:" + std::to_string(Status.Port() + 1);
  EXPECT_EQ(Http(StatusUrl(Doc), "x=1", StatusCookie).Code, 403);
  EXPECT_EQ(Http(StatusUrl(Doc), "token=wrong", StatusCookie).Code, 403);
  EXPECT_EQ(Http(StatusUrl(Doc), "token=" + Token).Code, 403); // no key
  EXPECT_EQ(HttpWith(StatusUrl(Doc), {Other}, "token=" + Token, StatusCookie).Code, 403);
  EXPECT_EQ(SchedulerCommands.load(), 0);
  const THttpAnswer Done = Http(StatusUrl(Doc), "token=" + Token, StatusCookie);
  EXPECT_TRUE(Done.Has("Web server terminate command issued.")) << Done.Body;
  EXPECT_EQ(SchedulerCommands.load(), 1);
}

// A browser logged in to the GUI and its status page opens a page another
// user serves on another port of this machine; the browser sends that
// page's requests with both cookies, and neither server does what they ask.
TEST_F(WebStatusPage, APageOnAnotherPortOfThisMachineDrivesNeitherTheGuiNorTheStatusPage_Slow) {
  MakeLogs(30, "x");
  ASSERT_NO_FATAL_FAILURE(StartStatus());
  Configure("IP1=127.0.0.1\r\nPort1=" + std::to_string(Port) +
            "\r\nUsername=admin\r\nPassword=s3cret pass\r\n");
  ASSERT_NE(StartInternalWebServer().find(u"Web server started"), UnicodeString::npos);

  // The clean-up page first, as it takes over a finished count that would
  // hold the clean-up back.
  const std::string Attack =
      "<!DOCTYPE html><title>waiting</title><script>\n"
      "const send = (url, method) => fetch(url, { method, mode: 'no-cors', credentials: "
      "'include', body: method === 'POST' ? new URLSearchParams({ x: '1' }) : undefined })"
      ".catch(() => {});\n"
      "(async () => {\n"
      "  await send('" +
      Url("logscleanup.php") + "', 'GET');\n  await send('" + Url("cleanup_%2A.log") +
      "', 'POST');\n  await send('" + StatusUrl("terminatewebserver.php") +
      "', 'POST');\n  document.title = 'sent';\n})();\n</script>";
  THttpServer Other;
  const uint16_t OtherPort = FreeLocalPort();
  THttpServerSettings S;
  S.Bindings = {{"127.0.0.1", OtherPort}};
  Other.Start(S, [&](const THttpServerRequest&, THttpServerReply& R) { R.Body = Attack; });

  peers::TBrowser B;
  ASSERT_NO_FATAL_FAILURE(BrowserLogsIn(B, "s3cret pass"));
  ASSERT_FALSE(B.WaitFor("#profiles-view").empty());
  ASSERT_TRUE(B.Go(StatusUrl("?key=" + Status.Key())));
  ASSERT_NE(B.Script("return document.body.innerHTML").find("terminatewebserver"),
            std::string::npos);
  // The page's links open as its user expects.
  ASSERT_TRUE(B.Click("a[href^='logfiles.php']"));
  EXPECT_TRUE(B.WaitForText("body", "B - 29.log"));

  ASSERT_TRUE(B.Go("http://127.0.0.1:" + std::to_string(OtherPort) + "/"));
  std::string Title;
  for (int I = 0; I < 600 && Title != "\"sent\""; ++I) {
    Title = B.Script("return document.title");
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(Title, "\"sent\"");
  std::this_thread::sleep_for(500ms); // a clean-up would have begun by now
  EXPECT_EQ(LogsLeft(), 30u);
  EXPECT_EQ(SchedulerCommands.load(), 0);
}
