// A run that compares equal-sized copies byte for byte and cannot read one
// of them has not done what it was asked: the file is named, counted as an
// error and the run does not end as if there were nothing to do.
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

#include "AppTestSupport.h"
#include "ExitCodes.h"
#include "TestLabels.h"

namespace {

class UncomparedContents : public ProgramOnFoldersTest {
protected:
  void SetUp() override {
    ProgramOnFoldersTest::SetUp();
    MakeSides();
  }
};

QV_DATABASE_SUITE(UncomparedContents);

TEST_F(UncomparedContents, ACopyThatCannotBeReadForTheComparisonIsAnError) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  const std::string Name = Unique("Uncompared");
  for (const char* Side : {"left", "right"}) {
    const std::string F = Dir + "/" + Side + "/same.txt";
    ASSERT_TRUE(WriteFileText(F, "same size"));
    const time_t T = time(nullptr) - 7200;
    const struct timespec Times[2] = {{T, 0}, {T, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, F.c_str(), Times, 0), 0);
  }
  ASSERT_TRUE(WriteFileText(Dir + "/right/a.txt", ReadFileText(Dir + "/left/a.txt")));
  StoreProfile(Name, "left", "right", [](tSyncProfileBase& P) { P.BinaryCompMode = bcmStandard; });
  for (const char* D : {"", "/home", "/left", "/left/a.txt", "/left/same.txt", "/right",
                        "/right/a.txt", "/right/same.txt", "/logs", "/db"})
    ASSERT_EQ(chown((Dir + D).c_str(), 65534, 65534), 0) << D;
  chmod(Dir.c_str(), 0755);
  chmod(Ini.c_str(), 0644);
  chmod((Dir + "/right/same.txt").c_str(), 0);
  const std::string Fail = RunAsNobody([&]() -> std::string {
    const TAppRun Got = Run({"/INI=" + Ini, "/RUN=" + Name});
    std::string Logs, Msg;
    for (const auto& F : std::filesystem::directory_iterator(Dir + "/logs"))
      if (F.is_regular_file()) Logs += ReadFileText(F.path().string());
    if (Got.Exit == ecSuccess) Msg += "exit 0; ";
    if (Got.Output.find("Es gab nichts zu tun") != std::string::npos) Msg += "nothing to do; ";
    if (Got.Output.find("1 errors") == std::string::npos) Msg += "no error counted; ";
    if ((Got.Output + Logs).find("same.txt") == std::string::npos) Msg += "the file is not named; ";
    if (Logs.find("Permission denied") == std::string::npos) Msg += "the reason is not told; ";
    return Msg.empty() ? Msg : Msg + "\n" + Got.Output;
  });
  EXPECT_EQ(Fail, "");
}

} // namespace
