// The Azure blob client's request engine: URLs, the SharedKey signature,
// sending through the HTTP engine, the coded errors, the name rules and
// the small codecs the other units share.
#include "SBWinAzureDataStorage.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <cstring>

#include "Base64.h"
#include "DateUtils.h"
#include "Hex.h"
#include "HttpEngine.h"
#include "IEDIXML.h"
#include "QVAnsiStringUtils.h"
#include "RemotePaths.h"
#include "SBWinAzureDataStorageParts.h"

namespace azure_parts {

void Raise(const std::string& Msg, int32_t Code, int32_t Suppl) {
  throw EElWinAzureDataStorageError(Msg, Code, Suppl);
}

std::string HttpFailedText(long Status, const std::string& Reason) {
  return "HTTP request failed with code " + std::to_string(Status) + ", message is " + Reason;
}

std::string Base64(const void* Data, size_t Len) {
  return Base64Encode(Data, Len);
}

std::string Base64Decode(const std::string& S) {
  std::string Out;
  uint32_t Acc = 0;
  int Bits = 0;
  for (const char C : S) {
    int V;
    if (C >= 'A' && C <= 'Z')
      V = C - 'A';
    else if (C >= 'a' && C <= 'z')
      V = C - 'a' + 26;
    else if (C >= '0' && C <= '9')
      V = C - '0' + 52;
    else if (C == '+')
      V = 62;
    else if (C == '/')
      V = 63;
    else if (C == '=' || C == '\r' || C == '\n' || C == ' ')
      continue;
    else
      break;
    Acc = (Acc << 6) | static_cast<uint32_t>(V);
    Bits += 6;
    if (Bits >= 8) {
      Bits -= 8;
      Out += static_cast<char>((Acc >> Bits) & 0xFF);
    }
  }
  return Out;
}

std::string HmacSha256(const std::string& Key, const std::string& Message) {
  unsigned char Mac[EVP_MAX_MD_SIZE];
  unsigned int Len = 0;
  HMAC(EVP_sha256(), Key.data(), static_cast<int>(Key.size()),
       reinterpret_cast<const unsigned char*>(Message.data()), Message.size(), Mac, &Len);
  return std::string(reinterpret_cast<const char*>(Mac), Len);
}

namespace {

// Whole seconds, cut rather than rounded: a file of x.7 s stored as x+1 would be
// newer than itself in every later comparison. The slack of 10 us covers a
// date-time's own error (some microseconds) at a whole second, as
// WholeSecondOf does for file times.
time_t WholeSeconds(TDateTime T) {
  return static_cast<time_t>(std::floor((T - UnixDateDelta) * SecsPerDay + 1e-5));
}

void Decode(TDateTime T, int& Y, int& Mo, int& D, int& H, int& Mi, int& S) {
  // The forms carry no fraction.
  const time_t U = WholeSeconds(T);
  struct tm Tm {};
  gmtime_r(&U, &Tm);
  Y = Tm.tm_year + 1900;
  Mo = Tm.tm_mon + 1;
  D = Tm.tm_mday;
  H = Tm.tm_hour;
  Mi = Tm.tm_min;
  S = Tm.tm_sec;
}

const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool Digits(const std::string& S, size_t At, size_t N, int& V) {
  if (At + N > S.size()) return false;
  V = 0;
  for (size_t i = At; i < At + N; ++i) {
    if (S[i] < '0' || S[i] > '9') return false;
    V = V * 10 + (S[i] - '0');
  }
  return true;
}

} // namespace

std::string IsoTime(TDateTime T) {
  int Y, Mo, D, H, Mi, S;
  Decode(T, Y, Mo, D, H, Mi, S);
  char B[32];
  std::snprintf(B, sizeof B, "%04d-%02d-%02dT%02d:%02d:%02dZ", Y, Mo, D, H, Mi, S);
  return B;
}

bool TryParseIsoTime(const std::string& S, TDateTime& T) {
  int Y, Mo, D, H, Mi, Sec;
  if (!Digits(S, 0, 4, Y) || S.size() < 20 || S[4] != '-' || !Digits(S, 5, 2, Mo) || S[7] != '-' ||
      !Digits(S, 8, 2, D) || S[10] != 'T' || !Digits(S, 11, 2, H) || S[13] != ':' ||
      !Digits(S, 14, 2, Mi) || S[16] != ':' || !Digits(S, 17, 2, Sec))
    return false;
  size_t I = 19;
  int Ms = 0;
  if (I < S.size() && S[I] == '.') {
    size_t J = I + 1;
    int Scale = 100;
    while (J < S.size() && S[J] >= '0' && S[J] <= '9') {
      Ms += (S[J] - '0') * Scale;
      Scale /= 10;
      ++J;
    }
    if (J == I + 1) return false;
    I = J;
  }
  if (I + 1 != S.size() || S[I] != 'Z') return false;
  return TryEncodeDateTime(Y, Mo, D, H, Mi, Sec, Ms, T);
}

IXMLDomNode* LoadRoot(const std::string& Body, const char* Root, IXMLDomDocument& Doc) {
  size_t End = Body.size();
  while (End > 0 && std::strchr(" \t\r\n", Body[End - 1]))
    --End;
  const std::string Close = std::string("</") + Root + ">";
  if (End < Close.size() || Body.compare(End - Close.size(), Close.size(), Close) != 0)
    return nullptr;
  Doc.validateOnParse = false;
  Doc.loadXML(Body);
  IXMLDomNode* Top = Doc.Root();
  for (int32_t i = 0; i < ChildCount(Top); ++i) {
    IXMLDomNode* N = ChildAt(Top, i);
    if (N->Name().empty() || N->Name()[0] == '?' || N->Name()[0] == '!') continue;
    return N->Name() == Root ? N : nullptr;
  }
  return nullptr;
}

int32_t ChildCount(IXMLDomNode* N) {
  return N && N->childNodes() ? N->childNodes()->Count() : 0;
}

IXMLDomNode* ChildAt(IXMLDomNode* N, int32_t I) {
  return N->childNodes()->GetNode(I);
}

IXMLDomNode* Child(IXMLDomNode* N, const char* Name) {
  for (int32_t i = 0; i < ChildCount(N); ++i)
    if (ChildAt(N, i)->Name() == Name) return ChildAt(N, i);
  return nullptr;
}

IXMLDomNode* Find(IXMLDomNode* N, const char* Name) {
  for (int32_t i = 0; i < ChildCount(N); ++i) {
    IXMLDomNode* C = ChildAt(N, i);
    if (C->Name() == Name) return C;
    if (IXMLDomNode* F = Find(C, Name)) return F;
  }
  return nullptr;
}

std::string Text(IXMLDomNode* N) {
  return N ? N->Value() : std::string();
}

std::string Trim(const std::string& S) {
  size_t A = 0, B = S.size();
  while (A < B && (S[A] == ' ' || S[A] == '\t'))
    ++A;
  while (B > A && (S[B - 1] == ' ' || S[B - 1] == '\t' || S[B - 1] == '\r' || S[B - 1] == '\n'))
    --B;
  return S.substr(A, B - A);
}

bool SameName(const std::string& A, const char* B) {
  const size_t N = std::strlen(B);
  if (A.size() != N) return false;
  for (size_t i = 0; i < N; ++i)
    if (std::tolower(static_cast<unsigned char>(A[i])) !=
        std::tolower(static_cast<unsigned char>(B[i])))
      return false;
  return true;
}

bool SplitHeader(const std::string& Line, std::string& Name, std::string& Value) {
  const size_t C = Line.find(':');
  if (C == std::string::npos) return false;
  Name = Trim(Line.substr(0, C));
  Value = Trim(Line.substr(C + 1));
  return true;
}

int64_t ToInt64(const std::string& S, int64_t Default) {
  const std::string T = Trim(S);
  if (T.empty()) return Default;
  size_t I = T[0] == '-' ? 1 : 0;
  if (I == T.size()) return Default;
  int64_t V = 0;
  for (; I < T.size(); ++I) {
    if (T[I] < '0' || T[I] > '9' || V > (INT64_MAX - 9) / 10) return Default;
    V = V * 10 + (T[I] - '0');
  }
  return T[0] == '-' ? -V : V;
}

std::string ConditionLine(TSBWinAzureObjectAccessCondition C, TDateTime DT, const std::string& ETag,
                          bool Source) {
  const std::string P = Source ? "x-ms-source-" : "";
  switch (C) {
  case msoaIfModifiedSince:
    return (Source ? P + "if-modified-since: " : "If-Modified-Since: ") + AzureHttpDate(DT);
  case msoaIfUnmodifiedSince:
    return (Source ? P + "if-unmodified-since: " : "If-Unmodified-Since: ") + AzureHttpDate(DT);
  case msoaIfMatch:
    return (Source ? P + "if-match: " : "If-Match: ") + ETag;
  case msoaIfNoneMatch:
    return (Source ? P + "if-none-match: " : "If-None-Match: ") + ETag;
  default:
    return {};
  }
}

} // namespace azure_parts

using namespace azure_parts;

std::string AzurePercentEncode(const std::string& S) {
  return PercentEncodeWhere(S, [](unsigned char C) { return !UrlUnreserved(C); });
}

std::string AzureHttpDate(TDateTime DateTime) {
  int Y, Mo, D, H, Mi, S;
  azure_parts::Decode(DateTime, Y, Mo, D, H, Mi, S);
  const time_t U = azure_parts::WholeSeconds(DateTime);
  struct tm Tm {};
  gmtime_r(&U, &Tm);
  const int Wd = Tm.tm_wday;
  char B[40];
  std::snprintf(B, sizeof B, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[Wd], D, kMonths[Mo - 1],
                Y, H, Mi, S);
  return B;
}

bool AzureTryParseHttpDate(const std::string& Text, TDateTime& DateTime) {
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  std::string T = azure_parts::Trim(Text);
  const size_t Comma = T.find(", ");
  if (Comma == std::string::npos) return false;
  T = T.substr(Comma + 2);
  int D, Y, H, Mi, S;
  size_t I = 0;
  if (!Digits(T, 0, 2, D)) {
    if (!Digits(T, 0, 1, D)) return false;
    I = 1;
  } else {
    I = 2;
  }
  if (T.size() < I + 22 || T[I] != ' ') return false;
  int Mo = 0;
  for (int m = 0; m < 12; ++m)
    if (T.compare(I + 1, 3, kMonths[m]) == 0) Mo = m + 1;
  if (Mo == 0 || T[I + 4] != ' ' || !Digits(T, I + 5, 4, Y) || T[I + 9] != ' ' ||
      !Digits(T, I + 10, 2, H) || T[I + 12] != ':' || !Digits(T, I + 13, 2, Mi) ||
      T[I + 15] != ':' || !Digits(T, I + 16, 2, S) ||
      T.compare(I + 18, std::string::npos, " GMT") != 0)
    return false;
  return TryEncodeDateTime(Y, Mo, D, H, Mi, S, 0, DateTime);
}

// ---- the client ----

TElWinAzureDataStorage::TElWinAzureDataStorage() = default;
TElWinAzureDataStorage::~TElWinAzureDataStorage() = default;

std::string TElWinAzureDataStorage::TReply::Header(const std::string& Name) const {
  std::string N, V;
  for (const std::string& L : Headers)
    if (SplitHeader(L, N, V) && SameName(N, Name.c_str())) return V;
  return {};
}

void TElWinAzureDataStorage::ValidateContainerName(const std::string& Name) {
  const auto Bad = [] { Raise("Invalid container name", SB_AZURE_ERROR_INVALID_NAME); };
  if (Name.size() < 3 || Name.size() > 63) Bad();
  const auto LowerOrDigit = [](char C) { return (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9'); };
  if (!LowerOrDigit(Name[0])) Bad();
  if (Name.back() == '.' || Name.back() == '-') Bad();
  for (size_t i = 1; i < Name.size(); ++i) {
    const char C = Name[i];
    if (!LowerOrDigit(C) && C != '.' && C != '-') Bad();
    const bool Sep = C == '.' || C == '-';
    const bool PrevSep = Name[i - 1] == '.' || Name[i - 1] == '-';
    if (Sep && PrevSep) Bad();
  }
}

void TElWinAzureDataStorage::ValidateObjectName(const std::string& Name) {
  // Characters, not bytes: a name of UTF-8 text.
  size_t Chars = 0;
  for (const unsigned char C : Name)
    if ((C & 0xC0) != 0x80) ++Chars;
  if (Chars < 1 || Chars > 1024) Raise("Invalid blob name", SB_AZURE_ERROR_INVALID_NAME);
}

std::string TElWinAzureDataStorage::GetURLScheme() const {
  if (!Endpoint.empty()) {
    const size_t S = Endpoint.find("://");
    return S == std::string::npos ? Endpoint : Endpoint.substr(0, S + 3);
  }
  return UseSSL ? "https://" : "http://";
}

std::string TElWinAzureDataStorage::BuildRequestURL(bool WithHost, const std::string& Account,
                                                    const std::string& Container,
                                                    const std::string& BlobName,
                                                    const TAzureLines& Query,
                                                    const std::string& Signature,
                                                    bool AccountInPath) const {
  std::string R;
  if (WithHost) {
    if (!Endpoint.empty()) {
      const size_t S = Endpoint.find("://");
      R = S == std::string::npos ? Endpoint : Endpoint.substr(S + 3);
      while (!R.empty() && R.back() == '/')
        R.pop_back();
    } else {
      R = DevMode ? "127.0.0.1:10000" : Account + "." + AccountURLRest;
    }
  }
  if (DevMode) R += "/devstoreaccount1";
  if (AccountInPath && !Account.empty()) R += "/" + Account;
  if (!Container.empty()) R += "/" + Container;
  if (!BlobName.empty()) R += "/" + (UseURLEncoding ? AzurePercentEncode(BlobName) : BlobName);
  if (!Query.empty() || !Signature.empty()) {
    std::string Q;
    for (const std::string& E : Query)
      Q += (Q.empty() ? "" : "&") + E;
    if (!Signature.empty()) Q += (Q.empty() ? "" : "&") + Signature;
    R += "?" + Q;
  }
  return R;
}

namespace {

// The value of the first header line named Key (lower-cased), trimmed.
std::string SignedHeaderValue(const TAzureLines& Headers, const char* Key) {
  std::string N, V;
  for (const std::string& L : Headers) {
    if (!SplitHeader(L, N, V)) continue;
    std::transform(N.begin(), N.end(), N.begin(), [](unsigned char C) { return std::tolower(C); });
    if (N == Key) return V;
  }
  return {};
}

// Each run of blanks and tabs as one blank.
std::string CollapseBlanks(const std::string& S) {
  std::string R;
  bool InRun = false;
  for (const char C : S) {
    if (C == ' ' || C == '\t') {
      if (!InRun) R += ' ';
      InRun = true;
    } else {
      R += C;
      InRun = false;
    }
  }
  return R;
}

// Canonical entries: sorted by name, entries of one name in the order given,
// joined with ",".
struct TCanonicalEntry {
  std::string Name, Value;
};

// Names compared as unsigned bytes; on a common prefix the shorter first,
// whatever character follows in the longer one (the service's order: a
// position appended to the name as a tie-break would put "a-b" and "a1"
// before "a").
bool CanonicalNameLess(const TCanonicalEntry& A, const TCanonicalEntry& B) {
  const size_t N = std::min(A.Name.size(), B.Name.size());
  for (size_t i = 0; i < N; ++i) {
    const unsigned char X = static_cast<unsigned char>(A.Name[i]),
                        Y = static_cast<unsigned char>(B.Name[i]);
    if (X != Y) return X < Y;
  }
  return A.Name.size() < B.Name.size();
}

// Lines "name:value,value", each after Lead and before Trail.
std::string JoinCanonical(std::vector<TCanonicalEntry> Entries, const char* Lead,
                          const char* Trail) {
  std::stable_sort(Entries.begin(), Entries.end(), CanonicalNameLess);
  std::string R;
  for (size_t i = 0; i < Entries.size(); ++i) {
    if (i > 0 && Entries[i].Name == Entries[i - 1].Name) {
      R += "," + Entries[i].Value;
      continue;
    }
    if (i > 0) R += Trail;
    R += Lead + Entries[i].Name + ":" + Entries[i].Value;
  }
  if (!Entries.empty()) R += Trail;
  return R;
}

std::string PercentDecode(const std::string& S) {
  std::string R;
  for (size_t i = 0; i < S.size(); ++i) {
    if (S[i] == '%' && i + 2 < S.size()) {
      const int H = HexDigitValue(S[i + 1]), L = HexDigitValue(S[i + 2]);
      const int V = H < 0 || L < 0 ? 32 : H * 16 + L;
      if (V != 0) {
        R += static_cast<char>(V);
        i += 2;
        continue;
      }
    }
    R += S[i];
  }
  return R;
}

} // namespace

std::string TElWinAzureDataStorage::GetCanonicalizedHeaders(const TAzureLines& Headers) const {
  std::vector<TCanonicalEntry> Entries;
  for (size_t i = 0; i < Headers.size(); ++i) {
    const std::string& L = Headers[i];
    const size_t C = L.find(':');
    if (C == std::string::npos) continue;
    const std::string Name = Trim(L.substr(0, C));
    std::string Value = L.substr(C + 1);
    Value.erase(0, Value.find_first_not_of(" \t") == std::string::npos
                       ? Value.size()
                       : Value.find_first_not_of(" \t"));
    if (Name.empty() || Value.empty()) continue;
    if (Name.find("x-ms-") == std::string::npos) continue;
    Entries.push_back({Name, CollapseBlanks(Value)});
  }
  return JoinCanonical(std::move(Entries), "", "\n");
}

std::string TElWinAzureDataStorage::GetCanonicalizedResource(const std::string& Container,
                                                             const std::string& BlobName,
                                                             const TAzureLines& Query) const {
  const std::string Path = BuildRequestURL(false, AccountName, Container, BlobName, {}, {}, false);
  std::string R = "/" + AccountName + (Path.empty() ? "/" : Path);
  std::vector<TCanonicalEntry> Entries;
  for (size_t i = 0; i < Query.size(); ++i) {
    const size_t Eq = Query[i].find('=');
    if (Eq == std::string::npos) continue;
    const std::string Name = Trim(Query[i].substr(0, Eq));
    std::string Value = Query[i].substr(Eq + 1);
    Value.erase(0, std::min(Value.size(), Value.find_first_not_of(" \t")));
    if (Name.empty() || Value.empty()) continue;
    Entries.push_back({Name, PercentDecode(Value)});
  }
  return R + JoinCanonical(std::move(Entries), "\n", "");
}

std::string
TElWinAzureDataStorage::SharedKeyStringToSign(const std::string& Verb, const std::string& Container,
                                              const std::string& BlobName, const TAzureLines& Query,
                                              const std::string& ContentType, int64_t ContentLength,
                                              const TAzureLines& Headers) const {
  const bool WithLength = Verb == "PUT" || Verb == "POST";
  std::string S = Verb + "\n";
  S += SignedHeaderValue(Headers, "content-encoding") + "\n";
  S += SignedHeaderValue(Headers, "content-language") + "\n";
  S += (WithLength && ContentLength != 0 ? std::to_string(ContentLength) : std::string()) + "\n";
  S += SignedHeaderValue(Headers, "content-md5") + "\n";
  S += ContentType + "\n";
  S += "\n";
  for (const char* K :
       {"if-modified-since", "if-match", "if-none-match", "if-unmodified-since", "range"})
    S += SignedHeaderValue(Headers, K) + "\n";
  const std::string H = GetCanonicalizedHeaders(Headers);
  {
    // One line per header, each as the engine's log shows it.
    std::string Shown;
    for (size_t From = 0; From < H.size();) {
      const size_t End = std::min(H.find('\n', From), H.size());
      Shown += HttpHeaderForLog(H.substr(From, End - From)) + (End < H.size() ? "\n" : "");
      From = End + 1;
    }
    Log("Canonicalized Headers: " + Shown);
  }
  S += H;
  S += GetCanonicalizedResource(Container, BlobName, Query);
  return S;
}

std::string
TElWinAzureDataStorage::ComputeSharedKeySignature(const std::string& StringToSign) const {
  return Base64(HmacSha256(Base64Decode(AccountKey), StringToSign));
}

void TElWinAzureDataStorage::Log(const std::string& Line) const {
  if (OnLog) OnLog(Line);
}

void TElWinAzureDataStorage::RaiseHttp(int32_t Code) {
  Raise(HttpFailedText(FReply.Status, FReply.Reason), Code, static_cast<int32_t>(FReply.Status));
}

void TElWinAzureDataStorage::StartOperation(TSBDataStorageOperation Kind) {
  bool Cancel = false;
  if (OnOperationStart) OnOperationStart(Kind, Cancel);
  if (Cancel) Raise("Synchronous operation has been cancelled", 0);
}

void TElWinAzureDataStorage::FinishOperation(TSBDataStorageOperation Kind) {
  if (OnOperationFinish) OnOperationFinish(Kind);
}

long TElWinAzureDataStorage::Send(const std::string& Verb, const std::string& Container,
                                  const std::string& BlobName, const TAzureLines& Query,
                                  const std::string& ContentType, TStream* Body,
                                  const TAzureLines& Headers, const std::string& Signature,
                                  TStream* Output, const std::function<void(size_t)>& OnData) {
  const std::string& Sig = SignatureFor(Signature);
  if (!HTTPClient) Raise("HTTP client not found", SB_AZURE_ERROR_NO_HTTP_CLIENT);
  FAzHeaders.clear();
  FReply = TReply();
  TAzureLines Lines = Headers;
  Lines.push_back("x-ms-date: " + AzureHttpDate(NowUniversal()));
  Lines.push_back("x-ms-version: 2016-05-31");
  const bool WithLength = Verb == "PUT" || Verb == "POST";
  const int64_t Start = Body ? Body->Position() : 0;
  const int64_t Length = WithLength && Body ? std::max<int64_t>(0, Body->Size() - Start) : 0;
  const std::string Url =
      GetURLScheme() + BuildRequestURL(true, AccountName, Container, BlobName, Query, Sig, false);
  if (OnBeforeRequestSigning) OnBeforeRequestSigning(Url, Lines);

  THttpRequest R;
  R.Method = Verb;
  R.Url = Url;
  R.Headers = Lines;
  if (!ContentType.empty()) R.Headers.push_back("Content-Type: " + ContentType);
  if (Sig.empty())
    R.Headers.push_back("Authorization: SharedKey " + AccountName + ":" +
                        ComputeSharedKeySignature(SharedKeyStringToSign(
                            Verb, Container, BlobName, Query, ContentType, Length, Lines)));
  if (WithLength) {
    // A PUT always has a length, 0 included: the service refuses one without.
    R.Body.Size = Length;
    if (Body) {
      R.Body.Read = [Body](char* Buf, size_t Len) -> size_t {
        const int32_t N = Body->Read(Buf, static_cast<int32_t>(std::min<size_t>(Len, 1 << 30)));
        return N > 0 ? static_cast<size_t>(N) : 0;
      };
      R.Body.Rewind = [Body, Start] { return Body->Seek(Start, soBeginning) == Start; };
    } else {
      R.Body.Read = [](char*, size_t) -> size_t { return 0; };
      R.Body.Rewind = [] { return true; };
    }
  }
  long Status = 0;
  R.WantBody = [&Status](long S) {
    Status = S;
    return true;
  };
  R.Sink = [&](const char* Data, size_t Len) {
    if (Output && Status >= 200 && Status <= 299) {
      Output->WriteBuffer(Data, static_cast<int32_t>(Len));
      if (OnData) OnData(Len);
    } else {
      FReply.Body.append(Data, Len);
    }
    return true;
  };
  Log("> " + Verb + " " + HttpUrlForLog(Url));
  THttpResponse Resp = HTTPClient->Perform(R);
  FReply.Status = Resp.Status;
  FReply.Reason = Resp.Reason;
  for (size_t i = Resp.Headers.empty() ? 0 : 1; i < Resp.Headers.size(); ++i) {
    std::string L = Resp.Headers[i];
    while (!L.empty() && (L.back() == '\r' || L.back() == '\n'))
      L.pop_back();
    if (L.empty()) continue;
    FReply.Headers.push_back(L);
    if (L.compare(0, 5, "x-ms-") == 0) FAzHeaders.push_back(L);
  }
  Log("< " + std::to_string(FReply.Status) + " " + FReply.Reason);
  return FReply.Status;
}

// ---- block blobs ----

std::string TElWinAzureDataStorage::BlockID(int32_t Number) {
  char B[16];
  std::snprintf(B, sizeof B, "%010d", Number);
  return Base64(B, 10);
}

std::string TElWinAzureDataStorage::BlockListXml(const std::vector<std::string>& BlockIDs) {
  std::string R = "<?xml version=\"1.0\" encoding=\"utf-8\"?><BlockList>";
  for (const std::string& ID : BlockIDs)
    R += "<Latest>" + XMLEscapeMarkupAnsi(ID, false) + "</Latest>";
  return R + "</BlockList>";
}
