// What a user sees of a run that cannot start: the reason on standard
// error (a cron job mails only that), nothing of it on standard output, no
// names of the program's exception classes, and no wait for a retry that
// cannot mend it.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <vector>

#include "FtpRunSupport.h"
#include "TestLabels.h"

namespace {

using namespace ftp_runs;
using peers::TSshServer;

class FailureLines : public RemoteRunTest {
protected:
  void SetUp() override {
    RemoteRunTest::SetUp();
    for (const char* D : {"left", "logs", "db", "home", "server"})
      std::filesystem::create_directories(Dir + "/" + D);
    ASSERT_EQ(chmod(Ini.c_str(), 0600), 0);
  }
  void TearDown() override {
    if (Server) Server->Stop();
  }
  // The program as uid 65534 when AsNobody, over folders given to it.
  TAppRun RunApart(const std::vector<std::string>& Args, bool AsNobody) {
    TRunExtras Apart;
    Apart.SeparateErrors = true;
    if (!AsNobody) return RunApp(Args, Home, Dir, std::string(), 120, Apart);
    GiveToNobodyAllBut({"server", "unreadable"});
    std::vector<std::string> A{"--reuid=65534", "--regid=65534", "--clear-groups",
                               ProgramUnderTestPath()};
    A.insert(A.end(), Args.begin(), Args.end());
    return RunProgram("/usr/bin/setpriv", A, Home, Dir, std::string(), 120, Apart);
  }
  std::unique_ptr<TSshServer> Server;
};
QV_DATABASE_SUITE(FailureLines);

TEST_F(FailureLines, ARunThatCannotStartSaysWhyOnStandardErrorAtOnce) {
  const bool Root = geteuid() == 0;
  // A folder only root may enter.
  std::filesystem::create_directories(Dir + "/unreadable");
  WriteFileText(Dir + "/unreadable/x.txt", "x");
  ASSERT_EQ(chmod((Dir + "/unreadable").c_str(), 0700), 0);
  ASSERT_EQ(chmod(Dir.c_str(), 0755), 0);
  Server = std::make_unique<TSshServer>(Dir + "/server");
  Server->WantPasswordAccount();
  std::string Error;
  ASSERT_TRUE(Server->Start(Error)) << Error;
  const std::string Refused = "sftp://" + Server->PasswordUser() +
                              ":Wrong-Pw-51c3@127.0.0.1:" + std::to_string(Server->Port()) +
                              Server->Data() + "/";
  const struct {
    const char* What;
    std::vector<std::string> Profile;
    bool AsNobody;
    std::string Says, Result;
  } Cases[] = {
      {"missing side",
       {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/gone/", "/RIGHT=" + Dir + "/right/"},
       false,
       "]: The left side " + Dir + "/gone is missing.",
       "kann nicht auf linken Dateipfad zugreifen"},
      {"refused SSH log-in",
       {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/left/", "/RIGHT=" + Side(Refused), "/ACCEPTSERVER"},
       false,
       "]: The right side sftp://127.0.0.1:" + std::to_string(Server->Port()) + Server->Data() +
           " cannot be reached: ",
       "kann nicht auf rechten Dateipfad zugreifen"},
      {"two-way over two missing sides",
       {"/MODE=RAVELMARK", "L2R", "R2L", "/LEFT=" + Dir + "/gone1/", "/RIGHT=" + Dir + "/gone2/"},
       false,
       "]: Both base folders of this two-way profile are missing: " + Dir + "/gone1 and " + Dir +
           "/gone2; neither is made.",
       "Both base folders of this two-way profile are missing: "},
      // Last: the configuration is then uid 65534's.
      {"unreadable side",
       {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/unreadable/", "/RIGHT=" + Dir + "/right/"},
       true,
       "]: The left side " + Dir + "/unreadable cannot be read: Permission denied",
       "kann nicht auf linken Dateipfad zugreifen"},
  };
  const std::regex ClassName("\\bE[A-Z][A-Za-z]*(Error|Exception)\\b");
  int N = 0;
  for (const auto& C : Cases) {
    if (C.AsNobody && !Root) continue;
    const std::string Name = Unique("fails " + std::to_string(++N));
    std::vector<std::string> Add{"ADD", "/NEWNAME=" + Name, "/INI=" + Ini};
    for (const auto& S : C.Profile)
      if (S != "/ACCEPTSERVER") Add.push_back(S);
    ASSERT_EQ(RunApart(Add, C.AsNobody).Exit, ecSuccess) << C.What;
    std::vector<std::string> Args{"/INI=" + Ini, "/RUN=" + Name};
    for (const auto& S : C.Profile)
      if (S == "/ACCEPTSERVER") Args.push_back(S);
    const auto Start = std::chrono::steady_clock::now();
    const TAppRun R = RunApart(Args, C.AsNobody);
    const auto Took = std::chrono::steady_clock::now() - Start;
    const std::string Both =
        C.What + std::string("\nstandard output:\n") + R.Output + "standard error:\n" + R.Errors;
    EXPECT_EQ(R.Exit, ecSideUnavailable) << Both;
    EXPECT_NE(R.Errors.find(C.Says), std::string::npos) << C.Says << "\n" << Both;
    EXPECT_EQ(R.Output.find(C.Says), std::string::npos) << C.Says << "\n" << Both;
    EXPECT_FALSE(std::regex_search(R.Output + R.Errors, ClassName)) << Both;
    // Nothing a retry mends: a run started by hand does not wait for one.
    EXPECT_LT(Took, std::chrono::seconds(20)) << Both;
    EXPECT_EQ(R.Output.find("warte auf Neuversuch"), std::string::npos) << Both;
    // The result and the log's name say what failed; "start it by hand" is
    // for runs nobody watched.
    EXPECT_NE(R.Output.find("]: Result: " + C.Result), std::string::npos) << Both;
    const size_t Log = R.Output.find("]: Log file: ");
    EXPECT_NE(Log == std::string::npos ? Log : R.Output.find(" - " + C.Result.substr(0, 20), Log),
              std::string::npos)
        << Both;
    EXPECT_EQ(R.Output.find("bitte manuell starten"), std::string::npos) << Both;
  }
}

// A run-after command that fails leaves the run's copies as they are, and
// the exit code warns of it as of an error of the run.
TEST_F(FailureLines, AFailingRunAfterCommandIsAWarningOfTheExitCode) {
  std::filesystem::create_directories(Dir + "/right");
  WriteFileText(Dir + "/left/a.txt", "a");
  const std::string Name = Unique("after fails");
  StoreProfile(Name, "left", "right", [](tSyncProfileBase& P) { P.ExecuteAfter = u"false"; });
  const TAppRun R = RunApart({"/INI=" + Ini, "/RUN=" + Name}, false);
  EXPECT_EQ(R.Exit, ecRunHadErrors) << R.Output << R.Errors;
  EXPECT_NE(R.Errors.find("]: Run-after command failed: false"), std::string::npos) << R.Errors;
  EXPECT_NE(R.Output.find("]: Result: 1 kopiert"), std::string::npos) << R.Output;
  EXPECT_EQ(ReadFileText(Dir + "/right/a.txt"), "a");
}

} // namespace
