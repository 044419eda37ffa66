// The REST client of Amazon S3 and S3-compatible servers: buckets listed,
// created and deleted; objects listed page by page, read whole or by range,
// sized, checksummed by their ETags, copied, deleted and uploaded in one
// request or as a multipart upload. Each request is signed (Version 2 or 4,
// US3Signing.h) and sent through one HTTP engine per client, so that the
// connection is kept from request to request. Object names, prefixes and
// list tokens arrive percent-encoded (S3UriEncode); bucket names as they
// are. Failures raise EAmazonS3Exception. A client serves one thread at a
// time; only Abort may come from another thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "Classes.h"
#include "QVGlobal.h"
#include "SysUtils.h"

class THttpEngine;
struct THttpResponse;

// The failure of an S3 request. The message is the server's reason phrase
// ("Not Found", "Forbidden", ...) or the client's own text; "Continue"
// reads "COMMUNICATION PROBLEM". With the thread's protocol log open the
// message and, when given, the reply's body are written to it.
class EAmazonS3Exception : public QVException {
public:
  explicit EAmazonS3Exception(const AnsiString& Msg, const AnsiString& ReplyBody = AnsiString(),
                              bool Echo = true);

protected:
  EAmazonS3Exception(const UnicodeString& Msg, QVNoEcho Tag) : QVException(Msg, Tag) {}
};

// The location a bucket is created in, and the region each one names.
enum TBucketLocation : uint8_t {
  blStandard,
  blUSEast2,
  blUSWest,
  blUSWest2,
  blCanada,
  blEuropeWest,
  blLondon,
  blFrankfurt,
  blAsia,
  blAsia2,
  blAsia3,
  blKorea,
  blMumbai,
  blSouthAmerica,
  blChinaBejing,
};
// Empty for blStandard.
AnsiString BucketLocationRegion(TBucketLocation Location);

// Byte counts as the body moves: what went out (upload) or came in
// (download) since the last call.
enum class TS3Transfer : uint8_t { Read, Write };
using TS3ProgressEvent = std::function<void(TS3Transfer Direction, int64_t Bytes)>;

// Amazon's own endpoints and domains.
inline constexpr const char* S3DefaultEndpoint = "s3.amazonaws.com";
inline constexpr const char* S3AccelerationEndpoint = "s3-accelerate.amazonaws.com";
inline constexpr const char* S3AmazonDomain = "amazonaws.com";
inline constexpr const char* S3ChinaDomain = "amazonaws.com.cn";

// Part numbers of PutS3Object: 0 a whole object (or, without a stream, the
// start of a multipart upload), 1 .. S3CompletePart - 1 a part, and
// S3CompletePart the completion with the part list as the stream.
constexpr int32_t S3CompletePart = 2147483647;

class TS3Storage {
public:
  TS3Storage(const AnsiString& PublicKey, const AnsiString& PrivateKey);
  ~TS3Storage();
  TS3Storage(const TS3Storage&) = delete;
  TS3Storage& operator=(const TS3Storage&) = delete;

  // ---- settings ----
  const AnsiString& PublicKey() const { return FPublicKey; }
  void SetPublicKey(const AnsiString& V) { FPublicKey = V; }
  void SetPrivateKey(const AnsiString& V) { FPrivateKey = V; }
  // The endpoint: "host" or "host:port"; Amazon's default endpoint after
  // construction. Plain http only when UseSSL is switched off.
  const AnsiString& Host() const { return FHost; }
  void SetHost(const AnsiString& V) { FHost = V; }
  bool UseSSL() const { return FHttpPrefix == "https://"; }
  void SetUseSSL(bool V) { FHttpPrefix = V ? "https://" : "http://"; }
  // A server of its own (Host) that speaks Amazon's protocol in full: the
  // signature version follows the region and multipart uploads are used as
  // for Amazon, but buckets are always addressed in the path.
  bool AmazonCompatible() const { return FAmazonCompatible; }
  void SetAmazonCompatible(bool V) { FAmazonCompatible = V; }
  const AnsiString& Region() const { return FRegion; }
  void SetRegion(const AnsiString& V) { FRegion = V; }
  bool SigV4() const { return FSigV4; }
  void SetSigV4(bool V) { FSigV4 = V; }
  // Milliseconds for connecting and for any wait for a byte.
  int32_t Timeout() const { return FTimeout; }
  void SetTimeout(int32_t Milliseconds) { FTimeout = Milliseconds; }
  // Bytes per second; 0: none.
  int64_t RecvBytesPerSec = 0, SendBytesPerSec = 0;
  AnsiString ProxyHost, ProxyPort, ProxyUser, ProxyPass;
  // PEM file of the CAs to trust; empty: the system's.
  AnsiString CaFile;
  bool TransferAcceleration = false;
  // Kept for the profile's setting; requests always go through the engine.
  bool UseCIS = false;
  // "AES256" or "aws:kms" (read from the program settings at construction)
  // and the KMS key id sent with "aws:kms".
  AnsiString SSEType, SSEKMSid;
  // A "SLOW DOWN" reply is repeated after SlowDownWaitMs, doubling up to
  // eight times that, at most SlowDownRepeats times; then it fails.
  int32_t SlowDownWaitMs = 500;
  int32_t SlowDownRepeats = 8;
  TS3ProgressEvent OnProgress;

  // ---- results ----
  // The last failure: "Http Result: " + reason phrase, then the reply's lines.
  const std::vector<AnsiString>& Error() const { return FError; }
  // ETag of the last upload or GetS3MD5, without quotation marks.
  const AnsiString& MD5Returned() const { return FMD5Returned; }
  // The server's "Date" of the last successful upload, UTC; 0 when none.
  TDateTime DateReturned() const { return FDateReturned; }
  // The multipart upload under way; copied into each part's client.
  const AnsiString& UploadID() const { return FUploadID; }
  void SetUploadID(const AnsiString& V) { FUploadID = V; }

  // ---- buckets ----
  // The XML list of buckets into Dest (position 0 afterwards).
  bool ListBuckets(TStream* Dest);
  bool CreateBucket(const AnsiString& BucketName, TBucketLocation Location);
  bool DeleteBucket(const AnsiString& BucketName);

  // ---- objects ----
  // One page of the listing (XML) into Dest: From is the continuation token
  // (UseNewListing) or the marker, Prefix the key prefix (both encoded with
  // their slashes); MaxKeys 0: the server's page size; Recursive false lists
  // one level (delimiter "/").
  bool ListBucketItems(const AnsiString& BucketName, TStream* Dest, const AnsiString& From,
                       const AnsiString& Prefix, int32_t MaxKeys, bool Recursive,
                       bool UseNewListing);
  // The object's bytes into Dest; with RangeLength >= 0 only RangeLength
  // bytes from RangeStart. An error reply's body never reaches Dest.
  bool GetS3Object(const AnsiString& BucketName, const AnsiString& ObjectName, TStream* Dest,
                   int64_t RangeStart = 0, int64_t RangeLength = -1);
  // HEAD: the ETag into MD5Returned.
  bool GetS3MD5(const AnsiString& BucketName, const AnsiString& ObjectName);
  // HEAD: the size (-1 without "Content-Length") and the "Last-Modified" text.
  bool GetS3SizeAndDate(const AnsiString& BucketName, const AnsiString& ObjectName,
                        int64_t& theSize, AnsiString& theDate);
  // True on status 204. ObjectName may carry "?uploadId=" + id: that aborts
  // the multipart upload. An empty name deletes the bucket.
  bool DeleteS3Object(const AnsiString& BucketName, const AnsiString& ObjectName);
  // Aborts the multipart upload UploadID of ObjectName (encoded); the
  // server's status, which is 204 when done and 404 when no such upload is
  // pending.
  int32_t AbortMultipartUpload(const AnsiString& BucketName, const AnsiString& ObjectName,
                               const AnsiString& UploadID);
  // A copy into the bucket, done by the server; the source in SourceBucket
  // (empty: the same bucket).
  bool CopyS3Object(const AnsiString& BucketName, const AnsiString& ObjectName,
                    const AnsiString& DestinationName, bool ServerSideEncryption,
                    const AnsiString& SourceBucket = AnsiString());
  // See S3CompletePart for PartNumber. The stream is read from its start and
  // stays the caller's. Every failure raises; an upload whose ETag is not
  // the MD5 of the bytes sent raises "MD5 Checksum Mismatch After Upload".
  bool PutS3Object(const AnsiString& BucketName, const AnsiString& ObjectName, TStream* theStream,
                   bool isBinary, bool isPublic, bool OwnerFullControl, int32_t StorageClass,
                   bool ServerSideEncryption, int32_t PartNumber);
  // The pending multipart uploads of the bucket (XML) into Dest.
  bool ListMultipartUploads(const AnsiString& BucketName, TStream* Dest,
                            const AnsiString& Prefix = AnsiString());

  // ---- from any thread ----
  // Ends the request under way at once; every request fails until ResetAbort.
  void Abort();
  void ResetAbort();
  bool NowTransferringData() const { return FTransferring.load(); }

  // ---- rules ----
  bool IsAmazonItself() const;
  bool CanUseNewSyntaxForBucket(const AnsiString& BucketName) const;
  bool RegionNeedsSigV4() const;
  // Requests and connections of this client's engine.
  int64_t RequestsSent() const;
  int64_t ConnectionsOpened() const;

  struct TRequest;

private:
  THttpResponse Send(TRequest& R);
  THttpResponse SendChecked(TRequest& R);
  bool RunCycle(TRequest& R);
  void CheckBucketRegion(const AnsiString& BucketName);
  void SaveKnownBucket(const AnsiString& BucketName);
  bool HandleBucketRegionInResult(bool Result, bool& NeedRetry, const AnsiString& BucketName,
                                  bool RaiseX, const THttpResponse& Reply, const AnsiString& Body,
                                  int32_t& SlowDowns);
  void SetError(const AnsiString& FirstLine, const AnsiString& Body);
  [[noreturn]] void FailWith(const THttpResponse& Reply, const AnsiString& Body);
  bool HeadObject(const AnsiString& BucketName, const AnsiString& ObjectName, THttpResponse& Reply);
  void ChooseListingSignature();
  void AddEncryptionHeaders(std::vector<AnsiString>& Headers);
  void EnsureTransferAcceleration(const AnsiString& BucketName);
  bool CheckBucketAcceleration(const AnsiString& BucketName);
  bool EnableBucketAcceleration(const AnsiString& BucketName);

  AnsiString FPublicKey, FPrivateKey;
  // Verified TLS unless the owner switches it off.
  AnsiString FHttpPrefix = "https://";
  AnsiString FHost;
  AnsiString FRegion = "us-east-1";
  bool FSigV4 = false;
  bool FAmazonCompatible = false;
  int32_t FTimeout = 60000;
  std::vector<AnsiString> FError;
  AnsiString FMD5Returned, FUploadID;
  // The bucket this client sends to the acceleration endpoint.
  AnsiString FAcceleratedBucket;
  TDateTime FDateReturned = 0;
  std::unique_ptr<THttpEngine> FHttp;
  std::atomic<bool> FTransferring{false};
};
