// Where the configuration lives, the INI openers, and the program finding
// and opening its configuration.
#include "QVUtils.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "BasicsPaths.h"
#include "QVIniFiles.h"
#include "SysUtilsW.h"
#include "UnitsTestSupport.h"

namespace {

// Points the program folder, the shared folder and XDG_CONFIG_HOME into a temp folder, so that the
// tests do not depend on the configuration of the machine.
class ConfigLocation : public ::testing::Test {
protected:
  void SetUp() override {
    // Only the program folder is made here. The shared and user folders stay absent, which lets
    // the opener tests show that they are created.
    mkdir((Dir + "/prog").c_str(), 0755);
    SetProgramFolderForTests(W(Dir + "/prog"));
    SetSharedDataFolderForTests(W(Dir + "/shared"));
    setenv("XDG_CONFIG_HOME", (Dir + "/xdg").c_str(), 1);
  }
  void TearDown() override {
    // The overrides hold for the whole process, and left in place they would send later tests to
    // this test's folder.
    SetProgramFolderForTests(UnicodeString());
    SetSharedDataFolderForTests(UnicodeString());
  }
  EnvVarScope FXdg{"XDG_CONFIG_HOME"}, FHome{"HOME"}, FQHome{"QUORVANTA_HOME"};
  const TempDir Tmp{"qvcfg"};
  const std::string Dir = Tmp.path();
};

struct TUserFolderCase {
  const char* What;
  const char* Xdg;   // nullptr: unset; relative text relative to Dir is prefixed
  const char* QHome; // nullptr: unset
  const char* Expected;
};

TEST_F(ConfigLocation, UserFolderOrder) {
  const TUserFolderCase cases[] = {
      {"XDG_CONFIG_HOME first", "/xdg", "/qhome", "/xdg/quorvanta/Quorvanta.ini"},
      {"QUORVANTA_HOME as home", nullptr, "/qhome", "/qhome/.config/quorvanta/Quorvanta.ini"},
      {"HOME", nullptr, nullptr, "/home/.config/quorvanta/Quorvanta.ini"},
      {"relative XDG_CONFIG_HOME ignored", "", nullptr, "/home/.config/quorvanta/Quorvanta.ini"},
  };
  for (const auto& c : cases) {
    // Three states: a text such as "/xdg" is put after Dir, an empty text sets a relative path,
    // and nullptr removes the variable.
    if (c.Xdg && *c.Xdg)
      setenv("XDG_CONFIG_HOME", (Dir + c.Xdg).c_str(), 1);
    else if (c.Xdg)
      setenv("XDG_CONFIG_HOME", "relative/xdg", 1);
    else
      unsetenv("XDG_CONFIG_HOME");
    if (c.QHome)
      setenv("QUORVANTA_HOME", (Dir + c.QHome).c_str(), 1);
    else
      unsetenv("QUORVANTA_HOME");
    // HOME is set in every case, so the rows with another result show what takes precedence over
    // it.
    setenv("HOME", (Dir + "/home").c_str(), 1);
    EXPECT_EQ(UTF8Encode(GetUserAppDataPath(u"Quorvanta.ini")), Dir + c.Expected) << c.What;
    // The folder and the file path come from different functions and must agree in each case.
    EXPECT_EQ(UTF8Encode(GetAppDataFromRegistry()) + "/Quorvanta.ini", Dir + c.Expected) << c.What;
  }
}

TEST_F(ConfigLocation, SharedFolder) {
  EXPECT_EQ(UTF8Encode(GetAllUsersDataFolder()), Dir + "/shared");
  EXPECT_EQ(UTF8Encode(GetSharedDataPath(u"x")), Dir + "/shared/x");
  // A leading slash is not doubled and does not make the name absolute: "x" and "/x" give the same
  // path.
  EXPECT_EQ(UTF8Encode(GetSharedDataPath(u"/x")), Dir + "/shared/x");
  SetSharedDataFolderForTests(UnicodeString());
  EXPECT_EQ(GetAllUsersDataFolder(), u"/etc/quorvanta");
  EXPECT_EQ(GetSharedDataPath(u"Quorvanta.ini"), u"/etc/quorvanta/Quorvanta.ini");
}

TEST_F(ConfigLocation, DefaultLogFolders) {
  const EnvVarScope State{"XDG_STATE_HOME"};
  setenv("HOME", (Dir + "/home").c_str(), 1);
  unsetenv("QUORVANTA_HOME");
  // The system folder is expected although HOME points into the temp folder: the argument true
  // leaves the user's variables out of it.
  EXPECT_EQ(DefaultLogFolder(true), u"/var/log/quorvanta");
  unsetenv("XDG_STATE_HOME");
  EXPECT_EQ(UTF8Encode(DefaultLogFolder(false)), Dir + "/home/.local/state/quorvanta");
  setenv("XDG_STATE_HOME", (Dir + "/state").c_str(), 1);
  EXPECT_EQ(UTF8Encode(DefaultLogFolder(false)), Dir + "/state/quorvanta");
  // A relative value is passed over in favour of the folder under HOME, just as for
  // XDG_CONFIG_HOME.
  setenv("XDG_STATE_HOME", "relative", 1);
  EXPECT_EQ(UTF8Encode(DefaultLogFolder(false)), Dir + "/home/.local/state/quorvanta");
}

TEST_F(ConfigLocation, OwnFolderOrAbsent) {
  mkdir((Dir + "/own").c_str(), 0700);
  ASSERT_EQ(symlink((Dir + "/own").c_str(), (Dir + "/link").c_str()), 0);
  EXPECT_TRUE(IsOwnFolderOrAbsent(W(Dir + "/own")));
  EXPECT_TRUE(IsOwnFolderOrAbsent(W(Dir + "/absent")));
  // The link leads to a folder that passes by its own name, so it is the link itself that is
  // refused.
  EXPECT_FALSE(IsOwnFolderOrAbsent(W(Dir + "/link")));
  // Only root can normally give a folder to another owner, so this check is left out for other
  // users.
  if (geteuid() == 0) {
    ASSERT_EQ(chown((Dir + "/own").c_str(), 65534, 65534), 0);
    EXPECT_FALSE(IsOwnFolderOrAbsent(W(Dir + "/own")));
  }
}

TEST_F(ConfigLocation, OpenFirstExistingIniTakesTheFirstThatExists) {
  // The openers create their object through this function, so the caller chooses the INI class and
  // owns what is returned.
  const TQVIniFileClass cls = NewQVIniFile<TQVIniFile>;
  std::unique_ptr<TQVCustomINIFile> ini(OpenFirstExistingIni({u"A", u"B"}, false, cls));
  EXPECT_EQ(UTF8Encode(ini->FileName()), Dir + "/prog/A.ini"); // neither: the first name
  std::ofstream(Dir + "/prog/B.ini") << "[Main]\r\nK=b\r\n";
  ini.reset(OpenFirstExistingIni({u"A", u"B"}, false, cls));
  // B is taken although A comes first in the list, because only B exists. Once A.ini is written,
  // the order decides and A wins.
  EXPECT_EQ(UTF8Encode(ini->FileName()), Dir + "/prog/B.ini");
  EXPECT_EQ(ini->ReadString("Main", "K", ""), "b");
  std::ofstream(Dir + "/prog/A.ini") << "[Main]\r\nK=a\r\n";
  ini.reset(OpenFirstExistingIni({u"A", u"B"}, true, cls));
  EXPECT_EQ(UTF8Encode(ini->FileName()), Dir + "/prog/A.ini");
}

TEST_F(ConfigLocation, OpenIniFile) {
  // A plain file where a folder is needed: "file/sub" cannot be created below it, not even by
  // root.
  std::ofstream(Dir + "/file") << "x";
  TQVIniFile existing(W(Dir + "/existing.ini"));
  // Its folder cannot be made: the caller gets its own object back.
  EXPECT_EQ(
      OpenIniFile(W(Dir + "/file/sub/x.ini"), &existing, true, NewQVIniFile<TQVIniFile>, true),
      &existing);
  // The folder is made; a writeable memory object keeps changes until UpdateFile.
  std::unique_ptr<TQVCustomINIFile> mem(
      OpenIniFile(W(Dir + "/new/dir/m.ini"), &existing, false, NewQVIniFile<TQVMemIniFile>, true));
  ASSERT_NE(mem.get(), &existing);
  ASSERT_NE(dynamic_cast<TQVMemIniFile*>(mem.get()), nullptr);
  mem->WriteString("Main", "K", "v");
  EXPECT_FALSE(FileExistsLong(W(Dir + "/new/dir/m.ini")));
  mem->UpdateFile();
  // A second object reads the file from disk, so the value must really have been written by
  // UpdateFile.
  TQVIniFile check(W(Dir + "/new/dir/m.ini"));
  EXPECT_EQ(check.ReadString("Main", "K", ""), "v");
}

TEST_F(ConfigLocation, UserAndSharedOpeners) {
  std::unique_ptr<TQVCustomINIFile> u(OpenUserAppDataIni(u"Quorvanta", NewQVIniFile<TQVIniFile>));
  EXPECT_EQ(UTF8Encode(u->FileName()), Dir + "/xdg/quorvanta/Quorvanta.ini");
  struct stat st;
  ASSERT_EQ(stat((Dir + "/xdg/quorvanta").c_str(), &st), 0);
  // The mask drops the file type bits from st_mode. The folder that the opener made must be open
  // to its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  u->WriteString("Main", "K", "1");
  // TQVIniFile writes through at once; unlike the memory object above it needs no UpdateFile.
  EXPECT_TRUE(FileExistsLong(W(Dir + "/xdg/quorvanta/Quorvanta.ini")));

  std::unique_ptr<TQVCustomINIFile> s(
      OpenAllUsersIni(u"Quorvanta", NewQVIniFile<TQVIniFile>, true));
  EXPECT_EQ(UTF8Encode(s->FileName()), Dir + "/shared/Quorvanta.ini");
  EXPECT_TRUE(DirectoryExistsLong(W(Dir + "/shared")));
  FixVirtualStoreCopy(u"D:\\Data", u"Quorvanta.ini"); // nothing to do anywhere here
  FixVirtualStoreCopy(W(Dir + "/shared"), u"Quorvanta.ini");
  // Opening made the folder but no file, as nothing was written to the shared INI, and the two
  // calls above added none.
  EXPECT_TRUE(FolderIsEmpty(W(Dir + "/shared")));
}

// ---------------------------------------------------------------------------
// The program itself

std::string ProgramPath() {
  return ProgramUnderTestPath();
}

struct TRun {
  // Stays -1 when the program was ended by a signal, so it cannot be mistaken for an exit code.
  int Exit = -1;
  std::string Output;
};

// Runs the program with one argument (or none) and the given environment
// changes, in the folder Cwd; stdout and stderr together.
TRun RunProgram(const std::string& Arg, const std::string& Home, const std::string& Xdg,
                const std::string& Cwd) {
  // Two pipes: fds carries the program's output to the test, in carries the test's input to the
  // program.
  int fds[2], in[2];
  EXPECT_EQ(pipe(fds), 0);
  EXPECT_EQ(pipe(in), 0);
  const pid_t kid = fork();
  if (kid == 0) {
    // The copies on 0, 1 and 2 stay open when the original descriptors are closed below.
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    dup2(in[0], 0);
    close(fds[0]);
    close(fds[1]);
    close(in[0]);
    close(in[1]);
    // 126 and 127 mark a failed chdir or exec, apart from the 0 and 1 that the cases expect. _exit
    // skips the exit handlers and buffers inherited from the test process.
    if (chdir(Cwd.c_str()) != 0) _exit(126);
    // The environment is changed only in the child, so the test process keeps its own.
    setenv("HOME", Home.c_str(), 1);
    unsetenv("QUORVANTA_HOME");
    if (Xdg.empty())
      unsetenv("XDG_CONFIG_HOME");
    else
      setenv("XDG_CONFIG_HOME", Xdg.c_str(), 1);
    const std::string prog = ProgramPath();
    if (Arg.empty())
      execl(prog.c_str(), prog.c_str(), static_cast<char*>(nullptr));
    else
      execl(prog.c_str(), prog.c_str(), Arg.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // The parent must give up its copy of the write end, or the read loop below would never see the
  // end of the output.
  close(fds[1]);
  close(in[0]);
  // Without a profile the program is the scheduler: q + Enter ends it.
  const ssize_t w = write(in[1], "q\n", 2);
  (void)w;
  close(in[1]);
  TRun r;
  char buf[4096];
  ssize_t got;
  // Reads to the end before waitpid: a program that fills the pipe would block, and waiting for it
  // first would hang both.
  while ((got = read(fds[0], buf, sizeof buf)) > 0)
    r.Output.append(buf, static_cast<size_t>(got));
  close(fds[0]);
  int status = 0;
  waitpid(kid, &status, 0);
  r.Exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// The strings built from Dir are std::string, since they exist only at run time. Line is searched
// for anywhere in the output.
struct TProgramCase {
  const char* What;
  std::string Arg;
  bool UseXdg;
  int Exit;
  std::string Line;
};

TEST_F(ConfigLocation, ProgramFindsAndOpensItsConfiguration) {
  const std::string prog = ProgramPath();
  // Stops here if the program cannot be run, rather than letting each case fail with 127.
  ASSERT_EQ(access(prog.c_str(), X_OK), 0) << "program not built: " << prog;
  mkdir((Dir + "/home").c_str(), 0700);
  mkdir((Dir + "/home/.config").c_str(), 0700);
  mkdir((Dir + "/home/.config/quorvanta").c_str(), 0700);
  // All three INI files keep logs and database below Dir, so a run writes there whichever file it
  // finds.
  std::ofstream(Dir + "/home/.config/quorvanta/Quorvanta.ini")
      << "[Main]\r\nX=1\r\nLogFolder=" << Dir << "/logs\r\nDatabasePath=" << Dir << "/db\r\n";
  mkdir((Dir + "/xdg").c_str(), 0700);
  mkdir((Dir + "/xdg/quorvanta").c_str(), 0700);
  std::ofstream(Dir + "/xdg/quorvanta/Quorvanta.ini")
      << "[Main]\r\nX=2\r\nLogFolder=" << Dir << "/logs\r\nDatabasePath=" << Dir << "/db\r\n";
  std::ofstream(Dir + "/given.ini")
      << "[Main]\r\nX=3\r\nLogFolder=" << Dir << "/logs\r\nDatabasePath=" << Dir << "/db\r\n";
  // The name exists but is a folder, so a check for existence alone would not be enough to reject
  // it.
  mkdir((Dir + "/afolder.ini").c_str(), 0700);

  const TProgramCase cases[] = {
      {"/INI= wins", "/INI=" + Dir + "/given.ini", true, 0,
       "Configuration File: " + Dir + "/given.ini\n"},
      {"/INI= relative to the current folder", "/INI=given.ini", true, 0,
       "Configuration File: " + Dir + "/given.ini\n"},
      // Without "/INI=", as a command that only reads finds it.
      {"XDG_CONFIG_HOME", "/LIST", true, 0,
       "Configuration File: " + Dir + "/xdg/quorvanta/Quorvanta.ini\n"},
      {"HOME", "/LIST", false, 0,
       "Configuration File: " + Dir + "/home/.config/quorvanta/Quorvanta.ini\n"},
      {"/INI= of a folder", "/INI=" + Dir + "/afolder.ini", true, 1,
       "Cannot open configuration file: " + Dir + "/afolder.ini"},
      {"/INI= in a missing folder", "/INI=" + Dir + "/none/x.ini", true, 1,
       "Cannot open configuration file: " + Dir + "/none/x.ini"},
  };
  for (const auto& c : cases) {
    // Dir is also the current folder, which makes "/INI=given.ini" resolve to Dir + "/given.ini".
    // Without UseXdg the variable is removed, and the search falls back to HOME.
    const TRun r = RunProgram(c.Arg, Dir + "/home", c.UseXdg ? Dir + "/xdg" : "", Dir);
    EXPECT_EQ(r.Exit, c.Exit) << c.What << "\n" << r.Output;
    // The banner is expected in the failing cases too, so it has to come out even when the
    // configuration cannot be opened.
    EXPECT_NE(r.Output.find("QuorvantaCL v"), std::string::npos) << c.What;
    EXPECT_NE(r.Output.find(c.Line), std::string::npos) << c.What << "\n" << r.Output;
  }
}

} // namespace
