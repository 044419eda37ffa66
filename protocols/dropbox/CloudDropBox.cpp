/*
 * Signs a Dropbox account in and keeps its access token usable. The browser flow starts from the
 * authorisation URL, its loopback callback is handled only while it answers the running flow, and
 * the code it brings is exchanged at the API origin. TestTokens asks the service for the current
 * account and renews a rejected token once, while RefreshAccess decides whether the user has to
 * sign in again. Renewals go through the same token path as the code exchange.
 */
#include "CloudDropBox.h"

#include <memory>

#include "CloudAuth.h"
#include "CloudHost.h"
#include "CloudTokens.h"
#include "QVJSON.h"

namespace {

bool Contains(const UnicodeString& S, const char16_t* Part) {
  return S.find(Part) != UnicodeString::npos;
}

} // namespace

TAdvDropBox::TAdvDropBox(TCloudProtocolLink* AOwner, TCustomCloudStorage* AMainDrive)
    : TCustomCloudStorage(AOwner, AMainDrive) {
  // A null main drive, or one of another kind, fails the cast, and the default addresses and wait
  // step stay.
  if (auto* M = dynamic_cast<TAdvDropBox*>(AMainDrive)) {
    SetEndpoints(M->APIOrigin(), M->ContentOrigin(), M->AuthOrigin());
    TokenTestStepMs = M->TokenTestStepMs;
  }
}

TAdvDropBox::~TAdvDropBox() = default;

void TAdvDropBox::SetEndpoints(const UnicodeString& API, const UnicodeString& Content,
                               const UnicodeString& Auth) {
  // Trailing slashes are dropped because the request paths appended to these origins begin with
  // one.
  if (!API.empty()) FAPIOrigin = WithoutTrailingSlashes(API);
  if (!Content.empty()) FContentOrigin = WithoutTrailingSlashes(Content);
  if (!Auth.empty()) FAuthOrigin = WithoutTrailingSlashes(Auth);
  // Derived again even when API is empty, so that FAPIBase follows FAPIOrigin.
  FAPIBase = FAPIOrigin + u"/2/";
}

TCustomCloudItems* TAdvDropBox::CreateCloudItems() {
  return TCustomCloudStorage::CreateCloudItems();
}

TCustomCloudItem* TAdvDropBox::CreateCloudItem(TCustomCloudItems* ACollection) {
  return TCustomCloudStorage::CreateCloudItem(ACollection);
}

TCoreCloudHeaders TAdvDropBox::BearerHeaders(bool Json) {
  TCoreCloudHeaders H;
  if (Json) AddCoreCloudHeader(H, u"Content-Type", u"application/json");
  AddCoreCloudHeader(H, u"Authorization", u"Bearer " + GetToken_Access());
  return H;
}

UnicodeString TAdvDropBox::DetermineAuthURLandCallbackURL() {
  FAuthMode = amAuthForm;
  // Kept in the object as well as sent, since OAuth 2 wants the code exchange to repeat the same
  // redirect address.
  FCallBackURL = u"http://localhost:" + IntToStr(FCallBackPort);
  // The flow's own unguessable state; the PKCE challenge binds the code to
  // this program's exchange. "offline" asks for a refresh token: the
  // service's access tokens live a few hours.
  UnicodeString URL = FAuthOrigin + AuthorizePath + u"?response_type=code&client_id=" +
                      URLEncode(GetAppKey()) + u"&state=" + URLEncode(UTF8Decode(FAuthState)) +
                      u"&redirect_uri=" + URLEncode(FCallBackURL) + u"&token_access_type=offline";
  if (!FPKCEVerifier.empty())
    URL += u"&code_challenge=" + UTF8Decode(PKCEChallengeS256(FPKCEVerifier)) +
           u"&code_challenge_method=S256";
  return URL;
}

void TAdvDropBox::ProcessOAuthGetCommand(void* /*AContext*/, void* ARequest, void* AResponse) {
  auto* Req = static_cast<TAuthCallbackRequest*>(ARequest);
  auto* Resp = static_cast<TAuthCallbackResponse*>(AResponse);
  // A callback that does not answer the running flow is dropped here, before its code could be
  // exchanged.
  if (!Req || !Resp || !AnswersRunningFlow(this, *Req)) return;
  ProcessOAuth2Callback(this, *Req, *Resp);
}

void TAdvDropBox::ProcessOAuthCode(const AnsiString& Code) {
  ExchangeOAuth2Code(this, FAPIOrigin, TokenPath, Code);
}

bool TAdvDropBox::RenewAccessToken() {
  TOAuth2Refresh R(this);
  R.Send = OAuth2FormPost(this, FAPIOrigin, TokenPath);
  R.Fields = {{u"client_id", GetAppKey()}, {u"client_secret", GetAppSecret()}};
  TOAuth2Refreshed Got;
  if (!RefreshOAuth2Token(GetToken_Refresh(), R, Got)) {
    // Without a stored refresh token the method fails silently; a refusal by the service is logged
    // with its HTTP status.
    if (!GetToken_Refresh().empty())
      LogCloudLine(u" Dropbox: the refresh token was refused, HTTP " + IntToStr(Got.Status));
    return false;
  }
  // The check comes before the store: if it raises, the old access token stays.
  CheckBearerToken(Got.Access);
  SetToken_Access(Got.Access);
  NotifyLog(u"Received Access Token");
  return true;
}

bool TAdvDropBox::TestTokens() {
  if (GetToken_Access().empty()) return false;
  // Failures counts exceptions and lengthens the waits; Empty counts 200 replies without an
  // account_id, which are asked again at once. With the default limit of 3, the third such reply
  // gives false.
  int32_t Failures = 0, Empty = 0;
  bool Renewed = false;
  for (;;) {
    try {
      AnsiString Reply;
      const int32_t Status = HttpsPost(FAPIOrigin, u"/2/users/get_current_account",
                                       BearerHeaders(false), "", Reply, false, false, false);
      // An access token that ran out is renewed once, when a refresh
      // token is stored.
      if (Status == 401 && !Renewed && !GetToken_Refresh().empty()) {
        // Set before the attempt, so that a refused renewal or a second 401 goes on to CheckError
        // instead of looping.
        Renewed = true;
        if (RenewAccessToken()) continue;
      }
      CheckError(Status == 200,
                 "/2/users/get_current_account call has failed:" + MaskCloudLogTextAnsi(Reply));
      std::unique_ptr<TJSONValue> V;
      const AnsiString J = ExtractJSONObjectText(Reply);
      const TBytes B(J.begin(), J.end());
      V.reset(TJSONObject::ParseJSONValue(B, 0, int32_t(B.size()), true));
      auto* O = dynamic_cast<TJSONObject*>(V.get());
      // Raised inside the try, so an unreadable reply counts as a failure and is asked again after
      // a wait.
      if (!O) throw Exception(u"Empty Reply");
      if (!GetJSONProp(O, u"account_id").empty()) return true;
      // Asked again a bounded number of times.
      if (++Empty >= TokenTestEmptyRepeats) return false;
    } catch (const EQVFTPCanceled&) {
      throw;
    } catch (const Exception& E) {
      ++Failures;
      const UnicodeString M = E.Message();
      // The message includes the service's reply, so its error codes can be found here. A definite
      // refusal of the token ends the test at once, "Unauthorized" is given three tries and
      // everything else ten.
      if (Contains(M, u"invalid_") || Contains(M, u"expired_")) throw;
      if (Failures >= 3 && Contains(M, u"Unauthorized")) throw;
      if (Failures >= 10) throw;
      // The wait is cut into tenths of a step: after failure 2 there are 40 waits of 100 ms, 4 s
      // with the default step.
      for (int32_t I = 0; I < Failures * Failures * 10; ++I)
        TCloudHost::Wait(TokenTestStepMs / 10, u"DrpBx.TT");
    }
  }
}

bool TAdvDropBox::RefreshAccess(bool Force, bool& NeedToReauthenticate) {
  bool Result = false;
  if (Force) {
    try {
      Result = TestTokens();
    } catch (const EQVFTPCanceled&) {
      throw;
    } catch (const Exception&) {
      Result = false;
    }
    // A failed or raising test is followed by one renewal and a second test. That test is outside
    // the try, so its exception reaches the caller and NeedToReauthenticate is not set.
    if (!Result) Result = RenewAccessToken() && TestTokens();
  } else if (!GetToken_Refresh().empty()) {
    // Asked after a failed token test: a refresh token gives a new one.
    Result = RenewAccessToken();
  } else {
    // Nothing can be renewed here, so a stored access token is accepted without asking the
    // service.
    Result = !GetToken_Access().empty();
  }
  NeedToReauthenticate = !Result;
  return Result;
}
