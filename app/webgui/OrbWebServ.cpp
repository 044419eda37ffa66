/*
 * Serves the web GUI of the running program: HTTP requests go through HandleRequest, where a gate
 * limits how many script requests run at once, and Route hands them to an endpoint handler, to the
 * login, polling and scheduler replies below, or to a file of the documents folder. In the other
 * direction, threads of the program leave alerts and yes/no questions in a queue; browsers fetch
 * them with their poll, and an answer wakes the waiting asker. The destructor first shuts out the
 * hooks, then waits for calls still inside, and stops the HTTP server last.
 */
#include "OrbWebServ.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "Base64.h"
#include "Basics.h"
#include "IEDproc.h"
#include "QVAnsiStrings.h"
#include "QVCheckpoints.h"
#include "QVGlobal.h"
#include "QVJSON.h"
#include "QVUtilsConfig.h"
#include "QVUtilsDates.h"
#include "QVUtilsSettings.h"
#include "SmtpClient.h"
#include "SyncAppBase.h"
#include "UserIO.h"
#include "WebEndpoints.h"
#include "WebJson.h"
#include "WebPageGuard.h"
#include "WebPasswordFiles.h"
#include "WebRequest.h"
#include "WebServHooks.h"
#include "WebSession.h"

namespace {

const UnicodeString WebSection = u"WebServer";
// The count is written into each stored hash and WebPasswordMatches takes it from there, so
// raising it here leaves passwords hashed with the earlier count usable. It has to stay within the
// 1000 to 10000000 that WebPasswordMatches accepts.
constexpr int PasswordRounds = 100000;
constexpr char PasswordKind[] = "pbkdf2-sha256";
// The gate lets at most this many requests run beside a hanging one.
constexpr int32_t GateOvertakeLimit = 3;
// GateEnter tries every 10 ms, so a request waits about 500 * 10 ms = 5 seconds before it counts
// as standing behind a hanging one.
constexpr int GateTries = 500;
// Alerts that no browser fetched: the oldest go beyond this many.
constexpr size_t MaxQueuedAlerts = 200;
// A question asked without a time-out of its own (0, as for a dialog that
// waits) would expire before any browser saw it; it waits this long.
constexpr int32_t UntimedQuestionSeconds = 300;
constexpr int AuthCodeSeconds = 300;

std::mutex GServerLock; // the process's server and its status text
std::unique_ptr<TOrbWebServ> GServer;
UnicodeString GStatusText;
// The server the user-question hooks may reach, and how many hook calls are inside it.
std::mutex GLiveLock;
// Compared with the Data pointer of a hook call before that pointer is used, so a hook that
// outlives its server does not touch freed memory.
TOrbWebServ* GLive = nullptr;
int GHookCalls = 0;
std::condition_variable GHookCallsDone;

// Bytes counts random bytes, not characters: 16 bytes carry 128 random bits in a longer text. A
// failing generator throws instead of handing out a predictable value.
std::string RandomBase64(size_t Bytes) {
  std::string Raw(Bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(Raw.data()), int(Bytes)) != 1)
    throw Exception(u"No random numbers for a session token");
  return Base64Encode(Raw);
}

// Letters and digits only: typed by hand and sent in a form, where "+" is a blank.
std::string RandomAuthCode(size_t Length) {
  static const char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string Code;
  // A round draws 32 bytes and drops those from 248 up, about 1 in 32, so 12 characters are
  // normally ready after one round; if not, the loop draws again. Byte 61 gives '9', 62 wraps to
  // 'A', and 247 = 3 * 62 + 61 is '9' again.
  while (Code.size() < Length) {
    unsigned char B[32];
    if (RAND_bytes(B, sizeof B) != 1) throw Exception(u"No random numbers for an auth code");
    for (unsigned char C : B)
      if (C < 248 && Code.size() < Length) Code += Alphabet[C % 62]; // 248 = 4 * 62: no bias
  }
  return Code;
}

// CRYPTO_memcmp takes the same time wherever the first difference lies, so the time of the answer
// does not tell how much of a guess was right. It needs equal lengths, hence the size test before
// it.
bool SameSecret(const std::string& A, const std::string& B) {
  return A.size() == B.size() && CRYPTO_memcmp(A.data(), B.data(), A.size()) == 0;
}

std::string Pbkdf2(const std::string& Password, const std::string& Salt, int Rounds) {
  unsigned char Out[32];
  if (PKCS5_PBKDF2_HMAC(Password.data(), int(Password.size()),
                        reinterpret_cast<const unsigned char*>(Salt.data()), int(Salt.size()),
                        Rounds, EVP_sha256(), sizeof Out, Out) != 1)
    throw Exception(u"The password could not be hashed");
  // The hash is raw binary and may hold zero bytes, so the string is built with an explicit
  // length.
  return std::string(reinterpret_cast<char*>(Out), sizeof Out);
}

bool StartsWith(const UnicodeString& S, const char16_t* Prefix) {
  return S.starts_with(Prefix);
}

AnsiString BoolText(bool B) {
  return B ? "true" : "false";
}

// The guarded call of a user-question hook: none once the server goes away.
template <class F> auto WithLiveServer(void* Data, F&& Call) -> decltype(Call(nullptr)) {
  {
    // The call is counted under the same lock that checks the server. The destructor clears GLive
    // under this lock and later waits for a count of 0, so a call either finds no server or keeps
    // it alive until the call is done.
    std::lock_guard Lock(GLiveLock);
    // Without a live server the caller gets a value-initialised result: false for the question and
    // activity hooks, nothing for alerts. Call(nullptr) stands inside decltype and is not
    // executed.
    if (GLive != Data || !GLive) return decltype(Call(nullptr))();
    ++GHookCalls;
  }
  // Counts down also when Call throws; a count left above 0 would make the destructor wait
  // forever. Call itself runs without GLiveLock, since a question can wait for minutes and would
  // hold up the other hooks.
  struct TDone {
    ~TDone() {
      std::lock_guard Lock(GLiveLock);
      if (--GHookCalls == 0) GHookCallsDone.notify_all();
    }
  } Done;
  return Call(static_cast<TOrbWebServ*>(Data));
}

bool DecisionTrampoline(void* Data, const UnicodeString& Text, const UnicodeString& Title,
                        bool Default, bool Cancel, int32_t TimeOut, bool& Result,
                        TAbortFlagRef Abort) {
  // False means that no browser answered. If there is no live server, Result also stays as the
  // caller set it.
  return WithLiveServer(Data, [&](TOrbWebServ* S) {
    return S ? S->WebGetDecisionHook(Text, Title, Default, Cancel, TimeOut, Result, Abort) : false;
  });
}

void AlertTrampoline(void* Data, const UnicodeString& Warning, TAbortFlagRef) {
  WithLiveServer(Data, [&](TOrbWebServ* S) {
    if (S) S->WebAlertHook(Warning);
  });
}

// A browser session in use within the last minute (the Part's SessionActive).
bool ActivityTrampoline(void* Data) {
  return WithLiveServer(Data, [](TOrbWebServ* S) {
    return S != nullptr && WebSessions().SessionActive(NowUniversal());
  });
}

void QueueAlertOfLiveServer(const UnicodeString& Text) {
  // GServerLock cannot be taken twice by one thread, so code that holds it must not raise an alert
  // through this function. After a stop GServer is null and the alert is dropped.
  std::lock_guard Lock(GServerLock);
  if (GServer) GServer->WebAlertHook(Text);
}

const char* ContentTypeOf(const std::string& Path) {
  const std::string Ext = std::filesystem::path(Path).extension().string();
  static const std::pair<const char*, const char*> Types[] = {
      {".css", "text/css"},   {".js", "text/javascript"},  {".json", "application/json"},
      {".png", "image/png"},  {".jpg", "image/jpeg"},      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},  {".svg", "image/svg+xml"},   {".ico", "image/x-icon"},
      {".txt", "text/plain"}, {".woff2", "font/woff2"},    {".woff", "font/woff"},
      {".xml", "text/xml"},   {".pdf", "application/pdf"},
  };
  // Upper and lower case count the same: "logo.PNG" is image/png. A name without an extension, or
  // with one not listed, falls to the general binary type.
  for (const auto& [E, T] : Types)
    if (strcasecmp(Ext.c_str(), E) == 0) return T;
  return "application/octet-stream";
}

} // namespace

void WebRequestFromHttp(const THttpServerRequest& H, TWebRequest& R) {
  R.Method = H.Method;
  R.Document = UTF8DecodeLenient(H.Path);
  R.RemoteIP = H.RemoteIP;
  R.QueryParams = H.Query;
  // Query lines go into Params ahead of the lines of a form body, so a POST with both has those of
  // its address first.
  for (const std::string& L : HttpFormLines(H.Query))
    R.Params.push_back(UTF8DecodeLenient(L));
  const std::string Type = H.Header("Content-Type");
  if (H.Method == "POST") {
    // 33 is the length of "application/x-www-form-urlencoded", so a type followed by ";
    // charset=utf-8" counts as a form too, as does a body without a type. Other bodies go unparsed
    // to PostStream and leave FormParams as it was.
    if (Type.empty() || strncasecmp(Type.c_str(), "application/x-www-form-urlencoded", 33) == 0) {
      R.FormParams = H.Body;
      for (const std::string& L : HttpFormLines(H.Body))
        R.Params.push_back(UTF8DecodeLenient(L));
    } else
      R.PostStream = H.Body;
  }
  R.UserAgent = H.Header("User-Agent");
  R.Headers = H.Headers;
  R.Tls = H.Tls;
}

namespace {

// Owns the JSON value parsed from the request for as long as the object lives; copying is barred
// because two owners would delete V twice. A temporary, as in TJsonBody(Request).Field(...), lives
// to the end of the whole expression, and Field returns its text by value.
struct TJsonBody {
  explicit TJsonBody(const TWebRequest& R) : V(ParseFormParamsJson(R)) {}
  ~TJsonBody() { delete V; }
  TJsonBody(const TJsonBody&) = delete;
  TJsonBody& operator=(const TJsonBody&) = delete;
  UnicodeString Field(const UnicodeString& Name) const { return GetJsonField(V, Name); }
  TJSONValue* V;
};

void SetText(TWebReply& Reply, const AnsiString& Text, const char* Type) {
  Reply.ContentText = Text;
  Reply.ContentType = Type;
}

void SessionExpired(TWebReply& Reply) {
  // The response code is not changed here, so the page has to recognise an expired session by this
  // text.
  SetText(Reply, SessionExpiredReply, "text/plain");
}

// The mail address part of "Name <addr>" or "addr".
std::string MailAddressPart(const std::string& S) {
  const size_t L = S.find('<'), R = S.rfind('>');
  if (L != std::string::npos && R != std::string::npos && R > L) return S.substr(L + 1, R - L - 1);
  return S;
}

// The auth code mail; raises for a missing setting, answers false when the
// server did not take it.
bool SendAuthCodeMail(const AnsiString& Message) {
  // A missing setting raises before a connection is made. ReplyLogin does not catch it, so
  // HandleRequest puts the message, which names the key, into the reply.
  auto Read = [](const char16_t* Key) {
    const AnsiString V = UTF8Encode(Trim(ReadSettingString(Key, WebSection)));
    if (V.empty()) throw Exception(UnicodeString(Key) + u" is empty");
    return V;
  };
  const AnsiString Host = Read(u"SMTP_HOST"), User = Read(u"SMTP_USER"),
                   Password = Read(u"SMTP_PASSWORD"), From = Read(u"SMTP_MAIL_FROM"),
                   To = Read(u"SMTP_MAIL_TO");
  TSmtpSettings S;
  S.Host = Host;
  S.Port = 25;
  const size_t Colon = Host.rfind(':');
  // A port is split off when there is exactly one colon: "mailhost:587" gives mailhost and 587. An
  // IPv6 address with several colons stays whole and uses port 25, which also replaces an
  // unreadable port.
  if (Colon != std::string::npos && Host.find(':') == Colon) { // "host:port"
    S.Host = Host.substr(0, Colon);
    S.Port = uint16_t(AnsiStrToIntDef(Host.substr(Colon + 1), 25));
  }
  S.Tls = TSmtpTls::StartTls; // required and verified: the code is a secret
  S.Auth = true;
  S.User = User;
  S.Password = Password;
  S.CaFile = UTF8Encode(ReadSettingString(u"SMTP_CAFILE", WebSection));
  S.TimeoutMs = 30000;
  try {
    SmtpSendComposed(S, MailAddressPart(From), {MailAddressPart(To)}, Message + "\r\n");
    return true;
  } catch (const ENetError& E) {
    ConsoleMessage(u"SMTP Error: " + UTF8DecodeLenient(E.what()));
    return false;
  }
}

// Installed beside the program; a program run from its build folder serves
// the pages of its source tree.
UnicodeString DefaultWebDocsPath() {
  const UnicodeString Installed = ProgramFolder() + u"../share/QuorvantaCL/webgui";
#ifdef QV_WEBGUI_DOCS
  // With an error_code a missing or unreadable folder counts as no directory instead of throwing.
  std::error_code Ec;
  if (!std::filesystem::is_directory(UTF8Encode(Installed), Ec)) return UTF8Decode(QV_WEBGUI_DOCS);
#endif
  return Installed;
}

// Compares the text and resolves no names: "localhost" does not count as loopback, so a binding
// written that way needs TLS.
bool IsLoopbackAddress(const std::string& A) {
  return A == "::1" || A.rfind("127.", 0) == 0;
}

} // namespace

// ---- passwords

UnicodeString WebPasswordHash(const UnicodeString& Password) {
  // With a fresh salt for each hash, equal passwords are stored as different texts.
  std::string Salt(16, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(Salt.data()), int(Salt.size())) != 1)
    throw Exception(u"No random numbers for a password salt");
  const std::string Hash = Pbkdf2(UTF8Encode(Password), Salt, PasswordRounds);
  // Four parts joined by "$": kind, rounds, salt and hash. Neither a number nor base64 contains a
  // "$", so the text can be split again without escaping.
  return UTF8Decode(std::string(PasswordKind) + "$" + std::to_string(PasswordRounds) + "$" +
                    Base64Encode(Salt) + "$" + Base64Encode(Hash));
}

bool WebPasswordHashed(const UnicodeString& Stored) {
  return Stored.starts_with(UTF8Decode(std::string(PasswordKind) + "$"));
}

bool WebPasswordMatches(const UnicodeString& Stored, const UnicodeString& Password) {
  if (!WebPasswordHashed(Stored)) return false;
  const std::string S = UTF8Encode(Stored);
  // The prefix test above guarantees the first "$". In "pbkdf2-sha256$100000$..." A is 13 and B is
  // 20, so the rounds are the 20 - 13 - 1 = 6 characters from 14 on.
  const size_t A = S.find('$'), B = S.find('$', A + 1), C = S.find('$', B + 1);
  if (B == std::string::npos || C == std::string::npos) return false;
  const int Rounds = AnsiStrToIntDef(S.substr(A + 1, B - A - 1), 0);
  std::string Salt, Hash;
  // An unreadable number became 0 and is refused by the lower bound. The upper bound keeps a
  // damaged setting from making one login compute for a very long time. 32 bytes is the length
  // that Pbkdf2 yields.
  if (Rounds < 1000 || Rounds > 10000000 || !Base64Decode(S.substr(B + 1, C - B - 1), Salt) ||
      !Base64Decode(S.substr(C + 1), Hash) || Hash.size() != 32)
    return false;
  return SameSecret(Pbkdf2(UTF8Encode(Password), Salt, Rounds), Hash);
}

// ---- the object

TOrbWebServ::TOrbWebServ() {
  {
    // Set before the hooks are registered: a hook called in between would find no live server and
    // answer as if none ran.
    std::lock_guard Lock(GLiveLock);
    GLive = this;
  }
  RegisterUserIOHooks(this, DecisionTrampoline, AlertTrampoline);
  SetWebActivityQuery(this, ActivityTrampoline);
}

// The order matters. Clearing GLive turns new hook calls away, FStopping ends the questions that
// wait, and then the count of running hook calls can fall to 0. The HTTP server's handler captures
// this, so it has to be stopped before the members go.
TOrbWebServ::~TOrbWebServ() {
  {
    std::lock_guard Lock(GLiveLock);
    if (GLive == this) GLive = nullptr;
  }
  UnregisterUserIOHooks(this);
  {
    // FStopping is atomic, yet it is set under FStopLock: a waiter that has just tested it and is
    // about to sleep would otherwise miss the notify below.
    std::lock_guard Lock(FStopLock);
    FStopping = true;
  }
  FStopSignal.notify_all(); // questions that wait end with their default
  {
    std::unique_lock Lock(GLiveLock);
    GHookCallsDone.wait(Lock, [] { return GHookCalls == 0; });
  }
  StopServer();
}

bool TOrbWebServ::StartServer(const UnicodeString& ServerRootDir) {
  CheckOrRaise(!ServerRootDir.empty(), u"ServerRootDir is empty");
  CheckOrRaise(!Bindings.empty(),
               u"Can't start server until you select at least one IP to bind to.");
  FServerRootDir = ServerRootDir;
  // Makes a second start possible: a running server is stopped first, and if it stays active
  // nothing new is started.
  if (!StopServer()) return false;
  THttpServerSettings S;
  S.Bindings = Bindings;
  S.CertFile = CertFile;
  S.KeyFile = KeyFile;
  AddWebPageHeaders(S.ReplyHeaders, WebGuiPagePolicy);
  // Every browser on this machine (or behind one proxy) is one client: at
  // the common share its 50 polling sessions cut each other's idle
  // connections, and each poll paid for a new connection and its thread.
  S.MaxConnectionsPerClient = 64;
  // A missing or unreadable setting gives 30 seconds; 0 becomes 1, and 7200 becomes 3600.
  S.IdleTimeoutSeconds = unsigned(std::clamp(
      AnsiStrToIntDef(UTF8Encode(ReadSettingString(u"IdleTimeout", WebSection)), 30), 1, 3600));
  FServer.Start(S, [this](const THttpServerRequest& H, THttpServerReply& Out) {
    // Tested before the request is converted, so a refused one reaches neither the gate nor a
    // session.
    if (WebFromOtherOrigin(H)) return WebRefuseOtherOrigin(Out, WebGuiPagePolicy);
    TWebRequest Request;
    TWebReply Reply;
    WebRequestFromHttp(H, Request);
    HandleRequest(Request, Reply);
    Out.Code = Reply.ResponseCode;
    Out.ContentType = Reply.ContentType;
    Out.Body = std::move(Reply.ContentText);
    Out.File = Reply.ContentFile;
    Out.Headers = Reply.Headers;
    if (!Reply.ContentDisposition.empty())
      Out.Headers.emplace_back("Content-Disposition", Reply.ContentDisposition);
    // Has to follow the assignment of Out.Headers above, which would overwrite headers added
    // earlier.
    AddWebPageHeaders(Out.Headers, WebGuiPagePolicy);
  });
  if (ProtocolLoggingOn.load()) ConsoleMessage(u"WEBSERVER STARTED");
  return FServer.Active();
}

bool TOrbWebServ::StopServer() {
  FServer.Stop();
  return !FServer.Active();
}

void TOrbWebServ::Sleep(int Ms) {
  std::unique_lock Lock(FStopLock);
  // MarkReplyInUIQueue notifies the same FStopSignal when a question is answered. The predicate
  // makes such a notify go back to waiting, so that stopping alone ends the delay early.
  FStopSignal.wait_for(Lock, std::chrono::milliseconds(Ms), [this] { return FStopping.load(); });
}

UnicodeString TOrbWebServ::CSOwnedByDescription() {
  std::lock_guard Lock(FGlobalsCS);
  return FCSOwnedByDescription;
}

AnsiString TOrbWebServ::LastRequest() {
  std::lock_guard Lock(FGlobalsCS);
  return FLastRequest;
}

// ---- the request gate

bool TOrbWebServ::GateEnter(const UnicodeString& Document, TWebReply& Reply) {
  CheckpointW(u"WAIT " + Document);
  int Tries = 0;
  for (;;) {
    // FCS counts the requests inside plus those just trying, FMaxCSVal how many may be inside,
    // normally 1. With one inside, the next gets N = 2, is above the limit and tries again later.
    // An empty gate (N == 1) resets the limit to 1, and entering below a raised limit lowers it to
    // N, so it shrinks again after a hang.
    int32_t N = FCS.fetch_add(1) + 1;
    if (N < 1) N = 1;
    if (FMaxCSVal.load() < 1 || N == 1) FMaxCSVal = 1;
    if (N <= FMaxCSVal.load()) {
      if (N < FMaxCSVal.load()) FMaxCSVal = N;
      break;
    }
    // Takes back the count of this try before the wait; otherwise the waiting requests would fill
    // the gate themselves.
    FCS.fetch_sub(1);
    if (++Tries >= GateTries) {
      AnsiString Text =
          "The Web Server is busy. More information about the problem:<br>CS Owned By: " +
          UTF8Encode(CSOwnedByDescription());
      // Under a debugger the hanging request is what is looked for: this
      // one says where the threads are instead of running beside it.
      if (IsDebuggerPresent()) {
        Text += "<br>" + UTF8Encode(ThreadReportText(true));
        Reply.ResponseCode = 500;
        SetText(Reply, Text, "text/plain");
        WebAlertHook(UTF8Decode(Text));
        return false;
      }
      // Beside a hanging request one more may run, but only a few: beyond
      // them the request is answered busy instead of piling up.
      if (FMaxCSVal.load() < 1 + GateOvertakeLimit) {
        // Limit and count rise together. With one hanging request both go from 1 to 2, for the
        // next one that waited in vain to 3, then to 4 = 1 + GateOvertakeLimit; from there on the
        // answer is 503.
        FMaxCSVal.fetch_add(1);
        FCS.fetch_add(1);
        break;
      }
      Reply.ResponseCode = 503;
      SetText(Reply, Text, "text/plain");
      WebAlertHook(UTF8Decode(Text));
      return false;
    }
    // Looked at between tries, so that a stopping server does not have to wait out the 5 seconds
    // of a waiting request.
    if (StopRequested()) {
      Reply.ResponseCode = 503;
      SetText(Reply, "The Web Server is stopping", "text/plain");
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard Lock(FGlobalsCS);
  // Names the request that entered last. Once several are inside, the hanging one may be another.
  FCSOwnedByDescription = Document;
  return true;
}

// Belongs to a GateEnter that answered true, once. After false it must not be called, as the count
// has been taken back there already. The added " (left)" shows in a busy text that the request
// named has gone.
void TOrbWebServ::GateLeave() {
  {
    std::lock_guard Lock(FGlobalsCS);
    FCSOwnedByDescription += u" (left)";
  }
  FCS.fetch_sub(1);
}

// ---- the dispatcher

void TOrbWebServ::HandleRequest(TWebRequest& Request, TWebReply& Reply) {
  const UnicodeString& Doc = Request.Document;
  CheckpointW(u"GET " + Doc);
  {
    std::lock_guard Lock(FGlobalsCS);
    // "GET" is fixed text here, also for a POST.
    FLastRequest = "GET " + UTF8Encode(Doc);
    FLastRequestTime = Now();
  }
  if (ProtocolLoggingOn.load())
    ConsoleMessage(u"WEB SERVER GET FROM " + UTF8DecodeLenient(Request.RemoteIP) + u": " + Doc);
  // Drops the first character, normally the slash: "/a/b.js" becomes "a/b.js".
  const UnicodeString Name =
      (Doc.empty() || Doc == u"/" || Doc == u"\\") ? UnicodeString(u"index.html") : Doc.substr(1);
  if (ProtocolLoggingOn.load() && Name != u"post_checkforevent.php") {
    size_t Size = 0;
    for (const UnicodeString& L : Request.Params)
      Size += L.size() + 2;
    ConsoleMessage(u"Serving " + Name + u"  (Params: " + IntToStr(int64_t(Size)) + u" Bytes): ");
    ConsoleMessage(u"Document: " + Doc);
  }
  // These run beside a gated request. The poll and msgreply.php have to: a gated request that asks
  // the user something waits in WebGetDecisionHook while it holds the gate, and it is the poll
  // that brings the question out and msgreply.php that brings the answer in.
  static const char16_t* const Ungated[] = {u"msgreply.php",          u"post_checkforevent.php",
                                            u"post_applogin.php",     u"post_diagnose_activity.php",
                                            u"post_runprofile.php",   u"post_stopprofile.php",
                                            u"terminate_process.php", u"post_logout.php"};
  // Names containing ".php" pass the gate unless they begin with one of the list; plain documents
  // and names such as profiles.json do not use it.
  bool Gated = Name.find(u".php") != UnicodeString::npos;
  for (const char16_t* U : Ungated)
    if (StartsWith(Name, U)) Gated = false;
  if (Gated && !GateEnter(Doc, Reply)) {
    TWebSessionList::Release(Request.Session);
    Request.Session = nullptr;
    return;
  }
  CheckpointW(u"IN GET " + Doc);
  // Exceptions are turned into a reply here so that GateLeave and the release of the session below
  // are still reached; a gate place not given back would stay taken. The response code stays as
  // the handler left it.
  try {
    Route(Name, Request, Reply);
  } catch (const Exception& E) {
    Reply.ContentText = "An Exception occurred:" + UTF8Encode(E.Message());
  } catch (const std::exception& E) {
    Reply.ContentText = std::string("An Exception occurred:") + E.what();
  }
  if (Gated) GateLeave();
  // Released after the reply is built, since replies such as ReplyCheckForEvent and ReplyLogout
  // use the session until then. Clearing the pointer keeps it from being released twice.
  TWebSessionList::Release(Request.Session);
  Request.Session = nullptr;
  tSyncAppBase::CleanUpThreadVars();
  Checkpoint("WEB SERVER GET DONE");
}

// Row names the row of the endpoint table, not the requested document, which may have more text
// behind that name. The result is true for a missing handler too, because the 404 is a complete
// reply.
bool TOrbWebServ::Forward(const char* Row, TWebRequest& Request, TWebReply& Reply) {
  const TWebHandler H = WebEndpointHandler(Row);
  if (!H) {
    Reply.ResponseCode = 404;
    SetText(Reply, AnsiString("Not available: ") + Row, "text/plain; charset=utf-8");
    return true;
  }
  H(Request, Reply);
  return true;
}

void TOrbWebServ::Route(const UnicodeString& Name, TWebRequest& Request, TWebReply& Reply) {
  static const char* const ExactRows[] = {
      "post_changelogin.php",        "post_freebrowsedummy.php",
      "post_profilesettings.php",    "post_rename_profile.php",
      "post_deleteprofile.php",      "post_enabledisableprofile.php",
      "post_pauseresumeprofile.php", "profiles.json"};
  const AnsiString N = UTF8Encode(Name);
  // Searching backwards from position 0 can match at the very beginning and nowhere else. Names
  // with further text behind also fit, so the tests below run from top to bottom and the first
  // that fits answers.
  auto Prefix = [&N](const char* P) { return N.rfind(P, 0) == 0; };
  if (N == "post_programsettings.php") {
    if (!WebCheckSession(Request, TJsonBody(Request).Field(u"token"))) return SessionExpired(Reply);
    Forward("post_programsettings.php", Request, Reply);
    return;
  }
  if (N == "getprogram_settings.php") {
    if (!WebCheckSession(Request, Request.Param(u"token"))) return SessionExpired(Reply);
    Forward("getprogram_settings.php", Request, Reply);
    return;
  }
  for (const char* Row : ExactRows)
    if (N == Row) {
      Forward(Row, Request, Reply);
      return;
    }
  // Without "qry=" in the first parameter line, single_profile.php and internet_settings.php match
  // nothing below and end in ReplyDocument as files of the documents folder.
  const bool Qry = Request.FirstParamLine().starts_with(u"qry=");
  if (Prefix("single_profile.php") && Qry) {
    Forward("single_profile.php", Request, Reply);
    return;
  }
  if (Prefix("internet_settings.php") && Qry) {
    Forward("internet_settings.php", Request, Reply);
    return;
  }
  if (Prefix("directorylisting.htm")) {
    Forward("directorylisting.htm", Request, Reply);
    return;
  }
  for (const char* Row : {"parseftpurl", "parsestoragepath"})
    if (Prefix(Row)) {
      // Left open by the table, but they read the profile store's side
      // settings: a session is asked for.
      if (!WebCheckPageSession(Request)) return SessionExpired(Reply);
      Forward(Row, Request, Reply);
      return;
    }
  // Run and stop: the host's operation on the named profile, "OK" when it did it.
  auto ProfileAction = [&](bool (*Operation)(const char16_t*)) {
    const TJsonBody J(Request);
    const UnicodeString Profile = J.Field(u"ProfileName");
    if (!WebCheckSession(Request, J.Field(u"token"))) return SessionExpired(Reply);
    // Operation is a hook pointer that may be unset. An empty name, an unset hook and a refused
    // operation look alike to the page: an empty text in place of "OK".
    const bool Ok = !Profile.empty() && Operation && Operation(Profile.c_str());
    SetText(Reply, Ok ? "OK" : "", "text/plain");
  };
  if (Prefix("post_runprofile.php") && !Request.FormParams.empty()) {
    // Done before the JSON is read, because both the AcceptServer lookup and ProfileAction parse
    // it from Request afterwards.
    DecodeClientParams(Request);
    // After a new server was refused: the page's way to "/ACCEPTSERVER".
    const bool Accept = TJsonBody(Request).Field(u"AcceptServer") == u"true";
    return ProfileAction(Accept ? WebServ.RunProfileAcceptingServers : WebServ.RunProfile);
  }
  if (Prefix("post_stopprofile.php")) return ProfileAction(WebServ.StopProfile);
  if (Prefix("msgreply.php")) {
    const TJsonBody J(Request);
    if (!WebCheckSession(Request, J.Field(u"token"))) return SessionExpired(Reply);
    // The page gets "OK" also when the queue holds no message with this ID, for instance because
    // the question has timed out.
    MarkReplyInUIQueue(J.Field(u"msg_id"), J.Field(u"msg_reply"));
    return SetText(Reply, "OK", "text/plain");
  }
  for (const auto& [Row, Command] :
       {std::pair{"post_runscheduler.php", u"START"}, std::pair{"post_stopscheduler.php", u"STOP"}})
    if (Prefix(Row)) {
      if (!WebCheckSession(Request, TJsonBody(Request).Field(u"token")))
        return SessionExpired(Reply);
      const char16_t* Answer =
          WebServ.SchedulerCommand ? WebServ.SchedulerCommand(Command) : nullptr;
      return SetText(Reply, Answer ? UTF8Encode(Answer) : AnsiString(), "text/plain");
    }
  if (Prefix("post_checkforevent.php")) return ReplyCheckForEvent(Request, Reply);
  if (Prefix("post_applogin.php")) return ReplyLogin(Request, Reply);
  if (Prefix("post_startsession.php")) return ReplyStartSession(Request, Reply);
  if (Prefix("post_session_busy.php")) {
    Reply.ResponseCode = 302;
    Reply.Headers.emplace_back("Location", "/index.html");
    return SetText(Reply, "", "text/plain");
  }
  if (Prefix("post_logout.php")) return ReplyLogout(Request, Reply);
  if (Prefix("get_global_variables")) {
    // Left open by the table, but it names the key files: a session is asked for.
    if (!WebCheckPageSession(Request)) return SessionExpired(Reply);
    return SetText(Reply, WebGlobalVariablesJson(), "application/json");
  }
  if (Prefix("save_certificates.php")) return WebSaveCertificates(Request, Reply);
  if (Prefix("post_diagnose_activity.php")) {
    const TJsonBody J(Request);
    const UnicodeString Profile = J.Field(u"ProfileName");
    if (!WebCheckSession(Request, J.Field(u"token"))) return SessionExpired(Reply);
    const char16_t* Answer = WebServ.SchedulerCommand
                                 ? WebServ.SchedulerCommand((u"DIAGACT:" + Profile).c_str())
                                 : nullptr;
    // An answer without a line break is taken as the name of a log file and becomes a relative
    // address, e.g. "run1.txt" gives "quorvanta_logs/run1.txt". An answer with "\r\n" in it is
    // itself the text to show.
    const AnsiString Text = Answer ? UTF8Encode(Answer) : AnsiString();
    return SetText(Reply,
                   Text.find("\r\n") == std::string::npos ? "quorvanta_logs/" + URLEncodeAnsi(Text)
                                                          : Text,
                   "text/plain");
  }
  if (Prefix("terminate_process.php")) {
    if (!WebCheckSession(Request, TJsonBody(Request).Field(u"token"))) return SessionExpired(Reply);
    SetText(Reply, "process will be terminated", "text/plain");
    if (WebServ.SchedulerCommand) WebServ.SchedulerCommand(u"TERM");
    return;
  }
  for (const char* Row : {"logfiles.json", "cleanup_", "logscleanup.php"})
    if (Prefix(Row)) {
      Forward(Row, Request, Reply);
      return;
    }
  if (Prefix("quorvanta_logs")) {
    // Log texts hold paths and names of the user's files: a session is asked for.
    if (!WebCheckPageSession(Request)) return SessionExpired(Reply);
    Forward("quorvanta_logs", Request, Reply);
    return;
  }
  ReplyDocument(Name, Request, Reply);
}

void TOrbWebServ::ReplyDocument(const UnicodeString& Name, TWebRequest& Request, TWebReply& Reply) {
  namespace fs = std::filesystem;
  const std::string Root = UTF8Encode(FServerRootDir);
  std::string Local = Root + (Root.ends_with("/") ? "" : "/") + UTF8Encode(Name);
  std::replace(Local.begin(), Local.end(), '\\', '/');
  // Two dots are refused anywhere in the name, even in "a..b.css". A zero character is refused
  // because c_str() would end there and a shorter name would be looked up.
  bool Inside = Name.find(u"..") == UnicodeString::npos && Name.find(u'\0') == UnicodeString::npos;
  if (Inside) {
    // Resolved, links included: nothing outside the documents folder.
    char* RealRoot = realpath(Root.c_str(), nullptr);
    char* RealFile = realpath(Local.c_str(), nullptr);
    std::error_code Ec;
    // realpath gives null for a file that does not exist, which ends in the 404 as well. The "/"
    // behind the root is needed: with the root /srv/web, /srv/web2/a.css would otherwise count as
    // inside.
    Inside = RealRoot && RealFile &&
             std::string(RealFile).rfind(std::string(RealRoot) + "/", 0) == 0 &&
             fs::is_regular_file(RealFile, Ec);
    // The resolved path that passed the test is the one served; it is copied before RealFile is
    // freed.
    if (Inside) Local = RealFile;
    free(RealRoot);
    free(RealFile);
  }
  if (Inside) {
    Reply.ContentFile = Local;
    Reply.ContentType =
        Local.find(".htm") != std::string::npos ? "text/html; charset=utf-8" : ContentTypeOf(Local);
    return;
  }
  Reply.ResponseCode = 404;
  // The text repeats the requested name, so it goes out as plain text, in which a browser reads no
  // markup.
  SetText(Reply, "File not found: " + UTF8Encode(Request.Document), "text/plain; charset=utf-8");
  ConsoleMessage(u"File not found: " + UTF8DecodeLenient(Local));
}

// ---- login

void TOrbWebServ::LoginFailed(TWebLoginGuard::TAttempt& Attempt) {
  if (FLoginGuard.Failed(Attempt)) ConsoleMessage(u"Web GUI logins delayed after failed ones");
  // The delay grows with the failures up to one second: with a LoginFailureDelayMs of 100, 3
  // failures wait 300 ms, and 10 or more wait 1000 ms. It holds up this request, and a stopping
  // server ends it early.
  Sleep(std::min(1000, Attempt.Failures * LoginFailureDelayMs.load()));
}

// Json is the beginning of a JSON object and has to end just inside the opening quote of the
// token's value; token, closing quote and brace are added here. The token goes to the page in the
// body, while the cookie is a second random value that HttpOnly hides from scripts. The session is
// created with both.
void TOrbWebServ::IssueSession(TWebRequest& Request, TWebReply& Reply, const AnsiString& Json) {
  const std::string Token = RandomBase64(16), Cookie = RandomBase64(16);
  TSession* S = WebSessions().NewSession(UTF8Decode(Token), WebNowUTC(), UTF8Decode(Cookie));
  TWebSessionList::Release(Request.Session);
  Request.Session = S;
  // Each cookie needs a Set-Cookie header of its own, so the headers are appended, not replaced.
  // "Secure" depends on TLS, because browsers generally do not send such a cookie over plain HTTP.
  Reply.Headers.emplace_back("Set-Cookie", std::string(WebSessionCookieName) + "=" + Cookie +
                                               "; Path=/; HttpOnly; SameSite=Strict" +
                                               (Request.Tls ? "; Secure" : ""));
  // The mark of a browser that logged in, which later lets it pass guessers' delays.
  Reply.Headers.emplace_back(
      "Set-Cookie", std::string(WebDeviceCookieName) + "=" +
                        FLoginGuard.NewDeviceMark(ReadSettingString(u"Username", WebSection)) +
                        "; Path=/; Max-Age=" + std::to_string(TWebLoginGuard::DeviceMarkSeconds) +
                        "; HttpOnly; SameSite=Strict" + (Request.Tls ? "; Secure" : ""));
  SetText(Reply, Json + Token + "\"}", "application/json");
}

void TOrbWebServ::ReplyLogin(TWebRequest& Request, TWebReply& Reply) {
  Reply.ContentType = "application/json";
  if (Request.Params.empty()) return;
  if (!Request.Tls && !IsLoopbackAddress(Request.RemoteIP)) {
    ConsoleMessage(u"Web GUI login refused over plain HTTP from " +
                   UTF8DecodeLenient(Request.RemoteIP));
    return SetText(Reply, "{\"error\":\"tls_required\"}", "application/json");
  }
  const UnicodeString Login = Request.Param(u"login"), Password = Request.Param(u"password");
  // Reserved before the password is looked at, so a locked-out attempt costs no hashing and gets
  // no hint about the password.
  TWebLoginGuard::TAttempt Attempt = FLoginGuard.Reserve(
      Request.RemoteIP, Login, UTF8Encode(WebRequestCookie(Request, WebDeviceCookieName)));
  if (!Attempt.Granted()) return SetText(Reply, "{\"error\":\"login_locked\"}", "application/json");
  KeepWebPasswordHashed(); // one written in clear since the start
  const UnicodeString Stored = ReadSettingString(u"Password", WebSection);
  if (!WebPasswordHashed(Stored)) {
    ConsoleMessage(u"The web GUI has no password: set \"Password\" of section \"WebServer\" (it is "
                   u"stored hashed); no login until then");
    return SetText(Reply, "{\"error\":\"no_password_set\"}", "application/json");
  }
  if (Login != ReadSettingString(u"Username", WebSection) ||
      !WebPasswordMatches(Stored, Password)) {
    ConsoleMessage(u"Web GUI login failed for the user " + Login);
    LoginFailed(Attempt);
    return SetText(Reply, "{\"error\":\"authentication_error\"}", "application/json");
  }
  FLoginGuard.Succeeded(Attempt);
  if (ReadSettingString(u"DOUBLE_AUTHENTICATION_VIA_EMAIL", WebSection) == u"true") {
    const std::string Code = RandomAuthCode(12);
    {
      // The server holds one code at a time: a second login overwrites the first one's, and then
      // just the latest mail is good. Dates count in days, so 300 seconds are added as 300 /
      // SecsPerDay.
      std::lock_guard Lock(FGlobalsCS);
      FAuthCode = UTF8Decode(Code);
      FAuthCodeExpiresUTC = WebNowUTC() + double(AuthCodeSeconds) / SecsPerDay;
    }
    const bool Sent =
        SendAuthCodeMail("Please input this Auth Code for Quorvanta authorization:" + Code);
    ConsoleMessage(u"Web GUI auth code mailed for the user " + Login);
    return SetText(Reply,
                   Sent ? "{\"Result\":\"OK\", \"double_authentication_via_email\":true}"
                        : "{\"error\":\"server_side_error\"}",
                   "application/json");
  }
  IssueSession(
      Request, Reply,
      "{\"Result\":\"OK\", \"double_authentication_via_email\":false, \"session_token\":\"");
}

void TOrbWebServ::ReplyStartSession(TWebRequest& Request, TWebReply& Reply) {
  Reply.ContentType = "application/json";
  // Guesses at the code go through the same guard as passwords, with an empty login name. A
  // refused attempt and a wrong code both get a reply without content.
  TWebLoginGuard::TAttempt Attempt =
      FLoginGuard.Reserve(Request.RemoteIP, UnicodeString(),
                          UTF8Encode(WebRequestCookie(Request, WebDeviceCookieName)));
  if (!Attempt.Granted()) return;
  const std::string Code = UTF8Encode(Request.Param(u"auth_code"));
  bool Match;
  {
    // Compared and cleared under one lock, so two requests with the same code cannot both start a
    // session. An empty FAuthCode means that none is pending; it is ruled out first because an
    // empty input would equal it.
    std::lock_guard Lock(FGlobalsCS);
    Match = !FAuthCode.empty() && FAuthCodeExpiresUTC > WebNowUTC() &&
            SameSecret(UTF8Encode(FAuthCode), Code);
    if (Match) FAuthCode.clear(); // good for one session
  }
  if (!Match) {
    LoginFailed(Attempt);
    return;
  }
  FLoginGuard.Succeeded(Attempt);
  IssueSession(Request, Reply, "{\"session_token\":\"");
  ConsoleMessage(u"Web GUI session started by auth code");
}

void TOrbWebServ::ReplyLogout(TWebRequest& Request, TWebReply& Reply) {
  if (!WebCheckSession(Request, TJsonBody(Request).Field(u"token"))) return SessionExpired(Reply);
  WebSessions().EndSession(Request.Session);
  // A browser drops its cookie when one with the same name and path arrives with Max-Age=0.
  Reply.Headers.emplace_back("Set-Cookie", std::string(WebSessionCookieName) +
                                               "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
  SetText(Reply, "OK", "text/plain");
}

// ---- polling

void TOrbWebServ::ReplyCheckForEvent(TWebRequest& Request, TWebReply& Reply) {
  DecodeClientParams(Request);
  const TJsonBody J(Request);
  const UnicodeString Profiles = J.Field(u"profiles");
  const bool Ready = J.Field(u"ReadyForUIMsg") == u"true";
  if (!WebCheckSession(Request, J.Field(u"token"))) return SessionExpired(Reply);
  // K is 1 when no other poll is inside. Polls beside it skip the log count hook and the progress
  // and answer with an empty profiles list, so a slow progress call does not pile up.
  const int32_t K = InCheckForEvent.fetch_add(1) + 1;
  // Counts down on return and on an exception alike; a count left behind would keep K above 1 and
  // end the progress display for good.
  struct TLeave {
    std::atomic<int32_t>& C;
    ~TLeave() { C.fetch_sub(1); }
  } Leave{InCheckForEvent};
  if (K == 1 && TakeLogCountResultHook && Request.Session)
    TakeLogCountResultHook(true, *Request.Session);
  uint8_t Running = 0;
  UnicodeString Status;
  if (WebServ.SchedulerStatus)
    if (const char16_t* T = WebServ.SchedulerStatus(&Running)) Status = T;
  // The web server's own message may follow in the scheduler's text and is cut off with what comes
  // after it: "Idle Web server started with IP ..." becomes "Idle".
  for (const char16_t* Cut : {u" Web server started", u" The Web Server"}) {
    const size_t At = Status.find(Cut);
    if (At != UnicodeString::npos) {
      Status.resize(At);
      break;
    }
  }
  AnsiString Progress;
  if (K == 1 && !Profiles.empty() && WebServ.ProgressJson) {
    try {
      const char16_t* P = WebServ.ProgressJson(Profiles.c_str());
      Progress = P ? UTF8Encode(P) : AnsiString();
      // The progress is JSON already and goes into the array without escaping. Raw control
      // characters within a JSON string would make the whole reply invalid, so these become
      // blanks.
      std::replace_if(
          Progress.begin(), Progress.end(),
          [](char C) { return C == '\1' || C == '\r' || C == '\n'; }, ' ');
    } catch (const Exception& E) {
      // The error travels in the status text, so the poll still answers with valid JSON and can
      // still deliver messages.
      Progress.clear();
      Status = u"Exception getting progress JSON: " + E.Message();
    }
  }
  AnsiString Out = "{\"profiles\" :[" + Progress + "], \"scheduler_state\":\"" +
                   (Running ? "Running" : "Inactive") + "\", \"scheduler_msg\":\"" +
                   UTF8Encode(JsonEscapeW(Status)) + "\"";
  // Fetching a message takes it out of the queue or marks it as shown, so a page that cannot show
  // one now must not fetch it.
  if (Ready) Out += PopUIMsgToJSON();
  SetText(Reply, Out + "}", "application/json");
}

// ---- the UI queue

void TOrbWebServ::WebAlertHook(const UnicodeString& Warning) {
  auto D = std::make_shared<TMsgDetails>();
  D->Text = Warning;
  D->FreeAutomatically = true;
  // The browser is sent this time with the alert. The queue does not act on it: alerts leave it
  // when fetched or through the limit below.
  D->TimeOutAtUTC = NowUniversal() + 120.0 / SecsPerDay;
  std::lock_guard Lock(FUIQueueLock);
  FUIQueue.push_back(D);
  size_t Alerts = 0;
  for (const auto& M : FUIQueue)
    Alerts += M->FreeAutomatically;
  // Starts at the oldest entry, so with 201 alerts the first one goes. Questions are passed over,
  // because their askers still wait for an answer to that entry.
  for (auto It = FUIQueue.begin(); Alerts > MaxQueuedAlerts && It != FUIQueue.end();)
    if ((*It)->FreeAutomatically) {
      It = FUIQueue.erase(It);
      --Alerts;
    } else
      ++It;
}

bool TOrbWebServ::WebGetDecisionHook(const UnicodeString& Warning, const UnicodeString& Title,
                                     bool Default, bool Cancel, int32_t TimeOut, bool& AResult,
                                     std::atomic<bool>* AbortFlag) {
  // Shared by the queue and this waiting call, so the entry stays valid for whichever lets go of
  // it last.
  auto D = std::make_shared<TMsgDetails>();
  D->Text = Warning;
  D->Title = Title;
  D->BooleanDefault = Default;
  D->IsBooleanQuestion = true;
  D->CanCancel = Cancel;
  D->TimeOutAtUTC =
      NowUniversal() + double(TimeOut > 0 ? TimeOut : UntimedQuestionSeconds) / SecsPerDay;
  {
    std::lock_guard Lock(FUIQueueLock);
    FUIQueue.push_back(D);
  }
  {
    std::unique_lock Lock(FStopLock);
    // The wait is cut into 250 ms steps because nothing here signals a set AbortFlag, and because
    // a reply is notified without FStopLock and could fall between test and wait. An answer is
    // thus noticed at most about 250 ms late.
    while (!D->GotReply.load() && NowUniversal() < D->TimeOutAtUTC && !FStopping.load() &&
           !(AbortFlag && AbortFlag->load()))
      FStopSignal.wait_for(Lock, std::chrono::milliseconds(250));
  }
  {
    // Taken out before the result is read: MarkReplyInUIQueue can no longer find the entry, so
    // both reads of GotReply below see the same state.
    std::lock_guard Lock(FUIQueueLock);
    std::erase(FUIQueue, D);
  }
  AResult = D->GotReply.load() ? D->BooleanReply.load() : D->BooleanDefault;
  return D->GotReply.load();
}

AnsiString TOrbWebServ::PopUIMsgToJSON() {
  std::lock_guard Lock(FUIQueueLock);
  for (auto It = FUIQueue.begin(); It != FUIQueue.end(); ++It) {
    TMsgDetails& D = **It;
    // One message goes out per poll, the oldest not yet shown, and to one browser only. A question
    // stays queued after that, to be found by its ID when the answer comes.
    if (D.ShownAtUTC != 0) continue;
    const TDateTime Now = NowUniversal();
    // The time alone repeats within a second: a sequence number keeps IDs apart.
    D.MsgID = u"MSG" + UTF8Decode(Base64EncodeAnsi(UTF8Encode(DateTimeToStr(Now)) + " " +
                                                   std::to_string(++FMsgSequence)));
    // The text begins with a comma and has no closing brace, since ReplyCheckForEvent appends it
    // inside its open object.
    AnsiString J = ", \"show_alert\":\"" + UTF8Encode(JsonEscapeW(D.Text)) +
                   "\", \"is_question\":\"" + BoolText(D.IsBooleanQuestion) + "\", \"msg_id\":\"" +
                   UTF8Encode(JsonEscapeW(D.MsgID)) + "\", \"timeoutatutc\":\"" +
                   UTF8Encode(DateTimeToISOText(D.TimeOutAtUTC)) + "\""; // UTC already
    if (D.IsBooleanQuestion)
      J += ",\"boolean_default\":\"" + BoolText(D.BooleanDefault) + "\",\"can_cancel\":\"" +
           BoolText(D.CanCancel) + "\"";
    if (D.FreeAutomatically)
      FUIQueue.erase(It);
    else
      D.ShownAtUTC = Now;
    return J;
  }
  return {};
}

void TOrbWebServ::MarkReplyInUIQueue(const UnicodeString& MsgId, const UnicodeString& Reply) {
  if (ProtocolLoggingOn.load()) ConsoleMessage(u"MarkReplyInUIQueue: " + MsgId + u" - " + Reply);
  {
    std::lock_guard Lock(FUIQueueLock);
    for (const auto& D : FUIQueue)
      if (!MsgId.empty() && D->MsgID == MsgId) {
        // The value is stored before the flag, because the asker reads it as soon as GotReply is
        // set. A reply other than "true" counts as no.
        D->BooleanReply = Reply == u"true";
        D->GotReply = true;
        break;
      }
  }
  FStopSignal.notify_all();
}

size_t TOrbWebServ::UIQueueCount() {
  std::lock_guard Lock(FUIQueueLock);
  return FUIQueue.size();
}

// ---- start and stop

TOrbWebServ* InternalWebServer() {
  // The lock covers reading the pointer, not its use: StopInternalWebServer may delete the server
  // afterwards.
  std::lock_guard Lock(GServerLock);
  return GServer.get();
}

UnicodeString StartInternalWebServer() {
  std::lock_guard Lock(GServerLock);
  // Stays as the status if an exception, such as the one for a port above 65535, leaves this
  // function early.
  GStatusText = u"Starting failed.";
  if (GServer) return GStatusText = u"The Web Server is already running.";
  auto Server = std::make_unique<TOrbWebServ>();
  // The list ends at the first gap: with IP1, IP2 and IP4 set, IP4 is not read. A port that is
  // missing, unreadable or not above 0 ends it too.
  for (int N = 1; N <= int(MaxHttpBindings); ++N) {
    const UnicodeString Address = Trim(ReadSettingString(u"IP" + IntToStr(N), WebSection));
    const int32_t Port =
        AnsiStrToIntDef(UTF8Encode(Trim(ReadSettingString(u"Port" + IntToStr(N), WebSection))), 0);
    if (Address.empty() || Port <= 0) break;
    if (Port > 65535)
      throw ERangeError(u"Port" + IntToStr(N) + u" of section WebServer is above 65535");
    Server->Bindings.push_back({UTF8Encode(Address), uint16_t(Port)});
  }
  if (Server->Bindings.empty())
    return GStatusText = u"Web server could not start. Please specify the IP and Port bindings in "
                         u"the Ini file.";
  Server->CertFile = UTF8Encode(ReadSettingString(u"TLSCertificateFile", WebSection));
  Server->KeyFile = UTF8Encode(ReadSettingString(u"TLSKeyFile", WebSection));
  // TLS needs both files. Without it a single address outside loopback refuses the whole start,
  // not just that binding.
  const bool Tls = !Server->CertFile.empty() && !Server->KeyFile.empty();
  for (const THttpBinding& B : Server->Bindings)
    if (!Tls && !IsLoopbackAddress(B.Address))
      return GStatusText =
                 u"Web server could not start: the address " + UTF8Decode(B.Address) +
                 u" is not this machine's own and needs TLS: set \"TLSCertificateFile\" and "
                 u"\"TLSKeyFile\" of section \"WebServer\".";
  try {
    // A failure here is reported and the start goes on. ReplyLogin tries again, and refuses logins
    // for as long as the stored password is not hashed.
    KeepWebPasswordHashed();
  } catch (const Exception& E) {
    ConsoleMessage(u"The web GUI's password could not be stored hashed: " + E.Message());
  }
  UnicodeString Docs = ReadSettingString(u"WebDocsPath", WebSection);
  if (Docs.empty()) Docs = DefaultWebDocsPath();
  bool Active = false;
  try {
    Active = Server->StartServer(Docs);
  } catch (const EHttpServerError& E) {
    ConsoleMessage(u"Web server: " + UTF8DecodeLenient(E.what()));
  }
  if (!Active)
    return GStatusText = u"Web server could not start, maybe the port is already in use.";
  // Copied before the move below, after which Server is null. GServer is filled only once the
  // server is active, so a failed start can be repeated.
  const THttpBinding First = Server->Bindings.front();
  GServer = std::move(Server);
  // In this free function the name means the program-wide hook, not the member function of the
  // same name.
  WebAlertHook = QueueAlertOfLiveServer;
  RegisterWebGuiEndpoints();
  return GStatusText = u"Web server started with IP " + UTF8Decode(First.Address) + u", port " +
                       IntToStr(First.Port) + u", Docs path: " + Docs;
}

// Does nothing when no server runs. After the swap InternalWebServer already answers null, while
// requests of the old server may still be ending.
void StopInternalWebServer() {
  std::unique_ptr<TOrbWebServ> Server;
  {
    std::lock_guard Lock(GServerLock);
    Server.swap(GServer);
  }
  Server.reset(); // outside the lock: its requests may queue alerts
}
