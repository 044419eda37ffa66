// OAuth 1.0 request signing with HMAC-SHA1 for the drivers of services
// that use it: the protocol parameters, the signature base string, the
// signature, the signed URL and the Authorization header text. The base
// string keeps the drivers' parameter order and encodes the joined
// parameter text once, as those services expect.
#pragma once

#include "SysUtils.h"

class TStringList;
class TCloudBase;

namespace CloudOAuth1 {

// 32 upper-case hexadecimal characters: the MD5 of the millisecond tick.
AnsiString GenerateNonce();
// Clears the list and sets the protocol parameters (the drive's verifier
// last, when it has one); TS and Nonce receive the values used.
void AddOAuthRequestParams(TCloudBase& Drive, TStringList* ARequestParams,
                           const UnicodeString& AppKey, const UnicodeString& AccessToken,
                           UnicodeString& TS, UnicodeString& Nonce);
void AddOAuthRequestParams(TCloudBase& Drive, TStringList* ARequestParams,
                           const UnicodeString& AppKey, const UnicodeString& AccessToken);
// Deletes the first 6 lines when there are at least 6.
void RemoveOAuthRequestParams(TStringList* ARequestParams);
UnicodeString GetOAuthSigBase(const TStringList* ARequestParams, const UnicodeString& URL,
                              const UnicodeString& Key, const UnicodeString& Method);
UnicodeString GenerateSignatureBase(const UnicodeString& url, const UnicodeString& consumerKey,
                                    const UnicodeString& httpMethod, const UnicodeString& timeStamp,
                                    const UnicodeString& nonce, const UnicodeString& signatureType,
                                    const UnicodeString& params);
// Base64 of HMAC-SHA1 over the base string; the key is the encoded
// application secret, "&" and the encoded token secret.
UnicodeString GetSignature(const UnicodeString& url, const UnicodeString& appsecret,
                           const UnicodeString& tokensecret);
UnicodeString SignURL(const TStringList* ARequestParams, const UnicodeString& url);
// "OAuth " and the seven pairs, ending with CR LF.
UnicodeString GetOAuthHeader(const UnicodeString& AppKey, const UnicodeString& AccessToken,
                             const UnicodeString& TS, const UnicodeString& Nonce,
                             const UnicodeString& Sig);
// "oauth_token" and "oauth_token_secret" of a form-encoded reply; true when
// both are there.
bool ParseTokens(const AnsiString& jsonresult, UnicodeString& Token, UnicodeString& Secret);

} // namespace CloudOAuth1
