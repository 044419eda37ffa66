#include "Pop3Client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <mutex>

// Named, not anonymous: the unity build puts this file beside others.
namespace pop3_impl {

void GlobalInit() {
  static std::once_flag Once;
  std::call_once(Once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct TCallState {
  const TPop3Settings* Settings = nullptr;
  std::string Reply;
  bool HaveRefused = false, Stopped = false;
  TTlsCertInfo Refused;
  std::exception_ptr CallerError;

  static size_t Write(char* Buf, size_t Size, size_t N, void* P) {
    auto* S = static_cast<TCallState*>(P);
    S->Reply.append(Buf, Size * N);
    if (S->Settings->Progress) {
      try {
        S->Settings->Progress(S->Reply.size());
      } catch (...) {
        S->CallerError = std::current_exception();
        return 0;
      }
    }
    return Size * N;
  }

  static int OnProgress(void* P, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* S = static_cast<TCallState*>(P);
    if (!S->Settings->Stopping) return 0;
    try {
      if (S->Settings->Stopping()) {
        S->Stopped = true;
        return 1;
      }
    } catch (...) {
      S->CallerError = std::current_exception();
      return 1;
    }
    return 0;
  }

  static int VerifyCertificate(X509_STORE_CTX* Ctx, void* P) {
    auto* S = static_cast<TCallState*>(P);
    return TlsCheckChainForHost(Ctx, S->Settings->Host, S->Settings->VerifyHook, S->HaveRefused,
                                S->Refused, S->CallerError)
               ? 1
               : 0;
  }

  static CURLcode OnSslContext(CURL*, void* SslCtx, void* P) {
    SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(SslCtx), VerifyCertificate, P);
    return CURLE_OK;
  }
};

// Lines of a reply, without their CR LF.
std::vector<std::string> Lines(const std::string& Text) {
  std::vector<std::string> Out;
  size_t At = 0;
  while (At < Text.size()) {
    size_t E = Text.find('\n', At);
    if (E == std::string::npos) E = Text.size();
    std::string L = Text.substr(At, E - At);
    if (!L.empty() && L.back() == '\r') L.pop_back();
    if (!L.empty()) Out.push_back(L);
    At = E + 1;
  }
  return Out;
}

bool ParseNumber(const std::string& T, uint64_t& Out) {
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
  if (FS.Tls == TPop3Tls::None && !FS.Password.empty())
    throw EPop3Error("The mail server " + FS.Host +
                         " is set up without TLS: the password is not sent in clear text",
                     CURLE_LOGIN_DENIED);
  pop3_impl::GlobalInit();
  FImpl->C = curl_easy_init();
  if (!FImpl->C) throw EPop3Error("The mail engine could not start", CURLE_FAILED_INIT);
}

TPop3Session::~TPop3Session() = default;

std::string TPop3Session::Perform(const std::string& Path, const std::string& Custom) {
  CURL* C = FImpl->C;
  std::string Host = FS.Host;
  unsigned char Addr[16];
  if (::inet_pton(AF_INET6, Host.c_str(), Addr) == 1) Host = "[" + Host + "]";
  const std::string Url = std::string(FS.Tls == TPop3Tls::Implicit ? "pop3s://" : "pop3://") +
                          Host + ":" + std::to_string(FS.Port) + "/" + Path;
  TCallState St;
  St.Settings = &FS;
  char ErrBuf[CURL_ERROR_SIZE] = {};
  curl_easy_reset(C);
  curl_easy_setopt(C, CURLOPT_URL, Url.c_str());
  curl_easy_setopt(C, CURLOPT_PROTOCOLS_STR, "pop3,pop3s");
  curl_easy_setopt(C, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(C, CURLOPT_ERRORBUFFER, ErrBuf);
  curl_easy_setopt(C, CURLOPT_WRITEFUNCTION, &TCallState::Write);
  curl_easy_setopt(C, CURLOPT_WRITEDATA, &St);
  curl_easy_setopt(C, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(C, CURLOPT_XFERINFOFUNCTION, &TCallState::OnProgress);
  curl_easy_setopt(C, CURLOPT_XFERINFODATA, &St);
  if (!Custom.empty()) curl_easy_setopt(C, CURLOPT_CUSTOMREQUEST, Custom.c_str());
  const long TimeoutMs = FS.TimeoutMs > 0 ? FS.TimeoutMs : 60000;
  curl_easy_setopt(C, CURLOPT_CONNECTTIMEOUT_MS, TimeoutMs);
  curl_easy_setopt(C, CURLOPT_SERVER_RESPONSE_TIMEOUT, std::max(1L, (TimeoutMs + 999) / 1000));
  curl_easy_setopt(C, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(C, CURLOPT_LOW_SPEED_TIME, std::max(1L, (TimeoutMs + 999) / 1000));
  if (FS.Tls == TPop3Tls::StartTls) curl_easy_setopt(C, CURLOPT_USE_SSL, CURLUSESSL_ALL);
  if (FS.Tls == TPop3Tls::None) curl_easy_setopt(C, CURLOPT_USE_SSL, CURLUSESSL_NONE);
  curl_easy_setopt(C, CURLOPT_USERNAME, FS.User.c_str());
  curl_easy_setopt(C, CURLOPT_PASSWORD, FS.Password.c_str());
  // TLS 1.2 at least; chain and host name are checked in VerifyCertificate
  // so that the hook sees every refusal.
  curl_easy_setopt(C, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(C, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(C, CURLOPT_SSL_VERIFYHOST, 0L);
  if (!FS.CaFile.empty()) {
    curl_easy_setopt(C, CURLOPT_CAINFO, FS.CaFile.c_str());
  } else {
    const char* F = std::getenv(X509_get_default_cert_file_env());
    const char* D = std::getenv(X509_get_default_cert_dir_env());
    if (F && *F) curl_easy_setopt(C, CURLOPT_CAINFO, F);
    if (D && *D) curl_easy_setopt(C, CURLOPT_CAPATH, D);
  }
  curl_easy_setopt(C, CURLOPT_SSL_CTX_FUNCTION, &TCallState::OnSslContext);
  curl_easy_setopt(C, CURLOPT_SSL_CTX_DATA, &St);

  const CURLcode Rc = curl_easy_perform(C);
  if (St.CallerError) std::rethrow_exception(St.CallerError);
  if (Rc == CURLE_OK) return std::move(St.Reply);
  const std::string Where = "the mail server " + FS.Host + ":" + std::to_string(FS.Port);
  if (St.Stopped) throw EPop3Stopped("Stopped while reading mail from " + Where, Rc);
  if (St.HaveRefused)
    throw ENetCertificateRefused("The certificate of " + Where +
                                     " is not trusted: " + St.Refused.VerdictText + " (SHA-256 " +
                                     St.Refused.Sha256 + ")",
                                 St.Refused);
  std::string Why = ErrBuf[0] ? std::string(ErrBuf) : std::string(curl_easy_strerror(Rc));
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
    Out.push_back({uint32_t(N), L.substr(Sp + 1)});
  }
  return Out;
}

std::string TPop3Session::Top(uint32_t Number, uint32_t Lines) {
  if (Number == 0) throw EPop3Error("There is no message number 0", 0);
  return Perform("", "TOP " + std::to_string(Number) + " " + std::to_string(Lines));
}

std::string TPop3Session::Retr(uint32_t Number) {
  if (Number == 0) throw EPop3Error("There is no message number 0", 0);
  return Perform(std::to_string(Number), "");
}
