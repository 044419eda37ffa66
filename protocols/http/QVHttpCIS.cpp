#include "QVHttpCIS.h"

namespace {

// The engine's mode for the kinds of authentication this library keeps.
THttpAuth EngineAuth(TQVAuthenticationType A) {
  return A == qvatAutoDetect ? THttpAuth::Any
         : A == qvatDigest   ? THttpAuth::Digest
                             : THttpAuth::Basic;
}

std::string HttpErrorText(const THttpResponse& R) {
  return std::to_string(R.Status) + " " + (R.Reason.empty() ? "HTTP error" : R.Reason);
}

} // namespace

TQVHttpCIS::TQVHttpCIS(TObject* AnOwner, TObject* ACookies)
    : TQVHttpEngineBackend(AnOwner, ACookies), FCookies(ACookies) {
  FEngine.Settings().Auth = EngineAuth(FAuth);
  FEngine.Settings().Proxy.Port = 8080;
}

TQVSSLVersions TQVHttpCIS::GetSSLVersions() {
  return SSLVersionsOfFlags(FTlsFlags);
}

void TQVHttpCIS::SetSSLVersions(TQVSSLVersions Value) {
  FTlsFlags = FlagsOfSSLVersions(Value);
}

void TQVHttpCIS::SetAuthenticationType(TQVAuthenticationType Value) {
  // Digest asked for is Digest: as Basic it would send the password readable.
  FAuth = Value == qvatAutoDetect || Value == qvatDigest ? Value : qvatBasic;
  FEngine.Settings().Auth = EngineAuth(FAuth);
}

void TQVHttpCIS::SetProxyAuthentication(TQVAuthenticationType Value) {
  FProxyAuth = Value == qvatBasic ? qvatBasic : qvatAutoDetect;
  FEngine.Settings().ProxyAuth = FProxyAuth == qvatBasic ? THttpAuth::Basic : THttpAuth::Any;
}

void TQVHttpCIS::SetBitsPerSec(int32_t Value) {
  FBitsPerSec = Value;
  FEngine.Settings().MaxSendSpeed = FEngine.Settings().MaxRecvSpeed = Value > 0 ? Value / 8 : 0;
}

void TQVHttpCIS::SetTimeout(int32_t Value) {
  FTimeout = Value;
  FEngine.Settings().TimeoutMs = Value;
}

void TQVHttpCIS::SetProxyServer(const std::string& Value) {
  TNetProxy& P = FEngine.Settings().Proxy;
  P.Host = Value;
  P.Kind = Value.empty() ? TNetProxy::None : TNetProxy::Http;
  if (P.Port == 0) P.Port = 8080;
}

void TQVHttpCIS::SetProxyPort(int32_t Value) {
  FEngine.Settings().Proxy.Port = static_cast<uint16_t>(Value);
}

void TQVHttpCIS::MakeXMLRequest(const std::string& AXML, const std::string& CharSet) {
  FReq.Exists = true;
  FReq.HasXml = true;
  FReq.Xml = AXML;
  FReq.CharSet = CharSet;
}

void TQVHttpCIS::AssignExtraFields(const std::string& AExtraHeader) {
  if (!FReq.Exists) return;
  FReq.ExtraFields = HeaderLines(AExtraHeader);
}

void TQVHttpCIS::ClearRequestXML() {
  if (!FReq.Exists) return;
  FReq.HasXml = false;
  FReq.Xml.clear();
}

void TQVHttpCIS::ClearAcceptHeader() {
  if (FReq.Exists) FReq.NoAccept = true;
}

std::vector<std::string> TQVHttpCIS::RequestHeaders(bool WithObject) const {
  std::vector<std::string> H;
  if (WithObject && FReq.Exists) {
    H = FReq.ExtraFields;
    if (FReq.HasXml)
      H.push_back("Content-Type: text/xml" +
                  (FReq.CharSet.empty() ? std::string() : "; charset=" + FReq.CharSet));
    if (FReq.NoAccept) H.push_back("Accept:");
  }
  if (!Trimmed(FExtraCustomHeaderField).empty()) H.push_back(Trimmed(FExtraCustomHeaderField));
  return H;
}

bool TQVHttpCIS::FollowRedirect(const THttpResponse& R, std::string& Method,
                                const std::string& Location, int Count) {
  // The pack's limit of redirects in a row.
  if (Count >= 15) return false;
  if (R.Status == 303 && Method != "HEAD") Method = "GET";
  bool CanRedirect = true, Handled = false;
  if (FHttpRedirect)
    FHttpRedirect(this, RequestHeaders(true), static_cast<int>(R.Status), Location, R.Headers,
                  Method, CanRedirect, Handled);
  return CanRedirect && !Handled;
}

void TQVHttpCIS::Run(TExchange X, TQVHeaderLines* AResponseHeader) {
  const THttpResponse R = Exchange(std::move(X));
  if (AResponseHeader) *AResponseHeader = R.Headers;
  // The component raises for every answer that is no success.
  if (R.Status < 200 || R.Status > 299) throw EQVSocketOrHttpError(HttpErrorText(R), R.Status);
}

void TQVHttpCIS::Get(const std::string& AUrl, TStream* ADestination) {
  TExchange X;
  X.Method = "GET";
  X.Url = AUrl;
  X.Headers = RequestHeaders(false);
  X.Sink = ADestination;
  X.SinkOnlySuccess = true;
  Run(std::move(X), nullptr);
}

void TQVHttpCIS::Put(const std::string& AUrl, TStream* ASource, TQVHeaderLines* AResponseHeader) {
  TExchange X;
  X.Method = "PUT";
  X.Url = AUrl;
  X.Headers = RequestHeaders(false);
  X.Body = ASource;
  // The reply's body is read into a list of its own and dropped.
  TStringStream Reply;
  X.Sink = &Reply;
  Run(std::move(X), AResponseHeader);
}

void TQVHttpCIS::Delete(const std::string& AUrl) {
  TExchange X;
  X.Method = "DELETE";
  X.Url = AUrl;
  X.Headers = RequestHeaders(false);
  Run(std::move(X), nullptr);
}

void TQVHttpCIS::SendRequest(const std::string& AMethod, const std::string& AUrl,
                             TQVHeaderLines* AResponseHeader, TStream* AResponseBody) {
  // The request object's XML items are the body.
  std::unique_ptr<TStringStream> Body;
  if (FReq.Exists && FReq.HasXml) Body = std::make_unique<TStringStream>(FReq.Xml);
  TExchange X;
  X.Method = AMethod;
  X.Url = AUrl;
  X.Headers = RequestHeaders(true);
  X.Body = Body.get();
  X.Sink = AResponseBody;
  Run(std::move(X), AResponseHeader);
}

void TQVHttpCIS::SendRequest(const std::string& AMethod, const std::string& AUrl,
                             TStream* ARequestBody, TQVHeaderLines* AResponseHeader,
                             TStream* AResponseBody) {
  if (!ARequestBody) {
    SendRequest(AMethod, AUrl, AResponseHeader, AResponseBody);
    return;
  }
  TExchange X;
  X.Method = AMethod;
  X.Url = AUrl;
  X.Headers = RequestHeaders(true);
  // The request object's header lines, with the given body instead of its XML.
  std::erase_if(X.Headers, [](const std::string& L) { return L.rfind("Content-Type:", 0) == 0; });
  X.Body = ARequestBody;
  X.Sink = AResponseBody;
  Run(std::move(X), AResponseHeader);
}
