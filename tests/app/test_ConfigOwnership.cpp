// As root the program takes its configuration only from a file and folder
// that root owns and nobody else can change: a user's file found through
// HOME would otherwise decide what root's runs copy and delete.
#include <sys/stat.h>

#include <filesystem>

#include "AppTestSupport.h"
#include "ExitCodes.h"

namespace {

struct TOwnerCase {
  const char* What;
  uid_t FolderUid;
  mode_t FolderMode;
  uid_t FileUid;
  mode_t FileMode;
  const char* Named; // "folder", "file" or nullptr: accepted
};

class ConfigOwnership : public ProgramOnFoldersTest {
protected:
  // HOME's configuration folder and file, with the owners and modes of C.
  void Make(const TOwnerCase& C) {
    mkdir((Home + "/.config").c_str(), 0755);
    mkdir(Folder.c_str(), 0700);
    WriteFileText(File, "[Main]\r\nLogFolder=" + Dir + "/logs\r\n");
    ASSERT_EQ(chown(Folder.c_str(), C.FolderUid, C.FolderUid), 0);
    ASSERT_EQ(chmod(Folder.c_str(), C.FolderMode), 0);
    ASSERT_EQ(chown(File.c_str(), C.FileUid, C.FileUid), 0);
    ASSERT_EQ(chmod(File.c_str(), C.FileMode), 0);
  }
  // Whether Got names the folder of Kind ("database", ...) refused as root:
  // Folder itself when Itself, else Above.
  static bool NamesRefusal(const TAppRun& Got, bool Itself, const std::string& Folder,
                           const std::string& Above, const std::string& Kind) {
    const std::string Named = Itself ? Folder + ": the " + Kind + " folder"
                                     : Above + ": a folder above the " + Kind + " folder";
    return Got.Output.find(Named + " is not root's or others may change it") != std::string::npos;
  }
  const std::string Folder = Home + "/.config/quorvanta";
  const std::string File = Folder + "/Quorvanta.ini";
};

TEST_F(ConfigOwnership, RootRefusesAConfigurationOthersCanChange) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  // HOME itself is another user's, open to everybody.
  ASSERT_EQ(chmod(Home.c_str(), 0777), 0);
  ASSERT_EQ(chown(Home.c_str(), 65534, 65534), 0);
  const TOwnerCase cases[] = {
      {"another user's world-writable file and folder", 65534, 0777, 65534, 0666, "folder"},
      {"another user's file in another user's folder", 65534, 0755, 65534, 0644, "folder"},
      {"another user's file in root's folder", 0, 0755, 65534, 0644, "file"},
      {"root's file that others may write", 0, 0755, 0, 0666, "file"},
      {"root's file that the group may write", 0, 0755, 0, 0664, "file"},
      {"root's file in a folder others may write", 0, 0777, 0, 0644, "folder"},
      {"root's file in root's folder", 0, 0755, 0, 0644, nullptr},
  };
  for (const auto& C : cases) {
    Make(C);
    // The file found without "/INI=" (by a command that only reads) and the
    // one named; with "/INI=" alone the program is the scheduler without a
    // profile: q + Enter ends it.
    for (const std::vector<std::string>& Args :
         {std::vector<std::string>{"/LIST"}, std::vector<std::string>{"/INI=" + File}}) {
      const TAppRun Got = Run(Args, "q\n");
      const std::string Where = std::string(C.What) + (Args[0] == "/LIST" ? "" : ", with /INI=");
      if (!C.Named) {
        EXPECT_EQ(Got.Exit, ecSuccess) << Where << "\n" << Got.Output;
        EXPECT_NE(Got.Output.find("Configuration File: " + File + "\n"), std::string::npos)
            << Where << "\n"
            << Got.Output;
        continue;
      }
      const std::string Named = std::string(C.Named) == "folder"
                                    ? Folder + ": the folder of the configuration"
                                    : File + ": the configuration file";
      EXPECT_EQ(Got.Exit, ecConfigurationUnreadable) << Where << "\n" << Got.Output;
      EXPECT_NE(Got.Output.find(Named + " is not root's or others may change it"),
                std::string::npos)
          << Where << "\n"
          << Got.Output;
      EXPECT_EQ(Got.Output.find("Configuration File:"), std::string::npos) << Where;
    }
  }
}

// Nor does root keep its databases where another user could swap them: the
// database folder and the folders above it are root's and only root's to
// change (a sticky folder above is fine).
TEST_F(ConfigOwnership, RootRefusesADatabaseFolderOthersCanChange) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ASSERT_EQ(chmod(Dir.c_str(), 0755), 0);
  const std::string Above = Dir + "/above";
  const std::string Db = Above + "/db";
  const struct {
    const char* What;
    uid_t AboveUid;
    mode_t AboveMode;
    uid_t DbUid; // (uid_t)-1: the folder does not exist yet
    mode_t DbMode;
    const char* Named; // "db", "above" or nullptr: accepted
  } Cases[] = {
      {"another user's folder", 0, 0755, 65534, 0700, "db"},
      {"root's folder that others may write", 0, 0755, 0, 0777, "db"},
      {"root's folder that the group may write", 0, 0755, 0, 0770, "db"},
      {"root's folder in another user's folder", 65534, 0755, 0, 0700, "above"},
      {"a new folder in another user's folder", 65534, 0755, uid_t(-1), 0, "above"},
      {"a new folder in a folder others may write", 0, 0777, uid_t(-1), 0, "above"},
      {"root's folder in a sticky folder", 0, 01777, 0, 0700, nullptr},
      {"a new folder in root's folder", 0, 0755, uid_t(-1), 0, nullptr},
      {"root's folder in root's folder", 0, 0755, 0, 0755, nullptr},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    std::filesystem::remove_all(Above);
    ASSERT_EQ(mkdir(Above.c_str(), 0755), 0);
    if (C.DbUid != uid_t(-1)) {
      ASSERT_EQ(mkdir(Db.c_str(), 0700), 0);
      ASSERT_EQ(chown(Db.c_str(), C.DbUid, C.DbUid), 0);
      ASSERT_EQ(chmod(Db.c_str(), C.DbMode), 0);
    }
    ASSERT_EQ(chown(Above.c_str(), C.AboveUid, C.AboveUid), 0);
    ASSERT_EQ(chmod(Above.c_str(), C.AboveMode), 0);
    WriteFileText(Ini, "[Main]\r\nLogFolder=" + Dir + "/logs\r\nDatabasePath=" + Db + "\r\n");
    const TAppRun Got = Run({"/INI=" + Ini}, "q\n");
    if (!C.Named) {
      EXPECT_EQ(Got.Exit, ecSuccess) << Got.Output;
      EXPECT_TRUE(std::filesystem::is_directory(Db));
      continue;
    }
    EXPECT_EQ(Got.Exit, ecConfigurationUnreadable) << Got.Output;
    EXPECT_TRUE(NamesRefusal(Got, std::string(C.Named) == "db", Db, Above, "database"))
        << Got.Output;
    if (C.DbUid == uid_t(-1)) {
      EXPECT_FALSE(std::filesystem::exists(Db));
    }
  }
}

// Nor does root write its logs where another user could put a link or a
// file of theirs in their place: the log folder (from the configuration or
// the command line) and the folders above it are root's and only root's to
// change. A refused folder is named (on standard error), nothing is written
// there or where a link leads, and the run does not start.
TEST_F(ConfigOwnership, RootRefusesALogFolderOthersCanChange) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ASSERT_EQ(chmod(Dir.c_str(), 0755), 0);
  MakeSides();
  const std::string Above = Dir + "/above";
  const std::string Logs = Above + "/logs";
  const std::string Secret = Dir + "/secret";
  ASSERT_EQ(mkdir(Secret.c_str(), 0700), 0);
  const std::string Name = Unique("Logs");
  enum TLogs { Missing, RootsFolder, TheirLink };
  const struct {
    const char* What;
    uid_t AboveUid;
    mode_t AboveMode;
    TLogs Kind;
    bool OnCommandLine; // /LOGFILE= rather than the configuration
    const char* Named;  // "logs", "above" or nullptr: accepted
  } Cases[] = {
      {"another user's link to root's folder", 0, 0755, TheirLink, false, "logs"},
      {"the same, named on the command line", 0, 0755, TheirLink, true, "logs"},
      {"root's folder in another user's folder", 65534, 0755, RootsFolder, false, "above"},
      {"a new folder in another user's folder", 65534, 0755, Missing, false, "above"},
      {"a new folder in a folder others may write", 0, 0777, Missing, true, "above"},
      {"root's folder in root's folder", 0, 0755, RootsFolder, false, nullptr},
      {"a new folder in root's folder", 0, 0755, Missing, true, nullptr},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    std::filesystem::remove_all(Above);
    std::filesystem::remove(Dir + "/right/a.txt");
    for (const auto& E : std::filesystem::directory_iterator(Secret))
      std::filesystem::remove_all(E.path());
    ASSERT_EQ(mkdir(Above.c_str(), 0755), 0);
    if (C.Kind == RootsFolder) {
      ASSERT_EQ(mkdir(Logs.c_str(), 0700), 0);
    } else if (C.Kind == TheirLink) {
      ASSERT_EQ(symlink(Secret.c_str(), Logs.c_str()), 0);
      ASSERT_EQ(lchown(Logs.c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(chown(Above.c_str(), C.AboveUid, C.AboveUid), 0);
    ASSERT_EQ(chmod(Above.c_str(), C.AboveMode), 0);
    std::vector<std::string> Args = {"/INI=" + Ini, "/RUN=" + Name};
    if (C.OnCommandLine) Args.push_back("/LOGFILE=" + Logs + "/run.log");
    WriteFileText(Ini, "[Main]\r\nLogFolder=" + (C.OnCommandLine ? Dir + "/logs" : Logs) +
                           "\r\nDatabasePath=" + Dir + "/db\r\n");
    StoreProfile(Name, "left", "right");
    const TAppRun Got = Run(Args);
    if (!C.Named) {
      EXPECT_EQ(Got.Exit, ecSuccess) << Got.Output;
      EXPECT_FALSE(std::filesystem::is_empty(Logs));
      continue;
    }
    EXPECT_NE(Got.Exit, ecSuccess) << Got.Output;
    EXPECT_TRUE(NamesRefusal(Got, std::string(C.Named) == "logs", Logs, Above, "log"))
        << Got.Output;
    EXPECT_TRUE(std::filesystem::is_empty(Secret));
    if (C.Kind == Missing) {
      EXPECT_FALSE(std::filesystem::exists(Logs));
    }
    EXPECT_FALSE(std::filesystem::exists(Dir + "/right/a.txt"));
  }
}

// The same for the temporary folder ("TempPath"), where a sticky folder
// such as /tmp serves too: there nobody but root can take root's files.
TEST_F(ConfigOwnership, RootRefusesATemporaryFolderOthersCanChange) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ASSERT_EQ(chmod(Dir.c_str(), 0755), 0);
  const std::string Above = Dir + "/above";
  const std::string Temp = Above + "/temp";
  const struct {
    const char* What;
    uid_t AboveUid, TempUid;
    mode_t TempMode;
    const char* Named; // "temp", "above" or nullptr: accepted
  } Cases[] = {
      {"another user's folder", 0, 65534, 0700, "temp"},
      {"root's folder that others may write", 0, 0, 0777, "temp"},
      {"root's folder in another user's folder", 65534, 0, 0700, "above"},
      {"root's sticky folder", 0, 0, 01777, nullptr},
      {"root's own folder", 0, 0, 0700, nullptr},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    std::filesystem::remove_all(Above);
    ASSERT_EQ(mkdir(Above.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(Temp.c_str(), 0700), 0);
    ASSERT_EQ(chown(Temp.c_str(), C.TempUid, C.TempUid), 0);
    ASSERT_EQ(chmod(Temp.c_str(), C.TempMode), 0);
    ASSERT_EQ(chown(Above.c_str(), C.AboveUid, C.AboveUid), 0);
    WriteFileText(Ini, "[Main]\r\nLogFolder=" + Dir + "/logs\r\nDatabasePath=" + Dir +
                           "/db\r\nTempPath=" + Temp + "\r\n");
    const TAppRun Got = Run({"/INI=" + Ini}, "q\n");
    if (!C.Named) {
      EXPECT_EQ(Got.Exit, ecSuccess) << Got.Output;
      continue;
    }
    EXPECT_EQ(Got.Exit, ecConfigurationUnreadable) << Got.Output;
    EXPECT_TRUE(NamesRefusal(Got, std::string(C.Named) == "temp", Temp, Above, "temporary"))
        << Got.Output;
  }
}

// A user's log folder that others may write to (a shared one): a link that
// another user put in the place of the log file is not written through, the
// file it names stays as it was, and the run names the log file and fails.
TEST_F(ConfigOwnership, ALogFileLinkOfAnotherUserIsNotWrittenThrough) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as two other users";
  ASSERT_EQ(chmod(Dir.c_str(), 0755), 0);
  MakeSides();
  const std::string Name = Unique("Shared log");
  WriteFileText(Ini, "[Main]\r\nLogFolder=" + Dir + "/logs\r\nDatabasePath=" + Dir +
                         "/db\r\nLogging=1\r\n");
  StoreProfile(Name, "left", "right");
  const std::string Victim = Dir + "/victim.txt";
  WriteFileText(Victim, "mine\n");
  const std::string Log = Dir + "/logs/zirb.log";
  ASSERT_EQ(symlink(Victim.c_str(), Log.c_str()), 0);
  ASSERT_EQ(lchown(Log.c_str(), 65533, 65533), 0);
  for (const auto& E : std::filesystem::recursive_directory_iterator(Dir)) {
    if (E.path() != Log) {
      ASSERT_EQ(lchown(E.path().c_str(), 65534, 65534), 0);
    }
  }
  ASSERT_EQ(chmod((Dir + "/logs").c_str(), 0777), 0);
  const TAppRun Got = RunProgram("/usr/bin/setpriv",
                                 {"--reuid=65534", "--regid=65534", "--clear-groups",
                                  ProgramUnderTestPath(), "/INI=" + Ini, "/RUN=" + Name},
                                 Home, Dir);
  EXPECT_EQ(ReadFileText(Victim), "mine\n");
  EXPECT_NE(Got.Exit, ecSuccess) << Got.Output;
  EXPECT_NE(Got.Output.find(Log), std::string::npos) << Got.Output;
  EXPECT_FALSE(std::filesystem::exists(Dir + "/right/a.txt")) << Got.Output;
}

// Where root's log cannot be opened in its log folder, the user's own state
// folder is taken instead only when it passes the same test: a home that
// another user owns (one kept by a caller) gets no log and no setting.
TEST_F(ConfigOwnership, RootTakesNoFallbackLogFolderOthersCanChange) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ASSERT_EQ(chmod(Dir.c_str(), 0755), 0);
  MakeSides();
  const std::string Name = Unique("Fallback log");
  WriteFileText(Ini, "[Main]\r\nLogFolder=" + Dir + "/logs\r\nDatabasePath=" + Dir +
                         "/db\r\nLogging=2\r\n");
  StoreProfile(Name, "left", "right");
  // The profile's log file cannot be opened: a folder has its name.
  ASSERT_EQ(mkdir((Dir + "/logs/" + Name + ".log").c_str(), 0700), 0);
  ASSERT_EQ(chown(Home.c_str(), 65534, 65534), 0);
  const TAppRun Got = Run({"/INI=" + Ini, "/RUN=" + Name});
  EXPECT_FALSE(std::filesystem::exists(Home + "/.local")) << Got.Output;
  EXPECT_EQ(ReadFileText(Ini).find(Home), std::string::npos);
  EXPECT_TRUE(NamesRefusal(Got, false, "", Home, "log")) << Got.Output;
}

} // namespace
