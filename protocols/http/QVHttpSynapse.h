// Library number 3: a request header list the caller's steps fill, the
// reply's header lines back in it, 302 and 307 followed at most twice,
// "HTTP Error " texts, progress as a running count of bytes, and a stop
// that holds until the flag is cleared or the connection closed.
#pragma once

#include "QVHttpEngineBackend.h"

class TQVHttpSynapse : public TQVHttpLeanBackend {
public:
  TQVHttpSynapse(TObject* AnOwner, TObject* ACookies);

  TQVSSLVersions GetSSLVersions() override;
  void SetSSLVersions(TQVSSLVersions Value) override;
  int32_t GetBitsPerSec() override { return static_cast<int32_t>(FLimit * 8); }
  void SetExtraCustomHeaderField(const std::string& Value) override {
    FExtraCustomHeaderField = Value;
  }
  void SetOnProgress(TQVProgressEvent Value) override;
  TQVAuthenticationType GetProxyAuthentication() override { return qvatBasic; }
  std::string GetProxyServer() override { return FEngine.Settings().Proxy.Host; }
  void SetProxyServer(const std::string& Value) override;
  // The port text as a number; 8080 when it is none.
  int32_t GetProxyPort() override;
  void SetProxyPort(int32_t Value) override;

  QV_HTTP_LEAN_REQUEST_OPERATIONS;
  // The first reply line that, upper-cased, begins "CONTENT-TYPE:".
  std::string ResponseHeaderContentType() override;
  int32_t StatusCode() override { return static_cast<int32_t>(FLast.Status); }
  // The reason phrase of the last answer, for the WebDAV client's messages.
  std::string StatusText() override { return FLast.Reason; }

  // The MIME type of an upload by its file name (the WebDAV client's
  // table); unset: none is sent.
  void SetMimeTypeLookup(std::function<std::string(const std::string& FileName)> Lookup) override {
    FMimeLookup = std::move(Lookup);
  }

protected:
  bool FollowRedirect(const THttpResponse& R, std::string& Method, const std::string& Location,
                      int Count) override;

private:
  // One request step; the reply's lines go to the request header list.
  THttpResponse Step(TExchange X);

  enum TTlsKind : uint8_t { tlsAll, tlsSSL3, tlsTLS, tlsTLS12 } FTls = tlsTLS12;
  std::string FExtraHeaders, FMimeType, FProxyPortText = "8080";
  std::vector<std::string> FHeaders;
  std::function<std::string(const std::string&)> FMimeLookup;
};
