#include "MailCurl.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "NetStream.h"

static_assert(sizeof(TMailCurlCall::ErrBuf) >= CURL_ERROR_SIZE);

// Named, not anonymous: the unity build puts this file beside others.
namespace mail_curl_impl {

int OnProgress(void* P, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* S = static_cast<TMailCurlCall*>(P);
  if (!S->Stopping) return 0;
  try {
    if (S->Stopping()) {
      S->Stopped = true;
      return 1;
    }
  } catch (...) {
    S->CallerError = std::current_exception();
    return 1;
  }
  return 0;
}

int VerifyCertificate(X509_STORE_CTX* Ctx, void* P) {
  auto* S = static_cast<TMailCurlCall*>(P);
  return TlsCheckChainForHost(Ctx, S->Host, S->VerifyHook, S->HaveRefused, S->Refused,
                              S->CallerError)
             ? 1
             : 0;
}

// The engine's own failure text gives only the server's code ("RCPT
// failed: 451"): the last refusal the server sent keeps its words (the
// answer to QUIT comes after it).
int OnDebug(CURL*, curl_infotype Type, char* Data, size_t Size, void* P) {
  if (Type != CURLINFO_HEADER_IN || Size == 0 || (Data[0] != '4' && Data[0] != '5')) return 0;
  std::string Line(Data, Size);
  while (!Line.empty() && (Line.back() == '\n' || Line.back() == '\r'))
    Line.pop_back();
  static_cast<TMailCurlCall*>(P)->LastReply = Line;
  return 0;
}

CURLcode OnSslContext(CURL*, void* SslCtx, void* P) {
  SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(SslCtx), VerifyCertificate, P);
  return CURLE_OK;
}

} // namespace mail_curl_impl

void MailCurlGlobalInit() {
  static std::once_flag Once;
  std::call_once(Once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void TMailCurlCall::Setup(void* Handle, bool StartTls, int TimeoutMs, const std::string& CaFile) {
  CURL* C = Handle;
  curl_easy_setopt(C, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(C, CURLOPT_ERRORBUFFER, ErrBuf);
  // Verbose only feeds OnDebug, which keeps the server's lines, never ours.
  curl_easy_setopt(C, CURLOPT_DEBUGFUNCTION, &mail_curl_impl::OnDebug);
  curl_easy_setopt(C, CURLOPT_DEBUGDATA, this);
  curl_easy_setopt(C, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(C, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(C, CURLOPT_XFERINFOFUNCTION, &mail_curl_impl::OnProgress);
  curl_easy_setopt(C, CURLOPT_XFERINFODATA, this);
  const long Ms = TimeoutMs > 0 ? TimeoutMs : 60000;
  curl_easy_setopt(C, CURLOPT_CONNECTTIMEOUT_MS, Ms);
  curl_easy_setopt(C, CURLOPT_SERVER_RESPONSE_TIMEOUT, std::max(1L, (Ms + 999) / 1000));
  curl_easy_setopt(C, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(C, CURLOPT_LOW_SPEED_TIME, std::max(1L, (Ms + 999) / 1000));
  curl_easy_setopt(C, CURLOPT_USE_SSL, StartTls ? CURLUSESSL_ALL : CURLUSESSL_NONE);
  // Chain and host name are checked in VerifyCertificate so that the hook
  // sees every refusal.
  curl_easy_setopt(C, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(C, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(C, CURLOPT_SSL_VERIFYHOST, 0L);
  if (!CaFile.empty()) {
    curl_easy_setopt(C, CURLOPT_CAINFO, CaFile.c_str());
  } else {
    const char* F = std::getenv(X509_get_default_cert_file_env());
    const char* D = std::getenv(X509_get_default_cert_dir_env());
    if (F && *F) curl_easy_setopt(C, CURLOPT_CAINFO, F);
    if (D && *D) curl_easy_setopt(C, CURLOPT_CAPATH, D);
  }
  curl_easy_setopt(C, CURLOPT_SSL_CTX_FUNCTION, &mail_curl_impl::OnSslContext);
  curl_easy_setopt(C, CURLOPT_SSL_CTX_DATA, this);
}

void TMailCurlCall::RaiseCallerError() const {
  if (CallerError) std::rethrow_exception(CallerError);
}

void TMailCurlCall::RaiseRefused(const std::string& Where) const {
  if (HaveRefused)
    throw ENetCertificateRefused("The certificate of " + Where + " is not trusted: " +
                                     Refused.VerdictText + " (SHA-256 " + Refused.Sha256 + ")",
                                 Refused);
}

std::string TMailCurlCall::Why(int CurlCode) const {
  std::string W = ErrBuf[0] ? std::string(ErrBuf)
                            : std::string(curl_easy_strerror(static_cast<CURLcode>(CurlCode)));
  // "RCPT failed: 451" and the reply "451 4.7.1 Try later": the reply.
  const std::string Code = LastReply.substr(0, 3);
  const bool Numeric = Code.size() == 3 && std::all_of(Code.begin(), Code.end(),
                                                       [](char C) { return C >= '0' && C <= '9'; });
  if (Numeric && LastReply.size() > 4 && W.size() >= 3 && W.compare(W.size() - 3, 3, Code) == 0)
    W.replace(W.size() - 3, 3, LastReply);
  return W;
}
