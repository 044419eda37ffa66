/*
 * Turns calls on the cold-storage service into signed HTTP requests, and computes the dates and
 * tree hashes that go with them. Send is the centre: for each attempt it takes the time, hashes
 * the body, has GlacierSign build the Authorization header and runs the request on an HTTP engine,
 * until a 2xx reply comes or the attempts are used up. Host, region and keys are fields of the
 * client, whose setters call Disconnect before they store a new value. The tree hash functions
 * stand apart from this cycle and read a stream from its current position.
 */
#include "Glacier.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "DateUtils.h"
#include "QVGlobal.h"
#include "QVSHA256Utils.h"
#include "RemotePaths.h"
#include "TextFiles.h"

namespace {

constexpr const char* kApiVersion = "2012-06-01";
// The tree hash is defined over pieces of 1 MiB, so this size is part of the result and no buffer
// size to tune.
constexpr int64_t kChunk = 1048576;

// The table is stored in profiles by index: its order never changes.
const std::pair<const char*, const char*> kRegionTable[] = {
    {"US East (Northern Virginia)", "us-east-1"},
    {"US West (Oregon)", "us-west-2"},
    {"US West (Northern California)", "us-west-1"},
    {"EU (Ireland)", "eu-west-1"},
    {"Asia Pacific (Tokyo)", "ap-northeast-1"},
    {"US East (Ohio)", "us-east-2"},
    {"Canada (Central)", "ca-central-1"},
    {"Asia Pacific (Mumbai)", "ap-south-1"},
    {"Asia Pacific (Soeul)", "ap-northeast-2"},
    {"Asia Pacific (Sydney)", "ap-southeast-2"},
    {"EU (Frankfurt)", "eu-central-1"},
    {"EU (London)", "eu-west-2"},
};

// Reads at most Count digits from Pos and stops early at another character or at the end of the
// text: "12a4" gives 12, and a field that is missing gives 0, not an error.
int Digits(const AnsiString& S, size_t Pos, size_t Count) {
  int V = 0;
  for (size_t i = Pos; i < Pos + Count && i < S.size(); ++i) {
    if (S[i] < '0' || S[i] > '9') return V;
    V = V * 10 + (S[i] - '0');
  }
  return V;
}

// The reply's value of a header, with the status line of the reply.
AnsiString StatusLine(const THttpResponse& R) {
  // The first header line is taken as the status line, without its line end; failing that, one is
  // built from the status and reason. Send looks for "403 Forbidden" and "400 Bad" in this text,
  // so its wording decides whether a request is tried again.
  if (!R.Headers.empty()) {
    AnsiString L = R.Headers.front();
    while (!L.empty() && (L.back() == '\r' || L.back() == '\n'))
      L.pop_back();
    if (!L.empty()) return L;
  }
  return "HTTP/1.1 " + std::to_string(R.Status) + " " + R.Reason;
}

// The service's error code and text from a refusal's JSON body.
AnsiString ServiceErrorText(const std::string& Body) {
  std::string Code, Message;
  // A plain text search, not a JSON parser: it matches only a name followed by a colon and a
  // quoted string without blanks between them. A backslash is dropped and the character after it
  // kept, so an escaped quote does not end the value.
  auto Field = [&Body](const char* Name) {
    const std::string Key = std::string("\"") + Name + "\":\"";
    size_t P = Body.find(Key);
    if (P == std::string::npos) return std::string();
    P += Key.size();
    std::string Out;
    for (; P < Body.size() && Body[P] != '"'; ++P) {
      if (Body[P] == '\\' && P + 1 < Body.size()) ++P;
      Out += Body[P];
    }
    return Out;
  };
  Code = Field("code");
  Message = Field("message");
  if (Message.size() > 300) Message = Message.substr(0, 300) + "...";
  // Without a code nothing is reported, even if a message was found; Send then throws the status
  // line alone.
  if (Code.empty()) return {};
  return Code + (Message.empty() ? "" : ": " + Message);
}

} // namespace

void GlacierProtocolLog(const AnsiString& Line) {
  if (EnsureThreadProtocolLog()) ThreadProtocolLog().Writeln(Line);
}

// ---------------------------------------------------------------------------
// Encoding, dates and signing

AnsiString URIEncode(const AnsiString& Text) {
  // "/" stays as it is, so the separators of a path survive. A "%" is not unreserved and becomes
  // "%25", also when it already belongs to an escape. GlacierSign escapes the "/" in query values
  // itself.
  return PercentEncodeWhere(Text, [](unsigned char C) { return !UrlUnreserved(C) && C != '/'; });
}

// Orders by byte value, as the canonical query needs; the casts matter because a plain char may be
// signed. When one text begins with the other, the shorter comes first: "a" before "ab".
int CompareQueryParams(const AnsiString& A, const AnsiString& B) {
  const size_t N = std::min(A.size(), B.size());
  for (size_t i = 0; i < N; ++i) {
    const auto X = static_cast<unsigned char>(A[i]), Y = static_cast<unsigned char>(B[i]);
    if (X != Y) return X < Y ? -1 : 1;
  }
  if (A.size() == B.size()) return 0;
  return A.size() < B.size() ? -1 : 1;
}

// Gives, for example, "20240305T070809Z"; milliseconds are dropped. The argument must already be
// UTC, as the "Z" is simply appended, and GlacierSign takes the first eight characters as the day
// of the key.
AnsiString DateTimeToISO8601Basic(TDateTime UTC) {
  int Y = 0, Mo = 0, D = 0, H = 0, Mi = 0, S = 0, Ms = 0;
  DecodeDate(UTC, Y, Mo, D);
  DecodeTime(UTC, H, Mi, S, Ms);
  char Buf[32];
  std::snprintf(Buf, sizeof Buf, "%04d%02d%02dT%02d%02d%02dZ", Y, Mo, D, H, Mi, S);
  return Buf;
}

// Expects year, month and day at fixed places, as in "2024-03-05", and ignores what follows. One
// leading "-" is skipped; a date that cannot be encoded gives 0.
TDateTime ISO8601ToDate(const AnsiString& Text) {
  AnsiString S = Text;
  if (!S.empty() && S[0] == '-') S.erase(0, 1);
  TDateTime R = 0;
  if (!TryEncodeDate(Digits(S, 0, 4), Digits(S, 5, 2), Digits(S, 8, 2), R)) return 0;
  return R;
}

// Returns UTC when the text carries an offset or "Z"; without a "T" it is the date alone, at
// midnight. A TDateTime counts days, hence the divisions by 86400 seconds and 1440 minutes.
TDateTime ISO8601ToDateTime(const AnsiString& Text) {
  TDateTime R = ISO8601ToDate(Text);
  const size_t T = Text.find('T');
  if (T == AnsiString::npos) return R;
  AnsiString S = Text.substr(T + 1);
  int H = Digits(S, 0, 2);
  const int Mi = Digits(S, 3, 2), Se = Digits(S, 6, 2);
  // Hour 24 is the midnight that ends the day: "2024-03-05T24:00:00Z" becomes 2024-03-06 00:00:00.
  if (H == 24) {
    H = 0;
    R += 1;
  }
  R += (H * 3600.0 + Mi * 60.0 + Se) / 86400.0;
  // Cuts off "HH:MM:SS", so that S now starts with the fraction, the offset or "Z", where the next
  // two tests look.
  S.erase(0, std::min<size_t>(8, S.size()));
  if (!S.empty() && S[0] == '.') {
    size_t i = 1;
    while (i < S.size() && S[i] >= '0' && S[i] <= '9')
      ++i;
    if (i > 1) R += std::stod("0." + S.substr(1, i - 1)) / 86400.0;
    S.erase(0, i);
  }
  if (!S.empty() && (S[0] == '+' || S[0] == '-')) {
    const double Offset = (Digits(S, 1, 2) * 60.0 + Digits(S, 4, 2)) / 1440.0;
    // The sign is turned round to get back to UTC: 10:00:00+02:00 is 08:00, and 10:00:00-02:00 is
    // 12:00.
    R += S[0] == '-' ? Offset : -Offset;
  }
  return R;
}

// Signs by AWS Signature Version 4: the canonical request is hashed into the string to sign, which
// is signed with a key derived for one day, region and service. Host, AmzDate and the content hash
// must be the very values sent as headers, or the service computes another signature. An empty
// ContentSha256 leaves that header out of the signature.
TGlacierSignature GlacierSign(const AnsiString& Method, const AnsiString& PathAndQuery,
                              const AnsiString& Host, const AnsiString& AmzDate,
                              const AnsiString& ContentSha256, const AnsiString& PayloadHash,
                              const AnsiString& AccessKeyID, const AnsiString& SecretAccessKey,
                              const AnsiString& Region) {
  const size_t Q = PathAndQuery.find('?');
  const AnsiString Path = PathAndQuery.substr(0, Q);
  AnsiString Query;
  if (Q != AnsiString::npos) {
    std::vector<AnsiString> Items;
    const AnsiString Rest = PathAndQuery.substr(Q + 1);
    size_t From = 0;
    // Splits at "&", and "<=" lets an empty last item through. Each item gets a "=", even without
    // a value, and the items are sorted afterwards: "b=2&a" becomes "a=&b=2".
    while (From <= Rest.size()) {
      size_t Amp = Rest.find('&', From);
      if (Amp == AnsiString::npos) Amp = Rest.size();
      const AnsiString Item = Rest.substr(From, Amp - From);
      const size_t Eq = Item.find('=');
      AnsiString Value = URIEncode(Eq == AnsiString::npos ? AnsiString() : Item.substr(Eq + 1));
      for (size_t P; (P = Value.find('/')) != AnsiString::npos;)
        Value.replace(P, 1, "%2F");
      Items.push_back(URIEncode(Item.substr(0, Eq)) + "=" + Value);
      From = Amp + 1;
    }
    std::sort(Items.begin(), Items.end(), [](const AnsiString& A, const AnsiString& B) {
      return CompareQueryParams(A, B) < 0;
    });
    for (size_t i = 0; i < Items.size(); ++i)
      Query += (i ? "&" : "") + Items[i];
  }
  const bool WithContent = !ContentSha256.empty();
  // The header lines must stand in alphabetical order, and the list in Signed must name the same
  // headers in the same order.
  AnsiString Headers = "host:" + Host;
  if (WithContent) Headers += "\nx-amz-content-sha256:" + ContentSha256;
  Headers += "\nx-amz-date:" + AmzDate + "\nx-amz-glacier-version:" + kApiVersion;
  const AnsiString Signed = WithContent
                                ? "host;x-amz-content-sha256;x-amz-date;x-amz-glacier-version"
                                : "host;x-amz-date;x-amz-glacier-version";
  TGlacierSignature S;
  // An empty path is signed as "/". The two line breaks after the headers are the end of the last
  // header line and the blank line the format asks for.
  S.CanonicalRequest = Method + "\n" + (Path.empty() ? AnsiString("/") : URIEncode(Path)) + "\n" +
                       Query + "\n" + Headers + "\n\n" + Signed + "\n" + PayloadHash;
  const AnsiString Stamp = AmzDate.substr(0, 8);
  const AnsiString Scope = Stamp + "/" + Region + "/glacier/aws4_request";
  S.StringToSign =
      "AWS4-HMAC-SHA256\n" + AmzDate + "\n" + Scope + "\n" + SHA256HexOfText(S.CanonicalRequest);
  // Each HMAC result is the key of the next step, so the order of day, region, service and closing
  // word is fixed.
  TBytes Key = HMACSHA256WithTextKey("AWS4" + SecretAccessKey, Stamp);
  Key = HMACSHA256WithKey(Key, Region);
  Key = HMACSHA256WithKey(Key, "glacier");
  Key = HMACSHA256WithKey(Key, "aws4_request");
  if (Key.empty()) throw Exception("SHA256 error, DerivedKey is empty");
  S.Authorization = "AWS4-HMAC-SHA256 Credential=" + AccessKeyID + "/" + Scope +
                    ",SignedHeaders=" + Signed + ",Signature=" + HMACSHA256Hex(Key, S.StringToSign);
  return S;
}

// ---------------------------------------------------------------------------
// Tree hash

std::vector<TBytes> TreeHashChunkHashes(TStream* Stream) {
  // One SHA-256 per piece of 1 MiB, the last piece being as long as what is left: 2.5 MiB give
  // three hashes. The stream is not rewound first, so the caller sets where hashing starts.
  std::vector<TBytes> Hashes;
  TBytes Buf(kChunk);
  for (;;) {
    int32_t Got = 0;
    // Read may return less than asked for, so a piece is filled up before it is hashed; otherwise
    // the hashes would depend on how the stream delivers its data.
    while (Got < kChunk) {
      const int32_t N = Stream->Read(Buf.data() + Got, static_cast<int32_t>(kChunk - Got));
      if (N <= 0) break;
      Got += N;
    }
    // After exactly 2 MiB the third round reads nothing and ends here without an extra hash. An
    // empty stream still gets one, the hash of no bytes.
    if (Got == 0 && !Hashes.empty()) break;
    Hashes.push_back(SHA256OfBytes(TBytes(Buf.begin(), Buf.begin() + Got)));
    if (Got < kChunk) break;
  }
  return Hashes;
}

TBytes TreeHashCombine(std::vector<TBytes> Hashes) {
  if (Hashes.empty()) return SHA256OfBytes({});
  while (Hashes.size() > 1) {
    std::vector<TBytes> Level;
    for (size_t i = 0; i < Hashes.size(); i += 2) {
      // An odd hash at the end of a level moves up unchanged, not hashed again. Five hashes become
      // three, then two, then one, with the fifth joined only in the last step.
      if (i + 1 == Hashes.size()) {
        Level.push_back(std::move(Hashes[i]));
        continue;
      }
      TBytes Pair = Hashes[i];
      Pair.insert(Pair.end(), Hashes[i + 1].begin(), Hashes[i + 1].end());
      Level.push_back(SHA256OfBytes(Pair));
    }
    Hashes = std::move(Level);
  }
  return Hashes.front();
}

TBytes TreeHashOfStream(TStream* Stream) {
  return TreeHashCombine(TreeHashChunkHashes(Stream));
}

AnsiString TreeHashHexOfStream(TStream* Stream) {
  return BytesToHexLower(TreeHashOfStream(Stream));
}

// ---------------------------------------------------------------------------
// The client and its request cycle

TGlacier::TGlacier() {
  // Both lists are filled in step, so that one region index picks the display name and the code
  // used in host and signature.
  for (const auto& [Name, Code] : kRegionTable) {
    FRegions.emplace_back(Name);
    FEndPoints.emplace_back(Code);
  }
  FHttp.Settings().TimeoutMs = 30000;
}

TGlacier::~TGlacier() = default;

void TGlacier::SetAccessKeyID(const AnsiString& V) {
  Disconnect();
  FAccessKeyID = V;
}

void TGlacier::SetSecretAccessKey(const AnsiString& V) {
  Disconnect();
  FSecretAccessKey = V;
}

void TGlacier::SetCurrentRegionIndex(int Index) {
  // Tested before Disconnect, so that a bad index leaves the connection and the current region as
  // they were.
  if (Index < 0 || Index >= static_cast<int>(FEndPoints.size()))
    throw Exception("Region index out of bounds");
  Disconnect();
  FCurrentRegionIndex = static_cast<uint8_t>(Index);
}

void TGlacier::SetEndpoint(const TGlacierEndpoint& E) {
  Disconnect();
  FEndpoint = E;
}

// The result goes into both the URL and the signed host header. The port is added only when it is
// set and is not the scheme's default: http with 8080 adds ":8080", https with 443 adds nothing.
// An endpoint's own host replaces the region's, but the region still enters the signature.
AnsiString TGlacier::RequestHost() const {
  AnsiString Host = FEndpoint.Host.empty()
                        ? "glacier." + FEndPoints[FCurrentRegionIndex] + ".amazonaws.com"
                        : FEndpoint.Host;
  const uint16_t Default = FEndpoint.Scheme == "http" ? 80 : 443;
  if (FEndpoint.Port && FEndpoint.Port != Default) Host += ":" + std::to_string(FEndpoint.Port);
  return Host;
}

// Reaches only the client's own engine. A Send that runs on another engine is stopped through its
// Cancel flag or its progress event.
void TGlacier::Abort() {
  FHttp.Abort();
}

void TGlacier::ResetAbort() {
  FHttp.ResetAbort();
}

void TGlacier::CheckConnected() const {
  if (!FConnected) throw Exception("Not connected");
}

void TGlacier::CheckVault(const TVault* Vault) {
  if (!Vault || Vault->VaultName.empty()) throw Exception("Vault name missing");
}

// Returns only for a 2xx status and throws otherwise. A 400, a 403 or an aborted engine ends it at
// once; other statuses, 404 included, are tried again up to Max, so a caller that expects one of
// them can set R.Attempts to 1.
TGlacier::TReply TGlacier::Send(THttpEngine& Engine, TRequest& R,
                                const TTransferProgressEvent& Progress, TObject* Sender,
                                const std::atomic<bool>* Cancel) {
  const int Max = R.Attempts > 0 ? R.Attempts : (MaxRetries < 1 ? 5 : MaxRetries);
  // Each attempt writes from this position again, so the bytes of a broken download are
  // overwritten and not followed by a second copy.
  const int64_t SinkStart = R.Sink ? R.Sink->Position() : 0;
  for (int Attempt = 1;; ++Attempt) {
    TReply Reply;
    bool Cancelled = false;
    try {
      // Taken anew for each attempt, because the signature covers the time and the service refuses
      // one that is too old.
      const AnsiString AmzDate = DateTimeToISO8601Basic(NowUTC());
      const AnsiString Host = RequestHost();
      AnsiString Payload = SHA256HexOfText("");
      if (R.Body) {
        // The whole body is hashed from its start, wherever the caller left it, and then rewound,
        // since the engine reads the same stream for sending.
        R.Body->SetPosition(0);
        Payload = SHA256HexOfStream(R.Body);
        R.Body->SetPosition(0);
      }
      AnsiString ContentSha;
      if (R.IncludeContentHash)
        for (const std::string& H : R.Headers)
          if (H.rfind("x-amz-content-sha256: ", 0) == 0) ContentSha = H.substr(22);
      const TGlacierSignature Sig =
          GlacierSign(R.Method, R.Path, Host, AmzDate, ContentSha, Payload, FAccessKeyID,
                      FSecretAccessKey, FEndPoints[FCurrentRegionIndex]);
      if (EnsureThreadProtocolLog()) {
        ThreadProtocolLog().Writeln("StringToSign=\"" + Sig.StringToSign + "\"");
        ThreadProtocolLog().Writeln(AnsiString());
      }
      THttpRequest Q;
      Q.Method = R.Method;
      Q.Url = FEndpoint.Scheme + "://" + Host + R.Path;
      Q.Headers = {"Accept: text/html, */*", "x-amz-date: " + AmzDate,
                   std::string("x-amz-glacier-version: ") + kApiVersion};
      Q.Headers.insert(Q.Headers.end(), R.Headers.begin(), R.Headers.end());
      Q.Headers.push_back("Authorization: " + Sig.Authorization);
      if (!R.ContentType.empty()) Q.Headers.push_back("Content-Type: " + R.ContentType);
      if (!R.Range.empty()) Q.Headers.push_back("Range: " + R.Range);
      if (R.Method == "POST" || R.Method == "PUT") {
        TStream* B = R.Body;
        Q.Body.Size = B ? B->Size() : 0;
        Q.Body.Read = [B](char* Buf, size_t Len) -> size_t {
          if (!B) return 0;
          const int32_t N = B->Read(Buf, static_cast<int32_t>(std::min<size_t>(Len, 1 << 30)));
          return N > 0 ? static_cast<size_t>(N) : 0;
        };
        Q.Body.Rewind = [B]() {
          if (B) B->SetPosition(0);
          return true;
        };
      }
      TStream* Sink = R.Sink;
      long Status = 0;
      // Notes the status before the body arrives; the sink below needs it to tell a success from a
      // refusal.
      Q.WantBody = [&Status](long S) {
        Status = S;
        return true;
      };
      // A success's bytes go to the caller's stream; a refusal's are kept
      // for its message.
      Q.Sink = [&Reply, &Status, Sink](const char* Data, size_t Len) {
        // Without a caller's stream a success's body is collected in Reply.Body too. Collecting
        // stops once 1 MiB is reached, while the rest is still accepted so that the transfer can
        // end normally.
        if (Sink && Status / 100 == 2) {
          Sink->WriteBuffer(Data, static_cast<int32_t>(Len));
        } else if (Reply.Body.size() < (1u << 20)) {
          Reply.Body.append(Data, Len);
        }
        return true;
      };
      Engine.SetProgress(
          [&, Sender](int64_t UpNow, int64_t UpTotal, int64_t DownNow, int64_t DownTotal) {
            bool Stop = Cancel && Cancel->load();
            if (Progress && UpTotal > 0 && R.Body) Progress(Sender, UpNow, UpTotal, Stop);
            if (Progress && DownTotal > 0 && R.Sink) Progress(Sender, DownNow, DownTotal, Stop);
            // Cancelled makes the abort happen once and tells the handlers below that this
            // transfer was stopped by its caller, not by a network error.
            if (Stop && !Cancelled) {
              Cancelled = true;
              Engine.Abort();
            }
          });
      if (Sink) Sink->SetPosition(SinkStart);
      THttpResponse Resp = Engine.Perform(Q);
      // The callback refers to local variables of this attempt, so it is removed on the way out,
      // here and in each handler.
      Engine.SetProgress(nullptr);
      Reply.Response = Resp;
      if (Resp.Status / 100 == 2) return Reply;
      AnsiString Msg = StatusLine(Resp);
      const AnsiString Service = ServiceErrorText(Reply.Body);
      if (!Service.empty()) Msg += ": " + Service;
      throw EGlacierError(Msg, Resp.Status);
    } catch (const Exception& E) {
      Engine.SetProgress(nullptr);
      // Comes before the retry rules, since a cancelled transfer must not start again. The abort
      // was raised on the engine only to stop this transfer, so it is cleared and the engine can
      // serve the next one.
      if (Cancelled || (Cancel && Cancel->load())) {
        Engine.ResetAbort();
        throw EGlacierError("Transfer cancelled", 0);
      }
      const AnsiString Msg = E.what();
      GlacierProtocolLog("DoRequest Exception: " + Msg);
      if (Msg.find("403 Forbidden") != AnsiString::npos ||
          Msg.find("400 Bad") != AnsiString::npos || Engine.Aborted()) {
        GlacierProtocolLog("Re-raising.");
        throw;
      }
      // Attempt counts from 1: with Max at 5 the fifth failure is thrown.
      if (Attempt + 1 > Max) {
        GlacierProtocolLog("Re-raising after too many attempts");
        throw;
      }
      GlacierProtocolLog("Retrying as attempt #" + std::to_string(Attempt + 1));
    } catch (const ENetCertificateRefused& E) {
      Engine.SetProgress(nullptr);
      throw EGlacierError(E.what(), 0);
    } catch (const std::exception& E) {
      Engine.SetProgress(nullptr);
      if (Cancelled || (Cancel && Cancel->load())) {
        Engine.ResetAbort();
        throw EGlacierError("Transfer cancelled", 0);
      }
      GlacierProtocolLog(std::string("DoRequest Exception: ") + E.what());
      if (Engine.Aborted() || Attempt + 1 > Max) {
        GlacierProtocolLog("Re-raising after too many attempts");
        // Errors from below HTTP are passed on as EGlacierError as well, with 0 in place of an
        // HTTP status.
        throw EGlacierError(E.what(), 0);
      }
      GlacierProtocolLog("Retrying as attempt #" + std::to_string(Attempt + 1));
    }
    // Bounded, and an abort ends the wait.
    const auto Until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(Attempt * RetryStepMs);
    // The wait grows by RetryStepMs with each attempt and is slept in slices of 10 ms, so an abort
    // or a cancel is noticed quickly.
    while (std::chrono::steady_clock::now() < Until) {
      if (Engine.Aborted() || (Cancel && Cancel->load())) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

TGlacier::TReply TGlacier::Simple(const std::string& Method, const std::string& Path,
                                  std::vector<std::string> Headers, TStream* Body) {
  TRequest R;
  R.Method = Method;
  R.Path = Path;
  R.Headers = std::move(Headers);
  R.Body = Body;
  // Runs on the client's own engine without progress or Cancel flag, so Abort is the way to stop
  // it. Without a Sink the reply's text is in the returned Body.
  return Send(FHttp, R, nullptr, this);
}
