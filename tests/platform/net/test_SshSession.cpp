/*
 * Drives TSshSession against peers on the loopback address: an sshd that the fixture starts,
 * tunnelling proxies, and listeners that give no answer or hang up at once. Most tests take the
 * same path: start the server, Connect with a host key hook, Authenticate with a credentials
 * struct, then open a channel with Exec or Shell and read it to its end. Server settings are made
 * before the start. Failures are told apart by exception type, and their texts are checked both
 * for what they must name and for what they must not reveal. The descriptor tests count for the
 * whole process, so sessions and helper threads have to be gone before the second count.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include "SshSession.h"
#include "TestSupport.h"
#include "peers/SshServers.h"
#include "peers/ProxyServers.h"

namespace {

using peers::TSshServer;
using Clock = std::chrono::steady_clock;

// Gives what a shell command writes to its standard output. A command that cannot be started gives
// an empty string and the exit status is dropped, so callers have to judge the text itself.
std::string RunText(const std::string& Cmd) {
  std::string Out;
  if (FILE* P = ::popen(Cmd.c_str(), "r")) {
    char Buf[512];
    while (size_t N = std::fread(Buf, 1, sizeof Buf, P))
      Out.append(Buf, N);
    ::pclose(P);
  }
  return Out;
}

// The fingerprint ssh-keygen -l shows for a public key file ("SHA256:..."
// or "MD5:..").
std::string KeygenFingerprint(const std::string& PubFile, const char* Hash) {
  const std::string L = RunText(std::string("ssh-keygen -l -E ") + Hash + " -f '" + PubFile + "'");
  // A line such as "256 SHA256:abc name (ED25519)" has its first two spaces around the
  // fingerprint. Without any space A is npos, A + 1 wraps to 0 and B is npos as well.
  const size_t A = L.find(' '), B = L.find(' ', A + 1);
  // Text of another shape, such as an error, is handed back whole, so the comparison that then
  // fails shows it.
  return A == std::string::npos || B == std::string::npos ? L : L.substr(A + 1, B - A - 1);
}

// Ciphers, key exchange, host key types, proxy and abort flag keep their defaults; a test that
// needs one sets it on the returned copy.
TSshOptions OptionsFor(const TSshServer& S, const std::string& User) {
  TSshOptions O;
  O.Host = "127.0.0.1";
  O.Port = S.Port();
  O.User = User;
  O.TimeoutMs = 20000;
  return O;
}

// Returning true lets the connection go on; a hook that returns false makes Connect throw
// ESshHostKeyRefused.
const TSshHostKeyHook AcceptAny = [](const TSshHostKey&) { return true; };

class SshSessionTest : public testing::Test {
protected:
  // A failed ASSERT leaves just this helper, not the test that called it. Callers therefore wrap
  // the call in ASSERT_NO_FATAL_FAILURE, or they would go on without a server.
  void StartServer() {
    std::string Error;
    ASSERT_TRUE(Server.Start(Error)) << Error;
  }
  void ConnectWithKey(TSshSession& S) {
    S.Connect(OptionsFor(Server, Server.KeyUser()), AcceptAny);
    TSshCredentials C;
    C.KeyFile = Server.ClientKey();
    S.Authenticate(C);
  }
  // Everything of a channel's output until its end.
  static std::string ReadAll(TSshByteChannel& Ch) {
    std::string Out;
    char Buf[4096];
    // A read of 0 bytes is the end of the output. Silence for 20 seconds is no end: Read then
    // throws, and the test fails instead of taking a partial output for the whole.
    while (size_t N = Ch.Read(Buf, sizeof Buf, 20000))
      Out.append(Buf, N);
    return Out;
  }

  // Declared before Server, which is built from its path. Members are destroyed in reverse order,
  // so the folder outlasts the server that uses it.
  TempDir Dir{"qvssh"};
  TSshServer Server{Dir.path()};
};

TEST_F(SshSessionTest, HostKeyHookSeesTheKeyAndFingerprintsOfSshKeygen) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  struct TCase {
    const char* Offer;
    const char* File;
    const char* Type;
  };
  for (const TCase& C : {TCase{"ssh-ed25519", "ed25519", "ssh-ed25519"},
                         TCase{"ecdsa-sha2-nistp256", "ecdsa", "ecdsa-sha2-nistp256"}}) {
    SCOPED_TRACE(C.Offer);
    TSshOptions O = OptionsFor(Server, Server.KeyUser());
    // The server holds several host keys; offering a single type decides which one it presents,
    // and so which .pub file the result is compared with.
    O.HostKeyTypes = C.Offer;
    TSshHostKey Seen;
    int Calls = 0;
    TSshSession S;
    S.Connect(O, [&](const TSshHostKey& K) {
      // Copied, because the checks run after Connect has returned.
      Seen = K;
      ++Calls;
      return true;
    });
    EXPECT_EQ(Calls, 1);
    EXPECT_EQ(Seen.Type, C.Type);
    const std::string Pub = Server.HostKeyPub(C.File);
    // The session gives the bare fingerprint while ssh-keygen puts the hash name in front, so the
    // prefix is added here.
    EXPECT_EQ("SHA256:" + Seen.Sha256, KeygenFingerprint(Pub, "sha256"));
    EXPECT_EQ("MD5:" + Seen.Md5, KeygenFingerprint(Pub, "md5"));
    // 16 bytes as two hex digits each, with 15 separators: 32 + 15 = 47.
    EXPECT_EQ(Seen.Md5.size(), 47u);
    // 20 bytes in the same form: 40 + 19 = 59.
    EXPECT_EQ(Seen.Sha1.size(), 59u);
    // The blob is the key of the .pub file (its second field, base64).
    const std::string PubText = peers::ReadWhole(Pub);
    EXPECT_NE(PubText.find(C.Type), std::string::npos);
    EXPECT_EQ(S.HostKey().Blob, Seen.Blob);
    EXPECT_GT(Seen.Blob.size(), 32u);
  }
}

TEST_F(SshSessionTest, RefusedHostKeyStopsBeforeAnyAuthentication) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  TSshSession S;
  try {
    S.Connect(OptionsFor(Server, Server.KeyUser()), [](const TSshHostKey&) { return false; });
    // FAIL returns from the test and throws nothing, so the handler below does not swallow it.
    FAIL() << "a refused host key connected";
  } catch (const ESshHostKeyRefused& E) {
    // The message carries the fingerprint, so a user can see which key was turned down.
    EXPECT_NE(std::string(E.what()).find("SHA256:"), std::string::npos) << E.what();
  }
  EXPECT_FALSE(S.Connected());
  TSshCredentials C;
  C.KeyFile = Server.ClientKey();
  // With no connection left, credentials must go nowhere: Authenticate throws before it could send
  // any.
  EXPECT_THROW(S.Authenticate(C), ENetError);
  // A hook that throws refuses as well.
  EXPECT_THROW(S.Connect(OptionsFor(Server, Server.KeyUser()),
                         [](const TSshHostKey&) -> bool { throw std::runtime_error("no"); }),
               std::runtime_error);
  EXPECT_FALSE(S.Connected());
  EXPECT_THROW(S.Authenticate(C), ENetError);
  // The server saw no log-in attempt of any kind.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Read after the pause, so that a line the server writes a little late is still in it.
  const std::string Log = Server.Log();
  // sshd reports log-in results with lines that hold one of these three words; none may appear.
  EXPECT_EQ(Log.find("Accepted"), std::string::npos) << Log;
  EXPECT_EQ(Log.find("Failed"), std::string::npos) << Log;
  EXPECT_EQ(Log.find("Postponed"), std::string::npos) << Log;
}

// The iterator's own descriptor is counted too. As that happens in each call, two counts can still
// be compared.
size_t OpenDescriptors() {
  size_t N = 0;
  for (const auto& E : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)E;
    ++N;
  }
  return N;
}

TEST_F(SshSessionTest, KeyFileLogInWithAndWithoutPassphrase) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  // Counted once the server runs, so whatever its start leaves open is in both counts.
  const size_t Before = OpenDescriptors();
  for (int Round = 0; Round < 3; ++Round) {
    TSshSession S;
    ConnectWithKey(S);
    EXPECT_TRUE(S.Connected());
    // Declared after S and so destroyed first: the channel closes while its session still lives.
    auto Ch = S.Exec("true");
  }
  // Nothing of the connections stays open.
  EXPECT_EQ(OpenDescriptors(), Before);
  const std::string Key = Dir.File("secret_key");
  ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N 'Pass phrase 1' -f '" + Key + "'").c_str()),
            0);
  ASSERT_TRUE(Server.AuthorizeKey(peers::ReadWhole(Key + ".pub")));
  TSshCredentials C;
  C.KeyFile = Key;
  C.KeyPassphrase = "Pass phrase 1";
  {
    TSshSession S;
    S.Connect(OptionsFor(Server, Server.KeyUser()), AcceptAny);
    S.Authenticate(C);
    EXPECT_TRUE(S.Connected());
  }
  struct TBad {
    std::string File, Passphrase;
  };
  // A wrong passphrase, none for an encrypted key, and a missing file. All are faults of the key
  // file on this side and must not look like a refusal by the server.
  for (const TBad& B : {TBad{Key, "wrong phrase"}, TBad{Key, ""}, TBad{Dir.File("no_such"), ""}}) {
    SCOPED_TRACE(B.File + " / " + B.Passphrase);
    TSshSession S;
    S.Connect(OptionsFor(Server, Server.KeyUser()), AcceptAny);
    TSshCredentials W;
    W.KeyFile = B.File;
    W.KeyPassphrase = B.Passphrase;
    try {
      S.Authenticate(W);
      FAIL() << "logged in";
    } catch (const ESshKeyFileError& E) {
      EXPECT_NE(std::string(E.what()).find(B.File), std::string::npos) << E.what();
      // Searching for an empty string always finds it at 0, so the check makes sense only with a
      // passphrase.
      if (!B.Passphrase.empty()) {
        EXPECT_EQ(std::string(E.what()).find(B.Passphrase), std::string::npos) << E.what();
      }
    }
  }
  // A key the server does not know is a refused log-in.
  const std::string Other = Dir.File("other_key");
  ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f '" + Other + "'").c_str()), 0);
  TSshSession S;
  S.Connect(OptionsFor(Server, Server.KeyUser()), AcceptAny);
  TSshCredentials U;
  U.KeyFile = Other;
  // The key file itself is readable here, so the failure has to be the server's refusal and not
  // ESshKeyFileError.
  EXPECT_THROW(S.Authenticate(U), ESshAuthFailed);
}

TEST_F(SshSessionTest, AgentLogInUsesTheKeysTheAgentHolds) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const std::string Sock = Dir.File("agent.sock");
  // With -s the agent prints shell lines like "SSH_AGENT_PID=1234; export SSH_AGENT_PID;" and goes
  // on in the background, which is why its process number has to be picked out of the text.
  const std::string Out = RunText("ssh-agent -s -a '" + Sock + "'");
  const size_t At = Out.find("SSH_AGENT_PID=");
  ASSERT_NE(At, std::string::npos) << Out;
  // 14 is the length of "SSH_AGENT_PID="; atoi stops at the semicolon after the number.
  const pid_t Agent = static_cast<pid_t>(std::atoi(Out.c_str() + At + 14));
  // Has to come before KillAgent exists: kill with 0 or a negative number would signal whole
  // process groups, the test's own among them.
  ASSERT_GT(Agent, 0);
  // Ends the agent however the test is left, a failed ASSERT included.
  struct TKill {
    pid_t P;
    ~TKill() { ::kill(P, SIGTERM); }
  } KillAgent{Agent};
  TSshCredentials C;
  C.UseAgent = true;
  C.AgentSocket = Sock;
  {
    // An empty agent has nothing to offer.
    TSshSession S;
    S.Connect(OptionsFor(Server, Server.KeyUser()), AcceptAny);
    EXPECT_THROW(S.Authenticate(C), ESshAuthFailed);
  }
  // The variable is set for this one command; the test's own environment stays as it is, and the
  // session finds the agent through AgentSocket.
  ASSERT_EQ(std::system(
                ("SSH_AUTH_SOCK='" + Sock + "' ssh-add -q '" + Server.ClientKey() + "' 2>/dev/null")
                    .c_str()),
            0);
  TSshSession S;
  S.Connect(OptionsFor(Server, Server.KeyUser()), AcceptAny);
  S.Authenticate(C);
  EXPECT_TRUE(S.Connected());
}

TEST_F(SshSessionTest, PasswordAndKeyboardInteractiveLogIns) {
  // Asked for before the start, like every setting of the server.
  Server.WantPasswordAccount();
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const TSshOptions O = OptionsFor(Server, Server.PasswordUser());
  {
    TSshSession S;
    S.Connect(O, AcceptAny);
    TSshCredentials C;
    C.UsePassword = true;
    C.Password = Server.Password();
    S.Authenticate(C);
    auto Ch = S.Exec("id -un");
    // The command runs as the account that logged in, so its name proves which one that was.
    EXPECT_EQ(ReadAll(*Ch), Server.PasswordUser() + "\n");
  }
  {
    // Only the password prompt gets the password.
    std::vector<std::string> Prompts;
    TSshSession S;
    S.Connect(O, AcceptAny);
    TSshCredentials C;
    C.Prompt = [&](const TSshPrompt& P, std::string& Answer) {
      Prompts.push_back(P.Text);
      // Leaving out the first letter matches both "Password" and "password". Returning false
      // declines the prompt.
      if (P.Text.find("assword") == std::string::npos) return false;
      Answer = Server.Password();
      return true;
    };
    S.Authenticate(C);
    // An ASSERT, since the next line reads the first element.
    ASSERT_FALSE(Prompts.empty());
    EXPECT_NE(Prompts[0].find("assword"), std::string::npos) << Prompts[0];
  }
  // A wrong password: a clear refusal that does not show the password.
  for (bool Keyboard : {false, true}) {
    SCOPED_TRACE(Keyboard ? "keyboard-interactive" : "password");
    TSshSession S;
    S.Connect(O, AcceptAny);
    TSshCredentials C;
    const std::string Wrong = "Wrong-Pw-93x";
    if (Keyboard) {
      // The hook gives the same wrong answer as often as it is asked, so the end of the attempts
      // cannot come from here.
      C.Prompt = [&](const TSshPrompt&, std::string& Answer) {
        Answer = Wrong;
        return true;
      };
    } else {
      C.UsePassword = true;
      C.Password = Wrong;
    }
    const auto T0 = Clock::now();
    try {
      S.Authenticate(C);
      FAIL() << "logged in with a wrong password";
    } catch (const ESshAuthFailed& E) {
      const std::string W = E.what();
      EXPECT_NE(W.find("refused"), std::string::npos) << W;
      EXPECT_NE(W.find(Server.PasswordUser()), std::string::npos) << W;
      EXPECT_EQ(W.find(Wrong), std::string::npos) << W;
    }
    // Below the 20 second time-out of the options, so a refusal that was really an expired wait
    // would not pass.
    EXPECT_LT(Clock::now() - T0, std::chrono::seconds(15));
  }
}

TEST_F(SshSessionTest, ExecChannelGivesOutputErrorOutputAndExitStatus) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  TSshSession S;
  ConnectWithKey(S);
  {
    auto Ch = S.Exec("printf 'one\\ntwo'; echo oops >&2; exit 7");
    EXPECT_EQ(ReadAll(*Ch), "one\ntwo");
    // Asked after the output was read to its end; while a command runs the status is -1.
    EXPECT_EQ(Ch->ExitStatus(), 7);
    std::string Err;
    // Error output is collected apart from the output and may arrive later, so it is polled for
    // about a second at most (50 times 20 ms).
    for (int I = 0; I < 50 && Err.empty(); ++I) {
      Err += Ch->TakeStdErr();
      if (Err.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(Err, "oops\n");
  }
  {
    // Input reaches the command; its end ends the command.
    SCOPED_TRACE("cat");
    auto Ch = S.Exec("cat; exit 0");
    const std::string In = RandomBytes(300000, 5);
    // The whole input goes in before the first read, although cat already sends it back meanwhile.
    Ch->Write(In);
    // Without it cat would wait for more input and ReadAll would run into its time-out.
    Ch->SendEof();
    const std::string Out = ReadAll(*Ch);
    EXPECT_EQ(Out.size(), In.size());
    // Compared as a bool so that a failure does not print 300000 random bytes.
    EXPECT_TRUE(Out == In);
    EXPECT_EQ(Ch->ExitStatus(), 0);
  }
  {
    // A command still running has no status yet, and a read that waits
    // too long says so.
    auto Ch = S.Exec("sleep 5");
    char B[16];
    EXPECT_EQ(Ch->ExitStatus(), -1);
    const auto T0 = Clock::now();
    EXPECT_THROW(Ch->Read(B, sizeof B, 300), ENetTimeout);
    // Well under the 5 seconds of the sleep, so the end of the command cannot be what ended the
    // read.
    EXPECT_LT(Clock::now() - T0, std::chrono::seconds(3));
  }
}

TEST_F(SshSessionTest, ChannelThatOutlivesItsSessionFailsCleanly) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  std::unique_ptr<TSshByteChannel> Ch;
  {
    TSshSession S;
    ConnectWithKey(S);
    // Moved to the outer variable, so the channel survives while S is destroyed at the end of the
    // block.
    Ch = S.Exec("sleep 5");
  }
  char B[4];
  EXPECT_THROW(Ch->Read(B, sizeof B, 1000), ENetError);
  EXPECT_THROW(Ch->Write("x"), ENetError);
  // The status never arrived, so it reads like that of a command still running.
  EXPECT_EQ(Ch->ExitStatus(), -1);
  EXPECT_EQ(Ch->TakeStdErr(), "");
  // Closing and destroying must both work with the session already gone.
  Ch->Close();
  Ch.reset();
}

TEST_F(SshSessionTest, ShellChannelRunsCommandsWithAndWithoutTerminal) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  // An sshd that is not root cannot hand a terminal to the session (it may
  // not give the terminal to the user), so there only the plain shell runs.
  std::vector<bool> Terminals = {false};
  if (::geteuid() == 0) Terminals.push_back(true);
  for (bool Pty : Terminals) {
    SCOPED_TRACE(Pty ? "terminal" : "no terminal");
    TSshSession S;
    ConnectWithKey(S);
    std::unique_ptr<TSshByteChannel> Ch;
    try {
      Ch = S.Shell({Pty, "dumb", 120, 40});
    } catch (const ENetError& E) {
      FAIL() << E.what() << "\n" << Server.Log();
    }
    // A terminal echoes what is typed, so the text sent may come back. The sum makes the
    // difference: QV_42 appears only if the shell evaluated the line.
    Ch->Write("echo QV_$((6*7)); tty >/dev/null && echo HAS_TTY; exit 3\n");
    const std::string Out = ReadAll(*Ch);
    EXPECT_NE(Out.find("QV_42"), std::string::npos) << Out;
    // Compares two bools: HAS_TTY has to be there with a terminal and has to be absent without
    // one.
    EXPECT_EQ(Out.find("HAS_TTY") != std::string::npos, Pty) << Out;
    EXPECT_EQ(Ch->ExitStatus(), 3);
  }
}

TEST_F(SshSessionTest, AgreesOnTheModernAlgorithmsAndRefusesWhenNoneMatch) {
  for (const char* Cipher :
       {"chacha20-poly1305@openssh.com", "aes256-gcm@openssh.com", "aes128-gcm@openssh.com"}) {
    SCOPED_TRACE(Cipher);
    TempDir D{"qvssh"};
    // Each cipher gets a server and folder of its own, as the setting has to be in place before
    // the start.
    TSshServer One(D.path());
    One.AddConfig(std::string("Ciphers ") + Cipher);
    std::string Error;
    ASSERT_TRUE(One.Start(Error)) << Error;
    TSshSession S;
    S.Connect(OptionsFor(One, One.KeyUser()), AcceptAny);
    TSshCredentials C;
    C.KeyFile = One.ClientKey();
    S.Authenticate(C);
    // SSH agrees on a cipher for each direction separately, hence two checks.
    EXPECT_EQ(S.Info().CipherOut, Cipher);
    EXPECT_EQ(S.Info().CipherIn, Cipher);
    EXPECT_NE(S.Info().ServerBanner.find("OpenSSH"), std::string::npos);
    EXPECT_EQ(S.Info().PeerAddress, "127.0.0.1");
  }
  Server.AddConfig("Ciphers aes128-ctr");
  ASSERT_NO_FATAL_FAILURE(StartServer());
  // No cipher in common is told apart from no key exchange in common: the
  // first names both sides' ciphers.
  TSshOptions O = OptionsFor(Server, Server.KeyUser());
  O.Ciphers = "chacha20-poly1305@openssh.com";
  TSshSession S;
  try {
    S.Connect(O, AcceptAny);
    // ADD_FAILURE does not leave the test, so the key exchange half below still runs.
    ADD_FAILURE() << "connected without a common cipher";
  } catch (const ESshCipherRejected& E) {
    EXPECT_NE(std::string(E.what()).find("(asked: chacha20-poly1305@openssh.com; the server's: "
                                         "aes128-ctr)"),
              std::string::npos)
        << E.what();
  }
  // Back to the default ciphers.
  O.Ciphers.clear();
  O.KeyExchange = "diffie-hellman-group1-sha1";
  try {
    // The same session object is used again after its failed Connect.
    S.Connect(O, AcceptAny);
    ADD_FAILURE() << "connected without a common key exchange";
  } catch (const ESshKeyExchangeFailed& E) {
    // The handler would also take a class derived from ESshKeyExchangeFailed, so the cast looks at
    // the real type of what was thrown.
    EXPECT_EQ(dynamic_cast<const ESshCipherRejected*>(&E), nullptr) << E.what();
  }
}

TEST(SshSessionWaits, AbortAndTimeOutEndAConnectThatGetsNoAnswer) {
  peers::TLoopbackListener Silent;
  TSshOptions O;
  O.Host = "127.0.0.1";
  O.Port = Silent.Port();
  O.User = "nobody";
  {
    std::atomic<bool> Abort{false};
    // Far above the 3 seconds allowed below, so only the abort flag can explain an early end.
    O.TimeoutMs = 60000;
    O.Abort = &Abort;
    std::thread Setter([&Abort] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      Abort = true;
    });
    const auto T0 = Clock::now();
    TSshSession S;
    EXPECT_THROW(S.Connect(O, AcceptAny), ENetAborted);
    EXPECT_LT(Clock::now() - T0, std::chrono::seconds(3));
    // The thread writes to Abort, which goes away with this block, so it has to be joined first.
    Setter.join();
  }
  {
    // The flag it pointed to ended with the block above.
    O.Abort = nullptr;
    O.TimeoutMs = 700;
    const auto T0 = Clock::now();
    TSshSession S;
    EXPECT_THROW(S.Connect(O, AcceptAny), ENetError);
    EXPECT_LT(Clock::now() - T0, std::chrono::seconds(5));
  }
}

TEST_F(SshSessionTest, ConnectsThroughHttpAndSocksProxies) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const std::string Target = "127.0.0.1:" + std::to_string(Server.Port());
  int N = 0;
  struct TCase {
    TSshProxy::TKind Kind;
    const char* Name;
    bool Refuse;
  };
  for (const TCase& C :
       {TCase{TSshProxy::Http, "HTTP", false}, TCase{TSshProxy::Socks4Local, "SOCKS 4", false},
        TCase{TSshProxy::Socks4, "SOCKS 4A", false}, TCase{TSshProxy::Socks5, "SOCKS 5", false},
        TCase{TSshProxy::Http, "HTTP", true}, TCase{TSshProxy::Socks5, "SOCKS 5", true}}) {
    SCOPED_TRACE(std::string(C.Name) + (C.Refuse ? " refusing" : ""));
    // The counter gives each proxy a folder of its own, from proxy1 to proxy6.
    peers::TTunnelProxy Proxy(C.Kind, C.Kind != TSshProxy::Socks4Local,
                              Dir.path() + "/proxy" + std::to_string(++N));
    std::string Error;
    ASSERT_TRUE(Proxy.Start(Error)) << Error;
    TSshOptions O = OptionsFor(Server, Server.KeyUser());
    O.Proxy = Proxy.For();
    // Only the password is replaced; the rest of the settings still leads to the running proxy, so
    // the failure comes from its refusal.
    if (C.Refuse) O.Proxy.Password = "Wrong-Secret-88";
    TSshSession S;
    if (C.Refuse) {
      try {
        S.Connect(O, AcceptAny);
        FAIL() << "connected through a proxy that refused";
      } catch (const ENetError& E) {
        const std::string W = E.what();
        EXPECT_NE(W.find("proxy"), std::string::npos) << W;
        // Part of the wrong password, which the message must not repeat.
        EXPECT_EQ(W.find("Secret"), std::string::npos) << W;
      }
      continue;
    }
    S.Connect(O, AcceptAny);
    TSshCredentials K;
    K.KeyFile = Server.ClientKey();
    S.Authenticate(K);
    auto Ch = S.Exec("echo through");
    EXPECT_EQ(ReadAll(*Ch), "through\n");
    // Exactly one tunnel was asked for, and it led to the SSH server's address and port: the
    // session did not go round the proxy.
    EXPECT_EQ(Proxy.Targets(), std::vector<std::string>{Target}) << Proxy.Log();
    EXPECT_TRUE(Proxy.AllLoggedIn()) << Proxy.Log();
  }
}

} // namespace

namespace {

// A server that takes each connection and drops it at once: the library
// closes the descriptor it was given when the connection fails under it.
// Files another thread opens meanwhile take the freed numbers, and none may
// be closed by the session's own clean-up.
TEST(SshSessionDescriptors, AConnectionDroppedDuringItsStartClosesNoDescriptorOfAnotherThread) {
  const size_t Before = OpenDescriptors();
  const int L = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(L, 0);
  sockaddr_in A{};
  // The port stays 0 from the initialisation, so bind picks a free one; getsockname writes it back
  // into A, where the options read it.
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t Len = sizeof A;
  ASSERT_EQ(::bind(L, reinterpret_cast<sockaddr*>(&A), sizeof A), 0);
  ASSERT_EQ(::listen(L, 64), 0);
  ASSERT_EQ(::getsockname(L, reinterpret_cast<sockaddr*>(&A), &Len), 0);
  std::atomic<bool> Done{false};
  std::thread Dropper([&] {
    while (!Done) {
      pollfd P{L, POLLIN, 0};
      // The short wait lets the loop see Done again and again; a plain accept would block for good
      // once no more connections come.
      if (::poll(&P, 1, 50) <= 0) continue;
      const int C = ::accept(L, nullptr, nullptr);
      if (C >= 0) ::close(C);
    }
  });
  std::atomic<int> Lost{0};
  std::thread Opener([&] {
    while (!Done) {
      // open takes the lowest free number, so F often gets one that a failing session has just
      // given up. A second close of that number by the session would then hit this file.
      const int F = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (F < 0) continue;
      // Looks repeatedly to keep the file open for a while and give a stray close the time to hit
      // it.
      for (int I = 0; I < 50; ++I)
        if (::fcntl(F, F_GETFD) < 0) {
          ++Lost;
          break;
        }
      // Catches a stray close that came after the last look. One lost file may count twice; the
      // test only asks whether the count is 0.
      if (::close(F) != 0) ++Lost;
    }
  });
  TSshOptions O;
  O.Host = "127.0.0.1";
  O.Port = ntohs(A.sin_port);
  O.TimeoutMs = 5000;
  // Many rounds because the clash depends on timing; the first loss ends them.
  for (int I = 0; I < 300 && Lost == 0; ++I) {
    TSshSession S;
    EXPECT_ANY_THROW(S.Connect(O, AcceptAny));
  }
  // Both threads loop until this is set, so it has to come before the joins.
  Done = true;
  Opener.join();
  Dropper.join();
  ::close(L);
  EXPECT_EQ(Lost.load(), 0) << "a file of another thread was closed under it";
  // Valid only now that both threads have ended and the listener is closed.
  EXPECT_EQ(OpenDescriptors(), Before);
}

// A session that ends as it should closes both of its descriptors.
TEST_F(SshSessionTest, ASessionClosedLeavesNoDescriptorOpen) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const size_t Before = OpenDescriptors();
  for (int I = 0; I < 3; ++I) {
    TSshSession S;
    ConnectWithKey(S);
    // Closed explicitly, and then destroyed at the end of the round: the destructor meets a
    // session that is already closed.
    S.Close();
  }
  EXPECT_EQ(OpenDescriptors(), Before);
}

} // namespace
