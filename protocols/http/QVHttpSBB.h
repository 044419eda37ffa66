// Library number 2: custom header lines kept in one list, the result of
// the last request (its code and text), "HTTP ERROR " texts for every
// answer outside 2xx, no redirect followed, no event raised. The reply's
// header lines and content type are given as the other back-ends give
// them. A stop is forgotten when the next request starts.
#pragma once

#include "QVHttpEngineBackend.h"

class TQVHttpSBB : public TQVHttpLeanBackend {
public:
  TQVHttpSBB(TObject* AnOwner, TObject* ACookies);

  TQVSSLVersions GetSSLVersions() override;
  void SetSSLVersions(TQVSSLVersions Value) override;
  TQVAuthenticationType GetAuthenticationType() override;
  void SetAuthenticationType(TQVAuthenticationType Value) override;
  // The incoming limit times 8; EIntOverflow when that leaves 32 bits.
  int32_t GetBitsPerSec() override;
  void SetExtraCustomHeaderField(const std::string& Value) override;
  TQVAuthenticationType GetProxyAuthentication() override { return qvatAutoDetect; }
  std::string GetProxyServer() override { return FProxyHost; }
  void SetProxyServer(const std::string& Value) override;
  int32_t GetProxyPort() override { return FEngine.Settings().Proxy.Port; }
  void SetProxyPort(int32_t Value) override {
    FEngine.Settings().Proxy.Port = static_cast<uint16_t>(Value);
  }

  QV_HTTP_LEAN_REQUEST_OPERATIONS;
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
  std::string FProxyHost, FContentType;
  std::vector<std::string> FCustom;
  int64_t FResultCode = 0;
  std::string FResultText;
};
