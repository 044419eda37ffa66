// The editor's save over profiles of a real configuration: forms posted as
// the browser posts them (the editor's reply with some keys changed), read
// back from the store and through the program's SHOW.
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <thread>
#include <sstream>

#include "DateUtils.h"
#include "QVJSON.h"
#include "SyncProfileRunClass.h"
#include "WebEditorReplies.h"
#include "WebEndpoints.h"
#include "WebHostTestSupport.h"
#include "WebJson.h"
#include "WebRequest.h"
#include "WebSession.h"

namespace webprofilesavetest {

class WebProfileSave : public WebHostTest {
protected:
  void SetUp() override {
    WebHostTest::SetUp();
    RegisterEditorEndpoints();
    Session = WebSessions().NewSession(u"save-token", NowUniversal());
    TWebSessionList::Release(Session);
    mkdir(Tmp.File("left").c_str(), 0700);
    mkdir(Tmp.File("right").c_str(), 0700);
  }
  void TearDown() override {
    WebSessions().Clear();
    WebHostTest::TearDown();
  }
  // The editor's keys of a stored profile, as "single_profile.php" gives them.
  static std::unique_ptr<TJSONObject> Opened(const char* Name, const char* Token = "save-token") {
    TWebRequest R;
    R.Params = {u"qry={\"ProfileName\":\"" + UTF8Decode(Name) + u"\",\"token\":\"" +
                UTF8Decode(Token) + u"\"}"};
    const AnsiString Text = CallEndpoint("single_profile.php", R).ContentText;
    std::unique_ptr<TJSONValue> V(TJSONObject::ParseJSONValue(UTF8Decode(Text)));
    auto* A = dynamic_cast<TJSONArray*>(V.get());
    EXPECT_TRUE(A && A->Count() == 1) << Text.substr(0, 300);
    if (!A || A->Count() != 1) return std::make_unique<TJSONObject>();
    return std::unique_ptr<TJSONObject>(static_cast<TJSONObject*>(A->Get(0)->Clone()));
  }
  static void Set(TJSONObject& O, const char* Key, const UnicodeString& Value) {
    delete O.RemovePair(UTF8Decode(Key));
    O.AddPair(UTF8Decode(Key), Value);
  }
  // The form posted with the control keys; the reply's text (or the raised
  // message after "raised: ").
  static std::string Save(TJSONObject& O, const char* Action, const char* Name,
                          const char* Original,
                          const UnicodeString& Form = u"orbapp_profile_editor_form") {
    Set(O, "Action", UTF8Decode(Action));
    Set(O, "ProfileName", UTF8Decode(Name));
    Set(O, "OriginalProfileName", UTF8Decode(Original));
    Set(O, "FormName", Form);
    if (!O.Get(u"token")) Set(O, "token", u"save-token");
    TWebRequest R;
    R.Method = "POST";
    R.FormParams = UTF8Encode(O.ToString());
    try {
      const TWebReply Reply = CallEndpoint("post_profilesettings.php", R);
      EXPECT_EQ(Reply.ContentType, "text/plain");
      return Reply.ContentText;
    } catch (const Exception& E) {
      return "raised: " + UTF8Encode(E.Message());
    }
  }
  TSession* Session = nullptr;
  std::string Folder(const char* Sub) { return Tmp.File(Sub) + "/"; }
  TAppRun Program(std::vector<std::string> Args) {
    Args.push_back("/INI=" + Tmp.File("cfg.ini"));
    mkdir(Tmp.File("home").c_str(), 0700);
    return RunApp(Args, Tmp.File("home"), Tmp.path());
  }
  static std::string StoredText(const char* Name) {
    tSyncProfileBase P;
    if (!ReadBack(UTF8Decode(Name), P)) return "<not stored>";
    return P.OptionsString(false);
  }
};

TEST_F(WebProfileSave, ANewProfileFromAPostedFormIsStoredAsTheProgramShowsIt) {
  TJSONObject O;
  Set(O, "LeftPathDisplay", UTF8Decode(Folder("left")));
  Set(O, "RightPathDisplay", UTF8Decode(Folder("right")));
  Set(O, "LTR", u"true");
  Set(O, "RTL", u"true");
  EXPECT_EQ(Save(O, "Insert", "Fresh", ""), "Inserted");
  tSyncProfileBase P;
  ASSERT_TRUE(ReadBack(u"Fresh", P));
  EXPECT_EQ(UTF8Encode(P.StoredLeftPath), Folder("left"));
  EXPECT_TRUE(P.LeftToRight && P.RightToLeft);
  const TAppRun Shown = Program({"SHOW", "Fresh"});
  EXPECT_EQ(Shown.Exit, 0) << Shown.Output;
  for (const std::string& Row :
       {"RightPath=" + Tmp.File("right") + "\n", std::string("RightToLeft=Yes")})
    EXPECT_NE(Shown.Output.find(Row), std::string::npos) << Row << " in " << Shown.Output;

  // An insert never overwrites a stored profile of that name.
  Set(O, "RTL", u"false");
  EXPECT_EQ(Save(O, "Insert", "Fresh", ""),
            "A profile named \"Fresh\" exists already: it was not overwritten.");
  ASSERT_TRUE(ReadBack(u"Fresh", P));
  EXPECT_TRUE(P.RightToLeft);

  // Without a display path nothing is stored; without an action nothing at
  // all happens, and a post without a live session stores nothing.
  TJSONObject Bare;
  Set(Bare, "LeftPathDisplay", UTF8Decode(Folder("left")));
  EXPECT_EQ(Save(Bare, "Insert", "Bare", ""), "raised: RightPathDisplay param is empty");
  EXPECT_EQ(Save(Bare, "", "Bare", ""), "Inserted");
  EXPECT_EQ(Save(Bare, "edit", "Bare", ""), "raised: Unknown profile action for saving:edit");
  Set(O, "token", u"stale");
  EXPECT_EQ(Save(O, "Insert", "Other", ""), "Session Expired, please log in again");
  EXPECT_FALSE(Stored(u"Bare"));
  EXPECT_FALSE(Stored(u"Other"));
}

TEST_F(WebProfileSave, AnInsertStartsFromTheDefaultsAddGives) {
  TJSONObject O;
  Set(O, "LeftPathDisplay", UTF8Decode(Folder("left")));
  Set(O, "RightPathDisplay", UTF8Decode(Folder("right")));
  Set(O, "LTR", u"true");
  ASSERT_EQ(Save(O, "Insert", "WebMade", ""), "Inserted");
  const TAppRun Added = Program({"ADD", "/NEWNAME=CliMade", "/LEFT=" + Folder("left"),
                                 "/RIGHT=" + Folder("right"), "LeftToRight=Yes"});
  ASSERT_EQ(Added.Exit, 0) << Added.Output;
  // SHOW lists the settings that are not the defaults: the same ones.
  auto Settings = [&](const char* Name) {
    const TAppRun Shown = Program({"SHOW", Name});
    EXPECT_EQ(Shown.Exit, 0) << Shown.Output;
    std::string Rows;
    std::istringstream In(Shown.Output);
    for (std::string L; std::getline(In, L);)
      if (L.find('=') != std::string::npos && !L.starts_with("LastModified=") &&
          L.find(Name) == std::string::npos)
        Rows += L + "\n";
    return Rows;
  };
  const std::string Web = Settings("WebMade");
  EXPECT_NE(Web.find("LeftToRight=Yes"), std::string::npos) << Web;
  EXPECT_EQ(Web, Settings("CliMade"));
}

TEST_F(WebProfileSave, AnEditIsStoredAndAStaleStampIsRefusedLeavingTheOtherChange) {
  Store(u"Alpha");
  auto O = Opened("Alpha");
  auto Late = Opened("Alpha");
  ASSERT_NE(O->Get(u"ProfileStamp"), nullptr);
  Set(*O, "RTL", u"true");
  EXPECT_EQ(Save(*O, "Edit", "Alpha", "Alpha"), "Edited");
  tSyncProfileBase P;
  ASSERT_TRUE(ReadBack(u"Alpha", P));
  EXPECT_TRUE(P.RightToLeft);
  EXPECT_EQ(UTF8Encode(P.StoredLeftPath), Folder("left"));

  // The second editor opened it before that save: its post is refused.
  const std::string Before = StoredText("Alpha");
  Set(*Late, "CaseSensitive", u"true");
  EXPECT_EQ(Save(*Late, "Edit", "Alpha", "Alpha"),
            "The profile \"Alpha\" was changed since the editor opened it: it was not saved. "
            "Open it again to edit it.");
  EXPECT_EQ(StoredText("Alpha"), Before);
  // Also without any stamp.
  auto NoStamp = Opened("Alpha");
  delete NoStamp->RemovePair(u"ProfileStamp");
  EXPECT_NE(Save(*NoStamp, "Edit", "Alpha", "Alpha"), "Edited");
  EXPECT_EQ(StoredText("Alpha"), Before);
  EXPECT_EQ(Save(*Opened("Alpha"), "Edit", "Alpha", "Alpha"), "Edited");

  EXPECT_EQ(Save(*O, "Edit", "Gone", "Gone"), "Profile \"Gone\" Not loaded");
  EXPECT_FALSE(Stored(u"Gone"));
}

// A file-age filter's range is worked out from the clock at each load: a
// save seconds after the editor opened the profile is still its edit, and
// a change by another editor meanwhile is still refused.
TEST_F(WebProfileSave, AProfileWithAFileAgeFilterIsSavedSecondsAfterItWasOpened) {
  Store(u"Aged", [](tSyncProfileBase& P) {
    P.FilterTimestamps = true;
    P.FromDaysOld = 3;
  });
  auto O = Opened("Aged");
  auto Late = Opened("Aged");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  Set(*O, "RTL", u"true");
  ASSERT_EQ(Save(*O, "Edit", "Aged", "Aged"), "Edited");
  tSyncProfileBase P;
  ASSERT_TRUE(ReadBack(u"Aged", P));
  EXPECT_TRUE(P.RightToLeft);
  EXPECT_TRUE(P.FilterTimestamps);
  EXPECT_EQ(P.FromDaysOld, 3);
  Set(*Late, "CaseSensitive", u"true");
  EXPECT_NE(Save(*Late, "Edit", "Aged", "Aged"), "Edited");
}

TEST_F(WebProfileSave, AnOutOfRangeValueIsRefusedWithAddsMessageAndNothingStored) {
  Store(u"Alpha");
  const std::string Before = StoredText("Alpha");
  auto O = Opened("Alpha");
  Set(*O, "RTL", u"true");
  Set(*O, "Job_ScanningThreads", u"300");
  const std::string Said = Save(*O, "Edit", "Alpha", "Alpha");
  ASSERT_EQ(Said.rfind("raised: ", 0), 0u) << Said;
  const TAppRun Added = Program({"ADD", "/NEWNAME=Beta", "/LEFT=" + Folder("left"),
                                 "/RIGHT=" + Folder("right"), "ScanningThreads=300"});
  EXPECT_NE(Added.Exit, 0);
  EXPECT_NE(Added.Output.find(Said.substr(8)), std::string::npos)
      << "the save said: " << Said << "\nADD said: " << Added.Output;
  EXPECT_EQ(StoredText("Alpha"), Before);
}

TEST_F(WebProfileSave, AnEditUnderANewNameIsAWholeRenameOrRefused) {
  Store(u"Alpha");
  Store(u"Gamma");
  const std::string GammaBefore = StoredText("Gamma");
  auto O = Opened("Alpha");
  Set(*O, "RTL", u"true");
  EXPECT_EQ(Save(*O, "Edit", "Gamma", "Alpha"),
            "A profile named \"Gamma\" exists already: \"Alpha\" was not saved.");
  EXPECT_EQ(StoredText("Gamma"), GammaBefore);
  tSyncProfileBase P;
  ASSERT_TRUE(ReadBack(u"Alpha", P));
  EXPECT_FALSE(P.RightToLeft);

  EXPECT_EQ(Save(*O, "Edit", "Beta", "Alpha"), "Edited");
  EXPECT_FALSE(Stored(u"Alpha"));
  ASSERT_TRUE(ReadBack(u"Beta", P));
  EXPECT_TRUE(P.RightToLeft);
}

TEST_F(WebProfileSave, APostedPasswordMarkerKeepsTheStoredPassword) {
  const UnicodeString Url = u"ftp://anna+.}#:${-Pa55word{.:CRED:.}files.example.org/in/box";
  Store(u"Alpha", [&](tSyncProfileBase& P) {
    P.StoredRightPath = Url;
    P.RightFTPSettings.FTPMethod = 1;
  });
  auto O = Opened("Alpha");
  const std::string Text = UTF8Encode(O->ToString());
  EXPECT_EQ(Text.find("Pa55word"), std::string::npos);
  // The folder edited through the display path, the login carried over.
  Set(*O, "RightPathDisplay", u"ftp://files.example.org/out");
  EXPECT_EQ(Save(*O, "Edit", "Alpha", "Alpha"), "Edited");
  tSyncProfileBase P;
  ASSERT_TRUE(ReadBack(u"Alpha", P));
  EXPECT_EQ(UTF8Encode(P.StoredRightPath),
            "ftp://anna+.}#:${-Pa55word{.:CRED:.}files.example.org/out");
  // The marker never reaches another server.
  O = Opened("Alpha");
  Set(*O, "RightPathDisplay", u"ftp://elsewhere.example.org/out");
  EXPECT_EQ(Save(*O, "Edit", "Alpha", "Alpha"), "Edited");
  ASSERT_TRUE(ReadBack(u"Alpha", P));
  EXPECT_EQ(UTF8Encode(P.StoredRightPath), "ftp://anna+.}#:${-{.:CRED:.}elsewhere.example.org/out");
}

TEST_F(WebProfileSave, ABrowseKeepsTheFormInTheSessionAndStoresNothing) {
  Store(u"Alpha");
  TJSONObject Editor;
  Set(Editor, "LeftPathDisplay", u"ftp://files.example.org/in");
  Set(Editor, "RTL", u"true");
  EXPECT_EQ(Save(Editor, "Browse", "Alpha", "Alpha"), "Inserted");
  const auto First = Session->FBrowseDummyProfile;
  ASSERT_NE(First, nullptr);
  EXPECT_TRUE(First->RightToLeft);
  // Without a login the display path is stored as it is.
  EXPECT_EQ(UTF8Encode(First->StoredLeftPath), "ftp://files.example.org/in");
  EXPECT_EQ(UTF8Encode(First->StoredRightPath), "");

  // A protocol dialog opened from the editor adds to the same profile.
  TJSONObject Dialog;
  Set(Dialog, "internet_protocol_SSH_port_number", u"2222");
  EXPECT_EQ(Save(Dialog, "Browse", "Alpha", "Alpha", u"internet_settings_LEFT_SSH"), "Inserted");
  EXPECT_EQ(Session->FBrowseDummyProfile, First);
  EXPECT_EQ(First->LeftFTPSettings.FTPPort, 2222);
  EXPECT_TRUE(First->RightToLeft);
  // The editor again starts from the stored profile.
  TJSONObject Again;
  EXPECT_EQ(Save(Again, "Browse", "Alpha", "Alpha"), "Inserted");
  ASSERT_NE(Session->FBrowseDummyProfile, nullptr);
  EXPECT_NE(Session->FBrowseDummyProfile, First);
  EXPECT_FALSE(Session->FBrowseDummyProfile->RightToLeft);

  tSyncProfileBase P;
  ASSERT_TRUE(ReadBack(u"Alpha", P));
  EXPECT_FALSE(P.RightToLeft);
  EXPECT_EQ(UTF8Encode(P.StoredLeftPath), Folder("left"));
}

// The test's instant: local 2031-05-14 10:00.
TDateTime TestNowUTC() {
  return LocalToUniversal(EncodeDateTime(2031, 5, 14, 10, 0, 0, 0));
}

// A schedule set in the editor with its start fields as they came: the
// first run is the first the schedule allows from now; a start typed in is
// taken as it is, and an untouched save keeps the stored next run.
TEST_F(WebProfileSave, AScheduleWithTheStartUntouchedFirstRunsWhenItAllowsFromNow) {
  WebNowUTC = TestNowUTC;
  struct TClockBack {
    ~TClockBack() { WebNowUTC = NowUniversal; }
  } ClockBack;
  TSession* S = WebSessions().NewSession(u"clock-token", TestNowUTC());
  TWebSessionList::Release(S);
  const auto Local = [](int Mon, int D, int H, int M) {
    return EncodeDateTime(2031, Mon, D, H, M, 0, 0);
  };
  struct TCase {
    const char* Name;
    bool Stored;                // an edit of a stored unscheduled profile, else an insert
    const char* Mode;           // the run mode posted
    int H, M;                   // the time of day typed in
    int ChosenMonth, ChosenDay; // the start day typed in; 0 = untouched
    TDateTime Next;
  };
  const TCase Cases[] = {
      {"DailyLater", false, "Run_Every_Day_Radio_Mode", 14, 0, 0, 0, Local(5, 14, 14, 0)},
      {"DailyEarlier", false, "Run_Every_Day_Radio_Mode", 8, 0, 0, 0, Local(5, 15, 8, 0)},
      {"StoredDaily", true, "Run_Every_Day_Radio_Mode", 14, 0, 0, 0, Local(5, 14, 14, 0)},
      {"ChosenStart", false, "Repeat_after_Radio_Mode", 7, 45, 6, 1, Local(6, 1, 7, 45)},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    if (C.Stored) Store(UTF8Decode(C.Name), [](tSyncProfileBase& P) { P.NextDateTime = 40000.5; });
    auto O = Opened(C.Stored ? C.Name : "", "clock-token");
    Set(*O, "token", u"clock-token");
    Set(*O, "LeftPathDisplay", UTF8Decode(Folder("left")));
    Set(*O, "RightPathDisplay", UTF8Decode(Folder("right")));
    Set(*O, "ScheduleThisProfile", u"true");
    Set(*O, "RunModeRadiogroupWidget", UTF8Decode(C.Mode));
    const UnicodeString Time = UTF8Decode(BrowserUtcText(C.H, C.M));
    Set(*O,
        C.Mode == std::string("Run_Every_Day_Radio_Mode") ? "Run_Every_Day_Time_Input"
                                                          : "NextRunTime_Input",
        Time);
    if (C.ChosenDay)
      Set(*O, "NextRunDay_Input",
          UTF8Decode(BrowserUtcText(0, 0, 2031, C.ChosenMonth, C.ChosenDay)));
    ASSERT_EQ(Save(*O, C.Stored ? "Edit" : "Insert", C.Name, C.Stored ? C.Name : ""),
              C.Stored ? "Edited" : "Inserted");
    tSyncProfileBase P;
    ASSERT_TRUE(ReadBack(UTF8Decode(C.Name), P));
    EXPECT_EQ(UTF8Encode(DateTimeToStr(P.NextDateTime)), UTF8Encode(DateTimeToStr(C.Next)));
  }
  // Saved again untouched, a repeating schedule keeps its next run.
  Store(u"Repeating", [](tSyncProfileBase& P) {
    P.ScheduledNormally = P.RepeatAfter = true;
    P.Days = 0;
    P.Hours = 5;
    P.NextDateTime = EncodeDateTime(2031, 5, 20, 9, 13, 0, 0);
  });
  auto O = Opened("Repeating", "clock-token");
  Set(*O, "token", u"clock-token");
  ASSERT_EQ(Save(*O, "Edit", "Repeating", "Repeating"), "Edited");
  tSyncProfileBase P;
  ASSERT_TRUE(ReadBack(u"Repeating", P));
  EXPECT_EQ(UTF8Encode(DateTimeToStr(P.NextDateTime)),
            UTF8Encode(DateTimeToStr(EncodeDateTime(2031, 5, 20, 9, 13, 0, 0))));
}

} // namespace webprofilesavetest
