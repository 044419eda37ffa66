// What the three HTTP back-ends share over the one engine: program streams
// as request and reply bodies, the trust of the owning adapter for refused
// certificates, the redirect loop (each back-end decides what it follows)
// and the engine's failures as EQVSocketOrHttpError.
//
// Redirects are followed only to the same scheme, host and port: the
// credentials and the request's body never go to another server.
#pragma once

#include <string>
#include <vector>

#include "HttpEngine.h"
#include "QVHttpBase.h"

class TQVHttpEngineBackend : public TQVHttpBase {
public:
  void SetCaFile(const std::string& CaFile) override { FEngine.Settings().CaFile = CaFile; }
  void SetLog(std::function<void(const std::string&)> Log) override {
    FLog = Log;
    FEngine.SetLog(std::move(Log));
  }
  int64_t ConnectionsOpened() override { return FEngine.ConnectionsOpened(); }
  int64_t RequestsSent() override { return FEngine.RequestsSent(); }
  std::string PutMultiStatus() override { return FPutMultiStatus; }
  void SetAllowBasicOverHttp(bool Allow) override { FEngine.Settings().AllowBasicOverHttp = Allow; }
  THttpEngine& Engine() { return FEngine; }
  TQVProgressEvent GetOnProgress() override { return FOnProgress; }
  // The handler gets the count and total of the body that moves now.
  void SetOnProgress(TQVProgressEvent Value) override;

  // The same in every back-end: the engine's stop and its own settings.
  void Abort() override { FEngine.Abort(); }
  void ResetAbortFlag() override { FEngine.ResetAbort(); }
  std::string GetPassword() override { return FEngine.Settings().Password; }
  void SetPassword(const std::string& Value) override { FEngine.Settings().Password = Value; }
  std::string GetUserName() override { return FEngine.Settings().User; }
  void SetUserName(const std::string& Value) override { FEngine.Settings().User = Value; }
  std::string GetUserAgent() override { return FEngine.Settings().UserAgent; }
  void SetUserAgent(const std::string& Value) override { FEngine.Settings().UserAgent = Value; }
  std::string GetProxyUsername() override { return FEngine.Settings().Proxy.User; }
  void SetProxyUsername(const std::string& Value) override {
    FEngine.Settings().Proxy.User = Value;
  }
  std::string GetProxyPassword() override { return FEngine.Settings().Proxy.Password; }
  void SetProxyPassword(const std::string& Value) override {
    FEngine.Settings().Proxy.Password = Value;
  }

protected:
  TQVHttpEngineBackend(TObject* AnOwner, TObject* ACookies);

  struct TExchange {
    std::string Method, Url;
    std::vector<std::string> Headers;
    // Sent whole, from its start (also when sent again); none: no body.
    TStream* Body = nullptr;
    // The reply's body; none: dropped.
    TStream* Sink = nullptr;
    // Only the body of a 2xx answer goes to Sink.
    bool SinkOnlySuccess = false;
  };

  // A redirect answer R to the request's Method: true to follow it to
  // Location (resolved against the URL; Method may change). Count is the
  // number already followed. May raise. Default: none is followed.
  virtual bool FollowRedirect(const THttpResponse& R, std::string& Method,
                              const std::string& Location, int Count);
  // Called with every answer received: the response event, in every
  // back-end (the adapter reads the server's kind from its headers).
  virtual void Answered(const TExchange& X, const THttpResponse& R) {
    if (FHttpResponse) FHttpResponse(this, X.Method, X.Url, R.Headers, X.Sink);
  }

  // One request with the back-end's redirect rule; the final answer, of
  // any status. Network failures raise EQVSocketOrHttpError with their
  // socket code (-1 for a stop), a refused certificate the trust's own
  // Exception.
  THttpResponse Exchange(TExchange X);

  // "Name: value" lines of a text of CR LF (or LF) separated lines.
  static std::vector<std::string> HeaderLines(const std::string& Text);
  static std::string Trimmed(const std::string& S);
  // The pack's five flags (SSL 2, SSL 3, TLS 1.0, 1.1, 1.2 as bits 0..4)
  // and the contract's set.
  static TQVSSLVersions SSLVersionsOfFlags(uint8_t Flags);
  static uint8_t FlagsOfSSLVersions(TQVSSLVersions Value);
  // Handler (kept by the caller) gets the count and total of the body
  // that moves now.
  void ReportCountAndTotal(TQVProgressEvent& Handler);

  THttpEngine FEngine;
  THttpResponse FLast;
  std::string FPutMultiStatus;
  std::function<void(const std::string&)> FLog;
  TQVProgressEvent FOnProgress;
};

// The requests each of library numbers 2 and 3 makes its own way, declared
// here once: a change of their signatures is made in one place.
#define QV_HTTP_LEAN_REQUEST_OPERATIONS                                                            \
  void Get(const std::string& AUrl, TStream* ADestination) override;                               \
  void Put(const std::string& AUrl, TStream* ASource, TQVHeaderLines* AResponseHeader) override;   \
  void StartNewRequest() override;                                                                 \
  void MakeXMLRequest(const std::string& AXML, const std::string& CharSet) override;               \
  void AssignExtraFields(const std::string& AExtraHeader) override;                                \
  void SendRequest(const std::string& AMethod, const std::string& AUrl, TStream* ARequestBody,     \
                   TQVHeaderLines* AResponseHeader, TStream* AResponseBody) override;              \
  using TQVHttpBase::SendRequest

// What library numbers 2 and 3 share: port 80 and two tries of the
// credentials, the engine's time-out and Expect: 100-continue, the speed
// limit in bytes a second, a close that forgets a stop, no DELETE and an
// empty "Accept:" on request.
class TQVHttpLeanBackend : public TQVHttpEngineBackend {
public:
  void SetBitsPerSec(int32_t Value) override;
  std::string GetExtraCustomHeaderField() override { return FExtraCustomHeaderField; }
  int32_t GetMaxAuthRetries() override { return 2; }
  int32_t GetPort() override { return 80; }
  int32_t GetTimeout() override { return FEngine.Settings().TimeoutMs; }
  void SetTimeout(int32_t Value) override { FEngine.Settings().TimeoutMs = Value; }
  bool GetUseExpect100() override { return FEngine.Settings().Expect100; }
  void SetUseExpect100(bool Value) override { FEngine.Settings().Expect100 = Value; }
  void Close() override;
  // Not offered by these back-ends: raises "Delete not implemented".
  void Delete(const std::string& AUrl) override;
  void ClearAcceptHeader() override { FNoAccept = true; }

protected:
  using TQVHttpEngineBackend::TQVHttpEngineBackend;

  // Bytes a second each way; 0: no limit.
  int64_t FLimit = 0;
  std::string FExtraCustomHeaderField;
  bool FNoAccept = false;
};
