// The program's own HTTP client contract: one set of properties, events and
// requests that the WebDAV client speaks through, met by three back-ends
// (library numbers 1, 2 and 3) over the one HTTP engine. Each back-end keeps
// its own coercions of the properties, its redirect rule and its error texts;
// the engine below them is the same.
//
// Texts are UTF-8 (names in URLs percent-encoded by the caller); header
// lines are "Name: value" without their CR LF.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Classes.h"
#include "SysUtils.h"

class TdmDozeRAR_Base;
class TQVHttpBase;

enum TQVAuthenticationType : uint8_t { qvatAutoDetect, qvatBasic, qvatNTLM, qvatDigest };

enum TQVSSLVersion : uint8_t { qvSSLV2, qvSSLV3, qvTLS };
// A set of TQVSSLVersion: bit 0 SSL 2, bit 1 SSL 3, bit 2 TLS.
using TQVSSLVersions = uint8_t;
constexpr TQVSSLVersions QVSSLSet(TQVSSLVersion V) {
  return static_cast<TQVSSLVersions>(1u << V);
}
constexpr bool QVSSLHas(TQVSSLVersions S, TQVSSLVersion V) {
  return (S & QVSSLSet(V)) != 0;
}

using TQVHeaderLines = std::vector<std::string>;

// The handler may change the method and decide whether the redirect is
// followed (CanRedirect) or was dealt with (Handled).
using TQVHttpRedirectEvent =
    std::function<void(TQVHttpBase* Sender, const TQVHeaderLines& ARequestHeader, int AStatusCode,
                       const std::string& AResponseLocation, const TQVHeaderLines& AResponseText,
                       std::string& AMethod, bool& CanRedirect, bool& Handled)>;
// After a response has been received.
using TQVHttpResponseEvent =
    std::function<void(TQVHttpBase* Sender, const std::string& AMethod, const std::string& AUrl,
                       const TQVHeaderLines& AResponseHeader, TStream* AResponseBody)>;
using TQVProgressEvent =
    std::function<void(TQVHttpBase* Sender, int64_t APosition, int64_t ATotal)>;

// A failure of the network or an unsuccessful HTTP answer. ErrorCode is the
// HTTP status for an answer, and for a network failure the socket error
// number the WebDAV adapter's retry rule knows (10053 connection aborted,
// 10054 reset, 10060 timed out, 10061 refused, 11001 host not found), or -1
// for a failure of the engine itself (the adapter then resets the client).
class EQVSocketOrHttpError : public Exception {
public:
  EQVSocketOrHttpError(const std::string& m, int64_t Code) : Exception(m), ErrorCode(Code) {}
  int64_t ErrorCode;
};

// An owner through which a back-end reaches the adapter whose trust decides
// about a server certificate the default check refused (the WebDAV client
// implements it; an adapter may own a client directly).
class IQVHttpOwner {
public:
  virtual ~IQVHttpOwner() = default;
  virtual TdmDozeRAR_Base* HttpTrustAdapter() const = 0;
};

class TQVHttpBase : public TObject {
public:
  // AnOwner: the WebDAV client (an IQVHttpOwner) or an adapter; ACookies is
  // for the back-ends (none uses it).
  TQVHttpBase(TObject* AnOwner, TObject* ACookies);
  ~TQVHttpBase() override;
  TQVHttpBase(const TQVHttpBase&) = delete;
  TQVHttpBase& operator=(const TQVHttpBase&) = delete;

  // ---- properties (base values as in the table of the contract) ----
  virtual TQVSSLVersions GetSSLVersions() = 0;
  virtual void SetSSLVersions(TQVSSLVersions Value) = 0;
  virtual TQVAuthenticationType GetAuthenticationType() { return qvatBasic; }
  virtual int32_t GetBitsPerSec() { return 0; }
  virtual std::string GetExtraCustomHeaderField() { return {}; }
  virtual int32_t GetMaxAuthRetries() { return 0; }
  virtual std::string GetPassword() { return {}; }
  virtual int32_t GetPort() { return 0; }
  // Milliseconds.
  virtual int32_t GetTimeout() { return 0; }
  virtual std::string GetUserAgent() { return {}; }
  virtual std::string GetUserName() { return {}; }
  virtual TObject* GetCookies() { return nullptr; }
  virtual void SetCookies(TObject*) {}
  virtual void SetAuthenticationType(TQVAuthenticationType) {}
  virtual void SetBitsPerSec(int32_t) {}
  virtual void SetExtraCustomHeaderField(const std::string&) {}
  virtual void SetMaxAuthRetries(int32_t) {}
  virtual void SetOnHttpRedirect(TQVHttpRedirectEvent Value) { FHttpRedirect = std::move(Value); }
  virtual void SetOnHttpResponse(TQVHttpResponseEvent Value) { FHttpResponse = std::move(Value); }
  virtual void SetPassword(const std::string&) {}
  virtual void SetPort(int32_t) {}
  virtual void SetTimeout(int32_t) {}
  virtual void SetUserAgent(const std::string&) {}
  virtual void SetUserName(const std::string&) {}
  virtual TQVProgressEvent GetOnProgress() { return {}; }
  virtual void SetOnProgress(TQVProgressEvent) {}
  virtual bool GetUseExpect100() { return false; }
  virtual void SetUseExpect100(bool) {}
  virtual TQVAuthenticationType GetProxyAuthentication() { return qvatAutoDetect; }
  virtual std::string GetProxyPassword() { return {}; }
  virtual int32_t GetProxyPort() { return 8080; }
  // Empty: no proxy.
  virtual std::string GetProxyServer() { return {}; }
  virtual std::string GetProxyUsername() { return {}; }
  virtual void SetProxyAuthentication(TQVAuthenticationType) {}
  virtual void SetProxyPassword(const std::string&) {}
  virtual void SetProxyPort(int32_t) {}
  virtual void SetProxyServer(const std::string&) {}
  virtual void SetProxyUsername(const std::string&) {}

  const TQVHttpRedirectEvent& GetOnHttpRedirect() const { return FHttpRedirect; }
  const TQVHttpResponseEvent& GetOnHttpResponse() const { return FHttpResponse; }

  // ---- requests ----
  virtual void Close() = 0;
  // GET of AUrl; the body goes to ADestination.
  virtual void Get(const std::string& AUrl, TStream* ADestination) = 0;
  // PUT of the whole of ASource (from its start); the response header
  // lines go to AResponseHeader when given.
  virtual void Put(const std::string& AUrl, TStream* ASource, TQVHeaderLines* AResponseHeader) = 0;
  virtual void Delete(const std::string& AUrl) = 0;
  // Cancels the running request; may come from another thread.
  virtual void Abort() = 0;
  virtual void ResetAbortFlag() = 0;
  // Begins a request built in steps: drops the pending XML body.
  virtual void StartNewRequest();
  // The pending body: AXML (UTF-8) in the character set CharSet.
  virtual void MakeXMLRequest(const std::string& AXML, const std::string& CharSet);
  // Extra header lines, each "Name: value" ended by CR LF.
  virtual void AssignExtraFields(const std::string& AExtraHeader) = 0;
  // Any method with no body stream: the pending XML body, if any.
  virtual void SendRequest(const std::string& AMethod, const std::string& AUrl,
                           TQVHeaderLines* AResponseHeader, TStream* AResponseBody);
  // Any method; the body is ARequestBody, or else the pending XML body.
  virtual void SendRequest(const std::string& AMethod, const std::string& AUrl,
                           TStream* ARequestBody, TQVHeaderLines* AResponseHeader,
                           TStream* AResponseBody) = 0;
  virtual void ClearRequestXML();
  virtual void ClearAcceptHeader() = 0;
  virtual std::string ResponseHeaderContentType() = 0;
  virtual int32_t StatusCode() = 0;
  virtual std::string StatusText() { return {}; }

  // ---- the engine's own, beyond the contract ----
  // CA certificates to verify servers against instead of the system's
  // (a file of PEM certificates; empty: the system's).
  virtual void SetCaFile(const std::string&) {}
  // Request and status lines for the protocol log, never a password or an
  // Authorization header.
  virtual void SetLog(std::function<void(const std::string& Line)>) {}
  // Basic authentication over plain http (off: refused before anything
  // is sent; Digest is used where the server offers it).
  virtual void SetAllowBasicOverHttp(bool) {}
  // The MIME type of an upload by its file name, for the back-ends that
  // send one (library 3).
  virtual void SetMimeTypeLookup(std::function<std::string(const std::string& FileName)>) {}
  // The body of the last PUT when the server answered it with a
  // multi-status (207); empty otherwise.
  virtual std::string PutMultiStatus() { return {}; }
  // TCP connections opened and requests sent since construction.
  virtual int64_t ConnectionsOpened() { return 0; }
  virtual int64_t RequestsSent() { return 0; }

  TObject* Owner() const { return FOwner; }
  // The adapter whose trust decides about certificates: the owner itself,
  // or the owner's adapter; none when the owner is neither.
  TdmDozeRAR_Base* TrustAdapter() const;

protected:
  TStringStream* RequestBody() const { return FRequestBody.get(); }

  TQVHttpRedirectEvent FHttpRedirect;
  TQVHttpResponseEvent FHttpResponse;
  std::unique_ptr<TStringStream> FRequestBody;
  TObject* FOwner;
};

// The back-end of a library number: 2 the second, 3 the third, every other
// value the first.
std::unique_ptr<TQVHttpBase> MakeQVHttpClient(int32_t LibNum, TObject* AnOwner);
