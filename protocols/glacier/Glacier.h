// The cold-storage vault client (REST API version 2012-06-01): the account's
// vaults, their jobs and multipart uploads, archives sent in one request or
// in parts by part threads, every request signed with Signature Version 4
// for the service "glacier" and checked by its SHA-256 tree hash.
//
// One client serves one thread at a time; part threads have HTTP engines of
// their own and only read the client's credentials, region and endpoint,
// which must not change while an upload runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Classes.h"
#include "HttpEngine.h"
#include "SysUtils.h"

class TGlacier;
class TVault;
class TJob;
class TMultiPartUpload;
class TArchivePart;
class TJSONObject;

// Progress of a request body (upload) or reply body (download); Cancel
// stops the transfer.
using TTransferProgressEvent =
    std::function<void(TObject* Sender, int64_t Position, int64_t Total, bool& Cancel)>;

// A reply the service refused, or a request that could not be sent. The
// message holds the reply's status line ("HTTP/1.1 403 Forbidden") and the
// service's error code and text; Status is 0 for a transport failure.
class EGlacierError : public Exception {
public:
  EGlacierError(const std::string& Msg, long AStatus) : Exception(Msg), Status(AStatus) {}
  long Status;
};

enum TJobAction : uint8_t { jaArchiveRetrieval, jaInventoryRetrieval };
enum TJobStatus : uint8_t { jsSucceeded, jsFailed, jsInProgress };
enum TInventoryResultFormat : uint8_t { irfJSON, irfCSV };
enum TPartUploadStatus : uint8_t { pusIdle, pusInProgress, pusCompleted, pusFailed, pusCancelled };

// Where requests go. An empty host is the service's host of the region.
struct TGlacierEndpoint {
  std::string Scheme = "https";
  std::string Host;
  uint16_t Port = 0;
};

// Signature Version 4 of one request, and what it was made from.
struct TGlacierSignature {
  AnsiString CanonicalRequest, StringToSign, Authorization;
};
// PathAndQuery as sent; ContentSha256 empty: the x-amz-content-sha256
// header is not signed.
TGlacierSignature GlacierSign(const AnsiString& Method, const AnsiString& PathAndQuery,
                              const AnsiString& Host, const AnsiString& AmzDate,
                              const AnsiString& ContentSha256, const AnsiString& PayloadHash,
                              const AnsiString& AccessKeyID, const AnsiString& SecretAccessKey,
                              const AnsiString& Region);

// Percent-encoding of the signing: A-Z a-z 0-9 . - _ ~ / stay.
AnsiString URIEncode(const AnsiString& Text);
// The sort order of query items: code unit by code unit, a prefix first.
int CompareQueryParams(const AnsiString& A, const AnsiString& B);
// 20180314T093005Z of a UTC moment.
AnsiString DateTimeToISO8601Basic(TDateTime UTC);
// Reply dates ("2012-05-15T17:21:39.339Z", offsets, "24:00") as UTC.
TDateTime ISO8601ToDateTime(const AnsiString& Text);
TDateTime ISO8601ToDate(const AnsiString& Text);

// A line in the calling thread's protocol log, when it is open.
void GlacierProtocolLog(const AnsiString& Line);

// The SHA-256 tree hash over 1 MiB chunks of the stream from its position
// to its end: raw 32 bytes, or lower-case hex.
TBytes TreeHashOfStream(TStream* Stream);
AnsiString TreeHashHexOfStream(TStream* Stream);
// The chunk hashes of a stream, and their combination into the root.
std::vector<TBytes> TreeHashChunkHashes(TStream* Stream);
TBytes TreeHashCombine(std::vector<TBytes> Hashes);

class TJob : public TObject {
public:
  TJob(TVault* AVault, const AnsiString& Json);
  void LoadFromJSON(const AnsiString& Json);

  AnsiString ArchiveId, SHA256TreeHash, VaultARN, SNSTopic, JobId, StatusMessage, JobDescription;
  TDateTime CompletionDate = 0, CreationDate = 0;
  int64_t ArchiveSizeInBytes = 0, InventorySizeInBytes = 0;
  bool Completed = false;
  TJobAction Action = jaInventoryRetrieval;
  TJobStatus Status = jsInProgress;
  TVault* Vault;

  // The output into Stream, whole or the bytes RangeStart..RangeEnd
  // (inclusive); the reply's content type.
  AnsiString GetOutput(TStream* Stream, int64_t RangeStart = -1, int64_t RangeEnd = -1);
};

class TVault : public TObject {
public:
  TVault(TGlacier* AGlacier, const AnsiString& Json);
  ~TVault() override;
  void LoadFromJSON(const AnsiString& Json);

  TDateTime LastInventoryDate = 0, CreationDate = 0;
  AnsiString VaultName, VaultARN;
  int32_t NumberOfArchives = 0;
  int64_t SizeInBytes = 0;
  TGlacier* Glacier() const { return FGlacier; }

  void DeleteArchive(const AnsiString& ArchiveID);
  void LoadJobs();
  int32_t JobsCount() const { return static_cast<int32_t>(FJobs.size()); }
  TJob* GetJob(int32_t Index) const { return FJobs.at(Index).get(); }
  void LoadMultipartUploads();
  int32_t MultipartUploadsCount() const { return static_cast<int32_t>(FUploads.size()); }
  TMultiPartUpload* GetMultipartUpload(int32_t Index) const { return FUploads.at(Index).get(); }
  AnsiString InitiateInventoryJob(TInventoryResultFormat Format, const AnsiString& Description,
                                  const AnsiString& SNSTopic);
  AnsiString InitiateArchiveRetrieveJob(const AnsiString& ArchiveId, const AnsiString& Description,
                                        const AnsiString& SNSTopic);
  AnsiString UploadArchive(TStream* Stream, const AnsiString& Description, AnsiString& Checksum,
                           AnsiString& DateReturned);
  TMultiPartUpload* InitiateMultipartUpload(int64_t PartSize, const AnsiString& Description);

private:
  friend class TGlacier;
  friend class TMultiPartUpload;
  TGlacier* FGlacier;
  std::vector<std::unique_ptr<TJob>> FJobs;
  std::vector<std::unique_ptr<TMultiPartUpload>> FUploads;
};

// One part of a multipart upload, sent by a thread of its own (Start) or in
// the calling thread (ExecuteInThisThread), with its own HTTP engine. It
// never throws: the outcome is PartUploadStatus.
class TArchivePart : public TObject {
public:
  TArchivePart(TMultiPartUpload* AUpload, int64_t ARangeStart, bool AlreadyCompleted = false);
  ~TArchivePart() override;

  void Start();
  void ExecuteInThisThread();
  // Asks the part to stop: its request ends at once. Nothing for a part
  // that is idle or completed.
  void Cancel();
  // Until the thread has ended.
  void WaitFor();

  int64_t RangeStart() const { return FRangeStart; }
  int64_t PartSize() const { return FPartSize; }
  const AnsiString& SHA256TreeHash() const { return FSHA256TreeHash; }
  TPartUploadStatus PartUploadStatus() const { return FStatus.load(); }
  int64_t UploadCount() const { return FUploadCount.load(); }
  TMultiPartUpload* MultiPartUpload() const { return FUpload; }
  // Called in the part's thread.
  TTransferProgressEvent OnUploadProgress;

private:
  friend class TGlacier;
  void Execute();

  TMultiPartUpload* FUpload;
  int64_t FRangeStart;
  int64_t FPartSize = 0;
  AnsiString FSHA256TreeHash;
  std::atomic<TPartUploadStatus> FStatus{pusIdle};
  std::atomic<int64_t> FUploadCount{0};
  std::atomic<bool> FCancel{false};
  std::mutex FEngineLock;
  THttpEngine* FEngine = nullptr;
  std::thread FThread;
};

class TMultiPartUpload : public TObject {
public:
  TMultiPartUpload(TVault* AVault, const AnsiString& Json);
  ~TMultiPartUpload() override;
  void LoadFromJSON(const AnsiString& Json);

  AnsiString MultiPartUploadId, VaultARN, ArchiveDescription;
  int64_t PartSizeInBytes = 0;
  TDateTime CreationDate = 0;
  TVault* Vault() const { return FVault; }
  bool Completed() const { return FCompleted; }
  // The whole archive's data; not owned. A TThreadsafeStream when parts run
  // in threads.
  TStream* Stream = nullptr;

  // A new idle part for the offset (an earlier one there is cancelled and
  // dropped); nullptr without a stream.
  TArchivePart* UploadPart(int64_t RangeStart);
  // The newest part at the offset that has not failed, or nullptr.
  TArchivePart* PartWithRangeStart(int64_t RangeStart) const;
  bool InProcess() const;
  void CancelAll();
  int32_t CompletedParts() const;
  int32_t TotalParts();
  int32_t ArchivePartsCount() const { return static_cast<int32_t>(FParts.size()); }
  TArchivePart* GetArchivePart(int32_t Index) const { return FParts.at(Index).get(); }
  // Drops a part object (waiting for its thread).
  void FreePart(TArchivePart* Part);
  // Replaces the part objects by the parts the service holds.
  void LoadCompletedParts();
  AnsiString Complete(AnsiString& Checksum, AnsiString& DateReturned);
  // Cancels running parts; aborts the upload on the service unless it was
  // completed, and frees this object (it is its vault's).
  void Delete();

private:
  friend class TGlacier;
  friend class TArchivePart;
  TVault* FVault;
  bool FCompleted = false;
  std::vector<std::unique_ptr<TArchivePart>> FParts;
  std::recursive_mutex FCritSec;
};

class TGlacier : public TObject {
public:
  TGlacier();
  ~TGlacier() override;
  TGlacier(const TGlacier&) = delete;
  TGlacier& operator=(const TGlacier&) = delete;

  const AnsiString& AccessKeyID() const { return FAccessKeyID; }
  void SetAccessKeyID(const AnsiString& V);
  void SetSecretAccessKey(const AnsiString& V);
  const std::vector<AnsiString>& RegionsList() const { return FRegions; }
  const std::vector<AnsiString>& EndPoints() const { return FEndPoints; }
  uint8_t CurrentRegionIndex() const { return FCurrentRegionIndex; }
  // Refuses an index beyond the table ("Region index out of bounds").
  void SetCurrentRegionIndex(int Index);
  const TGlacierEndpoint& Endpoint() const { return FEndpoint; }
  void SetEndpoint(const TGlacierEndpoint& E);
  // The host a request goes to and is signed for ("host" or "host:port").
  AnsiString RequestHost() const;
  // Proxy, time-outs, trust: copied into every part's engine.
  THttpSettings& HttpSettings() { return FHttp.Settings(); }
  bool Connected() const { return FConnected; }

  // Attempts of each request (below 1: 5), and the step of the wait between
  // them (attempt x step).
  int MaxRetries = 5;
  int RetryStepMs = 250;

  TTransferProgressEvent OnUploadProgress, OnDownloadProgress;

  void Connect(const AnsiString& NeedVaultName);
  void Disconnect();
  int32_t VaultsCount() const { return static_cast<int32_t>(FVaults.size()); }
  TVault* GetVault(int32_t Index) const { return FVaults.at(Index).get(); }
  // From any thread: the running request ends, and requests fail until
  // ResetAbort.
  void Abort();
  void ResetAbort();

  TVault* CreateVault(const AnsiString& Name);
  void DeleteVault(TVault* Vault);
  void DeleteArchive(TVault* Vault, const AnsiString& ArchiveID);
  void ListJobs(TVault* Vault);
  void ListMultipartUploads(TVault* Vault);
  std::unique_ptr<TJob> GetVaultJob(TVault* Vault, const AnsiString& JobID);
  AnsiString InitiateInventoryJob(TVault* Vault, TInventoryResultFormat Format,
                                  const AnsiString& Description, const AnsiString& SNSTopic);
  AnsiString InitiateArchiveRetrieveJob(TVault* Vault, const AnsiString& ArchiveId,
                                        const AnsiString& Description, const AnsiString& SNSTopic);
  AnsiString GetJobOutput(TJob* Job, TStream* Stream, int64_t RangeStart = -1,
                          int64_t RangeEnd = -1);
  AnsiString UploadArchive(TVault* Vault, TStream* Stream, const AnsiString& Description,
                           AnsiString& Checksum, AnsiString& DateReturned);
  TMultiPartUpload* InitiateMultipartUpload(TVault* Vault, int64_t PartSize,
                                            const AnsiString& Description);
  void ListParts(TMultiPartUpload* Upload);
  AnsiString CompleteMultipartUpload(TMultiPartUpload* Upload, AnsiString& Checksum,
                                     AnsiString& DateReturned);
  void AbortMultipartUpload(TMultiPartUpload* Upload);

  // One request of the common form, sent with the attempts of MaxRetries.
  struct TRequest {
    std::string Method = "GET";
    std::string Path;
    std::vector<std::string> Headers; // "name: value", after the common ones
    TStream* Body = nullptr;
    bool IncludeContentHash = false;
    std::string ContentType;
    // The reply body; nullptr: kept in Reply.
    TStream* Sink = nullptr;
    std::string Range;
    int Attempts = 0; // 0: MaxRetries
  };
  struct TReply {
    THttpResponse Response;
    std::string Body;
  };
  TReply Send(THttpEngine& Engine, TRequest& R, const TTransferProgressEvent& Progress,
              TObject* Sender, const std::atomic<bool>* Cancel = nullptr);

private:
  void CheckConnected() const;
  static void CheckVault(const TVault* Vault);
  std::vector<std::string> PagedList(TVault* Vault, const std::string& Path, const char* ArrayName);
  AnsiString PostJob(TVault* Vault, const TJSONObject& Body);
  TReply Simple(const std::string& Method, const std::string& Path,
                std::vector<std::string> Headers = {}, TStream* Body = nullptr);

  AnsiString FAccessKeyID, FSecretAccessKey;
  std::vector<AnsiString> FRegions, FEndPoints;
  uint8_t FCurrentRegionIndex = 0;
  TGlacierEndpoint FEndpoint;
  std::vector<std::unique_ptr<TVault>> FVaults;
  bool FConnected = false;
  THttpEngine FHttp;
};
