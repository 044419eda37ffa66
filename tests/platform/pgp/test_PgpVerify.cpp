// Signed messages checked against the keys of one key file, with keys and
// signatures made by gpg in a key ring of the test's own folder.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include "PgpVerify.h"
#include "TestSupport.h"

namespace {

// A gpg home of the test's own with two signing keys, "admin" and
// "stranger"; the agent it starts is ended with it.
class PgpVerifyTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    Tmp = new TempDir("qvpgpt");
    Home = Tmp->File("gnupg");
    ASSERT_EQ(Sh("mkdir -m 700 '" + Home + "'"), 0);
    for (const char* Who : {"admin", "stranger"})
      ASSERT_EQ(Sh(Gpg() + "--quick-gen-key '" + std::string(Who) + " <" + Who +
                   "@example.invalid>' ed25519 sign never"),
                0);
    ASSERT_EQ(Sh(Gpg() + "--export admin@example.invalid > '" + Tmp->File("admin.pgp") + "'"), 0);
    ASSERT_EQ(Sh(Gpg() + "--export > '" + Tmp->File("both.pgp") + "'"), 0);
    WriteFileText(Tmp->File("content"), std::string("greeting\0command 3", 18));
  }
  static void TearDownTestSuite() {
    Sh("gpgconf --homedir '" + Home + "' --kill all >/dev/null 2>&1");
    delete Tmp;
    Tmp = nullptr;
  }
  static int Sh(const std::string& Cmd) {
    const int S = system(Cmd.c_str());
    return WIFEXITED(S) ? WEXITSTATUS(S) : -1;
  }
  static std::string Gpg() {
    return "gpg --batch --quiet --no-tty --pinentry-mode loopback --passphrase '' --homedir '" +
           Home + "' ";
  }
  // The content signed with the options given (signers, armour).
  static std::string Signed(const std::string& Options) {
    const std::string Out = Tmp->File("signed.out");
    unlink(Out.c_str());
    EXPECT_EQ(Sh(Gpg() + Options + " --output '" + Out + "' --sign '" + Tmp->File("content") + "'"),
              0);
    return ReadFileText(Out);
  }
  bool Verify(const std::string& KeyFile, const std::string& Message) {
    return PgpVerifySignedMessage(Tmp->File(KeyFile), Message, Content, Error);
  }
  static TempDir* Tmp;
  static std::string Home;
  std::string Content, Error;
};
TempDir* PgpVerifyTest::Tmp = nullptr;
std::string PgpVerifyTest::Home;

TEST_F(PgpVerifyTest, AMessageSignedByTheListedKeyGivesItsContent) {
  for (const std::string Armour : {"", "--armor"}) {
    ASSERT_TRUE(Verify("admin.pgp", Signed("-u admin@example.invalid " + Armour))) << Error;
    EXPECT_EQ(Content, std::string("greeting\0command 3", 18));
  }
}

TEST_F(PgpVerifyTest, UnsignedWronglySignedOrUnlistedMessagesAreRefused) {
  const std::string Good = Signed("-u admin@example.invalid --compress-algo none");
  std::string Tampered = Good;
  const size_t At = Tampered.find("command 3");
  ASSERT_NE(At, std::string::npos);
  Tampered[At + 8] = '4';
  // A literal packet without any signature.
  const std::string Out = Tmp->File("stored.out");
  ASSERT_EQ(Sh(Gpg() + "--output '" + Out + "' --store '" + Tmp->File("content") + "'"), 0);
  const struct {
    const char* What;
    std::string KeyFile, Message;
  } Cases[] = {
      {"no OpenPGP data", "admin.pgp", "greeting command 3"},
      {"unsigned", "admin.pgp", ReadFileText(Out)},
      {"content changed after signing", "admin.pgp", Tampered},
      // The stranger's key is in the user's key ring, not in the key file.
      {"signed by a key not listed", "admin.pgp", Signed("-u stranger@example.invalid")},
      {"two signatures", "both.pgp",
       Signed("-u admin@example.invalid -u stranger@example.invalid")},
      {"no key file", "missing.pgp", Good},
  };
  for (const auto& C : Cases) {
    EXPECT_FALSE(Verify(C.KeyFile, C.Message)) << C.What;
    EXPECT_FALSE(Error.empty()) << C.What;
    EXPECT_TRUE(Content.empty()) << C.What;
  }
  EXPECT_FALSE(Verify("missing.pgp", Good));
  EXPECT_NE(Error.find(Tmp->File("missing.pgp")), std::string::npos) << Error;
  // The same message passes with the right key file: the refusals were the
  // message's, not the layer's.
  EXPECT_TRUE(Verify("admin.pgp", Good)) << Error;
}

} // namespace
