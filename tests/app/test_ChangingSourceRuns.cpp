// Another program writes while a run copies: a source written during its
// copy gives a copy that matches no state the file had, which never takes
// its name; a destination written during the copy over it is never
// replaced. Either file fails saying why, by its name.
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

class ChangingSourceRuns : public RemoteRunTest {
protected:
  // Whether the program Pid wrote Bytes within a minute: its own writes,
  // as the destination's size may be reserved whole at once.
  static bool WroteWithinAMinute(pid_t Pid, int64_t Bytes) {
    const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < End) {
      if (WrittenBy(Pid) >= Bytes) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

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
    ASSERT_TRUE(WroteWithinAMinute(App.Pid, 8 * MiB)) << Listed(SizesIn(Dir + "/right"));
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

// The copy goes over the listed copy in the other folder, and another
// program puts its own file there meanwhile.
using TakenDestinationRuns = ChangingSourceRuns;

QV_DATABASE_SUITE(TakenDestinationRuns);

// Over the listed file, or under a name the listing found free: the
// other program's file stays, and the copy fails by its name.
TEST_F(TakenDestinationRuns, AFileAnotherProgramPutOverTheListedOneDuringTheCopyIsKept) {
  for (const bool OverListed : {true, false}) {
    SCOPED_TRACE(OverListed ? "over the listed file" : "under a free name");
    std::filesystem::remove_all(Dir + "/left");
    std::filesystem::remove_all(Dir + "/right");
    for (const char* D : {"left", "right", "logs", "db"})
      std::filesystem::create_directories(Dir + "/" + D);
    const time_t T = time(nullptr) - 3600;
    Put(Dir + "/left/a.txt", "a", T);
    if (OverListed) {
      PutLarge(Dir + "/left/big.bin", 32 * MiB, 1, T);
      PutLarge(Dir + "/right/big.bin", 32 * MiB, 1, T);
    }
    const std::string Name = Unique(OverListed ? "taken destination" : "taken free name");
    ASSERT_EQ(Add(Name, {"/MODE=RAVELMARK", "/LEFT=" + Dir + "/left/", "/RIGHT=" + Dir + "/right/",
                         "L2R", "R2L", "ObeySpeedLimit=Yes", "SpeedLimit=8"})
                  .Exit,
              ecSuccess);
    // The first run makes the database, whose writes come before the copy's.
    const TAppRun First = Run({"/INI=" + Ini, "/RUN=" + Name});
    ASSERT_EQ(First.Exit, ecSuccess) << First.Output << LogsText();
    PutLarge(Dir + "/left/big.bin", 32 * MiB, 2, T + 60);
    const std::string Theirs = "another program's file";
    std::string Output;
    int Exit = -1;
    {
      TStartedApp App({"/INI=" + Ini, "/RUN=" + Name}, Home, Dir);
      ASSERT_TRUE(WroteWithinAMinute(App.Pid, 4 * MiB));
      Put(Dir + "/theirs.tmp", Theirs, time(nullptr));
      std::filesystem::rename(Dir + "/theirs.tmp", Dir + "/right/big.bin");
      Exit = App.Wait(std::chrono::seconds(60));
      Output = App.Output;
    }
    EXPECT_EQ(Exit, ecRunFailed) << Output << LogsText();
    EXPECT_EQ(ReadFileText(Dir + "/right/big.bin"), Theirs) << Output << LogsText();
    EXPECT_NE(Output.find("Error: " + Dir +
                          "/right/big.bin: another file stands under the name than the one the "
                          "run listed (written there since): it is not replaced"),
              std::string::npos)
        << Output;
    EXPECT_EQ(Listed(SizesIn(Dir + "/right")),
              "a.txt 1\nbig.bin " + std::to_string(Theirs.size()) + "\n");
    EXPECT_EQ(std::filesystem::file_size(Dir + "/left/big.bin"), uintmax_t(32 * MiB));
  }
}

} // namespace
