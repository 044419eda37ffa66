// The Internet check against a real identity page on 127.0.0.1, the stored
// check shared by the program's processes, and the processor mask.
#include <sched.h>

#include <filesystem>

#include "AppTestSupport.h"
#include "DateUtils.h"
#include "ProfileForSyncApp.h"
#include "QuorvantaAppUnit.h"
#include "SyncProfileSettingsDefaults.h"
#include "TinyHTTPServer.h"

namespace {

class InternetCheck : public AppIniTest {
protected:
  void SetUp() override {
    AppIniTest::SetUp();
    Saved = ProgramSettings;
    ProgramSettings.DetectInternet = true;
    ProgramSettings.DetectInternetInterval = 10;
  }
  void TearDown() override {
    ProgramSettings = Saved;
    AppIniTest::TearDown();
  }
  static void Lists(const char16_t* Positive, const char16_t* Negative) {
    ProgramSettings.DetectInternetPositive = Positive;
    ProgramSettings.DetectInternetNegative = Negative;
  }
  static void PageAt(const std::string& URL) {
    WriteSettingValue(u"DetectInternetURL", UTF8Decode(URL), u"Main");
  }
  // A stored check of another process, Minutes ago.
  static void StoredCheck(double Minutes, bool OK, const char16_t* Name) {
    char T[64];
    snprintf(T, sizeof T, "%.6f", NowUTC() - Minutes / 1440);
    WriteSettingValue(u"LastInternetConnectionCheckUTC", UTF8Decode(T), u"Main");
    WriteSettingValue(u"LastInternetConnectionResult", OK ? u"Y" : u"N", u"Main");
    WriteSettingValue(u"LastInternetConnectionName", Name, u"Main");
  }
  tProgramSettings Saved;
};

TEST_F(InternetCheck, TheNameThePageAnswersIsTestedAgainstBothLists) {
  const struct {
    const char16_t *Positive, *Negative;
    std::string Page;
    bool OK;
    const char16_t* Name;
  } Cases[] = {
      {u"", u"", "anyone", true, u"anyone"},
      {u"office", u"", "office-gateway\r\n\n", true, u"office-gateway"},
      {u"office", u"gateway", "office-gateway", false, u"office-gateway"},
      {u"home\r\noffice", u"", "office-gateway", true, u"office-gateway"},
      {u"home", u"", "office-gateway", false, u"office-gateway"},
      {u"", u"Office", "office-gateway", true, u"office-gateway"}, // case counts
      // Bytes are taken one to one as characters.
      {u"", u"", "caf\xe9", true, u"caf\u00e9"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Page);
    TinyHTTPServer Page(200, true, C.Page);
    PageAt(Page.URL());
    Lists(C.Positive, C.Negative);
    UnicodeString Name;
    EXPECT_EQ(tSyncAppBase::CheckInternetConnectionNow(Name), C.OK);
    EXPECT_EQ(Name, C.Name);
  }
  // No page, an error page, no server, no address: not connected, never a
  // name of the error.
  Lists(u"", u"");
  TinyHTTPServer Missing(404, true, "somebody");
  PageAt(Missing.URL());
  UnicodeString Name;
  EXPECT_FALSE(tSyncAppBase::CheckInternetConnectionNow(Name));
  EXPECT_EQ(Name, u"not connected");
  PageAt("http://127.0.0.1:" + std::to_string(ClosedPort()) + "/");
  EXPECT_FALSE(tSyncAppBase::CheckInternetConnectionNow(Name));
  EXPECT_EQ(Name, u"not connected");
  PageAt("");
  EXPECT_FALSE(tSyncAppBase::CheckInternetConnectionNow(Name));
  EXPECT_EQ(Name, u"not connected");
}

TEST_F(InternetCheck, AStoredCheckIsUsedWithinItsIntervalAndANewOneIsStored) {
  TinyHTTPServer Page(200, true, "home-line");
  PageAt(Page.URL());
  Lists(u"office", u"");
  {
    // Switched off: no request at all.
    ProgramSettings.DetectInternet = false;
    TQuorvantaApp App(std::vector<UnicodeString>{});
    EXPECT_TRUE(App.InternetConnectionCheckOK(true, false, 0, 0, u""));
    ProgramSettings.DetectInternet = true;
  }
  {
    // Another process found the connection fine 3 minutes ago.
    StoredCheck(3, true, u"office-gateway");
    TQuorvantaApp App(std::vector<UnicodeString>{});
    EXPECT_TRUE(App.SchedulerCanStartJobNow());
    EXPECT_TRUE(Page.Requests().empty());
  }
  {
    // A failed check is reused unattended, asked again when attended.
    StoredCheck(3, false, u"home-line");
    TQuorvantaApp App(std::vector<UnicodeString>{});
    EXPECT_FALSE(App.InternetConnectionCheckOK(true, false, 0, 0, u""));
    EXPECT_TRUE(Page.Requests().empty());
    EXPECT_FALSE(App.InternetConnectionCheckOK(false, false, 0, 0, u""));
    EXPECT_EQ(Page.Requests().size(), 1u);
  }
  {
    // 11 minutes old: checked again, and the new check is stored for the
    // other processes.
    StoredCheck(11, true, u"office-gateway");
    TQuorvantaApp App(std::vector<UnicodeString>{});
    const TDateTime Before = NowUTC();
    EXPECT_FALSE(App.SchedulerCanStartJobNow());
    EXPECT_EQ(Page.Requests().size(), 2u);
    EXPECT_EQ(ReadSettingString(u"LastInternetConnectionResult", u"Main"), u"N");
    EXPECT_EQ(ReadSettingString(u"LastInternetConnectionName", u"Main"), u"home-line");
    EXPECT_GE(App.LastInternetCheckUTC(), Before - 1.0 / 86400);
    // A run of a profile asks the program's check: it does not run.
    QuorvantaApp = &App;
    tProfile P(u"Net");
    EXPECT_FALSE(P.InternetConnectionCheckOK(true));
    EXPECT_EQ(Page.Requests().size(), 2u);
  }
}

TEST(ProcessorMask, TheSettingNarrowsTheProcessOrLeavesIt) {
  cpu_set_t Old;
  ASSERT_EQ(sched_getaffinity(0, sizeof Old, &Old), 0);
  if (!CPU_ISSET(0, &Old)) GTEST_SKIP() << "processor 0 is not ours";
  std::thread Other; // a thread that exists before the change
  std::atomic<bool> Go{false};
  cpu_set_t OtherMask;
  CPU_ZERO(&OtherMask);
  std::atomic<bool> Done{false};
  Other = std::thread([&] {
    while (!Go)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    sched_getaffinity(0, sizeof OtherMask, &OtherMask);
    Done = true;
  });
  tSyncAppBase::SetCPUAffinity(255); // unchanged
  cpu_set_t Now;
  sched_getaffinity(0, sizeof Now, &Now);
  EXPECT_TRUE(CPU_EQUAL(&Now, &Old));
  tSyncAppBase::SetCPUAffinity(1);
  sched_getaffinity(0, sizeof Now, &Now);
  EXPECT_EQ(CPU_COUNT(&Now), 1);
  EXPECT_TRUE(CPU_ISSET(0, &Now));
  Go = true;
  Other.join();
  ASSERT_TRUE(Done);
  EXPECT_EQ(CPU_COUNT(&OtherMask), 1) << "the other thread kept its mask";
  // Back for the tests that follow in this process, on every thread.
  for (const auto& E : std::filesystem::directory_iterator("/proc/self/task"))
    sched_setaffinity(pid_t(std::stoi(E.path().filename())), sizeof Old, &Old);
}

} // namespace
