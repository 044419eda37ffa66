// Whole runs that download from an FTP server (vsftpd) into a local folder
// where the local side fails: a full disk, a folder the run may not write.
// The failure is the destination's, named with the destination's file and
// reason; the source was read as it should be.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "FaultInjection.h"
#include "FtpRunSupport.h"
#include "TestLabels.h"

namespace {

using namespace ftp_runs;

class DownloadFailureRuns : public FtpRunTest {
protected:
  void SetUp() override {
    FtpRunTest::SetUp();
    StartServer(TFtpServerKind::Vsftpd, TFtpServerTls::None);
    const time_t T = time(nullptr) - 86400;
    Put(Remote + "/a.txt", "alpha", T);
    Put(Remote + "/guarded/big.bin", RandomBytes(3 << 20, 21), T - 60);
    OwnAll(Remote);
    Name = Unique("ftp down fails");
    ASSERT_EQ(Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + Side(Url()), FtpSettings("Left"),
                         "/RIGHT=" + Dir + "/local/"})
                  .Exit,
              ecSuccess);
  }
  // The run's failure as its log shows it: the destination's file named
  // with the reason, the row's error the destination's, and no word of a
  // failure of the source.
  void ExpectDestinationFailure(const TAppRun& R, const std::string& Reason) {
    const std::string Shown = LogsText();
    EXPECT_NE(R.Exit, ecSuccess) << R.Output << Shown;
    EXPECT_NE(Shown.find(Dir + "/local/guarded/big.bin"), std::string::npos) << Shown;
    EXPECT_NE(Shown.find("\\guarded\\big.bin (Fehler "), std::string::npos) << Shown;
    EXPECT_NE(Shown.find(Reason), std::string::npos) << Shown;
    EXPECT_EQ(Shown.find("Stream write error"), std::string::npos) << Shown;
    EXPECT_EQ(Shown.find("Dateiname: ftp://"), std::string::npos) << Shown;
    // The file that could be written arrived; the other is not half there.
    EXPECT_EQ(ReadFileText(Dir + "/local/a.txt"), "alpha");
    EXPECT_FALSE(std::filesystem::exists(Dir + "/local/guarded/big.bin"));
  }
  std::string Name;
};

// The disk fills while the large file arrives.
QV_DATABASE_SUITE(DownloadFailureRuns);

TEST_F(DownloadFailureRuns, AFullDiskIsTheDestinationsFailure) {
  if (Sanitized) GTEST_SKIP() << "the fault library is not preloaded beside a sanitizer";
  TAppRun Full;
  {
    FaultEnvironment Env(
        {{"QV_FAULT_FULL_DIR", Dir + "/local"}, {"QV_FAULT_FULL_AFTER", "1000000"}});
    Full = RunProfile(Name);
  }
  ExpectDestinationFailure(Full, "(ENOSPC)");
  // With room again the next run brings it.
  const TAppRun Room = RunProfile(Name);
  EXPECT_EQ(Room.Exit, ecSuccess) << Room.Output << LogsText();
  EXPECT_EQ(Differences(FilesBelow(Remote), FilesBelow(Dir + "/local")), "") << Room.Output;
}

// As uid 65534, into a folder of the destination only its owner (root) may
// write.
TEST_F(DownloadFailureRuns, AFolderTheRunMayNotWriteIsTheDestinationsFailure) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  std::filesystem::create_directories(Dir + "/local/guarded");
  GiveToNobody({Dir + "/local"});
  ASSERT_EQ(chown((Dir + "/local/guarded").c_str(), 0, 0), 0);
  ASSERT_EQ(chmod((Dir + "/local/guarded").c_str(), 0755), 0);
  const TAppRun Denied = RunAsNobody(Name);
  ExpectDestinationFailure(Denied, "(EACCES)");
}

} // namespace
