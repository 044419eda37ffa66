#include <memory>
#include <vector>

#include "BasicsPaths.h"
#include "Classes.h"
#include "CloudHost.h"
#include "CloudItems.h"
#include "CloudListing.h"
#include "CloudPaths.h"
#include "CloudSession.h"
#include "ExternalProtocolBase.h"
#include "IEDIXML.h"
#include "OrbSugarSyncDrive.h"

namespace {

UnicodeString SsWithQuery(const UnicodeString& Url, const UnicodeString& Query) {
  return Url + (Url.find(u'?') == UnicodeString::npos ? u"?" : u"&") + Query;
}

// Origin and path-with-query of a URL.
void SsSplitUrl(const UnicodeString& Url, UnicodeString& Origin, UnicodeString& Resource) {
  const size_t S = Url.find(u"://");
  const size_t E = S == UnicodeString::npos ? UnicodeString::npos : Url.find(u'/', S + 3);
  Origin = E == UnicodeString::npos ? Url : Url.substr(0, E);
  Resource = E == UnicodeString::npos ? UnicodeString(u"/") : Url.substr(E);
}

} // namespace

void TOrbSugarSyncDrive::ReadContents(const UnicodeString& ContentsUrl,
                                      std::vector<IXMLDomNode*>& Into,
                                      std::vector<std::unique_ptr<IXMLDomDocument>>& Docs) {
  int64_t Start = 0;
  TListingPages Trail(this, u"SugarSync: the pages of a folder do not end");
  for (;;) {
    Trail.Begin();
    TCloudHost::RaiseIfAbortingHook(u"SugarSync.ReadContents");
    const AnsiString Reply = GetXml(
        SsWithQuery(ContentsUrl, u"start=" + IntToStr(Start) + u"&max=" + IntToStr(PageSize)),
        "folder contents");
    Docs.push_back(std::make_unique<IXMLDomDocument>());
    IXMLDomNode* Root = ParseReply(Reply, "collectionContents", *Docs.back(), "folder contents");
    int32_t N = 0;
    for (int32_t I = 0; Root->childNodes() && I < Root->childNodes()->Count(); ++I) {
      Into.push_back(Root->childNodes()->GetNode(I));
      ++N;
    }
    // The service says on every page whether more is coming: a page that
    // does not may be a part of the folder.
    const AnsiString More = Root->getAttribute("hasMore");
    if (More != "true" && More != "false") RaisePartialListing(u"SugarSync", u"no hasMore");
    if (More == "false") return;
    // The next page starts after the last entry this one gave; a page that
    // gives none would ask the same page again.
    const int64_t End = StrToInt64Def(UTF8DecodeLenient(Root->getAttribute("end")), -1);
    CheckError(N > 0 && End >= Start, "SugarSync: a page of a folder without entries");
    Start = End + 1;
  }
}

bool TOrbSugarSyncDrive::FillItem(TCustomCloudItem* It, IXMLDomNode* N) {
  CheckError(N != nullptr, "XMLNode = Nil");
  IXMLDomNode* Name = Child(N, "displayName");
  CheckError(Name != nullptr, "subnode 'displayName' not found");
  IXMLDomNode* Ref = Child(N, "ref");
  CheckError(Ref != nullptr, "subnode 'ref' not found");
  It->SetFileNameUTF8(Name->Value());
  It->SetFileID(Trim(UTF8DecodeLenient(Ref->Value())));
  if (N->Name() == "file") {
    It->SetItemType(ciFile);
    const UnicodeString Size = Text(N, "size");
    CheckError(Child(N, "size") != nullptr, "subnode 'size' not found");
    const int64_t S = StrToInt64Def(Size, -1);
    CheckError(S >= 0, u"SugarSync: no size of " + It->GetFileName() + u": " + Size);
    It->SetSize(S);
    const UnicodeString Mod = Text(N, "lastModified");
    CheckError(!Mod.empty(), "subnode 'lastModified' not found");
    It->SetModifiedDate(IsoToDateTimeUTC(Mod));
    CheckError(Child(N, "fileData") != nullptr, "subnode 'fileData' not found");
  } else if (N->Name() == "collection") {
    It->SetItemType(ciFolder);
    CheckError(Child(N, "contents") != nullptr, "subnode 'contents' not found");
  }
  return true;
}

void TOrbSugarSyncDrive::GetFolderInfo(TCustomCloudItems* FolderItems, const UTF8String& FolderId,
                                       const UnicodeString& CompletePath, bool Recursive,
                                       bool RaiseOnException, bool WaitUntilAllSubfoldersComplete) {
  ListFolderByID(
      this, FolderItems, FolderId, CompletePath, Recursive, WaitUntilAllSubfoldersComplete,
      [&](std::vector<TCustomCloudItem*>& Subfolders) {
        ReportFolderScanningStatus(u"SugarSync", CompletePath, 0);
        // Every page first: a listing that fails half way changes nothing.
        std::vector<IXMLDomNode*> Entries;
        std::vector<std::unique_ptr<IXMLDomDocument>> Docs;
        ReadContents(UTF8Decode(FolderId) + u"/contents", Entries, Docs);
        if (EnsureThreadProtocolLog())
          LogCloudLine(u"FOLDER LISTING FOR " + CompletePath + u": " +
                       IntToStr(int64_t(Entries.size())) + u" entries");
        std::vector<UnicodeString> DuplicateLines;
        std::vector<std::pair<UnicodeString, UnicodeString>> DuplicateFolders;
        std::vector<UTF8String> ToDelete;
        {
          TCriticalSectionLock L(FolderItems->LocalCS());
          FolderItems->Clear();
          for (IXMLDomNode* E : Entries) {
            const bool IsFile = E->Name() == "file";
            if (!IsFile && E->Name() != "collection") continue;
            // An entry whose data never arrived is no file yet.
            if (IsFile && !Child(E, "fileData")) continue;
            std::unique_ptr<TCustomCloudItem> New(CreateCloudItem(nullptr));
            FillItem(New.get(), E);
            const UnicodeString Path = JoinPathParts(CompletePath, New->GetFileName(), u"/");
            TCustomCloudItem* Same = nullptr;
            for (TCustomCloudItem* X : FolderItems->List())
              if (X && X->ItemType() == New->ItemType() && X->NameView() == New->NameView()) {
                Same = X;
                break;
              }
            if (Same && !IsFile) {
              // The service allows two folders of one name; the first listed
              // stands for the name. The other is checked below: an empty one
              // loses nothing, one with contents fails the listing.
              DuplicateFolders.push_back({Path, New->GetFileID()});
              continue;
            }
            if (Same) {
              // Two files of one name: the newer stands for the name (the later
              // listed of equal times); the other's ref goes with it, so that a
              // replacing upload removes both.
              const bool NewWins = New->ModifiedDate() >= Same->ModifiedDate();
              const UnicodeString Loser = NewWins ? Same->GetFileID() : New->GetFileID();
              if (DeleteDuplicates) {
                DuplicateLines.push_back(u"Deleting duplicate file " + Path);
                ToDelete.push_back(UTF8Encode(Loser));
              } else {
                Same->MakeAdditionalIDs();
                Same->AdditionalIDs()->Add(Loser);
              }
              if (NewWins) {
                Same->SetFileID(New->GetFileID());
                Same->SetSize(New->Size());
                Same->SetModifiedDate(New->ModifiedDate());
              }
              continue;
            }
            TCustomCloudItem* It = FolderItems->Add();
            It->SetFileNameUTF8(New->NameView());
            It->SetFileID(New->GetFileID());
            It->SetItemType(New->ItemType());
            It->SetSize(New->Size());
            It->SetModifiedDate(New->ModifiedDate());
            AddToIndex(GetMainDrive(), It);
            if (It->ItemType() == ciFolder) {
              if (!It->Folder()) It->AllocateFolder(this);
              if (Recursive) {
                if (HostSelectsFolder(*this, Path)) Subfolders.push_back(It);
              }
            }
          }
          SetFolderListed(FolderItems);
        }
        for (const auto& [Path, Ref] : DuplicateFolders) {
          std::vector<IXMLDomNode*> Held;
          std::vector<std::unique_ptr<IXMLDomDocument>> HeldDocs;
          ReadContents(Ref + u"/contents", Held, HeldDocs);
          if (!Held.empty())
            throw EInternetError(u"SugarSync holds two folders named " + Path +
                                 u"; the second is not empty (" + Ref +
                                 u"): rename one of them on the service");
          DuplicateLines.push_back(u"An empty second folder " + Path + u" is left out");
        }
        ListedFolderCount++;
        for (const UnicodeString& Line : DuplicateLines)
          NotifyLog(Line);
        for (const UTF8String& Ref : ToDelete) {
          try {
            DeleteFile(Ref, FolderId, false, false, false);
          } catch (const EQVFTPCanceled&) {
            throw;
          } catch (const Exception& E) {
            NotifyLog(u"Exception deleting duplicate file " + UTF8Decode(Ref) + u": " +
                      CloudExceptionText(E));
          }
        }
      },
      [&](const Exception& E) {
        if (EnsureThreadProtocolLog())
          LogCloudLine(u"TOrbSugarSyncDrive.GetFolderInfo: " + CloudExceptionText(E));
        EndFailedListing(FolderItems, CompletePath, E, RaiseOnException, true);
      });
}

void TOrbSugarSyncDrive::GetDriveInfo(bool& Recursive) {
  try {
    CheckError(FSessionData != nullptr, "SessionData=nil in TOrbSugarSyncDrive.GetDriveInfo");
    CheckError(!GetToken_Access().empty(), "Token_Access is Empty ");
    if (SyncFoldersUrl().empty()) TestTokens();
    const UnicodeString SyncFolders = SyncFoldersUrl();
    CheckError(!SyncFolders.empty(), "SugarSync: the user resource names no sync folders");
    ClearDrive(true);
    ListedFolderCount = 0;
    if (FSessionData->StorageContainer.empty()) FSessionData->StorageContainer = u"My SugarSync";
    IXMLDomDocument Doc;
    IXMLDomNode* Root =
        ParseReply(GetXml(SyncFolders, "sync folders"), "collectionContents", Doc, "sync folders");
    UnicodeString RootContents, Fallback;
    for (int32_t I = 0; Root->childNodes() && I < Root->childNodes()->Count(); ++I) {
      IXMLDomNode* N = Root->childNodes()->GetNode(I);
      if (N->getAttribute("type") != "syncFolder") continue;
      CheckError(Child(N, "displayName") != nullptr, "bad XML stucture");
      const UnicodeString Name = Text(N, "displayName");
      if (LowerCase(Name) == u"my sugarsync") {
        CheckError(Child(N, "contents") != nullptr, "bad XML stucture");
        Fallback = Text(N, "contents");
      }
      if (CompareItemName(Name, FSessionData->StorageContainer)) {
        CheckError(Child(N, "contents") != nullptr, "bad XML stucture");
        RootContents = Text(N, "contents");
        break;
      }
    }
    if (RootContents.empty()) RootContents = Fallback;
    CheckError(!RootContents.empty(),
               "root container not found in sugarsync. You have to manually create it");
    FSessionData->SetRootFolderId(UTF8Encode(RootContents));
    const size_t C = RootContents.find(u"/contents");
    UnicodeString Base = Trim(C == UnicodeString::npos ? RootContents : RootContents.substr(0, C));
    if (!FSessionData->BaseFolder.empty())
      Base = FindCreateRemoteFolderId(Base, FSessionData->BaseFolder);
    CheckError(!Base.empty(), "BaseFolderId is Empty ");
    FSessionData->SetBaseFolderId(UTF8Encode(Base));
    GetFolderInfo(GetBaseFolderItems(this), UTF8Encode(Base), u"/" + FSessionData->BaseFolder,
                  Recursive, true, Recursive);
  } catch (const Exception& E) {
    if (EnsureThreadProtocolLog())
      LogCloudLine(u"Exception in TOrbSugarSyncDrive.GetDriveInfo: " + CloudExceptionText(E));
    throw;
  }
}

UnicodeString TOrbSugarSyncDrive::FindCreateRemoteFolderId(const UnicodeString& ParentUrl,
                                                           const UnicodeString& Path) {
  try {
    CheckError(!GetToken_Access().empty(), "Token_Access is Empty ");
    UnicodeString Seg, Rest;
    if (!SplitFirstFolder(Path, Seg, Rest)) return ParentUrl;
    std::vector<IXMLDomNode*> Entries;
    std::vector<std::unique_ptr<IXMLDomDocument>> Docs;
    ReadContents(ParentUrl + u"/contents?type=folder", Entries, Docs);
    UnicodeString Found;
    for (IXMLDomNode* E : Entries)
      if (E->Name() == "collection" && CompareItemName(Text(E, "displayName"), Seg)) {
        Found = Text(E, "ref");
        break;
      }
    if (Found.empty()) {
      Found = CreateFolderByParenUrl(ParentUrl, Seg);
      CheckError(!Found.empty(), "CreateFolderId folder not created");
    }
    return Rest.empty() ? Found : FindCreateRemoteFolderId(Found, Rest);
  } catch (const Exception& E) {
    if (EnsureThreadProtocolLog())
      LogCloudLine(u"Exception in TOrbSugarSyncDrive.FindCreateRemoteFolderId: " +
                   CloudExceptionText(E));
    throw;
  }
}

UnicodeString TOrbSugarSyncDrive::CreateFolderByParenUrl(const UnicodeString& PrentFolderUrl,
                                                         const UnicodeString& FolderName) {
  return WithFailureLogged(u"CreateFolderByParenUrl", [&] {
    CheckError(!PrentFolderUrl.empty(), "PrentFolderUrl is empty");
    AnsiString Reply, Headers;
    const int32_t Code =
        SendXml(cbhcPost, PrentFolderUrl,
                "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><folder><displayName>" +
                    SugarSyncXMLEscape(UTF8Encode(FolderName)) + "</displayName></folder>",
                Reply, Headers, true);
    CheckError(Code == 200 || Code == 201,
               "POST request unsuccessful:" + MaskCloudLogTextAnsi(Headers));
    const UnicodeString Ref = Trim(UTF8DecodeLenient(SugarSyncHeaderValue(Headers, "Location:")));
    if (!Ref.empty()) CheckServiceUrl(Ref);
    return Ref;
  });
}

TStringList* TOrbSugarSyncDrive::GetContainerList() {
  delete Containers;
  Containers = new TStringList;
  if (SyncFoldersUrl().empty()) TestTokens();
  const UnicodeString SyncFolders = SyncFoldersUrl();
  IXMLDomDocument Doc;
  IXMLDomNode* Root =
      ParseReply(GetXml(SyncFolders, "sync folders"), "collectionContents", Doc, "sync folders");
  for (int32_t I = 0; Root->childNodes() && I < Root->childNodes()->Count(); ++I) {
    IXMLDomNode* N = Root->childNodes()->GetNode(I);
    if (N->getAttribute("type") != "syncFolder") continue;
    CheckError(Child(N, "displayName") != nullptr, "bad XML stucture");
    Containers->Add(Text(N, "displayName"));
  }
  return Containers;
}

bool TOrbSugarSyncDrive::Delete(TCustomCloudItem* ci, const UnicodeString& /*FullPath*/,
                                bool Recycle) {
  return WithFailureLogged(u"Delete", [&] {
    CheckError(ci != nullptr, "ci = Nil");
    DeleteFile(ci->FileIDUTF8(), UTF8String(), Recycle, false, false);
    return true;
  });
}

void TOrbSugarSyncDrive::DeleteFile(const UTF8String& FileId, const UTF8String& ParentId,
                                    bool Recycle, bool FailIfNotExist, bool MultiParent) {
  (void)ParentId, (void)Recycle, (void)FailIfNotExist, (void)MultiParent;
  WithFailureLogged(u"DeleteFile", [&] {
    const UnicodeString Url = UTF8Decode(FileId);
    CheckError(!Url.empty(), "url Link is empty for:" + AnsiString(FileId));
    CheckServiceUrl(Url);
    UnicodeString Origin, Resource;
    SsSplitUrl(Url, Origin, Resource);
    int32_t Code = 0;
    for (int32_t Attempt = 1;; ++Attempt) {
      AnsiString Reply;
      try {
        Code = HttpsDelete(Origin, Resource, AuthHeaders(false), "", Reply, true, false, "");
      } catch (const EQVFTPCanceled&) {
        throw;
      } catch (const Exception& E) {
        if (Attempt > 1 || (E.Message().find(u"Unauthorized") == UnicodeString::npos &&
                            E.Message().find(u"401") == UnicodeString::npos))
          throw;
        // The access token ran out: renewed once, then asked again.
        CheckDriveConnected(true);
        continue;
      }
      break;
    }
    CheckError(Code == 204, "DELETE request unsuccessful: HTTP " + IntToStrAnsi(Code));
  });
}
