// Trust in SSH host keys: only by an explicit choice, bound to host, port
// and key type, kept as SHA-256; a changed key is refused; old bare MD5 and
// SHA-1 entries still count as whole entries. Keys are made by ssh-keygen.
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DozeRAR_SSHBase.h"
#include "QVIniFiles.h"
#include "QVUtilsSettings.h"
#include "Registry.h"
#include "SSLServerTrust.h"
#include "SshHostTrust.h"
#include "TestSupport.h"
#include "TrustListTest.h"
#include "UserIO.h"

namespace ssh_host_trust_tests {

TSshHostKey KeyOf(const std::string& Type, const std::string& Blob) {
  TSshHostKey K;
  K.Type = Type;
  K.Blob = Blob;
  return K;
}

std::string Output(const std::string& Command) {
  std::string R;
  if (FILE* P = popen(Command.c_str(), "r")) {
    char Buf[4096];
    size_t N;
    while ((N = fread(Buf, 1, sizeof Buf, P)) > 0)
      R.append(Buf, N);
    pclose(P);
  }
  return R;
}

// The n-th blank-separated word of Text.
std::string Word(const std::string& Text, size_t N) {
  std::istringstream In(Text);
  std::string W;
  for (size_t I = 0; I <= N; ++I)
    if (!(In >> W)) return {};
  return W;
}

struct TMadeKey {
  std::string PubFile;
  TSshHostKey Key;
};

// A host key made by ssh-keygen, read back from its ".pub" line.
TMadeKey MakeKey(const std::string& Dir, const std::string& Name, const std::string& Type) {
  TMadeKey M;
  const std::string File = Dir + "/" + Name;
  Output("ssh-keygen -q -t " + Type + " -N '' -C test -f '" + File + "' </dev/null");
  M.PubFile = File + ".pub";
  std::ifstream In(M.PubFile);
  std::string Line;
  std::getline(In, Line);
  M.Key.Type = Word(Line, 0);
  const std::string B64 = Word(Line, 1);
  std::string Blob(B64.size(), '\0');
  const int N =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(Blob.data()),
                      reinterpret_cast<const unsigned char*>(B64.data()), int(B64.size()));
  size_t Pad = 0;
  while (Pad < B64.size() && B64[B64.size() - 1 - Pad] == '=')
    ++Pad;
  Blob.resize(size_t(N > 0 ? N : 0) - Pad);
  M.Key.Blob = Blob;
  return M;
}

// A settings file and a machine store of the test's own, "/ACCEPTSERVER"
// off, and two ed25519 keys and an ECDSA key.
class SshHostTrust : public TrustListTest {
protected:
  SshHostTrust() : TrustListTest(u"KnownSSHHosts", "qvsshtrust") {}
  static void SetUpTestSuite() {
    Keys = new TempDir("qvsshkeys");
    Key = MakeKey(Keys->path(), "a", "ed25519");
    Other = MakeKey(Keys->path(), "b", "ed25519");
    Ecdsa = MakeKey(Keys->path(), "c", "ecdsa");
  }
  static void TearDownTestSuite() {
    delete Keys;
    Keys = nullptr;
  }
  void SetUp() override {
    ASSERT_FALSE(Key.Key.Blob.empty()) << "ssh-keygen made no key";
    ASSERT_NE(Key.Key.Blob, Other.Key.Blob);
    TrustListTest::SetUp();
    mkdir(Machine.c_str(), 0755);
    RegStoreSetFolders(UTF8Decode(Dir.path() + "/user"), UTF8Decode(Machine));
    RegStoreDropCache();
  }
  void TearDown() override {
    RegStoreSetFolders(UnicodeString(), UnicodeString());
    RegStoreDropCache();
    TrustListTest::TearDown();
  }
  // Validates Key for the server with a fresh adapter state; Message gets
  // the refusal's text.
  bool Check(const std::string& Host, uint16_t Port, const TSshHostKey& K, std::string& Message) {
    TSshTrustState State;
    std::string NotStarted;
    State.SetNotStartedMsg = [&](const std::string& M) { NotStarted = M; };
    bool Validate = true;
    Message.clear();
    try {
      SSHClientKeyValidate(State, Host, Port, K, Validate);
      EXPECT_TRUE(Validate);
      EXPECT_EQ(NotStarted, "");
    } catch (const Exception& E) {
      EXPECT_FALSE(Validate);
      Message = E.what();
      EXPECT_EQ(NotStarted, Message);
    }
    return Validate;
  }

  static inline TempDir* Keys = nullptr;
  static inline TMadeKey Key, Other, Ecdsa;
  std::string Machine = Dir.path() + "/machine";
};

std::string Upper(std::string S) {
  for (char& C : S)
    C = char(std::toupper(static_cast<unsigned char>(C)));
  return S;
}

std::string Colons(const std::string& Hex) {
  std::string R;
  for (size_t I = 0; I < Hex.size(); I += 2)
    R += (I ? ":" : "") + Hex.substr(I, 2);
  return R;
}

// The fingerprint forms against ssh-keygen's (MD5, SHA-256) and sha1sum's
// digest of the key blob (SHA-1).
TEST_F(SshHostTrust, FingerprintsAsSshKeygenShowsThem) {
  for (const TMadeKey* M : {&Key, &Ecdsa}) {
    SCOPED_TRACE(M->Key.Type);
    const std::string Md5 = Word(Output("ssh-keygen -l -E md5 -f '" + M->PubFile + "'"), 1);
    const std::string Sha256 = Word(Output("ssh-keygen -l -E sha256 -f '" + M->PubFile + "'"), 1);
    ASSERT_EQ(Md5.substr(0, 4), "MD5:") << "ssh-keygen -l -E md5 said " << Md5;
    EXPECT_EQ(SshFingerprintMD5(M->Key.Blob), Md5.substr(4));
    EXPECT_EQ(SshFingerprintMD5(M->Key.Blob).size(), 47u);
    EXPECT_EQ(SshFingerprintSHA256(M->Key.Blob), Sha256);
    const std::string BlobFile = Keys->path() + "/blob";
    std::ofstream(BlobFile, std::ios::binary) << M->Key.Blob;
    const std::string Sha1 = Colons(Word(Output("sha1sum '" + BlobFile + "'"), 0));
    EXPECT_EQ(SshFingerprintSHA1(M->Key.Blob), Sha1);
    EXPECT_EQ(Sha1.size(), 59u);
  }
  EXPECT_EQ(SshHostEntry("LocalHost", 2222, Key.Key),
            "[localhost]:2222 ssh-ed25519 " + SshFingerprintSHA256(Key.Key.Blob));
  EXPECT_EQ(SshHostEntry("::1", 22, Key.Key).substr(0, 10), "[::1]:22 s");
}

// What the stored list and the switch make of Key offered by localhost:2222
// to an unattended run.
TEST_F(SshHostTrust, DecisionTable) {
  const std::string Md5 = SshFingerprintMD5(Key.Key.Blob);
  const std::string Sha1 = SshFingerprintSHA1(Key.Key.Blob);
  const std::string New = SshFingerprintSHA256(Key.Key.Blob);
  const std::string Old = SshFingerprintSHA256(Other.Key.Blob);
  const std::string Bound = "[localhost]:2222 ssh-ed25519 " + New;
  const std::string EcdsaPrint = SshFingerprintSHA256(Ecdsa.Key.Blob);
  const std::string EcdsaBound = "[localhost]:2222 ecdsa-sha2-nistp256 " + EcdsaPrint;
  const std::string Unknown = SSHServerUnknownMessage;
  const std::string Changed = "FEHLER: SSH host key of [localhost]:2222 has changed";
  struct TCase {
    const char* Name;
    std::string Known;
    bool Switch;
    bool Accepted;
    std::string Message;     // the refusal begins so
    std::string StoredAfter; // "=" : unchanged
  } Cases[] = {
      {"nothing stored", "", false, false, Unknown, "="},
      {"nothing stored, /ACCEPTSERVER stores it", "", true, true, "", "," + Bound},
      {"entry of this host and port", "," + Bound, false, true, "", "="},
      {"entry of this host, written in capitals", ",[LOCALHOST]:2222 ssh-ed25519 " + New, false,
       true, "", "="},
      {"the same key on another port is unknown", ",[localhost]:2223 ssh-ed25519 " + New, false,
       false, Unknown, "="},
      {"the same key on another host is unknown", ",[127.0.0.1]:2222 ssh-ed25519 " + New, false,
       false, Unknown, "="},
      {"only a key of another type known: changed", "," + EcdsaBound, false, false, Changed, "="},
      {"only a key of another type known, /ACCEPTSERVER stores nothing", "," + EcdsaBound, true,
       false, Changed, "="},
      {"another type known beside this key", "," + EcdsaBound + "," + Bound, false, true, "", "="},
      {"another type known, and an old entry of this key: honoured and bound",
       "," + EcdsaBound + "," + Md5, false, true, "", "," + EcdsaBound + "," + Md5 + "," + Bound},
      {"another type known on another port", ",[localhost]:2223 ecdsa-sha2-nistp256 " + EcdsaPrint,
       false, false, Unknown, "="},
      {"changed key", ",[localhost]:2222 ssh-ed25519 " + Old, false, false, Changed, "="},
      {"changed key, also with /ACCEPTSERVER", ",[localhost]:2222 ssh-ed25519 " + Old, true, false,
       Changed, "="},
      {"changed, though an old entry names the new key",
       ",[localhost]:2222 ssh-ed25519 " + Old + "," + Md5, false, false, Changed, "="},
      {"old MD5 entry: honoured and bound", "," + Md5, false, true, "", "," + Md5 + "," + Bound},
      {"old SHA-1 entry in capitals: honoured and bound", "x," + Upper(Sha1) + ",", false, true, "",
       "x," + Upper(Sha1) + ",," + Bound},
      {"old MD5 entry of another key", "," + SshFingerprintMD5(Other.Key.Blob), false, false,
       Unknown, "="},
      {"the MD5 text inside a longer entry", "," + Md5 + ":00:11:22:33", false, false, Unknown,
       "="},
      {"the MD5 text inside a bound entry", ",[localhost]:2223 ssh-ed25519 " + Md5, false, false,
       Unknown, "="},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    Store(C.Known);
    Accept = C.Switch;
    std::string Message;
    EXPECT_EQ(Check("localhost", 2222, Key.Key, Message), C.Accepted);
    EXPECT_EQ(Message.substr(0, C.Message.size()), C.Message) << Message;
    EXPECT_EQ(Stored(), C.StoredAfter == "=" ? C.Known : C.StoredAfter);
  }
}

// A changed key's message names the server and both fingerprints.
TEST_F(SshHostTrust, ChangedKeyNamesServerAndBothFingerprints) {
  Store(",[example.org]:2200 ssh-ed25519 " + SshFingerprintSHA256(Other.Key.Blob));
  std::string Message;
  EXPECT_FALSE(Check("Example.ORG", 2200, Key.Key, Message));
  for (const std::string& Part :
       {std::string("[example.org]:2200"), "stored " + SshFingerprintSHA256(Other.Key.Blob),
        "offered " + SshFingerprintSHA256(Key.Key.Blob), std::string("KnownSSHHosts")})
    EXPECT_NE(Message.find(Part), std::string::npos) << Part << " in " << Message;
}

// A key of another type than the one stored names both types and keys.
TEST_F(SshHostTrust, KeyOfAnotherTypeNamesBothTypes) {
  Store(",[example.org]:2200 ssh-ed25519 " + SshFingerprintSHA256(Key.Key.Blob));
  std::string Message;
  EXPECT_FALSE(Check("example.org", 2200, Ecdsa.Key, Message));
  EXPECT_NE(Message.find("FEHLER: SSH host key of [example.org]:2200 has changed (stored "
                         "ssh-ed25519 " +
                         SshFingerprintSHA256(Key.Key.Blob) + ", offered " + Ecdsa.Key.Type + " " +
                         SshFingerprintSHA256(Ecdsa.Key.Blob) + ")"),
            std::string::npos)
      << Message;
}

// The question to the host: it names the key and the server, runs with
// the run's abort flag; a no stores nothing, a yes stores the entry. An
// adapter that accepted a key takes it again on reconnection without the
// list; a new adapter reads the list.
TEST_F(SshHostTrust, QuestionAndReconnection) {
  TTrustQuestions Q;
  SetDecisionHook(&Q, &TTrustQuestions::Hook);
  std::atomic<bool> RunAbort{false};
  const TAbortFlagRef ThreadFlag = CurrentThreadAbortFlag;
  std::vector<std::string> Steps;
  TSshTrustState First;
  First.RunAbortFlag = &RunAbort;
  First.PreparatoryStep = [&](const std::string& S) { Steps.push_back(S); };
  bool Validate = true;
  EXPECT_THROW(SSHClientKeyValidate(First, "localhost", 2222, Key.Key, Validate), Exception);
  EXPECT_FALSE(Validate);
  ASSERT_EQ(Q.Asked.size(), 1u);
  EXPECT_EQ(Q.Flags[0], &RunAbort);
  EXPECT_EQ(CurrentThreadAbortFlag, ThreadFlag);
  for (const std::string& Part :
       {"Please verify the SSH public key fingerprint (MD5). Is this correct?\r\n\r\n" +
            SshFingerprintMD5(Key.Key.Blob),
        std::string("[localhost]:2222"), SshFingerprintSHA256(Key.Key.Blob)})
    EXPECT_NE(Q.Asked[0].find(Part), std::string::npos) << Part << " in " << Q.Asked[0];
  EXPECT_EQ(Steps, std::vector<std::string>{"run again with /ACCEPTSERVER command line parameter"});
  EXPECT_EQ(Stored(), "");

  Q.Answer = true;
  SSHClientKeyValidate(First, "localhost", 2222, Key.Key, Validate);
  EXPECT_TRUE(Validate);
  EXPECT_EQ(Stored(), "," + SshHostEntry("localhost", 2222, Key.Key));

  Store("");
  SSHClientKeyValidate(First, "localhost", 2222, Key.Key, Validate);
  EXPECT_TRUE(Validate) << "a reconnection of the adapter checked again";
  EXPECT_EQ(Q.Asked.size(), 2u);
  Q.Answer = false;
  std::string Message;
  EXPECT_FALSE(Check("localhost", 2222, Key.Key, Message));
  EXPECT_EQ(Message, std::string(SSHServerUnknownMessage) + " (server [localhost]:2222, key " +
                         "ssh-ed25519 " + SshFingerprintSHA256(Key.Key.Blob) + ")");

  Accept = true;
  Steps.clear();
  TSshTrustState Second;
  Second.PreparatoryStep = [&](const std::string& S) { Steps.push_back(S); };
  SSHClientKeyValidate(Second, "localhost", 2223, Key.Key, Validate);
  EXPECT_TRUE(Validate);
  EXPECT_EQ(Steps,
            std::vector<std::string>{"Accepting new SSH server and storing SSH fingerprint: " +
                                     SshFingerprintSHA256(Key.Key.Blob)});
  EXPECT_EQ(Q.Asked.size(), 3u) << "/ACCEPTSERVER asked";
}

// A check that may not ask (one no person waits for) takes an unknown key
// only with /ACCEPTSERVER, even where a host would answer yes.
TEST_F(SshHostTrust, CheckThatMayNotAskTakesOnlyAcceptServer) {
  TTrustQuestions Q;
  Q.Answer = true;
  SetDecisionHook(&Q, &TTrustQuestions::Hook);
  TSshTrustState Quiet;
  Quiet.MayAsk = false;
  bool Validate = true;
  EXPECT_THROW(SSHClientKeyValidate(Quiet, "localhost", 2222, Key.Key, Validate), Exception);
  EXPECT_FALSE(Validate);
  EXPECT_TRUE(Q.Asked.empty());
  EXPECT_EQ(Stored(), "");
  Accept = true;
  SSHClientKeyValidate(Quiet, "localhost", 2222, Key.Key, Validate);
  EXPECT_TRUE(Validate);
  EXPECT_TRUE(Q.Asked.empty());
  EXPECT_EQ(Stored(), "," + SshHostEntry("localhost", 2222, Key.Key));
}

// Entries an installer placed in the machine store count only while the
// store and its folder belong to root and nobody else may write them.
TEST_F(SshHostTrust, InstallerEntries) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a root-owned machine store";
  const std::string Value = ",[localhost]:2222 ssh-ed25519 " + SshFingerprintSHA256(Key.Key.Blob) +
                            "," + SshFingerprintMD5(Ecdsa.Key.Blob) + std::string(1, '\0');
  HKEY K = 0;
  ASSERT_EQ(RegStoreCreateKey(HKEY_LOCAL_MACHINE, "Software\\Quorvanta", KEY_ALL_ACCESS, K),
            RegResultSuccess);
  ASSERT_EQ(RegStoreSetValue(K, "KnownSSHHostsFromInstaller", REG_SZ, Value.data(),
                             uint32_t(Value.size())),
            RegResultSuccess);
  RegStoreCloseKey(K);
  const std::string File = UTF8Encode(RegStoreFileName(HKEY_LOCAL_MACHINE));
  ASSERT_EQ(File.substr(0, Machine.size()), Machine);
  struct TCase {
    const char* Name;
    mode_t FileMode, FolderMode;
    uid_t Owner;
    gid_t Group;
    bool Trusted;
  } Cases[] = {
      {"root's, 0644 in a 0755 folder", 0644, 0755, 0, 0, true},
      {"root's, group root may write", 0664, 0775, 0, 0, true},
      {"writable by others", 0646, 0755, 0, 0, false},
      {"writable by another group", 0664, 0755, 0, 65534, false},
      {"owned by another user", 0644, 0755, 65534, 0, false},
      {"in a folder others may write", 0644, 0757, 0, 0, false},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    ASSERT_EQ(chown(File.c_str(), C.Owner, C.Group), 0);
    ASSERT_EQ(chmod(File.c_str(), C.FileMode), 0);
    ASSERT_EQ(chmod(Machine.c_str(), C.FolderMode), 0);
    Store("");
    std::string Message;
    EXPECT_EQ(Check("localhost", 2222, Key.Key, Message), C.Trusted) << Message;
    EXPECT_EQ(Stored(), "");
    // The installer's old entry is bound to the server in the user's list.
    EXPECT_EQ(Check("localhost", 2222, Ecdsa.Key, Message), C.Trusted) << Message;
    EXPECT_EQ(Stored(), C.Trusted ? "," + SshHostEntry("localhost", 2222, Ecdsa.Key) : "");
  }
}

// A key without bytes, or a key type or host that would not read back as
// one entry, binds nothing: never trusted, not even with the switch, and
// nothing is stored.
TEST_F(SshHostTrust, UnbindableKeyNeverTrusted) {
  Store(",");
  Accept = true;
  const std::string Injected =
      "ssh-ed25519,[other]:22 ssh-ed25519 " + SshFingerprintSHA256(Other.Key.Blob) + ",x";
  struct TCase {
    const char* Name;
    std::string Host;
    TSshHostKey K;
  } Cases[] = {
      {"no bytes", "localhost", KeyOf("ssh-ed25519", "")},
      {"no type", "localhost", KeyOf("", Key.Key.Blob)},
      {"a type holding entries", "localhost", KeyOf(Injected, Key.Key.Blob)},
      {"a host holding a comma", "a,b", Key.Key},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    std::string Message;
    EXPECT_FALSE(Check(C.Host, 22, C.K, Message));
    EXPECT_EQ(Message.rfind(std::string(SSHServerUnknownMessage) + " (server ", 0), 0u) << Message;
    EXPECT_EQ(Stored(), ",");
  }
}

TEST_F(SshHostTrust, KeyErrorTexts) {
  const std::pair<int32_t, std::string> Cases[] = {
      {3329, "Invalid public key"}, {3337, "Invalid passphrase"}, {3339, "Unsupported Curve"},
      {3328, "Key Error 00000D00"}, {3340, "Key Error 00000D0C"}, {4096, "Key Error 00001000"},
      {-1, "Key Error FFFFFFFF"},
  };
  for (const auto& [Code, Text] : Cases)
    EXPECT_EQ(TdmDozeRAR_SSHBase::SSHKeyErrorText(Code), Text) << Code;
}

// The adapter base: the check through it, reported by adapter number 1;
// incomplete uploads are deleted.
TEST_F(SshHostTrust, AdapterBase) {
  TdmDozeRAR_SSHBase A;
  EXPECT_TRUE(A.FTPShouldDeleteIncompleteUploads());
  A.SBBDMNumber = 1;
  Accept = true;
  bool Validate = false;
  A.SSHClientKeyValidate("localhost", 22, Key.Key, Validate);
  EXPECT_TRUE(Validate);
  EXPECT_EQ(A.SSHTrust.lastokkey, SshHostEntry("localhost", 22, Key.Key));
  Accept = false;
  EXPECT_THROW(A.SSHClientKeyValidate("localhost", 22, Other.Key, Validate), Exception);
  EXPECT_FALSE(Validate);
}

} // namespace ssh_host_trust_tests
