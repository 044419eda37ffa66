#include "QVHttpSynapse.h"

#include <cctype>

namespace {

// The text after the last "/" or ":" of a URL.
std::string UrlFileName(const std::string& Url) {
  const size_t At = Url.find_last_of("/:");
  return At == std::string::npos ? Url : Url.substr(At + 1);
}

EQVSocketOrHttpError HttpError(const THttpResponse& R) {
  return EQVSocketOrHttpError("HTTP Error " + std::to_string(R.Status) + " " + R.Reason, R.Status);
}

} // namespace

TQVHttpSynapse::TQVHttpSynapse(TObject* AnOwner, TObject* ACookies)
    : TQVHttpLeanBackend(AnOwner, ACookies) {
  // Credentials go in the scheme the server's challenge asks for.
  FEngine.Settings().Auth = THttpAuth::Any;
  FEngine.Settings().ProxyAuth = THttpAuth::Basic;
  FEngine.Settings().Proxy.Port = 8080;
}

TQVSSLVersions TQVHttpSynapse::GetSSLVersions() {
  switch (FTls) {
  case tlsAll:
    return QVSSLSet(qvSSLV2) | QVSSLSet(qvSSLV3) | QVSSLSet(qvTLS);
  case tlsSSL3:
    return QVSSLSet(qvSSLV3);
  case tlsTLS:
  case tlsTLS12:
    return QVSSLSet(qvTLS);
  }
  return 0;
}

void TQVHttpSynapse::SetSSLVersions(TQVSSLVersions Value) {
  // Kept as asked for reading back; the engine never goes below TLS 1.2.
  FTls = QVSSLHas(Value, qvTLS) ? tlsTLS12 : QVSSLHas(Value, qvSSLV3) ? tlsSSL3 : tlsTLS;
}

void TQVHttpSynapse::SetOnProgress(TQVProgressEvent Value) {
  FOnProgress = std::move(Value);
  if (!FOnProgress) {
    FEngine.SetProgress({});
    return;
  }
  // A running count of the bytes moved, as both position and total.
  FEngine.SetProgress([this](int64_t UpNow, int64_t, int64_t DownNow, int64_t) {
    const int64_t Moved = UpNow + DownNow;
    if (Moved > 0) FOnProgress(this, Moved, Moved);
  });
}

void TQVHttpSynapse::SetProxyServer(const std::string& Value) {
  TNetProxy& P = FEngine.Settings().Proxy;
  P.Host = Value;
  P.Kind = Value.empty() ? TNetProxy::None : TNetProxy::Http;
  P.Port = static_cast<uint16_t>(GetProxyPort());
}

int32_t TQVHttpSynapse::GetProxyPort() {
  const std::string& T = FProxyPortText;
  if (T.empty() || T.size() > 9 || T.find_first_not_of("0123456789") != std::string::npos)
    return 8080;
  return std::atoi(T.c_str());
}

void TQVHttpSynapse::SetProxyPort(int32_t Value) {
  FProxyPortText = std::to_string(Value);
  FEngine.Settings().Proxy.Port = static_cast<uint16_t>(GetProxyPort());
}

void TQVHttpSynapse::StartNewRequest() {
  TQVHttpBase::StartNewRequest();
  FHeaders.clear();
  FExtraHeaders.clear();
  FExtraCustomHeaderField.clear();
  FMimeType.clear();
  FNoAccept = false;
}

void TQVHttpSynapse::MakeXMLRequest(const std::string& AXML, const std::string& CharSet) {
  TQVHttpBase::MakeXMLRequest(AXML, CharSet);
  FMimeType = "text/xml; charset=" + CharSet;
}

void TQVHttpSynapse::AssignExtraFields(const std::string& AExtraHeader) {
  FExtraHeaders = Trimmed(AExtraHeader);
}

bool TQVHttpSynapse::FollowRedirect(const THttpResponse& R, std::string&,
                                    const std::string& Location, int Count) {
  // The limit 1 compared by less-or-equal: two are followed.
  return (R.Status == 302 || R.Status == 307) && !Location.empty() && Count < 2;
}

THttpResponse TQVHttpSynapse::Step(TExchange X) {
  // The list holds only what the steps put there; the engine adds the rest.
  X.Headers = FHeaders;
  if (!FMimeType.empty()) X.Headers.push_back("Content-Type: " + FMimeType);
  if (FNoAccept) X.Headers.push_back("Accept:");
  // The reply's lines are kept apart (FLast): a reply line sent back as a
  // request header would break the next request.
  FHeaders.clear();
  const THttpResponse R = Exchange(std::move(X));
  if (R.Status == 302 || R.Status == 307)
    throw EQVSocketOrHttpError("Too many redirects (" + std::to_string(R.Status) + ")", R.Status);
  return R;
}

void TQVHttpSynapse::Get(const std::string& AUrl, TStream* ADestination) {
  FHeaders.clear();
  if (!FExtraCustomHeaderField.empty()) FHeaders.push_back(Trimmed(FExtraCustomHeaderField));
  FMimeType.clear();
  TExchange X;
  X.Method = "GET";
  X.Url = AUrl;
  X.Sink = ADestination;
  X.SinkOnlySuccess = true;
  const THttpResponse R = Step(std::move(X));
  if (R.Status / 100 != 2) throw HttpError(R);
}

void TQVHttpSynapse::Put(const std::string& AUrl, TStream* ASource,
                         TQVHeaderLines* AResponseHeader) {
  FHeaders.clear();
  if (!FExtraCustomHeaderField.empty()) FHeaders.push_back(Trimmed(FExtraCustomHeaderField));
  FMimeType = FMimeLookup ? FMimeLookup(UrlFileName(AUrl)) : std::string();
  TStringStream Reply;
  TExchange X;
  X.Method = "PUT";
  X.Url = AUrl;
  X.Body = ASource;
  X.Sink = &Reply;
  THttpResponse R;
  try {
    R = Step(std::move(X));
  } catch (...) {
    FMimeType.clear();
    throw;
  }
  FMimeType.clear();
  if (AResponseHeader) *AResponseHeader = R.Headers;
  if (R.Status / 100 != 2) throw HttpError(R);
}

void TQVHttpSynapse::SendRequest(const std::string& AMethod, const std::string& AUrl,
                                 TStream* ARequestBody, TQVHeaderLines* AResponseHeader,
                                 TStream* AResponseBody) {
  TStringStream Reply;
  TExchange X;
  X.Method = AMethod;
  X.Url = AUrl;
  X.Body = ARequestBody ? ARequestBody : RequestBody();
  X.Sink = AResponseBody ? AResponseBody : &Reply;
  for (const std::string& L : HeaderLines(FExtraHeaders))
    FHeaders.push_back(L);
  if (!FExtraCustomHeaderField.empty()) FHeaders.push_back(Trimmed(FExtraCustomHeaderField));
  const THttpResponse R = Step(std::move(X));
  if (AResponseHeader) *AResponseHeader = R.Headers;
  if (R.Status >= 400) throw HttpError(R);
}

std::string TQVHttpSynapse::ResponseHeaderContentType() {
  for (const std::string& L : FLast.Headers) {
    std::string U = L.substr(0, 13);
    for (char& C : U)
      C = static_cast<char>(std::toupper(static_cast<unsigned char>(C)));
    if (U == "CONTENT-TYPE:") return Trimmed(L.substr(13));
  }
  return {};
}
