// A configuration named with "/INI=" that does not exist yet: the commands
// that store (ADD, SET, "/IMPORT=") make it, owner-only, never through a link
// and only in a folder that exists (as root: one only root can change); a run
// and the commands that only read refuse it by name. The README's first
// examples run as written in a fresh folder.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "AppTestSupport.h"
#include "ExitCodes.h"

namespace {

bool Exists(const std::string& Path) {
  struct stat St;
  return ::lstat(Path.c_str(), &St) == 0;
}

class NewConfigurationTest : public ProgramOnFoldersTest {
protected:
  void SetUp() override {
    ProgramOnFoldersTest::SetUp();
    // A fresh folder: no configuration yet.
    ::unlink(Ini.c_str());
  }
};

TEST_F(NewConfigurationTest, ReadingCommandsRefuseAMissingConfigurationByName) {
  for (const std::vector<std::string>& Args :
       std::vector<std::vector<std::string>>{{"/RUN=Docs", "/INI=q.ini"},
                                             {"SHOW", "Docs", "/INI=q.ini"},
                                             {"/LIST", "/INI=q.ini"},
                                             {"CHANGE", "Docs", "/UADelPerc=20", "/INI=q.ini"}}) {
    SCOPED_TRACE(Args.front());
    const TAppRun R = Run(Args);
    EXPECT_EQ(R.Exit, ecConfigurationUnreadable) << R.Output;
    EXPECT_NE(R.Output.find(Ini + ": the configuration file does not exist"), std::string::npos)
        << R.Output;
    EXPECT_EQ(R.Output.find("Exception"), std::string::npos) << R.Output;
    EXPECT_FALSE(Exists(Ini));
  }
}

// Without "/INI=" on a machine with no configuration: a bare call shows the
// usage, a mistyped parameter is named, a command that only reads says
// there is none; none of them looks for a scheduler or leaves a file in the
// fresh home. ADD and SET make the user's file and say so.
TEST_F(NewConfigurationTest, WithoutOneOnlyTheStoringCommandsMakeTheUsersOwnAndSaySo) {
  const std::string UserIni = Home + "/.config/quorvanta/Quorvanta.ini";
  const std::string Missing = UserIni + ": the configuration file does not exist";
  struct TCase {
    std::vector<std::string> Args;
    int Exit;
    std::string Says;
  };
  const std::vector<TCase> Cases = {
      {{}, ecConfigurationUnreadable, "Usage: QuorvantaCL"},
      {{"LIST"}, ecBadSwitch, "Parameter not recognized: LIST"},
      {{"/HELP"}, ecBadSwitch, "Parameter not recognized: /HELP"},
      {{"--run=Docs"}, ecBadSwitch, "Did you mean /RUN=?"},
      {{"/LIST"}, ecConfigurationUnreadable, Missing},
      {{"/STATUS"}, ecConfigurationUnreadable, Missing},
      {{"/PATHS"}, ecConfigurationUnreadable, Missing},
      {{"/RUN=Docs"}, ecConfigurationUnreadable, Missing},
      {{"/LOGPATH=" + Dir + "/logs"}, ecConfigurationUnreadable, Missing},
  };
  auto HomeEntries = [&] {
    std::vector<std::string> R;
    std::error_code Ec;
    for (const auto& E : std::filesystem::recursive_directory_iterator(Home, Ec))
      R.push_back(E.path().string());
    return R;
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Args.empty() ? std::string("(bare)") : C.Args.front());
    const TAppRun R = Run(C.Args);
    EXPECT_EQ(R.Exit, C.Exit) << R.Output;
    EXPECT_NE(R.Output.find(C.Says), std::string::npos) << R.Output;
    EXPECT_EQ(R.Output.find("Scheduler"), std::string::npos) << R.Output;
    EXPECT_EQ(R.Output.find("Web server"), std::string::npos) << R.Output;
    EXPECT_EQ(HomeEntries(), std::vector<std::string>{});
  }
  mkdir((Dir + "/L").c_str(), 0700);
  mkdir((Dir + "/R").c_str(), 0700);
  for (const std::vector<std::string>& Args : std::vector<std::vector<std::string>>{
           {"SET", "/KeepMaxLogs=20", "/LOGPATH=" + Dir + "/logs"},
           {"ADD", "/NEWNAME=Docs", "/LEFT=" + Dir + "/L/", "/RIGHT=" + Dir + "/R/", "L2R",
            "/LOGPATH=" + Dir + "/logs"}}) {
    SCOPED_TRACE(Args.front());
    ::unlink(UserIni.c_str());
    const TAppRun R = Run(Args);
    EXPECT_EQ(R.Exit, ecSuccess) << R.Output;
    EXPECT_NE(R.Output.find("Made the new configuration file " + UserIni), std::string::npos)
        << R.Output;
    struct stat St;
    ASSERT_EQ(::stat(UserIni.c_str(), &St), 0);
    EXPECT_EQ(St.st_mode & 07777, 0600u);
  }
  // Found, not made again.
  const TAppRun Listed = Run({"/LIST"});
  EXPECT_EQ(Listed.Exit, ecSuccess) << Listed.Output;
  EXPECT_NE(Listed.Output.find("Docs"), std::string::npos) << Listed.Output;
  EXPECT_EQ(Listed.Output.find("Made the new"), std::string::npos) << Listed.Output;
}

TEST_F(NewConfigurationTest, StoringCommandsMakeItOwnerOnly) {
  mkdir((Dir + "/L").c_str(), 0700);
  mkdir((Dir + "/R").c_str(), 0700);
  const std::string Csv = Dir + "/p.csv";
  WriteFileText(Csv, "Name,LeftPath,RightPath\r\n\"Imp\"," + Dir + "/L/," + Dir + "/R/\r\n");
  chmod(Csv.c_str(), 0600);
  struct TCase {
    std::string File;
    std::vector<std::string> Args;
    std::string Says;
  };
  const std::vector<TCase> Cases = {
      {"add.ini",
       {"ADD", "/NEWNAME=Docs", "/LEFT=" + Dir + "/L/", "/RIGHT=" + Dir + "/R/", "L2R"},
       "Added profile: Docs"},
      {"set.ini", {"SET", "/KeepMaxLogs=20"}, "KeepMaxLogs=20"},
      {"import.ini", {"/IMPORT=" + Csv}, "Number of profiles imported: 1"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.File);
    std::vector<std::string> Args = C.Args;
    Args.push_back("/INI=" + C.File);
    // A new configuration names no log folder: root's default is the system's.
    Args.push_back("/LOGPATH=" + Dir + "/logs");
    const TAppRun R = Run(Args);
    EXPECT_EQ(R.Exit, ecSuccess) << R.Output;
    EXPECT_NE(R.Output.find(C.Says), std::string::npos) << R.Output;
    EXPECT_NE(R.Output.find("Made the new configuration file " + Dir + "/" + C.File),
              std::string::npos)
        << R.Output;
    struct stat St;
    ASSERT_EQ(::stat((Dir + "/" + C.File).c_str(), &St), 0);
    EXPECT_EQ(St.st_mode & 07777, 0600u);
    EXPECT_EQ(St.st_uid, geteuid());
  }
  // Made once: the next command uses the file it finds.
  const TAppRun Again =
      Run({"SET", "/KeepMaxLogs=30", "/INI=set.ini", "/LOGPATH=" + Dir + "/logs"});
  EXPECT_EQ(Again.Exit, ecSuccess) << Again.Output;
  EXPECT_EQ(Again.Output.find("Made the new"), std::string::npos) << Again.Output;
  EXPECT_NE(ReadFileText(Dir + "/set.ini").find("KeepMaxLogs=30"), std::string::npos);
}

// Never a folder made, a link followed, or (as root) a file in a folder that
// others may change.
TEST_F(NewConfigurationTest, ItIsNeverMadeWhereItWouldNotBeSafe) {
  const std::string Target = Dir + "/elsewhere.ini";
  ASSERT_EQ(symlink(Target.c_str(), (Dir + "/link.ini").c_str()), 0);
  mkdir((Dir + "/open").c_str(), 0777);
  chmod((Dir + "/open").c_str(), 0777);
  struct TCase {
    std::string Ini, Says, MustNotExist;
  };
  std::vector<TCase> Cases = {
      {Dir + "/nofolder/q.ini", "its folder does not exist", Dir + "/nofolder"},
      {Dir + "/link.ini", "cannot make the configuration file", Target},
  };
  if (geteuid() == 0)
    Cases.push_back({Dir + "/open/q.ini", "others may change it", Dir + "/open/q.ini"});
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Ini);
    const TAppRun R = Run({"SET", "/KeepMaxLogs=20", "/INI=" + C.Ini});
    EXPECT_EQ(R.Exit, ecConfigurationUnreadable) << R.Output;
    EXPECT_NE(R.Output.find(C.Says), std::string::npos) << R.Output;
    EXPECT_EQ(R.Output.find("Exception"), std::string::npos) << R.Output;
    EXPECT_FALSE(Exists(C.MustNotExist));
  }
}

// The README's first commands, each line as the shell runs it, with the
// program built here; as root they run as uid 65534, a user of a fresh
// machine, in a folder and home of that user.
// The hint to run the command with sudo follows a configuration this user
// may not read, not one whose name holds the words of that refusal.
TEST_F(NewConfigurationTest, OnlyAConfigurationThisUserMayNotReadGetsTheSudoHint) {
  const bool Root = geteuid() == 0;
  ASSERT_EQ(chmod(Dir.c_str(), 0755), 0);
  mkdir(Home.c_str(), 0700);
  if (Root) {
    ASSERT_EQ(chown(Home.c_str(), 65534, 65534), 0);
  }
  const std::string Closed = Dir + "/closed.ini";
  ASSERT_TRUE(WriteFileText(Closed, "[Main]\r\n"));
  ASSERT_EQ(chmod(Closed.c_str(), Root ? 0600 : 0000), 0);
  const struct {
    const char* What;
    std::string Ini;
    bool Hint;
  } Cases[] = {
      {"closed to this user", Closed, true},
      {"in a missing folder named so", Dir + "/Permission Denied/q.ini", false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    std::vector<std::string> Args{ProgramUnderTestPath(), "/RUN=Docs", "/INI=" + C.Ini};
    if (Root) Args.insert(Args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups"});
    const TAppRun R =
        Root ? RunProgram("/usr/bin/setpriv", Args, Home, Dir)
             : RunProgram(Args.front(), std::vector<std::string>(Args.begin() + 1, Args.end()),
                          Home, Dir);
    EXPECT_EQ(R.Exit, ecConfigurationUnreadable) << R.Output;
    EXPECT_NE(R.Output.find(C.Ini), std::string::npos) << R.Output;
    EXPECT_EQ(R.Output.find("Please enter: sudo ") != std::string::npos, C.Hint) << R.Output;
  }
}

TEST_F(NewConfigurationTest, TheReadmeFirstExamplesRunAsWritten) {
  std::vector<std::string> Commands;
  for (const TReadmeCommand& C : ReadmeBlock("Make profiles, look at them"))
    Commands.push_back(C.Line);
  ASSERT_GE(Commands.size(), 8u);
  ASSERT_EQ(Commands.front().compare(0, 6, "mkdir "), 0) << Commands.front();
  ASSERT_NE(Commands[1].find("ADD /NEWNAME=Docs"), std::string::npos) << Commands[1];

  const bool Root = geteuid() == 0;
  mkdir(Home.c_str(), 0700);
  // A user's documents.
  if (Root) {
    ASSERT_EQ(chown(Dir.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown(Home.c_str(), 65534, 65534), 0);
  }
  auto Sh = [&](const std::string& Line) {
    std::string L = Line;
    const std::string Prog = ProgramUnderTestPath();
    for (size_t P = 0; (P = L.find("build/QuorvantaCL", P)) != std::string::npos; P += Prog.size())
      L.replace(P, 17, Prog);
    if (!Root) return RunProgram("/bin/sh", {"-c", L}, Home, Dir);
    return RunProgram("/usr/bin/setpriv",
                      {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c", L},
                      Home, Dir);
  };
  for (size_t i = 0; i < Commands.size(); ++i) {
    SCOPED_TRACE(Commands[i]);
    if (i == 1) {
      // The mkdir has made the sides; the first run finds a document.
      ASSERT_EQ(Sh("echo text > ~/Documents/notes.odt").Exit, 0);
    }
    const TAppRun R = Sh(Commands[i]);
    EXPECT_EQ(R.Exit, 0) << R.Output;
    EXPECT_EQ(R.Output.find("Exception"), std::string::npos) << R.Output;
    if (i == 1) {
      EXPECT_NE(R.Output.find("Made the new configuration file " + Ini), std::string::npos)
          << R.Output;
      struct stat St;
      ASSERT_EQ(::stat(Ini.c_str(), &St), 0);
      EXPECT_EQ(St.st_mode & 07777, 0600u);
      EXPECT_EQ(St.st_uid, Root ? 65534u : geteuid());
    }
    if (Commands[i].find("/RUN=Docs") != std::string::npos) {
      EXPECT_EQ(ReadFileText(Home + "/Backup/documents/notes.odt"), "text\n");
    }
  }
}

} // namespace
