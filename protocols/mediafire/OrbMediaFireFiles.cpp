/*
 * Lists folders, moves files up and down, and makes and deletes items through signed calls. A
 * listing fetches its chunks as text first and fills the collection only when both passes are
 * complete. An upload goes to the service under a work name, is polled until stored, is checked
 * against size and hash, and only then takes the real name or replaces the old content; a failure
 * before that ends in ForgetWorkFile. Replies of signed calls go through ProcessNewKey before the
 * next signature, while polls and direct downloads are unsigned and do not touch the key.
 */
#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "BasicsPaths.h"
#include "CloudHost.h"
#include "CloudHttp.h"
#include "CloudItems.h"
#include "CloudListing.h"
#include "CloudPaths.h"
#include "CloudSession.h"
#include "CloudUploads.h"
#include "ExternalProtocolBase.h"
#include "MediaFireXml.h"
#include "OrbMediaFireDrive.h"
#include "OrbProtocol.h"
#include "QVSHA256Utils.h"
#include "SyncProtocolSharedTypes.h"

namespace {

using mediafire_xml::Child;
using mediafire_xml::Children;
using mediafire_xml::DocElement;
using mediafire_xml::Find;

// The length is checked first, so the loop never reads past the end, and a text that is too short
// counts as not matching.
bool MfDigits(const UnicodeString& S, size_t From, size_t N) {
  if (S.size() < From + N) return false;
  for (size_t I = From; I < From + N; ++I)
    if (S[I] < u'0' || S[I] > u'9') return false;
  return true;
}

// "YYYY-MM-DDTHH:MM:SSZ" (fractions allowed before the Z); anything else 0.
TDateTime MfUTCTime(const UnicodeString& S) {
  // The shortest form has 20 characters, the Z included. With a fraction of ".5" it has 22, and
  // the first 19 go on to the conversion, so the fraction is dropped.
  if (S.size() < 20 || !MfDigits(S, 0, 4) || S[4] != u'-' || !MfDigits(S, 5, 2) || S[7] != u'-' ||
      !MfDigits(S, 8, 2) || S[10] != u'T' || !MfDigits(S, 11, 2) || S[13] != u':' ||
      !MfDigits(S, 14, 2) || S[16] != u':' || !MfDigits(S, 17, 2) || S.back() != u'Z')
    return 0;
  const int Month = (S[5] - u'0') * 10 + (S[6] - u'0'), Day = (S[8] - u'0') * 10 + (S[9] - u'0');
  const int Hour = (S[11] - u'0') * 10 + (S[12] - u'0'), Min = (S[14] - u'0') * 10 + (S[15] - u'0');
  const int Sec = (S[17] - u'0') * 10 + (S[18] - u'0');
  // Second 60 passes, as a leap second is written that way. A field out of range gives 0, the same
  // as a text of another shape.
  if (Month < 1 || Month > 12 || Day < 1 || Day > 31 || Hour > 23 || Min > 59 || Sec > 60) return 0;
  return TCloudBase::IsoToDateTimeUTC(S.substr(0, 19));
}

// A missing element reads as empty text, so lookups can be nested without a null check at each
// level.
UnicodeString MfText(IXMLDomNode* N) {
  return N ? UTF8DecodeLenient(N->Text()) : UnicodeString();
}

// The service's numbers for a name it refuses and for an item that is no
// longer there: asking again changes nothing.
bool MfFinalError(int32_t Number) {
  // CheckResult turns these numbers into an exception that is not retried. The two numbers for a
  // refused session are not among them, since a log-in mends those.
  return Number == 114 || Number == 110 || Number == 111 || Number == 112 || Number == 113;
}

} // namespace

// ---------------------------------------------------------------------------
// Items of a listing

void TMediaFireItem::AssignFromXML(IXMLDomNode* Node) {
  // The element's name decides the kind, and an element of any other name leaves the item as it
  // was. Name and key are required for both kinds, and a file needs "links" as well; the rest may
  // be missing.
  TCloudBase::CheckError(Node != nullptr, "XMLNode = Nil");
  if (Node->Name() == "folder") {
    IXMLDomNode* Name = Child(Node, "name");
    TCloudBase::CheckError(Name != nullptr, "subnode 'name' not found");
    IXMLDomNode* Key = Child(Node, "folderkey");
    TCloudBase::CheckError(Key != nullptr, "subnode 'folderkey' not found");
    SetFileName(MfText(Name));
    SetFileID(MfText(Key));
    SetSize(0);
    SetItemType(ciFolder);
  } else if (Node->Name() == "file") {
    IXMLDomNode* Name = Child(Node, "filename");
    TCloudBase::CheckError(Name != nullptr, "subnode 'filename' not found");
    IXMLDomNode* Key = Child(Node, "quickkey");
    TCloudBase::CheckError(Key != nullptr, "subnode 'quickkey' not found");
    IXMLDomNode* Links = Child(Node, "links");
    TCloudBase::CheckError(Links != nullptr, "subnode 'links' not found");
    SetFileName(MfText(Name));
    SetFileID(MfText(Key));
    // May stay empty when the element is missing; DownloadToStream then refuses the file, while
    // listing and deleting still work.
    Link = MfText(Child(Links, "direct_download"));
    IXMLDomNode* Size = Child(Node, "size");
    // Size -1 means unknown, for a missing element as for one that is no number. DownloadToStream
    // then has no length to compare and refuses only an empty result.
    SetSize(Size ? StrToInt64Def(MfText(Size), -1) : -1);
    // Kept in the letter case the service sends. Code that compares it puts it in lower case
    // first.
    if (IXMLDomNode* H = Child(Node, "hash")) Hash = H->Text();
    if (IXMLDomNode* C = Child(Node, "created_utc")) {
      SetModifiedDate(MfUTCTime(MfText(C)));
      // What tells a work file an interrupted upload left from a running one.
      SetCreationDate(ModifiedDate());
    }
    SetItemType(ciFile);
  }
}

// ---------------------------------------------------------------------------
// Replies

void TOrbMediaFireDrive::CheckResult(const AnsiString& Reply, const UnicodeString& What) {
  // The result word decides, not the HTTP status. The service's message is preferred; without one
  // the whole reply goes into the text with its keys masked.
  if (RootXMLValue(Reply, "result") == "Success") return;
  const TMediaFireReplyError E = ReplyError(Reply);
  const UnicodeString M = E.Message.empty() ? What + u" Error:" + MaskedReply(Reply)
                                            : What + u" Error: " + MaskCloudLogText(E.Message) +
                                                  u" (MediaFire error " + IntToStr(E.Number) + u")";
  // Number 110, for example, ends the attempt for good, while a reply without a number gives 0 and
  // raises through CheckError.
  if (MfFinalError(E.Number)) throw EQVFTPErrorDoNotRetry(M);
  CheckError(false, M);
}

// ---------------------------------------------------------------------------
// Listing

std::vector<AnsiString> TOrbMediaFireDrive::ListChunks(const UnicodeString& FolderKey,
                                                       const char* ContentType) {
  // The texts are returned rather than parsed documents, so nodes never outlive their document;
  // callers parse each chunk again.
  std::vector<AnsiString> Chunks;
  // "folder" becomes "folders", which serves both as the content type asked for and as the name of
  // the element that holds the entries.
  const AnsiString List = AnsiString(ContentType) + "s";
  // Chunks count from 1 and ask for 1000 entries each, so 2500 entries come as 1000, 1000 and 500,
  // and the third reply ends the loop.
  for (int32_t Chunk = 1;; ++Chunk) {
    TCloudHost::RaiseIfAbortingHook(u"GetFolderInfo");
    // A listing whose chunks never end is not the folder's contents.
    if (Chunk > 100000) CheckError(false, "GetFolderInfo Error: the chunks do not end");
    const AnsiString Reply = SignedGet(
        "/api/1.4/folder/get_content.php?folder_key=" + UTF8Encode(URLEncode(FolderKey)) +
        "&chunk_size=1000&chunk=" + UTF8Encode(IntToStr(Chunk)) + "&content_type=" + List);
    CheckError(!Reply.empty(), "HttpsGet empty responce");
    // Runs before the result is judged, so the key stays in step even when the listing itself was
    // refused.
    ProcessNewKey(Reply);
    if (RootXMLValue(Reply, "result") != "Success")
      CheckError(false, u"GetFolderInfo Error:" + MaskedReply(Reply));
    IXMLDomDocument Doc;
    Doc.loadXML(Reply);
    IXMLDomNode* Root = DocElement(Doc);
    CheckError(Root != nullptr, "XMLDoc.Root = Nil");
    // An empty folder must still come with its empty list element. A reply without one raises, as
    // reading it as "no entries" would make a full folder look empty.
    CheckError(Find(Root, List) != nullptr, UTF8Decode(List) + u" subnode not found in XML");
    IXMLDomNode* More = Find(Root, "more_chunks");
    // Without this element nobody knows whether more follows, and stopping here could pass off a
    // cut listing as a whole one.
    CheckError(More != nullptr, "more_chunks subnode not found in XML");
    Chunks.push_back(Reply);
    if (LowerCase(MfText(More)) != u"yes") break;
  }
  return Chunks;
}

// Works in two stages: the folder's own entries under the collection's lock, then the subfolders
// with that lock released. The recursion goes as deep as the folders are nested.
void TOrbMediaFireDrive::GetFolderInfo(TCustomCloudItems* FolderItems, const UTF8String& FolderId,
                                       const UnicodeString& CompletePath, bool Recursive,
                                       bool RaiseOnException,
                                       bool /*WaitUntilAllSubfoldersComplete*/) {
  // Points at items of FolderItems, so that collection must not be cleared before the loop at the
  // end has used them.
  std::vector<TCustomCloudItem*> Subfolders;
  try {
    CheckError(FolderItems != nullptr, "FolderItems = Nil");
    if (FOrbProtocol)
      FOrbProtocol->NotifyFTPStatus(u"Listing MediaFire Folder " + CompletePath, true);
    // Every chunk of both passes first: a listing that fails half way
    // changes nothing.
    const UnicodeString Key = UTF8Decode(FolderId);
    // These requests can be slow and run before the lock is taken, so other users of the
    // collection are not held up by the network.
    const std::vector<AnsiString> FolderChunks = ListChunks(Key, "folder");
    const std::vector<AnsiString> FileChunks = ListChunks(Key, "file");
    TCustomCloudStorage* Main = GetMainDrive();
    TCriticalSectionLock L(FolderItems->LocalCS());
    // Reached only with all chunks at hand; a request that failed earlier leaves the former items
    // standing.
    FolderItems->Clear();
    int32_t Count = 0;
    for (const std::vector<AnsiString>* Pass : {&FolderChunks, &FileChunks}) {
      const bool Folders = Pass == &FolderChunks;
      for (const AnsiString& Reply : *Pass) {
        IXMLDomDocument Doc;
        Doc.loadXML(Reply);
        // A chunk without entries gives an empty vector here, as Children accepts null.
        for (IXMLDomNode* E : Children(Find(DocElement(Doc), Folders ? "folders" : "files"))) {
          if (E->Name() != (Folders ? "folder" : "file")) continue;
          auto* It = dynamic_cast<TMediaFireItem*>(FolderItems->Add());
          CheckError(It != nullptr, "the collection holds no MediaFire items");
          It->AssignFromXML(E);
          ++Count;
          // Comes after AssignFromXML, since the item has neither its name nor its key before
          // that.
          AddToIndex(Main, It);
          UnicodeString ItemPath = JoinPathParts(CompletePath, It->GetFileName(), u"/");
          if (Main && Main->StorageDB) Main->AddItemToDB(It, ItemPath, false, false);
          if (It->ItemType() != ciFolder) continue;
          // Each folder gets a collection even when it is not read now; the loop at the end passes
          // it on as the next FolderItems.
          if (!It->Folder()) It->AllocateFolder(this);
          if (!Recursive) continue;
          // A folder the job does not select is still listed as an item, but its contents are
          // never asked for.
          if (HostSelectsFolder(*this, ItemPath)) Subfolders.push_back(It);
        }
      }
    }
    // Marked as listed only after the last entry is in, so a failure half way does not leave a
    // partial folder marked here.
    SetFolderListed(FolderItems);
    ListedFolderCount++;
    LogCloudLine(u"Read folder " + CompletePath + u": " + IntToStr(Count) + u" items");
  } catch (const Exception& E) {
    GiveUpListing(FolderItems, CompletePath, E, RaiseOnException);
    // Ends here so that the subfolders of a failed listing are not read. Failures from the
    // recursion below are outside this try and go straight to the caller, whatever
    // RaiseOnException says.
    return;
  }
  // One session signs one request at a time: the subfolders are read here,
  // one after the other, and a failure in any of them fails the listing.
  for (TCustomCloudItem* F : Subfolders)
    GetFolderInfo(F->Folder(), F->FileIDUTF8(), JoinPathParts(CompletePath, F->GetFileName(), u"/"),
                  true, true, true);
}

// Sets up the base folder and then lists from it. The order matters: the drive is cleared first,
// the base folder's key must be known before its items are built, and the listing needs those
// items.
void TOrbMediaFireDrive::GetDriveInfo(bool& Recursive) {
  WithFailureLogged(u"GetDriveInfo", [&] {
    CheckError(dynamic_cast<TOrbMediaFireDrive*>(GetMainDrive()) != nullptr,
               "the main drive is not a MediaFire drive");
    CheckError(FSessionData != nullptr, "GetDriveInfo without a session");
    CheckError(!GetSessionToken().empty(), "GetSessionToken is Empty ");
    ClearDrive(false);
    // Stays empty when the job works at the account's root, which is how the calls here name the
    // root. A base folder that does not exist is created on the way.
    UTF8String BaseID;
    if (!FSessionData->BaseFolder.empty())
      BaseID = UTF8Encode(FindCreateRemoteFolderId(UnicodeString(), FSessionData->BaseFolder));
    FSessionData->SetBaseFolderId(BaseID);
    CreateBaseFolderPathInRootItems();
    // Written again so that the session holds this key after the path was built as well as during
    // it.
    FSessionData->SetBaseFolderId(BaseID);
    TCustomCloudItems* Base = GetBaseFolderItems(this);
    CheckError(Base != nullptr, "the base folder has no collection");
    GetFolderInfo(Base, BaseID, FSessionData->BaseFolder, Recursive, true, true);
    Base->SetFolderRead(true);
    // Reached only when the whole listing went through. It ends the waits of other drives for an
    // earlier failure.
    ClearRequestFailed();
  });
}

// ---------------------------------------------------------------------------
// Folders

UnicodeString TOrbMediaFireDrive::FindCreateRemoteFolderId(const UnicodeString& ParentFolderId,
                                                           const UnicodeString& Path) {
  // Resolves one folder name per call and recurses with the rest. For "a/b" it looks for "a" below
  // the parent, then for "b" below the key of "a"; whatever is missing is created at its level.
  return WithFailureLogged(u"FindCreateRemoteFolderId", [&] {
    CheckError(!GetSessionToken().empty(), "SessionToken is Empty ");
    UnicodeString Segment, Rest;
    // No name left to resolve: the parent itself is the answer, so an empty path gives back
    // ParentFolderId.
    if (!SplitFirstFolder(Path, Segment, Rest)) return ParentFolderId;
    for (const AnsiString& Reply : ListChunks(ParentFolderId, "folder")) {
      IXMLDomDocument Doc;
      Doc.loadXML(Reply);
      for (IXMLDomNode* E : Children(Find(DocElement(Doc), "folders"))) {
        // Exactly this name: the service keeps "Docs" and "docs" apart.
        if (MfText(Child(E, "name")) != Segment) continue;
        const UnicodeString Key = MfText(Child(E, "folderkey"));
        CheckError(!Key.empty(), "subnode 'folderkey' not found");
        return Rest.empty() ? Key : FindCreateRemoteFolderId(Key, Rest);
      }
    }
    // Reached only after all chunks were searched, since the folder could stand in the last one.
    const UnicodeString Key = CreateFolderByParenId(ParentFolderId, Segment);
    CheckError(!Key.empty(), "CreateFolderId folder not created");
    return Rest.empty() ? Key : FindCreateRemoteFolderId(Key, Rest);
  });
}

UnicodeString TOrbMediaFireDrive::CreateFolderByParenId(const UnicodeString& ParentFolderId,
                                                        const UnicodeString& FolderName) {
  AnsiString PQ = "/api/1.4/folder/create.php?";
  // For the root the parameter is left out altogether rather than sent empty.
  if (!ParentFolderId.empty()) PQ += "parent_key=" + UTF8Encode(URLEncode(ParentFolderId)) + "&";
  PQ += "foldername=" + UTF8Encode(URLEncode(FolderName));
  const AnsiString Reply = SignedGet(PQ);
  CheckError(!Reply.empty(), "HttpsGet empty responce");
  CheckResult(Reply, u"CreateFolderByParenId " + FolderName);
  ProcessNewKey(Reply);
  const UnicodeString Key = UTF8Decode(RootXMLValue(Reply, "folderkey"));
  // A file of the name that another client stored meanwhile: the new
  // folder goes again while nothing is in it, and the folder fails.
  try {
    // Checked after the creation, because a check made before it could miss a file stored in
    // between. The check lists all files of the parent.
    RefuseOtherKind(ParentFolderId, FolderName, true);
  } catch (const EQVFTPErrorDoNotRetry&) {
    // Starts false without a key, and then nothing is listed or deleted. The first entry found in
    // either kind turns it false for good and spares the second listing.
    bool Empty = !Key.empty();
    for (const char* Kind : {"folder", "file"})
      for (const AnsiString& Chunk : Empty ? ListChunks(Key, Kind) : std::vector<AnsiString>()) {
        IXMLDomDocument L;
        L.loadXML(Chunk);
        Empty = Empty && Children(Find(DocElement(L), AnsiString(Kind) + "s")).empty();
      }
    if (Empty) {
      // Deletes by the key just received, never by name, so another folder of the same name is not
      // touched.
      const AnsiString Gone =
          SignedGet("/api/1.4/folder/delete.php?folder_key=" + UTF8Encode(URLEncode(Key)));
      ProcessNewKey(Gone);
    }
    // The caller gets the clash of names as the reason, whether or not the new folder could be
    // removed.
    throw;
  }
  return Key;
}

// Creates the folder at the service first and enters it in the collections after that, so a
// refused creation leaves no item behind. Without ci the folder goes into the session's base
// folder.
TCustomCloudItem* TOrbMediaFireDrive::CreateFolder(TCustomCloudItem* ci,
                                                   const UnicodeString& FolderName) {
  return WithFailureLogged(u"CreateFolder", [&] {
    CheckError(!FolderName.empty(), "FolderName is empty");
    UnicodeString Parent;
    if (ci) {
      Parent = ci->GetFileID();
      // The base folder at the account's root has the empty key.
      if (Parent.empty() && ci != GetBaseFolderItem(this)) CheckError(false, "Folder url is empty");
    } else if (FSessionData) {
      Parent = UTF8Decode(FSessionData->FBaseFolderId);
    }
    const UnicodeString Key = CreateFolderByParenId(Parent, FolderName);
    CheckError(!Key.empty(), "CreateFolderId folder not created");
    TCustomCloudItem* Into = ci ? ci : GetBaseFolderItem(this);
    CheckError(Into != nullptr, "no folder for the new folder");
    // A folder not listed so far may have no collection yet; the new item needs one to go into.
    if (!Into->Folder()) Into->SetFolder(new TMediaFireItems(this, Into));
    TCriticalSectionLock L(Into->Folder()->LocalCS());
    TCustomCloudItem* It = Into->Folder()->AddCloudItem();
    It->SetFolder(new TMediaFireItems(this, It));
    It->SetItemType(ciFolder);
    It->SetFileName(FolderName);
    It->SetFileID(Key);
    It->SetSize(0);
    // A folder just made has nothing in it, so its empty collection already counts as read.
    It->Folder()->SetFolderRead(true);
    AddToIndex(GetMainDrive(), It);
    return It;
  });
}

// ---------------------------------------------------------------------------
// Uploads

AnsiString TOrbMediaFireDrive::PostUpload(const UnicodeString& FolderKey, const UnicodeString& Work,
                                          const UnicodeString& Name, TStream* ASource, int64_t Size,
                                          const AnsiString& Sha256) {
  // Encoded once and used in both the header and the form part, where a raw name could break the
  // line or the quotes.
  const AnsiString Encoded = UTF8Encode(URLEncode(Work));
  // Runs at most twice. The POST does not go through SignedGet, so a refused session is renewed
  // here, and token, path and signature are built afresh for the second pass.
  for (int32_t Attempt = 0;; ++Attempt) {
    // A work name is the program's own: no other file holds it.
    const AnsiString PQ =
        "/api/1.4/upload/simple.php?session_token=" + UTF8Encode(GetSessionToken()) +
        "&folder_key=" + UTF8Encode(URLEncode(FolderKey)) + "&action_on_duplicate=keep";
    // The signature covers path and query alone; headers and body are not part of it.
    const UnicodeString Url =
        APIOrigin + UTF8Decode(PQ) + u"&signature=" + UTF8Decode(CallSignature(PQ));
    TCoreCloudHeaders H;
    AddCoreCloudHeader(H, u"x-filename", UTF8Decode(Encoded));
    AddCoreCloudHeader(H, u"x-filesize", IntToStr(Size));
    AddCoreCloudHeader(H, u"x-filehash", UTF8Decode(Sha256));
    const AnsiString Part = "Content-Disposition: form-data; name=\"Filedata\"; filename=\"" +
                            Encoded + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    int32_t Status = 0;
    AnsiString Reply;
    // The hash calculation or a first attempt leaves the stream at its end, and sending from there
    // would upload nothing.
    ASource->SetPosition(0);
    DuzHttpsPut(Url, H, Part, cbhcPostMultiPart, Status, ASource, nullptr, nullptr,
                {400, 401, 403, 404, 409}, "", false, nullptr, false, false, "", true, &Reply, 80,
                nullptr, nullptr);
    const TMediaFireReplyError E = Status == 200 ? TMediaFireReplyError() : ReplyError(Reply);
    // Only the first attempt may log in again. A second refusal falls through to CheckResult and
    // raises.
    if (Status != 200 && (E.Number == 105 || E.Number == 127) && Attempt == 0) {
      NotifyLog(u"MediaFire: logging in again for the upload of " + Name);
      DoAuth(true);
      continue;
    }
    if (Status == 200) ProcessNewKey(Reply);
    CheckResult(Reply, u"upload/simple.php " + Name);
    // Searched at any depth, as the key need not be a direct child of the document element. It
    // names the upload, not the file; the file's own key comes from PollUpload.
    const AnsiString Key = FindXMLValue(Reply, "key");
    CheckError(!Key.empty(), u"upload/simple.php " + Name + u": no upload key");
    return Key;
  }
}

// Asks until the service names the stored file. With the default settings a file of 10 MiB gets
// 60000 ms plus 2 whole steps of 4 MiB at 1000 ms each, 62 seconds in all; a negative size adds
// nothing.
UnicodeString TOrbMediaFireDrive::PollUpload(const AnsiString& UploadKey, const UnicodeString& Name,
                                             int64_t Size) {
  // The service may be slow, or stop answering: the wait has its bound, and
  // each poll its share of what is left of it.
  const int64_t Limit = int64_t(UploadPollLimitMs) +
                        std::max<int64_t>(Size, 0) / kMediaFireUploadPollBytesPerSecond * 1000;
  const auto Start = std::chrono::steady_clock::now();
  const auto LeftMs = [&] {
    return Limit - std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - Start)
                       .count();
  };
  // The last error or description seen, so that the timeout message can say what the service was
  // doing.
  UnicodeString Last;
  for (int32_t Poll = 1;; ++Poll) {
    // Checked before each request, so a poll is not started once the time is used up. The
    // exception is of the kind that is not retried, and UploadFromStream tells it apart from
    // others.
    if (LeftMs() <= 0)
      throw EQVFTPErrorDoNotRetry(u"MediaFire did not finish the upload of " + Name + u" within " +
                                  IntToStr(Limit / 1000) + u" s" +
                                  (Last.empty() ? UnicodeString() : u" (" + Last + u")"));
    int32_t Status = 0;
    AnsiString Reply;
    try {
      // The timeout is what is left, within 1 to 30 seconds: 45000 ms left gives 30, and 500 ms
      // left still gives 1.
      Reply = GetReply(APIOrigin + u"/api/1.4/upload/poll_upload.php?key=" + UTF8Decode(UploadKey),
                       Status, false, int32_t(std::clamp<int64_t>(LeftMs() / 1000, 1, 30)));
    } catch (const EQVFTPCanceled&) {
      throw;
    } catch (const Exception& E) {
      // Asking again is harmless: the poll only reads.
      Last = MaskCloudLogText(E.Message());
      TCloudHost::Wait(int32_t(std::clamp<int64_t>(LeftMs(), 0, UploadPollMaxWaitMs)),
                       u"MediaFirePoll");
      continue;
    }
    // The poll is unsigned, so there is no ProcessNewKey here. A failed result ends the wait at
    // once, unlike a failed transport, which is asked again.
    CheckResult(Reply, u"upload/poll_upload.php " + Name);
    IXMLDomDocument Doc;
    Doc.loadXML(Reply);
    IXMLDomNode* Up = Find(DocElement(Doc), "doupload");
    CheckError(Up != nullptr, u"upload/poll_upload.php " + Name + u": no doupload");
    const UnicodeString FileError = MfText(Child(Up, "fileerror"));
    if (!FileError.empty() && FileError != u"0")
      throw EQVFTPError(u"MediaFire did not take the upload of " + Name + u" (file error " +
                        FileError + u"): " + MfText(Child(Up, "description")));
    // Only this status together with a quickkey is success; every other status goes round again
    // until the limit.
    if (MfText(Child(Up, "status")) == u"99") {
      const UnicodeString Q = MfText(Child(Up, "quickkey"));
      CheckError(!Q.empty(), "FileID is Empty");
      return Q;
    }
    Last = MfText(Child(Up, "description"));
    // The pause grows with the count of polls: 100 ms, 200 ms and so on, up to the default 2000 ms
    // from the 20th poll. It never exceeds the time left.
    TCloudHost::Wait(int32_t(std::clamp<int64_t>(
                         LeftMs(), 0, std::min<int64_t>(UploadPollMaxWaitMs, 100 * Poll))),
                     u"MediaFirePoll");
  }
}

// Finds the work file's key in up to three ways, each tried only when the one before gave none:
// the key passed in, the upload's poll, the folder's listing. It raises no ordinary error, since
// it runs while UploadFromStream handles the failure that matters.
void TOrbMediaFireDrive::ForgetWorkFile(const AnsiString& UploadKey, UnicodeString Quick,
                                        const UnicodeString& FolderKey, const UnicodeString& Work,
                                        const UnicodeString& Name) {
  // The stop does not cut these few short requests off.
  const bool Was = ThreadNoAbort;
  ThreadNoAbort = true;
  // The destructor puts the thread's flag back on every way out, the early return included.
  struct TBack {
    bool W;
    ~TBack() { ThreadNoAbort = W; }
  } Back{Was};
  try {
    // At most three polls of up to 5 seconds each, with 200 ms between them. An empty UploadKey
    // skips them and leaves the search to the listing.
    for (int32_t Poll = 1; Quick.empty() && !UploadKey.empty() && Poll <= 3; ++Poll) {
      int32_t Status = 0;
      AnsiString Reply;
      try {
        Reply =
            GetReply(APIOrigin + u"/api/1.4/upload/poll_upload.php?key=" + UTF8Decode(UploadKey),
                     Status, false, 5);
      } catch (const Exception&) {
        // A failed poll ends only the polling; the listing may still find the file.
        break;
      }
      IXMLDomDocument Doc;
      Doc.loadXML(Reply);
      IXMLDomNode* Up = Find(DocElement(Doc), "doupload");
      if (Up && MfText(Child(Up, "status")) == u"99") Quick = MfText(Child(Up, "quickkey"));
      if (Quick.empty() && Poll < 3) TCloudHost::Sleep(200);
    }
    // Where the service did not name it, the folder may list it under the
    // work name, which is this upload's alone.
    for (const AnsiString& Reply :
         Quick.empty() ? ListChunks(FolderKey, "file") : std::vector<AnsiString>()) {
      IXMLDomDocument L;
      L.loadXML(Reply);
      for (IXMLDomNode* E : Children(Find(DocElement(L), "files")))
        if (E->Name() == "file" && MfText(Child(E, "filename")) == Work)
          Quick = MfText(Child(E, "quickkey"));
    }
    if (Quick.empty()) {
      NotifyLog(u"MediaFire: the upload of " + Name +
                u" left no file yet; should the service still store it, it stands under the "
                u"work name " +
                Work + u", which later listings pass over and remove");
      return;
    }
    // Called so that a file already gone is no error, as its absence is the aim.
    DeleteFile(UTF8Encode(Quick), UTF8String(), false, false, false);
    NotifyLog(u"MediaFire: the unfinished upload of " + Name + u" is removed again");
  } catch (const Exception& E) {
    // An exception let out of here would take the place of the upload's own failure in
    // UploadFromStream.
    LogException(u"ForgetWorkFile", E);
    NotifyLog(u"MediaFire: the unfinished upload of " + Name + u" may stand under the work name " +
              Work + u": " + MaskCloudLogText(E.Message()));
  }
}

void TOrbMediaFireDrive::RefuseOtherKind(const UnicodeString& FolderKey, const UnicodeString& Name,
                                         bool IsFolder) {
  // The service keeps a file and a folder of one name side by side; the
  // side knows one item of a name.
  const UnicodeString Lower = LowerCase(Name);
  // Lists the opposite kind: files when a folder is to be made, folders when a file is to be
  // written. Since case is ignored, "Docs" and "docs" clash here even though the service keeps
  // them apart.
  for (const AnsiString& Reply : ListChunks(FolderKey, IsFolder ? "file" : "folder")) {
    IXMLDomDocument L;
    L.loadXML(Reply);
    for (IXMLDomNode* E : Children(Find(DocElement(L), IsFolder ? "files" : "folders")))
      if (LowerCase(MfText(Child(E, IsFolder ? "filename" : "name"))) == Lower)
        throw EQVFTPErrorDoNotRetry(
            (IsFolder ? u"Cannot make the folder \"" : u"Cannot write the file \"") + Name +
            (IsFolder ? u"\": a file named \"" : u"\": a folder named \"") +
            MfText(Child(E, IsFolder ? "filename" : "name")) + u"\" is in the way");
  }
}

// Expects a work file that is complete and already checked, and Sha256 in lower case. With Old the
// content moves into the existing file; without it the work file is renamed, provided nothing else
// holds the name.
UnicodeString TOrbMediaFireDrive::CommitWorkFile(const UnicodeString& Quick,
                                                 const UnicodeString& Old,
                                                 const UnicodeString& FolderKey,
                                                 const UnicodeString& Name, int64_t Size,
                                                 const AnsiString& Sha256) {
  if (!Old.empty()) {
    // The file keeps its key, its links and its place; its content changes
    // at once, whole, and only now that the new one is complete.
    const AnsiString Reply =
        SignedGet("/api/1.4/file/update_file.php?from_quickkey=" + UTF8Encode(URLEncode(Quick)) +
                  "&to_quickkey=" + UTF8Encode(URLEncode(Old)));
    ProcessNewKey(Reply);
    // Comes before the work file is deleted: if the service refused the update, the old file is
    // unchanged and the caller cleans up.
    CheckResult(Reply, u"file/update_file.php " + Name);
    // Where the service keeps the work file after taking its content.
    DeleteFile(UTF8Encode(Quick), UTF8String(), false, false, false);
    // The caller goes on with the old key; the one of the work file is no longer to be used.
    return Old;
  }
  RefuseOtherKind(FolderKey, Name, false);
  // After a reply lost on the way the file kept is the one an earlier
  // attempt stored: its name, size and hash are this upload's.
  UnicodeString Same, Why;
  // Sorts files of the same name in any letter case. An exact match of name, size and hash goes to
  // Same, anything else to Why, and the work file itself is skipped by its key.
  for (const AnsiString& Reply : ListChunks(FolderKey, "file")) {
    IXMLDomDocument L;
    L.loadXML(Reply);
    for (IXMLDomNode* E : Children(Find(DocElement(L), "files"))) {
      const UnicodeString Held = MfText(Child(E, "filename"));
      if (E->Name() != "file" || LowerCase(Held) != LowerCase(Name) ||
          MfText(Child(E, "quickkey")) == Quick)
        continue;
      if (Held == Name && StrToInt64Def(MfText(Child(E, "size")), -1) == Size &&
          UTF8Encode(LowerCase(MfText(Child(E, "hash")))) == Sha256)
        Same = MfText(Child(E, "quickkey"));
      else
        Why = Held == Name ? u"another file of that name (other bytes) is there"
                           : u"another file of that name in other letter case is there";
    }
  }
  // Any clash outweighs a match: a matching "A.txt" beside an "a.txt" is still refused.
  if (!Same.empty() && Why.empty()) {
    NotifyLog(u"MediaFire holds " + Name + u" as this upload stored it: its reply was lost");
    DeleteFile(UTF8Encode(Quick), UTF8String(), false, false, false);
    return Same;
  }
  // Thrown with the work file still in place; the handler in UploadFromStream removes it.
  if (!Why.empty()) throw EQVFTPErrorDoNotRetry(u"MediaFire did not store " + Name + u": " + Why);
  // The rename comes last. Until it succeeds nothing stands under the real name, and the key stays
  // the same through it.
  const AnsiString Reply =
      SignedGet("/api/1.4/file/update.php?quick_key=" + UTF8Encode(URLEncode(Quick)) +
                "&filename=" + UTF8Encode(URLEncode(Name)));
  ProcessNewKey(Reply);
  CheckResult(Reply, u"file/update.php " + Name);
  return Quick;
}

// Hashes the source, uploads under the work name, polls, checks, commits, then reads the result
// back. Only after that last check is NewItem changed, so a failed upload leaves the item with its
// old key, size and hash.
void TOrbMediaFireDrive::UploadFromStream(TCustomCloudItem* Folder, TCustomCloudItem* NewItem,
                                          const UnicodeString& TempFileName,
                                          const UnicodeString& /*DestFileName*/, TStream* ASource,
                                          TDateTime& /*ServSideUploadTime*/,
                                          const UnicodeString& /*Description*/,
                                          PFileTime /*timestamp*/, PFileTime /*creationtimestamp*/,
                                          PDateTime UploadedTimestamp, bool& NeedUpdateProperties) {
  WithFailureLogged(u"UploadFromStream", [&] {
    CheckError(NewItem != nullptr, "NewItem = Nil");
    auto* Item = dynamic_cast<TMediaFireItem*>(NewItem);
    CheckError(Item != nullptr, "NewItem is not a MediaFire item");
    CheckError(ASource != nullptr, "no source");
    // Only the part after the last slash is the file's name; the folder comes from the Folder
    // argument or, without it, from the session's base folder.
    const size_t Slash = TempFileName.rfind(u'/');
    const UnicodeString Name =
        Slash == UnicodeString::npos ? TempFileName : TempFileName.substr(Slash + 1);
    UnicodeString FolderKey =
        Folder ? Folder->GetFileID()
               : (FSessionData ? UTF8Decode(FSessionData->FBaseFolderId) : UnicodeString());
    const int64_t Size = ASource->GetSize();
    // The hash must cover the whole source, so reading starts at the beginning whatever position
    // the caller left.
    ASource->SetPosition(0);
    const AnsiString Sha = SHA256HexOfStream(ASource);
    // The new bytes go up under a work name of their own and take the name
    // (or the old file's content) only once the service holds them whole:
    // a stop or a failure on the way leaves the name as it was.
    const bool Replace = !Item->FileIDUTF8().empty() && Item->GetFileID() != u"-1";
    // Empty means a new file. Key "-1" stands for no stored file and is treated as new too, so it
    // is never sent as a target.
    const UnicodeString Old = Replace ? Item->GetFileID() : UnicodeString();
    const AnsiString ListedHash =
        Replace ? UTF8Encode(LowerCase(UTF8Decode(Item->Hash))) : AnsiString();
    // The search by name in ForgetWorkFile relies on this name belonging to this upload alone.
    const UnicodeString Work = TempUploadNameFor(Name);
    AnsiString UploadKey;
    UnicodeString Quick;
    // FI points into Doc, so both live outside the lambdas. Each ReadInfo replaces them, and
    // CheckHeld always judges the file read last.
    IXMLDomDocument Doc;
    IXMLDomNode* FI = nullptr;
    auto ReadInfo = [&](const UnicodeString& Key) {
      const AnsiString Info =
          SignedGet("/api/1.4/file/get_info.php?quick_key=" + UTF8Encode(URLEncode(Key)));
      CheckResult(Info, u"file/get_info.php " + Name);
      ProcessNewKey(Info);
      Doc.loadXML(Info);
      FI = Find(DocElement(Doc), "file_info");
      CheckError(FI != nullptr, u"file/get_info.php " + Name + u": no file_info");
    };
    // A missing size reads as -1 and fails. A missing hash is accepted, and the size alone decides
    // then.
    auto CheckHeld = [&] {
      const int64_t HeldSize = StrToInt64Def(MfText(Child(FI, "size")), -1);
      const AnsiString HeldHash = UTF8Encode(LowerCase(MfText(Child(FI, "hash"))));
      if (HeldSize != Size || (!HeldHash.empty() && HeldHash != Sha))
        throw EQVFTPError(u"MediaFire holds " + IntToStr(HeldSize) + u" bytes of " + Name +
                          u" with another hash than the " + IntToStr(Size) + u" sent");
    };
    UnicodeString Held;
    // Everything up to the commit is inside this block, so every failure before the new file has
    // its place removes the work file.
    try {
      UploadKey = PostUpload(FolderKey, Work, Name, ASource, Size, Sha);
      // A stop that came at the last progress, or while the service
      // finishes, is a stop.
      TCloudHost::RaiseIfAbortingHook(u"MediaFireUploaded");
      try {
        Quick = PollUpload(UploadKey, Name, Size);
      } catch (const EQVFTPErrorDoNotRetry&) {
        // Past its bound, or refused: asking the upload key again is no use.
        UploadKey.clear();
        // With the upload key cleared, ForgetWorkFile goes straight to the folder's listing. After
        // other failures the key is kept, as a poll may still name the file.
        throw;
      }
      ReadInfo(Quick);
      // A work file stored under another name would be missed by any later search for the work
      // name, so it is not committed.
      if (MfText(Child(FI, "filename")) != Work)
        throw EQVFTPError(u"MediaFire stored the upload of " + Name + u" as " +
                          MfText(Child(FI, "filename")));
      // Must come before ReadInfo(Old) below, which makes FI describe the old file instead of the
      // work file.
      CheckHeld();
      TCloudHost::RaiseIfAbortingHook(u"MediaFireUploaded");
      // The content of the old file is replaced without a condition the
      // service checks: it goes only over the version the run listed, not
      // over one another client stored since.
      if (Replace && !ListedHash.empty()) {
        // Read just before the commit to keep the time short in which another client's change
        // could go unseen.
        ReadInfo(Old);
        if (UTF8Encode(LowerCase(MfText(Child(FI, "hash")))) != ListedHash)
          RaiseNotAsListed(u"MediaFire", Name);
      }
      Held = CommitWorkFile(Quick, Old, FolderKey, Name, Size, Sha);
    } catch (const Exception&) {
      // Quick is still empty when the poll never finished. The handler then rethrows, so the
      // caller sees the upload's own failure.
      ForgetWorkFile(UploadKey, Quick, FolderKey, Work, Name);
      throw;
    }
    // What the service holds now: its name, size, hash and time.
    ReadInfo(Held);
    // From here on the file has its place, so a mismatch raises without calling ForgetWorkFile,
    // which would delete the file just committed.
    if (MfText(Child(FI, "filename")) != Name)
      throw EQVFTPError(u"MediaFire holds " + Name + u" as " + MfText(Child(FI, "filename")));
    CheckHeld();
    // The changes are made under the parent's lock, so a reader that takes it does not see the new
    // key with the old size or hash.
    Item->EnterParentCS();
    Item->SetFileID(Held);
    Item->SetFileName(Name);
    Item->SetSize(Size);
    Item->Hash = Sha;
    // The service's own time for the file; the timestamps passed in are not used, as the service
    // gets none with the upload.
    Item->SetModifiedDate(MfUTCTime(MfText(Child(FI, "created_utc"))));
    if (IXMLDomNode* Links = Child(FI, "links"))
      Item->Link = MfText(Child(Links, "direct_download"));
    Item->LeaveParentCS();
    // The service names the hash of the bytes sent: both sides hold them.
    if (UTF8Encode(LowerCase(MfText(Child(FI, "hash")))) == Sha)
      KeepHash(UTF8Encode(Held), Sha, true);
    // Optional: without the pointer the caller simply does not learn the time.
    if (UploadedTimestamp) *UploadedTimestamp = Item->ModifiedDate();
    // Nothing is left to update, and UpdateProperties of this drive raises when called.
    NeedUpdateProperties = false;
  });
}

// ---------------------------------------------------------------------------
// Downloads and deletion

bool TOrbMediaFireDrive::DownloadToStream(TCustomCloudItem* ci, TStream* ADest) {
  return WithFailureLogged(u"DownloadToStream", [&] {
    auto* It = dynamic_cast<TMediaFireItem*>(ci);
    CheckError(It != nullptr, "Item = Nil");
    CheckError(ADest != nullptr, "DownloadToStream: no destination");
    CheckError(!It->Link.empty(), "Item.Link is empty");
    // The destination may already hold bytes in front. They are kept, and length and retry count
    // from here.
    const int64_t Start = ADest->Position();
    // Bytes that do not match are fetched once more at once; twice wrong,
    // they are the service's answer for now: the file fails, not retried.
    for (int32_t Attempt = 1;; ++Attempt) {
      // The second try has to drop the bytes of the first, otherwise a shorter reply would leave
      // some of them at the end.
      if (Attempt > 1) {
        ADest->SetPosition(Start);
        ADest->SetSize(Start);
      }
      // The link is used as listed, without token or signature, so this neither needs nor moves
      // the session's key.
      DuzHttpsGet(It->Link, TCoreCloudHeaders(), ADest, It->Size(), false);
      // With Start 100 and a stream of 350 bytes, 250 were received. The hash is compared only
      // when Start is 0, because then the stream holds this file and nothing else.
      const int64_t Got = ADest->GetSize() - Start;
      UnicodeString Why;
      // A short or damaged reply never stands for the file: the old copy
      // on this side stays.
      if (It->Size() >= 0 && Got != It->Size())
        Why = u"Download of " + It->GetFileName() + u" gave " + IntToStr(Got) + u" of " +
              IntToStr(It->Size()) + u" bytes";
      else if (Got == 0 && It->Size() < 0)
        CheckError(false, "Empty stream received!");
      else if (It->Hash.size() == 64 && Start == 0 &&
               UTF8Encode(LowerCase(UTF8Decode(It->Hash))) != SHA256HexOfStream(ADest))
        Why = u"Download of " + It->GetFileName() + u" does not match the SHA-256 MediaFire gives";
      if (Why.empty()) {
        // The bytes the service holds; this side holds them only once the
        // run has put them in place, which a later comparison shows. Bytes
        // fetched only to be compared reach no side: the record's bytes
        // stay unknown.
        if (It->Hash.size() == 64 && Start == 0 && !ThreadDownloadForComparison)
          KeepHash(It->FileIDUTF8(), It->Hash, false);
        break;
      }
      // The first mismatch is logged and fetched again. The second throws an exception that is not
      // retried, so a wrong file costs two downloads at most.
      if (Attempt >= 2) throw EQVFTPErrorDoNotRetry(Why);
      NotifyLog(Why + u": downloading it again");
    }
    return true;
  });
}

AnsiString TOrbMediaFireDrive::ListedHashOf(TStream& Source) {
  // The same function hashes uploads, so its result can be compared with the lower-case ListedHash
  // of an item.
  return SHA256HexOfStream(&Source);
}

void TOrbMediaFireDrive::DeleteFile(const UTF8String& FileId, const UTF8String& /*ParentId*/,
                                    bool /*Recycle*/, bool FailIfNotExist, bool /*MultiParent*/) {
  WithFailureLogged(u"DeleteFile", [&] {
    // An empty key is refused here, before it could go out in a delete request that names no file.
    CheckError(!FileId.empty(), "FileId is Empty");
    // An empty file an earlier version never sent has nothing to delete.
    if (FileId == "-1") return;
    const AnsiString Reply = SignedGet("/api/1.4/file/delete.php?quick_key=" +
                                       UTF8Encode(URLEncode(UTF8Decode(FileId))));
    // The key moves on even when the service refused the deletion, so it comes before both ways
    // out.
    ProcessNewKey(Reply);
    // A file already gone is accepted only when the caller said so, as the clean-up of work files
    // does. Delete passes true and gets an exception instead.
    if (!FailIfNotExist && ReplyError(Reply).Number == 110) return;
    CheckResult(Reply, u"DeleteFile");
  });
}

bool TOrbMediaFireDrive::Delete(TCustomCloudItem* ci, const UnicodeString& /*FullPath*/,
                                bool Recycle) {
  return WithFailureLogged(u"Delete", [&] {
    CheckError(ci != nullptr, "ci = Nil");
    if (ci->ItemType() == ciFolder) {
      // Folder keys are no quickkeys: a folder goes through its own call.
      CheckError(!ci->FileIDUTF8().empty(), "FileId is Empty");
      const AnsiString Reply = SignedGet("/api/1.4/folder/delete.php?folder_key=" +
                                         UTF8Encode(URLEncode(ci->GetFileID())));
      ProcessNewKey(Reply);
      CheckResult(Reply, u"DeleteFolder");
      return true;
    }
    // Here a missing file is an error: the item came from a listing, so its absence means that the
    // listing is out of date.
    DeleteFile(ci->FileIDUTF8(), UTF8String(), Recycle, true, false);
    return true;
  });
}
