#include <memory>
#include <vector>

#include "CloudJSONRead.h"
#include "BasicsPaths.h"
#include "Classes.h"
#include "CloudItems.h"
#include "CloudItemDescription.h"
#include "CloudListing.h"
#include "CloudPaths.h"
#include "CloudSession.h"
#include "ExternalProtocolBase.h"
#include "OneDriveText.h"
#include "OrbOneDriveNew.h"
#include "OrbProtocol.h"
#include "QVJSON.h"
#include "QVUtilsDates.h"
#include "SyncProtocolSharedTypes.h"

namespace {

bool OdAuthRetryMessage(const UnicodeString& M) {
  const UnicodeString U = UpperCase(M);
  return U.find(u"UNAUTHORIZED") != UnicodeString::npos ||
         U.find(u"INVALID") != UnicodeString::npos || U.find(u"EXPIRED") != UnicodeString::npos ||
         U.find(u" 401") != UnicodeString::npos;
}

} // namespace

void ApplyOneDriveDescription(TCustomCloudItem* Item, const UnicodeString& Description,
                              const UnicodeString& Sha1) {
  const auto Has = [&](const char16_t* M) { return Description.find(M) != UnicodeString::npos; };
  const auto Prove = [&](const UnicodeString& SizeText) {
    const int64_t N = CloudDescriptionSize(SizeText);
    if (N >= 0) Item->SetSize(N);
  };
  const UnicodeString Name = Item->GetFileName();
  if (Has(u"Mod=") && Has(u",Size=")) {
    // "Mod=" + the time to the second + ",Size=" + the size.
    if (Description.size() > 30 && Description.compare(0, 4, u"Mod=") == 0 &&
        Description.compare(24, 6, u",Size=") == 0 &&
        Description.substr(4, 20) == DateTimeToISOText(Item->ModifiedDate()))
      Prove(Description.substr(30));
    return;
  }
  if (Has(u"SHA1=") && Has(u",Size=")) {
    // "SHA1=" + 40 hexadecimal digits + ",Size=" + the size.
    if (Description.size() > 51 && Description.compare(0, 5, u"SHA1=") == 0 &&
        Description.compare(45, 6, u",Size=") == 0) {
      if (!Sha1.empty() && UpperCase(Description.substr(5, 40)) == UpperCase(Sha1))
        Prove(Description.substr(51));
      else
        LogCloudLine(u"sha1 hash mismatch, ignoring description: " + Description + u" for " + Name);
    }
    return;
  }
  if (Description.compare(0, 3, u"id=") == 0) {
    const UnicodeString Ext = UpperCase(
        Name.rfind(u'.') == UnicodeString::npos ? UnicodeString() : Name.substr(Name.rfind(u'.')));
    const bool Media =
        Ext == u".JPG" || Ext == u".PNG" || Ext == u".GIF" || Ext == u".DOCX" || Ext == u".PDF";
    TryGetModifiedDateFromDescription(Item, Description, false, Media, Media, Name, 180, true);
  }
}

void TOrbOneDriveNew::AssignItem(TCustomCloudItem* Item, TJSONObject* O) {
  Item->SetFileName(CloudJSONText(O, u"name"));
  Item->SetFileID(CloudJSONText(O, u"id"));
  const UnicodeString SizeText = CloudJSONText(O, u"size");
  CheckError(SizeText.empty() || SizeText[0] != u'-',
             u"Negative size of " + CloudJSONText(O, u"name"));
  Item->SetSize(int64_t(StrToInt64T(SizeText)));
  Item->SetItemType(O->GetValue(u"folder") ? ciFolder : ciFile);
  TJSONObject* Fs = CloudJSONObject(O, u"fileSystemInfo");
  UnicodeString Mod = CloudJSONText(Fs, u"lastModifiedDateTime");
  UnicodeString Cre = CloudJSONText(Fs, u"createdDateTime");
  if (Mod.empty()) {
    Mod = CloudJSONText(O, u"lastModifiedDateTime");
    Cre = CloudJSONText(O, u"createdDateTime");
  }
  if (!Mod.empty()) Item->SetModifiedDate(IsoToDateTimeUTC(Mod));
  if (!Cre.empty()) Item->SetCreationDate(IsoToDateTimeUTC(Cre));
  // The listed size counts as it is: marked approximate, a file whose size
  // changed but whose time did not would never be copied again.
  uint32_t F = Item->Flags() & ~(cifOnlineOnlyPackage | cifSizeApproximate);
  if (CloudJSONText(CloudJSONObject(O, u"package"), u"type") == u"oneNote")
    F |= cifOnlineOnlyPackage;
  Item->SetFlags(F);
  // The service's content hash, kept for checking downloads.
  TJSONObject* Hashes = CloudJSONObject(CloudJSONObject(O, u"file"), u"hashes");
  Item->Setmd5Checksum(UTF8Encode(CloudJSONText(Hashes, u"quickXorHash")));
  const UnicodeString Description = CloudJSONText(O, u"description");
  if (Item->ItemType() == ciFile && !Description.empty())
    ApplyOneDriveDescription(Item, Description, CloudJSONText(Hashes, u"sha1Hash"));
}

// ---------------------------------------------------------------------------
// Folders

UnicodeString TOrbOneDriveNew::FindChildFolder(const UnicodeString& FolderID,
                                               const UnicodeString& Name) {
  UnicodeString Url = DriveURL + u"/items/" + FolderID + u"/children?$top=" +
                      IntToStr(ListPageSize) + u"&$select=id,name,folder";
  TListingPages Trail(this, u"OneDrive: the pages of a folder do not end");
  while (!Url.empty()) {
    Trail.Begin();
    int32_t Code = 0;
    const AnsiString Reply = HttpsGet(Url, AuthHeaders(), Code, true, false, 0);
    CheckHTTPSuccess(Code, "OneDrive folder listing", Reply);
    std::unique_ptr<TJSONObject> O(CloudParseJSONObject(Reply));
    CheckError(O != nullptr, "jv = Nil");
    auto* A = dynamic_cast<TJSONArray*>(O->GetValue(u"value"));
    CheckError(A != nullptr, "OneDrive folder listing without value");
    for (int32_t I = 0; I < A->Count(); ++I) {
      auto* E = dynamic_cast<TJSONObject*>(A->Get(I));
      if (E && E->GetValue(u"folder") && CompareItemName(CloudJSONText(E, u"name"), Name))
        return CloudJSONText(E, u"id");
    }
    Url = CloudJSONText(O.get(), u"@odata.nextLink");
    CheckError(Url.empty() || SameOriginAsDrive(Url), "OneDrive: a next page on another host");
    Trail.Page(A, u"id", Url);
  }
  return UnicodeString();
}

UnicodeString TOrbOneDriveNew::FindCreateRemoteFolderId(const UnicodeString& FolderID,
                                                        const UnicodeString& Path) {
  return WithFailureLogged(u"FindCreateRemoteFolderId", [&] {
    EnsureAPIBase();
    CheckError(!GetToken_Access().empty(), "Token_Access is Empty ");
    UnicodeString Seg, Rest;
    if (!SplitFirstFolder(Path, Seg, Rest)) return FolderID;
    UnicodeString ID = FindChildFolder(FolderID, Seg);
    if (ID.empty()) {
      CheckOneDriveFileNameValid(Seg);
      int32_t Status = 0;
      AnsiString Reply;
      DuzHttpsPut(DriveURL + u"/items/" + FolderID + u"/children", AuthHeaders(),
                  "{\"name\":\"" + JSONEscapeUTF8(Seg) +
                      "\",\"folder\":{},\"@name.conflictBehavior\":\"fail\"}",
                  cbhcPost, Status, nullptr, nullptr, nullptr, {409}, "application/json", false,
                  nullptr, false, false, "", true, &Reply, 80, nullptr, nullptr);
      if (Status == 409) {
        ID = FindChildFolder(FolderID, Seg);
      } else {
        CheckError(Status == 201 || Status == 200,
                   u"CreateFolder error:" + MaskCloudLogText(UTF8DecodeLenient(Reply)));
        std::unique_ptr<TJSONObject> O(CloudParseJSONObject(Reply));
        ID = CloudJSONText(O.get(), u"id");
      }
      CheckError(!ID.empty(), "Folder ID is empty");
    }
    return Rest.empty() ? ID : FindCreateRemoteFolderId(ID, Rest);
  });
}

TCustomCloudItem* TOrbOneDriveNew::CreateFolder(TCustomCloudItem* ci,
                                                const UnicodeString& FolderName) {
  AnsiString Reply;
  try {
    CheckOneDriveFileNameValid(FolderName);
    EnsureAPIBase();
    if (ci && ci->ItemType() != ciFolder) return nullptr;
    const UnicodeString ParentID =
        ci ? ci->GetFileID()
           : (FSessionData ? UTF8Decode(FSessionData->FBaseFolderId) : UnicodeString());
    CheckError(!ParentID.empty(), "CreateFolder: the parent folder has no ID");
    int32_t Status = 0;
    DuzHttpsPut(DriveURL + u"/items/" + ParentID + u"/children", AuthHeaders(),
                "{\"name\":\"" + JSONEscapeUTF8(FolderName) +
                    "\",\"folder\":{},\"@name.conflictBehavior\":\"fail\"}",
                cbhcPost, Status, nullptr, nullptr, nullptr, {409}, "application/json", false,
                nullptr, false, false, "", true, &Reply, 80, nullptr, nullptr);
    CheckError(Status == 201 || Status == 409,
               u"CreateFolder error:" + MaskCloudLogText(UTF8DecodeLenient(Reply)));
    UnicodeString ID;
    if (Status == 201) {
      std::unique_ptr<TJSONObject> O(CloudParseJSONObject(Reply));
      CheckError(O != nullptr, "jv = Nil. CreateFolder");
      ID = CloudJSONText(O.get(), u"id");
    } else {
      // There already (another job, or a case variant the service holds).
      ID = FindChildFolder(ParentID, FolderName);
      // Taken by an item that is no folder: a repeat cannot cure that.
      if (ID.empty())
        throw EQVFTPErrorDoNotRetry(u"OneDrive refuses the folder " + FolderName +
                                    u": an item that is no folder holds the name (" +
                                    MaskCloudLogText(UTF8DecodeLenient(Reply)) + u")");
    }
    CheckError(!ID.empty(), u"Folder ID is empty for created folder \"" + FolderName +
                                u"\". resdat:" + MaskCloudLogText(UTF8DecodeLenient(Reply)));
    return AddMadeFolderItem(this, ci, FolderName, ID);
  } catch (const Exception& E) {
    LogCloudLine(u" TOrbOneDriveNew.CreateFolder:" + MaskCloudLogText(E.Message()) + u" (" +
                 E.ClassName() + u")\r\n" + MaskCloudLogText(UTF8DecodeLenient(Reply)));
    if (Reply.find("request_parameter_invalid") != AnsiString::npos)
      throw EQVFTPErrorDoNotRetry(MaskCloudLogText(UTF8DecodeLenient(Reply)));
    throw;
  }
}

// ---------------------------------------------------------------------------
// Listing

void TOrbOneDriveNew::GetFolderInfo(TCustomCloudItems* FolderItems, const UTF8String& FolderId,
                                    const UnicodeString& CompletePath, bool Recursive,
                                    bool RaiseOnException, bool WaitUntilAllSubfoldersComplete) {
  TOuterListingGuard OuterEnd(this, WaitUntilAllSubfoldersComplete);
  std::vector<TCustomCloudItem*> Subfolders;
  try {
    EnsureAPIBase();
    ReportFolderScanningStatus(u"Cloud", CompletePath, 0);
    CheckFolderToList(FolderItems, FolderId, CompletePath);
    // Each page's items staged as it comes: a listing that fails half way
    // changes nothing.
    TStagedListing Staged(this);
    UnicodeString Url =
        DriveURL + u"/items/" + UTF8Decode(FolderId) + u"/children?$top=" + IntToStr(ListPageSize);
    TListingPages Trail(this, u"Error scanning " + CompletePath + u": the pages do not end");
    for (int32_t Page = 0; !Url.empty(); ++Page) {
      Trail.Begin();
      AnsiString Reply;
      for (int32_t Attempt = 1;; ++Attempt) {
        TCloudHost::RaiseIfAbortingHook(u"GetFolderInfo");
        CheckDriveConnected(Attempt > 1);
        try {
          int32_t Code = 0;
          // A refused token comes back at once: this loop refreshes it.
          Reply = HttpsGet(Url, AuthHeaders(), Code, true, false, 401);
          CheckHTTPSuccess(Code, "OneDrive folder listing", Reply);
          break;
        } catch (const EQVFTPCanceled&) {
          throw;
        } catch (const Exception& E) {
          if (Attempt >= 5 || !OdAuthRetryMessage(E.Message())) throw;
          // Waits of 1, 2, 3 ... steps, each broken up so that a stop ends it.
          for (int32_t Step = 0; Step < 10 * Attempt; ++Step) {
            TCloudHost::RaiseIfAbortingHook(u"ODN.GFI.RetryWait");
            TCloudHost::Wait(ListRetryStepMs / 10, u"ODN.GFI.RetryWait");
          }
        }
      }
      if (EnsureThreadProtocolLog())
        LogCloudLine(u"FOLDER LISTING FOR " + CompletePath + u" (page " + IntToStr(Page + 1) +
                     u", " + IntToStr(int64_t(Reply.size())) + u" bytes)");
      std::unique_ptr<TJSONObject> O(CloudParseJSONObject(Reply));
      CheckError(O != nullptr, "jv = Nil");
      CheckError(dynamic_cast<TJSONArray*>(O->GetValue(u"value")) != nullptr,
                 "OneDrive folder listing without value");
      Url = CloudJSONText(O.get(), u"@odata.nextLink");
      // The bearer token goes only to the drive's own host.
      CheckError(Url.empty() || SameOriginAsDrive(Url), "OneDrive: a next page on another host");
      auto* A = dynamic_cast<TJSONArray*>(O->GetValue(u"value"));
      Trail.Page(A, u"id", Url);
      for (int32_t I = 0; I < A->Count(); ++I) {
        auto* E = dynamic_cast<TJSONObject*>(A->Get(I));
        if (!E || CloudJSONText(E, u"id").empty()) continue;
        if (PassOverUnusableName(CloudJSONText(E, u"name"), CloudJSONText(E, u"id"), CompletePath))
          continue;
        AssignItem(Staged.Add(), E);
      }
    }
    TCriticalSectionLock L(FolderItems->LocalCS());
    // Taking an item puts it into the drive's ID index.
    Staged.SettleAll(FolderItems, [&](TCustomCloudItem* It) {
      if (It->ItemType() == ciFolder && Recursive) {
        QueueSelectedSubfolder(*this, It, JoinPathParts(CompletePath, It->GetFileName(), u"/"),
                               Subfolders);
      }
    });
    SetFolderListed(FolderItems);
    ListedFolderCount++;
  } catch (const Exception& E) {
    LogCloudLine(u"ODGetFIEX:" + CloudExceptionText(E));
    LogException(u"GetFolderInfo", E);
    EndFailedListing(FolderItems, CompletePath, E, RaiseOnException, true);
    return;
  }
  ListSubfoldersThenFinish(this, Subfolders, FolderItems, CompletePath, false,
                           WaitUntilAllSubfoldersComplete, Recursive, OuterEnd);
}

void TOrbOneDriveNew::GetDriveInfo(bool& Recursive) {
  WithFailureLogged(u"GetDriveInfo", [&] {
    CheckError(FSessionData != nullptr, "SessionData=nil in TOrbOneDriveNew.GetDriveInfo");
    EnsureAPIBase();
    if (FSessionData->FRootFolderId.empty()) {
      int32_t Code = 0;
      const AnsiString Reply = HttpsGet(DriveURL + u"/root", AuthHeaders(), Code, true, false, 0);
      CheckHTTPSuccess(Code, "OneDrive root folder", Reply);
      std::unique_ptr<TJSONObject> O(CloudParseJSONObject(Reply));
      CheckError(O != nullptr, "jv = Nil");
      const UnicodeString Root = CloudJSONText(O.get(), u"id");
      CheckError(!Root.empty(), "Root Id is empty");
      FSessionData->SetRootFolderId(UTF8Encode(Root));
    }
    if (FSessionData->BaseFolder.empty())
      FSessionData->SetBaseFolderId(FSessionData->FRootFolderId);
    else
      FSessionData->SetBaseFolderId(UTF8Encode(FindCreateRemoteFolderId(
          UTF8Decode(FSessionData->FRootFolderId), FSessionData->BaseFolder)));
    CheckError(!FSessionData->FBaseFolderId.empty(), "BaseFolderId is Empty ");
    ListFromBaseAfresh(Recursive);
  });
}
