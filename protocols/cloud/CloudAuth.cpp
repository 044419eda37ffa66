#include "CloudAuth.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "Basics.h"
#include "CloudHost.h"
#include "CloudSession.h"
#include "CloudStorage.h"
#include "CloudTokens.h"
#include "DateUtils.h"
#include "IEDproc.h"
#include "QVNiftyClasses.h"
#include "QVSHA256Utils.h"
#include "RemotePaths.h"
#include "RunCommand.h"

namespace {

constexpr const char kRelayMissing[] =
    "Authorisation through the web relay is not available in this program: the drive must use "
    "the loopback callback (a callback URL on localhost)";

int HexValue(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

std::string PercentDecode(const std::string& S) {
  std::string R;
  R.reserve(S.size());
  for (size_t I = 0; I < S.size(); ++I) {
    if (S[I] == '+') {
      R += ' ';
    } else if (S[I] == '%' && I + 2 < S.size() && HexValue(S[I + 1]) >= 0 &&
               HexValue(S[I + 2]) >= 0) {
      R += static_cast<char>(HexValue(S[I + 1]) * 16 + HexValue(S[I + 2]));
      I += 2;
    } else {
      R += S[I];
    }
  }
  return R;
}

AnsiString FormEncode(const AnsiString& S) {
  return PercentEncodeWhere(S, [](unsigned char C) { return !UrlUnreserved(C); });
}

AnsiString Base64Url(const void* P, int32_t N) {
  AnsiString B = Base64EncodeBuffer(P, N);
  AnsiString R;
  for (char C : B)
    if (C == '+')
      R += '-';
    else if (C == '/')
      R += '_';
    else if (C != '=')
      R += C;
  return R;
}

// Compares without an early end, so the time of a refusal tells nothing of
// how much of the state was right.
bool SameSecret(const std::string& A, const std::string& B) {
  if (A.size() != B.size() || A.empty()) return false;
  unsigned char D = 0;
  for (size_t I = 0; I < A.size(); ++I)
    D |= static_cast<unsigned char>(A[I] ^ B[I]);
  return D == 0;
}

std::string Page(const std::string& Title, const std::string& Text) {
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + EscapeHtmlText(Title) +
         "</title></head><body><h1>" + EscapeHtmlText(Title) + "</h1><p>" + EscapeHtmlText(Text) +
         "</p></body></html>\n";
}

const char* ReasonOf(int Status) {
  switch (Status) {
  case 200:
    return "OK";
  case 400:
    return "Bad Request";
  case 404:
    return "Not Found";
  case 405:
    return "Method Not Allowed";
  case 410:
    return "Gone";
  default:
    return Status >= 500 ? "Internal Server Error" : "Error";
  }
}

} // namespace

// ---------------------------------------------------------------------------
// The loopback callback server: listens on 127.0.0.1 only, answers each
// connection on a thread of its own (a browser's idle pre-connection never
// holds up the real request), hands the one request that carries the
// flow's state to the drive and then stops listening.

class TLocalAuthServer : public TObject {
public:
  explicit TLocalAuthServer(TCustomCloudStorage* Drive) : FDrive(Drive) {}
  ~TLocalAuthServer() override { Deactivate(); }

  // Binds 127.0.0.1:Port (0: a free port the kernel picks) and listens;
  // false with Error when the port cannot be had.
  bool Activate(int32_t Port, const AnsiString& State, std::string& Error) {
    Deactivate();
    const int Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (Fd < 0) {
      Error = std::strerror(errno);
      return false;
    }
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    A.sin_port = htons(static_cast<uint16_t>(Port));
    if (::bind(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 || ::listen(Fd, 16) != 0) {
      Error = std::strerror(errno);
      ::close(Fd);
      return false;
    }
    socklen_t L = sizeof A;
    ::getsockname(Fd, reinterpret_cast<sockaddr*>(&A), &L);
    FPort = ntohs(A.sin_port);
    FListen = Fd;
    FState = State;
    FTaken = false;
    FHandled = false;
    FStop = false;
    {
      std::lock_guard<std::mutex> G(FMutex);
      FFailure.clear();
    }
    return true;
  }

  // Starts answering connections (after the drive has its final URLs).
  void Serve() {
    FAcceptThread = std::thread([this] { AcceptLoop(); });
  }

  // Stops listening and ends every connection (each bounded by its
  // deadline and the stop flag).
  void Deactivate() {
    FStop = true;
    if (FAcceptThread.joinable()) FAcceptThread.join();
    if (const int L = FListen.exchange(-1); L >= 0) ::close(L);
    std::list<THandler> Handlers;
    {
      std::lock_guard<std::mutex> G(FMutex);
      Handlers.swap(FHandlers);
    }
    for (THandler& H : Handlers)
      if (H.Thread.joinable()) H.Thread.join();
  }

  uint16_t Port() const { return FPort; }
  // The flow's request has been answered.
  bool Handled() const { return FHandled; }
  double LastRequestEndUTC() const { return FLastEnd; }
  UnicodeString Failure() {
    std::lock_guard<std::mutex> G(FMutex);
    return FFailure;
  }
  void SetFailure(const UnicodeString& F) {
    std::lock_guard<std::mutex> G(FMutex);
    if (FFailure.empty()) FFailure = F;
  }

private:
  static constexpr size_t kMaxConnections = 16;
  static constexpr int kRequestDeadlineMs = 10000;
  static constexpr size_t kMaxRequestBytes = 16384;

  void AcceptLoop() {
    while (!FStop) {
      pollfd P{FListen, POLLIN, 0};
      const int R = ::poll(&P, 1, 100);
      if (FStop) break;
      if (R <= 0) continue;
      const int C = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (C < 0) continue;
      std::lock_guard<std::mutex> G(FMutex);
      // Threads of answered connections are joined as new ones come.
      for (auto I = FHandlers.begin(); I != FHandlers.end();)
        if (I->Done->load()) {
          I->Thread.join();
          I = FHandlers.erase(I);
        } else {
          ++I;
        }
      if (FHandlers.size() >= kMaxConnections) {
        ::close(C);
        continue;
      }
      auto Done = std::make_shared<std::atomic<bool>>(false);
      FHandlers.push_back({std::thread([this, C, Done] {
                             Answer(C);
                             ::close(C);
                             *Done = true;
                           }),
                           Done});
    }
    // The flow's request came: nothing listens any more.
    if (const int L = FListen.exchange(-1); L >= 0) ::close(L);
  }

  // Reads one request head within the deadline; false when none came.
  bool ReadHead(int C, std::string& Head) {
    const auto Deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kRequestDeadlineMs);
    char Buf[4096];
    while (!FStop && std::chrono::steady_clock::now() < Deadline) {
      pollfd P{C, POLLIN, 0};
      const int R = ::poll(&P, 1, 100);
      if (R < 0 && errno != EINTR) return false;
      if (R <= 0) continue;
      const ssize_t N = ::recv(C, Buf, sizeof Buf, 0);
      if (N < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (N <= 0) return false;
      Head.append(Buf, static_cast<size_t>(N));
      const size_t E = Head.find("\r\n\r\n");
      if (E != std::string::npos) {
        Head.resize(E);
        return true;
      }
      if (Head.size() > kMaxRequestBytes) return false;
    }
    return false;
  }

  void Send(int C, const TAuthCallbackResponse& Resp) {
    const std::string Out =
        "HTTP/1.1 " + std::to_string(Resp.Status) + " " + ReasonOf(Resp.Status) +
        "\r\nContent-Type: " + Resp.ContentType +
        "\r\nContent-Length: " + std::to_string(Resp.ResponseText.size()) +
        "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n" +
        Resp.ResponseText;
    const auto Deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kRequestDeadlineMs);
    size_t Sent = 0;
    while (Sent < Out.size() && std::chrono::steady_clock::now() < Deadline) {
      const ssize_t N = ::send(C, Out.data() + Sent, Out.size() - Sent, MSG_NOSIGNAL);
      if (N > 0) {
        Sent += static_cast<size_t>(N);
        continue;
      }
      if (N < 0 && errno != EAGAIN && errno != EINTR) return;
      pollfd P{C, POLLOUT, 0};
      ::poll(&P, 1, 100);
      if (FStop) return;
    }
    ::shutdown(C, SHUT_WR);
  }

  void Answer(int C) {
    std::string Head;
    if (!ReadHead(C, Head)) return;
    TAuthCallbackResponse Resp;
    const size_t LineEnd = Head.find("\r\n");
    const std::string Line = Head.substr(0, LineEnd);
    const size_t S1 = Line.find(' '), S2 = Line.rfind(' ');
    if (S1 == std::string::npos || S2 == S1) {
      Resp.Status = 400;
      Resp.ResponseText = Page("Bad request", "This is no HTTP request.");
      Send(C, Resp);
      return;
    }
    if (Line.compare(0, S1, "GET") != 0) {
      Resp.Status = 405;
      Resp.ResponseText = Page("Not allowed", "Only the browser's redirect is taken here.");
      Send(C, Resp);
      return;
    }
    const std::string Target = Line.substr(S1 + 1, S2 - S1 - 1);
    TAuthCallbackRequest Req;
    const size_t Q = Target.find('?');
    Req.Path = Target.substr(0, Q);
    if (Q != std::string::npos) Req.Params = ParseURLQuery(Target.substr(Q + 1));
    // Only the request with this flow's state is the service's redirect:
    // anything else (another page, a forged or a stale redirect) is refused
    // and the server waits on.
    if (!SameSecret(Req.Param("state"), FState)) {
      FDrive->NotifyLog(u"Authorisation callback refused: it does not carry the state of this "
                        u"authorisation");
      Resp.Status = 400;
      Resp.ResponseText =
          Page("Authorisation refused",
               "This request does not belong to the authorisation that is waiting here.");
      Send(C, Resp);
      return;
    }
    if (FTaken.exchange(true)) {
      Resp.Status = 410;
      Resp.ResponseText = Page("Authorisation already answered",
                               "The authorisation's answer has already been taken.");
      Send(C, Resp);
      return;
    }
    FDrive->DoCommandGet(static_cast<TObject*>(this), &Req, &Resp);
    FLastEnd = NowUTC();
    FHandled = true;
    FStop = true;
    Send(C, Resp);
  }

  TCustomCloudStorage* FDrive;
  std::atomic<int> FListen{-1};
  uint16_t FPort = 0;
  AnsiString FState;
  std::atomic<bool> FStop{false}, FTaken{false}, FHandled{false};
  std::atomic<double> FLastEnd{0};
  std::thread FAcceptThread;
  std::mutex FMutex;
  struct THandler {
    std::thread Thread;
    std::shared_ptr<std::atomic<bool>> Done;
  };
  std::list<THandler> FHandlers;
  UnicodeString FFailure;
};

// ---------------------------------------------------------------------------

bool TAuthCallbackRequest::HasParam(const std::string& Name) const {
  for (const auto& P : Params)
    if (P.first == Name) return true;
  return false;
}

std::string TAuthCallbackRequest::Param(const std::string& Name) const {
  for (const auto& P : Params)
    if (P.first == Name) return P.second;
  return {};
}

std::vector<std::pair<std::string, std::string>> ParseURLQuery(const std::string& Query) {
  std::vector<std::pair<std::string, std::string>> R;
  size_t I = 0;
  while (I <= Query.size()) {
    size_t E = Query.find('&', I);
    if (E == std::string::npos) E = Query.size();
    const std::string Part = Query.substr(I, E - I);
    if (!Part.empty()) {
      const size_t Eq = Part.find('=');
      R.emplace_back(PercentDecode(Part.substr(0, Eq)),
                     Eq == std::string::npos ? std::string() : PercentDecode(Part.substr(Eq + 1)));
    }
    I = E + 1;
  }
  return R;
}

AnsiString NewAuthRandomText(int Bytes) {
  std::vector<unsigned char> B(static_cast<size_t>(Bytes));
  size_t Got = 0;
  while (Got < B.size()) {
    const ssize_t N = getrandom(B.data() + Got, B.size() - Got, 0);
    if (N < 0) {
      if (errno == EINTR) continue;
      throw Exception(u"No random numbers for the authorisation: " +
                      UTF8DecodeLenient(std::strerror(errno)));
    }
    Got += static_cast<size_t>(N);
  }
  return Base64Url(B.data(), static_cast<int32_t>(B.size()));
}

AnsiString PKCEChallengeS256(const AnsiString& Verifier) {
  const TBytes H = SHA256OfText(Verifier);
  return Base64Url(H.data(), static_cast<int32_t>(H.size()));
}

std::string AuthSuccessPage() {
  return Page("Authorisation complete",
              "The program now has access to the account. You can close this window.");
}

std::string AuthErrorPage(const UnicodeString& Message) {
  return Page("Authorisation failed", UTF8Encode(Message));
}

bool HaveGraphicalDisplay() {
  const char* D = std::getenv("DISPLAY");
  const char* W = std::getenv("WAYLAND_DISPLAY");
  return (D && *D) || (W && *W);
}

UnicodeString MaskAuthState(const UnicodeString& Text) {
  UnicodeString R = Text;
  for (const char16_t* Key : {u"state=", u"code_challenge="}) {
    const UnicodeString K = Key;
    size_t P = 0;
    while ((P = R.find(K, P)) != UnicodeString::npos) {
      if (P > 0 && R[P - 1] != u'?' && R[P - 1] != u'&') {
        P += K.size();
        continue;
      }
      size_t E = P + K.size();
      while (E < R.size() && R[E] != u'&' && R[E] != u' ' && R[E] != u'#')
        ++E;
      R.replace(P + K.size(), E - P - K.size(), u"*****");
      P += K.size() + 5;
    }
  }
  return R;
}

void ProcessOAuth2Callback(TCustomCloudStorage* Drive, const TAuthCallbackRequest& Request,
                           TAuthCallbackResponse& Response) {
  if (Request.HasParam("error")) {
    const std::string D = Request.Param("error_description");
    const UnicodeString Why = UTF8DecodeLenient(D.empty() ? Request.Param("error") : D);
    Response.Status = 400;
    Response.ResponseText = AuthErrorPage(Why);
    throw EQVFTPError(u"Cloud authentication failed: " + Why);
  }
  const std::string Code = Request.Param("code");
  if (Code.empty()) {
    Response.Status = 400;
    Response.ResponseText = AuthErrorPage(u"The service sent no authorisation code.");
    throw EQVFTPError(u"Cloud authentication failed: the service sent no authorisation code");
  }
  Drive->LastOAuthCode = UTF8DecodeLenient(Code);
  Drive->ProcessOAuthCode(Code);
  if (Drive->GetToken_Access().empty()) {
    Response.Status = 400;
    Response.ResponseText = AuthErrorPage(u"No access token was received.");
  } else {
    Response.ResponseText = AuthSuccessPage();
  }
}

bool AnswersRunningFlow(const TCustomCloudStorage* Drive, const TAuthCallbackRequest& Request) {
  return Request.HasParam("state") && !Drive->FAuthState.empty() &&
         AnsiString(Request.Param("state")) == Drive->FAuthState;
}

void ProcessRunningFlowCallback(TCustomCloudStorage* Drive, void* ARequest, void* AResponse) {
  auto* Req = static_cast<TAuthCallbackRequest*>(ARequest);
  auto* Resp = static_cast<TAuthCallbackResponse*>(AResponse);
  if (!Req || !Resp || !AnswersRunningFlow(Drive, *Req)) return;
  if (Req->Param("error") == "access_denied") Drive->DoAccessDenied();
  ProcessOAuth2Callback(Drive, *Req, *Resp);
}

void TCustomCloudStorage::ProcessOAuthGetCommand(void* /*AContext*/, void* ARequest,
                                                 void* AResponse) {
  ProcessRunningFlowCallback(this, ARequest, AResponse);
}

void ExchangeOAuth2Code(TCustomCloudStorage* Drive, const UnicodeString& TokenOrigin,
                        const UnicodeString& TokenResource, const AnsiString& Code) {
  AnsiString Body = "grant_type=authorization_code&code=" + FormEncode(Code) +
                    "&redirect_uri=" + FormEncode(UTF8Encode(Drive->FCallBackURL)) +
                    "&client_id=" + FormEncode(UTF8Encode(Drive->GetAppKey()));
  const UnicodeString Secret = Drive->GetAppSecret();
  if (!Secret.empty()) Body += "&client_secret=" + FormEncode(UTF8Encode(Secret));
  if (!Drive->FPKCEVerifier.empty()) Body += "&code_verifier=" + FormEncode(Drive->FPKCEVerifier);
  TCoreCloudHeaders H;
  AddCoreCloudHeader(H, u"Content-Type", u"application/x-www-form-urlencoded");
  AddCoreCloudHeader(H, u"Accept", u"application/json");
  AnsiString Reply;
  // One attempt: a code is good for one exchange only.
  const int32_t Status =
      Drive->HttpsPost(TokenOrigin, TokenResource, H, Body, Reply, false, false, false);
  const UnicodeString Access = TCloudBase::GetJSONPropAnsi(Reply, u"access_token");
  if (Status / 100 != 2 || Access.empty()) {
    UnicodeString Why = TCloudBase::GetJSONPropAnsi(Reply, u"error_description");
    if (Why.empty()) Why = TCloudBase::GetJSONPropAnsi(Reply, u"error");
    if (Why.empty())
      Why = Status / 100 == 2 ? UnicodeString(u"the token endpoint sent no access token")
                              : u"HTTP " + IntToStr(Status) + u" from the token endpoint";
    throw EQVFTPError(u"Cloud authentication failed: " + MaskCloudLogText(Why));
  }
  Drive->SetTokens_Access_Refresh(Access, TCloudBase::GetJSONPropAnsi(Reply, u"refresh_token"));
  Drive->DoReceivedAccessToken();
}

TTokenRefreshTurn::TTokenRefreshTurn(TCustomCloudStorage* Drive) {
  TSessionData* S = Drive->SessionData();
  FProtector = S ? S->TokenProtector : nullptr;
  if (FProtector && !FProtector->TryEnterModify()) {
    FProtector->WaitUntilModifyComplete(60);
    FProtector = nullptr;
    FTaken = false;
    Drive->LoadTokens();
  }
}

TTokenRefreshTurn::~TTokenRefreshTurn() {
  if (FProtector) FProtector->LeaveModify();
}

bool TokensRefreshedLately(TCustomCloudStorage* Drive) {
  const TDateTime Stamp = Drive->GetToken_Refresh_TimestampUTC();
  return Stamp > 0 && (NowUniversal() - Stamp) * 86400.0 < 60.0;
}

std::function<int32_t(const AnsiString&, AnsiString&)> OAuth2FormPost(TCustomCloudStorage* Drive,
                                                                      const UnicodeString& Origin,
                                                                      const UnicodeString& Resource,
                                                                      bool ImmediateRetries) {
  return [=](const AnsiString& Form, AnsiString& Reply) {
    TCoreCloudHeaders H;
    AddCoreCloudHeader(H, u"Content-Type", u"application/x-www-form-urlencoded");
    return Drive->HttpsPost(Origin, Resource, H, Form, Reply, false, ImmediateRetries, false);
  };
}

bool RefreshOAuth2Token(const UnicodeString& RefreshToken, const TOAuth2Refresh& Request,
                        TOAuth2Refreshed& Out) {
  Out = TOAuth2Refreshed();
  Out.Refresh = RefreshToken;
  if (RefreshToken.empty()) return false;
  TCloudBase::CheckError(Request.Drive != nullptr, "RefreshOAuth2Token: no drive");
  AnsiString Form =
      "grant_type=refresh_token&refresh_token=" + FormEncode(UTF8Encode(RefreshToken));
  for (const auto& [Name, Value] : Request.Fields)
    if (!Value.empty()) Form += "&" + UTF8Encode(Name) + "=" + FormEncode(UTF8Encode(Value));
  constexpr int32_t Attempts = 3;
  for (int32_t Attempt = 1;; ++Attempt) {
    Out.Reply.clear();
    try {
      Out.Status = Request.Send(Form, Out.Reply);
    } catch (const EQVFTPCanceled&) {
      throw;
    } catch (const Exception&) {
      if (Attempt >= Attempts) throw;
      TCloudHost::Wait(Attempt * 500, u"OAuth2RefreshRetry");
      continue;
    }
    if ((Out.Status / 100 != 5 && Out.Status != 429) || Attempt >= Attempts) break;
    TCloudHost::Wait(Attempt * 500, u"OAuth2RefreshRetry");
  }
  const UnicodeString NewRefresh = TCloudBase::GetJSONPropAnsi(Out.Reply, u"refresh_token");
  Out.Access = TCloudBase::GetJSONPropAnsi(Out.Reply, u"access_token");
  if (Out.Status / 100 == 2 && !NewRefresh.empty()) {
    Out.Refresh = NewRefresh;
    if (NewRefresh != RefreshToken) Request.Drive->SetToken_Refresh(NewRefresh);
  }
  Out.Refused = Out.Status / 100 == 4 && Out.Status != 404 && Out.Status != 429;
  return Out.Status / 100 == 2 && !Out.Access.empty();
}

// ---------------------------------------------------------------------------
// The flow of a storage

namespace {

TLocalAuthServer* ServerOf(TObject* O) {
  return dynamic_cast<TLocalAuthServer*>(O);
}

// Opens URL in the user's browser: the opener started with the URL as its
// one argument (never through a shell), waited for a few seconds.
bool OpenInBrowser(const UnicodeString& Command, const UnicodeString& URL) {
  if (!HaveGraphicalDisplay() || Command.empty()) return false;
  TPreparedCommand C;
  C.Argv = {UTF8Encode(Command), UTF8Encode(URL)};
  std::vector<std::string> Output;
  // An opener that runs a text browser in this terminal would not return:
  // it is left to run and the URL printed as well.
  const TCommandResult R = RunCommandAndWait(
      C, [](int32_t HalfSeconds) { return HalfSeconds < 20 && !TCloudHost::HostAbortRequested(); },
      &Output);
  return R.Started && R.Finished && R.ExitCode == 0;
}

void PrintURL(const UnicodeString& URL) {
  ConsoleMessage(u"Please open the following URL in a browser:");
  for (size_t P = 0; P < URL.size(); P += 255)
    ConsoleMessage(URL.substr(P, 255), true);
}

} // namespace

UnicodeString TCustomCloudStorage::DetermineAuthURLandCallbackURL() {
  if (FAuthMode == amViaWebServer) throw EInternetError(UTF8Decode(kRelayMissing));
  return UnicodeString();
}

void TCustomCloudStorage::DoAuth(bool AutoOpenURL) {
  NotifyAuthURL.clear();
  TCloudBase::DoAuth(AutoOpenURL);
  if (InOAuth) {
    const UnicodeString M =
        u"Cannot authenticate with cloud service - please cancel previous authentication "
        u"process first or restart the program.";
    NotifyLog(M);
    throw EInternetError(M);
  }
  InOAuth = true;
  // A flow that fails to start is no running flow.
  struct TStartGuard {
    TCustomCloudStorage* D;
    bool Done = false;
    ~TStartGuard() {
      if (!Done) {
        D->StopLocalAuthServer();
        D->InOAuth = false;
      }
    }
  } Guard{this};
  SetTokens(u"", u"", u"", u"", u"");
  FQueryCounter = 0;
  FNextQueryAt = 0;
  FAuthState = NewAuthRandomText();
  FPKCEVerifier = NewAuthRandomText();
  FAuthStartedUTC = NowUTC();
  UnicodeString URL = DetermineAuthURLandCallbackURL();
  if (FAuthMode == amViaWebServer) throw EInternetError(UTF8Decode(kRelayMissing));
  // A loopback callback by name or by address: the server below takes it.
  if (FCallBackURL.find(u"localhost") != UnicodeString::npos ||
      FCallBackURL.rfind(u"http://127.0.0.1:", 0) == 0) {
    FAuthMode = amViaLocalHTTPServer;
    for (;;) {
      if (!FHttpServer) FHttpServer = new TLocalAuthServer(this);
      TLocalAuthServer* S = ServerOf(FHttpServer);
      std::string Error = "port out of range";
      const int32_t Asked = FCallBackPort;
      if (FCallBackPort >= 0 && FCallBackPort <= 65535 &&
          S->Activate(FCallBackPort, FAuthState, Error)) {
        // Port 0 asks the kernel for a free one: the URLs carry the port got.
        if (Asked == 0) {
          FCallBackPort = S->Port();
          URL = DetermineAuthURLandCallbackURL();
          // The driver sets its own mode again; the flow runs on the
          // loopback server all the same (its end stops the server).
          FAuthMode = amViaLocalHTTPServer;
        }
        S->Serve();
        break;
      }
      FCallBackPort += static_cast<int32_t>(std::random_device()() % 1000);
      if (FCallBackPort < 0 || FCallBackPort > 65535)
        throw EInternetError(u"Cannot find a free port to use for the temporary authentication "
                             u"web server. Last Error: " +
                             UTF8DecodeLenient(Error));
      delete FHttpServer;
      FHttpServer = nullptr;
      URL = DetermineAuthURLandCallbackURL();
      FAuthMode = amViaLocalHTTPServer;
    }
  }
  const UnicodeString Shown = MaskAuthState(URL);
  NotifyLog(u"Starting Authentication via URL " + Shown);
  LogCloudLine(u"url:" + Shown);
  if (AutoOpenURL) {
    if (!OpenInBrowser(FBrowserCommand, URL)) PrintURL(URL);
  } else {
    NotifyAuthURL = URL;
  }
  Guard.Done = true;
}

void TCustomCloudStorage::DoCommandGet(void* AContext, void* ARequestInfo, void* AResponseInfo) {
  auto* Req = static_cast<TAuthCallbackRequest*>(ARequestInfo);
  auto* Resp = static_cast<TAuthCallbackResponse*>(AResponseInfo);
  TLocalAuthServer* S = ServerOf(static_cast<TObject*>(AContext));
  InCommandGet.fetch_add(1);
  UnicodeString Names;
  for (const auto& P : Req->Params)
    Names += (Names.empty() ? u"" : u", ") + UTF8DecodeLenient(P.first);
  // Names only, never the values (the code): the line's own words would
  // read as an authorisation scheme to the log mask.
  if (FOrbProtocol) FOrbProtocol->NotifyLog(u"OAuth Get with params " + MaskCloudLogText(Names));
  try {
    ProcessOAuthGetCommand(AContext, ARequestInfo, AResponseInfo);
  } catch (const Exception& E) {
    const UnicodeString M = MaskCloudLogText(E.Message());
    NotifyLog(u"Authorisation callback failed: " + M);
    if (S) S->SetFailure(M);
    if (Resp->ResponseText.empty() || Resp->Status / 100 == 2) {
      Resp->Status = 400;
      Resp->ResponseText = AuthErrorPage(M);
    }
  } catch (const std::exception& E) {
    const UnicodeString M = MaskCloudLogText(UTF8DecodeLenient(E.what()));
    if (S) S->SetFailure(M);
    Resp->Status = 500;
    Resp->ResponseText = AuthErrorPage(M);
  }
  InCommandGet.fetch_sub(1);
}

void TCustomCloudStorage::StopLocalAuthServer() {
  if (TLocalAuthServer* S = ServerOf(FHttpServer)) S->Deactivate();
}

void TCustomCloudStorage::CancelAuth() {
  // A stop ends the wait: nothing is left listening for the browser.
  StopLocalAuthServer();
  InOAuth = false;
}

bool TCustomCloudStorage::AuthCompleted() {
  auto Finish = [this] {
    StopLocalAuthServer();
    InOAuth = false;
  };
  if (!GetToken_Access().empty()) {
    if (FAuthMode == amViaLocalHTTPServer) Finish();
    return true;
  }
  if (FAuthMode == amViaWebServer) {
    Finish();
    throw EInternetError(UTF8Decode(kRelayMissing));
  }
  TLocalAuthServer* S = ServerOf(FHttpServer);
  if (FAuthMode == amViaLocalHTTPServer && S) {
    // The driver may still be storing the tokens of an answered callback.
    if (InCommandGet.load() > 0) return false;
    // A failure the driver reported ends the flow without that grace.
    if (S->Handled() && S->Failure().empty() && NowUTC() - S->LastRequestEndUTC() < 1.0 / 86400)
      return false;
    if (!GetToken_Access().empty()) {
      Finish();
      return true;
    }
    if (S->Handled()) {
      // The flow's one callback came and brought no token: waiting on
      // would wait for nothing.
      UnicodeString Why = S->Failure();
      if (Why.empty()) Why = u"no access token was received";
      Finish();
      if (Why.find(u"Cloud authentication failed: ") == 0) throw EQVFTPError(Why);
      throw EQVFTPError(u"Cloud authentication failed: " + Why);
    }
  }
  if (InOAuth && FAuthTimeoutSeconds > 0 &&
      (NowUTC() - FAuthStartedUTC) * 86400.0 > FAuthTimeoutSeconds) {
    Finish();
    NotifyLog(u"Cloud authentication timed out");
    throw EQVFTPError(u"Cloud authentication timed out");
  }
  return false;
}
