// The Dropbox side's authorisation as a user runs it (the loopback
// callback, curl in the browser's place, the Dropbox test server as the
// authorisation page and token endpoint), the token test, the renewal of
// an access token that ran out, and no token in any log line.
#include <chrono>
#include <thread>

#include "CloudAuth.h"
#include "CloudTokens.h"
#include "DropboxTestSupport.h"
#include "RunCommand.h"

namespace {

using dropbox_fixture::DropboxFixture;

// Plays the browser: curl opens URL and follows the redirect to the
// callback; the page it ends on.
std::string Browse(const TempDir& T, const std::string& URL, int& Status) {
  TPreparedCommand C;
  C.Argv = {"curl", "-s",           "-L", "--max-time", "20", "-o", T.File("page.html"),
            "-w",   "%{http_code}", URL};
  std::vector<std::string> Out;
  const TCommandResult R = RunCommandAndWait(C, nullptr, &Out);
  EXPECT_TRUE(R.Started && R.Finished) << "curl did not run";
  std::string All;
  for (const std::string& L : Out)
    All += L;
  Status = std::atoi(All.c_str());
  return ReadFileText(T.File("page.html"));
}

std::string Param(const std::string& URL, const std::string& Name) {
  const size_t Q = URL.find('?');
  for (const auto& [K, V] : ParseURLQuery(URL.substr(Q == std::string::npos ? 0 : Q + 1)))
    if (K == Name) return V;
  return std::string();
}

class DropboxAuth : public DropboxFixture {
protected:
  void ExpectNoSecretInLogs(const std::vector<std::string>& Secrets) {
    std::vector<std::string> All = Link.LogLines();
    for (const std::string& L : Link.StatusLines())
      All.push_back(L);
    for (const std::string& L : All)
      for (const std::string& S : Secrets)
        EXPECT_TRUE(S.empty() || L.find(S) == std::string::npos) << L;
  }
};

TEST_F(DropboxAuth, TheUserAuthorisesInTheBrowserAndTheTokensGoToTheVault) {
  Start();
  D->SetTokens(u"", u"", u"", u"", u"");
  D->FCallBackPort = 0;
  D->DoAuth(false);
  const std::string URL = UTF8Encode(D->NotifyAuthURL);
  ASSERT_EQ(URL.rfind(Server.Origin() + "/1/oauth2/authorize?response_type=code&client_id=", 0), 0u)
      << URL;
  EXPECT_EQ(Param(URL, "client_id"), dropbox_fixture::kAppKey);
  EXPECT_EQ(Param(URL, "redirect_uri"), "http://localhost:" + std::to_string(D->FCallBackPort));
  EXPECT_EQ(Param(URL, "token_access_type"), "offline");
  EXPECT_EQ(Param(URL, "code_challenge_method"), "S256");
  const std::string State = Param(URL, "state");
  EXPECT_GE(State.size(), 32u) << "the flow's own state, never a fixed word";
  int Status = 0;
  const std::string Page = Browse(T, URL, Status);
  EXPECT_EQ(Status, 200) << Page;
  bool Done = false;
  for (int I = 0; I < 100 && !Done; ++I) {
    Done = D->AuthCompleted();
    if (!Done) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(Done);
  const std::string NewAccess = UTF8Encode(D->GetToken_Access());
  const std::string NewRefresh = UTF8Encode(D->GetToken_Refresh());
  EXPECT_FALSE(NewAccess.empty());
  EXPECT_FALSE(NewRefresh.empty());
  EXPECT_TRUE(D->TestTokens());
  ExpectNoSecretInLogs({NewAccess, NewRefresh, dropbox_fixture::kAppSecret, State});
}

TEST_F(DropboxAuth, TheTokenTest) {
  Start();
  // A working token: one request.
  Server.ClearRequestLog();
  EXPECT_TRUE(D->TestTokens());
  EXPECT_EQ(Count("/2/users/get_current_account", "200"), 1) << RequestText();
  // Without Force and without a refresh token nothing is asked.
  D->SetTokens_Access_Refresh(UTF8Decode(Access), u"");
  Server.ClearRequestLog();
  bool Again = true;
  EXPECT_TRUE(D->RefreshAccess(false, Again));
  EXPECT_FALSE(Again);
  EXPECT_EQ(Server.RequestLines().size(), 0u) << RequestText();
  // No token: false at once, without a request.
  const std::string Saved = Access;
  D->SetTokens(u"", u"", u"", u"", u"");
  EXPECT_FALSE(D->TestTokens());
  EXPECT_EQ(Server.RequestLines().size(), 0u) << RequestText();
  // A token the service does not know and no refresh token: one request,
  // then the refusal.
  D->SetTokens_Access_Refresh(u"not-a-token", u"");
  EXPECT_THROW(D->TestTokens(), Exception);
  EXPECT_EQ(Count("/2/users/get_current_account"), 1) << RequestText();
  EXPECT_TRUE(D->RefreshAccess(false, Again)) << "a token is stored";
  EXPECT_FALSE(D->RefreshAccess(true, Again));
  EXPECT_TRUE(Again);
  ExpectNoSecretInLogs({Saved, "not-a-token"});
}

// The refresh a lost connection ends is sent again: the token is renewed.
TEST_F(DropboxAuth, ARefreshThatFailsOnTheWayIsSentAgain) {
  Start();
  ASSERT_TRUE(
      Server.AddFaults(R"([{"method":"POST","path":"/1/oauth2/token","count":1,"fault":"drop"}])"));
  Server.ClearRequestLog();
  bool Again = true;
  EXPECT_TRUE(D->RefreshAccess(false, Again));
  EXPECT_FALSE(Again);
  EXPECT_EQ(Count("/1/oauth2/token", "200"), 1) << RequestText();
}

TEST_F(DropboxAuth, AnAccessTokenThatRanOutIsRenewedByTheRefreshToken) {
  Start();
  File("/Base/a.txt", "");
  ASSERT_EQ(Server.Control("POST", "expire-tokens").Status, 204);
  Server.ClearRequestLog();
  EXPECT_TRUE(D->TestTokens());
  const std::string New = UTF8Encode(D->GetToken_Access());
  EXPECT_NE(New, Access);
  EXPECT_EQ(Count("/1/oauth2/token", "200"), 1) << RequestText();
  ListAll();
  EXPECT_NE(Child(Base(), "a.txt"), nullptr);
  ExpectNoSecretInLogs({Access, New, Refresh, dropbox_fixture::kAppSecret});
}

} // namespace
