// OAuth 1 signing: the protocol parameters, the base string in the
// services' form, HMAC-SHA1 signatures (expected values computed with an
// independent HMAC-SHA1 implementation), signed URLs, the header text and
// the token reply.
#include <gtest/gtest.h>

#include "Classes.h"
#include "CloudOAuth1.h"
#include "CloudTestSupport.h"

namespace {

using namespace cloud_test;
using namespace CloudOAuth1;

std::vector<std::string> Lines(const TStringList& L) {
  std::vector<std::string> R;
  for (int32_t I = 0; I < L.Count(); ++I)
    R.push_back(UTF8Encode(L.Strings(I)));
  return R;
}

TEST(CloudOAuth1, ProtocolParametersInTheirOrderWithoutEmptyValues) {
  TTestDrive D;
  TStringList P;
  P.Add(u"stale=1");
  UnicodeString TS, Nonce;
  AddOAuthRequestParams(D, &P, u"key", u"", TS, Nonce);
  EXPECT_EQ(Nonce.size(), 32u);
  EXPECT_EQ(UTF8Encode(Nonce), UpperCaseAnsi(UTF8Encode(Nonce)));
  EXPECT_EQ(Lines(P),
            (std::vector<std::string>{"oauth_consumer_key=key", "oauth_nonce=" + UTF8Encode(Nonce),
                                      "oauth_signature_method=HMAC-SHA1",
                                      "oauth_timestamp=" + UTF8Encode(TS), "oauth_version=1.0"}));
  D.FOAuth_Verifier = u"ver";
  AddOAuthRequestParams(D, &P, u"", u"tok");
  ASSERT_EQ(P.Count(), 6);
  EXPECT_EQ(UTF8Encode(P.Strings(0)).rfind("oauth_nonce=", 0), 0u);
  EXPECT_EQ(UTF8Encode(P.Strings(2)).rfind("oauth_timestamp=", 0), 0u);
  EXPECT_EQ(UTF8Encode(P.Strings(3)), "oauth_token=tok");
  EXPECT_EQ(UTF8Encode(P.Strings(5)), "oauth_verifier=ver");
  P.Add(u"path=/x");
  RemoveOAuthRequestParams(&P);
  EXPECT_EQ(Lines(P), (std::vector<std::string>{"path=/x"}));
  RemoveOAuthRequestParams(&P);
  EXPECT_EQ(P.Count(), 1);
}

TEST(CloudOAuth1, BaseStringSignatureAndSignedUrlAreKnownAnswers) {
  TStringList P;
  for (const char16_t* L : {u"oauth_consumer_key=app key", u"oauth_nonce=N0NCE",
                            u"oauth_signature_method=HMAC-SHA1", u"oauth_timestamp=1700000000",
                            u"oauth_token=tok/1", u"oauth_version=1.0", u"path=/a b/\u00e9"})
    P.Add(L);
  const UnicodeString Base = GetOAuthSigBase(&P, u"https://api.example.com/1/files", u"", u"get");
  EXPECT_EQ(UTF8Encode(Base),
            "GET&https%3A%2F%2Fapi.example.com%2F1%2Ffiles&oauth_consumer_key=app%20key%26oauth_"
            "nonce=N0NCE%26oauth_signature_method=HMAC-SHA1%26oauth_timestamp=1700000000%26oauth_"
            "token=tok%2F1%26oauth_version=1.0%26path=%2Fa%20b%2F%C3%A9");
  EXPECT_EQ(GenerateSignatureBase(u"https://api.example.com/1/files", u"k", u"get", u"1", u"n",
                                  u"HMAC-SHA1", TCloudBase::RequestParamText(&P)),
            Base);
  EXPECT_EQ(UTF8Encode(GetSignature(Base, u"s3cr&t", u"tok sec")), "cjgydaAVPWO0wcoGGCzDYzkwTAk=");
  // Without a token secret the key is the encoded secret and "&".
  EXPECT_EQ(UTF8Encode(GetSignature(Base, u"s3cr&t", u"")), "zQezgdVNiMLjE17r5bbozDpysac=");
  EXPECT_EQ(UTF8Encode(GetSignature(
                u"POST&http%3A%2F%2Fexample.com%2Frequest&a2%3Dr%2520b%26a3%3D2%2520q%26a3%3Da%"
                u"26b5%3D%253D%25253D%26c%2540%3D%26c2%3D%26oauth_consumer_key%"
                u"3D9djdj82h48djs9d2%26oauth_nonce%3D7d8f3e4a%26oauth_signature_method%3DHMAC-"
                u"SHA1%26oauth_timestamp%3D137131201%26oauth_token%3Dkkk9d7dh3k39sjv7",
                u"j49sk3j29djd", u"dh893hdasih9")),
            "r6/TJjbCOr97/+UU0NsvSne7s5g=");
  TStringList Three;
  for (const char16_t* L : {u"a", u"b", u"c"})
    Three.Add(L);
  EXPECT_EQ(UTF8Encode(SignURL(&Three, u"https://h/p")), "https://h/p?a&b&c");
  TStringList None;
  EXPECT_EQ(UTF8Encode(SignURL(&None, u"https://h/p")), "https://h/p");
}

TEST(CloudOAuth1, HeaderTextAndTokenReply) {
  EXPECT_EQ(UTF8Encode(GetOAuthHeader(u"app key", u"t/1", u"17", u"NN", u"ab+c/d==")),
            "OAuth oauth_consumer_key=\"app%20key\",oauth_signature_method=\"HMAC-SHA1\","
            "oauth_timestamp=\"17\",oauth_nonce=\"NN\",oauth_signature=\"ab%2Bc%2Fd==\","
            "oauth_version=\"1.0\",oauth_token=\"t%2F1\"\r\n");
  UnicodeString T, S;
  EXPECT_TRUE(ParseTokens("oauth_token_secret=sec%2B&x=1&oauth_token=tk", T, S));
  EXPECT_EQ(UTF8Encode(T), "tk");
  EXPECT_EQ(UTF8Encode(S), "sec%2B");
  EXPECT_FALSE(ParseTokens("oauth_token=only", T, S));
  EXPECT_EQ(UTF8Encode(T), "only");
  EXPECT_EQ(UTF8Encode(S), "");
  // A longer name that ends like the wanted one is another parameter.
  EXPECT_FALSE(ParseTokens("xoauth_token=no&oauth_token_secret=s", T, S));
  EXPECT_EQ(UTF8Encode(T), "");
}

} // namespace
