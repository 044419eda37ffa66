// The profile grid's endpoints through their handlers, over a configuration
// of the test's own with real stored profiles, each result read back from
// the profile store.
#include <chrono>

#include "DateUtils.h"
#include "OrbWebServ.h"
#include "QVUtilsSettings.h"
#include "SyncShellHooks.h"
#include "SyncProfileSettingsDefaults.h"
#include "WebEndpoints.h"
#include "WebHostTestSupport.h"
#include "WebRequest.h"
#include "WebSession.h"

namespace {

// Kept at namespace scope because the alert hook is a plain function pointer: the lambda assigned
// to it can capture nothing and can only reach variables like this one. SetUp empties it, so a
// test counts its own alerts alone.
std::vector<UnicodeString> Alerts;

// Fixture for the grid endpoints. Every test starts with the endpoints registered and one live
// session under the token "tok"; any other token stands for an expired session. Requests go
// straight to the registered handler, without a socket. The alert hook, the program settings and
// the session list are process-wide, so SetUp saves or fills them and TearDown puts them back.
class WebProfileListTest : public WebHostTest {
protected:
  void SetUp() override {
    WebHostTest::SetUp();
    RegisterProfileListEndpoints();
    // The reference that NewSession returns is released at once. The session stays in the list,
    // and later requests find it by its token.
    TWebSessionList::Release(WebSessions().NewSession(u"tok", NowUniversal()));
    Alerts.clear();
    SavedAlert = WebAlertHook;
    WebAlertHook = [](const UnicodeString& T) { Alerts.push_back(T); };
    // A copy of the whole structure, so a test may change any setting without restoring it itself.
    SavedSettings = ProgramSettings;
  }
  void TearDown() override {
    WebAlertHook = SavedAlert;
    ProgramSettings = SavedSettings;
    WebSessions().Clear();
    WebHostTest::TearDown();
  }
  // The reply of the document's handler to a POST of Body.
  static std::string Post(const char* Document, const std::string& Body) {
    // Posted requests carry their token inside the JSON body, unlike Page, which sends it as a
    // header.
    TWebRequest R;
    R.Method = "POST";
    R.FormParams = Body;
    return Call(Document, R);
  }
  static std::string Call(const char* Document, TWebRequest& R) {
    TWebReply Reply;
    const TWebHandler H = WebEndpointHandler(Document);
    if (!H) return "(no handler)";
    // Gives back the session attached to the request, using a destructor so that it also happens
    // when the handler throws, as it does for the body "[1]" below. It must be declared before the
    // handler is called.
    struct TRelease {
      TWebRequest& R;
      ~TRelease() { TWebSessionList::Release(R.Session); }
    } Release{R};
    H(R, Reply);
    return Reply.ContentText;
  }
  // "profiles.json" with the header token and the query parameters.
  static std::string Page(const std::vector<std::string>& Query, const char* Token = "tok") {
    TWebRequest R;
    R.Method = "GET";
    R.Headers.push_back({"token", Token});
    // Each entry is a whole "name=value" text, such as "recordstartindex=10".
    for (const std::string& Q : Query)
      R.Params.push_back(UTF8Decode(Q));
    return Call("profiles.json", R);
  }
  // Joins the names of the rows in reply order, each followed by a comma, so two rows give
  // "P01,P02,". A name ends at the next quote, so this suits only names without an escaped quote.
  static std::string RowNames(const std::string& J) {
    std::string R;
    for (size_t At = J.find("\"Name\":\""); At != std::string::npos;
         At = J.find("\"Name\":\"", At + 1)) {
      // 8 is the length of the search text "Name":" with its quotes and colon, so From is the
      // first character of the name.
      const size_t From = At + 8;
      R += J.substr(From, J.find('"', From) - From) + ",";
    }
    return R;
  }
  void (*SavedAlert)(const UnicodeString&) = nullptr;
  tProgramSettings SavedSettings;
};

} // namespace

// The steps build on each other: the window set by one request is what a later request without
// indexes gets. A new session starts with the first 20 rows.
TEST_F(WebProfileListTest, PagesOfTheListAndTheWindowTheSessionKeeps) {
  EXPECT_EQ(Page({}), "[{\"Rows\":[]},{\"TotalRows\":\"0\"}]");
  for (int i = 1; i <= 25; ++i)
    Store(Numbered(i));
  std::string Want;
  for (int i = 1; i <= 20; ++i)
    Want += UTF8Encode(Numbered(i)) + ",";
  const std::string First = Page({});
  EXPECT_EQ(RowNames(First), Want);
  // Row ids count from 0 within the page, so the twentieth row has id 19.
  EXPECT_NE(First.find("{\"id\":\"19\",\"Name\":\"P20\""), std::string::npos);
  EXPECT_NE(First.find("{\"TotalRows\":\"25\"}]"), std::string::npos);

  // Both indexes count from 0 and are inclusive: 10 to 19 gives ten rows, P11 to P20. Their ids
  // start again at 0.
  const std::string Second = Page({"recordstartindex=10", "recordendindex=19"});
  EXPECT_EQ(RowNames(Second), "P11,P12,P13,P14,P15,P16,P17,P18,P19,P20,");
  EXPECT_NE(Second.find("[{\"Rows\":[{\"id\":\"0\",\"Name\":\"P11\""), std::string::npos);
  EXPECT_NE(Second.find("{\"id\":\"9\",\"Name\":\"P20\""), std::string::npos);
  // Without indexes, or with ones out of range, the window stays.
  EXPECT_EQ(Page({}), Second);
  // A negative start is refused even though the end is usable.
  EXPECT_EQ(Page({"recordstartindex=-1", "recordendindex=5"}), Second);
  // Here the end lies before the start. An end of 0 is fine by itself, as the 0 to 0 page in the
  // next test shows.
  EXPECT_EQ(Page({"recordstartindex=3", "recordendindex=0"}), Second);
  // A start that is no number counts as 0 and does not void the request, so 0 to 2 gives three
  // rows.
  EXPECT_EQ(RowNames(Page({"recordstartindex=x", "recordendindex=2"})), "P01,P02,P03,");

  // An unknown token still gets a well-formed grid reply, whose single row carries the message in
  // its name column.
  EXPECT_EQ(Page({}, "other"), "[{\"Rows\":[{\"id\":\"1\",\"Name\":\"Session Expired, Please "
                               "Reload Page\"}]},{\"TotalRows\":\"1\"}]");
}

// The reply is compared as one exact text, so a changed key order, a missing escape or a boolean
// written without quotes fails the test.
TEST_F(WebProfileListTest, ARowIsValidJsonInTheKeyOrderOfTheGrid) {
  const UnicodeString Name = u"Say \"hi\" \\ there";
  Store(Name, [](tSyncProfileBase& P) { P.Disabled = true; });
  const std::string Left = Tmp.File("left") + "/", Right = Tmp.File("right") + "/";
  // Builds the expected form of a path, with each slash written as \/ in the JSON. After a
  // replacement the slash sits at At + 1, so the search resumes at At + 2; starting earlier would
  // find the same slash forever.
  auto Slashes = [](std::string S) {
    for (size_t At = S.find('/'); At != std::string::npos; At = S.find('/', At + 2))
      S.replace(At, 1, "\\/");
    return S;
  };
  // Never run, no schedule: no day texts.
  EXPECT_EQ(Page({"recordstartindex=0", "recordendindex=0"}),
            "[{\"Rows\":[{\"id\":\"0\",\"Name\":\"Say \\\"hi\\\" \\\\ there\",\"RightPath\":\"" +
                Slashes(Right) + "\",\"LeftPath\":\"" + Slashes(Left) +
                "\",\"Progress\":\"\",\"isDisabled\":\"true\",\"LastRun\":\"\",\"NextRun\":\"\"}]},"
                "{\"TotalRows\":\"1\"}]");
}

TEST_F(WebProfileListTest, EnableDisableStoresTheFlagAndOnlyExactTrueEnables) {
  Store(u"Job");
  // EnableIt is inserted as raw JSON, so both the bare true and the text "true" are tried. The
  // expected flag flips from case to case, so a reply given without a write shows up in the
  // profile read back.
  const struct {
    const char* EnableIt;
    const char* Reply;
    bool Disabled;
  } Cases[] = {{"\"True\"", "Disabled", true},
               {"true", "Enabled", false},
               {"\"false\"", "Disabled", true},
               {"\"true\"", "Enabled", false}};
  for (const auto& C : Cases) {
    EXPECT_EQ(Post("post_enabledisableprofile.php",
                   std::string("{\"ProfileName\":\"Job\",\"token\":\"tok\",\"EnableIt\":") +
                       C.EnableIt + "}"),
              C.Reply)
        << C.EnableIt;
    tSyncProfileBase P;
    ASSERT_TRUE(ReadBack(u"Job", P));
    EXPECT_EQ(P.Disabled, C.Disabled) << C.EnableIt;
    // Another field is checked too, because storing the flag must not lose the rest of the
    // profile.
    EXPECT_EQ(P.StoredLeftPath, UTF8Decode(Tmp.File("left") + "/"));
  }
  EXPECT_EQ(Post("post_enabledisableprofile.php",
                 "{\"ProfileName\":\"Gone\",\"token\":\"tok\",\"EnableIt\":\"true\"}"),
            "Profile \"Gone\" Not loaded");
  // Switching an unknown profile must not create it.
  EXPECT_FALSE(Stored(u"Gone"));
  EXPECT_EQ(Post("post_enabledisableprofile.php",
                 "{\"ProfileName\":\"Job\",\"token\":\"bad\",\"EnableIt\":\"false\"}"),
            "Session Expired");
  tSyncProfileBase P;
  ASSERT_TRUE(ReadBack(u"Job", P));
  EXPECT_FALSE(P.Disabled);
  // The inner catch checks the message and throws again, since EXPECT_THROW sees only the type and
  // needs the exception to reach it. The body is valid JSON but an array, so reading its first
  // field fails.
  EXPECT_THROW(
      {
        try {
          Post("post_enabledisableprofile.php", "[1]");
        } catch (const Exception& E) {
          EXPECT_EQ(E.Message(), u"JSON could not be parsed, error accessing field ProfileName");
          throw;
        }
      },
      Exception);
}

// Both replies are collected first and the global flag is cleared before any check, so an ASSERT
// that leaves the test early cannot leave it set for later tests.
TEST_F(WebProfileListTest, NothingIsAnsweredAsSavedWhileTheConfigurationIsReadOnly) {
  Store(u"Job");
  ConfigurationReadOnly = true;
  const std::string Disable =
      Post("post_enabledisableprofile.php",
           "{\"ProfileName\":\"Job\",\"token\":\"tok\",\"EnableIt\":\"false\"}");
  const std::string Rename =
      Post("post_rename_profile.php",
           "{\"OldProfileName\":\"Job\",\"NewProfileName\":\"New\",\"token\":\"tok\"}");
  ConfigurationReadOnly = false;
  EXPECT_EQ(Disable, "ERROR: the configuration is read-only: \"Job\" was not saved");
  // The message names the profile that was to be written, here the new name.
  EXPECT_EQ(Rename, "ERROR: the configuration is read-only: \"New\" was not saved");
  tSyncProfileBase P;
  ASSERT_TRUE(ReadBack(u"Job", P));
  EXPECT_FALSE(P.Disabled);
  EXPECT_FALSE(Stored(u"New"));
}

// The refused requests come first, while the profile still exists, so its presence afterwards
// proves that they removed nothing. The second valid delete finds it gone.
TEST_F(WebProfileListTest, DeleteRemovesTheStoredProfile) {
  Store(u"Job");
  Store(u"Other");
  EXPECT_EQ(Post("post_deleteprofile.php", "{\"ProfileName\":\"Job\",\"token\":\"bad\"}"),
            "Session Expired");
  EXPECT_TRUE(Stored(u"Job"));
  EXPECT_EQ(Post("post_deleteprofile.php", "{\"ProfileName\":\"\",\"token\":\"tok\"}"),
            "Profile Name Missing");
  EXPECT_EQ(Post("post_deleteprofile.php", "{\"ProfileName\":\"Job\",\"token\":\"tok\"}"),
            "Deleted");
  EXPECT_FALSE(Stored(u"Job"));
  EXPECT_TRUE(Stored(u"Other"));
  EXPECT_EQ(Post("post_deleteprofile.php", "{\"ProfileName\":\"Job\",\"token\":\"tok\"}"),
            "Not Found");
}

TEST_F(WebProfileListTest, ARenameIsWholeOrRefused) {
  // RightToLeft marks this profile: it tells whether its contents reached the new name, and
  // whether "Taken" was overwritten.
  Store(u"Old", [](tSyncProfileBase& P) { P.RightToLeft = true; });
  Store(u"Taken");
  auto Rename = [](const std::string& From, const std::string& To, const char* Token = "tok") {
    return Post("post_rename_profile.php", "{\"OldProfileName\":\"" + From +
                                               "\",\"NewProfileName\":\"" + To + "\",\"token\":\"" +
                                               Token + "\"}");
  };
  EXPECT_EQ(Rename("Old", "New", "bad"), "Session Expired");
  EXPECT_EQ(Rename("Old", ""), "Profile Name is empty");
  EXPECT_EQ(Rename("Absent", "New"), "Profile \"Absent\" Not loaded");
  EXPECT_FALSE(Stored(u"New"));
  // A name in use is never overwritten.
  EXPECT_EQ(Rename("Old", "Taken"),
            "A profile named \"Taken\" exists already: \"Old\" was not renamed.");
  tSyncProfileBase T;
  ASSERT_TRUE(ReadBack(u"Taken", T));
  EXPECT_FALSE(T.RightToLeft);
  EXPECT_TRUE(Stored(u"Old"));

  EXPECT_EQ(Rename("Old", "New"), "OK");
  EXPECT_FALSE(Stored(u"Old"));
  tSyncProfileBase N;
  ASSERT_TRUE(ReadBack(u"New", N));
  EXPECT_TRUE(N.RightToLeft);
  EXPECT_EQ(N.StoredLeftPath, UTF8Decode(Tmp.File("left") + "/"));
  // Renaming to the same name succeeds instead of being refused as taken, and must not remove the
  // profile.
  EXPECT_EQ(Rename("New", "New"), "OK");
  EXPECT_TRUE(Stored(u"New"));
}

TEST_F(WebProfileListTest, ChangeLoginKeepsOnlyASaltedHash) {
  WriteSettingValue(u"Username", u"admin", u"WebServer");
  WriteSettingValue(u"Password", WebPasswordHash(u"first pass"), u"WebServer");
  auto Change = [](const std::string& OldLogin, const std::string& OldPass,
                   const std::string& NewLogin, const std::string& NewPass,
                   const char* Token = "tok") {
    return Post("post_changelogin.php", "{\"oldlogin\":\"" + OldLogin + "\",\"oldpassword\":\"" +
                                            OldPass + "\",\"token\":\"" + Token +
                                            "\",\"newlogin\":\"" + NewLogin +
                                            "\",\"newpassword\":\"" + NewPass + "\"}");
  };
  // The stored text is kept to show that refused changes write nothing. Even hashing the same
  // password again would give a different text.
  const UnicodeString Before = ReadSettingString(u"Password", u"WebServer");
  EXPECT_EQ(Change("admin", "first pass", "root", "x", "bad"), "INVALID SESSION");
  // The login name is compared with regard to case.
  EXPECT_EQ(Change("Admin", "first pass", "root", "x"),
            "The existing login details were not correct.");
  EXPECT_EQ(Change("admin", "wrong", "root", "x"), "The existing login details were not correct.");
  EXPECT_EQ(Change("admin", "first pass", "", "x"), "A field was empty.");
  EXPECT_EQ(Change("admin", "first pass", "root", ""), "A field was empty.");
  EXPECT_EQ(ReadSettingString(u"Username", u"WebServer"), u"admin");
  EXPECT_EQ(ReadSettingString(u"Password", u"WebServer"), Before);

  EXPECT_EQ(Change("admin", "first pass", "root", "second pass"), "OK");
  EXPECT_EQ(ReadSettingString(u"Username", u"WebServer"), u"root");
  const UnicodeString Stored = ReadSettingString(u"Password", u"WebServer");
  EXPECT_TRUE(WebPasswordMatches(Stored, u"second pass"));
  EXPECT_FALSE(WebPasswordMatches(Stored, u"first pass"));
  // Searches the text of the configuration itself, so the password would be found under any key.
  EXPECT_EQ(IniText().find("second pass"), std::string::npos);
  // Salted: the same password never gives the same text.
  EXPECT_NE(WebPasswordHash(u"second pass"), WebPasswordHash(u"second pass"));
  // A password kept in clear is no login.
  WriteSettingValue(u"Password", u"vurt", u"WebServer");
  // The password given equals the stored text, so a plain comparison would accept it; only a
  // stored hash can match.
  EXPECT_EQ(Change("root", "vurt", "a", "b"), "The existing login details were not correct.");
}

TEST_F(WebProfileListTest, PauseAndResumeGoToTheScheduler) {
  Store(u"Job");
  EXPECT_EQ(Post("post_pauseresumeprofile.php",
                 "{\"ProfileName\":\"Job\",\"token\":\"bad\",\"ResumeIt\":\"true\"}"),
            "Session Expired, please log in again");
  // No scheduler runs the profile here.
  EXPECT_EQ(Post("post_pauseresumeprofile.php",
                 "{\"ProfileName\":\"Job\",\"token\":\"tok\",\"ResumeIt\":\"true\"}"),
            "ERROR");
}

// The time of the last check is kept in the session, so the second page stays silent. Moving that
// time back by 1.5 days replaces the wait.
TEST_F(WebProfileListTest, UnlimitedLogsArePointedOutOnceADay) {
  ProgramSettings.Logging = 3;
  ProgramSettings.KeepMaxLogs = 0;
  Page({});
  Page({});
  // An ASSERT, because the next check reads the first element.
  ASSERT_EQ(Alerts.size(), 1u);
  EXPECT_EQ(UTF8Encode(Alerts[0]),
            "WARNING: your logging is not limited and will keep log files indefinitely. Please "
            "see the Program Settings, tab sheet Logs, to choose the setting \"Number of Log "
            "Files To Keep\" in order to limit the number of logs.");
  // A session a day later hears it again.
  WebSessions().CheckSession(u"tok", NowUniversal())->FLastLogFolderCheckUTC -= 1.5;
  TWebSessionList::Release(WebSessions().CheckSession(u"tok", NowUniversal()));
  Page({});
  EXPECT_EQ(Alerts.size(), 2u);
}

// Hundreds of profiles in one page and a page past the end. The time of a
// thousand is the web GUI benchmark's (bench/bench_WebPolling).
TEST_F(WebProfileListTest, HundredsOfProfilesInOnePageAndAPagePastTheEnd) {
  {
    const TConfigWritesHeld Held;
    // Numbers from 10000 to 10299 all have five digits, so sorting by text and by number gives the
    // same order.
    for (int i = 0; i < 300; ++i)
      Store(UTF8Decode("Profile " + std::to_string(10000 + i)));
  }
  const std::string J = Page({"recordstartindex=0", "recordendindex=999"});
  EXPECT_NE(J.find("{\"id\":\"299\",\"Name\":\"Profile 10299\""), std::string::npos);
  EXPECT_NE(J.find("{\"TotalRows\":\"300\"}]"), std::string::npos);
  // The end index of 999 is cut to the rows that exist: ids run from 0 to 299.
  EXPECT_EQ(J.find("\"id\":\"300\""), std::string::npos);
  // The window starts inside the list and ends beyond it, which leaves the last ten rows, 290 to
  // 299.
  EXPECT_EQ(RowNames(Page({"recordstartindex=290", "recordendindex=1200"})),
            "Profile 10290,Profile 10291,Profile 10292,Profile 10293,Profile 10294,Profile "
            "10295,Profile 10296,Profile 10297,Profile 10298,Profile 10299,");
}
