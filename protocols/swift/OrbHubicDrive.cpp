#include "OrbHubicDrive.h"

#include <cstring>

#include "Classes.h"
#include "CloudAuth.h"
#include "CloudHost.h"
#include "CloudSession.h"
#include "HttpEngine.h"
#include "QVGlobal.h"
#include "QVJSON.h"
#include "QVNiftyClasses.h"
#include "SyncProtocolSharedTypes.h"

namespace {

constexpr int kPage = 1000;

// One listing page of the container "default"; a container that is not
// there yet (an account's first use) is made, and is empty.
std::vector<swift::TSwiftObject> HubicPage(swift::TSwiftStore& S, const std::string& Marker,
                                           const std::string& Prefix,
                                           const std::string& Delimiter) {
  try {
    return S.ListPage(kHubicContainer, Marker, kPage, Prefix, Delimiter, true);
  } catch (const swift::ESwiftStatus& E) {
    if (E.Status != 404 || !Marker.empty()) throw;
  }
  const long Made = S.CreateContainer(kHubicContainer);
  if (Made != 201 && Made != 202)
    throw swift::ESwiftStatus("cannot make the container default: HTTP " + std::to_string(Made),
                              Made, {});
  return {};
}

// A text member of the JSON object Text; empty when Text is none or lacks it.
std::string JsonMember(const std::string& Text, const char16_t* Name, bool* IsObject = nullptr) {
  const TBytes B(Text.begin(), Text.end());
  std::unique_ptr<TJSONValue> V(TJSONObject::ParseJSONValue(B, 0, int32_t(B.size()), true));
  auto* O = dynamic_cast<TJSONObject*>(V.get());
  if (IsObject) *IsObject = O != nullptr;
  TJSONValue* M = O ? O->GetValue(Name) : nullptr;
  return M && !M->Null() ? UTF8Encode(M->Value()) : std::string();
}

std::string LastSegment(std::string S) {
  while (!S.empty() && S.back() == '/')
    S.pop_back();
  const size_t P = S.rfind('/');
  return P == std::string::npos ? S : S.substr(P + 1);
}

TCustomCloudItem* FolderNamed(TCustomCloudItems* In, const std::string& Name) {
  for (TCustomCloudItem* It : In->List())
    if (It->ItemType() == ciFolder && It->NameView() == Name) return It;
  return nullptr;
}

} // namespace

TOrbHubicDrive::TOrbHubicDrive(TCloudProtocolLink* AOwner, TCustomCloudStorage* AMainDrive)
    : TSwiftDriveBase(AOwner, AMainDrive) {}

long TOrbHubicDrive::Api(const std::string& Method, const std::string& Path,
                         const std::string& Bearer, const std::string& FormBody,
                         std::string& Reply) {
  std::string Origin = FAPIOrigin;
  while (!Origin.empty() && Origin.back() == '/')
    Origin.pop_back();
  std::vector<std::string> H;
  if (!Bearer.empty()) H.push_back("Authorization: Bearer " + Bearer);
  if (Method == "POST") H.push_back("Content-Type: application/x-www-form-urlencoded");
  return swift::PlainRequest(
      Method, Origin + Path, H, FormBody, Reply,
      FSessionData && FSessionData->Timeout > 0 ? FSessionData->Timeout * 1000 : 80000);
}

bool TOrbHubicDrive::FetchCredentials(const std::string& Access) {
  std::string Reply;
  NotifyLog(u"Requesting " + UTF8DecodeLenient(FAPIOrigin) + u"/1.0/account");
  long S = Api("GET", "/1.0/account", Access, "", Reply);
  bool IsObject = false;
  const std::string Status = JsonMember(Reply, u"status", &IsObject);
  if (!IsObject) {
    NotifyLog(u"Request result: HTTP " + IntToStr(int64_t(S)) + u", no account object");
    return false;
  }
  CheckError(UpperCase(UTF8DecodeLenient(Status)) == u"OK", "status <> OK");
  NotifyLog(u"Requesting " + UTF8DecodeLenient(FAPIOrigin) + u"/1.0/account/credentials");
  S = Api("GET", "/1.0/account/credentials", Access, "", Reply);
  CheckError(S / 100 == 2, u"getting credentials error. httpres = " + IntToStr(int64_t(S)));
  const std::string Token = JsonMember(Reply, u"token");
  const std::string Endpoint = JsonMember(Reply, u"endpoint");
  CheckError(!Token.empty() && !Endpoint.empty(), "credentials without token or endpoint");
  NotifyLog(u"Refresh result: " + UTF8DecodeLenient(Endpoint));
  SetTokens(u"set to something", GetToken_Auth(), UTF8DecodeLenient(Token),
            UTF8DecodeLenient(Endpoint), GetToken_Refresh());
  return true;
}

bool TOrbHubicDrive::RefreshAccess(bool /*Force*/, bool& NeedToReauthenticate) {
  NeedToReauthenticate = false;
  LoadTokens();
  const UnicodeString Refresh = GetToken_Refresh();
  if (Refresh.empty()) {
    NotifyLog(u"No Refresh Token, Need to Re-Authenticate");
    NeedToReauthenticate = true;
    return false;
  }
  const UnicodeString Before = GetToken_Access_Secret();
  // Another connection of the job renews now: its credentials are taken.
  TTokenRefreshTurn Turn(this);
  if (!Turn.Taken()) return !GetToken_Access_Secret().empty() && GetToken_Access_Secret() != Before;
  try {
    NotifyLog(u"Requesting " + UTF8DecodeLenient(FAPIOrigin) + u"/oauth/token");
    TOAuth2Refresh R(this);
    R.Send = [this](const AnsiString& Form, AnsiString& Reply) {
      return int32_t(Api("POST", "/oauth/token", "", Form, Reply));
    };
    R.Fields = {{u"client_id", GetAppKey()}, {u"client_secret", GetAppSecret()}};
    TOAuth2Refreshed Got;
    RefreshOAuth2Token(Refresh, R, Got);
    const long S = Got.Status;
    const std::string& Reply = Got.Reply;
    NeedToReauthenticate = Got.Refused;
    NotifyLog(u"Request result: " + IntToStr(int64_t(S)) + u", Need to reauthenticate: " +
              (NeedToReauthenticate ? u"Y" : u"N"));
    CheckError(S == 200 || S == 201, u"getting token error. httpres = " + IntToStr(int64_t(S)) +
                                         u" Response = " +
                                         MaskCloudLogText(UTF8DecodeLenient(Reply)));
    CheckError(!Got.Access.empty(), "Refresh token error: no access_token in the reply");
    // A service that hands out a new refresh token with each refresh
    // takes the old one no more.
    SetTokens_Auth_Refresh(Got.Access, Got.Refresh);
    return FetchCredentials(UTF8Encode(Got.Access));
  } catch (const EQVFTPCanceled&) {
    throw;
  } catch (const std::exception& E) {
    const UnicodeString M = MaskCloudLogText(UTF8DecodeLenient(E.what()));
    const auto* X = dynamic_cast<const Exception*>(&E);
    const UnicodeString Msg = X ? MaskCloudLogText(X->Message()) : M;
    NeedToReauthenticate = NeedToReauthenticate || Msg.find(u"401") != UnicodeString::npos ||
                           Msg.find(u"revoked") != UnicodeString::npos ||
                           Msg.find(u"Unauth") != UnicodeString::npos;
    NotifyLog(u"Exception refreshing access tokens: " + Msg + u", Need to reauthenticate: " +
              (NeedToReauthenticate ? u"Y" : u"N"));
    if (dynamic_cast<const ENetError*>(&E)) throw EQVFTPError(Msg);
    throw;
  }
}

bool TOrbHubicDrive::TestTokens() {
  if (GetToken_Access_Secret().empty() || GetToken_Auth_Secret().empty()) return false;
  return Guarded(u"TOrbHubicDrive.TestTokens:", [&] {
    const long Status = ProbeStatus(std::string("/") + kHubicContainer + "?limit=1");
    NotifyLog(u"Testing hubic tokens, Result: HTTP " + IntToStr(int64_t(Status)));
    // The container is made on the first upload: not there yet is no
    // refused token.
    return Status / 100 == 2 || Status == 404;
  });
}

UnicodeString TOrbHubicDrive::DetermineAuthURLandCallbackURL() {
  // The loopback callback of this flow; the state is the flow's own
  // unguessable value, so the callback takes only the answer to it.
  FAuthMode = amAuthForm;
  FPKCEVerifier.clear();
  FCallBackURL = u"http://localhost:" + IntToStr(FCallBackPort) + u"/";
  return UTF8DecodeLenient(FAPIOrigin) + u"/oauth/auth/?client_id=" + URLEncode(GetAppKey()) +
         u"&redirect_uri=" + URLEncode(FCallBackURL) + u"&state=" +
         URLEncode(UTF8Decode(FAuthState)) +
         u"&scope=usage.r,account.r,getAllLinks.r,credentials.r,sponsorCode.r,activate.w,"
         u"sponsored.r,links.drw&response_type=code";
}

void TOrbHubicDrive::ProcessOAuthGetCommand(void* /*AContext*/, void* ARequest, void* AResponse) {
  ProcessRunningFlowCallback(this, ARequest, AResponse);
}

void TOrbHubicDrive::ProcessOAuthCode(const AnsiString& Code) {
  CheckError(!Code.empty(), "Oauth code is empty");
  ExchangeOAuth2Code(this, UTF8DecodeLenient(FAPIOrigin), u"/oauth/token", Code);
  // The exchange keeps the OAuth token in the access slot; the access
  // slot of this driver holds a mark, the auth slot the OAuth token.
  const UnicodeString Access = GetToken_Access();
  SetTokens_Auth_Refresh(Access, GetToken_Refresh());
  FetchCredentials(UTF8Encode(Access));
}

void TOrbHubicDrive::AddListed(TCustomCloudItems* In, const swift::TSwiftObject& Entry,
                               const std::string& Name, bool Recursive) {
  const bool Folder = Entry.Subdir || Entry.ContentType == kHubicFolderType;
  const std::string Leaf = LastSegment(Name);
  if (Leaf.empty()) return;
  if (Folder) {
    // A folder marker and the folder of a delimited listing are one folder.
    TCustomCloudItem* It = FolderNamed(In, Leaf);
    if (!It) {
      It = CreateCloudItem(In);
      It->SetItemType(ciFolder);
      It->SetFileNameUTF8(Leaf);
      It->SetFileIDUTF8("-1");
    }
    if (!Entry.Subdir) It->SetFileIDUTF8(Entry.Name);
    if (!It->Folder()) It->AllocateFolder(GetMainDrive() ? GetMainDrive() : this);
    if (Recursive) It->Folder()->SetFolderRead(true);
    return;
  }
  TCustomCloudItem* It = CreateCloudItem(In);
  It->SetItemType(ciFile);
  It->SetFileNameUTF8(Leaf);
  It->SetFileIDUTF8(Entry.Name);
  It->SetSize(Entry.Bytes);
  if (!Entry.LastModified.empty()) It->SetModifiedDate(SwiftListingTime(Entry.LastModified));
}

void TOrbHubicDrive::GetDriveInfo(bool& Recursive) {
  Guarded(u"TOrbHubicDrive.GetDriveInfo:", [&] {
    CheckError(!GetToken_Access_Secret().empty(),
               "Token_Access_Secret is empty, authentication required");
    CheckError(!GetToken_Auth_Secret().empty(),
               "OpenStackEndPoint is empty, authentication required");
    if (FSessionData->StorageContainer.empty()) FSessionData->StorageContainer = u"My Hubic";
    FSessionData->SetBaseFolderId("-1");
    std::string Prefix;
    TCustomCloudItems* BaseItems = ClearForWholeListing(Prefix);
    std::string Marker;
    for (;;) {
      TCloudHost::RaiseIfAbortingHook(u"TOrbHubicDrive.GetDriveInfo");
      if (FOrbProtocol)
        FOrbProtocol->NotifyFTPStatus(Marker.empty() ? UnicodeString(u"Listing Hubic Folders")
                                                     : u"Listing Hubic Folders From: " +
                                                           UTF8DecodeLenient(Marker),
                                      true);
      const auto Page = HubicPage(Store(), Marker, Prefix, Recursive ? "" : "/");
      for (const swift::TSwiftObject& O : Page) {
        Marker = O.Name;
        if (O.Name.compare(0, Prefix.size(), Prefix) != 0) continue;
        const std::string Rel = O.Name.substr(Prefix.size());
        std::string Parent = Rel;
        while (!Parent.empty() && Parent.back() == '/')
          Parent.pop_back();
        const size_t Slash = Parent.rfind('/');
        Parent = Slash == std::string::npos ? std::string() : Parent.substr(0, Slash);
        AddListed(Parent.empty() ? BaseItems : FindOrCreateFolderPath(Parent, BaseItems), O, Rel,
                  Recursive);
      }
      if (int(Page.size()) < kPage) break;
    }
    BaseItems->SetFolderRead(true);
    ListedFolderCount++;
  });
}

void TOrbHubicDrive::GetFolderInfo(TCustomCloudItems* FolderItems, const UTF8String&,
                                   const UnicodeString& CompletePath, bool Recursive, bool, bool) {
  Guarded(u"TOrbHubicDrive.GetFolderInfo:", [&] {
    CheckError(!GetToken_Access_Secret().empty(),
               "Token_Access_Secret is empty, authentication required");
    CheckError(!GetToken_Auth_Secret().empty(),
               "OpenStackEndPoint is empty, authentication required");
    CheckError(FolderItems != nullptr, "FolderItems = Nil");
    TCriticalSectionLock L(FolderItems->LocalCS());
    // The path is the folder's from the container's top, its base folder
    // included.
    std::string Prefix = UTF8Encode(CompletePath);
    while (!Prefix.empty() && Prefix.front() == '/')
      Prefix.erase(0, 1);
    while (!Prefix.empty() && Prefix.back() == '/')
      Prefix.pop_back();
    if (!Prefix.empty()) Prefix += "/";
    std::string Marker;
    for (;;) {
      TCloudHost::RaiseIfAbortingHook(u"TOrbHubicDrive.GetFolderInfo");
      if (FOrbProtocol)
        FOrbProtocol->NotifyFTPStatus(Marker.empty() ? u"Listing Hubic Folder " + CompletePath
                                                     : u"Listing Hubic Folder From: " +
                                                           UTF8DecodeLenient(Marker),
                                      true);
      const auto Page = HubicPage(Store(), Marker, Prefix, "/");
      for (const swift::TSwiftObject& O : Page) {
        Marker = O.Name;
        if (O.Name.compare(0, Prefix.size(), Prefix) != 0 || O.Name == Prefix) continue;
        AddListed(FolderItems, O, O.Name.substr(Prefix.size()), Recursive);
      }
      if (int(Page.size()) < kPage) break;
    }
    FolderItems->SetFolderRead(true);
    FolderItems->SetFolderReadDirectly(true);
    ListedFolderCount++;
  });
}

void TOrbHubicDrive::UploadFromStream(TCustomCloudItem* Folder, TCustomCloudItem* NewItem,
                                      const UnicodeString&, const UnicodeString& DestFileName,
                                      TStream* ASource, TDateTime&, const UnicodeString&, PFileTime,
                                      PFileTime, PDateTime, bool& NeedUpdateProperties) {
  NeedUpdateProperties = false;
  Guarded(u"TOrbHubicDrive.UploadFromStream:", [&] {
    CheckError(NewItem != nullptr, "NewItem = Nil");
    CheckError(ASource != nullptr, "ASource = Nil");
    std::string Object = UTF8Encode(DestFileName);
    const std::string Parent =
        Folder ? UTF8Encode(Folder->FullPathWithBaseFolderNoSlash()) : BaseFolderKey();
    if (!Parent.empty()) Object = Parent + "/" + Object;
    // A file the listing did not hold goes up only where no object stands.
    const std::string Sent =
        Store().PutObject(kHubicContainer, Object, ASource, UTF8Encode(GetMimeType(DestFileName)),
                          !UploadGoesOverAListedFile());
    NewItem->SetFileIDUTF8(Object);
    NewItem->SetFileName(DestFileName);
    NewItem->SetSize(ASource->GetSize());
    TakeStoredTime(NewItem, kHubicContainer, Object, Sent);
  });
}

bool TOrbHubicDrive::DownloadToStream(TCustomCloudItem* ci, TStream* ADest) {
  return Guarded(u"TOrbHubicDrive.DownloadToStream:", [&] {
    CheckError(ci != nullptr, "Item = Nil");
    CheckError(ADest != nullptr, "ADest = Nil");
    CheckError(!GetToken_Auth_Secret().empty(),
               "OpenStackEndPoint is empty, authentication required");
    // Whether the object is there is the store's status, never its bytes.
    const int64_t Start = ADest->Position();
    Store().GetObject(kHubicContainer, ci->FileIDUTF8(), ADest, ci->Size());
    ADest->SetPosition(Start);
    return true;
  });
}

bool TOrbHubicDrive::Delete(TCustomCloudItem* ci, const UnicodeString&, bool Recycle) {
  CheckError(ci != nullptr, "ci = Nil");
  // A folder that is only a part of its objects' names has no object.
  if (ci->ItemType() == ciFolder && (ci->FileIDUTF8().empty() || ci->FileIDUTF8() == "-1"))
    return true;
  DeleteFile(ci->FileIDUTF8(), "", Recycle, true, false);
  return true;
}

void TOrbHubicDrive::DeleteFile(const UTF8String& FileId, const UTF8String&, bool, bool, bool) {
  Guarded(u"TOrbHubicDrive.DeleteFile:", [&] {
    CheckError(!GetToken_Auth_Secret().empty(),
               "OpenStackEndPoint is empty, authentication required");
    const swift::TSwiftReply R = Store().Send("DELETE", std::string("/") + kHubicContainer + "/" +
                                                            swift::EncodePath(FileId));
    if (R.Status != 200 && R.Status != 204)
      throw swift::ESwiftStatus("DeleteFile failed: HTTP " + std::to_string(R.Status) + " " +
                                    R.Body.substr(0, 200),
                                R.Status, R.Body);
  });
}

TCustomCloudItem* TOrbHubicDrive::CreateFolder(TCustomCloudItem* ci,
                                               const UnicodeString& FolderName) {
  return Guarded(u"TOrbHubicDrive.CreateFolder:", [&] {
    CheckError(!FolderName.empty(), "FolderName is empty");
    TCustomCloudItem* Parent = ci ? ci : GetBaseFolderItem(this);
    CheckError(Parent != nullptr, "ci = Nil");
    std::string Object = UTF8Encode(Parent->FullPathWithBaseFolderNoSlash());
    Object = Object.empty() ? UTF8Encode(FolderName) : Object + "/" + UTF8Encode(FolderName);
    // The marker would take the key of a file of that name, and the file
    // would be gone.
    RefuseFileAtFolderKey(kHubicContainer, Object, FolderName);
    const long S = Store().PutEmpty(kHubicContainer, Object, kHubicFolderType);
    if (S != 200 && S != 201)
      throw swift::ESwiftStatus("Folder Creation error: HTTP " + std::to_string(S), S, {});
    // The marker's key, so that the folder can be deleted again.
    return NewFolderItem(Parent, FolderName, Object);
  });
}

bool TOrbHubicDrive::FTPRename(TCustomCloudItem*, const UnicodeString&, TCustomCloudItem*,
                               const UnicodeString&, PFileTime, PFileTime, TCustomCloudStorage*,
                               bool) {
  return false;
}

void TOrbHubicDrive::UpdateProperties(TCustomCloudItem*, const UTF8String&, const UnicodeString&,
                                      TDateTime, PFileTime, PFileTime, PDateTime) {}

TMD5 TOrbHubicDrive::GetMD5(const AnsiString&) {
  CheckError(false, "TOrbHubicDrive.GetMD5 not supported");
  return TMD5();
}
