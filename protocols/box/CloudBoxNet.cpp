/*
 * Signs a Box drive in with OAuth 2, keeps its tokens fresh, tests them and deletes items. The
 * authorisation URL is built first, the browser's callback then delivers a code, and the code is
 * exchanged for tokens; later RefreshAccess renews them from the stored refresh token. Requests
 * are built on the origins held by SetEndpoints, which the constructor fills with the defaults.
 */
#include "CloudBoxNet.h"

#include <memory>

#include "CloudAuth.h"
#include "CloudItems.h"
#include "CloudSession.h"
#include "QVJSON.h"
#include "QVNiftyClasses.h"

namespace {

bool BoxReplyHas(const AnsiString& Reply, const char* Text) {
  return Reply.find(Text) != AnsiString::npos;
}

} // namespace

TAdvBoxNetDrive::TAdvBoxNetDrive(TCloudProtocolLink* AOwner, TCustomCloudStorage* AMainDrive)
    : TCustomCloudStorage(AOwner, AMainDrive) {
  SetEndpoints(kBoxDefaultAPIOrigin, kBoxDefaultUploadOrigin, kBoxDefaultWebOrigin);
}

void TAdvBoxNetDrive::SetEndpoints(const UnicodeString& APIOrigin,
                                   const UnicodeString& UploadOrigin,
                                   const UnicodeString& WebOrigin) {
  // An empty argument keeps the origin already set, so one origin can be replaced alone. FAPIBase
  // is derived from FAPIOrigin and has to change with it, or item requests would still go to the
  // old server.
  if (!APIOrigin.empty()) {
    FAPIOrigin = WithoutTrailingSlashes(APIOrigin);
    FAPIBase = FAPIOrigin + u"/2.0/";
  }
  if (!UploadOrigin.empty()) FUploadOrigin = WithoutTrailingSlashes(UploadOrigin);
  if (!WebOrigin.empty()) FWebOrigin = WithoutTrailingSlashes(WebOrigin);
}

UnicodeString TAdvBoxNetDrive::DetermineAuthURLandCallbackURL() {
  // The loopback callback of this flow; the state is the flow's own
  // unguessable value, so the callback takes only the answer to it.
  FAuthMode = amAuthForm;
  // The authorisation asks for no PKCE challenge, so the exchange sends no
  // verifier either.
  FPKCEVerifier.clear();
  // Kept in a field because OAuth 2 requires the code exchange to name the same redirect address
  // as the authorisation request. FCallBackPort and FAuthState must hold their values before this
  // method runs.
  FCallBackURL = u"http://localhost:" + IntToStr(FCallBackPort);
  return FAPIOrigin + u"/oauth2/authorize?state=" + URLEncode(UTF8Decode(FAuthState)) +
         u"&redirect_uri=" + URLEncode(FCallBackURL) + u"&response_type=code&client_id=" +
         GetAppKey();
}

void TAdvBoxNetDrive::ProcessOAuthGetCommand(void* /*AContext*/, void* ARequest, void* AResponse) {
  auto* Req = static_cast<TAuthCallbackRequest*>(ARequest);
  auto* Resp = static_cast<TAuthCallbackResponse*>(AResponse);
  // This test comes before any change of state, so a request that does not belong to the running
  // flow can neither report a denial nor replace the stored code.
  if (!Req || !Resp || !AnswersRunningFlow(this, *Req)) return;
  if (Req->Param("error") == "access_denied") DoAccessDenied();
  if (Req->HasParam("code")) SetToken_Auth(UTF8DecodeLenient(Req->Param("code")));
  ProcessOAuth2Callback(this, *Req, *Resp);
}

void TAdvBoxNetDrive::ProcessOAuthCode(const AnsiString& Code) {
  SetToken_Auth(UTF8DecodeLenient(Code));
  ExchangeOAuth2Code(this, FAPIOrigin, u"/oauth2/token", Code);
}

// Returns true when an access token is available afterwards. On false, NeedToReauthenticate
// separates the cases: true means the user has to authorise again, false means the attempt failed
// without the refresh token being refused, as when another thread had the turn and no access token
// is there.
bool TAdvBoxNetDrive::RefreshAccess(bool Force, bool& NeedToReauthenticate) {
  NeedToReauthenticate = false;
  LoadTokens();
  if (GetToken_Refresh().empty()) {
    NotifyLog(u"No Refresh Token Known");
    LogCloudLine(u"No Refresh Token Known");
    NeedToReauthenticate = true;
    return false;
  }
  // Another thread of the job refreshes: its tokens are taken.
  TTokenRefreshTurn Turn(this);
  if (!Turn.Taken()) return !GetToken_Access().empty();
  // Checked only after the turn is taken, so a thread arriving just after another's refresh reuses
  // those tokens. Force skips this and always sends a request.
  if (!Force && TokensRefreshedLately(this)) {
    NotifyLog(u"Using recent tokens");
    return !GetToken_Access().empty();
  }
  // Remembered because the LoadTokens call below may replace the stored token; comparing the two
  // is how a refresh done elsewhere is noticed.
  const UnicodeString Sent = GetToken_Refresh();
  TOAuth2Refresh R(this);
  R.Send = OAuth2FormPost(this, FWebOrigin, u"/api/oauth2/token");
  R.Fields = {{u"client_id", GetAppKey()}, {u"client_secret", GetAppSecret()}};
  TOAuth2Refreshed Got;
  const bool Ok = RefreshOAuth2Token(Sent, R, Got);
  const AnsiString& Reply = Got.Reply;
  const int32_t Code = Got.Status;
  if (BoxReplyHas(Reply, "token has expired")) {
    // The refresh token itself has run out. Only when another job or
    // process refreshed meanwhile are usable tokens in the vault; else
    // only a new authorisation helps.
    LoadTokens();
    if (GetToken_Refresh() != Sent && !GetToken_Access().empty()) return true;
    NeedToReauthenticate = true;
    NotifyLog(u"Refreshing Access failed: the refresh token has expired, a new authorisation "
              u"is needed");
    return false;
  }
  NeedToReauthenticate = Got.Refused;
  if (Ok) {
    // Both tokens are stored together, since the reply can bring a new refresh token that the next
    // refresh has to send.
    SetTokens_Access_Refresh(Got.Access, Got.Refresh);
    return true;
  }
  NotifyLog(u"Refreshing Access failed, HTTP Result: " + IntToStr(Code) + u", Reply=" +
            MaskCloudLogText(UTF8DecodeLenient(Reply)));
  return false;
}

bool TAdvBoxNetDrive::TestTokens() {
  if (GetToken_Access().empty()) return false;
  try {
    // A refused token is the answer, never a reason to refresh it here.
    int32_t Code = 0;
    const AnsiString Reply =
        HttpsGet(FAPIBase + u"users/me", BearerHeaders(), Code, false, false, 401);
    // Accepts 200 to 299, but a success status alone is not enough: an empty body, a body that is
    // not a JSON object, or an object whose type is "error" also counts as a failed test.
    if (Code / 100 != 2) return false;
    const AnsiString J = ExtractJSONObjectText(Reply);
    if (J.empty() || J[0] != '{') return false;
    const TBytes B(J.begin(), J.end());
    std::unique_ptr<TJSONValue> V(TJSONObject::ParseJSONValue(B, 0, int32_t(B.size()), true));
    auto* O = dynamic_cast<TJSONObject*>(V.get());
    return O && GetJSONProp(O, u"type") != u"error";
  } catch (const EQVFTPCanceled&) {
    throw;
  } catch (const Exception& E) {
    LogCloudLine(u" TAdvBoxNetDrive.TestTokens:" + MaskCloudLogText(E.Message()));
    return false;
  }
}

// Works by ID alone: the path and the recycle flag are ignored, and an item without an ID returns
// false with no request sent.
bool TAdvBoxNetDrive::Delete(TCustomCloudItem* ci, const UnicodeString& /*FullPath*/,
                             bool /*Recycle*/) {
  if (!ci || ci->FileIDUTF8().empty()) return false;
  const UnicodeString ID = ci->GetFileID();
  const UnicodeString Url = ci->ItemType() == ciFile
                                ? FAPIBase + u"files/" + ID
                                : FAPIBase + u"folders/" + ID + u"?recursive=true";
  AnsiString Reply;
  const int32_t Code =
      HttpsDelete(FAPIOrigin, RemoveServer(Url), BearerHeaders(), "", Reply, true, false, "");
  // Only 204, the status for success without a body, counts as deleted; any other status returned,
  // even 200, gives false.
  return Code == 204;
}
