// The Google Drive side's authorisation as a user runs it (the loopback
// callback, curl in the browser's place, the Google Drive test server as
// the accounts and API host), the refresh of an expired token, the token
// test, and the check of the service's answers that every write uses.
#include <atomic>
#include <chrono>
#include <thread>

#include "CloudAuth.h"
#include "CloudTokens.h"
#include "GDriveTestSupport.h"
#include "RunCommand.h"

namespace {

using gdrive_fixture::GDriveFixture;

struct TBrowserAnswer {
  int Status = 0;
  std::string Page;
};

// Plays the browser: curl opens URL and follows the service's redirect to
// the callback.
TBrowserAnswer Browse(const TempDir& T, const std::string& URL) {
  TPreparedCommand C;
  C.Argv = {"curl", "-s",           "-L", "--max-time", "20", "-o", T.File("page.html"),
            "-w",   "%{http_code}", URL};
  std::vector<std::string> Out;
  const TCommandResult R = RunCommandAndWait(C, nullptr, &Out);
  TBrowserAnswer A;
  EXPECT_TRUE(R.Started && R.Finished) << "curl did not run";
  std::string All;
  for (const std::string& L : Out)
    All += L;
  A.Status = std::atoi(All.c_str());
  A.Page = ReadFileText(T.File("page.html"));
  return A;
}

std::string Param(const std::string& URL, const std::string& Name) {
  const size_t Q = URL.find('?');
  for (const auto& [K, V] : ParseURLQuery(URL.substr(Q == std::string::npos ? 0 : Q + 1)))
    if (K == Name) return V;
  return std::string();
}

class GDriveAuth : public GDriveFixture {
protected:
  // No line the drive gave its protocol object holds a secret.
  void ExpectNoSecretInLogs(const std::vector<std::string>& Secrets) {
    for (const std::string& L : Link.LogLines()) {
      for (const std::string& S : Secrets) {
        EXPECT_TRUE(S.empty() || L.find(S) == std::string::npos) << L;
      }
    }
    for (const std::string& L : Link.StatusLines()) {
      for (const std::string& S : Secrets) {
        EXPECT_TRUE(S.empty() || L.find(S) == std::string::npos) << L;
      }
    }
  }
};

TEST_F(GDriveAuth, TheUserAuthorisesInTheBrowserAndTheTokensGoToTheVault) {
  Start();
  D->SetTokens(u"", u"", u"", u"", u"");
  D->FCallBackPort = 0;
  D->DoAuth(false);
  const std::string URL = UTF8Encode(D->NotifyAuthURL);
  ASSERT_EQ(URL.rfind(Server.Origin() + "/o/oauth2/auth?scope=", 0), 0u) << URL;
  EXPECT_NE(URL.find("scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fdrive+https%3A%2F%2Fwww."
                     "googleapis.com%2Fauth%2Fdrive.file&state="),
            std::string::npos)
      << URL;
  EXPECT_EQ(Param(URL, "redirect_uri"), "http://localhost:" + std::to_string(D->FCallBackPort));
  EXPECT_EQ(Param(URL, "response_type"), "code");
  EXPECT_EQ(Param(URL, "client_id"), gdrive_fixture::kClientId);
  EXPECT_EQ(Param(URL, "approval_prompt"), "force");
  EXPECT_EQ(Param(URL, "hl"), "") << "no language: no hl";
  // The state is the flow's own, never a fixed word.
  const std::string State = Param(URL, "state");
  EXPECT_GE(State.size(), 32u);
  EXPECT_EQ(Param(URL, "code_challenge_method"), "S256");
  const TBrowserAnswer A = Browse(T, URL);
  EXPECT_EQ(A.Status, 200);
  EXPECT_NE(A.Page.find("Your application has been succesfully authorized."), std::string::npos)
      << A.Page;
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
  EXPECT_TRUE(Link.Logged("Received Access Token"));
  // The vault keeps them in the program's settings, which only the owner
  // may read, and not in the clear.
  CloudTokenVault()
      ->GetCloudTokens(D->CloudTokenID())
      ->SaveTokens(true, false, false, false, true, true);
  if (QVUseIniWrite) QVUseIniWrite->UpdateFile();
  const std::string Settings = ReadFileText(T.File("config.ini"));
  EXPECT_FALSE(Settings.empty());
  EXPECT_EQ(Settings.find(NewRefresh), std::string::npos);
  EXPECT_EQ(Settings.find(NewAccess), std::string::npos);
  struct stat St {};
  ASSERT_EQ(stat(T.File("config.ini").c_str(), &St), 0);
  EXPECT_EQ(St.st_mode & 077, 0u) << std::oct << St.st_mode;
  // The tokens work.
  EXPECT_TRUE(D->TestTokens());
  ExpectNoSecretInLogs({NewAccess, NewRefresh, gdrive_fixture::kClientSecret, State});
}

TEST_F(GDriveAuth, OnlyTheAnswerToThisFlowIsTaken) {
  Start();
  D->FAuthState = "flow-state-0123456789";
  struct {
    std::vector<std::pair<std::string, std::string>> Params;
  } const Cases[] = {
      {{{"code", "c"}}},
      {{{"code", "c"}, {"scope", "x"}}},
      {{{"code", "c"}, {"state", "profile"}}},
      {{{"state", "flow-state-0123456789"}}},
  };
  for (const auto& C : Cases) {
    TAuthCallbackRequest Req;
    Req.Path = "/";
    Req.Params = C.Params;
    TAuthCallbackResponse Resp;
    Resp.ResponseText.clear();
    D->ProcessOAuthGetCommand(nullptr, &Req, &Resp);
    EXPECT_TRUE(Resp.ResponseText.empty()) << Req.Params.size();
  }
  EXPECT_EQ(Server.CountRequests("POST", "/o/oauth2/token"), 0);
}

TEST_F(GDriveAuth, ACodeExchangeWithoutJSONLeavesNoTokenAndShowsTheErrorPage) {
  Start();
  cloud_test::TScriptedServer Accounts({{200, "", "<html>not json</html>"}});
  D->SetEndpoints(u"", u"", Accounts.OriginW());
  D->FAuthState = "flow-state-0123456789";
  D->SetToken_Access(u"old");
  TAuthCallbackRequest Req;
  Req.Params = {{"state", "flow-state-0123456789"}, {"code", "4/abc"}};
  TAuthCallbackResponse Resp;
  D->ProcessOAuthGetCommand(nullptr, &Req, &Resp);
  EXPECT_TRUE(D->GetToken_Access().empty());
  EXPECT_NE(Resp.ResponseText.find("failed to get access to your Google Drive"), std::string::npos);
  ASSERT_EQ(Accounts.Requests().size(), 1u);
  const auto R = Accounts.Requests()[0];
  EXPECT_EQ(R.Line.rfind("POST /o/oauth2/token ", 0), 0u) << R.Line;
  EXPECT_EQ(R.Body.rfind("code=4%2Fabc&client_id=", 0), 0u) << R.Body;
  EXPECT_NE(R.Body.find("&grant_type=authorization_code"), std::string::npos) << R.Body;
}

TEST_F(GDriveAuth, AnExpiredTokenIsRefreshedOnTheWay) {
  Start();
  Folder(RootId, "Base");
  D->NoChangeFeed = true;
  ASSERT_EQ(Server.Control("POST", "expire-tokens").Status / 100, 2);
  bool Recursive = true;
  D->GetDriveInfo(Recursive);
  EXPECT_NE(UTF8Encode(D->GetToken_Access()), Access);
  EXPECT_EQ(Server.CountRequests("POST", "/o/oauth2/token", "200"), 1) << RequestText();
  EXPECT_TRUE(Link.Logged("Refreshing Access"));
  ExpectNoSecretInLogs(
      {Access, Refresh, UTF8Encode(D->GetToken_Access()), gdrive_fixture::kClientSecret});
}

TEST_F(GDriveAuth, RefreshOutcomes) {
  Start();
  bool Need = false;
  // Forced: a request, a new token stored.
  EXPECT_TRUE(D->RefreshAccess(true, Need));
  EXPECT_FALSE(Need);
  const std::string First = UTF8Encode(D->GetToken_Access());
  EXPECT_NE(First, Access);
  EXPECT_EQ(Server.CountRequests("POST", "/o/oauth2/token"), 1);
  // Not forced, just refreshed: no request.
  EXPECT_TRUE(D->RefreshAccess(false, Need));
  EXPECT_EQ(Server.CountRequests("POST", "/o/oauth2/token"), 1);
  // A revoked refresh token: raised, reauthentication asked, the job's
  // token protector free again.
  ASSERT_EQ(Server.Control("POST", "revoke-refresh",
                           "{\"refresh_token\":" + gdrive_fixture::Q(Refresh) + "}")
                    .Status /
                100,
            2);
  Need = false;
  EXPECT_THROW(D->RefreshAccess(true, Need), EInternetError);
  EXPECT_TRUE(Need);
  ASSERT_TRUE(Protector->TryEnterModify());
  Protector->LeaveModify();
  // No refresh token: no request.
  D->SetToken_Refresh(u"");
  Need = false;
  EXPECT_FALSE(D->RefreshAccess(true, Need));
  EXPECT_TRUE(Need);
  EXPECT_EQ(Server.CountRequests("POST", "/o/oauth2/token"), 2);
  // Another connection of the job refreshing: this one waits and sends nothing.
  std::atomic<bool> Holding{false};
  std::thread Other([&] {
    Protector->EnterModify(true, u"test");
    Holding = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Protector->LeaveModify();
  });
  while (!Holding)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Need = true;
  EXPECT_TRUE(D->RefreshAccess(true, Need));
  EXPECT_TRUE(Need) << "left as it was";
  Other.join();
  EXPECT_EQ(Server.CountRequests("POST", "/o/oauth2/token"), 2);
  ExpectNoSecretInLogs({Access, Refresh, First, gdrive_fixture::kClientSecret});
}

TEST_F(GDriveAuth, TheTokenTest) {
  Start();
  EXPECT_TRUE(D->TestTokens());
  EXPECT_EQ(Server.CountRequests("GET", "/drive/v3/about"), 1);
  ASSERT_EQ(Server.Control("POST", "expire-tokens").Status / 100, 2);
  EXPECT_FALSE(D->TestTokens());
  bool Logged = false;
  std::string All;
  for (const std::string& L : Link.LogLines()) {
    Logged |= L.rfind("Error Testing Token", 0) == 0 && L.find("401") != std::string::npos;
    All += L + "\n";
  }
  EXPECT_TRUE(Logged) << All;
  D->SetToken_Access(u"");
  EXPECT_FALSE(D->TestTokens());
  EXPECT_EQ(Server.CountRequests("GET", "/drive/v3/about"), 2);
}

TEST(GDriveChecks, TheServicesAnswersAreCheckedByTheirClass) {
  TOrbGoogleDriveGlueClass D(nullptr, nullptr);
  EXPECT_NO_THROW(D.CheckGoogleHTTPResult(204, "", false, u"Deleting"));
  EXPECT_NO_THROW(D.CheckGoogleHTTPResult(200, "{\"id\": \"x\"}", true, u"Creating"));
  EXPECT_THROW(D.CheckGoogleHTTPResult(200, "<html/>", true, u"Creating"), Exception);
  auto Message = [&](int Code, const AnsiString& Body, bool Json) {
    try {
      D.CheckGoogleHTTPResult(Code, Body, Json, u"Creating folder x");
    } catch (const EInternetError& E) {
      return UTF8Encode(E.Message());
    }
    return std::string("no exception");
  };
  const std::string NotFound =
      Message(404, "{\"error\": {\"code\": 404, \"message\": \"File not found: p.\"}}", true);
  EXPECT_EQ(NotFound.rfind("Error 404 (Creating folder x): {", 0), 0u) << NotFound;
  EXPECT_NE(NotFound.find("File not found: p."), std::string::npos) << NotFound;
  EXPECT_EQ(Message(500, "<html>down</html>", true),
            "HTTP Error 500 (Creating folder x): <html>down</html>");
  EXPECT_EQ(Message(403, "{\"error\": {}}", false),
            "HTTP Error 403 (Creating folder x): {\"error\": {}}");
}

// A side that names its account ("ACCOUNT|CLIENT_ID") sends only the
// client as client_id, offers the account on the sign-in page and keeps
// only tokens of that account: a browser signed in as another one would
// have the side write to the wrong drive.
TEST_F(GDriveAuth, TokensAreKeptOnlyForTheAccountTheSideNames) {
  Start();
  const std::string Account = "Second.User@example.com";
  D->SetAppKey(UTF8Decode(Account + "|" + gdrive_fixture::kClientId));
  EXPECT_EQ(UTF8Encode(D->ClientID()), gdrive_fixture::kClientId);
  EXPECT_EQ(UTF8Encode(D->AccountName()), Account);
  struct {
    const char* SignInAs;
    bool Kept;
  } const Cases[] = {
      {"", true},                        // as the hint says
      {"second.user@EXAMPLE.com", true}, // the same account in other case
      {"tester@example.com", false},     // another account
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.SignInAs);
    ASSERT_EQ(Server
                  .Control("POST", "sign-in",
                           std::string("{\"account\":") + gdrive_fixture::Q(C.SignInAs) + "}")
                  .Status,
              200);
    D->SetTokens(u"", u"", u"", u"", u"");
    D->FCallBackPort = 0;
    D->DoAuth(false);
    const std::string URL = UTF8Encode(D->NotifyAuthURL);
    EXPECT_EQ(Param(URL, "client_id"), gdrive_fixture::kClientId);
    EXPECT_EQ(Param(URL, "login_hint"), Account);
    const TBrowserAnswer A = Browse(T, URL);
    bool Done = false;
    std::string Failure;
    for (int I = 0; I < 100 && !Done && Failure.empty(); ++I) {
      try {
        Done = D->AuthCompleted();
      } catch (const Exception& E) {
        Failure = UTF8Encode(E.Message());
      }
      if (!Done && Failure.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (C.Kept) {
      EXPECT_TRUE(Done) << Failure;
      EXPECT_EQ(A.Status, 200) << A.Page;
      EXPECT_FALSE(D->GetToken_Access().empty());
      EXPECT_FALSE(D->GetToken_Refresh().empty());
    } else {
      EXPECT_FALSE(Done);
      EXPECT_NE(Failure.find("signed in to Google as \"tester@example.com\", but the side names "
                             "the account \"" +
                             Account + "\""),
                std::string::npos)
          << Failure;
      EXPECT_NE(A.Page.find("tester@example.com"), std::string::npos) << A.Page;
      EXPECT_TRUE(D->GetToken_Access().empty());
      EXPECT_TRUE(D->GetToken_Refresh().empty());
    }
  }
  ExpectNoSecretInLogs({gdrive_fixture::kClientSecret});
}

} // namespace
