// Transfers and file operations of the Google Drive driver: delete and
// trash, uploads, downloads and native documents, rename, move, copy and
// the facts of one file.
#include "OrbGoogleDrive.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>

#include "BasicsPaths.h"
#include "Classes.h"
#include "CloudHashingDest.h"
#include "CloudHttp.h"
#include "CloudItems.h"
#include "CloudPaths.h"
#include "CloudSession.h"
#include "GDriveDocs.h"
#include "GDriveTransferText.h"
#include "QVExceptionReport.h"
#include "QVJSON.h"
#include "QVMD5Utils.h"
#include "QVMimeTypes.h"
#include "QVNiftyClasses.h"
#include "QVUtilsFiles.h"
#include "QVUtilsSettings.h"
#include "SyncProtocolSharedTypes.h"

std::atomic<bool> UseMultipartUpload{true};
std::atomic<bool> ForceResumableUpload{false};

namespace {

// Every file object the transfers read back carries these.
const char* const kXferFileFields =
    "&fields=id%2Cname%2CmimeType%2Csize%2Cmd5Checksum%2Ctrashed%2CmodifiedTime%2Cparents";

UnicodeString XferU8(const AnsiString& S) {
  return UTF8DecodeLenient(S);
}

AnsiString XferNum(int64_t N) {
  return std::to_string(N);
}

// The origin (scheme, host, port) and the rest of a URL.
UnicodeString XferOriginOf(const UnicodeString& Url) {
  const size_t S = Url.find(u"://");
  const size_t P = Url.find(u'/', S == UnicodeString::npos ? 0 : S + 3);
  return P == UnicodeString::npos ? Url : Url.substr(0, P);
}

UnicodeString XferResourceOf(const UnicodeString& Url) {
  const size_t S = Url.find(u"://");
  const size_t P = Url.find(u'/', S == UnicodeString::npos ? 0 : S + 3);
  return P == UnicodeString::npos ? UnicodeString(u"/") : Url.substr(P);
}

// The reply as one JSON object (the caller frees it), or nullptr.
TJSONObject* XferParseObject(const AnsiString& Text) {
  const AnsiString J = TCloudBase::ExtractJSONObjectText(Text);
  if (J.empty()) return nullptr;
  const TBytes B(J.begin(), J.end());
  std::unique_ptr<TJSONValue> V(
      TJSONObject::ParseJSONValue(B, 0, static_cast<int32_t>(B.size()), true));
  auto* O = dynamic_cast<TJSONObject*>(V.get());
  if (O) V.release();
  return O;
}

AnsiString XferStr(const TJSONObject* O, const char16_t* Name) {
  TJSONValue* V = O ? O->GetValue(Name) : nullptr;
  if (!V || V->Null()) return {};
  return UTF8Encode(V->Value());
}

bool XferIsTrue(const TJSONObject* O, const char16_t* Name) {
  return O && dynamic_cast<TJSONTrue*>(O->GetValue(Name)) != nullptr;
}

AnsiString XferLowerHex(AnsiString S) {
  for (char& C : S)
    if (C >= 'A' && C <= 'F') C = static_cast<char>(C - 'A' + 'a');
  return S;
}

bool XferHas(const UnicodeString& S, const char16_t* W) {
  return S.find(W) != UnicodeString::npos;
}

// A failure of an operation, logged the driver's way before it is raised
// again: a processor-level fault with a full report to the drive's log, and
// one line to the thread's protocol log.
void XferLogFailure(TOrbGDrive& D, const char16_t* Op, const std::exception& E) {
  if (dynamic_cast<const EExternal*>(&E))
    D.NotifyLog(ExceptionReportText(E, UnicodeString(u"Exception in TOrbGDrive.") + Op));
  LogCloudLine(UnicodeString(u"TOrbGDrive.") + Op + u": " + ExceptionMessage(E) + u" (" +
               ExceptionClassName(E) + u")");
}

void XferRunLogLine(const UnicodeString& Line) {
  if (ThreadRunLogOpen()) ThreadLogLine(MaskCloudLogText(Line));
}

// Written by this program, which raised the file's version: the next
// listing tells it.
void XferForgetVersion(TCustomCloudItem* It) {
  auto* G = dynamic_cast<TGDriveItem*>(It);
  if (!G) return;
  It->EnterParentCS();
  G->Version = 0;
  It->LeaveParentCS();
}

TDateTime XferFileTimeUTC(PFileTime T) {
  return FileTimeToDateTimeUTC(*T);
}

// A read-only view of a source followed by a few bytes of text (the
// closing line of a multipart body).
class TXferTailedStream : public TCloudViewStream {
public:
  TXferTailedStream(TStream* Source, const AnsiString& Tail)
      : FSource(Source), FTail(Tail), FSourceSize(Source->GetSize()) {}
  int32_t Read(void* Buffer, int32_t Count) override {
    int32_t Done = 0;
    char* Out = static_cast<char*>(Buffer);
    while (Done < Count) {
      if (FPos < FSourceSize) {
        FSource->SetPosition(FPos);
        const int32_t Want =
            static_cast<int32_t>(std::min<int64_t>(Count - Done, FSourceSize - FPos));
        const int32_t N = FSource->Read(Out + Done, Want);
        if (N <= 0) break;
        Done += N;
        FPos += N;
      } else {
        const int64_t T = FPos - FSourceSize;
        if (T >= static_cast<int64_t>(FTail.size())) break;
        const int32_t N = static_cast<int32_t>(std::min<int64_t>(Count - Done, FTail.size() - T));
        std::memcpy(Out + Done, FTail.data() + T, static_cast<size_t>(N));
        Done += N;
        FPos += N;
      }
    }
    return Done;
  }
  int32_t Write(const void*, int32_t) override { return 0; }
  int64_t GetSize() override { return FSourceSize + static_cast<int64_t>(FTail.size()); }

private:
  TStream* FSource;
  AnsiString FTail;
  int64_t FSourceSize;
};

// ---- One upload ----

struct TXferUpload {
  explicit TXferUpload(TOrbGDrive& AD) : D(AD) {}
  TOrbGDrive& D;
  TCustomCloudItem* Folder = nullptr;
  TCustomCloudItem* Item = nullptr;
  UnicodeString TempName, DestName, Description;
  TStream* Source = nullptr;
  PFileTime Timestamp = nullptr, Creation = nullptr;
  AnsiString LocalMime, TargetMime;
  bool Convert = false, Resumable = false, MetadataUpdateNeeded = false, AlreadyExists = false;
  int64_t Size = 0;
  UTF8String ParentID;
  UnicodeString Name;
  AnsiString Metadata;
  UnicodeString SessionUrl;
  // Upper-case MD5 of the content as sent (empty when not known).
  AnsiString SentMD5;
  // A listed file written over: raises when the service no longer holds
  // the version listed; asked right before the part that ends a session.
  std::function<void()> BeforeLastPart;
};

void XferPrepareUploadMetadata(TXferUpload& U, bool ConversionAllowed) {
  TOrbGDrive& D = U.D;
  TCloudBase::CheckError(!D.GetToken_Access().empty(), "Token_Access is Empty ");
  TSessionData* S = D.SessionData();
  TCloudBase::CheckError(S != nullptr, "BaseFolderId is Empty");
  if (S->FBaseFolderId.empty()) D.GetFolderId();
  TCloudBase::CheckError(!S->FBaseFolderId.empty(), "BaseFolderId is Empty");
  TCloudBase::CheckError(!U.TempName.empty(), "TempFileName is empty");
  TCloudBase::CheckError(!U.DestName.empty(), "DestFileName is empty");
  TCloudBase::CheckError(U.Item != nullptr, "NewItem = Nil");
  U.LocalMime = GDriveLocalMimeType(U.DestName);
  U.Convert = D.EnableDocumentConversion && ConversionAllowed &&
              GDriveIsConvertable(U.DestName, GDriveDocFormats().ConvertableTypes);
  U.TargetMime =
      U.Convert ? GDriveNativeMIMETypeForLocalType(ExtractFileExtAny(U.DestName)) : U.LocalMime;
  U.MetadataUpdateNeeded = false;
  U.Size = U.Source->GetSize();
  U.Resumable = GDriveUseResumable(U.Convert, U.Size, ForceResumableUpload, U.TempName);
  D.FMultiPartPrevUploadedBytes = 0;
  U.ParentID = U.Folder ? U.Folder->FileIDUTF8() : S->FBaseFolderId;
  TCloudBase::CheckError(!U.ParentID.empty(), "ParentID is empty");
  U.Name = U.TempName;
  if (U.Convert && U.TempName == U.DestName) U.Name = ReplaceFileExt(U.TempName, u"");
  TDateTime Modified = 0;
  if (U.Timestamp) Modified = XferFileTimeUTC(U.Timestamp);
  U.Metadata = GDriveUploadMetadata(U.Name, U.Description, U.TargetMime, U.ParentID,
                                    U.Timestamp ? &Modified : nullptr);
  U.AlreadyExists = !U.Item->FileIDUTF8().empty();
}

// The ID of the file a metadata-only creation made.
void XferTakeFileIDFromReply(TXferUpload& U, const AnsiString& Reply) {
  std::unique_ptr<TJSONObject> O(XferParseObject(Reply));
  if (!O || !O->Get(u"id")) throw EInternetError(u"Upload Error: " + XferU8(Reply));
  TJSONValue* V = O->GetValue(u"id");
  TCloudBase::CheckError(V != nullptr && !V->Null(), "jp.JsonValue = Nil");
  U.Item->SetFileIDUTF8(UTF8Encode(V->Value()));
}

void XferStartUploadSession(TXferUpload& U) {
  TOrbGDrive& D = U.D;
  const UTF8String ID = U.Item ? U.Item->FileIDUTF8() : UTF8String();
  if (!U.Resumable && !ID.empty()) {
    U.MetadataUpdateNeeded = true;
    return;
  }
  const UnicodeString CreateUrl =
      D.FAPIBase + u"files?supportsTeamDrives=true" + XferU8(kXferFileFields);
  const UnicodeString Url =
      U.Resumable
          ? D.UploadAPIBase + u"files" + (ID.empty() ? UnicodeString() : u"/" + XferU8(ID)) +
                u"?supportsTeamDrives=true&uploadType=resumable" + XferU8(kXferFileFields)
          : CreateUrl;
  TCloudBase::CheckError(U.Item != nullptr, "gdi = Nil");
  TCloudHost::RaiseIfAbortingHook(u"StartUploadSession");
  TCoreCloudHeaders H;
  AddCoreCloudHeader(H, u"Content-Type", u"application/json");
  AddCoreCloudHeader(H, u"Authorization", u"Bearer " + D.GetToken_Access());
  AddCoreCloudHeader(H, u"X-Upload-Content-Type", XferU8(U.LocalMime));
  AddCoreCloudHeader(H, u"X-Upload-Content-Length", IntToStr(U.Size));
  // Content goes on a connection of its own: on a reused one the HTTP
  // library would send a dropped part again from its start by itself,
  // past the service's offset, instead of asking for it.
  if (U.Resumable) AddCoreCloudHeader(H, u"Connection", u"close");
  int32_t Status = 0;
  AnsiString Reply, Headers;
  if (!ID.empty()) {
    try {
      D.DuzHttpsPut(Url, H, GDriveRemoveParents(U.Metadata, ""), cbhcPatch, Status, nullptr,
                    nullptr, nullptr, {}, "application/json; charset=UTF-8", true, nullptr, false,
                    false, "", true, &Reply, 80, nullptr, &Headers);
    } catch (const std::exception& E) {
      if (Status != 404 && !TCloudBase::IsNotFoundMessage(ExceptionMessage(E))) throw;
      // The file is gone: a new one takes its place.
      U.Item->SetFileIDUTF8("");
      U.Resumable = false;
      Status = D.HttpsPost(XferOriginOf(CreateUrl), XferResourceOf(CreateUrl), H, U.Metadata, Reply,
                           false, true, true, &Headers);
    }
    U.MetadataUpdateNeeded = true;
  } else {
    Status = D.HttpsPost(XferOriginOf(Url), XferResourceOf(Url), H, U.Metadata, Reply, false, true,
                         true, &Headers);
  }
  D.CheckGoogleHTTPResult(Status, Reply, !U.Resumable, u"Uploading " + U.DestName);
  if (U.Resumable) {
    U.SessionUrl = XferU8(GDriveHeaderValue(Headers, "Location"));
    TCloudBase::CheckError(!U.SessionUrl.empty(), "Upload Session URI is empty");
  } else {
    XferTakeFileIDFromReply(U, Reply);
  }
}

AnsiString XferUploadWholeFile(TXferUpload& U) {
  TOrbGDrive& D = U.D;
  for (;;) {
    const UTF8String ID = U.Item->FileIDUTF8();
    int32_t Status = 0;
    AnsiString Reply, Md5;
    try {
      if (!ID.empty() && !UseMultipartUpload && U.Size > 0) {
        const UnicodeString Url = D.UploadAPIBase + u"files/" + XferU8(ID) +
                                  u"?supportsTeamDrives=true&uploadType=media" +
                                  XferU8(kXferFileFields);
        // Written over by ID: a failure goes back to the upload, which looks
        // again at what the service holds before the next attempt.
        D.DuzHttpsPut(Url, D.BearerHeaders(), "", cbhcPut, Status, U.Source, &Md5, nullptr, {},
                      U.LocalMime, false, nullptr, false, false, "", false, &Reply, 80, nullptr,
                      nullptr);
      } else {
        const AnsiString First =
            GDriveMultipartFirstPart(U.Metadata, U.LocalMime, MultipartBoundary);
        const UnicodeString Url =
            D.UploadAPIBase + u"files" + (ID.empty() ? UnicodeString() : u"/" + XferU8(ID)) +
            u"?supportsTeamDrives=true&uploadType=multipart" + XferU8(kXferFileFields);
        if (!ID.empty()) {
          // The service takes multipart/related bodies; the transport frames
          // those for a POST only, so this one is framed here.
          TXferTailedStream Body(U.Source, "\r\n--" + MultipartBoundary + "--\r\n");
          D.DuzHttpsPut(Url, D.BearerHeaders(),
                        "--" + MultipartBoundary + "\r\n" +
                            GDriveRemoveParents(First, MultipartBoundary),
                        cbhcPatch, Status, &Body, nullptr, nullptr, {},
                        "multipart/related; boundary=\"" + MultipartBoundary + "\"", false, nullptr,
                        false, false, "", false, &Reply, 80, nullptr, nullptr);
          Md5 = CalcStreamMD5Hex(U.Source, nullptr, nullptr, 0, 0);
          U.MetadataUpdateNeeded = true;
        } else {
          // A create is never sent again blind: the next attempt of the
          // upload first looks for what a lost answer may have stored.
          D.DuzHttpsPut(Url, D.BearerHeaders(), First, cbhcPostMultiPartRelated, Status, U.Source,
                        &Md5, nullptr, {}, "application/json", false, nullptr, false, false, "",
                        false, &Reply, 80, nullptr, nullptr);
          U.MetadataUpdateNeeded = false;
        }
      }
    } catch (const std::exception& E) {
      const UnicodeString M = ExceptionMessage(E);
      if (!ID.empty() && (Status == 404 || TCloudBase::IsNotFoundMessage(M))) {
        U.Item->SetFileIDUTF8("");
        continue;
      }
      if (U.Convert && (Status == 413 || XferHas(M, u"ERROR 413"))) {
        XferRunLogLine(u"File " + U.DestName +
                       u" too large for Google Docs conversion. Retrying without conversion.");
        U.Convert = false;
        U.TargetMime = U.LocalMime;
        U.Item->SetFileIDUTF8("");
        XferPrepareUploadMetadata(U, false);
        continue;
      }
      throw;
    }
    D.FJustUploadedConvertableFile = U.Convert ? U.DestName : UnicodeString();
    D.CheckGoogleHTTPResult(Status, Reply, true, u"UploadWholeFile");
    U.SentMD5 = Md5;
    return Reply;
  }
}

// A session that must not end is abandoned: the service keeps nothing of it.
void XferCancelSession(TXferUpload& U) {
  AnsiString Reply;
  try {
    U.D.HttpsDelete(XferOriginOf(U.SessionUrl), XferResourceOf(U.SessionUrl), {}, "", Reply, false,
                    false, "");
  } catch (const std::exception& E) {
    // Left to the service, which lets an unfinished session lapse.
    LogCloudLine(u"TOrbGDrive.CancelSession: " + ExceptionMessage(E));
  }
}

AnsiString XferUploadResumableContent(TXferUpload& U) {
  TOrbGDrive& D = U.D;
  // Over a listed file every part but the last goes first: the service
  // takes no precondition on an upload, so the version is asked right
  // before the part that would write the file.
  const int64_t Split = U.BeforeLastPart && U.Size > kGDriveChunkUnit
                            ? (U.Size - 1) / kGDriveChunkUnit * kGDriveChunkUnit
                            : 0;
  struct TEnd {
    TOrbGDrive& D;
    ~TEnd() {
      D.AddToWriteProgress = 0;
      D.FMultiPartPrevUploadedBytes = 0;
    }
  } End{D};
  D.FMultiPartPrevUploadedBytes = 0;
  int32_t Attempts = 0;
  int64_t Last = 0;
  for (;;) {
    const int64_t Offset = D.FMultiPartPrevUploadedBytes;
    if (Offset > Last)
      Attempts = 1;
    else
      ++Attempts;
    Last = Offset;
    D.AddToWriteProgress = Offset;
    const bool Ends = Offset >= Split;
    const int64_t End = Ends ? U.Size : Split;
    if (Ends && U.BeforeLastPart) {
      try {
        U.BeforeLastPart();
      } catch (...) {
        XferCancelSession(U);
        throw;
      }
    }
    TSubStream Part(U.Source, Offset, End - Offset);
    try {
      D.ClearProgress();
      D.CheckDriveConnected(false);
      TCoreCloudHeaders H;
      UnicodeString RangeLine;
      if (Offset > 0 || !Ends) {
        const UnicodeString Range = XferU8(GDriveContentRange(Offset, End, U.Size));
        AddCoreCloudHeader(H, u"Content-Range", Range);
        RangeLine = u"Content-Range: " + Range;
      }
      AddCoreCloudHeader(H, u"Authorization", u"Bearer " + D.GetToken_Access());
      if (EnsureThreadProtocolLog()) {
        const UnicodeString L = u"Uploading from Byte " + IntToStr(Offset) + u": " + RangeLine;
        LogCloudLine(L);
        D.NotifyLog(L);
      }
      int32_t Status = 0;
      AnsiString Reply, Held;
      D.DuzHttpsPut(U.SessionUrl + XferU8(kXferFileFields), H, "", cbhcPut, Status, &Part, nullptr,
                    nullptr, {}, "application/octet-stream", false, nullptr, false, true, "", false,
                    &Reply, 80, nullptr, &Held);
      if (Status != 308) {
        D.CheckGoogleHTTPResult(Status, Reply, true, u"DuzHttpsPut (chunked)");
        return Reply;
      }
      // A part before the last, kept whole: the last follows.
      if (!Ends && GDriveResumeOffset(Held) == End) {
        D.FMultiPartPrevUploadedBytes = End;
        continue;
      }
      // A 308 to a whole content part: the service still misses bytes; its
      // status tells from where.
    } catch (const std::exception& E) {
      const UnicodeString M = ExceptionMessage(E), C = ExceptionClassName(E);
      TCloudHost::RaiseIfAbortingHook(u"UploadChunkEX: " + M + u" (" + C + u")");
      const UnicodeString L = u"TOrbGDrive.UploadChunk: " + M + u" (" + C + u")";
      LogCloudLine(L);
      XferRunLogLine(DateTimeToStr(Now()) + u" " + L);
      if (Attempts > 5) throw;
      try {
        bool Reauth = false;
        D.RefreshAccess(true, Reauth);
      } catch (const std::exception& R) {
        LogCloudLine(u"TOrbGDrive.UploadChunk: token refresh: " + ExceptionMessage(R));
      }
    }
    // Status query: how much of the content the service holds.
    TCoreCloudHeaders Q;
    AddCoreCloudHeader(Q, u"Content-Range", XferU8(GDriveStatusQueryRange(U.Size)));
    AddCoreCloudHeader(Q, u"Connection", u"close");
    AddCoreCloudHeader(Q, u"Authorization", u"Bearer " + D.GetToken_Access());
    int32_t Status = 0;
    AnsiString Reply, Headers;
    D.DuzHttpsPut(U.SessionUrl, Q, "", cbhcPut, Status, nullptr, nullptr, nullptr, {},
                  "application/octet-stream", true, nullptr, false, true, "", false, &Reply, 60,
                  nullptr, &Headers);
    if (Status / 100 == 2) return Reply;
    if (Status != 308)
      throw EInternetError(u"Cannot resume upload, HTTP Error " + IntToStr(Status) + u", " +
                           XferU8(Reply));
    const int64_t Next = GDriveResumeOffset(Headers);
    if (Next > U.Size)
      throw EInternetError(u"Cannot resume upload: the service reports " + IntToStr(Next) +
                           u" of " + IntToStr(U.Size) + u" bytes");
    D.FMultiPartPrevUploadedBytes = Next;
  }
}

// The reply, or when it lacks the checksum or size, the file's object as
// the service gives it now.
AnsiString XferWithFileFacts(TOrbGDrive& D, const AnsiString& Reply) {
  std::unique_ptr<TJSONObject> O(XferParseObject(Reply));
  if (!O || XferStr(O.get(), u"id").empty() || (O->Get(u"md5Checksum") && O->Get(u"size")))
    return Reply;
  AnsiString Facts;
  int32_t Status = 0;
  D.DuzHttpsGet2016(D.FAPIBase + u"files/" + XferU8(XferStr(O.get(), u"id")) +
                        u"?supportsTeamDrives=true" + XferU8(kXferFileFields),
                    D.BearerHeaders(), Facts, Status);
  D.CheckGoogleHTTPResult(Status, Facts, true, u"UploadFromStream");
  return Facts;
}

// The final reply: the item takes the file's ID and facts, the index and
// the cache database learn it; the reply's MIME type is the result.
AnsiString XferAcceptUploadReply(TXferUpload& U, const AnsiString& Reply) {
  TOrbGDrive& D = U.D;
  if (Reply.empty()) {
    D.NotifyLog(u"Google Upload Response Empty.");
    throw EInternetError(u"Google Upload Response Empty.");
  }
  std::unique_ptr<TJSONObject> O(XferParseObject(Reply));
  if (!O) throw EInternetError(u"Upload Error: " + XferU8(Reply));
  const UTF8String ID = XferStr(O.get(), u"id");
  TCloudBase::CheckError(!ID.empty(), u"Upload Error: no ID in " + XferU8(Reply));
  if (XferIsTrue(O.get(), u"trashed")) {
    int32_t Status = 0;
    AnsiString R;
    try {
      D.DuzHttpsPut(D.FAPIBase + u"files/" + XferU8(ID) + u"?supportsTeamDrives=true",
                    D.BearerHeaders(), "{\"trashed\":false}", cbhcPatch, Status, nullptr, nullptr,
                    nullptr, {}, "application/json", true, nullptr, false, false, "", false, &R, 80,
                    nullptr, nullptr);
      D.CheckGoogleHTTPResult(Status, R, true, u"UpdateProperties");
    } catch (...) {
      U.Item->SetFileIDUTF8("");
      throw;
    }
  }
  const AnsiString Mime = XferStr(O.get(), u"mimeType");
  const AnsiString ServiceMD5 = XferLowerHex(XferStr(O.get(), u"md5Checksum"));
  const AnsiString SentMD5 = XferLowerHex(U.SentMD5);
  const bool Verified = !U.Convert && ServiceMD5.size() == 32 && ServiceMD5 == SentMD5;
  TCustomCloudStorage* Main = D.GetMainDrive();
  TCustomCloudItem* It = U.Item;
  It->EnterParentCS();
  const UnicodeString Name = U.TempName.substr(U.TempName.rfind(u'/') + 1);
  It->SetFileName(Name);
  const UTF8String Old = It->FileIDUTF8();
  if (!Old.empty() && Old != ID) RemoveFromIndex(Main, Old);
  It->SetFileIDUTF8(ID);
  const TDateTime Mod = U.Timestamp ? XferFileTimeUTC(U.Timestamp) : NowUTC();
  It->SetModifiedDate(Mod);
  It->SetCreationDate(U.Creation ? XferFileTimeUTC(U.Creation) : Mod);
  const AnsiString SizeText = XferStr(O.get(), u"size");
  It->SetSize(SizeText.empty() ? U.Size : StrToInt64Def(XferU8(SizeText), U.Size));
  It->SetItemType(ciFile);
  // Only a checksum the service gave for exactly the bytes sent is kept.
  It->Setmd5Checksum(Verified ? ServiceMD5 : AnsiString());
  // Written here: the next listing tells the version.
  if (auto* G = dynamic_cast<TGDriveItem*>(It)) G->Version = 0;
  It->LeaveParentCS();
  AddToIndex(Main, It);
  UnicodeString Path = It->FullPathWithBaseFolder();
  bool NoLonger = false;
  Main->AddItemToDB(It, Path, U.AlreadyExists, false, &NoLonger, nullptr);
  // The service holds other bytes than were sent: a failed upload (the
  // item keeps the file's ID, so the next attempt replaces it in place).
  if (!U.Convert && ServiceMD5.size() == 32 && !SentMD5.empty() && ServiceMD5 != SentMD5)
    throw EQVFTPError(u"Google Drive holds other bytes than were sent for " + U.DestName +
                      u" (MD5 " + XferU8(ServiceMD5) + u", sent " + XferU8(SentMD5) + u")");
  return Mime;
}

} // namespace

// ---------------------------------------------------------------------------
// Progress

void TOrbGDrive::OnSocketStatus(void* Sender, THookSocketReason Reason,
                                const UnicodeString& Value) {
  try {
    ProcessSocketStatusGUI(Sender, Reason, Value);
  } catch (const std::exception& E) {
    XferLogFailure(*this, u"OnSocketStatus", E);
    throw;
  }
}

// The transport reports the bytes of the running request so far; the
// handler adds up what it is handed, so it gets what is new (the base keeps
// what each thread reported).
void TOrbGDrive::DoDownloadProgress(const UnicodeString&, int64_t Position, int64_t) {
  try {
    OnSocketStatus(this, HR_ReadCount, IntToStr(NewProgressBytes(false, Position)));
  } catch (const std::exception& E) {
    XferLogFailure(*this, u"DoDownloadProgress", E);
    throw;
  }
}

// The resume offset (FMultiPartPrevUploadedBytes) is in AddToWriteProgress,
// which the handler adds to what the running request sent.
void TOrbGDrive::DoUploadProgress(const UnicodeString&, int64_t Position, int64_t) {
  try {
    OnSocketStatus(this, HR_WriteCount, IntToStr(NewProgressBytes(true, Position)));
  } catch (const std::exception& E) {
    XferLogFailure(*this, u"DoUploadProgress", E);
    throw;
  }
}

// ---------------------------------------------------------------------------
// Uploads

void TOrbGDrive::UploadChunk(int32_t, TCloudWorkerThread*) {
  // The content of a session goes from the uploading thread itself (the
  // service takes one part at a time, in order).
  CheckError(false, "UploadChunk: Google Drive uploads use no worker threads");
}

void TOrbGDrive::RefuseIfNotAsListed(const UTF8String& ID, const AnsiString& ListedChecksum,
                                     int64_t ListedSize, const AnsiString& ListedVersion,
                                     const UnicodeString& Name) {
  // A native document has no MD5: its version tells its changes (also
  // those of its name or times). Known neither: nothing to compare.
  const int64_t Version = GDriveVersionOf(UTF8DecodeLenient(ListedVersion));
  if (ListedChecksum.empty() && Version == 0) return;
  int32_t Status = 0;
  AnsiString Facts;
  try {
    DuzHttpsGet2016(FAPIBase + u"files/" + XferU8(ID) +
                        u"?supportsTeamDrives=true&fields=id,md5Checksum,size,trashed,version",
                    BearerHeaders(), Facts, Status);
  } catch (const EQVFTPCanceled&) {
    throw;
  } catch (const Exception& E) {
    // Gone: nothing of another client's is written over.
    if (Status == 404 || E.Message().find(u"ERROR 404") != UnicodeString::npos) return;
    throw;
  }
  CheckGoogleHTTPResult(Status, Facts, true, u"RefuseIfNotAsListed");
  std::unique_ptr<TJSONObject> O(XferParseObject(Facts));
  CheckError(O != nullptr, u"Google Drive gave no facts of " + Name);
  const bool Same =
      ListedChecksum.empty()
          ? GDriveVersionOf(XferU8(XferStr(O.get(), u"version"))) == Version
          : XferLowerHex(XferStr(O.get(), u"md5Checksum")) == XferLowerHex(ListedChecksum) &&
                StrToInt64Def(UTF8Decode(XferStr(O.get(), u"size")), -1) == ListedSize;
  if (!Same) RaiseNotAsListed(u"Google Drive", Name);
}

void TOrbGDrive::UploadFromStream(TCustomCloudItem* Folder, TCustomCloudItem* NewItem,
                                  const UnicodeString& TempFileName,
                                  const UnicodeString& DestFileName, TStream* ASource,
                                  TDateTime& /*ServSideUploadTime*/,
                                  const UnicodeString& Description, PFileTime timestamp,
                                  PFileTime creationtimestamp, PDateTime /*UploadedTimestamp*/,
                                  bool& /*NeedUpdateProperties*/) {
  if (UseLinksForDocs && ExtractFileExtAny(DestFileName) == u".url")
    throw EQVFTPErrorDoNotRetry(u"Cannot upload .url files");
  CheckError(ASource != nullptr, "UploadFromStream: no source");
  const bool Creating = NewItem->FileIDUTF8().empty();
  // Written over by its ID: only while it is the version listed.
  const UTF8String ListedID = NewItem->FileIDUTF8();
  const AnsiString ListedMD5 = NewItem->md5Checksum();
  const int64_t ListedSize = NewItem->Size();
  const AnsiString ListedVersion = NewItem->ListedVersion();
  for (int32_t Attempt = 1;; ++Attempt) {
    TXferUpload U(*this);
    U.Folder = Folder;
    U.Item = NewItem;
    U.TempName = TempFileName;
    U.DestName = DestFileName;
    U.Description = Description;
    U.Source = ASource;
    U.Timestamp = timestamp;
    U.Creation = creationtimestamp;
    if (!Creating)
      U.BeforeLastPart = [&] {
        // (A file that went meanwhile is made anew, in no session.)
        if (U.Item->FileIDUTF8() == ListedID)
          RefuseIfNotAsListed(ListedID, ListedMD5, ListedSize, ListedVersion, DestFileName);
      };
    AnsiString Mime;
    try {
      XferPrepareUploadMetadata(U, true);
      // A create sent before whose answer never came may have stored the
      // file: sent again, it would make a second copy.
      if (Creating && !U.Convert && CreateInDoubt(NewItem)) {
        const int64_t At = ASource->Position();
        const AnsiString MD5 = CalcStreamMD5Hex(ASource, nullptr, nullptr, 0, 0);
        const AnsiString Held = HeldUploadReply(U.ParentID, U.Name, U.Size, MD5);
        // Read whole, as an upload leaves it; else it is sent from the start.
        if (Held.empty()) ASource->Seek(At, soBeginning);
        if (!Held.empty()) {
          NotifyLog(U.Name + u" was stored before its answer was lost: that copy is taken.");
          U.SentMD5 = MD5;
          Mime = XferAcceptUploadReply(U, Held);
          MarkCreateInDoubt(NewItem, false);
          return;
        }
      }
      if (U.Resumable || !UseMultipartUpload) XferStartUploadSession(U);
      TCloudHost::RaiseIfAbortingHook(u"UploadFromStream");
      AnsiString Reply;
      if (U.Resumable) {
        Reply = XferUploadResumableContent(U);
        // The content went in parts, perhaps more than once: its digest
        // is taken from the source itself.
        if (!U.Convert) U.SentMD5 = CalcStreamMD5Hex(ASource, nullptr, nullptr, 0, 0);
        FJustUploadedConvertableFile.clear();
        // A session ended by a status query answers without the file's
        // checksum: it is asked for, so that the bytes are proven.
        Reply = XferWithFileFacts(*this, Reply);
      } else {
        Reply = XferUploadWholeFile(U);
      }
      TCloudHost::RaiseIfAbortingHook(u"UploadFromStream2");
      Mime = XferAcceptUploadReply(U, Reply);
    } catch (const std::exception& E) {
      XferLogFailure(*this, u"UploadFromStream", E);
      // Not refused for good: the next attempt looks for the file first.
      if (Creating && NewItem->FileIDUTF8().empty() &&
          !dynamic_cast<const EQVFTPErrorDoNotRetry*>(&E))
        MarkCreateInDoubt(NewItem, true);
      const UnicodeString M = ExceptionMessage(E);
      if (Attempt == 1 && !U.Resumable && !U.Convert &&
          (XferHas(M, u"Metadata part is too large") || XferHas(M, u"upload checksum error"))) {
        UseMultipartUpload = false;
        ForceResumableUpload = true;
        continue;
      }
      throw;
    }
    if (U.Convert) {
      if (Mime == U.LocalMime)
        NotifyLog(DestFileName + u" has not been converted.");
      else
        NotifyLog(DestFileName + u" has been converted to " + XferU8(Mime) + u".");
    } else {
      CheckError(U.Size == NewItem->Size(), u"Uploaded size " + IntToStr(NewItem->Size()) +
                                                u" <> local size " + IntToStr(U.Size));
    }
    if (U.MetadataUpdateNeeded) {
      try {
        UpdatePropertiesInternal(NewItem->FileIDUTF8(), GDriveRemoveParents(U.Metadata, ""), u"",
                                 false);
      } catch (const std::exception& E) {
        XferRunLogLine(u"Error setting the modification date for this file on Google Drive: " +
                       ExceptionMessage(E));
      }
    }
    MarkCreateInDoubt(NewItem, false);
    return;
  }
}

void TOrbGDrive::UpdatePropertiesInternal(const UTF8String& FileId, const AnsiString& Props,
                                          const UnicodeString& Extra, bool Copy) {
  try {
    CheckError(!GetToken_Access().empty(), "Token_Access is Empty ");
    CheckError(!FileId.empty(), "FileId is empty ");
    if (EnsureThreadProtocolLog())
      LogCloudLine(u"UpdatePropertiesInternal(" + XferU8(FileId) + u") with props: " +
                   XferU8(Props));
    const UnicodeString Url = FAPIBase + u"files/" + XferU8(FileId) + (Copy ? u"/copy" : u"") +
                              u"?supportsTeamDrives=true" + XferU8(kXferFileFields) + Extra;
    TCoreCloudHeaders H = BearerHeaders();
    AddCoreCloudHeader(H, u"Content-Type", u"application/json");
    int32_t Status = 0;
    AnsiString Reply;
    DuzHttpsPut(Url, H, Props, Copy ? cbhcPost : cbhcPatch, Status, nullptr, nullptr, nullptr,
                {404}, "application/json", true, nullptr, false, false, "", false, &Reply, 80,
                nullptr, nullptr);
    if (Status == 404) GetMainDrive()->RemoveIdFromTreeAndDB(XferU8(FileId));
    CheckGoogleHTTPResult(Status, Reply, true, u"UpdateProperties");
    FLastPropertiesReply = Reply;
  } catch (const std::exception& E) {
    XferLogFailure(*this, u"UpdatePropertiesInternal", E);
    throw;
  }
}

UnicodeString TOrbGDrive::GetNativeMIMETypeForLocalType(const UnicodeString& FileExt) {
  return XferU8(GDriveNativeMIMETypeForLocalType(FileExt));
}

int32_t TOrbGDrive::GetMaxParallelUploads() {
  if (!FSessionData) return 8;
  double J = FSessionData->JobSpecificMaxParallelUploads.load();
  const double Was = J;
  const int32_t R = GDriveMaxParallelUploads(J);
  if (J != Was) FSessionData->JobSpecificMaxParallelUploads.store(J);
  return R;
}

// ---------------------------------------------------------------------------
// Downloads and native documents

UnicodeString TOrbGDrive::GetDownloadMIMETypeForNativeType(const UnicodeString& NativeType,
                                                           UnicodeString& ConvertedExtension) {
  return XferU8(GDriveDownloadMIMETypeForNativeType(GDriveDocFormats(), UTF8Encode(NativeType),
                                                    ConvertedExtension));
}

bool TOrbGDrive::DownloadToStream(TCustomCloudItem* ci, TStream* ADest) {
  CheckError(ci != nullptr, "ci = Nil");
  CheckError(ADest != nullptr, "DownloadToStream: no destination");
  CheckError(!GetToken_Access().empty(), u"Token_Access is Empty for " + ci->GetFileName());
  const bool Native = ci->GetIsNativeDocument();
  if (ci->Size() == 0 && !Native) return true;
  const UnicodeString Name = ci->GetFileName();
  const UTF8String ID = ci->FileIDUTF8();
  if (Native && UseLinksForDocs && ExtractFileExtAny(Name) == u".url") {
    // The program's setting names another viewer (an https address).
    UnicodeString Web = Trim(ReadSettingString(u"GoogleDriveWebURL", u"Main"));
    if (Web.rfind(u"https://", 0) != 0) Web = WebViewerOrigin;
    const AnsiString Link = GDriveLinkFileContent(Web, ID);
    ADest->WriteBuffer(Link.data(), static_cast<int32_t>(Link.size()));
    return true;
  }
  UnicodeString Url;
  if (Native) {
    const AnsiString Mime = MimeTypeForFileName(Name);
    Url = FAPIBase + u"files/" + XferU8(ID) + u"/export?supportsTeamDrives=true&mimeType=" +
          URLEncode(XferU8(Mime));
  } else {
    Url = FAPIBase + u"files/" + XferU8(ID) + u"?supportsTeamDrives=true&alt=media";
  }
  // Only a small answer can be read back: the transport puts a failed
  // answer's body into its message, and an error body is small; a cut
  // file's bytes are no message.
  TCloudHashingDest<TCloudMD5> Dest(ADest, 4096);
  try {
    DuzHttpsGet(Url, BearerHeaders(), &Dest, Native ? -1 : ci->Size(), false);
    // A body that came short, long or changed is a failed download, never
    // a file: the caller starts again from the beginning.
    if (!Native) CheckDownloadedSize(Name, Dest.Written(), ci->Size());
    const AnsiString Want = XferLowerHex(ci->md5Checksum());
    if (!Native && Want.size() == 32) {
      const AnsiString Got = Dest.InOrder() ? Dest.Hash().HexLower() : AnsiString();
      if (Got != Want)
        throw ECloudDownloadMismatch(u"Download of " + Name +
                                     u" does not match the MD5 Google Drive gives (" +
                                     XferU8(Want) + u")");
    }
  } catch (const std::exception& E) {
    const UnicodeString M = ExceptionMessage(E);
    Dest.Discard();
    if (XferHas(M, u"cannotDownloadAbusiveFile"))
      throw EQVFTPErrorDoNotRetry(u"Abusive file cannot be downloaded from Google Drive: " + Name);
    if (XferHas(M, u"fileNotExportable"))
      throw EQVFTPErrorDoNotRetry(u"Unreadable - file not exportable from Google Drive: " + Name);
    if (XferHas(M, u"fileNotDownloadable"))
      throw EQVFTPErrorDoNotRetry(u"Unreadable - file not downloadable from Google Drive: " + Name);
    if (Native && XferHas(M, u"badRequest"))
      throw EQVFTPErrorDoNotRetry(
          u"Unreadable - file not exportable from Google Drive (Bad Request): " + Name);
    XferLogFailure(*this, u"DownloadToStream", E);
    throw;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Delete and trash

void TOrbGDrive::DeleteFile(const UTF8String& FileId, const UTF8String& ParentId, bool Recycle,
                            bool FailIfNotExist, bool MultiParent) {
  try {
    CheckError(!FileId.empty(), "FileId is empty");
    const UnicodeString FileUrl =
        FAPIBase + u"files/" + XferU8(FileId) + u"?supportsTeamDrives=true";
    try {
      if (Recycle && !MultiParent) {
        int32_t Status = 0;
        AnsiString Reply;
        DuzHttpsPut(FileUrl, BearerHeaders(), "{\"trashed\":true}", cbhcPatch, Status, nullptr,
                    nullptr, nullptr, {}, "application/json", true, nullptr, false, false, "", true,
                    &Reply, 80, nullptr, nullptr);
        CheckGoogleHTTPResult(Status, Reply, true, u"Deleting file " + XferU8(FileId));
        std::unique_ptr<TJSONObject> O(XferParseObject(Reply));
        CheckError(O != nullptr, "jv = Nil");
        CheckError(O->Get(u"error") == nullptr, u"Delete file error:" + XferU8(Reply));
        return;
      }
      int32_t Status = 403;
      if (!MultiParent) {
        AnsiString Reply;
        try {
          Status = HttpsDelete(XferOriginOf(FileUrl), XferResourceOf(FileUrl), BearerHeaders(), "",
                               Reply, true, false, "");
        } catch (const std::exception& E) {
          if (!XferHas(ExceptionMessage(E), u" 403")) throw;
          Status = 403;
        }
      }
      if (Status == 403 && !ParentId.empty()) {
        AnsiString Reply;
        DuzHttpsPut(FileUrl + u"&removeParents=" + XferU8(ParentId), BearerHeaders(), "", cbhcPatch,
                    Status, nullptr, nullptr, nullptr, {}, "application/json", true, nullptr, false,
                    false, "", true, &Reply, 80, nullptr, nullptr);
      }
      if (Status < 200 || Status > 299)
        CheckError(false, "Deletion failed, HTTP ERROR " + XferNum(Status));
    } catch (const std::exception& E) {
      if (!IsNotFoundMessage(ExceptionMessage(E))) throw;
      // The service no longer knows the file: it only leaves the tree.
      GetMainDrive()->RemoveIdFromTreeAndDB(XferU8(FileId));
      if (FailIfNotExist) throw;
    }
  } catch (const std::exception& E) {
    XferLogFailure(*this, u"DeleteFile", E);
    throw;
  }
}

bool TOrbGDrive::Delete(TCustomCloudItem* ci, const UnicodeString& /*FullPath*/, bool Recycle) {
  try {
    CheckError(ci != nullptr, "ci is nil");
    TCustomCloudItem* Parent = ci->ParentFolder();
    const UTF8String ParentID = Parent ? Parent->FileIDUTF8() : UTF8String();
    bool MultiParent = false;
    UpdateFileInfo(ci, MultiParent, nullptr, nullptr);
    DeleteFile(ci->FileIDUTF8(), ParentID, Recycle, true, MultiParent);
    ci->SetFileIDUTF8("");
    // Further files of the same name in the folder: each is unlinked only
    // when the service says it has another parent.
    while (ci->AdditionalIDs() && ci->AdditionalIDs()->Count() > 0) {
      const UTF8String Other = UTF8Encode(ci->AdditionalIDs()->Strings(0));
      DeleteFile(Other, ParentID, Recycle, true, GetIsMultiParent(Other));
      ci->AdditionalIDs()->Delete(0);
    }
    return true;
  } catch (const std::exception& E) {
    XferLogFailure(*this, u"Delete", E);
    throw;
  }
}

bool TOrbGDrive::GetIsMultiParent(const UTF8String& AnID) {
  std::unique_ptr<TCustomCloudItem> T(new TCustomCloudItem(nullptr));
  T->SetFileIDUTF8(AnID);
  bool MultiParent = false;
  try {
    UpdateFileInfo(T.get(), MultiParent, nullptr, nullptr);
  } catch (const std::exception&) {
    MultiParent = false;
  }
  return MultiParent;
}

// ---------------------------------------------------------------------------
// Rename, move, copy and file facts

bool TOrbGDrive::FTPRename(TCustomCloudItem* AFromFile, const UnicodeString& AToFilename,
                           TCustomCloudItem* AToFolder, const UnicodeString& FullToFilePathFromRoot,
                           PFileTime settimestamp, PFileTime /*creationtimestamp*/,
                           TCustomCloudStorage* ADestDrive, bool ACopyRatherThanRename) {
  try {
    CheckError(AFromFile != nullptr, "AFrom CloudItem = Nil");
    TCustomCloudStorage* Dest = ADestDrive ? ADestDrive : this;
    TCustomCloudItem* OldParent = AFromFile->ParentFolder();
    const UTF8String OldParentID = OldParent ? OldParent->FileIDUTF8() : UTF8String();
    TSessionData* DS = ACopyRatherThanRename ? Dest->SessionData() : FSessionData;
    const UTF8String NewParentID =
        AToFolder ? AToFolder->FileIDUTF8() : (DS ? DS->FBaseFolderId : UTF8String());
    // Compared by ID: the base folder's item and "no folder" are one place.
    const bool Moves = !ACopyRatherThanRename && NewParentID != OldParentID;
    UnicodeString Extra;
    if (Moves) {
      CheckError(!NewParentID.empty(), "FTPRename: the target folder has no ID");
      Extra = u"&removeParents=" + XferU8(OldParentID) + u"&addParents=" + XferU8(NewParentID);
    }
    if (!ACopyRatherThanRename && !Moves && AToFilename == AFromFile->GetFileName()) return true;
    // A file already at the target is replaced; never the file itself.
    if (!FullToFilePathFromRoot.empty()) {
      TCustomCloudItems* Roots = Dest->GetRootItems();
      TCustomCloudItem* Existing = FindItemInCollection(
          Dest, Roots, Dest->SessionData() ? Dest->SessionData()->FRootFolderId : UTF8String(),
          FullToFilePathFromRoot, UnicodeString(), ciUnknown, true, false, true, UTF8String(),
          false, true);
      if (Existing && Existing != AFromFile && Existing->FileIDUTF8() != AFromFile->FileIDUTF8()) {
        Dest->Delete(Existing, FullToFilePathFromRoot, false);
        ForgetLastChDirFolder(Dest->GetMainDrive(), Existing);
        FreeCloudItemLocked(Existing);
      }
    }
    const TDateTime Mod = settimestamp ? XferFileTimeUTC(settimestamp) : AFromFile->ModifiedDate();
    AnsiString Props = "{\"name\":\"" + JSONEscapeUTF8(AToFilename) + "\"";
    if (ACopyRatherThanRename) {
      CheckError(!NewParentID.empty(), "FTPRename: the target folder has no ID");
      Props += ",\"parents\":[\"" + JSONEscapeUTF8(XferU8(NewParentID)) + "\"]";
    }
    Props += ",\"modifiedTime\":\"" + GDriveIsoZ(Mod) + "\"}";
    UpdatePropertiesInternal(AFromFile->FileIDUTF8(), Props, Extra, ACopyRatherThanRename);
    XferForgetVersion(AFromFile);
    if (ACopyRatherThanRename) {
      // The bridge reads the copy's facts from the item, then gives it back
      // its own.
      std::unique_ptr<TJSONObject> O(XferParseObject(FLastPropertiesReply));
      const UTF8String NewID = XferStr(O.get(), u"id");
      CheckError(!NewID.empty(), u"Copy of " + AFromFile->GetFileName() + u": no ID in the reply");
      AFromFile->EnterParentCS();
      AFromFile->SetFileIDUTF8(NewID);
      AFromFile->SetFileName(AToFilename);
      AFromFile->SetModifiedDate(Mod);
      AFromFile->LeaveParentCS();
    }
    return true;
  } catch (const std::exception& E) {
    XferLogFailure(*this, u"FTPRename", E);
    throw;
  }
}

void TOrbGDrive::UpdateProperties(TCustomCloudItem* AnItem, const UTF8String& /*FolderId*/,
                                  const UnicodeString& NewFileName,
                                  TDateTime /*ServSideUploadTime*/, PFileTime timestamp,
                                  PFileTime /*creationtimestamp*/,
                                  PDateTime /*UploadedTimestamp*/) {
  try {
    if (NewFileName.empty() && !timestamp) return;
    CheckError(AnItem != nullptr, "UpdateProperties: no item");
    UnicodeString Name = NewFileName;
    if (!Name.empty() && Name == FJustUploadedConvertableFile) Name = ReplaceFileExt(Name, u"");
    AnsiString Members;
    if (!Name.empty()) Members = "\"name\":\"" + JSONEscapeUTF8(Name) + "\"";
    if (timestamp) {
      if (!Members.empty()) Members += ", ";
      Members += "\"modifiedTime\":\"" + GDriveIsoZ(XferFileTimeUTC(timestamp)) + "\"";
    }
    UpdatePropertiesInternal(AnItem->FileIDUTF8(), "{ " + Members + " }", u"", false);
    XferForgetVersion(AnItem);
  } catch (const std::exception& E) {
    XferLogFailure(*this, u"UpdateProperties", E);
    throw;
  }
}

bool TOrbGDrive::UpdateFileInfo(TCustomCloudItem* ci, bool& MultiParent, bool* PParentChanged,
                                UTF8String* PNewParentID) {
  CheckError(ci != nullptr, "UpdateFileInfo: no item");
  const UnicodeString Url = FAPIBase + u"files/" + XferU8(ci->FileIDUTF8()) +
                            u"?supportsTeamDrives=true&fields=createdTime%2Csize%2Cid%2Ctrashed%"
                            u"2Cmd5Checksum%2CmimeType%2CmodifiedTime%2Cparents%2Cname%2Cversion";
  AnsiString Reply;
  int32_t Status = 0;
  try {
    DuzHttpsGet2016(Url, BearerHeaders(), Reply, Status);
  } catch (const std::exception& E) {
    if (Status == 404 || IsNotFoundMessage(ExceptionMessage(E))) return false;
    throw;
  }
  if (Status == 404) return false;
  CheckGoogleHTTPResult(Status, Reply, true, u"UpdateFileInfo");
  CheckJSONReceived(Reply, u"UpdateFileInfo");
  std::unique_ptr<TJSONObject> O(XferParseObject(Reply));
  CheckError(O != nullptr, "UpdateFileInfo: the reply is no JSON object");
  bool Trashed = false;
  GDriveItemAssignFromJsonObject(nullptr, ci, O.get(), nullptr, XferU8(XferStr(O.get(), u"id")),
                                 false, MultiParent, Trashed, PParentChanged, PNewParentID);
  return !Trashed;
}

TMD5 TOrbGDrive::GetMD5(const AnsiString& Path) {
  try {
    const UnicodeString P = XferU8(Path);
    if (EnsureThreadProtocolLog()) LogCloudLine(u"TOrbGDrive.GetMD5(" + P + u")");
    TCustomCloudStorage* M = GetMainDrive();
    TCustomCloudItems* Base = GetBaseFolderItems(M);
    const UTF8String BaseID = FSessionData ? FSessionData->FBaseFolderId : UTF8String();
    TCustomCloudItem* It = FindItemInCollection(M, Base, BaseID, P, UnicodeString(), ciFile, true,
                                                false, true, UTF8String(), true, true);
    CheckError(It != nullptr, P + u" not found in Drive collection");
    CheckError(It->ItemType() != ciFolder, u"path:" + P + u" is a folder.");
    return MD5FromHex(It->md5Checksum());
  } catch (const std::exception& E) {
    XferLogFailure(*this, u"GetMD5", E);
    throw;
  }
}

AnsiString TOrbGDrive::GetMIMETypeForFileID(const UTF8String& ID) {
  if (ID.empty()) return {};
  try {
    AnsiString Reply;
    int32_t Status = 0;
    DuzHttpsGet2016(FAPIBase + u"files/" + XferU8(ID) +
                        u"?supportsTeamDrives=true&fields=id%2CmimeType",
                    BearerHeaders(), Reply, Status);
    if (Status / 100 != 2) return {};
    CheckJSONReceived(Reply, u"GetMIMETypeForFileID");
    std::unique_ptr<TJSONObject> O(XferParseObject(Reply));
    return XferStr(O.get(), u"mimeType");
  } catch (const std::exception& E) {
    XferRunLogLine(u"Exception getting MIME type for existing cloud item: " + ExceptionMessage(E));
    return {};
  }
}
