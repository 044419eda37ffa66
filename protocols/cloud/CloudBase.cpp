#include "CloudBase.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "Classes.h"
#include "CloudHost.h"
#include "CloudHttp.h"
#include "DateUtils.h"
#include "HttpEngine.h"
#include "QVCheckpoints.h"
#include "QVNiftyClasses.h"
#include "TextFiles.h"

namespace {

const char* const kMask = "*****";

char Lower(char C) {
  return (C >= 'A' && C <= 'Z') ? static_cast<char>(C + 32) : C;
}

std::string LowerAscii(std::string S) {
  for (char& C : S)
    C = Lower(C);
  return S;
}

bool ContainsAny(const std::string& LowerName, std::initializer_list<const char*> Words) {
  for (const char* W : Words)
    if (LowerName.find(W) != std::string::npos) return true;
  return false;
}

// Names of fields, query and form parameters whose values are credentials.
// "code" alone is one only as the OAuth authorisation code, a parameter of
// a redirect or a token request (AuthCodePair); a service's error "code"
// says why a request failed, and the log must show it.
bool SecretFieldName(const std::string& Name, bool AuthCodePair = false) {
  const std::string L = LowerAscii(Name);
  if (ContainsAny(L, {"token", "secret", "password", "passwd", "pwd", "key", "sig", "cookie",
                      "session", "auth", "assertion", "credential", "verifier", "nonce", "ticket"}))
    return true;
  return L == "device_code" || (Name == "code" && AuthCodePair);
}

// Names of header lines whose values are credentials.
bool SecretHeaderName(const std::string& Name) {
  const std::string L = LowerAscii(Name);
  return L == "authorization" || L == "proxy-authorization" || L == "cookie" || L == "set-cookie" ||
         ContainsAny(L, {"token", "secret", "key", "password", "auth", "session", "signature",
                         "credential", "ticket"});
}

bool KeyChar(char C) {
  return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') || C == '_' ||
         C == '-' || C == '.' || C == '[' || C == ']' || C == '$';
}

bool HeaderNameChar(char C) {
  return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') || C == '-' ||
         C == '_';
}

bool LineEnd(char C) {
  return C == '\r' || C == '\n';
}

// Masks header lines "Name: value" whose name is a credential's.
std::string MaskHeaderLines(const std::string& S) {
  std::string R;
  R.reserve(S.size());
  size_t I = 0;
  while (I < S.size()) {
    size_t E = I;
    while (E < S.size() && !LineEnd(S[E]))
      ++E;
    const std::string Line = S.substr(I, E - I);
    size_t N = 0;
    while (N < Line.size() && HeaderNameChar(Line[N]))
      ++N;
    if (N > 0 && N < Line.size() && Line[N] == ':' && SecretHeaderName(Line.substr(0, N)))
      R += Line.substr(0, N) + ": " + kMask;
    else
      R += Line;
    while (E < S.size() && LineEnd(S[E]))
      R += S[E++];
    I = E;
  }
  return R;
}

// Masks what follows an authorisation scheme word ("Bearer x", "Basic x").
std::string MaskSchemes(const std::string& S) {
  static const char* const Schemes[] = {"bearer ", "basic ",     "digest ",   "oauth ",
                                        "token ",  "negotiate ", "sharedkey "};
  const std::string L = LowerAscii(S);
  std::string R;
  size_t I = 0;
  while (I < S.size()) {
    bool Hit = false;
    for (const char* W : Schemes) {
      const size_t WL = std::strlen(W);
      if (L.compare(I, WL, W) == 0 && (I == 0 || !KeyChar(S[I - 1]))) {
        size_t E = I + WL;
        while (E < S.size() && S[E] == ' ')
          ++E;
        size_t V = E;
        // OAuth and Digest carry several pairs: to the end of the line.
        const bool WholeLine = W[0] == 'o' || W[0] == 'd';
        while (V < S.size() && !LineEnd(S[V]) && (WholeLine || (S[V] != ' ' && S[V] != '"')))
          ++V;
        if (V > E) {
          R += S.substr(I, E - I) + kMask;
          I = V;
          Hit = true;
        }
        break;
      }
    }
    if (!Hit) R += S[I++];
  }
  return R;
}

// Masks the values of "name=value" pairs (queries, forms) and of JSON
// members "name": value whose name is a credential's.
std::string MaskPairs(const std::string& S) {
  std::string R;
  R.reserve(S.size());
  size_t I = 0;
  while (I < S.size()) {
    const char C = S[I];
    if (C == '"') {
      // A JSON member name?
      size_t E = I + 1;
      while (E < S.size() && S[E] != '"' && S[E] != '\\' && !LineEnd(S[E]))
        ++E;
      if (E < S.size() && S[E] == '"') {
        size_t P = E + 1;
        while (P < S.size() && (S[P] == ' ' || S[P] == '\t'))
          ++P;
        if (P < S.size() && S[P] == ':' && SecretFieldName(S.substr(I + 1, E - I - 1))) {
          ++P;
          while (P < S.size() && (S[P] == ' ' || S[P] == '\t'))
            ++P;
          R += S.substr(I, P - I);
          if (P < S.size() && S[P] == '"') {
            size_t V = P + 1;
            while (V < S.size() && S[V] != '"') {
              if (S[V] == '\\') ++V;
              ++V;
            }
            R += std::string("\"") + kMask + "\"";
            I = std::min(V + 1, S.size());
          } else if (P < S.size() && (S[P] == '{' || S[P] == '[')) {
            I = P;
          } else {
            size_t V = P;
            while (V < S.size() && S[V] != ',' && S[V] != '}' && S[V] != ']' && !LineEnd(S[V]))
              ++V;
            if (V > P) R += kMask;
            I = V;
          }
          continue;
        }
        R += S.substr(I, E + 1 - I);
        I = E + 1;
        continue;
      }
    }
    if (KeyChar(C) && (I == 0 || !KeyChar(S[I - 1]))) {
      size_t E = I;
      while (E < S.size() && KeyChar(S[E]))
        ++E;
      if (E < S.size() && S[E] == '=') {
        size_t V = E + 1;
        while (V < S.size() && S[V] != '&' && S[V] != ' ' && S[V] != '"' && S[V] != ',' &&
               S[V] != ';' && !LineEnd(S[V]))
          ++V;
        // One pair of a query or a form: after "?" or "&", or followed by
        // "&", or a line of its own.
        const bool QueryPair = I == 0 || S[I - 1] == '?' || S[I - 1] == '&' || LineEnd(S[I - 1]) ||
                               (V < S.size() && S[V] == '&');
        if (SecretFieldName(S.substr(I, E - I), QueryPair)) {
          R += S.substr(I, E + 1 - I);
          if (V > E + 1) R += kMask;
          I = V;
          continue;
        }
      }
      R += S.substr(I, E - I);
      I = E;
      continue;
    }
    R += C;
    ++I;
  }
  return R;
}

UnicodeString NowText() {
  return DateTimeToStr(Now());
}

void ProtocolLogLine(const UnicodeString& Text) {
  if (EnsureThreadProtocolLog()) ThreadProtocolLog().Writeln(MaskCloudLogText(Text));
}

// The reply body as the caller asked for it: into a stream (from position 0,
// emptied first) or a string; gzip bodies are unpacked on the way.
class TReplySink {
public:
  TReplySink(TStream* Stream, AnsiString* Text) : FStream(Stream), FText(Text) {
    if (FStream) {
      FStream->SetPosition(0);
      FStream->SetSize(0);
    }
  }
  ~TReplySink() {
    if (FInflating) inflateEnd(&FZ);
  }
  TReplySink(const TReplySink&) = delete;
  TReplySink& operator=(const TReplySink&) = delete;

  void SetGzip(bool Gzip) {
    if (!Gzip || FInflating) return;
    std::memset(&FZ, 0, sizeof(FZ));
    if (inflateInit2(&FZ, 16 + MAX_WBITS) != Z_OK) throw EInternetError(u"Cannot unpack reply");
    FInflating = true;
  }
  // Bytes as received; false when the partial-download limit is reached.
  bool Add(const char* Data, size_t Len) {
    FReceived += static_cast<int64_t>(Len);
    if (!FInflating) {
      Emit(Data, Len);
    } else {
      FZ.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(Data));
      FZ.avail_in = static_cast<uInt>(Len);
      char Out[16384];
      while (FZ.avail_in > 0 && !FEnded) {
        FZ.next_out = reinterpret_cast<Bytef*>(Out);
        FZ.avail_out = sizeof(Out);
        const int Rc = inflate(&FZ, Z_NO_FLUSH);
        if (Rc != Z_OK && Rc != Z_STREAM_END && Rc != Z_BUF_ERROR)
          throw EInternetError(u"Error Reading from HTTP: the compressed reply is damaged");
        Emit(Out, sizeof(Out) - FZ.avail_out);
        if (Rc == Z_STREAM_END) FEnded = true;
        if (Rc == Z_BUF_ERROR) break;
      }
    }
    const int64_t Limit = TCloudHost::ThreadPartialDownloadLimit();
    if (Limit > 0 && FTotal >= Limit) {
      FStoppedAtLimit = true;
      return false;
    }
    return true;
  }
  void Finish() {
    if (FInflating && !FEnded && FReceived > 0 && !FStoppedAtLimit)
      throw EInternetError(u"Error Reading from HTTP: the compressed reply ends early");
  }
  int64_t Total() const { return FTotal; }
  bool StoppedAtLimit() const { return FStoppedAtLimit; }

private:
  void Emit(const char* Data, size_t Len) {
    if (Len == 0) return;
    if (FStream)
      FStream->WriteBuffer(Data, static_cast<int32_t>(Len));
    else if (FText)
      FText->append(Data, Len);
    FTotal += static_cast<int64_t>(Len);
  }
  TStream* FStream;
  AnsiString* FText;
  z_stream FZ{};
  bool FInflating = false, FEnded = false, FStoppedAtLimit = false;
  int64_t FReceived = 0, FTotal = 0;
};

// CloudServerUrl, refused unless its scheme may carry a token.
std::string RequestUrl(const UnicodeString& ServerName, const UnicodeString& Resource) {
  std::string Url = CloudServerUrl(ServerName, Resource);
  CheckCloudRequestScheme(Url);
  return Url;
}

UnicodeString JoinReplyHeaders(const THttpResponse& R) {
  std::string S;
  for (const std::string& H : R.Headers)
    S += H + "\r\n";
  return UTF8Decode(S);
}

// The engine's transport failure as the cloud layer's exceptions.
[[noreturn]] void RaiseTransportError(const EHttpTransportError& E) {
  // 28: the operation timed out.
  if (E.CurlCode == 28) throw ETimeoutError(u"HTTP TIMEOUT");
  const int32_t Code = E.SocketCode > 0 ? E.SocketCode : 12000 + E.CurlCode;
  // The engine's text names the URL, whose query may carry a credential.
  throw EInternetError(U("HttpSendRequest Error ") + IntToStr(Code) + u" Description " +
                       MaskCloudLogText(UTF8DecodeLenient(E.what())));
}

} // namespace

// ---------------------------------------------------------------------------

EInternetError::EInternetError(const AnsiString& Msg8)
    : SoftException(UnicodeString(), QVNoEcho{}) {
  AnsiString S = Msg8;
  if (!S.empty() && static_cast<uint8_t>(S[0]) == 0x1F) {
    try {
      GunzipAnsiString(S);
    } catch (const std::exception&) {
      // The message stays as it came.
    }
  }
  // The system code page is UTF-8 here.
  SetMessage(UTF8DecodeLenient(S));
  EchoOnConsole();
}

void AddCoreCloudHeader(TCoreCloudHeaders& Headers, const UnicodeString& Name,
                        const UnicodeString& Value) {
  Headers.push_back(TCoreCloudHeader{Name, Value});
}

AnsiString HTTPCommandVerb(THTTPCommand C) {
  switch (C) {
  case cbhcPost:
  case cbhcPostMultiPart:
  case cbhcPostMultiPartRelated:
    return "POST";
  case cbhcPut:
  case cbhcPutMultiPart:
  case cbhcPutNoHeader:
    return "PUT";
  case cbhcMove:
    return "MOVE";
  case cbhcPatch:
  case cbhcPatchMultiPart:
    return "PATCH";
  case cbhcGet:
    return "GET";
  }
  return "GET";
}

AnsiString HTTPCommandLogName(THTTPCommand C) {
  static const char* const Names[] = {"hcPost", "hcPostMultiPart", "hcPostMultiPartRelated",
                                      "hcPut",  "hcPutMultiPart",  "hcPutNoHeader",
                                      "hcMove", "hcPatch",         "hcPatchMultiPart",
                                      "hcGet"};
  return Names[static_cast<int>(C) < 10 ? static_cast<int>(C) : 9];
}

void TAuthFormSettings::Assign(const TObject* Source) {
  const auto* S = dynamic_cast<const TAuthFormSettings*>(Source);
  if (!S) return;
  Width = S->Width;
  Caption = S->Caption;
  Height = S->Height;
}

TCloudBaseThreadData::TCloudBaseThreadData() = default;
TCloudBaseThreadData::~TCloudBaseThreadData() {
  delete FHTTP;
}

AnsiString MaskCloudLogTextAnsi(const AnsiString& Text) {
  return MaskPairs(MaskSchemes(MaskHeaderLines(Text)));
}

UnicodeString MaskCloudLogText(const UnicodeString& Text) {
  return UTF8Decode(MaskCloudLogTextAnsi(UTF8Encode(Text)));
}

UnicodeString CloudExceptionText(const std::exception& E) {
  if (const auto* X = dynamic_cast<const Exception*>(&E))
    return MaskCloudLogText(X->Message()) + u" (" + X->ClassName() + u")";
  return MaskCloudLogText(UTF8DecodeLenient(E.what()));
}

void LogCloudLine(const UnicodeString& Text) {
  if (EnsureThreadProtocolLog())
    ThreadProtocolLog().Writeln(NowText() + u" " + MaskCloudLogText(Text));
}

void GunzipAnsiString(AnsiString& S) {
  if (S.size() < 2) return;
  z_stream Z{};
  if (inflateInit2(&Z, 16 + MAX_WBITS) != Z_OK) throw EInternetError(u"Cannot unpack reply");
  Z.next_in = reinterpret_cast<Bytef*>(S.data());
  Z.avail_in = static_cast<uInt>(S.size());
  std::string Out;
  char Buf[16384];
  int Rc = Z_OK;
  while (Rc == Z_OK) {
    Z.next_out = reinterpret_cast<Bytef*>(Buf);
    Z.avail_out = sizeof(Buf);
    Rc = inflate(&Z, Z_NO_FLUSH);
    Out.append(Buf, sizeof(Buf) - Z.avail_out);
    if (Rc == Z_BUF_ERROR && Z.avail_in == 0) break;
  }
  inflateEnd(&Z);
  if (Rc != Z_STREAM_END) throw EInternetError(u"The compressed data is damaged");
  S = std::move(Out);
}

// ---------------------------------------------------------------------------

TCloudBase::TCloudBase(TObject* AOwner) : FOwner(AOwner) {
  FAgent = u"Mozilla/5.001 (windows; U; NT4.0; en-US; rv:1.0) Gecko/25250101";
  FAuthFormSettings = new TAuthFormSettings;
  FScopes = new TStringList;
  FLogging = false;
  FLocale = lcDefault;
  FLogLevel = llBasic;
}

TCloudBase::~TCloudBase() {
  delete FScopes;
  delete FAuthFormSettings;
  if (ClassThreadVars) ClassThreadVars->CleanUpForOwner(this);
}

void TCloudBase::SetScopes(const TStringList* S) {
  FScopes->Clear();
  if (S)
    for (int32_t I = 0; I < S->Count(); ++I)
      FScopes->Add(S->Strings(I));
}

void TCloudBase::DoReceivedAccessToken() {
  if (FOnReceivedAccessToken) FOnReceivedAccessToken(this);
}

void TCloudBase::DoAccessDenied() {
  if (FOnAccessDenied) FOnAccessDenied(this);
}

bool TCloudBase::RefreshAccess(bool /*Force*/, bool& NeedToReauthenticate) {
  NeedToReauthenticate = false;
  return false;
}

void TCloudBase::DoAuth(bool /*AutoOpenURL*/) {
  if (GetAppKey().empty()) throw Exception(u"Missing application key");
}

void TCloudBase::Abort() {
  if (THttpEngine* H = EnterFHTTPUse(false)) {
    H->Abort();
    LeaveFHTTPUse();
  }
}

UnicodeString TCloudBase::GenerateTimeStamp() {
  return GenerateTimeStampStandard();
}

void TCloudBase::DoDownloadProgress(const UnicodeString& FileName, int64_t Position,
                                    int64_t Total) {
  if (FOnDownloadProgress) FOnDownloadProgress(this, FileName, Position, Total);
  TCloudHost::HostProcessMessages();
}

void TCloudBase::DoUploadProgress(const UnicodeString& FileName, int64_t Position, int64_t Total) {
  if (FOnUploadProgress) FOnUploadProgress(this, FileName, Position, Total);
  TCloudHost::HostProcessMessages();
}

AnsiString TCloudBase::HttpsGet(const UnicodeString& Url, const TCoreCloudHeaders& Headers,
                                int32_t& ResultCode, bool ImmediateRetry,
                                bool ImmediatelyFailForbidden, int32_t ImmediatelyFailThisCode) {
  ClearProgress();
  TStringStream S;
  ResultCode = HttpsGet(Url, &S, -1, ImmediateRetry, true, Headers, ImmediatelyFailForbidden,
                        ImmediatelyFailThisCode, false);
  return S.DataString();
}

AnsiString TCloudBase::HttpsGet(const UnicodeString& Url, const TCoreCloudHeaders& Headers,
                                bool ImmediateRetry, bool ImmediatelyFailForbidden,
                                int32_t ImmediatelyFailThisCode) {
  int32_t Code = 0;
  return HttpsGet(Url, Headers, Code, ImmediateRetry, ImmediatelyFailForbidden,
                  ImmediatelyFailThisCode);
}

AnsiString TCloudBase::HttpsGet(const UnicodeString& Url, bool ImmediateRetry) {
  return HttpsGet(Url, TCoreCloudHeaders(), ImmediateRetry, false, 0);
}

// ---------------------------------------------------------------------------
// POST

int32_t TCloudBase::HttpsPost(const UnicodeString& ServerName, const UnicodeString& Resource,
                              TCoreCloudHeaders Headers, const AnsiString& PostData,
                              AnsiString& Response, bool RaiseExceptionOnHTTPError,
                              bool ImmediateRetries, bool CanRefreshAuth,
                              AnsiString* AResponseHeaders, TStream* ResponseStream,
                              int64_t ExpectedSize, bool ReportProgress) {
  // A request that may not be sent at all is refused before any attempt.
  (void)RequestUrl(ServerName, Resource);
  int32_t N = 0, S = 0, L = 5;
  bool RateLimited = false;
  UnicodeString Res = Resource, Why;
  for (;;) {
    ProcessCloudDelays();
    ++N;
    if (N > 1 && CanRefreshAuth && !RateLimited) UpdateAuthenticationBeforeRetry(Res, Headers);
    RateLimited = false;
    bool Retry = false;
    try {
      S = FUseWinInet
              ? HttpsPostViaWinInet(ServerName, Res, Headers, PostData, Response, AResponseHeaders,
                                    ResponseStream, ExpectedSize, ReportProgress)
              : HttpsPostViaSynapse(ServerName, Res, Headers, PostData, Response, AResponseHeaders,
                                    ResponseStream);
    } catch (const Exception& E) {
      const UnicodeString Msg = E.Message();
      Why = Msg;
      if (ThreadRunLogOpen()) {
        ThreadLogLine(u"HttpsPost: " + MaskCloudLogText(Msg));
        LogHTTPStatistics();
      }
      Retry = N < L && (ImmediateRetries || S == 503) &&
              !dynamic_cast<const EQVFTPErrorDoNotRetry*>(&E) &&
              Msg.find(u"Aborting") == UnicodeString::npos && !IsAuthFailureMessage(Msg) &&
              !IsNotFoundMessage(Msg);
      if (!Retry) throw;
    }
    if (ForbiddenIsRefusal(S, Response)) {
      if (RaiseExceptionOnHTTPError)
        throw EHTTPError(U("HTTP ERROR (HttpsPost X):") + IntToStr(S) + u" " +
                         MaskCloudLogText(UTF8DecodeLenient(Response)));
      return S;
    }
    if (S == 429 || (cForbiddenIsRefusal && ForbiddenIsRateLimit(S, Response))) {
      RateLimited = true;
      ProcessRateLimitMessage(Response, N);
    }
    if (RateLimited) {
      L = 20;
      Retry = true;
    }
    if (!Retry && S / 100 == 2) return S;
    if (!Retry) {
      // A 503 is asked again, but at most L times in all like every other.
      if (N >= L ||
          (S != 503 && (!ImmediateRetries || (S != 400 && S != 401 && S != 403 && S / 100 != 5)))) {
        if (RaiseExceptionOnHTTPError)
          // Messages reach logs and the console: credentials in the reply masked.
          throw EHTTPError(U("HTTP ERROR (HttpsPost X):") + IntToStr(S) + u" " +
                           MaskCloudLogText(UTF8DecodeLenient(Response)));
        return S;
      }
    }
    const int32_t Rounds = std::min(N * 10, 600);
    BeforeRetryWait(int64_t(Rounds) * 100,
                    S != 0 ? U("HTTP ERROR ") + IntToStr(S) + u" " + UTF8DecodeLenient(Response)
                           : Why);
    for (int32_t I = 0; I < Rounds; ++I) {
      TCloudHost::HostProcessMessages();
      TCloudHost::RaiseIfAbortingHook(u"HttpsPostRetryWait");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}

bool TCloudBase::ForbiddenIsRateLimit(int32_t Status, const AnsiString& Reply) const {
  if (Status != 403) return false;
  std::string U(Reply.substr(0, 10000));
  for (char& C : U)
    if (C >= 'a' && C <= 'z') C = char(C - 32);
  return U.find("RATELIMIT") != std::string::npos;
}

namespace {

struct TPostAttempt {
  THttpEngine& Engine;
  std::string Url;
  std::vector<std::string> Lines;
  const AnsiString& Body;
  TStream* Stream;
  AnsiString* Text;
  // Read the body only when this answers true for the status.
  std::function<bool(long)> WantBody;
  std::function<void(int64_t)> Progress;
  THttpResponse Reply;
  bool StoppedAtLimit = false;

  void Run() {
    THttpRequest Q;
    Q.Method = "POST";
    Q.Url = Url;
    Q.Headers = Lines;
    bool HasEncoding = false;
    for (const std::string& H : Lines)
      if (LowerAscii(H.substr(0, 16)) == "accept-encoding:") HasEncoding = true;
    if (!HasEncoding) Q.Headers.push_back("Accept-Encoding: gzip");
    size_t Pos = 0;
    Q.Body.Size = static_cast<int64_t>(Body.size());
    Q.Body.Read = [&](char* Buf, size_t Len) {
      const size_t N = std::min(Len, Body.size() - Pos);
      std::memcpy(Buf, Body.data() + Pos, N);
      Pos += N;
      return N;
    };
    Q.Body.Rewind = [&] {
      Pos = 0;
      return true;
    };
    TReplySink Sink(Stream, Text);
    long Seen = 0;
    Q.WantBody = [&](long Status) {
      Seen = Status;
      return !WantBody || WantBody(Status);
    };
    // Unpacking is decided by the answer's header, which the engine gives
    // only at the end; so the body is collected first when it may be packed.
    AnsiString Packed;
    TReplySink Raw(nullptr, &Packed);
    // Contents go to a stream; a reply kept as text is an API reply.
    const int64_t Cap = Text ? ApiReplyCap(Body) : 0;
    bool Over = false;
    Q.Sink = [&](const char* Data, size_t Len) {
      if (Cap > 0 && Raw.Total() + static_cast<int64_t>(Len) > Cap) {
        Over = true;
        return false;
      }
      const bool More = Raw.Add(Data, Len);
      if (Progress) Progress(Raw.Total());
      return More;
    };
    try {
      Reply = Engine.Perform(Q);
    } catch (const EHttpTransportError& E) {
      if (Over) RaiseReplyTooLong(Url, Cap);
      if (!Raw.StoppedAtLimit()) RaiseTransportError(E);
      // Stopped by this side: the answer's status is the one its body had.
      StoppedAtLimit = true;
      Reply.Status = Seen;
    } catch (const ENetError& E) {
      throw EInternetError(U("HttpSendRequest Error ") +
                           MaskCloudLogText(UTF8DecodeLenient(E.what())));
    }
    const std::string Enc = LowerAscii(Reply.Header("Content-Encoding"));
    Sink.SetGzip(Enc.find("gzip") != std::string::npos);
    if (!Packed.empty()) {
      Sink.Add(Packed.data(), Packed.size());
      if (!StoppedAtLimit) Sink.Finish();
    }
  }
};

} // namespace

int32_t TCloudBase::HttpsPostViaWinInet(const UnicodeString& ServerName,
                                        const UnicodeString& Resource,
                                        const TCoreCloudHeaders& Headers,
                                        const AnsiString& PostData, AnsiString& Response,
                                        AnsiString* AResponseHeaders, TStream* ResponseStream,
                                        int64_t ExpectedSize, bool ReportProgress) {
  TCoreCloudHeaders H = Headers;
  UnicodeString HeaderText;
  for (const TCoreCloudHeader& P : Headers)
    HeaderText += P.header + u": " + P.value;
  Response.clear();
  const std::string Url = RequestUrl(ServerName, Resource);
  LogCloudLine(u"HTTPS POST: " + UTF8Decode(HttpUrlForLog(Url)));
  LogCloudLine(u"HEADERS: " + HeaderText);
  // A long body (an upload) is shown by its head only.
  LogCloudLine(u"BODY: " +
               (PostData.size() > 10000
                    ? u"(first 10000 bytes) " + UTF8DecodeLenient(PostData.substr(0, 10000))
                    : UTF8DecodeLenient(PostData)));
  // A session of its own per attempt, nothing kept between attempts.
  THttpEngine Engine;
  Engine.Settings().UserAgent = UTF8Encode(FAgent);
  Engine.Settings().Auth = THttpAuth::None;
  SetWinInetTimeouts(&Engine, true, 80);
  AnsiString Text;
  TPostAttempt A{Engine,
                 Url,
                 PrepareSynapseHeaders(H),
                 PostData,
                 ResponseStream,
                 ResponseStream ? nullptr : &Text,
                 [](long S) { return S / 100 == 2 || S / 100 == 4; },
                 nullptr,
                 {}};
  if (ReportProgress)
    A.Progress = [&](int64_t Now) { DoDownloadProgress(UTF8Decode(Url), Now, ExpectedSize); };
  A.Run();
  const int32_t Status = static_cast<int32_t>(A.Reply.Status);
  LogCloudLine(u"HTTPS POST RES:" + IntToStr(Status));
  if (AResponseHeaders) {
    *AResponseHeaders = UTF8Encode(JoinReplyHeaders(A.Reply));
    ProtocolLogLine(u"RESPONSE HEADERS:\r\n" + UTF8Decode(*AResponseHeaders));
  }
  if (Status / 100 == 2 || Status / 100 == 4) {
    if (ResponseStream) {
      Response = "response is in ResponseStream";
    } else {
      Response = Text;
      // The bodies of successful requests stay out of the log.
      if (Status / 100 == 2)
        ProtocolLogLine(u"RESPONSE BODY: (" + IntToStr(int64_t(Text.size())) + u" bytes)");
      else if (Text.size() >= 10000)
        ProtocolLogLine(u"RESPONSE BODY: (first 10000 characters)" +
                        UTF8DecodeLenient(Text.substr(0, 10000)));
      else
        ProtocolLogLine(u"RESPONSE BODY:" + UTF8DecodeLenient(Text));
    }
  } else {
    Response = "HTTP ERROR " + IntToStrAnsi(Status);
  }
  if (FLogLevel == llDetail && Status / 100 != 2)
    LogCloudLine(u"HTTPS POST RESULT:" + UTF8DecodeLenient(Response));
  return Status;
}

int32_t TCloudBase::HttpsPostViaSynapse(const UnicodeString& ServerName,
                                        const UnicodeString& Resource, TCoreCloudHeaders& Headers,
                                        const AnsiString& PostData, AnsiString& Response,
                                        AnsiString* AResponseHeaders, TStream* ResponseStream) {
  THttpEngine* Engine = EnterFHTTPUse(true);
  CheckError(Engine != nullptr, "No HTTP object in HttpsPostViaSynapse");
  struct TLeave {
    TCloudBase* B;
    ~TLeave() { B->LeaveFHTTPUse(); }
  } Leave{this};
  ClearProgress();
  const std::string Url = RequestUrl(ServerName, Resource);
  LogCloudLine(u"HTTPS POST: " + UTF8Decode(HttpUrlForLog(Url)));
  AnsiString Text;
  TPostAttempt A{*Engine,
                 Url,
                 PrepareSynapseHeaders(Headers),
                 PostData,
                 ResponseStream,
                 ResponseStream ? nullptr : &Text,
                 nullptr,
                 nullptr,
                 {}};
  A.Run();
  const int32_t Status = static_cast<int32_t>(A.Reply.Status);
  LogCloudLine(u"HTTPS POST RES:" + IntToStr(Status));
  Response = ResponseStream ? AnsiString("Response is in ReponseStream") : Text;
  if (AResponseHeaders) *AResponseHeaders = UTF8Encode(JoinReplyHeaders(A.Reply));
  return Status;
}

void TCloudBase::SetWinInetTimeouts(THttpEngine* Handle, bool Decode, int32_t Seconds) {
  (void)Decode; // replies are asked for and unpacked as gzip by every attempt
  if (Handle) Handle->Settings().TimeoutMs = Seconds * 1000;
}

std::vector<std::string> TCloudBase::PrepareSynapseHeaders(TCoreCloudHeaders& AHeaders) {
  std::vector<std::string> Lines;
  for (TCoreCloudHeader& P : AHeaders) {
    while (!P.value.empty() && P.value.back() <= 32)
      P.value.pop_back();
    Lines.push_back(UTF8Encode(P.header) + ": " + UTF8Encode(P.value));
  }
  return Lines;
}

UnicodeString TCloudBase::WinInetErrorText(int32_t Code) {
  UnicodeString S = UTF8Decode(std::strerror(Code));
  while (!S.empty() && (S.back() <= 32 || S.back() == u'.'))
    S.pop_back();
  return S;
}

bool TCloudBase::IsAuthFailureMessage(const UnicodeString& Text) {
  const UnicodeString U = UpperCase(Text);
  for (const char16_t* W :
       {u"INVALID CREDENTIALS", u"UNAUTHORIZED", u"TOKEN EXPIRED", u"ERROR 401"})
    if (U.find(W) != UnicodeString::npos) return true;
  return false;
}

bool TCloudBase::IsNotFoundMessage(const UnicodeString& Text) {
  return UpperCase(Text).find(u"ERROR 404") != UnicodeString::npos;
}

void TCloudBase::CheckError(bool Condition, const UnicodeString& Msg) {
  if (Condition) return;
  if (EnsureThreadProtocolLog()) {
    ThreadProtocolLog().Writeln(NowText() + u" CheckError raising exception: " +
                                MaskCloudLogText(Msg));
    ThreadProtocolLog().Flush();
  }
  throw EOrbDriveCheckErrorException(Msg);
}

void TCloudBase::CheckError(bool Condition, const AnsiString& Msg) {
  if (!Condition) CheckError(false, UTF8DecodeLenient(Msg));
}

void TCloudBase::CheckJSONReceived(const AnsiString& Text, const UnicodeString& Where) {
  if (Text.empty()) throw EOrbDriveCheckErrorException(Where + u": JSON empty");
  if (Text[0] != '{')
    throw EOrbDriveCheckErrorException(Where + u": no JSON received / " + UTF8DecodeLenient(Text));
}

void TCloudBase::LogStreamText(const UnicodeString& Prefix, TStream* Stream) {
  UnicodeString P = Prefix, T;
  try {
    T = UTF8DecodeLenient(StreamToAnsiString(Stream));
  } catch (const std::exception& E) {
    P += u" (Logging Exception: " + UTF8Decode(E.what()) + u")";
  }
  LogCloudLine(P + T);
}
