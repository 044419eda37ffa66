// Library number 1, the default back-end: a request object built in steps
// (XML body, extra header lines, the Accept line), the response and
// redirect events raised, redirects followed unless the redirect handler
// says no, and every answer outside 2xx raised with its status code.
#pragma once

#include "QVHttpEngineBackend.h"

class TQVHttpCIS : public TQVHttpEngineBackend {
public:
  TQVHttpCIS(TObject* AnOwner, TObject* ACookies);

  TQVSSLVersions GetSSLVersions() override;
  void SetSSLVersions(TQVSSLVersions Value) override;
  TQVAuthenticationType GetAuthenticationType() override { return FAuth; }
  void SetAuthenticationType(TQVAuthenticationType Value) override;
  TQVAuthenticationType GetProxyAuthentication() override { return FProxyAuth; }
  void SetProxyAuthentication(TQVAuthenticationType Value) override;
  int32_t GetBitsPerSec() override { return FBitsPerSec; }
  void SetBitsPerSec(int32_t Value) override;
  int32_t GetMaxAuthRetries() override { return FMaxAuthRetries; }
  void SetMaxAuthRetries(int32_t Value) override { FMaxAuthRetries = Value; }
  int32_t GetPort() override { return FPort; }
  void SetPort(int32_t Value) override { FPort = Value; }
  std::string GetExtraCustomHeaderField() override { return FExtraCustomHeaderField; }
  void SetExtraCustomHeaderField(const std::string& Value) override {
    FExtraCustomHeaderField = Value;
  }
  int32_t GetTimeout() override { return FTimeout; }
  void SetTimeout(int32_t Value) override;
  TObject* GetCookies() override { return FCookies; }
  void SetCookies(TObject* Value) override { FCookies = Value; }
  std::string GetProxyServer() override { return FEngine.Settings().Proxy.Host; }
  void SetProxyServer(const std::string& Value) override;
  int32_t GetProxyPort() override { return FEngine.Settings().Proxy.Port; }
  void SetProxyPort(int32_t Value) override;

  void Close() override { FEngine.Close(); }
  void Get(const std::string& AUrl, TStream* ADestination) override;
  void Put(const std::string& AUrl, TStream* ASource, TQVHeaderLines* AResponseHeader) override;
  void Delete(const std::string& AUrl) override;
  void StartNewRequest() override { FReq.Exists = true; }
  void MakeXMLRequest(const std::string& AXML, const std::string& CharSet) override;
  void AssignExtraFields(const std::string& AExtraHeader) override;
  void SendRequest(const std::string& AMethod, const std::string& AUrl,
                   TQVHeaderLines* AResponseHeader, TStream* AResponseBody) override;
  void SendRequest(const std::string& AMethod, const std::string& AUrl, TStream* ARequestBody,
                   TQVHeaderLines* AResponseHeader, TStream* AResponseBody) override;
  void ClearRequestXML() override;
  void ClearAcceptHeader() override;
  std::string ResponseHeaderContentType() override { return FLast.Header("Content-Type"); }
  int32_t StatusCode() override { return static_cast<int32_t>(FLast.Status); }
  // The reason phrase of the last answer, for the WebDAV client's messages.
  std::string StatusText() override { return FLast.Reason; }

protected:
  bool FollowRedirect(const THttpResponse& R, std::string& Method, const std::string& Location,
                      int Count) override;

private:
  // The component's request object: it lives from the first
  // StartNewRequest or MakeXMLRequest on, and keeps what it holds.
  struct TRequestObject {
    bool Exists = false;
    bool HasXml = false;
    std::string Xml, CharSet;
    std::vector<std::string> ExtraFields;
    bool NoAccept = false;
  };
  std::vector<std::string> RequestHeaders(bool WithObject) const;
  void Run(TExchange X, TQVHeaderLines* AResponseHeader);

  TQVAuthenticationType FAuth = qvatAutoDetect, FProxyAuth = qvatAutoDetect;
  // tfUseSSL2, tfUseSSL3, tfUseTLS, tfUseTLS11, tfUseTLS12 as bits 0..4;
  // the pack's default is the three TLS flags.
  uint8_t FTlsFlags = 0x1C;
  int32_t FBitsPerSec = 0, FMaxAuthRetries = 0, FPort = 0, FTimeout = 0;
  std::string FExtraCustomHeaderField;
  TObject* FCookies = nullptr;
  TRequestObject FReq;
};
