// The SSH shell adapter against a real sshd, in both transfer modes (SCP
// and base64 through the shell): log-in, host key, names as bytes, refused
// control characters, and what SCP must never take for success.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Classes.h"
#include "SshHostTrust.h"
#include "protocols/SshContractSide.h"

namespace {

using namespace ssh_side;
using TraverserContractCases::KindOfFailure;

// An adapter logged in to the test server as its password account.
struct TShellAdapter {
  TSshTestServer& S;
  std::string Disk = FreshFolder(S);
  TdmDozeRAR_SSH A;
  explicit TShellAdapter(bool UseSCP, int32_t Auth = 16, TSshTestServer& Server = ShellServer())
      : S(Server), A(UseSCP) {
    TFTPSettings Set;
    Set.FTPPort = S.Server.Port();
    Set.SSHAuth = Auth;
    bool Utc = false;
    A.FTPSetParameters({.Server = "127.0.0.1",
                        .User = S.Server.PasswordUser(),
                        .Password = S.Server.Password(),
                        .TimeoutMs = 20000},
                       Set, Utc);
  }
  void Connect() {
    A.FTPConnect(20000, true, true);
    A.FTPChangeDir(Disk);
  }
  void Put(const std::string& Name, const std::string& Content, const TFileTime* T = nullptr) {
    TStringStream Src(Content);
    A.FTPPut(&Src, T, nullptr, Name, "", int64_t(Content.size()), 0, nullptr);
  }
  std::string Get(const std::string& Name) {
    TStringStream Dest("");
    A.FTPGet(Name, &Dest, false);
    return Dest.DataString();
  }
  std::vector<std::string> Listed() {
    A.FTPListDirectory("*", 0, true, false, false, false);
    std::vector<std::string> R;
    for (int32_t I = 0; I < A.DirectoryListing->Count(); ++I) {
      const std::string N = A.DirectoryListing->GetItems(I)->UTF8FileName();
      if (N != "." && N != "..") R.push_back(N);
    }
    std::sort(R.begin(), R.end());
    return R;
  }
};

// Both modes work whatever login shell the account has: a plain one, one
// with a line editor, and one whose start-up files greet with lines of
// their own (one of them looks like a prompt).
TEST(SshShellAdapterLogin, EveryLoginShellTakesBothModes) {
  const struct {
    const char* Shell;
    const char* Profile; // the start-up file, or none
  } Shells[] = {
      {"/bin/dash", nullptr},
      {"/bin/bash", nullptr},
      {"/bin/bash", ".bash_profile"},
      {"/bin/dash", ".profile"},
  };
  std::string Bytes;
  for (int I = 0; I < 3000; ++I)
    Bytes += char((I * 13 + I / 256) & 0xFF);
  for (const auto& C : Shells) {
    const std::string Case = std::string(C.Shell) + " " + (C.Profile ? C.Profile : "");
    SCOPED_TRACE(Case);
    TSshTestServer Server(TSshServerKind::Shell, C.Shell);
    ASSERT_TRUE(Server.Up) << Server.Error;
    Server.UseTrust();
    if (C.Profile) {
      ASSERT_TRUE(WriteFileText(Server.Server.Home() + "/" + C.Profile,
                                "echo 'Welcome to the test server'\necho 'user@host:~$ '\n"
                                "printf 'no line end'\n"));
    }
    for (const bool UseSCP : {true, false}) {
      SCOPED_TRACE(UseSCP ? "Scp" : "Base64");
      TShellAdapter T(UseSCP, 16, Server);
      ASSERT_NO_THROW(T.Connect());
      ASSERT_NO_THROW(T.Put("a file", Bytes));
      EXPECT_EQ(ReadFileText(T.Disk + "/a file"), Bytes);
      EXPECT_EQ(T.Get("a file"), Bytes);
      T.Put("small", "s");
      EXPECT_EQ(T.Listed(), (std::vector<std::string>{"a file", "small"}));
    }
  }
}

// A file system without hard links (the shell's ln refuses them): the name
// is looked at right before the move, so a taken one is still kept and a
// free one still taken.
TEST(SshShellAdapterNoHardLinks, ANameIsLookedAtRightBeforeTheMove) {
  TSshTestServer Server(TSshServerKind::Shell, "/bin/bash");
  ASSERT_TRUE(Server.Up) << Server.Error;
  Server.UseTrust();
  ASSERT_TRUE(WriteFileText(Server.Server.Home() + "/.bash_profile",
                            "ln() { : >> ~/ln-refused; echo \"ln: failed to create hard link "
                            "'$3': Operation not permitted\" >&2; return 1; }\n"));
  TShellAdapter T(true, 16, Server);
  T.Connect();
  for (const char* Name : {"work", "work 2", "theirs"}) {
    ASSERT_TRUE(WriteFileText(T.Disk + "/" + Name, Name));
    Server.Server.Own(T.Disk + "/" + Name);
  }
  EXPECT_EQ(T.A.FTPRenameUnlessTaken(T.Disk + "/work", T.Disk + "/new"), 1);
  EXPECT_EQ(ReadFileText(T.Disk + "/new"), "work");
  EXPECT_FALSE(std::filesystem::exists(T.Disk + "/work"));
  EXPECT_EQ(T.A.FTPRenameUnlessTaken(T.Disk + "/work 2", T.Disk + "/theirs"), 0);
  EXPECT_EQ(ReadFileText(T.Disk + "/theirs"), "theirs");
  EXPECT_EQ(ReadFileText(T.Disk + "/work 2"), "work 2");
  EXPECT_TRUE(std::filesystem::exists(Server.Server.Home() + "/ln-refused"));
}

class SshShellAdapter : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Modes, SshShellAdapter, ::testing::Values(true, false),
                         [](const auto& I) { return I.param ? "Scp" : "Base64"; });

// The password answers a password prompt of keyboard-interactive and
// nothing else: a one-time code question never gets it.
TEST(SshShellAdapterLogin, PasswordAnswersOnlyAPasswordPrompt) {
  TShellAdapter T(true);
  std::string Answer;
  EXPECT_FALSE(T.A.AnswerPrompt({"", "", "Verification code: ", false}, Answer));
  EXPECT_FALSE(T.A.AnswerPrompt({"", "", "Password: ", true}, Answer));
  EXPECT_TRUE(Answer.empty());
  EXPECT_TRUE(T.A.AnswerPrompt({"", "", "Password: ", false}, Answer));
  EXPECT_EQ(Answer, T.S.Server.Password());
  // Keyboard-interactive alone logs in against sshd's PAM prompt.
  ASSERT_NO_THROW(T.Connect());
  EXPECT_TRUE(T.A.FTPConnected());
  EXPECT_EQ(T.A.FTPRetrieveCurrentDir(), T.Disk);
  // What the server greets with never ends up in a command's output.
  EXPECT_EQ(T.Listed(), std::vector<std::string>{});
}

TEST(SshShellAdapterLogin, WrongPasswordFailsAfterTheOtherKinds) {
  TShellAdapter T(true);
  T.A.Password = "not the password";
  try {
    T.A.FTPConnect(20000, true, true);
    FAIL() << "logged in";
  } catch (const ESideError& E) {
    EXPECT_EQ(UTF8Encode(E.Message()), "Authentifizierung/Anmeldung fehlgeschlagen");
  }
  EXPECT_FALSE(T.A.FTPConnected());
}

// Unattended, an unknown host key is refused with its message; nothing is
// stored.
TEST(SshShellAdapterLogin, UnknownHostKeyIsRefusedUnattended) {
  TShellAdapter T(true);
  AcceptKeys = false;
  DoneQVUtilsSettings();
  const std::string Ini = T.Disk + "/../empty-settings.ini";
  QVUseIniWrite = new TQVIniFile(UTF8Decode(Ini));
  std::string Said;
  try {
    T.A.FTPConnect(20000, true, true);
  } catch (const std::exception& E) {
    Said = E.what();
  }
  AcceptKeys = true;
  EXPECT_NE(Said.find(SSHServerUnknownMessage), std::string::npos) << Said;
  EXPECT_FALSE(T.A.FTPConnected());
}

// Names with characters a shell would act on arrive as their bytes: up,
// listed, down, renamed and deleted; none of them runs anything.
TEST_P(SshShellAdapter, OddNamesArriveUnchanged) {
  TShellAdapter T(GetParam());
  T.Connect();
  const std::vector<std::string> Names = {
      "a b",         "it's",        "say \"hi\"",  "$HOME", "*",      "?",
      "[ab]",        "~",           "back\\slash", "-rf",   "ünï",    "$(touch pwn)",
      "`touch pwn`", "; touch pwn", "a&&b|c>d<e",  " lead", "trail ", "'; touch pwn '",
      "%s%n",        "x\\ny"};
  for (const std::string& N : Names) {
    SCOPED_TRACE(N);
    ASSERT_NO_THROW(T.Put(N, "content of " + N));
    EXPECT_EQ(ReadFileText(T.Disk + "/" + N), "content of " + N);
    EXPECT_EQ(T.Get(N), "content of " + N);
  }
  std::vector<std::string> Want = Names;
  std::sort(Want.begin(), Want.end());
  EXPECT_EQ(T.Listed(), Want);
  EXPECT_FALSE(std::filesystem::exists(T.Disk + "/pwn"));
  EXPECT_FALSE(std::filesystem::exists(T.S.Server.Data() + "/pwn"));

  ASSERT_NO_THROW(T.A.FTPMakeDir("$(x) [d]"));
  ASSERT_NO_THROW(T.A.FTPRename("-rf", "$(x) [d]/-rf moved", nullptr, nullptr));
  EXPECT_EQ(ReadFileText(T.Disk + "/$(x) [d]/-rf moved"), "content of -rf");
  for (const std::string& N : Names) {
    if (N == "-rf") continue;
    ASSERT_NO_THROW(T.A.FTPDelete(N)) << N;
  }
  ASSERT_NO_THROW(T.A.FTPDelete("$(x) [d]/-rf moved"));
  ASSERT_NO_THROW(T.A.FTPRemoveDir("$(x) [d]"));
  EXPECT_EQ(T.Listed(), std::vector<std::string>{});
}

// A newline or another control character is refused with a message that
// says why, before anything reaches the shell; the shell works on.
TEST_P(SshShellAdapter, ControlCharactersAreRefusedNeverRun) {
  TShellAdapter T(GetParam());
  T.Connect();
  for (const std::string& N :
       {std::string("a\ntouch pwn"), std::string("a\rb"), std::string("a\x01") + "b",
        std::string("a\x1b[2Jb"), std::string("a\x7f")}) {
    SCOPED_TRACE(N);
    for (const auto& Step : std::vector<std::function<void()>>{
             [&] { T.Put(N, "x"); }, [&] { T.Get(N); }, [&] { T.A.FTPDelete(N); },
             [&] { T.A.FTPMakeDir(N); }, [&] { T.A.FTPRename("f", N, nullptr, nullptr); },
             [&] { T.A.FTPChangeDir(N); }}) {
      try {
        Step();
        ADD_FAILURE() << "accepted";
      } catch (const ESideError& E) {
        EXPECT_NE(UTF8Encode(E.Message()).find("control character"), std::string::npos)
            << UTF8Encode(E.Message());
      }
    }
  }
  EXPECT_FALSE(std::filesystem::exists(T.Disk + "/pwn"));
  EXPECT_FALSE(std::filesystem::exists(T.S.Server.Data() + "/pwn"));
  EXPECT_EQ(T.Listed(), std::vector<std::string>{});
  ASSERT_NO_THROW(T.Put("after", "still works"));
  EXPECT_EQ(T.Get("after"), "still works");
}

// An empty file comes down empty and leaves the shell in step; one sent
// over a file with content leaves it empty.
TEST_P(SshShellAdapter, EmptyFilesBothWays) {
  TShellAdapter T(GetParam());
  T.Connect();
  ASSERT_TRUE(WriteFileText(T.Disk + "/empty", ""));
  T.S.Server.Own(T.Disk + "/empty");
  EXPECT_EQ(T.Get("empty"), "");
  EXPECT_EQ(T.Get("empty"), "");
  T.Put("full", "old bytes");
  T.Put("full", "");
  EXPECT_EQ(ReadFileText(T.Disk + "/full"), "");
  T.Put("next", std::string(5000, 'n'));
  EXPECT_EQ(T.Get("next"), std::string(5000, 'n'));
  EXPECT_EQ(T.A.FTPRetrieveCurrentDir(), T.Disk);
}

// Binary content of several blocks and chunks arrives byte for byte.
TEST_P(SshShellAdapter, BinaryContentRoundTrips) {
  TShellAdapter T(GetParam());
  T.Connect();
  std::string Bytes;
  for (int I = 0; I < 40000; ++I)
    Bytes += char((I * 7 + I / 256) & 0xFF);
  T.Put("bin", Bytes);
  EXPECT_EQ(ReadFileText(T.Disk + "/bin"), Bytes);
  EXPECT_EQ(T.Get("bin"), Bytes);
}

// A refused upload is a failure of the refused kind, never a success;
// missing paths are not found, refused ones refused.
TEST_P(SshShellAdapter, RefusalsAreNeverSuccessNorMissing) {
  TShellAdapter T(GetParam());
  T.Connect();
  std::filesystem::create_directories(T.Disk + "/ro");
  T.S.Server.Own(T.Disk + "/ro");
  ::chmod((T.Disk + "/ro").c_str(), 0555);
  EXPECT_EQ(KindOfFailure([&] { T.Put("ro/f", "data"); }), "refused");
  EXPECT_FALSE(std::filesystem::exists(T.Disk + "/ro/f"));
  EXPECT_EQ(KindOfFailure([&] { T.Get("missing"); }), "not found");
  EXPECT_EQ(KindOfFailure([&] { T.A.FTPDelete("missing"); }), "not found");
  EXPECT_EQ(KindOfFailure([&] { T.A.FTPChangeDir(T.Disk + "/missing"); }), "not found");
  std::filesystem::create_directories(T.Disk + "/closed");
  ::chmod((T.Disk + "/closed").c_str(), 0);
  EXPECT_EQ(KindOfFailure([&] { T.A.FTPChangeDir(T.Disk + "/closed"); }), "refused");
  ::chmod((T.Disk + "/closed").c_str(), 0755);
  ::chmod((T.Disk + "/ro").c_str(), 0755);
  T.A.FTPChangeDir(T.Disk);
  T.Put("after", "ok");
  EXPECT_EQ(T.Get("after"), "ok");
}

// Times set by the adapter land exactly, to the second.
TEST_P(SshShellAdapter, TimesLandExactly) {
  TShellAdapter T(GetParam());
  T.Connect();
  const int64_t When = 1700000123; // 2023-11-14 22:15:23 UTC
  const TFileTime FT = FileTimeUnixEpoch + When * 10000000;
  T.Put("timed", "t", &FT);
  struct stat St {};
  ASSERT_EQ(::stat((T.Disk + "/timed").c_str(), &St), 0);
  EXPECT_EQ(St.st_mtime, When);
  ASSERT_TRUE(WriteFileText(T.Disk + "/other", "o"));
  T.S.Server.Own(T.Disk + "/other");
  EXPECT_TRUE(T.A.FTPSetTimestamp("other", FT + 3 * 10000000, 0));
  ASSERT_EQ(::stat((T.Disk + "/other").c_str(), &St), 0);
  EXPECT_EQ(St.st_mtime, When + 3);
  // Setting the time of a missing file makes none.
  EXPECT_EQ(KindOfFailure([&] { T.A.FTPSetTimestamp("nofile", FT, 0); }), "not found");
  EXPECT_FALSE(std::filesystem::exists(T.Disk + "/nofile"));
  // A time before 1970 sends no time record: the upload still works.
  const TFileTime Old = FileTimeUnixEpoch - 10000000LL * 86400;
  T.Put("old", "o", &Old);
  EXPECT_EQ(ReadFileText(T.Disk + "/old"), "o");
}

} // namespace
