// Two-way profiles whose conflicts are to be kept by renaming one copy
// (dcaRenameOneSource) with a side on a server (vsftpd, sshd): the program
// cannot keep both copies there, so ADD refuses the combination and a run
// of it refuses to start, each saying why, instead of leaving the conflicts
// as they are without a word.
#include <filesystem>

#include "FtpRunSupport.h"
#include "TestLabels.h"

namespace {

using namespace ftp_runs;
namespace fs = std::filesystem;

using RemoteConflictRenameRuns = ServedSideParamTest;

QV_DATABASE_SUITE(RemoteConflictRenameRuns);

TEST_P(RemoteConflictRenameRuns, ARenameOfOneCopyOnAServerIsRefusedByAddAndByTheRun) {
  const time_t T = time(nullptr) - 86400;
  Put(Dir + "/local/both.txt", "the local copy", T);
  Put(Remote + "/both.txt", "the server's copy, longer", T - 3600);
  OwnTree(Remote);
  const std::vector<std::string> Settings{"/MODE=RAVELMARK",
                                          "L2R",
                                          "R2L",
                                          "/DateConflictAction=dcaRenameOneSource",
                                          "/LEFT=" + Dir + "/local/",
                                          "/RIGHT=" + Side(SideUrl()),
                                          SideSettings("Right")};
  const std::string Name = Unique("conflict rename");
  const TAppRun Made = Add(Name, Settings);
  EXPECT_EQ(Made.Exit, ecBadSwitch) << Made.Output;
  EXPECT_NE(Made.Output.find("Parameter DateConflictAction=dcaRenameOneSource: needs two sides of "
                             "this computer and no external copying tool; nothing saved."),
            std::string::npos)
      << Made.Output;
  EXPECT_EQ(ReadFileText(Ini).find(Name), std::string::npos) << "saved";

  // The same settings run once without being stored.
  std::vector<std::string> Once{"RUN", "/INI=" + Ini};
  Once.insert(Once.end(), Settings.begin(), Settings.end());
  if (Kind == "SFTP") Once.push_back("/ACCEPTSERVER");
  const TAppRun R = Run(Once);
  EXPECT_EQ(R.Exit, ecRunFailed) << R.Output;
  const std::string Says = "Renaming conflicting files not supported for Internet Protocols";
  EXPECT_NE(R.Output.find(Says), std::string::npos) << R.Output;
  EXPECT_NE(LogsText().find(Says), std::string::npos) << LogsText();
  EXPECT_EQ(ReadFileText(Dir + "/local/both.txt"), "the local copy");
  EXPECT_EQ(ReadFileText(Remote + "/both.txt"), "the server's copy, longer");
  EXPECT_EQ(Files("local").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Sides, RemoteConflictRenameRuns, ::testing::Values("FTP", "SFTP"),
                         [](const auto& I) { return I.param; });

} // namespace
