// Two-way runs against vsftpd and sshd whose decisions ask the server
// while several threads list its folders: the exact time of an FTP copy
// and the bytes of a content comparison. A tree of a few sub-folders makes
// the run list them in parallel, as the default settings do.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "FtpRunSupport.h"
#include "TestLabels.h"

namespace {

using namespace ftp_runs;
namespace fs = std::filesystem;

class RemoteTwoWayDecisions : public ServedSideParamTest {
protected:
  // vsftpd answers "LIST -R": the scanning threads share the one recursive
  // listing, and its connection.
  void SetUp() override {
    ServerListsRecursively = true;
    if (GetParam() == "FTP" &&
        std::string(::testing::UnitTest::GetInstance()->current_test_info()->name())
            .starts_with("AComparison"))
      ServerConnectionsPerClient = 1;
    ServedSideParamTest::SetUp();
  }
  // Copies of the same size in each sub-folder, the last of each with
  // other bytes, none recorded.
  void MakeTwins(time_t T) {
    for (int D = 0; D < Folders; ++D)
      for (int F = 0; F < FilesEach; ++F) {
        const std::string R = Rel(D, F);
        Put(Dir + "/local/" + R, "same bytes " + R, T - 3600 + D * 60 + F);
        Put(Remote + "/" + R, (F == FilesEach - 1 ? "SAME BYTES " : "same bytes ") + R,
            T - 7200 + D * 60 + F);
      }
    OwnTree(Remote);
  }
  // A two-way profile from Dir/local to the served side; a conflict stays
  // one.
  void MakeProfile() {
    Name = Unique("two-way " + Kind);
    std::vector<std::string> Settings{"/MODE=RAVELMARK",
                                      "/LEFT=" + Dir + "/local/",
                                      "/RIGHT=" + Side(SideUrl()),
                                      "L2R",
                                      "R2L",
                                      "/DateConflictAction=dcaNothing"};
    const std::string S = SideSettings("Right");
    if (!S.empty()) Settings.push_back(S);
    const TAppRun Made = Add(Name, Settings);
    ASSERT_EQ(Made.Exit, ecSuccess) << Made.Output;
  }
  static std::string Rel(int Folder, int File) {
    return "d" + std::to_string(Folder) + "/f" + std::to_string(File) + ".txt";
  }

  static constexpr int Folders = 3, FilesEach = 4;
  std::string Name;
};

QV_DATABASE_SUITE(RemoteTwoWayDecisions);

// Edits and deletions on the local side alone, in every sub-folder: the
// server's copies are as recorded, which their exact times show, so the
// edits replace them and the deletions reach them; no conflict, and the
// next run has nothing to do.
TEST_P(RemoteTwoWayDecisions, OneSidedLocalEditsAndDeletionsReachTheServer) {
  const time_t T = time(nullptr) - 86400;
  const time_t Minute = T - T % 60;
  for (int D = 0; D < Folders; ++D)
    for (int F = 0; F < FilesEach; ++F)
      Put(Dir + "/local/" + Rel(D, F), "first " + Rel(D, F), Minute + 10 + D * 120 + F);
  MakeProfile();
  const TAppRun First = RunSide(Name);
  ASSERT_EQ(First.Exit, ecSuccess) << First.Output << LogsText();
  ASSERT_EQ(Differences(ContentsBelow(Dir + "/local"), ContentsBelow(Remote)), "") << First.Output;

  // Edited an hour later, to another size and to the same one.
  for (int D = 0; D < Folders; ++D) {
    const std::string Longer = Rel(D, 0), Same = Rel(D, 1);
    Put(Dir + "/local/" + Longer, "edited, and longer " + Longer, T + 3600);
    Put(Dir + "/local/" + Same, "FIRST " + Same, T + 3660);
    fs::remove(Dir + "/local/" + Rel(D, 2));
  }
  const std::map<std::string, std::string> Want = ContentsBelow(Dir + "/local");
  const TAppRun Second = RunSide(Name);
  EXPECT_EQ(Second.Exit, ecSuccess) << Second.Output << LogsText();
  EXPECT_EQ(Differences(Want, ContentsBelow(Remote)), "") << Second.Output << LogsText();
  EXPECT_EQ(Differences(Want, ContentsBelow(Dir + "/local")), "") << Second.Output;
  const std::string Log = LogsText();
  EXPECT_EQ(Log.find("cannot be told apart"), std::string::npos) << Log;
  EXPECT_EQ(Log.find("KONFLIKT"), std::string::npos) << Log;
  EXPECT_NOTHING_TO_DO(RunSide(Name));
}

// Copies on both sides with the same bytes and different times, and no
// record (a first run, or one after a run was killed): the run compares
// their contents over the server's connection while the folders are still
// listed and finds them the same (the older copy takes the newer one's
// time); copies that differ stay conflicts. Every run ends within its time, and so does the next
// one.
TEST_P(RemoteTwoWayDecisions, CopiesWithoutARecordAreComparedWhileFoldersAreListed) {
  MakeTwins(time(nullptr) - 86400);
  MakeProfile();
  auto Start = std::chrono::steady_clock::now();
  const TAppRun First = RunSide(Name);
  // Neither a crash (128 + a signal) nor a hang.
  EXPECT_EQ(First.Exit, ecConflictsLeft) << First.Output << LogsText();
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(40));
  const std::string Log = LogsText();
  for (int D = 0; D < Folders; ++D)
    for (int F = 0; F < FilesEach; ++F) {
      const std::string R = Rel(D, F);
      const bool Differ = F == FilesEach - 1;
      const std::string Same = "same bytes " + R;
      EXPECT_EQ(ReadFileText(Dir + "/local/" + R), Same) << R << "\n" << First.Output << Log;
      EXPECT_EQ(ReadFileText(Remote + "/" + R), Differ ? "SAME BYTES " + R : Same)
          << R << "\n"
          << First.Output << Log;
    }
  EXPECT_EQ(Log.find("could not be compared"), std::string::npos) << Log;
  EXPECT_NE(First.Output.find(" 3 conflicts left to resolve"), std::string::npos)
      << First.Output << Log;
  // The conflicts stay, the same pairs are in sync: the next run ends too
  // and copies nothing.
  Start = std::chrono::steady_clock::now();
  const TAppRun Next = RunSide(Name);
  EXPECT_EQ(Next.Exit, ecConflictsLeft) << Next.Output << LogsText();
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(40));
  EXPECT_NE(Next.Output.find("Summary: 0 files copied, 0 deleted"), std::string::npos)
      << Next.Output << LogsText();
  for (int D = 0; D < Folders; ++D)
    EXPECT_EQ(ReadFileText(Remote + "/" + Rel(D, FilesEach - 1)),
              "SAME BYTES " + Rel(D, FilesEach - 1));
}

// A server that takes one connection of this client, the listing's: the
// comparisons cannot be made, and each pair stays a conflict the log names;
// nothing is copied over either copy, and the run ends in its time.
TEST_P(RemoteTwoWayDecisions, AComparisonThatCannotBeMadeLeavesAConflict) {
  if (GetParam() != "FTP") GTEST_SKIP() << "sshd takes every connection";
  MakeTwins(time(nullptr) - 86400);
  const std::map<std::string, std::string> Left = ContentsBelow(Dir + "/local"),
                                           Right = ContentsBelow(Remote);
  MakeProfile();
  const auto Start = std::chrono::steady_clock::now();
  const TAppRun R = RunSide(Name);
  EXPECT_EQ(R.Exit, ecConflictsLeft) << R.Output << LogsText();
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(40));
  const std::string Log = LogsText();
  for (int D = 0; D < Folders; ++D)
    for (int F = 0; F < FilesEach - 1; ++F)
      EXPECT_NE(Log.find("Contents of \\d" + std::to_string(D) + "\\f" + std::to_string(F) +
                         ".txt could not be compared, kept as a conflict"),
                std::string::npos)
          << Rel(D, F) << "\n"
          << Log;
  EXPECT_NE(R.Output.find(" 12 conflicts left to resolve"), std::string::npos) << R.Output;
  EXPECT_EQ(Differences(Left, ContentsBelow(Dir + "/local")), "") << R.Output;
  EXPECT_EQ(Differences(Right, ContentsBelow(Remote)), "") << R.Output;
}

INSTANTIATE_TEST_SUITE_P(Sides, RemoteTwoWayDecisions, ::testing::Values("FTP", "SFTP"),
                         [](const ::testing::TestParamInfo<std::string>& I) { return I.param; });

} // namespace
