#include "QVHttpSBB.h"

#include <climits>

TQVHttpSBB::TQVHttpSBB(TObject* AnOwner, TObject* ACookies)
    : TQVHttpLeanBackend(AnOwner, ACookies) {
  FEngine.Settings().Auth = THttpAuth::Basic;
  FEngine.Settings().Proxy.Port = 8080;
}

TQVSSLVersions TQVHttpSBB::GetSSLVersions() {
  return SSLVersionsOfFlags(FVersions);
}

void TQVHttpSBB::SetSSLVersions(TQVSSLVersions Value) {
  FVersions = FlagsOfSSLVersions(Value);
}

TQVAuthenticationType TQVHttpSBB::GetAuthenticationType() {
  return FNtlm ? qvatNTLM : FDigest ? qvatDigest : qvatBasic;
}

void TQVHttpSBB::SetAuthenticationType(TQVAuthenticationType Value) {
  FNtlm = Value == qvatNTLM;
  FDigest = Value == qvatDigest;
  // NTLM is not offered by the engine: the server's challenge decides.
  FEngine.Settings().Auth = FDigest ? THttpAuth::Digest : FNtlm ? THttpAuth::Any : THttpAuth::Basic;
}

int32_t TQVHttpSBB::GetBitsPerSec() {
  if (FLimit * 8 > INT32_MAX) throw EIntOverflow("Arithmetic overflow");
  return static_cast<int32_t>(FLimit * 8);
}

void TQVHttpSBB::SetExtraCustomHeaderField(const std::string& Value) {
  FExtraCustomHeaderField = Value;
  if (Value.empty())
    FCustom.clear();
  else if (!Trimmed(Value).empty())
    FCustom.push_back(Trimmed(Value));
}

void TQVHttpSBB::SetProxyServer(const std::string& Value) {
  FProxyHost = Trimmed(Value);
  TNetProxy& P = FEngine.Settings().Proxy;
  P.Host = FProxyHost;
  P.Kind = FProxyHost.empty() ? TNetProxy::None : TNetProxy::Http;
}

void TQVHttpSBB::StartNewRequest() {
  TQVHttpBase::StartNewRequest();
  FCustom.clear();
  FContentType.clear();
  FNoAccept = false;
  FLast = THttpResponse();
  FEngine.ResetAbort();
}

void TQVHttpSBB::MakeXMLRequest(const std::string& AXML, const std::string& CharSet) {
  TQVHttpBase::MakeXMLRequest(AXML, CharSet);
  FContentType = "text/xml; charset=" + CharSet;
}

void TQVHttpSBB::AssignExtraFields(const std::string& AExtraHeader) {
  // A header named again replaces the whole list.
  const size_t Colon = AExtraHeader.find(':');
  const std::string Name = Colon == std::string::npos ? "" : AExtraHeader.substr(0, Colon + 1);
  if (!Name.empty()) {
    std::string Text;
    for (const std::string& L : FCustom)
      Text += L + "\r\n";
    if (Text.find(Name) != std::string::npos) FCustom.clear();
  }
  std::string V = AExtraHeader;
  while (!V.empty() && static_cast<unsigned char>(V.back()) <= 32)
    V.pop_back();
  if (!V.empty()) FCustom.push_back(V);
}

std::vector<std::string> TQVHttpSBB::RequestHeaders() const {
  std::vector<std::string> H;
  for (const std::string& Entry : FCustom)
    for (const std::string& L : HeaderLines(Entry))
      H.push_back(L);
  if (!FContentType.empty()) H.push_back("Content-Type: " + FContentType);
  if (FNoAccept) H.push_back("Accept:");
  return H;
}

THttpResponse TQVHttpSBB::Run(TExchange X) {
  // A stop from before this request is forgotten.
  FEngine.ResetAbort();
  X.Headers = RequestHeaders();
  THttpResponse R = Exchange(std::move(X));
  FResultCode = R.Status;
  return R;
}

void TQVHttpSBB::Get(const std::string& AUrl, TStream* ADestination) {
  TExchange X;
  X.Method = "GET";
  X.Url = AUrl;
  X.Sink = ADestination;
  X.SinkOnlySuccess = true;
  const THttpResponse R = Run(std::move(X));
  FResultText = R.Reason;
  if (R.Status < 200 || R.Status > 299)
    throw EQVSocketOrHttpError("HTTP ERROR " + std::to_string(R.Status) + ": " + FResultText,
                               R.Status);
}

void TQVHttpSBB::Put(const std::string& AUrl, TStream* ASource, TQVHeaderLines* AResponseHeader) {
  TExchange X;
  X.Method = "PUT";
  X.Url = AUrl;
  X.Body = ASource;
  const THttpResponse R = Run(std::move(X));
  FResultText = R.Reason;
  if (AResponseHeader) *AResponseHeader = R.Headers;
  if (R.Status < 200 || R.Status > 299)
    throw EQVSocketOrHttpError("HTTP ERROR " + std::to_string(R.Status) + ": " + FResultText,
                               R.Status);
}

void TQVHttpSBB::SendRequest(const std::string& AMethod, const std::string& AUrl,
                             TStream* ARequestBody, TQVHeaderLines* AResponseHeader,
                             TStream* AResponseBody) {
  TExchange X;
  X.Method = AMethod;
  X.Url = AUrl;
  X.Body = ARequestBody ? ARequestBody : RequestBody();
  X.Sink = AResponseBody;
  const THttpResponse R = Run(std::move(X));
  // The text of all the reply's header lines.
  FResultText.clear();
  for (const std::string& L : R.Headers)
    FResultText += (FResultText.empty() ? "" : "\r\n") + L;
  if (AResponseHeader) *AResponseHeader = R.Headers;
  if (R.Status < 200 || R.Status > 299)
    throw EQVSocketOrHttpError("HTTP ERROR " + std::to_string(R.Status) + ": " + FResultText,
                               R.Status);
}
