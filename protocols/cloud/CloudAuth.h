// Interactive authorisation of a cloud account in the user's browser: the
// loopback callback server that takes the one redirect of the running flow
// (matched by its state value), the browser start, the completion test and
// the OAuth 2 pieces the drivers share (PKCE, the code exchange, the pages
// the browser shows). A drive's flow lives in the storage's DoAuth,
// AuthCompleted and CancelAuth (CloudAuth.cpp).
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "SysUtils.h"

class TCustomCloudStorage;
class TResourceProtector;

// One callback request as the driver's ProcessOAuthGetCommand reads it
// (its ARequest argument).
struct TAuthCallbackRequest {
  // The path, without the query.
  std::string Path;
  // The query's parameters, percent-decoded, in their order.
  std::vector<std::pair<std::string, std::string>> Params;
  bool HasParam(const std::string& Name) const;
  // The first value of Name; empty when absent.
  std::string Param(const std::string& Name) const;
};

// The answer to the browser (the AResponse argument).
struct TAuthCallbackResponse {
  int Status = 200;
  std::string ContentType = "text/html; charset=utf-8";
  std::string ResponseText;
};

// The pairs of a URL query ("a=1&b=%41+c"); "+" is a blank.
std::vector<std::pair<std::string, std::string>> ParseURLQuery(const std::string& Query);

// An unguessable value of the base64url alphabet made of Bytes random
// bytes from the kernel (the state of a flow, a PKCE verifier).
AnsiString NewAuthRandomText(int Bytes = 32);
// The S256 code challenge of a PKCE verifier: base64url(SHA-256), no "=".
AnsiString PKCEChallengeS256(const AnsiString& Verifier);

// The pages the browser shows after the callback.
std::string AuthSuccessPage();
std::string AuthErrorPage(const UnicodeString& Message);

// The usual callback of an OAuth 2 service: "error" (with its
// "error_description") fails the flow with "Cloud authentication failed: "
// and the description or the error; otherwise "code" goes to the driver's
// ProcessOAuthCode and the page tells whether an access token came of it.
void ProcessOAuth2Callback(TCustomCloudStorage* Drive, const TAuthCallbackRequest& Request,
                           TAuthCallbackResponse& Response);
// The callback request carries the state of the drive's running flow: an
// answer to another flow, or to none, is not taken.
bool AnswersRunningFlow(const TCustomCloudStorage* Drive, const TAuthCallbackRequest& Request);
// The usual ProcessOAuthGetCommand (ARequest: a TAuthCallbackRequest,
// AResponse: a TAuthCallbackResponse): only the answer to the running flow
// is taken; "access_denied" tells the drive (DoAccessDenied), then
// ProcessOAuth2Callback.
void ProcessRunningFlowCallback(TCustomCloudStorage* Drive, void* ARequest, void* AResponse);

// Exchanges an authorisation code at the service's token endpoint (a form
// POST to TokenOrigin + TokenResource: grant_type, code, redirect_uri = the
// drive's callback URL, client_id = its application key, client_secret when
// it has one, code_verifier when the flow has one) and stores the access
// and refresh tokens in the token vault. A refusal raises EQVFTPError
// "Cloud authentication failed: " with the service's description or error.
void ExchangeOAuth2Code(TCustomCloudStorage* Drive, const UnicodeString& TokenOrigin,
                        const UnicodeString& TokenResource, const AnsiString& Code);

// One refresh of an OAuth 2 access token: what differs between services.
struct TOAuth2Refresh {
  explicit TOAuth2Refresh(TCustomCloudStorage* ADrive) : Drive(ADrive) {}
  // The drive whose vault entry takes a new refresh token the moment a
  // reply brings one, before anything else can fail and lose it: a service
  // that rotates its refresh tokens refuses the one sent from then on.
  TCustomCloudStorage* Drive;
  // Sends the form (application/x-www-form-urlencoded) to the service's
  // token endpoint: the HTTP status, the reply in Reply.
  std::function<int32_t(const AnsiString& Form, AnsiString& Reply)> Send;
  // The form's fields after grant_type and refresh_token (client_id,
  // client_secret, scope ...), encoded here; a pair with an empty value is
  // left out.
  std::vector<std::pair<UnicodeString, UnicodeString>> Fields;
};
// The turn of one connection of a job to refresh the job's tokens: the
// others wait for it (at most 60 s) and load the tokens it stored.
class TTokenRefreshTurn {
public:
  explicit TTokenRefreshTurn(TCustomCloudStorage* Drive);
  ~TTokenRefreshTurn();
  TTokenRefreshTurn(const TTokenRefreshTurn&) = delete;
  TTokenRefreshTurn& operator=(const TTokenRefreshTurn&) = delete;
  // False when another connection had the turn: its tokens are loaded.
  bool Taken() const { return FTaken; }

private:
  TResourceProtector* FProtector = nullptr;
  bool FTaken = true;
};
// The tokens were refreshed less than a minute ago, by any connection: a
// refresh not forced is not sent again.
bool TokensRefreshedLately(TCustomCloudStorage* Drive);

// The usual Send: the drive's POST of the form to Origin + Resource.
std::function<int32_t(const AnsiString&, AnsiString&)>
OAuth2FormPost(TCustomCloudStorage* Drive, const UnicodeString& Origin,
               const UnicodeString& Resource, bool ImmediateRetries = false);
struct TOAuth2Refreshed {
  int32_t Status = 0;
  AnsiString Reply;
  UnicodeString Access;
  // The new refresh token, or the one sent when the service kept it.
  UnicodeString Refresh;
  // The service refused the refresh token (a 4xx but 404 and 429): only
  // a new authorisation helps.
  bool Refused = false;
};
// Asks for a new access token with RefreshToken; true when one came. One
// rule of retries for every service: a request that fails, a server error
// (5xx) or a rate limit (429) is sent again up to three attempts in all,
// 500 ms and then 1000 ms apart; any other answer is final, as a refresh
// token may be good once. The last failure of a request is raised, and a
// stop always.
bool RefreshOAuth2Token(const UnicodeString& RefreshToken, const TOAuth2Refresh& Request,
                        TOAuth2Refreshed& Out);

// A graphical session is there to open a browser in (DISPLAY or
// WAYLAND_DISPLAY set).
bool HaveGraphicalDisplay();

// Text with the value of every "state" parameter masked, for log lines.
UnicodeString MaskAuthState(const UnicodeString& Text);
