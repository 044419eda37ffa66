#include "SyncWebStatus.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "Basics.h"
#include "CommandLineState.h"
#include "ConfigLocation.h"
#include "DateUtils.h"
#include "IEDproc.h"
#include "OrbWebServ.h"
#include "QVAnsiStringUtils.h"
#include "QVAnsiStrings.h"
#include "QVApplication.h"
#include "QVCheckpoints.h"
#include "QVUtilsConfig.h"
#include "QVUtilsNumbers.h"
#include "QVUtilsSettings.h"
#include "QVUtilsSystem.h"
#include "SyncAppBase.h"
#include "SyncScheduler.h"
#include "SyncShellHooks.h"
#include "SyncThread.h"
#include "WebHost.h"
#include "WebLogs.h"
#include "WebPageGuard.h"
#include "WebServHooks.h"

#ifndef QV_VERSION
#define QV_VERSION "0"
#endif

namespace {

constexpr uint16_t LastStatusPort = 8000;
constexpr char KeyCookie[] = "qvstatus";

std::mutex GStatusLock;
std::unique_ptr<TOrbWebStatusServ> GStatus;
std::atomic<bool> GWanted{false};

// Texts of the process put into the page: never markup.
AnsiString H(const UnicodeString& S) {
  return U8(XMLEncode(S, true));
}

AnsiString YN(bool B) {
  return B ? "Y" : "N";
}

AnsiString CrLfToBr(const UnicodeString& S) {
  AnsiString R = U8(XMLEncode(S, true));
  // XMLEncode wrote each line break as "&#13;".
  AnsiString Out;
  for (size_t I = 0; I < R.size();) {
    if (R.compare(I, 5, "&#13;") == 0) {
      Out += "<br>";
      I += 5;
    } else {
      Out += R[I++];
    }
  }
  return Out;
}

AnsiString RandomKey() {
  unsigned char B[16];
  if (RAND_bytes(B, sizeof B) != 1) throw Exception(u"No random numbers for the status page's key");
  static const char Hex[] = "0123456789abcdef";
  AnsiString K;
  for (unsigned char C : B) {
    K += Hex[C >> 4];
    K += Hex[C & 15];
  }
  return K;
}

// Whether another listener holds the port on this machine's loopback.
bool PortTaken(uint16_t Port) {
  const int Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (Fd < 0) return false;
  int One = 1;
  ::setsockopt(Fd, SOL_SOCKET, SO_REUSEADDR, &One, sizeof One);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_port = htons(Port);
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool Taken =
      ::bind(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 && errno == EADDRINUSE;
  ::close(Fd);
  return Taken;
}

AnsiString CookieKey(const THttpServerRequest& R) {
  const std::string C = R.Header("Cookie");
  const std::string Want = std::string(KeyCookie) + "=";
  for (size_t At = 0; At < C.size();) {
    size_t End = C.find(';', At);
    if (End == std::string::npos) End = C.size();
    std::string Part = C.substr(At, End - At);
    while (!Part.empty() && Part[0] == ' ')
      Part.erase(0, 1);
    if (Part.rfind(Want, 0) == 0) return Part.substr(Want.size());
    At = End + 1;
  }
  return {};
}

AnsiString QueryValue(const THttpServerRequest& R, const std::string& Name) {
  for (const std::string& L : HttpFormLines(R.Query))
    if (L.rfind(Name + "=", 0) == 0) return L.substr(Name.size() + 1);
  return {};
}

bool SameKey(const AnsiString& A, const AnsiString& B) {
  if (A.size() != B.size() || A.empty()) return false;
  unsigned char D = 0;
  for (size_t I = 0; I < A.size(); ++I)
    D |= static_cast<unsigned char>(A[I] ^ B[I]);
  return D == 0;
}

AnsiString FormButton(const AnsiString& Page, const AnsiString& Token, const char* Text) {
  return "<form method=\"post\" action=\"" + Page +
         "\" style=\"display:inline\"><input type=\"hidden\" name=\"token\" value=\"" + Token +
         "\"><button type=\"submit\">" + Text + "</button></form>";
}

AnsiString CommandButton(const char* Page, const AnsiString& Token, const char* Text) {
  return FormButton(Page, Token, Text) + ".<br><br>";
}

// The run list's "Cancel Job" links as buttons: cancelling is a command,
// which a link cannot send.
AnsiString CancelLinksAsButtons(const AnsiString& Html, const AnsiString& Token) {
  static const AnsiString Open = "<a HREF=\"cancel_", Close = "\">Cancel Job</a>";
  AnsiString Out;
  size_t From = 0;
  for (size_t At; (At = Html.find(Open, From)) != AnsiString::npos;) {
    const size_t End = Html.find(Close, At);
    if (End == AnsiString::npos) break;
    Out.append(Html, From, At - From);
    Out += FormButton(Html.substr(At + 9, End - At - 9), Token, "Cancel Job");
    From = End + Close.size();
  }
  Out.append(Html, From, AnsiString::npos);
  return Out;
}

AnsiString FormValue(const THttpServerRequest& R, const std::string& Name) {
  for (const std::string& L : HttpFormLines(R.Body))
    if (L.rfind(Name + "=", 0) == 0) return L.substr(Name.size() + 1);
  return {};
}

// The page's own links (relative ones) with the token added.
AnsiString WithTokenInLinks(const AnsiString& Html, const AnsiString& Token) {
  AnsiString Out;
  size_t From = 0;
  for (size_t At; (At = Html.find("=\"", From)) != AnsiString::npos;) {
    const size_t Value = At + 2, End = Html.find('"', Value);
    Out.append(Html, From, Value - From);
    From = Value;
    if (End == AnsiString::npos || At < 4 || strncasecmp(Html.c_str() + At - 4, "href", 4) != 0)
      continue;
    const AnsiString Link = Html.substr(Value, End - Value);
    Out += Link;
    if (Link.find(':') == AnsiString::npos && Link.rfind('#', 0) != 0)
      Out += (Link.find('?') == AnsiString::npos ? "?token=" : "&amp;token=") + Token;
    From = End;
  }
  Out.append(Html, From, AnsiString::npos);
  return Out;
}

} // namespace

uint16_t WebStatusFirstPort() {
  const int32_t Set =
      AnsiStrToIntDef(UTF8Encode(ReadSettingString(u"WebStatusPort", u"WebServer")), 8998);
  const int32_t First = (Set > LastStatusPort && Set <= 65535) ? Set : 8998;
  return static_cast<uint16_t>(CommandLineState.ThreadRunnerMode ? First - 1 : First);
}

TOrbWebStatusServ::TOrbWebStatusServ() = default;

TOrbWebStatusServ::~TOrbWebStatusServ() {
  Stop();
}

bool TOrbWebStatusServ::Start() {
  FKey = RandomKey();
  FFormToken = RandomKey();
  THttpServerSettings S;
  // This machine only: the page shows logs and the command line.
  S.MaxConnections = 16;
  S.MaxBodyBytes = 4096;
  AddWebPageHeaders(S.ReplyHeaders, WebStatusPagePolicy);
  // Beside the configuration: the user's own folder.
  const size_t Slash = ConfigurationFileName.rfind(u'/');
  const UnicodeString Folder = UsingIniFile && Slash != UnicodeString::npos
                                   ? ConfigurationFileName.substr(0, Slash + 1)
                                   : GetAppDataFromRegistry();
  for (uint16_t Port = WebStatusFirstPort();; --Port) {
    S.Bindings = {{"127.0.0.1", Port}};
    // Named before the server's thread starts: its replies name the file.
    FPort = Port;
    FAddressFile = Folder + u"WebStatus-" + IntToStr(Port) + u".url";
    try {
      FServer.Start(
          S, [this](const THttpServerRequest& Q, THttpServerReply& R) { ServerCommandGet(Q, R); });
      break;
    } catch (const std::exception& E) {
      FPort = 0;
      FAddressFile.clear();
      if (Port > LastStatusPort && PortTaken(Port)) continue;
      std::printf("Web Status Server Cannot Start: %s\n", E.what());
      std::fflush(stdout);
      return false;
    }
  }
  const AnsiString Address = "http://127.0.0.1:" + std::to_string(FPort) + "/?key=" + FKey + "\n";
  const AnsiString Path = U8(FAddressFile);
  ::unlink(Path.c_str());
  const int Fd = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (Fd < 0 || ::write(Fd, Address.data(), Address.size()) != ssize_t(Address.size()))
    ConsoleMessage(u"Web Status Server: cannot write its address to " + FAddressFile);
  if (Fd >= 0) ::close(Fd);
  std::printf("Web Status Server Active on Port %u (address in %s)\n", unsigned(FPort),
              Path.c_str());
  std::fflush(stdout);
  return true;
}

void TOrbWebStatusServ::Stop() {
  try {
    FServer.Stop();
  } catch (const std::exception& E) {
    std::printf("Web Status Server Stop Exception: %s\n", E.what());
  }
  if (!FAddressFile.empty()) ::unlink(U8(FAddressFile).c_str());
  FAddressFile.clear();
}

void TOrbWebStatusServ::ServerCommandGet(const THttpServerRequest& Request,
                                         THttpServerReply& Reply) {
  if (WebFromOtherOrigin(Request)) return WebRefuseOtherOrigin(Reply, WebStatusPagePolicy);
  AddWebPageHeaders(Reply.Headers, WebStatusPagePolicy);
  Reply.Headers.push_back({"Content-Disposition", "inline"});
  Reply.Headers.push_back({"Cache-Control", "no-store"});
  // The key from the address file opens the page once and is kept in a
  // cookie, so that it leaves the address bar.
  if (const AnsiString Given = QueryValue(Request, "key"); !Given.empty()) {
    if (!SameKey(Given, FKey)) {
      Reply.Code = 403;
      Reply.ContentType = "text/plain";
      Reply.Body = "This status page needs the key of its address file.";
      return;
    }
    Reply.Code = 303;
    Reply.Headers.push_back({"Set-Cookie", std::string(KeyCookie) + "=" + FKey +
                                               "; HttpOnly; SameSite=Strict; Path=/"});
    Reply.Headers.push_back(
        {"Location", (Request.Path.empty() ? "/" : Request.Path) + "?token=" + FFormToken});
    return;
  }
  // The cookie reaches this port from a page of any port of the host:
  // every read needs the page's token too, which its links carry.
  const bool Tokened = SameKey(QueryValue(Request, "token"), FFormToken) ||
                       SameKey(FormValue(Request, "token"), FFormToken);
  if (!SameKey(CookieKey(Request), FKey) || !Tokened) {
    Reply.Code = 403;
    Reply.ContentType = "text/plain";
    Reply.Body = "This status page opens with the address in " + U8(FAddressFile) + ".";
    return;
  }
  AnsiString Page = Request.Path;
  if (Page == "/" || Page == "\\")
    Page.clear();
  else if (!Page.empty())
    Page.erase(0, 1);
  Reply.ContentType = "text/html; charset=utf-8";
  Reply.Body = Answer(Page, Request, Reply);
  if (Reply.ContentType.rfind("text/html", 0) == 0)
    Reply.Body = WithTokenInLinks(Reply.Body, FFormToken);
}

AnsiString TOrbWebStatusServ::Answer(const AnsiString& Page, const THttpServerRequest& Request,
                                     THttpServerReply& Reply) {
  AnsiString Out =
      "<!DOCTYPE html><html><meta http-equiv=\"Content-Type\" content=\"text/html; "
      "charset=UTF-8\"><head><style>table, th, td { border: 1px solid lightgray; "
      "border-collapse: collapse; }th { background-color: #e0e9f5; color: black; "
      "}tr:nth-child(even){background-color: #f2f2f2}</style></head><body><table "
      "style=\"width:1000px\"><tr><th style=\"width:1000px;text-align:left\">QuorvantaCL " +
      AnsiString(QV_VERSION) + ", Build " +
      AnsiString(QV_VERSION).substr(AnsiString(QV_VERSION).rfind('.') + 1) +
      "</th></tr></table><br>";
  const bool Post = Request.Method == "POST";
  auto Command = [&](auto&& Do) -> AnsiString {
    // A state change comes as a POST only (a link or an image of another
    // page cannot make one), with the page's token: the key's cookie
    // reaches this port from a page of any port of the host.
    if (!Post) {
      Reply.Code = 405;
      Reply.Headers.push_back({"Allow", "POST"});
      return "This command needs a POST.";
    }
    if (!SameKey(FormValue(Request, "token"), FFormToken)) {
      Reply.Code = 403;
      return "This command needs the token of its page.";
    }
    return Do();
  };
  try {
    if (Page.empty()) return Out + MainStatus();
    if (Page == "logfiles.php") return "Log Files in Reverse Order<br><br>" + LogFileLinks();
    if (Page.rfind("quorvanta_logs", 0) == 0) {
      const AnsiString Rest =
          DecodeHTMLEntitiesAnsi(Page.substr(std::min<size_t>(Page.size(), 15)));
      Reply.ContentType = "text/plain; charset=utf-8";
      AnsiString Text;
      if (ReadProgramLogFile(UTF8Decode(Rest), Text)) return Text;
      Reply.Code = 404;
      return {};
    }
    if (Page.rfind("cancel_", 0) == 0)
      return Command([&] {
        const UnicodeString Name = UTF8Decode(DecodeHTMLEntitiesAnsi(Page.substr(7)));
        return "Profile " + H(Name) +
               (AbortRunThreadByName(Name) ? " has been canceled." : " could not be canceled.");
      });
    if (Page.rfind("report_", 0) == 0)
      return CrLfToBr(GetRunThreadStatusText(UTF8Decode(DecodeHTMLEntitiesAnsi(Page.substr(7)))));
    if (Page == "threadreport.php") return CrLfToBr(ThreadReportText(true));
    if (Page == "startwebserver.php")
      return Command([] { return "Web server start reply: " + H(StartWebGui(false)); });
    if (Page == "terminatewebserver.php")
      return Command([] {
        if (WebServ.SchedulerCommand) WebServ.SchedulerCommand(u"TERM");
        return AnsiString("Web server terminate command issued.");
      });
    if (Page == "stopwebserver.php")
      return Command([] {
        StopWebGui();
        return AnsiString("Web server stopped.");
      });
    if (Page == "terminaterunner.php")
      return Command([] {
        AcceptsFurtherRuns = false;
        Application()->Terminate();
        return AnsiString("Profile runner stopped.");
      });
    return Out;
  } catch (const std::exception& E) {
    return Out + "EXCPTION: " + H(UTF8DecodeLenient(E.what()));
  }
}

AnsiString TOrbWebStatusServ::MainStatus() {
  AnsiString S;
  const bool Runner = CommandLineState.ThreadRunnerMode;
  TdmScheduler* Scheduler = QuorvantaApp ? QuorvantaApp->Scheduler : nullptr;
  if (Runner) {
    S += "This process is a profile runner.<br><br><b>List of running profiles:</b><br><br>" +
         CancelLinksAsButtons(U8(RunThreadsStatusHtml()), FFormToken) + "<br><br>";
  } else {
    TOrbWebServ* Web = InternalWebServer();
    S += "Web Server Running: " + YN(WebGuiStarted()) + " / " + YN(Web != nullptr) + " / " +
         YN(Web && Web->ServerOnline()) + "<br><br><br>";
    uint8_t Running = 0;
    UnicodeString Text;
    try {
      Text = WebServ.SchedulerStatus ? UnicodeString(WebServ.SchedulerStatus(&Running))
                                     : UnicodeString(u"Terminated");
    } catch (const std::exception& E) {
      Text = UTF8DecodeLenient(E.what());
    }
    S += "Scheduler Running: " + YN(Running != 0) + " / " + H(Text) + "<br><br><br>";
    if (Scheduler)
      S += U8(Scheduler->ListScheduledProfiles()) + "<br>" + U8(Scheduler->ListRunningProfiles()) +
           "<br><br>";
    if (Web)
      S += "Web Serv CS=" + std::to_string(Web->CS()) +
           ", MaxCSVal=" + std::to_string(Web->MaxCSVal()) +
           ", CSOwnedByDescription=" + H(Web->CSOwnedByDescription()) + "<br>" +
           "Last Request: " + H(UTF8DecodeLenient(Web->LastRequest())) + "<br><br><br>";
  }
  S += "Mutex Path: " + H(CommandLineState.MutexText) + "<br>";
  S += "<table style=\"width:1000px\"><tr><th style=\"width:1000px;text-align:left\">Additional "
       "Information</th></tr></table><br>";
  S += "Temp Path: " + H(GetTempFolder(false)) + "<br>";
  S += "Command Line: ";
  for (int I = 0; I <= ParamCount(); ++I)
    S += H(ParamStr(I)) + " ";
  S += "<br><br>Allocated Memory: " + H(SizeText(MemoryUsageNow(), false)) +
       ", Used Memory: " + H(SizeText(GetAllocatedMemory(), false)) + "<br><br>";
  S += "Log Path: " + H(WebLogFolder()) + "<br><br>";
  S += "<a HREF=\"logfiles.php\">Click here to see the log files</a>.<br><br>"
       "<a HREF=\"threadreport.php\">Click here to see the thread report</a>.<br><br><br>";
  if (Runner) {
    S += CommandButton("terminaterunner.php", FFormToken,
                       "Click here to terminate the profile runner process");
  } else {
    S += CommandButton("startwebserver.php", FFormToken, "Click here to start the web server");
    S += CommandButton("stopwebserver.php", FFormToken, "Click here to stop the web server");
    S += CommandButton("terminatewebserver.php", FFormToken,
                       "Click here to terminate the web server process");
  }
  return S;
}

AnsiString TOrbWebStatusServ::LogFileLinks() {
  bool Incomplete = false;
  int64_t Count = 0;
  const std::vector<UnicodeString> Names = ListProfileLogFiles(u"", false, Incomplete, Count);
  AnsiString S;
  for (auto It = Names.rbegin(); It != Names.rend(); ++It) {
    const AnsiString N = U8(*It);
    S += "<a href=\"quorvanta_logs/" + URLEncodeAnsi(N) + "\" target=\"_blank\">" + H(*It) +
         "</a><br>";
  }
  return S;
}

void StartWebStatusServer() {
  GWanted = true;
  std::lock_guard Lock(GStatusLock);
  if (GStatus) return;
  GStatus = std::make_unique<TOrbWebStatusServ>();
  GStatus->Start();
}

void StopWebStatusServer() {
  GWanted = false;
  std::unique_ptr<TOrbWebStatusServ> Gone;
  {
    std::lock_guard Lock(GStatusLock);
    Gone.swap(GStatus);
  }
  try {
    Gone.reset();
  } catch (const std::exception& E) {
    std::printf("Web Status Server Freeing Exception: %s\n", E.what());
  }
}

bool WebStatusServerWanted() {
  return GWanted.load();
}

TOrbWebStatusServ* WebStatusServer() {
  std::lock_guard Lock(GStatusLock);
  return GStatus.get();
}
