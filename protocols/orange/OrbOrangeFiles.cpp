/*
 * Creates, downloads, uploads, renames, moves and deletes entries on the Orange service, then
 * brings the cloud items in memory into line with its answers. Requests address entries by ID, and
 * a rename or move answers with an ID that replaces the one held before. An upload draws on most
 * of the rest: it parks the stored version with RenameFile, sends the new bytes, and removes the
 * parked one with DeleteFile. When the service says the name is taken, FileIdOfName and
 * DownloadToStream find out whether the file there is the one just sent. Reported failures become
 * exceptions, logged on the way out by several of the methods.
 */
#include <cstring>
#include <memory>
#include <vector>

#include "CloudHttp.h"
#include "CloudItems.h"
#include "CloudJSONRead.h"
#include "CloudSession.h"
#include "OrbOrangeDrive.h"
#include "QVJSON.h"
#include "QVNiftyClasses.h"
#include "SyncMangling.h"
#include "SyncProtocolSharedTypes.h"

namespace {

// A download's destination that keeps nothing: it tells whether what comes
// is Source's bytes, whole.
class TSameBytes : public TStream {
public:
  // Source is borrowed, not owned: it must outlive this object, and each Write moves its position.
  explicit TSameBytes(TStream* Source) : FSource(Source) {}
  int32_t Read(void*, int32_t) override { return 0; }
  // Compares the block with Source at the same offset. A difference is only noted and Count is
  // still returned, so the transfer runs on to its end and the verdict comes from Same.
  int32_t Write(const void* Buffer, int32_t Count) override {
    if (Count <= 0) return 0;
    std::vector<char> Mine(static_cast<size_t>(Count));
    FSource->SetPosition(FPos);
    if (FSource->Read(Mine.data(), Count) != Count ||
        std::memcmp(Mine.data(), Buffer, size_t(Count)) != 0)
      FDiffers = true;
    FPos += Count;
    // FEnd is the furthest point written, which stands in for the size of a stream that stores
    // nothing; rewriting an earlier stretch does not shrink it.
    if (FPos > FEnd) FEnd = FPos;
    return Count;
  }
  // Works out the target from FPos or FEnd: with FEnd at 100, an offset of -10 from soEnd gives
  // 90. A negative target returns -1 and leaves the position alone; one past the end is accepted.
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
    if (Origin == soCurrent) Offset += FPos;
    if (Origin == soEnd) Offset += FEnd;
    if (Offset < 0) return -1;
    return FPos = Offset;
  }
  int64_t GetSize() override { return FEnd; }
  // Needed because DownloadToStream cuts its destination back before a second attempt; the
  // position may not stay beyond the new end.
  void SetSize(int64_t NewSize) override {
    FEnd = NewSize;
    if (FPos > NewSize) FPos = NewSize;
  }
  // The length test catches a download that stops early: 500 matching bytes of an 800-byte Source
  // set no difference, yet 500 is not 800.
  bool Same() const { return !FDiffers && FEnd == FSource->GetSize(); }

private:
  TStream* FSource;
  int64_t FPos = 0, FEnd = 0;
  bool FDiffers = false;
};

} // namespace

// Makes the folder at the service first and adds the item to memory only once an ID has come back,
// so a refused request leaves no item behind. A null ci means the side's base folder.
TCustomCloudItem* TOrbOrangeDrive::CreateFolder(TCustomCloudItem* ci,
                                                const UnicodeString& FolderName) {
  return WithFailureLogged(u"CreateFolder", [&] {
    CheckNameValid(FolderName);
    const UnicodeString Parent = ci ? ci->GetFileID() : BaseFolderId();
    const UnicodeString ID = CreateFolderId(Parent, FolderName);
    CheckError(!ID.empty(), u"error: no ID for the new folder " + FolderName);
    TCustomCloudStorage* Main = GetMainDrive();
    TCustomCloudItems* Into = nullptr;
    if (ci) {
      // An item that has had no children yet may lack a collection; the new folder needs one to be
      // added to.
      if (!ci->Folder()) ci->AllocateFolder(Main);
      Into = ci->Folder();
    } else {
      Into = GetBaseFolderItems(Main);
    }
    CheckError(Into != nullptr, "CreateFolder: no collection");
    TCustomCloudItem* It = nullptr;
    {
      // The item is added and filled under the collection's lock, so that a thread taking the same
      // lock does not meet it without its name or ID.
      TCriticalSectionLock L(Into->LocalCS());
      It = Into->Add();
      It->SetFileName(FolderName);
      It->SetItemType(ciFolder);
      It->SetFileID(ID);
      It->AllocateFolder(Main);
      // A folder just made is empty, so its empty collection is already the full listing.
      It->Folder()->SetFolderRead(true);
    }
    AddToIndex(Main, It);
    return It;
  });
}

// Works in two steps: the file's record is fetched for its downloadUrl, then the bytes are read
// from that address and appended to what ADest already holds.
bool TOrbOrangeDrive::DownloadToStream(TCustomCloudItem* ci, TStream* ADest) {
  return WithFailureLogged(u"DownloadToStream", [&] {
    CheckDriveConnected(false);
    CheckError(ci != nullptr, "Item = Nil");
    CheckError(ADest != nullptr, "DownloadToStream: no destination");
    std::unique_ptr<TJSONObject> O(
        GetJSONObject(APIOrigin + u"/cloud/v1/files/" + ci->GetFileID()));
    const UnicodeString Url = CloudJSONText(O.get(), u"downloadUrl");
    CheckError(!Url.empty(), "downloadUrl is empty");
    // The bearer token goes along: never over plain http to another host.
    CheckError(IsSafeCloudEndpoint(Url), "Orange: a download URL that is not https");
    // The starting size serves twice: a failed attempt is cut back to it, and the size check
    // counts only what was added. With 100 bytes before and 140 after, 40 are compared with the
    // item's size.
    const int64_t Before = ADest->GetSize();
    for (int32_t Attempt = 0;; ++Attempt) {
      // The token is taken before the request so that RenewRefusedToken is told which one was
      // refused.
      const UnicodeString Token = GetToken_Access();
      try {
        DuzHttpsGet(Url, BearerHeaders(), ADest, ci->Size(), false);
        break;
      } catch (const EQVFTPCanceled&) {
        throw;
      } catch (const Exception& E) {
        // Only the first attempt may be repeated, and only for a log-in failure whose token could
        // be renewed; anything else goes to the caller.
        if (Attempt > 0 || !IsAuthFailureMessage(E.Message()) || !RenewRefusedToken(Token)) throw;
        // Whatever the refused attempt wrote must go, or the second one would append the file
        // behind it.
        ADest->SetSize(Before);
        ADest->SetPosition(Before);
      }
    }
    CheckDownloadedSize(ci->GetFileName(), ADest->GetSize() - Before, ci->Size());
    return true;
  });
}

// Posts only the new name to the file's address and returns the ID from the reply. Callers must go
// on with that ID, not with the one they passed in.
UnicodeString TOrbOrangeDrive::RenameFile(const UnicodeString& FileId,
                                          const UnicodeString& NewFileName) {
  CheckError(!FileId.empty(), "FileId param is empty");
  CheckError(!NewFileName.empty(), "NewFileName param is empty");
  const AnsiString Reply =
      PostJSON(u"/cloud/v1/files/" + URLEncode(FileId),
               "{\"name\":\"" + JSONEscapeUTF8(NewFileName) + "\"}", "Invalid JSON. MoveFile");
  std::unique_ptr<TJSONObject> O(CloudParseJSONObject(Reply));
  CheckError(O != nullptr, "jv = Nil");
  const UnicodeString ID = CloudJSONText(O.get(), u"id");
  // A reply without an ID counts as a failure even if it parsed; its text is masked before it
  // enters the message.
  CheckError(!ID.empty(), u"MoveFile error for :" + MaskCloudLogText(UTF8DecodeLenient(Reply)));
  return ID;
}

// Posts to the same address as RenameFile; the body alone, with the target folder's ID, makes it a
// move. The returned ID again replaces the old one.
UnicodeString TOrbOrangeDrive::MoveFile(const UnicodeString& FileId,
                                        const UnicodeString& ToFolderId) {
  CheckError(!FileId.empty(), "FromPath param is empty");
  CheckError(!ToFolderId.empty(), "ToPath param is empty");
  const AnsiString Reply =
      PostJSON(u"/cloud/v1/files/" + URLEncode(FileId),
               "{\"parentFolderId\":\"" + JSONEscapeUTF8(ToFolderId) + "\",\"clone\":\"false\"}",
               "Invalid JSON. MoveFile");
  std::unique_ptr<TJSONObject> O(CloudParseJSONObject(Reply));
  CheckError(O != nullptr, "jv = Nil");
  const UnicodeString ID = CloudJSONText(O.get(), u"id");
  CheckError(!ID.empty(), u"MoveFile error for :" + MaskCloudLogText(UTF8DecodeLenient(Reply)));
  return ID;
}

// Looks through the folder's pages for the first file with exactly this name, case included. An
// empty result means there is none; Size stays -1 then, and also when the file's size cannot be
// read as a number.
UnicodeString TOrbOrangeDrive::FileIdOfName(const UnicodeString& FolderId,
                                            const UnicodeString& Name, int64_t& Size) {
  Size = -1;
  std::vector<std::unique_ptr<TJSONObject>> Pages;
  ListFolderPages(FolderId, u"the folder of " + Name, Pages);
  for (const auto& P : Pages) {
    // A page without a "files" array gives null here, which the loop condition passes over.
    auto* Files = dynamic_cast<TJSONArray*>(P->GetValue(u"files"));
    for (int32_t I = 0; Files && I < Files->Count(); ++I) {
      auto* F = dynamic_cast<TJSONObject*>(Files->Get(I));
      if (!F || CloudJSONText(F, u"name") != Name) continue;
      Size = StrToInt64Def(CloudJSONText(F, u"size"), -1);
      return CloudJSONText(F, u"id");
    }
  }
  return UnicodeString();
}

// OldId and Stored steer the recovery: OldId is set while the earlier version is parked under
// another name, and Stored once the new file is recorded. The handler at the end renames the
// parked version back only if the first is set and the second is not.
void TOrbOrangeDrive::UploadFromStream(
    TCustomCloudItem* Folder, TCustomCloudItem* NewItem, const UnicodeString& TempFileName,
    const UnicodeString& DestFileName, TStream* ASource, TDateTime& /*ServSideUploadTime*/,
    const UnicodeString& /*Description*/, PFileTime /*timestamp*/, PFileTime /*creationtimestamp*/,
    PDateTime /*UploadedTimestamp*/, bool& NeedUpdateProperties) {
  NeedUpdateProperties = false;
  UnicodeString OldId;
  bool Stored = false;
  // No slash gives npos, which becomes -1 in the cast, and the whole string is the name;
  // "a/b/x.txt" gives 3 and so "x.txt".
  const int32_t Slash = int32_t(TempFileName.rfind(u'/'));
  const UnicodeString Name = Slash >= 0 ? TempFileName.substr(Slash + 1) : TempFileName;
  try {
    CheckNameValid(Name);
    CheckNameValid(DestFileName);
    CheckError(NewItem != nullptr, "NewItem = Nil");
    CheckError(ASource != nullptr, "UploadFromStream: no source");
    const int64_t Size = ASource->GetSize();
    // Stale tokens are renewed before a long upload, not in its middle.
    const TDateTime Stamp = GetToken_Refresh_TimestampUTC();
    // The difference of two date-times is in days, so 86400 turns it into seconds: a token six
    // minutes old gives 360, above the limit of 300. A stamp of 0 does not count as stale.
    CheckDriveConnected(Size > BigUploadBytes && Stamp > 0 &&
                        (NowUniversal() - Stamp) * 86400.0 > 300.0);
    const UnicodeString FolderId = Folder ? Folder->GetFileID() : BaseFolderId();
    // The stored version steps aside under a name of its own until the new
    // one is stored.
    if (!NewItem->GetFileID().empty() && NewItem->GetFileID() != u"-1") {
      const UnicodeString Marker =
          (IncompleteExt.empty() ? UnicodeString(u".$quorvanta") : IncompleteExt) + u"prev";
      UnicodeString Last;
      // Eleven names are tried, the first without a number: with no IncompleteExt set, "x.txt"
      // becomes "x.txt.$quorvantaprev", then "x.txt.$quorvantaprev1" up to
      // "x.txt.$quorvantaprev10". An earlier leftover may hold some of them. Nothing has been sent
      // yet, so giving up here leaves the stored version under its name.
      for (int32_t N = 0; N <= 10 && OldId.empty(); ++N) {
        try {
          OldId = RenameFile(NewItem->GetFileID(), Name + Marker + (N ? IntToStr(N) : u""));
        } catch (const EQVFTPCanceled&) {
          throw;
        } catch (const Exception& E) {
          Last = E.Message();
        }
      }
      if (OldId.empty())
        throw EQVFTPErrorDoNotRetry(u"Cannot rename existing version of " + Name + u": " + Last);
      NewItem->SetFileID(UnicodeString());
    }
    int32_t Status = 0;
    AnsiString Reply;
    for (int32_t Attempt = 0;; ++Attempt) {
      const UnicodeString Token = GetToken_Access();
      // A second attempt must send the file from its first byte, as the refused one may have read
      // part of it.
      ASource->SetPosition(0);
      Reply.clear();
      // An empty file is stored too: it is a file of the side like any other.
      DuzHttpsPut(ContentOrigin + u"/cloud/v1/files/content?name=" + URLEncode(Name) + u"&folder=" +
                      URLEncode(FolderId),
                  BearerHeaders(), "", cbhcPost, Status, ASource, nullptr, nullptr,
                  {400, 401, 409, 507}, "application/octet-stream", false, nullptr, false, false,
                  "", true, &Reply, 80, nullptr, nullptr);
      if (Status == 401 && Attempt == 0 && RenewRefusedToken(Token)) continue;
      break;
    }
    if (Status == 409) {
      // The name is taken. After a reply lost on the way the retry meets
      // the file the first attempt stored: the file of this name, size and
      // bytes (the service gives no hash: they are read back) is this
      // upload's; any other is not.
      int64_t HeldSize = -1;
      const UnicodeString HeldId = FileIdOfName(FolderId, Name, HeldSize);
      // Comparing sizes first spares the download when they differ; an unknown size of -1 matches
      // no real length.
      bool Same = !HeldId.empty() && HeldSize == Size;
      if (Same) {
        // A passing item, in no folder's collection, that carries just what DownloadToStream
        // needs: the ID to fetch and the size to check against.
        std::unique_ptr<TCustomCloudItem> Held(CreateCloudItem(nullptr));
        Held->SetFileID(HeldId);
        Held->SetSize(HeldSize);
        TSameBytes Compared(ASource);
        DownloadToStream(Held.get(), &Compared);
        Same = Compared.Same();
      }
      if (!Same)
        throw EQVFTPErrorDoNotRetry(
            u"Upload error for " + DestFileName + u": Orange holds another file of that name" +
            (HeldSize >= 0 && HeldSize != Size
                 ? u" (" + IntToStr(HeldSize) + u" bytes, not the " + IntToStr(Size) + u" sent)"
                 : UnicodeString()) +
            u": HTTP 409");
      NotifyLog(u"Orange holds " + DestFileName + u" as this upload stored it: its reply was lost");
      // Builds the reply that was lost, with the two fields read below, so that this case runs
      // through the same checks and bookkeeping as an ordinary upload.
      Reply = "{\"fileId\":\"" + JSONEscapeUTF8(HeldId) + "\",\"fileName\":\"" +
              JSONEscapeUTF8(Name) + "\"}";
      Status = 201;
    }
    if (Status == 400 || Status == 507)
      throw EQVFTPErrorDoNotRetry(u"Upload error for " + DestFileName + u": HTTP " +
                                  IntToStr(Status) + u" " +
                                  MaskCloudLogText(UTF8DecodeLenient(Reply)));
    CheckError(Status == 200 || Status == 201, u"ResultCode: " + IntToStr(Status));
    CheckError(!Reply.empty(), "DuzHttpsPut result is empty");
    CheckJSONReceived(Reply, u"Invalid JSON. Orange upload");
    std::unique_ptr<TJSONObject> O(CloudParseJSONObject(Reply));
    CheckError(O != nullptr, "jv = Nil");
    const UnicodeString Id = CloudJSONText(O.get(), u"fileId");
    CheckError(!Id.empty(), u"Upload error for " + DestFileName + u": " +
                                MaskCloudLogText(UTF8DecodeLenient(Reply)));
    const UnicodeString Got = CloudJSONText(O.get(), u"fileName");
    // A name the service changed is not the file the side holds.
    CheckError(Got.empty() || Got == Name,
               u"Orange stored " + DestFileName + u" as \"" + Got + u"\"");
    // The service's time of the file is its upload's, which the reply does
    // not give: the run keeps the time the next listing shows, so that an
    // unchanged file is not taken as changed there.
    TDateTime Modified = 0;
    // The bytes are already stored, so failing to read their time is only logged; Modified then
    // stays 0 and the item's date is left as it was.
    try {
      std::unique_ptr<TJSONObject> R(GetJSONObject(APIOrigin + u"/cloud/v1/files/" + Id));
      const UnicodeString T = CloudJSONText(R.get(), u"lastUpdateDate");
      if (!T.empty()) Modified = IsoToDateTimeUTC(T);
      // Bytes stored under an ID never change (every upload makes a file of
      // its own), so the time read for this upload's ID is that of the
      // bytes sent; to the millisecond, another client's file put there
      // later shows another. Whole seconds would not tell it.
      NoteServiceTime(T);
      if (Modified > 0 && TimesBelowTheSecond()) ConfirmUploadedVersion();
    } catch (const EQVFTPCanceled&) {
      throw;
    } catch (const Exception& X) {
      LogException(u"UploadFromStream", X);
    }
    NewItem->EnterParentCS();
    NewItem->SetFileID(Id);
    NewItem->SetFileName(Name);
    NewItem->SetItemType(ciFile);
    NewItem->SetSize(Size);
    if (Modified > 0) NewItem->SetModifiedDate(Modified);
    NewItem->LeaveParentCS();
    AddToIndex(GetMainDrive(), NewItem);
    // From here on the new file holds the name, so a later failure must not rename the old version
    // back onto it.
    Stored = true;
    if (!OldId.empty()) {
      CheckDriveConnected(false);
      // Were both IDs the same, deleting the old version would delete the file just uploaded.
      if (Id == OldId) throw EQVFTPErrorDoNotRetry(u"New FileID equals old File ID");
      const UnicodeString Old = OldId;
      OldId.clear();
      // FailIfNotExist is false: a parked version that is already gone is as good as deleted.
      DeleteFile(UTF8Encode(Old), "", false, false, false);
    }
  } catch (const Exception& E) {
    LogException(u"UploadFromStream", E);
    if (!OldId.empty() && !Stored) {
      // The new version did not arrive: the old one is the file again.
      try {
        CheckDriveConnected(false);
        // The item lost its ID when the old version was parked; it takes the one this rename
        // returns.
        NewItem->SetFileID(RenameFile(OldId, Name));
      } catch (const Exception& X) {
        LogException(u"UploadFromStream", X);
      }
    }
    // Passes on the upload's own failure, even when renaming back failed too; that second one is
    // only logged.
    throw;
  }
}

// Only a changed name is acted on; the times passed in are not used.
void TOrbOrangeDrive::UpdateProperties(TCustomCloudItem* AnItem, const UTF8String& /*FolderId*/,
                                       const UnicodeString& NewFileName,
                                       TDateTime /*ServSideUploadTime*/, PFileTime /*timestamp*/,
                                       PFileTime /*creationtimestamp*/,
                                       PDateTime /*UploadedTimestamp*/) {
  WithFailureLogged(u"UpdateProperties", [&] {
    CheckError(AnItem != nullptr, "AnItem = Nil");
    if (NewFileName.empty() || NewFileName == AnItem->GetFileName()) return;
    CheckNameValid(NewFileName);
    const UnicodeString Id = RenameFile(AnItem->GetFileID(), NewFileName);
    // The lock is taken after the request has returned, so other threads do not wait for the
    // network.
    AnItem->EnterParentCS();
    AnItem->SetFileID(Id);
    AnItem->SetFileName(NewFileName);
    AnItem->LeaveParentCS();
  });
}

bool TOrbOrangeDrive::FTPRename(TCustomCloudItem* AFromFile, const UnicodeString& AToFilename,
                                TCustomCloudItem* AToFolder,
                                const UnicodeString& /*FullToFilePathFromRoot*/,
                                PFileTime /*settimestamp*/, PFileTime /*creationtimestamp*/,
                                TCustomCloudStorage* /*ADestDrive*/, bool ACopyRatherThanRename) {
  return WithFailureLogged(u"FTPRename", [&] {
    CheckNameValid(AToFilename);
    CheckError(AFromFile != nullptr, "AFrom CloudItem = Nil");
    RefuseCopyAtService(ACopyRatherThanRename, u"Orange");
    // Without a target folder the file stays below the side's base folder.
    TCustomCloudItem* Base = GetBaseFolderItem(GetMainDrive());
    // A missing folder, the base folder's item and an item without an ID all become the base
    // folder's ID. Without this, a file staying in the base folder could seem to change folders
    // and be moved needlessly.
    const auto IdOf = [&](TCustomCloudItem* F) {
      return F && F != Base && !F->GetFileID().empty() ? F->GetFileID() : BaseFolderId();
    };
    const UnicodeString To = IdOf(AToFolder);
    const UnicodeString From = IdOf(AFromFile->ParentFolder());
    UnicodeString Id = AFromFile->GetFileID();
    // A request that changes the folder and the name moves, then renames.
    if (From != To) Id = MoveFile(Id, To);
    // Id is by now the one MoveFile returned if the file was moved, so the rename reaches it at
    // its new place.
    if (AToFilename != AFromFile->GetFileName()) Id = RenameFile(Id, AToFilename);
    AFromFile->SetFileID(Id);
    return true;
  });
}

// Returns the HTTP status and leaves its meaning to the caller. Reply and the headers are made
// anew inside the callback, so a repeat after a renewed token sends that token and keeps no text
// of the refused answer.
int32_t TOrbOrangeDrive::DeleteRequest(const UnicodeString& Path, AnsiString& Reply) {
  return SendRenewingRefusedToken([&](const UnicodeString&) {
    Reply.clear();
    return HttpsDelete(APIOrigin, Path, BearerHeaders(), "", Reply, true, false, "");
  });
}

void TOrbOrangeDrive::DeleteFile(const UTF8String& FileId, const UTF8String& /*ParentId*/,
                                 bool /*Recycle*/, bool FailIfNotExist, bool /*MultiParent*/) {
  WithFailureLogged(u"DeleteFile", [&] {
    CheckError(!FileId.empty(), "FileId is empty");
    AnsiString Reply;
    const int32_t Code = DeleteRequest(u"/cloud/v1/files/" + URLEncode(UTF8Decode(FileId)), Reply);
    // A file that is already missing is an error only if the caller asked for that.
    if (Code == 404 && !FailIfNotExist) return;
    // Whole-number division accepts 200 to 299: 204 / 100 is 2, 404 / 100 is 4.
    CheckError(Code / 100 == 2, u"Orange: the file was not deleted: HTTP " + IntToStr(Code) + u" " +
                                    MaskCloudLogText(UTF8DecodeLenient(Reply)));
  });
}

bool TOrbOrangeDrive::Delete(TCustomCloudItem* ci, const UnicodeString& /*FullPath*/,
                             bool Recycle) {
  return WithFailureLogged(u"Delete", [&] {
    CheckError(ci != nullptr, "ci = Nil");
    if (ci->ItemType() != ciFolder) {
      // Passes true for FailIfNotExist, so deleting a file that is not there raises, as it does
      // for a folder below.
      DeleteFile(ci->FileIDUTF8(), "", Recycle, true, false);
      return true;
    }
    AnsiString Reply;
    const int32_t Code = DeleteRequest(u"/cloud/v1/folders/" + URLEncode(ci->GetFileID()), Reply);
    CheckError(Code / 100 == 2, u"Orange: the folder was not deleted: HTTP " + IntToStr(Code) +
                                    u" " + MaskCloudLogText(UTF8DecodeLenient(Reply)));
    return true;
  });
}
