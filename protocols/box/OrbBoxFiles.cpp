/*
 * Sends files to Box, fetches them back, and deletes, renames and moves items through the
 * service's HTTP API. An upload takes one of two routes by size, a single multipart request or a
 * session whose parts go up in order before a commit, and both lead to the same closing checks.
 * SHA-1 ties the steps together: kept in the item's md5Checksum and compared in lower case, it
 * decides whether a version, a name conflict, an upload or a download is the expected one. Renames
 * pass from FTPRename through UpdateProperties, which builds the JSON, to PutItemProperties, which
 * sends it.
 */
#include <memory>
#include <vector>

#include "CloudHashingDest.h"
#include "CloudJSONRead.h"
#include "BoxText.h"
#include "Classes.h"
#include "CloudItems.h"
#include "CloudSession.h"
#include "OrbBoxDrive.h"
#include "QVJSON.h"
#include "QVNiftyClasses.h"
#include "SyncProtocolSharedTypes.h"

namespace {

// Works on its own copy and changes ASCII letters only, so the bytes of a UTF-8 sequence stay as
// they are. SHA-1 texts pass through here before they are compared, since one side may be in upper
// case: "AB12" and "ab12" must count as equal.
AnsiString BoxLower(AnsiString S) {
  for (char& C : S)
    if (C >= 'A' && C <= 'Z') C = char(C - 'A' + 'a');
  return S;
}

// The SHA-1 (upper-case hexadecimal) of Count bytes of the stream from
// From, fed into Whole too when given; the stream is left at its start.
AnsiString BoxSha1OfStream(TStream* S, int64_t From, int64_t Count,
                           TCloudSHA1Context* Whole = nullptr) {
  // Ctx covers this range alone, while Whole collects across calls. Whole therefore gives the
  // file's SHA-1 only if the ranges are passed in ascending order, without gaps or repeats.
  TCloudSHA1Context Ctx;
  std::vector<char> Buf(1 << 16);
  S->SetPosition(From);
  int64_t Left = Count;
  while (Left > 0) {
    // Capped at the 65536 bytes of the buffer: a range of 150000 bytes is read as 65536, 65536 and
    // 18928. A Count of 0 reads nothing and gives the SHA-1 of empty input.
    const int32_t Want = int32_t(std::min<int64_t>(Left, int64_t(Buf.size())));
    const int32_t N = S->Read(Buf.data(), Want);
    // A source that ends early must not yield a digest of fewer bytes than the caller will
    // announce.
    if (N <= 0) throw EQVFTPError(u"Box upload: the file could not be read to its end");
    Ctx.Update(Buf.data(), size_t(N));
    if (Whole) Whole->Update(Buf.data(), size_t(N));
    Left -= N;
  }
  S->SetPosition(0);
  return Ctx.FinalHex();
}

// "docs/a.txt" gives "a.txt", a name without a slash comes back whole, and "docs/" gives an empty
// name.
UnicodeString BoxNameOnly(const UnicodeString& Path) {
  const size_t P = Path.rfind(u'/');
  return P == UnicodeString::npos ? Path : Path.substr(P + 1);
}

// Builds the time members as a fragment in which each member starts with a comma, ready to follow
// other members. A caller that puts them first in an object must remove the first character. A
// null time is left out; with CreatedOnlyWithModified set, a creation time without a modification
// time is left out too.
AnsiString BoxTimeMembers(PFileTime Modified, PFileTime Created, bool CreatedOnlyWithModified) {
  AnsiString M;
  const AnsiString Mod = Modified ? BoxIsoOfFileTime(*Modified) : AnsiString();
  const AnsiString Cre = Created ? BoxIsoOfFileTime(*Created) : AnsiString();
  if (!Mod.empty()) M += ",\"content_modified_at\":\"" + Mod + "\"";
  if (!Cre.empty() && (!CreatedOnlyWithModified || !Mod.empty()))
    M += ",\"content_created_at\":\"" + Cre + "\"";
  return M;
}

// The existing file of a name conflict (409) reply: its ID, SHA-1 and name.
bool BoxConflictFile(const AnsiString& Reply, UnicodeString& ID, AnsiString& Sha1,
                     UnicodeString& Name) {
  // O owns the parsed tree and C points into it, so the values are copied out before the return.
  std::unique_ptr<TJSONObject> O(CloudParseJSONObject(Reply));
  TJSONObject* C = CloudJSONObject(CloudJSONObject(O.get(), u"context_info"), u"conflicts");
  if (!C) return false;
  ID = CloudJSONText(C, u"id");
  Sha1 = BoxLower(UTF8Encode(CloudJSONText(C, u"sha1")));
  Name = CloudJSONText(C, u"name");
  // The outputs are already filled when this answers false, for example for a folder of that name,
  // so callers may use them only after true.
  return !ID.empty() && CloudJSONText(C, u"type") == u"file";
}

} // namespace

// UploadFromStream sends the parts of a session itself, in order and on its own thread, so a call
// that arrives here is an error and fails.
void TOrbBoxNetDrive::UploadChunk(int32_t, TCloudWorkerThread*) {
  CheckError(false, "UploadChunk: Box uploads use no worker threads");
}

// Asks the service for the file's present state just before the upload. The check alone would
// leave a gap until the bytes are sent; the returned etag closes it, because UploadFromStream
// sends it as If-Match and a version stored in between is answered with 412.
AnsiString TOrbBoxNetDrive::ListedVersionETag(const UnicodeString& ID, const AnsiString& ListedSha1,
                                              int64_t ListedSize, const UnicodeString& Name) {
  int32_t Code = 0;
  const AnsiString Reply = HttpsGet(FAPIBase + u"files/" + ID + u"?fields=id,etag,sha1,size",
                                    BearerHeaders(), Code, true, false, 0);
  CheckHTTPSuccess(Code, "Box file", Reply);
  std::unique_ptr<TJSONObject> O(CloudParseJSONObject(Reply));
  CheckError(O != nullptr, "o = Nil");
  // Both digest and size must agree. A reply without a readable size counts as -1, which matches
  // no real file size.
  if (BoxLower(UTF8Encode(CloudJSONText(O.get(), u"sha1"))) != BoxLower(ListedSha1) ||
      StrToInt64Def(CloudJSONText(O.get(), u"size"), -1) != ListedSize)
    RaiseNotAsListed(u"Box", Name);
  const UnicodeString ETag = CloudJSONText(O.get(), u"etag");
  CheckError(!ETag.empty(), u"Box gave no etag for " + Name);
  return UTF8Encode(ETag);
}

// Stores ASource as a new file, or as a new version when NewItem already has an ID. Either route
// ends with File pointing at the service's description of the stored file, or with Adopted set
// because the name was taken. NewItem is changed only after that and registered last, so an upload
// that fails a check is not registered.
void TOrbBoxNetDrive::UploadFromStream(TCustomCloudItem* Folder, TCustomCloudItem* NewItem,
                                       const UnicodeString& TempFileName,
                                       const UnicodeString& /*DestFileName*/, TStream* ASource,
                                       TDateTime& ServSideUploadTime,
                                       const UnicodeString& /*Description*/, PFileTime timestamp,
                                       PFileTime creationtimestamp, PDateTime /*UploadedTimestamp*/,
                                       bool& /*NeedUpdateProperties*/) {
  WithFailureLogged(u"UploadFromStream", [&] {
    CheckError(NewItem != nullptr, "NewItem = Nil");
    CheckError(ASource != nullptr, "UploadFromStream: no source");
    // The name is judged before any request is made, and a refusal is not to be retried, because
    // the same name would be refused again.
    const UnicodeString Name = BoxNameOnly(TempFileName);
    if (BoxNameRefused(Name))
      throw EQVFTPErrorDoNotRetry(u"This file should not be uploaded to Box: " + Name);
    CheckError(!GetToken_Access().empty(), "Access Token Empty");
    if (!Name.empty() && Name.back() == u' ')
      throw EQVFTPErrorDoNotRetry(u"Disallowed file name (trailing space): " + TempFileName);
    // Without a Folder the file goes into the session's base folder; if that has no ID either, the
    // upload stops here rather than land somewhere unintended.
    const UnicodeString ParentID =
        Folder ? Folder->GetFileID()
               : (FSessionData ? UTF8Decode(FSessionData->FBaseFolderId) : UnicodeString());
    CheckError(!ParentID.empty(), "UploadFromStream: the folder has no ID");
    const UnicodeString ExistingID = NewItem->GetFileID();
    // A new version goes only over the version listed.
    const AnsiString IfMatch =
        ExistingID.empty()
            ? AnsiString()
            : ListedVersionETag(ExistingID, NewItem->md5Checksum(), NewItem->Size(), Name);
    const int64_t Size = ASource->GetSize();
    TCloudHost::RaiseIfAbortingHook(u"UploadFromStream");
    // The content's SHA-1 before anything is sent in one request: the
    // service refuses a body that does not match it, so the old copy
    // stays. A session's is taken while its parts are read.
    const bool InSession = Size > SessionUploadThreshold;
    // Exactly SessionUploadThreshold bytes still go in one request; one byte more opens a session.
    // In a session Sha1 stays empty until the parts, or the conflict branch, have filled it, and
    // the comparisons at the end depend on it.
    AnsiString Sha1 = InSession ? AnsiString() : BoxLower(BoxSha1OfStream(ASource, 0, Size));
    AnsiString Reply;
    // File points into the JSON tree that Holder owns, so Holder must not be reset while File is
    // still read, which is up to the modified_at at the very end.
    TJSONObject* File = nullptr;
    std::unique_ptr<TJSONObject> Holder;
    bool Adopted = false;
    UnicodeString ConflictID, ConflictName;
    AnsiString ConflictSha1;
    if (!InSession) {
      const AnsiString Attrs = "{\"name\":\"" + JSONEscapeUTF8(Name) + "\",\"parent\":{\"id\":\"" +
                               JSONEscapeUTF8(ParentID) + "\"}" +
                               BoxTimeMembers(timestamp, creationtimestamp, false) + "}";
      // A quote or line break would end the quoted file name or the header line early, so here
      // they become underscores. The real name is the one in the attributes: a"b.txt is sent as
      // a_b.txt here but keeps its quote, escaped, in the JSON.
      AnsiString FileName = UTF8Encode(Name);
      for (char& C : FileName)
        if (C == '"' || C == '\r' || C == '\n') C = '_';
      // Holds neither the opening nor the closing boundary and stops right where the file's bytes
      // begin. The attributes come ahead of the file part.
      const AnsiString Parts = "Content-Disposition: form-data; name=\"attributes\"\r\n\r\n" +
                               Attrs + "\r\n--" + MultipartBoundary +
                               "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                               FileName + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
      LogCloudLine(u"-------------------------");
      // A new file is posted to files/content, a new version of file 123 to files/123/content.
      const UnicodeString Url = FUploadOrigin + u"/api/2.0/files/" +
                                (ExistingID.empty() ? UnicodeString() : ExistingID + u"/") +
                                u"content";
      LogCloudLine(u"Posting to " + Url);
      LogCloudLine(UTF8DecodeLenient(Attrs));
      LogCloudLine(u"-------------------------");
      TCoreCloudHeaders H = BearerHeaders();
      // Despite the header's name the value is the SHA-1 in hexadecimal, which is what Box expects
      // in it.
      AddCoreCloudHeader(H, u"Content-MD5", UTF8Decode(Sha1));
      if (!IfMatch.empty()) AddCoreCloudHeader(H, u"If-Match", UTF8Decode(IfMatch));
      int32_t Status = 0;
      AnsiString Sent;
      ASource->SetPosition(0);
      DuzHttpsPut(Url, H, Parts, cbhcPostMultiPart, Status, ASource, nullptr, &Sent, {409, 412}, "",
                  true, nullptr, false, false, "access_denied", true, &Reply, 80, nullptr, nullptr);
      // 409 and 412 are in the list handed to the request because they have a meaning of their own
      // here: 412 says the version listed is no longer the current one, 409 that the name is
      // taken.
      if (Status == 412) RaiseNotAsListed(u"Box", Name);
      // A taken name is not yet a failure: the conflict's details are kept and judged further
      // down, in the same place for both routes. When the conflict is not with a file, such as a
      // folder of that name, the upload fails without a retry.
      if (Status == 409) {
        if (!BoxConflictFile(Reply, ConflictID, ConflictSha1, ConflictName))
          throw EQVFTPErrorDoNotRetry(u"Box refused " + Name + u" (409): " +
                                      MaskCloudLogText(UTF8DecodeLenient(Reply)));
        Adopted = true;
      } else {
        CheckHTTPSuccess(Status, "Box upload", Reply);
        CheckJSONReceived(ExtractJSONObjectText(Reply), u"Box upload");
        Holder.reset(CloudParseJSONObject(Reply));
        CheckError(Holder != nullptr,
                   u"o = Nil resdat:" + MaskCloudLogText(UTF8DecodeLenient(Reply)));
        CheckError(CloudJSONText(Holder.get(), u"type") != u"error",
                   u"upload error:" + MaskCloudLogText(UTF8DecodeLenient(Reply)));
        auto* Entries = dynamic_cast<TJSONArray*>(Holder->GetValue(u"entries"));
        CheckError(Entries != nullptr, "JSON: entries not found");
        File = Entries->Count() > 0 ? dynamic_cast<TJSONObject*>(Entries->Get(0)) : nullptr;
        CheckError(File != nullptr, "fo = Nil");
        // Sha1 was taken in an earlier pass over the source. A different digest of the bytes sent
        // means the source changed between the two passes.
        if (!Sent.empty() && BoxLower(Sent) != Sha1)
          throw EQVFTPError(u"Box upload of " + Name + u": the file changed while it was sent");
      }
    } else {
      ClearProgress();
      AddToWriteProgress = 0;
      CheckDriveConnected(false);
      TCloudHost::RaiseIfAbortingHook(u"UploadFromStream");
      AnsiString Open = "{\"file_name\":\"" + JSONEscapeUTF8(Name) +
                        "\",\"file_size\":" + UTF8Encode(IntToStr(Size));
      // Only a new file needs its folder named; for a new version the file ID in the address
      // already settles the place.
      if (ExistingID.empty()) Open += ",\"folder_id\":\"" + JSONEscapeUTF8(ParentID) + "\"";
      Open += "}";
      const UnicodeString Url = FUploadOrigin + u"/api/2.0/files/" +
                                (ExistingID.empty() ? UnicodeString() : ExistingID + u"/") +
                                u"upload_sessions";
      LogCloudLine(u"-------------------------");
      LogCloudLine(u"Posting to " + Url);
      LogCloudLine(UTF8DecodeLenient(Open));
      LogCloudLine(u"-------------------------");
      int32_t Status = 0;
      DuzHttpsPut(Url, BearerHeaders(), Open, cbhcPost, Status, nullptr, nullptr, nullptr, {409},
                  "application/json", true, nullptr, false, false, "access_denied", true, &Reply,
                  80, nullptr, nullptr);
      if (Status == 409) {
        if (!BoxConflictFile(Reply, ConflictID, ConflictSha1, ConflictName))
          throw EQVFTPErrorDoNotRetry(u"Box refused " + Name + u" (409): " +
                                      MaskCloudLogText(UTF8DecodeLenient(Reply)));
        Adopted = true;
        // No part has been read yet, so the whole file is hashed now; the comparison with the
        // conflicting file needs it.
        Sha1 = BoxLower(BoxSha1OfStream(ASource, 0, Size));
      } else {
        CheckHTTPSuccess(Status, "Box start upload session", Reply);
        std::unique_ptr<TJSONObject> S(CloudParseJSONObject(Reply));
        CheckError(S != nullptr, u"o = Nil resdat:" + MaskCloudLogText(UTF8DecodeLenient(Reply)));
        // A missing or unreadable part size becomes 0 and is refused before it is used as a
        // divisor.
        const int64_t PartSize = StrToInt64Def(CloudJSONText(S.get(), u"part_size"), 0);
        CheckError(PartSize > 0, "Invalid Chunk Size");
        // Rounds up, so the last part may be shorter. With 52428801 bytes and parts of 8388608
        // this gives 7: six full parts and a last one of 2097153 bytes. The service must come to
        // the same count, and a missing total_parts reads as -1 and fails.
        const int64_t Parts = (Size + PartSize - 1) / PartSize;
        CheckError(Parts == StrToInt64Def(CloudJSONText(S.get(), u"total_parts"), -1),
                   "Invalid part count");
        TJSONObject* EP = CloudJSONObject(S.get(), u"session_endpoints");
        CheckError(EP != nullptr, "No Session Endpoints");
        // The address comes from the reply, so it must begin with the upload origin. The slash
        // belongs to the comparison: without it, a longer host name that merely starts with the
        // same letters would pass.
        const UnicodeString PartUrl = CloudJSONText(EP, u"upload_part");
        CheckError(!PartUrl.empty(), "No Upload URL");
        // The token goes only to the upload host the side names.
        CheckError(PartUrl.rfind(FUploadOrigin + u"/", 0) == 0,
                   u"Box upload session on another host: " + PartUrl);
        // Fed by the hashing of each part below. This is why the parts run strictly in order, each
        // hashed once; sending them in parallel or hashing one again would spoil the whole file's
        // SHA-1.
        TCloudSHA1Context Whole;
        std::vector<AnsiString> PartIDs;
        std::vector<int64_t> PartSizes;
        for (int64_t I = 0; I < Parts; ++I) {
          const int64_t Off = I * PartSize;
          const int64_t Len = std::min<int64_t>(PartSize, Size - Off);
          // Progress within a part starts at 0, so the bytes of the parts before it are added.
          AddToWriteProgress = Off;
          TCloudHost::RaiseIfAbortingHook(u"UploadChunk");
          CheckDriveConnected(false);
          // Each part is read twice, first for its digest, which has to stand in the headers, and
          // then as the body. The hashing leaves the source at its start, so the part is sent
          // through a view of its own range.
          const AnsiString PartSha = BoxSha1OfStream(ASource, Off, Len, &Whole);
          TSubStream Part(ASource, Off, Len);
          TCoreCloudHeaders H = BearerHeaders();
          AddCoreCloudHeader(H, u"Digest", UTF8Decode(BoxDigestOfSha1Hex(PartSha)));
          // The end of the range is inclusive: the first 8388608 bytes of a 52428801-byte file are
          // "bytes 0-8388607/52428801".
          AddCoreCloudHeader(H, u"Content-Range",
                             u"bytes " + IntToStr(Off) + u"-" + IntToStr(Off + Len - 1) + u"/" +
                                 IntToStr(Size));
          AnsiString PartReply;
          int32_t PS = 0;
          try {
            DuzHttpsPut(PartUrl, H, "", cbhcPut, PS, &Part, nullptr, nullptr, {},
                        "application/octet-stream", true, nullptr, false, false, "", true,
                        &PartReply, 80, nullptr, nullptr);
            CheckError(PS == 200,
                       u"Chunk upload error:" + MaskCloudLogText(UTF8DecodeLenient(PartReply)));
            std::unique_ptr<TJSONObject> PO(CloudParseJSONObject(PartReply));
            CheckError(PO != nullptr,
                       u"o = Nil resdat:" + MaskCloudLogText(UTF8DecodeLenient(PartReply)));
            TJSONObject* P = CloudJSONObject(PO.get(), u"part");
            CheckError(P != nullptr, "No Part Details");
            const AnsiString PID = UTF8Encode(CloudJSONText(P, u"part_id"));
            CheckError(!PID.empty(), "No Part ID");
            // The two lists grow together, one entry per accepted part in file order, so that an
            // index gives a part's ID and size and, times PartSize, its offset.
            PartIDs.push_back(PID);
            PartSizes.push_back(Len);
          } catch (const Exception& E) {
            LogCloudLine(u" UploadChunk:" + CloudExceptionText(E));
            // Logged and passed on: the commit names all the parts, so one failed part fails the
            // upload.
            throw;
          }
        }
        Sha1 = BoxLower(Whole.FinalHex());
        AnsiString Commit = "{\"parts\":[";
        // The seventh part of the example above is listed with offset 50331648 and size 2097153;
        // offsets and sizes must cover the file without a gap.
        for (size_t I = 0; I < PartIDs.size(); ++I) {
          if (I) Commit += ",";
          Commit += "{\"part_id\":\"" + JSONEscapeUTF8(UTF8Decode(PartIDs[I])) +
                    "\",\"offset\":" + UTF8Encode(IntToStr(int64_t(I) * PartSize)) +
                    ",\"size\":" + UTF8Encode(IntToStr(PartSizes[I])) + "}";
        }
        // Unlike in the single request, the creation time goes along only together with a
        // modification time. The members stand first in their object here, so the leading comma is
        // cut; without times the attributes are an empty object.
        AnsiString Times = BoxTimeMembers(timestamp, creationtimestamp, true);
        if (!Times.empty()) Times.erase(0, 1);
        Commit += "],\"attributes\":{" + Times + "}}";
        TCoreCloudHeaders H = BearerHeaders();
        // This digest is of the whole file, not of a part, and lets the service compare what it
        // has put together with what was read here.
        AddCoreCloudHeader(H, u"Digest", UTF8Decode(BoxDigestOfSha1Hex(Sha1)));
        if (!IfMatch.empty()) AddCoreCloudHeader(H, u"If-Match", UTF8Decode(IfMatch));
        // Bounded: a commit the service is still processing is asked
        // again after its wait; one whose parts the service does not hold
        // is asked a few times only, then the file fails.
        int32_t NoPart = 0;
        // Repeats the same request until the answer is neither "still processing" nor "no matching
        // part"; the other listed statuses leave the loop and are judged after it.
        for (int32_t N = 1;; ++N) {
          CheckDriveConnected(false);
          AnsiString Headers;
          DuzHttpsPut(PartUrl + u"/commit", H, Commit, cbhcPost, Status, nullptr, nullptr, nullptr,
                      {202, 400, 412, 416, 422}, "application/json", true, nullptr, false, false,
                      "", true, &Reply, 80, nullptr, &Headers);
          int32_t WaitMs = 0;
          if (Status == 202) {
            // N counts all the commit requests made, including those answered with a missing part.
            if (N >= CommitMaxRequests)
              throw EQVFTPError(u"Box Commit of " + Name +
                                u": the service was still processing "
                                u"it after " +
                                IntToStr(N) + u" requests");
            // A Retry-After of 20 becomes 10000 ms under the default cap, 0 becomes 1000 ms, and a
            // missing or unreadable header counts as 3 seconds.
            const int64_t After =
                StrToInt64Def(Trim(UTF8Decode(ExtractHeaderValue(Headers, "Retry-After"))), 3);
            WaitMs =
                int32_t(std::min<int64_t>(std::max<int64_t>(After, 1) * 1000, CommitMaxWaitMs));
          } else if (Status == 400 &&
                     Reply.find("No matching part found on server for") != AnsiString::npos) {
            // With the default of 2 retries, the third such answer fails the file. The count is
            // not reset by a 202 in between.
            if (++NoPart > CommitNoPartRetries)
              throw EQVFTPError(u"Box Commit of " + Name +
                                u" failed: the service does not hold the parts sent (" +
                                MaskCloudLogText(UTF8DecodeLenient(Reply)) + u")");
            WaitMs = CommitNoPartWaitMs;
          } else {
            break;
          }
          // Waits in slices of at most 100 ms, the last one cut to what remains: 250 ms are waited
          // as 100, 100 and 50.
          for (int32_t Waited = 0; Waited < WaitMs; Waited += 100)
            TCloudHost::Wait(std::min(100, WaitMs - Waited), u"Waiting for Box Processing");
        }
        // The specific causes come before the general status check, so that a changed version is
        // reported as a conflict and a wrong SHA-1 by its name. A 412 without If-Match cannot mean
        // a changed version and falls through to the general check.
        if (Status == 412 && !IfMatch.empty()) RaiseNotAsListed(u"Box", Name);
        if (Status == 422 || Reply.find("sha1_mismatch") != AnsiString::npos)
          throw EQVFTPError(u"Box Commit of " + Name +
                            u" failed: the SHA-1 of the stored parts is not the file's");
        CheckError(Status / 100 == 2, u"Box Commit: " + MaskCloudLogText(UTF8DecodeLenient(Reply)));
        CheckJSONReceived(ExtractJSONObjectText(Reply), u"Box upload commit");
        Holder.reset(CloudParseJSONObject(Reply));
        CheckError(Holder != nullptr,
                   u"o = Nil resdat:" + MaskCloudLogText(UTF8DecodeLenient(Reply)));
        // The file may come inside an entries array or be the reply object itself. An array must
        // hold exactly one entry, or it would be unclear which file was stored.
        if (auto* Entries = dynamic_cast<TJSONArray*>(Holder->GetValue(u"entries"))) {
          CheckError(Entries->Count() == 1, "Box commit invalid reply array");
          File = dynamic_cast<TJSONObject*>(Entries->Get(0));
        } else {
          File = Holder.get();
        }
        CheckError(File != nullptr, "fo = Nil");
      }
    }
    // This also covers a repeated upload: if an earlier attempt stored the file but its reply was
    // lost, the next one gets a 409 and finishes here, with the file already in place.
    if (Adopted) {
      // A file of this name is there: it is this upload only when it holds
      // these bytes under exactly this name (Box does not tell names apart
      // by case, and "a.txt" must not become "A.TXT").
      if (ConflictSha1 != Sha1 || (!ConflictName.empty() && ConflictName != Name))
        throw EQVFTPErrorDoNotRetry(u"Box holds another file named " +
                                    (ConflictName.empty() ? Name : ConflictName) +
                                    u" in that folder");
      // The conflict reply was read for ID, SHA-1 and name only, so the size and modification time
      // come from the local side. ServSideUploadTime is left as the caller set it.
      NewItem->SetFileID(ConflictID);
      NewItem->SetFileName(Name);
      NewItem->Setmd5Checksum(Sha1);
      NewItem->SetItemType(ciFile);
      NewItem->SetSize(Size);
      // Turns 100-nanosecond ticks since 1601 into days since 1899-12-30, the zero of TDateTime:
      // there are 864000000000 ticks in a day and 109205 days between the two dates.
      if (timestamp) NewItem->SetModifiedDate(double(*timestamp) / 864000000000.0 - 109205.0);
      RegisterStoredItem(NewItem);
      return;
    }
    // Loading the reply may leave the item without a name; the earlier one is then put back.
    const UnicodeString Keep = NewItem->GetFileName();
    LoadFileInfo(NewItem, File);
    if (NewItem->GetFileName().empty()) NewItem->SetFileName(Keep);
    CheckError(!NewItem->FileIDUTF8().empty(), "bi.FileID is empty");
    // The last word belongs to what the service says it stored. SHA-1 and size must both match
    // before the item is registered.
    if (BoxLower(NewItem->md5Checksum()) != Sha1)
      throw EQVFTPError(u"TempFileName :" + TempFileName + u" sha1 checksum upload error");
    CheckError(NewItem->Size() == Size,
               u"Uploaded size " + IntToStr(NewItem->Size()) + u" <> local size " + IntToStr(Size));
    ServSideUploadTime = BoxDateToUTC(CloudJSONText(File, u"modified_at"));
    RegisterStoredItem(NewItem);
  });
}

// Writes the file from the destination's current position on, and reports success once the size
// and, where a SHA-1 is known, the digest agree.
bool TOrbBoxNetDrive::DownloadToStream(TCustomCloudItem* ci, TStream* ADest) {
  return WithFailureLogged(u"DownloadToStream", [&] {
    CheckError(!GetToken_Access().empty(), "Access Token Empty");
    CheckError(ci != nullptr, "ci is not TBoxNetItem");
    CheckError(ADest != nullptr, "DownloadToStream: no destination");
    // The destination may already hold data before this point, so a second attempt goes back to
    // Start and not to 0.
    const int64_t Start = ADest->Position();
    const AnsiString Want = BoxLower(ci->md5Checksum());
    // Bytes that do not match the SHA-1 are fetched once more at once;
    // twice wrong, they are the service's answer for now (a file changed
    // since the listing, or damaged there): the file fails, not retried.
    for (int32_t Attempt = 1;; ++Attempt) {
      if (Attempt > 1) {
        // Cutting the size back as well removes what the first attempt wrote, so that no old bytes
        // remain behind the new ones.
        ADest->SetPosition(Start);
        ADest->SetSize(Start);
      }
      // Made anew for each attempt, so that digest and byte count start from nothing.
      TCloudHashingDest<TCloudSHA1Context> Dest(ADest);
      // The service sends the bytes from a download host of its own: the
      // token stays with the API host.
      DuzHttpsGet(FAPIBase + u"files/" + ci->GetFileID() + u"/content", BearerHeaders(), &Dest,
                  ci->Size(), true);
      CheckDownloadedSize(ci->GetFileName(), Dest.Written(), ci->Size());
      // No digest unless the bytes came in order.
      if (Want.size() != 40) break;
      // A SHA-1 has 40 hexadecimal digits; without one the size check above has to do. Bytes that
      // arrived out of order cannot be checked by a running digest, so they count as a mismatch
      // and are fetched again. The digest is finished on a copy of the context.
      if (Dest.InOrder() && BoxLower(TCloudSHA1Context(Dest.Hash()).FinalHex()) == Want) break;
      const UnicodeString Why = u"Download of " + ci->GetFileName() +
                                u" does not match the SHA-1 Box gives (" + UTF8Decode(Want) + u")";
      if (Attempt >= 2) throw EQVFTPErrorDoNotRetry(Why);
      NotifyLog(Why + u": downloading it again");
    }
    return true;
  });
}

// Deletes by file ID and accepts 204 as the one sign of success. A file the service no longer has
// counts as deleted unless FailIfNotExist is set.
void TOrbBoxNetDrive::DeleteFile(const UTF8String& FileId, const UTF8String& /*ParentId*/,
                                 bool /*Recycle*/, bool FailIfNotExist, bool /*MultiParent*/) {
  WithFailureLogged(u"DeleteFile", [&] {
    CheckError(!GetToken_Access().empty(), "Access Token Empty");
    CheckError(!FileId.empty(), "FileId is empty");
    AnsiString Reply;
    int32_t Status = 0;
    try {
      Status = HttpsDelete(FAPIOrigin, u"/2.0/files/" + UTF8Decode(FileId), BearerHeaders(), "",
                           Reply, true, false, "access_denied");
    } catch (const Exception& E) {
      // Recognised by the text of the exception. The ID is taken out of the tree before
      // FailIfNotExist is looked at, so the tree is right whether or not the caller gets the
      // exception.
      if (!IsNotFoundMessage(E.Message())) throw;
      // Gone already: it only leaves the tree.
      GetMainDrive()->RemoveIdFromTreeAndDB(UTF8Decode(FileId));
      if (FailIfNotExist) throw;
      return;
    }
    CheckError(Status == 204, u"TOrbBoxNetDrive.DeleteFile HttpsDelete bad result:" +
                                  IntToStr(Status) + u" resdat:" +
                                  MaskCloudLogText(UTF8DecodeLenient(Reply)));
  });
}

// Shared by files and folders, which differ only in the address. Props must be a complete JSON
// object, braces included. Returns normally only for a 2xx status with a JSON object that is not
// of type "error".
void TOrbBoxNetDrive::PutItemProperties(const UTF8String& ItemID, const AnsiString& Props,
                                        bool IsFolder) {
  CheckError(!GetToken_Access().empty(), "Access Token Empty");
  CheckError(!ItemID.empty(), "ItemID is empty");
  CheckError(!Props.empty(), "Props is empty");
  const UnicodeString Url = FAPIBase + (IsFolder ? u"folders/" : u"files/") + UTF8Decode(ItemID);
  int32_t Status = 0;
  AnsiString Reply;
  for (int32_t Attempt = 0;; ++Attempt) {
    // Built inside the loop because the second attempt must carry the refreshed token.
    TCoreCloudHeaders H = BearerHeaders();
    DuzHttpsPut(Url, H, Props, cbhcPut, Status, nullptr, nullptr, nullptr, {401, 404, 409},
                "application/json", false, nullptr, false, false, "", true, &Reply, 80, nullptr,
                nullptr);
    // A 401 is answered with one refresh and one more request; a second 401 falls through to the
    // status check and fails.
    if (Status != 401 || Attempt > 0) break;
    NotifyLog(u"Need to refresh access during UpdateProperties");
    CheckDriveConnected(true);
    NotifyLog(u"Retrying to update properties");
  }
  // An item gone at the service leaves the tree, yet the call still fails just below, because
  // nothing was updated.
  if (Status == 404) GetMainDrive()->RemoveIdFromTreeAndDB(UTF8Decode(ItemID));
  if (Status < 200 || Status > 299)
    throw EQVFTPError(u"UpdateProperties HTTPS result:" + IntToStr(Status) + u" " +
                      MaskCloudLogText(UTF8DecodeLenient(Reply)));
  CheckJSONReceived(ExtractJSONObjectText(Reply), u"Box Update Properties");
  std::unique_ptr<TJSONObject> O(CloudParseJSONObject(Reply));
  CheckError(O != nullptr, "UpdateProperties. jv =  Nil ");
  CheckError(CloudJSONText(O.get(), u"type") != u"error",
             u"UpdateProperties:" + MaskCloudLogText(UTF8DecodeLenient(Reply)));
}

// Sends just what is given: an empty NewFileName leaves the name alone, an empty FolderId leaves
// the item where it is, and times are sent for files only.
void TOrbBoxNetDrive::UpdateProperties(TCustomCloudItem* AnItem, const UTF8String& FolderId,
                                       const UnicodeString& NewFileName,
                                       TDateTime /*ServSideUploadTime*/, PFileTime timestamp,
                                       PFileTime creationtimestamp,
                                       PDateTime /*UploadedTimestamp*/) {
  WithFailureLogged(u"UpdateProperties", [&] {
    CheckError(AnItem != nullptr, "UpdateProperties: no item");
    CheckError(!AnItem->FileIDUTF8().empty(), "FileId is empty");
    const bool IsFile = AnItem->ItemType() == ciFile;
    AnsiString M;
    if (!NewFileName.empty()) M += ",\"name\":\"" + JSONEscapeUTF8(BoxNameOnly(NewFileName)) + "\"";
    if (IsFile) M += BoxTimeMembers(timestamp, creationtimestamp, false);
    if (!FolderId.empty())
      M += ",\"parent\":{\"id\":\"" + JSONEscapeUTF8(UTF8Decode(FolderId)) + "\"}";
    // Each member was added with a comma in front, so whichever came first, one character has to
    // go: ,"name":"b.txt" becomes "name":"b.txt".
    if (!M.empty()) M.erase(0, 1);
    PutItemProperties(AnItem->FileIDUTF8(), "{" + M + "}", AnItem->ItemType() == ciFolder);
  });
}

// Renames, moves or does both in a single request. A wish to copy is handed to RefuseCopyAtService
// before anything is sent.
bool TOrbBoxNetDrive::FTPRename(TCustomCloudItem* AFromFile, const UnicodeString& AToFilename,
                                TCustomCloudItem* AToFolder,
                                const UnicodeString& /*FullToFilePathFromRoot*/,
                                PFileTime /*settimestamp*/, PFileTime /*creationtimestamp*/,
                                TCustomCloudStorage* /*ADestDrive*/, bool ACopyRatherThanRename) {
  return WithFailureLogged(u"FTPRename", [&] {
    CheckError(AFromFile != nullptr, "AFrom CloudItem = Nil");
    RefuseCopyAtService(ACopyRatherThanRename, u"Box");
    // Kept in locals because UpdateProperties takes pointers; they live until it has returned.
    const int64_t Mod = BoxFileTimeOfDate(AFromFile->ModifiedDate());
    const int64_t Cre = BoxFileTimeOfDate(AFromFile->CreationDate());
    // No folder is the base folder (as for uploads), compared by ID.
    const UTF8String Base = FSessionData ? FSessionData->FBaseFolderId : UTF8String();
    TCustomCloudItem* Cur = AFromFile->ParentFolder();
    // An item without a known parent counts as lying in the base folder, so a move to the base
    // folder is then seen as no move.
    const UTF8String CurID = Cur && !Cur->FileIDUTF8().empty() ? Cur->FileIDUTF8() : Base;
    const UTF8String ToID = AToFolder ? AToFolder->FileIDUTF8() : Base;
    CheckError(!ToID.empty(), "FTPRename: the target folder has no ID");
    UTF8String NewParent;
    // Stays empty when the folder is the same, and UpdateProperties then sends no parent.
    if (ToID != CurID) NewParent = ToID;
    // Nothing to change means success without a request. The comparison tells upper from lower
    // case, so "a.txt" to "A.TXT" is still sent.
    if (AFromFile->GetFileName() == AToFilename && NewParent.empty()) return true;
    // The known content times go along, so that a rename keeps them.
    UpdateProperties(AFromFile, NewParent, AToFilename, 0, &Mod, &Cre, nullptr);
    return true;
  });
}

// Box is compared by SHA-1 in this driver, so a request for an MD5 fails; the return only
// satisfies the signature.
TMD5 TOrbBoxNetDrive::GetMD5(const AnsiString& /*Path*/) {
  CheckError(false, "TOrbBoxNetDrive.GetMD5 not implemented");
  return TMD5();
}
