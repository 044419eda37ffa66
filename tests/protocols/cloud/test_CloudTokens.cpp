// The token vault: the stored form of tokens, their sharing within the
// process and with other processes through the configuration, the per-user
// authorisation lock across processes, the refusal of a configuration others
// can read, and the two checks of a drive's tokens.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include "CloudTestSupport.h"
#include "CloudTokens.h"
#include "QVIniFiles.h"
#include "QVUtilsSettings.h"
#include "TestSupport.h"

namespace {

using namespace cloud_test;

class CloudTokens : public ::testing::Test {
protected:
  void SetUp() override {
    ::mkdir(T.File("locks").c_str(), 0700);
    Locks = std::make_unique<EnvVarScope>("QUORVANTA_LOCK_FOLDER", T.File("locks").c_str());
    QVUseIniWrite = new TQVIniFile(UTF8Decode(Ini));
    QVUseIniRead = nullptr;
  }
  void TearDown() override {
    TCloudHost::AbortRequested = nullptr;
    DoneQVUtilsSettings();
  }
  // A drive of an account of its own (the vault lives as long as the
  // process, so every test names its own).
  std::unique_ptr<TTestDrive> Drive(const char* ID) {
    auto D = std::make_unique<TTestDrive>(&Link);
    D->RC_INI_PROT_SECTION = UTF8Decode(ID);
    return D;
  }
  std::string Stored(const char* Section, const char* Key) {
    return ReadSettingAnsi(UTF8Decode(Key), UTF8Decode(Section));
  }
  // Makes the account's last refresh Hours ago, in memory and stored.
  void RefreshedHoursAgo(const char* ID, double Hours) {
    TCloudTokens* Tk = CloudTokenVault()->GetCloudTokens(UTF8Decode(ID));
    Tk->FToken_Refresh_TimestampUTC = NowUTC() - Hours / 24.0;
    Tk->SaveTokens(false, false, false, false, false, false);
  }
  // Runs Body in a child process and waits for it.
  static void InChild(const std::function<void()>& Body) {
    const pid_t P = fork();
    ASSERT_GE(P, 0);
    if (P == 0) {
      Body();
      _exit(0);
    }
    int St = 0;
    waitpid(P, &St, 0);
    ASSERT_TRUE(WIFEXITED(St) && WEXITSTATUS(St) == 0);
  }

  TempDir T{"cloudvault"};
  std::string Ini = T.File("config.ini");
  std::unique_ptr<EnvVarScope> Locks;
  TRecordingLink Link;
};

// Tokens are kept per account and per server the endpoint settings name
// (their origins): a drive pointed at another server, or at another token
// server alone, finds none of the first one's; the service's own servers
// keep the key stored tokens already have.
TEST_F(CloudTokens, EachServerTheSettingsNameKeepsTokensOfItsOwn) {
  const struct {
    const char* Api;
    const char* Token;
    const char* Key;
  } Rows[] = {
      {"", "", "ServerKey"},
      {"http://127.0.0.1:8080/2.0/", "", "ServerKey@http://127.0.0.1:8080"},
      {"http://127.0.0.1:8080/2.0/", "http://127.0.0.1:8080/oauth2",
       "ServerKey@http://127.0.0.1:8080"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:9090",
       "ServerKey@http://127.0.0.1:8080+http://127.0.0.1:9090"},
      {"", "http://127.0.0.1:9090/token", "ServerKey@http://127.0.0.1:9090"},
      {"HTTPS://Api.Example.COM/v2", "", "ServerKey@https://api.example.com:443"},
  };
  for (const auto& R : Rows) {
    WriteSettingAnsi("TestAPIURL", R.Api, u"Main");
    WriteSettingAnsi("TestTokenURL", R.Token, u"Main");
    auto D = Drive("ServerKey");
    D->AddTokenServers({u"TestAPIURL", u"TestTokenURL"});
    EXPECT_EQ(UTF8Encode(D->CloudTokenID()), R.Key) << R.Api << " " << R.Token;
  }
  // Stored for one server, nothing for the other.
  WriteSettingAnsi("TestAPIURL", "http://127.0.0.1:8080", u"Main");
  WriteSettingAnsi("TestTokenURL", "", u"Main");
  auto First = Drive("ServerKeyStored");
  First->AddTokenServers({u"TestAPIURL", u"TestTokenURL"});
  First->SetTokens_Access_Refresh(u"at-first", u"rt-first");
  EXPECT_EQ(Stored("ServerKeyStored@http://127.0.0.1:8080", "ACCESS_TOKEN").empty(), false);
  EXPECT_EQ(Stored("ServerKeyStored", "ACCESS_TOKEN"), "");
  WriteSettingAnsi("TestAPIURL", "http://127.0.0.1:8081", u"Main");
  auto Second = Drive("ServerKeyStored");
  Second->AddTokenServers({u"TestAPIURL", u"TestTokenURL"});
  EXPECT_EQ(UTF8Encode(Second->GetToken_Access()), "");
  EXPECT_EQ(UTF8Encode(Second->GetToken_Refresh()), "");
  EXPECT_EQ(UTF8Encode(First->GetToken_Access()), "at-first");
}

TEST_F(CloudTokens, TheScramblerMatchesItsKnownAnswersAndReturnsAnyBytes) {
  EXPECT_EQ(EncryptText("ya29.token-\xC3\xA9", 0x6B2D), "S0HaLuGHj3UoqSJ8gC");
  EXPECT_EQ(EncryptText("", 0x6B2D), "");
  EXPECT_EQ(EncryptText("A", 0x6B2D), "qA");
  EXPECT_EQ(EncryptText("AB", 0x1234), "T9D");
  for (size_t N : {0u, 1u, 2u, 3u, 4u, 5u, 17u, 256u, 1000u}) {
    const std::string Bytes = RandomBytes(N, N + 7);
    const AnsiString E = EncryptText(Bytes, 0xBEEF);
    EXPECT_EQ(E.size(), (4 * N + 2) / 3) << N;
    EXPECT_EQ(
        E.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
        std::string::npos);
    EXPECT_EQ(DecryptText(E, 0xBEEF), Bytes) << N;
    if (N > 2) {
      EXPECT_NE(DecryptText(E, 0xBEEE), Bytes) << N;
    }
  }
  // Damaged stored texts give bytes, never a fault.
  EXPECT_EQ(DecryptText("Q", 1), "");
  EXPECT_EQ(DecryptText("!!!!", 1).size(), 3u);
}

TEST_F(CloudTokens, TokensAreStoredScrambledAndSharedByTheDrivesOfTheProcess) {
  auto A = Drive("VaultStore");
  A->SetTokens_Access_Refresh(UTF8Decode("ya29.token-\xC3\xA9"), u"refresh-1");
  // The stored form, pinned by its known answer.
  EXPECT_EQ(Stored("VaultStore", "ACCESS_TOKEN"), "S0HaLuGHj3UoqSJ8gC");
  EXPECT_EQ(ReadFileText(Ini).find("refresh-1"), std::string::npos);
  const std::string Stamp = Stored("VaultStore", "REFRESH_TOKEN_TIMESTAMP_UTC");
  ASSERT_FALSE(Stamp.empty());
  EXPECT_EQ(Stamp.size() - Stamp.find('.'), 6u) << Stamp; // five decimals
  EXPECT_LT(std::fabs(std::stod(Stamp) - NowUTC()) * 86400.0, 5.0);
  auto B = Drive("VAULTSTORE"); // cloud IDs compare without case
  EXPECT_EQ(UTF8Encode(B->GetToken_Access()), "ya29.token-\xC3\xA9");
  EXPECT_EQ(UTF8Encode(B->GetToken_Refresh()), "refresh-1");
  // An unchanged value writes nothing and keeps the time of the refresh.
  const TDateTime Before = A->GetToken_Refresh_TimestampUTC();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  A->SetToken_Access(UTF8Decode("ya29.token-\xC3\xA9"));
  EXPECT_EQ(A->GetToken_Refresh_TimestampUTC(), Before);
  EXPECT_EQ(Stored("VaultStore", "REFRESH_TOKEN_TIMESTAMP_UTC"), Stamp);
  // Application keys stay in memory.
  A->SetAppKey(u"app-key-1");
  EXPECT_EQ(UTF8Encode(B->GetAppKey()), "app-key-1");
  EXPECT_EQ(ReadFileText(Ini).find("app-key"), std::string::npos);
}

TEST_F(CloudTokens, StoredTimesAreReadWithEitherSeparatorAndGarbageCountsAsNone) {
  WriteSettingAnsi("REFRESH_TOKEN_TIMESTAMP_UTC", "45000,25000", u"VaultComma");
  WriteSettingAnsi("REFRESH_TOKEN_TIMESTAMP_UTC", "soon", u"VaultGarbage");
  EXPECT_DOUBLE_EQ(Drive("VaultComma")->GetToken_Refresh_TimestampUTC(), 45000.25);
  auto G = Drive("VaultGarbage");
  EXPECT_EQ(G->GetToken_Refresh_TimestampUTC(), 0.0);
  // Unknown last refresh: no test first, a refresh.
  EXPECT_FALSE(G->ShouldTestTokensBeforeRefreshNow());
  G->cShouldTestBeforeRefreshingTokens = true;
  EXPECT_TRUE(G->ShouldTestTokensBeforeRefreshNow());
}

// Tokens in the forms the services send pass; one that would end or split
// the header line it goes into is refused before it is kept.
TEST_F(CloudTokens, AnAccessTokenThatCannotGoIntoAHeaderLineIsRefused) {
  for (const char16_t* Good : {u"ya29.a0AfB_byC-x~1", u"Atza|IQEBLjAsAhRmHjNgHpi0U-Dme37rR6",
                               u"sl.BwXy+/0==", u"eyJ0eXAi.eyJhdWQi.c2ln"})
    EXPECT_NO_THROW(CheckBearerToken(Good)) << UTF8Encode(Good);
  for (const UnicodeString& Bad :
       {UnicodeString(u"t\r\nX-Injected: yes"), UnicodeString(u"t\n"), UnicodeString(u"a b"),
        UnicodeString(u"a\tb"), UnicodeString(u"a\x7f"), UnicodeString(u"a\0b", 3)})
    EXPECT_THROW(CheckBearerToken(Bad), EQVFTPErrorDoNotRetry) << UTF8Encode(Bad);
  auto D = Drive("VaultBadToken");
  EXPECT_THROW(D->SetTokens_Access_Refresh(u"t\r\nX-Injected: yes", u"r"), EQVFTPErrorDoNotRetry);
  EXPECT_EQ(D->GetToken_Access(), u"");
}

TEST_F(CloudTokens, InvalidTokensAreCleared) {
  auto D = Drive("VaultInvalid");
  D->SetToken_Access(UnicodeString(100001, u'x'));
  EXPECT_EQ(D->GetToken_Access(), u"");
  D->SetToken_Access(UnicodeString(100000, u'x'));
  EXPECT_EQ(D->GetToken_Access().size(), 100000u);
  D->SetToken_Auth(UnicodeString(u"ab") + UnicodeString(2, u'\0') + u"cd");
  EXPECT_EQ(D->GetToken_Auth(), u"");
  UnicodeString One = UnicodeString(u"a") + u'\0' + u"b";
  CheckInvalidToken(One);
  EXPECT_EQ(One.size(), 3u);
}

TEST_F(CloudTokens, AConfigurationOthersCanReadGetsNoTokens) {
  auto D = Drive("VaultShared");
  D->SetToken_Refresh(u"first");
  ASSERT_EQ(::chmod(Ini.c_str(), 0644), 0);
  try {
    D->SetToken_Access(u"SEKRIT-shared");
    FAIL() << "stored";
  } catch (const EQVFTPErrorDoNotRetry& E) {
    const std::string M = UTF8Encode(E.Message());
    EXPECT_NE(M.find(Ini), std::string::npos) << M;
    EXPECT_NE(M.find("0600"), std::string::npos) << M;
  }
  EXPECT_EQ(Stored("VaultShared", "ACCESS_TOKEN"), "");
  ASSERT_EQ(::chmod(Ini.c_str(), 0600), 0);
  D->SetToken_Access(u"SEKRIT-private");
  EXPECT_FALSE(Stored("VaultShared", "ACCESS_TOKEN").empty());
  EXPECT_EQ(OwnerAndMode(Ini).substr(OwnerAndMode(Ini).size() - 4), "0600") << OwnerAndMode(Ini);
}

TEST_F(CloudTokens, AnotherProcessHoldingTheLockIsWaitedForAndItsTokensAreTaken) {
  const UnicodeString ID = u"VaultLock";
  auto D = Drive("VaultLock");
  D->SetToken_Access(u"old");
  TCloudTokens* Mine = CloudTokenVault()->GetCloudTokens(ID);
  int Up[2];
  ASSERT_EQ(pipe(Up), 0);
  const pid_t Child = fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    TCloudTokens* Theirs = CloudTokenVault()->GetCloudTokens(ID);
    const char Ok = Theirs->ReserveMutex() ? '1' : '0';
    (void)!write(Up[1], &Ok, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    CloudTokenVault()->SetToken_Access(ID, u"renewed-by-other");
    Theirs->CloseMutex();
    _exit(0);
  }
  char Ok = 0;
  ASSERT_EQ(read(Up[0], &Ok, 1), 1);
  ASSERT_EQ(Ok, '1');
  // The lock is a per-user file in the program's lock folder.
  EXPECT_FALSE(std::filesystem::is_empty(T.File("locks")));
  const auto Start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Mine->EnterAuthMutex(D.get()));
  EXPECT_GE(SecondsSince(Start), 0.5);
  EXPECT_FALSE(Mine->MutexHeld());
  EXPECT_EQ(UTF8Encode(D->GetToken_Access()), "renewed-by-other");
  int St = 0;
  waitpid(Child, &St, 0);
  close(Up[0]);
  close(Up[1]);
  // Now free: taken at once, and then refused to another process.
  EXPECT_TRUE(Mine->EnterAuthMutex(D.get()));
  // (A child of its own, not the copy of this process's held lock.)
  {
    THoldingChild Other([&] { return (new TCloudTokens(ID))->ReserveMutex(); });
    EXPECT_FALSE(Other.Held());
  }
  Mine->LeaveAuthMutex();
  THoldingChild After([&] { return (new TCloudTokens(ID))->ReserveMutex(); });
  EXPECT_TRUE(After.Held());
}

TEST_F(CloudTokens, TwoThreadsOfAnExpiredAccountRefreshOnce) {
  auto D = Drive("VaultThreads");
  D->SetTokens_Access_Refresh(u"stale", u"r");
  RefreshedHoursAgo("VaultThreads", 2);
  D->RefreshTo = u"fresh";
  D->RefreshDelayMs = 300;
  std::thread A([&] { D->CheckDriveConnected(false); });
  std::thread B([&] { D->CheckDriveConnected(false); });
  A.join();
  B.join();
  EXPECT_EQ(D->Refreshes, 1);
  EXPECT_EQ(D->Tests, 0); // refreshed two hours ago: no test first
  EXPECT_EQ(UTF8Encode(D->GetToken_Access()), "fresh");
  // Checked moments ago: nothing more.
  D->CheckDriveConnected(false);
  EXPECT_EQ(D->Refreshes, 1);
}

TEST_F(CloudTokens, GoodTokensAreCheckedAgainAfterHalfAnInterval) {
  auto D = Drive("VaultGood");
  D->SetTokens_Access_Refresh(u"good", u"r");
  RefreshedHoursAgo("VaultGood", 2);
  D->cShouldTestBeforeRefreshingTokens = true;
  D->CheckDriveConnected(false);
  EXPECT_EQ(D->Tests, 1);
  EXPECT_EQ(D->Refreshes, 0);
  const double Ago = (NowUTC() - D->GetToken_Refresh_TimestampUTC()) * 86400.0;
  EXPECT_NEAR(Ago, 1800.0, 5.0);
  // A failed test that is followed by a failed refresh is an error.
  auto F = Drive("VaultFailing");
  F->SetTokens_Access_Refresh(u"bad", u"r");
  RefreshedHoursAgo("VaultFailing", 2);
  F->cShouldTestBeforeRefreshingTokens = true;
  F->TestAnswer = false;
  F->RefreshAnswer = false;
  try {
    F->CheckDriveConnected(false);
    FAIL() << "no error";
  } catch (const EOrbDriveCheckErrorException& E) {
    EXPECT_EQ(UTF8Encode(E.Message()), "Cloud Connection or Authentication Failure");
  }
  EXPECT_EQ(F->Refreshes, 1);
}

TEST_F(CloudTokens, AForcedCheckAfterAnotherProcessRenewedTheTokensIsANormalOne) {
  auto D = Drive("VaultForced");
  D->SetTokens_Access_Refresh(u"mine", u"r");
  RefreshedHoursAgo("VaultForced", 2);
  InChild([] { CloudTokenVault()->SetToken_Access(u"VaultForced", u"theirs"); });
  D->CheckDriveConnected(true);
  EXPECT_EQ(D->Refreshes, 0);
  EXPECT_EQ(UTF8Encode(D->GetToken_Access()), "theirs");
  // Forced without news from elsewhere: refreshed.
  D->CheckDriveConnected(true);
  EXPECT_EQ(D->Refreshes, 1);
  EXPECT_TRUE(D->LastRefreshForced);
}

TEST_F(CloudTokens, TheConnectCheckTestsRefreshesOrFailsClearly) {
  // Refreshed minutes ago: tested, found good.
  auto Good = Drive("VaultConnectGood");
  Good->SetTokens_Access_Refresh(u"a", u"r");
  Good->CheckAuthentication();
  EXPECT_EQ(Good->Tests, 1);
  EXPECT_EQ(Good->Refreshes, 0);
  EXPECT_TRUE(Link.Logged("Connect Successful"));
  // A test that fails with an expiry is followed by a refresh.
  auto Expired = Drive("VaultConnectExpired");
  Expired->SetTokens_Access_Refresh(u"a", u"r");
  Expired->TestThrows = true;
  Expired->RefreshTo = u"b";
  Expired->CheckAuthentication();
  EXPECT_EQ(Expired->Refreshes, 1);
  EXPECT_EQ(UTF8Encode(Expired->GetToken_Access()), "b");
  // Nothing helps and no interaction is possible.
  auto Failing = Drive("VaultConnectFailing");
  Failing->SetTokens_Access_Refresh(u"a", u"r");
  Failing->TestAnswer = false;
  Failing->RefreshAnswer = false;
  try {
    Failing->CheckAuthentication();
    FAIL() << "connected";
  } catch (const ECloudException& E) {
    EXPECT_EQ(UTF8Encode(E.Message()), "Cloud Connect Failed");
  }
  EXPECT_EQ(UTF8Encode(Failing->GetToken_Access()), "a"); // put back
  // Only a new authorisation helps, in a run without a user that the host ends.
  auto Interactive = Drive("VaultConnectInteractive");
  Interactive->cCannotRefreshTokens = true;
  Interactive->TestAnswer = false;
  TCloudHost::AbortRequested = [] { return true; };
  try {
    Interactive->CheckAuthentication();
    FAIL() << "connected";
  } catch (const ECloudException& E) {
    EXPECT_EQ(UTF8Encode(E.Message()),
              "Cloud Connect Failed - Please Run Job Manually in Foreground To Authenticate");
  }
  TCloudHost::AbortRequested = nullptr;
  EXPECT_EQ(Interactive->Auths, 1);
  EXPECT_FALSE(Interactive->LastAutoOpenURL);
  EXPECT_EQ(Interactive->Cancels, 1);
  EXPECT_EQ(Interactive->AuthFormSettings()->Width, 1200);
  // The section and the lock are free again.
  TCloudTokens* Tk = CloudTokenVault()->GetCloudTokens(u"VaultConnectInteractive");
  EXPECT_FALSE(Tk->MutexHeld());
  EXPECT_EQ(Tk->FInCheckDriveConnected.load(), 0);
}

TEST_F(CloudTokens, RequestsOfOneAccountAreSpaced) {
  TCloudTokenVault* V = CloudTokenVault();
  EXPECT_EQ(V->GetNecessaryRequestDelayTicks(u"VaultSpacing", 1000), 0);
  const int64_t Second = V->GetNecessaryRequestDelayTicks(u"VaultSpacing", 1000);
  EXPECT_GT(Second, 900);
  EXPECT_LE(Second, 1000);
  const int64_t Third = V->GetNecessaryRequestDelayTicks(u"VaultSpacing", 1000);
  EXPECT_GT(Third, 1900);
  EXPECT_EQ(V->GetNecessaryRequestDelayTicks(u"VaultSpacingOther", 1000), 0);
}

} // namespace
