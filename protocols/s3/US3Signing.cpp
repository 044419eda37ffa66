#include "US3Signing.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdio>

#include "DateUtils.h"
#include "IEDproc.h"
#include "QVAnsiStrings.h"
#include "QVSHA256Utils.h"
#include "RemotePaths.h"

namespace {

const char* const S3DayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const S3MonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct TS3DateParts {
  int Year, Month, Day, Hour, Min, Sec, MSec;
};

TS3DateParts S3DateParts(TDateTime Utc) {
  TS3DateParts P{};
  DecodeDateTime(Utc, P.Year, P.Month, P.Day, P.Hour, P.Min, P.Sec, P.MSec);
  return P;
}

// Trimmed, and each run of blanks inside made one blank, as the canonical
// header value wants it.
AnsiString S3CanonicalValue(const AnsiString& V) {
  const AnsiString T = TrimAnsi(V);
  AnsiString R;
  R.reserve(T.size());
  for (char C : T)
    if (C != ' ' || R.empty() || R.back() != ' ') R += C;
  return R;
}

struct TS3Header {
  AnsiString Name, Value, Line;
};

TS3Header S3SplitHeader(const AnsiString& Line) {
  const size_t Colon = Line.find(':');
  TS3Header H;
  H.Line = Line;
  H.Name = AnsiLowerCaseASCII(TrimAnsi(Line.substr(0, Colon)));
  H.Value = Colon == AnsiString::npos ? AnsiString() : S3CanonicalValue(Line.substr(Colon + 1));
  return H;
}

// Stable by lower-case name, so that a name that is the start of another
// comes first, as the canonical request wants.
std::vector<TS3Header> S3SortedHeaders(const std::vector<AnsiString>& Lines) {
  std::vector<TS3Header> Hs;
  Hs.reserve(Lines.size());
  for (const AnsiString& L : Lines)
    Hs.push_back(S3SplitHeader(L));
  std::stable_sort(Hs.begin(), Hs.end(),
                   [](const TS3Header& A, const TS3Header& B) { return A.Name < B.Name; });
  return Hs;
}

TBytes S3Bytes(const AnsiString& S) {
  return TBytes(S.begin(), S.end());
}

AnsiString S3HmacSha1Base64(const AnsiString& Key, const AnsiString& Data) {
  unsigned char Out[EVP_MAX_MD_SIZE];
  unsigned int Len = 0;
  static const unsigned char NoByte = 0;
  if (!HMAC(EVP_sha1(), Key.empty() ? &NoByte : reinterpret_cast<const unsigned char*>(Key.data()),
            static_cast<int>(Key.size()), reinterpret_cast<const unsigned char*>(Data.data()),
            Data.size(), Out, &Len))
    throw Exception("OpenSSL missing");
  return Base64EncodeBuffer(Out, static_cast<int32_t>(Len));
}

// The canonical query: the items of Parameters and of the request's own
// query, each with "=", sorted by name.
AnsiString S3CanonicalQuery(AnsiString Parameters) {
  if (!Parameters.empty() && (Parameters[0] == '?' || Parameters[0] == '&')) Parameters.erase(0, 1);
  std::vector<AnsiString> Items;
  size_t Start = 0;
  while (Start <= Parameters.size() && !Parameters.empty()) {
    const size_t Amp = Parameters.find('&', Start);
    AnsiString Item = Parameters.substr(Start, Amp == AnsiString::npos ? Amp : Amp - Start);
    if (!Item.empty()) {
      if (Item.find('=') == AnsiString::npos) Item += '=';
      Items.push_back(Item);
    }
    if (Amp == AnsiString::npos) break;
    Start = Amp + 1;
  }
  const auto Name = [](const AnsiString& I) { return I.substr(0, I.find('=')); };
  std::stable_sort(Items.begin(), Items.end(), [&](const AnsiString& A, const AnsiString& B) {
    return Name(A) != Name(B) ? Name(A) < Name(B) : A < B;
  });
  AnsiString Q;
  for (const AnsiString& I : Items)
    Q += (Q.empty() ? "" : "&") + I;
  return Q;
}

} // namespace

AnsiString S3DateText(TDateTime Utc) {
  const TS3DateParts P = S3DateParts(Utc);
  char Buf[64];
  std::snprintf(Buf, sizeof Buf, "%s, %02d %s %04d %02d:%02d:%02d +0000",
                S3DayNames[(DayOfWeek(Utc) + 6) % 7], P.Day, S3MonthNames[(P.Month + 11) % 12],
                P.Year, P.Hour, P.Min, P.Sec);
  return Buf;
}

AnsiString S3IsoBasicTime(TDateTime Utc) {
  const TS3DateParts P = S3DateParts(Utc);
  char Buf[32];
  std::snprintf(Buf, sizeof Buf, "%04d%02d%02dT%02d%02d%02dZ", P.Year, P.Month, P.Day, P.Hour,
                P.Min, P.Sec);
  return Buf;
}

AnsiString S3UriEncode(const AnsiString& Text, bool EncodeSlash) {
  if (EncodeSlash)
    return PercentEncodeWhere(Text, [](unsigned char C) { return !UrlUnreserved(C); });
  return PercentEncodeWhere(Text, [](unsigned char C) { return !UrlUnreserved(C) && C != '/'; });
}

bool S3RegionNeedsSigV4(const AnsiString& Region) {
  static const char* const Old[] = {"us-east-1",      "us-west-1",      "us-west-2",
                                    "eu-west-1",      "ap-southeast-1", "ap-southeast-2",
                                    "ap-northeast-1", "sa-east-1"};
  if (Region.empty()) return false;
  return std::none_of(std::begin(Old), std::end(Old), [&](const char* R) { return Region == R; });
}

AnsiString S3AmzHeaderBlock(const std::vector<AnsiString>& Headers) {
  AnsiString Block;
  for (const TS3Header& H : S3SortedHeaders(Headers))
    if (H.Name.compare(0, 6, "x-amz-") == 0) Block += H.Name + ":" + H.Value + "\n";
  return Block;
}

AnsiString S3SignV2(const TS3SignInput& In, const AnsiString& AccessKeyId,
                    const AnsiString& SecretKey, TS3SignTrace* Trace) {
  AnsiString Resource = In.Request;
  if (In.VirtualHost && !In.Bucket.empty()) {
    if (In.Request.empty())
      Resource = "/" + In.Bucket + "/";
    else if (In.Request[0] == '/')
      Resource = "/" + In.Bucket + In.Request;
    else
      Resource = "/" + In.Bucket + "/" + In.Request;
  }
  // With an "x-amz-date" header the server takes the time from it, and
  // the date line stays empty.
  const bool AmzDate = In.AmzBlock.compare(0, 11, "x-amz-date:") == 0 ||
                       In.AmzBlock.find("\nx-amz-date:") != AnsiString::npos;
  const AnsiString StringToSign = In.Verb + "\n" + In.ContentMD5 + "\n" + In.ContentType + "\n" +
                                  (AmzDate ? AnsiString() : In.DateText) + "\n" + In.AmzBlock +
                                  Resource;
  if (Trace) Trace->StringToSign = StringToSign;
  return "Authorization: AWS " + AccessKeyId + ":" + S3HmacSha1Base64(SecretKey, StringToSign);
}

AnsiString S3SignV4(TS3SignInput& In, const AnsiString& AccessKeyId, const AnsiString& SecretKey,
                    const AnsiString& Region, TS3SignTrace* Trace) {
  const std::vector<TS3Header> Hs = S3SortedHeaders(In.Headers);
  In.Headers.clear();
  AnsiString HeaderBlock, Signed;
  for (const TS3Header& H : Hs) {
    In.Headers.push_back(H.Line);
    HeaderBlock += H.Name + ":" + H.Value + "\n";
    Signed += (Signed.empty() ? "" : ";") + H.Name;
  }

  AnsiString Path = In.Request, Parameters = In.Parameters;
  if (const size_t Q = Path.find('?'); Q != AnsiString::npos) {
    Parameters += "&" + Path.substr(Q + 1);
    Path.erase(Q);
  }
  if (Path.empty()) Path = "/";

  const AnsiString Canonical = In.Verb + "\n" + Path + "\n" + S3CanonicalQuery(Parameters) + "\n" +
                               HeaderBlock + "\n" + Signed + "\n" + In.PayloadHash;
  const AnsiString DateStamp = S3IsoBasicTime(In.Timestamp).substr(0, 8);
  const AnsiString Scope = DateStamp + "/" + Region + "/s3/aws4_request";
  // The second line is the instant in ISO basic form, whatever form the
  // request's own date header has: the published examples sign so.
  const AnsiString StringToSign = "AWS4-HMAC-SHA256\n" + S3IsoBasicTime(In.Timestamp) + "\n" +
                                  Scope + "\n" + SHA256HexOfText(Canonical);
  if (Trace) {
    Trace->CanonicalRequest = Canonical;
    Trace->StringToSign = StringToSign;
  }

  const TBytes KDate = HMACSHA256WithKey(S3Bytes("AWS4" + SecretKey), DateStamp);
  const TBytes KRegion = HMACSHA256WithKey(KDate, Region);
  const TBytes KService = HMACSHA256WithKey(KRegion, "s3");
  const TBytes KSigning = HMACSHA256WithKey(KService, "aws4_request");
  return "Authorization: AWS4-HMAC-SHA256 Credential=" + AccessKeyId + "/" + Scope +
         ",SignedHeaders=" + Signed + ",Signature=" + HMACSHA256Hex(KSigning, StringToSign);
}
