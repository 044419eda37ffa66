// Whole runs through "/RUN=" of a profile that copies the shares of its
// sides: the shares are listed beside the files, a share that agrees on
// both sides is left alone, and one whose folder lies below the source is
// to be made on the destination, which this system cannot do: the run says
// so and fails.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "AppTestSupport.h"
#include "ExitCodes.h"
#include "TestSupport.h"

namespace {

class SharesRun : public ProgramOnFoldersTest {
protected:
  void SetUp() override {
    ProgramOnFoldersTest::SetUp();
    MakeSides();
    mkdir((Dir + "/left/docs").c_str(), 0755);
    mkdir((Dir + "/bin").c_str(), 0755);
    // A stand-in for Samba's net tool answering "usershare info".
    const std::string Script = "#!/bin/sh\n"
                               "if [ \"$2\" = info ]; then\n"
                               "  printf '[docs]\\npath=" +
                               Dir +
                               "/left/docs\\ncomment=\\nusershare_acl=Everyone:R,\\n"
                               "[media]\\npath=/srv/qv-media\\ncomment=\\n"
                               "usershare_acl=Everyone:F,\\n'\n"
                               "fi\n";
    ASSERT_TRUE(WriteFileText(Dir + "/bin/net", Script));
    ASSERT_EQ(0, chmod((Dir + "/bin/net").c_str(), 0755));
  }
  std::string RunLogsOf(const std::string& Name) {
    std::string All;
    for (const auto& E : std::filesystem::directory_iterator(Dir + "/logs"))
      if (E.path().filename().string().find(Name) != std::string::npos)
        All += ReadFileText(E.path().string());
    return All;
  }
};

TEST_F(SharesRun, AgreeingSharesAreLeftAloneAndOthersAreReportedAsNotPossible) {
  const std::string Name = Unique("Shares");
  StoreProfile(Name, "left", "right", [](tSyncProfileBase& P) {
    P.RightToLeft = false;
    P.SharesFlag = 0x2 | 0x4 | 0x8 | 0x20; // copy, compare folders and permissions, translate
  });
  const std::string Path = Dir + "/bin:" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
  EnvVarScope PathScope("PATH", Path.c_str());
  const TAppRun R = Run({"/INI=" + Ini, "/RUN=" + Name, "/LOGSHARES"});
  const std::string Log = RunLogsOf(Name);
  EXPECT_EQ(R.Exit, ecRunFailed) << R.Output << Log;
  // The files are copied all the same.
  EXPECT_EQ(ReadFileText(Dir + "/right/a.txt"), "alpha");
  EXPECT_NE(Log.find("Share \\\\ SHARE: \"media\" ignored because it is identical on both sides."),
            std::string::npos)
      << Log;
  EXPECT_EQ(Log.find("Share \\\\ SHARE: \"docs\" ignored"), std::string::npos) << Log;
  EXPECT_NE(Log.find("Netzwerkfreigaben sind auf diesem System nicht verfügbar"), std::string::npos)
      << Log;
}

// Without the net tool this computer shares nothing: the run copies its
// files and succeeds.
TEST_F(SharesRun, AComputerWithoutSharesRunsAsUsual) {
  const std::string Name = Unique("No Shares");
  StoreProfile(Name, "left", "right", [](tSyncProfileBase& P) {
    P.RightToLeft = false;
    P.SharesFlag = 0x2 | 0x4 | 0x8;
  });
  EnvVarScope PathScope("PATH", (Dir + "/home").c_str());
  const TAppRun R = Run({"/INI=" + Ini, "/RUN=" + Name, "/LOGSHARES"});
  EXPECT_EQ(R.Exit, ecSuccess) << R.Output << RunLogsOf(Name);
  EXPECT_EQ(ReadFileText(Dir + "/right/a.txt"), "alpha");
}

} // namespace
