#include "OrbBoxDrive.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "CloudJSONRead.h"
#include "BasicsPaths.h"
#include "DateUtils.h"
#include "BoxText.h"
#include "Classes.h"
#include "CloudChanges.h"
#include "CloudItems.h"
#include "CloudListing.h"
#include "CloudPaths.h"
#include "CloudSession.h"
#include "ExternalProtocolBase.h"
#include "OrbProtocol.h"
#include "QVJSON.h"
#include "QVUtilsConfig.h"
#include "SyncProtocolSharedTypes.h"

namespace {

TJSONArray* BoxArr(TJSONObject* O, const char16_t* Name) {
  return O ? dynamic_cast<TJSONArray*>(O->GetValue(Name)) : nullptr;
}

int64_t BoxInt64(const UnicodeString& S) {
  if (S.empty() || S.size() > 19) return 0;
  int64_t N = 0;
  for (char16_t C : S) {
    if (C < u'0' || C > u'9') return 0;
    N = N * 10 + (C - u'0');
  }
  return N;
}

} // namespace

TOrbBoxNetDrive::TOrbBoxNetDrive(TCloudProtocolLink* AOwner, TCustomCloudStorage* AMainDrive)
    : TCloudChangeCacheFiles<TAdvBoxNetDrive>(AOwner, AMainDrive) {
  if (auto* M = dynamic_cast<TOrbBoxNetDrive*>(AMainDrive)) {
    static_cast<TBoxSettings&>(*this) = *M;
    SetEndpoints(M->APIOrigin(), M->UploadOrigin(), M->WebOrigin());
  }
}

TJSONObject* TOrbBoxNetDrive::GetObject(const UnicodeString& PathAndQuery) {
  return GetJSONObject(FAPIBase + PathAndQuery, true, BearerHeaders(), false);
}

void TOrbBoxNetDrive::CheckFTPSettings(const TFTPSettings* FTPSettings) {
  if (FTPSettings) NoChangeFeed = (FTPSettings->FTPFlags & (1 << 19)) != 0;
  TCustomCloudStorage::CheckFTPSettings(FTPSettings);
}

uint32_t TOrbBoxNetDrive::GetAdditionalFeatures() {
  auto* M = dynamic_cast<TOrbBoxNetDrive*>(GetMainDrive());
  return M && M->GetChangesUsed ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Items

bool TOrbBoxNetDrive::LoadFileInfo(TCustomCloudItem* Item, TJSONObject* o) {
  if (!Item || !o) return false;
  Item->SetFileID(CloudJSONText(o, u"id"));
  Item->SetFileName(CloudJSONText(o, u"name"));
  Item->Setmd5Checksum(UTF8Encode(LowerCase(CloudJSONText(o, u"sha1"))));
  Item->SetSize(BoxInt64(CloudJSONText(o, u"size")));
  Item->SetItemType(CloudJSONText(o, u"type") == u"folder" ? ciFolder : ciFile);
  UnicodeString C = CloudJSONText(o, u"content_created_at");
  if (C.empty()) C = CloudJSONText(o, u"created_at");
  if (!C.empty()) Item->SetCreationDate(BoxDateToUTC(C));
  UnicodeString M = CloudJSONText(o, u"content_modified_at");
  if (M.empty()) M = CloudJSONText(o, u"modified_at");
  if (!M.empty()) Item->SetModifiedDate(BoxDateToUTC(M));
  return true;
}

TCustomCloudItem* TOrbBoxNetDrive::CreateItemForJSON(TCustomCloudItems* FolderItems,
                                                     TJSONObject* jo, TCustomCloudItem* gotitem,
                                                     UnicodeString* /*AnItemCompletePath*/,
                                                     bool NeedToFindUniqueName) {
  CheckError(jo != nullptr, "CreateItemForJSON without an object");
  TCustomCloudItem* It = gotitem;
  if (!It) {
    CheckError(FolderItems != nullptr, "CreateItemForJSON without a collection");
    It = FolderItems->Add();
  }
  const UnicodeString ID = CloudJSONText(jo, u"id");
  if (!It->FileIDUTF8().empty() && It->GetFileID() != ID)
    if (auto* Main = GetMainDrive()) Main->RemoveIdFromTreeAndDB(It->GetFileID());
  It->SetFileID(ID);
  UnicodeString Name = ReplaceCharsFromCloudToLocal(CloudJSONText(jo, u"name"));
  if (NeedToFindUniqueName) Name += u"_" + IntToStr(int32_t(std::random_device()() % 10000));
  It->SetFileName(Name);
  It->Setmd5Checksum(UTF8Encode(LowerCase(CloudJSONText(jo, u"sha1"))));
  It->SetSize(BoxInt64(CloudJSONText(jo, u"size")));
  if (CloudJSONText(jo, u"type") == u"folder") {
    It->SetItemType(ciFolder);
    It->SetSize(0);
    if (InGetChanges) {
      if (!It->Folder()) It->AllocateFolder(this);
      if (It->Folder()) It->Folder()->SetFolderRead(true);
    }
  } else {
    It->SetItemType(ciFile);
  }
  UnicodeString C = CloudJSONText(jo, u"content_created_at");
  if (C.empty()) C = CloudJSONText(jo, u"created_at");
  if (!C.empty()) It->SetCreationDate(BoxDateToUTC(C));
  const TDateTime ServiceModified = BoxDateToUTC(CloudJSONText(jo, u"modified_at"));
  const UnicodeString CM = CloudJSONText(jo, u"content_modified_at");
  It->SetModifiedDate(CM.empty() ? ServiceModified : BoxDateToUTC(CM));
  if (It->ItemType() == ciFile)
    ApplyDescriptionStamp(It, CloudJSONText(jo, u"description"), ServiceModified);
  AddToIndex(GetMainDrive(), It);
  return It;
}

bool TOrbBoxNetDrive::ApplyDescriptionStamp(TCustomCloudItem* Item,
                                            const UnicodeString& Description,
                                            TDateTime ServiceModified) {
  if (Description.find(u",uploaded=") == UnicodeString::npos ||
      Description.find(u",modified=") == UnicodeString::npos)
    return false;
  const UnicodeString ID = CommaPairValue(Description, u"id");
  const UnicodeString Uploaded = CommaPairValue(Description, u"uploaded");
  const UnicodeString Size = CommaPairValue(Description, u"size");
  const UnicodeString Modified = CommaPairValue(Description, u"modified");
  const UnicodeString Created = CommaPairValue(Description, u"created");
  // A stamp written for another file, or for another size or content
  // time of this one, says nothing of the file as it is now.
  if (ID != Item->GetFileID()) {
    LogCloudLine(u"Description ignored: " + Description + u" ID mismatch");
    return false;
  }
  if (!Size.empty() && BoxInt64(Size) != Item->Size()) {
    LogCloudLine(u"Description ignored due to size mismatch (size is " + IntToStr(Item->Size()) +
                 u"): " + Description);
    return false;
  }
  const TDateTime Up = BoxDateToUTC(Uploaded);
  const double ThreeMinutes = 3.0 / 1440.0;
  if (Up != 0 && std::fabs(double(Up) - double(ServiceModified)) >= ThreeMinutes) {
    LogCloudLine(u"Description ignored: " + Description);
    return false;
  }
  if (!Modified.empty() && Modified.size() >= 19) Item->SetModifiedDate(IsoToDateTimeUTC(Modified));
  if (!Created.empty() && Created.size() >= 19) Item->SetCreationDate(IsoToDateTimeUTC(Created));
  LogCloudLine(u"Set modified = " + DateTimeToStr(Item->ModifiedDate()));
  return true;
}

// ---------------------------------------------------------------------------
// Folders

UnicodeString TOrbBoxNetDrive::TestFolderId(const UnicodeString& ID, bool& Unauthorized) {
  Unauthorized = false;
  try {
    CheckError(!GetToken_Access().empty(), "Access Token Empty");
    int32_t Code = 0;
    const AnsiString Reply = HttpsGet(FAPIBase + u"folders/" + ID + u"?fields=id,name",
                                      BearerHeaders(), Code, true, false, 0);
    if (Code == 401) {
      Unauthorized = true;
      return UnicodeString();
    }
    std::unique_ptr<TJSONObject> O(CloudParseJSONObject(Reply));
    if (!O || CloudJSONText(O.get(), u"type") != u"folder") return UnicodeString();
    return CloudJSONText(O.get(), u"id");
  } catch (const EQVFTPCanceled&) {
    throw;
  } catch (const Exception& E) {
    if (UpperCase(E.Message()).find(u"UNAUTHOR") != UnicodeString::npos ||
        E.Message().find(u" 401") != UnicodeString::npos)
      Unauthorized = true;
    LogException(u"TestFolderId", E);
    return UnicodeString();
  }
}

void TOrbBoxNetDrive::GetBaseFolderId() {
  WithFailureLogged(u"GetBaseFolderId", [&] {
    CheckError(FSessionData != nullptr, "GetBaseFolderId without a session");
    if (FOrbProtocol) FOrbProtocol->NotifyFTPStatus(u"Getting Base Folder ID", true);
    CheckError(!GetToken_Access().empty(), "Token_Access is Empty ");
    if (FSessionData->FRootFolderId.empty()) {
      bool Unauth = false;
      UnicodeString Root = TestFolderId(u"0", Unauth);
      if (Root.empty() && Unauth) {
        CheckDriveConnected(true);
        if (!GetToken_Access().empty()) Root = TestFolderId(u"0", Unauth);
      }
      if (Root.empty())
        throw EQVFTPError(Unauth ? u"Need to re-authenticate" : u"Root folder ID not found.");
      FSessionData->SetRootFolderId(UTF8Encode(Root));
    }
    if (!FSessionData->BaseFolder.empty()) {
      if (!FSessionData->FBaseFolderId.empty()) {
        bool Unauth = false;
        FSessionData->SetBaseFolderId(
            UTF8Encode(TestFolderId(UTF8Decode(FSessionData->FBaseFolderId), Unauth)));
      }
      if (FSessionData->FBaseFolderId.empty())
        FSessionData->SetBaseFolderId(UTF8Encode(FindCreateRemoteFolderId(
            UTF8Decode(FSessionData->FRootFolderId), FSessionData->BaseFolder, false)));
      CheckError(!FSessionData->FBaseFolderId.empty(), "BaseFolderId is empty");
    } else {
      FSessionData->SetBaseFolderId(FSessionData->FRootFolderId);
    }
  });
}

UnicodeString TOrbBoxNetDrive::FindCreateRemoteFolderId(const UnicodeString& ParentFolderId,
                                                        const UnicodeString& path, bool FindOnly) {
  return WithFailureLogged(u"FindCreateRemoteFolderId", [&] {
    CheckError(!GetToken_Access().empty(), "Token_Access is Empty ");
    UnicodeString Path = path;
    if (!Path.empty() && Path.front() == u'/') Path.erase(0, 1);
    if (!Path.empty() && Path.back() == u'/') Path.pop_back();
    if (Path.empty()) return ParentFolderId;
    const size_t Slash = Path.find(u'/');
    const UnicodeString Segment = Path.substr(0, Slash);
    const UnicodeString Rest =
        Slash == UnicodeString::npos ? UnicodeString() : Path.substr(Slash + 1);
    // Twice at most: look, make when missing, then look again, so that a
    // folder another client made meanwhile is the one used.
    for (int32_t Attempt = 0; Attempt < 2; ++Attempt) {
      UnicodeString Marker;
      TListingPages Trail(this, u"Box: the pages of a folder do not end");
      for (;;) {
        Trail.Begin();
        TCloudHost::RaiseIfAbortingHook(u"FindCreateRemoteFolderId");
        std::unique_ptr<TJSONObject> O(GetObject(
            u"folders/" + ParentFolderId +
            u"/items?fields=name,type&limit=1000&usemarker=true&marker=" + URLEncode(Marker)));
        CheckError(O != nullptr, "o = Nil");
        TJSONArray* Entries = BoxArr(O.get(), u"entries");
        CheckError(Entries != nullptr, "ja - entries not found");
        for (int32_t I = 0; I < Entries->Count(); ++I) {
          auto* E = dynamic_cast<TJSONObject*>(Entries->Get(I));
          if (!E || CloudJSONText(E, u"type") != u"folder") continue;
          if (!CompareItemName(ReplaceCharsFromCloudToLocal(CloudJSONText(E, u"name")), Segment))
            continue;
          const UnicodeString ID = CloudJSONText(E, u"id");
          return Rest.empty() ? ID : FindCreateRemoteFolderId(ID, Rest, FindOnly);
        }
        Marker = CloudJSONText(O.get(), u"next_marker");
        Trail.Page(Entries, u"id", Marker);
        if (Marker.empty()) break;
      }
      if (FindOnly) throw EFolderDoesNotExist(u"Folder does not exist: " + path);
      if (Attempt == 1) break;
      const UnicodeString ID = CreateFolderId(ParentFolderId, Segment);
      CheckError(!ID.empty(), "CreateFolderId folder not created");
      if (Rest.empty()) return ID;
      return FindCreateRemoteFolderId(ID, Rest, FindOnly);
    }
    CheckError(false, u"FindCreateRemoteFolderId: " + Segment + u" is not found");
    return UnicodeString();
  });
}

UnicodeString TOrbBoxNetDrive::CreateFolderId(const UnicodeString& ParentFolderId,
                                              const UnicodeString& FolderName) {
  return WithFailureLogged(u"CreateFolderId", [&] {
    CheckError(!GetToken_Access().empty(), "Token_Access is Empty ");
    const AnsiString Body = "{\"name\":\"" + JSONEscapeUTF8(FolderName) +
                            "\",\"parent\":{\"id\":\"" + JSONEscapeUTF8(ParentFolderId) + "\"}}";
    AnsiString Reply;
    const int32_t Code =
        HttpsPost(FAPIOrigin, u"/2.0/folders", BearerHeaders(), Body, Reply, false, true, true);
    CheckHTTPSuccess(Code, UTF8Encode(u"Creating Folder " + FolderName), Reply);
    std::unique_ptr<TJSONObject> O(CloudParseJSONObject(Reply));
    CheckError(O != nullptr, " o = Nil");
    CheckError(CloudJSONText(O.get(), u"type") != u"error",
               u"CreateFolderId error:" + MaskCloudLogText(UTF8DecodeLenient(Reply)));
    return CloudJSONText(O.get(), u"id");
  });
}

TCustomCloudItem* TOrbBoxNetDrive::CreateFolder(TCustomCloudItem* ci,
                                                const UnicodeString& FolderName) {
  return WithFailureLogged(u"CreateFolder", [&] {
    CheckError(ci != nullptr, "ci nil in TOrbBoxNetDrive.CreateFolder");
    CheckError(ci->ItemType() == ciFolder,
               "ci.ItemType <> ciFolder in TOrbBoxNetDrive.CreateFolder");
    CheckError(!GetToken_Access().empty(), "Access Token Empty");
    if (!FolderName.empty() && FolderName.back() == u' ')
      throw EQVFTPErrorDoNotRetry(u"Disallowed folder name (trailing space): " + FolderName);
    if (ci->FileIDUTF8().empty())
      throw EQVFTPErrorDoNotRetry(u"Parent folder ID missing (trying to create \"" + FolderName +
                                  u"\"");
    const AnsiString Body = "{\"name\":\"" + JSONEscapeUTF8(FolderName) +
                            "\",\"parent\":{\"id\":\"" + JSONEscapeUTF8(ci->GetFileID()) + "\"}}";
    AnsiString Reply;
    const int32_t Code =
        HttpsPost(FAPIOrigin, u"/2.0/folders", BearerHeaders(), Body, Reply, false, true, true);
    NotifyLog(u"Created Box Folder: " + FolderName + u" (" + IntToStr(Code) + u")");
    std::unique_ptr<TJSONObject> O;
    UnicodeString ExistingID;
    if (Code == 409) {
      // A folder of that name is there. Box does not tell names apart by
      // case: only a folder of exactly this name is the one asked for;
      // another ("Docs" for "docs") would merge two folders into one.
      std::unique_ptr<TJSONObject> Err(CloudParseJSONObject(Reply));
      TJSONObject* Ctx = CloudJSONObject(Err.get(), u"context_info");
      TJSONArray* Conf = BoxArr(Ctx, u"conflicts");
      TJSONObject* First = nullptr;
      if (Conf && Conf->Count() > 0) First = dynamic_cast<TJSONObject*>(Conf->Get(0));
      if (!First) First = CloudJSONObject(Ctx, u"conflicts");
      // Another kind of item holds the name: a repeat cannot cure that.
      if (First && !CloudJSONText(First, u"type").empty() &&
          CloudJSONText(First, u"type") != u"folder")
        throw EQVFTPErrorDoNotRetry(u"Cannot create the folder " + FolderName + u": Box holds a " +
                                    CloudJSONText(First, u"type") + u" of that name there (" +
                                    MaskCloudLogText(UTF8DecodeLenient(Reply)) + u")");
      CheckError(First && CloudJSONText(First, u"type") == u"folder" &&
                     !CloudJSONText(First, u"id").empty(),
                 u"Error creating folder: " + MaskCloudLogText(UTF8DecodeLenient(Reply)));
      const UnicodeString Held = CloudJSONText(First, u"name");
      if (!Held.empty() && Held != FolderName)
        throw EQVFTPErrorDoNotRetry(u"Cannot create the folder " + FolderName + u": Box holds " +
                                    Held + u" there, and Box does not tell names apart by case");
      ExistingID = CloudJSONText(First, u"id");
    } else {
      if (Reply.find("name_invalid") != AnsiString::npos)
        throw EQVFTPErrorDoNotRetry(u"Disallowed folder name: " + FolderName);
      CheckHTTPSuccess(Code, UTF8Encode(u"creating folder " + FolderName), Reply);
      O.reset(CloudParseJSONObject(Reply));
      CheckError(O != nullptr, "o = Nil");
    }
    if (!ci->Folder()) ci->AllocateFolder(this);
    TCustomCloudItem* It = ci->Folder()->Add();
    if (O) {
      LoadFileInfo(It, O.get());
    } else {
      It->SetFileID(ExistingID);
      It->SetFileName(FolderName);
    }
    It->SetItemType(ciFolder);
    It->SetSize(0);
    if (!It->Folder()) It->AllocateFolder(this);
    if (It->Folder()) It->Folder()->SetFolderRead(true);
    AddToIndex(GetMainDrive(), It);
    TCustomCloudStorage* Main = GetMainDrive();
    if (Main->StorageDB) {
      UnicodeString P = It->FullPathWithBaseFolder();
      Main->AddItemToDB(It, P, true, false);
    }
    NotifyLog(u"Box Folder ID: " + It->GetFileID());
    return It;
  });
}

// ---------------------------------------------------------------------------
// Folder listing

void TOrbBoxNetDrive::GetFolderInfo(TCustomCloudItems* FolderItems, const UTF8String& FolderId,
                                    const UnicodeString& CompletePath, bool Recursive,
                                    bool RaiseOnException, bool WaitUntilAllSubfoldersComplete) {
  TOuterListingGuard OuterEnd(this, WaitUntilAllSubfoldersComplete);
  std::vector<TCustomCloudItem*> Subfolders;
  UTF8String ID = FolderId;
  if (ID.empty() && FolderItems && FolderItems->CloudFolder())
    ID = FolderItems->CloudFolder()->FileIDUTF8();
  if (ID.empty() && FSessionData) {
    ID = UTF8Encode(
        FindCreateRemoteFolderId(UTF8Decode(FSessionData->FRootFolderId), CompletePath, true));
    if (FolderItems && FolderItems->CloudFolder()) FolderItems->CloudFolder()->SetFileIDUTF8(ID);
  }
  if (ID.empty()) throw EFolderDoesNotExist(u"Cannot find " + CompletePath + u" (does not exist)");
  try {
    CheckError(FolderItems != nullptr, "GetFolderInfo without a collection");
    CheckError(!GetToken_Access().empty(), "Access Token Empty");
    LogCloudLine(u"GetFolderInfo, ID:" + UTF8Decode(ID) + u", Path: " + CompletePath);
    TDateTime Last = LastFolderLoggedAt.load();
    const TDateTime Now = NowUniversal();
    if (Now > Last + 1.0 / 1440.0 && LastFolderLoggedAt.compare_exchange_strong(Last, Now))
      NotifyLog(u" Scanning folder #" + IntToStr(int32_t(ListedFolderCount + 1)) + u": " +
                CompletePath);
    // Each page's items staged as it comes: a listing that fails half way
    // changes nothing.
    std::unique_ptr<TStagedListing> Staged;
    int32_t Count = 0;
    for (int32_t WrongParent = 0, Attempt = 1;;) {
      Staged = std::make_unique<TStagedListing>(this);
      Count = 0;
      UnicodeString Marker;
      bool Wrong = false;
      TListingPages Trail(this, u"Error scanning " + CompletePath + u": the pages do not end");
      for (int32_t N = 0;; ++N) {
        Trail.Begin();
        ReportFolderScanningStatus(u"Box", CompletePath, Count);
        TCloudHost::RaiseIfAbortingHook(u"GetFolderInfo");
        CheckDriveConnected(false);
        std::unique_ptr<TJSONObject> O(GetJSONObject(
            FAPIBase + u"folders/" + UTF8Decode(ID) +
                u"/items?fields=name,parent,description,etag,sha1,size,type,created_at,"
                u"modified_at,content_created_at,content_modified_at&limit=1000&usemarker=true"
                u"&marker=" +
                URLEncode(Marker),
            true, BearerHeaders(), true));
        if (!O) {
          TCloudHost::RaiseIfAbortingHook(u"BoxGetF");
          throw EInternetError(u"No Folder Listing Received for " + CompletePath);
        }
        TJSONArray* Entries = BoxArr(O.get(), u"entries");
        CheckError(Entries != nullptr, "ja = nil");
        // The service has been seen to answer with another folder's page.
        for (int32_t I = 0; I < Entries->Count(); ++I) {
          auto* E = dynamic_cast<TJSONObject*>(Entries->Get(I));
          const UnicodeString P = CloudJSONText(CloudJSONObject(E, u"parent"), u"id");
          if (P.empty()) continue;
          Wrong = P != UTF8Decode(ID);
          break;
        }
        if (Wrong) break;
        Count += Entries->Count();
        Marker = CloudJSONText(O.get(), u"next_marker");
        Trail.Page(Entries, u"id", Marker);
        for (int32_t I = 0; I < Entries->Count(); ++I) {
          auto* E = dynamic_cast<TJSONObject*>(Entries->Get(I));
          const UnicodeString Type = CloudJSONText(E, u"type");
          if (!E || (Type != u"folder" && Type != u"file")) continue;
          if (CloudJSONText(E, u"id").empty()) continue;
          if (PassOverUnusableName(CloudJSONText(E, u"name"), CloudJSONText(E, u"id"),
                                   CompletePath))
            continue;
          CreateItemForJSON(nullptr, E, Staged->Add(), nullptr, false);
        }
        if (Marker.empty()) break;
      }
      // The service has been seen to report a folder empty that is not:
      // an empty one is asked again (EmptyFolderRechecks times) before it
      // is taken, so that its files are never taken for gone.
      if (!Wrong && Count == 0 && Attempt <= EmptyFolderRechecks) {
        TCloudHost::Wait(Attempt * EmptyRecheckStepMs, u"BoxDblChkWait");
        ++Attempt;
        continue;
      }
      if (!Wrong) {
        if (Count > 0 && Attempt > 1)
          NotifyLog(u"Double-checking revealed " + IntToStr(Count) + u" items on attempt #" +
                    IntToStr(Attempt));
        break;
      }
      if (++WrongParent > 5)
        throw EInternetError(u"Box listed the items of another folder for " + CompletePath);
      NotifyLog(u"Box listed items for wrong parent, retrying " + CompletePath + u" (folder ID " +
                UTF8Decode(ID) + u")");
      TCloudHost::Wait(WrongParent * 500, u"BoxDblChkWait");
    }
    TCustomCloudStorage* Main = GetMainDrive();
    TCriticalSectionLock L(FolderItems->LocalCS());
    Staged->SettleAll(FolderItems, [&](TCustomCloudItem* It) {
      UnicodeString ItemPath = JoinPathParts(CompletePath, It->GetFileName(), u"/");
      if (Main->StorageDB) Main->AddItemToDB(It, ItemPath, false, false);
      if (It->ItemType() == ciFolder && Recursive)
        QueueSelectedSubfolder(*this, It, ItemPath, Subfolders);
    });
    SetFolderListed(FolderItems);
    ListedFolderCount++;
    LogCloudLine(u"Read folder " + CompletePath + u": " + IntToStr(Count) + u" items, ID=" +
                 UTF8Decode(ID));
  } catch (const Exception& E) {
    GiveUpListing(FolderItems, CompletePath, E, RaiseOnException);
    return;
  }
  ListSubfoldersThenFinish(this, Subfolders, FolderItems, CompletePath, false,
                           WaitUntilAllSubfoldersComplete, Recursive, OuterEnd);
}

// ---------------------------------------------------------------------------
// Drive information and the change feed

UnicodeString TOrbBoxNetDrive::CacheFolder() {
  return ChangeCacheFolderOf(this, ChangeCacheFolder);
}

UnicodeString TOrbBoxNetDrive::CacheFileStem() {
  return CacheFolder() + u"/Box_Cache_" + MakeValidFileName(u"[" + CloudCacheID() + u"]", true);
}

UnicodeString TOrbBoxNetDrive::CacheFileName(const AnsiString& Checkpoint) {
  return CacheFileStem() + MakeValidFileName(UTF8Decode(Checkpoint), true) + u".json";
}

void TOrbBoxNetDrive::OpenCacheDatabase() {
  UnicodeString Name = u"Box";
  if (AutoReplaceCharacters) Name += u"_R";
  if (FSessionData && !FSessionData->CommonSelectionSubpath.empty())
    Name += u"_[" + FSessionData->CommonSelectionSubpath + u"]";
  EnsureStorageDBAndLoadItems(Name, u"v2", false, UnicodeString(), UnicodeString());
}

bool TOrbBoxNetDrive::IsAvailableStatus(const AnsiString& status) {
  return status != "ITEM_TRASH" && status != "deleted";
}

void TOrbBoxNetDrive::GetChanges() {
  GetChangesNeedsFolderList = false;
  GetChangesNeedsTwoPasses = false;
  JSONPartSepChar = '\r';
  JSONItemsName = u"entries";
  MergeSmallJSONCacheFiles = true;
  GetChangesParentsAreIDs = false;
  NeedInitialFullFolderScan = true;
  // An item whose new folder lies outside the tree left it.
  AvailableItemsWithUnknownParentIDMightBeMovedOutsideItems = true;
  if (FSessionData) {
    UnicodeString S = FSessionData->BaseFolder;
    if (!FSessionData->CommonSelectionSubpath.empty())
      S = JoinPathParts(S, FSessionData->CommonSelectionSubpath, u"/");
    FSessionData->CommonSelectionSubpathWithBaseFolder =
        FSessionData->CommonSelectionSubpath.empty() ? UnicodeString() : S;
  }
  FAppliedVersions.clear();
  TCustomCloudStorage::GetChanges();
  FAppliedVersions.clear();
}

bool TOrbBoxNetDrive::GetChangesFromServer(const AnsiString& startChangeId,
                                           const UnicodeString& cachefn, bool& /*CanRepeat*/) {
  std::unique_ptr<TFileStream> F;
  if (!cachefn.empty()) {
    F = CreateChangeCacheFile(this, cachefn);
    if (!F) return false;
    NotifyLog(u" Getting Changes from Box, using JSON Cache file " + cachefn);
  }
  bool Written = false;
  int32_t N = 0;
  AnsiString Position = startChangeId.empty() ? AnsiString("now") : startChangeId;
  // A position given before, or a page of events already read, leads back:
  // the feed fails, and the job lists instead.
  TListingPages Trail(this, u"Box Changes: the pages do not end");
  Trail.Page(nullptr, u"event_id", UTF8Decode(Position));
  return WriteChangePages(this, F, cachefn, Written, N, [&] {
    for (N = 1;; ++N) {
      Trail.Begin();
      CheckDriveConnected(false);
      if (FOrbProtocol)
        FOrbProtocol->NotifyFTPStatus(u"Getting Changes from Box, Part " + IntToStr(N), true);
      const UnicodeString Url = FAPIBase + u"events?stream_position=" + UTF8Decode(Position) +
                                u"&limit=" + IntToStr(EventsPageLimit);
      AnsiString Page;
      FetchChangesPageTwice([&] {
        int32_t Code = 0;
        Page = HttpsGet(Url, BearerHeaders(), Code, true, false, 0);
        TCloudHost::RaiseIfAbortingHook(u"BoxGetCh");
        if (Code / 100 != 2)
          throw EInternetError(u"HTTP Error " + IntToStr(Code) + u" (Getting Changes): " +
                               MaskCloudLogText(UTF8DecodeLenient(Page)));
        CheckJSONReceived(ExtractJSONObjectText(Page), u"Getting Changes");
      });
      const AnsiString Next = BoxDigitsAfter(Page, "\"next_stream_position\":");
      CheckError(!Next.empty(), "Box response lacks nextlink");
      FnextLink = Next;
      // A page is the last one only when it holds no event: a service may
      // cap its pages below what was asked for.
      const bool HasEvents = Page.find("\"type\":\"event\"") != AnsiString::npos &&
                             BoxDigitsAfter(Page, "\"chunk_size\":") != "0";
      if (HasEvents && F) {
        AnsiString Line = ExtractJSONObjectText(Page);
        // One page a line: the cache file's lines are split at CR and LF.
        for (char& C : Line)
          if (C == '\r' || C == '\n') C = ' ';
        Line += '\r';
        F->WriteBuffer(Line.data(), int32_t(Line.size()));
        Written = true;
      }
      if (N % 20 == 0)
        NotifyLog(u" Received " + IntToStr(N) + u" pages of changes (" +
                  IntToStr(int64_t(Page.size())) + u" Bytes).");
      if (!HasEvents) {
        NotifyLog(u"Confirmed no more changes to process.");
        break;
      }
      if (!F) break;
      Trail.Page(Page, u"entries", u"event_id", UTF8Decode(Next));
      Position = Next;
    }
  });
}

AnsiString TOrbBoxNetDrive::GetNextCheckpointFromJSONFile(const UnicodeString& CurrentFileName,
                                                          AnsiString& Contains) {
  Contains.clear();
  try {
    AnsiString Last;
    ForEachCacheFileLine(CurrentFileName, "\r\n", [&](const AnsiString& Line) {
      const AnsiString Next = BoxDigitsAfter(Line, "\"next_stream_position\":");
      if (!Next.empty()) AddCacheCheckpoint(Next, Last, Contains);
    });
    return Last;
  } catch (const Exception&) {
    return AnsiString();
  }
}

void TOrbBoxNetDrive::DetermineChangesStatus(TJSONObject* jo, bool& Reset, bool& isEnd,
                                             bool& isLastPart, bool& /*SkipThisLine*/,
                                             bool GotFromCache, AnsiString& ANewCP,
                                             int32_t changespartcounter, int32_t linecounter) {
  isEnd = false;
  isLastPart = !GotFromCache;
  ANewCP = UTF8Encode(CloudJSONText(jo, u"next_stream_position"));
  Reset = FCurrentCheckpoint.empty() && changespartcounter == 1 && linecounter == 1;
}

bool TOrbBoxNetDrive::ShouldWeProcessItemInThisPass(TJSONObject* jvo, AnsiString& status,
                                                    int32_t /*PassNum*/, TJSONArray*& parents,
                                                    UnicodeString& directparentpath) {
  if (CloudJSONText(jvo, u"type") != u"event") return false;
  status = UTF8Encode(CloudJSONText(jvo, u"event_type"));
  static const char* const Applied[] = {"ITEM_CREATE", "ITEM_UPLOAD", "ITEM_TRASH",
                                        "ITEM_MOVE",   "ITEM_COPY",   "ITEM_UNDELETE_VIA_TRASH",
                                        "ITEM_RENAME", "ITEM_MODIFY"};
  bool Known = false;
  for (const char* A : Applied)
    Known = Known || status == A;
  if (!Known) return false;
  parents = nullptr;
  TJSONObject* Source = CloudJSONObject(jvo, u"source");
  const UnicodeString Type = CloudJSONText(Source, u"type");
  if (Type != u"folder" && Type != u"file") return false;
  // Events may come twice and out of order, each with the item as it was
  // then: one older than an event already applied would undo it.
  const UnicodeString Seq = CloudJSONText(Source, u"sequence_id");
  if (!Seq.empty()) {
    const std::pair<int64_t, int64_t> V{BoxInt64(Seq), BoxInt64(CloudJSONText(Source, u"etag"))};
    const UnicodeString Key = Type + u":" + CloudJSONText(Source, u"id");
    const auto It = FAppliedVersions.find(Key);
    if (It != FAppliedVersions.end() && V < It->second) return false;
    FAppliedVersions[Key] = V;
  }
  TJSONObject* PC = CloudJSONObject(Source, u"path_collection");
  if (!PC) {
    NotifyLog(u"Item has no parent path_collection:" + jvo->ToString());
    return false;
  }
  directparentpath.clear();
  bool InTrash = false;
  TJSONArray* Chain = BoxArr(PC, u"entries");
  const int64_t Total = BoxInt64(CloudJSONText(PC, u"total_count"));
  if (Chain && Chain->Count() > 0) {
    auto* First = dynamic_cast<TJSONObject*>(Chain->Get(0));
    // The trash stands at the chain's top, in place of the account's root.
    if (First && CloudJSONText(First, u"id") == u"1") InTrash = true;
    if (Total == 1 && First &&
        ReplaceCharsFromCloudToLocal(CloudJSONText(First, u"name")) == u"Trash")
      InTrash = true;
  }
  if (InTrash) {
    if (status != "ITEM_TRASH") return false;
  } else if (Chain) {
    for (int32_t I = 1; I < Chain->Count(); ++I) {
      auto* E = dynamic_cast<TJSONObject*>(Chain->Get(I));
      if (!E) break;
      directparentpath += u"/" + ReplaceCharsFromCloudToLocal(CloudJSONText(E, u"name"));
    }
    if (directparentpath.empty()) directparentpath = u"/";
  }
  if (status == "ITEM_TRASH") {
    directparentpath.clear();
    return true;
  }
  const UnicodeString Sel =
      FSessionData ? FSessionData->CommonSelectionSubpathWithBaseFolder : UnicodeString();
  if (!Sel.empty() && !IsSameOrSubPath(directparentpath, EnsureLeadingSlash(Sel), false)) {
    if (status == "ITEM_MOVE") {
      status = "ITEM_TRASH";
      directparentpath.clear();
      return true;
    }
    return false;
  }
  return true;
}

TCustomCloudItem* TOrbBoxNetDrive::CreateItemFromJSONWithDBHandlingCustom(
    const UnicodeString& CompletePath, TCustomCloudItems* FolderItems, TJSONObject* jo,
    UnicodeString& AnItemCompletePath, const AnsiString& status) {
  TJSONObject* Source = CloudJSONObject(jo, u"source");
  if (!Source) return nullptr;
  const UnicodeString Name = ReplaceCharsFromCloudToLocal(CloudJSONText(Source, u"name"));
  const bool IsFolder = CloudJSONText(Source, u"type") == u"folder";
  const bool Deleted = status == "ITEM_TRASH" || status == "deleted";
  const bool Copy = status == "ITEM_COPY";
  const UnicodeString ID = CloudJSONText(Source, u"id");
  LogCloudLine(u"Processing " + UTF8Decode(status) + u" item with ID " + ID + u" name " + Name +
               u" in " + CompletePath);
  return CreateItemFromJSONWithDBHandling(CompletePath, FolderItems, Source, AnItemCompletePath,
                                          Name, ID, IsFolder, Deleted, !Deleted, Copy);
}

void TOrbBoxNetDrive::GetDriveInfo(bool& Recursive) {
  try {
    CheckError(!GetToken_Access().empty(), "Token_Access is Empty ");
    GetBaseFolderId();
    const UnicodeString BasePath = u"/" + FSessionData->BaseFolder;
    const bool FeedAllowed =
        !NoChangeFeed && !ThreadCloudCacheNotAllowed && bool(TCloudCacheDBHooks::Open);
    if (!GetBaseFolderItem(this) || GetBaseFolderItem(this) == GetRootItem()) ClearDrive(true);
    if (FeedAllowed && Recursive) {
      const TFeedFromCheckpoint Feed = ApplyChangeFeedFromCheckpoint();
      if (Feed == TFeedFromCheckpoint::Applied) {
        GetChangesUsed = true;
        return;
      }
      if (Feed == TFeedFromCheckpoint::FellBack)
        NotifyLog(u"Getting full listing due to \"FallbackToFolderListing\"");
      // The stream's position comes before the listing: whatever changes
      // while the listing runs is read from the feed next time.
      bool CanRepeat = false;
      GetChangesFromServer("now", UnicodeString(), CanRepeat);
      const AnsiString Start = FnextLink;
      CheckError(!Start.empty(), "Box response lacks nextlink");
      GetChangesUsed = false;
      ListedFolderCount = 0;
      LastFolderLoggedAt = NowUniversal();
      ListAndStoreFromCheckpoint(BasePath, Start);
      return;
    }
    NotifyLog(u"Getting full folder listing (not changes based), Recursive=" +
              UnicodeString(Recursive ? u"TRUE" : u"FALSE"));
    GetChangesUsed = false;
    ClearDrive(true);
    ListedFolderCount = 0;
    LastFolderLoggedAt = NowUniversal();
    GetFolderInfo(GetBaseFolderItems(this), FSessionData->FBaseFolderId, BasePath, Recursive, true,
                  true);
  } catch (const Exception& E) {
    NotifyLog(u" Exception in TOrbBoxNetDrive.GetDriveInfo:" + MaskCloudLogText(E.Message()));
    LogException(u"GetDriveInfo", E);
    throw;
  }
}
