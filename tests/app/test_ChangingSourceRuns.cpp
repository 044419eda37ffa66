// A file another program writes while a run copies it: the copy that
// matches no state the file had is never put under its name, the run fails
// it saying why, naming the file it read, and the next run copies it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "FtpRunSupport.h"
#include "StartedApp.h"
#include "TestLabels.h"

namespace {

using namespace ftp_runs;

using ChangingSourceRuns = RemoteRunTest;

QV_DATABASE_SUITE(ChangingSourceRuns);

TEST_F(ChangingSourceRuns, AFileWrittenWhileItIsCopiedFailsByItsNameAndGoesNextRun) {
  for (const char* D : {"left", "right", "logs", "db"})
    std::filesystem::create_directories(Dir + "/" + D);
  const time_t T = time(nullptr) - 3600;
  PutLarge(Dir + "/left/big.bin", 64 * MiB, 7, T);
  const std::string Name = Unique("changing source");
  ASSERT_EQ(Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/left/", "/RIGHT=" + Dir + "/right/",
                       "ObeySpeedLimit=Yes", "SpeedLimit=8"})
                .Exit,
            ecSuccess);
  std::string Output;
  int Exit = -1;
  {
    TStartedApp App({"/INI=" + Ini, "/RUN=" + Name}, Home, Dir);
    // A part written: the program's own writes, as the destination's
    // size may be reserved whole at once.
    bool Copying = false;
    const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!Copying && std::chrono::steady_clock::now() < End) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      Copying = WrittenBy(App.Pid) >= 8 * MiB;
    }
    ASSERT_TRUE(Copying) << Listed(SizesIn(Dir + "/right"));
    // Another program writes the part already copied.
    const int Fd = open((Dir + "/left/big.bin").c_str(), O_WRONLY);
    ASSERT_GE(Fd, 0);
    ASSERT_EQ(pwrite(Fd, "written meanwhile", 17, 4096), 17);
    close(Fd);
    Exit = App.Wait(std::chrono::seconds(60));
    Output = App.Output;
  }
  EXPECT_EQ(Exit, ecRunFailed) << Output << LogsText();
  EXPECT_NE(Output.find("Error: " + Dir +
                        "/left/big.bin: the file changed while it was copied: the copy is not "
                        "kept, the next run copies it"),
            std::string::npos)
      << Output;
  EXPECT_EQ(Output.find("Permission denied"), std::string::npos) << Output;
  EXPECT_EQ(Listed(SizesIn(Dir + "/right")), "") << Output;

  const TAppRun Next = Run({"/INI=" + Ini, "/RUN=" + Name});
  EXPECT_EQ(Next.Exit, ecSuccess) << Next.Output << LogsText();
  EXPECT_TRUE(SameBytes(Dir + "/left/big.bin", {Dir + "/right/big.bin"})) << Next.Output;
}

} // namespace
