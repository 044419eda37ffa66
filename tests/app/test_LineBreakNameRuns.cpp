// A download from a server whose folder holds a name with a line break in
// it (vsftpd's listing, the ls of the SSH shell side show it as two lines):
// that one name is refused by name, every other entry of the folder and of
// the tree arrives, and the run, which could not read that folder whole,
// deletes nothing and fails, as a run with a folder it cannot list does.
#include <filesystem>

#include "FtpRunSupport.h"
#include "TestLabels.h"

namespace {

using namespace ftp_runs;
namespace fs = std::filesystem;

using LineBreakNameRuns = ServedSideParamTest;

QV_DATABASE_SUITE(LineBreakNameRuns);

TEST_P(LineBreakNameRuns, TheNameIsRefusedAndEverythingElseArrives) {
  const time_t T = (time(nullptr) - 86400 * 3) / 60 * 60;
  int N = 0;
  for (const char* F : {"docs/a.txt", "docs/b.txt", "docs/sub/c.txt", "other/d.txt"})
    Put(Remote + "/" + F, std::string("bytes of ") + F, T - 60 * ++N);
  const std::string Broken = "with\nnl";
  Put(Remote + "/docs/" + Broken, "a name of two lines", T - 600);
  OwnTree(Remote);
  // Only here: a mirror that read everything would delete them.
  Put(Dir + "/local/docs/stale.txt", "stale", T);
  Put(Dir + "/local/other/stale.txt", "stale", T);

  const std::string Name = Unique("line break down");
  std::vector<std::string> S{"/MODE=EXACTMIRROR", "/LEFT=" + Side(SideUrl()),
                             "/RIGHT=" + Dir + "/local/"};
  if (!SideSettings("Left").empty()) S.push_back(SideSettings("Left"));
  const TAppRun Made = Add(Name, S);
  ASSERT_EQ(Made.Exit, ecSuccess) << Made.Output;
  const TAppRun R = RunSide(Name);
  EXPECT_EQ(R.Exit, ecRunFailed) << R.Output << LogsText();
  for (const char* F : {"docs/a.txt", "docs/b.txt", "docs/sub/c.txt", "other/d.txt"})
    EXPECT_EQ(ReadFileText(Dir + "/local/" + F), std::string("bytes of ") + F)
        << F << "\n"
        << R.Output << LogsText();
  EXPECT_FALSE(fs::exists(Dir + "/local/docs/" + Broken));
  EXPECT_FALSE(fs::exists(Dir + "/local/docs/with"));
  EXPECT_EQ(ReadFileText(Dir + "/local/docs/stale.txt"), "stale") << R.Output;
  EXPECT_EQ(ReadFileText(Dir + "/local/other/stale.txt"), "stale") << R.Output;
  const std::string Says = "Ignoring filename that contains a line break (shown as \\n): with\\nnl";
  EXPECT_NE(LogsText().find(Says), std::string::npos) << LogsText();
  EXPECT_EQ(LogsText().find("Unreadable listing"), std::string::npos) << LogsText();
  EXPECT_EQ(ReadFileText(Remote + "/docs/" + Broken), "a name of two lines");
}

INSTANTIATE_TEST_SUITE_P(Sides, LineBreakNameRuns, ::testing::Values("FTP", "SCP"),
                         [](const auto& I) { return I.param; });

} // namespace
