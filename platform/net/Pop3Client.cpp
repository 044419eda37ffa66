/*
 * Fetches listings and messages from a POP3 server through libcurl. The constructor checks the
 * settings and creates one curl handle; the request methods turn their arguments into a URL path
 * or a command for Perform, which sets the handle up afresh, gathers the reply in a TCallState and
 * turns a failure into an exception. List and Uidl parse that reply, while Top and Retr return it
 * as received. As the handle is shared, calls on one session must not overlap.
 */
#include "Pop3Client.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <exception>

#include "MailCurl.h"

// Named, not anonymous: the unity build puts this file beside others.
namespace pop3_impl {

// Lives for one Perform call. It holds a reference to the settings, and curl holds its address, so
// it must stay in place until the transfer has ended.
struct TCallState {
  explicit TCallState(const TPop3Settings& S)
      : Settings(S), Call(S.Host, S.VerifyHook, S.Stopping) {}
  const TPop3Settings& Settings;
  TMailCurlCall Call;
  std::string Reply;

  static size_t Write(char* Buf, size_t Size, size_t N, void* P) {
    auto* S = static_cast<TCallState*>(P);
    S->Reply.append(Buf, Size * N);
    if (S->Settings.Progress) {
      try {
        // Reports the total received so far, not the size of this piece.
        S->Settings.Progress(S->Reply.size());
      } catch (...) {
        // An exception must not pass through curl's C code. It is stored, and returning 0 for a
        // non-empty piece makes curl end the transfer.
        S->Call.CallerError = std::current_exception();
        return 0;
      }
    }
    return Size * N;
  }
};

// Lines of a reply, without their CR LF.
std::vector<std::string> Lines(const std::string& Text) {
  std::vector<std::string> Out;
  size_t At = 0;
  while (At < Text.size()) {
    size_t E = Text.find('\n', At);
    // The last line may lack its line feed. Empty lines are dropped, so "A", an empty line and "B"
    // give two entries.
    if (E == std::string::npos) E = Text.size();
    std::string L = Text.substr(At, E - At);
    if (!L.empty() && L.back() == '\r') L.pop_back();
    if (!L.empty()) Out.push_back(L);
    At = E + 1;
  }
  return Out;
}

bool ParseNumber(const std::string& T, uint64_t& Out) {
  // 19 digits stay below 2^64, about 1.8e19, so the sum cannot overflow. Out is left alone on
  // failure.
  if (T.empty() || T.size() > 19) return false;
  uint64_t V = 0;
  for (char C : T) {
    if (C < '0' || C > '9') return false;
    V = V * 10 + uint64_t(C - '0');
  }
  Out = V;
  return true;
}

} // namespace pop3_impl

using pop3_impl::Lines;
using pop3_impl::ParseNumber;
using pop3_impl::TCallState;

struct TPop3Session::TImpl {
  CURL* C = nullptr;
  ~TImpl() {
    if (C) curl_easy_cleanup(C);
  }
};

TPop3Session::TPop3Session(TPop3Settings S) : FS(std::move(S)), FImpl(std::make_unique<TImpl>()) {
  // Checked before curl is started, so no connection is made. An empty password is let through
  // without TLS.
  if (FS.Tls == TPop3Tls::None && !FS.Password.empty())
    throw EPop3Error("The mail server " + FS.Host +
                         " is set up without TLS: the password is not sent in clear text",
                     CURLE_LOGIN_DENIED);
  MailCurlGlobalInit();
  FImpl->C = curl_easy_init();
  if (!FImpl->C) throw EPop3Error("The mail engine could not start", CURLE_FAILED_INIT);
}

// Defined here because unique_ptr needs the complete TImpl to delete it.
TPop3Session::~TPop3Session() = default;

std::string TPop3Session::Perform(const std::string& Path, const std::string& Custom) {
  CURL* C = FImpl->C;
  std::string Host = FS.Host;
  unsigned char Addr[16];
  // In a URL the colons of a bare IPv6 literal would run into the port separator.
  if (::inet_pton(AF_INET6, Host.c_str(), Addr) == 1) Host = "[" + Host + "]";
  const std::string Url = std::string(FS.Tls == TPop3Tls::Implicit ? "pop3s://" : "pop3://") +
                          Host + ":" + std::to_string(FS.Port) + "/" + Path;
  TCallState St(FS);
  // Clears the options of the previous call, such as a custom command, but curl keeps its open
  // connection, which the next request can reuse.
  curl_easy_reset(C);
  curl_easy_setopt(C, CURLOPT_URL, Url.c_str());
  curl_easy_setopt(C, CURLOPT_PROTOCOLS_STR, "pop3,pop3s");
  curl_easy_setopt(C, CURLOPT_WRITEFUNCTION, &TCallState::Write);
  curl_easy_setopt(C, CURLOPT_WRITEDATA, &St);
  if (!Custom.empty()) curl_easy_setopt(C, CURLOPT_CUSTOMREQUEST, Custom.c_str());
  St.Call.Setup(C, FS.Tls == TPop3Tls::StartTls, FS.TimeoutMs, FS.CaFile);
  curl_easy_setopt(C, CURLOPT_USERNAME, FS.User.c_str());
  curl_easy_setopt(C, CURLOPT_PASSWORD, FS.Password.c_str());

  const CURLcode Rc = curl_easy_perform(C);
  // A caller's exception reaches Rc as a mere write error, so it is raised before Rc is
  // interpreted; a stop and a refused certificate likewise come before the general texts.
  St.Call.RaiseCallerError();
  if (Rc == CURLE_OK) return std::move(St.Reply);
  const std::string Where = "the mail server " + FS.Host + ":" + std::to_string(FS.Port);
  if (St.Call.Stopped) throw EPop3Stopped("Stopped while reading mail from " + Where, Rc);
  St.Call.RaiseRefused(Where);
  std::string Why = St.Call.Why(Rc);
  if (Rc == CURLE_USE_SSL_FAILED)
    Why = "the server does not offer STARTTLS; the password is not sent in clear text";
  if (Rc == CURLE_LOGIN_DENIED) Why = "the server refused the user name or password";
  if (Rc == CURLE_OPERATION_TIMEDOUT)
    throw EPop3Error("No answer from " + Where + " in time: " + Why, Rc);
  throw EPop3Error("Reading mail from " + Where + " failed: " + Why, Rc);
}

std::vector<TPop3ListEntry> TPop3Session::List() {
  std::vector<TPop3ListEntry> Out;
  for (const std::string& L : Lines(Perform("", ""))) {
    const size_t Sp = L.find(' ');
    uint64_t N = 0, Size = 0;
    // "2 1200" gives message 2 with 1200 bytes; words after the size are ignored. With no second
    // space, find returns npos and the count runs to the end of the line.
    if (Sp == std::string::npos || !ParseNumber(L.substr(0, Sp), N) || N == 0 || N > UINT32_MAX ||
        !ParseNumber(L.substr(Sp + 1, L.find(' ', Sp + 1) - Sp - 1), Size))
      throw EPop3Error("The mail server " + FS.Host +
                           " sent a listing line that does not read: " + L.substr(0, 80),
                       0);
    Out.push_back({uint32_t(N), Size});
  }
  return Out;
}

std::vector<TPop3UidEntry> TPop3Session::Uidl() {
  std::vector<TPop3UidEntry> Out;
  for (const std::string& L : Lines(Perform("", "UIDL"))) {
    const size_t Sp = L.find(' ');
    uint64_t N = 0;
    if (Sp == std::string::npos || !ParseNumber(L.substr(0, Sp), N) || N == 0 || N > UINT32_MAX)
      throw EPop3Error("The mail server " + FS.Host +
                           " sent a UIDL line that does not read: " + L.substr(0, 80),
                       0);
    // The identifier is everything after the first space: "2 abc" gives 2 and "abc".
    Out.push_back({uint32_t(N), L.substr(Sp + 1)});
  }
  return Out;
}

std::string TPop3Session::Top(uint32_t Number, uint32_t Lines) {
  if (Number == 0) throw EPop3Error("There is no message number 0", 0);
  // The number travels in the command and the path stays empty. The parameter Lines hides the
  // function of that name here.
  return Perform("", "TOP " + std::to_string(Number) + " " + std::to_string(Lines));
}

std::string TPop3Session::Retr(uint32_t Number) {
  // POP3 numbers its messages from 1.
  if (Number == 0) throw EPop3Error("There is no message number 0", 0);
  return Perform(std::to_string(Number), "");
}
