// The external copying tool's definition, its argument vector and its
// process, with a real tool: a shell script that records the arguments it
// got, one per line of a file (a line break in an argument written as \n).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "SyncExternalTool.h"
#include "TestSupport.h"

namespace {

// Joins the fields of a definition with the byte 0xDF. The separator depends on S being non-empty,
// so the first field must hold text, or the later ones move up by one place. Empty fields after it
// keep their place: "l", "", "x" becomes l, two separators, x.
std::string Fields(std::initializer_list<std::string> F) {
  std::string S;
  for (const std::string& X : F) {
    if (!S.empty()) S += '\xDF';
    S += X;
  }
  return S;
}

TEST(ExternalToolDefinition, MissingFieldsKeepTheirDefaultsAndOddValuesAreMended) {
  struct TCase {
    const char* What;
    std::string Value;
    int64_t FilesPerInvoke, Attempts, SecondsPerFile, SecondsPer100MB;
    int32_t MaxFailures, Verify;
    bool FallBack;
  };
  // Counted from 0, field 19 is the seconds per 100 MB and field 20 the seconds per file, the
  // reverse of the struct's order: "7", "8" in the second case gives SecondsPerFile 8 and
  // SecondsPer100MB 7. In the last case "0" and "-4" are raised to 1, verify mode "3" falls back
  // to 0, and a lower-case "j" in field 7 counts as yes for FallBack.
  const TCase Cases[] = {
      {"two templates", Fields({"cp a b", "cp b a"}), 1, 1, 10, 6000, 5, 0, false},
      {"all fields",
       Fields({"l", "r", "Password:", "secret",   "5",   "100", "2", "Y", "",  "",  "", "",
               "",  "",  "N",         "/opt/bin", "A=1", "Y",   "N", "7", "8", "9", "1"}),
       100, 2, 8, 7, 9, 1, true},
      {"out of range", Fields({"l", "", "", "", "", "", "", "j", "",   "",  "", "",
                               "",  "", "", "", "", "", "", "0", "-4", "0", "3"}),
       1, 1, 1, 1, 1, 0, true},
  };
  for (const TCase& C : Cases) {
    const TExternalToolDefinition D = ParseExternalToolDefinition(C.Value);
    EXPECT_EQ(D.FilesPerInvoke, C.FilesPerInvoke) << C.What;
    EXPECT_EQ(D.Attempts, C.Attempts) << C.What;
    EXPECT_EQ(D.SecondsPerFile, C.SecondsPerFile) << C.What;
    EXPECT_EQ(D.SecondsPer100MB, C.SecondsPer100MB) << C.What;
    EXPECT_EQ(D.MaxFailures, C.MaxFailures) << C.What;
    EXPECT_EQ(D.VerifyCopiedFiles, C.Verify) << C.What;
    EXPECT_EQ(D.FallBack, C.FallBack) << C.What;
  }
  const TExternalToolDefinition Empty = ParseExternalToolDefinition("");
  EXPECT_TRUE(Empty.CmdLineL2R.empty() && Empty.CmdLineR2L.empty());
  EXPECT_FALSE(TExternalToolManager("t", Empty).ShouldUseFor(100, true));
  // The fifth field is the minimum size, and the bound is inclusive: 10 bytes go to the tool, 9 do
  // not. The second template is empty, so the other direction is refused whatever the size.
  TExternalToolDefinition Small = ParseExternalToolDefinition(Fields({"cp a b", "", "", "", "10"}));
  const TExternalToolManager M("t", Small);
  EXPECT_TRUE(M.ShouldUseFor(10, true));
  EXPECT_FALSE(M.ShouldUseFor(9, true)) << "below the minimum size";
  EXPECT_FALSE(M.ShouldUseFor(10, false)) << "no template for the direction";
}

// Names that a shell would read as more than a word, or as commands, are
// one argument each, byte for byte.
const char* const Hostile[] = {"two words.txt", "quo\"te'd",  "$HOME and $(id)",
                               "semi;colon",    "back`tick`", "new\nline",
                               "star*?[x]",     "-dash",      "Grüße 日本"};

TEST(ExternalToolArguments, EachValueIsOneArgumentAsItIs) {
  for (const char* Name : Hostile) {
    TExternalToolFiles F;
    F.From = {UTF8Decode(std::string("/src/dir/") + Name)};
    F.To = {UTF8Decode(std::string("/dst/sub dir/") + Name)};
    F.Vars[0] = UTF8Decode(std::string("v ") + Name);
    // The template is split into words before the values are put in: its own quotes group a word
    // and vanish, while blanks, quotes and line breaks inside a value split nothing. That holds
    // for a quoted variable, a bare one ($var1) and one glued to text (--name=). $TOFOLDER shows
    // that the case of a variable's name does not matter.
    const std::vector<std::string> A = ExternalToolArguments(
        u"/bin/tool -x \"$fromfilepath\" $TOFOLDER --name=$tofilename $var1 \"two words\"", F);
    const std::vector<std::string> Want{"/bin/tool",
                                        "-x",
                                        std::string("/src/dir/") + Name,
                                        "/dst/sub dir/",
                                        std::string("--name=") + Name,
                                        std::string("v ") + Name,
                                        "two words"};
    EXPECT_EQ(A, Want) << Name;
  }
}

TEST(ExternalToolArguments, AListVariableStandsOncePerFileAfterItsPrefix) {
  TExternalToolFiles F;
  F.From = {u"/a/one", u"/a/tw o"};
  F.To = {u"/b/one", u"/b/tw o"};
  // The folder variable yields one argument for both files, whereas the list variable yields a
  // pair per file, the prefix being an argument of its own: two files make four arguments. The
  // quoted "*" loses its quotes and is not expanded.
  const std::vector<std::string> A =
      ExternalToolArguments(u"rsync \"$fromfolder\" $fromfilename(--include) --exclude \"*\"", F);
  const std::vector<std::string> Want{"rsync",     "/a/",  "--include", "one",
                                      "--include", "tw o", "--exclude", "*"};
  EXPECT_EQ(A, Want);
  // A URL's login never reaches the tool.
  F.From = {u"ftp://user:pw@host:21/dir/f.txt"};
  const std::vector<std::string> U = ExternalToolArguments(u"t $fromfilepath $fromPOSIXpath", F);
  // The count must hold before U[1] and U[2] are read, so this is an assertion that ends the test.
  ASSERT_EQ(U.size(), 3u);
  EXPECT_EQ(U[1].find("pw"), std::string::npos) << U[1];
  // The POSIX path drops scheme, login, host and port, and keeps the path from its leading slash.
  EXPECT_EQ(U[2], "/dir/f.txt");
}

// The script sources body.sh, so an "exit 3" there ends the script itself and becomes the tool's
// exit code. The redirection creates argv.out even when there are no arguments, so the file's
// existence tells whether the tool ran at all.
class ExternalToolRuns : public ::testing::Test {
protected:
  void SetUp() override {
    // Records each argument (NUL-terminated), then runs the test's body.
    WriteFileText(Script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" +
                              T.File("argv.out") + "'\n. '" + T.File("body.sh") + "'\n");
    ::chmod(Script.c_str(), 0755);
  }
  // Call it before the run: the script reads body.sh each time it starts, so a loop can change the
  // behaviour without touching the script.
  void Body(const std::string& Text) { WriteFileText(T.File("body.sh"), Text); }
  // Must stay above Script, whose initialiser calls T.File(); members are initialised in order of
  // declaration.
  TempDir T{"qvexttool"};
  const std::string Script = T.File("tool.sh");
};

TEST_F(ExternalToolRuns, TheToolGetsItsArgumentsUnchangedAndItsPromptAnswered) {
  // The prompt ends without a line break and the script then blocks in read, so the runner has to
  // recognise a prompt in an unfinished line. The answer is written without a line break to be
  // compared exactly.
  Body("printf 'Password: '\nread answer\nprintf '%s' \"$answer\" > '" + T.File("answer") +
       "'\nexit 0\n");
  TExternalToolDefinition D;
  D.Prompts = {u"Password:"};
  D.Replies = {u"it's $ecret"};
  std::vector<std::string> Argv{Script};
  for (const char* N : Hostile)
    Argv.push_back(N);
  std::vector<UnicodeString> Lines;
  const TExternalToolOutcome O =
      RunExternalTool(Argv, D, 30, nullptr, [&](const UnicodeString& L) { Lines.push_back(L); });
  ASSERT_TRUE(O.Started);
  EXPECT_EQ(O.ExitCode, 0);
  // "$@" leaves out the script's own path, so the record equals Hostile alone, although Argv
  // starts with Script.
  EXPECT_EQ(ArgvWritten(T), std::vector<std::string>(std::begin(Hostile), std::end(Hostile)));
  EXPECT_EQ(ReadFileText(T.File("answer")), "it's $ecret");
  // The prompt is logged, never the reply.
  std::string All;
  for (const UnicodeString& L : Lines)
    All += UTF8Encode(L) + "\n";
  EXPECT_NE(All.find("Reply to \"Password:\" sent."), std::string::npos) << All;
  // Searches for a fragment, so that a reply logged in part or with its "$" escaped is found too.
  EXPECT_EQ(All.find("ecret"), std::string::npos) << All;
}

TEST_F(ExternalToolRuns, ExitCodesReportedFailuresTimeOutsAndStopsAreNoSuccess) {
  struct TCase {
    const char* What;
    const char* Body;
    int64_t Timeout;
    bool Abort;
    int Exit;
    int64_t Reported;
    bool TimedOut, Aborted;
  };
  // A failure named in the output counts even when the exit code is 0: the number in parentheses
  // is reported (13), or 22 when the line has none. A tool ended by time-out or stop has exit code
  // -1.
  const TCase Cases[] = {
      {"exit code", "exit 3\n", 30, false, 3, 0, false, false},
      {"reported failure", "echo 'rsync: send_files failed: Permission denied (13)'\nexit 0\n", 30,
       false, 0, 13, false, false},
      {"reported without number", "echo 'copy failed: who knows'\nexit 0\n", 30, false, 0, 22,
       false, false},
      {"time-out", "sleep 30\n", 1, false, -1, 0, true, false},
      {"stopped", "sleep 30\n", 30, true, -1, 0, false, true},
  };
  for (const TCase& C : Cases) {
    Body(C.Body);
    const auto Start = std::chrono::steady_clock::now();
    const TExternalToolOutcome O = RunExternalTool(
        {Script}, TExternalToolDefinition(), C.Timeout,
        [&] {
          // Turns true only after 300 ms, so that the tool is already running when the stop comes;
          // the case expects Started as well as Aborted.
          return C.Abort &&
                 std::chrono::steady_clock::now() - Start > std::chrono::milliseconds(300);
        },
        nullptr);
    EXPECT_TRUE(O.Started) << C.What;
    EXPECT_EQ(O.ExitCode, C.Exit) << C.What;
    EXPECT_EQ(O.ReportedError, C.Reported) << C.What;
    EXPECT_EQ(O.TimedOut, C.TimedOut) << C.What;
    EXPECT_EQ(O.Aborted, C.Aborted) << C.What;
    // Half of the bodies' 30 second sleep: the call has to return without waiting for the tool to
    // finish by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(15)) << C.What;
  }
  // A program that cannot be found is told by Started being false, not by an exception.
  const TExternalToolOutcome Missing =
      RunExternalTool({"no-such-tool-anywhere"}, TExternalToolDefinition(), 5, nullptr, nullptr);
  EXPECT_FALSE(Missing.Started);
}

// A run that stops starts no further call: a stop in the middle of a
// batch's checks otherwise started and stopped a tool for every file.
TEST_F(ExternalToolRuns, AStoppedRunStartsNoTool) {
  Body("exit 0\n");
  // The stop is already set at the first look, unlike the "stopped" case above, so Aborted comes
  // without Started.
  const TExternalToolOutcome O = RunExternalTool(
      {Script}, TExternalToolDefinition(), 30, [] { return true; }, nullptr);
  EXPECT_TRUE(O.Aborted);
  EXPECT_FALSE(O.Started);
  EXPECT_FALSE(std::filesystem::exists(T.File("argv.out")));
}

} // namespace
