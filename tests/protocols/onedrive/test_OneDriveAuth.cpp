// Authorisation of the OneDrive driver against the OneDrive test server:
// the authorisation URL of each variant answered by the sign-in page, its
// code exchanged at the variant's token endpoint (business with endpoint
// discovery), the stored tokens accepted by the service, and a refresh.
#include "HttpEngine.h"
#include "OneDriveTestSupport.h"

namespace {

using namespace onedrive_fixture;

class OneDriveAuth : public OneDriveFixture {};

// The code the sign-in page hands to the loopback address.
std::string CodeOf(const UnicodeString& AuthUrl) {
  THttpEngine E;
  THttpRequest R;
  R.Url = UTF8Encode(AuthUrl);
  std::string Body;
  R.Sink = [&](const char* D, size_t N) {
    Body.append(D, N);
    return true;
  };
  const THttpResponse X = E.Perform(R);
  EXPECT_EQ(X.Status, 302) << Body;
  const std::string L = X.Header("Location");
  const size_t P = L.find("code=");
  if (P == std::string::npos) return std::string();
  return L.substr(P + 5, L.find('&', P) - P - 5);
}

TEST_F(OneDriveAuth, EachVariantSignsInAtItsOwnEndpointAndRefreshes) {
  for (TVariant V : {TVariant::Personal, TVariant::Business, TVariant::Graph}) {
    SCOPED_TRACE(int(V));
    Server.Stop();
    Start("", V);
    D->SetTokens(u"", u"", u"", u"", u"");
    D->FCallBackPort = 9;
    D->FAuthState = "st4te";
    const UnicodeString Url = D->DetermineAuthURLandCallbackURL();
    const std::string Path = V == TVariant::Personal ? "/oauth20_authorize.srf"
                             : V == TVariant::Graph  ? "/common/oauth2/v2.0/authorize"
                                                     : "/common/oauth2/authorize";
    EXPECT_EQ(UTF8Encode(Url).rfind(Server.Origin() + Path + "?", 0), 0u) << UTF8Encode(Url);
    EXPECT_NE(UTF8Encode(Url).find("code_challenge_method=S256"), std::string::npos);
    EXPECT_NE(UTF8Encode(Url).find("state=st4te"), std::string::npos);
    const std::string Code = CodeOf(Url);
    ASSERT_FALSE(Code.empty());
    D->ProcessOAuthCode(Code);
    EXPECT_FALSE(D->GetToken_Access().empty());
    EXPECT_FALSE(D->GetToken_Refresh().empty());
    EXPECT_TRUE(D->TestTokens());
    if (V == TVariant::Business)
      EXPECT_EQ(UTF8Encode(D->GetToken_Access_Secret()), Server.SiteApiBase());
    // The token runs out: a forced refresh brings a usable one.
    ASSERT_EQ(Server.Control("POST", "expire-tokens").Status / 100, 2);
    EXPECT_FALSE(D->TestTokens());
    bool Again = false;
    EXPECT_TRUE(D->RefreshAccess(true, Again));
    EXPECT_FALSE(Again);
    EXPECT_TRUE(D->TestTokens());
    List();
  }
}

TEST_F(OneDriveAuth, ARefusedRefreshAsksForANewSignInAndShowsNoToken) {
  Start();
  D->SetTokens_Access_Refresh(u"stale-access", u"not-a-refresh-token");
  bool Again = false;
  EXPECT_FALSE(D->RefreshAccess(true, Again));
  EXPECT_TRUE(Again);
  for (const std::string& L : Link.LogLines())
    EXPECT_EQ(L.find("not-a-refresh-token"), std::string::npos) << L;
}

} // namespace
