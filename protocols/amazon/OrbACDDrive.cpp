#include "CloudHttp.h"
#include "OrbACDDrive.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "AmazonText.h"
#include "BasicsPaths.h"
#include "Classes.h"
#include "CloudAuth.h"
#include "CloudChanges.h"
#include "CloudJSONRead.h"
#include "CloudListing.h"
#include "CloudPaths.h"
#include "CloudSession.h"
#include "ExternalProtocolBase.h"
#include "OrbProtocol.h"
#include "QVAnsiStringUtils.h"
#include "QVJSON.h"
#include "QVUtilsConfig.h"
#include "QVUtilsSettings.h"
#include "SyncProtocolSharedTypes.h"

namespace {

TJSONArray* AcdArr(TJSONObject* O, const char16_t* Name) {
  return O ? dynamic_cast<TJSONArray*>(O->GetValue(Name)) : nullptr;
}

int64_t AcdInt64(const UnicodeString& S) {
  return CloudDecimal(S);
}

UnicodeString AcdWithoutSlashes(UnicodeString P) {
  if (!P.empty() && P.front() == u'/') P.erase(0, 1);
  if (!P.empty() && P.back() == u'/') P.pop_back();
  return P;
}

double AcdSettingNumber(const AnsiString& T) {
  if (T.empty()) return 0;
  std::string S = T;
  for (char& C : S)
    if (C == ',') C = '.';
  char* End = nullptr;
  const double V = std::strtod(S.c_str(), &End);
  return End && *End == '\0' && std::isfinite(V) ? V : 0;
}

} // namespace

TOrbACDDrive::TOrbACDDrive(TCloudProtocolLink* AOwner, TCustomCloudStorage* AMainDrive)
    : TCloudCachedChangePages<TCustomCloudStorage>(AOwner, AMainDrive) {
  if (auto* M = dynamic_cast<TOrbACDDrive*>(AMainDrive)) {
    static_cast<TAmazonDriveSettings&>(*this) = *M;
  }
}

void TOrbACDDrive::CheckFTPSettings(const TFTPSettings* FTPSettings) {
  if (FTPSettings) NoChangeFeed = (FTPSettings->FTPFlags & (1 << 19)) != 0;
  TCustomCloudStorage::CheckFTPSettings(FTPSettings);
}

// ---------------------------------------------------------------------------
// Authorisation

UnicodeString TOrbACDDrive::DetermineAuthURLandCallbackURL() {
  // The loopback callback of this flow; the state is the flow's own
  // unguessable value, so the callback takes only the answer to it.
  FAuthMode = amAuthForm;
  FPKCEVerifier.clear();
  FCallBackURL = u"http://localhost:" + IntToStr(FCallBackPort);
  return AuthOrigin + u"/ap/oa?client_id=" + URLEncode(GetAppKey()) +
         u"&scope=clouddrive%3Aread%20clouddrive%3Awrite&response_type=code&state=" +
         URLEncode(UTF8Decode(FAuthState)) + u"&redirect_uri=" + URLEncode(FCallBackURL);
}

void TOrbACDDrive::ProcessOAuthCode(const AnsiString& Code) {
  SetToken_Auth(UTF8DecodeLenient(Code));
  ExchangeOAuth2Code(this, TokenOrigin, u"/auth/o2/token", Code);
}

bool TOrbACDDrive::RefreshAccess(bool /*Force*/, bool& NeedToReauthenticate) {
  NeedToReauthenticate = false;
  return WithFailureLogged(u"RefreshAccess", [&] {
    if (GetToken_Refresh().empty()) {
      NotifyLog(u"No Refresh Token Known");
      NeedToReauthenticate = true;
      return false;
    }
    TCustomCloudItems* Base = GetBaseFolderItems(this);
    if ((!Base || !Base->FolderRead()) && FOrbProtocol)
      FOrbProtocol->NotifyFTPStatus(u"Connecting", true);
    TOAuth2Refresh R(this);
    R.Send = OAuth2FormPost(this, TokenOrigin, u"/auth/o2/token");
    R.Fields = {{u"client_id", GetAppKey()},
                {u"client_secret", GetAppSecret()},
                {u"redirect_uri", FCallBackURL}};
    TOAuth2Refreshed Got;
    RefreshOAuth2Token(GetToken_Refresh(), R, Got);
    const int32_t Code = Got.Status;
    NeedToReauthenticate = Got.Refused;
    CheckError(Code == 200, u"Refreshing ACD Access HTTP Error:" + IntToStr(Code));
    std::unique_ptr<TJSONObject> O(CloudParseJSONObject(Got.Reply));
    if (!O) {
      DoAccessDenied();
      return false;
    }
    SetTokens_Access_Refresh(Got.Access, Got.Refresh);
    if (!GetToken_Access().empty() && !GetToken_Refresh().empty())
      DoReceivedAccessToken();
    else
      DoAccessDenied();
    return !NeedToReauthenticate && TestTokens();
  });
}

bool TOrbACDDrive::TestTokens() {
  try {
    bool Cached = false;
    return GetEndpoints(true, Cached);
  } catch (const EQVFTPCanceled&) {
    throw;
  } catch (const Exception&) {
    return false;
  }
}

// ---------------------------------------------------------------------------
// Endpoints

UnicodeString TOrbACDDrive::ContentURL() const {
  std::lock_guard<std::mutex> L(FEndpointLock);
  return contentURL;
}

UnicodeString TOrbACDDrive::MetadataURL() const {
  std::lock_guard<std::mutex> L(FEndpointLock);
  return metadataURL;
}

void TOrbACDDrive::SetEndpointURLs(const UnicodeString& Content, const UnicodeString& Metadata) {
  std::lock_guard<std::mutex> L(FEndpointLock);
  contentURL = Content;
  metadataURL = Metadata;
}

bool TOrbACDDrive::GetEndpoints(bool Force, bool& Cached) {
  Cached = false;
  if (GetToken_Access().empty()) return false;
  const UnicodeString Section = SettingsSection();
  if (ContentURL().empty()) {
    const double Updated = AcdSettingNumber(ReadSettingAnsi(u"ENDPOINTS_UPDATED", Section));
    if (Updated > 0 && NowUniversal() - Updated < 3.0) {
      const UnicodeString C = UTF8DecodeLenient(ReadSettingAnsi(u"CONTENT_URL", Section));
      const UnicodeString M = UTF8DecodeLenient(ReadSettingAnsi(u"METADATA_URL", Section));
      // A stored address is taken only where a token may go.
      if (IsSafeCloudEndpoint(C) && IsSafeCloudEndpoint(M)) SetEndpointURLs(C, M);
      const AnsiString Root = ReadSettingAnsi(u"ROOT_ID", Section);
      if (FSessionData && !Root.empty()) {
        FSessionData->SetRootFolderId(Root);
        GotRootIdFromCache = true;
      }
    }
  }
  if (!ContentURL().empty() && !MetadataURL().empty() && !Force) {
    Cached = true;
    return true;
  }
  try {
    CreateBaseFolderPathInRootItems();
    TCustomCloudItems* Base = GetBaseFolderItems(this);
    if ((!Base || !Base->FolderRead()) && FOrbProtocol)
      FOrbProtocol->NotifyFTPStatus(u"Getting Endpoint Info", true);
    TStringStream Got;
    try {
      HttpsGet(APIOrigin + u"/drive/v1/account/endpoint", &Got, -1, true, true, BearerHeaders(),
               true, 403, false);
    } catch (const EQVFTPCanceled&) {
      throw;
    } catch (const Exception& E) {
      // The reason is in the reply's body, not the transport's message.
      if (Got.DataString().find("ACCOUNT_NOT_FOUND") != AnsiString::npos)
        throw EQVFTPErrorDoNotRetry(E.Message() + u": ACCOUNT_NOT_FOUND");
      throw;
    }
    const AnsiString Reply = Got.DataString();
    std::unique_ptr<TJSONObject> O(CloudParseJSONObject(Reply));
    if (O) {
      const UnicodeString C = CloudJSONText(O.get(), u"contentUrl");
      const UnicodeString M = CloudJSONText(O.get(), u"metadataUrl");
      // The account's addresses come from the service: the token goes only
      // to https ones (or http to this computer).
      for (const UnicodeString& U : {C, M})
        if (!U.empty() && !IsSafeCloudEndpoint(U))
          throw EQVFTPErrorDoNotRetry(u"Amazon Cloud Drive named an endpoint that is not https: " +
                                      U);
      SetEndpointURLs(C, M);
      if (!C.empty() && !M.empty()) {
        WriteSettingAnsi("CONTENT_URL", UTF8Encode(C), Section);
        WriteSettingAnsi("METADATA_URL", UTF8Encode(M), Section);
        WriteSettingAnsi("ENDPOINTS_UPDATED", UTF8Encode(FloatToStrFixed(NowUniversal(), 0, 5)),
                         Section);
      }
    }
  } catch (const Exception& E) {
    LogCloudLine(u"TOrbACDDrive.TestTokens" + CloudExceptionText(E));
    if (E.Message().find(u"ACCOUNT_NOT_FOUND") != UnicodeString::npos)
      throw EQVFTPErrorDoNotRetry(u"Please sign up for Amazon Cloud Drive first.");
    throw;
  }
  return !ContentURL().empty() && !MetadataURL().empty();
}

void TOrbACDDrive::EnsureEndpoints() {
  if (!ContentURL().empty() && !MetadataURL().empty()) return;
  auto* M = dynamic_cast<TOrbACDDrive*>(FSessionData ? FSessionData->GDrive : GetMainDrive());
  if (!M) M = dynamic_cast<TOrbACDDrive*>(GetMainDrive());
  if (M) {
    bool Cached = false;
    if (M->ContentURL().empty()) M->GetEndpoints(false, Cached);
    if (M != this) SetEndpointURLs(M->ContentURL(), M->MetadataURL());
    if (M != this && M->GotRootIdFromCache) GotRootIdFromCache = true;
  }
  CheckError(!ContentURL().empty() && !MetadataURL().empty(), "ACD Endpoint unknown");
}

// ---------------------------------------------------------------------------
// Nodes

AnsiString TOrbACDDrive::MakeStampData(const UnicodeString& ID, int64_t Size, int64_t ModifiedFt) {
  // 100 ns units since 1601 to days since 1899-12-30.
  const TDateTime Modified = double(ModifiedFt) / 864000000000.0 - 109205.0;
  return AcdStampData(ID, Size, NowUniversal(), Modified);
}

TCustomCloudItem* TOrbACDDrive::CreateItemForJSON(TCustomCloudItems* FolderItems, TJSONObject* jo,
                                                  TCustomCloudItem* gotitem,
                                                  UnicodeString* /*AnItemCompletePath*/,
                                                  bool NeedToFindUniqueName) {
  CheckError(jo != nullptr, "CreateItemForJSON without an object");
  TCustomCloudItem* It = gotitem;
  if (!It) {
    if (FolderItems)
      It = FolderItems->Add();
    else
      It = new TCustomCloudItem(nullptr);
  }
  It->SetItemType(CloudJSONText(jo, u"kind") == u"FOLDER" ? ciFolder : ciFile);
  It->SetFileID(CloudJSONText(jo, u"id"));
  if (FolderItems) AddToIndex(GetMainDrive(), It);
  It->SetModifiedDate(IsoToDateTimeUTC(CloudJSONText(jo, u"modifiedDate")));
  It->SetCreationDate(IsoToDateTimeUTC(CloudJSONText(jo, u"createdDate")));
  UnicodeString Name = ReplaceCharsFromCloudToLocal(CloudJSONText(jo, u"name"));
  if (NeedToFindUniqueName) Name += u"_" + IntToStr(int32_t(std::random_device()() % 10000));
  It->SetFileName(Name);
  if (It->ModifiedDate() > NewestModifiedDate) NewestModifiedDate = It->ModifiedDate();
  // A folder the feed saw that was changed well after it was made may have
  // missed content: it is listed again.
  if (It->Folder() && It->Folder()->FolderRead() && It->Folder()->Count() == 0 &&
      It->ModifiedDate() > It->CreationDate() + 25.0 / 86400.0 && FolderIDsSeenInJSON &&
      FolderIDsSeenInJSON->IndexOf(It->GetFileID()) >= 0)
    It->Folder()->SetFolderRead(false);
  if (TJSONObject* CP = CloudJSONObject(jo, u"contentProperties")) {
    It->SetSize(AcdInt64(CloudJSONText(CP, u"size")));
    It->Setmd5Checksum(UTF8Encode(LowerCase(CloudJSONText(CP, u"md5"))));
  }
  if (It->ItemType() == ciFolder) It->SetSize(0);
  TJSONObject* Own = CloudJSONObject(CloudJSONObject(jo, u"properties"), u"Quorvanta");
  const UnicodeString Stamp = CloudJSONText(Own, u"stampdata");
  if (!Stamp.empty()) {
    const TDateTime M = AcdStampModified(Stamp, It->GetFileID(), It->Size());
    if (M > 0) It->SetModifiedDate(M);
  }
  return It;
}

AnsiString TOrbACDDrive::GetFileMetadata(const UnicodeString& FolderId,
                                         const UnicodeString& Filename) {
  try {
    EnsureEndpoints();
    UnicodeString Token;
    TListingPages Trail(this, u"Amazon Drive: the pages of a folder do not end");
    for (;;) {
      Trail.Begin();
      CheckDriveConnected(false);
      const UnicodeString Url =
          JoinPathParts(MetadataURL(), u"nodes/", u"/") + FolderId + u"/children" +
          (Token.empty() ? UnicodeString() : u"?startToken=" + URLEncode(Token));
      std::unique_ptr<TJSONObject> O(
          CloudParseJSONObject(HttpsGet(Url, BearerHeaders(), true, false, 0)));
      CheckError(O != nullptr, "GetFileMetadata: no JSON");
      TJSONArray* Data = AcdArr(O.get(), u"data");
      for (int32_t I = 0; Data && I < Data->Count(); ++I) {
        auto* E = dynamic_cast<TJSONObject*>(Data->Get(I));
        if (!E || CloudJSONText(E, u"status") != u"AVAILABLE") continue;
        std::unique_ptr<TCustomCloudItem> T(CreateItemForJSON(nullptr, E, nullptr, nullptr, false));
        if (T->ItemType() == ciFile && CompareItemName(T->GetFileName(), Filename))
          return UTF8Encode(E->ToString());
      }
      Token = CloudJSONText(O.get(), u"nextToken");
      LogCloudLine(u"Got " + IntToStr(Data ? Data->Count() : 0) + u" items, next token = " + Token);
      Trail.Page(Data, u"id", Token);
      if (Token.empty()) break;
    }
  } catch (const EQVFTPCanceled&) {
    throw;
  } catch (const Exception& E) {
    LogException(u"GetFileMetadata", E);
  }
  return AnsiString();
}

AnsiString TOrbACDDrive::GetFileMetadata(const UnicodeString& ID, bool isFolder) {
  try {
    EnsureEndpoints();
    return HttpsGet(JoinPathParts(isFolder ? MetadataURL() : ContentURL(), u"nodes/", u"/") + ID,
                    BearerHeaders(), true, false, 0);
  } catch (const EQVFTPCanceled&) {
    throw;
  } catch (const Exception& E) {
    if (E.Message().find(u"NODE_NOT_FOUND") != UnicodeString::npos ||
        IsNotFoundMessage(E.Message())) {
      // The tree holds a node the service does not know: it is stale.
      NotifyLog(u"ACD: DeleteStorageDBandRawCache.");
      GetMainDrive()->CloseStorageDB();
      GetMainDrive()->DeleteStorageDB();
      throw EQVFTPErrorDoNotRetry(u"File not found on ACD: " + ID);
    }
    LogException(u"GetFileMetadata", E);
    throw;
  }
}

UnicodeString TOrbACDDrive::GetPathFromFolderID(const UnicodeString& FolderId) {
  std::unique_ptr<TJSONObject> O(CloudParseJSONObject(GetFileMetadata(FolderId, true)));
  CheckError(O != nullptr, "No JSON");
  if (CloudJSONText(O.get(), u"isRoot") == u"true") return UnicodeString();
  CheckError(CloudJSONText(O.get(), u"kind") == u"FOLDER", "Not a folder");
  const UnicodeString Status = CloudJSONText(O.get(), u"status");
  CheckError(Status == u"AVAILABLE", Status);
  const UnicodeString Name = CloudJSONText(O.get(), u"name");
  CheckError(!Name.empty(), "No name");
  TJSONArray* P = AcdArr(O.get(), u"parents");
  CheckError(P && P->Count() == 1, "Not one parents");
  const UnicodeString Parent = P->Get(0) ? P->Get(0)->Value() : UnicodeString();
  if (Parent.empty()) return Name;
  const UnicodeString Above = GetPathFromFolderID(Parent);
  return Above.empty() ? Name : Above + u"/" + Name;
}

UnicodeString TOrbACDDrive::FindCreateRemoteFolderId(const UnicodeString& ParentId,
                                                     const UnicodeString& Path) {
  return WithFailureLogged(u"FindCreateRemoteFolderId", [&] {
    EnsureEndpoints();
    CheckError(!GetToken_Access().empty(), "Token_Access is Empty ");
    UnicodeString Rest = AcdWithoutSlashes(Path);
    if (Rest.empty()) return ParentId;
    const size_t Slash = Rest.find(u'/');
    const UnicodeString Segment = Rest.substr(0, Slash);
    Rest = Slash == UnicodeString::npos ? UnicodeString() : Rest.substr(Slash + 1);
    UnicodeString ID;
    // Every page: a folder beyond the first one is found, not made again.
    UnicodeString Token;
    TListingPages Trail(this, u"Amazon Drive: the pages of a folder do not end");
    while (ID.empty()) {
      Trail.Begin();
      TCloudHost::RaiseIfAbortingHook(u"FindCreateRemoteFolderId");
      const UnicodeString Url =
          JoinPathParts(MetadataURL(), u"nodes/", u"/") + ParentId +
          u"/children?filters=kind:FOLDER" +
          (Token.empty() ? UnicodeString() : u"&startToken=" + URLEncode(Token));
      std::unique_ptr<TJSONObject> O(
          CloudParseJSONObject(HttpsGet(Url, BearerHeaders(), true, false, 0)));
      CheckError(O != nullptr, "FindCreateRemoteFolderId: no JSON");
      TJSONArray* Data = AcdArr(O.get(), u"data");
      for (int32_t I = 0; Data && I < Data->Count() && ID.empty(); ++I) {
        auto* E = dynamic_cast<TJSONObject*>(Data->Get(I));
        if (E && CloudJSONText(E, u"kind") == u"FOLDER" &&
            ReplaceCharsFromCloudToLocal(CloudJSONText(E, u"name")) == Segment)
          ID = CloudJSONText(E, u"id");
      }
      Token = CloudJSONText(O.get(), u"nextToken");
      if (ID.empty()) Trail.Page(Data, u"id", Token);
      if (Token.empty()) break;
    }
    if (ID.empty()) {
      ID = CreateFolderId(ParentId, Segment);
      CheckError(!ID.empty(), "CreateFolderId folder not created");
    }
    return Rest.empty() ? ID : FindCreateRemoteFolderId(ID, Rest);
  });
}

UnicodeString TOrbACDDrive::CreateFolderId(const UnicodeString& ParentId,
                                           const UnicodeString& FolderName) {
  return WithFailureLogged(u"CreateFolderId", [&] {
    EnsureEndpoints();
    const AnsiString Label = JSONEscapeUTF8(DateTimeToStr(Now()));
    const AnsiString Body =
        ParentId.empty() ? "{ \"name\" : \"" + JSONEscapeUTF8(FolderName) + "\", \"labels\" : [\"" +
                               Label + "\"],  \"kind\" : \"FOLDER\" }"
                         : "{ \"name\" : \"" + JSONEscapeUTF8(FolderName) + "\", \"labels\" : [\"" +
                               Label + "\"], \"parents\" : [\"" + JSONEscapeUTF8(ParentId) +
                               "\"]  , \"kind\" : \"FOLDER\" }";
    TStringStream Req(Body);
    int32_t Code = 0;
    // A name taken (409) is read here: its node may be the folder asked for.
    const AnsiString Reply = DuzHttpsPut(
        JoinPathParts(MetadataURL(), u"nodes", u"/"), BearerHeaders(), "", cbhcPost, Code, &Req,
        nullptr, nullptr, {400, 408, 409, 504}, "application/x-www-form-urlencoded", true, nullptr,
        false, false, "", true, nullptr, 180, nullptr, nullptr);
    if (Code == 409) {
      std::unique_ptr<TJSONObject> Err(CloudParseJSONObject(Reply));
      const UnicodeString Existing = CloudJSONText(CloudJSONObject(Err.get(), u"info"), u"nodeId");
      CheckError(!Existing.empty(),
                 u"HTTP Error 409, " + MaskCloudLogText(UTF8DecodeLenient(Reply)));
      // The service does not tell names apart by case: only a folder of
      // exactly this name is the one asked for; another would merge two
      // folders (or a file) into one.
      std::unique_ptr<TJSONObject> O(CloudParseJSONObject(GetFileMetadata(Existing, true)));
      const UnicodeString Held = CloudJSONText(O.get(), u"name");
      if (CloudJSONText(O.get(), u"kind") != u"FOLDER" || Held != FolderName)
        throw EQVFTPErrorDoNotRetry(u"Cannot create the folder " + FolderName +
                                    u": Amazon Cloud Drive holds " + Held +
                                    u" there, and it does not tell names apart by case");
      return Existing;
    }
    if (Code == 400 && Reply.find("trashed parent") != AnsiString::npos) ForgetBaseFolderId();
    // A 400 refuses the request as sent (the name, the parent): a repeat
    // gets the same.
    if (Code == 400)
      throw EQVFTPErrorDoNotRetry(u"Amazon Cloud Drive refuses the folder " + FolderName +
                                  u" (HTTP 400): " + MaskCloudLogText(UTF8DecodeLenient(Reply)));
    CheckError(Code == 200 || Code == 201, u"HTTP Error " + IntToStr(Code) + u", " +
                                               MaskCloudLogText(UTF8DecodeLenient(Reply)));
    std::unique_ptr<TJSONObject> O(CloudParseJSONObject(Reply));
    const UnicodeString ID = CloudJSONText(O.get(), u"id");
    if (ID.empty())
      throw EInternetError(u"Unable to create folder, HTTP Error " + IntToStr(Code) + u"\r\n" +
                           MaskCloudLogText(UTF8DecodeLenient(Reply)));
    return ID;
  });
}

void TOrbACDDrive::EnsureRootFolderId() {
  CheckError(FSessionData != nullptr, "EnsureRootFolderId without a session");
  if (FSessionData->FRootFolderId.empty()) {
    UnicodeString Token;
    TListingPages Trail(this, u"Amazon Drive: the pages of the root's search do not end");
    for (;;) {
      Trail.Begin();
      const UnicodeString Url =
          JoinPathParts(MetadataURL(), u"nodes?filters=isRoot:true", u"/") +
          (Token.empty() ? UnicodeString() : u"&startToken=" + URLEncode(Token));
      const AnsiString Reply = HttpsGet(Url, BearerHeaders(), true, false, 0);
      LogCloudLine(UTF8DecodeLenient(Reply));
      std::unique_ptr<TJSONObject> O(CloudParseJSONObject(Reply));
      TJSONArray* Data = AcdArr(O.get(), u"data");
      if (Data && Data->Count() > 0) {
        const UnicodeString ID = CloudJSONText(dynamic_cast<TJSONObject*>(Data->Get(0)), u"id");
        if (!ID.empty()) {
          FSessionData->SetRootFolderId(UTF8Encode(ID));
          WriteSettingAnsi("ROOT_ID", UTF8Encode(ID), SettingsSection());
        }
      }
      Token = CloudJSONText(O.get(), u"nextToken");
      Trail.Page(Data, u"id", Token);
      if (Token.empty()) break;
    }
  }
  CheckError(!FSessionData->FRootFolderId.empty(), "SessionData.BaseFolderId is empty");
}

TMD5 TOrbACDDrive::GetMD5(const AnsiString& Path) {
  const UnicodeString P = UTF8Decode(Path);
  TCustomCloudItems* Base = GetBaseFolderItems(GetMainDrive());
  TCustomCloudItem* It = FindItemInCollection(
      GetMainDrive(), Base, FSessionData ? FSessionData->FBaseFolderId : UTF8String(), P,
      UnicodeString(), ciUnknown, true, false, true, UTF8String(), true, false);
  CheckError(It != nullptr, P + u" not found in Drive collection");
  CheckError(It->ItemType() != ciFolder, u"path:" + P + u" is a folder.");
  return MD5FromHex(It->md5Checksum());
}

// ---------------------------------------------------------------------------
// Folder listing

void TOrbACDDrive::GetFolderInfo(TCustomCloudItems* FolderItems, const UTF8String& FolderId,
                                 const UnicodeString& CompletePath, bool Recursive,
                                 bool RaiseOnException, bool WaitUntilAllSubfoldersComplete) {
  TOuterListingGuard OuterEnd(this, WaitUntilAllSubfoldersComplete);
  std::vector<TCustomCloudItem*> Subfolders;
  for (int32_t Attempt = 1;; ++Attempt) {
    try {
      CheckError(FolderItems != nullptr, "GetFolderInfo without a collection");
      EnsureEndpoints();
      ReportFolderScanningStatus(u"Cloud", CompletePath, 0);
      LogCloudLine(u"Listing Folder " + CompletePath);
      CheckDriveConnected(false);
      // Every page first: a listing that fails half way changes nothing.
      std::vector<std::unique_ptr<TJSONObject>> Pages;
      UnicodeString Token;
      int64_t Delivered = 0;
      TListingPages Trail(this, u"Error scanning " + CompletePath + u": the pages do not end");
      for (int32_t N = 0;; ++N) {
        Trail.Begin();
        TCloudHost::RaiseIfAbortingHook(u"GetFolderInfo");
        if (N > 0) TCloudHost::Wait(Attempt * ListingPageWaitStepMs, u"AcdListWait");
        const UnicodeString Url =
            JoinPathParts(MetadataURL(), u"nodes/", u"/") + UTF8Decode(FolderId) + u"/children" +
            (Token.empty() ? UnicodeString() : u"?startToken=" + URLEncode(Token));
        std::unique_ptr<TJSONObject> O(
            CloudParseJSONObject(HttpsGet(Url, BearerHeaders(), true, false, 429)));
        if (!O) throw EInternetError(u"No Folder Listing Received for " + CompletePath);
        CheckError(AcdArr(O.get(), u"data") != nullptr, "GetFolderInfo: no data");
        Token = CloudJSONText(O.get(), u"nextToken");
        Delivered += AcdArr(O.get(), u"data")->Count();
        LogCloudLine(u"Got " + IntToStr(AcdArr(O.get(), u"data")->Count()) +
                     u" items, next token = " + Token);
        // The last page counts more items than the pages held.
        const UnicodeString Count = CloudJSONText(O.get(), u"count");
        if (Token.empty() && !Count.empty() && StrToInt64Def(Count, 0) > Delivered)
          RaisePartialListing(u"Amazon Drive",
                              u"count " + Count + u", " + IntToStr(Delivered) + u" listed");
        Trail.Page(AcdArr(O.get(), u"data"), u"id", Token);
        Pages.push_back(std::move(O));
        if (Token.empty()) break;
      }
      TCustomCloudStorage* Main = GetMainDrive();
      TCriticalSectionLock L(FolderItems->LocalCS());
      FolderItems->Clear();
      int32_t Total = 0;
      for (const auto& Page : Pages) {
        TJSONArray* Data = AcdArr(Page.get(), u"data");
        for (int32_t I = 0; I < Data->Count(); ++I) {
          auto* E = dynamic_cast<TJSONObject*>(Data->Get(I));
          if (!E || CloudJSONText(E, u"status") != u"AVAILABLE") continue;
          if (CloudJSONText(E, u"id").empty()) continue;
          if (PassOverUnusableName(CloudJSONText(E, u"name"), CloudJSONText(E, u"id"),
                                   CompletePath))
            continue;
          TCustomCloudItem* It = CreateItemForJSON(FolderItems, E, nullptr, nullptr, false);
          ++Total;
          UnicodeString ItemPath = JoinPathParts(CompletePath, It->GetFileName(), u"/");
          if (Main->StorageDB) Main->AddItemToDB(It, ItemPath, false, false);
          if (It->ItemType() == ciFolder && Recursive) {
            if (!It->Folder()) It->AllocateFolder(this);
            if (FForceReadAllSubfolders || HostSelectsFolder(*this, ItemPath))
              Subfolders.push_back(It);
          }
        }
      }
      SetFolderListed(FolderItems);
      ListedFolderCount++;
      LogCloudLine(u"Total item count listed = " + IntToStr(Total) + u" for " + CompletePath);
      break;
    } catch (const Exception& E) {
      LogException(u"GetFolderInfo", E);
      const UnicodeString M = E.Message();
      const bool Canceled = dynamic_cast<const EQVFTPCanceled*>(&E) != nullptr;
      if (!Canceled && Attempt < 5 &&
          (M.find(u"429") != UnicodeString::npos || M.find(u"400") != UnicodeString::npos ||
           M.find(u"Bad Req") != UnicodeString::npos))
        continue;
      if (FolderItems) SetFolderListingError(FolderItems, CompletePath, E);
      if (Canceled) throw;
      if (RaiseOnException)
        throw EInternetError(u"Error scanning " + CompletePath + u": " + MaskCloudLogText(M) +
                             u" (" + E.ClassName() + u")");
      return;
    }
  }
  for (TCustomCloudItem* F : Subfolders) {
    TCloudHost::RaiseIfAbortingHook(u"GetFolderInfo");
    CallGetFolderInfo(this, F->Folder(), F->FileIDUTF8(),
                      JoinPathParts(CompletePath, F->GetFileName(), u"/"), true, false,
                      WaitUntilAllSubfoldersComplete);
  }
  if (WaitUntilAllSubfoldersComplete) {
    OuterEnd.Finish();
    if (Recursive) RaiseUnlessListingsComplete(FolderItems, CompletePath);
  }
}

// ---------------------------------------------------------------------------
// Drive information and the change feed

AnsiString TOrbACDDrive::BaseIdKey() {
  return "BASE_ID_" + EscapeIniValue(FSessionData ? FSessionData->BaseFolder : UnicodeString());
}

void TOrbACDDrive::ForgetBaseFolderId() {
  DeleteSettingAnsi(BaseIdKey(), SettingsSection());
}

UnicodeString TOrbACDDrive::CacheFileStem() {
  const UnicodeString F = ChangeCacheFolderOf(this, ChangeCacheFolder);
  const UTF8String Root = FSessionData ? FSessionData->FRootFolderId : UTF8String();
  return F + u"/AmazonCloudDrive_Cache_" +
         MakeValidFileName(UTF8Decode(Root) + u"[" + CloudCacheID() + u"]", true);
}

UnicodeString TOrbACDDrive::CacheFileName(const AnsiString& Checkpoint) {
  UnicodeString N = CacheFileStem();
  if (!Checkpoint.empty()) {
    const UnicodeString C = UTF8DecodeLenient(Checkpoint);
    N += IntToStr(int64_t(Checkpoint.size())) + u"." + MakeValidFileName(C.substr(0, 20), true) +
         u"." + UTF8Decode(MD5HexOfAnsi(Checkpoint));
  }
  return N + u".v4.json";
}

void TOrbACDDrive::OpenCacheDatabase() {
  EnsureStorageDBAndLoadItems(u"AmazonCloudDrive", u"v5", false, UnicodeString(), UnicodeString());
}

void TOrbACDDrive::GetChanges() {
  EnsureEndpoints();
  JSONPartSepChar = '\n';
  JSONItemsName = u"nodes";
  KindFolderJSON = "\"kind\":\"FOLDER\"";
  KindFolderLevelWithinJSON = 0;
  StatusJSON = "\"status\":\"";
  StatusJSONDelim = '"';
  StatusJSONShouldBe = "AVAILABLE";
  StatusJSON2.clear();
  StatusJSON2ShouldBe.clear();
  FileIDJSON = "\"id\":\"";
  ParentsJSON = "\"parents\":[";
  ParentsJSON2.clear();
  ParentJSONIDName.clear();
  ParentsJSONClosingDelim = ']';
  NameJSON = "\"name\":\"";
  DeletedItemsLackNameInJSON = false;
  AvailableItemsWithUnknownParentIDMightBeMovedOutsideItems = true;
  GetChangesNeedsFolderList = true;
  GetChangesNeedsTwoPasses = true;
  GetChangesParentsAreIDs = true;
  cMinChangeLenThatIndicatesContent = 120;
  try {
    TCustomCloudStorage::GetChanges();
  } catch (const Exception&) {
    ForgetBaseFolderId();
    throw;
  }
}

void TOrbACDDrive::ShrinkJSON(AnsiString& s) {
  AcdShrinkJSON(s);
}

AnsiString TOrbACDDrive::FetchChangesPage(const AnsiString& Checkpoint) {
  CheckDriveConnected(false);
  TCoreCloudHeaders H = BearerHeaders();
  // Pages come compressed when asked; the driver unpacks them itself.
  AddCoreCloudHeader(H, u"Accept-Encoding", u"gzip");
  int32_t Code = 0;
  const AnsiString Reply =
      DuzHttpsPut(JoinPathParts(MetadataURL(), u"changes", u"/"), H, AcdChangesBody(Checkpoint),
                  cbhcPost, Code, nullptr, nullptr, nullptr, {}, "application/octet-stream", true,
                  nullptr, false, false, "", false, nullptr, 180, nullptr, nullptr);
  if (Code != 200 || Reply.empty())
    throw EInternetError(u"Could not get changes from ACD (HTTP Error " + IntToStr(Code) + u")");
  return Reply;
}

bool TOrbACDDrive::GetChangesFromServer(const AnsiString& startChangeId,
                                        const UnicodeString& cachefn, bool& CanRepeat) {
  std::unique_ptr<TFileStream> F = CreateChangeCacheFile(this, cachefn);
  if (!F) return false;
  NotifyLog(DateTimeToStr(Now()) + u" Getting Changes, using JSON Cache file " + cachefn);
  NotifyLog(u"Start Change ID: " + UTF8DecodeLenient(startChangeId));
  bool Written = false;
  int32_t N = 0;
  AnsiString Checkpoint = startChangeId;
  // A checkpoint given before leads back: the feed fails, and the job
  // lists instead.
  TListingPages Trail(this, u"Amazon Drive Changes: the pages do not end");
  Trail.Page(nullptr, u"id", UTF8DecodeLenient(Checkpoint));
  try {
    for (N = 1;; ++N) {
      Trail.Begin();
      CheckDriveConnected(false);
      if (FOrbProtocol)
        FOrbProtocol->NotifyFTPStatus(
            u"Getting Changes from Amazon Cloud Drive (Part " + IntToStr(N) + u")", true);
      AnsiString Reply;
      for (int32_t Empty = 0;;) {
        try {
          Reply = FetchChangesPage(Checkpoint);
        } catch (const EQVFTPCanceled&) {
          throw;
        } catch (const Exception& E) {
          NotifyLog(u"Exception Getting Changes: " + MaskCloudLogText(E.Message()));
          bool Again = false;
          RefreshAccess(true, Again);
          Reply = FetchChangesPage(Checkpoint);
        }
        if (Reply.size() < 2 || Reply[0] != '{' || Reply[1] != '"') GunzipAnsiString(Reply);
        if (!NoShrink) {
          ShrinkJSON(Reply);
          Shrunk = true;
        }
        if (!Reply.empty()) break;
        NoShrink = true;
        if (++Empty >= 5) {
          FallbackToFolderListing = true;
          F.reset();
          std::remove(UTF8Encode(cachefn).c_str());
          return false;
        }
        TCloudHost::Wait(Empty * EmptyChangeReplyWaitStepMs, u"AcdEmptyChanges");
      }
      const bool More = int32_t(Reply.size()) > cMinChangeLenThatIndicatesContent &&
                        Reply.find("\"nodes\":[]") == AnsiString::npos;
      if (More) {
        Reply += '\n';
        F->WriteBuffer(Reply.data(), int32_t(Reply.size()));
        Written = true;
      } else {
        NotifyLog(u"Confirmed no more changes to process.");
        // The feed is at its end: no further part is asked for.
        CanRepeat = false;
      }
      if (N % 20 == 0)
        NotifyLog(DateTimeToStr(Now()) + u": Received " + IntToStr(N) + u" pages of changes.");
      // The next request goes on after the reply's last object: a reply of
      // several objects would otherwise be fetched again from its second.
      bool Closed = true;
      const AnsiString Next = AcdLastCheckpoint(Reply, Closed);
      CheckError(Closed, u"Amazon Drive Changes Parsing Error (startChangeID=" +
                             UTF8DecodeLenient(Checkpoint) + u")");
      if (!More) break;
      bool Found = false, Ok = false;
      const AnsiString Mod =
          AcdQuotedAfter(Reply.substr(0, Reply.size()), 0, "\"modifiedDate\":\"", Found, Ok);
      if (!Ok) {
        NotifyLog(u"Parsing Error, modifiedS=" + UTF8DecodeLenient(Mod.substr(0, 40)));
      } else {
        const TDateTime M = IsoToDateTimeUTC(UTF8DecodeLenient(Mod.substr(0, 40)));
        if (M > StartedGetChangesUTC + 20.0 / 86400.0) {
          NotifyLog(u"Ignoring changes to the cloud drive that occurred after " +
                    DateTimeToStr(UniversalToLocal(M)));
          CanRepeat = false;
          break;
        }
      }
      // Changes that name no checkpoint, or the one asked from, say more is
      // coming without saying where.
      if (Next.empty()) RaisePartialListing(u"Amazon Drive", u"changes without a checkpoint");
      if (Next == Checkpoint)
        RaisePartialListing(u"Amazon Drive", u"changes up to the checkpoint asked from");
      Trail.Page(nullptr, u"id", UTF8DecodeLenient(Next));
      Checkpoint = Next;
    }
  } catch (...) {
    CloseChangeCacheFile(F, cachefn, Written);
    throw;
  }
  CloseChangeCacheFile(F, cachefn, Written);
  if (N % 20 != 0)
    NotifyLog(DateTimeToStr(Now()) + u": Received " + IntToStr(N) + u" pages of changes.");
  return Written;
}

AnsiString TOrbACDDrive::GetNextCheckpointFromJSONFile(const UnicodeString& CurrentFileName,
                                                       AnsiString& Contains) {
  try {
    AnsiString Last;
    ForEachCacheFileLine(CurrentFileName, "\n", [&](const AnsiString& Line) {
      bool Found = false, Closed = false;
      const AnsiString CP = AcdQuotedAfter(Line, 0, "\"checkpoint\":\"", Found, Closed);
      if (!Found) return;
      CheckError(Closed, u"Amazon Drive Changes Parsing Error (file=" + CurrentFileName + u")");
      AddCacheCheckpoint(CP, Last, Contains);
    });
    return Last;
  } catch (const Exception&) {
    return AnsiString();
  }
}

void TOrbACDDrive::DetermineChangesStatus(TJSONObject* jo, bool& Reset, bool& isEnd,
                                          bool& isLastPart, bool& SkipThisLine,
                                          bool /*GotFromCache*/, AnsiString& ANewCP,
                                          int32_t /*changespartcounter*/, int32_t /*linecounter*/) {
  isEnd = false;
  isLastPart = false;
  SkipThisLine = CloudJSONText(jo, u"end") == u"true";
  if (SkipThisLine) return;
  ANewCP = UTF8Encode(CloudJSONText(jo, u"checkpoint"));
  if (Trim(UTF8Decode(ANewCP)).empty()) {
    SkipThisLine = true;
    return;
  }
  Reset = CloudJSONText(jo, u"reset") == u"true";
}

bool TOrbACDDrive::ShouldWeProcessItemInThisPass(TJSONObject* jvo, AnsiString& status,
                                                 int32_t PassNum, TJSONArray*& parents,
                                                 UnicodeString& /*directparentpath*/) {
  status = UTF8Encode(CloudJSONText(jvo, u"status"));
  const UnicodeString Kind = CloudJSONText(jvo, u"kind");
  if (Kind != u"FILE" && Kind != u"FOLDER") return false;
  const bool Gone = status == "TRASH" || status == "PURGED";
  if (!((PassNum == 1 && Gone) || (PassNum == 2 && status == "AVAILABLE"))) return false;
  parents = AcdArr(jvo, u"parents");
  return true;
}

bool TOrbACDDrive::IsAvailableStatus(const AnsiString& status) {
  return status == "AVAILABLE";
}

void TOrbACDDrive::AddItemToFolderIDsSeenInJSON(TJSONObject* jvo) {
  const UnicodeString ID = CloudJSONText(jvo, u"id");
  if (CloudJSONText(jvo, u"kind") != u"FOLDER" || ID.empty()) return;
  if (FSessionData && UTF8Encode(ID) == FSessionData->FRootFolderId) return;
  EnsureFolderIDsSeenInJSON();
  if (CloudJSONText(jvo, u"status") == u"PURGED") {
    const int32_t I = FolderIDsSeenInJSON->IndexOf(ID);
    if (I >= 0) FolderIDsSeenInJSON->Delete(I);
  } else {
    FolderIDsSeenInJSON->Add(ID);
  }
}

TCustomCloudItem* TOrbACDDrive::CreateItemFromJSONWithDBHandlingCustom(
    const UnicodeString& CompletePath, TCustomCloudItems* FolderItems, TJSONObject* jo,
    UnicodeString& AnItemCompletePath, const AnsiString& status) {
  const UnicodeString Name = ReplaceCharsFromCloudToLocal(CloudJSONText(jo, u"name"));
  const UnicodeString ID = CloudJSONText(jo, u"id");
  if (FSessionData && UTF8Encode(ID) == FSessionData->FRootFolderId) return nullptr;
  const bool IsFolder = CloudJSONText(jo, u"kind") == u"FOLDER";
  const bool Deleted = status == "TRASH" || status == "PURGED" || status == "deleted";
  const bool Available = !Deleted && status == "AVAILABLE";
  LogCloudLine(u"Processing " + UTF8Decode(status) + u" item with ID " + ID + u" name " + Name +
               u" in " + CompletePath);
  return CreateItemFromJSONWithDBHandling(CompletePath, FolderItems, jo, AnItemCompletePath, Name,
                                          ID, IsFolder, Deleted, Available, false);
}

void TOrbACDDrive::GetDriveInfo(bool& Recursive) {
  try {
    const bool FeedAllowed =
        !NoChangeFeed && !ThreadCloudCacheNotAllowed && bool(TCloudCacheDBHooks::Open);
    EnsureEndpoints();
    CheckError(!GetToken_Access().empty(), "Token_Access is Empty ");
    CheckError(FSessionData != nullptr, "GetDriveInfo without a session");
    if (FSessionData->StorageContainer.empty()) FSessionData->StorageContainer = u"My ACD";
    EnsureRootFolderId();
    const UnicodeString BaseFolder = AcdWithoutSlashes(FSessionData->BaseFolder);
    if (BaseFolder.empty()) {
      FSessionData->SetBaseFolderId(FSessionData->FRootFolderId);
    } else {
      FSessionData->SetBaseFolderId(UTF8String());
      if (GotRootIdFromCache) {
        const AnsiString Cached = ReadSettingAnsi(UTF8Decode(BaseIdKey()), SettingsSection());
        if (!Cached.empty()) {
          try {
            // A cached ID is taken only when it still names the folder.
            if (GetPathFromFolderID(UTF8Decode(Cached)) == BaseFolder)
              FSessionData->SetBaseFolderId(Cached);
          } catch (const EQVFTPCanceled&) {
            throw;
          } catch (const Exception&) {
          }
        }
      }
      if (FSessionData->FBaseFolderId.empty() ||
          FSessionData->FBaseFolderId == FSessionData->FRootFolderId) {
        if (FOrbProtocol) FOrbProtocol->NotifyFTPStatus(u"Finding Base Folder", true);
        FSessionData->SetBaseFolderId(UTF8Encode(
            FindCreateRemoteFolderId(UTF8Decode(FSessionData->FRootFolderId), BaseFolder)));
        WriteSettingAnsi(BaseIdKey(), FSessionData->FBaseFolderId, SettingsSection());
      }
    }
    CreateBaseFolderPathInRootItems();
    const UnicodeString BasePath = u"/" + FSessionData->BaseFolder;
    bool Listed = false;
    if (Recursive && FeedAllowed) {
      const bool Applied = ApplyChangeFeed();
      TCustomCloudItems* Base = GetBaseFolderItems(this);
      Listed = Applied && Base && Base->Count() > 0;
    }
    if (!Listed) {
      NotifyLog(u"Getting full folder listing (not changes based), Recursive=" +
                UnicodeString(Recursive ? u"TRUE" : u"FALSE"));
      ClearDrive(true);
      ListedFolderCount = 0;
      GetFolderInfo(GetBaseFolderItems(this), FSessionData->FBaseFolderId, BasePath, Recursive,
                    true, Recursive);
    }
    if (TCustomCloudItems* Base = GetBaseFolderItems(this)) Base->SetFolderRead(true);
  } catch (const Exception& E) {
    ForgetBaseFolderId();
    LogCloudLine(u"TOrbACDDrive.GetDriveInfo" + CloudExceptionText(E));
    throw;
  }
}
