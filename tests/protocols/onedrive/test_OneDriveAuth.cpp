// Authorisation of the OneDrive driver against the OneDrive test server:
// the authorisation URL of each variant answered by the sign-in page, its
// code exchanged at the variant's token endpoint (business with endpoint
// discovery), the stored tokens accepted by the service, and a refresh.
#include "HttpEngine.h"
#include "OneDriveTestSupport.h"

namespace {

using namespace onedrive_fixture;

class OneDriveAuth : public OneDriveFixture {
protected:
  // A new main drive of the variant, on the same session.
  void Remake() {
    D = MakeDrive(nullptr);
    Session.GDrive = D.get();
    D->SetAppKey(UTF8Decode(kClientId));
    D->SetAppSecret(UTF8Decode(kClientSecret));
    D->FCallBackPort = 9;
    D->FAuthState = "st4te";
  }
};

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

TEST_F(OneDriveAuth, AnAccountItsInterfaceRefusesMovesToGraphAndStaysThere) {
  for (TVariant V : {TVariant::Business, TVariant::Personal})
    for (const char* Status : {"403", "401"}) {
      SCOPED_TRACE(std::string(V == TVariant::Business ? "business " : "personal ") + Status);
      Server.Stop();
      Session.FRootFolderId.clear();
      Session.FBaseFolderId.clear();
      Start("", V);
      // The personal interface here is the server's business one, which
      // can refuse an account while Graph serves it.
      const auto OnOldInterface = [&] {
        if (V != TVariant::Personal) return;
        D->PersonalAPIBase = UTF8Decode(Server.SiteApiBase());
        D->FAPIBase.clear();
        D->DriveURL.clear();
      };
      OnOldInterface();
      EXPECT_TRUE(D->TestTokens());
      // A token that ran out is no refusal: a refresh mends it, the
      // account stays where it is.
      ASSERT_EQ(Server.Control("POST", "expire-tokens").Status / 100, 2);
      EXPECT_FALSE(D->TestTokens());
      EXPECT_FALSE(D->cGraph);
      EXPECT_FALSE(D->GetToken_Refresh().empty());
      bool Again = false;
      ASSERT_TRUE(D->RefreshAccess(true, Again));
      ASSERT_EQ(
          Server.Control("POST", "refuse", std::string(R"({"api":"odb","status":)") + Status + "}")
              .Status,
          204);
      EXPECT_FALSE(D->TestTokens());
      EXPECT_TRUE(D->cGraph);
      // The old interface's tokens are gone, so the next check signs in.
      EXPECT_EQ(UTF8Encode(D->GetToken_Access()), "");
      EXPECT_EQ(UTF8Encode(D->GetToken_Refresh()), "");
      EXPECT_EQ(UTF8Encode(D->FAPIBase), Server.Origin() + "/v1.0");
      D->FCallBackPort = 9;
      D->FAuthState = "st4te";
      const UnicodeString Url = D->DetermineAuthURLandCallbackURL();
      EXPECT_EQ(UTF8Encode(Url).rfind(Server.Origin() + "/common/oauth2/v2.0/authorize?", 0), 0u)
          << UTF8Encode(Url);
      const std::string Code = CodeOf(Url);
      ASSERT_FALSE(Code.empty());
      D->ProcessOAuthCode(Code);
      EXPECT_TRUE(D->TestTokens());
      PutFile("/on-graph.txt", "abc");
      List();
      ASSERT_NE(Item("/on-graph.txt"), nullptr);
      EXPECT_EQ(Download(Item("/on-graph.txt")), "abc");
      EXPECT_GT(Count("GET", "/v1.0/drive/root"), 0);
      // The next job's drive goes to Graph at once, with the tokens the
      // Graph sign-in left.
      Remake();
      OnOldInterface();
      EXPECT_TRUE(D->TestTokens());
      EXPECT_TRUE(D->cGraph);
      EXPECT_FALSE(D->GetToken_Refresh().empty());
      EXPECT_TRUE(D->RefreshAccess(true, Again));
      EXPECT_TRUE(D->TestTokens());
    }
}

TEST_F(OneDriveAuth, TheGermanCloudKeepsItsOwnTokensAndSignsInAtItsOwnHost) {
  Start("", TVariant::Sharepoint);
  const UnicodeString User = Session.Username;
  // A SharePoint site in the national cloud's domain signs in at the
  // national sign-in host, under the usual cloud ID.
  D->NationalSharepointDomain = u"127.0.0.1";
  D->NationalLoginOrigin = UTF8Decode(Server.Origin());
  D->cLoginServer = u"http://127.0.0.1:9";
  EXPECT_EQ(D->GetCloudID(), u"sharepoint_" + User);
  D->FCallBackPort = 9;
  D->FAuthState = "st4te";
  UnicodeString Url = D->DetermineAuthURLandCallbackURL();
  EXPECT_EQ(UTF8Encode(Url).rfind(Server.Origin() + "/common/oauth2/authorize?", 0), 0u)
      << UTF8Encode(Url);
  std::string Code = CodeOf(Url);
  ASSERT_FALSE(Code.empty());
  D->ProcessOAuthCode(Code);
  EXPECT_TRUE(D->TestTokens());
  // Elsewhere it stays with the worldwide one.
  Remake();
  D->NationalSharepointDomain = u"sharepoint.de";
  D->NationalLoginOrigin = u"http://127.0.0.1:9";
  Url = D->DetermineAuthURLandCallbackURL();
  EXPECT_EQ(UTF8Encode(Url).rfind(Server.Origin() + "/common/oauth2/authorize?", 0), 0u);
  // The container "OneDriveDE": tokens of their own, and the site address
  // is asked at sign-in, which nobody can answer here: a clear refusal,
  // never a guessed address.
  Session.StorageContainer = kOneDriveDEContainer;
  Remake();
  D->NationalLoginOrigin = UTF8Decode(Server.Origin());
  D->cLoginServer = u"http://127.0.0.1:9";
  EXPECT_EQ(D->GetCloudID(), u"onedrivebusDE_" + User);
  Session.Username.clear();
  EXPECT_EQ(D->GetCloudID(), u"onedrivebusDE");
  Session.Username = User;
  Url = D->DetermineAuthURLandCallbackURL();
  EXPECT_EQ(UTF8Encode(Url).rfind(Server.Origin() + "/common/oauth2/authorize?", 0), 0u)
      << UTF8Encode(Url);
  Code = CodeOf(Url);
  ASSERT_FALSE(Code.empty());
  try {
    D->ProcessOAuthCode(Code);
    ADD_FAILURE() << "signed in without a site address";
  } catch (const EQVFTPErrorDoNotRetry& E) {
    EXPECT_NE(E.Message().find(u"URL empty"), UnicodeString::npos) << UTF8Encode(E.Message());
  }
  EXPECT_EQ(Count("POST", "/common/oauth2/token"), 1);
}

} // namespace
