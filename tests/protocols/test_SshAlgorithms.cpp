// What the stored SSH option sets of a profile offer the SSH layer.
#include <gtest/gtest.h>

#include "SideErrors.h"
#include "SshAlgorithms.h"

namespace {

// The sets a new profile stores.
TSSHOptions Defaults() {
  TSSHOptions O;
  O.CompressionLevel = 9;
  O.EncryptionAlgorithms = 0x1F7EFEFFFLL;
  O.KeyExchangeAlgorithms = 0x3F;
  O.PublicKeyAlgorithms = 0x1FFFFF;
  O.MACAlgorithms = 0x7FFFF;
  return O;
}

// A new profile's sets: the GCM ciphers in the layer's one form, no
// "none", the curve-less key exchanges the set names, every host key.
TEST(SshAlgorithms, ANewProfilesSets) {
  TSshOptions O;
  ASSERT_TRUE(ApplySshProfileOptions(Defaults(), O));
  EXPECT_EQ(O.Ciphers, "aes256-gcm@openssh.com,aes128-gcm@openssh.com,aes256-ctr,aes192-ctr,"
                       "aes128-ctr,aes256-cbc,aes192-cbc,aes128-cbc,3des-cbc");
  EXPECT_EQ(O.KeyExchange, "diffie-hellman-group-exchange-sha256,diffie-hellman-group14-sha1,"
                           "diffie-hellman-group1-sha1,diffie-hellman-group-exchange-sha1");
  EXPECT_EQ(O.HostKeyTypes, "ssh-ed25519,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,"
                            "ecdsa-sha2-nistp256,rsa-sha2-512,rsa-sha2-256,ssh-rsa");
  EXPECT_EQ(O.Macs, "hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com,"
                    "hmac-sha1-etm@openssh.com,hmac-sha2-256,hmac-sha2-512,hmac-sha1");
  EXPECT_EQ(O.CompressionLevel, 9);
}

// A set of 0 leaves every option to the layer, compression included; a set
// that names only what the layer lacks (or "none") is refused by name.
TEST(SshAlgorithms, EmptyAndUnusableSets) {
  struct TCase {
    const char* Name;
    int64_t TSSHOptions::*Set;
    int64_t Bits;
    const char* Refusal; // nullptr: the defaults stay
  } Cases[] = {
      {"no MAC set", &TSSHOptions::MACAlgorithms, 0, nullptr},
      {"no cipher set", &TSSHOptions::EncryptionAlgorithms, 0, nullptr},
      {"only the cipher none", &TSSHOptions::EncryptionAlgorithms, int64_t(1) << 14, "encryption"},
      {"only twofish", &TSSHOptions::EncryptionAlgorithms, int64_t(1) << 2, "encryption"},
      {"only the MAC none", &TSSHOptions::MACAlgorithms, int64_t(1) << 4, "MAC"},
      {"only RSA key exchanges", &TSSHOptions::KeyExchangeAlgorithms, 0x30, "key exchange"},
      {"only DSA host keys", &TSSHOptions::PublicKeyAlgorithms, 1, "host key"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    TSSHOptions P = Defaults();
    P.*C.Set = C.Bits;
    TSshOptions O;
    O.CompressionLevel = 3;
    if (!C.Refusal) {
      EXPECT_FALSE(ApplySshProfileOptions(P, O));
      EXPECT_EQ(O.Ciphers + O.KeyExchange + O.HostKeyTypes + O.Macs, "");
      EXPECT_EQ(O.CompressionLevel, 3);
      continue;
    }
    try {
      ApplySshProfileOptions(P, O);
      ADD_FAILURE() << "applied";
    } catch (const ESideError& E) {
      const std::string Text = E.what();
      EXPECT_NE(Text.find(std::string("SSH ") + C.Refusal + " algorithms"), std::string::npos)
          << Text;
      EXPECT_NE(Text.find("(set " + std::to_string(C.Bits) + ")"), std::string::npos) << Text;
    }
  }
}

} // namespace
