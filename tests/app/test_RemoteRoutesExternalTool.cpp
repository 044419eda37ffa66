// Whole runs, made with ADD and run with "/RUN=", of profiles that copy
// through an external copying tool defined in the configuration: a script
// that records the arguments it gets. Names a shell would take apart reach
// it unchanged; a tool that fails makes the program copy the file itself
// only where the definition allows it, and is never taken for success.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <vector>

#include "FtpRunSupport.h"

namespace remote_routes_tool {

using namespace ftp_runs;

namespace fs = std::filesystem;

class RemoteRoutesExternalTool : public RemoteRunTest {
protected:
  void SetUp() override {
    RemoteRunTest::SetUp();
    for (const char* D : {"left", "right", "logs", "db", "tool"})
      fs::create_directories(Dir + "/" + D);
  }
  // A tool named Name whose command line for left to right is Template,
  // with the other fields of the definition after it.
  void DefineTool(const std::string& Name, const std::string& Template,
                  const std::vector<std::string>& Rest = {}) {
    std::string Value = Template + '\xDF';
    for (const std::string& F : Rest)
      Value += '\xDF' + F;
    std::string Ini8 = ReadFileText(Ini);
    if (Ini8.find("[ExternalCopyingTools]") == std::string::npos)
      Ini8 += "\r\n[ExternalCopyingTools]\r\n";
    Ini8 += Name + "=" + Value + "\r\n";
    ASSERT_TRUE(WriteFileText(Ini, Ini8));
  }
  // The script: records its arguments, NUL-terminated, in a file of each
  // call (copiers run it side by side), then does what Body says.
  std::string Tool(const std::string& Body) {
    const std::string Script = Dir + "/tool/tool.sh";
    EXPECT_TRUE(
        WriteFileText(Script, "#!/bin/sh\nf=$(mktemp '" + Dir +
                                  "/tool/call.XXXXXX')\n"
                                  "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$f\"\n" +
                                  Body + "\n"));
    EXPECT_EQ(chmod(Script.c_str(), 0755), 0);
    return Script;
  }
  // The arguments of each call.
  std::vector<std::vector<std::string>> Calls() {
    std::vector<std::vector<std::string>> R;
    for (const auto& E : fs::directory_iterator(Dir + "/tool")) {
      if (E.path().filename().string().rfind("call.", 0) != 0) continue;
      R.emplace_back();
      std::string Cur;
      for (char C : ReadFileText(E.path().string()))
        if (C == '\0') {
          R.back().push_back(Cur);
          Cur.clear();
        } else {
          Cur += C;
        }
    }
    return R;
  }
  void AddProfile(const std::string& Name, const std::string& ToolName, int Copiers = 3) {
    const TAppRun Made = Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/left/",
                                    "/RIGHT=" + Dir + "/right/", "/ExternalCopyingTool=" + ToolName,
                                    "/MaxParallelCopiers=" + std::to_string(Copiers)});
    ASSERT_EQ(Made.Exit, ecSuccess) << Made.Output;
  }
  TAppRun RunProfile(const std::string& Name) { return Run({"/INI=" + Ini, "/RUN=" + Name}); }
};

// Names with quotes, "$", blanks, ";", backticks and line breaks arrive at
// the tool as they are, one argument each, and the copies it makes are the
// run's.
TEST_F(RemoteRoutesExternalTool, TheToolGetsEveryNameAsOneUnchangedArgument) {
  const time_t T = time(nullptr) - 86400;
  const char* const Names[] = {"plain.txt",       "two words.txt", "quo\"te'd",
                               "$HOME and $(id)", "semi;colon rm", "back`id`tick",
                               "new\nline",       "-dash",         "star*?[x]"};
  int N = 0;
  for (const char* Name : Names) {
    ++N;
    Put(Dir + "/left/sub dir/" + Name, std::string(Name) + " " + std::to_string(N), T - N);
  }
  DefineTool("recorder", Tool("cp -p -- \"$1\" \"$2\"") + " \"$fromfilepath\" \"$tofilepath\"");
  const std::string Name = Unique("tool argv");
  AddProfile(Name, "recorder");
  const TAppRun R = RunProfile(Name);
  ASSERT_EQ(R.Exit, ecSuccess) << R.Output << LogsText();
  EXPECT_EQ(Differences(FilesBelow(Dir + "/left"), FilesBelow(Dir + "/right")), "") << LogsText();
  // Each call: the source and the destination, nothing else.
  std::map<std::string, std::string> Got;
  for (const auto& A : Calls()) {
    ASSERT_EQ(A.size(), 2u) << LogsText();
    Got[A[0]] = A[1];
  }
  ASSERT_EQ(Got.size(), std::size(Names)) << LogsText();
  for (const char* Name : Names) {
    const std::string From = Dir + "/left/sub dir/" + Name;
    ASSERT_EQ(Got.count(From), 1u) << Name;
    EXPECT_EQ(Got[From], Dir + "/right/sub dir/" + Name);
  }
  EXPECT_NE(LogsText().find("Destination file size verified"), std::string::npos);
}

// A tool that fails: the file is copied by the program where the
// definition falls back, and fails otherwise; a tool that says it copied
// what is not there fails the file; too many failures and the run stops
// using the tool.
TEST_F(RemoteRoutesExternalTool, AFailingToolFallsBackOnlyWhereAllowedAndIsNeverASuccess) {
  struct TCase {
    const char* What;
    const char* Body;
    std::vector<std::string> Fields; // after the templates: prompts, replies, ...
    bool Succeeds;
    size_t Arrive; // files the right side gets
    const char* Logged;
  };
  const TCase Cases[] = {
      {"exit 3, falls back",
       "exit 3",
       {"", "", "", "", "", "Y"},
       true,
       3,
       "failed (3), the file is copied without it"},
      {"exit 3, no fall-back",
       "exit 3",
       {"", "", "", "", "", "N"},
       false,
       0,
       "The external copying tool failing failed (3)"},
      {"claims a copy it did not make",
       "exit 0",
       {},
       false,
       0,
       "Destination file verification failed for "},
      {"too many failures",
       "exit 3",
       {"", "", "", "", "", "N", "", "", "", "", "", "", "", "", "", "", "", "", "", "1"},
       false,
       1,
       "Disabling the external copying tool due to 2 errors (the configured maximum is 1."},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    fs::remove_all(Dir + "/right");
    fs::create_directories(Dir + "/right");
    fs::remove_all(Dir + "/logs");
    fs::create_directories(Dir + "/logs");
    for (const char* F : {"a.txt", "b.txt", "c.txt"})
      Put(Dir + "/left/" + F, std::string("bytes of ") + F, time(nullptr) - 3600);
    WriteFileText(Ini, "[Main]\r\nLogFolder=" + Dir + "/logs\r\nDatabasePath=" + Dir + "/db\r\n");
    DefineTool("failing", Tool(C.Body) + " \"$fromfilepath\" \"$tofilepath\"", C.Fields);
    const std::string Name = Unique(std::string("tool fails ") + C.What);
    // One file after the other: the failures come in the files' order.
    AddProfile(Name, "failing", 1);
    const TAppRun R = RunProfile(Name);
    if (C.Succeeds)
      EXPECT_EQ(R.Exit, ecSuccess) << R.Output << LogsText();
    else
      EXPECT_NE(R.Exit, ecSuccess) << R.Output << LogsText();
    size_t Arrived = 0;
    for (const auto& E : fs::directory_iterator(Dir + "/right"))
      Arrived += E.is_regular_file();
    EXPECT_EQ(Arrived, C.Arrive) << R.Output << LogsText();
    EXPECT_NE(LogsText().find(C.Logged), std::string::npos) << LogsText();
  }
}

} // namespace remote_routes_tool
