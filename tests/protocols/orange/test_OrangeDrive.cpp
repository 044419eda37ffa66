// The Orange cloud driver against the Orange test server: the sign-in
// through the loopback callback, tokens, listing in pages, base folder
// paths, uploads with the previous version set aside, downloads, renames,
// moves, deletions and the name rule.
#include <gtest/gtest.h>

#include <set>

#include "CloudAuth.h"
#include "OrangeTestSupport.h"
#include "SyncProtocolSharedTypes.h"

namespace {

using namespace orange_fixture;

class OrangeDrive : public OrangeFixture {
protected:
  // The value of "Location" of a reply.
  static std::string Location(const peers::TFakeReply& R) {
    const size_t P = R.Head.find("\r\nLocation: ");
    if (P == std::string::npos) return {};
    const size_t E = R.Head.find("\r\n", P + 2);
    return R.Head.substr(P + 12, E == std::string::npos ? E : E - P - 12);
  }
  static std::string QueryValue(const std::string& Url, const std::string& Key) {
    const size_t P = Url.find(Key + "=");
    if (P == std::string::npos) return {};
    const size_t E = Url.find('&', P);
    return Url.substr(P + Key.size() + 1, E == std::string::npos ? E : E - P - Key.size() - 1);
  }
};

TEST_F(OrangeDrive, SignsInThroughTheLoopbackCallbackAndKeepsTheThreeTokens) {
  Start();
  D->SetTokens_Access_Refresh(u"", u"");
  D->FAuthState = "st4te-of-this-flow";
  D->FCallBackPort = 53682;
  const std::string U = UTF8Encode(D->DetermineAuthURLandCallbackURL());
  EXPECT_EQ(U, Server.Origin() +
                   "/oidc/authorize?scope=openid%20cloudfullread%20cloudfullwrite&response_type="
                   "code&client_id=qv-orange&state=st4te-of-this-flow&redirect_uri=http%3A%2F%2F"
                   "localhost%3A53682");
  // The browser's part: the service redirects to the callback.
  const auto R = Server.Request("GET", U.substr(Server.Origin().size()));
  ASSERT_EQ(R.Status, 302) << R.Body;
  const std::string To = Location(R);
  ASSERT_EQ(To.rfind("http://localhost:53682/?", 0), 0u) << To;
  // An answer to another flow is not taken.
  TAuthCallbackRequest Other;
  Other.Params = {{"code", QueryValue(To, "code")}, {"state", "another"}};
  TAuthCallbackResponse Resp;
  D->ProcessOAuthGetCommand(nullptr, &Other, &Resp);
  EXPECT_EQ(UTF8Encode(D->GetToken_Access()), "");
  TAuthCallbackRequest Req;
  Req.Params = {{"code", QueryValue(To, "code")}, {"state", QueryValue(To, "state")}};
  D->ProcessOAuthGetCommand(nullptr, &Req, &Resp);
  const std::string A = UTF8Encode(D->GetToken_Access());
  EXPECT_EQ(A.rfind("at-", 0), 0u) << A;
  EXPECT_EQ(UTF8Encode(D->GetToken_Refresh()).rfind("rt-", 0), 0u);
  EXPECT_EQ(UTF8Encode(D->GetToken_Access_Secret()).rfind("idt-", 0), 0u);
  EXPECT_TRUE(D->TestTokens());
  // The code was good once: a second exchange fails and changes nothing.
  EXPECT_THROW(D->ProcessOAuthCode(AnsiString(QueryValue(To, "code"))), Exception);
  EXPECT_EQ(UTF8Encode(D->GetToken_Access()), A);
  for (const std::string& L : Link.LogLines())
    EXPECT_EQ(L.find(A), std::string::npos) << L;
}

TEST_F(OrangeDrive, RefreshRenewsTheAccessTokenAndARefusalAsksForANewSignIn) {
  Start();
  ASSERT_EQ(Server.Control("POST", "expire-tokens").Status, 204);
  EXPECT_FALSE(D->TestTokens());
  bool Re = true;
  ASSERT_TRUE(D->RefreshAccess(true, Re));
  EXPECT_FALSE(Re);
  EXPECT_NE(UTF8Encode(D->GetToken_Access()), Access);
  EXPECT_EQ(UTF8Encode(D->GetToken_Refresh()), Refresh);
  EXPECT_TRUE(D->TestTokens());
  // A refresh token the service does not know: a new sign-in, no token
  // in the log.
  D->SetTokens_Access_Refresh(UTF8Decode(Access), u"rt-unknown-secret-value");
  EXPECT_FALSE(D->RefreshAccess(true, Re));
  EXPECT_TRUE(Re);
  // A server error is no reason for a new sign-in.
  D->SetTokens_Access_Refresh(UTF8Decode(Access), UTF8Decode(Refresh));
  ASSERT_TRUE(Server.AddFaults(R"([{"path":"/oauth/v2/token","fault":"500","count":5}])"));
  EXPECT_FALSE(D->RefreshAccess(true, Re));
  EXPECT_FALSE(Re);
  for (const std::string& L : Link.LogLines()) {
    EXPECT_EQ(L.find("rt-unknown-secret-value"), std::string::npos) << L;
    EXPECT_EQ(L.find(Refresh), std::string::npos) << L;
  }
  // Without a refresh token no request is made.
  Server.ClearRequestLog();
  D->SetTokens_Access_Refresh(UTF8Decode(Access), u"");
  EXPECT_FALSE(D->RefreshAccess(true, Re));
  EXPECT_TRUE(Re);
  EXPECT_EQ(Count("", "/oauth"), 0);
}

TEST_F(OrangeDrive, ListsEveryPageAndFindsABaseFolderPastTheFirstPage) {
  // Folder records without paging hold two entries here; the base folder
  // "A" is the fourth entry of the root.
  Start("/A/B/", {"--default-limit", "2"});
  for (const char* F : {"/0", "/1", "/2"})
    PutFolder(F);
  PutFolder("/A/B");
  for (int I = 0; I < 7; ++I)
    PutFile("/A/B/f" + std::to_string(I) + " é.txt", Bytes(size_t(I), unsigned(I)));
  PutFile("/A/B/sub/deep/x", "xyz");
  PutFolder("/A/B/empty");
  D->ListPageSize = 3;
  List();
  EXPECT_EQ(Served().count("/A/B"), 1u);
  EXPECT_EQ(Served().size(), 16u) << "no folder made twice";
  std::map<std::string, std::string> Want;
  for (const auto& [P, V] : Served())
    if (P.rfind("/A/B/", 0) == 0) Want[P.substr(4)] = V;
  EXPECT_EQ(Tree(), Want);
  // 10 entries in pages of 3: 4 pages; a page of fewer ends the listing.
  EXPECT_EQ(Count("GET", "/cloud/v1/folders/" + IdOf("/A/B")), 4);
  EXPECT_EQ(Download(Item("/sub/deep/x")), "xyz");
}

// A token that expires between two requests is renewed once and the work
// goes on; a refresh the service refuses ends it without asking again.
TEST_F(OrangeDrive, AnExpiredTokenIsRenewedOnceAndARefusedRenewalIsNotLooped) {
  Start("base");
  PutFile("/base/a", "a");
  PutFile("/base/sub/b", "b");
  List();
  ASSERT_EQ(Server.Control("POST", "expire-tokens").Status, 204);
  Server.ClearRequestLog();
  List();
  EXPECT_EQ(Count("POST", "/oauth/v2/token", "200"), 1);
  EXPECT_EQ(Download(Item("/sub/b")), "b");
  // The same in an upload and a deletion.
  ASSERT_EQ(Server.Control("POST", "expire-tokens").Status, 204);
  Upload(nullptr, "after expiry", "x");
  ASSERT_EQ(Server.Control("POST", "expire-tokens").Status, 204);
  EXPECT_TRUE(D->Delete(Item("/a"), u"", false));
  EXPECT_EQ(Count("POST", "/oauth/v2/token", "200"), 3);
  EXPECT_EQ(Served()["/base/after expiry"], "file 1");
  EXPECT_EQ(Served().count("/base/a"), 0u);
  ASSERT_EQ(Server.Control("POST", "expire-tokens").Status, 204);
  D->SetTokens_Access_Refresh(UTF8Decode(Access), u"rt-not-known-here");
  Server.ClearRequestLog();
  EXPECT_THROW(List(), Exception);
  EXPECT_LE(Count("POST", "/oauth/v2/token"), 2);
  EXPECT_LE(Count("GET", "/cloud/v1/"), 6);
}

TEST_F(OrangeDrive, AFailedPageFailsTheListingAndLeavesNoPartialTree) {
  Start("base");
  for (int I = 0; I < 5; ++I)
    PutFile("/base/f" + std::to_string(I), "d");
  PutFile("/base/sub/g", "g");
  D->ListPageSize = 2;
  ASSERT_TRUE(Server.AddFaults(
      R"([{"path":"/cloud/v1/folders/","query":"offset=2","fault":"500","count":20}])"));
  EXPECT_THROW(List(), Exception);
  TCustomCloudItems* Base = GetBaseFolderItems(D.get());
  EXPECT_TRUE(!Base->FolderRead() || !Base->FolderListingErrorMsg().empty());
  Server.ClearFaults();
  List();
  EXPECT_EQ(Tree().size(), 7u);
}

// Pages go by offset: a service that gives the same full page at every
// offset fails the listing at once instead of keeping it for ever.
TEST_F(OrangeDrive, APageOfEntriesListedAlreadyFailsTheListing) {
  Start("base");
  for (int I = 0; I < 3; ++I)
    PutFile("/base/f" + std::to_string(I), "d");
  D->ListPageSize = 2;
  ASSERT_TRUE(Server.AddFaults(
      R"([{"path":"/cloud/v1/folders/","query":"offset=","fault":"reply","count":-1,"body":"{\"files\":[{\"id\":\"same-1\",\"name\":\"x\",\"size\":1},{\"id\":\"same-2\",\"name\":\"y\",\"size\":1}],\"subfolders\":[]}"}])"));
  try {
    List();
    ADD_FAILURE() << "the listing did not fail";
  } catch (const Exception& E) {
    EXPECT_NE(UTF8Encode(E.Message()).find("listed already"), std::string::npos)
        << UTF8Encode(E.Message());
  }
  EXPECT_LE(Count("GET", "/cloud/v1/folders/"), 6);
}

TEST_F(OrangeDrive, UploadsDownloadsAndReplacesKeepingTheOldCopyOnFailure) {
  Start("up");
  List();
  TCustomCloudItem* Dir = D->CreateFolder(nullptr, u"Dossier é");
  ASSERT_NE(Dir, nullptr);
  const std::string Big = Bytes(300000, 7);
  TCustomCloudItem* A = Upload(Dir, "a ü b.bin", Big);
  TCustomCloudItem* E = Upload(nullptr, "empty", "");
  EXPECT_EQ(Served()["/up/Dossier é/a ü b.bin"], "file 300000");
  // An empty file is stored, not only reported.
  EXPECT_EQ(Served()["/up/empty"], "file 0");
  EXPECT_NE(UTF8Encode(E->GetFileID()), "-1");
  List();
  EXPECT_EQ(Download(Item("/Dossier é/a ü b.bin")), Big);
  EXPECT_EQ(Download(Item("/empty")), "");
  // A replacement whose upload fails: the old copy is the file again.
  A = Item("/Dossier é/a ü b.bin");
  Dir = Item("/Dossier é");
  ASSERT_TRUE(Server.AddFaults(R"([{"path":"/cloud/v1/files/content","fault":"400","count":1}])"));
  EXPECT_THROW(Upload(Dir, "a ü b.bin", "new", A), Exception);
  std::map<std::string, std::string> S = Served();
  EXPECT_EQ(S["/up/Dossier é/a ü b.bin"], "file 300000");
  EXPECT_EQ(S.size(), 4u);
  EXPECT_EQ(UTF8Encode(A->GetFileID()), IdOf("/up/Dossier é/a ü b.bin"));
  // A replacement that arrives: the new bytes, no previous version left.
  PutFile("/up/Dossier é/a ü b.bin.$quorvantaprev", "taken");
  Upload(Dir, "a ü b.bin", "new", A);
  S = Served();
  EXPECT_EQ(S["/up/Dossier é/a ü b.bin"], "file 3");
  EXPECT_EQ(S["/up/Dossier é/a ü b.bin.$quorvantaprev"], "file 5");
  EXPECT_EQ(S.count("/up/Dossier é/a ü b.bin.$quorvantaprev1"), 0u);
  List();
  EXPECT_EQ(Download(Item("/Dossier é/a ü b.bin")), "new");
  // Up under a temporary name: the property update gives the final one.
  TCustomCloudItem* T = cloud_driver_test::UploadThrough(D.get(), nullptr, "final.txt", "t",
                                                         nullptr, nullptr, "tmp_quorvanta.txt");
  EXPECT_EQ(Served()["/up/tmp_quorvanta.txt"], "file 1");
  D->UpdateProperties(T, "", u"final.txt", 0, nullptr, nullptr, nullptr);
  EXPECT_EQ(Served().count("/up/tmp_quorvanta.txt"), 0u);
  EXPECT_EQ(Served()["/up/final.txt"], "file 1");
}

TEST_F(OrangeDrive, ADownloadThatEndsShortFails) {
  Start();
  PutFile("/f", Bytes(5000, 1));
  List();
  ASSERT_TRUE(Server.AddFaults(R"([{"path":"/content/","fault":"cut","bytes":100,"count":20}])"));
  TMemoryStream S;
  EXPECT_THROW(D->DownloadToStream(Item("/f"), &S), Exception);
}

TEST_F(OrangeDrive, RenamesMovesAndDeletesBelowTheBaseFolder) {
  Start("base");
  PutFile("/base/a", "a");
  PutFile("/base/b", "b");
  PutFile("/base/dir/c", "c");
  PutFolder("/base/other");
  List();
  // In place; into a folder; into a folder under a new name; back to the
  // base folder (never the drive's root).
  EXPECT_TRUE(D->FTPRename(Item("/a"), u"a2", nullptr, u"", nullptr, nullptr, nullptr, false));
  EXPECT_TRUE(D->FTPRename(Item("/b"), u"b", Item("/dir"), u"", nullptr, nullptr, nullptr, false));
  EXPECT_TRUE(
      D->FTPRename(Item("/dir/c"), u"c2", Item("/other"), u"", nullptr, nullptr, nullptr, false));
  List();
  EXPECT_TRUE(D->FTPRename(Item("/dir/b"), u"b", nullptr, u"", nullptr, nullptr, nullptr, false));
  const std::map<std::string, std::string> Want = {
      {"/base", "folder"},     {"/base/a2", "file 1"},    {"/base/b", "file 1"},
      {"/base/dir", "folder"}, {"/base/other", "folder"}, {"/base/other/c2", "file 1"}};
  EXPECT_EQ(Served(), Want);
  List();
  EXPECT_TRUE(D->Delete(Item("/other"), u"", false));
  EXPECT_TRUE(D->Delete(Item("/a2"), u"", false));
  const std::map<std::string, std::string> After = {
      {"/base", "folder"}, {"/base/b", "file 1"}, {"/base/dir", "folder"}};
  EXPECT_EQ(Served(), After);
  // A rename onto a taken name is refused for good.
  List();
  EXPECT_THROW(D->FTPRename(Item("/b"), u"dir", nullptr, u"", nullptr, nullptr, nullptr, false),
               Exception);
}

TEST_F(OrangeDrive, NamesWithBlanksAtEitherEndAreRefusedForGood) {
  struct TCase {
    const char16_t* Name;
    bool Ok;
  } Cases[] = {{u"plain", true},  {u"in side", true}, {u" lead", false}, {u"trail ", false},
               {u"tab\t", false}, {u"a/b", false},    {u"", false},      {u"ünï cødé", true}};
  for (const TCase& C : Cases) {
    if (C.Ok) {
      EXPECT_NO_THROW(TOrbOrangeDrive::CheckNameValid(C.Name)) << UTF8Encode(C.Name);
    } else {
      EXPECT_THROW(TOrbOrangeDrive::CheckNameValid(C.Name), EQVFTPErrorDoNotRetry)
          << UTF8Encode(C.Name);
    }
  }
  Start();
  List();
  EXPECT_THROW(Upload(nullptr, "name ", "x"), EQVFTPErrorDoNotRetry);
  EXPECT_EQ(Count("POST", "/cloud/v1/files/content"), 0);
}

} // namespace
