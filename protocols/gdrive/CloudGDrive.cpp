/*
 * Runs the OAuth 2 authorisation-code flow for a Google Drive connection and supplies the items
 * that carry a file's version number. The authorisation URL is built first and fixes the callback
 * address; the browser's answer then reaches the callback handler, which stores the code and has
 * it exchanged for tokens at the accounts origin. Callback address and PKCE verifier stay in
 * fields between the two steps, because both must be the same in each. The app key yields the
 * client ID and, when it holds one, the account name that new tokens are checked against.
 */
#include "CloudGDrive.h"

#include <memory>

#include "CloudAuth.h"
#include "QVJSON.h"

namespace {

// The scopes are the service's names for the rights asked for, not
// addresses: they stay the same whatever endpoint the side uses.
constexpr const char16_t* kScopeFull = u"https://www.googleapis.com/auth/drive";
constexpr const char16_t* kScopeFile = u"https://www.googleapis.com/auth/drive.file";

// E-mail addresses of Google accounts compare without regard to case.
UnicodeString AsciiLower(UnicodeString S) {
  // Only A to Z change, so the result does not depend on a locale; other characters have to match
  // exactly.
  for (char16_t& C : S)
    if (C >= u'A' && C <= u'Z') C = char16_t(C - u'A' + u'a');
  return S;
}

} // namespace

TAdvGDrive::TAdvGDrive(TCloudProtocolLink* AOwner, TCustomCloudStorage* AMainDrive)
    : TCustomCloudStorage(AOwner, AMainDrive) {
  // With no upload origin given, uploads go below the API origin, under /upload/drive/v3/.
  SetEndpoints(kGDriveDefaultAPIOrigin, u"", kGDriveDefaultAccountsOrigin);
  FScopes->Clear();
  FScopes->Add(kScopeFull);
  FScopes->Add(kScopeFile);
}

void TAdvGDrive::SetEndpoints(const UnicodeString& APIOrigin, const UnicodeString& UploadOrigin,
                              const UnicodeString& AccountsOrigin) {
  // A new API origin resets the upload base too, so an upload origin from the same call has to be
  // applied after it. One set by an earlier call is lost when a later call passes only the API
  // origin.
  if (!APIOrigin.empty()) {
    FAPIOrigin = WithoutTrailingSlashes(APIOrigin);
    FAPIBase = FAPIOrigin + APIBaseJustThePath;
    UploadAPIBase = FAPIOrigin + u"/upload" + APIBaseJustThePath;
  }
  if (!UploadOrigin.empty())
    UploadAPIBase = WithoutTrailingSlashes(UploadOrigin) + u"/upload" + APIBaseJustThePath;
  if (!AccountsOrigin.empty()) FAccountsOrigin = WithoutTrailingSlashes(AccountsOrigin);
}

void TGDriveItem::Assign(TCustomCloudItem& Source) {
  TCustomCloudItem::Assign(Source);
  // A source of another item class leaves the present version in place.
  if (auto* G = dynamic_cast<TGDriveItem*>(&Source)) Version = G->Version;
}

UnicodeString TGDriveItem::GetServerSpecificData() const {
  // An unknown version is written as empty text, which GDriveVersionOf reads back as 0, so it
  // survives the round trip.
  return Version > 0 ? IntToStr(Version) : UnicodeString();
}

AnsiString TGDriveItem::ListedVersion() const {
  return UTF8Encode(GetServerSpecificData());
}

void TGDriveItem::SetServerSpecificData(const UnicodeString& Value) {
  Version = GDriveVersionOf(Value);
}

int64_t GDriveVersionOf(const UnicodeString& Text) {
  // Text that is no number counts as unknown, and so does a negative one: "17" gives 17, "-3"
  // gives 0.
  const int64_t V = StrToInt64Def(Text, 0);
  return V > 0 ? V : 0;
}

TCustomCloudItems* TAdvGDrive::CreateCloudItems() {
  return new TGDriveItems(this, nullptr);
}

TCustomCloudItem* TAdvGDrive::CreateCloudItem(TCustomCloudItems* ACollection) {
  // With a collection the new item is added to it; without one the caller holds the only pointer
  // to the item.
  return ACollection ? ACollection->Add() : new TGDriveItem(nullptr);
}

UnicodeString TAdvGDrive::LocaleParamText() const {
  // The position is the numeric value of FLocale, so the order must follow that type. Value 3
  // gives "&hl=de"; 0 and values outside the table give no parameter, negative ones included,
  // since the cast to size_t makes them huge.
  static const char16_t* const Codes[] = {nullptr, u"en", u"nl", u"de", u"fr", u"es", u"it", u"pt",
                                          u"el",   u"da", u"ru", u"ro", u"sv", u"fi", u"tr", u"ja"};
  const size_t I = size_t(FLocale);
  if (I >= sizeof Codes / sizeof Codes[0] || !Codes[I]) return UnicodeString();
  return UnicodeString(u"&hl=") + Codes[I];
}

UnicodeString TAdvGDrive::DetermineAuthURLandCallbackURL() {
  FAuthMode = amAuthForm;
  // Kept in a field because the token exchange must repeat exactly this redirect address; the port
  // has to be settled before this point.
  FCallBackURL = u"http://localhost:" + IntToStr(FCallBackPort);
  UnicodeString Scopes;
  // Scopes are encoded one by one and joined with a bare plus, which a query reads as the space
  // OAuth 2 wants between them. Encoding the joined text would make it a literal plus.
  for (int32_t I = 0; I < FScopes->Count(); ++I)
    Scopes += (I ? u"+" : u"") + URLEncode(FScopes->Strings(I));
  // The flow's own unguessable state (never a fixed word): the callback
  // takes only the answer to this flow. The PKCE challenge binds the code
  // to this program's exchange.
  UnicodeString URL = FAccountsOrigin + u"/o/oauth2/auth?scope=" + Scopes + u"&state=" +
                      URLEncode(UTF8Decode(FAuthState)) + u"&redirect_uri=" +
                      URLEncode(FCallBackURL) + u"&response_type=code&client_id=" + ClientID() +
                      u"&approval_prompt=force";
  // The sign-in page offers the side's account first.
  if (!AccountName().empty()) URL += u"&login_hint=" + URLEncode(AccountName());
  // The challenge is a hash of the verifier, so the verifier must not change until the code is
  // exchanged. When it is empty, both steps leave PKCE out.
  if (!FPKCEVerifier.empty())
    URL += u"&code_challenge=" + UTF8Decode(PKCEChallengeS256(FPKCEVerifier)) +
           u"&code_challenge_method=S256";
  return URL + LocaleParamText();
}

void TAdvGDrive::ProcessOAuthGetCommand(void* /*AContext*/, void* ARequest, void* AResponse) {
  auto* Req = static_cast<TAuthCallbackRequest*>(ARequest);
  auto* Resp = static_cast<TAuthCallbackResponse*>(AResponse);
  // On a null pointer, as on a request that is not this flow's answer, the response stays as the
  // caller set it.
  if (!Req || !Resp) return;
  // Only the answer to this flow: more than one parameter, and its state.
  if (Req->Params.size() <= 1 || !AnswersRunningFlow(this, *Req)) return;
  if (Req->HasParam("error") && !Req->HasParam("code")) {
    ProcessOAuth2Callback(this, *Req, *Resp);
    return;
  }
  // The code has to be stored before the exchange, which ignores its argument and reads the stored
  // one.
  SetToken_Auth(UTF8DecodeLenient(Req->Param("code")));
  ProcessOAuthCode(AnsiString(Req->Param("code")));
  // The exchange returns nothing, so the stored access token tells how it went. An account
  // mismatch throws before this point and writes neither page.
  if (!GetToken_Access().empty()) {
    Resp->Status = 200;
    Resp->ResponseText = "<BODY><HTML>Your application has been succesfully authorized.<br><br>"
                         "You can close this browser window now.</HTML></BODY>";
  } else {
    Resp->Status = 400;
    Resp->ResponseText = "<BODY><HTML><b>Error:</b> The application failed to get access to your "
                         "Google Drive.</HTML></BODY>";
  }
}

void TAdvGDrive::ProcessOAuthCode(const AnsiString& /*Code*/) {
  // The code the callback has just stored in the vault.
  const UnicodeString TheCode = GetToken_Auth();
  TCoreCloudHeaders H;
  AddCoreCloudHeader(H, u"Content-Type", u"application/x-www-form-urlencoded");
  AnsiString Body =
      UTF8Encode(u"code=" + URLEncode(TheCode) + u"&client_id=" + URLEncode(ClientID()) +
                 u"&client_secret=" + URLEncode(GetAppSecret()) + u"&redirect_uri=" +
                 URLEncode(FCallBackURL) + u"&grant_type=authorization_code");
  if (!FPKCEVerifier.empty()) Body += "&code_verifier=" + FPKCEVerifier;
  AnsiString Reply;
  HttpsPost(FAccountsOrigin, TokenPath, H, Body, Reply, true, true, false);
  const TBytes B(Reply.begin(), Reply.end());
  std::unique_ptr<TJSONValue> V(TJSONObject::ParseJSONValue(B, 0, int32_t(B.size()), true));
  // Null both when the reply does not parse and when it is JSON of another type; either way the
  // access token is cleared below.
  auto* O = dynamic_cast<TJSONObject*>(V.get());
  if (O) {
    const UnicodeString NewAccess = GetJSONProp(O, u"access_token");
    // The browser may have signed in as another account than the side
    // names: those tokens would write to the wrong drive.
    const UnicodeString Want = AccountName();
    // A side that names no account skips the check and its extra request.
    if (!Want.empty()) {
      TCoreCloudHeaders AH;
      // The new token is not stored yet, so the request has to carry it in a header of its own.
      AddCoreCloudHeader(AH, u"Authorization", u"Bearer " + NewAccess);
      std::unique_ptr<TJSONObject> About(GetJSONObject(
          FAPIOrigin + APIBaseJustThePath + u"about?fields=" + URLEncode(u"user(emailAddress)"),
          true, AH, false));
      auto* User = About ? dynamic_cast<TJSONObject*>(About->GetValue(u"user")) : nullptr;
      const UnicodeString Got = User ? GetJSONProp(User, u"emailAddress") : UnicodeString();
      // A failed look-up leaves Got empty, which differs from the wanted name, so tokens of an
      // unconfirmed account are refused as well.
      if (AsciiLower(Got) != AsciiLower(Want)) {
        SetToken_Access(u"");
        const UnicodeString M =
            u"Cloud authentication failed: the browser signed in to Google as " +
            (Got.empty() ? UnicodeString(u"an unknown account") : u"\"" + Got + u"\"") +
            u", but the side names the account \"" + Want + u"\"; no tokens were kept";
        NotifyLog(M);
        throw EQVFTPError(M);
      }
    }
    SetTokens_Access_Refresh(NewAccess, GetJSONProp(O, u"refresh_token"));
    NotifyLog(u"Received Access Token");
  } else {
    SetToken_Access(u"");
  }
}

UnicodeString TAdvGDrive::ClientID() {
  const UnicodeString K = GetAppKey();
  // The last separator splits the key, here and in AccountName alike: "ACCT|123" gives client
  // "123" and account "ACCT". A key without a separator is all client ID.
  const size_t P = K.rfind(AccountSeparator);
  return P == UnicodeString::npos ? K : K.substr(P + 1);
}

UnicodeString TAdvGDrive::AccountName() {
  const UnicodeString K = GetAppKey();
  const size_t P = K.rfind(AccountSeparator);
  return P == UnicodeString::npos ? UnicodeString() : K.substr(0, P);
}

int32_t TAdvGDrive::AccessTokenLifeTime() {
  std::unique_ptr<TJSONObject> O(GetJSONObject(
      FAPIOrigin + u"/oauth2/v1/tokeninfo?access_token=" + GetToken_Access(), true, {}, false));
  return O ? GetJSONInt(O.get(), u"expires_in") : 0;
}
