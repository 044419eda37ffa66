#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "RunCommand.h"
#include "TestSupport.h"

namespace {

const std::vector<TCommandPlaceholder> Values(const UnicodeString& Profile) {
  return {{u"$LEFT", u"/data/my files/"},
          {u"$RIGHT", u"/backup/it's here/"},
          {u"$LEFTDRIVE", u"/data"},
          {u"$PROFILE", Profile}};
}

// Awkward profile names stay one argument, with and without a shell.
TEST(RunCommand, PlaceholdersAreSingleArgumentsWhateverTheyHold) {
  const char16_t* Names[] = {
      u"x\"; rm -rf ~; \"",   u"a b",       u"$(touch pwned)", u"`id`", u"it's",
      u"semi;colon|pipe&amp", u"new\nline", u"$RIGHT"};
  for (const char16_t* Name : Names) {
    for (bool Shell : {false, true}) {
      TempDir T("qvruncmd");
      const std::string Script = WriteArgvScript(T);
      const UnicodeString Cmd =
          (Shell ? u"! " : u"") + UTF8Decode(Script) + u" $PROFILE --left=$LEFT $LEFTDRIVE";
      const TPreparedCommand P = PrepareCommand(Cmd, Values(Name));
      EXPECT_EQ(P.ViaShell, Shell);
      const TCommandResult R = RunCommandAndWait(P, nullptr, nullptr);
      ASSERT_TRUE(R.Finished) << R.Error;
      EXPECT_EQ(R.ExitCode, 0);
      const std::vector<std::string> Want = {UTF8Encode(Name), "--left=/data/my files/", "/data"};
      EXPECT_EQ(ArgvWritten(T), Want) << UTF8Encode(Name) << (Shell ? " (shell)" : "");
      EXPECT_FALSE(std::filesystem::exists(T.File("pwned"))) << UTF8Encode(Name);
    }
  }
}

TEST(RunCommand, PlaceholderMatchingRules) {
  const std::vector<TCommandPlaceholder> V = {{u"$LEFT", u"L"}, {u"$LEFTDRIVE", u"D"}};
  struct {
    const char16_t* In;
    const char16_t* Out;
  } Cases[] = {
      {u"$LEFT $LEFTDRIVE", u"L D"}, // the longer name is not the shorter + "DRIVE"
      {u"$left/$Left", u"L/L"},      // without regard to case
      {u"$LEFTX", u"$LEFTX"},        // a letter follows: no placeholder
      {u"$LEFT1", u"L1"},            // a digit may follow
      {u"$$LEFT", u"$L"},            //
      {u"", u""},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(UTF8Encode(FillPlaceholders(C.In, V, nullptr)), UTF8Encode(C.Out))
        << UTF8Encode(C.In);
  // A value put in is not searched again.
  EXPECT_EQ(
      UTF8Encode(FillPlaceholders(u"$LEFT", {{u"$LEFT", u"$RIGHT"}, {u"$RIGHT", u"R"}}, nullptr)),
      "$RIGHT");
}

TEST(RunCommand, QuotedArgumentsAndEmptyCommands) {
  const TPreparedCommand P = PrepareCommand(u"  prog \"a b\" \"say \"\"hi\"\"\" c", {});
  const std::vector<std::string> Want = {"prog", "a b", "say \"hi\"", "c"};
  EXPECT_EQ(P.Argv, Want);
  EXPECT_TRUE(PrepareCommand(u"   ", {}).Argv.empty());
  EXPECT_TRUE(PrepareCommand(u" ! ", {}).Argv.empty());
  EXPECT_FALSE(RunCommandAndWait(PrepareCommand(u"", {}), nullptr, nullptr).Started);
  EXPECT_EQ(ShellQuote("it's"), "'it'\\''s'");
}

TEST(RunCommand, LeadingPrefixes) {
  struct {
    const char16_t* In;
    int Day;
    bool Shell, NoWait, NotToday;
    std::vector<std::string> Argv;
  } Cases[] = {
      {u"prog a", 1, false, false, false, {"prog", "a"}},
      {u"#prog a", 1, false, true, false, {"prog", "a"}},
      {u"&prog", 1, false, false, false, {"prog"}},
      {u"[135]prog", 3, false, false, false, {"prog"}},
      {u"[135]prog", 2, false, false, true, {}},
      {u"[7]#!echo $X", 7, true, true, false, {"/bin/sh", "-c", "echo 'v'"}},
      {u"!&[12] echo", 2, true, false, false, {"/bin/sh", "-c", " echo"}},
      {u"[x", 1, false, false, false, {"[x"}}, // no closing bracket: no filter
      {u"#", 1, false, true, false, {}},
  };
  for (const auto& C : Cases) {
    const TPreparedCommand P = PrepareCommand(C.In, {{u"$X", u"v"}}, C.Day);
    EXPECT_EQ(P.ViaShell, C.Shell) << UTF8Encode(C.In);
    EXPECT_EQ(P.NoWait, C.NoWait) << UTF8Encode(C.In);
    EXPECT_EQ(P.NotToday, C.NotToday) << UTF8Encode(C.In);
    EXPECT_EQ(P.Argv, C.Argv) << UTF8Encode(C.In);
  }
}

TEST(RunCommand, StartWithoutWaiting) {
  const auto Start = std::chrono::steady_clock::now();
  const TCommandResult R = RunCommandAndWait(PrepareCommand(u"#sleep 5", {}), nullptr, nullptr);
  EXPECT_TRUE(R.Started);
  EXPECT_FALSE(R.Finished);
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(2));
}

TEST(RunCommand, ExitCodesOutputAndStartFailures) {
  std::vector<std::string> Out;
  TCommandResult R =
      RunCommandAndWait(PrepareCommand(u"! echo one; echo two >&2; exit 3", {}), nullptr, &Out);
  EXPECT_TRUE(R.Finished);
  EXPECT_EQ(R.ExitCode, 3);
  EXPECT_EQ(Out, (std::vector<std::string>{"one", "two"}));
  R = RunCommandAndWait(PrepareCommand(u"/nonexistent/program", {}), nullptr, nullptr);
  EXPECT_FALSE(R.Started);
  EXPECT_NE(R.Error, 0);
}

// Only standard input, output and error reach the command, whatever else
// this process holds open without close-on-exec.
TEST(RunCommand, TheCommandInheritsNoOtherDescriptor) {
  const int Fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(Fd, 3);
  std::vector<std::string> Out;
  const std::string N = std::to_string(Fd);
  const TCommandResult R =
      RunCommandAndWait(PrepareCommand(UTF8Decode("! if [ -e /proc/self/fd/" + N +
                                                  " ]; then echo open; else echo "
                                                  "closed; fi; [ -e /proc/self/fd/1 ] && echo out"),
                                       {}),
                        nullptr, &Out);
  close(Fd);
  EXPECT_TRUE(R.Finished);
  EXPECT_EQ(Out, (std::vector<std::string>{"closed", "out"}));
}

// A command that outlasts the caller's patience: the wait ends when the
// callback says so, and the process is left to run on.
TEST(RunCommand, CallbackEndsTheWait) {
  int Calls = 0;
  const auto Start = std::chrono::steady_clock::now();
  const TCommandResult R = RunCommandAndWait(
      PrepareCommand(u"sleep 5", {}),
      [&](int32_t Half) {
        ++Calls;
        return Half < 2;
      },
      nullptr);
  EXPECT_TRUE(R.Started);
  EXPECT_FALSE(R.Finished);
  EXPECT_EQ(Calls, 2);
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(10));
}

} // namespace

namespace {

// The pause prefix and the two command words, and what stays an ordinary
// command.
TEST(RunCommand, PausePrefixAndCommandWords) {
  struct {
    const char16_t* In;
    int32_t Pause;
    const char* Url;
    std::vector<std::string> Argv;
  } Cases[] = {
      {u"*010*prog a", 10, "", {"prog", "a"}},
      {u"#*001*[1234567]prog", 1, "", {"prog"}},
      {u"*000*prog", 0, "", {"*000*prog"}}, // not above 0: no prefix
      {u"*0a1*prog", 0, "", {"*0a1*prog"}}, // not digits
      {u"*01*", 0, "", {"*01*"}},
      {u"HTTP GET http://127.0.0.1:1/x?a b", 0, "http://127.0.0.1:1/x?a b", {}},
      {u"#HTTP GET u", 0, "u", {}},
      {u"HTTP GETu", 0, "", {"HTTP", "GETu"}}, // no blank after the word
      {u"http get u", 0, "", {"http", "get", "u"}},
  };
  for (const auto& C : Cases) {
    const TPreparedCommand P = PrepareCommand(C.In, {}, 1);
    EXPECT_EQ(P.PauseSeconds, C.Pause) << UTF8Encode(C.In);
    EXPECT_EQ(UTF8Encode(P.HttpGetUrl), C.Url) << UTF8Encode(C.In);
    EXPECT_EQ(P.Argv, C.Argv) << UTF8Encode(C.In);
  }
  // "RUN PROFILE " is a word only while a handler runs profiles.
  EXPECT_EQ(PrepareCommand(u"RUN PROFILE Other one", {}).Argv,
            (std::vector<std::string>{"RUN", "PROFILE", "Other", "one"}));
  std::vector<UnicodeString> Ran;
  SetRunProfileHandler([&Ran](const UnicodeString& N) {
    Ran.push_back(N);
    return N == u"Other one";
  });
  const TPreparedCommand P = PrepareCommand(u"RUN PROFILE Other one", {});
  EXPECT_TRUE(P.Argv.empty());
  bool Result = false;
  EXPECT_TRUE(RunCommandWord(P, Result));
  EXPECT_TRUE(Result);
  EXPECT_TRUE(RunCommandWord(PrepareCommand(u"RUN PROFILE x", {}), Result));
  EXPECT_FALSE(Result);
  EXPECT_FALSE(RunCommandWord(PrepareCommand(u"prog", {}), Result));
  SetRunProfileHandler(nullptr);
  EXPECT_EQ(Ran, (std::vector<UnicodeString>{u"Other one", u"x"}));
  // Without a handler "HTTP GET " fails and raises nothing.
  Result = true;
  EXPECT_TRUE(RunCommandWord(PrepareCommand(u"HTTP GET http://127.0.0.1:1/", {}), Result));
  EXPECT_FALSE(Result);
}

// Output read as it comes: a child that writes far more than a pipe holds
// before it prompts gets its answer; the exit codes, a signal and a start
// failure reach the thread's last exit code.
TEST(RunCommand, OutputIsReadAsItComesAndPromptsAreAnswered) {
  TempDir T("qvexec");
  TExecOptions X;
  X.FastPolling = true;
  size_t Bytes = 0;
  std::string Tail;
  X.OnOutput = [&](const std::string& Chunk) {
    EXPECT_LE(Chunk.size(), 4095u);
    Bytes += Chunk.size();
    Tail = (Tail + Chunk)
               .substr(Tail.size() + Chunk.size() > 20 ? Tail.size() + Chunk.size() - 20 : 0);
    return Tail.size() >= 10 && Tail.compare(Tail.size() - 10, 10, "Password: ") == 0
               ? std::string("it's me\n")
               : std::string();
  };
  TPreparedCommand C;
  C.Argv = {"/bin/sh", "-c",
            "head -c 300000 /dev/zero; printf 'Password: '; read p; [ \"$p\" = \"it's me\" ]"};
  const auto Start = std::chrono::steady_clock::now();
  TCommandResult R = ExecAndWait(C, nullptr, nullptr, X);
  EXPECT_TRUE(R.Finished);
  EXPECT_EQ(R.ExitCode, 0);
  EXPECT_EQ(Bytes, 300010u);
  EXPECT_EQ(LastProcessExitCode(), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(5));
  C.Argv = {"/bin/sh", "-c", "exit 3"};
  R = ExecAndWait(C, nullptr, nullptr, TExecOptions());
  EXPECT_EQ(R.ExitCode, 3);
  EXPECT_EQ(LastProcessExitCode(), 3u);
  C.Argv = {"/bin/sh", "-c", "kill -9 $$"};
  R = ExecAndWait(C, nullptr, nullptr, TExecOptions());
  EXPECT_EQ(R.ExitCode, 128 + 9);
  C.Argv = {"/nonexistent/tool"};
  R = ExecAndWait(C, nullptr, nullptr, TExecOptions());
  EXPECT_FALSE(R.Started);
  EXPECT_EQ(LastProcessExitCode(), uint32_t(ENOENT));
  // Output beyond what the lines may hold is dropped, and said to be.
  std::vector<std::string> Out;
  C.Argv = {"/bin/sh", "-c", "printf 0123456789"};
  EXPECT_FALSE(ExecAndWait(C, nullptr, &Out, TExecOptions(), 10).OutputCut);
  EXPECT_TRUE(ExecAndWait(C, nullptr, &Out, TExecOptions(), 9).OutputCut);
  // Ended by the callback and left to run: still running.
  C.Argv = {"sleep", "3"};
  R = ExecAndWait(
      C, [](int32_t) { return false; }, nullptr, TExecOptions());
  EXPECT_FALSE(R.Finished);
  EXPECT_EQ(LastProcessExitCode(), 259u);
}

// A stop ends the whole process group: what the program started in the
// background goes with it.
TEST(RunCommand, AStopEndsTheProcessGroup) {
  TempDir T("qvexecstop");
  const std::string PidFile = T.File("child.pid");
  TPreparedCommand C;
  C.Argv = {"/bin/sh", "-c", "sleep 30 & echo $! > '" + PidFile + "'; wait"};
  TExecOptions X;
  X.OwnProcessGroup = true;
  X.StopIfStillRunning = true;
  X.FastPolling = true;
  const auto Start = std::chrono::steady_clock::now();
  const TCommandResult R = ExecAndWait(
      C,
      [&](int32_t) {
        return !std::filesystem::exists(PidFile) || std::filesystem::file_size(PidFile) == 0;
      },
      nullptr, X);
  EXPECT_TRUE(R.Stopped);
  EXPECT_FALSE(R.Finished);
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(8));
  const pid_t Child = pid_t(std::stol(ReadFileText(PidFile)));
  // The background child is gone (reaped by init), or at most a zombie.
  bool Gone = false;
  for (int I = 0; I < 100 && !Gone; ++I) {
    const std::string Stat = ReadFileText("/proc/" + std::to_string(Child) + "/stat");
    Gone = Stat.empty() || Stat.find(") Z") != std::string::npos;
    if (!Gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(Gone);
}

} // namespace
