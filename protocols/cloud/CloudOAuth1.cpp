#include "CloudOAuth1.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "Classes.h"
#include "CloudBase.h"
#include "IEDproc.h"
#include "QVMD5Utils.h"

namespace CloudOAuth1 {

namespace {

// Setting a name again replaces its line; an empty value is no line.
void SetParam(TStringList* L, const UnicodeString& Name, const UnicodeString& Value) {
  const int32_t I = L->IndexOfName(Name);
  if (Value.empty()) {
    if (I >= 0) L->Delete(I);
    return;
  }
  if (I >= 0)
    L->SetStrings(I, Name + u"=" + Value);
  else
    L->Add(Name + u"=" + Value);
}

} // namespace

AnsiString GenerateNonce() {
  return UpperCaseAnsi(MD5HexOfAnsi(IntToStrAnsi(TickCount64Offset())));
}

void AddOAuthRequestParams(TCloudBase& Drive, TStringList* ARequestParams,
                           const UnicodeString& AppKey, const UnicodeString& AccessToken,
                           UnicodeString& TS, UnicodeString& Nonce) {
  TS = Drive.GenerateTimeStamp();
  Nonce = UTF8Decode(GenerateNonce());
  ARequestParams->Clear();
  SetParam(ARequestParams, u"oauth_consumer_key", AppKey);
  SetParam(ARequestParams, u"oauth_nonce", Nonce);
  SetParam(ARequestParams, u"oauth_signature_method", u"HMAC-SHA1");
  SetParam(ARequestParams, u"oauth_timestamp", TS);
  SetParam(ARequestParams, u"oauth_token", AccessToken);
  SetParam(ARequestParams, u"oauth_version", u"1.0");
  SetParam(ARequestParams, u"oauth_verifier", Drive.FOAuth_Verifier);
}

void AddOAuthRequestParams(TCloudBase& Drive, TStringList* ARequestParams,
                           const UnicodeString& AppKey, const UnicodeString& AccessToken) {
  UnicodeString TS, Nonce;
  AddOAuthRequestParams(Drive, ARequestParams, AppKey, AccessToken, TS, Nonce);
}

void RemoveOAuthRequestParams(TStringList* ARequestParams) {
  if (ARequestParams->Count() < 6) return;
  for (int I = 0; I < 6; ++I)
    ARequestParams->Delete(0);
}

UnicodeString GetOAuthSigBase(const TStringList* ARequestParams, const UnicodeString& URL,
                              const UnicodeString& /*Key*/, const UnicodeString& Method) {
  return UpperCase(Method) + u"&" + TCloudBase::URLEncode(URL) + u"&" +
         TCloudBase::URLEncode(TCloudBase::RequestParamText(ARequestParams));
}

UnicodeString GenerateSignatureBase(const UnicodeString& url, const UnicodeString& /*consumerKey*/,
                                    const UnicodeString& httpMethod,
                                    const UnicodeString& /*timeStamp*/,
                                    const UnicodeString& /*nonce*/,
                                    const UnicodeString& /*signatureType*/,
                                    const UnicodeString& params) {
  return UpperCase(httpMethod) + u"&" + TCloudBase::URLEncode(url) + u"&" +
         TCloudBase::URLEncode(params);
}

UnicodeString GetSignature(const UnicodeString& url, const UnicodeString& appsecret,
                           const UnicodeString& tokensecret) {
  UnicodeString Key = TCloudBase::URLEncodeRFC3986(appsecret) + u"&";
  if (!tokensecret.empty()) Key += TCloudBase::URLEncodeRFC3986(tokensecret);
  const std::string K = UTF8Encode(Key), D = UTF8Encode(url);
  unsigned char Mac[EVP_MAX_MD_SIZE];
  unsigned int Len = 0;
  HMAC(EVP_sha1(), K.data(), static_cast<int>(K.size()),
       reinterpret_cast<const unsigned char*>(D.data()), D.size(), Mac, &Len);
  return UTF8Decode(Base64EncodeBuffer(Mac, static_cast<int32_t>(Len)));
}

UnicodeString SignURL(const TStringList* ARequestParams, const UnicodeString& url) {
  if (!ARequestParams || ARequestParams->Count() == 0) return url;
  return url + u"?" + TCloudBase::RequestParamText(ARequestParams);
}

UnicodeString GetOAuthHeader(const UnicodeString& AppKey, const UnicodeString& AccessToken,
                             const UnicodeString& TS, const UnicodeString& Nonce,
                             const UnicodeString& Sig) {
  auto Pair = [](const char16_t* Name, const UnicodeString& Value) {
    return UnicodeString(Name) + u"=\"" + Value + u"\"";
  };
  return u"OAuth " + Pair(u"oauth_consumer_key", TCloudBase::URLEncode(AppKey)) + u"," +
         Pair(u"oauth_signature_method", u"HMAC-SHA1") + u"," + Pair(u"oauth_timestamp", TS) +
         u"," + Pair(u"oauth_nonce", Nonce) + u"," +
         Pair(u"oauth_signature", TCloudBase::URLEncode(Sig)) + u"," +
         Pair(u"oauth_version", u"1.0") + u"," +
         Pair(u"oauth_token", TCloudBase::URLEncode(AccessToken)) + u"\r\n";
}

bool ParseTokens(const AnsiString& jsonresult, UnicodeString& Token, UnicodeString& Secret) {
  auto Value = [&](const char* Name) -> AnsiString {
    // The name at the start or after "&", so that "oauth_token=" is not
    // found inside "oauth_token_secret=" or another name.
    const std::string Key = Name;
    size_t P = 0;
    for (;;) {
      P = jsonresult.find(Key, P);
      if (P == std::string::npos) return {};
      if (P == 0 || jsonresult[P - 1] == '&') break;
      P += Key.size();
    }
    const size_t From = P + Key.size();
    const size_t E = jsonresult.find('&', From);
    return jsonresult.substr(From, E == std::string::npos ? std::string::npos : E - From);
  };
  Token = UTF8DecodeLenient(Value("oauth_token="));
  Secret = UTF8DecodeLenient(Value("oauth_token_secret="));
  return !Token.empty() && !Secret.empty();
}

} // namespace CloudOAuth1
