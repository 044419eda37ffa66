// Signing of S3 requests: Signature Version 2 (HMAC-SHA1 of a short string
// to sign, Base64) and Version 4 (HMAC-SHA256 of a canonical request with a
// derived signing key), the date text of a request, the region rule that
// asks for Version 4 and the percent-encoder of object names and list
// tokens. Nothing here keeps state; the secret key is never written out.
#pragma once

#include <vector>

#include "SysUtils.h"

// The inputs of one signing.
struct TS3SignInput {
  AnsiString Verb;
  // Always empty here; kept in the string to sign.
  AnsiString ContentMD5;
  // The media type sent with an upload; empty otherwise.
  AnsiString ContentType;
  // The request's date header value (S3DateText).
  AnsiString DateText;
  // Version 2: the "x-amz-" headers, each "name:value" and LF, in
  // ascending name order (S3AmzHeaderBlock).
  AnsiString AmzBlock;
  // The path as sent, percent-encoded, starting with "/"; may carry a query.
  AnsiString Request;
  AnsiString Bucket;
  // Further query items ("name=value" joined by "&", encoded), or empty.
  AnsiString Parameters;
  // Version 4: the header lines ("Name: value") to sign, all of them;
  // signing sorts them by name as they are to be sent.
  std::vector<AnsiString> Headers;
  // The instant of DateText, UTC.
  TDateTime Timestamp = 0;
  // The bucket is in the host name: the path starts below the bucket.
  bool VirtualHost = false;
  // Version 4: lower-case hex SHA-256 of the body.
  AnsiString PayloadHash;
};

// What a signing computed, for the protocol log and the tests.
struct TS3SignTrace {
  AnsiString StringToSign;
  AnsiString CanonicalRequest; // Version 4 only
};

// 'Tue, 06 Mar 2018 14:03:09 +0000' of a UTC date-time.
AnsiString S3DateText(TDateTime Utc);
// '20130524T000000Z' of a UTC date-time.
AnsiString S3IsoBasicTime(TDateTime Utc);

// Byte by byte: "A"-"Z", "a"-"z", "0"-"9", "_", "-", "~", "." stay, "/"
// stays unless EncodeSlash, every other byte becomes "%" and two upper-case
// hex digits (UTF-8 names: one group per byte).
AnsiString S3UriEncode(const AnsiString& Text, bool EncodeSlash);

// True for a region that accepts only Version 4: not empty and none of
// the regions older than that version.
bool S3RegionNeedsSigV4(const AnsiString& Region);

// The Version 2 block of the "x-amz-" lines among Headers: lower-case name,
// ":", the value, LF, in ascending name order.
AnsiString S3AmzHeaderBlock(const std::vector<AnsiString>& Headers);

// The "Authorization: AWS ..." line.
AnsiString S3SignV2(const TS3SignInput& In, const AnsiString& AccessKeyId,
                    const AnsiString& SecretKey, TS3SignTrace* Trace = nullptr);
// The "Authorization: AWS4-HMAC-SHA256 Credential=..." line; In.Headers
// comes back sorted.
AnsiString S3SignV4(TS3SignInput& In, const AnsiString& AccessKeyId, const AnsiString& SecretKey,
                    const AnsiString& Region, TS3SignTrace* Trace = nullptr);
