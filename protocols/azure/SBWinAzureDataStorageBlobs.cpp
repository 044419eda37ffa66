// The Azure blob client's single-blob operations: properties, existence,
// leases, write, read (whole and range), server-side copy and delete.
#include <algorithm>
#include <chrono>
#include <thread>

#include "IEDIXML.h"
#include "QVMimeTypes.h"
#include "SBWinAzureDataStorage.h"
#include "SBWinAzureDataStorageParts.h"

using namespace azure_parts;

namespace {

const std::string kMeta = "x-ms-meta-";

// "name=value" lines of the x-ms-meta- headers of a reply.
TAzureLines MetadataOf(const TAzureLines& AzHeaders) {
  TAzureLines R;
  std::string N, V;
  for (const std::string& L : AzHeaders)
    if (L.compare(0, kMeta.size(), kMeta) == 0 && SplitHeader(L.substr(kMeta.size()), N, V) &&
        !N.empty() && !V.empty())
      R.push_back(N + "=" + V);
  return R;
}

// One x-ms-meta- header line per "name=value" line (lines without a name
// or a value are passed over).
void AppendMetadataHeaders(TAzureLines& H, const TAzureLines* Meta) {
  if (!Meta) return;
  for (const std::string& L : *Meta) {
    const size_t Eq = L.find('=');
    if (Eq == std::string::npos || Eq == 0 || Eq + 1 == L.size()) continue;
    H.push_back(kMeta + L.substr(0, Eq) + ": " + L.substr(Eq + 1));
  }
}

// The content properties and ETag of a reply header; false for another one.
bool TakeContentHeader(const std::string& N, const std::string& V, std::string& CT, std::string& CE,
                       std::string& CL, std::string& MD5, std::string& ETag) {
  std::string* F = SameName(N, "Content-Type")       ? &CT
                   : SameName(N, "Content-Encoding") ? &CE
                   : SameName(N, "Content-Language") ? &CL
                   : SameName(N, "Content-MD5")      ? &MD5
                   : SameName(N, "ETag")             ? &ETag
                                                     : nullptr;
  if (F) *F = V;
  return F != nullptr;
}

TDateTime HttpDateOrRaise(const std::string& Text) {
  TDateTime T = 0;
  if (!AzureTryParseHttpDate(Text, T))
    throw EElWinAzureDataStorageError("Invalid HTTP date: \"" + Text + "\"", 0);
  return T;
}

} // namespace

// ---- properties, existence, refresh ----

TElWinAzureObjectInfo TElWinAzureDataStorage::GetObjectInfo(const std::string& ContainerName,
                                                            const std::string& Name,
                                                            const std::string& Signature,
                                                            const TAzureLines* Headers) {
  TElWinAzureObjectInfo I;
  if (Send("HEAD", ContainerName, Name, {}, {}, nullptr, Headers ? *Headers : TAzureLines(),
           Signature) != 200)
    RaiseHttp();
  std::string N, V;
  for (const std::string& L : FAzHeaders) {
    if (L.compare(0, kMeta.size(), kMeta) != 0 || !SplitHeader(L.substr(kMeta.size()), N, V) ||
        N.empty() || V.empty())
      continue;
    I.Metadata.push_back(N + "=" + V);
    if (N == ContentLengthMetadataID) I.Size = ToInt64(V);
    if (N == LastModifiedMetadataID) I.LastModified = HttpDateOrRaise(V);
  }
  for (const std::string& L : FReply.Headers) {
    if (!SplitHeader(L, N, V) || TakeContentHeader(N, V, I.ContentType, I.ContentEncoding,
                                                   I.ContentLanguage, I.ContentMD5, I.ETag))
      continue;
    if (SameName(N, "Content-Length")) {
      I.AllocatedSize = ToInt64(V);
      if (I.Size == -1) I.Size = I.AllocatedSize;
    } else if (SameName(N, "x-ms-blob-sequence-number"))
      I.SeqNum = ToInt64(V);
    else if (SameName(N, "x-ms-lease-status")) {
      I.LeaseStatus = V;
      I.Locked = V == "locked";
    } else if (SameName(N, "Last-Modified")) {
      if (I.LastModified == 0) I.LastModified = HttpDateOrRaise(V);
    } else if (SameName(N, "x-ms-copy-status"))
      I.CopyStatus = V;
  }
  return I;
}

bool TElWinAzureDataStorage::ObjectExists(const std::string& ContainerName, const std::string& Name,
                                          const std::string& Signature,
                                          const TAzureLines* Headers) {
  const long S = Send("HEAD", ContainerName, Name, {}, {}, nullptr,
                      Headers ? *Headers : TAzureLines(), Signature);
  if (S == 200) return true;
  if (S == 404) return false;
  RaiseHttp();
}

namespace {

void TakeInfo(TElWinAzureDataStorageObject& O, TElWinAzureObjectInfo&& I,
              const std::string& SecMetadataID) {
  O.ContentType = I.ContentType;
  O.ContentEncoding = I.ContentEncoding;
  O.ContentLanguage = I.ContentLanguage;
  O.ContentMD5 = I.ContentMD5;
  O.ETag = I.ETag;
  O.SequenceNumber = I.SeqNum;
  O.Locked = I.Locked;
  O.LastModified = I.LastModified;
  O.Size = I.Size;
  O.AllocatedSize = I.AllocatedSize;
  O.CopyStatus = I.CopyStatus;
  O.LeaseStatus = I.LeaseStatus;
  O.PlainSecMetadata = I.PlainSecMetadata;
  bool Sec = !I.PlainSecMetadata.empty();
  for (const std::string& L : I.Metadata)
    if (L.compare(0, SecMetadataID.size(), SecMetadataID) == 0) Sec = true;
  if (Sec) O.Secured = true;
  O.Metadata = std::move(I.Metadata);
}

} // namespace

void TElWinAzureDataStorage::RefreshObject(TElWinAzureDataStorageObject& Obj,
                                           const std::string& Signature,
                                           const TAzureLines* Headers) {
  TakeInfo(Obj, GetObjectInfo(Obj.ContainerName, Obj.Name, Signature, Headers), SecMetadataID);
}

std::unique_ptr<TElWinAzureDataStorageObject>
TElWinAzureDataStorage::FetchObject(const std::string& Container, const std::string& Name,
                                    const std::string& Signature, const TAzureLines* Headers) {
  StartOperation(dsoReadInfo);
  auto O = std::make_unique<TElWinAzureDataStorageObject>(this, Container, Name);
  try {
    TakeInfo(*O, GetObjectInfo(Container, Name, Signature, Headers), SecMetadataID);
  } catch (const Exception&) {
    // A blob that cannot be read is handed out with its names alone.
  }
  FinishOperation(dsoReadInfo);
  return O;
}

std::unique_ptr<TElWinAzureDataStorageObject>
TElWinAzureDataStorage::AcquireObject(const std::string& ContainerName, const std::string& ObjName,
                                      const std::string& Signature, const TAzureLines* Headers) {
  return FetchObject(ContainerName, ObjName, Signature, Headers);
}

bool TElWinAzureDataStorage::ReadSecurityMetadata(const std::string& Container,
                                                  const std::string& Name,
                                                  const std::string& Signature,
                                                  const TAzureLines* Headers, TBytes& Bytes) {
  if (EmbeddedMetadataMode)
    Raise("An attempt to access external metadata objects was performed while in embedded "
          "metadata mode",
          SB_AZURE_ERROR_EMBEDDED_METADATA);
  StartOperation(dsoReadInfo);
  Bytes.clear();
  bool Result = true;
  try {
    const TElWinAzureObjectInfo I = GetObjectInfo(Container, Name, Signature, Headers);
    for (const std::string& L : I.Metadata) {
      const size_t Eq = L.find('=');
      if (L.substr(0, Eq) != SecMetadataID) continue;
      const std::string B = Base64Decode(L.substr(Eq + 1));
      Bytes.assign(B.begin(), B.end());
      break;
    }
  } catch (const Exception&) {
    Result = false;
  }
  FinishOperation(dsoReadInfo);
  return Result;
}

// ---- leases ----

std::string TElWinAzureDataStorage::Lease(const std::string& Container, const std::string& Name,
                                          const std::string& Signature, const TAzureLines& Lines,
                                          bool AcceptCreated, TSBDataStorageOperation Kind) {
  StartOperation(Kind);
  const long S = Send("PUT", Container, Name, {"comp=lease"}, {}, nullptr, Lines, Signature);
  if (S != 200 && !(AcceptCreated && S == 201)) RaiseHttp();
  std::string ID;
  for (const std::string& L : FAzHeaders) {
    std::string N, V;
    if (SplitHeader(L, N, V) && SameName(N, "x-ms-lease-id")) {
      ID = V;
      break;
    }
  }
  FinishOperation(Kind);
  return ID;
}

std::string TElWinAzureDataStorage::LockObject(const std::string& ContainerName,
                                               const std::string& Name, int32_t Seconds,
                                               const std::string& Signature) {
  return Lease(ContainerName, Name, Signature,
               {"x-ms-lease-action: acquire", "x-ms-lease-duration: " + std::to_string(Seconds)},
               true, dsoLock);
}

void TElWinAzureDataStorage::RenewObjectLock(const std::string& ContainerName,
                                             const std::string& Name, int32_t Seconds,
                                             const std::string& Signature,
                                             const std::string& LeaseID) {
  Lease(ContainerName, Name, Signature,
        {"x-ms-lease-action: renew", "x-ms-lease-duration: " + std::to_string(Seconds),
         "x-ms-lease-id: " + LeaseID},
        true, dsoLock);
}

void TElWinAzureDataStorage::UnlockObject(const std::string& ContainerName, const std::string& Name,
                                          const std::string& Signature,
                                          const std::string& LeaseID) {
  Lease(ContainerName, Name, Signature, {"x-ms-lease-action: release", "x-ms-lease-id: " + LeaseID},
        false, dsoUnlock);
}

// ---- write ----

void TElWinAzureDataStorage::PutObjectData(TStream* Source, const TElWinAzureObjectWriteParams& P) {
  StartOperation(dsoWrite);
  if (!PassthroughMode && UseCRCCheck)
    Raise("CRC checking is only supported in passthrough mode",
          SB_AZURE_ERROR_CRC_NEEDS_PASSTHROUGH);
  TAzureLines H;
  if (P.Headers) H = *P.Headers;
  if (!PutQueryParams) H.push_back("x-ms-blob-type: BlockBlob");
  if (!P.ContentMD5.empty()) H.push_back("x-ms-blob-content-md5: " + P.ContentMD5);
  if (!P.ContentType.empty()) H.push_back("x-ms-blob-content-type: " + P.ContentType);
  if (QVLastModified > 0) {
    H.push_back(kMeta + LastModifiedMetadataID + ": " + AzureHttpDate(QVLastModified));
    QVLastModified = 0;
  }
  AppendMetadataHeaders(H, P.Metadata);
  if (!P.ContentEncoding.empty()) H.push_back("Content-Encoding: " + P.ContentEncoding);
  if (!P.ContentLanguage.empty()) H.push_back("Content-Language: " + P.ContentLanguage);
  if (!P.LeaseID.empty()) H.push_back("x-ms-lease-id: " + P.LeaseID);
  if (CacheControl > 0)
    H.push_back("x-ms-blob-cache-control: public, max-age=" + std::to_string(CacheControl));
  const long S =
      Send("PUT", P.ContainerName, P.Name, PutQueryParams ? *PutQueryParams : TAzureLines(),
           P.ContentType, Source, H, P.SharedAccessSignature);
  Log("Azure PUT Result code: " + std::to_string(S) + ": " + FReply.Reason);
  if (S != 201) RaiseHttp(0);
  FinishOperation(dsoWrite);
}

void TElWinAzureDataStorage::WriteObject(const std::string& ContainerName, const std::string& Name,
                                         const std::string& Signature, TStream* Data,
                                         const std::string& ContentType,
                                         const std::string& ContentEncoding,
                                         const std::string& ContentLanguage,
                                         const std::string& ContentMD5, const TAzureLines* Metadata,
                                         const TAzureLines* Headers, const std::string& LeaseID) {
  ValidateObjectName(Name);
  TElWinAzureObjectWriteParams P;
  P.ContainerName = ContainerName;
  P.Name = Name;
  P.SharedAccessSignature = Signature;
  P.Headers = Headers;
  P.ContentType = ContentType;
  P.ContentEncoding = ContentEncoding;
  P.ContentLanguage = ContentLanguage;
  P.ContentMD5 = ContentMD5;
  P.Metadata = Metadata;
  P.LeaseID = LeaseID;
  PutObjectData(Data, P);
}

void TElWinAzureDataStorage::WriteObject(const std::string& ContainerName, const std::string& Name,
                                         TStream* Data) {
  WriteObject(ContainerName, Name, {}, Data, MimeTypeForFileName(UTF8Decode(Name)), {}, {}, {},
              nullptr, nullptr);
}

void TElWinAzureDataStorage::WriteObject(const std::string& ContainerName, const std::string& Name,
                                         TStream* Data, TDateTime LastMod,
                                         const std::string& ContentType) {
  QVLastModified = LastMod;
  WriteObject(ContainerName, Name, {}, Data, ContentType, {}, {}, {}, nullptr, nullptr);
}

void TElWinAzureDataStorage::WriteObject(const std::string& ContainerName, const std::string& Name,
                                         const std::string& Signature, TStream* Data) {
  WriteObject(ContainerName, Name, Signature, Data, {}, {}, {}, {}, nullptr, nullptr);
}

std::unique_ptr<TElWinAzureDataStorageObject>
TElWinAzureDataStorage::CreateObject(const std::string& ContainerName, const std::string& ObjName,
                                     const std::string& Signature) {
  if (!Overwrite && ObjectExists(ContainerName, ObjName, Signature))
    Raise("Object already exists", SB_AZURE_ERROR_OBJECT_EXISTS);
  TMemoryStream Empty;
  WriteObject(ContainerName, ObjName, Signature, &Empty, {}, {}, {}, {}, nullptr, nullptr);
  return AcquireObject(ContainerName, ObjName, Signature);
}

// ---- read ----

void TElWinAzureDataStorage::GetObjectRange(int64_t Offset, int64_t Size, TStream* Dest,
                                            int64_t& Read, TElWinAzureObjectReadParams& P,
                                            const TSBDataStorageProgressFunc& Progress) {
  StartOperation(dsoRead);
  TAzureLines H;
  if (P.Headers) H = *P.Headers;
  if (UsePadding) {
    if (Send("HEAD", P.ContainerName, P.Name, {}, {}, nullptr, H, P.SharedAccessSignature) != 200)
      RaiseHttp();
    // Only a stored length bounds the read: without one the blob is read as asked.
    int64_t Stored = -1;
    const std::string Key = kMeta + ContentLengthMetadataID;
    std::string N, V;
    for (const std::string& L : FAzHeaders)
      if (SplitHeader(L, N, V) && N == Key) {
        Stored = std::max<int64_t>(0, ToInt64(V, 0));
        break;
      }
    if (Stored >= 0) {
      const int64_t From = Offset < 0 ? 0 : Offset;
      const int64_t Left = std::max<int64_t>(0, Stored - From);
      Size = Size < 0 ? Left : std::min(Size, Left);
      if (Size == 0 && Offset < 0)
        Offset = -1, Size = -1; // an empty blob: no range at all
      else if (Offset < 0)
        Offset = 0;
    }
  }
  const int64_t Total = Size;
  if (Offset != -1 || Size != -1) {
    const int64_t From = Offset < 0 ? 0 : Offset;
    std::string R = "x-ms-range:bytes=" + std::to_string(From) + "-";
    if (Size > 0) R += std::to_string(From + Size - 1);
    H.push_back(R);
  }
  if (const std::string C = ConditionLine(P.Condition, P.DateTime, P.ETag, false); !C.empty())
    H.push_back(C);
  int64_t Processed = 0;
  const auto Report = [&](int64_t T, int64_t Done) {
    if (!Progress) return;
    bool Cancel = false;
    Progress(dsoRead, T, Done, Cancel);
    if (Cancel) Raise("Operation interrupted by user", SB_AZURE_ERROR_INTERRUPTED);
  };
  Report(-1, 0);
  const long S = Send("GET", P.ContainerName, P.Name, {}, {}, nullptr, H, P.SharedAccessSignature,
                      Dest, [&](size_t N) {
                        Processed += static_cast<int64_t>(N);
                        Report(Total, Processed);
                      });
  if (S != 200 && S != 206) RaiseHttp();
  Read = Processed;
  if (P.Metadata) *P.Metadata = MetadataOf(FAzHeaders);
  std::string N, V;
  for (const std::string& L : FReply.Headers) {
    if (!SplitHeader(L, N, V)) continue;
    if (SameName(N, "Content-Range")) {
      // "bytes first-last/total"
      const size_t Sp = V.find(' '), Dash = V.find('-'), Sl = V.find('/');
      if (Sp != std::string::npos && Dash != std::string::npos && Sl != std::string::npos &&
          Sp < Dash && Dash < Sl) {
        const int64_t F = ToInt64(V.substr(Sp + 1, Dash - Sp - 1)),
                      L2 = ToInt64(V.substr(Dash + 1, Sl - Dash - 1));
        if (F >= 0 && L2 >= F) Read = L2 - F + 1;
      }
    } else {
      TakeContentHeader(N, V, P.ObjContentType, P.ObjContentEncoding, P.ObjContentLanguage,
                        P.ObjContentMD5, P.ObjETag);
    }
  }
  FinishOperation(dsoRead);
}

void TElWinAzureDataStorage::ReadObject(const std::string& ContainerName, const std::string& Name,
                                        const std::string& Signature, TStream* Strm,
                                        TSBWinAzureObjectAccessCondition Condition,
                                        TDateTime DateTime, const std::string& ETag,
                                        TAzureLines* Metadata, const TAzureLines* Headers,
                                        TReadResults* Results,
                                        TSBDataStorageProgressFunc Progress) {
  TElWinAzureObjectReadParams P;
  P.ContainerName = ContainerName;
  P.Name = Name;
  P.SharedAccessSignature = Signature;
  P.Headers = Headers;
  P.Condition = Condition;
  P.DateTime = DateTime;
  P.ETag = ETag;
  P.Metadata = Metadata;
  int64_t Read = 0;
  GetObjectRange(-1, -1, Strm, Read, P, Progress);
  if (Results)
    *Results = {P.ObjContentType, P.ObjContentEncoding, P.ObjContentLanguage, P.ObjContentMD5,
                P.ObjETag};
}

void TElWinAzureDataStorage::ReadObject(const std::string& ContainerName, const std::string& Name,
                                        TStream* Strm, const std::string& Signature) {
  ReadObject(ContainerName, Name, Signature, Strm, msoaNone, 0, {}, nullptr, nullptr, nullptr);
}

void TElWinAzureDataStorage::ReadBlock(const std::string& ContainerName, const std::string& Name,
                                       TStream* Strm, int64_t Offset, int64_t Size, int64_t& Read,
                                       const std::string& Signature) {
  TBytes Sec;
  if (!ReadSecurityMetadata(ContainerName, Name, Signature, nullptr, Sec))
    Raise("Object does not exist", 0);
  TElWinAzureObjectReadParams P;
  P.ContainerName = ContainerName;
  P.Name = Name;
  P.SharedAccessSignature = Signature;
  GetObjectRange(Offset, Size, Strm, Read, P, nullptr);
}

// ---- copy ----

std::unique_ptr<TElWinAzureDataStorageObject>
TElWinAzureDataStorage::CopyObjectData(const TElWinAzureObjectCopyParams& P, bool KeepMetadata) {
  StartOperation(dsoCopy);
  ValidateObjectName(P.DestName);
  TAzureLines H;
  // A copy authorised by a signature reads its private source only with a
  // signature of the source's own.
  H.push_back("x-ms-copy-source: " + GetURLScheme() +
              BuildRequestURL(true, AccountName, P.ContainerName, P.Name, {},
                              SignatureFor(P.SharedAccessSignature), false));
  if (!P.LeaseID.empty()) H.push_back("x-ms-lease-id: " + P.LeaseID);
  const bool SendMeta = !KeepMetadata && !EmbeddedMetadataMode;
  if (SendMeta) {
    const TElWinAzureObjectInfo I = GetObjectInfo(P.ContainerName, P.Name, P.SharedAccessSignature);
    H.push_back(kMeta + ContentLengthMetadataID + ": " + std::to_string(I.Size));
    H.push_back(kMeta + LastModifiedMetadataID + ": " + AzureHttpDate(I.LastModified));
  }
  if (const std::string C = ConditionLine(P.Condition, P.DateTime, P.ETag, true); !C.empty())
    H.push_back(C);
  if (const std::string C = ConditionLine(P.DestCondition, P.DestDateTime, P.DestETag, false);
      !C.empty())
    H.push_back(C);
  if (P.Headers) H.insert(H.end(), P.Headers->begin(), P.Headers->end());
  if (SendMeta) AppendMetadataHeaders(H, P.Metadata);
  const long S =
      Send("PUT", P.DestContainerName, P.DestName, {}, {}, nullptr, H, P.DestSharedAccessSignature);
  if (S != 201 && S != 202) RaiseHttp();
  const auto Start = std::chrono::steady_clock::now();
  std::unique_ptr<TElWinAzureDataStorageObject> Result;
  if (!P.Wait) {
    Result = FetchObject(P.DestContainerName, P.DestName, P.DestSharedAccessSignature, nullptr);
  } else {
    // The state of the copy is read for sure: a copy whose state cannot be
    // read is no finished copy. One read serves as the result as well: a
    // rename costs a request less.
    Result = std::make_unique<TElWinAzureDataStorageObject>(this, P.DestContainerName, P.DestName);
    RefreshObject(*Result, P.DestSharedAccessSignature);
    for (;;) {
      if (Result->CopyStatus.empty() || Result->CopyStatus == "success") break;
      if (Result->CopyStatus == "aborted" || Result->CopyStatus == "failed")
        Raise("Copy operation aborted or failed", SB_AZURE_ERROR_COPY_FAILED);
      if (CopyTimeout != 0 &&
          std::chrono::steady_clock::now() - Start > std::chrono::milliseconds(CopyTimeout))
        Raise("Copy operation timed out", SB_AZURE_ERROR_COPY_TIMEOUT);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      RefreshObject(*Result, P.DestSharedAccessSignature);
    }
  }
  FinishOperation(dsoCopy);
  return Result;
}

std::unique_ptr<TElWinAzureDataStorageObject> TElWinAzureDataStorage::CopyObject(
    const std::string& SourceContainerName, const std::string& SourceName,
    const std::string& SourceSignature, const std::string& DestContainerName,
    const std::string& DestName, const std::string& DestSignature,
    TSBWinAzureObjectAccessCondition Condition, TDateTime DateTime, const std::string& ETag,
    TSBWinAzureObjectAccessCondition DestCondition, TDateTime DestDateTime,
    const std::string& DestETag, bool PreserveMetadata, const TAzureLines* Metadata,
    const TAzureLines* Headers, const std::string& LeaseID, bool Wait) {
  TElWinAzureObjectCopyParams P;
  P.ContainerName = SourceContainerName;
  P.Name = SourceName;
  P.SharedAccessSignature = SourceSignature;
  P.DestContainerName = DestContainerName;
  P.DestName = DestName;
  P.DestSharedAccessSignature = DestSignature;
  P.Condition = Condition;
  P.DateTime = DateTime;
  P.ETag = ETag;
  P.DestCondition = DestCondition;
  P.DestDateTime = DestDateTime;
  P.DestETag = DestETag;
  P.Metadata = Metadata;
  P.Headers = Headers;
  P.LeaseID = LeaseID;
  P.Wait = Wait;
  if (PreserveMetadata) return CopyObjectData(P, true);
  // The storage base's copy path: the source must exist; its metadata goes along.
  TBytes Sec;
  if (!ReadSecurityMetadata(SourceContainerName, SourceName, SourceSignature, nullptr, Sec))
    Raise("Object does not exist", 0);
  return CopyObjectData(P, true);
}

std::unique_ptr<TElWinAzureDataStorageObject> TElWinAzureDataStorage::CopyObject(
    const std::string& SourceContainerName, const std::string& SourceName,
    const std::string& DestContainerName, const std::string& DestName) {
  return CopyObject(SourceContainerName, SourceName, {}, DestContainerName, DestName, {}, msoaNone,
                    0, {}, msoaNone, 0, {}, false, nullptr, nullptr, {}, false);
}

// ---- delete ----

void TElWinAzureDataStorage::DeleteObject(const std::string& ContainerName, const std::string& Name,
                                          const std::string& Signature,
                                          const TAzureLines* Headers) {
  StartOperation(dsoDelete);
  const long S = Send("DELETE", ContainerName, Name, {}, {}, nullptr,
                      Headers ? *Headers : TAzureLines(), Signature);
  if (S != 202) {
    Log("SHTTPRequestFailed: Error " + std::to_string(S) + ", " + FReply.Reason);
    RaiseHttp();
  }
  FinishOperation(dsoDelete);
}

// ---- blob objects ----

TElWinAzureDataStorage* TElWinAzureDataStorageObject::GetStorage() const {
  if (!FStorage) Raise("Windows Azure storage component not found", SB_AZURE_ERROR_NO_STORAGE);
  return FStorage;
}

void TElWinAzureDataStorageObject::ResetObjectInfo() {
  LastModified = 0;
  ETag.clear();
  Size = -1;
  ContentType.clear();
  ContentEncoding.clear();
  ContentLanguage.clear();
  ContentMD5.clear();
  Locked = false;
  SequenceNumber = 0;
  AllocatedSize = 0;
  Metadata.clear();
  CopyStatus.clear();
  LeaseStatus.clear();
  PlainSecMetadata.clear();
}

void TElWinAzureDataStorageObject::Assign(const TElWinAzureDataStorageObject& Source) {
  Secured = Source.Secured;
  ContainerName = Source.ContainerName;
  Name = Source.Name;
  LastModified = Source.LastModified;
  ETag = Source.ETag;
  Size = Source.Size;
  ContentType = Source.ContentType;
  ContentEncoding = Source.ContentEncoding;
  ContentLanguage = Source.ContentLanguage;
  ContentMD5 = Source.ContentMD5;
  Locked = Source.Locked;
  SequenceNumber = Source.SequenceNumber;
  AllocatedSize = Source.AllocatedSize;
  Metadata = Source.Metadata;
  PlainSecMetadata = Source.PlainSecMetadata;
}

std::unique_ptr<TElWinAzureDataStorageObject> TElWinAzureDataStorageObject::Clone() const {
  auto C = std::make_unique<TElWinAzureDataStorageObject>(FStorage);
  C->Assign(*this);
  return C;
}

void TElWinAzureDataStorageObject::Delete() {
  GetStorage()->DeleteObject(ContainerName, Name);
}

bool TElWinAzureDataStorageObject::Exists() {
  return GetStorage()->ObjectExists(ContainerName, Name);
}

void TElWinAzureDataStorageObject::Refresh() {
  GetStorage()->RefreshObject(*this);
}

std::string TElWinAzureDataStorageObject::CreateSharedAccessSignature(
    const TElWinAzureSingleAccessPolicy& Policy) {
  return GetStorage()->CreateSharedAccessSignature(ContainerName, Name, Policy);
}
