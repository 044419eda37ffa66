// Interactive authorisation of a cloud account in the user's browser: the
// loopback callback server that takes the one redirect of the running flow
// (matched by its state value), the browser start, the completion test and
// the OAuth 2 pieces the drivers share (PKCE, the code exchange, the pages
// the browser shows). A drive's flow lives in the storage's DoAuth,
// AuthCompleted and CancelAuth (CloudAuth.cpp).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "SysUtils.h"

class TCustomCloudStorage;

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

// Exchanges an authorisation code at the service's token endpoint (a form
// POST to TokenOrigin + TokenResource: grant_type, code, redirect_uri = the
// drive's callback URL, client_id = its application key, client_secret when
// it has one, code_verifier when the flow has one) and stores the access
// and refresh tokens in the token vault. A refusal raises EQVFTPError
// "Cloud authentication failed: " with the service's description or error.
void ExchangeOAuth2Code(TCustomCloudStorage* Drive, const UnicodeString& TokenOrigin,
                        const UnicodeString& TokenResource, const AnsiString& Code);

// A graphical session is there to open a browser in (DISPLAY or
// WAYLAND_DISPLAY set).
bool HaveGraphicalDisplay();

// Text with the value of every "state" parameter masked, for log lines.
UnicodeString MaskAuthState(const UnicodeString& Text);
