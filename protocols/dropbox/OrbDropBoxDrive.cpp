/*
 * Lists Dropbox folders and follows later changes through the service's change feed. GetDriveInfo
 * prepares the base folder, then either applies the feed or clears the drive and lists it with
 * GetFolderInfo. GetChangesFromServer writes the feed's pages to a cache file, and the item
 * methods here interpret their entries for the shared change code. The cursor stored with each
 * page is the checkpoint from which the feed goes on; when the service resets it, the cached pages
 * are removed and the feed starts again from none.
 */
#include "OrbDropBoxDrive.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "BasicsPaths.h"
#include "Classes.h"
#include "CloudCacheDB.h"
#include "CloudChanges.h"
#include "CloudItems.h"
#include "CloudListing.h"
#include "CloudSession.h"
#include "DropboxJson.h"
#include "ExternalProtocolBase.h"
#include "OrbProtocol.h"
#include "QVMD5Utils.h"
#include "QVUtilsConfig.h"
#include "QVUtilsDates.h"
#include "QVUtilsPaths.h"
#include "SyncProtocolSharedTypes.h"

using namespace dropbox_json;

namespace {

void ProtoLog(const UnicodeString& Line) {
  LogCloudLine(Line);
}

// "client_modified", else "server_modified"; 0 without either.
TDateTime EntryTime(TJSONObject* E) {
  UnicodeString T = Str(E, u"client_modified");
  if (T.empty()) T = Str(E, u"server_modified");
  return T.empty() ? TDateTime(0) : ParseDateTimeW(T);
}

// Size, dates, name and type of an entry into It; a negative size raises.
void AssignEntry(TCustomCloudItem* It, TJSONObject* E) {
  // A missing size reads as 0, which suits folder entries, as they carry none; only a size that is
  // no whole number comes back negative.
  const int64_t Size = SizeOf(E);
  TCloudBase::CheckError(Size >= 0, u"Dropbox gave no valid size for " + Str(E, u"path_display"));
  It->SetSize(Size);
  // Without a date, as in folder entries, the item keeps the dates it had. Otherwise the one time
  // serves as both dates.
  const TDateTime T = EntryTime(E);
  if (T != 0) {
    It->SetModifiedDate(T);
    It->SetCreationDate(T);
  }
  It->SetFileName(Str(E, u"name"));
  const UnicodeString Tag = Str(E, u".tag");
  if (Tag == u"folder") {
    It->SetItemType(ciFolder);
  } else if (Tag == u"file") {
    It->SetItemType(ciFile);
    // The md5 field holds Dropbox's own content hash here, not an MD5. It can only be compared
    // with a result of TDropboxContentHasher.
    It->Setmd5Checksum(UTF8Encode(Str(E, u"content_hash")));
  }
}

} // namespace

TOrbDropBoxDrive::TOrbDropBoxDrive(TCloudProtocolLink* AOwner, TCustomCloudStorage* AMainDrive)
    : TCloudChangeCacheFiles<TAdvDropBox>(AOwner, AMainDrive) {
  UseFileIDs = false;
  if (auto* M = dynamic_cast<TOrbDropBoxDrive*>(AMainDrive)) {
    // Assigns just the TDropboxSettings part of the main drive; the addresses were already taken
    // over by the TAdvDropBox constructor.
    static_cast<TDropboxSettings&>(*this) = *M;
  }
}

int32_t TOrbDropBoxDrive::ApiPost(const UnicodeString& Path, const AnsiString& Body,
                                  AnsiString& Reply, bool ImmediateRetries) {
  // Emptied first, so that a request that raises cannot leave the reply of an earlier attempt in a
  // reused variable. The status is returned unjudged, because callers treat 409, Dropbox's code
  // for an error of the called function itself, in their own ways.
  Reply.clear();
  return HttpsPost(FAPIOrigin, Path, BearerHeaders(true), Body, Reply, false, ImmediateRetries,
                   true);
}

UnicodeString TOrbDropBoxDrive::ServicePath(const UnicodeString& RelativeToBase) const {
  const UnicodeString Base = FSessionData ? UTF8Decode(FSessionData->FBaseFolderId) : u"";
  // Base "Docs" with "a/" gives "/Docs/a". The leading slash is ensured again after the ".."
  // segments are resolved, and trailing slashes go, except that the root stays "/".
  UnicodeString P = JoinPathParts(Base, RelativeToBase, u"/");
  P = ResolveDotDotSegments(EnsureLeadingSlash(P), u'/', false);
  P = EnsureLeadingSlash(P);
  while (P.size() > 1 && P.back() == u'/')
    P.pop_back();
  return P;
}

bool TOrbDropBoxDrive::BelowBase(const UnicodeString& Path) const {
  const UnicodeString Base = ServicePath(u"/");
  // The slash at the end of the prefix keeps "/Docs2/x" from counting as below "/Docs", and the
  // size test leaves out the base folder itself.
  const UnicodeString Prefix = Base == u"/" ? Base : Base + u"/";
  return Path.size() > Prefix.size() && CompareItemName(Path.substr(0, Prefix.size()), Prefix);
}

void TOrbDropBoxDrive::CheckFTPSettings(const TFTPSettings* FTPSettings) {
  // Bit 19 of the flags switches the change feed off for GetDriveInfo; without settings the
  // present choice stays.
  if (FTPSettings) NoChangeFeed = (FTPSettings->FTPFlags & (1 << 19)) != 0;
  TCustomCloudStorage::CheckFTPSettings(FTPSettings);
}

// ---------------------------------------------------------------------------
// The base folder

void TOrbDropBoxDrive::PrepareBaseFolder() {
  CheckError(!GetToken_Access().empty(), "Token_Access is Empty ");
  CheckError(FSessionData != nullptr, "PrepareBaseFolder: SessionData=nil");
  UnicodeString B = FSessionData->BaseFolder;
  while (!B.empty() && B.back() == u'/')
    B.pop_back();
  while (!B.empty() && B.front() == u'/')
    B.erase(0, 1);
  // Dropbox names its root by the empty path, so the root id is empty, and so is the base id when
  // no base folder is set.
  FSessionData->SetRootFolderId(UTF8String());
  if (B.empty()) {
    FSessionData->SetBaseFolderId(UTF8String());
    return;
  }
  // The path without outer slashes serves as the id, so "/Docs/" and "Docs" are the same base.
  // ServicePath builds on this value and CacheFileStem puts it into the cache file names, so
  // another form of it would miss the existing cache files.
  FSessionData->SetBaseFolderId(UTF8Encode(B));
  if (!FSessionData->BaseFolderExistenceChecked) {
    CheckCreateRemotePath(B);
    // Set only once the check has returned, so a failed check is repeated by the next call, while
    // a successful one saves the request for the rest of the session data's life.
    FSessionData->BaseFolderExistenceChecked = true;
  }
}

void TOrbDropBoxDrive::CheckCreateRemotePath(const UnicodeString& Path) {
  try {
    CheckError(!GetToken_Access().empty(), "Token_Access is Empty ");
    UnicodeString P = Path.empty() ? Path : EnsureLeadingSlash(Path);
    // The root needs no creating, and get_metadata does not accept it.
    if (P == u"/") P.clear();
    if (P.empty()) return;
    AnsiString Reply;
    const int32_t Status =
        ApiPost(u"/2/files/get_metadata", "{\"path\": " + Quoted(P) + "}", Reply, false);
    ProtoLog(u"/2/files/get_metadata result: " + IntToStr(Status));
    ProtoLog(MaskCloudLogText(UTF8DecodeLenient(Reply)));
    // A 409 is let through because it is how Dropbox reports a missing path; the reply text is
    // examined below.
    CheckError(Status == 200 || Status == 409,
               "/2/files/metadata failed : " + MaskCloudLogTextAnsi(Reply));
    if (Status == 200) {
      // A file in the way is no base folder.
      std::unique_ptr<TJSONObject> O(ParseObject(Reply));
      if (Str(O.get(), u".tag") != u"folder")
        throw EQVFTPErrorDoNotRetry(u"Dropbox: the base folder " + P + u" is a file");
      return;
    }
    // Only a missing path is made; any other refusal fails.
    if (Reply.find("not_found") == AnsiString::npos)
      CheckError(false, "/2/files/metadata failed : " + MaskCloudLogTextAnsi(Reply));
    // Parents are made before their children. For "/a/b/c" with only "/a" present, the calls go up
    // to "/a", which is found, and then "/a/b" and "/a/b/c" are made in that order. The empty
    // parent of "/a" would end the recursion.
    const size_t Slash = P.rfind(u'/');
    const UnicodeString Parent =
        Slash == UnicodeString::npos ? UnicodeString() : P.substr(0, Slash);
    if (!Parent.empty() && Parent != u"/") CheckCreateRemotePath(Parent);
    MakeFolder(P, UnicodeString());
  } catch (const Exception& E) {
    // A failure in a parent passes through here at each level of the recursion and is logged at
    // each.
    ProtoLog(DateTimeToStr(Now()) + u"CheckCreateRemotePath:" + CloudExceptionText(E));
    throw;
  }
}

// ---------------------------------------------------------------------------
// Folder listing

namespace {
// Whether a listing page says more is coming; a page that does not say
// may be a part of the listing.
bool MoreToCome(TJSONObject* Page) {
  // A missing flag reads as an empty string and so takes the raising path; the folder listing and
  // the change feed both rely on this.
  const UnicodeString More = LowerCase(Str(Page, u"has_more"));
  if (More != u"true" && More != u"false") RaisePartialListing(u"Dropbox", u"no has_more");
  return More == u"true";
}
} // namespace

void TOrbDropBoxDrive::GetFolderInfo(TCustomCloudItems* FolderItems, const UTF8String& /*FolderId*/,
                                     const UnicodeString& CompletePath, bool Recursive,
                                     bool RaiseOnException, bool WaitUntilAllSubfoldersComplete) {
  // Three stages follow: all pages are staged, the staged items are settled into FolderItems under
  // its lock, and then the subfolders are listed. The folder id is ignored, because the request
  // goes by path.
  TOuterListingGuard OuterEnd(this, WaitUntilAllSubfoldersComplete);
  std::vector<TCustomCloudItem*> Subfolders;
  // Declared outside the try because the handler passes the last request's body on.
  AnsiString Body;
  try {
    CheckError(FolderItems != nullptr, "GetFolderInfo without a collection");
    TCloudHost::RaiseIfAbortingHook(u"GetFolderInfo");
    ReportFolderScanningStatus(u"DropBox", CompletePath, 0);
    UnicodeString Path = EnsureLeadingSlash(CompletePath);
    while (Path.size() > 1 && Path.back() == u'/')
      Path.pop_back();
    // Dropbox wants the empty string for its root and refuses "/".
    if (Path == u"/") Path.clear();
    // Each page's items staged as it comes: a listing that fails half way
    // changes nothing.
    TStagedListing Staged(this);
    Body = "{\"path\": " + Quoted(Path) + "}";
    UnicodeString Resource = u"/2/files/list_folder";
    TListingPages Trail(this, u"Listing of " + CompletePath + u" does not end");
    for (int32_t N = 0;; ++N) {
      Trail.Begin();
      TCloudHost::RaiseIfAbortingHook(u"GetFolderInfo");
      AnsiString Reply;
      const int32_t Status = ApiPost(Resource, Body, Reply, true);
      ProtoLog(u"/2/files/list_folder result: " + IntToStr(Status));
      CheckError(Status == 200, "/2/files/list_folder failed : " + MaskCloudLogTextAnsi(Reply) +
                                    "(" + IntToStrAnsi(Status) + ")");
      std::unique_ptr<TJSONObject> O(ParseObject(Reply));
      CheckError(O != nullptr, "Dropbox reply empty");
      if (Member(O.get(), u"error"))
        throw Exception(u"DropBox error: " + MaskCloudLogText(O->ToString()));
      if (Member(O.get(), u"is_deleted")) throw Exception(u"DropBox Error: folder delted");
      CheckError(Arr(O.get(), u"entries") != nullptr, "Dropbox listing without entries");
      // Read before the entries are staged, so a page that does not say whether more is coming
      // raises first.
      const bool More = MoreToCome(O.get());
      const UnicodeString Cursor = Str(O.get(), u"cursor");
      // The last page carries a cursor too, so it is passed on only when another request will use
      // it.
      Trail.Page(Arr(O.get(), u"entries"), u"id", More ? Cursor : UnicodeString());
      TJSONArray* Entries = Arr(O.get(), u"entries");
      for (int32_t I = 0; I < Entries->Count(); ++I) {
        auto* E = dynamic_cast<TJSONObject*>(Entries->Get(I));
        if (!E) continue;
        const UnicodeString Tag = Str(E, u".tag");
        // Entries with another tag, such as "deleted", are no content of the folder.
        if (Tag != u"file" && Tag != u"folder") continue;
        if (PassOverUnusableName(Str(E, u"name"), Str(E, u"id"), CompletePath)) continue;
        AssignEntry(Staged.Add(), E);
      }
      if (!More) break;
      // Checked only after the break, since the cursor matters just when another page has to be
      // fetched with it.
      CheckError(!Cursor.empty(), "DropBox response lacks cursor");
      Resource = u"/2/files/list_folder/continue";
      Body = "{\"cursor\": " + Quoted(Cursor) + "}";
    }
    TCustomCloudStorage* Main = GetMainDrive();
    {
      // Held until the folder is marked as listed, so that a thread taking the same lock does not
      // find it half filled.
      TCriticalSectionLock L(*FolderItems->LocalCS());
      Staged.SettleAll(FolderItems, [&](TCustomCloudItem* It) {
        UnicodeString ItemPath = JoinPathParts(CompletePath, It->GetFileName(), u"/");
        // The database is that of the main drive, whichever drive object runs this listing.
        if (Main->StorageDB) Main->AddItemToDB(It, ItemPath, true, false);
        if (It->ItemType() == ciFolder && Recursive) {
          // Subfolders are only collected here; listing them on the spot would hold the lock
          // during their requests.
          if (HostSelectsFolder(*this, ItemPath)) Subfolders.push_back(It);
        }
      });
      SetFolderListed(FolderItems);
    }
    ListedFolderCount++;
  } catch (const Exception& E) {
    // When this returns instead of raising, the method ends without listing subfolders, as none of
    // the staged items can be relied on.
    EndFailedPostedListing(FolderItems, CompletePath, E, Body, RaiseOnException);
    return;
  }
  for (TCustomCloudItem* F : Subfolders) {
    if (!F->Folder()) F->AllocateFolder(this);
    // Recursive is passed as true outright, because Subfolders is filled only in a recursive
    // listing. The id is empty since GetFolderInfo does not use it.
    CallGetFolderInfo(this, F->Folder(), UTF8String(),
                      JoinPathParts(CompletePath, F->GetFileName(), u"/"), true, RaiseOnException,
                      WaitUntilAllSubfoldersComplete);
  }
  if (WaitUntilAllSubfoldersComplete) {
    OuterEnd.Finish();
    // A subfolder that failed fails the whole listing, never reads as empty.
    if (RaiseOnException && Recursive) RaiseUnlessListingsComplete(FolderItems, CompletePath);
  }
}

// ---------------------------------------------------------------------------
// Items from change entries

TCustomCloudItem* TOrbDropBoxDrive::CreateItemFromJSONWithDBHandlingCustom(
    const UnicodeString& CompletePath, TCustomCloudItems* FolderItems, TJSONObject* jo,
    UnicodeString& AnItemCompletePath, const AnsiString& status) {
  const UnicodeString Name = Str(jo, u"name");
  // A deleted entry has "deleted" as its tag, so it never counts as a folder here, whatever the
  // item was.
  const bool IsFolder = Str(jo, u".tag") == u"folder";
  const bool Deleted = status == "deleted";
  ProtoLog(u"Processing " + UTF8Decode(status) + u" item with name " + Name + u" in " +
           CompletePath);
  return CreateItemFromJSONWithDBHandling(CompletePath, FolderItems, jo, AnItemCompletePath, Name,
                                          UnicodeString(), IsFolder, Deleted, !Deleted, false);
}

TCustomCloudItem* TOrbDropBoxDrive::CreateItemForJSON(TCustomCloudItems* FolderItems,
                                                      TJSONObject* jo, TCustomCloudItem* gotitem,
                                                      UnicodeString* /*AnItemCompletePath*/,
                                                      bool /*NeedToFindUniqueName*/) {
  // An item that is already known is updated in place; a collection is needed only when a new one
  // has to be added.
  TCustomCloudItem* It = gotitem;
  if (!It) {
    CheckError(FolderItems != nullptr, "CreateItemForJSON without a collection");
    It = FolderItems->AddCloudItem();
  }
  AssignEntry(It, jo);
  if (It->ItemType() == ciFolder) {
    // An existing collection is kept, so updating a known folder does not lose its children.
    if (!It->Folder()) It->AllocateFolder(this);
    // The feed is recursive and brings the folder's content as entries of its own, so the folder
    // counts as read without a listing.
    It->Folder()->SetFolderRead(true);
  }
  return It;
}

bool TOrbDropBoxDrive::IsAvailableStatus(const AnsiString& status) {
  // The word is the one that ShouldWeProcessItemInThisPass puts into status.
  return status != "deleted";
}

// ---------------------------------------------------------------------------
// The change feed

void TOrbDropBoxDrive::GetChanges() {
  // These settings describe the feed to the shared code and must be in place before the base
  // method runs.
  GetChangesNeedsFolderList = false;
  GetChangesNeedsTwoPasses = false;
  // The same CR ends each page in GetChangesFromServer and separates pages in
  // GetNextCheckpointFromJSONFile; the three must change together.
  JSONPartSepChar = '\r';
  JSONItemsName = u"entries";
  MergeSmallJSONCacheFiles = true;
  UseIDIndexing = false;
  // Entries name their place by path: ShouldWeProcessItemInThisPass returns a parent path and no
  // list of parents.
  GetChangesParentsAreIDs = false;
  TCustomCloudStorage::GetChanges();
}

UnicodeString TOrbDropBoxDrive::CacheFolder() {
  return ChangeCacheFolderOf(this, ChangeCacheFolder);
}

UnicodeString TOrbDropBoxDrive::CacheFileStem() {
  const UTF8String Base = FSessionData ? FSessionData->FBaseFolderId : UTF8String();
  // The base folder and the cache id are both part of the name, so feeds of different base folders
  // do not mix. ForgetCachedPages finds the files by this stem.
  return CacheFolder() + u"/DropBoxV2_Cache_" +
         MakeValidFileName(UTF8Decode(Base) + u"[" + CloudCacheID() + u"]", true);
}

UnicodeString TOrbDropBoxDrive::CacheFileName(const AnsiString& Checkpoint) {
  // The name shows just the first 20 characters of the checkpoint; the MD5 of the whole text keeps
  // cursors with the same beginning apart.
  AnsiString Md5 = MD5HexOfAnsi(Checkpoint);
  for (char& C : Md5)
    C = char(toupper(static_cast<unsigned char>(C)));
  return CacheFileStem() + MakeValidFileName(UTF8Decode(Checkpoint.substr(0, 20)), true) + u"." +
         UTF8Decode(Md5) + u".json";
}

void TOrbDropBoxDrive::OpenCacheDatabase() {
  EnsureStorageDBAndLoadItems(u"DropBoxV2", u"v3", false, UnicodeString(), UnicodeString());
}

// Each page of the file is one JSON object ended by CR: its "cursor" is
// read from the parsed page, whatever the reply's layout.
AnsiString TOrbDropBoxDrive::GetNextCheckpointFromJSONFile(const UnicodeString& FileName,
                                                           AnsiString& Contains) {
  Contains.clear();
  try {
    AnsiString Last;
    ForEachCacheFileLine(FileName, "\r", [&](const AnsiString& Page) {
      // A blank part holds no page and would otherwise fail the parse.
      if (Page.find_first_not_of(" \t\n") == AnsiString::npos) return;
      std::unique_ptr<TJSONObject> O(ParseObject(Page));
      CheckError(O != nullptr, u"Changes Parsing Error (file=" + FileName + u")");
      const AnsiString C = UTF8Encode(Str(O.get(), u"cursor"));
      if (!C.empty()) AddCacheCheckpoint(C, Last, Contains);
    });
    // This is the cursor of the last page that has one, from which the feed goes on after this
    // file.
    return Last;
  } catch (const Exception&) {
    // One unreadable page makes the whole file count as having no checkpoint, so that the feed
    // does not go on from a cursor in the middle of it.
    Contains.clear();
    return AnsiString();
  }
}

namespace {
// The service refused the cursor for good ("reset"): the feed starts again
// from no cursor.
QV_DECLARE_QVEXCEPTION(EDropboxCursorReset, EQVFTPError)
} // namespace

void TOrbDropBoxDrive::ForgetCachedPages() {
  const std::string Stem = UTF8Encode(CacheFileStem());
  // CacheFileStem puts a slash before the file name, so one is always found.
  const size_t Slash = Stem.rfind('/');
  const std::string Folder = Stem.substr(0, Slash), Lead = Stem.substr(Slash + 1);
  std::error_code Ec;
  // With the error code, a folder that cannot be opened gives an empty loop instead of an
  // exception.
  for (const auto& E : std::filesystem::directory_iterator(Folder, Ec)) {
    const std::string N = E.path().filename().string();
    // Something must stand between the stem and ".json". For a stem "S", "Sabc.json" is removed
    // and "S.json" is not; "S.json.zip" is matched by its full name below.
    const bool Page = N.size() > Lead.size() + 5 && N.compare(N.size() - 5, 5, ".json") == 0;
    if (N.rfind(Lead, 0) == 0 && (Page || N == Lead + ".json.zip")) {
      std::filesystem::remove(E.path(), Ec);
      NotifyLog(u"Removed the cached change file " + UTF8Decode(N) + u" of reset cursors");
    }
  }
}

bool TOrbDropBoxDrive::GetChangesPart(int64_t& changespartcounter, int64_t& totchangelen,
                                      TStream*& sFile, AnsiString& /*s*/, bool& GotFromCache,
                                      bool& CanRepeat, UnicodeString& sFileName) {
  // The database is opened with the first part only; later parts of the run work with the same
  // one.
  if (changespartcounter == 1) OpenCacheDatabase();
  for (;;) {
    try {
      return CachedChangesPage(totchangelen, sFile, GotFromCache, CanRepeat, sFileName);
    } catch (const EDropboxCursorReset&) {
      // Once: a listing from no cursor is never reset.
      if (FCurrentCheckpoint.empty() || FFeedRestarted) throw;
      NotifyLog(u"DropBox reset the change cursor: the feed starts again with a whole listing");
      // The pages go before the retry: a new start from no cursor could otherwise be answered from
      // the cache and arrive at the refused cursor again.
      ForgetCachedPages();
      FCurrentCheckpoint.clear();
      // Allows a single restart and also tells DetermineChangesStatus that the next page begins a
      // whole listing, although the part counter may be past 1. It stays set until that method has
      // seen the page's first line.
      FFeedRestarted = true;
    }
  }
}

bool TOrbDropBoxDrive::GetChangesFromServer(const AnsiString& startChangeId,
                                            const UnicodeString& cachefn, bool& /*CanRepeat*/) {
  std::unique_ptr<TFileStream> F = CreateChangeCacheFile(this, cachefn);
  // False means that nothing was stored, either because no cache file could be made or because the
  // service had no news.
  if (!F) return false;
  NotifyLog(DateTimeToStr(Now()) + u" Getting Changes from DropBox, using JSON Cache file " +
            cachefn);
  bool Written = false;
  int32_t N = 0;
  AnsiString Cursor = startChangeId;
  TDateTime LastLog = 0;
  // From no cursor the feed is a whole listing, where no item comes twice.
  const bool Whole = startChangeId.empty();
  TListingPages Trail(this, u"Dropbox changes: the pages do not end");
  auto Discard = [&]() {
    // Closed before it is removed, as Windows normally refuses to delete an open file.
    F.reset();
    std::remove(UTF8Encode(cachefn).c_str());
  };
  try {
    for (bool More = true; More;) {
      Trail.Begin();
      CheckDriveConnected(false);
      UnicodeString Resource;
      AnsiString Body;
      if (!Cursor.empty()) {
        Resource = u"/2/files/list_folder/continue";
        Body = "{\"cursor\": \"" + Cursor + "\"}";
      } else {
        UnicodeString Base = FSessionData ? FSessionData->BaseFolder : UnicodeString();
        Base = StripTrailingSlash(EnsureLeadingSlash(Base));
        // As in GetFolderInfo, the root has to be sent as an empty path.
        if (Base == u"/") Base.clear();
        Resource = u"/2/files/list_folder";
        // The options are given once, as Dropbox's cursor carries them into the calls that
        // continue the listing. The deleted entries let the feed report removals.
        Body = "{\"path\": " + Quoted(Base) + ", \"recursive\": true, \"include_deleted\": true}";
      }
      ++N;
      if (FOrbProtocol)
        FOrbProtocol->NotifyFTPStatus(u"Getting Changes from DropBox, Part " + IntToStr(N), true);
      // The first page is logged, then at most one every five minutes: dates count in days, and 5
      // / 1440 is 0.003472222.
      if (N == 1 || Now() - LastLog > 0.003472222) {
        LastLog = Now();
        NotifyLog(DateTimeToStr(Now()) + u" Getting Changes from DropBox, Part " + IntToStr(N));
      }
      AnsiString Reply;
      std::unique_ptr<TJSONObject> O;
      // A request is made at most twice: after the first failure the connection is checked and the
      // same body is sent again, after the second the error is raised.
      for (int32_t Attempt = 0;; ++Attempt) {
        try {
          const int32_t Status = ApiPost(Resource, Body, Reply, false);
          ProtoLog(Resource + u" result: " + IntToStr(Status));
          // Dropbox answers a cursor it no longer accepts with 409 and the error tag "reset". The
          // exception type of its own keeps this out of the retry below and carries it to
          // GetChangesPart.
          if (Status == 409 && !Cursor.empty()) {
            std::unique_ptr<TJSONObject> Err(ParseObject(Reply));
            if (Err && Str(Obj(Err.get(), u"error"), u".tag") == u"reset")
              throw EDropboxCursorReset(u"DropBox reset the change cursor");
          }
          CheckError(Status == 200,
                     Resource + u" failed : " + MaskCloudLogText(UTF8DecodeLenient(Reply)));
          TCloudHost::RaiseIfAbortingHook(u"DrpbxGetCh");
          // Parsed inside the try, so a damaged reply is asked for again like a failed request.
          O = ParseObject(Reply);
          CheckError(O != nullptr && Arr(O.get(), u"entries") != nullptr,
                     "Unrecognized Response from DropBox Changes");
          break;
        } catch (const EQVFTPCanceled&) {
          throw;
        } catch (const EDropboxCursorReset&) {
          throw;
        } catch (const Exception& E) {
          if (Attempt > 0) {
            NotifyLog(DateTimeToStr(Now()) + u" Final Exception Getting Changes: " +
                      MaskCloudLogText(E.Message()));
            throw;
          }
          NotifyLog(DateTimeToStr(Now()) + u" Exception Getting Changes: " +
                    MaskCloudLogText(E.Message()));
          CheckDriveConnected(true);
        }
      }
      // Read from the parsed page: a layout of other blanks must not end
      // the feed early.
      More = MoreToCome(O.get());
      const bool HasEntries = Arr(O.get(), u"entries")->Count() > 0;
      // The first listing of an empty folder is kept too: its cursor is
      // where the next job's feed starts.
      if (More || HasEntries || startChangeId.empty()) {
        // The part separator never occurs inside a page.
        AnsiString Page;
        // Dropping CRs changes no value, because JSON allows a raw CR only as blank space between
        // tokens; inside a string it has to be escaped.
        Page.reserve(Reply.size() + 1);
        for (char C : Reply)
          if (C != '\r') Page += C;
        Page += '\r';
        F->WriteBuffer(Page.data(), int32_t(Page.size()));
        Written = true;
      } else {
        // The cursor of this empty page is not stored. The next run asks again from the last
        // stored one, which also covers whatever has changed since.
        NotifyLog(u"Confirmed no more changes to process.");
      }
      if (N % 20 == 0)
        NotifyLog(DateTimeToStr(Now()) + u": Received " + IntToStr(N) + u" pages of changes.");
      const AnsiString Next = UTF8Encode(Str(O.get(), u"cursor"));
      CheckError(!Next.empty(), "DropBox response lacks cursor");
      // The next body places the cursor between quotes without escaping, so a quote or backslash
      // in it would break the request.
      CheckError(Next.find('"') == AnsiString::npos && Next.find('\\') == AnsiString::npos,
                 "DropBox Changes Parsing Error (cursor)");
      // Entries are passed on just for a whole listing; a continued feed may name the same item
      // several times.
      Trail.Page(Whole ? Arr(O.get(), u"entries") : nullptr, u"id",
                 More ? UTF8Decode(Next) : UnicodeString());
      Cursor = Next;
    }
  } catch (...) {
    // Whatever the failure, a half-written file must not stay: it is named after its checkpoint,
    // and a later run could take it for the complete answer.
    Discard();
    throw;
  }
  CloseChangeCacheFile(F, cachefn, Written);
  // Pages are logged at multiples of 20, so this adds the final count only when the loop has not
  // just given it: 45 pages are logged at 20, at 40 and here.
  if (N % 20 != 0)
    NotifyLog(DateTimeToStr(Now()) + u": Received " + IntToStr(N) + u" pages of changes.");
  return Written;
}

void TOrbDropBoxDrive::DetermineChangesStatus(TJSONObject* jo, bool& Reset, bool& isEnd,
                                              bool& isLastPart, bool& /*SkipThisLine*/,
                                              bool GotFromCache, AnsiString& ANewCP,
                                              int32_t changespartcounter, int32_t linecounter) {
  isEnd = false;
  // A part just fetched is the last, since GetChangesFromServer reads on until no more is
  // announced; after a cached part the server may still have newer changes.
  isLastPart = !GotFromCache;
  ANewCP = UTF8Encode(Str(jo, u"cursor"));
  Reset =
      FCurrentCheckpoint.empty() && (changespartcounter == 1 || FFeedRestarted) && linecounter == 1;
  // Cleared once used, so that only one page of the restarted feed is reported as its beginning.
  if (Reset) FFeedRestarted = false;
}

bool TOrbDropBoxDrive::ShouldWeProcessItemInThisPass(TJSONObject* jvo, AnsiString& status,
                                                     int32_t /*PassNum*/, TJSONArray*& parents,
                                                     UnicodeString& directparentpath) {
  parents = nullptr;
  status = Str(jvo, u".tag") == u"deleted" ? "deleted" : "available";
  UnicodeString P = Str(jvo, u"path_display");
  // The lower-case path is the fallback, as it loses the spelling of the name.
  if (P.empty()) P = Str(jvo, u"path_lower");
  P = EnsureLeadingSlash(P);
  const size_t Slash = P.rfind(u'/');
  UnicodeString Parent = Slash == UnicodeString::npos ? UnicodeString() : P.substr(0, Slash);
  // The base folder's part of the path in the spelling the session uses
  // (the service compares paths without regard to case).
  const UnicodeString Base =
      StripTrailingSlash(StripLeadingSlash(FSessionData ? FSessionData->BaseFolder : u""));
  // With base "Docs", the entry "/docs/Sub/x.txt" has the parent "docs/Sub" and gives "/Docs/Sub".
  // The parent "Docs2" is left as it is, because the character after the base's length must be a
  // slash.
  const UnicodeString Rel = StripLeadingSlash(Parent);
  if (Base.empty()) {
    directparentpath = EnsureLeadingSlash(Rel);
  } else if (Rel.size() >= Base.size() && CompareItemName(Rel.substr(0, Base.size()), Base) &&
             (Rel.size() == Base.size() || Rel[Base.size()] == u'/')) {
    directparentpath = u"/" + Base + Rel.substr(Base.size());
  } else {
    directparentpath = EnsureLeadingSlash(Rel);
  }
  // No entry is held back, which fits the single pass chosen in GetChanges.
  return true;
}

// ---------------------------------------------------------------------------
// Drive information

void TOrbDropBoxDrive::GetDriveInfo(bool& Recursive) {
  try {
    // The feed works with the cache database, so it is ruled out when no Open hook is installed,
    // as well as by the two settings.
    const bool FeedAllowed =
        !NoChangeFeed && !ThreadCloudCacheNotAllowed && bool(TCloudCacheDBHooks::Open);
    UseFileIDs = false;
    CheckError(!GetToken_Access().empty(), "Token_Access is Empty ");
    PrepareBaseFolder();
    // A base item that is missing or still the root itself does not yet stand for the session's
    // base folder, so the drive is set up afresh before the feed adds items.
    if (!GetBaseFolderItem(this) || GetBaseFolderItem(this) == GetRootItem()) ClearDrive(true);
    // The feed covers the whole tree below the base folder, so it is used for recursive requests
    // only.
    if (FeedAllowed && Recursive) {
      // A false result falls through to the full listing; an exception does not and ends the
      // method.
      if (ApplyChangeFeed()) {
        GetChangesUsed = true;
        return;
      }
    }
    GetChangesUsed = false;
    // Clears what an unsuccessful feed may have left, so that the listing starts from an empty
    // drive.
    ClearDrive(true);
    const UnicodeString BasePath =
        EnsureLeadingSlash(StripTrailingSlash(StripLeadingSlash(FSessionData->BaseFolder)));
    // Raising and waiting are both asked for, so a subfolder that fails makes this call fail
    // instead of leaving a gap in the tree.
    GetFolderInfo(GetBaseFolderItems(this), FSessionData->FBaseFolderId, BasePath, Recursive, true,
                  true);
  } catch (const Exception& E) {
    NotifyLog(u" Exception in TOrbDropBoxDrive.GetDriveInfo:" + CloudExceptionText(E));
    throw;
  }
}
