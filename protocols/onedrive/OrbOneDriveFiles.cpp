#include <algorithm>
#include <exception>
#include <memory>
#include <vector>

#include "CloudHttp.h"
#include "CloudHashingDest.h"
#include "CloudJSONRead.h"
#include "Classes.h"
#include "HttpEngine.h"
#include "CloudItems.h"
#include "CloudSession.h"
#include "CloudUploads.h"
#include "OneDriveText.h"
#include "OrbOneDriveNew.h"
#include "QVJSON.h"
#include "QVNiftyClasses.h"
#include "SyncProtocolSharedTypes.h"

namespace {

AnsiString QuickXorOfStream(TStream* S, int64_t Size) {
  TQuickXorHash H;
  std::vector<char> Buf(1 << 20);
  S->SetPosition(0);
  for (int64_t Done = 0; Done < Size;) {
    const int32_t Want = int32_t(std::min<int64_t>(int64_t(Buf.size()), Size - Done));
    const int32_t Got = S->Read(Buf.data(), Want);
    if (Got <= 0) throw EQVFTPError(u"OneDrive upload: the source ended early");
    H.Update(Buf.data(), size_t(Got));
    Done += Got;
  }
  S->SetPosition(0);
  return H.FinalBase64();
}

// "N-M" or "N-": N.
int64_t FirstExpected(TJSONObject* O) {
  auto* A = O ? dynamic_cast<TJSONArray*>(O->GetValue(u"nextExpectedRanges")) : nullptr;
  if (!A || A->Count() < 1) return -1;
  const UnicodeString R = A->Get(0)->Value();
  const size_t Dash = R.find(u'-');
  return StrToInt64Def(Dash == UnicodeString::npos ? R : R.substr(0, Dash), -1);
}

} // namespace

void TAdvSkyDrive::SendStreamRange(THttpRequest& R, TStream* Source, int64_t Offset, int64_t Len,
                                   int64_t& Sent) {
  R.Body.Size = Len;
  R.Body.Read = [this, Source, Offset, Len, &Sent](char* Buf, size_t Want) -> size_t {
    const int64_t Left = Len - Sent;
    if (Left <= 0) return 0;
    Source->SetPosition(Offset + Sent);
    const int32_t N = Source->Read(Buf, int32_t(std::min<int64_t>(int64_t(Want), Left)));
    if (N <= 0) return 0;
    Sent += N;
    if (FOrbProtocol) FOrbProtocol->NotifyFTPWork(Offset + Sent, 0, false);
    return size_t(N);
  };
  R.Body.Rewind = [&Sent]() {
    Sent = 0;
    return true;
  };
}

UTF8String TAdvSkyDrive::RenameTargetFolderId(TCustomCloudItem* From, TCustomCloudItem* ToFolder,
                                              bool Copy) {
  CheckError(From != nullptr, "AFrom CloudItem = Nil");
  RefuseCopyAtService(Copy, u"OneDrive");
  const UTF8String To =
      ToFolder ? ToFolder->FileIDUTF8() : (FSessionData ? FSessionData->FBaseFolderId : "");
  CheckError(!To.empty(), "BaseFolderID is Empty");
  return To;
}

int32_t TOrbOneDriveNew::SessionRequest(const char* Method, const UnicodeString& UploadUrl,
                                        TStream* ASource, int64_t Offset, int64_t Len, int64_t Size,
                                        AnsiString& Reply, AnsiString& RetryAfter) {
  // The upload URL carries its own authority: it goes into no log line and
  // no message, and no bearer token goes with it.
  Reply.clear();
  RetryAfter.clear();
  THttpEngine* E = EnterFHTTPUse(true);
  CheckError(E != nullptr, "No HTTP object");
  E->Settings().TimeoutMs = 120000;
  THttpRequest R;
  R.Method = Method;
  R.Url = UTF8Encode(UploadUrl);
  int64_t Sent = 0;
  if (ASource) {
    R.Headers.push_back("Content-Type: application/octet-stream");
    R.Headers.push_back("Content-Range: bytes " + std::to_string(Offset) + "-" +
                        std::to_string(Offset + Len - 1) + "/" + std::to_string(Size));
    SendStreamRange(R, ASource, Offset, Len, Sent);
  }
  R.Sink = [&](const char* Data, size_t N) {
    if (Reply.size() < 1000000) Reply.append(Data, N);
    return true;
  };
  TCloudHost::RaiseIfAbortingHook(u"UploadChunkSDK");
  try {
    const THttpResponse X = E->Perform(R);
    RetryAfter = X.Header("Retry-After");
    return int32_t(X.Status);
  } catch (const EQVFTPCanceled&) {
    throw;
  } catch (const std::exception&) {
    TCloudHost::RaiseIfAbortingHook(u"UploadChunkSDK");
    // The transport's text names the URL: it stays out of the message.
    throw EHTTPSendException(UnicodeString(u"OneDrive upload session: the connection failed (") +
                             UTF8Decode(Method) + u")");
  }
}

void TOrbOneDriveNew::RegisterStoredFile(TCustomCloudItem* Item) {
  AddToIndex(GetMainDrive(), Item);
}

void TOrbOneDriveNew::CheckRequestThrottled(TJSONObject* Error, int32_t RetryAfterSeconds) {
  const UnicodeString Code = CloudJSONText(Error, u"code");
  if (Code != u"request_throttled" && Code != u"activityLimitReached" &&
      Code != u"serviceNotAvailable" && RetryAfterSeconds <= 0)
    return;
  const UnicodeString Msg = CloudJSONText(Error, u"message");
  int64_t Secs = RetryAfterSeconds > 0 ? RetryAfterSeconds : OneDriveThrottleSeconds(Msg);
  if (Secs <= 0) Secs = 1;
  if (Code != u"serviceNotAvailable") MaxParallelOneDriveNewUploads = 1;
  // Every connection of the job waits (WaitIfCollapse), bounded.
  if (FSessionData) {
    const int64_t Until = TickCount64Offset() + std::min(Secs * 1000, ThrottleMaxPauseMs);
    int64_t Cur = FSessionData->LockStamp.load();
    while (Cur < Until && !FSessionData->LockStamp.compare_exchange_weak(Cur, Until)) {
    }
  }
  LogCloudLine(u" CheckRequestThrottled " + Code + u" met:" + MaskCloudLogText(Msg));
}

AnsiString TOrbOneDriveNew::UploadSimple(const UnicodeString& ParentID, const UnicodeString& Name,
                                         TStream* ASource, PFileTime timestamp,
                                         PFileTime creationtimestamp, bool WithMetadata,
                                         const char* Conflict) {
  TCloudHost::RaiseIfAbortingHook(u"UploadFromStreamSmall");
  ASource->SetPosition(0);
  CheckError(ASource->Position() == 0, "ASource.Position <> 0");
  AnsiString Reply, Headers;
  int32_t Status = 0;
  // A throttled or unavailable service names its wait: the whole job
  // waits that long before the next attempt (bounded).
  struct TThrottleOnFailure {
    TOrbOneDriveNew* D;
    AnsiString& Reply;
    AnsiString& Headers;
    int32_t& Status;
    ~TThrottleOnFailure() {
      if (!std::uncaught_exceptions() || (Status != 429 && Status != 503)) return;
      try {
        std::unique_ptr<TJSONObject> E(CloudParseJSONObject(Reply));
        const int64_t RA = StrToInt64Def(UTF8Decode(ExtractHeaderValue(Headers, "Retry-After")), 0);
        D->CheckRequestThrottled(CloudJSONObject(E.get(), u"error"),
                                 int32_t(std::min<int64_t>(RA, 86400)));
      } catch (...) {
        // The failure that is on its way counts.
      }
    }
  } Throttle{this, Reply, Headers, Status};
  if (WithMetadata) {
    const AnsiString Meta =
        OneDriveItemMetadataJSON(Name, u"", false, timestamp, creationtimestamp, true, Conflict);
    LogCloudLine(u"Metadata: " + UTF8DecodeLenient(Meta));
    const AnsiString Parts =
        "Content-ID: <metadata>\r\nContent-Type: application/json\r\n\r\n" + Meta + "\r\n\r\n--" +
        MultipartBoundary +
        "\r\nContent-ID: <content>\r\nContent-Type: " + UTF8Encode(GetMimeType(Name)) + "\r\n\r\n";
    DuzHttpsPut(DriveURL + u"/items/" + ParentID + u"/children", AuthHeaders(), Parts,
                cbhcPostMultiPartRelated, Status, ASource, nullptr, nullptr, {}, "", false, nullptr,
                false, false, "", true, &Reply, 80, nullptr, &Headers);
  } else {
    DuzHttpsPut(DriveURL + u"/items/" + ParentID + u":/" + URLEncode(Name) +
                    u":/content?@microsoft.graph.conflictBehavior=" + UTF8Decode(Conflict),
                AuthHeaders(), "", cbhcPut, Status, ASource, nullptr, nullptr, {}, "", false,
                nullptr, false, false, "", true, &Reply, 80, nullptr, &Headers);
  }
  if (Status == 507)
    throw EQVFTPErrorDoNotRetry(u"HTTP ERROR 507: " + MaskCloudLogText(UTF8DecodeLenient(Reply)));
  if (Status != 420) CheckHTTPSuccess(Status, "OneDrive upload", Reply);
  CheckJSONReceived(ExtractJSONObjectText(Reply), u"OneDrive upload");
  std::unique_ptr<TJSONObject> O(CloudParseJSONObject(Reply));
  CheckError(O != nullptr, "jv = Nil");
  if (TJSONObject* E = CloudJSONObject(O.get(), u"error")) {
    CheckRequestThrottled(E, 0);
    CheckError(false, u"error:" + MaskCloudLogText(UTF8DecodeLenient(Reply)));
  }
  return Reply;
}

AnsiString TOrbOneDriveNew::HeldUploadOrConflict(const UnicodeString& ParentID,
                                                 const UnicodeString& Name, int64_t Size,
                                                 const AnsiString& Want,
                                                 const UnicodeString& Refusal) {
  int32_t Code = 0;
  AnsiString Reply;
  try {
    Reply = HttpsGet(DriveURL + u"/items/" + ParentID + u":/" + URLEncode(Name), AuthHeaders(),
                     Code, true, false, 404);
  } catch (const EQVFTPErrorDoNotRetry& E) {
    // Refused as taken, yet nothing is there: the service's word on the name.
    if (E.Message().find(u"ERROR 404") == UnicodeString::npos) throw;
    throw EQVFTPErrorDoNotRetry(u"OneDrive refuses the name " + Name + u": " + Refusal);
  }
  CheckHTTPSuccess(Code, "OneDrive item", Reply);
  std::unique_ptr<TJSONObject> O(CloudParseJSONObject(Reply));
  CheckError(O != nullptr, "jv = Nil");
  const UnicodeString Hash =
      CloudJSONText(CloudJSONObject(CloudJSONObject(O.get(), u"file"), u"hashes"), u"quickXorHash");
  // The bytes sent, under exactly this name: an answer lost on the way.
  if (CloudJSONObject(O.get(), u"file") && CloudJSONText(O.get(), u"name") == Name &&
      StrToInt64Def(CloudJSONText(O.get(), u"size"), -1) == Size && UTF8Encode(Hash) == Want)
    return Reply;
  throw EQVFTPErrorDoNotRetry(u"OneDrive holds another file named " + Name +
                              u" there than the one sent (stored by another client): it is not "
                              u"replaced");
}

void TOrbOneDriveNew::RemoveListedVersion(const UTF8String& ListedID, const AnsiString& ListedHash,
                                          int64_t ListedSize, const UnicodeString& Name) {
  int32_t Code = 0;
  AnsiString Reply;
  try {
    Reply = HttpsGet(DriveURL + u"/items/" + UTF8Decode(ListedID), AuthHeaders(), Code, true, false,
                     404);
  } catch (const EQVFTPErrorDoNotRetry& E) {
    if (E.Message().find(u"ERROR 404") == UnicodeString::npos) throw;
    return;
  }
  CheckHTTPSuccess(Code, "OneDrive item", Reply);
  std::unique_ptr<TJSONObject> O(CloudParseJSONObject(Reply));
  CheckError(O != nullptr, "jv = Nil");
  TJSONObject* File = CloudJSONObject(O.get(), u"file");
  const UnicodeString Hash = CloudJSONText(CloudJSONObject(File, u"hashes"), u"quickXorHash");
  if (!File || UTF8Encode(Hash) != ListedHash ||
      StrToInt64Def(CloudJSONText(O.get(), u"size"), -1) != ListedSize)
    RaiseNotAsListed(u"OneDrive", Name);
  const UnicodeString ETag = CloudJSONText(O.get(), u"eTag");
  CheckError(!ETag.empty(), u"OneDrive gave no eTag for " + Name);
  TCoreCloudHeaders H = AuthHeaders();
  AddCoreCloudHeader(H, u"If-Match", ETag);
  AnsiString R;
  int32_t Deleted = 0;
  try {
    Deleted = HttpsDelete(DriveURL, u"/items/" + UTF8Decode(ListedID), H, "", R, true, false, "");
  } catch (const EQVFTPCanceled&) {
    throw;
  } catch (const Exception& E) {
    // Changed between the look and the deletion: another client's again.
    if (E.Message().find(u"ERROR 412") != UnicodeString::npos) RaiseNotAsListed(u"OneDrive", Name);
    if (E.Message().find(u"ERROR 404") != UnicodeString::npos) return;
    throw;
  }
  CheckError(Deleted == 204,
             u"OneDrive: the listed " + Name + u" was not removed: HTTP " + IntToStr(Deleted));
}

AnsiString TOrbOneDriveNew::UploadSession(const UnicodeString& ParentID, const UnicodeString& Name,
                                          TStream* ASource, int64_t Size, const char* Conflict) {
  CheckError(FragmentSize > 0 && FragmentSize % kOneDriveFragmentUnit == 0,
             "OneDrive: the fragment size is no whole number of 320 KiB");
  const UnicodeString SessionUrl = DriveURL + u"/items/" + ParentID + u":/" + URLEncode(Name) +
                                   (cGraph ? u":/createUploadSession" : u":/upload.createSession");
  AnsiString Reply;
  int32_t Status = 0;
  DuzHttpsPut(SessionUrl, AuthHeaders(),
              AnsiString("{\"item\":{\"@microsoft.graph.conflictBehavior\":\"") + Conflict + "\"}}",
              cbhcPost, Status, nullptr, nullptr, nullptr, {}, "application/json", true, nullptr,
              false, false, "", true, &Reply, 80, nullptr, nullptr);
  CheckError(Status == 200 || Status == 201, u"LHTTP.ResultString = " + IntToStr(Status));
  std::unique_ptr<TJSONObject> S(CloudParseJSONObject(Reply));
  // The upload URL carries its own authority: it is never logged, and no
  // bearer token goes with it.
  const UnicodeString UploadUrl = CloudJSONText(S.get(), u"uploadUrl");
  CheckError(!UploadUrl.empty(), "UploadUrl is empty");
  CheckError(IsSafeCloudEndpoint(UploadUrl), "OneDrive: an upload URL that is not https");
  if (FOrbProtocol) FOrbProtocol->NotifyFTPWorkBegin(0);
  int64_t Offset = 0;
  int32_t Attempt = 0;
  AnsiString Last;
  for (int32_t Fragment = 0;; ++Fragment) {
    TCloudHost::RaiseIfAbortingHook(u"UploadFromStreamBigSDK");
    CheckError(Fragment < 100000, "OneDrive: the upload session does not end");
    const int64_t Len = std::min(FragmentSize, Size - Offset);
    AddToWriteProgress = Offset;
    LogCloudLine(u"Uploading chunk #" + IntToStr(Fragment) + u": bytes " + IntToStr(Offset) + u"-" +
                 IntToStr(Offset + Len - 1) + u"/" + IntToStr(Size));
    AnsiString R, RA;
    int32_t PS = 0;
    try {
      WaitIfCollapse(FSessionData, 0, nullptr, FOrbProtocol);
      PS = SessionRequest("PUT", UploadUrl, ASource, Offset, Len, Size, R, RA);
      if (PS == 507)
        throw EQVFTPErrorDoNotRetry(u"HTTP ERROR 507: " + MaskCloudLogText(UTF8DecodeLenient(R)));
      CheckError(PS == 200 || PS == 201 || PS == 202, u"LHTTP.ResultString = " + IntToStr(PS));
    } catch (const EQVFTPCanceled&) {
      throw;
    } catch (const Exception& E) {
      LogCloudLine(u" TOrbOneDriveNew.UploadChunkSDK: fragment #" + IntToStr(Fragment) +
                   u" failed (" + E.ClassName() + u", status " + IntToStr(PS) + u")");
      if (PS == 507 || ++Attempt >= FragmentAttempts) throw;
      std::unique_ptr<TJSONObject> EO(CloudParseJSONObject(R));
      CheckRequestThrottled(CloudJSONObject(EO.get(), u"error"),
                            int32_t(std::min<int64_t>(StrToInt64Def(UTF8Decode(RA), 0), 86400)));
      BeforeRetryWait(0, E.Message());
      SetCloudDelayAfterFailure(FSessionData, cRetryDelay, Attempt, false, FOrbProtocol);
      WaitIfCollapse(FSessionData, 0, nullptr, FOrbProtocol);
      // The service keeps what came of a broken fragment: it names the
      // next byte it expects, and the upload goes on from there.
      AnsiString Q, QA;
      const int32_t QS = SessionRequest("GET", UploadUrl, nullptr, 0, 0, Size, Q, QA);
      if (QS == 404) throw EQVFTPError(u"OneDrive: the upload session of " + Name + u" has ended");
      CheckError(QS == 200, u"OneDrive: the upload session's state: HTTP " + IntToStr(QS));
      std::unique_ptr<TJSONObject> QO(CloudParseJSONObject(Q));
      const int64_t Next = FirstExpected(QO.get());
      CheckError(Next >= 0 && Next <= Size, "OneDrive: the upload session names no next byte");
      LogCloudLine(u"Resuming the upload of " + Name + u" at byte " + IntToStr(Next));
      Offset = Next;
      continue;
    }
    Attempt = 0;
    if (PS == 200 || PS == 201) {
      Last = R;
      break;
    }
    std::unique_ptr<TJSONObject> O(CloudParseJSONObject(R));
    const int64_t Next = FirstExpected(O.get());
    CheckError(Next > Offset && Next <= Size,
               "OneDrive: the upload session went back or names no next byte");
    Offset = Next;
  }
  return Last;
}

void TOrbOneDriveNew::UploadFromStream(TCustomCloudItem* Folder, TCustomCloudItem* NewItem,
                                       const UnicodeString& TempFileName,
                                       const UnicodeString& DestFileName, TStream* ASource,
                                       TDateTime& /*ServSideUploadTime*/,
                                       const UnicodeString& /*Description*/, PFileTime timestamp,
                                       PFileTime creationtimestamp, PDateTime /*UploadedTimestamp*/,
                                       bool& NeedUpdateProperties) {
  UnicodeString Uploaded;
  try {
    CheckOneDriveFileNameValid(DestFileName);
    CheckOneDriveFileNameValid(TempFileName);
    EnsureAPIBase();
    ClearProgress();
    CheckError(NewItem != nullptr, "sdi = Nil");
    CheckError(ASource != nullptr, "UploadFromStream: no source");
    CheckError(FSessionData && !FSessionData->FBaseFolderId.empty(), "BaseFolderId is Empty");
    CheckError(!Folder || !Folder->FileIDUTF8().empty(), "Folder.FileID is empty");
    const UnicodeString ParentID =
        Folder ? Folder->GetFileID() : UTF8Decode(FSessionData->FBaseFolderId);
    const int64_t Size = ASource->GetSize();
    const AnsiString Want = QuickXorOfStream(ASource, Size);
    // A file that replaces one goes up under a name of its own: only once
    // the service shows the right size and hash does it take the old
    // file's place, so a failed upload keeps the old copy.
    const bool Replacing = !NewItem->FileIDUTF8().empty();
    const UTF8String ListedID = NewItem->FileIDUTF8();
    const AnsiString ListedHash = NewItem->md5Checksum();
    const int64_t ListedSize = NewItem->Size();
    const UnicodeString UpName = Replacing ? TempUploadNameFor(TempFileName) : TempFileName;
    const bool Session = Size > SimpleUploadLimit();
    const bool WithMetadata = !Session && timestamp && !cForBusiness;
    // A new file never goes over one another client stored meanwhile.
    const char* Conflict = Replacing ? "replace" : "fail";
    AnsiString Reply;
    try {
      Reply = Session ? UploadSession(ParentID, UpName, ASource, Size, Conflict)
                      : UploadSimple(ParentID, UpName, ASource, timestamp, creationtimestamp,
                                     WithMetadata, Conflict);
    } catch (const Exception& E) {
      TCloudHost::RaiseIfAbortingHook(u"UploadFromStream");
      if (Replacing || E.Message().find(u"HTTP ERROR 409") == UnicodeString::npos) throw;
      Reply = HeldUploadOrConflict(ParentID, UpName, Size, Want, E.Message());
    }
    std::unique_ptr<TJSONObject> O(CloudParseJSONObject(Reply));
    CheckError(O != nullptr, "jv = Nil");
    Uploaded = CloudJSONText(O.get(), u"id");
    CheckError(!Uploaded.empty(), "OneDrive upload: no item ID in the reply");
    const int64_t GotSize = StrToInt64Def(CloudJSONText(O.get(), u"size"), -1);
    const UnicodeString GotHash = CloudJSONText(
        CloudJSONObject(CloudJSONObject(O.get(), u"file"), u"hashes"), u"quickXorHash");
    if (GotSize != Size || (!GotHash.empty() && UTF8Encode(GotHash) != Want))
      throw EQVFTPError(u"OneDrive upload of " + DestFileName +
                        u" does not match: the service "
                        u"holds " +
                        IntToStr(GotSize) + u" bytes, hash " + GotHash + u"; sent " +
                        IntToStr(Size) + u" bytes, hash " + UTF8Decode(Want));
    UnicodeString Name = CloudJSONText(O.get(), u"name");
    if (Replacing) {
      // The name is taken over only from the version listed; a file another
      // client stored there meanwhile is never put aside.
      RemoveListedVersion(ListedID, ListedHash, ListedSize, TempFileName);
      AnsiString R;
      try {
        R = PatchItem(
            UTF8Encode(Uploaded),
            OneDriveItemMetadataJSON(TempFileName, u"", false, nullptr, nullptr, false, nullptr),
            false);
      } catch (const EQVFTPCanceled&) {
        throw;
      } catch (const Exception& E) {
        if (UpperCase(E.Message()).find(u"ERROR 409") != UnicodeString::npos)
          RaiseNotAsListed(u"OneDrive", TempFileName);
        throw;
      }
      std::unique_ptr<TJSONObject> P(CloudParseJSONObject(R));
      Name = CloudJSONText(P.get(), u"name");
    }
    NewItem->EnterParentCS();
    NewItem->SetFileID(Uploaded);
    NewItem->SetFileName(Name.empty() ? TempFileName : Name);
    NewItem->SetItemType(ciFile);
    NewItem->SetSize(Size);
    NewItem->Setmd5Checksum(Want);
    NewItem->LeaveParentCS();
    Uploaded.clear();
    RegisterStoredFile(NewItem);
    NeedUpdateProperties = Session || (timestamp && !WithMetadata) || cForBusiness;
  } catch (const Exception& E) {
    LogException(u"UploadFromStream", E);
    if (!Uploaded.empty()) {
      // What this attempt left at the service goes; the old file stays.
      try {
        AnsiString R;
        HttpsDelete(DriveURL, u"/items/" + Uploaded, AuthHeaders(), "", R, true, false, "");
      } catch (const Exception& X) {
        LogException(u"UploadFromStream", X);
      }
    }
    throw;
  }
}

bool TOrbOneDriveNew::DownloadToStream(TCustomCloudItem* ci, TStream* ADest) {
  try {
    EnsureAPIBase();
    CheckError(ci != nullptr, "Item = Nil");
    CheckError(ADest != nullptr, "DownloadToStream: no destination");
    TCloudHashingDest<TQuickXorHash> Dest(ADest);
    // The service answers with a redirect to a download location that
    // takes no token: the token stays with the API host.
    DuzHttpsGet(DriveURL + u"/items/" + ci->GetFileID() + u"/content", AuthHeaders(), &Dest,
                ci->Size(), true);
    const AnsiString Want = ci->md5Checksum();
    // The service's hash holds the length of what it serves; the listed
    // size may be a description's (the file before the service changed it).
    const bool HashFits = !Want.empty() && Dest.InOrder() && Dest.Hash().FinalBase64() == Want;
    if (Dest.Written() != ci->Size() && !HashFits)
      throw EQVFTPErrorDoNotRetry(u"Error downloading " + ci->GetFileName() +
                                  u", downloaded size is " + IntToStr(Dest.Written()) +
                                  u", expected " + IntToStr(ci->Size()));
    if (!Want.empty() && !HashFits)
      throw EQVFTPError(u"Download of " + ci->GetFileName() +
                        u" does not match the hash OneDrive gives (" + UTF8Decode(Want) + u")");
    return true;
  } catch (const Exception& E) {
    LogException(u"DownloadToStream", E);
    const UnicodeString M = E.Message();
    if (M.find(u"\"request_url_invalid\"") != UnicodeString::npos || LowerCase(M) == u"not found" ||
        M.find(u"ERROR 404") != UnicodeString::npos)
      throw EQVFTPErrorDoNotRetry(M + u" (" + E.ClassName() + u")");
    throw;
  }
}

bool TOrbOneDriveNew::Delete(TCustomCloudItem* ci, const UnicodeString& /*FullPath*/,
                             bool /*Recycle*/) {
  return WithFailureLogged(u"Delete", [&] {
    EnsureAPIBase();
    CheckError(ci && !ci->FileIDUTF8().empty(), "FileId is empty");
    AnsiString Reply;
    const int32_t Code = HttpsDelete(DriveURL, u"/items/" + ci->GetFileID(), AuthHeaders(), "",
                                     Reply, true, false, "");
    if (Code != 204) return false;
    ci->SetFileID(UnicodeString());
    return true;
  });
}

void TOrbOneDriveNew::DeleteFile(const UTF8String& FileId, const UTF8String& /*ParentId*/,
                                 bool /*Recycle*/, bool /*FailIfNotExist*/, bool /*MultiParent*/) {
  WithFailureLogged(u"DeleteFile", [&] {
    EnsureAPIBase();
    CheckError(!FileId.empty(), "FileId is empty");
    AnsiString Reply;
    const int32_t Code = HttpsDelete(DriveURL, u"/items/" + UTF8Decode(FileId), AuthHeaders(), "",
                                     Reply, true, false, "");
    CheckError(Code == 204, u"FHTTP.ResultString = " + MaskCloudLogText(UTF8DecodeLenient(Reply)));
  });
}

AnsiString TOrbOneDriveNew::PatchItem(const UTF8String& ID, const AnsiString& Body, bool Replace) {
  int32_t Status = 0;
  AnsiString Reply;
  DuzHttpsPut(DriveURL + u"/items/" + UTF8Decode(ID) +
                  (Replace ? u"?@microsoft.graph.conflictBehavior=replace" : u""),
              AuthHeaders(), Body, cbhcPatch, Status, nullptr, nullptr, nullptr, {},
              "application/json", true, nullptr, false, false, "", true, &Reply, 80, nullptr,
              nullptr);
  CheckHTTPSuccess(Status, "OneDrive update", Reply);
  return Reply;
}

void TOrbOneDriveNew::UpdateProperties(TCustomCloudItem* AnItem, const UTF8String& FolderId,
                                       const UnicodeString& NewFileName,
                                       TDateTime /*ServSideUploadTime*/, PFileTime timestamp,
                                       PFileTime creationtimestamp,
                                       PDateTime /*UploadedTimestamp*/) {
  WithFailureLogged(u"UpdateProperties", [&] {
    if (!NewFileName.empty()) CheckOneDriveFileNameValid(NewFileName);
    EnsureAPIBase();
    CheckError(AnItem && !AnItem->FileIDUTF8().empty(), "AnItem.FileId is empty");
    const UnicodeString Parent = UTF8Decode(FolderId);
    const bool RootPath = !Parent.empty() && FSessionData && FSessionData->BaseFolder.empty() &&
                          FolderId == FSessionData->FBaseFolderId;
    const AnsiString Body = OneDriveItemMetadataJSON(NewFileName, Parent, RootPath, timestamp,
                                                     creationtimestamp, false, nullptr);
    LogCloudLine(u"Metadata: " + UTF8DecodeLenient(Body));
    const AnsiString Reply = PatchItem(AnItem->FileIDUTF8(), Body, false);
    std::unique_ptr<TJSONObject> O(CloudParseJSONObject(Reply));
    CheckError(O != nullptr, "jv = Nil");
    const UnicodeString Got = CloudJSONText(O.get(), u"name");
    if (!NewFileName.empty() && Got != NewFileName)
      throw EQVFTPError(u"name \"" + Got + u"\" <> NewFileName \"" + NewFileName + u"\"");
  });
}

bool TOrbOneDriveNew::FTPRename(TCustomCloudItem* AFromFile, const UnicodeString& AToFilename,
                                TCustomCloudItem* AToFolder,
                                const UnicodeString& /*FullToFilePathFromRoot*/,
                                PFileTime settimestamp, PFileTime creationtimestamp,
                                TCustomCloudStorage* /*ADestDrive*/, bool ACopyRatherThanRename) {
  return WithFailureLogged(u"FTPRename", [&] {
    const UTF8String To = RenameTargetFolderId(AFromFile, AToFolder, ACopyRatherThanRename);
    UpdateProperties(AFromFile, To, AToFilename, 0, settimestamp, creationtimestamp, nullptr);
    return true;
  });
}
