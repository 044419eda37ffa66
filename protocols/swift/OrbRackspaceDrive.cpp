#include "OrbRackspaceDrive.h"

#include <cstring>

#include "Classes.h"
#include "CloudHost.h"
#include "CloudSession.h"
#include "HttpEngine.h"
#include "QVGlobal.h"
#include "QVNiftyClasses.h"
#include "SwiftXml.h"

namespace {

// Leaves the token's modify section at the end of a scope.
struct TModifyGuard {
  TResourceProtector* P = nullptr;
  ~TModifyGuard() {
    if (P) P->LeaveModify();
  }
};

std::string AfterLastSlash(const std::string& S) {
  const size_t P = S.rfind('/');
  return P == std::string::npos ? S : S.substr(P + 1);
}

} // namespace

TOrbRackspaceDrive::TOrbRackspaceDrive(TCloudProtocolLink* AOwner, TCustomCloudStorage* AMainDrive)
    : TSwiftDriveBase(AOwner, AMainDrive) {}

void TOrbRackspaceDrive::SetSessionData(TSessionData* SessionData) {
  TSwiftDriveBase::SetSessionData(SessionData);
  if (SessionData) FContainer = UTF8Encode(SessionData->StorageContainer);
}

bool TOrbRackspaceDrive::RefreshAccess(bool /*Force*/, bool& /*NeedToReauthenticate*/) {
  return Guarded(u"TOrbRackspaceDrive.RefreshAccess:", [&] {
    LogCloudLine(u"AUTH GET:");
    const std::string User = UTF8Encode(GetAppKey());
    const std::string Key = UTF8Encode(GetAppSecret());
    if (Trim(GetAppKey()).empty())
      throw RackspaceException(u"AppKey Rackspace Public Key  is empty");
    if (Trim(GetAppSecret()).empty())
      throw RackspaceException(u"AppSecret Rackspace API Key is empty");
    TResourceProtector* P = FSessionData ? FSessionData->TokenProtector : nullptr;
    const UnicodeString Before = GetToken_Access();
    if (P && !P->TryEnterModify()) {
      // Another connection of the job authenticates now: its token is taken.
      P->WaitUntilModifyComplete(60);
      LoadTokens();
      return !GetToken_Access().empty() && GetToken_Access() != Before;
    }
    TModifyGuard G{P};
    // The credentials as an XML document: user and key escaped, so that
    // neither can add to it.
    const std::string Body =
        std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?> <credentials xmlns=\"") +
        kRackspaceAuthNamespace + "\"  username=\"" + swiftxml::Escape(User) + "\" key=\"" +
        swiftxml::Escape(Key) + "\"/>";
    std::string Origin = FIdentityOrigin;
    while (!Origin.empty() && Origin.back() == '/')
      Origin.pop_back();
    std::string Reply;
    long Status = 0;
    try {
      Status = swift::PlainRequest(
          "POST", Origin + "/v1.1/auth",
          {"Accept: application/xml", "Content-Type: application/xml"}, Body, Reply,
          FSessionData && FSessionData->Timeout > 0 ? FSessionData->Timeout * 1000 : 80000);
    } catch (const ENetAborted&) {
      throw;
    } catch (const ENetError& X) {
      throw RackspaceException(u"Authentication. bad response or server not found: " +
                               UTF8DecodeLenient(X.what()));
    }
    if (Status == 401) throw EQVFTPErrorDoNotRetry(u"Authentication failed. Unauthorized");
    if (Status / 100 != 2)
      throw RackspaceException(u"Authentication bad response. " + IntToStr(int64_t(Status)));
    std::unique_ptr<swiftxml::TElement> Doc;
    try {
      Doc = swiftxml::Parse(Reply);
    } catch (const swiftxml::EXmlError& X) {
      throw RackspaceException(u"Authentication reply: " + UTF8DecodeLenient(X.what()));
    }
    const swiftxml::TElement* Token = Doc->Child("token");
    CheckError(Token != nullptr, "TokenNode = Nil");
    const swiftxml::TElement* Catalog =
        Doc->Name == "serviceCatalog" ? Doc.get() : Doc->Find("serviceCatalog");
    CheckError(Catalog != nullptr, "serviceCatalog node not found");
    const swiftxml::TElement* Files = nullptr;
    std::function<void(const swiftxml::TElement*)> Look = [&](const swiftxml::TElement* N) {
      for (const auto& C : N->Children) {
        if (Files) return;
        const std::string* Name = C->Attribute("name");
        if (C->Name == "service" && Name && *Name == "cloudFiles")
          Files = C.get();
        else
          Look(C.get());
      }
    };
    Look(Catalog);
    CheckError(Files != nullptr, "service cloudFiles not found");
    CheckError(!Files->Children.empty(), "service.NodeCount = 0");
    const std::string* Id = Token->Attribute("id");
    const std::string* Url = Files->Children.front()->Attribute("publicURL");
    CheckError(Url != nullptr && !Url->empty(), "publicURL is empty");
    if (!Id || Trim(UTF8DecodeLenient(*Id)).empty())
      throw RackspaceException(u"FCommToken is Empty");
    SetTokens_Access_Auth(UTF8DecodeLenient(*Id), UTF8DecodeLenient(*Url));
    return true;
  });
}

bool TOrbRackspaceDrive::TestTokens() {
  if (GetToken_Access().empty() || GetToken_Auth().empty()) return false;
  return Guarded(u"TOrbRackspaceDrive.TestTokens:", [&] {
    // The test alone: a refused token is the answer, not a reason to renew.
    return ProbeStatus("?format=plain&limit=1") / 100 == 2;
  });
}

void TOrbRackspaceDrive::DoAuth(bool /*AutoOpenURL*/) {
  throw EQVFTPErrorDoNotRetry(u"Rackspace does not support OAuth");
}

void TOrbRackspaceDrive::ProcessOAuthCode(const AnsiString&) {}

std::vector<std::string> TOrbRackspaceDrive::ListContainerNames() {
  CheckError(!GetToken_Access().empty(), "Token_Access is Empty");
  CheckError(!GetToken_Auth().empty(), "Token_Auth is Empty");
  long Status = 0;
  std::vector<std::string> Names = Store().ContainerNames(Status);
  if (Status != 200 && Status != 204)
    throw swift::ESwiftStatus("ListBuckets: HTTP " + std::to_string(Status), Status, {});
  return Names;
}

void TOrbRackspaceDrive::CreateContainer(const std::string& Name) {
  CheckError(!Trim(GetToken_Access()).empty(), "FToken_Access is Empty");
  const long Status = Store().CreateContainer(Name);
  if (Status == 202)
    throw RackspaceException(u"Container " + UTF8DecodeLenient(Name) + u" already exists");
  if (Status != 201)
    throw RackspaceException(u"Container " + UTF8DecodeLenient(Name) + u" was not created (HTTP " +
                             IntToStr(int64_t(Status)) + u")");
}

TStringList* TOrbRackspaceDrive::GetContainerList() {
  return Guarded(u"TOrbRackspaceDrive.GetContainerList:", [&] {
    FContainers = std::make_unique<TStringList>();
    for (const std::string& N : ListContainerNames())
      FContainers->Add(UTF8DecodeLenient(N));
    return FContainers.get();
  });
}

void TOrbRackspaceDrive::GetFolderInfo(TCustomCloudItems*, const UTF8String&, const UnicodeString&,
                                       bool, bool, bool) {
  // Single folders are never listed: the whole container is.
}

void TOrbRackspaceDrive::GetDriveInfo(bool& Recursive) {
  Recursive = true;
  Guarded(u"TOrbRackspaceDrive.GetDriveInfo:", [&] {
    CheckError(FSessionData != nullptr, "SessionData is nil");
    CheckError(!FSessionData->StorageContainer.empty(), "SessionData.StorageContainer is Empty");
    CheckError(!FContainer.empty(), "RackSpaceContainer is Empty");
    bool Known = false;
    for (const std::string& N : ListContainerNames())
      if (UpperCase(UTF8DecodeLenient(N)) == UpperCase(FSessionData->StorageContainer))
        Known = true;
    if (!Known) CreateContainer(FContainer);
    std::string Prefix;
    TCustomCloudItems* BaseItems = ClearForWholeListing(Prefix);
    std::string Marker;
    for (;;) {
      TCloudHost::RaiseIfAbortingHook(u"TOrbRackspaceDrive.GetDriveInfo");
      if (FOrbProtocol)
        FOrbProtocol->NotifyFTPStatus(Marker.empty() ? UnicodeString(u"Getting Rackspace Listing")
                                                     : u"Getting Rackspace Listing From " +
                                                           UTF8DecodeLenient(Marker),
                                      true);
      const std::vector<swift::TSwiftObject> Page =
          Store().ListPage(FContainer, Marker, FPageLimit, Prefix, "", false);
      for (const swift::TSwiftObject& O : Page) {
        Marker = O.Name;
        if (O.Subdir || O.Name.compare(0, Prefix.size(), Prefix) != 0) continue;
        const std::string Rel = O.Name.substr(Prefix.size());
        const std::string Name = AfterLastSlash(Rel);
        // A name ending in "/" is a folder marker another tool wrote: the
        // folder comes from the path alone.
        const size_t Slash = Rel.rfind('/');
        TCustomCloudItems* In = Slash == std::string::npos
                                    ? BaseItems
                                    : FindOrCreateFolderPath(Rel.substr(0, Slash), BaseItems);
        CheckError(In != nullptr, "Folder=Nil");
        if (Name.empty()) continue;
        TCustomCloudItem* It = CreateCloudItem(In);
        It->SetItemType(ciFile);
        It->SetFileNameUTF8(Name);
        It->SetSize(O.Bytes);
        It->SetModifiedDate(SwiftListingTime(O.LastModified));
      }
      if (Page.empty() || int32_t(Page.size()) < FPageLimit) break;
    }
    BaseItems->SetFolderRead(true);
    BaseItems->SetFolderReadDirectly(true);
    ListedFolderCount++;
  });
}

void TOrbRackspaceDrive::UploadFromStream(TCustomCloudItem* Folder, TCustomCloudItem* NewItem,
                                          const UnicodeString& TempFileName,
                                          const UnicodeString& DestFileName, TStream* ASource,
                                          TDateTime& /*ServSideUploadTime*/, const UnicodeString&,
                                          PFileTime, PFileTime, PDateTime,
                                          bool& NeedUpdateProperties) {
  NeedUpdateProperties = false;
  Guarded(u"TOrbRackspaceDrive.UploadFromStream:", [&] {
    if (FContainer.empty()) throw RackspaceException(u"FRackSpaceContainer is empty");
    CheckError(ASource != nullptr, "ASource = Nil");
    CheckError(!GetToken_Access().empty(), "Token_Access is Empty");
    const UnicodeString Name = TempFileName.empty() ? DestFileName : TempFileName;
    std::string Object = UTF8Encode(Name);
    const std::string FolderKey = Folder ? std::string(Folder->GetFileIDUTF8()) : BaseFolderKey();
    if (!FolderKey.empty()) Object = FolderKey + "/" + Object;
    // A file the listing did not hold goes up only where no object stands.
    const std::string Sent = Store().PutObject(
        FContainer, Object, ASource, UTF8Encode(GetMimeType(Name)), !UploadGoesOverAListedFile());
    if (NewItem) {
      NewItem->SetFileNameUTF8(AfterLastSlash(UTF8Encode(Name)));
      NewItem->SetSize(ASource->GetSize());
      TakeStoredTime(NewItem, FContainer, Object, Sent);
    }
  });
}

bool TOrbRackspaceDrive::DownloadToStream(TCustomCloudItem* ci, TStream* ADest) {
  return Guarded(u"TOrbRackspaceDrive.DownloadToStream:", [&] {
    if (!ci) return false;
    if (FContainer.empty()) throw RackspaceException(u"FRackSpaceContainer is empty");
    if (GetToken_Access().empty()) throw RackspaceException(u"Token_Access is Empty");
    if (GetToken_Auth().empty()) throw RackspaceException(u"FToken_Auth is Empty");
    if (!ADest) throw RackspaceException(u"ADest = Nil");
    const std::string Object = UTF8Encode(ci->FullPathWithBaseFolderNoSlash());
    const int64_t Start = ADest->Position();
    Store().GetObject(FContainer, Object, ADest, ci->Size());
    ADest->SetPosition(Start);
    return true;
  });
}

bool TOrbRackspaceDrive::Delete(TCustomCloudItem* ci, const UnicodeString&, bool) {
  return Guarded(u"TOrbRackspaceDrive.Delete:", [&] {
    if (!ci) return false;
    const std::string Object = UTF8Encode(ci->FullPathWithBaseFolderNoSlash());
    const long Status = Store().DeleteObject(FContainer, Object);
    // A folder is no object: it is gone once nothing is stored below it.
    if (ci->ItemType() == ciFolder && (Status == 404 || Status == 204)) return true;
    return Status == 204;
  });
}

void TOrbRackspaceDrive::DeleteFile(const UTF8String& FileId, const UTF8String&, bool, bool, bool) {
  Guarded(u"TOrbRackspaceDrive.DeleteFile:", [&] {
    const long Status = Store().DeleteObject(FContainer, FileId);
    // Gone already is what was asked; anything else is a failure, not to
    // be reported as done.
    if (Status != 204 && Status != 404 && Status != 200)
      throw swift::ESwiftStatus("DeleteFile failed: HTTP " + std::to_string(Status), Status, {});
  });
}

TCustomCloudItem* TOrbRackspaceDrive::CreateFolder(TCustomCloudItem* ci,
                                                   const UnicodeString& FolderName) {
  return Guarded(u"TOrbRackspaceDrive.CreateFolder:", [&] {
    TCustomCloudItem* Parent = ci ? ci : GetBaseFolderItem(this);
    CheckError(Parent != nullptr, "ci = Nil");
    // Nothing is stored for the folder, so its names would stand beside a
    // file of its name another client stored since the listing.
    std::string Object = UTF8Encode(Parent->FullPathWithBaseFolderNoSlash());
    Object = Object.empty() ? UTF8Encode(FolderName) : Object + "/" + UTF8Encode(FolderName);
    RefuseFileAtFolderKey(FContainer, Object, FolderName);
    return NewFolderItem(Parent, FolderName, "");
  });
}

bool TOrbRackspaceDrive::FTPRename(TCustomCloudItem*, const UnicodeString&, TCustomCloudItem*,
                                   const UnicodeString&, PFileTime, PFileTime, TCustomCloudStorage*,
                                   bool) {
  throw EQVFTPErrorDoNotRetry(u"Rackspace does not support renaming");
}

void TOrbRackspaceDrive::UpdateProperties(TCustomCloudItem*, const UTF8String&,
                                          const UnicodeString&, TDateTime, PFileTime, PFileTime,
                                          PDateTime) {
  CheckError(false, "not implemented");
}
