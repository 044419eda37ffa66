// The host operations: the record that crosses to a module, the rows of the
// profile list over stored profiles, the pages of concurrent callers, the
// profile and scheduler operations without a scheduler, and the outside
// module found, used, refused or incomplete.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <thread>
#include <vector>

#include "AppVerbs.h"
#include "OrbWebServ.h"
#include "QVAnsiStringUtils.h"
#include "QVUtilsSettings.h"
#include "SyncAppBase.h"
#include "SyncFileStuffTexts.h"
#include "SyncScheduler.h"
#include "SyncWebStatus.h"
#include "WebHostTestSupport.h"
#include "peers/ServerFixture.h"

namespace {

UnicodeString Text(const char16_t* P) {
  return P ? UnicodeString(P) : UnicodeString(u"(null)");
}

std::vector<UnicodeString> Names(const TProfileListArray* A) {
  std::vector<UnicodeString> R;
  for (int32_t i = 0; A && i < A->Count; ++i)
    R.push_back(A->Rows[i].ProfileName);
  return R;
}

} // namespace

TEST(WebModuleRecord, ProfileListRecLayoutIsPinned) {
  // 8 texts of 8 bytes, 6 flags of one byte, the arrow, 9 owners: 150 bytes.
  struct TField {
    size_t Offset, Want;
  } Fields[] = {
      {offsetof(TProfileListRec, ProfileName), 0},
      {offsetof(TProfileListRec, GroupName), 8},
      {offsetof(TProfileListRec, ProfileNameInGroup), 16},
      {offsetof(TProfileListRec, LastRun), 24},
      {offsetof(TProfileListRec, NextRun), 32},
      {offsetof(TProfileListRec, LastResultOrProgress), 40},
      {offsetof(TProfileListRec, LeftPath), 48},
      {offsetof(TProfileListRec, RightPath), 56},
      {offsetof(TProfileListRec, LeftToRight), 64},
      {offsetof(TProfileListRec, RightToLeft), 65},
      {offsetof(TProfileListRec, ExactMirror), 66},
      {offsetof(TProfileListRec, MoveFilesMode), 67},
      {offsetof(TProfileListRec, isRunning), 68},
      {offsetof(TProfileListRec, isDisabled), 69},
      {offsetof(TProfileListRec, CopyingDirectionSimpleTextArrow), 70},
      {offsetof(TProfileListRec, internalProfileName), 78},
      {offsetof(TProfileListRec, internalGroupName), 86},
      {offsetof(TProfileListRec, internalProfileNameInGroup), 94},
      {offsetof(TProfileListRec, internalLastRun), 102},
      {offsetof(TProfileListRec, internalNextRun), 110},
      {offsetof(TProfileListRec, internalLastResultOrProgress), 118},
      {offsetof(TProfileListRec, internalLeftPath), 126},
      {offsetof(TProfileListRec, internalRightPath), 134},
      {offsetof(TProfileListRec, internalCopyingDirectionSimpleTextArrow), 142},
  };
  for (const TField& F : Fields)
    EXPECT_EQ(F.Offset, F.Want);
  EXPECT_EQ(sizeof(TProfileListRec), 150u);
  EXPECT_EQ(QV_WEB_SETTINGS_IMAGE_SIZE, 476);
}

TEST(WebRowTexts, GroupNamesAndDirectionArrows) {
  const struct {
    const char16_t* Name;
    const char16_t* Group;
  } Groups[] = {{u"Backup", u"Backup"},
                {u"Photos Daily", u""},
                {u"Trailing ", u"Trailing"},
                {u" Leading", u""},
                {u"", u""}};
  for (const auto& G : Groups)
    EXPECT_EQ(ProfileGroupName(G.Name), G.Group) << UTF8Encode(G.Name);
  const struct {
    bool L2R, R2L, Mirror, Move;
    const char16_t* Arrow;
  } Arrows[] = {{true, true, true, true, u"<>"},    {true, false, true, true, u">>"},
                {true, false, false, true, u"|->"}, {true, false, false, false, u">"},
                {false, true, true, false, u"<<"},  {false, true, false, true, u"<-|"},
                {false, true, false, false, u"<"},  {false, false, true, true, u""}};
  for (const auto& A : Arrows)
    EXPECT_EQ(DirectionArrow(A.L2R, A.R2L, A.Mirror, A.Move), A.Arrow);
}

TEST(WebRowTexts, AuthorisationLinksOnlyToHttpsOrLoopbackAndNothingElseBecomesHtml) {
  const UnicodeString Link = u"\">Click here to authorize Quorvanta with the Cloud Service.</A>";
  const struct {
    const char16_t* Text;
    UnicodeString Want;
  } Cases[] = {
      {u"12%\x01Visit Auth URL: https://auth.example/a?x=1&y=2",
       u"<A target=\"_blank\" HREF=\"https://auth.example/a?x=1&amp;y=2" + Link},
      {u"Visit Auth URL: http://127.0.0.1:53682/cb",
       u"<A target=\"_blank\" HREF=\"http://127.0.0.1:53682/cb" + Link},
      {u"Visit Auth URL: javascript:alert(1)", u"Visit Auth URL: javascript:alert(1)"},
      {u"Visit Auth URL: http://evil.example/", u"Visit Auth URL: http://evil.example/"},
      {u"Visit Auth URL: http://127.0.0.1.evil.example/",
       u"Visit Auth URL: http://127.0.0.1.evil.example/"},
      {u"Visit Auth URL: https://a.example/\"onclick=\"x",
       u"Visit Auth URL: https://a.example/&quot;onclick=&quot;x"},
      {u"Copied <b>1</b> of 'two' & more",
       u"Copied &lt;b&gt;1&lt;/b&gt; of &apos;two&apos; &amp; more"},
      {u"done\x01 OK", u" OK"},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(AuthorisationLink(C.Text), C.Want) << UTF8Encode(C.Text);
}

TEST_F(WebHostTest, RowsCarryTheStoredProfilesWithoutLogins) {
  Store(u"Mirror Job", [](tSyncProfileBase& P) { P.ExactMirrorDeletes = true; });
  Store(u"Moves", [](tSyncProfileBase& P) {
    P.MoveFilesMode = mmMoveNormal;
    P.Disabled = true;
  });
  Store(u"TwoWay", [](tSyncProfileBase& P) {
    P.RightToLeft = true;
    P.StoredRightPath = P.RightPath = u"ftp://alice:s3cret@127.0.0.1/backup/";
  });
  const TProfileListArray* A = WebServ.WholeProfileList(0);
  ASSERT_EQ(Names(A), (std::vector<UnicodeString>{u"Mirror Job", u"Moves", u"TwoWay"}));
  EXPECT_EQ(WebServ.ProfileCount(0), 3);
  const TProfileListRec& M = A->Rows[0];
  EXPECT_EQ(Text(M.CopyingDirectionSimpleTextArrow), u">>");
  EXPECT_EQ(Text(M.GroupName), u"");
  EXPECT_EQ(Text(M.ProfileNameInGroup), u"Mirror Job");
  EXPECT_EQ(Text(M.LeftPath), UTF8Decode(Tmp.File("left") + "/"));
  EXPECT_FALSE(M.isDisabled);
  EXPECT_FALSE(M.isRunning);
  EXPECT_EQ(Text(A->Rows[1].CopyingDirectionSimpleTextArrow), u"|->");
  EXPECT_TRUE(A->Rows[1].isDisabled);
  EXPECT_EQ(Text(A->Rows[1].GroupName), u"Moves");
  EXPECT_EQ(Text(A->Rows[2].CopyingDirectionSimpleTextArrow), u"<>");
  const UnicodeString Right = Text(A->Rows[2].RightPath);
  EXPECT_EQ(Right.find(u"s3cret"), UnicodeString::npos) << UTF8Encode(Right);
  EXPECT_EQ(Right.find(u"alice"), UnicodeString::npos) << UTF8Encode(Right);
  for (int32_t i = 0; i < A->Count; ++i) {
    const TProfileListRec& R = A->Rows[i];
    EXPECT_FALSE(R.LeftToRight || R.RightToLeft || R.ExactMirror || R.MoveFilesMode);
    EXPECT_EQ(R.internalProfileName != nullptr, true);
  }
}

TEST_F(WebHostTest, ConcurrentCallersEachKeepTheirOwnPageAndAnswers) {
  for (int i = 1; i <= 30; ++i)
    Store(Numbered(i));
  std::vector<UnicodeString> Want[2];
  for (int i = 1; i <= 10; ++i)
    Want[0].push_back(Numbered(i));
  for (int i = 11; i <= 20; ++i)
    Want[1].push_back(Numbered(i));
  std::atomic<int> Wrong{0};
  auto Caller = [&](int Which) {
    for (int Round = 0; Round < 15; ++Round) {
      const TProfileListArray* A = WebServ.ProfileListPage(0, Which * 10 + 1, Which * 10 + 10);
      const UnicodeString Absent = u"Absent " + IntToStr(int64_t(Which));
      tSyncProfileBase P;
      const char16_t* Answer = WebServ.LoadProfile(Absent.c_str(), &P, int32_t(sizeof(P)));
      // The page and the answer stay as they were while the other caller
      // gets its own.
      for (int Look = 0; Look < 20; ++Look) {
        if (Names(A) != Want[Which]) ++Wrong;
        if (Text(Answer) != u"Profile \"" + Absent + u"\" Not loaded") ++Wrong;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
  };
  std::thread T0(Caller, 0), T1(Caller, 1);
  T0.join();
  T1.join();
  EXPECT_EQ(Wrong.load(), 0);
}

TEST_F(WebHostTest, ProfileOperationsWithoutAScheduler) {
  Store(u"Job");
  tSyncProfileBase P;
  EXPECT_EQ(Text(WebServ.LoadProfile(u"Job", &P, int32_t(sizeof(P)) - 1)),
            u"Rec size must be " + IntToStr(int64_t(sizeof(P))) + u", not " +
                IntToStr(int64_t(sizeof(P)) - 1));
  EXPECT_TRUE(P.Name.empty());
  EXPECT_EQ(Text(WebServ.LoadProfile(u"Absent", &P, int32_t(sizeof(P)))),
            u"Profile \"Absent\" Not loaded");
  EXPECT_EQ(Text(WebServ.LoadProfile(u"Job", &P, int32_t(sizeof(P)))), u"OK");
  EXPECT_EQ(P.StoredLeftPath, UTF8Decode(Tmp.File("left") + "/"));
  P.Name.clear();
  EXPECT_EQ(Text(WebServ.SaveProfile(&P)), u"ERROR: Name missing");
  P.Name = u"Job Copy";
  EXPECT_EQ(Text(WebServ.SaveProfile(&P)), u"OK");
  EXPECT_TRUE(Stored(u"Job Copy"));
  EXPECT_EQ(Text(WebServ.FreeProfile(&P)), u"only for DLL");
  EXPECT_TRUE(WebServ.DeleteProfile(u"Job Copy"));
  EXPECT_FALSE(Stored(u"Job Copy"));
  EXPECT_FALSE(WebServ.DeleteProfile(u"Job Copy"));
  EXPECT_EQ(Text(WebServ.UnimplementedQuery()), u"NOT IMPLEMENTED");

  uint8_t Running = 7;
  EXPECT_EQ(Text(WebServ.SchedulerStatus(&Running)), u"Terminated");
  EXPECT_EQ(Running, 0);
  EXPECT_EQ(Text(WebServ.SchedulerCommand(u"start")), u"OK");
  EXPECT_EQ(Text(WebServ.SchedulerCommand(u"PAUSE:Job")), u"ERROR");
  EXPECT_EQ(Text(WebServ.SchedulerCommand(u"RESUME:Job")), u"ERROR");
  EXPECT_FALSE(WebServ.RunProfile(u"Job"));
  EXPECT_FALSE(WebServ.StopProfile(u"Job"));
  EXPECT_EQ(Text(WebServ.ProgressJson(u"Job")), u"");
  EXPECT_EQ(Text(WebServ.ProgressJson(u"")), u"");
}

// ---- the outside module ----

namespace {

// The text of GET Path from 127.0.0.1:Port.
std::string HttpGet(int Port, const std::string& Path) {
  const int S = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_port = htons(uint16_t(Port));
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval T{30, 0};
  setsockopt(S, SOL_SOCKET, SO_RCVTIMEO, &T, sizeof T);
  std::string R;
  if (connect(S, reinterpret_cast<sockaddr*>(&A), sizeof A) == 0) {
    const std::string Req = "GET " + Path + " HTTP/1.0\r\n\r\n";
    send(S, Req.data(), Req.size(), MSG_NOSIGNAL);
    char Buf[4096];
    for (ssize_t N; (N = recv(S, Buf, sizeof Buf, 0)) > 0;)
      R.append(Buf, size_t(N));
  }
  close(S);
  const size_t Body = R.find("\r\n\r\n");
  return Body == std::string::npos ? "(no answer)" : R.substr(Body + 4);
}

class WebModuleTest : public WebHostTest {
protected:
  void SetUp() override {
    WebHostTest::SetUp();
    Folder = Tmp.File("prog");
    std::filesystem::create_directories(Folder);
    chmod(Folder.c_str(), 0755);
    SetWebServProgramFile(UTF8Decode(Folder + "/QuorvantaCL"));
    // The internal server, when it serves, on a port of the test's own.
    InternalPort = peers::FreeLocalPort();
    WriteSettingValue(u"IP1", u"127.0.0.1", u"WebServer");
    WriteSettingValue(u"Port1", IntToStr(InternalPort), u"WebServer");
  }
  bool InternalServerStarted(const UnicodeString& Text) const {
    return Text.starts_with(u"Web server started with IP 127.0.0.1, port " +
                            IntToStr(InternalPort) + u",") &&
           InternalWebServer() != nullptr;
  }
  void TearDown() override {
    if (WebGuiStarted()) StopWebGui();
    SetWebServProgramFile(UnicodeString());
    WebHostTest::TearDown();
  }
  std::string PutModule(const char* From) {
    const std::string To = Folder + "/QuorvantaCLWebServ.so";
    std::filesystem::copy_file(From, To, std::filesystem::copy_options::overwrite_existing);
    chmod(To.c_str(), 0644);
    return To;
  }
  static int PortOf(const UnicodeString& StartText) {
    const std::string T = UTF8Encode(StartText);
    const size_t Colon = T.rfind(':');
    return Colon == std::string::npos ? 0 : std::atoi(T.c_str() + Colon + 1);
  }
  std::string Folder;
  int InternalPort = 0;
};

} // namespace

TEST_F(WebModuleTest, TheModuleBesideTheProgramServesThroughTheHostCallbacks) {
  EXPECT_EQ(WebServModulePath(), UTF8Decode(Folder + "/QuorvantaCLWebServ.so"));
  PutModule(QV_TEST_WEB_MODULE);
  Store(u"Alpha");
  Store(u"Beta", [](tSyncProfileBase& P) { P.RightToLeft = true; });
  const UnicodeString Started = StartWebGui(false);
  ASSERT_TRUE(WebServDllActive()) << UTF8Encode(WebServModuleRefusal());
  ASSERT_EQ(UTF8Encode(Started).rfind("Test module on 127.0.0.1:", 0), 0u) << UTF8Encode(Started);
  EXPECT_TRUE(WebGuiStarted());
  EXPECT_EQ(InternalWebServer(), nullptr);
  const int Port = PortOf(Started);
  EXPECT_EQ(
      HttpGet(Port, "/"),
      "<html><body><h1>Profiles: 2</h1><ul><li>Alpha ></li><li>Beta <></li></ul></body></html>");
  EXPECT_EQ(HttpGet(Port, "/page?2-2"), "Beta\n");

  // The image's size is this program's, checked before anything is read.
  const std::string Size = std::to_string(QV_WEB_PROFILE_IMAGE_SIZE);
  const std::string Less = std::to_string(QV_WEB_PROFILE_IMAGE_SIZE - 1);
  EXPECT_EQ(HttpGet(Port, "/load?" + Less + "-Alpha"),
            "load=Rec size must be " + Size + ", not " + Less + ";free=No profile to free");
  EXPECT_EQ(HttpGet(Port, "/load?" + Size + "-Alpha"), "load=OK;free=OK");
  EXPECT_EQ(HttpGet(Port, "/load?" + Size + "-Gamma"),
            "load=Profile \"Gamma\" Not loaded;free=No profile to free");
  // Freeing another image than the loaded one keeps the loaded profile.
  EXPECT_EQ(HttpGet(Port, "/freewrong?Beta"),
            "load=OK;wrong=Incorrect profile to free;right=OK;again=No profile to free");

  // A saved image is stored, and only an image the host filled is taken.
  EXPECT_EQ(HttpGet(Port, "/save?Beta"), "load=OK;save=OK;free=OK");
  tSyncProfileBase Back;
  ASSERT_TRUE(ReadBack(u"Beta", Back));
  EXPECT_TRUE(Back.RightToLeft);
  EXPECT_EQ(Back.StoredLeftPath, UTF8Decode(Tmp.File("left") + "/"));
  EXPECT_EQ(HttpGet(Port, "/save?"), "save=ERROR: the profile was not loaded");

  // The program settings: got, changed, set and stored; a short image is
  // refused.
  const tProgramSettings Saved = ProgramSettings;
  ProgramSettings.KeepMaxLogs = 50;
  EXPECT_EQ(HttpGet(Port, "/settings?7"), "get=1;was=50;set=1;short=0");
  EXPECT_EQ(ProgramSettings.KeepMaxLogs, 7);
  EXPECT_EQ(ReadSettingString(u"KeepMaxLogs", u"Main"), u"7");
  ProgramSettings = Saved;

  StopWebGui();
  EXPECT_FALSE(WebGuiStarted());
  EXPECT_FALSE(WebServDllActive());
  EXPECT_FALSE(WebServDllTried());
}

TEST_F(WebModuleTest, WithoutTheModuleOrItsCallbacksTheInternalServerServes) {
  // None beside the program: the internal server, and no second try; the
  // status page when the settings ask for it.
  WriteSettingValue(u"WebStatusServer", u"y", u"WebServer");
  WriteSettingValue(u"WebStatusPort", IntToStr(peers::FreeLocalPort()), u"WebServer");
  EXPECT_TRUE(InternalServerStarted(StartWebGui(false)));
  EXPECT_NE(WebStatusServer(), nullptr);
  StopWebStatusServer();
  WriteSettingValue(u"WebStatusServer", u"n", u"WebServer");
  EXPECT_TRUE(WebServDllTried());
  EXPECT_FALSE(WebServDllActive());
  EXPECT_EQ(WebServModuleRefusal(), u"");
  PutModule(QV_TEST_WEB_MODULE);
  EXPECT_EQ(StartWebGui(false), u"The Web Server is already running.");
  EXPECT_FALSE(WebServDllActive());
  StopWebGui();
  EXPECT_EQ(InternalWebServer(), nullptr);

  // A module without WEB_SetCallbacks is loaded, but the internal server
  // serves, and is the one stopped.
  PutModule(QV_TEST_WEB_MODULE_NO_CALLBACKS);
  EXPECT_TRUE(InternalServerStarted(StartWebGui(false)));
  EXPECT_TRUE(WebServDllTried());
  EXPECT_FALSE(WebServDllActive());
  EXPECT_EQ(WebServModuleRefusal(), u"");
  StopWebGui();
  EXPECT_EQ(InternalWebServer(), nullptr);
  EXPECT_FALSE(WebServDllTried());

  // The scheduler's start and end reach them through its hooks.
  InstallWebGuiStart();
  ASSERT_TRUE(StartWebGuiHook && StopWebGuiHook);
  StartWebGuiHook();
  EXPECT_TRUE(WebGuiStarted());
  StopWebGuiHook();
  EXPECT_FALSE(WebGuiStarted());
  EXPECT_EQ(InternalWebServer(), nullptr);
  StartWebGuiHook = nullptr;
  StopWebGuiHook = nullptr;
}

TEST_F(WebModuleTest, AModuleOthersMayChangeIsRefusedByName) {
  const struct {
    const char* What;
    std::function<void(const std::string& File)> Spoil;
    const char* Why;
  } Cases[] = {
      {"file writable by all", [](const std::string& F) { chmod(F.c_str(), 0666); },
       "other users may write the file"},
      {"file writable by the group", [](const std::string& F) { chmod(F.c_str(), 0664); },
       "other users may write the file"},
      {"folder writable by all",
       [](const std::string& F) { chmod(std::filesystem::path(F).parent_path().c_str(), 0777); },
       "other users may write the folder"},
      {"a link",
       [this](const std::string& F) {
         std::filesystem::rename(F, Folder + "/real.so");
         std::filesystem::create_symlink(Folder + "/real.so", F);
       },
       "it is a symbolic link"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    chmod(Folder.c_str(), 0755);
    std::filesystem::remove(Folder + "/QuorvantaCLWebServ.so");
    C.Spoil(PutModule(QV_TEST_WEB_MODULE));
    EXPECT_TRUE(InternalServerStarted(StartWebGui(false)));
    EXPECT_FALSE(WebServDllActive());
    const std::string Why = UTF8Encode(WebServModuleRefusal());
    EXPECT_NE(Why.find(Folder + "/QuorvantaCLWebServ.so"), std::string::npos) << Why;
    EXPECT_NE(Why.find(C.Why), std::string::npos) << Why;
    StopWebGui();
    // Refused, nothing loaded: the next start looks again.
    chmod(Folder.c_str(), 0755);
  }
}

// ---- with a scheduler ----

namespace {

class TTestApp : public tSyncAppBase {
public:
  int32_t DoExportProfiles(bool, bool, bool, const UnicodeString&, const UnicodeString&,
                           bool) override {
    return 0;
  }
};

class WebHostSchedulerTest : public WebHostTest {
protected:
  void SetUp() override {
    WebHostTest::SetUp();
    Saved = QuorvantaApp;
    QuorvantaApp = &App;
    S = std::make_unique<TdmScheduler>(&App);
  }
  void TearDown() override {
    S.reset();
    QuorvantaApp = Saved;
    WebHostTest::TearDown();
  }
  TScheduledProfile& Row(const UnicodeString& Name) {
    S->SchedProfiles.emplace_back();
    TScheduledProfile& R = S->SchedProfiles.back();
    R.schProfileNameUTF8.Set(UTF8Encode(Name));
    return R;
  }
  static std::string Day(TDateTime UTC) {
    return UTF8Encode(ProfileStateText(false, UniversalToLocal(UTC), false, false));
  }
  TTestApp App;
  tSyncAppBase* Saved = nullptr;
  std::unique_ptr<TdmScheduler> S;
};

} // namespace

TEST_F(WebHostSchedulerTest, RowsAndProgressComeFromTheSchedulersTables) {
  Store(u"Running Job");
  Store(u"Waiting Job");
  Store(u"Stored Job");
  const TDateTime Last = NowUniversal() - 0.25, Next = NowUniversal() + 0.5;
  TScheduledProfile& Running = Row(u"Running Job");
  Running.schFlags = schRunning;
  Running.schLastRunResultUTF8.Set("45%\x01"
                                   "Copying <a.txt>");
  TScheduledProfile& Waiting = Row(u"Waiting Job");
  Waiting.schLastRun = Last;
  Waiting.schNextRun = Next;
  Waiting.schLastRunResultUTF8.Set("Done & dusted");
  TRunningProcessEntry E;
  E.ProfileNameW = u"Other Process";
  E.LastProgressW = u"Visit Auth URL: https://auth.example/x";
  S->RunningProcesses.push_back(E);
  WriteSettingAnsi("rep_" + ProfileSafeName(u"Stored Job"), "Last run: fine", u"Reports");

  const TProfileListArray* A = WebServ.WholeProfileList(0);
  ASSERT_EQ(Names(A), (std::vector<UnicodeString>{u"Running Job", u"Stored Job", u"Waiting Job"}));
  EXPECT_TRUE(A->Rows[0].isRunning);
  EXPECT_EQ(Text(A->Rows[0].LastResultOrProgress), u"Copying &lt;a.txt&gt;");
  EXPECT_FALSE(A->Rows[2].isRunning);
  EXPECT_EQ(UTF8Encode(Text(A->Rows[2].LastRun)), Day(Last));
  EXPECT_EQ(UTF8Encode(Text(A->Rows[2].NextRun)), Day(Next));

  auto J = [](const std::string& S) {
    std::string R;
    for (char c : S)
      if (c == '/')
        R += "\\/";
      else if (c == '"')
        R += "\\\"";
      else if (c == '<')
        R += "\\u003c";
      else if (c == '>')
        R += "\\u003e";
      else if (c == '&')
        R += "\\u0026";
      else
        R += c;
    return R;
  };
  EXPECT_EQ(
      UTF8Encode(Text(WebServ.ProgressJson(u"Other Process,\"Waiting Job\",Stored Job,Nobody,"))),
      "{\"name\":\"Other Process\",\"progress\":\"" +
          J("<b><A target=\"_blank\" HREF=\"https://auth.example/x\">Click here to "
            "authorize Quorvanta with the Cloud Service.</A></b>") +
          "\"},{\"name\":\"Waiting Job\",\"progress\":\"" + J("<i>Done &amp; dusted</i>") +
          "\",\"lastRun\":\"" + J(Day(Last)) + "\",\"nextRun\":\"" + J(Day(Next)) +
          "\"},{\"name\":\"Stored Job\",\"progress\":\"" + J("<i>Last run: fine</i>") +
          "\"},{\"name\":\"Nobody\",\"progress\":\"" + J("<i></i>") + "\"}");

  uint8_t On = 9;
  EXPECT_EQ(Text(WebServ.SchedulerStatus(&On)), u"Scheduler is Stopped");
  EXPECT_EQ(On, 0);
  S->FLastSchedulerStatusUTF8 = "Verwende Registrierung";
  EXPECT_EQ(Text(WebServ.SchedulerStatus(&On)), u"Verwende Registrierung");
  EXPECT_TRUE(WebServ.RunProfile(u"Waiting Job"));
  EXPECT_TRUE(WebServ.StopProfile(u"Waiting Job"));
  // Nothing runs it: nothing to pause, no report.
  EXPECT_EQ(Text(WebServ.SchedulerCommand(u"PAUSE:Waiting Job")), u"ERROR");
  const std::string Reports = Tmp.File("reports");
  S->ActivityReportFolder = [Reports] { return UTF8Decode(Reports); };
  S->ActivityReportWaitStepMs = 1;
  EXPECT_EQ(Text(WebServ.SchedulerCommand(u"DIAGACT:Waiting Job")),
            u"No activity report is available for Waiting Job");

  // Stopping belongs to the main thread: done at its next queued-call tick.
  EXPECT_EQ(Text(WebServ.SchedulerCommand(u"STOP")), u"OK");
  EXPECT_EQ(Text(WebServ.SchedulerStatus(&On)), u"Verwende Registrierung");
  App.ProgressUpdateTimerEvent();
  EXPECT_EQ(Text(WebServ.SchedulerStatus(&On)), u"Scheduler Stopped: Stopped via WebGUI");
}

TEST_F(WebHostSchedulerTest, ASavedProfileIsRereadByTheScheduler) {
  Store(u"Job");
  S->CommandQueue = 0;
  tSyncProfileBase P;
  ASSERT_EQ(Text(WebServ.LoadProfile(u"Job", &P, int32_t(sizeof(P)))), u"OK");
  P.RightToLeft = true;
  EXPECT_EQ(Text(WebServ.SaveProfile(&P)), u"OK");
  EXPECT_NE(S->CommandQueue.load() & cqUpdateProfileListWithINI, 0);
  tSyncProfileBase Back;
  ASSERT_TRUE(ReadBack(u"Job", Back));
  EXPECT_TRUE(Back.RightToLeft);
}

TEST_F(WebHostTest, TheXmlExportHoldsEveryProfileWithoutPasswordsAndLeavesNoFile) {
  const std::string Temp = Tmp.File("temp");
  const TProgramTempFolder TempFolder(Temp);
  // The program's own folder setting wins over the environment.
  struct TTempSetting {
    UnicodeString Saved = ProgramTempFolder;
    explicit TTempSetting(const std::string& To) { ProgramTempFolder = UTF8Decode(To); }
    ~TTempSetting() { ProgramTempFolder = Saved; }
  } TempSetting(Temp);
  Store(u"Alpha", [](tSyncProfileBase& P) { P.RunAsPassword = u"run-as-secret"; });
  Store(u"Beta <&>");
  EXPECT_EQ(WebServ.ExportProfilesXml(u"", 0), nullptr); // no application: nothing
  TAppVerbs App;
  tSyncAppBase* Saved = QuorvantaApp;
  QuorvantaApp = &App;
  const char* X = WebServ.ExportProfilesXml(u"", 0);
  QuorvantaApp = Saved;
  ASSERT_NE(X, nullptr);
  const std::string Xml = X;
  EXPECT_EQ(Xml.rfind("<?xml", 0), 0u) << Xml.substr(0, 200);
  EXPECT_NE(Xml.find("Alpha"), std::string::npos);
  EXPECT_NE(Xml.find("Beta &lt;&amp;&gt;"), std::string::npos);
  EXPECT_EQ(Xml.find("run-as-secret"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(Temp));
}
