#include "WebPageGuard.h"

#include <strings.h>

namespace {

// "scheme://host[:port]" of an absolute URL; "" for anything else.
std::string OriginOf(const std::string& Url) {
  const size_t Scheme = Url.find("://");
  if (Scheme == std::string::npos) return {};
  const size_t End = Url.find_first_of("/?#", Scheme + 3);
  return Url.substr(0, End);
}

} // namespace

bool WebFromOtherOrigin(const THttpServerRequest& Request) {
  const std::string Host = Request.Header("Host");
  const std::string Own = (Request.Tls ? "https://" : "http://") + Host;
  auto Other = [&](const std::string& Origin) {
    return Host.empty() || strcasecmp(Origin.c_str(), Own.c_str()) != 0;
  };
  // "null" (a sandboxed or opaque page) is another origin too.
  const std::string Origin = Request.Header("Origin");
  if (!Origin.empty()) return Other(Origin);
  if (Request.Method == "GET" || Request.Method == "HEAD") return false;
  const std::string Referer = Request.Header("Referer");
  return !Referer.empty() && Other(OriginOf(Referer));
}

void WebRefuseOtherOrigin(THttpServerReply& Reply, const char* Policy) {
  Reply = THttpServerReply();
  Reply.Code = 403;
  Reply.ContentType = "text/plain; charset=utf-8";
  Reply.Body = "Refused: the request comes from a page of another origin.";
  AddWebPageHeaders(Reply.Headers, Policy);
}

void AddWebPageHeaders(std::vector<std::pair<std::string, std::string>>& Headers,
                       const char* Policy) {
  Headers.emplace_back("X-Content-Type-Options", "nosniff");
  Headers.emplace_back("Content-Security-Policy", Policy);
}
