// The cloud drives' HTTP transport: the body layouts of uploads, their
// running digests, the exception of a request that got no acceptable
// answer, and the small header helpers of the drivers. The request
// operations themselves are members of TCustomCloudStorage (CloudHttp.cpp).
#pragma once

#include <cstdint>
#include <vector>

#include "QVGlobal.h"
#include "SysUtils.h"

// A request over the thread's own HTTP object that got no answer, an
// answer outside the accepted range, or too many redirects.
QV_DECLARE_QVEXCEPTION(EHTTPSendException, QVException)

// Frames multipart bodies; drivers use it for their delimiter lines too.
extern const AnsiString MultipartBoundary;

// A running SHA-1 over the bytes of an upload.
class TCloudSHA1Context {
public:
  TCloudSHA1Context();
  ~TCloudSHA1Context();
  TCloudSHA1Context(const TCloudSHA1Context& Other);
  TCloudSHA1Context& operator=(const TCloudSHA1Context& Other);
  void Update(const void* Data, size_t Len);
  // 40 upper-case hexadecimal characters; the context starts again.
  AnsiString FinalHex();

private:
  void* FCtx;
};

// The program setting (section Main) that bounds how long the retries of
// one run wait in all, in seconds; kDefaultCloudRetryWaitSeconds when not
// set. Past it the run fails, naming the service's last answer.
constexpr const char16_t* kCloudRetryWaitLimitKey = u"CloudRetryWaitLimit";
constexpr int64_t kDefaultCloudRetryWaitSeconds = 900;
// The bound in milliseconds; raises, naming the setting and its value,
// when that is no whole number of seconds.
int64_t CloudRetryWaitLimitMs();

// The most an API reply (JSON or XML, not file contents) and a token
// endpoint's reply may hold: a request whose reply grows past it fails
// without reading more.
constexpr int64_t kMaxApiReplyBytes = int64_t(64) << 20;
constexpr int64_t kMaxTokenReplyBytes = int64_t(64) << 10;
// The cap of the reply to a request of the form body Body (a token
// request is one with a grant_type).
int64_t ApiReplyCap(const AnsiString& Body);
// The error of a reply stopped at Cap bytes (never retried).
[[noreturn]] void RaiseReplyTooLong(const std::string& Url, int64_t Cap);

// The value of the first header line Name (exact case), "" when absent.
AnsiString ExtractHeaderValue(const AnsiString& HeaderText, const AnsiString& Name);
// Raises EInternetError "HTTP Error <code> (<status text>): <answer>"
// unless Code is a 2xx status.
void CheckHTTPSuccess(int32_t Code, const AnsiString& StatusText, const AnsiString& Answer);
bool IsToleratedCode(int32_t Code, const std::vector<int32_t>& TolerateHTTPErrorCodes);
// The URL with the values of credential query parameters starred out.
AnsiString SafeUrlText(const AnsiString& Url);
// An https URL, or http to this computer only: an endpoint setting that
// passes never sends a token in the clear over a network.
bool IsSafeCloudEndpoint(const UnicodeString& Url);
// The program setting Key (section Main), trimmed: empty, or an endpoint
// IsSafeCloudEndpoint passes; any other value raises, naming Service, Key
// and the value.
UnicodeString CloudEndpointSetting(const char16_t* Service, const char16_t* Key);
// An http URL of this computer (127.0.0.1, localhost, [::1]).
bool IsLoopbackHttpUrl(const UnicodeString& Url);
// "https://" + ServerName (or ServerName when it names its scheme), joined
// to Resource with exactly one "/".
std::string CloudServerUrl(const UnicodeString& ServerName, const UnicodeString& Resource);
// Raises EInternetError unless Url is https or plain http to this machine
// (localhost, ::1, 127.x): the guard of every request sent.
void CheckCloudRequestScheme(const std::string& Url);
// True on a cloud worker thread (the worker sets it for its thread): the
// retrying GET allows it more attempts.
bool& CloudWorkerThreadFlag();
