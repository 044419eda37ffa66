// The MediaFire driver's session: the log-in and call signatures and the
// key's renewal against answers worked out apart from the driver (Python's
// hashlib, and the minimal standard generator's published sequence), the
// log-in against the test server, and a session that the service forgets
// or that keeps failing.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "MediaFireTestSupport.h"

namespace {

using namespace mediafire_fixture;

class MediaFireKnown : public MediaFireFixture {};

TEST_F(MediaFireKnown, SignaturesMatchKnownAnswers) {
  // hashlib.sha1(b"user@example.com" b"p&ss w" b"42511" b"k3y").hexdigest()
  EXPECT_EQ(TOrbMediaFireDrive::SessionSignature(u"user@example.com", u"p&ss w", u"42511", u"k3y"),
            "ebe38fc0a9d07dc6f5c0d1d22d9c44ee3659afd3");
  TOrbMediaFireDriveGlueClass D(&Link, nullptr);
  // 4269 mod 256 = 173; md5(b"173" b"1735600000.1234" b"/api/...abc"), upper case.
  D.SetSecretKey(4269);
  D.SetTime("1735600000.1234");
  EXPECT_EQ(D.CallSignature("/api/1.4/user/get_info.php?session_token=abc"),
            "F70168F4DF0F88A5E8278D2D37B7C865");
  // The minimal standard generator from 1: 16807, 282475249, 1622650073.
  D.SetSecretKey(1);
  for (int64_t Want : {16807LL, 282475249LL, 1622650073LL}) {
    D.RenewSecretKey();
    EXPECT_EQ(D.GetSecretKey(), Want);
  }
  D.SetSecretKey(2147483646);
  D.RenewSecretKey();
  EXPECT_EQ(D.GetSecretKey(), 2147466840);
  D.SetSecretKey(0);
  D.RenewSecretKey();
  EXPECT_EQ(D.GetSecretKey(), 0);
}

TEST_F(MediaFireKnown, RepliesGiveRootAndDeepValuesAndTheNewKey) {
  const AnsiString R = "<?xml version=\"1.0\"?><response><a><new_key>yes</new_key><x>deep</x></a>"
                       "<new_key>no</new_key><result>Success</result></response>";
  EXPECT_EQ(TOrbMediaFireDrive::RootXMLValue(R, "new_key"), "no");
  EXPECT_EQ(TOrbMediaFireDrive::FindXMLValue(R, "x"), "deep");
  EXPECT_EQ(TOrbMediaFireDrive::RootXMLValue(R, "x"), "");
  EXPECT_THROW(TOrbMediaFireDrive::RootXMLValue("", "result"), EOrbDriveCheckErrorException);
  TOrbMediaFireDriveGlueClass D(&Link, nullptr);
  D.SetSecretKey(1);
  // Only the root's own "new_key" counts, and only "yes".
  D.ProcessNewKey(R);
  EXPECT_EQ(D.GetSecretKey(), 1);
  D.ProcessNewKey("<response><new_key>Yes</new_key></response>");
  EXPECT_EQ(D.GetSecretKey(), 1);
  D.ProcessNewKey("<response><new_key>yes</new_key></response>");
  EXPECT_EQ(D.GetSecretKey(), 16807);
  EXPECT_THROW(D.ProcessNewKey(""), EOrbDriveCheckErrorException);
  // Session values never reach a message.
  const UnicodeString M = TOrbMediaFireDrive::MaskedReply(
      "<response><session_token>tok123</session_token><secret_key>999</secret_key></response>");
  EXPECT_EQ(M.find(u"tok123"), UnicodeString::npos);
  EXPECT_EQ(M.find(u"999"), UnicodeString::npos);
}

class MediaFireSession : public MediaFireFixture {};

TEST_F(MediaFireSession, LogsInWithReservedCharactersAndSignsEveryCall) {
  Start("Base", {"--new-key-every", "2"});
  D->SessionKnownGoodMs = 0;
  EXPECT_TRUE(D->TestTokens());
  EXPECT_NE(D->GetSecretKey(), 0);
  EXPECT_EQ(Server.Logins(), 1);
  // Calls whose replies renew the key and calls whose replies do not.
  for (int I = 0; I < 5; ++I)
    EXPECT_TRUE(D->TestTokens());
  bool Re = false;
  EXPECT_TRUE(D->RefreshAccess(false, Re));
  EXPECT_TRUE(D->TestTokens());
  EXPECT_EQ(Server.Logins(), 1);
  EXPECT_EQ(Count("GET", "/api/1.4/user/get_info.php", "403"), 0);
  EXPECT_EQ(Count("GET", "/api/1.4/user/get_info.php", "200"), 6);
  // A session that has just answered is not asked again.
  D->SessionKnownGoodMs = 60000;
  for (int I = 0; I < 3; ++I)
    EXPECT_TRUE(D->TestTokens());
  EXPECT_EQ(Count("GET", "/api/1.4/user/get_info.php"), 6);
}

TEST_F(MediaFireSession, AWrongKeyOrPasswordFailsNamingTheService) {
  Start();
  D->APIKey = u"not the key";
  try {
    D->DoAuth(true);
    FAIL() << "logged in with a wrong key";
  } catch (const EQVFTPErrorDoNotRetry& E) {
    EXPECT_NE(E.Message().find(u"MediaFire refused the log-in"), UnicodeString::npos);
    EXPECT_EQ(E.Message().find(UTF8Decode(kPassword)), UnicodeString::npos);
  }
  EXPECT_EQ(D->GetSecretKey(), 0);
  D->APIKey.clear();
  try {
    D->DoAuth(true);
    FAIL() << "logged in without a key";
  } catch (const EQVFTPErrorDoNotRetry& E) {
    EXPECT_NE(E.Message().find(u"MediaFireAPIKey"), UnicodeString::npos);
  }
}

TEST_F(MediaFireSession, AnExpiredSessionIsRenewedOnceAndNeverLooped) {
  Start();
  Server.Seed("Base/a.txt", "alpha");
  List();
  ASSERT_EQ(Server.Logins(), 1);
  ASSERT_EQ(Server.Control("POST", "expire-sessions").Status, 204);
  List();
  EXPECT_EQ(Server.Logins(), 2);
  ASSERT_NE(Item("a.txt"), nullptr);
  // A session the service keeps refusing: one new log-in, then the error.
  ASSERT_TRUE(
      Server.AddFaults("[{\"path\":\"/api/1.4/folder/"
                       "get_content.php\",\"fault\":\"403\",\"reason\":\"105\",\"count\":-1}]"));
  EXPECT_THROW(List(), Exception);
  EXPECT_EQ(Server.Logins(), 3);
  ASSERT_TRUE(Server.ClearFaults());
  List();
  EXPECT_NE(Item("a.txt"), nullptr);
}

TEST_F(MediaFireSession, TwoDrivesFailingTogetherLogInOnceBetweenThem) {
  Start();
  Server.Seed("Base/a.txt", "alpha");
  auto Second = MakeDrive(D.get());
  EXPECT_TRUE(D->TestTokens());
  EXPECT_TRUE(Second->TestTokens());
  ASSERT_EQ(Server.Logins(), 2);
  ASSERT_EQ(Server.Control("POST", "expire-sessions").Status, 204);
  // The server holds both refused requests, and then the repeat of the
  // drive that logs in again, until the test releases them: the other
  // drive hears of its expired session while that log-in is pending,
  // however the threads are scheduled.
  ASSERT_TRUE(Server.AddFaults(
      "[{\"path\":\"/api/1.4/user/get_info.php\",\"fault\":\"hold\",\"count\":3}]"));
  std::atomic<int> Done{0};
  std::string E1, E2;
  auto Call = [&](TOrbMediaFireDriveGlueClass* Drive, std::string& Error) {
    try {
      Drive->SignedGet("/api/1.4/user/get_info.php?x=1");
    } catch (const Exception& E) {
      Error = UTF8Encode(E.Message());
    }
    ++Done;
  };
  std::thread A(Call, D.get(), std::ref(E1));
  std::thread B(Call, Second.get(), std::ref(E2));
  EXPECT_TRUE(WaitUntil([&] { return Server.Held() == 2; }));
  EXPECT_TRUE(Server.Release());
  EXPECT_TRUE(WaitUntil([&] { return Done == 1 && Server.Held() == 1; }));
  EXPECT_TRUE(Server.Release());
  A.join();
  B.join();
  // The drive that did not log in again failed with the refused session;
  // the other has its new session.
  EXPECT_EQ(Server.Logins(), 3);
  EXPECT_TRUE(E1.empty() || E2.empty()) << E1 << " / " << E2;
  EXPECT_NE((E1 + E2).find("MediaFire refused the session"), std::string::npos)
      << E1 << " / " << E2;
}

} // namespace
