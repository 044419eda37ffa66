// A one-way mirror from a server (vsftpd, sshd) or a folder of this machine
// after the user renamed a folder there: the run renames the copy on its
// destination and leaves its source as the user left it, whatever the
// profile's setting for moved files says.
#include <filesystem>

#include "FtpRunSupport.h"
#include "TestLabels.h"

namespace {

using namespace ftp_runs;
namespace fs = std::filesystem;

using OneWayMoveRuns = ServedSideParamTest;

QV_DATABASE_SUITE(OneWayMoveRuns);

TEST_P(OneWayMoveRuns, ADownloadRenamesTheFolderOnItsDestinationNeverOnItsSource) {
  const time_t T = (time(nullptr) - 86400 * 3) / 60 * 60;
  for (const char* MovedFiles : {"mvaSmartAdjust", "mvaAdjustOnRight", "mvaAdjustOnLeft"}) {
    SCOPED_TRACE(MovedFiles);
    fs::remove_all(Remote);
    fs::remove_all(Dir + "/local");
    fs::create_directories(Dir + "/local");
    int N = 0;
    for (const char* F : {"a.txt", "b.txt", "c.txt", "sub/e.txt"})
      Put(Remote + "/docs/" + F, std::string("bytes of ") + F, T - 60 * ++N);
    OwnTree(Remote);
    const std::string Name = Unique(std::string("down ") + MovedFiles);
    std::vector<std::string> S{"/MODE=EXACTMIRROR",
                               "L2R=No",
                               "R2L",
                               "/LEFT=" + Dir + "/local/",
                               "/RIGHT=" + Side(SideUrl()),
                               std::string("/MovedFileAction=") + MovedFiles};
    if (!SideSettings("Right").empty()) S.push_back(SideSettings("Right"));
    const TAppRun Made = Add(Name, S);
    ASSERT_EQ(Made.Exit, ecSuccess) << Made.Output;
    const TAppRun First = RunSide(Name);
    ASSERT_EQ(First.Exit, ecSuccess) << First.Output << LogsText();
    ASSERT_EQ(Differences(FilesBelow(Remote), FilesBelow(Dir + "/local")), "") << First.Output;

    fs::rename(Remote + "/docs", Remote + "/papers");
    const auto Served = FilesBelow(Remote);
    const TAppRun Second = RunSide(Name);
    EXPECT_EQ(Second.Exit, ecSuccess) << Second.Output << LogsText();
    EXPECT_EQ(Differences(Served, FilesBelow(Remote)), "") << "the source changed\n"
                                                           << Second.Output << LogsText();
    EXPECT_EQ(Differences(Served, FilesBelow(Dir + "/local")), "") << Second.Output << LogsText();
    EXPECT_NOTHING_TO_DO(RunSide(Name));
  }
}

INSTANTIATE_TEST_SUITE_P(Sides, OneWayMoveRuns, ::testing::Values("FTP", "SFTP", "local"),
                         [](const auto& I) { return I.param; });

} // namespace
