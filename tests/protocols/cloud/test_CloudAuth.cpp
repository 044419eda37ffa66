// Interactive authorisation: the loopback callback server takes only the
// redirect that carries the flow's state, listens on 127.0.0.1 alone and
// stops; the code is exchanged at a real OAuth 2 server (oauth2-mock-server)
// and the tokens land in the vault; failures, time-outs and stops end the
// flow; the browser is started with the URL as one argument, or the URL is
// printed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "Basics.h"
#include "CloudAuth.h"
#include "CloudTestSupport.h"
#include "CloudTokens.h"
#include "QVIniFiles.h"
#include "QVUtilsSettings.h"
#include "RunCommand.h"
#include "TestSupport.h"
#include "peers/OAuthServers.h"

namespace {

using namespace cloud_test;

// A drive of an OAuth 2 service whose authorisation server is the test's.
class TAuthDrive : public TTestDrive {
public:
  TAuthDrive(TCloudProtocolLink* Link, const std::string& Issuer, const char* Account)
      : TTestDrive(Link), FIssuer(UTF8Decode(Issuer)) {
    RC_INI_PROT_SECTION = UTF8Decode(Account);
    FCallBackPort = 0;
    SetAppKey(u"qv-test-client");
  }
  ~TAuthDrive() override { StopLocalAuthServer(); }
  // The storage's flow, not the recording stubs of the test drive.
  void DoAuth(bool AutoOpenURL) override { TCustomCloudStorage::DoAuth(AutoOpenURL); }
  bool AuthCompleted() override { return TCustomCloudStorage::AuthCompleted(); }
  void CancelAuth() override { TCustomCloudStorage::CancelAuth(); }

  UnicodeString DetermineAuthURLandCallbackURL() override {
    if (Relay) FAuthMode = amViaWebServer;
    FCallBackURL = u"http://localhost:" + IntToStr(FCallBackPort) + u"/";
    TCustomCloudStorage::DetermineAuthURLandCallbackURL();
    return FIssuer + u"/authorize?response_type=code&client_id=" + GetAppKey() + u"&redirect_uri=" +
           URLEncode(FCallBackURL) + u"&scope=" + Scope + u"&state=" + UTF8Decode(FAuthState) +
           u"&code_challenge_method=S256&code_challenge=" +
           UTF8Decode(PKCEChallengeS256(ForeignChallenge ? NewAuthRandomText() : FPKCEVerifier));
  }
  void ProcessOAuthGetCommand(void*, void* Request, void* Response) override {
    ProcessOAuth2Callback(this, *static_cast<TAuthCallbackRequest*>(Request),
                          *static_cast<TAuthCallbackResponse*>(Response));
  }
  void ProcessOAuthCode(const AnsiString& Code) override {
    ExchangeOAuth2Code(this, FIssuer, u"/token", Code);
  }

  UnicodeString FIssuer;
  UnicodeString Scope = u"files";
  bool Relay = false;
  // The authorisation carries the challenge of another verifier.
  bool ForeignChallenge = false;
};

// What the browser (curl) got: the status and the page.
struct TBrowserAnswer {
  int Status = 0;
  std::string Page;
};

// Plays the browser: curl fetches URL (following the service's redirect to
// the callback) with Method.
TBrowserAnswer Browse(const TempDir& T, const std::string& URL, const char* Method = "GET") {
  TPreparedCommand C;
  C.Argv = {
      "curl", "-s",           "-L", "-X", Method, "--max-time", "20", "-o", T.File("page.html"),
      "-w",   "%{http_code}", URL};
  std::vector<std::string> Out;
  const TCommandResult R = RunCommandAndWait(C, nullptr, &Out);
  TBrowserAnswer A;
  EXPECT_TRUE(R.Started && R.Finished) << "curl did not run";
  std::string All;
  for (const std::string& L : Out)
    All += L;
  A.Status = std::atoi(All.c_str());
  A.Page = ReadFileText(T.File("page.html"));
  return A;
}

bool Connects(const char* Address, uint16_t Port) {
  sockaddr_storage Ss{};
  socklen_t Len = 0;
  auto* S4 = reinterpret_cast<sockaddr_in*>(&Ss);
  auto* S6 = reinterpret_cast<sockaddr_in6*>(&Ss);
  if (inet_pton(AF_INET, Address, &S4->sin_addr) == 1) {
    S4->sin_family = AF_INET;
    S4->sin_port = htons(Port);
    Len = sizeof *S4;
  } else {
    inet_pton(AF_INET6, Address, &S6->sin6_addr);
    S6->sin6_family = AF_INET6;
    S6->sin6_port = htons(Port);
    Len = sizeof *S6;
  }
  const int Fd = ::socket(Ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (Fd < 0) return false;
  const bool Ok = ::connect(Fd, reinterpret_cast<sockaddr*>(&Ss), Len) == 0;
  ::close(Fd);
  return Ok;
}

// Polls AuthCompleted as the authentication check does, for at most Ms.
bool CompletesWithin(TAuthDrive& D, int Ms) {
  const auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms);
  while (std::chrono::steady_clock::now() < End) {
    if (D.AuthCompleted()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string CallbackURL(TAuthDrive& D, const std::string& Query) {
  return "http://127.0.0.1:" + std::to_string(D.FCallBackPort) + "/" + Query;
}

class CloudAuth : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    Dir = new TempDir("cloudauth-server");
    Server = new peers::TOAuth2MockServer;
    ServerError = new std::string;
    if (!Server->Start(Dir->path(), *ServerError)) {
      delete Server;
      Server = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete Server;
    Server = nullptr;
    delete ServerError;
    delete Dir;
  }
  void SetUp() override {
    ASSERT_NE(Server, nullptr) << *ServerError;
    ::mkdir(T.File("locks").c_str(), 0700);
    Locks = std::make_unique<EnvVarScope>("QUORVANTA_LOCK_FOLDER", T.File("locks").c_str());
    QVUseIniWrite = new TQVIniFile(UTF8Decode(Ini));
    QVUseIniRead = nullptr;
  }
  void TearDown() override {
    DoneQVUtilsSettings();
    // Reads took the same object: no later test may read through it.
    QVUseIniWrite = QVUseIniRead = nullptr;
  }
  // A drive of an account of its own (the vault lives as long as the
  // process).
  std::unique_ptr<TAuthDrive> Drive(const char* Account) {
    return std::make_unique<TAuthDrive>(&Link, Server->Origin(), Account);
  }

  static TempDir* Dir;
  static peers::TOAuth2MockServer* Server;
  static std::string* ServerError;
  TempDir T{"cloudauth"};
  std::string Ini = T.File("config.ini");
  std::unique_ptr<EnvVarScope> Locks;
  EnvVarScope NoDisplay{"DISPLAY", nullptr}, NoWayland{"WAYLAND_DISPLAY", nullptr};
  TRecordingLink Link;
};
TempDir* CloudAuth::Dir = nullptr;
peers::TOAuth2MockServer* CloudAuth::Server = nullptr;
std::string* CloudAuth::ServerError = nullptr;

TEST(CloudAuthPieces, PKCEQueriesAndStatesMatchTheirKnownForms) {
  // The example of the PKCE standard (RFC 7636, appendix B).
  EXPECT_EQ(PKCEChallengeS256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  using P = std::vector<std::pair<std::string, std::string>>;
  const struct {
    const char* Query;
    P Pairs;
  } Cases[] = {
      {"code=a%2Fb&state=x+y", {{"code", "a/b"}, {"state", "x y"}}},
      {"&&code=&flag&x=%41%zz%4", {{"code", ""}, {"flag", ""}, {"x", "A%zz%4"}}},
      {"", {}},
      {"%73tate=1", {{"state", "1"}}},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(ParseURLQuery(C.Query), C.Pairs) << C.Query;
  const AnsiString A = NewAuthRandomText(), B = NewAuthRandomText();
  EXPECT_EQ(A.size(), 43u);
  EXPECT_NE(A, B);
  EXPECT_EQ(A.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(MaskAuthState(u"http://s/a?x=1&state=abc&code_challenge=def&mystate=z"),
            u"http://s/a?x=1&state=*****&code_challenge=*****&mystate=z");
}

TEST_F(CloudAuth, OnlyTheRedirectWithTheFlowsStateIsTakenAndItsTokensGoToTheVault) {
  auto D = Drive("AuthFlowOne");
  D->DoAuth(false);
  ASSERT_FALSE(D->NotifyAuthURL.empty());
  const uint16_t Port = static_cast<uint16_t>(D->FCallBackPort);
  ASSERT_NE(Port, 0);
  EXPECT_NE(D->NotifyAuthURL.find(u"redirect_uri=http%3A%2F%2Flocalhost%3A" + IntToStr(Port)),
            UnicodeString::npos)
      << UTF8Encode(D->NotifyAuthURL);
  EXPECT_TRUE(D->InOAuth);
  // Loopback IPv4 only: neither another loopback address nor IPv6.
  EXPECT_TRUE(Connects("127.0.0.1", Port));
  EXPECT_FALSE(Connects("127.0.0.2", Port));
  EXPECT_FALSE(Connects("::1", Port));

  const std::string State = D->FAuthState;
  const struct {
    const char* Method;
    std::string Query;
    int Status;
  } Refused[] = {
      {"GET", "?code=stolen", 400},
      {"GET", "?code=stolen&state=", 400},
      {"GET", "?code=stolen&state=wrong", 400},
      {"GET", "?code=stolen&state=" + State + "x", 400},
      {"GET", "?code=stolen&state=" + State.substr(1), 400},
      {"GET", "favicon.ico", 400},
      {"POST", "?code=stolen&state=" + State, 405},
  };
  for (const auto& R : Refused) {
    const TBrowserAnswer A = Browse(T, CallbackURL(*D, R.Query), R.Method);
    EXPECT_EQ(A.Status, R.Status) << R.Method << " " << R.Query;
    EXPECT_FALSE(D->AuthCompleted()) << R.Query;
  }
  EXPECT_TRUE(D->GetToken_Access().empty());
  EXPECT_TRUE(Connects("127.0.0.1", Port)) << "a refused request must not end the wait";

  // The user's consent: the service redirects the browser to the callback.
  const TBrowserAnswer A = Browse(T, UTF8Encode(D->NotifyAuthURL));
  EXPECT_EQ(A.Status, 200) << A.Page;
  EXPECT_NE(A.Page.find("Authorisation complete"), std::string::npos) << A.Page;
  ASSERT_TRUE(CompletesWithin(*D, 5000));
  EXPECT_FALSE(D->InOAuth);
  EXPECT_FALSE(Connects("127.0.0.1", Port)) << "the server must stop after its one request";

  // The tokens are the vault's: another drive of the account reads them
  // from the owner-only configuration, which holds them scrambled.
  const std::string Access = UTF8Encode(D->GetToken_Access());
  const std::string Refresh = UTF8Encode(D->GetToken_Refresh());
  EXPECT_GT(Access.size(), 20u);
  EXPECT_FALSE(Refresh.empty());
  CloudTokenVault()->GetCloudTokens(u"AuthFlowOne")->LoadTokens();
  EXPECT_EQ(UTF8Encode(Drive("AuthFlowOne")->GetToken_Access()), Access);
  const std::string Stored = ReadFileText(Ini);
  EXPECT_EQ(Stored.find(Access.substr(0, 40)), std::string::npos);
  EXPECT_EQ(Stored.find(Refresh), std::string::npos);
  struct stat St {};
  ASSERT_EQ(::stat(Ini.c_str(), &St), 0);
  EXPECT_EQ(St.st_mode & 077, 0u);
  // No log line shows the code, the state or a token.
  for (const std::string& L : Link.LogLines()) {
    EXPECT_EQ(L.find(State), std::string::npos) << L;
    EXPECT_EQ(L.find(Access.substr(0, 40)), std::string::npos) << L;
    EXPECT_EQ(L.find(Refresh), std::string::npos) << L;
  }
  EXPECT_TRUE(Link.Logged("OAuth Get with params code, state"));
  EXPECT_TRUE(Link.Logged(
      "Authorisation callback refused: it does not carry the state of this authorisation"));
}

TEST_F(CloudAuth, ACallbackThatBringsNoTokenFailsTheFlowAtOnce) {
  // The service's refusal, a redirect without a code, the exchange refused
  // (the authorisation's PKCE challenge is not the verifier's).
  const struct {
    const char* Account;
    const char* Query; // empty: through the service's authorisation page
    const char* Message;
  } Cases[] = {
      {"AuthDenied", "?error=access_denied&error_description=The+user+denied+access",
       "Cloud authentication failed: The user denied access"},
      {"AuthDeniedBare", "?error=access_denied", "Cloud authentication failed: access_denied"},
      {"AuthNoCode", "?scope=files", "Cloud authentication failed: the service sent no"},
      {"AuthBadVerifier", "", "Cloud authentication failed: code_verifier provided does not match"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Account);
    auto D = Drive(C.Account);
    D->ForeignChallenge = !*C.Query;
    D->DoAuth(false);
    const uint16_t Port = static_cast<uint16_t>(D->FCallBackPort);
    TBrowserAnswer A;
    if (*C.Query) {
      A = Browse(T, CallbackURL(*D, std::string(C.Query) + "&state=" + D->FAuthState));
    } else {
      A = Browse(T, UTF8Encode(D->NotifyAuthURL));
    }
    EXPECT_EQ(A.Status, 400);
    EXPECT_NE(A.Page.find("Authorisation failed"), std::string::npos) << A.Page;
    std::string Raised;
    const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (Raised.empty() && std::chrono::steady_clock::now() < End) {
      try {
        EXPECT_FALSE(D->AuthCompleted());
      } catch (const EQVFTPError& E) {
        Raised = UTF8Encode(E.Message());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(Raised.rfind(C.Message, 0), 0u) << Raised;
    EXPECT_TRUE(D->GetToken_Access().empty());
    EXPECT_FALSE(D->InOAuth);
    EXPECT_FALSE(Connects("127.0.0.1", Port));
  }
}

std::atomic<bool> HostAborts{false};

// The authentication check of a job as it runs: the URL shown in the status
// line, the user signing in at it while the check waits; then a job whose
// user never comes and that the host stops.
TEST_F(CloudAuth, TheAuthenticationCheckWaitsForTheUserAndAStopLeavesNothingListening) {
  auto D = Drive("AuthChecked");
  D->cCannotRefreshTokens = true;
  D->TestAnswer = false;
  std::thread User([&] {
    const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string URL;
    while (URL.empty() && std::chrono::steady_clock::now() < End) {
      for (const std::string& S : Link.StatusLines())
        if (S.rfind("Visit Auth URL: ", 0) == 0) URL = S.substr(16);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!URL.empty()) Browse(T, URL);
  });
  D->CheckAuthentication();
  User.join();
  EXPECT_FALSE(D->GetToken_Access().empty());
  EXPECT_TRUE(Link.Logged("Connect Successful"));
  EXPECT_FALSE(Connects("127.0.0.1", static_cast<uint16_t>(D->FCallBackPort)));

  auto S = Drive("AuthCheckStopped");
  S->cCannotRefreshTokens = true;
  S->TestAnswer = false;
  HostAborts = false;
  TCloudHost::AbortRequested = [] { return HostAborts.load(); };
  std::thread Stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    HostAborts = true;
  });
  const auto Start = std::chrono::steady_clock::now();
  try {
    S->CheckAuthentication();
    ADD_FAILURE() << "connected without a user";
  } catch (const ECloudException& E) {
    EXPECT_EQ(UTF8Encode(E.Message()),
              "Cloud Connect Failed - Please Run Job Manually in Foreground To Authenticate");
  }
  Stopper.join();
  TCloudHost::AbortRequested = nullptr;
  EXPECT_LT(SecondsSince(Start), 3);
  EXPECT_NE(S->FCallBackPort, 0);
  EXPECT_FALSE(Connects("127.0.0.1", static_cast<uint16_t>(S->FCallBackPort)));
  EXPECT_FALSE(S->InOAuth);
}

TEST_F(CloudAuth, ATimeOutOrAStopEndsTheWaitAndNothingListensAfterIt) {
  auto D = Drive("AuthTimeOut");
  D->FAuthTimeoutSeconds = 1;
  D->DoAuth(false);
  const uint16_t Port = static_cast<uint16_t>(D->FCallBackPort);
  const auto Start = std::chrono::steady_clock::now();
  std::string Raised;
  while (Raised.empty() && SecondsSince(Start) < 5) {
    try {
      D->AuthCompleted();
    } catch (const EQVFTPError& E) {
      Raised = UTF8Encode(E.Message());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(Raised, "Cloud authentication timed out");
  EXPECT_LT(SecondsSince(Start), 3);
  EXPECT_FALSE(D->InOAuth);
  EXPECT_FALSE(Connects("127.0.0.1", Port));

  // A stop (the authentication check's CancelAuth on abort), even with a
  // browser connection open that sends nothing.
  auto S = Drive("AuthStopped");
  S->DoAuth(false);
  const uint16_t Port2 = static_cast<uint16_t>(S->FCallBackPort);
  const int Idle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  A.sin_port = htons(Port2);
  ASSERT_EQ(::connect(Idle, reinterpret_cast<sockaddr*>(&A), sizeof A), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto Stop = std::chrono::steady_clock::now();
  S->CancelAuth();
  EXPECT_LT(SecondsSince(Stop), 1.5);
  ::close(Idle);
  EXPECT_FALSE(S->InOAuth);
  EXPECT_FALSE(Connects("127.0.0.1", Port2));
  // A new flow of the same storage may start after the stop.
  S->DoAuth(false);
  EXPECT_TRUE(Connects("127.0.0.1", static_cast<uint16_t>(S->FCallBackPort)));
}

TEST_F(CloudAuth, FlowsThatCannotStartFailClearly) {
  auto D = Drive("AuthTwice");
  D->DoAuth(false);
  try {
    D->DoAuth(false);
    ADD_FAILURE() << "a second flow of a storage started";
  } catch (const EInternetError& E) {
    EXPECT_EQ(UTF8Encode(E.Message()),
              "Cannot authenticate with cloud service - please cancel previous authentication "
              "process first or restart the program.");
  }
  EXPECT_TRUE(D->InOAuth) << "the first flow runs on";

  auto K = Drive("AuthNoKey");
  K->SetAppKey(u"");
  try {
    K->DoAuth(false);
    ADD_FAILURE() << "a flow without an application key started";
  } catch (const Exception& E) {
    EXPECT_EQ(UTF8Encode(E.Message()), "Missing application key");
  }

  // The web relay is no part of this program: a drive that asks for it
  // is told so, and no flow is left running.
  auto R = Drive("AuthRelay");
  R->Relay = true;
  try {
    R->DoAuth(false);
    ADD_FAILURE() << "a relay flow started";
  } catch (const EInternetError& E) {
    EXPECT_NE(UTF8Encode(E.Message()).find("loopback"), std::string::npos);
  }
  EXPECT_FALSE(R->InOAuth);

  // A callback URL that is not this computer's (neither "localhost" nor
  // 127.0.0.1) gets no server.
  struct TPlain : TAuthDrive {
    using TAuthDrive::TAuthDrive;
    UnicodeString DetermineAuthURLandCallbackURL() override {
      FCallBackURL = u"http://192.0.2.1:8889/";
      return u"http://127.0.0.1:1/authorize";
    }
  } Plain(&Link, Server->Origin(), "AuthNoServer");
  Plain.DoAuth(false);
  EXPECT_EQ(Plain.FAuthMode, amAuthForm);
  EXPECT_FALSE(Plain.AuthCompleted());

  // One on 127.0.0.1 is this computer's, as "localhost" is: it is served.
  struct TByAddress : TAuthDrive {
    using TAuthDrive::TAuthDrive;
    UnicodeString DetermineAuthURLandCallbackURL() override {
      const UnicodeString U = TAuthDrive::DetermineAuthURLandCallbackURL();
      FCallBackURL = u"http://127.0.0.1:" + IntToStr(FCallBackPort) + u"/";
      return U;
    }
  } ByAddress(&Link, Server->Origin(), "AuthByAddress");
  ByAddress.DoAuth(false);
  EXPECT_EQ(ByAddress.FAuthMode, amViaLocalHTTPServer);
  EXPECT_NE(ByAddress.FCallBackPort, 0);
  ByAddress.CancelAuth();
}

TEST_F(CloudAuth, ABusyPortMovesTheServerAndTheURLsAndTheTopOfTheRangeFails) {
  const int Busy = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(Busy, reinterpret_cast<sockaddr*>(&A), sizeof A), 0);
  ASSERT_EQ(::listen(Busy, 1), 0);
  socklen_t L = sizeof A;
  ::getsockname(Busy, reinterpret_cast<sockaddr*>(&A), &L);
  const int Taken = ntohs(A.sin_port);
  auto D = Drive("AuthBusyPort");
  D->FCallBackPort = Taken;
  D->DoAuth(false);
  EXPECT_GT(D->FCallBackPort, Taken);
  EXPECT_LE(D->FCallBackPort, Taken + 3 * 999) << "moves by at most 999 a step";
  EXPECT_NE(D->NotifyAuthURL.find(u"localhost%3A" + IntToStr(D->FCallBackPort)),
            UnicodeString::npos);
  EXPECT_TRUE(Connects("127.0.0.1", static_cast<uint16_t>(D->FCallBackPort)));
  ::close(Busy);

  // The last port taken: every try goes beyond the range.
  const int Top = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  A.sin_port = htons(65535);
  const bool Held =
      ::bind(Top, reinterpret_cast<sockaddr*>(&A), sizeof A) == 0 && ::listen(Top, 1) == 0;
  (void)Held; // taken by another program, it is busy all the same
  auto E = Drive("AuthTopPort");
  E->FCallBackPort = 65535;
  try {
    E->DoAuth(false);
    ADD_FAILURE() << "a server started above the port range";
  } catch (const EInternetError& X) {
    EXPECT_EQ(UTF8Encode(X.Message())
                  .rfind("Cannot find a free port to use for the temporary authentication web "
                         "server. Last Error: ",
                         0),
              0u)
        << UTF8Encode(X.Message());
  }
  EXPECT_FALSE(E->InOAuth);
  ::close(Top);
}

TEST_F(CloudAuth, TheBrowserGetsTheURLAsOneArgumentOrTheURLIsPrinted) {
  // The console of this thread into a file.
  const std::string ConsoleFile = T.File("console.txt");
  const int Fd = ::open(ConsoleFile.c_str(), O_CREAT | O_RDWR | O_TRUNC | O_CLOEXEC, 0600);
  const int Old = SetConsoleOutputHandle(Fd);
  const bool WasMain = IsMainThread;
  IsMainThread = true;
  const std::string Opener = WriteArgvScript(T);
  const std::string Failing = T.File("failing.sh");
  WriteFileText(Failing, "#!/bin/sh\nexit 3\n");
  ::chmod(Failing.c_str(), 0755);

  // With a display: the opener gets the URL, '&' and all, as one argument.
  {
    EnvVarScope Display("DISPLAY", ":99");
    auto D = Drive("AuthBrowser");
    D->FBrowserCommand = UTF8Decode(Opener);
    D->DoAuth(true);
    EXPECT_TRUE(D->NotifyAuthURL.empty());
    const std::vector<std::string> Args = ArgvWritten(T);
    ASSERT_EQ(Args.size(), 1u);
    EXPECT_EQ(Args[0].rfind(Server->Origin() + "/authorize?response_type=code&", 0), 0u) << Args[0];
    EXPECT_NE(Args[0].find("&state=" + D->FAuthState), std::string::npos);
    // A job without a user opens nothing: the URL is for the status line.
    ::unlink(T.File("argv.out").c_str());
    auto U = Drive("AuthBrowserUnattended");
    U->FBrowserCommand = UTF8Decode(Opener);
    U->DoAuth(false);
    EXPECT_FALSE(U->NotifyAuthURL.empty());
    EXPECT_NE(::access(T.File("argv.out").c_str(), F_OK), 0);
  }
  EXPECT_EQ(ReadFileText(ConsoleFile).find("Please open"), std::string::npos);

  // Without a display (the opener is not run), or when the opener fails:
  // the URL is printed, in lines of at most 255 characters.
  for (const std::string& Cmd : {Opener, Failing}) {
    SCOPED_TRACE(Cmd);
    ::unlink(T.File("argv.out").c_str());
    std::optional<EnvVarScope> Wayland;
    if (Cmd == Failing) Wayland.emplace("WAYLAND_DISPLAY", "wayland-9");
    auto D = Drive(Cmd == Opener ? "AuthNoDisplay" : "AuthFailingOpener");
    D->FBrowserCommand = UTF8Decode(Cmd);
    D->Scope = UnicodeString(300, u's');
    ::ftruncate(Fd, 0);
    ::lseek(Fd, 0, SEEK_SET);
    D->DoAuth(true);
    EXPECT_FALSE(::access(T.File("argv.out").c_str(), F_OK) == 0 && Cmd == Opener)
        << "the opener ran without a display";
    const std::string Text = ReadFileText(ConsoleFile);
    const size_t P = Text.find("Please open the following URL in a browser:\n");
    ASSERT_NE(P, std::string::npos) << Text;
    std::string Joined;
    size_t S = Text.find('\n', P) + 1;
    int Lines = 0;
    while (S < Text.size()) {
      const size_t E = Text.find('\n', S);
      const std::string Line = Text.substr(S, E - S);
      EXPECT_LE(Line.size(), 255u);
      Joined += Line;
      ++Lines;
      S = E + 1;
    }
    EXPECT_EQ(Joined, UTF8Encode(D->DetermineAuthURLandCallbackURL()));
    EXPECT_GE(Lines, 2);
  }
  IsMainThread = WasMain;
  SetConsoleOutputHandle(Old);
  ::close(Fd);
}

} // namespace
