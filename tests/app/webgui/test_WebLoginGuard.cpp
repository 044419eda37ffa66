// Guessing the web GUI's password through the real server: from many
// loopback addresses at once, and beside the owner's browser that logged in
// before; and the clear password gone from the configuration's backups.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include "DateUtils.h"
#include "OrbWebServ.h"
#include "QVIniFiles.h"
#include "QVUtilsSettings.h"
#include "TestSupport.h"
#include "WebServHooks.h"
#include "WebSession.h"
#include "peers/ServerFixture.h"

namespace weblogins {
namespace {

size_t Collect(char* P, size_t S, size_t N, void* Out) {
  static_cast<std::string*>(Out)->append(P, S * N);
  return S * N;
}

struct TAnswer {
  std::string Body, Headers;
};

// A login posted from the loopback address From with these cookies.
TAnswer PostLogin(uint16_t Port, const std::string& Password, const std::string& From,
                  const std::string& Cookies = std::string()) {
  TAnswer A;
  const std::string Url = "http://127.0.0.1:" + std::to_string(Port) + "/post_applogin.php",
                    Body = "login=admin&password=" + Password, Interface = "host!" + From;
  CURL* C = curl_easy_init();
  curl_easy_setopt(C, CURLOPT_URL, Url.c_str());
  curl_easy_setopt(C, CURLOPT_INTERFACE, Interface.c_str());
  curl_easy_setopt(C, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(C, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(C, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(C, CURLOPT_WRITEDATA, &A.Body);
  curl_easy_setopt(C, CURLOPT_HEADERFUNCTION, Collect);
  curl_easy_setopt(C, CURLOPT_HEADERDATA, &A.Headers);
  curl_easy_setopt(C, CURLOPT_POSTFIELDS, Body.c_str());
  if (!Cookies.empty()) curl_easy_setopt(C, CURLOPT_COOKIE, Cookies.c_str());
  curl_easy_perform(C);
  curl_easy_cleanup(C);
  return A;
}

std::atomic<double> TestNow{45000.0};
TDateTime TestClock() {
  return TestNow.load();
}

const std::string Refused = "{\"error\":\"authentication_error\"}",
                  Locked = "{\"error\":\"login_locked\"}";

class WebLogins : public ::testing::Test {
protected:
  void SetUp() override {
    WebNowUTC = TestClock;
    WebSessions().Clear();
    WriteFileText(Ini, "[WebServer]\r\nIP1=127.0.0.1\r\nPort1=" + std::to_string(Port) +
                           "\r\nWebDocsPath=" + Dir.path() +
                           "\r\nUsername=admin\r\nPassword=s3cret pass\r\n");
    QVUseIniWrite = new TQVIniFile(UTF8Decode(Ini));
    QVUseIniRead = nullptr;
    ASSERT_NE(StartInternalWebServer().find(u"Web server started"), UnicodeString::npos);
    InternalWebServer()->LoginFailureDelayMs = 1;
  }
  void TearDown() override {
    StopInternalWebServer();
    WebSessions().Clear();
    WebNowUTC = NowUniversal;
    DoneQVUtilsSettings();
  }
  TempDir Dir{"qv-weblogins"};
  std::string Ini = Dir.File("quorvanta.ini");
  uint16_t Port = peers::FreeLocalPort();
};

// Wrong passwords in parallel from 25 loopback addresses, eight each: all
// count as one client and one user name, and the attempts are reserved
// before the hash, so no more are checked than the free failures.
TEST_F(WebLogins, ParallelGuessesFromManyLoopbackAddressesAreCheckedOnlyUpToTheBound) {
  std::vector<std::future<std::vector<std::string>>> Clients;
  for (int I = 0; I < 25; ++I)
    Clients.push_back(std::async(std::launch::async, [this, I] {
      std::vector<std::string> Bodies;
      for (int N = 0; N < 8; ++N)
        Bodies.push_back(
            PostLogin(Port, "guess" + std::to_string(N), "127.0.0." + std::to_string(2 + I)).Body);
      return Bodies;
    }));
  int Checked = 0, Delayed = 0;
  for (auto& C : Clients)
    for (const std::string& B : C.get()) {
      Checked += B == Refused;
      Delayed += B == Locked;
    }
  EXPECT_LE(Checked, TOrbWebServ::LoginFailuresBeforeLock);
  EXPECT_GE(Checked + Delayed, 190); // answered, not dropped
}

// A flood of wrong passwords delays strangers, the owner's browser that
// logged in before still logs in; a mark that guesses itself loses its
// right, and the delay ends.
TEST_F(WebLogins, AFloodOfGuessesDoesNotStopTheBrowserThatLoggedInBefore) {
  const TAnswer First = PostLogin(Port, "s3cret%20pass", "127.0.0.1");
  ASSERT_NE(First.Body.find("\"session_token\":\""), std::string::npos) << First.Body;
  std::smatch M;
  ASSERT_TRUE(std::regex_search(First.Headers, M,
                                std::regex("QVDevice=([A-Za-z0-9]+); Path=/; "
                                           "Max-Age=[0-9]+; HttpOnly; "
                                           "SameSite=Strict")))
      << First.Headers;
  const std::string Owner = "QVDevice=" + M[1].str();
  for (int I = 0; I < 30; ++I)
    PostLogin(Port, "guess", I % 2 ? "127.0.0.1" : "127.0.0." + std::to_string(2 + I));
  EXPECT_EQ(PostLogin(Port, "s3cret%20pass", "127.0.0.1").Body, Locked);
  EXPECT_EQ(PostLogin(Port, "s3cret%20pass", "127.0.0.1", "QVDevice=madeup").Body, Locked);
  EXPECT_NE(PostLogin(Port, "s3cret%20pass", "127.0.0.1", Owner).Body.find("\"session_token\":\""),
            std::string::npos);
  EXPECT_NE(
      PostLogin(Port, "s3cret%20pass", "127.0.0.9", "a=b; " + Owner).Body.find("session_token"),
      std::string::npos);
  // The mark counts its own failures; beyond the free ones it is a stranger's.
  for (int I = 0; I < TOrbWebServ::LoginFailuresBeforeLock; ++I)
    EXPECT_EQ(PostLogin(Port, "guess", "127.0.0.1", Owner).Body, Refused) << I;
  EXPECT_EQ(PostLogin(Port, "s3cret%20pass", "127.0.0.1", Owner).Body, Locked);
  TestNow = TestNow + (TOrbWebServ::LoginLockSeconds + 1.0) / SecsPerDay;
  EXPECT_NE(PostLogin(Port, "s3cret%20pass", "127.0.0.1").Body.find("session_token"),
            std::string::npos);
}

// The program's start copied the configuration to its backup before the
// GUI hashed the password; an older backup holds an older password.
TEST(WebPasswordFiles, TheGuisStartLeavesTheClearPasswordInNoBackupAndEachFileTheOwnersAlone) {
  TempDir Dir("qv-webpwfiles");
  const std::string Ini = Dir.File("q.ini"), Port = std::to_string(peers::FreeLocalPort());
  const std::string Lines =
      "[Main]\r\nLogFolder=/x\r\n[WebServer]\r\nIP1=127.0.0.1\r\nPort1=" + Port +
      "\r\nWebDocsPath=" + Dir.path() + "\r\nUsername=admin\r\n";
  WriteFileText(Ini, Lines + "Password=s3cret pass\r\n");
  WriteFileText(Ini + ".bak", Lines + "Password=s3cret pass\r\n");
  WriteFileText(Ini + ".bak2", Lines + "Password=older secret\r\n");
  for (const char* S : {"", ".bak", ".bak2"})
    chmod((Ini + S).c_str(), 0644);
  QVUseIniWrite = new TQVIniFile(UTF8Decode(Ini));
  QVUseIniRead = nullptr;
  ASSERT_NE(StartInternalWebServer().find(u"Web server started"), UnicodeString::npos);
  StopInternalWebServer();
  DoneQVUtilsSettings();
  for (const auto& E : std::filesystem::directory_iterator(Dir.path())) {
    const std::string Text = ReadFileText(E.path().string());
    EXPECT_EQ(Text.find("secret"), std::string::npos) << E.path() << "\n" << Text;
    struct stat St;
    ASSERT_EQ(stat(E.path().c_str(), &St), 0);
    if (E.path().extension() != ".lock") {
      EXPECT_EQ(St.st_mode & 0777, 0600u) << E.path();
    }
  }
  // Each backup keeps its other lines and its own password, as a hash.
  for (const auto& [File, Password] :
       {std::pair{Ini + ".bak", u"s3cret pass"}, std::pair{Ini + ".bak2", u"older secret"}}) {
    TQVIniFile Bak(UTF8Decode(File));
    EXPECT_EQ(Bak.ReadString("Main", "LogFolder", ""), "/x");
    EXPECT_TRUE(
        WebPasswordMatches(UTF8Decode(Bak.ReadString("WebServer", "Password", "")), Password))
        << File;
  }
}

} // namespace
} // namespace weblogins
