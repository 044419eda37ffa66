// Authorisation of the Box driver against the Box test server: the
// authorisation URL of the loopback flow, the refresh with its rotated
// tokens, a refresh token the service calls expired (never taken for a
// success), a refused refresh, the test of the access token, and tokens
// masked in the log.
#include "BoxTestSupport.h"

#include "CloudAuth.h"

namespace {

using namespace box_fixture;

class BoxAuth : public BoxFixture {
protected:
  // Tokens stored longer than a minute ago: the refresh is not skipped as
  // "just done by another thread".
  void Refreshable() { Link.Logs.clear(); }
};

TEST_F(BoxAuth, AuthorisationURLCarriesTheFlowsOwnStateAndTheLoopbackCallback) {
  Start();
  D->FAuthState = "st4te-of-this-flow";
  D->FCallBackPort = 53682;
  const std::string U = UTF8Encode(D->DetermineAuthURLandCallbackURL());
  EXPECT_EQ(U, Server.Origin() + "/oauth2/authorize?state=st4te-of-this-flow&redirect_uri=" +
                   "http%3A%2F%2Flocalhost%3A53682&response_type=code&client_id=qv-box");
  // An answer to another flow is not taken.
  TAuthCallbackRequest Req;
  Req.Params = {{"code", "abc"}, {"state", "another"}};
  TAuthCallbackResponse Resp;
  D->ProcessOAuthGetCommand(nullptr, &Req, &Resp);
  EXPECT_EQ(UTF8Encode(D->GetToken_Auth()), "");
}

TEST_F(BoxAuth, RefreshStoresTheRotatedTokens) {
  Start();
  bool Re = true;
  ASSERT_TRUE(D->RefreshAccess(true, Re));
  EXPECT_FALSE(Re);
  EXPECT_NE(UTF8Encode(D->GetToken_Access()), Access);
  EXPECT_NE(UTF8Encode(D->GetToken_Refresh()), Refresh);
  EXPECT_EQ(Count("POST", "/api/oauth2/token", "200"), 1);
  EXPECT_TRUE(D->TestTokens());
  // The old access token is still good at this service, a wrong one not.
  D->SetToken_Access(u"not-a-token");
  EXPECT_FALSE(D->TestTokens());
}

// The service answers an expired refresh token with an error that holds
// "Refresh token has expired": that is no usable token, and only a new
// authorisation helps.
TEST_F(BoxAuth, AnExpiredRefreshTokenIsAFailureThatAsksForANewAuthorisation) {
  Start();
  ASSERT_EQ(
      Server.Control("POST", "expire-refresh", "{\"refresh_token\":\"" + Refresh + "\"}").Status /
          100,
      2);
  bool Re = false;
  EXPECT_FALSE(D->RefreshAccess(true, Re));
  EXPECT_TRUE(Re);
  EXPECT_EQ(UTF8Encode(D->GetToken_Refresh()), Refresh);
}

TEST_F(BoxAuth, ARefusedRefreshAsksForANewAuthorisationAndLogsNoToken) {
  Start();
  D->SetTokens_Access_Refresh(UTF8Decode(Access), u"refresh-unknown-secret-value");
  bool Re = false;
  EXPECT_FALSE(D->RefreshAccess(true, Re));
  EXPECT_TRUE(Re);
  bool Logged = false;
  for (const std::string& L : Link.LogLines()) {
    if (L.find("Refreshing Access failed, HTTP Result: 400") != std::string::npos) Logged = true;
    EXPECT_EQ(L.find("refresh-unknown-secret-value"), std::string::npos) << L;
    EXPECT_EQ(L.find(Access), std::string::npos) << L;
  }
  EXPECT_TRUE(Logged);
  // Without a refresh token no request is made.
  Server.ClearRequestLog();
  D->SetTokens_Access_Refresh(UTF8Decode(Access), u"");
  EXPECT_FALSE(D->RefreshAccess(true, Re));
  EXPECT_TRUE(Re);
  EXPECT_TRUE(Server.RequestLines().empty());
}

// A refresh token is good once: the one a reply brings is kept the moment
// it comes, even when the reply lacks the access token, or the account
// would be lost to the next refresh.
TEST_F(BoxAuth, TheNewRefreshTokenIsKeptEvenWhenTheReplyHasNoAccessToken) {
  Start();
  ASSERT_TRUE(Server.AddFaults(
      R"([{"method":"POST","path":"/api/oauth2/token","count":1,"fault":"reply","body":"{\"refresh_token\":\"rt-given-once\"}"}])"));
  bool Re = false;
  EXPECT_FALSE(D->RefreshAccess(true, Re));
  EXPECT_EQ(UTF8Encode(D->GetToken_Refresh()), "rt-given-once");
}

// A request that fails or a server error is sent again, three attempts in
// all; a refusal is final (the refresh token may be good once).
TEST_F(BoxAuth, AFailedRefreshIsSentAgainUpToThreeAttempts) {
  Start();
  ASSERT_TRUE(Server.AddFaults(
      R"([{"method":"POST","path":"/api/oauth2/token","count":1,"fault":"500"},)"
      R"({"method":"POST","path":"/api/oauth2/token","count":1,"fault":"drop"}])"));
  bool Re = true;
  EXPECT_TRUE(D->RefreshAccess(true, Re));
  EXPECT_FALSE(Re);
  EXPECT_EQ(Count("POST", "/api/oauth2/token"), 3);
  EXPECT_NE(UTF8Encode(D->GetToken_Refresh()), Refresh);

  Refreshable();
  Server.ClearRequestLog();
  ASSERT_TRUE(Server.AddFaults(
      R"([{"method":"POST","path":"/api/oauth2/token","count":-1,"fault":"500"}])"));
  EXPECT_FALSE(D->RefreshAccess(true, Re));
  EXPECT_FALSE(Re);
  EXPECT_EQ(Count("POST", "/api/oauth2/token"), 3);
}

} // namespace
