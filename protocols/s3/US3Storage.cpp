#include "US3Storage.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "HttpEngine.h"
#include "QVAnsiStrings.h"
#include "QVCheckpoints.h"
#include "QVMD5Utils.h"
#include "QVMimeTypes.h"
#include "QVSHA256Utils.h"
#include "QVUtilsSettings.h"
#include "TextFiles.h"
#include "US3Signing.h"

namespace {

const char* const S3XmlNamespace = "http://s3.amazonaws.com/doc/2006-03-01/";

// A server that changes its mind about a bucket's region more often than
// this within one operation is not followed further.
constexpr int S3MaxRegionChanges = 3;
// Redirects followed in a row for one request.
constexpr int S3MaxRedirects = 2;
// Of an error reply's body, what is kept for the error text.
constexpr size_t S3MaxErrorBody = 1 << 20;

// Process-wide, shared by every client: the region each bucket of an
// endpoint was found in, and the buckets known to have acceleration on.
std::mutex S3RegionsLock;
std::map<AnsiString, AnsiString> S3KnownBucketRegions;
std::mutex S3AccelerationLock;
std::set<AnsiString> S3AcceleratedBuckets;

void S3LogLine(const AnsiString& Line) {
  if (EnsureThreadProtocolLog()) ThreadProtocolLog().Writeln(Line);
}

bool S3Contains(const AnsiString& S, const AnsiString& Part) {
  return S.find(Part) != AnsiString::npos;
}

std::vector<AnsiString> S3SplitLines(const AnsiString& Text) {
  std::vector<AnsiString> Lines;
  size_t Start = 0;
  while (Start < Text.size()) {
    size_t End = Text.find_first_of("\r\n", Start);
    if (End == AnsiString::npos) End = Text.size();
    Lines.push_back(Text.substr(Start, End - Start));
    Start = End;
    if (Start < Text.size() && Text[Start] == '\r') ++Start;
    if (Start < Text.size() && Text[Start] == '\n') ++Start;
  }
  return Lines;
}

// The text between the first Open and the next Close; Found false when
// either is missing.
AnsiString S3Between(const AnsiString& S, const AnsiString& Open, const AnsiString& Close,
                     bool& Found) {
  const size_t A = S.find(Open);
  const size_t B = A == AnsiString::npos ? A : S.find(Close, A + Open.size());
  Found = B != AnsiString::npos;
  return Found ? S.substr(A + Open.size(), B - A - Open.size()) : AnsiString();
}

// A value of an ETag header without its quotation marks.
AnsiString S3Unquoted(const AnsiString& V) {
  AnsiString R = TrimAnsi(V);
  if (!R.empty() && R.front() == '"') R.erase(0, 1);
  if (const size_t Q = R.find('"'); Q != AnsiString::npos) R.erase(Q);
  return R;
}

UnicodeString S3MessageText(const AnsiString& Msg) {
  return UTF8DecodeLenient(Msg == "Continue" ? AnsiString("COMMUNICATION PROBLEM") : Msg);
}

// The instant of a request, whole seconds: the date text and the signing
// must name the same second.
TDateTime S3RequestTime() {
  const double Seconds = NowUTC() * 86400.0;
  return static_cast<double>(static_cast<int64_t>(Seconds)) / 86400.0;
}

// Host and path-with-query of an absolute URL.
bool S3SplitUrl(const AnsiString& Url, AnsiString& Host, AnsiString& Path) {
  const size_t Scheme = Url.find("://");
  if (Scheme == AnsiString::npos) return false;
  const size_t Slash = Url.find('/', Scheme + 3);
  Host = Url.substr(Scheme + 3, Slash == AnsiString::npos ? AnsiString::npos : Slash - Scheme - 3);
  Path = Slash == AnsiString::npos ? AnsiString("/") : Url.substr(Slash);
  return !Host.empty();
}

} // namespace

EAmazonS3Exception::EAmazonS3Exception(const AnsiString& Msg, const AnsiString& ReplyBody,
                                       bool Echo)
    : QVException(S3MessageText(Msg), QVNoEcho{}) {
  if (EnsureThreadProtocolLog()) {
    ThreadProtocolLog().Writeln("EAmazonS3Exception: " + Msg);
    if (!ReplyBody.empty()) ThreadProtocolLog().Writeln(ReplyBody);
  }
  if (Echo) EchoOnConsole();
}

AnsiString BucketLocationRegion(TBucketLocation Location) {
  static const char* const Regions[] = {"",
                                        "us-east-2",
                                        "us-west-1",
                                        "us-west-2",
                                        "ca-central-1",
                                        "eu-west-1",
                                        "eu-west-2",
                                        "eu-central-1",
                                        "ap-southeast-1",
                                        "ap-southeast-2",
                                        "ap-northeast-1",
                                        "ap-northeast-2",
                                        "ap-south-1",
                                        "sa-east-1",
                                        "cn-north-1"};
  return static_cast<size_t>(Location) < std::size(Regions) ? Regions[Location] : "";
}

// One request of an operation, and what came back.
struct TS3Storage::TRequest {
  AnsiString Verb = "GET";
  AnsiString Bucket;
  // Encoded; may carry a query ("?uploadId=..."). Empty: the bucket itself.
  AnsiString Object;
  // The query of a listing, "?" first, or empty.
  AnsiString Parameters;
  // "/" on the endpoint itself (the list of buckets).
  bool ServiceRoot = false;
  // The bucket in the host name whatever the rule says.
  bool ForceVirtualHost = false;
  AnsiString ContentType;
  // The operation's own header lines ("x-amz-...", "Range").
  std::vector<AnsiString> Headers;
  TStream* Body = nullptr;
  // A successful reply's body goes here; without it into ReplyBody.
  TStream* Dest = nullptr;
  bool AllowAcceleration = false;
  long SuccessStatus = 200;
  // Filled with the MD5 of the body bytes as they are sent.
  TMD5Context* Md5 = nullptr;

  THttpResponse Reply;
  AnsiString ReplyBody;
  long BodyStatus = 0;
};

TS3Storage::TS3Storage(const AnsiString& PublicKey, const AnsiString& PrivateKey)
    : FPublicKey(PublicKey), FPrivateKey(PrivateKey), FHost(S3DefaultEndpoint),
      FHttp(std::make_unique<THttpEngine>()) {
  SSEType = UTF8Encode(ReadSettingString(u"AWSServerSideEncryptionType", u"Main"));
  SSEKMSid = UTF8Encode(ReadSettingString(u"AWSServerSideEncryptionKMSkeyid", u"Main"));
  if (SSEType.empty()) SSEType = "AES256";
  // Request and reply lines go to the thread's protocol log; the engine
  // writes no Authorization value.
  FHttp->SetLog([](const std::string& Line) { S3LogLine(Line); });
}

TS3Storage::~TS3Storage() {
  FHttp->Abort();
}

void TS3Storage::Abort() {
  FHttp->Abort();
}

void TS3Storage::ResetAbort() {
  FHttp->ResetAbort();
}

int64_t TS3Storage::RequestsSent() const {
  return FHttp->RequestsSent();
}

int64_t TS3Storage::ConnectionsOpened() const {
  return FHttp->ConnectionsOpened();
}

bool TS3Storage::IsAmazonItself() const {
  return FHost == S3DefaultEndpoint || FHost == S3AccelerationEndpoint ||
         S3Contains(AnsiLowerCaseASCII(FHost), S3ChinaDomain);
}

bool TS3Storage::CanUseNewSyntaxForBucket(const AnsiString& BucketName) const {
  return BucketName == AnsiLowerCaseASCII(BucketName) && BucketName.size() >= 3 &&
         BucketName.size() <= 63 && BucketName.front() != '.' && BucketName.back() != '.' &&
         !S3Contains(BucketName, "..") && IsAmazonItself();
}

bool TS3Storage::RegionNeedsSigV4() const {
  return S3RegionNeedsSigV4(FRegion);
}

// Known regions are kept per endpoint: two servers may each hold a bucket
// of the same name.
static AnsiString S3RegionKey(const AnsiString& Host, const AnsiString& Bucket) {
  return (Host == S3AccelerationEndpoint ? AnsiString(S3DefaultEndpoint)
                                         : AnsiLowerCaseASCII(Host)) +
         "/" + Bucket;
}

void TS3Storage::CheckBucketRegion(const AnsiString& BucketName) {
  std::lock_guard<std::mutex> L(S3RegionsLock);
  const auto It = S3KnownBucketRegions.find(S3RegionKey(FHost, BucketName));
  if (It == S3KnownBucketRegions.end()) return;
  FRegion = It->second;
  FSigV4 = RegionNeedsSigV4();
}

void TS3Storage::SaveKnownBucket(const AnsiString& BucketName) {
  std::lock_guard<std::mutex> L(S3RegionsLock);
  S3KnownBucketRegions[S3RegionKey(FHost, BucketName)] = FRegion;
}

void TS3Storage::SetError(const AnsiString& FirstLine, const AnsiString& Body) {
  FError.clear();
  FError.push_back(FirstLine);
  for (const AnsiString& L : S3SplitLines(Body))
    FError.push_back(L);
}

void TS3Storage::FailWith(const THttpResponse& Reply, const AnsiString& Body) {
  SetError("Http Result: " + Reply.Reason, Body);
  // A key not there (yet) is the normal case of an upload: no console line.
  throw EAmazonS3Exception(Reply.Reason.empty() ? "HTTP " + std::to_string(Reply.Status)
                                                : AnsiString(Reply.Reason),
                           Body, Reply.Status != 404);
}

// Sends one attempt of R, following up to two redirects, each signed again.
THttpResponse TS3Storage::Send(TRequest& R) {
  Checkpoint("S3.InitHttp");
  const bool Amazon = S3Contains(AnsiLowerCaseASCII(FHost), S3AmazonDomain);
  if (Amazon && !FAmazonCompatible) {
    const bool Dotless = !S3Contains(R.Bucket, ".");
    if (R.AllowAcceleration && TransferAcceleration && Dotless &&
        CanUseNewSyntaxForBucket(R.Bucket) && R.Bucket != FAcceleratedBucket)
      EnsureTransferAcceleration(R.Bucket);
    if (R.AllowAcceleration && Dotless && !R.Bucket.empty() && R.Bucket == FAcceleratedBucket)
      FHost = S3AccelerationEndpoint;
    else if (FHost == S3AccelerationEndpoint)
      FHost = S3DefaultEndpoint;
  }

  THttpSettings& S = FHttp->Settings();
  S.TimeoutMs = FTimeout > 0 ? FTimeout : 60000;
  S.Auth = THttpAuth::None;
  S.User.clear();
  S.Password.clear();
  S.CaFile = CaFile;
  S.UserAgent.clear();
  S.MaxSendSpeed = R.Body ? SendBytesPerSec : 0;
  S.MaxRecvSpeed = R.Body ? 0 : RecvBytesPerSec;
  S.Proxy = TNetProxy();
  if (!ProxyHost.empty()) {
    S.Proxy.Kind = TNetProxy::Http;
    S.Proxy.Host = ProxyHost;
    S.Proxy.Port = static_cast<uint16_t>(AnsiStrToIntDef(ProxyPort, 8080));
    S.Proxy.User = ProxyUser;
    S.Proxy.Password = ProxyPass;
  }
  // Version 2 waits for the go-ahead before a body, Version 4 does not.
  S.Expect100 = R.Body && !FSigV4;

  const bool Virtual = !R.ServiceRoot && (R.ForceVirtualHost || CanUseNewSyntaxForBucket(R.Bucket));
  AnsiString Host = Virtual ? R.Bucket + "." + FHost : FHost;
  // An object name that is only a query ("?uploads") names the bucket's
  // own resource.
  const bool BucketItself = R.Object.empty() || R.Object[0] == '?';
  AnsiString Path;
  if (R.ServiceRoot)
    Path = "/";
  else if (Virtual)
    Path = "/" + R.Object;
  else
    Path = "/" + R.Bucket + (BucketItself ? R.Object : "/" + R.Object);

  const TDateTime Now = S3RequestTime();
  TS3SignInput In;
  In.Verb = R.Verb;
  In.ContentType = R.ContentType;
  In.DateText = S3DateText(Now);
  In.Timestamp = Now;
  In.Request = Path;
  In.Bucket = R.ServiceRoot ? AnsiString() : R.Bucket;
  In.Parameters = R.Parameters;
  In.VirtualHost = Virtual;
  In.Headers.push_back("Date: " + In.DateText);
  if (FSigV4) {
    In.PayloadHash = R.Body ? SHA256HexOfStream(R.Body) : SHA256HexOfText("");
    In.Headers.push_back("Host: " + Host);
    In.Headers.push_back("x-amz-content-sha256: " + In.PayloadHash);
    // The instant of the string to sign in the form servers read first.
    In.Headers.push_back("x-amz-date: " + S3IsoBasicTime(Now));
  } else {
    // The time in an x-amz-date header is the one every server reads for
    // Version 2; the date line of the string to sign then stays empty.
    In.Headers.push_back("x-amz-date: " + In.DateText);
  }
  for (const AnsiString& H : R.Headers)
    In.Headers.push_back(H);

  const auto Sign = [&]() -> AnsiString {
    TS3SignTrace Trace;
    AnsiString Line;
    if (FSigV4) {
      Line = S3SignV4(In, FPublicKey, FPrivateKey, FRegion, &Trace);
      S3LogLine("CanonicalRequest=\"" + Trace.CanonicalRequest + "\"");
      S3LogLine("StringToSign=\"" + Trace.StringToSign + "\"");
    } else {
      In.AmzBlock = S3AmzHeaderBlock(In.Headers);
      Line = S3SignV2(In, FPublicKey, FPrivateKey, &Trace);
      S3LogLine("Signing \"" + Trace.StringToSign + "\"");
    }
    return Line;
  };
  AnsiString Authorization = Sign();

  THttpRequest Q;
  Q.Method = R.Verb;
  Q.Url = FHttpPrefix + Host + Path + R.Parameters;
  const auto Rewind = [&R]() {
    if (R.Md5) MD5Init(*R.Md5);
    return R.Body->Seek(0, soBeginning) == 0;
  };
  if (R.Body) {
    Q.Body.Size = R.Body->Size();
    Q.Body.Rewind = Rewind;
    Q.Body.Read = [&R](char* Buf, size_t Len) -> size_t {
      const int32_t N = R.Body->Read(Buf, static_cast<int32_t>(std::min<size_t>(Len, 1 << 20)));
      if (N <= 0) return 0;
      if (R.Md5) MD5Update(*R.Md5, Buf, static_cast<uint32_t>(N));
      return static_cast<size_t>(N);
    };
  } else if (R.Verb == "POST" || R.Verb == "PUT") {
    // "Content-Length: 0" rather than a request without one.
    Q.Body.Size = 0;
    Q.Body.Rewind = [] { return true; };
    Q.Body.Read = [](char*, size_t) -> size_t { return 0; };
  }
  Q.WantBody = [&R](long Status) {
    R.BodyStatus = Status;
    return true;
  };
  Q.Sink = [&R](const char* Data, size_t Len) {
    if (R.Dest && R.BodyStatus >= 200 && R.BodyStatus < 300) {
      R.Dest->WriteBuffer(Data, static_cast<int32_t>(Len));
    } else if (R.ReplyBody.size() < S3MaxErrorBody) {
      R.ReplyBody.append(Data, std::min(Len, S3MaxErrorBody - R.ReplyBody.size()));
    }
    return true;
  };

  int64_t PrevUp = 0, PrevDown = 0;
  FHttp->SetProgress([&](int64_t UpNow, int64_t, int64_t DownNow, int64_t) {
    if (UpNow < PrevUp) PrevUp = 0;
    if (DownNow < PrevDown) PrevDown = 0;
    if (UpNow > PrevUp || DownNow > PrevDown) FTransferring = true;
    if (OnProgress && UpNow > PrevUp) OnProgress(TS3Transfer::Write, UpNow - PrevUp);
    if (OnProgress && DownNow > PrevDown) OnProgress(TS3Transfer::Read, DownNow - PrevDown);
    PrevUp = UpNow;
    PrevDown = DownNow;
  });

  for (int Redirects = 0;; ++Redirects) {
    Q.Headers = In.Headers;
    Q.Headers.push_back(Authorization);
    if (!R.ContentType.empty()) Q.Headers.push_back("Content-Type: " + R.ContentType);
    R.ReplyBody.clear();
    R.BodyStatus = 0;
    if (R.Body) Rewind();
    PrevUp = PrevDown = 0;
    try {
      R.Reply = FHttp->Perform(Q);
    } catch (...) {
      FTransferring = false;
      FHttp->SetProgress(nullptr);
      throw;
    }
    FTransferring = false;
    const AnsiString Location = R.Reply.Header("Location");
    if ((R.Reply.Status != 302 && R.Reply.Status != 307) || Location.empty() ||
        Redirects >= S3MaxRedirects)
      break;
    const AnsiString To = THttpEngine::ResolveUrl(Q.Url, Location);
    AnsiString NewHost, NewPath;
    if (To.empty() || !S3SplitUrl(To, NewHost, NewPath)) break;
    S3LogLine("Redirect to " + To);
    Q.Url = To;
    // Version 4 signs the host and the path: signed again for the new
    // place. A Version 2 signature names the bucket, not the host.
    if (FSigV4) {
      for (AnsiString& H : In.Headers)
        if (AnsiLowerCaseASCII(H.substr(0, 5)) == "host:") H = "Host: " + NewHost;
      In.Request = NewPath;
      In.Parameters.clear();
      Authorization = Sign();
    }
  }
  FHttp->SetProgress(nullptr);
  return R.Reply;
}

bool TS3Storage::HandleBucketRegionInResult(bool Result, bool& NeedRetry,
                                            const AnsiString& BucketName, bool RaiseX,
                                            const THttpResponse& Reply, const AnsiString& Body,
                                            int32_t& SlowDowns) {
  const bool SlowDown = AnsiUpperCaseASCII(Reply.Reason) == "SLOW DOWN" ||
                        (Reply.Status == 503 && S3Contains(Body, "<Code>SlowDown</Code>"));
  if (SlowDown && SlowDowns < SlowDownRepeats) {
    // A server that asks to slow down is given longer and longer pauses,
    // and after a few of them the failure goes to the caller's own rule.
    const int64_t Wait = static_cast<int64_t>(std::max(0, SlowDownWaitMs))
                         << std::min(SlowDowns, 3);
    ++SlowDowns;
    S3LogLine("Slow Down: waiting " + std::to_string(Wait) + " ms");
    const auto Due = std::chrono::steady_clock::now() + std::chrono::milliseconds(Wait);
    while (std::chrono::steady_clock::now() < Due && !FHttp->Aborted())
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (FHttp->Aborted()) throw EAmazonS3Exception("Operation aborted");
    NeedRetry = true;
    return Result;
  }
  for (size_t i = 1; i < Reply.Headers.size(); ++i) {
    const AnsiString& Line = Reply.Headers[i];
    AnsiString Value;
    if (AnsiLowerCaseASCII(Line.substr(0, 20)) == "x-amz-bucket-region:")
      Value = TrimAnsi(Line.substr(20));
    else if (AnsiLowerCaseASCII(Line.substr(0, 13)) == "x-amz-region:")
      Value = TrimAnsi(Line.substr(13));
    else
      continue;
    if (!Value.empty() && Value != FRegion) {
      FRegion = Value;
      FSigV4 = RegionNeedsSigV4();
      if (!Result) NeedRetry = true;
    }
    break;
  }
  if (Result) {
    FError.clear();
    SaveKnownBucket(BucketName);
  } else if (!NeedRetry && RaiseX) {
    FailWith(Reply, Body);
  }
  return Result;
}

// The request cycle of an operation on a bucket: the known region first,
// then attempts while a region change or a slow-down asks for another.
bool TS3Storage::RunCycle(TRequest& R) {
  CheckBucketRegion(R.Bucket);
  int32_t SlowDowns = 0;
  int RegionChanges = 0;
  for (;;) {
    const THttpResponse Reply = SendChecked(R);
    const bool Ok = Reply.Status == R.SuccessStatus;
    bool NeedRetry = false;
    const AnsiString Region = FRegion;
    HandleBucketRegionInResult(Ok, NeedRetry, R.Bucket, true, Reply, R.ReplyBody, SlowDowns);
    if (FRegion != Region) ++RegionChanges;
    if (!NeedRetry) return Ok;
    if (RegionChanges > S3MaxRegionChanges) FailWith(Reply, R.ReplyBody);
  }
}

// Send with a failure of the transport as the client's own exception.
THttpResponse TS3Storage::SendChecked(TRequest& R) {
  try {
    return Send(R);
  } catch (const EHttpTransportError& E) {
    throw EAmazonS3Exception("SOCKET ERROR " + std::to_string(E.SocketCode) + " " + E.what());
  } catch (const ENetAborted& E) {
    throw EAmazonS3Exception(AnsiString("Operation aborted: ") + E.what());
  } catch (const ENetError& E) {
    throw EAmazonS3Exception(E.what());
  }
}

// ---- acceleration (Amazon's own endpoint only) ----

void TS3Storage::EnsureTransferAcceleration(const AnsiString& BucketName) {
  if (S3Contains(BucketName, ".") || BucketName == FAcceleratedBucket) return;
  if (CheckBucketAcceleration(BucketName) || EnableBucketAcceleration(BucketName))
    FAcceleratedBucket = BucketName;
}

bool TS3Storage::CheckBucketAcceleration(const AnsiString& BucketName) {
  if (!CanUseNewSyntaxForBucket(BucketName) || S3Contains(BucketName, ".")) return false;
  std::lock_guard<std::mutex> L(S3AccelerationLock);
  if (S3AcceleratedBuckets.count(BucketName)) return true;
  TRequest R;
  R.Bucket = BucketName;
  R.Object = "?accelerate";
  R.ForceVirtualHost = true;
  RunCycle(R);
  if (!S3Contains(AnsiUpperCaseASCII(R.ReplyBody), "<STATUS>ENABLED</STATUS>")) return false;
  S3AcceleratedBuckets.insert(BucketName);
  return true;
}

bool TS3Storage::EnableBucketAcceleration(const AnsiString& BucketName) {
  if (!CanUseNewSyntaxForBucket(BucketName) || S3Contains(BucketName, ".")) return false;
  std::lock_guard<std::mutex> L(S3AccelerationLock);
  if (S3AcceleratedBuckets.count(BucketName)) return true;
  TStringStream Body(AnsiString("<AccelerateConfiguration xmlns=\"") + S3XmlNamespace +
                     "\"><Status>Enabled</Status></AccelerateConfiguration>\r\n");
  TRequest R;
  R.Verb = "PUT";
  R.Bucket = BucketName;
  R.Object = "?accelerate";
  R.ForceVirtualHost = true;
  R.Body = &Body;
  const THttpResponse Reply = SendChecked(R);
  if (Reply.Status != 200) FailWith(Reply, R.ReplyBody);
  S3AcceleratedBuckets.insert(BucketName);
  return true;
}

// ---- buckets ----

void TS3Storage::ChooseListingSignature() {
  if (S3Contains(AnsiLowerCaseASCII(FHost), S3ChinaDomain)) {
    FSigV4 = true;
    if (FRegion.compare(0, 3, "cn-") != 0) FRegion = "cn-north-1";
  } else if (!IsAmazonItself() && !FAmazonCompatible) {
    FSigV4 = false;
  }
}

bool TS3Storage::ListBuckets(TStream* Dest) {
  ChooseListingSignature();
  TRequest R;
  R.ServiceRoot = true;
  R.Dest = Dest;
  const THttpResponse Reply = SendChecked(R);
  if (Dest) Dest->Seek(0, soBeginning);
  S3LogLine("Mhttp Result: " + Reply.Reason);
  if (Reply.Status != 200) FailWith(Reply, R.ReplyBody);
  FError.clear();
  return true;
}

bool TS3Storage::CreateBucket(const AnsiString& BucketName, TBucketLocation Location) {
  if (static_cast<int>(Location) > static_cast<int>(blChinaBejing))
    throw Exception("Invalid S3 bucket location specified");
  TRequest R;
  R.Verb = "PUT";
  R.Bucket = BucketName;
  std::unique_ptr<TStringStream> Body;
  if (Location != blStandard) {
    Body = std::make_unique<TStringStream>(
        "<CreateBucketConfiguration>\r\n<LocationConstraint>" + BucketLocationRegion(Location) +
        "</LocationConstraint>\r\n</CreateBucketConfiguration>\r\n");
    R.Body = Body.get();
    R.ForceVirtualHost = true;
  }
  const THttpResponse Reply = SendChecked(R);
  if (Reply.Status != 200) FailWith(Reply, R.ReplyBody);
  FError.clear();
  FRegion = BucketLocationRegion(Location);
  SaveKnownBucket(BucketName);
  return true;
}

bool TS3Storage::DeleteBucket(const AnsiString& BucketName) {
  return DeleteS3Object(BucketName, AnsiString());
}

// ---- objects ----

bool TS3Storage::ListBucketItems(const AnsiString& BucketName, TStream* Dest,
                                 const AnsiString& From, const AnsiString& Prefix, int32_t MaxKeys,
                                 bool Recursive, bool UseNewListing) {
  Checkpoint("S3.ListBuckIt");
  ChooseListingSignature();
  AnsiString Query;
  if (UseNewListing && !From.empty()) Query += "&continuation-token=" + From;
  if (!Recursive) Query += "&delimiter=%2F";
  if (UseNewListing)
    Query += "&list-type=2";
  else if (!From.empty())
    Query += "&marker=" + From;
  if (MaxKeys > 0) Query += "&max-keys=" + std::to_string(MaxKeys);
  if (!Prefix.empty()) Query += "&prefix=" + Prefix;
  if (!Query.empty()) Query[0] = '?';
  TRequest R;
  R.Bucket = BucketName;
  R.Parameters = Query;
  R.Dest = Dest;
  R.AllowAcceleration = true;
  const bool Ok = RunCycle(R);
  Checkpoint("S3.ListBuckItFinX");
  return Ok;
}

bool TS3Storage::GetS3Object(const AnsiString& BucketName, const AnsiString& ObjectName,
                             TStream* Dest, int64_t RangeStart, int64_t RangeLength) {
  if (RangeLength == 0) return true;
  TRequest R;
  R.Bucket = BucketName;
  R.Object = ObjectName;
  R.Dest = Dest;
  R.AllowAcceleration = true;
  if (RangeLength > 0) {
    R.Headers.push_back("Range: bytes=" + std::to_string(RangeStart) + "-" +
                        std::to_string(RangeStart + RangeLength - 1));
    R.SuccessStatus = 206;
  }
  return RunCycle(R);
}

bool TS3Storage::HeadObject(const AnsiString& BucketName, const AnsiString& ObjectName,
                            THttpResponse& Reply) {
  TRequest R;
  R.Verb = "HEAD";
  R.Bucket = BucketName;
  R.Object = ObjectName;
  R.AllowAcceleration = true;
  const bool Ok = RunCycle(R);
  Reply = R.Reply;
  return Ok;
}

bool TS3Storage::GetS3MD5(const AnsiString& BucketName, const AnsiString& ObjectName) {
  FMD5Returned.clear();
  THttpResponse Reply;
  const bool Ok = HeadObject(BucketName, ObjectName, Reply);
  FMD5Returned = S3Unquoted(Reply.Header("ETag"));
  return Ok;
}

bool TS3Storage::GetS3SizeAndDate(const AnsiString& BucketName, const AnsiString& ObjectName,
                                  int64_t& theSize, AnsiString& theDate) {
  theSize = -1;
  theDate.clear();
  THttpResponse Reply;
  const bool Ok = HeadObject(BucketName, ObjectName, Reply);
  // Later lines win over earlier ones.
  for (size_t i = 1; i < Reply.Headers.size(); ++i) {
    const AnsiString& Line = Reply.Headers[i];
    if (AnsiUpperCaseASCII(Line.substr(0, 15)) == "CONTENT-LENGTH:")
      theSize = AnsiStrToInt64Def(TrimAnsi(Line.substr(15)), -1);
    else if (AnsiUpperCaseASCII(Line.substr(0, 14)) == "LAST-MODIFIED:")
      theDate = TrimAnsi(Line.substr(14));
  }
  return Ok;
}

bool TS3Storage::DeleteS3Object(const AnsiString& BucketName, const AnsiString& ObjectName) {
  TRequest R;
  R.Verb = "DELETE";
  R.Bucket = BucketName;
  R.Object = ObjectName;
  R.AllowAcceleration = true;
  R.SuccessStatus = 204;
  return RunCycle(R);
}

int32_t TS3Storage::AbortMultipartUpload(const AnsiString& BucketName, const AnsiString& ObjectName,
                                         const AnsiString& UploadID) {
  CheckBucketRegion(BucketName);
  TRequest R;
  R.Verb = "DELETE";
  R.Bucket = BucketName;
  R.Object = ObjectName + "?uploadId=" + S3UriEncode(UploadID, true);
  R.AllowAcceleration = true;
  R.SuccessStatus = 204;
  return int32_t(SendChecked(R).Status);
}

void TS3Storage::AddEncryptionHeaders(std::vector<AnsiString>& Headers) {
  Headers.push_back("x-amz-server-side-encryption: " + SSEType);
  if (!SSEKMSid.empty() && SSEType == "aws:kms") {
    Headers.push_back("x-amz-server-side-encryption-aws-kms-key-id: " + SSEKMSid);
    FSigV4 = true;
  }
}

bool TS3Storage::CopyS3Object(const AnsiString& BucketName, const AnsiString& ObjectName,
                              const AnsiString& DestinationName, bool ServerSideEncryption,
                              const AnsiString& SourceBucket) {
  TRequest R;
  R.Verb = "PUT";
  R.Bucket = BucketName;
  R.Object = DestinationName;
  R.AllowAcceleration = true;
  R.Headers.push_back("x-amz-copy-source: /" + (SourceBucket.empty() ? BucketName : SourceBucket) +
                      "/" + ObjectName);
  if (ServerSideEncryption) AddEncryptionHeaders(R.Headers);
  CheckBucketRegion(BucketName);
  int32_t SlowDowns = 0;
  int RegionChanges = 0;
  for (;;) {
    const THttpResponse Reply = SendChecked(R);
    // A copy that fails once under way is answered "200 OK" with the error
    // in the body: that is no copy.
    const bool Ok = Reply.Status == 200 && !S3Contains(R.ReplyBody, "<Error>");
    bool NeedRetry = false;
    const AnsiString Region = FRegion;
    HandleBucketRegionInResult(Ok, NeedRetry, BucketName, false, Reply, R.ReplyBody, SlowDowns);
    if (FRegion != Region) ++RegionChanges;
    if (Ok) return true;
    if (NeedRetry && RegionChanges <= S3MaxRegionChanges) continue;
    SetError("Http Result: " + Reply.Reason, R.ReplyBody);
    if (S3Contains(R.ReplyBody, "copy source is larger"))
      throw EAmazonS3Exception("File too big for renaming", R.ReplyBody);
    bool HasMessage = false;
    const AnsiString Message = S3Between(R.ReplyBody, "<Message>", "</Message>", HasMessage);
    throw EAmazonS3Exception(Reply.Status == 200 && HasMessage ? Message : AnsiString(Reply.Reason),
                             R.ReplyBody);
  }
}

bool TS3Storage::ListMultipartUploads(const AnsiString& BucketName, TStream* Dest,
                                      const AnsiString& Prefix) {
  TRequest R;
  R.Bucket = BucketName;
  R.Object = "?uploads";
  if (!Prefix.empty()) R.Parameters = "&prefix=" + Prefix;
  R.Dest = Dest;
  R.AllowAcceleration = true;
  return RunCycle(R);
}

bool TS3Storage::PutS3Object(const AnsiString& BucketName, const AnsiString& ObjectName,
                             TStream* theStream, bool isBinary, bool isPublic,
                             bool OwnerFullControl, int32_t StorageClass, bool ServerSideEncryption,
                             int32_t PartNumber) {
  Checkpoint("PutS3Object");
  FMD5Returned.clear();
  CheckBucketRegion(BucketName);
  TRequest R;
  R.Verb = theStream && PartNumber < S3CompletePart ? "PUT" : "POST";
  R.Bucket = BucketName;
  R.Object = ObjectName;
  R.AllowAcceleration = true;
  if (!theStream) {
    R.Object += "?uploads";
  } else if (PartNumber > 0) {
    if (FUploadID.empty()) throw EAmazonS3Exception("UploadID missing for multipart upload");
    R.Object += PartNumber == S3CompletePart
                    ? "?uploadId=" + FUploadID
                    : "?partNumber=" + std::to_string(PartNumber) + "&uploadId=" + FUploadID;
  }
  if (PartNumber == 0) {
    R.ContentType =
        isBinary ? MimeTypeForFileName(UTF8DecodeLenient(ObjectName)) : AnsiString("text/html");
    if (isPublic)
      R.Headers.push_back("x-amz-acl: public-read");
    else if (OwnerFullControl)
      R.Headers.push_back("x-amz-acl: bucket-owner-full-control");
    if (ServerSideEncryption) AddEncryptionHeaders(R.Headers);
    if (StorageClass == 1) R.Headers.push_back("x-amz-storage-class: REDUCED_REDUNDANCY");
    if (StorageClass == 2) R.Headers.push_back("x-amz-storage-class: STANDARD_IA");
  }
  R.Body = theStream;
  TMD5Context Md5;
  MD5Init(Md5);
  R.Md5 = theStream ? &Md5 : nullptr;
  Checkpoint("PutS3Object10");

  THttpResponse Reply;
  try {
    Reply = Send(R);
  } catch (const EHttpTransportError& E) {
    FError = {"SOCKET ERROR " + std::to_string(E.SocketCode), E.what()};
    throw EAmazonS3Exception(FError[0] + "\r\n" + FError[1]);
  } catch (const ENetAborted& E) {
    throw EAmazonS3Exception(AnsiString("Operation aborted: ") + E.what());
  } catch (const ENetError& E) {
    throw EAmazonS3Exception(E.what());
  }
  if (Reply.Status != 200) {
    SetError(Reply.Reason.empty() ? "HTTP " + std::to_string(Reply.Status)
                                  : AnsiString(Reply.Reason),
             R.ReplyBody);
    AnsiString Text;
    for (const AnsiString& L : FError)
      Text += (Text.empty() ? "" : "\r\n") + L;
    throw EAmazonS3Exception(Text, R.ReplyBody);
  }

  TMD5Digest Sent{};
  MD5Final(Sent, Md5);
  const AnsiString ETag = R.Reply.Header("ETag");
  if (!ETag.empty()) {
    FMD5Returned = S3Unquoted(ETag);
    // The completion's ETag is that of the whole object, no MD5 of what was
    // sent; every other upload's ETag must be the MD5 of its bytes.
    if (theStream && PartNumber < S3CompletePart && !ServerSideEncryption &&
        !MD5EqualsHex(Sent, FMD5Returned))
      throw EAmazonS3Exception("MD5 Checksum Mismatch After Upload");
  }
  if (const AnsiString Date = R.Reply.Header("Date"); !Date.empty())
    FDateReturned = ParseRFCDate(Date.substr(0, 100));

  if (!theStream) {
    bool Found = false;
    const AnsiString Id = S3Between(R.ReplyBody, "<UploadId>", "</UploadId>", Found);
    if (!Found) throw EAmazonS3Exception("Multipart upload could not be initiated.", R.ReplyBody);
    FUploadID = Id;
  }
  if (EnsureThreadProtocolLog()) {
    AnsiString Lines = "REPLY: " + Reply.Reason;
    for (size_t i = 1; i < Reply.Headers.size(); ++i)
      Lines += "\r\n" + Reply.Headers[i];
    ThreadProtocolLog().Writeln(Lines);
  }
  if (PartNumber == S3CompletePart && (!S3Contains(R.ReplyBody, "<CompleteMultipartUploadResult") ||
                                       S3Contains(R.ReplyBody, "<Error>"))) {
    AnsiString Message = R.ReplyBody;
    if (const size_t M = Message.find("<Message>"); M != AnsiString::npos) {
      Message.erase(0, M + 9);
      if (const size_t E = Message.find("</Message>"); E != AnsiString::npos) Message.erase(E);
    }
    throw EAmazonS3Exception("Multipart upload could not be completed: " + Message, R.ReplyBody);
  }
  FError.clear();
  Checkpoint("PutS3ObjectFINX");
  return true;
}
