/*
 * Carries uploads, downloads, deletions, folder creation and renames to OneDrive over HTTP, with
 * replies read as JSON. UploadFromStream picks the way up: one PUT for a small source, or a BITS
 * session of fragments for a large one and as the fallback when the PUT fails; both ways end by
 * comparing the stored size with the sent one and writing the new ID into the item. Service errors
 * seen by CheckRequestThrottled pause the job through the session's shared LockStamp or refresh
 * the token, and then throw. Renaming goes through UpdateProperties, which also gives a finished
 * BITS upload its final name.
 */
#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>

#include "Classes.h"
#include "CloudHashingDest.h"
#include "CloudHttp.h"
#include "CloudItems.h"
#include "CloudJSONRead.h"
#include "CloudSession.h"
#include "CloudUploads.h"
#include "HttpEngine.h"
#include "OneDriveText.h"
#include "OrbOneDriveLive.h"
#include "QVJSON.h"
#include "SyncProtocolSharedTypes.h"

namespace {

// Offered when a session is created; the later packets name the session instead.
constexpr const char* kBitsProtocol = "{7df0354d-249b-430f-820d-3d2a9bef4931}";

// Until this tick every upload goes through a BITS session (a minute
// after a simple upload failed and a BITS one did not).
std::atomic<int64_t> BITSOnlyUntilTick{0};

// A rename asked for onto a name another file holds replaces that file; the
// name an upload takes at its end replaces nothing another client stored.
thread_local bool RenameReplacesHolder = false;

// Final by its type: UploadFromStream passes it on instead of falling back to BITS, and a repeat
// would meet the same holder of the name.
[[noreturn]] void RaiseHeldByAnother(const UnicodeString& Name) {
  throw EQVFTPErrorDoNotRetry(u"OneDrive holds another file named " + Name +
                              u" there than the one sent (stored by another client): it is not "
                              u"replaced");
}

// The caller owns the object and tests it for null before reading from it.
std::unique_ptr<TJSONObject> ParseReply(const AnsiString& Reply) {
  return std::unique_ptr<TJSONObject>(
      CloudParseJSONObject(TCloudBase::ExtractJSONObjectText(Reply)));
}

// The item an upload made: the uploaded file, whose version this run
// did not list.
void TakeUpload(TCustomCloudItem* NewItem, const UnicodeString& ID, const UnicodeString& Name,
                int64_t Size) {
  // The fields change together under the parent's lock, so code that takes the same lock does not
  // see the new ID beside the old size.
  NewItem->EnterParentCS();
  NewItem->SetFileID(ID);
  NewItem->SetFileName(Name);
  NewItem->SetItemType(ciFile);
  NewItem->SetSize(Size);
  // The cast gives null for an item of another class, which has no such mark to reset.
  if (auto* L = dynamic_cast<TOneDriveLiveItem*>(NewItem))
    L->UpdatedS = TOneDriveLiveItem::kNoVersion;
  NewItem->LeaveParentCS();
}

// The value of a reply header line "Name: value" (trimmed), or empty.
AnsiString ReplyHeader(const AnsiString& Headers, const char* Name) {
  // The trimming matters because UploadBig compares session IDs for equality: " abc" against "abc"
  // would fail a good reply.
  return UTF8Encode(Trim(UTF8DecodeLenient(ExtractHeaderValue(Headers, Name))));
}

} // namespace

// ---------------------------------------------------------------------------
// Throttling

void TOrbOneDrive::CheckRequestThrottled(TJSONObject* Error, bool DontWaitNow) {
  // Returns only when the code is neither of the two handled below, so a caller that has an error
  // in hand must follow the call with its own throw.
  const UnicodeString Code = CloudJSONText(Error, u"code");
  const UnicodeString Msg = CloudJSONText(Error, u"message");
  if (Code == u"request_throttled") {
    MaxParallelOneDriveUploads = 1;
    const int64_t Secs = OneDriveLiveThrottleSeconds(Msg);
    // Every connection of the job pauses (bounded).
    if (FSessionData) {
      // At tick 1,000,000 a wait of 30 seconds gives 1,030,000, unless ThrottleMaxPauseMs is less
      // than 30,000 and shortens it.
      const int64_t Until = TickCount64Offset() + std::min(Secs * 1000, ThrottleMaxPauseMs);
      int64_t Cur = FSessionData->LockStamp.load();
      // The shared stamp only moves forward. A failed exchange reloads Cur, so the loop also ends
      // when another connection has meanwhile set a stamp as late or later: with Cur at 1,050,000
      // and Until at 1,030,000 nothing is written.
      while (Cur < Until && !FSessionData->LockStamp.compare_exchange_weak(Cur, Until)) {
      }
    }
    LogCloudLine(u" CheckRequestThrottled request_throttled met:" + MaskCloudLogText(Msg) +
                 u", wait=" + IntToStr(Secs) + u" seconds. DontWaitNow=" +
                 (DontWaitNow ? u"True" : u"False"));
    NotifyLog(u"OneDrive throttles the requests (request_throttled): the job waits " +
              IntToStr(Secs) + u" seconds, and uploads go one at a time");
    if (!DontWaitNow) {
      // An upload gives up its slot while it waits.
      const bool Slot = CurrentlyUploading;
      if (Slot) ActiveOneDriveUploads--;
      // The slot is taken back in a destructor because the wait can be left by an exception, for
      // instance on cancel; otherwise ActiveOneDriveUploads would stay one too low and let an
      // extra upload in.
      struct TBack {
        bool On;
        ~TBack() {
          if (On) ActiveOneDriveUploads++;
        }
      } Back{Slot};
      WaitIfCollapse(FSessionData, 0, nullptr, FOrbProtocol);
    }
    // Thrown after the wait as well: the throttled request itself brought nothing and has to be
    // sent again.
    throw EHTTPSendException(u"OneDrive: " + MaskCloudLogText(Msg));
  }
  if (Code == u"request_token_expired") {
    try {
      bool Again = false;
      // The failed request carried the old token, so even a successful refresh ends in the throw
      // below. A failed refresh is only logged and the caller still sees the expired token as the
      // cause; a cancel goes through as it is.
      RefreshAccess(true, Again);
    } catch (const EQVFTPCanceled&) {
      throw;
    } catch (const Exception& E) {
      LogCloudLine(u"Error calling RefreshAccess: " + MaskCloudLogText(E.Message()));
    }
    throw Exception(u"request_token_expired");
  }
}

// ---------------------------------------------------------------------------
// Uploads

void TOrbOneDrive::VerifyUploadedSize(const UnicodeString& FileID, const UnicodeString& Name,
                                      int64_t Size, int64_t Claimed) {
  // Claimed is the size the upload's own reply gave. A negative value means that none is known,
  // and the service is asked for it.
  int64_t Held = Claimed;
  if (Held < 0) {
    std::unique_ptr<TJSONObject> O = GetLive(FileID + u"?");
    CheckError(O != nullptr, "o = Nil");
    // A size that is missing or not a number becomes -1, which no stream's size equals, so it
    // counts as a mismatch.
    Held = StrToInt64Def(CloudJSONText(O.get(), u"size"), -1);
  }
  if (Held == Size) return;
  // What the upload left is no copy of the file: it goes, an older file
  // of the name stays.
  try {
    AnsiString R;
    const UnicodeString Url = AppendAccessToken(FAPIBase + FileID + u"?");
    // The result is not looked at and a failure is only logged: the mismatch is the error to
    // report, and a failed deletion must not take its place.
    HttpsDelete(OriginOf(Url), RemoveServer(Url), TCoreCloudHeaders(), "", R, true, false, "");
  } catch (const EQVFTPCanceled&) {
    throw;
  } catch (const Exception& X) {
    LogException(u"UploadFromStream", X);
  }
  throw EQVFTPError(u"OneDrive upload of " + Name + u" does not match: the service holds " +
                    IntToStr(Held) + u" bytes, " + IntToStr(Size) + u" were sent");
}

// Returns quietly when the item is as listed or gone, and throws otherwise. The size is compared
// first, then the change time in whole seconds as decimal text: a ListedVersion of "1700000000"
// passes only if updated_time converts to that number. The listed checksum takes no part.
void TOrbOneDrive::RefuseIfNotAsListed(const UTF8String& ID, const AnsiString& /*ListedChecksum*/,
                                       int64_t ListedSize, const AnsiString& ListedVersion,
                                       const UnicodeString& Name) {
  std::unique_ptr<TJSONObject> O;
  try {
    O = GetLive(UTF8Decode(ID) + u"?");
  } catch (const EQVFTPErrorDoNotRetry& E) {
    // Gone: nothing of another client's is put aside.
    if (E.Message().find(u"ERROR 404") == UnicodeString::npos) throw;
    // The 404 is known only by the text of the message, so rewording what GetLive throws would
    // turn a missing item into a failure here.
    return;
  }
  CheckError(O != nullptr, u"OneDrive gave no facts of " + Name);
  if (TJSONObject* Err = CloudJSONObject(O.get(), u"error")) {
    CheckRequestThrottled(Err, false);
    throw EQVFTPError(u"OneDrive: the facts of " + Name + u": " +
                      MaskCloudLogText(Err->ToString()));
  }
  // A reply without a size reads as -1 and so differs from any listed size of 0 or more.
  if (StrToInt64Def(CloudJSONText(O.get(), u"size"), -1) != ListedSize)
    RaiseNotAsListed(u"OneDrive", Name);
  // Any change at the service (contents, name, description) moves its
  // change time on. Without a mark (an item this run made, or one whose
  // subtree was taken offline meanwhile) the size is all there is.
  if (ListedVersion.empty()) return;
  const int64_t Updated = OneDriveLiveSecondsOf(CloudJSONText(O.get(), u"updated_time"));
  // A time that cannot be read is refused outright: compared as text it could equal a listed mark
  // that was just as unknown.
  if (Updated == TOneDriveLiveItem::kUnknownVersion ||
      AnsiString(std::to_string(Updated)) != ListedVersion)
    RaiseNotAsListed(u"OneDrive", Name);
}

// Both names are checked before a byte is sent: the first packet already uses the temporary name,
// while a bad final name would otherwise show only at the rename, after the whole transfer.
void TOrbOneDrive::BeginUpload(const UnicodeString& DestFileName,
                               const UnicodeString& TempFileName) {
  ClearProgress();
  CheckOneDriveLiveFileNameValid(DestFileName);
  CheckOneDriveLiveFileNameValid(TempFileName);
}

// Sends the whole source in one PUT and takes the ID from the JSON reply. NewItem is written last,
// after the size check, so a failure on the way leaves it untouched for the BITS upload that may
// follow. It gets TempFileName, the name the file has at the service at this point.
void TOrbOneDrive::UploadSmall(TCustomCloudItem* Folder, TCustomCloudItem* NewItem,
                               const UnicodeString& TempFileName, const UnicodeString& DestFileName,
                               TStream* ASource) {
  WithFailureLogged(u"UploadFromStreamSmall", [&] {
    BeginUpload(DestFileName, TempFileName);
    CheckError(FSessionData && !FSessionData->FBaseFolderId.empty(), "BaseFolderId is Empty");
    CheckError(NewItem != nullptr, "sdi = Nil");
    CheckError(!Folder || !Folder->FileIDUTF8().empty(), "Folder.FileID is empty");
    // A null Folder stands for the base folder, which is why its ID must be known before this
    // line.
    const UnicodeString FolderID =
        Folder ? Folder->GetFileID() : UTF8Decode(FSessionData->FBaseFolderId);
    TCloudHost::RaiseIfAbortingHook(u"UploadFromStreamSmall");
    ASource->SetPosition(0);
    CheckError(ASource->Position() == 0, "ASource.Position <> 0");
    const int64_t Size = ASource->GetSize();
    int32_t Status = 0;
    // Filled for statuses 400 and 420 too, since the error code that explains them is in the body.
    AnsiString Reply;
    // Under its final name a new file never goes over one another client
    // stored meanwhile.
    const bool OwnName = TempFileName == DestFileName;
    DuzHttpsPut(
        AppendAccessToken(FAPIBase + FolderID + u"/files/" + URLEncode(TempFileName) + u"?") +
            u"&downsize_photo_uploads=false" + (OwnName ? u"&overwrite=false" : u""),
        TCoreCloudHeaders(), "", cbhcPutNoHeader, Status, ASource, nullptr, nullptr, {420, 400}, "",
        false, nullptr, false, false, "user_forbidden", true, &Reply, 80, nullptr, nullptr);
    if (Status == 400 && OwnName && Reply.find("resource_already_exists") != AnsiString::npos)
      RaiseHeldByAnother(DestFileName);
    // A 420 does not fail here: its body goes on to the error branch below, where
    // CheckRequestThrottled can act on the code. A 400 that is not the name clash above is thrown
    // by CheckHTTPSuccess.
    if (Status == 420)
      LogHTTPStatistics();
    else
      CheckHTTPSuccess(Status, "OneDrive upload", Reply);
    CheckJSONReceived(ExtractJSONObjectText(Reply), u"OneDrive upload");
    std::unique_ptr<TJSONObject> O = ParseReply(Reply);
    CheckError(O != nullptr, "jv = Nil");
    if (TJSONObject* E = CloudJSONObject(O.get(), u"error")) {
      // Asks for no wait: the exception takes UploadFromStream on to the BITS upload, which calls
      // WaitIfCollapse before its first packet.
      CheckRequestThrottled(E, true);
      CheckError(false, u"error:" + MaskCloudLogText(UTF8DecodeLenient(Reply)));
    }
    const UnicodeString ID = CloudJSONText(O.get(), u"id");
    CheckError(!ID.empty(), "OneDrive upload: no item ID in the reply");
    const UnicodeString Claimed = CloudJSONText(O.get(), u"size");
    // Both substitutes are negative, -1 for no size and -2 for an unreadable one, so in either
    // case VerifyUploadedSize asks the service instead of trusting the reply.
    VerifyUploadedSize(ID, DestFileName, Size, Claimed.empty() ? -1 : StrToInt64Def(Claimed, -2));
    TakeUpload(NewItem, ID, TempFileName, Size);
  });
}

// Sends one packet of a BITS session. An empty SessionId marks Create-Session, and a null ASource
// marks a packet without data. Any HTTP status is returned for the caller to judge; only a broken
// connection or an abort throws. Headers receives the reply's header lines, each ended by CR LF,
// in the form ReplyHeader searches.
int32_t TOrbOneDrive::BitsRequest(const UnicodeString& Url, const char* PacketType,
                                  const AnsiString& SessionId, TStream* ASource, int64_t Start,
                                  int64_t Len, int64_t Total, AnsiString& Headers,
                                  AnsiString& StatusText) {
  // UploadBig passes the same two strings for all its packets, so they are emptied first;
  // otherwise a packet that fails could be judged by the headers of the one before.
  Headers.clear();
  StatusText.clear();
  THttpEngine* E = EnterFHTTPUse(true);
  CheckError(E != nullptr, "No HTTP object");
  E->Settings().TimeoutMs = 120000;
  THttpRequest R;
  R.Method = "POST";
  R.Url = UTF8Encode(Url);
  const bool Fragment = ASource != nullptr;
  // Create-Session names the token first, the later packets the override.
  const std::string Auth = "Authorization: Bearer " + UTF8Encode(GetToken_Access());
  if (SessionId.empty()) R.Headers.push_back(Auth);
  R.Headers.push_back("X-Http-Method-Override: BITS_POST");
  if (!SessionId.empty()) R.Headers.push_back(Auth);
  R.Headers.push_back(std::string("BITS-Packet-Type: ") + PacketType);
  if (SessionId.empty())
    R.Headers.push_back(std::string("BITS-Supported-Protocols: ") + kBitsProtocol);
  else
    R.Headers.push_back("BITS-Session-Id: " + SessionId);
  R.Headers.push_back("Content-Type:");
  int64_t Sent = 0;
  // The range names its last byte, hence the minus one: Start 1000, Len 500 and Total 1500 give
  // "bytes 1000-1499/1500".
  if (Fragment)
    R.Headers.push_back("Content-Range: bytes " + std::to_string(Start) + "-" +
                        std::to_string(Start + Len - 1) + "/" + std::to_string(Total));
  // Without a fragment the body is empty: nothing is read from ASource.
  SendStreamRange(R, ASource, Start, Fragment ? Len : 0, Sent);
  AnsiString Body;
  R.Sink = [&](const char* Data, size_t N) {
    if (Body.size() < 65536) Body.append(Data, N);
    return true;
  };
  TCloudHost::RaiseIfAbortingHook(u"BITS");
  CountHTTPRequest();
  try {
    const THttpResponse X = E->Perform(R);
    for (const std::string& H : X.Headers)
      Headers += H + "\r\n";
    StatusText = X.Reason;
    return int32_t(X.Status);
  } catch (const EQVFTPCanceled&) {
    throw;
  } catch (const std::exception&) {
    // Checked before the failure is reported, so that a connection that broke because the job was
    // aborted ends as an abort and not as an error worth repeating.
    TCloudHost::RaiseIfAbortingHook(u"BITS");
    // The transport's text names the URL: it stays out of the message.
    throw EHTTPSendException(UnicodeString(u"OneDrive BITS ") + UTF8Decode(PacketType) +
                             u": the connection failed");
  }
}

namespace {

// The failure of a BITS reply: a full drive is final, anything else is
// tried again.
[[noreturn]] void RaiseBitsStatus(int32_t Status, const AnsiString& StatusText) {
  // A full drive is recognised by the reason phrase, not by the status number.
  if (StatusText.find("Insufficient Storage") != AnsiString::npos)
    throw EQVFTPErrorDoNotRetry(UTF8DecodeLenient(StatusText));
  throw EHTTPSendException(u"HTTP Error " + IntToStr(Status) + u" " +
                           UTF8DecodeLenient(StatusText));
}

} // namespace

// Runs Create-Session, then the fragments in ascending order, then Close-Session, which makes the
// file. Each packet waits for the reply to the one before. The close reply names only a resource,
// so the item ID is put together from it and the base folder's ID before the size can be checked.
void TOrbOneDrive::UploadBig(TCustomCloudItem* Folder, TCustomCloudItem* NewItem,
                             const UnicodeString& TempFileName, const UnicodeString& DestFileName,
                             TStream* ASource) {
  WithFailureLogged(u"UploadFromStream", [&] {
    BeginUpload(DestFileName, TempFileName);
    CheckError(NewItem != nullptr, "sdi = Nil");
    TCloudHost::RaiseIfAbortingHook(u"UploadFromStreamBig");
    // Rewound because a simple upload that failed may have read part of the same stream.
    ASource->SetPosition(0);
    CheckError(ASource->Position() == 0, "ASource.Position <> 0");
    CheckError(!GetToken_Access().empty(), "Token_Access is Empty ");
    // The base folder's ID is needed even when Folder is given: its owner part goes into the new
    // file's ID at the end.
    if (FSessionData && FSessionData->FBaseFolderId.empty()) GetFolderId();
    CheckError(FSessionData && !FSessionData->FBaseFolderId.empty(), "BaseFolderId is Empty");
    CheckError(!Folder || !Folder->FileIDUTF8().empty(), "Folder.FileID is empty");
    const int64_t Total = ASource->GetSize();
    CheckError(ChunkSize > 0, "OneDrive: no chunk size");
    // Rounds up. With a ChunkSize of 100, a Total of 250 gives (250 + 99) / 100 = 3 chunks: 0-99,
    // 100-199 and 200-249. An empty source gives 0 chunks, and the session is opened and closed
    // without a fragment.
    const int64_t Chunks = (Total + ChunkSize - 1) / ChunkSize;
    UnicodeString FolderPath =
        Folder ? Folder->FullPathWithBaseFolderNoSlash() : FSessionData->BaseFolder;
    // The path is joined between "/LiveFolders/" and the file name, so it must have no leading
    // slash and exactly one separator at its end: "/Docs/A" becomes "Docs/A/". An empty path, the
    // root, stays empty.
    while (!FolderPath.empty() && FolderPath.front() == u'/')
      FolderPath.erase(0, 1);
    if (!FolderPath.empty() && FolderPath.back() != u'/') FolderPath += u"/";
    const UnicodeString User = GetNewAPIClientId();
    CheckError(!User.empty(), "OneDrive: the account's user ID is not known");
    const UnicodeString Host = BitsOrigin.empty()
                                   ? u"https://cid-" + LowerCase(User) + u".users.storage.live.com"
                                   : BitsOrigin;
    // One address in two spellings: Create-Session keeps the slashes between folders, while the
    // fragment and close packets encode the folder path as one piece.
    auto UrlOf = [&](bool KeepSlashes) {
      return Host + u"/users/0x" + User + u"/LiveFolders/" +
             (KeepSlashes ? URLEncodePath(FolderPath) : URLEncode(FolderPath)) +
             URLEncode(TempFileName);
    };
    AnsiString Headers, StatusText;
    // Create-Session.
    WaitIfCollapse(FSessionData, 0, nullptr, FOrbProtocol);
    int32_t Status =
        BitsRequest(UrlOf(true), "Create-Session", "", nullptr, 0, 0, Total, Headers, StatusText);
    // Only the creation is answered with 201; the packets after it must give 200.
    if (Status != 201) RaiseBitsStatus(Status, StatusText);
    const AnsiString SessionId = ReplyHeader(Headers, "BITS-Session-Id");
    CheckError(!SessionId.empty(), "BITS-Session-Id is empty");
    if (FOrbProtocol) FOrbProtocol->NotifyFTPWorkBegin(0);
    for (int64_t I = 0; I < Chunks; ++I) {
      const int64_t Start = I * ChunkSize;
      const int64_t End = I == Chunks - 1 ? Total - 1 : Start + ChunkSize - 1;
      // The bytes of the chunks before this one, on top of which the progress of the current chunk
      // counts.
      AddToWriteProgress = Start;
      // A repeat sends the same range from its first byte again. Only this chunk is repeated, not
      // the session, so SessionId must outlive every attempt.
      RunUploadAttempts(
          [&](int32_t) {
            ClearProgress();
            WaitIfCollapse(FSessionData, 0, nullptr, FOrbProtocol);
            CheckDriveConnected(false);
            LogCloudLine(u"Uploading chunk #" + IntToStr(I));
            Status = BitsRequest(UrlOf(false), "Fragment", SessionId, ASource, Start,
                                 End - Start + 1, Total, Headers, StatusText);
            // The service refuses a range it already has, as when an earlier attempt arrived but
            // its reply was lost. The return leaves just this attempt, as a success, and the loop
            // goes on with the next chunk.
            if (Status == 416) {
              NotifyLog(u"Chunk #" + IntToStr(I) +
                        u" seems to have been accepted previously, continuing with next chunk");
              return;
            }
            if (Status != 200) RaiseBitsStatus(Status, StatusText);
            CheckError(ReplyHeader(Headers, "BITS-Session-Id") == SessionId,
                       "Received_Session_Id <> FSessionId");
          },
          [&](const Exception& E, int32_t Attempt) {
            LogException(u"UploadChunk", E);
            // The bare throw passes on the exception being handled, so RunUploadAttempts has to
            // call this handler from inside its catch block. Once the attempts are used up, that
            // ends the whole upload.
            if (Attempt >= ChunkAttempts) throw;
            BeforeRetryWait(0, E.Message());
            if (cRetryDelay > 0)
              SetCloudDelayAfterFailure(FSessionData, cRetryDelay, Attempt, false, FOrbProtocol);
            bool Again = false;
            // Refreshing is enough for the next attempt to carry the new token, because
            // BitsRequest reads the token anew for each packet.
            RefreshAccess(true, Again);
          });
    }
    // Close-Session.
    LogCloudLine(u"Closing UploadSession #" + UTF8DecodeLenient(SessionId));
    WaitIfCollapse(FSessionData, 0, nullptr, FOrbProtocol);
    Status = BitsRequest(UrlOf(false), "Close-Session", SessionId, nullptr, 0, 0, Total, Headers,
                         StatusText);
    if (Status != 200) RaiseBitsStatus(Status, StatusText);
    const AnsiString Echo = ReplyHeader(Headers, "BITS-Session-Id");
    // Unlike a fragment's reply, this one may leave the session ID out; if it names one, it must
    // be this session.
    CheckError(Echo.empty() || Echo == SessionId, "Received_Session_Id <> FSessionId");
    const AnsiString Resource = ReplyHeader(Headers, "X-Resource-Id");
    CheckError(!Resource.empty(), "X-Resource-Id is Empty");
    // The owner part of the base folder's ID names the account.
    UnicodeString Owner = UTF8Decode(FSessionData->FBaseFolderId);
    // Cuts the owner out of the folder's ID: "folder.abc.abc!105" loses its first 7 characters and
    // then everything from the next dot on, which leaves "abc". With the resource "abc!7" the
    // file's ID becomes "file.abc.abc!7". An ID without the "folder." prefix gives an empty owner
    // and fails below.
    Owner = Owner.rfind(u"folder.", 0) == 0 ? Owner.substr(7) : UnicodeString();
    const size_t Dot = Owner.find(u'.');
    if (Dot != UnicodeString::npos) Owner.erase(Dot);
    CheckError(!Owner.empty(), "OneDrive: the base folder's ID names no owner");
    const UnicodeString ID = u"file." + Owner + u"." + UTF8DecodeLenient(Resource);
    // The close reply is not read for a size, so -1 makes the check ask the service.
    VerifyUploadedSize(ID, DestFileName, Total, -1);
    TakeUpload(NewItem, ID, DestFileName, Total);
  });
}

// A source of exactly SimpleLimit bytes still goes up as one PUT; one byte more takes a BITS
// session. The time and description parameters are not used here.
void TOrbOneDrive::UploadFromStream(
    TCustomCloudItem* Folder, TCustomCloudItem* NewItem, const UnicodeString& TempFileName,
    const UnicodeString& DestFileName, TStream* ASource, TDateTime& /*ServSideUploadTime*/,
    const UnicodeString& /*Description*/, PFileTime /*timestamp*/, PFileTime /*creationtimestamp*/,
    PDateTime /*UploadedTimestamp*/, bool& /*NeedUpdateProperties*/) {
  CheckError(ASource != nullptr, "UploadFromStream: no source");
  const int64_t Now = TickCount64Offset();
  if (ASource->GetSize() > SimpleLimit || Now < BITSOnlyUntilTick.load()) {
    UploadBigNamed(Folder, NewItem, TempFileName, DestFileName, ASource);
    return;
  }
  try {
    UploadSmall(Folder, NewItem, TempFileName, DestFileName, ASource);
    return;
  } catch (const EQVFTPErrorDoNotRetry&) {
    // A final refusal, such as a name another file holds, must not be followed by a second try
    // through BITS.
    throw;
  } catch (const Exception&) {
    // The failure of the simple upload is dropped here, so an abort is looked for first: a
    // cancelled job must not open a session.
    TCloudHost::RaiseIfAbortingHook(u"UploadFromStream");
  }
  UploadBigNamed(Folder, NewItem, TempFileName, DestFileName, ASource);
  // Reached only when the BITS upload went through. If both ways fail, the trouble is not the
  // simple upload's alone and the next file tries a PUT again. Set at tick 500,000, it sends
  // uploads straight to BITS up to tick 559,999.
  BITSOnlyUntilTick = TickCount64Offset() + 60000;
}

// When the two names differ, the file stays under TempFileName at the service and the rename is
// left to the caller.
void TOrbOneDrive::UploadBigNamed(TCustomCloudItem* Folder, TCustomCloudItem* NewItem,
                                  const UnicodeString& TempFileName,
                                  const UnicodeString& DestFileName, TStream* ASource) {
  // A session's commit replaces whatever holds its name: a file that goes
  // up under its final name goes under a name of its own first, and takes
  // its name only where no other file holds it.
  if (TempFileName != DestFileName) {
    UploadBig(Folder, NewItem, TempFileName, DestFileName, ASource);
    return;
  }
  const UnicodeString Own = TempUploadNameFor(DestFileName);
  UploadBig(Folder, NewItem, Own, DestFileName, ASource);
  const UTF8String FolderID = Folder ? Folder->FileIDUTF8() : FSessionData->FBaseFolderId;
  try {
    // The null times leave only the name in the request. FolderID is needed if the name is taken,
    // to look up who holds it; RenameReplacesHolder is not set by this path, so another file's
    // hold on the name ends in an exception.
    UpdateProperties(NewItem, FolderID, DestFileName, 0, nullptr, nullptr, nullptr);
  } catch (...) {
    // Without this the full upload would stay behind under its temporary name. It is deleted by
    // ID, so the file that holds DestFileName is not touched, and the error of the rename is the
    // one that goes on.
    try {
      DeleteFile(NewItem->FileIDUTF8(), UTF8String(), false, false, false);
    } catch (const Exception& X) {
      LogException(u"UploadFromStream", X);
    }
    throw;
  }
}

// ---------------------------------------------------------------------------
// Downloads

bool TOrbOneDrive::DownloadToStream(TCustomCloudItem* ci, TStream* ADest) {
  try {
    CheckError(ci != nullptr, "Item = Nil");
    CheckError(ADest != nullptr, "DownloadToStream: no destination");
    // With redirects suppressed the service answers with JSON that holds the download address, so
    // the address can be checked before anything is fetched from it.
    std::unique_ptr<TJSONObject> O =
        GetLive(ci->GetFileID() + u"/content?suppress_redirects=true&");
    CheckError(O != nullptr, "o = Nil");
    // The throttling code is looked for at the top level of the reply here and in a nested "error"
    // object below.
    CheckRequestThrottled(O.get(), false);
    if (TJSONObject* Err = CloudJSONObject(O.get(), u"error")) {
      CheckRequestThrottled(Err, false);
      throw EQVFTPError(u"OneDrive download of " + ci->GetFileName() + u": " +
                        MaskCloudLogText(Err->ToString()));
    }
    const UnicodeString Url = CloudJSONText(O.get(), u"location");
    CheckError(!Url.empty(), "url is Empty");
    CheckError(IsSafeCloudEndpoint(Url), "OneDrive: a download location that is not https");
    // Stands between the transfer and ADest to count the bytes, which are compared with the listed
    // size afterwards: a transfer that ends early without an error would otherwise pass as
    // complete.
    TCloudHashingDest<TCloudNoHash> Dest(ADest);
    // The location carries its own authority: no token goes with it.
    DuzHttpsGet(Url, TCoreCloudHeaders(), &Dest, ci->Size(), true);
    const int64_t Got = Dest.Written();
    if (Got != ci->Size())
      throw EQVFTPError(u"Error downloading " + ci->GetFileName() + u", downloaded size is " +
                        IntToStr(Got) + u", expected " + IntToStr(ci->Size()));
    return true;
  } catch (const Exception& E) {
    LogException(u"DownloadToStream", E);
    // The code is matched with its quotes, as it stands in the JSON error text that became the
    // message; such a download is made final.
    if (E.Message().find(u"\"request_url_invalid\"") != UnicodeString::npos)
      throw EQVFTPErrorDoNotRetry(E.Message() + u" (" + E.ClassName() + u")");
    throw;
  }
}

// ---------------------------------------------------------------------------
// Deletion

bool TOrbOneDrive::Delete(TCustomCloudItem* ci, const UnicodeString& /*FullPath*/,
                          bool /*Recycle*/) {
  if (!ci || ci->FileIDUTF8().empty()) return false;
  return WithFailureLogged(u"Delete", [&] {
    const UnicodeString Url = AppendAccessToken(FAPIBase + ci->GetFileID() + u"?");
    AnsiString Reply;
    if (HttpsDelete(OriginOf(Url), RemoveServer(Url), TCoreCloudHeaders(), "", Reply, true, false,
                    "") != 204)
      return false;
    // Cleared only after a 204, so a second Delete of the same item stops at the check for an
    // empty ID and sends nothing.
    ci->SetFileID(UnicodeString());
    return true;
  });
}

// Sends the same request as Delete, but throws on any status other than 204 where Delete returns
// false. The parent and the flags do not change what happens.
void TOrbOneDrive::DeleteFile(const UTF8String& FileId, const UTF8String& /*ParentId*/,
                              bool /*Recycle*/, bool /*FailIfNotExist*/, bool /*MultiParent*/) {
  WithFailureLogged(u"DeleteFile", [&] {
    CheckError(!FileId.empty(), "FileId is empty");
    const UnicodeString Url = AppendAccessToken(FAPIBase + UTF8Decode(FileId) + u"?");
    AnsiString Reply;
    const int32_t Code = HttpsDelete(OriginOf(Url), RemoveServer(Url), TCoreCloudHeaders(), "",
                                     Reply, true, false, "");
    CheckError(Code == 204,
               u"Delete file bad result:" + MaskCloudLogText(UTF8DecodeLenient(Reply)));
  });
}

// Walks the folder page by page and returns the ID of the first match, or an empty string when no
// file has the name. Callers must allow for the empty result even after a name clash, because
// folders, albums and case variants are passed over.
UnicodeString TOrbOneDrive::FileIdOfName(const UnicodeString& FolderID, const UnicodeString& Name) {
  return WithFailureLogged(u"FileIdOfName", [&] {
    for (int64_t Offset = 0;;) {
      std::unique_ptr<TJSONObject> O =
          GetLive(FolderID + u"/files?limit=1000&offset=" + IntToStr(Offset) + u"&");
      CheckError(O != nullptr, "o = Nil");
      auto* A = dynamic_cast<TJSONArray*>(O->GetValue(u"data"));
      CheckError(A != nullptr, u"Folder not readable ( " + FolderID + u")");
      for (int32_t I = 0; I < A->Count(); ++I) {
        auto* E = dynamic_cast<TJSONObject*>(A->Get(I));
        const UnicodeString Type = CloudJSONText(E, u"type");
        // Only a file of exactly that name: a case variant is another file.
        if (!E || Type == u"folder" || Type == u"album" || CloudJSONText(E, u"name") != Name)
          continue;
        return CloudJSONText(E, u"id");
      }
      // An empty page ends the search even if it announces another: Offset would not move and the
      // same page would be asked for without end.
      if (!HasNextPage(O.get()) || A->Count() < 1 || Offset > 100000000) return UnicodeString();
      // Moves on by the number of entries received, not by the limit: a page of 400 makes the next
      // one start at 400, so a short page skips nothing.
      Offset += A->Count();
    }
  });
}

// ---------------------------------------------------------------------------
// Folders, names and times

TCustomCloudItem* TOrbOneDrive::CreateFolder(TCustomCloudItem* ci,
                                             const UnicodeString& FolderName) {
  // Declared outside the try block so that the handler at the end can log the reply and search it.
  AnsiString Reply;
  try {
    CheckOneDriveLiveFileNameValid(FolderName);
    if (ci && ci->ItemType() != ciFolder) return nullptr;
    // A null item stands for the base folder. An item that is not a folder has already been
    // answered with null above.
    const UnicodeString ParentID =
        ci ? ci->GetFileID()
           : (FSessionData ? UTF8Decode(FSessionData->FBaseFolderId) : UnicodeString());
    CheckError(!ParentID.empty(), "CreateFolder: the parent folder has no ID");
    TCoreCloudHeaders H = BearerHeaders();
    TCloudHost::RaiseIfAbortingHook(u"CreateFolder");
    int32_t Status = 0;
    DuzHttpsPut(FAPIBase + ParentID, H, OneDriveLiveNameBody(FolderName), cbhcPost, Status, nullptr,
                nullptr, nullptr, {420, 400}, "application/json;charset=UTF-8", false, nullptr,
                false, false, "", true, &Reply, 80, nullptr, nullptr);
    // Both 420 and 400 go on to the JSON: an existing folder is reported as an error in the body,
    // and that case can still succeed.
    if (Status == 420)
      LogHTTPStatistics();
    else if (Status != 400)
      CheckHTTPSuccess(Status, "OneDrive create folder", Reply);
    CheckJSONReceived(ExtractJSONObjectText(Reply), u"OneDrive create folder");
    std::unique_ptr<TJSONObject> O = ParseReply(Reply);
    CheckError(O != nullptr, "jv = Nil. CreateFolder");
    UnicodeString ID;
    if (TJSONObject* Err = CloudJSONObject(O.get(), u"error")) {
      CheckRequestThrottled(Err, false);
      // There already (another job, or a case variant the service holds):
      // the folder of that name is the one.
      if (CloudJSONText(Err, u"code") == u"resource_already_exists")
        ID = FindCreateRemoteFolderId(ParentID, FolderName);
      // A file holds the name: no repeat makes the folder.
      if (ID.rfind(u"file.", 0) == 0)
        throw EQVFTPErrorDoNotRetry(u"OneDrive holds a file named " + FolderName +
                                    u" there: no folder of that name is made");
      // Only an ID that starts with "folder." is accepted after an error. An empty one, from any
      // other error code or a failed search, raises the service's own error text.
      if (ID.empty() || ID.rfind(u"folder.", 0) != 0)
        throw Exception(u"Error creating " + FolderName + u": " +
                        MaskCloudLogText(Err->ToString()));
    } else {
      ID = CloudJSONText(O.get(), u"id");
    }
    CheckError(!ID.empty(),
               u"Folder ID is empty. resdat:" + MaskCloudLogText(UTF8DecodeLenient(Reply)));
    return AddMadeFolderItem(this, ci, FolderName, ID);
  } catch (const Exception& E) {
    LogCloudLine(u" TOrbOneDrive.CreateFolder:" + MaskCloudLogText(E.Message()) + u" (" +
                 E.ClassName() + u")\r\n" + MaskCloudLogText(UTF8DecodeLenient(Reply)));
    // The service rejects the request's content, which a repeat would send unchanged, so the
    // failure is made final.
    if (Reply.find("request_parameter_invalid") != AnsiString::npos)
      throw EQVFTPErrorDoNotRetry(MaskCloudLogText(UTF8DecodeLenient(Reply)));
    throw;
  }
}

// Sets the name, the description that carries the file time, or both; an empty NewFileName or a
// null timestamp leaves that part out. If the name is taken and RenameReplacesHolder is set, the
// holder is renamed, this method calls itself for the freed name, and the holder is then deleted.
void TOrbOneDrive::UpdateProperties(TCustomCloudItem* AnItem, const UTF8String& FolderId,
                                    const UnicodeString& NewFileName, TDateTime ServSideUploadTime,
                                    PFileTime timestamp, PFileTime creationtimestamp,
                                    PDateTime UploadedTimestamp) {
  if (!NewFileName.empty()) CheckOneDriveLiveFileNameValid(NewFileName);
  AnsiString Reply;
  WithFailureLogged(u"UpdateProperties", [&] {
    CheckError(AnItem && !AnItem->FileIDUTF8().empty(), "FileId is empty");
    const UnicodeString Url = AppendAccessToken(FAPIBase + AnItem->GetFileID() + u"?");
    TCloudHost::RaiseIfAbortingHook(u"UpdateProperties");
    AnsiString Body = "{ ";
    if (!NewFileName.empty()) Body += "\"name\": \"" + JSONEscapeUTF8(NewFileName) + "\"";
    if (timestamp) {
      // The comma is written only after a name, so that each combination stays valid JSON: name
      // alone, description alone, or both.
      if (!NewFileName.empty()) Body += ", ";
      Body +=
          OneDriveLiveDescription(AnItem->GetFileID(), AnItem->Size(), NowUniversal(), *timestamp);
    }
    Body += " }";
    LogCloudLine(u"Metadata: " + UTF8DecodeLenient(Body));
    int32_t Status = 0;
    DuzHttpsPut(Url, TCoreCloudHeaders(), Body, cbhcPutNoHeader, Status, nullptr, nullptr, nullptr,
                {420, 400}, "application/json", false, nullptr, false, false, "too_large", true,
                &Reply, 80, nullptr, nullptr);
    if (Status == 420)
      LogHTTPStatistics();
    else if (Status != 400)
      CheckHTTPSuccess(Status, "OneDrive update properties", Reply);
    CheckJSONReceived(ExtractJSONObjectText(Reply), u"OneDrive update properties");
    std::unique_ptr<TJSONObject> O = ParseReply(Reply);
    CheckError(O != nullptr, "jv = Nil. UpdateProperties2");
    if (TJSONObject* Err = CloudJSONObject(O.get(), u"error")) {
      const UnicodeString Code = LowerCase(CloudJSONText(Err, u"code"));
      if (Code == u"request_parameter_too_large")
        throw EQVFTPErrorDoNotRetry(u"Filename or path too long");
      if (Code == u"resource_already_exists" && !NewFileName.empty()) {
        CheckError(!FolderId.empty(), "FolderId not provided!");
        // If no file of exactly this name is found, or the holder is the item itself, there is
        // nothing to move aside: the exchange below is skipped and the service's error is raised
        // at the end of this branch.
        const UnicodeString Held = FileIdOfName(UTF8Decode(FolderId), NewFileName);
        if (!Held.empty() && Held != AnItem->GetFileID() && !RenameReplacesHolder)
          RaiseHeldByAnother(NewFileName);
        LogCloudLine(u"SkyDrive: " + NewFileName + u" exists already: replacing it");
        // The file that holds the name steps aside, and goes only once this
        // one stands under the name; until then a failure brings it back.
        if (!Held.empty() && Held != AnItem->GetFileID()) {
          const UnicodeString Marker = u".$quorvantaprev";
          UnicodeString Last;
          bool Aside = false;
          // Tries up to 11 names: the plain marker first, then the marker followed by 1 to 10,
          // since an earlier set-aside file may still hold one of them. UpdateProperties2 throws
          // on failure, so Aside becomes true only after a rename that worked.
          for (int32_t N = 0; N <= 10 && !Aside; ++N) {
            try {
              UpdateProperties2(Held,
                                "{ \"name\": \"" +
                                    JSONEscapeUTF8(NewFileName + Marker + (N ? IntToStr(N) : u"")) +
                                    "\" }",
                                cbhcPutNoHeader);
              Aside = true;
            } catch (const EQVFTPCanceled&) {
              throw;
            } catch (const Exception& X) {
              Last = X.Message();
            }
          }
          if (!Aside)
            throw EQVFTPErrorDoNotRetry(u"Cannot move the file " + NewFileName +
                                        u" aside to replace it: " + Last);
          try {
            UpdateProperties(AnItem, FolderId, NewFileName, ServSideUploadTime, timestamp,
                             creationtimestamp, UploadedTimestamp);
          } catch (...) {
            try {
              // Gives the old file its name back. If that fails too, it is only logged, and the
              // error of the rename goes on to the caller.
              UpdateProperties2(Held, "{ \"name\": \"" + JSONEscapeUTF8(NewFileName) + "\" }",
                                cbhcPutNoHeader);
            } catch (const Exception& X) {
              LogException(u"UpdateProperties", X);
            }
            throw;
          }
          try {
            // The new file already stands under the name, so a failed deletion is only logged: the
            // set-aside file stays behind, but the rename counts as done.
            DeleteFile(UTF8Encode(Held), UTF8String(), false, false, false);
          } catch (const EQVFTPCanceled&) {
            throw;
          } catch (const Exception& X) {
            LogException(u"UpdateProperties", X);
          }
          // The inner call has already checked the reply and the resulting name; the Status and
          // reply held here belong to the request that clashed.
          return;
        }
      }
      CheckRequestThrottled(Err, false);
      CheckError(false, u"error:" + MaskCloudLogText(UTF8DecodeLenient(Reply)));
    }
    // Catches a 400 or 420 whose body has no "error" object, since neither was judged above.
    CheckHTTPSuccess(Status, "OneDrive update properties", Reply);
    // The reply shows the name the service really stored; if it altered the one asked for, the
    // rename counts as failed.
    const UnicodeString Got = CloudJSONText(O.get(), u"name");
    if (!NewFileName.empty() && Got != NewFileName)
      throw EQVFTPError(u"OneDrive: the item is named \"" + Got + u"\", not \"" + NewFileName +
                        u"\"");
  });
}

// Sends a ready JSON body to one item: Kind is cbhcPutNoHeader for a rename and cbhcMove for a
// move. Failures throw and true is the only value returned, so callers need not test the result.
bool TOrbOneDrive::UpdateProperties2(const UnicodeString& FileID, const AnsiString& Body,
                                     THTTPCommand Kind) {
  return WithFailureLogged(u"UpdateProperties2", [&] {
    TCloudHost::RaiseIfAbortingHook(u"UpdateProperties2");
    int32_t Status = 0;
    AnsiString Reply;
    DuzHttpsPut(AppendAccessToken(FAPIBase + FileID + u"?"), TCoreCloudHeaders(), Body, Kind,
                Status, nullptr, nullptr, nullptr, {}, "application/json", false, nullptr, false,
                false, "", true, &Reply, 80, nullptr, nullptr);
    CheckHTTPSuccess(Status, "OneDrive update properties (2)", Reply);
    CheckJSONReceived(ExtractJSONObjectText(Reply), u"OneDrive update properties (2)");
    std::unique_ptr<TJSONObject> O = ParseReply(Reply);
    CheckError(O != nullptr, "jv = Nil");
    if (TJSONObject* Err = CloudJSONObject(O.get(), u"error"))
      CheckError(false, MaskCloudLogText(CloudJSONText(Err, u"message")));
    return true;
  });
}

// Moves first and renames second, as two requests. If the second fails, the item stays in the
// target folder under its old name.
bool TOrbOneDrive::FTPRename(TCustomCloudItem* AFromFile, const UnicodeString& AToFilename,
                             TCustomCloudItem* AToFolder,
                             const UnicodeString& /*FullToFilePathFromRoot*/,
                             PFileTime settimestamp, PFileTime creationtimestamp,
                             TCustomCloudStorage* /*ADestDrive*/, bool ACopyRatherThanRename) {
  return WithFailureLogged(u"FTPRename", [&] {
    const UnicodeString To =
        UTF8Decode(RenameTargetFolderId(AFromFile, AToFolder, ACopyRatherThanRename));
    TCustomCloudItem* Parent = AFromFile->ParentFolder();
    // A null AToFolder means the base folder, so an item that already lies there counts as in
    // place and no move is sent.
    if (AToFolder != Parent && !(AToFolder == nullptr && Parent == GetBaseFolderItem(this)))
      UpdateProperties2(AFromFile->GetFileID(),
                        "{ \"destination\": \"" + JSONEscapeUTF8(To) + "\" }", cbhcMove);
    // Set just around this call and cleared on both ways out. The flag belongs to the thread: left
    // on, it would let a later upload on the same thread replace a file another client stored.
    RenameReplacesHolder = true;
    try {
      // Passes the target folder, not the old parent: the item has been moved by now, and a clash
      // has to be looked up where it lies.
      UpdateProperties(AFromFile, UTF8Encode(To), AToFilename, 0, settimestamp, creationtimestamp,
                       nullptr);
    } catch (...) {
      RenameReplacesHolder = false;
      throw;
    }
    RenameReplacesHolder = false;
    return true;
  });
}
