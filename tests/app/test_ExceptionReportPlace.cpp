// The program's exception reports go to the user's own log folder, made
// closed to others when a report needs it, never to the shared temporary
// folder where another user could take the name first.
#include <sys/stat.h>

#include <filesystem>

#include "AppTestSupport.h"
#include "ExitCodes.h"

namespace {

namespace fs = std::filesystem;

class ExceptionReportPlace : public ProgramOnFoldersTest {};

TEST_F(ExceptionReportPlace, AReportGoesToTheOwnLogFolderNotTheSharedTemporaryOne) {
  // Root refuses a database folder that others may change, by an exception
  // after the log folder is known.
  if (geteuid() != 0) GTEST_SKIP() << "only root refuses such folders";
  const std::string Open = Dir + "/open", Temp = Dir + "/tmp", Logs = Dir + "/logs";
  mkdir(Open.c_str(), 0777);
  chmod(Open.c_str(), 0777);
  mkdir(Temp.c_str(), 0700);
  WriteFileText(Ini, "[Main]\r\nLogFolder=" + Logs + "\r\nDatabasePath=" + Open + "/db\r\n");
  TRunExtras Env;
  Env.Env = {"TEMP=" + Temp, "TMP=" + Temp, "TMPDIR=" + Temp};
  const TAppRun R = RunApp({"/LIST", "/INI=" + Ini}, Home, Dir, std::string(), 60, Env);
  EXPECT_EQ(R.Exit, ecConfigurationUnreadable) << R.Output;
  EXPECT_TRUE(fs::is_empty(Temp));
  const std::string Report = Logs + "/QuorvantaCL_Exceptions.log";
  EXPECT_NE(R.Output.find("Exception details logged to " + Report), std::string::npos) << R.Output;
  EXPECT_NE(ReadFileText(Report).find(Open), std::string::npos);
  struct stat St {};
  ASSERT_EQ(lstat(Report.c_str(), &St), 0);
  EXPECT_EQ(St.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(Logs.c_str(), &St), 0);
  EXPECT_EQ(St.st_mode & 077, 0u);
}

} // namespace
