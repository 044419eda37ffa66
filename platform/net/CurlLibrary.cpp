// The functions of libcurl the program calls, each loading the library on
// its first call: a run over local folders makes no transfer, and libcurl
// with the libraries it pulls in (TLS, HTTP/2, LDAP, Kerberos, RTMP...) was
// a sixth of such a run's resident memory. The program is not linked with
// libcurl, so these are the definitions its calls reach.
#include <curl/curl.h>

#include <cstdarg>

#include "CurlLibrary.h"

TLazyLibrary CurlLibrary("libcurl.so.4", "HTTP, WebDAV, cloud and mail transfers");

// The headers declare the last named argument of the variadic functions an
// enumeration, as libcurl itself defines them: its type is int-sized and
// passed unpromoted on every ABI the program builds for.
#pragma GCC diagnostic ignored "-Wvarargs"

extern "C" {

CURLcode curl_global_init(long Flags) {
  QV_LAZY_CALL(CurlLibrary, curl_global_init)(Flags);
}

CURL* curl_easy_init() {
  QV_LAZY_CALL(CurlLibrary, curl_easy_init)();
}

// The one value after the option is of the type its number's range tells.
CURLcode(curl_easy_setopt)(CURL* Curl, CURLoption Option, ...) {
  static const auto Real = LazySymbol<decltype(&curl_easy_setopt)>(CurlLibrary, "curl_easy_setopt");
  va_list Args;
  va_start(Args, Option);
  CURLcode Rc;
  if (Option < CURLOPTTYPE_OBJECTPOINT)
    Rc = Real(Curl, Option, va_arg(Args, long));
  else if (Option < CURLOPTTYPE_OFF_T)
    Rc = Real(Curl, Option, va_arg(Args, void*));
  else if (Option < CURLOPTTYPE_BLOB)
    Rc = Real(Curl, Option, va_arg(Args, curl_off_t));
  else
    Rc = Real(Curl, Option, va_arg(Args, void*));
  va_end(Args);
  return Rc;
}

CURLcode curl_easy_perform(CURL* Curl) {
  QV_LAZY_CALL(CurlLibrary, curl_easy_perform)(Curl);
}

void curl_easy_cleanup(CURL* Curl) {
  if (!CurlLibrary.Loaded()) return;
  QV_LAZY_CALL(CurlLibrary, curl_easy_cleanup)(Curl);
}

void curl_easy_reset(CURL* Curl) {
  QV_LAZY_CALL(CurlLibrary, curl_easy_reset)(Curl);
}

// Every information a caller asks for is written through one pointer.
CURLcode(curl_easy_getinfo)(CURL* Curl, CURLINFO Info, ...) {
  static const auto Real =
      LazySymbol<decltype(&curl_easy_getinfo)>(CurlLibrary, "curl_easy_getinfo");
  va_list Args;
  va_start(Args, Info);
  void* To = va_arg(Args, void*);
  va_end(Args);
  return Real(Curl, Info, To);
}

const char* curl_easy_strerror(CURLcode Code) {
  QV_LAZY_CALL(CurlLibrary, curl_easy_strerror)(Code);
}

char* curl_easy_escape(CURL* Curl, const char* Text, int Length) {
  QV_LAZY_CALL(CurlLibrary, curl_easy_escape)(Curl, Text, Length);
}

void curl_free(void* P) {
  if (!CurlLibrary.Loaded()) return;
  QV_LAZY_CALL(CurlLibrary, curl_free)(P);
}

curl_slist* curl_slist_append(curl_slist* List, const char* Text) {
  QV_LAZY_CALL(CurlLibrary, curl_slist_append)(List, Text);
}

void curl_slist_free_all(curl_slist* List) {
  if (!CurlLibrary.Loaded()) return;
  QV_LAZY_CALL(CurlLibrary, curl_slist_free_all)(List);
}

CURLU* curl_url() {
  QV_LAZY_CALL(CurlLibrary, curl_url)();
}

void curl_url_cleanup(CURLU* Url) {
  if (!CurlLibrary.Loaded()) return;
  QV_LAZY_CALL(CurlLibrary, curl_url_cleanup)(Url);
}

CURLUcode curl_url_get(CURLU* Url, CURLUPart What, char** Part, unsigned int Flags) {
  QV_LAZY_CALL(CurlLibrary, curl_url_get)(Url, What, Part, Flags);
}

CURLUcode curl_url_set(CURLU* Url, CURLUPart What, const char* Part, unsigned int Flags) {
  QV_LAZY_CALL(CurlLibrary, curl_url_set)(Url, What, Part, Flags);
}

} // extern "C"
