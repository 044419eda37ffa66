#include "CloudHttp.h"
#include "OrbOneDriveNew.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "CloudJSONRead.h"
#include "Basics.h"
#include "BasicsPaths.h"
#include "Classes.h"
#include "CloudAuth.h"
#include "CloudItems.h"
#include "CloudSession.h"
#include "QVJSON.h"
#include "OrbProtocol.h"
#include "QVNiftyClasses.h"
#include "SyncProtocolSharedTypes.h"
#include "UserIO.h"

std::atomic<int32_t> MaxParallelOneDriveNewUploads{3};
std::atomic<int32_t> ActiveOneDriveNewUploads{0};

namespace {

// One line typed on the terminal after Prompt; empty without a terminal,
// after ten minutes or at the end of input. A stop ends the wait.
UnicodeString OdAskLine(const UnicodeString& Prompt) {
  if (!isatty(STDIN_FILENO)) return UnicodeString();
  std::fputs(UTF8Encode(Prompt + u": ").c_str(), stdout);
  std::fflush(stdout);
  std::string Line;
  for (int32_t Waited = 0; Waited < 600000 && Line.size() < 4096;) {
    TCloudHost::RaiseIfAbortingHook(u"ODAskURL");
    pollfd P{STDIN_FILENO, POLLIN, 0};
    const int R = poll(&P, 1, 250);
    if (R < 0 && errno != EINTR) break;
    if (R <= 0) {
      Waited += 250;
      continue;
    }
    char C = 0;
    if (read(STDIN_FILENO, &C, 1) != 1 || C == '\n') break;
    if (C != '\r') Line += C;
  }
  return UTF8DecodeLenient(Line);
}

// The origin (scheme, host, port) of a URL.
UnicodeString OdOrigin(const UnicodeString& Url) {
  const size_t S = Url.find(u"://");
  if (S == UnicodeString::npos) return UnicodeString();
  const size_t E = Url.find_first_of(u"/?#", S + 3);
  return LowerCase(E == UnicodeString::npos ? Url : Url.substr(0, E));
}

} // namespace

TAdvSkyDrive::TAdvSkyDrive(TCloudProtocolLink* AOwner, TCustomCloudStorage* AMainDrive)
    : TCustomCloudStorage(AOwner, AMainDrive) {
  if (AMainDrive) FAPIBase = AMainDrive->FAPIBase;
  for (const char16_t* S : {u"wl.signin", u"wl.basic", u"wl.offline_access", u"wl.skydrive",
                            u"wl.skydrive_update", u"wl.contacts_skydrive"})
    FScopes->Add(S);
}

TOrbOneDriveNew::TOrbOneDriveNew(TCloudProtocolLink* AOwner, TCustomCloudStorage* AMainDrive)
    : TCloudWithoutChanges<TAdvSkyDrive>(AOwner, AMainDrive) {
  if (auto* M = dynamic_cast<TOrbOneDriveNew*>(AMainDrive)) {
    static_cast<TOneDriveSettings&>(*this) = *M;
    cLoginServer = M->cLoginServer;
  }
}

TCoreCloudHeaders TOrbOneDriveNew::AuthHeaders() {
  TCoreCloudHeaders H = BearerHeaders();
  AddCoreCloudHeader(H, u"User-Agent", u"ISV|Kelvastrimond Software|Quorvanta/1.0");
  return H;
}

UnicodeString TOrbOneDriveNew::GetCloudID() {
  // The national cloud's tokens are kept apart from the worldwide ones.
  if (FSessionData && FSessionData->StorageContainer == kOneDriveDEContainer)
    return FSessionData->Username.empty() ? UnicodeString(u"onedrivebusDE")
                                          : u"onedrivebusDE_" + FSessionData->Username;
  return TCustomCloudStorage::GetCloudID();
}

void TOrbOneDriveNew::CheckFTPSettings(const TFTPSettings* /*FTPSettings*/) {}

int64_t TOrbOneDriveNew::SimpleUploadLimit() const {
  if (SessionThreshold >= 0) return SessionThreshold;
  if (cGraph) return 4194305;
  if (cForBusiness) return 67108864;
  return 33554432;
}

bool TOrbOneDriveNew::SameOriginAsDrive(const UnicodeString& Url) const {
  const UnicodeString O = OdOrigin(DriveURL);
  return !O.empty() && OdOrigin(Url) == O;
}

// ---------------------------------------------------------------------------
// Endpoints

void TOrbOneDriveNew::EnsureDriveID() {
  if (!DriveID.empty() || !FSessionData) return;
  const UnicodeString C = FSessionData->StorageContainer;
  const size_t P = C.find(u"(ID:");
  if (P != UnicodeString::npos && !C.empty() && C.back() == u')')
    DriveID = C.substr(P + 4, C.size() - P - 5);
  auto* M = dynamic_cast<TOrbOneDriveNew*>(FMainDrive);
  if (M && M != this && !DriveID.empty() && M->DriveID != DriveID) M->DriveID = DriveID;
}

UnicodeString TOrbOneDriveNew::ResolveAPIBase() {
  EnsureDriveID();
  if (SiteBased()) {
    // Stored tokens of the Graph API: this account was moved there before.
    if (cForBusiness && !cGraph && GetToken_Auth_Secret() == WithoutTrailingSlashes(GraphOrigin))
      SwitchToGraph(false);
    if (cGraph) {
      SetToken_Auth_Secret(GraphOrigin);
      SetToken_Access_Secret(GraphOrigin + u"/v1.0");
    } else if (!FSessionData || FSessionData->StorageContainer != kOneDriveDEContainer) {
      // The national cloud's site address comes from its sign-in instead.
      UnicodeString A = FSessionData ? FSessionData->StorageContainer : UnicodeString();
      if (!DriveID.empty()) {
        if (A.rfind(u"https://", 0) == 0) A = A.substr(8);
        const size_t Colon = A.find(u':');
        if (Colon != UnicodeString::npos && !IsLoopbackHttpUrl(A)) A = A.substr(0, Colon);
        if (!IsLoopbackHttpUrl(A)) A = u"https://" + A;
      } else {
        if (A.empty()) throw EQVFTPErrorDoNotRetry(u"Sharepoint domain not specified.");
        if (A.rfind(u"https://", 0) != 0 && !IsLoopbackHttpUrl(A)) A = u"https://" + A;
        const size_t Br = A.find(u'[');
        if (Br != UnicodeString::npos && A.back() == u']' && A.size() > Br + 2)
          A = A.substr(0, Br) + u"/" + A.substr(Br + 1, A.size() - Br - 2);
      }
      SetToken_Auth_Secret(A);
      SetToken_Access_Secret(JoinPathParts(A, u"_api/v2.0", u"/"));
    }
  }
  return GetToken_Access_Secret();
}

void TOrbOneDriveNew::EnsureAPIBase() {
  // A personal account moved to Graph before keeps its Graph sign-in.
  if (!cForBusiness && !cGraph &&
      GetToken_Access_Secret().rfind(WithoutTrailingSlashes(GraphOrigin) + u"/v1.0", 0) == 0)
    SwitchToGraph(false);
  if (cForBusiness || cGraph) {
    EnsureDriveID();
    if (FAPIBase.empty()) {
      auto* M = dynamic_cast<TOrbOneDriveNew*>(FMainDrive);
      FAPIBase = M && M != this && !M->FAPIBase.empty() ? M->FAPIBase
                                                        : WithoutTrailingSlashes(ResolveAPIBase());
    }
    if (!cGraph && !FAPIBase.empty() &&
        FAPIBase.rfind(WithoutTrailingSlashes(GraphOrigin) + u"/v1.0", 0) == 0)
      SwitchToGraph(false);
    if (DriveURL.empty() && !FAPIBase.empty())
      DriveURL = DriveID.empty() ? FAPIBase + u"/drive" : FAPIBase + u"/drives/" + DriveID;
  } else {
    if (FAPIBase.empty()) FAPIBase = WithoutTrailingSlashes(PersonalAPIBase);
    if (DriveURL.empty()) DriveURL = FAPIBase + u"/drive";
  }
  CheckError(!DriveURL.empty(), "OneDrive: no API base known (sign in again)");
}

void TOrbOneDriveNew::SwitchToGraph(bool ClearTokens) {
  if (cGraph) return;
  if (!LastOAuthCode.empty() && IsMainThread)
    GlobalWarning(
        u"INFORMATION: due to a limitation with your account, we will now switch to the "
        u"new Microsoft Graph API. Please authorize Quorvanta in your browser once more.");
  cGraph = true;
  LogCloudLine(u" TOrbOneDriveNew: switching to the Graph API");
  if (ClearTokens) SetTokens(u"", u"", u"", u"", u"");
  // No application is built in: the user's own application (the side's
  // user and password) is registered for the Graph sign-in as well.
  DriveURL.clear();
  FAPIBase = WithoutTrailingSlashes(GraphOrigin) + u"/v1.0";
}

void TOrbOneDriveNew::CheckWhichCloud() {
  if (!cForBusiness || cGraph) return;
  const UnicodeString C = FSessionData ? FSessionData->StorageContainer : UnicodeString();
  const UnicodeString Domain = LowerCase(NationalSharepointDomain);
  if (C != kOneDriveDEContainer) {
    if (Domain.empty()) return;
    const UnicodeString Base = LowerCase(ResolveAPIBase());
    if (Base.find(Domain) == UnicodeString::npos &&
        LowerCase(C).find(Domain) == UnicodeString::npos)
      return;
  }
  cLoginServer = NationalLoginOrigin;
  const UnicodeString D = Domain.empty() ? UnicodeString(kOneDriveDESharepointDomain) : Domain;
  URLExamples = u"https://contoso-my." + D + u"/personal/user_contoso_de, https://contoso." + D +
                u"/sites/team";
}

UnicodeString TOrbOneDriveNew::ServiceResourceId() {
  const UnicodeString V = GetToken_Auth_Secret();
  if (V == u"https://") throw EQVFTPErrorDoNotRetry(u"Sharepoint domain not specified.");
  if (V.find(u"-my.sharepoint.") != UnicodeString::npos) return V;
  const size_t S = V.size() > 9 ? V.find(u'/', 9) : UnicodeString::npos;
  if (S != UnicodeString::npos) return V.substr(0, S);
  return WithoutTrailingSlashes(V);
}

// ---------------------------------------------------------------------------
// Authorisation

UnicodeString TOrbOneDriveNew::TokenPath() const {
  if (cGraph) return u"/common/oauth2/v2.0/token";
  if (cForBusiness) return u"/common/oauth2/token";
  return u"/oauth20_token.srf";
}

namespace {

UnicodeString GraphScopeText(const UnicodeString& Root, bool Admin) {
  UnicodeString S = u"offline_access";
  for (const char16_t* P : {u"files.readwrite.all", u"user.read", u"sites.read.all"})
    S += u" " + Root + u"/" + P;
  if (Admin) S += u" " + Root + u"/group.read.all";
  return S;
}

} // namespace

UnicodeString TOrbOneDriveNew::DetermineAuthURLandCallbackURL() {
  CheckWhichCloud();
  // The loopback callback of this flow; the state is the flow's own
  // unguessable value, so the callback takes only the answer to it.
  FAuthMode = amAuthForm;
  FCallBackURL = u"http://127.0.0.1:" + IntToStr(FCallBackPort);
  FPKCEVerifier = NewAuthRandomText(48);
  const UnicodeString Pkce = u"&code_challenge=" + UTF8Decode(PKCEChallengeS256(FPKCEVerifier)) +
                             u"&code_challenge_method=S256";
  const UnicodeString State = u"&state=" + URLEncode(UTF8Decode(FAuthState));
  if (cGraph)
    return cLoginServer + u"/common/oauth2/v2.0/authorize?response_type=code&client_id=" +
           GetAppKey() + u"&prompt=login&scope=" +
           URLEncode(GraphScopeText(GraphOrigin, cGraphAdmin)) + u"&response_mode=query" + State +
           u"&redirect_uri=" + URLEncode(FCallBackURL) + Pkce;
  if (cForBusiness)
    return cLoginServer + u"/common/oauth2/authorize?response_type=code&client_id=" + GetAppKey() +
           u"&prompt=login" + State + u"&redirect_uri=" + URLEncode(FCallBackURL) + Pkce;
  UnicodeString Scopes;
  for (int32_t I = 0; I < FScopes->Count(); ++I)
    Scopes += (I ? u"," : u"") + FScopes->Get(I);
  return LiveLoginOrigin + u"/oauth20_authorize.srf?client_id=" + GetAppKey() +
         u"&response_type=code&scope=" + URLEncode(Scopes) + u"&redirect_uri=" +
         URLEncode(FCallBackURL) + u"&prompt=login" + State + Pkce;
}

int32_t TOrbOneDriveNew::PostTokenForm(const AnsiString& Form, AnsiString& Reply) {
  TCoreCloudHeaders H;
  AddCoreCloudHeader(H, u"Content-Type", u"application/x-www-form-urlencoded");
  AddCoreCloudHeader(H, u"User-Agent", u"ISV|Kelvastrimond Software|Quorvanta/1.0");
  const UnicodeString Origin = cForBusiness || cGraph ? cLoginServer : LiveLoginOrigin;
  return HttpsPost(Origin, TokenPath(), H, Form, Reply, false, false, false);
}

TOAuth2Refresh TOrbOneDriveNew::RefreshRequest() {
  TOAuth2Refresh R(this);
  R.Send = [this](const AnsiString& Form, AnsiString& Reply) { return PostTokenForm(Form, Reply); };
  R.Fields = {{u"client_id", GetAppKey()}, {u"client_secret", GetAppSecret()}};
  return R;
}

bool TOrbOneDriveNew::TokenRequest(const UnicodeString& Body, AnsiString& Reply, int32_t& Code) {
  // A refusal (4xx) is final and not sent again; a failed request or a
  // server error is tried up to three times.
  for (int32_t Attempt = 1;; ++Attempt) {
    try {
      Code = PostTokenForm(UTF8Encode(Body), Reply);
    } catch (const EQVFTPCanceled&) {
      throw;
    } catch (const Exception&) {
      if (Attempt >= 3) throw;
      TCloudHost::Wait(Attempt * 500, u"ODTokenRetry");
      continue;
    }
    if (Code / 100 != 5 || Attempt >= 3) break;
    TCloudHost::Wait(Attempt * 500, u"ODTokenRetry");
  }
  return Code == 200 || Code == 201;
}

void TOrbOneDriveNew::StoreTokenReply(const AnsiString& Reply, const UnicodeString& APIBase,
                                      const UnicodeString& Resource) {
  std::unique_ptr<TJSONObject> O(CloudParseJSONObject(Reply));
  const UnicodeString Access = CloudJSONText(O.get(), u"access_token");
  const UnicodeString Refresh = CloudJSONText(O.get(), u"refresh_token");
  const UnicodeString Masked = MaskCloudLogText(UTF8DecodeLenient(Reply));
  if (Access.empty()) throw EQVFTPError(u"access_token is empty Step 2. " + Masked);
  if (Refresh.empty()) throw EQVFTPError(u"refresh_token is empty Step 2. " + Masked);
  SetTokens(Access, UnicodeString(), APIBase, Resource, Refresh);
}

void TOrbOneDriveNew::ProcessOAuthCode(const AnsiString& Code) {
  WithFailureLogged(u"ProcessOAuthCode", [&] {
    CheckWhichCloud();
    UnicodeString Address, Resource, APIBase;
    const bool AskForURL = cDiscoveryURL.empty() && !cGraph && cForBusiness;
    if (AskForURL) {
      Address = FSessionData ? FSessionData->StorageContainer : UnicodeString();
      if (SiteBased() && Address == kOneDriveDEContainer) {
        SetToken_Auth_Secret(u"");
        Address.clear();
      }
      const size_t Br = Address.find(u'[');
      if (Br != UnicodeString::npos && !Address.empty() && Address.back() == u']' &&
          Address.size() > Br + 2)
        Address = Address.substr(0, Br) + u"/" + Address.substr(Br + 1, Address.size() - Br - 2);
      if (Address.empty()) {
        if (!IsMainThread) throw EQVFTPErrorDoNotRetry(u"Must be in main thread to authenticate.");
        Address = Trim(OdAskLine(u"Enter your OneDrive URL, for example " + URLExamples));
      }
      if (Address.empty()) throw EQVFTPErrorDoNotRetry(u"OneDrive Endpoint URL empty");
      if (Address.rfind(u"https://", 0) != 0 && !IsLoopbackHttpUrl(Address))
        Address = u"https://" + Address;
      if (Address.back() != u'/') Address += u"/";
      Resource = Address;
      APIBase = JoinPathParts(Address, u"_api/v2.0", u"/");
    }
    UnicodeString Body = u"client_id=" + URLEncode(GetAppKey());
    if (!GetAppSecret().empty()) Body += u"&client_secret=" + URLEncode(GetAppSecret());
    Body += u"&code=" + URLEncode(UTF8DecodeLenient(Code)) + u"&redirect_uri=" +
            URLEncode(FCallBackURL) + u"&grant_type=authorization_code";
    if (!FPKCEVerifier.empty()) Body += u"&code_verifier=" + UTF8Decode(FPKCEVerifier);
    if (cGraph)
      Body += u"&scope=" + URLEncode(GraphScopeText(GraphOrigin, cGraphAdmin));
    else if (cForBusiness)
      Body += u"&resource=" + URLEncode(AskForURL ? Resource : cDiscoveryURL);
    AnsiString Reply;
    int32_t Status = 0;
    if (!TokenRequest(Body, Reply, Status)) {
      if (Status == 400 && Reply.find("invalid_grant") != AnsiString::npos &&
          Reply.find("Authorization Code") != AnsiString::npos)
        throw EQVFTPError(u"Invalid Authorization. You may have to choose a different protocol "
                          u"(for example, choose \"Sharepoint\" in order to access OneDrive for "
                          u"Business in the German Microsoft cloud).");
      throw EQVFTPError(u"Cloud authentication failed: HTTP " + IntToStr(Status) + u" " +
                        MaskCloudLogText(UTF8DecodeLenient(Reply)));
    }
    if (cGraph) {
      Resource = GraphOrigin;
      APIBase = GraphOrigin + u"/v1.0";
    }
    StoreTokenReply(Reply, APIBase, Resource);
    if (cForBusiness && !cGraph && !AskForURL) {
      // Endpoint discovery: the account's own files service.
      AnsiString D;
      try {
        int32_t C = 0;
        D = HttpsGet(cDiscoveryURL + u"v2.0/me/services", AuthHeaders(), C, true, false, 0);
      } catch (const EQVFTPCanceled&) {
        throw;
      } catch (const Exception& E) {
        LogException(u"ProcessOAuthCode", E);
      }
      std::unique_ptr<TJSONObject> O(CloudParseJSONObject(D));
      CheckError(O != nullptr, "jv = Nil");
      auto* A = dynamic_cast<TJSONArray*>(O->GetValue(u"value"));
      CheckError(A != nullptr, "ja = Nil");
      UnicodeString Endpoint, Res;
      for (int32_t I = 0; I < A->Count() && Endpoint.empty(); ++I) {
        auto* S = dynamic_cast<TJSONObject*>(A->Get(I));
        if (CloudJSONText(S, u"capability") == u"MyFiles" &&
            CloudJSONText(S, u"serviceApiVersion") == u"v2.0") {
          Endpoint = CloudJSONText(S, u"serviceEndpointUri");
          Res = CloudJSONText(S, u"serviceResourceId");
        }
      }
      CheckError(!Endpoint.empty(), "serviceEndpointUri is Empty");
      SetToken_Access_Secret(Endpoint);
      SetToken_Auth_Secret(Res);
      // Tokens for the files service itself.
      TOAuth2Refresh R = RefreshRequest();
      R.Fields.emplace_back(u"resource", Res);
      TOAuth2Refreshed Got;
      RefreshOAuth2Token(GetToken_Refresh(), R, Got);
      if (Got.Status != 200 && Got.Status != 201)
        throw EQVFTPError(u"Cloud authentication failed: HTTP " + IntToStr(Got.Status) + u" " +
                          MaskCloudLogText(UTF8DecodeLenient(Got.Reply)));
      CheckError(!Got.Access.empty(), u"access_token is empty Step 4. " +
                                          MaskCloudLogText(UTF8DecodeLenient(Got.Reply)));
      SetTokens_Access_Refresh(Got.Access, Got.Refresh);
    }
    FAPIBase.clear();
    DriveURL.clear();
    InOAuth = false;
  });
}

bool TOrbOneDriveNew::RefreshAccess(bool Force, bool& NeedToReauthenticate) {
  NeedToReauthenticate = false;
  CheckWhichCloud();
  LoadTokens();
  if (GetToken_Refresh().empty() ||
      ((cForBusiness || cGraph) && !cGraph && ServiceResourceId().empty())) {
    NotifyLog(u"No Refresh Token Known");
    NeedToReauthenticate = true;
    return false;
  }
  // All connections of the job: one refreshes, the others take its tokens.
  TTokenRefreshTurn Turn(this);
  if (!Turn.Taken()) return !GetToken_Access().empty();
  if (!Force && TokensRefreshedLately(this) && !GetToken_Access().empty()) return true;
  TOAuth2Refresh R = RefreshRequest();
  if (cGraph)
    R.Fields.emplace_back(u"scope", GraphScopeText(GraphOrigin, cGraphAdmin));
  else if (cForBusiness)
    R.Fields.emplace_back(u"resource", ServiceResourceId());
  TOAuth2Refreshed Got;
  try {
    RefreshOAuth2Token(GetToken_Refresh(), R, Got);
  } catch (const EQVFTPCanceled&) {
    throw;
  } catch (const Exception& E) {
    LogException(u"RefreshAccess", E);
    return false;
  }
  const int32_t Code = Got.Status;
  if (Code != 200 && Code != 201) {
    NeedToReauthenticate = Got.Refused;
    NotifyLog(u"Refreshing Access failed, HTTP Result: " + IntToStr(Code) + u", Reply=" +
              MaskCloudLogText(UTF8DecodeLenient(Got.Reply)));
    return false;
  }
  std::unique_ptr<TJSONObject> O(CloudParseJSONObject(Got.Reply));
  if (Got.Access.empty() || CloudJSONText(O.get(), u"error") != u"") {
    NeedToReauthenticate = true;
    return false;
  }
  SetTokens_Access_Refresh(Got.Access, Got.Refresh);
  return true;
}

bool TOrbOneDriveNew::TestTokens() {
  try {
    if (GetToken_Access().empty()) return false;
    EnsureAPIBase();
    int32_t Code = 0;
    TStringStream Reply;
    try {
      // A refused token is the answer, never a reason to refresh it here.
      Code = HttpsGet(DriveURL, &Reply, -1, false, true, AuthHeaders(), false, 401, false);
    } catch (const EQVFTPCanceled&) {
      throw;
    } catch (const Exception& E) {
      const UnicodeString M = E.Message();
      const AnsiString R = Reply.DataString();
      if (M.find(u"ERROR 429") != UnicodeString::npos)
        throw EQVFTPErrorDoNotRetry(u"Too Many Requests - Try Again Later");
      if (R.find("itemNotFound") != AnsiString::npos) return true;
      NotifyTokenTestFailed(E);
      // This interface refuses the account itself (not a token that ran
      // out, which a refresh mends): the account goes to the Graph API.
      const bool Refused =
          M.find(u"ERROR 403") != UnicodeString::npos ||
          (M.find(u"ERROR 401") != UnicodeString::npos &&
           UpperCase(UTF8DecodeLenient(R)).find(u"EXPIRED") == UnicodeString::npos);
      if (!cGraph && Refused) SwitchToGraph(true);
      return false;
    }
    return Code / 100 == 2;
  } catch (const EQVFTPErrorDoNotRetry&) {
    throw;
  } catch (const EQVFTPCanceled&) {
    throw;
  } catch (const Exception& E) {
    NotifyTokenTestFailed(E);
    return false;
  }
}

// ---------------------------------------------------------------------------
// The change feed: this driver lists folders.

TCustomCloudItem* TOrbOneDriveNew::CreateItemForJSON(TCustomCloudItems* FolderItems,
                                                     TJSONObject* jo, TCustomCloudItem* gotitem,
                                                     UnicodeString* /*AnItemCompletePath*/,
                                                     bool /*NeedToFindUniqueName*/) {
  TCustomCloudItem* It = gotitem ? gotitem : FolderItems->Add();
  AssignItem(It, jo);
  return It;
}

void TOrbOneDriveNew::UploadChunk(int32_t, TCloudWorkerThread*) {
  CheckError(false, "UploadChunk: OneDrive uploads use no worker threads");
}

TMD5 TOrbOneDriveNew::GetMD5(const AnsiString& /*Path*/) {
  CheckError(false, "TOrbOneDriveNew.GetMD5 not implemented");
  return TMD5();
}

// ---------------------------------------------------------------------------
// Containers: the drives of the account, its sites and its groups.

TOrbOneDriveNew::~TOrbOneDriveNew() {
  TStringList* L = ContainerList;
  ContainerList = nullptr;
  delete L;
}

void TOrbOneDriveNew::AddDrives(const UnicodeString& Prefix, const UnicodeString& SiteLabel,
                                const UnicodeString& GroupLabel) {
  if (FOrbProtocol)
    FOrbProtocol->NotifyFTPStatus(
        u"Listing Drives" + (SiteLabel.empty() ? UnicodeString() : u" in Site: " + SiteLabel) +
            (GroupLabel.empty() ? UnicodeString() : u" in Group: " + GroupLabel),
        true);
  AnsiString Reply;
  for (bool Switched = false;;) {
    const UnicodeString Url = (cGraph ? GraphOrigin + u"/v1.0" : FAPIBase) + Prefix + u"drives";
    try {
      int32_t Code = 0;
      Reply = HttpsGet(Url, AuthHeaders(), Code, true, true, 403);
      CheckHTTPSuccess(Code, "OneDrive drives", Reply);
      break;
    } catch (const EQVFTPCanceled&) {
      throw;
    } catch (const Exception& E) {
      if (Prefix == u"/" && !cGraph && !Switched &&
          UpperCase(E.Message()).find(u"FORBIDDEN") != UnicodeString::npos) {
        Switched = true;
        SwitchToGraph(true);
        CheckAuthentication();
        continue;
      }
      // Each failed listing only leaves its drives out.
      if (E.Message().find(u" 404") == UnicodeString::npos)
        NotifyLog(u"Exception listing drives: " + MaskCloudLogText(E.Message()));
      LogException(u"AddDrives", E);
      return;
    }
  }
  std::unique_ptr<TJSONObject> O(CloudParseJSONObject(Reply));
  CheckError(O != nullptr, "jv = Nil");
  auto* A = dynamic_cast<TJSONArray*>(O->GetValue(u"value"));
  CheckError(A != nullptr, "OneDrive drives without value");
  for (int32_t I = 0; I < A->Count(); ++I) {
    auto* D = dynamic_cast<TJSONObject*>(A->Get(I));
    const UnicodeString ID = CloudJSONText(D, u"id");
    if (ID.empty() || std::find(DriveIDs.begin(), DriveIDs.end(), ID) != DriveIDs.end()) continue;
    UnicodeString Name = CloudJSONText(D, u"name");
    if (!SiteLabel.empty()) Name = u"[" + SiteLabel + u"]" + Name;
    if (!GroupLabel.empty()) Name = u"[Group " + GroupLabel + u"]" + Name;
    UnicodeString Domain = ExtractServer(CloudJSONText(D, u"webUrl"));
    if (Name.empty()) {
      Name = CloudJSONText(D, u"driveType");
      if (Name == u"personal") Name = u"Personal OneDrive";
    }
    DriveNames.push_back(Name);
    DriveDomains.push_back(Domain);
    DriveIDs.push_back(ID);
  }
}

void TOrbOneDriveNew::AddSites(const UnicodeString& SiteRef, const UnicodeString& ParentLabel) {
  if (FOrbProtocol)
    FOrbProtocol->NotifyFTPStatus(
        u"Listing Sites" + (ParentLabel.empty() ? UnicodeString() : u" in Site: " + ParentLabel),
        true);
  const UnicodeString Base = (cGraph ? GraphOrigin + u"/v1.0" : FAPIBase) + u"/sites/" + SiteRef;
  const bool One = SiteRef.find(u':') != UnicodeString::npos;
  AnsiString Reply;
  try {
    int32_t Code = 0;
    Reply = HttpsGet(One ? Base : Base + u"/sites", AuthHeaders(), Code, true, false, 0);
    CheckHTTPSuccess(Code, "OneDrive sites", Reply);
  } catch (const EQVFTPCanceled&) {
    throw;
  } catch (const Exception& E) {
    LogException(u"AddSites", E);
    return;
  }
  std::unique_ptr<TJSONObject> O(CloudParseJSONObject(Reply));
  CheckError(O != nullptr, "jv = Nil");
  std::vector<TJSONObject*> Sites;
  if (auto* A = dynamic_cast<TJSONArray*>(O->GetValue(u"value"))) {
    for (int32_t I = 0; I < A->Count(); ++I)
      if (auto* S = dynamic_cast<TJSONObject*>(A->Get(I))) Sites.push_back(S);
  } else {
    Sites.push_back(O.get());
  }
  for (TJSONObject* S : Sites) {
    const UnicodeString ID = CloudJSONText(S, u"id");
    if (ID.empty()) continue;
    const UnicodeString Label =
        (ParentLabel.empty() ? UnicodeString() : ParentLabel + u":") + CloudJSONText(S, u"name");
    AddDrives(u"/sites/" + ID + u"/", Label, UnicodeString());
    // Sub-sites; a site tree is shallow, and each ID is listed once.
    if (DriveIDs.size() < 10000) AddSites(ID, Label);
  }
}

void TOrbOneDriveNew::AddGroups() {
  if (!cGraph) return;
  AnsiString Reply;
  try {
    int32_t Code = 0;
    Reply = HttpsGet(GraphOrigin + u"/v1.0/groups?$filter=groupTypes/any(c:c+eq+'Unified')",
                     AuthHeaders(), Code, true, true, 403);
    CheckHTTPSuccess(Code, "OneDrive groups", Reply);
  } catch (const EQVFTPCanceled&) {
    throw;
  } catch (const Exception& E) {
    LogException(u"AddGroups", E);
    return;
  }
  std::unique_ptr<TJSONObject> O(CloudParseJSONObject(Reply));
  CheckError(O != nullptr, "jv = Nil");
  auto* A = dynamic_cast<TJSONArray*>(O->GetValue(u"value"));
  for (int32_t I = 0; A && I < A->Count(); ++I) {
    auto* G = dynamic_cast<TJSONObject*>(A->Get(I));
    const UnicodeString ID = CloudJSONText(G, u"id");
    if (!ID.empty())
      AddDrives(u"/groups/" + ID + u"/", UnicodeString(), CloudJSONText(G, u"displayName"));
  }
}

TStringList* TOrbOneDriveNew::GetContainerList() {
  if (!cForBusiness && !cGraph) return nullptr;
  UnicodeString SitePath;
  UnicodeString Container = FSessionData ? FSessionData->StorageContainer : UnicodeString();
  const size_t Br = Container.find(u'[');
  if (Br != UnicodeString::npos) {
    const size_t E = Container.find(u']', Br);
    if (E != UnicodeString::npos && E > Br + 1) {
      SitePath = Container.substr(Br + 1, E - Br - 1);
      const size_t C = SitePath.find(u':');
      if (C != UnicodeString::npos) SitePath = SitePath.substr(0, C);
    }
    Container = Container.substr(0, Br);
    FAPIBase.clear();
  }
  const size_t Colon = Container.find(u':');
  if (Colon != UnicodeString::npos && !IsLoopbackHttpUrl(Container)) {
    Container = Container.substr(0, Colon);
    FAPIBase.clear();
  }
  if (FSessionData) FSessionData->StorageContainer = Container;
  DriveURL.clear();
  EnsureAPIBase();
  DriveNames.clear();
  DriveDomains.clear();
  DriveIDs.clear();
  if (!SitePath.empty()) {
    AddSites(Container + u":/" + SitePath, UnicodeString());
    if (SitePath.rfind(u"sites/", 0) != 0) AddSites(Container + u":/sites/" + SitePath, u"");
  }
  AddDrives(u"/", u"", u"");
  AddDrives(u"/sites/root/", u"", u"");
  if (cGraph) AddDrives(u"/me/", u"", u"");
  AddSites(u"root", u"");
  AddGroups();
  delete ContainerList;
  ContainerList = new TStringList;
  for (size_t I = 0; I < DriveIDs.size(); ++I) {
    UnicodeString Domain = DriveDomains[I];
    if (Domain.empty()) {
      Domain = Container;
      const size_t C = Domain.find(u':');
      if (C != UnicodeString::npos && !IsLoopbackHttpUrl(Domain)) Domain = Domain.substr(0, C);
    }
    ContainerList->Add(JoinPathParts(Domain, DriveNames[I] + u" (ID:" + DriveIDs[I] + u")", u":"));
  }
  return ContainerList;
}
