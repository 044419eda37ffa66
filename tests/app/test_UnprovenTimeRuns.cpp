// Whole two-way runs over files whose recorded time reached the instant the
// run read them, within the side's precision (a server's second, a local
// filesystem's tick): an edit just after that reading may keep the time
// and the size, so the next run does not take the file as unchanged, and
// such an edit is never copied over.
#include <filesystem>

#include "FtpRunSupport.h"
#include "TestLabels.h"

namespace {

using namespace ftp_runs;

using UnprovenTimeRuns = ServedSideParamTest;

QV_DATABASE_SUITE(UnprovenTimeRuns);

// The files' time is a minute ahead of the clock, as a server's clock ahead
// of this one gives, so that every run reads them within the time's
// precision, however busy the machine. After the first run, one copy of
// each is edited to the same size with its recorded time set back (the
// edit made within the recorded second or tick), the other copy edited
// later: both edits are kept, a conflict, in this run and the next. A copy
// so edited beside an unchanged one is seen too: the records of both prove
// nothing, so it is a conflict, never left unseen.
TEST_P(UnprovenTimeRuns, AnEditKeepingTheRecordedTimeIsNeverCopiedOver) {
  const time_t T = time(nullptr) + 60;
  const long Ns = 300000000;
  const std::string Here = Dir + "/local";
  struct TCase {
    const char* File;
    bool MadeThere; // made on the served side, else here
  };
  const TCase Cases[] = {{"made there.txt", true}, {"made here.txt", false}};
  for (const TCase& C : Cases) {
    if (C.MadeThere)
      Put(Remote + "/" + C.File, "version 1", T);
    else
      Put(Here + "/" + C.File, "version 1", T, Ns);
  }
  Put(Remote + "/alone.txt", "version 1", T);
  OwnTree(Remote);
  const std::string Name = Unique("unproven " + Kind);
  std::vector<std::string> S{"/MODE=RAVELMARK",
                             "/LEFT=" + Here + "/",
                             "/RIGHT=" + Side(SideUrl()),
                             "L2R",
                             "R2L",
                             "/DateConflictAction=dcaNothing"};
  if (!SideSettings("Right").empty()) S.push_back(SideSettings("Right"));
  ASSERT_EQ(Add(Name, S).Exit, ecSuccess);
  const TAppRun First = RunSide(Name);
  ASSERT_EQ(Differences(ContentsBelow(Here), ContentsBelow(Remote)), "")
      << First.Output << LogsText();
  for (const TCase& C : Cases) {
    // The copy of the side the file was made on keeps its time exactly.
    const bool InSecondThere = C.MadeThere;
    const std::string Quiet = (InSecondThere ? Remote : Here) + "/" + C.File;
    const std::string Later = (InSecondThere ? Here : Remote) + "/" + C.File;
    struct stat St {};
    ASSERT_EQ(stat(Quiet.c_str(), &St), 0) << Quiet;
    Put(Quiet, "VERSION 2", St.st_mtim.tv_sec, St.st_mtim.tv_nsec);
    Put(Later, "edited later", T + 120);
  }
  Put(Remote + "/alone.txt", "VERSION 2", T);
  OwnTree(Remote);
  for (int Again = 0; Again < 2; ++Again) {
    SCOPED_TRACE(Again);
    const TAppRun R = RunSide(Name);
    const std::string Why = R.Output + LogsText();
    for (const TCase& C : Cases) {
      SCOPED_TRACE(C.File);
      EXPECT_EQ(ReadFileText((C.MadeThere ? Remote : Here) + "/" + C.File), "VERSION 2") << Why;
      EXPECT_EQ(ReadFileText((C.MadeThere ? Here : Remote) + "/" + C.File), "edited later") << Why;
    }
    EXPECT_EQ(ReadFileText(Remote + "/alone.txt"), "VERSION 2") << Why;
    EXPECT_EQ(ReadFileText(Here + "/alone.txt"), "version 1") << Why;
    EXPECT_NE(Why.find("KONFLIKT (Ravelmark): \\alone.txt"), std::string::npos) << Why;
    EXPECT_NE(R.Output.find("Summary: 0 files copied"), std::string::npos) << Why;
  }
}

INSTANTIATE_TEST_SUITE_P(Sides, UnprovenTimeRuns, ::testing::Values("SFTP", "FTP", "local"),
                         [](const auto& I) { return I.param; });

} // namespace
