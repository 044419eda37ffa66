// Library number 2: custom header lines kept in one list, the result of
// the last request (its code and text), "HTTP ERROR " texts for every
// answer outside 2xx, no redirect followed, no event raised. The reply's
// header lines and content type are given as the other back-ends give
// them. A stop is forgotten when the next request starts.
#pragma once

#include "QVHttpEngineBackend.h"

class TQVHttpSBB : public TQVHttpEngineBackend {
public:
  TQVHttpSBB(TObject* AnOwner, TObject* ACookies);

  TQVSSLVersions GetSSLVersions() override;
  void SetSSLVersions(TQVSSLVersions Value) override;
  TQVAuthenticationType GetAuthenticationType() override;
  void SetAuthenticationType(TQVAuthenticationType Value) override;
  // The incoming limit times 8; EIntOverflow when that leaves 32 bits.
  int32_t GetBitsPerSec() override;
  void SetBitsPerSec(int32_t Value) override;
  std::string GetExtraCustomHeaderField() override { return FExtraCustomHeaderField; }
  void SetExtraCustomHeaderField(const std::string& Value) override;
  int32_t GetMaxAuthRetries() override { return 2; }
  int32_t GetPort() override { return 80; }
  TQVAuthenticationType GetProxyAuthentication() override { return qvatAutoDetect; }
  std::string GetProxyServer() override { return FProxyHost; }
  void SetProxyServer(const std::string& Value) override;
  int32_t GetProxyPort() override { return FEngine.Settings().Proxy.Port; }
  void SetProxyPort(int32_t Value) override {
    FEngine.Settings().Proxy.Port = static_cast<uint16_t>(Value);
  }
  int32_t GetTimeout() override { return FEngine.Settings().TimeoutMs; }
  void SetTimeout(int32_t Value) override { FEngine.Settings().TimeoutMs = Value; }
  bool GetUseExpect100() override { return FEngine.Settings().Expect100; }
  void SetUseExpect100(bool Value) override { FEngine.Settings().Expect100 = Value; }

  void Close() override;
  void Get(const std::string& AUrl, TStream* ADestination) override;
  void Put(const std::string& AUrl, TStream* ASource, TQVHeaderLines* AResponseHeader) override;
  // Not offered by this back-end: raises "Delete not implemented".
  void Delete(const std::string& AUrl) override;
  void StartNewRequest() override;
  void MakeXMLRequest(const std::string& AXML, const std::string& CharSet) override;
  void AssignExtraFields(const std::string& AExtraHeader) override;
  void SendRequest(const std::string& AMethod, const std::string& AUrl, TStream* ARequestBody,
                   TQVHeaderLines* AResponseHeader, TStream* AResponseBody) override;
  using TQVHttpBase::SendRequest;
  void ClearAcceptHeader() override { FNoAccept = true; }
  std::string ResponseHeaderContentType() override { return FLast.Header("Content-Type"); }
  int32_t StatusCode() override { return static_cast<int32_t>(FResultCode); }
  std::string StatusText() override { return FResultText; }

  // The custom header list as it stands (one entry may hold several lines).
  const std::vector<std::string>& CustomHeaders() const { return FCustom; }

private:
  std::vector<std::string> RequestHeaders() const;
  THttpResponse Run(TExchange X);

  // sbSSL2, sbSSL3, sbTLS1, sbTLS11, sbTLS12 as bits 0..4.
  uint8_t FVersions = 0x1C;
  bool FDigest = false, FNtlm = false;
  int64_t FLimit = 0;
  std::string FExtraCustomHeaderField, FProxyHost, FContentType;
  std::vector<std::string> FCustom;
  bool FNoAccept = false;
  int64_t FResultCode = 0;
  std::string FResultText;
};
