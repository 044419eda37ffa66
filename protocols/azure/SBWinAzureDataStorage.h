// The Azure blob service client: every operation is one REST request of
// service version "2016-05-31" through the net library's HTTP engine,
// signed with the account key (SharedKey) or carrying a shared access
// signature. Failures of the service come back as coded errors
// (EElWinAzureDataStorageError); transport failures of the engine pass
// through unchanged. Names are UTF-8 bytes; lists of header lines hold
// "Name: value", metadata lists "name=value".
//
// One client serves one thread at a time; parallel uploads use a client
// (and an HTTP engine) each.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Classes.h"
#include "SysUtils.h"

class THttpEngine;

// ---- codes and messages ----

constexpr int32_t SB_AZURE_ERROR_UNSUPPORTED_OPERATION = 129026;
constexpr int32_t SB_AZURE_ERROR_EMBEDDED_METADATA = 129027;
constexpr int32_t SB_AZURE_ERROR_CRC_NEEDS_PASSTHROUGH = 129028;
constexpr int32_t SB_AZURE_ERROR_HTTP_FAILED = 129029;
constexpr int32_t SB_AZURE_ERROR_BAD_PARAMETERS = 129030;
constexpr int32_t SB_AZURE_ERROR_LISTING_COMPLETED = 129031;
constexpr int32_t SB_AZURE_ERROR_OBJECT_EXISTS = 129032;
constexpr int32_t SB_AZURE_ERROR_NOT_IMPLEMENTED = 129033;
constexpr int32_t SB_AZURE_ERROR_UNEXPECTED_MESSAGE = 129035;
constexpr int32_t SB_AZURE_ERROR_NO_HTTP_CLIENT = 129039;
constexpr int32_t SB_AZURE_ERROR_INVALID_NAME = 129040;
constexpr int32_t SB_AZURE_ERROR_INTERRUPTED = 129042;
constexpr int32_t SB_AZURE_ERROR_NO_STORAGE = 129043;
constexpr int32_t SB_AZURE_ERROR_NO_CONTAINER = 129051;
constexpr int32_t SB_AZURE_ERROR_COPY_FAILED = 129080;
constexpr int32_t SB_AZURE_ERROR_COPY_TIMEOUT = 129081;
constexpr int32_t SB_AZURE_ERROR_ACCESS_LEVEL = 129082;

// The retry rule of the adapter reads words of these messages.
class EElWinAzureDataStorageError : public Exception {
public:
  EElWinAzureDataStorageError(const std::string& Msg, int32_t AErrorCode,
                              int32_t ASupplErrorCode = 0)
      : Exception(Msg), ErrorCode(AErrorCode), SupplErrorCode(ASupplErrorCode) {}
  int32_t ErrorCode;
  // The HTTP status of a refused request (129029 and the blob write's 0).
  int32_t SupplErrorCode;
};

// ---- kinds and conditions ----

enum TSBDataStorageOperation : uint8_t {
  dsoNone,
  dsoRead,
  dsoWrite,
  dsoList,
  dsoDelete,
  dsoCopy,
  dsoRename,
  dsoReadInfo,
  dsoWriteInfo,
  dsoOther,
  dsoLock,
  dsoUnlock
};

enum TSBWinAzureObjectAccessCondition : uint8_t {
  msoaNone,
  msoaIfModifiedSince,
  msoaIfUnmodifiedSince,
  msoaIfMatch,
  msoaIfNoneMatch,
  msoaIfSequenceNumberIsLessThanOrEqual,
  msoaIfSequenceNumberIsLess,
  msoaIfSequenceNumberIsEqual
};

enum TSBWinAzureContainerAccessLevel : uint8_t {
  calUnknown,
  calPrivate,
  calContainer,
  calBlob,
  calTrue
};

using TAzureLines = std::vector<std::string>;

// Total -1: not known yet. Setting Cancel stops the read (129042).
using TSBDataStorageProgressFunc = std::function<void(
    TSBDataStorageOperation Operation, int64_t Total, int64_t Processed, bool& Cancel)>;
// Start of an operation; setting Cancel stops it before anything is sent.
using TSBDataStorageOperationStartEvent =
    std::function<void(TSBDataStorageOperation Operation, bool& Cancel)>;
using TSBDataStorageOperationFinishEvent = std::function<void(TSBDataStorageOperation Operation)>;

class TElWinAzureDataStorage;

// ---- stored access policies ----

class TElWinAzureSingleAccessPolicy {
public:
  TElWinAzureSingleAccessPolicy() { Reset(); }
  void Reset();
  // An empty ID becomes 32 upper-case hex digits of 16 random bytes.
  void PrepareID();

  std::string ID;
  // UTC; 0: not given.
  TDateTime StartTime = 0;
  TDateTime ExpiryTime = 0;
  // Permission letters as the service defines them ("rwdl").
  std::string Permissions;
};

class TElWinAzureAccessPolicy {
public:
  int32_t Count() const { return static_cast<int32_t>(FPolicies.size()); }
  TElWinAzureSingleAccessPolicy& GetAccessPolicy(int32_t Index) { return *FPolicies.at(Index); }
  // A policy in its reset state, appended; its index.
  int32_t AddPolicy();
  void RemovePolicy(int32_t Index);
  void Clear() { FPolicies.clear(); }
  // A SignedIdentifiers document; another root raises 129035 and keeps
  // the policies; an entry that cannot be read is dropped.
  void LoadFromXml(const std::string& Xml);
  // The SignedIdentifiers document of the policies (IDs made first where
  // empty); texts escaped.
  std::string SaveToXml();

  bool UseURLEncoding = false;

private:
  std::vector<std::unique_ptr<TElWinAzureSingleAccessPolicy>> FPolicies;
};

// ---- objects the client hands out ----

class TElWinAzureDataStorageObject {
public:
  explicit TElWinAzureDataStorageObject(TElWinAzureDataStorage* AStorage) : FStorage(AStorage) {}
  TElWinAzureDataStorageObject(TElWinAzureDataStorage* AStorage, const std::string& AContainerName,
                               const std::string& AName)
      : ContainerName(AContainerName), Name(AName), FStorage(AStorage) {}
  virtual ~TElWinAzureDataStorageObject() = default;

  // The client, or 129043 "Windows Azure storage component not found".
  TElWinAzureDataStorage* GetStorage() const;
  void ResetObjectInfo();
  // Everything but the copy and lease states, the custom headers and the client.
  void Assign(const TElWinAzureDataStorageObject& Source);
  std::unique_ptr<TElWinAzureDataStorageObject> Clone() const;

  // Forwarded to the client with this object's names.
  void Delete();
  bool Exists();
  void Refresh();
  std::string CreateSharedAccessSignature(const TElWinAzureSingleAccessPolicy& Policy);

  std::string ContainerName;
  std::string Name;
  TDateTime LastModified = 0;
  bool Locked = false;
  std::string ETag;
  // The true length (the stored length metadata when there is one); -1: unknown.
  int64_t Size = -1;
  // The length the service holds.
  int64_t AllocatedSize = 0;
  std::string ContentType, ContentEncoding, ContentLanguage, ContentMD5;
  int64_t SequenceNumber = 0;
  std::string CopyStatus, LeaseStatus;
  TAzureLines Metadata;
  TBytes PlainSecMetadata;
  bool Secured = false;
  TAzureLines CustomHeaders;

private:
  TElWinAzureDataStorage* FStorage;
};

using TElDataStorageObjectList = std::vector<std::unique_ptr<TElWinAzureDataStorageObject>>;

class TElWinAzureDataStorageContainer {
public:
  TElWinAzureDataStorageContainer() = default;
  explicit TElWinAzureDataStorageContainer(TElWinAzureDataStorage* AStorage) : FStorage(AStorage) {}
  TElWinAzureDataStorage* GetStorage() const { return FStorage; }

  // Forwarded to the client with this container's name.
  void Delete();
  bool Exists();
  std::string CreateSharedAccessSignature(const TElWinAzureSingleAccessPolicy& Policy);

  std::string Name;
  std::string Address;
  TDateTime LastModified = 0;
  std::string ETag;
  TAzureLines CustomHeaders;
  TAzureLines Metadata;

private:
  TElWinAzureDataStorage* FStorage = nullptr;
};

class TElWinAzureDataStorageContainerList {
public:
  TElWinAzureDataStorageContainerList() = default;
  explicit TElWinAzureDataStorageContainerList(TElWinAzureDataStorage* AStorage)
      : FStorage(AStorage) {}
  int32_t Count() const { return static_cast<int32_t>(FContainers.size()); }
  TElWinAzureDataStorageContainer& GetContainer(int32_t Index) { return *FContainers.at(Index); }
  int32_t AddContainer(const std::string& Name, const std::string& Address, TDateTime LastModified,
                       const std::string& ETag, const TAzureLines& Metadata);
  void ClearContainers() { FContainers.clear(); }

private:
  std::vector<std::unique_ptr<TElWinAzureDataStorageContainer>> FContainers;
  TElWinAzureDataStorage* FStorage = nullptr;
};

// The position of a listing fetched page by page.
class TElWinAzureDataStorageListState {
public:
  TElWinAzureDataStorageListState(const std::string& AContainerName,
                                  const std::string& ASharedAccessSignature,
                                  const std::string& APrefix, const std::string& ADelimiter,
                                  const TAzureLines* APrefixes, bool AIncludeSnapshots,
                                  bool AIncludeMetadata, bool AIncludeUncommittedBlobs,
                                  const TAzureLines* AHeaders);
  // A page was fetched and no marker came back.
  bool Completed() const { return FExecuted && FLastMarker.empty(); }

  std::string FContainerName, FSharedAccessSignature, FPrefix, FDelimiter;
  TAzureLines FPrefixes;
  bool FIncludeSnapshots, FIncludeMetadata, FIncludeUncommittedBlobs;
  TAzureLines FHeaders;
  std::string FLastMarker;
  bool FExecuted = false;
};

// What a HEAD of a blob reports: the client's own metadata (stored length
// and file time) wins over the service's length and time.
struct TElWinAzureObjectInfo {
  TAzureLines Metadata;
  std::string ContentType, ContentEncoding, ContentLanguage, ContentMD5, ETag;
  int64_t SeqNum = -1;
  TDateTime LastModified = 0;
  int64_t Size = -1;
  int64_t AllocatedSize = -1;
  bool Locked = false;
  std::string CopyStatus, LeaseStatus;
  TBytes PlainSecMetadata;
};

// Parameter records of one request (internal to the client's operations).
struct TElWinAzureBaseParams;
struct TElWinAzureObjectListParams;
struct TElWinAzureObjectWriteParams;
struct TElWinAzureObjectReadParams;
struct TElWinAzureObjectCopyParams;

// ---- the client ----

class TElWinAzureDataStorage {
public:
  TElWinAzureDataStorage();
  virtual ~TElWinAzureDataStorage();
  TElWinAzureDataStorage(const TElWinAzureDataStorage&) = delete;
  TElWinAzureDataStorage& operator=(const TElWinAzureDataStorage&) = delete;

  // ---- settings ----
  std::string AccountName;
  // The blob endpoint's host name after the account name and a dot.
  std::string AccountURLRest = "blob.core.windows.net";
  // Base64; only its decoded bytes are used, as the signing key. Never logged.
  std::string AccountKey;
  // A shared access signature (a query string without "?") that every
  // request giving none of its own carries in place of SharedKey: a user
  // may hold a signature and no key. Never logged.
  std::string SharedAccessSignature;
  // The emulator's path style: "/devstoreaccount1" before every path, on
  // "127.0.0.1:10000" unless Endpoint names another.
  bool DevMode = false;
  // https unless set false (or Endpoint says http).
  bool UseSSL = true;
  // "scheme://host[:port]" in place of the scheme and the account's host
  // (an emulator, a private endpoint); empty: from the settings above.
  std::string Endpoint;
  // Percent-encode blob names (URL and signed resource).
  bool UseURLEncoding = false;
  // Reads never go past the stored length metadata.
  bool UsePadding = true;
  bool UseCRCCheck = false;
  bool PassthroughMode = false;
  // Create refuses an existing blob unless set.
  bool Overwrite = false;
  bool EmbeddedMetadataMode = false;
  // Not owned; every request goes through it.
  THttpEngine* HTTPClient = nullptr;
  std::string SecMetadataID = "eldosdefsecinfo";
  std::string ContentLengthMetadataID = "eldoscontentlength";
  std::string LastModifiedMetadataID = "qvlastmodified";
  // ms; 0 waits without limit.
  int32_t CopyTimeout = 30000;
  // Seconds; above 0 every blob write sends a public cache control.
  int32_t CacheControl = 0;
  // "name=value" query items of blob writes (blocks, block lists); while
  // set, writes send no blob type. Not owned.
  const TAzureLines* PutQueryParams = nullptr;
  // The file time the next blob write stores; 0: none. Cleared by the write.
  TDateTime QVLastModified = 0;
  // Continuation marker of the one-page listing.
  std::string QVNextMarker;
  // The headers of a request just before it is signed (URL, header lines).
  std::function<void(const std::string& Url, TAzureLines& Headers)> OnBeforeRequestSigning;
  TSBDataStorageOperationStartEvent OnOperationStart;
  TSBDataStorageOperationFinishEvent OnOperationFinish;
  // The request and reply lines of the protocol log; never a key or a signature.
  std::function<void(const std::string& Line)> OnLog;

  // The "x-ms-" reply header lines of the last request.
  const TAzureLines& AzureHeaders() const { return FAzHeaders; }

  // ---- name rules (129040) ----
  static void ValidateContainerName(const std::string& Name);
  static void ValidateObjectName(const std::string& Name);

  // ---- containers ----
  std::unique_ptr<TElWinAzureDataStorageContainer>
  CreateContainer(const std::string& ContainerName,
                  const std::string& SharedAccessSignature = std::string(),
                  const TAzureLines* Headers = nullptr);
  void DeleteContainer(const std::string& ContainerName,
                       const std::string& SharedAccessSignature = std::string(),
                       const TAzureLines* Headers = nullptr);
  bool ContainerExists(const std::string& ContainerName,
                       const std::string& SharedAccessSignature = std::string(),
                       const TAzureLines* Headers = nullptr);
  TSBWinAzureContainerAccessLevel GetContainerACL(const std::string& ContainerName,
                                                  const std::string& SharedAccessSignature,
                                                  TElWinAzureAccessPolicy& Policy,
                                                  const TAzureLines* Headers = nullptr);
  TSBWinAzureContainerAccessLevel GetContainerACL(const std::string& ContainerName,
                                                  TElWinAzureAccessPolicy& Policy) {
    return GetContainerACL(ContainerName, std::string(), Policy);
  }
  void SetContainerACL(const std::string& ContainerName, const std::string& SharedAccessSignature,
                       TSBWinAzureContainerAccessLevel AccessLevel, TElWinAzureAccessPolicy* Policy,
                       const TAzureLines* Headers = nullptr);
  void SetContainerACL(const std::string& ContainerName,
                       TSBWinAzureContainerAccessLevel AccessLevel,
                       TElWinAzureAccessPolicy* Policy) {
    SetContainerACL(ContainerName, std::string(), AccessLevel, Policy);
  }
  // 129051 "Container does not exist" when it is missing.
  std::unique_ptr<TElWinAzureDataStorageContainer>
  AcquireContainer(const std::string& ContainerName,
                   const std::string& SharedAccessSignature = std::string());

  // ---- container listings ----
  // Every page; the string list is cleared first, the container list appended to.
  void ListContainers(TAzureLines& Containers);
  void ListContainers(const std::string& Prefix, const std::string& SharedAccessSignature,
                      TElWinAzureDataStorageContainerList& Containers,
                      const TAzureLines* Headers = nullptr);
  std::unique_ptr<TElWinAzureDataStorageListState>
  ListContainersInit(const std::string& Prefix = std::string(),
                     const std::string& SharedAccessSignature = std::string(),
                     const TAzureLines* Headers = nullptr);
  // One page; MaxCount above 0 limits it. A completed listing raises 129031.
  void ListContainersNext(TElWinAzureDataStorageListState& State,
                          TElWinAzureDataStorageContainerList& Containers, int32_t MaxCount = -1);

  // ---- blob listings ----
  // Every page from the start.
  void List(const std::string& ContainerName, TElDataStorageObjectList& Objects,
            const TAzureLines* Headers = nullptr);
  void List(const std::string& ContainerName, const std::string& SharedAccessSignature,
            TElDataStorageObjectList& Objects, const std::string& Prefix,
            const std::string& Delimiter, int32_t MaxCount, TAzureLines* Prefixes,
            bool IncludeSnapshots, bool IncludeMetadata, bool IncludeUncommittedBlobs,
            const TAzureLines* Headers = nullptr);
  // One page from QVNextMarker (empty: the first page); QVNextMarker then
  // names the next page, empty after the last. A failed page keeps it.
  void List(const std::string& ContainerName, TElDataStorageObjectList& Objects,
            const std::string& Prefix, const std::string& Delimiter, int32_t MaxCount,
            TAzureLines* Prefixes, bool IncludeSnapshots, bool IncludeMetadata,
            bool IncludeUncommittedBlobs, const TAzureLines* Headers = nullptr);
  std::unique_ptr<TElWinAzureDataStorageListState>
  ListInit(const std::string& ContainerName,
           const std::string& SharedAccessSignature = std::string(),
           const std::string& Prefix = std::string(), const std::string& Delimiter = std::string(),
           const TAzureLines* Prefixes = nullptr, bool IncludeSnapshots = false,
           bool IncludeMetadata = false, bool IncludeUncommittedBlobs = false,
           const TAzureLines* Headers = nullptr);
  // One page; a completed listing raises 129031.
  void ListNext(TElWinAzureDataStorageListState& State, TElDataStorageObjectList& Objects,
                int32_t MaxCount = -1);

  // ---- one blob ----
  TElWinAzureObjectInfo GetObjectInfo(const std::string& ContainerName, const std::string& Name,
                                      const std::string& SharedAccessSignature = std::string(),
                                      const TAzureLines* Headers = nullptr);
  // 404 answers false, another refusal raises.
  bool ObjectExists(const std::string& ContainerName, const std::string& Name,
                    const std::string& SharedAccessSignature = std::string(),
                    const TAzureLines* Headers = nullptr);
  void RefreshObject(TElWinAzureDataStorageObject& Obj,
                     const std::string& SharedAccessSignature = std::string(),
                     const TAzureLines* Headers = nullptr);
  // A new object filled from the blob's properties (empty when they cannot be read).
  std::unique_ptr<TElWinAzureDataStorageObject>
  AcquireObject(const std::string& ContainerName, const std::string& ObjName,
                const std::string& SharedAccessSignature = std::string(),
                const TAzureLines* Headers = nullptr);
  // An empty blob; 129032 when it exists and Overwrite is not set.
  std::unique_ptr<TElWinAzureDataStorageObject>
  CreateObject(const std::string& ContainerName, const std::string& ObjName,
               const std::string& SharedAccessSignature = std::string());
  void DeleteObject(const std::string& ContainerName, const std::string& Name,
                    const std::string& SharedAccessSignature = std::string(),
                    const TAzureLines* Headers = nullptr);

  // The whole of Data from its position, content type from the name.
  void WriteObject(const std::string& ContainerName, const std::string& Name, TStream* Data);
  // With a file time stored in the blob's metadata.
  void WriteObject(const std::string& ContainerName, const std::string& Name, TStream* Data,
                   TDateTime LastMod, const std::string& ContentType);
  // The fullest write: Metadata "name=value" lines, LeaseID of a leased blob.
  void WriteObject(const std::string& ContainerName, const std::string& Name,
                   const std::string& SharedAccessSignature, TStream* Data,
                   const std::string& ContentType, const std::string& ContentEncoding,
                   const std::string& ContentLanguage, const std::string& ContentMD5,
                   const TAzureLines* Metadata, const TAzureLines* Headers,
                   const std::string& LeaseID = std::string());
  // With a signature and nothing else (no content type).
  void WriteObject(const std::string& ContainerName, const std::string& Name,
                   const std::string& SharedAccessSignature, TStream* Data);

  void ReadObject(const std::string& ContainerName, const std::string& Name, TStream* Strm,
                  const std::string& SharedAccessSignature = std::string());
  // The fullest read: Metadata (when given) receives the blob's metadata;
  // the results its content properties and ETag.
  struct TReadResults {
    std::string ContentType, ContentEncoding, ContentLanguage, ContentMD5, ETag;
  };
  void ReadObject(const std::string& ContainerName, const std::string& Name,
                  const std::string& SharedAccessSignature, TStream* Strm,
                  TSBWinAzureObjectAccessCondition Condition, TDateTime DateTime,
                  const std::string& ETag, TAzureLines* Metadata, const TAzureLines* Headers,
                  TReadResults* Results, TSBDataStorageProgressFunc Progress = nullptr);
  // Size bytes from Offset (Size -1: to the end); Read: the bytes written.
  void ReadBlock(const std::string& ContainerName, const std::string& Name, TStream* Strm,
                 int64_t Offset, int64_t Size, int64_t& Read,
                 const std::string& SharedAccessSignature = std::string());

  // A server-side copy; the destination object (the caller's). Keep
  // metadata: the service copies the source's; otherwise the stored length
  // and file time of the source go along with Metadata. Wait: until the
  // service reports the copy done (CopyTimeout).
  std::unique_ptr<TElWinAzureDataStorageObject> CopyObject(const std::string& SourceContainerName,
                                                           const std::string& SourceName,
                                                           const std::string& DestContainerName,
                                                           const std::string& DestName);
  std::unique_ptr<TElWinAzureDataStorageObject>
  CopyObject(const std::string& SourceContainerName, const std::string& SourceName,
             const std::string& SourceSharedAccessSignature, const std::string& DestContainerName,
             const std::string& DestName, const std::string& DestSharedAccessSignature,
             TSBWinAzureObjectAccessCondition Condition, TDateTime DateTime,
             const std::string& ETag, TSBWinAzureObjectAccessCondition DestCondition,
             TDateTime DestDateTime, const std::string& DestETag, bool PreserveMetadata,
             const TAzureLines* Metadata, const TAzureLines* Headers, const std::string& LeaseID,
             bool Wait);

  // ---- leases ----
  // The lease ID.
  std::string LockObject(const std::string& ContainerName, const std::string& Name, int32_t Seconds,
                         const std::string& SharedAccessSignature = std::string());
  void RenewObjectLock(const std::string& ContainerName, const std::string& Name, int32_t Seconds,
                       const std::string& SharedAccessSignature, const std::string& LeaseID);
  void UnlockObject(const std::string& ContainerName, const std::string& Name,
                    const std::string& SharedAccessSignature, const std::string& LeaseID);

  // ---- shared access signatures ----
  // For a blob, or the container when ObjName is empty.
  std::string CreateSharedAccessSignature(const std::string& ContainerName,
                                          const std::string& ObjName,
                                          const TElWinAzureSingleAccessPolicy& Policy);

  // ---- request engine (public for the signing checks) ----
  // The URL after the scheme.
  std::string BuildRequestURL(bool WithHost, const std::string& Account,
                              const std::string& Container, const std::string& BlobName,
                              const TAzureLines& Query, const std::string& Signature,
                              bool AccountInPath) const;
  // "scheme://" or the Endpoint's scheme and host.
  std::string GetURLScheme() const;
  // The string to sign of a request with these header lines (date and
  // version included) and query items.
  std::string SharedKeyStringToSign(const std::string& Verb, const std::string& Container,
                                    const std::string& BlobName, const TAzureLines& Query,
                                    const std::string& ContentType, int64_t ContentLength,
                                    const TAzureLines& Headers) const;
  std::string ComputeSharedKeySignature(const std::string& StringToSign) const;
  std::string GetCanonicalizedHeaders(const TAzureLines& Headers) const;
  std::string GetCanonicalizedResource(const std::string& Container, const std::string& BlobName,
                                       const TAzureLines& Query) const;
  // The text a shared access signature signs.
  std::string SharedAccessStringToSign(const std::string& ContainerName, const std::string& ObjName,
                                       const TElWinAzureSingleAccessPolicy& Policy) const;

  // ---- the block blob helpers of block uploads ----
  // Block Number (from 1) as the Base64 of its 10 decimal digits.
  static std::string BlockID(int32_t Number);
  // The BlockList body naming the blocks as latest, in order.
  static std::string BlockListXml(const std::vector<std::string>& BlockIDs);

  // The signature a request carries: its own, else the client's.
  const std::string& SignatureFor(const std::string& Own) const {
    return Own.empty() ? SharedAccessSignature : Own;
  }

  // The reply of the last request.
  struct TReply {
    long Status = 0;
    std::string Reason;
    // Every header line of the reply (no status line).
    TAzureLines Headers;
    // The body, unless it went to the caller's stream.
    std::string Body;
    // The value of the first header Name (exact), or empty.
    std::string Header(const std::string& Name) const;
  };
  const TReply& LastReply() const { return FReply; }

private:
  // Prepares, sends and finishes one request; the reply's status. A 2xx
  // body goes to Output when given, every other body to the reply.
  long Send(const std::string& Verb, const std::string& Container, const std::string& BlobName,
            const TAzureLines& Query, const std::string& ContentType, TStream* Body,
            const TAzureLines& Headers, const std::string& Signature, TStream* Output = nullptr,
            const std::function<void(size_t)>& OnData = nullptr);
  // 129029 (or Code) with the last reply's status and reason.
  [[noreturn]] void RaiseHttp(int32_t Code = SB_AZURE_ERROR_HTTP_FAILED);
  void StartOperation(TSBDataStorageOperation Kind);
  void FinishOperation(TSBDataStorageOperation Kind);
  void Log(const std::string& Line) const;

  void PutObjectData(TStream* Source, const TElWinAzureObjectWriteParams& P);
  void GetObjectRange(int64_t Offset, int64_t Size, TStream* Dest, int64_t& Read,
                      TElWinAzureObjectReadParams& P, const TSBDataStorageProgressFunc& Progress);
  std::unique_ptr<TElWinAzureDataStorageObject> CopyObjectData(const TElWinAzureObjectCopyParams& P,
                                                               bool KeepMetadata);
  bool ReadSecurityMetadata(const std::string& Container, const std::string& Name,
                            const std::string& Signature, const TAzureLines* Headers,
                            TBytes& Bytes);
  std::unique_ptr<TElWinAzureDataStorageObject> FetchObject(const std::string& Container,
                                                            const std::string& Name,
                                                            const std::string& Signature,
                                                            const TAzureLines* Headers);
  void ListObjects(TElWinAzureObjectListParams& P, TElDataStorageObjectList& Objects);
  void RequestBlobList(TElWinAzureObjectListParams& P, int32_t Max,
                       TElDataStorageObjectList& Objects);
  void RequestContainerList(const std::string& Prefix, const std::string& Signature,
                            TElWinAzureDataStorageContainerList& Containers,
                            const TAzureLines* Headers, int32_t Max, bool ListAll,
                            std::string& Marker);
  void ParseBlobList(const std::string& Container, const std::string& Body,
                     TElDataStorageObjectList& Objects, TAzureLines* Prefixes,
                     std::string& NextMarker, int32_t& Count);
  void ParseContainerList(const std::string& Body, TElWinAzureDataStorageContainerList& Containers,
                          std::string& NextMarker, int32_t& Count);
  // A lease request; the reply's lease ID.
  std::string Lease(const std::string& Container, const std::string& Name,
                    const std::string& Signature, const TAzureLines& Lines, bool AcceptCreated,
                    TSBDataStorageOperation Kind);

  TAzureLines FAzHeaders;
  TReply FReply;
};

// Percent-encoding of the client: UTF-8 bytes, letters, digits and "-._~"
// kept, every other byte (also "/") as "%" and two upper-case hex digits.
std::string AzurePercentEncode(const std::string& S);
// RFC 1123 with English names and "GMT", no zone conversion.
std::string AzureHttpDate(TDateTime DateTime);
// False for a text that is no HTTP date.
bool AzureTryParseHttpDate(const std::string& Text, TDateTime& DateTime);
