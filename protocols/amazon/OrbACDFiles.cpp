// Uploads, downloads and the file operations of the Amazon Cloud Drive
// driver.
#include <algorithm>
#include <memory>

#include "AmazonText.h"
#include "BasicsPaths.h"
#include "Classes.h"
#include "CloudHashingDest.h"
#include "CloudHttp.h"
#include "CloudJSONRead.h"
#include "CloudSession.h"
#include "MultiStream.h"
#include "OrbACDDrive.h"
#include "OrbProtocol.h"
#include "QVJSON.h"
#include "QVMD5Utils.h"
#include "QVUtilsPaths.h"

// The file's bytes go up in one multipart POST under the name TempFileName; DestFileName supplies
// the MIME type, the extension and the text of messages. NewItem is changed at the very end, after
// the size and MD5 in the service's reply have matched what was sent, so a throw before that
// leaves the item untouched.
void TOrbACDDrive::UploadFromStream(
    TCustomCloudItem* Folder, TCustomCloudItem* NewItem, const UnicodeString& TempFileName,
    const UnicodeString& DestFileName, TStream* ASource, TDateTime& /*ServSideUploadTime*/,
    const UnicodeString& /*Description*/, PFileTime /*timestamp*/, PFileTime /*creationtimestamp*/,
    PDateTime /*UploadedTimestamp*/, bool& /*NeedUpdateProperties*/) {
  try {
    CheckError(NewItem != nullptr, "NewItem = Nil");
    CheckError(ASource != nullptr, "UploadFromStream: no source");
    // This comes before the first use of ContentURL() and MetadataURL(): it raises when the drive
    // does not know its two endpoint URLs, so no request is built on an empty address.
    EnsureEndpoints();
    CheckDriveConnected(false);
    // Without a folder item the node goes into the session's base folder. With neither a folder
    // nor session data the ID is empty and the next check stops the upload before a request is
    // made.
    const UnicodeString ParentID =
        Folder ? Folder->GetFileID()
               : (FSessionData ? UTF8Decode(FSessionData->FBaseFolderId) : UnicodeString());
    CheckError(!ParentID.empty(), "ParentId is empty");
    UnicodeString Mime = GetMimeType(DestFileName);
    if (Mime == u"application/octet-stream") Mime = u"binary/octet-stream";
    const int64_t Size = ASource->GetSize();
    TStringStream Head(AcdUploadHead(TempFileName, UTF8Encode(Mime),
                                     ExtractFileExtAny(DestFileName), UTF8Encode(ParentID)));
    TStringStream Tail(AcdUploadTail());
    // The three parts are sent in the order they are added. Just the source is added with true:
    // the digest taken from Body later is compared with the MD5 of the stored file, which contains
    // neither the multipart head nor the tail.
    TMultiStream Body;
    Body.AddStream(&Head, false);
    Body.AddStream(ASource, true);
    Body.AddStream(&Tail, false);
    Body.SetPosition(0);
    // The content endpoint already ends in the proxy's path: the nodes are
    // right below it.
    const UnicodeString Url = JoinPathParts(ContentURL(), u"nodes?suppress=deduplication", u"/");
    AnsiString Reply;
    int32_t Code = 0;
    // The four codes in the list are the ones judged below, where the reply text is needed: 400
    // ends the upload, while 408, 409 and 504 start a search for the node.
    Reply = DuzHttpsPut(
        Url, BearerHeaders(), "", cbhcPost, Code, &Body, nullptr, nullptr, {400, 408, 409, 504},
        "multipart/form-data; boundary=\"" + AnsiString(kAcdMultipartBoundary) + "\"", true,
        nullptr, false, false, "", true, nullptr, 180, nullptr, nullptr);
    // This test has to stand before the general one for 400, which would otherwise report a plain
    // refusal and keep the remembered base folder ID, so that later uploads would aim at the same
    // trashed folder.
    if (Code == 400 && Reply.find("trashed parent") != AnsiString::npos) {
      ForgetBaseFolderId();
      throw EQVFTPErrorDoNotRetry(u"ACD Upload Error (trashed parent folder)");
    }
    // The service answers 400 to a request it does not take as sent (a
    // name or parameter it refuses, no room left): a repeat gets the same.
    if (Code == 400)
      throw EQVFTPErrorDoNotRetry(u"Amazon Cloud Drive refuses the upload of " + DestFileName +
                                  u" (HTTP 400): " + MaskCloudLogText(UTF8DecodeLenient(Reply)));
    bool Adopted = false;
    if (Code == 408 || Code == 409 || Code == 504) {
      // The node may have been made nevertheless.
      NotifyLog(u"Checking file on server after preliminary upload result: " + IntToStr(Code) +
                u", " + MaskCloudLogText(UTF8DecodeLenient(Reply)));
      // The loop below reuses Code and Reply for what it finds, so the first answer is kept for
      // the error messages and for telling a conflict from a time-out.
      const int32_t Was = Code;
      const AnsiString Answer = Reply;
      Reply.clear();
      // A name taken is there at once or not at all: a conflict is looked
      // for twice, a time-out as long as a late node may take to show.
      const int32_t Checks = Code == 409 ? std::min(UploadChecks, 2) : UploadChecks;
      // With the default settings a conflict gets min(61, 2) = 2 checks with one wait of
      // min(10000, 1000) = 1000 ms between them. A time-out gets 61 checks with 60 waits of 10 s,
      // so about ten minutes of waiting. Shorter values set for tests stay in force, since min
      // takes the smaller one.
      const int32_t WaitMs = Code == 409 ? std::min(UploadCheckWaitMs, 1000) : UploadCheckWaitMs;
      for (int32_t I = 0; I < Checks; ++I) {
        // Asked before each check, so that an aborted job does not sit out the remaining waits,
        // which can add up to minutes.
        TCloudHost::RaiseIfAbortingHook(u"UploadCheck");
        Reply = GetFileMetadata(ParentID, TempFileName);
        if (!Reply.empty()) {
          // Only a node of exactly this name is the one sent: the service
          // does not tell names apart by case.
          std::unique_ptr<TJSONObject> F(CloudParseJSONObject(Reply));
          // The name held by the service is turned back into its local form first, because
          // TempFileName is a local name; compared raw, a name with replaced characters would look
          // like a different one.
          const UnicodeString Held = ReplaceCharsFromCloudToLocal(CloudJSONText(F.get(), u"name"));
          if (Held != TempFileName)
            throw EQVFTPErrorDoNotRetry(u"Cannot upload " + TempFileName +
                                        u": Amazon Cloud Drive holds " + Held +
                                        u" there, and it does not tell names apart by case");
          // From here the found node is treated like a fresh reply: its JSON runs through the same
          // ID, size and MD5 checks. Adopted remembers that it was found by name, which decides
          // below whether a mismatch may be trashed.
          Code = 201;
          Adopted = true;
          NotifyLog(u"File on server identified OK.");
          break;
        }
        // No wait follows the last check, as nothing would be looked up after it.
        if (I + 1 < Checks) TCloudHost::Wait(WaitMs, u"AcdUploadCheck");
      }
      if (Reply.empty() && Was == 409)
        throw EQVFTPErrorDoNotRetry(u"Amazon Cloud Drive refuses the name " + TempFileName +
                                    u" (HTTP 409), and no node of that name is to be found: " +
                                    MaskCloudLogText(UTF8DecodeLenient(Answer)));
      if (Reply.empty()) Code = Was;
    }
    // A time-out whose node never showed up ends here with its own code. It raises EInternetError,
    // not the do-not-retry class used for a conflict without a node.
    if (Reply.empty())
      throw EInternetError(u"ACD Upload Error, HTTP Result Code " + IntToStr(Code));
    std::unique_ptr<TJSONObject> O(CloudParseJSONObject(Reply));
    const UnicodeString ID = CloudJSONText(O.get(), u"id");
    if (ID.empty())
      throw EInternetError(u"ACD Upload Error (no ID), HTTP Result Code " + IntToStr(Code) +
                           u"\r\n" + MaskCloudLogText(UTF8DecodeLenient(Reply)));
    TJSONObject* CP = CloudJSONObject(O.get(), u"contentProperties");
    const UnicodeString SizeText = CloudJSONText(CP, u"size");
    // A missing or unreadable size becomes -1, which no stream size equals, so it counts as a
    // mismatch. An empty file passes if the service reports 0.
    const int64_t Reported = SizeText.empty() ? -1 : StrToInt64Def(SizeText, -1);
    const UnicodeString Md5 = CloudJSONText(CP, u"md5");
    // What the service holds is proven by its size and MD5: a node that
    // does not match goes to the trash at once, and the failure leaves the
    // item as it was, so the stored copy it stands for is kept.
    UnicodeString Mismatch;
    // The first test that fails sets the message. A reply with contentProperties but no md5 yields
    // an empty text, which cannot equal the digest of the bytes sent, so it ends as an MD5
    // mismatch.
    if (!CP)
      Mismatch =
          u"ACD Upload Error (no size or MD5 in the reply), HTTP Result Code " + IntToStr(Code);
    else if (Reported != Size)
      Mismatch = u"ACD Upload Error (size mismatch: " + IntToStr(Reported) + u" <> " +
                 IntToStr(Size) + u"), HTTP Result Code " + IntToStr(Code) + u"\r\n" +
                 MaskCloudLogText(UTF8DecodeLenient(Reply));
    else if (UpperCase(Md5) != UTF8Decode(Body.GetMD5Str()))
      Mismatch = u"ACD Upload Error (MD5 mismatch)";
    // A node of the name that is not the bytes sent is another client's:
    // it stays as it is, and the file fails as a conflict.
    if (!Mismatch.empty() && Adopted)
      throw EQVFTPErrorDoNotRetry(u"Amazon Cloud Drive holds another file named " + TempFileName +
                                  u" there than the one sent (stored by another client): it is "
                                  u"not replaced");
    // What is left here is a node this upload made itself, as the adopted case has thrown already.
    // A failed clean-up is merely logged, so that the caller learns of the mismatch and not of the
    // failed deletion.
    if (!Mismatch.empty()) {
      try {
        DeleteFile(UTF8Encode(ID), UTF8Encode(ParentID), true, false, false);
      } catch (const EQVFTPCanceled&) {
        // A cancel has to get out as a cancel; the handler below would swallow it and turn it into
        // an upload error.
        throw;
      } catch (const Exception& X) {
        NotifyLog(u"The node " + ID + u" that did not match stays: " +
                  MaskCloudLogText(X.Message()));
      }
      throw EInternetError(Mismatch);
    }
    // The item is filled in under its parent's lock. Leave is set up right after the lock is
    // taken, so its destructor releases the lock also when one of the setters throws.
    NewItem->EnterParentCS();
    struct TLeave {
      TCustomCloudItem* I;
      ~TLeave() { I->LeaveParentCS(); }
    } Leave{NewItem};
    // The ID is set before AddToIndex, so that the item enters the main drive's index with its new
    // ID.
    NewItem->SetFileID(ID);
    AddToIndex(GetMainDrive(), NewItem);
    NewItem->SetFileName(TempFileName);
    NewItem->SetSize(Reported);
    NewItem->Setmd5Checksum(UTF8Encode(LowerCase(Md5)));
    NotifyLog(u"Upload MD5 checksum " + Md5 + u" verified for " + DestFileName);
  } catch (const Exception& E) {
    // The test goes by the message text, so it covers an error raised inside the request as well
    // as the one thrown above. Either way the remembered base folder ID is dropped and the caller
    // gets the do-not-retry class.
    if (E.Message().find(u"trashed parent") != UnicodeString::npos) {
      ForgetBaseFolderId();
      throw EQVFTPErrorDoNotRetry(u"ACD Upload Error (trashed parent folder)");
    }
    LogException(u"UploadFromStream", E);
    // The bare rethrow keeps the exception's class, on which the difference between a retry and a
    // final failure rests.
    throw;
  }
}

// One read of the node decides. A node that is gone or not AVAILABLE lets the caller go on;
// otherwise kind, MD5 and size must all agree with the listing. Listed with size 5 and now holding
// 7 bytes, the node is refused through RaiseNotAsListed.
void TOrbACDDrive::RefuseIfNotAsListed(const UTF8String& ID, const AnsiString& ListedChecksum,
                                       int64_t ListedSize, const AnsiString& /*ListedVersion*/,
                                       const UnicodeString& Name) {
  // The checksum tells the versions apart.
  EnsureEndpoints();
  CheckDriveConnected(false);
  int32_t Code = 0;
  AnsiString Reply;
  try {
    Reply = HttpsGet(JoinPathParts(MetadataURL(), u"nodes/", u"/") + UTF8Decode(ID),
                     BearerHeaders(), Code, true, false, 404);
  } catch (const EQVFTPErrorDoNotRetry& E) {
    // Gone: nothing of another client's is put aside.
    if (E.Message().find(u"ERROR 404") == UnicodeString::npos) throw;
    return;
  }
  CheckHTTPSuccess(Code, "Amazon Cloud Drive node", Reply);
  std::unique_ptr<TJSONObject> O(CloudParseJSONObject(Reply));
  CheckError(O != nullptr, "No JSON");
  // A node in the trash, for instance, is no longer in the way, so its content is not compared.
  if (CloudJSONText(O.get(), u"status") != u"AVAILABLE") return;
  TJSONObject* CP = CloudJSONObject(O.get(), u"contentProperties");
  const UnicodeString Md5 = LowerCase(CloudJSONText(CP, u"md5"));
  // The test for an empty Md5 is needed because an empty listed checksum would equal it and let a
  // node without proof pass. A missing size reads as -1 and so differs from a real listed size.
  if (CloudJSONText(O.get(), u"kind") != u"FILE" || Md5.empty() ||
      Md5 != LowerCase(UTF8Decode(ListedChecksum)) ||
      StrToInt64Def(CloudJSONText(CP, u"size"), -1) != ListedSize)
    RaiseNotAsListed(u"Amazon Cloud Drive", Name);
}

// The bytes reach ADest while they arrive and are judged afterwards. When this throws, ADest may
// already hold partial or wrong data, so the content counts as good after a normal return and not
// before.
bool TOrbACDDrive::DownloadToStream(TCustomCloudItem* ci, TStream* ADest) {
  return WithFailureLogged(u"DownloadToStream", [&] {
    CheckError(ci != nullptr, "Item = Nil");
    CheckError(ADest != nullptr, "DownloadToStream: no destination");
    EnsureEndpoints();
    CheckDriveConnected(false);
    // The digest is built while the bytes pass through to ADest, so the destination need not be
    // read a second time.
    TCloudHashingDest<TCloudMD5> Dest(ADest);
    try {
      DuzHttpsGet(JoinPathParts(ContentURL(), u"nodes/", u"/") + ci->GetFileID() + u"/content",
                  BearerHeaders(), &Dest, ci->Size(), true);
    } catch (const EQVFTPCanceled&) {
      // Kept apart from the handler below, so that a cancel can never be taken for a missing file
      // and cost the stored listing.
      throw;
    } catch (const Exception& E) {
      // The item came from a listing that the service now contradicts, so the main drive's storage
      // database is closed and then deleted instead of offering the missing file again. Other
      // errors pass through and leave the database alone.
      if (E.Message().find(u"NODE_NOT_FOUND") == UnicodeString::npos &&
          !IsNotFoundMessage(E.Message()))
        throw;
      NotifyLog(u"ACD: DeleteStorageDBandRawCache.");
      GetMainDrive()->CloseStorageDB();
      GetMainDrive()->DeleteStorageDB();
      throw EQVFTPErrorDoNotRetry(u"File not found on ACD: " + ci->GetFileName());
    }
    // The bytes are proven by the size and MD5 the service gives: a file
    // changed or damaged there fails, and the local copy stays.
    const int64_t Got = Dest.GetSize();
    CheckDownloadedSize(ci->GetFileName(), Got, ci->Size());
    const AnsiString Want = ci->md5Checksum();
    // No digest unless every byte came in order.
    const AnsiString Md5 =
        Dest.InOrder() && Dest.Written() == Got ? Dest.Hash().HexLower() : AnsiString();
    // The MD5 is compared when the item carries a full one of 32 hex digits; otherwise the size
    // check above is the whole proof. If the bytes did not arrive in order, Md5 is empty and a
    // 32-digit value cannot match it, so the download fails.
    if (Want.size() == 32 && LowerCase(UTF8Decode(Want)) != UTF8Decode(Md5))
      throw EQVFTPErrorDoNotRetry(u"Download of " + ci->GetFileName() +
                                  u" does not match the MD5 Amazon Cloud Drive gives (" +
                                  UTF8Decode(Want) + u")");
    return true;
  });
}

// A rename and a move are two separate steps, and either is skipped when name or parent stays the
// same. The rename goes first; if the move then fails, the new name stays at the service and in
// the database.
bool TOrbACDDrive::FTPRename(TCustomCloudItem* AFromFile, const UnicodeString& AToFilename,
                             TCustomCloudItem* AToFolder,
                             const UnicodeString& FullToFilePathFromRoot,
                             PFileTime /*settimestamp*/, PFileTime /*creationtimestamp*/,
                             TCustomCloudStorage* /*ADestDrive*/, bool ACopyRatherThanRename) {
  return WithFailureLogged(u"FTPRename", [&] {
    CheckError(AFromFile != nullptr, "AFrom CloudItem = Nil");
    RefuseCopyAtService(ACopyRatherThanRename, u"Amazon Cloud Drive");
    EnsureEndpoints();
    CheckDriveConnected(false);
    const UTF8String Base = FSessionData ? FSessionData->FBaseFolderId : UTF8String();
    TCustomCloudItem* Cur = AFromFile->ParentFolder();
    // A missing folder item, or one without an ID, stands for the base folder. An item directly in
    // the base folder with no target folder given thus gets the same ID on both sides, and no move
    // is sent.
    const UTF8String CurID = Cur && !Cur->FileIDUTF8().empty() ? Cur->FileIDUTF8() : Base;
    const UTF8String ToID =
        AToFolder && !AToFolder->FileIDUTF8().empty() ? AToFolder->FileIDUTF8() : Base;
    CheckError(!ToID.empty(), "FTPRename: the target folder has no ID");
    if (AToFilename != AFromFile->GetFileName()) {
      bool Below = false;
      const UnicodeString Old = AFromFile->PathWithinTree(GetBaseFolderItem(GetMainDrive()), Below);
      // The null timestamp means that no stamp is sent with the new name.
      UpdateProperties(AFromFile, CurID, AToFilename, 0, nullptr, nullptr, nullptr);
      TCustomCloudStorage* Main = GetMainDrive();
      // The stored entry follows after the service has taken the name, so a refused rename leaves
      // the database as it was. The old path is put together from the base folder and the path
      // within the tree: "Backup" and "a/b.txt" give "/Backup/a/b.txt".
      if (Main->StorageDB && (Below || !Old.empty()) && !FullToFilePathFromRoot.empty())
        Main->RenameEntryInDB(
            AFromFile,
            JoinPathParts(u"/" + (FSessionData ? FSessionData->BaseFolder : u""), Old, u"/"),
            FullToFilePathFromRoot, AFromFile->ItemType() == ciFolder);
    }
    if (ToID != CurID) {
      // The new parent first, the old one second: a failure between them
      // leaves the node in both folders, never in none.
      const UnicodeString Node = AFromFile->GetFileID();
      int32_t Code = 0;
      AnsiString Reply = DuzHttpsPut(JoinPathParts(MetadataURL(), u"nodes/", u"/") +
                                         UTF8Decode(ToID) + u"/children/" + Node,
                                     BearerHeaders(), "", cbhcPut, Code, nullptr, nullptr, nullptr,
                                     {}, "application/octet-stream", true, nullptr, false, false,
                                     "", true, nullptr, 80, nullptr, nullptr);
      if (Code != 200 && Code != 201)
        throw EInternetError(u"TOrbACDDrive.Rename: PUT request unsuccessful, HTTP Error " +
                             IntToStr(Code) + u"\r\n" + MaskCloudLogText(UTF8DecodeLenient(Reply)));
      const UnicodeString M = MetadataURL();
      const size_t Host = M.find(u"://");
      const size_t PathAt =
          Host == UnicodeString::npos ? UnicodeString::npos : M.find(u'/', Host + 3);
      const UnicodeString Origin = PathAt == UnicodeString::npos ? M : M.substr(0, PathAt);
      Code = HttpsDelete(Origin,
                         JoinPathParts(RemoveServer(M), u"nodes/", u"/") + UTF8Decode(CurID) +
                             u"/children/" + Node,
                         BearerHeaders(), "", Reply, true, false, "");
      // A failure here is reported although the node is already in the new folder; it is then
      // still in the old one too.
      if (Code != 200 && Code != 201)
        throw EInternetError(u"TOrbACDDrive.Rename: DELETE request unsuccessful, HTTP Error " +
                             IntToStr(Code) + u"\r\n" + MaskCloudLogText(UTF8DecodeLenient(Reply)));
    }
    return true;
  });
}

// A new name and a new file time travel in one PATCH. The parameters without a name are ignored,
// so neither the parent folder nor the creation time changes here.
void TOrbACDDrive::UpdateProperties(TCustomCloudItem* AnItem, const UTF8String& /*FolderId*/,
                                    const UnicodeString& NewFileName,
                                    TDateTime /*ServSideUploadTime*/, PFileTime timestamp,
                                    PFileTime /*creationtimestamp*/,
                                    PDateTime /*UploadedTimestamp*/) {
  WithFailureLogged(u"UpdateProperties", [&] {
    CheckError(AnItem != nullptr, "UpdateProperties: no item");
    EnsureEndpoints();
    CheckDriveConnected(false);
    const UnicodeString Url = JoinPathParts(MetadataURL(), u"nodes/", u"/") + AnItem->GetFileID();
    CheckError(!AnItem->GetFileID().empty(), "url is empty");
    // The stamp ties the time to the node's ID and size. The same two values are handed to
    // AcdStampModified when the stamp is read back from the reply.
    const AnsiString Stamp =
        timestamp ? MakeStampData(AnItem->GetFileID(), AnItem->Size(), *timestamp) : AnsiString();
    const AnsiString Body = AcdPropertiesBody(NewFileName, Stamp);
    // The loop repeats for an expired token and nothing else. Attempts 1 to 5 renew the connection
    // and try again; the sixth failure is thrown. BearerHeaders() is called inside the loop, so a
    // repeat carries the renewed token.
    for (int32_t Attempt = 1;; ++Attempt) {
      try {
        int32_t Code = 0;
        const AnsiString Reply =
            DuzHttpsPut(Url, BearerHeaders(), Body, cbhcPatch, Code, nullptr, nullptr, nullptr, {},
                        "application/json", true, nullptr, false, false, "", true, nullptr, 80,
                        nullptr, nullptr);
        if (Code != 200 && Code != 201)
          throw EInternetError(u"Rename unsuccessful, HTTP Error " + IntToStr(Code) + u"\r\n" +
                               MaskCloudLogText(UTF8DecodeLenient(Reply)));
        std::unique_ptr<TJSONObject> O(CloudParseJSONObject(Reply));
        // A reply that is not JSON does not fail the update, since the HTTP code has already
        // confirmed it; the item then keeps the time it had.
        if (O && timestamp) {
          // The node's own stamp gives the item its time, as a listing would.
          const UnicodeString S = CloudJSONText(
              CloudJSONObject(CloudJSONObject(O.get(), u"properties"), u"Quorvanta"), u"stampdata");
          const TDateTime M = AcdStampModified(S, AnItem->GetFileID(), AnItem->Size());
          // Without a usable time in the stamp the result is not above 0, and the item's date is
          // left alone.
          if (M > 0) AnItem->SetModifiedDate(M);
        }
        return;
      } catch (const EQVFTPCanceled&) {
        throw;
      } catch (const Exception& E) {
        const UnicodeString M = E.Message();
        if (M.find(u"Token has expired") != UnicodeString::npos) {
          if (Attempt >= 6) throw;
          CheckDriveConnected(true);
          continue;
        }
        // Both ways end in a throw; a name conflict just gets a log line of its own first.
        if (M.find(u"Conflict") == UnicodeString::npos &&
            M.find(u"NAME_ALREADY_EXISTS") == UnicodeString::npos)
          throw;
        LogCloudLine(u"UpdateProperties:" + MaskCloudLogText(M) + u" (" + E.ClassName() + u")");
        // Another node has the name. It is never trashed here: it may be a
        // file of its own, a folder, or one whose name differs only in case.
        throw;
      }
    }
  });
}

// The service comes first: if it refuses, the stored entry stays and still matches the node. With
// an empty FullPath or no open database the node is trashed and no stored entry is removed.
bool TOrbACDDrive::Delete(TCustomCloudItem* ci, const UnicodeString& FullPath, bool Recycle) {
  return WithFailureLogged(u"Delete", [&] {
    CheckError(ci != nullptr, "ci = Nil");
    DeleteFile(ci->FileIDUTF8(), UTF8String(), Recycle, true, false);
    TCustomCloudStorage* Main = GetMainDrive();
    if (!FullPath.empty() && Main->StorageDB)
      Main->DeleteItemFromDB(
          ResolveDotDotSegments(
              JoinPathParts(u"/" + (FSessionData ? FSessionData->BaseFolder : u""), FullPath, u"/"),
              u'/', false),
          false);
    return true;
  });
}

// The node's status is set to TRASH by its ID alone; the other parameters do not change the
// request. UploadFromStream uses this as well, to put aside a node that did not match.
void TOrbACDDrive::DeleteFile(const UTF8String& FileId, const UTF8String& /*ParentId*/,
                              bool /*Recycle*/, bool /*FailIfNotExist*/, bool /*MultiParent*/) {
  WithFailureLogged(u"DeleteFile", [&] {
    CheckError(!FileId.empty(), "FileId is empty");
    EnsureEndpoints();
    CheckDriveConnected(false);
    int32_t Code = 0;
    AnsiString Reply;
    try {
      Reply = DuzHttpsPut(JoinPathParts(MetadataURL(), u"trash/", u"/") + UTF8Decode(FileId),
                          BearerHeaders(), "{\"status\" : \"TRASH\"}", cbhcPut, Code, nullptr,
                          nullptr, nullptr, {}, "", true, nullptr, false, false, "", true, nullptr,
                          80, nullptr, nullptr);
    } catch (const Exception& E) {
      // In the trash already: what was asked is done.
      if (E.Message().find(u"is in TRASH") != UnicodeString::npos) return;
      throw;
    }
    // Success is exactly 200 here, unlike the rename and move requests, which also take 201.
    CheckError(Code == 200, u"file was not deleted. httpres = " + IntToStr(Code) + u" response:" +
                                MaskCloudLogText(UTF8DecodeLenient(Reply)));
  });
}

// The folder is made at the service first and added to the item tree afterwards, so a failure
// there leaves the tree without an entry that has no node behind it. The returned item belongs to
// the parent's folder list.
TCustomCloudItem* TOrbACDDrive::CreateFolder(TCustomCloudItem* ci,
                                             const UnicodeString& FolderName) {
  return WithFailureLogged(u"CreateFolder", [&] {
    EnsureEndpoints();
    CheckError(!FolderName.empty(), "FolderName is empty");
    CheckError(ci != nullptr, "CreateFolder without a parent item");
    // The parent item must exist but may lack an ID, in which case the session's base folder is
    // the parent.
    const UnicodeString ParentID =
        !ci->GetFileID().empty()
            ? ci->GetFileID()
            : (FSessionData ? UTF8Decode(FSessionData->FBaseFolderId) : UnicodeString());
    CheckError(!ParentID.empty(), "Folder url is empty");
    const UnicodeString ID = CreateFolderId(ParentID, FolderName);
    // The parent may not have a child list yet. It has to be there before the next block, because
    // the lock taken there belongs to that list.
    if (!ci->Folder()) ci->AllocateFolder(this);
    TCustomCloudItem* It = nullptr;
    {
      // The lock is held until the new item has its type, name, ID and index entry, so that
      // another thread that takes it does not meet a half-filled item.
      TCriticalSectionLock L(ci->Folder()->LocalCS());
      It = ci->Folder()->Add();
      It->AllocateFolder(this);
      It->SetItemType(ciFolder);
      It->SetFileName(FolderName);
      It->SetFileID(ID);
      It->SetSize(0);
      AddToIndex(GetMainDrive(), It);
      // A folder just made has no children, so its empty list is already complete and is marked as
      // read.
      It->Folder()->SetFolderRead(true);
    }
    TCustomCloudStorage* Main = GetMainDrive();
    // The database is updated after the block has released the folder's lock. Without an open
    // database the item lives in the tree only and FItemsAdded does not move.
    if (Main->StorageDB) {
      RegisterStoredItem(It);
      ++FItemsAdded;
    }
    return It;
  });
}
