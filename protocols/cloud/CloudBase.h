// The base of every cloud drive: the user agent, scopes, event handlers, log
// level, callback address and choice of transport; the one POST of all
// drivers with its retries; the request header list and the request kinds;
// the exceptions of the cloud layer and the drivers' checks. The text, JSON
// and time helpers (CloudText.cpp, CloudJson.cpp) and the token accessors
// (CloudTokens.cpp) are members too.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "QVGlobal.h"
#include "SysUtils.h"

class TStream;
class TStringList;
class TJSONObject;
class TJSONValue;
class TJSONArray;
class THttpEngine;
class TCloudBase;

// ---------------------------------------------------------------------------
// Exceptions of the cloud layer (all expected failures).

class EInternetError : public SoftException {
public:
  explicit EInternetError(const UnicodeString& Msg) : SoftException(Msg, QVNoEcho{}) {
    EchoOnConsole();
  }
  // An 8-bit message: a gzip-compressed error body (first byte 0x1F) is
  // unpacked first; the bytes are then read in the system code page.
  explicit EInternetError(const AnsiString& Msg8);
  explicit EInternetError(const char* Msg8) : EInternetError(AnsiString(Msg8)) {}

protected:
  EInternetError(const UnicodeString& Msg, QVNoEcho Tag) : SoftException(Msg, Tag) {}
};
QV_DECLARE_QVEXCEPTION(EHTTPError, SoftException)
QV_DECLARE_QVEXCEPTION(ETimeoutError, SoftException)
QV_DECLARE_QVEXCEPTION(EOrbDriveCheckErrorException, SoftException)

// ---------------------------------------------------------------------------
// Request headers and kinds

struct TCoreCloudHeader {
  UnicodeString header;
  // A value followed by another header ends with CR LF.
  UnicodeString value;
};
using TCoreCloudHeaders = std::vector<TCoreCloudHeader>;

void AddCoreCloudHeader(TCoreCloudHeaders& Headers, const UnicodeString& Name,
                        const UnicodeString& Value);

enum THTTPCommand : uint8_t {
  cbhcPost,
  cbhcPostMultiPart,
  cbhcPostMultiPartRelated,
  cbhcPut,
  cbhcPutMultiPart,
  cbhcPutNoHeader,
  cbhcMove,
  cbhcPatch,
  cbhcPatchMultiPart,
  cbhcGet
};
// "POST", "PUT", "MOVE", "PATCH", "GET".
AnsiString HTTPCommandVerb(THTTPCommand C);
// "hcPost" ... "hcGet", as logs name the kinds.
AnsiString HTTPCommandLogName(THTTPCommand C);

enum TLogLevel : uint8_t { llBasic, llDetail };
enum TCloudItemType : uint8_t { ciFile, ciFolder, ciUnknown };
enum TCloudLocale : uint8_t {
  lcDefault,
  lcEnglish,
  lcDutch,
  lcGerman,
  lcFrench,
  lcSpanish,
  lcItalian,
  lcPortuguese,
  lcGreek,
  lcDanish,
  lcRussian,
  lcRomanian,
  lcSwedish,
  lcFinnish,
  lcTurkish,
  lcJapanese
};

// Size and caption of the authorisation window.
class TAuthFormSettings : public TObject {
public:
  int32_t Width = 900;
  UnicodeString Caption = u"Authorize";
  int32_t Height = 600;
  // Copies the three values from another TAuthFormSettings; any other
  // source is ignored.
  void Assign(const TObject* Source);
};

// The HTTP object of one drive in one thread.
class TCloudBaseThreadData : public TObject {
public:
  TCloudBaseThreadData();
  ~TCloudBaseThreadData() override;
  THttpEngine* FHTTP = nullptr;
};

using TCloudNotifyEvent = std::function<void(TCloudBase* Sender)>;
using TCloudProgressEvent = std::function<void(TCloudBase* Sender, const UnicodeString& FileName,
                                               int64_t Position, int64_t Total)>;

// ---------------------------------------------------------------------------
// Log masking: what a log line may show of a request or reply. Values of
// credential headers (Authorization, Cookie, Set-Cookie, X-...-Key, ...)
// and of fields, query and form parameters that carry tokens, secrets,
// passwords, codes, keys, signatures or cookies become "*****".
UnicodeString MaskCloudLogText(const UnicodeString& Text);
AnsiString MaskCloudLogTextAnsi(const AnsiString& Text);
// A failure as log lines and messages name it: its masked message and, for
// an Exception, its class in brackets.
UnicodeString CloudExceptionText(const std::exception& E);

// Writes the local date and time, a blank and the (masked) text to the
// thread's protocol log, when that is open.
void LogCloudLine(const UnicodeString& Text);

// Unpacks gzip data held in S (2 bytes or more) in place.
void GunzipAnsiString(AnsiString& S);

// The UTC date and time of a file time (100 ns units since 1601), to the
// whole second (floored).
struct TCloudUTCParts {
  int64_t Year, Month, Day, Hour, Minute, Second;
};
TCloudUTCParts CloudUTCOfFileTime(int64_t FileTime);

// ---------------------------------------------------------------------------
// TCloudBase

class TCloudBase : public TObject {
public:
  explicit TCloudBase(TObject* AOwner = nullptr);
  ~TCloudBase() override;
  TCloudBase(const TCloudBase&) = delete;
  TCloudBase& operator=(const TCloudBase&) = delete;

  // Virtual operations, in slot order.
  virtual void DoReceivedAccessToken();
  virtual void DoAccessDenied();
  virtual UnicodeString GetCloudID() = 0;
  // The key of the account's tokens in the vault (the cloud ID unless the
  // drive knows the servers they go to).
  virtual UnicodeString CloudTokenID() { return GetCloudID(); }
  virtual void InitSynapse(THttpEngine* AnHTTP, const void* FTPSettings, void* AStatusFunc) = 0;
  virtual bool TestTokens() { return false; }
  virtual bool RefreshAccess(bool Force, bool& NeedToReauthenticate);
  // Raises "Missing application key" when the application key is empty.
  virtual void DoAuth(bool AutoOpenURL);
  // Aborts the calling thread's HTTP object of this drive, when it has one.
  virtual void Abort();
  virtual UnicodeString GenerateTimeStamp();
  virtual void CountHTTPRequest() = 0;
  virtual void LogHTTPStatistics() = 0;
  // The calling thread's HTTP object of this drive (made and initialised
  // when asked); nullptr when there is none.
  virtual THttpEngine* EnterFHTTPUse(bool ACreateAndInitIt) = 0;
  virtual void UpdateAuthenticationBeforeRetry(UnicodeString& AnURL,
                                               TCoreCloudHeaders& customheaders) = 0;
  virtual void ProcessCloudDelays() = 0;
  // Before a retry waits Ms after the answer Answer: raises instead once
  // the run's retries have waited their bound (a drive's job keeps count).
  virtual void BeforeRetryWait(int64_t /*Ms*/, const UnicodeString& /*Answer*/) {}
  virtual void ProcessRateLimitMessage(const AnsiString& AMsg, int32_t AttemptNumber) = 0;
  // The POST of all drivers (ServerName: the host, or a whole origin such
  // as "http://127.0.0.1:8080"; Resource: path and query).
  virtual int32_t HttpsPost(const UnicodeString& ServerName, const UnicodeString& Resource,
                            TCoreCloudHeaders Headers, const AnsiString& PostData,
                            AnsiString& Response, bool RaiseExceptionOnHTTPError,
                            bool ImmediateRetries, bool CanRefreshAuth,
                            AnsiString* AResponseHeaders = nullptr,
                            TStream* ResponseStream = nullptr, int64_t ExpectedSize = -1,
                            bool ReportProgress = false);
  virtual int32_t HttpsGet(const UnicodeString& Url, TStream* Stream, int64_t Size,
                           bool ImmediateRetry, bool CanBeEmpty, const TCoreCloudHeaders& Headers,
                           bool ImmediatelyFailForbidden, int32_t ImmediatelyFailThisCode,
                           bool RetryOn404) = 0;
  virtual void DoDownloadProgress(const UnicodeString& FileName, int64_t Position, int64_t Total);
  virtual void DoUploadProgress(const UnicodeString& FileName, int64_t Position, int64_t Total);
  virtual void ClearProgress() {}

  // Not virtual; nothing to do after a use of EnterFHTTPUse's object.
  void LeaveFHTTPUse() {}

  // GET wrappers: the body as 8-bit text (Size -1, CanBeEmpty, no 404
  // retry), after ClearProgress.
  AnsiString HttpsGet(const UnicodeString& Url, const TCoreCloudHeaders& Headers,
                      int32_t& ResultCode, bool ImmediateRetry, bool ImmediatelyFailForbidden,
                      int32_t ImmediatelyFailThisCode);
  AnsiString HttpsGet(const UnicodeString& Url, const TCoreCloudHeaders& Headers,
                      bool ImmediateRetry, bool ImmediatelyFailForbidden,
                      int32_t ImmediatelyFailThisCode);
  AnsiString HttpsGet(const UnicodeString& Url, bool ImmediateRetry);

  // One attempt of HttpsPost over the HTTP engine with a session of its
  // own (the transport the retries of HttpsPost use when UseWinInet).
  int32_t HttpsPostViaWinInet(const UnicodeString& ServerName, const UnicodeString& Resource,
                              const TCoreCloudHeaders& Headers, const AnsiString& PostData,
                              AnsiString& Response, AnsiString* AResponseHeaders,
                              TStream* ResponseStream, int64_t ExpectedSize, bool ReportProgress);
  // One attempt over the calling thread's HTTP object (EnterFHTTPUse).
  int32_t HttpsPostViaSynapse(const UnicodeString& ServerName, const UnicodeString& Resource,
                              TCoreCloudHeaders& Headers, const AnsiString& PostData,
                              AnsiString& Response, AnsiString* AResponseHeaders,
                              TStream* ResponseStream);

  // Engine support: time-outs (connect, receive and send) of an engine.
  static void SetWinInetTimeouts(THttpEngine* Handle, bool Decode, int32_t Seconds);
  // The header lines as the engine sends them ("Name: value"), the CR LF
  // terminators of the values dropped; "Content-Type" kept as a header.
  static std::vector<std::string> PrepareSynapseHeaders(TCoreCloudHeaders& AHeaders);
  static UnicodeString WinInetErrorText(int32_t Code);

  // Checks of the drivers.
  static bool IsAuthFailureMessage(const UnicodeString& Text);
  static bool IsNotFoundMessage(const UnicodeString& Text);
  // Raises EOrbDriveCheckErrorException with Msg when Condition is false.
  static void CheckError(bool Condition, const AnsiString& Msg);
  static void CheckError(bool Condition, const UnicodeString& Msg);
  static void CheckError(bool Condition, const char* Msg) {
    CheckError(Condition, AnsiString(Msg));
  }
  static void CheckError(bool Condition, const char16_t* Msg) {
    CheckError(Condition, UnicodeString(Msg));
  }
  // Empty: "<Where>: JSON empty"; not starting with "{": "<Where>: no JSON
  // received / <Text>".
  static void CheckJSONReceived(const AnsiString& Text, const UnicodeString& Where);
  // Writes Prefix and the whole stream's text through LogCloudLine.
  static void LogStreamText(const UnicodeString& Prefix, TStream* Stream);

  // ---- Text helpers (CloudText.cpp) ----
  static UnicodeString URLEncode(const UnicodeString& Url, bool JustEscapeSingleQuotes = false,
                                 bool EscapeTildes = false);
  static UnicodeString URLEncodePath(const UnicodeString& Url);
  static UnicodeString URLEncodeRFC3986(const UnicodeString& URL);
  static AnsiString HTTPEncode(const AnsiString& AStr);
  static UnicodeString SpaceEncode(const UnicodeString& Url);
  static UnicodeString ExtractServer(const UnicodeString& url);
  static UnicodeString RemoveServer(const UnicodeString& url);
  static UnicodeString AddBackslash(const UnicodeString& s);
  // Url without the slashes it ends in.
  static UnicodeString WithoutTrailingSlashes(UnicodeString Url);
  static UnicodeString RequestParamText(const TStringList* ARequestParams);
  UnicodeString ScopeParamText(const UnicodeString& Delimiter, bool Encode) const;
  static void SplitAtChar(char16_t Delimiter, const UnicodeString& Text, TStringList* List);
  // The value of the last pair "Name=value" of the comma-separated Text
  // ("id=1,size=2"): empty when no pair names it.
  static UnicodeString CommaPairValue(const UnicodeString& Text, const UnicodeString& Name);
  static int32_t StrToIntT(const UnicodeString& s);
  static uint64_t StrToInt64T(const UnicodeString& s);

  // ---- JSON helpers (CloudJson.cpp) ----
  static TJSONValue* GetJSONValue(const TJSONObject* O, const UnicodeString& ID);
  static UnicodeString GetJSONProp(const TJSONObject* O, const UnicodeString& ID);
  static UnicodeString GetJSONProp(const UnicodeString& JSON, const UnicodeString& ID);
  static UnicodeString GetJSONPropAnsi(const AnsiString& JSON, const UnicodeString& ID);
  static int32_t GetJSONInt(const TJSONObject* O, const UnicodeString& ID);
  static int64_t GetJSONInt64(const TJSONObject* O, const UnicodeString& ID);
  static int32_t JSONArrayCount(const TJSONArray* A);
  static TJSONValue* JSONArrayItem(const TJSONArray* A, int32_t Index);
  // Downloads the URL and parses it; the caller owns the result (nullptr
  // when the reply starts with "{" but does not parse).
  TJSONObject* GetJSONObject(const UnicodeString& URL, bool ImmediateRetry,
                             const TCoreCloudHeaders& Headers, bool RetryOn404);
  UnicodeString GetJSONValue(const UnicodeString& URL, const UnicodeString& ID);
  static AnsiString ExtractJSONObjectText(const AnsiString& Text);
  static UnicodeString JSONEscapeString(const UnicodeString& Text);
  static AnsiString JSONEscapeUTF8(const UnicodeString& Text);

  // ---- Time helpers (CloudText.cpp) ----
  static UnicodeString GenerateTimeStampStandard();
  static UnicodeString GenerateTimeStampDayLightSavingTime();
  static TDateTime EpochToTime(const UnicodeString& s);
  static TDateTime MSecToTime(int64_t mSec);
  static TDateTime IsoToDateTimeUTC(const UnicodeString& s);
  static TDateTime IsoToDate(const UnicodeString& s);
  static TDateTime LongDateStrToDateTime(const UnicodeString& s);
  static UnicodeString DateTimeToWL(TDateTime dt);
  static UnicodeString DateToWL(TDateTime d);
  static UnicodeString GetMimeType(const UnicodeString& FileName);

  // ---- Tokens (CloudTokens.cpp): the vault under CloudTokenID ----
  UnicodeString GetToken_Access();
  // The headers of a request with the access token alone: "Authorization:
  // Bearer <token>".
  TCoreCloudHeaders BearerHeaders();
  UnicodeString GetToken_Auth();
  UnicodeString GetToken_Access_Secret();
  UnicodeString GetToken_Auth_Secret();
  UnicodeString GetToken_Refresh();
  TDateTime GetToken_Refresh_TimestampUTC();
  UnicodeString GetAppKey();
  UnicodeString GetAppSecret();
  void SetAppKey(const UnicodeString& Value);
  void SetAppSecret(const UnicodeString& Value);
  void SetToken_Access(const UnicodeString& t_access);
  void SetToken_Auth(const UnicodeString& t_auth);
  void SetToken_Access_Secret(const UnicodeString& t_accesssecret);
  void SetToken_Auth_Secret(const UnicodeString& t_authsecret);
  void SetToken_Refresh(const UnicodeString& t_refresh);
  void SetTokens(const UnicodeString& t_access, const UnicodeString& t_auth,
                 const UnicodeString& t_access_secret, const UnicodeString& t_auth_secret,
                 const UnicodeString& t_refresh);
  void SetTokens_Access_Auth(const UnicodeString& t_access, const UnicodeString& t_auth);
  void SetTokens_Access_Refresh(const UnicodeString& t_access, const UnicodeString& t_refresh);
  void SetTokens_Access_Refresh_AccessSecret(const UnicodeString& t_access,
                                             const UnicodeString& t_refresh,
                                             const UnicodeString& t_accesssecret);
  void SetTokens_Auth_Refresh(const UnicodeString& t_auth, const UnicodeString& t_refresh);
  // Unconditional reload from the settings store.
  void LoadTokens();
  void CheckAuthentication();
  void CheckDriveConnected(bool Force);

  // Properties
  const UnicodeString& Agent() const { return FAgent; }
  void SetAgent(const UnicodeString& A) { FAgent = A; }
  TAuthFormSettings* AuthFormSettings() const { return FAuthFormSettings; }
  void SetAuthFormSettings(const TAuthFormSettings* S) { FAuthFormSettings->Assign(S); }
  TStringList* Scopes() const { return FScopes; }
  void SetScopes(const TStringList* S);
  int64_t LastError() const { return FLastError; }
  bool UseWinInet() const { return FUseWinInet; }
  void SetUseWinInet(bool V) { FUseWinInet = V; }

  // Fields
  UnicodeString FOAuth_Verifier;
  UnicodeString FAgent;
  TAuthFormSettings* FAuthFormSettings = nullptr;
  TStringList* FScopes = nullptr;
  TCloudNotifyEvent FOnReceivedAccessToken;
  TCloudProgressEvent FOnDownloadProgress, FOnUploadProgress;
  TCloudNotifyEvent FOnAuthFormClose;
  int64_t FLastError = 0;
  TLogLevel FLogLevel = llBasic;
  bool FLogging = false;
  TCloudLocale FLocale = lcDefault;
  TCloudNotifyEvent FOnAccessDenied;
  UnicodeString FCallBackURL;
  int32_t FCallBackPort = 0;
  // Read by every request of any thread; only ever cleared once set.
  std::atomic<bool> FUseWinInet{false};
  std::atomic<int32_t> MaxActiveScanningWorkers{0};
  TDateTime LastRateLimitTimeUTC = 0;
  std::atomic<bool> InOAuth{false};
  // Set by any thread of the drive for the duration of its check.
  std::atomic<bool> InCheckAuth{false}, InCheckConn{false};

  // 403 answers: the drive class's rule. Set, a 403 is a refusal that fails
  // at once, unless its reply marks a rate limit ("RateLimit" in any letter
  // case), which waits and is asked again as a 429 is. Clear, the transport
  // repeats a 403 as other failures, for services that send it for limits.
  bool cForbiddenIsRefusal = false;
  bool ForbiddenIsRateLimit(int32_t Status, const AnsiString& Reply) const;
  bool ForbiddenIsRefusal(int32_t Status, const AnsiString& Reply) const {
    return cForbiddenIsRefusal && Status == 403 && !ForbiddenIsRateLimit(Status, Reply);
  }

protected:
  TObject* FOwner = nullptr;
};
