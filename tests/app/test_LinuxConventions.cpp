// The program as a Linux user meets it: where the logs of a configuration
// that names no log folder go, one log file per run, the system's own error
// texts, the user's name, which output stream a line takes and the line
// ends of the logs.
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>

#include "AppTestSupport.h"
#include "StartedApp.h"

namespace {

namespace fs = std::filesystem;

class LinuxConventions : public ProgramOnFoldersTest {
protected:
  void SetUp() override {
    ProgramOnFoldersTest::SetUp();
    MakeSides();
  }
  // The program as uid 65534 when the test runs as root (the test's own user
  // otherwise), with Env (NAME=value) set; Dir becomes that user's.
  TAppRun RunAsUser(const std::vector<std::string>& Args,
                    const std::vector<std::string>& Env = {}) {
    std::vector<std::string> A;
    std::string Prog = "/usr/bin/env";
    if (geteuid() == 0) {
      for (const auto& E : fs::recursive_directory_iterator(Dir))
        EXPECT_EQ(lchown(E.path().c_str(), 65534, 65534), 0) << E.path();
      EXPECT_EQ(lchown(Dir.c_str(), 65534, 65534), 0);
      EXPECT_EQ(chmod(Dir.c_str(), 0755), 0);
      Prog = "/usr/bin/setpriv";
      A = {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/env"};
    }
    A.insert(A.end(), Env.begin(), Env.end());
    A.push_back(ProgramUnderTestPath());
    A.insert(A.end(), Args.begin(), Args.end());
    return RunProgram(Prog, A, Home, Dir);
  }
  // The names of the regular files in Folder.
  static std::vector<std::string> FileNames(const std::string& Folder) {
    std::vector<std::string> R;
    std::error_code Ec;
    for (const auto& E : fs::directory_iterator(Folder, Ec))
      if (E.is_regular_file()) R.push_back(E.path().filename().string());
    return R;
  }
};

TEST_F(LinuxConventions, AUsersLogsGoToTheStateFolder) {
  // No log folder in the configuration.
  WriteFileText(Ini, "[Main]\r\nDatabasePath=" + Dir + "/db\r\n");
  const std::string Name = Unique("Default Logs");
  StoreProfile(Name, "left", "right");
  const struct {
    std::vector<std::string> Env;
    std::string Folder;
  } cases[] = {
      {{}, Home + "/.local/state/quorvanta"},
      {{"XDG_STATE_HOME=" + Dir + "/state"}, Dir + "/state/quorvanta"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Folder);
    const TAppRun R = RunAsUser({"/INI=" + Ini, "/RUN=" + Name}, c.Env);
    EXPECT_EQ(R.Exit, 0) << R.Output;
    EXPECT_NE(R.Output.find("Log folder: " + c.Folder), std::string::npos) << R.Output;
    ASSERT_EQ(FileNames(c.Folder).size(), 1u) << R.Output;
    struct stat St;
    ASSERT_EQ(stat(c.Folder.c_str(), &St), 0);
    EXPECT_EQ(St.st_mode & 07777, 0700u);
    // Nothing in the configuration folder.
    EXPECT_FALSE(fs::exists(Home + "/.config/quorvanta/Logs"));
    // The folder taken is the configuration's from now on.
    const std::string Text = ReadFileText(Ini);
    EXPECT_NE(Text.find("LogFolder=" + c.Folder), std::string::npos) << Text;
    WriteFileText(Ini, "[Main]\r\nDatabasePath=" + Dir + "/db\r\n");
    StoreProfile(Name, "left", "right");
  }
}

// A configuration whose log folder this user can neither write in nor make
// (another user's, or one below a file): the console names the folder the
// logs really go to, the user's own, and why; the setting stays.
TEST_F(LinuxConventions, TheConsoleNamesTheLogFolderTheLogsReallyGoTo) {
  WriteFileText(Dir + "/blocker", "a file, no folder\n");
  const std::string Configured = Dir + "/blocker/logs";
  WriteFileText(Ini, "[Main]\r\nLogFolder=" + Configured + "\r\nDatabasePath=" + Dir + "/db\r\n");
  const std::string Name = Unique("Elsewhere Logs");
  StoreProfile(Name, "left", "right");
  const std::string Own = Home + "/.local/state/quorvanta";
  const TAppRun R = RunAsUser({"/INI=" + Ini, "/RUN=" + Name});
  EXPECT_EQ(R.Exit, 0) << R.Output;
  EXPECT_NE(R.Output.find("Log folder: " + Own + "\n"), std::string::npos) << R.Output;
  EXPECT_EQ(R.Output.find("Log folder: " + Configured), std::string::npos) << R.Output;
  EXPECT_NE(R.Output.find("The log folder " + Configured +
                          " of the configuration cannot be "
                          "written by this user; the logs go to " +
                          Own),
            std::string::npos)
      << R.Output;
  EXPECT_NE(R.Output.find("Log file: " + Own + "/" + Name + " - "), std::string::npos) << R.Output;
  EXPECT_EQ(FileNames(Own).size(), 1u) << R.Output;
  EXPECT_NE(ReadFileText(Ini).find("LogFolder=" + Configured + "\r\n"), std::string::npos)
      << ReadFileText(Ini);
}

} // namespace

TEST_F(LinuxConventions, EachRunWritesALogFileOfItsOwn) {
  const std::string Name = Unique("Own Logs");
  StoreProfile(Name, "left", "right");
  // Logs of other runs under every name a run started in the next seconds
  // would take: the runs leave them as they are.
  std::vector<std::string> Others;
  const time_t Now = time(nullptr);
  for (time_t T = Now - 1; T <= Now + 30; ++T) {
    struct tm L;
    localtime_r(&T, &L);
    char Stamp[32];
    strftime(Stamp, sizeof Stamp, "%Y-%m-%d %H.%M.%S", &L);
    Others.push_back(Dir + "/logs/" + Name + " - " + Stamp + ".log");
    WriteFileText(Others.back(), "another run's log\n");
  }
  std::string Out;
  ASSERT_EQ(Sh(ProgramUnderTestPath() + " '/INI=" + Ini + "' '/RUN=" + Name + "' && " +
                   ProgramUnderTestPath() + " '/INI=" + Ini + "' '/RUN=" + Name + "'",
               &Out),
            0)
      << Out;
  for (const std::string& O : Others)
    EXPECT_EQ(ReadFileText(O), "another run's log\n") << O;
  std::vector<std::string> Own;
  for (const std::string& F : FileNames(Dir + "/logs"))
    if (std::find(Others.begin(), Others.end(), Dir + "/logs/" + F) == Others.end())
      Own.push_back(F);
  ASSERT_EQ(Own.size(), 2u) << LogsText();
  for (const std::string& F : Own) {
    const std::string T = ReadFileText(Dir + "/logs/" + F);
    EXPECT_EQ(CountOf(T, "Logbuch für Profil " + Name), 1) << F << "\n" << T;
    EXPECT_NE(T.find("Zusammenfassung: "), std::string::npos) << F << "\n" << T;
  }
}

// A run whose log's name with its result is taken (another run of the
// profile in that second ended alike) keeps the result and takes " (2)";
// the other log stays as it was. The taken names are logs made beforehand
// for each second the run may start in.
TEST_F(LinuxConventions, ALogWhoseResultNameIsTakenKeepsItsResultAndANumber) {
  const std::string Name = Unique("Alike Logs");
  StoreProfile(Name, "left", "right");
  const std::vector<std::string> Args{"/INI=" + Ini, "/RUN=" + Name};
  ASSERT_EQ(Run(Args).Exit, 0);
  // The second run finds nothing to do; its log's name ends with that.
  const std::vector<std::string> Before = FileNames(Dir + "/logs");
  ASSERT_EQ(Run(Args).Exit, 0);
  std::string Ending;
  for (const std::string& F : FileNames(Dir + "/logs"))
    if (std::find(Before.begin(), Before.end(), F) == Before.end())
      Ending = F.substr(Name.size() + 3 + 19);
  ASSERT_EQ(Ending.compare(0, 3, " - "), 0) << Ending;
  std::vector<std::string> Others;
  const time_t Now = time(nullptr);
  for (time_t T = Now - 1; T <= Now + 30; ++T) {
    struct tm L;
    localtime_r(&T, &L);
    char Stamp[32];
    strftime(Stamp, sizeof Stamp, "%Y-%m-%d %H.%M.%S", &L);
    Others.push_back(Name + " - " + Stamp + Ending);
    WriteFileText(Dir + "/logs/" + Others.back(), "another run's log\n");
  }
  const std::vector<std::string> Made = FileNames(Dir + "/logs");
  const TAppRun R = Run(Args);
  EXPECT_EQ(R.Exit, 0) << R.Output;
  for (const std::string& O : Others)
    EXPECT_EQ(ReadFileText(Dir + "/logs/" + O), "another run's log\n") << O;
  std::vector<std::string> New;
  for (const std::string& F : FileNames(Dir + "/logs"))
    if (std::find(Made.begin(), Made.end(), F) == Made.end()) New.push_back(F);
  ASSERT_EQ(New.size(), 1u) << R.Output;
  const std::string Stem = Ending.substr(0, Ending.size() - 4);
  EXPECT_EQ(New[0].substr(Name.size() + 3 + 19), Stem + " (2).log") << New[0];
  EXPECT_EQ(CountOf(ReadFileText(Dir + "/logs/" + New[0]), "Logbuch für Profil " + Name), 1);
}

TEST_F(LinuxConventions, AMissingSideIsToldInTheSystemsWords) {
  const std::string Name = Unique("Missing Side");
  StoreProfile(Name, "missing", "right");
  const TAppRun R = Run({"/INI=" + Ini, "/RUN=" + Name});
  EXPECT_NE(R.Exit, 0) << R.Output;
  const std::string All = R.Output + LogsText();
  EXPECT_NE(All.find("No such file or directory (ENOENT)"), std::string::npos) << All;
  for (const char* Windows : {"The file was not found.", "The path was not found."})
    EXPECT_EQ(All.find(Windows), std::string::npos) << All;
}

TEST_F(LinuxConventions, TheLogNamesTheUserWithoutADomain) {
  const std::string Name = Unique("User Name");
  StoreProfile(Name, "left", "right");
  const TAppRun R = RunAsUser({"/INI=" + Ini, "/RUN=" + Name});
  ASSERT_EQ(R.Exit, 0) << R.Output;
  const passwd* Pw = getpwuid(geteuid() == 0 ? 65534 : geteuid());
  ASSERT_NE(Pw, nullptr);
  const std::string Log = LogsText();
  EXPECT_NE(Log.find(std::string("Benutzername: ") + Pw->pw_name + "  ("), std::string::npos)
      << Log;
  EXPECT_EQ(Log.find("\\" + std::string(Pw->pw_name)), std::string::npos) << Log;
}

TEST_F(LinuxConventions, RefusalsGoToStandardErrorProgressToStandardOutput) {
  const struct {
    std::string Args, Error;
  } cases[] = {
      {"'/INI=" + Ini + "' /BOGUS", "Parameter not recognized: /BOGUS"},
      {"'/INI=" + Dir + "/none.ini' /RUN=x", "Cannot open configuration file: "},
      {"SET /LogFoldr=/tmp '/INI=" + Ini + "'", "no program setting is named LogFoldr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Args);
    std::string Out;
    EXPECT_NE(Sh(ProgramUnderTestPath() + " " + c.Args + " 2>'" + Dir + "/err.txt'", &Out), 0);
    const std::string Err = ReadFileText(Dir + "/err.txt");
    const size_t At = Err.find(c.Error);
    ASSERT_NE(At, std::string::npos) << "stderr: " << Err << "\nstdout: " << Out;
    // The line keeps the console's form: the time first.
    const size_t Line = Err.rfind('\n', At) == std::string::npos ? 0 : Err.rfind('\n', At) + 1;
    EXPECT_EQ(Err[Line + 2], ':') << Err;
    EXPECT_EQ(Out.find(c.Error), std::string::npos) << Out;
    EXPECT_NE(Out.find("QuorvantaCL v"), std::string::npos) << Out;
  }
}

// Every file in Dir/logs that holds a carriage return, with its text.
static std::string LogsWithCR(const std::string& Dir) {
  std::string R;
  std::error_code Ec;
  for (const auto& E : fs::recursive_directory_iterator(Dir + "/logs", Ec))
    if (E.is_regular_file()) {
      const std::string T = ReadFileText(E.path().string());
      if (T.find('\r') != std::string::npos) R += E.path().string() + ":\n" + T + "\n";
    }
  return R;
}

TEST_F(LinuxConventions, ARunsLogAndConsoleEndLinesWithLF) {
  const std::string Name = Unique("Line Ends");
  mkdir((Dir + "/left/sub").c_str(), 0755);
  WriteFileText(Dir + "/left/sub/b.txt", "beta");
  mkdir((Dir + "/right/old").c_str(), 0755);
  WriteFileText(Dir + "/right/old/stale.txt", "stale");
  StoreProfile(Name, "left", "right", [](tSyncProfileBase& P) {
    P.Subfolders = true;
    P.ExactMirrorDeletes = P.UA_DeleteFiles = true;
    P.UnattendedDeleteMaxPercent = 100;
  });
  const TAppRun R = Run({"/INI=" + Ini, "/RUN=" + Name});
  ASSERT_EQ(R.Exit, 0) << R.Output;
  EXPECT_EQ(ReadFileText(Dir + "/right/sub/b.txt"), "beta");
  EXPECT_FALSE(fs::exists(Dir + "/right/old"));
  const std::string Log = LogsText();
  EXPECT_NE(Log.find("ZUSAMMENFASSUNG\n"), std::string::npos) << Log;
  EXPECT_EQ(LogsWithCR(Dir), "");
  EXPECT_EQ(R.Output.find('\r'), std::string::npos) << R.Output;
}

// A folder whose path holds "://" is still a folder of this computer: an
// unattended mirror that empties the destination into its deletions folder
// goes ahead as it does for any local side.
TEST_F(LinuxConventions, ALocalPathHoldingSchemeTextIsALocalSide) {
  const std::string Name = Unique("Scheme Text");
  mkdir((Dir + "/x:").c_str(), 0755);
  mkdir((Dir + "/x:/left").c_str(), 0755);
  // A folder: the source is not empty, only its files are gone.
  mkdir((Dir + "/x:/left/keep").c_str(), 0755);
  mkdir((Dir + "/deleted").c_str(), 0755);
  WriteFileText(Dir + "/right/old.txt", "old");
  StoreProfile(Name, "x://left", "right", [&](tSyncProfileBase& P) {
    P.Subfolders = true;
    P.ExactMirrorDeletes = P.UA_DeleteFiles = true;
    P.UnattendedDeleteMaxPercent = 100;
    P.DoMoveDeletedFilesIntoFolder = true;
    P.MoveDeletedFilesIntoFolderL = UTF8Decode(Dir + "/deleted");
    P.MoveDeletedFilesIntoFolderR = UTF8Decode(Dir + "/deleted");
  });
  const TAppRun R = Run({"/INI=" + Ini, "/RUN=" + Name});
  EXPECT_EQ(R.Exit, 0) << R.Output;
  EXPECT_FALSE(fs::exists(Dir + "/right/old.txt")) << R.Output;
  bool Kept = false;
  std::error_code Ec;
  for (const auto& E : fs::recursive_directory_iterator(Dir + "/deleted", Ec))
    Kept = Kept || (E.is_regular_file() && ReadFileText(E.path().string()) == "old");
  EXPECT_TRUE(Kept) << "the deleted file is not in the deletions folder\n" << R.Output;
}

TEST_F(LinuxConventions, TheSchedulersLogEndsLinesWithLF) {
  const std::string Name = Unique("Timer Line Ends");
  WriteFileText(Ini, "[Main]\r\nLogFolder=" + Dir + "/logs\r\nDatabasePath=" + Dir +
                         "/db\r\nTimerLogLevel=5\r\nTimerLogFile=" + Dir + "/logs/qv\r\n");
  StoreProfile(Name, "left", "right", [](tSyncProfileBase& P) {
    P.ScheduledNormally = true;
    P.NextDateTime = Now();
  });
  {
    TStartedApp Sched({"/INI=" + Ini}, Home, Dir);
    EXPECT_TRUE(Sched.ReadUntilText("[" + Name + "]: Summary: ", std::chrono::seconds(60)))
        << Sched.Output;
    kill(Sched.Pid, SIGTERM);
    EXPECT_EQ(Sched.Wait(std::chrono::seconds(60)), 0) << Sched.Output;
    EXPECT_EQ(Sched.Output.find('\r'), std::string::npos) << Sched.Output;
  }
  EXPECT_EQ(ReadFileText(Dir + "/right/a.txt"), "alpha");
  bool TimerLog = false;
  for (const std::string& F : FileNames(Dir + "/logs"))
    TimerLog = TimerLog || F.rfind("qv-", 0) == 0;
  EXPECT_TRUE(TimerLog) << LogsText();
  EXPECT_EQ(LogsWithCR(Dir), "");
}
