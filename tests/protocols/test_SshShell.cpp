// The shell command runner and the quoting against a real interactive shell
// on a terminal.
#include <sys/stat.h>

#include <filesystem>
#include <thread>
#include <fstream>

#include <gtest/gtest.h>

#include "Classes.h"
#include "SideErrors.h"
#include "SshPipeChannel.h"
#include "SshShell.h"
#include "SshShellTransfer.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;

// Names a careless quoting would let the shell split, expand or run.
const std::vector<std::string> OddNames = {
    "a b",         "it's",         "say \"hi\"",    "$HOME",       "*",
    "?x",          "[ab]",         "~user",         "back\\slash", "-rf",
    "caf\xC3\xA9", "\xFF\xFE raw", "semi;colon",    "pipe|amp&",   "(paren){brace}",
    "`backtick`",  "$(dollar)",    "a'b\"c$d`e\\f", "!bang#hash",  "<in>out",
};

TEST(SshShellQuote, OddNamesReachTheShellAsOneWordUnchanged) {
  TempDir T("qv-shq");
  TLocalShell S(T.path(), true);
  for (const std::string& Name : OddNames) {
    const AnsiString Out = S.Run("touch " + FullRemotePath(T.path(), Name, true));
    EXPECT_EQ(Out, "") << Name;
    EXPECT_TRUE(fs::exists(T.File(Name))) << Name;
  }
  // Nothing else was made: every name arrived as itself.
  size_t Count = 0;
  for (const auto& E : fs::directory_iterator(T.path())) {
    (void)E;
    ++Count;
  }
  EXPECT_EQ(Count, OddNames.size());
}

TEST(SshShellQuote, NamesThatWouldRunCommandsRunNothing) {
  TempDir T("qv-shi");
  TLocalShell S(T.path(), false);
  // The shell stands in T: "marker" there shows a command that ran.
  const std::vector<std::string> Attacks = {
      "x; touch marker", "x' ; touch marker ; '",   "$(touch marker)",
      "`touch marker`",  "x\" ; touch marker ; \"", "x && touch marker",
      "x>marker",        "x\\' ; touch marker ; '", "x|touch marker",
  };
  for (const std::string& Name : Attacks) {
    EXPECT_EQ(S.Run("touch " + FullRemotePath(T.path(), Name, true)), "") << Name;
    EXPECT_TRUE(fs::exists(T.File(Name))) << Name;
    S.Run("rm -f " + FullRemotePath(T.path(), Name, true));
    EXPECT_FALSE(fs::exists(T.File("marker"))) << Name;
  }
}

TEST(SshShellQuote, ControlCharactersAreRefusedNeverSent) {
  TempDir T("qv-shc");
  TLocalShell S(T.path(), true);
  const std::string Marker = T.File("marker");
  for (const std::string& Name :
       {std::string("a\ntouch ") + Marker, std::string("tab\there"), std::string("cr\rx"),
        std::string("del\x7f"), std::string("eot\x04x"), std::string("esc\x1b[m")}) {
    try {
      S.Run("touch " + FullRemotePath(T.path(), Name, true));
      ADD_FAILURE() << "accepted " << Name;
    } catch (const ESideError& E) {
      const std::string Msg = UTF8Encode(E.Message());
      EXPECT_NE(Msg.find("control character"), std::string::npos) << Msg;
      // The message shows the name, its control characters made visible.
      EXPECT_NE(Msg.find(T.path()), std::string::npos) << Msg;
    }
  }
  EXPECT_FALSE(fs::exists(Marker));
  EXPECT_TRUE(fs::is_empty(T.path()));
}

TEST(SshShellPaths, FullRemotePathJoinsAgainstTheCurrentFolder) {
  struct {
    const char *Dir, *Path, *Plain, *Quoted;
  } Cases[] = {
      {"/home/u", "", "/home/u", "'/home/u'"},
      {"/home/u", "/etc/x", "/etc/x", "'/etc/x'"},
      {"/", "a b", "/a b", "'/a b'"},
      {"/home/u", "sub/x (1)", "/home/u/sub/x (1)", "'/home/u/sub/x (1)'"},
      {"/home/u/", "sub//x", "/home/u/sub/x", "'/home/u/sub/x'"},
      {"/d", "it's", "/d/it's", "'/d/it'\\''s'"},
  };
  for (const auto& C : Cases) {
    EXPECT_EQ(FullRemotePath(C.Dir, C.Path, false), C.Plain) << C.Path;
    EXPECT_EQ(FullRemotePath(C.Dir, C.Path, true), C.Quoted) << C.Path;
  }
}

TEST(SshShellPaths, EscapeSequencesAreStripped) {
  AnsiString T = "\x1b[0m\x1b[01;34mdir\x1b[0m x\x1b[K\n\x1b";
  StripEscapeSequences(T);
  EXPECT_EQ(T, "dir x\n");
}

TEST(SshShellRunner, OutputComesWithoutEchoPromptOrGreeting) {
  TempDir T("qv-shr");
  for (bool UseSCP : {true, false}) {
    TLocalShell S(T.path(), UseSCP);
    EXPECT_EQ(S.Shell.ShellPrompt, "ThePrompt123$");
    EXPECT_EQ(S.Run("echo hello"), "hello");
    EXPECT_TRUE(S.Shell.LastEndedAtPrompt);
    EXPECT_EQ(S.Run("pwd"), T.path());
    // A command ending in a line feed is sent as it is.
    EXPECT_EQ(S.Run("echo two\n"), "two");
    // Output holding the marker after "=" does not end the read early.
    // (raw mode for SCP leaves line ends untranslated)
    EXPECT_EQ(S.Run("echo X=ThePrompt123$; echo after"),
              UseSCP ? "X=ThePrompt123$\nafter" : "X=ThePrompt123$\r\nafter");
    EXPECT_EQ(S.Run("true"), "");
  }
}

TEST(SshShellRunner, RmQuestionIsAnsweredYes) {
  TempDir T("qv-shrm");
  std::ofstream(T.File("f")) << "x";
  TLocalShell S(T.path(), true);
  EXPECT_EQ(S.Run("rm -i " + FullRemotePath(T.path(), "f", true)), "");
  EXPECT_FALSE(fs::exists(T.File("f")));
}

TEST(SshShellRunner, SilenceEndsTheReadOrRaises) {
  TempDir T("qv-sht");
  TLocalShell S(T.path(), true);
  AnsiString Out;
  S.Shell.RunShellCommand(Out, "echo begun; sleep 3", 1000, false, "", "", nullptr, nullptr, false,
                          true);
  EXPECT_FALSE(S.Shell.LastEndedAtPrompt);
  EXPECT_NE(Out.find("begun"), AnsiString::npos);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  // The prompts of the late command are consumed before the next one.
  EXPECT_EQ(S.Run("echo sync"), "sync");
  try {
    S.Shell.RunShellCommand(Out, "sleep 3", 1000, true, "", "", nullptr, nullptr, false, true);
    ADD_FAILURE() << "no time-out";
  } catch (const EQVFTPReadTimeout& E) {
    EXPECT_EQ(UTF8Encode(E.Message()), "SSH Timeout Exceeded (1s)");
  }
}

TEST(SshShellRunner, AbortIsNeverAnEmptySuccess) {
  TempDir T("qv-sha");
  TLocalShell S(T.path(), true);
  S.Aborting = true;
  EXPECT_THROW(S.Run("sleep 1"), EQVFTPCanceled);
}

// A shell that keeps printing and never shows the prompt or a marker: each
// wait ends at its overall bound however often output came, and a stop ends
// it at once.
TEST(SshShellRunner, AShellThatKeepsPrintingEndsEveryWaitAtItsBound) {
  TempDir T("qv-shb");
  using Clock = std::chrono::steady_clock;
  const auto Seconds = [](Clock::time_point From) {
    return std::chrono::duration<double>(Clock::now() - From).count();
  };
  const char* const Loop = "while :; do echo busy; sleep 0.05; done";
  {
    SCOPED_TRACE("greeting");
    std::atomic<bool> Aborting{false};
    TSshPipeChannel C({"/bin/sh", "-c", Loop}, T.path(), true);
    TSshShell S(C, &Aborting);
    const auto From = Clock::now();
    EXPECT_THROW(S.SetUpShell(true, 1500), EQVFTPReadTimeout);
    EXPECT_LT(Seconds(From), 5.0);
  }
  {
    SCOPED_TRACE("greeting, stopped");
    std::atomic<bool> Aborting{false};
    TSshPipeChannel C({"/bin/sh", "-c", Loop}, T.path(), true);
    TSshShell S(C, &Aborting);
    std::thread Stop([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      Aborting = true;
    });
    const auto From = Clock::now();
    EXPECT_THROW(S.SetUpShell(true, 60000), EQVFTPCanceled);
    Stop.join();
    EXPECT_LT(Seconds(From), 3.0);
  }
  TLocalShell S(T.path(), true);
  S.Shell.CommandTimeoutMs = 1500;
  AnsiString Out;
  {
    SCOPED_TRACE("a command's output, no raise on silence asked");
    const auto From = Clock::now();
    EXPECT_THROW(
        S.Shell.RunShellCommand(Out, Loop, 1000, false, "", "", nullptr, nullptr, false, true),
        EQVFTPReadTimeout);
    EXPECT_LT(Seconds(From), 5.0);
  }
  {
    SCOPED_TRACE("scp's marker");
    TMemoryStream Dest;
    const auto From = Clock::now();
    EXPECT_THROW(S.Shell.RunShellCommand(Out, "scp -f /nothing", 1000, false, "", "", nullptr,
                                         &Dest, false, false),
                 EQVFTPReadTimeout);
    EXPECT_LT(Seconds(From), 5.0);
  }
  {
    SCOPED_TRACE("a command's output, stopped");
    std::thread Stop([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      S.Aborting = true;
    });
    S.Shell.CommandTimeoutMs = 60000;
    const auto From = Clock::now();
    EXPECT_THROW(S.Shell.RunShellCommand(Out, "echo more", 60000, false, "", "", nullptr, nullptr,
                                         false, false),
                 EQVFTPCanceled);
    Stop.join();
    EXPECT_LT(Seconds(From), 3.0);
  }
}

// A login shell that takes what it is sent and never answers (its terminal
// still echoes the lines): the set-up fails after the first command's wait,
// not after one wait per set-up command.
TEST(SshShellRunner, AShellThatSwallowsItsInputFailsTheSetUpAtOnce) {
  TempDir T("qv-shs");
  using Clock = std::chrono::steady_clock;
  for (const bool UseSCP : {true, false}) {
    SCOPED_TRACE(UseSCP ? "scp" : "base64");
    TSshPipeChannel C({"/bin/sh", "-c", "cat >/dev/null"}, T.path(), true);
    std::atomic<bool> Aborting{false};
    TSshShell S(C, &Aborting);
    const auto From = Clock::now();
    EXPECT_THROW(S.SetUpShell(UseSCP, 500), EQVFTPReadTimeout);
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - From).count(), 4.0);
  }
  // One that answered and then stops (the shell is stopped after its
  // prompt): the next command fails after one wait, even where silence was
  // not asked to raise.
  TLocalShell L(T.path(), true);
  EXPECT_EQ(L.Run("(sleep 0.2; kill -STOP $$) &"), "");
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  AnsiString Out;
  const auto From = Clock::now();
  EXPECT_THROW(
      L.Shell.RunShellCommand(Out, "echo hi", 1000, false, "", "", nullptr, nullptr, false, true),
      EQVFTPReadTimeout);
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - From).count(), 1.9);
}

// The shell applies touch digits in its own zone: a server east of UTC.
TEST(SshShellTouch, TimeStampLandsExactlyWhateverTheServersZone) {
  TempDir T("qv-shtz");
  std::ofstream(T.File("t x")) << "x";
  for (const char* Zone : {"TZ=<+05>-5", "TZ=<-07>7", "TZ=UTC0"}) {
    TLocalShell S(T.path(), false, {Zone});
    const int64_t When = 1700000123; // 2023-11-14 22:15:23 UTC
    EXPECT_EQ(S.Run(ShellTouchCommand(T.File("t x"), When)), "") << Zone;
    struct stat St {};
    ASSERT_EQ(stat(T.File("t x").c_str(), &St), 0);
    EXPECT_EQ(St.st_mtime, When) << Zone;
  }
}

TEST(SshShellBase64, FilesTravelInChunksBothWays) {
  TempDir T("qv-shb");
  TLocalShell S(T.path(), false);
  for (size_t Size : {size_t(1), size_t(1024), size_t(2048), size_t(2049), size_t(5000)}) {
    std::string Data(Size, '\0');
    for (size_t i = 0; i < Size; ++i)
      Data[i] = static_cast<char>((i * 131 + Size) & 0xFF);
    const std::string Name = "b64 $it's [" + std::to_string(Size) + "]";
    TStringStream Src(Data);
    ShellBase64Upload(S.Shell, T.File(Name), Src, 10000, nullptr);
    std::ifstream In(T.File(Name), std::ios::binary);
    const std::string Got((std::istreambuf_iterator<char>(In)), {});
    EXPECT_EQ(Got, Data) << Size;
    TStringStream Back;
    EXPECT_EQ(ShellBase64Download(S.Shell, T.File(Name), Back, 10000), int64_t(Size));
    EXPECT_EQ(Back.DataString(), Data) << Size;
  }
  // A missing file is an error, never an empty file.
  TStringStream None;
  EXPECT_THROW(ShellBase64Download(S.Shell, T.File("missing"), None, 10000), EQVFTPError);
  EXPECT_EQ(None.DataString(), "");
}

} // namespace
