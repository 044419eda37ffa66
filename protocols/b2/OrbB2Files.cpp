/*
 * Stores streams as B2 files, in one request or as a large file sent in parts, reads files back by
 * ID whole or in ranges, deletes versions and makes folders that exist in the item tree alone.
 * UploadFromStream picks the way by size. For a large file the order is start, note in the record,
 * parts, finish; a failure after the start leads to a cancel. The FBigUpload fields describe a
 * single running large file, which the workers share. Upload URLs are kept with their tokens and
 * dropped after a failure, so that the next attempt asks for new ones. Thread-local marks tell the
 * transport's callbacks whether a part is being sent and for which worker.
 */
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "Classes.h"
#include "CloudHttp.h"
#include "CloudItems.h"
#include "CloudListing.h"
#include "CloudPaths.h"
#include "CloudJSONRead.h"
#include "CloudSession.h"
#include "CloudUploads.h"
#include "CloudWorkers.h"
#include "CloudCacheDB.h"
#include "ExternalProtocolBase.h"
#include "HttpEngine.h"
#include "RemotePaths.h"
#include "SyncFileStuffUrls.h"
#include "UploadRecord.h"
#include "OrbB2Drive.h"
#include "OrbProtocol.h"
#include "QVJSON.h"
#include "QVNiftyClasses.h"
#include "SyncObjs.h"
#include "SyncProtocolSharedTypes.h"

namespace {

// The request bodies here are put together as text, so a name goes through this first: a bare
// quote or backslash in it would end the JSON string early.
AnsiString QuotedJ(const UnicodeString& S) {
  return "\"" + TCloudBase::JSONEscapeUTF8(S) + "\"";
}

// Milliseconds since 1970 of a file time (100 ns since 1601).
int64_t MillisOfFileTime(int64_t Ft) {
  // 116444736000000000 is 1970-01-01 as a file time. What is below a millisecond is cut off:
  // 116444736000019999 gives 1. A time before 1970 gives a negative number or, within its last
  // millisecond, 0.
  return (Ft - 116444736000000000LL) / 10000;
}

// The name's UTF-8 bytes percent-encoded, "/" kept.
std::string EncodeB2Name(const UnicodeString& Name) {
  // The slash stays because it separates the folders within a B2 name. The result goes into the
  // X-Bz-File-Name header, which takes the name in encoded form.
  return PercentEncodeWhere(UTF8Encode(Name),
                            [](unsigned char C) { return !UrlUnreserved(C) && C != '/'; });
}

// The message alone, as a retry's answer.
UnicodeString MessageOf(const std::exception& E) {
  // The program's own exceptions hold their text as UTF-16; of others there is what() alone, whose
  // bytes may not be valid UTF-8. The text is not masked here, unlike in FailureText.
  if (const auto* X = dynamic_cast<const Exception*>(&E)) return X->Message();
  return UTF8DecodeLenient(E.what());
}

// For the log: the message goes through the masking of log texts, and the class name of a program
// exception follows in brackets, as the text alone may not tell which kind it was.
UnicodeString FailureText(const std::exception& E) {
  if (const auto* X = dynamic_cast<const Exception*>(&E))
    return MaskCloudLogText(X->Message()) + u" (" + X->ClassName() + u")";
  return MaskCloudLogText(UTF8DecodeLenient(E.what()));
}

// Thread-wide abort suppression while a started large file is cancelled.
struct TNoAbort {
  // The earlier value is put back, not false, so that a scope inside another does not end the
  // outer one's suppression. The destructor does it also when the cancelling raises.
  bool Was = ThreadNoAbort;
  TNoAbort() { ThreadNoAbort = true; }
  ~TNoAbort() { ThreadNoAbort = Was; }
};

} // namespace

// ---------------------------------------------------------------------------
// The body with its SHA-1 after it

namespace {

// A part's bytes followed by the 40 hex digits of their SHA-1, made while
// the bytes are read: the source is read once, and a repeated attempt
// sends the same digits.
class TSha1AfterStream : public TStream {
public:
  // APart is not owned: it must outlive this stream and hold ALength bytes from its position 0.
  // UploadChunk declares the part before the body for that reason.
  TSha1AfterStream(TStream* APart, int64_t ALength) : FPart(APart), FLength(ALength) {}
  // Positions 0 to FLength - 1 come from the part, the 40 after them from the digits, and one call
  // may cross the border. With FLength 100, a read of 120 at position 0 returns 100 bytes and 20
  // digits; the next returns the other 20, and the one after that 0.
  int32_t Read(void* Buffer, int32_t Count) override {
    char* Out = static_cast<char*>(Buffer);
    int32_t Done = 0;
    while (Done < Count && FPos < FLength) {
      // Set before each read, since a seek here moves FPos alone and Tail() may have left the part
      // elsewhere.
      FPart->SetPosition(FPos);
      const int32_t N =
          FPart->Read(Out + Done, int32_t(std::min<int64_t>(Count - Done, FLength - FPos)));
      // The size was announced with the digits included, so a source that shrank must fail the
      // request; going on would loop without progress.
      if (N <= 0) throw EInternetError(u"The upload's source ended early");
      // Before FPos moves on: Digest takes FPos as the place of the block's first byte.
      Digest(Out + Done, N);
      FPos += N;
      Done += N;
    }
    // Room left in the buffer means that the loop above ran to the part's end, so FPos is at least
    // FLength and the offset into the digits is not negative.
    if (Done < Count && FPos < FLength + 40) {
      const std::string& T = Tail();
      const size_t From = size_t(FPos - FLength);
      const size_t N = std::min<size_t>(size_t(Count - Done), T.size() - From);
      std::memcpy(Out + Done, T.data() + From, N);
      FPos += int64_t(N);
      Done += int32_t(N);
    }
    return Done;
  }
  int32_t Write(const void*, int32_t) override { return 0; }
  // A target outside 0 to GetSize() returns -1 and leaves the position as it was. Neither the part
  // nor the digest is touched, which lets a repeated attempt go back to 0.
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
    const int64_t At = Origin == soBeginning ? Offset
                       : Origin == soCurrent ? FPos + Offset
                                             : GetSize() + Offset;
    if (At < 0 || At > GetSize()) return -1;
    FPos = At;
    return FPos;
  }
  // The digits belong to the body, so they count: a part of 5242880 bytes reports 5242920.
  int64_t GetSize() override { return FLength + 40; }
  // The digits sent (upper case).
  const std::string& Tail() {
    // The digest context can be finished once, so its digits are kept for later calls and for
    // repeated attempts.
    if (!FTail.empty()) return FTail;
    // Bytes skipped by a seek are read for the digest alone.
    std::vector<char> Buf(1 << 20);
    // Does nothing when Read has already passed over the whole part, which is the usual way here.
    while (FDigested < FLength) {
      FPart->SetPosition(FDigested);
      const int32_t N = FPart->Read(
          Buf.data(), int32_t(std::min<int64_t>(int64_t(Buf.size()), FLength - FDigested)));
      if (N <= 0) throw EInternetError(u"The upload's source ended early");
      FSha1.Update(Buf.data(), size_t(N));
      FDigested += N;
    }
    FTail = FSha1.FinalHex();
    return FTail;
  }

private:
  // Each byte once, in order, also when an attempt sends them again.
  void Digest(const char* P, int32_t N) {
    // Left out are blocks after the digest is finished, blocks beyond a gap that a seek made
    // (Tail() reads those later) and blocks digested before. With FDigested 500, a repeat's block
    // 0 to 399 is ignored; of the next, 400 to 599, the first 100 bytes are skipped, the other 100
    // are added and FDigested becomes 600.
    if (!FTail.empty() || FPos > FDigested || FPos + N <= FDigested) return;
    const int64_t Skip = FDigested - FPos;
    FSha1.Update(P + Skip, size_t(N - Skip));
    FDigested = FPos + N;
  }
  TStream* FPart;
  // FPos runs over part and digits together. FDigested is the number of leading part bytes already
  // in FSha1; it grows and does not go back when FPos does.
  int64_t FLength, FPos = 0, FDigested = 0;
  TCloudSHA1Context FSha1;
  // Empty until the digest is finished, which is how Tail() and Digest() tell the two states
  // apart.
  std::string FTail;
};

// The worker whose part the calling thread sends (nullptr on the calling
// thread of the upload): its bytes count for it.
thread_local TCloudWorkerThread* tPartWorker = nullptr;
// Needed beside tPartWorker, which is nullptr both when the calling thread sends a part and when
// no part is being sent.
thread_local bool tSendingPart = false;

// Marks the thread for the time of one UploadChunk. The destructor clears the marks and does not
// restore earlier ones, so these scopes must not be nested on one thread.
struct TSendingPart {
  explicit TSendingPart(TCloudWorkerThread* W) {
    tPartWorker = W;
    tSendingPart = true;
  }
  ~TSendingPart() {
    tPartWorker = nullptr;
    tSendingPart = false;
  }
};

} // namespace

// A worker's Position counts within its own part. Passed on as the drive's progress, the positions
// of several parts would overwrite one another.
void TOrbB2Drive::DoUploadProgress(const UnicodeString& FileName, int64_t Position, int64_t Total) {
  if (tPartWorker)
    tPartWorker->CountUploaded(Position);
  else
    TCustomCloudStorage::DoUploadProgress(FileName, Position, Total);
}

void TOrbB2Drive::ClearProgress() {
  // A worker's attempt starts its own count, not the drive's.
  if (!tPartWorker) TCustomCloudStorage::ClearProgress();
}

// The session's timeout, but no less than 80 seconds: 30 gives 80, 300 gives 300, and no session
// data or a timeout of 0 gives 80.
int32_t TOrbB2Drive::UploadTimeoutSeconds() const {
  return std::max<int32_t>(
      FSessionData && FSessionData->Timeout > 0 ? int32_t(FSessionData->Timeout) : 0, 80);
}

// ---------------------------------------------------------------------------
// Uploads

void TOrbB2Drive::EnsureUploadURL() {
  // An empty FUploadUrl is the sign that a new pair is needed; clearing it is how the other
  // methods ask for one. URL and token come from one reply and are used together.
  if (!FUploadUrl.empty()) return;
  AnsiString Reply;
  const int32_t S = ApiPost(u"/b2api/v1/b2_get_upload_url",
                            "{\"bucketId\":" + QuotedJ(GetBucketId()) + "}", Reply);
  // Before the general check, so that a cap of the account is named as such and not reported as a
  // plain HTTP failure.
  FailOnCap(S, Reply);
  CheckError(S == 200,
             u"/b2api/v1/b2_get_upload_url : " + MaskCloudLogText(UTF8DecodeLenient(Reply)));
  std::unique_ptr<TJSONObject> O(CloudParseJSONObject(Reply));
  CheckError(O != nullptr, "o=Nil");
  FUploadUrl = UTF8Encode(CloudJSONText(O.get(), u"uploadUrl"));
  FauthorizationToken = UTF8Encode(CloudJSONText(O.get(), u"authorizationToken"));
  CheckError(!FUploadUrl.empty() && !FauthorizationToken.empty(), "No upload URL");
}

void TOrbB2Drive::UploadFromStream(TCustomCloudItem* /*Folder*/, TCustomCloudItem* NewItem,
                                   const UnicodeString& TempFileName,
                                   const UnicodeString& DestFileName, TStream* ASource,
                                   TDateTime& /*ServSideUploadTime*/,
                                   const UnicodeString& /*Description*/, PFileTime timestamp,
                                   PFileTime /*creationtimestamp*/, PDateTime /*UploadedTimestamp*/,
                                   bool& NeedUpdateProperties) {
  // The file's time travels with the upload itself and UpdateProperties raises in this driver, so
  // the caller must not plan a second step.
  NeedUpdateProperties = false;
  // Both names are checked before a request is sent. The item is named after TempFileName;
  // DestFileName is checked here and not used further.
  CheckFileNameValid(DestFileName);
  CheckFileNameValid(TempFileName);
  CheckError(NewItem != nullptr, "NewItem = Nil");
  CheckError(ASource != nullptr, "UploadFromStream: no source");
  UnicodeString Leaf = TempFileName;
  // The item's full path adds the folders again, so the last part alone is its name: "a/b/c.txt"
  // becomes "c.txt".
  const size_t Slash = Leaf.rfind(u'/');
  if (Slash != UnicodeString::npos) Leaf.erase(0, Slash + 1);
  NewItem->EnterParentCS();
  NewItem->SetFileName(Leaf);
  NewItem->LeaveParentCS();
  // The whole stream is sent from position 0, wherever it stands now; the source must be able to
  // seek.
  const int64_t Size = ASource->GetSize();
  // Above 26214400 bytes the upload goes in parts. Below that it does so when it exceeds both the
  // set part size and the 5242880 bytes of the smallest part: with PartSize 10000000, 20000000
  // bytes go in parts; with PartSize 1000000, 4000000 bytes still go in one request.
  if (Size > kSimpleLimit || (Size > PartSize && Size > kMinPart))
    UploadBig(NewItem, NewItem->FullPathWithBaseFolderNoSlash(), ASource, timestamp);
  else
    UploadSmall(NewItem, NewItem->FullPathWithBaseFolderNoSlash(), ASource, timestamp);
  // Every byte was read (the parts in parallel, each at its own place):
  // the caller finds the source at its end.
  ASource->SetPosition(Size);
}

namespace {

// The stored file's facts into the item.
void TakeUploadReply(TCustomCloudItem* It, const AnsiString& Reply, int64_t Size) {
  // Serves the reply of a small upload and that of a finished large file. A reply without a file
  // ID counts as a failed upload even though its status was good.
  std::unique_ptr<TJSONObject> O(CloudParseJSONObject(Reply));
  TCloudBase::CheckError(O != nullptr, "o=Nil");
  const UnicodeString Id = CloudJSONText(O.get(), u"fileId");
  TCloudBase::CheckError(!Id.empty(),
                         u"upload error:" + MaskCloudLogText(UTF8DecodeLenient(Reply)));
  // ID, size and time change under one hold of the lock, so that another thread taking it does not
  // find the new ID beside the old size.
  It->EnterParentCS();
  It->SetFileIDUTF8(UTF8Encode(Id));
  It->SetSize(Size);
  // As the next listing shows it.
  TOrbB2Drive::TakeListedTime(It, O.get());
  It->LeaveParentCS();
}

} // namespace

void TOrbB2Drive::UpdateAuthenticationBeforeRetry(UnicodeString& AnURL,
                                                  TCoreCloudHeaders& customheaders) {
  // The URL tells which kind of request is about to be repeated: this thread's part, the small
  // upload, or a call of the API. Each kind has its own token; a URL of another kind keeps what
  // the base class made of it.
  TCustomCloudStorage::UpdateAuthenticationBeforeRetry(AnURL, customheaders);
  AnsiString Token;
  // Compares with this thread's own entry. The lock ends with the lambda, which it must:
  // ForgetPartUrl and PartUrl take the same mutex, and it is not recursive.
  const auto IsPartUrl = [&] {
    std::lock_guard<std::mutex> L(FPartLock);
    const auto It = FPartUrls.find(tPartWorker);
    return It != FPartUrls.end() && !It->second.first.empty() &&
           AnURL == UTF8Decode(It->second.first);
  };
  // A worker's request of the API (its part URL) is no part.
  if (tSendingPart && IsPartUrl()) {
    // Forgotten first, else PartUrl would hand back the kept URL that has just failed. While the
    // new one is fetched the entry is empty, so a repeat of that API request is not taken for a
    // part.
    ForgetPartUrl(tPartWorker);
    const std::pair<AnsiString, AnsiString> Url = PartUrl(tPartWorker);
    AnURL = UTF8Decode(Url.first);
    Token = Url.second;
  } else if (!FUploadUrl.empty() && AnURL == UTF8Decode(FUploadUrl)) {
    // Cleared first for the same reason: EnsureUploadURL returns at once while a URL is held.
    FUploadUrl.clear();
    EnsureUploadURL();
    AnURL = UTF8Decode(FUploadUrl);
    Token = FauthorizationToken;
  } else if (!GetApiUrl().empty() && AnURL.rfind(GetApiUrl() + u"/", 0) == 0) {
    // The account token as it is now: another thread may have renewed it.
    Token = UTF8Encode(GetToken_Auth());
  } else {
    return;
  }
  // Replaces the value of an Authorization header already there; a request without one gets none.
  for (TCoreCloudHeader& H : customheaders)
    if (H.header == u"Authorization") H.value = UTF8Decode(Token);
}

// Reads the source twice, once for the digest and once to send it. EnsureUploadURL supplies the
// address, and TakeUploadReply puts the stored file's facts into the item.
void TOrbB2Drive::UploadSmall(TCustomCloudItem* NewItem, const UnicodeString& FileName,
                              TStream* ASource, PFileTime timestamp) {
  const int64_t Size = ASource->GetSize();
  // The digest goes ahead in its header, so that the upload is a request
  // of the core's: its waits for Retry-After, its retry bound and its
  // reply cap hold here too.
  TCloudSHA1Context Sha1;
  {
    std::vector<char> Buf(1 << 20);
    ASource->SetPosition(0);
    // An empty file skips the loop and is sent with the SHA-1 of no bytes.
    for (int64_t Done = 0; Done < Size;) {
      const int32_t N = ASource->Read(Buf.data(), int32_t(std::min<int64_t>(Size - Done, 1 << 20)));
      if (N <= 0) throw EInternetError(u"The upload's source ended early");
      Sha1.Update(Buf.data(), size_t(N));
      Done += N;
    }
  }
  const AnsiString Hex = Sha1.FinalHex();
  AnsiString Reply;
  try {
    // Two rounds at most, the second after an expired token. Repeats after a broken connection
    // happen inside DuzHttpsPut.
    for (int32_t Attempt = 1;; ++Attempt) {
      EnsureUploadURL();
      // Built anew in each round, since a new upload URL brings its own token.
      TCoreCloudHeaders H;
      AddCoreCloudHeader(H, u"Authorization", UTF8Decode(FauthorizationToken));
      AddCoreCloudHeader(H, u"X-Bz-File-Name", UTF8Decode(EncodeB2Name(FileName)));
      AddCoreCloudHeader(H, u"X-Bz-Content-Sha1", UTF8Decode(Hex));
      // Without a timestamp no file info is sent, and the item then shows the time of the upload.
      if (timestamp)
        AddCoreCloudHeader(H, u"X-Bz-Info-src_last_modified_millis",
                           IntToStr(int64_t(MillisOfFileTime(*timestamp))));
      int32_t S = 0;
      // The digest, or a round before, left the source at its end.
      ASource->SetPosition(0);
      try {
        // 401: the upload URL's token expired; 403: a cap, named below.
        DuzHttpsPut(UTF8Decode(FUploadUrl), H, "", cbhcPost, S, ASource, nullptr, nullptr,
                    {401, 403}, "application/octet-stream", true, nullptr, false, false, "", false,
                    &Reply, UploadTimeoutSeconds(), nullptr, nullptr);
      } catch (...) {
        // A URL that failed may be busy or dead; the next upload through this drive must not start
        // with it.
        FUploadUrl.clear();
        throw;
      }
      if (S / 100 == 2) break;
      // Ahead of FailOnCap, which may raise and would leave the refused URL in place.
      FUploadUrl.clear();
      FailOnCap(S, Reply);
      // An upload URL whose token expired is replaced once; the file is
      // sent again to the new one.
      if (S == 401 && Attempt == 1) continue;
      throw EHTTPSendException(u"HTTP ERROR " + IntToStr(S) + u" " +
                               MaskCloudLogText(UTF8DecodeLenient(Reply)));
    }
    TakeUploadReply(NewItem, Reply, Size);
  } catch (const std::exception& E) {
    LogFailure(u"UploadFromStream", E);
    throw;
  }
}

// FBigUploadFileId is the state that matters: while it is set, a large file is open at the service
// and the handler below has to cancel it. It is set by the start's reply and cleared once the file
// is finished or its cancel was tried.
void TOrbB2Drive::UploadBig(TCustomCloudItem* NewItem, const UnicodeString& FileName,
                            TStream* ASource, PFileTime timestamp) {
  const int64_t Size = ASource->GetSize();
  // An ID left from an earlier upload would make the handler cancel the wrong file when the start
  // itself fails.
  FBigUploadFileId.clear();
  // Declared outside the try block, so that the handler can release it as well.
  std::unique_ptr<TThreadsafeStream> Wrapper;
  try {
    AnsiString Body = "{\"bucketId\":" + QuotedJ(GetBucketId()) +
                      ",\"fileName\":" + QuotedJ(FileName) +
                      ",\"contentType\":\"application/octet-stream\"";
    if (timestamp)
      Body += ",\"fileInfo\":{\"src_last_modified_millis\":\"" +
              std::to_string(MillisOfFileTime(*timestamp)) + "\"}";
    Body += "}";
    AnsiString Reply;
    int32_t S = ApiPost(u"/b2api/v1/b2_start_large_file", Body, Reply);
    FailOnCap(S, Reply);
    CheckError(S == 200,
               u"/b2api/v1/b2_start_large_file : " + MaskCloudLogText(UTF8DecodeLenient(Reply)));
    {
      std::unique_ptr<TJSONObject> O(CloudParseJSONObject(Reply));
      CheckError(O != nullptr, "o=Nil");
      FBigUploadFileId = CloudJSONText(O.get(), u"fileId");
      CheckError(!FBigUploadFileId.empty(),
                 u"upload error:" + MaskCloudLogText(UTF8DecodeLenient(Reply)));
    }
    // Noted before a part goes: a kill from now on leaves it to the next run.
    if (const auto Record = LargeFileRecord()) {
      // The record is a help for later runs: failing to write it is logged and the upload goes on.
      try {
        Record->Begin(UTF8Encode(FileName), UTF8Encode(FBigUploadFileId));
      } catch (const std::exception& E) {
        NotifyLog(u"Record of large files: " + UTF8DecodeLenient(E.what()));
      }
    }
    int32_t Parts = 0;
    // The part size may come out other than PartSize, so offsets are reckoned from
    // FBigUploadChunkSize and the number of parts is taken from the same call.
    FBigUploadChunkSize = PartSizeFor(Size, PartSize, Parts);
    FBigUploadTotalSize = Size;
    // At least one and no more than there are parts: a setting of 0 gives 1, and 3 threads for 2
    // parts give 2.
    const int32_t Workers = std::min(std::max(MaxUploadThreads, 1), Parts);
    {
      // A part URL belongs to one file ID; those of the drive's previous large file are of no use
      // here.
      std::lock_guard<std::mutex> L(FPartLock);
      FPartUrls.clear();
    }
    // Given its full size before the parts start: each part writes its own element without a lock,
    // which holds only while the array does not move.
    FBigUploadsha1Array.assign(size_t(Parts), AnsiString());
    if (Workers < 2) {
      // One thread reads the source, so no wrapper is needed. The parts go in order, with nullptr
      // as the worker.
      FBigUploadSourceStream = ASource;
      for (int32_t I = 1; I <= Parts; ++I)
        UploadChunk(I, nullptr);
    } else {
      // The workers' parts are windows on one source with a single position; the wrapper makes it
      // fit for reading from several threads.
      Wrapper = std::make_unique<TThreadsafeStream>(ASource);
      FBigUploadSourceStream = Wrapper.get();
      UploadChunksInWorkers(this, Parts, Workers);
    }
    AnsiString Shas;
    // The array is in the order of part numbers, whichever part was stored first, and the finish
    // request needs that order. An empty element is a part that was not stored; it stops the
    // upload before the finish.
    for (const AnsiString& H : FBigUploadsha1Array) {
      CheckError(!H.empty(), "a part has no SHA-1");
      if (!Shas.empty()) Shas += ",";
      Shas += "\"" + H + "\"";
    }
    // The field is cleared before the wrapper it may point to is destroyed.
    FBigUploadSourceStream = nullptr;
    Wrapper.reset();
    FBigUploadsha1Array.clear();
    {
      std::lock_guard<std::mutex> L(FPartLock);
      FPartUrls.clear();
    }
    Body = "{\"fileId\":" + QuotedJ(FBigUploadFileId) + ",\"partSha1Array\":[" + Shas + "]}";
    // The transport repeats a finish that met a busy service or a broken
    // connection, within the run's bound; one refused as asked is not.
    CheckDriveConnected(false);
    S = ApiPost(u"/b2api/v1/b2_finish_large_file", Body, Reply);
    CheckError(S == 200,
               u"/b2api/v1/b2_finish_large_file : " + MaskCloudLogText(UTF8DecodeLenient(Reply)));
    TakeUploadReply(NewItem, Reply, Size);
    // Before the ID is cleared, as NoteLargeFileEnded reads it and does nothing without one.
    NoteLargeFileEnded();
    FBigUploadFileId.clear();
  } catch (const std::exception& E) {
    // The source belongs to the caller and the wrapper dies with this call, so the field must not
    // keep either.
    FBigUploadSourceStream = nullptr;
    Wrapper.reset();
    FBigUploadsha1Array.clear();
    LogFailure(u"UploadFromStreamBig", E);
    // The upload's own failure is the one reported; one left uncancelled
    // stays in the record for the next run.
    if (!FBigUploadFileId.empty()) {
      try {
        CancelLargeFile();
      } catch (const std::exception& X) {
        NotifyLog(u"The large file " + FileName + u" could not be cancelled (" + FailureText(X) +
                  u"); the next run tries again.");
        FBigUploadFileId.clear();
      }
    }
    // The inner handler has ended by now, so this passes on the upload's exception and not that of
    // the cancel.
    throw;
  }
}

void TOrbB2Drive::CancelLargeFile() {
  // The user's abort may be the very reason for the cancel, and would otherwise stop this request
  // too.
  TNoAbort NoAbort;
  const AnsiString Body = "{\"fileId\":" + QuotedJ(FBigUploadFileId) + "}";
  // Four attempts at most, with a pause after each of the first three. The cancel goes by
  // FBigUploadFileId, which must still be set and is cleared on success; when the last attempt
  // raises, the caller clears it.
  for (int32_t N = 1;; ++N) {
    try {
      AnsiString Reply;
      const int32_t S = ApiPost(u"/b2api/v1/b2_cancel_large_file", Body, Reply);
      // Already gone: nothing is pending.
      if (S == 400 && Reply.find("No active upload") != AnsiString::npos) {
        NoteLargeFileEnded();
        break;
      }
      CheckError(S == 200,
                 u"/b2api/v1/b2_cancel_large_file : " + MaskCloudLogText(UTF8DecodeLenient(Reply)));
      NotifyLog(u"Large file upload canceled successfully.");
      NoteLargeFileEnded();
      break;
    } catch (const std::exception& E) {
      LogCloudLine(u" TOrbB2Drive.UploadFromStreamBig Canceling:" + FailureText(E));
      // Past the run's bound of retry waits the next run cancels it.
      if (N >= 4 || dynamic_cast<const EQVFTPErrorDoNotRetry*>(&E)) throw;
      // The empty label keeps the pause from being aborted, in line with NoAbort above.
      Pause(N, 0, MessageOf(E), u"");
      CheckDriveConnected(false);
    }
  }
  FBigUploadFileId.clear();
}

// Each thread looks up its own key, so two threads do not fetch for the same entry. The pair is
// returned as a copy, which stays valid when the entry is emptied later.
std::pair<AnsiString, AnsiString> TOrbB2Drive::PartUrl(const TCloudWorkerThread* Thread) {
  {
    // Held for the lookup alone: the request below may take long, and the other workers need the
    // map meanwhile.
    std::lock_guard<std::mutex> L(FPartLock);
    const auto It = FPartUrls.find(Thread);
    if (It != FPartUrls.end() && !It->second.first.empty()) return It->second;
  }
  std::unique_ptr<TJSONObject> O(ApiObject(u"/b2api/v1/b2_get_upload_part_url",
                                           "{\"fileId\":" + QuotedJ(FBigUploadFileId) + "}"));
  const std::pair<AnsiString, AnsiString> Url{
      UTF8Encode(CloudJSONText(O.get(), u"uploadUrl")),
      UTF8Encode(CloudJSONText(O.get(), u"authorizationToken"))};
  CheckError(!Url.first.empty() && !Url.second.empty(), "No upload part URL");
  std::lock_guard<std::mutex> L(FPartLock);
  FPartUrls[Thread] = Url;
  return Url;
}

// Sends one part, on the calling thread (Thread is nullptr) or on a worker's. It reads the fields
// UploadBig has set and writes its own element of FBigUploadsha1Array, so several can run at once.
void TOrbB2Drive::UploadChunk(int32_t PartNumber, TCloudWorkerThread* Thread) {
  const int32_t I = PartNumber - 1;
  // Part numbers start at 1, offsets at 0. With a part size of 536870912 and a file of 1200000000
  // bytes, part 3 starts at 1073741824 and is the remaining 126258176 bytes long.
  const int64_t Off = int64_t(I) * FBigUploadChunkSize;
  const int64_t Len = std::min(FBigUploadChunkSize, FBigUploadTotalSize - Off);
  // A number past the last part gives a length of 0 or less.
  CheckError(Len > 0, "UploadChunk: no such part");
  TSubStream Part(FBigUploadSourceStream, Off, Len);
  TSha1AfterStream Body(&Part, Len);
  // Workers count their bytes for themselves; the drive's progress belongs
  // to the calling thread, from the part's first byte on.
  TSendingPart Sending(Thread);
  // Takes the offset out of the drive's progress again however the part ends, by return or by
  // exception. A worker did not set it and leaves it alone.
  struct TProgressFrom {
    TOrbB2Drive* D;
    bool On;
    ~TProgressFrom() {
      if (On) D->AddToWriteProgress = 0;
    }
  } From{this, Thread == nullptr};
  try {
    // A request of the core's, as the small upload: the waits a busy
    // service names, the run's bound of them and the reply cap hold; every
    // repeated attempt goes to a new part URL (UpdateAuthenticationBeforeRetry).
    for (int32_t Attempt = 1;; ++Attempt) {
      CheckDriveConnected(false);
      // Asked for in each round: after a refused token the entry is empty and this fetches a new
      // pair.
      const std::pair<AnsiString, AnsiString> Url = PartUrl(Thread);
      LogCloudLine(u"Uploading chunk #" + IntToStr(I));
      // The transport counts from the part's start, so the bytes of the parts before are added.
      if (!Thread) AddToWriteProgress = Off;
      TCoreCloudHeaders H;
      AddCoreCloudHeader(H, u"Authorization", UTF8Decode(Url.second));
      AddCoreCloudHeader(H, u"X-Bz-Part-Number", IntToStr(int64_t(PartNumber)));
      // Tells the service that the SHA-1 follows as the body's last 40 characters, as
      // TSha1AfterStream delivers it. This saves a pass over the part before sending.
      AddCoreCloudHeader(H, u"X-Bz-Content-Sha1", u"hex_digits_at_end");
      AnsiString Reply;
      int32_t S = 0;
      // Back to the start for a second round; the digest keeps what it has already taken in.
      Body.SetPosition(0);
      try {
        // 401: the part URL's token expired; 403: a cap, named below.
        DuzHttpsPut(UTF8Decode(Url.first), H, "", cbhcPost, S, &Body, nullptr, nullptr, {401, 403},
                    "application/octet-stream", true, nullptr, false, false, "", false, &Reply,
                    UploadTimeoutSeconds(), nullptr, nullptr);
      } catch (...) {
        // The entry is emptied before the exception leaves, so that a later part of this thread
        // does not start with the failed URL.
        ForgetPartUrl(Thread);
        throw;
      }
      if (S / 100 != 2) {
        ForgetPartUrl(Thread);
        FailOnCap(S, Reply);
        // A part URL whose token expired is replaced once.
        if (S == 401 && Attempt == 1) continue;
        throw EHTTPSendException(u"HTTP ERROR " + IntToStr(S) + u": " +
                                 MaskCloudLogText(UTF8DecodeLenient(Reply)));
      }
      std::unique_ptr<TJSONObject> O(CloudParseJSONObject(Reply));
      CheckError(O != nullptr, "o=Nil");
      const AnsiString Sha = UTF8Encode(LowerCase(CloudJSONText(O.get(), u"contentSha1")));
      // The digits sent and those returned may differ in case, so both are compared in lower case.
      std::string Low = Body.Tail();
      for (char& C : Low)
        C = char(tolower(static_cast<unsigned char>(C)));
      CheckError(Sha == Low, "the part's SHA-1 is not the one sent");
      // Kept in lower case for the finish request, which names the digest of each part.
      FBigUploadsha1Array[size_t(I)] = Sha;
      return;
    }
  } catch (const EQVFTPCanceled&) {
    // A cancel by the user passes without a line in the log.
    throw;
  } catch (const std::exception& E) {
    LogCloudLine(u" TOrbB2Drive.UploadChunk:" + FailureText(E));
    throw;
  }
}

void TOrbB2Drive::ForgetPartUrl(const TCloudWorkerThread* Thread) {
  std::lock_guard<std::mutex> L(FPartLock);
  // The entry is emptied and not erased; PartUrl and the retry hook both take an empty URL as
  // none.
  FPartUrls[Thread] = {};
}

void TOrbB2Drive::UpdateProperties(TCustomCloudItem*, const UTF8String&, const UnicodeString&,
                                   TDateTime, PFileTime, PFileTime, PDateTime) {
  // The times a file keeps are sent with its upload, and UploadFromStream tells its caller that no
  // update is needed.
  CheckError(false, "Cannot update properties with B2 protocol");
}

bool TOrbB2Drive::FTPRename(TCustomCloudItem*, const UnicodeString&, TCustomCloudItem*,
                            const UnicodeString&, PFileTime, PFileTime, TCustomCloudStorage*,
                            bool) {
  // Raised as an error not to be retried, since a repeat would meet the same answer.
  throw EQVFTPErrorDoNotRetry(u"B2 does not rename files");
}

TMD5 TOrbB2Drive::GetMD5(const AnsiString&) {
  // Sends no request; the result is a value-initialised digest whatever the path.
  return TMD5{};
}

// ---------------------------------------------------------------------------
// Downloads

void TOrbB2Drive::DownloadRange(const UnicodeString& Url, TStream* ADest, int64_t Offset,
                                int64_t Length, bool Whole, const std::string& WantSha1) {
  // Bytes of this range already written: an attempt after a broken one
  // asks only for the rest, so nothing is written twice.
  int64_t Got = 0;
  // Lives across the attempts, as Got does: after a break at byte 700 the next attempt asks from
  // byte 700 and the digest goes on from there.
  EVP_MD_CTX* Ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(Ctx, EVP_sha1(), nullptr);
  struct TFree {
    EVP_MD_CTX* C;
    ~TFree() { EVP_MD_CTX_free(C); }
  } Free{Ctx};
  for (int32_t N = 1;; ++N) {
    // The seconds a busy service asks to wait before the next attempt.
    int64_t RetryAfter = 0;
    try {
      ClearProgress();
      CheckDriveConnected(false);
      THttpEngine* E = EnterFHTTPUse(true);
      CheckError(E != nullptr, "no HTTP object");
      // Read in each attempt, and kept to tell RenewAccountToken which token was refused.
      const UnicodeString Token = GetToken_Auth();
      THttpRequest Q;
      Q.Url = UTF8Encode(Url);
      Q.Headers.push_back("Authorization: " + UTF8Encode(Token));
      // A whole file is asked for without a range until some of it has arrived, which also suits
      // an empty file, for which no range can be written. With Offset and Length both 20971520 and
      // 1000 bytes received, the header is "bytes=20972520-41943039".
      const bool Ranged = !Whole || Got > 0;
      if (Ranged)
        Q.Headers.push_back("Range: bytes=" + std::to_string(Offset + Got) + "-" +
                            std::to_string(Offset + Length - 1));
      std::string ErrorBody;
      bool Good = false;
      // Decides by the status, before the body comes, where its bytes go. A range must be answered
      // by 206: a 200 would bring the file from its first byte. An error's body is wanted too, for
      // the message.
      Q.WantBody = [&](long Status) {
        Good = Ranged ? Status == 206 : Status == 200;
        return true;
      };
      Q.Sink = [&](const char* Data, size_t Len) {
        if (!Good) {
          // An error's text is kept for the message, and collecting ends once 65536 bytes are
          // reached.
          if (ErrorBody.size() < 65536) ErrorBody.append(Data, Len);
          return true;
        }
        // Refused before the write, so that the destination gets no more than Length bytes.
        if (Got + int64_t(Len) > Length) return false;
        // Written in order: the destination may be a stream that cannot seek.
        if (ADest->Write(Data, int32_t(Len)) != int32_t(Len)) return false;
        // Digest and count move after the write has succeeded, so both describe what the
        // destination holds when an attempt resumes.
        EVP_DigestUpdate(Ctx, Data, Len);
        Got += int64_t(Len);
        return true;
      };
      // An abort left from an earlier request would end this one at once.
      if (E->Aborted()) E->ResetAbort();
      E->SetProgress([&](int64_t, int64_t, int64_t DownNow, int64_t) {
        if (TCloudHost::HostAbortRequested()) E->Abort();
        DoDownloadProgress(u"", DownNow, Length);
      });
      // The callback refers to locals of this attempt, so it is taken off before they go, also
      // when an exception leaves.
      struct TReset {
        THttpEngine* E;
        ~TReset() { E->SetProgress(nullptr); }
      } ResetProgress{E};
      CountHTTPRequest();
      THttpResponse R;
      try {
        // The engine counts from the start of this request; the offset places a range within the
        // whole file. It is set back to 0 on success and in both handlers.
        AddToReadProgress = Offset;
        R = E->Perform(Q);
        AddToReadProgress = 0;
      } catch (const ENetAborted&) {
        AddToReadProgress = 0;
        E->ResetAbort();
        // Turned into the cancel exception, which the handlers below pass on without another
        // attempt.
        throw EQVFTPCanceled(u"Aborting (DownloadChunk)");
      } catch (const EHttpTransportError& X) {
        AddToReadProgress = 0;
        throw EInternetError(u"SOCKET ERROR " + UTF8DecodeLenient(X.what()));
      }
      // A reply without a body never asked WantBody.
      Good = Ranged ? R.Status == 206 : R.Status == 200;
      // The renewal is followed by a raise on purpose: it leads to the handler that starts the
      // next attempt, which reads the new token.
      if (R.Status == 401 && ErrorBody.find("expired_auth_token") != std::string::npos) {
        RenewAccountToken(Token);
        throw EInternetError(u"the account token expired");
      }
      if (R.Status == 404)
        throw EQVFTPErrorDoNotRetry(u"B2: the file is gone: " +
                                    MaskCloudLogText(UTF8DecodeLenient(ErrorBody)));
      if (R.Status == 503 || R.Status == 429) {
        const std::string V = R.Header("retry-after");
        // Digits alone and at most nine of them, so the conversion cannot overflow. "120" gives
        // 120 seconds; a date leaves 0, and the pause then grows with the attempts.
        if (!V.empty() && V.size() <= 9 && V.find_first_not_of("0123456789") == std::string::npos)
          RetryAfter = std::stoll(V);
      }
      CheckError(Good, u"HTTP ERROR " + IntToStr(int64_t(R.Status)) + u" " +
                           MaskCloudLogText(UTF8DecodeLenient(ErrorBody)));
      // A short or long answer is a failed download, never a file.
      CheckError(Got == Length,
                 u"B2 download: " + IntToStr(Got) + u" bytes received of " + IntToStr(Length));
      // Ranges pass an empty WantSha1: the service's header is the digest of the whole file, not
      // of a range. A header of "none" means that the service holds no such digest, and the length
      // check above has to do.
      if (!WantSha1.empty() && WantSha1 != "none") {
        unsigned char D[EVP_MAX_MD_SIZE];
        unsigned int DL = 0;
        EVP_DigestFinal_ex(Ctx, D, &DL);
        static const char* const Hex = "0123456789abcdef";
        std::string H;
        for (unsigned int I = 0; I < DL; ++I) {
          // High half first, in lower case: the byte 0xAF gives "af".
          H += Hex[D[I] >> 4];
          H += Hex[D[I] & 15];
        }
        std::string Header = R.Header("x-bz-content-sha1");
        if (Header.empty()) Header = WantSha1;
        CheckError(Header == "none" || H == Header,
                   "B2 download: the bytes received are not the file's (SHA-1)");
      }
      return;
    } catch (const EQVFTPCanceled&) {
      throw;
    } catch (const EQVFTPErrorDoNotRetry&) {
      throw;
    } catch (const std::exception& E) {
      TCloudHost::RaiseIfAbortingHook(u"DownloadChunk: " + FailureText(E));
      LogCloudLine(u" TOrbB2Drive.DownloadChunk:" + FailureText(E));
      // Ten failures are followed by a pause and another attempt; the eleventh is passed on. Got
      // is kept between them, so a long transfer goes on where it broke.
      if (N > 10) throw;
      Pause(N, RetryAfter, MessageOf(E), u"DownloadChunk");
    }
  }
}

bool TOrbB2Drive::DownloadToStream(TCustomCloudItem* ci, TStream* ADest) {
  try {
    CheckError(ci != nullptr, "Item = Nil");
    CheckError(ADest != nullptr, "DownloadToStream: no destination");
    const int64_t Size = ci->Size();
    // Asked for by ID and not by name, so that the version the listing showed is fetched even if a
    // newer one has been stored since.
    const UnicodeString Url =
        GetDownloadUrl() + u"/b2api/v1/b2_download_file_by_id?fileId=" + URLEncode(ci->GetFileID());
    // Up to 209715200 bytes the file comes in one GET with its SHA-1 compared. Above that it comes
    // in ranges of 20971520 without that comparison: 209715201 bytes make ten full ranges and one
    // of a single byte.
    if (Size <= kOneGetLimit) {
      DownloadRange(Url, ADest, 0, Size, true, "check");
    } else {
      // In ascending order, because DownloadRange writes without seeking. Each range has its own
      // count of attempts.
      for (int64_t Off = 0; Off < Size; Off += kRangeSize) {
        TCloudHost::RaiseIfAbortingHook(u"DownloadToStream");
        DownloadRange(Url, ADest, Off, std::min(kRangeSize, Size - Off), false, "");
      }
    }
    return true;
  } catch (const std::exception& E) {
    LogFailure(u"DownloadToStream", E);
    throw;
  }
}

// ---------------------------------------------------------------------------
// Deletion and folders

bool TOrbB2Drive::Delete(TCustomCloudItem* ci, const UnicodeString& /*FullPath*/,
                         bool /*Recycle*/) {
  try {
    CheckError(ci != nullptr, "ci = Nil");
    // A folder is its names: nothing of its own to delete.
    if (ci->ItemType() == ciFolder) return true;
    // "-1" is what CreateFolder gives an item without an ID of its own. The deletion goes by the
    // full name in either case.
    UnicodeString Id = ci->GetFileID();
    if (Id == u"-1") Id.clear();
    DeleteB2File(Id, ci->FullPathWithBaseFolderNoSlash());
    return true;
  } catch (const std::exception& E) {
    LogFailure(u"Delete", E);
    throw;
  }
}

void TOrbB2Drive::DeleteFile(const UTF8String& FileId, const UTF8String& /*ParentId*/,
                             bool /*Recycle*/, bool /*FailIfNotExist*/, bool /*MultiParent*/) {
  // One version, named by its ID: its name comes from the service.
  std::unique_ptr<TJSONObject> O(
      ApiObject(u"/b2api/v1/b2_get_file_info", "{\"fileId\":" + QuotedJ(UTF8Decode(FileId)) + "}"));
  std::unique_ptr<TJSONObject> D(
      ApiObject(u"/b2api/v1/b2_delete_file_version",
                "{\"fileId\":" + QuotedJ(UTF8Decode(FileId)) +
                    ",\"fileName\":" + QuotedJ(CloudJSONText(O.get(), u"fileName")) + "}"));
}

namespace {

// A host or bucket as one part of a file name.
std::string RecordNamePart(const AnsiString& S) {
  // The underscore is encoded as well, because LargeFileRecord puts it between host and bucket; so
  // two different pairs cannot end up with the same file name.
  return PercentEncodeWhere(S, [](unsigned char C) {
    return !((C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') ||
             C == '.' || C == '-');
  });
}

} // namespace

std::unique_ptr<TUploadRecord> TOrbB2Drive::LargeFileRecord() {
  const UnicodeString Folder =
      TCloudCacheDBHooks::Folder ? StripTrailingSlash(TCloudCacheDBHooks::Folder()) : u"";
  // The main drive's account and bucket: a worker's copy of the drive has
  // its own fields.
  const UnicodeString Api = GetApiUrl(), Bucket = GetBucketId();
  // Without a folder for it, or without an API URL or bucket, no record is kept; the callers take
  // nullptr as that and carry on.
  if (Folder.empty() || Api.empty() || Bucket.empty()) return nullptr;
  return std::make_unique<TUploadRecord>(UTF8Encode(Folder) + "/B2_LargeFiles_" +
                                         RecordNamePart(UTF8Encode(Api)) + "_" +
                                         RecordNamePart(UTF8Encode(Bucket)) + ".pending");
}

void TOrbB2Drive::NoteLargeFileEnded() {
  // Needs the ID of the running large file, so it is called before that field is cleared.
  if (FBigUploadFileId.empty()) return;
  // A failure to note it costs one cancel request of the next run.
  if (const auto Record = LargeFileRecord()) {
    try {
      Record->End(UTF8Encode(FBigUploadFileId));
    } catch (const std::exception& E) {
      NotifyLog(u"Record of large files: " + UTF8DecodeLenient(E.what()));
    }
  }
}

// Sends one cancel request for each file the record hands over. True from the callback stands for
// a file that is gone at the service, false for one left to a later run.
void TOrbB2Drive::SettleLargeFiles() {
  const auto Record = LargeFileRecord();
  if (!Record) return;
  try {
    Record->Settle([this](const AnsiString& Name, const AnsiString& Id) {
      const UnicodeString Shown = u"/" + PathForDisplay(UTF8DecodeLenient(Name));
      AnsiString Reply;
      // Stays 0 when the request raised, so the log then shows HTTP 0 with the exception's text.
      int32_t S = 0;
      try {
        S = ApiPost(u"/b2api/v1/b2_cancel_large_file",
                    "{\"fileId\":" + QuotedJ(UTF8DecodeLenient(Id)) + "}", Reply);
      } catch (const EQVFTPCanceled&) {
        throw;
      } catch (const std::exception& E) {
        // Kept as the reply, so that one file's failure is logged below and does not end the work
        // on the others.
        Reply = E.what();
      }
      if (S == 200 || (S == 400 && Reply.find("No active upload") != AnsiString::npos)) {
        NotifyLog(u"The large file " + Shown + u" that a run left unfinished is cancelled at " +
                  u"the service (file " + UTF8DecodeLenient(Id) + u").");
        return true;
      }
      NotifyLog(u"The large file " + Shown + u" that a run left unfinished could not be " +
                u"cancelled (file " + UTF8DecodeLenient(Id) + u", HTTP " + IntToStr(S) + u": " +
                MaskCloudLogText(UTF8DecodeLenient(Reply)) + u"); the next run tries again.");
      return false;
    });
  } catch (const EQVFTPCanceled&) {
    throw;
  } catch (const std::exception& E) {
    // Trouble with the record is logged and does not stop the run.
    NotifyLog(u"Record of large files: " + UTF8DecodeLenient(E.what()));
  }
}

// Works by name and ignores the ID: removing one version alone could bring an older one of the
// same name back into the listing.
void TOrbB2Drive::DeleteB2File(const UnicodeString& /*FileId*/, const UnicodeString& FileName) {
  try {
    CheckError(!FileName.empty(), "DeleteB2File: no name");
    // Every version of exactly this name, in pages (a name may hold more
    // than one page of versions).
    UnicodeString Start = FileName, StartId;
    // Watches over the paging, so that a service repeating its pages cannot keep the loop running.
    TListingPages Trail(this, u"B2: the versions of " + FileName + u" do not end");
    for (;;) {
      Trail.Begin();
      AnsiString Body = "{\"bucketId\":" + QuotedJ(GetBucketId());
      if (!StartId.empty()) Body += ",\"startFileId\":" + QuotedJ(StartId);
      Body += ",\"startFileName\":" + QuotedJ(Start) + ",\"prefix\":" + QuotedJ(FileName) +
              ",\"maxFileCount\":1000}";
      std::unique_ptr<TJSONObject> O(ApiObject(u"/b2api/v1/b2_list_file_versions", Body));
      if (O->GetValue(u"error"))
        throw Exception(u"Backblaze error: " + MaskCloudLogText(O->ToString()));
      auto* A = dynamic_cast<TJSONArray*>(O->GetValue(u"files"));
      CheckError(A != nullptr, "ja=Nil");
      bool Past = false;
      for (int32_t I = 0; I < A->Count(); ++I) {
        auto* F = dynamic_cast<TJSONObject*>(A->Get(I));
        const UnicodeString N = CloudJSONText(F, u"fileName");
        // The prefix also matches longer names: asking for "a.txt" lists "a.txt.bak" too. Names
        // come in sorted order, so a different one means that the versions of this name are
        // through.
        if (N != FileName) {
          Past = true;
          continue;
        }
        const UnicodeString Action = CloudJSONText(F, u"action");
        const UnicodeString Id = CloudJSONText(F, u"fileId");
        // A large file that was started and not finished is listed as a version too, but it is
        // ended by a cancel, not by a deletion.
        if (Action == u"start") {
          ApiObject(u"/b2api/v1/b2_cancel_large_file", "{\"fileId\":" + QuotedJ(Id) + "}");
          continue;
        }
        std::unique_ptr<TJSONObject> D(
            ApiObject(u"/b2api/v1/b2_delete_file_version",
                      "{\"fileId\":" + QuotedJ(Id) + ",\"fileName\":" + QuotedJ(N) + "}"));
      }
      Start = CloudJSONText(O.get(), u"nextFileName");
      StartId = CloudJSONText(O.get(), u"nextFileId");
      // The marker joins name and ID, because pages within the versions of one name share the name
      // and differ in the ID alone.
      Trail.Page(A, u"fileId", Start.empty() ? Start : Start + u"\n" + StartId);
      // Goes on only while the next page starts with this same name; a next name given as the text
      // "null" counts as none.
      if (Past || Start.empty() || Start == u"null" || Start != FileName) return;
    }
  } catch (const std::exception& E) {
    LogFailure(u"DeleteFile", E);
    throw;
  }
}

// One entry is enough: with the name as both start and prefix, an exact match sorts ahead of
// longer names such as "a.txt.bak". The comparison still decides, since the entry may be such a
// longer name.
bool TOrbB2Drive::FileNameStored(const UnicodeString& FileName) {
  std::unique_ptr<TJSONObject> O(ApiObject(
      u"/b2api/v1/b2_list_file_names",
      "{\"bucketId\":" + QuotedJ(GetBucketId()) + ",\"startFileName\":" + QuotedJ(FileName) +
          ",\"prefix\":" + QuotedJ(FileName) + ",\"maxFileCount\":1}"));
  if (O->GetValue(u"error"))
    throw Exception(u"Backblaze error: " + MaskCloudLogText(O->ToString()));
  auto* A = dynamic_cast<TJSONArray*>(O->GetValue(u"files"));
  CheckError(A != nullptr, "ja=Nil");
  for (int32_t I = 0; I < A->Count(); ++I)
    if (CloudJSONText(dynamic_cast<TJSONObject*>(A->Get(I)), u"fileName") == FileName) return true;
  return false;
}

TCustomCloudItem* TOrbB2Drive::CreateFolder(TCustomCloudItem* ci, const UnicodeString& FolderName) {
  try {
    CheckError(!FolderName.empty(), "FolderName is empty");
    CheckFileNameValid(FolderName);
    // No parent given means the base folder of the drive.
    TCustomCloudItem* Owner = ci ? ci : GetBaseFolderItem(this);
    CheckError(Owner != nullptr, "CreateFolder: no parent");
    // The folder's names would stand beside a file of its name, which
    // another client may have stored since the listing: asked for first.
    UnicodeString Full = Owner->FullPathWithBaseFolderNoSlash();
    // At the root the path is empty, and joining would give a name with a leading slash.
    Full = Full.empty() ? FolderName : Full + u"/" + FolderName;
    if (FileNameStored(Full)) RefuseFolderOverFile(Full, FolderName);
    if (!Owner->Folder()) Owner->AllocateFolder(this);
    TCustomCloudItems* Coll = Owner->Folder();
    // Taken after the request above, so that the lock is not held while waiting for the service.
    // It covers adding and filling the item, so that no thread holding it finds a half-made one.
    TCriticalSectionLock L(*Coll->LocalCS());
    TCustomCloudItem* It = Coll->AddCloudItem();
    It->AllocateFolder(this);
    It->SetItemType(ciFolder);
    It->SetFileName(FolderName);
    // The mark of an item without an ID at the service; Delete treats it as none.
    It->SetFileIDUTF8("-1");
    // Marked as already read, since the service has nothing to list for a folder that was just
    // made.
    It->Folder()->SetFolderRead(true);
    It->Folder()->SetFolderReadDirectly(true);
    It->Folder()->SetMadeByThisRun(true);
    // Nothing is sent: a B2 folder comes with the first file below it.
    return It;
  } catch (const std::exception& E) {
    LogFailure(u"CreateFolder", E);
    throw;
  }
}
